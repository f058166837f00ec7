// BlockBackupManager: the backup vault engine of one online disk. One object per opened vault,
// created and owned by the disk's manager. It owns the vault's local database, the chunk manager,
// the three sets of vault format constants and a queue of vault operations that one thread of
// its own ("BlockBackupManager") carries out one at a time.
//
// Local files, all in the disk's cache folder, named with the vault GUID:
//
//     <guid>-backup.db            the local copy of the vault database (SQLite, "-journal" beside)
//     <guid>-search.db            the scratch database of backup searches
//     <name>.<random>-<time>.tmp  a file renamed before it is deleted
//     <guid>-backup.db.<time>-bad a local database set aside as unusable
//     <guid>-backup.db.<n>        a downloaded or compressed copy (the database transfers)
//
// The vault GUID becomes part of these paths, so OpenBackup refuses a GUID that is not a plain
// file name part (a "/" or a leading "."): nothing the engine writes leaves the cache folder.
//
// Vault database copies on the disk are numbered with the id of the backup record under which
// they were uploaded; newestDatabaseIndex is the highest number known to exist and the base of
// the next upload.
//
// The queue. Callers append work (Queue* operations, not urgent); opening a vault puts its
// database download or verification at the front (urgent). The operation thread takes the first
// operation, makes it activeOperation under operationMutex, dispatches on its kind, clears
// activeOperation and deletes it. A failure that leaves an operation is reported, the operation
// is deleted, the engine returns to bsIdle when its database is open, and the thread goes on
// with the next one. Shutdown cancels the active operation, ends the thread and deletes what is
// still queued without running it.
//
// Threads. operationMutex guards activeOperation only; the queue locks itself. The disk
// manager's thread queues work and reads the task interface while the operation thread runs.
// Operations run without the mutex and are reached by cancellation only through their cancel
// flags. A statistics query runs on a thread of its own ("backupStatusQueryThread") on the same
// database connection; Shutdown interrupts and joins it.
//
// The database transfers (compression, upload, download, verification, optimisation, pruning)
// are in BlockBackupManagerTransfer.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AsyncThread.h"
#include "BackupDB.h"
#include "BackupInfo.h"
#include "BackupOperation.h"
#include "BackupOperationEvent.h"
#include "BlockBackupConstants.h"
#include "BlockBackupConstantsV2.h"
#include "CStrMgr.h"
#include "ChunkManager.h"
#include "FileSnapshotManager.h"
#include "ManagerTask.h"
#include "RestoreLeftovers.h"
#include "VFastMutex.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorList.h"
#include "VelmorSecurityUtil.h"

class BackupJobConfig;
class BackupJobEvents;
class CVException;
class CorvaneBase;
class FileReadAhead;
class OperationReport;
class RestoreFileList;
struct HTTPDataReceivedContext;

// The engine's run state. Every run ends in bsIdle.
enum BackupManagerState : int32_t {
    bsClosed = 0,                   // no local database open
    bsIdle = 2,                     // database open, no run in progress
    bsSearching = 3,                // backup search running
    bsSearchComplete = 4,           // search finished, file backup may start
    bsFileBackup = 5,               // changed files being written
    bsRemovingOldFiles = 6,         // old file versions being retired
    bsRemovalComplete = 7,          // retirement finished, run may complete
    bsChunkValidation = 8,          // chunk validation running
    bsChunkValidationComplete = 9,  // chunk validation finished
};

// How OpenBackup treats the vault's ownership.
enum OpenBackupMode : int32_t {
    OpenBackupCreate = 0,      // a new vault: empty first copy, description object, fresh database
    OpenBackupTakeOver = 1,    // re-register a vault of another computer to this one, then open
    OpenBackupCheckOwner = 2,  // open only a vault registered to this computer
    OpenBackupNoCheck = 3,     // open without looking at the owner
};

class BlockBackupManager : public ManagerTask, public AsyncThread, public IBackupCallback, public IRestoreCallback {
public:
    // Cleanup indexes: week numbers.
    static const int32_t kSecondsPerWeek = 604800;
    static const int32_t kKeepForeverCleanupIndex = 1999999999;
    static const int32_t kCurrentCleanupIndex = 2000000000;
    // How many database copies pruning keeps after a backup run and after a cleanup.
    static const unsigned long kKeepDatabasesAfterBackup = 10;
    static const unsigned long kKeepDatabasesAfterCleanup = 5;

