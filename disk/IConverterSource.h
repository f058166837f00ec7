// IConverterSource: the side of a layout conversion that reads the old disk. The converter (run
// by the service manager) walks the old disk's tree through GetDirectoryListing, asks for the
// stored object of each file and the storage request that reads it, and hands both to the new
// disk's ImportFile (IConverterDestination.h), which copies the object on the server. The check
// runs on the old disk before a conversion; CancelActiveOperation(-1) stops the old disk's
// running operations when the conversion is aborted.
//
// What it is not: the converter, or the writing side.
#pragma once

#include "CStrMgr.h"
#include "CVFileType.h"

class BaseStorageRequest;
class DirectoryList;

class IConverterSource {
public:
    virtual ~IConverterSource() = default;

    // A new listing owned by the caller (DeleteDirectoryList); `found`, when not null, tells
    // whether the directory exists.
    virtual DirectoryList* GetDirectoryListing(const char* path, bool* found) = 0;
    // The stored object's name of the path as the given kind.
    virtual CStr GetObjectName(const char* path, CVFileType fileType) = 0;
    // The storage request that reads this disk's objects; owned by the disk.
    virtual BaseStorageRequest* GetS3Request() = 0;
    virtual void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) = 0;
    // -1 cancels every running operation.
    virtual void CancelActiveOperation(int operationId) = 0;
};
