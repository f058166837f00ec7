// Small scenarios of two or three clients on one 2.0 disk, each explored at every schedule
// within the bound (CORVANE_EXPLORE_BOUND, default 1/0) and judged by ExploreJudge: a tree of
// up to three folders and four files, each client one to three operations of a user. Each
// scenario is one ctest entry (label explore). A scenario that fails at the bound prints the
// replay line of each failing schedule; one that fails today is kept DISABLED_ with its count
// and its first line, and runs as soon as its fault is gone.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "ExploreJudge.h"
#include "ExploredDiskClients.h"
#include "InterleavingExplorer.h"
#include "TwoClientFixture.h"

namespace explore {
namespace {

struct Scenario {
    std::string name;
    std::vector<std::string> folders;
    // path -> content; each content is a text no other write of the scenario writes
    std::map<std::string, std::string> files;
    // Each client's steps, in order.
    std::vector<std::vector<Step>> clients;
};

// When the scenario's tree was written; the runs begin a while after.
const int64_t kTreeWritten = 1772445600;

// `replay`: one schedule's replay line to run alone; empty: the environment's bound or line.
InterleavingExplorer::Result ExploreScenario(const Scenario& scenario, const std::string& replay = std::string())
{
    std::map<std::string, MemoryStorageRequest::Object> tree;
    {
        disktest::SettableClock clock(kTreeWritten);
        MemoryStorageRequest store;
        testutil::TempDir folder{disktest::ScratchBase()};
        AdvTestDisk writer(&store);
        disktest::SetUpClient(writer, folder.Path());
        for (const std::string& path : scenario.folders) {
            writer.CreateDirectoryRecursive(path.c_str(), 0);
        }
        for (const auto& file : scenario.files) {
            CStr attributes;
            attributes.SetKV("tag", file.second.c_str());
            disktest::Write(writer, file.first.c_str(), file.second, &attributes);
        }
        clock.Advance(disktest::kPastTheLateLandingWindow);
        writer.FinishPendingReplaces();
        tree = store.Snapshot();
    }
    disktest::ShortRetryWaits waits;
    const std::clock_t began = std::clock();
    InterleavingExplorer::Options options = InterleavingExplorer::FromEnvironment();
    if (!replay.empty()) {
        options.replay = replay;
    }
    InterleavingExplorer explorer(options);
    const InterleavingExplorer::Result result = explorer.Explore(
        scenario.name,
        [&](Gate& gate, const std::function<void(const std::vector<std::function<void()>>&)>& runClients) {
            disktest::SettableClock clock(kTreeWritten + 1000);
            std::vector<ExploredClient> clients(scenario.clients.size());
            for (size_t i = 0; i < clients.size(); ++i) {
                clients[i].steps = scenario.clients[i];
            }
            std::string wrong;
            {
                ExploredDiskClients disks(tree, clients, clock);
                disks.Run(gate, runClients);
                wrong = Judge(scenario.files, clients, SettleAndLook(gate, disks, clock));
            }
            return wrong.empty() ? wrong : DescribeSteps(clients) + wrong;
        });
    printf("scenario %s: %d schedules, %d failing, %.1f s of CPU\n", scenario.name.c_str(), result.schedules,
           result.failures, static_cast<double>(std::clock() - began) / CLOCKS_PER_SEC);
    return result;
}

void ExpectNoFailingSchedule(const Scenario& scenario)
{
    const InterleavingExplorer::Result result = ExploreScenario(scenario);
    EXPECT_EQ(0, result.failures) << "first: " << result.firstReplay << "\n" << result.firstFailure;
}

// rmdir of a folder that the client's view shows empty, while the other client writes into it.
TEST(ExploredDiskScenariosTest, RmdirOfAFolderTheOtherWritesInto)
{
    ExpectNoFailingSchedule({"rmdir-beside-write",
                             {"/e"},
                             {{"/keep.txt", "keep"}},
                             {{WriteStep("/e/new.txt", "new-by-1")}, {RmdirStep("/e")}}});
}

// rm -r of a folder, while the other client writes a new file into a folder below it.
TEST(ExploredDiskScenariosTest, RemoveTreeOfAFolderTheOtherWritesInto)
{
    ExpectNoFailingSchedule({"rm-r-beside-write",
                             {"/big/d1"},
                             {{"/big/d1/a.txt", "a"}},
                             {{WriteStep("/big/d1/new.txt", "new-by-1")}, {RemoveTreeStep("/big")}}});
}

// Two folders moved into each other at once.
// Fails today at bound 1/0 only where a client is killed or a request held: 94 of 254 schedules;
// the first:
//   CORVANE_EXPLORE_REPLAY='scenario=crossed-folder-moves;order=1,1,1,2 (45 times 2 in all);fault=kill@2:43'
// (the undo of the second move, cut between its two steps, leaves the folder at both names).
TEST(ExploredDiskScenariosTest, DISABLED_TwoFoldersMovedIntoEachOther)
{
    ExpectNoFailingSchedule({"crossed-folder-moves",
                             {"/A", "/B"},
                             {{"/A/a.txt", "a"}, {"/B/b.txt", "b"}},
                             {{MoveStep("/A", "/B/A")}, {MoveStep("/B", "/A/B")}}});
}

// A rename in one folder, with every fault at each of its requests; the other client reads the
// folder's file beside it.
TEST(ExploredDiskScenariosTest, RenameInOneFolder)
{
    ExpectNoFailingSchedule({"rename-in-folder",
                             {"/f"},
                             {{"/f/a.txt", "a"}, {"/g.txt", "g"}},
                             {{MoveStep("/f/a.txt", "/f/b.txt")}, {WriteStep("/g.txt", "g-by-2")}}});
}

// A folder delete reported failed to the user, who then writes two files into the folder.
TEST(ExploredDiskScenariosTest, FolderDeleteThenWritesIntoIt)
{
    Step remove = RemoveTreeStep("/d");
    remove.queued = false;
    ExpectNoFailingSchedule({"delete-then-write-into",
                             {"/d"},
                             {{"/d/old.txt", "old"}},
                             {{remove, WriteStep("/d/new.txt", "new-by-1"), WriteStep("/d/new2.txt", "new2-by-1")}}});
}

// Three clients: one moves a folder away and back, one writes into it meanwhile, one writes
// beside it.
TEST(ExploredDiskScenariosTest, FolderMovedBackWhileAnotherWritesIntoIt)
{
    ExpectNoFailingSchedule({"folder-moved-back",
                             {"/A/F", "/B"},
                             {{"/A/F/f.txt", "f"}},
                             {{MoveStep("/A/F", "/B/F"), MoveStep("/B/F", "/A/F")},
                              {WriteStep("/A/F/new.txt", "new-by-2")},
                              {WriteStep("/B/x.txt", "x-by-3")}}});
}

// A move retried by the disk's own call after the other client saved a new file over its old
// name.
// Fails today at bound 1/0: 58 of 128 schedules; the first:
//   CORVANE_EXPLORE_REPLAY='scenario=move-retried-after-save;order=2,2,2,2,2,2,2,2,2,1,1,1;fault=none'
// (the mover's stale view moves the replaced version's pointer, and the new name cannot be read).
TEST(ExploredDiskScenariosTest, DISABLED_MoveRetriedAfterTheOtherSavedOverItsOldName)
{
    ExpectNoFailingSchedule({"move-retried-after-save",
                             {"/m", "/n"},
                             {{"/m/a.txt", "a"}},
                             {{DiskMoveStep("/m/a.txt", "/n/a.txt")}, EditorSave("/m/a.txt", "save-by-2")}});
}

// Two editor saves of one file, one on each client.
Scenario TwoEditorSaves()
{
    return {"two-editor-saves",
            {"/w"},
            {{"/w/doc.txt", "doc"}},
            {EditorSave("/w/doc.txt", "save-by-1"), EditorSave("/w/doc.txt", "save-by-2")}};
}

TEST(ExploredDiskScenariosTest, TwoEditorSavesOfOneFile)
{
    ExpectNoFailingSchedule(TwoEditorSaves());
}

// A rename beside a new file in the same folder.
TEST(ExploredDiskScenariosTest, RenameBesideAWrite)
{
    ExpectNoFailingSchedule({"rename-beside-write",
                             {"/f"},
                             {{"/f/a.txt", "a"}},
                             {{MoveStep("/f/a.txt", "/f/b.txt")}, {WriteStep("/f/c.txt", "c-by-2")}}});
}

// A file deleted on one client while the other saves over it.
Scenario DeleteBesideSave()
{
    return {"delete-beside-save",
            {"/f"},
            {{"/f/a.txt", "a"}},
            {{DeleteStep("/f/a.txt")}, EditorSave("/f/a.txt", "save-by-2")}};
}

TEST(ExploredDiskScenariosTest, DeleteOfAFileTheOtherSavesOver)
{
    ExpectNoFailingSchedule(DeleteBesideSave());
}

// The deleting client killed at its first request, after the other's save: run again after the
// restart, the deletion met the save at the name and deleted it.
TEST(ExploredDiskScenariosTest, AFileDeletionRunAgainAfterAKillLeavesTheOthersSave)
{
    const char* replay = "scenario=delete-beside-save;order=2,2,2,2,2,2,2,2,2,2,2,1,1,1,1,1,1,1,1;fault=kill@1:1";
    const InterleavingExplorer::Result result = ExploreScenario(DeleteBesideSave(), replay);
    EXPECT_EQ(1, result.schedules);
    EXPECT_EQ(0, result.failures) << result.firstFailure;
}

// Two whole writes of one file.
Scenario TwoWrites()
{
    return {"two-writes",
            {"/f"},
            {{"/f/a.txt", "a"}},
            {{WriteStep("/f/a.txt", "a-by-1")}, {WriteStep("/f/a.txt", "a-by-2")}}};
}

TEST(ExploredDiskScenariosTest, TwoWritesOfOneFile)
{
    ExpectNoFailingSchedule(TwoWrites());
}

// Schedules of the two saves above in which a fault cut the later save's removal of the
// earlier one, so that the replaced version came back beside the save as a-<marker>.txt or
// doc-<marker>.txt; each stays a test of its own, at any bound.
TEST(ExploredDiskScenariosTest, ASaveCutByAFaultStillTakesAwayTheVersionItReplaced)
{
    const struct {
        Scenario scenario;
        const char* replay;
    } cases[] = {
        // The look over the folder for older versions refused.
        {TwoWrites(), "scenario=two-writes;order=1,1,1,1,1,1,1,1,2,2,2,2,2;fault=refuse@2:4"},
        // The older version's pointer delete refused.
        {TwoWrites(), "scenario=two-writes;order=1,1,1,1,1,1,1,1,2,2,2,2,2,2,2,2,2,2;fault=refuse@2:8"},
        // The move's removal of the version its listing knew refused: the move fails, and its
        // retry finds it done.
        {TwoEditorSaves(), "scenario=two-editor-saves;order=1,1,1,1,1,1,1,1,1,1,1,2,2,2,2,2,2,2;fault=refuse@2:6"},
        // The saver killed at its look for older versions.
        {TwoEditorSaves(),
         "scenario=two-editor-saves;order=1,1,1,1,1,1,1,1,1,1,1,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2;fault=kill@2:8"},
        // The first saver's pointer held and landing after the second save removed it.
        {TwoEditorSaves(),
         "scenario=two-editor-saves;order=1,1,1,1,1,1,1,1,1,1,1,1,1,2,2,2,2,2,2,2,2,2,2,2,2,2,2;fault=holdend@1:4"},
    };
    for (const auto& one : cases) {
        const InterleavingExplorer::Result result = ExploreScenario(one.scenario, one.replay);
        EXPECT_EQ(1, result.schedules) << one.replay;
        EXPECT_EQ(0, result.failures) << one.replay << "\n" << result.firstFailure;
    }
}

}  // namespace
}  // namespace explore
