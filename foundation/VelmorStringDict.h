// VelmorStringDict: a dictionary from text keys (compared byte for byte, case-sensitive) to
// objects of type T, one pair per key.
//
// The dictionary always owns its pairs. Created owning (as every dictionary of the system is)
// it also owns the values: a value is deleted when it is replaced, when the dictionary is
// cleared and when it is destroyed; each pair records the flag it was made with. A null value
// is allowed, so the dictionary can serve as a set of keys. It is not ordered: AllKeys lists
// the keys bucket by bucket.
//
// Locking: with VFastMutex, SetValueForKey and GetValueForKey are serialised on the
// dictionary's own mutex, and the pairs table locks each bucket; ContainsKey, AllKeys, the key
// iteration and Clear take only the bucket locks, one at a time. A value returned by
// GetValueForKey is not protected afterwards. A null key is taken as the empty text.
#pragma once

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VPolicyLock.h"
#include "VelmorHash.h"
#include "VelmorStringArray.h"

template <class T, class M = VNullMutex> class VelmorStringDict {
public:
    class DictPair {
    public:
        DictPair(const char* key, T* value, bool ownsValue) : m_Key(key), m_Value(value), m_OwnsValue(ownsValue)
        {
            m_Next[0] = nullptr;
            m_Prev[0] = nullptr;
        }
        ~DictPair()
        {
            if (m_OwnsValue) {
                delete m_Value;
            }
        }
        DictPair(const DictPair&) = delete;
        DictPair& operator=(const DictPair&) = delete;

        // A copy that shares the key's text.
        CStr Key() const { return m_Key; }

        CStr m_Key;
        T* m_Value;
        bool m_OwnsValue;
        DictPair* m_Next[1];
        DictPair* m_Prev[1];
    };

    explicit VelmorStringDict(bool ownsValues) : m_Pairs(StringHash, StringCompare), m_OwnsValues(ownsValues) {}
    ~VelmorStringDict() { Clear(); }
    VelmorStringDict(const VelmorStringDict&) = delete;
    VelmorStringDict& operator=(const VelmorStringDict&) = delete;

    // Stores `value` under `key`, deleting the value it replaces when the dictionary owns its
    // values. Storing again the value a key already holds changes nothing (deleting it would
    // leave the dictionary holding a deleted object).
    void SetValueForKey(const char* key, T* value)
    {
        key = NonNull(key);
        VPolicyLock<M> lock(m_Mutex);
        DictPair* pair = m_Pairs.Lookup(key);
        if (pair != nullptr) {
            if (pair->m_Value == value) {
                return;
            }
            if (m_OwnsValues) {
                delete pair->m_Value;
            }
            pair->m_Value = value;
            return;
        }
        m_Pairs.Insert(new DictPair(key, value, m_OwnsValues));
    }

    // Null when the key is absent or stored with a null value.
    T* GetValueForKey(const char* key) const
    {
        key = NonNull(key);
        VPolicyLock<M> lock(m_Mutex);
        DictPair* pair = m_Pairs.Lookup(key);
        return pair != nullptr ? pair->m_Value : nullptr;
    }

    // True also for a key stored with a null value.
    bool ContainsKey(const char* key) const { return m_Pairs.Lookup(NonNull(key)) != nullptr; }

    // The key texts, bucket by bucket; a text stays valid while its pair lives. A caller that
    // leaves early calls CancelIteration(bucketIndex).
    const char* BeginKeyRemovalIteration(void*& cursor, int& bucketIndex) const
    {
        DictPair* next = nullptr;
        DictPair* pair = m_Pairs.BeginRemovalIteration(next, bucketIndex);
        cursor = next;
        return pair != nullptr ? pair->m_Key.GetString() : nullptr;
    }

    const char* NextKeyRemovalIteration(void*& cursor, int& bucketIndex) const
    {
        DictPair* next = static_cast<DictPair*>(cursor);
        DictPair* pair = m_Pairs.NextRemovalIteration(next, bucketIndex);
        cursor = next;
        return pair != nullptr ? pair->m_Key.GetString() : nullptr;
    }

    void CancelIteration(int bucketIndex) const { m_Pairs.CancelIteration(bucketIndex); }

    // A new array (the caller deletes it) with a copy of every key in iteration order.
    VelmorStringArray* AllKeys() const
    {
        VelmorStringArray* keys = new VelmorStringArray(50, 25);
        void* cursor = nullptr;
        int bucketIndex = 0;
        try {
            for (const char* key = BeginKeyRemovalIteration(cursor, bucketIndex); key != nullptr;
                 key = NextKeyRemovalIteration(cursor, bucketIndex)) {
                try {
                    keys->Append(key);
                } catch (...) {
                    CancelIteration(bucketIndex);
                    throw;
                }
            }
        } catch (...) {
            delete keys;
            throw;
        }
        return keys;
    }

    long Count() const { return m_Pairs.Count(); }

    // Deletes every pair, and with it its value when the pair owns it.
    void Clear() { m_Pairs.Clear(true); }

private:
    // A null key stands for the empty text, as it does when a pair copies it.
    static const char* NonNull(const char* key) { return key != nullptr ? key : ""; }

    mutable M m_Mutex;
    VelmorHash<DictPair, const char*, const char*, 100, M, 0> m_Pairs;
    bool m_OwnsValues;
};
