// A mounted drive beside a second client of the same disk on the local Swift peer (another
// machine of the user, with caches of its own): what the mount shows of a file the other client
// changes (size and bytes of one open come from one version), and what `rm -rf` on the mount
// leaves of a folder the other client is moving (the moved folder keeps everything it holds).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AsyncThread.h"
#include "DirectoryEntry.h"
#include "VelmorFuseTestSupport.h"
#include "VelmorTime.h"

namespace {

using fusetest::FuseMountTest;
using fusetest::ReadLocal;

// Now() as the drive's caches read it: the real time plus an offset the test moves, so that
// their check intervals pass in no time while the store dates its objects by the real clock.
std::atomic<int64_t> s_ClockOffset{0};
int64_t OffsetNow()
{
    return static_cast<int64_t>(time(nullptr)) + s_ClockOffset.load();
}

class VelmorFuseTwoClientTest : public FuseMountTest {
protected:
    void SetUp() override
    {
        s_ClockOffset = 0;
        previousNow = SetNowFunctionForTesting(&OffsetNow);
        FuseMountTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        otherSettings =
            std::make_unique<bindingtest::DiskSettings>(otherCache.Path() + "/", bucket, Peer().s3AccessKey,
                                                        Peer().s3SecretKey, BucketAccountOwnS3, DiskPassword());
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
        SetNowFunctionForTesting(previousNow);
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

    // What one stat and one whole read of the path on the mount show, as one line.
    std::string MountShows(const std::string& path)
    {
        int error = 0;
        const off_t size = MountedSize(path, &error);
        if (size < 0) {
            return "stat errno " + std::to_string(error);
        }
        const int fd = open(At(path).c_str(), O_RDONLY);
        if (fd < 0) {
            return "open errno " + std::to_string(errno);
        }
        struct stat st;
        const off_t openSize = fstat(fd, &st) == 0 ? st.st_size : -1;
        std::string read;
        char buffer[65536];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
            read.append(buffer, static_cast<size_t>(got));
        }
        const int readError = got < 0 ? errno : 0;
        close(fd);
        if (readError != 0) {
            return "read errno " + std::to_string(readError);
        }
        std::string shown = "size " + std::to_string(size) + ", open size " + std::to_string(openSize) + ", read ";
        if (read.empty()) {
            return shown + "nothing";
        }
        if (read.find_first_not_of(read[0]) != std::string::npos) {
            return shown + std::to_string(read.size()) + " mixed bytes";
        }
        return shown + std::to_string(read.size()) + " x " + read[0];
    }

