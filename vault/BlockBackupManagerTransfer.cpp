// The vault engine's database transfers: compressing and uploading the local database as a
// numbered copy and confirming it by listing, downloading, expanding and checking a copy,
// falling back to an older copy when one is damaged, verifying the local copy when a vault is
// opened, the free-space rule of a backup, optimisation and the pruning of old copies.
//
// Not here: the queue, opening a vault and the local files' bookkeeping
// (BlockBackupManager.cpp), the object names and the pieces of a copy (the disk layer).
//
// What a storage failure leaves. The order of the steps keeps one rule: a database copy, local
// or on the disk, is never removed before a copy that replaces it is known to be whole.
//
//     upload      the local database stays in place throughout; the compressed file is a
//                 private temporary. A write whose answer is lost may still have stored the
//                 copy: the listing decides, and a copy listed whole is the upload's success,
//                 so the next upload names it as its base instead of stacking a second copy on
//                 the old base. Anything else fails the run; the next run uploads a new index.
//     download    the copy arrives in a private file, is expanded to another one, and replaces
//                 the local database by one rename (after the old one's "-journal" and
//                 "-wal" are gone, which SQLite would otherwise replay into the new file).
//     pruning     removes old copies only while the copy that supersedes them is listed.
//     damage      a copy is deleted from the disk (so that the vault falls back to another)
//                 only when it is damaged in itself: a failure of this computer while it is
//                 expanded or checked (a full disk, a read error, a lock) keeps it, and damage
//                 seen once is confirmed by a second download and check before the copy goes,
//                 since a transfer can be damaged in a way the disk does not detect. A copy is
//                 never deleted when no other copy would be left to fall back to.
//
// All of it runs on the operation thread, for the active operation, whose kind and progress
// counters it sets so that the monitor sees the phase.
#include "BlockBackupManager.h"

#include <errno.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "BackupDatabaseInfo.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "OperationType.h"
#include "VBz2Archiver.h"
#include "VGzArchiver.h"
#include "VZipArchiver.h"
#include "VelmorArk.h"
#include "VelmorDebug.h"
#include "VelmorHTTP.h"
#include "VelmorPortUnix.h"
#include "VelmorStringUtil.h"
#include "VelmorTime.h"

namespace {

// Progress of an upload: the compressed file being read.
struct BackupDatabaseData {
    BackupDatabaseData(FILE* file, BackupOperation* operation) : file(file), operation(operation) {}

