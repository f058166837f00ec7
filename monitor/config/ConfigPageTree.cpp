// The configuration window's page tree without the window (ConfigPageTree.h).
#include "ConfigPageTree.h"

#include <memory>

#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "DuplicateBucketDecorator.h"
#include "VelmorDebug.h"
#include "VelmorStringUtil.h"

namespace {

// Works out the configuration window's pages as nested value nodes, and which found disks to offer
// beside them. Control runs downwards: the whole tree asks for one item per disk, and a disk item
// adds its feature pages, then its job and vault items. Each node is filled before it is moved
// into its parent, so a failure midway leaves no half-built item behind. Labels are copied, but
// disk and job pointers are borrowed, so the configuration must outlive the nodes. The remaining
// functions are independent lookups that choose a label, an encryption page or a job's listing
// page.
const char* const kTrailSource = "ConfigPageTree";

// Leaves vault at its default; the vault items assign it afterwards.
ConfigPageNode Node(int kind, const std::string& label, BucketConfig* disk = nullptr, BackupJobConfig* job = nullptr)
{
    ConfigPageNode node;
    node.kind = kind;
    node.label = label;
    node.disk = disk;
    node.job = job;
    return node;
}

// Lets a unique_ptr release the lister's result through its matching delete function on every way
// out, including an exception while items are being added.
struct VaultListDeleter {
    void operator()(BackupVaultInfoList* list) const { DeleteBackupVaultList(list); }
};

std::string VaultLabel(const BackupVaultInfo& vault)
{
    return std::string(vault.computerName.GetString()) + " Backup Vault";
}

// The jobs of disk whose "backupJobType" is type, in the disk's order, each as a job item.
void AddJobsOfType(ConfigPageNode& parent, BucketConfig* disk, int type)
{
    for (BackupJobConfig* job = disk->backupJobs.BeginIteration(); job != nullptr;
         job = disk->backupJobs.NextItem(job)) {
        // The callers ask only for file-by-file and vault jobs, so a job of another type gets no
        // item in the tree.
        if (static_cast<int>(job->backupJobType.Get()) == type) {
            parent.children.push_back(BuildBackupJobPageNode(job));
        }
    }
}

// The vault items below a disk that allows backup: its own vault (with its vault jobs), the
// set-up item of a 2.0 disk without a vault, then the vaults of other computers. A vault named
// by "blockBackupGUID" that the service does not list shows neither item.
void AddVaultItems(ConfigPageNode& diskNode, BucketConfig* disk, const VaultLister& vaults)
{
    try {
        // A null list ends the work before the set-up item is considered, so a disk whose vaults
        // are unknown is not offered a new one.
        std::unique_ptr<BackupVaultInfoList, VaultListDeleter> list(vaults(static_cast<int>(disk->bucketID.value)));
        if (!list) {
            return;
        }
        const CStr& ownGUID = disk->blockBackupGUID.value;
        // The list is walked twice so that the disk's own vault comes first whatever the list
        // order: with B, A listed and A as its own, the items are A, B.
        for (BackupVaultInfo* vault = list->BeginIteration(); vault != nullptr; vault = list->NextItem(vault)) {
            if (vault->backupGUID == ownGUID) {
                ConfigPageNode item = Node(kPageBackupVault, VaultLabel(*vault), disk);
                item.vault = *vault;
                AddJobsOfType(item, disk, BackupJobTypeVault);
                diskNode.children.push_back(std::move(item));
            }
        }
        BucketType type = disk->GetType();
        // Tests the disk's own GUID rather than whether the first pass found a match, so a disk
        // that names an unlisted vault is not offered set-up.
        if (ownGUID.IsEmpty() && (type == BucketTypeV2S3 || type == BucketTypeV2LS || type == BucketTypeV2GS3)) {
            diskNode.children.push_back(Node(kPageBackupVault, "Setup Automatic Backup...", disk));
        }
        // With an empty own GUID, every listed vault that has a GUID lands here as another
        // computer's.
        for (BackupVaultInfo* vault = list->BeginIteration(); vault != nullptr; vault = list->NextItem(vault)) {
            if (vault->backupGUID != ownGUID) {
                ConfigPageNode item = Node(kPageDisconnectedVault, VaultLabel(*vault), disk);
                item.vault = *vault;
                diskNode.children.push_back(std::move(item));
            }
        }
    } catch (CVException& e) {
        // The disk's other pages still show; the user learns nothing here that a retry would fix.
        e.AddStackTrace(kTrailSource, __LINE__, "AddVaultItems");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Backup vaults of an online disk could not be listed");
    }
}

}  // namespace

