// A backup job's "Schedule" and "Backup Options" pages inside the real configuration window, fed by
// a manager that answers the window's start-up questions, the service's platform and backup
// privilege (so a Windows service's in-use file option can be shown) and the disk's own vault:
// what each page shows for a file-by-file and a backup-vault job, what leaving it writes into the
// working copy (and what it must leave alone), the refusal of an empty reporting choice and the
// scripts dialog.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>

#include "BackupOptionsPanel.h"
#include "BackupSchedulePanel.h"
#include "BackupScriptsDialog.h"
#include "BackupVaultInfo.h"
#include "CVConfiguration.h"
#include "CVMBackupScheduleMiniPanel.h"
#include "CVMConfigureDialog.h"
#include "ConfigPageTree.h"
#include "DiskPagesTestSupport.h"
#include "FakeMonitorAppServices.h"
#include "StubManager.h"
#include "VelmorPlatform.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"
#include "wxHyperLink.h"

using config_test::Check;
using config_test::Choose;
using config_test::ChooseEntry;
using config_test::Press;
using config_test::SetNumber;
using corvane_test::WxTestHarness;

namespace {

// Used both for the test disk's blockBackupGUID and for the one listed vault, which is what makes
// that vault the disk's own. The two must stay equal.
const char kVaultGuid[] = "4f1c2a9e7d3b5a60";

// The window's start-up questions answered from a settings tree the test fills; the disk's own
// vault listed; the service's platform and backup privilege as the test says.
class JobPagesManager : public dialogs_test::StubManager {
public:
    // Each call returns a new copy that the caller owns. Edits made in the window therefore never
    // reach config, and a job added to config after the window has taken its copy is not seen
    // there.
    GlobalConfig* GetActiveConfiguration() override { return new GlobalConfig(config, false); }
    bool IsOnline(bool, CVException**) override { return true; }
    int GetPlatform() override { return platform; }
    bool HasBackupPrivilege() override { return backupPrivilege; }
    BackupVaultInfoList* GetBackupVaultList(int) override
    {
        // The disk number is ignored, so the same single vault is listed for whichever disk is
        // asked about.
        auto* list = new BackupVaultInfoList();
        list->PutRear(new BackupVaultInfo(kVaultGuid, "cfg", "machine", "workstation-7", 1700000000));
        return list;
    }

