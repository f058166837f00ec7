// The write-back queue under storage faults: a queued overwrite and a queued move run while one
// storage call is refused, has its answer lost, or the storage goes down from that call on (and
// comes back after the layer has found it offline a few times). The layer retries, so in the
// end a disk object with caches of its own must see both operations done, every other file
// untouched, and nothing else: the overwritten version is never left beside the file, also
// when the layer's disk could not remove it at once. The same holds for a move and a deletion
// of files the layer holds after their uploads were given up.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "CorvaneAsync.h"
#include "CorvaneAsyncTestSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "StoreCopyRelay.h"
#include "ThreadTestUtil.h"

namespace {

typedef FaultInjectingStorageRequest::Fault Fault;

// Copies on the relay server: one storage call of the plan, carried out within the store.
class FaultCopyRelay : public disktest::EmptyBodiesRelay {
public:
    FaultCopyRelay(FaultInjectingStorageRequest& requests, MemoryStorageRequest& store)
        : m_Requests(requests), m_Store(store)
    {
    }
    void CopyFile(const char* source, const char* destination, const char* headers, ServerProgressCallback, void*,
                  BaseStorageRequest*) override
    {
        m_Requests.Perform("CopyFile", destination,
                           [&] { disktest::CopyObject(&m_Store, source, &m_Store, destination, headers); });
    }

private:
    FaultInjectingStorageRequest& m_Requests;
    MemoryStorageRequest& m_Store;
};

struct Outcome {
    int calls = 0;
    std::map<std::string, std::string> files;  // path -> content, as a fresh disk reads them
    std::vector<std::string> rows;
    bool failedCopies = false;
};

// One case: the store holds /a.txt and /b.txt; the layer queues the overwrite of /a.txt and
// the move of /b.txt to /c.txt and runs them with the fault armed at `index`.
Outcome RunCase(Fault fault, int index)
{
    Outcome outcome;
    testutil::TempDir folder;
    for (const char* name : {"setup", "layer", "reader"}) {
        mkdir((folder / name).c_str(), 0700);
    }
    MemoryStorageRequest store;
    // Markers carry their creation second: the versions the layer writes are newer than the
    // ones it replaces, so a listing that meets both knows which one keeps the name.
    disktest::SettableClock now(1600000000);
    {
        disktest::StoreCopyRelay relay(&store);
        disktest::AdvTestDisk setup(&store, &relay);
        setup.Disk()->archiveFlag.value = 0;
        setup.Configure(folder / "setup");
        asynctest::Write(setup, "/a.txt", "old a");
        asynctest::Write(setup, "/b.txt", "bee");
        asynctest::Write(setup, "/keep.txt", "untouched");
        setup.Shutdown();
    }

    now.Advance(100);
    FaultInjectingStorageRequest requests(store);
    FaultCopyRelay relay(requests, store);
    {
        disktest::AdvTestDisk disk(&requests, &relay);
        disk.Disk()->archiveFlag.value = 0;
        disk.Disk()->retryCount.value = 3;
        disk.Configure(folder / "layer");
        std::atomic<int> offlineAnswers{0};
        CorvaneAsync layer;
        // While the storage is down a fresh check fails; after three such answers it is back.
        layer.SetOnlineQueryForTesting([&](bool checkNow) {
            if (!checkNow || fault != Fault::StorageDown || !requests.Fired()) {
                return true;
            }
            if (++offlineAnswers == 3) {
                requests.Disarm();
            }
            return offlineAnswers > 3;
        });
        layer.PauseQueuedOperations();
        layer.Init(&disk);
        asynctest::Write(layer, "/a.txt", "new a content");
        layer.CopyMovePath("/b.txt", "/c.txt", false, true, false, 0);
        requests.Arm(fault, index);
        layer.UnpauseQueuedOperations();
        EXPECT_TRUE(threadtest::WaitUntil([&layer] { return layer.GetQueuedOperationCount() == 0; }));
        layer.Shutdown();
        requests.Disarm();
        outcome.calls = requests.Calls();
        outcome.rows = asynctest::QueuedRows(*disk.GetCacheDB());
        disk.Shutdown();
    }
    outcome.failedCopies = FileExistsUTF8((folder / "layer/FailedUploads").c_str());

    disktest::StoreCopyRelay relay2(&store);
    disktest::AdvTestDisk reader(&store, &relay2);
    reader.Configure(folder / "reader");
    DirectoryList* listing = reader.GetDirectoryListing("", nullptr);
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        outcome.files[entry->GetPath()] = entry->isDirectory ? "<folder>" : asynctest::Read(reader, entry->GetPath());
    }
    DeleteDirectoryList(listing);
    reader.Shutdown();
    return outcome;
}

