// BucketManager: runs one online disk inside the service manager. It builds the disk's object
// stack (the disk object of the disk's layout, the write-back layer over it), owns the disk's
// backup jobs, vault engines, restore and vault-deletion tasks and its sync manager, mounts and
// unmounts the disk's network drive, routes the manager's per-disk operations to the right
// object, names the disk's change-notice channel and does the disk's periodic work in Think.
//
// What it is not: the owner of its settings (the BucketConfig lies in the manager's settings
// tree; Reconfigure swaps the pointer) or of the manager (BucketManagerHost).
//
// Life cycle:
//
//     constructed --StartBucket--> started <--Reconfigure--> started
//          ^                          |
//          +--------Shutdown----------+        (then deleted by the manager, or started again)
//
// StartBucket builds in this order and, when a step fails, takes back what the earlier steps
// built, so that nothing (write-back layer, backup jobs, sync manager, change watching) is left
// pointing at the disk object it deletes:
//   1 no disk yet   2 disk object of the layout   3 disk configured   4 write-back layer
//   5 logger, rate limiters   6 backup jobs   7 next archive cleanup   8 vault open due
//   9 active interface   10 sync manager started, full sync queued   11 change watching
//   12 started
//
// Drive jobs: the drive-mapping thread calls MapDrive and UnmapDrive without the manager's
// mutex. Whoever queues such a job takes a DriveJobReference on the disk manager for as long as
// the job may still run (from queueing, under the manager's mutex, until MapDrive/UnmapDrive has
// returned or the job was dropped from the queue). Shutdown and the destructor wait until no
// reference is left before they take the disk stack down, and Shutdown unmounts a drive that a
// late mount left behind, so a mount never outlives the disk object it serves and the disk
// manager is never deleted under a running job. Since Shutdown waits under the manager's mutex,
// the drive-mapping thread must drop its reference before it takes that mutex (to announce the
// result, say). WaitForDriveJobs lets the manager wait with a bound of its own first.
//
// A drive whose unmount gave up waiting for a request still inside the disk (a slow store) keeps
// running until that request returns. Every mount holds the disk's keeper, and Shutdown hands
// the write-back layer and the disk object to it when a mount still holds it: they are shut down
// and deleted when the last such mount ends, on its loop thread, never under the request.
//
// Threads: the manager calls everything under its mutex (think loop, RPC handlers); MapDrive and
// UnmapDrive come from the drive-mapping thread; OnConsistencyCheckComplete from the write-back
// layer's thread; OnRemoteFileChange from the change-notice relay's thread. The task lists lock
// themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "CStrMgr.h"
#include "CorvaneAsync.h"
#include "FileChangeEvent.h"
#include "IBackupVaultManager.h"
#include "ICVManager.h"
#include "ManagerTask.h"
#include "TaskList.h"
#include "VObservable.h"
#include "VelmorArray.h"
#include "VelmorStringArray.h"

class BackupJobBase;
class BackupJobConfig;
struct BackupInfo;
class BackupJobEvents;
struct BackupStats;
class BackupVaultInfoList;
class DeletedFileList;
class RestoreFileList;
class BandwidthReporter;
class BlockBackupManager;
class BucketConfig;
class BucketManagerHost;
class CorvaneAPI;
class CorvaneBase;
class DirectoryList;
class ISyncManager;
class OperationReport;
class RateLimiterPair;
class S3RequestSigner;
class SyncFileSystemEvent;
class VelmorLogger;

class BucketManager : public IObservable<FileChangeEvent, int>, public CorvaneAsyncWatcher, public IBackupVaultManager {
public:
    // Seconds between archive cleanups, and the delay of an overdue one after start.
    static constexpr int64_t kArchiveCleanupInterval = 604800;
    static constexpr int64_t kOverdueArchiveCleanupDelay = 1800;
    // Seconds after start at which the configured vault opens.
    static constexpr int64_t kVaultOpenDelay = 10;
    // Seconds of idleness after which a vault engine other than the configured one closes.
    static constexpr uint32_t kForeignVaultIdleLimit = 1200;

    // Makes the sync manager of a starting disk (the caller owns the result). No hook: the real
    // sync manager (BucketSyncManager); a hook that returns null: a NullSyncManager.
    using SyncManagerFactory = std::function<ISyncManager*(BucketManager* bucketManager, CorvaneBase* disk,
                                                            BucketManagerHost* host)>;

