// WizardBucket: one online disk as a setup wizard handles it, either a disk found in the user's
// account (SetBucket) or one still to be created (CreateNewBucket). The pages fill in its fields;
// the object turns them into a BucketConfig and applies them to the service through the manager
// of the wizard state that owns it. It holds no window: its reports go through the wizard
// state's error box.
//
// Registration: bucketID is non-zero exactly while this object has the disk registered with the
// service; ConfigureExistingBucket removes an earlier registration before adding the disk again.
//
// The password check is cached on (access key, bucket name, the wizard's proxy, password): asking
// again with the same four values answers without a service call.
//
// Threads: user-interface thread only; every manager call blocks it.
#pragma once

#include <memory>

#include "CStrMgr.h"
#include "CVConfigurationBaseTypes.h"
#include "VelmorStringArray.h"

class SetupWizardState;
class FoundBucketInfo;
class BucketConfig;
class BackupJobConfig;
class BackupDirectoryConfig;
class BackupVaultInfoList;
template <class T> class ConfigList;

// How much of the disk BucketConfigForSettings writes.
enum BucketConfigureFlag {
    bcfIdentity = 0,  // identity, keys, password and cache size
    bcfFull = 1,      // also the network drive and sync folders (and the new backup job)
};

class WizardBucket {
public:
    // The text of mountPath that means "no network drive".
    static const char* const kDisabledMountPath;

    explicit WizardBucket(SetupWizardState* wizard);
    virtual ~WizardBucket();
    WizardBucket(const WizardBucket&) = delete;
    WizardBucket& operator=(const WizardBucket&) = delete;

    void SetBucket(const FoundBucketInfo* found);
    void SetBucket(const char* name, int access, int disabledFeatures, const char* password,
                   BucketAccountType accountType, const char* accessKey, BucketType bucketType, const char* plusServer);

    BackupVaultInfoList* GetBackupVaultList() const { return backupVaults; }
    bool HasExistingBackups() const;

    // Whether the disk's password must be asked for (the service's password check failed);
    // false, without a call, while the identity is incomplete. A service failure is thrown and
    // leaves the cache as it was.
    bool BucketNeedsPassword();

    // Creates the disk in the storage account and adds it to the service's configuration, after
    // removing this object's earlier registration; a failure is shown to the user and gives
    // false, except unexpected failures of adding the disk, which are thrown. A failure after
    // the disk was added leaves it unregistered.
    bool CreateNewBucket(const char* name);

    // Fills config (or a new BucketConfig, the caller's) from the fields; null, with config
    // untouched, when the identity is incomplete.
    BucketConfig* BucketConfigForSettings(BucketConfig* config, BucketConfigureFlag flag);

    // Gives the disk settings built from the identity (bcfIdentity) without registering them, so
    // that the password pages can name the disk; an earlier registration is removed first.
    // False, with nothing changed, while the identity is incomplete.
    bool PrepareUnregisteredConfig();
    // Removes this object's registration of the disk from the service, if any.
    void RemoveConfiguration();
    // (Re)adds the disk to the service's configuration; the new bucketID, 0 when adding failed
    // (shown to the user, except a wrong password with bcfIdentity, which the password pages
    // handle).
    int ConfigureExistingBucket(BucketConfigureFlag flag);

    void EnableSync(bool on);
    bool IsSyncEnabled() const { return syncConfig != nullptr; }
    void EnableDrive(bool on);
    bool IsDriveEnabled() const { return driveEnabled; }
    void EnableBackup(bool on);
    bool IsBackupEnabled() const { return backupJob != nullptr; }
    bool HasBackupCapability() const;

    // The settings last handed to the service, the backup job and the sync folders (owned here).
    BucketConfig* GetBucketConfig() const { return bucketConfig; }
    BackupJobConfig* GetBackupJob() const { return backupJob; }
    ConfigList<BackupDirectoryConfig>* GetSyncConfig() const { return syncConfig; }

    SetupWizardState* wizard;
    BucketAccountType accountType = static_cast<BucketAccountType>(4);
    CStr accessKey;
    CStr plusServer;
    CStr bucketName;
    int access = 3;
    CStr password;
    CStr mountPath;
    bool driveEnabled = false;
    int maxCacheSize = 1000;
    VelmorStringArray decryptionKeys;
    bool highSecurity = false;
    bool encryptFilenames = false;
    BucketType bucketType = static_cast<BucketType>(2);
    BucketLocation location = static_cast<BucketLocation>(0);
    int bucketID = 0;
    int disabledFeatures = -9;
    bool newBackup = false;
    bool replaceBackup = false;
    CStr replaceBackupGUID;

private:
    void DropBackupVaults();
    bool IsVaultLayout() const;
    // RemoveConfiguration after a failed creation; its own failure is reported, not thrown, so
    // that the creation's failure is what the caller sees.
    void DropFailedRegistration();
    // Shows the "name already in use" box of a failed creation.
    void ShowNameInUse(bool compatibleNames);

    // The password check's key and answer.
    CStr checkedAccessKey;
    CStr checkedBucketName;
    CStr checkedProxy;
    CStr checkedPassword;
    bool needsPassword = false;

    BucketConfig* bucketConfig = nullptr;
    BackupJobConfig* backupJob = nullptr;
    ConfigList<BackupDirectoryConfig>* syncConfig = nullptr;
    BackupVaultInfoList* backupVaults = nullptr;
};
