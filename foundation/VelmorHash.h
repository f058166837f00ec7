// VelmorHash: the keyed lookup table of the foundation library, and the hash and compare
// functions that tables are built with.
//
// A fixed number N of buckets, each an intrusive VelmorList, lies inside the table object;
// an item is chained into the bucket that the hash of its Key() names, through its own link
// pair. The table stores no keys, never rehashes and never allocates after construction.
// Items with equal keys are all kept, in insertion order within their bucket, and Lookup finds
// the earliest. An item's key must not change while it is in a table (Remove hashes it again).
//
// Locking: there is no table-wide lock. Under VFastMutex each bucket has its own recursive
// mutex, operations on different buckets run in parallel, and the item count changes only by
// interlocked steps. A removal iteration holds one bucket's lock at a time, in ascending order;
// the table never holds two bucket locks at once. Lookup holds the bucket only while it scans:
// a caller that uses the item afterwards holds LockBucket around the lookup and the use.
//
// Ownership: the table never owns its items, except that Clear(true) deletes them; the
// destructor deletes nothing. This is not a map with value semantics; see VelmorStringDict.
#pragma once

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorList.h"

// The hash functions return the bucket index already reduced below the bucket count. The text
// hashes (Jenkins's one-at-a-time over the bytes) return the full 32-bit value when the count
// is 0; the integer hashes need a count of at least 1. A null text hashes as the empty text.
unsigned int StringHash(const char* key, int bucketCount);
// Each byte folded with the C library's tolower first; pair it with IStringCompare.
unsigned int IStringHash(const char* key, int bucketCount);
unsigned int CStrHash(CStr key, int bucketCount);
// A buffer of `length` bytes, no terminator; a length of 0 or less hashes no byte.
unsigned int ByteHash(const unsigned char* key, int length, int bucketCount);
unsigned int IntHash(int key, int bucketCount);
unsigned int UIntHash(unsigned int key, int bucketCount);
unsigned int ULongHash(unsigned long key, int bucketCount);
// The low 32 bits of the key.
unsigned int Int64Hash(long key, int bucketCount);

// The compare functions return 0 exactly when the keys are equal; tables use nothing else.
// The integer compares are positive when the first argument is the smaller one, the reverse of
// strcmp's convention: do not sort with them.
int StringCompare(const char* a, const char* b);
int IStringCompare(const char* a, const char* b);
int CStrCompare(CStr a, CStr b);
// Second minus first, wrapping in 32 bits.
int IntCompare(int a, int b);
int UIntCompare(unsigned int a, unsigned int b);
int ULongCompare(unsigned long a, unsigned long b);
int Int64Compare(long a, long b);