    // Neither is owned; no disk object yet.
    BucketManager(BucketConfig* config, BucketManagerHost* host);
    // Waits for outstanding drive jobs, then takes down whatever Shutdown did not.
    ~BucketManager() override;
    BucketManager(const BucketManager&) = delete;
    BucketManager& operator=(const BucketManager&) = delete;

    // IObservable: registers on the disk object's own observable (xAssertFailed without one).
    void AddObserver(IObserver<FileChangeEvent, int>* observer, int cookie) override;
    void RemoveObserver(IObserver<FileChangeEvent, int>* observer) override;
    // CorvaneAsyncWatcher (write-back layer's thread).
    void OnConsistencyCheckComplete() override;

    // ---- Life cycle (manager's mutex)

    // The logger, limiters, signer and reporter are not owned and must outlive the disk.
    void StartBucket(bool resetSyncDatabases, VelmorLogger* logger, RateLimiterPair* rateLimiters,
                     S3RequestSigner* signer, BandwidthReporter* bandwidthReporter);
    void Shutdown();
    // newConfig is not owned; the old configuration stays the caller's.
    void Reconfigure(BucketConfig* newConfig);
    void Think(long now);
    bool IsActive();
    void UpdateLoginTicket();
    void UpdateVelmorServer();

    BucketConfig* GetBucketConfig() const { return m_BucketConfig; }
    BucketType GetBucketType() const { return m_BucketType; }
    CorvaneBase* GetCorvaneBase() const { return m_Disk; }
    CorvaneAPI* GetCorvane() const { return m_ActiveInterface; }
    bool IsStarted() const { return m_Started; }
    // A new listing from the disk object itself (not the write-back layer); the caller deletes it.
    DirectoryList* GetDirectoryListing(const char* path);

    // ---- Reports and cancelling (the caller deletes the reports)

    OperationReport* GetActiveOperationReport();
    OperationReport* GetPendingOperationReport();
    void CancelActiveOperation(int operationId);
    void CancelQueuedOperations();

    // ---- Caches and consistency

