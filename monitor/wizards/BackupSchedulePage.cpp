// BackupSchedulePage: the automatic-backup page's layout, its folder list and the job it writes.
#include "BackupSchedulePage.h"

#include <memory>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "BackupSelectionProxy.h"
#include "BackupSelectionView.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMBackupDirectoryListCtrl.h"
#include "CVMBackupScheduleMiniPanel.h"
#include "CVMBackupSelectionDialog.h"
#include "CVStaticText.h"
#include "CheckListCtrl.h"
#include "EmbeddedImages.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"

namespace {

// The folder list and the button share this id: the list's check event and the button's click.
const int kFoldersId = wxID_HIGHEST + 814;

}  // namespace

// Edits the backup job of the wizard's backup disk through a schedule panel and a folder check
// list. TransferDataToWindow makes sure that disk exists and fills both controls from its job, and
// TransferDataFromWindow writes them back. In between, the rows hold copies, so a tick reaches the
// job only through SaveToBackupDirectoryList, on leaving the page or just before the selection
// dialog opens. The job is looked up through Job() each time and may be null, which every caller
// has to check.
BackupSchedulePage::BackupSchedulePage(CVMSetupWizard* wizard, ICVManager* manager)
    : CVMSetupWizardPage(wizard, manager)
{
    // A virtual call made in a constructor runs this class's own Init, even when the object is of
    // a derived class. It creates the controls that the handlers below use.
    Init();
    Bind(EVT_LISTCHECK_CLICKED, &BackupSchedulePage::OnBackupListItemChecked, this, kFoldersId);
    Bind(wxEVT_BUTTON, &BackupSchedulePage::OnSelectOtherFolders, this, kFoldersId);
}

wxBitmap BackupSchedulePage::GetPageBitmap() const
{
    return PageBitmap(autobackup_vpm);
}

void BackupSchedulePage::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(10);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "Corvane will backup the files and folders you select automatically. Only new or "
                                  "changed files will be uploaded each time a backup runs.",
                                  8, 0, 600));
    content->AddSpacer(10);
    content->Add(CreateStaticText(this, wxID_ANY, "Scheduling", 0, wxFONTWEIGHT_BOLD, 0));
    content->AddSpacer(5);
    schedulePanel = new CVMBackupScheduleMiniPanel(this);
    content->Add(schedulePanel, 0, wxEXPAND);
    content->AddSpacer(10);
    content->Add(CreateStaticText(this, wxID_ANY, "Files to Backup", 0, wxFONTWEIGHT_BOLD, 0));
    content->AddSpacer(5);
    content->Add(CreateStaticText(
        this, wxID_ANY, "Check the common folders below that you want to backup on this schedule.", 8, 0, 590));
    content->AddSpacer(5);
    folderList = new CVMBackupDirectoryListCtrl(this, kFoldersId);
    folderList->InsertColumn(0, "Folder", wxLIST_FORMAT_LEFT, 256);
    folderList->InsertColumn(1, "Path", wxLIST_FORMAT_LEFT, 256);
    // The list is the one item added with proportion 1, so it takes the height left over when the
    // page grows; the other items keep their own height.
    content->Add(folderList, 1, wxEXPAND);
    content->AddSpacer(5);
    // The page is the button's parent, so wxWidgets deletes the button together with the page;
    // selectButton must not be deleted by hand.
    selectButton = new wxButton(this, kFoldersId, "Select other folders...");
    content->Add(selectButton);
    content->AddSpacer(10);
}

// Null when the wizard has no backup disk or that disk has no job. Nothing is cached, so the page
// follows the wizard when its backup disk changes between visits.
BackupJobConfig* BackupSchedulePage::Job() const
{
    WizardBucket* backup = m_Wizard->GetBackupBucket();
    return backup != nullptr ? backup->GetBackupJob() : nullptr;
}

bool BackupSchedulePage::TransferDataToWindow()
{
    if (!m_Wizard->EnsureBackupBucket()) {
        ShowMonitorMessageBox("No Online Disk Available For Backup", "Please contact Corvane support.", wxOK);
        return false;
    }
    // Even with a backup disk in place the job can be null; the controls are then left as they are
    // and the page still opens.
    BackupJobConfig* job = Job();
    if (job != nullptr) {
        schedulePanel->InitFromBackupJobConfig(job);
        ReloadBackupDirectoryListCtrl();
    }
    return true;
}

