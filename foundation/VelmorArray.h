// The growable arrays of the foundation library: VelmorBasicArray of plain values, VelmorArray
// of pointers that may own their objects, and VelmorArrayLAS, whose objects come from a pool
// of its own. (VelmorStringArray, the owning array of CStr, is in VelmorStringArray.h.)
//
// Elements lie in one heap block that is moved with realloc, shifted with memmove and cleared
// with zero bytes, so an element type must be trivially copyable and all-zero bytes must be a
// valid value of it (pointers, integers, plain records); anything else is refused at compile
// time. When an index at or beyond the capacity c is stored, the capacity grows to the larger
// of index + 1 and c x (growth + 100) / 100 (10 at 25 percent: 12, 15, 18, 22, 27), and the
// added part is zero-filled. The block is never shrunk: Clear and RemoveAt keep the capacity.
//
// Locking: under VFastMutex every operation except Count and BinarySearch holds the array's
// recursive mutex; a walk over several calls is not atomic, and callers that need a stable
// array serialise themselves. Under VNullMutex nothing is locked.
//
// Failures: an index outside the array reads as the default value. A negative index given to
// SetAt, or an index outside the array given to RemoveAt, throws xAssertFailed. When the block
// cannot be allocated or grown, std::bad_alloc leaves the array as it was.
#pragma once

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "CVException.h"
#include "VFastMutex.h"
#include "VPolicyLock.h"
#include "VelmorLAS.h"

