// Two folders moved into each other at once on two clients (A into B on one, B into A on the
// other, whose listing does not show the first move yet): each pointer would name the other
// folder as its parent and no path would lead to either. The client whose move closes the loop
// finds it in the stored chain of parents and puts its folder back, and is told; a loop that
// stands in the store anyway (planted here) is broken by the consistency check, its folders and
// files under "/lost and found", as is one that a client's look for one of its folders meets.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "DirectoryEntry.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "TwoClientFixture.h"
#include "VelmorDebug.h"

namespace {

using disktest::AdvTestDisk;
using disktest::PointerOf;
using disktest::ReadOrWhy;
using disktest::SetUpClient;
using disktest::ThrownCode;
using disktest::Write;

const int64_t kStart = 1700400000;

// /A and /B with two files each, /A/sub with one more; both clients have listed them all.
void MakeTree(AdvTestDisk& maker, AdvTestDisk& other)
{
    maker.CreateDirectory("/A", 0);
    maker.CreateDirectory("/A/sub", 0);
    maker.CreateDirectory("/B", 0);
    Write(maker, "/A/a1.txt", "a1");
    Write(maker, "/A/a2.txt", "a2");
    Write(maker, "/A/sub/s.txt", "s");
    Write(maker, "/B/b1.txt", "b1");
    Write(maker, "/B/b2.txt", "b2");
    for (AdvTestDisk* client : {&maker, &other}) {
        for (const char* folder : {"", "/A", "/A/sub", "/B"}) {
            delete client->GetDirectoryListing(folder, nullptr);
        }
    }
}

class CorvaneAdvCrossedMovesTest : public disktest::TwoClientsTest<int> {
protected:
    CorvaneAdvCrossedMovesTest() : TwoClientsTest(kStart) {}

