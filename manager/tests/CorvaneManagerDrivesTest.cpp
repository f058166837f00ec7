// The drive-mapping thread as the manager drives it: mounts served in the order they were queued
// and announced also when they fail, drives reported again, a remap, and a mount that hangs:
// ShutdownDrives gives up after 60 s (on the fake thread clock) and releases the queue, and a
// manager shut-down deletes the disk manager of the hanging mount only after the mount ends.
#include "ManagerTestSupport.h"

#include <thread>

#include "AsyncDriveMapper.h"
#include "LSRequest.h"

using namespace managertest;

namespace {

std::vector<std::string> Only(const std::vector<std::string>& events, const std::string& part)
{
    std::vector<std::string> found;
    for (const std::string& event : events) {
        if (event.find(part) != std::string::npos) {
            found.push_back(event);
        }
    }
    return found;
}

}  // namespace

TEST_F(ManagerTest, MountsAreServedInOrderAndAnnouncedEvenWhenTheyFail)
{
    std::string first = NewBucket("mgr-drive-a");
    std::string second = NewBucket("mgr-drive-b");
    std::string third = NewBucket("mgr-nodrive");
    // The mount folders cannot be made (their parent is missing): every mount fails.
    std::string pathA = home.Path() + "/absent/a";
    std::string pathB = home.Path() + "/absent/b";
    MakeManager();
    GlobalConfig* config = Settings({first, second, third});
    config->listenPort.value = 10904;
    BucketConfig* diskA = config->GetBucketConfigByBucketName(first.c_str());
    diskA->networkDrive.Set(PlatformLinux, pathA.c_str());
    config->GetBucketConfigByBucketName(second.c_str())->networkDrive.Set(PlatformLinux, pathB.c_str());
    int idA = diskA->bucketID.value;
    manager->SetConfig(config);
    manager->Startup();

    ASSERT_TRUE(threadtest::WaitUntil([&] { return events.Events("map ").size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"map " + pathA + " 10904 0", "map " + pathB + " 10904 0"}),
              events.Events("map "));
    // Each failure reaches the monitors as an error headed by the cause, with the folder.
    EXPECT_TRUE(events.HasDebugLine("was not mounted: Failed to create mount point (" + pathA));
    EXPECT_TRUE(events.HasDebugLine("was not mounted: Failed to create mount point (" + pathB));

    // A monitor that connects later hears of the drives again; the disk without a drive is left out.
    events.Clear();
    manager->UpdateNetworkDrives();
    EXPECT_EQ((std::vector<std::string>{"map " + pathA + " 10904 0", "map " + pathB + " 10904 0"}), events.Events());

    EXPECT_EQ(CStr("http://localhost:10904/"), manager->GetWebAccessURLByBucketID(idA));
    EXPECT_EQ(CStr(""), manager->GetWebAccessURLByBucketID(9999));

    // With the proxy on, a remapped drive is served over loopback without it.
    events.Clear();
    manager->GetActiveSettings()->proxyServer.enabled.value = true;
    manager->RemapDrive(idA);
    manager->RemapDrive(9999);
    ASSERT_TRUE(threadtest::WaitUntil([&] { return events.Events("map ").size() == 1; }));
    EXPECT_EQ((std::vector<std::string>{"unmap " + pathA, "map " + pathA + " 10904 1"}), Only(events.Events(), "map "));
    EXPECT_TRUE(manager->GetActiveSettings()->GetBucketConfigByID(idA)->localhostDriveMapping.value);
}

TEST_F(ManagerTest, ChangingADrivesSettingRemapsIt)
{
    std::string bucket = NewBucket("mgr-remap");
    std::string before = home.Path() + "/absent/before";
    std::string after = home.Path() + "/absent/after";
    MakeManager();
    GlobalConfig* config = Settings({bucket});
    config->listenPort.value = 0;
    config->buckets.GetFirst()->networkDrive.Set(PlatformLinux, before.c_str());
    manager->SetConfig(config);
    manager->Startup();
    ASSERT_TRUE(threadtest::WaitUntil([&] { return events.Events("map ").size() == 1; }));

    events.Clear();
    GlobalConfig* edited = manager->GetActiveConfiguration();
    edited->buckets.GetFirst()->networkDrive.Set(PlatformLinux, after.c_str());
    manager->Reconfigure(edited);
    ASSERT_TRUE(threadtest::WaitUntil([&] { return events.Events("map ").size() == 1; }));
    // The old drive is taken down before the disk takes its new settings, then mounted anew.
    EXPECT_EQ((std::vector<std::string>{"unmap " + before, "map " + after + " 0 0"}),
              Only(events.Events(), "map " + home.Path() + "/absent/"));
    EXPECT_EQ(1u, events.Events("config").size());
}

