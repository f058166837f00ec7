// StringArrayHelper: numbering distinct texts in the order of first use.
#include "StringArrayHelper.h"

// Looks a text up in the hash and appends an entry only on a miss, so entry positions and numbers
// stay equal.
StringArrayHelper::StringArrayHelper() : m_Entries(50, 25), m_Index(StringHash, StringCompare) {}

int StringArrayHelper::GetIndexForString(const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    _StringArrayEntry* entry = m_Index.Lookup(text);
    if (entry != nullptr) {
        return entry->m_Index;
    }
    int index = 0;
    // Append hands back the new position through index: "a", "b", "a", "c" yield 0, 1, 0, 2.
    entry = m_Entries.Append(index);
    entry->m_Key = text;
    entry->m_Index = index;
    m_Index.Insert(entry);
    return index;
}

const char* StringArrayHelper::GetAt(int index) const
{
    const _StringArrayEntry* entry = m_Entries.GetAt(index);
    return entry != nullptr ? entry->m_Key : nullptr;
}
