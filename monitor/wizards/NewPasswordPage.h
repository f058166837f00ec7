// NewPasswordPage: asks for the password of a new online disk for which the user chose high
// security on the create-disk page, and creates the disk with it when the user goes forward. The
// password is typed twice (BucketPasswordPanel); a mismatch or an empty password keeps the user
// on the page, and so does a failed creation.
//
// The disk's password field keeps the typed password only when both fields matched; shown again,
// the page offers it in the first field and leaves the confirmation empty.
//
// Threads: user-interface thread only; the service calls block it.
#pragma once

#include "CVMSetupWizard.h"

class BucketPasswordPanel;
class wxWizardEvent;

class NewPasswordPage : public CVMSetupWizardPage {
public:
    NewPasswordPage(CVMSetupWizard* wizard, ICVManager* manager);

    void Init() override;
    wxString GetPageTitle() const override { return "Online Disk Password"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kNewPasswordPage; }
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    virtual void OnWizardPageChanging(wxWizardEvent& event);

    BucketPasswordPanel* passwordPanel = nullptr;
};
