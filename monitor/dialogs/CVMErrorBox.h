// CVMErrorBox: the main window's error list: one row per entry of a CVMErrorList (newest first)
// with the kind's icon and the context text; the selected row is taller and adds the
// exception's one-line form. A double click or "Show Details..." opens the exception box; the
// context menu copies one or all reports or clears the list. Which entries exist, merge and
// clear is the CVMErrorList's business; this class only draws them and passes clicks on.
//
// Threads: AddException and ClearException may be called on any thread; they change the list
// under its lock and post EVT_EXCEPTION_ADDED to the box, whose handler updates the rows on the
// user-interface thread. Everything else runs on the user-interface thread.
#pragma once

#include <wx/bitmap.h>
#include <wx/font.h>
#include <wx/vlbox.h>

#include "CVMErrorList.h"

// Posted to the box after its entries changed.
wxDECLARE_EVENT(EVT_EXCEPTION_ADDED, wxCommandEvent);

class CVMErrorBox : public wxVListBox {
public:
    // The identifier the main window gives the box; the event table requires it.
    enum {
        ID_ERROR_BOX = 10029,
        ID_SHOW_DETAILS = 10030,
        ID_COPY_ERROR = 10031,
        ID_COPY_ALL = 10032,
        ID_CLEAR_ALL = 10036,
    };

    CVMErrorBox(wxWindow* parent, int id);

    // Takes ownership of the entry (see CVMErrorList::Add) and posts EVT_EXCEPTION_ADDED.
    void AddException(CVMExceptionData* entry);
    // Removes the activity's entry; posts EVT_EXCEPTION_ADDED only when one was removed, and
    // says whether one was.
    bool ClearException(int activity);
    // Removes every entry and empties the rows.
    void ClearAll();

    const CVMErrorList& GetEntries() const { return m_Entries; }
    // The row icon of a kind: 1 warning, 2 error, any other information.
    const wxBitmap& IconOf(ExceptionType kind) const;
    // The height of one line of the rows' text, and its font.
    int LineHeight() const { return m_LineHeight; }
    const wxFont& RowFont() const { return m_Font; }
    // The text the row's second line shows when it is selected.
    static wxString SelectedRowDetail(const CVMExceptionData& entry);
    // The row's lines as drawn in the box's width now: a line longer than the room beside the
    // icon ends in "..." (the whole text is the row's tooltip, its copy and its details box).
    // The detail line is empty for a row that is not selected.
    wxString ShownContext(size_t n) const;
    wxString ShownDetail(size_t n) const;
    // The whole text of row n (context, then the one-line form), as its tooltip shows it.
    wxString RowToolTip(size_t n) const;

    void OnItemSelected(wxCommandEvent& event);
    void OnExceptionAdded(wxCommandEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);
    void OnDoubleClick(wxCommandEvent& event);
    void OnCopyError(wxCommandEvent& event);
    void OnCopyAll(wxCommandEvent& event);
    void OnClearAll(wxCommandEvent& event);
    void OnMouseMove(wxMouseEvent& event);

protected:
    void OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const override;
    wxCoord OnMeasureItem(size_t n) const override;

private:
    void PostChanged();
    // The x where a row's text starts, and the room it has up to the box's right edge.
    int TextLeft() const;
    int TextRoom() const;
    wxString Fitted(const wxString& text) const;
    void CopyErrorToClipboard(int index);

    CVMErrorList m_Entries;
    wxBitmap m_ErrorBitmap;
    wxBitmap m_WarningBitmap;
    wxBitmap m_InfoBitmap;
    wxFont m_Font;
    int m_LineHeight = 0;  // of m_Font: the rows are measured to hold their lines
    int m_PreviousSelection = -1;
    int m_ToolTipRow = -1;  // the row whose text the tooltip holds; -1: none

    wxDECLARE_EVENT_TABLE();
};