    FILE* file;
    long totalSize = 0;
    long bytesRead = 0;
    BackupOperation* operation;
};

// Progress of a download: the file being written.
struct DatabaseDownloadData {
    FILE* file = nullptr;
    CStr path;
    long bytesReceived = 0;
    long totalLength = 0;
    std::atomic<int32_t>* openProgress = nullptr;
    BackupOperation* operation = nullptr;
};

// The confirmation of an upload: a listing at once and, while the copy is not listed yet (a
// store whose listings lag behind its writes), a pause and another listing, at most this many.
// The pauses start short and double (0.1 s to 3.2 s, 6.3 s in all), so a store that lists the
// copy a moment later costs the run a moment, not a fixed pause.
const unsigned kUploadConfirmFirstPauseMs = 100;
const int kUploadConfirmListings = 7;

// Free space the cache folder must keep beside half the database: the hard and the soft limit.
const int64_t kRequiredFreeSpace = 104857600;
const int64_t kComfortableFreeSpace = 786432000;

bool DefaultFreeSpaceQuery(const char* path, int64_t& freeBytes)
{
    return GetDiskFreeSpaceUTF8(path, freeBytes);
}

BlockBackupManager::FreeSpaceQueryFunction freeSpaceQuery = &DefaultFreeSpaceQuery;

int64_t FileSize(const char* path)
{
    struct stat info;
    if (stat(path, &info) != 0) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

// Whether the disk lists copy `index` of the vault; with `size` >= 0 only when its pieces
// add up to that many bytes. The listing's failures are passed on.
bool IsDatabaseListed(CorvaneBase* disk, const char* vaultGUID, int index, int64_t size)
{
    BackupDatabaseInfoList* databases = disk->GetBackupDatabases(vaultGUID);
    if (databases == nullptr) {
        CV_THROW(xAssertFailed, "NULL != databases");
    }
    bool found = false;
    for (BackupDatabaseInfo* info = databases->BeginIteration(); info != nullptr; info = databases->NextItem(info)) {
        if (info->backupID == index && (size < 0 || info->size == size)) {
            found = true;
        }
    }
    DeleteBackupDatabaseList(databases);
    return found;
}

// Opens the database file at `path` on a connection of its own and runs the quick check.
// True: the file is sound. False: its contents are damaged, `reason` says how. A failure of
// this computer is thrown instead (xDatabaseFailure, the cause nested), as it says nothing
// about the file.
bool CheckDatabaseFile(const char* path, CStr& reason)
{
    BackupDB database;
    try {
        database.Open(path);
        const bool sound = database.QuickCheck(reason);
        database.Close();
        return sound;
    } catch (CVException& e) {
        const int code = database.GetLastErrorCode();
        if (database.IsOpen()) {
            database.Close();
        }
        if (BackupDB::IsDamagedFileResult(code)) {
            reason = e.errorDetails;
            return false;
        }
        CStr message;
        message.Format("The backup vault database %s could not be checked because of a problem on this computer "
                       "(%s). The copy on the online disk was kept. Make sure the cache folder has free space and "
                       "can be read and written, then open the backup vault again.",
                       path, e.errorDetails.GetString());
        CV_THROW_NESTED(xDatabaseFailure, e, message.GetString());
    }
}

// Moves the database file `from` to the local database's place `to` in one rename, after the
// journal and write-ahead log of the file there (SQLite would replay them into the new one).
void ReplaceLocalDatabase(const CStr& from, const CStr& to)
{
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        BlockBackupManager::DeleteFileByRename(to + suffix);
    }
    if (rename(from, to) != 0 || !FileExistsUTF8(to)) {
        remove(from);
        CV_THROW_FORMAT(xOverwriteFailed, "Failed to rename backup database to final name (file in use?): %s",
                        to.GetString());
    }
}

// Removes a database file of this transfer with the side files SQLite may have left beside it.
void RemoveDatabaseFile(const CStr& path)
{
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        remove(path + suffix);
    }
}

// Downloads copy `index` of the vault into a new file at `download.path`. The file is closed
// on every path; a failure is passed on, and the caller removes the file.
void DownloadDatabaseCopy(CorvaneBase* disk, const CStr& vaultGUID, int index, BackupOperation* operation,
                          DatabaseDownloadData& download)
{
    download.file = fopen(download.path, "wb");
    if (download.file == nullptr) {
        const int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open local backup database %s: %s (%d)", download.path.GetString(),
                        strerror(error), error);
    }
    operation->SetProgressPointers(&download.bytesReceived, &download.totalLength);
    try {
        disk->ReadBackupDatabase(vaultGUID, index, 0, &BlockBackupManager::DatabaseDownloadWriter, &download, 0);
    } catch (CVException&) {
        operation->SetProgressPointers(nullptr, nullptr);
        fclose(download.file);
        download.file = nullptr;
        throw;
    }
    operation->SetProgressPointers(nullptr, nullptr);
    const bool written = fclose(download.file) == 0;
    download.file = nullptr;
    if (!written) {
        const int error = errno;
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to write to local backup database %s (%d)", strerror(error), error);
    }
}

