// What a backup run writes into the vault database and reads back while it runs: folder ids,
// the vault's backup jobs, the rows of backups, cleanups and validations, the block index (a
// block found by its digest; a closed chunk and a backed-up file version recorded), and the
// scratch tables of the backup search in the attached search database.
//
// Block digests are stored as two signed 64-bit columns: hash1 holds bytes 0 to 7 of the MD5
// digest and hash2 bytes 8 to 15, each read big-endian.
//
// A chunk and a file version are each recorded all or nothing (a transaction of their own, or a
// savepoint of the run's file batch), so that the index never names part of a chunk or part of a
// file's block list. Every value, path and name
// travels as a bound parameter.
#include <sqlite3.h>

#include "ActiveChunk.h"
#include "ActiveFile.h"
#include "BackupDB.h"
#include "BackupDBSavepoint.h"
#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

namespace {

// Bytes [first, first + 8) of a digest as a big-endian signed 64-bit value.
long DigestHalf(const unsigned char* digest, int first)
{
    uint64_t value = 0;
    for (int i = first; i < first + 8; ++i) {
        value = (value << 8) | digest[i];
    }
    return static_cast<long>(value);
}

// The parent of a folder path: what comes before its last "/", or the root (empty) when there is
// no "/" or when only a single backslash comes before it (a Windows drive's root).
CStr ParentPath(const CStr& path)
{
    int slash = path.ReverseFind('/');
    if (slash <= 0) {
        return CStr();
    }
    CStr parent;
    path.GetLeft(static_cast<unsigned>(slash), parent);
    if (parent.GetLength() == 1 && parent[0] == '\\') {
        return CStr();
    }
    return parent;
}

// Binds a text of its exact length (it may hold zero bytes), or NULL when empty.
void BindBytesOrNull(SqlStatement& statement, const char* name, const CStr& value)
{
    if (value.IsEmpty()) {
        statement.BindNull(name);
    } else {
        statement.BindBlob(name, value, static_cast<int>(value.GetLength()));
    }
}

struct BlockInsert {
    BackupDB* database;
    int64_t chunkID;
};

}  // namespace

// --- Folders ---

