// BucketManager: the disk's backup jobs and vault engines: creating, adding, removing and running
// jobs; opening, creating, switching and deleting vaults and deciding their ownership; routing
// the manager's backup, restore, search, cleanup and statistics requests to the job or engine
// concerned; the manager's job queries.
//
// Vault engines. An engine is opened on demand (a restore, a listing, a vault job's run, the
// first Think after start) and joins the vault engines only once OpenBackup has returned, so the
// list never holds an engine whose open threw. An engine whose download or verification fails
// later (open progress -1) is removed by Think. Settings that name a vault that is missing or
// registered to another computer are cleared on the first open that finds it, so that later
// starts do not try again.
//
// Everything here runs under the manager's mutex; the vault jobs call the IBackupVaultManager
// operations from Think, which holds it too.
#include "BucketManager.h"

#include <cctype>
#include <memory>

#include "BackupInfo.h"
#include "BackupJobBase.h"
#include "BackupOperation.h"
#include "BackupVaultInfo.h"
#include "BlockBackupJob.h"
#include "BlockBackupManager.h"
#include "BucketManagerHost.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "DeleteBackupVaultTask.h"
#include "DeletedFileList.h"
#include "DirectoryList.h"
#include "RestoreFileList.h"
#include "RestoreTask.h"
#include "SimpleBackupJob.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"

