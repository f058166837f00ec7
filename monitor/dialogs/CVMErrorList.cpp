// The entries of the error list (CVMErrorList.h).
#include "CVMErrorList.h"

#include <algorithm>

namespace {

// Holds the list's own lock for a walk of several steps.
class ListLock {
public:
    // The lock is recursive, so the list calls made while a ListLock lives can take it again on
    // the same thread.
    explicit ListLock(const VelmorList<CVMExceptionData, VFastMutex>& list) : m_List(list) { m_List.Lock(); }
    ~ListLock() { m_List.Unlock(); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    const VelmorList<CVMExceptionData, VFastMutex>& m_List;
};

}  // namespace

CVMErrorList::~CVMErrorList()
{
    m_Entries.Clear(true);
}

// The new entry goes to the front first, so the search for an older report starts at its successor
// and cannot find the entry itself. With activities 5, 7 in the list, adding 7 gives 7, 5, 7 and
// then removes the last one.
void CVMErrorList::Add(CVMExceptionData* entry)
{
    ListLock lock(m_Entries);
    m_Entries.PutFront(entry);
    int activity = entry->exception.exceptionActivityID;
    if (activity <= 0) {
        return;
    }
    for (CVMExceptionData* other = entry->m_Next[0]; other != nullptr; other = other->m_Next[0]) {
        if (other->exception.exceptionActivityID == activity) {
            m_Entries.Remove(other);
            delete other;
            // One match is enough, as each Add leaves at most one entry per activity above 0.
            // Returning here also keeps the loop's step from reading the deleted entry.
            return;
        }
    }
}

bool CVMErrorList::Clear(int activity)
{
    ListLock lock(m_Entries);
    // Numbers of 0 or less are not filtered out here: Clear(0) removes the newest entry whose
    // number is 0 and leaves any others.
    for (CVMExceptionData* entry = m_Entries.GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (entry->exception.exceptionActivityID == activity) {
            m_Entries.Remove(entry);
            delete entry;
            return true;
        }
    }
    return false;
}

void CVMErrorList::ClearAll()
{
    m_Entries.Clear(true);
}

bool CVMErrorList::Visit(int index, const std::function<void(const CVMExceptionData&)>& visit) const
{
    ListLock lock(m_Entries);
    const CVMExceptionData* entry = m_Entries.GetAt(index);
    if (entry == nullptr) {
        return false;
    }
    // The callback runs with the lock held, so it holds up Add and Clear on other threads and must
    // not keep the reference after it returns.
    visit(*entry);
    return true;
}

bool CVMErrorList::NewestIsError() const
{
    ListLock lock(m_Entries);
    const CVMExceptionData* newest = m_Entries.GetFirst();
    return newest != nullptr && newest->type == ExceptionError;
}

CStr CVMErrorList::CopyText(int index) const
{
    ListLock lock(m_Entries);
    CStr text;
    int position = 0;
    for (const CVMExceptionData* entry = m_Entries.GetFirst(); entry != nullptr; entry = entry->m_Next[0], ++position) {
        // An index that is neither -1 nor a position in the list matches nothing, and the text
        // stays empty.
        if (index == -1 || index == position) {
            text += FormatExceptionDetailed(entry->type, &entry->exception, entry->context);
            text += "\n";
        }
    }
    return text;
}

int CVMErrorList::RowHeight(bool selected, int lineHeight)
{
    const int margin = 2;
    const int icon = 16;
    if (selected) {
        // A 15-pixel line needs 2 + 15 + 2 + 15 + 2 = 36, so the row stays at 40; a 20-pixel line
        // needs 46 and gets it. Unselected, the same lines give 20 and 24.
        return std::max(40, margin + lineHeight + margin + lineHeight + margin);
    }
    return std::max(20, margin + std::max(lineHeight, icon) + margin);
}
