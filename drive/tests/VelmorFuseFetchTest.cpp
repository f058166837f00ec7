// What opening a file on a mounted drive fetches and where the content goes: a real mount of
// an in-memory disk with real caches, whose downloads can be paused or broken part way. A file
// opened only for reading is read from the disk's cached copy and written nowhere else, each
// read as soon as its bytes are in; a writable one gets its own copy; a fetch that fails leaves
// neither a cached content nor a staging file, and never reads as a shorter file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ActiveOperation.h"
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
        cv::fuse::Mount((mountPoint + MountOptions()).c_str(), staging.c_str(), &disk, &handle, false);
        guard.Set(mountPoint, handle);
    }
    void TearDown() override
    {
        guard.Release();
        disk.Shutdown();
    }

    virtual std::string MountOptions() const { return ""; }
    // Runs `step` on a thread of its own and waits for it at most 20 s, then lets a paused
    // download go on: a read that waited for bytes the pause holds back would never end.
    bool EndsWhilePaused(const std::function<void()>& step)
    {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::thread runner([&] {
            step();
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            ended.notify_all();
        });
        bool inTime;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // A step that waited for the paused download would wait for ever: the bound only
            // tells that from a loaded machine.
            inTime = ended.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
        }
        disk.pauseRead = false;
        runner.join();
        return inTime;
    }
    bool WaitForPause()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!disk.readPaused.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return disk.readPaused.load();
    }
    std::string At(const std::string& path) const { return mountPoint + path; }
    // The sizes of the staging files open in this process (the mount's loop runs here); they
    // are unlinked as they are made, so only their descriptors show them.
    std::vector<int64_t> OpenStagingFileSizes() const
    {
        std::vector<int64_t> sizes;
        // Unnamed staging files show as "<folder>/#<inode> (deleted)", named ones as "<folder>/file.*".
        const std::string prefix = staging + "/";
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
    // The open file's own staging file stays empty; its size is the file's from the start.
    EXPECT_EQ(std::vector<int64_t>{0}, OpenStagingFileSizes());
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
    // Read to its end, the content is the cache's, whole.
    EXPECT_TRUE(Cached("/r.bin"));
    EXPECT_EQ(static_cast<int64_t>(content.size()), disk.GetFileCache()->GetCurrentSize());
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
    // Opened for writing, the open itself fetches: the first attempt and three more, each broken.
    {
        const int before = disk.networkReads.load();
        errno = 0;
        EXPECT_EQ(-1, open(At("/broken.bin").c_str(), O_RDWR));
        EXPECT_EQ(EIO, errno);
        EXPECT_EQ(before + 4, disk.networkReads.load());
    }
    // Opened for reading, the first read meets the failure; nothing was read of that download,
    // so the file is fetched again with the same retries before the read fails.
    {
        const int before = disk.networkReads.load();
        const int fd = open(At("/broken.bin").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << errno;
        char buffer[4096];
        errno = 0;
        EXPECT_EQ(-1, pread(fd, buffer, sizeof(buffer), 0));
        EXPECT_EQ(EIO, errno);
        // At least: the kernel may ask again for the page it could not read.
        EXPECT_LE(before + 1 + 4, disk.networkReads.load());
        ASSERT_EQ(0, close(fd));
    }
    EXPECT_FALSE(Cached("/broken.bin"));
    EXPECT_EQ(0, disk.GetFileCache()->GetCurrentSize());
    // The kernel sends the release after close has returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!OpenStagingFileSizes().empty() && std::chrono::steady_clock::now() < deadline) {
        sched_yield();
    }
    EXPECT_TRUE(OpenStagingFileSizes().empty());
    EXPECT_TRUE(StagingFolderNames().empty());

    // Once the download goes through, the file reads whole.
    disk.breakReadAfter = -1;
    EXPECT_TRUE(ReadLocal(At("/broken.bin")) == Pattern(20 * 1000, 9));
    EXPECT_TRUE(Cached("/broken.bin"));
}

// Reads of a file whose download stands paused after its first `kPausedAt` bytes. The kernel
// reads ahead of what a reader asks for (up to 128 KiB here), so the reads made while paused
// stay well below the pause.
class VelmorFuseFetchWhileDownloadingTest : public VelmorFuseFetchTest {
protected:
    static const int kSize = 1000 * 1000 + 11;
    static const int kPausedAt = 600 * 1000;

