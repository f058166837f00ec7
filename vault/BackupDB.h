// BackupDB: the vault database of one backup vault, an SQLite file in the local cache folder
// that indexes the vault's jobs, backups, folders, file versions, blocks and chunks, and the
// search database that is attached beside it while a backup search, a cleanup or a restore
// runs.
//
// The file format is the schema at user version 16 (written out in BackupDBSchema.cpp together
// with the upgrade steps from every older version) and the catalogue of 132 numbered
// statements (BackupDBStatements.cpp). The operations that run those statements are declared
// here and live in BackupDBIds.cpp (the id counters), BackupDBRecords.cpp, BackupDBCleanup.cpp
// and BackupDBListings.cpp.
//
// What it is not: the engine's policy. Which backup to roll back, when to clean up or validate
// and which cleanup index is current are decided by the engine; this class only records and
// answers. Transactions are opened by the caller through BaseDB unless an operation says it
// opens its own.
//
// Lifecycle:
//
//     closed --Open--> open --AttachBackupSearchDB--> open + "backupsearch"
//        ^               |  <--DetachBackupSearchDB--
//        +----Close------+
//
// Open refuses (xDatabaseFailure, file left untouched) a file that is not an SQLite database; it
// upgrades an older file in one transaction, so a failed upgrade leaves the file as it was, and
// uses a newer one (a later program's copy) as it stands.
//
// Threads: every operation holds the database's recursive mutex (BaseDB's) from start to end,
// reading of results included, so operations of one database never interleave. The file is
// held in exclusive locking mode: no other connection may use it while it is open.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>
#include <set>
#include <utility>

#include "BaseDB.h"
#include "BlockAllocator.h"
#include "CStrMgr.h"
#include "FileSnapshotManager.h"
#include "VelmorArray.h"
#include "VelmorHash.h"
#include "VelmorList.h"

class ActiveChunk;
class ActiveFile;
class DirectoryList;
class SqlStatement;
// The records of the vault listings and statistics, defined with them.
struct BackupInfo;
struct BackupStats;

// The schema version that this program writes and reads.
const int32_t kBackupDBUserVersion = 16;
// Cleanup index of a file version (and of a block) in the newest backup of its job, and the
// last backup id of such a version.
const int32_t kCurrentCleanupIndex = 2000000000;
// Cleanup index of what a job keeps for ever.
const int32_t kKeepForeverCleanupIndex = 1999999999;
// The schema name under which the search database is attached.
#define BACKUP_SEARCH_SCHEMA "backupsearch"

// backups.state.
enum BackupState : int32_t {
    BackupStateStarted = 0,  // also the state of a backup that was interrupted
    BackupStateComplete = 1,
    BackupStateRolledBack = 2,
    BackupStateCleanupFinished = 3,
    BackupStateCleanupStarted = 4,
    BackupStateCleanupFailed = 5,
    BackupStateCleanupCancelled = 6,
    BackupStateCleanupDeletingChunks = 7,
    BackupStateValidationStarted = 8,
    BackupStateValidationFailed = 9,
    BackupStateValidationCancelled = 10,
    BackupStateValidationComplete = 11,
};

// backupsearch.backupfiles.status; the reader treats the values as bits.
enum BackupFileStatus : int32_t {
    BackupFileStatusNew = 1,
    BackupFileStatusMissing = 2,  // deleted since the last backup
    BackupFileStatusUpdated = 4,
};

// backupsearch.instructions.action: the steps of a chunk repacking.
enum RepackingAction : int32_t {
    RepackingActionNewChunk = 0,       // a new chunk is started
    RepackingActionChunkEmptied = 1,   // an old chunk has been emptied
    RepackingActionChunkComplete = 2,  // a new chunk is complete
};

// Sets of ids passed in and out of the validation queries; they iterate in ascending order
// (pairs by the new id, then the old id).
typedef std::set<int64_t> BackupIDSet;
// (new block id, old block id).
typedef std::set<std::pair<int64_t, int64_t>> BackupIDPairSet;

