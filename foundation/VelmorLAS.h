// VelmorLAS: the look-aside pool that hands out objects of one type from blocks it allocates
// itself, so that code which makes and drops many small records pays one heap allocation per
// block instead of one per record.
//
// Objects are constructed once, when their block is made, and destroyed once, when the pool is
// destroyed. Get and Release neither construct nor reset: an object taken from the pool keeps
// the field values of its previous use, and whoever takes it sets every field it relies on.
// Free objects form a stack threaded through their own forward link m_Next[0], so an object
// is released only after it has left every list on link pair 0. Blocks are never freed while
// the pool lives; the first holds the initial count, and each later one, added when Get finds
// no free object, holds max(1, total x growth / 100) objects (10 objects at 25 percent grow by
// 2, 3, 3, 4, 5, 6, 8, 10).
//
// Heap bypass: when VelmorPoolsBypassed() is true at the pool's construction (the default of
// the sanitizer build), the pool keeps no blocks and no free objects: Get makes each object
// with new and Release deletes it, so the sanitizers see a use after release. The pool still
// tracks the objects it handed out, so ReleaseAll and the destructor reclaim those that
// callers still hold, as they do with blocks. Field values do not survive a release then.
//
// Not checked: that a released object came from this pool and is not already free. Such
// misuse corrupts the free list. An allocation failure (std::bad_alloc, or an exception from
// T's constructor) propagates to the caller of the constructor or of Get; nothing is handed out.
#pragma once

#include <unordered_set>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VPolicyLock.h"
#include "VelmorList.h"

// One block of a pool: an array of T made by one array allocation, and the links of the
// pool's block list.
template <class T> class VelmorLASAlloc {
public:
    explicit VelmorLASAlloc(int count) : m_Objects(new T[count > 0 ? count : 0]), m_Count(count > 0 ? count : 0)
    {
        m_Next[0] = nullptr;
        m_Prev[0] = nullptr;
    }
    ~VelmorLASAlloc() { delete[] m_Objects; }
    VelmorLASAlloc(const VelmorLASAlloc&) = delete;
    VelmorLASAlloc& operator=(const VelmorLASAlloc&) = delete;

    T* m_Objects;
    int m_Count;
    VelmorLASAlloc* m_Next[1];
    VelmorLASAlloc* m_Prev[1];
};

// T is the pooled type; L the type through whose m_Next[0] a free object is chained (T itself
// in every use); M the mutex policy, VFastMutex to share the pool between threads.
template <class T, class L = T, class M = VNullMutex> class VelmorLAS {
public:
    VelmorLAS(int initialCount, int growthPercent)
        : m_FreeHead(nullptr), m_TotalCount(0), m_FreeCount(0), m_GrowthPercent(growthPercent),
          m_Bypass(VelmorPoolsBypassed())
    {
        if (!m_Bypass) {
            AllocNew(initialCount);
        }
    }

    ~VelmorLAS()
    {
        VPolicyLock<M> lock(m_Mutex);
        while (VelmorLASAlloc<T>* block = m_Blocks.RemoveFirst()) {
            delete block;
        }
        for (T* object : m_Handed) {
            delete object;
        }
    }

    VelmorLAS(const VelmorLAS&) = delete;
    VelmorLAS& operator=(const VelmorLAS&) = delete;

    // Adds one block of `count` objects and puts them on the free list, index 0 first, so the
    // block's last object ends on top.
    void AllocNew(int count)
    {
        if (count < 0) {
            count = 0;
        }
        VelmorLASAlloc<T>* block = new VelmorLASAlloc<T>(count);
        m_TotalCount += count;
        for (int i = 0; i < count; ++i) {
            Release(&block->m_Objects[i]);
        }
        m_Blocks.PutRear(block);
    }

    // Never null. The object keeps whatever its previous user left in it.
    T* Get()
    {
        VPolicyLock<M> lock(m_Mutex);
        if (m_Bypass) {
            T* object = new T;
            try {
                m_Handed.insert(object);
            } catch (...) {
                delete object;
                throw;
            }
            ++m_TotalCount;
            return object;
        }
        if (m_FreeHead == nullptr) {
            long grow = static_cast<long>(m_TotalCount) * m_GrowthPercent / 100;
            AllocNew(grow > 0 ? static_cast<int>(grow) : 1);
        }
        T* object = m_FreeHead;
        m_FreeHead = static_cast<T*>(static_cast<L*>(object)->m_Next[0]);
        --m_FreeCount;
        return object;
    }

    void Release(T* object)
    {
        VPolicyLock<M> lock(m_Mutex);
        if (m_Bypass) {
            if (m_Handed.erase(object) != 0) {
                --m_TotalCount;
            }
            delete object;
            return;
        }
        static_cast<L*>(object)->m_Next[0] = static_cast<L*>(m_FreeHead);
        m_FreeHead = object;
        ++m_FreeCount;
    }

    // Makes every object of the pool free, including those that callers still hold: after
    // this no earlier result of Get may be used.
    void ReleaseAll()
    {
        VPolicyLock<M> lock(m_Mutex);
        if (m_Bypass) {
            for (T* object : m_Handed) {
                delete object;
            }
            m_Handed.clear();
            m_TotalCount = 0;
            return;
        }
        m_FreeHead = nullptr;
        m_FreeCount = 0;
        for (VelmorLASAlloc<T>* block = m_Blocks.BeginIteration(); block != nullptr; block = m_Blocks.NextItem(block)) {
            for (int i = 0; i < block->m_Count; ++i) {
                Release(&block->m_Objects[i]);
            }
        }
    }

    // For diagnostics and tests. Under the heap bypass the total is the number of objects
    // handed out and not yet released, and there are no blocks and no free objects.
    int TotalCount() const
    {
        VPolicyLock<M> lock(m_Mutex);
        return m_TotalCount;
    }
    int FreeCount() const
    {
        VPolicyLock<M> lock(m_Mutex);
        return m_FreeCount;
    }
    int BlockCount() const
    {
        VPolicyLock<M> lock(m_Mutex);
        return m_Blocks.Count();
    }
    // Objects in the block at `index`, oldest first; -1 when there is no such block.
    int BlockSize(int index) const
    {
        VPolicyLock<M> lock(m_Mutex);
        VelmorLASAlloc<T>* block = m_Blocks.GetAt(index);
        return block != nullptr ? block->m_Count : -1;
    }
    bool Bypassed() const { return m_Bypass; }

private:
    T* m_FreeHead;
    mutable M m_Mutex;
    int m_TotalCount;
    int m_FreeCount;
    int m_GrowthPercent;
    VelmorList<VelmorLASAlloc<T>, VNullMutex, 0> m_Blocks;
    // Fixed at construction, so a pool never mixes pooled and heap objects.
    bool m_Bypass;
    std::unordered_set<T*> m_Handed;
};
