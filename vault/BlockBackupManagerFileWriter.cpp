// The file-writing step of a vault backup run: every new and changed file that the run's search
// recorded is read through the file snapshot layer, its backup stream cut into content-defined
// blocks, each block deduplicated by its MD5 digest (against this run's chunks, then the whole
// vault) or handed to the chunk manager, and the file committed with its block list.
//
// A file's backup stream, as the snapshot layer hands it to the IBackupCallback operations:
//
//     key/value metadata   WriteKVMetadata; kept in the active file's metadata text, not in
//                          the stream
//     bulk metadata        only with an ACL or extended attributes: the two bytes
//                          2, <platform code>, then the snapshot layer's records; dataOffset
//                          counts these bytes, and they end a block of their own
//     file data            a regular file's bytes, in pieces of at most 1 MiB
//
// The active file's size counts bulk metadata and data. A whole stream of at most 99 bytes is
// stored inline in the file's row (blockdata) instead of in a block.
//
// With read-ahead (the default when the process may use more than one core) the next files'
// streams are read, cut and digested on the read-ahead thread (FileReadAhead), and the
// operation thread stores each file's blocks from there in the file's turn, making the same
// calls in the same order as when it reads the stream itself: the same blocks, chunks and rows.
//
// What a failure leaves. A file is committed (its row and its block list in one transaction)
// only after every block it names has been found or handed to the chunk manager, so a file that
// fails leaves no row, and its previous version stays current. Blocks it handed over stay in
// the chunk manager and may be named by later files of the run; a chunk reaches the vault
// database only once its object is stored, and a run whose uploads fail is rolled back as a
// whole by the run's own step.
//
// Not here: the search, the retiring of old versions and the completion of the record (the
// backup run), the chunk records and uploads (ChunkManager), the rows (BackupDB).
#include "BlockBackupManager.h"

#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "BackupUtil.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "FileReadAhead.h"
#include "OperationType.h"
#include "VFileFinder.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorLogger.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPortUnix.h"
#include "VelmorTime.h"

namespace {

// Files committed in one transaction of the file phase (see BackupDB::BeginFileBatch): enough
// that a commit's pages are shared by many files, few enough that the transaction's pages stay
// well inside the connection's page cache.
const int kFilesPerBatch = 128;

// Files handed to the read-ahead before the operation thread takes them: with many small files
// the byte limit alone would let the reader run far ahead of the rows read from the search.
const size_t kFilesReadAhead = 32;

// The run's counters are read by the monitor's thread through the operation's report.
void StoreCounter(long& counter, long value)
{
    __atomic_store_n(&counter, value, __ATOMIC_RELAXED);
}
long LoadCounter(const long& counter)
{
    return __atomic_load_n(&counter, __ATOMIC_RELAXED);
}

// Ends a network impersonation that a folder of the run started, however the step ends.
class NetworkUserScope {
public:
    ~NetworkUserScope() { Revert(); }
    void Revert()
    {
        if (connected) {
            RevertNetworkUserToSelf();
            connected = false;
        }
    }
    bool connected = false;
};

}  // namespace

