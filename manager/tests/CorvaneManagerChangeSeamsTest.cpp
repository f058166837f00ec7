// The service manager with the real remote change monitor and change-notice relay in its seams:
// start-up watches and observes every disk, a notice on a disk's channel reaches the disk's sync
// manager as a sync of the folder, a reconfiguration keeps the watches, and shut-down leaves
// nothing registered.
#include "ManagerTestSupport.h"

#include "BucketFileChangesProxy.h"
#include "BucketManagerTestSupport.h"
#include "CorvaneAsyncTestSupport.h"
#include "CorvaneBindings.h"
#include "ISyncManager.h"
#include "MakerServiceFake.h"
#include "NotifexClientSingleton.h"
#include "RemoteSyncEventMonitor.h"
#include "SyncFileSystemEvent.h"

using namespace managertest;

namespace {

// Both the fake service and the client singleton are given this text, so the two ends agree on one
// key.
const char kClientKey[] = "k3y-for-manager-seams-0123456789abcd";

// Stands in for a disk's sync manager and turns each event into a line "remote -> local". It
// borrows the fixture's vector and mutex, so it must be gone before the fixture is.
class EventLog : public NullSyncManager {
public:
    explicit EventLog(std::vector<std::string>* lines, std::mutex* lock) : m_Lines(lines), m_Lock(lock) {}
    void OnEvent(SyncFileSystemEvent* event) override
    {
        std::lock_guard<std::mutex> scope(*m_Lock);
        m_Lines->push_back(std::string(event->GetRemotePath().GetString()) + " -> " +
                           event->GetLocalPath().GetString());
    }

private:
    std::vector<std::string>* m_Lines;
    std::mutex* m_Lock;
};

class ManagerChangeSeamsTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        // A return here leaves only this function, and TearDown still runs, which is why it checks
        // manager for null.
        if (IsSkipped() || HasFailure()) {
            return;
        }
        SetServiceHost(ServiceHostNotifex, notifex.HostPort().c_str());
        NotifexClientSingleton::SetClientKey(kClientKey);
        BucketFileChangesProxy::SetOnlineQueryForTesting([] { return true; });
        // The factory has to be in place before a test starts its manager, as disks get their sync
        // manager from it. It captures this fixture, so TearDown must take it out again.
        BucketManager::SetSyncManagerFactory([this](BucketManager*, CorvaneBase*, BucketManagerHost*) {
            return static_cast<ISyncManager*>(new EventLog(&synced, &syncedLock));
        });
        InstallRemoteChangeSeams();
    }
    void TearDown() override
    {
        // The manager goes first, while the factory, the client singleton and the log its disks
        // write to still exist. The tests have already called Shutdown by then, so it runs a
        // second time here.
        if (manager != nullptr) {
            manager->Shutdown();
            delete manager;
            manager = nullptr;
        }
        BucketManager::SetSyncManagerFactory(nullptr);
        BucketFileChangesProxy::SetOnlineQueryForTesting(nullptr);
        NotifexClientSingleton::ReleaseInstance();
        NotifexClientSingleton::SetClientKey(nullptr);
        // This setting outlives the fixture, while the fake it pointed to is destroyed with it.
        SetServiceHost(ServiceHostNotifex, "127.0.0.1:9");
        ManagerTest::TearDown();
    }

    // Swapping empties the log under the lock, so each call returns only the events since the
    // previous one.
    std::vector<std::string> Synced()
    {
        std::lock_guard<std::mutex> scope(syncedLock);
        std::vector<std::string> lines;
        lines.swap(synced);
        return lines;
    }

    // The raw string stops inside the JSON value of "key"; the last literal closes the quote, the
    // object and the array around kClientKey.
    cloud_test::MakerServiceFake notifex{std::string(R"([{"prefix": "/", "kind": "notifex", "key": ")") + kClientKey +
                                         "\"}]"};
    std::mutex syncedLock;
    std::vector<std::string> synced;
};

}  // namespace