    void SetUp() override
    {
        VelmorFuseFetchTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        content = Pattern(kSize, 21);
        disk.PutFile("/big.bin", content);
        disk.pauseReadAt = kPausedAt;
        disk.pauseRead = true;
    }
    void TearDown() override
    {
        disk.pauseRead = false;
        VelmorFuseFetchTest::TearDown();
    }
    std::string ReadAll(int fd)
    {
        std::string got(kSize + 10, '\0');
        ssize_t total = 0;
        for (ssize_t n; (n = pread(fd, &got[total], got.size() - total, total)) > 0;) {
            total += n;
        }
        got.resize(static_cast<size_t>(total));
        return got;
    }

    std::string content;
};

TEST_F(VelmorFuseFetchWhileDownloadingTest, ReadsAreServedBeforeTheWholeFileIsIn)
{
    int fd = -1;
    std::string head(4096, '\0');
    ssize_t got = -1;
    EXPECT_TRUE(EndsWhilePaused([&] {
        fd = open(At("/big.bin").c_str(), O_RDONLY);
        if (fd >= 0) {
            got = pread(fd, &head[0], head.size(), 0);
        }
    }));
    ASSERT_GE(fd, 0) << errno;
    EXPECT_EQ(4096, got);
    EXPECT_TRUE(head == content.substr(0, 4096));
    // The size is the file's, not what had arrived.
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st)) << errno;
    EXPECT_EQ(static_cast<off_t>(kSize), st.st_size);
    // The rest once it is in, up to the last byte, and the content filed whole.
    EXPECT_TRUE(ReadAll(fd) == content);
    ASSERT_EQ(0, close(fd));
    EXPECT_TRUE(Cached("/big.bin"));
    EXPECT_EQ(static_cast<int64_t>(kSize), disk.GetFileCache()->GetCurrentSize());
    EXPECT_EQ(1, disk.networkReads.load());
}