TEST(CorvaneAsyncFaultTest, QueuedChangesEndDoneWhateverSingleStorageFaultTheyMeet)
{
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    const Outcome clean = RunCase(Fault::None, 0);
    const std::map<std::string, std::string> done = {
        {"/a.txt", "new a content"}, {"/c.txt", "bee"}, {"/keep.txt", "untouched"}};
    ASSERT_EQ(done, clean.files);
    ASSERT_GT(clean.calls, 3);

    for (Fault fault : {Fault::Refuse, Fault::LoseAnswer, Fault::StorageDown}) {
        for (int index = 1; index <= clean.calls; ++index) {
            const std::string what =
                std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " + std::to_string(index);
            const Outcome outcome = RunCase(fault, index);
            EXPECT_TRUE(outcome.rows.empty()) << what;
            EXPECT_FALSE(outcome.failedCopies) << what;
            EXPECT_EQ(done, outcome.files) << what;
        }
    }
}

}  // namespace

namespace {

// What the held-file case leaves: besides the store's files as a fresh disk reads them, what
// the layer shows and how many copies the failed-uploads folder keeps.
struct HeldOutcome {
    int calls = 0;
    std::map<std::string, std::string> files;
    std::vector<std::string> rows;
    std::vector<std::string> shown;
    std::string movedContent;
    size_t copies = 0;
    std::vector<std::string> held;
};

// The store holds /a.txt; the store refuses the uploads of /a.txt and /b.txt, so the layer
// holds an overwrite of /a.txt and a new /b.txt. Then the user moves /a.txt to /c.txt (which
// the store takes) and deletes /b.txt, and the layer runs both with the fault armed at `index`.
HeldOutcome RunHeldCase(Fault fault, int index)
{
    HeldOutcome outcome;
    testutil::TempDir folder;
    for (const char* name : {"setup", "layer", "reader"}) {
        mkdir((folder / name).c_str(), 0700);
    }
    MemoryStorageRequest store;
    disktest::SettableClock now(1600000000);
    {
        disktest::StoreCopyRelay relay(&store);
        disktest::AdvTestDisk setup(&store, &relay);
        setup.Disk()->archiveFlag.value = 0;
        setup.Configure(folder / "setup");
        asynctest::Write(setup, "/a.txt", "old a");
        asynctest::Write(setup, "/keep.txt", "untouched");
        setup.Shutdown();
    }

    now.Advance(100);
    FaultInjectingStorageRequest requests(store);
    FaultCopyRelay relay(requests, store);
    {
        asynctest::RecordingDisk disk(&requests, &relay);
        disk.Disk()->archiveFlag.value = 0;
        disk.Disk()->retryCount.value = 3;
        disk.Configure(folder / "layer");
        disk.beforeUpload = [](const char* path) {
            if (std::string(path) != "/c.txt") {
                throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr, "Forbidden (403)");
            }
        };
        std::atomic<int> offlineAnswers{0};
        CorvaneAsync layer;
        layer.SetOnlineQueryForTesting([&](bool checkNow) {
            if (!checkNow || fault != Fault::StorageDown || !requests.Fired()) {
                return true;
            }
            if (++offlineAnswers == 3) {
                requests.Disarm();
            }
            return offlineAnswers > 3;
        });
        layer.Init(&disk);
        asynctest::Write(layer, "/a.txt", "held a");
        asynctest::Write(layer, "/b.txt", "held b");
        EXPECT_TRUE(threadtest::WaitUntil([&layer] { return layer.GetQueuedOperationCount() == 0; }));
        layer.PauseQueuedOperations();
        layer.CopyMovePath("/a.txt", "/c.txt", false, true, false, 0);
        layer.Delete("/b.txt", 0, nullptr);
        requests.Arm(fault, index);
        layer.UnpauseQueuedOperations();
        EXPECT_TRUE(threadtest::WaitUntil([&layer] { return layer.GetQueuedOperationCount() == 0; }));
        requests.Disarm();
        outcome.shown = asynctest::Listing(layer, "");
        try {
            outcome.movedContent = asynctest::Read(layer, "/c.txt");
        } catch (CVException& e) {
            outcome.movedContent = "<error " + std::to_string(e.code) + ">";
        }
        layer.Shutdown();
        outcome.calls = requests.Calls();
        // A replace whose old version the outage kept is finished when the storage is back, as
        // the layer's next start does.
        disk.FinishPendingReplaces();
        outcome.rows = asynctest::QueuedRows(*disk.GetCacheDB());
        for (const HeldUpload& held : disk.GetCacheDB()->GetHeldUploads()) {
            outcome.held.push_back(held.path.GetString());
        }
        disk.Shutdown();
    }
    DIR* copies = opendir((folder / "layer/FailedUploads").c_str());
    while (copies != nullptr && readdir(copies) != nullptr) {
        ++outcome.copies;
    }
    if (copies != nullptr) {
        closedir(copies);
        outcome.copies -= 2;  // "." and ".."
    }