// One current file version of a folder, as the backup search compares it with the disk. Its
// name is carved from the owning list's allocator.
struct BackupDirectoryFile {
    const char* Key() const { return fileName; }

    int64_t fileID = 0;
    const char* fileName = nullptr;
    int64_t lastModified = 0;
    int64_t size = 0;
    // The file's own bytes: `size` less the attribute records stored ahead of them.
    int64_t plainSize = 0;
    int32_t type = 0;  // BackupFileType
    int32_t backupJobID = 0;

    BackupDirectoryFile* m_Next[1] = {nullptr};
    BackupDirectoryFile* m_Prev[1] = {nullptr};
};

// The current file versions of one folder, found by name (case-sensitive). Items and names
// come from one arena: Clear forgets them all at once. Several items may share a name; a
// lookup finds the one added first. Not thread-safe: one search owns it.
class BackupDirectoryList {
public:
    BackupDirectoryList() : m_Files(StringHash, StringCompare), m_Allocator(16000) {}
    ~BackupDirectoryList() { Clear(); }
    BackupDirectoryList(const BackupDirectoryList&) = delete;
    BackupDirectoryList& operator=(const BackupDirectoryList&) = delete;

    void Clear()
    {
        m_Files.Clear(false);
        m_Allocator.Reset(false);
    }

    // Carves the record and a copy of the name from the arena and adds it at the rear of the
    // name's bucket. Throws std::bad_alloc when the arena cannot grow.
    BackupDirectoryFile* AddDirectoryFile(int64_t fileID, const char* fileName, int64_t lastModified, int64_t size,
                                          int32_t type, int32_t backupJobID)
    {
        void* memory = m_Allocator.Alloc(sizeof(BackupDirectoryFile));
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        BackupDirectoryFile* file = new (memory) BackupDirectoryFile;
        file->fileID = fileID;
        file->fileName = m_Allocator.StrDup(fileName);
        file->lastModified = lastModified;
        file->size = size;
        file->type = type;
        file->backupJobID = backupJobID;
        m_Files.Insert(file);
        return file;
    }

    BackupDirectoryFile* Lookup(const char* fileName) const { return m_Files.Lookup(fileName); }
    long Count() const { return m_Files.Count(); }
    // Takes a file found by Lookup off the list; its record stays readable until Clear.
    void Remove(BackupDirectoryFile* file) { m_Files.Remove(file); }
    // Calls function(file, context) for every file on the list until it answers false; the
    // function may Remove the file it is given.
    void Map(bool (*function)(BackupDirectoryFile*, void*), void* context) { m_Files.Map(function, context); }

private:
    VelmorHash<BackupDirectoryFile, const char*, const char*, 500> m_Files;
    BlockAllocator m_Allocator;
};

// One entry of a backup search's file list.
struct BackupSearchFile {
    int64_t previousFileID = 0;  // the files row of the previous version; -1 for a new file
    int64_t size = 0;
    CStr path;  // the folder
    CStr fileName;
    int32_t type = 0;    // BackupFileType
    int32_t status = 0;  // BackupFileStatus
};

// One backupjobs row.
struct BackupJob {
    int32_t backupJobID = 0;
    CStr guid;
    int32_t cleanupDays = 0;  // -1 keeps for ever

    BackupJob* m_Next[1] = {nullptr};
    BackupJob* m_Prev[1] = {nullptr};
};

// One directories row.
struct BackupDirectory {
    int64_t directoryID = 0;
    CStr path;

    BackupDirectory* m_Next[1] = {nullptr};
    BackupDirectory* m_Prev[1] = {nullptr};
};

// Where one block of a file version lies, in stream order.
struct FileReassemblyInfo {
    int64_t chunkID = 0;
    int32_t chunkOffset = 0;
    int32_t size = 0;

    FileReassemblyInfo* m_Next[1] = {nullptr};
    FileReassemblyInfo* m_Prev[1] = {nullptr};
};

