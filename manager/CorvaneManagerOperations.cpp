// CorvaneManager: the ICVManager operations whose work lies in the disk administration, the
// per-disk routing, and the backup jobs and vaults of the disk managers. Until those are served
// here, each keeps the interface's ownership rules (what is handed over is deleted) and answers
// as for a disk id that matches no running disk: an empty list or report, -1, true or false as
// the operation's contract says. Operations that would change the settings or storage and cannot
// answer that way fail with xNotSupported rather than report a success that did not happen.
#include <memory>

#include "BackupInfo.h"
#include "BackupVaultInfo.h"
#include "BucketManager.h"
#include "CVConfiguration.h"
#include "CorvaneManager.h"
#include "DeletedFileList.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "ICVLogger.h"
#include "RestoreFileList.h"
#include "S3Request.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorLogger.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPortUnix.h"

namespace {
[[noreturn]] void NotServedYet(const char* operation)
{
    CV_THROW_FORMAT(xNotSupported, "The service cannot %s yet.", operation);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Administration

int CorvaneManager::AddBucket(BucketConfig* configuration)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        delete configuration;
        CV_THROW(xAssertFailed, "globalConfig");
    }
    m_Config->AddBucketConfig(configuration);
    int id = configuration->bucketID.value;
    if (m_State == msStarted) {
        try {
            StartBucket(configuration, true, true);
        } catch (CVException& e) {
            CV_RETHROW(e);
        }
    }
    if (m_Events != nullptr) {
        m_Events->OnConfigurationChanged();
    }
    return id;
}

int CorvaneManager::AddBackupJob(int bucketID, BackupJobConfig* configuration)
{
    std::unique_ptr<BackupJobConfig> job(configuration);
    VAutoMutex lock(&m_Mutex);
    if (GetBucketByID(bucketID) == nullptr) {
        CV_THROW(xAssertFailed, "bucketManager != NULL");
    }
    NotServedYet("add a backup job");
}

void CorvaneManager::RemoveBackupJob(int bucketID, int)
{
    VAutoMutex lock(&m_Mutex);
    if (GetBucketByID(bucketID) != nullptr) {
        NotServedYet("remove a backup job");
    }
}

void CorvaneManager::RemoveBucket(int bucketID)
{
    RemoveBucketInternal(bucketID, true);
}

void CorvaneManager::UpgradeBucket(int, const char*, bool, const char*, bool, bool)
{
    NotServedYet("convert an online disk");
}

void CorvaneManager::NetAddConnection(const char*, const char*, const char*)
{
    CV_THROW(xNotSupported, "Network connections are not supported on this platform.");
}

void CorvaneManager::NetCancelConnection(const char*)
{
    CV_THROW(xNotSupported, "Network connections are not supported on this platform.");
}

void CorvaneManager::ImpersonateNetworkUser(const char*, const char*)
{
    CV_THROW(xNotSupported, "Network users are not supported on this platform.");
}

void CorvaneManager::RevertNetworkUserToSelf()
{
    CV_THROW(xNotSupported, "Network users are not supported on this platform.");
}

bool CorvaneManager::CheckAmazonS3Credentials(const char* accessKey, const char* secretKey)
{
    VAutoMutex lock(&m_Mutex);
    try {
        S3Request request;
        request.SetAccessKeys(accessKey, secretKey);
        request.SetUseSSL(true);
        request.SetProxyServer(m_Config != nullptr ? static_cast<const char*>(m_Config->proxyServer.GetPackedString())
                                                   : "");
        std::unique_ptr<FoundFileList> buckets(request.GetBucketList());
        return true;
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "The storage account's keys were not accepted");
        return false;
    }
}

bool CorvaneManager::CheckBucketPassword(BucketConfig*, const char*)
{
    NotServedYet("check an online disk's password");
}

BucketConfig* CorvaneManager::CreateBucket(BucketType, BucketAccountType, const char*, BucketLocation, const char*)
{
    NotServedYet("create an online disk");
}

bool CorvaneManager::ChangeBucketPassword(int bucketID, const char*, const char*, bool, VelmorArray<CStr, VNullMutex>*)
{
    VAutoMutex lock(&m_Mutex);
    if (GetBucketByID(bucketID) == nullptr) {
        CV_THROW(xAssertFailed, "bucketManager != NULL");
    }
    NotServedYet("change an online disk's password");
}

bool CorvaneManager::ChangeBucketPasswordOnDisconnected(BucketConfig*, const char*, const char*, bool,
                                                        VelmorArray<CStr, VNullMutex>*)
{
    NotServedYet("change an online disk's password");
}

void CorvaneManager::DeleteBucket(BucketAccountType, const char*, const char*)
{
    NotServedYet("delete an online disk");
}