    // Every member at its initial value, the activity time now, and the operation thread started
    // (waiting for work). No vault is open yet.
    BlockBackupManager();
    // Shutdown (its failures swallowed); no thread is left behind.
    ~BlockBackupManager() override;

    // ---- Opening a vault (the disk manager's thread)

    // Opens the vault `guid` of `disk` (not owned) in `mode`. With modes 1 to 3 the local
    // database may still be downloading or verifying on the operation thread afterwards: follow
    // GetOpenProgress. On failure openProgress is -1 (except for a refused GUID) and the failure
    // is passed on: xAssertFailed for an empty GUID, xInvalidFilename for a GUID that is not a
    // plain name, xMissingBackupVault, xBackupVaultMismatch, and the disk's own failures.
    void OpenBackup(CorvaneBase* disk, CStr guid, OpenBackupMode mode);
    // Checks that the vault is registered to this computer (this configuration's "configGUID"
    // and this machine's key); with `takeOver` re-registers it to this computer instead of
    // refusing, keeping its time stamp.
    void CheckVaultOwnership(bool takeOver);

    // ---- Queueing (any thread; the queue owns the operation; returns its id)

    uint32_t QueueBackupOperation(BackupJobConfig* job);
    uint32_t QueueBackupSearchOperation(BackupJobConfig* job, BackupJobEvents* events, int requestID);
    uint32_t QueueGarbageCollectionOperation(BackupJobConfigList* jobs);
    uint32_t QueueOptimizationOperation(BackupJobConfigList* jobs);
    uint32_t QueueCleanupChunkValidationOperation(CStr vaultGUID);
    uint32_t QueueRestoreOperation(RestoreFileList* list);
    // At the front when `urgent`, else at the rear; wakes the thread once.
    void AddAsyncOperation(BackupOperation* operation, bool urgent);

    // ---- ManagerTask (any thread)

    void CancelCurrentOperation() override;
    // Idle is no pending operation and then no active one, read in that order: an operation
    // leaves the queue and becomes active in one step.
    bool IsActive() override;
    void GetActiveOperation(OperationReport* report) override;
    void GetPendingOperations(OperationReport* report) override;
    // The active operation's id, or -1 (0xFFFFFFFF) when idle.
    int GetActivityOperationID() override;
    // Interrupts and joins a statistics query, ends the operation thread (cancelling the active
    // operation) and deletes what is still queued. Owner's thread.
    void Shutdown() override;
    int GetTaskType() override { return 1; }

    // Sets the active operation's cancel flag, asks the thread to stop and wakes it.
    void ShutdownAsyncThread() override;

    // The active operation as a run or a restore (operation thread); xAssertFailed
    // "activeOperation != NULL" when there is none (or it is of another kind).
    BackupOperationRunBackup* CurrentBackupOperation();
    BackupOperationRestore* CurrentRestoreOperation();

    // ---- Queries for the disk manager

    // 0 to 100; 100: the database is open and usable; -1: opening failed; between: a download or
    // verification is under way.
    int GetOpenProgress() const { return openProgress.load(); }
    // 0 while an operation is active, else seconds since the last activity.
    uint32_t GetIdleTime();
    void UpdateLastActivityTime();
    bool CheckGarbageCollectionNeeded() const { return gcNeeded.load(); }
    bool CheckCleanupChunkValidationNeeded() const { return chunkValidationNeeded.load(); }
    // (now + gcOffset) / 604800.
    int32_t GetCurrentCleanupIndex();
    int32_t GetAcceleratedCleanupIndex() { return GetCurrentCleanupIndex() - 1; }
    // Sets gcNeeded when the last cleanup is of an earlier week; never clears it.
    void SetGarbageCollectionFlag();
    // 1999999999 for `days` -1, else (now + days * 86400 + offset) / 604800.
    int32_t CalculateFutureCleanupIndex(long now, int days, int offset);
    // `start`: starts a query on its own thread unless one runs, and returns false. Otherwise
    // false while the query runs; once it has ended, collects it, copies the result to `out`
    // and returns true.
    bool AsyncQueryBackupStats(bool start, BackupStats& out);

