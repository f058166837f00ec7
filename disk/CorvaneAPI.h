// CorvaneAPI: the one interface through which the rest of the service reaches an online disk:
// the service manager, backup jobs, the vault engine, sync and restore, the network drive and
// the local web views. The disk base (CorvaneBase.h) implements it for every layout;
// decorators (the Unicode-normalising CorvaneNorm, the write-back layer) implement it by
// wrapping another CorvaneAPI.
//
// Paths are "/"-separated; the root is the empty path and every other path begins with "/"
// and does not end with one. Every operation that reads or changes the disk takes a run id: 0
// sends its log line to the daily operation log, any other value is the backup, restore or
// cleanup run on whose behalf it works. Every failure is a CVException.
//
// What it is not: the caches, the network operations of the layouts or the vault operations;
// those belong to the disk base and its layouts.
//
// Threads: implementations are called from many threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include "CStrMgr.h"
#include "VelmorHTTP.h"

class BackupJobConfig;
class ContentFetch;
class DirectoryEntry;
class DirectoryList;
class OperationReport;

// Access bits of the disk's "bucketAccess" setting.
const int kBucketAccessRead = 1;
const int kBucketAccessWrite = 2;

class CorvaneAPI {
public:
    virtual ~CorvaneAPI() = default;

    virtual void CreateDirectory(const char* path, int runId) = 0;
    // Hands the file's content to `callback` in pieces (the callback may throw to stop the
    // transfer). `untracked`: the read is not put in the list of running operations.
    // `noCache`: content not already cached is not stored in the file cache.
    virtual void ReadFile(const char* path, HTTPDataReceivedCallback callback, void* userData, bool untracked,
                          bool noCache, int runId) = 0;
    // A descriptor open for reading on a whole local copy of the file's content, for callers
    // that would otherwise keep a second copy of their own; the caller closes it. The copy is
    // the file cache's, fetched into it first when the cache holds none or an outdated one; a
    // fetch that fails or ends short never gives a descriptor. -1 when this disk keeps no such
    // copy for the path: the caller reads the file with ReadFile. Fails as ReadFile does.
    virtual int OpenCachedContent(const char* path, bool untracked, int runId);
    // Starts fetching the file's content into the file cache and returns at once; the fetch
    // reads the content as it arrives (ContentFetch.h). A content already whole locally comes
    // back complete. Null when this disk keeps no such copy for the path: the caller uses
    // OpenCachedContent or ReadFile. A failure of the download reaches the fetch's readers;
    // one found before it starts (access, a missing file) is thrown here.
    virtual std::unique_ptr<ContentFetch> FetchContent(const char* path, bool untracked, int runId);
    // Pulls `size` bytes from `source` until it returns false. `attributes` (key/value form)
    // may be null; `bytesSent` and `etag` receive the bytes sent over the network and the new
    // version's tag when not null. `job` may be null.
    virtual void WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                           bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                           BackupJobConfig* job) = 0;
    // Takes the whole local file open at `fd` as the file's new content without copying it,
    // when this disk can: by the time it returns the content is on disk and will be stored. The
    // disk keeps the file, so the caller must never change its content afterwards (it goes on
    // in a copy). False when this disk cannot take the file over: the caller uses WriteFile.
    // Fails as WriteFile does.
    virtual bool WriteLocalFile(const char* path, int fd, const CStr* attributes);
    // A new heap entry owned by the caller, or null when the path does not exist.
    virtual DirectoryEntry* GetDirectoryEntry(const char* path) = 0;
    // A new listing owned by the caller (DeleteDirectoryList), empty when the directory does
    // not exist; `found`, when not null, tells which.
    virtual DirectoryList* GetDirectoryListing(const char* path, bool* found) = 0;
    virtual void SetFileAttributes(const char* path, const CStr& attributes, int runId) = 0;
    // `noCache` is handed to the copy. Without `overwrite` an existing destination fails with
    // xFileExists.
    virtual void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                              int runId) = 0;
    // A file or a whole directory tree.
    virtual void Delete(const char* path, int runId, BackupJobConfig* job) = 0;
    // Deletes archived versions older than `days` days; -1 means the disk's configured duration.
    virtual void RunArchiveCleanup(int days) = 0;
    virtual void RunConsistencyCheck() = 0;
    // The XML text of the running operations.
    virtual CStr GetOperationReportXML() = 0;
    // Adds the running operations to `report`, or to a new report (owned by the caller) when
    // `report` is null; returns the report filled.
    virtual OperationReport* GetOperationReport(OperationReport* report) = 0;
    // Whether the disk grants any of the access bits (kBucketAccessRead, kBucketAccessWrite).
    virtual bool QuickAccessCheck(int bits) = 0;

    // True for the root; otherwise whether GetDirectoryEntry finds the path. The path must
    // begin with "/".
    bool PathExists(const char* path);
    // Creates the path and, top down, each missing parent. A trailing "/" is dropped.
    void CreateDirectoryRecursive(const char* path, int runId);
    // Whether a directory must be created at `path`: false for the root and for an existing
    // directory, true when nothing exists there. Fails with xInvalidFilename for text that is
    // not UTF-8 or ends in "/", with xFileExists when a file has the name.
    bool CheckCreateDirectoryRequest(const char* path);
};
