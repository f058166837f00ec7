// ConfigPageTree: what the configuration window's page tree holds, worked out without a display.
// The window turns these nodes into tree items one for one; everything that decides which page
// appears where (a disk's feature bits, its layout, its own and other computers' backup vaults,
// the account's disks that are not configured, the labels) is here, so it is tested as a table.
//
// Not here: the window, the icons, the panels (CVMConfigureDialog), and any service call: the
// vault lists come from a function the caller passes (the dialog asks the manager).
//
// Threads: the caller's; the configuration must not change while a tree is built from it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "BackupVaultInfo.h"
#include "CStrMgr.h"
#include "FoundBucketInfo.h"
#include "VelmorList.h"

class BackupJobConfig;
class BucketConfig;
class GlobalConfig;

// The configuration window's page kinds. A page is addressed by (kind, disk id, job id), 0
// meaning none for the ids; the values travel between the window, its panels and the main window.
enum OptionPages {
    kPageNone = 0,  // an empty bookmark
    kPageAny = 1,   // no particular page: a jump to it does nothing
    kPageAppSettings = 2,
    kPageAccount = 3,
    kPageNetworkSettings = 4,
    kPageBandwidth = 5,
    kPageBucket = 6,  // a configured online disk
    kPageNetworkDrive = 7,
    kPageDriveMapping = 8,
    kPageEncryption = 9,
    kPagePreviousVersions = 10,
    kPageSimpleBackup = 11,  // the disk's file-by-file backups
    kPageBackupJob = 12,
    kPageSchedule = 13,
    kPageBackupOptions = 14,
    kPageWhatToBackup = 15,
    kPageAddBucket = 16,           // "Create an online disk..."
    kPageDisconnectedBucket = 17,  // a disk of the account that is not configured
    kPageSyncFolders = 18,
    kPageBackupVault = 19,        // the disk's own vault, or the one still to set up
    kPageDisconnectedVault = 20,  // a vault that another computer backs up into
};
const int kFirstPageKind = kPageAppSettings;
const int kLastPageKind = kPageDisconnectedVault;

// One tree item: its page kind, label (UTF-8) and what its page edits. disk and job point into
// the configuration the tree was built from (into the caller's found disks for kind 17); vault
// is a copy of the service's description, empty unless the item is a vault.
struct ConfigPageNode {
    int kind = kPageNone;
    std::string label;
    BucketConfig* disk = nullptr;
    BackupJobConfig* job = nullptr;
    BackupVaultInfo vault;
    std::vector<ConfigPageNode> children;
};

// The vault list of a disk by its "bucketID" (the caller owns and deletes the list: the tree
// code deletes it with DeleteBackupVaultList). May throw CVException.
using VaultLister = std::function<BackupVaultInfoList*(int bucketID)>;

// The items under the hidden root, in order: "Application Settings" with its three pages;
// when online, each disk of config (sorted by display name, equal names told apart by
// DuplicateBucketDecorator, which sorts config's disk list in place) and "Create an online
// disk...". Offline the application settings group is all.
std::vector<ConfigPageNode> BuildConfigPageTree(GlobalConfig* config, bool online, const VaultLister& vaults);

// One configured disk's item with the pages below it, labelled decoratedName + " Online Disk".
// A failing vault listing (or a failure while its items are added) leaves out the vault items
// not yet added and is written to the debug log; nothing is thrown.
ConfigPageNode BuildBucketPageNode(BucketConfig* disk, const CStr& decoratedName, const VaultLister& vaults);

// One backup job's item ("Backup Job" when it has no name) with its schedule, what-to-back-up
// and options pages.
ConfigPageNode BuildBackupJobPageNode(BackupJobConfig* job);

// The account's disks that the tree should offer: the entries of found (in list order) that no
// disk of config has configured (same "bucketName" as the entry's "fileName" and same access
// key), each with its label. The pointers are found's entries.
struct FoundBucketPage {
    const FoundBucketInfo* info;
    std::string label;
};
std::vector<FoundBucketPage> FoundBucketPages(const GlobalConfig& config,
                                              VelmorList<FoundBucketInfo, VNullMutex>& found);

// True when found names more than one storage account: an entry's access key differs from
// the first non-empty one.
bool FoundBucketsSpanAccounts(VelmorList<FoundBucketInfo, VNullMutex>& found);

// The label of a found disk: its display name, with the layout's short name for layouts 0 and
// 1 and the account's nickname when the list spans several accounts.
std::string FoundBucketLabel(const FoundBucketInfo& info, bool severalAccounts);

// Which encryption page a disk gets, by the layout its bucket name, access key and account type
// give: the compatible layout, 1.0, or 2.0 without or with a password.
enum EncryptionPanelKind {
    kEncryptionCompat,
    kEncryptionCV10,
    kEncryptionCV20Disabled,
    kEncryptionCV20,
};
EncryptionPanelKind EncryptionPanelFor(const BucketConfig& disk);

// The page that lists a backup job of this "backupJobType": file by file gives the disk's
// "Simple Backup" page, a vault job the vault, anything else the network drive group.
int PageListingBackupJobType(int backupJobType);