    // Which job an operation's event names, and the number of jobs it covers.
    BackupJobConfig* GetBackupConfigForOperationType(BackupOperationRunBackup* operation, int& jobCount);
    BackupJobConfig* GetBackupConfigForOperationType(BackupOperationGarbageCollection* operation, int& jobCount);
    BackupJobConfig* GetBackupConfigForOperationType(BackupOperationCleanupChunkValidation* operation, int& jobCount);
    BackupJobConfig* GetBackupConfigForOperationType(BackupOperationRestore* operation, int& jobCount);

    // Sends an event about `operation` of this vault (never throws; a failure is logged), after
    // the one posted in the background before it. Operation thread.
    void SendOperationEvent(BackupOperation* operation, const char* category, const char* state, const char* text);
    // The same with the request made by a thread of its own, so that the work goes on while it
    // travels (the document is made here and now). Events keep their order: they are posted one
    // after the other as they were queued, SendOperationEvent waits for them first, and so do
    // the backup run's report and the end of every operation (WaitForEventPost). Operation
    // thread.
    void SendOperationEventInBackground(BackupOperation* operation, const char* category, const char* state,
                                        const char* text);
    void WaitForEventPost();

    const CStr& GetBackupGUID() const { return backupGUID; }
    CorvaneBase* GetDisk() const { return disk; }
    int32_t GetBucketID() const { return bucketID; }
    BackupManagerState GetBackupState() const { return backupState.load(); }
    void SetBackupState(BackupManagerState state) { backupState = state; }
    int32_t GetNewestDatabaseIndex() const { return newestDatabaseIndex.load(); }
    BackupDB& GetBackupDB() { return backupDB; }
    ChunkManager& GetChunkManager() { return chunkManager; }
    // Bytes of blocks a backup run reads, cuts and digests ahead of the file being stored, on a
    // thread of its own; 0 reads each file on the operation thread in its turn. Set between
    // runs.
    void SetReadAheadBytes(int64_t bytes) { readAheadBytes = bytes; }
    int64_t GetReadAheadBytes() const { return readAheadBytes; }
    BlockBackupConstants* GetBackupConstants() const { return backupConstants; }
    int32_t GetGCOffset() const { return gcOffset; }
    int32_t GetLastGCIndex() const { return lastGCIndex; }

    // ---- Local database management (operation thread, or the opening thread)

    CStr GetBackupDBPath();
    CStr GetBackupSearchDBPath();
    // Marks backup `backupID` rolled back in one transaction: the versions it retired become
    // current again, those it added go, and a cleanup becomes due.
    void RollbackFailedBackup(int32_t backupID);
    // Opens (or creates) the local database; rolls back incomplete backups; reads or sets the
    // cleanup offset, the last cleanup index and the constants version; state bsIdle.
    void OpenLocalBackupDB();
    void CloseLocalBackupDB();
    // Removes the local database with its journal and write-ahead log; xFileDeleteFailed
    // "Could not remove backup DB" when the file stays.
    void DeleteLocalBackupDB();
    // Sets the local database aside as "<path>.<time>-bad" (removing it when that fails), its
    // journal and write-ahead log beside it, so that a later database at the path never meets
    // the old one's.
    void RenameBadLocalBackupDB();
    // xFileDeleteFailed "Could not reset backup search DB" when the file stays.
    void DeleteBackupSearchDB();
    // Compares the local database with the newest copy on the disk and queues (urgent) its
    // download or its verification.
    void OpenNewestLocalBackupDB();
    // Renames `path` to a temporary name, then deletes that; true when the file is gone.
    static bool DeleteFileByRename(const CStr& path);

    // ---- Database transfer and verification (BlockBackupManagerTransfer.cpp)

