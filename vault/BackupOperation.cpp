// The vault operations: their construction and ownership, cancellation, progress, report rows
// and result texts (BackupOperation.h). The restore's stream reading is in
// BackupOperationRestoreStream.cpp, the event document in BackupOperationEvent.cpp.
#include "BackupOperation.h"

#include <cstring>

#include "ActiveOperation.h"
#include "BackupDB.h"
#include "BackupOperationEvent.h"
#include "BaseDB.h"
#include "CVConfiguration.h"
#include "ChunkManager.h"
#include "DiskOperationReport.h"
#include "RestoreFileList.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

// ---------------------------------------------------------------------------------------------
// Base

BackupOperation::BackupOperation(OperationType type)
    : opType(type), operationID(ActiveOperation::AllocateOperationID()), cancelled(false), startTime(Now()),
      maxProgress(nullptr), totalProgress(nullptr)
{
    // The zero first byte marks "no uuid yet" for GetEventUUID. The initialiser list does not set
    // the array, so without this line leftover bytes could pass for a uuid already drawn.
    memset(uuid, 0, sizeof(uuid));
}

BackupOperation::~BackupOperation() {}

// The base can do no more than raise the flag, which the run has to poll. The overrides set the
// same flag themselves instead of calling this method, then wake or abort whatever their run may
// be blocked on.
void BackupOperation::CancelOperation()
{
    cancelled = true;
}

void BackupOperation::ChangeOpType(OperationType type)
{
    // Each member is atomic by itself; the lock is what makes the kind and id change as one step
    // for AddOwnRow, which copies both under it.
    VAutoMutex scope(&phaseLock);
    opType = type;
    operationID = ActiveOperation::AllocateOperationID();
    startTime = Now();
}

void BackupOperation::SetProgressPointers(long* progress, long* maximum)
{
    totalProgress = progress;
    maxProgress = maximum;
}

bool BackupOperation::ReadCounter(const std::atomic<long*>& counter, int64_t& value)
{
    // The pointer is loaded once and then tested and used from the local copy, so an unbinding
    // between the test and the read cannot turn it into null.
    long* bound = counter.load();
    if (bound == nullptr) {
        value = 0;
        return false;
    }
    // Relaxed order is enough: the number is shown as it stands and no other data is read on the
    // strength of it.
    value = __atomic_load_n(bound, __ATOMIC_RELAXED);
    return true;
}

int64_t BackupOperation::GetMaxProgress()
{
    int64_t maximum;
    // The result can be ignored because ReadCounter stores 0 for an unbound counter.
    ReadCounter(maxProgress, maximum);
    return maximum;
}

int64_t BackupOperation::GetTotalProgress()
{
    int64_t progress;
    if (!ReadCounter(totalProgress, progress)) {
        return 0;
    }
    int64_t maximum;
    // The limit applies before the floor: progress 120 with maximum 100 gives 100, and -5 gives 0.
    // A maximum that is bound but still 0 holds the progress at 0, whereas an unbound one sets no
    // limit.
    if (ReadCounter(maxProgress, maximum) && maximum < progress) {
        progress = maximum;
    }
    return progress < 0 ? 0 : progress;
}

uint32_t BackupOperation::GetElapsedTime()
{
    // The difference is taken signed and tested before the cast. With a start of 1000 and a clock
    // set back to 990 it is -10, which would otherwise become a huge unsigned number of seconds.
    int64_t elapsed = Now() - startTime.load();
    return elapsed > 0 ? static_cast<uint32_t>(elapsed) : 0;
}

CStr BackupOperation::GetPathName()
{
    return CStr();
}

// Builds bare members without surrounding braces, so that the caller can place them in its own
// result object. The exception is taken by value, as a copy private to this call.
CStr BackupOperation::GetErrorString(CVException failure)
{
    // A message may hold anything a server or the file system said: quotes, backslashes, line
    // breaks. Escaped here, since the result object is inserted into the event as it stands.
    CStr text("\"error_code\":\"");
    // An exception made from a bare code carries no name text: the code's own name then.
    const char* codeName =
        failure.codeString.NotEmpty() ? failure.codeString.GetString() : GetExceptionCodeName(failure.code);
    text += EscapeJSONText(codeName);
    text += "\",\"error_details\":\"";
    text += EscapeJSONText(failure.errorDetails);
    text += "\"";
    return text;
}

