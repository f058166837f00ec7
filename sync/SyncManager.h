// SyncManager: the folder sync of one running online disk. It keeps the disk's queue of sync
// requests (QueuedSyncOperation), one per folder to sync, and a worker thread "SyncManager" that
// takes one request at a time and hands it to the sync run. Requests come from full syncs of
// every sync folder (disk start, resync, reconfiguration, a sync folder that came back) and from
// change events of the online disk, each turned into a request for the folder that holds the
// changed entity; repeats are merged. Toward the service manager it is a long-running task
// (task type 5): it reports and cancels the run under way.
//
// Not here: the sync run itself (SyncJob; the worker calls it through SyncRunner), the state
// database (SyncDB), the remote change monitor that raises the events.
//
// Locks (never two at once): the queue's own lock guards the queue; m_Lock guards the active
// request and the abort flag; a request's own lock guards its downloaded-bytes counter. The
// worker holds m_Lock only to set and clear the active request, never during a run.
//
// Threads: the disk manager calls the life cycle (constructor, Startup, Shutdown, Reconfigure,
// destructor) under the service manager's mutex; OnEvent/SyncElement come from whichever thread
// raised the change; the watchdog calls RestartFolderWatches and SyncAllFolders; the task
// operations and CancelCurrentOperation/Resync may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "ISyncManager.h"
#include "ManagerTask.h"
#include "OperationType.h"
#include "VFastMutex.h"
#include "VObservable.h"
#include "VelmorList.h"
#include "VelmorPortUnix.h"

class BackupDirectoryConfig;
class BucketConfig;
class CorvaneBase;
class ISyncHost;
class LinuxFsEventsMonitor;
class SyncFileSystemEvent;
class SyncManager;
class SyncManagerFsEventsWatchdog;

// One sync request: a private copy of the sync folder's settings (later edits of the settings
// don't change a queued request), the disk, the change to sync (none: a full sync of the
// folder), the cancel and reset-database flags and the run's progress counters.
//
// Made with new; owned by the sync manager's queue while queued, deleted by the worker after its
// run or when it is dropped. The run's thread updates the counters while the service manager's
// threads read them for the operation report.
class QueuedSyncOperation {
public:
    // `folder` is copied (not owned); `disk` is not owned; `event` (may be null) is owned from
    // here on.
    QueuedSyncOperation(OperationType operationType, long queuedAt, BackupDirectoryConfig* folder, CorvaneBase* disk,
                        SyncFileSystemEvent* event, bool resetDatabase);
    // Deletes the settings copy and the event.
    virtual ~QueuedSyncOperation();
    QueuedSyncOperation(const QueuedSyncOperation&) = delete;
    QueuedSyncOperation& operator=(const QueuedSyncOperation&) = delete;

    // The planned bytes.
    virtual int64_t GetMaxProgress();
    // Downloaded bytes plus handled bytes.
    virtual int64_t GetTotalProgress();
    // Seconds since the request was queued.
    virtual int32_t GetElapsedTime();

    // Whether this request syncs the same change as `event`: false when the request has no event
    // (a full sync never merges) or `event` is null; a file event raises xAssertFailed (only
    // folder events are queued).
    bool IsLike(SyncFileSystemEvent* event);

    // Under the request's lock; the restore task's downloads of the run.
    void IncrementDownloadFileSize(long bytes);
    void IncrementSyncCount(int count);

    BackupDirectoryConfig* GetFolderConfig() const { return m_FolderConfig; }
    CorvaneBase* GetDisk() const { return m_Disk; }
    OperationType GetOperationType() const { return m_OperationType; }
    // Null for a full sync of the folder; stays the request's.
    SyncFileSystemEvent* GetEvent() const { return m_Event; }
    bool GetResetDatabase() const { return m_ResetDatabase; }
    int64_t GetQueuedAt() const { return m_QueuedAt; }

    // Never cleared once set.
    void SetCancel() { m_Cancel.store(true); }
    bool IsCancelled() const { return m_Cancel.load(); }

