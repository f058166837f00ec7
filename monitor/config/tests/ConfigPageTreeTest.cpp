// The configuration window's page tree without a display: which pages a disk gets by its feature
// bits and layout, its own and other computers' vaults, the account's disks that are not
// configured and their labels, and which encryption page a disk opens.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "ConfigPageTree.h"
#include "FoundBucketInfo.h"

namespace {

const char kKey[] = "AKIAIOSFODNN7EXAMPLE";

// The tree as text: one line per item, "kind label", indented two blanks per level.
void Outline(const ConfigPageNode& node, int depth, std::string& out)
{
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + std::to_string(node.kind) + " " + node.label + "\n";
    for (const ConfigPageNode& child : node.children) {
        Outline(child, depth + 1, out);
    }
}

std::string Outline(const std::vector<ConfigPageNode>& nodes)
{
    std::string out;
    for (const ConfigPageNode& node : nodes) {
        Outline(node, 0, out);
    }
    return out;
}

std::string V2Name(const char* displayName)
{
    return GetBucketNameForType(displayName, kKey, BucketTypeV2S3, BucketLocationUS, BucketAccountOwnS3).GetString();
}

BucketConfig* Disk(const std::string& name, int disabledFeatures, const char* vaultGUID = "")
{
    BucketConfig* disk = new BucketConfig();
    disk->bucketName.Set(name.c_str());
    disk->accessKey.Set(kKey);
    disk->accountType.Set(BucketAccountOwnS3);
    disk->bucketDisabledFeatures.Set(disabledFeatures);
    disk->blockBackupGUID.Set(vaultGUID);
    return disk;
}

void AddJob(BucketConfig* disk, const char* name, BackupJobType type)
{
    BackupJobConfig* job = new BackupJobConfig();
    job->jobName.Set(name);
    job->backupJobType.Set(type);
    disk->AddBackupJobConfig(job);
}

// A vault lister that answers the listed vaults (GUID, computer name) for every disk and counts
// its calls.
struct Vaults {
    std::vector<std::pair<const char*, const char*>> listed;
    bool fail = false;
    int calls = 0;
    VaultLister Lister()
    {
        return [this](int) -> BackupVaultInfoList* {
            ++calls;
            if (fail) {
                CV_THROW(xServiceTransport, "The service did not answer.");
            }
            auto* list = new BackupVaultInfoList();
            for (const auto& vault : listed) {
                list->PutRear(new BackupVaultInfo(vault.first, "cfg", "machine", vault.second, 1700000000));
            }
            return list;
        };
    }
};

}  // namespace

