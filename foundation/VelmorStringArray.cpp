// VelmorStringArray: copying, appending, joining and searching owned strings.
#include "VelmorStringArray.h"

// Builds a list of texts on VelmorArray, which stores pointers to heap strings. Both Append forms
// make a new string and hand its pointer to the base, so later changes to the caller's text do not
// reach the list. Join and IndexOf walk the elements in index order and allow for null pointers.
VelmorStringArray::VelmorStringArray(int initialCapacity, int growthPercent)
    : VelmorArray<CStr, VNullMutex>(true, initialCapacity, growthPercent)
{
}

VelmorStringArray::VelmorStringArray(const VelmorStringArray& other)
    : VelmorArray<CStr, VNullMutex>(true, other.Count(), 25)
{
    CopyHelper(other);
}

VelmorStringArray& VelmorStringArray::operator=(const VelmorStringArray& other)
{
    // Clearing first would delete the very strings that are to be copied.
    if (&other != this) {
        Clear(false);
        CopyHelper(other);
    }
    return *this;
}

int VelmorStringArray::Append(const CStr& text)
{
    CStr* copy = new CStr(text);
    // Until the base has stored the pointer, only this method holds the copy, so it must be
    // deleted here if storing throws.
    try {
        return VelmorArray<CStr, VNullMutex>::Append(copy);
    } catch (...) {
        delete copy;
        throw;
    }
}

int VelmorStringArray::Append(const char* text)
{
    CStr* copy = new CStr(text);
    try {
        return VelmorArray<CStr, VNullMutex>::Append(copy);
    } catch (...) {
        delete copy;
        throw;
    }
}

CStr VelmorStringArray::Join(const char* separator) const
{
    CStr joined;
    int count = Count();
    for (int i = 0; i < count; ++i) {
        // A null element still gets its separator: "a", null, "b" joined with a comma gives
        // "a,,b". A null separator just runs the texts together.
        if (i > 0 && separator != nullptr) {
            joined.AddString(separator);
        }
        const CStr* s = GetAt(i);
        if (s != nullptr) {
            joined.AddString(*s);
        }
    }
    return joined;
}

int VelmorStringArray::IndexOf(const char* text) const
{
    // Null matches nothing, not even a null element.
    if (text == nullptr) {
        return -1;
    }
    int count = Count();
    for (int i = 0; i < count; ++i) {
        const CStr* s = GetAt(i);
        if (s != nullptr && *s == text) {
            return i;
        }
    }
    return -1;
}
