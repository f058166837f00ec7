// SyncFolderPanel: the configuration window's page of one disk's sync folders, shown and edited
// with the sync-folder panel of the selection dialogs (SyncFoldersMiniPanel.h) on the working
// copy. Saving a disk that now syncs folders but checks its cache only on this computer switches
// it to checks every two minutes (DiskPanelRules.h), as changes made elsewhere must reach the
// sync folders.
//
// Threads: the user-interface thread; loading the page lists the disk's "/sync" folder through
// the service.
#pragma once

#include "CVMConfigurePanel.h"

class SyncFoldersMiniPanel;

class SyncFolderPanel : public SettingsPanel {
public:
    SyncFolderPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                    BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override { return "Sync Folders"; }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;

    // A listing the service refuses is shown; the page then keeps the disk's sync folders as
    // they are, whatever it shows, as its list could not be filled.
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;

    SyncFoldersMiniPanel* syncFolders = nullptr;

private:
    bool m_Loaded = false;
};
