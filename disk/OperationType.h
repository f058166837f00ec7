// OperationType: the kinds of operation an online disk performs, with the table
// `operationNames` that gives each kind its name, its display text and how the monitor's
// progress panel shows it.
//
// The foundation declares `enum OperationType : int32_t;` opaquely (OperationReport.h) so that
// the task list and the operation log can store a kind without knowing its values; this header
// completes that same enumeration with its enumerator list. The numbers travel: in operation
// reports ("opType"), in the write-back queue's rows, in RPC calls and in the history files.
// They never change and new kinds are only appended.
//
// Not here: the running operation (ActiveOperation.h) and the report of running operations
// (DiskOperationReport.h).
#pragma once

#include <cstdint>

// The foundation's opaque declaration; the definition below must keep its underlying type.
#include "OperationReport.h"

// X11 defines None as a macro; a translation unit that includes X11 headers before this one
// would otherwise fail to compile the enumeration. Such a unit names kind 16 as
// static_cast<OperationType>(16).
#pragma push_macro("None")
#undef None

enum OperationType : int32_t {
    CopyFile = 0,
    Write = 1,
    DeleteFile = 2,
    DeleteDir = 3,
    CreateDir = 4,
    Read = 5,                 // the only kind under which RC4 objects are decrypted rather than encrypted
    GetDirectoryListing = 6,  // the one kind the operation log does not record
    CopyDir = 7,
    SetAttr = 8,
    ChkDsk = 9,
    ArchiveCleanup = 10,
    WriteCache = 11,
    StartUpdate = 12,
    WriteUpdate = 13,
    MoveFile = 14,
    MoveDir = 15,
    None = 16,
    BackupSearch = 17,
    Backup = 18,
    BackupCleanup = 19,
    Restore = 20,
    DeleteBucket = 21,
    UpgradeBucket = 22,
    DownloadBackupDB = 23,
    DecompressBackupDB = 24,
    UploadBackupDB = 25,
    CompressBackupDB = 26,
    SyncFiles = 27,
    DeleteVault = 28,
    BlockBackup = 29,
    BlockBackupUpload = 30,
    VerifyDB = 31,
    BackupOptimization = 32,
    CleanupChunkValidate = 33,
};

#pragma pop_macro("None")

// Number of kinds: valid kinds are 0 .. kOperationTypeCount - 1.
const int kOperationTypeCount = 34;

// True for a number that names a kind. Numbers read from outside (RPC, queue rows, log files)
// are checked with it before they index `operationNames`.
inline bool IsValidOperationType(int32_t value)
{
    return value >= 0 && value < kOperationTypeCount;
}

// How the monitor's progress panel shows an operation: a bit set. Without
// ProgressBytes, progress and maximum are shown as plain counts ("%ld/%ld (%d%%) ").
enum ProgressDisplayFormat : int32_t {
    ProgressCount = 1,           // progress counts items
    ProgressBytes = 2,           // progress and maximum are byte sizes (KB, MB, GB)
    ProgressShowRate = 4,        // the transfer rate is shown in kbps
    ProgressNotCancellable = 8,  // the panel has no Cancel button
};

// One row of `operationNames`.
struct OperationNameEntry {
    const char* name;         // element name of the operation XML, and debug lines
    const char* displayText;  // shown by the monitor and in the write-back layer's messages
    ProgressDisplayFormat format;
};

// Indexed by the kind's number; IsValidOperationType first for a number from outside.
extern const OperationNameEntry operationNames[kOperationTypeCount];

// The name and display text of a kind; "Unknown" for a number that names none, so a bad
// number from outside never reads past the table.
const char* GetOperationTypeName(int32_t type);
const char* GetOperationTypeDisplayText(int32_t type);