    NowFunction previousNow = nullptr;
    testutil::TempDir otherCache;
    std::unique_ptr<bindingtest::DiskSettings> otherSettings;
    std::unique_ptr<CorvaneAdvS3> other;
};

// The other client overwrites a file the mount has read with a shorter one. The mount has
// listed the folder before it read the file, so its listing is checked again before its cached
// content is: from that check on, the mount shows the new size and reads the new bytes, never
// the cached old bytes cut to the new size, and the file is never missing in between. The
// kernel is told to keep no attributes, so that each stat asks the drive.
TEST_F(VelmorFuseTwoClientTest, AFileTheOtherClientOverwroteIsReadInTheVersionTheMountShows)
{
    asynctest::Write(*other, "/f.txt", std::string(100000, 'A'));
    MountDrive(" -o attr_timeout=0,entry_timeout=0,negative_timeout=0");
    const std::string oldVersion = "size 100000, open size 100000, read 100000 x A";
    const std::string newVersion = "size 30000, open size 30000, read 30000 x B";
    const std::string turning = "size 100000, open size 30000, read 30000 x B";
    struct stat st;
    ASSERT_EQ(0, stat(At("/f.txt").c_str(), &st)) << errno;
    s_ClockOffset = 50;
    ASSERT_EQ(oldVersion, MountShows("/f.txt"));

    s_ClockOffset = 60;
    asynctest::Write(*other, "/f.txt", std::string(30000, 'B'));
    // The other client's write-back of the folder, which the mount's next check of it meets
    // (without the pause that lets the store settle before observers hear of it).
    ThreadSleepFunction previousSleep = SetThreadSleepFunctionForTesting(
        [](unsigned int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    other->GetDirectoryCache()->FlushDirtyDirectories();
    SetThreadSleepFunctionForTesting(previousSleep);

    // The listing is due again within 120 s of the start, the cached content 50 s later.
    bool renewed = false;
    for (int64_t offset = 61; offset <= 300; offset += 4) {
        s_ClockOffset = offset;
        const std::string shown = MountShows("/f.txt");
        // The check that renews the listing may end between the stat and the open of one look
        // (on a loaded machine): that look still gives the old size, then opens and reads the
        // new version whole.
        if (!renewed && shown == turning) {
            renewed = true;
            continue;
        }
        renewed = renewed || shown == newVersion;
        ASSERT_EQ(renewed ? newVersion : oldVersion, shown) << "at +" << offset << " s";
    }
    EXPECT_TRUE(renewed);
}

// The other client moves /docs into /archive while a file the mount is writing in /docs is
// open: the file, closed after the mount's listings are due to be checked again (so /docs no
// longer leads anywhere when its write is queued), goes with the folder. The kernel keeps its
// entries long here, as it may: a file created in /docs after the move is refused, as a local
// disk would refuse it, rather than taken where it could be stored nowhere.
TEST_F(VelmorFuseTwoClientTest, AFileMadeInAFolderTheOtherClientMovedGoesWithTheFolderOrIsRefused)
{
    other->CreateDirectory("/docs", 0);
    other->CreateDirectory("/archive", 0);
    asynctest::Write(*other, "/docs/old.txt", "old");
    ThreadSleepFunction previousSleep = SetThreadSleepFunctionForTesting(
        [](unsigned int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    other->GetDirectoryCache()->FlushDirtyDirectories();
    MountDrive(" -o attr_timeout=3600,entry_timeout=3600");
    ASSERT_EQ("old", ReadLocal(At("/docs/old.txt")));

    const int fd = open(At("/docs/new.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(3, write(fd, "new", 3));
    other->CopyMovePath("/docs", "/archive/docs", false, true, false, 0);
    other->GetDirectoryCache()->FlushDirtyDirectories();
    SetThreadSleepFunctionForTesting(previousSleep);
    s_ClockOffset = 600;
    ASSERT_EQ(0, close(fd)) << errno;

    errno = 0;
    const int late = open(At("/docs/late.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    const int lateError = errno;
    if (late >= 0) {
        EXPECT_EQ(4, write(late, "late", 4));
        close(late);
    }
    EXPECT_LT(late, 0);
    EXPECT_EQ(ENOENT, lateError);
    ASSERT_TRUE(Drain());

    testutil::TempDir freshCache;
    bindingtest::DiskSettings freshSettings(freshCache.Path() + "/", bucket, Peer().s3AccessKey, Peer().s3SecretKey,
                                           BucketAccountOwnS3, DiskPassword());
    freshSettings.disk->archiveFlag.value = 0;
    CorvaneAdvS3 fresh;
    fresh.SetInitialConfiguration(freshSettings.disk, nullptr, nullptr);
    std::string shown;
    try {
        shown = asynctest::Read(fresh, "/archive/docs/new.txt");
    } catch (const CVException& e) {
        shown = std::string("<failed: ") + e.errorDetails.GetString() + ">";
    }
    EXPECT_EQ("new", shown);
    EXPECT_FALSE(fresh.PathExists("/docs"));
    EXPECT_FALSE(fresh.PathExists("/archive/docs/late.txt"));
    EXPECT_FALSE(fresh.PathExists("/lost and found"));
    EXPECT_TRUE(asynctest::FilesIn(cache.Path() + "/FailedUploads").empty());
    fresh.Shutdown();
}

// The other client moves a folder into another folder and stands between the move's two steps:
// its new pointer is written, the old one not yet removed, so the folder stands at both names.
// The mount, which listed the folder before, deletes the old name with `rm -rf`: the kernel
// unlinks every file and removes each folder once empty, and every file it unlinks through the
// old name is one the new name shows too. Once the mover has removed its old pointer, the
// folder stands at its new name with everything in it, for a client with an empty cache. So
// while the mount's queue is behind, and while it runs as the kernel's deletions come in.
TEST_F(VelmorFuseTwoClientTest, RmRfOfAFoldersOldNameLeavesTheFolderTheOtherClientMovedWhole)
{
    const struct {
        const char* folder;
        bool queueBehind;
    } rounds[] = {{"/src/d", true}, {"/src/e", false}};
    const std::vector<std::string> files = {"/a.txt", "/b.txt", "/c.txt", "/sub/g.txt"};
    other->CreateDirectory("/src", 0);
    other->CreateDirectory("/dst", 0);
    for (const auto& round : rounds) {
        const std::string folder = round.folder;
        other->CreateDirectory(folder.c_str(), 0);
        other->CreateDirectory((folder + "/sub").c_str(), 0);
        for (const std::string& file : files) {
            asynctest::Write(*other, (folder + file).c_str(), "content of " + file);
        }
    }
    ThreadSleepFunction previousSleep = SetThreadSleepFunctionForTesting(
        [](unsigned int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    other->GetDirectoryCache()->FlushDirtyDirectories();
    SetThreadSleepFunctionForTesting(previousSleep);
    MountDrive(" -o attr_timeout=0,entry_timeout=0,negative_timeout=0");

    for (const auto& round : rounds) {
        const std::string folder = round.folder;
        const std::string name = folder.substr(folder.rfind('/'));
        SCOPED_TRACE(round.queueBehind ? "the queue behind" : "the queue running");
        for (const std::string& file : files) {
            ASSERT_EQ("content of " + file, ReadLocal(At(folder + file))) << file;
        }

        // The move's first step: the old name marked as one its folder leaves (a pointer's 16
        // bytes and the mark 1), then the folder's pointer under /dst, with the old one's body.
        std::unique_ptr<DirectoryEntry> moved(other->GetDirectoryEntry(folder.c_str()));
        ASSERT_NE(nullptr, moved);
        const CStr oldPointer = other->GetObjectNameFromEntry(moved.get());
        std::string body;
        other->GetStorageRequest()->ReadFile(oldPointer, asynctest::Collect, nullptr, &body, 0);
        body.resize(16);
        const std::string leaving = body + std::string(1, '\x01');
        asynctest::Source leavingSource(leaving);
        other->GetStorageRequest()->WriteFile(oldPointer, static_cast<int64_t>(leaving.size()),
                                              asynctest::Source::Supply, &leavingSource, false, nullptr, nullptr);
        moved->SetFilename(("/dst" + name).c_str());
        const CStr newPointer = other->GetObjectNameFromEntry(moved.get());
        asynctest::Source source(body);
        other->GetStorageRequest()->WriteFile(newPointer, static_cast<int64_t>(body.size()),
                                              asynctest::Source::Supply, &source, false, nullptr, nullptr);

        if (round.queueBehind) {
            // A busy machine: the kernel's deletions all wait in the queue.
            layer->PauseQueuedOperations();
            ASSERT_EQ(0, system(("rm -rf '" + At(folder) + "'").c_str()));
            layer->UnpauseQueuedOperations();
        } else {
            // Each deletion runs as it comes unless held; no hold ends by the clock here, only
            // by what is queued: at the end the user's next change.
            layer->SetFolderDeleteHoldForTesting(600000, 600000);
            ASSERT_EQ(0, system(("rm -rf '" + At(folder) + "' && mkdir '" + At(folder + ".next") + "'").c_str()));
        }
        ASSERT_TRUE(Drain());
        // The move's second step.
        try {
            other->GetStorageRequest()->DeleteFile(oldPointer);
        } catch (const CVException&) {
            // The mount's deletion took the old name already.
        }

        testutil::TempDir freshCache;
        bindingtest::DiskSettings freshSettings(freshCache.Path() + "/", bucket, Peer().s3AccessKey,
                                               Peer().s3SecretKey, BucketAccountOwnS3, DiskPassword());
        freshSettings.disk->archiveFlag.value = 0;
        CorvaneAdvS3 fresh;
        fresh.SetInitialConfiguration(freshSettings.disk, nullptr, nullptr);
        for (const std::string& file : files) {
            std::string shown;
            try {
                shown = asynctest::Read(fresh, ("/dst" + name + file).c_str());
            } catch (const CVException& e) {
                shown = std::string("<failed: ") + e.errorDetails.GetString() + ">";
            }
            EXPECT_EQ("content of " + file, shown) << file;
        }
        EXPECT_FALSE(fresh.PathExists(folder.c_str()));
        fresh.Shutdown();
    }
}

}  // namespace
