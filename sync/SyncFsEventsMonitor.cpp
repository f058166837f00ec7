// The remote change monitor: from a disk's file changes to sync events of its sync folders.
#include "SyncFsEventsMonitor.h"

#include <algorithm>
#include <memory>

#include "CVConfiguration.h"
#include "CVException.h"
#include "SyncUtil.h"
#include "VelmorDebug.h"

namespace {

// Strips every trailing slash, so "/sync//" becomes "/sync" and the root "/" becomes "". An empty
// base still works in IsPathUnder: it matches a path that is empty or begins with "/". Null is
// read as empty.
CStr WithoutTrailingSlash(const char* path)
{
    CStr result(path != nullptr ? path : "");
    while (result.EndsWith('/')) {
        result.RemoveRight(1);
    }
    return result;
}

}  // namespace

SyncFsEventsMonitor::SyncFsEventsMonitor() : AsyncThread("SyncFsEventsMonitor") {}

SyncFsEventsMonitor::~SyncFsEventsMonitor()
{
    ShutdownAndWait();
}

CloudSyncFsEventsMonitor::CloudSyncFsEventsMonitor() {}

CloudSyncFsEventsMonitor::~CloudSyncFsEventsMonitor()
{
    // Stopping here, while this class's lists and OnEvent still exist, keeps a delivery from
    // reaching a half-destroyed object. An exception leaving a destructor would end the process,
    // so it is only logged.
    try {
        Stop();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Unable to stop watching online disks for sync changes");
    }
}

void CloudSyncFsEventsMonitor::StartWatching(const BucketConfig* config, IObservable<FileChangeEvent, int>* changes)
{
    if (config == nullptr || changes == nullptr) {
        CV_THROW(xAssertFailed, "bucket != NULL");
    }
    int bucketId = config->bucketID.value;
    // Set under the mutex but acted on after its release, because AddObserver must run without the
    // mutex.
    bool observe = false;
    {
        VAutoMutex lock(&m_Mutex);
        const ConfigList<BackupDirectoryConfig>& folders = config->syncConfig;
        for (BackupDirectoryConfig* folder = folders.BeginIteration(); folder != nullptr;
             folder = folders.NextItem(folder)) {
            m_WatchFolders.push_back(WatchFolder{bucketId, WithoutTrailingSlash(folder->directoryName.value),
                                                 WithoutTrailingSlash(folder->basePath.value)});
            observe = true;
        }
        // An observable is listed once however often it is started, so Stop unregisters from it
        // once.
        if (observe && std::find(m_Watched.begin(), m_Watched.end(), changes) == m_Watched.end()) {
            m_Watched.push_back(changes);
        }
    }
    // The folders are already in the list at this point, so the first change delivered finds them.
    if (observe) {
        changes->AddObserver(this, bucketId);
    }
}

void CloudSyncFsEventsMonitor::StopWatching(const BucketConfig* config, IObservable<FileChangeEvent, int>* changes)
{
    if (config == nullptr || changes == nullptr) {
        CV_THROW(xAssertFailed, "bucket != NULL");
    }
    // The folders go first, so a delivery under way that takes the mutex after this raises
    // nothing; leaving the disk's observers then waits for it to end.
    int bucketId = config->bucketID.value;
    {
        VAutoMutex lock(&m_Mutex);
        m_Watched.erase(std::remove(m_Watched.begin(), m_Watched.end(), changes), m_Watched.end());
        m_WatchFolders.erase(
            std::remove_if(m_WatchFolders.begin(), m_WatchFolders.end(),
                           [bucketId](const WatchFolder& folder) { return folder.bucketId == bucketId; }),
            m_WatchFolders.end());
    }
    changes->RemoveObserver(this);
}

void CloudSyncFsEventsMonitor::Stop()
{
    ShutdownAndWait();
    std::vector<IObservable<FileChangeEvent, int>*> watched;
    {
        VAutoMutex lock(&m_Mutex);
        // Swapping the list out lets the loop below call RemoveObserver without the mutex, which a
        // delivery under way may be waiting for.
        watched.swap(m_Watched);
    }
    for (IObservable<FileChangeEvent, int>* changes : watched) {
        changes->RemoveObserver(this);
    }
    VAutoMutex lock(&m_Mutex);
    m_WatchFolders.clear();
}

std::vector<CloudSyncFsEventsMonitor::WatchFolder> CloudSyncFsEventsMonitor::GetWatchFolders()
{
    // The caller gets a copy made under the mutex and can go through it without holding the lock.
    VAutoMutex lock(&m_Mutex);
    return m_WatchFolders;
}

void CloudSyncFsEventsMonitor::OnEvent(int bucketId, FileChangeEvent* event)
{
    // Ownership is taken before any check, so the event is deleted on the early return and also
    // when an observer throws.
    std::unique_ptr<FileChangeEvent> owned(event);
    if (event == nullptr || SyncUtil::IsTempSyncFile(event->path)) {
        return;
    }
    VAutoMutex lock(&m_Mutex);
    RaiseEvents(bucketId, *event);
}

// The caller holds m_Mutex. The loop does not stop at the first match, since several folders can
// be concerned: with "/sync/a" and "/sync/b" watched, renaming "/sync/a/x" to "/sync/b/x" raises a
// deletion for the first and a creation for the second.
void CloudSyncFsEventsMonitor::RaiseEvents(int bucketId, const FileChangeEvent& change)
{
    bool renamed = change.operation == fsoRenamed;
    for (const WatchFolder& folder : m_WatchFolders) {
        if (folder.bucketId != bucketId) {
            continue;
        }
        if (SyncFileSystemEvent::IsPathUnder(change.path, folder.remotePath)) {
            // Only fsoChanged makes the event recursive. The constructor derives the local path:
            // with remote "/sync/a" and local "/home/a", a change of "/sync/a/d/x" gives
            // "/home/a/d/x".
            SyncFileSystemEvent raised(folder.bucketId, change.operation == fsoChanged, change.entity, change.operation,
                                       change.path, fcsRemote, folder.localPath, folder.remotePath);
            if (renamed) {
                // A disk's change names both paths on the disk, whichever side made it, so where
                // the entity came from is compared with the folder's remote path.
                if (!SyncFileSystemEvent::IsPathUnder(change.sourcePath, folder.remotePath)) {
                    // The original paths stay empty, as the old place has no counterpart in this
                    // folder.
                    raised.SetOperation(fsoCreated);
                } else {
                    raised.SetOriginalEntityPaths(change.sourcePath, fcsRemote, folder.localPath, folder.remotePath);
                }
            }
            NotifyObservers(raised);
        } else if (renamed && SyncFileSystemEvent::IsPathUnder(change.sourcePath, folder.remotePath)) {
            // The entity left the folder.
            SyncFileSystemEvent raised(folder.bucketId, false, change.entity, fsoDeleted, change.sourcePath, fcsRemote,
                                       folder.localPath, folder.remotePath);
            NotifyObservers(raised);
        }
    }
}
