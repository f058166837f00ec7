// Two clients of one 2.0 disk: one moves a folder into another folder while the other writes
// files into it. The folder's children are named by its marker, so whatever the other client
// wrote is in the moved folder; the mover's listing of the folder at its new place must show it
// once that listing is checked again (the check interval), like any other listing, and the
// other client's write-back of the folder's old name must not put the folder back there.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AdvTestDisk.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "ThreadTestUtil.h"
#include "TwoClientFixture.h"

namespace {

using disktest::AdvTestDisk;
using disktest::Write;

const int64_t kStart = 1700300000;
// The settings' default check interval of both clients' caches.
const int64_t kInterval = 120;
// How long the passes wait before they look at a name a client left once more.
const int64_t kLookAgainSeconds = 30;

// Archive off, the settings' uploads, never offline; `checkInterval` as given.
disktest::ClientOptions ClientWithCheckInterval(int32_t checkInterval)
{
    disktest::ClientOptions options;
    options.wholeUploads = false;
    options.checkInterval = checkInterval;
    return options;
}

// The names a client's listing of a folder shows, in order, "/" after a folder's; "<none>"
// when the client finds no such folder.
std::string Names(CorvaneAdv& disk, const char* folder)
{
    bool found = false;
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(disk.GetDirectoryListing(folder, &found),
                                                                      &DeleteDirectoryList);
    if (!found) {
        return "<none>";
    }
    std::string names;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        names += names.empty() ? "" : " ";
        names += entry->GetFileNameFromPath();
        names += entry->isDirectory ? "/" : "";
    }
    return names;
}

// When the other client writes its file into the folder, as the mover's move goes.
enum class Written {
    // Written and written back while the mover's listing of the folder's old place was fresh.
    BeforeTheMove,
    // Written while the folder stood at its old place; the folder written back after the move.
    WrittenBackAfterTheMove,
    // Written at the folder's new place, once the other client listed it there.
    AtTheNewPlace,
};

struct MovedListingCase {
    const char* name;
    Written written;
};

// The client that moves the folder and the one that writes into it.
template <typename Case> class MoverAndOtherTest : public disktest::TwoClientsTest<Case> {
protected:
    MoverAndOtherTest() : disktest::TwoClientsTest<Case>(kStart) {}
    disktest::ClientOptions Options() const override
    {
        return ClientWithCheckInterval(static_cast<int32_t>(kInterval));
    }

    AdvTestDisk* const mover = &this->firstClient;
    AdvTestDisk* const other = &this->secondClient;
};

using MovedListingTest = MoverAndOtherTest<MovedListingCase>;

TEST_P(MovedListingTest, TheMoversListingShowsTheOtherClientsFileOnceChecked)
{
    const MovedListingCase& param = GetParam();
    mover->CreateDirectory("/S", 0);
    mover->CreateDirectory("/S/p0", 0);
    mover->CreateDirectory("/S/p2", 0);
    Write(*mover, "/S/p0/mine", "the mover's file");
    WritesBack(*mover);
    // Both clients have listed the folder at its old place.
    ASSERT_EQ("mine", Names(*mover, "/S/p0"));
    ASSERT_EQ("mine", Names(*other, "/S/p0"));

    clock.Advance(10);
    if (param.written != Written::AtTheNewPlace) {
        Write(*other, "/S/p0/theirs", "the other client's file");
    }
    if (param.written == Written::BeforeTheMove) {
        WritesBack(*other);
    }

    clock.Advance(10);
    mover->CopyMovePath("/S/p0", "/S/p2/p0", false, true, false, 0);
    if (param.written == Written::WrittenBackAfterTheMove) {
        // Before the mover's own write-back: the other client's listing of "/S" still counts
        // as current, and names the folder at its old place.
        WritesBack(*other);
    }
    WritesBack(*mover);
    if (param.written == Written::AtTheNewPlace) {
        clock.Advance(kInterval + 1);
        ASSERT_EQ("mine", Names(*other, "/S/p2/p0"));
        Write(*other, "/S/p2/p0/theirs", "the other client's file");
        WritesBack(*other);
    }

    // Once the mover's listings are due for their check, the moved folder shows the file at its
    // new place, and the folder stands at one place only, for both clients.
    clock.Advance(kInterval + 1);
    EXPECT_EQ("mine theirs", Names(*mover, "/S/p2/p0"));
    EXPECT_EQ("p2/", Names(*mover, "/S"));
    EXPECT_EQ("mine theirs", Names(*other, "/S/p2/p0"));
    EXPECT_EQ("p2/", Names(*other, "/S"));
    // And so for a fresh client with an empty cache.
    testutil::TempDir freshFolder;
    AdvTestDisk fresh(&store);
    disktest::SetUpClient(fresh, freshFolder.Path(), ClientWithCheckInterval(0));
    EXPECT_EQ("mine theirs", Names(fresh, "/S/p2/p0"));
    EXPECT_EQ("p2/", Names(fresh, "/S"));
}

