// The error list window (CVMErrorBox.h).
#include "CVMErrorBox.h"

#include <algorithm>

#include <wx/control.h>
#include <wx/dc.h>
#include <wx/dcclient.h>
#include <wx/menu.h>
#include <wx/settings.h>

#include "DialogStrings.h"
#include "EmbeddedImages.h"
#include "ExceptionMessageBox.h"
#include "ImageFromVpm.h"
#include "MonitorAppServices.h"
#include "MonitorMessageBox.h"

// Draws a list of errors that other threads may add to, with a selected row growing to show a
// second line. AddException and ClearException change m_Entries and queue an event;
// OnExceptionAdded then sets the row count from the list, so the rows may lag behind the entries
// for a moment. Text is fetched by row number through Visit, and the callers cope with a visitor
// that is not run, by empty text or by showing nothing. OnMeasureItem and OnDrawItem must agree on
// the height of a row.
wxDEFINE_EVENT(EVT_EXCEPTION_ADDED, wxCommandEvent);

wxBEGIN_EVENT_TABLE(CVMErrorBox, wxVListBox)
    EVT_LISTBOX(CVMErrorBox::ID_ERROR_BOX, CVMErrorBox::OnItemSelected)
    EVT_COMMAND(CVMErrorBox::ID_ERROR_BOX, EVT_EXCEPTION_ADDED, CVMErrorBox::OnExceptionAdded)
    EVT_CONTEXT_MENU(CVMErrorBox::OnContextMenu)
    EVT_LISTBOX_DCLICK(CVMErrorBox::ID_ERROR_BOX, CVMErrorBox::OnDoubleClick)
    EVT_MENU(CVMErrorBox::ID_SHOW_DETAILS, CVMErrorBox::OnDoubleClick)
    EVT_MENU(CVMErrorBox::ID_COPY_ERROR, CVMErrorBox::OnCopyError)
    EVT_MENU(CVMErrorBox::ID_COPY_ALL, CVMErrorBox::OnCopyAll)
    EVT_MENU(CVMErrorBox::ID_CLEAR_ALL, CVMErrorBox::OnClearAll)
    EVT_MOTION(CVMErrorBox::OnMouseMove)
wxEND_EVENT_TABLE()

namespace {

const int kRowPadding = 2;
const int kIconSize = 16;

// A row icon: the embedded picture (drawn at 48 pixels, larger than a row) made small enough for one.
wxBitmap RowIcon(uint32_t* words)
{
    wxImage image = ImageFromVpm(words);
    if (image.GetWidth() != kIconSize || image.GetHeight() != kIconSize) {
        image.Rescale(kIconSize, kIconSize, wxIMAGE_QUALITY_HIGH);
    }
    return wxBitmap(image);
}

}  // namespace

// The id has to be ID_ERROR_BOX: the event table matches on it and PostChanged sends with GetId(),
// so with another id added errors would never reach OnExceptionAdded.
CVMErrorBox::CVMErrorBox(wxWindow* parent, int id)
    : wxVListBox(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_SUNKEN),
      m_ErrorBitmap(RowIcon(error_vpm)),
      m_WarningBitmap(RowIcon(warning_vpm)),
      m_InfoBitmap(RowIcon(info_vpm)),
      m_Font(8, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL)
{
    wxClientDC dc(this);
    dc.SetFont(m_Font);
    // Measured once in the font the rows are drawn with; OnMeasureItem derives every row height
    // from it.
    m_LineHeight = dc.GetCharHeight();
    SetItemCount(0);
}

const wxBitmap& CVMErrorBox::IconOf(ExceptionType kind) const
{
    return kind == ExceptionWarning ? m_WarningBitmap : kind == ExceptionError ? m_ErrorBitmap : m_InfoBitmap;
}

// wxQueueEvent takes over the event object, so it is not deleted here. The event carries no data:
// its handler reads the list as it is by then, so several queued events do no harm.
void CVMErrorBox::PostChanged()
{
    // Queued, never processed here: the caller may be any thread.
    wxQueueEvent(GetEventHandler(), new wxCommandEvent(EVT_EXCEPTION_ADDED, GetId()));
}

void CVMErrorBox::AddException(CVMExceptionData* entry)
{
    // The entry goes in before the event is queued; the other way round, the handler could count
    // the list without it.
    m_Entries.Add(entry);
    PostChanged();
}

