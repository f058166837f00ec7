// The write-back queue over a 2.0 disk on the in-memory store: changes that return at once and
// survive a restart, replay in order, coalescing of writes and attribute changes, the offline
// wait, retries and the failed-uploads copy, a file set aside while its route is down,
// cancelling, stopping, the checks made before
// anything is queued, and the reports.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CVException.h"
#include "CorvaneAsyncTestSupport.h"
#include "DiskOperationReport.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "OperationType.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorDebug.h"
#include "VelmorHTTP.h"
#include "VelmorPortUnix.h"

namespace {

using asynctest::AsyncLayerTest;
using asynctest::Attributes;
using asynctest::Bytes;
using asynctest::FilesIn;
using asynctest::Listing;
using asynctest::Read;
using asynctest::Write;

typedef AsyncLayerTest CorvaneAsyncTest;

// ---------------------------------------------------------------------------------------------
// Persistence and order

TEST_F(CorvaneAsyncTest, ChangesReturnAtOnceSurviveARestartAndRunInOrder)
{
    StartLayer(true);
    layer->CreateDirectory("/docs", 0);
    Write(*layer, "/docs/a.txt", "alpha");
    Write(*layer, "/docs/b.txt", "beta");
    layer->CopyMovePath("/docs/b.txt", "/docs/c.txt", false, true, false, 0);
    Write(*layer, "/top.txt", "top");
    layer->Delete("/top.txt", 0, nullptr);
    layer->SetFileAttributes("/docs", Attributes({{"mtime", "1300000000"}}), 0);
    const std::vector<std::string> queued = {"CreateDir /docs",      "Write /docs/a.txt", "Write /docs/b.txt",
                                             "MoveFile /docs/c.txt", "Write /top.txt",    "DeleteFile /top.txt",
                                             "SetAttr /docs"};
    EXPECT_EQ(queued, Rows());
    EXPECT_TRUE(disk->Uploads().empty());
    EXPECT_EQ(nullptr, std::unique_ptr<DirectoryEntry>(disk->GetDirectoryEntry("/docs")).get());

    // Stopped while it holds the oldest operation: nothing is lost, nothing ran.
    layer.reset();
    EXPECT_EQ(queued, Rows());

    std::vector<std::string> ran;
    beforeExecute = [&ran](const QueuedOperation& operation) {
        ran.push_back(std::string(GetOperationTypeName(operation.operationType)) + " " + operation.path.GetString());
    };
    StartLayer();
    RunQueueAndStop();
    EXPECT_EQ(queued, ran);
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(0, StagedCount());
    EXPECT_EQ((std::vector<std::string>{"/docs/a.txt 5", "/docs/c.txt 4"}), Listing(*disk, "/docs"));
    EXPECT_EQ("beta", Read(*disk, "/docs/c.txt"));
    EXPECT_EQ(nullptr, std::unique_ptr<DirectoryEntry>(disk->GetDirectoryEntry("/top.txt")).get());
    EXPECT_EQ("1300000000", Attribute(*disk, "/docs", "mtime"));
}

// ---------------------------------------------------------------------------------------------
// Coalescing. Each case queues behind a folder creation that the paused thread holds, so that
// nothing it queues is in progress.

TEST_F(CorvaneAsyncTest, TwoWritesOfAFileGiveOneUpload)
{
    StartLayer(true);
    layer->CreateDirectory("/hold", 0);
    Write(*layer, "/a.txt", "first");
    Write(*layer, "/a.txt", "second!");
    EXPECT_EQ((std::vector<std::string>{"CreateDir /hold", "Write /a.txt", "Write /a.txt"}), Rows());
    EXPECT_EQ(2, StagedCount());
    RunQueueAndStop();
    EXPECT_EQ((std::vector<std::string>{"/a.txt 7"}), disk->Uploads());
    EXPECT_EQ("second!", Read(*disk, "/a.txt"));
    EXPECT_EQ(0, StagedCount());
}

TEST_F(CorvaneAsyncTest, WriteThenAttributesGiveOneWriteWithTheAttributesAlsoAcrossARestart)
{
    const char kMode[] = "0600";
    const CStr mode = Attributes({{"mode", kMode}});
    StartLayer(true);
    layer->CreateDirectory("/hold", 0);
    Write(*layer, "/a.txt", "content");
    layer->SetFileAttributes("/a.txt", mode, 0);
    EXPECT_EQ((std::vector<std::string>{"CreateDir /hold", "Write /a.txt"}), Rows());
    EXPECT_EQ(kMode, Attribute(*layer, "/a.txt", "mode"));

    layer.reset();
    StartLayer(true);
    EXPECT_EQ(kMode, Attribute(*layer, "/a.txt", "mode"));
    RunQueueAndStop();
    EXPECT_EQ((std::vector<std::string>{"/a.txt 7"}), disk->Uploads());
    EXPECT_EQ(kMode, Attribute(*disk, "/a.txt", "mode"));
}

TEST_F(CorvaneAsyncTest, AttributesThenAWriteWithoutAttributesGiveOneWriteWithThem)
{
    const char kMode[] = "0640";
    const CStr mode = Attributes({{"mode", kMode}});
    Write(*disk, "/a.txt", "old");
    disk->ClearUploads();
    StartLayer(true);
    layer->CreateDirectory("/hold", 0);
    layer->SetFileAttributes("/a.txt", mode, 0);
    EXPECT_EQ((std::vector<std::string>{"CreateDir /hold", "SetAttr /a.txt"}), Rows());
    Write(*layer, "/a.txt", "newer");
    EXPECT_EQ((std::vector<std::string>{"CreateDir /hold", "Write /a.txt"}), Rows());
    RunQueueAndStop();
    EXPECT_EQ((std::vector<std::string>{"/a.txt 5"}), disk->Uploads());
    EXPECT_EQ(kMode, Attribute(*disk, "/a.txt", "mode"));
    EXPECT_EQ("newer", Read(*disk, "/a.txt"));
}

TEST_F(CorvaneAsyncTest, AttributesOfASupersededWriteGoWithTheLaterOneAlsoAcrossARestart)
{
    const char kMode[] = "0755";
    const CStr mode = Attributes({{"mode", kMode}});
    StartLayer(true);
    layer->CreateDirectory("/hold", 0);
    Write(*layer, "/a.txt", "one", &mode);
    Write(*layer, "/a.txt", "second");
    layer.reset();
    StartLayer();
    RunQueueAndStop();
    EXPECT_EQ((std::vector<std::string>{"/a.txt 6"}), disk->Uploads());
    EXPECT_EQ(kMode, Attribute(*disk, "/a.txt", "mode"));
    EXPECT_EQ("second", Read(*disk, "/a.txt"));
}

TEST_F(CorvaneAsyncTest, AFolderOperationBetweenTwoWritesKeepsBothUploads)
{
    StartLayer(true);
    layer->CreateDirectory("/hold", 0);
    Write(*layer, "/a.txt", "one");
    layer->CreateDirectory("/between", 0);
    Write(*layer, "/a.txt", "second");
    RunQueueAndStop();
    EXPECT_EQ((std::vector<std::string>{"/a.txt 3", "/a.txt 6"}), disk->Uploads());
    EXPECT_EQ("second", Read(*disk, "/a.txt"));
}

// The thread of the layer, made to wait inside its sleeps while a test holds it there.
struct SleepTrap {
    static void Sleep(unsigned int)
    {
        std::unique_lock<std::mutex> lock(s_Mutex);
        if (s_Armed && pthread_equal(pthread_self(), s_Thread)) {
            s_Caught = true;
            s_Changed.notify_all();
            s_Changed.wait_for(lock, std::chrono::milliseconds(threadtest::kBoundMs), [] { return !s_Armed; });
        }
    }
    static inline std::mutex s_Mutex;
    static inline std::condition_variable s_Changed;
    static inline bool s_Armed = false;
    static inline bool s_Caught = false;
    static inline pthread_t s_Thread{};
};

TEST_F(CorvaneAsyncTest, AnEmptyWriteWaitsForAWriteThatSupersedesIt)
{
    beforeExecute = [](const QueuedOperation&) {
        std::lock_guard<std::mutex> lock(SleepTrap::s_Mutex);
        SleepTrap::s_Thread = pthread_self();
        SleepTrap::s_Armed = true;
    };
    ThreadSleepFunction previous = SetThreadSleepFunctionForTesting(&SleepTrap::Sleep);
    StartLayer();
    Write(*layer, "/new.txt", "");
    {
        std::unique_lock<std::mutex> lock(SleepTrap::s_Mutex);
        ASSERT_TRUE(SleepTrap::s_Changed.wait_for(lock, std::chrono::milliseconds(threadtest::kBoundMs),
                                                  [] { return SleepTrap::s_Caught; }));
    }
    // The empty write is waiting: its successor arrives.
    Write(*layer, "/new.txt", "filled");
    {
        std::lock_guard<std::mutex> lock(SleepTrap::s_Mutex);
        SleepTrap::s_Armed = false;
        SleepTrap::s_Changed.notify_all();
    }
    beforeExecute = nullptr;
    RunQueueAndStop();
    SetThreadSleepFunctionForTesting(previous);
    EXPECT_EQ((std::vector<std::string>{"/new.txt 6"}), disk->Uploads());
    EXPECT_EQ("filled", Read(*disk, "/new.txt"));
}

// ---------------------------------------------------------------------------------------------
// Uploads at once

// The store holds each upload until all four have arrived, which they do only when they run at
// once. The first one is held further until the other three are stored: their rows stay queued
// behind it all that time, and the rows then leave in the order they were queued.
TEST_F(CorvaneAsyncTest, SeveralUploadsRunAtOnceAndTheirRowsLeaveInOrder)
{
    const std::vector<std::string> paths = {"/a.txt", "/b.txt", "/c.txt", "/d.txt"};
    std::mutex mutex;
    std::condition_variable arrivedChanged;
    int arrived = 0;
    std::atomic<int> heldTogether{0};
    std::vector<std::string> rowsWhileFrontHeld;
    disk->beforeUpload = [&](const char* path) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            arrivedChanged.notify_all();
            if (arrivedChanged.wait_for(lock, std::chrono::milliseconds(threadtest::kBoundMs),
                                        [&arrived] { return arrived >= 4; })) {
                ++heldTogether;
            }
        }
        if (std::string(path) == "/a.txt") {
            threadtest::WaitUntil([this, &paths] {
                for (size_t i = 1; i < paths.size(); ++i) {
                    if (std::unique_ptr<DirectoryEntry>(disk->GetDirectoryEntry(paths[i].c_str())) == nullptr) {
                        return false;
                    }
                }
                return true;
            });
            rowsWhileFrontHeld = Rows();
        }
    };
    std::vector<int64_t> removed;
    afterRemove = [&removed](int64_t id) { removed.push_back(id); };
    StartLayer(true);
    for (const std::string& path : paths) {
        Write(*layer, path.c_str(), "content of " + path);
    }
    RunQueueAndStop();
    EXPECT_EQ(4, heldTogether.load());
    EXPECT_EQ((std::vector<std::string>{"Write /a.txt", "Write /b.txt", "Write /c.txt", "Write /d.txt"}),
              rowsWhileFrontHeld);
    ASSERT_EQ(4u, removed.size());
    EXPECT_TRUE(std::is_sorted(removed.begin(), removed.end()));
    for (const std::string& path : paths) {
        EXPECT_EQ("content of " + path, Read(*disk, path.c_str()));
    }
    EXPECT_EQ(0, StagedCount());
}

