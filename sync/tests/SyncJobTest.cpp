// Tests of one sync run (SyncJob) against a 2.0 disk over the in-memory store (faults put into
// the store) and against a real 2.0 disk on the local Swift peer: two-way sync of a small folder
// tree, what uploads carry, downloads keeping their time, a second run with nothing to do,
// deletions both ways, conflict copies and a failed one, remote names that cannot be local
// names, the upload retry rule, the quiet rule for files being written, and cancel.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "BindingTestSupport.h"
#include "CorvaneBindings.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "LinkSwapLoop.h"
#include "MemoryStorageRequest.h"
#include "RestoreTask.h"
#include "StoreCopyRelay.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "SyncDB.h"
#include "SyncJob.h"
#include "SyncManager.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"

using testutil::TempDir;

namespace {

const int64_t kLocalTime = 1500000000;
const int64_t kRemoteTime = 1600000000;

// Pauses are not taken: each is recorded and moves the settable clock (when one is installed)
// by its length, so that waits on the clock end at once.
class Pauses {
public:
    Pauses()
    {
        Taken().clear();
        Clock() = nullptr;
        Pending() = 0;
        m_Previous = SetThreadSleepFunctionForTesting(&Sleep);
    }
    ~Pauses()
    {
        SetThreadSleepFunctionForTesting(m_Previous);
        Clock() = nullptr;
        OnPause() = nullptr;
    }
    Pauses(const Pauses&) = delete;
    Pauses& operator=(const Pauses&) = delete;

