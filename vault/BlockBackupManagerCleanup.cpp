// The vault's clean-up (garbage collection) and optimisation: retention applied to the vault
// database, the repacking of chunks that hold much garbage into new chunks on the online disk,
// expiry, the upload of the changed database and the deletion of emptied chunk objects.
//
// Not here: the repacking session itself (the disk, on the relay server or in the client), the
// queries (BackupDB), the validation of the new chunks (queued at the end, carried out by the
// validation part).
//
// A clean-up, in order:
//
//     row made (state 4) -> retention and garbage sizes (one transaction) -> plan (one
//     transaction) -> repacking on the disk -> result applied (one transaction) -> expiry ->
//     [optimisation] -> GC journal object -> state 3, database uploaded, state 7 -> flagged
//     chunk objects deleted, their rows dropped -> "lastgcindex" -> old database copies pruned
//     -> state 3 -> validation queued when new chunks were made
//
// The invariant every step keeps: a block that a surviving file version uses is always in a
// chunk object that is in storage and named by the database copy a restore would use. Hence:
//
//  - An old chunk counts as repacked only when every new chunk that receives its live blocks
//    has been uploaded (the new chunks of one old chunk are of different expiry groups, some
//    uploaded right after it, some at the end of the plan).
//  - A new chunk is built by appending the old chunks' blocks in plan order at the offsets the
//    plan computed. When one old chunk's blocks do not get in (its repack failed or was skipped),
//    the offsets of every later block of the same new chunk are wrong: such a new chunk is
//    poisoned, never uploaded, and no old chunk whose blocks went into it counts as repacked.
//  - Old chunk objects are deleted only after the database that records the move has been
//    uploaded and confirmed; a clean-up that stops before leaves them flagged (locally and, once
//    uploaded, in the copy), and the next clean-up deletes them after its own upload.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "BlockBackupManager.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "VelmorDebug.h"
#include "VelmorLogger.h"
#include "VelmorPortUnix.h"
#include "VelmorTime.h"

