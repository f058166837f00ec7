// CVMBackupPreviewDialog: what a backup run would do, before it runs. A virtual list
// (CVMPreviewListBox) shows every new, updated and unchanged file of the run and every path the
// search found deleted locally, coloured by status and sortable by any column (it starts by
// remote path); unchanged files are hidden while "Hide unchanged files" is checked (the box is
// shown only when there are some). Under the list, "%d deleted, %d new, %d updated, %s total.".
// The dialog answers wxID_OK ("Start Backup") or wxID_CANCEL; the main window starts the run and
// keeps and frees the lists. The window's geometry and the column widths are kept in the
// monitor's settings ("backuppreview", "backuppreview.prewviewList").
//
// Threads: the user-interface thread; it makes no service call.
#pragma once

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include "BackupPreviewRows.h"
#include "SortableListCtrl.h"

class BackupThreadSearchData;
class DeletedFileList;

class CVMPreviewListBox : public SortableListCtrl {
public:
    CVMPreviewListBox(wxWindow* parent, int id);

    // The lists are not owned and must outlive the list box.
    void SetData(BackupThreadSearchData* files, DeletedFileList* deletions);
    void SetHideUnchanged(bool hide);
    // Sorts by the current column (header clicks call it); throws xUnknownColumn.
    void Sort() override;

    wxString OnGetItemText(long item, long column) const override;
    wxListItemAttr* OnGetItemAttr(long item) const override;
    int OnGetItemImage(long item) const override;

    const BackupPreviewRows& Rows() const { return rows; }

private:
    BackupPreviewRows rows;
};

class CVMBackupPreviewDialog : public wxDialog {
public:
    enum { ID_LIST = 10103, ID_HIDE_UNCHANGED = 10105 };

    CVMBackupPreviewDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                           const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                           long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, const wxString& name = "dialogBox");
    // Stores the geometry and the column widths.
    ~CVMBackupPreviewDialog() override;

    // The lists are not owned and must outlive the dialog.
    void Init(BackupThreadSearchData* files, DeletedFileList* deletions);

    void OnCheckHideUnchanged(wxCommandEvent& event);

    CVMPreviewListBox* List() const { return list; }
    wxCheckBox* HideUnchangedCheckBox() const { return hideUnchanged; }
    wxStaticText* SummaryText() const { return summary; }

private:
    CVMPreviewListBox* list = nullptr;
    wxCheckBox* hideUnchanged = nullptr;
    wxStaticText* summary = nullptr;

    wxDECLARE_EVENT_TABLE();
};
