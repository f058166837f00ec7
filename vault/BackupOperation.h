// BackupOperation and its subclasses: the work items of a vault engine (a backup run, a backup
// preview search, a cleanup or optimisation, a chunk validation, a restore, a database download
// and a database verification). The engine queues them and its operation thread runs them one
// at a time; the runs fill their counters. An operation knows its kind and id as the monitor
// sees them, its cancellation, how its progress is computed from counters that live in the
// operation or in the chunk manager, the rows it adds to an operation report and the result
// texts of its events. The restore operation also reads a restored file's stored stream
// (BackupOperationRestoreStream.cpp).
//
// Not here: carrying out the work (the engine and its runs), the event document and its sending
// (BackupOperationEvent.h), the chunks themselves (ChunkManager).
//
// Threads. The engine's operation thread runs the operation: it changes the kind, binds and
// unbinds the progress counters and writes the counters. Other threads read the operation while
// it runs (the monitor's report requests, through the engine under its operation mutex) and
// cancel it. Kind, id, start time, the cancel flag and the counter bindings are atomics; a bound
// counter is a plain 64-bit value written by the run and read here with an atomic load, so the
// runs (and the database archivers, which add to a `long&`) keep writing plain numbers. A bound
// counter must stay alive until it is unbound or the operation is deleted. Cancellation works
// only through flags, the report submission's semaphore, the chunk manager's abort flag and the
// database interrupt; nothing here waits for the run. Two small locks are held only for a few
// instructions: one keeps a phase's kind, id and start time together (ChangeOpType and the
// report row), one keeps a verification's database from being closed under an interrupt.
//
// Ownership: the engine's queue owns a queued operation; the engine deletes it after its run.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "ActiveFile.h"
#include "BackupUtil.h"
#include "CStrMgr.h"
#include "CVException.h"
#include "OperationType.h"
#include "VFastMutex.h"
#include "VelmorList.h"
#include "rabin.h"

class BackupJobConfig;
class BackupJobEvents;
class BaseDB;
class ChunkManager;
class OperationReport;
class RestoreFileList;
struct FileReassemblyInfo;

class BackupOperation {
public:
    // Kind `type`, a fresh process-wide id, started now, not cancelled, no counters bound, no
    // uuid yet.
    explicit BackupOperation(OperationType type);
    virtual ~BackupOperation();
    BackupOperation(const BackupOperation&) = delete;
    BackupOperation& operator=(const BackupOperation&) = delete;

    // Sets the cancel flag (never cleared). Any thread.
    virtual void CancelOperation();
    // Adds the operation's row: kind, id, path, maximum, elapsed seconds, progress. Any thread.
    virtual void GetOperationReport(OperationReport* report);
    // The maximum counter's value; 0 when unbound.
    virtual int64_t GetMaxProgress();
    // 0 when the progress counter is unbound; else the progress, limited to the maximum when
    // one is bound, and never below 0.
    virtual int64_t GetTotalProgress();
    // Seconds since the start of the current phase; 0 while the clock stands before it.
    virtual uint32_t GetElapsedTime();
    // The path shown in the report row: empty.
    virtual CStr GetPathName();
    // The result members of a failure's event: "error_code" with the code's name and
    // "error_details" with the message, both escaped as JSON string contents. Never fails.
    virtual CStr GetErrorString(CVException failure);

    // A new phase: the kind, a fresh id and the start time set to now, together, so that a
    // report never shows the new kind with the old id. Operation thread.
    void ChangeOpType(OperationType type);
    // Binds the progress and maximum counters (either may be null: unbound). Operation thread.
    void SetProgressPointers(long* progress, long* maximum);

    bool IsCancelled() const { return cancelled.load(); }
    OperationType GetOpType() const { return opType.load(); }
    uint32_t GetOperationID() const { return operationID.load(); }
    int64_t GetStartTime() const { return startTime.load(); }

    // The operation's uuid, a version-4 UUID text drawn on the first call and then kept, so
    // that every event about the operation carries the same one. Operation thread.
    const char* GetEventUUID();

    std::atomic<OperationType> opType;
    std::atomic<uint32_t> operationID;
    std::atomic<bool> cancelled;
    std::atomic<int64_t> startTime;  // seconds since 1970
    std::atomic<long*> maxProgress;
    std::atomic<long*> totalProgress;
    char uuid[40];  // empty until the first event

    // The engine's operation queue.
    BackupOperation* m_Next[1] = {nullptr};
    BackupOperation* m_Prev[1] = {nullptr};

protected:
    // The bound counters' values (an atomic load of each); false when the counter is unbound.
    static bool ReadCounter(const std::atomic<long*>& counter, int64_t& value);
    // The base row with a given progress: what the subclasses' rows share.
    void AddOwnRow(OperationReport* report, int64_t progress);

private:
    // Keeps kind, id and start time of one phase together for ChangeOpType and the report.
    VFastMutex phaseLock;
};