// A move and a delete queued after writes run only once the writes are stored, although the
// writes run at once; a write behind them waits for them in turn.
TEST_F(CorvaneAsyncTest, AMoveOrDeleteQueuedAfterWritesWaitsForThem)
{
    std::mutex mutex;
    std::vector<std::string> seen;  // what each operation found stored when it was taken
    beforeExecute = [&](const QueuedOperation& operation) {
        std::lock_guard<std::mutex> lock(mutex);
        std::string line = GetOperationTypeName(operation.operationType) + std::string(" ") +
                           operation.path.GetString() + ":";
        for (const char* path : {"/a.txt", "/b.txt", "/c.txt", "/e.txt"}) {
            if (std::unique_ptr<DirectoryEntry>(disk->GetDirectoryEntry(path)) != nullptr) {
                line += std::string(" ") + path;
            }
        }
        seen.push_back(line);
    };
    StartLayer(true);
    Write(*layer, "/a.txt", "alpha");
    Write(*layer, "/b.txt", "beta");
    layer->CopyMovePath("/b.txt", "/c.txt", false, true, false, 0);
    layer->Delete("/a.txt", 0, nullptr);
    Write(*layer, "/e.txt", "epsilon");
    RunQueueAndStop();
    beforeExecute = nullptr;
    EXPECT_EQ((std::vector<std::string>{"Write /a.txt:", "Write /b.txt:", "MoveFile /c.txt: /a.txt /b.txt",
                                        "DeleteFile /a.txt: /a.txt /c.txt", "Write /e.txt: /c.txt"}),
              seen);
    EXPECT_EQ((std::vector<std::string>{"/c.txt 4", "/e.txt 7"}), Listing(*disk, ""));
    EXPECT_EQ("beta", Read(*disk, "/c.txt"));
}

