// SyncManagerFsEventsWatchdog: notices a sync folder that was missing (its volume unmounted, the
// folder removed) and has come back. Every 2 s it checks that each sync folder of the disk and
// the volume that holds it are there; when a folder that was missing is there again, it rebuilds
// the local folder watches and queues a full sync of every folder of the disk, once per folder
// that came back. A folder missing at the start counts as present until a pass finds it absent.
//
// Threads: the sync manager starts the thread in Startup and stops it, waiting, in Shutdown. The
// waits go through AsyncThread's sleeps (injectable in tests).
#pragma once

#include "AsyncThread.h"

class ISyncHost;
class SyncManager;

class SyncManagerFsEventsWatchdog : public AsyncThread {
public:
    static const long kCheckIntervalSec = 2;

    // Both required (xAssertFailed otherwise); neither is owned.
    SyncManagerFsEventsWatchdog(SyncManager* syncManager, ISyncHost* host);
    ~SyncManagerFsEventsWatchdog() override;

protected:
    void ExecuteAsyncThread() override;

private:
    SyncManager* m_SyncManager;
    ISyncHost* m_Host;
};