INSTANTIATE_TEST_SUITE_P(Cases, MovedListingTest,
                         ::testing::Values(MovedListingCase{"BeforeTheMove", Written::BeforeTheMove},
                                           MovedListingCase{"WrittenBackAfterTheMove", Written::WrittenBackAfterTheMove},
                                           MovedListingCase{"AtTheNewPlace", Written::AtTheNewPlace}),
                         [](const ::testing::TestParamInfo<MovedListingCase>& info) {
                             return std::string(info.param.name);
                         });

// The other client wrote into a folder and has not told the others yet (its write-back of the
// folder is due) when the mover moves the folder, or the folder's parent, into another folder.
// By the time the other client writes back, its own listings are due for their check and find
// nothing at the folder's old path. Its write-back is all that tells the mover's listing of the
// folder, now elsewhere, to be listed again: it must reach the folder where it stands now.
struct UntoldChangeCase {
    const char* name;
    // What the mover moves: the folder "/S/p2/p0" itself, or its parent "/S/p2".
    const char* moved;
    const char* movedTo;
    // Where the folder stands afterwards, and what the top folder lists then.
    const char* folderNow;
    const char* topNow;
    // Whether the other client looks at the folder's old path again before its write-back.
    bool oldPathListed;
    // Where the mover moves the folder on (from `folderNow`) right after the other client's
    // write-back has looked over the store and found it there; nullptr: it stays.
    const char* movedOnTo = nullptr;
};

void PrintTo(const UntoldChangeCase& param, std::ostream* out)
{
    *out << param.name;
}

using UntoldChangeTest = MoverAndOtherTest<UntoldChangeCase>;

