// The disk manager with real disks on the local Swift peer: the object stack it builds and takes
// down, what a failed start leaves (nothing), the schedules of Think, the caches, remote change
// notices and the routing of reports and sync control.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "BucketManagerTestSupport.h"
#include "CorvaneAsync.h"
#include "CorvaneAsyncTestSupport.h"
#include "CorvaneBindings.h"
#include "CorvaneCompat.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "FoundationTestUtil.h"
#include "RestoreFileList.h"
#include "RestoreTask.h"
#include "ThreadTestUtil.h"
#include "VelmorTime.h"

namespace {

using bucketmanagertest::CallLog;
using bucketmanagertest::RecordingSyncManager;
using bucketmanagertest::SwiftDiskTest;
using bucketmanagertest::SyncFactoryScope;
using bucketmanagertest::TestBucketManager;
using bucketmanagertest::ThrownCode;

const int64_t kStart = 1800000000;

class FixedNow {
public:
    explicit FixedNow(int64_t now)
    {
        s_Now = now;
        m_Previous = SetNowFunctionForTesting(&FixedNow::Value);
    }
    ~FixedNow() { SetNowFunctionForTesting(m_Previous); }
    static int64_t Value() { return s_Now.load(); }
    static inline std::atomic<int64_t> s_Now{0};

private:
    NowFunction m_Previous;
};

class OnlineAnswer {
public:
    explicit OnlineAnswer(bool online) : m_Online(online)
    {
        BucketManager::SetOnlineQueryForTesting([this] { return m_Online.load(); });
    }
    ~OnlineAnswer() { BucketManager::SetOnlineQueryForTesting(nullptr); }
    void Set(bool online) { m_Online = online; }

private:
    std::atomic<bool> m_Online;
};

class FileChangeRecorder : public IObserver<FileChangeEvent, int> {
public:
    void OnEvent(int cookie, FileChangeEvent* event) override
    {
        std::unique_ptr<FileChangeEvent> owned(event);
        lines.push_back(std::to_string(cookie) + " " + event->path.GetString() + " " +
                        std::to_string(static_cast<int>(event->source)));
    }
    std::vector<std::string> lines;
};

// Whether the disk's cache database holds an entry (a listing or a file's content) for path.
bool HasCacheEntry(CorvaneBase& disk, const char* path)
{
    CacheEntry* entry = disk.GetCacheDB()->GetCacheEntry(path);
    disk.GetCacheDB()->ReleaseCacheEntry(entry);
    return entry != nullptr;
}

// Reads through the file cache (which keeps the content).
std::string ReadCached(CorvaneAPI& disk, const char* path)
{
    std::string data;
    disk.ReadFile(path, asynctest::Collect, &data, false, false, 0);
    return data;
}

class BucketManagerSwiftTest : public SwiftDiskTest {};

TEST_F(BucketManagerSwiftTest, StartsTheStackOfA20DiskAndTakesItDown)
{
    SyncFactoryScope sync(&log);
    settings->disk->asyncOperations.value = true;
    TestBucketManager manager(settings->disk, host.get(), &log);

    // Before the start, the operations that need the disk are refused.
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { delete manager.GetActiveOperationReport(); }));
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { manager.CancelQueuedOperations(); }));
    FileChangeRecorder observer;
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { manager.AddObserver(&observer); }));
    EXPECT_EQ(BucketTypeV2S3, manager.GetBucketType());
    // A change notice for a disk that is not running has nothing to drop.
    EXPECT_EQ(0, ThrownCode([&] {
                  manager.OnRemoteFileChange(FileChangeEvent("/x", nullptr, fseFile, fsoChanged, fcsRemote));
              }));

    manager.StartBucket(true, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(manager.IsStarted());
    EXPECT_EQ(BucketTypeV2S3, manager.GetBucketType());
    ASSERT_NE(nullptr, dynamic_cast<CorvaneAdvS3*>(manager.GetCorvaneBase()));
    CorvaneAsync* layer = dynamic_cast<CorvaneAsync*>(manager.GetCorvane());
    ASSERT_NE(nullptr, layer);
    EXPECT_EQ(manager.GetCorvaneBase(), layer->GetDisk());
    EXPECT_EQ((std::vector<std::string>{"create jobs", "sync made", "sync startup", "sync all reset", "watch"}),
              log.Lines());

    // Files go through the active interface. The write-back layer finds itself offline here, so
    // the write stays queued: the pending report shows it, the merged view reads it.
    asynctest::Write(*manager.GetCorvane(), "/a.txt", "alpha");
    EXPECT_EQ("alpha", asynctest::Read(*manager.GetCorvane(), "/a.txt"));
    std::unique_ptr<OperationReport> active(manager.GetActiveOperationReport());
    ASSERT_NE(nullptr, active);
    std::unique_ptr<OperationReport> pending(manager.GetPendingOperationReport());
    ASSERT_NE(nullptr, pending);
    EXPECT_EQ(1, layer->GetQueuedOperationCount());

    log.Clear();
    manager.Shutdown();
    EXPECT_FALSE(manager.IsStarted());
    EXPECT_EQ(nullptr, manager.GetCorvaneBase());
    EXPECT_EQ(nullptr, manager.GetCorvane());
    EXPECT_EQ((std::vector<std::string>{"unwatch", "sync shutdown", "sync deleted"}), log.Lines());

    // Started again, without the write-back layer in front: the disk itself is the interface.
    settings->disk->asyncOperations.value = false;
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(manager.GetCorvaneBase(), manager.GetCorvane());
    asynctest::Write(*manager.GetCorvane(), "/b.txt", "beta");
    // The root folder is "".
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(manager.GetDirectoryListing(""),
                                                                     &DeleteDirectoryList);
    ASSERT_NE(nullptr, listing);
    EXPECT_EQ(1, listing->Count());
    EXPECT_EQ(1, log.Count("sync all"));
    manager.Shutdown();
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { manager.Shutdown(); }));
}