    // A compressed copy of a database file by the constants in force; returns its path.
    CStr CompressBackupDatabase(const char* path, long& progress);
    // A decompressed copy of an archive; returns its path.
    CStr DecompressBackupDatabase(const char* path);
    // Checks, compresses and uploads the local database as copy `index` (base: the newest known
    // copy) and confirms it by listing; returns the bytes the disk reports as sent.
    long UploadBackupDatabase(int index, int logBackupID);
    // Lists at once and, while copy `index` is not listed, pauses and lists again a bounded
    // number of times; xBackupVaultUploadFailed when it never is.
    void VerifyBackupDatabaseUploaded(int index);
    // The database download operation (kind 23).
    void ExecuteDownloadAndOpenDatabase(BackupOperationDownloadBackupDB* operation);
    // Checks a freshly downloaded database. A copy damaged in itself, and again when it is
    // downloaded a second time, is deleted from the disk and the vault reverts to an older copy
    // when it can; a failure of this computer is thrown and keeps every copy.
    void VerifyUncompressedBackupDB(BackupOperationDownloadBackupDB* operation);
    // The database verification operation (kind 31).
    void ExecuteVerifyDatabase(BackupOperationVerifiyBackupDB* operation);
    // xLowDiskSpace when the cache folder lacks room for a backup's temporary files.
    void VerifyFreeDiskSpace();
    // Integrity checks, analyze, reindex and vacuum of the open database.
    void OptimizeBackupDB(long& progress);
    // Deletes the copies below `index` - `keep` when more than `keep` exist.
    void DeleteOldBackupDatabases(unsigned long keep, const char* vaultGUID, int index, int logBackupID);
    // Whether copy `backupId` may be deleted so that the vault falls back to the one before it;
    // never when no other copy is listed.
    bool CanRevertBackup(const CStr& vaultGUID, int backupId);

    // The transfers' data callbacks (context: their progress records).
    static bool DatabaseUploadReader(char* buffer, int* count, int size, void* context);
    static void DatabaseDownloadWriter(const char* data, int length, const HTTPDataReceivedContext& context);

    // ---- Backup runs and the backup search (BlockBackupManagerBackup.cpp)

    // One whole backup run (kind 29); reports its own failures instead of throwing.
    void ExecuteBackup(BackupOperationRunBackup* operation);
    // The preview search (kind 17); the result goes to the operation's events sink.
    void ExecuteBackupSearch(BackupOperationRunBackupSearch* operation);
    // The search step of a run (the active operation is the run): attaches a fresh search
    // database and records in it what is new, updated and missing in the job's folders;
    // bsIdle -> bsSearchComplete. On failure the search database is detached again and the
    // state is bsIdle.
    void RunBackupSearch();
    // Excludes the mount folders of the enabled network drives of `global` from every folder of
    // `job` (the run's own copy of the job).
    void AddMountPointExclusions(GlobalConfig* global, BackupJobConfig* job);
    // Retires the versions the search found missing or replaced (bsFileBackup ->
    // bsRemovalComplete); inside the caller's transaction.
    void RemoveOldFiles();
    // Marks the run's backup record complete (bsIdle); inside the caller's transaction.
    void CompleteBackup();
    // After a failed file phase: stops the uploads, rolls the run's backup record back when one
    // was started, runs the job's failure script; ends in bsIdle. Never throws.
    void AbortBackup();

    // ---- File and block writing (BlockBackupManagerFileWriter.cpp)