template <class T, class M = VNullMutex> class VelmorBasicArray {
    static_assert(std::is_trivially_copyable<T>::value,
                  "VelmorBasicArray moves its elements bytewise with realloc: the element type must be "
                  "trivially copyable (store pointers to other types)");

public:
    VelmorBasicArray(T defaultValue, int initialCapacity, int growthPercent)
        : m_Elements(nullptr), m_Default(defaultValue), m_Capacity(0), m_Count(0), m_GrowthPercent(growthPercent)
    {
        if (initialCapacity > 0) {
            m_Elements = static_cast<T*>(calloc(static_cast<size_t>(initialCapacity), sizeof(T)));
            if (m_Elements == nullptr) {
                throw std::bad_alloc();
            }
            m_Capacity = initialCapacity;
        }
    }

    virtual ~VelmorBasicArray() { free(m_Elements); }

    VelmorBasicArray(const VelmorBasicArray&) = delete;
    VelmorBasicArray& operator=(const VelmorBasicArray&) = delete;

    // Read without the lock.
    int Count() const { return __atomic_load_n(&m_Count, __ATOMIC_RELAXED); }
    int Capacity() const
    {
        VPolicyLock<M> lock(m_Mutex);
        return m_Capacity;
    }

    // The default value for an index outside 0..Count()-1.
    T GetAt(int index) const
    {
        VPolicyLock<M> lock(m_Mutex);
        if (index < 0 || index >= m_Count) {
            return m_Default;
        }
        return m_Elements[index];
    }

    T operator[](int index) const { return GetAt(index); }

    // Elements between the old count and `index` keep what the block holds there (zero bytes
    // unless an earlier element was stored there and removed).
    void SetAt(int index, T value)
    {
        VPolicyLock<M> lock(m_Mutex);
        CV_ASSERT(index >= 0);
        if (index >= m_Capacity) {
            Grow(index);
        }
        m_Elements[index] = value;
        if (index >= m_Count) {
            SetCount(index + 1);
        }
    }

    // The index of the new element.
    int Append(T value)
    {
        VPolicyLock<M> lock(m_Mutex);
        int index = m_Count;
        SetAt(index, value);
        return index;
    }

    // Closes the gap and returns the element that was at `index`.
    T RemoveAt(int index)
    {
        VPolicyLock<M> lock(m_Mutex);
        CV_ASSERT(index >= 0 && index < m_Count);
        T removed = GetAt(index);
        memmove(static_cast<void*>(m_Elements + index), static_cast<const void*>(m_Elements + index + 1),
                sizeof(T) * static_cast<size_t>(m_Count - index - 1));
        SetCount(m_Count - 1);
        return removed;
    }

    // Forgets every element (the whole block becomes zero bytes); the capacity stays.
    virtual void Clear()
    {
        VPolicyLock<M> lock(m_Mutex);
        if (m_Elements != nullptr) {
            memset(static_cast<void*>(m_Elements), 0, sizeof(T) * static_cast<size_t>(m_Capacity));
        }
        SetCount(0);
    }

    // The C library's sort; cmp gets pointers to two elements. Not stable.
    void Sort(int (*cmp)(T*, T*))
    {
        VPolicyLock<M> lock(m_Mutex);
        if (m_Count > 1) {
            qsort_r(m_Elements, static_cast<size_t>(m_Count), sizeof(T), &CompareThrough, &cmp);
        }
    }

    // The array's own quicksort with a caller's context. An array already in order costs n - 1
    // comparisons and nothing else; otherwise pivots are drawn with rand(). Not stable.
    void Sort(int (*cmp)(T, T, void*), void* context)
    {
        VPolicyLock<M> lock(m_Mutex);
        int i = 1;
        while (i < m_Count && cmp(m_Elements[i - 1], m_Elements[i], context) <= 0) {
            ++i;
        }
        if (i >= m_Count) {
            return;
        }
        QuickSort(0, m_Count - 1, cmp, context);
    }

    // The index of an element equal to `value` under cmp (which gets the searched value first
    // and an element second), or -1. The array must be sorted by the same comparator. No lock.
    int BinarySearch(int (*cmp)(T*, T*), T value) const
    {
        int lo = 0;
        int hi = Count();
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            int c = cmp(&value, &m_Elements[mid]);
            if (c == 0) {
                return mid;
            }
            if (c < 0) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return -1;
    }

protected:
    void SetCount(int count) { __atomic_store_n(&m_Count, count, __ATOMIC_RELAXED); }

    T* m_Elements;
    T m_Default;
    int m_Capacity;
    int m_Count;
    int m_GrowthPercent;
    mutable M m_Mutex;

private:
    // Computed in 64 bits: the 32-bit product overflows for arrays of some ten million
    // elements, which would leave growth at one element per append.
    void Grow(int index)
    {
        long grown = static_cast<long>(m_Capacity) * (m_GrowthPercent + 100) / 100;
        long capacity = static_cast<long>(index) + 1;
        if (grown > capacity) {
            capacity = grown;
        }
        if (capacity > INT_MAX) {
            capacity = INT_MAX;
        }
        if (capacity <= index) {
            throw std::bad_alloc();
        }
        T* elements =
            static_cast<T*>(realloc(static_cast<void*>(m_Elements), sizeof(T) * static_cast<size_t>(capacity)));
        if (elements == nullptr) {
            throw std::bad_alloc();
        }
        memset(static_cast<void*>(elements + m_Capacity), 0, sizeof(T) * static_cast<size_t>(capacity - m_Capacity));
        m_Elements = elements;
        m_Capacity = static_cast<int>(capacity);
    }

    static int CompareThrough(const void* a, const void* b, void* context)
    {
        int (*cmp)(T*, T*) = *static_cast<int (**)(T*, T*)>(context);
        return cmp(static_cast<T*>(const_cast<void*>(a)), static_cast<T*>(const_cast<void*>(b)));
    }

    void Exchange(int a, int b)
    {
        T held = m_Elements[a];
        m_Elements[a] = m_Elements[b];
        m_Elements[b] = held;
    }

    // Lomuto partition around a random pivot that is never the range's last element. The
    // smaller side is sorted by recursion and the larger by the loop, so the depth stays
    // logarithmic even when many elements compare equal.
    void QuickSort(int lo, int hi, int (*cmp)(T, T, void*), void* context)
    {
        while (lo < hi) {
            int pivot = lo + rand() % (hi - lo);
            Exchange(pivot, hi);
            int store = lo;
            for (int j = lo; j < hi; ++j) {
                if (cmp(m_Elements[j], m_Elements[hi], context) <= 0) {
                    Exchange(j, store);
                    ++store;
                }
            }
            Exchange(store, hi);
            if (store - lo < hi - store) {
                QuickSort(lo, store - 1, cmp, context);
                lo = store + 1;
            } else {
                QuickSort(store + 1, hi, cmp, context);
                hi = store - 1;
            }
        }
    }
};

