// BucketManager: life cycle, periodic work, reports and cancelling, caches, the drive and the
// file-change notices of one online disk. The backup-job and vault operations are in
// BucketManagerJobs.cpp.
#include "BucketManager.h"

#include <memory>
#include <mutex>
#include <utility>

#include "BackupJobBase.h"
#include "BlockBackupManager.h"
#include "BucketManagerHost.h"
#include "BucketNames.h"
#include "BucketSyncManager.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneAdv.h"
#include "CorvaneBindings.h"
#include "CorvaneCompat.h"
#include "CorvaneLegacy.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "ISyncManager.h"
#include "VelmorDebug.h"
#include "VelmorFuse.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

namespace {

// The function-local static is built on first use, so the hook works whatever the order of static
// initialisation. An empty factory makes StartBucket create a BucketSyncManager. The slot has no
// lock, so it has to be set before another thread can start a disk.
BucketManager::SyncManagerFactory& SyncManagerFactoryHook()
{
    static BucketManager::SyncManagerFactory factory;
    return factory;
}

std::function<bool()>& OnlineQueryHook()
{
    static std::function<bool()> query;
    return query;
}

bool IsOnlineNow()
{
    const std::function<bool()>& query = OnlineQueryHook();
    return query ? query() : VelmorOnlineCheck::Instance().IsOnlineNow(nullptr);
}

// Every walk over a task list holds the list's lock.
typedef VPolicyLock<VelmorList<ManagerTask, VFastMutex, 0>> TaskListLock;

}  // namespace

void BucketManager::SetSyncManagerFactory(SyncManagerFactory factory)
{
    SyncManagerFactoryHook() = std::move(factory);
}

// An empty function brings back VelmorOnlineCheck, because IsOnlineNow tests the stored query for
// emptiness at each call.
void BucketManager::SetOnlineQueryForTesting(std::function<bool()> query)
{
    OnlineQueryHook() = std::move(query);
}

bool BucketManager::QueryOnlineNow()
{
    return IsOnlineNow();
}

// Stores the configuration and host pointers only; the disk stack is made in StartBucket. Backup
// jobs use the keep-idle policy because Reconfigure finds them again by their ID, while restore
// tasks and vault deletions use the policy that deletes idle tasks on Think. Vault engines are
// kept too, and ThinkVaultEngines decides when they go.
BucketManager::BucketManager(BucketConfig* config, BucketManagerHost* host)
    : m_Host(host), m_BucketConfig(config), m_ResyncAfterConsistencyCheck(false), m_DriveMountHandle(nullptr),
      m_Disk(nullptr), m_Async(nullptr), m_ActiveInterface(nullptr), m_SyncManager(nullptr), m_NextArchiveCleanup(0),
      m_VaultOpenDue(0), m_Started(false), m_BucketType(BucketTypeV2S3), m_BackupJobs(KeepIdleTasks),
      m_RestoreTasks(DeleteIdleTasksOnThink), m_VaultEngines(KeepIdleTasks), m_VaultDeletions(DeleteIdleTasksOnThink),
      m_DriveJobCount(0)
{
}