    void ExpireClearCache(CacheType cacheType, bool clear);
    void RunConsistencyCheck();
    void RestartKeyManager();
    // False when the old password is wrong; keys is not owned.
    bool ChangeBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFilenames,
                              VelmorArray<CStr, VNullMutex>* keys);
    CStr GetEncryptionKey();

    // ---- Sync control

    // The event stays the caller's.
    void SyncElement(SyncFileSystemEvent* event);
    void Resync();
    void CancelSync();
    void EnableAndResync();
    void DisableSync();
    bool IsSyncEnabled();
    ISyncManager* GetSyncManager() const { return m_SyncManager; }

    // ---- Drive (drive-mapping thread)

    bool IsDriveEnabled();
    // Virtual so that the manager's tests can stand in a mount that fails or hangs.
    virtual bool MapDrive();
    virtual void UnmapDrive();
    bool IsDriveMounted() const { return m_DriveMountHandle != nullptr; }

    // Held by the drive-mapping queue for each job of this disk manager, from queueing until the
    // job's MapDrive or UnmapDrive has returned (or the job was dropped). Any thread.
    class DriveJobReference {
    public:
        explicit DriveJobReference(BucketManager* bucketManager);
        ~DriveJobReference();
        DriveJobReference(const DriveJobReference&) = delete;
        DriveJobReference& operator=(const DriveJobReference&) = delete;

    private:
        BucketManager* m_BucketManager;
    };
    int GetDriveJobCount();
    // Waits until no drive job holds this disk manager: true then; false when timeoutMs (>= 0)
    // ran out first. A negative timeout waits without bound.
    bool WaitForDriveJobs(long timeoutMs);

    // ---- File-change notices

    // Registers with the disk's "bucketID" as cookie.
    void AddObserver(IObserver<FileChangeEvent, int>* observer);
    // Change-notice relay's thread.
    void OnRemoteFileChange(const FileChangeEvent& event);
    void ExpireClearCacheForDir(const char* path);
    void AddDirectoriesFlushedObserver(IObserver<VelmorStringArray, int>* observer);
    void RemoveDirectoriesFlushedObserver(IObserver<VelmorStringArray, int>* observer);
    // Nothing to do on this platform.
    void ClearNativeDriverCache() {}
    void NotifyExternalFileChange(const char*, const char*, FileSystemOperation) {}
    // "fchg-" and the lower-case hex MD5 of the bucket name followed by the access key.
    static CStr GetFileChangesChannelName(const BucketConfig* config);
    CStr GetFileChangesChannelName() const;

    // ---- The manager's job queries, per disk

    void EnableAllBackups(bool enable);
    bool IsAllBackupsEnabled();
    // False when a scheduled job was found (time, when not null, and name written); true when
    // none is scheduled (outputs untouched).
    bool GetNextBackupJobInfo(long* time, CStr& name);

    // ---- Backup jobs (BucketManagerJobs.cpp; manager's mutex)

    // Creates every configured backup job into GetBackupJobs(), in settings order.
    virtual void CreateBackupJobs();
    // Makes the job of the configuration's kind (not owned: it lies in the disk's settings),
    // starts it and appends it; a job whose Startup fails is deleted and the failure passed on.
    void CreateBackupJob(BackupJobConfig* config);
    // Adds the configuration to the disk (the disk owns it from then on) and creates its job; a
    // vault job on a disk without a vault creates the vault first. On failure the configuration
    // is removed and deleted and nothing of the job is left. Returns the new "backupJobID".
    int AddBackupJob(BackupJobConfig* config);
    // Shuts the job down and deletes it with its configuration; an unknown id does nothing.
    void RemoveBackupJob(int jobId);
    BackupJobBase* GetBackupJobByID(int jobId);
    // Job 0: every job.
    void RunBackup(int jobId);
    void CancelBackupRestore(int jobId);
    // False when no job has the id. events is not owned.
    bool StartBackupSearch(int jobId, BackupJobEvents* events, int notifyParam);
    // Takes the list in every outcome; false when no job has the list's job id.
    bool StartBackupCleanup(DeletedFileList* list);

    // ---- Vault engines (manager's mutex)

    // The engine of the vault: an open one whatever `open` says; else, with `open`, a new one
    // opened with the ownership check for the configured vault and without for any other. Null
    // without `open`. xNoBackupVaultConfigured for an empty GUID. An open that finds the vault
    // missing or foreign clears the configured vault and saves the settings.
    virtual BlockBackupManager* OpenBlockBackupManagerByGUID(const char* guid, bool open);
    // 1: reports the minor problem and queues an optimisation; 2: reports that support is
    // needed; other values: nothing.
    virtual void HandleBlockBackupValidationResult(int result);
    // Closes the engines of both GUIDs and opens the new vault taking it over (reported, not
    // thrown, when that fails).
    virtual void SwitchBackupVault(const CStr& oldGuid, const CStr& newGuid);
    // The open engine of the vault, or null; never opens.
    BlockBackupManager* GetBlockBackupManagerByGUID(const char* guid);
    // The engine's open progress (0 to 100), or -1 when none is found or opening fails. Opening
    // a vault other than the configured one that is no longer on the disk fails (-1) at once.
    int OpenBackupVaultForRestore(const char* guid, bool open);
    // Creates a vault with a fresh GUID and makes it the configured one (saved); nothing when a
    // vault is configured already.
    void CreateBackupVault();
    // Closes the vault's engine, forgets it as the configured vault and starts its deletion.
    void DeleteBackupVault(const char* guid);
    void ShutdownBackupManager(const char* guid);
    // A new list (the caller deletes it): the disk's vaults without those being deleted; empty
    // for the layouts without vaults.
    BackupVaultInfoList* GetBackupVaultList();
    // New lists and listings for the caller; empty when no engine is found.
    VelmorList<BackupInfo>* GetBackupList(const char* guid);
    DirectoryList* GetBackupDirectoryListing(const char* guid, int backupId, const char* path, bool includeDirectories,
                                             bool includeFiles);
    // False (outputs untouched) when no engine is found.
    bool GetBackupDirectorySize(const char* guid, int backupId, const char* path, bool includeSubdirs, int& fileCount,
                                long& totalSize);
    // True (nothing to collect) when the engine is not open.
    bool AsyncQueryBackupStats(const char* guid, bool startNewQuery, BackupStats& stats);
    // Takes the list in every outcome: the engine queues it, or it is deleted and
    // xMissingBackupVault thrown.
    void StartBlockBackupRestore(const char* guid, RestoreFileList* list);
    // Each open engine of the configured vault queues the work with its own copy of the jobs.
    bool StartBackupGarbageCollection();
    bool StartBackupOptimization();

    // IBackupVaultManager: called by the vault jobs (each start takes the settings copy).
    bool CheckBackupVaultOwnership() override;
    bool StartBlockBackup(const char* guid, BackupJobConfig* copy) override;
    bool StartBlockBackupSearch(const char* guid, BackupJobConfig* copy, BackupJobEvents* events,
                                int notifyParam) override;

    // A file-by-file restore of `list` (owned from here) on a new restore task, which joins the
    // restore tasks once it runs; when it cannot start, list and task are deleted.
    void StartLegacyRestore(RestoreFileList* list);

    // The task lists (each owns its tasks): backup jobs (BackupJobBase), restore tasks, vault
    // engines (BlockBackupManager), vault deletions.
    TaskList<ManagerTask>& GetBackupJobs() { return m_BackupJobs; }
    TaskList<ManagerTask>& GetRestoreTasks() { return m_RestoreTasks; }
    TaskList<ManagerTask>& GetVaultEngines() { return m_VaultEngines; }
    TaskList<ManagerTask>& GetVaultDeletions() { return m_VaultDeletions; }

    // A new, unconfigured disk object of the class that serves the layout; xAssertFailed
    // "Invalid online disk type" for any other value. The caller owns it.
    static CorvaneBase* NewDiskObject(BucketType type);

    // ---- Hooks

    // Process-wide; null restores the real sync manager. Set before disks start.
    static void SetSyncManagerFactory(SyncManagerFactory factory);
    // Null: VelmorOnlineCheck::IsOnlineNow.
    static void SetOnlineQueryForTesting(std::function<bool()> query);
    int64_t GetNextArchiveCleanupTime() const { return m_NextArchiveCleanup; }
    int64_t GetVaultOpenDueTime() const { return m_VaultOpenDue; }

