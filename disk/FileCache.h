// FileCache: local copies of the contents of remote files of one online disk. Each cached
// content is one file "cf-<id>.tmp" in the disk's cache folder and one row of the disk's cache
// database. The cache keeps its total below a size limit by evicting contents no one has open,
// checks contents against the server once the check interval has passed, removes files left
// half-written by a previous run and, once, imports the cache files of the old layout (on its
// own thread).
//
// A file being written lives under an incoming row (a random key) and becomes the content of a
// path only once it is closed, so a crash never leaves a half-written file that reads as whole.
//
// What it is not: the directory cache, nor the cache database itself.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "CacheDB.h"
#include "VFastMutex.h"

class IDirectoryProvider;

class FileCache : public AsyncThread {
public:
    FileCache();
    ~FileCache() override;

    // Whether an errno of a write to the cache's files says their file system (or the user's
    // share of it) is full. Such a write fails again at once on every retry, so it is reported
    // as xLowDiskSpace, never retried.
    static bool IsNoSpaceError(int error) { return error == ENOSPC || error == EDQUOT; }

    // `folder` is the folder that holds the database; a missing final separator is added. The
    // folder is created 0700 when missing; a world-writable folder is refused (xAccessDenied),
    // one that others may enter or read is made 0700.
    // `interval` is in seconds (-1: never check), `maximum` in bytes (0: no limit).
    void Init(IDirectoryProvider* provider, CacheDB* database, const char* folder, int32_t interval, int64_t maximum);
    void SetCacheCheckInterval(int32_t seconds);
    void SetMaxCacheSize(int64_t bytes);
    // Stops the import thread and waits for it.
    void Shutdown();

    // Null when the path has no cached content, the content changed on the server, or the file
    // does not open. With `checkExpiry` a content is also stale (and dropped) as soon as the
    // path's listing names another version, and once the check interval has passed the server
    // is asked. `etag` may be null.
    FILE* GetReadHandle(const char* path, bool checkExpiry, int64_t& cacheID, CStr* etag);
    // A new incoming file, opened for writing; throws xFileOpenFailed.
    FILE* GetWriteHandle(int64_t& cacheID);
    void ReleaseHandle(FILE* file, int64_t cacheID);
    // Closes a written file; with `keep` and a path it becomes that path's content (any
    // previous content of the path is deleted), otherwise it is discarded. A file that cannot
    // be flushed is discarded and xFileWriteFailed thrown.
    void ReleaseHandleAndUpdateCache(FILE* file, int64_t cacheID, bool keep, const char* path, const CStr* etag,
                                     CacheEntryType type);
    // Files the local file open at `fd` (a regular file of the cache folder's file system,
    // typically made with O_TMPFILE and never linked) as the content of `path` without copying
    // it: the file is flushed to disk and linked into the cache folder, and any previous content
    // of the path is deleted. The cache and the caller then share one inode, so the caller must
    // never change it again (it writes to a copy instead). False, with nothing filed, when the
    // file cannot be linked here (another file system, a file that is not ours to read): the
    // caller copies the content in as before. Throws xFileWriteFailed or xLowDiskSpace when the
    // content cannot be flushed.
    bool AdoptFile(int fd, const char* path, const CStr* etag, CacheEntryType type, int64_t& size);
    CStr GetPathForCachedFile(int64_t cacheID) const;
    // The cache folder, ending in a separator.
    const CStr& GetFolder() const { return m_Folder; }
    void RenameCachedFile(const char* oldPath, const char* newPath);
    void CopyCachedFile(const char* source, const char* destination, const CStr* etag);
    // Deletes the content, or moves it to `archivePath` when that is given and not empty.
    void RemoveCachedFile(const char* path, const char* archivePath);
    void RemoveCachedFilesUnderPath(const char* directory);
    void ClearFileCache();
    void ExpireFileCache();
    void ExpireFileCache(const char* path);
    bool WillFitInCache(int64_t size);
    // Evicts until `extra` more bytes fit under the limit, or nothing more can go.
    void CheckCacheSize(int64_t extra);

    int64_t GetCurrentSize();
    int32_t GetOpenCount(int64_t cacheID);

protected:
    // The legacy import.
    void ExecuteAsyncThread() override;

private:
    void DeleteCachedFile(int64_t cacheID, int64_t size, const char* archivePath);
    // The provider's ListsOtherVersion; false when the listing cannot be had.
    bool ListingNamesOtherVersion(const char* path, const CStr& etag);
    void AddOpenFile(int64_t cacheID);
    void ReleaseOpenFile(int64_t cacheID);
    bool IsOpen(int64_t cacheID);
    void AdjustSize(int64_t delta);
    static bool CollectCandidate(CacheEntry* entry, void* context);
    void ImportLegacyFile(const char* name);
    FILE* OpenContentForWriting(const CStr& filePath);
    // Makes `cacheID` the content of `path` (type `type`) and deletes the path's previous one.
    void FileContent(int64_t cacheID, const char* path, const CStr* etag, int64_t size, CacheEntryType type);

    VFastMutex m_Mutex;
    IDirectoryProvider* m_Provider = nullptr;
    CacheDB* m_Database = nullptr;
    int32_t m_CheckInterval = 120;
    int64_t m_MaxSize = 0;
    int64_t m_CurrentSize = 0;
    CStr m_Folder;
    VFastMutex m_OpenMutex;
    std::unordered_map<int64_t, int32_t> m_OpenCounts;
};
