// CorvaneManager: the operations that concern one online disk, routed to the disk's manager by
// its "bucketID", with the answer each gives when no running disk has that id; the operations
// answered over all disks (next scheduled backup, backup switches, sync switch, last backup run,
// snapshot listings); the log, Internet-check and local folder queries.
//
// Ownership: what a caller hands over (a restore list, a cleanup list) is released here when no
// disk takes it; every list or report returned is new and the caller's.
//
// Locks: everything that reads the settings or the disks holds the manager's mutex for its whole
// run, the disk manager's work included; the Internet checks, the platform and local folder
// queries take no lock.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "BackupInfo.h"
#include "BackupJobBase.h"
#include "BackupVaultInfo.h"
#include "BucketManager.h"
#include "CVConfiguration.h"
#include "CorvaneManager.h"
#include "DeletedFileList.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "ICVLogger.h"
#include "RestoreFileList.h"
#include "VFileFinder.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorLogger.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPortUnix.h"

namespace {

void RequireSettings(GlobalConfig* config)
{
    if (config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
}

bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reports and cancelling

OperationReport* CorvaneManager::GetActiveOperationReport(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        return new OperationReport();
    }
    if (bucketID == 0) {
        std::unique_ptr<OperationReport> report(new OperationReport());
        m_Tasks->GetActiveOperationReport(report.get());
        return report.release();
    }
    BucketManager* disk = GetBucketByID(bucketID);
    return disk != nullptr ? disk->GetActiveOperationReport() : new OperationReport();
}

OperationReport* CorvaneManager::GetPendingOperationReport(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        return new OperationReport();
    }
    BucketManager* disk = GetBucketByID(bucketID);
    return disk != nullptr ? disk->GetPendingOperationReport() : new OperationReport();
}

void CorvaneManager::CancelActiveOperation(int bucketID, int operationID)
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    if (bucketID == 0) {
        m_Tasks->CancelActiveOperation(operationID);
        return;
    }
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->CancelActiveOperation(operationID);
    }
}

void CorvaneManager::CancelQueuedOperations(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->CancelQueuedOperations();
    }
}

// ---------------------------------------------------------------------------------------------
// Caches, consistency, keys

void CorvaneManager::ExpireClearCache(int bucketID, CacheType cacheType, bool clear)
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->ExpireClearCache(cacheType, clear);
    }
}

void CorvaneManager::RunConsistencyCheck(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->RunConsistencyCheck();
    }
}

void CorvaneManager::RestartKeyManagerForBucketByID(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->RestartKeyManager();
    }
}

// ---------------------------------------------------------------------------------------------
// Backup jobs

void CorvaneManager::RunBackup(int bucketID, int backupJobID)
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->RunBackup(backupJobID);
    }
}

void CorvaneManager::CancelBackupRestore(int bucketID, int backupJobID)
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->CancelBackupRestore(backupJobID);
    }
}

bool CorvaneManager::StartBackupSearch(int bucketID, int backupJobID, int notifyParam)
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    BucketManager* disk = GetBucketByID(bucketID);
    return disk != nullptr && disk->StartBackupSearch(backupJobID, m_Events, notifyParam);
}

bool CorvaneManager::StartBackupCleanup(DeletedFileList* list)
{
    std::unique_ptr<DeletedFileList> owned(list);
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    BucketManager* disk = list != nullptr ? GetBucketByID(list->bucketID) : nullptr;
    return disk != nullptr && disk->StartBackupCleanup(owned.release());
}