void BackupOperation::GetOperationReport(OperationReport* report)
{
    // The call is virtual, so a subclass that overrides GetTotalProgress gets its own figure into
    // this row without overriding the report.
    AddOwnRow(report, GetTotalProgress());
}

void BackupOperation::AddOwnRow(OperationReport* report, int64_t progress)
{
    OperationType type;
    uint32_t id;
    {
        // The scope ends before the virtual getters and AddEntry run, so ChangeOpType on the
        // operation thread waits for two loads at most, not for the building of the row.
        VAutoMutex scope(&phaseLock);
        type = opType.load();
        id = operationID.load();
    }
    CStr path = GetPathName();
    report->AddEntry(type, id, path, GetMaxProgress(), GetElapsedTime(), progress);
}

// Returns the member array itself, so the pointer is valid as long as the operation lives. The
// first call writes the array without a lock, which is why it belongs to one thread.
const char* BackupOperation::GetEventUUID()
{
    if (uuid[0] == 0) {
        GetV4UUIDString(uuid);
    }
    return uuid;
}

// ---------------------------------------------------------------------------------------------
// Backup run and search

BackupOperationRunBackup::BackupOperationRunBackup(BackupJobConfig* job) : BackupOperationRunBackup(BlockBackup, job) {}

// Both kinds of run are built here: the public constructor passes BlockBackup, the search
// BackupSearch. The upload row's id is drawn once, so it stays the same when ChangeOpType gives
// the main row a new one. The semaphore starts at 0, so a wait blocks until something posts it.
BackupOperationRunBackup::BackupOperationRunBackup(OperationType type, BackupJobConfig* job)
    : BackupOperation(type), chunkManager(nullptr), backupJobConfig(job), logBackupID(0), abortReason(AbortReasonNone),
      semaphore(0), totalFileCount(0), rawBackupSize(0), updatedFileCount(0), removedFileCount(0), errorCount(0),
      uploadOperationID(ActiveOperation::AllocateOperationID()), fileStoredBytes(0), backupID(-1), backupJobID(-1),
      processedBytes(0), rawUploadSize(0), uploadMaxProgress(0), backupDBSize(0), compressedUploadSize(0),
      fileBlockAuditRan(false), auditTotalFiles(0), auditUpdatedFiles(0), auditSavedFiles(0), auditRemovedFiles(0),
      auditStartTime(0), auditEndTime(0)
{
}

BackupOperationRunBackup::~BackupOperationRunBackup()
{
    // Only the job is deleted; the chunk manager belongs to the engine.
    delete backupJobConfig;
}

void BackupOperationRunBackup::CancelOperation()
{
    cancelled = true;
    // Null until the run has started. A cancel arriving before that leaves the flag, the reason
    // and the post as its only traces.
    ChunkManager* manager = chunkManager.load();
    if (manager != nullptr) {
        manager->StartAbortUploads();
    }
    // Stored before the post, so that a waiter woken by the semaphore already finds the reason.
    abortReason = AbortReasonCanceled;
    semaphore.Post(1);
}

int64_t BackupOperationRunBackup::GetTotalProgress()
{
    int64_t progress;
    if (!ReadCounter(totalProgress, progress)) {
        return 0;
    }
    ChunkManager* manager = chunkManager.load();
    // With 1000 bytes processed, 500 bytes of new records and 300 uploaded, the result is 1000 +
    // 300 - 500 = 800: the 200 bytes still waiting are held back. Once ChangeOpType has switched
    // to another kind, the counter is reported unadjusted.
    if (opType.load() == BlockBackup && manager != nullptr) {
        progress += manager->GetUploadCounter() - manager->GetNewDataCounter();
    }
    // New records are counted before their upload, and a record can be a little longer than
    // the bytes it holds: early in a run the difference can dip below 0.
    return progress < 0 ? 0 : progress;
}

CStr BackupOperationRunBackup::GetPathName()
{
    CStr path("(");
    if (backupJobConfig != nullptr) {
        path += backupJobConfig->jobName.value;
    }
    path += ")";
    return path;
}

