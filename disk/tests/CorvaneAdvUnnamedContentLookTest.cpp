// When the passes look over every pointer for the content that a removed name left and that
// another folder may still name: a delete of a renamed file, or the trim of the archive past a
// file's tenth version. Such a look lists the whole bucket, so the content waits: one look
// resolves every record together, an hour after the first record or as soon as 1,000 are due,
// and a stop looks only when a record is due. Until the look, the content costs space only.
//
// Requests are counted on the in-memory store: its journal (every request) and its listing
// pages. The clock moves a second per request and as each test says.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "CacheDB.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "TwoClientFixture.h"

namespace {

using disktest::AdvTestDisk;
using disktest::CountContents;
using disktest::ReadOrWhy;
using disktest::SetUpClient;
using disktest::ShortRetryWaits;
using disktest::Write;

const int64_t kStart = 1700400000;

// A listing over every pointer: one under each first character of a marker.
bool IsBucketWide(const std::string& prefix)
{
    return prefix.size() == 1 && std::string("0123456789abcdef").find(prefix[0]) != std::string::npos;
}

// What some work asked of the store.
struct Asked {
    size_t requests = 0;
    size_t bucketWidePages = 0;
};

class UnnamedContentLookTest : public ::testing::Test {
protected:
    UnnamedContentLookTest() : clock(kStart), disk(&store)
    {
        store.beforeOperation = [this](const std::string&, const std::string&) { clock.Advance(1); };
        SetUpClient(disk, folder.Path());
        // The queue's pass at start, which looks at once for what an earlier process left.
        disk.FinishPendingReplaces();
        disk.CreateDirectory("/work", 0);
    }

    // Writes a file, renames it a while later and deletes it, each followed by the pass as the
    // drive runs it. The renamed file's pointer is younger than its content, so another folder
    // may name the content (a move of another client), and it is recorded.
    void RemoveRenamedFile(int i) { RemoveRenamedFile(disk, i); }
    void RemoveRenamedFile(AdvTestDisk& disk, int i)
    {
        const std::string written = "/work/written" + std::to_string(i);
        const std::string renamed = "/work/renamed" + std::to_string(i);
        Write(disk, written.c_str(), "renamed then deleted");
        disk.FinishPendingReplaces();
        clock.Advance(100);
        disk.CopyMovePath(written.c_str(), renamed.c_str(), false, true, false, 0);
        disk.FinishPendingReplaces();
        disk.Delete(renamed.c_str(), 0, nullptr);
        disk.FinishPendingReplaces();
    }

    Asked Count(const std::function<void()>& work)
    {
        const size_t requests = store.Journal().size();
        const size_t listings = store.ListingPages().size();
        work();
        Asked asked;
        asked.requests = store.Journal().size() - requests;
        const std::vector<std::pair<std::string, size_t>> pages = store.ListingPages();
        for (size_t i = listings; i < pages.size(); ++i) {
            asked.bucketWidePages += IsBucketWide(pages[i].first) ? pages[i].second : 0;
        }
        return asked;
    }