int64_t BackupDB::GetDirectoryID(const char* path, bool create)
{
    VAutoMutex lock(this);
    try {
        {
            SqlStatement statement(GetStatement(kSqlGetDirectoryID));
            statement.Bind("@path", path);
            if (statement.Step()) {
                return statement.GetInt64Column(0, -1);
            }
        }
        if (!create) {
            return -1;
        }
        // The missing ancestors and the folder are added together or not at all.
        BackupDBSavepoint savepoint(*this);
        int64_t directoryID;
        CStr text(path);
        if (text.IsEmpty()) {
            RunStatement(kSqlInsertRootDirectory);
            directoryID = GetLastInsertedRowID();
        } else {
            int64_t parentID = GetDirectoryID(ParentPath(text), true);
            RunStatement(kSqlInsertDirectory, {{"@path", path}, {"@parentdirectoryid", static_cast<long>(parentID)}});
            directoryID = GetLastInsertedRowID();
        }
        savepoint.Release();
        return directoryID;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Backup jobs ---

int32_t BackupDB::GetBackupJobIDFromGUID(const char* guid, int32_t cleanupDays)
{
    VAutoMutex lock(this);
    try {
        {
            SqlStatement statement(GetStatement(kSqlGetBackupJobID));
            statement.Bind("@backupjobguid", guid);
            if (statement.Step()) {
                return statement.GetIntColumn(0, 0);
            }
        }
        RunStatement(kSqlInsertBackupJob, {{"@backupjobguid", guid}, {"@cleanupdays", static_cast<int>(cleanupDays)}});
        return static_cast<int32_t>(GetLastInsertedRowID());
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateBackupJob(int32_t backupJobID, int32_t cleanupDays)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlUpdateBackupJob, {{"@backupjobid", static_cast<int>(backupJobID)},
                                           {"@cleanupdays", static_cast<int>(cleanupDays)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteBackupJob(int32_t backupJobID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlDeleteBackupJob, {{"@backupjobid", static_cast<int>(backupJobID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

VelmorList<BackupJob>* BackupDB::GetBackupJobs()
{
    VAutoMutex lock(this);
    VelmorList<BackupJob>* jobs = new VelmorList<BackupJob>();
    try {
        SqlStatement statement(GetStatement(kSqlGetBackupJobs));
        while (statement.Step()) {
            BackupJob* job = new BackupJob;
            job->backupJobID = statement.GetIntColumn(0, 0);
            job->guid = statement.GetStringColumn(1, "");
            job->cleanupDays = statement.GetIntColumn(2, 0);
            jobs->PutRear(job);
        }
        return jobs;
    } catch (CVException& e) {
        jobs->Clear(true);
        delete jobs;
        CV_RETHROW(e);
    }
}

// --- Backups ---

namespace {

// Adds a backups row; a null cleanup index is stored as NULL.
int64_t InsertBackupRow(BackupDB& database, sqlite3_stmt* compiled, int32_t state, const int32_t* cleanupIndex,
                        int32_t backupJobID)
{
    SqlStatement statement(compiled);
    statement.Bind("@startdate", static_cast<long>(Now()));
    statement.Bind("@state", static_cast<int>(state));
    if (cleanupIndex != nullptr) {
        statement.Bind("@cleanupindex", static_cast<int>(*cleanupIndex));
    } else {
        statement.BindNull("@cleanupindex");
    }
    statement.Bind("@backupjobid", static_cast<int>(backupJobID));
    statement.Step();
    return database.GetLastInsertedRowID();
}

}  // namespace

int32_t BackupDB::StartNewBackup(int32_t backupJobID, int32_t cleanupIndex)
{
    VAutoMutex lock(this);
    try {
        return static_cast<int32_t>(
            InsertBackupRow(*this, GetStatement(kSqlInsertBackup), BackupStateStarted, &cleanupIndex, backupJobID));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateBackupState(int32_t backupID, BackupState state)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlUpdateBackupState,
                     {{"@state", static_cast<int>(state)}, {"@backupid", static_cast<int>(backupID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

bool BackupDB::CheckIncompleteBackup(int32_t& backupID)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlCheckIncompleteBackup));
        if (!statement.Step()) {
            return false;
        }
        backupID = statement.GetIntColumn(0, 0);
        return true;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Cleanup and validation rows carry no cleanup index (NULL): they are never expired, and nothing
// reads their index. The value is bound each time rather than left over from the last backup
// started on the shared statement.
int32_t BackupDB::AddBackupGarbageCollectionEntry()
{
    VAutoMutex lock(this);
    try {
        return static_cast<int32_t>(
            InsertBackupRow(*this, GetStatement(kSqlInsertBackup), BackupStateCleanupStarted, nullptr, 0));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

int64_t BackupDB::AddChunkValidationEntry()
{
    VAutoMutex lock(this);
    try {
        return InsertBackupRow(*this, GetStatement(kSqlInsertBackup), BackupStateValidationStarted, nullptr, 0);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Block index ---

int64_t BackupDB::FindBlockByHash(const unsigned char* hash, int32_t& cleanupIndex)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlFindBlockByHash));
        statement.Bind("@hash1", DigestHalf(hash, 0));
        statement.Bind("@hash2", DigestHalf(hash, 8));
        if (!statement.Step()) {
            return -1;
        }
        cleanupIndex = statement.GetIntColumn(1, 0);
        return statement.GetInt64Column(0, -1);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

namespace {

bool InsertBlockOfChunk(const ActiveBlock* block, void* context)
{
    BlockInsert* insert = static_cast<BlockInsert*>(context);
    SqlStatement statement(insert->database->GetStatement(kSqlInsertBlock));
    statement.Bind("@blockid", static_cast<long>(block->blockID));
    statement.Bind("@hash1", DigestHalf(block->blockHash, 0));
    statement.Bind("@hash2", DigestHalf(block->blockHash, 8));
    statement.Bind("@cleanupindex", static_cast<int>(kCurrentCleanupIndex));
    statement.Bind("@size", static_cast<int>(block->length));
    statement.Bind("@chunkid", static_cast<long>(insert->chunkID));
    statement.Bind("@chunkoffset", static_cast<int>(block->offset));
    statement.Step();
    return true;
}

}  // namespace

void BackupDB::CommitChunk(ActiveChunk* chunk)
{
    // The digest of a whole chunk before the lock: the run's thread waits for the lock.
    const CStr& data = chunk->GetData();
    MD5Helper md5;
    md5.UpdateHash(data.GetString(), data.GetLength());
    CStr digest = md5.FinalizeHashHex();

    VAutoMutex lock(this);
    try {
        CheckFileBatchHeld();
        BackupDBSavepoint savepoint(*this);
        RunStatement(kSqlInsertChunk, {{"@chunkid", static_cast<long>(chunk->Key())},
                                       {"@md5", static_cast<const char*>(digest)},
                                       {"@totalsize", static_cast<int>(data.GetLength())}});
        BlockInsert insert = {this, chunk->Key()};
        chunk->ForEachBlock(InsertBlockOfChunk, &insert);
        savepoint.Release();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to commit Chunk in Backup DB");
        CV_RETHROW(e);
    }
}

void BackupDB::CommitFile(ActiveFile* file)
{
    VAutoMutex lock(this);
    try {
        // Before the savepoint, which would otherwise start a transaction of its own.
        CheckFileBatchHeld();
        BackupDBSavepoint savepoint(*this);
        {
            SqlStatement statement(GetStatement(kSqlInsertFile));
            statement.Bind("@fileid", static_cast<long>(file->fileID));
            statement.Bind("@directoryid", static_cast<long>(file->directoryID));
            statement.Bind("@filename", static_cast<const char*>(file->fileName));
            BindBytesOrNull(statement, "@metadata", file->metadata);
            statement.Bind("@size", static_cast<long>(file->size));
            statement.Bind("@dataoffset", static_cast<long>(file->dataOffset));
            statement.Bind("@type", static_cast<int>(file->fileType));
            statement.Bind("@lastmodified", static_cast<long>(file->lastModified));
            statement.Bind("@addedinbackupid", static_cast<int>(file->addedInBackupID));
            statement.Bind("@lastbackupid", static_cast<int>(kCurrentCleanupIndex));
            statement.Bind("@cleanupindex", static_cast<int>(kCurrentCleanupIndex));
            statement.Bind("@backupjobid", static_cast<int>(file->backupJobID));
            statement.Bind("@deviceid", static_cast<long>(file->deviceID));
            statement.Bind("@devicefileid", static_cast<long>(file->deviceFileID));
            BindBytesOrNull(statement, "@blockdata", file->blockData);
            statement.Step();
        }
        for (int i = 0; i < file->GetBlockCount(); ++i) {
            bool revive = false;
            long blockID = file->GetBlockID(i, revive);
            RunStatement(kSqlInsertFileBlock,
                         {{"@fileid", static_cast<long>(file->fileID)}, {"@blockid", blockID}, {"@idx", i}});
            if (revive) {
                // A block found with an older cleanup index is in use again.
                RunStatement(kSqlUpdateBlockCleanupIndex,
                             {{"@blockid", blockID}, {"@cleanupindex", static_cast<int>(kCurrentCleanupIndex)}});
            }
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::BeginFileBatch()
{
    VAutoMutex lock(this);
    if (m_FileBatchOpen) {
        return;
    }
    BeginTransaction();
    m_FileBatchOpen = true;
}

void BackupDB::CommitFileBatch()
{
    VAutoMutex lock(this);
    if (m_FileBatchLost) {
        m_FileBatchLost = false;
        CV_THROW(xDatabaseFailure, "The vault database dropped files recorded since its last commit");
    }
    if (!m_FileBatchOpen) {
        return;
    }
    m_FileBatchOpen = false;
    if (!IsOpen()) {
        CV_THROW(xDatabaseFailure, "The vault database was closed before the files recorded since its last commit "
                                   "were committed");
    }
    try {
        CommitTransaction();
    } catch (CVException& e) {
        // A commit that failed may leave the transaction open: nothing of the batch stays.
        if (m_Database != nullptr && sqlite3_get_autocommit(m_Database) == 0) {
            RollbackTransaction();
        }
        CV_RETHROW(e);
    }
}

void BackupDB::CheckFileBatchHeld()
{
    if (m_FileBatchOpen && m_Database != nullptr && sqlite3_get_autocommit(m_Database) != 0) {
        // SQLite rolls a whole transaction back on some failures (a full disk, an I/O error):
        // the files and chunks of the batch are no longer recorded, so the run cannot go on.
        // Remembered until the batch's commit: the file that finds the loss fails alone, and
        // the commit then fails the run.
        m_FileBatchOpen = false;
        m_FileBatchLost = true;
        CV_THROW(xDatabaseFailure, "The vault database dropped files recorded since its last commit");
    }
}

void BackupDB::UpdateFileLastBackupIDandCleanupIndex(int64_t fileID, int32_t lastBackupID, int32_t cleanupIndex)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlUpdateFileLastBackupIDandCleanupIndex, {{"@fileid", static_cast<long>(fileID)},
                                                                 {"@lastbackupid", static_cast<int>(lastBackupID)},
                                                                 {"@cleanupindex", static_cast<int>(cleanupIndex)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteFile(int64_t fileID)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        RunStatement(kSqlDeleteFileBlocks, {{"@fileid", static_cast<long>(fileID)}});
        RunStatement(kSqlDeleteFileRow, {{"@fileid", static_cast<long>(fileID)}});
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

bool BackupDB::GetNextBackupFile(int64_t& fileID, int32_t backupID)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlGetNextBackupFile));
        statement.Bind("@backupid", static_cast<int>(backupID));
        statement.Bind("@lastbackupfileid", static_cast<long>(fileID));
        if (!statement.Step()) {
            return false;
        }
        fileID = statement.GetInt64Column(0, 0);
        return true;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Backup search ---

void BackupDB::GenerateUnvisitedDirectories(int32_t backupJobID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlGenerateUnvisitedDirectories, {{"@backupjobid", static_cast<int>(backupJobID)},
                                                        {"@lastbackupid", static_cast<int>(kCurrentCleanupIndex)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::MarkDirectoryVisited(int64_t directoryID, const char* path)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlMarkDirectoryVisited, {{"@directoryid", static_cast<long>(directoryID)}});
        if (GetChangedRowcount() == 0) {
            RunStatement(kSqlInsertVisitedDirectory,
                         {{"@directoryid", static_cast<long>(directoryID)}, {"@path", path}});
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// The folder itself, then the folders below it: those whose path starts with the folder's path
// and "/", compared byte for byte (see the statement).
void BackupDB::MarkDirectoryAndSubDirectoriesVisited(const char* path)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        RunStatement(kSqlMarkPathVisited, {{"@path", path}});
        RunStatement(kSqlMarkSubPathsVisited, {{"@path", path}});
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::InsertMissingFilesFromUnvisited(int32_t backupJobID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlInsertMissingFilesFromUnvisited, {{"@backupjobid", static_cast<int>(backupJobID)},
                                                           {"@lastbackupid", static_cast<int>(kCurrentCleanupIndex)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::AddBackupSearchFile(int64_t previousFileID, int64_t directoryID, const char* fileName, int64_t size,
                                   BackupFileType type, BackupFileStatus status)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlAddBackupSearchFile, {{"@oldfileid", static_cast<long>(previousFileID)},
                                               {"@directoryid", static_cast<long>(directoryID)},
                                               {"@filename", fileName},
                                               {"@size", static_cast<long>(size)},
                                               {"@type", static_cast<int>(type)},
                                               {"@status", static_cast<int>(status)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteDuplicateBackupSearchFile(int64_t directoryID, const char* fileName, BackupFileType type)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlDeleteDuplicateBackupSearchFile, {{"@directoryid", static_cast<long>(directoryID)},
                                                           {"@filename", fileName},
                                                           {"@type", static_cast<int>(type)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteBackupSearchFile(int64_t entryID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlDeleteBackupSearchFile, {{"@backupfileid", static_cast<long>(entryID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

bool BackupDB::GetNextBackupSearchFile(int64_t& lastEntryID, int32_t statusMask, BackupSearchFile& file)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlGetNextBackupSearchFile));
        statement.Bind("@lastbackupfileid", static_cast<long>(lastEntryID));
        statement.Bind("@flags", static_cast<int>(statusMask));
        if (!statement.Step()) {
            return false;
        }
        lastEntryID = statement.GetInt64Column(0, 0);
        file.previousFileID = statement.GetInt64Column(1, 0);
        file.path = statement.GetStringColumn(2, "");
        file.fileName = statement.GetStringColumn(3, "");
        file.type = statement.GetIntColumn(4, 0);
        file.size = statement.GetInt64Column(5, 0);
        file.status = statement.GetIntColumn(6, 0);
        return true;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::GetBackupDirectoryList(BackupDirectoryList* list, int64_t directoryID)
{
    VAutoMutex lock(this);
    try {
        list->Clear();
        SqlStatement statement(GetStatement(kSqlGetBackupDirectoryList));
        statement.Bind("@directoryid", static_cast<long>(directoryID));
        statement.Bind("@lastbackupid", static_cast<int>(kCurrentCleanupIndex));
        while (statement.Step()) {
            BackupDirectoryFile* file = list->AddDirectoryFile(
                statement.GetInt64Column(0, 0), statement.GetStringColumn(1, ""), statement.GetInt64Column(2, 0),
                statement.GetInt64Column(3, 0), statement.GetIntColumn(4, 0), statement.GetIntColumn(5, 0));
            file->plainSize = file->size - statement.GetInt64Column(6, 0);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}
