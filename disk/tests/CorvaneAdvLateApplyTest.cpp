// What a 2.0 disk shows when the store carries out a request after its failure was reported
// (the fault injector's "applied late" and "applied when released" kinds) or carries it out and
// loses the answer: a file's pointer that lands after the user's next write of the file, a
// failed overwrite whose pointer lands while other clients list and check, a file written into
// a folder that another client's listing removed as an empty twin, and a password change whose
// key file lands late.
//
// Every case ends the same way: a fresh client lists and reads the whole disk, runs the
// consistency check, and lists and reads again; every acknowledged file must read whole at its
// path, and no name may appear that the user did not make (the archive of old versions aside).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "CVException.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "KeyFileManager.h"
#include "KeyManager.h"
#include "MemoryStorageRequest.h"

namespace {

using disktest::AdvTestDisk;
using disktest::ThrownCode;
typedef FaultInjectingStorageRequest::Fault Fault;

const int64_t kStartTime = 1700200000;
const char* const kPassword = "late password";
const char* const kArchive = "/~VersionArchive";

// Each client opens a cache database: in memory-backed folders where the machine has them, so
// that the cases are not paced by the disk's write-back.
const char* ScratchBase()
{
    static const char* base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    return base;
}

bool InArchive(const std::string& path)
{
    return path == kArchive || path.compare(0, strlen(kArchive) + 1, std::string(kArchive) + "/") == 0;
}

// A disk's names with the content of each file ("/" for a folder); what could not be read.
struct Picture {
    std::map<std::string, std::string> paths;
    std::set<std::string> unreadable;
    std::string failure;

    // Without the archive of old versions.
    std::map<std::string, std::string> UserNames() const
    {
        std::map<std::string, std::string> names;
        for (const auto& entry : paths) {
            if (!InArchive(entry.first)) {
                names.insert(entry);
            }
        }
        return names;
    }
    // The contents kept in the archive.
    std::multiset<std::string> Archived() const
    {
        std::multiset<std::string> kept;
        for (const auto& entry : paths) {
            if (InArchive(entry.first) && entry.second != "/") {
                kept.insert(entry.second);
            }
        }
        return kept;
    }
};

void Collect(CorvaneAPI& disk, const std::string& directory, Picture& picture)
{
    const std::vector<disktest::ListedEntry> entries = disktest::ListFolder(disk, directory, picture.failure);
    for (const disktest::ListedEntry& file : entries) {
        if (file.directory) {
            continue;
        }
        disktest::TextCollector collector;
        try {
            disk.ReadFile(file.path.c_str(), &disktest::TextCollector::Collect, &collector, true, true, 0);
            picture.paths[file.path] = collector.text;
        } catch (const CVException&) {
            picture.paths[file.path] = "";
            picture.unreadable.insert(file.path);
        }
    }
    for (const disktest::ListedEntry& folder : entries) {
        if (folder.directory) {
            picture.paths[folder.path] = "/";
            Collect(disk, folder.path, picture);
        }
    }
}

void Write(CorvaneAPI& disk, const char* path, const std::string& data)
{
    disktest::TextSupplier supplier(data);
    disk.WriteFile(path, static_cast<int64_t>(data.size()), &disktest::TextSupplier::Supply, &supplier, false, false,
                   nullptr, nullptr, nullptr, 0, nullptr);
}

std::string Read(CorvaneAPI& disk, const char* path)
{
    disktest::TextCollector collector;
    disk.ReadFile(path, &disktest::TextCollector::Collect, &collector, true, true, 0);
    return collector.text;
}

// One bucket in memory, every call a second later than the one before, reached directly or
// through the fault injector; clients with caches of their own.
class LateApplyTest : public ::testing::Test {
protected:
    LateApplyTest() : clock(kStartTime), requests(store)
    {
        store.beforeOperation = [this](const std::string&, const std::string&) { clock.Advance(1); };
    }
    // The pauses between attempts (a read-back, a listing tried again) are not waited out.
    static void NoSleep(unsigned int) {}
    void SetUp() override { previousSleep = SetThreadSleepFunctionForTesting(&NoSleep); }
    void TearDown() override
    {
        disks.clear();
        SetThreadSleepFunctionForTesting(previousSleep);
    }

