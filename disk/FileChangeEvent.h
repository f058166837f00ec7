// FileChangeEvent: the notice of one change to an online disk (a file written, a folder
// created, something deleted, copied or moved), which a disk object posts to its observers and
// which the change-notice relay also makes for changes that other clients report.
//
// What it is not: a queue or a transport; the disk delivers it synchronously (VObservable.h).
#pragma once

#include <cstdint>

#include "CStrMgr.h"
// FileSystemEntity (fseFolder, fseFile) and FileSystemOperation (fsoChanged, fsoDeleted,
// fsoRenamed, fsoCreated) are the foundation's.
#include "VelmorPortUnix.h"

enum FileChangeSource : int32_t {
    fcsUnknown = 0,
    fcsLocal = 1,   // made through this disk object
    fcsRemote = 2,  // reported by another client of the disk
};

struct FileChangeEvent {
    FileChangeEvent() = default;
    FileChangeEvent(const char* changedPath, const char* fromPath, FileSystemEntity changedEntity,
                    FileSystemOperation changeOperation, FileChangeSource changeSource)
        : path(changedPath), entity(changedEntity), operation(changeOperation), source(changeSource),
          sourcePath(fromPath != nullptr ? fromPath : "")
    {
    }

    // The path that changed; for copies and moves the destination.
    CStr path;
    FileSystemEntity entity = fseUnknown;
    FileSystemOperation operation = fsoUnknown;
    FileChangeSource source = fcsUnknown;
    // For copies and moves the path copied or moved from; empty otherwise.
    CStr sourcePath;
};
