// DirectoryCache: the cached listings of the remote directories of one online disk. Each
// listing lives in the disk's cache database (a directory row with its entries) together with
// the directory's ETag and the time it was last checked. A listing older than the check
// interval is checked against the server and fetched again only when the server reports a new
// ETag. The disk's own changes are applied to the cached listings in place and mark the
// changed directory (and its parent, whose entry for it got a new time) dirty; the cache's own
// thread writes dirty directories back to the server, while the Internet check says the
// service is online, so that the disk's other clients see that they changed, and then tells
// its observers which directories were written.
//
// Accesses to one directory are serialised by a per-directory lock, held across the network
// calls for that directory, so that concurrent readers of a directory not yet cached cause one
// fetch. Lock order: a directory's lock, then the cache database's mutex. A change takes the
// changed directory's lock, lets it go, and then takes the parent's lock to update the parent's
// listing.
//
// What it is not: a lister. Everything it needs of the server it asks of its
// IDirectoryProvider (the disk object). Nor the file cache of contents (FileCache.h).
//
// Threads: every public operation may be called from any thread once Init has returned; Init
// and Shutdown from the owner's thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VObservable.h"
#include "VelmorHash.h"
#include "VelmorLAS.h"
#include "VelmorStringArray.h"

class CacheDB;
class DirectoryEntry;
class DirectoryList;
class IDirectoryProvider;

// One directory lock in use: its key (the hash of the directory's path), how many threads
// hold or wait for it, and the recursive mutex they share. Paths whose keys collide share one.
struct _DirectoryLock {
    unsigned int Key() const { return key; }

    unsigned int key = 0;
    int32_t users = 0;
    VFastMutex mutex;

    // Links of the lock table's bucket and of the record pool.
    _DirectoryLock* m_Next[1] = {nullptr};
    _DirectoryLock* m_Prev[1] = {nullptr};
};

typedef VelmorHash<_DirectoryLock, unsigned int, unsigned int, 5, VFastMutex> DirectoryLockTable;
typedef VelmorLAS<_DirectoryLock, _DirectoryLock, VFastMutex> DirectoryLockPool;

// Holds the lock of one directory for its scope. The lock record enters the table with its
// first user and leaves it with its last; the bucket is never held while waiting for the
// directory's mutex.
class AutoDirectoryLock {
public:
    AutoDirectoryLock(DirectoryLockTable* locks, DirectoryLockPool* pool, const char* path);
    ~AutoDirectoryLock();
    AutoDirectoryLock(const AutoDirectoryLock&) = delete;
    AutoDirectoryLock& operator=(const AutoDirectoryLock&) = delete;

private:
    DirectoryLockPool* m_Pool;
    DirectoryLockTable* m_Locks;
    unsigned int m_Key;
    _DirectoryLock* m_Lock;  // stays in the table while this holder counts among its users
};

class DirectoryCache : public AsyncThread {
public:
    // Whether the service is online: with `checkNow` false a cached answer may do. The default
    // asks the process-wide Internet check.
    typedef std::function<bool(bool checkNow)> OnlineQuery;

    DirectoryCache();
    // Stops and joins the thread when it still runs; writes nothing back.
    ~DirectoryCache() override;

    // Stores the provider and the database (neither owned), applies the intervals (seconds;
    // -1: never) as SetCacheCheckInterval does, and starts the write-back thread.
    void Init(IDirectoryProvider* provider, CacheDB* db, int32_t checkInterval, int32_t flushInterval);
    // A value below 5 other than -1 counts as 5. Wakes the thread so that a new flush interval
    // applies at once.
    void SetCacheCheckInterval(int32_t checkInterval, int32_t flushInterval);
    int32_t GetCacheCheckInterval() const { return checkInterval.load(); }
    int32_t GetFlushInterval() const { return flushInterval.load(); }
    // When started: stops the thread and waits for it, then (unless the flush interval is -1)
    // writes the dirty directories back once more on the calling thread.
    void Shutdown();

    // Removes every cached listing, dirty or not.
    void ClearDirectoryCache();
    // Makes every cached listing due for a check.
    void ExpireDirectoryCache();