TEST_F(ManagerTest, ShutdownDrivesGivesUpOnAHangingMountAfterAMinuteAndReleasesTheQueue)
{
    std::string bucket = NewBucket("mgr-hang");
    HoldingManager* holding = new HoldingManager(&events);
    manager = holding;
    holding->gate.Close();
    manager->SetConfig(Settings({bucket}));
    manager->Startup();
    ASSERT_TRUE(threadtest::WaitUntil([&] { return holding->entered.load() == 1; }));
    int id = manager->GetBucketManagers().at(0)->GetBucketConfig()->bucketID.value;

    unsigned int started = threadtest::FakeThreadClock::Now();
    manager->ShutdownDrives();
    EXPECT_GE(threadtest::FakeThreadClock::Now() - started, AsyncDriveMapper::kDrainTimeoutMs);
    EXPECT_TRUE(events.HasDebugLine("Timed out waiting for network drives to unmap"));
    EXPECT_FALSE(manager->GetDriveMapper()->QueuePaused());

    // Another thread can queue work again.
    std::atomic<bool> queued{false};
    std::thread other([&] {
        manager->RemapDrive(id);
        queued = true;
    });
    other.join();
    EXPECT_TRUE(queued.load());

    holding->gate.Open();
    // The queued unmount of ShutdownDrives, then the remap's unmount and mount.
    ASSERT_TRUE(threadtest::WaitUntil([&] { return events.Events("unmap").size() == 2; }));
}

TEST_F(ManagerTest, AManagerShutdownDeletesADiskManagerOnlyAfterItsHangingMountEnds)
{
    std::string bucket = NewBucket("mgr-hangdown");
    HoldingManager* holding = new HoldingManager(&events);
    manager = holding;
    holding->gate.Close();
    manager->SetConfig(Settings({bucket}));
    manager->Startup();
    ASSERT_TRUE(threadtest::WaitUntil([&] { return holding->entered.load() == 1; }));

    std::atomic<bool> done{false};
    std::thread shutdown([&] {
        manager->Shutdown();
        done = true;
    });
    // The drain gives up; the disk's shut-down then waits for the mount that still holds it.
    ASSERT_TRUE(threadtest::WaitUntil([&] { return events.HasDebugLine("Waiting for the network drive job"); }));
    EXPECT_TRUE(events.HasDebugLine("Timed out while waiting to remap a network drive"));
    EXPECT_FALSE(done.load());

    // The mount goes on with a disk manager that is still whole (ASan would see a deleted one).
    holding->gate.Open();
    shutdown.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(msStopped, manager->GetManagerState());
    EXPECT_TRUE(manager->GetBucketManagers().empty());
}

TEST(CorvaneManagerTarnlink, TheHostIsTheAccessKeysHostNameBehindThePrefix)
{
    const std::string prefix = LSRequest::kTarnlinkHostPrefix;
    const struct {
        const char* accessKey;
        std::string host;
    } cases[] = {
        {"storage.example.com", prefix + "storage.example.com"},
        {"storage.example.com/v1/AUTH_test", prefix + "storage.example.com"},
        {"/v1/AUTH_test", prefix + "/v1/AUTH_test"},
        {"", prefix},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CStr(c.host.c_str()), CorvaneManager::TarnlinkHostFor(c.accessKey)) << c.accessKey;
    }
}

TEST_F(ManagerTest, TheTarnlinkTestNeedsARunningLoftstoreDisk)
{
    std::string bucket = NewBucket("mgr-notls");
    MakeManager();
    EXPECT_FALSE(manager->TestTarnlinkConnection());
    manager->SetConfig(Settings({bucket}));
    manager->Startup();
    EXPECT_FALSE(manager->TestTarnlinkConnection());
}
