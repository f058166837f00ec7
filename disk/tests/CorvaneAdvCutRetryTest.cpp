// What a 2.0 disk keeps of a change that was cut off (the storage gone from one call on, as when
// the process is killed there) once the write-back queue has run the change again after a
// restart: the restarted client over the same cache folder finishes what the last process left,
// fetches the listings of the folders involved again, runs the change as the queue does (copies
// with overwrite on, writes uncached) and finishes what it left in turn.
//
// Every case ends the same way: a fresh client lists and reads the whole disk, runs the
// consistency check, and lists and reads again; each time the disk holds exactly the names the
// change promised -- no "/lost and found" for content the cut attempt wrote or meant to delete,
// no replaced file under a name of its own -- and the store holds no content object that no
// pointer names.
#include <gtest/gtest.h>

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
#include "CorvaneAdvNames.h"
#include "DirectoryCache.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "StoreCopyRelay.h"

namespace {

using disktest::AdvTestDisk;
using disktest::ScratchBase;
typedef FaultInjectingStorageRequest::Fault Fault;

const int64_t kStartTime = 1700300000;
const char* const kArchive = "/~VersionArchive";

bool InArchive(const std::string& path)
{
    return path.compare(0, std::string(kArchive).size(), kArchive) == 0;
}

// A disk's names with the content of each file ("/" for a folder), the archive apart.
struct Picture {
    std::map<std::string, std::string> names;
    std::multiset<std::string> archived;
    std::set<std::string> unreadable;
    std::string failure;
};

void Collect(CorvaneAPI& disk, const std::string& directory, Picture& picture)
{
    for (const disktest::ListedEntry& entry : disktest::ListFolder(disk, directory, picture.failure)) {
        std::string text = "/";
        if (!entry.directory) {
            disktest::TextCollector collector;
            try {
                disk.ReadFile(entry.path.c_str(), &disktest::TextCollector::Collect, &collector, true, true, 0);
            } catch (const CVException&) {
                picture.unreadable.insert(entry.path);
            }
            text = collector.text;
        }
        if (!InArchive(entry.path)) {
            picture.names[entry.path] = text;
        } else if (!entry.directory) {
            picture.archived.insert(text);
        }
        if (entry.directory) {
            Collect(disk, entry.path, picture);
        }
    }
}

void Write(CorvaneAPI& disk, const char* path, const std::string& data, bool queued)
{
    disktest::TextSupplier supplier(data);
    CStr marker;
    disk.WriteFile(path, static_cast<int64_t>(data.size()), &disktest::TextSupplier::Supply, &supplier, queued, false,
                   nullptr, nullptr, &marker, 0, nullptr);
}

const std::map<std::string, std::string> kBefore = {
    {"/d", "/"}, {"/d/a.txt", "a in d"}, {"/f.txt", "the content of f"}, {"/g.txt", "the content of g"}};

struct CutCase {
    const char* name;
    bool archive;
    // The change; `queued`: as the write-back queue runs it.
    std::function<void(AdvTestDisk&, bool queued)> change;
    // The folders whose listings the queue fetches again before it runs the change.
    std::vector<const char*> folders;
    // The call the cut hits: the first whose journal text ("<operation> <object>") this picks.
    std::function<bool(const std::string&)> cutAt;
    // What the disk holds once the change is done (the names besides the archive).
    std::map<std::string, std::string> after;
    // A content the archive must hold then.
    const char* archived;
};

bool PointerWrite(const std::string& call, const std::string& name)
{
    return call.compare(0, 10, "WriteFile ") == 0 && call.compare(0, 16, "WriteFile FILES/") != 0 &&
           call.find("/" + name + "/") != std::string::npos;
}

std::map<std::string, std::string> With(std::map<std::string, std::string> names, const std::string& path,
                                        const char* text)
{
    if (text == nullptr) {
        names.erase(path);
    } else {
        names[path] = text;
    }
    return names;
}

std::vector<CutCase> Cases()
{
    auto copyOntoG = [](AdvTestDisk& disk, bool) { disk.CopyMovePath("/f.txt", "/g.txt", true, false, false, 0); };
    return {
        {"a new file, cut at its pointer", false,
         [](AdvTestDisk& disk, bool queued) { Write(disk, "/d/n.txt", "a new file", queued); }, {"/d"},
         [](const std::string& call) { return PointerWrite(call, "n.txt"); }, With(kBefore, "/d/n.txt", "a new file"),
         nullptr},
        {"an overwrite, cut at its pointer", false,
         [](AdvTestDisk& disk, bool queued) { Write(disk, "/f.txt", "f rewritten", queued); }, {""},
         [](const std::string& call) { return PointerWrite(call, "f.txt"); }, With(kBefore, "/f.txt", "f rewritten"),
         nullptr},
        {"a folder deleted, cut at the removal of a file's content", false,
         [](AdvTestDisk& disk, bool) { disk.Delete("/d", 0, nullptr); }, {"", "/d"},
         [](const std::string& call) { return call.compare(0, 17, "DeleteFile FILES/") == 0; },
         With(With(kBefore, "/d/a.txt", nullptr), "/d", nullptr), nullptr},
        {"a copy onto a file, cut at its pointer", false, copyOntoG, {""},
         [](const std::string& call) { return PointerWrite(call, "g.txt"); },
         With(kBefore, "/g.txt", "the content of f"), nullptr},
        {"a copy onto a file, cut at the removal of the replaced file", false, copyOntoG, {""},
         [](const std::string& call) {
             return call.compare(0, 11, "DeleteFile ") == 0 && call.find("/g.txt/") != std::string::npos;
         },
         With(kBefore, "/g.txt", "the content of f"), nullptr},
        {"a copy onto a file, archive on, cut at the removal of the replaced file", true, copyOntoG, {""},
         [](const std::string& call) {
             return call.compare(0, 11, "DeleteFile ") == 0 && call.find("/g.txt/") != std::string::npos;
         },
         With(kBefore, "/g.txt", "the content of f"), "the content of g"},
    };
}

class CutRetryTest : public ::testing::Test {
protected:
    CutRetryTest() : clock(kStartTime), requests(store), relay(&store)
    {
        store.beforeOperation = [this](const std::string&, const std::string&) { clock.Advance(1); };
    }
    // The pauses between attempts (a read-back, a call tried again) are not waited out.
    static void NoSleep(unsigned int) {}
    void SetUp() override { previousSleep = SetThreadSleepFunctionForTesting(&NoSleep); }
    void TearDown() override
    {
        disks.clear();
        SetThreadSleepFunctionForTesting(previousSleep);
    }

