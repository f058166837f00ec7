// The settings tree above the job level: the root, the disks and the small aggregates, with the
// numbering, back pointers, migrations and look-ups. Backup jobs and folders are in
// BackupJobConfig.cpp, the XML loads and saves of the tree in CVConfigurationXML.cpp.
#include "CVConfiguration.h"

#include <cstring>

#include "BucketNames.h"
#include "CVException.h"
#include "SettingsHost.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"

// Builds and maintains the settings tree, in which a root holds disks and storage accounts, and
// each disk holds backup jobs. Each aggregate registers its fields through UpdateItems. After a
// copy, FixBackpointers restores the parent pointers one level at a time and carries out
// migrations on the way. Disks reach shared data such as the storage secret and the cache folder
// through their parent pointer, so those calls need a disk that belongs to a root. The last part
// decides which folder a settings file name stands for.
const char kDefaultPlusServer[] = "plus.corvane.com";

// The last disk number handed out. It is shared by all GlobalConfig objects in the process, so
// separate trees and copies draw from the same sequence. A disk that was never added has the
// constructor's number 0.
long GlobalConfig::currentBucketID = 0;
// The last job number handed out, shared by the jobs of all disks.
long BucketConfig::currentBackupJobID = 0;

namespace {

// The file name that DefaultCacheDirectory looks for in the application directory.
const char kPortableMarker[] = "corvaneusb.txt";
// The nickname given to accounts that FixBackpointers creates for secrets found in disks.
const char kMovedAccountNickname[] = "My Amazon S3 Account";

CStr RandomHexText(int digits)
{
    // Room for 64 digits and the terminator; the count is not checked here, so callers must stay
    // within that. The calls below ask for 32.
    char buffer[65];
    GetRandomHexString(buffer, digits);
    return CStr(buffer);
}

// Being marked as not returning, it lets the callers use their parent pointer right after the null
// test.
[[noreturn]] void ThrowNoParent()
{
    CV_THROW(xAssertFailed, "globalConfig != NULL");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Proxy

namespace {

// Index = ProxyType.
const char* const kProxySchemes[] = {"http", "http10", "socks4", "socks5", "socks4a", "socks5hn"};
// Derived from the table, so the range checks follow when a scheme is added. A new scheme has to
// stand at the index equal to its enum value.
const int kProxySchemeCount = static_cast<int>(sizeof(kProxySchemes) / sizeof(kProxySchemes[0]));

}  // namespace

ConfigProxyServer::ConfigProxyServer(const char* itemName)
    : ConfigAggregate(itemName), enabled("enabled", false), proxyServer("proxyServer", ""), userName("userName", ""),
      password("password", ""), proxyType("proxyType", ProxyTypeHTTP)
{
    UpdateItems();
}

ConfigProxyServer::ConfigProxyServer(const ConfigProxyServer& source, bool keepModified)
    : ConfigAggregate(source), enabled(source.enabled, keepModified), proxyServer(source.proxyServer, keepModified),
      userName(source.userName, keepModified), password(source.password, keepModified),
      proxyType(source.proxyType, keepModified)
{
    UpdateItems();
}

void ConfigProxyServer::UpdateItems()
{
    ConfigItem* list[] = {&enabled, &proxyServer, &userName, &password, &proxyType, nullptr};
    SetItems(list);
}

// A stored number outside the table gives an empty text instead of reading past its end; 3 gives
// "socks5".
const char* ConfigProxyServer::ProtocolForProxyType(ProxyType type)
{
    int index = static_cast<int>(type);
    return index >= 0 && index < kProxySchemeCount ? kProxySchemes[index] : "";
}

// Reverses ProtocolForProxyType. The comparison is exact and covers the whole word, so "socks4a"
// is not taken for "socks4" and "SOCKS5" is not recognised.
ProxyType ConfigProxyServer::ProxyTypeForProtocol(const char* protocol)
{
    for (int i = 0; protocol != nullptr && i < kProxySchemeCount; ++i) {
        if (strcmp(protocol, kProxySchemes[i]) == 0) {
            return static_cast<ProxyType>(i);
        }
    }
    // A null or unknown scheme falls back to HTTP.
    return ProxyTypeHTTP;
}

// Writes the form that FromPackedString reads. A disabled proxy gives an empty text, which reads
// back as disabled, so its server and user are not carried over.
CStr ConfigProxyServer::GetPackedString() const
{
    CStr packed;
    if (!enabled.value) {
        return packed;
    }
    const char* scheme = ProtocolForProxyType(proxyType.Get());
    if (userName.value.IsEmpty()) {
        packed.Format("%s://%s", scheme, proxyServer.value.GetString());
    } else {
        packed.Format("%s://%s:%s@%s", scheme, userName.value.GetString(), password.value.GetString(),
                      proxyServer.value.GetString());
    }
    return packed;
}

// Packed form: [scheme "://"] [user [":" password] "@"] server[":" port]. The user part ends at
// the last "@" (a password may hold "@"); user and password are split at the first ":" before
// it (a user name holds none). Without a ":" before the "@" the whole part is the user name.
void ConfigProxyServer::FromPackedString(const CStr& text)
{
    // The packed form has no separate flag for being enabled: any text at all turns the proxy on.
    enabled.Set(text.NotEmpty());
    // Server and user are cleared, while proxyType keeps its earlier value.
    if (text.IsEmpty()) {
        userName.Set(CStr());
        password.Set(CStr());
        proxyServer.Set(CStr());
        return;
    }
    CStr rest = text;
    int schemeEnd = rest.Find("://");
    if (schemeEnd >= 0) {
        CStr scheme;
        rest.GetLeft(static_cast<unsigned>(schemeEnd), scheme);
        proxyType.Set(ProxyTypeForProtocol(scheme));
        rest.RemoveLeft(static_cast<unsigned>(schemeEnd) + 3);
    } else {
        proxyType.Set(ProxyTypeHTTP);
    }
    int at = rest.ReverseFind('@');
    // This has to be settled before looking for a ":", because in "host:8080" the colon belongs to
    // the port and the whole text is the server.
    if (at < 0) {
        proxyServer.Set(rest);
        userName.Set(CStr());
        password.Set(CStr());
        return;
    }
    int colon = rest.Find(':');
    CStr user;
    CStr secret;
    // A colon after the "@" is the port's: in "user@host:8080" the "@" is at 4 and the first colon
    // at 9, so the user is "user" and the password stays empty.
    if (colon >= 0 && colon < at) {
        rest.GetLeft(static_cast<unsigned>(colon), user);
        // The password is what lies between the two marks. In "user:p@ss@host:80" the colon is at
        // 4 and the last "@" at 9, so 4 characters from position 5 give "p@ss".
        rest.GetMiddle(static_cast<unsigned>(colon) + 1, static_cast<unsigned>(at - colon - 1), secret);
    } else {
        rest.GetLeft(static_cast<unsigned>(at), user);
    }
    CStr server;
    // Everything after the "@": with a length of 17 and the "@" at 9, 7 characters from position
    // 10 give "host:80".
    rest.GetMiddle(static_cast<unsigned>(at) + 1, rest.GetLength() - static_cast<unsigned>(at) - 1, server);
    userName.Set(user);
    password.Set(secret);
    proxyServer.Set(server);
}

// ---------------------------------------------------------------------------------------------
// Rate limit, account, storage account, publishing

ConfigRateLimit::ConfigRateLimit(const char* itemName)
    : ConfigAggregate(itemName), enableLimit("enableLimit", false), rateLimit("rateLimit", 200),
      limitTimeRange("limitTimeRange", false), startTime("startTime", 0), endTime("endTime", 0)
{
    UpdateItems();
}

ConfigRateLimit::ConfigRateLimit(const ConfigRateLimit& source, bool keepModified)
    : ConfigAggregate(source), enableLimit(source.enableLimit, keepModified), rateLimit(source.rateLimit, keepModified),
      limitTimeRange(source.limitTimeRange, keepModified), startTime(source.startTime, keepModified),
      endTime(source.endTime, keepModified)
{
    // As in the other aggregates, the copy registers the addresses of its own members.
    UpdateItems();
}

void ConfigRateLimit::UpdateItems()
{
    ConfigItem* list[] = {&enableLimit, &rateLimit, &limitTimeRange, &startTime, &endTime, nullptr};
    SetItems(list);
}

ConfigAccount::ConfigAccount(const char* itemName)
    : ConfigAggregate(itemName), userName("userName", ""), password("password", ""), domain("domain", "")
{
    UpdateItems();
}

ConfigAccount::ConfigAccount(const ConfigAccount& source, bool keepModified)
    : ConfigAggregate(source), userName(source.userName, keepModified), password(source.password, keepModified),
      domain(source.domain, keepModified)
{
    UpdateItems();
}

void ConfigAccount::UpdateItems()
{
    ConfigItem* list[] = {&userName, &password, &domain, nullptr};
    SetItems(list);
}

ConfigAmazonAccount::ConfigAmazonAccount()
    : ConfigAggregate("amazonAccount"), accessKey("accessKey", ""), secretKey("secretKey", ""), nickname("nickname", "")
{
    UpdateItems();
}

ConfigAmazonAccount::ConfigAmazonAccount(const ConfigAmazonAccount& source, bool keepModified)
    : ConfigAggregate(source), accessKey(source.accessKey, keepModified), secretKey(source.secretKey, keepModified),
      nickname(source.nickname, keepModified)
{
    UpdateItems();
}

void ConfigAmazonAccount::UpdateItems()
{
    ConfigItem* list[] = {&accessKey, &secretKey, &nickname, nullptr};
    SetItems(list);
}

// Returns a new heap object that the caller must place in a list or delete. All three parameters
// are plain texts with the nickname first, so a swapped order still compiles and would store the
// secret in the wrong field.
ConfigAmazonAccount* ConfigAmazonAccount::Create(const char* nicknameText, const char* accessKeyText,
                                                 const char* secretKeyText)
{
    ConfigAmazonAccount* account = new ConfigAmazonAccount;
    account->nickname.Set(CStr(nicknameText));
    account->accessKey.Set(CStr(accessKeyText));
    account->secretKey.Set(CStr(secretKeyText));
    return account;
}

// The argument is ignored: the item is named "PublishConfig" whatever the caller passes.
PublishConfig::PublishConfig(const char*)
    : ConfigAggregate("PublishConfig"), publishActive("publishActive", false), bucketID("bucketID", 0),
      timeToLive("timeToLive", 7)
{
    UpdateItems();
}

PublishConfig::PublishConfig(const PublishConfig& source, bool keepModified)
    : ConfigAggregate(source), publishActive(source.publishActive, keepModified),
      bucketID(source.bucketID, keepModified), timeToLive(source.timeToLive, keepModified)
{
    UpdateItems();
}

void PublishConfig::UpdateItems()
{
    ConfigItem* list[] = {&publishActive, &bucketID, &timeToLive, nullptr};
    SetItems(list);
}

// ---------------------------------------------------------------------------------------------
// Network drive

ConfigNetworkDrive::ConfigNetworkDrive(const char* itemName)
    : ConfigAggregate(itemName), mapDrive("mapDrive", ""), mountPath("mountPath", "")
{
    UpdateItems();
}

ConfigNetworkDrive::ConfigNetworkDrive(const ConfigNetworkDrive& source, bool keepModified)
    : ConfigAggregate(source), mapDrive(source.mapDrive, keepModified), mountPath(source.mountPath, keepModified)
{
    UpdateItems();
}

void ConfigNetworkDrive::UpdateItems()
{
    ConfigItem* list[] = {&mapDrive, &mountPath, nullptr};
    SetItems(list);
}

// Picks the one field that counts on a platform: mapDrive on Windows, mountPath on all others.
// Both fields are kept side by side, so setting the target for one kind of platform leaves the
// other's alone.
ConfigString& ConfigNetworkDrive::TargetFor(PlatformVersion platform)
{
    return platform == PlatformWindows ? mapDrive : mountPath;
}

// The const twin, used by Get and IsEnabled. It must choose the same field as the overload above,
// or a target that was just set would not be found again.
const ConfigString& ConfigNetworkDrive::TargetFor(PlatformVersion platform) const
{
    return platform == PlatformWindows ? mapDrive : mountPath;
}

CStr ConfigNetworkDrive::Get(PlatformVersion platform) const
{
    return TargetFor(platform).value;
}

void ConfigNetworkDrive::Set(PlatformVersion platform, const CStr& target)
{
    TargetFor(platform).Set(target);
}

// Empties the target of the given platform only.
void ConfigNetworkDrive::Clear(PlatformVersion platform)
{
    TargetFor(platform).Set(CStr());
}

// There is no separate switch; a drive counts as enabled exactly when it has a target, so Clear
// also disables it.
bool ConfigNetworkDrive::IsEnabled(PlatformVersion platform) const
{
    return TargetFor(platform).value.NotEmpty();
}

LegacyConfigNetworkDrive::LegacyConfigNetworkDrive(const char* itemName)
    : ConfigNetworkDrive(itemName), mountVolume("mountVolume", "")
{
    // The base constructor has already registered the two base fields, because a constructor of
    // the base cannot reach a derived class's UpdateItems. This call registers the list that
    // includes mountVolume.
    UpdateItems();
}

LegacyConfigNetworkDrive::LegacyConfigNetworkDrive(const LegacyConfigNetworkDrive& source, bool keepModified)
    : ConfigNetworkDrive(source, keepModified), mountVolume(source.mountVolume, keepModified)
{
    UpdateItems();
}

void LegacyConfigNetworkDrive::UpdateItems()
{
    // The inherited fields are named again, since this list stands for the whole object and not
    // only for the addition.
    ConfigItem* list[] = {&mapDrive, &mountPath, &mountVolume, nullptr};
    SetItems(list);
}

// ---------------------------------------------------------------------------------------------
// Archive settings

ConfigArchiveSettings::ConfigArchiveSettings(const char* itemName)
    : ConfigAggregate(itemName), archiveUpdated("archiveUpdated", true), archiveDeleted("archiveDeleted", true),
      maxArchiveSize("maxArchiveSize", 5000), maxArchiveCount("maxArchiveCount", 10),
      enableExcludeTypes("enableExcludeTypes", false), enableExcludeFolders("enableExcludeFolders", false),
      archiveExcludeTypes("archiveExcludeTypes"), archiveExcludeFolders("archiveExcludeFolders")
{
    UpdateItems();
}

ConfigArchiveSettings::ConfigArchiveSettings(const ConfigArchiveSettings& source, bool keepModified)
    : ConfigAggregate(source), archiveUpdated(source.archiveUpdated, keepModified),
      archiveDeleted(source.archiveDeleted, keepModified), maxArchiveSize(source.maxArchiveSize, keepModified),
      maxArchiveCount(source.maxArchiveCount, keepModified),
      enableExcludeTypes(source.enableExcludeTypes, keepModified),
      enableExcludeFolders(source.enableExcludeFolders, keepModified),
      archiveExcludeTypes(source.archiveExcludeTypes, keepModified),
      archiveExcludeFolders(source.archiveExcludeFolders, keepModified)
{
    UpdateItems();
}

void ConfigArchiveSettings::UpdateItems()
{
    ConfigItem* list[] = {&archiveUpdated,      &archiveDeleted,        &maxArchiveSize,
                          &maxArchiveCount,     &enableExcludeTypes,    &enableExcludeFolders,
                          &archiveExcludeTypes, &archiveExcludeFolders, nullptr};
    SetItems(list);
}

ConfigArchiveCleanup::ConfigArchiveCleanup(const char* itemName)
    : ConfigAggregate(itemName), minArchiveCount("minArchiveCount", 0), archiveDuration("archiveDuration", 95)
{
    UpdateItems();
}

ConfigArchiveCleanup::ConfigArchiveCleanup(const ConfigArchiveCleanup& source, bool keepModified)
    : ConfigAggregate(source), minArchiveCount(source.minArchiveCount, keepModified),
      archiveDuration(source.archiveDuration, keepModified)
{
    UpdateItems();
}

void ConfigArchiveCleanup::UpdateItems()
{
    ConfigItem* list[] = {&minArchiveCount, &archiveDuration, nullptr};
    SetItems(list);
}

// ---------------------------------------------------------------------------------------------
// Disk

BucketConfig::BucketConfig()
    : ConfigAggregate("BucketConfig"), parent(nullptr), bucketName("bucketName", ""),
      plusServer("plusServer", kDefaultPlusServer), bucketID("bucketID", 0),
      accountType("accountType", BucketAccountUnknown), accessKey("accessKey", ""), secretKey("secretKey", ""),
      cacheCheckInterval("cacheCheckInterval", 120), maxCacheSize("maxCacheSize", 1000), retryCount("retryCount", 6),
      asyncOperations("asyncOperations", true), encryptionKey("encryptionKey", ""), decryptionKeys("decryptionKeys"),
      useFastCopy("useFastCopy", true), uploadResume("uploadResume", true), deltaUpdates("deltaUpdates", true),
      plusFallback("plusFallback", false), archiveFlag("archiveFlag", 3), archiveConfig("archiveConfig"),
      archiveCleanupConfig("archiveCleanupConfig"), networkDrive("networkDrive"),
      localhostDriveMapping("localhostDriveMapping", false), archivePath("archivePath", "/~VersionArchive"),
      bucketAccess("bucketAccess", 3), bucketDisabledFeatures("bucketDisabledFeatures", kDefaultDisabledFeatures),
      blockBackupGUID("blockBackupGUID", ""), backupJobs("backupJobs"), syncConfig("syncConfig"),
      linuxAllowOthers("linuxAllowOthers", false), lastBackupValidationResult("lastBackupValidationResult", 0),
      backendBucketID("backendBucketID", "0")
{
    UpdateItems();
}

// The copy has no parent until it is put into a tree, so calls such as GetSecretKey and
// GetBucketCacheDirectory throw on it before that. It keeps the source's bucketID.
BucketConfig::BucketConfig(const BucketConfig& source, bool keepModified)
    : ConfigAggregate(source), parent(nullptr), bucketName(source.bucketName, keepModified),
      plusServer(source.plusServer, keepModified), bucketID(source.bucketID, keepModified),
      accountType(source.accountType, keepModified), accessKey(source.accessKey, keepModified),
      secretKey(source.secretKey, keepModified), cacheCheckInterval(source.cacheCheckInterval, keepModified),
      maxCacheSize(source.maxCacheSize, keepModified), retryCount(source.retryCount, keepModified),
      asyncOperations(source.asyncOperations, keepModified), encryptionKey(source.encryptionKey, keepModified),
      decryptionKeys(source.decryptionKeys, keepModified), useFastCopy(source.useFastCopy, keepModified),
      uploadResume(source.uploadResume, keepModified), deltaUpdates(source.deltaUpdates, keepModified),
      plusFallback(source.plusFallback, keepModified), archiveFlag(source.archiveFlag, keepModified),
      archiveConfig(source.archiveConfig, keepModified),
      archiveCleanupConfig(source.archiveCleanupConfig, keepModified), networkDrive(source.networkDrive, keepModified),
      localhostDriveMapping(source.localhostDriveMapping, keepModified), archivePath(source.archivePath, keepModified),
      bucketAccess(source.bucketAccess, keepModified),
      bucketDisabledFeatures(source.bucketDisabledFeatures, keepModified),
      blockBackupGUID(source.blockBackupGUID, keepModified), backupJobs(source.backupJobs, keepModified),
      syncConfig(source.syncConfig, keepModified), linuxAllowOthers(source.linuxAllowOthers, keepModified),
      lastBackupValidationResult(source.lastBackupValidationResult, keepModified),
      backendBucketID(source.backendBucketID, keepModified)
{
    UpdateItems();
    // Links the copied jobs to this disk and keeps their numbers. It can also settle an unknown
    // account type, so a copy may differ from its source in that field.
    FixBackpointers(false);
}

void BucketConfig::UpdateItems()
{
    ConfigItem* list[] = {&bucketName,
                          &plusServer,
                          &bucketID,
                          &accountType,
                          &accessKey,
                          &secretKey,
                          &cacheCheckInterval,
                          &maxCacheSize,
                          &retryCount,
                          &asyncOperations,
                          &encryptionKey,
                          &decryptionKeys,
                          &useFastCopy,
                          &uploadResume,
                          &deltaUpdates,
                          &plusFallback,
                          &archiveFlag,
                          &archiveConfig,
                          &archiveCleanupConfig,
                          &networkDrive,
                          &localhostDriveMapping,
                          &archivePath,
                          &bucketAccess,
                          &bucketDisabledFeatures,
                          &blockBackupGUID,
                          &backupJobs,
                          &syncConfig,
                          &linuxAllowOthers,
                          &lastBackupValidationResult,
                          nullptr};
    SetItems(list);
}

// Works one level down only: jobs get this disk as parent, while their folders are handled by the
// method of the same name in BackupJobConfig. The renumber flag is not passed on to them.
void BucketConfig::FixBackpointers(bool renumber)
{
    for (BackupJobConfig* job = backupJobs.BeginIteration(); job != nullptr; job = backupJobs.NextItem(job)) {
        job->parent = this;
        if (renumber) {
            job->backupJobID.Set(static_cast<int32_t>(InterlockedIncrement(&currentBackupJobID)));
        }
    }
    // An account type that was never recorded is worked out from the disk: one that holds its own
    // secret uses the user's S3 account, one without uses the managed one. This must happen before
    // GlobalConfig::FixBackpointers empties secretKey, or an own account would be taken for a
    // managed one.
    if (accountType.Get() == BucketAccountUnknown) {
        accountType.Set(secretKey.value.IsEmpty() ? BucketAccountManagedS3 : BucketAccountOwnS3);
    }
}

// Replaces whatever number the job had, and sets parent and number before the job becomes visible
// in the list.
void BucketConfig::AddBackupJobConfig(BackupJobConfig* job)
{
    job->parent = this;
    job->backupJobID.Set(static_cast<int32_t>(InterlockedIncrement(&currentBackupJobID)));
    backupJobs.PutRear(job);
}

// Looks at this disk's jobs only and returns the object in the list, not a copy; nullptr when the
// number is not found.
BackupJobConfig* BucketConfig::GetBackupJobConfigByID(int id) const
{
    for (BackupJobConfig* job = backupJobs.BeginIteration(); job != nullptr; job = backupJobs.NextItem(job)) {
        if (job->backupJobID.value == id) {
            backupJobs.CancelIteration();
            return job;
        }
    }
    return nullptr;
}

// Visits the whole list, so the walk ends by itself and needs no CancelIteration.
int BucketConfig::GetBackupJobCountByType(BackupJobType type) const
{
    int count = 0;
    for (BackupJobConfig* job = backupJobs.BeginIteration(); job != nullptr; job = backupJobs.NextItem(job)) {
        if (job->backupJobType.Get() == type) {
            ++count;
        }
    }
    return count;
}

// Accepts several bits at once and is true only when all of them are disabled. With 5 disabled and
// 3 asked, 5 & 3 is 1, which is not 3, so the answer is false.
bool BucketConfig::FeatureDisabled(int bits) const
{
    int disabled = bucketDisabledFeatures.value;
    if (GetType() == BucketTypeCompatible) {
        // Added on the fly for disks with a compatible name, whatever the stored flags say; the
        // setting itself is not changed.
        disabled |= kFeatureSyncFolders;
    }
    return (disabled & bits) == bits;
}

// The result ends with a slash. A 2.0 name on S3 contains a slash of its own, so such a disk gets
// two nested folders, one for the shared bucket and one for the disk. Throws when the disk has no
// parent.
CStr BucketConfig::GetBucketCacheDirectory() const
{
    if (parent == nullptr) {
        ThrowNoParent();
    }
    CStr folder = parent->ServiceCacheDirectory();
    folder += bucketName.value;
    folder += '/';
    return folder;
}

CStr BucketConfig::GetDisplayName() const
{
    return BucketNameToDisplayName(bucketName.value, accessKey.value, accountType.Get());
}

// The layout is worked out from name and account type on each call and is stored nowhere, so it
// follows a change of either field at once.
BucketType BucketConfig::GetType() const
{
    return GetBucketTypeFromName(bucketName.value, accessKey.value, accountType.Get());
}

CStr BucketConfig::GetAccountName() const
{
    // Tested before the account type, so a disk outside a tree throws even for the types whose
    // name is a fixed text below.
    if (parent == nullptr) {
        ThrowNoParent();
    }
    switch (accountType.Get()) {
    case BucketAccountOwnS3:
        return parent->GetAccountName(accessKey.value);
    case BucketAccountManagedS3:
        return CStr("Amazon S3");
    case BucketAccountLoftstore:
        return CStr("Pelbrook Loftstore");
    case BucketAccountGoogle:
        return CStr("Google Simple Storage");
    default:
        return CStr("Unknown");
    }
}

// Asks the root's storage accounts by access key and does not look at the disk's own secretKey,
// which FixBackpointers empties. The result is empty when no account has the key.
CStr BucketConfig::GetSecretKey() const
{
    if (parent == nullptr) {
        ThrowNoParent();
    }
    return parent->GetSecretKey(accessKey.value);
}

// ---------------------------------------------------------------------------------------------
// Root

BaseConfigFile::BaseConfigFile(const char* itemName)
    : ConfigAggregate(itemName), configEncryptionKey("configEncryptionKey", "")
{
}

// The base part holds only the encryption key; the derived class registers its items itself.
BaseConfigFile::BaseConfigFile(const BaseConfigFile& source, bool keepModified)
    : ConfigAggregate(source), configEncryptionKey(source.configEncryptionKey, keepModified)
{
}

// The defaults depend on the machine: the network redirector starts enabled only when the reported
// Windows version is below 8, and the computer name and cache folder are asked from the host.
// Since the GUID and the encryption key are random, two new configurations differ, while a copy
// shares both with its source.
GlobalConfig::GlobalConfig()
    : BaseConfigFile("GlobalConfig"), configGUID("configGUID", ""), proxyServer("proxyServer"),
      listenPort("listenPort", 2667), cacheDirectory("cacheDirectory", ""), logDuration("logDuration", 30),
      useSSL("useSSL", true), loginAccount("loginAccount"), sendGrowlNotifications("sendGrowlNotifications", false),
      enableUpdateInstall("enableUpdateInstall", false), enableSync("enableSync", true),
      passwordPrompt("passwordPrompt", 0), securityFlags("securityFlags", 0), computerName("computerName", ""),
      useFileSystemDriver("useFileSystemDriver", true),
      useFileSystemNetworkRedirector("useFileSystemNetworkRedirector", settings_host::WindowsVersion() < 8),
      uploadLimit("uploadLimit"), downloadLimit("downloadLimit"), amazonAccounts("amazonAccounts"), buckets("buckets"),
      loginTicket("loginTicket", ""), enableDebugMode("enableDebugMode", false), useTarnlink("useTarnlink", false),
      publishConfig("PublishConfig"), subAccountFlag("subAccountFlag", false)
{
    // Written straight into the values: a new configuration has nothing to report as changed.
    configGUID.value = RandomHexText(32);
    configEncryptionKey.value = RandomHexText(32);
    computerName.value = settings_host::ComputerName();
    cacheDirectory.value = DefaultCacheDirectory();
    UpdateItems();
}

// The base part is copied with false whatever the caller asked, so keepModified applies to the
// fields named here. The serviceCacheDirectory is a plain text and not a registered item, which is
// why it is copied by itself at the end.
GlobalConfig::GlobalConfig(const GlobalConfig& source, bool keepModified)
    : BaseConfigFile(source, false), configGUID(source.configGUID, keepModified),
      proxyServer(source.proxyServer, keepModified), listenPort(source.listenPort, keepModified),
      cacheDirectory(source.cacheDirectory, keepModified), logDuration(source.logDuration, keepModified),
      useSSL(source.useSSL, keepModified), loginAccount(source.loginAccount, keepModified),
      sendGrowlNotifications(source.sendGrowlNotifications, keepModified),
      enableUpdateInstall(source.enableUpdateInstall, keepModified), enableSync(source.enableSync, keepModified),
      passwordPrompt(source.passwordPrompt, keepModified), securityFlags(source.securityFlags, keepModified),
      computerName(source.computerName, keepModified), useFileSystemDriver(source.useFileSystemDriver, keepModified),
      useFileSystemNetworkRedirector(source.useFileSystemNetworkRedirector, keepModified),
      uploadLimit(source.uploadLimit, keepModified), downloadLimit(source.downloadLimit, keepModified),
      amazonAccounts(source.amazonAccounts, keepModified), buckets(source.buckets, keepModified),
      loginTicket(source.loginTicket, keepModified), enableDebugMode(source.enableDebugMode, keepModified),
      useTarnlink(source.useTarnlink, keepModified), publishConfig(source.publishConfig, keepModified),
      subAccountFlag(source.subAccountFlag, keepModified), serviceCacheDirectory(source.serviceCacheDirectory)
{
    UpdateItems();
    // Needed because each copied disk has a null parent. The numbers stay the same, so an ID taken
    // from the source also finds the matching disk in the copy.
    FixBackpointers(false);
}

void GlobalConfig::UpdateItems()
{
    ConfigItem* list[] = {&configGUID,
                          &proxyServer,
                          &listenPort,
                          &cacheDirectory,
                          &logDuration,
                          &useSSL,
                          &loginAccount,
                          &sendGrowlNotifications,
                          &enableUpdateInstall,
                          &enableSync,
                          &passwordPrompt,
                          &securityFlags,
                          &computerName,
                          &useFileSystemDriver,
                          &useFileSystemNetworkRedirector,
                          &uploadLimit,
                          &downloadLimit,
                          &amazonAccounts,
                          &buckets,
                          &loginTicket,
                          &enableDebugMode,
                          &useTarnlink,
                          &publishConfig,
                          &subAccountFlag,
                          nullptr};
    SetItems(list);
}

// Older settings kept a storage secret in the disk itself; it now lives in the storage account
// of the disk's access key. An account that exists without a secret takes the disk's (a second
// account with the same key would never be found, and the secret would be lost with the
// disk's copy).
void GlobalConfig::FixBackpointers(bool renumber)
{
    // This walk covers the disks, while the walks inside it cover the accounts; each inner walk is
    // finished or cancelled before the next one starts.
    for (BucketConfig* disk = buckets.BeginIteration(); disk != nullptr; disk = buckets.NextItem(disk)) {
        disk->parent = this;
        if (renumber) {
            disk->bucketID.Set(static_cast<int32_t>(InterlockedIncrement(&currentBucketID)));
        }
        // A disk without a secret of its own has nothing to move.
        if (disk->secretKey.value.IsEmpty()) {
            continue;
        }
        // A secret already held by the account wins: if the account has one and the disk holds a
        // different one, the account's stays and the disk's is dropped below.
        if (GetSecretKey(disk->accessKey.value).IsEmpty()) {
            ConfigAmazonAccount* existing = nullptr;
            // GetSecretKey returns the same empty text for a missing account and for an account
            // without a secret; this second walk tells the two apart.
            for (ConfigAmazonAccount* account = amazonAccounts.BeginIteration(); account != nullptr;
                 account = amazonAccounts.NextItem(account)) {
                if (account->accessKey.value == disk->accessKey.value) {
                    existing = account;
                    amazonAccounts.CancelIteration();
                    break;
                }
            }
            if (existing != nullptr) {
                existing->secretKey.Set(disk->secretKey.value);
            } else {
                // Once this account is in the list, a later disk with the same access key finds
                // its secret there, so no second account is created.
                amazonAccounts.PutRear(
                    ConfigAmazonAccount::Create(kMovedAccountNickname, disk->accessKey.value, disk->secretKey.value));
            }
        }
        // Cleared whether or not the secret was moved, so a second run finds nothing left to do
        // and changes no account.
        disk->secretKey.Set(CStr());
    }
}

// Returns the disk in the tree itself, or nullptr when no disk has this number.
BucketConfig* GlobalConfig::GetBucketConfigByID(int id) const
{
    for (BucketConfig* disk = buckets.BeginIteration(); disk != nullptr; disk = buckets.NextItem(disk)) {
        if (disk->bucketID.value == id) {
            buckets.CancelIteration();
            return disk;
        }
    }
    return nullptr;
}

// Expects the full storage name, not the display name. The access key is not compared, so if two
// accounts have disks of the same name, the one earlier in the list is returned.
BucketConfig* GlobalConfig::GetBucketConfigByBucketName(const char* bucketNameText) const
{
    for (BucketConfig* disk = buckets.BeginIteration(); disk != nullptr; disk = buckets.NextItem(disk)) {
        if (bucketNameText != nullptr && disk->bucketName.value == bucketNameText) {
            buckets.CancelIteration();
            return disk;
        }
    }
    return nullptr;
}

// Makes this root the disk's parent and gives it a new number, replacing any it had. A secret the
// disk still holds is not moved to an account here; that is the work of FixBackpointers.
void GlobalConfig::AddBucketConfig(BucketConfig* disk)
{
    // The search serves the debug message only, so it is skipped at level 3 and below. A duplicate
    // is reported and then added all the same.
    if (velmorDebugLevel > 3) {
        for (BucketConfig* other = buckets.BeginIteration(); other != nullptr; other = buckets.NextItem(other)) {
            // Both have to match: the same name under another access key is not counted as a
            // duplicate.
            if (other->bucketName.value == disk->bucketName.value && other->accessKey.value == disk->accessKey.value) {
                buckets.CancelIteration();
                VELMOR_DEBUG_PRINT(4, "Duplicate bucket being added to configuration.");
                break;
            }
        }
    }
    disk->parent = this;
    disk->bucketID.Set(static_cast<int32_t>(InterlockedIncrement(&currentBucketID)));
    buckets.PutRear(disk);
}

// Returns the secret of the first account with this access key, and an empty text for a null or
// unknown key. Callers cannot tell an unknown key from an account that has no secret.
CStr GlobalConfig::GetSecretKey(const char* accessKeyText) const
{
    for (ConfigAmazonAccount* account = amazonAccounts.BeginIteration(); account != nullptr;
         account = amazonAccounts.NextItem(account)) {
        if (accessKeyText != nullptr && account->accessKey.value == accessKeyText) {
            amazonAccounts.CancelIteration();
            return account->secretKey.value;
        }
    }
    return CStr();
}

CStr GlobalConfig::GetAccountName(const char* accessKeyText) const
{
    for (ConfigAmazonAccount* account = amazonAccounts.BeginIteration(); account != nullptr;
         account = amazonAccounts.NextItem(account)) {
        if (accessKeyText != nullptr && account->accessKey.value == accessKeyText) {
            amazonAccounts.CancelIteration();
            return account->nickname.value;
        }
    }
    // Stands for a null or unknown key; an account that exists with no nickname gives an empty
    // text instead.
    return CStr("Unknown");
}

// A drive mounted at "/mnt/disk" holds "/mnt/disk/a" but not "/mnt/disk2": the target must be
// a whole leading part of the path, not only a prefix of its text.
bool GlobalConfig::IsUnderCorvane(const char* localPath, BucketConfig** disk) const
{
    if (localPath == nullptr) {
        return false;
    }
    // Only the target for the platform the program runs on is compared, so a Windows drive mapping
    // plays no part elsewhere.
    PlatformVersion platform = settings_host::Platform();
    for (BucketConfig* candidate = buckets.BeginIteration(); candidate != nullptr;
         candidate = buckets.NextItem(candidate)) {
        CStr target = candidate->networkDrive.Get(platform);
        // An empty target means the disk is not mounted and must not be compared as though it were
        // a path.
        if (target.NotEmpty() && PathContains(target, localPath, GetPathSeparatorCharForPlatform(platform))) {
            buckets.CancelIteration();
            // The caller may pass null when only the answer matters. On a false result the
            // pointer's target is left as it was.
            if (disk != nullptr) {
                *disk = candidate;
            }
            return true;
        }
    }
    return false;
}

bool GlobalConfig::AnyBucketAllowsFeature(int bit) const
{
    // With no disks there is none that forbids the feature, so it counts as allowed; the loop
    // alone would answer false.
    if (buckets.Count() == 0) {
        return true;
    }
    for (BucketConfig* disk = buckets.BeginIteration(); disk != nullptr; disk = buckets.NextItem(disk)) {
        // When several bits are passed, a disk that disables just some of them still counts as
        // allowing, because FeatureDisabled asks for all of them.
        if (!disk->FeatureDisabled(bit)) {
            buckets.CancelIteration();
            return true;
        }
    }
    return false;
}

CStr GlobalConfig::ServiceCacheDirectory() const
{
    // A folder set in serviceCacheDirectory takes precedence over the stored cacheDirectory
    // setting.
    CStr folder = serviceCacheDirectory.NotEmpty() ? serviceCacheDirectory : cacheDirectory.value;
    // Callers append names directly, so "/c" becomes "/c/". An empty folder stays empty, because
    // adding a slash would turn it into the root of the file system.
    if (folder.NotEmpty() && !folder.EndsWith('/')) {
        folder += '/';
    }
    return folder;
}

// With the marker file present the cache is a relative path, so it depends on the working
// directory at the time of use. Otherwise it is a folder below the company's cache directory.
CStr GlobalConfig::DefaultCacheDirectory()
{
    if (settings_host::FileExistsInApplicationDirectory(kPortableMarker)) {
        return CStr("./cache/");
    }
    CStr folder;
    // No separator is inserted, so the host's folder must already end with one.
    folder.Format("%sserver-cache/", settings_host::CompanyCacheDirectory().GetString());
    return folder;
}

// ---------------------------------------------------------------------------------------------
// Where settings files live

namespace {

// The size that callers of the two functions with an out parameter must provide.
const unsigned kPathBufferSize = 1024;

// A cut path would name some other file: refuse what does not fit the callers' buffers.
void CopyPathOut(char* out, const CStr& path)
{
    // The terminator needs a byte too, so the longest path accepted has 1023 characters. The test
    // comes before the copy, so a refused path leaves the caller's buffer untouched.
    if (path.GetLength() >= kPathBufferSize) {
        CV_THROW_FORMAT(xInvalidFilename, "Settings file path is too long: %s", path.GetString());
    }
    memcpy(out, path.GetString(), path.GetLength() + 1);
}

// An absolute name is used as it stands. Otherwise an existing file in the application folder
// wins, and failing that the name is placed in the folder given by the function argument, which is
// called only in that last case.
CStr ResolveSettingsPath(const char* name, bool& inApplicationFolder, CStr (*otherFolder)())
{
    CV_ASSERT(name != nullptr);
    // Reset first, so that a value left over from an earlier call does not survive the two returns
    // that do not set it.
    inApplicationFolder = false;
    if (IsAbsolutePath(name)) {
        return CStr(name);
    }
    // Folder and name are joined as they are, so the folder has to end with a separator; the same
    // holds for the last line.
    CStr inApplication = settings_host::ApplicationDirectory() + name;
    if (settings_host::FileExists(inApplication)) {
        inApplicationFolder = true;
        return inApplication;
    }
    // Whether this file exists is not checked, so the result can also be the place for a settings
    // file that is yet to be written.
    return otherFolder() + name;
}

}  // namespace

// Falls back to the folder shared by the whole system, where UserConfigurationFilePath falls back
// to the user's own.
CStr CVConfiguration::ConfigurationFilePath(const char* name, bool& inApplicationFolder)
{
    return ResolveSettingsPath(name, inApplicationFolder, &settings_host::SystemDataDirectory);
}

CStr CVConfiguration::UserConfigurationFilePath(const char* name, bool& inApplicationFolder)
{
    return ResolveSettingsPath(name, inApplicationFolder, &settings_host::UserDataDirectory);
}

// The buffer must hold 1024 bytes. When the path is too long this throws xInvalidFilename, though
// inApplicationFolder has already been set by then.
void CVConfiguration::GetConfigurationFilePath(char* out, const char* name, bool& inApplicationFolder)
{
    CopyPathOut(out, ConfigurationFilePath(name, inApplicationFolder));
}

void CVConfiguration::GetUserConfigurationFilePath(char* out, const char* name, bool& inApplicationFolder)
{
    CopyPathOut(out, UserConfigurationFilePath(name, inApplicationFolder));
}

// The override is held by settings_host and not by any configuration object, so it is not undone
// when a GlobalConfig goes away.
CStr CVConfiguration::SetSystemDataDirectoryForTesting(const char* folder)
{
    return settings_host::SetSystemDataDirectoryOverride(folder);
}

CStr CVConfiguration::SetCacheDirectoryForTesting(const char* folder)
{
    return settings_host::SetCacheDirectoryOverride(folder);
}
