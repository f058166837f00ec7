// A file moved into another folder moments after it was written, while a second client deletes
// or saves over its old name.
//
// A move into another folder writes the old pointer again, writes the new pointer, then deletes
// the old one. A second client that deletes or saves over the old name between those steps (one
// round trip, or until a cut mover's queue runs the move again) removes that name only: the
// content goes only when no other pointer of its marker stands anywhere, which that client learns
// from its next pass's one look over all pointers. The age of the file must not matter: a file
// written seconds before the move has a pointer as young as its content, move or not.
//
// A plain delete of a fresh file that nobody moves still takes its content at once, without a
// look over the whole bucket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "TwoClientFixture.h"

namespace {

using disktest::Act;
using disktest::AdvTestDisk;
using disktest::CountContents;
using disktest::ReadOrWhy;
using disktest::SetUpClient;
using disktest::ShortRetryWaits;
using disktest::When;
using disktest::Write;

const int64_t kStart = 1700300000;


struct YoungMoveCase {
    const char* name;
    Act act;
    When when;
    int64_t writtenBeforeMove;  // seconds between the file's write and its move
};

class CorvaneAdvYoungMoveTest : public disktest::SteppingStoreTest<YoungMoveCase> {
protected:
    CorvaneAdvYoungMoveTest() : SteppingStoreTest(kStart) {}
};

TEST_P(CorvaneAdvYoungMoveTest, TheOldNameGoesAndTheMovedFileStaysWhole)
{
    const YoungMoveCase& param = GetParam();
    testutil::TempDir otherFolder;
    const char* source = "/src/f.txt";
    const char* destination = "/dst/f.txt";

    disktest::MovingClient mover(store);
    mover.Disk().CreateDirectory("/src", 0);
    mover.Disk().CreateDirectory("/dst", 0);
    Write(mover.Disk(), source, "the moved file");

    // The second client has listed the source folder before the move.
    AdvTestDisk other(&store);
    SetUpClient(other, otherFolder.Path());
    ASSERT_TRUE(other.PathExists(source));
    clock.Advance(param.writtenBeforeMove);

    ASSERT_NO_FATAL_FAILURE(mover.MoveWhileTheOtherActs(source, destination, param.when, other, param.act));
    disktest::PassTwiceOnceNothingCanLand(clock, {&mover.Disk(), &other});

    testutil::TempDir freshFolder;
    AdvTestDisk fresh(&store);
    SetUpClient(fresh, freshFolder.Path());
    auto expectWhole = [&](const char* when) {
        SCOPED_TRACE(when);
        fresh.ClearDirectoryCache();
        EXPECT_EQ("the moved file", ReadOrWhy(fresh, destination));
        EXPECT_EQ(param.act == Act::SaveOver ? "the second client's save" : "<missing>", ReadOrWhy(fresh, source));
        EXPECT_FALSE(fresh.PathExists("/lost and found"));
    };
    expectWhole("before a check");
    // Nothing is left for the check either: the passes decided every content the old name left.
    EXPECT_EQ(param.act == Act::SaveOver ? 2u : 1u, CountContents(store));
    int errors = 0, fixed = 0, files = 0, directories = 0;
    fresh.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
    EXPECT_EQ(0, fixed);
    expectWhole("after a check");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorvaneAdvYoungMoveTest,
    ::testing::Values(YoungMoveCase{"JustWrittenDeletedBetweenSteps", Act::Delete, When::BetweenSteps, 0},
                      YoungMoveCase{"JustWrittenSavedOverBetweenSteps", Act::SaveOver, When::BetweenSteps, 0},
                      YoungMoveCase{"JustWrittenDeletedAfterCut", Act::Delete, When::AfterTheMoverWasCut, 0},
                      YoungMoveCase{"JustWrittenSavedOverAfterCut", Act::SaveOver, When::AfterTheMoverWasCut, 0},
                      YoungMoveCase{"OlderDeletedBetweenSteps", Act::Delete, When::BetweenSteps, 40},
                      YoungMoveCase{"OlderSavedOverAfterCut", Act::SaveOver, When::AfterTheMoverWasCut, 40}),
    [](const ::testing::TestParamInfo<YoungMoveCase>& info) { return std::string(info.param.name); });

// A fresh file that nobody moves: its delete takes the content at once, without a look over all
// pointers, and leaves nothing for a pass.
TEST(CorvaneAdvYoungDelete, AFreshFileNobodyMovesLosesItsContentAtOnce)
{
    ShortRetryWaits waits;
    disktest::SettableClock clock(kStart);
    MemoryStorageRequest store;
    store.beforeOperation = [&](const std::string&, const std::string&) { clock.Advance(1); };
    testutil::TempDir writerFolder;
    testutil::TempDir otherFolder;
    AdvTestDisk writer(&store);
    SetUpClient(writer, writerFolder.Path());
    writer.CreateDirectory("/src", 0);
    Write(writer, "/src/f.txt", "fresh");
    AdvTestDisk other(&store);
    SetUpClient(other, otherFolder.Path());
    ASSERT_TRUE(other.PathExists("/src/f.txt"));

    const size_t before = store.Journal().size();
    other.Delete("/src/f.txt", 0, nullptr);
    EXPECT_EQ(0u, CountContents(store));
    const std::vector<std::string> journal = store.Journal();
    for (size_t i = before; i < journal.size(); ++i) {
        EXPECT_FALSE(disktest::IsBucketWideListing(journal[i])) << journal[i];
    }
}

}  // namespace
