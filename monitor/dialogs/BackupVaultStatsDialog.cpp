// The vault statistics dialog; see BackupVaultStatsDialog.h.
#include "BackupVaultStatsDialog.h"

#include <wx/button.h>
#include <wx/font.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include "BackupVaultStatsTexts.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVStaticText.h"
#include "ExceptionMessageBox.h"
#include "ICVManager.h"
#include "ImageFromUrl.h"
#include "MonitorAppServices.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"

// Shows a vault's statistics by polling for them. The constructor lays out empty charts and
// labels, starts a one-second timer and makes the first AsyncQueryBackupStats call with true as
// its third argument; each tick repeats the call with false until it returns true. The timer then
// stops and UpdateStatsDisplay turns m_Stats into label texts and chart images. A CVException from
// either call ends the polling through StopOnException.
wxBEGIN_EVENT_TABLE(BackupVaultStatsDialog, wxDialog)
    EVT_TIMER(kBackupVaultStatsTimerId, BackupVaultStatsDialog::OnTimer)
wxEND_EVENT_TABLE()

namespace {

const int kChartWidth = 250;
const int kChartHeight = 100;

CStr MonitorProxyString()
{
    IMonitorAppServices* services = GetMonitorAppServices();
    ConfigProxyServer* proxy = services != nullptr ? services->GetProxyServer() : nullptr;
    // Without a services object or a proxy setting the result is a default-constructed string.
    return proxy != nullptr ? proxy->GetPackedString() : CStr();
}

}  // namespace

BackupVaultStatsDialog::BackupVaultStatsDialog(wxWindow* parent, ICVManager* manager, int diskId, CStr& vaultGuid,
                                               CStr proxy)
    : wxDialog(parent, wxID_ANY, "Backup Vault Usage Information", wxDefaultPosition, wxSize(500, 550)),
      m_Manager(manager),
      m_DiskId(diskId),
      m_VaultGuid(vaultGuid),
      m_Proxy(proxy),
      m_Timer(this, kBackupVaultStatsTimerId)
{
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* column = new wxBoxSizer(wxVERTICAL);
    column->SetMinSize(wxSize(100, 400));
    column->Add(CreateStaticText(this, wxID_ANY, "Backup Vault Files", 0, wxFONTWEIGHT_BOLD, 0), 0, wxALL, 5);
    m_FilesChart = new wxStaticBitmap(this, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxSize(kChartWidth, kChartHeight));
    column->Add(m_FilesChart, 0, wxALL, 5);
    wxString loading = "Loading... (this may take several minutes)";
    // Pads the 42 characters with 58 spaces to 100. Fit runs only once, in this constructor, so
    // the padded text reserves width for the longer statistics texts that replace it later.
    loading.Append(' ', 100 - loading.length());
    for (int i = 0; i < 5; ++i) {
        m_Labels[i] = CreateStaticText(this, wxID_ANY, i == 0 ? loading : wxString(), 0, 0, 0);
    }
    column->Add(m_Labels[0], 0, wxALL, 5);
    column->Add(m_Labels[1], 0, wxALL, 5);
    column->Add(CreateStaticText(this, wxID_ANY, "Backup Vault Data Storage", 0, wxFONTWEIGHT_BOLD, 0), 0, wxALL, 5);
    m_BlocksChart = new wxStaticBitmap(this, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxSize(kChartWidth, kChartHeight));
    column->Add(m_BlocksChart, 0, wxALL, 5);
    column->Add(m_Labels[2], 0, wxALL, 5);
    column->Add(m_Labels[3], 0, wxALL, 5);
    column->Add(m_Labels[4], 0, wxALL, 5);
    sizer->Add(column, 1, wxEXPAND | wxALL, 10);
    sizer->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALIGN_CENTER | wxALL, 10);
    SetSizer(sizer);
    sizer->Fit(this);
    Centre();
    // Started before the query so that StopOnException can stop it if the query throws; started
    // afterwards, it would go on polling after a failure.
    m_Timer.Start(1000);
    try {
        m_Manager->AsyncQueryBackupStats(m_DiskId, m_VaultGuid, true, m_Stats);
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "BackupVaultStatsDialog::BackupVaultStatsDialog");
        StopOnException(e);
    }
}

BackupVaultStatsDialog::~BackupVaultStatsDialog()
{
    m_Timer.Stop();
}

void BackupVaultStatsDialog::StopOnException(CVException& e)
{
    // Stopped before the box opens, because a modal box still dispatches timer events, and further
    // ticks could fail too and open more boxes.
    m_Timer.Stop();
    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error getting backup vault statistics");
    ShowExceptionMessageBox(ExceptionError, e, "Error getting backup vault statistics", nullptr);
}

void BackupVaultStatsDialog::OnTimer(wxTimerEvent&)
{
    bool complete = false;
    try {
        complete = m_Manager->AsyncQueryBackupStats(m_DiskId, m_VaultGuid, false, m_Stats);
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "BackupVaultStatsDialog::OnTimer");
        StopOnException(e);
        return;
    }
    // An unfinished answer leaves the loading text in place, and the next tick asks again.
    if (!complete) {
        return;
    }
    // The answer is final; a further tick would only fetch both charts again.
    m_Timer.Stop();
    UpdateStatsDisplay();
}

void BackupVaultStatsDialog::UpdateStatsDisplay()
{
    BackupVaultStatsLabels labels = BuildBackupVaultStatsLabels(m_Stats);
    m_Labels[0]->SetLabel(wxString::FromUTF8(labels.currentFiles.GetString()));
    m_Labels[1]->SetLabel(wxString::FromUTF8(labels.oldFiles.GetString()));
    // This one value decides about both charts: a vault with no current blocks gets no pictures,
    // even if it holds old data. The labels are filled in either case.
    if (m_Stats.currentBackupBlockSize > 0) {
        // Read when the charts are fetched, so a proxy changed since the dialog opened is taken
        // into account.
        CStr proxy = MonitorProxyString();
        m_FilesChart->SetBitmap(wxBitmap(ImageFromUrl(GetFilesChartURL(), proxy)));
        m_BlocksChart->SetBitmap(wxBitmap(ImageFromUrl(GetBlocksChartURL(), proxy)));
    }
    m_Labels[2]->SetLabel(wxString::FromUTF8(labels.currentStorage.GetString()));
    m_Labels[3]->SetLabel(wxString::FromUTF8(labels.oldStorage.GetString()));
    m_Labels[4]->SetLabel(wxString::FromUTF8(labels.vaultStorage.GetString()));
    // Places the labels anew for their new texts within the existing window size.
    Layout();
}

CStr BackupVaultStatsDialog::GetFilesChartURL()
{
    // The requested size is that of the bitmap control, so the picture fits without scaling.
    return ChartUrl(FilesChartQuery(m_Stats, kChartWidth, kChartHeight));
}

CStr BackupVaultStatsDialog::GetBlocksChartURL()
{
    return ChartUrl(BlocksChartQuery(m_Stats, kChartWidth, kChartHeight));
}
