// Two clients of one 2.0 disk: one moves a folder into another folder while the other writes
// files into it. The folder's children are named by its marker, so whatever the other client
// wrote is in the moved folder; the mover's listing of the folder at its new place must show it
// once that listing is checked again (the check interval), like any other listing, and the
// other client's write-back of the folder's old name must not put the folder back there.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"

namespace {

using disktest::AdvTestDisk;
using disktest::TextSupplier;

const int64_t kStart = 1700300000;
// The settings' default check interval of both clients' caches.
const int64_t kInterval = 120;

void Write(CorvaneAPI& disk, const char* path, const std::string& data)
{
    TextSupplier supplier(data);
    disk.WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, false, false, nullptr,
                   nullptr, nullptr, 0, nullptr);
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

class MovedListingTest : public ::testing::TestWithParam<MovedListingCase> {
protected:
    static void ShortSleep(unsigned int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

    void SetUp() override
    {
        previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep);
        mover.reset(new AdvTestDisk(&store));
        other.reset(new AdvTestDisk(&store));
        for (AdvTestDisk* disk : {mover.get(), other.get()}) {
            disk->Disk()->archiveFlag.value = 0;
            disk->Disk()->cacheCheckInterval.value = static_cast<int32_t>(kInterval);
            disk->SetConnectionFailureCheckForTesting([] {});
        }
        mover->Configure(moverFolder.Path());
        other->Configure(otherFolder.Path());
    }
    void TearDown() override
    {
        other.reset();
        mover.reset();
        SetThreadSleepFunctionForTesting(previousSleep);
    }

    // A client's changes reach the other's next check of the folder.
    static void WritesBack(AdvTestDisk& disk) { disk.GetDirectoryCache()->FlushDirtyDirectories(); }

    disktest::SettableClock clock{kStart};
    ThreadSleepFunction previousSleep = nullptr;
    MemoryStorageRequest store;
    testutil::TempDir moverFolder;
    testutil::TempDir otherFolder;
    std::unique_ptr<AdvTestDisk> mover;
    std::unique_ptr<AdvTestDisk> other;
};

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
    fresh.Disk()->archiveFlag.value = 0;
    fresh.SetConnectionFailureCheckForTesting([] {});
    fresh.Configure(freshFolder.Path());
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

}  // namespace
