// RemoteSyncEventMonitor: the service manager's remote change monitor (the RemoteChangeMonitor
// seam of ManagerSeams.h). It owns the sync library's CloudSyncFsEventsMonitor, which turns each
// watched disk's file changes into sync events of the disk's sync folders, observes it, and hands
// every event to the sync manager of the event's disk (BucketManager::SyncElement).
//
// Routing goes by the disks this object watches, not by the manager's list of disks: events are
// raised on whatever thread changed the disk (the write-back thread, a drive's threads, the
// change-notice relay's thread), and the manager's mutex may be held by a thread that is waiting
// for exactly that thread (a disk shutting down waits for its write-back). An event whose disk is
// not watched (any more) is dropped.
//
// Life: made by the manager at its start-up through the installed factory (InstallRemoteChangeSeams
// in BucketFileChangesProxy.h installs this one), deleted at its shut-down. A disk is watched from
// StartWatching to StopWatching; once StopWatching has returned no event reaches the disk's sync
// manager any more.
//
// Threads and locks: StartWatching, StopWatching and Stop come from the manager (its mutex held);
// OnEvent from the monitor, with the monitor's mutex held. The routing table's lock is held while
// an event is handed on, so StopWatching waits for a hand-over under way.
#pragma once

#include <map>
#include <mutex>

#include "ManagerSeams.h"
#include "SyncFsEventsMonitor.h"

class RemoteSyncEventMonitor : public RemoteChangeMonitor, public IObserver<SyncFileSystemEvent, int> {
public:
    RemoteSyncEventMonitor();
    // Stop(), then the monitor goes.
    ~RemoteSyncEventMonitor() override;

    // The factory the manager calls (ManagerSeams.h).
    static RemoteChangeMonitor* Make(CorvaneManager* manager);

    // Watches the disk's sync folders. A missing disk manager throws xAssertFailed "bucket != NULL".
    void StartWatching(BucketManager* disk) override;
    void StopWatching(BucketManager* disk) override;
    void Stop() override;

    // An event of the monitor: to the watched disk of its bucket id, else dropped. Owns event.
    void OnEvent(int cookie, SyncFileSystemEvent* event) override;

    CloudSyncFsEventsMonitor& GetMonitor() { return m_Monitor; }

private:
    CloudSyncFsEventsMonitor m_Monitor;
    std::mutex m_RoutesLock;
    std::map<int, BucketManager*> m_Routes;  // bucket id -> watched disk; m_RoutesLock
};
