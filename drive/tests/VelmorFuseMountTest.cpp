// The life of a mounted drive: where it may be mounted, a dead mount left behind, the end of its
// loop, other users on a shared mount, and many programs at once on one mount.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/capability.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileCache.h"
#include "VelmorDebug.h"
#include "VelmorFuseTestSupport.h"

namespace {

using fusetest::FuseMountTest;
using fusetest::ReadLocal;
using fusetest::RunAs;
using fusetest::RunProgram;
using fusetest::WriteLocal;

std::mutex g_UnmountedLock;
std::vector<std::string> g_Unmounted;

void RecordUnmount(const char* mountPoint)
{
    std::lock_guard<std::mutex> lock(g_UnmountedLock);
    g_Unmounted.push_back(mountPoint);
}

std::vector<std::string> Unmounted()
{
    std::lock_guard<std::mutex> lock(g_UnmountedLock);
    return g_Unmounted;
}

bool IsMounted(const std::string& mountPoint)
{
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point;
    std::string rest;
    while (mounts >> device >> point && std::getline(mounts, rest)) {
        if (point == mountPoint) {
            return true;
        }
    }
    return false;
}

int CountEntries(const std::string& folder)
{
    int count = 0;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return -1;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

class VelmorFuseMountTest : public FuseMountTest {
protected:
    void TearDown() override
    {
        cv::fuse::SetUnmountEvent(nullptr);
        FuseMountTest::TearDown();
    }
};

TEST_F(VelmorFuseMountTest, MountPointsAndMountStrings)
{
    // A file is no mount point.
    const std::string file = folders.Path() + "/file";
    ASSERT_EQ(0, WriteLocal(file, "x"));
    void* handle = nullptr;
    try {
        cv::fuse::Mount(file.c_str(), staging.c_str(), counting.get(), &handle, false);
        guard.Set(file, handle);
        ADD_FAILURE() << "mounted on a file";
    } catch (CVException& exception) {
        EXPECT_EQ(xDriveMapFailed, exception.code);
        EXPECT_EQ("Mount point is not a directory (" + file + ")", std::string(exception.errorDetails.GetString()));
    }
    EXPECT_EQ(nullptr, handle);
    EXPECT_FALSE(IsMounted(file));

    // A folder that does not exist yet is made, for the service's user only; further words of
    // the mount string reach FUSE.
    asynctest::Write(*layer, "/present.txt", "here");
    MountDrive(" -o ro");
    struct stat st;
    ASSERT_EQ(0, stat(folders.Path().c_str(), &st));
    ASSERT_TRUE(IsMounted(mountPoint));
    EXPECT_EQ("here", ReadLocal(At("/present.txt")));
    EXPECT_EQ(EROFS, WriteLocal(At("/new.txt"), "no"));
    guard.Unmount();
    ASSERT_EQ(0, stat(mountPoint.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

// What keeps a drive from mounting is said with the folder and what to do, never only in the
// library's words: a folder that holds a file written while the drive was not mounted (which
// stays where it is), and a process without the right to mount (as in a container without
// CAP_SYS_ADMIN; the refusal comes from the kernel, through the library's own helper too).
TEST_F(VelmorFuseMountTest, AMountThatCannotBeMadeSaysWhichFolderAndWhatToDo)
{
    ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0700));
    ASSERT_EQ(0, WriteLocal(mountPoint + "/written-while-unmounted.txt", "mine"));
    void* handle = nullptr;
    try {
        cv::fuse::Mount(mountPoint.c_str(), staging.c_str(), counting.get(), &handle, false);
        guard.Set(mountPoint, handle);
        ADD_FAILURE() << "mounted on a folder that is not empty";
    } catch (CVException& exception) {
        std::string text = exception.errorDetails.GetString();
        EXPECT_EQ(xDriveMapFailed, exception.code);
        EXPECT_NE(std::string::npos, text.find("The drive folder " + mountPoint + " is not empty")) << text;
        EXPECT_NE(std::string::npos, text.find("\"written-while-unmounted.txt\"")) << text;
        EXPECT_NE(std::string::npos, text.find("move what it holds elsewhere")) << text;
    }
    EXPECT_FALSE(IsMounted(mountPoint));
    EXPECT_EQ("mine", ReadLocal(mountPoint + "/written-while-unmounted.txt"));
    ASSERT_EQ(0, unlink((mountPoint + "/written-while-unmounted.txt").c_str()));

    const std::string said = folders.Path() + "/said.txt";
    int result = RunAs(getuid(), [&] {
        // Out of the bounding set too, so that the library's setuid helper does not get it back.
        if (prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) {
            return 20;
        }
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) {
            return 21;
        }
        for (__user_cap_data_struct& set : data) {
            set.effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
            set.permitted &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
            set.inheritable &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
        }
        if (syscall(SYS_capset, &header, data) != 0) {
            return 22;
        }
        void* refused = nullptr;
        try {
            cv::fuse::Mount(mountPoint.c_str(), staging.c_str(), counting.get(), &refused, false);
            cv::fuse::Unmount(refused);
            return 23;
        } catch (CVException& exception) {
            return WriteLocal(said, exception.errorDetails.GetString()) == 0 ? 0 : 24;
        }
    });
    ASSERT_EQ(0, result);
    std::string text = ReadLocal(said);
    EXPECT_NE(std::string::npos,
              text.find("The drive cannot be mounted at " + mountPoint +
                        ": this system does not let the service mount file systems"))
        << text;
    EXPECT_NE(std::string::npos, text.find("CAP_SYS_ADMIN")) << text;
    EXPECT_FALSE(IsMounted(mountPoint));
}

TEST_F(VelmorFuseMountTest, ADeadMountAtTheMountPointIsClearedAndMountedAgain)
{
    // What a killed service leaves behind: a FUSE mount whose device is closed.
    ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0700));
    int device = open("/dev/fuse", O_RDWR);
    ASSERT_GE(device, 0) << errno;
    std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0";
    ASSERT_EQ(0, mount("corvane", mountPoint.c_str(), "fuse.corvane", MS_NOSUID | MS_NODEV, options.c_str()))
        << errno;
    close(device);
    struct stat st;
    ASSERT_EQ(-1, stat(mountPoint.c_str(), &st));
    ASSERT_EQ(ENOTCONN, errno);

