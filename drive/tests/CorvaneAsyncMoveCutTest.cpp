// A queued move of a file, of a folder with files, and of a file onto another, cut off at each
// of its storage calls: the call's answer is lost, it is held in flight and carried out after
// the next process has finished the move, or the storage goes away there; from the next call on
// the process reaches no storage at all, as if it had been killed. The process is then stopped and a new
// one starts over the same cache folder with the storage back, and its queue runs the move
// again. A fresh client must then read every file whole, at the place the move put it, before
// and after its consistency check: an attempt after the cut finishes the move that was begun,
// and never takes the entry's own new name for another file to replace.
//
// Under the sanitizers the whole space costs a minute: each run takes every call that changes
// the store and a seeded share of the look-ups between them (tests/support/CaseSample.h;
// CORVANE_TEST_SHARE=1 runs all).
//
// While the cut process is down, with the move's new name standing, another client whose cache
// shows the disk as it was before deletes the entry at its old name, or saves a file over it:
// the delete reaches only the old name, the save stands there, and the queue after the restart
// finishes the move of the entry it holds (known by its marker), never the other client's file.
//
// A move whose second step, the removal of the old name, lost its answer twice is finished the
// same way: the next attempt finds the old name gone and the entry at its new one, which is the
// move done, not a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "CaseSample.h"
#include "CorvaneAsync.h"
#include "CorvaneAsyncCutTestSupport.h"
#include "CorvaneAsyncTestSupport.h"
#include "DirectoryEntry.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "ThreadTestUtil.h"
#include "VelmorDebug.h"

namespace {

typedef FaultInjectingStorageRequest::Fault Fault;
typedef FaultInjectingStorageRequest::CallTag CallTag;

const char* const kMoveTag = "move";

// Tags the storage calls the disk makes for a move.
class MoveTaggingDisk : public disktest::AdvTestDisk {
public:
    using disktest::AdvTestDisk::AdvTestDisk;
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int runId) override
    {
        CallTag tag(kMoveTag);
        disktest::AdvTestDisk::CopyMovePath(source, destination, overwrite, move, noCache, runId);
    }
};

// Every name a client shows ("/" for a folder) with the content of each file.
void Collect(CorvaneAPI& disk, const std::string& folder, std::map<std::string, std::string>& names,
             std::string& failure)
{
    for (const disktest::ListedEntry& entry : disktest::ListFolder(disk, folder, failure)) {
        if (entry.directory) {
            names[entry.path] = "/";
            Collect(disk, entry.path, names, failure);
            continue;
        }
        try {
            names[entry.path] = asynctest::Read(disk, entry.path.c_str());
        } catch (const CVException& e) {
            names[entry.path] = "<unreadable: " + std::to_string(e.code) + ">";
        }
    }
}

struct MoveCase {
    const char* name;
    const char* source;
    const char* destination;
    // What a fresh client shows once the move is done.
    std::map<std::string, std::string> done;
    // The content of the file the move replaces (null: none). A cut after the replaced file's
    // name went and before its content did leaves that content to the consistency check, which
    // gives it a name under "/lost and found".
    const char* replaced = nullptr;
};

const std::map<std::string, std::string> kStored = {
    {"/a/f.txt", "eff"}, {"/a/F/1.txt", "one"}, {"/a/F/2.txt", "two"}, {"/a/F/3.txt", "three"}, {"/b/g.txt", "gee"}};

const MoveCase kMoves[] = {
    {"file",
     "/a/f.txt",
     "/b/f.txt",
     {{"/a", "/"}, {"/a/F", "/"}, {"/a/F/1.txt", "one"}, {"/a/F/2.txt", "two"}, {"/a/F/3.txt", "three"},
      {"/b", "/"}, {"/b/f.txt", "eff"}, {"/b/g.txt", "gee"}}},
    {"folder",
     "/a/F",
     "/b/F",
     {{"/a", "/"}, {"/a/f.txt", "eff"}, {"/b", "/"}, {"/b/F", "/"}, {"/b/F/1.txt", "one"}, {"/b/F/2.txt", "two"},
      {"/b/F/3.txt", "three"}, {"/b/g.txt", "gee"}}},
    {"file over another",
     "/a/f.txt",
     "/b/g.txt",
     {{"/a", "/"}, {"/a/F", "/"}, {"/a/F/1.txt", "one"}, {"/a/F/2.txt", "two"}, {"/a/F/3.txt", "three"},
      {"/b", "/"}, {"/b/g.txt", "eff"}},
     "gee"},
};

