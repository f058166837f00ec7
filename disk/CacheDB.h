// CacheDB: the local database "cache.db" of one online disk. It records what the local caches
// hold (cached file contents, cached directory listings with their entries, incoming files and
// contents staged for queued uploads), a few persistent values of the disk and its backup jobs,
// and the write-back queue so that queued operations survive a restart.
//
// Each operation is one statement or one transaction under the database's recursive mutex;
// records handed out come from a pool and go back with ReleaseCacheEntry. A file that SQLite
// reports as damaged is removed so that the next start builds a new one.
//
// What it is not: the caches themselves (the content files and the in-memory listings belong to
// the file cache and the directory cache), nor a general key/value store.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "BaseDB.h"
#include "CStrMgr.h"
#include "OperationType.h"
#include "VFastMutex.h"
#include "VelmorArray.h"
#include "VelmorLAS.h"

class DirectoryEntry;
class DirectoryList;
class SqlStatement;

// The kind of a cacheentries row (its "type" column).
enum CacheEntryType : int32_t {
    CacheEntryFile = 0,              // cached content of a remote file; path: the remote path
    CacheEntryDirectoryList = 1,     // cached listing; its entries are the direntries rows
    CacheEntryIncomingFile = 2,      // file being written into the cache; path: a random key
    CacheEntryQueuedUploadFile = 3,  // content staged for a queued upload; path: a random key
};

// One cacheentries row in memory.
struct CacheEntry {
    // False when `interval` is -1 (never checked); otherwise true once Now() is past the last
    // check time plus `interval` seconds.
    bool Expired(int64_t interval) const;

    int64_t cacheID = 0;
    CStr path;
    CStr etag;  // any bytes
    int64_t lastCheckTime = 0;
    CacheEntryType type = CacheEntryFile;
    bool dirty = false;
    int64_t size = 0;

    // Links of the record pool (and of any list on link pair 0).
    CacheEntry* m_Next[1] = {nullptr};
    CacheEntry* m_Prev[1] = {nullptr};
};

// One persisted operation of the write-back queue.
struct QueuedOperation {
    // Id 0, the given texts and size; the attributes and the attributes-set flag only when
    // `attributes` is not null; not in progress.
    void Init(OperationType type, const char* path, const char* srcpath, int64_t size, const CStr* attributes);

    int64_t operationID = 0;  // 0 until stored, then the row id
    OperationType operationType = static_cast<OperationType>(0);
    CStr path;
    CStr srcpath;
    int64_t fileSize = 0;
    CStr attributes;
    bool attributesSet = false;
    bool inProgress = false;  // memory only: the write-back thread has taken it

    // Links of the record pool (and of any list on link pair 0).
    QueuedOperation* m_Next[1] = {nullptr};
    QueuedOperation* m_Prev[1] = {nullptr};
};

// A file's replacement by a new version that this client began: recorded before the new
// version's pointer is written, deleted once the old version's pointer is gone (or the new one
// proved not stored). A row left by a kill or a failed removal is finished by the disk's next
// listing of the file's folder.
struct PendingReplace {
    int64_t replaceID = 0;
    CStr path;
    CStr oldMarker;
    CStr newMarker;
};

// A file of the write-back layer whose upload was given up for good. The layer keeps showing it
// at `path` with the content of `copyPath` (its copy in the failed-uploads folder) until the
// user writes, moves or deletes it; one row per path.
struct HeldUpload {
    CStr path;
    CStr copyPath;
    int64_t size = 0;
    int64_t modifiedTime = 0;
    CStr attributes;
    bool attributesSet = false;
};

typedef VelmorArray<CacheEntry> CacheEntryList;
typedef VelmorArray<QueuedOperation> QueuedOperationList;
typedef VelmorLAS<QueuedOperation, QueuedOperation, VFastMutex> QueuedOperationPool;

class CacheDB : public BaseDB {
public:
    // `durable` selects synchronous NORMAL; without it writes are not synced (OFF).
    explicit CacheDB(bool durable = true);
    ~CacheDB() override;

    // Called with each entry in turn; it owns the entry (ReleaseCacheEntry) and returns false to
    // stop.
    typedef bool (*CacheEntryCallback)(CacheEntry* entry, void* context);

    CacheEntry* GetCacheEntry(const char* path);
    CacheEntry* GetCacheEntryByID(int64_t cacheID);
    void GetCacheEntriesByType(CacheEntryType type, CacheEntryCallback callback, void* context);
    // The lists below are null when no row matches; DeleteCacheEntryList frees them.
    CacheEntryList* GetCacheEntriesByType(CacheEntryType type);
    CacheEntryList* GetDirtyCacheEntries(CacheEntryType type);
    // Rows of the type strictly below directory `path`.
    CacheEntryList* GetCacheEntriesUnderPath(const char* path, CacheEntryType type);
    int64_t GetTotalSizeByType(CacheEntryType type);
    void ReleaseCacheEntry(CacheEntry* entry);
    void DeleteCacheEntryList(CacheEntryList* list);