bool CVMErrorBox::ClearException(int activity)
{
    if (!m_Entries.Clear(activity)) {
        return false;
    }
    PostChanged();
    return true;
}

void CVMErrorBox::ClearAll()
{
    // The rows go before the entries, so that no row is left without one. This touches the window
    // directly and so belongs on the user-interface thread, unlike AddException. An entry added
    // meanwhile by another thread appears through its own event.
    SetItemCount(0);
    m_Entries.ClearAll();
    m_PreviousSelection = -1;
    m_ToolTipRow = -1;
    RefreshAll();
}

wxString CVMErrorBox::SelectedRowDetail(const CVMExceptionData& entry)
{
    // Drawing, tooltip and ShownDetail all take the second line from here, which keeps them alike.
    return DisplayTextFromUtf8(ExceptionOneLine(entry.exception).GetString());
}

void CVMErrorBox::OnExceptionAdded(wxCommandEvent&)
{
    SetItemCount(static_cast<size_t>(m_Entries.Count()));
    // The rows moved: the next move of the mouse names its row's text anew.
    m_ToolTipRow = -1;
    RefreshAll();
    IMonitorAppServices* services = GetMonitorAppServices();
    if (services != nullptr && m_Entries.NewestIsError() && !services->IsApplicationActive()) {
        services->RequestUserAttention();
    }
}

void CVMErrorBox::OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const
{
    m_Entries.Visit(static_cast<int>(n), [&](const CVMExceptionData& entry) {
        bool selected = IsSelected(n);
        wxRect area = rect;
        area.Deflate(kRowPadding);
        dc.SetFont(m_Font);
        dc.SetTextForeground(wxSystemSettings::GetColour(selected ? wxSYS_COLOUR_HIGHLIGHTTEXT : wxSYS_COLOUR_WINDOWTEXT));
        dc.DrawBitmap(IconOf(entry.type), area.GetTopLeft(), true);
        // For a row from x = 0 that is 300 wide, the deflated area runs from 2 to 297, the text
        // starts at 2 + 16 + 2 = 20, and the room is 297 + 1 - 20 = 278.
        int textX = area.x + m_WarningBitmap.GetWidth() + kRowPadding;
        // A line wider than the box is cut with "..." rather than at the edge mid-letter; the
        // tooltip, the copy and the details box have it whole.
        const int room = std::max(0, area.GetRight() + 1 - textX);
        wxString context =
            wxControl::Ellipsize(DisplayTextFromUtf8(entry.context.GetString()), dc, wxELLIPSIZE_END, room);
        dc.DrawText(context, textX, area.y);
        if (selected) {
            wxString detail = wxControl::Ellipsize(SelectedRowDetail(entry), dc, wxELLIPSIZE_END, room);
            if (!detail.empty()) {
                // An empty context is measured as "X", so the second line stays below the first
                // even then. The spacing here and CVMErrorList::RowHeight have to be changed
                // together.
                int firstLine = std::max(m_LineHeight, dc.GetTextExtent(context.empty() ? wxString("X") : context).GetHeight());
                dc.DrawText(detail, textX, area.y + firstLine + kRowPadding);
            }
        }
    });
}

int CVMErrorBox::TextLeft() const
{
    return kRowPadding + m_WarningBitmap.GetWidth() + kRowPadding;
}

int CVMErrorBox::TextRoom() const
{
    // Has to match the room in OnDrawItem: a client width of 300 gives 300 - 2 - 20 = 278 here as
    // well.
    return std::max(0, GetClientSize().GetWidth() - kRowPadding - TextLeft());
}

wxString CVMErrorBox::Fitted(const wxString& text) const
{
    // wxClientDC wants a non-const window; it is used here for measuring only, with the row font
    // set first because the cut depends on it.
    wxClientDC dc(const_cast<CVMErrorBox*>(this));
    dc.SetFont(m_Font);
    return wxControl::Ellipsize(text, dc, wxELLIPSIZE_END, TextRoom());
}

wxString CVMErrorBox::ShownContext(size_t n) const
{
    wxString text;
    m_Entries.Visit(static_cast<int>(n),
                    [&text](const CVMExceptionData& entry) { text = DisplayTextFromUtf8(entry.context.GetString()); });
    return Fitted(text);
}