namespace {

// New chunks never grow beyond this; a block that would take one past it closes it.
const int64_t kMaxRepackedChunkSize = 1048576;
// Blocks kept longer than this many weeks share one group of new chunks.
const int32_t kRepackGroupWeeks = 53;
// Chunks with at least this percentage of garbage are repacked.
const int32_t kRepackGarbagePercent = 25;
// Days a file version of a job without a database row stays restorable.
const int kMissingJobRetentionDays = 95;

void ThrowIfCancelled(BackupOperation* operation)
{
    if (operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The backup cleanup was cancelled.");
    }
}

// The new chunk ids that a move map ("<offset>\t<length>\t<new chunk>\n" lines) names.
std::set<int64_t> TargetsOfMoveMap(const CStr& moveMap)
{
    std::set<int64_t> targets;
    const char* line = moveMap.GetString();
    while (line != nullptr && *line != '\0') {
        const char* end = strchr(line, '\n');
        const char* tab1 = strchr(line, '\t');
        const char* tab2 = tab1 != nullptr ? strchr(tab1 + 1, '\t') : nullptr;
        if (tab2 != nullptr && (end == nullptr || tab2 < end)) {
            targets.insert(strtoll(tab2 + 1, nullptr, 10));
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    return targets;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The operation

void BlockBackupManager::ExecuteGarbageCollection(BackupOperationGarbageCollection* op)
{
    VELMOR_DEBUG_PRINT(1, "Initiating Cleanup Operation for Backups");
    NotifySysLog("Corvane Initiating Cleanup Operation for Backups");

    const int32_t currentIndex = GetCurrentCleanupIndex();
    const int64_t startTime = Now();
    VelmorLogger* logger = disk != nullptr ? disk->GetLogger() : nullptr;
    op->logBackupID = logger != nullptr ? logger->StartBackupJob() : 0;
    chunkManager.SetLogBackupID(op->logBackupID);
    chunkManager.ClearUploadCounter();
    chunkManager.ClearDownloadCounter();

    SendOperationEvent(op, "cleanup", "started", "");
    op->SetProgressPointers(&op->instructionsDone, &op->totalInstructions);

    const char* status = "CLEANUP";
    try {
        DeleteBackupSearchDB();
        chunkManager.ResetState();

        bool searchAttached = false;
        try {
            if (op->backupJobList == nullptr) {
                CV_THROW(xAssertFailed, "op->backupJobList != NULL");
            }
            backupDB.AttachBackupSearchDB(GetBackupSearchDBPath());
            searchAttached = true;
            op->cleanupBackupID = backupDB.AddBackupGarbageCollectionEntry();

            ThrowIfCancelled(op);
            IdentifyDeleteableData(*op->backupJobList, currentIndex, op->cleanupBackupID);
            DeleteProcessedValidationData();
            ThrowIfCancelled(op);
            op->totalInstructions = GenerateRepackingInstructions(currentIndex);
            backupDB.SetJournalMode(SQLiteJournalModeTruncate);
            ThrowIfCancelled(op);
            PerformRepackingInstructions(op);
        } catch (CVException& e) {
            if (searchAttached) {
                DetachSearchDBAfterFailure();
            }
            CV_RETHROW(e);
        }
        backupDB.DetachBackupSearchDB();

        backupDB.DeleteExpiredFiles(currentIndex);
        backupDB.DeleteExpiredBackups(currentIndex);
        backupDB.DeleteUnusedDirectories();

        if (op->isOptimization) {
            long optimizationProgress = 0;
            long optimizationMaximum = 100;
            op->ChangeOpType(BackupOptimization);
            op->SetProgressPointers(&optimizationProgress, &optimizationMaximum);
            try {
                OptimizeBackupDB(optimizationProgress);
            } catch (CVException& e) {
                op->SetProgressPointers(nullptr, nullptr);
                CV_RETHROW(e);
            }
            op->SetProgressPointers(nullptr, nullptr);
            op->ChangeOpType(BackupCleanup);
        }
        ThrowIfCancelled(op);

        // The journal object tells a later revert that chunks may have gone since the copies
        // before this one. It is empty: no earlier object is its base.
        disk->WriteBackupDatabase(backupGUID, op->cleanupBackupID, 0, BackupDatabaseTypeGCJournal, 0, nullptr, nullptr,
                                  op->logBackupID);

        backupDB.UpdateBackupState(op->cleanupBackupID, BackupStateCleanupFinished);
        UploadBackupDatabase(op->cleanupBackupID, op->logBackupID);
        op->ChangeOpType(BackupCleanup);
        backupDB.UpdateBackupState(op->cleanupBackupID, BackupStateCleanupDeletingChunks);

        DeleteFlaggedChunkObjects(op);

        lastGCIndex = currentIndex;
        backupDB.SetIntKeyValue("lastgcindex", currentIndex);

        DeleteOldBackupDatabases(kKeepDatabasesAfterCleanup, backupGUID, op->cleanupBackupID, op->logBackupID);
        backupDB.UpdateBackupState(op->cleanupBackupID, BackupStateCleanupFinished);

        if (op->totalNewChunks >= 1 && disk->CanRunValidation()) {
            QueueCleanupChunkValidationOperation(backupGUID);
        }
        if (logger != nullptr) {
            logger->FinishBackupJob(op->logBackupID, startTime, static_cast<int32_t>(Now() - startTime),
                                    GetBucketName(), 0, 0, 0, 0, 0, status, "");
        }
        op->SetProgressPointers(nullptr, nullptr);
        SendOperationEvent(op, "cleanup", "success", op->GetReportString());
    } catch (CVException& e) {
        op->SetProgressPointers(nullptr, nullptr);
        const bool cancelled = e.code == xOperationAborted;
        status = cancelled ? "CLEANUP CANCELED" : "CLEANUP FAILED";
        CStr errorText = op->GetErrorString(e);
        if (cancelled) {
            SendOperationEvent(op, "cleanup", "aborted", errorText);
        } else {
            SendOperationEvent(op, "cleanup", "failed", errorText);
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup Cleanup Process failed");
        }
        if (op->cleanupBackupID != -1) {
            try {
                backupDB.UpdateBackupState(op->cleanupBackupID,
                                           cancelled ? BackupStateCleanupCancelled : BackupStateCleanupFailed);
            } catch (CVException& stateFailure) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, stateFailure,
                                       "Backup cleanup: could not record the state of the failed cleanup");
            }
        }
        if (logger != nullptr) {
            logger->FinishBackupJob(op->logBackupID, startTime, static_cast<int32_t>(Now() - startTime),
                                    GetBucketName(), 0, 0, 0, 0, 0, status, "");
        }
    }

    try {
        DeleteBackupSearchDB();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
    }
}

void BlockBackupManager::DetachSearchDBAfterFailure()
{
    try {
        backupDB.DetachBackupSearchDB();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Backup cleanup: could not detach the search database");
    }
}

CStr BlockBackupManager::GetBucketName()
{
    BucketConfig* bucket = disk != nullptr ? disk->GetRunningConfiguration() : nullptr;
    return bucket != nullptr ? bucket->bucketName.value : CStr("");
}

void BlockBackupManager::DeleteFlaggedChunkObjects(BackupOperationGarbageCollection* op)
{
    op->chunksToDelete = static_cast<long>(backupDB.CountFlaggedChunks());
    if (op->chunksToDelete > 0) {
        op->SetProgressPointers(&op->chunksDeleted, &op->chunksToDelete);
        int64_t chunkID = 0;
        while (backupDB.GetNextFlaggedChunk(chunkID)) {
            ThrowIfCancelled(op);
            try {
                disk->DeleteChunkFile(backupGUID, chunkID, op->logBackupID);
                ++op->chunksDeleted;
            } catch (CVException& e) {
                if (e.code == xOperationAborted) {
                    CV_RETHROW(e);
                }
                // The object stays behind unnamed: storage used, nothing lost.
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Backup cleanup: could not delete chunk %ld",
                                       static_cast<long>(chunkID));
            }
        }
    }
    backupDB.DeleteFlaggedChunks();
}

// ---------------------------------------------------------------------------------------------
// Retention

void BlockBackupManager::IdentifyDeleteableData(BackupJobConfigList& jobs, int currentIndex, int cleanupBackupId)
{
    VAutoMutex lock(&backupDB);
    backupDB.BeginTransaction();
    try {
        backupDB.FileBlockCleanupForOrphanedBlocks();
        backupDB.DeleteOrphanedValidationBlocks();
        RemoveDeletedBackupJobsFromDatabase(cleanupBackupId, jobs);
        UpdateCleanupIndexesForBackupJobs(jobs);
        backupDB.UpdateChunksGarbageSize(currentIndex);
        backupDB.CommitTransaction();
    } catch (CVException& e) {
        backupDB.RollbackTransaction();
        CV_RETHROW(e);
    }
}

void BlockBackupManager::RemoveDeletedBackupJobsFromDatabase(int cleanupBackupId, BackupJobConfigList& jobs)
{
    const long now = static_cast<long>(Now());

    backupDB.UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(
        cleanupBackupId - 1, CalculateFutureCleanupIndex(now, kMissingJobRetentionDays, gcOffset));
    backupDB.StartFileBlockCleanup();
    backupDB.FileBlockCleanupForMissingBackupJobs();
    backupDB.FinishFileBlockCleanup();

    std::unique_ptr<VelmorList<BackupJob>> rows(backupDB.GetBackupJobs());
    try {
        for (BackupJobConfig* job = jobs.BeginIteration(); job != nullptr; job = jobs.NextItem(job)) {
            for (BackupJob* row = rows->BeginIteration(); row != nullptr; row = rows->NextItem(row)) {
                if (row->guid == job->backupJobGUID.value) {
                    rows->Remove(row);
                    delete row;
                    break;
                }
            }
        }
        // The files of a removed job stay restorable for its retention, counted from now.
        for (BackupJob* row = rows->BeginIteration(); row != nullptr; row = rows->NextItem(row)) {
            backupDB.UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(
                row->backupJobID, cleanupBackupId - 1, CalculateFutureCleanupIndex(now, row->cleanupDays, gcOffset));
            backupDB.DeleteBackupJob(row->backupJobID);
            CleanupFileBlocksOfJob(row->backupJobID);
        }
    } catch (CVException& e) {
        DeleteJobRows(rows.get());
        CV_RETHROW(e);
    }
    DeleteJobRows(rows.get());
}

void BlockBackupManager::UpdateCleanupIndexesForBackupJobs(BackupJobConfigList& jobs)
{
    const long now = static_cast<long>(Now());
    std::unique_ptr<VelmorList<BackupJob>> rows(backupDB.GetBackupJobs());
    std::vector<BackupJob*> changed;
    try {
        for (BackupJobConfig* job = jobs.BeginIteration(); job != nullptr; job = jobs.NextItem(job)) {
            for (BackupJob* row = rows->BeginIteration(); row != nullptr; row = rows->NextItem(row)) {
                if (row->guid == job->backupJobGUID.value) {
                    const int days = job->archiveCleanupConfig.archiveDuration.value;
                    if (row->cleanupDays != days) {
                        row->cleanupDays = days;
                        changed.push_back(row);
                    }
                    break;
                }
            }
        }
        for (BackupJob* row : changed) {
            if (row->cleanupDays == -1) {
                backupDB.UpdateCleanupIndexesForJobByIndex(row->backupJobID, kKeepForeverCleanupIndex);
            } else {
                backupDB.UpdateCleanupIndexesForJobByDays(row->backupJobID, row->cleanupDays, gcOffset,
                                                          CalculateFutureCleanupIndex(now, row->cleanupDays, gcOffset));
            }
            backupDB.UpdateBackupJob(row->backupJobID, row->cleanupDays);
            CleanupFileBlocksOfJob(row->backupJobID);
        }
    } catch (CVException& e) {
        DeleteJobRows(rows.get());
        CV_RETHROW(e);
    }
    DeleteJobRows(rows.get());
}

void BlockBackupManager::CleanupFileBlocksOfJob(int32_t backupJobID)
{
    backupDB.StartFileBlockCleanup();
    backupDB.FileBlockCleanupForBackupJobID(backupJobID);
    backupDB.FinishFileBlockCleanup();
}

void BlockBackupManager::DeleteJobRows(VelmorList<BackupJob>* rows)
{
    while (BackupJob* row = rows->RemoveFirst()) {
        delete row;
    }
}

// ---------------------------------------------------------------------------------------------
// The repacking plan
//
// Instructions (backupsearch.instructions), in id order: (0, new chunk) starts a new chunk,
// (1, old chunk) copies the old chunk's live blocks to the new chunks its remapping names,
// (2, new chunk, size) uploads a completed new chunk. New chunks are kept per group: the
// block's cleanup index, capped at the current index + 53 weeks, so that blocks that expire in
// the same week share chunks.

int BlockBackupManager::GenerateRepackingInstructions(int currentIndex)
{
    VAutoMutex lock(&backupDB);
    backupDB.BeginTransaction();
    std::map<int32_t, RemappingChunk> open;
    int lastInstruction = 0;
    try {
        backupDB.CreateRemoveChunksList(kRepackGarbagePercent);
        VelmorArrayLAS<BlockToRepack> blocks(64, 100);
        int64_t oldChunkID = 0;
        while (backupDB.GetNextRepackChunk(oldChunkID)) {
            backupDB.GetBlocksToRepackForChunk(oldChunkID, &blocks, currentIndex);
            if (blocks.Count() == 0) {
                // Nothing live in it after all: flagged for deletion as wholly garbage.
                continue;
            }
            std::vector<RemappingChunk> full;
            for (int i = 0; i < blocks.Count(); ++i) {
                BlockToRepack* block = blocks.GetAt(i);
                const int32_t group = std::min(block->cleanupIndex, currentIndex + kRepackGroupWeeks);
                auto found = open.find(group);
                if (found != open.end() && found->second.runningTotal + block->size > kMaxRepackedChunkSize) {
                    full.push_back(found->second);
                    open.erase(found);
                    found = open.end();
                }
                if (found == open.end()) {
                    const int64_t newChunkID = backupDB.GetNextChunkID();
                    lastInstruction = backupDB.InsertRepackingInstruction(RepackingActionNewChunk, newChunkID, 0);
                    found = open.emplace(group, RemappingChunk(group, newChunkID)).first;
                }
                RemappingChunk& target = found->second;
                backupDB.InsertRemapping(block->blockID, block->size, oldChunkID, block->chunkOffset, target.chunkID,
                                         static_cast<int32_t>(target.runningTotal));
                target.runningTotal += block->size;
            }
            lastInstruction = backupDB.InsertRepackingInstruction(RepackingActionChunkEmptied, oldChunkID, 0);
            for (const RemappingChunk& chunk : full) {
                lastInstruction = backupDB.InsertRepackingInstruction(RepackingActionChunkComplete, chunk.chunkID,
                                                                      chunk.runningTotal);
            }
        }
        for (auto& entry : open) {
            lastInstruction = backupDB.InsertRepackingInstruction(RepackingActionChunkComplete, entry.second.chunkID,
                                                                  entry.second.runningTotal);
        }
        backupDB.CommitTransaction();
    } catch (CVException& e) {
        backupDB.RollbackTransaction();
        CV_RETHROW(e);
    }
    return lastInstruction;
}

// ---------------------------------------------------------------------------------------------
// Repacking on the disk
//
// The result of each step is tracked per chunk (see the file comment): a new chunk is open,
// uploaded, or poisoned (an old chunk meant for it did not get in); an old chunk that was
// copied waits for the uploads of its new chunks and counts as repacked once none is left.
// The first failed step also clears the step flag: further copies and uploads are passed over
// until the next new chunk starts, since a relay that refuses one step usually refuses the next.

void BlockBackupManager::PerformRepackingInstructions(BackupOperationGarbageCollection* op)
{
    const CStr session = disk->GCStart(backupGUID, op->logBackupID, &op->cancelled);
    std::set<int64_t> openChunks;
    std::set<int64_t> poisonedChunks;
    // Old chunk -> the new chunks of its blocks not uploaded yet.
    std::map<int64_t, std::set<int64_t>> waitingOldChunks;
    bool stepSucceeded = false;

    try {
        int32_t instructionID = 0;
        RepackingAction action = RepackingActionNewChunk;
        int64_t chunkID = 0;
        while (backupDB.GetNextRepackingInstruction(instructionID, action, chunkID)) {
            ThrowIfCancelled(op);
            switch (action) {
            case RepackingActionNewChunk:
                disk->GCCreateChunk(session, chunkID, op->logBackupID);
                openChunks.insert(chunkID);
                stepSucceeded = true;
                break;

            case RepackingActionChunkEmptied: {
                CStr moveMap = backupDB.GenerateSortMapForRemappingChunk(chunkID);
                const std::set<int64_t> targets = TargetsOfMoveMap(moveMap);
                bool copyable = stepSucceeded;
                for (int64_t target : targets) {
                    copyable = copyable && openChunks.count(target) != 0 && poisonedChunks.count(target) == 0;
                }
                bool copied = false;
                if (copyable) {
                    copied = disk->GCDownloadAndRepackChunk(backupGUID, session, chunkID, moveMap, op->logBackupID);
                    stepSucceeded = copied;
                }
                if (copied) {
                    waitingOldChunks[chunkID] = targets;
                } else {
                    VELMOR_DEBUG_PRINT(3, "Backup cleanup: chunk %ld was not repacked; it keeps its blocks",
                                       static_cast<long>(chunkID));
                    poisonedChunks.insert(targets.begin(), targets.end());
                }
                break;
            }

            case RepackingActionChunkComplete: {
                openChunks.erase(chunkID);
                bool uploaded = false;
                if (stepSucceeded && poisonedChunks.count(chunkID) == 0) {
                    ++op->totalNewChunks;
                    uploaded = disk->GCUploadChunk(backupGUID, session, chunkID, op->logBackupID);
                    stepSucceeded = uploaded;
                }
                if (uploaded) {
                    backupDB.UpdateInstructionSuccess(chunkID, true);
                }
                for (auto waiting = waitingOldChunks.begin(); waiting != waitingOldChunks.end();) {
                    if (waiting->second.count(chunkID) == 0) {
                        ++waiting;
                    } else if (!uploaded) {
                        // Its blocks stay where they are.
                        waiting = waitingOldChunks.erase(waiting);
                    } else {
                        waiting->second.erase(chunkID);
                        if (waiting->second.empty()) {
                            backupDB.UpdateInstructionSuccess(waiting->first, true);
                            waiting = waitingOldChunks.erase(waiting);
                        } else {
                            ++waiting;
                        }
                    }
                }
                break;
            }
            default:
                CV_THROW_FORMAT(xAssertFailed, "Unknown repacking action %d", static_cast<int>(action));
            }
            ++op->instructionsDone;
        }
    } catch (CVException& e) {
        try {
            disk->GCComplete(session, op->logBackupID);
        } catch (CVException& closing) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, closing, "Backup cleanup: could not close the repack session");
        }
        CV_RETHROW(e);
    }
    disk->GCComplete(session, op->logBackupID);

    VAutoMutex lock(&backupDB);
    backupDB.BeginTransaction();
    try {
        backupDB.InsertNewRemappingChunks();
        backupDB.RemoveFailedRemappingChunks();
        backupDB.UpdateBlocksRemapping();
        backupDB.UpdateChunksDeleteFlag();
        backupDB.DeleteFlaggedChunkBlocks();
        backupDB.CommitTransaction();
    } catch (CVException& e) {
        backupDB.RollbackTransaction();
        CV_RETHROW(e);
    }
}
