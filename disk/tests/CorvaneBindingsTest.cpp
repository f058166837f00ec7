// The storage bindings of the 2.0 layout, end to end: two disk objects opened on one bucket share
// files, one writing encrypted contents under encrypted names, the other listing and reading them
// back, on the real S3 peer (Swift's S3 layer), on the real token store (native Swift) and on a
// small Google-namespace store (disk/tests/fakes/google_storage_fake.py). Around it: the
// configuration's settings checks, the disk password paths, the cache folder errors, the
// remote signer that needs no bucket request, and the Loftstore login information that follows
// the settings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BindingTestSupport.h"
#include "CorvaneBindings.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorTrustedRoots.h"

using bindingtest::AppendData;
using bindingtest::DiskSettings;
using bindingtest::ListRaw;
using bindingtest::PatternSource;
using bindingtest::ReadRaw;
using bindingtest::RecordingSigner;
using corvane_test::SwiftPeer;
using testutil::TempDir;

namespace {

// What a call threw: code, message, and those of the exception it wraps.
struct Thrown {
    int code = 0;
    std::string message;
    int innerCode = 0;
    std::string innerMessage;
};

Thrown Catch(const std::function<void()>& call)
{
    Thrown thrown;
    try {
        call();
    } catch (const CVException& e) {
        thrown.code = static_cast<int>(e.code);
        thrown.message = e.errorDetails.GetString();
        if (e.nestedException != nullptr) {
            thrown.innerCode = static_cast<int>(e.nestedException->code);
            thrown.innerMessage = e.nestedException->errorDetails.GetString();
        }
    }
    return thrown;
}

std::string ReadText(const std::string& path)
{
    return corvane_test::FakeService::ReadFile(path);
}

// The names of a listing, "/" and its path for a directory, its path and size for a file.
std::vector<std::string> Describe(CorvaneAPI& disk, const char* path)
{
    bool found = false;
    DirectoryList* listing = disk.GetDirectoryListing(path, &found);
    std::vector<std::string> described;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->NextItem(entry)) {
        described.push_back(entry->isDirectory ? std::string(entry->GetPath()) + "/"
                                               : std::string(entry->GetPath()) + " " + std::to_string(entry->size));
    }
    DeleteDirectoryList(listing);
    std::sort(described.begin(), described.end());
    return described;
}

const char kPlainMarker[] = "PLAINTEXT-MARKER";

