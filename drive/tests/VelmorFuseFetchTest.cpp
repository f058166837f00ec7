// What opening a file on a mounted drive fetches and where the content goes: a real mount of
// an in-memory disk with real caches, whose downloads can be broken part way. A file opened only
// for reading is read from the disk's cached copy and written nowhere else; a writable one gets
// its own copy; a fetch that fails leaves neither a cached content nor a staging file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "CacheDB.h"
#include "FakeLayout.h"
#include "FileCache.h"
#include "VelmorFuseTestSupport.h"

namespace {

using disktest::FakeLayout;
using fusetest::MountGuard;
using fusetest::Pattern;
using fusetest::ReadLocal;

class VelmorFuseFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "mounting needs root and /dev/fuse";
        }
        disk.Configure(cache);
        disk.SetConnectionFailureCheckForTesting([] {});
        mountPoint = folders.Path() + "/mnt";
        staging = folders.Path() + "/staging";
        ASSERT_EQ(0, mkdir(staging.c_str(), 0700));
        void* handle = nullptr;
        cv::fuse::Mount(mountPoint.c_str(), staging.c_str(), &disk, &handle, false);
        guard.Set(mountPoint, handle);
    }
    void TearDown() override
    {
        guard.Release();
        disk.Shutdown();
    }

    std::string At(const std::string& path) const { return mountPoint + path; }
    // The sizes of the staging files open in this process (the mount's loop runs here); they
    // are unlinked as they are made, so only their descriptors show them.
    std::vector<int64_t> OpenStagingFileSizes() const
    {
        std::vector<int64_t> sizes;
        const std::string prefix = staging + "/file.";
        DIR* fds = opendir("/proc/self/fd");
        if (fds == nullptr) {
            return sizes;
        }
        while (struct dirent* entry = readdir(fds)) {
            char target[4096] = {};
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0 ||
                std::string(target).compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            struct stat st;
            if (stat(link.c_str(), &st) == 0) {
                sizes.push_back(static_cast<int64_t>(st.st_size));
            }
        }
        closedir(fds);
        return sizes;
    }
    bool Cached(const char* path)
    {
        CacheEntry* entry = disk.GetCacheDB()->GetCacheEntry(path);
        if (entry == nullptr) {
            return false;
        }
        disk.GetCacheDB()->ReleaseCacheEntry(entry);
        return true;
    }
    // Names left in the staging folder.
    std::vector<std::string> StagingFolderNames() const
    {
        std::vector<std::string> names;
        DIR* dir = opendir(staging.c_str());
        if (dir == nullptr) {
            return {"<cannot list the staging folder>"};
        }
        while (struct dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                names.push_back(entry->d_name);
            }
        }
        closedir(dir);
        return names;
    }

    testutil::TempDir cache;
    testutil::TempDir folders;
    FakeLayout disk;
    std::string mountPoint;
    std::string staging;
    MountGuard guard;
};

TEST_F(VelmorFuseFetchTest, AFileOpenedForReadingIsReadFromTheCachedCopyAndFetchedOnce)
{
    const std::string content = Pattern(100 * 1000 + 7, 3);
    disk.PutFile("/r.bin", content);

    const int fd = open(At("/r.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    // The content is the cache's, whole; the open file's own staging file stays empty.
    EXPECT_EQ(std::vector<int64_t>{0}, OpenStagingFileSizes());
    EXPECT_TRUE(Cached("/r.bin"));
    EXPECT_EQ(static_cast<int64_t>(content.size()), disk.GetFileCache()->GetCurrentSize());
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st)) << errno;
    EXPECT_EQ(static_cast<off_t>(content.size()), st.st_size);
    std::string got(content.size() + 10, '\0');
    ssize_t total = 0;
    for (ssize_t n; (n = read(fd, &got[total], got.size() - total)) > 0;) {
        total += n;
    }
    got.resize(static_cast<size_t>(total));
    EXPECT_TRUE(got == content) << got.size();
    ASSERT_EQ(0, close(fd));
    EXPECT_EQ(1, disk.networkReads.load());

    // Opened again: the cached copy, without a second download.
    EXPECT_TRUE(ReadLocal(At("/r.bin")) == content);
    EXPECT_EQ(1, disk.networkReads.load());
}

TEST_F(VelmorFuseFetchTest, AFileOpenedForWritingGetsItsOwnCopyAndItsUploadFillsTheCache)
{
    const std::string content = Pattern(50 * 1000 + 3, 5);
    disk.PutFile("/w.bin", content);

    const int fd = open(At("/w.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_EQ(std::vector<int64_t>{static_cast<int64_t>(content.size())}, OpenStagingFileSizes());
    EXPECT_FALSE(Cached("/w.bin"));
    ASSERT_EQ(5, pwrite(fd, "HELLO", 5, 0)) << errno;
    ASSERT_EQ(0, close(fd));

    // The close uploaded the changed content, and that is what the cache holds now.
    const std::string changed = "HELLO" + content.substr(5);
    EXPECT_TRUE(Cached("/w.bin"));
    const int reads = disk.networkReads.load();
    EXPECT_TRUE(ReadLocal(At("/w.bin")) == changed);
    EXPECT_EQ(reads, disk.networkReads.load());
}

TEST_F(VelmorFuseFetchTest, AFetchBrokenPartWayLeavesNoCachedContentAndNoStagingFile)
{
    disk.PutFile("/broken.bin", Pattern(20 * 1000, 9));
    disk.breakReadAfter = 10 * 1000;
    for (int flags : {O_RDONLY, O_RDWR}) {
        const int before = disk.networkReads.load();
        errno = 0;
        EXPECT_EQ(-1, open(At("/broken.bin").c_str(), flags)) << flags;
        EXPECT_EQ(EIO, errno) << flags;
        // The first attempt and three more, each broken.
        EXPECT_EQ(before + 4, disk.networkReads.load()) << flags;
        EXPECT_FALSE(Cached("/broken.bin")) << flags;
        EXPECT_EQ(0, disk.GetFileCache()->GetCurrentSize()) << flags;
        EXPECT_TRUE(OpenStagingFileSizes().empty()) << flags;
        EXPECT_TRUE(StagingFolderNames().empty()) << flags;
    }

    // Once the download goes through, the file reads whole.
    disk.breakReadAfter = -1;
    EXPECT_TRUE(ReadLocal(At("/broken.bin")) == Pattern(20 * 1000, 9));
    EXPECT_TRUE(Cached("/broken.bin"));
}

}  // namespace
