// The vault engine as a whole: construction and shutdown, opening a vault with its ownership
// check, the local database files, the operation queue and its thread, the task interface and
// the statistics query (BlockBackupManager.h). The database transfers are in
// BlockBackupManagerTransfer.cpp.
#include "BlockBackupManager.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "BackupDatabaseInfo.h"
#include "BackupOperationEvent.h"
#include "BackupVaultInfo.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneBase.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"
#include "VelmorTime.h"

namespace {

// Enough blocks waiting that the reader keeps going through a run of small files and the
// largest block (1.5 MB) several times over, little beside the run's other buffers.
const int64_t kDefaultReadAheadBytes = 8 * 1024 * 1024;

// The vault GUID becomes part of local file names: it must be one plain name part.
bool IsPlainNamePart(const CStr& name)
{
    // An empty name would leave only the file suffix, the leading dot covers the names . and .. as
    // well as hidden files, and a slash could lead out of the cache folder. Bytes from 0x80 up
    // pass; the cast keeps them from counting as negative and so as below 0x20.
    const char* text = name.GetString();
    if (text[0] == '\0' || text[0] == '.') {
        return false;
    }
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '/' || *c == '\\' || static_cast<unsigned char>(*c) < 0x20) {
            return false;
        }
    }
    return true;
}

// The files SQLite keeps beside a database. A journal or write-ahead log left beside a path (by
// a process that was killed) is taken for the next database's own at that path and played back
// into it, writing the old database's pages into the new one: whenever a database file is
// removed or set aside, these go with it.
const char* const kSideFileSuffixes[] = {"-journal", "-wal", "-shm"};

void DeleteSideFiles(const CStr& path)
{
    // The results are dropped: a missing side file counts as deleted, and one that cannot be
    // removed does not fail the caller.
    for (const char* suffix : kSideFileSuffixes) {
        BlockBackupManager::DeleteFileByRename(path + suffix);
    }
}

