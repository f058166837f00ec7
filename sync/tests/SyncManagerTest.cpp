// The sync manager: how change events become folder requests (matched to sync folders on "/"
// boundaries, renames and moves, merging of repeats), full syncs, reconfiguration with the
// removal of state databases and the creation of remote folders (on the Swift peer), the worker
// with a stand-in run (cancel, offline, disabled sync, the operation report), and the watchdog
// with real folders that disappear and come back. Waits run on the fake thread clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "CVConfiguration.h"
#include "DiskOperationReport.h"
#include "FoundationTestUtil.h"
#include "ISyncHost.h"
#include "LinuxFsEventsMonitor.h"
#include "MemoryStorageRequest.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "SyncDB.h"
#include "SyncFileSystemEvent.h"
#include "SyncManager.h"
#include "SyncManagerFsEventsWatchdog.h"
#include "ThreadTestUtil.h"

namespace {

using disktest::AdvTestDisk;

// The disk manager's side: a settings tree with the disk's sync folders, and a record of what the
// sync manager asked of it.
class TestSyncHost : public ISyncHost {
public:
    TestSyncHost()
    {
        disk = new BucketConfig();
        disk->bucketName.value = "syncbucket";
        disk->bucketID.value = 7;
        global.AddBucketConfig(disk);
    }

    // Adds a sync folder (local folder, remote folder) to the disk's settings.
    void AddFolder(const std::string& local, const std::string& remote)
    {
        BackupDirectoryConfig* folder = new BackupDirectoryConfig();
        folder->directoryName.value = local.c_str();
        folder->basePath.value = remote.c_str();
        disk->syncConfig.PutRear(folder);
    }

    BucketConfig* GetSyncBucketConfig() override { return disk; }
    void ExpireClearCacheForDir(const char* remotePath) override { Record(expired, remotePath); }
    void PostRefreshSyncFolderIcon(const char* localPath) override { Record(iconRefreshes, localPath); }
    void PostMoveToTrashOrDelete(const char* localPath) override { Record(trashed, localPath); }
    void PostFileSync(const char* localPath, FileSystemEntity, FileSystemOperation) override
    {
        Record(fileSyncs, localPath);
    }
    bool IsOnline() override { return online.load(); }

    std::vector<std::string> Get(const std::vector<std::string>& list)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }

    GlobalConfig global;
    BucketConfig* disk;  // owned by global
    std::atomic<bool> online{true};
    std::mutex mutex;
    std::vector<std::string> expired;
    std::vector<std::string> iconRefreshes;
    std::vector<std::string> trashed;
    std::vector<std::string> fileSyncs;

private:
    void Record(std::vector<std::string>& list, const char* text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(text);
    }
};

// What a queued request holds, for comparing the queue with a table.
struct Request {
    std::string folder;  // the local folder of the request's settings copy
    std::string local;   // the event's local path ("" for a full sync)
    std::string remote;  // the event's remote path
    bool reset;

    bool operator==(const Request& other) const
    {
        return folder == other.folder && local == other.local && remote == other.remote && reset == other.reset;
    }
};

std::ostream& operator<<(std::ostream& out, const Request& request)
{
    return out << "{" << request.folder << ", " << request.local << ", " << request.remote << ", "
               << (request.reset ? "reset" : "keep") << "}";
}

std::vector<Request> Queue(SyncManager& manager)
{
    std::vector<Request> requests;
    manager.ForEachQueued([&](QueuedSyncOperation* operation) {
        SyncFileSystemEvent* event = operation->GetEvent();
        requests.push_back(Request{operation->GetFolderConfig()->directoryName.value.GetString(),
                                   event != nullptr ? event->GetLocalPath().GetString() : "",
                                   event != nullptr ? event->GetRemotePath().GetString() : "",
                                   operation->GetResetDatabase()});
        EXPECT_EQ(SyncFiles, operation->GetOperationType());
        if (event != nullptr) {
            EXPECT_EQ(fseFolder, event->GetEntity());
            EXPECT_EQ(fsoChanged, event->GetOperation());
            EXPECT_STREQ("", event->GetOriginalLocalPath());
            EXPECT_STREQ("", event->GetOriginalRemotePath());
        }
    });
    return requests;
}

