// BucketManagerHost: what a disk manager (BucketManager) needs of the service manager that owns
// it. CorvaneManager derives from it; tests give a disk manager a small host of their own.
//
// Threads: the disk manager calls these under the service manager's mutex, except
// GetActiveSettings, which MapDrive also reads on the drive-mapping thread.
#pragma once

#include "VelmorSecurityUtil.h"

class BucketManager;
class CorvaneManagerEvents;
class GlobalConfig;

class BucketManagerHost {
public:
    virtual ~BucketManagerHost() = default;

    // The remote change monitor starts or stops watching the disk of this disk manager.
    virtual void StartWatchingCloudFsEvents(BucketManager* bucketManager) = 0;
    virtual void StopWatchingCloudFsEvents(BucketManager* bucketManager) = 0;
    // The live active settings (not a copy, not owned; null while unconfigured): the global
    // "cacheDirectory" and the proxy come from here.
    virtual GlobalConfig* GetActiveSettings() = 0;
    // The event sink, or null when the manager was made without one (not owned).
    virtual CorvaneManagerEvents* GetEventSink() = 0;
    // Saves the active settings (ICVManager::SaveConfig's meaning).
    virtual void SaveConfig(ShouldAllowUserInteraction allowUserInteraction) = 0;
};
