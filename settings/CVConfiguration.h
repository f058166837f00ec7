// The service's settings tree: GlobalConfig (the service as a whole) holds the storage accounts
// and the online disks (BucketConfig); each disk holds its backup jobs (BackupJobConfig), each
// job the local folders it covers (BackupDirectoryConfig), which also serve as the disk's sync
// folders. The smaller aggregates (proxy, rate limits, account, archive settings, network drive,
// schedule, network share) are the members those levels share.
//
// Every member is a settings item of CVConfigurationBaseTypes.h, listed here in the order in
// which it is written to XML, with its XML name and default. The tree also numbers its disks,
// jobs and backup folders from process-wide counters, keeps the back pointers between levels,
// moves storage secrets from older disk entries into the storage accounts, settles unknown
// account types, and answers the per-disk feature restrictions.
//
// Ownership: GlobalConfig owns its disks, a disk its jobs and sync folders, a job its folders
// and shares (the ConfigLists delete their elements). Parent pointers are non-owning and null
// while an object is detached: after construction or copying, until it is added to a tree or
// its tree is loaded or copied.
//
// No locks: the owner of a tree serialises every use (the service manager under its mutex, a
// dialog on the user-interface thread). Editors work on copies made with the copy
// constructors, never on the live tree. The settings file is VelmorConfigFile.h.
#pragma once

#include <cstdint>

#include "CVConfigurationBaseTypes.h"
#include "VelmorPlatform.h"

class GlobalConfig;
class BucketConfig;
class BackupJobConfig;

// ---------------------------------------------------------------------------------------------
// Enumerations

// The proxy's protocol; the names are the schemes of the packed proxy text.
enum ProxyType : int32_t {
    ProxyTypeHTTP = 0,      // "http"
    ProxyTypeHTTP10 = 1,    // "http10"
    ProxyTypeSOCKS4 = 2,    // "socks4"
    ProxyTypeSOCKS5 = 3,    // "socks5"
    ProxyTypeSOCKS4A = 4,   // "socks4a"
    ProxyTypeSOCKS5HN = 5,  // "socks5hn"
};

enum BackupInterval : int32_t {
    BackupIntervalManual = 0,
    BackupInterval5Minutes = 1,
    BackupInterval15Minutes = 2,
    BackupIntervalHourly = 3,
    BackupInterval6Hours = 4,
    BackupIntervalDaily = 5,   // at hourOfDay:minOfHour
    BackupIntervalWeekly = 6,  // on dayOfWeek (0 Sunday) at that time
};

enum BackupJobType : int32_t {
    BackupJobTypeFileByFile = 0,
    BackupJobTypeVault = 1,
};

// What a sync folder keeps in step. Any other stored value is read by sync as both ways.
enum DirectionSetting : int32_t {
    DirectionMerge = 0,        // both ways
    DirectionLocalToDisk = 1,  // the disk's folder follows the local folder
    DirectionDiskToLocal = 2,  // the local folder follows the disk's folder
    // The names the sync code uses for the same three values.
    BothWays = DirectionMerge,
    RemoteMatchesLocal = DirectionLocalToDisk,
    LocalMatchesRemote = DirectionDiskToLocal,
};

// Which files of a backup folder are included.
enum IncludeTypeSetting : int32_t {
    IncludeListedTypes = 0,  // only the types in fileList
    ExcludeListedTypes = 1,  // all but the types in fileList
    IncludeAllFiles = 2,     //
    IncludeListedFiles = 3,  // only the files named in fileList
    IncludeNoOwnFiles = 4,   // the folder's own files are not included
};

// Per-disk feature bits of "bucketDisabledFeatures": a set bit disables the feature.
const int kFeatureDriveMapping = 1;
const int kFeatureSyncFolders = 2;
const int kFeatureSimpleBackup = 4;  // file-by-file jobs (they need kFeatureBackup clear too)
const int kFeatureBackup = 8;
const int kFeatureFileSharing = 16;
// Every bit set but backup: the default, and what the account service sends.
const int kDefaultDisabledFeatures = -9;

// The maker's relay ("plus") server of a disk until the account service names one.
extern const char kDefaultPlusServer[];