class CorvaneAsyncMoveCutTest : public asynctest::CutProcessTest {
protected:
    void StoreFiles()
    {
        disktest::AdvTestDisk setup(&store);
        setup.Disk()->archiveFlag.value = 0;
        setup.Configure(Folder("setup"));
        setup.CreateDirectory("/a", 0);
        setup.CreateDirectory("/a/F", 0);
        setup.CreateDirectory("/b", 0);
        for (const auto& file : kStored) {
            asynctest::Write(setup, file.first.c_str(), file.second);
        }
        setup.Shutdown();
    }

    // Queues the move on a process that the injector cuts off with `fault` at the move's call
    // `index` (RunUntilCutOff). Returns the move's storage calls.
    int RunCutOff(const MoveCase& move, Fault fault, int index, const std::string& layerFolder)
    {
        MoveTaggingDisk disk(&requests);
        return RunUntilCutOff(disk, layerFolder, fault, kMoveTag, index, [&](CorvaneAsync& layer) {
            layer.CopyMovePath(move.source, move.destination, true, true, false, 0);
        });
    }

    // Where a move's cases start from: the store holding the stored files, before the move; and
    // the move's storage calls in a run without a fault, with their operations in order.
    struct CleanRun {
        std::map<std::string, MemoryStorageRequest::Object> stored;
        int calls;
        std::vector<std::string> operations;
    };

    // Starts the move's cases over: the files stored on an empty store, then the move run once
    // without a fault.
    CleanRun RunClean(const MoveCase& move)
    {
        NewScratch();
        store.Restore({});
        StoreFiles();
        CleanRun clean{store.Snapshot(), 0, {}};
        clean.calls = RunCutOff(move, Fault::None, 0, Folder("clean"));
        clean.operations = cleanOperations;
        return clean;
    }

    // A fresh client's names before and after its consistency check.
    void ExpectShown(const std::map<std::string, std::string>& done, const std::string& what,
                     const char* replaced = nullptr)
    {
        for (const char* when : {"before the check", "after the check"}) {
            disktest::AdvTestDisk reader(&store);
            reader.Configure(Folder(when[0] == 'b' ? "reader" : "checked"));
            std::map<std::string, std::string> names;
            std::string failure;
            Collect(reader, "", names, failure);
            if (when[0] == 'a' && replaced != nullptr) {
                for (auto it = names.begin(); it != names.end();) {
                    const bool found = it->first.compare(0, 15, "/lost and found") == 0 &&
                                       (it->second == "/" || it->second == replaced);
                    it = found ? names.erase(it) : std::next(it);
                }
            }
            EXPECT_EQ("", failure) << what << ", " << when;
            EXPECT_EQ(done, names) << what << ", " << when;
            if (when[0] == 'b') {
                int errors = 0, fixed = 0, files = 0, directories = 0;
                reader.RunConsistencyCheck(errors, fixed, files, directories);
            }
            reader.Shutdown();
        }
    }
};