// A change of the online disk as the remote change monitor raises it for a sync folder.
SyncFileSystemEvent* RemoteEvent(FileSystemEntity entity, FileSystemOperation operation, const char* remotePath,
                                 const char* localBase, const char* remoteBase, const char* originalRemote = nullptr)
{
    auto* event = new SyncFileSystemEvent(7, false, entity, operation, remotePath, fcsRemote, localBase, remoteBase);
    if (originalRemote != nullptr) {
        event->SetOriginalEntityPaths(originalRemote, fcsRemote, localBase, remoteBase);
    }
    return event;
}

// A sync manager over a disk held in memory: for everything that does not touch the disk.
class SyncManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disk = std::make_unique<AdvTestDisk>(&store);
        disk->Configure(cache.Path());
        local = folders.Path();
    }
    void TearDown() override
    {
        manager.reset();
        SyncManager::SetSyncRunner(nullptr);
        disk.reset();
    }
    SyncManager& Manager()
    {
        if (!manager) {
            manager = std::make_unique<SyncManager>(&host, disk.get());
        }
        return *manager;
    }
    // Delivers an event the way the service manager does (a copy; the original stays here).
    void Deliver(SyncFileSystemEvent* event)
    {
        std::unique_ptr<SyncFileSystemEvent> owned(event);
        Manager().OnEvent(owned.get());
    }

    MemoryStorageRequest store;
    testutil::TempDir cache;
    testutil::TempDir folders;
    std::string local;
    TestSyncHost host;
    std::unique_ptr<AdvTestDisk> disk;
    std::unique_ptr<SyncManager> manager;
};

TEST_F(SyncManagerTest, EventsGoToTheSyncFolderThatHoldsThemOnSlashBoundaries)
{
    const std::string photo = local + "/photo";
    const std::string photos = local + "/photos";
    host.AddFolder(photo, "/sync/photo/");
    host.AddFolder(photos, "/sync/photos/");

    struct Case {
        const char* remotePath;
        FileSystemEntity entity;
        FileSystemOperation operation;
        const char* base;  // the sync folder's remote folder the monitor matched ("": none)
        std::vector<Request> expected;
    };
    const std::vector<Case> cases = {
        // "/sync/photo" is a text prefix of "/sync/photos/..." but not its folder.
        {"/sync/photos/a.jpg", fseFile, fsoChanged, "/sync/photos", {{photos, photos, "/sync/photos", false}}},
        {"/sync/photos/2024/b.jpg",
         fseFile,
         fsoCreated,
         "/sync/photos",
         {{photos, photos + "/2024", "/sync/photos/2024", false}}},
        {"/sync/photo/c.jpg", fseFile, fsoDeleted, "/sync/photo", {{photo, photo, "/sync/photo", false}}},
        // The sync folder itself: queued for the sync folder itself.
        {"/sync/photos", fseFolder, fsoDeleted, "/sync/photos", {{photos, photos, "/sync/photos", false}}},
        // Held by no sync folder: dropped.
        {"/sync/photosx/d.jpg", fseFile, fsoChanged, "/sync/photos", {}},
        {"/sync/phot/e.jpg", fseFile, fsoChanged, "/sync/photo", {}},
        {"/elsewhere/f", fseFile, fsoChanged, "/sync/photo", {}},
        // A path from another client that would lead out of the sync folder: dropped.
        {"/sync/photos/../../../etc/passwd", fseFile, fsoChanged, "/sync/photos", {}},
        {"/sync/photos/./x", fseFile, fsoChanged, "/sync/photos", {}},
        {"/sync/photos//x", fseFile, fsoChanged, "/sync/photos", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remotePath);
        manager.reset();
        const std::string& localBase = std::string(c.base) == "/sync/photo" ? photo : photos;
        Deliver(RemoteEvent(c.entity, c.operation, c.remotePath, localBase.c_str(), c.base));
        EXPECT_EQ(c.expected, Queue(Manager()));
    }
}

