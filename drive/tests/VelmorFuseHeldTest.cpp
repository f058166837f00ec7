// A copied file must not vanish from the mounted drive when the store refuses its upload for
// good: after the write-back queue gives up, the new file and the overwritten one show the
// content the user wrote, listed once each, also after the service restarts; a move, an
// overwrite and a deletion through the mount then act on the held file. The store is the local
// Swift peer; the refusal is a final answer injected at the disk's storage write.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CVException.h"
#include "VelmorFuseTestSupport.h"

namespace {

using fusetest::ReadLocal;
using fusetest::WriteLocal;

// The S3 disk whose storage writes of the refused paths are answered "403 Forbidden", the
// same at every attempt.
class RefusingS3Disk : public CorvaneAdvS3 {
public:
    void Refuse(std::set<std::string> paths)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Refused = std::move(paths);
    }
    void NetworkWriteFile(const char* path, int64_t size, const CStr* attributes, HTTPDataSourceCallback source,
                          void* userData, ActiveOperation* operation, int64_t& bytesSent, CStr& newVersion, int runId,
                          BackupJobConfig* job) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Refused.count(path) != 0) {
                CVException refusal(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr,
                                    "Forbidden (403)");
                refusal.resultCode = 403;
                throw refusal;
            }
        }
        CorvaneAdvS3::NetworkWriteFile(path, size, attributes, source, userData, operation, bytesSent, newVersion,
                                       runId, job);
    }

private:
    std::mutex m_Mutex;
    std::set<std::string> m_Refused;
};

// The names in a folder of the mount, in the order listed (duplicates kept).
std::vector<std::string> ListLocal(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        names.push_back("errno " + std::to_string(errno));
        return names;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The size stat gives, or "errno N".
std::string StatSize(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return "errno " + std::to_string(errno);
    }
    return std::to_string(st.st_size);
}

class VelmorFuseHeldTest : public fusetest::FuseMountTest {
protected:
    void SetUp() override
    {
        fusetest::FuseMountTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        // One attempt: a refusal that stays the same is given up at once.
        settings->disk->retryCount.value = 0;
        StartService();
    }

