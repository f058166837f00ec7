// A backup job's "Schedule" and "Backup Options" pages against a real service: the service's real
// RPC object reached through the monitor's manager proxy, with one file-by-file job on a 2.0 disk
// of the local Swift peer. The edits of both pages, applied as OK applies them, are what the
// service then runs and has saved; a Linux service offers no in-use file option. The layouts of
// every kind and platform are tested beside this file with a stand-in manager.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/spinctrl.h>
#include <wx/treectrl.h>

#include "BackupOptionsPanel.h"
#include "BackupSchedulePanel.h"
#include "CVConfiguration.h"
#include "CVMBackupScheduleMiniPanel.h"
#include "DiskPagesTestSupport.h"

using config_test::Check;
using config_test::ChooseEntry;
using config_test::FindItem;
using config_test::Press;

namespace {

class BackupJobPagesServiceTest : public config_test::DiskPagesTest {
protected:
    // Shows the page labelled label under the job's item; null when it is of another class.
    template <class Page> Page* ShowJobPage(const std::string& jobName, const std::string& label)
    {
        wxTreeCtrl* tree = dialog->GetTree();
        wxTreeItemId jobItem = FindItem(tree, tree->GetRootItem(), jobName);
        EXPECT_TRUE(jobItem.IsOk()) << "no item " << jobName;
        wxTreeItemId item = jobItem.IsOk() ? FindItem(tree, jobItem, label) : wxTreeItemId();
        if (!item.IsOk()) {
            ADD_FAILURE() << "no page " << label << " under " << jobName;
            return nullptr;
        }
        tree->SelectItem(item);
        harness->ProcessPending();
        return dynamic_cast<Page*>(dialog->GetCurrentPanel());
    }

    // The job named name in settings the service runs or saved (a settings file read back numbers
    // its jobs afresh), or null.
    static const BackupJobConfig* JobIn(GlobalConfig& config, const char* name)
    {
        for (BucketConfig* disk = config.buckets.BeginIteration(); disk != nullptr;
             disk = config.buckets.NextItem(disk)) {
            for (BackupJobConfig* job = disk->backupJobs.BeginIteration(); job != nullptr;
                 job = disk->backupJobs.NextItem(job)) {
                if (job->jobName.value == name) {
                    disk->backupJobs.CancelIteration();
                    config.buckets.CancelIteration();
                    return job;
                }
            }
        }
        return nullptr;
    }
};

}  // namespace

TEST_F(BackupJobPagesServiceTest, EditsOfBothPagesReachTheServiceWhenApplied)
{
    // File-by-file jobs show only on a disk that allows simple backup.
    ChangeService([&](GlobalConfig& config) { config.GetBucketConfigByID(docsID)->bucketDisabledFeatures.Set(0); });
    auto* job = new BackupJobConfig();
    job->jobName.Set("Nightly");
    job->backupJobType.Set(BackupJobTypeFileByFile);
    job->maxBackupMin.Set(150);
    job->wakeFromSleep.Set(true);
    job->schedule.interval.Set(BackupIntervalDaily);
    job->reportSummaries.Set(true);
    job->reportLogs.Set(true);
    int jobId = 0;
    try {
        jobId = manager->AddBackupJob(docsID, job);
    } catch (CVException& e) {
        FAIL() << "the service refused the job: " << e.errorDetails.GetString();
    }
    ASSERT_NE(0, jobId);
    OpenDialog();

    auto* schedule = ShowJobPage<BackupSchedulePanel>("Nightly", "Schedule");
    ASSERT_NE(nullptr, schedule);
    EXPECT_TRUE(schedule->limitRunTime->GetValue());
    EXPECT_EQ(2, schedule->maxRunHours->GetValue());
    ChooseEntry(schedule->schedule->GetIntervalChoice(), BackupIntervalWeekly);
    ChooseEntry(schedule->missedChoice, BackupSchedulePanel::kNextScheduledEntry);

    auto* options = ShowJobPage<BackupOptionsPanel>("Nightly", "Backup Options");
    ASSERT_NE(nullptr, options);
    EXPECT_EQ(nullptr, options->inUseFiles) << "the service runs on Linux";
    EXPECT_EQ(2, options->reporting->GetSelection());
    ChooseEntry(options->reporting, 1);
    Check(options->ignoreTimeZone, true);
    Shoot(dialog.get(), "BackupJobPagesServiceTest.Options");
    // OK takes the shown page's values into the working copy; the main window then applies it.
    events.Clear();
    Press(dialog->FindWindow(wxID_OK));
    Apply();
    ASSERT_TRUE(ConfigurationChangeArrives());

    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    std::unique_ptr<GlobalConfig> saved = SavedSettings();
    ASSERT_NE(nullptr, saved);
    for (GlobalConfig* config : {active.get(), saved.get()}) {
        const BackupJobConfig* applied = JobIn(*config, "Nightly");
        ASSERT_NE(nullptr, applied);
        EXPECT_EQ(120, applied->maxBackupMin.value);
        EXPECT_EQ(BackupIntervalWeekly, applied->schedule.interval.Get());
        EXPECT_FALSE(applied->runMissedAsap.value);
        EXPECT_FALSE(applied->wakeFromSleep.value);
        EXPECT_TRUE(applied->reportSummaries.value);
        EXPECT_FALSE(applied->reportLogs.value);
        EXPECT_TRUE(applied->ignoreTZChanges.value);
    }
}