void CorvaneManager::DeleteBackupVault(int bucketID, const char*)
{
    VAutoMutex lock(&m_Mutex);
    if (GetBucketByID(bucketID) != nullptr) {
        NotServedYet("delete a backup vault");
    }
}

void CorvaneManager::CreateBackupVault(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
    if (GetBucketByID(bucketID) != nullptr) {
        NotServedYet("create a backup vault");
    }
}

// ---------------------------------------------------------------------------------------------
// Per-disk routing: the answers for a disk that is not running

CVException* CorvaneManager::CopyLastOnlineException()
{
    return VelmorOnlineCheck::Instance().CopyLastException();
}

void CorvaneManager::FlushLogs()
{
    VAutoMutex lock(&m_Mutex);
    m_Logger->FlushLogs();
}

BackupLog* CorvaneManager::GetLastBackupLogEntry(int*)
{
    return nullptr;
}

OperationReport* CorvaneManager::GetActiveOperationReport(int)
{
    return new OperationReport();
}

OperationReport* CorvaneManager::GetPendingOperationReport(int)
{
    return new OperationReport();
}

void CorvaneManager::CancelActiveOperation(int, int) {}

void CorvaneManager::CancelQueuedOperations(int) {}

void CorvaneManager::ExpireClearCache(int, CacheType, bool) {}

void CorvaneManager::RunBackup(int, int) {}

void CorvaneManager::CancelBackupRestore(int, int) {}

void CorvaneManager::RunConsistencyCheck(int) {}

DirectoryList* CorvaneManager::GetDirectoryListing(int, const char*)
{
    return new DirectoryList();
}

BackupVaultInfoList* CorvaneManager::GetBackupVaultList(int)
{
    return new BackupVaultInfoList();
}

VelmorList<BackupInfo>* CorvaneManager::GetBackupList(int, const char*)
{
    return new VelmorList<BackupInfo>();
}

int CorvaneManager::OpenBackupVaultForRestore(int, const char*, bool)
{
    return -1;
}

DirectoryList* CorvaneManager::GetBackupDirectoryListing(int, const char*, int, const char*, bool, bool)
{
    return new DirectoryList();
}

void CorvaneManager::GetBackupDirectorySize(int, const char*, int, const char*, bool, int& fileCount, long& totalSize)
{
    fileCount = 0;
    totalSize = 0;
}

DirectoryList* CorvaneManager::GetSnapshotDirectoryListing(int, const char*, long)
{
    return new DirectoryList();
}

void CorvaneManager::StartBlockBackupRestore(int, const char*, RestoreFileList* rfList)
{
    delete rfList;
}

void CorvaneManager::StartLegacyRestore(int, RestoreFileList* rfList)
{
    delete rfList;
}

bool CorvaneManager::StartBackupSearch(int, int, int)
{
    return false;
}

bool CorvaneManager::StartBackupCleanup(DeletedFileList* list)
{
    delete list;
    return false;
}

bool CorvaneManager::StartBackupGarbageCollection(int)
{
    return false;
}

bool CorvaneManager::StartBackupOptimization(int)
{
    return false;
}

bool CorvaneManager::GetNextBackupJobInfo(long*, CStr&)
{
    return true;
}

void CorvaneManager::RestartKeyManagerForBucketByID(int) {}

void CorvaneManager::EnableAllBackups(bool) {}

bool CorvaneManager::IsAllBackupsEnabled()
{
    return true;
}

void CorvaneManager::EnableSync(bool enable)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config != nullptr) {
        m_Config->enableSync.Set(enable);
    }
}

bool CorvaneManager::IsSyncEnabled()
{
    VAutoMutex lock(&m_Mutex);
    return m_Config != nullptr && m_Config->enableSync.value;
}

bool CorvaneManager::DirectoryExistsUTF8(const char* path)
{
    return ::DirectoryExistsUTF8(path);
}

bool CorvaneManager::IsDirectoryWriteableUTF8(const char* path)
{
    return ::IsDirectoryWriteableUTF8(path);
}

DirectoryList* CorvaneManager::GetLocalDirectoryListing(const char*, bool)
{
    return new DirectoryList();
}

bool CorvaneManager::CreateLocalDirectory(const char*)
{
    return false;
}

bool CorvaneManager::RunSingleOnlineCheck(const char* packedProxyString, CVException** lastException)
{
    return VelmorOnlineCheck::IsOnlineStatic(packedProxyString, lastException);
}

bool CorvaneManager::IsOnline(bool useCache, CVException** lastException)
{
    return VelmorOnlineCheck::Instance().IsOnline(useCache, lastException);
}

bool CorvaneManager::AsyncQueryBackupStats(int, const char*, bool, BackupStats&)
{
    return false;
}
