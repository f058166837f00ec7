// ExistingPassword1Page and ExistingPassword2Page: the first-time wizard's pages that ask for the
// key or password of an online disk that already exists in the user's account.
//
// ExistingPassword1Page (1.0 layout): whether the disk's files use a personal encryption key,
// that key (masked, with a check box that shows it while the user types) and the older keys,
// one per non-empty line. Nothing is checked against the service; Next refuses only an empty key
// with encryption chosen.
//
// ExistingPassword2Page (2.0 layouts): one masked password row per disk that needs a password,
// built on the first showing and kept while the same disks need one, rebuilt when the user went
// back and chose another disk. Next checks each disk's password through the service and
// registers every disk that passes; a wrong password empties its row, and the page stays.
//
// Threads: user-interface thread only; the service calls block it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "CVMSetupWizard.h"

class wxCheckBox;
class wxCommandEvent;
class wxRadioButton;
class wxScrolledWindow;
class wxTextCtrl;
class wxWizardEvent;

class ExistingPassword1Page : public CVMSetupWizardPage {
public:
    ExistingPassword1Page(CVMSetupWizard* wizard, ICVManager* manager);

    void Init() override;
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    wxString GetPageTitle() const override { return "File Encryption"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kExistingPassword1Page; }

    void OnEncryptionToggle(wxCommandEvent& event);
    void OnShowKey(wxCommandEvent& event);
    virtual void OnWizardPageChanging(wxWizardEvent& event);

    // The key as typed, from whichever field is shown.
    wxString KeyText() const;

    wxRadioButton* noKey = nullptr;
    wxRadioButton* useKey = nullptr;
    wxTextCtrl* hiddenKey = nullptr;
    wxTextCtrl* plainKey = nullptr;
    wxCheckBox* showKey = nullptr;
    wxTextCtrl* olderKeys = nullptr;

private:
    void UpdateKeyFields();
};

class ExistingPassword2Page : public CVMSetupWizardPage {
public:
    // One disk's row: its password field.
    class PasswordControls {
    public:
        // False empties the field; true changes nothing.
        void ShowResult(bool ok);
        wxTextCtrl* password = nullptr;
    };

    ExistingPassword2Page(CVMSetupWizard* wizard, ICVManager* manager);

    void Init() override;
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    wxString GetPageTitle() const override { return "Online Disk Password"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kExistingPassword2Page; }

    virtual void OnWizardPageChanging(wxWizardEvent& event);

    wxScrolledWindow* rowsArea = nullptr;
    // The rows by the disk's bucket name.
    std::map<std::string, PasswordControls> rows;

private:
    // The bucket names of the rows, in the wizard's order.
    std::vector<std::string> m_RowNames;
};
