// Change notices between clients, end to end: two clients of one online disk on the local Swift
// peer, each with its own disk manager, remote change monitor and change-notice relay, talking
// through the fake push-notification service (signatures checked, messages numbered). A
// write-back on one client posts a notice; the other expires its listing and queues a sync of
// the folder. Also: the connection watch, notices that must be ignored, and events of disks
// that no longer run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BucketFileChangesProxy.h"
#include "BucketManagerTestSupport.h"
#include "CorvaneAsyncTestSupport.h"
#include "CorvaneBindings.h"
#include "DirectoriesChangedEvent.h"
#include "ISyncManager.h"
#include "MakerServiceFake.h"
#include "NotifexClientSingleton.h"
#include "RemoteSyncEventMonitor.h"
#include "SyncFileSystemEvent.h"
#include "SyncManager.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

namespace {

using bucketmanagertest::CallLog;

const char kClientKey[] = "k3y-for-relay-tests-0123456789abcdef";

inline void DiscardSleep(unsigned int) {}

// What the sync managers of a test were asked, as "<bucket id> <what>" lines in one log.
class RecordingSync : public NullSyncManager {
public:
    RecordingSync(CallLog* log, int bucketId) : m_Log(log), m_Prefix(std::to_string(bucketId) + " ") {}
    void OnEvent(SyncFileSystemEvent* event) override
    {
        m_Log->Add(m_Prefix + "sync " + event->GetRemotePath().GetString() + " -> " +
                   event->GetLocalPath().GetString() + (event->IsRecursive() ? " recursive" : ""));
    }
    void Resync() override { m_Log->Add(m_Prefix + "resync"); }
    void CancelSync() override { m_Log->Add(m_Prefix + "cancel"); }

private:
    CallLog* m_Log;
    std::string m_Prefix;
};

// The manager's side of one client: the disk managers call it to be watched by the client's
// remote change monitor.
class WatchingHost : public BucketManagerHost {
public:
    WatchingHost(GlobalConfig* settings, RemoteSyncEventMonitor* monitor) : m_Settings(settings), m_Monitor(monitor) {}
    void StartWatchingCloudFsEvents(BucketManager* disk) override { m_Monitor->StartWatching(disk); }
    void StopWatchingCloudFsEvents(BucketManager* disk) override { m_Monitor->StopWatching(disk); }
    GlobalConfig* GetActiveSettings() override { return m_Settings; }
    CorvaneManagerEvents* GetEventSink() override { return nullptr; }
    void SaveConfig(ShouldAllowUserInteraction) override {}

private:
    GlobalConfig* m_Settings;
    RemoteSyncEventMonitor* m_Monitor;
};

// One client of the disk: its cache, settings (one sync folder, "/docs" on the disk), remote
// change monitor, change-notice relay and disk manager.
struct Client {
    Client(const std::string& bucketName, const std::string& accessKey, const std::string& secretKey, int bucketId)
        : settings(cache.Path() + "/", bucketName, accessKey, secretKey, BucketAccountOwnS3, ""),
          host(&settings.global, &monitor), disk(settings.disk, &host)
    {
        settings.disk->archiveFlag.value = 0;
        settings.disk->asyncOperations.value = false;
        settings.disk->bucketID.value = bucketId;
        BackupDirectoryConfig* folder = new BackupDirectoryConfig();
        folder->directoryName.value = (local.Path() + "/Docs").c_str();
        folder->basePath.value = "/docs/";
        settings.disk->syncConfig.PutRear(folder);
    }

    void Start()
    {
        disk.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
        relay.StartObserving(&disk);
    }
    // In the service manager's order.
    void Stop()
    {
        relay.StopReceiving(&disk);
        disk.Shutdown();
        relay.StopObserving(&disk);
    }
    CorvaneBase& Disk() { return *disk.GetCorvaneBase(); }

    testutil::TempDir cache;
    testutil::TempDir local;
    bindingtest::DiskSettings settings;
    RemoteSyncEventMonitor monitor;
    BucketFileChangesProxy relay;
    WatchingHost host;
    BucketManager disk;
};

class OnlineAnswer {
public:
    explicit OnlineAnswer(bool online) : m_Online(online)
    {
        BucketFileChangesProxy::SetOnlineQueryForTesting([this] { return m_Online.load(); });
    }
    ~OnlineAnswer() { BucketFileChangesProxy::SetOnlineQueryForTesting(nullptr); }
    void Set(bool online) { m_Online = online; }

private:
    std::atomic<bool> m_Online;
};

bool WaitUntil(const std::function<bool()>& condition, int seconds = 60)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(2000);
    }
    return true;
}

class ChangeNoticeRelayTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer(), fake.AuthorityPEM());
        peerS3.Configure(raw);
        bucket = "cv2-" + bucketmanagertest::Hex32Of(corvane_test::SwiftPeer::UniqueName("fchg")) + "-us";
        peerS3.NewBucket(raw, bucket);
        SetServiceHost(ServiceHostNotifex, fake.HostPort().c_str());
        NotifexClientSingleton::SetClientKey(kClientKey);
        // The test polls itself: a notice arrives exactly when it says.
        NotifexClientSingleton::ReleaseInstance();
        NotifexClientSingleton::SetPollerForTesting(false);
        m_PreviousHttpSleep = SetHTTPSleepFunctionForTesting(&DiscardSleep);
        BucketManager::SetSyncManagerFactory([this](BucketManager* manager, CorvaneBase*, BucketManagerHost*) {
            return new RecordingSync(&log, manager->GetBucketConfig()->bucketID.value);
        });
        m_Ready = true;
    }

    void TearDown() override
    {
        if (!m_Ready) {
            return;
        }
        clients.clear();
        BucketManager::SetSyncManagerFactory(nullptr);
        NotifexClientSingleton::ReleaseInstance();
        NotifexClientSingleton::SetPollerForTesting(true);
        SetHTTPSleepFunctionForTesting(m_PreviousHttpSleep);
        NotifexClientSingleton::SetClientKey(nullptr);
        SetServiceHost(ServiceHostNotifex, "127.0.0.1:9");
        peerS3.Close();
    }

    Client& AddClient(int bucketId, const std::string& diskName = "/1-Disk")
    {
        clients.push_back(
            std::make_unique<Client>(bucket + diskName, Peer().s3AccessKey, Peer().s3SecretKey, bucketId));
        return *clients.back();
    }

    // One poll of the notification service, and every message it brought handed over.
    void DeliverNotices()
    {
        NotifexClientSingleton::Instance().RunPollCycle();
        ASSERT_TRUE(NotifexClientSingleton::Instance().WaitForDeliveries(30));
    }

    // The messages posted to the service, as their notice texts.
    std::vector<std::string> PostedNotices()
    {
        std::vector<std::string> notices;
        for (const corvane_test::FakeRequest& request : fake.Requests()) {
            if (request.Get("method") != "POST") {
                continue;
            }
            EXPECT_EQ("1", request.Get("verified"));
            std::string body = request.Get("body");
            size_t start = body.find("<![CDATA[");
            size_t end = body.rfind("]]>");
            notices.push_back(start == std::string::npos ? body : body.substr(start + 9, end - start - 9));
        }
        return notices;
    }

    std::vector<std::string> LinesOf(const std::string& prefix)
    {
        std::vector<std::string> lines;
        for (const std::string& line : log.Lines()) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    threadtest::FakeThreadClock clock{threadtest::FakeThreadClock::OwnThreadOnly};
    OnlineAnswer online{true};
    cloud_test::MakerServiceFake fake{std::string(R"([{"prefix": "/", "kind": "notifex", "key": ")") + kClientKey +
                                      "\"}]"};
    corvane_test::SwiftS3Session peerS3;
    S3Request raw;
    std::string bucket;
    CallLog log;
    std::vector<std::unique_ptr<Client>> clients;

private:
    bool m_Ready = false;
    HTTPSleepFunction m_PreviousHttpSleep = nullptr;
};

}  // namespace