TEST_F(BucketManagerSwiftTest, ACompatibleDiskIsTheBucketItself)
{
    std::string plain = peerS3.NewBucket(raw, corvane_test::SwiftPeer::UniqueName("bmplain"));
    settings->disk->bucketName.value = plain.c_str();
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(BucketTypeCompatible, manager.GetBucketType());
    EXPECT_NE(nullptr, dynamic_cast<CorvaneCompat*>(manager.GetCorvaneBase()));
    // Password changes are for the 2.0 layouts only.
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { manager.ChangeBucketPassword("", "new", true, nullptr); }));
    manager.Shutdown();
}

// Where a start fails, and what must be gone afterwards: no disk, no layer, no sync manager, no
// backup job, and every watch that was begun ended. The same object then starts cleanly.
TEST_F(BucketManagerSwiftTest, AFailedStartLeavesNothingThatPointsAtTheDisk)
{
    struct Case {
        const char* name;
        int expectedCode;
        std::function<void(TestBucketManager&, SyncFactoryScope&, bindingtest::DiskSettings&, bucketmanagertest::TestHost&)>
            arrange;
        std::vector<std::string> expectedLog;
    };
    const std::vector<Case> cases = {
        {"disk configuration (bucket missing)", xBucketNotFound,
         [](TestBucketManager&, SyncFactoryScope&, bindingtest::DiskSettings& s, bucketmanagertest::TestHost&) {
             s.disk->bucketName.value = "cv2-00000000000000000000000000000000-us/1-Missing";
         },
         {}},
        {"backup jobs", xOperationAborted,
         [](TestBucketManager& m, SyncFactoryScope&, bindingtest::DiskSettings&, bucketmanagertest::TestHost&) {
             m.addJobOnCreate = true;
             m.failCreateJobs = true;
         },
         {"create jobs", "job shutdown", "job deleted"}},
        {"sync manager start-up", xOperationAborted,
         [](TestBucketManager& m, SyncFactoryScope& f, bindingtest::DiskSettings&, bucketmanagertest::TestHost&) {
             m.addJobOnCreate = true;
             f.failStartup = true;
         },
         {"create jobs", "sync made", "sync startup", "sync shutdown", "sync deleted", "job shutdown",
          "job deleted"}},
        {"first full sync", xOperationAborted,
         [](TestBucketManager&, SyncFactoryScope& f, bindingtest::DiskSettings&, bucketmanagertest::TestHost&) {
             f.failSyncAll = true;
         },
         {"create jobs", "sync made", "sync startup", "sync all", "sync shutdown", "sync deleted"}},
        {"change watching", xOperationAborted,
         [](TestBucketManager& m, SyncFactoryScope&, bindingtest::DiskSettings&, bucketmanagertest::TestHost& h) {
             m.addJobOnCreate = true;
             h.failWatch = true;
         },
         {"create jobs", "job", "sync made", "sync startup", "sync all", "watch", "unwatch", "sync shutdown",
          "sync deleted", "job shutdown", "job deleted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir folder;
        auto caseSettings = NewSettings(folder);
        const CStr goodName = caseSettings->disk->bucketName.value;
        bucketmanagertest::TestHost caseHost(&caseSettings->global, &log);
        SyncFactoryScope sync(&log);
        TestBucketManager manager(caseSettings->disk, &caseHost, &log);
        c.arrange(manager, sync, *caseSettings, caseHost);
        log.Clear();

        int code = ThrownCode([&] { manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr); });
        EXPECT_EQ(c.expectedCode, code);
        EXPECT_FALSE(manager.IsStarted());
        EXPECT_EQ(nullptr, manager.GetCorvaneBase());
        EXPECT_EQ(nullptr, manager.GetCorvane());
        EXPECT_EQ(nullptr, manager.GetSyncManager());
        EXPECT_EQ(0, manager.GetBackupJobs().Count());
        EXPECT_EQ(0, manager.GetNextArchiveCleanupTime());
        std::vector<std::string> lines = log.Lines();
        // "job" stands for the job's creation, which the task itself does not log.
        std::vector<std::string> expected;
        for (const std::string& line : c.expectedLog) {
            if (line != "job") {
                expected.push_back(line);
            }
        }
        EXPECT_EQ(expected, lines);
        EXPECT_EQ(log.Count("watch"), log.Count("unwatch"));
        // Nothing the failure left blocks a clean start of the same disk manager.
        EXPECT_EQ(xAssertFailed, ThrownCode([&] { manager.Shutdown(); }));
        caseSettings->disk->bucketName.value = goodName;
        manager.addJobOnCreate = false;
        manager.failCreateJobs = false;
        sync.failStartup = false;
        sync.failSyncAll = false;
        caseHost.failWatch = false;
        manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
        EXPECT_TRUE(manager.IsStarted());
        manager.Shutdown();
    }
}

TEST_F(BucketManagerSwiftTest, ArchiveCleanupFollowsTheLastOne)
{
    struct Case {
        const char* name;
        int64_t lastCleanup;  // 0: never
        int64_t expectedDue;
    };
    const int64_t day = 86400;
    const std::vector<Case> cases = {
        {"eight days ago: half an hour after the start", kStart - 8 * day, kStart + 1800},
        {"two days ago: five days after the start", kStart - 2 * day, kStart + 5 * day},
        {"never: half an hour after the start", 0, kStart + 1800},
    };
    FixedNow now(kStart);
    OnlineAnswer online(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir folder;
        auto caseSettings = NewSettings(folder);
        caseSettings->disk->asyncOperations.value = true;
        bucketmanagertest::TestHost caseHost(&caseSettings->global, &log);
        BucketManager manager(caseSettings->disk, &caseHost);
        if (c.lastCleanup != 0) {
            // The time is kept in the disk's cache database: a first start stores it.
            manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
            manager.GetCorvaneBase()->UpdateArchiveCleanupTime(c.lastCleanup);
            manager.Shutdown();
        }
        manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(c.expectedDue, manager.GetNextArchiveCleanupTime());
        CorvaneAsync* layer = dynamic_cast<CorvaneAsync*>(manager.GetCorvane());
        ASSERT_NE(nullptr, layer);

        // Not yet due; then due but offline: it stays due and nothing is queued.
        online.Set(true);
        manager.Think(static_cast<long>(c.expectedDue - 1));
        online.Set(false);
        manager.Think(static_cast<long>(c.expectedDue));
        EXPECT_EQ(c.expectedDue, manager.GetNextArchiveCleanupTime());
        EXPECT_EQ(0, layer->GetQueuedOperationCount());
        // Online: queued on the write-back layer (which finds itself offline and keeps it), and
        // the next one a week later.
        online.Set(true);
        manager.Think(static_cast<long>(c.expectedDue + 5));
        EXPECT_EQ(c.expectedDue + 5 + 604800, manager.GetNextArchiveCleanupTime());
        EXPECT_EQ(1, layer->GetQueuedOperationCount());
        online.Set(false);
        manager.Shutdown();
        EXPECT_EQ(0, manager.GetNextArchiveCleanupTime());
    }
}

TEST_F(BucketManagerSwiftTest, TheConfiguredVaultOpensOnTheFirstThinkMoreThanTenSecondsAfterStart)
{
    FixedNow now(kStart);
    const std::string guid = "0123456789abcdef0123456789abcdef";
    settings->disk->blockBackupGUID.value = guid.c_str();
    settings->disk->lastBackupValidationResult.value = 1;
    TestBucketManager manager(settings->disk, host.get(), &log);
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(kStart + 10, manager.GetVaultOpenDueTime());
    log.Clear();

    manager.Think(kStart + 10);
    EXPECT_TRUE(log.Lines().empty());
    manager.Think(kStart + 11);
    EXPECT_EQ((std::vector<std::string>{"open vault " + guid + " true", "validation 1"}), log.Lines());
    EXPECT_EQ(0, settings->disk->lastBackupValidationResult.value);
    EXPECT_TRUE(settings->disk->lastBackupValidationResult.Modified());
    EXPECT_EQ(0, manager.GetVaultOpenDueTime());
    manager.Think(kStart + 12);
    EXPECT_EQ(1, log.Count("open vault " + guid + " true"));
    manager.Shutdown();

    // An open that fails is reported, not thrown, and not tried again; the result stays for
    // the next start.
    settings->disk->lastBackupValidationResult.value = 2;
    manager.failOpenVault = true;
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    log.Clear();
    manager.Think(kStart + 11);
    manager.Think(kStart + 12);
    EXPECT_EQ((std::vector<std::string>{"open vault " + guid + " true"}), log.Lines());
    EXPECT_EQ(2, settings->disk->lastBackupValidationResult.value);
    EXPECT_EQ(0, manager.GetVaultOpenDueTime());
    manager.Shutdown();

    // Without a configured vault nothing is due.
    settings->disk->blockBackupGUID.value = "";
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(0, manager.GetVaultOpenDueTime());
    manager.Shutdown();
}

TEST_F(BucketManagerSwiftTest, ExpireClearCacheWorksOnTheChosenCachesAndResyncs)
{
    struct Case {
        CacheType type;
        bool fileContentStays;
        bool listingStays;
    };
    const std::vector<Case> cases = {
        {ctFileCache, false, true},
        {ctDirectoryCache, true, false},
        {ctAllCaches, false, false},
    };
    SyncFactoryScope sync(&log);
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    CorvaneBase* disk = manager.GetCorvaneBase();
    disk->CreateDirectory("/d", 0);
    asynctest::Write(*disk, "/d/f.txt", "content");
    disk->GetDirectoryCache()->FlushDirtyDirectories();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // Both caches filled: the listing and the file's content.
        EXPECT_EQ("content", ReadCached(*disk, "/d/f.txt"));
        ASSERT_GT(disk->GetFileCache()->GetCurrentSize(), 0);
        asynctest::Listing(*disk, "/d");
        ASSERT_TRUE(HasCacheEntry(*disk, "/d"));
        log.Clear();

        manager.ExpireClearCache(c.type, true);
        EXPECT_EQ(c.fileContentStays, disk->GetFileCache()->GetCurrentSize() > 0);
        EXPECT_EQ(c.listingStays, HasCacheEntry(*disk, "/d"));
        EXPECT_EQ((std::vector<std::string>{"sync all"}), log.Lines());
    }
    manager.Shutdown();
}

