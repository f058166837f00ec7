// AmazonAccountPage: the first-time wizard's page for an account that has storage accounts of
// its own on record with the account service. The user picks one of them (or types keys); on
// Next the keys are proven through the service, the storage account is put into the service's
// settings, the wizard's disk is set to use it, and the account's disks are searched again. Both
// fields left empty (after a question) pass the page with no storage account of the user's own.
//
// What stays on the page (mends of the earlier design): the secret key field is masked, and a
// verification call that fails (the service does not answer) is shown with its error and keeps
// the user on the page instead of letting the wizard go on with keys nobody checked.
//
// The account entered is kept across visits; its secret is replaced only when a new one is
// typed, so coming back keeps a verified secret behind the mask (AmazonAccountRules.h).
//
// Threads: user-interface thread only; the manager calls block it.
#pragma once

#include <memory>

#include "CVMSetupWizard.h"

class CVException;
class ConfigAmazonAccount;
class wxHyperLink;
class wxStaticText;
class wxTextCtrl;
class wxWizardEvent;

class AmazonAccountPage : public CVMSetupWizardPage {
public:
    AmazonAccountPage(CVMSetupWizard* wizard, ICVManager* manager);
    ~AmazonAccountPage() override;

    void Init() override;
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    wxString GetPageTitle() const override { return "Amazon Account Information"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kAmazonAccountPage; }

    void OnWizardPageChanging(wxWizardEvent& event);
    void OnWizardPageChanged(wxWizardEvent& event);
    void DisplayErrorPanel(CVException& exception);

    // The account being entered: "nickname", "accessKey", "secretKey".
    const ConfigAmazonAccount& EnteredAccount() const { return *m_Entered; }

    wxHyperLink* keysLink = nullptr;
    wxComboBox* accessKeyList = nullptr;
    wxTextCtrl* secretKeyField = nullptr;
    wxBoxSizer* errorPanel = nullptr;
    wxStaticText* errorTitle = nullptr;
    wxStaticText* errorDetails = nullptr;
    wxHyperLink* signUpLink = nullptr;
    wxHyperLink* billingLink = nullptr;

private:
    // Stores the entered account in the service's settings and sets the wizard's disk to use it;
    // false (reported) when that failed.
    bool StoreEnteredAccount();

    std::unique_ptr<ConfigAmazonAccount> m_Entered;
};
