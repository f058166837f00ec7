// Tests of the vault database's cleanup bookkeeping on small hand-made fixtures in real SQLite
// files: block cleanup indexes, rollback of an aborted backup, retention and expiry by cleanup
// index, unused folders, the repacking plan, flagged chunks, chunk validation, the file-block
// audit, and that an operation interrupted midway leaves the database as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "BackupDBTestUtil.h"
#include "CVException.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"

namespace {

using backupdbtest::BackupDBTest;
using backupdbtest::kFixedNow;
using backupdbtest::Rows;
using disktest::ThrownCode;

// The expected rows below spell this value out as 2000000000, and kKeepForeverCleanupIndex as
// 1999999999, one lower, so "kept forever" still differs from "current". Changing either constant
// breaks those strings.
const int kCurrent = kCurrentCleanupIndex;

class BackupDBCleanupTest : public BackupDBTest {};

// A block takes the highest cleanup index among the versions that use it: block 11 has users at
// kCurrent and 3000 and gets kCurrent, while block 13 has only the one at 3000.
TEST_F(BackupDBCleanupTest, BlockCleanupGathersOnlyBlocksWhoseIndexChanges)
{
    AddFile(1, 0, "current", 10, 1, kCurrent, kCurrent);
    AddFile(2, 0, "older", 10, 1, 3, 3000);
    AddBlock(11, 1, 0, 10, 3000);       // used by both, behind: becomes current
    AddBlock(12, 1, 10, 10, kCurrent);  // used by both, already current: untouched
    AddBlock(13, 1, 20, 10, kCurrent);  // only the older version: falls back to 3000
    Use(1, 11, 0);
    Use(1, 12, 1);
    Use(2, 11, 0);
    Use(2, 12, 1);
    Use(2, 13, 2);

    // Creates the temp table that the gathering calls fill; blocks itself is not written until the
    // cycle is finished.
    db.StartFileBlockCleanup();
    db.FileBlockCleanupForBackupJobID(1);
    // Block 12 is absent because its index already equals the one it would get.
    EXPECT_EQ(Rows_("select blockid, cleanupindex from temp._tempblocks order by blockid;"),
              (Rows{"11|2000000000", "13|3000"}));
    // One gathering per cycle: the same blocks again break the table's key.
    EXPECT_EQ(ThrownCode([&] { db.FileBlockCleanupForLastBackup(3); }), xDatabaseFailure);
    // Copies the gathered indexes into blocks and drops the temp table, which ends the cycle.
    db.FinishFileBlockCleanup();
    EXPECT_EQ(Rows_("select blockid, cleanupindex from blocks order by blockid;"),
              (Rows{"11|2000000000", "12|2000000000", "13|3000"}));
    EXPECT_EQ(Value_("select count(*) from sqlite_temp_master where name='_tempblocks';"), "0");
    // Outside a cycle the gathering has no table to write.
    EXPECT_EQ(ThrownCode([&] { db.FileBlockCleanupForBackupJobID(1); }), xDatabaseFailure);

    // A new cycle works again on a fresh table.
    db.StartFileBlockCleanup();
    // Nothing is left to change by now, so block 13 keeps the 3000 it got in the first cycle.
    db.FileBlockCleanupForLastBackup(3);
    db.FinishFileBlockCleanup();
    EXPECT_EQ(Value_("select cleanupindex from blocks where blockid=13;"), "3000");
}

// The order of the four steps matters. The aborted versions must lose their current index before
// the gathering, or block 12 would still count as current, and their fileblocks rows must last
// until the gathering is done, because they are what leads from backup 5 to its blocks.
TEST_F(BackupDBCleanupTest, RollbackOfAnAbortedBackupLeavesItsOwnBlocksUnused)
{
    AddFile(1, 0, "kept", 10, 4, kCurrent, kCurrent);
    AddFile(2, 0, "aborted", 10, 5, kCurrent, kCurrent);
    AddBlock(11, 1, 0, 10, kCurrent);   // shared with a version that stays
    AddBlock(12, 1, 10, 10, kCurrent);  // only the aborted backup's
    Use(1, 11, 0);
    Use(2, 11, 0);
    Use(2, 12, 1);

    db.UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(5);
    db.StartFileBlockCleanup();
    db.FileBlockCleanupForAbortedBackup(5);
    db.FinishFileBlockCleanup();
    db.DeleteFilesForAbortedBackup(5);
    // Block 12 stays as a row with index 0, below any expiry index, while block 11 is held at
    // current by file 1.
    EXPECT_EQ(Rows_("select blockid, cleanupindex from blocks order by blockid;"), (Rows{"11|2000000000", "12|0"}));
    EXPECT_EQ(Rows_("select fileid from files;"), (Rows{"1"}));
    EXPECT_EQ(Rows_("select fileid, blockid from fileblocks;"), (Rows{"1|11"}));
}

TEST_F(BackupDBCleanupTest, VersionsOfDeletedAndMissingJobsAreEnded)
{
    Exec("insert into backupjobs (backupjobid, backupjobguid, cleanupdays) values (1, 'A', 31), (2, 'B', 31);");
    AddFile(1, 0, "a", 10, 1, kCurrent, kCurrent, 1);
    AddFile(2, 0, "b", 10, 1, kCurrent, kCurrent, 2);
    AddFile(3, 0, "c", 10, 1, kCurrent, kCurrent, 3);  // job 3 has no row
    AddFile(4, 0, "d", 10, 1, 1, 2800, 3);
    AddBlock(11, 1, 0, 10, kCurrent);
    AddBlock(12, 1, 10, 10, kCurrent);  // no version uses it
    Use(3, 11, 0);

    // The arguments are the job, the last backup id to write and the cleanup index to write; the
    // call for missing jobs takes just the last two and finds its versions by the lack of a
    // backupjobs row.
    db.UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(2, 8, 2950);
    db.UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(9, 2960);
    // File 4 also belongs to the missing job 3 but had already ended, so it keeps its own last
    // backup and index 2800.
    EXPECT_EQ(Rows_("select fileid, lastbackupid, cleanupindex from files order by fileid;"),
              (Rows{"1|2000000000|2000000000", "2|8|2950", "3|9|2960", "4|1|2800"}));

    db.StartFileBlockCleanup();
    db.FileBlockCleanupForMissingBackupJobs();
    db.FinishFileBlockCleanup();
    // No file leads to block 12, so a gathering that starts from file versions cannot reach it.
    // This call works from the blocks instead and, running after the cycle's table is gone, writes
    // to blocks directly.
    db.FileBlockCleanupForOrphanedBlocks();
    EXPECT_EQ(Rows_("select blockid, cleanupindex from blocks order by blockid;"), (Rows{"11|2960", "12|0"}));
}

TEST_F(BackupDBCleanupTest, RetentionByDaysAndByIndex)
{
    Exec("insert into backups (backupid, startdate, state, cleanupindex, backupjobid) values (1, 1700000000, 1, "
         "null, 1), (2, 1700604800, 1, null, 1), (3, 1701209600, 1, null, 2);");
    // The labels say which backup follows the version's last one. That backup, the first in which
    // the version was no longer present, decides when the version's retention starts.
    AddFile(1, 0, "next backup of the job", 10, 1, 1, 2000);
    AddFile(2, 0, "next backup of another job", 10, 1, 2, 2000);
    AddFile(3, 0, "no next backup, kept forever", 10, 1, 7, kKeepForeverCleanupIndex);
    AddFile(4, 0, "no next backup", 10, 1, 7, 2500);
    AddFile(5, 0, "current", 10, 1, kCurrent, kCurrent);
    AddFile(6, 0, "other job", 10, 1, 1, 2000, 2);

    Rows before = backupdbtest::Snapshot(db);
    // A negative number of days is refused before anything is written, as the equal snapshots
    // show.
    EXPECT_EQ(ThrownCode([&] { db.UpdateCleanupIndexesForJobByDays(1, -1, 1000, 2900); }), xAssertFailed);
    EXPECT_EQ(backupdbtest::Snapshot(db), before);

    db.UpdateCleanupIndexesForJobByDays(1, 31, 1000, 2900);
    // Indexes count weeks of 604800 seconds. 1700000000 plus 31 days of 86400 seconds is
    // 1702678400, which holds 2815 whole weeks; backup 2 started a week later and gets 2816.
    // Backup 3 belongs to job 2 and stays null.
    EXPECT_EQ(Rows_("select backupid, cleanupindex from backups order by backupid;"),
              (Rows{"1|2815", "2|2816", "3|NULL"}));
    // File 1 last appeared in backup 1 and takes the index of backup 2, 2816. File 2 is followed
    // by backup 3, which counts although it is another job's and has no index itself: its start
    // date plus 31 days gives 2817. With no next backup, a kept-forever version falls to the
    // passed 2900 and an ordinary one keeps its 2500.
    EXPECT_EQ(Rows_("select fileid, cleanupindex from files order by fileid;"),
              (Rows{"1|2816", "2|2817", "3|2900", "4|2500", "5|2000000000", "6|2000"}));

    // Unlike the call by days, this gives one index to all the job's backups and ended versions,
    // file 4 included. Current versions and other jobs are left alone.
    db.UpdateCleanupIndexesForJobByIndex(1, kKeepForeverCleanupIndex);
    EXPECT_EQ(Rows_("select backupid, cleanupindex from backups order by backupid;"),
              (Rows{"1|1999999999", "2|1999999999", "3|NULL"}));
    EXPECT_EQ(Rows_("select fileid, cleanupindex from files order by fileid;"),
              (Rows{"1|1999999999", "2|1999999999", "3|1999999999", "4|1999999999", "5|2000000000", "6|2000"}));
}

// The comparison is strict: with 2900 as the current index, 2899 goes and 2900 stays.
TEST_F(BackupDBCleanupTest, ExpiryRemovesRowsBelowTheCurrentIndexOnly)
{
    struct Case {
        int64_t fileID;
        int cleanupIndex;
        bool kept;
    };
    const Case cases[] = {
        {1, kCurrent, true},                  // current
        {2, kKeepForeverCleanupIndex, true},  // kept for ever
        {3, 2900, true},                      // expires with the next week
        {4, 2899, false},                     // expired
        {5, 0, false},                        // rolled back
    };
    for (const Case& item : cases) {
        AddFile(item.fileID, 0, "f" + std::to_string(item.fileID), 10, 1, 1, item.cleanupIndex);
        AddBlock(10 + item.fileID, 1, 0, 10, item.cleanupIndex);
        Use(item.fileID, 10 + item.fileID, 0);
    }
    Exec("insert into backups (backupid, startdate, state, cleanupindex, backupjobid) values (1, 0, 1, 2899, 1), "
         "(2, 0, 1, 2900, 1), (3, 0, 4, null, 0), (4, 0, 2, 0, 1);");

    // Takes the fileblocks rows of the expired versions along with the files rows, so no use of a
    // block outlives its file.
    db.DeleteExpiredFiles(2900);
    db.DeleteExpiredBackups(2900);
    for (const Case& item : cases) {
        std::string id = std::to_string(item.fileID);
        EXPECT_EQ(Value_("select count(*) from files where fileid=" + id + ";"), item.kept ? "1" : "0") << id;
        EXPECT_EQ(Value_("select count(*) from fileblocks where fileid=" + id + ";"), item.kept ? "1" : "0") << id;
    }
    // Expiry of files leaves all five blocks, even those below the current index; their space is
    // reclaimed through the garbage and repacking steps.
    EXPECT_EQ(Value_("select count(*) from blocks;"), "5");
    // Backup 3 has a null index, which in SQL is not less than 2900, so it stays. Backup 4 goes
    // with its index 0.
    EXPECT_EQ(Rows_("select backupid from backups order by backupid;"), (Rows{"2", "3"}));
}

// A job's newest complete backup is where its current files are restored from: it outlives its
// retention for as long as the job has current files, but nothing else of the job does.
TEST_F(BackupDBCleanupTest, ExpiryKeepsEachJobsNewestCompleteBackupWhileItHasCurrentFiles)
{
    // backupid, state, cleanup index, job
    Exec("insert into backups (backupid, startdate, state, cleanupindex, backupjobid) values "
         "(10, 0, 1, 2800, 1), (11, 0, 1, 2801, 1), (12, 0, 0, 2802, 1), "  // job 1: 11 is its newest complete
         "(20, 0, 1, 2800, 2), "                                              // job 2: no current files
         "(29, 0, 1, 2800, 3), (30, 0, 1, 3000, 3), "                         // job 3: newest not yet expired
         "(40, 0, 3, 2800, 0), (41, 0, 1, 2800, 0);");                        // clean-up and job-less rows
    AddFile(1, 0, "current of job 1", 10, 10, kCurrent, kCurrent, 1);
    AddFile(2, 0, "ended in job 2", 10, 20, 20, 2950, 2);
    AddFile(3, 0, "current of job 3", 10, 29, kCurrent, kCurrent, 3);
    // Job id 0 stands for no job, so this current file does not protect backup 41, although that
    // is complete and the newest with this id.
    AddFile(4, 0, "current of job 0", 10, 41, kCurrent, kCurrent, 0);

    db.DeleteExpiredBackups(2900);
    // Backup 12 is newer than 11 but its state 0 is not a complete one, so 11 is the one protected
    // in job 1. Job 2 has only an ended version and loses its backup. In job 3 backup 30 is the
    // newest and has not expired, which leaves 29 unprotected.
    EXPECT_EQ(Rows_("select backupid from backups order by backupid;"), (Rows{"11", "30"}));

    // Once the job's files have ended its last backup expires as every other.
    Exec("update files set lastbackupid = 11, cleanupindex = 2850 where fileid = 1;");
    db.DeleteExpiredBackups(2900);
    EXPECT_EQ(Rows_("select backupid from backups order by backupid;"), (Rows{"30"}));
}

TEST_F(BackupDBCleanupTest, UnusedFoldersGoFromTheLeavesUpAtMostFiftyOneLevelsAtATime)
{
    std::string path;
    for (int depth = 1; depth <= 60; ++depth) {
        path += "/d" + std::to_string(depth);
    }
    // Creates every missing folder on the path, so this one call makes 60 nested rows.
    db.GetDirectoryID(path.c_str(), true);
    int64_t used = db.GetDirectoryID("/keep/this", true);
    AddFile(1, used, "f", 1, 1, kCurrent, kCurrent);
    db.DeleteUnusedDirectories();
    // Each level can go only once its child has gone. One call removes 51 of the 60 levels, d60
    // down to d10, and leaves 60 - 51 = 9.
    EXPECT_EQ(Rows_("select path from directories where path not like '/keep%' and path <> '' order by "
                    "length(path);"),
              (Rows{"/d1", "/d1/d2", "/d1/d2/d3", "/d1/d2/d3/d4", "/d1/d2/d3/d4/d5", "/d1/d2/d3/d4/d5/d6",
                    "/d1/d2/d3/d4/d5/d6/d7", "/d1/d2/d3/d4/d5/d6/d7/d8", "/d1/d2/d3/d4/d5/d6/d7/d8/d9"}));
    EXPECT_EQ(Rows_("select path from directories where path like '/keep%' or path = '' order by path;"),
              (Rows{"", "/keep", "/keep/this"}));
    // The next cleanup finishes the chain; the root stays while it has a child.
    db.DeleteUnusedDirectories();
    // The three are the root, /keep and /keep/this: the last holds a file, and the other two each
    // have a child.
    EXPECT_EQ(Value_("select count(*) from directories;"), "3");
}

TEST_F(BackupDBCleanupTest, GarbageAndRepackingPlanChooseTheExpectedChunks)
{
    db.AttachBackupSearchDB(SearchPath().c_str());
    struct ChunkCase {
        int64_t chunkID;
        const char* md5;
        int live;     // bytes of current blocks
        int garbage;  // bytes of blocks below the current index
        int64_t expectedGarbage;
        bool chosen;    // 25 percent garbage or more
        bool repacked;  // chosen and still holding live data
    };
    // In chunk 1, 250 of 1000 bytes is exactly the limit and is chosen. In chunk 2, 249 of 1000 is
    // 24.9 percent, which would be taken if the share were rounded to the nearest whole percent.
    const ChunkCase chunks[] = {
        {1, "'a'", 750, 250, 250, true, true},    // exactly 25 percent
        {2, "'b'", 751, 249, 249, false, false},  // just below
        {3, "'c'", 0, 0, 0, false, false},        // empty: total size 0 is never chosen
        {4, "'d'", 0, 500, 500, true, false},     // wholly garbage: flagged, not repacked
        {5, "null", 0, 0, 0, false, false},       // made by a repacking, no block left
        {6, "'f'", 1, 99, 99, true, true},
    };
    // Ids are handed out in table order, live block before garbage block, so chunk 1 gets 101 and
    // 102 and the live block of chunk 6 gets 106. The expectations on block 101 below depend on
    // this.
    int64_t blockID = 100;
    for (const ChunkCase& item : chunks) {
        AddChunk(item.chunkID, item.live + item.garbage, 0, item.md5);
        if (item.live > 0) {
            AddBlock(++blockID, item.chunkID, 0, item.live, kCurrent);
        }
        if (item.garbage > 0) {
            // 2899 is just below the current index 2900, the highest index that still counts as
            // garbage.
            AddBlock(++blockID, item.chunkID, item.live, item.garbage, 2899);
        }
    }
    // The chunks were added with garbage size 0, so the sizes must be computed before the list of
    // chunks to remove is made from them.
    db.UpdateChunksGarbageSize(2900);
    db.CreateRemoveChunksList(25);
    for (const ChunkCase& item : chunks) {
        std::string id = std::to_string(item.chunkID);
        EXPECT_EQ(Value_("select garbagesize from chunks where chunkid=" + id + ";"),
                  std::to_string(item.expectedGarbage))
            << id;
        EXPECT_EQ(Value_("select count(*) from backupsearch.removechunks where chunkid=" + id + ";"),
                  item.chosen ? "1" : "0")
            << id;
    }
    int64_t last = 0;
    std::string repack;
    // The id is both input and output: each call looks for the next chunk above it, so the walk
    // starts at 0 and ends when the call returns false. Chunk 4 is on the remove list but has no
    // live data to move and is passed over.
    while (db.GetNextRepackChunk(last)) {
        repack += std::to_string(last) + " ";
    }
    EXPECT_EQ(repack, "1 6 ");

    VelmorArrayLAS<BlockToRepack> blocks(4, 50);
    db.GetBlocksToRepackForChunk(1, &blocks, 2900);
    ASSERT_EQ(blocks.Count(), 1);
    EXPECT_EQ(blocks.GetAt(0)->blockID, 101);
    EXPECT_EQ(blocks.GetAt(0)->chunkOffset, 0);
    EXPECT_EQ(blocks.GetAt(0)->size, 750);
    EXPECT_EQ(blocks.GetAt(0)->cleanupIndex, kCurrent);
    // The same array is used again and holds one entry afterwards, so the call replaces the
    // earlier result instead of adding to it.
    db.GetBlocksToRepackForChunk(6, &blocks, 2900);
    ASSERT_EQ(blocks.Count(), 1);
    int64_t liveOfChunk6 = blocks.GetAt(0)->blockID;

    // The plan: both live blocks into new chunk 10; chunk 6's upload fails.
    EXPECT_EQ(db.InsertRepackingInstruction(RepackingActionNewChunk, 10, 0), 1);
    // The arguments are block, size, old chunk, old offset, new chunk and new offset. The second
    // block starts at 750, right behind the first, which makes new chunk 10 750 + 1 = 751 bytes
    // long.
    db.InsertRemapping(101, 750, 1, 0, 10, 0);
    db.InsertRemapping(liveOfChunk6, 1, 6, 0, 10, 750);
    db.InsertRepackingInstruction(RepackingActionChunkEmptied, 1, 1000);
    db.InsertRepackingInstruction(RepackingActionChunkEmptied, 6, 100);
    // The return value is the instruction's sequence number, 4 after the three above; the walk
    // below reads the plan back in this order.
    EXPECT_EQ(db.InsertRepackingInstruction(RepackingActionChunkComplete, 10, 751), 4);
    int32_t instruction = 0;
    RepackingAction action = RepackingActionNewChunk;
    int64_t chunkID = 0;
    std::string steps;
    while (db.GetNextRepackingInstruction(instruction, action, chunkID)) {
        steps += std::to_string(instruction) + ":" + std::to_string(action) + ":" + std::to_string(chunkID) + " ";
    }
    EXPECT_EQ(steps, "1:0:10 2:1:1 3:1:6 4:2:10 ");
    db.UpdateInstructionSuccess(10, true);
    db.UpdateInstructionSuccess(1, true);
    // Success is recorded by chunk id. This failure must keep block 106 where it is, although
    // chunk 10 itself was completed.
    db.UpdateInstructionSuccess(6, false);

    // The new chunk needs a row before blocks can point to it, and failed moves have to be dropped
    // before the blocks are remapped, or block 106 would point into chunk 10. The delete flags
    // come last because they depend on which chunks still hold blocks in use: set earlier, they
    // would miss chunk 1.
    db.InsertNewRemappingChunks();
    db.RemoveFailedRemappingChunks();
    db.UpdateBlocksRemapping();
    db.UpdateChunksDeleteFlag();
    // The total of 751 still includes the byte of block 106, whose move was dropped. The coalesce
    // is needed because joining a null md5 with || would make the whole string null.
    EXPECT_EQ(Value_("select chunkid || '|' || totalsize || '|' || garbagesize || '|' || coalesce(md5, 'NULL') from "
                     "chunks where chunkid=10;"),
              "10|751|0|NULL");
    EXPECT_EQ(Rows_("select blockid, chunkid, chunkoffset from blocks where blockid in (101, " +
                    std::to_string(liveOfChunk6) + ") order by blockid;"),
              (Rows{"101|10|0", std::to_string(liveOfChunk6) + "|6|0"}));
    // Chunk 1 lost its live block to chunk 10, chunk 4 was garbage throughout, and chunk 5 has a
    // null md5 and no block. Chunk 3 is empty too but has an md5 and is not flagged.
    EXPECT_EQ(Rows_("select chunkid from chunks where deleteflag=1 order by chunkid;"), (Rows{"1", "4", "5"}));
    EXPECT_EQ(db.CountFlaggedChunks(), 3);

    last = 0;
    std::string flagged;
    while (db.GetNextFlaggedChunk(last)) {
        flagged += std::to_string(last) + " ";
    }
    EXPECT_EQ(flagged, "1 4 5 ");
    // Blocks go first, while the flags still tell which chunks are meant; the flagged chunk rows
    // themselves stay until the separate call below.
    db.DeleteFlaggedChunkBlocks();
    EXPECT_EQ(Value_("select count(*) from blocks where chunkid in (1, 4, 5);"), "0");
    EXPECT_EQ(Value_("select count(*) from chunks where deleteflag=1;"), "3");
    db.DeleteFlaggedChunks();
    EXPECT_EQ(Rows_("select chunkid from chunks order by chunkid;"), (Rows{"2", "3", "6", "10"}));
}

// The remove list, the remappings and the instructions live in the attached search database, so
// without AttachBackupSearchDB these calls fail and do not create tables elsewhere.
TEST_F(BackupDBCleanupTest, RepackingNeedsTheSearchDatabase)
{
    int64_t last = 0;
    EXPECT_EQ(ThrownCode([&] { db.CreateRemoveChunksList(25); }), xDatabaseFailure);
    EXPECT_EQ(ThrownCode([&] { db.GetNextRepackChunk(last); }), xDatabaseFailure);
    EXPECT_EQ(ThrownCode([&] { db.InsertRepackingInstruction(RepackingActionNewChunk, 1, 0); }), xDatabaseFailure);
}

TEST_F(BackupDBCleanupTest, MoveMapJoinsConsecutiveBlocksOfOneNewChunk)
{
    db.AttachBackupSearchDB(SearchPath().c_str());
    db.InsertRemapping(1, 100, 3, 0, 7, 0);
    db.InsertRemapping(3, 10, 3, 200, 7, 150);
    db.InsertRemapping(2, 50, 3, 100, 7, 100);
    db.InsertRemapping(4, 5, 3, 210, 8, 0);
    db.InsertRemapping(5, 5, 4, 0, 7, 160);  // another old chunk
    // Each line is old offset, length and new chunk, in order of old offset whatever the order of
    // insertion. Blocks 1 and 2 touch at old offset 100 and become one run of 150 bytes. Block 3
    // follows them in the new chunk but starts at 200 in the old one, so the gap from 150 keeps it
    // apart. Block 4 touches block 3 but goes to chunk 8.
    EXPECT_STREQ(db.GenerateSortMapForRemappingChunk(3), "0\t150\t7\n200\t10\t7\n210\t5\t8\n");
    // A chunk with no remappings gives an empty string.
    EXPECT_STREQ(db.GenerateSortMapForRemappingChunk(9), "");
}

TEST_F(BackupDBCleanupTest, ChunkValidationFindsLostBlocksTheirFilesAndNewCopies)
{
    int64_t docs = db.GetDirectoryID("/docs", true);
    int64_t other = db.GetDirectoryID("/other", true);
    AddChunk(1, 30, 0);
    AddChunk(2, 10, 0, "null");
    AddBlock(11, 1, 0, 10, kCurrent, 111, 112);
    AddBlock(12, 1, 10, 10, kCurrent, 121, 122);
    AddBlock(13, 1, 20, 10, 0, 131, 132);  // unused: not copied
    AddBlock(14, 3, 0, 10, kCurrent);      // its chunk has no row
    AddFile(1, docs, "a.txt", 10, 1, kCurrent, kCurrent);
    AddFile(2, docs, "b.txt", 10, 1, kCurrent, kCurrent);
    AddFile(3, other, "a.txt", 10, 1, 1, 2950);  // same name elsewhere, older
    AddFile(4, other, "a.txt", 10, 2, kCurrent, kCurrent);
    Use(1, 11, 0);
    Use(2, 12, 0);

    // The set holds chunk ids, not block ids: 3 is the chunk that block 14 names.
    EXPECT_EQ(db.GetBlocksMissingChunks(), (BackupIDSet{3}));
    // Chunks awaiting this check are those with a null md5, here chunk 2.
    EXPECT_EQ(db.GetCleanupChunkSet(), (BackupIDSet{2}));
    int64_t validation = db.InsertChunkValidationJob(1);
    EXPECT_EQ(db.GetUnprocessedValidationIDs(), (BackupIDSet{validation}));
    EXPECT_TRUE(db.GetProcessedValidationsIDs().empty());

    // Chunk 1 turned out to be lost on storage.
    db.InsertMissingBlocksFromChunks(BackupIDSet{1}, validation);
    db.InsertValidationChunks(BackupIDSet{1}, validation);
    db.DeleteMissingChunkRows(validation);
    EXPECT_EQ(Value_("select count(*) from chunks where chunkid=1;"), "0");
    EXPECT_EQ(Rows_("select chunkid, validationid, md5, totalsize from validation_chunks;"),
              (Rows{"1|" + std::to_string(validation) + "|d|30"}));
    BackupIDSet lost = db.GetMissingBlocksForValidation(validation);
    EXPECT_EQ(lost, (BackupIDSet{11, 12}));
    BackupIDSet files = db.GetFilesFromMissingBlocks(lost);
    EXPECT_EQ(files, (BackupIDSet{1, 2}));
    db.InsertValidationFiles(files, validation);
    // A file can be entered once per validation; a repeat breaks the table's key.
    EXPECT_EQ(ThrownCode([&] { db.InsertValidationFiles(BackupIDSet{2}, validation); }), xDatabaseFailure);
    db.UpdateMissingBlockHashes(validation);
    EXPECT_EQ(Rows_("select blockid, hash1, hash2 from blocks where blockid in (11, 12) order by blockid;"),
              (Rows{"11|0|0", "12|0|0"}));
    // The lost block's own digest no longer finds it.
    int32_t unchanged = -7;
    // Read as two big-endian 64-bit numbers, the digest is 111 and 112, the hashes block 11 was
    // added with. Without the zeroing above, a later backup with the same data would be pointed to
    // the lost block. Not found is -1, and the out parameter keeps its -7.
    unsigned char digest[16] = {0, 0, 0, 0, 0, 0, 0, 111, 0, 0, 0, 0, 0, 0, 0, 112};
    EXPECT_EQ(db.FindBlockByHash(digest, unchanged), -1);
    EXPECT_EQ(unchanged, -7);

    // A later backup stored block 11's data again as block 21.
    AddChunk(4, 10, 0);
    // Block 21 has the hashes that block 11 had. The match is made against the copy in the
    // validation tables, since block 11's own row now holds zeros.
    AddBlock(21, 4, 0, 10, kCurrent, 111, 112);
    BackupIDPairSet pairs = db.GetMatchingBlocksForValidation(validation);
    // A pair is new block first, lost block second.
    EXPECT_EQ(pairs, (BackupIDPairSet{{21, 11}}));
    int32_t count = -1;
    // The count receives the number of file uses moved to a new block: only file 1 used block 11.
    // Block 12 has no new copy, so file 2 still uses it.
    db.UpdateFileBlocksForMatchedValidation(pairs, count);
    EXPECT_EQ(count, 1);
    db.UpdateValidationBlocksWithNewID(pairs, validation, count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Rows_("select fileid, blockid from fileblocks order by fileid;"), (Rows{"1|21", "2|12"}));

    DirectoryList unrestorable;
    // This has to follow the remapping. File 1 now uses block 21 and counts as saved, while file 2
    // still depends on block 12 and is listed and flagged with can_restore 0.
    db.GetAndFlagUnrestorableFiles(validation, &unrestorable);
    ASSERT_EQ(unrestorable.Count(), 1);
    EXPECT_STREQ(unrestorable.GetFirst()->GetPath(), "/docs/b.txt");
    EXPECT_EQ(unrestorable.GetFirst()->modifiedTime, 1000);
    EXPECT_EQ(Rows_("select fileid, can_restore from validation_files order by fileid;"), (Rows{"1|1", "2|0"}));
    EXPECT_EQ(db.GetSavedFileCountForValidation(validation), 1);

    // The newest version of each name in each folder is read again by the next backup.
    db.UpdateValidationFileModifyDate(validation);
    // The stored time is set back by 10, from 1000 to 990, so that it no longer equals the file's
    // own. File 4 is not in the validation but shares the name a.txt with file 1 and is set back
    // as well; file 3, the older version in the same folder, is not.
    EXPECT_EQ(Rows_("select fileid, lastmodified from files order by fileid;"),
              (Rows{"1|990", "2|990", "3|1000", "4|990"}));

    db.UpdateChunkValidationJob(validation, 1, kFixedNow);
    EXPECT_EQ(db.GetProcessedValidationsIDs(), (BackupIDSet{validation}));
    EXPECT_TRUE(db.GetUnprocessedValidationIDs().empty());
    EXPECT_EQ(Value_("select processed_time || '|' || processed_jobid from validations;"),
              std::to_string(kFixedNow) + "|1");

    db.DeleteProcessedValidationBlocks(validation);
    db.DeleteProcessedValidationChunks(validation);
    db.DeleteProcessedValidationFiles(validation);
    db.DeleteProcessedValidations(validation);
    EXPECT_EQ(Value_("select (select count(*) from validations) + (select count(*) from validation_blocks) + "
                     "(select count(*) from validation_chunks) + (select count(*) from validation_files);"),
              "0");

    // Block 12 is used no more; with its chunk gone and its digest zeroed it is removed.
    Exec("update blocks set cleanupindex=0 where blockid=12;");
    db.DeleteOrphanedValidationBlocks();
    // Removal takes all three conditions. Block 11 is also zeroed and without a chunk but still
    // has a current index, and block 13 has index 0 and no chunk but kept its digest.
    EXPECT_EQ(Rows_("select blockid from blocks order by blockid;"), (Rows{"11", "13", "14", "21"}));
    // Replaces the null md5 with the text 0, which takes the chunk out of the cleanup set.
    db.MarkValidatedCleanupChunks(BackupIDSet{2});
    EXPECT_EQ(Value_("select md5 from chunks where chunkid=2;"), "0");
    EXPECT_TRUE(db.GetCleanupChunkSet().empty());
}

TEST_F(BackupDBCleanupTest, FileBlockAuditRunsOncePerJobKnownWhenSeeded)
{
    int32_t jobA = db.GetBackupJobIDFromGUID("A", 31);
    int32_t jobB = db.GetBackupJobIDFromGUID("B", 31);
    // The first call seeds a key with value 0 for each job known at that moment, not just for the
    // one asked about. 0 means the audit is still to run.
    EXPECT_TRUE(db.ShouldRunFileBlockAudit("A"));
    EXPECT_EQ(Rows_("select key, intvalue from keyvalues order by key;"),
              (Rows{"fileblockaudit-A|0", "fileblockaudit-B|0"}));

    AddBlock(11, 1, 0, 10, kCurrent);
    AddFile(1, 0, "current, block lost", 10, 1, kCurrent, kCurrent, jobA);
    AddFile(2, 0, "old, block lost", 10, 1, 1, 2950, jobA);
    AddFile(3, 0, "intact", 10, 1, kCurrent, kCurrent, jobA);
    AddFile(4, 0, "other job, block lost", 10, 1, kCurrent, kCurrent, jobB);
    Use(1, 99, 0);
    Use(2, 99, 0);
    Use(3, 11, 0);
    Use(4, 98, 0);
    // Counts versions of this job with a use of a block that has no row, ended ones included:
    // files 1 and 2, both using block 99.
    EXPECT_EQ(db.StartFileBlockAudit(jobA), 2);
    // Only current versions are set back, since an ended version cannot be read again from disk.
    EXPECT_EQ(db.UpdateFileModifyDateToForceFileBackup(jobA), 1);
    EXPECT_EQ(Rows_("select fileid, lastmodified from files order by fileid;"),
              (Rows{"1|990", "2|1000", "3|1000", "4|1000"}));
    EXPECT_EQ(ThrownCode([&] { db.GetFileBlockAuditUpdatedFileCount(); }), xDatabaseFailure);
    db.AttachBackupSearchDB(SearchPath().c_str());
    db.AddBackupSearchFile(1, 0, "current, block lost", 10, BackupFileTypeFile, BackupFileStatusUpdated);
    db.AddBackupSearchFile(2, 0, "old, block lost", 10, BackupFileTypeFile, BackupFileStatusMissing);
    // File 2 was also affected by the audit but is logged as missing, not updated, so it does not
    // count.
    EXPECT_EQ(db.GetFileBlockAuditUpdatedFileCount(), 1);
    db.FinishFileBlockAudit("A");
    EXPECT_EQ(Value_("select count(*) from sqlite_temp_master where name='_fileblock_audit';"), "0");
    // The key now holds the time of the audit; a value other than 0 stops it from running again.
    EXPECT_EQ(db.GetIntKeyValue("fileblockaudit-A", -1), kFixedNow);

    EXPECT_FALSE(db.ShouldRunFileBlockAudit("A"));
    EXPECT_TRUE(db.ShouldRunFileBlockAudit("B"));
    // Job guids are compared with case, so "b" has no key, and a missing key means no audit. Job C
    // below is refused for the same reason: it was added after the seeding.
    EXPECT_FALSE(db.ShouldRunFileBlockAudit("b"));
    db.GetBackupJobIDFromGUID("C", 31);
    EXPECT_FALSE(db.ShouldRunFileBlockAudit("C"));
    // A second audit start replaces the table.
    EXPECT_EQ(db.StartFileBlockAudit(jobB), 1);
}

// Every operation that changes rows with more than one statement, interrupted at a later
// statement by an injected failure, leaves the database as it was, also inside a transaction
// of the caller, which stays open with its own earlier change.
struct InterruptedCase {
    const char* name;
    // The two strings go to FailOn, which makes a trigger from them: the event that fires it, and
    // an SQL condition on the old or new row. A condition of "1" stops the first row touched.
    const char* failWhen;
    const char* failCondition;
    std::function<void(BackupDB&)> operation;
};

// The parameter says whether the operation runs inside a transaction its caller opened.
class BackupDBInterruptedTest : public BackupDBTest, public ::testing::WithParamInterface<bool> {
protected:
    // Each operation must reach the statement its trigger guards, because a trigger without a
    // matching row never fires. Hence an expired file, a file of backup 5, an unused folder chain,
    // blocks with uses and two flagged chunks.
    void BuildFixture()
    {
        Exec("insert into backupjobs (backupjobid, backupjobguid, cleanupdays) values (1, 'A', 31), (2, 'B', 31);");
        Exec("insert into backups (backupid, startdate, state, cleanupindex, backupjobid) values (1, 1700000000, 1, "
             "2950, 1), (5, 1700604800, 0, 2950, 1);");
        db.GetDirectoryID("/a/b/c", true);
        int64_t folder = db.GetDirectoryID("/d", true);
        AddFile(1, folder, "x", 10, 1, 1, 2800);
        AddFile(2, folder, "y", 10, 5, kCurrent, kCurrent);
        AddFile(3, folder, "z", 10, 1, kCurrent, kCurrent);
        AddBlock(11, 1, 0, 10, kCurrent);
        AddBlock(12, 1, 10, 10, kCurrent);
        AddBlock(13, 2, 0, 10, 0);
        Use(1, 11, 0);
        Use(2, 12, 0);
        Use(3, 11, 0);
        AddChunk(1, 20, 0, "'m'", 1);
        AddChunk(2, 10, 10, "null", 1);
        Exec("insert into validations (validationid, backupjobid) values (1, 1);");
    }
};

TEST_P(BackupDBInterruptedTest, InterruptedOperationLeavesTheDatabaseAsItWas)
{
    const bool insideCallerTransaction = GetParam();
    // Conditions that name a row are chosen so that an earlier row has been changed by then:
    // folder '/a' can go only after '/a/b/c' and '/a/b', and '/n/m' is added after '/n'. An
    // operation that did not undo that earlier change would show in the snapshot.
    const InterruptedCase cases[] = {
        {"DeleteFilesForAbortedBackup", "before delete on files", "1",
         [](BackupDB& d) { d.DeleteFilesForAbortedBackup(5); }},
        {"DeleteExpiredFiles", "before delete on files", "1", [](BackupDB& d) { d.DeleteExpiredFiles(2900); }},
        {"DeleteFile", "before delete on files", "1", [](BackupDB& d) { d.DeleteFile(1); }},
        {"UpdateCleanupIndexesForJobByDays", "before update on files", "1",
         [](BackupDB& d) { d.UpdateCleanupIndexesForJobByDays(1, 31, 0, 2900); }},
        {"UpdateCleanupIndexesForJobByIndex", "before update on files", "1",
         [](BackupDB& d) { d.UpdateCleanupIndexesForJobByIndex(1, kKeepForeverCleanupIndex); }},
        {"DeleteFlaggedChunks", "before delete on chunks", "1", [](BackupDB& d) { d.DeleteFlaggedChunks(); }},
        {"DeleteUnusedDirectories", "before delete on directories", "old.path = '/a'",
         [](BackupDB& d) { d.DeleteUnusedDirectories(); }},
        {"InsertValidationFiles", "before insert on validation_files", "new.fileid = 2",
         [](BackupDB& d) {
             d.InsertValidationFiles(BackupIDSet{1, 2}, 1);
         }},
        {"InsertValidationChunks", "before insert on validation_chunks", "new.chunkid = 2",
         [](BackupDB& d) {
             d.InsertValidationChunks(BackupIDSet{1, 2}, 1);
         }},
        {"InsertMissingBlocksFromChunks", "before insert on validation_blocks", "new.blockid = 12",
         [](BackupDB& d) { d.InsertMissingBlocksFromChunks(BackupIDSet{1}, 1); }},
        {"MarkValidatedCleanupChunks", "before update on chunks", "new.chunkid = 2",
         [](BackupDB& d) {
             d.MarkValidatedCleanupChunks(BackupIDSet{1, 2});
         }},
        {"UpdateFileBlocksForMatchedValidation", "before update on fileblocks", "new.blockid = 12",
         [](BackupDB& d) {
             int32_t count = 0;
             // Pairs are new block, then old. The first moves file 2 from block 12 to 11; the
             // second would write block 12 and meets the trigger.
             d.UpdateFileBlocksForMatchedValidation(BackupIDPairSet{{11, 12}, {12, 11}}, count);
         }},
        {"ShouldRunFileBlockAudit", "before insert on keyvalues", "new.key = 'fileblockaudit-B'",
         [](BackupDB& d) { d.ShouldRunFileBlockAudit("A"); }},
        {"FinishFileBlockAudit", "before insert on keyvalues", "1", [](BackupDB& d) { d.FinishFileBlockAudit("A"); }},
        {"GetDirectoryID", "before insert on directories", "new.path = '/n/m'",
         [](BackupDB& d) { d.GetDirectoryID("/n/m/o", true); }},
    };
    // Built once for all cases: each must leave the rows as it found them, so the next can start
    // from the same state.
    BuildFixture();
    for (const InterruptedCase& item : cases) {
        SCOPED_TRACE(item.name);
        std::string message;
        // Taken before the trigger and the caller's row 99 exist; both are removed again before
        // the comparison at the end.
        Rows before = backupdbtest::Snapshot(db);
        FailOn(item.failWhen, item.failCondition);
        if (insideCallerTransaction) {
            ASSERT_EQ(ThrownCode([&] { db.BeginTransaction(); }, &message), 0) << message;
            Exec("insert into validations (validationid, backupjobid) values (99, 99);");
        }
        EXPECT_EQ(ThrownCode([&] { item.operation(db); }, &message), xDatabaseFailure);
        // xDatabaseFailure alone could come from a mistyped statement; the text shows that the
        // trigger was what stopped the operation.
        EXPECT_NE(message.find("injected failure"), std::string::npos) << message;
        if (insideCallerTransaction) {
            // Row 99 is still there and the commit succeeds, so the operation took back its own
            // changes without ending the caller's transaction.
            EXPECT_EQ(Value_("select backupjobid from validations where validationid=99;"), "99");
            EXPECT_EQ(ThrownCode([&] { db.CommitTransaction(); }, &message), 0) << message;
            Exec("delete from validations where validationid=99;");
        }
        // The trigger has a fixed name and would also fire in later cases, so it must go before
        // the next one is set up.
        Exec("drop trigger injected_failure;");
        EXPECT_EQ(backupdbtest::Snapshot(db), before);
    }
}

INSTANTIATE_TEST_SUITE_P(AloneAndInsideACallersTransaction, BackupDBInterruptedTest, ::testing::Bool());

}  // namespace