// Damage seen once may be the transfer's or this computer's rather than the copy's, and
// deleting the copy can cost the vault its newest index or, beside the empty creation copy,
// its whole index: copy `index` is downloaded again into files of its own, expanded and
// checked. True: damaged again. False: the second download is sound, and `sound` names its
// checked database file, which the caller takes over. A failure of the transfer or of this
// computer confirms nothing and is passed on; the second download's files are removed on every
// path but the sound one.
bool ConfirmCopyDamaged(BlockBackupManager& engine, std::atomic<int32_t>* openProgress, BackupOperation* operation,
                        int index, CStr& sound)
{
    DatabaseDownloadData download;
    download.openProgress = openProgress;
    download.operation = operation;
    // A name of its own: the first download may still lie beside it.
    download.path.Format("%s.%u", engine.GetBackupDBPath().GetString(), GetRandomInt());
    CStr expanded;
    try {
        operation->ChangeOpType(DownloadBackupDB);
        DownloadDatabaseCopy(engine.GetDisk(), engine.GetBackupGUID(), index, operation, download);
        operation->ChangeOpType(DecompressBackupDB);
        try {
            expanded = engine.DecompressBackupDatabase(download.path);
        } catch (CVException& e) {
            if (e.FindNestedException(xFileDecompressFailed) == nullptr) {
                CV_RETHROW(e);
            }
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                                   "A second download of the backup database could not be decompressed either");
            remove(download.path);
            return true;
        }
        remove(download.path);
        download.path.Empty();
        operation->ChangeOpType(VerifyDB);
        CStr reason;
        if (!CheckDatabaseFile(expanded, reason)) {
            VELMOR_DEBUG_PRINT(3, "A second download of the backup database failed its integrity check too: %s",
                               reason.GetString());
            RemoveDatabaseFile(expanded);
            return true;
        }
    } catch (CVException& e) {
        if (download.path.NotEmpty()) {
            remove(download.path);
        }
        if (expanded.NotEmpty()) {
            RemoveDatabaseFile(expanded);
        }
        CV_RETHROW(e);
    }
    sound = expanded;
    return false;
}

}  // namespace

BlockBackupManager::FreeSpaceQueryFunction BlockBackupManager::SetFreeSpaceQueryForTesting(FreeSpaceQueryFunction query)
{
    FreeSpaceQueryFunction previous = freeSpaceQuery;
    freeSpaceQuery = query != nullptr ? query : &DefaultFreeSpaceQuery;
    return previous;
}

// ---------------------------------------------------------------------------------------------
// Compression

