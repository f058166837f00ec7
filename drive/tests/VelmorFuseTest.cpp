// The file operations of a mounted drive, on a real mount of a 2.0 disk on the local Swift peer
// through the write-back layer: what programs and system calls see on the mount, and what the
// disk holds once the layer's queue has drained.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "VelmorFuseTestSupport.h"

namespace {

using fusetest::FuseMountTest;
using fusetest::ReadLocal;
using fusetest::RunProgram;
using fusetest::WriteLocal;

std::set<std::string> ListLocal(const std::string& folder)
{
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (struct dirent* entry = readdir(dir)) {
        names.insert(entry->d_name);
    }
    closedir(dir);
    return names;
}

// open's result, with the file closed again at once: a descriptor left open on the mount would
// hang this process at its exit, when the kernel flushes it to the mount's loop that has gone.
int OpenAndClose(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags);
    if (fd < 0) {
        return fd;
    }
    close(fd);
    return 0;
}

class VelmorFuseTest : public FuseMountTest {
protected:
    static std::string LargeFileContent() { return fusetest::Pattern(5 * 64 * 1024 + 13, 61); }

    // A large file not in the cache, read through the mount in ranges of 64 KiB (five and a bit
    // of them, four at once, from the peer's S3 side): a far read first, then the whole file.
    void ExpectALargeFileReadInRanges()
    {
        disk->SetFetchRangesForTesting(64 * 1024, 4);
        const std::string content = LargeFileContent();
        asynctest::Write(*disk, "/big.bin", content);
        // The upload filled the cache: without it, the open fetches from the peer.
        disk->GetFileCache()->ClearFileCache();
        MountDrive();
        const int fd = open(At("/big.bin").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << errno;
        std::string far(4096, '\0');
        EXPECT_EQ(4096, pread(fd, &far[0], far.size(), 4 * 64 * 1024 + 7));
        EXPECT_TRUE(far == content.substr(4 * 64 * 1024 + 7, 4096));
        EXPECT_EQ(0, close(fd));
        EXPECT_TRUE(ReadLocal(At("/big.bin")) == content);
    }
};

TEST_F(VelmorFuseTest, StatOfEntriesWithoutAttributesFollowsTheUmaskAndTheEntry)
{
    asynctest::Write(*layer, "/plain.txt", "hello");
    layer->CreateDirectory("/folder", 0);
    ASSERT_TRUE(Drain());
    std::unique_ptr<DirectoryEntry> entry = EntryOnDisk("/plain.txt");
    ASSERT_NE(nullptr, entry);
    cv::fuse::SetUmask(022);
    MountDrive();

    struct stat st;
    ASSERT_EQ(0, stat(At("/plain.txt").c_str(), &st)) << errno;
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0644), st.st_mode);
    EXPECT_EQ(5, st.st_size);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(getegid(), st.st_gid);
    EXPECT_EQ(entry->modifiedTime, static_cast<int64_t>(st.st_mtime));
    EXPECT_EQ(entry->modifiedTime, static_cast<int64_t>(st.st_atime));
    ASSERT_EQ(0, stat(At("/folder").c_str(), &st)) << errno;
    EXPECT_EQ(static_cast<mode_t>(S_IFDIR | 0755), st.st_mode);
    ASSERT_EQ(0, stat(mountPoint.c_str(), &st)) << errno;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ((std::set<std::string>{".", "..", "folder", "plain.txt"}), ListLocal(mountPoint));
}

TEST_F(VelmorFuseTest, ALargeFileIsReadThroughTheMountInRangesOfOneVersion)
{
    ExpectALargeFileReadInRanges();
}

class VelmorFuseEncryptedTest : public VelmorFuseTest {
protected:
    // Counts the ranges the disk asks of the store.
    class RangeCountingDisk : public CorvaneAdvS3 {
    public:
        void NetworkReadFileRange(const char* path, CStr& objectName, CStr& etag, int64_t begin, int64_t end,
                                  const char* version, HTTPDataReceivedCallback callback, HTTPHeadersCallback headers,
                                  void* userData) override
        {
            ++ranges;
            CorvaneAdvS3::NetworkReadFileRange(path, objectName, etag, begin, end, version, callback, headers,
                                               userData);
        }
        std::atomic<int> ranges{0};
    };