// ---------------------------------------------------------------------------------------------
// Small aggregates

class ConfigProxyServer : public ConfigAggregate {
public:
    explicit ConfigProxyServer(const char* itemName);
    ConfigProxyServer(const ConfigProxyServer& source, bool keepModified);

    // "" when disabled; else "scheme://server" or "scheme://user:password@server". The text
    // holds the password: it is for the HTTP client, never for a log.
    CStr GetPackedString() const;
    // Sets every member from such a text (through Set): "" disables and empties the texts.
    void FromPackedString(const CStr& text);
    // "" for a value outside the enumeration.
    static const char* ProtocolForProxyType(ProxyType type);
    // ProxyTypeHTTP for a name that is not a scheme of the table.
    static ProxyType ProxyTypeForProtocol(const char* protocol);

    ConfigBool enabled;
    ConfigString proxyServer;  // host, optionally ":" and a port
    ConfigString userName;
    ConfigEncryptedString password;
    ConfigEnum<ProxyType> proxyType;

private:
    void UpdateItems();
};

// Read by the rate limiter: a limit in KiB/s, optionally only within a daily time window.
class ConfigRateLimit : public ConfigAggregate {
public:
    explicit ConfigRateLimit(const char* itemName);
    ConfigRateLimit(const ConfigRateLimit& source, bool keepModified);

    ConfigBool enableLimit;
    ConfigInt rateLimit;
    ConfigBool limitTimeRange;
    ConfigInt startTime;
    ConfigInt endTime;

private:
    void UpdateItems();
};

// The login to the maker's account service.
class ConfigAccount : public ConfigAggregate {
public:
    explicit ConfigAccount(const char* itemName);
    ConfigAccount(const ConfigAccount& source, bool keepModified);

    ConfigString userName;
    ConfigEncryptedString password;
    ConfigString domain;

private:
    void UpdateItems();
};

// One of the user's own storage accounts; element "amazonAccount".
class ConfigAmazonAccount : public ConfigAggregate, public ConfigListLinks<ConfigAmazonAccount> {
public:
    ConfigAmazonAccount();
    ConfigAmazonAccount(const ConfigAmazonAccount& source, bool keepModified);

    // A new entry with the three values set (so marked); the caller owns it.
    static ConfigAmazonAccount* Create(const char* nickname, const char* accessKey, const char* secretKey);

    ConfigString accessKey;
    ConfigEncryptedString secretKey;
    ConfigString nickname;

private:
    void UpdateItems();
};

// Element "PublishConfig" whatever name the owner passes.
class PublishConfig : public ConfigAggregate {
public:
    explicit PublishConfig(const char* ignoredName);
    PublishConfig(const PublishConfig& source, bool keepModified);

    ConfigBool publishActive;
    ConfigInt bucketID;
    ConfigInt timeToLive;

private:
    void UpdateItems();
};

// Where a disk's network drive appears: a drive letter on the Windows platform (code 0), a
// mount folder on every other platform.
class ConfigNetworkDrive : public ConfigAggregate {
public:
    explicit ConfigNetworkDrive(const char* itemName);
    ConfigNetworkDrive(const ConfigNetworkDrive& source, bool keepModified);

    CStr Get(PlatformVersion platform) const;
    void Set(PlatformVersion platform, const CStr& target);
    void Clear(PlatformVersion platform);
    bool IsEnabled(PlatformVersion platform) const;

    ConfigString mapDrive;
    ConfigString mountPath;

protected:
    ConfigString& TargetFor(PlatformVersion platform);
    const ConfigString& TargetFor(PlatformVersion platform) const;

private:
    void UpdateItems();
};

// Reads the "mountVolume" of older settings but never writes it back.
class LegacyConfigNetworkDrive : public ConfigNetworkDrive {
public:
    explicit LegacyConfigNetworkDrive(const char* itemName);
    LegacyConfigNetworkDrive(const LegacyConfigNetworkDrive& source, bool keepModified);

    // The element with the aggregate's attributes and only "mapDrive" and "mountPath".
    void SaveToXML(VXMLElement* parent, const char* key) override;