TEST_F(SyncManagerTest, RenamesAndMovesQueueTheFoldersTheyChanged)
{
    const std::string root = local + "/docs";
    host.AddFolder(root, "/sync/docs/");
    const char* base = "/sync/docs";

    struct Case {
        const char* name;
        const char* from;
        const char* to;
        std::vector<Request> expected;
    };
    const std::vector<Case> cases = {
        {"rename within one folder",
         "/sync/docs/a/x.txt",
         "/sync/docs/a/y.txt",
         {{root, root + "/a", "/sync/docs/a", false}}},
        // The new parent first, then the folder it left.
        {"move between sub-folders",
         "/sync/docs/a/x.txt",
         "/sync/docs/b/x.txt",
         {{root, root + "/b", "/sync/docs/b", false}, {root, root + "/a", "/sync/docs/a", false}}},
        {"move from the root into a sub-folder",
         "/sync/docs/x.txt",
         "/sync/docs/b/x.txt",
         {{root, root + "/b", "/sync/docs/b", false}, {root, root, "/sync/docs", false}}},
        {"move in from outside the sync folder",
         "/elsewhere/x.txt",
         "/sync/docs/b/x.txt",
         {{root, root + "/b", "/sync/docs/b", false}}},
        // "/sync/docsold" is not below "/sync/docs": only the new parent.
        {"move in from a neighbour sharing the prefix",
         "/sync/docsold/x.txt",
         "/sync/docs/x.txt",
         {{root, root, "/sync/docs", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager.reset();
        Deliver(RemoteEvent(fseFile, fsoRenamed, c.to, root.c_str(), base, c.from));
        EXPECT_EQ(c.expected, Queue(Manager()));
    }

    // The same for a change seen on the local side.
    manager.reset();
    auto* event = new SyncFileSystemEvent(7, false, fseFile, fsoRenamed, (root + "/b/x.txt").c_str(), fcsLocal,
                                          root.c_str(), base);
    event->SetOriginalEntityPaths((root + "/a/x.txt").c_str(), fcsLocal, root.c_str(), base);
    Deliver(event);
    const std::vector<Request> expected = {{root, root + "/b", "/sync/docs/b", false},
                                           {root, root + "/a", "/sync/docs/a", false}};
    EXPECT_EQ(expected, Queue(Manager()));

    // A local change mapped with another local folder than this sync folder's: the folder to
    // sync can't be told, so nothing is queued rather than a request without a remote folder.
    manager.reset();
    Deliver(new SyncFileSystemEvent(7, false, fseFile, fsoChanged, "/elsewhere/b/x.txt", fcsLocal, "/elsewhere", base));
    EXPECT_EQ(std::vector<Request>(), Queue(Manager()));
}

TEST_F(SyncManagerTest, RepeatedRequestsMergeAndFullSyncsNever)
{
    const std::string root = local + "/docs";
    host.AddFolder(root, "/sync/docs");
    const char* base = "/sync/docs";
    auto change = [&](const char* path) { Deliver(RemoteEvent(fseFile, fsoChanged, path, root.c_str(), base)); };
    const Request x{root, root + "/x", "/sync/docs/x", false};
    const Request y{root, root + "/y", "/sync/docs/y", false};
    const Request full{root, "", "", false};

    // Two changes in one folder: one request.
    change("/sync/docs/x/1");
    change("/sync/docs/x/2");
    EXPECT_EQ(std::vector<Request>({x}), Queue(Manager()));

    // X, Y, X followed by Y leaves X, Y.
    change("/sync/docs/y/1");
    change("/sync/docs/x/3");
    EXPECT_EQ(std::vector<Request>({x, y, x}), Queue(Manager()));
    change("/sync/docs/y/2");
    EXPECT_EQ(std::vector<Request>({x, y}), Queue(Manager()));

    // A full sync never counts as equal: neither to another full sync nor to an event.
    Manager().SyncAllFolders(false);
    Manager().SyncAllFolders(false);
    change("/sync/docs/y/3");
    EXPECT_EQ(std::vector<Request>({x, y, full, full, y}), Queue(Manager()));

    // The alternation rule needs four events: a full sync in between stops it.
    Manager().SyncAllFolders(false);
    change("/sync/docs/x/4");
    change("/sync/docs/y/4");
    EXPECT_EQ(std::vector<Request>({x, y, full, full, y, full, x, y}), Queue(Manager()));
}

TEST_F(SyncManagerTest, SyncAllFoldersQueuesEveryFolderInOrderWithTheResetFlag)
{
    host.AddFolder(local + "/a", "/sync/a/");
    host.AddFolder(local + "/b", "/sync/b/");
    Manager().SyncAllFolders(true);
    Manager().SyncAllFolders(false);
    const std::vector<Request> expected = {{local + "/a", "", "", true},
                                           {local + "/b", "", "", true},
                                           {local + "/a", "", "", false},
                                           {local + "/b", "", "", false}};
    EXPECT_EQ(expected, Queue(Manager()));
}

TEST_F(SyncManagerTest, AQueuedRequestKeepsItsOwnCopyOfTheFolderSettings)
{
    host.AddFolder(local + "/a", "/sync/a/");
    Manager().SyncAllFolders(false);
    host.disk->syncConfig.GetFirst()->directoryName.value = "/changed";
    EXPECT_EQ(std::vector<Request>({{local + "/a", "", "", false}}), Queue(Manager()));
}

TEST_F(SyncManagerTest, ResyncExpiresEachRemoteFolderAndQueuesOneFullSyncPerFolder)
{
    host.AddFolder(local + "/a", "/sync/a/");
    host.AddFolder(local + "/b", "/");
    Manager().Resync();
    EXPECT_EQ(std::vector<std::string>({"/sync/a", "/"}), host.Get(host.expired));
    EXPECT_EQ(std::vector<Request>({{local + "/a", "", "", false}, {local + "/b", "", "", false}}), Queue(Manager()));
}

TEST_F(SyncManagerTest, RemovingTheStateDatabaseTakesItsSideFilesAndNothingElse)
{
    const std::string folder = local + "/a";
    std::filesystem::create_directories(folder);
    for (const char* name :
         {".sync.db", ".sync.db-journal", ".sync.db-shm", ".sync.db-wal", "keep.txt", ".sync.db-other"}) {
        std::ofstream(folder + "/" + name) << "x";
    }
    SyncManager::DeleteSyncDatabaseFromFolder(folder.c_str());
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(std::vector<std::string>({".sync.db-other", "keep.txt"}), left);

    // A folder without a database, or a missing folder: nothing happens, nothing is thrown.
    SyncManager::DeleteSyncDatabaseFromFolder(folder.c_str());
    SyncManager::DeleteSyncDatabaseFromFolder((local + "/missing").c_str());
}

// A sync folder its owner replaced by a link to a folder of root's: the state databases kept
// there are not the folder's, and stay.
TEST_F(SyncManagerTest, RemovingTheStateDatabaseFollowsNoUsersLinkIntoAnotherUsersFolder)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: a link of another user";
    }
    const std::string rootOnly = local + "/rootOnly";
    const std::string home = local + "/home";
    ASSERT_EQ(0, mkdir(rootOnly.c_str(), 0700));
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, chown(home.c_str(), 65534, 65534));
    const std::vector<std::string> names = {".sync.db", ".sync.db-journal", ".sync.db-shm", ".sync.db-wal"};
    for (const std::string& name : names) {
        std::ofstream(rootOnly + "/" + name) << "x";
    }
    const std::string folder = home + "/sync";
    ASSERT_EQ(0, symlink(rootOnly.c_str(), folder.c_str()));
    ASSERT_EQ(0, lchown(folder.c_str(), 65534, 65534));
    SyncManager::DeleteSyncDatabaseFromFolder(folder.c_str());
    for (const std::string& name : names) {
        struct stat info;
        EXPECT_EQ(0, lstat((rootOnly + "/" + name).c_str(), &info)) << name;
    }
}