// One upload of the window keeps failing while those behind it are stored. Stopped then, the
// failing row and every later one stay queued with their staged contents; the next start runs
// them again, and each file ends with its content, listed once.
TEST_F(CorvaneAsyncTest, AFailureInsideTheWindowKeepsItsRowAndTheLaterOnesAndARerunStoresThem)
{
    // Retried until the stop: after its first attempt each one waits for the test to stop the
    // layer, so that the upload is never given up meanwhile.
    disk->Disk()->retryCount.value = 1000000;
    std::atomic<int> attempts{0};
    threadtest::Gate stopping;
    disk->beforeUpload = [&attempts, &stopping](const char* path) {
        if (std::string(path) == "/b.txt") {
            if (++attempts > 1) {
                stopping.Pass();
            }
            throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr, "Busy (503)");
        }
    };
    StartLayer(true);
    Write(*layer, "/a.txt", "alpha");
    Write(*layer, "/b.txt", "beta");
    Write(*layer, "/c.txt", "gamma");
    Write(*layer, "/d.txt", "delta");
    layer->UnpauseQueuedOperations();
    ASSERT_TRUE(threadtest::WaitUntil([this, &attempts] {
        return attempts.load() >= 2 && std::unique_ptr<DirectoryEntry>(disk->GetDirectoryEntry("/c.txt")) != nullptr &&
               std::unique_ptr<DirectoryEntry>(disk->GetDirectoryEntry("/d.txt")) != nullptr;
    }));
    stopping.Open();
    layer.reset();
    EXPECT_EQ((std::vector<std::string>{"Write /b.txt", "Write /c.txt", "Write /d.txt"}), Rows());
    EXPECT_EQ(3, StagedCount());
    EXPECT_FALSE(FileExistsUTF8((folder.Path() + "/FailedUploads").c_str()));

    disk->beforeUpload = nullptr;
    StartLayer();
    RunQueueAndStop();
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(0, StagedCount());
    EXPECT_EQ((std::vector<std::string>{"/a.txt 5", "/b.txt 4", "/c.txt 5", "/d.txt 5"}), Listing(*disk, ""));
    // A disk with caches of its own lists the stored files once each.
    testutil::TempDir otherCache;
    asynctest::RecordingDisk other(&store, &relay);
    other.Configure(otherCache.Path());
    EXPECT_EQ((std::vector<std::string>{"/a.txt 5", "/b.txt 4", "/c.txt 5", "/d.txt 5"}), Listing(other, ""));
    for (const auto& expected : std::vector<std::pair<const char*, const char*>>{
             {"/a.txt", "alpha"}, {"/b.txt", "beta"}, {"/c.txt", "gamma"}, {"/d.txt", "delta"}}) {
        EXPECT_EQ(expected.second, Read(other, expected.first));
    }
}

// ---------------------------------------------------------------------------------------------
// Offline, retries, failures

TEST_F(CorvaneAsyncTest, OfflineWaitsWithoutCountingAttemptsAndUploadsInOrderOnceOnline)
{
    disk->Disk()->retryCount.value = 0;
    online = false;
    std::vector<int64_t> removed;  // the layer thread's until it has stopped
    afterRemove = [&removed](int64_t id) { removed.push_back(id); };
    StartLayer();
    Write(*layer, "/a.txt", "a");
    Write(*layer, "/b.txt", "bb");
    Write(*layer, "/c.txt", "ccc");
    ASSERT_TRUE(threadtest::WaitUntil([this] { return onlineQueries.load() > 30; }));
    EXPECT_TRUE(disk->Uploads().empty());
    EXPECT_EQ(3, layer->GetQueuedOperationCount());
    online = true;
    RunQueueAndStop();
    // Uploads may run at once; their rows leave the queue in the order they were queued.
    std::vector<std::string> uploads = disk->Uploads();
    std::sort(uploads.begin(), uploads.end());
    EXPECT_EQ((std::vector<std::string>{"/a.txt 1", "/b.txt 2", "/c.txt 3"}), uploads);
    ASSERT_EQ(3u, removed.size());
    EXPECT_TRUE(removed[0] < removed[1] && removed[1] < removed[2]);
    EXPECT_FALSE(FileExistsUTF8((folder.Path() + "/FailedUploads").c_str()));
}

