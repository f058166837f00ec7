// Tests of the vault database's read side on real SQLite files: which versions a backup holds,
// folder listings and sizes, restore look-ups, the backup list, key values, the restore log,
// the quick check, statistics and presence counts, and hostile names that must come back byte
// for byte and match only themselves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ActiveFile.h"
#include "BackupDBTestUtil.h"
#include "BackupInfo.h"
#include "CVException.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"

namespace {

using backupdbtest::BackupDBTest;
using backupdbtest::Rows;
using disktest::ThrownCode;

// Shorthand for the cleanup index that marks a version or block as still current. AddFile gets it
// twice for such a version: as the last backup that holds it and as its cleanup index.
const int kCurrent = kCurrentCleanupIndex;

// "name:size:time" of every entry, in the list's order; directories end in "/".
std::string Entries(DirectoryList& list)
{
    std::string text;
    for (DirectoryEntry* entry = list.BeginIteration(); entry != nullptr; entry = list.NextItem(entry)) {
        // Each entry ends in a space, so an empty list gives "" and one comparison checks names,
        // sizes, times and order together.
        text += std::string(entry->GetPath()) + (entry->isDirectory ? "/" : "") + ":" + std::to_string(entry->size) +
                ":" + std::to_string(entry->modifiedTime) + " ";
    }
    return text;
}

class BackupDBListingsTest : public BackupDBTest {};

TEST_F(BackupDBListingsTest, BackupHoldsTheVersionsAddedUpToItAndNotEndedBeforeIt)
{
    // AddFile's fifth and sixth arguments bound a version's life: "ended" was added in backup 5
    // and last held by backup 7, while "current" has no end yet.
    int64_t folder = db.GetDirectoryID("/f", true);
    AddFile(1, folder, "current", 10, 5, kCurrent, kCurrent);
    AddFile(2, folder, "ended", 10, 5, 7, 2950);
    struct Case {
        int32_t backupID;
        const char* listed;
    };
    // Both bounds are inclusive. Backup 4 precedes both versions, 5 and 7 are the first and last
    // to hold "ended", and from 8 on only "current" is left.
    const Case cases[] = {
        {4, ""},
        {5, "current:10:1000 ended:10:1000 "},
        {7, "current:10:1000 ended:10:1000 "},
        {8, "current:10:1000 "},
        {9, "current:10:1000 "},
    };
    for (const Case& item : cases) {
        DirectoryList list;
        db.GetBackupDirectoryFiles(folder, item.backupID, true, &list);
        EXPECT_EQ(Entries(list), item.listed) << item.backupID;
        // Starting from -1 shows that the call writes both results even when nothing matches:
        // backup 4 must give 0 and 0.
        int32_t count = -1;
        int64_t size = -1;
        db.GetBackupDirectorySize(folder, item.backupID, count, size);
        // The size query has to apply the same version rule as the listing. Each file has 10
        // bytes, so backup 5 with its two entries must report a size of 20.
        EXPECT_EQ(count, static_cast<int32_t>(list.Count())) << item.backupID;
        EXPECT_EQ(size, 10 * list.Count()) << item.backupID;
    }
}

TEST_F(BackupDBListingsTest, FolderListingsByType)
{
    int64_t folder = db.GetDirectoryID("/f", true);
    int64_t sub = db.GetDirectoryID("/f/sub", true);
    int64_t sub2 = db.GetDirectoryID("/f/sub2", true);
    // A grandchild of the folder. It must stay out of the direct listings below and turn up only
    // when its own parent is asked.
    db.GetDirectoryID("/f/sub/deeper", true);
    AddFile(1, folder, "file", 110, 1, kCurrent, kCurrent, 1, 0);
    AddFile(2, folder, "sub", 0, 1, kCurrent, kCurrent, 1, 1);       // a directory: not a file entry
    AddFile(3, folder, "filelink", 7, 1, kCurrent, kCurrent, 1, 2);  // link to a file
    AddFile(4, folder, "dirlink", 8, 1, kCurrent, kCurrent, 1, 3);   // link to a directory
    // Listings show the size less the data offset, so the stored 110 of "file" appears as 100. The
    // other rows keep their sizes.
    Exec("update files set dataoffset=10 where fileid=1;");

    DirectoryList files;
    // The third argument decides whether links to directories are listed. Links to files appear
    // either way, and the directory row "sub" in neither list.
    db.GetBackupDirectoryFiles(folder, 1, false, &files);
    EXPECT_EQ(Entries(files), "file:100:1000 filelink:7:1000 ");
    DirectoryList withLinks;
    db.GetBackupDirectoryFiles(folder, 1, true, &withLinks);
    EXPECT_EQ(Entries(withLinks), "file:100:1000 filelink:7:1000 dirlink:8:1000 ");
    int32_t count = 0;
    int64_t size = 0;
    // The totals follow the listing without directory links: "file" with 100 and "filelink" with 7
    // make 2 entries and 107 bytes.
    db.GetBackupDirectorySize(folder, 1, count, size);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(size, 107);
    // The variables still hold 2 and 107 here, so the zeros prove that an empty folder overwrites
    // them.
    db.GetBackupDirectorySize(sub2, 1, count, size);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(size, 0);

    DirectoryList folders;
    // Folder entries carry the full path rather than the last name, and zero for size and time.
    db.GetBackupDirectories(folder, &folders);
    EXPECT_EQ(Entries(folders), "/f/sub/:0:0 /f/sub2/:0:0 ");

    // The caller owns the returned array. The count is asserted because the two GetAt calls below
    // rely on it.
    std::unique_ptr<VelmorBasicArray<int64_t>> ids(db.SubDirsForParentID(folder));
    ASSERT_EQ(ids->Count(), 2);
    EXPECT_EQ(ids->GetAt(0), sub);
    EXPECT_EQ(ids->GetAt(1), sub2);

    VelmorList<BackupDirectory> subfolders;
    db.SubdirInfoForDirectoryID(folder, subfolders);
    db.SubdirInfoForDirectoryID(sub, subfolders);  // appended, not replaced
    std::string listed;
    for (BackupDirectory* item = subfolders.BeginIteration(); item != nullptr; item = subfolders.NextItem(item)) {
        listed += std::to_string(item->directoryID) + "=" + static_cast<const char*>(item->path) + " ";
    }
    // Folder ids are handed out one after another, so the third folder made after the parent,
    // "/f/sub/deeper", has the id sub + 2. Creating another folder in between would break this
    // sum.
    EXPECT_EQ(listed, std::to_string(sub) + "=/f/sub " + std::to_string(sub2) + "=/f/sub2 " + std::to_string(sub + 2) +
                          "=/f/sub/deeper ");
    subfolders.Clear(true);

    VelmorList<ActiveFile> versions;
    // Unlike the listings above, this look-up returns each file type, including the directory row
    // with type 1, and it leaves the types for the caller to sort out.
    db.FileInfoForDirectoryID(1, folder, versions);
    std::string names;
    for (ActiveFile* file = versions.BeginIteration(); file != nullptr; file = versions.NextItem(file)) {
        names += std::string(file->fileName) + ":" + std::to_string(file->fileType) + " ";
    }
    EXPECT_EQ(names, "file:0 sub:1 filelink:2 dirlink:3 ");
    versions.Clear(true);
}

TEST_F(BackupDBListingsTest, RestoreLookUpTakesTheFolderWithOrWithoutOneTrailingSeparator)
{
    // File ids follow this order, 1 to 5, so a found id tells which folder matched. "/home/u" and
    // "/home/u/" are stored as two separate folders on purpose.
    const char* const folders[] = {"/home/u", "C:\\Users", "\\\\server\\share", "/", "/home/u/"};
    int64_t fileID = 0;
    for (const char* folder : folders) {
        AddFile(++fileID, db.GetDirectoryID(folder, true), "f", 10, 1, kCurrent, kCurrent);
    }
    struct Case {
        const char* asked;
        int64_t found;  // 0: none
    };
    // One trailing separator is dropped before the match: "/home/u/" finds file 1, although a
    // folder of just that spelling exists, and "/home/u//" finds file 5. The separator must be the
    // path's own kind, so "C:\Users/" finds nothing. Letter case counts, and "%" is an ordinary
    // character.
    const Case cases[] = {
        {"/home/u", 1},     {"/home/u/", 1},   {"/home/u//", 5},           {"C:\\Users", 2},
        {"C:\\Users\\", 2}, {"C:\\Users/", 0}, {"\\\\server\\share\\", 3}, {"/", 4},
        {"/HOME/u", 0},     {"/home/%", 0},
    };
    for (const Case& item : cases) {
        ActiveFile file;
        bool found = db.GetFileInfoForPathAndFile(1, item.asked, "f", file);
        EXPECT_EQ(found, item.found != 0) << item.asked;
        if (found) {
            EXPECT_EQ(file.fileID, item.found) << item.asked;
        }
    }
    // A miss must not touch the caller's record. The version was added in backup 1, so backup 0
    // does not hold it.
    ActiveFile untouched;
    untouched.fileName = "kept";
    EXPECT_FALSE(db.GetFileInfoForPathAndFile(0, "/home/u", "f", untouched));
    EXPECT_STREQ(untouched.fileName, "kept");
}

TEST_F(BackupDBListingsTest, ReassemblyListIsEmptiedAndLeavesOutBlocksWithoutARow)
{
    AddBlock(11, 4, 100, 10, kCurrent);
    AddBlock(12, 5, 0, 20, kCurrent);
    // The last argument of Use is the position in the file. It runs against the block ids here, so
    // sorting by block id would give the wrong order.
    Use(1, 12, 0);
    Use(1, 13, 1);  // no blocks row
    Use(1, 11, 2);
    VelmorList<FileReassemblyInfo> pieces;
    std::vector<std::unique_ptr<FileReassemblyInfo>> owned;
    // The vector owns this leftover item. The call must take it out of the list without freeing
    // it, or it would be freed twice.
    owned.emplace_back(new FileReassemblyInfo);
    pieces.PutRear(owned.back().get());
    db.GetReassemblyInfoForFileID(1, pieces);
    std::string where;
    for (FileReassemblyInfo* piece = pieces.BeginIteration(); piece != nullptr; piece = pieces.NextItem(piece)) {
        where += std::to_string(piece->chunkID) + "@" + std::to_string(piece->chunkOffset) + "+" +
                 std::to_string(piece->size) + " ";
    }
    // Position 0 is block 12 in chunk 5 and position 2 is block 11 in chunk 4. Position 1 drops
    // out silently, so a caller gets a shorter list and no error.
    EXPECT_EQ(where, "5@0+20 4@100+10 ");
    pieces.Clear(true);
}

TEST_F(BackupDBListingsTest, BackupListHoldsCompleteBackupsNewestFirst)
{
    // Backups 3, 4 and 5 have states other than 1 and must be left out. Backup 6 has a higher id
    // than 2 but an earlier start, so ordering by id would fail. It also belongs to another job,
    // which does not matter to the list.
    Exec("insert into backups (backupid, startdate, state, cleanupindex, backupjobid) values (1, 1000, 1, 5, 1), "
         "(2, 3000, 1, 5, 1), (3, 2000, 2, 5, 1), (4, 4000, 4, null, 0), (5, 5000, 0, 5, 1), (6, 2500, 1, 5, 2);");
    std::unique_ptr<VelmorList<BackupInfo>> backups(db.GetBackupList());
    std::string listed;
    for (BackupInfo* info = backups->BeginIteration(); info != nullptr; info = backups->NextItem(info)) {
        listed += std::to_string(info->backupID) + "@" + std::to_string(info->startTime) + " ";
    }
    EXPECT_EQ(listed, "2@3000 6@2500 1@1000 ");
    backups->Clear(true);
}

TEST_F(BackupDBListingsTest, KeyValuesAreReplacedAndDefaultWhenAbsentOrNull)
{
    EXPECT_EQ(db.GetIntKeyValue("absent", -5), -5);
    db.SetIntKeyValue("k", 1);
    // The second value does not fit in 32 bits, and it must replace the first one instead of
    // adding a second row for the key.
    db.SetIntKeyValue("k", 9000000000LL);
    EXPECT_EQ(db.GetIntKeyValue("k", -5), 9000000000LL);
    EXPECT_EQ(Value_("select count(*) from keyvalues where key='k';"), "1");
    // Keys are compared with case, so "K" is absent although "k" exists.
    EXPECT_EQ(db.GetIntKeyValue("K", -5), -5);
    // A row whose integer is NULL counts as absent: the caller gets its default, not 0.
    Exec("insert into keyvalues (key, intvalue, strvalue) values ('text', null, 'x');");
    EXPECT_EQ(db.GetIntKeyValue("text", -5), -5);
}

TEST_F(BackupDBListingsTest, RestoreLogFindsWhereAnotherNameOfTheSameFileWent)
{
    // The log lives in the attached search database, so writing to it before the attach throws, as
    // does reading after the detach at the end.
    EXPECT_EQ(ThrownCode([&] { db.AddRestoreLogEntry(3, 1, 2, 3, 10, "a", "/r/a"); }), xDatabaseFailure);
    db.AttachBackupSearchDB(SearchPath().c_str());
    db.AddRestoreLogEntry(3, 1, 2, 3, 10, "a", "/r/a");
    // A hit needs the same first four numbers but a different folder or name. The entry itself is
    // excluded, so a file is never reported as another name of itself.
    EXPECT_STREQ(db.GetRestorePathFromLog(3, 1, 2, 3, 10, "a"), "");         // the very entry
    EXPECT_STREQ(db.GetRestorePathFromLog(3, 1, 2, 3, 10, "hard"), "/r/a");  // another name
    EXPECT_STREQ(db.GetRestorePathFromLog(3, 1, 2, 3, 11, "a"), "/r/a");     // another folder
    EXPECT_STREQ(db.GetRestorePathFromLog(3, 1, 3, 3, 11, "a"), "");         // another file
    EXPECT_STREQ(db.GetRestorePathFromLog(4, 1, 2, 3, 11, "a"), "");         // another restore source
    db.DetachBackupSearchDB();
    EXPECT_EQ(ThrownCode([&] { db.GetRestorePathFromLog(3, 1, 2, 3, 11, "a"); }), xDatabaseFailure);
}

TEST_F(BackupDBListingsTest, QuickCheckOfASoundFileSaysOk)
{
    // The preset text shows that "ok" was written by the check.
    CStr result("untouched");
    EXPECT_TRUE(db.QuickCheck(result));
    EXPECT_STREQ(result, "ok");
}

TEST_F(BackupDBListingsTest, StatisticsClassifyVersionsAndBlocksByCleanupIndex)
{
    BackupStats stats;
    // A preset value shows that the call overwrites the record and does not add to it. A plain SQL
    // sum over no rows is NULL, yet the totals for empty tables must read 0.
    stats.garbageSize = 5;
    db.GetBackupStats(stats);
    EXPECT_EQ(stats.currentBackupFiles, 0);
    EXPECT_EQ(stats.oldBackupFiles, 0);
    EXPECT_EQ(stats.currentBackupTotalSize, 0);
    EXPECT_EQ(stats.oldBackupTotalSize, 0);
    EXPECT_EQ(stats.currentBackupBlockSize, 0);
    EXPECT_EQ(stats.oldBackupBlockSize, 0);
    EXPECT_EQ(stats.garbageSize, 0);

    AddFile(1, 0, "a", 100, 1, kCurrent, kCurrent);
    AddFile(2, 0, "b", 20, 1, kCurrent, kCurrent);
    // The size exceeds 32 bits, so a narrow total would overflow. A version with the keep-forever
    // index counts as current: 100 + 20 + 3000000000 = 3000000120, which leaves 7 + 9 = 16 for the
    // old ones.
    AddFile(3, 0, "kept", 3000000000LL, 1, 1, kKeepForeverCleanupIndex);
    AddFile(4, 0, "old", 7, 1, 1, 2950);
    AddFile(5, 0, "rolled back", 9, 1, 0, 0);
    Exec("update files set dataoffset=5;");  // whole sizes count
    AddBlock(11, 1, 0, 1000, kCurrent);
    // Blocks are classed differently from files: a keep-forever block counts as old, so the old
    // size is 200 + 30 + 4 = 234 and only block 11 is current.
    AddBlock(12, 1, 0, 200, kKeepForeverCleanupIndex);
    AddBlock(13, 1, 0, 30, 2950);
    AddBlock(14, 1, 0, 4, 0);
    // The last argument is the chunk's garbage, and 34 + 100 gives the 134 expected below.
    AddChunk(1, 1234, 34);
    AddChunk(2, 100, 100);
    db.GetBackupStats(stats);
    EXPECT_EQ(stats.currentBackupFiles, 3);
    EXPECT_EQ(stats.oldBackupFiles, 2);
    EXPECT_EQ(stats.currentBackupTotalSize, 3000000120LL);
    EXPECT_EQ(stats.oldBackupTotalSize, 16);
    EXPECT_EQ(stats.currentBackupBlockSize, 1000);
    EXPECT_EQ(stats.oldBackupBlockSize, 234);
    EXPECT_EQ(stats.garbageSize, 134);

    BackupStats copy;
    copy = stats;
    EXPECT_EQ(copy.currentBackupTotalSize, 3000000120LL);
    EXPECT_EQ(copy.garbageSize, 134);
    copy.Clear();
    EXPECT_EQ(copy.currentBackupFiles, 0);
    EXPECT_EQ(copy.oldBackupBlockSize, 0);
}

TEST_F(BackupDBListingsTest, PresenceCounts)
{
    EXPECT_FALSE(db.HasBackupHistory());
    EXPECT_FALSE(db.HasFiles());
    EXPECT_FALSE(db.HasChunkValidation());
    EXPECT_FALSE(db.HasIncompleteChunkValidations());
    EXPECT_EQ(db.CountFlaggedChunks(), 0);

    // A cleanup row alone is enough to count as backup history; no real backup is started in this
    // test.
    db.AddBackupGarbageCollectionEntry();
    AddFile(1, 0, "a", 1, 1, kCurrent, kCurrent);
    int64_t validation = db.InsertChunkValidationJob(1);
    // The last argument is the delete flag. It is set on two of the three chunks, hence the count
    // of 2.
    AddChunk(1, 10, 0, "'a'", 1);
    AddChunk(2, 10, 0, "'b'", 1);
    AddChunk(3, 10, 0, "'c'", 0);
    EXPECT_TRUE(db.HasBackupHistory());
    EXPECT_TRUE(db.HasFiles());
    EXPECT_TRUE(db.HasChunkValidation());
    EXPECT_TRUE(db.HasIncompleteChunkValidations());
    EXPECT_EQ(db.CountFlaggedChunks(), 2);
    // Finishing the job keeps its row, so a validation still exists but none is incomplete.
    db.UpdateChunkValidationJob(validation, 1, 1);
    EXPECT_TRUE(db.HasChunkValidation());
    EXPECT_FALSE(db.HasIncompleteChunkValidations());
}

// Names from a local disk reach the database as bound values: each round-trips byte for byte and
// matches only itself, never as a pattern or as SQL.
TEST_F(BackupDBListingsTest, HostileNamesRoundTripAndMatchOnlyThemselves)
{
    // The set mixes SQL text, the wildcards of LIKE and GLOB, a pair that differs only in case,
    // and bytes that are not valid UTF-8. Several of them would match others if treated as
    // patterns.
    const std::vector<std::string> names = {"'; DROP TABLE files; --", "%",    "_",  "*", "[", "[a-z]", "a", "A",
                                            "\xff\xfe\x80 not UTF-8",  "x\"y", "%_%"};
    const std::string folderPath = "/h/'; DROP TABLE directories; --/%_*[\xc3\x28";
    int64_t folder = db.GetDirectoryID(folderPath.c_str(), true);
    int64_t other = db.GetDirectoryID("/h/other", true);
    int32_t backup = db.StartNewBackup(1, 2900);
    for (size_t i = 0; i < names.size(); ++i) {
        ActiveFile file;
        file.fileID = db.GetNextFileID();
        file.directoryID = folder;
        file.fileName = names[i].c_str();
        // The size is the name's index, so a wrong match shows up as a wrong size.
        file.size = static_cast<int64_t>(i);
        file.addedInBackupID = backup;
        file.backupJobID = 1;
        db.CommitFile(&file);
    }
    ActiveFile elsewhere;
    elsewhere.fileID = db.GetNextFileID();
    elsewhere.directoryID = other;
    // The same name "%" in a second folder must not leak into the listing or the look-ups of the
    // first.
    elsewhere.fileName = "%";
    elsewhere.addedInBackupID = backup;
    db.CommitFile(&elsewhere);

    DirectoryList list;
    db.GetBackupDirectoryFiles(folder, backup, true, &list);
    ASSERT_EQ(list.Count(), static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
        int matches = 0;
        for (DirectoryEntry* entry = list.BeginIteration(); entry != nullptr; entry = list.NextItem(entry)) {
            if (names[i] == entry->GetPath()) {
                ++matches;
                EXPECT_EQ(entry->size, static_cast<int64_t>(i));
            }
        }
        // Exactly one hit per name rules out both a lost row and a name changed on the way.
        EXPECT_EQ(matches, 1) << i;

        ActiveFile found;
        ASSERT_TRUE(db.GetFileInfoForPathAndFile(backup, folderPath.c_str(), names[i].c_str(), found)) << i;
        EXPECT_EQ(std::string(found.fileName), names[i]);
        EXPECT_EQ(found.size, static_cast<int64_t>(i));
    }
    ActiveFile none;
    // As patterns, the stored "%", "_" and "[a-z]" would all accept "b", and "/h/%" would cover
    // both folders. Neither look-up may find anything.
    EXPECT_FALSE(db.GetFileInfoForPathAndFile(backup, folderPath.c_str(), "b", none));
    EXPECT_FALSE(db.GetFileInfoForPathAndFile(backup, "/h/%", "a", none));

    DirectoryList folders;
    db.GetBackupDirectories(db.GetDirectoryID("/h", false), &folders);
    // The hostile path contains a separator, so it is stored as a chain of folders, and only its
    // first part is a direct child of "/h".
    EXPECT_EQ(Entries(folders), "/h/'; DROP TABLE directories; --/:0:0 /h/other/:0:0 ");
    EXPECT_EQ(Value_("select count(*) from sqlite_master where name in ('files', 'directories');"), "2");
}

}  // namespace
