// What the main window's menus, tools and buttons ask of the connected service (CVMFrame.h). Each
// handler makes one request through ICVManager and does not wait for the work it starts: the
// next event poll shows it, and most handlers hasten that poll (PollFast).
//
// Failures follow one policy (ReportCommandFailure): a service that cannot be reached (110, 135)
// gets a box with the command's context, because the user has to act; a service that refused
// gets only a debug line, because the window's next poll shows the real state. Without a
// connected manager (130) nothing is shown at all. The manager proxy's own policies come first:
// an operation the proxy answers with a default never reaches these handlers as a failure.
#include <memory>

#include <wx/utils.h>

#include "CVConfiguration.h"
#include "CVMAboutDialog.h"
#include "CVMDebugDialog.h"
#include "CVMFrame.h"
#include "CVMLogViewerDialog.h"
#include "CorvaneMonitorApp.h"
#include "DiskOperationReport.h"
#include "ExceptionMessageBox.h"
#include "ICVManager.h"
#include "MakerLinks.h"
#include "MonitorMessageBox.h"
#include "VelmorDebug.h"
#include "wxHyperLink.h"

namespace {

const char* const kTrailSource = "CVMFrame";

// Pages of the configuration dialog the commands open.
const int kFirstPage = 1;
const int kFileBackupPage = 11;
const int kBackupVaultPage = 19;

CVMFrame::BrowserLauncher& BrowserLauncherSlot()
{
    static CVMFrame::BrowserLauncher launcher;
    return launcher;
}

// A browser that does not start is said, with the address, rather than nothing happening.
bool OpenInBrowser(const wxString& url)
{
    if (BrowserLauncherSlot()) {
        if (BrowserLauncherSlot()(url)) {
            return true;
        }
        wxHyperLink::SayNoBrowser(url);
        return false;
    }
    return wxHyperLink::ExecuteLink(url);
}

bool IsBackupKind(int opType)
{
    return opType == Backup || opType == BackupSearch || opType == BlockBackup || opType == Restore;
}

}  // namespace

void CVMFrame::SetBrowserLauncherForTesting(BrowserLauncher launcher)
{
    BrowserLauncherSlot() = std::move(launcher);
}

// ---------------------------------------------------------------------------------------------
// Shared by the commands

ICVManager* CVMFrame::Manager() const
{
    ICVManager* manager = app != nullptr && app->IsManagerReady() ? app->GetManager() : nullptr;
    if (manager == nullptr) {
        CV_THROW(xManagerNotAvailable, "No service is connected.");
    }
    return manager;
}

const MenuAssoc* CVMFrame::FindAssoc(int id) const
{
    auto found = menuAssocs.find(id);
    return found == menuAssocs.end() ? nullptr : &found->second;
}

void CVMFrame::ReportCommandFailure(CVException& e, const char* context, bool quiet, int line, const char* function)
{
    if (!quiet && (e.code == xServiceTransport || e.code == xGatewayTransport)) {
        ShowExceptionMessageBox(ExceptionError, e, context, nullptr);
    }
    e.AddStackTrace(kTrailSource, line, function);
    VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", quiet ? "Error" : context);
}

void CVMFrame::PollFast()
{
    if (app != nullptr) {
        app->PollFast();
    }
}

void CVMFrame::PostToolbarReload()
{
    wxCommandEvent reload(EVT_RELOAD_TOOLBAR, kId);
    GetEventHandler()->AddPendingEvent(reload);
}