TEST_F(CorvaneAsyncTest, AConnectionFailureThatAFreshCheckConfirmsIsNotCounted)
{
    // No retry is allowed: only connection failures while the check says offline pass.
    disk->Disk()->retryCount.value = 0;
    onlineNow = false;
    std::atomic<int> failures{0};
    disk->beforeUpload = [&failures](const char*) {
        if (failures.fetch_add(1) < 4) {
            throw CVException(xConnectFailed, __FILE__, __LINE__, "", "xConnectFailed", nullptr, "refused");
        }
    };
    StartLayer();
    Write(*layer, "/a.txt", "kept");
    RunQueueAndStop();
    EXPECT_EQ(5, failures.load());
    EXPECT_EQ("kept", Read(*disk, "/a.txt"));
}

// One file whose upload route (here the relay server) refuses every connection: after its
// waits it is set aside with its content, the files queued after it are stored, and what
// concerns it (a move of it, a later write of its path) stays behind it, across a restart, until
// the relay answers again.
TEST_F(CorvaneAsyncTest, AFileWhoseRouteIsDownIsSetAsideWhileTheOthersGoOn)
{
    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;
    IDebugEventSink* previousSink = SetDebugMonitorApp(&sink);
    disk->Disk()->retryCount.value = 2;
    relay.SetPlusServer("127.0.0.1:9");
    std::atomic<bool> relayDown{true};
    std::atomic<int> bigAttempts{0};
    disk->beforeUpload = [&](const char* path) {
        if (std::string(path) == "/big.bin" && relayDown.load()) {
            ++bigAttempts;
            throw VelmorHTTP::MakeTransferException(7, "Connection refused", "127.0.0.1:9");
        }
    };
    auto onDisk = [this](const char* path) { return std::unique_ptr<DirectoryEntry>(disk->GetDirectoryEntry(path)) != nullptr; };
    StartLayer();
    Write(*layer, "/big.bin", "large content");
    Write(*layer, "/notes.txt", "seventeen bytes!!");
    layer->CreateDirectory("/archive", 0);
    layer->CopyMovePath("/big.bin", "/archive/big.bin", false, true, false, 0);
    Write(*layer, "/big.bin", "new content");
    Write(*layer, "/archive/other.txt", "beside it");
    ASSERT_TRUE(threadtest::WaitUntil([this] { return layer->GetQueuedOperationCount() == 3; }));
    EXPECT_EQ(1, layer->GetSetAsideCount());
    EXPECT_EQ("seventeen bytes!!", Read(*disk, "/notes.txt"));
    EXPECT_EQ("beside it", Read(*disk, "/archive/other.txt"));
    // Three attempts: the first and one after each of the two waits.
    EXPECT_EQ(3, bigAttempts.load());
    // The drive shows the files as the user left them.
    EXPECT_EQ("large content", Read(*layer, "/archive/big.bin"));
    EXPECT_EQ("new content", Read(*layer, "/big.bin"));

    layer.reset();
    EXPECT_EQ((std::vector<std::string>{"Write /big.bin", "MoveFile /archive/big.bin", "Write /big.bin"}), Rows());
    StartLayer();
    Write(*layer, "/later.txt", "later");
    ASSERT_TRUE(threadtest::WaitUntil([&] { return layer->GetQueuedOperationCount() == 3; }));
    EXPECT_TRUE(onDisk("/later.txt"));
    EXPECT_FALSE(onDisk("/archive/big.bin"));

    relayDown = false;
    // Tried again after five idle seconds of the fake clock rather than five minutes.
    layer->SetSetAsideRetryForTesting(5000);
    RunQueueAndStop();
    SetDebugMonitorApp(previousSink);
    EXPECT_EQ("large content", Read(*disk, "/archive/big.bin"));
    EXPECT_EQ("new content", Read(*disk, "/big.bin"));
    EXPECT_FALSE(FileExistsUTF8((folder.Path() + "/FailedUploads").c_str()));
    // The warnings name the relay, not the storage server, as what cannot be reached.
    int setAside = 0;
    for (const auto& report : sink.reports) {
        EXPECT_NE(ExceptionError, report.type) << report.text;
        if (report.text.find("Background Operation Set Aside: Upload /big.bin") == 0) {
            ++setAside;
            EXPECT_NE(std::string::npos, report.text.find("the relay server 127.0.0.1:9")) << report.text;
        }
    }
    EXPECT_LE(2, setAside);
}