    std::string DiskPassword() const override { return "drive password"; }
    std::unique_ptr<CorvaneAdvS3> MakeDisk() override
    {
        auto made = std::make_unique<RangeCountingDisk>();
        counter = made.get();
        return made;
    }
    RangeCountingDisk* counter = nullptr;
};

TEST_F(VelmorFuseEncryptedTest, ALargeEncryptedFileIsDecryptedFromEachRangesOwnOffset)
{
    ExpectALargeFileReadInRanges();
    // In its six ranges, not on one stream: once, or, when the close came before the first fetch
    // was whole, the ranges that fetch had asked for (up to all six) and six again (a fetch
    // stopped by close files nothing, so the second open fetches the whole file again).
    const int ranges = counter->ranges.load();
    EXPECT_TRUE(ranges >= 6 && ranges <= 12) << ranges;
    // The largest object on the peer holds the content, encrypted: the plain text is not in it.
    std::unique_ptr<FoundFileList> list(raw.GetObjectList("", nullptr, 0, nullptr));
    std::string largest;
    int64_t largestSize = 0;
    for (VFoundFile* entry = list->GetFirst(); entry != nullptr; entry = list->NextItem(entry)) {
        if (entry->fileSize > largestSize) {
            largestSize = entry->fileSize;
            largest = entry->fileName;
        }
    }
    list->Clear(true);
    ASSERT_FALSE(largest.empty());
    EXPECT_NE(-1, raw.GetFileHeaders(largest.c_str()).Find("x-amz-meta-crypt"));
    std::string stored;
    raw.ReadFile(
        largest.c_str(),
        [](const char* data, int length, const HTTPDataReceivedContext& context) {
            static_cast<std::string*>(context.userData)->append(data, static_cast<size_t>(length));
        },
        nullptr, &stored, 0);
    EXPECT_EQ(std::string::npos, stored.find(LargeFileContent().substr(100000, 64)));
}