GlobalConfig* GlobalSettings(CorvaneBase* disk)
{
    BucketConfig* bucket = disk != nullptr ? disk->GetRunningConfiguration() : nullptr;
    if (bucket == nullptr || bucket->parent == nullptr) {
        CV_THROW(xAssertFailed, "disk->GetRunningConfiguration() != NULL");
    }
    return bucket->parent;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and shutdown

BlockBackupManager::BlockBackupManager()
    : AsyncThread("BlockBackupManager"), chunkManager(backupDB), backupConstants(&backupConstantsV2),
      lastActivityTime(Now()), operationSemaphore(0)
{
    // Compressing and encrypting blocks is most of a first backup's work: one worker a core the
    // service may run on. A service held to fewer cores than the machine has would otherwise run
    // more workers than cores, and they would take turns with the operation thread that feeds
    // them.
    const int cores = UsableCores();
    // At most 16 workers: 24 usable cores give 16, and 4 give 4. With a single core the count is
    // 0, since a worker would only compete with the operation thread.
    chunkManager.SetEncodeThreads(cores > 1 ? std::min(cores, 16) : 0);
    // Reading, cutting and digesting the next files overlaps the operation thread's own work
    // (deduplication, rows) once there is a second core to run it.
    readAheadBytes = cores > 1 ? kDefaultReadAheadBytes : 0;
    // Last, because the operation thread may run at once and use the members set above.
    StartAsyncThread(true);
}

BlockBackupManager::~BlockBackupManager()
{
    try {
        Shutdown();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Vault engine shutdown failed");
    }
    // Posted by a caller outside the operation thread (the operation thread waits for its own).
    WaitForEventPost();
}

// Stops the statistics thread first and the operation thread second, and then empties the queue.
// The joinable flag is cleared after the join, so a second call does not join the same thread
// twice.
void BlockBackupManager::Shutdown()
{
    if (statsThreadJoinable) {
        if (statsQueryRunning.load()) {
            backupDB.Interrupt();
        }
        pthread_join(statsThread, nullptr);
        statsThreadJoinable = false;
        statsQueryRunning = false;
    }
    // The stop request goes first, so that no further operation starts while the current one is
    // being cancelled. The wait comes last, since it lasts until the running operation has
    // returned.
    ShutdownAsyncThread();
    CancelCurrentOperation();
    WaitForAsyncShutdown();
    // Work that never started is dropped, not run.
    operationQueue.Clear(true);
}

void BlockBackupManager::ShutdownAsyncThread()
{
    {
        VAutoMutex lock(&operationMutex);
        // Set under the mutex: the thread checks the request under it before it runs an
        // operation, so no operation starts after this.
        AsyncThread::ShutdownAsyncThread();
        if (activeOperation != nullptr) {
            activeOperation->cancelled = true;
        }
    }
    // Wakes a thread that is waiting for work; without this post an idle thread would stay in Wait
    // and the shutdown would not end.
    operationSemaphore.Post();
}

// ---------------------------------------------------------------------------------------------
// Opening a vault

void BlockBackupManager::OpenBackup(CorvaneBase* openDisk, CStr guid, OpenBackupMode mode)
{
    UpdateLastActivityTime();
    if (guid.IsEmpty()) {
        CV_THROW(xAssertFailed, "!backupGUID.IsEmpty()");
    }
    if (!IsPlainNamePart(guid)) {
        CV_THROW_FORMAT(xInvalidFilename, "Invalid backup vault identifier: %s", guid.GetString());
    }
    if (openDisk == nullptr) {
        CV_THROW(xAssertFailed, "disk != NULL");
    }
    backupGUID = guid;
    disk = openDisk;
    BucketConfig* bucket = disk->GetRunningConfiguration();
    bucketID = bucket != nullptr ? bucket->bucketID.value : 0;
    chunkManager.SetCorvane(disk);
    chunkManager.SetBackupGUID(backupGUID.GetString());

    // The create mode finishes here. The other three end in OpenNewestLocalBackupDB, which queues
    // a download or a check, so the opening goes on in the operation thread after this method
    // returns.
    try {
        switch (mode) {
        case OpenBackupCreate:
            CreateNewVault();
            break;
        case OpenBackupTakeOver:
            CheckVaultOwnership(true);
            OpenNewestLocalBackupDB();
            break;
        case OpenBackupCheckOwner:
            CheckVaultOwnership(false);
            OpenNewestLocalBackupDB();
            break;
        case OpenBackupNoCheck:
            OpenNewestLocalBackupDB();
            break;
        default:
            CV_THROW(xAssertFailed, "mode >= 0 && mode <= 3");
        }
    } catch (CVException& e) {
        openProgress = -1;
        CV_RETHROW(e);
    }
}

void BlockBackupManager::CreateNewVault()
{
    // Fetched first, so that a missing configuration throws before anything is written to the
    // disk.
    GlobalConfig* settings = GlobalSettings(disk);
    disk->WriteBackupDatabase(backupGUID.GetString(), 0, 0, BackupDatabaseTypeDatabase, 0, nullptr, nullptr, 0);
    CStr machineKey = GetMachineKey();
    disk->WriteBackupInfo(backupGUID.GetString(), settings->configGUID.value.GetString(), machineKey.GetString(),
                          settings->computerName.value.GetString(), Now(), nullptr, nullptr, nullptr);
    // A file left from an earlier vault with the same GUID would otherwise be opened as this one's
    // database.
    DeleteLocalBackupDB();
    OpenLocalBackupDB();
    openProgress = 100;
}

// Finds the vault in the disk's list and compares both the configuration GUID and the machine key.
// A match on one alone is not enough, so a configuration copied to a second computer with another
// key does not pass as the owner. With takeOver a mismatch rewrites the description instead of
// throwing.
void BlockBackupManager::CheckVaultOwnership(bool takeOver)
{
    if (backupGUID.IsEmpty()) {
        CV_THROW(xAssertFailed, "!backupGUID.IsEmpty()");
    }
    if (disk == nullptr) {
        CV_THROW(xAssertFailed, "disk != NULL");
    }
    BackupVaultInfoList* vaults = nullptr;
    try {
        GlobalConfig* settings = GlobalSettings(disk);
        vaults = disk->GetBackupVaultList();
        BackupVaultInfo* entry = nullptr;
        if (vaults != nullptr) {
            for (BackupVaultInfo* item = vaults->BeginIteration(); item != nullptr; item = vaults->NextItem(item)) {
                if (entry == nullptr && item->backupGUID == backupGUID) {
                    entry = item;
                }
            }
        }
        if (entry == nullptr) {
            CV_THROW(xMissingBackupVault, "The configured Backup Vault was not found");
        }
        CStr machineKey = GetMachineKey();
        bool ours = entry->configGUID == settings->configGUID.value && entry->machineID == machineKey;
        // On a takeover the entry's own time stamp is written back, so changing the owner does not
        // change it, and the old owner's three values are passed along to name the description
        // being replaced.
        if (!ours) {
            if (!takeOver) {
                CV_THROW(xBackupVaultMismatch, "The configured Backup Vault is being used by a different computer");
            }
            // The new description object first, then the old one goes (inside WriteBackupInfo):
            // a failure in between leaves the vault registered, never unregistered.
            disk->WriteBackupInfo(backupGUID.GetString(), settings->configGUID.value.GetString(),
                                  machineKey.GetString(), settings->computerName.value.GetString(), entry->timeStamp,
                                  entry->configGUID.GetString(), entry->machineID.GetString(),
                                  entry->computerName.GetString());
        }
        DeleteBackupVaultList(vaults);
    } catch (CVException& e) {
        DeleteBackupVaultList(vaults);
        CV_RETHROW(e);
    }
}

// Compares the newest backup listed on the disk with the last one in the local file and picks one
// of three ways: keep the local file and queue a check, replace it by a download when it is
// behind, or set it aside and download when it is damaged.
void BlockBackupManager::OpenNewestLocalBackupDB()
{
    int32_t newest = -1;
    BackupDatabaseInfoList* databases = disk->GetBackupDatabases(backupGUID.GetString());
    if (databases != nullptr) {
        for (BackupDatabaseInfo* item = databases->BeginIteration(); item != nullptr;
             item = databases->NextItem(item)) {
            if (item->vaultGUID == backupGUID && item->backupID > newest) {
                newest = item->backupID;
            }
        }
        DeleteBackupDatabaseList(databases);
    }
    // Raises the shared index but does not lower it. A failed exchange reloads the known value:
    // with newest 7 and known 5, a store of 8 by another thread in between makes known 8 and ends
    // the loop.
    int32_t known = newestDatabaseIndex.load();
    while (known < newest && !newestDatabaseIndex.compare_exchange_weak(known, newest)) {
    }

    int32_t lastBackupID = -1;
    try {
        OpenLocalBackupDB();
        lastBackupID = backupDB.GetLastBackupID();
    } catch (CVException& e) {
        const int code = backupDB.GetLastErrorCode();
        CloseLocalBackupDB();
        // The local file may hold a completed backup that is not uploaded yet: only damage in
        // the file gives it up for a download. A failure of this computer (no descriptor left,
        // a full disk, a lock) fails the open and keeps the file for the next attempt.
        if (!BackupDB::IsDamagedFileResult(code)) {
            CStr message;
            message.Format("The backup vault database could not be opened because of a problem on this computer (%s). "
                           "It was kept. Make sure the cache folder has free space and can be read and written, "
                           "then open the backup vault again.",
                           e.errorDetails.GetString());
            CV_THROW_NESTED(xDatabaseFailure, e, message.GetString());
        }
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                               "Failed to open local copy of backup database. Attempting to redownload.");
        RenameBadLocalBackupDB();
        AddAsyncOperation(new BackupOperationDownloadBackupDB(newest), true);
        return;
    }
    // Local 11 against listed 12 means that the disk has a newer backup, so the local file is
    // discarded. Equal or higher stays: a local 13 may be a completed backup that has not been
    // uploaded.
    if (lastBackupID < newest) {
        CloseLocalBackupDB();
        DeleteLocalBackupDB();
        AddAsyncOperation(new BackupOperationDownloadBackupDB(newest), true);
        return;
    }
    openProgress = 50;
    AddAsyncOperation(new BackupOperationVerifiyBackupDB(newest), true);
}

