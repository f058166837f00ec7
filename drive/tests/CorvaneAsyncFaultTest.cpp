// The write-back queue under storage faults: a queued overwrite and a queued move run while one
// storage call is refused, has its answer lost, or the storage goes down from that call on (and
// comes back after the layer has found it offline a few times). The layer retries, so in the
// end a disk object with caches of its own must see both operations done, every other file
// untouched, and nothing else: the overwritten version is never left beside the file, also
// when the layer's disk could not remove it at once. The same holds for a move and a deletion
// of files the layer holds after their uploads were given up. Each sweep of the table runs its
// changes once without a fault, then once with each fault at each call that clean run made.
//
// The same with several uploads under way at once: files written together upload side by side,
// so the global order of their storage calls changes from run to run; there the fault is aimed
// at the n-th call of one upload (or of the move or deletion queued behind them), which hits
// the same call of the same operation on every run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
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

// Makes the case's cache folders ("setup", "layer", "reader" in `folder`) and stores the files
// with a disk of their own.
void StoreFirst(MemoryStorageRequest& store, testutil::TempDir& folder,
                const std::vector<std::pair<std::string, std::string>>& files)
{
    for (const char* name : {"setup", "layer", "reader"}) {
        mkdir((folder / name).c_str(), 0700);
    }
    disktest::StoreCopyRelay relay(&store);
    disktest::AdvTestDisk setup(&store, &relay);
    setup.Disk()->archiveFlag.value = 0;
    setup.Configure(folder / "setup");
    for (const auto& file : files) {
        asynctest::Write(setup, file.first.c_str(), file.second);
    }
    setup.Shutdown();
}

// Every entry of the root as a fresh disk (caches in `cacheFolder`) reads it: path -> content.
std::map<std::string, std::string> ReadBack(MemoryStorageRequest& store, const std::string& cacheFolder)
{
    std::map<std::string, std::string> files;
    disktest::StoreCopyRelay relay(&store);
    disktest::AdvTestDisk reader(&store, &relay);
    reader.Configure(cacheFolder);
    DirectoryList* listing = reader.GetDirectoryListing("", nullptr);
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        files[entry->GetPath()] = entry->isDirectory ? "<folder>" : asynctest::Read(reader, entry->GetPath());
    }
    DeleteDirectoryList(listing);
    reader.Shutdown();
    return files;
}

// The layer's Internet check for a case: while the storage is down a fresh check fails; after
// three such answers it is back.
std::function<bool(bool)> OnlineAfterOutage(FaultInjectingStorageRequest& requests, Fault fault,
                                            std::atomic<int>& offlineAnswers)
{
    return [&requests, fault, &offlineAnswers](bool checkNow) {
        if (!checkNow || fault != Fault::StorageDown || !requests.Fired()) {
            return true;
        }
        if (++offlineAnswers == 3) {
            requests.Disarm();
        }
        return offlineAnswers > 3;
    };
}

// Runs the sweep's changes with `fault` armed at call `index`.
Outcome RunCase(const Sweep& sweep, Fault fault, int index)
{
    Outcome outcome;
    testutil::TempDir folder;
    MemoryStorageRequest store;
    // Markers carry their creation second: the versions the layer writes are newer than the
    // ones it replaces, so a listing that meets both knows which one keeps the name.
    disktest::SettableClock now(1600000000);
    StoreFirst(store, folder, {sweep.stored.begin(), sweep.stored.end()});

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
        layer.SetOnlineQueryForTesting(OnlineAfterOutage(requests, fault, offlineAnswers));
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

    outcome.files = ReadBack(store, folder / "reader");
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

// ---------------------------------------------------------------------------------------------
// Several uploads at once

typedef FaultInjectingStorageRequest::CallTag CallTag;

// The files written together, each a plain upload at the front of the queue, so that all of
// them upload at once; /a.txt overwrites a stored version.
const std::vector<std::pair<const char*, std::string>> kTogether = {
    {"/a.txt", "new a, longer than the old one"}, {"/b.txt", std::string(3000, 'b')}, {"/c.txt", "c to be moved"},
    {"/d.txt", std::string(70000, 'd')},          {"/e.txt", "e to be deleted"},
};
const char* const kMoveTag = "move /c.txt";
const char* const kDeleteTag = "delete /e.txt";

std::string UploadTag(const std::string& path)
{
    return "upload " + path;
}

// Names the storage calls of each upload, move and deletion with its tag, and holds the first
// uploads until `together` of them have begun (at most 20 s), so that they are all under way at
// once whatever the scheduler does.
class TaggingDisk : public asynctest::RecordingDisk {
public:
    TaggingDisk(BaseStorageRequest* storage, VelmorServerRequest* relay, int together)
        : asynctest::RecordingDisk(storage, relay), m_Together(together)
    {
    }
    void WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                   bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                   BackupJobConfig* job) override
    {
        CallTag tag(UploadTag(path));
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            ++m_Begun;
            m_Running += 1;
            m_MostAtOnce = std::max(m_MostAtOnce, m_Running);
            m_Changed.notify_all();
            m_Changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_Begun >= m_Together; });
        }
        struct Ended {
            TaggingDisk* disk;
            ~Ended()
            {
                std::lock_guard<std::mutex> lock(disk->m_Mutex);
                disk->m_Running -= 1;
            }
        } ended{this};
        asynctest::RecordingDisk::WriteFile(path, size, source, userData, noCache, untracked, attributes, bytesSent,
                                            etag, runId, job);
    }
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int runId) override
    {
        CallTag tag(std::string(move ? "move " : "copy ") + source);
        asynctest::RecordingDisk::CopyMovePath(source, destination, overwrite, move, noCache, runId);
    }
    void Delete(const char* path, int runId, BackupJobConfig* job) override
    {
        CallTag tag(std::string("delete ") + path);
        asynctest::RecordingDisk::Delete(path, runId, job);
    }
    int MostAtOnce()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_MostAtOnce;
    }