void BackupOperationRunBackup::GetOperationReport(OperationReport* report)
{
    // The base method still reaches this class's GetTotalProgress and GetPathName, as both are
    // virtual.
    BackupOperation::GetOperationReport(report);
    ChunkManager* manager = chunkManager.load();
    if (manager == nullptr) {
        return;
    }
    int64_t uploaded = manager->GetUploadCounter();
    // The run writes this plain long while a report may read it, hence the atomic load.
    int64_t uploadMaximum = __atomic_load_n(&uploadMaxProgress, __ATOMIC_RELAXED);
    if (uploaded > 0 && uploadMaximum > 0) {
        // The elapsed time is that of the current phase, counted from the last ChangeOpType, not
        // from the first uploaded byte.
        report->AddEntry(BlockBackupUpload, uploadOperationID, "", uploadMaximum, GetElapsedTime(), uploaded);
    }
}

CStr BackupOperationRunBackup::GetReportString()
{
    CStr text;
    // The casts make each argument match its format specifier, which a variable argument list does
    // not do by itself. All values are numbers, so nothing needs escaping.
    text.Format("\"total_file_count\":%d,\"raw_backup_size\":%ld,\"raw_upload_size\":%ld,"
                "\"compressed_upload_size\":%ld,\"updated_file_count\":%d,\"removed_file_count\":%d,"
                "\"backup_db_size\":%ld,\"error_count\":%d",
                static_cast<int>(totalFileCount), static_cast<long>(rawBackupSize), static_cast<long>(rawUploadSize),
                static_cast<long>(compressedUploadSize), static_cast<int>(updatedFileCount),
                static_cast<int>(removedFileCount), static_cast<long>(backupDBSize), static_cast<int>(errorCount));
    return text;
}

CStr BackupOperationRunBackup::GetFileBlockAuditReportString()
{
    CStr text;
    text.Format("\"total_files\": %ld,\"updated_files\": %ld,\"saved_files\": %ld,\"removed_files\": %ld,"
                "\"duration\": %ld",
                static_cast<long>(auditTotalFiles), static_cast<long>(auditUpdatedFiles),
                static_cast<long>(auditSavedFiles), static_cast<long>(auditRemovedFiles),
                static_cast<long>(auditEndTime - auditStartTime));
    return text;
}

BackupOperationRunBackupSearch::BackupOperationRunBackupSearch(BackupJobConfig* job, BackupJobEvents* sink, int request)
    : BackupOperationRunBackup(BackupSearch, job), events(sink), requestID(request)
{
}

BackupOperationRunBackupSearch::~BackupOperationRunBackupSearch() {}

// ---------------------------------------------------------------------------------------------
// Cleanup

BackupOperationGarbageCollection::BackupOperationGarbageCollection(BackupJobConfigList* jobs)
    : BackupOperation(BackupCleanup), backupJobList(jobs), logBackupID(0), cleanupBackupID(-1), totalNewChunks(0),
      instructionsDone(0), totalInstructions(0), chunksToDelete(0), chunksDeleted(0), isOptimization(false)
{
}

BackupOperationGarbageCollection::~BackupOperationGarbageCollection()
{
    if (backupJobList != nullptr) {
        // The configurations are released through the list, so this has to come before the list
        // itself is deleted.
        backupJobList->Clear(true);
        delete backupJobList;
    }
}

