// BucketUpgradeDialog: the modal dialog of a 1.0 disk's layout upgrade. It asks for the name of
// the new 2.0 disk, its security (Standard, or High with a password and the choice to encrypt
// file names) and whether the old disk goes once the conversion is complete. OK checks the
// answers (DiskPanelRules.h: UpgradeDialogRefusal) and keeps the dialog open, with everything
// typed, while they are refused; the caller reads the results only after OK.
//
// The name field only filters what can be typed (a to z, 0 to 9, "-"); a name put in with
// SetBucketName is taken as it stands.
//
// Threads: the user-interface thread.
#pragma once

#include <string>

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

class BucketPasswordPanel;

class BucketUpgradeDialog : public wxDialog {
public:
    enum { ID_STANDARD = 10160, ID_HIGH = 10161 };

    BucketUpgradeDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                        const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                        long style = wxDEFAULT_DIALOG_STYLE, const wxString& name = "dialogBox");

    void SetBucketName(const wxString& name);
    void OnOK(wxCommandEvent& event);
    // The High-security controls are usable only while "High" is chosen.
    void OnSecurityLevelChanged(wxCommandEvent& event);

    // The results, filled by OnOK (UTF-8 texts).
    std::string newBucketName;
    bool highSecurity = false;
    std::string password;  // empty for Standard
    bool encryptFileNames = false;
    bool deleteOldBucket = false;

    wxTextCtrl* nameField = nullptr;
    wxRadioButton* standardChoice = nullptr;
    wxRadioButton* highChoice = nullptr;
    wxCheckBox* encryptFileNamesBox = nullptr;
    wxCheckBox* deleteOldBox = nullptr;
    wxPanel* highSecurityPanel = nullptr;
    BucketPasswordPanel* passwordPanel = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};