CStr BlockBackupManager::CompressBackupDatabase(const char* path, long& progress)
{
    CStr target;
    target.Format("%s.%u", path, GetRandomInt());
    try {
        switch (backupConstants->GetDbCompressionMethod()) {
        case 0:
            VelmorArk::Archive<VZipArchiver>(path, target, progress, PartSize::Auto);
            break;
        case 1:
            VelmorArk::Archive<VGzArchiver>(path, target, progress, PartSize::Auto);
            break;
        case 2:
            VelmorArk::Archive<VBz2Archiver>(path, target, progress, PartSize::Auto);
            break;
        default:
            CV_THROW(xNotImplemented, "Compression method not recognized");
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    return target;
}

CStr BlockBackupManager::DecompressBackupDatabase(const char* path)
{
    CStr target;
    target.Format("%s.%u", path, static_cast<unsigned>(Now()));
    try {
        VelmorArk::UnArchive(path, target);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    return target;
}

// ---------------------------------------------------------------------------------------------
// Upload

bool BlockBackupManager::DatabaseUploadReader(char* buffer, int* count, int size, void* context)
{
    BackupDatabaseData* data = static_cast<BackupDatabaseData*>(context);
    size_t read = fread(buffer, 1, static_cast<size_t>(size > 0 ? size : 0), data->file);
    *count = static_cast<int>(read);
    data->bytesRead += static_cast<long>(read);
    if (data->operation != nullptr && data->operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The backup database upload was cancelled");
    }
    return read > 0;
}

long BlockBackupManager::UploadBackupDatabase(int index, int logBackupID)
{
    BackupOperation* operation = nullptr;
    {
        VAutoMutex lock(&operationMutex);
        operation = activeOperation;
    }
    if (operation == nullptr) {
        CV_THROW(xAssertFailed, "activeOperation != NULL");
    }
    const CStr databasePath = GetBackupDBPath();

    // 1. The check works on the closed file's contents as they are on the disk.
    auto stepStarted = std::chrono::steady_clock::now();
    CloseLocalBackupDB();
    if (!FileExistsUTF8(databasePath)) {
        OpenNewestLocalBackupDB();
        CV_THROW(xBackupDatabaseIntegrityCheck,
                 "Local backup database was deleted outside the program. Reverting to previous backup database.");
    }

    // 2-3. Quick check; a database that cannot even be opened fails it too.
    operation->ChangeOpType(VerifyDB);
    operation->SetProgressPointers(nullptr, nullptr);
    bool passed = false;
    CStr checkText;
    try {
        OpenLocalBackupDB();
        const bool whole = backupDB.QuickCheck(checkText);
        passed = whole && backupDB.HasBackupHistory();
        if (whole && !passed) {
            checkText = "The database holds no backup.";
        }
    } catch (CVException& e) {
        // The local database holds the run that has just been written and nowhere else yet: a
        // failure of this computer (a lock, an I/O error, a full disk) fails the upload and
        // keeps it, so that the next run uploads it; only damage in the file gives it up.
        if (!BackupDB::IsDamagedFileResult(backupDB.GetLastErrorCode())) {
            CloseLocalBackupDB();
            CStr message;
            message.Format("The backup vault database could not be checked before its upload because of a problem "
                           "on this computer (%s). It was kept and will be uploaded by the next backup.",
                           e.errorDetails.GetString());
            CV_THROW_NESTED(xDatabaseFailure, e, message.GetString());
        }
        passed = false;
        checkText = e.errorDetails;
    }
    CloseLocalBackupDB();
    if (!passed) {
        DeleteLocalBackupDB();
        OpenNewestLocalBackupDB();
        CV_THROW_FORMAT(xBackupDatabaseIntegrityCheck,
                        "Local backup database failed integrity check. Reverting to previous backup database. %s",
                        checkText.GetString());
    }

    NoteRunStep("database check", stepStarted);
    long compressProgress = 0;
    long databaseSize = static_cast<long>(FileSize(databasePath));
    CStr compressedPath;
    FILE* compressed = nullptr;
    long sent = 0;
    try {
        // 4. Compression.
        operation->ChangeOpType(CompressBackupDB);
        operation->SetProgressPointers(&compressProgress, &databaseSize);
        stepStarted = std::chrono::steady_clock::now();
        compressedPath = CompressBackupDatabase(databasePath, compressProgress);
        operation->SetProgressPointers(nullptr, nullptr);
        NoteRunStep(CStr::FormatStatic("database compressed (%ld bytes)", databaseSize).GetString(), stepStarted);

        // 5-7. Upload and confirmation.
        operation->ChangeOpType(UploadBackupDB);
        compressed = fopen(compressedPath, "rb");
        if (compressed == nullptr) {
            const int error = errno;
            CV_THROW_FORMAT(xFileOpenFailed, "Failed to open local backup database %s: %s (%d)",
                            compressedPath.GetString(), strerror(error), error);
        }
        BackupDatabaseData data(compressed, operation);
        data.totalSize = static_cast<long>(FileSize(compressedPath));
        operation->SetProgressPointers(&data.bytesRead, &data.totalSize);
        try {
            stepStarted = std::chrono::steady_clock::now();
            sent =
                static_cast<long>(disk->WriteBackupDatabase(backupGUID, index, newestDatabaseIndex.load(), 0,
                                                            data.totalSize, &DatabaseUploadReader, &data, logBackupID));
            NoteRunStep(CStr::FormatStatic("database uploaded (%ld bytes)", data.totalSize).GetString(), stepStarted);
            stepStarted = std::chrono::steady_clock::now();
            VerifyBackupDatabaseUploaded(index);
            NoteRunStep("database upload confirmed", stepStarted);
        } catch (CVException& e) {
            // The write may have stored the copy although its answer never came: then it is the
            // newest copy, and the next upload must name it as its base.
            bool stored = false;
            if (e.code != xOperationAborted) {
                try {
                    stored = IsDatabaseListed(disk, backupGUID, index, data.totalSize);
                } catch (CVException& listing) {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, listing,
                                           "Backup: could not list the backup database copies after a failed upload");
                }
            }
            if (!stored) {
                CV_RETHROW(e);
            }
            VELMOR_DEBUG_EXCEPTION(
                3, ExceptionWarning, e,
                "Backup: the backup database upload reported a failure but the copy is stored whole");
            sent = data.totalSize;
        }
        data.bytesRead = data.totalSize;
        newestDatabaseIndex = index;

        // 8.
        operation->SetProgressPointers(nullptr, nullptr);
        fclose(compressed);
        compressed = nullptr;
        remove(compressedPath);
        OpenLocalBackupDB();
    } catch (CVException& e) {
        // 9. The local database opens again whatever failed.
        operation->SetProgressPointers(nullptr, nullptr);
        if (compressed != nullptr) {
            fclose(compressed);
        }
        if (compressedPath.NotEmpty()) {
            remove(compressedPath);
        }
        if (!backupDB.IsOpen()) {
            try {
                OpenLocalBackupDB();
            } catch (CVException& reopen) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, reopen,
                                       "Backup: could not reopen the local backup database after a failed upload");
            }
        }
        CV_RETHROW(e);
    }
    return sent;
}