TEST_F(CorvaneAsyncTest, AnUploadThatKeepsFailingLeavesTheQueueWithACopyOfItsContent)
{
    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;
    IDebugEventSink* previousSink = SetDebugMonitorApp(&sink);
    disktest::SettableClock now(1700000000);
    disk->Disk()->retryCount.value = 2;
    const std::string longName = "/" + std::string(300, 'L') + ".txt";
    disk->beforeUpload = [&longName](const char* path) {
        if (std::string(path) == "/report.txt" || longName == path) {
            throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr,
                              "Internal error (500)");
        }
    };
    StartLayer();
    Write(*layer, "/report.txt", "quarterly numbers");
    // A second failure of the name in the same second, which the folder creation keeps from
    // superseding the first.
    layer->CreateDirectory("/between", 0);
    Write(*layer, "/report.txt", "draft");
    // Into a folder that does not exist: the disk refuses it at every attempt, and the file
    // goes where the user finds it rather than only into the cache.
    Write(*layer, "/missing/notes.txt", "notes");
    // A name too long for a local file name keeps its content all the same.
    Write(*layer, longName.c_str(), "long");
    Write(*layer, "/fine.txt", "fine");
    RunQueueAndStop();
    SetDebugMonitorApp(previousSink);

    const std::string failed = folder.Path() + "/FailedUploads";
    const std::string longCopy = "FAILED1700000000-" + std::string(200, 'L');
    // The user hears of each file that left the drive, and where its content is, as an error.
    std::vector<std::string> givenUp;
    int lostAndFound = 0;
    for (const auto& report : sink.reports) {
        const std::string told = "Upload given up; a copy of the file was archived to \"";
        if (report.type == ExceptionError && report.text.compare(0, told.size(), told) == 0 &&
            report.text.find("/FailedUploads/") != std::string::npos) {
            givenUp.push_back(report.text.substr(report.text.rfind('/') + 1));
        }
        if (report.type == ExceptionError &&
            report.text.find("The folder of /missing/notes.txt is no longer on the disk") == 0 &&
            report.text.find("\"/lost and found/notes.txt\"") != std::string::npos) {
            ++lostAndFound;
        }
    }
    EXPECT_EQ((std::vector<std::string>{"FAILED1700000000-report.txt\"", "FAILED1700000000-2-report.txt\"",
                                        longCopy + "\""}),
              givenUp);
    EXPECT_EQ((std::vector<std::string>{"FAILED1700000000-2-report.txt", longCopy, "FAILED1700000000-report.txt"}),
              FilesIn(failed));
    EXPECT_EQ("long", testutil::ReadFile(failed + "/" + longCopy));
    EXPECT_EQ("quarterly numbers", testutil::ReadFile(failed + "/FAILED1700000000-report.txt"));
    EXPECT_EQ("draft", testutil::ReadFile(failed + "/FAILED1700000000-2-report.txt"));
    EXPECT_EQ("notes", Read(*disk, "/lost and found/notes.txt"));
    EXPECT_EQ(1, lostAndFound);
    // Each failing write was tried once and twice more.
    const std::vector<std::string> uploads = disk->Uploads();
    EXPECT_EQ(3, std::count(uploads.begin(), uploads.end(), "/report.txt 17"));
    EXPECT_EQ("fine", Read(*disk, "/fine.txt"));
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(0, StagedCount());
}

// The thread may run a queued operation and give its record back before the call that queued
// it has returned (a busy machine: the queueing thread loses the processor right after handing
// it over). That call reads nothing of the record afterwards; under the sanitizers a read
// there is a use after free.
TEST_F(CorvaneAsyncTest, AnOperationRunBeforeItsQueueingCallReturnsIsNotReadAfterwards)
{
    Write(*disk, "/gone.txt", "gone");
    std::mutex removedLock;
    std::set<int64_t> removed;
    afterRemove = [&](int64_t id) {
        std::lock_guard<std::mutex> lock(removedLock);
        removed.insert(id);
    };
    StartLayer();
    // A deletion is not held back for a next one here: each runs as it comes.
    layer->SetFolderDeleteHoldForTesting(0, 0);
    std::vector<int64_t> queued;
    layer->SetAfterQueuedHookForTesting([&](int64_t id) {
        queued.push_back(id);
        EXPECT_TRUE(threadtest::WaitUntil([&] {
            std::lock_guard<std::mutex> lock(removedLock);
            return removed.count(id) != 0;
        }));
    });
    // (A write's queueing holds its staged file until it returns, so a write cannot run first.)
    layer->Delete("/gone.txt", 0, nullptr);
    layer->CreateDirectory("/folder", 0);
    layer->CopyMovePath("/folder", "/moved", false, true, false, 0);
    RunQueueAndStop();
    EXPECT_EQ(3u, queued.size());
    std::unique_ptr<DirectoryEntry> gone(disk->GetDirectoryEntry("/gone.txt"));
    EXPECT_EQ(nullptr, gone);
    std::unique_ptr<DirectoryEntry> moved(disk->GetDirectoryEntry("/moved"));
    EXPECT_TRUE(moved != nullptr && moved->isDirectory);
    EXPECT_TRUE(Rows().empty());
}

// A write whose folder stays missing goes to "/lost and found"; when that store fails too, the
// content is kept in FailedUploads as any given-up upload, and the user is told where.
TEST_F(CorvaneAsyncTest, AWriteWhoseFolderIsMissingAndWhoseLostAndFoundStoreFailsIsKeptAndTold)
{
    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;
    IDebugEventSink* previousSink = SetDebugMonitorApp(&sink);
    disktest::SettableClock now(1700000000);
    disk->Disk()->retryCount.value = 1;
    disk->beforeUpload = [](const char* path) {
        if (std::string(path).compare(0, 16, "/lost and found/") == 0) {
            throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr,
                              "Internal error (500)");
        }
    };
    StartLayer();
    Write(*layer, "/missing/notes.txt", "notes");
    RunQueueAndStop();
    SetDebugMonitorApp(previousSink);

    EXPECT_EQ("notes", testutil::ReadFile(folder.Path() + "/FailedUploads/FAILED1700000000-notes.txt"));
    int told = 0;
    for (const auto& report : sink.reports) {
        told += report.type == ExceptionError &&
                report.text.find("FailedUploads/FAILED1700000000-notes.txt") != std::string::npos;
    }
    EXPECT_EQ(1, told);
    std::unique_ptr<DirectoryEntry> stored(disk->GetDirectoryEntry("/lost and found/notes.txt"));
    EXPECT_EQ(nullptr, stored);
    EXPECT_TRUE(Rows().empty());
}

