// What a 2.0 disk shows when the store carries out a request after its failure was reported
// (the fault injector's "applied late" and "applied when released" kinds) or carries it out and
// loses the answer: a file's pointer that lands after the user's next write of the file, a
// failed overwrite whose pointer lands while other clients list and check, what is put into one
// of two folders of one name that two clients made, one entry under two names (a move between
// or cut between its two steps, a late attribute change), and a password change whose key file
// lands late.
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
#include <stdexcept>
#include <string>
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
using disktest::ScratchBase;
using disktest::ThrownCode;
using disktest::Write;
typedef FaultInjectingStorageRequest::Fault Fault;

const int64_t kStartTime = 1700200000;
const char* const kPassword = "late password";
const char* const kArchive = "/~VersionArchive";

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
    // `stale`: its cached listings are never checked against the store (a client that listed a
    // moment before another client changed the folder).
    AdvTestDisk& Open(bool faulty, bool archive = false, bool encryptNames = false, bool stale = false)
    {
        folders.emplace_back(new testutil::TempDir(ScratchBase()));
        disks.emplace_back(new AdvTestDisk(faulty ? static_cast<BaseStorageRequest*>(&requests) : &store));
        return Configure(*disks.back(), folders.back()->Path(), archive, encryptNames, stale);
    }

    // The same client started again: a new disk object on the cache folder of `disk`.
    AdvTestDisk& Restart(AdvTestDisk& disk, bool faulty)
    {
        for (size_t i = 0; i < disks.size(); ++i) {
            if (disks[i].get() == &disk) {
                const bool archive = disk.Disk()->archiveFlag.value != 0;
                disks[i].reset();
                disks[i].reset(new AdvTestDisk(faulty ? static_cast<BaseStorageRequest*>(&requests) : &store));
                return Configure(*disks[i], folders[i]->Path(), archive, false, false);
            }
        }
        throw std::logic_error("not a client of this test");
    }

    AdvTestDisk& Configure(AdvTestDisk& disk, const std::string& folder, bool archive, bool encryptNames, bool stale)
    {
        if (stale) {
            disk.Disk()->cacheCheckInterval.value = 1000000;
        }
        disk.Disk()->archiveFlag.value = archive ? 3 : 0;
        disk.Disk()->deltaUpdates.value = false;
        disk.Disk()->uploadResume.value = false;
        if (encryptNames) {
            disk.Disk()->encryptionKey.value = kPassword;
        }
        disk.SetConnectionFailureCheckForTesting([] {});
        disk.Configure(folder);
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
        checkErrors = errors;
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

    // The index of the first call of `change` (run on a copy of the bucket by a fresh client
    // through the injector) whose journal text ("<operation> <object>") `wanted` picks; 0 for
    // none.
    int FirstCall(const std::function<void(AdvTestDisk&)>& change, const std::function<bool(const std::string&)>& wanted)
    {
        const auto before = store.Snapshot();
        int found = 0;
        {
            AdvTestDisk& dry = Open(true);
            requests.Arm(Fault::None, 0);
            change(dry);
            for (const std::string& line : requests.Journal()) {
                const size_t space = line.find(' ');
                if (found == 0 && wanted(line.substr(space + 1))) {
                    found = std::stoi(line.substr(0, space));
                }
            }
        }
        store.Restore(before);
        return found;
    }

    // Builds the disk: folders are given as "/", files with their text.
    void Build(const std::map<std::string, std::string>& names)
    {
        AdvTestDisk& builder = Open(false);
        for (const auto& name : names) {
            if (name.second == "/") {
                builder.CreateDirectory(name.first.c_str(), 0);
            } else {
                Write(builder, name.first.c_str(), name.second);
            }
        }
    }

    disktest::SettableClock clock;
    MemoryStorageRequest store;
    FaultInjectingStorageRequest requests;
    std::vector<std::unique_ptr<testutil::TempDir>> folders;
    std::vector<std::unique_ptr<AdvTestDisk>> disks;
    ThreadSleepFunction previousSleep = nullptr;
    // What the consistency check of the last Look found.
    int checkErrors = -1;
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
// and lost the answer); the user writes B, which succeeds (on the same client or another one);
// then A's pointer lands. Once the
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
        bool otherWritesB = false;  // another client writes B, else the writer of A
    } cases[] = {
        {"held, overwrite, another client writes B", Fault::ApplyHeld, false, false, false, false, true},
        {"held, new file, another client writes B, archive on", Fault::ApplyHeld, true, false, true, false, true},
        {"late, overwrite, another client writes B", Fault::ApplyLate, false, true, false, false, true},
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
        AdvTestDisk& writerOfB = c.otherWritesB ? Open(false, c.archive, c.encryptNames) : writer;
        EXPECT_EQ(0, ThrownCode([&] { Write(writerOfB, path, "version B"); }));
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

// The writer of a failed version A and of the user's later version B is started again before
// A's pointer lands: its record of A outlives the restart, and B keeps the name.
TEST_F(LateApplyTest, TheRecordOfAVersionThatMayStillLandOutlivesARestart)
{
    for (bool newFile : {false, true}) {
        SCOPED_TRACE(newFile ? "new file" : "overwrite");
        store.Restore({});
        const char* path = "/docs/f.txt";
        Build(newFile ? std::map<std::string, std::string>{{"/docs", "/"}}
                      : std::map<std::string, std::string>{{"/docs", "/"}, {path, "version 0"}});
        const int pointerCall =
            NewPointerCall([&](AdvTestDisk& disk) { Write(disk, path, "attempt A"); }, false, false);
        ASSERT_GT(pointerCall, 0);
        AdvTestDisk& writer = Open(true);
        requests.Arm(Fault::ApplyHeld, pointerCall);
        EXPECT_EQ(xRecvDisconnected, ThrownCode([&] { Write(writer, path, "attempt A"); }));
        requests.Disarm();
        EXPECT_EQ(0, ThrownCode([&] { Write(writer, path, "version B"); }));

        AdvTestDisk& restarted = Restart(writer, true);
        EXPECT_TRUE(requests.ApplyLateChange());
        restarted.FinishPendingReplaces();
        EXPECT_EQ("version B", Read(restarted, path));

        const std::map<std::string, std::string> names{{"/docs", "/"}, {path, "version B"}};
        const auto pictures = Look(false);
        ExpectWhole(pictures.first, names, "before the check");
        ExpectWhole(pictures.second, names, "after the check");
    }
}

// The write-back queue asks the disk to finish what it recorded after every operation. A
// version that may still land waits up to ten minutes for its pointer; meanwhile the queue
// writes many files into its folder (a bulk copy). The folder is listed from the store at most
// once per interval, not after every operation: the calls stay linear in the files written.
TEST_F(LateApplyTest, AVersionThatMayStillLandDoesNotListItsFolderAfterEveryOperation)
{
    const int kFiles = 600;
    Build({{"/bulk", "/"}});
    const int pointerCall = NewPointerCall([&](AdvTestDisk& disk) { Write(disk, "/bulk/0.txt", "0"); }, false, false);
    ASSERT_GT(pointerCall, 0);
    AdvTestDisk& writer = Open(true);
    requests.Arm(Fault::ApplyHeld, pointerCall);
    EXPECT_EQ(xRecvDisconnected, ThrownCode([&] { Write(writer, "/bulk/0.txt", "0"); }));
    requests.Disarm();
    writer.FinishPendingReplaces();

    // A copy writes ten small files a second; the store's clock follows that, not each call.
    int listings = 0;
    int writes = 0;
    store.beforeOperation = [&](const std::string& operation, const std::string&) {
        listings += operation == "GetObjectListCB" ? 1 : 0;
    };
    for (int i = 1; i <= kFiles; ++i) {
        const std::string path = "/bulk/" + std::to_string(i) + ".txt";
        Write(writer, path.c_str(), "data");
        ++writes;
        writer.FinishPendingReplaces();
        if (i % 10 == 0) {
            clock.Advance(1);
        }
    }
    EXPECT_EQ(kFiles, writes);
    // Sixty seconds of copying: the folder is looked at again about twice, not 600 times.
    EXPECT_LT(listings, 10) << listings << " listings for " << kFiles << " files";
    store.beforeOperation = [this](const std::string&, const std::string&) { clock.Advance(1); };
    EXPECT_TRUE(requests.ApplyLateChange());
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
        // The queue's pass after a while (a record its writer looked at a moment ago waits).
        clock.Advance(60);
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
// A folder made twice by two clients: one of the two is empty

// Two clients each make /c; a third lists the root while both are empty (one of them is left
// out of its listing, nothing is deleted), or runs a consistency check (which removes an empty
// one). The maker of either /c still holds its marker: what it then puts into /c -- a new file,
// a subfolder, a file moved in -- is listed and read at /c, also after the check.
TEST_F(LateApplyTest, WhatTheMakerOfAnEmptyTwinFolderPutsIntoItIsShown)
{
    enum class Put { NewFile, Subfolder, MovedIn };
    const struct {
        const char* label;
        Put put;
        bool thirdChecks;       // the third client runs a check, else lists the root
        bool duringTheRemoval;  // the maker puts it between the check's look and its delete
        bool olderPuts;         // the maker of the older /c puts it, else that of the newer
    } cases[] = {
        {"a new file into the older, after a listing", Put::NewFile, false, false, true},
        {"a new file into the newer, after a listing", Put::NewFile, false, false, false},
        {"a subfolder into the older, after a listing", Put::Subfolder, false, false, true},
        {"a file moved into the older, after a listing", Put::MovedIn, false, false, true},
        {"a subfolder into the older, after a check", Put::Subfolder, true, false, true},
        {"a new file into the newer, after a check", Put::NewFile, true, false, false},
        {"a new file, between the check's look and its delete", Put::NewFile, true, true, true},
        {"a new file into the newer, between the check's look and its delete", Put::NewFile, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        Build({{"/m.txt", "moved"}});
        AdvTestDisk& first = Open(false, false, false, true);
        AdvTestDisk& second = Open(false, false, false, true);
        EXPECT_FALSE(first.PathExists("/c"));
        EXPECT_FALSE(second.PathExists("/c"));
        first.CreateDirectory("/c", 0);
        clock.Advance(5);
        second.CreateDirectory("/c", 0);
        AdvTestDisk& maker = c.olderPuts ? first : second;
        std::map<std::string, std::string> names{{"/c", "/"}, {"/m.txt", "moved"}};
        auto putIt = [&] {
            switch (c.put) {
                case Put::NewFile:
                    Write(maker, "/c/a.txt", "a in c");
                    names["/c/a.txt"] = "a in c";
                    break;
                case Put::Subfolder:
                    maker.CreateDirectory("/c/s", 0);
                    names["/c/s"] = "/";
                    break;
                case Put::MovedIn:
                    maker.CopyMovePath("/m.txt", "/c/m.txt", false, true, false, 0);
                    names.erase("/m.txt");
                    names["/c/m.txt"] = "moved";
                    break;
            }
        };
        auto put = [&] {
            std::string message;
            EXPECT_EQ(0, ThrownCode(putIt, &message)) << message;
        };

        AdvTestDisk& third = Open(true);
        requests.Arm(Fault::None, 0);
        bool wasPut = false;
        if (c.duringTheRemoval) {
            // Only a twin older than a late change can take is removed.
            clock.Advance(700);
            requests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
                if (!wasPut && operation == "DeleteFile" && name.find("/dir/c") != std::string::npos) {
                    wasPut = true;
                    put();
                }
            };
        }
        if (c.thirdChecks) {
            int errors = 0, fixed = 0, files = 0, directories = 0;
            third.RunConsistencyCheck(errors, fixed, files, directories);
        } else {
            Picture seen;
            Collect(third, "", seen);
            EXPECT_EQ((std::map<std::string, std::string>{{"/c", "/"}, {"/m.txt", "moved"}}), seen.paths);
        }
        requests.beforeCall = nullptr;
        if (c.duringTheRemoval) {
            EXPECT_TRUE(wasPut);
        } else {
            put();
        }

        const auto pictures = Look(false);
        ExpectWhole(pictures.first, names, "before the check");
        ExpectWhole(pictures.second, names, "after the check");
    }
}

// ---------------------------------------------------------------------------------------------
// One entry under two names: a move is two steps (its new pointer, then the old one deleted)

bool IsPointerDelete(const std::string& call)
{
    return call.compare(0, 11, "DeleteFile ") == 0 && call.compare(11, 6, "FILES/") != 0;
}

bool IsPointerWrite(const std::string& call)
{
    return call.compare(0, 10, "WriteFile ") == 0 && call.compare(10, 6, "FILES/") != 0;
}

// Another client lists every folder while a change stands between its new pointer and the
// next step: a file renamed in its folder, a folder renamed with its files, a file moved into
// another folder, an editor's save through a temporary file renamed over the file, and an
// overwrite, with the old version kept in the archive and without. Listing is a read: the change ends as it
// began, every file reads whole at its new name only, for a fresh client before and after the
// check, and a version the change archived is in the archive.
TEST_F(LateApplyTest, AListingBetweenTheTwoStepsOfAMoveLeavesTheMovedEntry)
{
    typedef std::map<std::string, std::string> Names;
    const struct {
        const char* label;
        Names before;
        const char* from;  // null: `to` is written over with "new text"
        const char* to;
        bool overwrite;
        Names after;
        const char* archived = nullptr;  // the archive is on and keeps this version
    } cases[] = {
        {"a file renamed in its folder", {{"/d", "/"}, {"/d/a.txt", "alpha"}}, "/d/a.txt", "/d/b.txt", false,
         {{"/d", "/"}, {"/d/b.txt", "alpha"}}},
        {"a folder renamed with its files",
         {{"/d", "/"}, {"/d/a.txt", "alpha"}, {"/d/b.txt", "beta"}},
         "/d",
         "/c",
         false,
         {{"/c", "/"}, {"/c/a.txt", "alpha"}, {"/c/b.txt", "beta"}}},
        {"a file moved into another folder", {{"/d", "/"}, {"/e", "/"}, {"/d/a.txt", "alpha"}}, "/d/a.txt",
         "/e/a.txt", false, {{"/d", "/"}, {"/e", "/"}, {"/e/a.txt", "alpha"}}},
        {"a save through a temporary file", {{"/doc.txt", "old text"}, {"/doc.txt.tmp", "new text"}}, "/doc.txt.tmp",
         "/doc.txt", true, {{"/doc.txt", "new text"}}},
        {"an overwrite, archive on", {{"/f.txt", "old text"}}, nullptr, "/f.txt", true, {{"/f.txt", "new text"}},
         "old text"},
        {"an overwrite", {{"/f.txt", "old text"}}, nullptr, "/f.txt", true, {{"/f.txt", "new text"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        Build(c.before);
        AdvTestDisk& mover = Open(true, c.archived != nullptr);
        EXPECT_TRUE(mover.PathExists(c.from != nullptr ? c.from : c.to));
        requests.Arm(Fault::None, 0);
        // At the first call on a pointer after the change's own new pointer.
        bool newPointer = false;
        bool listed = false;
        requests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
            const std::string call = operation + " " + name;
            if (!newPointer) {
                newPointer = IsPointerWrite(call);
            } else if (!listed && (IsPointerWrite(call) || IsPointerDelete(call))) {
                listed = true;
                Picture meanwhile;
                Collect(Open(false), "", meanwhile);
                EXPECT_TRUE(meanwhile.unreadable.empty());
            }
        };
        EXPECT_EQ(0, ThrownCode([&] {
                      if (c.from != nullptr) {
                          mover.CopyMovePath(c.from, c.to, c.overwrite, true, false, 0);
                      } else {
                          Write(mover, c.to, "new text");
                      }
                  }));
        requests.beforeCall = nullptr;
        EXPECT_TRUE(listed);

        const auto pictures = Look(false);
        ExpectWhole(pictures.first, c.after, "before the check");
        ExpectWhole(pictures.second, c.after, "after the check");
        if (c.archived != nullptr) {
            EXPECT_EQ(1u, pictures.second.Archived().count(c.archived));
        }
    }
}

// A client whose listing is older than another client's move deletes the old name: the entry
// lives on at the name it was moved to, readable.
TEST_F(LateApplyTest, ADeleteThroughAStaleListingKeepsTheEntryMovedAway)
{
    for (const char* to : {"/e/a.txt", "/d/b.txt"}) {
        SCOPED_TRACE(to);
        store.Restore({});
        Build({{"/d", "/"}, {"/e", "/"}, {"/d/a.txt", "alpha"}});
        clock.Advance(60);
        AdvTestDisk& stale = Open(false, false, false, true);
        EXPECT_TRUE(stale.PathExists("/d/a.txt"));
        AdvTestDisk& mover = Open(false);
        mover.CopyMovePath("/d/a.txt", to, false, true, false, 0);
        ThrownCode([&] { stale.Delete("/d/a.txt", 0, nullptr); });

        const std::map<std::string, std::string> names{{"/d", "/"}, {"/e", "/"}, {to, "alpha"}};
        const auto pictures = Look(false);
        ExpectWhole(pictures.first, names, "before the check");
        ExpectWhole(pictures.second, names, "after the check");
    }
}

// One entry stands under two names in two folders (a move cut between its two steps; an
// attribute change whose pointer the store carries out after the file moved on). Deleting one
// name leaves the other readable.
TEST_F(LateApplyTest, DeletingOneOfTwoNamesInTwoFoldersKeepsTheOther)
{
    const struct {
        const char* label;
        bool heldAttributeChange;  // else the move is cut between its steps
        const char* deleted;
        const char* kept;
    } cases[] = {
        {"a cut move, its new name deleted", false, "/e/a.txt", "/d/a.txt"},
        {"a late attribute change, its name deleted", true, "/d/a.txt", "/e/a.txt"},
        {"a late attribute change, the moved name deleted", true, "/e/a.txt", "/d/a.txt"},
    };
    const CStr attributes = CStr("mode") + '\0' + "600" + '\0';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        Build({{"/d", "/"}, {"/e", "/"}, {"/d/a.txt", "alpha"}});
        // The file is moved a while after it was written.
        clock.Advance(60);
        auto move = [](AdvTestDisk& disk) { disk.CopyMovePath("/d/a.txt", "/e/a.txt", false, true, false, 0); };
        auto chmod = [&](AdvTestDisk& disk) { disk.SetFileAttributes("/d/a.txt", attributes, 0); };
        AdvTestDisk& client = Open(true);
        if (c.heldAttributeChange) {
            const int call = FirstCall(chmod, &IsPointerWrite);
            ASSERT_GT(call, 0);
            requests.Arm(Fault::ApplyHeld, call);
            EXPECT_NE(0, ThrownCode([&] { chmod(client); }));
            requests.Disarm();
            EXPECT_EQ(0, ThrownCode([&] { move(client); }));
            EXPECT_TRUE(requests.ApplyLateChange());
        } else {
            const int call = FirstCall(move, &IsPointerDelete);
            ASSERT_GT(call, 0);
            requests.Arm(Fault::StorageDown, call);
            EXPECT_NE(0, ThrownCode([&] { move(client); }));
            requests.Disarm();
        }
        {
            AdvTestDisk& both = Open(false);
            ASSERT_EQ("alpha", Read(both, "/d/a.txt"));
            ASSERT_EQ("alpha", Read(both, "/e/a.txt"));
            EXPECT_EQ(0, ThrownCode([&] { both.Delete(c.deleted, 0, nullptr); }));
        }
        const std::map<std::string, std::string> names{{"/d", "/"}, {"/e", "/"}, {c.kept, "alpha"}};
        const auto pictures = Look(false);
        ExpectWhole(pictures.first, names, "before the check");
        ExpectWhole(pictures.second, names, "after the check");
    }
}

// A client whose listing still shows a folder at its old place writes a new file into it after
// another client moved the folder: the file lands in the folder where it is now, and the folder
// is listed under its new parent only.
TEST_F(LateApplyTest, AFileWrittenThroughAStaleListingOfAMovedFolderGoesWhereTheFolderIs)
{
    Build({{"/p1", "/"}, {"/p2", "/"}, {"/p1/F", "/"}, {"/p1/F/x.txt", "x"}});
    AdvTestDisk& stale = Open(false, false, false, true);
    EXPECT_TRUE(stale.PathExists("/p1/F/x.txt"));
    Open(false).CopyMovePath("/p1/F", "/p2/F", false, true, false, 0);
    EXPECT_EQ(0, ThrownCode([&] { Write(stale, "/p1/F/new.txt", "new"); }));

    const std::map<std::string, std::string> names{
        {"/p1", "/"}, {"/p2", "/"}, {"/p2/F", "/"}, {"/p2/F/x.txt", "x"}, {"/p2/F/new.txt", "new"}};
    const auto pictures = Look(false);
    ExpectWhole(pictures.first, names, "before the check");
    ExpectWhole(pictures.second, names, "after the check");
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
        // Each fault is a disk of its own: the last one's key file write, which this process
        // keeps in mind while the store may still carry it out, is past that window.
        clock.Advance(3600);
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
// fresh client finds the entry, with everything in it, back at /a; also when the mover was
// restarted after the first move or after the move back.
TEST_F(LateApplyTest, AHeldRemovalOfAMovesOldNameThatLandsAfterTheMoveBackLosesNothing)
{
    enum class RestartAt { Never, BeforeTheMoveBack, AfterTheMoveBack };
    const std::map<std::string, std::string> whole{
        {"/a", "/"}, {"/a/F", "/"}, {"/a/F/1.txt", "one"}, {"/a/F/2.txt", "two"}, {"/b", "/"}};
    const struct {
        const char* label;
        const char* moved;
        const char* away;
        RestartAt restart;
    } cases[] = {
        {"a folder with files", "/a/F", "/b/F", RestartAt::Never},
        {"a file", "/a/F/1.txt", "/b/1.txt", RestartAt::Never},
        {"a folder with files, the mover restarted before the move back", "/a/F", "/b/F", RestartAt::BeforeTheMoveBack},
        {"a file, the mover restarted after the move back", "/a/F/1.txt", "/b/1.txt", RestartAt::AfterTheMoveBack},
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
            removal = requests.FirstCall("DeleteFile");
            store.Restore(before);
        }
        ASSERT_GT(removal, 0);

        AdvTestDisk* mover = &Open(true);
        requests.Arm(Fault::ApplyHeld, removal);
        mover->CopyMovePath(c.moved, c.away, false, true, false, 0);
        EXPECT_TRUE(requests.Fired());
        requests.Disarm();
        if (c.restart == RestartAt::BeforeTheMoveBack) {
            mover = &Restart(*mover, true);
        }
        mover->CopyMovePath(c.away, c.moved, false, true, false, 0);
        if (c.restart == RestartAt::AfterTheMoveBack) {
            mover = &Restart(*mover, true);
        }
        EXPECT_TRUE(requests.ApplyLateChange());
        mover->FinishPendingReplaces();

        const auto pictures = Look(false);
        ExpectWhole(pictures.first, whole, "before the check");
        ExpectWhole(pictures.second, whole, "after the check");
    }
}

// A rename in one folder cut off between its steps leaves both names there, the older hidden
// behind the newer, and the write-back queue's attempt, finding the rename done, removes the
// older one. That removal loses its answer and is held; the user renames the entry back to the
// older name (the very pointer name the held removal deletes) before it lands. After the
// mover's next pass the entry, with everything in it, stands at that name; also when the mover
// was restarted in between.
TEST_F(LateApplyTest, AHeldRemovalOfAnOlderNameThatLandsAfterTheRenameBackLosesNothing)
{
    const std::map<std::string, std::string> whole{
        {"/a", "/"}, {"/a/F", "/"}, {"/a/F/1.txt", "one"}, {"/a/f.txt", "eff"}};
    const struct {
        const char* label;
        const char* older;
        const char* shown;
        bool restart;
    } cases[] = {
        {"a file", "/a/f.txt", "/a/r.txt", false},
        {"a folder with a file", "/a/F", "/a/G", false},
        {"a file, the mover restarted after the rename back", "/a/f.txt", "/a/r.txt", true},
    };
    // The index of the first removal that `run` makes, from a run on a copy of the bucket.
    auto firstRemoval = [&](AdvTestDisk& disk, const std::function<void()>& run) {
        const auto before = store.Snapshot();
        disk.ClearDirectoryCache();
        requests.Arm(Fault::None, 0);
        disktest::ThrownCode(run);
        const int removal = requests.FirstCall("DeleteFile");
        store.Restore(before);
        disk.ClearDirectoryCache();
        return removal;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        AdvTestDisk& setup = Open(false);
        setup.CreateDirectory("/a", 0);
        setup.CreateDirectory("/a/F", 0);
        Write(setup, "/a/F/1.txt", "one");
        Write(setup, "/a/f.txt", "eff");

        AdvTestDisk* mover = &Open(true);
        const auto rename = [&] { mover->CopyMovePath(c.older, c.shown, false, true, false, 0); };
        const int renameRemoval = firstRemoval(*mover, rename);
        ASSERT_GT(renameRemoval, 0);
        requests.Arm(Fault::StorageDown, renameRemoval);
        EXPECT_NE(0, disktest::ThrownCode(rename));
        requests.Disarm();

        const auto removeOlder = [&] { mover->RemoveOlderNameOfEntry(c.older, c.shown); };
        const int olderRemoval = firstRemoval(*mover, removeOlder);
        ASSERT_GT(olderRemoval, 0) << "the older name was not removed";
        requests.Arm(Fault::ApplyHeld, olderRemoval);
        EXPECT_NE(0, disktest::ThrownCode(removeOlder));
        EXPECT_TRUE(requests.Fired());
        requests.Disarm();

        EXPECT_EQ(0, disktest::ThrownCode([&] { mover->CopyMovePath(c.shown, c.older, false, true, false, 0); }));
        if (c.restart) {
            mover = &Restart(*mover, true);
        }
        EXPECT_TRUE(requests.ApplyLateChange());
        mover->FinishPendingReplaces();

        const auto pictures = Look(false);
        ExpectWhole(pictures.first, whole, "before the check");
        ExpectWhole(pictures.second, whole, "after the check");
    }
}

}  // namespace

namespace {

// A folder or a file moved into a sibling folder whose new pointer's write lost its answer (the
// move writes it again and stands), then deleted: the first write, landing afterwards, brings
// nothing back once the mover has looked again, also after a restart in between.
TEST_F(LateApplyTest, AHeldPointerOfAMoveThatLandsAfterTheEntryWasDeletedBringsNothingBack)
{
    const struct {
        const char* label;
        const char* moved;
        const char* to;
        bool restart;
    } cases[] = {
        {"a folder", "/a/F", "/b/F", false},
        {"a folder, the mover restarted", "/a/F", "/b/F", true},
        {"a file", "/a/F/1.txt", "/b/1.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        Build({{"/a", "/"}, {"/a/F", "/"}, {"/b", "/"}, {"/a/F/1.txt", "one"}});
        auto move = [&](AdvTestDisk& disk) { disk.CopyMovePath(c.moved, c.to, false, true, false, 0); };
        const int call = FirstCall(move, &IsPointerWrite);
        ASSERT_GT(call, 0);
        AdvTestDisk* mover = &Open(true);
        requests.Arm(Fault::ApplyHeld, call);
        EXPECT_EQ(0, ThrownCode([&] { move(*mover); }));
        EXPECT_TRUE(requests.Fired());
        requests.Disarm();
        EXPECT_EQ(0, ThrownCode([&] { mover->Delete(c.to, 0, nullptr); }));
        mover->FinishPendingReplaces();
        if (c.restart) {
            mover = &Restart(*mover, true);
        }
        EXPECT_TRUE(requests.ApplyLateChange());
        clock.Advance(60);
        mover->FinishPendingReplaces();

        std::map<std::string, std::string> names{{"/a", "/"}, {"/b", "/"}};
        if (std::string(c.moved) != "/a/F") {
            names["/a/F"] = "/";
        }
        const auto pictures = Look(false);
        ExpectWhole(pictures.first, names, "before the check");
        ExpectWhole(pictures.second, names, "after the check");
    }
}

}  // namespace

namespace {

// The passes of a client's write-back queue, run until no write or delete sent before can land
// any more.
void PassesPastTheLateLandingWindow(AdvTestDisk& disk, disktest::SettableClock& clock)
{
    for (int pass = 0; pass < 25; ++pass) {
        clock.Advance(31);
        disk.FinishPendingReplaces();
    }
}

// What another client does at a call stands only while the case that set it runs (a failed
// assertion leaves the case early).
struct BeforeCallScope {
    FaultInjectingStorageRequest& requests;
    ~BeforeCallScope() { requests.beforeCall = nullptr; }
};

// /f/a is renamed to /f/b. The write of b loses its answer (it landed), and the removal of a
// never reaches the store: the storage goes down there, or the client is killed there. The
// write-back queue tries again: the folder shows the entry at b, so the attempt takes the move
// for done and removes the older name a -- at once, or on a later attempt when that removal is
// refused or carried out with its answer lost. Removing a must leave b alone: through every
// pass of the mover, past the window in which an earlier write could land, a fresh client reads
// the file at /f/b, and the check finds nothing to repair.
TEST_F(LateApplyTest, ARenameFoundDoneOnItsRetryKeepsItsNewName)
{
    const struct {
        const char* label;
        bool killed;         // the client is started again before the retry
        Fault removalFault;  // on the retry's removal of a (None: it succeeds)
    } cases[] = {
        {"storage down", false, Fault::None},
        {"storage down, the retry's removal refused", false, Fault::Refuse},
        {"storage down, the retry's removal's answer lost", false, Fault::LoseAnswer},
        {"killed", true, Fault::None},
        {"killed, the retry's removal refused", true, Fault::Refuse},
        {"killed, the retry's removal's answer lost", true, Fault::LoseAnswer},
    };
    const std::map<std::string, std::string> renamed{{"/f", "/"}, {"/f/b", "the content"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        Build({{"/f", "/"}, {"/f/a", "the content"}});
        const auto rename = [](AdvTestDisk& disk) { disk.CopyMovePath("/f/a", "/f/b", false, true, false, 0); };
        const int newPointerCall = FirstCall(rename, &IsPointerWrite);
        ASSERT_GT(newPointerCall, 0);

        AdvTestDisk* mover = &Open(true);
        requests.Arm(Fault::LoseAnswer, newPointerCall);
        const BeforeCallScope scope{requests};
        std::string newPointer;
        bool cut = false;
        requests.beforeCall = [&](int index, const std::string& operation, const std::string& name) {
            if (newPointer.empty() && index == newPointerCall) {
                newPointer = name;
            } else if (!cut && operation == "GetObjectEtag" && name == newPointer) {
                // The mover finds b stored; nothing after this reaches the store.
                cut = true;
                requests.Arm(Fault::StorageDown, 1);
            }
        };
        EXPECT_NE(0, ThrownCode([&] { rename(*mover); }));
        requests.beforeCall = nullptr;
        ASSERT_TRUE(cut);
        ASSERT_EQ(0u, requests.FiredCall().find("DeleteFile ")) << requests.FiredCall();
        const std::string oldPointer = requests.FiredCall().substr(strlen("DeleteFile "));
        requests.Disarm();
        if (c.killed) {
            mover = &Restart(*mover, true);
        }

        // The queue's attempts, as it runs a move whose source has gone with the moved entry
        // standing at the destination.
        bool faulted = c.removalFault == Fault::None;
        bool removing = false;
        requests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
            // The removal reads the older name's tag right before it deletes that name.
            if (removing && !faulted && operation == "ReadFile" && name == oldPointer) {
                faulted = true;
                requests.Arm(c.removalFault, 1);
            }
        };
        int attempts = 0;
        for (int failed = 1; failed != 0 && attempts < 3; ++attempts) {
            mover->ClearDirectoryCache();
            std::unique_ptr<DirectoryEntry> source(mover->GetDirectoryEntry("/f/a"));
            std::unique_ptr<DirectoryEntry> moved(mover->GetDirectoryEntry("/f/b"));
            if (source != nullptr || moved == nullptr) {
                ADD_FAILURE() << "the listing shows the older name, or not the new one";
                break;
            }
            removing = true;
            failed = ThrownCode([&] { mover->RemoveOlderNameOfEntry("/f/a", "/f/b"); });
            removing = false;
            mover->FinishPendingReplaces();
        }
        requests.beforeCall = nullptr;
        EXPECT_TRUE(faulted);
        if (c.removalFault != Fault::None) {
            EXPECT_EQ("DeleteFile " + oldPointer, requests.FiredCall());
        }
        EXPECT_LE(attempts, 2);
        PassesPastTheLateLandingWindow(*mover, clock);
        mover->ClearDirectoryCache();
        std::string content;
        EXPECT_EQ(0, ThrownCode([&] { content = Read(*mover, "/f/b"); }));
        EXPECT_EQ("the content", content);

        const auto pictures = Look(false);
        ExpectWhole(pictures.first, renamed, "before the check");
        EXPECT_EQ(0, checkErrors);
        ExpectWhole(pictures.second, renamed, "after the check");
    }
}

}  // namespace

namespace {

// The delete of the empty folder /d loses its answer: the store carries it out right after the
// next call, or whenever the test releases it. The user is told the delete failed and writes
// /d/new.txt and /d/new2.txt, both acknowledged. However late the folder's delete lands --
// between the writes, after them, after a pass of the writer, or after the
// writer was restarted -- the writer's passes keep the folder standing, and a fresh client
// reads both files in it with nothing for the check to repair.
TEST_F(LateApplyTest, WritesIntoAFolderWhoseFailedDeleteLandsLateStayReachable)
{
    enum class Lands { WithTheNextCall, BetweenTheWrites, AfterTheWrites, AfterAPass, AfterARestart };
    const struct {
        const char* label;
        Fault fault;
        Lands lands;
    } cases[] = {
        {"applied late", Fault::ApplyLate, Lands::WithTheNextCall},
        {"held, lands between the writes", Fault::ApplyHeld, Lands::BetweenTheWrites},
        {"held, lands after the writes", Fault::ApplyHeld, Lands::AfterTheWrites},
        {"held, lands after a pass", Fault::ApplyHeld, Lands::AfterAPass},
        {"held, lands after the writer was restarted", Fault::ApplyHeld, Lands::AfterARestart},
    };
    const std::map<std::string, std::string> written{
        {"/d", "/"}, {"/d/new.txt", "new"}, {"/d/new2.txt", "new 2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        Build({{"/d", "/"}});
        const auto remove = [](AdvTestDisk& disk) { disk.Delete("/d", 0, nullptr); };
        const int deleteCall = FirstCall(remove, &IsPointerDelete);
        ASSERT_GT(deleteCall, 0);

        AdvTestDisk* writer = &Open(true);
        requests.Arm(c.fault, deleteCall);
        EXPECT_NE(0, ThrownCode([&] { remove(*writer); }));
        ASSERT_TRUE(requests.Fired());
        ASSERT_EQ(0u, requests.FiredCall().find("DeleteFile ")) << requests.FiredCall();
        requests.Disarm();

        EXPECT_EQ(0, ThrownCode([&] { Write(*writer, "/d/new.txt", "new"); }));
        if (c.lands == Lands::BetweenTheWrites) {
            EXPECT_TRUE(requests.ApplyLateChange());
        }
        EXPECT_EQ(0, ThrownCode([&] { Write(*writer, "/d/new2.txt", "new 2"); }));
        if (c.lands == Lands::AfterTheWrites) {
            EXPECT_TRUE(requests.ApplyLateChange());
        }
        writer->FinishPendingReplaces();
        if (c.lands == Lands::AfterAPass) {
            EXPECT_TRUE(requests.ApplyLateChange());
        }
        if (c.lands == Lands::AfterARestart) {
            writer = &Restart(*writer, true);
            EXPECT_TRUE(requests.ApplyLateChange());
        }
        EXPECT_FALSE(requests.ApplyLateChange());
        PassesPastTheLateLandingWindow(*writer, clock);

        const auto pictures = Look(false);
        ExpectWhole(pictures.first, written, "before the check");
        EXPECT_EQ(0, checkErrors);
        ExpectWhole(pictures.second, written, "after the check");
    }
}

}  // namespace

namespace {

// The record of names whose writes may still land is one row of the cache database, kept from
// one version of the client to the next: a row written before reads as it was meant (each
// state's digit), and is written back byte for byte, in the order of the names, beside a name
// noted since (here a rename whose new pointer lost its answer).
TEST_F(LateApplyTest, TheRecordOfNamesThatMayStillLandKeepsItsBytes)
{
    const char* const kKey = "pointer writes that may still land";
    const std::string stored =
        "1800000000 2 8:!deleted"
        "1800000000 3 12:!folder left"
        "1800000000 1 6:!moved"
        "1800000000 0 9:!standing";
    Build({{"/x.txt", "text"}});
    const auto rename = [](AdvTestDisk& disk) { disk.CopyMovePath("/x.txt", "/y.txt", false, true, false, 0); };
    const int newPointerCall = FirstCall(rename, &IsPointerWrite);
    ASSERT_GT(newPointerCall, 0);

    AdvTestDisk* client = &Open(true);
    client->GetCacheDB()->AddUpdateKeyValue(kKey, stored.c_str());
    client = &Restart(*client, true);
    requests.Arm(Fault::LoseAnswer, newPointerCall);
    EXPECT_EQ(0, ThrownCode([&] { rename(*client); }));
    ASSERT_TRUE(requests.Fired());
    requests.Disarm();

    const std::string newPointer = requests.FiredCall().substr(strlen("WriteFile "));
    CStr row;
    ASSERT_TRUE(client->GetCacheDB()->GetKeyValue(kKey, row));
    const std::string value = row.GetString();
    ASSERT_EQ(stored, value.substr(0, stored.size()));
    const std::string added = value.substr(stored.size());
    const std::string until = added.substr(0, added.find(' '));
    EXPECT_EQ(until + " 0 " + std::to_string(newPointer.size()) + ":" + newPointer, added);
    EXPECT_EQ("text", Read(*client, "/y.txt"));
}

}  // namespace
