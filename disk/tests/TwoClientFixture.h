// Two clients of one 2.0 disk, as the tests of what one client does to the other set them up:
// each an AdvTestDisk with caches of its own in a temporary folder, both on one store, the disk's
// retry waits a moment long. TwoClientsTest holds the pair on one in-memory store with a clock
// the test moves; tests that put a fault-injecting request or a relay in front of one client
// build their clients themselves with SetUpClient. MovingClient is a client that moves an entry
// into another folder while a second client acts on its old name, between the move's two steps
// or while the mover is cut off between them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "CVException.h"
#include "CorvaneAdvNames.h"
#include "DirectoryCache.h"
#include "DirectoryEntry.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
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

// What a reader finds at a path: its bytes, "<missing>", or "<failed ...>".
inline std::string ReadOrWhy(CorvaneAPI& disk, const char* path)
{
    try {
        if (!disk.PathExists(path)) {
            return "<missing>";
        }
        TextCollector collector;
        disk.ReadFile(path, &TextCollector::Collect, &collector, false, true, 0);
        return collector.text;
    } catch (const CVException& e) {
        return std::string("<failed: ") + e.errorDetails.GetString() + ">";
    }
}

// The name of the pointer the client's cache holds for `path`; empty when it knows no such entry.
inline std::string PointerOf(AdvTestDisk& disk, const char* path)
{
    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path));
    if (entry == nullptr) {
        return std::string();
    }
    return disk.GetObjectNameFromEntry(entry.get()).GetString();
}

// How many content objects the store holds (rename marks beside them are none).
inline size_t CountContents(MemoryStorageRequest& store)
{
    size_t contents = 0;
    for (const std::string& name : store.Names()) {
        contents += name.compare(0, 6, "FILES/") == 0 && !CorvaneAdvNames::IsRenameMarkName(name.c_str(), nullptr);
    }
    return contents;
}

// A listing of every pointer: one of the prefixes that only a look over the whole bucket uses.
// Such a look lists "ROOT/" too, but so does a save in the root folder, which lists its folder.
inline bool IsBucketWideListing(const std::string& journalLine)
{
    static const std::set<std::string> wide = {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                               "9", "a", "b", "c", "d", "e", "f"};
    const std::string operation = "GetObjectListCB ";
    return journalLine.compare(0, operation.size(), operation) == 0 &&
           wide.count(journalLine.substr(operation.size())) != 0;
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

// Each client's passes run twice, each once nothing written before it can land any more and the
// content a removed name left has waited for its look: what one client's pass leaves for the
// other's is decided by the second round.
inline void PassTwiceOnceNothingCanLand(SettableClock& clock, std::initializer_list<AdvTestDisk*> clients)
{
    for (int pass = 0; pass < 2; ++pass) {
        clock.Advance(kPastTheUnnamedContentLook);
        for (AdvTestDisk* client : clients) {
            client->FinishPendingReplaces();
        }
    }
}

// When a second client acts on the old name of an entry that another client moves into another
// folder.
enum class When {
    // As the mover is about to delete the old pointer: the new one stands then.
    BetweenSteps,
    // The mover is cut off right there, as a kill or an outage would stop it; the second client
    // acts while it is down, and the restarted mover's queue runs the move again.
    AfterTheMoverWasCut,
};

// What a second client does to the old name of an entry another client moves: deletes it, or
// saves "the second client's save" over it.
enum class Act { Delete, SaveOver };

// A client, set up as SetUpClient's default, whose store calls go through a fault injector and
// that starts again over its own caches after it was cut off.
class MovingClient {
public:
    explicit MovingClient(MemoryStorageRequest& store) : m_Requests(store) { Start(); }
    MovingClient(const MovingClient&) = delete;
    MovingClient& operator=(const MovingClient&) = delete;

    // The client as it runs now: after a cut, the restarted one.
    AdvTestDisk& Disk() { return *m_Disk; }

    // Moves `source` into another folder at `destination` while `other` does `act` to
    // `source` as `when` says. Fails the test when the move never came to delete the old
    // pointer; call it under ASSERT_NO_FATAL_FAILURE.
    void MoveWhileTheOtherActs(const char* source, const char* destination, When when, AdvTestDisk& other, Act act)
    {
        auto otherActs = [&]() {
            if (act == Act::Delete) {
                other.Delete(source, 0, nullptr);
            } else {
                Write(other, source, "the second client's save");
            }
        };
        const std::string oldPointer = PointerOf(*m_Disk, source);
        ASSERT_FALSE(oldPointer.empty());
        bool acted = false;
        bool cut = false;
        // The hook reads this call's locals: it goes with them, also when an assertion returns.
        struct ClearedOnReturn {
            FaultInjectingStorageRequest& requests;
            ~ClearedOnReturn() { requests.beforeCall = nullptr; }
        } clearedOnReturn{m_Requests};
        m_Requests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
            if (cut) {
                CV_THROW(xConnectFailed, "the mover was killed");
            }
            if (!acted && operation == "DeleteFile" && name == oldPointer) {
                acted = true;
                if (when == When::AfterTheMoverWasCut) {
                    cut = true;
                    CV_THROW(xConnectFailed, "the mover was killed");
                }
                otherActs();
            }
        };
        try {
            m_Disk->CopyMovePath(source, destination, false, true, false, 0);
        } catch (const CVException&) {
            EXPECT_EQ(When::AfterTheMoverWasCut, when);
        }
        ASSERT_TRUE(acted);
        if (when == When::AfterTheMoverWasCut) {
            m_Disk.reset();
            m_Requests.beforeCall = nullptr;
            otherActs();
            // The restarted mover's queue runs the move again.
            Start();
            try {
                m_Disk->FinishPendingReplaces();
                m_Disk->CopyMovePath(source, destination, true, true, false, 0);
            } catch (const CVException&) {
                // The entry may stand at its new name already; what the store holds is for the
                // test to judge.
            }
        }
    }

private:
    void Start()
    {
        m_Disk.reset(new AdvTestDisk(&m_Requests));
        SetUpClient(*m_Disk, m_Folder.Path());
    }

    // Destroyed in reverse: the client first, while its folder and its requests still stand.
    FaultInjectingStorageRequest m_Requests;
    testutil::TempDir m_Folder;
    std::unique_ptr<AdvTestDisk> m_Disk;
};

// A test on one in-memory store whose every call takes a second of the test's clock, so that
// the store's dates step as on a real one. The clock starts at `start`.
template <typename Param> class SteppingStoreTest : public ::testing::TestWithParam<Param> {
protected:
    explicit SteppingStoreTest(int64_t start) : clock(start)
    {
        store.beforeOperation = [this](const std::string&, const std::string&) { clock.Advance(1); };
    }

    ShortRetryWaits waits;
    SettableClock clock;
    MemoryStorageRequest store;
};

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