TEST_F(CorvaneAsyncTest, AStopWhileRetryingKeepsTheOperationForTheNextStart)
{
    std::atomic<int> attempts{0};
    disk->beforeUpload = [&attempts](const char*) {
        ++attempts;
        throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr, "Busy (503)");
    };
    StartLayer();
    Write(*layer, "/a.txt", "survives");
    Write(*layer, "/b.txt", "next");
    ASSERT_TRUE(threadtest::WaitUntil([&attempts] { return attempts.load() >= 2; }));
    layer.reset();
    EXPECT_EQ((std::vector<std::string>{"Write /a.txt", "Write /b.txt"}), Rows());
    EXPECT_EQ(2, StagedCount());

    disk->beforeUpload = nullptr;
    disk->ClearUploads();
    StartLayer();
    RunQueueAndStop();
    EXPECT_EQ((std::vector<std::string>{"/a.txt 8", "/b.txt 4"}), disk->Uploads());
    EXPECT_EQ("survives", Read(*disk, "/a.txt"));
    EXPECT_FALSE(FileExistsUTF8((folder.Path() + "/FailedUploads").c_str()));
}

// A stop with uploads still queued (the store holds them back) says first that it stops them,
// then how many files wait and in which cache folder; the next start says when those are done.
TEST_F(CorvaneAsyncTest, AStopWithUploadsQueuedSaysHowManyWaitAndTheNextStartSaysWhenTheyAreDone)
{
    const struct {
        int files;
        const char* left;
        const char* done;
    } cases[] = {
        {1, "1 file is still to be uploaded; it continues at the next start",
         "The file left to upload at the last stop is uploaded"},
        {3, "3 files are still to be uploaded; they continue at the next start",
         "The 3 files left to upload at the last stop are uploaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        StartOver();
        testutil::CleanDebugSink cleanSink;
        // The store takes the first file and holds back every other, for as long as it is asked:
        // only what is still queued at the stop counts.
        disk->Disk()->retryCount.value = 1000000;
        std::atomic<int> attempts{0};
        disk->beforeUpload = [&attempts](const char* path) {
            ++attempts;
            if (std::string(path) != "/first.txt") {
                throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr, "Busy (503)");
            }
        };
        StartLayer();
        Write(*layer, "/first.txt", "taken");
        for (int i = 0; i < c.files; ++i) {
            Write(*layer, ("/file" + std::to_string(i) + ".txt").c_str(), "held back");
        }
        ASSERT_TRUE(
            threadtest::WaitUntil([&] { return attempts.load() > 1 && layer->GetQueuedOperationCount() == c.files; }));

        testutil::RecordingEventSink stopping;
        IDebugEventSink* previousSink = SetDebugMonitorApp(&stopping);
        layer.reset();
        SetDebugMonitorApp(previousSink);
        // The retries' own warnings aside: what the user is told of the stop.
        std::vector<std::string> said;
        for (const auto& report : stopping.reports) {
            if (report.type == ExceptionInformational) {
                said.push_back(report.text);
            }
        }
        ASSERT_EQ(2u, said.size());
        EXPECT_EQ(0u, said[0].find("Stopping the uploads")) << said[0];
        EXPECT_EQ(0u, said[1].find(c.left)) << said[1];
        EXPECT_NE(std::string::npos, said[1].find(folder.Path())) << said[1];
        EXPECT_EQ(static_cast<size_t>(c.files), Rows().size());

        disk->beforeUpload = nullptr;
        testutil::RecordingEventSink restarted;
        previousSink = SetDebugMonitorApp(&restarted);
        StartLayer();
        RunQueueAndStop();
        SetDebugMonitorApp(previousSink);
        said.clear();
        for (const auto& report : restarted.reports) {
            if (report.type == ExceptionInformational) {
                said.push_back(report.text);
            }
        }
        ASSERT_EQ(1u, said.size());
        EXPECT_EQ(0u, said[0].find(c.done)) << said[0];
    }
}

TEST_F(CorvaneAsyncTest, CancellingRemovesEveryQueuedOperationAndItsStagedContent)
{
    StartLayer(true);
    EXPECT_FALSE(layer->CancelQueuedOperations());
    layer->CreateDirectory("/hold", 0);
    Write(*layer, "/a.txt", "a");
    Write(*layer, "/b.txt", "b");
    layer->RunArchiveCleanup(30);
    EXPECT_EQ(2, StagedCount());
    EXPECT_TRUE(layer->CancelQueuedOperations());
    RunQueueAndStop();
    EXPECT_TRUE(disk->Uploads().empty());
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(0, StagedCount());
    EXPECT_EQ(nullptr, std::unique_ptr<DirectoryEntry>(disk->GetDirectoryEntry("/hold")).get());
    EXPECT_FALSE(FileExistsUTF8((folder.Path() + "/FailedUploads").c_str()));

    // The clear ends with the queue: what comes afterwards runs.
    StartLayer();
    Write(*layer, "/c.txt", "after");
    RunQueueAndStop();
    EXPECT_EQ((std::vector<std::string>{"/c.txt 5"}), disk->Uploads());
}

