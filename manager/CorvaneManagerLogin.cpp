// CorvaneManager: the account login, the usage flags sent with it, the comparison of the
// configured disks with the account's own list (including disks the account moved to a new
// bucket), the ticket renewal, and the disk listings the login relies on.
#include <memory>

#include "BucketManager.h"
#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CorvaneManager.h"
#include "CorvaneSupport.h"
#include "ManagerTask.h"
#include "S3Request.h"
#include "ServerSideSettings.h"
#include "VelmorConfigFile.h"
#include "VelmorDebug.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"
#include "VelmorWebServices.h"

namespace {

// Obtains a login ticket, spreads it to the settings, the request signer and the running disks,
// and brings the configured disks in line with those the account lists. Login works in a fixed
// order: ticket, save, renewal time, then CompareWithAccountBuckets, which needs the new ticket
// because GetBucketList sends it. RenewLoginTicket repeats Login and then refreshes the running
// disks. These methods nest their locks on m_Mutex, so it must be recursive. Bucket lists are
// returned as raw pointers that the receiver owns; BucketListPtr frees them through
// DeleteBucketList.
struct BucketListDeleter {
    void operator()(VelmorList<FoundBucketInfo, VNullMutex>* list) const { DeleteBucketList(list); }
};
typedef std::unique_ptr<VelmorList<FoundBucketInfo, VNullMutex>, BucketListDeleter> BucketListPtr;

}  // namespace

// Usage bits, from the settings, sent with every login.
int64_t CorvaneManager::ComputeUsageFlags(GlobalConfig* config)
{
    // A bit is set once its condition holds anywhere, so the result tells what is in use, not how
    // often. Take two disks, one with a single file-by-file job and no drive, the other with a
    // drive and no job, and nothing else configured: 0x1 | 0x2 | 0x8 | 0x800 = 0x80B.
    int64_t flags = 0;
    int jobCount = 0;
    int diskCount = 0;
    for (BucketConfig* disk = config->buckets.GetFirst(); disk != nullptr; disk = disk->m_Next[0]) {
        ++diskCount;
        int diskJobs = disk->backupJobs.Count();
        jobCount += diskJobs;
        bool hasDrive = disk->networkDrive.IsEnabled(PlatformLinux);
        if (diskJobs > 0) {
            flags |= 0x1;
        }
        if (hasDrive) {
            flags |= 0x2;
            // Needs the drive and the jobs on the same disk; on different disks they set 0x1 and
            // 0x2 but not this bit.
            if (diskJobs > 0) {
                flags |= 0x4;
            }
        }
        if (!disk->encryptionKey.value.IsEmpty()) {
            flags |= 0x20;
        }
        if (disk->syncConfig.Count() > 0) {
            flags |= 0x200;
        }
        for (BackupJobConfig* job = disk->backupJobs.GetFirst(); job != nullptr; job = job->m_Next[0]) {
            if (job->networkShares.Count() > 0) {
                flags |= 0x100;
            }
            if (job->backupJobType.Get() == BackupJobTypeVault) {
                flags |= 0x400;
            } else if (job->backupJobType.Get() == BackupJobTypeFileByFile) {
                flags |= 0x800;
            }
        }
    }
    if (diskCount > 1) {
        flags |= 0x8;
    }
    if (config->proxyServer.enabled.value) {
        flags |= 0x10;
    }
    if (config->uploadLimit.enableLimit.value || config->downloadLimit.enableLimit.value) {
        flags |= 0x40;
    }
    // Counted over all disks, so one job on each of two disks is enough.
    if (jobCount >= 2) {
        flags |= 0x80;
    }
    return flags;
}

// Falls back in steps. User "ann" with domain "example" gives "ann@example"; without a domain it
// is the access key of the first Amazon account, even if a user name is set; without such an
// account it is the machine key.
CStr CorvaneManager::AccountIdentifier(GlobalConfig* config)
{
    if (!config->loginAccount.domain.value.IsEmpty()) {
        CStr identifier;
        identifier.Format("%s@%s", static_cast<const char*>(config->loginAccount.userName.value),
                          static_cast<const char*>(config->loginAccount.domain.value));
        return identifier;
    }
    ConfigAmazonAccount* account = config->amazonAccounts.GetFirst();
    if (account != nullptr) {
        return account->accessKey.value;
    }
    return GetMachineKey();
}

