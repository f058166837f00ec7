// Tests of what a backup run writes into the vault database and reads back: folders, jobs,
// backups, the block index (chunks and file versions recorded all or nothing, blocks found by
// digest) and the scratch tables of the backup search, on real SQLite files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ActiveChunk.h"
#include "ActiveFile.h"
#include "BackupDBTestUtil.h"
#include "CVException.h"
#include "DiskTestUtil.h"

namespace {

using backupdbtest::BackupDBTest;
using backupdbtest::kFixedNow;
using backupdbtest::Rows;
using disktest::ThrownCode;

// The digest 00 01 02 ... 0f, shifted by `first`.
void CountingDigest(unsigned char* digest, int first)
{
    // The cast keeps the low eight bits, so values past 255 wrap: a start of 0xf0 gives f0 to ff,
    // and 0xf8 would go on from ff to 00.
    for (int i = 0; i < kBlockHashLength; ++i) {
        digest[i] = static_cast<unsigned char>(first + i);
    }
}

std::string Md5Hex(const std::string& data)
{
    // The buffer has OpenSSL's maximum digest size. The length that EVP_Digest returns, 16 for
    // MD5, limits the loop below.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte goes first and both digits are written even when zero, so the
        // text has the fixed width and lower case that the stored checksum is compared with.
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

class BackupDBRecordsTest : public BackupDBTest {};

TEST_F(BackupDBRecordsTest, FolderChainIsCreatedFromTheRootDown)
{
    // With creation off, a missing folder gives -1. The ids that follow start at 1, so this
    // look-up has used none up.
    EXPECT_EQ(db.GetDirectoryID("/a/b/c", false), -1);
    EXPECT_EQ(db.GetDirectoryID("/a/b/c", true), 3);
    // Each missing ancestor gets its own row before its child, which needs the parent's id. The
    // root is row 0, with an empty path and no parent.
    EXPECT_EQ(Rows_("select directoryid, path, parentdirectoryid from directories order by directoryid;"),
              (Rows{"0||NULL", "1|/a|0", "2|/a/b|1", "3|/a/b/c|2"}));
    EXPECT_EQ(db.GetDirectoryID("/a/b", true), 2);
    // The parent "/a" exists, but a look-up without creation must not add the missing last part,
    // so the row count stays at 4.
    EXPECT_EQ(db.GetDirectoryID("/a/x", false), -1);
    EXPECT_EQ(Value_("select count(*) from directories;"), "4");
    // A Windows drive's folders hang below the root too.
    EXPECT_EQ(db.GetDirectoryID("\\/Users", true), 4);
    EXPECT_EQ(Value_("select parentdirectoryid from directories where directoryid=4;"), "0");
}

TEST_F(BackupDBRecordsTest, FolderChainIsAddedWholeOrNotAtAll)
{
    // FailOn installs a trigger that makes matching inserts fail. Here "/a" goes in before "/a/b"
    // is refused, so the chain is half written when the error comes.
    FailOn("before insert on directories", "new.path = '/a/b'");
    EXPECT_EQ(ThrownCode([&] { db.GetDirectoryID("/a/b/c", true); }), xDatabaseFailure);
    // The rows already written are undone, and that includes the root row, which is created along
    // with the first chain.
    EXPECT_EQ(Value_("select count(*) from directories;"), "0");
}

TEST_F(BackupDBRecordsTest, JobsAreFoundByGuidAndKeepTheirFirstCleanupDays)
{
    int32_t first = db.GetBackupJobIDFromGUID("{job-A}", 31);
    // The cleanup days only count when the job is created. This call finds the existing job and
    // its 90 is ignored, so the list below still shows 31.
    EXPECT_EQ(db.GetBackupJobIDFromGUID("{job-A}", 90), first);
    // Guids are compared with case: "{job-a}" is a new job, not the first one again.
    int32_t second = db.GetBackupJobIDFromGUID("{job-a}", -1);
    EXPECT_NE(second, first);
    db.UpdateBackupJob(second, 7);

    std::unique_ptr<VelmorList<BackupJob>> jobs(db.GetBackupJobs());
    std::string listed;
    for (BackupJob* job = jobs->BeginIteration(); job != nullptr; job = jobs->NextItem(job)) {
        listed += std::to_string(job->backupJobID) + ":" + static_cast<const char*>(job->guid) + ":" +
                  std::to_string(job->cleanupDays) + " ";
    }
    EXPECT_EQ(listed, std::to_string(first) + ":{job-A}:31 " + std::to_string(second) + ":{job-a}:7 ");
    jobs->Clear(true);

    // Deleting by id must leave the other job, whose guid differs only in case.
    db.DeleteBackupJob(first);
    EXPECT_EQ(Value_("select group_concat(backupjobguid) from backupjobs;"), "{job-a}");
}

TEST_F(BackupDBRecordsTest, BackupRowsAndTheInterruptedBackup)
{
    int32_t backup = db.StartNewBackup(3, 2900);
    // Cleanup and validation runs take their ids from the same table as backups, so the ids of
    // real backups need not be consecutive.
    int32_t cleanup = db.AddBackupGarbageCollectionEntry();
    int64_t validation = db.AddChunkValidationEntry();
    // Cleanup and validation rows never take the cleanup index the backup bound before them.
    EXPECT_EQ(Rows_("select backupid, startdate, state, cleanupindex, backupjobid from backups order by backupid;"),
              (Rows{std::to_string(backup) + "|" + std::to_string(kFixedNow) + "|0|2900|3",
                    std::to_string(cleanup) + "|" + std::to_string(kFixedNow) + "|4|NULL|0",
                    std::to_string(validation) + "|" + std::to_string(kFixedNow) + "|8|NULL|0"}));
    // The last id is that of the newest row of whatever kind, here the validation entry and not
    // the backup.
    EXPECT_EQ(db.GetLastBackupID(), static_cast<int32_t>(validation));

    int32_t incomplete = -1;
    // Only the row in state 0 counts as interrupted. The cleanup and validation rows are newer,
    // but their states 4 and 8 must not be taken for an unfinished backup.
    EXPECT_TRUE(db.CheckIncompleteBackup(incomplete));
    EXPECT_EQ(incomplete, backup);
    db.UpdateBackupState(backup, BackupStateComplete);
    // Resetting to -1 shows that the output is left alone when there is nothing to report.
    incomplete = -1;
    EXPECT_FALSE(db.CheckIncompleteBackup(incomplete));
    EXPECT_EQ(incomplete, -1);
}

TEST_F(BackupDBRecordsTest, BackupWrittenThroughTheOperationsReadsBackExactly)
{
    int32_t job = db.GetBackupJobIDFromGUID("{job}", 31);
    int32_t backup = db.StartNewBackup(job, 2900);
    int64_t folder = db.GetDirectoryID("/home/u/docs", true);

    // A chunk of three blocks; one digest has its top bit set (a negative half).
    ActiveChunk chunk;
    int64_t chunkID = db.GetNextChunkID();
    chunk.Init(chunkID);
    unsigned char digests[3][kBlockHashLength];
    // The three digests start at 00, f0 and 40. The ranges do not overlap, so a look-up can match
    // only one block.
    CountingDigest(digests[0], 0);
    CountingDigest(digests[1], 0xf0);
    CountingDigest(digests[2], 0x40);
    int64_t blockIDs[3];
    // The explicit length keeps the zero byte inside the first payload, which would otherwise end
    // after "first".
    const std::string payload[3] = {std::string("first\0block", 11), "second block", "third"};
    for (int i = 0; i < 3; ++i) {
        blockIDs[i] = db.GetNextBlockID();
        // The second and third arguments are a header and its length, stored in front of the
        // payload.
        chunk.AddBlock(blockIDs[i], "H", 1, payload[i].data(), static_cast<int32_t>(payload[i].size()), digests[i]);
    }
    db.CommitChunk(&chunk);
    // The checksum covers the chunk as stored, headers included: 12 + 13 + 6 = 31 bytes.
    std::string data = "H" + payload[0] + "H" + payload[1] + "H" + payload[2];
    EXPECT_EQ(Rows_("select chunkid, md5, totalsize, garbagesize, deleteflag from chunks;"),
              (Rows{std::to_string(chunkID) + "|" + Md5Hex(data) + "|" + std::to_string(data.size()) + "|0|0"}));
    // A digest is stored as two signed 64-bit halves. Sizes include the one-byte header, so the
    // blocks take 12, 13 and 6 bytes and each offset is the sum of the sizes before it: 0, 12, 25.
    EXPECT_EQ(Rows_("select blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset from blocks order by "
                    "blockid;"),
              (Rows{"1|283686952306183|579005069656919567|2000000000|12|1|0",
                    // f0 f1 ... f7 and f8 ... ff, read big-endian as signed values.
                    "2|-1084818905618843913|-506097522914230529|2000000000|13|1|12",
                    "3|4630054748589213255|5208776131293826639|2000000000|6|1|25"}));

    // Deduplication finds each block by its digest.
    for (int i = 0; i < 3; ++i) {
        int32_t cleanupIndex = -7;
        // The digest with the negative halves must be found too, which needs the same byte order
        // and sign when searching as when storing.
        EXPECT_EQ(db.FindBlockByHash(digests[i], cleanupIndex), blockIDs[i]) << i;
        EXPECT_EQ(cleanupIndex, kCurrentCleanupIndex);
    }
    unsigned char unknown[kBlockHashLength];
    CountingDigest(unknown, 0x80);
    // For an unknown digest the result is -1 and the cleanup index is not written, so callers must
    // test the result before they use the index.
    int32_t untouched = -7;
    EXPECT_EQ(db.FindBlockByHash(unknown, untouched), -1);
    EXPECT_EQ(untouched, -7);

    // A file whose metadata and inline data hold zero bytes, its blocks in stream order, one block
    // reused twice.
    ActiveFile file;
    file.fileID = db.GetNextFileID();
    file.directoryID = folder;
    file.fileName = "report.txt";
    // The length is passed because the data holds a zero byte, at which a plain C string would
    // end.
    file.metadata.CoreAddChars("k\0v\xff", 4);
    file.blockData.CoreAddChars("\0\1\2", 3);
    file.size = 40;
    file.dataOffset = 4;
    file.fileType = 0;
    file.lastModified = 1600000000;
    file.addedInBackupID = backup;
    file.backupJobID = job;
    file.deviceID = 2049;
    file.deviceFileID = 123456789012LL;
    // The third block comes first and again last, so neither the order of ids nor a set of
    // distinct blocks could reproduce the file.
    file.AddBlock(blockIDs[2], false);
    file.AddBlock(blockIDs[0], false);
    file.AddBlock(blockIDs[2], false);
    db.CommitFile(&file);
    db.UpdateBackupState(backup, BackupStateComplete);

    ActiveFile back;
    ASSERT_TRUE(db.GetFileInfoForPathAndFile(backup, "/home/u/docs", "report.txt", back));
    EXPECT_EQ(back.fileID, file.fileID);
    EXPECT_EQ(back.directoryID, folder);
    EXPECT_STREQ(back.fileName, "report.txt");
    // Comparing with explicit lengths is essential: a C string comparison would stop at the first
    // zero byte and miss a truncated value.
    EXPECT_EQ(std::string(back.metadata.GetString(), back.metadata.GetLength()), std::string("k\0v\xff", 4));
    EXPECT_EQ(std::string(back.blockData.GetString(), back.blockData.GetLength()), std::string("\0\1\2", 3));
    EXPECT_EQ(back.size, 40);
    EXPECT_EQ(back.dataOffset, 4);
    EXPECT_EQ(back.fileType, 0);
    EXPECT_EQ(back.lastModified, 1600000000);
    EXPECT_EQ(back.addedInBackupID, backup);
    EXPECT_EQ(back.backupJobID, job);
    EXPECT_EQ(back.deviceID, 2049);
    EXPECT_EQ(back.deviceFileID, 123456789012LL);
    // A newly committed version is open-ended: both its last backup and its cleanup index hold the
    // current marker until a later run ends it.
    EXPECT_EQ(Value_("select lastbackupid || '|' || cleanupindex from files;"), "2000000000|2000000000");

    VelmorList<FileReassemblyInfo> pieces;
    db.GetReassemblyInfoForFileID(file.fileID, pieces);
    std::string where;
    for (FileReassemblyInfo* piece = pieces.BeginIteration(); piece != nullptr; piece = pieces.NextItem(piece)) {
        where += std::to_string(piece->chunkID) + "@" + std::to_string(piece->chunkOffset) + "+" +
                 std::to_string(piece->size) + " ";
    }
    // Block 3 lies at offset 25 with 6 bytes and block 1 at offset 0 with 12. The reused block is
    // listed at both of its positions.
    EXPECT_EQ(where, "1@25+6 1@0+12 1@25+6 ");
    pieces.Clear(true);

    // A version with no blocks is its files row alone.
    ActiveFile empty;
    empty.fileID = db.GetNextFileID();
    empty.directoryID = folder;
    empty.fileName = "empty";
    empty.addedInBackupID = backup;
    empty.backupJobID = job;
    db.CommitFile(&empty);
    EXPECT_EQ(Value_("select count(*) from fileblocks where fileid=" + std::to_string(empty.fileID) + ";"), "0");
    // Empty metadata and inline data are stored as NULL, not as empty values. The count is 1
    // because the first file has both.
    EXPECT_EQ(Value_("select count(*) from files where metadata is null and blockdata is null;"), "1");
}

TEST_F(BackupDBRecordsTest, ReusedBlockFromAnOlderBackupIsCurrentAgain)
{
    // Both blocks start with the cleanup index 2950, so they are already marked as no longer
    // current.
    AddBlock(5, 1, 0, 10, 2950);
    AddBlock(6, 1, 10, 10, 2950);
    ActiveFile file;
    file.fileID = 1;
    file.fileName = "f";
    // The flag asks for the block to be made current again in the same commit. Block 6 is passed
    // without it and keeps its 2950 although the file uses it, so the caller has to set the flag
    // for a block it found outdated.
    file.AddBlock(5, true);
    file.AddBlock(6, false);
    db.CommitFile(&file);
    EXPECT_EQ(Rows_("select blockid, cleanupindex from blocks order by blockid;"), (Rows{"5|2000000000", "6|2950"}));
    // Positions count from 0 in the order of the AddBlock calls.
    EXPECT_EQ(Rows_("select fileid, blockid, idx from fileblocks order by idx;"), (Rows{"1|5|0", "1|6|1"}));
}

TEST_F(BackupDBRecordsTest, FailedChunkOrFileCommitRecordsNothing)
{
    // A chunk whose second block id is taken already: neither the chunk nor its first block stays.
    AddBlock(2, 9, 0, 10, 2000000000);
    Rows before = backupdbtest::Snapshot(db);
    ActiveChunk chunk;
    chunk.Init(4);
    unsigned char digest[kBlockHashLength];
    // Blocks 1 to 3 go in by turn: block 1 is new, block 2 collides with the existing row, and the
    // commit fails with the chunk partly recorded.
    for (int64_t blockID = 1; blockID <= 3; ++blockID) {
        CountingDigest(digest, static_cast<int>(blockID * 16));
        chunk.AddBlock(blockID, nullptr, 0, "data", 4, digest);
    }
    EXPECT_EQ(ThrownCode([&] { db.CommitChunk(&chunk); }), xDatabaseFailure);
    EXPECT_EQ(backupdbtest::Snapshot(db), before);

    // A file whose third block entry fails: no files row, no block list, no revived block.
    AddBlock(7, 9, 10, 10, 2950);
    before = backupdbtest::Snapshot(db);
    // Position 2 is the third entry, so the failure comes after two entries have been accepted.
    FailOn("before insert on fileblocks", "new.idx = 2");
    ActiveFile file;
    file.fileID = 11;
    file.fileName = "f";
    // This flag would turn the 2950 of block 7 into the current marker. The snapshot comparison
    // proves that this update is undone with the rest.
    file.AddBlock(7, true);
    file.AddBlock(2, false);
    file.AddBlock(2, false);
    EXPECT_EQ(ThrownCode([&] { db.CommitFile(&file); }), xDatabaseFailure);
    EXPECT_EQ(backupdbtest::Snapshot(db), before);

    // The database is usable afterwards: the same file commits once the fault is gone.
    Exec("drop trigger injected_failure;");
    // The same object is committed again, so a failed commit must leave the file's block list
    // intact. All three entries arrive and block 7 is revived this time.
    db.CommitFile(&file);
    EXPECT_EQ(Value_("select count(*) from fileblocks where fileid=11;"), "3");
    EXPECT_EQ(Value_("select cleanupindex from blocks where blockid=7;"), "2000000000");
}

TEST_F(BackupDBRecordsTest, VersionsAreEndedWalkedAndDeleted)
{
    AddFile(1, 0, "a", 10, 4, 2000000000, 2000000000);
    AddFile(2, 0, "b", 10, 4, 2000000000, 2000000000);
    AddFile(3, 0, "c", 10, 5, 2000000000, 2000000000);
    Use(2, 1, 0);
    // Ending a version writes the last backup that holds it and the index that decides on its
    // later cleanup. The row itself stays.
    db.UpdateFileLastBackupIDandCleanupIndex(1, 4, 2950);
    EXPECT_EQ(Value_("select lastbackupid || '|' || cleanupindex from files where fileid=1;"), "4|2950");

    // The id is both input and output: each call looks for the next version after it and stores
    // what it found. Starting at 0 covers them all.
    int64_t fileID = 0;
    std::string walked;
    while (db.GetNextBackupFile(fileID, 4)) {
        walked += std::to_string(fileID) + " ";
    }
    // Version 1 is still walked although it has been ended, since backup 4 holds it. Version 3 was
    // added in backup 5 and is left out.
    EXPECT_EQ(walked, "1 2 ");

    // The block list has to go with the version, or entries for a file that no longer exists would
    // remain.
    db.DeleteFile(2);
    EXPECT_EQ(Value_("select group_concat(fileid) from files;"), "1,3");
    EXPECT_EQ(Value_("select count(*) from fileblocks;"), "0");
}

class BackupDBSearchTest : public BackupDBTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the attach works on the database it prepares.
        // Afterwards the scratch tables can be reached under the schema name backupsearch.
        BackupDBTest::SetUp();
        db.AttachBackupSearchDB(SearchPath().c_str());
    }
};

