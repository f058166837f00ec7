// The late-pointer sweep of the 2.0 layout: a rename, a move into another folder or an
// attribute change of a file, a folder with a file in it or an empty folder, with one of its
// storage calls held by the store (it fails as if the connection dropped, and the store carries
// it out only later), on a plain disk and on one that encrypts names. The change runs on, or is
// tried again once as the write-back queue does; then the user moves the entry on -- renames
// it in its folder, moves it into a third folder, or deletes it -- with the writer's process
// going on or started again in between, or on another machine (another client renames or moves
// the entry on); only then does the held call land, and the writer makes its next pass (the
// write-back queue makes one after every operation).
//
// Then a fresh client lists and reads the whole disk, runs the consistency check, and lists and
// reads again: both times the disk is exactly what the user made -- the entry, with what it
// holds, at the name it was moved on to, or gone when it was deleted, and nothing else changed.
//
// Each call of the change that writes or deletes is a case (a held read only fails, which the
// fault matrix covers). The space is swept by a seeded share by default (tests/support/
// CaseSample.h); CORVANE_TEST_SHARE=1 runs all of it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "CaseSample.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"

namespace {

using disktest::AdvTestDisk;
using disktest::CollectNames;
using disktest::ScratchBase;
using disktest::ThrownCode;
using disktest::Write;
typedef FaultInjectingStorageRequest::Fault Fault;
typedef std::map<std::string, std::string> Names;

const int64_t kStartTime = 1700400000;
const char* const kPassword = "late sweep password";
const double kDefaultShare = 0.05;

bool ChangesTheStore(const std::string& call)
{
    return call.compare(0, 10, "WriteFile ") == 0 || call.compare(0, 11, "DeleteFile ") == 0 ||
           call.compare(0, 9, "CopyFile ") == 0;
}

const Names kBase{{"/d", "/"},        {"/e", "/"},          {"/f", "/"},          {"/d/a.txt", "alpha"},
                  {"/d/F", "/"},      {"/d/F/1.txt", "one"}, {"/d/E", "/"},        {"/e/keep.txt", "kept"}};

// The disk with everything under `from` moved under `to` (nothing: removed).
Names Moved(const Names& names, const std::string& from, const std::string& to)
{
    Names moved;
    for (const auto& name : names) {
        const bool under = name.first == from || name.first.compare(0, from.size() + 1, from + "/") == 0;
        if (!under) {
            moved.insert(name);
        } else if (!to.empty()) {
            moved[to + name.first.substr(from.size())] = name.second;
        }
    }
    return moved;
}

std::string Leaf(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

std::string Parent(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

// The change whose call is held.
struct FirstChange {
    const char* label;
    const char* path;
    const char* movedTo;  // null: an attribute change
};

const FirstChange kFirstChanges[] = {
    {"a file renamed in its folder", "/d/a.txt", "/d/b.txt"},
    {"a file moved into another folder", "/d/a.txt", "/e/a.txt"},
    {"a file's attribute change", "/d/a.txt", nullptr},
    {"a folder renamed in its folder", "/d/F", "/d/G"},
    {"a folder moved into another folder", "/d/F", "/e/F"},
    {"a folder's attribute change", "/d/F", nullptr},
    {"an empty folder moved into another folder", "/d/E", "/e/E"},
};

enum class MoveOn { RenamedInItsFolder, MovedIntoAThirdFolder, Deleted };

// Who moves the entry on.
enum class Mover { Writer, WriterRestarted, AnotherClient, AnotherClientWriterRestarted };

const char* MoverName(Mover mover)
{
    switch (mover) {
        case Mover::Writer:
            return "";
        case Mover::WriterRestarted:
            return ", the writer restarted in between";
        case Mover::AnotherClient:
            return ", by another client";
        case Mover::AnotherClientWriterRestarted:
            return ", by another client, the writer restarted in between";
    }
    return "?";
}

const char* MoveOnName(MoveOn moveOn)
{
    switch (moveOn) {
        case MoveOn::RenamedInItsFolder:
            return "then renamed in its folder";
        case MoveOn::MovedIntoAThirdFolder:
            return "then moved into /f";
        case MoveOn::Deleted:
            return "then deleted";
    }
    return "?";
}

class LatePointerMatrixTest : public ::testing::TestWithParam<bool> {
protected:
    LatePointerMatrixTest() : clock(kStartTime), requests(store)
    {
        store.beforeOperation = [this](const std::string&, const std::string&) { clock.Advance(1); };
    }
    static void NoSleep(unsigned int) {}
    void SetUp() override { previousSleep = SetThreadSleepFunctionForTesting(&NoSleep); }
    void TearDown() override
    {
        disks.clear();
        SetThreadSleepFunctionForTesting(previousSleep);
    }

    bool EncryptsNames() const { return GetParam(); }

    AdvTestDisk& Open(bool faulty, size_t folder = SIZE_MAX)
    {
        if (folder == SIZE_MAX) {
            folders.emplace_back(new testutil::TempDir(ScratchBase()));
            folder = folders.size() - 1;
        }
        disks.emplace_back(new AdvTestDisk(faulty ? static_cast<BaseStorageRequest*>(&requests) : &store));
        AdvTestDisk& disk = *disks.back();
        disk.Disk()->archiveFlag.value = 0;
        disk.Disk()->deltaUpdates.value = false;
        disk.Disk()->uploadResume.value = false;
        if (EncryptsNames()) {
            disk.Disk()->encryptionKey.value = kPassword;
        }
        disk.SetConnectionFailureCheckForTesting([] {});
        disk.Configure(folders[folder]->Path());
        return disk;
    }

    // The writer's process started again: the old disk object goes first.
    AdvTestDisk& Restart(AdvTestDisk* old, size_t folder)
    {
        for (auto& disk : disks) {
            if (disk.get() == old) {
                disk.reset();
            }
        }
        return Open(true, folder);
    }

    void Build()
    {
        store.Restore({});
        disks.clear();
        folders.clear();
        AdvTestDisk& builder = Open(false);
        if (EncryptsNames()) {
            builder.SetBucketPassword("", kPassword, true, nullptr);
        }
        for (const auto& name : kBase) {
            if (name.second == "/") {
                builder.CreateDirectory(name.first.c_str(), 0);
            } else {
                Write(builder, name.first.c_str(), name.second);
            }
        }
        clock.Advance(60);
    }

    Names Picture()
    {
        Names names;
        std::string failure;
        CollectNames(Open(false), "", names, failure);
        EXPECT_EQ("", failure);
        return names;
    }

    disktest::SettableClock clock;
    MemoryStorageRequest store;
    FaultInjectingStorageRequest requests;
    std::vector<std::unique_ptr<testutil::TempDir>> folders;
    std::vector<std::unique_ptr<AdvTestDisk>> disks;
    ThreadSleepFunction previousSleep = nullptr;
};

TEST_P(LatePointerMatrixTest, AHeldCallLandingAfterTheEntryMovedOnChangesNothingTheUserSees)
{
    const CStr mode = CStr("mode") + '\0' + "600" + '\0';
    corvane_test::CaseSample sample(kDefaultShare);
    SCOPED_TRACE(sample.Describe());
    for (const FirstChange& first : kFirstChanges) {
        auto change = [&](AdvTestDisk& disk) {
            if (first.movedTo != nullptr) {
                disk.CopyMovePath(first.path, first.movedTo, false, true, false, 0);
            } else {
                disk.SetFileAttributes(first.path, mode, 0);
            }
        };
        const std::string current = first.movedTo != nullptr ? first.movedTo : first.path;
        // The calls of the change that write or delete, from a run without faults.
        std::vector<std::pair<int, std::string>> calls;
        Build();
        {
            AdvTestDisk& dry = Open(true);
            requests.Arm(Fault::None, 0);
            change(dry);
            for (const std::string& line : requests.Journal()) {
                const size_t space = line.find(' ');
                if (ChangesTheStore(line.substr(space + 1))) {
                    calls.emplace_back(std::stoi(line.substr(0, space)), line.substr(space + 1));
                }
            }
        }
        ASSERT_FALSE(calls.empty()) << first.label;
        for (size_t i = 0; i < calls.size(); ++i) {
            for (MoveOn moveOn : {MoveOn::RenamedInItsFolder, MoveOn::MovedIntoAThirdFolder, MoveOn::Deleted}) {
                for (Mover mover : {Mover::Writer, Mover::WriterRestarted, Mover::AnotherClient,
                                    Mover::AnotherClientWriterRestarted}) {
                    const bool byAnotherClient =
                        mover == Mover::AnotherClient || mover == Mover::AnotherClientWriterRestarted;
                    // Not another client's delete: once the held write has landed, nothing on the
                    // store tells the writer's pass a name deleted elsewhere from its own earlier
                    // write landing over its last one.
                    if (byAnotherClient && moveOn == MoveOn::Deleted) {
                        continue;
                    }
                    if (!sample.Take(i == 0 && (mover == Mover::Writer || mover == Mover::AnotherClient) &&
                                     moveOn == MoveOn::RenamedInItsFolder)) {
                        continue;
                    }
                    SCOPED_TRACE(std::string(first.label) + ", " + MoveOnName(moveOn) + MoverName(mover) +
                                 "; held call " + std::to_string(calls[i].first) + " (" + calls[i].second + ")");
                    Build();
                    const size_t writerFolder = folders.size();
                    folders.emplace_back(new testutil::TempDir(ScratchBase()));
                    AdvTestDisk* writer = &Open(true, writerFolder);
                    requests.Arm(Fault::ApplyHeld, calls[i].first);
                    if (ThrownCode([&] { change(*writer); }) != 0) {
                        requests.Disarm();
                        // The write-back queue tries the change again.
                        ASSERT_EQ(0, ThrownCode([&] { change(*writer); }));
                    }
                    requests.Disarm();
                    ASSERT_TRUE(requests.Fired());
                    if (mover == Mover::WriterRestarted || mover == Mover::AnotherClientWriterRestarted) {
                        writer = &Restart(writer, writerFolder);
                    }
                    AdvTestDisk* movedBy = byAnotherClient ? &Open(false) : writer;
                    std::string last;
                    const int moved = ThrownCode([&] {
                        switch (moveOn) {
                            case MoveOn::RenamedInItsFolder:
                                last = Parent(current) + "/moved-" + Leaf(current);
                                movedBy->CopyMovePath(current.c_str(), last.c_str(), false, true, false, 0);
                                break;
                            case MoveOn::MovedIntoAThirdFolder:
                                last = "/f/" + Leaf(current);
                                movedBy->CopyMovePath(current.c_str(), last.c_str(), false, true, false, 0);
                                break;
                            case MoveOn::Deleted:
                                movedBy->Delete(current.c_str(), 0, nullptr);
                                break;
                        }
                    });
                    ASSERT_EQ(0, moved);
                    requests.ApplyLateChange();
                    clock.Advance(60);
                    writer->FinishPendingReplaces();

                    const Names expected = Moved(kBase, first.path, last);
                    EXPECT_EQ(expected, Picture()) << "before the check";
                    int errors = 0, fixed = 0, files = 0, directories = 0;
                    Open(false).RunConsistencyCheck(errors, fixed, files, directories);
                    EXPECT_EQ(expected, Picture()) << "after the check";
                    if (HasFailure()) {
                        return;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, LatePointerMatrixTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("EncryptedNames") : std::string("PlainNames");
                         });

}  // namespace