// Throws when no ticket is obtained, before it has changed any setting, so the old ticket and
// renewal time stay in place. Once the ticket is there, trouble with the disk comparison no longer
// fails the login. m_Mutex is held across the web requests, so other threads that need it wait
// that long.
void CorvaneManager::Login(bool firstLogin)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
    CStr identifier = AccountIdentifier(m_Config);
    int64_t usageFlags = ComputeUsageFlags(m_Config);
    // Taken before the request, so the time spent waiting for the reply does not push the next
    // renewal further out.
    int64_t now = Now();

    bool isSubAccount = false;
    CStr errorText;
    CStr reportedUserName;
    CVException* failure = nullptr;
    int32_t userID = 0;
    int32_t loginInterval = 0;
    int32_t updateCheckInterval = 0;
    CStr ticket = CVWebServices::GetLoginTicket(
        m_Config->loginAccount.domain.value, m_Config->loginAccount.userName.value,
        m_Config->loginAccount.password.value, isSubAccount, &m_Config->proxyServer, &errorText, &reportedUserName, now,
        true, m_Config->computerName.value, identifier, firstLogin, usageFlags, nullptr, &userID, nullptr, &failure,
        &loginInterval, &updateCheckInterval);
    // An empty ticket means failure, and the reason is then expected in failure, a heap object
    // that this method has to delete.
    if (ticket.IsEmpty()) {
        if (failure == nullptr) {
            CV_THROW(xAssertFailed, "loginTicketException != NULL");
        }
        // The copy allows the heap object to be freed first; the throw would otherwise skip the
        // delete.
        CVException copy(*failure);
        delete failure;
        CV_RETHROW(copy);
    }
    // Usually null, for which delete does nothing; an exception object that came along with a
    // ticket is dropped.
    delete failure;

    m_Config->subAccountFlag.Set(isSubAccount);
    m_Config->loginTicket.Set(ticket);
    // Set together with the configured ticket, so that signer and settings do not hold different
    // ones.
    m_RequestSigner.SetLoginTicket(ticket);
    if (!reportedUserName.IsEmpty() && reportedUserName != m_Config->loginAccount.userName.value) {
        m_Config->loginAccount.userName.Set(reportedUserName);
    }
    m_AccountUserID = userID;
    // Zero or negative intervals are replaced, since zero would make the next renewal due at once.
    // With now at 1000000 and a reported interval of 0, m_NextTicketRenewal becomes 1043000.
    m_LoginInterval = loginInterval > 0 ? static_cast<unsigned int>(loginInterval) : 43000;
    m_UpdateCheckInterval = updateCheckInterval > 0 ? static_cast<unsigned int>(updateCheckInterval) : 86400;
    // Saved ahead of the comparison, so the new ticket is kept even if that fails.
    SaveConfigOrReport(kAllowUserInteraction);

    m_NextTicketRenewal = static_cast<long>(now) + static_cast<long>(m_LoginInterval);

    try {
        CompareWithAccountBuckets(firstLogin);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                               "Unable to compare the configured online disks with the account");
    }
    if (m_Config != nullptr) {
        VelmorConfigFile::CleanConfigurationOptions(m_Config);
    }
}

