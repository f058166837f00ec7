// Two clients of one 2.0-layout disk, and what one client's deletes and saves cost on disks of
// different sizes.
//
// A move into another folder writes the entry's new pointer, then deletes the old one. While it
// stands between those steps (one round trip, or until a cut mover's queue runs it again), a
// second client still sees the entry at its old name; deleting or saving over that name must
// leave what the new name holds: a moved folder keeps its children, a moved file its content.
//
// The content a delete or a save leaves behind, when another folder may still name it, waits for
// one look over all pointers an hour later: no save or delete lists the whole bucket, and the
// requests each one makes are the same on a small disk and a large one.
//
// The content of a write that a kill cut off before its pointer stood is this client's to
// delete, not a lost file for the consistency check to put under "/lost and found".
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "TwoClientFixture.h"

namespace {

using disktest::Act;
using disktest::AdvTestDisk;
using disktest::CountContents;
using disktest::IsBucketWideListing;
using disktest::MovingClient;
using disktest::ReadOrWhy;
using disktest::SetUpClient;
using disktest::ShortRetryWaits;
using disktest::TextCollector;
using disktest::When;
using disktest::Write;

const int64_t kStart = 1700200000;

std::string Read(CorvaneAPI& disk, const char* path)
{
    TextCollector collector;
    disk.ReadFile(path, &TextCollector::Collect, &collector, false, true, 0);
    return collector.text;
}

// ---------------------------------------------------------------------------------------------
// A second client deletes or saves over the old name while a move stands

enum class Moved { Folder, RenamedFile };

struct SecondClientCase {
    const char* name;
    Moved moved;
    Act act;
    When when;
};

class CorvaneAdvSecondClientTest : public disktest::SteppingStoreTest<SecondClientCase> {
protected:
    CorvaneAdvSecondClientTest() : SteppingStoreTest(kStart) {}
};

TEST_P(CorvaneAdvSecondClientTest, TheMovedEntryKeepsWhatItHolds)
{
    const SecondClientCase& param = GetParam();
    testutil::TempDir otherFolder;

    MovingClient mover(store);
    mover.Disk().CreateDirectory("/src", 0);
    mover.Disk().CreateDirectory("/dst", 0);
    const bool folder = param.moved == Moved::Folder;
    const char* source = folder ? "/src/d" : "/src/g.txt";
    const char* destination = folder ? "/dst/d" : "/dst/g.txt";
    if (folder) {
        mover.Disk().CreateDirectory("/src/d", 0);
        Write(mover.Disk(), "/src/d/a.txt", "first child");
        Write(mover.Disk(), "/src/d/b.txt", "second child");
    } else {
        // Renamed a while after it was written: its pointer is younger than its content.
        Write(mover.Disk(), "/src/f.txt", "the moved file");
        clock.Advance(100);
        mover.Disk().CopyMovePath("/src/f.txt", "/src/g.txt", false, true, false, 0);
    }

    // The second client has listed the source folder before the move.
    AdvTestDisk other(&store);
    SetUpClient(other, otherFolder.Path());
    ASSERT_TRUE(other.PathExists(source));

    ASSERT_NO_FATAL_FAILURE(mover.MoveWhileTheOtherActs(source, destination, param.when, other, param.act));
    disktest::PassTwiceOnceNothingCanLand(clock, {&mover.Disk(), &other});

    testutil::TempDir freshFolder;
    AdvTestDisk fresh(&store);
    SetUpClient(fresh, freshFolder.Path());
    auto expectWhole = [&](const char* when) {
        SCOPED_TRACE(when);
        fresh.ClearDirectoryCache();
        if (folder) {
            EXPECT_EQ("first child", ReadOrWhy(fresh, "/dst/d/a.txt"));
            EXPECT_EQ("second child", ReadOrWhy(fresh, "/dst/d/b.txt"));
        } else {
            EXPECT_EQ("the moved file", ReadOrWhy(fresh, "/dst/g.txt"));
        }
        if (param.act == Act::SaveOver) {
            EXPECT_EQ("the second client's save", ReadOrWhy(fresh, source));
        }
        EXPECT_FALSE(fresh.PathExists("/lost and found"));
    };
    expectWhole("before a check");
    int errors = 0, fixed = 0, files = 0, directories = 0;
    fresh.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
    expectWhole("after a check");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorvaneAdvSecondClientTest,
    ::testing::Values(
        SecondClientCase{"FolderDeletedBetweenSteps", Moved::Folder, Act::Delete, When::BetweenSteps},
        SecondClientCase{"FolderDeletedAfterCut", Moved::Folder, Act::Delete, When::AfterTheMoverWasCut},
        SecondClientCase{"RenamedFileDeletedBetweenSteps", Moved::RenamedFile, Act::Delete, When::BetweenSteps},
        SecondClientCase{"RenamedFileSavedOverBetweenSteps", Moved::RenamedFile, Act::SaveOver, When::BetweenSteps},
        SecondClientCase{"RenamedFileDeletedAfterCut", Moved::RenamedFile, Act::Delete, When::AfterTheMoverWasCut},
        SecondClientCase{"RenamedFileSavedOverAfterCut", Moved::RenamedFile, Act::SaveOver,
                         When::AfterTheMoverWasCut}),
    [](const ::testing::TestParamInfo<SecondClientCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Requests per save and per delete, on disks of different sizes

// A disk with `entries` other files in a folder of their own, written straight into the store as
// another client's pointers (their content is never read).
struct SizedDisk {
    explicit SizedDisk(int entries) : clock(kStart)
    {
        store.beforeOperation = [this](const std::string&, const std::string&) { clock.Advance(1); };
        disk.reset(new AdvTestDisk(&store));
        SetUpClient(*disk, folder.Path(), true);
        disk->CreateDirectory("/bulk", 0);
        std::unique_ptr<DirectoryEntry> bulk(disk->GetDirectoryEntry("/bulk"));
        const std::string parent = bulk->GetMarker();
        for (int i = 0; i < entries; ++i) {
            char marker[33];
            snprintf(marker, sizeof(marker), "%08x%024d", 0x10000000 + i, i);
            store.Put("FILES/" + std::string(marker) + "/0", "x");
            store.Put(parent + "/" + marker + "/file/n" + std::to_string(i) + "/1/0", std::string(16, 'p'));
        }
    }

    // The store requests `work` makes, and how many of them list the whole bucket.
    std::pair<size_t, size_t> Count(const std::function<void()>& work)
    {
        const size_t before = store.Journal().size();
        work();
        const std::vector<std::string> journal = store.Journal();
        size_t wide = 0;
        for (size_t i = before; i < journal.size(); ++i) {
            wide += IsBucketWideListing(journal[i]) ? 1 : 0;
        }
        return {journal.size() - before, wide};
    }

    disktest::SettableClock clock;
    MemoryStorageRequest store;
    testutil::TempDir folder;
    std::unique_ptr<AdvTestDisk> disk;
};

TEST(CorvaneAdvRequestCount, NoSaveOrDeleteListsTheWholeBucketAndNoneCostsMoreOnALargerDisk)
{
    ShortRetryWaits waits;
    std::map<int, std::vector<std::pair<size_t, size_t>>> counts;
    std::map<int, size_t> recursive;
    for (int entries : {50, 2000}) {
        SCOPED_TRACE(entries);
        SizedDisk sized(entries);
        AdvTestDisk& disk = *sized.disk;
        // Past ten versions with the archive on: every save trims the oldest archived version,
        // whose pointer is younger than its content.
        for (int version = 0; version < 12; ++version) {
            sized.clock.Advance(60);
            Write(disk, "/saved.txt", "version " + std::to_string(version));
        }
        sized.clock.Advance(60);
        counts[entries].push_back(sized.Count([&] { Write(disk, "/saved.txt", "the last version"); }));
        EXPECT_EQ("the last version", Read(disk, "/saved.txt"));

        // A delete of a file renamed a while after it was written (archive off: the delete
        // itself is measured).
        disk.Disk()->archiveFlag.value = 0;
        Write(disk, "/renamed-before.txt", "renamed");
        sized.clock.Advance(100);
        disk.CopyMovePath("/renamed-before.txt", "/renamed.txt", false, true, false, 0);
        sized.clock.Advance(60);
        counts[entries].push_back(sized.Count([&] { disk.Delete("/renamed.txt", 0, nullptr); }));
        EXPECT_FALSE(disk.PathExists("/renamed.txt"));

        // The content both left goes with the one look of the pass an hour later, not before.
        sized.clock.Advance(disktest::kPastTheUnnamedContentLook);
        const std::pair<size_t, size_t> pass = sized.Count([&] { disk.FinishPendingReplaces(); });
        EXPECT_EQ(16u, pass.second) << "one look over all pointers for every record together";
        // The bulk files, the ten archived versions and the file itself.
        EXPECT_EQ(static_cast<size_t>(entries) + 11, CountContents(sized.store));

        // A lone `rm -r` of a folder of files and a subfolder, none of them ever moved: each
        // folder's own folder shows it at one name, and nothing else need be looked at.
        disk.CreateDirectory("/tree", 0);
        disk.CreateDirectory("/tree/sub", 0);
        for (int i = 0; i < 10; ++i) {
            Write(disk, ("/tree/f" + std::to_string(i)).c_str(), "small file");
        }
        Write(disk, "/tree/sub/g", "small file");
        sized.clock.Advance(60);
        const std::pair<size_t, size_t> tree = sized.Count([&] { disk.Delete("/tree", 0, nullptr); });
        EXPECT_EQ(0u, tree.second) << "a bucket-wide listing for the rm -r";
        recursive[entries] = tree.first;
        EXPECT_FALSE(disk.PathExists("/tree"));
        EXPECT_EQ(static_cast<size_t>(entries) + 11, CountContents(sized.store)) << "the tree's content stayed";
    }
    EXPECT_EQ(recursive[50], recursive[2000]);
    for (const auto& sized : counts) {
        for (const auto& count : sized.second) {
            EXPECT_EQ(0u, count.second) << "a bucket-wide listing on a disk of " << sized.first << " entries";
            EXPECT_GT(15u, count.first) << "requests on a disk of " << sized.first << " entries";
        }
    }
    EXPECT_EQ(counts[50], counts[2000]);
}

// ---------------------------------------------------------------------------------------------
// A kill between a write's content and its pointer

TEST(CorvaneAdvKilledWrite, TheCutAttemptsContentIsDeletedByThePassNotRestoredByTheCheck)
{
    ShortRetryWaits waits;
    disktest::SettableClock clock(kStart);
    MemoryStorageRequest store;
    bool killed = false;
    store.beforeOperation = [&](const std::string& operation, const std::string& name) {
        clock.Advance(1);
        if (killed) {
            CV_THROW(xRecvDisconnected, "the process was killed");
        }
        // The pointer's write goes out, then the process is killed before it lands.
        if (operation == "WriteFile" && name.compare(0, 5, "ROOT/") == 0 && name.find("copied.txt") != std::string::npos) {
            killed = true;
            CV_THROW(xRecvDisconnected, "the process was killed");
        }
    };
    testutil::TempDir folder;
    {
        AdvTestDisk disk(&store);
        SetUpClient(disk, folder.Path());
        EXPECT_THROW(Write(disk, "/copied.txt", "whole"), CVException);
    }
    killed = false;
    store.beforeOperation = [&](const std::string&, const std::string&) { clock.Advance(1); };
    ASSERT_EQ(1u, CountContents(store));

    // The restarted client's queue writes the file again; its check runs later, as a user may.
    AdvTestDisk restarted(&store);
    SetUpClient(restarted, folder.Path());
    restarted.FinishPendingReplaces();
    Write(restarted, "/copied.txt", "whole");
    clock.Advance(disktest::kPastTheLateLandingWindow);
    int errors = 0, fixed = 0, files = 0, directories = 0;
    restarted.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, fixed);
    restarted.ClearDirectoryCache();
    EXPECT_FALSE(restarted.PathExists("/lost and found"));
    EXPECT_EQ("whole", Read(restarted, "/copied.txt"));

    restarted.FinishPendingReplaces();
    EXPECT_EQ(1u, CountContents(store)) << "the cut attempt's content is deleted";
    EXPECT_EQ("whole", Read(restarted, "/copied.txt"));
}

}  // namespace
