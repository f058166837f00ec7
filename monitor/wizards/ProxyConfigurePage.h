// ProxyConfigurePage: the first-time wizard's page for a machine where the Internet check failed.
// It explains why that may be, lets the user enter an HTTP or SOCKS proxy, shows the stored
// report of the last failed check on request, and on Next makes the entered proxy the monitor's
// process-wide Internet check's and the service's proxy, then runs the check again; the wizard's
// flow shows this page again for as long as the check fails. The page is never vetoed.
//
// Between visits everything lives in the wizard's packed proxy string (ProxyPageSettings.h).
// Both proxy password fields are masked.
//
// Threads: user-interface thread only; the manager calls and the check block it.
#pragma once

#include "CVMSetupWizard.h"

class wxChoice;
class wxHyperlinkEvent;
class wxHyperLink;
class wxTextCtrl;
class wxWizardEvent;

class ProxyConfigurePage : public CVMSetupWizardPage {
public:
    ProxyConfigurePage(CVMSetupWizard* wizard, ICVManager* manager);

    void Init() override;
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    wxString GetPageTitle() const override { return "No Internet Connection Detected"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kProxyPage; }

    virtual void OnWizardPageChanging(wxWizardEvent& event);
    void OnErrorDetailsClick(wxHyperlinkEvent& event);

    wxTextCtrl* serverField = nullptr;
    wxTextCtrl* userNameField = nullptr;
    wxTextCtrl* passwordField = nullptr;
    wxHyperLink* errorDetailsLink = nullptr;
    wxHyperLink* helpLink = nullptr;
    wxChoice* typeList = nullptr;
};