    static int Count(unsigned int ms)
    {
        std::lock_guard<std::mutex> lock(Lock());
        int count = 0;
        for (unsigned int taken : Taken()) {
            count += taken == ms ? 1 : 0;
        }
        return count;
    }
    static disktest::SettableClock*& Clock()
    {
        static disktest::SettableClock* clock = nullptr;
        return clock;
    }
    static std::function<void(unsigned int)>& OnPause()
    {
        static std::function<void(unsigned int)> hook;
        return hook;
    }

private:
    static unsigned int& Pending()
    {
        static unsigned int pending = 0;
        return pending;
    }
    static void Sleep(unsigned int ms)
    {
        {
            std::lock_guard<std::mutex> lock(Lock());
            Taken().push_back(ms);
        }
        if (Clock() != nullptr) {
            Pending() += ms;
            Clock()->Advance(Pending() / 1000);
            Pending() %= 1000;
        }
        if (OnPause()) {
            OnPause()(ms);
        }
    }
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::vector<unsigned int>& Taken()
    {
        static std::vector<unsigned int> taken;
        return taken;
    }
    ThreadSleepFunction m_Previous;
};

void SetTime(const std::string& path, int64_t time)
{
    struct timeval times[2] = {{static_cast<time_t>(time), 0}, {static_cast<time_t>(time), 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times)) << path;
}

void PutLocal(const std::string& path, const std::string& content, int64_t time = kLocalTime)
{
    std::string folder = path.substr(0, path.rfind('/'));
    ForceCreateDirectory(folder.c_str(), 0xFFFFFFFFu, 0xFFFFFFFFu);
    ASSERT_TRUE(testutil::WriteFile(path, content)) << path;
    SetTime(path, time);
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

int64_t MTime(const std::string& path)
{
    struct stat info = {};
    lstat(path.c_str(), &info);
    return static_cast<int64_t>(info.st_mtime);
}

// What one run did.
struct RunResult {
    int64_t plannedBytes = 0;
    int uploads = 0;
    int downloads = 0;
    int remoteDeletes = 0;
    int localDeletes = 0;
    std::vector<std::string> skippedRemoteNames;
};

// The sync folder, a disk and the helpers to run one request against them.
class SyncRun {
public:
    SyncRun(CorvaneBase* disk, const std::string& local, const std::string& remote) : disk(disk)
    {
        folder.directoryName.value = local.c_str();
        folder.basePath.value = remote.c_str();
    }

    RunResult Run(bool resetDatabase = false, const std::function<void(QueuedSyncOperation&)>& prepare = nullptr)
    {
        QueuedSyncOperation operation(SyncFiles, 0, &folder, disk, nullptr, resetDatabase);
        if (prepare) {
            prepare(operation);
        }
        current = &operation;
        SyncJob job(&operation, nullptr);
        RunResult result;
        try {
            job.Run();
        } catch (...) {
            current = nullptr;
            throw;
        }
        current = nullptr;
        result.plannedBytes = operation.GetPlannedBytes();
        for (const auto& entry : job.GetScanList()) {
            result.uploads += entry.direction == SyncJob::sdUpload ? 1 : 0;
        }
        result.downloads = job.GetPlannedDownloads();
        result.remoteDeletes = static_cast<int>(job.GetRemoteDeleteList().size());
        result.localDeletes = static_cast<int>(job.GetLocalDeleteList().size());
        result.skippedRemoteNames = job.GetSkippedRemoteNames();
        return result;
    }

    CorvaneBase* disk;
    BackupDirectoryConfig folder;
    QueuedSyncOperation* current = nullptr;
};

class SyncJobTest : public ::testing::Test {
protected:
    SyncJobTest() : faults(store), relay(&faults), disk(&faults, &relay), sync(&disk, local.Path(), "/sync")
    {
        disk.Disk()->retryCount.value = 2;
        disk.Configure(cache.Path());
        RestoreTask::SetOnlineQueryForTesting([] { return true; });
        SetDebugMonitorApp(&sink);
        root = local.Path();
    }
    ~SyncJobTest() override
    {
        SetDebugMonitorApp(nullptr);
        RestoreTask::SetOnlineQueryForTesting(nullptr);
        store.beforeOperation = nullptr;
    }

    void PutRemote(const std::string& path, const std::string& content, int64_t time = kRemoteTime)
    {
        disk.CreateDirectoryRecursive(path.substr(0, path.rfind('/')).c_str(), 0);
        bindingtest::PatternSource source(content.empty() ? "x" : content, static_cast<int64_t>(content.size()));
        CStr attributes;
        attributes.SetInt64KV("mtime", static_cast<long>(time));
        disk.WriteFile(path.c_str(), source.size, bindingtest::PatternSource::Read, &source, true, true, &attributes,
                       nullptr, nullptr, 0, nullptr);
    }
    std::string RemoteContent(const std::string& path)
    {
        std::string data;
        disk.ReadFile(path.c_str(), bindingtest::AppendData, &data, true, false, 0);
        return data;
    }
    int64_t RecordedTime(const std::string& path)
    {
        SyncDB db;
        db.Open((root + "/.sync.db").c_str());
        return db.GetLastModified(path.c_str());
    }
    int Reports(const std::string& prefix, ExceptionType type)
    {
        int count = 0;
        for (const auto& report : sink.reports) {
            count += report.type == type && report.text.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return count;
    }

    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink sink;
    TempDir cache;
    TempDir local;
    std::string root;
    Pauses pauses;
    MemoryStorageRequest store;
    FaultInjectingStorageRequest faults;
    disktest::StoreCopyRelay relay;
    disktest::AdvTestDisk disk;
    SyncRun sync;
};

// ---------------------------------------------------------------------------------------------
// Two-way sync

TEST_F(SyncJobTest, TwoWaySyncCopiesBothSidesAndASecondRunPlansNothing)
{
    PutLocal(root + "/a.txt", "local a");
    PutLocal(root + "/sub/deep/b.txt", "local b");
    ASSERT_EQ(0, chmod((root + "/a.txt").c_str(), 0640));
    PutRemote("/sync/r.txt", "remote r");
    PutRemote("/sync/rsub/c.txt", std::string(70000, 'c'), kRemoteTime + 5);

    RunResult first = sync.Run();
    EXPECT_EQ(2, first.downloads);
    EXPECT_EQ(0, first.remoteDeletes);
    EXPECT_EQ(0, first.localDeletes);
    EXPECT_EQ(7 + 7 + 8 + 70000, first.plannedBytes);

    EXPECT_EQ("local a", RemoteContent("/sync/a.txt"));
    EXPECT_EQ("local b", RemoteContent("/sync/sub/deep/b.txt"));
    EXPECT_EQ("remote r", testutil::ReadFile(root + "/r.txt"));
    EXPECT_EQ(std::string(70000, 'c'), testutil::ReadFile(root + "/rsub/c.txt"));
    // Downloads keep the remote time.
    EXPECT_EQ(kRemoteTime, MTime(root + "/r.txt"));
    EXPECT_EQ(kRemoteTime + 5, MTime(root + "/rsub/c.txt"));

    // Uploads carry mode, mtime and ctime; no attribute bits on this platform.
    std::unique_ptr<DirectoryEntry> uploaded(disk.GetDirectoryEntry("/sync/a.txt"));
    ASSERT_NE(nullptr, uploaded);
    struct stat info = {};
    ASSERT_EQ(0, lstat((root + "/a.txt").c_str(), &info));
    EXPECT_EQ(static_cast<int64_t>(info.st_mode), uploaded->GetInt64Attribute("mode", -1));
    EXPECT_EQ(kLocalTime, uploaded->GetInt64Attribute("mtime", -1));
    EXPECT_EQ(static_cast<int64_t>(info.st_ctime), uploaded->GetInt64Attribute("ctime", -1));
    EXPECT_EQ(nullptr, uploaded->GetAttribute("wattr"));

    // The state database holds what both sides agree on.
    EXPECT_EQ(kLocalTime, RecordedTime(root + "/a.txt"));
    EXPECT_EQ(kRemoteTime + 5, RecordedTime(root + "/rsub/c.txt"));

    RunResult second = sync.Run();
    EXPECT_EQ(0, second.plannedBytes);
    EXPECT_EQ(0, second.uploads);
    EXPECT_EQ(0, second.downloads);
    EXPECT_EQ(0, second.remoteDeletes);
    EXPECT_EQ(0, second.localDeletes);
}

TEST_F(SyncJobTest, DeletionsPropagateBothWays)
{
    PutLocal(root + "/gone-locally.txt", "1");
    PutLocal(root + "/keep.txt", "2");
    PutLocal(root + "/folder/inner.txt", "3");
    PutRemote("/sync/gone-remotely.txt", "4");
    sync.Run();
    ASSERT_TRUE(disk.PathExists("/sync/gone-locally.txt"));
    ASSERT_TRUE(Exists(root + "/gone-remotely.txt"));

    ASSERT_EQ(0, unlink((root + "/gone-locally.txt").c_str()));
    ASSERT_EQ(0, unlink((root + "/folder/inner.txt").c_str()));
    ASSERT_EQ(0, rmdir((root + "/folder").c_str()));
    disk.Delete("/sync/gone-remotely.txt", 0, nullptr);

    RunResult result = sync.Run();
    // The file, the folder, and the file inside it (already gone with its folder when its turn
    // comes, so it counts as deleted).
    EXPECT_EQ(3, result.remoteDeletes);
    EXPECT_EQ(1, result.localDeletes);
    EXPECT_FALSE(disk.PathExists("/sync/gone-locally.txt"));
    EXPECT_FALSE(disk.PathExists("/sync/folder"));
    EXPECT_FALSE(Exists(root + "/gone-remotely.txt"));
    EXPECT_TRUE(Exists(root + "/keep.txt"));
    EXPECT_TRUE(disk.PathExists("/sync/keep.txt"));
    EXPECT_EQ(0, RecordedTime(root + "/gone-locally.txt"));
    EXPECT_EQ(0, RecordedTime(root + "/gone-remotely.txt"));
    EXPECT_EQ(0, RecordedTime(root + "/folder/inner.txt"));

    RunResult after = sync.Run();
    EXPECT_EQ(0, after.plannedBytes);
    EXPECT_EQ(0, after.remoteDeletes + after.localDeletes + after.uploads + after.downloads);
}

// The folder's include and exclude rules keep entries out of the run on both sides: an excluded
// file is neither uploaded nor downloaded, and a file that becomes excluded after it was synced
// is not deleted on the other side.
TEST_F(SyncJobTest, TheFolderRulesKeepExcludedEntriesOutOnBothSides)
{
    PutLocal(root + "/keep.txt", "keep");
    PutLocal(root + "/notes.skip", "local skip");
    PutLocal(root + "/cache/inner.txt", "cached");
    PutLocal(root + "/docs/a.txt", "doc a");
    PutLocal(root + "/docs/later.log", "synced first");
    PutRemote("/sync/remote.skip", "remote skip");
    PutRemote("/sync/cache/remote.txt", "remote cached");
    sync.folder.excludeFilesWildcard.values.Append("*.skip");
    sync.folder.excludeDirectoriesWildcard.values.Append("cache");

    RunResult first = sync.Run();
    EXPECT_EQ(0, first.downloads);
    EXPECT_EQ(0, first.remoteDeletes);
    EXPECT_EQ(0, first.localDeletes);
    EXPECT_EQ("keep", RemoteContent("/sync/keep.txt"));
    EXPECT_EQ("doc a", RemoteContent("/sync/docs/a.txt"));
    EXPECT_EQ("synced first", RemoteContent("/sync/docs/later.log"));
    EXPECT_FALSE(disk.PathExists("/sync/notes.skip"));
    EXPECT_FALSE(disk.PathExists("/sync/cache/inner.txt"));
    EXPECT_FALSE(Exists(root + "/remote.skip"));
    EXPECT_FALSE(Exists(root + "/cache/remote.txt"));
    // Nothing of the excluded entries is taken away either.
    EXPECT_EQ("remote skip", RemoteContent("/sync/remote.skip"));
    EXPECT_EQ("remote cached", RemoteContent("/sync/cache/remote.txt"));
    EXPECT_EQ("local skip", testutil::ReadFile(root + "/notes.skip"));
    EXPECT_EQ("cached", testutil::ReadFile(root + "/cache/inner.txt"));
    {
        SyncDB db;
        db.Open((root + "/.sync.db").c_str());
        EXPECT_TRUE(db.IsFileOrDirectoryExcluded((root + "/notes.skip").c_str()));
        EXPECT_TRUE(db.IsFileOrDirectoryExcluded((root + "/cache").c_str()));
        EXPECT_FALSE(db.IsFileOrDirectoryExcluded((root + "/keep.txt").c_str()));
    }
    EXPECT_EQ(0, RecordedTime(root + "/notes.skip"));
    EXPECT_NE(0, RecordedTime(root + "/docs/later.log"));

    // A synced file becomes excluded and then goes locally: the disk keeps its copy, and its row
    // is gone.
    sync.folder.excludeFilesWildcard.values.Append("*.log");
    ASSERT_EQ(0, unlink((root + "/docs/later.log").c_str()));
    RunResult second = sync.Run();
    EXPECT_EQ(0, second.remoteDeletes);
    EXPECT_EQ(0, second.localDeletes);
    EXPECT_EQ(0, second.uploads + second.downloads);
    EXPECT_EQ("synced first", RemoteContent("/sync/docs/later.log"));
    EXPECT_FALSE(Exists(root + "/docs/later.log"));
    EXPECT_EQ(0, RecordedTime(root + "/docs/later.log"));

    // Once the rule goes, the file is an ordinary remote-only file again and comes back.
    sync.folder.excludeFilesWildcard.values.Clear(true);
    sync.folder.excludeFilesWildcard.values.Append("*.skip");
    RunResult third = sync.Run();
    EXPECT_EQ(1, third.downloads);
    EXPECT_EQ(0, third.remoteDeletes);
    EXPECT_EQ("synced first", testutil::ReadFile(root + "/docs/later.log"));
}

TEST_F(SyncJobTest, AFolderWithoutItsSubFoldersIsSyncedOneLevelDeepAndTheRestIsLeftAlone)
{
    PutLocal(root + "/top.txt", "top");
    PutLocal(root + "/sub/local.txt", "local below");
    PutRemote("/sync/sub/remote.txt", "remote below");
    PutRemote("/sync/other/deep.txt", "remote other");
    sync.folder.includeSubdirs.value = false;

    RunResult first = sync.Run();
    EXPECT_EQ("top", RemoteContent("/sync/top.txt"));
    EXPECT_FALSE(disk.PathExists("/sync/sub/local.txt"));
    EXPECT_FALSE(Exists(root + "/sub/remote.txt"));
    EXPECT_FALSE(Exists(root + "/other"));
    EXPECT_EQ(0, first.remoteDeletes);
    EXPECT_EQ(0, first.localDeletes);
    EXPECT_EQ("remote below", RemoteContent("/sync/sub/remote.txt"));
    EXPECT_EQ("remote other", RemoteContent("/sync/other/deep.txt"));
    EXPECT_EQ("local below", testutil::ReadFile(root + "/sub/local.txt"));

    // With the sub-folders included again, both sides' copies meet.
    sync.folder.includeSubdirs.value = true;
    sync.Run();
    EXPECT_EQ("local below", RemoteContent("/sync/sub/local.txt"));
    EXPECT_EQ("remote below", testutil::ReadFile(root + "/sub/remote.txt"));
    EXPECT_EQ("remote other", testutil::ReadFile(root + "/other/deep.txt"));
}

TEST_F(SyncJobTest, ALocalFolderGoneRemotelyIsKeptWhileItHoldsLocalChanges)
{
    PutLocal(root + "/A/B/old.txt", "old");
    sync.Run();
    ASSERT_TRUE(disk.PathExists("/sync/A/B/old.txt"));
    // The folder goes on the disk while a new file appears deep inside it here, and the upload
    // of that file is refused.
    disk.Delete("/sync/A", 0, nullptr);
    PutLocal(root + "/A/B/new.txt", "only here");
    store.beforeOperation = [](const std::string& operation, const std::string& name) {
        if (operation == "WriteFile" && name.compare(0, 6, "FILES/") == 0) {
            CV_THROW(xConnectFailed, "refused by the test");
        }
    };
    sync.Run();
    store.beforeOperation = nullptr;
    EXPECT_EQ("only here", testutil::ReadFile(root + "/A/B/new.txt"));

    sync.Run();
    EXPECT_EQ("only here", RemoteContent("/sync/A/B/new.txt"));
    EXPECT_EQ("only here", testutil::ReadFile(root + "/A/B/new.txt"));
}

TEST_F(SyncJobTest, ARemoteEntryAlreadyGoneCountsAsDeleted)
{
    PutLocal(root + "/x.txt", "x");
    sync.Run();
    ASSERT_EQ(0, unlink((root + "/x.txt").c_str()));
    // Another client deleted the file between the plan and the deletion: the storage answers
    // that there is nothing to delete.
    store.beforeOperation = [](const std::string& operation, const std::string&) {
        if (operation == "DeleteFile") {
            CV_THROW(xFileNotFound, "deleted by another client");
        }
    };
    RunResult result = sync.Run();
    store.beforeOperation = nullptr;
    EXPECT_EQ(1, result.remoteDeletes);
    EXPECT_EQ(0, Reports("Sync: Failed to delete file", ExceptionError));
    EXPECT_EQ(0, RecordedTime(root + "/x.txt"));
}

// ---------------------------------------------------------------------------------------------
// Changes that keep the whole-second time

// An edit within the same second, or by a tool that keeps the time, changes the size: a size
// other than the recorded one counts as a change on either side, so such an edit is synced and
// never replaced or deleted by the other side's change.
TEST_F(SyncJobTest, ASizeOtherThanTheRecordedOneIsAChangeEvenAtTheSameTime)
{
    enum Remote { kUnchanged, kChangedLater, kDeleted, kSameTimeEdit };
    struct Case {
        const char* label;
        const char* localEdit;  // same time, other size (null: the local file is deleted)
        Remote remote;
        std::vector<std::string> localAfter;  // the file, then its conflict copy when there is one
        const char* remoteAfter;              // null: none
    };
    const Case cases[] = {
        {"edited here, disk unchanged", "edited here", kUnchanged, {"edited here"}, "edited here"},
        {"edited here, then changed on the disk",
         "edited here",
         kChangedLater,
         {"changed on the disk", "edited here"},
         "changed on the disk"},
        {"edited here, deleted on the disk", "edited here", kDeleted, {"edited here"}, "edited here"},
        {"deleted here, edited on the disk at the same time",
         nullptr,
         kSameTimeEdit,
         {"edited on the disk"},
         "edited on the disk"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "f" + std::to_string(++number);
        const std::string file = root + "/" + name + ".txt";
        const std::string remote = "/sync/" + name + ".txt";
        PutLocal(file, "synced", kLocalTime);
        sync.Run();
        ASSERT_EQ("synced", RemoteContent(remote));
        ASSERT_EQ(kLocalTime, RecordedTime(file));

        if (c.localEdit != nullptr) {
            PutLocal(file, c.localEdit, kLocalTime);
        } else {
            ASSERT_EQ(0, unlink(file.c_str()));
        }
        if (c.remote == kChangedLater) {
            PutRemote(remote, "changed on the disk", kLocalTime + 60);
        } else if (c.remote == kDeleted) {
            disk.Delete(remote.c_str(), 0, nullptr);
        } else if (c.remote == kSameTimeEdit) {
            PutRemote(remote, "edited on the disk", kLocalTime);
        }
        sync.Run();
        sync.Run();

        std::vector<std::string> held;
        if (Exists(file)) {
            held.push_back(testutil::ReadFile(file));
        }
        const std::string conflict = root + "/" + name + " - Conflict 1.txt";
        if (Exists(conflict)) {
            held.push_back(testutil::ReadFile(conflict));
        }
        EXPECT_EQ(c.localAfter, held);
        EXPECT_EQ(c.remoteAfter, RemoteContent(remote));
    }
}

// ---------------------------------------------------------------------------------------------
// Changes made here while a run goes on

// A local file the user changes (or makes) after the scan is neither replaced by a planned
// download nor deleted by a planned deletion, and a folder planned for deletion keeps what the
// run did not decide to delete; the next run sees the change, and both sides' versions stay.
TEST_F(SyncJobTest, ALocalChangeMadeDuringARunIsNeitherReplacedNorDeleted)
{
    enum Step { kNone, kChangeFile, kMakeFile, kAddToFolder };
    struct Case {
        const char* label;
        const char* file;        // below the sync folder
        const char* remoteEdit;  // the remote change the run plans for (null: the remote file goes)
        Step step;               // what the user does while the first download comes down
        bool excludedLog;        // the folder also holds a "keep.log" the rules exclude
    };
    const Case cases[] = {
        {"a file changed here while its remote version came down", "a/changed.txt", "remote edit", kChangeFile, false},
        {"a file made here while the remote-only file came down", "b/made.txt", nullptr, kMakeFile, false},
        {"a file changed here before its planned deletion", "c/edited.txt", nullptr, kChangeFile, false},
        {"a file added to a folder before the folder's planned deletion", "d/gone.txt", nullptr, kAddToFolder, false},
        {"an excluded file in a folder deleted remotely", "e/gone.txt", nullptr, kNone, true},
    };
    sync.folder.excludeFilesWildcard.values.Append("*.log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = root + "/" + c.file;
        const std::string folder = file.substr(0, file.rfind('/'));
        const std::string remoteFile = std::string("/sync/") + c.file;
        const std::string remoteFolder = remoteFile.substr(0, remoteFile.rfind('/'));
        const std::string trigger = remoteFolder + "-trigger.txt";
        if (c.step != kMakeFile) {
            PutLocal(file, "synced");
        }
        if (c.excludedLog) {
            PutLocal(folder + "/keep.log", "excluded here");
        }
        sync.Run();
        ASSERT_EQ(c.step != kMakeFile, disk.PathExists(remoteFile.c_str()));

        if (c.remoteEdit != nullptr) {
            PutRemote(remoteFile, c.remoteEdit, kRemoteTime + 100);
        } else if (c.step == kMakeFile) {
            PutRemote(remoteFile, "remote only");
        } else if (c.step == kChangeFile) {
            disk.Delete(remoteFile.c_str(), 0, nullptr);
        } else {
            disk.Delete(remoteFolder.c_str(), 0, nullptr);
        }
        // A download that comes before the deletions, during which the user acts.
        PutRemote(trigger, "trigger");
        std::string localVersion;
        bool acted = false;
        store.beforeOperation = [&](const std::string& operation, const std::string& name) {
            if (acted || operation != "ReadFile" || name.compare(0, 6, "FILES/") != 0 || c.step == kNone) {
                return;
            }
            acted = true;
            if (c.step == kAddToFolder) {
                localVersion = "added here";
                PutLocal(folder + "/late.txt", localVersion, kLocalTime + 7);
            } else {
                localVersion = c.step == kMakeFile ? "made here" : "changed here";
                PutLocal(file, localVersion, kLocalTime + 7);
            }
        };
        sync.Run();
        store.beforeOperation = nullptr;
        if (c.step == kAddToFolder) {
            EXPECT_EQ(localVersion, testutil::ReadFile(folder + "/late.txt"));
        } else if (c.step != kNone) {
            EXPECT_EQ(localVersion, testutil::ReadFile(file));
        }
        if (c.excludedLog) {
            EXPECT_EQ("excluded here", testutil::ReadFile(folder + "/keep.log"));
        }

        // The next run brings both sides' versions together; nothing is lost.
        sync.Run();
        sync.Run();
        if (c.step == kAddToFolder) {
            EXPECT_EQ(localVersion, RemoteContent(remoteFolder + "/late.txt"));
        } else if (c.step != kNone) {
            std::vector<std::string> held = {testutil::ReadFile(file)};
            const std::string conflict = file.substr(0, file.rfind('.')) + " - Conflict 1.txt";
            if (Exists(conflict)) {
                held.push_back(testutil::ReadFile(conflict));
            }
            std::sort(held.begin(), held.end());
            std::vector<std::string> expected = {localVersion};
            if (c.remoteEdit != nullptr || c.step == kMakeFile) {
                expected.push_back(c.remoteEdit != nullptr ? c.remoteEdit : "remote only");
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(expected, held);
            EXPECT_EQ(testutil::ReadFile(file), RemoteContent(remoteFile));
        }
        if (c.excludedLog) {
            EXPECT_EQ("excluded here", testutil::ReadFile(folder + "/keep.log"));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Conflicts

TEST_F(SyncJobTest, BothSidesChangedKeepsTheLocalVersionUnderTheNextFreeConflictName)
{
    PutLocal(root + "/report.txt", "first");
    sync.Run();
    ASSERT_EQ("first", RemoteContent("/sync/report.txt"));

    PutLocal(root + "/report.txt", "local edit", kLocalTime + 100);
    PutRemote("/sync/report.txt", "remote edit", kRemoteTime + 100);
    // Number 1 is taken by an unrelated file.
    PutLocal(root + "/report - Conflict 1.txt", "older conflict");

    sync.Run();
    EXPECT_EQ("remote edit", testutil::ReadFile(root + "/report.txt"));
    EXPECT_EQ("local edit", testutil::ReadFile(root + "/report - Conflict 2.txt"));
    EXPECT_EQ("older conflict", testutil::ReadFile(root + "/report - Conflict 1.txt"));
    EXPECT_EQ(kRemoteTime + 100, MTime(root + "/report.txt"));

    // The conflict copies are ordinary new files for the next run.
    sync.Run();
    EXPECT_EQ("local edit", RemoteContent("/sync/report - Conflict 2.txt"));
}

int RefuseRename(const char*, const char*)
{
    errno = EACCES;
    return -1;
}

TEST_F(SyncJobTest, AConflictWhoseLocalFileCannotBeMovedAsideSkipsTheDownload)
{
    PutLocal(root + "/notes.txt", "first");
    sync.Run();
    ASSERT_EQ("first", RemoteContent("/sync/notes.txt"));

    PutLocal(root + "/notes.txt", "local edit", kLocalTime + 100);
    PutRemote("/sync/notes.txt", "remote edit", kRemoteTime + 100);
    SyncJob::LocalRenameFunction previous = SyncJob::SetLocalRenameFunctionForTesting(&RefuseRename);
    sync.Run();
    SyncJob::SetLocalRenameFunctionForTesting(previous);
    // The local change is not overwritten, nothing else appeared, and the row still holds the
    // old agreement, so the next run sees the conflict again.
    EXPECT_EQ("local edit", testutil::ReadFile(root + "/notes.txt"));
    EXPECT_EQ("remote edit", RemoteContent("/sync/notes.txt"));
    EXPECT_EQ((std::vector<std::string>{".sync.db", "notes.txt"}), testutil::SortedEntries(root));
    EXPECT_EQ(kLocalTime, RecordedTime(root + "/notes.txt"));

    sync.Run();
    EXPECT_EQ("remote edit", testutil::ReadFile(root + "/notes.txt"));
    EXPECT_EQ("local edit", testutil::ReadFile(root + "/notes - Conflict 1.txt"));
}

// ---------------------------------------------------------------------------------------------
// The sync folder's own path

// A relative sync folder (an old settings file can hold one) resolves against whatever folder the
// process runs in. Its run is refused with an error before anything on either side is touched,
// and dropping the folder from the settings does not delete the state database it may name.
TEST_F(SyncJobTest, ARelativeSyncFolderIsRefusedAndNothingIsTouched)
{
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(root.c_str()));
    struct RestoreCwd {
        const char* path;
        ~RestoreCwd() { EXPECT_EQ(0, chdir(path)); }
    } restore{previous};

    PutLocal(root + "/rel/local.txt", "local");
    ASSERT_TRUE(testutil::WriteFile(root + "/rel/.sync.db", "someone's state"));
    PutRemote("/sync/remote.txt", "remote");
    const std::vector<std::string> localBefore = testutil::SortedEntries(root + "/rel");

    for (const char* path : {"rel", "./rel", "rel/", "", "missing/folder"}) {
        SCOPED_TRACE(path);
        SyncRun relative(&disk, path, "/fresh");
        CVException refused(xFailed);
        try {
            relative.Run(true);
            ADD_FAILURE() << "the run was not refused";
        } catch (CVException& e) {
            refused = e;
        }
        EXPECT_EQ(xInvalidPath, refused.code);
        EXPECT_NE(std::string::npos, std::string(refused.errorDetails).find("not an absolute path"))
            << refused.errorDetails;
        EXPECT_FALSE(disk.PathExists("/fresh")) << "no remote folder is made";
        EXPECT_FALSE(disk.PathExists("/fresh/local.txt"));
        EXPECT_EQ(localBefore, testutil::SortedEntries(root + "/rel"));
        EXPECT_TRUE(testutil::ReadFile(root + "/rel/.sync.db") == "someone's state") << "the state database is kept";
        EXPECT_FALSE(Exists(root + "/missing")) << "no local folder is made";
    }

    SyncManager::DeleteSyncDatabaseFromFolder("rel");
    EXPECT_TRUE(testutil::ReadFile(root + "/rel/.sync.db") == "someone's state") << "the state database is kept";
    EXPECT_EQ(1, Reports("The sync database was not removed", ExceptionError));

    // The same folder given by its absolute path syncs.
    SyncRun absolute(&disk, root + "/rel", "/sync");
    absolute.Run(true);
    EXPECT_EQ("remote", testutil::ReadFile(root + "/rel/remote.txt"));
    EXPECT_EQ("local", RemoteContent("/sync/local.txt"));
}

// ---------------------------------------------------------------------------------------------
// Remote names

TEST(SyncJobNamesTest, OnlyPlainNamesMayBecomeLocalNames)
{
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"a.txt", true}, {".hidden", true}, {"...", true}, {"a b", true},   {"", false},
        {".", false},    {"..", false},     {"a/b", false}, {"/", false},   {std::string("a\0b", 3), false},
        {"../x", false}, {std::string("\0", 1), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.safe, SyncJob::IsSafeRemoteName(c.name.data(), c.name.size())) << "[" << c.name << "]";
    }
}

// A disk whose listing of one folder also names entries no layout should list: their names
// come from storage and are hostile.
class HostileListingDisk : public disktest::AdvTestDisk {
public:
    using disktest::AdvTestDisk::AdvTestDisk;
    std::string folder;
    std::vector<std::string> extraPaths;

    DirectoryList* GetDirectoryListing(const char* path, bool* found) override
    {
        DirectoryList* list = disktest::AdvTestDisk::GetDirectoryListing(path, found);
        if (folder == path) {
            for (const std::string& extra : extraPaths) {
                DirectoryEntry* entry = list->AddEntry(extra.c_str(), false, 4, kRemoteTime, 0);
                entry->SetLocalModifiedTime(kRemoteTime);
            }
        }
        return list;
    }
};

TEST(SyncJobHostileNamesTest, RemoteNamesThatCannotBeLocalNamesAreSkippedAndReported)
{
    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    RestoreTask::SetOnlineQueryForTesting([] { return true; });
    Pauses pauses;
    TempDir cache;
    TempDir outer;
    const std::string root = outer.Path() + "/folder";
    ASSERT_TRUE(ForceCreateDirectory(root.c_str(), 0xFFFFFFFFu, 0xFFFFFFFFu));
    MemoryStorageRequest store;
    disktest::StoreCopyRelay relay(&store);
    HostileListingDisk disk(&store, &relay);
    disk.Configure(cache.Path());
    disk.CreateDirectoryRecursive("/sync/inner", 0);
    bindingtest::PatternSource source("good", 4);
    CStr attributes;
    attributes.SetInt64KV("mtime", static_cast<long>(kRemoteTime));
    disk.WriteFile("/sync/good.txt", 4, bindingtest::PatternSource::Read, &source, true, true, &attributes, nullptr,
                   nullptr, 0, nullptr);
    disk.folder = "/sync";
    disk.extraPaths = {"/sync/..", "/sync/.", "/sync/", "/sync/inner/../../escape", "/sync/a/b"};

    SyncRun sync(&disk, root, "/sync");
    RunResult result = sync.Run();
    EXPECT_EQ(1, result.downloads);
    EXPECT_EQ((std::vector<std::string>{"/sync/..", "/sync/.", "/sync/", "/sync/inner/../../escape", "/sync/a/b"}),
              result.skippedRemoteNames);
    EXPECT_EQ("good", testutil::ReadFile(root + "/good.txt"));
    EXPECT_EQ((std::vector<std::string>{"folder"}), testutil::SortedEntries(outer.Path()));
    int reported = 0;
    for (const auto& report : sink.reports) {
        reported += report.text.compare(0, 24, "Sync: Skipping remote fi") == 0 ? 1 : 0;
    }
    EXPECT_EQ(5, reported);
    SetDebugMonitorApp(nullptr);
    RestoreTask::SetOnlineQueryForTesting(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Retries, the quiet rule, cancel

TEST_F(SyncJobTest, AnUploadThatMakesNoProgressIsAttemptedRetryCountPlusOneTimes)
{
    PutLocal(root + "/a.txt", "content");
    disk.CreateDirectoryRecursive("/sync", 0);
    // Every object write is refused.
    store.beforeOperation = [](const std::string& operation, const std::string& name) {
        if (operation == "WriteFile" && name.compare(0, 6, "FILES/") == 0) {
            CV_THROW(xConnectFailed, "refused by the test");
        }
    };
    sync.Run();
    EXPECT_EQ(2, Reports("Sync: Upload Retry", ExceptionWarning));
    EXPECT_EQ(1, Reports("Sync: Failed to upload file", ExceptionError));
    EXPECT_FALSE(disk.PathExists("/sync/a.txt"));
    // No row: the next run uploads it again.
    EXPECT_EQ(0, RecordedTime(root + "/a.txt"));
    store.beforeOperation = nullptr;
    sync.Run();
    EXPECT_EQ("content", RemoteContent("/sync/a.txt"));
}

// Writes of file content that take the given numbers of bytes from their source, one number
// per write, and then break off; once the numbers are used up writes go through.
class BreakingWriteStore : public MemoryStorageRequest {
public:
    std::vector<int64_t> breakAfter;
    int contentWrites = 0;

    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) override
    {
        if (std::string(path).compare(0, 6, "FILES/") == 0 && contentWrites < static_cast<int>(breakAfter.size())) {
            int64_t limit = breakAfter[contentWrites++];
            std::vector<char> buffer(1024);
            for (int64_t taken = 0; taken < limit;) {
                int produced = 0;
                if (!dataSource(buffer.data(), &produced, static_cast<int>(std::min<int64_t>(1024, limit - taken)),
                                sourceContext) ||
                    produced == 0) {
                    break;
                }
                taken += produced;
            }
            CV_THROW(xRecvDisconnected, "Connection broken by the test");
        }
        return MemoryStorageRequest::WriteFile(path, length, dataSource, sourceContext, wantModifiedTime,
                                               extraHeaders, etagOut);
    }
};

TEST(SyncJobRetryTest, AnAttemptThatGetsFurtherThanEveryEarlierOneDoesNotCount)
{
    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    RestoreTask::SetOnlineQueryForTesting([] { return true; });
    Pauses pauses;
    TempDir cache;
    TempDir local;
    BreakingWriteStore store;
    disktest::StoreCopyRelay relay(&store);
    disktest::AdvTestDisk disk(&store, &relay);
    disk.Disk()->retryCount.value = 2;
    disk.Configure(cache.Path());
    disk.CreateDirectoryRecursive("/sync", 0);
    PutLocal(local.Path() + "/big.bin", std::string(200000, 'q'));

    // Three attempts that each get further, then three that get nowhere new: with retryCount 2
    // the three counted ones end it.
    store.breakAfter = {20000, 40000, 60000, 60000, 10000, 0, 0, 0, 0};
    SyncRun sync(&disk, local.Path(), "/sync");
    sync.Run();
    EXPECT_EQ(6, store.contentWrites);
    EXPECT_FALSE(disk.PathExists("/sync/big.bin"));
    int retries = 0;
    int failures = 0;
    for (const auto& report : sink.reports) {
        retries += report.text.compare(0, 18, "Sync: Upload Retry") == 0 ? 1 : 0;
        failures += report.text.compare(0, 27, "Sync: Failed to upload file") == 0 ? 1 : 0;
    }
    EXPECT_EQ(5, retries);
    EXPECT_EQ(1, failures);

    // Progress on the last allowed attempt buys one more, which succeeds.
    store.contentWrites = 0;
    store.breakAfter = {0, 0, 5000};
    sync.Run();
    EXPECT_EQ(3, store.contentWrites);
    EXPECT_TRUE(disk.PathExists("/sync/big.bin"));
    SetDebugMonitorApp(nullptr);
    RestoreTask::SetOnlineQueryForTesting(nullptr);
}

TEST_F(SyncJobTest, AFileBeingWrittenWaitsUntilQuietForFifteenSeconds)
{
    disktest::SettableClock clock(kLocalTime);
    Pauses::Clock() = &clock;
    PutLocal(root + "/busy.txt", "busy", kLocalTime);
    sync.Run();
    // 0.5 s + 0.5 s per round, the clock moving 1 s per round: 15 rounds.
    EXPECT_EQ(30, Pauses::Count(500));
    EXPECT_EQ("busy", RemoteContent("/sync/busy.txt"));
}

TEST_F(SyncJobTest, AFileThatNeverGoesQuietIsUploadedAfterSixtyOneRounds)
{
    disktest::SettableClock clock(kLocalTime);
    PutLocal(root + "/busy.txt", "busy", kLocalTime);
    sync.Run();
    EXPECT_EQ(122, Pauses::Count(500));
    EXPECT_EQ("busy", RemoteContent("/sync/busy.txt"));
}

TEST_F(SyncJobTest, CancelStopsTheRunAndKeepsTheRows)
{
    PutLocal(root + "/kept.txt", "kept");
    sync.Run();
    disktest::SettableClock clock(kLocalTime);
    PutLocal(root + "/a.txt", "a", kLocalTime);
    PutLocal(root + "/b.txt", "b", kLocalTime);
    PutRemote("/sync/r.txt", "r");
    // The run is cancelled while it waits for the first file to go quiet.
    Pauses::OnPause() = [&](unsigned int) {
        if (sync.current != nullptr) {
            sync.current->SetCancel();
        }
    };
    sync.Run();
    Pauses::OnPause() = nullptr;
    EXPECT_FALSE(disk.PathExists("/sync/a.txt"));
    EXPECT_FALSE(disk.PathExists("/sync/b.txt"));
    EXPECT_FALSE(Exists(root + "/r.txt"));
    EXPECT_EQ(kLocalTime, RecordedTime(root + "/kept.txt"));

    RunResult pre = sync.Run(false, [](QueuedSyncOperation& operation) { operation.SetCancel(); });
    EXPECT_EQ(0, pre.uploads + pre.downloads);
    EXPECT_FALSE(Exists(root + "/r.txt"));
    EXPECT_EQ(kLocalTime, RecordedTime(root + "/kept.txt"));
}

// ---------------------------------------------------------------------------------------------
// A sync folder that another user owns
//
// The service runs as root; the folder's owner (uid 65534 here) can change any name in it at any
// moment. Nothing of root's may reach that user through the run: not a file handed over, not a
// file's content stored on the disk.

struct RootOnlyFile {
    TempDir folder;
    std::string path = folder / "secret";
    RootOnlyFile()
    {
        EXPECT_TRUE(testutil::WriteFile(path, "root only"));
        EXPECT_EQ(0, chmod(path.c_str(), 0600));
    }
    void ExpectUntouched() const
    {
        struct stat info = {};
        ASSERT_EQ(0, lstat(path.c_str(), &info));
        EXPECT_EQ(0u, info.st_uid);
        EXPECT_EQ(0u, info.st_gid);
        EXPECT_EQ(0600u, info.st_mode & 07777);
        EXPECT_EQ("root only", testutil::ReadFile(path));
    }
};

uid_t Owner(const std::string& path)
{
    struct stat info = {};
    lstat(path.c_str(), &info);
    return info.st_uid;
}

TEST_F(SyncJobTest, TheStateDatabaseGoesToTheFolderOwnerButNothingPlantedUnderItsNamesDoes)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    RootOnlyFile secret;
    ASSERT_EQ(0, chown(root.c_str(), 65534, 65534));
    struct Plant {
        const char* name;
        bool hardLink;
    };
    // A first run makes the remote folder; a later run that finds the database gone makes it
    // anew. (The database library itself removes a stale journal or write-ahead file when it
    // finds the database empty; the shared-memory file stays.)
    sync.Run();
    for (const Plant& plant : {Plant{".sync.db-shm", false}, Plant{".sync.db-shm", true}}) {
        SCOPED_TRACE(std::string(plant.name) + (plant.hardLink ? " as a second name of the file" : " as a link"));
        for (const char* name : {".sync.db", ".sync.db-journal", ".sync.db-shm", ".sync.db-wal"}) {
            unlink((root + "/" + name).c_str());
        }
        const std::string planted = root + "/" + plant.name;
        ASSERT_EQ(0, plant.hardLink ? link(secret.path.c_str(), planted.c_str())
                                    : symlink(secret.path.c_str(), planted.c_str()));
        sync.Run();
        secret.ExpectUntouched();
        EXPECT_EQ(65534u, Owner(root + "/.sync.db"));
        unlink(planted.c_str());
    }
}

// A link planted at the database's own name leads the run into no database elsewhere: it is
// replaced by a database of the folder's own.
TEST_F(SyncJobTest, ALinkPlantedAsTheStateDatabaseIsReplacedNotWrittenThrough)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    TempDir rootOnly;
    const std::string other = rootOnly / "other.db";
    {
        SyncDB db;
        db.Open(other.c_str());
        db.AddOrUpdateFileOrDirectory("/elsewhere/kept.txt", 7, 7);
    }
    ASSERT_EQ(0, chmod(other.c_str(), 0600));
    const std::string before = testutil::ReadFile(other);
    ASSERT_EQ(0, chown(root.c_str(), 65534, 65534));
    // A first run makes the remote folder (a run that has to make it starts afresh anyway).
    sync.Run();
    ASSERT_EQ(0, unlink((root + "/.sync.db").c_str()));
    ASSERT_EQ(0, symlink(other.c_str(), (root + "/.sync.db").c_str()));
    PutLocal(root + "/a.txt", "a");
    sync.Run();
    EXPECT_TRUE(before == testutil::ReadFile(other)) << "the other database was written to";
    EXPECT_EQ(0u, Owner(other));
    struct stat info = {};
    ASSERT_EQ(0, lstat((root + "/.sync.db").c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(65534u, info.st_uid);
    EXPECT_EQ(kLocalTime, RecordedTime(root + "/a.txt"));
}

TEST_F(SyncJobTest, AnUploadReadsOnlyTheFileTheScanSawWhateverTheFolderOwnerSwapsIn)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    RootOnlyFile secret;
    ASSERT_EQ(0, mkdir((secret.folder / "sub").c_str(), 0700));
    ASSERT_TRUE(testutil::WriteFile(secret.folder / "sub/a.txt", "root only"));
    ASSERT_EQ(0, chown(root.c_str(), 65534, 65534));
    disktest::SettableClock clock(kLocalTime);
    Pauses::Clock() = &clock;

    // Each swap is made while the run waits for the file to go quiet, after the scan saw the
    // user's own file and before the upload opens it.
    struct Swap {
        const char* what;
        std::function<void()> make;
    };
    const std::string file = root + "/sub/a.txt";
    const std::vector<Swap> swaps = {
        {"the file for a link",
         [&] {
             EXPECT_EQ(0, unlink(file.c_str()));
             EXPECT_EQ(0, symlink(secret.path.c_str(), file.c_str()));
         }},
        {"the file for a second name of another file",
         [&] {
             EXPECT_EQ(0, unlink(file.c_str()));
             EXPECT_EQ(0, link(secret.path.c_str(), file.c_str()));
         }},
        {"its folder for a link",
         [&] {
             EXPECT_EQ(0, rename((root + "/sub").c_str(), (root + "/moved").c_str()));
             EXPECT_EQ(0, symlink((secret.folder / "sub").c_str(), (root + "/sub").c_str()));
         }},
    };
    int round = 0;
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.what);
        const std::string base = "/case" + std::to_string(++round);
        const std::string remote = base + "/sub/a.txt";
        SyncRun sync(&disk, root, base);
        clock.Set(kLocalTime);
        PutLocal(file, "the user's", kLocalTime);
        bool swapped = false;
        Pauses::OnPause() = [&](unsigned int) {
            if (!swapped) {
                swapped = true;
                swap.make();
            }
        };
        sync.Run();
        Pauses::OnPause() = nullptr;
        EXPECT_TRUE(swapped);
        EXPECT_TRUE(!disk.PathExists(remote.c_str()) || RemoteContent(remote) != "root only");
        secret.ExpectUntouched();
        // Back to a plain folder for the next case.
        unlink((root + "/sub").c_str());
        unlink(file.c_str());
        rmdir((root + "/sub").c_str());
        unlink((root + "/moved/a.txt").c_str());
        rmdir((root + "/moved").c_str());
    }
}

// A file deleted on the disk is deleted locally by its name in the folder the scan entered: the
// folder turned into a link meanwhile (while an upload of the run waits for another file to go
// quiet) leads the delete to nothing of root's.
TEST_F(SyncJobTest, ALocalDeleteNeverFollowsAFolderTurnedIntoALink)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    TempDir rootOnly;
    PutLocal(root + "/sub/victim.txt", "v");
    sync.Run();
    ASSERT_TRUE(disk.PathExists("/sync/sub/victim.txt"));
    disk.Delete("/sync/sub/victim.txt", 0, nullptr);
    // The root-only file of the same name, size and time as the one the scan will see.
    PutLocal(rootOnly / "victim.txt", "r");
    ASSERT_EQ(0, chmod((rootOnly / "victim.txt").c_str(), 0600));
    ASSERT_EQ(0, chown(root.c_str(), 65534, 65534));
    disktest::SettableClock clock(kLocalTime);
    Pauses::Clock() = &clock;
    PutLocal(root + "/busy.txt", "busy", kLocalTime);
    bool swapped = false;
    Pauses::OnPause() = [&](unsigned int) {
        if (!swapped) {
            swapped = true;
            EXPECT_EQ(0, rename((root + "/sub").c_str(), (root + "/moved").c_str()));
            EXPECT_EQ(0, symlink(rootOnly.Path().c_str(), (root + "/sub").c_str()));
        }
    };
    RunResult result = sync.Run();
    Pauses::OnPause() = nullptr;
    EXPECT_TRUE(swapped);
    EXPECT_EQ(1, result.localDeletes);
    EXPECT_EQ("r", testutil::ReadFile(rootOnly / "victim.txt"));
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// A link put at a download's name after the scan (while an upload waits for another file to go
// quiet) is not opened: not even to see whether some program is writing the file it points at.
TEST_F(SyncJobTest, ADownloadNeverOpensWhatALinkSwappedInAtItsNameLeadsTo)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    RootOnlyFile secret;
    ASSERT_EQ(0, chown(root.c_str(), 65534, 65534));
    PutRemote("/sync/new.txt", "remote");
    disktest::SettableClock clock(kLocalTime);
    Pauses::Clock() = &clock;
    PutLocal(root + "/busy.txt", "busy", kLocalTime);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, secret.path.c_str(), IN_OPEN | IN_MODIFY | IN_ATTRIB), 0);
    bool swapped = false;
    Pauses::OnPause() = [&](unsigned int) {
        if (!swapped) {
            swapped = true;
            EXPECT_EQ(0, symlink(secret.path.c_str(), (root + "/new.txt").c_str()));
        }
    };
    {
        struct Unhook {
            ~Unhook() { Pauses::OnPause() = nullptr; }
        } unhook;
        EXPECT_NO_THROW(sync.Run());
    }
    EXPECT_TRUE(swapped);
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the file the link leads to was opened";
    close(watch);
    secret.ExpectUntouched();
    struct stat info = {};
    ASSERT_EQ(0, lstat((root + "/new.txt").c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the user's own change made during the run is not replaced";
}

// The sync folder is looked up once, when the run starts. Its owner may turn it into a link
// while the run works (here while an upload waits for a file to go quiet): the downloads, the
// local deletes and the state database's side files of that run all stay in the folder it
// started in, and nothing is made, changed or removed where the link points.
TEST_F(SyncJobTest, ASyncFolderTurnedIntoALinkDuringTheRunLeadsNothingThere)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    TempDir parent;
    TempDir rootOnly;
    const std::string folder = parent / "sync";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    SyncRun run(&disk, folder, "/held");
    PutLocal(folder + "/gone.txt", "g");
    run.Run();
    ASSERT_TRUE(disk.PathExists("/held/gone.txt"));
    disk.Delete("/held/gone.txt", 0, nullptr);
    PutRemote("/held/new.txt", "remote");
    // Root's file of the same name, size and time as the one the scan sees.
    PutLocal(rootOnly / "gone.txt", "r");
    ASSERT_EQ(0, chmod((rootOnly / "gone.txt").c_str(), 0600));
    const std::vector<std::string> before = Names(rootOnly.Path());
    ASSERT_EQ(0, chown(parent.Path().c_str(), 65534, 65534));
    ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
    disktest::SettableClock clock(kLocalTime);
    Pauses::Clock() = &clock;
    PutLocal(folder + "/busy.txt", "busy", kLocalTime);
    bool swapped = false;
    Pauses::OnPause() = [&](unsigned int) {
        if (!swapped) {
            swapped = true;
            EXPECT_EQ(0, rename(folder.c_str(), (parent / "moved").c_str()));
            EXPECT_EQ(0, symlink(rootOnly.Path().c_str(), folder.c_str()));
        }
    };
    RunResult result;
    {
        struct Unhook {
            ~Unhook() { Pauses::OnPause() = nullptr; }
        } unhook;
        EXPECT_NO_THROW(result = run.Run());
    }
    EXPECT_TRUE(swapped);
    EXPECT_EQ(1, result.downloads);
    EXPECT_EQ(1, result.localDeletes);
    EXPECT_EQ(before, Names(rootOnly.Path()));
    EXPECT_EQ("r", testutil::ReadFile(rootOnly / "gone.txt"));
    EXPECT_EQ(0u, Owner(rootOnly / "gone.txt"));
    // The run did its work in the folder it started in.
    EXPECT_EQ("remote", testutil::ReadFile(parent / "moved/new.txt"));
    EXPECT_FALSE(Exists(parent / "moved/gone.txt"));
}

// The owner of the folder above a sync folder may replace the sync folder by a link before a
// run. A link of theirs to a folder of their own is followed, as a folder chosen through a link
// always was; one to a folder of root's is refused, and nothing of the run lands there.
TEST_F(SyncJobTest, ASyncFolderReplacedByAUsersLinkLeadsOnlyIntoThatUsersOwnFolder)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    TempDir parent;
    TempDir rootOnly;
    const std::string folder = parent / "sync";
    const std::string moved = parent / "moved";
    ASSERT_EQ(0, mkdir(moved.c_str(), 0755));
    ASSERT_EQ(0, chown(parent.Path().c_str(), 65534, 65534));
    ASSERT_EQ(0, chown(moved.c_str(), 65534, 65534));
    PutRemote("/chosen/new.txt", "remote");
    SyncRun run(&disk, folder, "/chosen");
    auto linkAs = [&](const std::string& target) {
        unlink(folder.c_str());
        ASSERT_EQ(0, symlink(target.c_str(), folder.c_str()));
        ASSERT_EQ(0, lchown(folder.c_str(), 65534, 65534));
    };

