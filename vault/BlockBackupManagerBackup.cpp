// The vault engine's backup run and its preview search (BlockBackupManager.h).
//
// A run, on the operation thread, with the engine's run state:
//
//     bsIdle --search--> bsSearching --> bsSearchComplete --file phase--> bsFileBackup
//        --RemoveOldFiles--> bsRemovingOldFiles --> bsRemovalComplete --CompleteBackup--> bsIdle
//
// The search records what changed in the search database; the file phase
// (BlockBackupManagerFileWriter.cpp) starts the run's backup record and writes the new and
// changed files; retiring the replaced versions and completing the record happen in one
// transaction; then the database is uploaded as copy <backup id>, old copies are pruned and the
// run is reported. The failure handling nests from the inside out:
//
//     the completion transaction fails       -> it is rolled back
//     the file phase or completion fails     -> AbortBackup: uploads stopped, record rolled back
//     audit, search, file phase, completion  -> the audit is finished, the search database
//                                               detached once (also after success)
//     anything after the uploads started     -> the upload threads are shut down
//
// and every failure ends the run "FAILED" (event "failed"), or "CANCELED" (event "aborted")
// when it was a cancellation. Once the completion is committed the backup is listed, so the run
// has completed: a failure to upload the database copy, and after the event "success" a
// failure while pruning old copies, is logged and counted as one of the run's errors. Whatever happened, the run is logged and reported, the search
// database is deleted and the engine is left in bsIdle.
//
// User scripts are run only from the job's own settings, through the shell, as the user the
// service runs as.
#include <memory>

#include "BackupDirectorySearch.h"
#include "BackupJobEvents.h"
#include "BackupOperationEvent.h"
#include "BackupThreadSearchData.h"
#include "BlockBackupManager.h"
#include "BlockBackupSearchData.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneBase.h"
#include "DeletedFileList.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorLogger.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"
#include "VelmorTime.h"