    void UpdateEntryCheckTime(int64_t cacheID, int64_t time);
    // A row that already holds `newPath` is replaced.
    void UpdateCacheEntryPath(const char* oldPath, const char* newPath);
    int64_t AddFile(const char* path, CacheEntryType type, int64_t time, const CStr* etag, int64_t size);
    // Replaces any entry of `path` by a listing checked now, with the entries of `list`.
    int64_t AddDirectoryList(const char* path, const CStr* etag, DirectoryList* list);
    void RemoveCacheEntry(int64_t cacheID);
    void RemoveCacheEntry(const char* path);
    // Turns row `cacheID` into the entry of `path`. Returns the entry `path` had in another row
    // (its row is deleted; the caller removes its content and releases it), else null.
    CacheEntry* ReplaceFileEntry(const char* path, int64_t cacheID, const CStr* etag, int64_t size, CacheEntryType type,
                                 int64_t& oldSize);
    void UpdateCacheEntry(CacheEntry* entry);
    // Moves every row below directory `oldPath` below `newPath`; the directory's own row stays.
    void RenamePath(const char* oldPath, const char* newPath);
    void MarkCacheEntryDirty(int64_t cacheID, bool dirty);
    void RemoveCacheEntriesByType(CacheEntryType type);
    void ExpireCacheEntriesByType(CacheEntryType type);
    void ExpireCacheEntryByType(const char* path, CacheEntryType type);

    // The caller owns the results.
    DirectoryEntry* GetDatabaseDirectoryEntry(int64_t cacheID, const char* fileName, const char* parentPath);
    DirectoryList* GetDatabaseDirectoryListing(int64_t cacheID, const char* parentPath);
    void AddUpdateDirectoryEntry(int64_t cacheID, DirectoryEntry* entry);
    void UpdateDirectoryEntryModifiedTime(int64_t cacheID, const char* fileName, int64_t time);
    void RemoveDirectoryEntry(int64_t cacheID, const char* fileName);

    void AddUpdateKeyValue(const char* key, const char* value);
    bool GetKeyValue(const char* key, CStr& value);
    // Every key that begins with `prefix`, with its value, in key order.
    std::vector<std::pair<CStr, CStr>> GetKeyValuesWithPrefix(const char* prefix);
    void DeleteKeyValue(const char* key);

    void GetQueuedOperations(QueuedOperationList* list, QueuedOperationPool* pool);
    int64_t AddQueuedOperation(QueuedOperation* operation);
    void DeleteQueuedOperation(int64_t operationID);
    void UpdateQueuedOperationAttributes(int64_t operationID, const CStr* attributes, bool attributesSet);

    // Oldest first.
    std::vector<PendingReplace> GetPendingReplaces();
    int64_t AddPendingReplace(const char* path, const char* oldMarker, const char* newMarker);
    void DeletePendingReplace(int64_t replaceID);

    // Ordered by path. Put replaces the row of the same path; Move replaces a row at `newPath`.
    std::vector<HeldUpload> GetHeldUploads();
    void PutHeldUpload(const HeldUpload& upload);
    void DeleteHeldUpload(const char* path);
    void MoveHeldUpload(const char* oldPath, const char* newPath);
    void UpdateHeldUploadAttributes(const char* path, const CStr& attributes, bool attributesSet);

    // `path` with the GLOB pattern characters "*", "?" and "[" written as one-character classes,
    // so that it matches only itself.
    static CStr EscapeGlob(const char* path);

protected:
    void RegisterSQLStatements() override;
    void SetDatabasePragmas() override;
    void CreateDatabaseTables() override;

private:
    // One step; a failure becomes the exception of HandleSqliteError.
    bool StepWithErrorHandling(SqlStatement& statement, const char* name);
    // The exception for the connection's last error; a damaged file is removed first.
    CVException HandleSqliteError(const char* name);
    void RemoveDamagedFiles();
    CacheEntry* ReadCacheEntry(SqlStatement& statement);
    CacheEntryList* ReadCacheEntryList(SqlStatement& statement, const char* name);
    DirectoryEntry* ReadDirectoryEntry(SqlStatement& statement, const char* parentPath);
    void RemoveCacheEntryRows(int64_t cacheID);
    // One statement on the held uploads: `bind` binds its values, `readRow` reads each row it gives.
    template <typename Bind, typename ReadRow>
    void RunHeldUploadStatement(int number, const char* name, Bind bind, ReadRow readRow);

    VelmorLAS<CacheEntry, CacheEntry, VFastMutex> m_EntryPool;
    bool m_Durable;
};
