// A backup job's "Schedule" page inside the real configuration window, fed by a manager that
// answers the window's start-up questions and the disk's own vault: what the page shows for a
// file-by-file and a backup-vault job and what leaving it writes into the working copy (and what
// it must leave alone).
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

#include "BackupSchedulePanel.h"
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
using corvane_test::WxTestHarness;

namespace {

const char kVaultGuid[] = "4f1c2a9e7d3b5a60";

// The window's start-up questions answered from a settings tree the test fills; the disk's own
// vault listed; the service's platform and backup privilege as the test says.
class JobPagesManager : public dialogs_test::StubManager {
public:
    GlobalConfig* GetActiveConfiguration() override { return new GlobalConfig(config, false); }
    bool IsOnline(bool, CVException**) override { return true; }
    int GetPlatform() override { return platform; }
    bool HasBackupPrivilege() override { return backupPrivilege; }
    BackupVaultInfoList* GetBackupVaultList(int) override
    {
        auto* list = new BackupVaultInfoList();
        list->PutRear(new BackupVaultInfo(kVaultGuid, "cfg", "machine", "workstation-7", 1700000000));
        return list;
    }

    GlobalConfig config;
    int platform = PlatformLinux;
    bool backupPrivilege = true;
};

// A drop-down list's choice, with the event a user's change sends.
void ChooseEntry(wxComboBox* list, int index)
{
    list->SetSelection(index);
    wxCommandEvent event(wxEVT_COMBOBOX, list->GetId());
    event.SetEventObject(list);
    event.SetInt(index);
    list->GetEventHandler()->ProcessEvent(event);
}

class BackupJobPagesWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        auto* disk = new BucketConfig();
        disk->bucketName.value = "jobs-disk";
        disk->bucketDisabledFeatures.value = 0;
        disk->blockBackupGUID.value = kVaultGuid;
        manager.config.AddBucketConfig(disk);
        diskId = disk->bucketID.value;
    }
    void TearDown() override
    {
        if (dialog != nullptr) {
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
        if (change) {
            change(*job);
        }
        manager.config.GetBucketConfigByID(diskId)->AddBackupJobConfig(job);
        return job->backupJobID.value;
    }

    // The job as the window's working copy holds it.
    BackupJobConfig& Working(int jobId)
    {
        return *dialog->GetWorkingConfiguration()->GetBucketConfigByID(diskId)->GetBackupJobConfigByID(jobId);
    }

    void OpenWindow()
    {
        dialog = CVMConfigureDialog::Create(nullptr, wxID_ANY, "Corvane Configuration");
        dialog->Init(&manager);
        ASSERT_TRUE(harness->ShowAndWait(dialog));
        ASSERT_TRUE(harness->ProcessUntil([&] { return !dialog->IsListingBuckets(); }));
    }

    // The tree item of the job's page of the given kind. Found by walking the tree: a jump by job
    // id never reaches a file-by-file job, whose "Simple Backup" item stands under "Network Drive".
    wxTreeItemId ItemOf(int pageKind, int jobId, const wxTreeItemId& under)
    {
        wxTreeCtrl* tree = dialog->GetTree();
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = tree->GetFirstChild(under, cookie); child.IsOk();
             child = tree->GetNextChild(under, cookie)) {
            auto* data = static_cast<TreeConfigData*>(tree->GetItemData(child));
            if (data != nullptr && data->pageKind == pageKind && data->backupJob != nullptr &&
                data->backupJob->backupJobID.value == jobId) {
                return child;
            }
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
        if (!item.IsOk()) {
            return nullptr;
        }
        dialog->GetTree()->SelectItem(item);
        harness->ProcessPending();
        auto* panel = dynamic_cast<Panel*>(dialog->GetCurrentPanel());
        EXPECT_NE(nullptr, panel) << "page " << pageKind << " of job " << jobId;
        return panel;
    }

    // Leaves the page as a user does, for the job's own page; true when the page let go.
    bool Leave(int jobId)
    {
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
    CVMConfigureDialog* dialog = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Schedule

TEST_F(BackupJobPagesWindowTest, FileByFileRunLimitIsShownInHoursAndStoredInMinutes)
{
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
    EXPECT_FALSE(job.maxBackupMin.Modified());
    EXPECT_FALSE(job.wakeFromSleep.value);
    EXPECT_EQ(BackupIntervalDaily, job.schedule.interval.Get());
    EXPECT_EQ(2, job.schedule.hourOfDay.value);
    EXPECT_EQ(30, job.schedule.minOfHour.value);
}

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
    ChooseEntry(page->missedChoice, BackupSchedulePanel::kNextScheduledEntry);
    ChooseEntry(page->schedule->GetIntervalChoice(), BackupIntervalManual);
    EXPECT_FALSE(page->missedArea->IsEnabled());
    Shoot("ScheduleManualOnly");
    ASSERT_TRUE(Leave(hourlyJob));
    EXPECT_EQ(BackupIntervalManual, Working(hourlyJob).schedule.interval.Get());
    EXPECT_FALSE(Working(hourlyJob).runMissedAsap.value);
}
