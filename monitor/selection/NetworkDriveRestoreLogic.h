// NetworkDriveRestoreLogic: the decisions of the network-drive restore dialog that need no
// window: where a remote folder goes back to on the service's machine (or inside the disk), the
// hour and minute choices of the as-of time, the 24-hour value of a 12-hour choice, and the
// local place of a file met while a whole folder is added.
//
// Archive paths: the archive folder (by default "/~VersionArchive") counts only as a whole
// first component, so "/~VersionArchiveX/a" is an ordinary path.
//
// What it is not: a check of the paths that reach the service. The restore task checks every
// name again before it writes; the dialog only refuses what plainly cannot be placed.
//
// Threads: none of its own; every function may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "CStrMgr.h"

// The local folder of a backup directory and the remote folder it is backed up to.
struct BackupFolderMapping {
    std::string directoryName;
    std::string basePath;
};

// True when `path` is the archive folder itself or lies below it.
bool IsUnderArchivePath(const char* path, const char* archivePath);

// Where the remote folder `path` goes back to when restored "to its original place".
// restoreType: 0 the disk as it is, 1 as of a time, 2 the archive itself. remote: the place
// inside the disk (not in mode 0). Otherwise the local folder it was backed up from: the backup
// directory with the longest base path that holds it, else a path under "/backups/<computer>/"
// read back as the local path it was made from. Empty when there is none. xAssertFailed when an
// archive-mode path is shorter than the archive path.
CStr NetworkDriveAutoRestoreLocation(const char* path, bool remote, int restoreType, const char* archivePath,
                                     const std::vector<BackupFolderMapping>& folders, int platform);

// The choices of the as-of time boxes for a clock reading hour:minute.
struct SnapshotTimeChoices {
    std::vector<std::string> hours;
    int hourIndex = 0;
    std::vector<std::string> minutes;  // "00", "05", ... "55"
    int minuteIndex = 0;               // the minute rounded down to a multiple of 5
    int pmIndex = -1;                  // 12-hour clock: 0 "AM", 1 "PM"; -1 on a 24-hour clock
};
SnapshotTimeChoices SnapshotTimeChoicesFor(int hour, int minute, bool twentyFourHour);

// The hour of the day (0-23) of an hour box value: on a 12-hour clock (pm 0 or 1) "12 AM" is 0
// and "12 PM" is 12; pm -1 takes the value as a 24-hour hour.
int SnapshotHourOfDay(int hourValue, int pm);

// The local path of a file met while adding the folder `folderPath` (as the tree holds it) to
// `destination` (no trailing separator). Archived copies take their original names, in the
// folder that mirrors their place below the archive. The separator is "/" or "\". Empty when
// a component of the relative part is not a plain name (a hostile listing).
CStr FolderWalkLocalPath(const char* destination, const char* folderPath, const char* entryPath,
                         const char* archivePath, char separator);