// The disk of all four nodes is taken from the job's parent, not from the caller, so the job must
// already be attached to its disk for these pages to have one.
ConfigPageNode BuildBackupJobPageNode(BackupJobConfig* job)
{
    const CStr& name = job->jobName.value;
    ConfigPageNode item = Node(kPageBackupJob, name.IsEmpty() ? "Backup Job" : name.GetString(), job->parent, job);
    item.children.push_back(Node(kPageSchedule, "Schedule", job->parent, job));
    item.children.push_back(Node(kPageWhatToBackup, "What to Backup", job->parent, job));
    item.children.push_back(Node(kPageBackupOptions, "Backup Options", job->parent, job));
    return item;
}

ConfigPageNode BuildBucketPageNode(BucketConfig* disk, const CStr& decoratedName, const VaultLister& vaults)
{
    ConfigPageNode item = Node(kPageBucket, std::string(decoratedName.GetString()) + " Online Disk", disk);
    item.children.push_back(Node(kPageEncryption, "Encryption", disk));
    const bool mapping = disk->DriveMappingAllowed();
    const bool sync = disk->SyncFoldersAllowed();
    // Either feature is enough for the group: with sync but no mapping, it holds "Sync Folders"
    // and neither of the two mapping pages.
    if (mapping || sync) {
        ConfigPageNode drive = Node(kPageNetworkDrive, "Network Drive", disk);
        if (mapping) {
            drive.children.push_back(Node(kPageDriveMapping, "Local Drive Mapping", disk));
            drive.children.push_back(Node(kPagePreviousVersions, "Previous Versions", disk));
        }
        if (sync) {
            drive.children.push_back(Node(kPageSyncFolders, "Sync Folders", disk));
        }
        // Nested in the group on purpose of placement: a disk that allows neither mapping nor sync
        // shows no "Simple Backup" item, even if both of these checks would pass.
        if (disk->SimpleBackupAllowed() && disk->BackupAllowed()) {
            ConfigPageNode simple = Node(kPageSimpleBackup, "Simple Backup", disk);
            AddJobsOfType(simple, disk, BackupJobTypeFileByFile);
            drive.children.push_back(std::move(simple));
        }
        item.children.push_back(std::move(drive));
    }
    // Checked before the call so that the vault lister is asked only about disks that allow
    // backup.
    if (disk->BackupAllowed()) {
        AddVaultItems(item, disk, vaults);
    }
    return item;
}

std::vector<ConfigPageNode> BuildConfigPageTree(GlobalConfig* config, bool online, const VaultLister& vaults)
{
    std::vector<ConfigPageNode> top;
    ConfigPageNode settings = Node(kPageAppSettings, "Application Settings");
    settings.children.push_back(Node(kPageAccount, "Corvane Account"));
    settings.children.push_back(Node(kPageNetworkSettings, "Network Settings"));
    settings.children.push_back(Node(kPageBandwidth, "Bandwidth Limiting"));
    top.push_back(std::move(settings));
    // Returning here means that offline the vault lister is never called and the configuration's
    // disk list is not re-sorted.
    if (!online) {
        return top;
    }
    // The array is freed on return. The nodes keep only the bucketConfig pointers, which lead into
    // config, and labels copied from decoratedName.
    std::unique_ptr<VelmorArray<BucketConfigAndName, VNullMutex>> disks(DuplicateBucketDecorator(config));
    for (int i = 0; i < disks->Count(); ++i) {
        BucketConfigAndName* entry = disks->GetAt(i);
        top.push_back(BuildBucketPageNode(entry->bucketConfig, entry->decoratedName, vaults));
    }
    top.push_back(Node(kPageAddBucket, "Create an online disk..."));
    return top;
}

