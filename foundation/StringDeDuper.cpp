// StringDeDuper: one arena copy per distinct text.
#include "StringDeDuper.h"

StringDeDuper::StringDeDuper() : m_Table(StringHash, StringCompare), m_Pool(100, 25) {}

// The entries go back with the pool; the strings stay in their arena.
StringDeDuper::~StringDeDuper()
{
    m_Table.Clear(false);
}

const char* StringDeDuper::GetString(const char* text, BlockAllocator* arena)
{
    if (text == nullptr) {
        return nullptr;
    }
    _StringDupeEntry* entry = m_Table.Lookup(text);
    if (entry != nullptr) {
        return entry->m_String;
    }
    const char* copy = arena->StrDup(text);
    entry = m_Pool.Get();
    entry->m_String = copy;
    m_Table.Insert(entry);
    return copy;
}