// Callers on several threads write, read and list while the queue runs: each reads its own
// last content back at any moment, and the disk ends with every file.
TEST_F(CorvaneAsyncTest, CallersOnSeveralThreadsSeeTheirOwnChangesWhileTheQueueRuns)
{
    StartLayer();
    const int kThreads = 4;
    const int kFiles = 15;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i % 5) + ".txt";
                const std::string content = "thread " + std::to_string(t) + " round " + std::to_string(i);
                Write(*layer, path.c_str(), content);
                // Its staged content may be uploaded at any moment, also while the read runs.
                std::string got;
                try {
                    got = Read(*layer, path.c_str());
                } catch (CVException& e) {
                    got = std::string("error: ") + e.errorDetails.GetString();
                }
                if (got != content) {
                    ++mismatches;
                    ADD_FAILURE() << path << ": wrote \"" << content << "\", read \"" << got << "\"";
                }
                Listing(*layer, "");
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(0, mismatches.load());
    RunQueueAndStop();
    for (int t = 0; t < kThreads; ++t) {
        for (int slot = 0; slot < 5; ++slot) {
            const std::string path = "/t" + std::to_string(t) + "-" + std::to_string(slot) + ".txt";
            EXPECT_EQ("thread " + std::to_string(t) + " round " + std::to_string(10 + slot), Read(*disk, path.c_str()));
        }
    }
    EXPECT_EQ(0, StagedCount());
}

// ---------------------------------------------------------------------------------------------
// Checks before anything is queued

TEST_F(CorvaneAsyncTest, ChangesThatCannotBeQueuedFailAndQueueNothing)
{
    Write(*disk, "/file.txt", "on disk");
    StartLayer(true);
    layer->CreateDirectory("/hold", 0);
    Write(*layer, "/queued.txt", "queued");
    struct Source {
        static bool GivesUp(char*, int* produced, int, void*)
        {
            *produced = 0;
            return false;
        }
        static bool GivesNothing(char*, int* produced, int, void*)
        {
            *produced = 0;
            return true;
        }
    };
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
        std::string message;
    } cases[] = {
        {"attributes of a missing path", [&] { layer->SetFileAttributes("/nope", CStr("x"), 0); }, xFileNotFound,
         "Path: /nope"},
        {"delete of a missing path", [&] { layer->Delete("/nope", 0, nullptr); }, xFileNotFound, "Path: /nope"},
        {"copy of a missing source", [&] { layer->CopyMovePath("/nope", "/x", false, false, false, 0); }, xFileNotFound,
         "CopyMovePath: /nope"},
        {"copy onto a queued file", [&] { layer->CopyMovePath("/file.txt", "/queued.txt", false, false, false, 0); },
         xFileExists, "CopyMovePath file destination exists: /queued.txt"},
        {"folder over a queued file", [&] { layer->CreateDirectory("/queued.txt", 0); }, xFileExists,
         "File already exists with same name: /queued.txt"},
        {"folder name ending in a separator", [&] { layer->CreateDirectory("/dir/", 0); }, xInvalidFilename,
         "Unable to create empty directory name: /dir/"},
        {"negative size",
         [&] {
             layer->WriteFile("/n.txt", -1, Source::GivesUp, nullptr, false, false, nullptr, nullptr, nullptr, 0,
                              nullptr);
         },
         xAssertFailed, "fileSize >= 0"},
        {"source that gives up early",
         [&] {
             layer->WriteFile("/n.txt", 10, Source::GivesUp, nullptr, false, false, nullptr, nullptr, nullptr, 0,
                              nullptr);
         },
         xClientDisconnected, "Incomplete file upload"},
        {"source that has data but gives none",
         [&] {
             layer->WriteFile("/n.txt", 10, Source::GivesNothing, nullptr, false, false, nullptr, nullptr, nullptr, 0,
                              nullptr);
         },
         xClientDisconnected, "Incomplete file upload"},
    };
    const std::vector<std::string> before = Rows();
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(c.code, disktest::ThrownCode(c.call, &message)) << c.what;
        EXPECT_EQ(c.message, message) << c.what;
    }
    EXPECT_EQ(before, Rows());
    EXPECT_EQ(1, StagedCount());
    // An existing folder (queued or on the disk) queues nothing; neither does the root's
    // attribute change.
    layer->CreateDirectory("/hold", 0);
    layer->SetFileAttributes("", CStr("x"), 0);
    EXPECT_EQ(before, Rows());

    // Without write access nothing is queued either.
    disk->Disk()->bucketAccess.value = kBucketAccessRead;
    EXPECT_EQ(xAccessDenied, disktest::ThrownCode([&] { Write(*layer, "/w.txt", "w"); }));
    EXPECT_EQ(xAccessDenied, disktest::ThrownCode([&] { layer->Delete("/queued.txt", 0, nullptr); }));
    EXPECT_EQ(xAccessDenied, disktest::ThrownCode([&] { layer->CreateDirectory("/new", 0); }));
    EXPECT_EQ(before, Rows());
    EXPECT_EQ(1, StagedCount());
}