// A backup run of one job (kind 29, "Running backup job"). The search that precedes the file
// phase and the later phases switch the kind (ChangeOpType); an extra report row (kind 30,
// "Backup Upload") shows the chunk upload while there is one.
class BackupOperationRunBackup : public BackupOperation {
public:
    // Takes `job` (deleted with the operation; may be null only in tests).
    explicit BackupOperationRunBackup(BackupJobConfig* job);
    ~BackupOperationRunBackup() override;

    // Sets the cancel flag, tells the chunk manager to abort its uploads, sets `abortReason` to
    // cancelled and posts `semaphore` once, so that a report submission stops waiting.
    void CancelOperation() override;
    // The base row; then, while the chunk manager has uploaded bytes and `uploadMaxProgress` is
    // above 0, the upload row (kind 30, `uploadOperationID`, empty path, maximum
    // `uploadMaxProgress`, this operation's elapsed time, progress the upload counter).
    void GetOperationReport(OperationReport* report) override;
    // 0 when unbound. During the run proper (kind 29 with a chunk manager) the progress trails
    // the bytes processed by the bytes still waiting for upload: progress + uploaded - new
    // record bytes. Otherwise the progress as it stands. Not limited to the maximum; never
    // below 0.
    int64_t GetTotalProgress() override;
    // "(<job name>)".
    CStr GetPathName() override;

    // The result members of the run's "success" event (numbers only).
    CStr GetReportString();
    // The result members of the "fileblock_audit" event of an audit prepared in this run: its
    // counts and its duration (end minus start), written with a space after each colon as the
    // event service has always received them.
    CStr GetFileBlockAuditReportString();

    std::atomic<ChunkManager*> chunkManager;  // the engine's, set when the run starts
    BackupJobConfig* backupJobConfig;         // owned
    int32_t logBackupID;
    // Set to cancelled by CancelOperation; handed with `semaphore` to the run's report
    // submission.
    std::atomic<AbortOperationReason> abortReason;
    VSemaphore semaphore;
    int32_t totalFileCount;        // "total_file_count"
    int64_t rawBackupSize;         // "raw_backup_size"
    int32_t updatedFileCount;      // "updated_file_count"
    // The same two counts without the folders, which the vault stores as entries of their own:
    // the run summary of the backup history says how many files a run holds and wrote.
    int32_t totalPlainFileCount = 0;
    int32_t updatedPlainFileCount = 0;
    int32_t removedFileCount;      // "removed_file_count"
    int32_t errorCount;            // "error_count"
    uint32_t uploadOperationID;    // id of the upload row
    int64_t fileStoredBytes;       // bytes the current file added to chunks or stored inline
    int32_t backupID;              // this run's backup record; -1 none
    int32_t backupJobID;           // the job's id in the vault database; -1 none
    long processedBytes;           // the run's progress
    long rawUploadSize;            // "raw_upload_size"; the run's maximum
    long uploadMaxProgress;        // the upload row's maximum
    int64_t backupDBSize;          // "backup_db_size"
    int64_t compressedUploadSize;  // "compressed_upload_size"
    bool fileBlockAuditRan;
    int64_t auditTotalFiles;
    int64_t auditUpdatedFiles;
    int64_t auditSavedFiles;
    int64_t auditRemovedFiles;
    int64_t auditStartTime;
    int64_t auditEndTime;
    RabinBoundaryFunction boundaryFunction;  // holds a 1.5 MB buffer: operations live on the heap
    ActiveFile activeFile;

protected:
    BackupOperationRunBackup(OperationType type, BackupJobConfig* job);
};

// A backup preview search (kind 17): the result goes to `events` with `requestID`.
class BackupOperationRunBackupSearch : public BackupOperationRunBackup {
public:
    // Takes `job`; `events` is not owned.
    BackupOperationRunBackupSearch(BackupJobConfig* job, BackupJobEvents* sink, int request);
    ~BackupOperationRunBackupSearch() override;

    BackupJobEvents* events;
    int32_t requestID;
};

typedef VelmorList<BackupJobConfig, VNullMutex> BackupJobConfigList;

// A cleanup of the vault for some jobs (kind 19), or an optimisation (`isOptimization`).
class BackupOperationGarbageCollection : public BackupOperation {
public:
    // Takes the list and its configurations (deleted with the operation; null: no jobs).
    explicit BackupOperationGarbageCollection(BackupJobConfigList* jobs);
    ~BackupOperationGarbageCollection() override;

    // The result members of the cleanup's "success" event.
    CStr GetReportString();

    BackupJobConfigList* backupJobList;
    int32_t logBackupID;
    int32_t cleanupBackupID;  // the cleanup's own backup record; -1 none
    int32_t totalNewChunks;   // "total_new_chunks"
    long instructionsDone;    // progress while repacking
    long totalInstructions;   // "total_instructions"; maximum while repacking
    long chunksToDelete;      // "chunks_to_delete"
    long chunksDeleted;       // "chunks_deleted"
    bool isOptimization;      // "is_optimization"
};

// The second stage of a chunk validation of one vault (kind 33).
class BackupOperationCleanupChunkValidation : public BackupOperation {
public:
    explicit BackupOperationCleanupChunkValidation(const CStr& guid);
    ~BackupOperationCleanupChunkValidation() override;

