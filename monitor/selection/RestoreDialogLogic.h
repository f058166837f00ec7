// RestoreDialogLogic: the decisions of the restore dialogs that need no window: the data of a
// file-list row and its sort order, where an added folder goes, the totals line, the options
// bits behind the two check boxes, whether a folder may go back to its original location, the
// owner restored files are given, and the components of a tree path to re-open.
//
// What it is not: a check of the paths. The texts go to the service inside the restore list,
// and the restore turns them into local paths under its own checks.
//
// Threads: none of its own; every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CStrMgr.h"
#include "FileSnapshotManager.h"

// One row of a restore dialog's file list.
struct RestoreFileListData {
    CStr name;  // as shown: an archived copy shows its original name
    CStr path;  // the file's full path on the service's side
    bool hasResourceFork = false;
    int64_t size = 0;
    // When the copy was backed up for an archived copy, else its modification time.
    int64_t time = 0;
    // The archive time of an archived copy, else 0.
    int64_t deletedTime = 0;
    // Links of the dialog's row pool, which keeps free rows on them.
    RestoreFileListData* m_Next[1] = {nullptr};
    RestoreFileListData* m_Prev[1] = {nullptr};
};

// File-list columns, in order.
enum RestoreFileColumn { kRestoreColumnName = 0, kRestoreColumnSize, kRestoreColumnTime, kRestoreColumnDeleted };

// Compares two rows by one column: the name without regard to case, the size, the time or the
// deleted time; any other column, or a missing row, compares equal. Answers <0, 0 or >0.
int RestoreFileListDataCompare(int column, const RestoreFileListData* a, const RestoreFileListData* b);

// The file list's order: by `column`, ties by `previousColumn`, the whole result reversed when
// not ascending (so the tie-break follows the same direction).
int CompareRestoreFileRows(int column, int previousColumn, bool ascending, const RestoreFileListData* a,
                           const RestoreFileListData* b);

// "Total files to restore: N", followed by " (size)" when the list holds an entry.
CStr RestoreTotalsText(int fileCount, int entryCount, int64_t totalSize);

// The two check boxes of the restore options from the option bits, and back. Bits other than
// "only missing files" (4) and "no owner and security" (1) are kept.
struct RestoreOptionChecks {
    bool missingOnly = false;
    bool restoreSecurity = true;
};
RestoreOptionChecks RestoreOptionChecksFor(BackupFileOptions options);
BackupFileOptions RestoreOptionsFromChecks(BackupFileOptions previous, const RestoreOptionChecks& checks);

// The owner the restore list asks for. The service decides the owner ("-1:-1": as its process
// makes files) unless it runs inside this very process, where the monitor's own ids are the
// service's too; a remote service's host has its own users, so the monitor's ids mean nothing
// there and could hand the files to a stranger.
CStr RestoreDefaultOwner(bool serviceInProcess, uid_t uid, gid_t gid);

// The folder's path when the service's platform can restore to it ("/" paths on every
// platform code but 0, drive-letter or backslash paths on 0); else empty.
CStr OriginalRestoreLocation(const char* path, int platform);

// The separator of paths on the service's machine: "\" for platform code 0, else "/".
char ServiceSeparator(int platform);

// Where an added folder goes. toNamedFolder: the user's folder `base` (one trailing separator
// already dropped) receives the folder under its own last name; otherwise one folder goes to
// `base` (its original location) and each of several to its own path.
CStr FolderRestoreDestination(bool toNamedFolder, const char* base, const char* remote, int selectedCount,
                              int platform);

// Whether a name read from the vault may become the last name of a local path: not empty, not
// "." or "..", and without a separator of either style. Anything else could place the restore
// beside or above the folder the user chose.
bool IsPlainRestoreName(const char* name);

// The full path of a file listed in `folder`: "/" after the folder when it is empty or begins
// with "/", a backslash otherwise.
CStr FileInFolderPath(const char* folder, const char* name);

// The components of a tree path to re-open: `path` loses a leading `archivePath` (the caller's
// string is changed), then is split at "/" with empty components dropped.
std::vector<std::string> TreePathComponents(CStr& path, const char* archivePath);
