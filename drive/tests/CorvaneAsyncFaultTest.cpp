// The write-back queue under storage faults: a queued overwrite and a queued move run while one
// storage call is refused, has its answer lost, or the storage goes down from that call on (and
// comes back after the layer has found it offline a few times). The layer retries, so in the
// end a disk object with caches of its own must see both operations done, every other file
// untouched, and nothing else: the overwritten version is never left beside the file, also
// when the layer's disk could not remove it at once. The same holds for a move and a deletion
// of files the layer holds after their uploads were given up. Each sweep of the table runs its
// changes once without a fault, then once with each fault at each call that clean run made.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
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

// One sweep of the table: what the store holds, what the layer is given to do, and what must
// come of it whichever single fault it meets.
struct Sweep {
    const char* name;
    // The store's files before the layer starts, written by a disk of its own.
    std::vector<std::pair<const char*, const char*>> stored;
    // Every upload but the one of this path is refused for good, so that the layer holds those
    // files (null: nothing is refused).
    const char* uploadedOnly;
    // Runs on the started layer before the fault is armed: queues the changes under test and
    // leaves the layer paused.
    std::function<void(CorvaneAsync&)> queue;
    // Once the queue is empty and the fault disarmed, the layer's listing of its root must be
    // `shown` and this file's content the one in `done` (null: the layer is not read, and the
    // fault stays armed until the layer has shut down).
    const char* readBack;
    std::vector<std::string> shown;
    // Replaces the outage kept open are finished after the layer has stopped, as its next start
    // does.
    bool finishReplacesAfter;
    // What a fresh disk reads from the store when the changes are done.
    std::map<std::string, std::string> done;
    // A refusal or a lost answer may leave these files held (with their copy in the
    // failed-uploads folder); the store may then still keep the old content given here.
    std::map<std::string, std::string> mayStayHeld;
    // The clean run makes more storage calls than this.
    int moreCallsThan;
};

void PrintTo(const Sweep& sweep, std::ostream* out)
{
    *out << sweep.name;
}

struct Outcome {
    int calls = 0;
    std::map<std::string, std::string> files;  // path -> content, as a fresh disk reads them
    std::vector<std::string> rows;
    std::vector<std::string> shown;
    std::string readBack;
    bool failedUploadsFolder = false;
    size_t copies = 0;  // files in the failed-uploads folder
    std::vector<std::string> held;
};