    // The result members of the first stage's "success" event.
    CStr GetReportString1();
    // The result members of the second stage's "success" event.
    CStr GetReportString2();

    CStr vaultGUID;
    std::set<int64_t> pendingValidationIDs;
    int64_t validationEntryID;
    int64_t logBackupID;
    int64_t currentValidationID;
    long cleanupChunkCount;      // "cleanup_chunk_count"
    long missingChunkCount;      // "missing_chunk_count"
    long missingBlockCount;      // "missing_block_count"
    long missingFileCount;       // "missing_file_count"
    long matchingBlockCount;     // "matching_block_count"
    long unrestorableFileCount;  // "unrestorable_file_count"
    long savedFileCount;         // "saved_file_count"
};

// A restore of a list of files and folders (kind 20). Besides its counters it serves the stored
// stream of the file version being restored, for the engine's restore callbacks:
//
//     stream = the version's inline bytes (blockData), then the plain bytes of each block of the
//              block list in order, each read from its cached chunk by the chunk manager
//
// streamPosition counts the bytes delivered; currentBlock is the block being delivered, with
// blockPosition bytes of currentBlockData already delivered; none after the last. The reading
// helpers run on the operation thread only.
class BackupOperationRestore : public BackupOperation {
public:
    // Takes the list (emptied and deleted with the operation).
    explicit BackupOperationRestore(RestoreFileList* list);
    ~BackupOperationRestore() override;

    // Sets the cancel flag and tells the chunk manager, when set, to abort its downloads.
    void CancelOperation() override;
    // 0 when unbound; else the progress plus the bytes of the chunk download in progress (the
    // chunk manager's download counter) when a chunk manager is set. Not limited to the
    // maximum; never below 0.
    int64_t GetTotalProgress() override;

    // The result members of the restore's "success" event.
    CStr GetReportString();

    // Starts reading `file`'s stream: sets the chunk manager, the file and its block list (in
    // stream order; neither is owned, both must live until the next start or the end of the
    // restore), the position 0, and loads the first block. Passes on the failures of reading
    // the block.
    void InitCurrentRestore(ChunkManager* manager, ActiveFile* file, VelmorList<FileReassemblyInfo>* blocks);
    // Makes `entry` the current block with its plain bytes (read through the chunk manager) and
    // nothing of it delivered; null: no current block (the end). A block whose plain bytes are
    // empty gives nothing to the stream and is passed over, so that a read returns 0 only at
    // the end of the stream. Passes on the chunk manager's failures.
    void LoadRestoreBlock(FileReassemblyInfo* entry);
    // Copies the next stream bytes into `buffer`, at most `length`, from the inline bytes or
    // from the current block (never across from one to the next in one call), and moves on
    // over them. Returns the count: 0 only at the end of the stream (or for a length of 0).
    int RestoreReadNextData(char* buffer, int length);
    // Moves over `count` stream bytes. With `countIt` false (passing over an excess at the start
    // of a repeated attempt) the position does not move: bytes falling on the inline bytes are
    // only taken off the count, and only the block position moves. Moving past the end of the
    // stream fails with xAssertFailed "skip == 0" (having moved to the end).
    void AdvanceReadProgress(long count, bool countIt);

    RestoreFileList* restoreList;  // owned
    std::atomic<ChunkManager*> chunkManager;
    ActiveFile* currentFile;
    int64_t streamPosition;
    VelmorList<FileReassemblyInfo>* blockList;
    FileReassemblyInfo* currentBlock;
    int32_t blockPosition;
    int32_t logBackupID;
    int32_t itemsRestored;      // "items_restored": every entry put back, folders included
    int32_t filesRestored;      // the files among them, which the run's history line counts
    int64_t totalRestoreSize;   // "total_restore_size"
    int32_t errorCount;         // "error_count"
    long restoredBytes;         // progress
    long estimatedRestoreSize;  // maximum
    CStr currentBlockData;

private:
    // Inline bytes of the current file not yet passed, at streamPosition.
    int64_t InlineBytesLeft() const;
};

// The download of a vault database copy (kind 23).
class BackupOperationDownloadBackupDB : public BackupOperation {
public:
    explicit BackupOperationDownloadBackupDB(int index);
    ~BackupOperationDownloadBackupDB() override;

    int32_t databaseIndex;
};

// The verification of the local vault database (kind 31); `databaseIndex` is the newest copy
// on the disk, downloaded when the verification fails.
class BackupOperationVerifiyBackupDB : public BackupOperation {
public:
    explicit BackupOperationVerifiyBackupDB(int index);
    ~BackupOperationVerifiyBackupDB() override;

    // Sets the cancel flag and interrupts the database being checked, if any.
    void CancelOperation() override;
    // The database being checked (not owned), null when none. The verification sets it before
    // it checks and clears it before it closes the database: the call waits for an interrupt in
    // progress, so a cancel never reaches a closed database.
    void SetCheckedDatabase(BaseDB* database);

    int32_t databaseIndex;

private:
    VFastMutex databaseLock;
    BaseDB* checkedDatabase;
};
