// StringDeDuper: interns strings into a BlockAllocator, so that a text that occurs many times
// (an XML element or attribute name) is stored once and always yields the same pointer.
//
// Comparison is exact (case-sensitive). Interned strings belong to the arena given to
// GetString, which must be the same arena for the interning table's whole life and outlive
// it; entries are never removed. The table of 500 buckets lies inside the object, so an
// object that embeds one is large. No locking: one owner serialises all calls.
#pragma once

#include "BlockAllocator.h"
#include "VFastMutex.h"
#include "VelmorHash.h"
#include "VelmorLAS.h"

// One interned string; taken from the pool, so its fields are set on every use.
struct _StringDupeEntry {
    const char* Key() const { return m_String; }

    const char* m_String = nullptr;
    _StringDupeEntry* m_Next[1] = {nullptr};
    _StringDupeEntry* m_Prev[1] = {nullptr};
};

class StringDeDuper {
public:
    StringDeDuper();
    ~StringDeDuper();
    StringDeDuper(const StringDeDuper&) = delete;
    StringDeDuper& operator=(const StringDeDuper&) = delete;

    // The interned copy of `text`, copied into `arena` the first time it is seen; null for a
    // null text.
    const char* GetString(const char* text, BlockAllocator* arena);

    long Count() const { return m_Table.Count(); }

private:
    VelmorHash<_StringDupeEntry, const char*, const char*, 500, VNullMutex, 0> m_Table;
    VelmorLAS<_StringDupeEntry, _StringDupeEntry, VNullMutex> m_Pool;
};