    // Writes every new and changed file of the run's search into the vault. The active
    // operation is the run; backupState must be bsSearchComplete (xAssertFailed otherwise) and
    // the run's backupJobConfig, backupJobID and upload threads set up. Starts the run's backup
    // record (backupID; state bsFileBackup), writes each file, counting and skipping a file
    // that fails (an updated one's search row is deleted, so its previous version stays
    // current), and waits for the chunk uploads. Throws xOperationAborted when cancelled and
    // the chunk manager's upload failure after the file during which it was noticed.
    // Operation thread.
    void RunFileBackup();
    // Writes one file (`directory`/`name`, `size` bytes by the search) as a version of the
    // run's backup: reads it through `snapshot`, stores its blocks or inline data and commits
    // its row. A vanished file throws xFileNotFound; any failure is passed on and leaves no
    // row (blocks already handed to the chunk manager stay there for later files). The active
    // operation is the run, with backupID and backupJobID set. Operation thread.
    // With `readAhead` the file is the next one added to it and its stream comes from there.
    // `rootLength` (not 0): the first that many bytes of `directory` are the backup folder the
    // user chose; the file is reached below it without following a link (FileReadAhead::Add).
    void BackupFile(FileSnapshotManager& snapshot, FileReadAhead* readAhead, const char* directory, const char* name,
                    long size, size_t rootLength = 0);
    // The block sizes for a file name's extension.
    void BlockSizesForFile(const char* name, int32_t& minimum, int32_t& target, int32_t& maximum);
    // The block sizes for the active file's extension; resets the boundary function.
    void SetupBoundaryFunctionForActiveFile();
    // Stores the active file's stream as the read-ahead hands it over, as the snapshot
    // callbacks and FinalizeBlock would; the file's read failure is thrown in its place.
    void StoreReadAhead(FileReadAhead& readAhead);
    // Ends the boundary function's current block and stores it: inline in the active file when
    // it is the whole stream (`lastBlock`, no block yet, at most 99 bytes), else as a block found
    // again by its MD5 digest (this run's chunks first, then the vault database, reviving a
    // block scheduled for removal) or handed to the chunk manager as a new one.
    void FinalizeBlock(bool lastBlock);
    // Stores one finished block of the active file as FinalizeBlock describes; `digest` is its
    // MD5 when already known, else null.
    void StoreBlock(const char* data, int length, const unsigned char* digest, bool lastBlock);
    // The sink of one file's backup stream.
    void StartBulkMetadataBackup(PlatformVersion platform) override;
    void WriteBulkMetadata(const char* data, int length) override;
    void StartFileBackup() override;
    void WriteFileData(const char* data, int length, int64_t remaining) override;
    void WriteKVMetadata(const char* key, const char* value) override;

    // ---- Restores (BlockBackupManagerRestore.cpp)

    // One whole restore (kind 20).
    void ExecuteRestore(BackupOperationRestore* operation);
    // The source of the file being restored.
    void QueryBulkMetadata(PlatformVersion& platform, int64_t& length) override;
    int ReadBulkMetadata(char* buffer, int capacity) override;
    void QueryFileData(int64_t& length) override;
    int ReadFileData(char* buffer, int capacity) override;
    CStr ReadKVMetadata(const char* key) override;
    // The steps of a restore (operation thread, while a restore is the active operation). Names
    // from the vault database and the list are outside input: a target must lie below the
    // destination folder of the list entry being restored, each name in between is one plain
    // path component, and no step follows a link below that folder.
    // The version of remoteName in remoteDir as of backupId; a missing one is only logged.
    void RestoreOneFileByPath(int backupId, const char* remoteDir, const char* remoteName, const char* localDir,
                              const char* localName, bool overwrite, bool reportMissing);
    // The contents of remotePath, recursively, into localPath.
    void RestoreOneDirectoryByPath(int backupId, const char* remotePath, const char* localPath, bool overwrite,
                                   bool reportMissing);
    // One version to localDir (ending in a separator) followed by localName.
    void RestoreOneFile(int backupId, ActiveFile* file, const char* localDir, const char* localName, bool overwrite);
    // The folder currentRemotePath (id directoryId) below baseLocalPath; xInvalidDirectory when
    // it lies more than 99 levels below the restored folder.
    void RestoreOneDirectory(int backupId, int64_t directoryId, const CStr& baseRemotePath, const CStr& baseLocalPath,
                             const CStr& currentRemotePath, int depth, bool overwrite);
    // Each entry of the list in its order, with the restore steps above (restorePlanning: only
    // noting the chunks each file will read).
    void WalkRestoreList(RestoreFileList* list, bool overwrite);
    // Walks the list once to note, file by file, the chunks the run will read, and hands that
    // plan to the chunk manager. A walk failure other than a cancel only ends the plan early: the
    // run meets it again at the same place.
    void PlanRestore(RestoreFileList* list, bool overwrite);
    // Streams one version to targetPath (below the current destination folder).
    // Writes the version as `name` in the held folder `folder`; targetPath names it in messages.
    // `replacedName`: the entry of the folder the version will replace by a rename (null: none).
    void RestoreFileFromChunks(ActiveFile* file, int folder, const char* name, const CStr& targetPath,
                               VelmorList<FileReassemblyInfo>& blocks, const char* replacedName);
    // The folder `names` below restoreRoot, made where missing and walked without following a
    // link; held open for the entries that follow in the same folder (a restore goes folder by
    // folder), walked afresh for another folder and after a failed entry. The engine keeps the
    // descriptor.
    int HoldRestoreFolder(const std::vector<std::string>& names, const char* shownPath);
    // The destination folder restoreRoot, looked up by its name once and held for the rest of
    // the run (a new one when an entry names another destination): a folder of the path
    // swapped for a link while the run works leads none of its files there. -1 with errno
    // when it cannot be opened.
    int HoldRestoreRoot();
    // Called on the restore's thread as each file's restore begins, with its target path (null:
    // nothing), so a test can change the destination at that moment.
    static std::function<void(const char*)>& OnRestoreFileForTesting();
    // Bytes the list is expected to restore.
    int64_t EstimateRestoreSize(RestoreFileList* list);
    // How many times a version whose stream holds more than its stored length is streamed
    // again with the excess passed over, before it fails.
    static const int kExcessRestoreRetries = 2;
    // The wall-clock milliseconds of the steps of the last backup run, in the order they ran
    // (each also a debug line of level 3): where a run's time goes. Any thread.
    std::vector<std::pair<std::string, int64_t>> GetLastRunStepCosts();
    // Chunk downloads at once during a restore, and how far they run ahead of the chunk being
    // read (chunks of about 1 MB).
    static const int kParallelChunkDownloads = 4;
    static const int kRestoreLookaheadChunks = 32;

