// The settings tree above the job level: defaults of a new configuration, disk ids and back
// pointers, the moves of older storage secrets and the settling of unknown account types, the
// per-disk feature restrictions, the packed proxy text, the look-ups and the copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "SettingsTestUtil.h"

using settingstest::LoadItem;
using settingstest::SaveItem;

namespace {

// A 2.0 name on S3 storage and a compatible-layout name.
const char kV2Name[] = "cv2-0123456789abcdef0123456789abcdef-us/Photos";
// The name lacks the "cv2-" form, so sync folders count as disabled for it even when the stored
// mask is 0. Several tables below pair it with kV2Name to show that difference.
const char kCompatibleName[] = "my-old-bucket";

// The length is compared first, so the loop stays inside the text. Upper-case digits fail, which
// holds the generated values to lower case.
bool IsHex(const CStr& text, unsigned length)
{
    if (text.GetLength() != length) {
        return false;
    }
    for (unsigned i = 0; i < length; ++i) {
        if (!strchr("0123456789abcdef", text[i])) {
            return false;
        }
    }
    return true;
}

// A call that returns normally is recorded as a failure without stopping the test. Only
// CVException is caught; an exception of another type leaves the helper and fails the test through
// gtest. The message is compared by content, so it must match errorDetails exactly.
template <class F> void ExpectThrows(F call, CVExceptionCode code, const char* message)
{
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (CVException& e) {
        EXPECT_EQ(code, e.code);
        EXPECT_STREQ(message, e.errorDetails);
    }
}

// The values are written straight into the value fields, so the disk starts without marks from
// them. The caller owns the result: the tests either hold it in a unique_ptr or hand it to
// AddBucketConfig and then do not delete it.
BucketConfig* NewDisk(const char* name, int disabledFeatures, BucketAccountType accountType = BucketAccountManagedS3)
{
    BucketConfig* disk = new BucketConfig;
    disk->bucketName.value = name;
    disk->bucketDisabledFeatures.value = disabledFeatures;
    disk->accountType.value = accountType;
    return disk;
}

TEST(GlobalConfigTest, ANewConfigurationHasItsGeneratedValuesAndNoChanges)
{
    GlobalConfig config;
    EXPECT_TRUE(IsHex(config.configGUID.value, 32)) << config.configGUID.value.GetString();
    EXPECT_TRUE(IsHex(config.configEncryptionKey.value, 32));
    // The temporary configuration generates its own GUID, so equal values here would mean that the
    // GUID is not made anew for each object.
    EXPECT_NE(config.configGUID.value, GlobalConfig().configGUID.value);
    // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated even when it is cut short.
    char host[256] = {0};
    gethostname(host, sizeof(host) - 1);
    EXPECT_STREQ(host[0] ? host : "linux-computer", config.computerName.value);
    EXPECT_EQ(GlobalConfig::DefaultCacheDirectory(), config.cacheDirectory.value);
    EXPECT_TRUE(config.useFileSystemNetworkRedirector.value);
    // Generated values must not look like user edits; otherwise a configuration nobody has touched
    // would report changes.
    EXPECT_FALSE(config.Modified());
    EXPECT_FALSE(config.configEncryptionKey.Modified());
    // The count is pinned, so registering another item or dropping one in GlobalConfig has to be
    // matched here.
    EXPECT_EQ(24, config.GetItemCount());
    EXPECT_STREQ("PublishConfig", config.publishConfig.name);
}

TEST(GlobalConfigTest, DefaultCacheFolderFollowsThePortableMarker)
{
    settingstest::ScratchFolders folders;
    // This first call runs before the marker exists and therefore gives the common folder. The
    // same call after the marker is written gives the relative one, so the folder is worked out
    // anew on each call.
    CStr common = GlobalConfig::DefaultCacheDirectory();
    EXPECT_TRUE(common.EndsWith("/server-cache/")) << common.GetString();
    // The marker is written empty because its presence alone decides. The assertion stops the test
    // if the file can't be made, since the next expectation would then prove nothing.
    ASSERT_TRUE(testutil::WriteFile(folders.App("corvaneusb.txt"), ""));
    EXPECT_STREQ("./cache/", GlobalConfig::DefaultCacheDirectory());
}

TEST(GlobalConfigTest, AddedDisksAreAttachedNumberedAndMarked)
{
    settingstest::RecordedDebugOutput debug;
    GlobalConfig config;
    BucketConfig* first = NewDisk("disk", 0);
    // Name and access key are the same for all three disks in this test, which makes the second
    // and third duplicates of the first.
    first->accessKey.value = "AK";
    config.AddBucketConfig(first);
    EXPECT_EQ(&config, first->parent);
    EXPECT_GT(first->bucketID.value, 0);
    EXPECT_TRUE(first->bucketID.Modified());
    // The mark on the list records the new membership; it is separate from the mark on the disk's
    // own id.
    EXPECT_TRUE(config.buckets.Modified());

    // A duplicate is added all the same, with its own id and, at level 4, a debug line.
    velmorDebugLevel = 4;
    BucketConfig* second = NewDisk("disk", 0);
    second->accessKey.value = "AK";
    config.AddBucketConfig(second);
    EXPECT_EQ(2, config.buckets.Count());
    // Ids are handed out in sequence, so the second disk gets the first one's id plus one even
    // though it is a duplicate.
    EXPECT_EQ(first->bucketID.value + 1, second->bucketID.value);
    ASSERT_EQ(1u, debug.sink.lines.size());
    EXPECT_EQ("Duplicate bucket being added to configuration.\n", debug.sink.lines[0]);

    // One level lower the duplicate is accepted silently: the recorded line count stays at 1 from
    // the second disk.
    velmorDebugLevel = 3;
    BucketConfig* third = NewDisk("disk", 0);
    third->accessKey.value = "AK";
    config.AddBucketConfig(third);
    EXPECT_EQ(1u, debug.sink.lines.size());

    EXPECT_EQ(second, config.GetBucketConfigByID(second->bucketID.value));
    // Added disks get ids above 0, so 0 finds nothing and can stand for "no disk".
    EXPECT_EQ(nullptr, config.GetBucketConfigByID(0));
    // Three disks carry this name by now and the look-up returns the earliest one added. The next
    // line shows that case counts.
    EXPECT_EQ(first, config.GetBucketConfigByBucketName("disk"));
    EXPECT_EQ(nullptr, config.GetBucketConfigByBucketName("DISK"));
}

// Older settings kept a storage secret in the disk; loading moves it into the storage account
// of the disk's access key and settles an unknown account type first.
TEST(GlobalConfigTest, LoadingMovesSecretsAndSettlesAccountTypes)
{
    // Type 4 is the unknown type. With a secret on the disk it becomes 0, without one it becomes
    // 1; a stored 2 is kept. In the third row the account already holds "OLD", so the disk's "SK"
    // is dropped and not written over it. In the fourth the account has no secret and takes "SK"
    // while keeping its nickname. A new account, with a default nickname, is made only when none
    // has the key.
    struct Case {
        const char* name;
        const char* accounts;  // "amazonAccounts" children
        const char* secret;    // the disk's stored secret key
        int storedType;
        int expectedType;
        int expectedAccounts;
        const char* expectedSecret;  // of the account with the disk's key
        const char* expectedNickname;
    } cases[] = {
        {"secret, no account", "", "SK", 4, 0, 1, "SK", "My Amazon S3 Account"},
        {"no secret", "", "", 4, 1, 0, "", "Unknown"},
        {"account has a secret",
         "<value><amazonAccount><accessKey>AK</accessKey><secretKey>OLD</secretKey>"
         "<nickname>mine</nickname></amazonAccount></value>",
         "SK", 4, 0, 1, "OLD", "mine"},
        {"account without a secret",
         "<value><amazonAccount><accessKey>AK</accessKey><nickname>mine</nickname>"
         "</amazonAccount></value>",
         "SK", 4, 0, 1, "SK", "mine"},
        {"settled type kept", "", "SK", 2, 2, 1, "SK", "My Amazon S3 Account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GlobalConfig config;
        std::string body = std::string("<GlobalConfig><amazonAccounts>") + c.accounts +
                           "</amazonAccounts><buckets><value><BucketConfig><bucketName>d</bucketName>"
                           "<accountType>" +
                           std::to_string(c.storedType) + "</accountType><accessKey>AK</accessKey><secretKey>" +
                           c.secret + "</secretKey></BucketConfig></value></buckets></GlobalConfig>";
        // Both secrets in the body are plain text without the encryption prefix, so the key given
        // here has no influence on the result.
        LoadItem(config, body, "unused");
        ASSERT_EQ(1, config.buckets.Count());
        BucketConfig* disk = config.buckets.GetFirst();
        EXPECT_EQ(c.expectedType, disk->accountType.value);
        // Settling the type counts as a change, so the disk is marked exactly when the stored type
        // was 4.
        EXPECT_EQ(c.storedType == 4, disk->accountType.Modified());
        EXPECT_STREQ("", disk->secretKey.value);
        // The secret is marked only when there was one to move. For the row without a secret the
        // field was empty before and after, so it stays unmarked.
        EXPECT_EQ(c.secret[0] != 0, disk->secretKey.Modified());
        EXPECT_EQ(c.expectedAccounts, config.amazonAccounts.Count());
        EXPECT_STREQ(c.expectedSecret, config.GetSecretKey("AK"));
        // The disk no longer holds the secret itself; it asks its parent configuration by access
        // key, so both look-ups must agree.
        EXPECT_STREQ(c.expectedSecret, disk->GetSecretKey());
        EXPECT_STREQ(c.expectedNickname, config.GetAccountName("AK"));
    }
}

TEST(GlobalConfigTest, LoadingFillsAnEmptyComputerNameWithoutMarkingIt)
{
    GlobalConfig config;
    LoadItem(config, "<GlobalConfig><computerName></computerName><listenPort>81</listenPort></GlobalConfig>");
    EXPECT_EQ(81, config.listenPort.value);
    // The empty element first replaces the generated name, and loading then fills it in again with
    // the name that a new configuration gets.
    EXPECT_STREQ(GlobalConfig().computerName.value, config.computerName.value);
    // The filled-in name is a default and not an edit, so it must not make the configuration look
    // changed after a plain load.
    EXPECT_FALSE(config.computerName.Modified());
    // The same object is loaded a second time: a name that is present in the settings wins over
    // the one filled in before.
    LoadItem(config, "<GlobalConfig><computerName>elsewhere</computerName></GlobalConfig>");
    EXPECT_STREQ("elsewhere", config.computerName.value);
}

TEST(BucketConfigTest, FeatureRestrictions)
{
    // A request is disabled only when all its bits are set in the mask. With mask 1 and request 3,
    // the 2.0 name gives 1 & 3 = 1, which is not 3, so the answer is false. The compatible name
    // adds the sync bit first, 1 | 2 = 3, so the same request gives true.
    struct Case {
        const char* name;
        int disabled;
        int bits;
        bool expected;
    } cases[] = {
        {kV2Name, 0, kFeatureSyncFolders, false},
        {kCompatibleName, 0, kFeatureSyncFolders, true},  // the compatible layout never syncs
        {kCompatibleName, 0, kFeatureDriveMapping, false},
        {kV2Name, 1, 3, false},  // both bits needed
        {kV2Name, 3, 3, true},
        {kCompatibleName, 1, 3, true},  // bit 2 counts as set
        {kV2Name, kDefaultDisabledFeatures, kFeatureBackup, false},
        {kV2Name, kDefaultDisabledFeatures, kFeatureSimpleBackup, true},
        {kV2Name, kDefaultDisabledFeatures, kFeatureFileSharing, true},
    };
    for (const Case& c : cases) {
        std::unique_ptr<BucketConfig> disk(NewDisk(c.name, c.disabled));
        EXPECT_EQ(c.expected, disk->FeatureDisabled(c.bits)) << c.name << " " << c.disabled << " " << c.bits;
    }

    // This disk keeps the mask the constructor gave it, so the next expectations describe what a
    // new disk may do: backup, but not simple backup, drive mapping, sync folders or file sharing.
    std::unique_ptr<BucketConfig> fresh(new BucketConfig);
    fresh->bucketName.value = kV2Name;
    EXPECT_TRUE(fresh->BackupAllowed());
    EXPECT_FALSE(fresh->SimpleBackupAllowed());
    EXPECT_FALSE(fresh->DriveMappingAllowed());
    EXPECT_FALSE(fresh->SyncFoldersAllowed());
    EXPECT_FALSE(fresh->FileSharingAllowed());
    // With the mask cleared, only the name can still restrict the disk. Changing nothing but the
    // name below turns sync folders off again and leaves drive mapping allowed.
    fresh->bucketDisabledFeatures.value = 0;
    EXPECT_TRUE(fresh->SyncFoldersAllowed());
    fresh->bucketName.value = kCompatibleName;
    EXPECT_FALSE(fresh->SyncFoldersAllowed());
    EXPECT_TRUE(fresh->DriveMappingAllowed());
}

TEST(GlobalConfigTest, AnyDiskAllowingAFeatureIsEnough)
{
    GlobalConfig config;
    // An empty list is a case of its own: the answer is true although there is no disk that allows
    // the feature.
    EXPECT_TRUE(config.SyncFoldersAllowed());  // no disks
    config.AddBucketConfig(NewDisk(kCompatibleName, 0));
    EXPECT_FALSE(config.SyncFoldersAllowed());
    EXPECT_TRUE(config.AnyBucketAllowsFeature(kFeatureDriveMapping));
    // The two disks complement each other. The first allows drive mapping but not sync folders,
    // the second the reverse, so both questions are now answered with true by different disks.
    config.AddBucketConfig(NewDisk(kV2Name, kFeatureDriveMapping));
    EXPECT_TRUE(config.SyncFoldersAllowed());
    EXPECT_TRUE(config.AnyBucketAllowsFeature(kFeatureDriveMapping));
    EXPECT_TRUE(config.AnyBucketAllowsFeature(kFeatureFileSharing));
    // The bit is added with |= so that the other restrictions of each disk survive. Once the last
    // disk refuses file sharing, the combined answer becomes false.
    for (BucketConfig* disk = config.buckets.BeginIteration(); disk != nullptr; disk = config.buckets.NextItem(disk)) {
        disk->bucketDisabledFeatures.value |= kFeatureFileSharing;
    }
    EXPECT_FALSE(config.AnyBucketAllowsFeature(kFeatureFileSharing));
}

TEST(ConfigProxyServerTest, PackedTexts)
{
    struct Case {
        const char* text;
        bool enabled;
        int type;
        const char* user;
        const char* password;
        const char* server;
        const char* packedAgain;
    } cases[] = {
        {"socks5://bob:pa:ss@proxy.example:1080", true, 3, "bob", "pa:ss", "proxy.example:1080",
         "socks5://bob:pa:ss@proxy.example:1080"},
        {"proxy.example:3128", true, 0, "", "", "proxy.example:3128", "http://proxy.example:3128"},
        {"gopher://proxy", true, 0, "", "", "proxy", "http://proxy"},
        {"socks5hn://u:p@h", true, 5, "u", "p", "h", "socks5hn://u:p@h"},
        {"http10://a:b@c@host", true, 1, "a", "b@c", "host", "http10://a:b@c@host"},  // last "@" ends the user part
        {"socks4a://alone@host:1", true, 4, "alone", "", "host:1", "socks4a://alone:@host:1"},
        {"user@host:8080", true, 0, "user", "", "host:8080", "http://user:@host:8080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConfigProxyServer proxy("proxyServer");
        proxy.FromPackedString(CStr(c.text));
        EXPECT_EQ(c.enabled, proxy.enabled.value);
        EXPECT_EQ(c.type, proxy.proxyType.value);
        EXPECT_STREQ(c.user, proxy.userName.value);
        EXPECT_STREQ(c.password, proxy.password.value);
        EXPECT_STREQ(c.server, proxy.proxyServer.value);
        EXPECT_STREQ(c.packedAgain, proxy.GetPackedString());
        EXPECT_TRUE(proxy.Modified());
    }

    // An empty text disables and empties the texts but leaves the type alone.
    ConfigProxyServer proxy("proxyServer");
    // The first text fills the fields, so that the empty one that follows has something to clear.
    proxy.FromPackedString(CStr("socks4://u:p@h"));
    proxy.FromPackedString(CStr());
    EXPECT_FALSE(proxy.enabled.value);
    EXPECT_STREQ("", proxy.userName.value);
    EXPECT_STREQ("", proxy.password.value);
    EXPECT_STREQ("", proxy.proxyServer.value);
    EXPECT_EQ(ProxyTypeSOCKS4, proxy.proxyType.Get());
    // A disabled proxy packs to an empty text, which matches the empty text that disabled it.
    EXPECT_STREQ("", proxy.GetPackedString());

    // The cast makes a value outside the known types; it gives an empty protocol and not a
    // neighbouring name.
    EXPECT_STREQ("", ConfigProxyServer::ProtocolForProxyType(static_cast<ProxyType>(6)));
    EXPECT_STREQ("http10", ConfigProxyServer::ProtocolForProxyType(ProxyTypeHTTP10));
    // Protocol names are compared with case, so "SOCKS5" is unknown and falls back to HTTP.
    EXPECT_EQ(ProxyTypeHTTP, ConfigProxyServer::ProxyTypeForProtocol("SOCKS5"));
    EXPECT_EQ(ProxyTypeSOCKS4A, ConfigProxyServer::ProxyTypeForProtocol("socks4a"));
}

TEST(GlobalConfigTest, PathsUnderANetworkDrive)
{
    GlobalConfig config;
    // The first disk has no network drive. It is added ahead of the mounted one so that a disk
    // without a path must be passed over and must not match.
    BucketConfig* none = NewDisk("a", 0);
    BucketConfig* mounted = NewDisk("b", 0);
    mounted->networkDrive.Set(PlatformLinux, CStr("/mnt/drive"));
    config.AddBucketConfig(none);
    config.AddBucketConfig(mounted);

    // A match must end at a folder boundary. "/mnt/drive2/x" starts with the text "/mnt/drive" but
    // goes on with "2", so it is outside, while the drive's own folder counts as inside. "/mnt" is
    // a parent of the drive and does not match.
    struct Case {
        const char* path;
        bool expected;
    } cases[] = {{"/mnt/drive", true},
                 {"/mnt/drive/docs/a.txt", true},
                 {"/mnt/drive2/x", false},
                 {"/mnt", false},
                 {"/home/user", false}};
    for (const Case& c : cases) {
        // The pointer is reset for each row, so a disk found for an earlier path can't be mistaken
        // for the result of this one.
        BucketConfig* found = nullptr;
        EXPECT_EQ(c.expected, config.IsUnderCorvane(c.path, &found)) << c.path;
        EXPECT_EQ(c.expected ? mounted : nullptr, found) << c.path;
    }
    // Callers that need only the answer may pass null for the found disk.
    EXPECT_TRUE(config.IsUnderCorvane("/mnt/drive/x", nullptr));
}

TEST(BucketConfigTest, AccountNamesSecretsAndCacheFolderNeedTheParent)
{
    std::unique_ptr<BucketConfig> detached(new BucketConfig);
    // The expected message is the text of the asserted condition, so renaming that variable in the
    // three methods changes what is compared here.
    ExpectThrows([&] { detached->GetAccountName(); }, xAssertFailed, "globalConfig != NULL");
    ExpectThrows([&] { detached->GetSecretKey(); }, xAssertFailed, "globalConfig != NULL");
    ExpectThrows([&] { detached->GetBucketCacheDirectory(); }, xAssertFailed, "globalConfig != NULL");

    GlobalConfig config;
    config.amazonAccounts.PutRear(ConfigAmazonAccount::Create("work", "AK", "SK"));
    config.cacheDirectory.value = "/var/cache/x/";
    BucketConfig* disk = NewDisk(kV2Name, 0, BucketAccountOwnS3);
    disk->accessKey.value = "AK";
    config.AddBucketConfig(disk);
    // Only type 0 looks up the nickname of the account with the disk's access key; the other types
    // have fixed names. The value 9 lies outside the known types and falls back to the same text
    // as type 4.
    struct Case {
        int type;
        const char* name;
    } cases[] = {{0, "work"},    {1, "Amazon S3"}, {2, "Pelbrook Loftstore"}, {3, "Google Simple Storage"},
                 {4, "Unknown"}, {9, "Unknown"}};
    for (const Case& c : cases) {
        disk->accountType.value = c.type;
        EXPECT_STREQ(c.name, disk->GetAccountName()) << c.type;
    }
    // The account type still holds 9 from the last row, so the secret is found by access key
    // without regard to the type.
    EXPECT_STREQ("SK", disk->GetSecretKey());
    // The slash inside the bucket name is kept, so the cache for this disk lies two folder levels
    // below the cache directory, and the result ends with a slash.
    EXPECT_STREQ("/var/cache/x/cv2-0123456789abcdef0123456789abcdef-us/Photos/", disk->GetBucketCacheDirectory());
    // Without its trailing slash the cache directory gives the same path: the separator is added
    // only when it is missing.
    config.cacheDirectory.value = "/var/cache/x";
    EXPECT_STREQ("/var/cache/x/cv2-0123456789abcdef0123456789abcdef-us/Photos/", disk->GetBucketCacheDirectory());
    EXPECT_EQ(BucketTypeV2S3, disk->GetType());
    EXPECT_STREQ("Photos", disk->GetDisplayName());
}

TEST(BucketConfigTest, JobsAreAttachedNumberedAndCounted)
{
    BucketConfig disk;
    // The jobs are allocated on the heap and handed over to the disk, so the test does not delete
    // them. The first keeps its default type, which the last count expects to be file by file.
    BackupJobConfig* fileJob = new BackupJobConfig;
    BackupJobConfig* vaultJob = new BackupJobConfig;
    vaultJob->backupJobType.value = BackupJobTypeVault;
    disk.AddBackupJobConfig(fileJob);
    disk.AddBackupJobConfig(vaultJob);
    EXPECT_EQ(&disk, fileJob->parent);
    // Job ids run in sequence like disk ids, so two jobs added one after the other get
    // neighbouring numbers.
    EXPECT_EQ(fileJob->backupJobID.value + 1, vaultJob->backupJobID.value);
    EXPECT_EQ(vaultJob, disk.GetBackupJobConfigByID(vaultJob->backupJobID.value));
    EXPECT_EQ(nullptr, disk.GetBackupJobConfigByID(-1));
    EXPECT_EQ(1, disk.GetBackupJobCountByType(BackupJobTypeVault));
    EXPECT_EQ(1, disk.GetBackupJobCountByType(BackupJobTypeFileByFile));
}

TEST(BucketConfigTest, AMountVolumeIsReadButNeverWrittenBack)
{
    BucketConfig disk;
    LoadItem(disk, "<BucketConfig><networkDrive><mapDrive>Z:</mapDrive><mountPath>/mnt/d</mountPath>"
                   "<mountVolume>/Volumes/D</mountVolume></networkDrive></BucketConfig>");
    EXPECT_STREQ("/Volumes/D", disk.networkDrive.mountVolume.value);
    EXPECT_STREQ("Z:", disk.networkDrive.Get(PlatformWindows));
    EXPECT_STREQ("/mnt/d", disk.networkDrive.Get(PlatformLinux));
    EXPECT_TRUE(disk.networkDrive.IsEnabled(PlatformMac));
    // All three values were loaded, yet the saved form holds only the drive and the path, so
    // saving drops the volume.
    EXPECT_EQ("\n<networkDrive>\n<mapDrive>Z:</mapDrive>\n<mountPath>/mnt/d</mountPath>\n</networkDrive>",
              SaveItem(disk.networkDrive));

    // Clearing touches the value of one platform. The empty mapDrive is still written, with its
    // mark, and the mark also shows on the enclosing element, while mountPath stays unmarked.
    disk.networkDrive.Clear(PlatformWindows);
    EXPECT_FALSE(disk.networkDrive.IsEnabled(PlatformWindows));
    EXPECT_EQ("\n<networkDrive modified=\"1\">\n<mapDrive modified=\"1\"></mapDrive>\n<mountPath>/mnt/d</mountPath>"
              "\n</networkDrive>",
              SaveItem(disk.networkDrive));
}

TEST(GlobalConfigTest, CopiesAreDetachedAndKeepMarksOnlyWhenAsked)
{
    GlobalConfig source;
    BucketConfig* disk = NewDisk(kV2Name, 0);
    // The value is assigned directly and so carries no mark. The copies below must still take it
    // over, with or without marks.
    disk->backendBucketID.value = "4711";
    source.AddBucketConfig(disk);
    BackupJobConfig* job = new BackupJobConfig;
    disk->AddBackupJobConfig(job);
    source.listenPort.Set(8080);
    source.configEncryptionKey.Set(CStr("0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(source.Modified());

    GlobalConfig marked(source, true);
    EXPECT_TRUE(marked.Modified());
    EXPECT_TRUE(marked.listenPort.Modified());
    // The encryption key is the exception to copying marks: its value is taken over, but the mark
    // that Set gave it in the source is not.
    EXPECT_FALSE(marked.configEncryptionKey.Modified());
    EXPECT_STREQ("0123456789abcdef0123456789abcdef", marked.configEncryptionKey.value);
    // A copy takes the source's GUID and does not keep a newly generated one, so both objects
    // stand for the same configuration.
    EXPECT_EQ(source.configGUID.value, marked.configGUID.value);

    GlobalConfig clean(source, false);
    EXPECT_FALSE(clean.Modified());
    EXPECT_EQ(8080, clean.listenPort.value);
    ASSERT_EQ(1, clean.buckets.Count());
    BucketConfig* copiedDisk = clean.buckets.GetFirst();
    // The copy is deep. Disks and jobs are new objects, and each back pointer leads to the copied
    // owner; a pointer left on the source would dangle once the source is gone.
    EXPECT_NE(disk, copiedDisk);
    EXPECT_EQ(&clean, copiedDisk->parent);
    EXPECT_STREQ("4711", copiedDisk->backendBucketID.value);
    EXPECT_EQ(disk->bucketID.value, copiedDisk->bucketID.value);
    ASSERT_EQ(1, copiedDisk->backupJobs.Count());
    EXPECT_EQ(copiedDisk, copiedDisk->backupJobs.GetFirst()->parent);

    // A disk copied on its own belongs to no configuration, so its parent is null and the methods
    // that need a parent would assert. Its jobs are attached to the copy all the same.
    BucketConfig loose(*disk, true);
    EXPECT_EQ(nullptr, loose.parent);
    EXPECT_TRUE(loose.Modified());
    EXPECT_EQ(&loose, loose.backupJobs.GetFirst()->parent);
    EXPECT_STREQ("4711", loose.backendBucketID.value);
}

TEST(ConfigAmazonAccountTest, CreateSetsAndMarksTheThreeValues)
{
    // Create returns an object that the caller owns; here the unique_ptr frees it because no
    // account list takes it.
    std::unique_ptr<ConfigAmazonAccount> account(ConfigAmazonAccount::Create("nick", "AK", "SK"));
    EXPECT_STREQ("amazonAccount", account->name);
    EXPECT_STREQ("nick", account->nickname.value);
    EXPECT_STREQ("AK", account->accessKey.value);
    EXPECT_STREQ("SK", account->secretKey.value);
    EXPECT_TRUE(account->nickname.Modified() && account->accessKey.Modified() && account->secretKey.Modified());
}

}  // namespace

TEST(CVConfigurationTest, ClearingTheModifiedMarksReachesEveryItemListAndChild)
{
    // Marks are placed at several depths: on the lists, on a job, on a plain item and on a member
    // inside uploadLimit. One call on the configuration has to reach them all.
    GlobalConfig config;
    BucketConfig* disk = new BucketConfig();
    config.AddBucketConfig(disk);                  // marks the disk list
    BackupJobConfig* job = new BackupJobConfig();  // marks its fresh GUID
    disk->AddBackupJobConfig(job);
    job->AddBackupDirectoryConfig(new BackupDirectoryConfig());
    config.computerName.Set("edited");
    config.uploadLimit.rateLimit.Set(8080);
    // Without a mark to begin with, the expectations after ClearModified would hold for the wrong
    // reason.
    ASSERT_TRUE(config.Modified());

    config.ClearModified();
    EXPECT_FALSE(config.Modified());
    // The lists and the job are asked directly as well, so a mark left at one level is easier to
    // place.
    EXPECT_FALSE(config.buckets.Modified());
    EXPECT_FALSE(disk->backupJobs.Modified());
    EXPECT_FALSE(job->Modified());

    // A later edit marks again, and only what it changed.
    job->jobName.Set("Nightly");
    // The edit lies three levels down, yet the configuration reports it, because Modified takes in
    // the lists and their elements. The sibling item checked next stays clear.
    EXPECT_TRUE(config.Modified());
    EXPECT_FALSE(config.computerName.Modified());
}
