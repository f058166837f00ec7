// CorvaneManager: the online-disk administration. Disks are created, listed elsewhere
// (CorvaneManagerLogin.cpp), re-keyed and deleted here, and added to or removed from the running
// engine; storage credentials are checked.
//
// Several operations open a scratch disk object that is not part of the running engine: a
// short-lived disk over scratch settings whose cache folder is the active one + "temp/", so that
// it never shares the cache database of a running disk. The scratch disk is shut down and deleted,
// and its settings released, on every path; it is deleted before the settings it points at.
#include <memory>

#include "BucketManager.h"
#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CorvaneBindings.h"
#include "CorvaneManager.h"
#include "DeleteBucketTask.h"
#include "FoundBucketInfo.h"
#include "S3Request.h"
#include "SyncManager.h"
#include "UpgradeBucketTask.h"
#include "VelmorDebug.h"
#include "VelmorStringArray.h"
#include "VelmorWebServices.h"

namespace {

bool IsServiceAccount(BucketAccountType accountType)
{
    return accountType == BucketAccountManagedS3 || accountType == BucketAccountLoftstore ||
           accountType == BucketAccountGoogle;
}

bool IsWrongPassword(const CVException& e)
{
    return e.code == xIncorrectBucketPassword || e.HasNestedException(xIncorrectBucketPassword);
}

// The scratch disk object of a 2.0 layout.
CorvaneAdv* NewScratchDisk(BucketType type)
{
    switch (type) {
    case BucketTypeV2S3:
        return new CorvaneAdvS3();
    case BucketTypeV2LS:
        return new CorvaneAdvLS();
    case BucketTypeV2GS3:
        return new CorvaneAdvGS3();
    default:
        CV_THROW(xAssertFailed, "Invalid online disk type");
    }
}

// Shuts a scratch disk down; what its shut-down reports is only written to the debug sink, so
// that the answer of the operation (or its own failure) is what reaches the caller.
void ShutdownScratchDisk(CorvaneAdv* disk)
{
    try {
        disk->Shutdown();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Unable to shut a temporary online disk object down");
    }
}

// The cache folder of scratch disks: inside the folder where the service keeps its files, never
// the same as a running disk's.
void UseScratchCacheDirectory(GlobalConfig& scratch, const GlobalConfig& active)
{
    scratch.cacheDirectory.value = active.ServiceCacheDirectory() + "temp/";
    scratch.serviceCacheDirectory.Empty();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Disks and jobs of the running engine

int CorvaneManager::AddBucket(BucketConfig* configuration)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        delete configuration;
        CV_THROW(xAssertFailed, "NULL != globalConfig");
    }
    try {
        SyncManager::CheckSyncFolderPaths(configuration);
    } catch (CVException& e) {
        delete configuration;
        CV_RETHROW(e);
    }
    KeepDiskOffRelayServers(configuration);
    m_Config->AddBucketConfig(configuration);
    int id = configuration->bucketID.value;
    if (m_State == msStarted) {
        try {
            StartBucket(configuration, true, true);
        } catch (CVException& e) {
            // A disk that cannot start does not stay in the settings as if it had been added.
            m_Config->buckets.Remove(configuration);
            delete configuration;
            CV_RETHROW(e);
        }
    }
    if (m_Events != nullptr) {
        m_Events->OnConfigurationChanged();
    }
    return id;
}

void CorvaneManager::RemoveBucket(int bucketID)
{
    RemoveBucketInternal(bucketID, true);
}

int CorvaneManager::AddBackupJob(int bucketID, BackupJobConfig* configuration)
{
    std::unique_ptr<BackupJobConfig> job(configuration);
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
    BucketManager* disk = GetBucketByID(bucketID);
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
        if (m_Events != nullptr) {
            m_Events->OnConfigurationChanged();
        }
    }
}

void CorvaneManager::DeleteBackupVault(int bucketID, const char* backupGUID)
{
    VAutoMutex lock(&m_Mutex);
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk != nullptr) {
        disk->DeleteBackupVault(backupGUID);
    }
}

