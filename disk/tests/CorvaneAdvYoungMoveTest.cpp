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

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "CVException.h"
#include "DirectoryEntry.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"

namespace {

using disktest::AdvTestDisk;
using disktest::TextCollector;
using disktest::TextSupplier;

const int64_t kStart = 1700300000;

// The disk's retries after a failed call wait only a moment, for the life of the object.
class ShortRetryWaits {
public:
    ShortRetryWaits() : m_Previous(SetThreadSleepFunctionForTesting(&Wait)) {}
    ~ShortRetryWaits() { SetThreadSleepFunctionForTesting(m_Previous); }

private:
    static void Wait(unsigned int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
    ThreadSleepFunction m_Previous;
};

void Write(CorvaneAPI& disk, const char* path, const std::string& data)
{
    TextSupplier supplier(data);
    disk.WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, false, false, nullptr,
                   nullptr, nullptr, 0, nullptr);
}

// What a reader finds at a path: its bytes, "<missing>", or "<failed ...>".
std::string ReadOrWhy(CorvaneAPI& disk, const char* path)
{
    try {
        if (!disk.PathExists(path)) {
            return "<missing>";
        }
        TextCollector collector;
        disk.ReadFile(path, &TextCollector::Collect, &collector, false, true, 0);
        return collector.text;
    } catch (const CVException& e) {
        return std::string("<failed: ") + e.errorDetails.GetString() + ">";
    }
}

void SetUpClient(AdvTestDisk& disk, const std::string& folder)
{
    disk.Disk()->archiveFlag.value = 0;
    disk.Disk()->deltaUpdates.value = false;
    disk.Disk()->uploadResume.value = false;
    disk.SetConnectionFailureCheckForTesting([] {});
    disk.Configure(folder);
}

std::string PointerOf(AdvTestDisk& disk, const char* path)
{
    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path));
    if (entry == nullptr) {
        return std::string();
    }
    return disk.GetObjectNameFromEntry(entry.get()).GetString();
}

size_t CountContents(MemoryStorageRequest& store)
{
    size_t contents = 0;
    for (const std::string& name : store.Names()) {
        contents += name.compare(0, 6, "FILES/") == 0 ? 1 : 0;
    }
    return contents;
}

// A listing of every pointer: one of the prefixes that only a look over the whole bucket uses.
bool IsBucketWideListing(const std::string& journalLine)
{
    static const std::set<std::string> wide = {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                               "9", "a", "b", "c", "d", "e", "f", "ROOT/"};
    const std::string operation = "GetObjectListCB ";
    return journalLine.compare(0, operation.size(), operation) == 0 &&
           wide.count(journalLine.substr(operation.size())) != 0;
}

enum class Act { Delete, SaveOver };
enum class When { BetweenSteps, AfterTheMoverWasCut };

struct YoungMoveCase {
    const char* name;
    Act act;
    When when;
    int64_t writtenBeforeMove;  // seconds between the file's write and its move
};

class CorvaneAdvYoungMoveTest : public ::testing::TestWithParam<YoungMoveCase> {};

TEST_P(CorvaneAdvYoungMoveTest, TheOldNameGoesAndTheMovedFileStaysWhole)
{
    const YoungMoveCase& param = GetParam();
    ShortRetryWaits waits;
    // Every store call takes a second, so that the store's dates step as on a real one.
    disktest::SettableClock clock(kStart);
    MemoryStorageRequest store;
    store.beforeOperation = [&](const std::string&, const std::string&) { clock.Advance(1); };
    FaultInjectingStorageRequest moverRequests(store);
    testutil::TempDir moverFolder;
    testutil::TempDir otherFolder;
    const char* source = "/src/f.txt";
    const char* destination = "/dst/f.txt";

    std::unique_ptr<AdvTestDisk> mover(new AdvTestDisk(&moverRequests));
    SetUpClient(*mover, moverFolder.Path());
    mover->CreateDirectory("/src", 0);
    mover->CreateDirectory("/dst", 0);
    Write(*mover, source, "the moved file");

    // The second client has listed the source folder before the move.
    AdvTestDisk other(&store);
    SetUpClient(other, otherFolder.Path());
    ASSERT_TRUE(other.PathExists(source));
    clock.Advance(param.writtenBeforeMove);

    const std::string oldPointer = PointerOf(*mover, source);
    ASSERT_FALSE(oldPointer.empty());
    auto otherActs = [&]() {
        if (param.act == Act::Delete) {
            other.Delete(source, 0, nullptr);
        } else {
            Write(other, source, "the second client's save");
        }
    };
    // The second client acts when the mover is about to delete the old pointer: the new one
    // stands then. A cut mover stops right there, as a kill or an outage would stop it.
    bool acted = false;
    bool cut = false;
    moverRequests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
        if (cut) {
            CV_THROW(xConnectFailed, "the mover was killed");
        }
        if (!acted && operation == "DeleteFile" && name == oldPointer) {
            acted = true;
            if (param.when == When::AfterTheMoverWasCut) {
                cut = true;
                CV_THROW(xConnectFailed, "the mover was killed");
            }
            otherActs();
        }
    };
    try {
        mover->CopyMovePath(source, destination, false, true, false, 0);
    } catch (const CVException&) {
        EXPECT_EQ(When::AfterTheMoverWasCut, param.when);
    }
    ASSERT_TRUE(acted);
    if (param.when == When::AfterTheMoverWasCut) {
        mover.reset();
        moverRequests.beforeCall = nullptr;
        otherActs();
        // The restarted mover's queue runs the move again.
        mover.reset(new AdvTestDisk(&moverRequests));
        SetUpClient(*mover, moverFolder.Path());
        try {
            mover->FinishPendingReplaces();
            mover->CopyMovePath(source, destination, true, true, false, 0);
        } catch (const CVException&) {
            // The file may stand at its new name already; what the store holds is judged below.
        }
    }
    moverRequests.beforeCall = nullptr;

    // Both clients' passes run once nothing can land any more.
    for (int pass = 0; pass < 2; ++pass) {
        clock.Advance(disktest::kPastTheLateLandingWindow);
        mover->FinishPendingReplaces();
        other.FinishPendingReplaces();
    }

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
        EXPECT_FALSE(IsBucketWideListing(journal[i])) << journal[i];
    }
}

}  // namespace
