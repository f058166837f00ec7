// BackupVaultStatsDialog: how much a backup vault holds and how much storage it takes, with two
// pie charts drawn by a public chart service. The service computes the statistics in the
// background (ICVManager::AsyncQueryBackupStats): the dialog starts one computation when it is
// made, asks for the result once a second and fills itself in when the answer is complete
// (texts: BackupVaultStatsTexts). The charts are fetched with the monitor's own proxy settings.
//
// States: loading (timer running, "Loading..." shown) -> shown (timer stopped). A manager call
// that fails outright stops the timer and shows the exception box; the dialog stays open. Closing
// the dialog stops the timer and leaves the service's computation to finish.
//
// Threads: user-interface thread only; each poll and each chart fetch blocks.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include "BackupInfo.h"
#include "CStrMgr.h"

class CVStaticText;
class ICVManager;
class wxStaticBitmap;

const int kBackupVaultStatsTimerId = 10076;

class BackupVaultStatsDialog : public wxDialog {
public:
    // manager is not owned. proxy (the configuration's packed proxy string) is kept and not used
    // for the charts.
    BackupVaultStatsDialog(wxWindow* parent, ICVManager* manager, int diskId, CStr& vaultGuid, CStr proxy);
    ~BackupVaultStatsDialog() override;

    void OnTimer(wxTimerEvent& event);
    void UpdateStatsDisplay();
    CStr GetFilesChartURL();
    CStr GetBlocksChartURL();

    wxTimer& GetTimer() { return m_Timer; }
    const BackupStats& GetStats() const { return m_Stats; }
    wxStaticBitmap* GetFilesChart() { return m_FilesChart; }
    wxStaticBitmap* GetBlocksChart() { return m_BlocksChart; }

private:
    void StopOnException(CVException& e);

    ICVManager* m_Manager;
    int m_DiskId;
    CStr m_VaultGuid;
    CStr m_Proxy;
    BackupStats m_Stats;
    wxTimer m_Timer;
    wxStaticBitmap* m_FilesChart;
    wxStaticBitmap* m_BlocksChart;
    CVStaticText* m_Labels[5];

    wxDECLARE_EVENT_TABLE();
};
