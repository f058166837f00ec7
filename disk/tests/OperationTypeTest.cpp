// The operation kinds: their numbers and the name table the monitor and the logs read.
#include <gtest/gtest.h>

#include <string>

#include "OperationType.h"

namespace {

// One expected row, with the number written out beside the enumerator, so renumbering the enum
// fails here even though every use of the enumerator would still compile.
struct NameRow {
    OperationType type;
    int number;
    const char* name;
    const char* displayText;
    // Kept as a plain int and compared after a cast, so the row pins the stored value and not just
    // an enumerator's name.
    int format;
};

// The numbers run from 0 to 33 without a gap, 34 rows in all. None is 16, not 0, so a zeroed
// OperationType reads as CopyFile. A new kind needs its row here as well.
const NameRow kRows[] = {
    {CopyFile, 0, "CopyFile", "Copy", 6},
    {Write, 1, "Write", "Upload", 6},
    {DeleteFile, 2, "DeleteFile", "Delete File", 1},
    {DeleteDir, 3, "DeleteDir", "Delete Directory", 1},
    {CreateDir, 4, "CreateDir", "Create Directory", 1},
    {Read, 5, "Read", "Read", 6},
    {GetDirectoryListing, 6, "GetDirectoryListing", "Listing directory contents", 1},
    {CopyDir, 7, "CopyDir", "Copy Directory", 1},
    {SetAttr, 8, "SetAttr", "Set Attributes", 1},
    {ChkDsk, 9, "ChkDsk", "Checking data consistency", 1},
    {ArchiveCleanup, 10, "ArchiveCleanup", "Archive Cleanup", 1},
    {WriteCache, 11, "WriteCache", "Cache Write", 6},
    {StartUpdate, 12, "StartUpdate", "Start Update", 6},
    {WriteUpdate, 13, "WriteUpdate", "Update Upload", 6},
    {MoveFile, 14, "MoveFile", "Move", 6},
    {MoveDir, 15, "MoveDir", "Move Directory", 1},
    {None, 16, "None", "None", 1},
    {BackupSearch, 17, "BackupSearch", "Backup Search", 2},
    {Backup, 18, "Backup", "Backup", 6},
    {BackupCleanup, 19, "BackupCleanup", "Backup Cleanup", 1},
    {Restore, 20, "Restore", "Restore", 6},
    {DeleteBucket, 21, "DeleteBucket", "Delete Online Disk", 1},
    {UpgradeBucket, 22, "UpgradeBucket", "Upgrade Online Disk", 1},
    {DownloadBackupDB, 23, "DownloadBackupDB", "Downloading backup database", 6},
    {DecompressBackupDB, 24, "DecompressBackupDB", "Decompressing backup database", 6},
    {UploadBackupDB, 25, "UploadBackupDB", "Uploading backup database", 6},
    {CompressBackupDB, 26, "CompressBackupDB", "Compressing backup database", 10},
    {SyncFiles, 27, "SyncFiles", "Sync", 6},
    {DeleteVault, 28, "DeleteVault", "Deleting backup vault", 1},
    {BlockBackup, 29, "BlockBackup", "Running backup job", 2},
    {BlockBackupUpload, 30, "BlockBackupUpload", "Backup Upload", 6},
    {VerifyDB, 31, "VerifyDB", "Verifying backup database", 9},
    {BackupOptimization, 32, "BackupOptimization", "Optimizing backup vault", 1},
    {CleanupChunkValidate, 33, "CleanupChunkValidate", "Validating Backup Vault Chunks", 9},
};

TEST(OperationTypeTest, EveryKindHasItsNumberNameDisplayTextAndFormat)
{
    // An assertion rather than an expectation: when rows and kinds differ in count, the test ends
    // before the loop uses the row numbers as indexes into operationNames.
    ASSERT_EQ(sizeof(kRows) / sizeof(kRows[0]), static_cast<size_t>(kOperationTypeCount));
    for (const NameRow& row : kRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<int>(row.type), row.number);
        // Indexing by the written number checks each entry's position too: operationNames[14] must
        // be "MoveFile", so swapping it with entry 15 fails both rows.
        EXPECT_STREQ(operationNames[row.number].name, row.name);
        EXPECT_STREQ(operationNames[row.number].displayText, row.displayText);
        EXPECT_EQ(static_cast<int>(operationNames[row.number].format), row.format);
        EXPECT_STREQ(GetOperationTypeName(row.number), row.name);
        EXPECT_STREQ(GetOperationTypeDisplayText(row.number), row.displayText);
    }
    // Pins the enum's width to that of the int32_t values passed in the next test.
    EXPECT_EQ(sizeof(OperationType), 4u);
}

TEST(OperationTypeTest, NumbersFromOutsideThatNameNoKindNeverIndexTheTable)
{
    // -1 and 34 sit just outside the range 0 to 33; the two extremes would expose a check that
    // goes wrong through narrowing or overflow.
    for (int32_t bad : {-1, 34, 1000, INT32_MIN, INT32_MAX}) {
        EXPECT_FALSE(IsValidOperationType(bad)) << bad;
        EXPECT_STREQ(GetOperationTypeName(bad), "Unknown") << bad;
        EXPECT_STREQ(GetOperationTypeDisplayText(bad), "Unknown") << bad;
    }
    // Both ends of the range are valid, so a check that is off by one or refuses everything fails
    // here.
    EXPECT_TRUE(IsValidOperationType(0));
    EXPECT_TRUE(IsValidOperationType(33));
}

}  // namespace