    // The service's start over the same cache folder: a new disk and layer, mounted.
    void StartService()
    {
        guard.Release();
        counting.reset();
        if (layer != nullptr) {
            layer->Shutdown();
        }
        layer.reset();
        if (disk != nullptr) {
            disk->Shutdown();
        }
        refusing = new RefusingS3Disk();
        disk.reset(refusing);
        disk->SetInitialConfiguration(settings->disk, nullptr, nullptr);
        layer = std::make_unique<CorvaneAsync>();
        layer->SetOnlineQueryForTesting([](bool) { return true; });
        layer->Init(disk.get());
        counting = std::make_unique<fusetest::CountingDisk>(layer.get());
        MountDrive();
    }
    size_t FailedCopies()
    {
        std::string failed = cache.Path() + "/FailedUploads";
        DIR* dir = opendir(failed.c_str());
        size_t count = 0;
        if (dir == nullptr) {
            return 0;
        }
        while (struct dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
        return count;
    }

    RefusingS3Disk* refusing = nullptr;  // owned by `disk`
};

TEST_F(VelmorFuseHeldTest, AGivenUpUploadLeavesTheFileOnTheDriveWithTheUsersContent)
{
    ASSERT_EQ(0, WriteLocal(At("/old.txt"), "old"));
    ASSERT_TRUE(Drain());
    refusing->Refuse({"/new.txt", "/old.txt"});
    ASSERT_EQ(0, WriteLocal(At("/new.txt"), "copied content"));
    ASSERT_EQ(0, WriteLocal(At("/old.txt"), "edited content"));
    ASSERT_TRUE(Drain());
    ASSERT_EQ("old", OnDisk("/old.txt")) << "the store kept its version";
    ASSERT_EQ(2u, FailedCopies());

    for (int start = 0; start < 2; ++start) {
        const std::string when = start == 0 ? "given up" : "after a restart";
        EXPECT_EQ("14", StatSize(At("/new.txt"))) << when;
        EXPECT_EQ("copied content", ReadLocal(At("/new.txt"))) << when;
        EXPECT_EQ("14", StatSize(At("/old.txt"))) << when;
        EXPECT_EQ("edited content", ReadLocal(At("/old.txt"))) << when;
        EXPECT_EQ((std::vector<std::string>{"new.txt", "old.txt"}), ListLocal(At(""))) << when;
        StartService();
    }

    // The user moves the new file (its new name refused as well, so it stays held), overwrites
    // the other one (stored this time) and deletes the moved one.
    refusing->Refuse({"/moved.txt"});
    ASSERT_EQ(0, rename(At("/new.txt").c_str(), At("/moved.txt").c_str())) << errno;
    EXPECT_EQ("copied content", ReadLocal(At("/moved.txt")));
    EXPECT_EQ("errno " + std::to_string(ENOENT), StatSize(At("/new.txt")));
    ASSERT_EQ(0, WriteLocal(At("/old.txt"), "final content"));
    ASSERT_TRUE(Drain());
    EXPECT_EQ((std::vector<std::string>{"moved.txt", "old.txt"}), ListLocal(At("")));
    EXPECT_EQ("copied content", ReadLocal(At("/moved.txt")));
    EXPECT_EQ("final content", OnDisk("/old.txt"));
    EXPECT_EQ(nullptr, EntryOnDisk("/moved.txt"));
    StartService();
    EXPECT_EQ("copied content", ReadLocal(At("/moved.txt")));
    EXPECT_EQ("final content", ReadLocal(At("/old.txt")));
    ASSERT_EQ(0, unlink(At("/moved.txt").c_str())) << errno;
    ASSERT_TRUE(Drain());
    // The overwrite keeps its copy; the deletion took the other.
    EXPECT_EQ(1u, FailedCopies());
    StartService();
    EXPECT_EQ((std::vector<std::string>{"old.txt"}), ListLocal(At("")));
    EXPECT_EQ("errno " + std::to_string(ENOENT), StatSize(At("/moved.txt")));
    EXPECT_EQ(nullptr, EntryOnDisk("/moved.txt"));
}

// The cache and staging folders of an encrypted disk hold the plain content of its files:
// every file there is the service's alone, and every folder below them 0700, whatever mode
// and owner the files carry on the drive. The second user is a real one (a child that takes
// uid 65534); once the folders' modes are checked, they are made as passable as the
// service's folders once were (0711), so only the files' own modes stand between that user
// and the content.
class VelmorFuseHeldEncryptedTest : public VelmorFuseHeldTest {
protected:
    // The service's umask, from its start on (the cache database is made at the disk's start).
    void SetUp() override
    {
        m_Umask = umask(077);
        VelmorFuseHeldTest::SetUp();
    }
    void TearDown() override
    {
        VelmorFuseHeldTest::TearDown();
        umask(m_Umask);
    }
    std::string DiskPassword() const override { return "cache privacy password"; }

    // Every entry below `folder` (not the folder itself), folders marked with a final "/".
    static void Walk(const std::string& folder, std::vector<std::string>& found)
    {
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) {
            return;
        }
        while (struct dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            const std::string path = folder + "/" + entry->d_name;
            struct stat info;
            if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                found.push_back(path + "/");
                Walk(path, found);
            } else {
                found.push_back(path);
            }
        }
        closedir(dir);
    }

    // Opens a file through the mount as a program of the user would: the kernel hands the drive
    // the mode that program's umask (022) leaves. The service's own umask is back at once.
    int OpenAsUser(const std::string& path, int flags)
    {
        umask(022);
        const int fd = open(path.c_str(), flags, 0644);
        const int error = errno;
        umask(077);
        errno = error;
        return fd;
    }
    int WriteAsUser(const std::string& path, const std::string& data)
    {
        const int fd = OpenAsUser(path, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd < 0) {
            return errno;
        }
        const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        return close(fd) == 0 && written ? 0 : EIO;
    }

    mode_t m_Umask = 022;
};

