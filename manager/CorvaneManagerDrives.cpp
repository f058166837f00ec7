// CorvaneManager: the network drives (queued to the "AsyncDriveMapper" thread), the remote change
// monitor, the push-notification observer role, a disk's local web address and the check of the
// storage provider's private network.
#include "AsyncDriveMapper.h"
#include "BucketManager.h"
#include "CVConfiguration.h"
#include "CorvaneManager.h"
#include "LSRequest.h"
#include "VelmorDebug.h"
#include "VelmorHTTP.h"

// Queues drive work on m_DriveMapper and holds the mount and unmount steps themselves, which
// notify m_Events when done. MapDrive and UnmapDrive take no m_Mutex, while the methods that walk
// m_Buckets hold it, and ShutdownDrives even waits for the queue with it held. A queued step that
// took m_Mutex would therefore block until that wait ended. StartDrives calls MapDrives with the
// mutex already locked, so m_Mutex has to be recursive. The remote monitor is optional: without
// one, the watch calls do nothing.
void CorvaneManager::MapDriveAsync(BucketManager* disk)
{
    m_DriveMapper->Map(disk);
}

void CorvaneManager::UnmapDriveAsync(BucketManager* disk)
{
    m_DriveMapper->Unmap(disk);
}

void CorvaneManager::MapDrive(BucketManager* disk)
{
    VELMOR_DEBUG_PRINT(5, "MapDrive(%p)", disk);
    if (!disk->IsDriveEnabled()) {
        VELMOR_DEBUG_PRINT(5, "MapDrive(%p): network drive is disabled", disk);
        return;
    }
    BucketConfig* config = disk->GetBucketConfig();
    GlobalConfig* settings = m_Config;
    if (settings != nullptr && settings->proxyServer.enabled.value) {
        // The drive is then reached over loopback, which must not go through the proxy.
        config->localhostDriveMapping.Set(true);
    }
    disk->MapDrive();
    // Announced whether or not the mount worked, so that the monitor shows the drive's state.
    if (m_Events != nullptr) {
        // Port 0 is reported when there are no settings to read it from.
        int port = settings != nullptr ? settings->listenPort.value : 0;
        m_Events->OnMapDrive("", port, config->networkDrive.Get(PlatformLinux), config->localhostDriveMapping.value);
    }
    VELMOR_DEBUG_PRINT(5, "MapDrive(%p): completed attempt to map drive", disk);
}

void CorvaneManager::UnmapDrive(BucketManager* disk)
{
    VELMOR_DEBUG_PRINT(5, "UnmapDrive(%p)", disk);
    // Read before the unmount, so the event names the path the drive had when the call began.
    CStr mountPath = disk->GetBucketConfig()->networkDrive.Get(PlatformLinux);
    disk->UnmapDrive();
    if (m_Events != nullptr) {
        m_Events->OnUnmapDrive(mountPath);
    }
}

void CorvaneManager::MapDrives()
{
    VELMOR_DEBUG_PRINT(5, "MapDrives()");
    VAutoMutex lock(&m_Mutex);
    for (BucketManager* disk : m_Buckets) {
        // Caught per disk, so one that cannot be queued does not keep the others from getting
        // their drives.
        try {
            m_DriveMapper->Map(disk);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
        }
    }
}

void CorvaneManager::StartDrives()
{
    VELMOR_DEBUG_PRINT(5, "StartDrives()");
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig != NULL");
    }
    MapDrives();
}

void CorvaneManager::ShutdownDrives()
{
    VAutoMutex lock(&m_Mutex);
    for (BucketManager* disk : m_Buckets) {
        m_DriveMapper->Unmap(disk);
    }
    // A timeout is only logged; the shutdown does not fail because of a drive that is slow to go.
    if (!m_DriveMapper->PauseAndDrain()) {
        VELMOR_DEBUG_PRINT(3, "Timed out waiting for network drives to unmap");
    }
    // Runs after a timeout as well, since a queue left paused would hold up later requests.
    m_DriveMapper->UnpauseQueue();
}

void CorvaneManager::RemapDrive(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        // The unmap goes in first; the other way round, the pair would end with the drive gone.
        m_DriveMapper->Unmap(disk);
        m_DriveMapper->Map(disk);
    }
}