TEST_P(UntoldChangeTest, TheOtherClientsWriteBackReachesTheFolderWhereItStandsNow)
{
    const UntoldChangeCase& param = GetParam();
    mover->CreateDirectory("/S", 0);
    mover->CreateDirectory("/S/p1", 0);
    mover->CreateDirectory("/S/p2", 0);
    mover->CreateDirectory("/S/p2/p0", 0);
    Write(*mover, "/S/p2/p0/mine", "the mover's file");
    WritesBack(*mover);
    // Both clients have listed the folder and the folders above it.
    for (AdvTestDisk* disk : {mover, other}) {
        ASSERT_EQ("p1/ p2/", Names(*disk, "/S"));
        ASSERT_EQ("p0/", Names(*disk, "/S/p2"));
        ASSERT_EQ("mine", Names(*disk, "/S/p2/p0"));
    }

    clock.Advance(10);
    Write(*other, "/S/p2/p0/theirs", "the other client's file");
    clock.Advance(10);
    mover->CopyMovePath(param.moved, param.movedTo, false, true, false, 0);
    WritesBack(*mover);
    ASSERT_EQ("mine", Names(*mover, param.folderNow));

    // The other client's listings are due and checked before its write-back runs: its drive
    // walks the folders from the top, or looks at the folder's old path again.
    clock.Advance(kInterval + 1);
    EXPECT_EQ(param.topNow, Names(*other, "/S"));
    if (param.oldPathListed) {
        EXPECT_EQ("<none>", Names(*other, "/S/p2/p0"));
    }
    std::string folderNow = param.folderNow;
    if (param.movedOnTo != nullptr) {
        // The other client confirms what its look found by listing the parent of the folder it
        // writes back; the mover moves that folder on right after this listing.
        std::unique_ptr<DirectoryEntry> parent(
            mover->GetDirectoryEntry(GetBucketParentDirectory(param.folderNow, false)));
        ASSERT_TRUE(parent != nullptr && parent->GetMarker() != nullptr);
        const std::string parentListing = std::string(parent->GetMarker()) + "/";
        bool movedOn = false;
        store.afterListing = [&](const std::string& prefix) {
            if (!movedOn && prefix == parentListing) {
                movedOn = true;
                mover->CopyMovePath(param.folderNow, param.movedOnTo, false, true, false, 0);
                WritesBack(*mover);
                clock.Advance(1);
            }
        };
        WritesBack(*other);
        store.afterListing = nullptr;
        ASSERT_TRUE(movedOn);
        folderNow = param.movedOnTo;
    } else {
        WritesBack(*other);
    }

    clock.Advance(kInterval + 1);
    EXPECT_EQ("mine theirs", Names(*mover, folderNow.c_str()));
    EXPECT_EQ("mine theirs", Names(*other, folderNow.c_str()));
    EXPECT_EQ("<none>", Names(*mover, "/S/p2/p0"));
    // The folder stands at one place only, also for a client that never saw it elsewhere.
    testutil::TempDir freshFolder;
    AdvTestDisk fresh(&store);
    disktest::SetUpClient(fresh, freshFolder.Path(), ClientWithCheckInterval(static_cast<int32_t>(kInterval)));
    if (param.movedOnTo != nullptr) {
        EXPECT_EQ("<none>", Names(fresh, param.folderNow));
    }
    EXPECT_EQ("mine theirs", Names(fresh, folderNow.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Cases, UntoldChangeTest,
                         ::testing::Values(
                             UntoldChangeCase{"ParentMoved", "/S/p2", "/S/p1/p2", "/S/p1/p2/p0", "p1/", false},
                             UntoldChangeCase{"ParentMovedOldPathListed", "/S/p2", "/S/p1/p2", "/S/p1/p2/p0", "p1/",
                                              true},
                             UntoldChangeCase{"FolderMoved", "/S/p2/p0", "/S/p1/p0", "/S/p1/p0", "p1/ p2/", false},
                             UntoldChangeCase{"FolderMovedOldPathListed", "/S/p2/p0", "/S/p1/p0", "/S/p1/p0",
                                              "p1/ p2/", true},
                             UntoldChangeCase{"ParentMovedOnAsTheOtherLooksForIt", "/S/p2", "/S/p1/p2",
                                              "/S/p1/p2/p0", "p1/", false, "/S/p0"}),
                         [](const ::testing::TestParamInfo<UntoldChangeCase>& info) {
                             return std::string(info.param.name);
                         });

// Two clients of one bucket: the mover, and the other client, whose storage calls the test
// watches, so that the mover can act between the other's check of a folder's pointer and its
// write of it (the write-back of a change in that folder).
struct WriteBackRace {
    WriteBackRace()
    {
        disktest::SetUpClient(mover, moverFolder.Path(), options);
        disktest::SetUpClient(other, otherFolder.Path(), options);
    }
    static void WritesBack(AdvTestDisk& disk) { disk.GetDirectoryCache()->FlushDirtyDirectories(); }
    // The start of the pointer names of `folder`, which stands in `parent` (the mover's listing).
    std::string PointerPrefix(const char* parent, const char* folder)
    {
        std::unique_ptr<DirectoryEntry> above(mover.GetDirectoryEntry(parent));
        std::unique_ptr<DirectoryEntry> entry(mover.GetDirectoryEntry(folder));
        if (above == nullptr || entry == nullptr) {
            return std::string();
        }
        return std::string(above->GetMarker()) + "/" + entry->GetMarker() + "/";
    }
    // The other client writes back; `between` runs once, right before its write of a pointer
    // named `prefix`..., that is after its check. False when no such write came.
    bool OtherWritesBack(const std::string& prefix, const std::function<void()>& between)
    {
        bool ran = false;
        requests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
            if (!ran && operation == "WriteFile" && name.compare(0, prefix.size(), prefix) == 0) {
                ran = true;
                between();
            }
        };
        WritesBack(other);
        requests.beforeCall = nullptr;
        return ran;
    }

    disktest::ShortRetryWaits waits;
    disktest::SettableClock clock{kStart};
    MemoryStorageRequest store;
    FaultInjectingStorageRequest requests{store};
    const disktest::ClientOptions options = ClientWithCheckInterval(static_cast<int32_t>(kInterval));
    testutil::TempDir moverFolder;
    testutil::TempDir otherFolder;
    AdvTestDisk mover{&store};
    AdvTestDisk other{&requests};
};

// The other client's write-back of a folder it wrote into checks the folder's pointer (has
// anyone changed the folder since it was listed?) and then writes it, which tells the others.
// A change the mover makes and writes back between the two is not seen by the check, and the
// write covers the mover's: the other client's listing must still show that change once it is
// checked again, rather than count as current for good.
TEST(WriteBackRaceTest, AChangeWrittenBackBetweenTheOthersCheckAndWriteIsListedAfterTheNextCheck)
{
    WriteBackRace race;
    AdvTestDisk& mover = race.mover;
    AdvTestDisk& other = race.other;
    mover.CreateDirectory("/S", 0);
    mover.CreateDirectory("/S/p3", 0);
    mover.CreateDirectory("/S/p3/p2", 0);
    Write(mover, "/S/p3/mine", "the mover's file");
    WriteBackRace::WritesBack(mover);
    for (AdvTestDisk* disk : {&mover, &other}) {
        ASSERT_EQ("p3/", Names(*disk, "/S"));
        ASSERT_EQ("mine p2/", Names(*disk, "/S/p3"));
    }
    const std::string folderPointers = race.PointerPrefix("/S", "/S/p3");
    ASSERT_FALSE(folderPointers.empty());

    race.clock.Advance(10);
    Write(other, "/S/p3/theirs", "the other client's file");
    // The mover moves p2 out of the folder and writes its change back.
    ASSERT_TRUE(race.OtherWritesBack(folderPointers, [&] {
        race.clock.Advance(1);
        mover.CopyMovePath("/S/p3/p2", "/S/p2", false, true, false, 0);
        WriteBackRace::WritesBack(mover);
        race.clock.Advance(1);
    }));

    race.clock.Advance(kInterval + 1);
    EXPECT_EQ("p2/ p3/", Names(other, "/S"));
    EXPECT_EQ("mine theirs", Names(other, "/S/p3"));
    EXPECT_EQ("mine theirs", Names(mover, "/S/p3"));
}

// The other client's write-back of a folder it wrote into checks the folder's name and then
// writes it; when the mover moves the folder away between the two, the write puts the old name
// back, and every client that lists the old parent shows the folder at both places. The
// mover's pass, which looks at the names its moves left, finds that one written back and
// removes it, and writes back the folder it stood in: no client shows the folder twice, also
// after the mover moved the folder's old parent into it (the two folders would hold each
// other). When a third client has moved the folder back to that name before the write landed,
// the name is all that leads to the folder, and it stays; also when the mover's pass comes while
// the third client's move stands between its steps (the new name written, the one it leaves not
// yet removed), when both names still lead to the root.
TEST(WriteBackRaceTest, AFolderNameWrittenBackAfterTheFolderMovedAwayGoesAgain)
{
    enum class Then { Nothing, OldParentMovedIntoIt, MovedBackByAThirdClient, PassWhileAThirdClientMovesItBack };
    const struct {
        const char* label;
        Then then;
        // What every client shows afterwards: each folder looked at, with its names.
        std::vector<std::pair<const char*, const char*>> shown;
    } cases[] = {
        {"left as it is", Then::Nothing, {{"/S", "p1/ p3/"}, {"/S/p3", ""}, {"/S/p1", "mine theirs"}}},
        {"its old parent moved into it",
         Then::OldParentMovedIntoIt,
         {{"/S", "p1/"}, {"/S/p1", "mine p3/ theirs"}, {"/S/p1/p3", ""}}},
        {"moved back by a third client",
         Then::MovedBackByAThirdClient,
         {{"/S", "p3/"}, {"/S/p3", "p1/"}, {"/S/p3/p1", "mine theirs"}}},
        {"the mover's pass while a third client moves it back",
         Then::PassWhileAThirdClientMovesItBack,
         {{"/S", "p3/"}, {"/S/p3", "p1/"}, {"/S/p3/p1", "mine theirs"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WriteBackRace race;
        AdvTestDisk& mover = race.mover;
        AdvTestDisk& other = race.other;
        mover.CreateDirectory("/S", 0);
        mover.CreateDirectory("/S/p3", 0);
        mover.CreateDirectory("/S/p3/p1", 0);
        Write(mover, "/S/p3/p1/mine", "the mover's file");
        WriteBackRace::WritesBack(mover);
        for (AdvTestDisk* disk : {&mover, &other}) {
            ASSERT_EQ("p3/", Names(*disk, "/S"));
            ASSERT_EQ("p1/", Names(*disk, "/S/p3"));
            ASSERT_EQ("mine", Names(*disk, "/S/p3/p1"));
        }
        const std::string folderPointer = race.PointerPrefix("/S/p3", "/S/p3/p1");
        ASSERT_FALSE(folderPointer.empty());

        race.clock.Advance(10);
        Write(other, "/S/p3/p1/theirs", "the other client's file");
        // The mover moves the folder out of p3 and writes its change back; a third client may
        // move it back then, so that the other's write lands on the name the folder stands at.
        testutil::TempDir thirdFolder;
        FaultInjectingStorageRequest thirdRequests{race.store};
        AdvTestDisk third(&thirdRequests);
        disktest::SetUpClient(third, thirdFolder.Path(), race.options);
        // Holds the third client's move before it removes the name it leaves.
        threadtest::Gate secondStep;
        std::atomic<bool> atSecondStep{false};
        std::thread thirdMove;
        const bool wroteBack = race.OtherWritesBack(folderPointer, [&] {
            race.clock.Advance(1);
            mover.CopyMovePath("/S/p3/p1", "/S/p1", false, true, false, 0);
            WriteBackRace::WritesBack(mover);
            race.clock.Advance(1);
            if (c.then == Then::MovedBackByAThirdClient) {
                EXPECT_EQ(0, disktest::ThrownCode([&] { third.CopyMovePath("/S/p1", "/S/p3/p1", false, true, false, 0); }));
                WriteBackRace::WritesBack(third);
                race.clock.Advance(1);
            }
            if (c.then == Then::PassWhileAThirdClientMovesItBack) {
                const std::string leftPointer = race.PointerPrefix("/S", "/S/p1");
                ASSERT_FALSE(leftPointer.empty());
                thirdRequests.beforeCall = [&, leftPointer](int, const std::string& operation, const std::string& name) {
                    if (operation == "DeleteFile" && name.compare(0, leftPointer.size(), leftPointer) == 0) {
                        atSecondStep = true;
                        secondStep.Pass();
                    }
                };
                thirdMove = std::thread([&] {
                    EXPECT_EQ(0, disktest::ThrownCode([&] { third.CopyMovePath("/S/p1", "/S/p3/p1", false, true, false, 0); }));
                });
                EXPECT_TRUE(threadtest::WaitUntil([&] { return atSecondStep.load(); }));
            }
        });
        if (thirdMove.joinable()) {
            // The other's write has landed on the name the third client has just written.
            race.clock.Advance(kLookAgainSeconds + 1);
            mover.FinishPendingReplaces();
            secondStep.Open();
            thirdMove.join();
            thirdRequests.beforeCall = nullptr;
            WriteBackRace::WritesBack(third);
            race.clock.Advance(1);
        }
        ASSERT_TRUE(wroteBack);
        third.Shutdown();
        if (c.then == Then::OldParentMovedIntoIt) {
            mover.CopyMovePath("/S/p3", "/S/p1/p3", false, true, false, 0);
            WriteBackRace::WritesBack(mover);
        }

        // The mover's pass after its next queued operation.
        race.clock.Advance(kLookAgainSeconds + 1);
        mover.FinishPendingReplaces();
        race.clock.Advance(kInterval + 1);
        testutil::TempDir freshFolder;
        AdvTestDisk fresh(&race.store);
        disktest::SetUpClient(fresh, freshFolder.Path(), race.options);
        for (const auto& folderShown : c.shown) {
            EXPECT_EQ(folderShown.second, Names(fresh, folderShown.first)) << "a fresh client, " << folderShown.first;
            EXPECT_EQ(folderShown.second, Names(other, folderShown.first)) << "the other client, " << folderShown.first;
            EXPECT_EQ(folderShown.second, Names(mover, folderShown.first)) << "the mover, " << folderShown.first;
        }
    }
}

}  // namespace