namespace {

// Holds a task list's own lock for the life of a scope. The loops below follow the m_Next[0] links
// by hand, so the lock has to span the whole walk.
typedef VPolicyLock<VelmorList<ManagerTask, VFastMutex, 0>> TaskListLock;

// Tells the two failures that make the configured GUID useless from the rest. A lost connection,
// for example, gives false, so a passing outage does not make the disk forget its vault.
bool IsVaultMissingOrForeign(const CVException& e)
{
    return e.code == xBackupVaultMismatch || e.code == xMissingBackupVault;
}

// Vault GUIDs name objects on the disk and files in the cache folder: a deletion accepts only
// letters, digits and "-", so that no GUID from outside can widen the prefixes it deletes under.
void RequirePlainVaultGUID(const char* guid)
{
    // Null and empty start out as not plain, so the loop, which runs only while plain holds, does
    // not read through a null pointer. "ab-12" passes to its end; "ab/12" stops at the slash and
    // is refused.
    bool plain = guid != nullptr && *guid != '\0';
    for (const char* c = guid; plain && *c != '\0'; ++c) {
        // The cast matters: isalnum is undefined for negative values, which a plain char gives for
        // bytes above 127.
        plain = isalnum(static_cast<unsigned char>(*c)) || *c == '-';
    }
    if (!plain) {
        CV_THROW_FORMAT(xInvalidFilename, "\"%s\" is not the name of a backup vault.", guid != nullptr ? guid : "");
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Backup jobs

void BucketManager::CreateBackupJobs()
{
    // A job that fails to start ends the loop with its exception: the jobs before it stay in the
    // list, and those after it are not created.
    for (BackupJobConfig* job = m_BucketConfig->backupJobs.BeginIteration(); job != nullptr;
         job = m_BucketConfig->backupJobs.NextItem(job)) {
        CreateBackupJob(job);
    }
}

// The job joins m_BackupJobs as the last step, once Startup has returned, so the code that walks
// the list does not meet a job that failed to start. Until then the unique_ptr owns it.
void BucketManager::CreateBackupJob(BackupJobConfig* config)
{
    CV_ASSERT(config != nullptr);
    CorvaneBase* disk = RequireDisk();
    std::unique_ptr<BackupJobBase> job;
    switch (static_cast<int>(config->backupJobType.Get())) {
    case BackupJobTypeFileByFile:
        job.reset(new SimpleBackupJob(disk, config));
        break;
    case BackupJobTypeVault:
        // A vault job also gets this object, as its IBackupVaultManager: it does not open engines
        // itself but asks for ownership checks, backups and searches through that interface.
        job.reset(new BlockBackupJob(disk, config, this));
        break;
    default:
        CV_THROW(xAssertFailed, "Unknown backupJobType");
    }
    try {
        job->Startup();
    } catch (CVException& e) {
        // Startup may have got part of the way, so the job is shut down before the unique_ptr
        // deletes it during the rethrow.
        job->Shutdown();
        CV_RETHROW(e);
    }
    m_BackupJobs.PutRear(job.release());
}

// Ownership of the configuration moves in two steps. Until it joins the disk's settings the
// unique_ptr deletes it on a failure, such as no disk object; afterwards the catch block must take
// it out of the settings and delete it. The raw pointer stays valid across the handover and is
// used to the end.
int BucketManager::AddBackupJob(BackupJobConfig* config)
{
    CV_ASSERT(config != nullptr);
    std::unique_ptr<BackupJobConfig> owned(config);
    RequireDisk();
    // Without the backup and restore privileges the job is still added, but with snapshots
    // switched off in its settings.
    if (!EnsureBackupAndRestorePrivileges()) {
        config->useSnapshots.Set(false);
    }
    m_BucketConfig->AddBackupJobConfig(owned.release());
    try {
        // The vault has to exist before its job is created. When the job then fails to start, the
        // new vault stays configured, and a later vault job uses it instead of creating another.
        if (config->backupJobType.Get() == BackupJobTypeVault && m_BucketConfig->blockBackupGUID.value.IsEmpty()) {
            CreateBackupVault();
        }
        CreateBackupJob(config);
    } catch (CVException& e) {
        // Removal from the list comes before the delete, so that the settings do not keep a
        // pointer to freed memory.
        m_BucketConfig->backupJobs.Remove(config);
        delete config;
        CV_RETHROW(e);
    }
    return config->backupJobID.value;
}

void BucketManager::RemoveBackupJob(int jobId)
{
    BackupJobBase* job = GetBackupJobByID(jobId);
    if (job == nullptr) {
        return;
    }
    // Read before the shutdown, because ShutdownTask deletes the job. The configuration is deleted
    // after it, since the job refers to its configuration until it is gone.
    BackupJobConfig* config = job->GetConfig();
    m_BackupJobs.ShutdownTask(job);
    if (config != nullptr) {
        m_BucketConfig->backupJobs.Remove(config);
        delete config;
    }
}

// The list lock covers the search alone. Once the pointer is returned, it is the manager's mutex,
// which RemoveBackupJob also runs under, that keeps the job from being deleted while the caller
// uses it. Jobs without a configuration are passed over.
BackupJobBase* BucketManager::GetBackupJobByID(int jobId)
{
    TaskListLock lock(m_BackupJobs);
    for (ManagerTask* task = m_BackupJobs.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        BackupJobBase* job = static_cast<BackupJobBase*>(task);
        if (job->GetConfig() != nullptr && job->GetConfig()->backupJobID.value == jobId) {
            return job;
        }
    }
    return nullptr;
}

void BucketManager::RunBackup(int jobId)
{
    TaskListLock lock(m_BackupJobs);
    for (ManagerTask* task = m_BackupJobs.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        BackupJobBase* job = static_cast<BackupJobBase*>(task);
        // Job 0 is tested first, so it also reaches jobs that have no configuration; a specific id
        // needs one to compare with.
        if (jobId == 0 || (job->GetConfig() != nullptr && job->GetConfig()->backupJobID.value == jobId)) {
            job->StartThreadedBackup();
        }
    }
}

// Selects jobs just as RunBackup does, with 0 for all of them. An id that matches nothing is
// ignored without an error.
void BucketManager::CancelBackupRestore(int jobId)
{
    TaskListLock lock(m_BackupJobs);
    for (ManagerTask* task = m_BackupJobs.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        BackupJobBase* job = static_cast<BackupJobBase*>(task);
        if (jobId == 0 || (job->GetConfig() != nullptr && job->GetConfig()->backupJobID.value == jobId)) {
            job->CancelCurrentOperation();
        }
    }
}

bool BucketManager::StartBackupSearch(int jobId, BackupJobEvents* events, int notifyParam)
{
    BackupJobBase* job = GetBackupJobByID(jobId);
    if (job == nullptr) {
        return false;
    }
    if (events == nullptr) {
        // Nobody would receive the result.
        VELMOR_DEBUG_PRINT(3, "Backup search of job %d not started: no event sink", jobId);
        return false;
    }
    return job->StartThreadedBackupSearch(events, notifyParam);
}

bool BucketManager::StartBackupCleanup(DeletedFileList* list)
{
    // Taken over before the first check, so that the early returns delete the list as well.
    std::unique_ptr<DeletedFileList> owned(list);
    if (list == nullptr) {
        return false;
    }
    BackupJobBase* job = GetBackupJobByID(list->backupJobID);
    if (job == nullptr) {
        return false;
    }
    // The job owns the list once the call returns; when it throws (a vault job refuses
    // cleanups) the list is still ours and goes with the failure.
    bool started = job->StartThreadedCleanup(list);
    owned.release();
    return started;
}

// ---------------------------------------------------------------------------------------------
// Vault engines

void BucketManager::StartLegacyRestore(RestoreFileList* list)
{
    // The list is declared before the task, so on a failed start they are destroyed in reverse:
    // first the task, which was given a pointer to the list, then the list.
    std::unique_ptr<RestoreFileList> owned(list);
    std::unique_ptr<RestoreTask> task(new RestoreTask(m_Disk));
    // The task gets a plain pointer, and the list is released only after a successful start. A
    // refusal or an exception therefore leaves both objects owned here.
    if (task->StartThreadedRestore(owned.get())) {
        owned.release();
        m_RestoreTasks.PutRear(task.release());
    }
}

BlockBackupManager* BucketManager::GetBlockBackupManagerByGUID(const char* guid)
{
    // An empty GUID means that no vault is configured, so it must not be compared with the engines
    // at all.
    if (guid == nullptr || *guid == '\0') {
        return nullptr;
    }
    TaskListLock lock(m_VaultEngines);
    for (ManagerTask* task = m_VaultEngines.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        BlockBackupManager* engine = static_cast<BlockBackupManager*>(task);
        if (engine->GetBackupGUID() == guid) {
            return engine;
        }
    }
    return nullptr;
}

// Engines work through queued operations later, when the settings may have changed or a job may
// have been removed. Copies keep them independent of the live configuration objects.
VelmorList<BackupJobConfig, VNullMutex>* BucketManager::CopyBackupJobConfigs() const
{
    std::unique_ptr<BackupJobConfigList> copy(new BackupJobConfigList());
    for (BackupJobConfig* job = m_BucketConfig->backupJobs.BeginIteration(); job != nullptr;
         job = m_BucketConfig->backupJobs.NextItem(job)) {
        copy->PutRear(new BackupJobConfig(*job, false));
    }
    return copy.release();
}

// The mode travels as an int and is turned back into OpenBackupMode here. If OpenBackup throws,
// the unique_ptr deletes the engine before the list has seen it.
BlockBackupManager* BucketManager::OpenNewEngine(const char* guid, int mode)
{
    std::unique_ptr<BlockBackupManager> engine(new BlockBackupManager());
    engine->OpenBackup(RequireDisk(), CStr(guid), static_cast<OpenBackupMode>(mode));
    BlockBackupManager* opened = engine.release();
    // The list owns the engine from here; the pointer returned to the caller is only borrowed.
    m_VaultEngines.PutRear(opened);
    return opened;
}

// An engine that is already open is returned as it is, without a new ownership check, whatever
// mode it was opened in. Callers that need a fresh check must ask the engine, as
// CheckBackupVaultOwnership does.
BlockBackupManager* BucketManager::OpenBlockBackupManagerByGUID(const char* guid, bool open)
{
    BlockBackupManager* engine = GetBlockBackupManagerByGUID(guid);
    if (engine != nullptr || !open) {
        return engine;
    }
    if (guid == nullptr || *guid == '\0') {
        CV_THROW(xNoBackupVaultConfigured, "No Backup Vault is currently configured for this Online Disk");
    }
    // Decides the open mode: the configured vault must belong to this computer, while any other
    // vault, opened to browse or restore from it, may belong to another one.
    bool configured = m_BucketConfig->blockBackupGUID.value == guid;
    try {
        return OpenNewEngine(guid, configured ? OpenBackupCheckOwner : OpenBackupNoCheck);
    } catch (CVException& e) {
        // Only the ownership check of the configured vault's open gives these.
        if (IsVaultMissingOrForeign(e)) {
            m_BucketConfig->blockBackupGUID.Set("");
            // A failure to save is only logged, so that the caller still receives the reason why
            // the vault did not open and not the secondary error.
            try {
                m_Host->SaveConfig(kAllowUserInteraction);
            } catch (CVException& saveFailure) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, saveFailure, "Failed to save the settings");
            }
        }
        CV_RETHROW(e);
    }
}

// Turns failures into -1 for a caller that polls the progress. The conditions are ordered by cost:
// the disk is asked for its vault list last, and only for a vault that is not yet open and not the
// configured one. Later polls find the open engine and skip the listing.
int BucketManager::OpenBackupVaultForRestore(const char* guid, bool open)
{
    try {
        // A vault deleted from another computer after the caller read the list would open as an
        // empty engine whose progress never ends (the caller waits until the idle rule closes
        // it): a vault that is not on the disk any more fails at once. The configured vault is
        // checked by its own open, which also clears it from the settings.
        if (open && GetBlockBackupManagerByGUID(guid) == nullptr && guid != nullptr && *guid != '\0' &&
            !(m_BucketConfig->blockBackupGUID.value == guid) && !VaultIsOnDisk(guid)) {
            CV_THROW(xMissingBackupVault, "The Backup Vault was not found on the Online Disk");
        }
        BlockBackupManager* engine = OpenBlockBackupManagerByGUID(guid, open);
        return engine != nullptr ? engine->GetOpenProgress() : -1;
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to open backup vault for restore");
        return -1;
    }
}

bool BucketManager::VaultIsOnDisk(const char* guid)
{
    BackupVaultInfoList* vaults = RequireDisk()->GetBackupVaultList();
    bool found = false;
    // A null list from the disk counts as a disk without vaults, so the loop does not run and the
    // result is false.
    for (BackupVaultInfo* vault = vaults ? vaults->BeginIteration() : nullptr; vault != nullptr && !found;
         vault = vaults->NextItem(vault)) {
        found = vault->backupGUID == guid;
    }
    DeleteBackupVaultList(vaults);
    return found;
}

// The GUID is stored in the settings only after the vault has been created, so a failed creation
// leaves the disk without a configured vault and the next attempt starts afresh.
void BucketManager::CreateBackupVault()
{
    if (m_BucketConfig->blockBackupGUID.value.NotEmpty()) {
        return;
    }
    CorvaneBase* disk = RequireDisk();
    std::unique_ptr<BackupVaultInfoList> vaults(disk->GetBackupVaultList());
    CStr guid;
    for (;;) {
        // Room for the 32 hex digits and the terminating null.
        char random[33];
        GetRandomHexString(random, 32);
        guid = random;
        bool taken = false;
        // Compares the new GUID with each vault on the disk. On a match the outer loop draws
        // another one, so that a new vault cannot be created over an existing one.
        for (BackupVaultInfo* vault = vaults ? vaults->BeginIteration() : nullptr; vault != nullptr && !taken;
             vault = vaults->NextItem(vault)) {
            taken = vault->backupGUID == guid;
        }
        if (!taken) {
            break;
        }
    }
    BackupVaultInfoList* list = vaults.release();
    DeleteBackupVaultList(list);

    std::unique_ptr<BlockBackupManager> engine(new BlockBackupManager());
    // An engine whose create failed is of no use to anyone: it goes at once.
    engine->OpenBackup(disk, guid, OpenBackupCreate);
    m_VaultEngines.PutRear(engine.release());

    m_BucketConfig->blockBackupGUID.Set(guid);
    m_Host->SaveConfig(kAllowUserInteraction);
}

// Both engines go first. One for the new vault may be open from a restore, without an ownership
// check, and the takeover needs an open of its own. An empty new GUID only closes engines. The
// configured GUID is not changed here.
void BucketManager::SwitchBackupVault(const CStr& oldGuid, const CStr& newGuid)
{
    ShutdownBackupManager(newGuid.GetString());
    ShutdownBackupManager(oldGuid.GetString());
    if (newGuid.IsEmpty()) {
        return;
    }
    try {
        OpenNewEngine(newGuid.GetString(), OpenBackupTakeOver);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to open Backup Vault");
    }
}

void BucketManager::ShutdownBackupManager(const char* guid)
{
    BlockBackupManager* engine = GetBlockBackupManagerByGUID(guid);
    if (engine != nullptr) {
        m_VaultEngines.ShutdownTask(engine);
    }
}

// The order matters: the GUID is checked before anything changes, the engine is closed so that it
// does not work on a vault being deleted, and the setting is cleared before the deletion starts so
// that no job reopens the vault as the configured one.
void BucketManager::DeleteBackupVault(const char* guid)
{
    RequirePlainVaultGUID(guid);
    CorvaneBase* disk = RequireDisk();
    ShutdownBackupManager(guid);
    if (m_BucketConfig->blockBackupGUID.value == guid) {
        m_BucketConfig->blockBackupGUID.Set("");
        m_Host->SaveConfig(kAllowUserInteraction);
    }
    std::unique_ptr<DeleteBackupVaultTask> task(new DeleteBackupVaultTask());
    task->DeleteBackupVault(disk, guid);
    // The task stays in this list while it runs, and GetBackupVaultList uses it to hide the vault
    // that is going away.
    m_VaultDeletions.PutRear(task.release());
}

bool BucketManager::CheckBackupVaultOwnership()
{
    // A copy, because a failed open clears the setting while the GUID is still in use.
    const CStr guid = m_BucketConfig->blockBackupGUID.value;
    if (guid.IsEmpty()) {
        return false;
    }
    try {
        BlockBackupManager* engine = OpenBlockBackupManagerByGUID(guid.GetString(), true);
        CV_ASSERT(engine != nullptr);
        // An engine that was open already skipped the check made on opening, so ownership is
        // checked again here.
        engine->CheckVaultOwnership(false);
        return true;
    } catch (CVException& e) {
        if (IsVaultMissingOrForeign(e)) {
            // A failed open has cleared the setting already; this line serves the engine that was
            // open and failed the check above.
            m_BucketConfig->blockBackupGUID.Set("");
        }
        CStr text("Failed to open backup vault.");
        // The Internet is checked only after a connection failure, where the answer helps to
        // explain the error.
        if (e.IsConnectionException() && !QueryOnlineNow()) {
            text += " No Internet connection detected.";
        }
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "%s", text.GetString());
        return false;
    }
}

