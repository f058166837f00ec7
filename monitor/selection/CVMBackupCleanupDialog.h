// CVMBackupCleanupDialog: asks whether the online copies of files and folders that are gone
// locally may be deleted. "OK" stays disabled until the user checks "Yes", so a confirmation
// always takes an explicit click; the list of paths can be shown below. The dialog only answers
// wxID_OK or wxID_CANCEL: the main window starts the cleanup, and keeps and frees the list.
//
// Threads: the user-interface thread; it makes no service call.
#pragma once

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>

class DeletedFileList;
class wxButton;

class CVMBackupCleanupDialog : public wxDialog {
public:
    enum { ID_CONFIRM = 10049, ID_PREVIEW = 10017 };

    CVMBackupCleanupDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                           const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                           long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, const wxString& name = "dialogBox");

    // Keeps the list (not owned; it must outlive the dialog) and builds the controls.
    void Init(DeletedFileList* deletions);

    void OnConfirm(wxCommandEvent& event);
    void OnCleanupPreview(wxCommandEvent& event);

    wxRadioButton* YesButton() const { return yesButton; }
    wxRadioButton* NoButton() const { return noButton; }
    wxCheckBox* PreviewCheckBox() const { return previewCheck; }
    wxListBox* PreviewList() const { return previewList; }

private:
    DeletedFileList* list = nullptr;
    wxRadioButton* yesButton = nullptr;
    wxRadioButton* noButton = nullptr;
    wxButton* okButton = nullptr;
    wxCheckBox* previewCheck = nullptr;
    wxListBox* previewList = nullptr;

    wxDECLARE_EVENT_TABLE();
};