// Relies on Login for the mutex and for a non-null m_Config, as it checks neither. An entry is
// matched by its current name first and only then by its former one, shuffleBucket. An entry "new"
// with shuffleBucket "old" renames the configured disk "old"; at the next login "new" matches
// directly and is not moved again.
void CorvaneManager::CompareWithAccountBuckets(bool firstLogin)
{
    BucketListPtr list(GetBucketList());
    bool anyMoved = false;
    for (FoundBucketInfo* found = list->GetFirst(); found != nullptr; found = found->m_Next[0]) {
        BucketConfig* same = m_Config->GetBucketConfigByBucketName(found->fileName);
        if (same != nullptr) {
            same->lastBackupValidationResult.Set(found->backupVaultActionRequired);
            same->plusServer.Set(found->plusServer);
            same->bucketAccess.Set(found->access);
            CStr id;
            id.Format("%d", found->backendBucketID);
            same->backendBucketID.Set(id);
            // Disks of other account types keep the access key they were configured with.
            if (same->accountType.Get() == BucketAccountLoftstore) {
                same->accessKey.Set(found->accessKey);
            }
            continue;
        }
        // A listed disk that is neither configured nor a replacement is passed over; nothing is
        // added to the settings here.
        if (found->shuffleBucket.IsEmpty()) {
            continue;
        }
        BucketConfig* moved = m_Config->GetBucketConfigByBucketName(found->shuffleBucket);
        if (moved == nullptr) {
            continue;
        }
        // The name becomes the disk's cache folder below the cache directory: a name from the
        // service that would climb out of it, or hold an empty component, is not taken.
        if (!IsSafeBucketPath(CStr("/") + found->fileName)) {
            VELMOR_DEBUG_PRINT(1, "Ignoring the replacement of bucket %s by an unusable name.",
                               static_cast<const char*>(moved->bucketName.value));
            continue;
        }
        VELMOR_DEBUG_PRINT(1, "Replacing bucket %s with %s.", static_cast<const char*>(moved->bucketName.value),
                           static_cast<const char*>(found->fileName));
        // On the first login only the settings are changed, with no shutdown and no restart.
        BucketManager* running = firstLogin ? nullptr : GetBucketByID(moved->bucketID.value);
        bool hadDrive = false;
        if (running != nullptr) {
            // Has to be read while the disk still runs. After the shutdown, the pointer only tells
            // that a restart is due.
            hadDrive = running->IsDriveEnabled();
            ShutdownBucket(running);
        }
        // Changed between shutdown and start, so the disk starts with its complete new identity.
        moved->bucketName.Set(found->fileName);
        moved->plusServer.Set(found->plusServer);
        moved->accountType.Set(static_cast<BucketAccountType>(found->accountType));
        moved->accessKey.Set(found->accessKey);
        CStr id;
        id.Format("%d", found->backendBucketID);
        moved->backendBucketID.Set(id);
        if (running != nullptr) {
            // A failed restart is logged; the disk keeps its new name in the settings and the
            // remaining entries are still handled.
            try {
                StartBucket(moved, hadDrive, true);
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Unable to restart an online disk under its new name");
            }
        }
        // Sent for each replaced disk, also when it was not running or did not restart.
        CVWebServices::ShufflePingback(m_Config->loginTicket.value, found->fileName, &m_Config->proxyServer);
        anyMoved = true;
    }
    // Saved once, however many disks moved. Values merely refreshed on matching disks do not cause
    // a save here.
    if (anyMoved) {
        BackupConfig();
        SaveConfigOrReport(kAllowUserInteraction);
    }
}

void CorvaneManager::RenewLoginTicket()
{
    VAutoMutex lock(&m_Mutex);
    try {
        Login(false);
        UpdateBucketManagers();
    } catch (CVException& e) {
        // Refused credentials end the service's work instead of being tried again: no new renewal
        // time is set on this path.
        if (e.code == xAccountLoginFailed) {
            Shutdown();
            if (m_Events != nullptr) {
                m_Events->OnException(ExceptionError, e, "Configured login information is no longer valid");
            }
            return;
        }
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Unable to renew the login ticket");
        // Other failures leave the disks running and only set a new time. This also covers a
        // failure in UpdateBucketManagers, where it replaces the time that Login has just set.
        m_NextTicketRenewal = static_cast<long>(Now()) + kRenewalRetryDelay;
    }
}

void CorvaneManager::UpdateBucketManagers()
{
    VAutoMutex lock(&m_Mutex);
    for (BucketManager* disk : m_Buckets) {
        // Needed after Login, which itself gives the ticket only to the settings and the signer.
        disk->UpdateLoginTicket();
        disk->UpdateVelmorServer();
    }
}

// ---------------------------------------------------------------------------------------------
// Disk listings

VelmorList<FoundBucketInfo, VNullMutex>* CorvaneManager::GetBucketList()
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
    VelmorList<FoundBucketInfo, VNullMutex>* fetched = nullptr;
    try {
        // A failure here fails the whole listing, whereas one at a personal account below costs
        // only that account's disks.
        fetched = CVWebServices::GetBucketList(m_Config->loginTicket.value, &m_Config->proxyServer, false, nullptr);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    // A null answer becomes an empty list, so personal accounts can still be added and callers get
    // a list in either case.
    BucketListPtr list(fetched != nullptr ? fetched : new VelmorList<FoundBucketInfo, VNullMutex>());
    for (ConfigAmazonAccount* account = m_Config->amazonAccounts.GetFirst(); account != nullptr;
         account = account->m_Next[0]) {
        try {
            GetPersonalAmazonAccountBucketList(list.get(), account);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(
                3, ExceptionWarning, e, "Error getting online disk list for Amazon account %s (AccessKey=%s)",
                static_cast<const char*>(account->nickname.value), static_cast<const char*>(account->accessKey.value));
        }
    }
    return list.release();
}