// Another client changes the folder a local change has not been written back for: the notice
// writes the local change back before the listing goes, so the local file survives, and the
// notice reaches the disk's observers.
TEST_F(BucketManagerSwiftTest, ARemoteNoticeKeepsALocalChangeNotYetWrittenBack)
{
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    FileChangeRecorder observer;
    manager.AddObserver(&observer);
    CorvaneBase* disk = manager.GetCorvaneBase();
    disk->CreateDirectory("/docs", 0);
    disk->GetDirectoryCache()->FlushDirtyDirectories();

    // Another client of the disk holds the folder's version from before the local write. Until
    // the folder's listing is written back, that version does not change: the other client
    // keeps its cached listing without the local file.
    testutil::TempDir otherCache;
    auto otherSettings = NewSettings(otherCache);
    CorvaneAdvS3 other;
    other.SetInitialConfiguration(otherSettings->disk, nullptr, nullptr);
    CStr version;
    other.CheckPathModified("/docs", true, version, nullptr);
    asynctest::Write(*disk, "/docs/local.txt", "mine");
    observer.lines.clear();
    EXPECT_FALSE(other.CheckPathModified("/docs", true, version, nullptr));

    manager.OnRemoteFileChange(FileChangeEvent("/docs", nullptr, fseFolder, fsoChanged, fcsRemote));
    EXPECT_EQ((std::vector<std::string>{"42 /docs 2"}), observer.lines);
    // The local change was written back, not dropped: the other client learns of it, and this
    // client still lists and reads it.
    EXPECT_TRUE(other.CheckPathModified("/docs", true, version, nullptr));
    EXPECT_EQ((std::vector<std::string>{"/docs/local.txt 4"}), asynctest::Listing(other, "/docs"));
    EXPECT_EQ((std::vector<std::string>{"/docs/local.txt 4"}), asynctest::Listing(*disk, "/docs"));
    EXPECT_EQ("mine", asynctest::Read(*disk, "/docs/local.txt"));
    other.Shutdown();

    manager.RemoveObserver(&observer);
    manager.Shutdown();
}

