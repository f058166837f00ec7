// VFoundFile, the record of one file system entry, and VFileFinder, which lists one local
// directory entry by entry and walks whole folder trees with callbacks.
//
// Every record is taken with lstat: a symbolic link is described as a link and never followed,
// so a walk never leaves the tree through a link and never descends into one. Nothing is
// sorted: entries come in the order the system lists them. Paths of any length are carried
// whole; a path the system cannot open is simply not listed.
//
// A walk reads its tree through descriptors, never by the paths it reports: the folder it is
// given is opened once (as OpenChosenFolder opens a folder a user chose), and each sub-folder is
// opened below its parent's descriptor without following a link and kept only when it is still
// the entry the parent's listing saw. A user who swaps a folder of the tree for a link while
// root walks it leads the walk nowhere: that folder is reported as changed and skipped.
//
// The record also describes non-local files in lists that travel between the service and the
// monitor, in its XML form "foundFile". This file does not read files' contents or metadata
// beyond lstat (backup snapshots do that), and it takes no locks: an enumerator and its record
// belong to one thread at a time, while different enumerators may run on different threads.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "CStrMgr.h"
#include "VelmorList.h"

class VXMLElement;

// The largest name a record keeps, without its terminator.
const size_t kFoundFileNameMax = 1024;

// One entry of a file system. A plain value: copy it freely; other records embed it.
class VFoundFile {
public:
    // An empty name, sizes and times 0, no owner (uid and gid 0xFFFFFFFF), nLinks 0.
    VFoundFile();
    // A record with the name (at most kFoundFileNameMax bytes kept), size and modification
    // time; the mode is 0 until SetIsDirectory(true) marks it as a directory.
    VFoundFile(const char* name, bool isDirectory, int64_t size, int64_t modifiedTime);

    uint64_t GetUnixMode() const { return fileAttributes; }
    // Windows attribute bits: none on this platform.
    uint64_t GetWindowsFileAttributes() const { return 0; }
    uint64_t GetWindowsFileAttributesSanitized(bool) const { return 0; }

    bool IsDirectory() const { return (fileAttributes & S_IFMT) == S_IFDIR; }
    bool IsSymLink() const { return (fileAttributes & S_IFMT) == S_IFLNK; }
    // Neither a directory, a regular file nor a link; a record with mode 0 counts as special.
    bool IsSpecialFile() const
    {
        uint64_t type = fileAttributes & S_IFMT;
        return type != S_IFDIR && type != S_IFREG && type != S_IFLNK;
    }
    // Sets or clears the single directory bit; every other bit stays as it is.
    void SetIsDirectory(bool isDirectory);

    // Appends the record's XML form (see VFileFinder.cpp for the exact text).
    void SaveToXML(CStr& out) const;

    // Reads the record from the attributes of an element written by SaveToXML (the element's
    // own name is not checked). A missing attribute reads as 0 or an empty name; a missing uid
    // or gid as no owner (0xFFFFFFFF).
    void LoadFromXML(VXMLElement* element);

    char fileName[kFoundFileNameMax + 1];  // the entry's name, not its path
    uint64_t fileAttributes;               // the mode word: type bits (mask 0xF000) and permissions
    int64_t fileSize;
    int64_t deviceID;        // device of the file system holding the entry
    int64_t deviceFileID;    // inode number
    int64_t modifiedTime;    // seconds since 1970
    int64_t createTime;      // the status change time on this platform
    int64_t lastAccessTime;  // seconds since 1970
    uint32_t uid;            // 0xFFFFFFFF: no owner
    uint32_t gid;            // 0xFFFFFFFF: no group
    int32_t nLinks;
    // Link pair 0 of a VelmorList, so that lists of records need no extra allocation.
    VFoundFile* m_Next[1];
    VFoundFile* m_Prev[1];

private:
    // Reads the record from named attribute values (decoded texts, null when absent).
    typedef const char* (*AttributeLookup)(const void* source, const char* name);
    void LoadFromAttributes(AttributeLookup lookup, const void* source);
};

// A list of found entries that owns them (storage listings, log folders).
typedef OwningRecordList<VFoundFile> FoundFileList;

// lstat of path into the record: mode, link count (low 32 bits), device, inode, size and the
// three times; true on success. The path's folder is reached as OpenChosenFolder reaches a
// chosen folder (a link on the way only where root or its owner owns what it leads to). The name, uid and gid are left as they were; on failure the
// record is not changed at all.
bool GetFileInformation(const char* path, VFoundFile& file);