    ConfigString mountVolume;

private:
    void UpdateItems();
};

class ConfigArchiveSettings : public ConfigAggregate {
public:
    explicit ConfigArchiveSettings(const char* itemName);
    ConfigArchiveSettings(const ConfigArchiveSettings& source, bool keepModified);

    ConfigBool archiveUpdated;
    ConfigBool archiveDeleted;
    ConfigInt maxArchiveSize;
    ConfigInt maxArchiveCount;
    ConfigBool enableExcludeTypes;
    ConfigBool enableExcludeFolders;
    ConfigStringArray archiveExcludeTypes;
    ConfigStringArray archiveExcludeFolders;

private:
    void UpdateItems();
};

class ConfigArchiveCleanup : public ConfigAggregate {
public:
    explicit ConfigArchiveCleanup(const char* itemName);
    ConfigArchiveCleanup(const ConfigArchiveCleanup& source, bool keepModified);

    ConfigInt minArchiveCount;
    ConfigInt archiveDuration;

private:
    void UpdateItems();
};

// A backup job's schedule. A new schedule starts at a random time in the night (Randomize), so
// that the clients of one region do not all start at the same minute.
class ConfigBackupSchedule : public ConfigAggregate {
public:
    explicit ConfigBackupSchedule(const char* itemName);
    ConfigBackupSchedule(const ConfigBackupSchedule& source, bool keepModified);

    // hourOfDay := 22 or 23 (GMT-5) ... 1 or 2 (GMT-8) in the zones from GMT-5 to GMT-8, else 0
    // or 1; minOfHour := a random multiple of 5. Through Set.
    void Randomize();

    ConfigEnum<BackupInterval> interval;
    ConfigInt dayOfWeek;
    ConfigInt hourOfDay;
    ConfigInt minOfHour;

private:
    void UpdateItems();
};

// The credentials of a network share on which backup folders lie; element
// "NetworkShareConfig".
class NetworkShareConfig : public ConfigAggregate, public ConfigListLinks<NetworkShareConfig> {
public:
    NetworkShareConfig();
    NetworkShareConfig(const NetworkShareConfig& source, bool keepModified);

    ConfigString uncPath;
    ConfigString username;
    ConfigEncryptedString password;

private:
    void UpdateItems();
};

// ---------------------------------------------------------------------------------------------
// Backup folders and jobs

// A local folder of a backup job, or a sync folder of a disk; element "BackupDirectoryConfig".
class BackupDirectoryConfig : public ConfigAggregate, public ConfigListLinks<BackupDirectoryConfig> {
public:
    BackupDirectoryConfig();
    // Detached; members copied with keepModified.
    BackupDirectoryConfig(const BackupDirectoryConfig& source, bool keepModified);

    // The aggregate load, then "basePath" normalised (straight into the value, unmarked):
    // "/" separators only, no doubled ones, one at the start and one at the end.
    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override;

    // A document "document" holding this folder's element, saved without a settings key.
    CStr SaveToXMLString();
    // A new folder (the caller owns it) loaded from the root of such a document. Throws
    // xXMLParseFailed when the text is not well-formed.
    static BackupDirectoryConfig* CreateFromXML(const char* text, const char* key, int flags);

    // The job that holds the folder; null for sync folders and while detached.
    BackupJobConfig* parent;

    ConfigString directoryName;
    ConfigInt backupDirectoryID;
    ConfigBool includeSubdirs;
    ConfigBool alwaysBackup;
    ConfigString basePath;
    ConfigStringArray fileList;
    ConfigEnum<IncludeTypeSetting> includeType;
    ConfigStringArray excludeDirectories;
    ConfigStringArray excludeFiles;
    ConfigStringArray excludeDirectoriesWildcard;
    ConfigStringArray excludeFilesWildcard;
    ConfigEnum<DirectionSetting> syncDirection;

private:
    void UpdateItems();
};

