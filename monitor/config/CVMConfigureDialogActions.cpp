// The configuration window's applying of the working copy, its following of the service's
// configuration changes and the immediate actions that panels ask of it (CVMConfigureDialog.h).
//
// An immediate action runs in three steps: the apply step (PersistConfigChanges(0, 0, 0): the
// pending edits reach the service first, so the action's own change is never undone by a later
// apply of an older copy), the action's own manager call, then fast event polling, so that the
// service's report of the change soon drives OnConfigurationChanged, which rebuilds the tree and
// returns to the bookmark the action left.
#include <memory>

#include <wx/busyinfo.h>
#include <wx/utils.h>

#include "AccountPrompts.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMConfiguration.h"
#include "CVMConfigureDialog.h"
#include "CVMConfigurePanel.h"
#include "CVMMultilineTextDialog.h"
#include "ExceptionMessageBox.h"
#include "ICVManager.h"
#include "MonitorAppServices.h"
#include "MonitorMessageBox.h"
#include "PanelFailure.h"
#include "VelmorDebug.h"
#include "VelmorSecurityUtil.h"
#include "VelmorStringArray.h"

namespace {

const char* const kTrailSource = "CVMConfigureDialog";
const char* const kApplyFailedText = "Error applying new configuration settings";

bool ConnectionLost(const CVException& e)
{
    return e.HasNestedException(xServiceTransport) || e.HasNestedException(xGatewayTransport);
}

void PollFast()
{
    if (IMonitorAppServices* services = GetMonitorAppServices()) {
        services->PollFast();
    }
}

// Shows the error box of a failed action and writes it to the debug log at level 3 or more.
void ReportActionFailure(CVException& e, const char* text, int line, const char* function)
{
    ReportPanelFailure(e, kTrailSource, text, line, function);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Applying

void CVMConfigureDialog::PersistConfigChanges(int pageKind, int bucketID, int backupJobID)
{
    SendEdits(pageKind, bucketID, backupJobID);
    manager->SaveConfig(kNoUserInteraction);
}

void CVMConfigureDialog::SendEdits(int pageKind, int bucketID, int backupJobID)
{
    try {
        if (workingCopy->Modified()) {
            bookmarkPage = pageKind;
            bookmarkBucket = bucketID;
            bookmarkJob = backupJobID;
            {
                wxBusyCursor busy;
                manager->Reconfigure(new GlobalConfig(*workingCopy, true));
            }
            // The service has these edits now: a later apply of this same copy (an action after
            // OK failed, a second action before the change event) must not send them again over
            // whatever the service changed meanwhile.
            workingCopy->ClearModified();
            if (IMonitorAppServices* services = GetMonitorAppServices()) {
                services->EnableDesktopNotices(workingCopy->sendGrowlNotifications.value);
            }
        }
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "PersistConfigChanges");
        throw;
    }
}

void CVMConfigureDialog::EndDialog(int code)
{
    if (IsModal()) {
        EndModal(code);
    } else {
        SetReturnCode(code);
        Hide();
    }
}

bool CVMConfigureDialog::ApplyBeforeAction()
{
    return ApplyOrSay(true);
}

bool CVMConfigureDialog::ApplyOrSay(bool save)
{
    try {
        if (save) {
            PersistConfigChanges(0, 0, 0);
        } else {
            SendEdits(0, 0, 0);
        }
        return true;
    } catch (CVException& e) {
        if (ConnectionLost(e)) {
            // The main window learns of the lost service on its own; a box here would only
            // stand in front of that.
            EndDialog(wxID_CANCEL);
        } else {
            ShowExceptionMessageBox(ExceptionError, e, kApplyFailedText, nullptr);
        }
        e.AddStackTrace(kTrailSource, __LINE__, "ApplyBeforeAction");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", kApplyFailedText);
        return false;
    }
}

void CVMConfigureDialog::OnOK(wxCommandEvent&)
{
    if (currentPanel != nullptr && (!currentPanel->Validate() || !currentPanel->TransferDataFromWindow())) {
        return;
    }
    // The edits are sent while the window is still open, so that a refusal is shown over it and
    // the user's edits stay for another try rather than going with a closed window; the caller's
    // apply then only has the service save them. A change reported meanwhile must not rebuild
    // the tree under the apply.
    closing = true;
    if (!ApplyOrSay(false)) {
        closing = false;
        return;
    }
    if (IMonitorAppServices* services = GetMonitorAppServices()) {
        services->GetMonitorConfiguration().SaveWindowInfo("config2", this);
    }
    EndDialog(wxID_OK);
}

void CVMConfigureDialog::OnConfigurationChanged(const GlobalConfig* config)
{
    if (closing || initialising) {
        return;
    }
    std::unique_ptr<GlobalConfig> fresh(config != nullptr ? new GlobalConfig(*config, false)
                                                          : manager->GetActiveConfiguration());
    // The copy replaced last time goes only now: a panel retired since may still point into it.
    std::unique_ptr<GlobalConfig> aside = std::move(previousWorkingCopy);
    previousWorkingCopy = std::move(workingCopy);
    workingCopy = std::move(fresh);
    RepopulateTree();
    if (bookmarkPage != kPageNone) {
        JumpTo(bookmarkPage, bookmarkBucket, bookmarkJob);
    } else if (bookmarkBucket != 0) {
        if (bookmarkJob != 0) {
            JumpToBucketBackupPanel(bookmarkBucket, bookmarkJob);
        } else {
            JumpToBucketPanel(bookmarkBucket);
        }
    }
    bookmarkPage = bookmarkBucket = bookmarkJob = 0;
    aside.reset();
}

bool CVMConfigureDialog::ReloadConfiguration()
{
    if (!ApplyBeforeAction()) {
        return false;
    }
    OnConfigurationChanged(nullptr);
    return true;
}

void CVMConfigureDialog::SetBookMarkForBackupJump(BackupJobConfig* job, int backupJobID)
{
    bookmarkPage = PageListingBackupJobType(static_cast<int>(job->backupJobType.Get()));
    bookmarkBucket = job->parent != nullptr ? static_cast<int>(job->parent->bucketID.value) : 0;
    bookmarkJob = backupJobID;
}

// ---------------------------------------------------------------------------------------------
// Disks

void CVMConfigureDialog::AddBucket(BucketConfig* disk)
{
    if (!ApplyBeforeAction()) {
        return;
    }
    try {
        int id = manager->AddBucket(new BucketConfig(*disk, false));
        if (id != 0) {
            bookmarkBucket = id;
        }
        PollFast();
    } catch (CVException& e) {
        ReportActionFailure(e, "Error adding new online disk", __LINE__, "AddBucket");
    }
}

void CVMConfigureDialog::KeepRemovedBucket(BucketConfig* disk)
{
    removedBuckets.emplace_back(disk);
}

bool CVMConfigureDialog::RemoveBucket(BucketConfig* disk)
{
    if (!ApplyBeforeAction()) {
        return false;
    }
    bool removed = false;
    try {
        manager->RemoveBucket(static_cast<int>(disk->bucketID.value));
        removed = true;
    } catch (CVException& e) {
        if (ConnectionLost(e)) {
            e.AddStackTrace(kTrailSource, __LINE__, "RemoveBucket");
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
            EndDialog(wxID_CANCEL);
            return false;
        }
        // The user asked for the disk to go (maybe with its files next): a disk that stays must
        // not look gone.
        ReportActionFailure(e, "Unable to disconnect the online disk", __LINE__, "RemoveBucket");
    }
    PollFast();
    return removed;
}

void CVMConfigureDialog::ShowBucketPanelWhenConfigured(int bucketID)
{
    if (workingCopy->GetBucketConfigByID(bucketID) != nullptr) {
        JumpToBucketPanel(bucketID);
        return;
    }
    bookmarkPage = kPageNone;
    bookmarkBucket = bucketID;
    bookmarkJob = 0;
    PollFast();
}

void CVMConfigureDialog::UpgradeBucket(BucketConfig* disk, const char* bucketName, bool highSecurity,
                                       const char* password, bool encryptFileNames, bool deleteOldDisk)
{
    if (!ApplyBeforeAction()) {
        return;
    }
    try {
        manager->UpgradeBucket(static_cast<int>(disk->bucketID.value), bucketName, highSecurity, password,
                               encryptFileNames, deleteOldDisk);
    } catch (CVException& e) {
        ReportActionFailure(e, "An error occurred while starting the online disk upgrade", __LINE__, "UpgradeBucket");
        return;
    }
    closing = true;
    EndDialog(wxID_OK);
}

// ---------------------------------------------------------------------------------------------
// Backup jobs

bool CVMConfigureDialog::CreateBackupJobWithConfig(BucketConfig* disk, BackupJobConfig* job, int jobKind)
{
    std::unique_ptr<BackupJobConfig> taken(job);
    taken->backupJobType.Set(static_cast<BackupJobType>(jobKind));
    if (!ApplyBeforeAction()) {
        return false;
    }
    disk->AddBackupJobConfig(taken.release());
    try {
        int id = manager->AddBackupJob(static_cast<int>(disk->bucketID.value), new BackupJobConfig(*job, false));
        if (id != 0) {
            SetBookMarkForBackupJump(job, 0);
        }
        PollFast();
        return true;
    } catch (CVException& e) {
        ReportActionFailure(e, "Error adding new backup job", __LINE__, "CreateBackupJobWithConfig");
        return false;
    }
}

void CVMConfigureDialog::CreateBackupJob(BucketConfig* disk, const char* name, int jobKind)
{
    BackupJobConfig* job = new BackupJobConfig();
    job->jobName.Set(name);
    CreateBackupJobWithConfig(disk, job, jobKind);
}

void CVMConfigureDialog::RemoveBackupJob(BackupJobConfig* job)
{
    if (!ApplyBeforeAction()) {
        return;
    }
    SetBookMarkForBackupJump(job, 0);
    try {
        manager->RemoveBackupJob(bookmarkBucket, static_cast<int>(job->backupJobID.value));
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "RemoveBackupJob");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
    }
    PollFast();
}

