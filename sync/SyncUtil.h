// SyncUtil: the rules by which sync treats names and paths. How a conflict copy is named,
// which names are a sync folder's state database and sync's own temporary files, which files
// and folders sync never touches, and where a file's resource-fork companion lives.
//
// Everything works on the texts alone: nothing here looks at the file system, and nothing
// checks that a name is safe to use as a path (callers do that before a name from outside
// becomes a local path). Null texts are read as empty ones. No state: any thread may call any
// member.
#pragma once

#include <cstdint>

#include "CStrMgr.h"

class VFoundFile;

class SyncUtil {
public:
    // Name of a sync folder's state database; its side files add "-journal", "-shm" or "-wal".
    static const char kSyncDatabaseName[];
    // Inserted, with the copy number, into the name of a conflict copy.
    static const char kConflictMarker[];

    // The name of conflict copy number copyCount (1 or more) of path: " - Conflict <n>" goes
    // before the extension of the last path component ("/s/report.txt" becomes
    // "/s/report - Conflict 1.txt"), or at the end when that component has no "." ("/s/README"
    // becomes "/s/README - Conflict 1"). A dot-file's name counts as its extension
    // ("/s/.profile" becomes "/s/ - Conflict 1.profile"). A copyCount below 1 throws
    // xAssertFailed ("copyCount > 0").
    static CStr PathToConflictedPath(const char* path, int copyCount);
    // True when path is given and contains " - Conflict ".
    static bool IsConflicted(const char* path);

    // True when the file-name part of path (after the last "\" and then the last "/") begins
    // with ".sync.db": the database and its side files.
    static bool IsSyncDB(const char* path);
    static bool NotSyncDB(const char* path) { return !IsSyncDB(path); }

    // True when path ends with one of the endings of sync's and restore's temporary files:
    // ".$$$syncing$$$", ".$$$restoring$$$" or ".$$$cs-test$$$".
    static bool IsTempSyncFile(const char* path);
    static bool NotTempSyncFile(const char* path) { return !IsTempSyncFile(path); }

    // Files sync never touches, by name: a name that contains ".sync.db", whose extension (from
    // its last ".") is exactly ".tmp" or a temporary-file ending, or that begins with "~$".
    // Letter case counts.
    static bool ShouldIgnoreFile(const char* name);
    // By attribute bits: none on this platform.
    static bool ShouldIgnoreFile(uint64_t attributes);
    // The attribute rule on the entry's attributes, then the name rule on its name.
    static bool ShouldIgnoreFile(const VFoundFile& found);

    // Folders sync never enters, by name: ".fseventsd", ".Spotlight-V100", ".dbfseventsd",
    // ".Trash", ".Trashes" and ".vol", exactly.
    static bool ShouldIgnoreDirectory(const char* name);
    // By attribute bits: none on this platform.
    static bool ShouldIgnoreDirectory(uint64_t attributes);
    static bool ShouldIgnoreDirectory(const VFoundFile& found);

    // The resource-fork companion of path: "._" before the last component, in the same folder
    // ("/s/a/report.txt" with "/" gives "/s/a/._report.txt"; "report.txt" gives
    // "._report.txt").
    static CStr PathToResourceForkPath(const char* path, char separator);

    // Not available on this platform: always throws xNotImplemented.
    static bool IsMonitorRunning(bool);
};
