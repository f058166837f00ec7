// DirectoryCache: cached listings of remote directories, their per-directory locks, their
// re-checks and the write-back thread of dirty directories. See DirectoryCache.h.
#include "DirectoryCache.h"

#include <chrono>
#include <cstring>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "CacheDB.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "HTTPSingleAttempt.h"
#include "IDirectoryProvider.h"
#include "VelmorDebug.h"
#include "VelmorOnlineCheck.h"
#include "VelmorTime.h"

namespace {

// The shortest interval of checks and write-backs, in seconds; -1 (never) is kept.
const int32_t kMinimumInterval = 5;
// The thread looks this often whether a write-back is due.
const unsigned int kThreadStepMs = 1000;
// Observers hear of a pass this long after it, so that the servers have settled on the new
// versions before the disk's other clients come to list them.
const unsigned int kNotifyDelayMs = 5000;

int32_t ClampInterval(int32_t seconds)
{
    return (seconds != -1 && seconds < kMinimumInterval) ? kMinimumInterval : seconds;
}

// Returns a cache entry to the database's pool at the end of a scope.
class HeldEntry {
public:
    HeldEntry(CacheDB* db, CacheEntry* entry) : m_DB(db), m_Entry(entry) {}
    ~HeldEntry() { m_DB->ReleaseCacheEntry(m_Entry); }
    HeldEntry(const HeldEntry&) = delete;
    HeldEntry& operator=(const HeldEntry&) = delete;

    CacheEntry* operator->() const { return m_Entry; }
    CacheEntry* Get() const { return m_Entry; }
    explicit operator bool() const { return m_Entry != nullptr; }
    void Reset()
    {
        m_DB->ReleaseCacheEntry(m_Entry);
        m_Entry = nullptr;
    }

private:
    CacheDB* m_DB;
    CacheEntry* m_Entry;
};

// Frees a list of cache entries at the end of a scope.
class HeldEntryList {
public:
    HeldEntryList(CacheDB* db, CacheEntryList* list) : m_DB(db), m_List(list) {}
    ~HeldEntryList() { m_DB->DeleteCacheEntryList(m_List); }
    HeldEntryList(const HeldEntryList&) = delete;
    HeldEntryList& operator=(const HeldEntryList&) = delete;

