// Tests of the vault-backed backup job: what a start hands to the disk's manager and in which
// order, a refused vault, searches, the unsupported cleanup, and the job as a task of the
// manager's task list driven by its schedule.
#include <gtest/gtest.h>

#include <string>

#include "BackupJobTestUtil.h"
#include "BlockBackupJob.h"
#include "CacheDB.h"
#include "DiskTestUtil.h"
#include "TaskList.h"

using backuptest::FakeVaultManager;
using backuptest::JobDisk;
using backuptest::RecordedDebugOutput;
using disktest::At;
using disktest::SettableClock;
using disktest::ThrownCode;

namespace {

class NoEvents final : public BackupJobEvents {
public:
    void OnBackupFileList(BackupThreadSearchData*, DeletedFileList*, int, int, int) override {}
};

class BlockBackupJobTest : public ::testing::Test {
protected:
    BlockBackupJobTest() : config(disk.AddJob("vault job")), job(&disk.Disk(), config, &manager) {}

    std::string StoredLastStart()
    {
        CStr value;
        if (!disk.Disk().GetCacheDB()->GetKeyValue(BackupJobBase::LastStartKey(config->backupJobGUID.value), value)) {
            return "none";
        }
        return value.GetString();
    }

    RecordedDebugOutput debug;
    SettableClock clock{At("2024-05-15 12:00:00 +0000")};
    JobDisk disk;
    FakeVaultManager manager;
    BackupJobConfig* config;
    BlockBackupJob job;
};

// The last start is stored before the vault is checked, so that a refused attempt counts as a
// run; a refused vault gets no run.
TEST_F(BlockBackupJobTest, StartStoresTheLastStartThenChecksTheVault)
{
    std::string storedAtCheck;
    manager.onOwnershipCheck = [&]() { storedAtCheck = StoredLastStart(); };

    manager.ownershipAnswer = false;
    EXPECT_FALSE(job.StartThreadedBackup());
    EXPECT_EQ(std::to_string(clock.Get()), storedAtCheck);
    EXPECT_TRUE(manager.backups.empty());

    clock.Advance(3600);
    manager.ownershipAnswer = true;
    EXPECT_TRUE(job.StartThreadedBackup());
    EXPECT_EQ(std::to_string(clock.Get()), storedAtCheck);
    EXPECT_EQ(2, manager.ownershipChecks);
    ASSERT_EQ(1u, manager.backups.size());
    EXPECT_EQ("0123456789abcdef", manager.backups[0].vaultGUID);
}

// The run gets a copy of the settings of its own: later changes of the job do not reach it.
TEST_F(BlockBackupJobTest, RunAndSearchOwnACopyOfTheSettings)
{
    config->multipleUploads.value = 3;
    ASSERT_TRUE(job.StartThreadedBackup());
    NoEvents events;
    manager.startAnswer = false;
    EXPECT_TRUE(job.StartThreadedBackupSearch(&events, 77));

    ASSERT_EQ(1u, manager.backups.size());
    ASSERT_EQ(1u, manager.searches.size());
    for (const FakeVaultManager::Start* start : {&manager.backups[0], &manager.searches[0]}) {
        ASSERT_NE(nullptr, start->copy);
        EXPECT_NE(config, start->copy.get());
        EXPECT_STREQ(config->backupJobGUID.value, start->copy->backupJobGUID.value);
        EXPECT_EQ(3, start->copy->multipleUploads.value);
        EXPECT_EQ("0123456789abcdef", start->vaultGUID);
    }
    EXPECT_EQ(&events, manager.searches[0].events);
    EXPECT_EQ(77, manager.searches[0].notifyParam);
    // A search stores no last start and checks no vault.
    EXPECT_EQ(1, manager.ownershipChecks);

    config->multipleUploads.value = 5;
    EXPECT_EQ(3, manager.backups[0].copy->multipleUploads.value);
}

// The ownership check may clear the disk's vault GUID; the run is then queued under what is left.
TEST_F(BlockBackupJobTest, VaultGUIDIsReadAfterTheCheck)
{
    manager.onOwnershipCheck = [&]() { disk.Bucket()->blockBackupGUID.value = "fedcba9876543210"; };
    ASSERT_TRUE(job.StartThreadedBackup());
    ASSERT_EQ(1u, manager.backups.size());
    EXPECT_EQ("fedcba9876543210", manager.backups[0].vaultGUID);
}

TEST_F(BlockBackupJobTest, NeverActiveAndCleansNothing)
{
    EXPECT_FALSE(job.IsActive());
    EXPECT_EQ(-1, job.GetActivityOperationID());
    EXPECT_EQ(1, job.GetTaskType());
    std::string message;
    EXPECT_EQ(xAssertFailed, ThrownCode([&]() { job.StartThreadedCleanup(nullptr); }, &message));
    EXPECT_EQ("false", message);

    ASSERT_TRUE(job.StartThreadedBackup());
    EXPECT_FALSE(job.IsActive());
    job.Enable(false);
    EXPECT_FALSE(job.IsActive());
}

// As an item of the manager's task list: its schedule starts the vault run when due, and the
// list shuts it down and deletes it.
TEST_F(BlockBackupJobTest, ScheduledRunThroughTheTaskList)
{
    TaskList<ManagerTask> tasks(KeepIdleTasks);
    BlockBackupJob* listed = new BlockBackupJob(&disk.Disk(), disk.AddJob("listed"), &manager);
    listed->SetOnlineCheckForTesting([]() { return true; });
    listed->Startup();
    tasks.PutRear(listed);
    const int64_t due = At("2024-05-16 09:00:00 +0000");
    ASSERT_EQ(due, listed->GetNextBackupTime());

    clock.Set(due + 10);
    tasks.Think(static_cast<long>(clock.Get()));
    EXPECT_EQ(1u, manager.backups.size());
    EXPECT_FALSE(tasks.IsActive());
    EXPECT_EQ(At("2024-05-17 09:00:00 +0000"), listed->GetNextBackupTime());

    // A refused vault does not stop the schedule.
    manager.ownershipAnswer = false;
    clock.Set(At("2024-05-17 09:00:00 +0000"));
    tasks.Think(static_cast<long>(clock.Get()));
    EXPECT_EQ(1u, manager.backups.size());
    EXPECT_EQ(At("2024-05-18 09:00:00 +0000"), listed->GetNextBackupTime());

    tasks.ShutdownTasks(false);
    EXPECT_EQ(0, tasks.Count());
}

}  // namespace
