// Uploads the write-back queue gives up for good: the file stays on the drive with the content
// the user wrote (a new file and an overwrite alike), across restarts, and each later change of
// it (delete, move, copy, attributes, overwrite) is carried out on the held file; the user is
// told once, and the copy in the failed-uploads folder goes only with a deletion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CVException.h"
#include "CorvaneAsyncTestSupport.h"
#include "FoundationTestUtil.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"

namespace {

using asynctest::FilesIn;
using asynctest::Listing;
using asynctest::Read;
using asynctest::Write;

class CorvaneAsyncHeldTest : public asynctest::AsyncLayerTest {
protected:
    // The queue's count drops when an operation ends, a moment before its row leaves the
    // database: the rows are waited for (with a bound), not looked at once.
    bool RowsGone()
    {
        return threadtest::WaitUntil([this] { return Rows().empty(); }, 10000);
    }
    // Also each StartOver: the store starts empty as well.
    void SetUp() override
    {
        store.Restore({});
        AsyncLayerTest::SetUp();
        Arm();
    }
    // A fresh disk whose store refuses the uploads of the refused paths with an answer that
    // stays the same (one retry allowed, so the retries are used up too).
    void Arm()
    {
        Refuse({});
        disk->Disk()->retryCount.value = 1;
        disk->beforeUpload = [this](const char* path) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Refused.count(path) != 0) {
                throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr, "Forbidden (403)");
            }
        };
    }
    void Refuse(std::set<std::string> paths)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Refused = std::move(paths);
    }
    void Restart()
    {
        layer.reset();
        StartLayer();
    }
    // The store holds /old.txt "old" and /dir/inner.txt "inner"; then /new.txt, /old.txt and
    // /dir/inner.txt are written again and given up.
    void HoldThree()
    {
        StartLayer();
        Write(*layer, "/old.txt", "old");
        layer->CreateDirectory("/dir", 0);
        Write(*layer, "/dir/inner.txt", "inner");
        RunQueue();
        Refuse({"/new.txt", "/old.txt", "/dir/inner.txt"});
        Write(*layer, "/new.txt", "new content");
        Write(*layer, "/old.txt", "newer content");
        Write(*layer, "/dir/inner.txt", "inner, edited");
        RunQueue();
    }
    std::string ReadOr(CorvaneAPI& target, const char* path)
    {
        try {
            return Read(target, path);
        } catch (CVException& e) {
            return "<error " + std::to_string(e.code) + ">";
        }
    }
    std::string Failed() { return folder.Path() + "/FailedUploads"; }
    std::string ReadOpened(const char* path)
    {
        int fd = layer->OpenCachedContent(path, true, 0);
        if (fd < 0) {
            return "<no descriptor>";
        }
        std::string data;
        char buffer[4096];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
            data.append(buffer, static_cast<size_t>(got));
        }
        close(fd);
        return data;
    }

    std::mutex m_Mutex;
    std::set<std::string> m_Refused;
};

TEST_F(CorvaneAsyncHeldTest, AGivenUpFileStaysWithTheUsersContentAcrossRestartsAndTheUserIsToldOnce)
{
    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;
    IDebugEventSink* previousSink = SetDebugMonitorApp(&sink);
    HoldThree();
    auto told = [&sink] {
        int count = 0;
        for (const auto& report : sink.reports) {
            if (report.text.find("Upload given up") != std::string::npos) {
                ++count;
            }
        }
        return count;
    };
    EXPECT_EQ(3, told());

    for (int start = 0; start < 2; ++start) {
        const std::string when = start == 0 ? "after the give-up" : "after a restart";
        EXPECT_EQ("new content", ReadOr(*layer, "/new.txt")) << when;
        EXPECT_EQ("newer content", ReadOr(*layer, "/old.txt")) << when;
        EXPECT_EQ("inner, edited", ReadOr(*layer, "/dir/inner.txt")) << when;
        EXPECT_EQ("newer content", ReadOpened("/old.txt")) << when;
        std::unique_ptr<DirectoryEntry> entry(layer->GetDirectoryEntry("/old.txt"));
        ASSERT_NE(nullptr, entry) << when;
        EXPECT_EQ(13, entry->size) << when;
        // Each file once, with the size of the user's content.
        EXPECT_EQ((std::vector<std::string>{"/dir/", "/new.txt 11", "/old.txt 13"}), Listing(*layer, "")) << when;
        EXPECT_EQ((std::vector<std::string>{"/dir/inner.txt 13"}), Listing(*layer, "/dir")) << when;
        // The store still holds what it had; nothing is queued or staged.
        EXPECT_EQ("old", ReadOr(*disk, "/old.txt")) << when;
        EXPECT_EQ(nullptr, std::unique_ptr<DirectoryEntry>(disk->GetDirectoryEntry("/new.txt"))) << when;
        EXPECT_TRUE(RowsGone()) << when;
        EXPECT_EQ(0, StagedCount()) << when;
        EXPECT_EQ(3u, FilesIn(Failed()).size()) << when;
        Restart();
    }
    // Told of each give-up once, not again at a start.
    EXPECT_EQ(3, told());
    SetDebugMonitorApp(previousSink);
}

