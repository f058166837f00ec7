// VelmorList: the intrusive doubly linked list on which nearly every collection of the system
// is built, and the two conventions all containers of the library follow.
//
// The links live in the items: an item type carries two arrays `m_Next` and `m_Prev` of
// pointers to its own type, one entry per "link pair" it is used with, and a list on pair N
// touches entry N of both and nothing else of the item. An item with two pairs can therefore
// sit on two lists at once. Linking and unlinking never allocate and take constant time. The
// list does not clear an item's links when the item leaves it.
//
// Mutex policy (every container): the template's policy is VFastMutex (re-entrant, so the
// operations may call each other and a caller may work on the list inside its own iteration)
// or VNullMutex (no locking at all; one thread at a time). Every operation that reads or
// changes the structure holds the lock; Count() does not. An iteration holds the lock from a
// Begin call that returned an item until the Next call that returns null or CancelIteration.
//
// Ownership (every container): the list holds plain pointers and never deletes on its own;
// only Clear(true) deletes the items (with delete: each must have been made singly with new).
// Destroying a list leaves its items alive. This is not a general-purpose container: it
// checks no argument, and the caller rules below are the caller's to keep.
//
// Caller rules: an item is put on a pair-N list only while it is on no pair-N list; Remove,
// Swap, NextItem and PrevItem get only items of this very list; the item held in a removal
// cursor is not removed; every iteration ends exactly once (its last Next call, or one
// CancelIteration, never after a Begin that returned null); AppendFrom gets another list.
#pragma once

#include <cstdlib>
#include <memory>
#include <new>

#include "VFastMutex.h"
#include "VPolicyLock.h"