    ShortRetryWaits waits;
    disktest::SettableClock clock;
    MemoryStorageRequest store;
    testutil::TempDir folder;
    AdvTestDisk disk;
};

TEST_F(UnnamedContentLookTest, RecordsBelowAThousandWaitForTheHourWithoutARequest)
{
    for (int i = 0; i < 3; ++i) {
        RemoveRenamedFile(i);
        clock.Advance(60);
    }
    ASSERT_EQ(3u, CountContents(store)) << "the deleted files' content waits";

    // Passes every ten minutes until just before the hour since the first record.
    for (int minutes = 10; minutes <= 50; minutes += 10) {
        clock.Advance(600);
        const Asked pass = Count([&] { disk.FinishPendingReplaces(); });
        EXPECT_EQ(0u, pass.requests) << "after " << minutes << " more minutes";
    }
    EXPECT_EQ(3u, CountContents(store));

    clock.Advance(600);
    const Asked look = Count([&] { disk.FinishPendingReplaces(); });
    EXPECT_EQ(16u, look.bucketWidePages) << "one look over all pointers for the three records";
    EXPECT_EQ(0u, CountContents(store));

    clock.Advance(disktest::kPastTheUnnamedContentLook);
    EXPECT_EQ(0u, Count([&] { disk.FinishPendingReplaces(); }).requests) << "nothing is left to look for";
}

TEST_F(UnnamedContentLookTest, TheThousandthRecordMakesTheLookDue)
{
    // 999 records a pass has found waiting (as a busy hour leaves them), each for content that
    // nothing names: "unnamed content <content object>" -> "<pointer's date> <pointer>".
    std::unique_ptr<DirectoryEntry> work(disk.GetDirectoryEntry("/work"));
    ASSERT_NE(nullptr, work);
    for (int i = 0; i < 999; ++i) {
        char marker[33];
        snprintf(marker, sizeof(marker), "%08x%024d", 0x20000000 + i, i);
        const std::string content = "FILES/" + std::string(marker) + "/0";
        store.Put(content, "x");
        const std::string pointer =
            std::string(work->GetMarker()) + "/" + marker + "/file/gone" + std::to_string(i) + "/1/0";
        disk.GetCacheDB()->AddUpdateKeyValue(("unnamed content " + content).c_str(),
                                             (std::to_string(kStart) + " " + pointer).c_str());
    }
    EXPECT_EQ(0u, Count([&] { disk.FinishPendingReplaces(); }).requests) << "999 records wait";

    const Asked thousandth = Count([&] { RemoveRenamedFile(0); });
    EXPECT_EQ(16u, thousandth.bucketWidePages) << "the pass after the 1,000th record looks once";
    EXPECT_EQ(0u, CountContents(store)) << "all 1,000 went";
}

TEST_F(UnnamedContentLookTest, AStopLooksOnlyWhenARecordIsDue)
{
    struct Case {
        const char* name;
        int records;
        bool online;
        size_t bucketWidePages;
        size_t contentsLeft;
    };
    // Offline, the stop leaves the record for the next start rather than wait out the retries.
    for (const Case& c : {Case{"none due", 0, true, 0, 0}, Case{"one due", 1, true, 16, 0},
                          Case{"one due, offline", 1, false, 0, 1}}) {
        SCOPED_TRACE(c.name);
        testutil::TempDir stoppedFolder;
        AdvTestDisk stopped(&store);
        SetUpClient(stopped, stoppedFolder.Path());
        stopped.GetDirectoryCache()->SetOnlineQueryForTesting([online = c.online](bool) { return online; });
        stopped.FinishPendingReplaces();
        for (int i = 0; i < c.records; ++i) {
            RemoveRenamedFile(stopped, i);
        }
        const Asked stop = Count([&] { stopped.Shutdown(); });
        EXPECT_EQ(c.bucketWidePages, stop.bucketWidePages);
        if (c.records == 0) {
            EXPECT_EQ(0u, stop.requests);
        }
        EXPECT_EQ(c.contentsLeft, CountContents(store));
    }
}

// ---------------------------------------------------------------------------------------------
// Waiting content stays while another folder names it

class UnnamedContentNamedElsewhereTest : public disktest::SteppingStoreTest<int> {
protected:
    UnnamedContentNamedElsewhereTest() : SteppingStoreTest(kStart) {}
};

// A file renamed on one client, then moved into another folder by a second client, which a
// first client deletes at its old name while the move stands between its two steps.
TEST_F(UnnamedContentNamedElsewhereTest, ARenamedFileDeletedWhileAnotherClientMovedItKeepsItsContent)
{
    testutil::TempDir deleterFolder;
    AdvTestDisk deleter(&store);
    SetUpClient(deleter, deleterFolder.Path());
    deleter.FinishPendingReplaces();
    deleter.CreateDirectory("/src", 0);
    deleter.CreateDirectory("/dst", 0);
    Write(deleter, "/src/f.txt", "the moved file");
    clock.Advance(100);
    deleter.CopyMovePath("/src/f.txt", "/src/g.txt", false, true, false, 0);

    disktest::MovingClient mover(store);
    ASSERT_TRUE(mover.Disk().PathExists("/src/g.txt"));
    ASSERT_TRUE(deleter.PathExists("/src/g.txt"));
    ASSERT_NO_FATAL_FAILURE(mover.MoveWhileTheOtherActs("/src/g.txt", "/dst/g.txt", disktest::When::BetweenSteps,
                                                        deleter, disktest::Act::Delete));
    EXPECT_FALSE(deleter.PathExists("/src/g.txt"));

    // Before the hour the deleter's passes ask nothing; after it, its look finds the new name.
    for (int64_t step : {int64_t(600), int64_t(600), disktest::kPastTheUnnamedContentLook}) {
        clock.Advance(step);
        mover.Disk().FinishPendingReplaces();
        const size_t before = store.ListingPages().size();
        deleter.FinishPendingReplaces();
        size_t wide = 0;
        for (size_t i = before; i < store.ListingPages().size(); ++i) {
            wide += IsBucketWide(store.ListingPages()[i].first) ? 1 : 0;
        }
        EXPECT_EQ(step == disktest::kPastTheUnnamedContentLook ? 16u : 0u, wide) << "after " << step << " s";
        EXPECT_EQ(1u, CountContents(store));
    }

    testutil::TempDir freshFolder;
    AdvTestDisk fresh(&store);
    SetUpClient(fresh, freshFolder.Path());
    EXPECT_EQ("the moved file", ReadOrWhy(fresh, "/dst/g.txt"));
    EXPECT_EQ("<missing>", ReadOrWhy(fresh, "/src/g.txt"));
    int errors = 0, fixed = 0, files = 0, directories = 0;
    fresh.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
    EXPECT_EQ(0, fixed);
    fresh.ClearDirectoryCache();
    EXPECT_FALSE(fresh.PathExists("/lost and found"));
}

}  // namespace
