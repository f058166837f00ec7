// Finding the vaults' information objects in a store (apart from the disk tests because the
// vault list's type and the disk interface cannot share a source file; see BackupVaultListing.h).
#include "BackupVaultListing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BackupUtil.h"
#include "BackupVaultInfo.h"
#include "CVException.h"
#include "MemoryStorageRequest.h"

namespace {

TEST(BackupVaultListingTest, ListsEveryReadableVaultAndFindsOne)
{
    MemoryStorageRequest storage;
    // The objects are stored with empty contents, so every field checked below can only have come
    // from the object name.
    storage.Put(BackupUtil::GetBackupInfoObjectName("G1", "cfg1", "m1", "alpha", 0).GetString(), "");
    storage.Put(BackupUtil::GetBackupInfoObjectName("G2", "cfg2", "m2", "beta host", 1700000000).GetString(), "");
    // Neither of these two objects may appear in the list: the first has no dot-separated fields
    // after the folder, the second lies outside BACKUPS/NAMES. An unreadable name is skipped
    // without failing the whole listing.
    storage.Put("BACKUPS/NAMES/broken", "");
    storage.Put("BACKUPS/G1/CHUNKS/0000000001", "not a vault");

    BackupVaultInfoList* list = backupvaultlisting::ListBackupVaults(&storage);
    std::vector<std::string> seen;
    for (BackupVaultInfo* info = list->BeginIteration(); info != nullptr; info = list->NextItem(info)) {
        // Copies each entry into a string of its own, since the list is deleted before the
        // comparison.
        seen.push_back(std::string(info->backupGUID) + "|" + info->configGUID.GetString() + "|" +
                       info->machineID.GetString() + "|" + info->computerName.GetString() + "|" +
                       std::to_string(info->timeStamp));
    }
    DeleteBackupVaultList(list);
    EXPECT_EQ(std::vector<std::string>({"G1|cfg1|m1|alpha|0", "G2|cfg2|m2|beta host|1700000000"}), seen);

    BackupVaultInfo* found = backupvaultlisting::FindBackupVault(&storage, "G2");
    ASSERT_NE(nullptr, found);
    EXPECT_STREQ("beta host", found->computerName);
    delete found;
    // "G" is the beginning of both stored GUIDs, so a null result shows that the whole GUID has to
    // match.
    EXPECT_EQ(nullptr, backupvaultlisting::FindBackupVault(&storage, "G"));
    // The computer name appears in encoded form, and the time stamp of 0 adds no further field
    // after it.
    EXPECT_EQ("BACKUPS/NAMES/G1.cfg1.m1.YWxwaGE_",
              std::string(backupvaultlisting::FindBackupVaultObjectName(&storage, "G1")));
    EXPECT_TRUE(backupvaultlisting::FindBackupVaultObjectName(&storage, "G3").IsEmpty());
}

TEST(BackupVaultListingTest, NamesThatAreNoInformationObjectAreRefused)
{
    // The first name has three fields where four are needed, the second has four but no folder,
    // and the third has nothing after its last slash.
    for (const char* name : {"BACKUPS/NAMES/G.c.m", "no-slash.a.b.c", "BACKUPS/NAMES/"}) {
        SCOPED_TRACE(name);
        try {
            // The delete frees the result if a name is wrongly accepted; the next line then
            // reports the failure.
            delete backupvaultlisting::ParseBlockBackupName(name);
            ADD_FAILURE() << "accepted";
        } catch (const CVException& e) {
            EXPECT_EQ(xInvalidFilename, e.code);
        }
    }
}

}  // namespace
