// The main window's configuration-driven parts: one "Online Disk" menu per disk, the popups of
// the "Start Backup" and "Restore Files" tools, and the pending network-drive activity area
// (CVMFrame.h). Every item bound here takes a fresh id from DynamicEventId, so an item of an
// earlier build can never be mistaken for one of the current build.
#include <memory>

#include <wx/stattext.h>

#include "CVConfiguration.h"
#include "CVMActiveOperationPanel.h"
#include "CVMConfigureDialog.h"
#include "CVMFrame.h"
#include "CorvaneMonitorApp.h"
#include "DuplicateBucketDecorator.h"
#include "ICVManager.h"
#include "VelmorDebug.h"

namespace {

// Names this unit in the stack trace that UpdateForConfig adds to a caught CVException.
const char* const kTrailSource = "CVMFrameDiskMenus";

// The configuration holds its text as UTF-8 in CStr. Labels and titles are converted here, so the
// result does not depend on the system locale.
wxString Utf8(const CStr& text)
{
    return wxString::FromUTF8((const char*)text);
}

}  // namespace

// Takes ownership of the configuration; null means "fetch the active one from the manager". A
// CVException from any step ends in the handler below, which logs it without passing it on, so a
// caller cannot tell from the outcome whether the rebuild completed.
void CVMFrame::UpdateForConfig(GlobalConfig* configuration)
{
    std::unique_ptr<GlobalConfig> taken(configuration);
    VelmorFreeze();
    try {
        if (!taken) {
            if (app == nullptr || app->GetManager() == nullptr || !app->IsManagerReady()) {
                // This return skips the thaw at the end of the function, so the freeze has to be
                // undone here as well.
                VelmorThaw();
                return;  // no service: what is shown stays
            }
            taken.reset(app->GetManager()->GetActiveConfiguration());
        }
        // The new configuration must be in place before the rebuild, because CreateBucketUI and
        // InitPendingActivity read the member. The previous one is freed by this assignment; menu
        // items are unaffected, since they are bound to numeric disk and job ids and not to
        // configuration objects.
        config = std::move(taken);
        RebuildBucketUI();
        EnableConnectionRequiringMenuItems(true);
        wxCommandEvent reload(EVT_RELOAD_TOOLBAR, kId);
        // Queued rather than handled on the spot, so the toolbar reload runs from the event loop
        // after this update.
        GetEventHandler()->AddPendingEvent(reload);
        wxString title = "Corvane Activity Monitor";
        // For a computer named "den" the title becomes "Corvane Activity Monitor - Standalone -
        // den" in standalone mode and "Corvane Activity Monitor - den" otherwise.
        if (app != nullptr && app->GetRunMode() == CorvaneMonitorApp::kRunModeStandalone) {
            title += " - Standalone";
        }
        title += " - " + Utf8(config->computerName.value);
        if (GetTitle() != title) {
            SetTitle(title);
        }
        Observe("title " + std::string(title.utf8_str()));
        std::string menus;
        for (size_t i = 0; i < menuBar->GetMenuCount(); ++i) {
            menus += (i > 0 ? "|" : "") + std::string(menuBar->GetMenuLabel(i).utf8_str());
        }
        Observe("menus " + menus);
        if (restoreAfterSetupBucketID != 0) {
            // Opened after this update has returned: the update runs inside the application's
            // poll, which a modal dialog must not hold.
            const int disk = restoreAfterSetupBucketID;
            // Cleared before the call is queued, so that a further update arriving first does not
            // open the dialog twice. The lambda works on its own copy of the id.
            restoreAfterSetupBucketID = 0;
            CallAfter([this, disk] {
                // The lambda runs after the enclosing try block has been left, so it needs a
                // handler of its own.
                try {
                    ShowRestoreDialog(disk);
                } catch (CVException& e) {
                    ReportCommandFailure(e, "Error opening the restore dialog", false, __LINE__, "RestoreAfterSetup");
                }
            });
        }
        if (configureDialog != nullptr) {
            configureDialog->OnConfigurationChanged(config.get());
        }
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "UpdateForConfig");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error during UpdateConfig");
    }
    VelmorThaw();
}

