// The disk manager's network drive, really mounted (as root, with /dev/fuse): mapping and
// unmapping with their system-log lines, a remap, a mount that fails, a mount that the
// drive-mapping thread completes while the manager is already shutting the disk down, and a
// shutdown whose drive still has a request inside the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BucketManagerTestSupport.h"
#include "CorvaneAsyncTestSupport.h"
#include "CorvaneBulk.h"
#include "MemoryStorageRequest.h"
#include "VelmorFuse.h"
#include "VelmorFuseTestSupport.h"
#include "VelmorPortUnix.h"

namespace {

using bucketmanagertest::SwiftDiskTest;

int MountCount(const std::string& mountPoint)
{
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, rest;
    int count = 0;
    while (mounts >> device >> point && std::getline(mounts, rest)) {
        count += point == mountPoint ? 1 : 0;
    }
    return count;
}

// A mount that is taken down before its loop has answered the kernel's first request leaves
// libfuse's file-system record behind: the tests look at each mount before they unmount it.
bool Answers(const std::string& mountPoint)
{
    struct stat st;
    return stat(mountPoint.c_str(), &st) == 0;
}

class SysLogRecorder : public ISysLogWriter {
public:
    SysLogRecorder() { m_Previous = SetSysLogWriter(this); }
    ~SysLogRecorder() { SetSysLogWriter(m_Previous); }
    void WriteLine(const char*, int, const char* text) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.push_back(text);
    }
    // The lines of the drive (exception reports reach the system log as well).
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> drive;
        for (const std::string& line : m_Lines) {
            if (line.rfind("Corvane volume", 0) == 0) {
                drive.push_back(line);
            }
        }
        return drive;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
    ISysLogWriter* m_Previous = nullptr;
};

class BucketManagerDriveTest : public SwiftDiskTest {
protected:
    void SetUp() override
    {
        SwiftDiskTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "mounting needs root and /dev/fuse";
        }
        mountPoint = folders.Path() + "/mnt";
        settings->disk->asyncOperations.value = true;
        settings->disk->networkDrive.Set(GetPlatform(), mountPoint.c_str());
    }
    void TearDown() override
    {
        // A mount a failed test left behind must not outlive the disk it serves.
        if (!mountPoint.empty() && MountCount(mountPoint) > 0) {
            fusetest::RunProgram({"fusermount", "-u", "-z", mountPoint}, nullptr, 30000);
        }
        SwiftDiskTest::TearDown();
    }

    testutil::TempDir folders;
    std::string mountPoint;
    SysLogRecorder sysLog;
};

TEST_F(BucketManagerDriveTest, MapsRemapsAndUnmapsTheDrive)
{
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(manager.IsDriveEnabled());

    ASSERT_TRUE(manager.MapDrive());
    EXPECT_TRUE(manager.IsDriveMounted());
    EXPECT_EQ(1, MountCount(mountPoint));
    // The drive serves the active interface (the write-back layer).
    asynctest::Write(*manager.GetCorvane(), "/seen.txt", "through the drive");
    EXPECT_EQ("through the drive", fusetest::ReadLocal(mountPoint + "/seen.txt"));

    // Mapping again replaces the mount rather than stacking a second one over it.
    ASSERT_TRUE(manager.MapDrive());
    EXPECT_EQ(1, MountCount(mountPoint));
    EXPECT_TRUE(Answers(mountPoint));

    manager.UnmapDrive();
    EXPECT_FALSE(manager.IsDriveMounted());
    EXPECT_EQ(0, MountCount(mountPoint));
    manager.UnmapDrive();
    const std::string mounted = "Corvane volume mounted: " + mountPoint;
    const std::string unmounted = "Corvane volume unmounted: " + mountPoint;
    EXPECT_EQ((std::vector<std::string>{mounted, unmounted, mounted, unmounted}), sysLog.Lines());

    // A mount point that cannot take a mount: false, nothing mounted, nothing logged.
    const std::string file = folders.Path() + "/file";
    ASSERT_EQ(0, fusetest::WriteLocal(file, "x"));
    settings->disk->networkDrive.Set(GetPlatform(), file.c_str());
    EXPECT_FALSE(manager.MapDrive());
    EXPECT_FALSE(manager.IsDriveMounted());
    EXPECT_EQ(4u, sysLog.Lines().size());

    manager.Shutdown();
}