// One backup job of a disk; element "BackupJobConfig".
class BackupJobConfig : public ConfigAggregate, public ConfigListLinks<BackupJobConfig> {
public:
    // Defaults; a fresh 16-digit "backupJobGUID" (through Set, so the new job reports
    // Modified()) and a randomised schedule.
    BackupJobConfig();
    // Detached; members copied with keepModified; the folders are attached to the copy.
    BackupJobConfig(const BackupJobConfig& source, bool keepModified);

    // The aggregate load, then FixBackpointers(flags bit 0).
    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override;
    // Attaches every folder to this job; with renumber every folder gets the next folder id.
    void FixBackpointers(bool renumber);

    // Attaches the folder, gives it the next folder id and appends it; the job owns it now.
    void AddBackupDirectoryConfig(BackupDirectoryConfig* folder);
    // Takes over other's folders (with new ids) and network shares in place of its own, which
    // are deleted; other's lists end empty, their marks unchanged.
    void ReplaceBackupDirectories(BackupJobConfig* other);
    // The first share whose "uncPath" equals path exactly, or null.
    NetworkShareConfig* GetNetworkShareByPath(const char* path) const;
    // Updates the user and password of the share with that path, or appends a new share.
    bool AddOrUpdateNetworkShare(const char* path, const char* user, const char* password);

    // A document "document" holding this job's element, saved without a settings key (so the
    // encrypted items are written as plain text: keep the result away from logs).
    CStr SaveToXMLString();
    // A new job (the caller owns it) loaded from the root of such a document. Throws
    // xXMLParseFailed when the text is not well-formed.
    static BackupJobConfig* CreateFromXML(const char* text, const char* key, int flags);

    // The process-wide counter of backup folder ids; the first id handed out is 1.
    static long currentBackupDirectoryID;

    // The disk that holds the job; null while detached.
    BucketConfig* parent;

    ConfigString jobName;
    ConfigBool enabled;
    ConfigInt backupJobID;
    ConfigString backupJobGUID;
    ConfigBackupSchedule schedule;
    ConfigInt maxBackupMin;
    ConfigBool runMissedAsap;
    ConfigBool wakeFromSleep;
    ConfigBool autoCleanup;
    ConfigBool useSnapshots;
    ConfigBool ignoreTZChanges;
    ConfigInt multipleUploads;
    ConfigBool customArchiveConfig;
    ConfigArchiveSettings archiveConfig;
    ConfigArchiveCleanup archiveCleanupConfig;
    ConfigList<BackupDirectoryConfig> backupDirectories;
    ConfigBool reportSummaries;
    ConfigBool reportLogs;
    ConfigList<NetworkShareConfig> networkShares;
    ConfigEnum<BackupJobType> backupJobType;
    ConfigBool scriptsEnabled;
    ConfigString preBackupScript;
    ConfigString postBackupScript;
    ConfigString failureBackupScript;

private:
    void UpdateItems();
};

// ---------------------------------------------------------------------------------------------
// Disks and the root

// One online disk; element "BucketConfig".
class BucketConfig : public ConfigAggregate, public ConfigListLinks<BucketConfig> {
public:
    BucketConfig();
    // Detached; every member ("backendBucketID" too) copied with keepModified; the jobs are
    // attached to the copy.
    BucketConfig(const BucketConfig& source, bool keepModified);

    // The aggregate load with the renumber flag always set for the members (so every backup
    // folder below the disk gets a fresh id), then FixBackpointers(flags bit 0).
    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override;
    // Attaches every job (with renumber: gives each the next job id) and settles an unknown
    // account type: managed storage without a secret key, the user's own account with one.
    void FixBackpointers(bool renumber);

    // Attaches the job, gives it the next job id and appends it; the disk owns it now.
    void AddBackupJobConfig(BackupJobConfig* job);
    BackupJobConfig* GetBackupJobConfigByID(int id) const;
    int GetBackupJobCountByType(BackupJobType type) const;

    // True when every bit of bits is disabled; a disk of the compatible layout never has sync
    // folders (kFeatureSyncFolders counts as set).
    bool FeatureDisabled(int bits) const;
    bool DriveMappingAllowed() const { return !FeatureDisabled(kFeatureDriveMapping); }
    bool SyncFoldersAllowed() const { return !FeatureDisabled(kFeatureSyncFolders); }
    bool SimpleBackupAllowed() const { return !FeatureDisabled(kFeatureSimpleBackup); }
    bool BackupAllowed() const { return !FeatureDisabled(kFeatureBackup); }
    bool FileSharingAllowed() const { return !FeatureDisabled(kFeatureFileSharing); }