    int64_t GetDownloadedBytes();
    int64_t GetHandledBytes() const { return m_HandledBytes.load(); }
    void SetHandledBytes(int64_t bytes) { m_HandledBytes.store(bytes); }
    void AddHandledBytes(int64_t bytes) { m_HandledBytes.fetch_add(bytes); }
    int64_t GetPlannedBytes() const { return m_PlannedBytes.load(); }
    void SetPlannedBytes(int64_t bytes) { m_PlannedBytes.store(bytes); }
    void AddPlannedBytes(int64_t bytes) { m_PlannedBytes.fetch_add(bytes); }
    int32_t GetSyncCount() const { return m_SyncCount.load(); }

    // Links of the sync manager's queue (pair 0).
    QueuedSyncOperation* m_Next[1] = {nullptr};
    QueuedSyncOperation* m_Prev[1] = {nullptr};

private:
    BackupDirectoryConfig* m_FolderConfig;
    CorvaneBase* m_Disk;
    OperationType m_OperationType;
    SyncFileSystemEvent* m_Event;
    std::atomic<bool> m_Cancel;
    bool m_ResetDatabase;
    int64_t m_QueuedAt;
    VFastMutex m_Lock;
    int64_t m_DownloadedBytes;
    std::atomic<int64_t> m_HandledBytes;
    std::atomic<int32_t> m_SyncCount;
    std::atomic<int64_t> m_PlannedBytes;
};

// Carries out one request on the worker thread (the sync run); a failure leaves as a CVException.
// The sync run (SyncJob) unless another runner is installed process-wide with
// SyncManager::SetSyncRunner (tests put stand-in runs there).
using SyncRunner = std::function<void(QueuedSyncOperation* operation, SyncManager* syncManager)>;