bool CorvaneManager::GetNextBackupJobInfo(long* time, CStr& name)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        return true;
    }
    BackupJobBase* chosen = nullptr;
    for (BucketManager* disk : m_Buckets) {
        TaskList<ManagerTask>& jobs = disk->GetBackupJobs();
        VPolicyLock<VelmorList<ManagerTask, VFastMutex, 0>> jobsLock(jobs);
        for (ManagerTask* task = jobs.GetFirst(); task != nullptr; task = task->m_Next[0]) {
            BackupJobBase* job = static_cast<BackupJobBase*>(task);
            int64_t next = job->GetNextBackupTime();
            if (chosen == nullptr ||
                (next > 0 && (chosen->GetNextBackupTime() <= 0 || next < chosen->GetNextBackupTime()))) {
                chosen = job;
            }
        }
    }
    if (chosen == nullptr || chosen->GetNextBackupTime() <= 0) {
        return true;
    }
    if (time != nullptr) {
        *time = static_cast<long>(chosen->GetNextBackupTime());
    }
    name = chosen->GetBackupJobName();
    return false;
}

void CorvaneManager::EnableAllBackups(bool enable)
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    for (BucketManager* disk : m_Buckets) {
        disk->EnableAllBackups(enable);
    }
}

bool CorvaneManager::IsAllBackupsEnabled()
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    for (BucketManager* disk : m_Buckets) {
        if (!disk->IsAllBackupsEnabled()) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Listings

DirectoryList* CorvaneManager::GetDirectoryListing(int bucketID, const char* path)
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    BucketManager* disk = GetBucketByID(bucketID);
    return disk != nullptr ? disk->GetDirectoryListing(path) : new DirectoryList();
}

DirectoryList* CorvaneManager::GetSnapshotDirectoryListing(int bucketID, const char* path, long snapshotTime)
{
    RequireSettings(m_Config);
    if (path == nullptr) {
        CV_THROW(xAssertFailed, "path");
    }
    VAutoMutex lock(&m_Mutex);
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk == nullptr) {
        return new DirectoryList();
    }
    const CStr prefix = disk->GetBucketConfig()->archivePath.value;
    if (prefix.IsEmpty()) {
        CV_THROW(xAssertFailed, "archivePathLen > 0");
    }

    // The archive holds the old versions under the same paths behind its prefix. Only a whole
    // first component counts as the prefix: "/~VersionArchiveOld" is an ordinary folder.
    CStr livePath;
    CStr archivePath;
    size_t prefixLength = strlen(prefix.GetString());
    if (StartsWith(path, prefix.GetString()) && (path[prefixLength] == '\0' || path[prefixLength] == '/')) {
        archivePath = path;
        livePath = path + prefixLength;
    } else {
        livePath = path;
        archivePath = prefix;
        if (*path != '\0' && *path != '/') {
            archivePath += "/";
        }
        archivePath += path;
    }

    std::unique_ptr<DirectoryList> live(disk->GetDirectoryListing(livePath.GetString()));
    std::unique_ptr<DirectoryList> archived(disk->GetDirectoryListing(archivePath.GetString()));
    if (!live) {
        live.reset(new DirectoryList());
    }
    live->Filter(snapshotTime);
    if (archived) {
        archived->Filter(snapshotTime);
        live->CopyFrom(archived.get());
    }
    live->RemoveDuplicates();
    return live.release();
}

// ---------------------------------------------------------------------------------------------
// Backup vaults

BackupVaultInfoList* CorvaneManager::GetBackupVaultList(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
    BucketManager* disk = GetBucketByID(bucketID);
    return disk != nullptr ? disk->GetBackupVaultList() : new BackupVaultInfoList();
}

VelmorList<BackupInfo>* CorvaneManager::GetBackupList(int bucketID, const char* backupGUID)
{
    VAutoMutex lock(&m_Mutex);
    BucketManager* disk = GetBucketByID(bucketID);
    return disk != nullptr ? disk->GetBackupList(backupGUID) : new VelmorList<BackupInfo>();
}

int CorvaneManager::OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent)
{
    VAutoMutex lock(&m_Mutex);
    BucketManager* disk = GetBucketByID(bucketID);
    return disk != nullptr ? disk->OpenBackupVaultForRestore(backupGUID, openIfNotPresent) : -1;
}