    // ---- Listings and statistics (BlockBackupManagerListings.cpp)

    // These run on the thread that serves the monitor's request, beside the operation thread,
    // and read the open local vault database only. xAssertFailed "backupDB.IsOpen()" when it is
    // closed; an unknown path is no failure (an empty list, zero counts).
    // The sub-folders (by whole path) and the files of one folder as of backupId; a new sorted
    // list owned by the caller. (The elaborated type names the global DirectoryList without a
    // declaration outside this section.)
    class DirectoryList* GetBackupDirectoryListing(int backupId, const char* path, bool includeDirectories,
                                                   bool includeFiles);
    // Number and data size of the files of a folder as of backupId, with all its sub-folders
    // when recursive; the path form sets the counters, the id form adds to them.
    void GetBackupDirectorySize(int backupId, const char* path, bool recursive, int& fileCount, int64_t& totalSize);
    void GetBackupDirectorySize(int backupId, int64_t directoryId, bool recursive, int& fileCount, int64_t& totalSize);
    // The vault's complete backups, newest first; a new list owned by the caller with its items.
    // With the database closed: asks for the newest local database and throws
    // xBackupDatabaseUnavailable.
    BackupInfoList* GetBackupList();

    // ---- Clean-up and optimisation (BlockBackupManagerCleanup.cpp)

    // A clean-up or an optimisation (kind 19): retention, repacking, expiry, the database
    // upload under the clean-up's own backup id and the deletion of emptied chunk objects. Never
    // throws: a failure ends in state 5 ("CLEANUP FAILED"), a cancel in state 6 ("CLEANUP
    // CANCELED"), each with its event. Operation thread.
    void ExecuteGarbageCollection(BackupOperationGarbageCollection* operation);
    // Marks what may be deleted, in one transaction (rolled back and passed on on failure):
    // orphaned blocks, the files of jobs without a row or removed from `jobs`, changed
    // retentions, and every chunk's garbage size.
    void IdentifyDeleteableData(BackupJobConfigList& jobs, int currentIndex, int cleanupBackupId);
    // The job steps of IdentifyDeleteableData; the caller holds the transaction.
    void RemoveDeletedBackupJobsFromDatabase(int cleanupBackupId, BackupJobConfigList& jobs);
    void UpdateCleanupIndexesForBackupJobs(BackupJobConfigList& jobs);
    // Builds the repacking plan in the attached search database, in one transaction; returns
    // the number of instructions (0: nothing to repack).
    int GenerateRepackingInstructions(int currentIndex);
    // Carries the plan out on the disk in one session and applies its result to the database
    // in one transaction. Old chunks whose blocks did not all reach uploaded new chunks keep
    // their blocks and are not flagged.
    void PerformRepackingInstructions(BackupOperationGarbageCollection* operation);