// Each case holds the three files, queues the user's changes, runs them, and then (and again
// after a restart) compares what the layer shows, what the store holds and how many copies
// the failed-uploads folder keeps.
struct ChangeCase {
    const char* name;
    std::set<std::string> refusedAfter;
    std::function<void(CorvaneAPI&)> change;
    std::vector<std::string> root;              // the layer's listing of the root
    std::map<std::string, std::string> reads;   // path -> content through the layer
    std::map<std::string, std::string> stored;  // path -> content the store holds ("" for none)
    size_t copies;
};

const std::string kNone = "<error " + std::to_string(xFileNotFound) + ">";

const std::vector<ChangeCase>& ChangeCases()
{
    static const std::string none = kNone;
    static const std::vector<ChangeCase> cases = {
        {"delete a new file",
         {},
         [](CorvaneAPI& l) { l.Delete("/new.txt", 0, nullptr); },
         {"/dir/", "/old.txt 13"},
         {{"/new.txt", none}},
         {{"/new.txt", none}},
         2},
        {"delete an overwritten file (its old version too)",
         {},
         [](CorvaneAPI& l) { l.Delete("/old.txt", 0, nullptr); },
         {"/dir/", "/new.txt 11"},
         {{"/old.txt", none}},
         {{"/old.txt", none}},
         2},
        {"delete the folder of a held file",
         {},
         [](CorvaneAPI& l) { l.Delete("/dir", 0, nullptr); },
         {"/new.txt 11", "/old.txt 13"},
         {{"/dir/inner.txt", none}},
         {{"/dir/inner.txt", none}},
         2},
        {"move a new file (stored under its new name)",
         {},
         [](CorvaneAPI& l) { l.CopyMovePath("/new.txt", "/moved.txt", false, true, false, 0); },
         {"/dir/", "/moved.txt 11", "/old.txt 13"},
         {{"/new.txt", none}, {"/moved.txt", "new content"}},
         {{"/new.txt", none}, {"/moved.txt", "new content"}},
         2},
        {"move a new file (refused under its new name too)",
         {"/moved.txt"},
         [](CorvaneAPI& l) { l.CopyMovePath("/new.txt", "/moved.txt", false, true, false, 0); },
         {"/dir/", "/moved.txt 11", "/old.txt 13"},
         {{"/new.txt", none}, {"/moved.txt", "new content"}},
         {{"/moved.txt", none}},
         3},
        {"move an overwritten file (its old version goes along)",
         {"/moved.txt"},
         [](CorvaneAPI& l) { l.CopyMovePath("/old.txt", "/moved.txt", false, true, false, 0); },
         {"/dir/", "/moved.txt 13", "/new.txt 11"},
         {{"/old.txt", none}, {"/moved.txt", "newer content"}},
         {{"/old.txt", none}, {"/moved.txt", "old"}},
         3},
        {"move the folder of a held file (stored under its new name)",
         {},
         [](CorvaneAPI& l) { l.CopyMovePath("/dir", "/renamed", false, true, false, 0); },
         {"/new.txt 11", "/old.txt 13", "/renamed/"},
         {{"/dir/inner.txt", none}, {"/renamed/inner.txt", "inner, edited"}},
         {{"/dir/inner.txt", none}, {"/renamed/inner.txt", "inner, edited"}},
         2},
        {"move a file over a held one",
         {},
         [](CorvaneAPI& l) {
             Write(l, "/other.txt", "other");
             l.CopyMovePath("/other.txt", "/new.txt", true, true, false, 0);
         },
         {"/dir/", "/new.txt 5", "/old.txt 13"},
         {{"/new.txt", "other"}},
         {{"/new.txt", "other"}},
         3},
        {"copy a held file, then delete the original",
         {},
         [](CorvaneAPI& l) {
             l.CopyMovePath("/new.txt", "/copy.txt", false, false, false, 0);
             l.Delete("/new.txt", 0, nullptr);
         },
         {"/copy.txt 11", "/dir/", "/old.txt 13"},
         {{"/copy.txt", "new content"}, {"/new.txt", none}},
         {{"/copy.txt", none}},
         3},
        {"overwrite, stored this time",
         {},
         [](CorvaneAPI& l) { Write(l, "/new.txt", "third"); },
         {"/dir/", "/new.txt 5", "/old.txt 13"},
         {{"/new.txt", "third"}},
         {{"/new.txt", "third"}},
         3},
        {"overwrite, refused again",
         {"/new.txt"},
         [](CorvaneAPI& l) { Write(l, "/new.txt", "fourth try"); },
         {"/dir/", "/new.txt 10", "/old.txt 13"},
         {{"/new.txt", "fourth try"}},
         {{"/new.txt", none}},
         4},
    };
    return cases;
}