    linkAs(rootOnly.Path());
    EXPECT_THROW(run.Run(), CVException);
    EXPECT_TRUE(Names(rootOnly.Path()).empty());

    linkAs("moved");
    EXPECT_NO_THROW(run.Run());
    EXPECT_EQ("remote", testutil::ReadFile(moved + "/new.txt"));
    EXPECT_EQ(65534u, Owner(moved + "/new.txt"));
    EXPECT_TRUE(Names(rootOnly.Path()).empty());
}

// A missing sync folder is made by the run. A folder above it that its owner swaps for a link to
// a folder of root's, once or again and again, makes the run refuse or make the folder where the
// path really is: nothing is made, probed or synced in root's folder.
TEST_F(SyncJobTest, AMissingSyncFolderIsMadeOnlyWhereItsPathReallyLeads)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    TempDir home;
    TempDir rootOnly;
    ASSERT_EQ(0, chmod(rootOnly.Path().c_str(), 0700));
    const std::string area = home / "area";
    ASSERT_EQ(0, mkdir(area.c_str(), 0755));
    ASSERT_EQ(0, chown(home.Path().c_str(), 65534, 65534));
    ASSERT_EQ(0, chown(area.c_str(), 65534, 65534));
    ASSERT_EQ(0, symlink(rootOnly.Path().c_str(), (home / "linked").c_str()));
    ASSERT_EQ(0, lchown((home / "linked").c_str(), 65534, 65534));
    PutRemote("/made/new.txt", "remote");

    SyncRun throughLink(&disk, home / "linked/sync", "/made");
    EXPECT_THROW(throughLink.Run(), CVException);
    EXPECT_TRUE(Names(rootOnly.Path()).empty());

    const int kRuns = 24;
    std::vector<bool> ran(kRuns, false);
    {
        LinkSwapLoop swapping(area, rootOnly.Path());
        ASSERT_TRUE(swapping.Started());
        for (int i = 0; i < kRuns; ++i) {
            SyncRun run(&disk, area + "/sync" + std::to_string(i), "/made");
            try {
                run.Run();
                ran[i] = true;
            } catch (CVException&) {
                // Refused: the folder above was the link when the run looked.
            }
        }
    }
    EXPECT_TRUE(Names(rootOnly.Path()).empty());
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        const std::string made = area + "/sync" + std::to_string(i);
        if (ran[i]) {
            EXPECT_EQ("remote", testutil::ReadFile(made + "/new.txt"));
            EXPECT_EQ(65534u, Owner(made)) << "made for the owner of the folder it is in";
        }
    }
}

