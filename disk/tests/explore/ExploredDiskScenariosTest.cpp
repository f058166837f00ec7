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

// What one schedule left: what the judge found wrong, and every object of the store with its
// bytes, in the order of their names.
std::string RunRecord(const std::string& wrong, const MemoryStorageRequest& store)
{
    std::string record = wrong + "\n--- store\n";
    for (const auto& object : const_cast<MemoryStorageRequest&>(store).Snapshot()) {
        record += object.first + " = " + object.second.data + "\n";
    }
    return record;
}

// `replay`: the one schedule a replay line names; empty: what the environment says. `records`,
// when given, receives each schedule's RunRecord in the order the schedules ran.
InterleavingExplorer::Result ExploreScenario(const Scenario& scenario, const std::string& replay = "",
                                             std::vector<std::string>* records = nullptr)
{
    // Before the tree's writer exists: its shutdown flush would otherwise wait its 5 s notify
    // delay in real time, which is most of a replay's wall time.
    disktest::ShortRetryWaits waits;
    SeededDraws seeded;
    std::map<std::string, MemoryStorageRequest::Object> tree;
    {
        DrawStream treeDraws(kTreeSeed);
        DrawsOn draws(treeDraws);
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
                if (records != nullptr) {
                    records->push_back(RunRecord(wrong, disks.store));
                }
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

// Schedules a bound may leave out, each one that failed once: the replay line runs it alone.
void ExpectSchedulesHold(const Scenario& scenario, const std::vector<std::string>& replays)
{
    for (const std::string& replay : replays) {
        const InterleavingExplorer::Result result = ExploreScenario(scenario, replay);
        EXPECT_EQ(1, result.schedules) << replay;
        EXPECT_EQ(0, result.failures) << replay << "\n" << result.firstFailure;
    }
}

// rmdir of a folder that the client's view shows empty, while the other client writes into it.
Scenario RmdirBesideWrite()
{
    return {"rmdir-beside-write",
            {"/e"},
            {{"/keep.txt", "keep"}},
            {{WriteStep("/e/new.txt", "new-by-1")}, {RmdirStep("/e")}}};
}

TEST(ExploredDiskScenariosTest, RmdirOfAFolderTheOtherWritesInto)
{
    ExpectNoFailingSchedule(RmdirBesideWrite());
}

// The rmdir's and the write's steps cut where the larger bound found them losing or doubling
// the other's file. Client 1 writes e/new.txt between client 2's look into e and the delete of
// e's pointer, or while it goes.
TEST(ExploredDiskScenariosTest, RmdirOfAFolderTheOtherWritesIntoCutAtEachStep)
{
    ExpectSchedulesHold(
        RmdirBesideWrite(),
        {
            // The pointer's delete lands after its answer was lost: the rerun finds new.txt
            // where the folder's pointer is gone, and the folder must stand again.
            "scenario=rmdir-beside-write;order=2,1,1,1,2,2,2,2,2,2;fault=lose@2:3",
            // The pointer's delete held and landing later: the rerun, with no listing of what
            // the user was shown, took new.txt for shown and deleted it.
            "scenario=rmdir-beside-write;order=2,1,1,1,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2;"
            "fault=hold1@2:3",
            // The look after the pointer's delete refused: the deletion ended with the folder
            // gone and new.txt reached by no name.
            "scenario=rmdir-beside-write;order=2,1,1,1,2,2,2,2,2,2,2;fault=refuse@2:4",
            // The pointer written again for new.txt, and the process stopped there: the rerun
            // deleted new.txt, its listing dropped.
            "scenario=rmdir-beside-write;order=2,1,1,1,2,2,2,2,2,2,2;fault=kill@2:5",
            "scenario=rmdir-beside-write;order=2,1,1,1,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,"
            "2,2;fault=killafter@2:5",
            // The writer killed as its lost-and-found step left the name in the deleted folder;
            // the rmdir, seeing new.txt there, put the folder back, and the write run again
            // stood a second copy at /e/new.txt beside the first under "/lost and found".
            "scenario=rmdir-beside-write;order=2,2,2,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,"
            "1,1,1,1,1,1,1,1,1,1,1,2,2;fault=kill@1:25",
        });
}

// rm -r of a folder, while the other client writes a new file into a folder below it.
TEST(ExploredDiskScenariosTest, RemoveTreeOfAFolderTheOtherWritesInto)
{
    ExpectNoFailingSchedule({"rm-r-beside-write",
                             {"/big/d1"},
                             {{"/big/d1/a.txt", "a"}},
                             {{WriteStep("/big/d1/new.txt", "new-by-1")}, {RemoveTreeStep("/big")}}});
}

// Two folders moved into each other at once. A kill anywhere in the second move or its undo
// once left the folder at both names, or in a loop no path leads into:
//   CORVANE_EXPLORE_REPLAY='scenario=crossed-folder-moves;order=1,1,1,2 (45 times 2 in all);fault=kill@2:43'
// and the undo, writing the folder's old name again, once lost it to the move's own delete of
// that name held until the end:
//   CORVANE_EXPLORE_REPLAY='scenario=crossed-folder-moves;order=1,1,1,2 (63 times 2 in all);fault=holdend@2:2'
TEST(ExploredDiskScenariosTest, TwoFoldersMovedIntoEachOther)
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
TEST(ExploredDiskScenariosTest, MoveRetriedAfterTheOtherSavedOverItsOldName)
{
    ExpectNoFailingSchedule({"move-retried-after-save",
                             {"/m", "/n"},
                             {{"/m/a.txt", "a"}},
                             {{DiskMoveStep("/m/a.txt", "/n/a.txt")}, EditorSave("/m/a.txt", "save-by-2")}});
}

// The saver listed the version it replaced before the mover's first step, and removed its
// content after the mover had found it still there: the moved name named nothing. (The mover
// gave the old pointer a leaving mark by writing it again, which also brought back the name
// the saver had just removed.) The saver's steps: its write (3 requests), its rename (4), the
// look at the replaced version and its folder's pointers of it (2), the version's pointer
// deleted, then the look for its content and marks. The move comes after the pointer's delete,
// and after the look for the marks.
TEST(ExploredDiskScenariosTest, AMoveNeverNamesContentThatASaveOverItsOldNameRemoves)
{
    ExpectSchedulesHold({"move-retried-after-save",
                         {"/m", "/n"},
                         {{"/m/a.txt", "a"}},
                         {{DiskMoveStep("/m/a.txt", "/n/a.txt")}, EditorSave("/m/a.txt", "save-by-2")}},
                        {"scenario=move-retried-after-save;order=2,2,2,2,2,2,2,2,2,2,1,1,1,1,1,1,2,2;fault=none",
                         "scenario=move-retried-after-save;order=2,2,2,2,2,2,2,2,2,2,2,1,1,1,1,1,1,2,2;fault=none"});
}

// A rename in one folder while the other client saves over the renamed file's old name.
TEST(ExploredDiskScenariosTest, RenameBesideASaveOverItsOldName)
{
    ExpectNoFailingSchedule({"rename-beside-save",
                             {"/m"},
                             {{"/m/a.txt", "a"}},
                             {{MoveStep("/m/a.txt", "/m/b.txt")}, EditorSave("/m/a.txt", "save-by-2")}});
}

// An attribute change (a chmod) writes the file's pointer under a new name too, while the other
// client saves over the file.
TEST(ExploredDiskScenariosTest, ChmodBesideASave)
{
    ExpectNoFailingSchedule({"chmod-beside-save",
                             {"/m"},
                             {{"/m/a.txt", "a"}},
                             {{ChmodStep("/m/a.txt")}, EditorSave("/m/a.txt", "save-by-2")}});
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
    ExpectSchedulesHold(DeleteBesideSave(),
                        {"scenario=delete-beside-save;order=2,2,2,2,2,2,2,2,2,2,2,2,2,1,1,1,1,1;fault=kill@1:1"});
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

// Every draw of a client comes from its own seeded stream, so exploring a scenario twice gives
// the same schedules with the same outcomes and leaves the same store, byte for byte, after each
// (markers, pointer bytes and all). Two writes of one file: which version wins is decided by the
// markers' digits.
TEST(ExploredDiskScenariosTest, ExploringTwiceGivesTheSameRuns)
{
    std::vector<std::string> first;
    std::vector<std::string> second;
    const InterleavingExplorer::Result once = ExploreScenario(TwoWrites(), "", &first);
    const InterleavingExplorer::Result again = ExploreScenario(TwoWrites(), "", &second);
    EXPECT_EQ(once.schedules, again.schedules);
    EXPECT_EQ(once.failures, again.failures);
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(first[i], second[i]) << "schedule " << i + 1 << " of " << first.size();
    }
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
        // The move's look at the version its listing knew, before removing it, refused: the
        // move fails, and its retry finds it done.
        {TwoEditorSaves(), "scenario=two-editor-saves;order=1,1,1,1,1,1,1,1,1,1,1,1,2,2,2,2,2,2,2,2;fault=refuse@2:8"},
        // The saver killed at its look for older versions.
        {TwoEditorSaves(),
         "scenario=two-editor-saves;order=1,1,1,1,1,1,1,1,1,1,1,1,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2;fault=kill@2:9"},
        // The first move's new pointer landed with its answer lost, and the second save
        // removed it with its content: written again, it stood over content that was going,
        // and its own look for older versions removed the second save.
        {TwoEditorSaves(),
         "scenario=two-editor-saves;order=1,1,1,1,1,1,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,1,1,1,1,1,1,1,1,1,1;fault=lose@1:6"},
        {TwoEditorSaves(),
         "scenario=two-editor-saves;order=1,1,1,1,1,1,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,1,1,1,1,1,1,1,1,1,1;fault=hold1@1:6"},
        // The first saver's pointer held and landing after the second save removed it.
        {TwoEditorSaves(),
         "scenario=two-editor-saves;order=1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2;fault=holdend@1:6"},
    };
    for (const auto& one : cases) {
        ExpectSchedulesHold(one.scenario, {one.replay});
    }
}

// The second writer's first pointer write held and landing at the end, after its second
// attempt stood and both writes had taken away the versions they replaced. The second
// attempt's listing took the original version away for the first writer's, which counted as
// later than the held pointer, and dropped the held pointer's record with it: the pointer then
// landed with nothing to take it away, and its version stood at two names. Which of the two
// versions counts as later is up to the markers' digits, which the seeded draws fix to the
// order that showed it.
TEST(ExploredDiskScenariosTest, AWritesHeldPointerLandingAfterItsRetryGoesAgain)
{
    ExpectSchedulesHold(
        TwoWrites(),
        {"scenario=two-writes;order=1,1,1,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,1,1,1,1;fault=holdend@2:2"});
}

}  // namespace
}  // namespace explore
