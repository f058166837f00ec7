// LockingStorageRequest<T>: a storage request T (S3Request, GS3Request, LSRequest) whose writes
// and deletes of the same object name never overlap. Several threads of one online disk write
// and delete through the disk's one request; without this a delete could reach the store
// before a running upload of the same object and leave the object behind.
//
//   write  : takes the object's lock (waiting for a running write or delete of it), uploads,
//            then deletes again when a delete was issued after it meanwhile, and releases the
//            lock
//   delete : never waits: sent at once; when a write or delete holds the object it is marked,
//            and every writer issued before it deletes the object again once its upload is done
//
// So the object ends up deleted exactly when the delete was issued last. Every other operation
// passes straight to T.
//
// Each call that finds or creates an entry takes the next ticket of that entry, in the order the
// calls were issued; a delete that finds the object locked records its ticket as the entry's
// last delete. A writer compares that with its own ticket: a delete issued before the writer
// is superseded by the writer's upload (the writer waited for the lock), one issued after it may
// have reached the store before the upload and must be repeated. A mark is never cleared, because it may belong to a
// later call than the one finishing (a delete finishing while a writer waits and another delete has marked the entry
// must not take that mark away from the writer).
//
// A write that fails still repeats a later delete: its upload may have reached the store even
// though its answer was lost, after the early delete went out.
//
// The table mutex guards the table, the pool and the entries' tickets and counters, and is held
// only for those updates, never during a request. A thread waiting for an object's lock holds
// no table mutex.
#pragma once

#include "CVException.h"
#include "VFastMutex.h"
#include "VelmorDebug.h"
#include "VelmorHash.h"
#include "VelmorLAS.h"

class LockedFileEntry {
public:
    void Init(const char* objectPath)
    {
        path = objectPath;
        key = path.GetString();
        issued = 0;
        lastDelete = 0;
        waiters = 0;
    }
    const char* Key() const { return key; }

    // Held by the thread that writes or deletes the object.
    VFastMutex mutex;
    const char* key = nullptr;
    CStr path;
    // Tickets handed out to the calls on this object, in the order they were issued.
    uint64_t issued = 0;
    // Ticket of the latest delete that arrived while the object was locked; 0 when none did.
    uint64_t lastDelete = 0;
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
        uint64_t ticket = 0;
        LockedFileEntry* entry = LockFile(path, false, &ticket);
        int64_t modified = 0;
        try {
            modified = T::WriteFile(path, length, dataSource, sourceContext, wantModifiedTime, extraHeaders, etagOut);
        } catch (CVException& e) {
            if (CheckShouldDeleteFlag(entry, ticket)) {
                try {
                    T::DeleteFile(path);
                } catch (CVException& deleteFailure) {
                    VELMOR_DEBUG_EXCEPTION(1, ExceptionWarning, deleteFailure,
                                           "Repeating the delete of %s after its failed upload failed", path);
                }
            }
            UnlockFile(entry);
            CV_RETHROW(e);
        }
        try {
            if (CheckShouldDeleteFlag(entry, ticket)) {
                T::DeleteFile(path);
            }
        } catch (CVException& e) {
            UnlockFile(entry);
            CV_RETHROW(e);
        }
        UnlockFile(entry);
        return modified;
    }

    void DeleteFile(const char* path) override
    {
        LockedFileEntry* entry = LockFile(path, true, nullptr);
        try {
            T::DeleteFile(path);
        } catch (CVException& e) {
            if (entry != nullptr) {
                UnlockFile(entry);
            }
            CV_RETHROW(e);
        }
        if (entry != nullptr) {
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
    // The locked entry, or null for a delete that found the object locked (now marked). The
    // call's ticket goes to *ticket when given.
    LockedFileEntry* LockFile(const char* path, bool forDelete, uint64_t* ticket)
    {
        m_TableMutex.Lock();
        LockedFileEntry* entry = m_Table.Lookup(path);
        if (entry == nullptr) {
            entry = m_Pool.Get();
            entry->Init(path);
            m_Table.Insert(entry);
            entry->mutex.Lock();
            TakeTicket(entry, ticket);
            m_TableMutex.Unlock();
            return entry;
        }
        if (forDelete) {
            TakeTicket(entry, ticket);
            entry->lastDelete = entry->issued;
            m_TableMutex.Unlock();
            return nullptr;
        }
        TakeTicket(entry, ticket);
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

    // Whether a delete issued after the call holding `ticket` found the object locked.
    bool CheckShouldDeleteFlag(LockedFileEntry* entry, uint64_t ticket)
    {
        VAutoMutex lock(&m_TableMutex);
        return entry->lastDelete > ticket;
    }

private:
    // Under the table mutex.
    static void TakeTicket(LockedFileEntry* entry, uint64_t* ticket)
    {
        ++entry->issued;
        if (ticket != nullptr) {
            *ticket = entry->issued;
        }
    }

    VFastMutex m_TableMutex;
    VelmorHash<LockedFileEntry, const char*, const char*, 10> m_Table;
    VelmorLAS<LockedFileEntry> m_Pool;
};