// Removal has to come first: CreateBucketUI and InitPendingActivity throw xAssertFailed if a popup
// or the pending panel of the previous build is still set.
void CVMFrame::RebuildBucketUI()
{
    RemoveBucketUI();
    CreateBucketUI();
}

// Brings the window back to the state CreateBucketUI expects: no disk menus, null popups, no
// pending panel. It can run when nothing has been built, since deleting null does nothing and the
// lists are then empty.
void CVMFrame::RemoveBucketUI()
{
    menuAssocs.clear();
    for (wxMenu* menu : bucketMenus) {
        // The menu is looked up by pointer because positions shift with each removal. Remove only
        // detaches it from the bar and hands ownership back, hence the delete after the loop.
        for (size_t i = 0; i < menuBar->GetMenuCount(); ++i) {
            if (menuBar->GetMenu(i) == menu) {
                menuBar->Remove(i);
                break;
            }
        }
        delete menu;
    }
    bucketMenus.clear();
    delete startBackupPopup;
    startBackupPopup = nullptr;
    delete startRestorePopup;
    startRestorePopup = nullptr;
    // These pointers refer to lists that live inside the pending panel, so they are dropped before
    // the panel is destroyed. The notebook is a descendant of that panel and goes with it; its
    // pointer only needs resetting.
    pendingPanels.clear();
    if (pendingActivityPanel != nullptr) {
        pendingActivityPanel->Destroy();
        pendingActivityPanel = nullptr;
        pendingNotebook = nullptr;
    }
}

// Reserves the next id, records which disk and job it stands for, and connects the handler on the
// frame. Handlers are shared by many items, so the menuAssocs entry is what tells one item from
// another. A job id of 0 means that no single job is meant.
int CVMFrame::AddDynamicEvent(wxObjectEventFunction handler, wxEventType type, int bucketID, int backupJobID)
{
    int id = ++DynamicEventId;
    menuAssocs[id] = MenuAssoc{id, bucketID, backupJobID};
    Connect(id, type, handler);
    return id;
}

// The id is registered before the item exists, so the item is never in the menu without its
// handler and association.
wxMenuItem* CVMFrame::AppendBound(wxMenu* menu, const wxString& label, wxObjectEventFunction handler, int bucketID,
                                  int backupJobID)
{
    int id = AddDynamicEvent(handler, wxEVT_MENU, bucketID, backupJobID);
    return menu->Append(id, label, "");
}

// Builds everything RemoveBucketUI takes down. Without a configuration it builds nothing, and the
// popups stay null.
void CVMFrame::CreateBucketUI()
{
    if (!config) {
        return;
    }
    std::unique_ptr<VelmorArray<BucketConfigAndName, VNullMutex>> disks(DuplicateBucketDecorator(config.get()));
    // AddBucketMenu inserts at position 0, so the disks are walked backwards to appear in order.
    // Disks A, B, C are inserted as C, B, A, and the bar then reads A, B, C, followed by the fixed
    // menus.
    for (int i = disks->Count() - 1; i >= 0; --i) {
        AddBucketMenu(disks->GetAt(i), disks->Count());
    }

    // Overwriting a popup that is still set would lose the only pointer to it.
    if (startBackupPopup != nullptr) {
        CV_THROW(xAssertFailed, "startBackupPopup == NULL");
    }
    startBackupPopup = new wxMenu();
    // Headings use wxID_ANY and are disabled: they carry no association and cannot be chosen.
    startBackupPopup->Append(wxID_ANY, "Select a backup to start:", "")->Enable(false);
    startBackupPopup->AppendSeparator();
    for (int i = 0; i < disks->Count(); ++i) {
        BucketConfigAndName* disk = disks->GetAt(i);
        // The first disk already has the separator under the heading above it.
        if (i > 0) {
            startBackupPopup->AppendSeparator();
        }
        startBackupPopup->Append(wxID_ANY, "Online Disk: " + Utf8(disk->name), "")->Enable(false);
        BucketConfig* bucket = disk->bucketConfig;
        for (BackupJobConfig* job = bucket->backupJobs.BeginIteration(); job != nullptr;
             job = bucket->backupJobs.NextItem(job)) {
            AppendBound(startBackupPopup, "- " + Utf8(job->jobName.value),
                        wxCommandEventHandler(CVMFrame::OnStartBackup), bucket->bucketID.value, job->backupJobID.value);
        }
    }

    if (startRestorePopup != nullptr) {
        CV_THROW(xAssertFailed, "startRestorePopup == NULL");
    }
    startRestorePopup = new wxMenu();
    startRestorePopup->Append(wxID_ANY, "Select an online disk to restore from:", "")->Enable(false);
    startRestorePopup->AppendSeparator();
    for (int i = 0; i < disks->Count(); ++i) {
        BucketConfigAndName* disk = disks->GetAt(i);
        // A disk with an empty bucketName is left out of this popup, although the backup popup
        // lists it.
        if (disk->bucketConfig->bucketName.value.IsEmpty()) {
            continue;
        }
        AppendBound(startRestorePopup, Utf8(disk->name), wxCommandEventHandler(CVMFrame::OnMenuRestore),
                    disk->bucketConfig->bucketID.value, 0);
    }

    InitPendingActivity();
}

