// WizardBucket: the wizard's disk turned into settings and applied through the manager.
#include "WizardBucket.h"

#include <cstdlib>

#include <wx/msgdlg.h>

#include "BackupVaultInfo.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneSupport.h"
#include "FoundBucketInfo.h"
#include "ICVManager.h"
#include "MonitorMessageBox.h"
#include "ServerSideSettings.h"
#include "SetupWizardState.h"
#include "VelmorStringUtil.h"

// Keeps the wizard's picture of one disk in plain fields, builds a BucketConfig from them and
// registers it through the manager. SetBucket or CreateNewBucket fills the identity;
// BucketConfigForSettings turns fields into settings for the password check, for creation and for
// both ways of configuring a disk. The id inside bucketConfig records what has to be unregistered,
// so RemoveConfiguration runs before another configuration takes its place. The backup job and the
// sync folders are kept apart from bucketConfig and go to the service when ConfigureExistingBucket
// runs with bcfFull.
const char* const WizardBucket::kDisabledMountPath = "(Disabled)";

namespace {

// The disk's feature bit that disables backups, and its access bit that allows them.
const int kBackupDisabledBit = 8;
const int kBackupAccessBit = 2;

// Deletes a temporary configuration on every way out.
struct OwnedConfig {
    // The pointer may be null, since deleting null does nothing. Copying is barred because two
    // owners would delete the same configuration.
    explicit OwnedConfig(BucketConfig* owned) : config(owned) {}
    ~OwnedConfig() { delete config; }
    OwnedConfig(const OwnedConfig&) = delete;
    OwnedConfig& operator=(const OwnedConfig&) = delete;
    BucketConfig* config;
};

}  // namespace

WizardBucket::WizardBucket(SetupWizardState* owner) : wizard(owner), decryptionKeys(0, 25) {}

// Frees this object's own copies and makes no manager call, so a registered disk stays in the
// service's configuration after the wizard is gone.
WizardBucket::~WizardBucket()
{
    DropBackupVaults();
    delete bucketConfig;
    delete backupJob;
    delete syncConfig;
}

void WizardBucket::DropBackupVaults()
{
    if (backupVaults != nullptr) {
        DeleteBackupVaultList(backupVaults);
    }
    backupVaults = nullptr;
}

void WizardBucket::SetBucket(const FoundBucketInfo* found)
{
    SetBucket(found->fileName, found->access, found->disabledFeatures, found->password,
              static_cast<BucketAccountType>(found->accountType), found->accessKey,
              static_cast<BucketType>(found->type), found->plusServer);
}

// Changes the fields alone: bucketConfig and bucketID still describe the earlier disk until one of
// the configuring methods replaces them. The vault list is dropped at once because it was read
// from the earlier disk.
void WizardBucket::SetBucket(const char* name, int newAccess, int newDisabledFeatures, const char* newPassword,
                             BucketAccountType newAccountType, const char* newAccessKey, BucketType newBucketType,
                             const char* newPlusServer)
{
    bucketName = name;
    access = newAccess;
    disabledFeatures = newDisabledFeatures;
    password = newPassword;
    accountType = newAccountType;
    accessKey = newAccessKey;
    bucketType = newBucketType;
    plusServer = newPlusServer;
    DropBackupVaults();
}

// False also when no list was fetched, as for a layout without vaults or after a failed query.
bool WizardBucket::HasExistingBackups() const
{
    return backupVaults != nullptr && backupVaults->Count() > 0;
}

bool WizardBucket::IsVaultLayout() const
{
    return bucketType == BucketTypeV2S3 || bucketType == BucketTypeV2LS || bucketType == BucketTypeV2GS3;
}

// An own S3 account needs both access key and bucket name; other account types get by with the
// name. The test comes before the allocation and the first Set, so a null result leaves nothing to
// free or undo.
BucketConfig* WizardBucket::BucketConfigForSettings(BucketConfig* config, BucketConfigureFlag flag)
{
    if ((accountType == BucketAccountOwnS3 && accessKey.IsEmpty()) || bucketName.IsEmpty()) {
        return nullptr;
    }
    if (config == nullptr) {
        config = new BucketConfig();
    }
    config->accountType.Set(accountType);
    config->accessKey.Set(accessKey);
    config->bucketName.Set(bucketName);
    config->bucketAccess.Set(access);
    config->encryptionKey.Set(password);
    config->bucketDisabledFeatures.Set(disabledFeatures);
    config->plusServer.Set(plusServer);
    config->maxCacheSize.Set(maxCacheSize);
    if (flag == bcfFull) {
        // The settings express "no drive" as an empty path, so the text shown for it is translated
        // here. driveEnabled is not consulted: what counts is mountPath, which EnableDrive(false)
        // empties.
        config->networkDrive.Set(static_cast<PlatformVersion>(wizard->platform),
                                 mountPath == kDisabledMountPath ? CStr("") : mountPath);
        if (syncConfig != nullptr) {
            // Clearing first keeps repeated calls on the same config from doubling the folders.
            // The config receives copies, so syncConfig stays owned by this object. Without a sync
            // list the config's folders are left alone.
            config->syncConfig.Clear(true);
            for (BackupDirectoryConfig* folder = syncConfig->BeginIteration(); folder != nullptr;
                 folder = syncConfig->NextItem(folder)) {
                config->syncConfig.PutRear(new BackupDirectoryConfig(*folder, true));
            }
        }
    }
    return config;
}