TEST_F(BackupDBSearchTest, UnvisitedFoldersGiveTheirCurrentFilesAsMissing)
{
    int64_t home = db.GetDirectoryID("/home", true);
    int64_t kept = db.GetDirectoryID("/home/kept", true);
    int64_t gone = db.GetDirectoryID("/home/gone", true);
    int64_t other = db.GetDirectoryID("/other", true);
    AddFile(1, kept, "k", 10, 1, 2000000000, 2000000000);
    AddFile(2, gone, "g", 20, 1, 2000000000, 2000000000);
    AddFile(3, gone, "old", 30, 1, 1, 2950);                   // not current
    AddFile(4, other, "o", 40, 1, 2000000000, 2000000000, 2);  // another job
    AddFile(5, home, "h", 50, 1, 2000000000, 2000000000);

    // The table starts with the folders that hold current files of job 1, each marked 0 for
    // unvisited. "/other" has files of job 2 only and is left out.
    db.GenerateUnvisitedDirectories(1);
    EXPECT_EQ(Rows_("select directoryid, path, visited from backupsearch.backupdirectories order by directoryid;"),
              (Rows{std::to_string(home) + "|/home|0", std::to_string(kept) + "|/home/kept|0",
                    std::to_string(gone) + "|/home/gone|0"}));
    // The list can be generated just once per search; a second call throws.
    EXPECT_EQ(ThrownCode([&] { db.GenerateUnvisitedDirectories(1); }), xDatabaseFailure);

    db.MarkDirectoryVisited(kept, "/home/kept");
    // Marking a listed folder sets its flag to 1, while a folder not in the list, like "/home/new"
    // below, is added as already visited.
    db.MarkDirectoryVisited(home, "/home");
    int64_t added = db.GetDirectoryID("/home/new", true);
    db.MarkDirectoryVisited(added, "/home/new");
    // Only "/home/gone" is still unvisited, so of its files the current "g" is recorded as
    // missing, with status 2. "old" had ended before, and "k" and "h" lie in visited folders.
    db.InsertMissingFilesFromUnvisited(1);
    EXPECT_EQ(Rows_("select oldfileid, directoryid, filename, size, type, status from backupsearch.backupfiles;"),
              (Rows{"2|" + std::to_string(gone) + "|g|20|0|2"}));
    EXPECT_EQ(
        Value_("select visited from backupsearch.backupdirectories where directoryid=" + std::to_string(added) + ";"),
        "1");

    BackupDirectoryList list;
    db.GetBackupDirectoryList(&list, gone);
    EXPECT_EQ(list.Count(), 1);
    BackupDirectoryFile* found = list.Lookup("g");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->fileID, 2);
    EXPECT_EQ(found->size, 20);
    EXPECT_EQ(found->lastModified, 1000);
    EXPECT_EQ(list.Lookup("old"), nullptr);
    // The list is refilled, not extended, so the count is 1 again. This look-up is not tied to a
    // job: "o" belongs to job 2 and is found.
    db.GetBackupDirectoryList(&list, other);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_NE(list.Lookup("o"), nullptr);
}