private:
    const int m_Together;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_Begun = 0;
    int m_Running = 0;
    int m_MostAtOnce = 0;
};

struct TogetherOutcome {
    std::map<std::string, std::string> files;  // as a fresh disk reads them
    std::vector<std::string> rows;
    std::vector<std::string> held;
    bool failedUploadsFolder = false;
    std::vector<int64_t> queuedIDs;   // in the order the operations were queued
    std::vector<int64_t> removedIDs;  // in the order they left the queue
    int mostAtOnce = 0;
    std::map<std::string, int> tagCalls;
    bool fired = false;
    std::string firedCall;
    // Raw objects: pointers of files, content objects no pointer names, and anything else.
    int filePointers = 0;
    int unnamedContents = 0;
    std::vector<std::string> strays;
};

// Queues the writes together, then the move of /c.txt and the deletion of /e.txt, with `fault`
// aimed at call `index` of `tag` (Fault::None: a clean run), and runs the queue to its end.
TogetherOutcome RunTogether(Fault fault, const std::string& tag, int index)
{
    TogetherOutcome outcome;
    testutil::TempDir folder;
    MemoryStorageRequest store;
    disktest::SettableClock now(1600000000);
    StoreFirst(store, folder, {{"/a.txt", "old a"}, {"/keep.txt", "untouched"}});

    now.Advance(100);
    FaultInjectingStorageRequest requests(store);
    FaultCopyRelay relay(requests, store);
    {
        TaggingDisk disk(&requests, &relay, static_cast<int>(kTogether.size()));
        disk.Disk()->archiveFlag.value = 0;
        disk.Disk()->retryCount.value = 3;
        disk.Configure(folder / "layer");
        std::atomic<int> offlineAnswers{0};
        std::mutex removedMutex;
        CorvaneAsync layer;
        layer.SetOnlineQueryForTesting(OnlineAfterOutage(requests, fault, offlineAnswers));
        layer.SetAfterRemoveHookForTesting([&](int64_t id) {
            std::lock_guard<std::mutex> lock(removedMutex);
            outcome.removedIDs.push_back(id);
        });
        layer.PauseQueuedOperations();
        layer.Init(&disk);
        for (const auto& file : kTogether) {
            asynctest::Write(layer, file.first, file.second);
        }
        layer.CopyMovePath("/c.txt", "/c2.txt", false, true, false, 0);
        layer.Delete("/e.txt", 0, nullptr);
        {
            QueuedOperationPool pool(10, 25);
            QueuedOperationList rows(false, 10, 25);
            disk.GetCacheDB()->GetQueuedOperations(&rows, &pool);
            for (int i = 0; i < rows.Count(); ++i) {
                outcome.queuedIDs.push_back(rows.GetAt(i)->operationID);
                pool.Release(rows.GetAt(i));
            }
        }
        requests.ArmTagged(fault, tag, index);
        layer.UnpauseQueuedOperations();
        EXPECT_TRUE(threadtest::WaitUntil([&layer] { return layer.GetQueuedOperationCount() == 0; }));
        layer.Shutdown();
        outcome.fired = requests.Fired();
        outcome.firedCall = requests.FiredCall();
        requests.Disarm();
        for (const std::string& name :
             {UploadTag("/a.txt"), UploadTag("/b.txt"), UploadTag("/c.txt"), UploadTag("/d.txt"), UploadTag("/e.txt"),
              std::string(kMoveTag), std::string(kDeleteTag)}) {
            outcome.tagCalls[name] = requests.TaggedCalls(name);
        }
        outcome.mostAtOnce = disk.MostAtOnce();
        outcome.rows = asynctest::QueuedRows(*disk.GetCacheDB());
        for (const HeldUpload& held : disk.GetCacheDB()->GetHeldUploads()) {
            outcome.held.push_back(held.path.GetString());
        }
        disk.Shutdown();
    }
    outcome.failedUploadsFolder = FileExistsUTF8((folder / "layer/FailedUploads").c_str());

    outcome.files = ReadBack(store, folder / "reader");

    // "parent/marker/file/name/size/blocksize[/attributes]" names content "FILES/marker/0".
    std::set<std::string> named;
    std::vector<std::string> contents;
    for (const std::string& name : store.Names()) {
        const size_t first = name.find('/');
        const size_t second = first == std::string::npos ? first : name.find('/', first + 1);
        if (name == "0.dir") {
            continue;
        }
        if (name.compare(0, 6, "FILES/") == 0 && second != std::string::npos) {
            contents.push_back(name.substr(first + 1, second - first - 1));
        } else if (second != std::string::npos && name.compare(second, 6, "/file/") == 0) {
            ++outcome.filePointers;
            named.insert(name.substr(first + 1, second - first - 1));
        } else {
            outcome.strays.push_back(name);
        }
    }
    for (const std::string& marker : contents) {
        outcome.unnamedContents += named.count(marker) == 0 ? 1 : 0;
    }
    for (const std::string& marker : named) {
        if (std::find(contents.begin(), contents.end(), marker) == contents.end()) {
            outcome.strays.push_back("a pointer without content: " + marker);
        }
    }
    return outcome;
}