TEST_F(CorvaneAsyncMoveCutTest, AMoveCutOffAtAnyStorageCallIsFinishedByTheQueueAfterARestart)
{
    corvane_test::CaseSample sample(0.25);
    for (const MoveCase& move : kMoves) {
        const auto [stored, calls, operations] = RunClean(move);
        ExpectShown(move.done, std::string(move.name) + " move, clean");
        ASSERT_GT(calls, 1) << move.name;
        ASSERT_EQ(static_cast<size_t>(calls), operations.size()) << move.name;
        // A refusal or a late landing followed by the cut is an outage or a lost answer there.
        for (Fault fault : {Fault::LoseAnswer, Fault::StorageDown, Fault::ApplyHeld}) {
            for (int index = 1; index <= calls; ++index) {
                // The calls that change the store always run; of the look-ups a share.
                const std::string& operation = operations[static_cast<size_t>(index - 1)];
                if (!sample.Take(index == 1 || index == calls || operation == "WriteFile" ||
                                 operation == "DeleteFile")) {
                    continue;
                }
                const std::string what = std::string(move.name) + " move, " +
                                         FaultInjectingStorageRequest::FaultName(fault) + " at call " +
                                         std::to_string(index);
                NewScratch();
                store.Restore(stored);
                RunCutOff(move, fault, index, Folder("layer"));
                const std::string fired = requests.FiredCall();
                Restart(Folder("layer"));
                // A request held in flight lands after the new process has finished the move; a
                // write of the old name that lands then is taken away by that client's next
                // pass (here, its next start).
                if (requests.ApplyLateChange()) {
                    Restart(Folder("layer"));
                }
                ExpectShown(move.done, what + " (" + fired + ")", move.replaced);
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
}

// The move's removal of the old name loses its answer, the check finds the name still there
// (the delete is held in flight), and the delete tried once more loses its answer too: the move
// fails with both names possibly standing. Then the held delete lands, and the queue's next
// attempt finds the source gone and the moved file at its new name: that is the move done.
enum class OldNameAct { Delete, SaveOver };

TEST_F(CorvaneAsyncMoveCutTest, AnotherClientsDeleteOrSaveOverTheOldNameOfACutMoveLeavesTheMovedEntryWhole)
{
    corvane_test::CaseSample sample(0.25);
    for (const MoveCase& move : kMoves) {
        const auto [stored, calls, operations] = RunClean(move);
        ASSERT_EQ(static_cast<size_t>(calls), operations.size()) << move.name;
        // The new name stands from the last write before the move's first removal on.
        int newName = 0;
        for (int index = 1; index <= calls; ++index) {
            const std::string& operation = operations[static_cast<size_t>(index - 1)];
            if (operation == "DeleteFile" && newName > 0) {
                break;
            }
            newName = operation == "WriteFile" ? index : newName;
        }
        ASSERT_GT(newName, 0) << move.name;
        const bool folder = move.done.count(std::string(move.source)) == 0 && kStored.count(move.source) == 0;
        for (OldNameAct act : {OldNameAct::Delete, OldNameAct::SaveOver}) {
            if (folder && act == OldNameAct::SaveOver) {
                continue;
            }
            for (int index = newName + 1; index <= calls; ++index) {
                if (!sample.Take(index == newName + 1)) {
                    continue;
                }
                const std::string what = std::string(move.name) + " move, cut at call " + std::to_string(index) +
                                         (act == OldNameAct::Delete ? ", the old name deleted" : ", saved over") +
                                         " by another client";
                NewScratch();
                store.Restore(stored);
                // The other client knows the disk from before the move.
                disktest::AdvTestDisk other(&store);
                other.Disk()->archiveFlag.value = 0;
                other.Configure(Folder("other"));
                std::map<std::string, std::string> known;
                std::string failure;
                Collect(other, "", known, failure);
                RunCutOff(move, Fault::StorageDown, index, Folder("layer"));
                const std::string fired = requests.FiredCall();
                std::map<std::string, std::string> done = move.done;
                if (act == OldNameAct::Delete) {
                    EXPECT_EQ(0, disktest::ThrownCode([&] { other.Delete(move.source, 0, nullptr); })) << what;
                } else {
                    asynctest::Write(other, move.source, "the other client's save");
                    done[move.source] = "the other client's save";
                }
                other.FinishPendingReplaces();
                other.Shutdown();
                Restart(Folder("layer"));
                ExpectShown(done, what + " (" + fired + ")");
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
}

// A rename in one folder cut off after its new name was written: both names of the entry stand
// in that folder, and a listing shows the newer one, so the queue's attempt after the restart
// finds the move done. The older name must go then all the same: once the entry leaves the
// folder (another client moves it on), a name left behind would show the file again there.
TEST_F(CorvaneAsyncMoveCutTest, ARenameFoundDoneAfterARestartLeavesNoOlderNameBehind)
{
    const MoveCase rename{"rename", "/a/f.txt", "/a/r.txt", {}};
    const auto [stored, calls, operations] = RunClean(rename);
    int newName = 0;
    for (int index = 1; index <= calls && newName == 0; ++index) {
        newName = operations[static_cast<size_t>(index - 1)] == "WriteFile" ? index : 0;
    }
    ASSERT_GT(newName, 0);
    for (int index = newName + 1; index <= calls; ++index) {
        const std::string what = "cut at call " + std::to_string(index) + " of " + std::to_string(calls);
        NewScratch();
        store.Restore(stored);
        RunCutOff(rename, Fault::StorageDown, index, Folder("layer"));
        const std::string fired = requests.FiredCall();
        Restart(Folder("layer"));
        disktest::AdvTestDisk other(&store);
        other.Disk()->archiveFlag.value = 0;
        other.Configure(Folder("other"));
        EXPECT_EQ(0, disktest::ThrownCode([&] { other.CopyMovePath("/a/r.txt", "/b/r.txt", false, true, false, 0); }))
            << what;
        other.Shutdown();
        ExpectShown({{"/a", "/"}, {"/a/F", "/"}, {"/a/F/1.txt", "one"}, {"/a/F/2.txt", "two"},
                     {"/a/F/3.txt", "three"}, {"/b", "/"}, {"/b/g.txt", "gee"}, {"/b/r.txt", "eff"}},
                    what + " (" + fired + "), then moved on by another client");
        if (HasFailure()) {
            return;
        }
    }
}

TEST_F(CorvaneAsyncMoveCutTest, AMoveWhoseOldNameRemovalLosesItsAnswerTwiceIsDoneNotFailed)
{
    StoreFiles();
    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;
    IDebugEventSink* previousSink = SetDebugMonitorApp(&sink);
    const int previousLevel = velmorDebugLevel.load();
    velmorDebugLevel = 3;
    // Both removals fail before the store has them; the first one lands with the call after
    // the second.
    std::string held;
    int deletes = 0;
    bool landNext = false;
    requests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
        if (landNext) {
            landNext = false;
            store.Erase(held);
        }
        if (operation != "DeleteFile" || name.find("/f.txt/") == std::string::npos || ++deletes > 2) {
            return;
        }
        if (deletes == 1) {
            held = name;
            throw CVException(xRecvDisconnected, __FILE__, __LINE__, "", "xRecvDisconnected", nullptr,
                              "The connection dropped before the answer (test)");
        }
        landNext = true;
        throw CVException(xSocketTimeout, __FILE__, __LINE__, "", "xSocketTimeout", nullptr,
                          "The answer was lost (test)");
    };
    {
        MoveTaggingDisk disk(&requests);
        ConfigureCutProcess(disk, Folder("layer"));
        CorvaneAsync layer;
        layer.SetOnlineQueryForTesting([](bool) { return true; });
        layer.PauseQueuedOperations();
        layer.Init(&disk);
        layer.CopyMovePath(kMoves[0].source, kMoves[0].destination, false, true, false, 0);
        layer.UnpauseQueuedOperations();
        EXPECT_TRUE(threadtest::WaitUntil([&] { return layer.GetQueuedOperationCount() == 0; }));
        layer.Shutdown();
        disk.Shutdown();
    }
    requests.beforeCall = nullptr;
    velmorDebugLevel = previousLevel;
    SetDebugMonitorApp(previousSink);
    EXPECT_EQ(2, deletes);
    EXPECT_FALSE(landNext) << "the held removal landed during the move's retry";
    for (const auto& report : sink.reports) {
        EXPECT_EQ(std::string::npos, report.text.find("Background Operation Failed")) << report.text;
    }
    ExpectShown(kMoves[0].done, "after the retry");
}

}  // namespace