// ---------------------------------------------------------------------------------------------
// Legacy keys and erasing the configuration

void CVMConfigureDialog::ManageLegacyKeys(BucketConfig* disk)
{
    wxString text = CVMMultilineTextDialog::GetTextFromUser(
        "Enter legacy encryption keys below, one per line.  These keys will be used to decrypt files encrypted with "
        "an older encryption key.",
        "Add Legacy Encryption Keys", "", this, GetScreenPosition(), wxSize(300, 300));
    if (text.IsEmpty()) {
        return;
    }
    std::unique_ptr<VelmorStringArray> keys(CV10DecryptionKeyTextFieldToCStr(text).Split("\r\n", false));
    const int bucketID = static_cast<int>(disk->bucketID.value);
    // The keys are added under the disk's current password, given as the old and the new one: an
    // old password without a new one would rewrite the key file unprotected and leave new
    // uploads unencrypted.
    const CStr password = disk->encryptionKey.value;
    try {
        if (!manager->ChangeBucketPassword(bucketID, password, password, false, keys.get())) {
            ShowMonitorMessageBox("The online disk password is incorrect", "Error", wxOK | wxICON_ERROR);
            return;
        }
        PersistConfigChanges(kPageEncryption, bucketID, 0);
        manager->RestartKeyManagerForBucketByID(bucketID);
        ShowMonitorMessageBox(wxString::Format("%d keys added.", keys->Count()), "Manage Legacy Keys",
                              wxOK | wxICON_INFORMATION);
    } catch (CVException& e) {
        ReportActionFailure(e, "Unable to manage legacy keys", __LINE__, "ManageLegacyKeys");
    }
}

void CVMConfigureDialog::Logout()
{
    int answer = ShowMonitorMessageBox(
        "Corvane will now erase its configuration from your system and start the First Time Setup Wizard.  A backup "
        "copy of your configuration will be saved.\n\nAre you sure you want to erase the Corvane configuration from "
        "this computer?",
        "Confirm Remove Configuration", wxOK | wxCANCEL | wxICON_QUESTION, this);
    if (answer != wxOK) {
        return;
    }
    try {
        IMonitorAppServices* services = GetMonitorAppServices();
        if (services == nullptr) {
            CV_THROW(xServiceNotRunning, "There is no service whose configuration could be erased.");
        }
        services->ClearServiceConfiguration();
    } catch (CVException& e) {
        ReportActionFailure(e, "Unable to erase configuration", __LINE__, "Logout");
        return;
    }
    EndDialog(wxID_SETUP);
}