void BlockBackupManager::VerifyBackupDatabaseUploaded(int index)
{
    unsigned pauseMs = kUploadConfirmFirstPauseMs;
    for (int listing = 1; !IsDatabaseListed(disk, backupGUID, index, -1); ++listing) {
        if (listing >= kUploadConfirmListings) {
            CV_THROW(xBackupVaultUploadFailed,
                     "Backup vault upload could not be confirmed. It may have been blocked by a network proxy.");
        }
        VELMOR_DEBUG_PRINT(4, "Backup: database copy %d is not listed yet; listing again in %u ms", index, pauseMs);
        ThreadSleepMs(pauseMs);
        pauseMs *= 2;
    }
}

// ---------------------------------------------------------------------------------------------
// Download

void BlockBackupManager::DatabaseDownloadWriter(const char* data, int length, const HTTPDataReceivedContext& context)
{
    DatabaseDownloadData* download = static_cast<DatabaseDownloadData*>(context.userData);
    // The count runs within each object of the copy and wraps to 0 when one is complete.
    download->totalLength = static_cast<long>(context.totalLength);
    if (download->totalLength > 0) {
        download->bytesReceived = (download->bytesReceived + length) % download->totalLength;
        int64_t percent = static_cast<int64_t>(download->bytesReceived) * 100 / download->totalLength;
        if (percent >= 100) {
            percent = 99;
        }
        download->openProgress->store(static_cast<int32_t>(percent));
    }
    if (length > 0 && fwrite(data, 1, static_cast<size_t>(length), download->file) != static_cast<size_t>(length)) {
        const int error = errno;
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to write to local backup database %s (%d)", strerror(error), error);
    }
    if (download->operation != nullptr && download->operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The backup database download was cancelled");
    }
}