// Rebuilds the rows from the job and, on the first call only, adds the common folders. Later calls
// end after the job's own folders, so a common folder that was unticked when the page was saved is
// gone from the list on the next visit instead of coming back ticked.
void BackupSchedulePage::ReloadBackupDirectoryListCtrl()
{
    BackupJobConfig* job = Job();
    folderList->Clear();
    if (job != nullptr) {
        for (BackupDirectoryConfig* folder = job->backupDirectories.BeginIteration(); folder != nullptr;
             folder = job->backupDirectories.NextItem(folder)) {
            // The row gets a copy because the original stays in the job's list, which is written
            // again when the rows are saved.
            folderList->InsertBackupDirectory(new BackupDirectoryConfig(*folder, true),
                                              wxString::FromUTF8(ExtractLocalFileName(folder->directoryName.value)),
                                              typeChecked);
        }
    }
    if (commonFoldersOffered) {
        return;
    }
    commonFoldersOffered = true;
    // Declared in this order so that the folder list is destroyed before the proxy that supplied
    // it.
    std::unique_ptr<BackupSelectionProxy> proxy;
    std::unique_ptr<CommonFolderList> common;
    try {
        proxy.reset(BackupSelectionProxy::Create());
        common.reset(proxy->GetPlatformCommonFoldersList(GetSystemUserForCurrentProcess()));
        for (CommonFolderInfo* folder = common->BeginIteration(); folder != nullptr;
             folder = common->NextItem(folder)) {
            // The job's rows are already in the list here, so a common folder the job contains is
            // not shown twice. The same test stops a path that the service names twice.
            if (folderList->ContainsPath(folder->path) || !DirectoryExistsUTF8(folder->path)) {
                continue;
            }
            auto* config = new BackupDirectoryConfig();
            config->directoryName.Set(folder->path);
            folderList->InsertBackupDirectory(config, wxString::FromUTF8(folder->displayName.GetString()), typeChecked);
        }
    } catch (CVException& e) {
        // Rows added before the exception stay in the list, and the page remains usable with them
        // and the job's folders.
        e.AddStackTrace(__FILE__, __LINE__, "BackupSchedulePage::ReloadBackupDirectoryListCtrl");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error getting common folders");
    }
    folderList->Refresh();
}

void BackupSchedulePage::OnBackupListItemChecked(wxListEvent& event)
{
    // The event may not belong to a row, in which case there is nothing to flip.
    BackupDirectoryItem* item = folderList->GetCurrentBackupDirectoryItem(event);
    if (item == nullptr) {
        return;
    }
    // The event only reports the click; the state is changed here, and the Refresh makes the new
    // tick visible. A state other than typeChecked becomes typeChecked.
    item->state = item->state == typeChecked ? typeUnchecked : typeChecked;
    folderList->Refresh();
}

void BackupSchedulePage::OnSelectOtherFolders(wxCommandEvent&)
{
    BackupJobConfig* job = Job();
    if (job == nullptr) {
        return;
    }
    // The current ticks go into the job first, so the dialog starts from what the user sees.
    // Cancelling the dialog does not undo this, and the list is not reloaded then, so unticked
    // rows remain on show although the job no longer has them.
    folderList->SaveToBackupDirectoryList(&job->backupDirectories);
    // An empty owner, so that the dialog reads disk id 0 (a disk not yet registered). The job
    // gets its own owner back however the dialog ends, also when it cannot start at all.
    std::unique_ptr<BucketConfig> owner(new BucketConfig());
    // Being declared after owner, swap is destroyed before it, so the job never points at a
    // deleted owner, even when an exception leaves the function.
    struct OwnerSwap {
        BackupJobConfig* job;
        BucketConfig* previous;
        ~OwnerSwap() { job->parent = previous; }
    } swap{job, job->parent};
    // Has to follow the creation of swap, which records the real parent; the other way round the
    // empty owner would be recorded as the one to restore.
    job->parent = owner.get();
    bool accepted = false;
    {
        CVMBackupSelectionDialog dialog(this, wxID_ANY, "Select Local Files and Folders for Backup", wxDefaultPosition,
                                        wxSize(800, 600), wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX,
                                        "dialogBox");
        dialog.Init(m_Manager, job);
        accepted = ShowMonitorModal(dialog) == wxID_OK;
        // The real parent is back before the dialog's result is taken over, so the job is changed
        // while it belongs to its own disk. The destructor of swap later writes the same value
        // once more.
        job->parent = swap.previous;
        if (accepted) {
            // The dialog hands over a separate job, which is owned here and deleted once its
            // directories have gone into the real one.
            std::unique_ptr<BackupJobConfig> result(dialog.CreateBackupJobConfig());
            job->ReplaceBackupDirectories(result.get());
        }
    }
    // Reloading waits until the dialog is destroyed at the end of the inner block.
    if (accepted) {
        ReloadBackupDirectoryListCtrl();
    }
}

bool BackupSchedulePage::TransferDataFromWindow()
{
    WizardBucket* backup = m_Wizard->GetBackupBucket();
    BackupJobConfig* job = Job();
    // A non-null job also proves that backup is not null, since Job() gets it from the same disk;
    // the flags below rely on that.
    if (job == nullptr) {
        return true;
    }
    schedulePanel->ApplyToBackupJobConfig(job);
    folderList->SaveToBackupDirectoryList(&job->backupDirectories);
    // A disk already marked as replacing a backup keeps that choice; only a disk with neither mark
    // becomes a new backup.
    if (!backup->newBackup && !backup->replaceBackup) {
        backup->newBackup = true;
    }
    return true;
}