TEST_F(SyncManagerTest, AStateDatabaseThatCannotBeUnlinkedIsEmptiedAndMarked)
{
    // A folder like /tmp (sticky, open to all) holding root's database: another user may write
    // the database and make side files next to it, but not unlink it.
    const std::string folder = local + "/shared";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0777));
    ASSERT_EQ(0, chmod(folder.c_str(), 01777));
    ASSERT_EQ(0, chmod(local.c_str(), 0755));
    const std::string path = folder + "/.sync.db";
    {
        SyncDB db;
        db.Open(path.c_str());
        db.AddOrUpdateFileOrDirectory("/a.txt", 5, 6);
        db.AddOrUpdateMeta("other", "value");
    }
    ASSERT_EQ(0, chmod(path.c_str(), 0666));

    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(2);
        }
        SyncManager::DeleteSyncDatabaseFromFolder(folder.c_str());
        _exit(access(path.c_str(), F_OK) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status)) << "2: no other user; 3: the database was unlinked after all";

    SyncDB db;
    db.Open(path.c_str());
    EXPECT_EQ(nullptr, std::unique_ptr<SyncDBFileInfo>(db.GetSyncDirectoryFile("/a.txt")).get());
    EXPECT_STREQ("1", db.GetMeta("DELETE_ASAP"));
    EXPECT_STREQ("", db.GetMeta("other"));
}