// T provides Key() (converting to KArg) and link pair L. KArg is the type in which keys are
// passed (const char* for every text key). N is the bucket count, a positive constant.
template <class T, class K, class KArg, int N, class M = VNullMutex, int L = 0> class VelmorHash {
public:
    static_assert(N > 0, "a table has at least one bucket");

    typedef unsigned int (*HashFunction)(KArg, int);
    typedef int (*CompareFunction)(KArg, KArg);
    typedef VelmorList<T, M, L> Bucket;

    VelmorHash(HashFunction hash, CompareFunction compare) : m_Hash(hash), m_Compare(compare), m_Count(0) {}
    VelmorHash(const VelmorHash&) = delete;
    VelmorHash& operator=(const VelmorHash&) = delete;

    void Insert(T* item)
    {
        m_Buckets[BucketOf(item->Key())].PutRear(item);
        InterlockedIncrement(&m_Count);
    }

    // The earliest inserted item whose key equals `key`, or null. The item's key is always the
    // compare function's first argument.
    T* Lookup(KArg key) const
    {
        const Bucket& bucket = m_Buckets[BucketOf(key)];
        for (T* item = bucket.BeginIteration(); item != nullptr; item = bucket.NextItem(item)) {
            if (m_Compare(item->Key(), key) == 0) {
                bucket.CancelIteration();
                return item;
            }
        }
        return nullptr;
    }

    // The item must be in this table.
    void Remove(T* item)
    {
        m_Buckets[BucketOf(item->Key())].Remove(item);
        InterlockedDecrement(&m_Count);
    }

    // Takes the first item with this key out of the table in one step; null when absent.
    T* RemoveAndReturn(KArg key)
    {
        Bucket& bucket = m_Buckets[BucketOf(key)];
        VPolicyLock<const Bucket> lock(bucket);
        T* item = Lookup(key);
        if (item != nullptr) {
            Remove(item);
        }
        return item;
    }

    // Hold the key's bucket across a lookup and the use or change of the item found.
    void LockBucket(KArg key) const { m_Buckets[BucketOf(key)].Lock(); }
    void UnlockBucket(KArg key) const { m_Buckets[BucketOf(key)].Unlock(); }

    // Read without a lock.
    long Count() const { return __atomic_load_n(&m_Count, __ATOMIC_RELAXED); }

    // Bucket by bucket (atomic per bucket only); true deletes every item.
    void Clear(bool deleteItems)
    {
        for (int i = 0; i < N; ++i) {
            m_Buckets[i].Clear(deleteItems);
        }
        __atomic_store_n(&m_Count, 0L, __ATOMIC_RELAXED);
    }

    // Calls function(item, context) on every item, bucket 0 first, each bucket in insertion
    // order; the function may remove the item it is given. Returns as soon as the function
    // answers false or throws, with no bucket left locked.
    void Map(bool (*function)(T*, void*), void* context)
    {
        for (int i = 0; i < N; ++i) {
            Bucket& bucket = m_Buckets[i];
            T* cursor = nullptr;
            for (T* item = bucket.BeginRemovalIteration(cursor); item != nullptr;
                 item = bucket.NextRemovalIteration(cursor)) {
                bool goOn = false;
                try {
                    goOn = function(item, context);
                } catch (...) {
                    // A bucket left locked would stall every later user of the table.
                    bucket.CancelIteration();
                    throw;
                }
                if (!goOn) {
                    bucket.CancelIteration();
                    return;
                }
            }
        }
    }

    // Removal iteration over the whole table: returns an item with its bucket locked and
    // `bucketIndex` naming the bucket; the item may be removed from the table. A caller that
    // leaves before null is returned calls CancelIteration(bucketIndex).
    T* BeginRemovalIteration(T*& cursor, int& bucketIndex) const
    {
        if (Count() == 0) {
            return nullptr;
        }
        bucketIndex = 0;
        return FirstFromBucketOn(cursor, bucketIndex);
    }

    T* NextRemovalIteration(T*& cursor, int& bucketIndex) const
    {
        if (bucketIndex < 0 || bucketIndex >= N) {
            return nullptr;
        }
        T* item = m_Buckets[bucketIndex].NextRemovalIteration(cursor);
        if (item != nullptr) {
            return item;
        }
        ++bucketIndex;
        return FirstFromBucketOn(cursor, bucketIndex);
    }

    void CancelIteration(int bucketIndex) const
    {
        if (bucketIndex >= 0 && bucketIndex < N) {
            m_Buckets[bucketIndex].CancelIteration();
        }
    }

    // One bucket, for inspection (its count, or whether another thread holds its lock).
    const Bucket& GetBucket(int index) const { return m_Buckets[index]; }

private:
    // The reduction is repeated so that a caller's hash that forgets it cannot index past the
    // buckets.
    int BucketOf(KArg key) const { return static_cast<int>(m_Hash(key, N) % static_cast<unsigned int>(N)); }

    // Starts a removal iteration on bucket after bucket from `bucketIndex` until one yields an
    // item; each empty bucket has already released its lock when the next one is taken.
    T* FirstFromBucketOn(T*& cursor, int& bucketIndex) const
    {
        for (; bucketIndex < N; ++bucketIndex) {
            T* item = m_Buckets[bucketIndex].BeginRemovalIteration(cursor);
            if (item != nullptr) {
                return item;
            }
        }
        return nullptr;
    }

    Bucket m_Buckets[N];
    HashFunction m_Hash;
    CompareFunction m_Compare;
    long m_Count;
};