bool WizardBucket::BucketNeedsPassword()
{
    // On a fresh object the identity, the proxy and the four remembered values can all be empty;
    // they then match and give false, the same answer as for an incomplete identity.
    if (accessKey == checkedAccessKey && bucketName == checkedBucketName && wizard->proxyString == checkedProxy &&
        password == checkedPassword) {
        return needsPassword;
    }
    OwnedConfig temporary(BucketConfigForSettings(nullptr, bcfIdentity));
    if (temporary.config == nullptr) {
        return false;
    }
    bool answer;
    try {
        answer = !wizard->GetManager()->CheckBucketPassword(temporary.config, password);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    needsPassword = answer;
    checkedAccessKey = accessKey;
    checkedBucketName = bucketName;
    checkedProxy = wizard->proxyString;
    checkedPassword = password;
    return needsPassword;
}

void WizardBucket::ShowNameInUse(bool compatibleNames)
{
    ShowMonitorMessageBox(compatibleNames ? "That name is already in use.  Compatibility names must be unique across "
                                            "all of Amazon S3."
                                          : "That online disk name is already in use.",
                          "Online disk creation failed", wxOK | wxICON_ERROR | wxCENTRE, wizard->MessageParent());
}

// The order is: drop the old registration, create the disk, take over what the service assigned,
// write the fields into the new settings, register them, then set the password. Up to the
// registration a failure leaves nothing to unregister; after it, each failing path removes the
// disk again.
bool WizardBucket::CreateNewBucket(const char* name)
{
    ICVManager* manager = wizard->GetManager();
    // A disk registered earlier in the run (an existing disk chosen before the user went back to
    // create one) would otherwise stay in the service's configuration beside the new one.
    RemoveConfiguration();
    BucketConfig* created = nullptr;
    try {
        created = manager->CreateBucket(bucketType, accountType, name, location, accessKey);
    } catch (CVException& e) {
        const char* suffix = "BucketAlreadyExists";
        const CStr& message = e.errorDetails;
        // Looks at the end of the error details, since other text may precede the code. With 30
        // characters of details and a suffix of 19, the comparison starts at offset 11. The length
        // test comes first because the unsigned subtraction would wrap around for a shorter text.
        size_t length = strlen(message), suffixLength = strlen(suffix);
        if (e.code == xHTTPBadResult && length >= suffixLength &&
            strcmp(static_cast<const char*>(message) + length - suffixLength, suffix) == 0) {
            ShowNameInUse(bucketType == BucketTypeCompatible);
            return false;
        }
        ReportWizardException(e, "Online disk creation failed");
        return false;
    }
    if (created == nullptr) {
        // An answer without a disk is a failure all the same: there is nothing to register.
        CVException empty(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr,
                          "The service answered without the new online disk.");
        ReportWizardException(empty, "Online disk creation failed");
        return false;
    }
    delete bucketConfig;
    bucketConfig = created;
    // The name, key and server must be read back before BucketConfigForSettings runs, because it
    // writes these fields into the same config and would overwrite the service's values with the
    // old ones. For an own S3 account the key stays as entered and the server host is worked out
    // from the new name.
    bucketName = bucketConfig->bucketName.value;
    if (accountType == BucketAccountManagedS3 || accountType == BucketAccountLoftstore ||
        accountType == BucketAccountGoogle) {
        accessKey = bucketConfig->accessKey.value;
        plusServer = bucketConfig->plusServer.value;
    } else if (accountType == BucketAccountOwnS3) {
        CStr count = ServerSideSettings::Instance().GetSetting("s3velmorservercount", "40", wizard->proxyString, -1);
        plusServer = GetS3PlusServerHost(bucketName, atoi(count));
    }
    if (BucketConfigForSettings(bucketConfig, bcfIdentity) == nullptr) {
        CV_THROW(xAssertFailed, "bucketConfig != NULL");
    }
    try {
        // The manager is handed a copy, so bucketConfig remains this object's. The returned id is
        // stored in it as well, because RemoveConfiguration takes the id to unregister from there.
        bucketID = manager->AddBucket(new BucketConfig(*bucketConfig, true));
        bucketConfig->bucketID.Set(bucketID);
        // The new disk gets its password with the same text as old and new password.
        if (!password.IsEmpty() &&
            !manager->ChangeBucketPassword(bucketID, password, password, encryptFilenames, nullptr)) {
            // A refusal that is not thrown is a failure all the same: the disk must not stay
            // registered as if its files were protected by the password while they are not.
            RemoveConfiguration();
            CVException refused(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr,
                                "The service did not set the online disk's password.");
            ReportWizardException(refused, "Online disk creation failed");
            return false;
        }
    } catch (CVException& e) {
        // The page stays and a second Next creates the disk again: the half-made one must not
        // stay registered (without its password) beside it.
        DropFailedRegistration();
        // This pair of codes is shown as a name conflict and gives false; other failures go on to
        // the caller.
        if (e.code == xBucketNotFound && e.nestedException != nullptr &&
            e.nestedException->code == xIncorrectBucketPassword) {
            ShowNameInUse(false);
            return false;
        }
        CV_RETHROW(e);
    }
    return true;
}

void WizardBucket::DropFailedRegistration()
{
    try {
        RemoveConfiguration();
    } catch (CVException& e) {
        ReportWizardException(e, "Error removing the online disk from the configuration");
    }
}

// The local state is cleared before the service call, so if RemoveBucket throws, this object
// already counts as unregistered and a second call does nothing. The id is saved first because it
// lives in the config being deleted.
void WizardBucket::RemoveConfiguration()
{
    bucketID = 0;
    if (bucketConfig != nullptr) {
        int registered = bucketConfig->bucketID.value;
        delete bucketConfig;
        bucketConfig = nullptr;
        // Settings made only to name the disk were never registered.
        if (registered != 0) {
            wizard->GetManager()->RemoveBucket(registered);
        }
    }
}

bool WizardBucket::PrepareUnregisteredConfig()
{
    // Building comes before removing, so an incomplete identity leaves the earlier registration in
    // place. The unique_ptr frees the new settings if the removal throws.
    std::unique_ptr<BucketConfig> prepared(BucketConfigForSettings(nullptr, bcfIdentity));
    if (prepared == nullptr) {
        return false;
    }
    RemoveConfiguration();
    bucketConfig = prepared.release();
    return true;
}

// Unlike PrepareUnregisteredConfig, this removes the earlier registration first, so a result of 0
// means that registration is gone too. Once AddBucket has succeeded, failures with the backup job
// or the vault list are reported but the id is still returned and the disk stays registered.
int WizardBucket::ConfigureExistingBucket(BucketConfigureFlag flag)
{
    ICVManager* manager = wizard->GetManager();
    RemoveConfiguration();
    bucketConfig = BucketConfigForSettings(nullptr, flag);
    if (bucketConfig == nullptr) {
        return 0;
    }
    if (decryptionKeys.Count() > 0) {
        VelmorStringArray keys(bucketConfig->decryptionKeys.values);
        keys.CopyHelper(decryptionKeys);
        bucketConfig->decryptionKeys.Set(keys);
    }
    try {
        bucketID = manager->AddBucket(new BucketConfig(*bucketConfig, true));
        bucketConfig->bucketID.Set(bucketID);
    } catch (CVException& e) {
        if (flag != bcfFull && e.HasNestedException(xIncorrectBucketPassword)) {
            return 0;
        }
        ReportWizardException(e, "Error adding online disk to configuration; please contact Corvane support.");
        return 0;
    }
    // A job is added just for a full configuration with newBackup set; identity-only calls made
    // for the password pages leave it out. The manager gets a copy and backupJob stays here.
    if (flag == bcfFull && backupJob != nullptr && newBackup) {
        try {
            manager->AddBackupJob(bucketID, new BackupJobConfig(*backupJob, true));
        } catch (CVException& e) {
            ReportWizardException(e, "Error adding backup job to online disk; please contact Corvane support.");
        }
    }
    // The old list goes before the query, so a failed query leaves null and not the vaults of an
    // earlier configuration.
    DropBackupVaults();
    if (IsVaultLayout()) {
        try {
            backupVaults = manager->GetBackupVaultList(bucketID);
        } catch (CVException& e) {
            ReportWizardException(e, "Error querying existing online disk info; please contact Corvane support.");
        }
    }
    return bucketID;
}

// Enabling twice keeps the existing list and its folders; disabling discards them, and enabling
// again starts with an empty list.
void WizardBucket::EnableSync(bool on)
{
    if (on) {
        if (syncConfig == nullptr) {
            syncConfig = new ConfigList<BackupDirectoryConfig>("syncConfig");
        }
    } else {
        delete syncConfig;
        syncConfig = nullptr;
    }
}

void WizardBucket::EnableDrive(bool on)
{
    driveEnabled = on;
    if (!on) {
        mountPath = "";
    }
}

// An existing job is kept when backup is enabled again. A new one is named after the computer and
// takes its type from the layout at that moment, so the disk's bucketType has to be set
// beforehand.
void WizardBucket::EnableBackup(bool on)
{
    if (on) {
        if (backupJob == nullptr) {
            backupJob = new BackupJobConfig();
            backupJob->jobName.Set(GetComputerNameUTF8());
            backupJob->backupJobType.Set(IsVaultLayout() ? BackupJobTypeVault : BackupJobTypeFileByFile);
        }
    } else {
        delete backupJob;
        backupJob = nullptr;
    }
}

// Both masks must agree. The initial values, access 3 and disabledFeatures -9, allow backup: 3 & 2
// is 2, and -9 has each bit set except 8. Access 1 or disabledFeatures 12 would refuse it.
bool WizardBucket::HasBackupCapability() const
{
    return (disabledFeatures & kBackupDisabledBit) == 0 && (access & kBackupAccessBit) != 0;
}