// Runs the sweep's changes with `fault` armed at call `index`.
Outcome RunCase(const Sweep& sweep, Fault fault, int index)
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
        for (const auto& file : sweep.stored) {
            asynctest::Write(setup, file.first, file.second);
        }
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
        if (sweep.uploadedOnly != nullptr) {
            const std::string uploaded = sweep.uploadedOnly;
            disk.beforeUpload = [uploaded](const char* path) {
                if (path != uploaded) {
                    throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr,
                                      "Forbidden (403)");
                }
            };
        }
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
        layer.Init(&disk);
        sweep.queue(layer);
        requests.Arm(fault, index);
        layer.UnpauseQueuedOperations();
        EXPECT_TRUE(threadtest::WaitUntil([&layer] { return layer.GetQueuedOperationCount() == 0; }));
        if (sweep.readBack != nullptr) {
            requests.Disarm();
            outcome.shown = asynctest::Listing(layer, "");
            try {
                outcome.readBack = asynctest::Read(layer, sweep.readBack);
            } catch (CVException& e) {
                outcome.readBack = "<error " + std::to_string(e.code) + ">";
            }
        }
        layer.Shutdown();
        requests.Disarm();
        outcome.calls = requests.Calls();
        if (sweep.finishReplacesAfter) {
            disk.FinishPendingReplaces();
        }
        outcome.rows = asynctest::QueuedRows(*disk.GetCacheDB());
        for (const HeldUpload& held : disk.GetCacheDB()->GetHeldUploads()) {
            outcome.held.push_back(held.path.GetString());
        }
        disk.Shutdown();
    }
    outcome.failedUploadsFolder = FileExistsUTF8((folder / "layer/FailedUploads").c_str());
    if (outcome.failedUploadsFolder) {
        outcome.copies = asynctest::FilesIn(folder / "layer/FailedUploads").size();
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

template <typename Map> std::vector<std::string> Keys(const Map& map)
{
    std::vector<std::string> keys;
    for (const auto& pair : map) {
        keys.push_back(pair.first);
    }
    return keys;
}

// What every run of the sweep must show, the clean one included.
void CheckDone(const Sweep& sweep, Fault fault, const Outcome& outcome, const std::string& what)
{
    EXPECT_TRUE(outcome.rows.empty()) << what;
    if (sweep.readBack != nullptr) {
        EXPECT_EQ(sweep.shown, outcome.shown) << what;
        EXPECT_EQ(sweep.done.at(sweep.readBack), outcome.readBack) << what;
    }
    if (sweep.uploadedOnly == nullptr) {
        EXPECT_FALSE(outcome.failedUploadsFolder) << what << ": nothing was held";
    }
    // An outage only delays an upload; only a refusal or a lost answer may leave a file held.
    if (fault == Fault::None || fault == Fault::StorageDown) {
        EXPECT_TRUE(outcome.held.empty()) << what;
    }
    if (outcome.held.empty()) {
        EXPECT_EQ(sweep.done, outcome.files) << what;
        EXPECT_EQ(0u, outcome.copies) << what;
        return;
    }
    EXPECT_EQ(Keys(sweep.mayStayHeld), outcome.held) << what;
    EXPECT_EQ(outcome.held.size(), outcome.copies) << what;
    ASSERT_EQ(Keys(sweep.done), Keys(outcome.files)) << what;
    for (const auto& file : sweep.done) {
        const std::string& stored = outcome.files.at(file.first);
        const auto old = sweep.mayStayHeld.find(file.first);
        if (old == sweep.mayStayHeld.end()) {
            EXPECT_EQ(file.second, stored) << what << ": " << file.first;
        } else {
            EXPECT_TRUE(stored == old->second || stored == file.second) << what << ": " << file.first << " " << stored;
        }
    }
}

const Sweep kSweeps[] = {
    // The overwrite of /a.txt and the move of /b.txt to /c.txt, queued while the layer is paused.
    {"OverwriteAndMove",
     {{"/a.txt", "old a"}, {"/b.txt", "bee"}, {"/keep.txt", "untouched"}},
     nullptr,
     [](CorvaneAsync& layer) {
         layer.PauseQueuedOperations();
         asynctest::Write(layer, "/a.txt", "new a content");
         layer.CopyMovePath("/b.txt", "/c.txt", false, true, false, 0);
     },
     nullptr,
     {},
     false,
     {{"/a.txt", "new a content"}, {"/c.txt", "bee"}, {"/keep.txt", "untouched"}},
     {},
     3},
    // The store refuses the uploads of /a.txt and /b.txt, so the layer holds an overwrite of
    // /a.txt and a new /b.txt. Then the user moves /a.txt to /c.txt (which the store takes) and
    // deletes /b.txt: the move takes the stored version along and stores the held content under
    // the new name, the deletion removes the held file's copy. A file still held (with its copy)
    // may keep its old content in the store.
    {"HeldOverwriteMovedAndHeldNewFileDeleted",
     {{"/a.txt", "old a"}, {"/keep.txt", "untouched"}},
     "/c.txt",
     [](CorvaneAsync& layer) {
         asynctest::Write(layer, "/a.txt", "held a");
         asynctest::Write(layer, "/b.txt", "held b");
         EXPECT_TRUE(threadtest::WaitUntil([&layer] { return layer.GetQueuedOperationCount() == 0; }));
         layer.PauseQueuedOperations();
         layer.CopyMovePath("/a.txt", "/c.txt", false, true, false, 0);
         layer.Delete("/b.txt", 0, nullptr);
     },
     "/c.txt",
     {"/c.txt 6", "/keep.txt 9"},
     true,
     {{"/c.txt", "held a"}, {"/keep.txt", "untouched"}},
     {{"/c.txt", "old a"}},
     2},
};

class CorvaneAsyncFaultTest : public ::testing::TestWithParam<Sweep> {};

TEST_P(CorvaneAsyncFaultTest, QueuedChangesEndDoneWhateverSingleStorageFaultTheyMeet)
{
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    const Sweep& sweep = GetParam();
    const Outcome clean = RunCase(sweep, Fault::None, 0);
    CheckDone(sweep, Fault::None, clean, "clean run");
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(clean.calls, sweep.moreCallsThan);

    for (Fault fault : {Fault::Refuse, Fault::LoseAnswer, Fault::StorageDown}) {
        for (int index = 1; index <= clean.calls; ++index) {
            const std::string what =
                std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " + std::to_string(index);
            CheckDone(sweep, fault, RunCase(sweep, fault, index), what);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, CorvaneAsyncFaultTest, ::testing::ValuesIn(kSweeps),
                         [](const ::testing::TestParamInfo<Sweep>& info) { return std::string(info.param.name); });

}  // namespace
