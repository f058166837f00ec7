// The 2.0 layout on a real S3 peer (Swift's S3 layer on 127.0.0.1, started once per ctest run):
// the objects it writes, the listings it reads back, the ETags that version its directories and
// a directory move are shown to work with a storage service that checks every signature and
// content digest. Runs only under ctest; skipped elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ActiveOperation.h"
#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FakeLayout.h"
#include "FoundationTestUtil.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "VelmorSecurityUtil.h"

namespace {

using disktest::AdvTestDisk;

class CorvaneAdvSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    static void ShortSleep(unsigned int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep);
        Configure(storage);
        bucket = peerS3.NewBucket(storage, corvane_test::SwiftPeer::UniqueName("adv"));
    }
    void TearDown() override
    {
        peerS3.Close();
        if (previousSleep != nullptr) {
            SetThreadSleepFunctionForTesting(previousSleep);
        }
    }
    void Configure(S3Request& s3) { peerS3.Configure(s3); }

    corvane_test::SwiftS3Session peerS3;
    S3Request storage;
    std::string bucket;
    ThreadSleepFunction previousSleep = nullptr;
};

std::string Pattern(size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
    }
    return text;
}

TEST_F(CorvaneAdvSwiftTest, WriteReadListAndMoveOnTheRealPeer)
{
    testutil::TempDir folder;
    const std::string data = Pattern(300000);
    {
        AdvTestDisk disk(&storage);
        disk.Configure(folder.Path());
        disk.SetBucketPassword("", "peer password", true, nullptr);
        disk.Disk()->encryptionKey.value = "peer password";
        disk.CreateDirectory("/docs", 0);
        disktest::TextSupplier supplier(data);
        disk.WriteFile("/docs/data.bin", static_cast<int64_t>(data.size()), &disktest::TextSupplier::Supply, &supplier,
                       true, false, nullptr, nullptr, nullptr, 0, nullptr);
        disktest::TextCollector first;
        disk.ReadFile("/docs/data.bin", &disktest::TextCollector::Collect, &first, false, true, 0);
        EXPECT_TRUE(first.text == data);

        CStr version;
        EXPECT_TRUE(disk.CheckPathModified("/docs", true, version, nullptr));
        disk.CopyMovePath("/docs", "/moved", false, true, false, 0);
        EXPECT_FALSE(disk.PathExists("/docs"));
    }

    // A second client lists the storage afresh and reads the moved file.
    testutil::TempDir otherFolder;
    S3Request otherStorage;
    Configure(otherStorage);
    otherStorage.SetBucket(bucket.c_str(), true);
    AdvTestDisk other(&otherStorage);
    other.Disk()->encryptionKey.value = "peer password";
    other.Configure(otherFolder.Path());
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> root(other.GetDirectoryListing("", nullptr),
                                                                  &DeleteDirectoryList);
    ASSERT_EQ(1, root->Count());
    EXPECT_STREQ("/moved", root->GetFirst()->GetPath());
    std::unique_ptr<DirectoryEntry> entry(other.GetDirectoryEntry("/moved/data.bin"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(static_cast<int64_t>(data.size()), entry->size);
    disktest::TextCollector second;
    other.ReadFile("/moved/data.bin", &disktest::TextCollector::Collect, &second, false, true, 0);
    EXPECT_TRUE(second.text == data);
}

}  // namespace

namespace {

std::string MD5Hex(const std::string& bytes)
{
    MD5Helper digest;
    digest.UpdateHash(bytes.data(), static_cast<unsigned>(bytes.size()));
    return digest.FinalizeHashHex().GetString();
}

bool CollectContentName(FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* context)
{
    if (type == FoundObject) {
        static_cast<std::vector<std::string>*>(context)->push_back(name);
    }
    return true;
}

std::string HeaderOf(const CStr& headers, const char* name)
{
    CStr value;
    if (!VelmorHTTP::ExtractHeader(name, headers, value)) {
        return "";
    }
    value.AllTrim(" \t");
    return value.GetString();
}

// Changes one byte of the object's stored data behind the peer's back; its recorded ETag stays.
bool CorruptStoredData(const std::string& devices, const std::string& stored)
{
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(devices, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error || !it->is_regular_file() || it->path().extension() != ".data" ||
            it->file_size() != stored.size()) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content != stored) {
            continue;
        }
        int file = open(it->path().c_str(), O_RDWR);
        if (file < 0) {
            return false;
        }
        // The cipher bytes are random: a fixed replacement would leave the byte as it was once
        // in 256 runs. Flipping its bits always changes it.
        const off_t at = static_cast<off_t>(stored.size() / 2);
        char byte = 0;
        bool written = pread(file, &byte, 1, at) == 1;
        byte = static_cast<char>(~byte);
        written = written && pwrite(file, &byte, 1, at) == 1;
        close(file);
        return written;
    }
    return false;
}

class ReadRangeSize {
public:
    explicit ReadRangeSize(int64_t bytes) { S3Request::SetReadRangeSizeForTesting(bytes); }
    ~ReadRangeSize() { S3Request::SetReadRangeSizeForTesting(0); }
};

}  // namespace