    disktest::StoreCopyRelay relay2(&store);
    disktest::AdvTestDisk reader(&store, &relay2);
    reader.Configure(folder / "reader");
    DirectoryList* listing = reader.GetDirectoryListing("", nullptr);
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        outcome.files[entry->GetPath()] = entry->isDirectory ? "<folder>" : asynctest::Read(reader, entry->GetPath());
    }
    DeleteDirectoryList(listing);
    reader.Shutdown();
    return outcome;
}

// The move takes the version the store holds of the held file along and stores the held
// content under the new name, the deletion removes the held file's copy. Under a storage fault
// at any call, the layer shows the same; the store holds the old or the new content, and only
// a file still held (with its copy) may have the old; after an outage nothing stays held.
TEST(CorvaneAsyncFaultTest, ChangesOfHeldFilesEndDoneWhateverSingleStorageFaultTheyMeet)
{
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    const std::vector<std::string> shown = {"/c.txt 6", "/keep.txt 9"};
    const HeldOutcome clean = RunHeldCase(Fault::None, 0);
    ASSERT_EQ((std::map<std::string, std::string>{{"/c.txt", "held a"}, {"/keep.txt", "untouched"}}), clean.files);
    ASSERT_EQ(shown, clean.shown);
    ASSERT_EQ("held a", clean.movedContent);
    ASSERT_EQ(0u, clean.copies);
    ASSERT_TRUE(clean.held.empty());
    ASSERT_GT(clean.calls, 2);

    for (Fault fault : {Fault::Refuse, Fault::LoseAnswer, Fault::StorageDown}) {
        for (int index = 1; index <= clean.calls; ++index) {
            const std::string what =
                std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " + std::to_string(index);
            const HeldOutcome outcome = RunHeldCase(fault, index);
            EXPECT_TRUE(outcome.rows.empty()) << what;
            EXPECT_EQ(shown, outcome.shown) << what;
            EXPECT_EQ("held a", outcome.movedContent) << what;
            ASSERT_EQ(2u, outcome.files.size()) << what;
            EXPECT_EQ("untouched", outcome.files.at("/keep.txt")) << what;
            const std::string stored = outcome.files.count("/c.txt") != 0 ? outcome.files.at("/c.txt") : "<none>";
            // An outage only delays the upload under the new name.
            if (fault == Fault::StorageDown) {
                EXPECT_TRUE(outcome.held.empty()) << what;
            }
            if (outcome.held.empty()) {
                EXPECT_EQ("held a", stored) << what;
                EXPECT_EQ(0u, outcome.copies) << what;
            } else {
                EXPECT_EQ(std::vector<std::string>{"/c.txt"}, outcome.held) << what;
                EXPECT_TRUE(stored == "old a" || stored == "held a") << what << ": " << stored;
                EXPECT_EQ(1u, outcome.copies) << what;
            }
        }
    }
}

}  // namespace