// ---------------------------------------------------------------------------------------------
// The worker, with a stand-in run that blocks until it is cancelled.

class StandInRun {
public:
    // Installs itself as the run of every request.
    StandInRun()
    {
        SyncManager::SetSyncRunner([this](QueuedSyncOperation* operation, SyncManager* manager) {
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                ++m_Started;
            }
            while (!operation->IsCancelled() && !manager->CheckOfflineOrAbort()) {
                ThreadSleepMs(100);
            }
            m_EndedAtMs = threadtest::FakeThreadClock::Now();
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_Ended;
        });
    }
    ~StandInRun() { SyncManager::SetSyncRunner(nullptr); }

    int Started()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Started;
    }
    int Ended()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ended;
    }
    unsigned int EndedAtMs() const { return m_EndedAtMs.load(); }

private:
    std::mutex m_Mutex;
    int m_Started = 0;
    int m_Ended = 0;
    std::atomic<unsigned int> m_EndedAtMs{0};
};

TEST_F(SyncManagerTest, TaskOperationsReportAndCancelTheRunningRequest)
{
    threadtest::FakeThreadClock clock;
    StandInRun run;
    host.AddFolder(local + "/a", "/sync/a/");
    SyncManager& sync = Manager();
    EXPECT_EQ(5, sync.GetTaskType());

    // Idle: nothing to report, nothing to cancel.
    OperationReport idleReport;
    sync.GetActiveOperation(&idleReport);
    EXPECT_EQ(0, idleReport.Count());
    EXPECT_FALSE(sync.CancelActiveOperation(-1));
    sync.CancelCurrentOperation();
    EXPECT_EQ(0, sync.GetAbortOperation()->load());

    sync.Startup();
    sync.SyncAllFolders(false);
    ASSERT_TRUE(threadtest::WaitUntil([&] { return run.Started() == 1; }));
    EXPECT_TRUE(sync.IsActive());

    OperationReport report;
    sync.GetActiveOperation(&report);
    ASSERT_EQ(1, report.Count());
    OperationReportEntry* row = report.GetFirst();
    EXPECT_EQ(SyncFiles, row->opType);
    EXPECT_EQ(static_cast<uint32_t>(sync.GetActivityOperationID()), row->operationID);

    // Another disk's id leaves the run alone; -1 or this manager's id cancels it.
    EXPECT_FALSE(sync.CancelActiveOperation(sync.GetActivityOperationID() + 1));
    EXPECT_EQ(0, run.Ended());
    EXPECT_TRUE(sync.CancelActiveOperation(sync.GetActivityOperationID()));
    ASSERT_TRUE(threadtest::WaitUntil([&] { return run.Ended() == 1 && !sync.IsActive(); }));

    sync.SyncAllFolders(false);
    ASSERT_TRUE(threadtest::WaitUntil([&] { return run.Started() == 2; }));
    EXPECT_TRUE(sync.CancelActiveOperation(-1));
    ASSERT_TRUE(threadtest::WaitUntil([&] { return run.Ended() == 2; }));
    sync.Shutdown();
    EXPECT_FALSE(sync.IsActive());
}

// The change-notice relay cancels a disk's sync when the connection is lost. The sleeps here
// take no time and count, per thread, the milliseconds asked for; the cancel comes at the start of
// one of the run's waits for the connection, so the run's own waiting after it is measured.
thread_local unsigned int t_SleptMs = 0;
std::atomic<pthread_t> g_RunThread{};
std::atomic<bool> g_RunThreadKnown{false};
std::atomic<SyncManager*> g_CancelOnSleep{nullptr};
std::atomic<unsigned int> g_CancelledAtMs{0};
std::atomic<unsigned int> g_RunEndedAtMs{0};