    // A client of the bucket (through the injector when `faulty`), copying on the store.
    AdvTestDisk& Open(bool faulty, bool archive)
    {
        folders.emplace_back(new testutil::TempDir(ScratchBase()));
        disks.emplace_back(new AdvTestDisk(faulty ? static_cast<BaseStorageRequest*>(&requests) : &store, &relay));
        return Configure(*disks.back(), folders.back()->Path(), archive);
    }

    // The same client started again over its cache folder, the store working: the last disk
    // object shuts down first (under whatever fault is armed, as a killed process reaches the
    // store no more).
    AdvTestDisk& Restart(AdvTestDisk& disk)
    {
        for (size_t i = 0; i < disks.size(); ++i) {
            if (disks[i].get() == &disk) {
                const bool archive = disk.Disk()->archiveFlag.value != 0;
                disks[i].reset();
                disks[i].reset(new AdvTestDisk(&store, &relay));
                return Configure(*disks[i], folders[i]->Path(), archive);
            }
        }
        throw std::logic_error("not a client of this test");
    }

    static AdvTestDisk& Configure(AdvTestDisk& disk, const std::string& folder, bool archive)
    {
        disk.Disk()->archiveFlag.value = archive ? 3 : 0;
        disk.Disk()->deltaUpdates.value = false;
        disk.Disk()->uploadResume.value = false;
        disk.SetConnectionFailureCheckForTesting([] {});
        disk.Configure(folder);
        return disk;
    }

    // The index of the call of `cutCase`'s change (run on a copy of the bucket by a fresh client
    // through the injector) that the cut hits; 0 for none.
    int CutCall(const CutCase& cutCase)
    {
        const auto before = store.Snapshot();
        int found = 0;
        {
            AdvTestDisk& dry = Open(true, cutCase.archive);
            requests.Arm(Fault::None, 0);
            cutCase.change(dry, false);
            for (const std::string& line : requests.Journal()) {
                const size_t space = line.find(' ');
                if (found == 0 && cutCase.cutAt(line.substr(space + 1))) {
                    found = std::stoi(line.substr(0, space));
                }
            }
        }
        store.Restore(before);
        return found;
    }

    // Content objects of the store that no pointer (the archive's included) names.
    std::set<std::string> UnnamedContent()
    {
        std::set<std::string> contents;
        std::set<std::string> named;
        for (const std::string& object : store.Names()) {
            try {
                const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(object.c_str());
                (parsed.isContentObject ? contents : named).insert(parsed.marker.GetString());
            } catch (const CVException&) {
                // The root's pointer and the key file name no marker.
            }
        }
        std::set<std::string> unnamed;
        for (const std::string& marker : contents) {
            if (named.count(marker) == 0) {
                unnamed.insert(marker);
            }
        }
        return unnamed;
    }

