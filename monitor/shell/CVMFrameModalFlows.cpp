// The main window's modal flows: every modal dialog through ShowModalHelper, the password gate
// in front of the configuration, the restore flow (source choice, then the vault or network
// drive restore dialog), the results of cleanup and preview searches, and the no-backups prompt.
//
// Ownership of search results: OnBackupFileList takes both lists over from the manager proxy's
// replay and hands them, in one record, to a queued event; the completion handler that receives
// the record frees it and the lists (or passes the deleted-file list to StartBackupCleanup, whose
// proxy frees it). A result whose notify parameter names neither handler is freed at once.
#include <algorithm>
#include <memory>

#include <wx/app.h>
#include <wx/weakref.h>

#include "AsyncThread.h"
#include "BackupSelectionProxy.h"
#include "BackupSelectionView.h"
#include "BackupThreadSearchData.h"
#include "BackupVaultInfo.h"
#include "CVConfiguration.h"
#include "CVMAsyncServiceConnection.h"
#include "CVMBackupCleanupDialog.h"
#include "CVMBackupPreviewDialog.h"
#include "CVMBlockBackupRestoreDialog.h"
#include "CVMConfiguration.h"
#include "CVMConfigureDialog.h"
#include "CVMFrame.h"
#include "CVMNetworkDriveRestoreDialog.h"
#include "CVMNoBackupsDialog.h"
#include "CVManagerProxy.h"
#include "CorvaneMonitorApp.h"
#include "DeletedFileList.h"
#include "DirectoryList.h"
#include "ExceptionMessageBox.h"
#include "ICVManager.h"
#include "ModalDialogStack.h"
#include "MonitorAppServices.h"
#include "MonitorMessageBox.h"
#include "PasswordPromptDialog.h"
#include "RestoreFileList.h"
#include "RestoreSourceDialog.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"
#include "VelmorStringUtil.h"