BucketManager::~BucketManager()
{
    // A manager that did not shut the disk down (or whose Shutdown failed half-way) still must
    // not leave threads or a mount behind.
    if (m_Disk != nullptr && m_Host != nullptr) {
        // An exception must not leave a destructor. If Shutdown throws before it has taken over
        // the disk pointers, they are still set, and UndoFailedStart below releases what is left.
        // After a complete Shutdown that call finds nothing to release.
        try {
            Shutdown();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Failed to shut down online disk");
        }
    }
    UndoFailedStart(false);
    // A DriveJobReference touches this object when it ends.
    WaitForDriveJobs(-1);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

CorvaneBase* BucketManager::NewDiskObject(BucketType type)
{
    switch (type) {
    case BucketTypeCompatible:
        return new CorvaneCompat();
    case BucketTypeV1:
        return new CorvaneLegacy();
    case BucketTypeV2S3:
        return new CorvaneAdvS3();
    case BucketTypeV2LS:
        return new CorvaneAdvLS();
    case BucketTypeV2GS3:
        return new CorvaneAdvGS3();
    }
    // Each case above returns, so this is reached only by a value outside the listed types, for
    // instance a number cast to BucketType.
    CV_THROW(xAssertFailed, "Invalid online disk type");
}

// Builds the stack from the bottom up: disk object, write-back queue on top of it, backup jobs,
// active interface, sync manager and last the host's watch. Each object is stored in its member as
// soon as it exists, so that UndoFailedStart can find and release it when a later step throws. A
// new step that creates something has to be undone there as well.
void BucketManager::StartBucket(bool resetSyncDatabases, VelmorLogger* logger, RateLimiterPair* rateLimiters,
                                S3RequestSigner* signer, BandwidthReporter* bandwidthReporter)
{
    // One start per shut-down: a second start would overwrite the pointers of a running stack.
    // Both are null again after Shutdown or UndoFailedStart.
    CV_ASSERT(m_Disk == nullptr && m_Async == nullptr);
    CV_ASSERT(m_BucketConfig != nullptr && m_Host != nullptr);

    BucketType type = GetBucketTypeFromName(m_BucketConfig->bucketName.value.GetString(),
                                            m_BucketConfig->accessKey.value.GetString(),
                                            m_BucketConfig->accountType.Get());
    m_Disk = NewDiskObject(type);
    m_BucketType = type;

    bool watching = false;
    try {
        m_Disk->SetInitialConfiguration(m_BucketConfig, signer, bandwidthReporter);

        m_Async = new CorvaneAsync();
        m_Async->Init(m_Disk);
        m_Async->SetWatcher(this);

        m_Disk->SetVelmorLogger(logger);
        m_Disk->SetRateLimiter(rateLimiters);

        CreateBackupJobs();

        int64_t now = Now();
        // The next clean-up counts from the last one, wherever that ran before this start. With a
        // weekly interval, a last run ten days ago gives a time three days in the past, so it is
        // moved to a short delay after now; a last run two days ago stays due in five days.
        m_NextArchiveCleanup = m_Disk->GetLastArchiveCleanupTime() + kArchiveCleanupInterval;
        if (m_NextArchiveCleanup < now) {
            m_NextArchiveCleanup = now + kOverdueArchiveCleanupDelay;
        }
        // Only notes a due time; Think opens the vault later, so a vault that can't be opened does
        // not make the start fail. Zero means that no opening is due.
        if (m_BucketConfig->blockBackupGUID.value.NotEmpty()) {
            m_VaultOpenDue = now + kVaultOpenDelay;
        }

        // Has to follow the creation of m_Async, since the interface chosen may be that object.
        ChooseActiveInterface();

        const SyncManagerFactory& factory = SyncManagerFactoryHook();
        ISyncManager* syncManager =
            factory ? factory(this, m_Disk, m_Host) : new BucketSyncManager(this, m_Disk, m_Host);
        // With the null object in place, m_SyncManager is set for as long as the disk runs, even
        // when a factory returns nothing. The null checks elsewhere cover the time before the
        // start and after the sync manager was detached.
        if (syncManager == nullptr) {
            syncManager = new NullSyncManager();
        }
        {
            // OnConsistencyCheckComplete reads this pointer on another thread under the same lock.
            // Startup and the first sync run after the lock is released.
            std::lock_guard<std::mutex> lock(m_SyncManagerLock);
            m_SyncManager = syncManager;
        }
        m_SyncManager->Startup();
        m_SyncManager->SyncAllFolders(resetSyncDatabases);

        // Set first: a watch that fails half-way may have registered the disk already.
        watching = true;
        m_Host->StartWatchingCloudFsEvents(this);

        m_Started = true;
    } catch (CVException& e) {
        UndoFailedStart(watching);
        CV_RETHROW(e);
    } catch (...) {
        // Exceptions of other types, such as std::bad_alloc, need the same clean-up; a plain throw
        // passes them on unchanged.
        UndoFailedStart(watching);
        throw;
    }
}

// The disk stack a drive outlived its stop with; deleted with the last mount that holds it (on
// that mount's loop thread, or in Shutdown when the drive ended meanwhile).
struct BucketManager::DiskKeeper {
    // The write-back queue was initialised with the disk and has to go first. Members are
    // destroyed in reverse order of declaration, which would delete the disk before the queue,
    // hence the explicit reset. Both pointers are empty unless Shutdown handed the stack over, so
    // a keeper dropped in ordinary running does nothing here.
    ~DiskKeeper()
    {
        async.reset();
        if (disk != nullptr) {
            try {
                disk->Shutdown();
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Failed to shut down online disk");
            }
        }
    }

    std::unique_ptr<CorvaneAsync> async;  // already shut down
    std::unique_ptr<CorvaneBase> disk;
};

// Takes down whatever exists, so it serves a start that stopped at any step as well as the
// destructor. Failures of the watch, the sync manager, the queue and the disk are logged, and the
// next step still runs. The parameter tells whether the host may have registered this disk.
void BucketManager::UndoFailedStart(bool watching)
{
    m_Started = false;
    if (watching && m_Host != nullptr) {
        try {
            m_Host->StopWatchingCloudFsEvents(this);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Failed to stop watching online disk");
        }
    }
    // The sync manager, the jobs and the engines all hold the disk object: they go before it.
    if (m_SyncManager != nullptr) {
        std::unique_ptr<ISyncManager> syncManager(DetachSyncManager());
        try {
            syncManager->Shutdown();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Failed to shut down sync manager");
        }
    }
    m_BackupJobs.ShutdownTasks(false);
    m_RestoreTasks.ShutdownTasks(false);
    m_VaultEngines.ShutdownTasks(false);
    m_VaultDeletions.ShutdownTasks(false);
    m_ActiveInterface = nullptr;
    m_NextArchiveCleanup = 0;
    m_VaultOpenDue = 0;
    m_ResyncAfterConsistencyCheck = false;

    if (m_Async != nullptr) {
        // Ownership moves to a local and the member is cleared before the shut-down call: the
        // object is freed even if the call throws, and a repeated call finds null. The disk below
        // is handled the same way.
        std::unique_ptr<CorvaneAsync> async(m_Async);
        m_Async = nullptr;
        try {
            async->Shutdown();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Failed to shut down write-back queue");
        }
        async->SetWatcher(nullptr);
    }
    if (m_Disk != nullptr) {
        std::unique_ptr<CorvaneBase> disk(m_Disk);
        m_Disk = nullptr;
        try {
            disk->Shutdown();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Failed to shut down online disk");
        }
    }
}

// Stops the sources of new work first (watch, sync, tasks, drive) and then the queue and the disk
// they use. Needs a started disk. Unlike UndoFailedStart it reports failures to the caller, and an
// early one leaves m_Disk set, so that the destructor takes up the rest.
void BucketManager::Shutdown()
{
    CV_ASSERT(m_Disk != nullptr);
    CV_ASSERT(m_Host != nullptr);

    m_Started = false;
    m_Host->StopWatchingCloudFsEvents(this);

    if (m_SyncManager != nullptr) {
        std::unique_ptr<ISyncManager> syncManager(DetachSyncManager());
        syncManager->Shutdown();
    }

    m_BackupJobs.ShutdownTasks(false);
    m_RestoreTasks.ShutdownTasks(false);
    m_VaultEngines.ShutdownTasks(false);
    m_VaultDeletions.ShutdownTasks(false);

    // A drive job still running uses the active interface: the disk stack stays until it ends,
    // and a mount it completed late is taken down before the disk goes.
    WaitForDriveJobsForTeardown();
    // UnmapDrive logs a failure instead of throwing it, so the shut-down goes on with the drive
    // still mounted. The keeper's use count below then decides what happens to the disk stack.
    if (m_DriveMountHandle != nullptr) {
        BucketManager::UnmapDrive();
    }

    // Both objects go even when one of the shut-downs fails.
    std::unique_ptr<CorvaneAsync> async(m_Async);
    std::unique_ptr<CorvaneBase> disk(m_Disk);
    // Moving the keeper out leaves the member empty, so a drive mounted after a new start gets a
    // keeper of its own and not the one that holds this stack.
    std::shared_ptr<DiskKeeper> keeper = std::move(m_DiskKeeper);
    m_Async = nullptr;
    m_Disk = nullptr;
    m_ActiveInterface = nullptr;
    m_DriveMountHandle = nullptr;
    m_NextArchiveCleanup = 0;
    m_VaultOpenDue = 0;
    m_ResyncAfterConsistencyCheck = false;
    // A failure of the queue is kept until the disk has been dealt with and is rethrown at the
    // end; throwing at once would skip the disk's own shut-down.
    std::unique_ptr<CVException> queueFailure;
    if (async) {
        // The queue stops now in every case; a drive still running only reads through it or
        // adds to its database.
        async->SetWatcher(nullptr);
        try {
            async->Shutdown();
        } catch (CVException& e) {
            queueFailure.reset(new CVException(e));
        }
    }
    // Only mounts share the keeper, and they only let go of it: a count above one means a drive
    // still runs a request inside the disk. The stack goes when the last one ends.
    if (keeper != nullptr && keeper.use_count() > 1) {
        VELMOR_DEBUG_PRINT(1, "The online disk %s stays open until its drive has ended",
                           m_BucketConfig->bucketName.value.GetString());
        keeper->async = std::move(async);
        keeper->disk = std::move(disk);
    } else {
        disk->Shutdown();
    }
    if (queueFailure != nullptr) {
        CV_RETHROW(*queueFailure);
    }
}

// Applies new settings without rebuilding the disk or its queue. Sync and the host's watch are
// stopped around the change and started again after it. The new configuration is stored by pointer
// and must outlive its use here; the old one must stay valid until this returns, because the vault
// switch and the sync manager compare against it.
void BucketManager::Reconfigure(BucketConfig* newConfig)
{
    CV_ASSERT(m_Host != nullptr);
    CV_ASSERT(newConfig != nullptr);
    CorvaneBase* disk = RequireDisk();

    m_Started = false;
    if (m_SyncManager != nullptr) {
        m_SyncManager->Shutdown();
    }
    m_Host->StopWatchingCloudFsEvents(this);

    BucketConfig* oldConfig = m_BucketConfig;
    m_BucketConfig = newConfig;
    disk->Reconfigure(newConfig);

    if (newConfig->blockBackupGUID.Modified()) {
        SwitchBackupVault(oldConfig->blockBackupGUID.value, newConfig->blockBackupGUID.value);
    }

    {
        // Jobs are matched by backup job ID, not by position, so a reordered list still reaches
        // the right jobs. A configuration without a matching job is passed over in this loop.
        TaskListLock lock(m_BackupJobs);
        for (BackupJobConfig* jobConfig = newConfig->backupJobs.BeginIteration(); jobConfig != nullptr;
             jobConfig = newConfig->backupJobs.NextItem(jobConfig)) {
            for (ManagerTask* task = m_BackupJobs.GetFirst(); task != nullptr; task = task->m_Next[0]) {
                BackupJobBase* job = static_cast<BackupJobBase*>(task);
                if (job->GetConfig() != nullptr && job->GetConfig()->backupJobID.value == jobConfig->backupJobID.value) {
                    job->Reconfigure(jobConfig);
                    break;
                }
            }
        }
    }

    // The setting for asynchronous operations may have changed, so the choice is made again before
    // sync starts.
    ChooseActiveInterface();

    if (m_SyncManager != nullptr) {
        m_SyncManager->Reconfigure(oldConfig, newConfig);
        m_SyncManager->Startup();
    }
    m_Host->StartWatchingCloudFsEvents(this);
    m_Started = true;
}

// The setting only selects the path of ordinary operations. The queue object exists either way,
// and the archive clean-up and the consistency check go through it even when the active interface
// is the disk itself.
void BucketManager::ChooseActiveInterface()
{
    if (m_BucketConfig->asyncOperations.value && m_Async != nullptr) {
        m_ActiveInterface = m_Async;
    } else {
        m_ActiveInterface = m_Disk;
    }
}

// The manager's periodic call. Its argument is compared with due times computed from Now(), so it
// has to come from the same clock. The clean-up, the vault opening and the engines each catch
// their own CVException, so that a failure in one does not keep the next from running.
void BucketManager::Think(long now)
{
    m_BackupJobs.Think(now);
    m_RestoreTasks.Think(now);
    m_VaultDeletions.Think(now);

    // While offline the due time stays in the past, so the first call after the connection returns
    // queues the clean-up. Due at 1000 and offline at 1000, nothing changes; online at 1060, it is
    // queued and the next one is due at 1060 plus the interval.
    if (m_NextArchiveCleanup > 0 && now >= m_NextArchiveCleanup && m_Async != nullptr && IsOnlineNow()) {
        m_NextArchiveCleanup = now + kArchiveCleanupInterval;
        try {
            m_Async->RunArchiveCleanup(-1);
        } catch (CVException& e) {
            // Tried again in half an hour rather than a week later.
            m_NextArchiveCleanup = now + kOverdueArchiveCleanupDelay;
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to queue the archive cleanup");
        }
    }

    if (m_VaultOpenDue > 0 && m_VaultOpenDue < now) {
        if (m_BucketConfig->blockBackupGUID.value.NotEmpty()) {
            try {
                OpenBlockBackupManagerByGUID(m_BucketConfig->blockBackupGUID.value.GetString(), true);
                // The stored validation result is handled once and then set to 0. If the opening
                // or the handling throws, the reset is skipped and the result stays in the
                // configuration.
                int result = m_BucketConfig->lastBackupValidationResult.value;
                HandleBlockBackupValidationResult(result);
                m_BucketConfig->lastBackupValidationResult.Set(0);
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to open Backup Vault");
            }
        }
        // One attempt per start: the due time is cleared whether the vault opened, failed to open
        // or is no longer configured.
        m_VaultOpenDue = 0;
    }

    try {
        ThinkVaultEngines();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to queue a Backup Vault operation");
    }
}

// Retires vault engines and queues upkeep for the configured vault, all under the list's lock. An
// engine whose open progress is -1 is shut down even when its vault is the configured one. Engines
// of other vaults stay until they have been idle beyond the limit.
void BucketManager::ThinkVaultEngines()
{
    const CStr configured = m_BucketConfig->blockBackupGUID.value;
    TaskListLock lock(m_VaultEngines);
    ManagerTask* next = nullptr;
    for (ManagerTask* task = m_VaultEngines.GetFirst(); task != nullptr; task = next) {
        // Read before the task is touched, because the walk must not depend on a task after
        // ShutdownTask was called for it.
        next = task->m_Next[0];
        BlockBackupManager* engine = static_cast<BlockBackupManager*>(task);
        if (engine->GetOpenProgress() == -1) {
            m_VaultEngines.ShutdownTask(task);
            continue;
        }
        // With no vault configured no engine matches, and they all fall under the idle limit.
        bool isConfigured = configured.NotEmpty() && engine->GetBackupGUID() == configured;
        if (isConfigured) {
            if (engine->CheckCleanupChunkValidationNeeded()) {
                engine->QueueCleanupChunkValidationOperation(engine->GetBackupGUID());
            }
            if (engine->CheckGarbageCollectionNeeded()) {
                engine->QueueGarbageCollectionOperation(CopyBackupJobConfigs());
            }
        } else if (engine->GetIdleTime() > kForeignVaultIdleLimit) {
            m_VaultEngines.ShutdownTask(task);
        }
    }
}

bool BucketManager::IsActive()
{
    if (m_Disk != nullptr && m_Disk->IsActive()) {
        return true;
    }
    return m_BackupJobs.IsActive() || m_RestoreTasks.IsActive() || m_VaultDeletions.IsActive() ||
           m_VaultEngines.IsActive();
}

void BucketManager::UpdateLoginTicket()
{
    RequireDisk()->UpdateLoginTicket();
}

void BucketManager::UpdateVelmorServer()
{
    RequireDisk()->UpdateVelmorServer();
}

DirectoryList* BucketManager::GetDirectoryListing(const char* path)
{
    bool found = false;
    return RequireDisk()->GetDirectoryListing(path, &found);
}

// Gives methods that need a running disk an assertion exception instead of a null pointer. Methods
// that may be called on a stopped disk, such as IsActive and OnRemoteFileChange, test m_Disk
// themselves.
CorvaneBase* BucketManager::RequireDisk()
{
    CV_ASSERT(m_Disk != nullptr);
    return m_Disk;
}

CorvaneAsync* BucketManager::RequireAsync()
{
    CV_ASSERT(m_Async != nullptr);
    return m_Async;
}

// ---------------------------------------------------------------------------------------------
// Reports and cancelling

OperationReport* BucketManager::GetActiveOperationReport()
{
    // The disk creates the report, and the task lists and the sync manager then add to the same
    // object. The smart pointer frees it if one of them throws; on success the caller owns it.
    std::unique_ptr<OperationReport> report(RequireDisk()->GetOperationReport(nullptr));
    m_BackupJobs.GetActiveOperationReport(report.get());
    m_RestoreTasks.GetActiveOperationReport(report.get());
    m_VaultEngines.GetActiveOperationReport(report.get());
    m_VaultDeletions.GetActiveOperationReport(report.get());
    if (m_SyncManager != nullptr) {
        m_SyncManager->GetActiveOperation(report.get());
    }
    return report.release();
}

OperationReport* BucketManager::GetPendingOperationReport()
{
    std::unique_ptr<OperationReport> report(RequireAsync()->GetOperationReport(nullptr));
    m_VaultEngines.GetPendingOperationReport(report.get());
    return report.release();
}

// The id is not looked up first: each source of operations is told of it in turn. Requiring the
// disk at the top means that on a stopped disk the call fails before anything is cancelled.
void BucketManager::CancelActiveOperation(int operationId)
{
    CorvaneBase* disk = RequireDisk();
    m_BackupJobs.CancelActiveOperation(operationId);
    m_RestoreTasks.CancelActiveOperation(operationId);
    m_VaultEngines.CancelActiveOperation(operationId);
    if (m_SyncManager != nullptr) {
        m_SyncManager->CancelActiveOperation(operationId);
    }
    m_VaultDeletions.CancelActiveOperation(operationId);
    disk->CancelActiveOperation(operationId);
}

void BucketManager::CancelQueuedOperations()
{
    RequireAsync()->CancelQueuedOperations();
}

// ---------------------------------------------------------------------------------------------
// Caches and consistency

void BucketManager::ExpireClearCache(CacheType cacheType, bool clear)
{
    // Clearing and expiring are separate calls on the disk. For ctAllCaches with clear set, both
    // conditions hold, so the directory cache and the file cache are cleared; ctFileCache without
    // clear only expires the file cache. A sync of all folders follows in each case, without
    // resetting the sync databases.
    CorvaneBase* disk = RequireDisk();
    if (cacheType == ctAllCaches || cacheType == ctDirectoryCache) {
        if (clear) {
            disk->ClearDirectoryCache();
        } else {
            disk->ExpireDirectoryCache();
        }
    }
    if (cacheType == ctAllCaches || cacheType == ctFileCache) {
        if (clear) {
            disk->ClearFileCache();
        } else {
            disk->ExpireFileCache();
        }
    }
    if (m_SyncManager != nullptr) {
        m_SyncManager->SyncAllFolders(false);
    }
}

void BucketManager::RunConsistencyCheck()
{
    CorvaneAsync* async = RequireAsync();
    // Records whether this call turned sync off. If a check is already under way, sync is off and
    // this stays false, so a failure of the second call does not turn sync on in the middle of the
    // first check.
    bool disabledHere = false;
    if (m_SyncManager != nullptr && m_SyncManager->IsSyncEnabled()) {
        // Raised before the check is queued: the check may end on another thread before this
        // method returns, and its completion has to find the flag.
        m_ResyncAfterConsistencyCheck = true;
        disabledHere = true;
        m_SyncManager->DisableSync();
    }
    try {
        async->RunConsistencyCheck();
    } catch (CVException& e) {
        // No check will end to turn sync back on.
        if (disabledHere) {
            m_ResyncAfterConsistencyCheck = false;
            m_SyncManager->EnableAndResync();
        }
        CV_RETHROW(e);
    }
}

void BucketManager::OnConsistencyCheckComplete()
{
    // The write-back layer's thread: the sync manager may be going away on the manager's.
    std::lock_guard<std::mutex> lock(m_SyncManagerLock);
    // The exchange reads and clears the flag in one step, so one completion turns sync back on and
    // a further one does nothing. Sync that was off before the check stays off.
    if (m_ResyncAfterConsistencyCheck.exchange(false) && m_SyncManager != nullptr) {
        m_SyncManager->EnableAndResync();
    }
}

// Passes ownership to the caller. Taking the lock waits for a completion callback that is using
// the sync manager, and later callbacks see null. Callers shut the object down after the lock is
// released, so a callback waiting for the lock can't hold that up.
ISyncManager* BucketManager::DetachSyncManager()
{
    std::lock_guard<std::mutex> lock(m_SyncManagerLock);
    ISyncManager* syncManager = m_SyncManager;
    m_SyncManager = nullptr;
    return syncManager;
}

void BucketManager::RestartKeyManager()
{
    CorvaneBulk* disk = dynamic_cast<CorvaneBulk*>(RequireDisk());
    CV_ASSERT(disk != nullptr);
    disk->SetupKeyManager();
}

// Works for the three V2 disk types only; with another type, or before the start, the pointer
// stays null and the assertion throws. Returns false just for a wrong password, found anywhere in
// the chain of nested exceptions, and rethrows other failures.
bool BucketManager::ChangeBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFilenames,
                                         VelmorArray<CStr, VNullMutex>* keys)
{
    CorvaneAdv* disk = nullptr;
    if (m_BucketType == BucketTypeV2S3 || m_BucketType == BucketTypeV2LS || m_BucketType == BucketTypeV2GS3) {
        disk = dynamic_cast<CorvaneAdv*>(m_Disk);
    }
    CV_ASSERT(disk != nullptr);
    try {
        if (keys != nullptr) {
            VelmorStringArray extraKeys(*keys);
            disk->SetBucketPassword(oldPassword, newPassword, encryptFilenames, &extraKeys);
        } else {
            disk->SetBucketPassword(oldPassword, newPassword, encryptFilenames, nullptr);
        }
    } catch (CVException& e) {
        if (e.HasNestedException(xIncorrectBucketPassword)) {
            return false;
        }
        CV_RETHROW(e);
    }
    return true;
}

