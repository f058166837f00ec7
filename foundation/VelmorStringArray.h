// VelmorStringArray: the owning array of CStr strings that the whole system passes around as a
// list of texts (names, paths, keys, options).
//
// Every element is a heap CStr that the array made and deletes: RemoveAt deletes the string
// and returns null, Clear(bool) and the destructor delete them all. Clear() alone forgets the
// pointers without deleting (it leaks unless another holder took them). Copies are deep.
// Elements copied from another array may be null; Join treats them as empty and IndexOf
// skips them. No locking: the owner serialises every use.
#pragma once

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorArray.h"

class VelmorStringArray : public VelmorArray<CStr, VNullMutex> {
public:
    VelmorStringArray(int initialCapacity, int growthPercent);
    VelmorStringArray(const VelmorStringArray& other);
    // Copies of the other's strings in order; capacity the other's count, growth 25.
    template <class M>
    explicit VelmorStringArray(const VelmorArray<CStr, M>& other)
        : VelmorArray<CStr, VNullMutex>(true, other.Count(), 25)
    {
        CopyHelper(other);
    }

    // Deletes every string held, then copies the other's in order.
    VelmorStringArray& operator=(const VelmorStringArray& other);
    template <class M> VelmorStringArray& operator=(const VelmorArray<CStr, M>& other)
    {
        if (static_cast<const void*>(&other) != static_cast<const void*>(this)) {
            Clear(false);
            CopyHelper(other);
        }
        return *this;
    }

    // Appends copies of the other's strings, without clearing first.
    template <class M> void CopyHelper(const VelmorArray<CStr, M>& other)
    {
        int count = other.Count();
        for (int i = 0; i < count; ++i) {
            const CStr* s = other.GetAt(i);
            VelmorArray<CStr, VNullMutex>::Append(s != nullptr ? new CStr(*s) : nullptr);
        }
    }

    // Append a new string (a copy, or made from the text; a null text gives the empty string)
    // and return its index.
    int Append(const CStr& text);
    int Append(const char* text);

    // The strings in order with `separator` between neighbours; empty for an empty array.
    CStr Join(const char* separator) const;
    // The index of the first string equal to `text` (byte for byte, same length), or -1.
    int IndexOf(const char* text) const;
    bool Contains(const char* text) const { return IndexOf(text) >= 0; }
};