    // A client of the bucket (through the injector when `faulty`).
    AdvTestDisk& Open(bool faulty, bool archive = false, bool encryptNames = false)
    {
        folders.emplace_back(new testutil::TempDir(ScratchBase()));
        disks.emplace_back(new AdvTestDisk(faulty ? static_cast<BaseStorageRequest*>(&requests) : &store));
        AdvTestDisk& disk = *disks.back();
        disk.Disk()->archiveFlag.value = archive ? 3 : 0;
        disk.Disk()->deltaUpdates.value = false;
        disk.Disk()->uploadResume.value = false;
        if (encryptNames) {
            disk.Disk()->encryptionKey.value = kPassword;
        }
        disk.SetConnectionFailureCheckForTesting([] {});
        disk.Configure(folders.back()->Path());
        return disk;
    }

    void EncryptNames()
    {
        AdvTestDisk& builder = Open(false);
        builder.SetBucketPassword("", kPassword, true, nullptr);
    }

    // What a fresh client shows, and after its consistency check.
    std::pair<Picture, Picture> Look(bool encryptNames)
    {
        AdvTestDisk& viewer = Open(false, false, encryptNames);
        Picture before;
        Collect(viewer, "", before);
        int errors = 0, fixed = 0, files = 0, directories = 0;
        viewer.RunConsistencyCheck(errors, fixed, files, directories);
        AdvTestDisk& checked = Open(false, false, encryptNames);
        Picture after;
        Collect(checked, "", after);
        return {before, after};
    }

    // The index of the call that writes the new pointer of `write`, run on a copy of the bucket
    // by a fresh client through the injector: the first pointer written after new content.
    int NewPointerCall(const std::function<void(AdvTestDisk&)>& write, bool archive, bool encryptNames)
    {
        const auto before = store.Snapshot();
        int found = 0;
        {
            AdvTestDisk& dry = Open(true, archive, encryptNames);
            requests.Arm(Fault::None, 0);
            write(dry);
            bool contentWritten = false;
            for (const std::string& line : requests.Journal()) {
                const size_t space = line.find(' ');
                const std::string call = line.substr(space + 1);
                if (call.compare(0, 16, "WriteFile FILES/") == 0) {
                    contentWritten = true;
                } else if (contentWritten && call.compare(0, 10, "WriteFile ") == 0 && found == 0) {
                    found = std::stoi(line.substr(0, space));
                }
            }
        }
        store.Restore(before);
        return found;
    }