void CorvaneManager::CreateBackupVault(int bucketID)
{
    VAutoMutex lock(&m_Mutex);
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

// ---------------------------------------------------------------------------------------------
// Passwords

bool CorvaneManager::CheckBucketPassword(BucketConfig* configuration, const char* password)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
    CV_ASSERT(configuration != nullptr);
    BucketAccountType accountType = configuration->accountType.Get();
    BucketType type =
        GetBucketTypeFromName(configuration->bucketName.value, configuration->accessKey.value, accountType);
    // The compatible and 1.0 layouts have no key object: any password opens them.
    if (type == BucketTypeCompatible || type == BucketTypeV1) {
        return true;
    }

    std::unique_ptr<GlobalConfig> scratch(new GlobalConfig(*m_Config, false));
    UseScratchCacheDirectory(*scratch, *m_Config);
    BucketConfig* copy = new BucketConfig(*configuration, false);
    copy->encryptionKey.value = password != nullptr ? password : "";
    scratch->AddBucketConfig(copy);
    std::unique_ptr<CorvaneAdv> disk(NewScratchDisk(type));
    try {
        disk->SetInitialConfiguration(copy, GetRequestSigner(accountType), GetBandwidthReporter(accountType));
    } catch (CVException& e) {
        ShutdownScratchDisk(disk.get());
        if (IsWrongPassword(e)) {
            return false;
        }
        CV_RETHROW(e);
    }
    ShutdownScratchDisk(disk.get());
    return true;
}

bool CorvaneManager::ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password,
                                          bool encryptFilenames, VelmorArray<CStr, VNullMutex>* legacyKeys)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk == nullptr) {
        BucketConfig* configured = m_Config->GetBucketConfigByID(bucketID);
        if (configured != nullptr) {
            // A disk of the settings that did not start (most often: its stored password is
            // wrong). Its key cannot be changed without opening it; say where the right one goes.
            CV_THROW_FORMAT(xServiceNotRunning,
                            "The online disk \"%s\" is not open, so its password cannot be changed. If its "
                            "password is wrong, the monitor asks for the right one when it connects to the service "
                            "(\"Incorrect online disk password\").",
                            configured->GetDisplayName().GetString());
        }
        CV_THROW(xAssertFailed, "bucket");
    }
    return disk->ChangeBucketPassword(oldPassword, password, encryptFilenames, legacyKeys);
}