TEST_F(BackupDBSearchTest, SubfolderMarksMatchOnlyTheFolderAndWhatLiesBelowIt)
{
    // The neighbours are near misses. As LIKE patterns, "a_b" would cover "aXb" and "a%" would
    // cover "ab"; "/DATA" tests letter case, and "a_bc" shares only the leading text.
    const char* const paths[] = {"/data/a_b",  "/data/a_b/c", "/data/aXb/c", "/DATA/a_b/c",
                                 "/data/a_bc", "/data/a%",    "/data/a%/d",  "/data/ab/d"};
    for (const char* path : paths) {
        db.MarkDirectoryVisited(db.GetDirectoryID(path, true), path);
    }
    // Adding the folders marked them as visited, so the flags are cleared to let the two calls
    // below show their own effect.
    Exec("update backupsearch.backupdirectories set visited=0;");
    db.MarkDirectoryAndSubDirectoriesVisited("/data/a_b");
    db.MarkDirectoryAndSubDirectoriesVisited("/data/a%");
    EXPECT_EQ(Rows_("select path from backupsearch.backupdirectories where visited=1 order by path;"),
              (Rows{"/data/a%", "/data/a%/d", "/data/a_b", "/data/a_b/c"}));
}

TEST_F(BackupDBSearchTest, SearchEntriesAreWalkedByStatusMaskAndDuplicatesRemoved)
{
    int64_t folder = db.GetDirectoryID("/f", true);
    db.MarkDirectoryVisited(folder, "/f");
    db.AddBackupSearchFile(-1, folder, "new", 1, BackupFileTypeFile, BackupFileStatusNew);
    db.AddBackupSearchFile(7, folder, "gone", 2, BackupFileTypeFile, BackupFileStatusMissing);
    db.AddBackupSearchFile(8, folder, "changed", 3, BackupFileTypeFile, BackupFileStatusUpdated);
    db.AddBackupSearchFile(9, folder, "twice", 4, BackupFileTypeFile, BackupFileStatusUpdated);
    // Only the first "twice" exists at this point. Removing it before the add keeps a single entry
    // per folder, name and type.
    db.DeleteDuplicateBackupSearchFile(folder, "twice", BackupFileTypeFile);
    db.AddBackupSearchFile(10, folder, "twice", 5, BackupFileTypeFile, BackupFileStatusUpdated);
    // Folder 999 has no row in the search's folder table, so the walk has no path for this entry
    // and passes over it.
    db.AddBackupSearchFile(11, 999, "nofolder", 6, BackupFileTypeFile, BackupFileStatusMissing);

    int64_t last = 0;
    BackupSearchFile entry;
    std::string walked;
    // The statuses are single bits, here 2 for missing and 4 for updated, so the mask accepts
    // either. The cursor holds the id of the last entry returned.
    while (db.GetNextBackupSearchFile(last, BackupFileStatusMissing | BackupFileStatusUpdated, entry)) {
        walked += std::to_string(last) + ":" + std::to_string(entry.previousFileID) + ":" +
                  static_cast<const char*>(entry.path) + "/" + static_cast<const char*>(entry.fileName) + ":" +
                  std::to_string(entry.size) + ":" + std::to_string(entry.status) + " ";
    }
    // Entry 1 is new and not in the mask, and entry 4 was the removed duplicate. The later "twice"
    // has id 5, so the freed id was not given out again.
    EXPECT_EQ(walked, "2:7:/f/gone:2:2 3:8:/f/changed:3:4 5:10:/f/twice:5:4 ");
    // The record is left as it was when nothing is left.
    EXPECT_STREQ(entry.fileName, "twice");

    db.DeleteBackupSearchFile(3);
    last = 0;
    // From the start again with only updated entries wanted, entry 2 has the wrong status and
    // entry 3 is gone, which leaves 5.
    ASSERT_TRUE(db.GetNextBackupSearchFile(last, BackupFileStatusUpdated, entry));
    EXPECT_EQ(last, 5);
}

