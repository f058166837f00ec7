// IConverterDestination: the side of a layout conversion that writes into the new disk. The
// converter walks the old disk, creates each directory here with its attributes and hands each
// file's stored object over to ImportFile, which copies it on the server into an object of
// this disk's layout.
//
// What it is not: the converter itself (the service manager runs it) nor the reading side.
#pragma once

#include "CStrMgr.h"

class BaseStorageRequest;
class DirectoryEntry;

class IConverterDestination {
public:
    virtual ~IConverterDestination() = default;

    virtual void CreateDirectory(const char* path, int runId) = 0;
    virtual void SetFileAttributes(const char* path, const CStr& attributes, int runId) = 0;
    // Copies the object `sourceObjectName`, read through `sourceRequest` (not owned), into
    // this disk as the file that `entry` describes.
    virtual void ImportFile(DirectoryEntry* entry, const char* sourceObjectName, BaseStorageRequest* sourceRequest) = 0;
};
