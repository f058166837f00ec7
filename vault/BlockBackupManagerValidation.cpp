// Chunk validation and the file-block audit: the vault engine's two self-checks against data
// that the vault database believes stored but storage does not hold (BlockBackupManager.h).
//
// Chunk validation looks for the chunks that a clean-up's repacking made (chunks without a
// digest) and for chunks that live blocks name but that have no row, and repairs the database
// when some are missing. It runs in two stages, each with a `backups` row of its own (states 8
// started, 11 complete, 9 failed, 10 cancelled) and a `validations` record that stays
// unprocessed until the repair is finished:
//
//     stage 1 (in a backup run, before its search)
//         no cleanup chunk, no chunk without a row  -> record processed, done
//         every cleanup chunk in storage            -> chunks marked looked-for, record processed
//         some missing -> one transaction: their live blocks, chunk rows and the file versions
//                         that use them copied into the validation tables; the blocks' digests
//                         zeroed (nothing new is deduplicated against them); the newest version
//                         of each affected name moved back 10 s (the next backup reads the file
//                         again and stores its blocks anew); record left unprocessed
//     stage 2 (kind 33, after a later backup), for the smallest unprocessed record
//         one transaction: the old blocks' block-list entries pointed at equal blocks stored
//         since, the missing chunks' rows deleted, record processed
//         then the versions that still use a block without a new copy are flagged unrestorable,
//         the database is uploaded as the stage's backup, and stage 2 queues itself again
//         while unprocessed records remain
//
// A cleanup chunk is marked looked-for (digest "0") in the same transaction that records what
// the look found, never before the look: a look that fails, or a record that cannot be written,
// leaves the chunk to be looked for again instead of forgetting a chunk that may be missing.
//
// When stage 2's transaction fails or is cancelled, the stage ends after its failure event:
// nothing is flagged, the record stays unprocessed for the next stage 2, and the engine is back
// to bsIdle. Going on would flag as unrestorable every version that uses a missing block, since
// the matching that would have saved most of them was rolled back.
//
// The file-block audit runs once per backup job inside a backup run: the job's versions whose
// block lists name a block missing from the database are found, the current ones are moved back
// 10 s so that the run's search backs them up again, and after the run the job's audit key
// records that it is done.
//
// All of this runs on the engine's operation thread; the transactions hold the database's lock.
#include <memory>

#include "BlockBackupManager.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneBase.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"
#include "VelmorOnlineCheck.h"
#include "VelmorTime.h"

namespace {

// DeleteProcessedValidationData keeps this many of the newest processed validations.
const size_t kKeepProcessedValidations = 3;
// The longest result text of a file-block audit event.
const unsigned kAuditReportMaxLength = 1023;

// Holds the database's lock across a transaction and rolls it back unless committed.
class ValidationTransaction {
public:
    explicit ValidationTransaction(BackupDB& database) : m_Database(database), m_Lock(&database)
    {
        m_Database.BeginTransaction();
        m_Open = true;
    }
    ~ValidationTransaction() { Rollback(); }
    ValidationTransaction(const ValidationTransaction&) = delete;
    ValidationTransaction& operator=(const ValidationTransaction&) = delete;

    void Commit()
    {
        m_Database.CommitTransaction();
        m_Open = false;
    }
    // Never throws: it runs while a failure is on its way out.
    void Rollback()
    {
        if (!m_Open) {
            return;
        }
        m_Open = false;
        try {
            m_Database.RollbackTransaction();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Chunk Validation - rollback failed");
        }
    }

private:
    BackupDB& m_Database;
    VAutoMutex m_Lock;
    bool m_Open = false;
};

// Sets a stage's row to `state` without letting a second failure hide the first.
void SetValidationRowState(BackupDB& database, int64_t rowID, BackupState state)
{
    if (rowID < 0 || !database.IsOpen()) {
        return;
    }
    try {
        database.UpdateBackupState(static_cast<int32_t>(rowID), state);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Chunk Validation - could not record the state %d of entry %ld",
                               static_cast<int>(state), static_cast<long>(rowID));
    }
}