    // ---- Chunk validation and the file-block audit (BlockBackupManagerValidation.cpp)

    // Stage 1 of the validation of repacked chunks.
    void RunCleanupChunkValidation();
    // Stage 2 (kind 33).
    void FinalizeCleanupChunkValidations(BackupOperationCleanupChunkValidation* operation);
    // The two halves of the file-block audit of the current backup run.
    void RunFileBlockAudit();
    void FinishFileBlockAudit();
    // Deletes the records of every processed validation but the three newest, in one
    // transaction; a failure rolls back and is passed on. Operation thread.
    void DeleteProcessedValidationData();
    // Tests only: the Internet check that a failed validation asks (null: the process-wide one).
    typedef bool (*ValidationOnlineCheckFunction)();
    void SetValidationOnlineCheckForTesting(ValidationOnlineCheckFunction isOnlineNow);

    // ---- Tests only

    // Called by the operation thread for every operation it takes, before dispatching; may
    // throw to stand for an operation that fails. Null: none.
    typedef void (*OperationHookFunction)(BlockBackupManager* engine, BackupOperation* operation, void* context);
    void SetOperationHookForTesting(OperationHookFunction hook, void* context);
    // Replaces the free-space query of VerifyFreeDiskSpace for every engine (null: the real one
    // again) and returns the one it replaced.
    typedef bool (*FreeSpaceQueryFunction)(const char* path, int64_t& freeBytes);
    static FreeSpaceQueryFunction SetFreeSpaceQueryForTesting(FreeSpaceQueryFunction query);

protected:
    // The operation thread.
    void ExecuteAsyncThread() override;

private:
    typedef VelmorList<BackupOperation, VFastMutex> OperationQueue;

    // Runs one operation by its kind; a kind not carried out yet is passed over.
    void DispatchOperation(BackupOperation* operation);
    // The failure of an operation that left it: logged, engine back to bsIdle.
    void ReportEscapedFailure(BackupOperation* operation, const CVException& failure);
    // Writes the empty first copy and the description object of a new vault, then a fresh local
    // database.
    void CreateNewVault();
    // The cache folder with its trailing separator.
    CStr GetCacheFolder();
    // The statistics thread's body.
    static void* StatsQueryEntry(void* self);
    void RunStatsQuery();

    CStr backupGUID;
    BackupOperation* activeOperation = nullptr;
    VFastMutex operationMutex;
    CorvaneBase* disk = nullptr;
    int32_t bucketID = 0;
    std::atomic<int32_t> newestDatabaseIndex{-1};
    std::atomic<BackupManagerState> backupState{bsClosed};
    BackupDB backupDB;
    ChunkManager chunkManager;
    MD5Helper md5;
    int64_t readAheadBytes = 0;
    std::atomic<bool> gcNeeded{false};
    std::atomic<bool> chunkValidationNeeded{false};
    int32_t lastGCIndex = 0;
    int32_t gcOffset = 0;
    std::atomic<int32_t> openProgress{0};
    BlockBackupConstants* backupConstants;
    BlockBackupConstantsV1 backupConstantsV1;
    BlockBackupConstantsV2 backupConstantsV2;
    BlockBackupConstantsV3 backupConstantsV3;
    std::atomic<int64_t> lastActivityTime;
    BackupStats backupStats;
    unsigned long statsThread = 0;
    bool statsThreadJoinable = false;
    std::atomic<bool> statsQueryRunning{false};
    OperationQueue operationQueue;
    VSemaphore operationSemaphore;

    OperationHookFunction operationHook = nullptr;
    void* operationHookContext = nullptr;

    // ---- Backup run state

