// The "What to Backup" page of one backup job: the job's backup folders with how many files and
// bytes each would back up, a button that opens the backup selection dialog to add or change
// folders, and one that removes the selected folder. Folder changes go straight into the job of
// the window's working copy when the user makes them; the page writes nothing when it is left.
//
// The counting runs in the service, on an oracle that the page creates there for a copy of the
// job (BackupJobOracleProxy) and that lives as long as the page. What is counted when, and what
// the rows and the total line say, is WhatToBackupCount's (WhatToBackupCount.h); the page moves
// its rows and total into the controls, drives it with a 250 ms timer, and tells it when the page
// is shown (TransferDataToWindow: counted afresh from the first folder), left
// (TransferDataFromWindow) or hidden without being left (the tree rebuilt after a change in the
// service: the next tick stops). Failures of the oracle's creation reach the window (the page is
// not built); failures of the count itself are only logged, and the folders are listed anyway.
//
// Threads: the user-interface thread; every oracle call blocks it (up to the call's time-out).
#pragma once

#include <memory>

#include <wx/timer.h>

#include "CVMConfigurePanel.h"
#include "WhatToBackupCount.h"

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
    // Lists the count's folders anew, then shows its counts.
    void ListFolders();
    // Copies the count's row texts and total line into the controls; runs the timer while it
    // counts.
    void ShowCounts();

    wxListCtrl* folderList = nullptr;
    CVStaticText* totalLine = nullptr;
    wxButton* changeButton = nullptr;
    wxButton* removeButton = nullptr;
    std::unique_ptr<BackupJobOracleProxy> oracle;
    std::unique_ptr<WhatToBackupCount> count;
    wxTimer oracleTimer;
    // The count's GetCountsStarted() when its counts were last shown; a change means that a new
    // folder's count began, which the timer then waits a full tick for.
    int countsTimed = 0;
};
