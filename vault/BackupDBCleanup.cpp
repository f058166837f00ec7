// The vault database's bookkeeping of what may be deleted: each block's cleanup index recomputed
// from the file versions that use it, the ending and rolling back of file versions, retention
// per job, expiry, chunk garbage, the plan of a chunk repacking, flagged chunks, the copy tables
// of chunk validation and the file-block audit.
//
// A block's cleanup index follows its versions: 2000000000 while a current version uses it,
// otherwise the largest index among its versions, 0 when none uses it. A block-cleanup cycle
// (StartFileBlockCleanup, one gathering, FinishFileBlockCleanup) collects the new indexes of the
// blocks whose index changes in the temporary table _tempblocks and then writes them.
//
// Transactions: the callers group these operations into transactions of their own (the
// rollback of a failed backup, a cleanup's plan, the start of an audit). An operation that runs
// more than one statement makes its own changes all or nothing with a savepoint, which nests in
// the caller's transaction; a single statement is atomic by itself.
#include <utility>
#include <vector>

#include "BackupDB.h"
#include "BackupDBSavepoint.h"
#include "CVException.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"
#include "VelmorTime.h"

namespace {

const char kFileBlockAuditKeyPrefix[] = "fileblockaudit-";
// Each run of the unused-folder statement removes the folders that became empty leaves in the
// run before; a deeper chain is finished by the next cleanup.
const int kMaxUnusedDirectoryPasses = 51;

// Every value of the first column; a NULL reads as -1.
BackupIDSet ReadIDSet(SqlStatement& statement)
{
    BackupIDSet ids;
    while (statement.Step()) {
        ids.insert(statement.GetInt64Column(0, -1));
    }
    return ids;
}

CStr FileBlockAuditKey(const CStr& backupJobGUID)
{
    CStr key(kFileBlockAuditKeyPrefix);
    key += backupJobGUID;
    return key;
}

}  // namespace

// --- Block-cleanup cycle ---

