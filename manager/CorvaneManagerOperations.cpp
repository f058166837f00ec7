// CorvaneManager: the ICVManager operations of the disk administration (the per-disk routing is
// in CorvaneManagerRouting.cpp). Until each is served here, it keeps the interface's ownership
// rules (what is handed over is deleted); operations that would change the settings or storage
// and cannot be carried out fail with xNotSupported rather than report a success that did not
// happen.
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
// Carries out the administration calls that the manager can serve and refuses the rest by
// throwing. The job and vault calls lock m_Mutex, find the disk by its ID and let its
// BucketManager act. Where OnConfigurationChanged is sent, it comes after the change, so an
// exception from the disk means no event. NotServedYet is marked [[noreturn]], which is why
// methods with a return type can end in it without returning a value.
[[noreturn]] void NotServedYet(const char* operation)
{
    CV_THROW_FORMAT(xNotSupported, "The service cannot %s yet.", operation);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Administration

int CorvaneManager::AddBucket(BucketConfig* configuration)
{
    // The configuration belongs to this call from the start: without settings it is deleted before
    // the throw, otherwise it goes to the settings.
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        delete configuration;
        CV_THROW(xAssertFailed, "globalConfig");
    }
    m_Config->AddBucketConfig(configuration);
    int id = configuration->bucketID.value;
    // In any other state the disk is only entered in the settings and not started here.
    if (m_State == msStarted) {
        try {
            StartBucket(configuration, true, true);
        } catch (CVException& e) {
            // The caller gets the failure instead of an ID, and the event below is not sent.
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
    // Owns the job at once, so both early throws delete it; release() then passes it to the disk.
    std::unique_ptr<BackupJobConfig> job(configuration);
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
    BucketManager* disk = GetBucketByID(bucketID);
    // An error here, since the job would have no disk to go to. RemoveBackupJob ignores an unknown
    // disk instead.
    if (disk == nullptr) {
        CV_THROW(xAssertFailed, "bucket");
    }
    int id = disk->AddBackupJob(job.release());
    if (m_Events != nullptr) {
        m_Events->OnConfigurationChanged();
    }
    return id;
}

void CorvaneManager::RemoveBackupJob(int bucketID, int backupJobID)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->RemoveBackupJob(backupJobID);
        // Sent only if the disk was found, as otherwise nothing has changed.
        if (m_Events != nullptr) {
            m_Events->OnConfigurationChanged();
        }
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
    // Throws rather than doing nothing, so the caller cannot take the connection as made.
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
    // Code that calls this to clean up must expect the exception too.
    CV_THROW(xNotSupported, "Network users are not supported on this platform.");
}

// Tests the keys by listing the account's buckets. False stands for any CVException on the way, so
// a network or proxy failure looks the same as refused keys.
bool CorvaneManager::CheckAmazonS3Credentials(const char* accessKey, const char* secretKey)
{
    VAutoMutex lock(&m_Mutex);
    try {
        S3Request request;
        request.SetAccessKeys(accessKey, secretKey);
        request.SetUseSSL(true);
        request.SetProxyServer(m_Config != nullptr ? static_cast<const char*>(m_Config->proxyServer.GetPackedString())
                                                   : "");
        // The content is not used, and an empty account passes as well; the pointer is there to
        // free the list.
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
    // An unknown ID fails with xAssertFailed and a known one with xNotSupported, so the caller can
    // tell the two apart.
    if (GetBucketByID(bucketID) == nullptr) {
        CV_THROW(xAssertFailed, "bucketManager != NULL");
    }
    NotServedYet("change an online disk's password");
}

bool CorvaneManager::ChangeBucketPasswordOnDisconnected(BucketConfig*, const char*, const char*, bool,
                                                        VelmorArray<CStr, VNullMutex>*)
{
    // There is no ID to look up here, so neither the lock nor the check for a running disk is
    // needed.
    NotServedYet("change an online disk's password");
}

void CorvaneManager::DeleteBucket(BucketAccountType, const char*, const char*)
{
    NotServedYet("delete an online disk");
}

void CorvaneManager::DeleteBackupVault(int bucketID, const char* backupGUID)
{
    VAutoMutex lock(&m_Mutex);
    BucketManager* disk = GetBucketByID(bucketID);
    // An unknown disk is ignored without an error, and no event follows a deletion.
    if (disk != nullptr) {
        disk->DeleteBackupVault(backupGUID);
    }
}

void CorvaneManager::CreateBackupVault(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
    // Missing settings are an error, while an unknown disk ID returns quietly and sends no event.
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->CreateBackupVault();
        if (m_Events != nullptr) {
            m_Events->OnConfigurationChanged();
        }
    }
}