    // Steps 3 to 15 of a run (ExecuteBackup holds the failure handling and the reports).
    void RunBackupSteps(BackupOperationRunBackup* operation, int64_t stepStart);
    // The checks before a backup or a preview search: the job is set, the database is open
    // (else it is reopened for the next run and this one throws xBackupDatabaseUnavailable), and
    // the cache has room. Returns `job`.
    BackupJobConfig* CheckRunCanStart(BackupJobConfig* job);
    // The end of a run's work on the search database: the file-block audit's finish when an
    // audit ran, and the detachment; failures only reach the debug log.
    void FinishBackupSearchWork(BackupOperationRunBackup* operation);
    // Runs one of the job's user scripts when scripts are enabled and `script` is set; returns
    // the shell's status (0 when nothing ran).
    int RunUserScript(BackupJobConfig* job, const CStr& script, const char* what);

    // ---- File writing state

    // The longest backup stream kept inline in the database instead of in a block.
    static const int kMaxInlineBytes = 99;
    // The operation log's line for one written file (failure null: "OK").
    void LogFileBackup(BackupOperationRunBackup* operation, const CStr& path, int64_t startTime,
                       const CVException* failure);

    // ---- Restore state

    // The destination folder of the list entry being restored, without a trailing separator:
    // every target of the entry lies below it.
    CStr restoreRoot;
    // The temporary files of the run, noted so that a run killed part-way leaves none behind
    // after the next one (operation thread).
    RestoreLeftovers restoreLeftovers;
    // Bytes of excess still to pass over at the start of the current version's data, on a
    // repeated attempt.
    long restoreExcessSkip = 0;
    // Starts the list of step costs afresh / adds one step that began at `since`.
    void ClearRunStepCosts();
    void NoteRunStep(const char* step, std::chrono::steady_clock::time_point since);
    // Posts the queued events in their order, then leaves (the thread of eventPoster).
    void PostQueuedEvents();
    // The events posted in the background and not yet answered (SendOperationEventInBackground),
    // and the thread that posts them while eventPosting is set; all under eventLock except
    // eventPoster, which only the operation thread starts and joins.
    std::mutex eventLock;
    std::condition_variable eventsPosted;
    std::deque<BackupEventPost> eventQueue;
    bool eventPosting = false;
    std::thread eventPoster;
    std::mutex runStepLock;
    std::vector<std::pair<std::string, int64_t>> runSteps;  // under runStepLock
    // While PlanRestore walks the list: the steps note the chunks and change nothing.
    bool restorePlanning = false;
    // The files the walk found, in order, each with the distinct chunks it reads; the run takes
    // the first one as it comes to that file.
    struct PlannedRestoreFile {
        int64_t fileID = 0;
        std::vector<long> chunks;
    };
    std::deque<PlannedRestoreFile> plannedFiles;
    // Every block record the planned files read, for the download workers to decode.
    std::vector<ChunkManager::PlannedRecord> plannedRecords;
    // The folder the last restored entry went into (HoldRestoreFolder), and restoreRoot and the
    // names below it that led there.
    OwnedFd heldRestoreFolder;
    std::string heldRestoreFolderKey;
    // The destination folder as HoldRestoreRoot holds it, and the restoreRoot it was opened for.
    OwnedFd heldRestoreRoot;
    CStr heldRestoreRootPath;

    // ---- Listing state

    // ---- Clean-up state

    // Deletes the flagged chunk objects (a failed deletion only logged) and then their rows.
    void DeleteFlaggedChunkObjects(BackupOperationGarbageCollection* operation);
    void DetachSearchDBAfterFailure();
    CStr GetBucketName();
    static void DeleteJobRows(VelmorList<BackupJob>* rows);
    // One pass of the file-block clean-up over the files of one job (start, gather, finish).
    void CleanupFileBlocksOfJob(int32_t backupJobID);

    // ---- Validation state

    // The kind the monitor sees for the operation being carried out, when there is one.
    void ChangeActiveOperationType(OperationType type);
    // Whether the operation being carried out has been cancelled.
    bool ActiveOperationCancelled();
    // xOperationAborted when the operation being carried out has been cancelled.
    void ThrowIfValidationCancelled();
    // The failure report of a stage: events, debug lines, the row's state, journal mode.
    void ReportValidationFailure(BackupOperationCleanupChunkValidation* operation, int stage,
                                 const CVException& failure);
    bool ValidationIsOnlineNow();

    ValidationOnlineCheckFunction validationOnlineCheck = nullptr;
};