    GlobalConfig config;
    // A test that needs another platform or privilege sets these before it opens the window.
    int platform = PlatformLinux;
    bool backupPrivilege = true;
};

// A test adds its jobs, opens the window, shows a page with Page, changes controls, calls Leave
// and then reads the result through Working. The order matters: jobs go into the manager's
// settings, the window edits a copy of them, and a page writes its controls into that copy when it
// is left.
class BackupJobPagesWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        auto* disk = new BucketConfig();
        disk->bucketName.value = "jobs-disk";
        // Zero disables no feature. File-by-file jobs show only on a disk that allows simple
        // backup, so their pages could not be found otherwise.
        disk->bucketDisabledFeatures.value = 0;
        disk->blockBackupGUID.value = kVaultGuid;
        manager.config.AddBucketConfig(disk);
        // The settings own the disk from here on. Its id is read after the add and kept, since the
        // window holds a copy of the disk and tests have to find it there by id.
        diskId = disk->bucketID.value;
    }
    void TearDown() override
    {
        if (dialog != nullptr) {
            // wxWidgets deletes a top-level window later, while events are processed. Running the
            // pending events here lets that happen while the manager the window points to still
            // exists. The pointer is null when no window was opened or the test closed it itself.
            dialog->Destroy();
            dialog = nullptr;
            harness->ProcessPending();
        }
    }

    // A job of the stored settings; change sets it up before the window copies it.
    int AddJob(const char* name, BackupJobType kind, const std::function<void(BackupJobConfig&)>& change = {})
    {
        auto* job = new BackupJobConfig();
        job->jobName.Set(name);
        job->backupJobType.Set(kind);
        // An empty std::function tests as false, so the default argument leaves the job with its
        // default items.
        if (change) {
            change(*job);
        }
        manager.config.GetBucketConfigByID(diskId)->AddBackupJobConfig(job);
        // The settings took over the job in the line above, and it is still the same object, so
        // its id can be read after the add.
        return job->backupJobID.value;
    }

    // The job as the window's working copy holds it.
    BackupJobConfig& Working(int jobId)
    {
        // Neither lookup is checked for null, so the id must belong to a job added before the
        // window opened. The reference points into the window's own settings and must not be used
        // once the window is gone.
        return *dialog->GetWorkingConfiguration()->GetBucketConfigByID(diskId)->GetBackupJobConfigByID(jobId);
    }

    void OpenWindow()
    {
        dialog = CVMConfigureDialog::Create(nullptr, wxID_ANY, "Corvane Configuration");
        dialog->Init(&manager);
        ASSERT_TRUE(harness->ShowAndWait(dialog));
        // Being shown is not enough: the window goes on listing the buckets afterwards. Tests look
        // for pages in the tree, so they wait until that has ended.
        ASSERT_TRUE(harness->ProcessUntil([&] { return !dialog->IsListingBuckets(); }));
    }

    // The tree item of the job's page of the given kind. Found by walking the tree: a jump by job
    // id never reaches a file-by-file job, whose "Simple Backup" item stands under "Network Drive".
    wxTreeItemId ItemOf(int pageKind, int jobId, const wxTreeItemId& under)
    {
        wxTreeCtrl* tree = dialog->GetTree();
        // Each level of the recursion has its own cookie, so a walk through a subtree does not
        // disturb the one above it.
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = tree->GetFirstChild(under, cookie); child.IsOk();
             child = tree->GetNextChild(under, cookie)) {
            auto* data = static_cast<TreeConfigData*>(tree->GetItemData(child));
            // Items without data or without a job are passed over. Kind and id must both match, as
            // the pages of one job share its id.
            if (data != nullptr && data->pageKind == pageKind && data->backupJob != nullptr &&
                data->backupJob->backupJobID.value == jobId) {
                return child;
            }
            // The subtree of a child is searched before its next sibling. An invalid item means
            // nothing was found there, and the walk goes on.
            wxTreeItemId below = ItemOf(pageKind, jobId, child);
            if (below.IsOk()) {
                return below;
            }
        }
        return wxTreeItemId();
    }

    // Shows the job's page of the given kind (the window open already).
    template <class Panel> Panel* Page(int pageKind, int jobId)
    {
        wxTreeItemId item = ItemOf(pageKind, jobId, dialog->GetTree()->GetRootItem());
        EXPECT_TRUE(item.IsOk()) << "no page " << pageKind << " of job " << jobId;
        // The function returns a value, so it cannot use the ASSERT macros. It records the failure
        // and returns null, and each test asserts on the pointer before using it.
        if (!item.IsOk()) {
            return nullptr;
        }
        dialog->GetTree()->SelectItem(item);
        harness->ProcessPending();
        // The pending events are processed first, so that the panel read here is the one the
        // selection led to. A panel of another class gives null.
        auto* panel = dynamic_cast<Panel*>(dialog->GetCurrentPanel());
        EXPECT_NE(nullptr, panel) << "page " << pageKind << " of job " << jobId;
        return panel;
    }

    // Leaves the page as a user does, for the job's own page; true when the page let go.
    bool Leave(int jobId)
    {
        // A page that refuses to be left stays the current panel, so comparing the pointers before
        // and after tells whether it let go. This needs a page other than the job's own to be
        // showing, or the selection would change nothing.
        CVMConfigurePanel* before = dialog->GetCurrentPanel();
        dialog->GetTree()->SelectItem(ItemOf(kPageBackupJob, jobId, dialog->GetTree()->GetRootItem()));
        harness->ProcessPending();
        return dialog->GetCurrentPanel() != before;
    }

    void Shoot(const std::string& name)
    {
        dialog->Layout();
        harness->ProcessPending();
        harness->Screenshot(dialog, "BackupJobPagesWindowTest." + name);
    }

    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    JobPagesManager manager;
    int diskId = 0;
    // Released through Destroy rather than delete. Null means that no window is open, and TearDown
    // relies on that.
    CVMConfigureDialog* dialog = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Schedule

