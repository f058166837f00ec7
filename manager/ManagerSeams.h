// ManagerSeams: the registration points through which the service manager reaches parts of the
// engine that are built on top of it: the change-notice relay that tells other clients of a disk
// about changed folders, and the remote change monitor that turns other clients' changes into
// sync events. Each is made by a factory that the process installs once at start-up, before the
// manager is created; without a factory the manager runs without that part (no notices are
// relayed, no remote changes are watched).
//
// Ownership: the manager owns every object a factory returns and deletes it. Threads: the manager
// calls these objects under its mutex; the factories are plain process-wide values (no lock).
#pragma once

#include "CStrMgr.h"

class BucketManager;
class CorvaneManager;

// One object for the whole service: it observes each running disk for folders its directory cache
// wrote back, and relays other clients' notices to the disk.
class ChangeNoticeRelay {
public:
    virtual ~ChangeNoticeRelay() = default;
    // Starts relaying for the disk; may throw. The relay must forget the disk in StopObserving.
    virtual void StartObserving(BucketManager* disk) = 0;
    // Forgets the disk; a disk that is not observed is no error. May throw.
    virtual void StopObserving(BucketManager* disk) = 0;
    // Before a disk shuts down: from the return on, nothing is handed to the disk manager any
    // more, while what the disk writes back until StopObserving is still announced. Never throws.
    virtual void StopReceiving(BucketManager* disk) { (void)disk; }
};

// Exists from the engine's start-up to its shut-down; watches running disks for other clients'
// changes and hands them to the manager as sync events.
class RemoteChangeMonitor {
public:
    virtual ~RemoteChangeMonitor() = default;
    virtual void StartWatching(BucketManager* disk) = 0;
    // A disk that is not watched is no error.
    virtual void StopWatching(BucketManager* disk) = 0;
    // Forgets every watched disk; the monitor stays and disks may be watched again.
    virtual void Stop() = 0;
};

typedef ChangeNoticeRelay* (*ChangeNoticeRelayFactory)(CorvaneManager* manager);
typedef RemoteChangeMonitor* (*RemoteChangeMonitorFactory)(CorvaneManager* manager);

// Each returns the factory it replaced; null removes the factory.
ChangeNoticeRelayFactory SetChangeNoticeRelayFactory(ChangeNoticeRelayFactory factory);
RemoteChangeMonitorFactory SetRemoteChangeMonitorFactory(RemoteChangeMonitorFactory factory);
ChangeNoticeRelayFactory GetChangeNoticeRelayFactory();
RemoteChangeMonitorFactory GetRemoteChangeMonitorFactory();

// What a manager task that deletes an online disk (task type 2) tells the manager, so that the
// disk listings leave out the disk while it is being deleted.
class BucketDeletingTask {
public:
    virtual ~BucketDeletingTask() = default;
    virtual CStr GetDeletedBucketName() = 0;
};
// The manager task type of a disk deletion.
const int kManagerTaskDeleteBucket = 2;