void BlockBackupManager::ExecuteDownloadAndOpenDatabase(BackupOperationDownloadBackupDB* operation)
{
    const int index = operation->databaseIndex;
    const CStr databasePath = GetBackupDBPath();
    DatabaseDownloadData download;
    download.openProgress = &openProgress;
    download.operation = operation;
    try {
        // 1.
        VELMOR_DEBUG_PRINT(4, "Verifying Backup Database as the latest version");
        download.path.Format("%s.%u", databasePath.GetString(), static_cast<unsigned>(Now()));

        // 2.
        DownloadDatabaseCopy(disk, backupGUID, index, operation, download);

        // 3.
        operation->ChangeOpType(DecompressBackupDB);
        CStr expanded;
        try {
            expanded = DecompressBackupDatabase(download.path);
        } catch (CVException& e) {
            if (e.FindNestedException(xFileDecompressFailed) == nullptr) {
                // The local side failed (a full disk, a file in the way), not the copy: the
                // copy stays on the disk, and the download is tried again later.
                CV_RETHROW(e);
            }
            const bool canRevert = CanRevertBackup(backupGUID, index);
            CStr sound;
            if (canRevert && !ConfirmCopyDamaged(*this, &openProgress, operation, index, sound)) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                                       "The backup database was damaged on its way; a second download of it is "
                                       "whole");
                expanded = sound;
            } else {
                CStr badArchive = download.path + "-bad-archive";
                rename(download.path, badArchive);
                download.path.Empty();
                if (canRevert) {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e,
                                           "Could not open the backup vault. Some of the data in the vault was "
                                           "invalid. Attempting to repair the data by reverting to a previous vault "
                                           "snapshot.");
                    if (backupDB.IsOpen()) {
                        CloseLocalBackupDB();
                    }
                    DeleteFileByRename(databasePath);
                    disk->DeleteBackupDatabase(backupGUID, index, 0);
                    OpenNewestLocalBackupDB();
                } else {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e,
                                           "Could not open the backup vault. Some of the data in the vault was "
                                           "invalid, and could not be automatically repaired.");
                }
                openProgress = -1;
                return;
            }
        }
        remove(download.path);
        download.path.Empty();

        // 4. One rename replaces the old file, so there is never a moment without a local
        // copy.
        if (backupDB.IsOpen()) {
            CloseLocalBackupDB();
        }
        ReplaceLocalDatabase(expanded, databasePath);

        // 5.
        operation->ChangeOpType(VerifyDB);
        VerifyUncompressedBackupDB(operation);
        OpenLocalBackupDB();

        // 6. A copy that knows less than its number promises (no backup, no file) is not the
        // vault's index.
        if (backupDB.GetLastBackupID() < index && !backupDB.HasBackupHistory() && !backupDB.HasFiles()) {
            CloseLocalBackupDB();
            RenameBadLocalBackupDB();
            disk->DeleteBackupDatabase(backupGUID, index, 0);
            OpenNewestLocalBackupDB();
            CV_THROW(xBackupDatabaseIntegrityCheck,
                     "Failed to open most recent copy of the backup database - reverting to a previous version");
        }

        // 7.
        openProgress = 100;
    } catch (CVException& e) {
        // 8.
        if (e.code != xOperationAborted) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Could not download and open the backup vault database");
        }
        if (download.file != nullptr) {
            fclose(download.file);
        }
        if (download.path.NotEmpty()) {
            remove(download.path);
        }
        openProgress = -1;
    }
}

void BlockBackupManager::VerifyUncompressedBackupDB(BackupOperationDownloadBackupDB* operation)
{
    const int index = operation->databaseIndex;
    const CStr databasePath = GetBackupDBPath();
    CStr checkText;
    // A failure of this computer is passed on from here: the file stays in place and every
    // copy on the disk too, so that opening the vault again can succeed.
    if (CheckDatabaseFile(databasePath, checkText)) {
        return;
    }
    if (CanRevertBackup(backupGUID, index)) {
        CStr sound;
        if (!ConfirmCopyDamaged(*this, &openProgress, operation, index, sound)) {
            VELMOR_DEBUG_PRINT(3,
                               "The backup database failed an integrity check (%s); a second download of it is "
                               "whole and takes its place",
                               checkText.GetString());
            ReplaceLocalDatabase(sound, databasePath);
            return;
        }
        RenameBadLocalBackupDB();
        disk->DeleteBackupDatabase(backupGUID, index, 0);
        OpenNewestLocalBackupDB();
        CV_THROW_FORMAT(xBackupDatabaseIntegrityCheck,
                        "Local backup database failed an integrity check. Attempting to revert to a previous version. "
                        "%s",
                        checkText.GetString());
    }
    CV_THROW_FORMAT(xBackupDatabaseIntegrityCheck,
                    "Local backup database failed an integrity check and could not be reverted to a previous version. "
                    "%s",
                    checkText.GetString());
}