// An array of pointers to T that, when it owns its items, deletes each non-null element in
// Clear(bool), RemoveAt and its destructor. Clear() only forgets the pointers, whatever the
// flag; Clear(true) deletes them even when the array does not own them.
template <class T, class M = VNullMutex> class VelmorArray : public VelmorBasicArray<T*, M> {
    typedef VelmorBasicArray<T*, M> Base;

public:
    VelmorArray(bool ownsItems, int initialCapacity, int growthPercent)
        : Base(nullptr, initialCapacity, growthPercent), m_OwnsItems(ownsItems)
    {
    }

    ~VelmorArray() override
    {
        if (m_OwnsItems) {
            VelmorArray::Clear(true);
        }
    }

    using Base::Clear;

    // Deletes every non-null element, in index order, when asked or when the array owns them;
    // then forgets them all.
    virtual void Clear(bool deleteItems)
    {
        VPolicyLock<M> lock(this->m_Mutex);
        if (deleteItems || m_OwnsItems) {
            for (int i = 0; i < this->m_Count; ++i) {
                delete this->m_Elements[i];
            }
        }
        Base::Clear();
    }

    // An owning array deletes the removed object and returns null; otherwise the caller now
    // holds it.
    T* RemoveAt(int index)
    {
        VPolicyLock<M> lock(this->m_Mutex);
        T* removed = Base::RemoveAt(index);
        if (removed != nullptr && m_OwnsItems) {
            delete removed;
            return nullptr;
        }
        return removed;
    }

    bool OwnsItems() const { return m_OwnsItems; }

private:
    bool m_OwnsItems;
};

// A non-owning array whose objects come from its own pool (initial count and growth equal to
// the array's). Append hands out an object that keeps whatever its previous use left in it;
// Clear makes every object free again, so refilling allocates nothing. RemoveAt hands the
// object to the caller without returning it to the pool (it returns with the next Clear).
// Its objects belong to the pool and are never deleted one by one: Clear(true) must not be used
// on it (Clear(false) forgets the pointers but, unlike Clear(), leaves the objects taken).
template <class T, class M = VNullMutex> class VelmorArrayLAS : public VelmorArray<T, M> {
    typedef VelmorArray<T, M> Base;

public:
    VelmorArrayLAS(int initialCapacity, int growthPercent)
        : Base(false, initialCapacity, growthPercent), m_Pool(initialCapacity, growthPercent)
    {
    }

    // The pool is destroyed (every object with it) before the array part, which deletes nothing.
    ~VelmorArrayLAS() override {}

    // Takes an object from the pool and appends it; `index` receives its place.
    T* Append(int& index)
    {
        VPolicyLock<M> lock(this->m_Mutex);
        T* object = m_Pool.Get();
        try {
            index = Base::Append(object);
        } catch (...) {
            m_Pool.Release(object);
            throw;
        }
        return object;
    }

    using Base::Clear;

    void Clear() override
    {
        VPolicyLock<M> lock(this->m_Mutex);
        Base::Clear(false);
        m_Pool.ReleaseAll();
    }

    const VelmorLAS<T, T, M>& Pool() const { return m_Pool; }

private:
    VelmorLAS<T, T, M> m_Pool;
};
