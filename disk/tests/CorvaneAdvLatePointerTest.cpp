// A write whose answer was lost and that the store carries out only after the user changed the
// same thing again, on this machine or another: a pointer write of a rename, a move or an
// attribute change landing after the user moved the entry on (the fault injector's "applied when
// released" kind): the name it brings back is a name its writer has left. It is never what a
// listing or the consistency check prefers, on any client, and the writer's next pass takes it
// away, also when the writer was started again in between. Nothing the user renamed comes back
// under its old name, nothing under the current name is lost, and a folder's children stay in
// the folder. And the key file's write of a password change landing after another machine
// changed the password again: that second change waits instead of being undone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "CacheDB.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "KeyFileManager.h"
#include "KeyManager.h"
#include "MemoryStorageRequest.h"

namespace {

using disktest::AdvTestDisk;
using disktest::CollectNames;
using disktest::ScratchBase;
using disktest::ThrownCode;
using disktest::Write;
typedef FaultInjectingStorageRequest::Fault Fault;
typedef std::map<std::string, std::string> Names;

const int64_t kStartTime = 1700300000;

bool IsPointerWrite(const std::string& call)
{
    return call.compare(0, 10, "WriteFile ") == 0 && call.compare(10, 6, "FILES/") != 0;
}

// One bucket in memory, every call a second later than the one before; clients with caches of
// their own, reaching it directly or through the fault injector.
class LatePointerTest : public ::testing::Test {
protected:
    LatePointerTest() : clock(kStartTime), requests(store)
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

    AdvTestDisk& Open(bool faulty)
    {
        folders.emplace_back(new testutil::TempDir(ScratchBase()));
        disks.emplace_back(new AdvTestDisk(faulty ? static_cast<BaseStorageRequest*>(&requests) : &store));
        return Configure(*disks.back(), folders.back()->Path());
    }

    // The same client started again on its cache folder.
    AdvTestDisk& Restart(AdvTestDisk& disk)
    {
        for (size_t i = 0; i < disks.size(); ++i) {
            if (disks[i].get() == &disk) {
                disks[i].reset();
                disks[i].reset(new AdvTestDisk(&requests));
                return Configure(*disks[i], folders[i]->Path());
            }
        }
        throw std::logic_error("not a client of this test");
    }

    AdvTestDisk& Configure(AdvTestDisk& disk, const std::string& folder)
    {
        disk.Disk()->archiveFlag.value = 0;
        disk.Disk()->deltaUpdates.value = false;
        disk.Disk()->uploadResume.value = false;
        disk.SetConnectionFailureCheckForTesting([] {});
        disk.Configure(folder);
        return disk;
    }

    void Build(const Names& names)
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

    // What a fresh client lists and reads.
    Names Fresh()
    {
        Names names;
        std::string failure;
        CollectNames(Open(false), "", names, failure);
        EXPECT_EQ("", failure);
        return names;
    }

    // A fresh client's consistency check.
    void Check()
    {
        int errors = 0, fixed = 0, files = 0, directories = 0;
        Open(false).RunConsistencyCheck(errors, fixed, files, directories);
    }