    // File pointers of the store whose content object is gone.
    std::set<std::string> PointersWithoutContent()
    {
        std::set<std::string> objects;
        for (const std::string& object : store.Names()) {
            objects.insert(object);
        }
        std::set<std::string> missing;
        for (const std::string& object : objects) {
            try {
                const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(object.c_str());
                if (!parsed.isContentObject && !parsed.isDirectory &&
                    objects.count("FILES/" + std::string(parsed.marker.GetString()) + "/0") == 0) {
                    missing.insert(object);
                }
            } catch (const CVException&) {
                // The root's pointer and the key file name no marker.
            }
        }
        return missing;
    }

    disktest::SettableClock clock;
    MemoryStorageRequest store;
    FaultInjectingStorageRequest requests;
    disktest::StoreCopyRelay relay;
    std::vector<std::unique_ptr<testutil::TempDir>> folders;
    std::vector<std::unique_ptr<AdvTestDisk>> disks;
    ThreadSleepFunction previousSleep = nullptr;
};

TEST_F(CutRetryTest, TheQueuesRunAfterACutLeavesOnlyWhatTheChangeMade)
{
    for (const CutCase& cutCase : Cases()) {
        SCOPED_TRACE(cutCase.name);
        store.Restore({});
        {
            AdvTestDisk& builder = Open(false, false);
            for (const auto& name : kBefore) {
                if (name.second == "/") {
                    builder.CreateDirectory(name.first.c_str(), 0);
                } else {
                    Write(builder, name.first.c_str(), name.second, false);
                }
            }
        }
        const int cut = CutCall(cutCase);
        ASSERT_GT(cut, 0);

        AdvTestDisk& client = Open(true, cutCase.archive);
        requests.Arm(Fault::StorageDown, cut);
        bool queued = false;
        try {
            cutCase.change(client, false);
        } catch (const CVException&) {
            queued = true;
        }
        ASSERT_TRUE(requests.Fired());

        AdvTestDisk& restarted = Restart(client);
        try {
            restarted.FinishPendingReplaces();
            if (queued) {
                for (const char* folder : cutCase.folders) {
                    restarted.GetDirectoryCache()->WriteBackAndDeleteCachedDirectory(folder);
                }
                cutCase.change(restarted, true);
                restarted.FinishPendingReplaces();
            }
        } catch (const CVException& e) {
            ADD_FAILURE() << "the queue's run failed: " << e.errorDetails.GetString();
        }
        requests.Disarm();

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "before the check" : "after the check");
            AdvTestDisk& viewer = Open(false, false);
            Picture picture;
            Collect(viewer, "", picture);
            EXPECT_EQ("", picture.failure);
            EXPECT_TRUE(picture.unreadable.empty()) << *picture.unreadable.begin();
            EXPECT_EQ(cutCase.after, picture.names);
            if (cutCase.archived != nullptr) {
                EXPECT_EQ(1u, picture.archived.count(cutCase.archived));
            }
            EXPECT_TRUE(UnnamedContent().empty()) << *UnnamedContent().begin();
            int errors = 0, fixed = 0, files = 0, directories = 0;
            viewer.RunConsistencyCheck(errors, fixed, files, directories);
        }
    }
}

// The other side of the same rule: content whose pointer may still land stays. A new file's
// pointer write that the store may still carry out (its connection dropped once the request
// could have gone out) is cut off; the queue writes the file again after the restart and
// finishes its pass; then the first pointer lands, and names content that is still there.
TEST_F(CutRetryTest, ContentWhosePointerMayStillLandIsKept)
{
    {
        AdvTestDisk& builder = Open(false, false);
        builder.CreateDirectory("/d", 0);
    }
    CutCase newFile{"a new file", false,
                    [](AdvTestDisk& disk, bool queued) { Write(disk, "/d/n.txt", "a new file", queued); },
                    {"/d"},
                    [](const std::string& call) { return PointerWrite(call, "n.txt"); },
                    {},
                    nullptr};
    const int pointerCall = CutCall(newFile);
    ASSERT_GT(pointerCall, 0);

    AdvTestDisk& client = Open(true, false);
    requests.Arm(Fault::ApplyHeld, pointerCall);
    EXPECT_THROW(newFile.change(client, false), CVException);
    ASSERT_TRUE(requests.Fired());
    requests.Disarm();

    AdvTestDisk& restarted = Restart(client);
    restarted.FinishPendingReplaces();
    restarted.GetDirectoryCache()->WriteBackAndDeleteCachedDirectory("/d");
    newFile.change(restarted, true);
    restarted.FinishPendingReplaces();
    ASSERT_TRUE(requests.ApplyLateChange());

    EXPECT_TRUE(PointersWithoutContent().empty()) << *PointersWithoutContent().begin();
    restarted.FinishPendingReplaces();
    EXPECT_TRUE(PointersWithoutContent().empty()) << *PointersWithoutContent().begin();
}

}  // namespace