    asynctest::Write(*layer, "/back.txt", "again");
    try {
        MountDrive();
    } catch (CVException& exception) {
        umount2(mountPoint.c_str(), MNT_DETACH);
        FAIL() << exception.errorDetails.GetString();
    }
    EXPECT_EQ("again", ReadLocal(At("/back.txt")));
}

TEST_F(VelmorFuseMountTest, UnmountEndsTheLoopTellsTheCallbackAndLeavesNoStagingFile)
{
    cv::fuse::SetUnmountEvent(RecordUnmount);
    const size_t before = Unmounted().size();
    MountDrive();
    // An open file's staging file is gone from the staging folder from the start.
    int fd = open(At("/open.txt").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(4, write(fd, "data", 4));
    EXPECT_EQ(0, CountEntries(staging));
    ASSERT_EQ(0, close(fd));
    EXPECT_EQ("data", ReadLocal(At("/open.txt")));

    guard.Unmount();
    EXPECT_FALSE(IsMounted(mountPoint));
    std::vector<std::string> told = Unmounted();
    ASSERT_EQ(before + 1, told.size());
    EXPECT_EQ(mountPoint, told.back());
    EXPECT_EQ(0, CountEntries(staging));

    // An outside unmount ends the loop too; the record stays until Unmount.
    MountDrive();
    ASSERT_TRUE(IsMounted(mountPoint));
    ASSERT_EQ(0, RunProgram({"fusermount", "-u", mountPoint}));
    EXPECT_TRUE(threadtest::WaitUntil([&] { return Unmounted().size() == before + 2; }, 30000));
    guard.Unmount();
    EXPECT_EQ(before + 2, Unmounted().size());
    EXPECT_FALSE(IsMounted(mountPoint));
    ASSERT_TRUE(Drain());
    EXPECT_EQ("data", OnDisk("/open.txt"));
}

// A drive kept busy by an open file is only detached by the kernel, and its connection lives on
// until the file is closed; where nothing can cut it from outside (no FUSE control file system,
// as on this test machine and in many containers) Unmount must still end within its bound, and
// the mount must be gone. Closing the held file afterwards ends a hung Unmount, so this test
// cannot hang.
TEST_F(VelmorFuseMountTest, UnmountEndsWithinItsBoundWhileAFileInTheDriveIsHeldOpen)
{
    MountDrive();
    ASSERT_EQ(0, WriteLocal(At("/held.txt"), "written before the stop"));
    int held = open(At("/held.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0) << errno;
    std::atomic<bool> unmounted{false};
    std::thread stopper([&] {
        guard.Unmount();
        unmounted = true;
    });
    const bool ended = threadtest::WaitUntil([&] { return unmounted.load(); }, 60000);
    close(held);
    stopper.join();
    EXPECT_TRUE(ended) << "Unmount waited on the held file";
    EXPECT_FALSE(IsMounted(mountPoint));
    // What was written before the stop is not lost with the cut connection.
    ASSERT_TRUE(Drain());
    EXPECT_EQ("written before the stop", OnDisk("/held.txt"));
}

TEST_F(VelmorFuseMountTest, OtherUsersReadButDoNotWriteDefaultEntriesOnlyWhenAllowed)
{
    // The way to the mount point is open to everybody.
    ASSERT_EQ(0, chmod(folders.Path().c_str(), 0755));
    asynctest::Write(*layer, "/shared.txt", "for all");
    const std::string shared = At("/shared.txt");
    const std::string created = At("/theirs.txt");
    auto asNobody = [&] {
        return RunAs(65534, [&] {
            std::string seen = ReadLocal(shared);
            int writeFd = open(shared.c_str(), O_WRONLY);
            int writeErrno = errno;
            int createFd = open(created.c_str(), O_WRONLY | O_CREAT, 0644);
            int createErrno = errno;
            if (seen != "for all") {
                return seen.find("open failed: 13") != std::string::npos ? 13 : 1;
            }
            if (writeFd >= 0 || writeErrno != EACCES) {
                return 2;
            }
            if (createFd >= 0 || createErrno != EACCES) {
                return 3;
            }
            return 0;
        });
    };

    MountDrive();
    EXPECT_EQ(13, asNobody()) << "without allow-others another user sees nothing";
    guard.Unmount();

    MountDrive("", true);
    EXPECT_EQ(0, asNobody());
    EXPECT_EQ("for all", ReadLocal(shared));
    struct stat st;
    EXPECT_EQ(-1, stat(created.c_str(), &st));
}

TEST_F(VelmorFuseMountTest, ParallelReadersAndWritersFinishAndCloseReturnsBeforeTheUpload)
{
    MountDrive();
    const int kThreads = 8;
    const int kFilesEach = 6;
    for (int i = 0; i < kThreads; ++i) {
        asynctest::Write(*layer, ("/common" + std::to_string(i) + ".bin").c_str(), fusetest::Pattern(200000, 100 + i));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int f = 0; f < kFilesEach; ++f) {
                std::string name = At("/t" + std::to_string(t) + "-" + std::to_string(f) + ".bin");
                if (WriteLocal(name, fusetest::Pattern(50000 + f * 1000, t * 100 + f)) != 0) {
                    ++failures;
                }
                int other = (t + f) % kThreads;
                if (ReadLocal(At("/common" + std::to_string(other) + ".bin")) !=
                    fusetest::Pattern(200000, 100 + other)) {
                    ++failures;
                }
                if (ReadLocal(name) != fusetest::Pattern(50000 + f * 1000, t * 100 + f)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());

    // With the queue held, close returns and the mount shows the new content already. The
    // file is overwritten (O_TRUNC): the kernel cuts it by path after the open, and the open
    // file's own upload must carry the cut.
    ASSERT_TRUE(Drain());
    layer->PauseQueuedOperations();
    ASSERT_EQ(0, WriteLocal(At("/t0-0.bin"), "replaced"));
    std::string seen = ReadLocal(At("/t0-0.bin"));
    EXPECT_TRUE(seen == "replaced") << seen.size() << " bytes";
    EXPECT_GT(layer->GetQueuedOperationCount(), 0);
    EXPECT_EQ(fusetest::Pattern(50000, 0), OnDisk("/t0-0.bin"));
    layer->UnpauseQueuedOperations();
    ASSERT_TRUE(Drain());
    std::string stored = OnDisk("/t0-0.bin");
    EXPECT_TRUE(stored == "replaced") << stored.size() << " bytes";
    for (int t = 0; t < kThreads; ++t) {
        for (int f = 0; f < kFilesEach; ++f) {
            if (t == 0 && f == 0) {
                continue;
            }
            std::string path = "/t" + std::to_string(t) + "-" + std::to_string(f) + ".bin";
            EXPECT_TRUE(OnDisk(path.c_str()) == fusetest::Pattern(50000 + f * 1000, t * 100 + f)) << path;
        }
    }
}

// The inodes of the open staging files of the mount (it runs in this process).
std::vector<ino_t> StagingInodes(const std::string& staging)
{
    std::vector<ino_t> inodes;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return inodes;
    }
    while (struct dirent* entry = readdir(fds)) {
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        struct stat st;
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
            std::string(target).compare(0, staging.size() + 1, staging + "/") == 0 && stat(link.c_str(), &st) == 0) {
            inodes.push_back(st.st_ino);
        }
    }
    closedir(fds);
    return inodes;
}

// A flush hands the staging file itself to the queue (its inode becomes the queued content's,
// nothing is copied), and what the application writes after it lands in a copy: the content
// already queued stays what was flushed, and the next flush queues the new content.
TEST_F(VelmorFuseMountTest, AFlushQueuesTheStagingFileItselfAndLaterWritesGoToACopy)
{
    MountDrive();
    layer->PauseQueuedOperations();
    FileCache* fileCache = disk->GetFileCache();
    auto queuedContents = [&] {
        std::vector<std::pair<ino_t, std::string>> found;
        CacheEntryList* list = disk->GetCacheDB()->GetCacheEntriesByType(CacheEntryQueuedUploadFile);
        for (int i = 0; list != nullptr && i < list->Count(); ++i) {
            const std::string file = fileCache->GetPathForCachedFile(list->GetAt(i)->cacheID).GetString();
            struct stat st;
            found.emplace_back(stat(file.c_str(), &st) == 0 ? st.st_ino : 0, ReadLocal(file));
        }
        disk->GetCacheDB()->DeleteCacheEntryList(list);
        return found;
    };

    const int fd = open(At("/once.bin").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << errno;
    const std::string first = fusetest::Pattern(300000, 5);
    ASSERT_EQ(static_cast<ssize_t>(first.size()), write(fd, first.data(), first.size()));
    const std::vector<ino_t> before = StagingInodes(staging);
    ASSERT_EQ(1u, before.size());
    ASSERT_EQ(0, fsync(fd)) << errno;
    auto queued = queuedContents();
    ASSERT_EQ(1u, queued.size());
    EXPECT_EQ(before[0], queued[0].first);
    EXPECT_TRUE(queued[0].second == first);

    ASSERT_EQ(5, pwrite(fd, "AFTER", 5, 1000));
    ASSERT_EQ(1u, StagingInodes(staging).size());
    EXPECT_NE(before[0], StagingInodes(staging)[0]);
    queued = queuedContents();
    ASSERT_EQ(1u, queued.size());
    EXPECT_TRUE(queued[0].second == first) << "a write after the flush reached the queued content";

    std::string second = first;
    second.replace(1000, 5, "AFTER");
    std::string seen(second.size(), '\0');
    ASSERT_EQ(static_cast<ssize_t>(second.size()), pread(fd, &seen[0], seen.size(), 0));
    EXPECT_TRUE(seen == second);
    ASSERT_EQ(0, close(fd));
    layer->UnpauseQueuedOperations();
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(OnDisk("/once.bin") == second);
}

// The close after an fsync hands the disk only what changed since: a file written, fsynced and
// closed is uploaded once, not twice (the drive's large writes went up twice this way).
TEST_F(VelmorFuseMountTest, ACloseAfterAnFsyncHandsOverOnlyWhatChangedSinceIt)
{
    MountDrive();
    struct Case {
        const char* path;
        // What happens between the fsync and the close.
        std::function<void(int fd)> between;
        int handOvers;
    };
    const std::string content = fusetest::Pattern(200000, 7);
    std::string changed = content;
    changed.replace(500, 4, "LATE");
    const Case cases[] = {
        {"/synced.bin", [](int) {}, 1},
        {"/fsynced-twice.bin", [](int fd) { ASSERT_EQ(0, fsync(fd)) << errno; }, 1},
        {"/written-after.bin", [](int fd) { ASSERT_EQ(4, pwrite(fd, "LATE", 4, 500)) << errno; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        counting->ResetCalls();
        const int fd = open(At(c.path).c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << errno;
        ASSERT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
        ASSERT_EQ(0, fsync(fd)) << errno;
        c.between(fd);
        ASSERT_EQ(0, close(fd)) << errno;
        EXPECT_EQ(c.handOvers, counting->Calls("WriteFile"));
        ASSERT_TRUE(Drain());
        EXPECT_TRUE(OnDisk(c.path) == (c.handOvers == 2 ? changed : content));
    }
}

// What an application's fsync returned for must outlive the service: the service is a child
// that mounts the drive while it is offline (so only its queue can keep anything) and is
// killed while the file is still open; the next start over its cache folder uploads what was
// fsynced, and not what was written after it.
TEST_F(VelmorFuseMountTest, FsyncedContentSurvivesAKillOfTheServiceBeforeClose)
{
    testutil::TempDir serviceCache;
    auto serviceSettings = std::make_unique<bindingtest::DiskSettings>(
        serviceCache.Path() + "/", bucket, Peer().s3AccessKey, Peer().s3SecretKey, BucketAccountOwnS3, "");
    serviceSettings->disk->archiveFlag.value = 0;
    // The child must not inherit a lock that a thread of this process holds (the database
    // library's among them): the fixture's layer and disk stop first.
    layer->Shutdown();
    layer.reset();
    disk->Shutdown();
    disk.reset();
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        try {
            CorvaneAdvS3 serviceDisk;
            serviceDisk.SetInitialConfiguration(serviceSettings->disk, nullptr, nullptr);
            CorvaneAsync serviceLayer;
            serviceLayer.SetOnlineQueryForTesting([](bool) { return false; });
            serviceLayer.Init(&serviceDisk);
            void* handle = nullptr;
            cv::fuse::Mount(mountPoint.c_str(), staging.c_str(), &serviceLayer, &handle, false);
            if (write(pipeFds[1], "M", 1) != 1) {
                _exit(3);
            }
            for (;;) {
                pause();
            }
        } catch (...) {
            _exit(2);
        }
    }
    ASSERT_GT(child, 0);
    close(pipeFds[1]);
    struct pollfd ready = {pipeFds[0], POLLIN, 0};
    char mounted = 0;
    const bool up = poll(&ready, 1, 60000) == 1 && read(pipeFds[0], &mounted, 1) == 1 && mounted == 'M';
    close(pipeFds[0]);
    if (!up) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the service did not mount";
    }

    int fd = open(At("/synced.txt").c_str(), O_RDWR | O_CREAT, 0644);
    const int openErrno = errno;
    bool synced = false;
    if (fd >= 0) {
        synced = write(fd, "kept by fsync", 13) == 13 && fsync(fd) == 0 && write(fd, ", lost", 6) == 6;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (fd >= 0) {
        close(fd);
    }
    EXPECT_EQ(0, RunProgram({"fusermount", "-u", "-z", mountPoint}, nullptr, 30000));
    ASSERT_GE(fd, 0) << openErrno;
    ASSERT_TRUE(synced) << errno;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    CorvaneAdvS3 restartedDisk;
    restartedDisk.SetInitialConfiguration(serviceSettings->disk, nullptr, nullptr);
    {
        CorvaneAsync restartedLayer;
        restartedLayer.SetOnlineQueryForTesting([](bool) { return true; });
        restartedLayer.Init(&restartedDisk);
        EXPECT_TRUE(threadtest::WaitUntil([&] { return restartedLayer.GetQueuedOperationCount() == 0; }, 120000));
        restartedLayer.Shutdown();
    }
    restartedDisk.Shutdown();
    testutil::TempDir readerCache;
    bindingtest::DiskSettings readerSettings(readerCache.Path() + "/", bucket, Peer().s3AccessKey,
                                             Peer().s3SecretKey, BucketAccountOwnS3, "");
    CorvaneAdvS3 reader;
    reader.SetInitialConfiguration(readerSettings.disk, nullptr, nullptr);
    if (std::unique_ptr<DirectoryEntry>(reader.GetDirectoryEntry("/synced.txt")) == nullptr) {
        ADD_FAILURE() << "the fsynced file was lost";
    } else {
        EXPECT_EQ("kept by fsync", asynctest::Read(reader, "/synced.txt"));
    }
    reader.Shutdown();
}

// A 2.0 disk on the peer that counts the uploads the write-back layer asks of it.
class UploadCountingDisk : public CorvaneAdvS3 {
public:
    void WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                   bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                   BackupJobConfig* job) override
    {
        ++uploads;
        CorvaneAdvS3::WriteFile(path, size, source, userData, noCache, untracked, attributes, bytesSent, etag, runId,
                                job);
    }
    std::atomic<int> uploads{0};
};

// A large new file goes through the relay server for a resumable upload. While that server
// refuses every connection the upload waits, set aside and tried again however often: the file
// stays on the drive with what the user wrote, and is stored once the upload can go another way.
TEST_F(VelmorFuseMountTest, AFileWaitsInTheQueueWhileTheRelayServerCannotBeReached)
{
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;
    IDebugEventSink* previousSink = SetDebugMonitorApp(&sink);
    testutil::TempDir relayCache;
    bindingtest::DiskSettings relaySettings(relayCache.Path() + "/", bucket, Peer().s3AccessKey, Peer().s3SecretKey,
                                            BucketAccountOwnS3, "");
    relaySettings.disk->archiveFlag.value = 0;
    relaySettings.disk->retryCount.value = 2;
    relaySettings.disk->uploadResume.value = 1;
    relaySettings.global.loginTicket.value = "ticket";
    // The relay server of the settings, 127.0.0.1:9, refuses connections.
    ASSERT_EQ(std::string("127.0.0.1:9"), relaySettings.disk->plusServer.value.GetString());
    UploadCountingDisk relayDisk;
    relayDisk.SetInitialConfiguration(relaySettings.disk, nullptr, nullptr);
    CorvaneAsync relayLayer;
    relayLayer.SetOnlineQueryForTesting([](bool) { return true; });
    relayLayer.SetSetAsideRetryForTesting(1000);
    relayLayer.Init(&relayDisk);
    void* handle = nullptr;
    cv::fuse::Mount(mountPoint.c_str(), staging.c_str(), &relayLayer, &handle, false);
    guard.Set(mountPoint, handle);

    const std::string content = fusetest::Pattern(5 * 1048576 + 1, 7);
    ASSERT_EQ(0, WriteLocal(At("/big.bin"), content));
    // Far more attempts than the retry count allows for a failure.
    EXPECT_TRUE(threadtest::WaitUntil(
        [&] { return relayDisk.uploads.load() >= 8 || relayLayer.GetQueuedOperationCount() == 0; }, 120000));
    EXPECT_LT(0, relayLayer.GetQueuedOperationCount());
    EXPECT_TRUE(ReadLocal(At("/big.bin")) == content);
    EXPECT_FALSE(FileExistsUTF8((relayCache.Path() + "/FailedUploads").c_str()));

    // Without the resumable route the waiting upload goes straight to the store.
    relaySettings.disk->uploadResume.value = 0;
    EXPECT_TRUE(threadtest::WaitUntil([&] { return relayLayer.GetQueuedOperationCount() == 0; }, 120000));
    guard.Release();
    relayLayer.Shutdown();
    relayDisk.Shutdown();
    SetDebugMonitorApp(previousSink);
    EXPECT_TRUE(OnDisk("/big.bin") == content);
    // The user is told once that the upload waits, on what, and of no failure.
    int waiting = 0;
    for (const auto& report : sink.reports) {
        EXPECT_NE(ExceptionError, report.type) << report.text;
        if (report.text.find("Background Operation Waiting:") == 0 &&
            report.text.find("/big.bin") != std::string::npos) {
            ++waiting;
            EXPECT_NE(std::string::npos, report.text.find("the relay server 127.0.0.1:9")) << report.text;
        }
    }
    EXPECT_EQ(1, waiting);
}

}  // namespace