CStr BucketManager::GetEncryptionKey()
{
    return m_Disk != nullptr ? m_Disk->GetEncryptionKey() : CStr();
}

// ---------------------------------------------------------------------------------------------
// Sync control

void BucketManager::SyncElement(SyncFileSystemEvent* event)
{
    if (m_SyncManager != nullptr) {
        m_SyncManager->OnEvent(event);
    }
}

// Like the other sync controls here, does nothing when there is no sync manager, where methods
// built on RequireDisk would throw.
void BucketManager::Resync()
{
    if (m_SyncManager != nullptr) {
        m_SyncManager->Resync();
    }
}

void BucketManager::CancelSync()
{
    if (m_SyncManager != nullptr) {
        m_SyncManager->CancelSync();
    }
}

void BucketManager::EnableAndResync()
{
    if (m_SyncManager != nullptr) {
        m_SyncManager->EnableAndResync();
    }
}

void BucketManager::DisableSync()
{
    if (m_SyncManager != nullptr) {
        m_SyncManager->DisableSync();
    }
}

bool BucketManager::IsSyncEnabled()
{
    return m_SyncManager != nullptr && m_SyncManager->IsSyncEnabled();
}

// ---------------------------------------------------------------------------------------------
// Drive

bool BucketManager::IsDriveEnabled()
{
    return m_BucketConfig != nullptr && m_BucketConfig->networkDrive.IsEnabled(GetPlatform());
}

