// ISyncHost: what a sync manager needs of the disk manager that owns it. The disk manager lives
// in a higher library, so it implements this small interface and hands it to the sync manager;
// the sync manager never sees the disk manager's class.
//
// Threads: any of the sync manager's threads (its worker, the watchdog, the thread that raised a
// change event) may call these; an implementation locks what it shares.
#pragma once

#include "CStrMgr.h"
#include "VelmorPortUnix.h"

class BucketConfig;

class ISyncHost {
public:
    virtual ~ISyncHost() = default;

    // The disk's running settings (not owned). Valid while the disk runs; a reconfiguration of
    // the disk happens only while the sync manager is shut down.
    virtual BucketConfig* GetSyncBucketConfig() = 0;
    // Drops the disk's cached listing of this remote directory (no trailing "/").
    virtual void ExpireClearCacheForDir(const char* remotePath) = 0;
    // The monitor's sync-folder icon of this local folder should be drawn again.
    virtual void PostRefreshSyncFolderIcon(const char* localPath) = 0;
    // A sync run is about to move this local file to the trash or delete it.
    virtual void PostMoveToTrashOrDelete(const char* localPath) = 0;
    // A sync run changed this local entity (nothing to do on this platform).
    virtual void PostFileSync(const char* localPath, FileSystemEntity entity, FileSystemOperation operation) = 0;
    // Whether the Internet connection is there (the cached answer of the online check).
    virtual bool IsOnline() = 0;
};