void BucketManager::HandleBlockBackupValidationResult(int result)
{
    if (result != 1 && result != 2) {
        return;
    }
    // The exceptions are thrown only to be caught below: the reporting macro needs an exception
    // object to carry the code and text. None of them reaches the caller.
    try {
        if (result == 1) {
            CV_THROW(xBackupVaultValidationFailed,
                     "Corvane discovered a minor problem with your backup vault. A cleanup and optimization "
                     "operation has been scheduled to repair the problem.");
        }
        CV_THROW(xBackupVaultValidationFailed,
                 "Corvane discovered a problem with your backup vault that cannot be repaired automatically. "
                 "Please contact support at your earliest convenience.");
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                               result == 1 ? "Backup vault integrity check failed"
                                           : "Please contact support concerning your backup vault");
    }
    if (result == 1) {
        StartBackupOptimization();
    }
}

// Deletions run in the background, so the disk may go on listing a vault whose deletion has begun.
// Those entries are filtered out, so that nobody is offered a vault that is disappearing.
BackupVaultInfoList* BucketManager::GetBackupVaultList()
{
    if (m_BucketType == BucketTypeCompatible || m_BucketType == BucketTypeV1) {
        return new BackupVaultInfoList();
    }
    BackupVaultInfoList* list = RequireDisk()->GetBackupVaultList();
    if (list == nullptr) {
        return new BackupVaultInfoList();
    }
    TaskListLock lock(m_VaultDeletions);
    for (ManagerTask* task = m_VaultDeletions.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        const CStr& deleting = static_cast<DeleteBackupVaultTask*>(task)->GetVaultGUID();
        BackupVaultInfo* next = nullptr;
        for (BackupVaultInfo* vault = list->BeginIteration(); vault != nullptr; vault = next) {
            // The successor is fetched before the entry may be removed and deleted, since its
            // links cannot be followed afterwards.
            next = list->NextItem(vault);
            if (vault->backupGUID == deleting) {
                list->Remove(vault);
                delete vault;
            }
        }
    }
    return list;
}