TEST_F(BackupJobPagesWindowTest, FileByFileRunLimitIsShownInHoursAndStoredInMinutes)
{
    // Hours are rounded down, so 150 minutes show as 2 hours and come back as 120 once the page is
    // left. With no limit stored the field offers 8 hours, and checking the box then stores 480.
    // An unchecked box stores 0 whatever the field says.
    const struct {
        const char* what;
        int storedMinutes;
        bool shownChecked;
        int shownHours;
        bool checkIt;  // the user checks the box before leaving
        int written;
    } cases[] = {
        {"150 minutes", 150, true, 2, true, 120},
        {"no limit, checked", 0, false, 8, true, 480},
        {"no limit, left alone", 0, false, 8, false, 0},
        {"a limit unchecked", 300, true, 5, false, 0},
    };
    std::vector<int> jobs;
    for (const auto& c : cases) {
        // The callback runs inside AddJob, so capturing the loop's row by reference is enough. All
        // jobs are added before the window opens and are then visited in one window.
        jobs.push_back(AddJob(c.what, BackupJobTypeFileByFile, [&](BackupJobConfig& job) {
            job.maxBackupMin.Set(c.storedMinutes);
            job.wakeFromSleep.Set(true);
        }));
    }
    OpenWindow();
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto* page = Page<BackupSchedulePanel>(kPageSchedule, jobs[i]);
        ASSERT_NE(nullptr, page);
        ASSERT_NE(nullptr, page->limitRunTime);
        EXPECT_EQ(cases[i].shownChecked, page->limitRunTime->GetValue());
        EXPECT_EQ(cases[i].shownHours, page->maxRunHours->GetValue());
        if (i == 0) {
            Shoot("ScheduleFileByFile");
        }
        Check(page->limitRunTime, cases[i].checkIt);
        EXPECT_EQ(cases[i].storedMinutes, Working(jobs[i]).maxBackupMin.value) << "nothing written before leaving";
        ASSERT_TRUE(Leave(jobs[i]));
        EXPECT_EQ(cases[i].written, Working(jobs[i]).maxBackupMin.value);
        // The page has no control for waking the computer: leaving it switches that off.
        EXPECT_FALSE(Working(jobs[i]).wakeFromSleep.value);
    }
}

// For a vault job the run limit controls are not created at all, so the page must cope with null
// pointers when it is left.
TEST_F(BackupJobPagesWindowTest, VaultJobScheduleHasNoRunLimitAndKeepsTheStoredOne)
{
    const int jobId = AddJob("Vault nightly", BackupJobTypeVault, [](BackupJobConfig& job) {
        job.maxBackupMin.Set(150);
        job.wakeFromSleep.Set(true);
        job.schedule.interval.Set(BackupIntervalDaily);
        job.schedule.hourOfDay.Set(2);
        job.schedule.minOfHour.Set(30);
    });
    OpenWindow();
    auto* page = Page<BackupSchedulePanel>(kPageSchedule, jobId);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(nullptr, page->limitRunTime);
    EXPECT_EQ(nullptr, page->maxRunHours);
    EXPECT_FALSE(WxTestHarness::HasText(page, "Stop the backup if it runs longer than"));
    EXPECT_EQ("2:30 AM", Utf8Of(page->schedule->GetTimeLabel()));
    Shoot("ScheduleVault");
    ASSERT_TRUE(Leave(jobId));
    const BackupJobConfig& job = Working(jobId);
    EXPECT_EQ(150, job.maxBackupMin.value);
    // The mark is checked besides the value, because the value alone cannot tell an item left
    // alone from one written back with the same number.
    EXPECT_FALSE(job.maxBackupMin.Modified());
    EXPECT_FALSE(job.wakeFromSleep.value);
    EXPECT_EQ(BackupIntervalDaily, job.schedule.interval.Get());
    EXPECT_EQ(2, job.schedule.hourOfDay.value);
    EXPECT_EQ(30, job.schedule.minOfHour.value);
}

