// IDirectoryProvider: what the file cache asks of its disk. The disk answers whether a remote
// object still matches the version the cache holds; the cache never talks to a server itself.
//
// What it is not: the disk's whole interface, only the part the caches depend on.
#pragma once

#include <cstdint>

#include "CStrMgr.h"

class IDirectoryProvider {
public:
    virtual ~IDirectoryProvider() = default;

    // True when the remote object at `path` no longer matches `etag`; `etag` then holds the
    // current one. `checkServer` forces a server round trip. `modifiedTime`, when not null,
    // receives the remote modification time (0 when the provider does not know it).
    virtual bool CheckPathModified(const char* path, bool checkServer, CStr& etag, int64_t* modifiedTime) = 0;
};
