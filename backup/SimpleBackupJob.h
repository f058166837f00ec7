// SimpleBackupJob: the backup job that copies the files of its backup folders one by one onto
// the online disk and keeps the disk's copy of each folder in step with the local one. Not here:
// the schedule (BackupJobBase), the rules of a backup folder (BackupDirectorySearch), the lists
// (BackupThreadSearchData, DeletedFileList) and the routines shared with sync.
//
// Activities, at most one per job, each on a detached thread of its own:
//   search   "SimpleBackupJob: Search"   walk and compare; both lists go to the requester
//   backup   "SimpleBackupJob: Backup"   search, upload new and modified files, and with
//                                        "autoCleanup" delete the remote leftovers; log, report
//   cleanup  "SimpleBackupJob: Cleanup"  delete a list of remote paths the user confirmed
//
// `activity` moves 16 -> 17 -> 16 (search), 16 -> 18 -> 17 -> 18 (-> 19) -> 16 (run),
// 16 -> 19 -> 16 (cleanup). Only the start operations claim an idle job; the thread switches
// between 17, 18 and 19 and always returns the job to 16.
//
// The search merges the sorted local file list with the sorted remote listings in one forward
// pass. What it never does, whatever storage answers:
//   - a folder whose listing failed is not taken as empty: its local files are skipped (not
//     uploaded) and nothing in it is put on the deletion list;
//   - a remote path goes on the deletion list only when the local walk of its folder ran: the
//     remote copies of a missing backup folder, or of a local folder that could not be read,
//     are kept, and so are the disk's archive folder and every other job's folders;
//   - a remote name that does not lie directly in the folder listed is left alone.
// A cleanup list comes back from the monitor through a form that cannot carry every name
// exactly, so a cleanup deletes only paths inside this job's remote folders whose local
// counterpart does not exist; every other path is skipped and counted as an error.
//
// Threads: the start operations, Enable, CancelCurrentOperation, GetActiveOperation and the
// progress reads come from the manager's threads; the activity runs on its own thread.
// `stateMutex` guards the claim of the job, the file list pointer and the progress reads;
// `reportsMutex` the count of reports being submitted. The job must not be deleted while an
// activity thread runs: Shutdown cancels and returns only once the thread has finished its last
// touch of the job.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BackupJobBase.h"
#include "BackupUtil.h"
#include "OperationType.h"
#include "VFastMutex.h"

struct BackupFile;
class FileSnapshotManager;
class BackupThreadSearchData;
class DeletedFileList;
class DirectoryEntry;
class GlobalConfig;
class VelmorStringArray;

class SimpleBackupJob : public BackupJobBase {
public:
    // Neither is owned.
    SimpleBackupJob(CorvaneBase* disk, BackupJobConfig* config);
    // Shuts down first, so that no thread outlives the job.
    ~SimpleBackupJob() override;

    void CancelCurrentOperation() override;
    bool IsActive() override;
    void GetActiveOperation(OperationReport* report) override;
    int GetActivityOperationID() override { return activityOperationID; }
    // Cancels, wakes a report waiting between attempts, and returns once no activity thread
    // runs and no report is being submitted.
    void Shutdown() override;

    // Each needs a configured disk and an idle job, and returns whether the thread started.
    bool StartThreadedBackupSearch(BackupJobEvents* events, int notifyParam) override;
    // Also needs write access to the disk; a refusal writes no log.
    bool StartThreadedBackup() override;
    // The job owns the list from here on, started or not.
    bool StartThreadedCleanup(DeletedFileList* list) override;
    void Enable(bool enable) override;

    // Claims the job for `type` (OperationType None releases it). With onlyIfIdle a claim of
    // a busy job fails.
    bool SetActivity(OperationType type, bool onlyIfIdle);
    int64_t GetProgress();
    int64_t GetMaxProgress();
    int32_t GetElapsedTime();
    void IncrementTotalPendingReports(int delta);
    bool HasPendingReports();
    // Waits while the machine is offline and nothing asked the activity to stop; then true
    // when the activity is to stop.
    bool CheckAbortOperation();
    void FreeSearchData();

    // ---- Search and comparison (the activity thread only)