// The two jobs cross over in opposite directions: one starts manual and becomes weekly, the other
// starts hourly and becomes manual. The missed-backup choice is changed in both, so each stored
// value must flip.
TEST_F(BackupJobPagesWindowTest, ManualOnlyDisablesTheMissedBackupChoiceAtOnce)
{
    const int manualJob = AddJob("Manual", BackupJobTypeFileByFile, [](BackupJobConfig& job) {
        job.schedule.interval.Set(BackupIntervalManual);
        job.runMissedAsap.Set(false);
    });
    const int hourlyJob = AddJob("Hourly", BackupJobTypeFileByFile, [](BackupJobConfig& job) {
        job.schedule.interval.Set(BackupIntervalHourly);
        job.runMissedAsap.Set(true);
    });
    OpenWindow();

    auto* page = Page<BackupSchedulePanel>(kPageSchedule, manualJob);
    ASSERT_NE(nullptr, page);
    EXPECT_FALSE(page->missedArea->IsEnabled()) << "a manual job shows the area disabled";
    // The stored choice is shown even though the area is disabled: runMissedAsap false selects the
    // next scheduled backup.
    EXPECT_EQ(BackupSchedulePanel::kNextScheduledEntry, page->missedChoice->GetSelection());
    ChooseEntry(page->schedule->GetIntervalChoice(), BackupIntervalWeekly);
    EXPECT_TRUE(page->missedArea->IsEnabled());
    ChooseEntry(page->missedChoice, BackupSchedulePanel::kAsSoonAsPossibleEntry);
    EXPECT_TRUE(page->missedArea->IsEnabled()) << "the missed list shares the handler and changes nothing";
    ASSERT_TRUE(Leave(manualJob));
    EXPECT_EQ(BackupIntervalWeekly, Working(manualJob).schedule.interval.Get());
    EXPECT_TRUE(Working(manualJob).runMissedAsap.value);

    page = Page<BackupSchedulePanel>(kPageSchedule, hourlyJob);
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(page->missedArea->IsEnabled());
    EXPECT_EQ(BackupSchedulePanel::kAsSoonAsPossibleEntry, page->missedChoice->GetSelection());
    // The missed entry is chosen while its area is still enabled, and the switch to manual then
    // disables it. The choice is stored all the same, so runMissedAsap ends up false.
    ChooseEntry(page->missedChoice, BackupSchedulePanel::kNextScheduledEntry);
    ChooseEntry(page->schedule->GetIntervalChoice(), BackupIntervalManual);
    EXPECT_FALSE(page->missedArea->IsEnabled());
    Shoot("ScheduleManualOnly");
    ASSERT_TRUE(Leave(hourlyJob));
    EXPECT_EQ(BackupIntervalManual, Working(hourlyJob).schedule.interval.Get());
    EXPECT_FALSE(Working(hourlyJob).runMissedAsap.value);
}

// ---------------------------------------------------------------------------------------------
// Backup Options