void BackupDB::StartFileBlockCleanup()
{
    VAutoMutex lock(this);
    try {
        {
            SqlStatement statement(GetStatement(kSqlDropTempBlocks));
            statement.Step();
        }
        {
            SqlStatement statement(GetStatement(kSqlCreateTempBlocks));
            statement.Step();
        }
        RegisterFileBlockCleanupSQLStatements();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

namespace {

void Gather(sqlite3_stmt* compiled, const char* name, int value)
{
    SqlStatement statement(compiled);
    if (name != nullptr) {
        statement.Bind(name, value);
    }
    statement.Step();
}

}  // namespace

void BackupDB::FileBlockCleanupForAbortedBackup(int32_t backupID)
{
    VAutoMutex lock(this);
    try {
        Gather(GetStatement(kSqlFileBlockCleanupForAbortedBackup), "@backupid", backupID);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::FileBlockCleanupForLastBackup(int32_t backupID)
{
    VAutoMutex lock(this);
    try {
        Gather(GetStatement(kSqlFileBlockCleanupForLastBackup), "@backupid", backupID);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::FileBlockCleanupForBackupJobID(int32_t backupJobID)
{
    VAutoMutex lock(this);
    try {
        Gather(GetStatement(kSqlFileBlockCleanupForBackupJobID), "@backupjobid", backupJobID);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::FileBlockCleanupForMissingBackupJobs()
{
    VAutoMutex lock(this);
    try {
        Gather(GetStatement(kSqlFileBlockCleanupForMissingBackupJobs), nullptr, 0);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::FinishFileBlockCleanup()
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        {
            SqlStatement statement(GetStatement(kSqlApplyTempBlocks));
            statement.Step();
        }
        {
            SqlStatement statement(GetStatement(kSqlDropTempBlocks));
            statement.Step();
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::FileBlockCleanupForOrphanedBlocks()
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlFileBlockCleanupForOrphanedBlocks));
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Ending and rolling back versions ---

void BackupDB::UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(int32_t backupID)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlEndFilesOfAbortedBackup));
        statement.Bind("@backupid", static_cast<int>(backupID));
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteFilesForAbortedBackup(int32_t backupID)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        {
            SqlStatement statement(GetStatement(kSqlDeleteFileBlocksOfAbortedBackup));
            statement.Bind("@backupid", static_cast<int>(backupID));
            statement.Step();
        }
        {
            SqlStatement statement(GetStatement(kSqlDeleteFilesOfAbortedBackup));
            statement.Bind("@backupid", static_cast<int>(backupID));
            statement.Step();
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(int32_t backupJobID, int32_t lastBackupID,
                                                                        int32_t cleanupIndex)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlEndFilesOfDeletedBackupJob));
        statement.Bind("@backupjobid", static_cast<int>(backupJobID));
        statement.Bind("@lastbackupid", static_cast<int>(lastBackupID));
        statement.Bind("@cleanupindex", static_cast<int>(cleanupIndex));
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(int32_t lastBackupID, int32_t cleanupIndex)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlEndFilesOfMissingBackupJobs));
        statement.Bind("@lastbackupid", static_cast<int>(lastBackupID));
        statement.Bind("@cleanupindex", static_cast<int>(cleanupIndex));
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Retention of a job ---

void BackupDB::UpdateCleanupIndexesForJobByDays(int32_t backupJobID, int32_t cleanupDays, int32_t cleanupOffset,
                                                int32_t fallbackCleanupIndex)
{
    VAutoMutex lock(this);
    try {
        CV_ASSERT(cleanupDays >= 0);
        BackupDBSavepoint savepoint(*this);
        {
            SqlStatement statement(GetStatement(kSqlUpdateBackupCleanupByDays));
            statement.Bind("@cleanupdays", static_cast<int>(cleanupDays));
            statement.Bind("@offset", static_cast<int>(cleanupOffset));
            statement.Bind("@backupjobid", static_cast<int>(backupJobID));
            statement.Step();
        }
        {
            SqlStatement statement(GetStatement(kSqlUpdateFileCleanupByDays));
            statement.Bind("@cleanupdays", static_cast<int>(cleanupDays));
            statement.Bind("@offset", static_cast<int>(cleanupOffset));
            statement.Bind("@fallbackcleanupindex", static_cast<int>(fallbackCleanupIndex));
            statement.Bind("@backupjobid", static_cast<int>(backupJobID));
            statement.Step();
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateCleanupIndexesForJobByIndex(int32_t backupJobID, int32_t cleanupIndex)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        {
            SqlStatement statement(GetStatement(kSqlUpdateBackupCleanupByIndex));
            statement.Bind("@cleanupindex", static_cast<int>(cleanupIndex));
            statement.Bind("@backupjobid", static_cast<int>(backupJobID));
            statement.Step();
        }
        {
            SqlStatement statement(GetStatement(kSqlUpdateFileCleanupByIndex));
            statement.Bind("@cleanupindex", static_cast<int>(cleanupIndex));
            statement.Bind("@backupjobid", static_cast<int>(backupJobID));
            statement.Step();
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Expiry ---

void BackupDB::DeleteExpiredFiles(int32_t currentCleanupIndex)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        {
            SqlStatement statement(GetStatement(kSqlDeleteExpiredFileBlocks));
            statement.Bind("@currentcleanupindex", static_cast<int>(currentCleanupIndex));
            statement.Step();
        }
        {
            SqlStatement statement(GetStatement(kSqlDeleteExpiredFiles));
            statement.Bind("@currentcleanupindex", static_cast<int>(currentCleanupIndex));
            statement.Step();
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteExpiredBackups(int32_t currentCleanupIndex)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlDeleteExpiredBackups));
        statement.Bind("@currentcleanupindex", static_cast<int>(currentCleanupIndex));
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteUnusedDirectories()
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        for (int pass = 0; pass < kMaxUnusedDirectoryPasses; ++pass) {
            {
                SqlStatement statement(GetStatement(kSqlDeleteUnusedDirectories));
                statement.Step();
            }
            if (GetChangedRowcount() == 0) {
                break;
            }
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Garbage and repacking ---

void BackupDB::UpdateChunksGarbageSize(int32_t currentCleanupIndex)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlUpdateChunksGarbageSize));
        statement.Bind("@currentcleanupindex", static_cast<int>(currentCleanupIndex));
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::CreateRemoveChunksList(int32_t threshold)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlCreateRemoveChunksList));
        statement.Bind("@threshhold", static_cast<int>(threshold));
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

bool BackupDB::GetNextRepackChunk(int64_t& lastChunkID)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlGetNextRepackChunk));
        statement.Bind("@lastchunkid", static_cast<long>(lastChunkID));
        if (!statement.Step()) {
            return false;
        }
        lastChunkID = statement.GetInt64Column(0, 0);
        return true;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::GetBlocksToRepackForChunk(int64_t chunkID, VelmorArrayLAS<BlockToRepack>* blocks,
                                         int32_t currentCleanupIndex)
{
    VAutoMutex lock(this);
    try {
        blocks->Clear();
        SqlStatement statement(GetStatement(kSqlGetBlocksToRepackForChunk));
        statement.Bind("@chunkid", static_cast<long>(chunkID));
        statement.Bind("@currentcleanupindex", static_cast<int>(currentCleanupIndex));
        while (statement.Step()) {
            int index = 0;
            BlockToRepack* block = blocks->Append(index);
            block->blockID = statement.GetInt64Column(0, 0);
            block->chunkOffset = statement.GetIntColumn(1, 0);
            block->size = statement.GetIntColumn(2, 0);
            block->cleanupIndex = statement.GetIntColumn(3, 0);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

int32_t BackupDB::InsertRepackingInstruction(RepackingAction action, int64_t chunkID, int64_t totalSize)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlInsertRepackingInstruction));
        statement.Bind("@action", static_cast<int>(action));
        statement.Bind("@chunkid", static_cast<long>(chunkID));
        statement.Bind("@totalsize", static_cast<long>(totalSize));
        statement.Step();
        return static_cast<int32_t>(GetLastInsertedRowID());
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::InsertRemapping(int64_t blockID, int32_t blockLength, int64_t oldChunkID, int32_t oldChunkOffset,
                               int64_t newChunkID, int32_t newChunkOffset)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlInsertRemapping));
        statement.Bind("@blockid", static_cast<long>(blockID));
        statement.Bind("@blocklen", static_cast<int>(blockLength));
        statement.Bind("@oldchunkid", static_cast<long>(oldChunkID));
        statement.Bind("@oldchunkoffset", static_cast<int>(oldChunkOffset));
        statement.Bind("@newchunkid", static_cast<long>(newChunkID));
        statement.Bind("@newchunkoffset", static_cast<int>(newChunkOffset));
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

bool BackupDB::GetNextRepackingInstruction(int32_t& lastInstructionID, RepackingAction& action, int64_t& chunkID)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlGetNextRepackingInstruction));
        statement.Bind("@lastinstructionid", static_cast<int>(lastInstructionID));
        if (!statement.Step()) {
            return false;
        }
        lastInstructionID = statement.GetIntColumn(0, 0);
        action = static_cast<RepackingAction>(statement.GetIntColumn(1, 0));
        chunkID = statement.GetInt64Column(2, 0);
        return true;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateInstructionSuccess(int64_t chunkID, bool success)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlUpdateInstructionSuccess));
        statement.Bind("@success", success ? 1 : 0);
        statement.Bind("@chunkid", static_cast<long>(chunkID));
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