wxString CVMErrorBox::ShownDetail(size_t n) const
{
    if (!IsSelected(n)) {
        return wxString();
    }
    wxString text;
    m_Entries.Visit(static_cast<int>(n), [&text](const CVMExceptionData& entry) { text = SelectedRowDetail(entry); });
    return Fitted(text);
}

wxString CVMErrorBox::RowToolTip(size_t n) const
{
    wxString text;
    m_Entries.Visit(static_cast<int>(n), [&text](const CVMExceptionData& entry) {
        text = DisplayTextFromUtf8(entry.context.GetString());
        const wxString detail = SelectedRowDetail(entry);
        if (!detail.empty()) {
            text += "\n" + detail;
        }
    });
    return text;
}

void CVMErrorBox::OnMouseMove(wxMouseEvent& event)
{
    // Lets the base class see the mouse move too.
    event.Skip();
    const int row = VirtualHitTest(event.GetPosition().y);
    // The text is built only when the mouse reaches another row, not on each move within one.
    if (row == m_ToolTipRow) {
        return;
    }
    m_ToolTipRow = row;
    if (row == wxNOT_FOUND) {
        UnsetToolTip();
    } else {
        SetToolTip(RowToolTip(static_cast<size_t>(row)));
    }
}

wxCoord CVMErrorBox::OnMeasureItem(size_t n) const
{
    return CVMErrorList::RowHeight(IsSelected(n), m_LineHeight);
}

void CVMErrorBox::OnItemSelected(wxCommandEvent&)
{
    int selection = GetSelection();
    // Going from row 2 to row 7 repaints rows 2 to 7. One row shrinks by as much as the other
    // grows, so the rows above and below that span stay where they are.
    if (m_PreviousSelection != wxNOT_FOUND && selection != wxNOT_FOUND) {
        // Both rows change their height.
        RefreshRows(static_cast<size_t>(std::min(m_PreviousSelection, selection)),
                    static_cast<size_t>(std::max(m_PreviousSelection, selection)));
    } else {
        // A first selection, or none any more: one row changes its height and every row
        // below it moves.
        RefreshAll();
    }
    // Kept for the next change, since by then GetSelection answers only the new row.
    m_PreviousSelection = selection;
}

void CVMErrorBox::OnContextMenu(wxContextMenuEvent&)
{
    wxMenu menu;
    menu.Append(ID_SHOW_DETAILS, "Show Details...");
    menu.AppendSeparator();
    menu.Append(ID_COPY_ERROR, "Copy to Clipboard");
    menu.Append(ID_COPY_ALL, "Copy All Errors to Clipboard");
    menu.AppendSeparator();
    menu.Append(ID_CLEAR_ALL, "Clear All Errors");
    PopupMenu(&menu);
}

// Also serves "Show Details..." in the context menu, which can be chosen with no row selected.
void CVMErrorBox::OnDoubleClick(wxCommandEvent&)
{
    int selection = GetSelection();
    if (selection == wxNOT_FOUND) {
        return;
    }
    // The entry is copied out of the list: the box shows it while other threads may change
    // the list.
    std::unique_ptr<CVMExceptionData> shown;
    m_Entries.Visit(selection, [&shown](const CVMExceptionData& entry) {
        shown.reset(new CVMExceptionData(entry.type, entry.exception, entry.context));
    });
    if (shown) {
        ShowExceptionMessageBox(shown->type, shown->exception, shown->context, nullptr);
    }
}

void CVMErrorBox::CopyErrorToClipboard(int index)
{
    CStr text = m_Entries.CopyText(index);
    CopyTextToClipboard(DisplayTextFromUtf8(text.GetString()));
}

void CVMErrorBox::OnCopyError(wxCommandEvent&)
{
    int selection = GetSelection();
    // This check matters: wxNOT_FOUND is -1, the index that OnCopyAll passes to copy all entries.
    if (selection != wxNOT_FOUND) {
        CopyErrorToClipboard(selection);
    }
}

void CVMErrorBox::OnCopyAll(wxCommandEvent&)
{
    CopyErrorToClipboard(-1);
}

void CVMErrorBox::OnClearAll(wxCommandEvent&)
{
    ClearAll();
}