namespace {

const char* const kDatabaseUnavailable = "Backup Vault database is unavailable. Attempting to redownload.";

GlobalConfig* GlobalSettingsOf(CorvaneBase* disk)
{
    BucketConfig* bucket = disk != nullptr ? disk->GetRunningConfiguration() : nullptr;
    if (bucket == nullptr || bucket->parent == nullptr) {
        CV_THROW(xAssertFailed, "disk->GetRunningConfiguration() != NULL");
    }
    return bucket->parent;
}

CStr BucketNameOf(CorvaneBase* disk)
{
    BucketConfig* bucket = disk != nullptr ? disk->GetRunningConfiguration() : nullptr;
    return bucket != nullptr ? bucket->bucketName.value : CStr();
}

// A folder path as the walk reports it: without a trailing "/" (except the root itself).
CStr WithoutTrailingSlash(const CStr& path)
{
    CStr text = path;
    while (text.GetLength() > 1 && text[text.GetLength() - 1] == '/') {
        text.TruncateAt(text.GetLength() - 1);
    }
    return text;
}

CStr CombinedPath(const CStr& folder, const CStr& name)
{
    return CStr::FormatStatic("%s/%s", folder.GetString(), name.GetString());
}

// A cancellation may reach the run wrapped in another failure (a file's failure that carries
// it): it is still a cancellation.
bool IsCancellation(const CVException& failure)
{
    return failure.HasNestedException(xOperationAborted);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The run

void BlockBackupManager::ExecuteBackup(BackupOperationRunBackup* operation)
{
    VELMOR_DEBUG_PRINT(3, "Backup Vault: Execute Backup - BEGIN");
    // The run's events travel while it works; none is still in flight when it ends.
    struct EventPostWait {
        BlockBackupManager* engine;
        ~EventPostWait() { engine->WaitForEventPost(); }
    } eventPostWait{this};
    SendOperationEventInBackground(operation, "backup", "started", "");
    EnsureBackupAndRestorePrivileges();
    CStr resultText;
    const int64_t runStart = Now();
    operation->chunkManager = &chunkManager;
    VelmorLogger* logger = disk != nullptr ? disk->GetLogger() : nullptr;
    BackupJobConfig* job = operation->backupJobConfig;
    const CStr bucketName = BucketNameOf(disk);
    VELMOR_DEBUG_PRINT(4, "Initiating Block Backup Process");

    bool completed = false;
    bool loggerStarted = false;
    int64_t stepStart = runStart;
    try {
        if (logger != nullptr) {
            operation->logBackupID = logger->StartBackupJob();
        }
        loggerStarted = true;
        chunkManager.SetLogBackupID(operation->logBackupID);
        chunkManager.ClearUploadCounter();
        chunkManager.ClearNewDataCounter();
        stepStart = Now();
        RunBackupSteps(operation, stepStart);
        completed = true;
    } catch (CVException& e) {
        bool offline = false;
        if (loggerStarted) {
            if (e.IsConnectionException()) {
                offline = !VelmorOnlineCheck::Instance().IsOnlineNow(nullptr);
            }
            if (logger != nullptr && VelmorLogger::WantToLog(Backup)) {
                const char* codeName =
                    e.codeString.NotEmpty() ? e.codeString.GetString() : GetExceptionCodeName(e.code);
                logger->LogOperation(operation->logBackupID, Backup, bucketName.GetString(), "Overall backup", 0, 0,
                                     stepStart, static_cast<int32_t>(Now() - stepStart), codeName,
                                     e.errorDetails.GetString());
            }
        }
        chunkValidationNeeded = false;
        if (backupDB.IsOpen()) {
            // Back from the completion's journal mode to the one the engine works in.
            backupDB.SetJournalMode(SQLiteJournalModeDelete);
            backupDB.SetJournalMode(SQLiteJournalModeWAL);
        }
        if (IsCancellation(e)) {
            resultText = "CANCELED";
            SendOperationEvent(operation, "backup", "aborted", operation->GetErrorString(e).GetString());
        } else {
            resultText = "FAILED";
            CStr message("Backup failed");
            if (offline) {
                message += ". Your computer lost its Internet connection during the backup.";
            }
            SendOperationEvent(operation, "backup", "failed", operation->GetErrorString(e).GetString());
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "%s", message.GetString());
        }
        if (logger != nullptr) {
            // The failure that ended the run is one of its errors; the user's cancel is not.
            const int32_t errors = operation->errorCount + (IsCancellation(e) ? 0 : 1);
            logger->FinishBackupJob(operation->logBackupID, runStart, static_cast<int32_t>(Now() - runStart),
                                    bucketName.GetString(), operation->totalPlainFileCount, operation->rawBackupSize,
                                    operation->updatedPlainFileCount,
                                    chunkManager.GetUploadCounter() + operation->backupDBSize, errors,
                                    resultText.GetString(), job != nullptr ? job->jobName.value.GetString() : "");
        }
    }

    const int64_t uploadCounter = chunkManager.GetUploadCounter();
    int64_t uploadedBytes = uploadCounter + operation->backupDBSize;
    if (completed) {
        resultText = operation->errorCount < 1 ? "COMPLETE" : "COMPLETE WITH ERRORS";
        if (logger != nullptr) {
            logger->FinishBackupJob(operation->logBackupID, runStart, static_cast<int32_t>(Now() - runStart),
                                    bucketName.GetString(), operation->totalPlainFileCount, operation->rawBackupSize,
                                    operation->updatedPlainFileCount, uploadedBytes, operation->errorCount,
                                    resultText.GetString(), job != nullptr ? job->jobName.value.GetString() : "");
        }
    }

    // The report follows the run's last event, as it always has.
    WaitForEventPost();
    if (job != nullptr && job->reportSummaries.value) {
        try {
            GlobalConfig* settings = GlobalSettingsOf(disk);
            if (uploadedBytes < 0) {
                uploadedBytes = uploadCounter < 0 ? -1 : -2;
            }
            // The run's log goes along only when the run has one: without it the report would
            // not be sent at all.
            bool attachLog = job->reportLogs.value && settings->logDuration.value > 0 && operation->logBackupID > 0;
            CStr proxy = settings->proxyServer.GetPackedString();
            BackupUtil::PrepareAndSubmitReport(
                bucketName.GetString(), job->jobName.value.GetString(), settings->ServiceCacheDirectory().GetString(),
                settings->loginTicket.value.GetString(), proxy.GetString(), attachLog, operation->logBackupID, runStart,
                static_cast<int32_t>(Now() - runStart), operation->totalFileCount, operation->rawBackupSize,
                operation->updatedFileCount, uploadedBytes, operation->errorCount, resultText.GetString(),
                &operation->semaphore, operation->abortReason, settings->computerName.value.GetString());
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup Vault: the backup report could not be sent");
        }
    }

    try {
        DeleteBackupSearchDB();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
    }
    VELMOR_DEBUG_PRINT(3, "Backup Vault: Execute Backup - END");
    backupState = bsIdle;
}

BackupJobConfig* BlockBackupManager::CheckRunCanStart(BackupJobConfig* job)
{
    if (job == nullptr) {
        CV_THROW(xAssertFailed, "operation->backupJobConfig != NULL");
    }
    // A closed database is reopened for the next run; this one stops.
    if (!backupDB.IsOpen()) {
        OpenNewestLocalBackupDB();
        CV_THROW(xBackupDatabaseUnavailable, kDatabaseUnavailable);
    }
    VerifyFreeDiskSpace();
    return job;
}

void BlockBackupManager::ClearRunStepCosts()
{
    std::lock_guard<std::mutex> lock(runStepLock);
    runSteps.clear();
}

void BlockBackupManager::NoteRunStep(const char* step, std::chrono::steady_clock::time_point since)
{
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    VELMOR_DEBUG_PRINT(3, "Backup Vault: step %s took %lld ms", step, static_cast<long long>(ms));
    std::lock_guard<std::mutex> lock(runStepLock);
    runSteps.emplace_back(step, ms);
}

std::vector<std::pair<std::string, int64_t>> BlockBackupManager::GetLastRunStepCosts()
{
    std::lock_guard<std::mutex> lock(runStepLock);
    return runSteps;
}

void BlockBackupManager::RunBackupSteps(BackupOperationRunBackup* operation, int64_t stepStart)
{
    ClearRunStepCosts();
    auto stepStarted = std::chrono::steady_clock::now();
    BackupJobConfig* job = CheckRunCanStart(operation->backupJobConfig);
    NoteRunStep("free space check", stepStarted);

    int threads = static_cast<int>(job->multipleUploads.value);
    chunkManager.StartUploadThreads(threads > 0 ? threads : 1);
    try {
        operation->backupJobID =
            backupDB.GetBackupJobIDFromGUID(job->backupJobGUID.value.GetString(),
                                            static_cast<int32_t>(job->archiveCleanupConfig.archiveDuration.value));
        if (RunUserScript(job, job->preBackupScript.value, "pre-backup") != 0) {
            CV_THROW_FORMAT(xScriptReturnedError, "Execution of pre-backup script (%s) failed",
                            job->preBackupScript.value.GetString());
        }

        try {
            if (backupDB.HasBackupHistory()) {
                if (backupDB.ShouldRunFileBlockAudit(job->backupJobGUID.value)) {
                    operation->auditStartTime = Now();
                    RunFileBlockAudit();
                    operation->auditEndTime = Now();
                }
                if (disk->CanRunValidation() && !backupDB.HasChunkValidation()) {
                    VELMOR_DEBUG_PRINT(3, "Backup Vault: Execute Backup - BEGIN cleanup chunk validation");
                    RunCleanupChunkValidation();
                    VELMOR_DEBUG_PRINT(3, "Backup Vault: Execute Backup - END cleanup chunk validation");
                }
            }

            VELMOR_DEBUG_PRINT(3, "Backup Vault: Execute Backup - BEGIN backup search");
            stepStarted = std::chrono::steady_clock::now();
            RunBackupSearch();
            NoteRunStep("folder scan", stepStarted);
            VELMOR_DEBUG_PRINT(3, "Backup Vault: Execute Backup - END backup search");
            chunkManager.ResetState();

            try {
                VELMOR_DEBUG_PRINT(3, "Backup Vault: Execute Backup - BEGIN file backup");
                stepStarted = std::chrono::steady_clock::now();
                RunFileBackup();
                NoteRunStep("files", stepStarted);
                VELMOR_DEBUG_PRINT(3, "Backup Vault: Execute Backup - END file backup");

                stepStarted = std::chrono::steady_clock::now();
                backupDB.SetJournalMode(SQLiteJournalModeTruncate);
                VAutoMutex lock(&backupDB);
                backupDB.BeginTransaction();
                try {
                    RemoveOldFiles();
                    CompleteBackup();
                    backupDB.CommitTransaction();
                } catch (CVException& e) {
                    backupDB.RollbackTransaction();
                    CV_RETHROW(e);
                }
                NoteRunStep("commit", stepStarted);
            } catch (CVException& e) {
                AbortBackup();
                CV_RETHROW(e);
            }
        } catch (CVException& e) {
            FinishBackupSearchWork(operation);
            CV_RETHROW(e);
        }
        FinishBackupSearchWork(operation);
        // Only a backup that is committed counts as done for the user's script.
        RunUserScript(job, job->postBackupScript.value, "post-backup");
    } catch (CVException& e) {
        chunkManager.ShutdownUploadThreads();
        CV_RETHROW(e);
    }

    chunkManager.ShutdownUploadThreads();
    // The backup is committed in the local database and every chunk it names is stored: it is
    // listed and restorable from here on, so the run has completed whatever the upload of the
    // database copy does. A failed upload is an error of the run; the local database is kept
    // and the next run's copy carries this backup too.
    try {
        operation->backupDBSize = UploadBackupDatabase(operation->backupID, operation->logBackupID);
    } catch (CVException& e) {
        if (IsCancellation(e)) {
            CV_RETHROW(e);
        }
        operation->errorCount++;
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e,
                               "Backup: the run completed, but the copy of the vault database could not be uploaded; "
                               "the next run uploads it");
    }