template <class T, class M = VNullMutex, int N = 0> class VelmorList {
public:
    static_assert(N == 0 || N == 1, "an item has at most two link pairs");

    VelmorList() : m_Front(nullptr), m_Rear(nullptr), m_Count(0) {}
    // Items are neither deleted nor unlinked.
    virtual ~VelmorList() {}
    VelmorList(const VelmorList&) = delete;
    VelmorList& operator=(const VelmorList&) = delete;

    void PutRear(T* item)
    {
        VPolicyLock<M> lock(m_Mutex);
        SetCount(m_Count + 1);
        if (m_Rear != nullptr) {
            m_Rear->m_Next[N] = item;
            item->m_Prev[N] = m_Rear;
            item->m_Next[N] = nullptr;
            m_Rear = item;
        } else {
            item->m_Prev[N] = nullptr;
            item->m_Next[N] = nullptr;
            m_Front = m_Rear = item;
        }
    }

    void PutFront(T* item)
    {
        VPolicyLock<M> lock(m_Mutex);
        SetCount(m_Count + 1);
        if (m_Front != nullptr) {
            m_Front->m_Prev[N] = item;
            item->m_Next[N] = m_Front;
            item->m_Prev[N] = nullptr;
            m_Front = item;
        } else {
            item->m_Prev[N] = nullptr;
            item->m_Next[N] = nullptr;
            m_Front = m_Rear = item;
        }
    }

    // The removed item keeps its own (now stale) links.
    void Remove(T* item)
    {
        VPolicyLock<M> lock(m_Mutex);
        SetCount(m_Count - 1);
        T* prev = item->m_Prev[N];
        T* next = item->m_Next[N];
        if (prev != nullptr) {
            prev->m_Next[N] = next;
        }
        if (next != nullptr) {
            next->m_Prev[N] = prev;
        }
        if (m_Front == item) {
            m_Front = next;
        }
        if (m_Rear == item) {
            m_Rear = prev;
        }
    }

    T* RemoveFirst()
    {
        VPolicyLock<M> lock(m_Mutex);
        T* item = m_Front;
        if (item != nullptr) {
            Remove(item);
        }
        return item;
    }

    T* RemoveLast()
    {
        VPolicyLock<M> lock(m_Mutex);
        T* item = m_Rear;
        if (item != nullptr) {
            Remove(item);
        }
        return item;
    }

    // The item is returned after the lock is released: a caller that needs it to stay on a
    // shared list holds Lock() around the call and the use.
    T* GetFirst() const
    {
        VPolicyLock<M> lock(m_Mutex);
        return m_Front;
    }

    T* GetLast() const
    {
        VPolicyLock<M> lock(m_Mutex);
        return m_Rear;
    }

    // Walks from the front: the cost grows with the index. Null outside 0..Count()-1.
    T* GetAt(int index) const
    {
        if (index < 0) {
            return nullptr;
        }
        for (T* item = BeginIteration(); item != nullptr; item = NextItem(item)) {
            if (index-- == 0) {
                CancelIteration();
                return item;
            }
        }
        return nullptr;
    }

    // Read without the lock: never waits for another thread's iteration.
    int Count() const { return __atomic_load_n(&m_Count, __ATOMIC_RELAXED); }

    // Let a caller make several operations one step. Re-entrant under VFastMutex.
    void Lock() const { m_Mutex.Lock(); }
    void Unlock() const { m_Mutex.Unlock(); }
    // True when the lock was taken (also when this thread already held it).
    bool TryLock() const { return m_Mutex.TryLock(); }

    // With true every item is deleted, each after it left the list and with the list locked,
    // so a destructor must not wait for another thread that needs this list.
    void Clear(bool deleteItems)
    {
        VPolicyLock<M> lock(m_Mutex);
        if (!deleteItems) {
            m_Front = m_Rear = nullptr;
            SetCount(0);
            return;
        }
        T* cursor = nullptr;
        for (T* item = BeginRemovalIteration(cursor); item != nullptr; item = NextRemovalIteration(cursor)) {
            Remove(item);
            delete item;
        }
    }

    // Exchanges the places of two items of this list; Swap(a, a) changes nothing.
    void Swap(T* a, T* b)
    {
        VPolicyLock<M> lock(m_Mutex);
        if (a == b->m_Next[N]) {
            T* earlier = b;
            b = a;
            a = earlier;
        }
        if (b == a->m_Next[N]) {
            T* before = a->m_Prev[N];
            T* after = b->m_Next[N];
            a->m_Prev[N] = b;
            a->m_Next[N] = after;
            b->m_Next[N] = a;
            b->m_Prev[N] = before;
        } else {
            T* prev = a->m_Prev[N];
            a->m_Prev[N] = b->m_Prev[N];
            b->m_Prev[N] = prev;
            T* next = a->m_Next[N];
            a->m_Next[N] = b->m_Next[N];
            b->m_Next[N] = next;
        }
        RepairNeighbours(a);
        RepairNeighbours(b);
        RepairEnds(a);
        RepairEnds(b);
    }

    // Moves every item of `other`, in order, behind this list's rear in constant time. Takes
    // this list's lock and then the other's: the one place where a container holds two locks.
    void AppendFrom(VelmorList* other)
    {
        if (other == nullptr) {
            return;
        }
        VPolicyLock<M> lock(m_Mutex);
        VPolicyLock<M> otherLock(other->m_Mutex);
        if (other->m_Count <= 0 || other->m_Front == nullptr || other->m_Rear == nullptr) {
            return;
        }
        SetCount(m_Count + other->m_Count);
        if (m_Rear != nullptr) {
            m_Rear->m_Next[N] = other->m_Front;
            other->m_Front->m_Prev[N] = m_Rear;
        } else {
            m_Front = other->m_Front;
        }
        m_Rear = other->m_Rear;
        other->m_Front = other->m_Rear = nullptr;
        other->SetCount(0);
    }

    // Stable bubble sort in place: cmp(x, y) > 0 means x belongs after y, and only then do two
    // neighbours change places. No memory; comparisons grow with the square of the count, so
    // it is for short lists. A pass without an exchange ends it (n - 1 comparisons on sorted
    // input). The comparator runs with the list locked.
    void SmallSort(int (*cmp)(T*, T*))
    {
        VPolicyLock<M> lock(m_Mutex);
        for (int pass = 0;; ++pass) {
            bool exchanged = false;
            T* x = m_Front;
            for (int step = m_Count - 1 - pass; step > 0 && x != nullptr; --step) {
                T* next = x->m_Next[N];
                if (next == nullptr) {
                    break;
                }
                if (cmp(x, next) > 0) {
                    Swap(x, next);
                    exchanged = true;
                } else {
                    x = next;
                }
            }
            if (!exchanged) {
                return;
            }
        }
    }

    // Sorts through a temporary array of item pointers with the C library's sort: O(n log n)
    // comparisons, order of equal items undefined. cmp gets the addresses of two array
    // elements, as a qsort comparator does. When the array cannot be allocated, std::bad_alloc
    // leaves the list unchanged and unlocked.
    void LargeSort(int (*cmp)(T**, T**))
    {
        VPolicyLock<M> lock(m_Mutex);
        int capacity = m_Count;
        if (capacity <= 1) {
            return;
        }
        T** items = static_cast<T**>(malloc(sizeof(T*) * static_cast<size_t>(capacity)));
        if (items == nullptr) {
            throw std::bad_alloc();
        }
        // Frees the array also when the comparator throws; the list is then left unsorted.
        std::unique_ptr<T*, void (*)(void*)> arrayOwner(items, &free);
        int n = 0;
        for (T* item = BeginIteration(); item != nullptr; item = NextItem(item)) {
            if (n == capacity) {
                CancelIteration();
                break;
            }
            items[n++] = item;
        }
        qsort_r(items, static_cast<size_t>(n), sizeof(T*), &CompareThrough, &cmp);
        Clear(false);
        for (int i = 0; i < n; ++i) {
            PutRear(items[i]);
        }
    }

    // Forward iteration: the front item, with the lock held; null (lock released) when empty.
    T* BeginIteration() const
    {
        m_Mutex.Lock();
        T* item = m_Front;
        if (item == nullptr) {
            m_Mutex.Unlock();
        }
        return item;
    }

    // The item after `item`; at the end the lock is released and null returned.
    T* NextItem(T* item) const
    {
        T* next = item->m_Next[N];
        if (next == nullptr) {
            m_Mutex.Unlock();
        }
        return next;
    }

    T* BeginReverseIteration() const
    {
        m_Mutex.Lock();
        T* item = m_Rear;
        if (item == nullptr) {
            m_Mutex.Unlock();
        }
        return item;
    }

    T* PrevItem(T* item) const
    {
        T* prev = item->m_Prev[N];
        if (prev == nullptr) {
            m_Mutex.Unlock();
        }
        return prev;
    }

    // Removal iteration: the successor is saved in `cursor` before the caller gets an item, so
    // the caller may Remove (and delete) the item it was given, but not the one in the cursor.
    T* BeginRemovalIteration(T*& cursor) const
    {
        m_Mutex.Lock();
        T* item = m_Front;
        if (item == nullptr) {
            cursor = nullptr;
            m_Mutex.Unlock();
            return nullptr;
        }
        cursor = item->m_Next[N];
        return item;
    }

    T* NextRemovalIteration(T*& cursor) const
    {
        T* item = cursor;
        if (item == nullptr) {
            m_Mutex.Unlock();
            return nullptr;
        }
        cursor = item->m_Next[N];
        return item;
    }

    T* BeginReverseRemovalIteration(T*& cursor) const
    {
        m_Mutex.Lock();
        T* item = m_Rear;
        if (item == nullptr) {
            cursor = nullptr;
            m_Mutex.Unlock();
            return nullptr;
        }
        cursor = item->m_Prev[N];
        return item;
    }

    T* NextReverseRemovalIteration(T*& cursor) const
    {
        T* item = cursor;
        if (item == nullptr) {
            m_Mutex.Unlock();
            return nullptr;
        }
        cursor = item->m_Prev[N];
        return item;
    }

    // Ends an iteration before its end: releases the one lock level its Begin took.
    void CancelIteration() const { m_Mutex.Unlock(); }

private:
    void SetCount(int count) { __atomic_store_n(&m_Count, count, __ATOMIC_RELAXED); }

    void RepairNeighbours(T* item)
    {
        if (item->m_Prev[N] != nullptr) {
            item->m_Prev[N]->m_Next[N] = item;
        }
        if (item->m_Next[N] != nullptr) {
            item->m_Next[N]->m_Prev[N] = item;
        }
    }

    void RepairEnds(T* item)
    {
        if (item->m_Prev[N] == nullptr) {
            m_Front = item;
        }
        if (item->m_Next[N] == nullptr) {
            m_Rear = item;
        }
    }

    // qsort_r carries the caller's comparator, so it is called with its own type.
    static int CompareThrough(const void* a, const void* b, void* context)
    {
        int (*cmp)(T**, T**) = *static_cast<int (**)(T**, T**)>(context);
        return cmp(static_cast<T**>(const_cast<void*>(a)), static_cast<T**>(const_cast<void*>(b)));
    }

    T* m_Front;
    T* m_Rear;
    mutable M m_Mutex;
    int m_Count;
};

// Clears a heap list (deleting its items when asked), deletes it and nulls the pointer. A null
// pointer is left alone.
template <class T> void DeleteVelmorList(VelmorList<T, VNullMutex, 0>*& list, bool deleteItems)
{
    if (list == nullptr) {
        return;
    }
    list->Clear(deleteItems);
    delete list;
    list = nullptr;
}

// A list that owns its records: destroying it deletes them.
template <class T> class OwningRecordList : public VelmorList<T, VNullMutex, 0> {
public:
    OwningRecordList() = default;
    ~OwningRecordList() override { this->Clear(true); }
};