    int Count() const { return m_List != nullptr ? m_List->Count() : 0; }
    CacheEntry* At(int index) const { return m_List->GetAt(index); }

private:
    CacheDB* m_DB;
    CacheEntryList* m_List;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Directory locks

AutoDirectoryLock::AutoDirectoryLock(DirectoryLockTable* locks, DirectoryLockPool* pool, const char* path)
    : m_Pool(pool), m_Locks(locks), m_Key(StringHash(path, 0)), m_Lock(nullptr)
{
    m_Locks->LockBucket(m_Key);
    try {
        m_Lock = m_Locks->Lookup(m_Key);
        if (m_Lock == nullptr) {
            m_Lock = m_Pool->Get();
            m_Lock->key = m_Key;
            m_Lock->users = 0;
            m_Lock->m_Next[0] = nullptr;
            m_Lock->m_Prev[0] = nullptr;
            m_Locks->Insert(m_Lock);
        }
        ++m_Lock->users;
    } catch (...) {
        m_Locks->UnlockBucket(m_Key);
        throw;
    }
    m_Locks->UnlockBucket(m_Key);
    // Waiting here with the bucket released lets other directories of the bucket go on.
    m_Lock->mutex.Lock();
}

AutoDirectoryLock::~AutoDirectoryLock()
{
    m_Locks->LockBucket(m_Key);
    --m_Lock->users;
    m_Lock->mutex.Unlock();
    if (m_Lock->users == 0) {
        m_Locks->Remove(m_Lock);
        m_Pool->Release(m_Lock);
    }
    m_Locks->UnlockBucket(m_Key);
}

// ---------------------------------------------------------------------------------------------
// Set-up and shutdown

DirectoryCache::DirectoryCache()
    : AsyncThread("DirectoryCache"), activityId(CVException::AllocateExceptionActivityID()),
      locks(UIntHash, UIntCompare), lockPool(5, 25)
{
}

DirectoryCache::~DirectoryCache()
{
    ShutdownAndWait();
}

void DirectoryCache::Init(IDirectoryProvider* provider, CacheDB* db, int32_t checkInterval, int32_t flushInterval)
{
    this->provider = provider;
    this->db = db;
    SetCacheCheckInterval(checkInterval, flushInterval);
    StartAsyncThread(false);
    started = true;
}

void DirectoryCache::SetCacheCheckInterval(int32_t check, int32_t flush)
{
    checkInterval = ClampInterval(check);
    flushInterval = ClampInterval(flush);
    WakeFlushThread();
}

void DirectoryCache::Shutdown()
{
    if (!started) {
        return;
    }
    ShutdownAndWait();
    if (flushInterval != -1) {
        FlushDirtyDirectories();
    }
    started = false;
}

void DirectoryCache::SetOnlineQueryForTesting(OnlineQuery query)
{
    onlineQuery = std::move(query);
}

int DirectoryCache::GetDirectoryLockUsersForTesting(const char* path)
{
    const unsigned int key = StringHash(path, 0);
    locks.LockBucket(key);
    const _DirectoryLock* lock = locks.Lookup(key);
    const int users = lock != nullptr ? lock->users : 0;
    locks.UnlockBucket(key);
    return users;
}

bool DirectoryCache::IsOnline(bool checkNow)
{
    if (onlineQuery) {
        return onlineQuery(checkNow);
    }
    VelmorOnlineCheck& check = VelmorOnlineCheck::Instance();
    return checkNow ? check.IsOnlineNow(nullptr) : check.IsOnline(true, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Whole-cache operations

void DirectoryCache::ClearDirectoryCache()
{
    try {
        db->RemoveCacheEntriesByType(CacheEntryDirectoryList);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void DirectoryCache::ExpireDirectoryCache()
{
    try {
        db->ExpireCacheEntriesByType(CacheEntryDirectoryList);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// A failure that says the storage cannot be reached at all, rather than refusing this request.
bool IsUnreachable(const CVException& e)
{
    return e.IsConnectionException() || (e.code == xHTTPBadResult && e.resultCode >= 500);
}

}  // namespace

bool DirectoryCache::SkipCheckWhileUnreachable() const
{
    return HTTPSingleAttempt::Active() && Now() < unreachableUntil.load();
}

// A listing due for a check, asked for by a person (HTTPSingleAttempt) while the storage cannot
// be reached, is answered as cached: it is what the drive showed a moment ago, and the check is
// left due (nothing marked checked or changed) for when the storage is back. Other callers (a
// backup, a sync) get the failure: they must not act on a listing nobody could check.
int64_t DirectoryCache::UpdateCachedDirectoryListing(const char* path, DirectoryList** listing)
{
    {
        HeldEntry entry(db, db->GetCacheEntry(path));
        if (entry && entry->Expired(checkInterval) && !SkipCheckWhileUnreachable()) {
            CStr etag = entry->etag;
            bool modified = false;
            try {
                modified = provider->CheckPathModified(path, true, etag, nullptr);
                unreachableUntil.store(0);
            } catch (CVException& e) {
                if (!HTTPSingleAttempt::Active() || !IsUnreachable(e)) {
                    CV_RETHROW(e);
                }
                unreachableUntil.store(Now() + kUnreachableHoldSeconds);
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "The storage is unreachable; %s is listed as cached",
                                       path);
                return entry->cacheID;
            }
            if (modified) {
                if (entry->dirty) {
                    // The mark is all that tells the write-back of this client's change: it is
                    // written back (where the directory stands now) before the listing goes,
                    // as the write-back pass does with a listing another client changed.
                    try {
                        CStr written = etag;
                        provider->FlushDirtyDirectory(path, written);
                    } catch (CVException& e) {
                        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                                               "Failed to write back the changed directory %s before listing it again",
                                               path);
                    }
                }
                db->RemoveCacheEntry(entry->cacheID);
                entry.Reset();
            } else {
                db->UpdateEntryCheckTime(entry->cacheID, Now());
            }
        }
        if (entry) {
            return entry->cacheID;
        }
    }

    CStr etag;
    bool dirty = false;
    if (SkipCheckWhileUnreachable()) {
        CV_THROW_FORMAT(xConnectFailed, "The online storage could not be reached moments ago; %s is not cached", path);
    }
    DirectoryList* fetched = nullptr;
    try {
        fetched = provider->GetNetworkDirectoryListing(path, etag, dirty);
        unreachableUntil.store(0);
    } catch (CVException& e) {
        if (HTTPSingleAttempt::Active() && IsUnreachable(e)) {
            unreachableUntil.store(Now() + kUnreachableHoldSeconds);
        }
        CV_RETHROW(e);
    }
    if (fetched == nullptr) {
        return 0;
    }
    int64_t cacheID = 0;
    try {
        cacheID = db->AddDirectoryList(path, &etag, fetched);
        if (dirty) {
            db->MarkCacheEntryDirty(cacheID, true);
        }
    } catch (...) {
        DeleteDirectoryList(fetched);
        throw;
    }
    if (listing != nullptr) {
        *listing = fetched;
    } else {
        DeleteDirectoryList(fetched);
    }
    return cacheID;
}

DirectoryList* DirectoryCache::GetCachedDirectoryListing(const char* path)
{
    try {
        AutoDirectoryLock lock(&locks, &lockPool, path);
        DirectoryList* fetched = nullptr;
        int64_t cacheID = UpdateCachedDirectoryListing(path, &fetched);
        if (fetched != nullptr) {
            return fetched;
        }
        if (cacheID == 0) {
            return nullptr;
        }
        return db->GetDatabaseDirectoryListing(cacheID, path);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

DirectoryEntry* DirectoryCache::GetCachedDirectoryEntry(const char* directory, const char* name)
{
    try {
        AutoDirectoryLock lock(&locks, &lockPool, directory);
        int64_t cacheID = UpdateCachedDirectoryListing(directory, nullptr);
        if (cacheID == 0) {
            return nullptr;
        }
        return db->GetDatabaseDirectoryEntry(cacheID, name, directory);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

DirectoryEntry* DirectoryCache::GetListedDirectoryEntry(const char* directory, const char* name, bool& listed)
{
    try {
        AutoDirectoryLock lock(&locks, &lockPool, directory);
        HeldEntry entry(db, db->GetCacheEntry(directory));
        listed = static_cast<bool>(entry) && entry->type == CacheEntryDirectoryList;
        if (!listed) {
            return nullptr;
        }
        return db->GetDatabaseDirectoryEntry(entry->cacheID, name, directory);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

DirectoryList* DirectoryCache::GetHeldDirectoryListing(const char* path)
{
    AutoDirectoryLock lock(&locks, &lockPool, path);
    HeldEntry entry(db, db->GetCacheEntry(path));
    if (!entry || entry->type != CacheEntryDirectoryList) {
        return nullptr;
    }
    return db->GetDatabaseDirectoryListing(entry->cacheID, path);
}

// ---------------------------------------------------------------------------------------------
// Changing

void DirectoryCache::ModifyCachedDirectoryEntry(const char* directory, DirectoryEntry* entry, const char* name)
{
    {
        AutoDirectoryLock lock(&locks, &lockPool, directory);
        int64_t cacheID = UpdateCachedDirectoryListing(directory, nullptr);
        if (cacheID == 0) {
            return;
        }
        if (entry != nullptr) {
            db->AddUpdateDirectoryEntry(cacheID, entry);
        }
        if (name != nullptr) {
            db->RemoveDirectoryEntry(cacheID, name);
        }
        db->MarkCacheEntryDirty(cacheID, true);
    }

    // The parent's entry for this directory gets a new time, so the parent changed too. Its
    // mark is set under the parent's own lock, or a write-back of the parent running meanwhile
    // would clear it when it ends; the directory's lock is let go first, so that no thread
    // waits for a parent's lock while holding a child's.
    const char* slash = strrchr(directory, '/');
    if (slash == nullptr) {
        return;
    }
    CStr parent;
    CStr(directory).GetLeft(static_cast<unsigned>(slash - directory), parent);
    AutoDirectoryLock parentLock(&locks, &lockPool, parent.GetString());
    int64_t parentID = UpdateCachedDirectoryListing(parent.GetString(), nullptr);
    if (parentID != 0) {
        db->UpdateDirectoryEntryModifiedTime(parentID, slash + 1, Now());
        db->MarkCacheEntryDirty(parentID, true);
    }
}

void DirectoryCache::AddUpdateCachedDirectoryEntry(const char* directory, DirectoryEntry* entry)
{
    try {
        ModifyCachedDirectoryEntry(directory, entry, nullptr);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void DirectoryCache::DeleteCachedDirectoryEntry(const char* directory, const char* name)
{
    try {
        ModifyCachedDirectoryEntry(directory, nullptr, name);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void DirectoryCache::AddNewDirectory(const char* path, const CStr* etag)
{
    try {
        AutoDirectoryLock lock(&locks, &lockPool, path);
        // AddDirectoryList replaces whatever entry the path had.
        db->AddDirectoryList(path, etag, nullptr);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void DirectoryCache::DeleteCachedDirectory(const char* path)
{
    try {
        AutoDirectoryLock lock(&locks, &lockPool, path);
        db->RemoveCacheEntry(path);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void DirectoryCache::WriteBackAndDeleteCachedDirectory(const char* path)
{
    try {
        AutoDirectoryLock lock(&locks, &lockPool, path);
        HeldEntry entry(db, db->GetCacheEntry(path));
        if (!entry) {
            return;
        }
        if (entry->dirty) {
            // The mark is all that tells the write-back of this client's change; dropping it
            // unwritten would leave the other clients with their old listings. Checked first, as
            // the write-back pass does: a directory another client moved away is written back
            // where it stands now, never put back at this path.
            CStr etag = entry->etag;
            provider->CheckPathModified(path, true, etag, nullptr);
            provider->FlushDirtyDirectory(path, etag);
        }
        db->RemoveCacheEntry(entry->cacheID);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void DirectoryCache::DeleteCachedDirectoryAndSubdirectories(const char* path)
{
    try {
        DeleteCachedDirectory(path);
        HeldEntryList below(db, db->GetCacheEntriesUnderPath(path, CacheEntryDirectoryList));
        for (int i = 0; i < below.Count(); ++i) {
            db->RemoveCacheEntry(below.At(i)->cacheID);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void DirectoryCache::UpdateCachedDirectoryEtag(const char* path, const CStr& etag)
{
    try {
        HeldEntry entry(db, db->GetCacheEntry(path));
        if (entry) {
            entry->etag = etag;
            entry->lastCheckTime = Now();
            db->UpdateCacheEntry(entry.Get());
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void DirectoryCache::RenamePath(const char* oldPath, const char* newPath)
{
    try {
        AutoDirectoryLock lock(&locks, &lockPool, oldPath);
        if (strcmp(oldPath, newPath) == 0) {
            // Removing the destination's entry would remove the very listing being moved.
            return;
        }
        HeldEntry entry(db, db->GetCacheEntry(oldPath));
        // Whatever the destination held before is no longer its content, whether or not the
        // moved directory itself was cached.
        db->RemoveCacheEntry(newPath);
        if (entry) {
            // The listing is as old as its last check at the old path: another client may have
            // put entries into the directory since (its children are named by the directory,
            // not by its path). It keeps that check time and the version it was checked against,
            // which the moved pointer no longer has, so that its next check lists it again.
            entry->path = newPath;
            db->UpdateCacheEntry(entry.Get());
        }
        db->RenamePath(oldPath, newPath);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void DirectoryCache::ClearDirtyFlag(const char* path, bool updateCheckTime, const CStr* etag)
{
    try {
        AutoDirectoryLock lock(&locks, &lockPool, path);
        HeldEntry entry(db, db->GetCacheEntry(path));
        if (!entry || !entry->dirty) {
            return;
        }
        entry->dirty = false;
        if (etag != nullptr) {
            entry->etag = *etag;
        }
        if (updateCheckTime) {
            entry->lastCheckTime = Now();
        }
        db->UpdateCacheEntry(entry.Get());
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// ---------------------------------------------------------------------------------------------
// Write-back

void DirectoryCache::FlushDirtyDirectories()
{
    CacheEntryList* dirty = nullptr;
    try {
        dirty = db->GetDirtyCacheEntries(CacheEntryDirectoryList);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to get dirty directory list");
        return;
    }
    HeldEntryList listed(db, dirty);
    if (listed.Count() == 0) {
        return;
    }

    VelmorStringArray written(listed.Count(), 25);
    int failures = 0;
    for (int i = 0; i < listed.Count(); ++i) {
        const CStr path = listed.At(i)->path;
        const int64_t cacheID = listed.At(i)->cacheID;
        try {
            AutoDirectoryLock lock(&locks, &lockPool, path.GetString());
            CStr etag;
            {
                HeldEntry current(db, db->GetCacheEntryByID(cacheID));
                // A listing moved meanwhile is not covered by the lock held; the next pass
                // finds it under its new path.
                if (!current || strcmp(current->path.GetString(), path.GetString()) != 0) {
                    VELMOR_DEBUG_PRINT(4, "FlushDirtyDirectories: %s no longer in cache", path.GetString());
                    continue;
                }
                if (!current->dirty) {
                    VELMOR_DEBUG_PRINT(4, "FlushDirtyDirectories: %s no longer dirty", path.GetString());
                    continue;
                }
                etag = current->etag;
            }
            if (provider->CheckPathModified(path.GetString(), true, etag, nullptr)) {
                // Another client changed it: list it again when next asked, but still tell
                // everyone about this client's change.
                db->RemoveCacheEntry(cacheID);
            }
            VELMOR_DEBUG_PRINT(4, "FlushDirtyDirectories: Flushing %s", path.GetString());
            // The write below covers whatever another client wrote between the check above and
            // it, and with it the news of that client's change to the directory. So the listing
            // keeps the version the check saw, not the one written: its next check finds this
            // write as a change and lists the directory again, the other's change with it.
            const CStr checked = etag;
            provider->FlushDirtyDirectory(path.GetString(), etag);
            ClearDirtyFlag(path.GetString(), true, &checked);
            written.Append(path);
        } catch (CVException& e) {
            ++failures;
            e.exceptionActivityID = activityId;
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to touch directory file %s (will retry)",
                                   path.GetString());
            if (e.IsConnectionException() && !IsOnline(true)) {
                break;
            }
        }
    }

    ThreadSleepMs(kNotifyDelayMs);
    try {
        directoriesFlushedNotifier.NotifyObservers(written);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to notify of flushed directories");
    }

    if (failures == 0) {
        VAutoMutex scope(&debugLock);
        ExternClearException(activityId);
    }
}

// ---------------------------------------------------------------------------------------------
// The thread

void DirectoryCache::WakeFlushThread()
{
    std::lock_guard<std::mutex> guard(wakeMutex);
    wakeRequested = true;
    wakeCondition.notify_all();
}

void DirectoryCache::ShutdownAsyncThread()
{
    AsyncThread::ShutdownAsyncThread();
    // Taking the mutex orders the stop request before the thread's next look at it.
    std::lock_guard<std::mutex> guard(wakeMutex);
    wakeCondition.notify_all();
}

bool DirectoryCache::WaitForWork(unsigned int milliseconds)
{
    std::unique_lock<std::mutex> guard(wakeMutex);
    wakeCondition.wait_for(guard, std::chrono::milliseconds(milliseconds),
                           [this] { return wakeRequested || AsyncShutdownRequested(); });
    wakeRequested = false;
    return !AsyncShutdownRequested();
}

void DirectoryCache::ExecuteAsyncThread()
{
    int64_t lastFlush = Now();
    while (!AsyncShutdownRequested()) {
        const int32_t interval = flushInterval;
        if (interval != -1 && Now() - lastFlush > interval && IsOnline(false)) {
            const int64_t before = Now();
            FlushDirtyDirectories();
            lastFlush = before;
            ++threadFlushCount;
        }
        if (!WaitForWork(kThreadStepMs)) {
            break;
        }
    }
}