DirectoryList* CorvaneManager::GetBackupDirectoryListing(int bucketID, const char* backupGUID, int backupID,
                                                         const char* path, bool includeDirectories, bool includeFiles)
{
    VAutoMutex lock(&m_Mutex);
    BucketManager* disk = GetBucketByID(bucketID);
    return disk != nullptr
               ? disk->GetBackupDirectoryListing(backupGUID, backupID, path, includeDirectories, includeFiles)
               : new DirectoryList();
}

void CorvaneManager::GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                                            bool includeSubdirs, int& fileCount, long& totalSize)
{
    VAutoMutex lock(&m_Mutex);
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->GetBackupDirectorySize(backupGUID, backupID, path, includeSubdirs, fileCount, totalSize);
    }
}

bool CorvaneManager::AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery, BackupStats& stats)
{
    VAutoMutex lock(&m_Mutex);
    BucketManager* disk = GetBucketByID(bucketID);
    return disk != nullptr ? disk->AsyncQueryBackupStats(backupGUID, startNewQuery, stats) : true;
}

bool CorvaneManager::StartBackupGarbageCollection(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    BucketManager* disk = GetBucketByID(bucketID);
    return disk != nullptr && disk->StartBackupGarbageCollection();
}

bool CorvaneManager::StartBackupOptimization(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    BucketManager* disk = GetBucketByID(bucketID);
    return disk != nullptr && disk->StartBackupOptimization();
}

// ---------------------------------------------------------------------------------------------
// Restores

void CorvaneManager::StartBlockBackupRestore(int bucketID, const char* backupGUID, RestoreFileList* rfList)
{
    std::unique_ptr<RestoreFileList> list(rfList);
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->StartBlockBackupRestore(backupGUID, list.release());
    }
}

void CorvaneManager::StartLegacyRestore(int bucketID, RestoreFileList* rfList)
{
    std::unique_ptr<RestoreFileList> list(rfList);
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->StartLegacyRestore(list.release());
    }
}

// ---------------------------------------------------------------------------------------------
// Sync switch

void CorvaneManager::EnableSync(bool enable)
{
    VAutoMutex lock(&m_Mutex);
    RequireSettings(m_Config);
    m_Config->enableSync.Set(enable);
    SaveConfigOrReport(kAllowUserInteraction);
    for (BucketManager* disk : m_Buckets) {
        if (enable) {
            disk->EnableAndResync();
        } else {
            disk->DisableSync();
        }
    }
}

bool CorvaneManager::IsSyncEnabled()
{
    VAutoMutex lock(&m_Mutex);
    return m_Config != nullptr && m_Config->enableSync.value;
}

// ---------------------------------------------------------------------------------------------
// Logs and the Internet check

void CorvaneManager::FlushLogs()
{
    VAutoMutex lock(&m_Mutex);
    m_Logger->FlushLogs();
}