namespace {

void RunPlain(sqlite3_stmt* compiled)
{
    SqlStatement statement(compiled);
    statement.Step();
}

}  // namespace

void BackupDB::InsertNewRemappingChunks()
{
    VAutoMutex lock(this);
    try {
        RunPlain(GetStatement(kSqlInsertNewRemappingChunks));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::RemoveFailedRemappingChunks()
{
    VAutoMutex lock(this);
    try {
        RunPlain(GetStatement(kSqlRemoveFailedRemappingChunks));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateBlocksRemapping()
{
    VAutoMutex lock(this);
    try {
        RunPlain(GetStatement(kSqlUpdateBlocksRemapping));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateChunksDeleteFlag()
{
    VAutoMutex lock(this);
    try {
        RunPlain(GetStatement(kSqlUpdateChunksDeleteFlag));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// One line per run of consecutive bytes of the old chunk that go to one new chunk:
// "start\tlength\tnewchunkid\n".
CStr BackupDB::GenerateSortMapForRemappingChunk(int64_t oldChunkID)
{
    VAutoMutex lock(this);
    try {
        CStr map;
        int64_t runChunkID = -1;
        int32_t runStart = 0;
        int32_t runLength = 0;
        auto appendRun = [&]() {
            map.AddInt(runStart);
            map += '\t';
            map.AddInt(runLength);
            map += '\t';
            map.AddInt64(static_cast<long>(runChunkID));
            map += '\n';
        };
        SqlStatement statement(GetStatement(kSqlGenerateSortMapForRemappingChunk));
        statement.Bind("@chunkid", static_cast<long>(oldChunkID));
        while (statement.Step()) {
            int32_t offset = statement.GetIntColumn(0, 0);
            int32_t length = statement.GetIntColumn(1, 0);
            int64_t newChunkID = statement.GetInt64Column(2, 0);
            if (runChunkID != -1 && newChunkID == runChunkID && offset == runStart + runLength) {
                runLength += length;
                continue;
            }
            if (runChunkID != -1) {
                appendRun();
            }
            runChunkID = newChunkID;
            runStart = offset;
            runLength = length;
        }
        if (runChunkID != -1) {
            appendRun();
        }
        return map;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Flagged chunks ---

bool BackupDB::GetNextFlaggedChunk(int64_t& lastChunkID)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlGetNextFlaggedChunk));
        statement.Bind("@lastchunkid", static_cast<long>(lastChunkID));
        if (!statement.Step()) {
            return false;
        }
        lastChunkID = statement.GetInt64Column(0, 0);
        return true;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteFlaggedChunkBlocks()
{
    VAutoMutex lock(this);
    try {
        RunPlain(GetStatement(kSqlDeleteFlaggedChunkBlocks));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteFlaggedChunks()
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        RunPlain(GetStatement(kSqlDeleteFlaggedChunkBlocks));
        RunPlain(GetStatement(kSqlDeleteFlaggedChunks));
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Chunk validation ---

int64_t BackupDB::InsertChunkValidationJob(int64_t backupJobID)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlInsertChunkValidationJob));
        statement.Bind("@backupjobid", static_cast<long>(backupJobID));
        statement.Step();
        return GetLastInsertedRowID();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateChunkValidationJob(int64_t validationID, int64_t backupJobID, int64_t processedTime)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlUpdateChunkValidationJob));
        statement.Bind("@processed_time", static_cast<long>(processedTime));
        statement.Bind("@backupjobid", static_cast<long>(backupJobID));
        statement.Bind("@validationid", static_cast<long>(validationID));
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

namespace {

BackupIDSet ReadIDs(sqlite3_stmt* compiled, const char* name = nullptr, long value = 0)
{
    SqlStatement statement(compiled);
    if (name != nullptr) {
        statement.Bind(name, value);
    }
    return ReadIDSet(statement);
}

}  // namespace

BackupIDSet BackupDB::GetUnprocessedValidationIDs()
{
    VAutoMutex lock(this);
    try {
        return ReadIDs(GetStatement(kSqlGetUnprocessedValidationIDs));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

BackupIDSet BackupDB::GetProcessedValidationsIDs()
{
    VAutoMutex lock(this);
    try {
        return ReadIDs(GetStatement(kSqlGetProcessedValidationIDs));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

BackupIDSet BackupDB::GetCleanupChunkSet()
{
    VAutoMutex lock(this);
    try {
        return ReadIDs(GetStatement(kSqlGetCleanupChunkSet));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

BackupIDSet BackupDB::GetBlocksMissingChunks()
{
    VAutoMutex lock(this);
    try {
        return ReadIDs(GetStatement(kSqlGetBlocksMissingChunks));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::InsertMissingBlocksFromChunks(const BackupIDSet& chunkIDs, int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        for (int64_t chunkID : chunkIDs) {
            VELMOR_DEBUG_PRINT(3, "FOUND MISSING CHUNK: %ld", static_cast<long>(chunkID));
            SqlStatement statement(GetStatement(kSqlInsertMissingBlocksFromChunks));
            statement.Bind("@validationid", static_cast<long>(validationID));
            statement.Bind("@chunkid", static_cast<long>(chunkID));
            statement.Step();
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::InsertValidationChunks(const BackupIDSet& chunkIDs, int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        for (int64_t chunkID : chunkIDs) {
            SqlStatement statement(GetStatement(kSqlInsertValidationChunks));
            statement.Bind("@validationid", static_cast<long>(validationID));
            statement.Bind("@chunkid", static_cast<long>(chunkID));
            statement.Step();
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteMissingChunkRows(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlDeleteMissingChunkRows));
        statement.Bind("@validationid", static_cast<long>(validationID));
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

BackupIDSet BackupDB::GetMissingBlocksForValidation(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        return ReadIDs(GetStatement(kSqlGetMissingBlocksForValidation), "@validationid",
                       static_cast<long>(validationID));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

BackupIDSet BackupDB::GetFilesFromMissingBlocks(const BackupIDSet& blockIDs)
{
    VAutoMutex lock(this);
    try {
        BackupIDSet fileIDs;
        for (int64_t blockID : blockIDs) {
            BackupIDSet ofBlock =
                ReadIDs(GetStatement(kSqlGetFilesFromMissingBlocks), "@blockid", static_cast<long>(blockID));
            fileIDs.insert(ofBlock.begin(), ofBlock.end());
        }
        return fileIDs;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::InsertValidationFiles(const BackupIDSet& fileIDs, int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        for (int64_t fileID : fileIDs) {
            SqlStatement statement(GetStatement(kSqlInsertValidationFiles));
            statement.Bind("@validationid", static_cast<long>(validationID));
            statement.Bind("@fileid", static_cast<long>(fileID));
            statement.Step();
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateMissingBlockHashes(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlUpdateMissingBlockHashes));
        statement.Bind("@validationid", static_cast<long>(validationID));
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateValidationFileModifyDate(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        // Read every (name, folder) before changing files, so no read runs across the writes.
        std::vector<std::pair<CStr, int64_t>> names;
        {
            SqlStatement statement(GetStatement(kSqlGetValidationFileNames));
            statement.Bind("@validationid", static_cast<long>(validationID));
            while (statement.Step()) {
                names.emplace_back(CStr(statement.GetStringColumn(0, "")), statement.GetInt64Column(1, 0));
            }
        }
        BackupDBSavepoint savepoint(*this);
        for (const auto& name : names) {
            SqlStatement statement(GetStatement(kSqlMoveBackNewestFileVersion));
            statement.Bind("@filename", static_cast<const char*>(name.first));
            statement.Bind("@directoryid", static_cast<long>(name.second));
            statement.Step();
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

BackupIDPairSet BackupDB::GetMatchingBlocksForValidation(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        BackupIDPairSet pairs;
        SqlStatement statement(GetStatement(kSqlGetMatchingBlocksForValidation));
        statement.Bind("@validationid", static_cast<long>(validationID));
        while (statement.Step()) {
            pairs.insert(std::make_pair(statement.GetInt64Column(0, -1), statement.GetInt64Column(1, -1)));
        }
        return pairs;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateFileBlocksForMatchedValidation(const BackupIDPairSet& pairs, int32_t& count)
{
    VAutoMutex lock(this);
    try {
        count = 0;
        int32_t changed = 0;
        BackupDBSavepoint savepoint(*this);
        for (const auto& pair : pairs) {
            {
                SqlStatement statement(GetStatement(kSqlUpdateFileBlocksForMatchedValidation));
                statement.Bind("@newBlockID", static_cast<long>(pair.first));
                statement.Bind("@oldBlockID", static_cast<long>(pair.second));
                statement.Step();
            }
            changed += GetChangedRowcount();
        }
        savepoint.Release();
        count = changed;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateValidationBlocksWithNewID(const BackupIDPairSet& pairs, int64_t validationID, int32_t& count)
{
    VAutoMutex lock(this);
    try {
        count = 0;
        int32_t changed = 0;
        BackupDBSavepoint savepoint(*this);
        for (const auto& pair : pairs) {
            {
                SqlStatement statement(GetStatement(kSqlUpdateValidationBlocksWithNewID));
                statement.Bind("@newBlockID", static_cast<long>(pair.first));
                statement.Bind("@oldBlockID", static_cast<long>(pair.second));
                statement.Bind("@validationID", static_cast<long>(validationID));
                statement.Step();
            }
            changed += GetChangedRowcount();
        }
        savepoint.Release();
        count = changed;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::GetAndFlagUnrestorableFiles(int64_t validationID, DirectoryList* list)
{
    VAutoMutex lock(this);
    try {
        BackupIDSet fileIDs;
        {
            SqlStatement statement(GetStatement(kSqlGetUnrestorableFiles));
            statement.Bind("@separator", "/");
            statement.Bind("@validationid", static_cast<long>(validationID));
            while (statement.Step()) {
                list->AddEntry(statement.GetStringColumn(1, ""), false, 0, statement.GetInt64Column(2, 0), 0);
                fileIDs.insert(statement.GetInt64Column(0, -1));
            }
        }
        FlagUnrestorableValidationFiles(fileIDs, validationID);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::FlagUnrestorableValidationFiles(const BackupIDSet& fileIDs, int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        for (int64_t fileID : fileIDs) {
            SqlStatement statement(GetStatement(kSqlFlagUnrestorableValidationFiles));
            statement.Bind("@fileid", static_cast<long>(fileID));
            statement.Bind("@validationID", static_cast<long>(validationID));
            statement.Step();
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

int64_t BackupDB::GetSavedFileCountForValidation(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlGetSavedFileCountForValidation));
        statement.Bind("@validationid", static_cast<long>(validationID));
        return statement.Step() ? statement.GetInt64Column(0, 0) : 0;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

namespace {

void RunForValidation(sqlite3_stmt* compiled, int64_t validationID)
{
    SqlStatement statement(compiled);
    statement.Bind("@validationid", static_cast<long>(validationID));
    statement.Step();
}

}  // namespace

void BackupDB::DeleteProcessedValidationBlocks(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        RunForValidation(GetStatement(kSqlDeleteProcessedValidationBlocks), validationID);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteProcessedValidationChunks(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        RunForValidation(GetStatement(kSqlDeleteProcessedValidationChunks), validationID);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteProcessedValidationFiles(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        RunForValidation(GetStatement(kSqlDeleteProcessedValidationFiles), validationID);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteProcessedValidations(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        RunForValidation(GetStatement(kSqlDeleteProcessedValidations), validationID);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteOrphanedValidationBlocks()
{
    VAutoMutex lock(this);
    try {
        RunPlain(GetStatement(kSqlDeleteOrphanedValidationBlocks));
        VELMOR_DEBUG_PRINT(3, "BackupDB::DeleteOrphanedValidationBlocks - deleted %d", GetChangedRowcount());
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::MarkValidatedCleanupChunks(const BackupIDSet& chunkIDs)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        for (int64_t chunkID : chunkIDs) {
            SqlStatement statement(GetStatement(kSqlMarkValidatedCleanupChunks));
            statement.Bind("@chunkid", static_cast<long>(chunkID));
            statement.Step();
        }
        savepoint.Release();
        VELMOR_DEBUG_PRINT(3, "BackupDB::MarkValidatedCleanupChunks - Updated %d", static_cast<int>(chunkIDs.size()));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- File-block audit ---

// The audit runs once per job, for the jobs known when the keys are first seeded: a job added
// later is never audited, and a job whose audit has finished (its key holds the finishing time)
// is not audited again.
bool BackupDB::ShouldRunFileBlockAudit(CStr backupJobGUID)
{
    VAutoMutex lock(this);
    try {
        CStr key = FileBlockAuditKey(backupJobGUID);
        bool anyKey = false;
        {
            SqlStatement statement(GetStatement(kSqlGetFileBlockAuditKeys));
            while (statement.Step()) {
                anyKey = true;
                const char* found = statement.GetStringColumn(1, "");
                if (key.Compare(found) == 0) {
                    return statement.GetInt64Column(2, 0) == 0;
                }
            }
        }
        if (anyKey) {
            return false;
        }
        std::vector<CStr> guids;
        {
            SqlStatement statement(GetStatement(kSqlGetBackupJobs));
            while (statement.Step()) {
                guids.emplace_back(statement.GetStringColumn(1, ""));
            }
        }
        BackupDBSavepoint savepoint(*this);
        for (const CStr& guid : guids) {
            SetIntKeyValue(FileBlockAuditKey(guid), 0);
        }
        savepoint.Release();
        return true;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

int32_t BackupDB::StartFileBlockAudit(int32_t backupJobID)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        RunPlain(GetStatement(kSqlDropFileBlockAudit));
        RegisterFileBlockAuditSQLStatement(kSqlCreateFileBlockAudit);
        {
            SqlStatement statement(GetStatement(kSqlCreateFileBlockAudit));
            statement.Bind("@backupjobid", static_cast<int>(backupJobID));
            statement.Step();
        }
        RegisterFileBlockAuditSQLStatement(kSqlCreateFileBlockAuditIndex);
        RunPlain(GetStatement(kSqlCreateFileBlockAuditIndex));
        RegisterFileBlockAuditSQLStatement(kSqlForceBackupOfAuditedFiles);
        RegisterFileBlockAuditSQLStatement(kSqlCountFileBlockAudit);
        int32_t count = 0;
        {
            SqlStatement statement(GetStatement(kSqlCountFileBlockAudit));
            if (statement.Step()) {
                count = statement.GetIntColumn(0, 0);
            }
        }
        savepoint.Release();
        return count;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

int32_t BackupDB::UpdateFileModifyDateToForceFileBackup(int32_t backupJobID)
{
    VAutoMutex lock(this);
    try {
        {
            SqlStatement statement(GetStatement(kSqlForceBackupOfAuditedFiles));
            statement.Bind("@backupjobid", static_cast<int>(backupJobID));
            statement.Step();
        }
        return GetChangedRowcount();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

int32_t BackupDB::GetFileBlockAuditUpdatedFileCount()
{
    VAutoMutex lock(this);
    try {
        RegisterFileBlockAuditCountSQLStatement();
        SqlStatement statement(GetStatement(kSqlCountAuditedUpdatedFiles));
        return statement.Step() ? statement.GetIntColumn(0, 0) : 0;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::FinishFileBlockAudit(CStr backupJobGUID)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        RunPlain(GetStatement(kSqlDropFileBlockAudit));
        SetIntKeyValue(FileBlockAuditKey(backupJobGUID), Now());
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}