TEST_F(BackupDBRecordsTest, SearchOperationsFailWithoutTheSearchDatabase)
{
    // Folders belong to the main database, so this call works without the attach. The three search
    // operations after it must throw instead of quietly doing nothing.
    int64_t folder = db.GetDirectoryID("/f", true);
    EXPECT_EQ(ThrownCode([&] { db.MarkDirectoryVisited(folder, "/f"); }), xDatabaseFailure);
    EXPECT_EQ(ThrownCode([&] { db.GenerateUnvisitedDirectories(1); }), xDatabaseFailure);
    EXPECT_EQ(ThrownCode([&] { db.AddBackupSearchFile(1, folder, "x", 1, BackupFileTypeFile, BackupFileStatusNew); }),
              xDatabaseFailure);
}

// One round of a backup run's records: a chunk of four blocks, then a file version using them.
void WriteRecordRound(BackupDB& db, int round)
{
    ActiveChunk chunk;
    chunk.Init(db.GetNextChunkID());
    int64_t blockIDs[4];
    unsigned char digest[kBlockHashLength];
    const std::string data(3000, static_cast<char>('a' + round % 26));
    for (int i = 0; i < 4; ++i) {
        // Within a round the four digests differ. The starting byte wraps after 64 rounds and
        // digests then repeat, which does no harm because this writer never searches by digest.
        CountingDigest(digest, round * 4 + i);
        blockIDs[i] = db.GetNextBlockID();
        chunk.AddBlock(blockIDs[i], nullptr, 0, data.data(), static_cast<int32_t>(data.size()), digest);
    }
    // The chunk is committed ahead of the file, so the blocks a version lists are already recorded
    // when it is written. Four blocks per chunk and per file is the number the kill test checks.
    db.CommitChunk(&chunk);
    ActiveFile file;
    file.fileID = db.GetNextFileID();
    file.fileName = ("file" + std::to_string(round)).c_str();
    for (int i = 0; i < 4; ++i) {
        file.AddBlock(blockIDs[i], false);
    }
    db.CommitFile(&file);
}