// Returns true only with the drive mounted. A CVException is reported here and becomes false, so
// callers need no handler for a failed mount.
bool BucketManager::MapDrive()
{
    if (!IsDriveEnabled()) {
        return false;
    }
    CStr mountPath = m_BucketConfig->networkDrive.Get(GetPlatform());
    try {
        // A second mount would lose the handle of the first and leave it serving forever.
        if (m_DriveMountHandle != nullptr) {
            BucketManager::UnmapDrive();
            // UnmapDrive reports failure only through the handle, which it leaves set.
            if (m_DriveMountHandle != nullptr) {
                CV_THROW(xDriveMapFailed, "The earlier network drive of this online disk is still mounted");
            }
        }
        CV_ASSERT(m_ActiveInterface != nullptr);
        GlobalConfig* settings = m_Host != nullptr ? m_Host->GetActiveSettings() : nullptr;
        CV_ASSERT(settings != nullptr);
        // Repeated mounts of one run share this keeper. Mount receives a reference to it, which is
        // what Shutdown counts to learn whether a drive is still busy.
        if (m_DiskKeeper == nullptr) {
            m_DiskKeeper = std::make_shared<DiskKeeper>();
        }
        cv::fuse::Mount(mountPath.GetString(), settings->ServiceCacheDirectory().GetString(), m_ActiveInterface,
                        &m_DriveMountHandle, m_BucketConfig->linuxAllowOthers.value, m_DiskKeeper);
        // Remembered for the unmount message, since the configured path may have changed by then.
        m_MountedPath = mountPath;
        CStr line("Corvane volume mounted: ");
        line += mountPath;
        NotifySysLog(line.GetString());
        // An earlier try's failure no longer applies: the monitors' error lists and the
        // service's status line let it go.
        if (m_DriveMapErrorActivity != 0) {
            ExternClearException(m_DriveMapErrorActivity);
        }
        return true;
    } catch (CVException& e) {
        // An error a user must act on (the drive is the disk as the user sees it), reported at
        // every debug level, headed by the cause rather than an internal code.
        CStr cause;
        // Later entries overwrite earlier ones, so the innermost text that is not empty wins.
        // Details "mount failed", then empty, then "permission denied" give "permission denied";
        // if only the outermost has details, those are used.
        for (const CVException* current = &e; current != nullptr; current = current->nestedException) {
            if (current->errorDetails.NotEmpty()) {
                cause = current->errorDetails;
            }
        }
        cause.AllTrim(" \r\n");
        CStr name;
        // Failing to get the display name must not replace the report of the mount failure, so the
        // bucket name stands in.
        try {
            name = m_BucketConfig->GetDisplayName();
        } catch (const CVException&) {
            name = m_BucketConfig->bucketName.value;
        }
        CStr text;
        text.Format("The drive of the online disk \"%s\" was not mounted: %s", name.GetString(),
                    cause.IsEmpty() ? static_cast<const char*>(e.codeString) : cause.GetString());
        // One activity per disk: a monitor told of it again (one that connects later) lists it once.
        if (m_DriveMapErrorActivity == 0) {
            m_DriveMapErrorActivity = CVException::AllocateExceptionActivityID();
        }
        e.exceptionActivityID = m_DriveMapErrorActivity;
        VELMOR_DEBUG_EXCEPTION(1, ExceptionError, e, "%s", text.GetString());
        return false;
    }
}