void CountingSleep(unsigned int milliseconds)
{
    if (g_RunThreadKnown.load() && pthread_equal(pthread_self(), g_RunThread.load())) {
        SyncManager* manager = g_CancelOnSleep.exchange(nullptr);
        if (manager != nullptr) {
            g_CancelledAtMs = t_SleptMs;
            manager->CancelSync();
        }
    }
    t_SleptMs += milliseconds;
    sched_yield();
}

TEST_F(SyncManagerTest, GoingOfflineCancelsTheRunningRequestWithinTwoSeconds)
{
    ThreadSleepFunction previous = SetThreadSleepFunctionForTesting(&CountingSleep);
    std::atomic<int> started{0};
    std::atomic<bool> firstEnded{false};
    SyncManager::SetSyncRunner([&](QueuedSyncOperation* operation, SyncManager* manager) {
        g_RunThread = pthread_self();
        g_RunThreadKnown = true;
        const int index = ++started;
        while (!operation->IsCancelled() && !manager->CheckOfflineOrAbort()) {
            ThreadSleepMs(100);
        }
        g_RunThreadKnown = false;
        if (index == 1) {
            g_RunEndedAtMs = t_SleptMs;
            firstEnded = true;
        }
    });
    host.AddFolder(local + "/a", "/sync/a/");
    host.AddFolder(local + "/b", "/sync/b/");
    SyncManager& sync = Manager();
    sync.Startup();
    sync.SyncAllFolders(false);
    ASSERT_TRUE(threadtest::WaitUntil([&] { return started.load() == 1; }));

    // Offline: the run waits for the connection until the cancel.
    host.online = false;
    g_CancelOnSleep = &sync;
    ASSERT_TRUE(threadtest::WaitUntil([&] { return firstEnded.load(); }));
    EXPECT_EQ(nullptr, g_CancelOnSleep.load());
    EXPECT_LE(g_RunEndedAtMs.load() - g_CancelledAtMs.load(), 2000u);
    sync.Shutdown();
    SetThreadSleepFunctionForTesting(previous);

    // Back online: one resync of every folder, each remote folder's listing dropped first.
    host.online = true;
    sync.Resync();
    EXPECT_EQ(std::vector<Request>({{local + "/a", "", "", false}, {local + "/b", "", "", false}}), Queue(sync));
    EXPECT_EQ(std::vector<std::string>({"/sync/a", "/sync/b"}), host.Get(host.expired));
}

TEST_F(SyncManagerTest, WhileSyncIsDisabledTheWorkerDropsTheRequestsItReaches)
{
    threadtest::FakeThreadClock clock;
    StandInRun run;
    host.global.enableSync.value = false;
    host.AddFolder(local + "/a", "/sync/a/");
    host.AddFolder(local + "/b", "/sync/b/");
    SyncManager& sync = Manager();
    sync.Startup();
    EXPECT_FALSE(sync.IsSyncEnabled());
    sync.SyncAllFolders(false);
    ASSERT_TRUE(threadtest::WaitUntil([&] { return sync.GetQueuedCount() == 0; }));
    EXPECT_EQ(0, run.Started());

    // Enabled again: the resync runs.
    sync.EnableAndResync();
    ASSERT_TRUE(threadtest::WaitUntil([&] { return run.Started() == 1; }));
    sync.Shutdown();
    EXPECT_EQ(run.Started(), run.Ended());
    EXPECT_EQ(0, sync.GetQueuedCount());
}

TEST_F(SyncManagerTest, AFailingRunIsReportedAndTheWorkerGoesOn)
{
    threadtest::FakeThreadClock clock;
    std::atomic<int> runs{0};
    SyncManager::SetSyncRunner([&](QueuedSyncOperation*, SyncManager*) {
        ++runs;
        CV_THROW(xDriveNotFound, "Sync folder is not available");
    });
    host.AddFolder(local + "/a", "/sync/a/");
    host.AddFolder(local + "/b", "/sync/b/");
    SyncManager& sync = Manager();
    sync.Startup();
    sync.SyncAllFolders(false);
    ASSERT_TRUE(threadtest::WaitUntil([&] { return runs.load() == 2 && !sync.IsActive(); }));
    EXPECT_EQ(0, sync.GetQueuedCount());
    sync.Shutdown();
}

