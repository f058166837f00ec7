// StringArrayHelper: a string table that numbers each distinct text in the order it is first
// seen, so that a long list can refer to its repeated texts (folder paths) by number and write
// each text once.
//
// The table stores the caller's pointers, not copies: the texts must outlive the helper, which
// lives for one serialisation. Texts are compared byte for byte (strcmp). No locking: one
// thread uses a helper.
#pragma once

#include "VFastMutex.h"
#include "VelmorArray.h"
#include "VelmorHash.h"

// One text of the table; pooled by the entries array, so its fields are set on every use.
struct _StringArrayEntry {
    const char* Key() const { return m_Key; }

    const char* m_Key = nullptr;
    int m_Index = 0;
    _StringArrayEntry* m_Next[1] = {nullptr};
    _StringArrayEntry* m_Prev[1] = {nullptr};
};

class StringArrayHelper {
public:
    StringArrayHelper();
    StringArrayHelper(const StringArrayHelper&) = delete;
    StringArrayHelper& operator=(const StringArrayHelper&) = delete;

    // The index of the text: its existing one, or the next (0, 1, 2, ...) when it is new. A
    // null text counts as the empty text.
    int GetIndexForString(const char* text);

    // The texts in index order.
    int Count() const { return m_Entries.Count(); }
    // Null outside 0..Count()-1.
    const char* GetAt(int index) const;

    // Entry i has index i.
    VelmorArrayLAS<_StringArrayEntry, VNullMutex> m_Entries;
    VelmorHash<_StringArrayEntry, const char*, const char*, 5000, VNullMutex, 0> m_Index;
};