bool FoundBucketsSpanAccounts(VelmorList<FoundBucketInfo, VNullMutex>& found)
{
    const CStr* reference = nullptr;
    bool several = false;
    for (FoundBucketInfo* info = found.BeginIteration(); info != nullptr; info = found.NextItem(info)) {
        // Entries before the first non-empty key are skipped, but an empty key after it counts as
        // different: keys "", A, A give false, while A, "" gives true.
        if (reference == nullptr) {
            if (!info->accessKey.IsEmpty()) {
                reference = &info->accessKey;
            }
        } else if (info->accessKey != *reference) {
            several = true;
        }
    }
    return several;
}

// For a disk "Photos" with nickname "Home" in a list spanning accounts, a 2.0 layout gives "Photos
// (Home)"; another layout with short name S gives "Photos (S, Home)", or "Photos (S)" for a single
// account.
std::string FoundBucketLabel(const FoundBucketInfo& info, bool severalAccounts)
{
    std::string label = info.displayName.GetString();
    const bool twoZero = info.type == BucketTypeV2S3 || info.type == BucketTypeV2LS || info.type == BucketTypeV2GS3;
    if (twoZero) {
        if (severalAccounts) {
            label += std::string(" (") + info.accountNickname.GetString() + ")";
        }
        return label;
    }
    label += std::string(" (") + BucketTypeToStringShort(static_cast<BucketType>(info.type));
    if (severalAccounts) {
        label += std::string(", ") + info.accountNickname.GetString();
    }
    return label + ")";
}

std::vector<FoundBucketPage> FoundBucketPages(const GlobalConfig& config,
                                              VelmorList<FoundBucketInfo, VNullMutex>& found)
{
    // Judged over the whole list, configured disks included, so nicknames can appear even when all
    // the disks left to offer share one account.
    const bool several = FoundBucketsSpanAccounts(found);
    std::vector<FoundBucketPage> pages;
    for (FoundBucketInfo* info = found.BeginIteration(); info != nullptr; info = found.NextItem(info)) {
        bool configured = false;
        for (BucketConfig* disk = config.buckets.BeginIteration(); disk != nullptr;
             disk = config.buckets.NextItem(disk)) {
            // Both must match: a disk of the same name under another access key is still offered.
            if (disk->bucketName.value == info->fileName && disk->accessKey.value == info->accessKey) {
                configured = true;
                // The break leaves before NextItem has returned null, so the iteration has to be
                // ended explicitly.
                config.buckets.CancelIteration();
                break;
            }
        }
        if (!configured) {
            pages.push_back(FoundBucketPage{info, FoundBucketLabel(*info, several)});
        }
    }
    return pages;
}

// The password matters only in the default case: compatible and 1.0 disks get their page whether
// or not a key is set, and every other type is treated as 2.0.
EncryptionPanelKind EncryptionPanelFor(const BucketConfig& disk)
{
    switch (GetBucketTypeFromName(disk.bucketName.value, disk.accessKey.value, disk.accountType.Get())) {
    case BucketTypeCompatible:
        return kEncryptionCompat;
    case BucketTypeV1:
        return kEncryptionCV10;
    default:
        return disk.encryptionKey.value.IsEmpty() ? kEncryptionCV20Disabled : kEncryptionCV20;
    }
}

// The window also uses this to set its bookmark when a job is added or removed, so the result
// decides which page it returns to after the tree is rebuilt.
int PageListingBackupJobType(int backupJobType)
{
    switch (backupJobType) {
    case BackupJobTypeFileByFile:
        return kPageSimpleBackup;
    case BackupJobTypeVault:
        return kPageBackupVault;
    default:
        return kPageNetworkDrive;
    }
}