// Works in two passes: names are gathered from the store, then turned into entries. If the account
// cannot be listed, the exception leaves before the second pass and the list has gained nothing.
// The list stays the caller's.
void CorvaneManager::GetPersonalAmazonAccountBucketList(VelmorList<FoundBucketInfo, VNullMutex>* list,
                                                        ConfigAmazonAccount* account)
{
    VAutoMutex lock(&m_Mutex);
    CStr accessKey = account->accessKey.value;
    std::vector<CStr> names;
    try {
        S3Request request;
        request.SetAccessKeys(accessKey, account->secretKey.value);
        request.SetUseSSL(true);
        request.SetProxyServer(m_Config != nullptr ? static_cast<const char*>(m_Config->proxyServer.GetPackedString())
                                                   : "");
        std::unique_ptr<FoundFileList> buckets(request.GetBucketList());
        for (VFoundFile* bucket = buckets ? buckets->GetFirst() : nullptr; bucket != nullptr;
             bucket = bucket->m_Next[0]) {
            CStr name = bucket->fileName;
            // A bucket of another type is a single disk under its own name.
            if (GetBucketTypeFromName(name, accessKey, BucketAccountOwnS3) != BucketTypeV2S3) {
                names.push_back(name);
                continue;
            }
            // A shared 2.0 bucket holds one disk per top-level prefix. One that cannot be read
            // (deleted since the account was listed, which a store's list of buckets shows for a
            // while, or refused) leaves out only its own disks: the account's other disks are
            // still there to be chosen.
            try {
                S3Request shared;
                shared.SetAccessKeys(accessKey, account->secretKey.value);
                shared.SetUseSSL(true);
                shared.SetProxyServer(
                    m_Config != nullptr ? static_cast<const char*>(m_Config->proxyServer.GetPackedString()) : "");
                shared.SetBucket(name, shared.IsBucketUS(name));
                std::unique_ptr<FoundFileList> prefixes(shared.GetSubBuckets());
                for (VFoundFile* prefix = prefixes ? prefixes->GetFirst() : nullptr; prefix != nullptr;
                     prefix = prefix->m_Next[0]) {
                    // Bucket "shared" with prefix "disk1" gives the disk name "shared/disk1", the
                    // form compared with the deletion tasks below.
                    names.push_back(name + "/" + prefix->fileName);
                }
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Unable to list the online disks of shared bucket %s",
                                       static_cast<const char*>(name));
            }
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }

    CStr proxy = m_Config != nullptr ? m_Config->proxyServer.GetPackedString() : CStr();
    int serverCount = atoi(ServerSideSettings::Instance().GetSetting("s3velmorservercount", "40", proxy, -1));
    for (const CStr& name : names) {
        bool beingDeleted = false;
        // Taken anew for each name and released at the end of its turn, so the task list is not
        // locked for the whole pass.
        VPolicyLock<VelmorList<ManagerTask, VFastMutex, 0>> tasksLock(*m_Tasks);
        for (ManagerTask* task = m_Tasks->GetFirst(); task != nullptr; task = task->m_Next[0]) {
            // Null for tasks of another class, hence the test before use. Only an active deletion
            // hides the disk; a finished one does not.
            BucketDeletingTask* deletion = dynamic_cast<BucketDeletingTask*>(task);
            if (task->GetTaskType() == kManagerTaskDeleteBucket && deletion != nullptr && task->IsActive() &&
                deletion->GetDeletedBucketName() == name) {
                beingDeleted = true;
            }
        }
        if (beingDeleted) {
            continue;
        }
        FoundBucketInfo* info = new FoundBucketInfo();
        info->fileName = name;
        info->accessKey = accessKey;
        info->secretKey = account->secretKey.value;
        info->accountNickname = account->nickname.value;
        info->accountType = BucketAccountOwnS3;
        // Determined again from the full name, which for a disk in a shared bucket includes the
        // prefix.
        info->type = GetBucketTypeFromName(name, accessKey, BucketAccountOwnS3);
        info->displayName = BucketNameToDisplayName(name, accessKey, BucketAccountOwnS3);
        info->access = 3;
        // CompareWithAccountBuckets writes this to a matching configured disk as the text "0".
        info->backendBucketID = 0;
        info->plusServer = GetS3PlusServerHost(name, serverCount);
        list->PutRear(info);
    }
}