// ---------------------------------------------------------------------------------------------
// The watchdog and the local folder monitor, on real folders.

TEST_F(SyncManagerTest, ARemovedAndRecreatedFolderGivesOneFullSyncOfEveryFolder)
{
    threadtest::FakeThreadClock clock;
    const std::string a = local + "/a";
    const std::string b = local + "/b";
    std::filesystem::create_directories(a + "/sub");
    std::filesystem::create_directories(b);
    host.AddFolder(a, "/sync/a/");
    host.AddFolder(b, "/sync/b/");
    SyncManager& sync = Manager();
    SyncManagerFsEventsWatchdog watchdog(&sync, &host);
    // One pass is a check and a 2 s sleep in 250 ms steps.
    auto passes = [](int count) {
        const int target = threadtest::FakeThreadClock::Sleeps() + 8 * count;
        return threadtest::WaitUntil([&] { return threadtest::FakeThreadClock::Sleeps() >= target; });
    };

    watchdog.StartAsyncThread(false);
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(0, sync.GetQueuedCount());

    std::filesystem::remove_all(a);
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(0, sync.GetQueuedCount());

    std::filesystem::create_directories(a + "/sub");
    ASSERT_TRUE(threadtest::WaitUntil([&] { return sync.GetQueuedCount() == 2; }));
    ASSERT_TRUE(passes(2));
    watchdog.ShutdownAndWait();
    EXPECT_EQ(std::vector<Request>({{a, "", "", false}, {b, "", "", false}}), Queue(sync));
    // The watches were rebuilt, the folder's sub-folder among them.
    EXPECT_TRUE(sync.GetLocalMonitor()->Watching((a + "/sub").c_str()));
}

TEST_F(SyncManagerTest, AFolderMissingAtTheStartCountsOnlyWhenItComesBack)
{
    threadtest::FakeThreadClock clock;
    const std::string a = local + "/a";
    host.AddFolder(a, "/sync/a/");
    SyncManager& sync = Manager();
    SyncManagerFsEventsWatchdog watchdog(&sync, &host);
    watchdog.StartAsyncThread(false);
    const int target = threadtest::FakeThreadClock::Sleeps() + 16;
    ASSERT_TRUE(threadtest::WaitUntil([&] { return threadtest::FakeThreadClock::Sleeps() >= target; }));
    EXPECT_EQ(0, sync.GetQueuedCount());
    std::filesystem::create_directories(a);
    ASSERT_TRUE(threadtest::WaitUntil([&] { return sync.GetQueuedCount() == 1; }));
    watchdog.ShutdownAndWait();
}

TEST(LinuxFsEventsMonitorTest, WatchesEverySubFolderExceptTheExcludedOnes)
{
    testutil::TempDir folders;
    const std::string root = folders.Path() + "/s";
    for (const char* sub : {"/a/b", "/cache/deep", "/photos", "/photo"}) {
        std::filesystem::create_directories(root + sub);
    }
    std::ofstream(root + "/a/file.txt") << "x";
    GlobalConfig global;
    BucketConfig* disk = new BucketConfig();
    global.AddBucketConfig(disk);
    disk->bucketID.value = 9;
    BackupDirectoryConfig* folder = new BackupDirectoryConfig();
    folder->directoryName.value = (root + "/").c_str();
    folder->basePath.value = "/remote/s/";
    folder->excludeDirectoriesWildcard.values.Append("cache");
    disk->syncConfig.PutRear(folder);

    LinuxFsEventsMonitor monitor;
    monitor.StartWatching(disk);
    std::vector<std::string> watched;
    for (const LinuxFsEventsMonitor::WatchRecord& record : monitor.GetWatchRecords()) {
        watched.push_back(std::string(record.localPath.GetString()) + " -> " + record.remoteBase.GetString());
        EXPECT_EQ(9, record.bucketId);
    }
    std::sort(watched.begin(), watched.end());
    const std::vector<std::string> expected = {
        root + " -> /remote/s",
        root + "/a -> /remote/s/a",
        root + "/a/b -> /remote/s/a/b",
        root + "/photo -> /remote/s/photo",
        root + "/photos -> /remote/s/photos",
    };
    EXPECT_EQ(expected, watched);

    // Removing "photo" leaves "photos".
    monitor.RemoveWatchedPaths((root + "/photo").c_str());
    EXPECT_FALSE(monitor.Watching((root + "/photo").c_str()));
    EXPECT_TRUE(monitor.Watching((root + "/photos").c_str()));
    monitor.StopWatching(disk);
    EXPECT_TRUE(monitor.GetWatchRecords().empty());
}