TEST_F(VelmorFuseFetchWhileDownloadingTest, ADownloadThatBreaksAfterAReadFailsTheReadsPastItWithoutRefetching)
{
    const int fd = open(At("/big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    std::string head(4096, '\0');
    ASSERT_TRUE(EndsWhilePaused([&] {
        EXPECT_EQ(4096, pread(fd, &head[0], head.size(), 0));
        // The download breaks where it stands.
        EXPECT_TRUE(WaitForPause());
        disk.breakReadAfter = kPausedAt;
    }));
    EXPECT_TRUE(head == content.substr(0, 4096));
    // Past what had arrived: an error, never zeros or an early end, and no second download
    // (which might bring another version after the bytes already read).
    char buffer[4096];
    errno = 0;
    EXPECT_EQ(-1, pread(fd, buffer, sizeof(buffer), kPausedAt + 4096));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(1, disk.networkReads.load());
    ASSERT_EQ(0, close(fd));
    EXPECT_FALSE(Cached("/big.bin"));
    EXPECT_EQ(0, disk.GetFileCache()->GetCurrentSize());

    disk.breakReadAfter = -1;
    const std::string again = ReadLocal(At("/big.bin"));
    EXPECT_EQ(content.size(), again.size()) << again.substr(0, 80);
    size_t differs = 0;
    while (differs < again.size() && differs < content.size() && again[differs] == content[differs]) {
        ++differs;
    }
    EXPECT_TRUE(again == content) << "first difference at " << differs;
}

TEST_F(VelmorFuseFetchWhileDownloadingTest, TwoReadersAtOnceEachReadTheWholeFile)
{
    const int first = open(At("/big.bin").c_str(), O_RDONLY);
    ASSERT_GE(first, 0) << errno;
    ASSERT_TRUE(WaitForPause());
    const int second = open(At("/big.bin").c_str(), O_RDONLY);
    ASSERT_GE(second, 0) << errno;
    std::string fromFirst;
    std::string fromSecond;
    std::thread other([&] { fromSecond = ReadAll(second); });
    disk.pauseRead = false;
    fromFirst = ReadAll(first);
    other.join();
    EXPECT_TRUE(fromFirst == content);
    EXPECT_TRUE(fromSecond == content);
    ASSERT_EQ(0, close(first));
    ASSERT_EQ(0, close(second));
    EXPECT_TRUE(Cached("/big.bin"));
}

TEST_F(VelmorFuseFetchWhileDownloadingTest, AFileChangedOnTheStoreMeanwhileReadsAsTheVersionItBeganWith)
{
    const int fd = open(At("/big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    std::string head(4096, '\0');
    ASSERT_TRUE(EndsWhilePaused([&] {
        EXPECT_EQ(4096, pread(fd, &head[0], head.size(), 0));
        EXPECT_TRUE(WaitForPause());
        disk.PutFile("/big.bin", Pattern(kSize, 22));
    }));
    EXPECT_TRUE(ReadAll(fd) == content);
    ASSERT_EQ(0, close(fd));
}

TEST_F(VelmorFuseFetchWhileDownloadingTest, ClosedBeforeTheDownloadEndsLeavesNoCachedContent)
{
    const int fd = open(At("/big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_TRUE(WaitForPause());
    ASSERT_EQ(0, close(fd));
    // The release that cancels the download waits for it: let it run on to its next piece.
    disk.pauseRead = false;
    // The next open must not find a cut content in the cache.
    EXPECT_TRUE(ReadLocal(At("/big.bin")) == content);
    EXPECT_EQ(static_cast<int64_t>(kSize), disk.GetFileCache()->GetCurrentSize());
}

TEST_F(VelmorFuseFetchWhileDownloadingTest, UnmountedDuringTheDownloadLeavesNoCachedContent)
{
    const int fd = open(At("/big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_TRUE(WaitForPause());
    // A lazy unmount ends the mount once its last file is closed; the mount then releases the
    // file, which stops the download at its next piece.
    std::thread unmount([&] { guard.Release(); });
    ASSERT_EQ(0, close(fd));
    // The download goes on only once the release has come, so that it is cut off, not finished.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!OpenStagingFileSizes().empty() && std::chrono::steady_clock::now() < deadline) {
        sched_yield();
    }
    disk.pauseRead = false;
    unmount.join();
    EXPECT_FALSE(Cached("/big.bin"));
    EXPECT_EQ(0, disk.GetFileCache()->GetCurrentSize());
    EXPECT_TRUE(StagingFolderNames().empty());
}

// A large file is fetched as ranges of kRange bytes, four at once; here the ranges are small so
// that files of a few of them show every edge.
class VelmorFuseRangedFetchTest : public VelmorFuseFetchTest {
protected:
    static const int64_t kRange = 64 * 1024;

    void SetUp() override
    {
        VelmorFuseFetchTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        disk.SetFetchRangesForTesting(kRange, 4);
    }
    void TearDown() override
    {
        disk.pauseRead = false;
        VelmorFuseFetchTest::TearDown();
    }
    std::string ReadAt(int fd, int64_t offset, size_t size, ssize_t* got = nullptr)
    {
        std::string data(size, '\0');
        const ssize_t n = pread(fd, &data[0], size, static_cast<off_t>(offset));
        if (got != nullptr) {
            *got = n;
        }
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }
    std::string ReadAll(int fd, size_t size)
    {
        std::string got(size + 10, '\0');
        ssize_t total = 0;
        for (ssize_t n; (n = pread(fd, &got[total], got.size() - total, total)) > 0;) {
            total += n;
        }
        got.resize(static_cast<size_t>(total));
        return got;
    }
};

TEST_F(VelmorFuseRangedFetchTest, FilesAroundTheRangeEdgesReadWholeInOneRequestPerRange)
{
    struct Case {
        int64_t size;
        int requests;
    } cases[] = {
        {1, 1},          {kRange - 1, 1},     {kRange, 1},         {kRange + 1, 2},
        {4 * kRange, 4}, {4 * kRange + 1, 5}, {9 * kRange - 1, 9}, {9 * kRange + 3, 10},
    };
    // All stored before the first look-up, which lists the folder once.
    for (const Case& c : cases) {
        disk.PutFile("/edge" + std::to_string(c.size) + ".bin", Pattern(static_cast<size_t>(c.size), 30));
    }
    for (const Case& c : cases) {
        const std::string path = "/edge" + std::to_string(c.size) + ".bin";
        const std::string content = Pattern(static_cast<size_t>(c.size), 30);
        const int before = disk.rangeReads.load();
        const std::string got = ReadLocal(At(path));
        EXPECT_EQ(content.size(), got.size()) << c.size;
        EXPECT_TRUE(got == content) << c.size;
        EXPECT_EQ(c.requests, disk.rangeReads.load() - before) << c.size;
        EXPECT_TRUE(Cached(path.c_str())) << c.size;
    }
}

TEST_F(VelmorFuseRangedFetchTest, AReadFarIntoTheFileIsAnsweredWhileTheFirstRangeStandsPaused)
{
    const int64_t size = 10 * kRange + 5;
    const std::string content = Pattern(static_cast<size_t>(size), 41);
    disk.PutFile("/far.bin", content);
    // The first range stops after its first bytes, its answer's headers in.
    disk.pauseReadAt = 4096;
    disk.pauseReadUntil = kRange;
    disk.pauseRead = true;
    const int fd = open(At("/far.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    std::string far;
    EXPECT_TRUE(EndsWhilePaused([&] {
        EXPECT_TRUE(WaitForPause());
        far = ReadAt(fd, 8 * kRange + 100, 4096);
    }));
    EXPECT_TRUE(far == content.substr(8 * kRange + 100, 4096));
    EXPECT_TRUE(ReadAll(fd, content.size()) == content);
    ASSERT_EQ(0, close(fd));
    EXPECT_TRUE(Cached("/far.bin"));
    EXPECT_EQ(size, disk.GetFileCache()->GetCurrentSize());
}

TEST_F(VelmorFuseRangedFetchTest, ARangeThatFailsFailsTheReadsThatNeedItAndNothingIsCached)
{
    const int64_t size = 8 * kRange;
    const std::string content = Pattern(static_cast<size_t>(size), 43);
    disk.PutFile("/part.bin", content);
    disk.failRangeAt = 5 * kRange + 100;
    const int fd = open(At("/part.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_TRUE(ReadAt(fd, kRange + 5, 4096) == content.substr(kRange + 5, 4096));
    ssize_t got = 0;
    errno = 0;
    ReadAt(fd, 5 * kRange + 8192, 4096, &got);
    EXPECT_EQ(-1, got);
    EXPECT_EQ(EIO, errno);
    // The ranges around it are read as they came.
    EXPECT_TRUE(ReadAt(fd, 7 * kRange, 4096) == content.substr(7 * kRange, 4096));
    EXPECT_TRUE(ReadAt(fd, 4 * kRange, 4096) == content.substr(4 * kRange, 4096));
    ASSERT_EQ(0, close(fd));
    // One request per range, the failed one not repeated as a whole download.
    EXPECT_EQ(8, disk.networkReads.load());
    EXPECT_FALSE(Cached("/part.bin"));
    EXPECT_EQ(0, disk.GetFileCache()->GetCurrentSize());

    disk.failRangeAt = -1;
    EXPECT_TRUE(ReadLocal(At("/part.bin")) == content);
}

TEST_F(VelmorFuseRangedFetchTest, AFileReplacedBeforeALaterRangeFailsThatRangeAndNeverMixesVersions)
{
    disk.SetFetchRangesForTesting(kRange, 2);
    const int64_t size = 6 * kRange;
    const std::string content = Pattern(static_cast<size_t>(size), 45);
    disk.PutFile("/moving.bin", content);
    // The range at 3 * kRange waits before it asks, so that it asks after the file changed.
    disk.holdRangeAt = 3 * kRange;
    disk.pauseRead = true;
    const int fd = open(At("/moving.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    std::string head;
    // Expectations only while the file is open: a test that returned with it open would leave
    // the process hanging in its exit, closing a file of its own unmounted drive.
    EXPECT_TRUE(EndsWhilePaused([&] {
        head = ReadAt(fd, 0, 4096);
        EXPECT_TRUE(WaitForPause());
        disk.PutFile("/moving.bin", Pattern(static_cast<size_t>(size), 46));
    }));
    EXPECT_TRUE(head == content.substr(0, 4096));
    ssize_t got = 0;
    errno = 0;
    ReadAt(fd, 3 * kRange + 10, 4096, &got);
    EXPECT_EQ(-1, got);
    EXPECT_EQ(EIO, errno);
    // What the fetch brought of the version it began with still reads as that version.
    EXPECT_TRUE(ReadAt(fd, kRange, 4096) == content.substr(kRange, 4096));
    ASSERT_EQ(0, close(fd));
    EXPECT_FALSE(Cached("/moving.bin"));
    EXPECT_EQ(0, disk.GetFileCache()->GetCurrentSize());
}

TEST_F(VelmorFuseRangedFetchTest, TwoReadersAtOnceEachReadTheWholeFile)
{
    const std::string content = Pattern(static_cast<size_t>(7 * kRange + 9), 47);
    disk.PutFile("/two.bin", content);
    const int first = open(At("/two.bin").c_str(), O_RDONLY);
    ASSERT_GE(first, 0) << errno;
    const int second = open(At("/two.bin").c_str(), O_RDONLY);
    ASSERT_GE(second, 0) << errno;
    std::string fromSecond;
    std::thread other([&] { fromSecond = ReadAll(second, content.size()); });
    const std::string fromFirst = ReadAll(first, content.size());
    other.join();
    EXPECT_TRUE(fromFirst == content);
    EXPECT_TRUE(fromSecond == content);
    ASSERT_EQ(0, close(first));
    ASSERT_EQ(0, close(second));
    EXPECT_TRUE(Cached("/two.bin"));
}

TEST_F(VelmorFuseRangedFetchTest, ClosedOrUnmountedDuringTheRangesLeavesNoCachedContent)
{
    const std::string content = Pattern(static_cast<size_t>(8 * kRange), 49);
    disk.PutFile("/cut.bin", content);
    disk.pauseReadAt = 3 * kRange + 100;
    disk.pauseReadUntil = 3 * kRange + 200;
    for (bool unmount : {false, true}) {
        SCOPED_TRACE(unmount ? "unmounted" : "closed");
        disk.readPaused = false;
        disk.pauseRead = true;
        const int fd = open(At("/cut.bin").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << errno;
        EXPECT_TRUE(WaitForPause());
        std::thread unmounting;
        if (unmount) {
            unmounting = std::thread([&] { guard.Release(); });
        }
        EXPECT_EQ(0, close(fd));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!OpenStagingFileSizes().empty() && std::chrono::steady_clock::now() < deadline) {
            sched_yield();
        }
        disk.pauseRead = false;
        if (unmount) {
            unmounting.join();
        }
        EXPECT_FALSE(Cached("/cut.bin"));
        EXPECT_EQ(0, disk.GetFileCache()->GetCurrentSize());
        EXPECT_TRUE(StagingFolderNames().empty());
    }
}

TEST_F(VelmorFuseRangedFetchTest, EncryptedObjectsReadRightCounterModeInRangesAndRC4Whole)
{
    disk.GetKeyManager()->SetKeys("account-secret", "disk-key", nullptr, false, nullptr);
    const std::string hash = disk.GetKeyManager()->CreateSaltedKeyHash(42, "disk-key", true).GetString();
    struct Case {
        const char* form;
        CryptType type;
        int rangeRequests;
        int wholeRequests;
    } cases[] = {
        {"aes_salted_", CryptAES256CTR, 6, 0},
        // RC4 cannot start late: after the first range's answer the file comes on one stream.
        {"rc4_salted_", CryptRC4, 1, 1},
    };
    const std::string plain = Pattern(static_cast<size_t>(5 * kRange + 7), 51);
    for (const Case& c : cases) {
        std::string stored = plain;
        ActiveOperation cipher(nullptr, Write, "/secret.bin");
        cipher.InitCrypt("disk-key", "Salt One", c.type);
        cipher.Encrypt(&stored[0], static_cast<int>(stored.size()));
        disk.PutFile(std::string("/secret-") + c.form + ".bin", stored);
    }
    for (const Case& c : cases) {
        const std::string path = std::string("/secret-") + c.form + ".bin";
        disk.extraReadHeaders =
            std::string("x-amz-meta-crypt: ") + c.form + hash + "\r\nx-amz-meta-crypt-salt: Salt%20One\r\n";
        const int ranges = disk.rangeReads.load();
        const int reads = disk.networkReads.load();
        const std::string got = ReadLocal(At(path));
        EXPECT_EQ(plain.size(), got.size()) << c.form;
        EXPECT_TRUE(got == plain) << c.form;
        EXPECT_EQ(c.rangeRequests, disk.rangeReads.load() - ranges) << c.form;
        EXPECT_EQ(c.rangeRequests + c.wholeRequests, disk.networkReads.load() - reads) << c.form;
    }
}

// With no attribute caching in the kernel, every look-up of a path is a request, and one often
// comes while the file of the path is being released by an earlier close.
class VelmorFuseUncachedAttributesTest : public VelmorFuseFetchTest {
protected:
    std::string MountOptions() const override { return " -o attr_timeout=0 -o entry_timeout=0"; }
};

TEST_F(VelmorFuseUncachedAttributesTest, APathLookedUpWhileItsFileIsReleasedIsFound)
{
    const std::string content = Pattern(3000, 5);
    disk.PutFile("/f.bin", content);
    ASSERT_TRUE(ReadLocal(At("/f.bin")) == content);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> lastError{0};
    std::thread looker([&] {
        while (!done.load()) {
            struct stat st;
            if (stat(At("/f.bin").c_str(), &st) != 0 || st.st_size != static_cast<off_t>(content.size())) {
                lastError = errno;
                ++failures;
            }
        }
    });
    int openFailures = 0;
    for (int i = 0; i < 1500; ++i) {
        const int fd = open(At("/f.bin").c_str(), O_RDONLY);
        if (fd < 0) {
            ++openFailures;
            continue;
        }
        close(fd);
    }
    done = true;
    looker.join();
    EXPECT_EQ(0, openFailures);
    EXPECT_EQ(0, failures.load()) << "last errno " << lastError.load();
}

}  // namespace