TEST_F(BackupJobPagesWindowTest, FileByFileOptionsEditTheJobsOwnPreviousVersionsOnly)
{
    // The uploads and the retention are given values other than the defaults, 3 instead of 1 and
    // -1 instead of 95, so that a page which reset them on leaving would be noticed.
    const int jobId = AddJob("Documents", BackupJobTypeFileByFile, [](BackupJobConfig& job) {
        job.autoCleanup.Set(true);
        job.useSnapshots.Set(true);
        job.customArchiveConfig.Set(false);
        job.archiveConfig.archiveUpdated.Set(true);
        job.archiveConfig.archiveDeleted.Set(false);
        job.archiveConfig.maxArchiveSize.Set(0);
        job.archiveConfig.maxArchiveCount.Set(7);
        job.multipleUploads.Set(3);
        job.archiveCleanupConfig.archiveDuration.Set(-1);
    });
    OpenWindow();
    auto* page = Page<BackupOptionsPanel>(kPageBackupOptions, jobId);
    ASSERT_NE(nullptr, page);
    // A Linux service cannot read files in use; uploads and retention belong to vault jobs.
    EXPECT_EQ(nullptr, page->inUseFiles);
    EXPECT_EQ(nullptr, page->uploads);
    EXPECT_EQ(nullptr, page->expire);
    EXPECT_FALSE(WxTestHarness::HasText(page, "Backup Retention"));
    ASSERT_NE(nullptr, page->removeDeleted);
    ASSERT_NE(nullptr, page->ownVersions);

    EXPECT_TRUE(page->removeDeleted->GetValue());
    EXPECT_TRUE(page->diskVersions->GetValue());
    EXPECT_FALSE(page->ownVersionRules->IsEnabled()) << "the disk's settings are followed";
    EXPECT_TRUE(page->keepChanged->GetValue());
    EXPECT_FALSE(page->keepDeleted->GetValue());
    // A stored 0 means no limit, so the box is unchecked. The count below has a limit of 7 and
    // shows the other case.
    EXPECT_FALSE(page->limitSize->GetValue());
    EXPECT_EQ(100, page->maxSize->GetValue()) << "no size limit keeps the field's own value";
    EXPECT_TRUE(page->limitCount->GetValue());
    EXPECT_EQ(7, page->maxCount->GetValue());
    Shoot("OptionsFileByFile");

    Choose(page->ownVersions);
    EXPECT_TRUE(page->ownVersionRules->IsEnabled());
    // Going back to the disk's settings before leaving sets up the checks below:
    // customArchiveConfig stays false while the edits to the job's own rules are still stored.
    Choose(page->diskVersions);
    EXPECT_FALSE(page->ownVersionRules->IsEnabled());
    // Disabled rules are written all the same.
    Check(page->keepDeleted, true);
    Check(page->limitSize, true);
    SetNumber(page->maxSize, 250);
    // Unchecking stores 0 although the field still holds 7, just as the run limit does.
    Check(page->limitCount, false);
    Check(page->removeDeleted, false);
    Check(page->ignoreTimeZone, true);
    ASSERT_TRUE(Leave(jobId));

    const BackupJobConfig& job = Working(jobId);
    EXPECT_FALSE(job.autoCleanup.value);
    EXPECT_TRUE(job.ignoreTZChanges.value);
    EXPECT_FALSE(job.customArchiveConfig.value);
    EXPECT_TRUE(job.archiveConfig.archiveUpdated.value);
    EXPECT_TRUE(job.archiveConfig.archiveDeleted.value);
    EXPECT_EQ(250, job.archiveConfig.maxArchiveSize.value);
    EXPECT_EQ(0, job.archiveConfig.maxArchiveCount.value);
    // Items without a control on this page are left as they were.
    EXPECT_TRUE(job.useSnapshots.value);
    EXPECT_EQ(3, job.multipleUploads.value);
    EXPECT_EQ(-1, job.archiveCleanupConfig.archiveDuration.value);
    EXPECT_FALSE(job.multipleUploads.Modified());
    EXPECT_FALSE(job.archiveCleanupConfig.archiveDuration.Modified());
}