void BlockBackupManager::RunFileBackup()
{
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    if (backupState != bsSearchComplete) {
        CV_THROW(xAssertFailed, "backupState == bsSearchComplete");
    }
    BackupJobConfig* job = operation->backupJobConfig;
    if (job == nullptr) {
        CV_THROW(xAssertFailed, "operation->backupJobConfig != NULL");
    }
    operation->ChangeOpType(BlockBackup);

    operation->backupID = backupDB.StartNewBackup(
        operation->backupJobID,
        CalculateFutureCleanupIndex(Now(), job->archiveCleanupConfig.archiveDuration.value, gcOffset));
    backupState = bsFileBackup;

    FileSnapshotManager snapshot(job->useSnapshots.value);
    StoreCounter(operation->uploadMaxProgress, LoadCounter(operation->rawUploadSize));
    NetworkUserScope network;
    // Records made by the encode workers have their length only once placed: the run counts
    // them from the chunk manager's counter instead of file by file.
    const int64_t newDataBefore = chunkManager.GetNewDataCounter();
    int filesInBatch = 0;
    // Rows taken from the search and, with read-ahead, handed to its thread, in the run's order.
    struct PendingRow {
        int64_t entryID = 0;
        BackupSearchFile row;
    };
    std::deque<PendingRow> pending;
    int64_t lastEntryID = 0;
    bool searchExhausted = false;
    std::unique_ptr<FileReadAhead> readAhead;
    if (readAheadBytes > 0) {
        readAhead.reset(new FileReadAhead(job->useSnapshots.value, readAheadBytes));
    }
    // Reading ahead crosses folders: connecting to a network share does nothing on this
    // platform, so a file read before its folder's turn is the file its turn would read.
    const size_t rowsAhead = readAhead ? kFilesReadAhead : 1;
    // The folders the user chose: below them, the source folders may be another user's to
    // change while the run reads, so no link is followed on the way to a file.
    std::vector<std::string> roots;
    for (BackupDirectoryConfig* directory = job->backupDirectories.BeginIteration(); directory != nullptr;
         directory = job->backupDirectories.NextItem(directory)) {
        roots.push_back(directory->directoryName.value.GetString());
    }
    auto nextRow = [&](int64_t& entryID, BackupSearchFile& row) {
        while (!searchExhausted && pending.size() < rowsAhead) {
            PendingRow next;
            if (!backupDB.GetNextBackupSearchFile(lastEntryID, BackupFileStatusNew | BackupFileStatusUpdated,
                                                  next.row)) {
                searchExhausted = true;
                break;
            }
            next.entryID = lastEntryID;
            if (readAhead) {
                int32_t minimum = 0;
                int32_t target = 0;
                int32_t maximum = 0;
                BlockSizesForFile(next.row.fileName, minimum, target, maximum);
                readAhead->Add(CStr::FormatStatic("%s/%s", next.row.path.GetString(), next.row.fileName.GetString()),
                               minimum, target, maximum, ChosenRootLength(next.row.path, roots));
            }
            pending.push_back(std::move(next));
        }
        if (pending.empty()) {
            return false;
        }
        entryID = pending.front().entryID;
        row = std::move(pending.front().row);
        pending.pop_front();
        return true;
    };
    backupDB.BeginFileBatch();
    try {
        VELMOR_DEBUG_PRINT(5, "Backup Vault: Run File Backup - BEGIN individual files backup");
        CStr folder;
        bool firstRow = true;
        int64_t entryID = 0;
        BackupSearchFile row;
        while (nextRow(entryID, row)) {
            if (firstRow || row.path != folder) {
                network.Revert();
                BackupUtil::ConnectIfNetworkShare(row.path, job, network.connected);
                folder = row.path;
                firstRow = false;
            }
            long progressBefore = LoadCounter(operation->processedBytes);
            try {
                BackupFile(snapshot, readAhead.get(), row.path, row.fileName, static_cast<long>(row.size),
                           ChosenRootLength(row.path, roots));
                StoreCounter(operation->processedBytes, progressBefore + static_cast<long>(row.size));
                operation->updatedFileCount += 1;
                if ((row.type & BackupFileTypeDirectory) == 0) {
                    operation->updatedPlainFileCount += 1;
                }
            } catch (CVException& e) {
                operation->errorCount += 1;
                StoreCounter(operation->uploadMaxProgress,
                             LoadCounter(operation->uploadMaxProgress) - static_cast<long>(row.size));
                StoreCounter(operation->rawUploadSize,
                             LoadCounter(operation->rawUploadSize) - static_cast<long>(row.size));
                StoreCounter(operation->processedBytes, progressBefore);
                if (e.HasNestedException(xOperationAborted)) {
                    CV_RETHROW(e);
                }
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup: Failed to backup single file: %s",
                                       row.fileName.GetString());
                if (row.status == BackupFileStatusUpdated) {
                    // Without its row the run does not retire the previous version, which
                    // stays the current one.
                    backupDB.DeleteBackupSearchFile(entryID);
                }
            }
            if (++filesInBatch >= kFilesPerBatch) {
                backupDB.CommitFileBatch();
                backupDB.BeginFileBatch();
                filesInBatch = 0;
            }
            if (operation->IsCancelled()) {
                CV_THROW(xOperationAborted, "The backup was cancelled");
            }
            if (CVException* uploadFailure = chunkManager.GetUploadException()) {
                operation->errorCount += 1;
                CVException failure(*uploadFailure);
                delete uploadFailure;
                throw failure;
            }
        }
        VELMOR_DEBUG_PRINT(5, "Backup Vault: Run File Backup - END individual files backup");
        VELMOR_DEBUG_PRINT(5, "Backup Vault: Run File Backup - BEGIN wait for upload completion");
        chunkManager.WaitForUploadCompletion();
        VELMOR_DEBUG_PRINT(5, "Backup Vault: Run File Backup - END wait for upload completion");
        // After the wait: the last chunks' rows join the batch before it commits.
        backupDB.CommitFileBatch();
        if (chunkManager.GetEncodeThreads() > 0) {
            operation->compressedUploadSize += chunkManager.GetNewDataCounter() - newDataBefore;
        }
    } catch (...) {
        StoreCounter(operation->uploadMaxProgress, 0);
        // What the batch holds is kept, as a commit per file kept it: the rows of stored chunks
        // name objects that are there, and the failed run's files are rolled back by the run.
        try {
            backupDB.CommitFileBatch();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup Vault: the failed run's file batch was not committed");
        }
        throw;
    }
    StoreCounter(operation->uploadMaxProgress, 0);
}

