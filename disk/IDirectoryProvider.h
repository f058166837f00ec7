// IDirectoryProvider: what the directory cache and the file cache ask of their disk. The disk
// lists a directory on the server, answers whether a remote object still matches the version a
// cache holds, and writes a changed directory's own object again; the caches never talk to a
// server themselves.
//
// What it is not: the disk's whole interface, only the part the caches depend on.
#pragma once

#include <cstdint>

#include "CStrMgr.h"

class DirectoryList;

class IDirectoryProvider {
public:
    virtual ~IDirectoryProvider() = default;

    // Lists `path` on the server: a new listing owned by the caller, or null when the directory
    // does not exist. `etag` (in/out) is the directory's version; `dirty` is set when the
    // listing must be marked dirty at once (the listing itself changed the directory).
    virtual DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) = 0;

    // True when the remote object at `path` no longer matches `etag`; `etag` then holds the
    // current one. `checkServer` forces a server round trip. `modifiedTime`, when not null,
    // receives the remote modification time (0 when the provider does not know it).
    virtual bool CheckPathModified(const char* path, bool checkServer, CStr& etag, int64_t* modifiedTime) = 0;

    // True when the entry the disk's held listing has at `path` is another version of the
    // file than `etag`, or no file at all: the listing, not the cached content, is what the
    // drive shows of the file (its size and times), so a content of another version must not
    // be served under it. Asks the server nothing. False when no listing of the folder is held
    // or the layout's listings name no version to compare with.
    virtual bool ListsOtherVersion(const char* path, const CStr& etag)
    {
        (void)path;
        (void)etag;
        return false;
    }

    // Writes the directory's own object again so that its version changes, and hands back the
    // new version in `etag`; for a directory that no longer exists, drops its cached listing.
    virtual void FlushDirtyDirectory(const char* path, CStr& etag) = 0;
};
