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

// The key built from this prefix holds a job's audit state as an integer: 0 while the audit is
// still due, the finishing time once it is done. Databases already store keys that begin with this
// text, so a changed prefix would no longer match the state they hold.
const char kFileBlockAuditKeyPrefix[] = "fileblockaudit-";
// Each run of the unused-folder statement removes the folders that became empty leaves in the
// run before; a deeper chain is finished by the next cleanup.
const int kMaxUnusedDirectoryPasses = 51;

// ShouldRunFileBlockAudit looks keys up and seeds them, and FinishFileBlockAudit stamps them, with
// the text built here. All three must get exactly the same string for a job, since the lookup
// compares whole keys. A GUID of "ab12" gives "fileblockaudit-ab12".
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
        // Removes a table left by a cycle that did not get as far as FinishFileBlockCleanup; its
        // old rows would otherwise be applied together with those of the new cycle.
        RunStatement(kSqlDropTempBlocks);
        RunStatement(kSqlCreateTempBlocks);
        // Comes after the creation because these statements name _tempblocks, and SQLite compiles
        // a statement only when the tables it names exist. The gathering methods and
        // FinishFileBlockCleanup depend on this registration.
        RegisterFileBlockCleanupSQLStatements();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// A gathering step of the block-cleanup cycle: it needs StartFileBlockCleanup before it, and the
