// The backup cleanup confirmation; see CVMBackupCleanupDialog.h.
#include "CVMBackupCleanupDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "BackupPreviewRows.h"
#include "DeletedFileList.h"

// clang-format off
wxBEGIN_EVENT_TABLE(CVMBackupCleanupDialog, wxDialog)
    EVT_CHECKBOX(CVMBackupCleanupDialog::ID_PREVIEW, CVMBackupCleanupDialog::OnCleanupPreview)
    EVT_RADIOBUTTON(CVMBackupCleanupDialog::ID_CONFIRM, CVMBackupCleanupDialog::OnConfirm)
wxEND_EVENT_TABLE()
// clang-format on

CVMBackupCleanupDialog::CVMBackupCleanupDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                               const wxPoint& position, const wxSize& size, long style,
                                               const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
}

// Call once, before the dialog is shown: the handlers use controls that exist only from here on.
// The count text is computed here and does not follow later changes of the list.
void CVMBackupCleanupDialog::Init(DeletedFileList* deletions)
{
    list = deletions;
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

    wxStaticBoxSizer* confirm = new wxStaticBoxSizer(wxVERTICAL, this, "Cleanup Confirmation");
    // The controls are children of the static box, not of the dialog. Their command events still
    // reach the dialog's event table, because such events travel up through the parents.
    wxWindow* box = confirm->GetStaticBox();
    confirm->Add(new wxStaticText(box, wxID_ANY, wxString::FromUTF8(BackupPreviewRows::CleanupCountText(list).c_str())),
                 0, wxALL, 5);
    confirm->Add(new wxStaticText(box, wxID_ANY,
                                  "Are you sure you want to delete these files and directories from your Corvane?"),
                 0, wxALL, 5);
    // wxRB_GROUP starts a new group and "No", created next without it, joins that group, so
    // checking one clears the other. Both carry ID_CONFIRM, so one handler serves both.
    yesButton = new wxRadioButton(box, ID_CONFIRM, "Yes", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    confirm->Add(yesButton, 0, wxLEFT, 20);
    noButton = new wxRadioButton(box, ID_CONFIRM, "No");
    confirm->Add(noButton, 0, wxLEFT, 20);
    wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
    okButton = new wxButton(box, wxID_OK, "OK");
    buttons->Add(okButton, 0, wxALL, 5);
    buttons->Add(new wxButton(box, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    confirm->Add(buttons, 0, wxALIGN_RIGHT);
    top->Add(confirm, 0, wxEXPAND | wxALL, 5);

    wxStaticBoxSizer* preview = new wxStaticBoxSizer(wxVERTICAL, this, "Cleanup Preview");
    wxWindow* previewBox = preview->GetStaticBox();
    previewCheck = new wxCheckBox(previewBox, ID_PREVIEW, "Preview files and directories to clean up");
    preview->Add(previewCheck, 0, wxLEFT | wxTOP | wxBOTTOM, 10);
    previewList = new wxListBox(previewBox, wxID_ANY);
    preview->Add(previewList, 1, wxEXPAND | wxALL, 5);
    top->Add(preview, 1, wxEXPAND | wxALL, 5);

    SetSizer(top);
    Layout();

    // A confirmation takes an explicit click on "Yes".
    noButton->SetValue(true);
    // Setting a radio button from code sends no event, so OnConfirm has not run and the button
    // must be disabled here to match "No".
    okButton->Disable();
    okButton->SetDefault();
}

void CVMBackupCleanupDialog::OnConfirm(wxCommandEvent&)
{
    // Either button can have sent the event, so the state of "Yes" decides, not the sender: "Yes"
    // enables "OK", a change back to "No" disables it again.
    okButton->Enable(yesButton->GetValue());
}

void CVMBackupCleanupDialog::OnCleanupPreview(wxCommandEvent&)
{
    // Clearing first serves both directions: unchecking leaves the list empty, and checking again
    // fills it without doubling the rows.
    previewList->Clear();
    if (!previewCheck->GetValue() || list == nullptr) {
        return;
    }
    // Follows the entries' own links and only reads them. A null path gives an empty row, and a
    // folder "/a/old" is shown as "/a/old (directory)".
    for (DeletedFileInfo* entry = list->entries.GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        wxString path = wxString::FromUTF8(entry->path != nullptr ? entry->path : "");
        previewList->Append(entry->isDir ? path + " (directory)" : path);
    }
}