// Puts the journal back to the database's normal mode after a failed stage.
void RestoreJournalMode(BackupDB& database)
{
    if (database.IsOpen()) {
        database.SetJournalMode(SQLiteJournalModeDelete);
        database.SetJournalMode(SQLiteJournalModeWAL);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

void BlockBackupManager::ChangeActiveOperationType(OperationType type)
{
    VAutoMutex lock(&operationMutex);
    if (activeOperation != nullptr) {
        activeOperation->ChangeOpType(type);
    }
}

bool BlockBackupManager::ActiveOperationCancelled()
{
    VAutoMutex lock(&operationMutex);
    return activeOperation != nullptr && activeOperation->IsCancelled();
}

void BlockBackupManager::ThrowIfValidationCancelled()
{
    if (ActiveOperationCancelled()) {
        CV_THROW(xOperationAborted, "The chunk validation was cancelled");
    }
}

void BlockBackupManager::SetValidationOnlineCheckForTesting(ValidationOnlineCheckFunction isOnlineNow)
{
    validationOnlineCheck = isOnlineNow;
}

bool BlockBackupManager::ValidationIsOnlineNow()
{
    if (validationOnlineCheck != nullptr) {
        return validationOnlineCheck();
    }
    return VelmorOnlineCheck::Instance().IsOnlineNow(nullptr);
}

void BlockBackupManager::ReportValidationFailure(BackupOperationCleanupChunkValidation* operation, int stage,
                                                 const CVException& failure)
{
    RestoreJournalMode(backupDB);
    CStr errorText = operation->GetErrorString(failure);
    if (failure.code == xOperationAborted) {
        SendOperationEvent(operation, "validation", "aborted", errorText);
        VELMOR_DEBUG_EXCEPTION(3, ExceptionInformational, failure,
                               "Chunk Validation - Stage %d: END - Process Cancelled", stage);
        return;
    }
    SendOperationEvent(operation, "validation", "failed", errorText);
    const char* offline =
        ValidationIsOnlineNow() ? "" : ". Your computer lost its Internet connection during the backup.";
    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, failure, "Chunk Validation - Stage %d: END - Process %s%s", stage,
                           stage == 1 ? "Failed" : "failed", offline);
}

// ---------------------------------------------------------------------------------------------
// Stage 1

void BlockBackupManager::RunCleanupChunkValidation()
{
    if (!backupDB.IsOpen()) {
        CV_THROW(xAssertFailed, "backupDB.IsOpen()");
    }
    if (backupState != bsIdle) {
        CV_THROW(xAssertFailed, "backupState == bsIdle");
    }
    // The stage's own operation carries its counters and events; it ends with the stage.
    std::unique_ptr<BackupOperationCleanupChunkValidation> stage(new BackupOperationCleanupChunkValidation(backupGUID));
    ChangeActiveOperationType(CleanupChunkValidate);
    backupState = bsChunkValidation;

    int64_t rowID = -1;
    try {
        rowID = backupDB.AddChunkValidationEntry();
        stage->validationEntryID = rowID;
        stage->currentValidationID = backupDB.InsertChunkValidationJob(rowID);
        VELMOR_DEBUG_PRINT(3, "Chunk Validation - Stage 1: BEGIN - ID:%ld",
                           static_cast<long>(stage->currentValidationID));
        SendOperationEventInBackground(stage.get(), "validation", "started", "");

        const BackupIDSet chunksWithoutRow = backupDB.GetBlocksMissingChunks();
        const BackupIDSet cleanupChunks = backupDB.GetCleanupChunkSet();
        const char* completion = nullptr;
        if (chunksWithoutRow.empty() && cleanupChunks.empty()) {
            completion = "Chunk Validation - Stage 1: END - No cleanup chunks in BackupDB.";
        }

        BackupIDSet missing;
        if (completion == nullptr) {
            stage->cleanupChunkCount = static_cast<long>(cleanupChunks.size());
            VELMOR_DEBUG_PRINT(3, "Chunk Validation - Stage 1: Got BackupDB cleanup chunk list: count=%d",
                               static_cast<int>(cleanupChunks.size()));
            ThrowIfValidationCancelled();
            missing = disk->CheckStorageForChunks(backupGUID.GetString(), cleanupChunks);
            missing.insert(chunksWithoutRow.begin(), chunksWithoutRow.end());
            if (missing.empty()) {
                completion = "Chunk Validation - Stage 1: END - All cleanup chunks validated with remote storage.";
            }
        }

        ThrowIfValidationCancelled();
        if (completion != nullptr) {
            ValidationTransaction transaction(backupDB);
            if (!cleanupChunks.empty()) {
                backupDB.MarkValidatedCleanupChunks(cleanupChunks);
            }
            backupDB.UpdateChunkValidationJob(stage->currentValidationID, rowID, Now());
            backupDB.UpdateBackupState(static_cast<int32_t>(rowID), BackupStateValidationComplete);
            transaction.Commit();
            chunkValidationNeeded = false;
            backupState = bsIdle;
            SendOperationEventInBackground(stage.get(), "validation", "success", stage->GetReportString1());
            VELMOR_DEBUG_PRINT(3, "%s", completion);
        } else {
            stage->missingChunkCount = static_cast<long>(missing.size());
            VELMOR_DEBUG_PRINT(3, "Chunk Validation - Stage 1: Found %d cleanup chunks missing from remote storage.",
                               static_cast<int>(missing.size()));
            backupDB.SetJournalMode(SQLiteJournalModeTruncate);
            const int64_t validationID = stage->currentValidationID;
            ValidationTransaction transaction(backupDB);
            if (!cleanupChunks.empty()) {
                backupDB.MarkValidatedCleanupChunks(cleanupChunks);
            }
            backupDB.InsertMissingBlocksFromChunks(missing, validationID);
            backupDB.InsertValidationChunks(missing, validationID);
            const BackupIDSet blocks = backupDB.GetMissingBlocksForValidation(validationID);
            const BackupIDSet files = backupDB.GetFilesFromMissingBlocks(blocks);
            backupDB.InsertValidationFiles(files, validationID);
            backupDB.UpdateMissingBlockHashes(validationID);
            backupDB.UpdateValidationFileModifyDate(validationID);
            backupDB.UpdateBackupState(static_cast<int32_t>(rowID), BackupStateValidationComplete);
            transaction.Commit();
            stage->missingFileCount = static_cast<long>(files.size());
            stage->missingBlockCount = static_cast<long>(blocks.size());
            SendOperationEventInBackground(stage.get(), "validation", "success", stage->GetReportString1());
        }
    } catch (CVException& e) {
        // The transaction, if one was open, has been rolled back by now. A row left at "started"
        // would claim forever that the stage is still running.
        stage->SetProgressPointers(nullptr, nullptr);
        SetValidationRowState(backupDB, rowID, BackupStateValidationFailed);
        backupState = bsIdle;
        ReportValidationFailure(stage.get(), 1, e);
    }
    VELMOR_DEBUG_PRINT(1, "Chunk Validation - Stage 1: END");
    backupState = bsIdle;
}

// ---------------------------------------------------------------------------------------------
// Stage 2

void BlockBackupManager::FinalizeCleanupChunkValidations(BackupOperationCleanupChunkValidation* operation)
{
    if (!backupDB.IsOpen()) {
        CV_THROW(xAssertFailed, "backupDB.IsOpen()");
    }
    if (backupState != bsIdle) {
        CV_THROW(xAssertFailed, "backupState == bsIdle");
    }
    if (disk == nullptr || !disk->CanRunValidation()) {
        return;
    }
    VELMOR_DEBUG_PRINT(1, "Chunk Validation - Stage 2: BEGIN");
    operation->pendingValidationIDs = backupDB.GetUnprocessedValidationIDs();
    if (operation->pendingValidationIDs.empty()) {
        VELMOR_DEBUG_PRINT(1, "Chunk Validation - Stage 2: END - Nothing to finalize...");
        RunCleanupChunkValidation();
        return;
    }

    SendOperationEvent(operation, "validation", "started", "");
    if (operation->pendingValidationIDs.size() > 1) {
        VELMOR_DEBUG_PRINT(1, "Chunk Validation - More than one unprocessed validation in database");
    }
    const int64_t validationID = *operation->pendingValidationIDs.begin();
    operation->currentValidationID = validationID;
    backupState = bsChunkValidation;
    backupDB.SetJournalMode(SQLiteJournalModeTruncate);
    operation->validationEntryID = -1;

    try {
        operation->validationEntryID = backupDB.AddChunkValidationEntry();
        ThrowIfValidationCancelled();
        const BackupIDPairSet pairs = backupDB.GetMatchingBlocksForValidation(validationID);
        ThrowIfValidationCancelled();

        ValidationTransaction transaction(backupDB);
        if (!pairs.empty()) {
            operation->matchingBlockCount = static_cast<long>(pairs.size());
            VELMOR_DEBUG_PRINT(1, "Chunk Validation - Stage 2: FOUND! %d matching blocks!",
                               static_cast<int>(pairs.size()));
            int32_t changed = 0;
            backupDB.UpdateFileBlocksForMatchedValidation(pairs, changed);
            VELMOR_DEBUG_PRINT(1, "Chunk Validation - Stage 2: Updated %d matching blocks in DB", changed);
            backupDB.UpdateValidationBlocksWithNewID(pairs, validationID, changed);
            VELMOR_DEBUG_PRINT(1, "Chunk Validation - Stage 2: Updated %d matching validation_blocks in DB", changed);
        } else {
            VELMOR_DEBUG_PRINT(1, "Chunk Validation - Stage 2: No matching blocks found");
        }
        backupDB.DeleteMissingChunkRows(validationID);
        backupDB.UpdateChunkValidationJob(validationID, operation->validationEntryID, Now());
        backupDB.UpdateBackupState(static_cast<int32_t>(operation->validationEntryID), BackupStateValidationComplete);
        transaction.Commit();
    } catch (CVException& e) {
        // Rolled back by now. The stage ends here: the record stays unprocessed for the next
        // stage 2, and nothing is flagged on the strength of a matching that did not happen.
        SetValidationRowState(backupDB, operation->validationEntryID,
                              e.code == xOperationAborted ? BackupStateValidationCancelled
                                                          : BackupStateValidationFailed);
        backupState = bsIdle;
        ReportValidationFailure(operation, 2, e);
        return;
    }
    backupState = bsChunkValidationComplete;

    try {
        DirectoryList unrestorable;
        backupDB.GetAndFlagUnrestorableFiles(validationID, &unrestorable);
        for (DirectoryEntry* entry = unrestorable.BeginIteration(); entry != nullptr;
             entry = unrestorable.NextItem(entry)) {
            VELMOR_DEBUG_PRINT(3,
                               "Chunk Validation - Stage 2: \n\tUnrestorable File: \n\tPath: %s\n\tLast Modified: %d",
                               entry->GetPath(), static_cast<int>(entry->modifiedTime));
            ++operation->unrestorableFileCount;
        }
        operation->savedFileCount = static_cast<long>(backupDB.GetSavedFileCountForValidation(validationID));

        UploadBackupDatabase(static_cast<int>(operation->validationEntryID), static_cast<int>(operation->logBackupID));
        operation->ChangeOpType(CleanupChunkValidate);
    } catch (CVException& e) {
        // The repair is kept in the local database (the next backup uploads it); the stage's
        // events still end with its failure before it is passed on.
        operation->ChangeOpType(CleanupChunkValidate);
        backupState = bsIdle;
        ReportValidationFailure(operation, 2, e);
        CV_RETHROW(e);
    }

    SendOperationEvent(operation, "validation", "success", operation->GetReportString2());
    backupState = bsIdle;

    operation->pendingValidationIDs.erase(validationID);
    if (!operation->pendingValidationIDs.empty()) {
        VELMOR_DEBUG_PRINT(1, "Chunk Validation - Queueing Stage 2 Validation: ID = %d",
                           static_cast<int>(*operation->pendingValidationIDs.begin()));
        QueueCleanupChunkValidationOperation(backupGUID);
    }
    VELMOR_DEBUG_PRINT(1, "Chunk Validation - Stage 2: END");
}

// ---------------------------------------------------------------------------------------------
// Trimming processed validations

void BlockBackupManager::DeleteProcessedValidationData()
{
    ValidationTransaction transaction(backupDB);
    try {
        BackupIDSet processed = backupDB.GetProcessedValidationsIDs();
        while (processed.size() > kKeepProcessedValidations) {
            const int64_t oldest = *processed.begin();
            backupDB.DeleteProcessedValidationBlocks(oldest);
            backupDB.DeleteProcessedValidationChunks(oldest);
            backupDB.DeleteProcessedValidationFiles(oldest);
            backupDB.DeleteProcessedValidations(oldest);
            processed.erase(processed.begin());
        }
        transaction.Commit();
    } catch (CVException& e) {
        transaction.Rollback();
        CV_RETHROW(e);
    }
}

// ---------------------------------------------------------------------------------------------
// File-block audit

void BlockBackupManager::RunFileBlockAudit()
{
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    VELMOR_DEBUG_PRINT(1, "Backup Vault: Fileblock Audit - PREPARE");
    try {
        ValidationTransaction transaction(backupDB);
        const int32_t total = backupDB.StartFileBlockAudit(operation->backupJobID);
        const int32_t updated = backupDB.UpdateFileModifyDateToForceFileBackup(operation->backupJobID);
        transaction.Commit();
        operation->auditTotalFiles = total;
        operation->auditUpdatedFiles = updated;
        operation->fileBlockAuditRan = true;
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(1, ExceptionWarning, e,
                               "Backup Vault: Fileblock Audit - FAILED - Transaction Rolled Back");
        return;
    }
    VELMOR_DEBUG_PRINT(1, "Fileblock Audit: %ld files will be backed up again",
                       static_cast<long>(operation->auditUpdatedFiles));
    VELMOR_DEBUG_PRINT(1, "Backup Vault: Fileblock Audit - READY");
}

void BlockBackupManager::FinishFileBlockAudit()
{
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    VELMOR_DEBUG_PRINT(1, "Backup Vault: Fileblock Audit - FINISHING");
    try {
        operation->auditSavedFiles = backupDB.GetFileBlockAuditUpdatedFileCount();
        operation->auditRemovedFiles = operation->auditUpdatedFiles - operation->auditSavedFiles;
        if (operation->backupJobConfig == nullptr) {
            CV_THROW(xAssertFailed, "backupJobConfig != NULL");
        }
        backupDB.FinishFileBlockAudit(operation->backupJobConfig->backupJobGUID.value);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(1, ExceptionWarning, e, "Backup Vault: Fileblock Audit - FINISH FAILED");
        return;
    }
    CStr report = operation->GetFileBlockAuditReportString();
    if (report.GetLength() > kAuditReportMaxLength) {
        CStr shortened;
        report.GetLeft(kAuditReportMaxLength, shortened);
        report = shortened;
    }
    SendOperationEventInBackground(operation, "fileblock_audit", "success", report);
    VELMOR_DEBUG_PRINT(1, "Backup Vault: Fileblock Audit - FINISHED - \n%s", report.GetString());
}