// new indexes reach the blocks only when FinishFileBlockCleanup applies them.
void BackupDB::FileBlockCleanupForAbortedBackup(int32_t backupID)
{
    VAutoMutex lock(this);
    try {
        // The cast to int selects the 32-bit kind of StatementBind; 64-bit ids in this file are
        // cast to long for the same reason.
        RunStatement(kSqlFileBlockCleanupForAbortedBackup, {{"@backupid", static_cast<int>(backupID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Gathers in the same way as FileBlockCleanupForAbortedBackup, but through the statement for a
// job's last backup. It too fails without the table and the registration made by
// StartFileBlockCleanup.
void BackupDB::FileBlockCleanupForLastBackup(int32_t backupID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlFileBlockCleanupForLastBackup, {{"@backupid", static_cast<int>(backupID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Gathers by job instead of by backup, so one call covers what the statement selects for the whole
// job; the result waits in _tempblocks for FinishFileBlockCleanup.
void BackupDB::FileBlockCleanupForBackupJobID(int32_t backupJobID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlFileBlockCleanupForBackupJobID, {{"@backupjobid", static_cast<int>(backupJobID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Takes no job id: the statement itself has to work out which jobs are missing. Otherwise it is a
// gathering step like the others, between StartFileBlockCleanup and FinishFileBlockCleanup.
void BackupDB::FileBlockCleanupForMissingBackupJobs()
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlFileBlockCleanupForMissingBackupJobs);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Ends the cycle. The gathered indexes have to be written before the table that holds them is
// dropped, and the savepoint joins the two, so a failure in either leaves both the blocks and the
// gathered rows as they were. Another gathering needs a new StartFileBlockCleanup, because the
// table is gone.
void BackupDB::FinishFileBlockCleanup()
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        RunStatement(kSqlApplyTempBlocks);
        RunStatement(kSqlDropTempBlocks);
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Stands outside the cycle: its statement is not among those that name _tempblocks, so it needs
// neither StartFileBlockCleanup before it nor FinishFileBlockCleanup after it, and its change is
// made at once.
void BackupDB::FileBlockCleanupForOrphanedBlocks()
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlFileBlockCleanupForOrphanedBlocks);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Ending and rolling back versions ---

void BackupDB::UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(int32_t backupID)
{
    VAutoMutex lock(this);
    try {
        // Changes file versions only. The cleanup indexes of the blocks they use are a separate
        // matter, recomputed by a block-cleanup cycle.
        RunStatement(kSqlEndFilesOfAbortedBackup, {{"@backupid", static_cast<int>(backupID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Removes the block lists and then the file rows they belong to. Without the savepoint, a failure
// of the second statement would leave file versions with no blocks, which would look like files
// without content.
void BackupDB::DeleteFilesForAbortedBackup(int32_t backupID)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        RunStatement(kSqlDeleteFileBlocksOfAbortedBackup, {{"@backupid", static_cast<int>(backupID)}});
        RunStatement(kSqlDeleteFilesOfAbortedBackup, {{"@backupid", static_cast<int>(backupID)}});
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Both new values come from the caller and are bound as given, with no range check here. A cleanup
// index of 2000000000 would mark the versions as current again, so an ended version needs a
// smaller one.
void BackupDB::UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(int32_t backupJobID, int32_t lastBackupID,
                                                                        int32_t cleanupIndex)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlEndFilesOfDeletedBackupJob, {{"@backupjobid", static_cast<int>(backupJobID)},
                                                      {"@lastbackupid", static_cast<int>(lastBackupID)},
                                                      {"@cleanupindex", static_cast<int>(cleanupIndex)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// The counterpart of the method above for versions whose job row is already gone, which is why
// there is no job id to pass; one last backup id and one cleanup index serve all the versions it
// ends.
void BackupDB::UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(int32_t lastBackupID, int32_t cleanupIndex)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlEndFilesOfMissingBackupJobs, {{"@lastbackupid", static_cast<int>(lastBackupID)},
                                                       {"@cleanupindex", static_cast<int>(cleanupIndex)}});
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
        // A job that keeps for ever has -1 as its cleanupDays, which is no number of days and must
        // not reach the statements below. UpdateCleanupIndexesForJobByIndex sets an index without
        // any day count.
        CV_ASSERT(cleanupDays >= 0);
        BackupDBSavepoint savepoint(*this);
        // The backups and the file versions of the job get the same days and offset, and the
        // savepoint keeps them in step: a failure of the second statement also undoes the first.
        // The fallback index goes to the file statement alone.
        RunStatement(kSqlUpdateBackupCleanupByDays, {{"@cleanupdays", static_cast<int>(cleanupDays)},
                                                     {"@offset", static_cast<int>(cleanupOffset)},
                                                     {"@backupjobid", static_cast<int>(backupJobID)}});
        RunStatement(kSqlUpdateFileCleanupByDays, {{"@cleanupdays", static_cast<int>(cleanupDays)},
                                                   {"@offset", static_cast<int>(cleanupOffset)},
                                                   {"@fallbackcleanupindex", static_cast<int>(fallbackCleanupIndex)},
                                                   {"@backupjobid", static_cast<int>(backupJobID)}});
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Sets one given index for the job's backups and file versions instead of deriving it from days.
// The two statements share a savepoint, so backups and versions cannot end up under different
// retention after a failure.
void BackupDB::UpdateCleanupIndexesForJobByIndex(int32_t backupJobID, int32_t cleanupIndex)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        RunStatement(kSqlUpdateBackupCleanupByIndex, {{"@cleanupindex", static_cast<int>(cleanupIndex)},
                                                      {"@backupjobid", static_cast<int>(backupJobID)}});
        RunStatement(kSqlUpdateFileCleanupByIndex, {{"@cleanupindex", static_cast<int>(cleanupIndex)},
                                                    {"@backupjobid", static_cast<int>(backupJobID)}});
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
        // The block lists go before the file rows, as in DeleteFilesForAbortedBackup, and both
        // statements get the same index, so they judge expiry against the same limit. A failure in
        // between brings the block lists back.
        RunStatement(kSqlDeleteExpiredFileBlocks, {{"@currentcleanupindex", static_cast<int>(currentCleanupIndex)}});
        RunStatement(kSqlDeleteExpiredFiles, {{"@currentcleanupindex", static_cast<int>(currentCleanupIndex)}});
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Deals with backup rows alone; expired file versions are removed by DeleteExpiredFiles, which
// should get the same index so that both agree on what has expired.
void BackupDB::DeleteExpiredBackups(int32_t currentCleanupIndex)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlDeleteExpiredBackups, {{"@currentcleanupindex", static_cast<int>(currentCleanupIndex)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteUnusedDirectories()
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        // Removing a folder can leave its parent empty, so the statement is repeated until it
        // changes nothing. With an empty chain a/b/c the first pass removes c, the second b, the
        // third a, and the fourth changes no row and ends the loop.
        for (int pass = 0; pass < kMaxUnusedDirectoryPasses; ++pass) {
            RunStatement(kSqlDeleteUnusedDirectories);
            // The count belongs to the statement run last, so it has to be read before anything
            // else writes through this connection.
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
        // The sizes are worked out for this one cleanup index and are stored, so they go stale
        // when the index moves on or blocks change; run it again before relying on them.
        RunStatement(kSqlUpdateChunksGarbageSize, {{"@currentcleanupindex", static_cast<int>(currentCleanupIndex)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// The first repacking step that needs the search database attached, since its statement belongs to
// the search set. The garbage sizes should be brought up to date by UpdateChunksGarbageSize
// beforehand.
void BackupDB::CreateRemoveChunksList(int32_t threshold)
{
    VAutoMutex lock(this);
    try {
        // The parameter name has to match the statement's text letter for letter, this spelling
        // included; correcting it here alone would leave the threshold unbound.
        RunStatement(kSqlCreateRemoveChunksList, {{"@threshhold", static_cast<int>(threshold)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// A cursor kept by the caller: the id found replaces lastChunkID and is the starting point of the
// next call. When nothing is left it returns false and lastChunkID keeps its value. No query stays
// open between calls, so the caller may write to the database while walking the chunks.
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
        // Emptied first, so one array can serve chunk after chunk. If reading fails halfway, the
        // array holds the rows read until then, and the caller must not use them as the full list.
        blocks->Clear();
        SqlStatement statement(GetStatement(kSqlGetBlocksToRepackForChunk));
        statement.Bind("@chunkid", static_cast<long>(chunkID));
        statement.Bind("@currentcleanupindex", static_cast<int>(currentCleanupIndex));
        while (statement.Step()) {
            int index = 0;
            // Each record is filled completely before the next Append, so no pointer into the
            // array has to outlive a later one.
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

// Adds one step to the repacking plan and returns its row id, the kind of id that
// GetNextRepackingInstruction uses as its cursor.
int32_t BackupDB::InsertRepackingInstruction(RepackingAction action, int64_t chunkID, int64_t totalSize)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlInsertRepackingInstruction, {{"@action", static_cast<int>(action)},
                                                      {"@chunkid", static_cast<long>(chunkID)},
                                                      {"@totalsize", static_cast<long>(totalSize)}});
        // SQLite keeps one last row id per connection. The lock held since the start keeps another
        // thread's insert from replacing it before it is read.
        return static_cast<int32_t>(GetLastInsertedRowID());
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Records where one block is to move, without touching the block itself; UpdateBlocksRemapping
// makes the move in the index later. For example, 500 bytes at offset 1000 of chunk 7 may be
// planned for offset 0 of chunk 20.
void BackupDB::InsertRemapping(int64_t blockID, int32_t blockLength, int64_t oldChunkID, int32_t oldChunkOffset,
                               int64_t newChunkID, int32_t newChunkOffset)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlInsertRemapping, {{"@blockid", static_cast<long>(blockID)},
                                           {"@blocklen", static_cast<int>(blockLength)},
                                           {"@oldchunkid", static_cast<long>(oldChunkID)},
                                           {"@oldchunkoffset", static_cast<int>(oldChunkOffset)},
                                           {"@newchunkid", static_cast<long>(newChunkID)},
                                           {"@newchunkoffset", static_cast<int>(newChunkOffset)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Walks the plan with a cursor as GetNextRepackChunk does. On false, none of the three arguments
// has been changed, so action and chunkID still describe the previous instruction and must not be
// carried out again.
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
        // The stored number is cast without a check, so a caller that switches on the action has
        // to reckon with values outside the enumeration.
        action = static_cast<RepackingAction>(statement.GetIntColumn(1, 0));
        chunkID = statement.GetInt64Column(2, 0);
        return true;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// The outcome is recorded by chunk, not by the instruction id that InsertRepackingInstruction
// returned, so the caller needs to remember only which chunk it was working on.
void BackupDB::UpdateInstructionSuccess(int64_t chunkID, bool success)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlUpdateInstructionSuccess,
                     {{"@success", success ? 1 : 0}, {"@chunkid", static_cast<long>(chunkID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Takes no arguments: which chunks are new comes from the stored plan, so the instructions and
// their outcomes have to be recorded before this runs.
void BackupDB::InsertNewRemappingChunks()
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlInsertNewRemappingChunks);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Depends on the outcomes stored by UpdateInstructionSuccess, so it has to run after the last of
// them has been recorded.
void BackupDB::RemoveFailedRemappingChunks()
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlRemoveFailedRemappingChunks);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Applies the stored remappings to the block index in a single statement, so blocks are never left
// half moved by a failure. Once it has run, the index expects the blocks in their new chunks,
// which therefore must have been stored by then.
void BackupDB::UpdateBlocksRemapping()
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlUpdateBlocksRemapping);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Sets the flag that GetNextFlaggedChunk, DeleteFlaggedChunkBlocks and DeleteFlaggedChunks act on.
// It needs the search database attached, whereas those three do not.
void BackupDB::UpdateChunksDeleteFlag()
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlUpdateChunksDeleteFlag);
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
        // -1 means that no run is open yet; real chunk ids start at 1, so the two cannot be
        // confused.
        int64_t runChunkID = -1;
        int32_t runStart = 0;
        int32_t runLength = 0;
        // Captures by reference, so it writes the run as it stands at the moment of the call; it
        // must be called before the three variables are set for the next run.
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
        // The loop writes a run only when the next one begins, so the last is still pending here.
        // With no rows at all nothing is pending and the map is empty.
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
        // Works like GetNextRepackChunk, with the caller holding the position, so a long walk over
        // the flagged chunks does not hold the lock between calls.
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

// Removes the blocks alone and leaves the flagged chunk rows, so GetNextFlaggedChunk can still
// find those chunks afterwards.
void BackupDB::DeleteFlaggedChunkBlocks()
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlDeleteFlaggedChunkBlocks);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteFlaggedChunks()
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        // Blocks go first, so that none is left pointing to a chunk that no longer exists. Because
        // this step is included, DeleteFlaggedChunks is complete without a call to
        // DeleteFlaggedChunkBlocks; after such a call the statement merely finds nothing to do.
        RunStatement(kSqlDeleteFlaggedChunkBlocks);
        RunStatement(kSqlDeleteFlaggedChunks);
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
        RunStatement(kSqlInsertChunkValidationJob, {{"@backupjobid", static_cast<long>(backupJobID)}});
        // This row id is the validation id that the other validation methods take; it ties the
        // copied chunks, blocks and files to their validation.
        return GetLastInsertedRowID();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// The validation id selects the row, while the job id and the time are passed in with it.
// Parameters are bound by name, so their order in the list does not matter.
void BackupDB::UpdateChunkValidationJob(int64_t validationID, int64_t backupJobID, int64_t processedTime)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlUpdateChunkValidationJob, {{"@processed_time", static_cast<long>(processedTime)},
                                                    {"@backupjobid", static_cast<long>(backupJobID)},
                                                    {"@validationid", static_cast<long>(validationID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// The ids are copied into a set before the lock is released, so the caller may update or delete
// validations while going through them. An empty set means that there is none.
BackupIDSet BackupDB::GetUnprocessedValidationIDs()
{
    VAutoMutex lock(this);
    try {
        return CollectIDs(kSqlGetUnprocessedValidationIDs);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

BackupIDSet BackupDB::GetProcessedValidationsIDs()
{
    VAutoMutex lock(this);
    try {
        return CollectIDs(kSqlGetProcessedValidationIDs);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

BackupIDSet BackupDB::GetCleanupChunkSet()
{
    VAutoMutex lock(this);
    try {
        return CollectIDs(kSqlGetCleanupChunkSet);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

BackupIDSet BackupDB::GetBlocksMissingChunks()
{
    VAutoMutex lock(this);
    try {
        return CollectIDs(kSqlGetBlocksMissingChunks);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::InsertMissingBlocksFromChunks(const BackupIDSet& chunkIDs, int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        BackupDBSavepoint savepoint(*this);
        // Does the same as RunStatementForEachID but is written out so that each missing chunk can
        // be logged. The savepoint around the loop makes the copies for all chunks one change; an
        // empty set writes nothing.
        for (int64_t chunkID : chunkIDs) {
            VELMOR_DEBUG_PRINT(3, "FOUND MISSING CHUNK: %ld", static_cast<long>(chunkID));
            RunStatement(kSqlInsertMissingBlocksFromChunks, {{"@validationid", static_cast<long>(validationID)},
                                                             {"@chunkid", static_cast<long>(chunkID)}});
        }
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Stores the chunk ids under the validation, so that later steps such as DeleteMissingChunkRows
// need only the validation id. All the ids are stored or none.
void BackupDB::InsertValidationChunks(const BackupIDSet& chunkIDs, int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        RunStatementForEachID(kSqlInsertValidationChunks, chunkIDs, "@chunkid",
                              {{"@validationid", static_cast<long>(validationID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Gets no chunk ids, only the validation, so the chunks have to be recorded with
// InsertValidationChunks first. Whatever is needed from the chunks' own rows must be copied before
// this call.
void BackupDB::DeleteMissingChunkRows(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlDeleteMissingChunkRows, {{"@validationid", static_cast<long>(validationID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

BackupIDSet BackupDB::GetMissingBlocksForValidation(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        return CollectIDs(kSqlGetMissingBlocksForValidation, {{"@validationid", static_cast<long>(validationID)}});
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
            // The query runs once per block and the set joins the results, so a file that uses
            // several missing blocks is listed once. If block 5 is used by files 1 and 2 and block
            // 6 by files 2 and 3, the result is 1, 2, 3.
            BackupIDSet ofBlock = CollectIDs(kSqlGetFilesFromMissingBlocks, {{"@blockid", static_cast<long>(blockID)}});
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
        RunStatementForEachID(kSqlInsertValidationFiles, fileIDs, "@fileid",
                              {{"@validationid", static_cast<long>(validationID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::UpdateMissingBlockHashes(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlUpdateMissingBlockHashes, {{"@validationid", static_cast<long>(validationID)}});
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
                // The name is copied into a CStr because SQLite's column text is valid only until
                // the statement's next step.
                names.emplace_back(CStr(statement.GetStringColumn(0, "")), statement.GetInt64Column(1, 0));
            }
        }
        BackupDBSavepoint savepoint(*this);
        // Files are addressed by name and folder rather than by file id, because an id stands for
        // one version and the statement has to find the newest one. The savepoint covers the whole
        // loop, so a failure leaves no file changed.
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
            // The order is new block id first, old block id second, as both update methods below
            // expect; swapped columns would redirect good blocks to missing ones. A NULL reads as
            // -1.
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
        // The caller's count stays 0 until the savepoint has been released, so after a failure it
        // does not report changes that were rolled back. Pairs that change 2, 0 and 3 rows give 5.
        count = 0;
        int32_t changed = 0;
        BackupDBSavepoint savepoint(*this);
        for (const auto& pair : pairs) {
            RunStatement(kSqlUpdateFileBlocksForMatchedValidation, {{"@newBlockID", static_cast<long>(pair.first)},
                                                                    {"@oldBlockID", static_cast<long>(pair.second)}});
            changed += GetChangedRowcount();
        }
        savepoint.Release();
        count = changed;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Takes the same pairs as UpdateFileBlocksForMatchedValidation, but corrects the validation's own
// copies and so needs the validation id as well. The count again reports only changes that were
// kept.
void BackupDB::UpdateValidationBlocksWithNewID(const BackupIDPairSet& pairs, int64_t validationID, int32_t& count)
{
    VAutoMutex lock(this);
    try {
        count = 0;
        int32_t changed = 0;
        BackupDBSavepoint savepoint(*this);
        for (const auto& pair : pairs) {
            // SQLite matches parameter names case-sensitively, so "@validationID" here and
            // "@validationid" elsewhere are different names; each has to be written as in its own
            // statement.
            RunStatement(kSqlUpdateValidationBlocksWithNewID, {{"@newBlockID", static_cast<long>(pair.first)},
                                                               {"@oldBlockID", static_cast<long>(pair.second)},
                                                               {"@validationID", static_cast<long>(validationID)}});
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
                // The ids are gathered here and flagged after the loop, once the query's scope has
                // ended, so the rows are not changed while they are being read.
                fileIDs.insert(statement.GetInt64Column(0, -1));
            }
        }
        // Takes the lock a second time on this thread, which the recursive mutex permits. If
        // flagging fails, the flags are undone but the entries already added to the list remain.
        FlagUnrestorableValidationFiles(fileIDs, validationID);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::FlagUnrestorableValidationFiles(const BackupIDSet& fileIDs, int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        RunStatementForEachID(kSqlFlagUnrestorableValidationFiles, fileIDs, "@fileid",
                              {{"@validationID", static_cast<long>(validationID)}});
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
        // A query that yields no row counts as 0, the same as a count of zero, so the caller
        // cannot tell the two apart.
        return statement.Step() ? statement.GetInt64Column(0, 0) : 0;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Clears one kind of record of one validation. Chunks, files and the validation itself have
// methods of their own below, and none calls another, so removing a validation completely takes
// all four, inside one transaction of the caller if it must not stop halfway.
void BackupDB::DeleteProcessedValidationBlocks(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlDeleteProcessedValidationBlocks, {{"@validationid", static_cast<long>(validationID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteProcessedValidationChunks(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlDeleteProcessedValidationChunks, {{"@validationid", static_cast<long>(validationID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteProcessedValidationFiles(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlDeleteProcessedValidationFiles, {{"@validationid", static_cast<long>(validationID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteProcessedValidations(int64_t validationID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlDeleteProcessedValidations, {{"@validationid", static_cast<long>(validationID)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::DeleteOrphanedValidationBlocks()
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlDeleteOrphanedValidationBlocks);
        // Has to follow the delete directly, since any later change on the connection would
        // replace the row count.
        VELMOR_DEBUG_PRINT(3, "BackupDB::DeleteOrphanedValidationBlocks - deleted %d", GetChangedRowcount());
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::MarkValidatedCleanupChunks(const BackupIDSet& chunkIDs)
{
    VAutoMutex lock(this);
    try {
        // The ids are marked in one savepoint, so a failure leaves none of them marked and the
        // whole set can be passed again.
        RunStatementForEachID(kSqlMarkValidatedCleanupChunks, chunkIDs, "@chunkid");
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
                    // A key with 0 marks an audit that is still due, so the answer stays true in
                    // later runs until FinishFileBlockAudit stores a time.
                    return statement.GetInt64Column(2, 0) == 0;
                }
            }
        }
        // Keys exist, but none for this job, so it was added after the seeding. With A and B
        // seeded and A finished, A gets false, B true, and a later job C false.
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
        // The keys must be seeded together: if only some were kept after a failure, the next call
        // would find keys, skip the seeding and take the remaining jobs for ones added later,
        // which are not audited.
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
        // Clears the table of an audit that was not finished. This has to come before the next
        // line, as SQLite refuses to compile the creation of a table that already exists.
        RunStatement(kSqlDropFileBlockAudit);
        RegisterFileBlockAuditSQLStatement(kSqlCreateFileBlockAudit);
        RunStatement(kSqlCreateFileBlockAudit, {{"@backupjobid", static_cast<int>(backupJobID)}});
        // The order of registering and running matters from here on: the index, the forcing and
        // the counting statements all name the audit table, so they compile only now that it
        // exists.
        RegisterFileBlockAuditSQLStatement(kSqlCreateFileBlockAuditIndex);
        RunStatement(kSqlCreateFileBlockAuditIndex);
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

// Needs StartFileBlockAudit before it, which builds the table and registers this statement. The
// result is the number of rows changed, so 0 means that no file had to be forced.
int32_t BackupDB::UpdateFileModifyDateToForceFileBackup(int32_t backupJobID)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlForceBackupOfAuditedFiles, {{"@backupjobid", static_cast<int>(backupJobID)}});
        return GetChangedRowcount();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

int32_t BackupDB::GetFileBlockAuditUpdatedFileCount()
{
    VAutoMutex lock(this);
    try {
        // Registered here and not in StartFileBlockAudit because the statement also reads the
        // search database, which therefore must be attached by the time of this call.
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
        RunStatement(kSqlDropFileBlockAudit);
        // Any time other than 0 makes ShouldRunFileBlockAudit answer false for this job from now
        // on. Sharing the savepoint with the drop means that a failure keeps both the table and
        // the pending state. Read GetFileBlockAuditUpdatedFileCount before this call, as its table
        // is gone afterwards.
        SetIntKeyValue(FileBlockAuditKey(backupJobGUID), Now());
        savepoint.Release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}