// The handle is cleared only after Unmount succeeded. On failure it stays set, so a later call can
// try again and MapDrive knows not to mount a second time.
void BucketManager::UnmapDrive()
{
    if (m_DriveMountHandle == nullptr) {
        return;
    }
    try {
        cv::fuse::Unmount(m_DriveMountHandle);
        m_DriveMountHandle = nullptr;
        CStr line("Corvane volume unmounted: ");
        line += m_MountedPath;
        NotifySysLog(line.GetString());
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to unmount volume");
    }
}

// Counts a drive job for the lifetime of this object. The manager must outlive it, which the wait
// in the manager's destructor ensures for references already taken.
BucketManager::DriveJobReference::DriveJobReference(BucketManager* bucketManager) : m_BucketManager(bucketManager)
{
    m_BucketManager->DriveJobAdded();
}

BucketManager::DriveJobReference::~DriveJobReference()
{
    m_BucketManager->DriveJobEnded();
}

void BucketManager::DriveJobAdded()
{
    std::lock_guard<std::mutex> lock(m_DriveJobMutex);
    ++m_DriveJobCount;
}

void BucketManager::DriveJobEnded()
{
    std::lock_guard<std::mutex> lock(m_DriveJobMutex);
    // Notifies with the mutex held: the waiter may be the destructor, which destroys the condition
    // variable once it sees a count of zero, and it can't see that before this lock is released.
    if (--m_DriveJobCount == 0) {
        m_DriveJobsEnded.notify_all();
    }
}