// One disk object writes a folder and two files; another, opened afterwards on the same bucket
// with its own caches, lists and reads them. On the storage neither a name nor a content is in
// plain.
template <class Disk>
void ExpectDisksShareEncryptedFiles(DiskSettings& writer, DiskSettings& reader, BaseStorageRequest& raw)
{
    PatternSource big(std::string(kPlainMarker) + "-budget-0123456789", 300000);
    PatternSource small(std::string(kPlainMarker) + "-note", 40);
    {
        Disk first;
        first.SetInitialConfiguration(writer.disk, nullptr, nullptr);
        ASSERT_TRUE(first.Configured());
        first.CreateDirectory("/Quarterly Reports", 0);
        first.WriteFile("/Quarterly Reports/budget plan.txt", big.size, PatternSource::Read, &big, false, false,
                        nullptr, nullptr, nullptr, 0, nullptr);
        first.WriteFile("/notes.txt", small.size, PatternSource::Read, &small, false, false, nullptr, nullptr, nullptr,
                        0, nullptr);
        // Writes the cached directories back.
        first.Shutdown();
    }
    {
        Disk second;
        second.SetInitialConfiguration(reader.disk, nullptr, nullptr);
        ASSERT_TRUE(second.Configured());
        EXPECT_EQ((std::vector<std::string>{"/Quarterly Reports/", "/notes.txt 40"}), Describe(second, ""));
        EXPECT_EQ((std::vector<std::string>{"/Quarterly Reports/budget plan.txt 300000"}),
                  Describe(second, "/Quarterly Reports"));
        std::string data;
        second.ReadFile("/Quarterly Reports/budget plan.txt", AppendData, &data, false, false, 0);
        EXPECT_TRUE(data == big.Expected()) << "read back " << data.size() << " bytes";
        data.clear();
        second.ReadFile("/notes.txt", AppendData, &data, false, false, 0);
        EXPECT_EQ(small.Expected(), data);
        second.Shutdown();
    }
    const std::vector<std::string> names = ListRaw(raw);
    EXPECT_GE(names.size(), 4u);
    for (const std::string& name : names) {
        for (const char* plain : {"Quarterly", "budget", "notes"}) {
            EXPECT_EQ(std::string::npos, name.find(plain)) << name;
        }
        EXPECT_EQ(std::string::npos, ReadRaw(raw, name.c_str()).find(kPlainMarker)) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// Settings checks (they fail before any request)

TEST(CorvaneBindingsTest, S3SettingsChecksComeFirstAndInOrder)
{
    TempDir cache;
    const std::string key101(101, 'k');
    const std::string name222(222, 'b');
    const std::string name223(223, 'b');
    struct Case {
        std::string accessKey;
        std::string secretKey;
        std::string bucketName;
        bool signer;
        std::string expected;
    } cases[] = {
        {"", "", name223, false, "Missing access key"},
        {"AK", "", "bucket", false, "Missing secret key"},
        {key101, "", "bucket", true, "Access key too long"},
        {"AK", key101, name223, false, "Secret key too long"},
        {"AK", std::string(100, 's'), name223, false, "Online disk name too long"},
        {key101, "SK", name222, false, "Access key too long"},
    };
    RecordingSigner signer("SK");
    for (const Case& c : cases) {
        DiskSettings settings(cache.Path() + "/", c.bucketName, c.accessKey, c.secretKey, BucketAccountOwnS3, "");
        CorvaneAdvS3 disk;
        Thrown thrown =
            Catch([&] { disk.SetInitialConfiguration(settings.disk, c.signer ? &signer : nullptr, nullptr); });
        EXPECT_EQ(xInvalidSettingsData, thrown.code) << c.expected;
        EXPECT_EQ(c.expected, thrown.message);
        EXPECT_EQ(nullptr, disk.GetRunningConfiguration());
    }
    EXPECT_TRUE(signer.Resources().empty());
}

TEST(CorvaneBindingsTest, LoftstoreSettingsChecks)
{
    TempDir cache;
    DiskSettings noKey(cache.Path() + "/", "lscv2-us-disk", "", "", BucketAccountLoftstore, "");
    noKey.global.loginTicket.value = "ticket";
    CorvaneAdvLS first;
    Thrown thrown = Catch([&] { first.SetInitialConfiguration(noKey.disk, nullptr, nullptr); });
    EXPECT_EQ(xInvalidSettingsData, thrown.code);
    EXPECT_EQ("Missing Access Key", thrown.message);

    DiskSettings noTicket(cache.Path() + "/", "lscv2-us-disk", "127.0.0.1:9/v1/AUTH_x", "", BucketAccountLoftstore, "");
    CorvaneAdvLS second;
    thrown = Catch([&] { second.SetInitialConfiguration(noTicket.disk, nullptr, nullptr); });
    EXPECT_EQ(xInvalidSettingsData, thrown.code);
    EXPECT_EQ("Missing Login Ticket", thrown.message);
}

// With a remote signer no request is made before the caches, so the cache folder's errors show
// without any storage.
TEST(CorvaneBindingsTest, CacheFolderErrors)
{
    TempDir root;
    const std::string bucket = "cv2-0123456789abcdef0123456789abcdef-us/3-Docs";
    const std::string longName(300, 'n');
    SetMountFolderForTesting((root.Path() + "/mnt/").c_str());
    struct Case {
        std::string cacheFolder;
        std::string expectedStart;
    } cases[] = {
        {"", "Invalid cache directory in configuration."},
        {root.Path() + "/mnt/usb-stick/cache/", "Unable to create cache directory; resides on missing volume: "},
        {root.Path() + "/" + longName + "/", "Failed to create cache directory: "},
    };
    for (const Case& c : cases) {
        DiskSettings settings(c.cacheFolder.empty() ? root.Path() : c.cacheFolder, bucket, "AK", "", BucketAccountOwnS3,
                              "");
        settings.global.cacheDirectory.value = c.cacheFolder.c_str();
        RecordingSigner signer("SK");
        CorvaneAdvS3 disk;
        Thrown thrown = Catch([&] { disk.SetInitialConfiguration(settings.disk, &signer, nullptr); });
        EXPECT_EQ(xCreateCacheDirectoryFailed, thrown.code) << c.expectedStart;
        std::string expected = c.expectedStart;
        if (!c.cacheFolder.empty()) {
            expected += settings.disk->GetBucketCacheDirectory().GetString();
        }
        EXPECT_EQ(expected, thrown.message);
        EXPECT_TRUE(signer.Resources().empty());
    }
    SetMountFolderForTesting(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Amazon S3 binding on the S3 peer

class BindingS3SwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        peerS3.Configure(raw);
        bucket = NewBucket(SwiftPeer::UniqueName("bind"));
    }
    void TearDown() override { peerS3.Close(); }

    std::string NewBucket(const std::string& name) { return peerS3.NewBucket(raw, name); }

    std::unique_ptr<DiskSettings> Settings(const TempDir& cache, const std::string& name, const std::string& password)
    {
        return std::make_unique<DiskSettings>(cache.Path() + "/", name, Peer().s3AccessKey, Peer().s3SecretKey,
                                              BucketAccountOwnS3, password);
    }

    corvane_test::SwiftS3Session peerS3;
    S3Request raw;
    std::string bucket;
};

TEST_F(BindingS3SwiftTest, TwoDisksOnOneBucketShareEncryptedFiles)
{
    bindingtest::CreateKeyFile(raw, Peer().s3SecretKey.c_str(), "x-amz-meta-", "disk password");
    TempDir writerCache;
    TempDir readerCache;
    auto writer = Settings(writerCache, bucket, "disk password");
    auto reader = Settings(readerCache, bucket, "disk password");
    ExpectDisksShareEncryptedFiles<CorvaneAdvS3>(*writer, *reader, raw);
    // Encrypted objects carry the crypt headers under the S3 prefix.
    EXPECT_NE(-1, raw.GetFileHeaders("0.key").Find("x-amz-meta-crypt"));
}

TEST_F(BindingS3SwiftTest, PasswordPathsAtConfiguration)
{
    bindingtest::CreateKeyFile(raw, Peer().s3SecretKey.c_str(), "x-amz-meta-", "right");
    TempDir cache;
    auto settings = Settings(cache, bucket, "wrong");
    CorvaneAdvS3 disk;
    Thrown thrown = Catch([&] { disk.SetInitialConfiguration(settings->disk, nullptr, nullptr); });
    EXPECT_EQ(xBucketNotFound, thrown.code);
    EXPECT_EQ(bucket, thrown.message);
    EXPECT_EQ(xIncorrectBucketPassword, thrown.innerCode);
    EXPECT_EQ("The online disk password is incorrect", thrown.innerMessage);
    EXPECT_EQ(nullptr, disk.GetRunningConfiguration());
    EXPECT_FALSE(disk.Configured());

    // The same disk object is configured once the password is right; its caches, already
    // started by the failed attempt, are kept.
    settings->disk->encryptionKey.value = "right";
    disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
    EXPECT_TRUE(disk.Configured());
    EXPECT_EQ(settings->disk, disk.GetRunningConfiguration());
    EXPECT_FALSE(disk.GetEncryptionKey().IsEmpty());
    EXPECT_EQ(xAlreadyConfigured, Catch([&] { disk.SetInitialConfiguration(settings->disk, nullptr, nullptr); }).code);
    disk.Shutdown();

    // A disk without key file and without password configures and encrypts nothing.
    const std::string plain = NewBucket(SwiftPeer::UniqueName("bindplain"));
    TempDir plainCache;
    auto plainSettings = Settings(plainCache, plain, "");
    CorvaneAdvS3 plainDisk;
    plainDisk.SetInitialConfiguration(plainSettings->disk, nullptr, nullptr);
    EXPECT_TRUE(plainDisk.Configured());
    EXPECT_TRUE(plainDisk.GetEncryptionKey().IsEmpty());
    plainDisk.Shutdown();
}

// A disk whose settings hold a password never stores content in plain: an empty disk without
// key file gets one under the password; a disk whose key file is gone while encrypted content
// remains is not opened, and nothing is written to it.
TEST_F(BindingS3SwiftTest, APasswordWithoutKeyFileNeverStoresPlainContent)
{
    TempDir cache;
    auto settings = Settings(cache, bucket, "disk password");
    PatternSource content(std::string(kPlainMarker) + "-secret", 5000);
    {
        CorvaneAdvS3 disk;
        disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
        ASSERT_TRUE(disk.Configured());
        EXPECT_FALSE(disk.GetEncryptionKey().IsEmpty());
        disk.WriteFile("/secret.txt", content.size, PatternSource::Read, &content, false, false, nullptr, nullptr,
                       nullptr, 0, nullptr);
        disk.Shutdown();
    }
    EXPECT_NE(-1, raw.GetFileHeaders("0.key").Find("x-amz-meta-crypt"));
    std::vector<std::string> stored = ListRaw(raw);
    bool sawContent = false;
    for (const std::string& name : stored) {
        EXPECT_EQ(std::string::npos, ReadRaw(raw, name.c_str()).find(kPlainMarker)) << name;
        if (name.rfind("FILES/", 0) == 0) {
            sawContent = true;
            EXPECT_NE(-1, raw.GetFileHeaders(name.c_str()).Find("x-amz-meta-crypt")) << name;
        }
    }
    EXPECT_TRUE(sawContent);

    // The key file goes missing; the encrypted content stays.
    raw.DeleteFile("0.key");
    stored = ListRaw(raw);
    TempDir otherCache;
    auto other = Settings(otherCache, bucket, "disk password");
    CorvaneAdvS3 disk;
    Thrown thrown = Catch([&] { disk.SetInitialConfiguration(other->disk, nullptr, nullptr); });
    EXPECT_EQ(xBucketNotFound, thrown.code);
    EXPECT_EQ(xFileNotFound, thrown.innerCode);
    EXPECT_NE(std::string::npos, thrown.innerMessage.find("the disk was not opened")) << thrown.innerMessage;
    EXPECT_FALSE(disk.Configured());
    PatternSource later(std::string(kPlainMarker) + "-later", 100);
    EXPECT_EQ(xAccessDenied, Catch([&] {
                                 disk.WriteFile("/later.txt", later.size, PatternSource::Read, &later, false, false,
                                                nullptr, nullptr, nullptr, 0, nullptr);
                             }).code);
    EXPECT_FALSE(disk.QuickAccessCheck(kBucketAccessWrite));
    disk.Shutdown();
    EXPECT_EQ(stored, ListRaw(raw));
}

TEST_F(BindingS3SwiftTest, BucketSelection)
{
    TempDir cache;
    // A missing bucket: its name is the message.
    const std::string missing = SwiftPeer::UniqueName("bindmissing");
    auto settings = Settings(cache, missing, "");
    CorvaneAdvS3 absent;
    Thrown thrown = Catch([&] { absent.SetInitialConfiguration(settings->disk, nullptr, nullptr); });
    EXPECT_EQ(xBucketNotFound, thrown.code);
    EXPECT_EQ(missing, thrown.message);

    // A disk under a prefix of a shared bucket: 222 characters in all are taken, 223 are not.
    std::string name222 = bucket + "/";
    while (name222.size() < 222) {
        name222 += name222.size() % 50 == 0 ? '/' : 'p';
    }
    name222.back() = 'p';
    auto longSettings = Settings(cache, name222, "");
    CorvaneAdvS3 longDisk;
    longDisk.SetInitialConfiguration(longSettings->disk, nullptr, nullptr);
    EXPECT_TRUE(longDisk.Configured());
    longDisk.Shutdown();
    auto tooLong = Settings(cache, name222 + "p", "");
    CorvaneAdvS3 tooLongDisk;
    thrown = Catch([&] { tooLongDisk.SetInitialConfiguration(tooLong->disk, nullptr, nullptr); });
    EXPECT_EQ(xInvalidSettingsData, thrown.code);
    EXPECT_EQ("Online disk name too long", thrown.message);
}

TEST_F(BindingS3SwiftTest, RemoteSignerNeedsNoSecretAndNoBucketRequest)
{
    // A 2.0 bucket name says its region: no listing of buckets, no location query.
    const std::string name = NewBucket("cv2-" + std::string(32, 'a').replace(0, 8, "0b1d2e3f") + "-us");
    TempDir cache;
    DiskSettings settings(cache.Path() + "/", name + "/5-Docs", Peer().s3AccessKey, "", BucketAccountOwnS3, "");
    RecordingSigner signer(Peer().s3SecretKey);
    CorvaneAdvS3 disk;
    disk.SetInitialConfiguration(settings.disk, &signer, nullptr);
    EXPECT_TRUE(disk.Configured());
    EXPECT_EQ(4711, disk.GetBoundStorageRequest().GetBucketID());
    const std::vector<std::string> resources = signer.Resources();
    EXPECT_EQ((std::vector<std::string>{"/" + name + "/5-Docs/0.key"}), resources);
    disk.Shutdown();
}

// ---------------------------------------------------------------------------------------------
// Loftstore binding on the token store

class BindingLSSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        VelmorTrustedRoots::SetTestAuthority(ReadText(Peer().caCertFile).c_str());
        // The store's 404 answers are retried with back-off; the waits are skipped, not slept.
        previousSleep = SetHTTPSleepFunctionForTesting([](unsigned) {});
        // The store's own log-in: a storage URL (kept without its scheme) and a token.
        corvane_test::LogInNative(Peer(), storageUrl, token);
        raw.SetLoginInfo(storageUrl.c_str(), token.c_str(), false);
        container = SwiftPeer::UniqueName("lscv2-us-bind");
        raw.CreateAndSetBucket(container.c_str(), nullptr);
    }
    void TearDown() override
    {
        if (!container.empty()) {
            try {
                LSRequest cleaner;
                cleaner.SetLoginInfo(storageUrl.c_str(), token.c_str(), false);
                cleaner.DeleteBucketAndContents(container.c_str());
            } catch (CVException& e) {
                ADD_FAILURE() << "could not remove container " << container << ": " << e.errorDetails.GetString();
            }
        }
        SetHTTPSleepFunctionForTesting(previousSleep);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    std::unique_ptr<DiskSettings> Settings(const TempDir& cache, const std::string& password)
    {
        auto settings = std::make_unique<DiskSettings>(cache.Path() + "/", container, storageUrl, "",
                                                       BucketAccountLoftstore, password);
        settings->global.loginTicket.value = token.c_str();
        return settings;
    }

    HTTPSleepFunction previousSleep = nullptr;
    LSRequest raw;
    std::string storageUrl;
    std::string token;
    std::string container;
};

TEST_F(BindingLSSwiftTest, TwoDisksOnOneContainerShareEncryptedFiles)
{
    bindingtest::CreateKeyFile(raw, "", "X-Object-Meta-", "disk password");
    TempDir writerCache;
    TempDir readerCache;
    auto writer = Settings(writerCache, "disk password");
    auto reader = Settings(readerCache, "disk password");
    ExpectDisksShareEncryptedFiles<CorvaneAdvLS>(*writer, *reader, raw);
    EXPECT_NE(-1, raw.GetFileHeaders("0.key").Find("X-Object-Meta-Crypt"));
}

TEST_F(BindingLSSwiftTest, LoginInformationFollowsTheSettings)
{
    TempDir cache;
    auto settings = Settings(cache, "");
    CorvaneAdvLS disk;
    disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
    ASSERT_TRUE(disk.Configured());
    LSRequest& storage = disk.GetBoundStorageRequest();
    const std::string direct = "https://" + storageUrl.substr(0, storageUrl.find('/'));
    EXPECT_EQ(0, storage.GetRequestPath("a", true).Find(direct.c_str()));

    // An unmarked change is not applied.
    settings->global.useTarnlink.value = true;
    disk.Reconfigure(settings->disk);
    EXPECT_EQ(0, storage.GetRequestPath("a", true).Find(direct.c_str()));
    EXPECT_TRUE(settings->disk->uploadResume.value);
    EXPECT_TRUE(settings->disk->deltaUpdates.value);

    // A marked one is: the internal network, and no resumable or block-level uploads on it.
    settings->global.useTarnlink.value = false;
    settings->global.useTarnlink.Set(true);
    disk.Reconfigure(settings->disk);
    EXPECT_EQ(
        0, storage.GetRequestPath("a", true).Find((std::string("https://") + LSRequest::kTarnlinkHostPrefix).c_str()));
    EXPECT_FALSE(settings->disk->uploadResume.value);
    EXPECT_FALSE(settings->disk->deltaUpdates.value);

    // A renewed ticket reaches both requests.
    settings->global.loginTicket.value = "renewed-ticket";
    disk.UpdateLoginTicket();
    EXPECT_NE(-1, storage.GetHeaders(nullptr).Find("X-Storage-Token: renewed-ticket\r\n"));
    EXPECT_NE(-1,
              disk.GetBoundRelayRequest().BuildRequestPath("/velmortools/x", "m").Find("loginticket=renewed-ticket"));
    disk.Shutdown();
}

// ---------------------------------------------------------------------------------------------
// Google binding on the Google-namespace store

class BindingGoogleTest : public ::testing::Test {
protected:
    static corvane_test::FakeService::Options GoogleOptions()
    {
        corvane_test::FakeService::Options options;
        options.script = std::string(CORVANE_DISK_FAKES_DIR) + "/google_storage_fake.py";
        return options;
    }

    void SetUp() override
    {
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetS3EndpointHost(S3ServiceGoogle, fake.HostPort().c_str());
        raw.SetAccessKeys(kAccessKey, kSecretKey);
        raw.CreateAndSetBucket(kBucket, nullptr);
    }
    void TearDown() override
    {
        SetS3EndpointHost(S3ServiceGoogle, nullptr);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    // The fake's account (google_storage_fake.py).
    static constexpr const char* kAccessKey = "GOOGACCESS";
    static constexpr const char* kSecretKey = "google-secret";
    static constexpr const char* kBucket = "gcv2-disk";

    corvane_test::FakeService fake{GoogleOptions()};
    GS3Request raw;
};

TEST_F(BindingGoogleTest, TwoDisksOnOneBucketShareEncryptedFiles)
{
    bindingtest::CreateKeyFile(raw, kSecretKey, "x-amz-meta-", "disk password");
    TempDir writerCache;
    TempDir readerCache;
    DiskSettings writer(writerCache.Path() + "/", kBucket, kAccessKey, kSecretKey, BucketAccountGoogle,
                        "disk password");
    DiskSettings reader(readerCache.Path() + "/", kBucket, kAccessKey, kSecretKey, BucketAccountGoogle,
                        "disk password");
    ExpectDisksShareEncryptedFiles<CorvaneAdvGS3>(writer, reader, raw);

    // The bucket was found and placed through Google's own answers.
    bool listedBuckets = false;
    bool askedLocation = false;
    for (const auto& request : fake.Requests()) {
        listedBuckets = listedBuckets || (request.Get("method") == "GET" && request.Get("path") == "/");
        askedLocation = askedLocation || request.Get("path") == std::string("/") + kBucket + "?location";
    }
    EXPECT_TRUE(listedBuckets);
    EXPECT_TRUE(askedLocation);
}

TEST_F(BindingGoogleTest, WrongSecretIsRefusedByTheStore)
{
    // The fake checks signatures: a disk with another secret never gets to its bucket.
    TempDir cache;
    DiskSettings settings(cache.Path() + "/", kBucket, kAccessKey, "not-the-secret", BucketAccountGoogle, "");
    CorvaneAdvGS3 disk;
    Thrown thrown = Catch([&] { disk.SetInitialConfiguration(settings.disk, nullptr, nullptr); });
    EXPECT_EQ(xHTTPBadResult, thrown.code);
    EXPECT_EQ(nullptr, disk.GetRunningConfiguration());
}

}  // namespace
