// The table of operation kinds: name, display text and progress display of each.
#include "OperationType.h"

namespace {

// Maps the number of an operation kind to its name, display text and progress display through a
// constant table. Both lookup functions test the number before indexing and share one fallback
// text, so they return static text that the caller must not free. The helper here turns combined
// flag bits into the enumeration type.
constexpr ProgressDisplayFormat Format(int32_t bits)
{
    return static_cast<ProgressDisplayFormat>(bits);
}

const char kUnknownOperationType[] = "Unknown";

}  // namespace

// Rows follow the enumerator order of OperationType.h, and a row inserted in the middle would
// shift the names of the later kinds. A missing row would still compile and leave null texts at
// the end. The formats are sums of ProgressDisplayFormat bits: 6 is 2 + 4, byte sizes with the
// rate; 10 is 2 + 8, byte sizes without a Cancel button; 9 is 1 + 8, counts without one.
const OperationNameEntry operationNames[kOperationTypeCount] = {
    {"CopyFile", "Copy", Format(6)},
    {"Write", "Upload", Format(6)},
    {"DeleteFile", "Delete File", Format(1)},
    {"DeleteDir", "Delete Directory", Format(1)},
    {"CreateDir", "Create Directory", Format(1)},
    {"Read", "Read", Format(6)},
    {"GetDirectoryListing", "Listing directory contents", Format(1)},
    {"CopyDir", "Copy Directory", Format(1)},
    {"SetAttr", "Set Attributes", Format(1)},
    {"ChkDsk", "Checking data consistency", Format(1)},
    {"ArchiveCleanup", "Archive Cleanup", Format(1)},
    {"WriteCache", "Cache Write", Format(6)},
    {"StartUpdate", "Start Update", Format(6)},
    {"WriteUpdate", "Update Upload", Format(6)},
    {"MoveFile", "Move", Format(6)},
    {"MoveDir", "Move Directory", Format(1)},
    {"None", "None", Format(1)},
    {"BackupSearch", "Backup Search", Format(2)},
    {"Backup", "Backup", Format(6)},
    {"BackupCleanup", "Backup Cleanup", Format(1)},
    {"Restore", "Restore", Format(6)},
    {"DeleteBucket", "Delete Online Disk", Format(1)},
    {"UpgradeBucket", "Upgrade Online Disk", Format(1)},
    {"DownloadBackupDB", "Downloading backup database", Format(6)},
    {"DecompressBackupDB", "Decompressing backup database", Format(6)},
    {"UploadBackupDB", "Uploading backup database", Format(6)},
    {"CompressBackupDB", "Compressing backup database", Format(10)},
    {"SyncFiles", "Sync", Format(6)},
    {"DeleteVault", "Deleting backup vault", Format(1)},
    {"BlockBackup", "Running backup job", Format(2)},
    {"BlockBackupUpload", "Backup Upload", Format(6)},
    {"VerifyDB", "Verifying backup database", Format(9)},
    {"BackupOptimization", "Optimizing backup vault", Format(1)},
    {"CleanupChunkValidate", "Validating Backup Vault Chunks", Format(9)},
};

const char* GetOperationTypeName(int32_t type)
{
    return IsValidOperationType(type) ? operationNames[type].name : kUnknownOperationType;
}

const char* GetOperationTypeDisplayText(int32_t type)
{
    return IsValidOperationType(type) ? operationNames[type].displayText : kUnknownOperationType;
}