TEST_F(ChangeNoticeRelayTest, AWriteBackOnOneClientMakesTheOtherExpireItsListingAndSync)
{
    Client& writer = AddClient(1);
    Client& reader = AddClient(2);
    writer.Start();
    reader.Start();
    const std::string channel = BucketManager::GetFileChangesChannelName(writer.settings.disk).GetString();
    ASSERT_EQ(channel, BucketManager::GetFileChangesChannelName(reader.settings.disk).GetString());
    EXPECT_EQ((std::vector<INotifexObserver*>{&writer.relay, &reader.relay}),
              NotifexClientSingleton::Instance().GetObservers(channel.c_str()));

    writer.Disk().CreateDirectory("/docs", 0);
    writer.Disk().GetDirectoryCache()->FlushDirtyDirectories();
    DeliverNotices();
    // The reader lists the folder before the writer's next change.
    EXPECT_TRUE(asynctest::Listing(reader.Disk(), "/docs").empty());
    log.Clear();
    fake.ClearRequests();

    asynctest::Write(writer.Disk(), "/docs/new.txt", "from the writer");
    writer.Disk().GetDirectoryCache()->FlushDirtyDirectories();
    // One notice for the write-back, on the disk's channel; the root's listing (the empty path)
    // changed as well.
    std::vector<std::string> posted = PostedNotices();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(0u, posted[0].find("<paths channel='" + channel + "'><path>")) << posted[0];
    std::unique_ptr<DirectoriesChangedEvent> notice = DirectoriesChangedEvent::Deserialize(posted[0].c_str());
    ASSERT_NE(nullptr, notice);
    std::vector<std::string> paths;
    for (int i = 0; i < notice->paths.Count(); ++i) {
        paths.push_back(notice->paths.GetAt(i)->GetString());
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ((std::vector<std::string>{"", "/docs"}), paths);
    // Until the notice arrives the reader keeps its cached listing.
    EXPECT_TRUE(asynctest::Listing(reader.Disk(), "/docs").empty());
    EXPECT_TRUE(LinesOf("2 ").empty());

    DeliverNotices();
    const std::string localDocs = reader.local.Path() + "/Docs";
    EXPECT_EQ((std::vector<std::string>{"2 sync /docs -> " + localDocs + " recursive"}), LinesOf("2 "));
    EXPECT_EQ((std::vector<std::string>{"/docs/new.txt 15"}), asynctest::Listing(reader.Disk(), "/docs"));
    EXPECT_EQ("from the writer", asynctest::Read(reader.Disk(), "/docs/new.txt"));

    // The reader's own change travels back the same way.
    log.Clear();
    asynctest::Write(reader.Disk(), "/docs/reply.txt", "ok");
    reader.Disk().GetDirectoryCache()->FlushDirtyDirectories();
    DeliverNotices();
    EXPECT_EQ((std::vector<std::string>{"1 sync /docs -> " + writer.local.Path() + "/Docs recursive"}),
              LinesOf("1 sync /docs -> " + writer.local.Path()));
    EXPECT_EQ((std::vector<std::string>{"/docs/new.txt 15", "/docs/reply.txt 2"}),
              asynctest::Listing(writer.Disk(), "/docs"));

    writer.Stop();
    reader.Stop();
    EXPECT_TRUE(NotifexClientSingleton::Instance().GetObservers(channel.c_str()).empty());
}

TEST_F(ChangeNoticeRelayTest, NoticesThatDoNotNameFoldersOfTheDiskChangeNothing)
{
    Client& reader = AddClient(2);
    reader.Start();
    const CStr channel = reader.disk.GetFileChangesChannelName();
    log.Clear();

    const char* ignored[] = {
        ("<paths channel='x'><path>/docs/../../etc</path><path>docs</path><path>/docs/./a</path>"
         "<path>/docs//a</path></paths>"),
        "not a notice",
        "\n<paths",
        "<paths channel='x'></paths>",
    };
    for (const char* notice : ignored) {
        reader.relay.ProcessMessage(notice, channel);
        // And on a channel of no observed disk.
        reader.relay.ProcessMessage("<paths><path>/docs</path></paths>", "fchg-00000000000000000000000000000000");
    }
    EXPECT_TRUE(log.Lines().empty());

    // Another element name, and another root, are read all the same.
    reader.relay.ProcessMessage("<changes><dir>/docs/sub</dir></changes>", channel);
    EXPECT_EQ((std::vector<std::string>{"2 sync /docs/sub -> " + reader.local.Path() + "/Docs/sub recursive"}),
              log.Lines());

    // A disk that no longer runs gets nothing, through the relay or the monitor.
    reader.Stop();
    log.Clear();
    reader.relay.ProcessMessage("<paths><path>/docs</path></paths>", channel);
    reader.monitor.OnEvent(0,
                           new SyncFileSystemEvent(2, true, fseFolder, fsoChanged, "/docs", fcsRemote, "/l", "/docs"));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ChangeNoticeRelayTest, LostConnectionCancelsSyncsAndItsReturnResyncsEachDiskOnce)
{
    Client& first = AddClient(1, "/1-Disk");
    Client& second = AddClient(2, "/2-Disk");
    first.Start();
    // Both disks in one service, one relay.
    second.disk.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    first.relay.StartObserving(&second.disk);
    ASSERT_TRUE(first.relay.AsyncThreadRunning());
    log.Clear();

    // The connection watch runs every 2 s (on the fake clock here) and cancels both disks' syncs.
    online.Set(false);
    ASSERT_TRUE(WaitUntil([&] { return log.Count("1 cancel") >= 2 && log.Count("2 cancel") >= 2; }));
    EXPECT_TRUE(first.relay.IsConnectionLost());
    EXPECT_EQ(0, log.Count("1 resync") + log.Count("2 resync"));

    online.Set(true);
    ASSERT_TRUE(WaitUntil([&] { return log.Count("1 resync") == 1 && log.Count("2 resync") == 1; }));
    EXPECT_FALSE(first.relay.IsConnectionLost());
    // A further look, by the thread or anyone, resyncs nothing more.
    first.relay.CheckConnection();
    first.relay.OnConnected();
    EXPECT_EQ(1, log.Count("1 resync"));
    EXPECT_EQ(1, log.Count("2 resync"));

    // A disk that is shutting down is left alone.
    first.relay.StopReceiving(&second.disk);
    log.Clear();
    first.relay.OnConnectionLost();
    EXPECT_EQ(0, log.Count("2 cancel"));
    EXPECT_LE(1, log.Count("1 cancel"));

    second.disk.Shutdown();
    first.relay.StopObserving(&second.disk);
    first.Stop();
}

TEST_F(ChangeNoticeRelayTest, AFailedPostWhileOfflineCancelsSyncsUntilTheConnectionReturns)
{
    Client& writer = AddClient(1);
    writer.Start();
    writer.Disk().CreateDirectory("/docs", 0);
    writer.Disk().GetDirectoryCache()->FlushDirtyDirectories();
    log.Clear();

    // The service can't be reached and the Internet check says so.
    online.Set(false);
    SetServiceHost(ServiceHostNotifex, "127.0.0.1:9");
    asynctest::Write(writer.Disk(), "/docs/a.txt", "a");
    writer.Disk().GetDirectoryCache()->FlushDirtyDirectories();
    EXPECT_TRUE(writer.relay.IsConnectionLost());
    EXPECT_LE(1, log.Count("1 cancel"));

    online.Set(true);
    ASSERT_TRUE(WaitUntil([&] { return log.Count("1 resync") == 1; }));
    writer.Stop();
}

// The same road with the disks' own sync managers: the other client's sync manager queues a sync
// of the notified folder and its run gets it.
TEST_F(ChangeNoticeRelayTest, TheOtherClientsSyncManagerRunsASyncOfTheNotifiedFolder)
{
    BucketManager::SetSyncManagerFactory(nullptr);
    std::mutex runsLock;
    std::vector<std::pair<CorvaneBase*, std::string>> runs;
    SyncManager::SetSyncRunner([&](QueuedSyncOperation* operation, SyncManager* syncManager) {
        std::lock_guard<std::mutex> scope(runsLock);
        SyncFileSystemEvent* event = operation->GetEvent();
        runs.emplace_back(syncManager->GetDisk(), event != nullptr
                                                      ? std::string("sync ") + event->GetRemotePath().GetString()
                                                      : std::string("full sync"));
    });
    Client& writer = AddClient(1);
    Client& reader = AddClient(2);
    for (Client* client : {&writer, &reader}) {
        mkdir((client->local.Path() + "/Docs").c_str(), 0700);
    }
    writer.Start();
    reader.Start();
    writer.Disk().CreateDirectory("/docs", 0);
    writer.Disk().GetDirectoryCache()->FlushDirtyDirectories();
    DeliverNotices();
    EXPECT_TRUE(asynctest::Listing(reader.Disk(), "/docs").empty());

    asynctest::Write(writer.Disk(), "/docs/new.txt", "from the writer");
    writer.Disk().GetDirectoryCache()->FlushDirtyDirectories();
    DeliverNotices();
    EXPECT_EQ((std::vector<std::string>{"/docs/new.txt 15"}), asynctest::Listing(reader.Disk(), "/docs"));
    CorvaneBase* readerDisk = reader.disk.GetCorvaneBase();
    auto readerRan = [&](const std::string& what) {
        std::lock_guard<std::mutex> scope(runsLock);
        return std::count(runs.begin(), runs.end(), std::make_pair(readerDisk, what)) > 0;
    };
    EXPECT_TRUE(WaitUntil([&] { return readerRan("sync /docs"); }));
    EXPECT_TRUE(readerRan("full sync"));

    writer.Stop();
    reader.Stop();
    SyncManager::SetSyncRunner(nullptr);
}