// Opens the vault on demand, so listing one other than the configured vault adds an engine that
// stays open until the idle limit closes it. A failed open reaches the caller as an exception.
VelmorList<BackupInfo>* BucketManager::GetBackupList(const char* guid)
{
    BlockBackupManager* engine = OpenBlockBackupManagerByGUID(guid, true);
    if (engine == nullptr) {
        return new VelmorList<BackupInfo>();
    }
    return engine->GetBackupList();
}

DirectoryList* BucketManager::GetBackupDirectoryListing(const char* guid, int backupId, const char* path,
                                                        bool includeDirectories, bool includeFiles)
{
    BlockBackupManager* engine = OpenBlockBackupManagerByGUID(guid, true);
    if (engine == nullptr) {
        return new DirectoryList();
    }
    return engine->GetBackupDirectoryListing(backupId, path, includeDirectories, includeFiles);
}

bool BucketManager::GetBackupDirectorySize(const char* guid, int backupId, const char* path, bool includeSubdirs,
                                           int& fileCount, long& totalSize)
{
    BlockBackupManager* engine = OpenBlockBackupManagerByGUID(guid, true);
    if (engine == nullptr) {
        return false;
    }
    // The engine fills locals, as its size is an int64_t and the interface uses long. The caller's
    // variables are written only after the call has returned, so an exception leaves them as they
    // were.
    int count = 0;
    int64_t size = 0;
    engine->GetBackupDirectorySize(backupId, path, includeSubdirs, count, size);
    fileCount = count;
    totalSize = static_cast<long>(size);
    return true;
}