// The vault counterpart of the test above: here the file-by-file controls are absent, and the
// stored items behind them must come through unchanged.
TEST_F(BackupJobPagesWindowTest, VaultOptionsEditUploadsAndRetentionAndLeaveThePreviousVersionsAlone)
{
    auto vaultJob = [](int duration) {
        // The duration is captured by value, because the returned lambda runs inside AddJob, after
        // this call and its parameter are gone.
        return [duration](BackupJobConfig& job) {
            job.archiveCleanupConfig.archiveDuration.Set(duration);
            job.multipleUploads.Set(2);
            job.autoCleanup.Set(true);
            job.customArchiveConfig.Set(true);
            job.archiveConfig.maxArchiveSize.Set(0);
            job.archiveConfig.archiveDeleted.Set(false);
        };
    };
    const int neverExpires = AddJob("Vault kept", BackupJobTypeVault, vaultJob(-1));
    const int expires = AddJob("Vault expiring", BackupJobTypeVault, vaultJob(95));
    OpenWindow();

    auto* page = Page<BackupOptionsPanel>(kPageBackupOptions, neverExpires);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(nullptr, page->removeDeleted);
    EXPECT_EQ(nullptr, page->ownVersions);
    EXPECT_EQ(nullptr, page->keepChanged);
    EXPECT_FALSE(WxTestHarness::HasText(page, "Previous Versions"));
    ASSERT_NE(nullptr, page->expire);
    EXPECT_FALSE(page->expire->GetValue());
    // A stored -1 means that backups never expire, and the field then offers 60 days. Checking the
    // box without touching the field therefore stores 60.
    EXPECT_EQ(60, page->expireDays->GetValue());
    EXPECT_EQ(2, page->uploads->GetValue());
    Shoot("OptionsVault");
    Check(page->expire, true);
    SetNumber(page->uploads, 7);
    ASSERT_TRUE(Leave(neverExpires));
    EXPECT_EQ(60, Working(neverExpires).archiveCleanupConfig.archiveDuration.value);
    EXPECT_EQ(7, Working(neverExpires).multipleUploads.value);

    page = Page<BackupOptionsPanel>(kPageBackupOptions, expires);
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(page->expire->GetValue());
    EXPECT_EQ(95, page->expireDays->GetValue());
    // The field still shows 95, but an unchecked box stores -1, so the number of days is not kept.
    Check(page->expire, false);
    ASSERT_TRUE(Leave(expires));
    const BackupJobConfig& job = Working(expires);
    EXPECT_EQ(-1, job.archiveCleanupConfig.archiveDuration.value);
    // Nothing of the file-by-file settings is touched.
    EXPECT_TRUE(job.autoCleanup.value);
    EXPECT_TRUE(job.customArchiveConfig.value);
    EXPECT_EQ(0, job.archiveConfig.maxArchiveSize.value);
    EXPECT_FALSE(job.archiveConfig.archiveDeleted.value);
    // Asks the whole group at once, so an item in it that the checks above do not name is covered
    // too.
    EXPECT_FALSE(job.archiveConfig.Modified());
}

