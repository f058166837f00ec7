// FileTypeCounts: one entry of a types list. A backup folder that takes (or leaves out) file
// types keeps one entry per extension; the selection dialog also keeps one per file group and
// counts the files and bytes it meets of each type.
#pragma once

#include <cstdint>

#include "BackupSelectionStates.h"
#include "CStrMgr.h"
#include "VelmorStringArray.h"

// The longest key an entry keeps; longer keys are cut.
const int kFileTypeKeyMax = 19;

class FileTypeCounts {
public:
    // Empty key, no files, typeUnchecked.
    FileTypeCounts();
    // The key (an extension with its leading ".", or a group key) cut to kFileTypeKeyMax bytes;
    // a null key is the empty key.
    explicit FileTypeCounts(const char* key);
    FileTypeCounts(const FileTypeCounts&) = delete;
    FileTypeCounts& operator=(const FileTypeCounts&) = delete;

    // The key that tables look entries up by.
    const char* Key() const { return key; }

    // "GROUP-" followed by the group number of the file-type table.
    static CStr GetKeyForGroup(int group);
    // True when the key begins with "GROUP-" (letter case counts: "group-3" is no group key).
    static bool IsGroup(const char* key);
    // The decimal number after the six characters of the prefix (which are not checked again:
    // callers ask IsGroup first, and sync folders hold nothing but group keys); 0 when nothing
    // (or no number) follows, and for a number that does not fit an int.
    static int GetGroupIndex(const char* key);
    bool IsGroup() const { return IsGroup(key); }
    int GetGroupIndex() const { return GetGroupIndex(key); }

    char key[kFileTypeKeyMax + 1];
    int32_t count;
    int64_t size;
    FileTypeCheckState checkState;
    // For a group entry: the extensions met that belong to the group, each once.
    VelmorStringArray extensions;

    // Link pair 0 of a VelmorList (the buckets of a types table).
    FileTypeCounts* m_Next[1];
    FileTypeCounts* m_Prev[1];
};