TEST_F(BucketManagerSwiftTest, ConsistencyCheckPausesSyncUntilItEnds)
{
    SyncFactoryScope sync(&log);
    settings->disk->asyncOperations.value = true;
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    log.Clear();
    manager.RunConsistencyCheck();
    EXPECT_EQ((std::vector<std::string>{"sync disable"}), log.Lines());
    // The write-back layer tells the disk manager when the check has ended.
    manager.OnConsistencyCheckComplete();
    manager.OnConsistencyCheckComplete();
    EXPECT_EQ((std::vector<std::string>{"sync disable", "sync enable"}), log.Lines());

    // With sync off beforehand, it stays off.
    log.Clear();
    sync.last->enabled = false;
    manager.RunConsistencyCheck();
    manager.OnConsistencyCheckComplete();
    EXPECT_TRUE(log.Lines().empty());

    // A check that cannot be queued (the queue's table is gone) never ends: sync is turned back
    // on at once rather than left off for good.
    sync.last->enabled = true;
    CacheDB* database = manager.GetCorvaneBase()->GetCacheDB();
    ASSERT_EQ(SQLITE_OK, database->Exec("alter table queuedoperations rename to hidden;"));
    EXPECT_NE(0, ThrownCode([&] { manager.RunConsistencyCheck(); }));
    EXPECT_EQ((std::vector<std::string>{"sync disable", "sync enable"}), log.Lines());
    EXPECT_TRUE(manager.IsSyncEnabled());
    manager.OnConsistencyCheckComplete();
    EXPECT_EQ(1, log.Count("sync enable"));
    ASSERT_EQ(SQLITE_OK, database->Exec("alter table hidden rename to queuedoperations;"));
    manager.Shutdown();
}