// In the last row the stored true is lost: without the privilege the box is shown disabled and
// unchecked, and leaving the page writes that state. On Linux there is no box, so the stored value
// stays.
TEST_F(BackupJobPagesWindowTest, InUseFilesAreOfferedOnlyByAWindowsService)
{
    const struct {
        const char* what;
        int platform;
        bool privilege;
        bool shown;
        bool enabled;
        const char* label;
        bool checked;
        bool written;  // "useSnapshots" after leaving (stored true)
    } cases[] = {
        {"Linux", PlatformLinux, true, false, false, "", false, true},
        {"Windows with privilege", PlatformWindows, true, true, true,
         "Backup in-use files (NTFS formatted drives only)", true, true},
        {"Windows without privilege", PlatformWindows, false, true, false,
         "Backup in-use files (must run as administrator)", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Platform and privilege have to be set before the window opens, because each pass checks
        // a page built from them.
        manager.platform = c.platform;
        manager.backupPrivilege = c.privilege;
        const int jobId = AddJob(c.what, BackupJobTypeVault, [](BackupJobConfig& job) { job.useSnapshots.Set(true); });
        OpenWindow();
        auto* page = Page<BackupOptionsPanel>(kPageBackupOptions, jobId);
        ASSERT_NE(nullptr, page);
        ASSERT_EQ(c.shown, page->inUseFiles != nullptr);
        // Without this check the Linux row would go through a null pointer.
        if (c.shown) {
            EXPECT_EQ(c.enabled, page->inUseFiles->IsEnabled());
            EXPECT_EQ(c.label, Utf8Of(page->inUseFiles->GetLabel()));
            EXPECT_EQ(c.checked, page->inUseFiles->GetValue());
        }
        if (!c.privilege) {
            Shoot("OptionsWindowsWithoutPrivilege");
        }
        ASSERT_TRUE(Leave(jobId));
        EXPECT_EQ(c.written, Working(jobId).useSnapshots.value);
        // Each row needs a window of its own. Clearing the pointer keeps TearDown from destroying
        // this one a second time, and if an assertion ends the test earlier, TearDown closes the
        // window instead.
        dialog->Destroy();
        dialog = nullptr;
        harness->ProcessPending();
    }
}

TEST_F(BackupJobPagesWindowTest, ReportingListMapsBothItemsAndAnEmptyChoiceKeepsTheUserOnThePage)
{
    // Entry 0 reports nothing, 1 reports summaries and 2 adds the logs. The first row chooses the
    // entry already shown, and leaving still turns the stored logs item from true to false.
    const struct {
        bool summaries;
        bool logs;
        int shown;
        int chosen;
        bool writtenSummaries;
        bool writtenLogs;
    } cases[] = {
        {false, true, 0, 0, false, false},  // logs without summaries: nothing reported
        {true, false, 1, 2, true, true},
        {true, true, 2, 1, true, false},
        {false, false, 0, 1, true, false},
    };
    std::vector<int> jobs;
    for (const auto& c : cases) {
        // All four jobs have the same name, which does no harm since pages are found by job id.
        jobs.push_back(AddJob("Reporting", BackupJobTypeFileByFile, [&](BackupJobConfig& job) {
            job.reportSummaries.Set(c.summaries);
            job.reportLogs.Set(c.logs);
        }));
    }
    OpenWindow();
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        auto* page = Page<BackupOptionsPanel>(kPageBackupOptions, jobs[i]);
        ASSERT_NE(nullptr, page);
        EXPECT_EQ(cases[i].shown, page->reporting->GetSelection());
        ChooseEntry(page->reporting, cases[i].chosen);
        ASSERT_TRUE(Leave(jobs[i]));
        EXPECT_EQ(cases[i].writtenSummaries, Working(jobs[i]).reportSummaries.value);
        EXPECT_EQ(cases[i].writtenLogs, Working(jobs[i]).reportLogs.value);
    }

    // No entry chosen: the user is told and stays; the other items are written all the same.
    auto* page = Page<BackupOptionsPanel>(kPageBackupOptions, jobs[0]);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(BackupOptionsPanel::kReportingWebAddress, Utf8Of(page->reportingLink->GetURL()));
    Check(page->ignoreTimeZone, true);
    // Setting the selection from code sends no event in wxWidgets, so the page meets the empty
    // choice only when it is about to be left.
    page->reporting->SetSelection(wxNOT_FOUND);
    {
        // Answers the message box with OK and records its text, so it must be in place before
        // Leave is called. Comparing the whole list also proves that just one box appeared.
        MessageBoxAnswers boxes(wxOK);
        EXPECT_FALSE(Leave(jobs[0]));
        EXPECT_EQ(std::vector<std::string>{"Message: Please make a backup reporting selection."}, boxes.asked);
    }
    EXPECT_EQ(page, dialog->GetCurrentPanel());
    EXPECT_TRUE(Working(jobs[0]).ignoreTZChanges.value);
    // The first pass left this job with both reporting items false, and the refused attempt must
    // not change that.
    EXPECT_FALSE(Working(jobs[0]).reportSummaries.value);
    // With an entry chosen again the same page lets go, so the refusal leaves no lasting block
    // behind.
    ChooseEntry(page->reporting, 2);
    ASSERT_TRUE(Leave(jobs[0]));
    EXPECT_TRUE(Working(jobs[0]).reportLogs.value);
}