bool BucketManager::AsyncQueryBackupStats(const char* guid, bool startNewQuery, BackupStats& stats)
{
    // Asks without opening, so that polling for statistics does not open a vault.
    BlockBackupManager* engine = OpenBlockBackupManagerByGUID(guid, false);
    if (engine == nullptr) {
        return true;
    }
    return engine->AsyncQueryBackupStats(startNewQuery, stats);
}

bool BucketManager::StartBlockBackup(const char* guid, BackupJobConfig* copy)
{
    std::unique_ptr<BackupJobConfig> owned(copy);
    try {
        BlockBackupManager* engine = OpenBlockBackupManagerByGUID(guid, true);
        CV_ASSERT(engine != nullptr);
        // The copy is released only when an engine is there to take it. If the open fails, the
        // unique_ptr deletes it and the job sees false, not an exception.
        engine->QueueBackupOperation(owned.release());
        return true;
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to open backup vault for backup");
        return false;
    }
}

bool BucketManager::StartBlockBackupSearch(const char* guid, BackupJobConfig* copy, BackupJobEvents* events,
                                           int notifyParam)
{
    std::unique_ptr<BackupJobConfig> owned(copy);
    try {
        BlockBackupManager* engine = OpenBlockBackupManagerByGUID(guid, true);
        CV_ASSERT(engine != nullptr);
        engine->QueueBackupSearchOperation(owned.release(), events, notifyParam);
        return true;
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to open backup vault for backup search");
        return false;
    }
}