// Reports list the disk's own operations, then those of the backup jobs, the restores, the
// vault engines, the vault deletions and the sync manager; a cancel reaches whichever owns the
// operation.
TEST_F(BucketManagerSwiftTest, ReportsAndCancelsReachEveryOwner)
{
    using bucketmanagertest::RecordingTask;
    SyncFactoryScope sync(&log);
    TestBucketManager manager(settings->disk, host.get(), &log);
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    manager.GetBackupJobs().PutRear(new RecordingTask(&log, "job", 11));
    manager.GetRestoreTasks().PutRear(new RecordingTask(&log, "restore", 12));
    manager.GetVaultDeletions().PutRear(new RecordingTask(&log, "deletion", 13));
    sync.last->operationId = 14;
    EXPECT_TRUE(manager.IsActive());

    std::unique_ptr<OperationReport> report(manager.GetActiveOperationReport());
    std::vector<std::string> paths;
    for (OperationReportEntry* entry = report->BeginIteration(); entry != nullptr; entry = report->NextItem(entry)) {
        paths.push_back(entry->path != nullptr ? entry->path : "");
    }
    EXPECT_EQ((std::vector<std::string>{"job", "restore", "deletion", "sync"}), paths);

    log.Clear();
    for (int id : {12, 14, 13, 11, 99}) {
        manager.CancelActiveOperation(id);
    }
    EXPECT_EQ((std::vector<std::string>{"restore cancel", "sync cancel operation", "deletion cancel", "job cancel"}),
              log.Lines());

    // The sync controls go to the sync manager.
    log.Clear();
    manager.Resync();
    manager.CancelSync();
    manager.DisableSync();
    EXPECT_FALSE(manager.IsSyncEnabled());
    manager.EnableAndResync();
    EXPECT_TRUE(manager.IsSyncEnabled());
    manager.SyncElement(nullptr);
    EXPECT_EQ((std::vector<std::string>{"sync resync", "sync cancel", "sync disable", "sync enable", "sync event"}),
              log.Lines());
    manager.Shutdown();
}