// The three script paths and the check box are stored at different moments: the dialog writes the
// paths when OK is pressed, while the tests read scriptsEnabled after the page has been left.
TEST_F(BackupJobPagesWindowTest, ScriptsAreConfiguredOnlyWhenEnabledAndOkWritesAllThree)
{
    const int jobId = AddJob("Scripts", BackupJobTypeFileByFile, [](BackupJobConfig& job) {
        job.scriptsEnabled.Set(false);
        job.preBackupScript.Set("/opt/old-pre.sh");
    });
    OpenWindow();
    auto* page = Page<BackupOptionsPanel>(kPageBackupOptions, jobId);
    ASSERT_NE(nullptr, page);
    EXPECT_FALSE(page->scriptsEnabled->GetValue());
    EXPECT_FALSE(page->configureScripts->IsEnabled());
    Check(page->scriptsEnabled, true);
    EXPECT_TRUE(page->configureScripts->IsEnabled());

    // Cancel stores nothing.
    harness->DriveNextModalDialog([](wxDialog& shown) {
        auto* scripts = dynamic_cast<BackupScriptsDialog*>(&shown);
        ASSERT_NE(nullptr, scripts);
        scripts->GetPreBackupField()->SetValue("/tmp/ignored.sh");
        WxTestHarness::Click(shown.FindWindow(wxID_CANCEL));
    });
    // The driver is registered before the press, because a modal dialog holds up this call until
    // something closes it.
    Press(page->configureScripts);
    EXPECT_STREQ("/opt/old-pre.sh", Working(jobId).preBackupScript.value);

    harness->DriveNextModalDialog([&](wxDialog& shown) {
        auto* scripts = dynamic_cast<BackupScriptsDialog*>(&shown);
        ASSERT_NE(nullptr, scripts);
        // The dialog opens with the stored path again, so the text typed before Cancel was not
        // kept anywhere.
        EXPECT_EQ("/opt/old-pre.sh", Utf8Of(scripts->GetPreBackupField()->GetValue()));
        // The paths contain a space and an option, and both must be stored exactly as typed.
        scripts->GetPreBackupField()->SetValue("/opt/mount share.sh");
        scripts->GetPostBackupField()->SetValue("/opt/unmount.sh --quiet");
        // The literal is split because a hex escape takes in every hex digit that follows, and the
        // "c" of "chec" would become part of "\xa9". The two bytes are an accented e in UTF-8.
        scripts->GetFailureField()->SetValue(wxString::FromUTF8("/opt/alert \xc3\xa9" "chec.sh"));
        harness->Screenshot(&shown, "BackupJobPagesWindowTest.ScriptsDialog");
        WxTestHarness::Click(shown.FindWindow(wxID_OK));
    });
    Press(page->configureScripts);
    // The dialog writes at once, before the page is left.
    EXPECT_STREQ("/opt/mount share.sh", Working(jobId).preBackupScript.value);
    EXPECT_STREQ("/opt/unmount.sh --quiet", Working(jobId).postBackupScript.value);
    EXPECT_STREQ("/opt/alert \xc3\xa9" "chec.sh", Working(jobId).failureBackupScript.value);

    // Unchecking disables the button again. The box is then checked once more, so the page is left
    // with scripts enabled where the job started with them off.
    Check(page->scriptsEnabled, false);
    EXPECT_FALSE(page->configureScripts->IsEnabled());
    Check(page->scriptsEnabled, true);
    ASSERT_TRUE(Leave(jobId));
    EXPECT_TRUE(Working(jobId).scriptsEnabled.value);
}