class SyncManager : public ManagerTask,
                    public AsyncThread,
                    public ISyncManager,
                    public IObserver<SyncFileSystemEvent, int> {
public:
    // `host` and `disk` are required (xAssertFailed otherwise) and must outlive the sync
    // manager. No thread runs yet.
    SyncManager(ISyncHost* host, CorvaneBase* disk);
    // Shutdown, then deletes the watchdog and the local monitor.
    ~SyncManager() override;

    // ---- ManagerTask (task type 5)
    void CancelCurrentOperation() override;
    bool IsActive() override;
    void GetActiveOperation(OperationReport* report) override;
    int GetActivityOperationID() override;
    // Stops the watchdog, the local monitor and the worker (waiting for each), then Cleanup.
    void Shutdown() override;
    int GetTaskType() override;

    // ---- ISyncManager
    void Startup() override;
    void SyncAllFolders(bool resetSyncDatabases) override;
    // The old settings must belong to global settings (xAssertFailed otherwise). Failures to
    // create an added folder's remote folder are passed on.
    void Reconfigure(BucketConfig* oldConfig, BucketConfig* newConfig) override;
    // ISyncManager's form: a copy of the event goes to OnEvent(0, copy).
    void OnEvent(SyncFileSystemEvent* event) override;
    void Resync() override;
    void CancelSync() override { CancelCurrentOperation(); }
    void EnableAndResync() override;
    void DisableSync() override { Disable(); }
    bool IsSyncEnabled() override { return SyncEnabled(); }
    // When a request runs and the id is the activity operation id or -1: cancels it, true.
    bool CancelActiveOperation(int operationId) override;

    // ---- IObserver: takes the event; it goes to the first sync folder whose remote folder
    // holds it (matched on "/" boundaries); an event no folder holds is deleted.
    void OnEvent(int cookie, SyncFileSystemEvent* event) override;

    // Queues the event (owned from here on) for the folder, merging repeats. Failures are
    // reported and the event is lost.
    void SyncElement(BackupDirectoryConfig* folder, SyncFileSystemEvent* event);
    // Rewrites `event` into a "changed" event of the folder that holds the changed entity; a move
    // between two folders of the sync folder gives the folder it left as `extraEvent` (the
    // caller's, or null).
    void ConvertEventToFolderEvent(BackupDirectoryConfig* folder, SyncFileSystemEvent* event,
                                   SyncFileSystemEvent** extraEvent);
    void Disable();
    bool SyncEnabled() const { return m_SyncEnabled.load(); }
    // Deletes every queued request, turns the folder icons off, clears the abort flag and the
    // active request.
    void Cleanup();

    // ---- For the sync run and the watchdog

    // The abort flag: non-zero asks the run in progress to stop.
    std::atomic<int32_t>* GetAbortOperation() { return &m_AbortOperation; }
    // While a request runs, offline and no abort asked: waits, looking again every second.
    // Returns whether the abort flag is set.
    bool CheckOfflineOrAbort();
    void RestartFolderWatches();
    void SetSyncFolderIcons(bool set);
    void PostFileSyncEventToMonitor(const char* localPath, FileSystemEntity entity, FileSystemOperation operation);
    void PostTrashOrDeleteToMonitor(const char* localPath);
    // Nothing to do on this platform.
    void RefreshNetworkDrive(CStr path, CStr secondPath, FileSystemOperation operation);
    ISyncHost* GetHost() const { return m_Host; }
    CorvaneBase* GetDisk() const { return m_Disk; }
    LinuxFsEventsMonitor* GetLocalMonitor() const { return m_LocalMonitor; }
    // The number of queued requests (not counting the one that runs).
    int GetQueuedCount() const;
    // Calls `visit` for each queued request, in order, under the queue's lock.
    void ForEachQueued(const std::function<void(QueuedSyncOperation*)>& visit);

    // ---- State database housekeeping

    static void DeleteSyncDatabases(BucketConfig* config);
    // Removes the folder's ".sync.db" and its side files; one that can't be unlinked is emptied
    // and marked "DELETE_ASAP". Failures are reported, not passed on. A folder whose path is
    // not absolute is left alone (reported): it names no folder of the user's for certain.
    static void DeleteSyncDatabaseFromFolder(CStr localFolder);
    // Unlinks the side files of the folder's state database, ignoring failures.
    static void DeleteSyncDbJournals(CStr localFolder);
    // The same in the folder held by `folder`.
    static void DeleteSyncDbJournalsIn(int folder);
    static bool ConfigHasDirectoryName(BucketConfig* config, CStr localFolder);
    // Throws xInvalidPath for the first sync folder of `config` whose local path is given but
    // not absolute (an empty one is a folder not synced on this computer). Settings from a
    // caller pass this before they are taken; settings read from the file are not refused
    // whole, each such folder's run fails instead.
    static void CheckSyncFolderPaths(const BucketConfig* config);

    // The run every request goes through (process-wide; null: none, requests are dropped with a
    // debug line). Set before disks start.
    static void SetSyncRunner(SyncRunner runner);

    // Pauses of the worker: before its first request, and between requests.
    static const long kStartDelaySec = 30;
    static const long kIdleSleepSec = 30;
    static const long kBusySleepSec = 5;

protected:
    void ExecuteAsyncThread() override;
    void ShutdownAsyncThread() override;

private:
    using Queue = VelmorList<QueuedSyncOperation, VFastMutex, 0>;

    void AppendRequest(BackupDirectoryConfig* folder, SyncFileSystemEvent* event, bool resetDatabase);
    void RunRequest(QueuedSyncOperation* operation);
    void DeleteQueuedRequestsOf(const CStr& localFolder);
    BucketConfig* RequireBucketConfig();

    ISyncHost* m_Host;
    CorvaneBase* m_Disk;
    VFastMutex m_Lock;
    QueuedSyncOperation* m_ActiveRequest;
    Queue m_Queue;
    LinuxFsEventsMonitor* m_LocalMonitor;
    SyncManagerFsEventsWatchdog* m_Watchdog;
    uint32_t m_ActivityOperationID;
    std::atomic<int32_t> m_AbortOperation;
    std::atomic<bool> m_SyncEnabled;
};
