// UsageSelectionPage: which features the first-time wizard sets up for its current disk
// (automatic backup, a network drive, sync), one option panel each. The page shows only the
// options still open for the disk and passes on by itself, in the direction the user was going,
// when at most one option is visible, every visible option is checked and the network drive is
// not among them: before any choice automatic backup is offered, checked, when the disk can back
// up, and the network drive, checked, where the service can mount one (so that the page then
// stops and the user sees the drive chosen). Leaving the page hands the choices to the current
// disk.
//
// Threads: user-interface thread only.
#pragma once

#include "CVMSetupWizard.h"

class wxCheckBox;
class wxCommandEvent;
class wxPanel;
class wxWizardEvent;
class CVStaticText;

class UsageSelectionPage : public CVMSetupWizardPage {
public:
    // The event ids the option panels' images and texts send when clicked.
    enum { kBackupClickId = wxID_HIGHEST + 801, kDriveClickId, kSyncClickId };

    UsageSelectionPage(CVMSetupWizard* wizard, ICVManager* manager);

    void Init() override;
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    wxString GetPageTitle() const override { return "Corvane Configuration"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kUsagePage; }

    void OnStaticClicked(wxCommandEvent& event);
    virtual void OnWizardPageChanging(wxWizardEvent& event);
    virtual void OnWizardPageChanged(wxWizardEvent& event);

    // The choices as last left.
    bool useDrive = false;
    bool useBackup = false;
    bool useSync = false;

    CVStaticText* firstIntro = nullptr;
    CVStaticText* secondIntro = nullptr;
    wxPanel* backupPanel = nullptr;
    wxPanel* drivePanel = nullptr;
    wxPanel* syncPanel = nullptr;
    wxCheckBox* backupBox = nullptr;
    wxCheckBox* driveBox = nullptr;
    wxCheckBox* syncBox = nullptr;

private:
    wxPanel* OptionPanel(wxCheckBox** box, int clickId, uint32_t* image, const char* title, const char* description,
                         bool driveUnsupported);
};