// A link swapped in at the state database's name at the very moment the run opens it (after it
// looked at what stood there) is refused, never written through, and a database of the
// folder's own is made in its place.
TEST_F(SyncJobTest, ALinkSwappedInAsTheStateDatabaseOpensIsNotWrittenThrough)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    TempDir rootOnly;
    const std::string other = rootOnly / "other.db";
    {
        SyncDB db;
        db.Open(other.c_str());
        db.AddOrUpdateFileOrDirectory("/elsewhere/kept.txt", 7, 7);
    }
    ASSERT_EQ(0, chmod(other.c_str(), 0600));
    const std::string before = testutil::ReadFile(other);
    ASSERT_EQ(0, chown(root.c_str(), 65534, 65534));
    sync.Run();
    PutLocal(root + "/a.txt", "a");
    struct Unhook {
        ~Unhook() { SyncJob::OnOpenSyncDbForTesting() = nullptr; }
    } unhook;
    bool swapped = false;
    SyncJob::OnOpenSyncDbForTesting() = [&] {
        swapped = true;
        EXPECT_EQ(0, unlink((root + "/.sync.db").c_str()));
        EXPECT_EQ(0, symlink(other.c_str(), (root + "/.sync.db").c_str()));
    };
    EXPECT_NO_THROW(sync.Run());
    SyncJob::OnOpenSyncDbForTesting() = nullptr;
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(before == testutil::ReadFile(other)) << "the other database was written to";
    EXPECT_EQ(0u, Owner(other));
    EXPECT_EQ(std::vector<std::string>{"other.db"}, Names(rootOnly.Path()));
    struct stat info = {};
    ASSERT_EQ(0, lstat((root + "/.sync.db").c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(65534u, info.st_uid);
    EXPECT_EQ(kLocalTime, RecordedTime(root + "/a.txt"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Storage faults

TEST(SyncJobFaultTest, ARunUnderStorageFaultsLosesNothingAndTheNextRunsConverge)
{
    testutil::CleanDebugSink clean;
    Pauses pauses;
    RestoreTask::SetOnlineQueryForTesting([] { return true; });
    auto put = [](disktest::AdvTestDisk& disk, const char* path, const std::string& content, int64_t time) {
        std::string text(path);
        disk.CreateDirectoryRecursive(text.substr(0, text.rfind('/')).c_str(), 0);
        bindingtest::PatternSource source(content, static_cast<int64_t>(content.size()));
        CStr attributes;
        attributes.SetInt64KV("mtime", static_cast<long>(time));
        disk.WriteFile(path, source.size, bindingtest::PatternSource::Read, &source, true, true, &attributes, nullptr,
                       nullptr, 0, nullptr);
    };
    auto read = [](disktest::AdvTestDisk& disk, const char* path) {
        std::string data;
        try {
            disk.ReadFile(path, bindingtest::AppendData, &data, true, true, 0);
        } catch (CVException& e) {
            return std::string("failed: ") + e.errorDetails.GetString();
        }
        return data;
    };
    // One case: both sides agree on keep.txt and del.txt; then up.txt is new here, del.txt gone
    // here, down.txt new on the disk and keep.txt changed there. The run goes with the fault
    // armed; afterwards a disk that starts afresh reads everything, nothing local is lost, and
    // two runs without faults bring both sides to the same state.
    auto runCase = [&](FaultInjectingStorageRequest::Fault fault, int index, int& calls) {
        MemoryStorageRequest store;
        FaultInjectingStorageRequest faults(store);
        disktest::StoreCopyRelay relay(&faults);
        TempDir cache;
        TempDir folder;
        const std::string root = folder.Path();
        {
            disktest::AdvTestDisk disk(&faults, &relay);
            disk.Disk()->retryCount.value = 0;
            disk.Configure(cache.Path());
            PutLocal(root + "/keep.txt", "keep");
            PutLocal(root + "/del.txt", "del");
            SyncRun(&disk, root, "/sync").Run();
            PutLocal(root + "/up.txt", "up");
            ASSERT_EQ(0, unlink((root + "/del.txt").c_str()));
            put(disk, "/sync/down.txt", "down", kRemoteTime);
            put(disk, "/sync/keep.txt", "changed", kRemoteTime);
            disk.GetDirectoryCache()->FlushDirtyDirectories();

            faults.Arm(fault, index);
            try {
                SyncRun(&disk, root, "/sync").Run();
            } catch (CVException&) {
                // A run may end early; what it left is checked below.
            }
            calls = faults.Calls();
            faults.Disarm();
            disk.GetDirectoryCache()->FlushDirtyDirectories();
            disk.Shutdown();
        }
        EXPECT_EQ("up", testutil::ReadFile(root + "/up.txt"));
        const std::string keep = testutil::ReadFile(root + "/keep.txt");
        EXPECT_TRUE(keep == "keep" || keep == "changed") << keep;
        EXPECT_TRUE(testutil::SortedEntries(root).size() <= 4u);  // no temporary file left behind
        {
            TempDir freshCache;
            disktest::AdvTestDisk fresh(&faults, &relay);
            fresh.Disk()->retryCount.value = 0;
            fresh.Configure(freshCache.Path());
            EXPECT_EQ("changed", read(fresh, "/sync/keep.txt"));
            EXPECT_EQ("down", read(fresh, "/sync/down.txt"));
            if (fresh.PathExists("/sync/up.txt")) {
                EXPECT_EQ("up", read(fresh, "/sync/up.txt"));
            }
            SyncRun(&fresh, root, "/sync").Run();
            SyncRun(&fresh, root, "/sync").Run();
            fresh.GetDirectoryCache()->FlushDirtyDirectories();
            EXPECT_EQ("up", read(fresh, "/sync/up.txt"));
            EXPECT_FALSE(fresh.PathExists("/sync/del.txt"));
            EXPECT_EQ("changed", testutil::ReadFile(root + "/keep.txt"));
            EXPECT_EQ("down", testutil::ReadFile(root + "/down.txt"));
            EXPECT_FALSE(Exists(root + "/del.txt"));
            fresh.Shutdown();
        }
    };
    int calls = 0;
    runCase(FaultInjectingStorageRequest::Fault::None, 0, calls);
    ASSERT_GT(calls, 0);
    for (auto fault : {FaultInjectingStorageRequest::Fault::Refuse, FaultInjectingStorageRequest::Fault::LoseAnswer,
                       FaultInjectingStorageRequest::Fault::StorageDown}) {
        for (int index = 1; index <= calls; ++index) {
            SCOPED_TRACE(std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " +
                         std::to_string(index));
            int ignored = 0;
            runCase(fault, index, ignored);
        }
    }
    RestoreTask::SetOnlineQueryForTesting(nullptr);
}

// Uploads run several at once: the first eight content writes are held until all eight have
// arrived (a run that uploads one at a time never gets there), and what they stored is whole.
TEST(SyncJobUploadTest, FilesUploadSeveralAtOnceIntoFoldersMadeFirstAndARerunFindsNothingToDo)
{
    testutil::CleanDebugSink clean;
    RestoreTask::SetOnlineQueryForTesting([] { return true; });
    const int kHeld = 8;
    MemoryStorageRequest store;
    FaultInjectingStorageRequest faults(store);
    disktest::StoreCopyRelay relay(&faults);
    std::mutex lock;
    std::condition_variable arrived;
    int waiting = 0;
    bool together = false;
    bool released = false;
    faults.beforeCall = [&](int, const std::string& operation, const std::string& name) {
        if (operation != "WriteFile" || name.find("FILES/") == std::string::npos) {
            return;
        }
        std::unique_lock<std::mutex> guard(lock);
        if (released) {
            return;
        }
        if (++waiting == kHeld) {
            together = true;
            released = true;
            arrived.notify_all();
        }
        // Bounded, so that a run that uploads one at a time fails after one wait, not hangs.
        if (!arrived.wait_for(guard, std::chrono::seconds(20), [&] { return released; })) {
            released = true;
        }
        --waiting;
    };
    TempDir cache;
    TempDir folder;
    const std::string root = folder.Path();
    std::vector<std::string> names;
    for (int i = 0; i < 24; ++i) {
        names.push_back("/d" + std::to_string(i % 3) + "/sub/f" + std::to_string(i) + ".txt");
        PutLocal(root + names.back(), "content of file " + std::to_string(i));
    }
    disktest::AdvTestDisk disk(&faults, &relay);
    disk.Configure(cache.Path());
    RunResult first = SyncRun(&disk, root, "/sync").Run();
    EXPECT_TRUE(together) << "the content writes never ran " << kHeld << " at once";
    EXPECT_EQ(24 + 6, first.uploads);  // the files and their six folders
    RunResult rerun = SyncRun(&disk, root, "/sync").Run();
    EXPECT_EQ(0, rerun.uploads + rerun.downloads + rerun.remoteDeletes + rerun.localDeletes);
    EXPECT_EQ(0, rerun.plannedBytes);
    disk.GetDirectoryCache()->FlushDirtyDirectories();
    disk.Shutdown();

    faults.beforeCall = nullptr;
    TempDir freshCache;
    disktest::AdvTestDisk fresh(&faults, &relay);
    fresh.Configure(freshCache.Path());
    for (const std::string& name : names) {
        std::string data;
        fresh.ReadFile(("/sync" + name).c_str(), bindingtest::AppendData, &data, true, true, 0);
        EXPECT_EQ(testutil::ReadFile(root + name), data) << name;
    }
    fresh.Shutdown();
    RestoreTask::SetOnlineQueryForTesting(nullptr);
}

// Downloads run several at once: the first eight content reads are held until all eight have
// arrived (a run that downloads one at a time never gets there). Each file lands whole with the
// disk's time, its row records that time and size, and a run from a fresh disk and database
// connection plans nothing.
TEST(SyncJobDownloadTest, FilesDownloadSeveralAtOnceAndARerunFindsNothingToDo)
{
    testutil::CleanDebugSink clean;
    RestoreTask::SetOnlineQueryForTesting([] { return true; });
    const int kHeld = 8;
    MemoryStorageRequest store;
    FaultInjectingStorageRequest faults(store);
    disktest::StoreCopyRelay relay(&faults);
    TempDir folder;
    const std::string root = folder.Path();
    std::vector<std::pair<std::string, std::string>> files;
    // Enough files that their state rows (two each) fill more than one batch while the downloads
    // run.
    for (int i = 0; i < 40; ++i) {
        // Sizes from empty to a few blocks, so that a stream mixed up between files shows.
        files.emplace_back("/d" + std::to_string(i % 4) + "/sub/f" + std::to_string(i) + ".txt",
                           std::string(static_cast<size_t>(i * 997), static_cast<char>('A' + i)));
    }
    {
        TempDir cache;
        disktest::AdvTestDisk writer(&faults, &relay);
        writer.Configure(cache.Path());
        for (const auto& file : files) {
            const std::string path = "/sync" + file.first;
            writer.CreateDirectoryRecursive(path.substr(0, path.rfind('/')).c_str(), 0);
            bindingtest::PatternSource source(file.second.empty() ? "x" : file.second,
                                              static_cast<int64_t>(file.second.size()));
            CStr attributes;
            attributes.SetInt64KV("mtime", static_cast<long>(kRemoteTime));
            writer.WriteFile(path.c_str(), source.size, bindingtest::PatternSource::Read, &source, true, true,
                             &attributes, nullptr, nullptr, 0, nullptr);
        }
        writer.GetDirectoryCache()->FlushDirtyDirectories();
        writer.Shutdown();
    }

    std::mutex lock;
    std::condition_variable arrived;
    int waiting = 0;
    bool together = false;
    bool released = false;
    faults.beforeCall = [&](int, const std::string& operation, const std::string& name) {
        if (operation != "ReadFile" || name.find("FILES/") == std::string::npos) {
            return;
        }
        std::unique_lock<std::mutex> guard(lock);
        if (released) {
            return;
        }
        if (++waiting == kHeld) {
            together = true;
            released = true;
            arrived.notify_all();
        }
        // Bounded, so that a run that downloads one at a time fails after one wait, not hangs.
        if (!arrived.wait_for(guard, std::chrono::seconds(20), [&] { return released; })) {
            released = true;
        }
        --waiting;
    };
    TempDir cache;
    disktest::AdvTestDisk disk(&faults, &relay);
    disk.Configure(cache.Path());
    RunResult first = SyncRun(&disk, root, "/sync").Run();
    faults.beforeCall = nullptr;
    EXPECT_TRUE(together) << "the content reads never ran " << kHeld << " at once";
    EXPECT_EQ(40, first.downloads);
    {
        SyncDB db;
        db.Open((root + "/.sync.db").c_str());
        for (const auto& file : files) {
            const std::string local = root + file.first;
            EXPECT_EQ(file.second, testutil::ReadFile(local)) << file.first;
            EXPECT_EQ(kRemoteTime, MTime(local)) << file.first;
            std::unique_ptr<SyncDBFileInfo> row(db.GetSyncDirectoryFile(local.c_str()));
            ASSERT_NE(nullptr, row) << file.first;
            EXPECT_EQ(kRemoteTime, row->lastModified) << file.first;
            EXPECT_EQ(static_cast<int64_t>(file.second.size()), row->size) << file.first;
        }
        for (const char* sub : {"/d0/sub", "/d1/sub", "/d2/sub", "/d3/sub"}) {
            EXPECT_EQ(10u, testutil::SortedEntries(root + sub).size()) << "no temporary file left in " << sub;
        }
    }
    disk.GetDirectoryCache()->FlushDirtyDirectories();
    disk.Shutdown();

    TempDir freshCache;
    disktest::AdvTestDisk fresh(&faults, &relay);
    fresh.Configure(freshCache.Path());
    RunResult rerun = SyncRun(&fresh, root, "/sync").Run();
    EXPECT_EQ(0, rerun.uploads + rerun.downloads + rerun.remoteDeletes + rerun.localDeletes);
    EXPECT_EQ(0, rerun.plannedBytes);
    fresh.Shutdown();
    RestoreTask::SetOnlineQueryForTesting(nullptr);
}

// A restart: the service stops, a file changes here and two change on the disk (another client),
// and the service starts again later, with its cache folder and the sync folder's state as they
// were. The cached listings are past their check interval, so each is checked with the storage;
// the checks of the folders the walk enters run several at once (the first four are held until
// all four have arrived), and every change made while the service was down is found.
TEST(SyncJobRestartTest, ARunAfterARestartChecksListingsSeveralAtOnceAndFindsEveryChangeMadeMeanwhile)
{
    testutil::CleanDebugSink clean;
    RestoreTask::SetOnlineQueryForTesting([] { return true; });
    disktest::SettableClock clock(kRemoteTime);
    MemoryStorageRequest store;
    FaultInjectingStorageRequest faults(store);
    disktest::StoreCopyRelay relay(&faults);
    TempDir cache;
    TempDir folder;
    const std::string root = folder.Path();
    for (int i = 0; i < 12; ++i) {
        PutLocal(root + "/d" + std::to_string(i) + "/f.txt", "first " + std::to_string(i));
    }
    {
        disktest::AdvTestDisk disk(&faults, &relay);
        disk.Configure(cache.Path());
        SyncRun(&disk, root, "/sync").Run();
        disk.GetDirectoryCache()->FlushDirtyDirectories();
        disk.Shutdown();
    }

    PutLocal(root + "/d3/f.txt", "changed here while the service was down", kLocalTime + 100);
    {
        TempDir otherCache;
        disktest::AdvTestDisk other(&faults, &relay);
        other.Configure(otherCache.Path());
        for (const char* path : {"/sync/d7/f.txt", "/sync/d9/new.txt"}) {
            const std::string content = std::string("written by another client to ") + path;
            bindingtest::PatternSource source(content, static_cast<int64_t>(content.size()));
            CStr attributes;
            attributes.SetInt64KV("mtime", static_cast<long>(kRemoteTime + 100));
            other.WriteFile(path, source.size, bindingtest::PatternSource::Read, &source, true, true, &attributes,
                            nullptr, nullptr, 0, nullptr);
        }
        other.GetDirectoryCache()->FlushDirtyDirectories();
        other.Shutdown();
    }
    clock.Advance(3600);

    const int kHeld = 4;
    std::mutex lock;
    std::condition_variable arrived;
    int waiting = 0;
    bool together = false;
    bool released = false;
    disktest::AdvTestDisk restarted(&faults, &relay);
    restarted.Configure(cache.Path());
    faults.beforeCall = [&](int, const std::string& operation, const std::string& name) {
        // The check of one of the folders d0 to d11: its folder object's ETag.
        if (operation != "GetObjectEtag" || name.find("/dir/d") == std::string::npos) {
            return;
        }
        std::unique_lock<std::mutex> guard(lock);
        if (released) {
            return;
        }
        if (++waiting == kHeld) {
            together = true;
            released = true;
            arrived.notify_all();
        }
        // Bounded, so that a walk that checks one folder at a time fails after one wait.
        if (!arrived.wait_for(guard, std::chrono::seconds(20), [&] { return released; })) {
            released = true;
        }
        --waiting;
    };
    SyncRun(&restarted, root, "/sync").Run();
    faults.beforeCall = nullptr;
    EXPECT_TRUE(together) << "the listings were never checked " << kHeld << " at once";
    std::string data;
    restarted.ReadFile("/sync/d3/f.txt", bindingtest::AppendData, &data, true, true, 0);
    EXPECT_EQ("changed here while the service was down", data);
    EXPECT_EQ("written by another client to /sync/d7/f.txt", testutil::ReadFile(root + "/d7/f.txt"));
    EXPECT_EQ("written by another client to /sync/d9/new.txt", testutil::ReadFile(root + "/d9/new.txt"));
    EXPECT_EQ("first 0", testutil::ReadFile(root + "/d0/f.txt"));
    restarted.GetDirectoryCache()->FlushDirtyDirectories();
    restarted.Shutdown();
    RestoreTask::SetOnlineQueryForTesting(nullptr);
}

// ---------------------------------------------------------------------------------------------
// On a real 2.0 disk on the local Swift peer

namespace {

class SyncJobSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        peerS3.Configure(raw);
        bucket = peerS3.NewBucket(raw, corvane_test::SwiftPeer::UniqueName("syncjob"));
        RestoreTask::SetOnlineQueryForTesting([] { return true; });
    }
    void TearDown() override
    {
        RestoreTask::SetOnlineQueryForTesting(nullptr);
        peerS3.Close();
    }

    corvane_test::SwiftS3Session peerS3;
    S3Request raw;
    std::string bucket;
};

TEST_F(SyncJobSwiftTest, TwoWaySyncOfAFolderTreeOnARealDisk)
{
    TempDir cache;
    TempDir folder;
    const std::string root = folder.Path();
    bindingtest::DiskSettings settings(cache.Path() + "/", bucket, Peer().s3AccessKey, Peer().s3SecretKey,
                                       BucketAccountOwnS3, "");
    CorvaneAdvS3 disk;
    disk.SetInitialConfiguration(settings.disk, nullptr, nullptr);
    ASSERT_TRUE(disk.Configured());
    auto put = [&](const char* path, const std::string& content, int64_t time) {
        std::string text(path);
        disk.CreateDirectoryRecursive(text.substr(0, text.rfind('/')).c_str(), 0);
        bindingtest::PatternSource source(content, static_cast<int64_t>(content.size()));
        CStr attributes;
        attributes.SetInt64KV("mtime", static_cast<long>(time));
        disk.WriteFile(path, source.size, bindingtest::PatternSource::Read, &source, true, true, &attributes, nullptr,
                       nullptr, 0, nullptr);
    };
    auto read = [&](const char* path) {
        std::string data;
        disk.ReadFile(path, bindingtest::AppendData, &data, true, false, 0);
        return data;
    };
    PutLocal(root + "/a.txt", "local a");
    PutLocal(root + "/docs/deep/b.bin", std::string(300000, 'b'));
    put("/Sync/r.txt", "remote r", kRemoteTime);
    put("/Sync/photos/p.jpg", std::string(120000, 'p'), kRemoteTime + 3);

    SyncRun sync(&disk, root, "/Sync");
    RunResult first = sync.Run();
    EXPECT_EQ(2, first.downloads);
    EXPECT_EQ("local a", read("/Sync/a.txt"));
    EXPECT_EQ(std::string(300000, 'b'), read("/Sync/docs/deep/b.bin"));
    EXPECT_EQ("remote r", testutil::ReadFile(root + "/r.txt"));
    EXPECT_EQ(std::string(120000, 'p'), testutil::ReadFile(root + "/photos/p.jpg"));
    EXPECT_EQ(kRemoteTime + 3, MTime(root + "/photos/p.jpg"));
    std::unique_ptr<DirectoryEntry> uploaded(disk.GetDirectoryEntry("/Sync/a.txt"));
    ASSERT_NE(nullptr, uploaded);
    EXPECT_EQ(kLocalTime, uploaded->GetInt64Attribute("mtime", -1));
    EXPECT_NE(-1, uploaded->GetInt64Attribute("mode", -1));
    EXPECT_NE(-1, uploaded->GetInt64Attribute("ctime", -1));
    EXPECT_EQ(nullptr, uploaded->GetAttribute("wattr"));

    RunResult second = sync.Run();
    EXPECT_EQ(0, second.plannedBytes);
    EXPECT_EQ(0, second.uploads + second.downloads + second.remoteDeletes + second.localDeletes);

    // Deletions both ways.
    ASSERT_EQ(0, unlink((root + "/a.txt").c_str()));
    disk.Delete("/Sync/r.txt", 0, nullptr);
    RunResult third = sync.Run();
    EXPECT_EQ(1, third.remoteDeletes);
    EXPECT_EQ(1, third.localDeletes);
    EXPECT_FALSE(disk.PathExists("/Sync/a.txt"));
    EXPECT_FALSE(Exists(root + "/r.txt"));
    disk.Shutdown();
}

// A link the user placed in the sync folder where the disk has a folder of that name: the run
// never reads or writes through it (the service runs as root), and the remote folder is not
// taken for one deleted here. Once as a name never synced, once as a synced folder the user
// replaced by the link.
TEST_F(SyncJobSwiftTest, ALinkToAFolderOutsideIsNeitherFollowedNorTakenForADeletion)
{
    Pauses pauses;
    for (bool syncedBefore : {false, true}) {
        SCOPED_TRACE(syncedBefore ? "a synced folder replaced by the link" : "a link where nothing was synced");
        TempDir cache;
        TempDir folder;
        TempDir outside;
        const std::string root = folder.Path();
        const std::string remoteRoot = syncedBefore ? "/Replaced" : "/Fresh";
        bindingtest::DiskSettings settings(cache.Path() + "/", bucket, Peer().s3AccessKey, Peer().s3SecretKey,
                                           BucketAccountOwnS3, "");
        CorvaneAdvS3 disk;
        disk.SetInitialConfiguration(settings.disk, nullptr, nullptr);
        ASSERT_TRUE(disk.Configured());
        auto put = [&](const std::string& path, const std::string& content) {
            disk.CreateDirectoryRecursive(path.substr(0, path.rfind('/')).c_str(), 0);
            bindingtest::PatternSource source(content, static_cast<int64_t>(content.size()));
            CStr attributes;
            attributes.SetInt64KV("mtime", static_cast<long>(kRemoteTime));
            disk.WriteFile(path.c_str(), source.size, bindingtest::PatternSource::Read, &source, true, true,
                           &attributes, nullptr, nullptr, 0, nullptr);
        };
        put(remoteRoot + "/x/remote.txt", "remote inside x");
        SyncRun sync(&disk, root, remoteRoot);
        if (syncedBefore) {
            sync.Run();
            ASSERT_EQ("remote inside x", testutil::ReadFile(root + "/x/remote.txt"));
            ASSERT_EQ(0, unlink((root + "/x/remote.txt").c_str()));
            ASSERT_EQ(0, rmdir((root + "/x").c_str()));
        }
        PutLocal(outside / "secret.txt", "outside the sync folder");
        ASSERT_EQ(0, symlink(outside.Path().c_str(), (root + "/x").c_str()));

        for (int run = 0; run < 2; ++run) {
            RunResult result = sync.Run();
            EXPECT_EQ(0, result.remoteDeletes);
            EXPECT_EQ(0, result.downloads);
            EXPECT_EQ((std::vector<std::string>{"secret.txt"}), testutil::SortedEntries(outside.Path()));
            EXPECT_EQ("outside the sync folder", testutil::ReadFile(outside / "secret.txt"));
            EXPECT_FALSE(disk.PathExists((remoteRoot + "/x/secret.txt").c_str()));
            EXPECT_TRUE(disk.PathExists((remoteRoot + "/x/remote.txt").c_str()));
            struct stat info = {};
            ASSERT_EQ(0, lstat((root + "/x").c_str(), &info));
            EXPECT_TRUE(S_ISLNK(info.st_mode));
        }
        disk.Shutdown();
    }
}

// A real disk on the peer whose reads of one path are refused, and which lets the test act once
// just before its first deletion.
class HookedS3Disk : public CorvaneAdvS3 {
public:
    std::string refusedRead;
    std::function<void()> beforeFirstDelete;

    void ReadFile(const char* path, HTTPDataReceivedCallback callback, void* userData, bool untracked, bool noCache,
                  int runId) override
    {
        if (refusedRead == path) {
            CV_THROW(xConnectFailed, "refused by the test");
        }
        CorvaneAdvS3::ReadFile(path, callback, userData, untracked, noCache, runId);
    }
    void Delete(const char* path, int runId, BackupJobConfig* job) override
    {
        if (beforeFirstDelete) {
            std::function<void()> act = std::move(beforeFirstDelete);
            beforeFirstDelete = nullptr;
            act();
        }
        CorvaneAdvS3::Delete(path, runId, job);
    }
};

// A folder deleted here whose remote copy holds something this run did not agree to delete:
// the decided files go, the rest stays (and with it the folder), and a later run brings what
// stayed back down where the rules allow it.
TEST_F(SyncJobSwiftTest, AFolderDeletedLocallyTakesOnlyTheDecidedRemoteFilesWithIt)
{
    enum Kind { kExcluded, kRefusedDownload, kAddedAfterTheListing };
    struct Case {
        const char* label;
        Kind kind;
        const char* survivor;  // below the folder
        const char* content;
        bool comesBack;  // a later run downloads it
    };
    Pauses pauses;
    const Case cases[] = {
        {"an excluded file", kExcluded, "keep.log", "excluded log", false},
        {"a download that was refused", kRefusedDownload, "b.txt", "changed remotely", true},
        {"a file added after the listing", kAddedAfterTheListing, "new.txt", "added by another client", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir cache;
        TempDir otherCache;
        TempDir folder;
        const std::string root = folder.Path();
        const std::string remoteRoot = std::string("/Deleted") + std::to_string(static_cast<int>(c.kind));
        bindingtest::DiskSettings settings(cache.Path() + "/", bucket, Peer().s3AccessKey, Peer().s3SecretKey,
                                           BucketAccountOwnS3, "");
        bindingtest::DiskSettings otherSettings(otherCache.Path() + "/", bucket, Peer().s3AccessKey, Peer().s3SecretKey,
                                                BucketAccountOwnS3, "");
        HookedS3Disk disk;
        disk.SetInitialConfiguration(settings.disk, nullptr, nullptr);
        CorvaneAdvS3 other;
        other.SetInitialConfiguration(otherSettings.disk, nullptr, nullptr);
        ASSERT_TRUE(disk.Configured() && other.Configured());
        auto put = [](CorvaneBase& client, const std::string& path, const std::string& content, int64_t time) {
            client.CreateDirectoryRecursive(path.substr(0, path.rfind('/')).c_str(), 0);
            bindingtest::PatternSource source(content, static_cast<int64_t>(content.size()));
            CStr attributes;
            attributes.SetInt64KV("mtime", static_cast<long>(time));
            client.WriteFile(path.c_str(), source.size, bindingtest::PatternSource::Read, &source, true, true,
                             &attributes, nullptr, nullptr, 0, nullptr);
            client.GetDirectoryCache()->FlushDirtyDirectories();
        };
        // What the storage holds, as a client that has seen nothing before reads it.
        auto stored = [&](const std::string& path) {
            TempDir readerCache;
            bindingtest::DiskSettings readerSettings(readerCache.Path() + "/", bucket, Peer().s3AccessKey,
                                                     Peer().s3SecretKey, BucketAccountOwnS3, "");
            CorvaneAdvS3 reader;
            reader.SetInitialConfiguration(readerSettings.disk, nullptr, nullptr);
            std::string data;
            try {
                reader.ReadFile(path.c_str(), bindingtest::AppendData, &data, true, true, 0);
            } catch (CVException& e) {
                data = std::string("failed: ") + e.errorDetails.GetString();
            }
            reader.Shutdown();
            return data;
        };

        put(disk, remoteRoot + "/d/a.txt", "agreed", kRemoteTime);
        put(disk, remoteRoot + "/d/b.txt", "synced", kRemoteTime);
        if (c.kind == kExcluded) {
            put(disk, remoteRoot + "/d/keep.log", c.content, kRemoteTime);
        }
        SyncRun sync(&disk, root, remoteRoot);
        sync.folder.excludeFilesWildcard.values.Append("*.log");
        sync.Run();
        ASSERT_EQ("synced", testutil::ReadFile(root + "/d/b.txt"));
        ASSERT_EQ(0, unlink((root + "/d/a.txt").c_str()));
        ASSERT_EQ(0, unlink((root + "/d/b.txt").c_str()));
        ASSERT_EQ(0, rmdir((root + "/d").c_str()));
        if (c.kind == kRefusedDownload) {
            // Changed there after the last sync: the run decides to bring it down.
            put(disk, remoteRoot + "/d/b.txt", c.content, kRemoteTime + 10);
            disk.refusedRead = remoteRoot + "/d/b.txt";
        }
        if (c.kind == kAddedAfterTheListing) {
            disk.beforeFirstDelete = [&] { put(other, remoteRoot + "/d/" + c.survivor, c.content, kRemoteTime); };
        }

        sync.Run();
        disk.refusedRead.clear();
        disk.GetDirectoryCache()->FlushDirtyDirectories();
        EXPECT_EQ(c.content, stored(remoteRoot + "/d/" + c.survivor));
        EXPECT_FALSE(disk.PathExists((remoteRoot + "/d/a.txt").c_str()));

        sync.Run();
        disk.GetDirectoryCache()->FlushDirtyDirectories();
        EXPECT_EQ(c.content, stored(remoteRoot + "/d/" + c.survivor));
        EXPECT_EQ(c.comesBack, Exists(root + "/d/" + c.survivor));
        if (c.comesBack) {
            EXPECT_EQ(c.content, testutil::ReadFile(root + "/d/" + c.survivor));
        }
        other.Shutdown();
        disk.Shutdown();
    }
}

}  // namespace