// A backup run killed at any point leaves a sound file in which every chunk has all its blocks
// and every file version its whole block list, and which holds everything committed before.
// A run's file phase commits many files in one transaction. Inside it each file and each chunk
// is still all or nothing, a file that fails takes none of its neighbours with it, and a batch
// that SQLite drops (as it does on a full disk or an I/O error; here a ROLLBACK stands for it) is
// reported when the batch commits, even when files after the loss committed on their own.
TEST_F(BackupDBRecordsTest, AFileBatchKeepsItsOtherFilesAndNeverHidesALoss)
{
    unsigned char digest[kBlockHashLength];
    auto file = [](int64_t fileID, std::initializer_list<long> blocks) {
        std::unique_ptr<ActiveFile> made(new ActiveFile);
        made->fileID = fileID;
        // The cast matches the %ld format, since int64_t is not a long on every platform.
        made->fileName = CStr::FormatStatic("f%ld", static_cast<long>(fileID));
        for (long block : blocks) {
            made->AddBlock(block, false);
        }
        return made;
    };

    db.BeginFileBatch();
    ActiveChunk chunk;
    chunk.Init(4);
    CountingDigest(digest, 16);
    chunk.AddBlock(1, nullptr, 0, "data", 4, digest);
    db.CommitChunk(&chunk);
    // The temporary pointer lives to the end of the full statement, so the file exists for as long
    // as the commit uses it.
    db.CommitFile(file(1, {1}).get());
    // File 2 fails at its second block, after its first entry went in. Undoing it must not reach
    // back to the chunk or to file 1, which share the open transaction.
    FailOn("before insert on fileblocks", "new.fileid = 2 and new.idx = 1");
    EXPECT_EQ(ThrownCode([&] { db.CommitFile(file(2, {1, 1}).get()); }), xDatabaseFailure);
    Exec("drop trigger injected_failure;");
    db.CommitFile(file(3, {1}).get());
    db.CommitFileBatch();
    EXPECT_FALSE(db.IsFileBatchOpen());
    EXPECT_EQ(Rows_("select fileid, blockid, idx from fileblocks order by fileid, idx;"), (Rows{"1|1|0", "3|1|0"}));
    EXPECT_EQ(Rows_("select chunkid from chunks;"), Rows{"4"});
    EXPECT_EQ(Rows_("select fileid from files order by fileid;"), (Rows{"1", "3"}));

    db.BeginFileBatch();
    db.CommitFile(file(5, {1}).get());
    // This ends the transaction without telling the batch bookkeeping, and file 5 is lost with it.
    Exec("ROLLBACK;");
    EXPECT_EQ(ThrownCode([&] { db.CommitFile(file(6, {1}).get()); }), xDatabaseFailure);
    // No transaction is open any more, so this commit stands alone and succeeds. That success must
    // not wipe out the knowledge that file 5 was lost.
    db.CommitFile(file(7, {1}).get());
    EXPECT_EQ(ThrownCode([&] { db.CommitFileBatch(); }), xDatabaseFailure);
    EXPECT_EQ(Rows_("select fileid from files order by fileid;"), (Rows{"1", "3", "7"}))
        << "file 5 went with the batch, file 6 found the loss, file 7 committed alone";
    // Told once: the next batch starts clean.
    db.BeginFileBatch();
    db.CommitFileBatch();
}