// ---------------------------------------------------------------------------------------------
// Verification of the local copy

void BlockBackupManager::ExecuteVerifyDatabase(BackupOperationVerifiyBackupDB* operation)
{
    const int64_t start = Now();
    CStr checkText;
    bool passed = false;
    operation->SetCheckedDatabase(&backupDB);
    try {
        passed = backupDB.QuickCheck(checkText);
    } catch (CVException& e) {
        if (!BackupDB::IsDamagedFileResult(backupDB.GetLastErrorCode()) && !operation->IsCancelled()) {
            // A failure of this computer says nothing about the file: it is kept (it may hold
            // a backup not uploaded yet) and the open fails.
            operation->SetCheckedDatabase(nullptr);
            CloseLocalBackupDB();
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e,
                                   "The backup vault database could not be checked because of a problem on this "
                                   "computer; it was kept");
            openProgress = -1;
            return;
        }
        passed = false;
        checkText = e.errorDetails;
    }
    operation->SetCheckedDatabase(nullptr);
    if (passed) {
        VELMOR_DEBUG_PRINT(4, "DB verify time: %d", static_cast<int>(SecSince(start)));
        openProgress = 100;
        return;
    }
    if (operation->IsCancelled()) {
        openProgress = 100;
        return;
    }
    CloseLocalBackupDB();
    CVException failure =
        CreateCVException(xBackupDatabaseIntegrityCheck,
                          "Local backup database failed integrity check. Reverting to previous backup "
                          "database. %s",
                          "xBackupDatabaseIntegrityCheck", __FILE__, __LINE__, "", checkText.GetString());
    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, failure,
                           "Failed to open local copy of backup database - downloading previous version");
    RenameBadLocalBackupDB();
    AddAsyncOperation(new BackupOperationDownloadBackupDB(operation->databaseIndex), true);
}

// ---------------------------------------------------------------------------------------------
// Free space, optimisation, pruning

void BlockBackupManager::VerifyFreeDiskSpace()
{
    const int64_t size = FileSize(GetBackupDBPath());
    CStr cacheDirectory = GetCacheFolder();
    BucketConfig* running = disk != nullptr ? disk->GetRunningConfiguration() : nullptr;
    if (running != nullptr && running->parent != nullptr && running->parent->cacheDirectory.value.NotEmpty()) {
        cacheDirectory = running->parent->cacheDirectory.value;
    }
    int64_t freeBytes = 0;
    if (!freeSpaceQuery(cacheDirectory, freeBytes) || size <= 0) {
        VELMOR_DEBUG_PRINT(5, "Backup: Failed to get disk free space for cache dir");
        return;
    }
    const int64_t required = size / 2 + kRequiredFreeSpace;
    if (freeBytes < required) {
        CStr formatted = FormatFileSize(required, false);
        CV_THROW_FORMAT(xLowDiskSpace,
                        "The drive containing the Corvane cache directory does not have enough free disk space. "
                        "Corvane requires at least %s of free space for creating temporary files during the backup "
                        "operation.",
                        formatted.GetString());
    }
    if (freeBytes < size / 2 + kComfortableFreeSpace) {
        VELMOR_DEBUG_PRINT(3, "Backup: The drive containing the Corvane cache directory is running low on disk space. "
                              "This may cause errors during the backup operation.");
    }
}