    disktest::SettableClock clock;
    MemoryStorageRequest store;
    FaultInjectingStorageRequest requests;
    std::vector<std::unique_ptr<testutil::TempDir>> folders;
    std::vector<std::unique_ptr<AdvTestDisk>> disks;
    ThreadSleepFunction previousSleep = nullptr;
};

void ExpectWhole(const Picture& picture, const std::map<std::string, std::string>& names, const char* when)
{
    SCOPED_TRACE(when);
    EXPECT_EQ("", picture.failure);
    EXPECT_TRUE(picture.unreadable.empty()) << *picture.unreadable.begin();
    EXPECT_EQ(names, picture.UserNames());
}

// ---------------------------------------------------------------------------------------------
// A file's pointer that lands after the user's next write of the file

// Write A of a file fails at its new pointer (the store carries it out later, or carried it out
// and lost the answer); the user writes B, which succeeds; then A's pointer lands. Once the
// writer has looked again (its pass over what it recorded), B, the user's last successful
// write, holds the name in every listing -- the writer's, a fresh client's, before and after
// the consistency check -- and the failed A leaves no name of its own behind, also when
// another client's listing put B aside in between.
TEST_F(LateApplyTest, APointerLandingAfterALaterWriteDoesNotTakeTheName)
{
    const struct {
        const char* label;
        Fault fault;
        bool newFile;          // A and B create the file; else they replace "version 0"
        bool otherListsFirst;  // another client lists once A has landed, before the writer's pass
        bool archive;
        bool encryptNames;
    } cases[] = {
        {"held, overwrite", Fault::ApplyHeld, false, false, false, false},
        {"held, overwrite, another client lists first", Fault::ApplyHeld, false, true, false, false},
        {"held, new file", Fault::ApplyHeld, true, false, false, false},
        {"held, new file, another client lists first", Fault::ApplyHeld, true, true, false, false},
        {"held, overwrite, archive on, names encrypted", Fault::ApplyHeld, false, true, true, true},
        {"late, overwrite", Fault::ApplyLate, false, true, false, false},
        {"late, new file", Fault::ApplyLate, true, true, false, false},
        {"answer lost, overwrite", Fault::LoseAnswer, false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        if (c.encryptNames) {
            EncryptNames();
        }
        const char* path = "/docs/f.txt";
        {
            AdvTestDisk& builder = Open(false, false, c.encryptNames);
            builder.CreateDirectory("/docs", 0);
            if (!c.newFile) {
                Write(builder, path, "version 0");
            }
        }
        const int pointerCall =
            NewPointerCall([&](AdvTestDisk& disk) { Write(disk, path, "attempt A"); }, c.archive, c.encryptNames);
        ASSERT_GT(pointerCall, 0);

        AdvTestDisk& writer = Open(true, c.archive, c.encryptNames);
        requests.Arm(c.fault, pointerCall);
        const int failed = ThrownCode([&] { Write(writer, path, "attempt A"); });
        ASSERT_TRUE(requests.Fired());
        EXPECT_EQ(0u, requests.FiredCall().find("WriteFile ")) << requests.FiredCall();
        EXPECT_EQ(c.fault == Fault::LoseAnswer ? 0 : xRecvDisconnected, failed);
        requests.Disarm();
        EXPECT_EQ(0, ThrownCode([&] { Write(writer, path, "version B"); }));
        EXPECT_EQ(c.fault == Fault::ApplyHeld, requests.ApplyLateChange());

        if (c.otherListsFirst) {
            // Until the writer looks again, the pointer that landed last may hold the name; the
            // other version is put aside, never lost.
            AdvTestDisk& other = Open(false, false, c.encryptNames);
            Picture meanwhile;
            Collect(other, "", meanwhile);
            EXPECT_TRUE(meanwhile.unreadable.empty());
            EXPECT_EQ(1u, meanwhile.paths.count(path));
        }
        writer.FinishPendingReplaces();
        writer.ClearDirectoryCache();
        EXPECT_EQ("version B", Read(writer, path));

        const std::map<std::string, std::string> names{{"/docs", "/"}, {path, "version B"}};
        const auto pictures = Look(c.encryptNames);
        ExpectWhole(pictures.first, names, "before the check");
        ExpectWhole(pictures.second, names, "after the check");
        if (c.archive && !c.newFile) {
            EXPECT_EQ(1u, pictures.second.Archived().count("version 0"));
        }
    }
}

// An overwrite fails at its new pointer and the user does not try again; the pointer lands, and
// another client lists the folder or checks the disk before the writer does anything: that
// client puts the older version aside under "<name>-<marker>". The writer's recorded replace
// still resolves the pair once it looks again: the name the listing made goes, whichever
// client's listing or check met the two pointers first.
TEST_F(LateApplyTest, AFailedOverwriteWhosePointerLandsLateLeavesNoNameOfItsOwn)
{
    const struct {
        const char* label;
        Fault fault;
        bool writerListsBeforeItLands;  // the writer lists the folder while the pointer is held
        bool otherChecks;               // the other client runs a consistency check, else lists
        bool archive;
    } cases[] = {
        {"late, another client checks", Fault::ApplyLate, false, true, false},
        {"late, another client lists", Fault::ApplyLate, false, false, false},
        {"held, the writer lists meanwhile, another client checks", Fault::ApplyHeld, true, true, false},
        {"held, another client lists, archive on", Fault::ApplyHeld, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        const char* path = "/f.txt";
        {
            AdvTestDisk& builder = Open(false);
            Write(builder, path, "version 0");
            Write(builder, "/keep.txt", "kept");
        }
        const int pointerCall =
            NewPointerCall([&](AdvTestDisk& disk) { Write(disk, path, "attempt A"); }, c.archive, false);
        ASSERT_GT(pointerCall, 0);

        AdvTestDisk& writer = Open(true, c.archive);
        requests.Arm(c.fault, pointerCall);
        EXPECT_EQ(xRecvDisconnected, ThrownCode([&] { Write(writer, path, "attempt A"); }));
        requests.Disarm();
        if (c.writerListsBeforeItLands) {
            EXPECT_EQ("version 0", Read(writer, path));
        }
        requests.ApplyLateChange();
        {
            AdvTestDisk& other = Open(false);
            if (c.otherChecks) {
                int errors = 0, fixed = 0, files = 0, directories = 0;
                other.RunConsistencyCheck(errors, fixed, files, directories);
            } else {
                Picture seen;
                Collect(other, "", seen);
                EXPECT_TRUE(seen.unreadable.empty());
            }
        }
        writer.FinishPendingReplaces();

        // The late pointer replaced version 0 as the recorded replace says; with the archive on,
        // version 0 is kept there.
        const std::map<std::string, std::string> names{{"/keep.txt", "kept"}, {path, "attempt A"}};
        const auto pictures = Look(false);
        ExpectWhole(pictures.first, names, "before the check");
        ExpectWhole(pictures.second, names, "after the check");
        if (c.archive) {
            EXPECT_EQ(1u, pictures.second.Archived().count("version 0"));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A folder made twice, and removed as an empty twin while its maker writes into it

// Two clients each make /c; a third lists the root while both are empty and removes one of
// them. The client that made the removed one still holds its marker: a file it writes into /c,
// after the removal or between the third client's count and its delete, is listed and read at
// /c/a.txt, also after the consistency check.
TEST_F(LateApplyTest, AFileWrittenIntoAnEmptyTwinFolderStaysVisible)
{
    const struct {
        const char* label;
        bool duringTheRemoval;  // the write lands between the third client's count and delete
        bool olderWrites;       // the maker of the older /c writes (the one the listing removes)
    } cases[] = {
        {"after the removal, into the removed twin", false, true},
        {"after the removal, into the kept twin", false, false},
        {"between count and delete, into the removed twin", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        AdvTestDisk& first = Open(false);
        AdvTestDisk& second = Open(false);
        EXPECT_FALSE(first.PathExists("/c"));
        EXPECT_FALSE(second.PathExists("/c"));
        first.CreateDirectory("/c", 0);
        clock.Advance(5);
        second.CreateDirectory("/c", 0);
        EXPECT_TRUE(first.PathExists("/c"));
        EXPECT_TRUE(second.PathExists("/c"));
        AdvTestDisk& maker = c.olderWrites ? first : second;

        AdvTestDisk& third = Open(true);
        requests.Arm(Fault::None, 0);
        bool written = false;
        if (c.duringTheRemoval) {
            requests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
                if (!written && operation == "DeleteFile" && name.find("/dir/c") != std::string::npos) {
                    written = true;
                    Write(maker, "/c/a.txt", "a in c");
                }
            };
        }
        Picture seen;
        Collect(third, "", seen);
        requests.beforeCall = nullptr;
        if (!c.duringTheRemoval) {
            EXPECT_EQ((std::map<std::string, std::string>{{"/c", "/"}}), seen.paths);
            Write(maker, "/c/a.txt", "a in c");
        } else {
            EXPECT_TRUE(written);
        }
        EXPECT_EQ("a in c", Read(maker, "/c/a.txt"));

        const std::map<std::string, std::string> names{{"/c", "/"}, {"/c/a.txt", "a in c"}};
        const auto pictures = Look(false);
        ExpectWhole(pictures.first, names, "before the check");
        ExpectWhole(pictures.second, names, "after the check");
    }
}

// ---------------------------------------------------------------------------------------------
// A password change whose key file lands late

class LatePasswordChangeTest : public LateApplyTest {
protected:
    // A disk with the password "old pw" and a file encrypted under its content key.
    void MakeEncryptedDisk()
    {
        AdvTestDisk& writer = Open(false);
        writer.SetBucketPassword("", "old pw", false, nullptr);
        Write(writer, "/a.txt", "alpha");
        contentKey = writer.GetKeyManager()->GetEncryptionKey();
    }

    // Only `password` opens the disk, with the same content key, and the file reads back.
    void ExpectDiskOpensWith(const char* password, const char* refused)
    {
        SCOPED_TRACE(password);
        KeyManager keys;
        EXPECT_EQ(0, ThrownCode(
                         [&] { KeyFileManager(&keys, "", nullptr, &store, "x-amz-meta-").SetupKeyManager(password); }));
        EXPECT_EQ(contentKey, keys.GetEncryptionKey());
        KeyManager other;
        EXPECT_EQ(xIncorrectBucketPassword,
                  ThrownCode([&] { KeyFileManager(&other, "", nullptr, &store, "x-amz-meta-").ReadKeyFile(refused); }));
        folders.emplace_back(new testutil::TempDir(ScratchBase()));
        disks.emplace_back(new AdvTestDisk(&store));
        disks.back()->Disk()->archiveFlag.value = 0;
        disks.back()->Disk()->encryptionKey.value = password;
        disks.back()->Configure(folders.back()->Path());
        EXPECT_EQ("alpha", Read(*disks.back(), "/a.txt"));
    }

    // The call of a password change that writes "0.key".
    int KeyFileWriteCall()
    {
        const auto before = store.Snapshot();
        KeyManager keys;
        KeyFileManager manager(&keys, "", nullptr, &requests, "x-amz-meta-");
        requests.Arm(Fault::None, 0);
        manager.SetBucketPassword("old pw", "new pw", false, nullptr);
        int found = 0;
        for (const std::string& line : requests.Journal()) {
            const size_t space = line.find(' ');
            if (line.substr(space + 1) == "WriteFile 0.key" && found == 0) {
                found = std::stoi(line.substr(0, space));
            }
        }
        store.Restore(before);
        return found;
    }

    CStr contentKey;
};

// The store carries out the key file's write after its failure (right after the read-back, or
// only when released), or carries it out and loses the answer: the change is reported as done,
// and only the new password opens the disk, also once a held write lands.
TEST_F(LatePasswordChangeTest, AKeyFileThatLandsLateIsAChangeReportedDone)
{
    for (Fault fault : {Fault::ApplyLate, Fault::ApplyHeld, Fault::LoseAnswer}) {
        SCOPED_TRACE(FaultInjectingStorageRequest::FaultName(fault));
        store.Restore({});
        MakeEncryptedDisk();
        const int writeCall = KeyFileWriteCall();
        ASSERT_GT(writeCall, 0);
        KeyManager keys;
        KeyFileManager manager(&keys, "", nullptr, &requests, "x-amz-meta-");
        requests.Arm(fault, writeCall);
        EXPECT_EQ(0, ThrownCode([&] { manager.SetBucketPassword("old pw", "new pw", false, nullptr); }));
        EXPECT_EQ("WriteFile 0.key", requests.FiredCall());
        requests.Disarm();
        EXPECT_EQ(fault == Fault::ApplyHeld, requests.ApplyLateChange());
        EXPECT_EQ(contentKey, keys.GetEncryptionKey());
        ExpectDiskOpensWith("new pw", "old pw");
    }
}

// Neither write of the key file is confirmed (the second one refused): the failure says that the
// change may still take effect, not that it failed. When the first write then lands, the
// same change tried again succeeds instead of calling the old password incorrect.
TEST_F(LatePasswordChangeTest, AnUnconfirmedChangeSaysSoAndATryAgainFindsItDone)
{
    MakeEncryptedDisk();
    const int writeCall = KeyFileWriteCall();
    ASSERT_GT(writeCall, 0);
    KeyManager keys;
    KeyFileManager manager(&keys, "", nullptr, &requests, "x-amz-meta-");
    store.beforeOperation = [&](const std::string& operation, const std::string& name) {
        clock.Advance(1);
        if (operation == "WriteFile" && name == "0.key") {
            CV_THROW(xConnectFailed, "refused by the test");
        }
    };
    requests.Arm(Fault::ApplyHeld, writeCall);
    std::string message;
    EXPECT_NE(0, ThrownCode([&] { manager.SetBucketPassword("old pw", "new pw", false, nullptr); }, &message));
    EXPECT_NE(std::string::npos, message.find("may still take effect")) << message;
    store.beforeOperation = [&](const std::string&, const std::string&) { clock.Advance(1); };
    requests.Disarm();
    ASSERT_TRUE(requests.ApplyLateChange());

    KeyManager again;
    EXPECT_EQ(0, ThrownCode([&] {
                  KeyFileManager(&again, "", nullptr, &store, "x-amz-meta-")
                      .SetBucketPassword("old pw", "new pw", false, nullptr);
              }));
    EXPECT_EQ(contentKey, again.GetEncryptionKey());
    ExpectDiskOpensWith("new pw", "old pw");
    // A wrong old password with a new one that does not open the disk is still refused.
    EXPECT_EQ(xIncorrectBucketPassword, ThrownCode([&] {
                  KeyFileManager(&again, "", nullptr, &store, "x-amz-meta-")
                      .SetBucketPassword("old pw", "third pw", false, nullptr);
              }));
}

// ---------------------------------------------------------------------------------------------
// A move's removal of its old name that lands after the entry was moved back there

// A folder with files, or a file, is moved from /a to /b; the removal of its old name loses its
// answer and is held in flight, and the mover's check and second try succeed. The user moves it
// back, which writes a pointer under the very name the held removal deletes; then that removal
// lands. After the mover's next pass (the write-back queue makes one after each operation), a
// fresh client finds the entry, with everything in it, back at /a.
TEST_F(LateApplyTest, AHeldRemovalOfAMovesOldNameThatLandsAfterTheMoveBackLosesNothing)
{
    const struct {
        const char* label;
        const char* moved;
        const char* away;
        std::map<std::string, std::string> names;
    } cases[] = {
        {"a folder with files",
         "/a/F",
         "/b/F",
         {{"/a", "/"}, {"/a/F", "/"}, {"/a/F/1.txt", "one"}, {"/a/F/2.txt", "two"}, {"/b", "/"}}},
        {"a file", "/a/F/1.txt", "/b/1.txt",
         {{"/a", "/"}, {"/a/F", "/"}, {"/a/F/1.txt", "one"}, {"/a/F/2.txt", "two"}, {"/b", "/"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        AdvTestDisk& setup = Open(false);
        setup.CreateDirectory("/a", 0);
        setup.CreateDirectory("/a/F", 0);
        setup.CreateDirectory("/b", 0);
        Write(setup, "/a/F/1.txt", "one");
        Write(setup, "/a/F/2.txt", "two");

        // The call that removes the old name, from a run on a copy of the bucket.
        int removal = 0;
        {
            const auto before = store.Snapshot();
            AdvTestDisk& dry = Open(true);
            requests.Arm(Fault::None, 0);
            dry.CopyMovePath(c.moved, c.away, false, true, false, 0);
            for (const std::string& line : requests.Journal()) {
                const size_t space = line.find(' ');
                if (removal == 0 && line.compare(space + 1, 11, "DeleteFile ") == 0) {
                    removal = std::stoi(line.substr(0, space));
                }
            }
            store.Restore(before);
        }
        ASSERT_GT(removal, 0);

        AdvTestDisk& mover = Open(true);
        requests.Arm(Fault::ApplyHeld, removal);
        mover.CopyMovePath(c.moved, c.away, false, true, false, 0);
        EXPECT_TRUE(requests.Fired());
        requests.Disarm();
        mover.CopyMovePath(c.away, c.moved, false, true, false, 0);
        EXPECT_TRUE(requests.ApplyLateChange());
        mover.FinishPendingReplaces();

        const auto pictures = Look(false);
        ExpectWhole(pictures.first, c.names, "before the check");
        ExpectWhole(pictures.second, c.names, "after the check");
    }
}

}  // namespace