void CorvaneManager::UpdateNetworkDrives()
{
    VAutoMutex lock(&m_Mutex);
    if (m_Events == nullptr || m_Config == nullptr) {
        return;
    }
    // Only repeats the announcements for enabled drives; nothing is mounted here.
    for (BucketManager* disk : m_Buckets) {
        if (!disk->IsDriveEnabled()) {
            continue;
        }
        BucketConfig* config = disk->GetBucketConfig();
        m_Events->OnMapDrive("", m_Config->listenPort.value, config->networkDrive.Get(PlatformLinux),
                             config->localhostDriveMapping.value);
    }
}

CStr CorvaneManager::GetWebAccessURLByBucketID(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
    // The ID serves only for this check. With listen port 8080, each known disk gets the same root
    // address on port 8080, because the path argument below is empty.
    if (m_Config == nullptr || GetBucketByID(bucketID) == nullptr) {
        return CStr();
    }
    CStr url;
    url.Format("http://localhost:%d%s/", m_Config->listenPort.value, "");
    return url;
}

CStr CorvaneManager::TarnlinkHostFor(const CStr& accessKey)
{
    // The host name alone: the access key may carry a path after it.
    CStr host = accessKey;
    const char* text = accessKey;
    const char* slash = strchr(text, '/');
    // For "abc/def" the slash is at offset 3 and "abc" remains. A slash at offset 0 is not cut, as
    // that would leave nothing of the key.
    if (slash != nullptr && slash != text) {
        host.TruncateAt(static_cast<unsigned>(slash - text));
    }
    return CStr(LSRequest::kTarnlinkHostPrefix) + host;
}

bool CorvaneManager::TestTarnlinkConnection()
{
    CStr accessKey;
    CStr proxy;
    {
        // The settings are read under the mutex; the request runs without it.
        VAutoMutex lock(&m_Mutex);
        if (m_Config == nullptr) {
            return false;
        }
        bool found = false;
        for (BucketConfig* config = m_Config->buckets.GetFirst(); config != nullptr; config = config->m_Next[0]) {
            // The first Loftstore disk that GetBucketByID also knows decides the host. If there is
            // none, the answer is false and no request is made.
            if (config->accountType.Get() == BucketAccountLoftstore && GetBucketByID(config->bucketID.value)) {
                accessKey = config->accessKey.value;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
        // Taken as text under the lock, so that the request does not need m_Config after the
        // unlock.
        proxy = m_Config->proxyServer.GetPackedString();
    }
    CStr host = TarnlinkHostFor(accessKey);
    try {
        VelmorHTTP http;
        http.SetProxyServer(proxy);
        VelmorHTTPResult result;
        // The result is not examined: whatever Get returns from normally counts as a connection,
        // and only an exception counts as failure.
        http.Get(result, true, host, "/", nullptr, 10);
        return true;
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Tarnlink connection test failed");
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Remote change monitor and notifications

void CorvaneManager::StartupSyncEventMonitors()
{
    delete m_RemoteMonitor;
    m_RemoteMonitor = nullptr;
    // Without a factory the pointer stays null. The previous monitor is already deleted, so a
    // second startup does not leak it.
    if (RemoteChangeMonitorFactory factory = GetRemoteChangeMonitorFactory()) {
        m_RemoteMonitor = factory(this);
    }
}

void CorvaneManager::ShutdownSyncEventMonitors()
{
    delete m_RemoteMonitor;
    // Cleared so that a later watch call or a second shutdown does not use the deleted monitor.
    m_RemoteMonitor = nullptr;
}

void CorvaneManager::StartWatchingCloudFsEvents(BucketManager* disk)
{
    if (m_RemoteMonitor != nullptr) {
        m_RemoteMonitor->StartWatching(disk);
    }
}

void CorvaneManager::StopWatchingCloudFsEvents(BucketManager* disk)
{
    if (m_RemoteMonitor != nullptr) {
        m_RemoteMonitor->StopWatching(disk);
    }
}

void CorvaneManager::RemoveObserverFromBuckets(IObserver<FileChangeEvent, int>* observer)
{
    VAutoMutex lock(&m_Mutex);
    for (BucketManager* disk : m_Buckets) {
        // A failure at one disk is logged, and the observer is still removed from the rest.
        try {
            disk->RemoveObserver(observer);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Unable to remove an observer of an online disk");
        }
    }
}

void CorvaneManager::OnNotifexMessage(const CStr&, const CStr&) {}