// The drive-mapping thread's mount is still under way when the manager shuts the disk down
// (its wait for the drives ran out): the disk stays until the job ends, and the late mount is
// taken down before the disk goes.
TEST_F(BucketManagerDriveTest, AShutdownWaitsForTheDriveJobAndTakesALateMountDown)
{
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    auto reference = std::make_unique<BucketManager::DriveJobReference>(&manager);

    std::atomic<bool> shutdownBegun{false};
    std::atomic<bool> jobEnded{false};
    std::atomic<bool> mapped{false};
    host->onUnwatch = [&] { shutdownBegun = true; };
    std::thread job([&] {
        while (!shutdownBegun.load()) {
            std::this_thread::yield();
        }
        mapped = manager.MapDrive() && Answers(mountPoint);
        jobEnded = true;
        reference.reset();
    });

    manager.Shutdown();
    job.join();
    EXPECT_TRUE(jobEnded.load());
    EXPECT_TRUE(mapped.load());
    EXPECT_FALSE(manager.IsDriveMounted());
    EXPECT_EQ(0, MountCount(mountPoint));
    EXPECT_EQ((std::vector<std::string>{"Corvane volume mounted: " + mountPoint,
                                        "Corvane volume unmounted: " + mountPoint}),
              sysLog.Lines());
    EXPECT_EQ(nullptr, manager.GetCorvaneBase());
}

// A look-up in the drive waits on a store that does not answer, past the bound of the unmount:
// the shutdown returns, and the disk stays alive under that request until it comes back (under
// the sanitizers a disk freed beneath it is a use after free); then the drive ends by itself
// and the disk goes with it.
TEST_F(BucketManagerDriveTest, AShutdownLeavesTheDiskToARequestStillInsideIt)
{
    struct Bound {
        Bound() : previous(cv::fuse::SetRequestEndWaitForTesting(100)) {}
        ~Bound() { cv::fuse::SetRequestEndWaitForTesting(previous); }
        int previous;
    } bound;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    MemoryStorageRequest slowStore;
    slowStore.beforeOperation = [&](const std::string&, const std::string&) {
        std::unique_lock<std::mutex> lock(mutex);
        if (entered) {
            return;
        }
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    auto release = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    };

    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(manager.MapDrive());
    ASSERT_TRUE(Answers(mountPoint));
    auto* disk = dynamic_cast<CorvaneBulk*>(manager.GetCorvaneBase());
    ASSERT_NE(nullptr, disk);
    disk->SetRequestObjects(&slowStore, nullptr);

    // The look-up comes from a child process: should the disk be freed under the request, the
    // sanitizers end this process, and the child's wait ends with the connection.
    const std::string slowPath = mountPoint + "/slow/file.txt";
    const pid_t lookUp = fork();
    ASSERT_LE(0, lookUp);
    if (lookUp == 0) {
        struct stat st;
        stat(slowPath.c_str(), &st);
        _exit(0);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; })) {
            lock.unlock();
            release();
            waitpid(lookUp, nullptr, 0);
            FAIL() << "the look-up never reached the store";
        }
    }

    manager.Shutdown();
    EXPECT_EQ(nullptr, manager.GetCorvaneBase());
    EXPECT_EQ(1, cv::fuse::MountsLeftRunning());

    release();
    int status = -1;
    ASSERT_EQ(lookUp, waitpid(lookUp, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cv::fuse::MountsLeftRunning() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(0, cv::fuse::MountsLeftRunning());
    EXPECT_EQ(0, MountCount(mountPoint));
}

}  // namespace