    // The index of the first pointer write of `change`, run on a copy of the bucket by a fresh
    // client through the injector.
    int FirstPointerWrite(const std::function<void(AdvTestDisk&)>& change)
    {
        const auto before = store.Snapshot();
        int found = 0;
        {
            AdvTestDisk& dry = Open(true);
            requests.Arm(Fault::None, 0);
            change(dry);
            for (const std::string& line : requests.Journal()) {
                const size_t space = line.find(' ');
                if (found == 0 && IsPointerWrite(line.substr(space + 1))) {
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

// The first change's pointer write loses its answer and is held in flight (the change writes it
// again and stands); the second change moves the entry on; then the held write lands. A fresh
// client, the writer and the check all keep the entry at the second change's name: before the
// writer's next pass where the landed name shares a folder with the current one (the naming
// rule), and everywhere once the writer has looked again. Also with the writer started again
// between the two changes, and with another client's check run before the writer's pass.
TEST_F(LatePointerTest, AHeldPointerLandingAfterTheEntryMovedOnBringsNoOldNameBack)
{
    const CStr mode = CStr("mode") + '\0' + "600" + '\0';
    typedef std::function<void(AdvTestDisk&)> Change;
    auto move = [](const char* from, const char* to) -> Change {
        return [=](AdvTestDisk& disk) { disk.CopyMovePath(from, to, false, true, false, 0); };
    };
    auto chmod = [&](const char* path) -> Change {
        return [=](AdvTestDisk& disk) { disk.SetFileAttributes(path, mode, 0); };
    };
    const Names base{{"/d", "/"}, {"/e", "/"}, {"/f", "/"}, {"/d/a.txt", "alpha"},
                     {"/d/F", "/"}, {"/d/F/1.txt", "one"}};
    auto without = [&](std::initializer_list<const char*> gone, const Names& added) {
        Names names = base;
        for (const char* path : gone) {
            names.erase(path);
        }
        names.insert(added.begin(), added.end());
        return names;
    };
    const struct {
        const char* label;
        Change first;
        Change second;
        Names after;
        bool sameFolder;  // the landed name and the current one share a folder
        bool restart = false;
        bool checkFirst = false;
    } cases[] = {
        {"a file renamed twice in its folder", move("/d/a.txt", "/d/b.txt"), move("/d/b.txt", "/d/c.txt"),
         without({"/d/a.txt"}, {{"/d/c.txt", "alpha"}}), true},
        {"a file renamed twice, the writer restarted in between", move("/d/a.txt", "/d/b.txt"),
         move("/d/b.txt", "/d/c.txt"), without({"/d/a.txt"}, {{"/d/c.txt", "alpha"}}), true, true},
        {"a file renamed twice, another client's check first", move("/d/a.txt", "/d/b.txt"),
         move("/d/b.txt", "/d/c.txt"), without({"/d/a.txt"}, {{"/d/c.txt", "alpha"}}), true, false, true},
        {"a folder renamed twice in its folder", move("/d/F", "/d/G"), move("/d/G", "/d/H"),
         without({"/d/F", "/d/F/1.txt"}, {{"/d/H", "/"}, {"/d/H/1.txt", "one"}}), true},
        {"a file moved into one folder, then into another", move("/d/a.txt", "/e/a.txt"),
         move("/e/a.txt", "/f/a.txt"), without({"/d/a.txt"}, {{"/f/a.txt", "alpha"}}), false},
        {"a folder moved into one folder, then into another, the writer restarted", move("/d/F", "/e/F"),
         move("/e/F", "/f/F"), without({"/d/F", "/d/F/1.txt"}, {{"/f/F", "/"}, {"/f/F/1.txt", "one"}}), false,
         true},
        {"a folder's attribute change, then a move into another folder", chmod("/d/F"), move("/d/F", "/e/F"),
         without({"/d/F", "/d/F/1.txt"}, {{"/e/F", "/"}, {"/e/F/1.txt", "one"}}), false},
        {"a file's attribute change, then a rename in its folder", chmod("/d/a.txt"), move("/d/a.txt", "/d/b.txt"),
         without({"/d/a.txt"}, {{"/d/b.txt", "alpha"}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        Build(base);
        clock.Advance(60);
        const int call = FirstPointerWrite(c.first);
        ASSERT_GT(call, 0);
        AdvTestDisk* writer = &Open(true);
        requests.Arm(Fault::ApplyHeld, call);
        // A change whose answer was lost may be reported failed: the write-back queue tries it
        // again, which is what stands then.
        if (ThrownCode([&] { c.first(*writer); }) != 0) {
            EXPECT_EQ(0, ThrownCode([&] { c.first(*writer); }));
        }
        EXPECT_TRUE(requests.Fired());
        requests.Disarm();
        if (c.restart) {
            writer = &Restart(*writer);
        }
        EXPECT_EQ(0, ThrownCode([&] { c.second(*writer); }));
        ASSERT_TRUE(requests.ApplyLateChange());

        if (c.checkFirst) {
            Check();
        }
        if (c.sameFolder) {
            EXPECT_EQ(c.after, Fresh()) << "before the writer's pass";
        }
        clock.Advance(60);
        writer->FinishPendingReplaces();
        EXPECT_EQ(c.after, Fresh()) << "after the writer's pass";
        Check();
        EXPECT_EQ(c.after, Fresh()) << "after the check";
    }
}

// The writer renames a file twice, the first rename's pointer write held in flight; another
// client renames the file back to the name the writer left; then the held write lands over that
// very name. The writer's pass leaves the entry its only name: the file stays readable there.
TEST_F(LatePointerTest, ANameTheWriterLeftThatAnotherClientMovedTheEntryBackToStays)
{
    Build({{"/d", "/"}, {"/d/a.txt", "alpha"}});
    clock.Advance(60);
    auto rename = [](const char* from, const char* to) {
        return [=](AdvTestDisk& disk) { disk.CopyMovePath(from, to, false, true, false, 0); };
    };
    const int call = FirstPointerWrite(rename("/d/a.txt", "/d/b.txt"));
    ASSERT_GT(call, 0);
    AdvTestDisk& writer = Open(true);
    requests.Arm(Fault::ApplyHeld, call);
    EXPECT_EQ(0, ThrownCode([&] { rename("/d/a.txt", "/d/b.txt")(writer); }));
    EXPECT_TRUE(requests.Fired());
    requests.Disarm();
    EXPECT_EQ(0, ThrownCode([&] { rename("/d/b.txt", "/d/c.txt")(writer); }));
    EXPECT_EQ(0, ThrownCode([&] { rename("/d/c.txt", "/d/b.txt")(Open(false)); }));
    ASSERT_TRUE(requests.ApplyLateChange());
    clock.Advance(60);
    writer.FinishPendingReplaces();

    const Names after{{"/d", "/"}, {"/d/b.txt", "alpha"}};
    EXPECT_EQ(after, Fresh()) << "after the writer's pass";
    Check();
    EXPECT_EQ(after, Fresh()) << "after the check";
}

// An empty folder moved into another folder, its move's pointer write held in flight: written
// again at once, or (the store gone right after it) the move failed and tried again by the
// write-back queue. Then the folder is deleted, and the held write lands: the folder does not
// come back once the writer has looked again, also after a restart.
TEST_F(LatePointerTest, AnEmptyFolderMovedAndDeletedStaysDeleted)
{
    const struct {
        const char* label;
        bool moveCut;
        bool restart;
    } cases[] = {
        {"written again at once", false, false},
        {"written again at once, the writer restarted", false, true},
        {"the move failed and tried again", true, false},
        {"the move failed and tried again, the writer restarted", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        store.Restore({});
        const Names base{{"/d", "/"}, {"/e", "/"}, {"/d/E", "/"}};
        Build(base);
        clock.Advance(60);
        auto move = [](AdvTestDisk& disk) { disk.CopyMovePath("/d/E", "/e/E", false, true, false, 0); };
        const int call = FirstPointerWrite(move);
        ASSERT_GT(call, 0);
        AdvTestDisk* writer = &Open(true);
        requests.Arm(Fault::ApplyHeld, call);
        bool cut = false;
        if (c.moveCut) {
            requests.beforeCall = [&](int index, const std::string&, const std::string&) {
                if (index > call && !cut) {
                    cut = true;
                    CV_THROW(xConnectFailed, "the store is gone for a moment");
                }
            };
            EXPECT_NE(0, ThrownCode([&] { move(*writer); }));
            requests.beforeCall = nullptr;
            EXPECT_TRUE(cut);
        }
        EXPECT_EQ(0, ThrownCode([&] { move(*writer); }));
        EXPECT_TRUE(requests.Fired());
        requests.Disarm();
        EXPECT_EQ(0, ThrownCode([&] { writer->Delete("/e/E", 0, nullptr); }));
        if (c.restart) {
            writer = &Restart(*writer);
        }
        ASSERT_TRUE(requests.ApplyLateChange());
        clock.Advance(60);
        writer->FinishPendingReplaces();
        const Names after{{"/d", "/"}, {"/e", "/"}};
        EXPECT_EQ(after, Fresh()) << "after the writer's pass";
        Check();
        EXPECT_EQ(after, Fresh()) << "after the check";
    }
}

// A folder's move whose pointer write is held lands after the folder moved on; the writer then
// deletes the folder at its current name, as a drive's `rm -r` does it. The landed name is one
// the writer has left, not another client's name of the folder: the children go with the folder.
TEST_F(LatePointerTest, AFolderDeletedAfterItsLeftNameLandedTakesItsChildren)
{
    const Names base{{"/d", "/"}, {"/e", "/"}, {"/f", "/"}, {"/d/F", "/"}, {"/d/F/1.txt", "one"}};
    Build(base);
    clock.Advance(60);
    auto move = [](AdvTestDisk& disk) { disk.CopyMovePath("/d/F", "/e/F", false, true, false, 0); };
    const int call = FirstPointerWrite(move);
    ASSERT_GT(call, 0);
    AdvTestDisk& writer = Open(true);
    requests.Arm(Fault::ApplyHeld, call);
    EXPECT_EQ(0, ThrownCode([&] { move(writer); }));
    EXPECT_TRUE(requests.Fired());
    requests.Disarm();
    EXPECT_EQ(0, ThrownCode([&] { writer.CopyMovePath("/e/F", "/f/F", false, true, false, 0); }));
    ASSERT_TRUE(requests.ApplyLateChange());
    EXPECT_EQ(0, ThrownCode([&] { writer.Delete("/f/F", 0, nullptr); }));
    clock.Advance(60);
    writer.FinishPendingReplaces();
    const Names after{{"/d", "/"}, {"/e", "/"}, {"/f", "/"}};
    EXPECT_EQ(after, Fresh()) << "after the writer's pass";
    Check();
    EXPECT_EQ(after, Fresh()) << "after the check";
}

// What a pointer holds: the id of its writer as the writer's cache database keeps it, then the
// time of the write by the writer's clock in microseconds, both little-endian; the stamps of one
// writer rise from write to write.
TEST_F(LatePointerTest, APointerHoldsItsWriterAndTheTimeOfItsWrite)
{
    folders.emplace_back(new testutil::TempDir(ScratchBase()));
    {
        CacheDB database(false);
        database.Open((folders.back()->Path() + "/cache.db").c_str());
        database.AddUpdateKeyValue("pointer writer", "0123456789abcdef");
    }
    disks.emplace_back(new AdvTestDisk(&store));
    AdvTestDisk& writer = Configure(*disks.back(), folders.back()->Path());
    const int64_t before = Now();
    writer.CreateDirectory("/x", 0);
    writer.CreateDirectory("/y", 0);
    const int64_t after = Now();

    std::map<std::string, std::string> bodies;
    for (const auto& object : store.Snapshot()) {
        for (const char* name : {"/dir/x", "/dir/y"}) {
            const std::string& key = object.first;
            if (key.size() > strlen(name) && key.compare(key.size() - strlen(name), std::string::npos, name) == 0) {
                bodies[name] = object.second.data;
            }
        }
    }
    ASSERT_EQ(2u, bodies.size());
    auto stampOf = [](const std::string& body) {
        uint64_t stamp = 0;
        for (int i = 15; i >= 8; --i) {
            stamp = stamp << 8 | static_cast<unsigned char>(body[static_cast<size_t>(i)]);
        }
        return stamp;
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.first);
        ASSERT_EQ(16u, body.second.size());
        EXPECT_EQ(std::string("\xef\xcd\xab\x89\x67\x45\x23\x01", 8), body.second.substr(0, 8));
        EXPECT_GE(static_cast<int64_t>(stampOf(body.second) / 1000000), before);
        EXPECT_LE(static_cast<int64_t>(stampOf(body.second) / 1000000), after);
    }
    EXPECT_LT(stampOf(bodies["/dir/x"]), stampOf(bodies["/dir/y"]));
}

// A write of a file whose new pointer loses its answer and is held in flight fails; the writer
// is started again and writes the file anew, which is reported done; then the held pointer
// lands. The version reported done holds the name for every client at once, before the
// writer's next pass, and after it and the check.
TEST_F(LatePointerTest, AVersionReportedDoneHoldsItsNameAgainstAnEarlierAttemptLandingLate)
{
    Build({{"/d", "/"}, {"/d/f.txt", "version 0"}});
    clock.Advance(60);
    auto writeA = [](AdvTestDisk& disk) { Write(disk, "/d/f.txt", "version A"); };
    int call = 0;
    {
        const auto before = store.Snapshot();
        AdvTestDisk& dry = Open(true);
        requests.Arm(Fault::None, 0);
        writeA(dry);
        bool contentWritten = false;
        for (const std::string& line : requests.Journal()) {
            const size_t space = line.find(' ');
            const std::string operation = line.substr(space + 1);
            if (operation.compare(0, 16, "WriteFile FILES/") == 0) {
                contentWritten = true;
            } else if (contentWritten && call == 0 && IsPointerWrite(operation)) {
                call = std::stoi(line.substr(0, space));
            }
        }
        store.Restore(before);
    }
    ASSERT_GT(call, 0);
    AdvTestDisk* writer = &Open(true);
    requests.Arm(Fault::ApplyHeld, call);
    EXPECT_NE(0, ThrownCode([&] { writeA(*writer); }));
    EXPECT_TRUE(requests.Fired());
    requests.Disarm();
    writer = &Restart(*writer);
    EXPECT_EQ(0, ThrownCode([&] { Write(*writer, "/d/f.txt", "version B"); }));
    ASSERT_TRUE(requests.ApplyLateChange());

    const Names after{{"/d", "/"}, {"/d/f.txt", "version B"}};
    EXPECT_EQ(after, Fresh()) << "before the writer's pass";
    clock.Advance(60);
    writer->FinishPendingReplaces();
    EXPECT_EQ(after, Fresh()) << "after the writer's pass";
    Check();
    EXPECT_EQ(after, Fresh()) << "after the check";
}

// A password change on one machine whose key file write loses its answer and is held in flight
// (the change writes it again and is reported done); another machine, whose process knows
// nothing of that write, changes the password once more; then the held write lands. What the
// second machine was told holds: a change it reported done is not undone, and one it refused
// takes effect once the first write can no longer land.
TEST_F(LatePointerTest, AKeyFileLandingLateDoesNotUndoAnotherMachinesChange)
{
    AdvTestDisk& owner = Open(false);
    owner.SetBucketPassword("", "old pw", false, nullptr);
    Write(owner, "/a.txt", "alpha");
    const CStr contentKey = owner.GetKeyManager()->GetEncryptionKey();
    auto opensWith = [&](const char* password) {
        KeyManager keys;
        return ThrownCode([&] {
                   KeyFileManager(&keys, "", nullptr, &store, "x-amz-meta-").SetupKeyManager(password);
               }) == 0 &&
               keys.GetEncryptionKey() == contentKey;
    };

    int keyWrite = 0;
    {
        const auto before = store.Snapshot();
        KeyManager keys;
        requests.Arm(Fault::None, 0);
        KeyFileManager(&keys, "", nullptr, &requests, "x-amz-meta-").SetBucketPassword("old pw", "new pw", false,
                                                                                       nullptr);
        for (const std::string& line : requests.Journal()) {
            const size_t space = line.find(' ');
            if (keyWrite == 0 && line.substr(space + 1) == "WriteFile 0.key") {
                keyWrite = std::stoi(line.substr(0, space));
            }
        }
        store.Restore(before);
    }
    ASSERT_GT(keyWrite, 0);
    KeyManager firstKeys;
    requests.Arm(Fault::ApplyHeld, keyWrite);
    EXPECT_EQ(0, ThrownCode([&] {
                  KeyFileManager(&firstKeys, "", nullptr, &requests, "x-amz-meta-")
                      .SetBucketPassword("old pw", "new pw", false, nullptr);
              }));
    EXPECT_TRUE(requests.Fired());
    requests.Disarm();

    // The other machine: a process of its own.
    KeyFileManager::ForgetWritesThatMayLandForTesting();
    KeyManager otherKeys;
    std::string message;
    const int second = ThrownCode(
        [&] {
            KeyFileManager(&otherKeys, "", nullptr, &store, "x-amz-meta-")
                .SetBucketPassword("new pw", "third pw", false, nullptr);
        },
        &message);
    ASSERT_TRUE(requests.ApplyLateChange());
    if (second == 0) {
        EXPECT_TRUE(opensWith("third pw")) << "a change reported done was undone";
    } else {
        EXPECT_EQ(xFailed, second) << message;
        EXPECT_NE(std::string::npos, message.find("may still be carried out")) << message;
        EXPECT_TRUE(opensWith("new pw"));
    }
    EXPECT_FALSE(opensWith("old pw"));

    // Once the first write can no longer land, the other machine's change goes through.
    clock.Advance(700);
    KeyFileManager::ForgetWritesThatMayLandForTesting();
    if (second != 0) {
        EXPECT_EQ(0, ThrownCode([&] {
                      KeyFileManager(&otherKeys, "", nullptr, &store, "x-amz-meta-")
                          .SetBucketPassword("new pw", "third pw", false, nullptr);
                  }));
    }
    EXPECT_TRUE(opensWith("third pw"));
    EXPECT_FALSE(opensWith("new pw"));
}

}  // namespace