// Builds one disk's menu from what the disk allows. The number of disks only affects the title.
void CVMFrame::AddBucketMenu(BucketConfigAndName* disk, int diskCount)
{
    BucketConfig* bucket = disk->bucketConfig;
    int bucketID = bucket->bucketID.value;
    auto* menu = new wxMenu();
    if (bucket->BackupAllowed()) {
        std::vector<BackupJobConfig*> jobs;
        for (BackupJobConfig* job = bucket->backupJobs.BeginIteration(); job != nullptr;
             job = bucket->backupJobs.NextItem(job)) {
            jobs.push_back(job);
        }
        // With one job the items act on it directly, with two or more each becomes a submenu for
        // choosing the job, and with none an item for configuring a backup takes their place.
        if (jobs.size() == 1) {
            AppendBound(menu, "Start Backup Now", wxCommandEventHandler(CVMFrame::OnStartBackup), bucketID,
                        jobs[0]->backupJobID.value);
            AppendBound(menu, "Backup Preview...", wxCommandEventHandler(CVMFrame::OnMenuBackupPreview), bucketID,
                        jobs[0]->backupJobID.value);
        } else if (jobs.size() >= 2) {
            menu->AppendSubMenu(
                AddBackupJobsSubMenu(bucket, true, false, wxCommandEventHandler(CVMFrame::OnStartBackup)),
                "Start Backup Now");
            // No "All Backup Jobs" entry here: it would carry job id 0, and
            // OnPreviewSearchComplete throws xAssertFailed for a preview result with that id.
            menu->AppendSubMenu(
                AddBackupJobsSubMenu(bucket, false, false, wxCommandEventHandler(CVMFrame::OnMenuBackupPreview)),
                "Backup Preview...");
        }
        if (!jobs.empty()) {
            AppendBound(menu, "Cancel Active Backup", wxCommandEventHandler(CVMFrame::OnCancelBackup), bucketID, 0);
        } else {
            AppendBound(menu, "Configure Automatic Backup...", wxCommandEventHandler(CVMFrame::OnConfigureBackup),
                        bucketID, 0);
        }
        menu->AppendSeparator();
        AppendBound(menu, "Restore...", wxCommandEventHandler(CVMFrame::OnMenuRestore), bucketID, 0);

        // Cleanup depends on the job type. With two file-by-file jobs and one vault job on a disk
        // that allows simple backup, simpleJobs holds 2 and vaultJobs is 1, so the menu gets a
        // cleanup submenu with two entries plus both vault items.
        std::vector<BackupJobConfig*> simpleJobs;
        int vaultJobs = 0;
        for (BackupJobConfig* job : jobs) {
            if (job->backupJobType.value == BackupJobTypeFileByFile && bucket->SimpleBackupAllowed()) {
                simpleJobs.push_back(job);
            } else if (job->backupJobType.value == BackupJobTypeVault) {
                ++vaultJobs;
            }
        }
        if (simpleJobs.size() == 1) {
            AppendBound(menu, "Simple Backup Cleanup...", wxCommandEventHandler(CVMFrame::OnMenuBackupCleanup),
                        bucketID, simpleJobs[0]->backupJobID.value);
        } else if (simpleJobs.size() >= 2) {
            // The submenu filters by job type alone. That matches simpleJobs, because
            // SimpleBackupAllowed is asked of the disk and not of the job: were it false,
            // simpleJobs would be empty and this branch not reached.
            menu->AppendSubMenu(
                AddBackupJobsSubMenu(bucket, false, true, wxCommandEventHandler(CVMFrame::OnMenuBackupCleanup)),
                "Simple Backup Cleanup");
        }
        if (vaultJobs > 0) {
            AppendBound(menu, "Backup Vault Cleanup...", wxCommandEventHandler(CVMFrame::OnMenuBackupGC), bucketID, 0);
            AppendBound(menu, "Backup Vault Optimization...", wxCommandEventHandler(CVMFrame::OnMenuBackupOptimization),
                        bucketID, 0);
        }
    }
    if (bucket->DriveMappingAllowed()) {
        menu->AppendSeparator();
        AppendBound(menu, "Open Local Web Interface", wxCommandEventHandler(CVMFrame::OnMenuOpenWebInterface), bucketID,
                    0);
    }
    if (bucket->DriveMappingAllowed() || bucket->SyncFoldersAllowed()) {
        menu->AppendSeparator();
        auto* cached = new wxMenu();
        AppendBound(cached, "Expire Cached Data", wxCommandEventHandler(CVMFrame::OnMenuExpireCache), bucketID, 0);
        cached->AppendSeparator();
        AppendBound(cached, "Remove Cached Directories", wxCommandEventHandler(CVMFrame::OnMenuDeleteDirCache),
                    bucketID, 0);
        AppendBound(cached, "Remove Cached Files", wxCommandEventHandler(CVMFrame::OnMenuDeleteFileCache), bucketID, 0);
        menu->AppendSubMenu(cached, "Cached Data");
    }
    wxString title = "Online Disk";
    // A lone disk needs no name in its title; with several, the decorated name is added to it.
    if (diskCount > 1) {
        title += ": " + Utf8(disk->decoratedName);
    }
    menuBar->Insert(0, menu, title);
    // The bar owns the menu while it is attached. This list only remembers which menus
    // RemoveBucketUI has to detach and delete.
    bucketMenus.push_back(menu);
}