    operation->ChangeOpType(BlockBackup);
    SendOperationEventInBackground(operation, "backup", "success", operation->GetReportString().GetString());

    // The run has succeeded and said so: what follows is housekeeping, and a failure in it is
    // logged and counted as an error of the run, never reported as a second result. Copies left
    // unpruned are pruned by the next run.
    try {
        operation->ChangeOpType(BackupCleanup);
        stepStarted = std::chrono::steady_clock::now();
        DeleteOldBackupDatabases(kKeepDatabasesAfterBackup, backupGUID.GetString(), operation->backupID,
                                 operation->logBackupID);
        NoteRunStep("old database copies pruned", stepStarted);
        chunkValidationNeeded = disk->CanRunValidation() && backupDB.HasIncompleteChunkValidations();
    } catch (CVException& e) {
        operation->errorCount++;
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                               "Backup: the run completed, but old copies of the vault database could not be pruned");
    }
    SetGarbageCollectionFlag();
    VelmorLogger* logger = disk->GetLogger();
    if (logger != nullptr && VelmorLogger::WantToLog(Backup)) {
        logger->LogOperation(operation->logBackupID, Backup, BucketNameOf(disk).GetString(), "Overall backup", 0, 0,
                             stepStart, static_cast<int32_t>(Now() - stepStart), "OK", "");
    }
}