int BucketManager::GetDriveJobCount()
{
    std::lock_guard<std::mutex> lock(m_DriveJobMutex);
    return m_DriveJobCount;
}

// A negative timeout waits without limit and returns true. Otherwise the result tells whether the
// jobs ended in time: 500 with a job that runs for two seconds returns false after about half a
// second, and 0 just tests the count.
bool BucketManager::WaitForDriveJobs(long timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_DriveJobMutex);
    if (timeoutMs < 0) {
        m_DriveJobsEnded.wait(lock, [this] { return m_DriveJobCount == 0; });
        return true;
    }
    return m_DriveJobsEnded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [this] { return m_DriveJobCount == 0; });
}

void BucketManager::WaitForDriveJobsForTeardown()
{
    if (GetDriveJobCount() > 0) {
        VELMOR_DEBUG_PRINT(1, "Waiting for the network drive job of %s to end before shutting the disk down",
                           m_BucketConfig->bucketName.value.GetString());
        WaitForDriveJobs(-1);
    }
}

// ---------------------------------------------------------------------------------------------
// File-change notices

void BucketManager::AddObserver(IObserver<FileChangeEvent, int>* observer, int cookie)
{
    RequireDisk()->AddObserver(observer, cookie);
}

// Uses the bucket ID as the cookie, so that one observer registered with several disks can tell
// them apart.
void BucketManager::AddObserver(IObserver<FileChangeEvent, int>* observer)
{
    AddObserver(observer, m_BucketConfig->bucketID.value);
}