// A live block of a chunk chosen for repacking; a pool record of a VelmorArrayLAS.
struct BlockToRepack {
    int64_t blockID = 0;
    int32_t chunkOffset = 0;
    int32_t size = 0;
    int32_t cleanupIndex = 0;

    // Link pair 0: the pool's free list.
    BlockToRepack* m_Next[1] = {nullptr};
    BlockToRepack* m_Prev[1] = {nullptr};
};

// A new chunk of a repacking plan with the bytes assigned to it so far.
struct RemappingChunk {
    explicit RemappingChunk(int32_t key = 0, int64_t chunkID = 0) : key(key), chunkID(chunkID) {}
    int32_t Key() const { return key; }

    int32_t key;
    int64_t chunkID;
    int64_t runningTotal = 0;

    RemappingChunk* m_Next[1] = {nullptr};
    RemappingChunk* m_Prev[1] = {nullptr};
};

// The numbered statements (slots of BaseDB's registry). Several slots may serve one operation.
enum BackupDBStatement : int {
    kSqlMaxBlockID = 0,
    kSqlMaxFileID = 1,
    kSqlMaxChunkID = 2,
    kSqlGetDirectoryID = 3,
    kSqlMaxBackupID = 4,
    kSqlInsertDirectory = 5,
    kSqlInsertRootDirectory = 6,
    kSqlInsertChunk = 7,
    kSqlInsertBlock = 8,
    kSqlInsertFile = 9,
    kSqlDeleteFileRow = 10,
    kSqlDeleteFileBlocks = 11,
    kSqlInsertFileBlock = 12,
    kSqlUpdateBlockCleanupIndex = 13,
    kSqlInsertBackup = 14,
    kSqlUpdateBackupState = 15,
    kSqlFindBlockByHash = 16,
    kSqlGetBackupDirectoryList = 17,
    kSqlAttachSearchDB = 18,
    kSqlDetachSearchDB = 19,
    kSqlGenerateUnvisitedDirectories = 20,
    kSqlMarkDirectoryVisited = 21,
    kSqlInsertVisitedDirectory = 22,
    kSqlInsertMissingFilesFromUnvisited = 23,
    kSqlAddBackupSearchFile = 24,
    kSqlDeleteDuplicateBackupSearchFile = 25,
    kSqlDeleteBackupSearchFile = 26,
    kSqlGetNextBackupSearchFile = 27,
    kSqlUpdateFileLastBackupIDandCleanupIndex = 28,
    kSqlCreateTempBlocks = 29,
    kSqlApplyTempBlocks = 30,
    kSqlDropTempBlocks = 31,
    kSqlGetNextBackupFile = 32,
    kSqlCheckIncompleteBackup = 33,
    kSqlUpdateBackupCleanupByDays = 34,
    kSqlUpdateFileCleanupByDays = 35,
    kSqlUpdateBackupCleanupByIndex = 36,
    kSqlUpdateFileCleanupByIndex = 37,
    kSqlGetBackupJobID = 38,
    kSqlInsertBackupJob = 39,
    kSqlUpdateChunksGarbageSize = 40,
    kSqlCreateRemoveChunksList = 41,
    kSqlUpdateChunksDeleteFlag = 42,
    kSqlDeleteFlaggedChunkBlocks = 43,
    kSqlDeleteFlaggedChunks = 44,
    kSqlCountFlaggedChunks = 45,
    kSqlGetBlocksToRepackForChunk = 46,
    kSqlInsertRemapping = 47,
    kSqlInsertRepackingInstruction = 48,
    kSqlUpdateInstructionSuccess = 49,
    kSqlGetNextRepackingInstruction = 50,
    kSqlInsertNewRemappingChunks = 51,
    kSqlRemoveFailedRemappingChunks = 52,
    kSqlUpdateBlocksRemapping = 53,
    kSqlGetNextRepackChunk = 54,
    kSqlGetNextFlaggedChunk = 55,
    kSqlGenerateSortMapForRemappingChunk = 56,
    kSqlMarkPathVisited = 57,
    kSqlMarkSubPathsVisited = 58,  // bind @path as the folder itself, without "/" or wildcard
    kSqlSetIntKeyValue = 59,
    kSqlGetIntKeyValue = 60,
    kSqlGetFileInfoForPathAndFile = 61,
    kSqlGetReassemblyInfoForFileID = 62,
    kSqlDeleteUnusedDirectories = 63,
    kSqlDeleteExpiredFiles = 64,
    kSqlDeleteExpiredBackups = 65,
    kSqlGetBackupDirectories = 66,
    kSqlSubDirsForParentID = 67,
    kSqlGetBackupDirectoryFiles = 68,
    kSqlGetBackupDirectoryLinks = 69,
    kSqlGetBackupList = 70,
    kSqlGetBackupDirectorySize = 71,
    kSqlFileInfoForDirectoryID = 72,
    kSqlSubdirInfoForDirectoryID = 73,
    kSqlAddRestoreLogEntry = 74,
    kSqlGetRestorePathFromLog = 75,
    kSqlEndFilesOfAbortedBackup = 76,
    kSqlEndFilesOfDeletedBackupJob = 77,
    kSqlEndFilesOfMissingBackupJobs = 78,
    kSqlFileBlockCleanupForOrphanedBlocks = 79,
    kSqlFileBlockCleanupForAbortedBackup = 80,
    kSqlFileBlockCleanupForLastBackup = 81,
    kSqlDeleteFilesOfAbortedBackup = 82,
    kSqlFileBlockCleanupForBackupJobID = 83,
    kSqlFileBlockCleanupForMissingBackupJobs = 84,
    kSqlDeleteExpiredFileBlocks = 85,
    kSqlDeleteFileBlocksOfAbortedBackup = 86,
    kSqlGetBackupJobs = 87,
    kSqlDeleteBackupJob = 88,
    kSqlQuickCheck = 89,
    kSqlUpdateBackupJob = 90,
    kSqlFileStats = 91,
    kSqlBlockStats = 92,
    kSqlChunkStats = 93,
    kSqlCountBackups = 94,
    kSqlCountFiles = 95,
    kSqlCountValidations = 96,
    kSqlCountIncompleteValidations = 97,
    kSqlInsertChunkValidationJob = 98,
    kSqlUpdateChunkValidationJob = 99,
    kSqlGetUnprocessedValidationIDs = 100,
    kSqlGetProcessedValidationIDs = 101,
    kSqlInsertMissingBlocksFromChunks = 102,
    kSqlGetCleanupChunkSet = 103,
    kSqlInsertValidationChunks = 104,
    kSqlDeleteMissingChunkRows = 105,
    kSqlGetMissingBlocksForValidation = 106,
    kSqlGetFilesFromMissingBlocks = 107,
    kSqlInsertValidationFiles = 108,
    kSqlUpdateMissingBlockHashes = 109,
    kSqlMoveBackNewestFileVersion = 110,
    kSqlGetMatchingBlocksForValidation = 111,
    kSqlUpdateFileBlocksForMatchedValidation = 112,
    kSqlUpdateValidationBlocksWithNewID = 113,
    kSqlGetUnrestorableFiles = 114,
    kSqlGetValidationFileNames = 115,
    kSqlDeleteProcessedValidationBlocks = 116,
    kSqlDeleteProcessedValidationChunks = 117,
    kSqlDeleteProcessedValidationFiles = 118,
    kSqlDeleteProcessedValidations = 119,
    kSqlFlagUnrestorableValidationFiles = 120,
    kSqlGetSavedFileCountForValidation = 121,
    kSqlGetFileBlockAuditKeys = 122,
    kSqlCreateFileBlockAudit = 123,
    kSqlCreateFileBlockAuditIndex = 124,
    kSqlCountFileBlockAudit = 125,
    kSqlForceBackupOfAuditedFiles = 126,
    kSqlCountAuditedUpdatedFiles = 127,
    kSqlDropFileBlockAudit = 128,
    kSqlGetBlocksMissingChunks = 129,
    kSqlDeleteOrphanedValidationBlocks = 130,
    kSqlMarkValidatedCleanupChunks = 131,
    kBackupDBStatementCount = 132,
};