    // The parent's cache folder, the bucket name and "/", joined with "/". Needs the parent.
    CStr GetBucketCacheDirectory() const;
    CStr GetDisplayName() const;
    BucketType GetType() const;
    BucketAccountType GetAccountType() const { return accountType.Get(); }
    // The storage account's nickname (own accounts) or the storage's name; "Unknown" for an
    // account type outside the table. Throws xAssertFailed "globalConfig != NULL" without
    // a parent.
    CStr GetAccountName() const;
    // The secret key of the disk's storage account, from the parent's accounts. Throws
    // xAssertFailed "globalConfig != NULL" without a parent.
    CStr GetSecretKey() const;

    // The process-wide counter of job ids; the first id handed out is 1.
    static long currentBackupJobID;

    // The configuration that holds the disk; null while detached.
    GlobalConfig* parent;

    ConfigString bucketName;
    ConfigString plusServer;
    ConfigInt bucketID;
    ConfigEnum<BucketAccountType> accountType;
    ConfigString accessKey;
    ConfigEncryptedString secretKey;
    ConfigInt cacheCheckInterval;
    ConfigInt maxCacheSize;
    ConfigInt retryCount;
    ConfigBool asyncOperations;
    ConfigEncryptedString encryptionKey;
    ConfigEncryptedStringArray decryptionKeys;
    ConfigBool useFastCopy;
    ConfigBool uploadResume;
    ConfigBool deltaUpdates;
    ConfigBool plusFallback;
    ConfigInt archiveFlag;
    ConfigArchiveSettings archiveConfig;
    ConfigArchiveCleanup archiveCleanupConfig;
    LegacyConfigNetworkDrive networkDrive;
    ConfigBool localhostDriveMapping;
    ConfigString archivePath;
    ConfigInt bucketAccess;
    ConfigInt bucketDisabledFeatures;
    ConfigString blockBackupGUID;
    ConfigList<BackupJobConfig> backupJobs;
    ConfigList<BackupDirectoryConfig> syncConfig;
    ConfigBool linuxAllowOthers;
    ConfigInt lastBackupValidationResult;
    // Not registered, so never in XML: the account service's numeric id of the disk, as text.
    ConfigEncryptedString backendBucketID;

private:
    void UpdateItems();
};

// The root of a settings document: the aggregate plus the configuration's settings key, which
// the document keeps beside the aggregate's element (only the settings file code saves and
// loads it).
class BaseConfigFile : public ConfigAggregate {
public:
    explicit BaseConfigFile(const char* itemName);
    BaseConfigFile(const BaseConfigFile& source, bool keepModified);

    virtual int GetSecurityFlags() const = 0;
    virtual CStr GetUserKey() const = 0;

    // Element "configEncryptionKey": the key of every "ENCRYPTED:" value of the tree.
    ConfigProtectedString configEncryptionKey;
};

// Bits of "securityFlags": wrap the saved settings file under the user key and/or the machine
// key.
const int kSecurityProtectWithUserKey = 2;
const int kSecurityProtectWithMachineKey = 4;

// The service's whole configuration; element "GlobalConfig".
class GlobalConfig : public BaseConfigFile {
public:
    // Defaults, with a fresh 32-digit "configGUID" and settings key, this host's name and the
    // default cache folder written straight into the values: a new configuration reports no
    // change.
    GlobalConfig();
    // Members copied with keepModified, the settings key always unmarked; the disks are
    // attached to the copy (which may move secret keys, as a load does).
    GlobalConfig(const GlobalConfig& source, bool keepModified);

    // The aggregate load, then FixBackpointers(flags bit 0), then this host's name when
    // "computerName" is empty (unmarked).
    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override;
    // Attaches every disk (with renumber: gives each the next disk id) and moves a disk's
    // older "secretKey" into the storage account of its access key.
    void FixBackpointers(bool renumber);