    // The directory's listing (the caller owns it), or null when the directory does not exist.
    // Inside an HTTPSingleAttempt scope (a person waits for the answer) a listing due for a
    // check is answered from the cache, unchanged and still due, when the storage cannot be
    // reached, and for kUnreachableHoldSeconds after such a failure without asking it; a
    // listing not cached then fails at once (xConnectFailed).
    DirectoryList* GetCachedDirectoryListing(const char* path);
    // The named entry of the directory (the caller owns it), or null.
    DirectoryEntry* GetCachedDirectoryEntry(const char* directory, const char* name);
    // The named entry as the listing held in the cache has it, without checking the listing
    // or listing the directory (the caller owns it); null when the listing has no such entry.
    // `listed` tells whether a listing of the directory is held at all.
    DirectoryEntry* GetListedDirectoryEntry(const char* directory, const char* name, bool& listed);
    // The listing as the cache holds it, without checking it or listing the directory (the
    // caller owns it): what this client last showed of the folder. Null when none is held.
    DirectoryList* GetHeldDirectoryListing(const char* path);
    // Add or replace one entry of a cached listing (its name is the last component of the
    // entry's path) / remove one; the directory and its parent become dirty. Nothing happens
    // when the directory cannot be listed.
    void AddUpdateCachedDirectoryEntry(const char* directory, DirectoryEntry* entry);
    void DeleteCachedDirectoryEntry(const char* directory, const char* name);
    // A directory just created: an empty listing with this ETag (null: none).
    void AddNewDirectory(const char* path, const CStr* etag);
    void DeleteCachedDirectory(const char* path);
    // Drops the path's listing like DeleteCachedDirectory, but a dirty one is written back
    // first (FlushDirtyDirectory, on the calling thread). When that fails the failure is passed
    // on and the listing stays, dirty, for the next write-back pass.
    void WriteBackAndDeleteCachedDirectory(const char* path);
    void DeleteCachedDirectoryAndSubdirectories(const char* path);
    // When the path is cached: stores the ETag and makes the listing checked now.
    void UpdateCachedDirectoryEtag(const char* path, const CStr& etag);
    // A directory moved: its listing and the listings below it follow it to the new path, each
    // as checked as it was (the moved directory's listing is listed again at its next check).
    void RenamePath(const char* oldPath, const char* newPath);
    // When the path is cached and dirty: clears the mark, stores the ETag when given (null:
    // keep) and, when asked, makes the listing checked now.
    void ClearDirtyFlag(const char* path, bool updateCheckTime, const CStr* etag);

    // One write-back pass over the dirty directories; failures are reported, never thrown, and
    // the directories that failed stay dirty for the next pass. Observers are told five
    // seconds after the pass (through ThreadSleepMs), also when nothing could be written.
    void FlushDirtyDirectories();

    // Observers receive the paths written back by each pass (possibly none).
    VObservable<VelmorStringArray, int>& GetDirectoriesFlushedNotifier() { return directoriesFlushedNotifier; }

    // How long a storage found unreachable by an interactive check is not asked again.
    static const int kUnreachableHoldSeconds = 10;

    // Tests: replaces the Internet check (null function: the real one again). Set before Init.
    void SetOnlineQueryForTesting(OnlineQuery query);
    // Lets the thread look at once whether a write-back is due, instead of after its next
    // one-second wait. Any thread.
    void WakeFlushThread();
    // Tests: how many threads hold or wait for the lock of this directory's key.
    int GetDirectoryLockUsersForTesting(const char* path);
    // Tests: the number of write-back passes the thread has finished.
    int GetThreadFlushCount() const { return threadFlushCount.load(); }

    // Whether the store is reachable: as last seen, or asked now (`checkNow`).
    bool IsOnline(bool checkNow);

protected:
    // The write-back loop.
    void ExecuteAsyncThread() override;
    // Sets the stop request and wakes the thread.
    void ShutdownAsyncThread() override;

private:
    // The id of the path's cache entry after bringing it up to date (0: the directory cannot
    // be listed). A listing fetched from the server is handed out through `listing` when that
    // is not null. Called with the path's lock held, or from within a locked operation.
    int64_t UpdateCachedDirectoryListing(const char* path, DirectoryList** listing);
    void ModifyCachedDirectoryEntry(const char* directory, DirectoryEntry* entry, const char* name);
    // Whether a cached listing due for a check may be handed out unchecked: the caller is
    // interactive and the storage was unreachable moments ago.
    bool SkipCheckWhileUnreachable() const;
    // Waits up to `milliseconds` or until woken; false once a stop is requested.
    bool WaitForWork(unsigned int milliseconds);

    int32_t activityId;
    bool started = false;
    IDirectoryProvider* provider = nullptr;
    CacheDB* db = nullptr;
    std::atomic<int32_t> checkInterval{120};
    std::atomic<int32_t> flushInterval{10};
    DirectoryLockTable locks;
    DirectoryLockPool lockPool;
    VObservable<VelmorStringArray, int> directoriesFlushedNotifier;

    OnlineQuery onlineQuery;
    // Until when (Now()) interactive listings skip their check; 0: the storage answered.
    std::atomic<int64_t> unreachableUntil{0};
    std::atomic<int> threadFlushCount{0};
    std::mutex wakeMutex;
    std::condition_variable wakeCondition;
    bool wakeRequested = false;  // guarded by wakeMutex
};