// Errors that the disk raises only when a queued operation runs end it for good without effect.
TEST_F(CorvaneAsyncTest, ErrorsOfTheDiskAtReplayEndTheOperation)
{
    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;
    IDebugEventSink* previousSink = SetDebugMonitorApp(&sink);
    const int previousLevel = velmorDebugLevel.load();
    velmorDebugLevel = 3;
    disk->Disk()->retryCount.value = 1;
    disk->CreateDirectory("/tree", 0);
    Write(*disk, "/tree/leaf.txt", "leaf");
    StartLayer();
    layer->CopyMovePath("/tree", "/tree/inner", false, false, false, 0);
    layer->CopyMovePath("/tree", "/tree/moved", false, true, false, 0);
    const std::string longName = "/" + std::string(1100, 'n');
    layer->CreateDirectory(longName.c_str(), 0);
    Write(*layer, "/after.txt", "after");
    RunQueueAndStop();
    velmorDebugLevel = previousLevel;
    SetDebugMonitorApp(previousSink);

    EXPECT_EQ((std::vector<std::string>{"/tree/leaf.txt 4"}), Listing(*disk, "/tree"));
    EXPECT_EQ("after", Read(*disk, "/after.txt"));
    EXPECT_TRUE(Rows().empty());
    // Each was tried once more, then reported as failed with the disk's own error.
    std::vector<std::string> reported;
    for (const auto& report : sink.reports) {
        std::string text = report.text.substr(0, report.text.find(" /"));
        reported.push_back(std::to_string(report.type) + " " + GetExceptionCodeName(report.code) + " " + text);
    }
    EXPECT_EQ((std::vector<std::string>{"1 xInvalidDirectory Background Operation Retry: Copy Directory",
                                        "2 xInvalidDirectory Background Operation Failed: Copy Directory",
                                        "1 xInvalidDirectory Background Operation Retry: Move Directory",
                                        "2 xInvalidDirectory Background Operation Failed: Move Directory",
                                        "1 xInvalidFilename Background Operation Retry: Create Directory",
                                        "2 xInvalidFilename Background Operation Failed: Create Directory"}),
              reported);
}

TEST_F(CorvaneAsyncTest, TheWatcherHearsOfAQueuedConsistencyCheckOnceItHasRun)
{
    struct Watcher : CorvaneAsyncWatcher {
        void OnConsistencyCheckComplete() override { ++told; }
        std::atomic<int> told{0};
    } watcher;
    StartLayer(true);
    layer->SetWatcher(&watcher);
    layer->RunConsistencyCheck();
    EXPECT_EQ((std::vector<std::string>{"ChkDsk "}), Rows());
    EXPECT_EQ(0, watcher.told.load());
    RunQueueAndStop();
    EXPECT_EQ(1, watcher.told.load());
}

// ---------------------------------------------------------------------------------------------
// The disk's pass while the queue is idle

// Another client's write-back puts back the name of a folder this client's queue has moved
// away (it checked the name before the move and wrote it after). The disk's pass removes that
// name again; the idle queue makes that pass too, so the folder does not stand at two places
// until the user changes something else.
TEST_F(CorvaneAsyncTest, AnIdleQueueRemovesAFolderNameWrittenBackAfterItsMove)
{
    disktest::SettableClock now(1700400000);
    StartLayer();
    layer->CreateDirectory("/a", 0);
    layer->CreateDirectory("/a/F", 0);
    layer->CreateDirectory("/b", 0);
    RunQueue();
    std::string oldName;
    for (const std::string& name : store.Names()) {
        oldName = name.find("/dir/F") != std::string::npos ? name : oldName;
    }
    ASSERT_FALSE(oldName.empty());
    layer->CopyMovePath("/a/F", "/b/F", false, true, false, 0);
    RunQueue();
    ASSERT_FALSE(store.Has(oldName));

    // The other client's write lands: its writer, its stamp and the two bytes of a write-back.
    const std::string written("\x11\x22\x33\x44\x55\x66\x77\x01" "\x01\x02\x03\x04\x05\x06\x07\x00" "\x02\x02", 18);
    store.Put(oldName, written);
    now.Advance(31);
    EXPECT_TRUE(threadtest::WaitUntil([&] { return !store.Has(oldName); }, 60000))
        << "the written-back name of the moved folder still stands";
    const std::vector<std::string> names = store.Names();
    EXPECT_EQ(1, std::count_if(names.begin(), names.end(),
                               [](const std::string& name) { return name.find("/dir/F") != std::string::npos; }));
}

// ---------------------------------------------------------------------------------------------
// Reports

TEST_F(CorvaneAsyncTest, ReportsListFortyOneOperationsAndSumTheRest)
{
    StartLayer(true);
    layer->CreateDirectory("/hold", 0);  // in progress: never listed
    // The thread takes it after its start-up work (the old queue file, unfinished replaces).
    ASSERT_TRUE(threadtest::WaitUntil([this] {
        CStr queued;
        layer->GetQueuedOperationXML(queued);
        return queued.IsEmpty();
    }));
    Write(*layer, "/a&b.txt", "abc");
    for (int i = 1; i < 41; ++i) {
        layer->RunArchiveCleanup(i);
    }
    CStr xml;
    layer->GetQueuedOperationXML(xml);
    std::string text = xml.GetString();
    EXPECT_EQ(0u, text.find("<Write><path>/a&amp;b.txt</path><size>3</size></Write>"
                            "<ArchiveCleanup><path>1</path><size>0</size></ArchiveCleanup>"));
    EXPECT_EQ(std::string::npos, text.find("Extra"));
    EXPECT_EQ(std::string::npos, text.find("/hold"));

    for (int i = 0; i < 4; ++i) {
        Write(*layer, ("/more" + std::to_string(i)).c_str(), std::string(static_cast<size_t>(10 + i), 'm'));
    }
    xml.Empty();
    layer->GetQueuedOperationXML(xml);
    text = xml.GetString();
    EXPECT_NE(std::string::npos, text.find("<ArchiveCleanup><path>40</path><size>0</size></ArchiveCleanup>"
                                           "<Extra><path>4</path><size>46</size></Extra>"));

    std::unique_ptr<OperationReport> report(layer->GetOperationReport(nullptr));
    EXPECT_EQ(41, report->Count());
    EXPECT_EQ(4, report->extraOperations);
    EXPECT_EQ(46, report->extraSize);

    const std::string full = layer->GetOperationReportXML().GetString();
    EXPECT_EQ(0u, full.find("<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport><activeOperations>"));
    EXPECT_NE(std::string::npos, full.find("</activeOperations><queuedOperations><Write>"));
    EXPECT_NE(std::string::npos, full.find("</Extra></queuedOperations></operationReport>"));
}

}  // namespace
