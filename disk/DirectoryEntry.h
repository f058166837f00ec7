// DirectoryEntry: one file or directory of an online disk, described the same way in every disk
// layout: its full remote path, kind, size, stored modification time, the layout's block size
// and object marker, and the local metadata of its original (local times, attribute bits,
// content digest) as key/value attributes. It also maps its remote path to the local path of a
// backup or sync folder.
//
// Not here: the listing of a directory (DirectoryList.h) and the meaning of archive names
// (CorvaneSupport.h).
//
// Paths are "/"-separated and begin with "/"; the empty path is the disk's root.
//
// Attributes (CStr key/value form: key, NUL, value, NUL, pair after pair; setting a key removes
// its old pair and appends the new one; numbers are decimal text):
//
//     "ctime"  creation time of the local original, seconds since 1970
//     "mtime"  modification time of the local original, seconds since 1970
//     "btime"  in an archived version: the version's modification time when it was archived
//     "wattr"  Windows file attribute bits, unsigned 32-bit
//     "mattr"  Mac folder attributes: a byte block in standard Base64 ("+", "/", "=")
//     "md5"    hex MD5 digest of the content
//
// Memory: an entry lives either on the heap (its path and marker from strdup) or in the arena
// of a listing (entry, path and marker from the listing's BlockAllocator). Both are deleted
// with delete: a heap entry frees its texts and its memory; an arena entry releases only its
// attributes, and its memory returns with the arena. Entries are not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BlockAllocator.h"
#include "CStrMgr.h"

class BackupDirectoryConfig;

class DirectoryEntry {
public:
    // No path, a file of size 0 and time 0, no block size, marker or attributes; on the heap.
    DirectoryEntry();
    // On the heap: the path (may be null) copied with strdup.
    DirectoryEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime, int32_t blockSize);
    DirectoryEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime, int32_t blockSize,
                   const CStr& attributes);
    // Its path in `allocator`; make the entry itself there too: new (allocator) DirectoryEntry(...).
    DirectoryEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime, int32_t blockSize,
                   BlockAllocator* allocator);
    // A copy of `other` (path, kind, size, times, block size, resource-fork flag, attributes,
    // marker) whose texts live in `allocator`; made there with new (allocator).
    DirectoryEntry(const DirectoryEntry& other, BlockAllocator* allocator);
    ~DirectoryEntry();
    DirectoryEntry(const DirectoryEntry&) = delete;
    DirectoryEntry& operator=(const DirectoryEntry&) = delete;

    // A heap copy (the caller deletes it).
    DirectoryEntry* Clone() const;

    // Heap and arena placement of entries; delete works for both (see the file comment).
    static void* operator new(size_t size);
    static void* operator new(size_t size, BlockAllocator* allocator);
    static void operator delete(void* memory);
    static void operator delete(void* memory, BlockAllocator* allocator);

    // Sets the four fields, clears the resource-fork flag and forgets the marker.
    void Init(bool isDirectory, int64_t size, int64_t modifiedTime, int32_t blockSize);

    // The full path; "" when the entry has none.
    const char* GetPath() const { return m_Path != nullptr ? m_Path : ""; }
    bool HasPath() const { return m_Path != nullptr; }
    // The 2.0 layout's object marker, or null.
    const char* GetMarker() const { return m_Marker; }
    // Overwrite the old text in place when the new one is not longer, else take a new copy
    // (from the arena, or from the heap freeing the old copy). Null forgets the text.
    void SetFilename(const char* path);
    void SetMarker(const char* marker);

    // The text after the last "/" of the path, or the whole path when it has none.
    const char* GetFileNameFromPath() const;
    // The path up to, not including, its last "/"; empty when it has none.
    CStr GetDirectoryFromPath() const;
    // The file name with an archive prefix taken off (ArchiveFilenameToOriginalFilename).
    CStr GetOriginalFileNameFromPath() const;
    // The path is the archive folder of old versions itself.
    bool IsVersionArchiveDir() const;
    // The entry is the archive folder itself (not something below it): browsers hide it.
    bool IsSpecialHiddenDir() const;
    // The archive folder or anything below it.
    static bool IsSpecialHiddenDir(const CStr& path);

    // The local path of the entry in a backup or sync folder: the folder's remote "basePath"
    // at the start of the path replaced by its local "directoryName". An empty path or an
    // empty "basePath" gives "directoryName"; the base "/" stands for the disk's root. Fails
    // with xAssertFailed when the path is not inside "basePath" or "directoryName" is empty
    // (or only "/" with a base without its final "/"), and with xInvalidFilename when the part
    // below "basePath" has an empty, "." or ".." component: the result never leaves the folder.
    CStr GetLocalPath(const BackupDirectoryConfig* dirConfig) const;

    // Generic attributes. The getters return `defaultValue` (the text getter null) when the key
    // is absent.
    void SetAttribute(const char* key, const char* value);
    const char* GetAttribute(const char* key) const;
    void SetIntAttribute(const char* key, int32_t value);
    int32_t GetIntAttribute(const char* key, int32_t defaultValue) const;
    void SetUIntAttribute(const char* key, uint32_t value);
    uint32_t GetUIntAttribute(const char* key, uint32_t defaultValue) const;
    void SetInt64Attribute(const char* key, int64_t value);
    int64_t GetInt64Attribute(const char* key, int64_t defaultValue) const;
    bool RemoveAttribute(const char* key);

    void SetLocalCreateTime(int64_t time);
    int64_t GetLocalCreateTime(int64_t defaultValue) const;
    void SetLocalModifiedTime(int64_t time);
    int64_t GetLocalModifiedTime(int64_t defaultValue) const;
    // As GetLocalModifiedTime, but 1 instead of a value (stored or default) that is not above 0.
    int64_t GetLocalModifiedTimeNotZero(int64_t defaultValue) const;
    void SetBackupTime(int64_t time);
    int64_t GetBackupTime(int64_t defaultValue) const;
    void SetWin32FileAttributes(uint32_t attributes);
    uint32_t GetWin32FileAttributes(uint32_t defaultValue) const;
    // Stored as Base64; the getter gives the bytes back, or `defaultValue` when absent.
    void SetMacDirAttributes(const unsigned char* data, int length);
    CStr GetMacDirAttributes(const char* defaultValue) const;
    void SetHexMD5(const char* md5);
    const char* GetHexMD5() const;

    bool isDirectory;
    int64_t size;
    int32_t blockSize;     // 0 when the layout records none
    int64_t modifiedTime;  // on the disk, seconds since 1970
    CStr attributes;
    // A "._" companion entry was folded into this one (DirectoryList::CondenseResourceForks).
    bool hasResourceFork;

    // List links (pair 0).
    DirectoryEntry* m_Next[1] = {nullptr};
    DirectoryEntry* m_Prev[1] = {nullptr};

private:
    char* CopyText(const char* text) const;
    void FreeText(char* text) const;
    void ReplaceText(char*& slot, const char* text);

    BlockAllocator* m_Allocator;  // null: the texts are on the heap
    char* m_Path;
    char* m_Marker;
};