TEST_F(ManagerChangeSeamsTest, EveryRunningDiskIsWatchedAndObservedUntilShutdown)
{
    // A disk of the 2.0 layout: the compatible layout has no sync folders.
    S3Request raw;
    peerS3.Configure(raw);
    std::string bucket = "cv2-" + bucketmanagertest::Hex32Of(corvane_test::SwiftPeer::UniqueName("seams")) + "-us";
    peerS3.NewBucket(raw, bucket);
    // The part before the slash is the bucket just created, and "1-Disk" is the disk inside it.
    GlobalConfig* settings = Settings({bucket + "/1-Disk"});
    BucketConfig* disk = settings->buckets.GetFirst();
    BackupDirectoryConfig* folder = new BackupDirectoryConfig();
    folder->directoryName.value = (home.Path() + "/Photos").c_str();
    folder->basePath.value = "/sync/photos/";
    disk->syncConfig.PutRear(folder);
    MakeManager();
    manager->SetConfig(settings);
    manager->Startup();

    auto* relay = dynamic_cast<BucketFileChangesProxy*>(manager->GetChangeNoticeRelay());
    auto* monitor = dynamic_cast<RemoteSyncEventMonitor*>(manager->GetRemoteChangeMonitor());
    ASSERT_NE(nullptr, relay);
    ASSERT_NE(nullptr, monitor);
    ASSERT_EQ(1u, manager->GetBucketManagers().size());
    BucketManager* running = manager->GetBucketManagers()[0];
    // Kept as a value because it is needed after Shutdown, when the running disk can no longer be
    // asked.
    const CStr channel = running->GetFileChangesChannelName();
    EXPECT_EQ((std::vector<INotifexObserver*>{relay}), NotifexClientSingleton::Instance().GetObservers(channel));
    ASSERT_EQ(1, running->GetBucketConfig()->syncConfig.Count());
    ASSERT_EQ(1u, monitor->GetMonitor().GetWatchFolders().size());

    // Another client's notice: the folder and its neighbour by text only.
    relay->ProcessMessage("<paths><path>/sync/photos/2024</path><path>/sync/photo</path></paths>", channel);
    // The base path "/sync/photos/" is replaced by the local folder, which leaves "2024" below it.
    // "/sync/photo" only shares its leading characters and gives no event.
    EXPECT_EQ((std::vector<std::string>{"/sync/photos/2024 -> " + home.Path() + "/Photos/2024"}), Synced());

    // A reconfiguration stops the monitor and watches the disk again with its new folders.
    GlobalConfig* changed = manager->GetActiveConfiguration();
    changed->buckets.GetFirst()->syncConfig.GetFirst()->basePath.value = "/sync/photo/";
    manager->Reconfigure(changed);
    // One folder means the old watch was replaced, not joined by a second. The relay and monitor
    // pointers from start-up are used again, so both objects have to survive Reconfigure.
    ASSERT_EQ(1u, monitor->GetMonitor().GetWatchFolders().size());
    EXPECT_STREQ("/sync/photo", monitor->GetMonitor().GetWatchFolders()[0].remotePath.GetString());
    relay->ProcessMessage("<paths><path>/sync/photos/2024</path><path>/sync/photo</path></paths>", channel);
    // The same notice now gives the opposite result: "/sync/photo" is the folder itself and maps
    // to its local root, while "/sync/photos/2024" is not below it.
    EXPECT_EQ((std::vector<std::string>{"/sync/photo -> " + home.Path() + "/Photos"}), Synced());

    manager->Shutdown();
    EXPECT_TRUE(NotifexClientSingleton::Instance().GetObservers(channel).empty());
    // From here on the monitor pointer taken above must not be followed.
    EXPECT_EQ(nullptr, manager->GetRemoteChangeMonitor());
}

// A change whose listing is written back only as the disk shuts down still reaches the other
// clients: the relay observes the disk until its last write-back is done.
TEST_F(ManagerChangeSeamsTest, TheLastWriteBackOfADiskThatShutsDownIsAnnounced)
{
    S3Request raw;
    peerS3.Configure(raw);
    std::string bucket = "cv2-" + bucketmanagertest::Hex32Of(corvane_test::SwiftPeer::UniqueName("last")) + "-us";
    peerS3.NewBucket(raw, bucket);
    GlobalConfig* settings = Settings({bucket + "/1-Disk"});
    settings->buckets.GetFirst()->asyncOperations.value = false;
    MakeManager();
    manager->SetConfig(settings);
    manager->Startup();
    ASSERT_EQ(1u, manager->GetBucketManagers().size());
    BucketManager* running = manager->GetBucketManagers()[0];
    const std::string channel = running->GetFileChangesChannelName().GetString();
    CorvaneBase* disk = running->GetCorvaneBase();
    disk->CreateDirectory("/late", 0);
    asynctest::Write(*disk, "/late/file.txt", "written just before the end");
    // Drops what the fake recorded during start-up and the writes, so the posts counted below come
    // from Shutdown alone.
    notifex.ClearRequests();

    manager->Shutdown();
    std::vector<std::string> posted;
    for (const corvane_test::FakeRequest& request : notifex.RequestsTo("/" + channel)) {
        if (request.Get("method") == "POST") {
            posted.push_back(request.Get("body"));
        }
    }
    ASSERT_EQ(1u, posted.size());
    // The closing tag is part of the search, so a notice naming only "/late/file.txt" would not
    // pass; the changed folder itself has to be announced.
    EXPECT_NE(std::string::npos, posted[0].find("<path>/late</path>")) << posted[0];
}