    // The local file list of every backup folder; the folders that could not be reached go to
    // `missing`. False when the walk was stopped.
    bool LoadSearchData(BackupJobConfig* jobConfig, bool forUpload, VelmorStringArray& missing);
    // The whole search: the file list in searchData and the deletion list in deletedFiles.
    bool LoadSearchAndDeleteData(int& errors);
    // The merge walk of one remote folder (no trailing "/").
    void SearchRemotePathForBackupFiles(const char* folder, BackupFile*& cursor, int* errors);
    void MarkNewFile(BackupFile* file);
    void CheckModifiedFile(BackupFile* file, DirectoryEntry* entry);
    static int64_t GetDirEntryModifiedTime(CorvaneBase* onDisk, int runID, BackupFile* file, DirectoryEntry* entry);
    void RemoveOverlappingPathsFromDeleteList(BackupJobConfig* currentConfig, DeletedFileList* list);

    // ---- Upload and deletion (the activity thread only)

    void RunBackupAddUpdate(int& errors, int& totalFiles, int64_t& totalBytes, int& newFiles, int64_t& newBytes);
    FILE* OpenScannedFile(FileSnapshotManager& reader, const BackupFile* file, const CStr& localPath);
    void RunBackupDelete(int& errors);

    // ---- Tests only

    // The cached Internet check of CheckAbortOperation (null: the process-wide one).
    void SetCachedOnlineCheckForTesting(std::function<bool()> isOnline);
    // The pauses of the job (the offline wait, the wait before a listing is tried again, the
    // polls of Shutdown); null: ThreadSleepMs.
    void SetSleepForTesting(std::function<void(unsigned int)> sleep);
    // Whether a local folder can be opened (null: as the walk opens it, for a backup folder; the
    // walk itself for the folders in it). Root opens every folder, so tests say which cannot.
    void SetFolderReadableCheckForTesting(std::function<bool(const char*)> canOpen);
    // Called with a file's local path just before its upload opens it (after the walk saw it).
    void SetBeforeFileOpenForTesting(std::function<void(const char*)> hook);
    // The result text of the last run or cleanup ("" before the first).
    std::string GetLastResultForTesting();
    // The error count of the last run or cleanup.
    int GetLastErrorsForTesting();
    // The counters of the last run: total files and bytes, new files and bytes.
    struct RunCounters {
        int totalFiles = 0;
        int64_t totalBytes = 0;
        int newFiles = 0;
        int64_t newBytes = 0;
    };
    RunCounters GetLastCountersForTesting();

    // Fields (see the file comment for who touches which).
    BackupThreadSearchData* searchData;
    DeletedFileList* deletedFiles;
    BackupJobEvents* eventSink;
    VSemaphore waitSemaphore;
    VFastMutex stateMutex;
    VFastMutex reportsMutex;
    int totalPendingReports;
    unsigned long thread;
    int backupLogID;
    int activityOperationID;
    int notifyParam;
    int deleteTotal;
    int deleteCount;
    int64_t deleteStartTime;
    std::atomic<OperationType> activity;
    std::atomic<AbortOperationReason> abortReason;

private:
    static void* SearchThread(void* job);
    static void* BackupThread(void* job);
    static void* CleanupThread(void* job);
    // Starts the activity's thread; on failure releases the claim and returns false.
    bool StartActivityThread(const char* name, void* (*body)(void*));

    void RunBackupSearch();
    void RunBackup();
    void RunBackupCleanup();
    // Checks every path of a list that came from outside against this job's folders and the
    // local files; keeps only those safe to delete.
    void ValidateCleanupList(int& errors);
    // Drops every deletion inside or leading to one of the paths that must stay.
    void RemoveProtectedPaths(DeletedFileList* list, const std::vector<std::string>& keep);

    void Pause(unsigned int milliseconds);
    int RetryCount() const;
    GlobalConfig* Global() const;
    void LogOperation(OperationType type, const char* path, int64_t size, const CVException& error);

    std::function<bool()> m_IsOnline;
    std::function<void(unsigned int)> m_Sleep;
    std::function<void(const char*)> m_BeforeFileOpen;
    std::function<bool(const char*)> m_CanOpenFolder;
    // Stands in for the walk's opening of each included sub-folder (tests only; empty: the walk's).
    std::function<bool(const char*)> m_SubFolderCheckForTesting;
    // Set before an activity thread starts and cleared as that thread's very last step.
    std::atomic<bool> m_ThreadRunning;
    // Remote folders whose copies must stay this run: bases of missing folders and the
    // counterparts of local folders that could not be read.
    std::vector<std::string> m_KeepRemote;
    int m_UnreadableFolders;
    std::string m_LastResult;
    int m_LastErrors;
    RunCounters m_LastCounters;
};