protected:
    BucketManagerHost* GetHost() const { return m_Host; }

private:
    // Whether the disk lists a vault with this GUID (asks the disk).
    bool VaultIsOnDisk(const char* guid);
    CorvaneBase* RequireDisk();
    CorvaneAsync* RequireAsync();
    void ChooseActiveInterface();
    // Takes down what a failed StartBucket built, newest first; never throws.
    void UndoFailedStart(bool watching);
    void ThinkVaultEngines();
    // The immediate Internet check (the test hook's answer when one is set).
    static bool QueryOnlineNow();
    // A new engine that opens the vault in `mode` and then joins the vault engines; when the
    // open fails the engine is deleted and the failure passed on.
    BlockBackupManager* OpenNewEngine(const char* guid, int mode);
    // A new copy of the disk's backup-job settings, for a vault engine to own.
    VelmorList<BackupJobConfig, VNullMutex>* CopyBackupJobConfigs() const;
    // Takes the sync manager out of reach of the write-back layer's callback, which it may be in.
    ISyncManager* DetachSyncManager();
    void DriveJobAdded();
    void DriveJobEnded();
    void WaitForDriveJobsForTeardown();

    // Owns the disk stack once Shutdown has handed it over (see the head of this file).
    struct DiskKeeper;

    BucketManagerHost* m_Host;
    BucketConfig* m_BucketConfig;
    std::atomic<bool> m_ResyncAfterConsistencyCheck;
    void* m_DriveMountHandle;
    // The activity number of this disk's failed mounts (0: none reported yet); mapper thread.
    int m_DriveMapErrorActivity = 0;
    CStr m_MountedPath;
    CorvaneBase* m_Disk;
    CorvaneAsync* m_Async;
    CorvaneAPI* m_ActiveInterface;
    // Held by each mount of the disk and by this object while the disk runs; empty until handed
    // the disk stack.
    std::shared_ptr<DiskKeeper> m_DiskKeeper;
    ISyncManager* m_SyncManager;
    int64_t m_NextArchiveCleanup;
    int64_t m_VaultOpenDue;
    bool m_Started;
    BucketType m_BucketType;
    TaskList<ManagerTask> m_BackupJobs;
    TaskList<ManagerTask> m_RestoreTasks;
    TaskList<ManagerTask> m_VaultEngines;
    TaskList<ManagerTask> m_VaultDeletions;

    // Held while the pointer to the sync manager changes and while the write-back layer's thread
    // uses it.
    std::mutex m_SyncManagerLock;
    std::mutex m_DriveJobMutex;
    std::condition_variable m_DriveJobsEnded;
    int m_DriveJobCount;
};
