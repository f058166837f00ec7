// DiskPanelRules: what the configuration window's pages of one online disk decide, apart from the
// window: the layout line of a disk's header, the typed confirmation of a deletion, the refusals
// of the layout upgrade dialog and of the password fields, the list of a 1.0 disk's previous
// keys, and what saving the sync folder page does to the disk's cache check interval.
//
// Not here: the controls and the service calls (BucketPanel.h, EncryptionPanels.h and the
// panels of DisconnectedBucketPanel.h, AddBucketPanel.h, SyncFolderPanel.h).
//
// Threads: any; every function is pure or changes only what it is given.
#pragma once

#include <string>

#include "CStrMgr.h"
#include "VelmorStringArray.h"

class BucketConfig;

// A refusal the page shows in a box (OK button, error icon) before anything is sent to the
// service; an empty caption means the input is accepted.
struct PanelRefusal {
    std::string caption;
    std::string text;
    bool Refused() const { return !caption.empty(); }
};

// "Online Disk Type: Corvane 2.0 (US)" for a 2.0 disk on S3 ("EU" unless its bucket name holds
// "-us/"); "Online Disk Type: <layout>" for every other layout.
std::string BucketTypeFieldString(const BucketConfig& disk);

// The word a user types to confirm the deletion of a disk: exactly "CONFIRM", nothing trimmed,
// letter case counts.
bool IsDeletionConfirmed(const std::string& typed);

// The questions and the refusal of a disk's deletion and of its removal from the configuration.
// Each names the disk (its display name), so that a user who opened several disks' pages
// knows which one is about to go.
std::string DeletionNeedsConfirmText(const std::string& diskName);
std::string DeletionFinalQuestion(const std::string& diskName);
std::string RemovalQuestion(const std::string& diskName);

// The storage name of the 2.0 disk a layout upgrade makes: always the 2.0 layout on S3 in the US
// location, in the storage account of the old disk, whatever the old disk's region.
CStr UpgradedBucketName(const BucketConfig& oldDisk, const char* newName);

// The upgrade dialog's OK, in order: a name is needed; with high security the password must equal
// its confirmation and not be empty.
PanelRefusal UpgradeDialogRefusal(const std::string& name, bool highSecurity, bool passwordsMatch,
                                  const std::string& password);

// "Change Password" is offered once all three fields are filled and the new password equals its
// confirmation (letter case counts).
bool ChangePasswordEnabled(const std::string& oldPassword, const std::string& newPassword,
                           const std::string& confirmation);

// Turning a 2.0 disk's encryption on: the two fields must match and not be empty.
PanelRefusal EnableEncryptionRefusal(bool passwordsMatch, const std::string& password);

// The 1.0 page's choice to encrypt with a personal key needs a key: with an empty one nothing
// could be encrypted, and the service refuses file-name encryption without a key as well.
PanelRefusal PersonalKeyRefusal(bool encrypt, const std::string& key);

// A 1.0 disk's previous keys from the text field: one key per non-empty line ("\r" and "\n" both
// end a line); the keys themselves are kept as typed.
VelmorStringArray SplitPreviousKeys(const CStr& text);
// The text field's contents for the stored keys: one per line.
CStr JoinPreviousKeys(const VelmorStringArray& keys);

// After the sync folder page saved its folders: a disk that now syncs folders but whose cache is
// checked only on this computer (-1) is checked every 120 seconds instead, so that changes made
// elsewhere reach the sync folders. The value goes through the setter, so the next apply sends
// it. True when it changed.
bool ApplySyncFolderCheckInterval(BucketConfig& disk);