void BlockBackupManager::BackupFile(FileSnapshotManager& snapshot, FileReadAhead* readAhead, const char* directory,
                                    const char* name, long size, size_t rootLength)
{
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    operation->fileStoredBytes = 0;
    CStr path = CStr::FormatStatic("%s/%s", directory, name);
    int64_t startTime = Now();
    try {
        VFoundFile found;
        const bool present =
            readAhead != nullptr ? readAhead->BeginFile(path, found) : snapshot.GetFileInformation(path, found);
        if (!present) {
            CV_THROW_FORMAT(xFileNotFound, "Missing file for backup: %s (skipped)", path.GetString());
        }
        ActiveFile& file = operation->activeFile;
        file.Clear();
        file.fileType = BackupFileTypeOf(found);
        file.fileID = backupDB.GetNextFileID();
        file.directoryID = backupDB.GetDirectoryID(directory, true);
        file.lastModified = found.modifiedTime;
        file.fileName = name;
        file.deviceFileID = found.deviceFileID;
        file.deviceID = found.deviceID;
        file.addedInBackupID = operation->backupID;
        file.backupJobID = operation->backupJobID;

        if (readAhead != nullptr) {
            StoreReadAhead(*readAhead);
        } else {
            SetupBoundaryFunctionForActiveFile();
            if (rootLength > 0) {
                const std::string root(directory, rootLength);
                snapshot.BackupFile(static_cast<BackupFileType>(file.fileType), root.c_str(),
                                    path.GetString() + rootLength, nullptr, this, static_cast<BackupFileOptions>(0));
            } else {
                snapshot.BackupFile(static_cast<BackupFileType>(file.fileType), path, this,
                                    static_cast<BackupFileOptions>(0));
            }

            FinalizeBlock(true);
            if (operation->boundaryFunction.GetBufferedBytes() > 0) {
                // The data ended exactly with a full buffer cut at a backup break: what follows
                // the cut is the file's last block.
                FinalizeBlock(true);
                if (operation->boundaryFunction.GetBufferedBytes() > 0) {
                    CV_THROW_FORMAT(xAssertFailed, "Bytes of %s were left over after its last block", path.GetString());
                }
            }
        }
        chunkManager.CheckChunkFull(0);
        backupDB.CommitFile(&file);

        operation->compressedUploadSize += operation->fileStoredBytes;
        LogFileBackup(operation, path, startTime, nullptr);
        StoreCounter(operation->uploadMaxProgress,
                     LoadCounter(operation->uploadMaxProgress) + static_cast<long>(operation->fileStoredBytes) - size);
    } catch (CVException& e) {
        if (e.IsConnectionException()) {
            VelmorOnlineCheck::Instance().IsOnlineNow(nullptr);
        }
        LogFileBackup(operation, path, startTime, &e);
        CV_RETHROW(e);
    }
}

void BlockBackupManager::LogFileBackup(BackupOperationRunBackup* operation, const CStr& path, int64_t startTime,
                                       const CVException* failure)
{
    VelmorLogger* logger = disk != nullptr ? disk->GetLogger() : nullptr;
    if (logger == nullptr || !VelmorLogger::WantToLog(Write)) {
        return;
    }
    BucketConfig* bucket = disk->GetRunningConfiguration();
    const char* bucketName = bucket != nullptr ? bucket->bucketName.value.GetString() : "";
    int32_t seconds = static_cast<int32_t>(SecSince(startTime));
    if (failure == nullptr) {
        logger->LogOperation(operation->logBackupID, Write, bucketName, path, operation->activeFile.size,
                             operation->fileStoredBytes, startTime, seconds, "OK", "");
    } else {
        logger->LogOperation(operation->logBackupID, Write, bucketName, path, operation->activeFile.size,
                             operation->fileStoredBytes, startTime, seconds, failure->codeString,
                             failure->errorDetails);
    }
}

void BlockBackupManager::BlockSizesForFile(const char* name, int32_t& minimum, int32_t& target, int32_t& maximum)
{
    const char* dot = strrchr(name, '.');
    const char* extension = dot != nullptr ? dot + 1 : "";
    backupConstants->GetBlockSizesForFileType(extension, minimum, target, maximum);
}

void BlockBackupManager::SetupBoundaryFunctionForActiveFile()
{
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    int32_t minimum = 0;
    int32_t target = 0;
    int32_t maximum = 0;
    BlockSizesForFile(operation->activeFile.fileName.GetString(), minimum, target, maximum);
    operation->boundaryFunction.SetBlockSizes(minimum, target, maximum);
    operation->boundaryFunction.Reset();
}

void BlockBackupManager::FinalizeBlock(bool lastBlock)
{
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    int length = 0;
    const char* data = operation->boundaryFunction.FinalizeBlock(length);
    if (length == 0) {
        return;
    }
    StoreBlock(data, length, nullptr, lastBlock);
}

