// BucketSyncManager: the sync manager of a running disk, wired to its disk manager. The sync
// library cannot see the disk manager, so this adapter answers the sync manager's ISyncHost
// questions from the BucketManager (the disk's settings, its cached listings) and the service
// manager behind it (the event sink); the BucketManager makes one for each disk it starts.
//
// Threads: as SyncManager's; the event sink is the service manager's, which locks itself.
#pragma once

#include "ISyncHost.h"
#include "SyncManager.h"

class BucketManager;
class BucketManagerHost;
class CorvaneBase;

// The host part comes first so that it is built before, and outlives, the sync manager that
// uses it.
class BucketSyncHost : public ISyncHost {
public:
    // Neither is owned; both outlive this object.
    BucketSyncHost(BucketManager* bucketManager, BucketManagerHost* host);

    BucketConfig* GetSyncBucketConfig() override;
    void ExpireClearCacheForDir(const char* remotePath) override;
    void PostRefreshSyncFolderIcon(const char* localPath) override;
    void PostMoveToTrashOrDelete(const char* localPath) override;
    // Nothing to do on this platform.
    void PostFileSync(const char*, FileSystemEntity, FileSystemOperation) override {}
    // The online check's cached answer.
    bool IsOnline() override;

private:
    BucketManager* m_BucketManager;
    BucketManagerHost* m_Host;
};

class BucketSyncManager : private BucketSyncHost, public SyncManager {
public:
    // All three required (xAssertFailed otherwise).
    BucketSyncManager(BucketManager* bucketManager, CorvaneBase* disk, BucketManagerHost* host);
};
