// The manager's remote change monitor: sync events of watched disks to their sync managers.
#include "RemoteSyncEventMonitor.h"

#include <memory>

#include "BucketManager.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "VelmorDebug.h"

// Routes sync events from the observed monitor to the disk they belong to, through a table keyed
// by bucket id. Starting a watch enters the route before the monitor begins, and stopping removes
// it before the monitor lets go, so an event in between finds either a valid disk or none and is
// dropped. The table's lock is never held across a call into the monitor.
RemoteSyncEventMonitor::RemoteSyncEventMonitor()
{
    m_Monitor.AddObserver(this, 0);
}

RemoteSyncEventMonitor::~RemoteSyncEventMonitor()
{
    // An exception must not leave a destructor, so a failed stop is only logged and the observer
    // is still removed.
    try {
        Stop();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Unable to stop watching online disks for sync changes");
    }
    m_Monitor.RemoveObserver(this);
}

RemoteChangeMonitor* RemoteSyncEventMonitor::Make(CorvaneManager*)
{
    return new RemoteSyncEventMonitor();
}

void RemoteSyncEventMonitor::StartWatching(BucketManager* disk)
{
    if (disk == nullptr) {
        CV_THROW(xAssertFailed, "bucket != NULL");
    }
    BucketConfig* config = disk->GetBucketConfig();
    {
        std::lock_guard<std::mutex> lock(m_RoutesLock);
        m_Routes[config->bucketID.value] = disk;
    }
    try {
        // Called without m_RoutesLock: OnEvent takes that lock while the monitor's mutex is held,
        // so holding it here could deadlock.
        m_Monitor.StartWatching(config, disk);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_RoutesLock);
        m_Routes.erase(config->bucketID.value);
        throw;
    }
}

void RemoteSyncEventMonitor::StopWatching(BucketManager* disk)
{
    if (disk == nullptr) {
        CV_THROW(xAssertFailed, "bucket != NULL");
    }
    // The route goes first and whatever happens: the disk manager may be deleted next.
    int bucketId = disk->GetBucketConfig()->bucketID.value;
    {
        std::lock_guard<std::mutex> lock(m_RoutesLock);
        auto route = m_Routes.find(bucketId);
        // Only the disk's own route goes; if id 7 now leads to another disk manager, that entry
        // stays.
        if (route != m_Routes.end() && route->second == disk) {
            m_Routes.erase(route);
        }
    }
    try {
        m_Monitor.StopWatching(disk->GetBucketConfig(), disk);
    } catch (CVException& e) {
        // A disk whose start failed has no disk object left to leave; its folders are gone.
        if (disk->GetCorvaneBase() != nullptr) {
            CV_RETHROW(e);
        }
    }
}

void RemoteSyncEventMonitor::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_RoutesLock);
        m_Routes.clear();
    }
    m_Monitor.Stop();
}

void RemoteSyncEventMonitor::OnEvent(int, SyncFileSystemEvent* event)
{
    // Frees the event on both exits, dropped or handed on.
    std::unique_ptr<SyncFileSystemEvent> owned(event);
    std::lock_guard<std::mutex> lock(m_RoutesLock);
    auto route = m_Routes.find(event->GetBucketId());
    if (route == m_Routes.end()) {
        VELMOR_DEBUG_PRINT(5, "Sync: change of %s dropped: its online disk is not running",
                           event->GetRemotePath().GetString());
        return;
    }
    route->second->SyncElement(event);
}