// A content as a failure message shows it: short ones whole, long ones by size and digest.
std::string Shown(const std::string& content)
{
    if (content.size() <= 40) {
        return content;
    }
    return std::to_string(content.size()) + " bytes, digest " + std::to_string(std::hash<std::string>()(content));
}

std::map<std::string, std::string> Shown(const std::map<std::string, std::string>& files)
{
    std::map<std::string, std::string> shown;
    for (const auto& file : files) {
        shown[file.first] = Shown(file.second);
    }
    return shown;
}

void CheckTogether(Fault fault, const TogetherOutcome& outcome, const std::string& what)
{
    const std::map<std::string, std::string> done = Shown(std::map<std::string, std::string>{
        {"/a.txt", kTogether[0].second},
        {"/b.txt", kTogether[1].second},
        {"/c2.txt", kTogether[2].second},
        {"/d.txt", kTogether[3].second},
        {"/keep.txt", "untouched"},
    });
    // Every file its last content, the move and the deletion done after the writes they follow
    // (run before, the deletion would leave /e.txt stored and the move /c.txt), nothing else.
    EXPECT_EQ(done, Shown(outcome.files)) << what;
    EXPECT_EQ(static_cast<int>(done.size()), outcome.filePointers) << what << ": a version left beside a file";
    EXPECT_TRUE(outcome.strays.empty()) << what << ": " << (outcome.strays.empty() ? "" : outcome.strays[0]);
    // Content whose pointer was never written (its upload failed, or its answer was lost and
    // the upload ran again) is invisible and left to the consistency check; only a fault leaves it.
    if (fault == Fault::None) {
        EXPECT_EQ(0, outcome.unnamedContents) << what;
    }
    EXPECT_TRUE(outcome.rows.empty()) << what;
    EXPECT_TRUE(outcome.held.empty()) << what << ": a single fault is retried, never held";
    EXPECT_FALSE(outcome.failedUploadsFolder) << what;
    EXPECT_EQ(outcome.queuedIDs, outcome.removedIDs) << what << ": rows left out of order";
}

TEST(CorvaneAsyncTogetherFaultTest, UploadsUnderWayAtOnceEndDoneWhateverSingleFaultOneOfThemMeets)
{
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    const TogetherOutcome clean = RunTogether(Fault::None, "", 0);
    CheckTogether(Fault::None, clean, "clean run");
    EXPECT_EQ(static_cast<int>(kTogether.size()), clean.mostAtOnce) << "the uploads did not run at once";
    EXPECT_EQ(kTogether.size() + 2, clean.queuedIDs.size());
    ASSERT_FALSE(HasFailure());

    // Each upload makes a few calls (an overwrite more), so the whole space takes about half a
    // minute under the sanitizers: it all runs.
    for (const auto& aimed : clean.tagCalls) {
        ASSERT_GT(aimed.second, 0) << aimed.first << " made no storage call";
        for (int index = 1; index <= aimed.second; ++index) {
            for (Fault fault : {Fault::Refuse, Fault::LoseAnswer, Fault::StorageDown}) {
                const std::string what = std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " +
                                         std::to_string(index) + " of " + aimed.first;
                const TogetherOutcome outcome = RunTogether(fault, aimed.first, index);
                EXPECT_TRUE(outcome.fired) << what << ": the aimed call did not come";
                CheckTogether(fault, outcome, what + " (" + outcome.firedCall + ")");
            }
        }
    }
}

}  // namespace