TEST(BackupDBKilledWriterTest, KilledBackupRunLeavesNoPartialChunkOrFile)
{
    // The writer is killed after different amounts of work, each time with a new directory and an
    // empty database.
    const int kKillAfter[] = {1, 7, 23};
    for (int killAfter : kKillAfter) {
        SCOPED_TRACE(killAfter);
        testutil::TempDir dir;
        const std::string path = dir / "vault-backup.db";
        // The child sends one byte for each finished round, so the parent knows how many rounds
        // were committed before the kill.
        int progress[2];
        ASSERT_EQ(0, pipe(progress));
        // The fork happens while the parent has no database open, because an SQLite connection
        // must not be carried into a child process.
        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            close(progress[0]);
            try {
                BackupDB db;
                db.Open(path.c_str());
                // The loop has no end of its own: the child runs until it is killed, or leaves
                // through an error exit.
                for (int round = 0;; ++round) {
                    WriteRecordRound(db, round);
                    char done = 'C';
                    if (write(progress[1], &done, 1) != 1) {
                        _exit(2);
                    }
                }
            } catch (...) {
            }
            // _exit skips destructors and exit handlers, so the child neither removes the
            // directory it shares with the parent nor goes on running the test program.
            _exit(1);
        }
        // Without this close the parent would hold a write end itself, and read would never see
        // the end of the pipe if the child died early.
        close(progress[1]);
        int committed = 0;
        pollfd waitFor = {progress[0], POLLIN, 0};
        // The timeout of 60 seconds keeps a stuck writer from hanging the test. A timeout or a
        // closed pipe leaves the count short, and the assertion below reports it.
        while (committed < killAfter && poll(&waitFor, 1, 60000) == 1) {
            char done = 0;
            if (read(progress[0], &done, 1) != 1) {
                break;
            }
            ++committed;
        }
        // The child does not wait for the parent, so the signal can land anywhere in a later
        // round, including the middle of a transaction.
        kill(child, SIGKILL);
        int status = 0;
        // Waiting makes sure the child is gone, and its file locks with it, before the database is
        // opened again.
        ASSERT_EQ(child, waitpid(child, &status, 0));
        close(progress[0]);
        ASSERT_EQ(committed, killAfter) << "the writer stopped before the kill";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        BackupDB db;
        db.Open(path.c_str());
        CStr check;
        EXPECT_TRUE(db.QuickCheck(check));
        EXPECT_STREQ(check, "ok");
        // The left join keeps chunks without blocks, and count(blockid) gives 0 for them, so a
        // chunk with no blocks is reported just like one with three.
        EXPECT_EQ(backupdbtest::Query(db, "select chunkid, count(blockid) from chunks left join blocks using "
                                          "(chunkid) group by chunkid having count(blockid) <> 4;"),
                  Rows{});
        EXPECT_EQ(backupdbtest::Query(db, "select fileid, count(blockid) from files left join fileblocks using "
                                          "(fileid) group by fileid having count(blockid) <> 4;"),
                  Rows{});
        // At least as many files, not exactly as many: the child may have committed further rounds
        // between its last counted byte and the kill.
        EXPECT_GE(std::stoi(backupdbtest::Value(db, "select count(*) from files;")), killAfter);
        // This is the opposite direction: a block whose chunk is absent would not show up in the
        // join that starts from chunks.
        EXPECT_EQ(backupdbtest::Query(db, "select count(*) from blocks where chunkid not in (select chunkid from "
                                          "chunks);"),
                  Rows{"0"});
    }
}

}  // namespace