void BlockBackupManager::OptimizeBackupDB(long& progress)
{
    progress = 0;
    // IntegrityCheck(true) is the full check, (false) the quick one.
    if (!backupDB.IntegrityCheck(false)) {
        CV_THROW(xBackupDatabaseIntegrityCheck, "Local backup database failed a quick integrity check.");
    }
    progress = 10;
    if (!backupDB.Analyze()) {
        CV_THROW(xBackupAnalyzeFailed, "Local backup database analyze operation failed.");
    }
    progress = 20;
    if (!backupDB.Reindex()) {
        CV_THROW(xBackupAnalyzeFailed, "Local backup database reindex operation failed.");
    }
    progress = 40;
    if (!backupDB.Vacuum()) {
        CV_THROW(xBackupVacuumFailed, "Local backup database vacuum operation failed.");
    }
    progress = 60;
    if (!backupDB.IntegrityCheck(true)) {
        CV_THROW(xBackupDatabaseIntegrityCheck, "Local backup database failed a full integrity check.");
    }
    progress = 100;
    // The next opening chooses the constants version from the new size again.
    backupDB.SetIntKeyValue("constantsversion", 2);
}

void BlockBackupManager::DeleteOldBackupDatabases(unsigned long keep, const char* vaultGUID, int index, int logBackupID)
{
    BackupDatabaseInfoList* databases = disk->GetBackupDatabases(vaultGUID);
    if (databases == nullptr) {
        CV_THROW(xAssertFailed, "NULL != databases");
    }
    try {
        bool newestListed = false;
        unsigned long count = 0;
        for (BackupDatabaseInfo* info = databases->BeginIteration(); info != nullptr;
             info = databases->NextItem(info)) {
            ++count;
            newestListed = newestListed || info->backupID == index;
        }
        // Old copies are the vault's only fallback until the copy that supersedes them is there.
        if (!newestListed) {
            VELMOR_DEBUG_PRINT(3, "Backup: database copy %d is not listed; no older copy is pruned", index);
        } else if (count > keep) {
            const int64_t limit = static_cast<int64_t>(index) - static_cast<int64_t>(keep);
            for (BackupDatabaseInfo* info = databases->BeginIteration(); info != nullptr;
                 info = databases->NextItem(info)) {
                if (info->backupID < limit) {
                    disk->DeleteBackupDatabase(info->vaultGUID, info->backupID, logBackupID);
                }
            }
        }
    } catch (CVException& e) {
        DeleteBackupDatabaseList(databases);
        CV_RETHROW(e);
    }
    DeleteBackupDatabaseList(databases);
}

bool BlockBackupManager::CanRevertBackup(const CStr& vaultGUID, int backupId)
{
    if (disk == nullptr) {
        CV_THROW(xAssertFailed, "disk != NULL");
    }
    BackupDatabaseInfoList* databases = disk->GetBackupDatabases(vaultGUID);
    if (databases == nullptr) {
        CV_THROW(xAssertFailed, "NULL != databases");
    }
    int databaseCount = 0;
    bool creationCopy = false;
    bool otherCopy = false;
    for (BackupDatabaseInfo* info = databases->BeginIteration(); info != nullptr; info = databases->NextItem(info)) {
        ++databaseCount;
        creationCopy = creationCopy || (info->backupID == 0 && info->size == 0);
        otherCopy = otherCopy || info->backupID != backupId;
    }
    DeleteBackupDatabaseList(databases);
    // Deleting the only copy would leave the vault without an index to fall back to, whatever
    // clean-up journals (of copies pruned long ago) say.
    if (!otherCopy) {
        return false;
    }
    if (databaseCount == 2 && creationCopy) {
        return true;
    }
    BackupGCJournalInfoList* journals = disk->GetBackupGCJournals(vaultGUID);
    if (journals == nullptr) {
        return false;
    }
    bool anyJournal = false;
    bool journalOfThis = false;
    for (BackupGCJournalInfo* info = journals->BeginIteration(); info != nullptr; info = journals->NextItem(info)) {
        anyJournal = true;
        journalOfThis = journalOfThis || (info->backupID == backupId && info->vaultGUID == vaultGUID);
    }
    DeleteBackupGCJournalList(journals);
    return anyJournal && !journalOfThis;
}
