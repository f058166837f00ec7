// BackupSchedulePage: the first-time wizard's automatic-backup page. It edits the backup job of
// the wizard's backup disk: how often it runs (the schedule mini panel) and which local folders
// it backs up (a check list). The list offers the job's folders and, once per page, the common
// folders the service names for the monitor's user that exist on this host, all checked; only
// checked rows are saved. "Select other folders..." opens the full selection dialog on the job.
// A failure to fetch the common folders is written to the debug output only, never shown.
//
// Threads: user-interface thread only; the service calls block it.
#pragma once

#include "CVMSetupWizard.h"

class CVMBackupDirectoryListCtrl;
class CVMBackupScheduleMiniPanel;
class BackupJobConfig;
class wxCommandEvent;
class wxListEvent;
class wxWizardEvent;

class BackupSchedulePage : public CVMSetupWizardPage {
public:
    BackupSchedulePage(CVMSetupWizard* wizard, ICVManager* manager);

    void Init() override;
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    wxString GetPageTitle() const override { return "Automatic Backup"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kBackupSchedulePage; }

    void OnSelectOtherFolders(wxCommandEvent& event);
    void OnBackupListItemChecked(wxListEvent& event);
    void ReloadBackupDirectoryListCtrl();

    CVMBackupScheduleMiniPanel* schedulePanel = nullptr;
    CVMBackupDirectoryListCtrl* folderList = nullptr;
    wxWindow* selectButton = nullptr;
    // Set once the common folders were asked for (answered or not); they are offered once.
    bool commonFoldersOffered = false;

private:
    BackupJobConfig* Job() const;
};