// A file large enough for the digests to run on helper threads and for its read to come in
// several ranges: the stored content object is exactly the key stream over the plain bytes
// under the salt in its headers, the pointer records the plain content's digest, and a byte
// changed in storage fails the read.
TEST_F(CorvaneAdvSwiftTest, StoredContentIsTheCipherOfThePlainBytesAndCorruptionFailsTheRead)
{
    testutil::TempDir folder;
    ReadRangeSize ranges(1 << 20);
    const std::string data = Pattern(5 * 1024 * 1024 + 3);
    AdvTestDisk disk(&storage);
    disk.Configure(folder.Path());
    disk.SetBucketPassword("", "peer password", true, nullptr);
    disk.Disk()->encryptionKey.value = "peer password";
    disktest::TextSupplier supplier(data);
    disk.WriteFile("/data.bin", static_cast<int64_t>(data.size()), &disktest::TextSupplier::Supply, &supplier, true,
                   false, nullptr, nullptr, nullptr, 0, nullptr);

    std::vector<std::string> contents;
    storage.GetObjectListCB("FILES/", &CollectContentName, &contents, nullptr, 0, nullptr);
    ASSERT_EQ(1u, contents.size());
    disktest::TextCollector raw;
    storage.ReadFile(contents[0].c_str(), &disktest::TextCollector::Collect, nullptr, &raw, 0);
    const std::string stored = raw.text;
    ASSERT_EQ(data.size(), stored.size());

    const CStr headers = storage.GetFileHeaders(contents[0].c_str());
    const std::string salt = HeaderOf(headers, "x-amz-meta-crypt-salt:");
    ASSERT_EQ(32u, salt.size());
    ASSERT_EQ(0u, HeaderOf(headers, "x-amz-meta-crypt:").rfind("aes_salted_", 0));
    ActiveOperation cipher(nullptr, Write, "/data.bin");
    cipher.InitCrypt(disk.GetKeyManager()->GetEncryptionKey(), salt.c_str(), CryptAES256CTR);
    std::string expected = data;
    cipher.Encrypt(&expected[0], static_cast<int>(expected.size()));
    EXPECT_TRUE(stored == expected) << "the stored object is not the key stream over the plain bytes";
    EXPECT_EQ("\"" + MD5Hex(stored) + "\"", HeaderOf(headers, "ETag:"));

    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry("/data.bin"));
    ASSERT_NE(nullptr, entry);
    EXPECT_STREQ(MD5Hex(data).c_str(), entry->GetHexMD5());
    disktest::TextCollector back;
    disk.ReadFile("/data.bin", &disktest::TextCollector::Collect, &back, false, true, 0);
    EXPECT_TRUE(back.text == data);

    const char* environment = getenv("CORVANE_SWIFT_PEER_ENV");
    ASSERT_NE(nullptr, environment);
    std::string peerFolder(environment);
    peerFolder = peerFolder.substr(0, peerFolder.rfind('/'));
    ASSERT_TRUE(CorruptStoredData(peerFolder + "/devices", stored));
    disktest::TextCollector corrupted;
    try {
        disk.ReadFile("/data.bin", &disktest::TextCollector::Collect, &corrupted, false, true, 0);
        ADD_FAILURE() << "a corrupted download was accepted";
    } catch (CVException& e) {
        EXPECT_EQ(xContentVerificationFailed, e.code) << e.errorDetails.GetString();
    }
}

// A file large enough to go up in parts: the encrypting source is read once, in order (a second
// or out-of-order read would put another key stream on the stored bytes and another digest in the
// pointer), the content object is the cipher of the plain bytes under a multipart ETag with its
// part size recorded, and the file reads back whole through the multipart ETag check.
TEST_F(CorvaneAdvSwiftTest, AFileUploadedInPartsIsTheCipherOfThePlainBytesAndReadsBack)
{
    const int64_t partSize = 5 * 1024 * 1024;
    S3Request::SetMultipartSizesForTesting(2 * partSize, partSize);
    struct Restore {
        ~Restore() { S3Request::SetMultipartSizesForTesting(0, 0); }
    } restore;
    testutil::TempDir folder;
    ReadRangeSize ranges(3 << 20);
    const std::string data = Pattern(2 * partSize + 4321);
    AdvTestDisk disk(&storage);
    disk.Configure(folder.Path());
    disk.SetBucketPassword("", "peer password", true, nullptr);
    disk.Disk()->encryptionKey.value = "peer password";
    disktest::TextSupplier supplier(data);
    disk.WriteFile("/large.bin", static_cast<int64_t>(data.size()), &disktest::TextSupplier::Supply, &supplier, true,
                   false, nullptr, nullptr, nullptr, 0, nullptr);

    std::vector<std::string> contents;
    storage.GetObjectListCB("FILES/", &CollectContentName, &contents, nullptr, 0, nullptr);
    ASSERT_EQ(1u, contents.size());
    const CStr headers = storage.GetFileHeaders(contents[0].c_str());
    EXPECT_EQ(std::to_string(partSize), HeaderOf(headers, "x-amz-meta-part-size:"));
    const std::string etag = HeaderOf(headers, "ETag:");
    EXPECT_NE(std::string::npos, etag.find("-3\"")) << etag;
    disktest::TextCollector raw;
    storage.ReadFile(contents[0].c_str(), &disktest::TextCollector::Collect, nullptr, &raw, 0);
    ActiveOperation cipher(nullptr, Write, "/large.bin");
    cipher.InitCrypt(disk.GetKeyManager()->GetEncryptionKey(), HeaderOf(headers, "x-amz-meta-crypt-salt:").c_str(),
                     CryptAES256CTR);
    std::string expected = data;
    cipher.Encrypt(&expected[0], static_cast<int>(expected.size()));
    EXPECT_TRUE(raw.text == expected) << "the stored object is not the key stream over the plain bytes";

    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry("/large.bin"));
    ASSERT_NE(nullptr, entry);
    EXPECT_STREQ(MD5Hex(data).c_str(), entry->GetHexMD5());
    disktest::TextCollector back;
    disk.ReadFile("/large.bin", &disktest::TextCollector::Collect, &back, false, true, 0);
    EXPECT_TRUE(back.text == data);
}