class CorvaneAsyncHeldChangeTest : public CorvaneAsyncHeldTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CorvaneAsyncHeldChangeTest, IsCarriedOutOnTheHeldFile)
{
    const ChangeCase& c = ChangeCases()[GetParam()];
    SCOPED_TRACE(c.name);
    {
        HoldThree();
        Refuse(c.refusedAfter);
        layer->PauseQueuedOperations();
        c.change(*layer);
        // The merged view shows the change before it has run, and the same once it has.
        EXPECT_EQ(c.root, Listing(*layer, "")) << "queued";
        RunQueue();
        for (int start = 0; start < 2; ++start) {
            const std::string when = start == 0 ? "run" : "restarted";
            EXPECT_EQ(c.root, Listing(*layer, "")) << when;
            for (const auto& read : c.reads) {
                EXPECT_EQ(read.second, ReadOr(*layer, read.first.c_str())) << when << " " << read.first;
            }
            for (const auto& stored : c.stored) {
                EXPECT_EQ(stored.second, ReadOr(*disk, stored.first.c_str())) << when << " " << stored.first;
            }
            EXPECT_EQ(c.copies, FilesIn(Failed()).size()) << when;
            EXPECT_TRUE(RowsGone()) << when;
            Restart();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HeldFile, CorvaneAsyncHeldChangeTest, ::testing::Range<size_t>(0, ChangeCases().size()));

TEST_F(CorvaneAsyncHeldTest, AttributesOfAHeldFileAreKeptWithIt)
{
    HoldThree();
    const CStr attributes = asynctest::Attributes({{"mode", "384"}});
    layer->SetFileAttributes("/new.txt", attributes, 0);
    RunQueue();
    Restart();
    EXPECT_EQ("384", Attribute(*layer, "/new.txt", "mode"));
    EXPECT_EQ("new content", ReadOr(*layer, "/new.txt"));
    EXPECT_EQ(nullptr, std::unique_ptr<DirectoryEntry>(disk->GetDirectoryEntry("/new.txt")));
}

// Changes queued behind the write before it was given up meet the held file when they run.
TEST_F(CorvaneAsyncHeldTest, ChangesQueuedBeforeTheGiveUpApplyToTheHeldFile)
{
    StartLayer(true);
    Refuse({"/draft.txt", "/gone.txt"});
    Write(*layer, "/draft.txt", "draft");
    layer->CopyMovePath("/draft.txt", "/final.txt", false, true, false, 0);
    Write(*layer, "/gone.txt", "gone");
    layer->Delete("/gone.txt", 0, nullptr);
    RunQueue();
    EXPECT_EQ((std::vector<std::string>{"/final.txt 5"}), Listing(*layer, ""));
    EXPECT_EQ("draft", ReadOr(*layer, "/final.txt"));
    // The store took the moved file under its new name, and the deleted file's copy went with
    // it: no copy is left.
    EXPECT_EQ("draft", ReadOr(*disk, "/final.txt"));
    EXPECT_TRUE(FilesIn(Failed()).empty());
}

// A move or deletion of a held file cut off by a kill after any of its steps runs again at
// the next start and ends as if it had not been cut off. Each case leaves the state of one
// kill point (the queued row still there) with the layer stopped.
TEST_F(CorvaneAsyncHeldTest, AHeldMoveOrDeletionCutOffByAKillEndsDoneAtTheNextStart)
{
    struct KillPoint {
        const char* name;
        OperationType type;
        std::function<void(disktest::AdvTestDisk&, CacheDB&)> doneBeforeTheKill;
        std::vector<std::string> root;
        std::map<std::string, std::string> reads;
    };
    const std::string none = "<error " + std::to_string(xFileNotFound) + ">";
    const std::vector<KillPoint> points = {
        {"move: nothing done",
         MoveFile,
         [](disktest::AdvTestDisk&, CacheDB&) {},
         {"/dir/", "/moved.txt 13", "/new.txt 11"},
         {{"/moved.txt", "newer content"}, {"/old.txt", none}}},
        {"move: the old version moved",
         MoveFile,
         [](disktest::AdvTestDisk& d, CacheDB&) { d.CopyMovePath("/old.txt", "/moved.txt", true, true, false, 0); },
         {"/dir/", "/moved.txt 13", "/new.txt 11"},
         {{"/moved.txt", "newer content"}, {"/old.txt", none}}},
        {"move: the held entry moved too",
         MoveFile,
         [](disktest::AdvTestDisk& d, CacheDB& db) {
             d.CopyMovePath("/old.txt", "/moved.txt", true, true, false, 0);
             db.MoveHeldUpload("/old.txt", "/moved.txt");
         },
         {"/dir/", "/moved.txt 13", "/new.txt 11"},
         {{"/moved.txt", "newer content"}, {"/old.txt", none}}},
        {"delete: the old version deleted",
         DeleteFile,
         [](disktest::AdvTestDisk& d, CacheDB&) { d.Delete("/old.txt", 0, nullptr); },
         {"/dir/", "/new.txt 11"},
         {{"/old.txt", none}}},
    };
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name);
        StartOver();
        HoldThree();
        layer.reset();
        CacheDB& database = *disk->GetCacheDB();
        point.doneBeforeTheKill(*disk, database);
        QueuedOperation row;
        row.Init(point.type, point.type == MoveFile ? "/moved.txt" : "/old.txt",
                 point.type == MoveFile ? "/old.txt" : nullptr, 0, nullptr);
        database.AddQueuedOperation(&row);
        // Run again without a failure: nothing for the user to hear about.
        testutil::CleanDebugSink cleanSink;
        testutil::RecordingEventSink sink;
        IDebugEventSink* previousSink = SetDebugMonitorApp(&sink);
        StartLayer();
        RunQueue();
        SetDebugMonitorApp(previousSink);
        for (const auto& report : sink.reports) {
            EXPECT_NE(ExceptionError, report.type) << report.text;
        }
        EXPECT_EQ(point.root, Listing(*layer, ""));
        for (const auto& read : point.reads) {
            EXPECT_EQ(read.second, ReadOr(*layer, read.first.c_str())) << read.first;
        }
        EXPECT_EQ(none, ReadOr(*disk, "/old.txt"));
        EXPECT_TRUE(RowsGone());
    }
}

// A row whose copy is gone (a kill between the row and the move of the content, or a copy
// removed by hand) is dropped at the start, and the file does not show as unreadable.
TEST_F(CorvaneAsyncHeldTest, AHeldRowWithoutItsCopyIsDroppedAtTheStart)
{
    HoldThree();
    layer.reset();
    for (const std::string& name : FilesIn(Failed())) {
        if (name.find("new.txt") != std::string::npos) {
            ASSERT_EQ(0, unlink((Failed() + "/" + name).c_str()));
        }
    }
    StartLayer();
    EXPECT_EQ((std::vector<std::string>{"/dir/", "/old.txt 13"}), Listing(*layer, ""));
    EXPECT_EQ(2u, disk->GetCacheDB()->GetHeldUploads().size());
}

}  // namespace
