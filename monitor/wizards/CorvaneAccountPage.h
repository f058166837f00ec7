// CorvaneAccountPage: the first-time wizard's account login page. On Next it writes the typed
// login into the service's settings, has the service log in and start, and lets the wizard fetch
// what the account holds; a failure keeps the user on the page with the reason in the page's
// error panel (never a message box). The login already written stays written: a second attempt
// overwrites it. Going back checks and sends nothing.
//
// Threads: user-interface thread only; the manager calls block it.
#pragma once

#include "CStrMgr.h"
#include "CVMSetupWizard.h"

class CVException;
class wxHyperLink;
class wxStaticText;
class wxTextCtrl;
class wxWizardEvent;

class CorvaneAccountPage : public CVMSetupWizardPage {
public:
    CorvaneAccountPage(CVMSetupWizard* wizard, ICVManager* manager);

    void Init() override;
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    wxString GetPageTitle() const override { return "Corvane Account Information"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kAccountPage; }

    void OnWizardPageChanging(wxWizardEvent& event);
    void OnWizardPageChanged(wxWizardEvent& event);
    void DisplayErrorPanel(CVException& exception);

    // The login as stored from the fields (trimmed); the page has no domain field.
    CStr userName;
    CStr password;
    CStr domain;

    wxTextCtrl* userNameField = nullptr;
    wxTextCtrl* passwordField = nullptr;
    wxStaticText* errorDetails = nullptr;
    wxHyperLink* resetLink = nullptr;
    wxBoxSizer* errorPanel = nullptr;
};
