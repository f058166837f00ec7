// The decisions of the online disk pages, apart from the window (DiskPanelRules.h).
#include "DiskPanelRules.h"

#include <memory>

#include "BucketNames.h"
#include "CVConfiguration.h"

namespace {

// "Only on this computer": the cache is never checked for changes made elsewhere.
const int kCheckOnlyHere = -1;
// Two minutes, the multiple-computers choice's own default.
const int kSyncCheckSeconds = 120;

}  // namespace

std::string BucketTypeFieldString(const BucketConfig& disk)
{
    // The layout comes from the disk's settings, but the region is read out of the bucket name,
    // and only for this one layout.
    const BucketType type = disk.GetType();
    CStr line;
    if (type == BucketTypeV2S3) {
        line.Format("Online Disk Type: %s (%s)", BucketTypeToString(type),
                    disk.bucketName.value.Contains("-us/") ? "US" : "EU");
    } else {
        line.Format("Online Disk Type: %s", BucketTypeToString(type));
    }
    return line.GetString();
}

bool IsDeletionConfirmed(const std::string& typed)
{
    return typed == "CONFIRM";
}

std::string DeletionNeedsConfirmText(const std::string& diskName)
{
    return "Please type CONFIRM in the confirmation box to verify that you want to delete the online disk \"" +
           diskName + "\".";
}

std::string DeletionFinalQuestion(const std::string& diskName)
{
    return "Are you REALLY sure you want to delete the online disk \"" + diskName +
           "\" and all of its files? You cannot recover your files once deleted.";
}

std::string RemovalQuestion(const std::string& diskName)
{
    return "Are you sure you want to remove the online disk \"" + diskName +
           "\" from the configuration?  Any disk settings and backup job configurations will be lost.  Your remote "
           "data will not be affected.";
}

CStr UpgradedBucketName(const BucketConfig& oldDisk, const char* newName)
{
    return GetBucketNameForType(newName, oldDisk.accessKey.value, BucketTypeV2S3, BucketLocationUS,
                                oldDisk.accountType.Get());
}

PanelRefusal UpgradeDialogRefusal(const std::string& name, bool highSecurity, bool passwordsMatch,
                                  const std::string& password)
{
    if (name.empty()) {
        return {"No online disk name entered", "Please enter a name for your online disk"};
    }
    // Without high security neither password argument is looked at, so text left in those fields
    // cannot block the upgrade.
    if (highSecurity) {
        // The comparison comes first, so one filled and one empty field are reported as a
        // mismatch. The test for an empty password then catches the case of both fields being
        // empty, which match each other.
        if (!passwordsMatch) {
            return {"Password mismatch", "The passwords do not match"};
        }
        if (password.empty()) {
            return {"No online password entered", "Enter a password to protect your online disk"};
        }
    }
    // An empty PanelRefusal has an empty caption, which is what makes Refused() return false.
    return {};
}

bool ChangePasswordEnabled(const std::string& oldPassword, const std::string& newPassword,
                           const std::string& confirmation)
{
    // Two empty fields are equal to each other, so the comparison alone would offer the button for
    // an empty new password. The emptiness tests rule that out.
    return !oldPassword.empty() && !newPassword.empty() && !confirmation.empty() && newPassword == confirmation;
}

PanelRefusal EnableEncryptionRefusal(bool passwordsMatch, const std::string& password)
{
    // Same order as in UpgradeDialogRefusal: "abc" against an empty confirmation is a mismatch,
    // and "Please enter a password." appears only when the passwords match and are empty.
    if (!passwordsMatch) {
        return {"Password mismatch", "The two passwords you entered do not match.\n\nPlease try again."};
    }
    if (password.empty()) {
        return {"No password supplied", "Please enter a password."};
    }
    return {};
}

PanelRefusal PersonalKeyRefusal(bool encrypt, const std::string& key)
{
    // The key matters only when encryption is chosen; with encrypt false even an empty key is
    // accepted.
    if (encrypt && key.empty()) {
        return {"No personal key entered",
                "Please enter your personal encryption key, or choose not to encrypt your files."};
    }
    return {};
}

VelmorStringArray SplitPreviousKeys(const CStr& text)
{
    // Split hands over a list the caller must free. The unique_ptr does that on return, after its
    // contents have been copied into keys.
    std::unique_ptr<VelmorStringArray> pieces(text.Split("\r\n", false));
    VelmorStringArray keys(4, 25);
    // Without a list from Split the result stays the empty one built above, so callers get a list
    // in either case.
    if (pieces) {
        keys = *pieces;
    }
    return keys;
}

CStr JoinPreviousKeys(const VelmorStringArray& keys)
{
    CStr text;
    for (int i = 0; i < keys.Count(); ++i) {
        // The line break goes before each entry but the first, so the text does not end in one:
        // "k1" and "k2" give "k1\nk2". A null entry adds no text but keeps its line break.
        if (i > 0) {
            text += "\n";
        }
        const CStr* key = keys.GetAt(i);
        if (key != nullptr) {
            text += *key;
        }
    }
    return text;
}

bool ApplySyncFolderCheckInterval(BucketConfig& disk)
{
    // Only the -1 setting is replaced; an interval the user chose, such as 300, is kept. A second
    // call finds 120 and returns false, so repeated saves report no further change.
    if (disk.syncConfig.Count() > 0 && disk.cacheCheckInterval.value == kCheckOnlyHere) {
        disk.cacheCheckInterval.Set(kSyncCheckSeconds);
        return true;
    }
    return false;
}