    void MakeTree() { ::MakeTree(firstClient, secondClient); }

    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;
};

TEST_F(CorvaneAdvCrossedMovesTest, TheMoveThatClosesTheLoopIsUndoneAndItsClientTold)
{
    MakeTree();
    SetDebugMonitorApp(&sink);
    firstClient.CopyMovePath("/A", "/B/A", false, true, false, 0);
    // The second client's listings still show /A at the root.
    std::string message;
    EXPECT_EQ(xInvalidDirectory,
              ThrownCode([&] { secondClient.CopyMovePath("/B", "/A/B", false, true, false, 0); }, &message));
    SetDebugMonitorApp(nullptr);
    EXPECT_NE(std::string::npos, message.find("into itself")) << message;
    bool told = false;
    for (const auto& report : sink.reports) {
        told = told || (report.type == ExceptionError && report.text.find("/B") != std::string::npos &&
                        report.text.find("inside itself") != std::string::npos);
    }
    EXPECT_TRUE(told);
    disktest::PassTwiceOnceNothingCanLand(clock, {&firstClient, &secondClient});

    testutil::TempDir freshFolder;
    AdvTestDisk fresh(&store);
    SetUpClient(fresh, freshFolder.Path());
    EXPECT_EQ("a1", ReadOrWhy(fresh, "/B/A/a1.txt"));
    EXPECT_EQ("a2", ReadOrWhy(fresh, "/B/A/a2.txt"));
    EXPECT_EQ("s", ReadOrWhy(fresh, "/B/A/sub/s.txt"));
    EXPECT_EQ("b1", ReadOrWhy(fresh, "/B/b1.txt"));
    EXPECT_EQ("b2", ReadOrWhy(fresh, "/B/b2.txt"));
    EXPECT_FALSE(fresh.PathExists("/A"));
    EXPECT_FALSE(fresh.PathExists("/lost and found"));
    // The second client's own view agrees.
    EXPECT_EQ("b1", ReadOrWhy(secondClient, "/B/b1.txt"));
    EXPECT_EQ("a1", ReadOrWhy(secondClient, "/B/A/a1.txt"));
    int errors = 0, fixed = 0, files = 0, directories = 0;
    fresh.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
    EXPECT_EQ(0, fixed);
    EXPECT_EQ(5, files);
}

// The old name of the folder whose move closed the loop is taken meanwhile (another client made
// a new /B right after the move removed the old name): the folder goes under "/lost and found".
TEST(CorvaneAdvCrossedMovesTaken, AFolderWhoseOldNameIsTakenGoesUnderLostAndFound)
{
    disktest::ShortRetryWaits waits;
    disktest::SettableClock clock(kStart);
    MemoryStorageRequest store;
    testutil::TempDir firstFolder;
    testutil::TempDir secondFolder;
    FaultInjectingStorageRequest secondRequests(store);
    AdvTestDisk first(&store);
    AdvTestDisk second(&secondRequests);
    SetUpClient(first, firstFolder.Path());
    SetUpClient(second, secondFolder.Path());
    MakeTree(first, second);
    const std::string oldPointer = PointerOf(second, "/B");

    first.CopyMovePath("/A", "/B/A", false, true, false, 0);
    bool taken = false;
    // At the second client's first call after its move removed the old name.
    secondRequests.beforeCall = [&](int, const std::string&, const std::string&) {
        if (!taken && !store.Has(oldPointer)) {
            taken = true;
            first.ClearDirectoryCache();
            first.CreateDirectory("/B", 0);
            Write(first, "/B/other.txt", "another folder of the old name");
        }
    };
    EXPECT_EQ(xInvalidDirectory, ThrownCode([&] { second.CopyMovePath("/B", "/A/B", false, true, false, 0); }));
    secondRequests.beforeCall = nullptr;
    ASSERT_TRUE(taken);
    disktest::PassTwiceOnceNothingCanLand(clock, {&first, &second});

    testutil::TempDir freshFolder;
    AdvTestDisk fresh(&store);
    SetUpClient(fresh, freshFolder.Path());
    EXPECT_EQ("another folder of the old name", ReadOrWhy(fresh, "/B/other.txt"));
    EXPECT_EQ("b1", ReadOrWhy(fresh, "/lost and found/B/b1.txt"));
    EXPECT_EQ("a1", ReadOrWhy(fresh, "/lost and found/B/A/a1.txt"));
    EXPECT_EQ("s", ReadOrWhy(fresh, "/lost and found/B/A/sub/s.txt"));
    int errors = 0, fixed = 0, files = 0, directories = 0;
    fresh.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
    EXPECT_EQ(0, fixed);
}

// Two folder pointers that name each other's marker, as two moves that both landed leave them:
// the consistency check, or a client's look for one of the folders (as its write-back or
// queue makes when a folder left its path), puts one of them under "/lost and found", and every
// file is reached again.
enum class Breaker { Check, LookForTheFolder };

class CorvaneAdvFolderLoopTest : public disktest::TwoClientsTest<Breaker> {
protected:
    CorvaneAdvFolderLoopTest() : TwoClientsTest(kStart) {}
};

TEST_P(CorvaneAdvFolderLoopTest, ALoopInTheStoreIsBroken)
{
    MakeTree(firstClient, secondClient);
    const std::string pointerA = PointerOf(firstClient, "/A");
    const std::string pointerB = PointerOf(firstClient, "/B");
    std::unique_ptr<DirectoryEntry> a(firstClient.GetDirectoryEntry("/A"));
    std::unique_ptr<DirectoryEntry> b(firstClient.GetDirectoryEntry("/B"));
    const std::string markerA = a->GetMarker();
    const std::string markerB = b->GetMarker();
    // "ROOT/<marker>/dir/<name>" -> "<other marker>/<marker>/dir/<name>".
    store.Put(markerB + pointerA.substr(4), store.Get(pointerA).data);
    store.Put(markerA + pointerB.substr(4), store.Get(pointerB).data);
    store.DeleteFile(pointerA.c_str());
    store.DeleteFile(pointerB.c_str());

    testutil::TempDir breakerFolder;
    AdvTestDisk breaker(&store);
    SetUpClient(breaker, breakerFolder.Path());
    ASSERT_FALSE(breaker.PathExists("/A"));
    ASSERT_FALSE(breaker.PathExists("/B"));
    int errors = 0, fixed = 0, files = 0, directories = 0;
    if (GetParam() == Breaker::Check) {
        breaker.RunConsistencyCheck(errors, fixed, files, directories);
        EXPECT_EQ(0, errors);
        EXPECT_EQ(1, fixed);
    } else {
        testutil::CleanDebugSink cleanSink;
        testutil::RecordingEventSink sink;
        SetDebugMonitorApp(&sink);
        CStr path;
        EXPECT_TRUE(breaker.FindFolderByMarker(markerA.c_str(), "ROOT", "", path));
        SetDebugMonitorApp(nullptr);
        EXPECT_EQ(0u, std::string(path.GetString()).find("/lost and found/")) << path.GetString();
        bool told = false;
        for (const auto& report : sink.reports) {
            told = told || (report.type == ExceptionError && report.text.find("inside itself") != std::string::npos);
        }
        EXPECT_TRUE(told);
    }

    testutil::TempDir freshFolder;
    AdvTestDisk fresh(&store);
    SetUpClient(fresh, freshFolder.Path());
    // Whichever folder of the two went, the other is inside it.
    const bool aOnTop = fresh.PathExists("/lost and found/A");
    const std::string top = aOnTop ? "/lost and found/A" : "/lost and found/B";
    const std::string folderA = aOnTop ? top : top + "/A";
    const std::string folderB = aOnTop ? top + "/B" : top;
    EXPECT_EQ("a1", ReadOrWhy(fresh, (folderA + "/a1.txt").c_str()));
    EXPECT_EQ("a2", ReadOrWhy(fresh, (folderA + "/a2.txt").c_str()));
    EXPECT_EQ("s", ReadOrWhy(fresh, (folderA + "/sub/s.txt").c_str()));
    EXPECT_EQ("b1", ReadOrWhy(fresh, (folderB + "/b1.txt").c_str()));
    EXPECT_EQ("b2", ReadOrWhy(fresh, (folderB + "/b2.txt").c_str()));
    fresh.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
    EXPECT_EQ(0, fixed);
}

INSTANTIATE_TEST_SUITE_P(Breakers, CorvaneAdvFolderLoopTest,
                         ::testing::Values(Breaker::Check, Breaker::LookForTheFolder),
                         [](const ::testing::TestParamInfo<Breaker>& info) {
                             return std::string(info.param == Breaker::Check ? "Check" : "LookForTheFolder");
                         });

}  // namespace
