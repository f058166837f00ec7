// Two clients of one 2.0 disk, as the tests of what one client does to the other set them up:
// each an AdvTestDisk with caches of its own in a temporary folder, both on one store, the disk's
// retry waits a moment long. TwoClientsTest holds the pair on one in-memory store with a clock
// the test moves; tests that put a fault-injecting request or a relay in front of one client
// build their clients themselves with SetUpClient.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "DirectoryCache.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"

namespace disktest {

// The disk's retries after a failed call wait only a moment, for the life of the object.
class ShortRetryWaits {
public:
    ShortRetryWaits() : m_Previous(SetThreadSleepFunctionForTesting(&Wait)) {}
    ~ShortRetryWaits() { SetThreadSleepFunctionForTesting(m_Previous); }
    ShortRetryWaits(const ShortRetryWaits&) = delete;
    ShortRetryWaits& operator=(const ShortRetryWaits&) = delete;

private:
    static void Wait(unsigned int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
    ThreadSleepFunction m_Previous;
};

// Writes `data` as the whole content of the file at `path`.
inline void Write(CorvaneAPI& disk, const char* path, const std::string& data)
{
    TextSupplier supplier(data);
    disk.WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, false, false, nullptr,
                   nullptr, nullptr, 0, nullptr);
}

// A client's settings, set before its caches are.
struct ClientOptions {
    int archiveFlag = 0;
    // No delta updates and no resumed uploads: each write sends the whole content, so that a
    // test's count of calls does not depend on what an earlier version left behind.
    bool wholeUploads = true;
    // A failed call runs the real Internet check; otherwise nothing, so that a refused call
    // never takes the client offline.
    bool checkConnection = false;
    // Seconds between checks of a cached listing or file; 0 keeps the settings' default.
    int32_t checkInterval = 0;
};

inline void SetUpClient(AdvTestDisk& disk, const std::string& folder, const ClientOptions& options)
{
    disk.Disk()->archiveFlag.value = options.archiveFlag;
    if (options.wholeUploads) {
        disk.Disk()->deltaUpdates.value = false;
        disk.Disk()->uploadResume.value = false;
    }
    if (options.checkInterval > 0) {
        disk.Disk()->cacheCheckInterval.value = options.checkInterval;
    }
    if (!options.checkConnection) {
        disk.SetConnectionFailureCheckForTesting([] {});
    }
    disk.Configure(folder);
}

// With the archive on (3, the settings' default) or off, whole uploads and no Internet check.
inline void SetUpClient(AdvTestDisk& disk, const std::string& folder, bool archive = false)
{
    ClientOptions options;
    options.archiveFlag = archive ? 3 : 0;
    SetUpClient(disk, folder, options);
}

// Two clients, `firstClient` and `secondClient`, on one in-memory store, each configured with
// Options() in SetUp. The clock starts at `start` before either client exists.
template <typename Param> class TwoClientsTest : public ::testing::TestWithParam<Param> {
protected:
    explicit TwoClientsTest(int64_t start) : clock(start) {}

    virtual ClientOptions Options() const { return ClientOptions(); }

    void SetUp() override
    {
        SetUpClient(firstClient, firstFolder.Path(), Options());
        SetUpClient(secondClient, secondFolder.Path(), Options());
    }

    // A client's changes reach the other's next check of the folder.
    static void WritesBack(AdvTestDisk& disk) { disk.GetDirectoryCache()->FlushDirtyDirectories(); }

    // Destroyed in reverse: the clients first, while their folders and the store still stand.
    ShortRetryWaits waits;
    SettableClock clock;
    MemoryStorageRequest store;
    testutil::TempDir firstFolder;
    testutil::TempDir secondFolder;
    AdvTestDisk firstClient{&store};
    AdvTestDisk secondClient{&store};
};

}  // namespace disktest