CStr BackupOperationGarbageCollection::GetReportString()
{
    CStr text;
    // The 32-bit chunk count is widened to long to suit %ld, and the flag is written as the number
    // 1 or 0, not as true or false.
    text.Format("\"total_instructions\":%ld,\"total_new_chunks\":%ld,\"chunks_to_delete\":%ld,\"chunks_deleted\":%ld,"
                "\"is_optimization\":%d",
                static_cast<long>(totalInstructions), static_cast<long>(totalNewChunks),
                static_cast<long>(chunksToDelete), static_cast<long>(chunksDeleted), isOptimization ? 1 : 0);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Chunk validation

BackupOperationCleanupChunkValidation::BackupOperationCleanupChunkValidation(const CStr& guid)
    : BackupOperation(CleanupChunkValidate), vaultGUID(guid), validationEntryID(0), logBackupID(0),
      currentValidationID(0), cleanupChunkCount(0), missingChunkCount(0), missingBlockCount(0), missingFileCount(0),
      matchingBlockCount(0), unrestorableFileCount(0), savedFileCount(0)
{
}

BackupOperationCleanupChunkValidation::~BackupOperationCleanupChunkValidation() {}

CStr BackupOperationCleanupChunkValidation::GetReportString1()
{
    CStr text;
    // These counters are already declared long, so they go to %ld without casts.
    text.Format("\"cleanup_chunk_count\":%ld,\"missing_chunk_count\":%ld,\"missing_block_count\":%ld,"
                "\"missing_file_count\":%ld",
                cleanupChunkCount, missingChunkCount, missingBlockCount, missingFileCount);
    return text;
}

CStr BackupOperationCleanupChunkValidation::GetReportString2()
{
    CStr text;
    text.Format("\"matching_block_count\":%ld,\"saved_file_count\":%ld,\"unrestorable_file_count\":%ld",
                matchingBlockCount, savedFileCount, unrestorableFileCount);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Restore (the stream reading is in BackupOperationRestoreStream.cpp)

BackupOperationRestore::BackupOperationRestore(RestoreFileList* list)
    : BackupOperation(Restore), restoreList(list), chunkManager(nullptr), currentFile(nullptr), streamPosition(0),
      blockList(nullptr), currentBlock(nullptr), blockPosition(0), logBackupID(0), itemsRestored(0),
      filesRestored(0), totalRestoreSize(0), errorCount(0), restoredBytes(0), estimatedRestoreSize(0)
{
}

BackupOperationRestore::~BackupOperationRestore()
{
    // The chunk manager, current file and block list are left alone, since the operation merely
    // borrows them.
    if (restoreList != nullptr) {
        restoreList->Clear();
        delete restoreList;
    }
}

void BackupOperationRestore::CancelOperation()
{
    cancelled = true;
    ChunkManager* manager = chunkManager.load();
    if (manager != nullptr) {
        manager->StartAbortDownloads();
    }
}

int64_t BackupOperationRestore::GetTotalProgress()
{
    int64_t progress;
    if (!ReadCounter(totalProgress, progress)) {
        return 0;
    }
    ChunkManager* manager = chunkManager.load();
    if (manager != nullptr) {
        // Adds the part of a chunk that has arrived but is not yet in the bound counter: 4000
        // bytes restored and 500 downloaded show as 4500.
        progress += manager->GetDownloadCounter();
    }
    return progress < 0 ? 0 : progress;
}

CStr BackupOperationRestore::GetReportString()
{
    CStr text;
    // The item total is the list's count at the time of the call, so entries removed earlier would
    // be missing from it; a null list gives 0.
    text.Format("\"items_to_restore\":%d,\"items_restored\":%d,\"total_restore_size\":%ld,\"error_count\":%d",
                restoreList != nullptr ? restoreList->Count() : 0, static_cast<int>(itemsRestored),
                static_cast<long>(totalRestoreSize), static_cast<int>(errorCount));
    return text;
}

// ---------------------------------------------------------------------------------------------
// Database download and verification

BackupOperationDownloadBackupDB::BackupOperationDownloadBackupDB(int index)
    : BackupOperation(DownloadBackupDB), databaseIndex(index)
{
}

BackupOperationDownloadBackupDB::~BackupOperationDownloadBackupDB() {}

BackupOperationVerifiyBackupDB::BackupOperationVerifiyBackupDB(int index)
    : BackupOperation(VerifyDB), databaseIndex(index), checkedDatabase(nullptr)
{
}

BackupOperationVerifiyBackupDB::~BackupOperationVerifiyBackupDB() {}

void BackupOperationVerifiyBackupDB::CancelOperation()
{
    // Set before the lock is taken. If no database is registered at that moment, the flag alone
    // tells the verification to stop.
    cancelled = true;
    VAutoMutex scope(&databaseLock);
    if (checkedDatabase != nullptr) {
        checkedDatabase->Interrupt();
    }
}

void BackupOperationVerifiyBackupDB::SetCheckedDatabase(BaseDB* database)
{
    // The pointer is not atomic, so the lock is also what makes the new value visible to a
    // cancelling thread.
    VAutoMutex scope(&databaseLock);
    checkedDatabase = database;
}