void BlockBackupManager::FinishBackupSearchWork(BackupOperationRunBackup* operation)
{
    try {
        if (operation->fileBlockAuditRan) {
            operation->ChangeOpType(BlockBackup);
            FinishFileBlockAudit();
        }
        // A run that ended before its search began has nothing attached.
        if (backupDB.IsBackupSearchDBAttached()) {
            backupDB.DetachBackupSearchDB();
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Backup Vault: Detach Backup Search DB failed");
    }
}

int BlockBackupManager::RunUserScript(BackupJobConfig* job, const CStr& script, const char* what)
{
    if (!job->scriptsEnabled.value || script.IsEmpty()) {
        return 0;
    }
    VELMOR_DEBUG_PRINT(3, "Backup Vault: running the %s script", what);
    int status = ExecuteScriptUTF8(script.GetString());
    if (status != 0) {
        VELMOR_DEBUG_PRINT(3, "Backup Vault: the %s script ended with status %d", what, status);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// The search

void BlockBackupManager::RunBackupSearch()
{
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    BackupJobConfig* job = operation->backupJobConfig;
    if (job == nullptr) {
        CV_THROW(xAssertFailed, "operation->backupJobConfig != NULL");
    }
    // The database's lock from the attachment to the end, so the search's transaction and its
    // rollback are never interleaved with another thread's use of the connection.
    VAutoMutex lock(&backupDB);
    DeleteBackupSearchDB();
    backupDB.AttachBackupSearchDB(GetBackupSearchDBPath().GetString());

    bool inTransaction = false;
    std::unique_ptr<BlockBackupSearchData> search;
    try {
        if (backupState != bsIdle) {
            CV_THROW(xAssertFailed, "backupState == bsIdle");
        }
        backupState = bsSearching;
        AddMountPointExclusions(GlobalSettingsOf(disk), job);
        backupDB.GenerateUnvisitedDirectories(operation->backupJobID);

        search.reset(new BlockBackupSearchData(backupDB, job, operation, operation->backupJobID));
        operation->ChangeOpType(BackupSearch);
        operation->SetProgressPointers(&search->totalBytes, nullptr);

        backupDB.BeginTransaction();
        inTransaction = true;
        for (BackupDirectoryConfig* folder = job->backupDirectories.BeginIteration(); folder != nullptr;
             folder = job->backupDirectories.NextItem(folder)) {
            const CStr path = folder->directoryName.value;
            bool connected = false;
            try {
                BackupUtil::ConnectIfNetworkShare(path.GetString(), job, connected);
                if (IsNetworkShare(path) && !IsDirectoryOnline(path.GetString(), false)) {
                    // An unreachable share says nothing about its files: they stay current.
                    CVException missing =
                        CreateCVException(xMissingDirectory, "Directory is missing or empty: %s", "xMissingDirectory",
                                          __FILE__, __LINE__, "", path.GetString());
                    VELMOR_DEBUG_EXCEPTION(1, ExceptionInformational, missing,
                                           "Backup Search: Skipping empty or missing backup directory");
                    backupDB.MarkDirectoryAndSubDirectoriesVisited(WithoutTrailingSlash(path).GetString());
                } else {
                    search->directoryConfig = folder;
                    BackupDirectorySearch walk(folder, false);
                    if (!walk.EnumerateFiles(search.get(), true, nullptr, false, true, true, true)) {
                        CV_THROW(xOperationAborted, "The backup search was cancelled");
                    }
                }
            } catch (CVException& e) {
                job->backupDirectories.CancelIteration();
                if (connected) {
                    RevertNetworkUserToSelf();
                }
                CV_RETHROW(e);
            }
            if (connected) {
                RevertNetworkUserToSelf();
            }
        }
        search->MarkMissingDirectoriesDeleted();
        backupDB.CommitTransaction();
        inTransaction = false;

        operation->rawUploadSize = search->changedBytes;
        operation->SetProgressPointers(&operation->processedBytes, &operation->rawUploadSize);
        operation->rawBackupSize = search->totalBytes;
        operation->totalFileCount = search->totalFiles;
        operation->totalPlainFileCount = search->totalPlainFiles;
        backupState = bsSearchComplete;
    } catch (CVException& e) {
        // The search data goes with this frame: the report must not read its counter any more.
        operation->SetProgressPointers(&operation->processedBytes, &operation->rawUploadSize);
        if (inTransaction) {
            backupDB.RollbackTransaction();
        }
        // The search database stays attached: each caller detaches it once, after success or
        // failure alike (a second detach fails with "no such database" and warned of nothing real).
        backupState = bsIdle;
        CV_RETHROW(e);
    }
}

void BlockBackupManager::AddMountPointExclusions(GlobalConfig* global, BackupJobConfig* job)
{
    if (global == nullptr || job == nullptr) {
        return;
    }
    const PlatformVersion platform = GetPlatform();
    for (BucketConfig* bucket = global->buckets.BeginIteration(); bucket != nullptr;
         bucket = global->buckets.NextItem(bucket)) {
        if (!bucket->networkDrive.IsEnabled(platform)) {
            continue;
        }
        CStr mount = bucket->networkDrive.Get(platform);
        if (platform == 1) {
            mount += "*";
        } else if (platform == 0) {
            mount += ":\\*";
        }
        for (BackupDirectoryConfig* folder = job->backupDirectories.BeginIteration(); folder != nullptr;
             folder = job->backupDirectories.NextItem(folder)) {
            folder->excludeDirectoriesWildcard.values.Append(mount);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Retirement, completion and abort

void BlockBackupManager::RemoveOldFiles()
{
    if (backupState != bsFileBackup) {
        CV_THROW(xAssertFailed, "backupState == bsFileBackup");
    }
    backupState = bsRemovingOldFiles;
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    backupDB.StartFileBlockCleanup();
    const int32_t futureIndex = CalculateFutureCleanupIndex(
        Now(), operation->backupJobConfig->archiveCleanupConfig.archiveDuration.value, gcOffset);
    VelmorLogger* logger = disk != nullptr ? disk->GetLogger() : nullptr;
    const CStr bucketName = BucketNameOf(disk);

    int64_t lastEntry = 0;
    BackupSearchFile found;
    while (backupDB.GetNextBackupSearchFile(lastEntry, BackupFileStatusMissing | BackupFileStatusUpdated, found)) {
        if (found.previousFileID == -1) {
            CV_THROW(xAssertFailed, "foundFile.oldFileID != -1");
        }
        operation->removedFileCount += 1;
        // The old version was last part of the previous backup and may go from that week on.
        backupDB.UpdateFileLastBackupIDandCleanupIndex(found.previousFileID, operation->backupID - 1, futureIndex);
        if (found.status == BackupFileStatusMissing && logger != nullptr) {
            OperationType kind = (found.type & BackupFileTypeDirectory) != 0 ? DeleteDir : DeleteFile;
            logger->LogOperation(operation->logBackupID, kind, bucketName.GetString(),
                                 CombinedPath(found.path, found.fileName).GetString(), found.size, 0, Now(), 0, "OK",
                                 "");
        }
    }
    backupDB.FileBlockCleanupForLastBackup(operation->backupID - 1);
    backupDB.FinishFileBlockCleanup();
    backupState = bsRemovalComplete;
}

void BlockBackupManager::CompleteBackup()
{
    if (backupState != bsFileBackup && backupState != bsRemovalComplete) {
        CV_THROW(xAssertFailed, "backupState == bsFileBackup || backupState == bsRemovalComplete");
    }
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    backupDB.UpdateBackupState(operation->backupID, BackupStateComplete);
    backupState = bsIdle;
}

void BlockBackupManager::AbortBackup()
{
    BackupOperationRunBackup* operation = nullptr;
    try {
        operation = CurrentBackupOperation();
        chunkManager.AbortUploads();
        if (operation->backupID != -1) {
            RollbackFailedBackup(operation->backupID);
        }
    } catch (CVException& e) {
        // The record stays incomplete; opening the database rolls it back then.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup Vault: the failed backup could not be rolled back");
    }
    backupState = bsIdle;
    if (operation != nullptr && operation->backupJobConfig != nullptr) {
        RunUserScript(operation->backupJobConfig, operation->backupJobConfig->failureBackupScript.value, "failure");
    }
}

// ---------------------------------------------------------------------------------------------
// The preview search

void BlockBackupManager::ExecuteBackupSearch(BackupOperationRunBackupSearch* operation)
{
    try {
        BackupJobConfig* job = CheckRunCanStart(operation->backupJobConfig);
        operation->backupJobID =
            backupDB.GetBackupJobIDFromGUID(job->backupJobGUID.value.GetString(),
                                            static_cast<int32_t>(job->archiveCleanupConfig.archiveDuration.value));
        RunBackupSearch();

        std::unique_ptr<BackupThreadSearchData> files(new BackupThreadSearchData(nullptr, false));
        std::unique_ptr<DeletedFileList> deletions(
            new DeletedFileList(bucketID, static_cast<int>(job->backupJobID.value)));
        int64_t lastEntry = 0;
        BackupSearchFile found;
        while (backupDB.GetNextBackupSearchFile(lastEntry, 7, found)) {
            const bool isDirectory = (found.type & BackupFileTypeDirectory) != 0;
            if (found.status == BackupFileStatusMissing) {
                deletions->AddDeletedFile(CombinedPath(found.path, found.fileName).GetString(), isDirectory);
                continue;
            }
            FileStatus status = found.status == BackupFileStatusNew ? FileStatusNew : FileStatusModified;
            if (files->AddFile(found.path.GetString(), found.path.GetString(), found.fileName.GetString(), found.size,
                               0, 0, status, SyncDirectionUpload, false, isDirectory) == nullptr) {
                CV_THROW(xFailed, "The backup search's file list could not grow");
            }
        }
        if (operation->events != nullptr) {
            // The sink owns both lists from here on.
            operation->events->OnBackupFileList(files.release(), deletions.release(), bucketID,
                                                static_cast<int>(job->backupJobID.value), operation->requestID);
        }
        try {
            backupDB.DetachBackupSearchDB();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(5, ExceptionInformational, e,
                                   "Could not detatch DB. Backup search was probably cancelled.");
        }
    } catch (CVException& e) {
        if (!e.HasNestedException(xOperationAborted)) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup search failed");
        }
        // A search database left attached would refuse the next search's attachment.
        try {
            backupDB.DetachBackupSearchDB();
        } catch (CVException& detachFailure) {
            VELMOR_DEBUG_EXCEPTION(5, ExceptionInformational, detachFailure,
                                   "Could not detatch DB. Backup search was probably cancelled.");
        }
    }
    backupState = bsIdle;
}