// What a walk reports. directory is the path of the directory being listed as that level of
// the walk was given it (not the entry's full path); the entry carries the name and stays
// valid only during the call. Setting cancel to true in any of them stops the whole walk.
class VFileFinderCallbacks {
public:
    virtual ~VFileFinderCallbacks() = default;
    // An entry that is not a directory (symbolic links to directories included). The result is
    // not used.
    virtual bool OnFile(const char* directory, VFoundFile* entry, bool& cancel) = 0;
    // A directory. The result is not used.
    virtual bool OnDirectory(const char* directory, VFoundFile* entry, bool& cancel) = 0;
    // True to descend into this directory.
    virtual bool CheckRecursion(const char* directory, VFoundFile* entry, bool& cancel) = 0;
    // A directory to be descended into that was no longer the entry the listing saw when it was
    // opened (swapped for a link or for another entry in between). It is skipped: nothing in it
    // is reported. The default leaves a debug line.
    virtual void OnDirectoryChanged(const char* directory, VFoundFile* entry, bool& cancel);
    // A directory to be descended into that could not be opened (error is the errno); the walk
    // goes on as if it were empty. A directory gone by then is neither changed nor unreadable:
    // it is simply not walked. The default leaves a debug line.
    virtual void OnDirectoryUnreadable(const char* directory, VFoundFile* entry, int error, bool& cancel);
};

class VFileFinder {
public:
    VFileFinder();
    // Closes a directory still being listed.
    ~VFileFinder();
    VFileFinder(const VFileFinder&) = delete;
    VFileFinder& operator=(const VFileFinder&) = delete;

    // Ordinary allocation uses the C heap; the placement form builds the enumerator in storage
    // the caller provides and releases nothing, as a walk does for its per-level enumerators.
    static void* operator new(size_t size);
    static void operator delete(void* memory);
    static void* operator new(size_t, void* storage) { return storage; }
    static void operator delete(void*, void*) {}

    // Starts listing path (an empty path lists "/") and returns the first entry whose name
    // matches pattern (fnmatch with FNM_PATHNAME; "*" matches names that begin with "." too)
    // and whose kind is wanted, or null. "." and ".." are never returned. The returned record
    // is this enumerator's own: it stays valid until the next call or the destruction.
    VFoundFile* FindFirst(const char* path, const char* pattern, bool includeDirectories, bool includeSymbolicLinks,
                          bool includeSpecialFiles);
    // The next matching entry, or null once the listing has ended (the directory is closed
    // then). An entry whose attributes cannot be read is skipped with a debug line; a read
    // error ends the listing as if the directory had no more entries.
    VFoundFile* FindNext();

    // Walks the tree below path, reporting every entry of a level to OnFile or OnDirectory and
    // descending into the directories for which CheckRecursion agrees; links are reported
    // (when included) and never descended into. includeDirectories false reports only the
    // files of path itself, without descending. With listBeforeRecursing a level is listed
    // twice: first every entry is reported, then the directories are descended into; without
    // it each directory is descended into right after it is reported. Callers pass depth 0.
    // Returns false when a callback set cancel; a directory that cannot be opened is an empty
    // walk and gives true. path is opened as OpenChosenFolder opens it; every folder below it
    // through its parent's descriptor (see the top of this file).
    bool Traverse(VFileFinderCallbacks* callbacks, const char* path, bool includeDirectories, bool includeSymbolicLinks,
                  bool includeSpecialFiles, bool listBeforeRecursing, int depth);

private:
    void Close();
    // FindFirst over a directory already open for reading (folder, which this enumerator takes
    // and closes); path is only what the records and callbacks are told.
    VFoundFile* FindFirstIn(int folder, const char* path, const char* pattern, bool includeDirectories,
                            bool includeSymbolicLinks, bool includeSpecialFiles);
    // One level of a walk over the directory held by folder (taken and closed here).
    bool TraverseFolder(VFileFinderCallbacks* callbacks, int folder, const char* path, bool includeDirectories,
                        bool includeSymbolicLinks, bool includeSpecialFiles, bool listBeforeRecursing, int depth);
    bool TraverseWithChildOnStack(VFileFinderCallbacks* callbacks, int folder, const char* path,
                                  bool includeDirectories, bool includeSymbolicLinks, bool includeSpecialFiles,
                                  bool listBeforeRecursing, int depth);
    bool TraverseLevel(void* childStorage, VFileFinderCallbacks* callbacks, int folder, const char* path,
                       bool includeDirectories, bool includeSymbolicLinks, bool includeSpecialFiles,
                       bool listBeforeRecursing, int depth);

    bool m_IncludeDirectories;
    bool m_IncludeSymbolicLinks;
    bool m_IncludeSpecialFiles;
    VFoundFile m_Current;
    CStr m_Directory;  // always ends with "/"
    CStr m_Pattern;
    DIR* m_Stream;
};