// Returns a new menu that the caller must attach; AppendSubMenu then owns it. withAllJobs adds a
// leading entry with job id 0, and simpleOnly keeps just the file-by-file jobs.
wxMenu* CVMFrame::AddBackupJobsSubMenu(BucketConfig* disk, bool withAllJobs, bool simpleOnly,
                                       wxObjectEventFunction handler)
{
    auto* menu = new wxMenu();
    if (withAllJobs) {
        AppendBound(menu, "All Backup Jobs", handler, disk->bucketID.value, 0);
        menu->AppendSeparator();
    }
    for (BackupJobConfig* job = disk->backupJobs.BeginIteration(); job != nullptr;
         job = disk->backupJobs.NextItem(job)) {
        if (simpleOnly && job->backupJobType.value != BackupJobTypeFileByFile) {
            continue;
        }
        AppendBound(menu, "Single Job: " + Utf8(job->jobName.value), handler, disk->bucketID.value,
                    job->backupJobID.value);
    }
    return menu;
}

// Shows one operation list per disk that has a network drive enabled on the service's platform, or
// collapses the area if there is none. It reads config unchecked, relying on the test in
// CreateBucketUI.
void CVMFrame::InitPendingActivity()
{
    // Stays -1 while the platform is unknown; no drive is then collected and the area collapses.
    int platform = -1;
    try {
        if (app == nullptr || app->GetManager() == nullptr || !app->IsManagerReady()) {
            CV_THROW(xManagerNotAvailable, "");
        }
        platform = app->GetManager()->GetPlatform();
    } catch (CVException& e) {
        // Only an unavailable manager is tolerated. Any other failure travels up through
        // CreateBucketUI to the handler in UpdateForConfig.
        if (e.code != xManagerNotAvailable) {
            throw;
        }
    }
    std::vector<BucketConfig*> drives;
    if (platform >= 0) {
        for (BucketConfig* disk = config->buckets.BeginIteration(); disk != nullptr;
             disk = config->buckets.NextItem(disk)) {
            if (disk->networkDrive.IsEnabled(static_cast<PlatformVersion>(platform))) {
                drives.push_back(disk);
            }
        }
    }
    if (drives.empty()) {
        // Proportion 0 gives the area no share of the spare height; the branch with drives sets it
        // to 1.
        pendingSizerItem->SetProportion(0);
        RelayoutMain();
        return;
    }
    pendingSizerItem->SetProportion(1);
    RelayoutMain();
    if (pendingActivityPanel != nullptr) {
        CV_THROW(xAssertFailed, "pendingActivityPanel == NULL");
    }
    pendingActivityPanel =
        new wxPanel(mainPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    pendingSizer->Add(pendingActivityPanel, 1, wxEXPAND);
    auto* panelSizer = new wxBoxSizer(wxVERTICAL);
    pendingActivityPanel->SetSizer(panelSizer);
    auto* box = new wxStaticBoxSizer(wxVERTICAL, pendingActivityPanel, "Pending Network Drive Activity");
    // The button already has an id of its own, so the association and connection are made by hand
    // instead of through AddDynamicEvent. The list is also filed under its key in pendingPanels.
    auto bindCancelAll = [this](CVMPendingOperationPanel* list) {
        int id = list->CancelAllButton()->GetId();
        menuAssocs[id] = MenuAssoc{id, list->DiskId(), 0};
        Connect(id, wxEVT_BUTTON, wxCommandEventHandler(CVMFrame::OnCancelAll));
        pendingPanels[list->Key()] = list;
    };
    if (drives.size() == 1) {
        pendingNotebook = nullptr;
        auto* list = new CVMPendingOperationPanel(wxHORIZONTAL, box->GetStaticBox(), drives[0]->bucketID.value, 0);
        box->Add(list, 100, wxEXPAND);
        bindCancelAll(list);
    } else {
        pendingNotebook = new wxNotebook(box->GetStaticBox(), wxID_ANY);
        box->Add(pendingNotebook, 100, wxEXPAND);
        for (BucketConfig* disk : drives) {
            auto* page = new wxPanel(pendingNotebook);
            wxString label;
            // On Windows the drive value is shown after the disk name, so a disk "Photos" with the
            // value "Z" gives "Photos (Z:)". Elsewhere the value alone is the label.
            if (platform != PlatformWindows) {
                label = Utf8(disk->networkDrive.Get(static_cast<PlatformVersion>(platform)));
            } else {
                label = Utf8(disk->GetDisplayName()) + " (" +
                        Utf8(disk->networkDrive.Get(static_cast<PlatformVersion>(platform))) + ":)";
            }
            // Read before AddPage, so the count equals the index the new page is about to get: 0
            // for the first, 1 for the second.
            int key = static_cast<int>(pendingNotebook->GetPageCount());
            pendingNotebook->AddPage(page, label, false);
            auto* list = new CVMPendingOperationPanel(wxHORIZONTAL, page, disk->bucketID.value, key);
            // The list is itself a sizer, so the page takes ownership of it here.
            page->SetSizer(list);
            bindCancelAll(list);
        }
    }
    panelSizer->Add(box, 100, wxEXPAND);
    // Laid out again because the panel was still empty at the earlier call.
    RelayoutMain();
}
