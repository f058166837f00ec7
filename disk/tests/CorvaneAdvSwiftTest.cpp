// The 2.0 layout on a real S3 peer (Swift's S3 layer on 127.0.0.1, started once per ctest run):
// the objects it writes, the listings it reads back, the ETags that version its directories and
// a directory move are shown to work with a storage service that checks every signature and
// content digest. Runs only under ctest; skipped elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FakeLayout.h"
#include "FoundationTestUtil.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"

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
