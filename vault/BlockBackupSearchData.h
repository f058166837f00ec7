// BlockBackupSearchData: the receiver of the folder walk of a vault backup search. It compares
// what the walk finds with the vault's current versions of each folder and records, in the
// search database, every entry that is new (1), updated (4) or missing (2), with the previous
// version's file id (-1 for a new entry). The backup run reads those rows back to write and to
// retire files; the preview search turns them into lists for the monitor.
//
// Not here: the walk and its rules (BackupDirectorySearch), writing files (the engine).
//
// Only the run's own job is compared: the versions other jobs keep of the same folder are left
// out of the comparison, so a file another job has already stored is still new for this one,
// and a file gone from the disk is missing only for the job that backed it up.
//
// One object serves one search on the engine's operation thread, inside the search's
// transaction; the database and the job are not owned and must outlive it.
#pragma once

#include <cstdint>

#include "BackupDB.h"
#include "BackupSearchFileFinder.h"
#include "CStrMgr.h"

class BackupDirectoryConfig;
class BackupJobConfig;
class BackupOperationRunBackup;

class BlockBackupSearchData : public BackupSearchFileFinder {
public:
    // `operation` (its cancel flag is read) may be null.
    BlockBackupSearchData(BackupDB& database, BackupJobConfig* job, BackupOperationRunBackup* operation,
                          int backupJobID);
    ~BlockBackupSearchData() override;
    BlockBackupSearchData(const BlockBackupSearchData&) = delete;
    BlockBackupSearchData& operator=(const BlockBackupSearchData&) = delete;

    // One entry of `directory` (an entry of a folder is compared like a file). Sets `cancel`
    // and returns once the operation is cancelled. The include state is not used: the walk
    // hands over included entries only.
    void OnFile(const char* directory, VFoundFile* found, BackupFileIncludeState state, bool& cancel) override;
    void OnDirectory(const char* directory, VFoundFile* found, BackupFileIncludeState state, bool& cancel) override;
    // A folder the walk did not enter because it changed while it was read: it and the folders
    // below it count as visited, so their current versions stand instead of becoming missing,
    // and the search says so with a warning.
    void OnDirectoryChanged(const char* directory, VFoundFile* found, bool& cancel) override;

    // When `path` is another folder than the current one: the previous folder's unmatched
    // versions become missing, and `path`'s current versions are loaded and it is marked
    // visited.
    void UpdateDirListIfPathChanged(const char* path);
    // Whether two modification times differ for this job: equal times never do; with
    // "ignoreTZChanges" on, neither do times a whole number of hours apart, up to 12 hours
    // either way (a time-zone or daylight-saving change of the machine).
    bool FileTimesDifferent(long vaultTime, long fileTime);
    // The current folder's versions that the walk did not find become missing rows.
    void MarkMissingFilesDeleted();
    // The last folder's, then the job's versions in folders no walk visited.
    void MarkMissingDirectoriesDeleted();

    BackupDirectoryList dirFiles;
    CStr currentPath;
    int64_t currentDirectoryID;
    int64_t totalBytes;
    int64_t changedBytes;
    int32_t totalFiles;
    int32_t changedFiles;
    int32_t totalPlainFiles = 0;  // totalFiles without the folders
    BackupDB* backupDB;
    BackupJobConfig* jobConfig;
    int32_t backupJobID;
    // The job folder being walked; set before each walk.
    BackupDirectoryConfig* directoryConfig;
    BackupOperationRunBackup* operation;

private:
    static bool AddMissingRow(BackupDirectoryFile* file, void* context);
    static bool DropOtherJobsFile(BackupDirectoryFile* file, void* context);
};