class BackupDB : public BaseDB {
public:
    // Closed; the three id counters unknown (-1).
    BackupDB();
    ~BackupDB() override;

    // --- Schema (BackupDBSchema.cpp) ---

    // Brings an open file from user version `version` to the current one, each step in order,
    // all in one transaction: on a failure the file keeps its old version and tables, and the
    // failure is thrown (xDatabaseFailure). Versions outside 1 to 15 change nothing.
    void UpgradeSchema(int32_t version);
    // Attaches the search database at `path` (created when missing) as "backupsearch", applies
    // the pragmas and the search tables, and registers the statements that use it. One
    // attachment at a time.
    void AttachBackupSearchDB(const char* path);
    // Detaches it; the statements that use it then fail until the next attachment.
    void DetachBackupSearchDB();
    // Whether the search database is attached now (false while the database is closed).
    bool IsBackupSearchDBAttached();

    // The text registered in slot `slot` by the open set, the search set or the temporary-table
    // groups; null for a slot outside 0 to 131.
    static const char* StatementText(int slot);

    // Whether SQLite's result (GetLastErrorCode after a failure) says that the file's contents
    // are at fault: not a database, a damaged page, or this program's SQL refused by the file's
    // schema. Every other result (I/O, a full disk, memory, a lock, an interruption, no SQLite
    // error at all) is a failure of this computer and says nothing about the file, which must
    // then be kept: it may hold a backup that is stored nowhere else yet.
    static bool IsDamagedFileResult(int code);