TEST_F(BucketManagerSwiftTest, ReconfigureKeepsTheStackAndRestartsSync)
{
    SyncFactoryScope sync(&log);
    BackupJobConfig* jobConfig = new BackupJobConfig;
    jobConfig->jobName.value = "nightly";
    settings->disk->AddBackupJobConfig(jobConfig);
    TestBucketManager manager(settings->disk, host.get(), &log);
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    auto* job = new bucketmanagertest::ScheduledJob(jobConfig, 0);
    manager.GetBackupJobs().PutRear(job);
    CorvaneBase* disk = manager.GetCorvaneBase();
    log.Clear();

    // The copy keeps the job's id: the running job takes the new job settings.
    BucketConfig changed(*settings->disk, false);
    changed.parent = &settings->global;
    changed.asyncOperations.value = true;
    changed.blockBackupGUID.Set("fedcba9876543210fedcba9876543210");
    manager.Reconfigure(&changed);
    EXPECT_EQ(&changed, manager.GetBucketConfig());
    EXPECT_EQ(disk, manager.GetCorvaneBase());
    ASSERT_NE(nullptr, changed.backupJobs.GetFirst());
    EXPECT_EQ(changed.backupJobs.GetFirst(), job->GetConfig());
    EXPECT_EQ(1, manager.GetBackupJobs().Count());
    EXPECT_NE(static_cast<CorvaneAPI*>(disk), manager.GetCorvane());
    EXPECT_TRUE(manager.IsStarted());
    EXPECT_EQ((std::vector<std::string>{"sync shutdown", "unwatch", "switch vault  -> fedcba9876543210fedcba9876543210",
                                        "sync reconfigure", "sync startup", "watch"}),
              log.Lines());
    manager.Reconfigure(settings->disk);
    manager.Shutdown();
}

TEST_F(BucketManagerSwiftTest, PasswordChangeOfA20Disk)
{
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(manager.GetEncryptionKey().IsEmpty());
    EXPECT_TRUE(manager.ChangeBucketPassword("", "first", true, nullptr));
    EXPECT_FALSE(manager.GetEncryptionKey().IsEmpty());
    // A wrong old password is an answer, not a failure.
    EXPECT_FALSE(manager.ChangeBucketPassword("wrong", "second", true, nullptr));
    EXPECT_TRUE(manager.ChangeBucketPassword("first", "second", true, nullptr));
    manager.Shutdown();
    EXPECT_TRUE(manager.GetEncryptionKey().IsEmpty());
}

TEST_F(BucketManagerSwiftTest, AFileByFileRestoreRunsAsARestoreTask)
{
    RestoreTask::SetOnlineQueryForTesting([] { return true; });
    testutil::TempDir local;
    BucketManager manager(settings->disk, host.get());
    auto listOf = [&](const char* remote, const std::string& target) {
        RestoreFileList* list = new RestoreFileList();
        list->AddRestoreFile(remote, target.c_str(), false, false, 0, true, 0, nullptr, false, 0);
        return list;
    };
    // Not started: no disk to restore from; the list goes and no task stays.
    manager.StartLegacyRestore(listOf("/r.txt", local / "early.txt"));
    EXPECT_EQ(0, manager.GetRestoreTasks().Count());

    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    asynctest::Write(*manager.GetCorvane(), "/r.txt", "restore me");
    manager.StartLegacyRestore(listOf("/r.txt", local / "r.txt"));
    EXPECT_EQ(1, manager.GetRestoreTasks().Count());
    ASSERT_TRUE(threadtest::WaitUntil([&] { return !manager.GetRestoreTasks().IsActive(); }, 60000));
    EXPECT_EQ("restore me", testutil::ReadFile(local / "r.txt"));
    EXPECT_EQ((std::vector<std::string>{"r.txt"}), testutil::SortedEntries(local.Path()));
    // The finished task leaves the list at the next Think.
    manager.Think(static_cast<long>(Now()));
    EXPECT_EQ(0, manager.GetRestoreTasks().Count());
    manager.Shutdown();
    RestoreTask::SetOnlineQueryForTesting(nullptr);
}

}  // namespace