TEST_F(VelmorFuseHeldEncryptedTest, NoSecondUserReadsPlainContentInTheCacheStagingOrFailedUploads)
{
    ASSERT_EQ(0, chmod(cache.Path().c_str(), 0711));
    ASSERT_EQ(0, chmod(staging.c_str(), 0711));
    ASSERT_EQ(0, chmod(folders.Path().c_str(), 0711));

    const std::vector<std::string> secrets = {"plain secret stored", "plain secret refused", "plain secret open"};
    ASSERT_EQ(0, WriteAsUser(At("/stored.txt"), secrets[0]));
    ASSERT_EQ(0, chmod(At("/stored.txt").c_str(), 0640)) << errno;
    refusing->Refuse({"/refused.txt"});
    ASSERT_EQ(0, WriteAsUser(At("/refused.txt"), secrets[1]));
    ASSERT_TRUE(Drain());
    ASSERT_EQ(1u, FailedCopies());
    EXPECT_EQ(secrets[0], ReadLocal(At("/stored.txt"))) << "read back: a cached copy";

    // Still open: its content is handed to the cache by the fsync, with the mode and owner the
    // application gave it on the drive.
    int fd = OpenAsUser(At("/open.txt"), O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(static_cast<ssize_t>(secrets[2].size()), write(fd, secrets[2].data(), secrets[2].size()));
    ASSERT_EQ(0, fsync(fd)) << errno;
    ASSERT_EQ(0, fchown(fd, 1234, 2345)) << errno;
    ASSERT_EQ(0, fchmod(fd, 0604)) << errno;

    std::vector<std::string> entries;
    Walk(cache.Path(), entries);
    Walk(staging, entries);
    std::vector<std::string> files;
    for (const std::string& entry : entries) {
        struct stat info;
        ASSERT_EQ(0, lstat(entry.c_str(), &info)) << entry;
        if (entry.back() == '/') {
            EXPECT_EQ(0700u, info.st_mode & 07777) << entry;
        } else {
            files.push_back(entry);
            EXPECT_EQ(0u, info.st_mode & 07077) << entry << " mode " << std::oct << (info.st_mode & 07777);
            EXPECT_EQ(geteuid(), info.st_uid) << entry;
        }
    }
    ASSERT_FALSE(files.empty());
    // From here only the files' own modes keep the second user out.
    for (const std::string& entry : entries) {
        if (entry.back() == '/') {
            ASSERT_EQ(0, chmod(entry.c_str(), 0711)) << entry;
        }
    }

    // The second user names every file and reads what it can.
    const int leaked = fusetest::RunAs(65534, [&] {
        int found = 0;
        for (const std::string& file : files) {
            const std::string content = ReadLocal(file);
            for (const std::string& secret : secrets) {
                found += content.find(secret) != std::string::npos ? 1 : 0;
            }
        }
        return found;
    });
    EXPECT_EQ(0, leaked) << "files read by another user with plain content in them";

    // The mount still reports and stores the user's modes and owners.
    struct stat st;
    ASSERT_EQ(0, stat(At("/open.txt").c_str(), &st)) << errno;
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0604), st.st_mode);
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(2345u, st.st_gid);
    ASSERT_EQ(0, close(fd));
    ASSERT_TRUE(Drain());
    ASSERT_EQ(0, chown(At("/stored.txt").c_str(), 3456, 4567)) << errno;
    ASSERT_TRUE(Drain());
    const struct {
        const char* path;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } expected[] = {{"/open.txt", 0604, 1234, 2345}, {"/stored.txt", 0640, 3456, 4567}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        ASSERT_EQ(0, stat(At(e.path).c_str(), &st)) << errno;
        EXPECT_EQ(static_cast<mode_t>(S_IFREG | e.mode), st.st_mode);
        EXPECT_EQ(e.uid, st.st_uid);
        EXPECT_EQ(e.gid, st.st_gid);
        std::unique_ptr<DirectoryEntry> stored = EntryOnDisk(e.path);
        ASSERT_NE(nullptr, stored);
        EXPECT_EQ(static_cast<uint32_t>(e.mode), stored->GetUIntAttribute("mode", 0));
        EXPECT_EQ(static_cast<uint32_t>(e.uid), stored->GetUIntAttribute("uid", 0));
        EXPECT_EQ(static_cast<uint32_t>(e.gid), stored->GetUIntAttribute("gid", 0));
    }
    EXPECT_EQ(secrets[2], ReadLocal(At("/open.txt")));
}

}  // namespace