// ---------------------------------------------------------------------------------------------
// The local database

CStr BlockBackupManager::GetCacheFolder()
{
    BucketConfig* bucket = disk != nullptr ? disk->GetRunningConfiguration() : nullptr;
    if (bucket == nullptr) {
        CV_THROW(xAssertFailed, "disk->GetRunningConfiguration() != NULL");
    }
    return bucket->GetBucketCacheDirectory();
}

// Nothing is put between folder and GUID, so GetBucketCacheDirectory must return a path that ends
// in a separator. IsPlainNamePart in OpenBackup has made sure that the GUID adds no folder of its
// own.
CStr BlockBackupManager::GetBackupDBPath()
{
    return CStr::FormatStatic("%s%s-backup.db", GetCacheFolder().GetString(), backupGUID.GetString());
}

CStr BlockBackupManager::GetBackupSearchDBPath()
{
    return CStr::FormatStatic("%s%s-search.db", GetCacheFolder().GetString(), backupGUID.GetString());
}

// Opens the file and brings it to a usable state in a fixed order: cleanup offset, rollback of
// unfinished backups, cleanup index, format version. It throws if a database is already open, so a
// caller must close that one first.
void BlockBackupManager::OpenLocalBackupDB()
{
    if (backupDB.IsOpen()) {
        CV_THROW(xAssertFailed, "!backupDB.IsOpen()");
    }
    CStr path = GetBackupDBPath();
    backupDB.Open(path.GetString());
    backupState = bsIdle;

    try {
        // The offset first: the rollback below stores a cleanup index, which depends on it.
        int64_t offset = backupDB.GetIntKeyValue("gcoffset", -1);
        if (offset == -1) {
            // The random offset, from 0 to one second less than a week, shifts where this vault's
            // cleanup weeks begin, so vaults with different offsets become due at different
            // moments. It is stored because a new value at each open would move the week
            // boundaries.
            offset = GetRandomInt() % static_cast<uint32_t>(kSecondsPerWeek);
            backupDB.SetIntKeyValue("gcoffset", offset);
        }
        gcOffset = static_cast<int32_t>(offset);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }

    int32_t incomplete = -1;
    // Each pass rolls one backup back and marks it as such, which lets the next call find another
    // or end the loop. RollbackFailedBackup also writes lastgcindex, so that key is read only
    // after the loop.
    while (backupDB.CheckIncompleteBackup(incomplete)) {
        RollbackFailedBackup(incomplete);
    }

    try {
        int64_t lastIndex = backupDB.GetIntKeyValue("lastgcindex", 0);
        // A vault without a stored index starts at the current week, so its first cleanup becomes
        // due when the index next advances and not at once.
        if (lastIndex == 0) {
            lastIndex = GetCurrentCleanupIndex();
            backupDB.SetIntKeyValue("lastgcindex", lastIndex);
        }
        lastGCIndex = static_cast<int32_t>(lastIndex);

        int64_t version = backupDB.GetIntKeyValue("constantsversion", 0);
        if (version == 0) {
            version = 2;
            backupDB.SetIntKeyValue("constantsversion", version);
        } else if (version == 1 || version == 2) {
            struct stat info;
            int64_t dbSize = stat(path.GetString(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
            BlockBackupConstants& inForce =
                version == 1 ? static_cast<BlockBackupConstants&>(backupConstantsV1) : backupConstantsV2;
            // A version 1 database that has reached its limit moves to version 3: a file of 3 GiB
            // is past the 2 GiB limit and below the 2 TiB one, so 3 is stored and used from then
            // on.
            if (dbSize >= inForce.GetMaxDbSizeSupported()) {
                if (dbSize >= backupConstantsV3.GetMaxDbSizeSupported()) {
                    CV_THROW(xAssertFailed, "dbSize < backupConstantsV3.GetMaxDbSizeSupported()");
                }
                version = 3;
                backupDB.SetIntKeyValue("constantsversion", version);
            }
        }
        if (version == 1) {
            backupConstants = &backupConstantsV1;
        } else if (version == 2) {
            backupConstants = &backupConstantsV2;
        } else {
            backupConstants = &backupConstantsV3;
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// The steps run in one transaction under the database's lock, so an error in the middle leaves the
// backup still marked as incomplete, and the next OpenLocalBackupDB tries the rollback again.
void BlockBackupManager::RollbackFailedBackup(int32_t backupID)
{
    VAutoMutex lock(&backupDB);
    backupDB.BeginTransaction();
    try {
        backupDB.UpdateBackupState(backupID, BackupStateRolledBack);
        backupDB.StartFileBlockCleanup();
        backupDB.UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(backupID);
        backupDB.FileBlockCleanupForAbortedBackup(backupID);
        backupDB.DeleteFilesForAbortedBackup(backupID);
        backupDB.FinishFileBlockCleanup();
        int32_t index = GetAcceleratedCleanupIndex();
        backupDB.SetIntKeyValue("lastgcindex", index);
        backupDB.CommitTransaction();
        // Copied to memory only after the commit; a transaction that is rolled back must not leave
        // lastGCIndex ahead of the stored key.
        lastGCIndex = index;
    } catch (CVException& e) {
        backupDB.RollbackTransaction();
        CV_RETHROW(e);
    }
}

void BlockBackupManager::CloseLocalBackupDB()
{
    backupDB.Close();
    backupState = bsClosed;
}

// Moves the file to a random name first and deletes it there, so the path is free for a new file
// as soon as the rename succeeds. The temporary name is in the same folder, which keeps the rename
// within one file system. A path that does not exist counts as success.
bool BlockBackupManager::DeleteFileByRename(const CStr& path)
{
    CStr target =
        CStr::FormatStatic("%s.%u-%u.tmp", path.GetString(), GetRandomInt(), static_cast<unsigned int>(Now()));
    if (rename(path.GetString(), target.GetString()) == 0) {
        return unlink(target.GetString()) == 0;
    }
    // Saved at once, because the check for the file may change errno before the debug line prints
    // it.
    int error = errno;
    if (!FileExistsUTF8(path.GetString())) {
        return true;
    }
    VELMOR_DEBUG_PRINT(4, "Could not rename before delete from \"%s\" to \"%s\" (%d)", path.GetString(),
                       target.GetString(), error);
    return false;
}

void BlockBackupManager::DeleteLocalBackupDB()
{
    CStr path = GetBackupDBPath();
    // The side files go only after the database itself is gone: if it cannot be removed, its
    // journal stays with it and can still be used to repair it.
    if (!DeleteFileByRename(path)) {
        CV_THROW(xFileDeleteFailed, "Could not remove backup DB");
    }
    DeleteSideFiles(path);
}

void BlockBackupManager::DeleteBackupSearchDB()
{
    CStr path = GetBackupSearchDBPath();
    if (!DeleteFileByRename(path)) {
        CV_THROW(xFileDeleteFailed, "Could not reset backup search DB");
    }
    DeleteSideFiles(path);
}

void BlockBackupManager::RenameBadLocalBackupDB()
{
    CStr path = GetBackupDBPath();
    CStr bad = CStr::FormatStatic("%s.%u-bad", path.GetString(), static_cast<unsigned int>(Now()));
    if (rename(path.GetString(), bad.GetString()) != 0) {
        VELMOR_DEBUG_PRINT(4, "Could not set the backup database \"%s\" aside (%d)", path.GetString(), errno);
    }
    // After a successful rename nothing is left at the path and this has nothing to do. It matters
    // when the rename failed, since the damaged file would otherwise be in the way of the
    // download.
    DeleteFileByRename(path);
    // The journal and write-ahead log belong with the copy set aside.
    for (const char* suffix : kSideFileSuffixes) {
        // The copy gets the same suffixes, so SQLite still finds the journal beside it. A side
        // file that cannot be moved is deleted, or it would be played back into the next database.
        CStr side = path + suffix;
        if (FileExistsUTF8(side.GetString()) && rename(side.GetString(), (bad + suffix).GetString()) != 0) {
            DeleteFileByRename(side);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Queueing

void BlockBackupManager::AddAsyncOperation(BackupOperation* operation, bool urgent)
{
    // Takes ownership: the operation thread deletes the operation after running it. The item is
    // queued before the post, since a thread woken first could find an empty queue, go back to
    // waiting and leave the item there until the next post.
    if (urgent) {
        operationQueue.PutFront(operation);
    } else {
        operationQueue.PutRear(operation);
    }
    operationSemaphore.Post();
}

uint32_t BlockBackupManager::QueueBackupOperation(BackupJobConfig* job)
{
    BackupOperation* operation = new BackupOperationRunBackup(job);
    // Read before queueing: once queued, the operation may run and be deleted by the operation
    // thread before this method returns. The other Queue methods keep the same order.
    uint32_t id = operation->GetOperationID();
    AddAsyncOperation(operation, false);
    return id;
}

uint32_t BlockBackupManager::QueueBackupSearchOperation(BackupJobConfig* job, BackupJobEvents* events, int requestID)
{
    BackupOperation* operation = new BackupOperationRunBackupSearch(job, events, requestID);
    uint32_t id = operation->GetOperationID();
    AddAsyncOperation(operation, false);
    return id;
}

uint32_t BlockBackupManager::QueueGarbageCollectionOperation(BackupJobConfigList* jobs)
{
    // Cleared when the work is queued, not when it is done; SetGarbageCollectionFlag raises it
    // again while lastGCIndex is behind the current week.
    gcNeeded = false;
    BackupOperation* operation = new BackupOperationGarbageCollection(jobs);
    uint32_t id = operation->GetOperationID();
    AddAsyncOperation(operation, false);
    return id;
}

uint32_t BlockBackupManager::QueueOptimizationOperation(BackupJobConfigList* jobs)
{
    gcNeeded = false;
    BackupOperationGarbageCollection* operation = new BackupOperationGarbageCollection(jobs);
    operation->isOptimization = true;
    uint32_t id = operation->GetOperationID();
    AddAsyncOperation(operation, false);
    return id;
}

uint32_t BlockBackupManager::QueueCleanupChunkValidationOperation(CStr vaultGUID)
{
    chunkValidationNeeded = false;
    BackupOperation* operation = new BackupOperationCleanupChunkValidation(vaultGUID);
    uint32_t id = operation->GetOperationID();
    AddAsyncOperation(operation, false);
    return id;
}

uint32_t BlockBackupManager::QueueRestoreOperation(RestoreFileList* list)
{
    BackupOperation* operation = new BackupOperationRestore(list);
    uint32_t id = operation->GetOperationID();
    AddAsyncOperation(operation, false);
    return id;
}

// ---------------------------------------------------------------------------------------------
// The operation thread

void BlockBackupManager::ExecuteAsyncThread()
{
    while (!AsyncShutdownRequested()) {
        // One post stands for one queued operation, so a pass takes at most one. The request is
        // checked again after the wait because ShutdownAsyncThread posts merely to wake the
        // thread.
        operationSemaphore.Wait();
        if (AsyncShutdownRequested()) {
            return;
        }
        // The operation leaves the queue and becomes the active one under one lock, so that
        // whoever looks at the queue and then at the active operation never finds the engine
        // idle while it holds work.
        BackupOperation* operation = nullptr;
        {
            VAutoMutex lock(&operationMutex);
            if (AsyncShutdownRequested()) {
                // Shutdown began after the wait: what is queued is dropped with the rest.
                return;
            }
            operation = operationQueue.RemoveFirst();
            activeOperation = operation;
        }
        if (operation == nullptr) {
            continue;
        }
        UpdateLastActivityTime();
        // A failure is logged and dropped here, so that one failed operation does not end the
        // thread that the later ones need.
        try {
            if (operationHook != nullptr) {
                operationHook(this, operation, operationHookContext);
            }
            DispatchOperation(operation);
        } catch (CVException& e) {
            ReportEscapedFailure(operation, e);
        } catch (std::exception& e) {
            CVException failure(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", nullptr, e.what());
            ReportEscapedFailure(operation, failure);
        }
        // An operation is over only once its last event has been answered.
        WaitForEventPost();
        {
            // Cleared under the lock before the delete: CancelCurrentOperation and
            // GetActiveOperation use the pointer under the same lock, so they see either a live
            // operation or null.
            VAutoMutex lock(&operationMutex);
            activeOperation = nullptr;
        }
        delete operation;
        UpdateLastActivityTime();
    }
}

void BlockBackupManager::DispatchOperation(BackupOperation* operation)
{
    // A case returns once it has run its operation. A break there means that the object is not of
    // the class its kind calls for, and it ends in the debug line below like an unknown kind.
    OperationType type = operation->GetOpType();
    switch (type) {
    case DownloadBackupDB:
        if (auto* download = dynamic_cast<BackupOperationDownloadBackupDB*>(operation)) {
            ExecuteDownloadAndOpenDatabase(download);
            return;
        }
        break;
    case VerifyDB:
        if (auto* verify = dynamic_cast<BackupOperationVerifiyBackupDB*>(operation)) {
            ExecuteVerifyDatabase(verify);
            return;
        }
        break;

    case BlockBackup:
        if (auto* run = dynamic_cast<BackupOperationRunBackup*>(operation)) {
            ExecuteBackup(run);
            return;
        }
        break;

    case BackupSearch:
        if (auto* search = dynamic_cast<BackupOperationRunBackupSearch*>(operation)) {
            ExecuteBackupSearch(search);
            return;
        }
        break;

    case Restore:
        if (auto* restore = dynamic_cast<BackupOperationRestore*>(operation)) {
            ExecuteRestore(restore);
            return;
        }
        break;

    case BackupCleanup:
        if (auto* cleanup = dynamic_cast<BackupOperationGarbageCollection*>(operation)) {
            ExecuteGarbageCollection(cleanup);
            return;
        }
        break;

    case CleanupChunkValidate:
        if (auto* validation = dynamic_cast<BackupOperationCleanupChunkValidation*>(operation)) {
            FinalizeCleanupChunkValidations(validation);
            return;
        }
        break;
    default:
        break;
    }
    // Backup runs, searches, cleanups, restores and chunk validations are carried out by their
    // own parts of the engine; a kind without one is passed over, visibly.
    VELMOR_DEBUG_PRINT(3, "Backup vault operation of kind %d was not carried out", static_cast<int>(type));
}

void BlockBackupManager::ReportEscapedFailure(BackupOperation* operation, const CVException& failure)
{
    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, failure, "Backup vault operation %u failed", operation->GetOperationID());
    // An open database goes back to idle, so that later operations do not find the state in which
    // the failed one stopped. Without an open database the state stays as it is.
    if (backupDB.IsOpen()) {
        backupState = bsIdle;
    }
}

void BlockBackupManager::SetOperationHookForTesting(OperationHookFunction hook, void* context)
{
    operationHook = hook;
    operationHookContext = context;
}

// ---------------------------------------------------------------------------------------------
// Task interface

void BlockBackupManager::CancelCurrentOperation()
{
    VAutoMutex lock(&operationMutex);
    if (activeOperation != nullptr) {
        activeOperation->CancelOperation();
    }
}

bool BlockBackupManager::IsActive()
{
    VAutoMutex lock(&operationMutex);
    return activeOperation != nullptr;
}

void BlockBackupManager::GetActiveOperation(OperationReport* report)
{
    VAutoMutex lock(&operationMutex);
    if (activeOperation != nullptr) {
        activeOperation->GetOperationReport(report);
    }
}

void BlockBackupManager::GetPendingOperations(OperationReport* report)
{
    // The iteration holds the queue's lock, so the thread cannot take and delete an item
    // meanwhile.
    for (BackupOperation* item = operationQueue.BeginIteration(); item != nullptr;
         item = operationQueue.NextItem(item)) {
        try {
            item->GetOperationReport(report);
        } catch (CVException& e) {
            // An early exit must cancel the iteration, or the queue would stay locked and the
            // operation thread could not take another item.
            operationQueue.CancelIteration();
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Could not report the queued vault operations");
            return;
        }
    }
}

int BlockBackupManager::GetActivityOperationID()
{
    VAutoMutex lock(&operationMutex);
    return activeOperation != nullptr ? static_cast<int>(activeOperation->GetOperationID()) : -1;
}

BackupOperationRunBackup* BlockBackupManager::CurrentBackupOperation()
{
    VAutoMutex lock(&operationMutex);
    // The cast of a null pointer gives null, so having no operation and having one of another kind
    // both throw. The returned pointer outlives the lock but not the operation, so it suits code
    // that runs as part of that operation.
    auto* operation = dynamic_cast<BackupOperationRunBackup*>(activeOperation);
    if (operation == nullptr) {
        CV_THROW(xAssertFailed, "activeOperation != NULL");
    }
    return operation;
}

BackupOperationRestore* BlockBackupManager::CurrentRestoreOperation()
{
    VAutoMutex lock(&operationMutex);
    auto* operation = dynamic_cast<BackupOperationRestore*>(activeOperation);
    if (operation == nullptr) {
        CV_THROW(xAssertFailed, "activeOperation != NULL");
    }
    return operation;
}

// ---------------------------------------------------------------------------------------------
// Queries

uint32_t BlockBackupManager::GetIdleTime()
{
    if (IsActive()) {
        return 0;
    }
    return static_cast<uint32_t>(Now() - lastActivityTime.load());
}

void BlockBackupManager::UpdateLastActivityTime()
{
    lastActivityTime = Now();
}

// Counts weeks since 1970, shifted by this vault's offset. With 604800 seconds to the week, a time
// of 1700000000 gives index 2810 with offset 0 and 2811 with offset 100000.
int32_t BlockBackupManager::GetCurrentCleanupIndex()
{
    return static_cast<int32_t>((Now() + gcOffset) / kSecondsPerWeek);
}

void BlockBackupManager::SetGarbageCollectionFlag()
{
    if (lastGCIndex < GetCurrentCleanupIndex()) {
        gcNeeded = true;
    }
}

// Gives the index of the cleanup week that holds the moment some days ahead. A time of 1700000000,
// 30 days and offset 0 make 1702592000, which divided by 604800 is index 2815. The offset must be
// the vault's gcOffset for the result to be comparable with GetCurrentCleanupIndex.
int32_t BlockBackupManager::CalculateFutureCleanupIndex(long now, int days, int offset)
{
    if (days == -1) {
        return kKeepForeverCleanupIndex;
    }
    uint64_t when = static_cast<uint64_t>(now + static_cast<long>(days) * 86400 + offset);
    return static_cast<int32_t>(when / kSecondsPerWeek);
}

BackupJobConfig* BlockBackupManager::GetBackupConfigForOperationType(BackupOperationRunBackup* operation, int&)
{
    return operation->backupJobConfig;
}

BackupJobConfig* BlockBackupManager::GetBackupConfigForOperationType(BackupOperationGarbageCollection* operation,
                                                                     int& jobCount)
{
    BackupJobConfigList* jobs = operation->backupJobList;
    // A missing list gives 0 here, where GetEventBackupJob leaves 1. With two or more jobs there
    // is no single one to name, so the result is null and the count tells how many there are.
    jobCount = jobs != nullptr ? jobs->Count() : 0;
    return jobs != nullptr && jobs->Count() == 1 ? jobs->GetFirst() : nullptr;
}

BackupJobConfig* BlockBackupManager::GetBackupConfigForOperationType(BackupOperationCleanupChunkValidation*, int&)
{
    return nullptr;
}

BackupJobConfig* BlockBackupManager::GetBackupConfigForOperationType(BackupOperationRestore*, int&)
{
    return nullptr;
}

void BlockBackupManager::SendOperationEvent(BackupOperation* operation, const char* category, const char* state,
                                            const char* text)
{
    // Waits for the background events first, so this event cannot overtake one that was queued
    // earlier.
    WaitForEventPost();
    BackupOperationEvent::Send(disk, backupGUID.GetString(), operation, category, state, text);
}

void BlockBackupManager::SendOperationEventInBackground(BackupOperation* operation, const char* category,
                                                        const char* state, const char* text)
{
    BackupEventPost post;
    if (!BackupOperationEvent::Prepare(disk, backupGUID.GetString(), operation, category, state, text, post)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(eventLock);
        eventQueue.push_back(post);
        // A poster that is running will find the new event, since it looks at the queue again
        // under this lock before it clears eventPosting. Otherwise this call claims the role by
        // setting the flag, and later callers see it.
        if (eventPosting) {
            return;
        }
        eventPosting = true;
    }
    // The poster before has left (it cleared eventPosting on its way out).
    if (eventPoster.joinable()) {
        // Assigning to a thread object that is still joinable would end the process, so the
        // finished one is joined first.
        eventPoster.join();
    }
    try {
        eventPoster = std::thread(&BlockBackupManager::PostQueuedEvents, this);
    } catch (std::system_error&) {
        // No thread: the events go now, as they always did.
        PostQueuedEvents();
    }
}

void BlockBackupManager::PostQueuedEvents()
{
    std::unique_lock<std::mutex> lock(eventLock);
    while (!eventQueue.empty()) {
        const BackupEventPost post = eventQueue.front();
        eventQueue.pop_front();
        // The lock is open during the request, so other threads can queue events meanwhile; the
        // event was copied out before, so changes to the queue do not touch it.
        lock.unlock();
        BackupOperationEvent::Post(post);
        lock.lock();
    }
    // Cleared under the same lock as the test for an empty queue. Otherwise an event queued in
    // between would rely on a poster that no longer looks, and would stay unsent.
    eventPosting = false;
    eventsPosted.notify_all();
}

void BlockBackupManager::WaitForEventPost()
{
    {
        std::unique_lock<std::mutex> lock(eventLock);
        eventsPosted.wait(lock, [this] { return !eventPosting; });
    }
    if (eventPoster.joinable()) {
        eventPoster.join();
    }
}

// ---------------------------------------------------------------------------------------------
// Statistics query

bool BlockBackupManager::AsyncQueryBackupStats(bool start, BackupStats& out)
{
    // Used in two steps: a call with start true launches the query and returns false, and later
    // calls with start false return true once, when the finished query is collected into out.
    if (start) {
        if (statsQueryRunning.load()) {
            return false;
        }
        if (statsThreadJoinable) {
            // A finished query that nobody collected.
            pthread_join(statsThread, nullptr);
            statsThreadJoinable = false;
        }
        // Set before the thread starts, because a quick query may clear it again before
        // StartThreadHelper returns; setting it afterwards could leave it true with no query
        // running.
        statsQueryRunning = true;
        int error = StartThreadHelper("backupStatusQueryThread", &statsThread, nullptr, &StatsQueryEntry, this);
        if (error != 0) {
            statsQueryRunning = false;
            VELMOR_DEBUG_PRINT(3, "An error occurred while querying Backup Vault stats: no thread (%d)", error);
        } else {
            statsThreadJoinable = true;
        }
        return false;
    }
    if (statsQueryRunning.load() || !statsThreadJoinable) {
        return false;
    }
    // The join comes before the copy, so the query thread's writes to backupStats are finished and
    // visible here.
    pthread_join(statsThread, nullptr);
    statsThreadJoinable = false;
    out = backupStats;
    return true;
}

void* BlockBackupManager::StatsQueryEntry(void* self)
{
    static_cast<BlockBackupManager*>(self)->RunStatsQuery();
    return nullptr;
}

void BlockBackupManager::RunStatsQuery()
{
    try {
        backupDB.GetBackupStats(backupStats);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "An error occurred while querying Backup Vault stats");
    }
    // Reached after a caught failure too. A flag left true would refuse new queries and keep later
    // calls from collecting a result.
    statsQueryRunning = false;
}