void BucketManager::RemoveObserver(IObserver<FileChangeEvent, int>* observer)
{
    RequireDisk()->RemoveObserver(observer);
}

void BucketManager::OnRemoteFileChange(const FileChangeEvent& event)
{
    // The relay's thread may bring a notice for a disk that is not running (yet or any more):
    // there is nothing cached to drop and nobody to tell.
    CorvaneBase* disk = m_Disk;
    if (disk == nullptr) {
        VELMOR_DEBUG_PRINT(4, "Change notice for %s ignored: the online disk is not running",
                           event.path.GetString());
        return;
    }
    // The listing is expired before the observers hear of the change, so an observer that reads
    // the directory in response does not get the outdated one.
    disk->ExpireClearCacheForFileChange(event);
    disk->NotifyObservers(event);
}

// Expires the cached listing as for a remote folder change but, unlike OnRemoteFileChange, does
// not notify the observers.
void BucketManager::ExpireClearCacheForDir(const char* path)
{
    RequireDisk()->ExpireClearCacheForFileChange(FileChangeEvent(path, nullptr, fseFolder, fsoChanged, fcsRemote));
}

void BucketManager::AddDirectoriesFlushedObserver(IObserver<VelmorStringArray, int>* observer)
{
    RequireDisk()->AddDirectoriesFlushedObserver(observer, m_BucketConfig->bucketID.value);
}

void BucketManager::RemoveDirectoriesFlushedObserver(IObserver<VelmorStringArray, int>* observer)
{
    RequireDisk()->RemoveDirectoriesFlushedObserver(observer);
}

// The name depends only on the bucket name and the access key, so clients configured with the same
// pair meet on one channel. For "photos" and "KEY1" the text hashed is "photosKEY1", and the
// digest follows the prefix. A client that built the text differently would listen on another
// channel and miss the notices.
CStr BucketManager::GetFileChangesChannelName(const BucketConfig* config)
{
    CV_ASSERT(config != nullptr);
    CStr text(config->bucketName.value);
    text += config->accessKey.value;
    CStr digest;
    CalculateHashString(text, digest);
    CStr name("fchg-");
    name += digest;
    return name;
}

CStr BucketManager::GetFileChangesChannelName() const
{
    return GetFileChangesChannelName(m_BucketConfig);
}
