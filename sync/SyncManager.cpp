// The sync manager's queue, worker and housekeeping. See SyncManager.h for the locks and threads.
#include "SyncManager.h"

#include "SyncJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "ActiveOperation.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "CorvaneSupport.h"
#include "DiskOperationReport.h"
#include "ISyncHost.h"
#include "LinuxFsEventsMonitor.h"
#include "SyncDB.h"
#include "SyncFileSystemEvent.h"
#include "SyncJob.h"
#include "SyncManagerFsEventsWatchdog.h"
#include "SyncUtil.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"
#include "VelmorTime.h"

namespace {

// The hook starts out empty, and RunRequest then runs a SyncJob. It is read on the worker without
// a lock, so a runner has to be set before Startup.
SyncRunner& SyncRunnerHook()
{
    static SyncRunner runner;
    return runner;
}

// A folder path without trailing "/" (the root "/" stays).
CStr WithoutTrailingSlash(const char* path)
{
    CStr result(path != nullptr ? path : "");
    // Stopping at length 1 keeps the root: "/a/b//" becomes "/a/b", while "/" and "//" both end as
    // "/". A null path gives an empty string.
    while (result.GetLength() > 1 && result[result.GetLength() - 1] == '/') {
        result.TruncateAt(result.GetLength() - 1);
    }
    return result;
}

// The folder that holds `path`: the root itself when path is the root, else its parent.
CStr ParentWithinRoot(const CStr& path, const CStr& root)
{
    if (path == root) {
        return root;
    }
    CStr parent = GetParentDirectory(path, false, '/');
    // The parent of a top-level path such as "/photos" can come back empty; it is turned into "/"
    // so that callers get a usable folder. Whether the parent still lies within the root is not
    // checked here; ConvertEventToFolderEvent asserts it afterwards.
    if (parent.IsEmpty() && path.GetLength() > 0 && path[0] == '/') {
        parent = "/";
    }
    return parent;
}

// A path of the online disk that a change names: it may come from another client, so it must
// not lead anywhere but below the folders it names (no empty, "." or ".." component).
bool IsSafeEventPath(const CStr& remotePath)
{
    return remotePath == "/" || IsSafeBucketPath(remotePath);
}

// DeleteSyncDatabaseFromFolder looks the database up and unlinks it by name in the opened folder;
// this full path goes to the open call and into the error text.
CStr SyncDatabasePath(const CStr& localFolder)
{
    CStr path = WithoutTrailingSlash(localFolder);
    path += "/";
    path += SyncUtil::kSyncDatabaseName;
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// QueuedSyncOperation

QueuedSyncOperation::QueuedSyncOperation(OperationType operationType, long queuedAt, BackupDirectoryConfig* folder,
                                         CorvaneBase* disk, SyncFileSystemEvent* event, bool resetDatabase)
    : m_FolderConfig(new BackupDirectoryConfig(*folder, false)), m_Disk(disk), m_OperationType(operationType),
      m_Event(event), m_Cancel(false), m_ResetDatabase(resetDatabase), m_QueuedAt(queuedAt), m_DownloadedBytes(0),
      m_HandledBytes(0), m_SyncCount(0), m_PlannedBytes(0)
{
}

QueuedSyncOperation::~QueuedSyncOperation()
{
    // The folder configuration is the operation's own copy, made in the constructor, so a
    // configuration change after queuing does not reach a waiting request. The event was handed
    // over by the caller. The disk is borrowed and stays.
    delete m_FolderConfig;
    delete m_Event;
}

int64_t QueuedSyncOperation::GetMaxProgress()
{
    return m_PlannedBytes.load();
}

int64_t QueuedSyncOperation::GetTotalProgress()
{
    // Adds two counters kept in different ways: the downloaded bytes under the operation's lock,
    // the handled bytes in an atomic. GetMaxProgress is the figure to hold this sum against.
    return GetDownloadedBytes() + m_HandledBytes.load();
}

int32_t QueuedSyncOperation::GetElapsedTime()
{
    // Counts from the moment the request was queued, so the time spent waiting behind other
    // requests is included.
    return static_cast<int32_t>(SecSince(m_QueuedAt));
}

bool QueuedSyncOperation::IsLike(SyncFileSystemEvent* event)
{
    // A request without an event stands for a whole folder and is like no other, so two full syncs
    // of one folder are both kept in the queue.
    if (m_Event == nullptr || event == nullptr) {
        return false;
    }
    // SyncElement turns each event into a folder event before it compares, so a file event
    // arriving here means that the conversion was left out.
    CV_ASSERT(event->GetEntity() != fseFile);
    return m_Event->IsEqualTo(event);
}

void QueuedSyncOperation::IncrementDownloadFileSize(long bytes)
{
    // Several download threads may report at once, so the addition is made under the lock that
    // GetDownloadedBytes also takes.
    VPolicyLock<VFastMutex> lock(m_Lock);
    m_DownloadedBytes += bytes;
}

int64_t QueuedSyncOperation::GetDownloadedBytes()
{
    VPolicyLock<VFastMutex> lock(m_Lock);
    return m_DownloadedBytes;
}

void QueuedSyncOperation::IncrementSyncCount(int count)
{
    m_SyncCount.fetch_add(count);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void SyncManager::SetSyncRunner(SyncRunner runner)
{
    SyncRunnerHook() = std::move(runner);
}

SyncManager::SyncManager(ISyncHost* host, CorvaneBase* disk)
    : AsyncThread("SyncManager"), m_Host(host), m_Disk(disk), m_ActiveRequest(nullptr), m_LocalMonitor(nullptr),
      m_Watchdog(nullptr), m_ActivityOperationID(0), m_AbortOperation(0), m_SyncEnabled(true)
{
    CV_ASSERT(host != nullptr);
    CV_ASSERT(disk != nullptr);
    // One ID is allocated for the life of the manager and shared by all its runs. It tells this
    // manager's activity from that of other tasks, not one run from the next.
    m_ActivityOperationID = ActiveOperation::AllocateOperationID();
    m_Watchdog = new SyncManagerFsEventsWatchdog(this, host);
    m_LocalMonitor = new LinuxFsEventsMonitor();
    m_LocalMonitor->AddObserver(this, 0);
}

SyncManager::~SyncManager()
{
    // The threads have to end before the watchdog and the monitor they may use are deleted.
    // Shutdown runs here even when the owner has called it already, so it must stand being called
    // twice.
    Shutdown();
    m_LocalMonitor->RemoveObserver(this);
    delete m_Watchdog;
    delete m_LocalMonitor;
}

void SyncManager::Startup()
{
    BucketConfig* config = m_Host->GetSyncBucketConfig();
    bool enabled = true;
    if (config != nullptr && config->parent != nullptr) {
        // The flag is read afresh at each start because ShutdownAsyncThread sets it to false.
        // Without a bucket configuration or its parent, sync counts as enabled.
        enabled = config->parent->enableSync.value;
    }
    m_SyncEnabled = enabled;
    {
        VPolicyLock<VFastMutex> lock(m_Lock);
        m_AbortOperation = 0;
        m_ActiveRequest = nullptr;
    }
    // The worker starts before the watches, so there is a thread to take the requests that the
    // first events queue. The watchdog, which looks after the watches, comes last.
    StartAsyncThread(false);
    SetSyncFolderIcons(true);
    m_LocalMonitor->StartWatching(config);
    m_Watchdog->StartAsyncThread(false);
}

void SyncManager::Shutdown()
{
    // Roughly the reverse of Startup: the watchdog, the watches, then the worker. A failure to
    // stop the watches is logged and does not keep the worker from being ended.
    m_Watchdog->ShutdownAndWait();
    try {
        m_LocalMonitor->StopWatching(m_Host->GetSyncBucketConfig());
    } catch (CVException& e) {
        ExternDebugPrintException(ExceptionError, e, "Error");
    }
    ShutdownAndWait();
    Cleanup();
}

void SyncManager::Cleanup()
{
    // Shutdown calls this after the worker has ended, so no run is using the active request when
    // it is set to null below.
    m_Queue.Clear(true);
    SetSyncFolderIcons(false);
    VPolicyLock<VFastMutex> lock(m_Lock);
    m_AbortOperation = 0;
    m_ActiveRequest = nullptr;
}

BucketConfig* SyncManager::RequireBucketConfig()
{
    BucketConfig* config = m_Host->GetSyncBucketConfig();
    CV_ASSERT(config != nullptr);
    return config;
}

// ---------------------------------------------------------------------------------------------
// Requests

void SyncManager::AppendRequest(BackupDirectoryConfig* folder, SyncFileSystemEvent* event, bool resetDatabase)
{
    // The request takes over the event and copies the folder. Requests join at the rear and the
    // worker takes them from the front, so they run in the order they were queued. The time passed
    // here is the one GetElapsedTime counts from.
    m_Queue.PutRear(new QueuedSyncOperation(SyncFiles, static_cast<long>(Now()), folder, m_Disk, event, resetDatabase));
}

void SyncManager::SyncAllFolders(bool resetSyncDatabases)
{
    // A cancel leaves this flag at 1 and the worker does not reset it between requests. It is
    // cleared here, since CheckOfflineOrAbort would otherwise tell the new runs to abort.
    m_AbortOperation = 0;
    BucketConfig* config = m_Host->GetSyncBucketConfig();
    if (config == nullptr) {
        return;
    }
    for (BackupDirectoryConfig* folder = config->syncConfig.GetFirst(); folder != nullptr; folder = folder->m_Next[0]) {
        // A null event asks for the whole folder rather than one folder below it.
        AppendRequest(folder, nullptr, resetSyncDatabases);
    }
    ExternDebugPrint("Syncing bucket %s", config->bucketName.value.GetString());
}

void SyncManager::Resync()
{
    // The order matters: the current run is told to stop, the cached listings of the remote
    // folders are expired, and then the folders are queued, so that a new run can't begin on a
    // folder before its cache was dealt with.
    CancelCurrentOperation();
    BucketConfig* config = m_Host->GetSyncBucketConfig();
    if (config != nullptr) {
        for (BackupDirectoryConfig* folder = config->syncConfig.GetFirst(); folder != nullptr;
             folder = folder->m_Next[0]) {
            m_Host->ExpireClearCacheForDir(WithoutTrailingSlash(folder->basePath.value));
        }
    }
    SyncAllFolders(false);
}

void SyncManager::EnableAndResync()
{
    // Enabling comes before queuing because the worker throws away any request it takes while sync
    // is disabled.
    m_SyncEnabled = true;
    Resync();
}

void SyncManager::Disable()
{
    // With the flag down first, the worker can't start another request once the cancelled run
    // returns. The queue is not emptied here: ExecuteAsyncThread drops the waiting requests one at
    // a time, and EnableAndResync makes up for them with a full sync.
    m_SyncEnabled = false;
    CancelCurrentOperation();
}

void SyncManager::OnEvent(SyncFileSystemEvent* event)
{
    if (event == nullptr) {
        return;
    }
    // The other overload deletes the event it is given, so the caller's event is copied and stays
    // the caller's.
    OnEvent(0, new SyncFileSystemEvent(*event));
}

void SyncManager::OnEvent(int, SyncFileSystemEvent* event)
{
    // Takes ownership at once, so an event that is refused below or belongs to no sync folder is
    // deleted on return.
    std::unique_ptr<SyncFileSystemEvent> owned(event);
    if (event == nullptr) {
        return;
    }
    BucketConfig* config = m_Host->GetSyncBucketConfig();
    if (config == nullptr) {
        return;
    }
    // The original path is checked as well because ConvertEventToFolderEvent builds a second
    // folder event from it for a rename. It is empty for other changes, which is allowed.
    if (!IsSafeEventPath(event->GetRemotePath()) ||
        (event->GetOriginalRemotePath().NotEmpty() && !IsSafeEventPath(event->GetOriginalRemotePath()))) {
        ExternDebugPrint("Ignoring a change with an unusable path: %s", event->GetRemotePath().GetString());
        return;
    }
    // A sync folder holds the event when the event's remote path is the folder's remote path or
    // lies below it on a "/" boundary: "/sync/photo" must not take the changes of "/sync/photos".
    for (BackupDirectoryConfig* folder = config->syncConfig.GetFirst(); folder != nullptr; folder = folder->m_Next[0]) {
        if (SyncFileSystemEvent::IsPathUnder(event->GetRemotePath(), WithoutTrailingSlash(folder->basePath.value))) {
            // The first folder that holds the path gets the event and the search ends, so one
            // change is queued for one sync folder.
            SyncElement(folder, owned.release());
            return;
        }
    }
}

void SyncManager::ConvertEventToFolderEvent(BackupDirectoryConfig* folder, SyncFileSystemEvent* event,
                                            SyncFileSystemEvent** extraEvent)
{
    *extraEvent = nullptr;
    // Already in the form the queue wants. Anything else is replaced by a change of the folder
    // that holds it: a changed "/s/docs/a.txt" becomes a change of "/s/docs".
    if (event->GetEntity() == fseFolder && event->GetOperation() == fsoChanged) {
        return;
    }
    CStr localRoot = WithoutTrailingSlash(folder->directoryName.value);
    CStr remoteRoot = WithoutTrailingSlash(folder->basePath.value);
    CStr localParent = ParentWithinRoot(event->GetLocalPath(), localRoot);
    CStr remoteParent = ParentWithinRoot(event->GetRemotePath(), remoteRoot);
    CV_ASSERT(localParent.NotEmpty());
    // The folder event is built from the side the change was seen on; a path there that is not
    // inside the sync folder can't name a folder of it.
    const bool seenLocally = event->GetSource() == fcsLocal;
    CV_ASSERT(SyncFileSystemEvent::IsPathUnder(seenLocally ? localParent : remoteParent,
                                               seenLocally ? localRoot : remoteRoot));

    if (event->GetOperation() == fsoRenamed) {
        // A move between two folders of the sync folder also changes the folder it left.
        bool local = event->GetSource() == fcsLocal;
        const CStr& original = local ? event->GetOriginalLocalPath() : event->GetOriginalRemotePath();
        const CStr& parent = local ? localParent : remoteParent;
        const CStr& root = local ? localRoot : remoteRoot;
        CStr directory;
        CStr name;
        // Moving "/s/a/x.txt" to "/s/b/x.txt" gives the main event for "/s/b" and the extra one
        // for "/s/a". A rename within one folder gives no extra event, as the main one covers it,
        // and neither does a move that came from outside the sync folder.
        if (SplitPath(original, directory, name, '/')) {
            // A file directly below "/" splits into an empty directory and its name; the folder it
            // left is the root.
            if (directory.IsEmpty()) {
                directory = "/";
            }
            if (directory != parent && SyncFileSystemEvent::IsPathUnder(directory, root)) {
                *extraEvent = new SyncFileSystemEvent(event->GetBucketId(), event->IsRecursive(), fseFolder, fsoChanged,
                                                      directory, event->GetSource(), localRoot, remoteRoot);
            }
        }
    }

    // Built as a separate object because its values are still read from the event. The event is
    // then overwritten in place, so the pointer the caller owns stays valid.
    SyncFileSystemEvent folderEvent(event->GetBucketId(), event->IsRecursive(), fseFolder, fsoChanged,
                                    event->GetSource() == fcsLocal ? localParent : remoteParent, event->GetSource(),
                                    localRoot, remoteRoot);
    *event = folderEvent;
}

void SyncManager::SyncElement(BackupDirectoryConfig* folder, SyncFileSystemEvent* event)
{
    // Owns the event from here on. Setting it to null further down means that a waiting request
    // already covers the change, and nothing is queued for it.
    std::unique_ptr<SyncFileSystemEvent> owned(event);
    std::unique_ptr<SyncFileSystemEvent> extra;
    try {
        m_AbortOperation = 0;
        SyncFileSystemEvent* extraEvent = nullptr;
        // Has to come before the comparisons with the queue, which work on folder events: ten
        // changed files in one folder turn into ten equal events that can be merged.
        ConvertEventToFolderEvent(folder, event, &extraEvent);
        extra.reset(extraEvent);
        if (extra && extra->IsEqualTo(event)) {
            extra.reset();
        }
        {
            VPolicyLock<Queue> lock(m_Queue);
            QueuedSyncOperation* last = m_Queue.GetLast();
            // An equal request at the rear has not started yet, so its run will see this change
            // too. A request that is already running has left the queue and is not compared; a
            // change that arrives during a run therefore gets a request of its own.
            if (last != nullptr && last->IsLike(event)) {
                owned.reset();
            }
        }
        if (owned) {
            VPolicyLock<Queue> lock(m_Queue);
            // An alternation X, Y, X followed by Y leaves X, Y.
            if (m_Queue.Count() > 2) {
                // More than two entries means that b, c and d all exist. With X, Y, X waiting and
                // Y arriving, b is the last X, c is Y and d is the first X.
                QueuedSyncOperation* b = m_Queue.GetLast();
                QueuedSyncOperation* c = b->m_Prev[0];
                QueuedSyncOperation* d = c->m_Prev[0];
                // Whole-folder requests carry no event and are left out of this merging.
                if (b->GetEvent() != nullptr && c->GetEvent() != nullptr && d->GetEvent() != nullptr &&
                    event->IsEqualTo(c->GetEvent()) && b->GetEvent()->IsEqualTo(d->GetEvent())) {
                    // The waiting Y stands for the new event and the first X for the removed one.
                    // Both are still to run, so no change is lost.
                    owned.reset();
                    m_Queue.Remove(b);
                    delete b;
                }
            }
        }
        if (owned) {
            AppendRequest(folder, owned.release(), false);
        }
        // The folder a moved entry left is queued after the one it went to, without the duplicate
        // checks above.
        if (extra) {
            AppendRequest(folder, extra.release(), false);
        }
    } catch (CVException& e) {
        ExternDebugPrintException(ExceptionError, e, "Error");
    }
}

int SyncManager::GetQueuedCount() const
{
    return m_Queue.Count();
}

void SyncManager::ForEachQueued(const std::function<void(QueuedSyncOperation*)>& visit)
{
    VPolicyLock<Queue> lock(m_Queue);
    for (QueuedSyncOperation* item = m_Queue.GetFirst(); item != nullptr; item = item->m_Next[0]) {
        // The visitor runs with the queue locked and must not remove or delete the item, because
        // its link to the next one is read after the call.
        visit(item);
    }
}

void SyncManager::DeleteQueuedRequestsOf(const CStr& localFolder)
{
    VPolicyLock<Queue> lock(m_Queue);
    QueuedSyncOperation* item = m_Queue.GetFirst();
    while (item != nullptr) {
        // The next item is fetched first because the current one may be deleted. A request that is
        // already running is no longer in the queue and is not touched.
        QueuedSyncOperation* next = item->m_Next[0];
        if (item->GetFolderConfig()->directoryName.value == localFolder) {
            m_Queue.Remove(item);
            delete item;
        }
        item = next;
    }
}

// ---------------------------------------------------------------------------------------------
// Reconfiguration

void SyncManager::Reconfigure(BucketConfig* oldConfig, BucketConfig* newConfig)
{
    CV_ASSERT(oldConfig != nullptr && oldConfig->parent != nullptr);
    CV_ASSERT(newConfig != nullptr);
    // With old folders A and B and new folders B and C, this loop clears up after A: its state
    // database, its icon and its waiting requests. The second loop queues B with its database
    // kept, and gives C a remote folder when missing, an icon and a run that resets the database.
    for (BackupDirectoryConfig* folder = oldConfig->syncConfig.GetFirst(); folder != nullptr;
         folder = folder->m_Next[0]) {
        CStr localPath = folder->directoryName.value;
        // Folders are matched by their exact local path. One whose path changed counts as removed
        // under the old path and added under the new one.
        if (ConfigHasDirectoryName(newConfig, localPath)) {
            continue;
        }
        DeleteSyncDatabaseFromFolder(localPath);
        SetSyncFolderIcon(localPath, false);
        m_Host->PostFileSync(localPath, fseFolder, fsoChanged);
        DeleteQueuedRequestsOf(localPath);
    }
    for (BackupDirectoryConfig* folder = newConfig->syncConfig.GetFirst(); folder != nullptr;
         folder = folder->m_Next[0]) {
        CStr localPath = folder->directoryName.value;
        if (!ConfigHasDirectoryName(oldConfig, localPath)) {
            CStr remotePath = WithoutTrailingSlash(folder->basePath.value);
            if (!m_Disk->PathExists(remotePath)) {
                m_Disk->CreateDirectoryRecursive(remotePath, 0);
            }
            SetSyncFolderIcon(localPath, true);
            m_Host->PostRefreshSyncFolderIcon(localPath);
            // A folder that is new here starts with a reset database, so rows left from an earlier
            // use of the same local folder do not take part in its first plan.
            AppendRequest(folder, nullptr, true);
        } else {
            AppendRequest(folder, nullptr, false);
        }
    }
    ExternDebugPrint("Reconfigured sync folders on bucket %s", newConfig->bucketName.value.GetString());
}

// ---------------------------------------------------------------------------------------------
// Task operations

void SyncManager::CancelCurrentOperation()
{
    VPolicyLock<VFastMutex> lock(m_Lock);
    // Without an active request neither flag is raised, so a cancel while idle does not abort the
    // request that comes next.
    if (m_ActiveRequest != nullptr) {
        m_ActiveRequest->SetCancel();
        m_AbortOperation = 1;
    }
}

bool SyncManager::CancelActiveOperation(int operationId)
{
    VPolicyLock<VFastMutex> lock(m_Lock);
    // An ID of -1 stands for whatever is running. Any other value must be this manager's activity
    // ID; otherwise false is returned and the run goes on.
    if (m_ActiveRequest != nullptr &&
        (operationId == -1 || static_cast<uint32_t>(operationId) == m_ActivityOperationID)) {
        m_ActiveRequest->SetCancel();
        m_AbortOperation = 1;
        return true;
    }
    return false;
}

bool SyncManager::IsActive()
{
    VPolicyLock<VFastMutex> lock(m_Lock);
    return m_ActiveRequest != nullptr;
}

void SyncManager::GetActiveOperation(OperationReport* report)
{
    // The lock also keeps the operation alive while it is read: RunRequest sets the pointer to
    // null under the same lock before it deletes the operation.
    VPolicyLock<VFastMutex> lock(m_Lock);
    if (m_ActiveRequest != nullptr && report != nullptr) {
        report->AddEntry(m_ActiveRequest->GetOperationType(), m_ActivityOperationID, "",
                         m_ActiveRequest->GetMaxProgress(), static_cast<uint32_t>(m_ActiveRequest->GetElapsedTime()),
                         m_ActiveRequest->GetTotalProgress());
    }
}

int SyncManager::GetActivityOperationID()
{
    return static_cast<int>(m_ActivityOperationID);
}

int SyncManager::GetTaskType()
{
    return 5;
}

void SyncManager::ShutdownAsyncThread()
{
    {
        // The flags are raised before the base class asks the thread to end, so a run in progress
        // or waiting for the network can return. Unlike a cancel, this sets the abort flag even
        // when nothing is running.
        VPolicyLock<VFastMutex> lock(m_Lock);
        if (m_ActiveRequest != nullptr) {
            m_ActiveRequest->SetCancel();
        }
        m_AbortOperation = 1;
        m_SyncEnabled = false;
    }
    AsyncThread::ShutdownAsyncThread();
}

// ---------------------------------------------------------------------------------------------
// Worker

void SyncManager::ExecuteAsyncThread()
{
    if (!BackgroundSleepSec(kStartDelaySec)) {
        return;
    }
    while (!AsyncShutdownRequested()) {
        // The pause comes before each request, shorter when some are waiting, which gives equal
        // events time to be merged in SyncElement. A false answer ends the worker.
        if (!BackgroundSleepSec(m_Queue.Count() > 0 ? kBusySleepSec : kIdleSleepSec)) {
            return;
        }
        QueuedSyncOperation* operation = m_Queue.RemoveFirst();
        if (operation == nullptr) {
            continue;
        }
        if (!m_SyncEnabled.load()) {
            // A request taken while sync is disabled is dropped, not put back.
            delete operation;
            continue;
        }
        RunRequest(operation);
    }
}

void SyncManager::RunRequest(QueuedSyncOperation* operation)
{
    // Declared before the lock at the end of the function, so the operation is deleted after the
    // active pointer was set to null and that lock was released.
    std::unique_ptr<QueuedSyncOperation> owned(operation);
    {
        VPolicyLock<VFastMutex> lock(m_Lock);
        m_ActiveRequest = operation;
    }
    const CStr localPath = operation->GetFolderConfig()->directoryName.value;
    const CStr remotePath = operation->GetFolderConfig()->basePath.value;
    SetSyncFolderBusyIcon(localPath, true);
    try {
        const SyncRunner& runner = SyncRunnerHook();
        if (runner) {
            runner(operation, this);
        } else {
            SyncJob job(operation, this);
            job.Run();
        }
    } catch (CVException& e) {
        // An absent volume is an ordinary state for a folder on a removable drive, so it gets a
        // plain message instead of the exception's details. Neither kind of failure puts the
        // request back in the queue.
        if (e.HasNestedException(xDriveNotFound)) {
            ExternDebugPrint("Failed to sync between \"%s\" and \"%s\" - Parent drive or volume is not available.",
                             localPath.GetString(), remotePath.GetString());
        } else {
            ExternDebugPrintException(ExceptionWarning, e, "Failed to sync between \"%s\" and \"%s\"",
                                      localPath.GetString(), remotePath.GetString());
        }
    }
    // Stands after the handlers so that the busy icon also goes when the run failed with a
    // CVException.
    SetSyncFolderBusyIcon(localPath, false);
    VPolicyLock<VFastMutex> lock(m_Lock);
    m_ActiveRequest = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Services for the run and the watchdog

bool SyncManager::CheckOfflineOrAbort()
{
    // Holds the calling run while the host is offline and looks again each second. An abort, or
    // there being no active request, ends the wait. The result tells whether to abort, not whether
    // the host is online.
    while (IsActive() && m_AbortOperation.load() == 0 && !m_Host->IsOnline()) {
        ThreadSleepMs(1000);
    }
    return m_AbortOperation.load() != 0;
}

void SyncManager::RestartFolderWatches()
{
    try {
        BucketConfig* config = m_Host->GetSyncBucketConfig();
        // The same configuration serves both calls, so the watches that are stopped and those that
        // are started belong to the same folders.
        m_LocalMonitor->StopWatching(config);
        m_LocalMonitor->StartWatching(config);
    } catch (CVException& e) {
        ExternDebugPrintException(ExceptionError, e, "Error");
    }
}

void SyncManager::SetSyncFolderIcons(bool set)
{
    BucketConfig* config = m_Host->GetSyncBucketConfig();
    if (config == nullptr) {
        return;
    }
    for (BackupDirectoryConfig* folder = config->syncConfig.GetFirst(); folder != nullptr; folder = folder->m_Next[0]) {
        SetSyncFolderIcon(folder->directoryName.value, set);
        m_Host->PostRefreshSyncFolderIcon(folder->directoryName.value);
    }
}

void SyncManager::PostFileSyncEventToMonitor(const char* localPath, FileSystemEntity entity,
                                             FileSystemOperation operation)
{
    m_Host->PostFileSync(localPath, entity, operation);
}

void SyncManager::PostTrashOrDeleteToMonitor(const char* localPath)
{
    m_Host->PostMoveToTrashOrDelete(localPath);
}

void SyncManager::RefreshNetworkDrive(CStr, CStr, FileSystemOperation)
{
    // The network drive of this platform reads the disk directly; nothing to refresh.
}

// ---------------------------------------------------------------------------------------------
// State database housekeeping

void SyncManager::DeleteSyncDatabases(BucketConfig* config)
{
    if (config == nullptr) {
        return;
    }
    for (BackupDirectoryConfig* folder = config->syncConfig.GetFirst(); folder != nullptr; folder = folder->m_Next[0]) {
        DeleteSyncDatabaseFromFolder(folder->directoryName.value);
    }
}

void SyncManager::DeleteSyncDbJournals(CStr localFolder)
{
    OwnedFd folder(OpenChosenFolder(localFolder));
    if (folder.Get() >= 0) {
        DeleteSyncDbJournalsIn(folder.Get());
    }
}

void SyncManager::DeleteSyncDbJournalsIn(int folder)
{
    for (int i = 0; i < SYNC_DATABASE_FILENAME_META_POSTFIXES_COUNT; ++i) {
        CStr sideFile = SyncUtil::kSyncDatabaseName;
        sideFile += SYNC_DATABASE_FILENAME_META_POSTFIXES[i];
        // The result is ignored because a side file that doesn't exist is the usual case.
        unlinkat(folder, sideFile, 0);
    }
}

// The folder is the user's: it is opened once (through a link only into its maker's own folder)
// and the database and its side files are removed, or the database emptied, by their names in
// it, never through a link.
void SyncManager::DeleteSyncDatabaseFromFolder(CStr localFolder)
{
    try {
        SyncJob::CheckLocalFolderPath(localFolder);
    } catch (CVException& e) {
        // Logged rather than thrown, so that Reconfigure and DeleteSyncDatabases go on with their
        // remaining folders.
        ExternDebugPrintException(ExceptionError, e, "The sync database was not removed");
        return;
    }
    OwnedFd folder(OpenChosenFolder(localFolder));
    if (folder.Get() < 0) {
        return;
    }
    DeleteSyncDbJournalsIn(folder.Get());
    CStr database = SyncDatabasePath(localFolder);
    try {
        struct stat found;
        // Looks at the name itself, so a link there counts as present even when its target is
        // missing, and the unlink below removes the link and not what it points to. When nothing
        // is found the work is done.
        if (fstatat(folder.Get(), SyncUtil::kSyncDatabaseName, &found, AT_SYMLINK_NOFOLLOW) != 0) {
            return;
        }
        if (unlinkat(folder.Get(), SyncUtil::kSyncDatabaseName, 0) == 0) {
            return;
        }
        // Can't be removed (a read-only folder, say): empty it instead, and mark it so that the
        // next run of the folder starts afresh.
        SyncDB db;
        try {
            db.OpenInFolder(folder.Get(), SyncUtil::kSyncDatabaseName, database);
        } catch (CVException& openFailure) {
            ExternDebugPrintException(ExceptionError, openFailure, "Error");
        }
        // A failed open was logged above; this second error names the database and leaves through
        // the outer handler, so the emptying below is not tried on a closed database.
        if (!db.IsOpen()) {
            CV_THROW_FORMAT(xDatabaseCantOpen, "Unable to open sync database: %s", database.GetString());
        }
        db.DeleteAll();
        db.AddOrUpdateMeta("DELETE_ASAP", "1");
    } catch (CVException& e) {
        ExternDebugPrintException(ExceptionError, e, "Error");
    }
}

void SyncManager::CheckSyncFolderPaths(const BucketConfig* config)
{
    if (config == nullptr) {
        return;
    }
    for (BackupDirectoryConfig* folder = config->syncConfig.GetFirst(); folder != nullptr; folder = folder->m_Next[0]) {
        // An empty path is passed over; the first path that is not absolute ends the check with
        // xInvalidPath.
        if (!folder->directoryName.value.IsEmpty()) {
            SyncJob::CheckLocalFolderPath(folder->directoryName.value);
        }
    }
}

bool SyncManager::ConfigHasDirectoryName(BucketConfig* config, CStr localFolder)
{
    if (config == nullptr) {
        return false;
    }
    for (BackupDirectoryConfig* folder = config->syncConfig.GetFirst(); folder != nullptr; folder = folder->m_Next[0]) {
        // Compares the text as it stands, so "/data/photos" and "/data/photos/" are two different
        // folders here.
        if (folder->directoryName.value == localFolder) {
            return true;
        }
    }
    return false;
}