void BlockBackupManager::StoreBlock(const char* data, int length, const unsigned char* knownDigest, bool lastBlock)
{
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    ActiveFile& file = operation->activeFile;
    if (lastBlock && file.GetBlockCount() == 0 && length <= kMaxInlineBytes) {
        file.blockData.Empty();
        file.blockData.CoreAddChars(data, static_cast<unsigned>(length));
        operation->fileStoredBytes += length;
        return;
    }

    unsigned char digest[16];
    if (knownDigest != nullptr) {
        memcpy(digest, knownDigest, sizeof(digest));
    } else {
        md5.Reset();
        md5.UpdateHash(data, static_cast<unsigned>(length));
        md5.FinalizeHash(digest);
    }

    bool revive = false;
    long blockID = chunkManager.FindBlockByHash(digest);
    if (blockID < 0) {
        int32_t cleanupIndex = kCurrentCleanupIndex;
        blockID = static_cast<long>(backupDB.FindBlockByHash(digest, cleanupIndex));
        if (blockID >= 0) {
            // A block scheduled for removal is taken back into use when the file is committed.
            revive = cleanupIndex != kCurrentCleanupIndex;
        } else {
            blockID = static_cast<long>(backupDB.GetNextBlockID());
            // The chunk manager copies the bytes into its record; it does not write to them.
            operation->fileStoredBytes += chunkManager.AddBlock(blockID, const_cast<char*>(data), length, digest);
        }
    }
    file.AddBlock(blockID, revive);
}

void BlockBackupManager::StoreReadAhead(FileReadAhead& readAhead)
{
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    ActiveFile& file = operation->activeFile;
    FileReadAhead::Piece piece;
    for (;;) {
        readAhead.NextPiece(piece);
        switch (piece.kind) {
        case FileReadAhead::Piece::kAttribute:
            file.metadata.SetKV(piece.key, piece.value);
            break;
        case FileReadAhead::Piece::kMetadataStart:
            file.size += 2;
            file.dataOffset += 2;
            break;
        case FileReadAhead::Piece::kData:
            if (operation->IsCancelled()) {
                CV_THROW(xOperationAborted, "The backup was cancelled");
            }
            file.size += piece.length;
            if (piece.metadata) {
                file.dataOffset += piece.length;
            }
            StoreCounter(operation->processedBytes, LoadCounter(operation->processedBytes) + piece.length);
            break;
        case FileReadAhead::Piece::kBlock:
            StoreBlock(piece.bytes.data(), static_cast<int>(piece.bytes.size()), piece.digest, piece.lastBlock);
            if (piece.checkChunk) {
                chunkManager.CheckChunkFull(static_cast<long>(piece.remaining));
            }
            break;
        case FileReadAhead::Piece::kEnd:
            return;
        case FileReadAhead::Piece::kFailure:
            std::rethrow_exception(piece.failure);
        default:
            CV_THROW(xAssertFailed, "Unexpected piece of a file read ahead");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The snapshot layer's callbacks while it reads the active file.

void BlockBackupManager::WriteKVMetadata(const char* key, const char* value)
{
    CurrentBackupOperation()->activeFile.metadata.SetKV(key, value);
}

void BlockBackupManager::StartBulkMetadataBackup(PlatformVersion)
{
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    // The stream is tagged with the platform that reads it back, whatever the snapshot layer
    // names: a restore applies only its own platform's records.
    const char header[2] = {2, static_cast<char>(GetPlatform())};
    operation->activeFile.size += 2;
    operation->activeFile.dataOffset += 2;
    const char* data = header;
    int length = 2;
    // Two bytes never complete a block with the vault's block sizes.
    operation->boundaryFunction.AddData(data, length);
}

void BlockBackupManager::WriteBulkMetadata(const char* data, int length)
{
    WriteFileData(data, length, -1);
    CurrentBackupOperation()->activeFile.dataOffset += length;
}

void BlockBackupManager::StartFileBackup()
{
    if (CurrentBackupOperation()->activeFile.dataOffset > 0) {
        // The bulk metadata ends its own block, so the file's data starts one: a file whose
        // attributes change keeps its data blocks.
        FinalizeBlock(false);
    }
}

void BlockBackupManager::WriteFileData(const char* data, int length, int64_t remaining)
{
    BackupOperationRunBackup* operation = CurrentBackupOperation();
    if (operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The backup was cancelled");
    }
    operation->activeFile.size += length;
    StoreCounter(operation->processedBytes, LoadCounter(operation->processedBytes) + length);
    while (length > 0) {
        if (operation->boundaryFunction.AddData(data, length)) {
            FinalizeBlock(false);
            chunkManager.CheckChunkFull(static_cast<long>(remaining));
        }
    }
}
