// A clean-up after real backups of a folder tree (the engine's own file writer, content-defined
// blocks): a changed and a deleted file expire, the chunks that held them are repacked or
// deleted, and every file still in the vault reads back as it was stored.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "BackupDBTestUtil.h"
#include "BackupOperation.h"
#include "CVConfiguration.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "DiskOperationReport.h"
#include "RestoreFileList.h"
#include "ThreadTestUtil.h"
#include "VaultContentBuilder.h"
#include "VaultEngineTestSupport.h"
#include "VelmorTime.h"

namespace {

// The engine reads its time through TestNow, so retention is tested by moving g_Now. A run on day
// 60 costs no waiting.
const int64_t kStart = 1700000000;
const int64_t kDay = 86400;
int64_t g_Now = kStart;
int64_t TestNow()
{
    return g_Now;
}

// Ignores the requested duration but still sleeps a millisecond, so a loop that polls with this
// hook gives other threads a turn instead of spinning.
void ShortSleep(unsigned int)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Written with a given modification time, so that a change never hides in the same second.
void WriteFile(const std::string& path, const std::string& data, time_t modified)
{
    {
        // The inner block closes the stream before utime runs. If it closed later, the final flush
        // would write to the file again and replace the chosen modification time with the real
        // one.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << data;
    }
    struct utimbuf times = {modified, modified};
    ASSERT_EQ(0, utime(path.c_str(), &times));
}

TEST(BlockBackupManagerCleanupRunTest, AfterRealBackupsEveryRemainingFileReadsBackUnchanged)
{
    NowFunction previousNow = SetNowFunctionForTesting(&TestNow);
    ThreadSleepFunction previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep);
    g_Now = kStart;
    testutil::TempDir source;
    testutil::TempDir cache;
    MemoryStorageRequest storage;
    {
        // Declared after the storage and the cache folder and inside its own block, so the fixture
        // is destroyed before both and before the clock and sleep hooks are put back.
        vaulttest::VaultEngineFixture fixture(&storage, cache.Path());
        ASSERT_TRUE(fixture.IsReady());
        auto keep30 = [](BackupJobConfig& job) { job.archiveCleanupConfig.archiveDuration.value = 30; };

        WriteFile(source.Path() + "/changed", vaulttest::Noise(300000, 1), 1600000000);
        WriteFile(source.Path() + "/deleted", vaulttest::Noise(400000, 2), 1600000000);
        WriteFile(source.Path() + "/kept", vaulttest::Noise(200000, 3), 1600000000);
        ASSERT_EQ(0, fixture.BackupFolder(source.Path(), "job-1", keep30).failureCode);

        // The versions that end here are kept 30 more days, so they expire around day 37.
        g_Now = kStart + 7 * kDay;
        WriteFile(source.Path() + "/changed", vaulttest::Noise(310000, 11), 1600000100);
        ASSERT_EQ(0, remove((source.Path() + "/deleted").c_str()));
        const vaulttest::FolderBackupResult second = fixture.BackupFolder(source.Path(), "job-1", keep30);
        ASSERT_EQ(0, second.failureCode);

        // The expected bytes are taken from the vault before the clean-up, so the later comparison
        // shows only what the clean-up itself altered.
        std::map<std::string, std::string> stored;
        for (const char* name : {"changed", "kept"}) {
            bool found = false;
            stored[name] = fixture.ReadStoredStream(source.Path(), name, &found);
            ASSERT_TRUE(found) << name;
        }
        const std::string before = backupdbtest::Value(fixture.DB(), "select count(*) from files;");
        // Four rows: "changed" in its old and new versions, "deleted" and "kept".
        EXPECT_EQ("4", before) << testing::PrintToString(backupdbtest::Query(
            fixture.DB(), "select fileid, filename, size, addedinbackupid, lastbackupid, cleanupindex from files;"));

        // Day 60 is 23 days past the expiry around day 37, more than the rounding of cleanup
        // indexes to whole weeks can take up.
        g_Now = kStart + 60 * kDay;
        BackupOperationGarbageCollection* cleanup = nullptr;
        auto* jobs = new BackupJobConfigList();
        BackupJobConfig* job = new BackupJobConfig();
        // Must equal the GUID used for the backups: a job absent from this list counts as removed
        // from the settings, and its retention is then counted differently.
        job->backupJobGUID.value = "job-1";
        job->archiveCleanupConfig.archiveDuration.value = 30;
        jobs->PutRear(job);
        cleanup = new BackupOperationGarbageCollection(jobs);
        // Starting at -1 makes the checks below fail if the counters are never copied.
        long newChunks = -1;
        long deleted = -1;
        // Run on the operation thread as the fixture's active operation; the clean-up attaches the
        // search database itself.
        ASSERT_EQ(0, fixture.RunAsBackup([&](BlockBackupManager& engine, BackupOperationRunBackup&) {
            engine.GetBackupDB().DetachBackupSearchDB();
            engine.ExecuteGarbageCollection(cleanup);
            newChunks = cleanup->totalNewChunks;
            deleted = cleanup->chunksDeleted;
            // Attached again so that the surrounding backup run finds the search database as it
            // was before the callback.
            engine.GetBackupDB().AttachBackupSearchDB(engine.GetBackupSearchDBPath());
        }));
        // The clean-up was called directly and never queued, so the test deletes it.
        delete cleanup;

        EXPECT_EQ("2", backupdbtest::Value(fixture.DB(), "select count(*) from files;"));
        // Only lower bounds, because content-defined blocks leave the chunk layout open. No new
        // chunk is needed when the expired data filled whole chunks.
        EXPECT_GE(deleted, 1);
        EXPECT_GE(newChunks, 0);
        EXPECT_EQ("0", backupdbtest::Value(fixture.DB(), "select count(*) from chunks where deleteflag=1;"));
        for (const auto& file : stored) {
            bool found = false;
            // Compared inside EXPECT_TRUE so that a mismatch prints the file name and not hundreds
            // of kilobytes of binary data.
            EXPECT_TRUE(fixture.ReadStoredStream(source.Path(), file.first, &found) == file.second) << file.first;
            EXPECT_TRUE(found) << file.first;
        }

        // And a restore of the folder as of the last backup gives back the files as they are.
        testutil::TempDir target;
        const std::string restored = target.Path() + "/restored";
        RestoreFileList* list = new RestoreFileList();
        list->AddRestoreFile(source.Path().c_str(), restored.c_str(), true, false, second.backupID, true, 0, nullptr,
                             false, 0);
        BlockBackupManager& engine = fixture.Engine();
        engine.QueueRestoreOperation(list);
        // Both conditions are needed: a restore already taken from the queue is no longer pending
        // but may still be running.
        ASSERT_TRUE(threadtest::WaitUntil(
            [&] {
                OperationReport pending;
                engine.GetPendingOperations(&pending);
                return pending.BeginIteration() == nullptr && !engine.IsActive();
            },
            120000));
        for (const char* name : {"changed", "kept"}) {
            EXPECT_TRUE(testutil::ReadFile(restored + "/" + name) == testutil::ReadFile(source.Path() + "/" + name))
                << name;
        }
        struct stat info;
        // lstat does not follow links, so even a dangling link under this name would count as
        // present.
        EXPECT_NE(0, lstat((restored + "/deleted").c_str(), &info));
    }
    SetThreadSleepFunctionForTesting(previousSleep);
    SetNowFunctionForTesting(previousNow);
}

}  // namespace