    // --- Id counters (BackupDBIds.cpp) ---

    // The next id of blocks, files and chunks. An id is taken whether or not a row with it is
    // ever written, so ids may leave gaps, but one object never hands out an id twice, and after
    // each open never one at or below the largest id the file holds.
    int64_t GetNextBlockID();
    int64_t GetNextFileID();
    int64_t GetNextChunkID();
    // With `counter` unknown (-1): the largest id that statement `slot` selects, plus 1 (1 for
    // an empty table); otherwise the counter plus 1. Stores and returns the new value.
    int64_t GetNextIDHelper(int slot, int64_t& counter);
    // The largest backup id; 0 when there is no backup.
    int32_t GetLastBackupID();

    // --- Records and block index (BackupDBRecords.cpp) ---

    // -1 when the path is unknown and `create` is false.
    int64_t GetDirectoryID(const char* path, bool create);

    int32_t GetBackupJobIDFromGUID(const char* guid, int32_t cleanupDays);
    void UpdateBackupJob(int32_t backupJobID, int32_t cleanupDays);
    void DeleteBackupJob(int32_t backupJobID);
    // New list, owned by the caller with its items.
    VelmorList<BackupJob>* GetBackupJobs();

    int32_t StartNewBackup(int32_t backupJobID, int32_t cleanupIndex);
    void UpdateBackupState(int32_t backupID, BackupState state);
    bool CheckIncompleteBackup(int32_t& backupID);
    int32_t AddBackupGarbageCollectionEntry();
    int64_t AddChunkValidationEntry();

    // `hash` is the 16-byte MD5 digest; -1 when no block has it.
    int64_t FindBlockByHash(const unsigned char* hash, int32_t& cleanupIndex);
    // A chunk's rows, and a file version's row with its block list, each all or nothing: on
    // their own they are one transaction each; inside a file batch each is a savepoint of the
    // batch, and durable when the batch commits. CommitFile throws xDatabaseFailure when SQLite
    // has dropped the open batch (a full disk, an I/O error): the files before it are gone.
    void CommitChunk(ActiveChunk* chunk);
    void CommitFile(ActiveFile* file);

