// Space on a mounted drive: every write is staged in the cache folder first, so statfs on the
// mount reports the cache's file system, and a cache that runs out of space answers ENOSPC at
// once instead of being tried again. The cache folder here is a small tmpfs this test mounts
// (the tests run as root), with the staging folder on it as the service arranges it.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <string>

#include "VelmorFuseTestSupport.h"

namespace {

using fusetest::WriteLocal;

const uint64_t kCacheBytes = 4 * 1048576;

class VelmorFuseSpaceTest : public fusetest::FuseMountTest {
protected:
    void SetUp() override
    {
        const std::string options = "size=" + std::to_string(kCacheBytes) + ",mode=0700";
        if (mount("tmpfs", cache.Path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        }
        mounted = true;
        fusetest::FuseMountTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        staging = cache.Path() + "/staging";
        ASSERT_EQ(0, mkdir(staging.c_str(), 0700));
    }
    void TearDown() override
    {
        fusetest::FuseMountTest::TearDown();
        if (mounted) {
            umount2(cache.Path().c_str(), MNT_DETACH);
        }
    }

    static uint64_t FreeBytes(const std::string& path)
    {
        struct statvfs st;
        EXPECT_EQ(0, statvfs(path.c_str(), &st)) << path;
        return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    }

    bool mounted = false;
};

uint64_t Distance(uint64_t a, uint64_t b)
{
    return a > b ? a - b : b - a;
}

TEST_F(VelmorFuseSpaceTest, StatfsReportsTheCacheFileSystem)
{
    MountDrive();
    struct statvfs onMount;
    ASSERT_EQ(0, statvfs(At("").c_str(), &onMount));
    EXPECT_EQ(kCacheBytes, static_cast<uint64_t>(onMount.f_blocks) * onMount.f_frsize);
    EXPECT_EQ(255u, onMount.f_namemax);
    const uint64_t before = FreeBytes(At(""));
    EXPECT_LE(Distance(before, FreeBytes(cache.Path())), 65536u);

    // Space taken in the cache by anything is space the drive no longer offers.
    ASSERT_EQ(0, WriteLocal(cache.Path() + "/filler", std::string(1048576, 'f')));
    EXPECT_LE(Distance(before - 1048576, FreeBytes(At(""))), 65536u);
}

// Where the space runs out: in the staging file while writing. The writer hears ENOSPC after
// one try, and nothing the failed write staged stays behind in the cache.
TEST_F(VelmorFuseSpaceTest, AFullCacheAnswersEnospcAtOnce)
{
    MountDrive();
    const uint64_t initiallyFree = FreeBytes(cache.Path());
    EXPECT_EQ(ENOSPC, WriteLocal(At("/huge.bin"), fusetest::Pattern(5 * 1048576, 7)));
    // The kernel releases the file after close returned; then nothing the failed write staged
    // is left in the cache.
    EXPECT_TRUE(
        threadtest::WaitUntil([&] { return Distance(initiallyFree, FreeBytes(cache.Path())) <= 131072u; }, 30000))
        << FreeBytes(cache.Path()) << " bytes free, " << initiallyFree << " before";
    // The flush at close and the release each stage what was written once: a full cache is not
    // tried again (the mount's retry rule would make it four times each).
    EXPECT_LE(counting->Calls("WriteFile"), 2);
    EXPECT_EQ(0, layer->GetQueuedOperationCount());

    // A file that fits goes through as before.
    const std::string small = fusetest::Pattern(100000, 3);
    ASSERT_EQ(0, WriteLocal(At("/small.bin"), small));
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(OnDisk("/small.bin") == small);
}

// Close files the staging file itself as the queued content: a file bigger than the room left
// beside it (5/8 of the 4 MiB cache) still closes and is stored, and occupies its space once.
TEST_F(VelmorFuseSpaceTest, AFileLargerThanHalfTheCacheClosesWithoutASecondCopy)
{
    MountDrive();
    const uint64_t initiallyFree = FreeBytes(cache.Path());
    const std::string big = fusetest::Pattern(2560 * 1024, 7);
    ASSERT_EQ(0, WriteLocal(At("/big.bin"), big));
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(OnDisk("/big.bin") == big);
    // The stored content stays as the path's cached copy: one copy's worth of space.
    EXPECT_LE(Distance(initiallyFree - big.size(), FreeBytes(cache.Path())), 262144u)
        << FreeBytes(cache.Path()) << " bytes free, " << initiallyFree << " before";
}

}  // namespace