// ---------------------------------------------------------------------------------------------
// Reconfiguration on a real 2.0 disk on the Swift peer.

class SyncManagerSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    static void ShortSleep(unsigned int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep);
        peerS3.Configure(storage);
        peerS3.NewBucket(storage, corvane_test::SwiftPeer::UniqueName("sync"));
        disk = std::make_unique<AdvTestDisk>(&storage);
        disk->Configure(cache.Path());
        disk->SetBucketPassword("", "peer password", true, nullptr);
        disk->Disk()->encryptionKey.value = "peer password";
        local = folders.Path();
    }
    void TearDown() override
    {
        disk.reset();
        peerS3.Close();
        if (previousSleep != nullptr) {
            SetThreadSleepFunctionForTesting(previousSleep);
        }
    }

    corvane_test::SwiftS3Session peerS3;
    S3Request storage;
    ThreadSleepFunction previousSleep = nullptr;
    testutil::TempDir cache;
    testutil::TempDir folders;
    std::string local;
    std::unique_ptr<AdvTestDisk> disk;
};

TEST_F(SyncManagerSwiftTest, ReconfigureDropsRemovedFoldersAndPreparesAddedOnes)
{
    TestSyncHost oldHost;
    const std::string kept = local + "/kept";
    const std::string removed = local + "/removed";
    const std::string added = local + "/added";
    for (const std::string& path : {kept, removed, added}) {
        std::filesystem::create_directories(path);
    }
    oldHost.AddFolder(kept, "/sync/kept/");
    oldHost.AddFolder(removed, "/sync/removed/");
    for (const char* name : {".sync.db", ".sync.db-journal", ".sync.db-shm", ".sync.db-wal"}) {
        std::ofstream(removed + "/" + name) << "x";
        std::ofstream(kept + "/" + name) << "x";
    }
    SyncManager sync(&oldHost, disk.get());
    sync.SyncAllFolders(false);
    auto* change = new SyncFileSystemEvent(7, false, fseFile, fsoChanged, "/sync/removed/x/f.txt", fcsRemote,
                                           removed.c_str(), "/sync/removed");
    sync.OnEvent(0, change);
    ASSERT_EQ(3, sync.GetQueuedCount());

    TestSyncHost newHost;
    newHost.AddFolder(kept, "/sync/kept/");
    newHost.AddFolder(added, "/sync/new/deep/added/");
    ASSERT_FALSE(disk->PathExists("/sync/new/deep/added"));
    sync.Reconfigure(oldHost.disk, newHost.disk);

    // The removed folder: its requests and its database with the side files are gone.
    for (const char* name : {".sync.db", ".sync.db-journal", ".sync.db-shm", ".sync.db-wal"}) {
        EXPECT_FALSE(std::filesystem::exists(removed + "/" + name)) << name;
        EXPECT_TRUE(std::filesystem::exists(kept + "/" + name)) << name;
    }
    // The added folder: its remote folder made with its parents, a full sync that starts afresh.
    EXPECT_TRUE(disk->PathExists("/sync/new/deep/added"));
    EXPECT_EQ(std::vector<Request>({{kept, "", "", false}, {kept, "", "", false}, {added, "", "", true}}), Queue(sync));
    EXPECT_EQ(std::vector<std::string>({added}), oldHost.Get(oldHost.iconRefreshes));
    EXPECT_EQ(std::vector<std::string>({removed}), oldHost.Get(oldHost.fileSyncs));

    // Old settings that belong to no global settings are refused.
    BucketConfig loose;
    EXPECT_THROW(sync.Reconfigure(&loose, newHost.disk), CVException);
}

}  // namespace