// Whatever made the open fail is logged here, and the caller gets the one code xMissingBackupVault
// in its place. The list is still owned at that point and is deleted with the throw.
void BucketManager::StartBlockBackupRestore(const char* guid, RestoreFileList* list)
{
    std::unique_ptr<RestoreFileList> owned(list);
    BlockBackupManager* engine = nullptr;
    try {
        engine = OpenBlockBackupManagerByGUID(guid, true);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to open backup vault for restore");
    }
    if (engine == nullptr) {
        CV_THROW(xMissingBackupVault, "Backup Vault for requested restore not connected");
    }
    engine->QueueRestoreOperation(owned.release());
}

// Works on open engines only and opens none. The result is true even when nothing was queued, so
// it does not tell whether a collection will run.
bool BucketManager::StartBackupGarbageCollection()
{
    const CStr configured = m_BucketConfig->blockBackupGUID.value;
    TaskListLock lock(m_VaultEngines);
    for (ManagerTask* task = m_VaultEngines.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        BlockBackupManager* engine = static_cast<BlockBackupManager*>(task);
        if (configured.NotEmpty() && engine->GetBackupGUID() == configured) {
            engine->QueueGarbageCollectionOperation(CopyBackupJobConfigs());
        }
    }
    return true;
}

// Follows the same rule as the garbage collection: with the configured vault closed, nothing is
// queued and the result is still true.
bool BucketManager::StartBackupOptimization()
{
    const CStr configured = m_BucketConfig->blockBackupGUID.value;
    TaskListLock lock(m_VaultEngines);
    for (ManagerTask* task = m_VaultEngines.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        BlockBackupManager* engine = static_cast<BlockBackupManager*>(task);
        if (configured.NotEmpty() && engine->GetBackupGUID() == configured) {
            engine->QueueOptimizationOperation(CopyBackupJobConfigs());
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The manager's job queries

void BucketManager::EnableAllBackups(bool enable)
{
    TaskListLock lock(m_BackupJobs);
    for (ManagerTask* task = m_BackupJobs.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        static_cast<BackupJobBase*>(task)->Enable(enable);
    }
}

// One disabled job is enough for false; a disk without jobs counts as enabled.
bool BucketManager::IsAllBackupsEnabled()
{
    TaskListLock lock(m_BackupJobs);
    for (ManagerTask* task = m_BackupJobs.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        if (!static_cast<BackupJobBase*>(task)->IsEnabled()) {
            return false;
        }
    }
    return true;
}

// Finds the job with the earliest positive time; zero or less means not scheduled. With times 0,
// 500 and 300 the first job is taken provisionally, 500 replaces it because 0 is no schedule, and
// 300 replaces 500. On equal times the earlier job in the list stays.
bool BucketManager::GetNextBackupJobInfo(long* time, CStr& name)
{
    TaskListLock lock(m_BackupJobs);
    BackupJobBase* chosen = nullptr;
    for (ManagerTask* task = m_BackupJobs.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        BackupJobBase* job = static_cast<BackupJobBase*>(task);
        if (chosen == nullptr) {
            chosen = job;
            continue;
        }
        int64_t candidate = chosen->GetNextBackupTime();
        int64_t next = job->GetNextBackupTime();
        if (next > 0 && (candidate <= 0 || candidate > next)) {
            chosen = job;
        }
    }
    // The first job is chosen without a look at its time, so the choice may still be an
    // unscheduled job when no other had a time.
    if (chosen == nullptr || chosen->GetNextBackupTime() <= 0) {
        return true;
    }
    if (time != nullptr) {
        *time = static_cast<long>(chosen->GetNextBackupTime());
    }
    name = chosen->GetBackupJobName();
    return false;
}