TEST(ConfigPageTreeTest, ADiskShowsThePagesItsFeatureBitsLayoutAndVaultsAllow)
{
    auto jobPages = [](int depth) {
        const std::string indent(static_cast<size_t>(depth) * 2, ' ');
        return indent + "13 Schedule\n" + indent + "15 What to Backup\n" + indent + "14 Backup Options\n";
    };
    struct Case {
        const char* what;
        std::string name;
        int disabledFeatures;
        const char* vaultGUID;
        std::vector<std::pair<const char*, const char*>> vaults;
        bool vaultsFail;
        std::string expected;  // the disk's outline below its own line
        int vaultCalls;
    };
    const Case cases[] = {
        {"default bits: the vault items only",
         V2Name("Docs"),
         -9,
         "",
         {},
         false,
         "  9 Encryption\n  19 Setup Automatic Backup...\n",
         1},
        {"everything allowed, own vault with a nameless job, another computer's vault",
         V2Name("Docs"),
         0,
         "G-HOME",
         {{"G-OFFICE", "office"}, {"G-HOME", "home"}},
         false,
         "  9 Encryption\n  7 Network Drive\n    8 Local Drive Mapping\n    10 Previous Versions\n"
         "    18 Sync Folders\n    11 Simple Backup\n      12 Photos\n" +
             jobPages(4) + "  19 home Backup Vault\n    12 Backup Job\n" + jobPages(3) + "  20 office Backup Vault\n",
         1},
        {"compatible layout: never sync folders, never a vault to set up",
         "plain-bucket",
         0,
         "",
         {},
         false,
         "  9 Encryption\n  7 Network Drive\n    8 Local Drive Mapping\n    10 Previous Versions\n"
         "    11 Simple Backup\n      12 Photos\n" +
             jobPages(4),
         1},
        {"drive mapping and file-by-file backups off",
         V2Name("Docs"),
         1 | 4,
         "",
         {},
         false,
         "  9 Encryption\n  7 Network Drive\n    18 Sync Folders\n  19 Setup Automatic Backup...\n",
         1},
        {"backup off: no simple backup, no vault query",
         V2Name("Docs"),
         8,
         "",
         {{"G-HOME", "home"}},
         false,
         "  9 Encryption\n  7 Network Drive\n    8 Local Drive Mapping\n    10 Previous Versions\n"
         "    18 Sync Folders\n",
         0},
        {"own vault not listed: neither its item, nor set-up, nor its jobs",
         V2Name("Docs"),
         -9,
         "G-GONE",
         {{"G-A", "alpha"}, {"G-B", "beta"}},
         false,
         "  9 Encryption\n  20 alpha Backup Vault\n  20 beta Backup Vault\n",
         1},
        {"vault listing fails: the rest of the disk stays",
         V2Name("Docs"),
         1 | 2 | 4,
         "",
         {},
         true,
         "  9 Encryption\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<BucketConfig> disk(Disk(c.name, c.disabledFeatures, c.vaultGUID));
        AddJob(disk.get(), "Photos", BackupJobTypeFileByFile);
        AddJob(disk.get(), "", BackupJobTypeVault);
        Vaults vaults{c.vaults, c.vaultsFail};
        ConfigPageNode node = BuildBucketPageNode(disk.get(), "Docs", vaults.Lister());
        EXPECT_EQ("6 Docs Online Disk\n" + c.expected, Outline({node}));
        EXPECT_EQ(c.vaultCalls, vaults.calls);
        EXPECT_EQ(disk.get(), node.children.at(0).disk);
    }
}

TEST(ConfigPageTreeTest, TheTopLevelHoldsTheSettingsGroupAndOnlineTheDisksByDecoratedName)
{
    GlobalConfig config;
    config.AddBucketConfig(Disk(V2Name("Docs"), -9, "G1"));
    config.AddBucketConfig(Disk(V2Name("Archive"), -9, "G2"));
    config.AddBucketConfig(Disk(V2Name("Docs"), -9, "G3"));
    Vaults vaults;
    const std::string settings = "2 Application Settings\n  3 Corvane Account\n  4 Network Settings\n"
                                 "  5 Bandwidth Limiting\n";
    EXPECT_EQ(settings, Outline(BuildConfigPageTree(&config, false, vaults.Lister())));
    EXPECT_EQ(0, vaults.calls) << "offline nothing is asked";

    std::vector<ConfigPageNode> top = BuildConfigPageTree(&config, true, vaults.Lister());
    EXPECT_EQ(settings + "6 Archive Online Disk\n  9 Encryption\n6 Docs [1] Online Disk\n  9 Encryption\n"
                         "6 Docs [2] Online Disk\n  9 Encryption\n16 Create an online disk...\n",
              Outline(top));
    ASSERT_EQ(5u, top.size());
    EXPECT_NE(top[2].disk, top[3].disk);
    EXPECT_EQ(nullptr, top[4].disk);
}

TEST(ConfigPageTreeTest, FoundDisksSkipTheConfiguredOnesAndNameTheirAccountOnlyWhenThereAreSeveral)
{
    GlobalConfig config;
    config.AddBucketConfig(Disk(V2Name("Docs"), -9));
    auto found = [](std::vector<FoundBucketInfo> entries) {
        auto* list = new VelmorList<FoundBucketInfo, VNullMutex>();
        for (const FoundBucketInfo& entry : entries) {
            list->PutRear(new FoundBucketInfo(entry));
        }
        return std::unique_ptr<VelmorList<FoundBucketInfo, VNullMutex>,
                               void (*)(VelmorList<FoundBucketInfo, VNullMutex>*)>(
            list, [](VelmorList<FoundBucketInfo, VNullMutex>* l) { DeleteBucketList(l); });
    };
    auto entry = [](const std::string& fileName, const char* key, int type, const char* display, const char* nick) {
        FoundBucketInfo info;
        info.fileName = fileName.c_str();
        info.accessKey = key;
        info.type = type;
        info.displayName = display;
        info.accountNickname = nick;
        return info;
    };
    auto labels = [&](VelmorList<FoundBucketInfo, VNullMutex>& list) {
        std::vector<std::string> out;
        for (const FoundBucketPage& page : FoundBucketPages(config, list)) {
            out.push_back(page.label);
        }
        return out;
    };

    // One account (an empty key before the first real one does not count): the configured disk
    // is left out; layouts 0 and 1 carry their short name.
    auto oneAccount =
        found({entry("0123456789abcdef0-photos", "", 1, "photos", ""), entry(V2Name("Docs"), kKey, 2, "Docs", "mine"),
               entry("old", kKey, 0, "old", "mine"), entry(V2Name("Music"), kKey, 3, "Music", "mine")});
    EXPECT_FALSE(FoundBucketsSpanAccounts(*oneAccount));
    EXPECT_EQ((std::vector<std::string>{"photos (1.0)", "old (Compatible)", "Music"}), labels(*oneAccount));

    // The same bucket under another access key is another disk; with two accounts (a later
    // empty key differs too) every label names its account.
    auto twoAccounts = found({entry("", "", 2, "blank", ""), entry(V2Name("Docs"), "OTHERKEY", 2, "Docs", "work"),
                              entry("old", kKey, 0, "old", "mine")});
    EXPECT_TRUE(FoundBucketsSpanAccounts(*twoAccounts));
    EXPECT_EQ((std::vector<std::string>{"blank ()", "Docs (work)", "old (Compatible, mine)"}), labels(*twoAccounts));
}

TEST(ConfigPageTreeTest, TheEncryptionPageFollowsTheLayoutAndThePasswordAndJobsListWhereTheirTypeSays)
{
    struct Case {
        std::string name;
        const char* password;
        EncryptionPanelKind expected;
    };
    const Case cases[] = {
        {"plain-bucket", "pw", kEncryptionCompat},
        {"0123456789abcdef0-photos", "pw", kEncryptionCV10},
        {V2Name("Docs"), "", kEncryptionCV20Disabled},
        {V2Name("Docs"), "pw", kEncryptionCV20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BucketConfig> disk(Disk(c.name, -9));
        disk->encryptionKey.Set(c.password);
        EXPECT_EQ(c.expected, EncryptionPanelFor(*disk));
    }
    EXPECT_EQ(kPageSimpleBackup, PageListingBackupJobType(BackupJobTypeFileByFile));
    EXPECT_EQ(kPageBackupVault, PageListingBackupJobType(BackupJobTypeVault));
    EXPECT_EQ(kPageNetworkDrive, PageListingBackupJobType(7));
}
