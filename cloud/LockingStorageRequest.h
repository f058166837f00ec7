// LockingStorageRequest<T>: a storage request T (S3Request, GS3Request, LSRequest) whose writes
// and deletes of the same object name never overlap. Several threads of one online disk write
// and delete through the disk's one request; without this a delete could reach the store
// before a running upload of the same object and leave the object behind.
//
//   write  : takes the object's lock (waiting for a running write or delete of it), uploads,
//            then deletes again when a delete arrived meanwhile, and releases the lock
//   delete : never waits: sent at once; when a write holds the object it is marked, and the
//            writer deletes the object again once its upload is done
//
// So the object ends up deleted when the delete was issued last. Every other operation passes
// straight to T.
//
// The table mutex guards the table, the pool and the entries' flags and counters, and is held
// only for those updates, never during a request. A thread waiting for an object's lock holds
// no table mutex.
//
// A failed write or deferred delete clears the entry's delete mark before it unlocks: the mark
// belonged to that write, and left on the entry it would make a later writer of the same
// object delete its own new upload.
#pragma once

#include "CVException.h"
#include "VFastMutex.h"
#include "VelmorHash.h"
#include "VelmorLAS.h"

class LockedFileEntry {
public:
    void Init(const char* objectPath)
    {
        path = objectPath;
        key = path.GetString();
        shouldDelete = false;
        waiters = 0;
    }
    const char* Key() const { return key; }

    // Held by the thread that writes or deletes the object.
    VFastMutex mutex;
    const char* key = nullptr;
    CStr path;
    // A delete arrived while the object was locked.
    bool shouldDelete = false;
    // Threads waiting for mutex.
    uint32_t waiters = 0;

    // Links of the table's bucket list and of the pool's free list (one at a time).
    LockedFileEntry* m_Next[1] = {nullptr};
    LockedFileEntry* m_Prev[1] = {nullptr};
};

template <class T> class LockingStorageRequest : public T {
public:
    LockingStorageRequest() : m_Table(StringHash, StringCompare), m_Pool(10, 25) {}
    ~LockingStorageRequest() override = default;

    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) override
    {
        LockedFileEntry* entry = LockFile(path, false);
        try {
            int64_t modified =
                T::WriteFile(path, length, dataSource, sourceContext, wantModifiedTime, extraHeaders, etagOut);
            if (CheckShouldDeleteFlag(entry)) {
                T::DeleteFile(path);
                ClearShouldDeleteFlag(entry);
            }
            UnlockFile(entry);
            return modified;
        } catch (CVException& e) {
            ClearShouldDeleteFlag(entry);
            UnlockFile(entry);
            CV_RETHROW(e);
        }
    }

    void DeleteFile(const char* path) override
    {
        LockedFileEntry* entry = LockFile(path, true);
        try {
            T::DeleteFile(path);
        } catch (CVException& e) {
            if (entry != nullptr) {
                ClearShouldDeleteFlag(entry);
                UnlockFile(entry);
            }
            CV_RETHROW(e);
        }
        if (entry != nullptr) {
            ClearShouldDeleteFlag(entry);
            UnlockFile(entry);
        }
    }

    // For tests: entries in the table (objects locked or waited for).
    long LockedCount() const { return m_Table.Count(); }
    // For tests: threads waiting for the object's lock (0 when it is not locked).
    uint32_t WaitersFor(const char* path)
    {
        VAutoMutex lock(&m_TableMutex);
        LockedFileEntry* entry = m_Table.Lookup(path);
        return entry != nullptr ? entry->waiters : 0;
    }

protected:
    // The locked entry, or null for a delete that found the object locked (now marked).
    LockedFileEntry* LockFile(const char* path, bool forDelete)
    {
        m_TableMutex.Lock();
        LockedFileEntry* entry = m_Table.Lookup(path);
        if (entry == nullptr) {
            entry = m_Pool.Get();
            entry->Init(path);
            m_Table.Insert(entry);
            entry->mutex.Lock();
            m_TableMutex.Unlock();
            return entry;
        }
        if (forDelete) {
            entry->shouldDelete = true;
            m_TableMutex.Unlock();
            return nullptr;
        }
        ++entry->waiters;
        m_TableMutex.Unlock();
        entry->mutex.Lock();
        m_TableMutex.Lock();
        --entry->waiters;
        m_TableMutex.Unlock();
        return entry;
    }

    void UnlockFile(LockedFileEntry* entry)
    {
        VAutoMutex lock(&m_TableMutex);
        entry->mutex.Unlock();
        if (entry->waiters == 0) {
            m_Table.Remove(entry);
            m_Pool.Release(entry);
        }
    }

    bool CheckShouldDeleteFlag(LockedFileEntry* entry)
    {
        VAutoMutex lock(&m_TableMutex);
        return entry->shouldDelete;
    }

    void ClearShouldDeleteFlag(LockedFileEntry* entry)
    {
        VAutoMutex lock(&m_TableMutex);
        entry->shouldDelete = false;
    }

private:
    VFastMutex m_TableMutex;
    VelmorHash<LockedFileEntry, const char*, const char*, 10> m_Table;
    VelmorLAS<LockedFileEntry> m_Pool;
};
