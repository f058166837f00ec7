// SetupStartPage: the first page of the first-time setup wizard. It welcomes the user, names the
// two steps of the setup and, when the user presses Next, runs the Internet check whose outcome
// the wizard's flow reads (the login page when online, else the proxy page). Back runs nothing.
//
// Threads: user-interface thread only.
#pragma once

#include "CVMSetupWizard.h"

class wxWizardEvent;

class SetupStartPage : public CVMSetupWizardPage {
public:
    SetupStartPage(CVMSetupWizard* wizard, ICVManager* manager);

    void Init() override;
    wxString GetPageTitle() const override { return "Welcome to Corvane"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kStartPage; }

    virtual void OnWizardPageChanging(wxWizardEvent& event);
};
