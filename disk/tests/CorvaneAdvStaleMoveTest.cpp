// A move of a file whose old name another client saved over: by a mover whose listing still
// shows the replaced version, and by an attempt after the move's first one (MoveEntry, carrying
// the marker of the file it moves). Neither may move the other client's save, nor leave a name
// for content that is gone.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AdvTestDisk.h"
#include "DirectoryEntry.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "TwoClientFixture.h"

namespace {

using disktest::AdvTestDisk;
using disktest::ReadOrWhy;
using disktest::Write;

const int64_t kStart = 1700400000;

enum class Mover {
    // The mover's listing of /m is older than the save: the version it shows is gone.
    StaleListing,
    // The mover's first attempt moved the file and its answer was lost; the attempt after the
    // save carries the marker of the file it moved.
    RetryAfterDone,
};

struct StaleMoveCase {
    const char* name;
    Mover mover;
    bool moveFails;
    const char* atDestination;
};

class CorvaneAdvStaleMoveTest : public disktest::TwoClientsTest<StaleMoveCase> {
protected:
    CorvaneAdvStaleMoveTest() : TwoClientsTest(kStart) {}
};

TEST_P(CorvaneAdvStaleMoveTest, TheOtherClientsSaveStaysAtTheOldName)
{
    const StaleMoveCase& param = GetParam();
    firstClient.CreateDirectory("/m", 0);
    firstClient.CreateDirectory("/n", 0);
    Write(firstClient, "/m/a.txt", "the moved file");
    std::unique_ptr<DirectoryEntry> moved(firstClient.GetDirectoryEntry("/m/a.txt"));
    ASSERT_NE(nullptr, moved);
    const std::string marker = moved->GetMarker();
    ASSERT_EQ("the moved file", ReadOrWhy(secondClient, "/m/a.txt"));

    if (param.mover == Mover::RetryAfterDone) {
        firstClient.CopyMovePath("/m/a.txt", "/n/a.txt", true, true, false, 0);
    }
    Write(secondClient, "/m/a.txt", "the second client's save");
    if (param.mover == Mover::RetryAfterDone) {
        // The retry looks at the storage again, as after any failed attempt.
        firstClient.GetDirectoryCache()->WriteBackAndDeleteCachedDirectory("/m");
        firstClient.GetDirectoryCache()->WriteBackAndDeleteCachedDirectory("/n");
    }

    bool failed = false;
    try {
        if (param.mover == Mover::StaleListing) {
            firstClient.CopyMovePath("/m/a.txt", "/n/a.txt", true, true, false, 0);
        } else {
            firstClient.MoveEntry("/m/a.txt", "/n/a.txt", marker.c_str());
        }
    } catch (const CVException& e) {
        failed = true;
        EXPECT_EQ(xFileNotFound, e.code) << e.errorDetails.GetString();
    }
    EXPECT_EQ(param.moveFails, failed);
    disktest::PassTwiceOnceNothingCanLand(clock, {&firstClient, &secondClient});

    testutil::TempDir freshFolder;
    AdvTestDisk fresh(&store);
    disktest::SetUpClient(fresh, freshFolder.Path());
    EXPECT_EQ("the second client's save", ReadOrWhy(fresh, "/m/a.txt"));
    EXPECT_EQ(param.atDestination, ReadOrWhy(fresh, "/n/a.txt"));
    int errors = 0, fixed = 0, files = 0, directories = 0;
    fresh.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
}

INSTANTIATE_TEST_SUITE_P(Movers, CorvaneAdvStaleMoveTest,
                         ::testing::Values(StaleMoveCase{"StaleListing", Mover::StaleListing, true, "<missing>"},
                                           StaleMoveCase{"RetryAfterDone", Mover::RetryAfterDone, false,
                                                         "the moved file"}),
                         [](const ::testing::TestParamInfo<StaleMoveCase>& info) { return info.param.name; });

}  // namespace