    int GetSecurityFlags() const override { return securityFlags.value; }
    // The password of the login account.
    CStr GetUserKey() const override { return loginAccount.password.value; }

    BucketConfig* GetBucketConfigByID(int id) const;
    BucketConfig* GetBucketConfigByBucketName(const char* bucketNameText) const;
    // Attaches the disk, gives it the next disk id and appends it; the tree owns it now. A
    // second disk with the same bucket name and access key is added all the same (with a
    // debug line).
    void AddBucketConfig(BucketConfig* disk);
    // The secret key, or the nickname ("Unknown" when none), of the first storage account
    // whose access key is accessKey.
    CStr GetSecretKey(const char* accessKeyText) const;
    CStr GetAccountName(const char* accessKeyText) const;
    // Whether localPath lies in the network drive of a disk (its mount target for this
    // platform); the first such disk is stored through disk when it is not null.
    bool IsUnderCorvane(const char* localPath, BucketConfig** disk) const;
    bool SyncFoldersAllowed() const { return AnyBucketAllowsFeature(kFeatureSyncFolders); }
    // True with no disks, else when some disk does not have the feature disabled.
    bool AnyBucketAllowsFeature(int bit) const;

    // "./cache/" in the portable set-up (marker "corvaneusb.txt" in the application folder),
    // else the common cache folder followed by "server-cache/".
    static CStr DefaultCacheDirectory();

    // The folder the service keeps its files in (the disks' caches, logs, temporary files): the
    // folder of serviceCacheDirectory when the service has set one, else "cacheDirectory" (with
    // a trailing "/").
    CStr ServiceCacheDirectory() const;

    // The process-wide counter of disk ids; the first id handed out is 1.
    static long currentBucketID;

    ConfigString configGUID;
    ConfigProxyServer proxyServer;
    ConfigInt listenPort;
    ConfigString cacheDirectory;
    ConfigInt logDuration;
    ConfigBool useSSL;
    ConfigAccount loginAccount;
    ConfigBool sendGrowlNotifications;
    ConfigBool enableUpdateInstall;
    ConfigBool enableSync;
    ConfigInt passwordPrompt;
    ConfigInt securityFlags;
    ConfigString computerName;
    ConfigBool useFileSystemDriver;
    ConfigBool useFileSystemNetworkRedirector;
    ConfigRateLimit uploadLimit;
    ConfigRateLimit downloadLimit;
    ConfigList<ConfigAmazonAccount> amazonAccounts;
    ConfigList<BucketConfig> buckets;
    ConfigString loginTicket;
    ConfigBool enableDebugMode;
    ConfigBool useTarnlink;
    PublishConfig publishConfig;
    ConfigBool subAccountFlag;

    // Set by the service when "cacheDirectory" is a folder other users can write in: its own
    // private folder inside it. Never stored with the settings; copies carry it.
    CStr serviceCacheDirectory;

private:
    void UpdateItems();
};

// ---------------------------------------------------------------------------------------------
// Where settings files live

class CVConfiguration {
public:
    // Resolves a settings file name into out (1024 bytes): an absolute name unchanged; else
    // the application folder's file when it exists (inApplicationFolder := true); else the
    // file in the system data folder. A path that does not fit throws xInvalidFilename.
    static void GetConfigurationFilePath(char* out, const char* name, bool& inApplicationFolder);
    // The same, with "$HOME/.corvane/" (the application folder without HOME) in place of the
    // system data folder; that folder is not created here.
    static void GetUserConfigurationFilePath(char* out, const char* name, bool& inApplicationFolder);

    // The same resolutions as CStr.
    static CStr ConfigurationFilePath(const char* name, bool& inApplicationFolder);
    static CStr UserConfigurationFilePath(const char* name, bool& inApplicationFolder);

    // For tests only: the folders (with a trailing "/") used in place of the system data
    // folder and of the common cache folder; null restores the real one. Each returns the
    // folder it replaced (empty for the real one).
    static CStr SetSystemDataDirectoryForTesting(const char* folder);
    static CStr SetCacheDirectoryForTesting(const char* folder);
};
