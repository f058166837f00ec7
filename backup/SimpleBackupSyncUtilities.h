// SimpleBackupSyncUtilities: the routines that the file-by-file backup and folder sync share:
// the order of paths in which both merge a local file list with the disk's listings, the
// comparators that sort into that order, the exclusions that no setting lifts, the time
// comparison that forgives time-zone shifts, creating a remote folder with its missing
// parents, and the data source that feeds a local file to an upload.
//
// The two users must order paths exactly alike, or their merges would take files for new or
// deleted wrongly: both go through dircmpn.
//
// No state: every routine runs on the caller's thread. GetBackupFileData runs on the thread of
// the disk's write, which is the job's activity thread.
#pragma once

#include <cstdint>

struct BackupFile;
class BackupJobConfig;
class BackupThreadSearchData;
class CorvaneBase;
class DirectoryEntry;
class GlobalConfig;

// The largest file a file-by-file backup uploads.
const int64_t kMaxBackupFileSize = 5368709120LL;  // 5 GiB

// What a file being restored is called until it is complete.
extern const char* const kRestoringSuffix;

class SimpleBackupSyncUtilities {
public:
    // The order of two "/"-separated paths, component by component: repeated, leading and
    // trailing separators count for nothing, each component is compared with canonically
    // equivalent Unicode forms equal (case kept; names that are not UTF-8 byte for byte), and
    // a path that runs out of components first sorts first. So /a < /a/b < /a/b/c < /a/c, and
    // /a/b equals /a//b/. Only the first n bytes of each path count (n < 0: all of them), so a
    // caller that cuts a path checks the byte after the cut itself.
    static int dircmpn(const char* a, const char* b, int n);

    // Listing order: files before folders; two of a kind by their paths (canonically equal
    // forms equal, case kept).
    static int DirectoryEntryCompare(DirectoryEntry* x, DirectoryEntry* y);
    static int DirectoryEntryCompareLarge(DirectoryEntry** x, DirectoryEntry** y);

    // Sync order: folders before files, then by remote folder (dircmpn), then by name.
    static int BackupFileCompare5(BackupFile** x, BackupFile** y);

    // True when the file may be backed up. A resource fork never is; a file above 5 GiB is
    // reported (a warning) and marked existing, as are the files of the service's own cache
    // folder and below it; a file that a restore is still writing (its name ends in the
    // restoring suffix) is left as it is.
    static bool CheckHardExclusions(BackupFile* file, GlobalConfig* settings);

    // Whether the local copy is newer than the remote one. With ignoreTimeZoneShifts a
    // difference of a whole number of hours up to 12 either way is no difference: a time-zone
    // or daylight-saving change, or a file system that keeps local times, moves every time by
    // whole hours.
    static bool IsLocalTimeLater(int64_t localTime, int64_t remoteTime, bool ignoreTimeZoneShifts);

    // Creates the remote folder remotePath, which backs up the local folder localPath. While
    // the last names of the two agree the missing remote parents are made level by level
    // alongside the local ones; above the point where they differ (the backup folder's base on
    // the disk) the disk makes the remaining parents itself. Every disk failure reaches the
    // caller, which retries; creating a folder that exists already does nothing.
    static void CreateDirectoryRecursive(CorvaneBase* disk, const char* localPath, const char* remotePath, int runID);

    // Local files have no resource fork on this platform: nothing to do.
    static void BackupResourceFork(CorvaneBase* disk, BackupThreadSearchData* list, const char* localPath,
                                   BackupFile* file, int runID, BackupJobConfig* job);

    // The data source of an upload (an HTTPDataSourceCallback); context is the run's file
    // list, whose openFile its reader reads. Puts up to capacity bytes into buffer and their
    // count into *length, counts them as progress of the run and of the attempt, and returns
    // true while data came. Throws xOperationAborted once the list's abort reason is set, and
    // xFileReadFailed when the file cannot be read, so that an upload never ends early as if
    // the file were shorter.
    static bool GetBackupFileData(char* buffer, int* length, int capacity, void* context);
};