int CVMFrame::CountBackupJobs(BucketConfig** firstJobDisk, int* firstJobID) const
{
    int count = 0;
    *firstJobDisk = nullptr;
    *firstJobID = 0;
    for (BucketConfig* disk = config->buckets.BeginIteration(); disk != nullptr;
         disk = config->buckets.NextItem(disk)) {
        for (BackupJobConfig* job = disk->backupJobs.BeginIteration(); job != nullptr;
             job = disk->backupJobs.NextItem(job)) {
            if (count++ == 0) {
                *firstJobDisk = disk;
                *firstJobID = job->backupJobID.value;
            }
        }
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Backups

void CVMFrame::OnStartBackup(wxCommandEvent& event)
{
    const MenuAssoc* target = FindAssoc(event.GetId());
    if (target == nullptr) {
        return;
    }
    try {
        Manager()->RunBackup(target->bucketID, target->backupJobID);
        PollFast();
    } catch (CVException& e) {
        ReportCommandFailure(e, "Unable to start backup", false, __LINE__, "OnStartBackup");
    }
}

void CVMFrame::OnCancelBackup(wxCommandEvent& event)
{
    const MenuAssoc* target = FindAssoc(event.GetId());
    if (target == nullptr) {
        return;
    }
    if (target->backupJobID == 0) {
        // The disk's own menu stops that disk's backups only; the toolbar's Stop tool is the
        // one that stops every disk.
        StopAllRunningBackups(target->bucketID);
        return;
    }
    try {
        Manager()->CancelBackupRestore(target->bucketID, target->backupJobID);
        PollFast();
    } catch (CVException& e) {
        ReportCommandFailure(e, "Unable to cancel backup", false, __LINE__, "OnCancelBackup");
    }
}

void CVMFrame::StopAllRunningBackups(int onlyBucketID)
{
    if (!config) {
        return;
    }
    try {
        ICVManager* manager = Manager();
        for (BucketConfig* disk = config->buckets.BeginIteration(); disk != nullptr;
             disk = config->buckets.NextItem(disk)) {
            int bucketID = disk->bucketID.value;
            if (onlyBucketID != kEveryDisk && bucketID != onlyBucketID) {
                continue;
            }
            std::unique_ptr<OperationReport> report(manager->GetActiveOperationReport(bucketID));
            for (OperationReportEntry* entry = report->BeginIteration(); entry != nullptr;
                 entry = report->NextItem(entry)) {
                if (IsBackupKind(entry->opType)) {
                    manager->CancelActiveOperation(bucketID, static_cast<int>(entry->operationID));
                }
            }
        }
    } catch (CVException& e) {
        ReportCommandFailure(e, "Error stopping backups", false, __LINE__, "StopAllRunningBackups");
        return;
    }
    PollFast();
}

void CVMFrame::OnConfigureBackup(wxCommandEvent& event)
{
    if (const MenuAssoc* target = FindAssoc(event.GetId())) {
        ShowConfiguration(kBackupVaultPage, target->bucketID, 0);
    } else {
        ShowConfiguration(kFirstPage, 0, 0);
    }
}

void CVMFrame::OnMenuRestore(wxCommandEvent& event)
{
    if (const MenuAssoc* target = FindAssoc(event.GetId())) {
        ShowRestoreDialog(target->bucketID);
    }
}

void CVMFrame::StartBackupSearch(wxCommandEvent& event, wxEventType notify, const char* operation, const char* context)
{
    const MenuAssoc* target = FindAssoc(event.GetId());
    if (target == nullptr) {
        return;
    }
    try {
        if (Manager()->StartBackupSearch(target->bucketID, target->backupJobID, static_cast<int>(notify))) {
            PollFast();
        } else {
            ShowMonitorMessageBox(wxString("A backup is currently in progress. Please wait until it finishes or cancel "
                                           "it before running ") +
                                      operation,
                                  "Backup in progress", wxOK | wxICON_INFORMATION | wxCENTRE, nullptr);
        }
    } catch (CVException& e) {
        ReportCommandFailure(e, context, false, __LINE__, "StartBackupSearch");
    }
}

void CVMFrame::OnMenuBackupCleanup(wxCommandEvent& event)
{
    StartBackupSearch(event, EVT_CLEANUP_SEARCH_COMPLETE, "Backup Cleanup", "Error running backup cleanup");
}

void CVMFrame::OnMenuBackupPreview(wxCommandEvent& event)
{
    StartBackupSearch(event, EVT_PREVIEW_SEARCH_COMPLETE, "Backup Preview", "Error starting backup preview");
}

void CVMFrame::OnMenuBackupGC(wxCommandEvent& event)
{
    const MenuAssoc* target = FindAssoc(event.GetId());
    if (target == nullptr) {
        return;
    }
    // The question runs the event loop: a configuration change replayed meanwhile rebuilds the
    // menus and with them the record `target` points at.
    const int bucketID = target->bucketID;
    target = nullptr;
    if (ShowMonitorMessageBox("Corvane automatically checks for expired data and removes it from your backup vault "
                              "once a week.\n\nWould you like to schedule an immediate cleanup?",
                              "Backup Vault Cleanup", wxOK | wxCANCEL | wxICON_QUESTION, nullptr) != wxOK) {
        return;
    }
    try {
        Manager()->StartBackupGarbageCollection(bucketID);
    } catch (CVException& e) {
        ReportCommandFailure(e, "Error running backup cleanup", false, __LINE__, "OnMenuBackupGC");
    }
}

void CVMFrame::OnMenuBackupOptimization(wxCommandEvent& event)
{
    const MenuAssoc* target = FindAssoc(event.GetId());
    if (target == nullptr) {
        return;
    }
    // Kept apart from the menu record, which a change replayed during the question may free.
    const int bucketID = target->bucketID;
    target = nullptr;
    if (ShowMonitorMessageBox(
            "Corvane will cleanup and optimize your backup vault to make it more efficient. This can reduce the time "
            "it takes to run a backup job.\n\nPlease note that large backup vaults can take a long time to optimize, "
            "and your entire backup database may need to be reuploaded.\n\nAre you sure?",
            "Backup Vault Optimization", wxOK | wxCANCEL | wxICON_QUESTION, nullptr) != wxOK) {
        return;
    }
    try {
        Manager()->StartBackupOptimization(bucketID);
    } catch (CVException& e) {
        ReportCommandFailure(e, "Error running backup cleanup", false, __LINE__, "OnMenuBackupOptimization");
    }
}

// ---------------------------------------------------------------------------------------------
// Caches, consistency, web interface and queued operations

void CVMFrame::ClearCache(wxCommandEvent& event, int cacheType, bool clear)
{
    const MenuAssoc* target = FindAssoc(event.GetId());
    if (target == nullptr) {
        return;
    }
    try {
        Manager()->ExpireClearCache(target->bucketID, static_cast<CacheType>(cacheType), clear);
    } catch (CVException& e) {
        ReportCommandFailure(e, "Error", true, __LINE__, "ClearCache");
    }
}

void CVMFrame::OnMenuExpireCache(wxCommandEvent& event)
{
    ClearCache(event, ctAllCaches, false);
}

void CVMFrame::OnMenuDeleteDirCache(wxCommandEvent& event)
{
    ClearCache(event, ctDirectoryCache, true);
}

void CVMFrame::OnMenuDeleteFileCache(wxCommandEvent& event)
{
    if (FindAssoc(event.GetId()) == nullptr) {
        return;
    }
    if (ShowMonitorMessageBox("This will remove all locally cached copies of your Corvane files. Your files will still "
                              "be available from the remote storage.\nAre you sure you want to continue?",
                              "Remove cached files confirmation", wxYES_NO | wxCENTRE, nullptr) != wxYES) {
        return;
    }
    ClearCache(event, ctFileCache, true);
}

void CVMFrame::OnMenuCheckConsistency(wxCommandEvent&)
{
    if (!config) {
        return;
    }
    for (BucketConfig* disk = config->buckets.BeginIteration(); disk != nullptr;
         disk = config->buckets.NextItem(disk)) {
        try {
            Manager()->RunConsistencyCheck(disk->bucketID.value);
        } catch (CVException& e) {
            // One disk that fails its check request does not keep the others from theirs.
            ReportCommandFailure(e, "Error", true, __LINE__, "OnMenuCheckConsistency");
        }
    }
    PollFast();
}

void CVMFrame::OnMenuOpenWebInterface(wxCommandEvent& event)
{
    const MenuAssoc* target = FindAssoc(event.GetId());
    if (target == nullptr) {
        return;
    }
    try {
        CStr url = Manager()->GetWebAccessURLByBucketID(target->bucketID);
        if (url.IsEmpty()) {
            CV_THROW_FORMAT(xInvalidBucketID, "Unable to get web access URL for bucketID=%d", target->bucketID);
        }
        OpenInBrowser(wxString::FromUTF8((const char*)url));
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "OnMenuOpenWebInterface");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Unable to get web access URL.");
    }
}

void CVMFrame::OnCancel(wxCommandEvent& event)
{
    auto* button = wxDynamicCast(event.GetEventObject(), wxWindow);
    if (button == nullptr) {
        return;
    }
    // The panel names its button "<disk id> <operation id>".
    std::string name(button->GetName().utf8_str());
    int bucketID = static_cast<int>(strtol(name.c_str(), nullptr, 10));
    size_t space = name.find(' ');
    if (space == std::string::npos) {
        return;
    }
    int operationID = static_cast<int>(strtol(name.c_str() + space + 1, nullptr, 10));
    if (operationID == 0) {
        return;
    }
    try {
        Manager()->CancelActiveOperation(bucketID, operationID);
        PollFast();
    } catch (CVException& e) {
        if (e.code == xManagerNotAvailable) {
            return;
        }
        e.AddStackTrace(kTrailSource, __LINE__, "OnCancel");
        throw CVException(e);
    }
}

void CVMFrame::OnCancelAll(wxCommandEvent& event)
{
    const MenuAssoc* target = FindAssoc(event.GetId());
    if (target == nullptr) {
        return;
    }
    // Kept apart from the button's record, which a change replayed during the question may free.
    const int bucketID = target->bucketID;
    target = nullptr;
    if (ShowMonitorMessageBox("This will cancel all background upload, move, delete, and rename operations.\nAny data "
                              "that has not been uploaded will be deleted from the cache.\nAre you sure you want to "
                              "continue?",
                              "Cancel background operations confirmation", wxYES_NO | wxCENTRE, nullptr) != wxYES) {
        return;
    }
    try {
        Manager()->CancelQueuedOperations(bucketID);
        // -1: every running network operation of the disk.
        Manager()->CancelActiveOperation(bucketID, -1);
        PollFast();
    } catch (CVException& e) {
        ReportCommandFailure(e, "Error cancelling", false, __LINE__, "OnCancelAll");
    }
}

// ---------------------------------------------------------------------------------------------
// Toolbar

// A popup menu runs the event loop until it closes; a configuration change replayed meanwhile
// rebuilds the menus. The shown menu is taken out of its slot for that time, so the rebuild
// makes a new one beside it instead of deleting the one on screen; whichever the slot does not
// hold afterwards goes.
void CVMFrame::PopupShownMenu(wxMenu*& slot)
{
    std::unique_ptr<wxMenu> shown(slot);
    slot = nullptr;
    PopupMenu(shown.get());
    if (slot == nullptr) {
        slot = shown.release();
    }
}

void CVMFrame::OnToolbarStart(wxCommandEvent&)
{
    if (backupRunning) {
        StopAllRunningBackups(kEveryDisk);
        return;
    }
    if (!config) {
        return;
    }
    BucketConfig* disk = nullptr;
    int jobID = 0;
    int jobs = CountBackupJobs(&disk, &jobID);
    if (jobs == 0) {
        ShowConfiguration(kBackupVaultPage, 0, 0);
    } else if (jobs == 1) {
        try {
            Manager()->RunBackup(disk->bucketID.value, jobID);
        } catch (CVException& e) {
            ReportCommandFailure(e, "Error starting backup", false, __LINE__, "OnToolbarStart");
            return;
        }
    } else if (startBackupPopup != nullptr) {
        PopupShownMenu(startBackupPopup);
    }
    PollFast();
}

void CVMFrame::OnToolbarPause(wxCommandEvent&)
{
    if (!config) {
        return;
    }
    BucketConfig* disk = nullptr;
    int jobID = 0;
    if (CountBackupJobs(&disk, &jobID) == 0) {
        ShowConfiguration(kFileBackupPage, 0, 0);
        return;
    }
    try {
        ICVManager* manager = Manager();
        manager->EnableAllBackups(!manager->IsAllBackupsEnabled());
        // The service does not keep this change in its settings file by itself.
        manager->SaveConfig(kNoUserInteraction);
    } catch (CVException& e) {
        ReportCommandFailure(e, "Error disabling backups", false, __LINE__, "OnToolbarPause");
        return;
    }
    PostToolbarReload();
    PollFast();
}

void CVMFrame::OnToolbarRestore(wxCommandEvent&)
{
    if (!config) {
        return;
    }
    int disks = config->buckets.Count();
    if (disks == 1) {
        ShowRestoreDialog(config->buckets.BeginIteration()->bucketID.value);
    } else if (disks > 1 && startRestorePopup != nullptr) {
        PopupShownMenu(startRestorePopup);
    }
    PollFast();
}

void CVMFrame::OnToolbarChangeChannel(wxCommandEvent&)
{
    if (app != nullptr) {
        app->ShutdownApp(false);
    }
}

void CVMFrame::OnToolbarConfigure(wxCommandEvent&)
{
    // Let what is queued (a configuration update, a toolbar reload) land before the dialog
    // takes the window's state, and what the dialog caused land after it.
    wxTheApp->ProcessPendingEvents();
    ShowConfiguration(kFirstPage, 0, 0);
    wxTheApp->ProcessPendingEvents();
}

void CVMFrame::OnMenuConfigure(wxCommandEvent&)
{
    ShowConfiguration(kFirstPage, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// Windows, links and the connection

void CVMFrame::OnMenuViewLogs(wxCommandEvent&)
{
    // One history window: asked for again, the open one comes to the front.
    if (logViewer) {
        logViewer->Show(true);
        logViewer->Raise();
        return;
    }
    auto* viewer = new CVMLogViewerDialog(this, wxID_ANY, "Corvane Backup History", wxDefaultPosition, wxSize(800, 500),
                                          wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    try {
        // The service's log files must hold everything before the viewer reads them.
        Manager()->FlushLogs();
        viewer->Init(true);
        viewer->Show(true);
        logViewer = viewer;
    } catch (CVException& e) {
        viewer->Destroy();
        ReportCommandFailure(e, "Error viewing logs", false, __LINE__, "OnMenuViewLogs");
    }
}

void CVMFrame::OnMenuAbout(wxCommandEvent&)
{
    CVMAboutDialog about(this, wxID_ANY, "About Corvane", wxDefaultPosition, wxSize(300, 320));
    ShowModalHelper(&about);
}

void CVMFrame::OnMenuDebug(wxCommandEvent&)
{
    if (IMonitorAppServices* services = GetMonitorAppServices()) {
        services->ShowDebugDialog();
    }
}

void CVMFrame::OnMenuAccountInfo(wxCommandEvent&)
{
    OpenInBrowser(wxString::FromUTF8((const char*)MakerRedirectUrl("3")));
}

void CVMFrame::OnOfflineClick(wxHyperlinkEvent&)
{
    auto* window = new CVMDebugDialog(this, wxID_ANY, "Offline Mode", wxDefaultPosition, wxDefaultSize,
                                      wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    window->destroyOnClose = true;
    window->text->AppendText(
        "Corvane is in offline mode due to failure to connect to the Internet.\nCheck your Internet connection and "
        "ensure that Corvane is not being blocked by a firewall or proxy.\nWhen your Internet connection is restored, "
        "Corvane will reconnect automatically within 60 seconds.\n\n");
    try {
        std::unique_ptr<CVException> last(Manager()->CopyLastOnlineException());
        if (last) {
            window->text->AppendText(wxString::FromUTF8((const char*)FormatExceptionDetailed(
                ExceptionInformational, last.get(), "Failed to connect to the Internet")));
        }
        window->Show(true);
    } catch (CVException& e) {
        window->Destroy();
        ReportCommandFailure(e, "Error", true, __LINE__, "OnOfflineClick");
    }
}

void CVMFrame::OnCheckOnlineStatus(wxCommandEvent&)
{
    try {
        // Without the cache: the service runs its Internet check now; the next poll shows it.
        Manager()->IsOnline(false, nullptr);
        PollFast();
    } catch (CVException& e) {
        ReportCommandFailure(e, "Error", true, __LINE__, "OnCheckOnlineStatus");
    }
}

void CVMFrame::OnReconnectToService(wxCommandEvent&)
{
    if (app != nullptr) {
        app->RequestReconnect();
    }
}
