// SyncPage: the sync folders of the wizard's disk, on the sync folder panel. The panel lists the
// folders the disk holds under "/sync" (folders other computers made show unchecked) beside the
// folders already chosen, and the checked ones are written back to that disk's syncConfig when
// the page is left, in either direction; the wizard's Finish copies them into the disk's
// settings. Other disks of the wizard keep their own folders.
//
// The panel lists the disk through the service, so the disk must have been registered: a sync
// disk without settings shows "Unexpected Setup Error" and the panel stays as it was.
//
// Threads: user-interface thread only; showing the page blocks it for the disk's listing.
#pragma once

#include "CVMSetupWizard.h"

class SyncFoldersMiniPanel;

class SyncPage : public CVMSetupWizardPage {
public:
    SyncPage(CVMSetupWizard* wizard, ICVManager* manager);

    void Init() override;
    // A CVException of the panel's listing is passed on.
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    wxString GetPageTitle() const override { return "Sync Folders"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kSyncPage; }

    SyncFoldersMiniPanel* folders = nullptr;

private:
    // The disk the panel was loaded from on the last showing (null: none).
    WizardBucket* m_Loaded = nullptr;
};