// The newest finished run, for a caller that polls with the logger time it was last given. A
// caller that has asked before (a time other than 0) is watching: it gets the newest backup or
// restore, so that a restore that just ended reaches it (the monitor tells the user its result
// and keeps showing the backup it had as the last backup). A caller's first ask (time 0) gets
// the newest backup, which is what it shows as the last backup; only without any backup does it
// get the newest restore. Clean-ups are never reported.
BackupLog* CorvaneManager::GetLastBackupLogEntry(int* lastModifiedTime)
{
    std::unique_ptr<BackupLogList> logs;
    bool watching = false;
    {
        VAutoMutex lock(&m_Mutex);
        m_Logger->FlushLogs();
        int modified = static_cast<int>(m_Logger->GetLastModifiedTime());
        // The time a caller holds is whole seconds: a run that starts (its log's expiry pass
        // rewrites the summaries) and ends within the second a caller was answered would never
        // reach it. The summaries' finer time and size as last answered tell such a change.
        struct stat summary = {};
        const CStr summaryPath = m_Logger->GetLogDirectory() + "backuplog.csv";
        const bool found = stat(summaryPath, &summary) == 0;
        const SummaryState now = {modified, found ? static_cast<int64_t>(summary.st_mtim.tv_nsec) : -1,
                                  found ? static_cast<int64_t>(summary.st_size) : -1};
        if (lastModifiedTime != nullptr) {
            const bool changedWithinTheSecond =
                m_AnsweredSummary.seconds == modified &&
                (m_AnsweredSummary.nanoseconds != now.nanoseconds || m_AnsweredSummary.size != now.size);
            if (*lastModifiedTime == modified && !changedWithinTheSecond) {
                return nullptr;
            }
            watching = *lastModifiedTime != 0;
            *lastModifiedTime = modified;
        }
        m_AnsweredSummary = now;
        logs.reset(m_Logger->LoadBackupLog());
    }
    if (!logs) {
        return nullptr;
    }
    BackupLog* newestBackup = nullptr;
    BackupLog* newestRestore = nullptr;
    for (BackupLog* entry = logs->BeginIteration(); entry != nullptr; entry = logs->NextItem(entry)) {
        if (StartsWith(entry->result, "CLEANUP")) {
            continue;
        }
        BackupLog*& newest = StartsWith(entry->result, "RESTORE") ? newestRestore : newestBackup;
        if (newest == nullptr || entry->startTime + entry->duration > newest->startTime + newest->duration) {
            newest = entry;
        }
    }
    BackupLog* chosen = newestBackup;
    if (newestRestore != nullptr &&
        (chosen == nullptr ||
         (watching && newestRestore->startTime + newestRestore->duration > chosen->startTime + chosen->duration))) {
        chosen = newestRestore;
    }
    if (chosen != nullptr) {
        logs->Remove(chosen);
    }
    return chosen;
}

CVException* CorvaneManager::CopyLastOnlineException()
{
    return VelmorOnlineCheck::Instance().CopyLastException();
}

bool CorvaneManager::RunSingleOnlineCheck(const char* packedProxyString, CVException** lastException)
{
    return VelmorOnlineCheck::IsOnlineStatic(packedProxyString, lastException);
}

bool CorvaneManager::IsOnline(bool useCache, CVException** lastException)
{
    return VelmorOnlineCheck::Instance().IsOnline(useCache, lastException);
}

// ---------------------------------------------------------------------------------------------
// Local folders of the service's machine

bool CorvaneManager::DirectoryExistsUTF8(const char* path)
{
    return ::DirectoryExistsUTF8(path);
}

bool CorvaneManager::IsDirectoryWriteableUTF8(const char* path)
{
    return ::IsDirectoryWriteableUTF8(path);
}

DirectoryList* CorvaneManager::GetLocalDirectoryListing(const char* path, bool includeFiles)
{
    std::unique_ptr<DirectoryList> list(new DirectoryList());
    VFileFinder finder;
    for (VFoundFile* found = finder.FindFirst(path != nullptr ? path : "", "*", true, true, false); found != nullptr;
         found = finder.FindNext()) {
        bool isDirectory = found->IsDirectory();
        if (!isDirectory && !includeFiles) {
            continue;
        }
        list->AddEntry(found->fileName, isDirectory, found->fileSize, found->modifiedTime, 0);
    }
    return list.release();
}

// The folder is made for the user who browses (a restore destination, a cache folder), not for
// the service: under the service's private umask a plain mkdir would leave it root's and 0700,
// and what is later restored into it would be handed to root. It gets the user's folder mode
// and the owner of the folder it is made in; the folder above is the user's choice and may be
// reached through links, the new name itself never is one.
bool CorvaneManager::CreateLocalDirectory(const char* path)
{
    struct stat status;
    if (path == nullptr || *path == '\0' || lstat(path, &status) == 0) {
        return false;
    }
    std::string folder(path);
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    const size_t slash = folder.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    OwnedFd made(OpenFolderBelow(parent.c_str(), name.c_str(), true, kKeepOwner, kKeepOwner));
    return made.Get() >= 0;
}
