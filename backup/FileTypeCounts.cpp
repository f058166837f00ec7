/*
 * Keeps an entry's key in a fixed, zero-terminated buffer and converts between group numbers and
 * keys such as GROUP-3, with 0 for a number that does not fit.
 */
#include "FileTypeCounts.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

const char kGroupPrefix[] = "GROUP-";
const size_t kGroupPrefixLength = sizeof(kGroupPrefix) - 1;

}  // namespace

FileTypeCounts::FileTypeCounts() : count(0), size(0), checkState(typeUnchecked), extensions(4, 50)
{
    key[0] = 0;
    m_Next[0] = nullptr;
    m_Prev[0] = nullptr;
}

FileTypeCounts::FileTypeCounts(const char* keyText) : FileTypeCounts()
{
    if (keyText != nullptr) {
        // strnlen stops at 19 bytes, so the closing zero lands at the latest in the buffer's last
        // byte.
        size_t length = strnlen(keyText, kFileTypeKeyMax);
        memcpy(key, keyText, length);
        key[length] = 0;
    }
}

CStr FileTypeCounts::GetKeyForGroup(int group)
{
    CStr result;
    result.Format("%s%d", kGroupPrefix, group);
    return result;
}

bool FileTypeCounts::IsGroup(const char* keyText)
{
    return keyText != nullptr && strncmp(keyText, kGroupPrefix, kGroupPrefixLength) == 0;
}

int FileTypeCounts::GetGroupIndex(const char* keyText)
{
    if (keyText == nullptr || strlen(keyText) <= kGroupPrefixLength) {
        return 0;
    }
    // strtol reports overflow through errno, which must therefore be cleared first.
    errno = 0;
    long value = strtol(keyText + kGroupPrefixLength, nullptr, 10);
    if (errno != 0 || value > INT_MAX || value < INT_MIN) {
        return 0;
    }
    return static_cast<int>(value);
}