bool CorvaneManager::ChangeBucketPasswordOnDisconnected(const char* accessKey, const char* secretKey,
                                                        const char* bucketName, const char* oldPassword,
                                                        const char* newPassword, bool encryptFilenames,
                                                        VelmorArray<CStr, VNullMutex>* legacyKeys,
                                                        const ConfigProxyServer* proxy)
{
    BucketAccountType accountType =
        (secretKey == nullptr || *secretKey == '\0') ? BucketAccountManagedS3 : BucketAccountOwnS3;
    if (GetBucketTypeFromName(bucketName, accessKey, accountType) != BucketTypeV2S3) {
        CV_THROW(xAssertFailed, "bt == btAdv");
    }

    std::unique_ptr<GlobalConfig> scratch(new GlobalConfig());
    {
        VAutoMutex lock(&m_Mutex);
        if (m_Config != nullptr && !m_Config->cacheDirectory.value.IsEmpty()) {
            UseScratchCacheDirectory(*scratch, *m_Config);
        } else {
            UseScratchCacheDirectory(*scratch, *scratch);
        }
        if (proxy != nullptr) {
            scratch->proxyServer.enabled.value = proxy->enabled.value;
            scratch->proxyServer.proxyServer.value = proxy->proxyServer.value;
            scratch->proxyServer.userName.value = proxy->userName.value;
            scratch->proxyServer.password.value = proxy->password.value;
        }
        if (m_Config != nullptr) {
            for (ConfigAmazonAccount* account = m_Config->amazonAccounts.GetFirst(); account != nullptr;
                 account = account->m_Next[0]) {
                scratch->amazonAccounts.PutRear(new ConfigAmazonAccount(*account, false));
            }
        }
    }
    BucketConfig* disk = new BucketConfig();
    disk->accessKey.value = accessKey != nullptr ? accessKey : "";
    disk->bucketName.value = bucketName != nullptr ? bucketName : "";
    disk->encryptionKey.value = oldPassword != nullptr ? oldPassword : "";
    disk->accountType.Set(accountType);
    scratch->AddBucketConfig(disk);

    std::unique_ptr<CorvaneAdvS3> object(new CorvaneAdvS3());
    try {
        object->SetInitialConfiguration(disk, GetRequestSigner(accountType), GetBandwidthReporter(accountType));
        if (legacyKeys != nullptr) {
            VelmorStringArray keys(*legacyKeys);
            object->SetBucketPassword(oldPassword, newPassword, encryptFilenames, &keys);
        } else {
            object->SetBucketPassword(oldPassword, newPassword, encryptFilenames, nullptr);
        }
    } catch (CVException& e) {
        ShutdownScratchDisk(object.get());
        if (IsWrongPassword(e)) {
            return false;
        }
        CV_RETHROW(e);
    }
    ShutdownScratchDisk(object.get());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Creating, deleting and converting disks

BucketConfig* CorvaneManager::CreateBucket(BucketType bucketType, BucketAccountType accountType, const char* name,
                                           BucketLocation location, const char* accessKey)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
    if (IsServiceAccount(accountType)) {
        std::unique_ptr<FoundBucketInfo> found;
        try {
            found.reset(CVWebServices::CreateBucket(m_Config->loginTicket.value, name, accountType, location,
                                                    &m_Config->proxyServer));
        } catch (CVException& e) {
            CV_RETHROW(e);
        }
        // The service may answer with a disk of an account type this client does not know: it is
        // refused rather than handed on as settings that could not be used.
        if (found == nullptr) {
            CV_THROW(xFailed, "The account service created an online disk of a kind this version cannot use.");
        }
        BucketConfig* config = found->CreateBucketConfig(m_Config);
        if (accountType == BucketAccountManagedS3 || accountType == BucketAccountGoogle) {
            m_RequestSigner.ReloadBucketList();
        }
        return config;
    }
    if (accountType != BucketAccountOwnS3) {
        CV_THROW(xFailed, "Unsupported account type");
    }
    if (accessKey == nullptr || *accessKey == '\0') {
        CV_THROW(xAssertFailed, "accessKey");
    }
    CStr bucketName = GetBucketNameForType(name, accessKey, bucketType, location, BucketAccountOwnS3);
    try {
        S3Request request;
        request.SetAccessKeys(accessKey, m_Config->GetSecretKey(accessKey));
        request.SetProxyServer(m_Config->proxyServer.GetPackedString());
        request.SetUseSSL(true);
        request.CreateAndSetBucket(bucketName, location == BucketLocationEU ? "EU" : nullptr);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    BucketConfig* config = new BucketConfig();
    config->accountType.Set(BucketAccountOwnS3);
    config->accessKey.value = accessKey;
    config->bucketName.value = bucketName;
    return config;
}

void CorvaneManager::DeleteBucket(BucketAccountType accountType, const char* name, const char* accessKey)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
    if (IsServiceAccount(accountType)) {
        try {
            CVWebServices::DeleteBucket(m_Config->loginTicket.value, name, &m_Config->proxyServer);
        } catch (CVException& e) {
            CV_RETHROW(e);
        }
        return;
    }
    if (accountType != BucketAccountOwnS3) {
        CV_THROW(xFailed, "Unsupported account type");
    }
    if (accessKey == nullptr || *accessKey == '\0') {
        CV_THROW(xAssertFailed, "accessKey");
    }
    // Every object goes, one by one, in the background; the listings hide the disk meanwhile.
    std::unique_ptr<DeleteBucketTask> task(new DeleteBucketTask());
    try {
        task->DeleteBucket(accessKey, m_Config->GetSecretKey(accessKey), name, &m_Config->proxyServer);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    m_Tasks->PutRear(task.release());
}

void CorvaneManager::UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                                   bool encryptFilenames, bool deleteOld)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
    BucketManager* disk = GetBucketByID(bucketID);
    if (disk == nullptr) {
        return;
    }
    BucketConfig* oldDisk = disk->GetBucketConfig();
    const CStr accessKey = oldDisk->accessKey.value;
    const CStr newName = name != nullptr ? name : "";

    // The shared bucket of the new disk must exist; it lies where its name says.
    BucketLocation location = BucketLocationUS;
    try {
        location = GetS3BucketLocationFromPath(newName);
    } catch (CVException&) {
        location = BucketLocationUS;
    }
    delete CreateBucket(BucketTypeV2S3, BucketAccountOwnS3, newName, location, accessKey);

    CStr newPassword;
    if (highSecurity) {
        newPassword = password != nullptr ? password : "";
    } else {
        encryptFilenames = false;
    }
    // The old disk's key stays readable in the new disk, whose files are copies of the old ones.
    if (!oldDisk->encryptionKey.value.IsEmpty() &&
        !oldDisk->decryptionKeys.values.Contains(oldDisk->encryptionKey.value)) {
        VelmorStringArray keys(oldDisk->decryptionKeys.values);
        keys.Append(oldDisk->encryptionKey.value);
        oldDisk->decryptionKeys.Set(keys);
    }
    bool keyed;
    try {
        keyed = ChangeBucketPasswordOnDisconnected(accessKey, oldDisk->GetSecretKey(), newName, newPassword,
                                                   newPassword, encryptFilenames, &oldDisk->decryptionKeys.values,
                                                   &m_Config->proxyServer);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    // A disk of that name that already has another password would receive files it cannot
    // read back with the password asked for: nothing is converted into it.
    if (!keyed) {
        CV_THROW_FORMAT(xIncorrectBucketPassword,
                        "The online disk %s already exists with a different password; choose another name.",
                        static_cast<const char*>(newName));
    }

    // The old disk leaves the running engine; its settings go to the task.
    ShutdownBucket(disk);
    m_Config->buckets.Remove(oldDisk);
    std::unique_ptr<BucketConfig> oldSettings(oldDisk);
    for (BucketConfig* existing = m_Config->buckets.GetFirst(); existing != nullptr; existing = existing->m_Next[0]) {
        if (existing->bucketName.value == newName) {
            BucketManager* running = GetBucketByID(existing->bucketID.value);
            if (running != nullptr) {
                ShutdownBucket(running);
            }
            m_Config->buckets.Remove(existing);
            delete existing;
            break;
        }
    }
    if (m_Events != nullptr) {
        m_Events->OnConfigurationChanged();
    }

    std::unique_ptr<GlobalConfig> taskSettings(new GlobalConfig(*m_Config, false));
    BucketConfig* taskOld = oldSettings.release();
    taskSettings->AddBucketConfig(taskOld);
    BucketConfig* taskNew = new BucketConfig(*taskOld, false);
    taskNew->bucketName.value = newName;
    taskNew->encryptionKey.value = newPassword;
    taskSettings->AddBucketConfig(taskNew);
    std::unique_ptr<UpgradeBucketTask> task(new UpgradeBucketTask());
    try {
        task->UpgradeBucket(this, taskSettings.release(), taskOld, taskNew, deleteOld);
    } catch (CVException& e) {
        // The old disk comes back (and runs again) before the task and its settings go.
        BucketConfig* again = new BucketConfig(*taskOld, false);
        try {
            AddBucket(again);
        } catch (CVException& addFailure) {
            // It must not leave the settings even when it cannot run now.
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, addFailure,
                                   "The online disk could not be started again after its upgrade failed");
            m_Config->AddBucketConfig(new BucketConfig(*taskOld, false));
        }
        task.reset();
        CV_RETHROW(e);
    }
    m_Tasks->PutRear(task.release());
}

// ---------------------------------------------------------------------------------------------
// Storage credentials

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

// ---------------------------------------------------------------------------------------------
// Operations of other platforms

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
