// A mounted drive beside a second client of the same disk on the local Swift peer (another
// machine of the user, with caches of its own): what the mount shows of a file the other client
// changes. Size and bytes of one open come from one version.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "VelmorFuseTestSupport.h"

namespace {

using fusetest::FuseMountTest;
using fusetest::ReadLocal;

class VelmorFuseTwoClientTest : public FuseMountTest {
protected:
    void SetUp() override
    {
        FuseMountTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        otherSettings = std::make_unique<bindingtest::DiskSettings>(otherCache.Path() + "/", bucket,
                                                                    Peer().s3AccessKey, Peer().s3SecretKey,
                                                                    BucketAccountOwnS3, DiskPassword());
        otherSettings->disk->archiveFlag.value = 0;
        other = std::make_unique<CorvaneAdvS3>();
        other->SetInitialConfiguration(otherSettings->disk, nullptr, nullptr);
    }
    void TearDown() override
    {
        guard.Release();
        if (other != nullptr) {
            other->Shutdown();
        }
        FuseMountTest::TearDown();
    }

    // The size the mount reports for the path, -1 while it has none (errno kept in `error`).
    off_t MountedSize(const std::string& path, int* error = nullptr)
    {
        struct stat st;
        if (stat(At(path).c_str(), &st) != 0) {
            if (error != nullptr) {
                *error = errno;
            }
            return -1;
        }
        return st.st_size;
    }

    testutil::TempDir otherCache;
    std::unique_ptr<bindingtest::DiskSettings> otherSettings;
    std::unique_ptr<CorvaneAdvS3> other;
};

// The other client overwrites a file the mount has read (its content is in the mount's cache)
// with a shorter one. Once the mount's listing is checked again, the mount shows the new size and
// reads the new bytes: never the cached old bytes cut to the new size.
TEST_F(VelmorFuseTwoClientTest, AFileTheOtherClientOverwroteReadsInItsNewVersionOnceTheListingShowsIt)
{
    asynctest::Write(*other, "/f.txt", std::string(100000, 'A'));
    MountDrive();
    ASSERT_TRUE(ReadLocal(At("/f.txt")) == std::string(100000, 'A'));

    asynctest::Write(*other, "/f.txt", std::string(30000, 'B'));
    // The mount's next check of the folder finds it changed and lists it again.
    disk->ClearDirectoryCache();
    int error = 0;
    ASSERT_TRUE(threadtest::WaitUntil([&] { return MountedSize("/f.txt", &error) == 30000; }, 30000))
        << "size " << MountedSize("/f.txt") << ", errno " << error;
    const std::string read = ReadLocal(At("/f.txt"));
    EXPECT_EQ(30000u, read.size());
    EXPECT_TRUE(read == std::string(30000, 'B')) << "first bytes: " << read.substr(0, 8);
    // An open file reports the size of the bytes it reads.
    const int fd = open(At("/f.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    struct stat st;
    EXPECT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(30000, st.st_size);
    EXPECT_EQ(0, close(fd));
}

}  // namespace