    // File batches: the file phase of a backup run commits its files many to one transaction,
    // because a commit per file wrote every page it touched to the log again and again and
    // cost the run's busiest thread more than its files' boundaries and digests. Whatever a
    // batch holds (file rows and the rows of chunks stored meanwhile, whose objects are stored
    // already) is durable only once it commits; a batch lost to a kill belongs to a run that is
    // incomplete and is rolled back when the database is opened, so it loses nothing that was
    // reported done. Nothing else may begin a transaction while a batch is open. The run's
    // thread begins and commits; CommitChunk may join from the upload workers.
    void BeginFileBatch();
    // Commits the open batch (nothing when none is open); on failure the batch is rolled back
    // and xDatabaseFailure thrown, as it is when SQLite dropped the batch since it began.
    void CommitFileBatch();
    bool IsFileBatchOpen() const { return m_FileBatchOpen; }
    void UpdateFileLastBackupIDandCleanupIndex(int64_t fileID, int32_t lastBackupID, int32_t cleanupIndex);
    void DeleteFile(int64_t fileID);
    bool GetNextBackupFile(int64_t& fileID, int32_t backupID);

    // Backup search (search database attached).
    void GenerateUnvisitedDirectories(int32_t backupJobID);
    void MarkDirectoryVisited(int64_t directoryID, const char* path);
    void MarkDirectoryAndSubDirectoriesVisited(const char* path);
    void InsertMissingFilesFromUnvisited(int32_t backupJobID);
    void AddBackupSearchFile(int64_t previousFileID, int64_t directoryID, const char* fileName, int64_t size,
                             BackupFileType type, BackupFileStatus status);
    void DeleteDuplicateBackupSearchFile(int64_t directoryID, const char* fileName, BackupFileType type);
    void DeleteBackupSearchFile(int64_t entryID);
    bool GetNextBackupSearchFile(int64_t& lastEntryID, int32_t statusMask, BackupSearchFile& file);
    void GetBackupDirectoryList(BackupDirectoryList* list, int64_t directoryID);

    // --- Cleanup, repacking, validation and audit (BackupDBCleanup.cpp) ---

    void StartFileBlockCleanup();
    void FileBlockCleanupForAbortedBackup(int32_t backupID);
    void FileBlockCleanupForLastBackup(int32_t backupID);
    void FileBlockCleanupForBackupJobID(int32_t backupJobID);
    void FileBlockCleanupForMissingBackupJobs();
    void FinishFileBlockCleanup();
    void FileBlockCleanupForOrphanedBlocks();

    void UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(int32_t backupID);
    void DeleteFilesForAbortedBackup(int32_t backupID);
    void UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(int32_t backupJobID, int32_t lastBackupID,
                                                                  int32_t cleanupIndex);
    void UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(int32_t lastBackupID, int32_t cleanupIndex);

    void UpdateCleanupIndexesForJobByDays(int32_t backupJobID, int32_t cleanupDays, int32_t cleanupOffset,
                                          int32_t fallbackCleanupIndex);
    void UpdateCleanupIndexesForJobByIndex(int32_t backupJobID, int32_t cleanupIndex);

    void DeleteExpiredFiles(int32_t currentCleanupIndex);
    void DeleteExpiredBackups(int32_t currentCleanupIndex);
    void DeleteUnusedDirectories();

    void UpdateChunksGarbageSize(int32_t currentCleanupIndex);
    void CreateRemoveChunksList(int32_t threshold);
    bool GetNextRepackChunk(int64_t& lastChunkID);
    void GetBlocksToRepackForChunk(int64_t chunkID, VelmorArrayLAS<BlockToRepack>* blocks, int32_t currentCleanupIndex);
    int32_t InsertRepackingInstruction(RepackingAction action, int64_t chunkID, int64_t totalSize);
    void InsertRemapping(int64_t blockID, int32_t blockLength, int64_t oldChunkID, int32_t oldChunkOffset,
                         int64_t newChunkID, int32_t newChunkOffset);
    bool GetNextRepackingInstruction(int32_t& lastInstructionID, RepackingAction& action, int64_t& chunkID);
    void UpdateInstructionSuccess(int64_t chunkID, bool success);
    void InsertNewRemappingChunks();
    void RemoveFailedRemappingChunks();
    void UpdateBlocksRemapping();
    void UpdateChunksDeleteFlag();
    CStr GenerateSortMapForRemappingChunk(int64_t oldChunkID);

