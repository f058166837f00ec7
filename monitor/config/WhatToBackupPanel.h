// The "What to Backup" page of one backup job: the job's backup folders with how many files and
// bytes each would back up, a button that opens the backup selection dialog to add or change
// folders, and one that removes the selected folder. Folder changes go straight into the job of
// the window's working copy when the user makes them; the page writes nothing when it is left.
//
// The counting runs in the service, on an oracle that the page creates there for a copy of the
// job (BackupJobOracleProxy) and that lives as long as the page. The folders are counted one
// after another in list order; a 250 ms timer asks for the current folder's counts:
//
//     TransferDataToWindow -> count first folder -> tick: fill its row; still running? next tick
//                                                     |  done: add to totals
//                                                     v
//                            count next folder ... last done: cancel, stop, fill the total line
//
// Leaving the page (TransferDataFromWindow) stops the timer and cancels the service's counting;
// showing it again starts over from the first folder with zero totals. A page that the window
// hides without leaving it (the tree rebuilt after a change in the service) stops at its next
// tick without touching the job, whose working copy may be gone by then. A count call that fails
// stops the timer, so a lost service is asked once, not four times a second; the failure goes to
// the debug log and the rows keep what they showed. Failures of the oracle's creation reach the
// window (the page is not built); failures of starting a count or of the cancel reach the caller.
//
// Threads: the user-interface thread; every oracle call blocks it (up to the call's time-out).
#pragma once

#include <cstdint>
#include <memory>

#include <wx/timer.h>

#include "CVMConfigurePanel.h"

class BackupJobOracleProxy;
class CVStaticText;
class wxButton;
class wxCommandEvent;
class wxListCtrl;

class WhatToBackupPanel : public SettingsPanel {
public:
    // Creates the service's oracle for a copy of job; a failure to create it leaves the
    // constructor.
    WhatToBackupPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                      BackupJobConfig* job);
    // Stops the timer and removes the service's oracle.
    ~WhatToBackupPanel() override;

    void Init() override;
    const char* GetPanelName() override;
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;

    // Refills the list from the job and starts counting from the first folder.
    bool TransferDataToWindow() override;
    // Stops the counting; writes nothing.
    bool TransferDataFromWindow() override;

    void OnChangeBackups(wxCommandEvent& event);
    void OnRemoveBackup(wxCommandEvent& event);
    void OnOracleTimer(wxTimerEvent& event);

    wxListCtrl* GetFolderList() const { return folderList; }
    CVStaticText* GetTotalLine() const { return totalLine; }
    wxButton* GetChangeButton() const { return changeButton; }
    wxButton* GetRemoveButton() const { return removeButton; }
    wxTimer& GetOracleTimer() { return oracleTimer; }
    BackupJobOracleProxy* GetOracle() const { return oracle.get(); }

private:
    // The folder after the one being counted, in the job's list order; -1 when that one is the
    // last or is no longer in the job.
    int GetNextDirectoryID();
    // Starts the service counting folder id and the timer; stops the timer when the job has no
    // such folder.
    void UpdateBackupFileCounts(int directoryId);
    void UpdateBackupSizeLabel();

    wxListCtrl* folderList = nullptr;
    CVStaticText* totalLine = nullptr;
    wxButton* changeButton = nullptr;
    wxButton* removeButton = nullptr;
    std::unique_ptr<BackupJobOracleProxy> oracle;
    wxTimer oracleTimer;
    int countedDirectoryId = -1;
    int32_t totalFiles = 0;
    int64_t totalBytes = 0;
};