TEST_F(VelmorFuseTest, CopiedAndChangedFilesReachTheDiskAsTheyAreSeenOnTheMount)
{
    MountDrive();
    testutil::TempDir local;
    const std::string big = fusetest::Pattern(6 * 1024 * 1024 + 12345, 7);
    const std::string source = local.Path() + "/big.bin";
    ASSERT_EQ(0, WriteLocal(source, big));

    // cp in, cat out (the tools, as a user would).
    ASSERT_EQ(0, mkdir(At("/docs").c_str(), 0755)) << errno;
    ASSERT_EQ(0, RunProgram({"cp", source, At("/docs/big.bin")}));
    std::string catted;
    ASSERT_EQ(0, RunProgram({"cat", At("/docs/big.bin")}, &catted));
    EXPECT_TRUE(catted == big) << catted.size();

    // A small file: rename, delete, link, truncate, chmod of a closed file.
    ASSERT_EQ(0, WriteLocal(At("/docs/a.txt"), "alpha"));
    ASSERT_EQ(0, WriteLocal(At("/docs/gone.txt"), "to delete"));
    ASSERT_EQ(0, rename(At("/docs/a.txt").c_str(), At("/docs/b.txt").c_str())) << errno;
    ASSERT_EQ(0, unlink(At("/docs/gone.txt").c_str())) << errno;
    ASSERT_EQ(0, symlink("docs/b.txt", At("/link").c_str())) << errno;
    char target[64] = {};
    ASSERT_EQ(10, readlink(At("/link").c_str(), target, sizeof(target) - 1)) << errno;
    EXPECT_STREQ("docs/b.txt", target);
    ASSERT_EQ(0, WriteLocal(At("/docs/t0.txt"), "will be emptied"));
    ASSERT_EQ(0, WriteLocal(At("/docs/t4.txt"), "keep the first four"));
    ASSERT_EQ(0, truncate(At("/docs/t0.txt").c_str(), 0)) << errno;
    ASSERT_EQ(0, truncate(At("/docs/t4.txt").c_str(), 4)) << errno;
    ASSERT_EQ(0, chmod(At("/docs/b.txt").c_str(), 0600)) << errno;
    ASSERT_EQ(0, mkdir(At("/empty").c_str(), 0755)) << errno;
    ASSERT_EQ(0, rmdir(At("/empty").c_str())) << errno;
    ASSERT_EQ(0, RunProgram({"mv", At("/docs"), At("/papers")}));

    // What the mount shows...
    EXPECT_EQ("alpha", ReadLocal(At("/papers/b.txt")));
    EXPECT_EQ("", ReadLocal(At("/papers/t0.txt")));
    EXPECT_EQ("keep", ReadLocal(At("/papers/t4.txt")));
    struct stat st;
    ASSERT_EQ(0, stat(At("/papers/b.txt").c_str(), &st));
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), st.st_mode);
    ASSERT_EQ(0, lstat(At("/link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(-1, stat(At("/docs").c_str(), &st));
    EXPECT_EQ(-1, stat(At("/empty").c_str(), &st));

    // ...is what the disk holds once the queue has run.
    ASSERT_TRUE(Drain());
    EXPECT_TRUE(OnDisk("/papers/big.bin") == big);
    EXPECT_EQ("alpha", OnDisk("/papers/b.txt"));
    EXPECT_EQ("", OnDisk("/papers/t0.txt"));
    EXPECT_EQ("keep", OnDisk("/papers/t4.txt"));
    EXPECT_EQ("docs/b.txt", OnDisk("/link"));
    std::unique_ptr<DirectoryEntry> link = EntryOnDisk("/link");
    ASSERT_NE(nullptr, link);
    EXPECT_EQ(40960u, link->GetUIntAttribute("type", 0));
    std::unique_ptr<DirectoryEntry> b = EntryOnDisk("/papers/b.txt");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0600u, b->GetUIntAttribute("mode", 0));
    EXPECT_EQ(nullptr, EntryOnDisk("/docs"));
    EXPECT_EQ(nullptr, EntryOnDisk("/papers/gone.txt"));
    EXPECT_EQ(nullptr, EntryOnDisk("/papers/a.txt"));
    EXPECT_EQ(nullptr, EntryOnDisk("/empty"));
}

TEST_F(VelmorFuseTest, RenameAndChmodOfAnOpenFileReachTheDiskWhenItIsClosed)
{
    MountDrive();
    // A new file renamed before its first close exists only on the mount until then.
    int fd = open(At("/draft.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(5, write(fd, "draft", 5));
    ASSERT_EQ(0, rename(At("/draft.txt").c_str(), At("/final.txt").c_str())) << errno;
    ASSERT_EQ(0, fchmod(fd, 0640)) << errno;
    ASSERT_EQ(0, close(fd));
    EXPECT_EQ("draft", ReadLocal(At("/final.txt")));

    // chmod of an existing file while it is open for writing lands with the upload at close;
    // the attribute change costs no disk call of its own before that.
    ASSERT_EQ(0, WriteLocal(At("/open.txt"), "one"));
    fd = open(At("/open.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << errno;
    counting->ResetCalls();
    ASSERT_EQ(0, chmod(At("/open.txt").c_str(), 0604)) << errno;
    EXPECT_EQ(0, counting->Calls("SetFileAttributes"));
    ASSERT_EQ(3, pwrite(fd, "two", 3, 3));
    ASSERT_EQ(0, close(fd));
    EXPECT_EQ("onetwo", ReadLocal(At("/open.txt")));

    // Reading a file changes nothing on the disk.
    counting->ResetCalls();
    EXPECT_EQ("draft", ReadLocal(At("/final.txt")));
    EXPECT_EQ(0, counting->Calls("SetFileAttributes"));
    EXPECT_EQ(0, counting->Calls("WriteFile"));

    // chmod of a file open read-only changes the disk's entry at once.
    fd = open(At("/final.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    counting->ResetCalls();
    ASSERT_EQ(0, chmod(At("/final.txt").c_str(), 0444)) << errno;
    EXPECT_EQ(1, counting->Calls("SetFileAttributes"));
    ASSERT_EQ(0, close(fd));

    // A chmod after the last close and before the release: the close has flushed the file, and
    // the release comes only when the kernel lets go of it (at once after a close, or when a
    // mapping of the file goes, as here).
    fd = open(At("/mapped.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(6, write(fd, "mapped", 6));
    void* mapping = mmap(nullptr, 6, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, mapping) << errno;
    ASSERT_EQ(0, close(fd));
    ASSERT_EQ(0, chmod(At("/mapped.txt").c_str(), 0600)) << errno;
    ASSERT_EQ(0, munmap(mapping, 6));
    // The mount shows an open file's own mode: the drive's entry tells what the release left.
    EXPECT_TRUE(threadtest::WaitUntil(
        [this] {
            std::unique_ptr<DirectoryEntry> entry(layer->GetDirectoryEntry("/mapped.txt"));
            return entry != nullptr && entry->GetUIntAttribute("mode", 0) == 0600;
        },
        20000))
        << "the mode of the released file";

    ASSERT_TRUE(Drain());
    EXPECT_EQ("draft", OnDisk("/final.txt"));
    EXPECT_EQ(nullptr, EntryOnDisk("/draft.txt"));
    EXPECT_EQ("onetwo", OnDisk("/open.txt"));
    std::unique_ptr<DirectoryEntry> final = EntryOnDisk("/final.txt");
    ASSERT_NE(nullptr, final);
    EXPECT_EQ(0444u, final->GetUIntAttribute("mode", 0));
    std::unique_ptr<DirectoryEntry> opened = EntryOnDisk("/open.txt");
    ASSERT_NE(nullptr, opened);
    EXPECT_EQ(0604u, opened->GetUIntAttribute("mode", 0));
    std::unique_ptr<DirectoryEntry> mapped = EntryOnDisk("/mapped.txt");
    ASSERT_NE(nullptr, mapped);
    EXPECT_EQ(0600u, mapped->GetUIntAttribute("mode", 0));
}

TEST_F(VelmorFuseTest, MissingEntriesLongNamesAndFullFoldersGiveTheirErrno)
{
    layer->CreateDirectory("/full", 0);
    asynctest::Write(*layer, "/full/inside.txt", "x");
    // A link whose target no buffer of the kernel holds (another client made it).
    const CStr linkType = asynctest::Attributes({{"type", "40960"}});
    asynctest::Write(*layer, "/longlink", std::string(5000, 't'), &linkType);
    MountDrive();
    const std::string longName = "/" + std::string(256, 'n');
    const std::string longestName = "/" + std::string(255, 'n');
    char buffer[8192];
    struct stat st;
    struct {
        const char* what;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"stat of a missing file", [&] { return stat(At("/missing").c_str(), &st); }, ENOENT},
        {"open of a missing file", [&] { return open(At("/missing").c_str(), O_RDONLY); }, ENOENT},
        {"unlink of a missing file", [&] { return unlink(At("/missing").c_str()); }, ENOENT},
        {"rmdir of a missing folder", [&] { return rmdir(At("/missing").c_str()); }, ENOENT},
        {"rename of a missing file", [&] { return rename(At("/missing").c_str(), At("/other").c_str()); }, ENOENT},
        {"opendir of a missing folder", [&] { return opendir(At("/missing").c_str()) == nullptr ? -1 : 0; }, ENOENT},
        {"rmdir of a folder with a file", [&] { return rmdir(At("/full").c_str()); }, ENOTEMPTY},
        {"create with a name over 255", [&] { return open(At(longName).c_str(), O_CREAT | O_WRONLY, 0644); },
         ENAMETOOLONG},
        {"mkdir with a name over 255", [&] { return mkdir(At(longName).c_str(), 0755); }, ENAMETOOLONG},
        {"readlink of a target too long",
         [&] { return static_cast<int>(readlink(At("/longlink").c_str(), buffer, sizeof(buffer))); }, ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        errno = 0;
        int result = c.call();
        EXPECT_EQ(-1, result) << c.what;
        EXPECT_EQ(c.expected, errno) << c.what;
    }
    // The longest name the drive creates still works; the folder with a file is whole.
    EXPECT_EQ(0, WriteLocal(At(longestName), "ok"));
    EXPECT_EQ("x", ReadLocal(At("/full/inside.txt")));
    ASSERT_TRUE(Drain());
    EXPECT_EQ("x", OnDisk("/full/inside.txt"));
    EXPECT_EQ("ok", OnDisk(longestName.c_str()));
}

TEST_F(VelmorFuseTest, FailedDiskCallsAreTriedFourTimesThenGiveEioAndAMissingObjectGivesEnoentAtOnce)
{
    asynctest::Write(*layer, "/a.txt", "content");
    asynctest::Write(*layer, "/b.txt", "content");
    MountDrive();
    struct {
        const char* what;
        const char* failingCall;
        const char* path;
        int failures;  // -1: every call
        CVExceptionCode code;  // of the injected failure
        std::function<int()> operation;
        int expectedErrno;  // 0: success
        int expectedCalls;  // negative: at least that many
    } cases[] = {
        {"stat, three failures then success", "GetDirectoryEntry", "/a.txt", 3, xConnectFailed,
         [&] {
             struct stat st;
             return stat(At("/a.txt").c_str(), &st);
         },
         0, 4},
        {"stat, every attempt fails", "GetDirectoryEntry", "/b.txt", -1, xConnectFailed,
         [&] {
             struct stat st;
             return stat(At("/b.txt").c_str(), &st);
         },
         EIO, 4},
        {"open for reading, the content cannot be fetched", "OpenCachedContent", "/a.txt", -1, xConnectFailed,
         [&] { return OpenAndClose(At("/a.txt"), O_RDONLY); }, EIO, 4},
        {"open for reading, the object answers 404", "OpenCachedContent", "/a.txt", -1, xHTTPBadResult,
         [&] { return OpenAndClose(At("/a.txt"), O_RDONLY); }, ENOENT, 1},
        {"open for reading, the file went away meanwhile", "OpenCachedContent", "/a.txt", -1, xFileNotFound,
         [&] { return OpenAndClose(At("/a.txt"), O_RDONLY); }, ENOENT, 1},
        {"open for writing, the content cannot be fetched", "ReadFile", "/a.txt", -1, xConnectFailed,
         [&] { return OpenAndClose(At("/a.txt"), O_RDWR); }, EIO, 4},
        {"open for writing, the object answers 404", "ReadFile", "/a.txt", -1, xHTTPBadResult,
         [&] { return OpenAndClose(At("/a.txt"), O_RDWR); }, ENOENT, 1},
        {"mkdir on a disk without write access", "CreateDirectory", "/denied", -1, xAccessDenied,
         [&] { return mkdir(At("/denied").c_str(), 0755); }, EACCES, 1},
        {"mkdir, every attempt fails", "CreateDirectory", "/new", -1, xConnectFailed,
         [&] { return mkdir(At("/new").c_str(), 0755); }, EIO, 4},
        {"close, the upload cannot be queued", "WriteFile", "/up.txt", -1, xConnectFailed,
         [&] {
             int error = WriteLocal(At("/up.txt"), "data");
             errno = error;
             return error == 0 ? 0 : -1;
         },
         EIO, -4},
    };
    for (const auto& c : cases) {
        int remaining = c.failures;
        counting->fault = [&](const std::string& name, const std::string& path) {
            // A read's open starts the content's download first and opens the cached content
            // only where there is no download to start: both fail for these cases, so that the
            // open meets the failure whether the content is local at the time or not.
            const bool fetchOfRead = name == "FetchContent" && std::string(c.failingCall) == "OpenCachedContent";
            if ((name != c.failingCall && !fetchOfRead) || path != c.path || remaining == 0) {
                return;
            }
            if (remaining > 0) {
                --remaining;
            }
            if (c.code == xHTTPBadResult) {
                throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Not Found", 404, "", "");
            }
            throw CVException(c.code, __FILE__, __LINE__, "", "injected", nullptr, "injected failure");
        };
        counting->ResetCalls();
        errno = 0;
        int result = c.operation();
        int error = errno;
        counting->fault = nullptr;
        if (c.expectedErrno == 0) {
            EXPECT_EQ(0, result) << c.what << " errno " << error;
        } else {
            EXPECT_EQ(-1, result) << c.what;
            EXPECT_EQ(c.expectedErrno, error) << c.what;
        }
        if (c.expectedCalls < 0) {
            // The release after a failed close tries the upload once more.
            EXPECT_LE(-c.expectedCalls, counting->Calls(c.failingCall)) << c.what;
        } else {
            EXPECT_EQ(c.expectedCalls, counting->Calls(c.failingCall)) << c.what;
        }
    }
    // Nothing failed for good: the files are whole.
    EXPECT_EQ("content", ReadLocal(At("/a.txt")));
}

}  // namespace