    bool GetNextFlaggedChunk(int64_t& lastChunkID);
    void DeleteFlaggedChunkBlocks();
    void DeleteFlaggedChunks();

    int64_t InsertChunkValidationJob(int64_t backupJobID);
    void UpdateChunkValidationJob(int64_t validationID, int64_t backupJobID, int64_t processedTime);
    BackupIDSet GetUnprocessedValidationIDs();
    BackupIDSet GetProcessedValidationsIDs();
    BackupIDSet GetCleanupChunkSet();
    BackupIDSet GetBlocksMissingChunks();
    void InsertMissingBlocksFromChunks(const BackupIDSet& chunkIDs, int64_t validationID);
    void InsertValidationChunks(const BackupIDSet& chunkIDs, int64_t validationID);
    void DeleteMissingChunkRows(int64_t validationID);
    BackupIDSet GetMissingBlocksForValidation(int64_t validationID);
    BackupIDSet GetFilesFromMissingBlocks(const BackupIDSet& blockIDs);
    void InsertValidationFiles(const BackupIDSet& fileIDs, int64_t validationID);
    void UpdateMissingBlockHashes(int64_t validationID);
    void UpdateValidationFileModifyDate(int64_t validationID);
    BackupIDPairSet GetMatchingBlocksForValidation(int64_t validationID);
    void UpdateFileBlocksForMatchedValidation(const BackupIDPairSet& pairs, int32_t& count);
    void UpdateValidationBlocksWithNewID(const BackupIDPairSet& pairs, int64_t validationID, int32_t& count);
    void GetAndFlagUnrestorableFiles(int64_t validationID, DirectoryList* list);
    void FlagUnrestorableValidationFiles(const BackupIDSet& fileIDs, int64_t validationID);
    int64_t GetSavedFileCountForValidation(int64_t validationID);
    void DeleteProcessedValidationBlocks(int64_t validationID);
    void DeleteProcessedValidationChunks(int64_t validationID);
    void DeleteProcessedValidationFiles(int64_t validationID);
    void DeleteProcessedValidations(int64_t validationID);
    void DeleteOrphanedValidationBlocks();
    void MarkValidatedCleanupChunks(const BackupIDSet& chunkIDs);

    bool ShouldRunFileBlockAudit(CStr backupJobGUID);
    int32_t StartFileBlockAudit(int32_t backupJobID);
    int32_t UpdateFileModifyDateToForceFileBackup(int32_t backupJobID);
    int32_t GetFileBlockAuditUpdatedFileCount();
    void FinishFileBlockAudit(CStr backupJobGUID);

    // --- Listings, key values, restore log and statistics (BackupDBListings.cpp) ---

    void GetBackupDirectories(int64_t parentDirectoryID, DirectoryList* list);
    void GetBackupDirectoryFiles(int64_t directoryID, int32_t backupID, bool includeDirectoryLinks,
                                 DirectoryList* list);
    // New array, owned by the caller.
    VelmorBasicArray<int64_t>* SubDirsForParentID(int64_t parentDirectoryID);
    void SubdirInfoForDirectoryID(int64_t parentDirectoryID, VelmorList<BackupDirectory>& list);
    void FileInfoForDirectoryID(int32_t backupID, int64_t directoryID, VelmorList<ActiveFile>& list);
    bool GetFileInfoForPathAndFile(int32_t backupID, const char* path, const char* fileName, ActiveFile& file);
    void FillFileInfo(SqlStatement& statement, ActiveFile& file);
    void GetReassemblyInfoForFileID(int64_t fileID, VelmorList<FileReassemblyInfo>& list);
    void GetBackupDirectorySize(int64_t directoryID, int32_t backupID, int32_t& count, int64_t& size);

    // New list, owned by the caller with its items.
    VelmorList<BackupInfo>* GetBackupList();