namespace {

const char* const kTrailSource = "CVMFrame";
// Bit of "securityFlags": opening the configuration asks for the account password.
const int kSecurityPasswordForConfiguration = 8;
const char* const kNoBackupPromptSetting = "prompt.nobackup";
const char* const kNoBackupPromptVersion = "Corvane 3.32.0 Duzav Odudozu z64";

// A search result on its way from the proxy's replay to its completion handler; the handler
// that receives it owns it and both lists.
struct BackupFileListEventData {
    BackupThreadSearchData* data;
    DeletedFileList* deleted;
    int bucketID;
    int backupJobID;
};

std::unique_ptr<BackupFileListEventData> TakeRecord(wxCommandEvent& event)
{
    std::unique_ptr<BackupFileListEventData> record(static_cast<BackupFileListEventData*>(event.GetClientData()));
    event.SetClientData(nullptr);
    return record;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Modal discipline

int CVMFrame::ShowModalHelper(wxDialog* dialog)
{
    if (exitRequested) {
        return wxID_CANCEL;
    }
    // The application keeps the window until the last dialog shown here has returned (an exit
    // or a lost service ends them first). Should the window go all the same, its dialog went
    // with it and nothing of either may be touched any more.
    wxWeakRef<CVMFrame> self(this);
    modalDialogs.push_back(dialog);
    int result = dialog->ShowModal();
    wxTheApp->ProcessPendingEvents();
    if (!self) {
        _exit(1);
    }
    modalDialogs.erase(std::find(modalDialogs.begin(), modalDialogs.end(), dialog));
    if (closingModals) {
        // The loop of the dialog under this one is the running one again: it can end now.
        EndInnermostModal();
    }
    if (modalDialogs.empty() && app != nullptr) {
        app->OnMainFrameModalsEnded(this);
    }
    return result;
}

void CVMFrame::CloseModalDialogs()
{
    // The toolkit ends only the innermost loop: a dialog under another that is told to end is
    // hidden, but its loop runs on once the one above it returns, and nothing ends it any more.
    // So the innermost ends now and each one under it once the loop above it has returned.
    closingModals = true;
    EndInnermostModal();
}

void CVMFrame::EndInnermostModal()
{
    if (modalDialogs.empty()) {
        closingModals = false;
        return;
    }
    // A dialog of the list may have opened one of its own (a chooser, a box) that the list does
    // not hold: only the loop that runs can end, so the process's innermost goes first, and the
    // list's dialog once that one has returned into it (the application's stop goes on ending
    // the innermost until none is left).
    ModalDialogStack::Get().EndInnermost();
}

void CVMFrame::OnManagerHandleInvalidated()
{
    CloseModalDialogs();
    monitorData.Invalidate();
    UpdateOperations();
}

// ---------------------------------------------------------------------------------------------
// Configuration

void CVMFrame::ShowConfiguration(int page, int bucketID, int backupJobID)
{
    if (configuring || !config) {
        return;
    }
    configuring = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{configuring};

    const CStr password = config->loginAccount.password.value;
    if ((config->securityFlags.value & kSecurityPasswordForConfiguration) != 0 && !password.IsEmpty()) {
        for (;;) {
            PasswordPromptDialog prompt(this, wxID_ANY, "Password required to configure", wxDefaultPosition,
                                        wxSize(430, 250), wxDEFAULT_DIALOG_STYLE, "dialogBox",
                                        PasswordPromptDialog::kOfferClear);
            int answer = ShowModalHelper(&prompt);
            if (answer == wxID_OK) {
                if (prompt.password == wxString::FromUTF8(password.GetString())) {
                    break;
                }
                ShowMonitorMessageBox("Sorry, that password is incorrect.  Please try again.", "Incorrect password",
                                      wxOK | wxICON_ERROR | wxCENTRE, this);
                continue;
            }
            if (answer == wxID_CLEAR && app != nullptr) {
                try {
                    app->ClearConfig();
                    app->RunFirstTimeSetupWizard();
                    app->SetDeferStartup();
                } catch (CVException& e) {
                    e.AddStackTrace(kTrailSource, __LINE__, "ShowConfiguration");
                    VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
                }
            }
            return;
        }
    }
    int result = wxID_CANCEL;
    std::unique_ptr<CVMConfigureDialog> dialog;
    try {
        dialog.reset(CVMConfigureDialog::Create(this, wxID_ANY, "Corvane Configuration", wxDefaultPosition,
                                                wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox"));
        configureDialog = dialog.get();
        dialog->Init(Manager());
        dialog->JumpTo(page, bucketID, backupJobID);
        result = ShowModalHelper(dialog.get());
    } catch (CVException& e) {
        configureDialog = nullptr;
        ReportCommandFailure(e, "Error while opening configuration dialog", false, __LINE__, "ShowConfiguration");
        return;
    }
    if (result == wxID_OK) {
        try {
            dialog->PersistConfigChanges(0, 0, 0);
        } catch (CVException& e) {
            e.AddStackTrace(kTrailSource, __LINE__, "ShowConfiguration");
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error applying new configuration settings");
            ShowExceptionMessageBox(ExceptionError, e, "Error applying new configuration settings", nullptr);
        }
    }
    configureDialog = nullptr;
    dialog.reset();
    if (result == wxID_EXIT && app != nullptr) {
        app->Exit(true);
    } else if (result == wxID_SETUP && app != nullptr) {
        app->RunFirstTimeSetupWizard();
    }
}

// ---------------------------------------------------------------------------------------------
// Restore

void CVMFrame::ShowRestoreDialog(int bucketID)
{
    ICVManager* manager = Manager();
    struct VaultListDeleter {
        void operator()(BackupVaultInfoList* list) const { DeleteBackupVaultList(list); }
    };
    std::unique_ptr<BackupVaultInfoList, VaultListDeleter> vaults(manager->GetBackupVaultList(bucketID));
    std::unique_ptr<DirectoryList> listing(manager->GetDirectoryListing(bucketID, ""));

    bool fromNetworkDrive = true;
    CStr vaultGUID;
    if (vaults && vaults->Count() > 0) {
        CStr preferred;
        if (config) {
            if (BucketConfig* disk = config->GetBucketConfigByID(bucketID)) {
                preferred = disk->blockBackupGUID.value;
            }
        }
        bool driveHasFiles = listing && listing->Count() > 0;
        RestoreSourceDialog source(this, manager, bucketID, vaults.get(), driveHasFiles, preferred.GetString());
        if (ShowModalHelper(&source) != wxID_OK) {
            return;
        }
        fromNetworkDrive = source.GetRestoreFromNetworkDrive();
        vaultGUID = source.GetBackupVaultGUID();
    }
    vaults.reset();
    listing.reset();

    RestoreServicePlacement placement;
    if (app != nullptr) {
        placement.serviceInProcess = app->GetRunMode() == CorvaneMonitorApp::kRunModeStandalone;
        placement.throughGateway = !placement.serviceInProcess && app->GetGatewayServiceName() != nullptr &&
                                   *app->GetGatewayServiceName() != '\0';
    }
    try {
        if (fromNetworkDrive) {
            CVMNetworkDriveRestoreDialog dialog(this, wxID_ANY, "Restore files", wxDefaultPosition, wxSize(864, 550),
                                                wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
            dialog.SetMinSize(wxSize(864, 550));
            dialog.SetServicePlacement(placement);
            if (dialog.Init(manager, bucketID) && ShowModalHelper(&dialog) == wxID_OK) {
                manager->StartLegacyRestore(bucketID, dialog.GetRestoreList());
            }
        } else {
            CVMBlockBackupRestoreDialog dialog(this, wxID_ANY, "Restore files", wxDefaultPosition, wxSize(864, 550),
                                               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
            dialog.SetMinSize(wxSize(864, 550));
            dialog.SetServicePlacement(placement);
            if (dialog.Init(manager, bucketID, vaultGUID) && ShowModalHelper(&dialog) == wxID_OK) {
                manager->StartBlockBackupRestore(bucketID, vaultGUID, dialog.GetRestoreList());
            }
        }
    } catch (CVException& e) {
        ReportCommandFailure(e, "Error displaying restore dialog", false, __LINE__, "ShowRestoreDialog");
    }
    PollFast();
}

// ---------------------------------------------------------------------------------------------
// Search results

void CVMFrame::OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int bucketID,
                                int backupJobID, int notifyParam)
{
    if (notifyParam != EVT_CLEANUP_SEARCH_COMPLETE && notifyParam != EVT_PREVIEW_SEARCH_COMPLETE) {
        VELMOR_DEBUG_PRINT(2, "A backup search result for no known request (%d) was dropped", notifyParam);
        delete files;
        delete deletions;
        return;
    }
    wxCommandEvent event(notifyParam, GetId());
    event.SetClientData(new BackupFileListEventData{files, deletions, bucketID, backupJobID});
    GetEventHandler()->AddPendingEvent(event);
}

void CVMFrame::OnCleanupSearchComplete(wxCommandEvent& event)
{
    std::unique_ptr<BackupFileListEventData> record = TakeRecord(event);
    if (!record) {
        return;
    }
    delete record->data;
    std::unique_ptr<DeletedFileList> deleted(record->deleted);
    record.reset();
    try {
        if (!deleted || deleted->Count() == 0) {
            ShowMonitorMessageBox("No files found for cleanup", "Cleanup Complete", wxOK | wxICON_INFORMATION, this);
            return;
        }
        CVMBackupCleanupDialog dialog(this, wxID_ANY, "Backup Cleanup Confirmation", wxDefaultPosition,
                                      wxSize(600, 450), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
        dialog.Init(deleted.get());
        if (ShowModalHelper(&dialog) != wxID_OK) {
            return;
        }
        // The proxy frees the list once it is sent.
        if (!Manager()->StartBackupCleanup(deleted.release())) {
            ShowMonitorMessageBox("A backup is currently in progress. Please wait until it finishes or cancel it "
                                  "before running Backup Cleanup",
                                  "Backup in progress", wxOK | wxICON_INFORMATION, this);
        }
        PollFast();
    } catch (CVException& e) {
        if (e.code == xManagerNotAvailable) {
            return;
        }
        e.AddStackTrace(kTrailSource, __LINE__, "OnCleanupSearchComplete");
        throw;
    }
}

void CVMFrame::OnPreviewSearchComplete(wxCommandEvent& event)
{
    std::unique_ptr<BackupFileListEventData> record = TakeRecord(event);
    if (!record) {
        return;
    }
    std::unique_ptr<BackupThreadSearchData> data(record->data);
    std::unique_ptr<DeletedFileList> deleted(record->deleted);
    const int bucketID = record->bucketID;
    const int backupJobID = record->backupJobID;
    record.reset();
    // The lists go with `data` and `deleted` on every way out, the failure below included.
    if (backupJobID == 0) {
        CV_THROW(xAssertFailed, "backupJobId != ADHOC_BACKUPID");
    }
    try {
        bool noFiles = !data || data->files.Count() == 0;
        bool noDeletions = !deleted || deleted->Count() == 0;
        if (noFiles && noDeletions) {
            ShowMonitorMessageBox("No files found for backup", "Backup Preview Complete", wxOK | wxICON_INFORMATION,
                                  this);
            return;
        }
        CVMBackupPreviewDialog dialog(this, wxID_ANY, "Backup Preview", wxDefaultPosition, wxSize(600, 450),
                                      wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
        dialog.Init(data.get(), deleted.get());
        if (ShowModalHelper(&dialog) == wxID_OK) {
            Manager()->RunBackup(bucketID, backupJobID);
            PollFast();
        }
    } catch (CVException& e) {
        if (e.code == xManagerNotAvailable) {
            return;
        }
        e.AddStackTrace(kTrailSource, __LINE__, "OnPreviewSearchComplete");
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// No-backups prompt

void CVMFrame::PromtToConfigureBackup()
{
    if (app == nullptr || app->WizardCompleted() || !config) {
        return;
    }
    IMonitorAppServices* services = GetMonitorAppServices();
    if (services == nullptr) {
        return;
    }
    CVMConfiguration& settings = services->GetMonitorConfiguration();
    if (settings.GetSetting(kNoBackupPromptSetting, "") == kNoBackupPromptVersion) {
        return;
    }
    int jobs = 0;
    BucketConfig* target = nullptr;
    for (BucketConfig* disk = config->buckets.BeginIteration(); disk != nullptr;
         disk = config->buckets.NextItem(disk)) {
        jobs += disk->GetBackupJobCountByType(BackupJobTypeVault) + disk->GetBackupJobCountByType(BackupJobTypeFileByFile);
        if (target == nullptr && disk->BackupAllowed()) {
            target = disk;
        }
    }
    if (jobs != 0 || target == nullptr) {
        return;
    }
    // The service is asked last: a monitor that would not ask the user makes no call.
    ICVManager* manager = app->GetManager();
    if (manager == nullptr) {
        return;
    }
    CVException* lastFailure = nullptr;
    bool online = false;
    try {
        online = manager->IsOnline(true, &lastFailure);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Error");
    }
    delete lastFailure;
    if (!online) {
        return;
    }
    // Through the helper like every dialog of the window, so that an exit or a lost service
    // can end it before the window goes.
    CVMNoBackupsDialog dialog(this, target->bucketID.value);
    int answer = ShowModalHelper(&dialog);
    if (exitRequested) {
        return;  // ended by the exit, not answered: it asks again next time
    }
    if (answer != CVMNoBackupsDialog::ID_REMIND_LATER) {
        settings.SaveSetting(kNoBackupPromptSetting, kNoBackupPromptVersion);
    }
}

int CVMFrame::CreateBackupVaultJob(int bucketID)
{
    ICVManager* manager = Manager();
    manager->CreateBackupVault(bucketID);

    std::unique_ptr<BackupJobConfig> job(new BackupJobConfig());
    job->jobName.Set(GetComputerNameUTF8());
    job->backupJobType.Set(BackupJobTypeVault);
    try {
        std::unique_ptr<BackupSelectionProxy> selection(BackupSelectionProxy::Create());
        std::unique_ptr<CommonFolderList> folders(
            selection->GetPlatformCommonFoldersList(GetSystemUserForCurrentProcess().GetString()));
        for (CommonFolderInfo* folder = folders ? folders->BeginIteration() : nullptr; folder != nullptr;
             folder = folders->NextItem(folder)) {
            // The folders are the service machine's: only those this machine has too are taken.
            if (DirectoryExistsUTF8(folder->path.GetString())) {
                BackupDirectoryConfig* directory = new BackupDirectoryConfig();
                directory->directoryName.Set(folder->path);
                job->backupDirectories.PutRear(directory);
            }
        }
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "CreateBackupVaultJob");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
    }

    int jobID = -1;
    try {
        // The proxy frees the job once it is sent.
        jobID = manager->AddBackupJob(bucketID, job.release());
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "CreateBackupVaultJob");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error adding new backup job");
        ShowExceptionMessageBox(ExceptionError, e, "Error adding new backup job", nullptr);
        return -1;
    }
    if (jobID <= 0) {
        // The proxy answers 0 for a call it could not make (and reports that itself): no job
        // was added, so there is nothing to configure.
        CVException failure(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, "The service did not add the backup job");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, failure, "Error adding new backup job");
        ShowExceptionMessageBox(ExceptionError, failure, "Error adding new backup job", nullptr);
        return -1;
    }
    try {
        // Kept at once: the user is told next that the job is configured, and a Cancel of the
        // review that follows, or a stop, must not take it away again.
        manager->SaveConfig(kNoUserInteraction);
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "CreateBackupVaultJob");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error saving the new backup job");
        ShowExceptionMessageBox(ExceptionError, e, "Error saving the new backup job", nullptr);
        return -1;
    }

    // Let the new configuration reach the window before the configuration opens.
    if (app != nullptr) {
        CVMAsyncServiceConnection& connection = app->GetConnection();
        const int delay = connection.PollDelay();
        connection.SetPollDelay(0);
        ThreadSleepMs(100);
        try {
            if (auto* proxy = dynamic_cast<CVManagerProxy*>(manager)) {
                proxy->DispatchPendingEvents();
            }
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Error");
        }
        connection.SetPollDelay(delay);
    }
    return jobID;
}