    void SetIntKeyValue(const char* key, int64_t value);
    int64_t GetIntKeyValue(const char* key, int64_t defaultValue);

    void AddRestoreLogEntry(int32_t restoreFromBackupID, int64_t deviceID, int64_t deviceFileID, int32_t backupID,
                            int64_t directoryID, const char* fileName, const char* restorePath);
    CStr GetRestorePathFromLog(int32_t restoreFromBackupID, int64_t deviceID, int64_t deviceFileID, int32_t backupID,
                               int64_t directoryID, const char* fileName);

    bool QuickCheck(CStr& result);
    void GetBackupStats(BackupStats& stats);
    bool HasBackupHistory();
    bool HasFiles();
    bool HasChunkValidation();
    bool HasIncompleteChunkValidations();
    int64_t CountFlaggedChunks();

protected:
    void RegisterSQLStatements() override;
    void SetDatabasePragmas() override;
    void CreateDatabaseTables() override;

    // Registration of the groups that are compiled later than at open (BackupDBStatements.cpp).
    // The search set: slots 20 to 27, 41, 42, 47 to 54, 56 to 58, 74 and 75.
    void RegisterSearchSQLStatements();
    // Slots 30, 80, 81, 83 and 84, which name the temporary table _tempblocks.
    void RegisterFileBlockCleanupSQLStatements();
    // Slots 123 to 126, which build and read _fileblock_audit; each compiles when registered,
    // so each is registered right before its first use (123 before the table exists).
    void RegisterFileBlockAuditSQLStatement(int slot);
    // Slot 127, which needs both _fileblock_audit and the search database.
    void RegisterFileBlockAuditCountSQLStatement();

    // The id counters of blocks, files and chunks: -1 until first used, then kept for the life
    // of the object (across Close and Open).
    int64_t m_NextBlockID;
    int64_t m_NextFileID;
    int64_t m_NextChunkID;

private:
    // One counter's next id; the first use after an open also moves the counter past the
    // largest id of the file now open.
    int64_t NextIDAfterOpen(int slot, int64_t& counter, bool& checkedSinceOpen);

    // One named parameter, bound by the same overload of SqlStatement::Bind that its value
    // would pick: an int as a 32-bit value, a long as a 64-bit one, a text up to its zero (a null
    // text binds NULL; it must stay valid until the statement has run).
    struct StatementBind {
        enum Kind { kInt, kLong, kText };
        StatementBind(const char* bindName, int bindValue) : name(bindName), kind(kInt), value(bindValue) {}
        StatementBind(const char* bindName, long bindValue) : name(bindName), kind(kLong), value(bindValue) {}
        StatementBind(const char* bindName, const char* bindText) : name(bindName), kind(kText), text(bindText) {}
        const char* name;
        Kind kind;
        long value = 0;
        const char* text = nullptr;
    };
    static void BindAll(SqlStatement& statement, std::initializer_list<StatementBind> binds);
    // Runs statement `slot` once with `binds`. The caller holds the lock.
    void RunStatement(int slot, std::initializer_list<StatementBind> binds = {});
    // Runs statement `slot` once per id of `ids`, the id bound (64-bit) as `idName` next to
    // `binds`, all inside one savepoint. The caller holds the lock.
    void RunStatementForEachID(int slot, const BackupIDSet& ids, const char* idName,
                               std::initializer_list<StatementBind> binds = {});
    // Every value of the first column of statement `slot` run with `binds`; a NULL reads as -1.
    // The caller holds the lock.
    BackupIDSet CollectIDs(int slot, std::initializer_list<StatementBind> binds = {});

    // Throws when a file batch should be open and SQLite no longer holds its transaction.
    void CheckFileBatchHeld();

    bool m_FileBatchOpen = false;
    bool m_FileBatchLost = false;  // a batch was dropped by SQLite and not yet reported
    // Whether each counter has been compared with the file opened last.
    bool m_BlockIDChecked;
    bool m_FileIDChecked;
    bool m_ChunkIDChecked;
};
