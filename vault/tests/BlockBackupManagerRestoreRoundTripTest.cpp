// Round trips through a vault: a folder tree is backed up by the engine's own writer and
// restored by a queued restore, then compared with the source byte for byte (content, mode,
// owner, extended attributes, access ACL, times, link targets, hard links), under each restore
// option and from an older backup. The engine runs over the in-memory store; the main path is
// shown once more on the local Swift peer.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BackupDBTestUtil.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "RestoreFileList.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"
#include "VaultEngineTestSupport.h"
#include "VaultRowsTestSupport.h"
#include "VelmorLogger.h"
#include "VelmorPortUnix.h"

using backupdbtest::RandomBytes;
using vaultrows::Entries;
using vaultrows::ReadAll;
using vaultrows::WriteAll;
using vaulttest::FolderBackupResult;
using vaulttest::VaultEngineFixture;

namespace {

// The names in a folder, "." and ".." left out.
std::vector<std::string> ListNames(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    while (struct dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    return names;
}

std::string Xattr(const std::string& path, const char* name)
{
    char buffer[4096];
    ssize_t length = lgetxattr(path.c_str(), name, buffer, sizeof buffer);
    return length < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(length));
}

// The system's binary form of an access ACL: version 2, then (tag, permissions, id) entries.
std::string AclBytes(const std::vector<std::array<uint32_t, 3>>& entries)
{
    std::string bytes;
    auto put16 = [&](uint32_t v) { bytes += static_cast<char>(v & 0xFF), bytes += static_cast<char>(v >> 8); };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    put32(2);
    for (const auto& e : entries) {
        put16(e[0]);
        put16(e[1]);
        put32(e[2]);
    }
    return bytes;
}

void SetTimes(const std::string& path, time_t atime, time_t mtime)
{
    struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// What the comparison looks at, per entry below a folder, as one text.
std::map<std::string, std::string> Describe(const std::string& root, bool withTimes, bool withSecurity, bool withXattrs)
{
    std::map<std::string, std::string> tree;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string relative = pending.back();
        pending.pop_back();
        for (const std::string& name : Entries(root + relative)) {
            std::string rel = relative + "/" + name;
            std::string path = root + rel;
            struct stat info;
            lstat(path.c_str(), &info);
            std::string text;
            if (S_ISDIR(info.st_mode)) {
                text = "dir";
                pending.push_back(rel);
            } else if (S_ISLNK(info.st_mode)) {
                char target[4096];
                ssize_t length = readlink(path.c_str(), target, sizeof target);
                text = "link->" + std::string(target, static_cast<size_t>(length > 0 ? length : 0));
            } else {
                text = "file:" + ReadAll(path) + " nlink=" + std::to_string(info.st_nlink);
                if (withTimes) {
                    text += " mtime=" + std::to_string(info.st_mtime);
                }
            }
            if (withSecurity && !S_ISLNK(info.st_mode)) {
                text += " mode=" + std::to_string(info.st_mode & 07777) + " owner=" + std::to_string(info.st_uid) +
                        ":" + std::to_string(info.st_gid);
            }
            if (withXattrs && !S_ISLNK(info.st_mode)) {
                text += " note=" + Xattr(path, "user.note") +
                        " acl=" + vaultrows::Hex(Xattr(path, "system.posix_acl_access"));
            }
            tree[rel] = text;
        }
    }
    return tree;
}

class RoundTrip {
public:
    RoundTrip(BaseStorageRequest* storage, const std::string& folder) : vault(storage, folder)
    {
        logger.SetLogDirectory(logs.Path().c_str());
        vault.Disk().SetVelmorLogger(&logger);
    }
    ~RoundTrip() { vault.Disk().SetVelmorLogger(nullptr); }

    // Queues a restore of `remote` (a folder) from `backup` into `local`; waits for its summary
    // line and returns its status.
    std::string Restore(const std::string& remote, const std::string& local, int backup, int options)
    {
        RestoreFileList* list = new RestoreFileList();
        list->restoreOptions = static_cast<BackupFileOptions>(options);
        list->AddRestoreFile(remote.c_str(), local.c_str(), true, false, backup, true, 0, nullptr, false, 0);
        size_t before = Summaries().size();
        vault.Engine().QueueRestoreOperation(list);
        EXPECT_TRUE(
            threadtest::WaitUntil([&] { return Summaries().size() > before && !vault.Engine().IsActive(); }, 120000));
        std::vector<std::string> lines = Summaries();
        return lines.empty() ? "" : lines.back();
    }

    std::vector<std::string> Summaries()
    {
        logger.FlushLogs();
        std::string text = ReadAll(logs.Path() + "/backuplog.csv");
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            std::string line = text.substr(start, end - start);
            if (line.find("RESTORE") != std::string::npos) {
                lines.push_back(line);
            }
            start = end + 1;
        }
        return lines;
    }

    std::vector<std::string> CachedChunks()
    {
        std::vector<std::string> chunks;
        for (const std::string& name : Entries(vault.CacheFolder())) {
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".chunk") == 0) {
                chunks.push_back(name);
            }
        }
        return chunks;
    }

    VaultEngineFixture vault;
    testutil::TempDir logs;
    VelmorLogger logger{30};
};

// An entry of a restored tree with the owner, group and permission bits it must have (mode 0:
// a link, whose bits mean nothing).
struct OwnedEntry {
    const char* path;
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

void ExpectOwnersAndModes(const std::string& root, const std::vector<OwnedEntry>& entries)
{
    for (const OwnedEntry& e : entries) {
        SCOPED_TRACE(root + e.path);
        struct stat info;
        ASSERT_EQ(0, lstat((root + e.path).c_str(), &info));
        EXPECT_EQ(e.uid, info.st_uid);
        EXPECT_EQ(e.gid, info.st_gid);
        if (e.mode != 0) {
            EXPECT_EQ(e.mode, info.st_mode & 07777) << std::oct << (info.st_mode & 07777);
        }
    }
}

class RestoreRoundTripTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        source = work.Path() + "/src";
        ASSERT_EQ(0, mkdir(source.c_str(), 0755));
        // Extended attributes and ACLs need a file system that keeps them.
        std::string probe = work.Path() + "/probe";
        WriteAll(probe, "p");
        std::string acl = AclBytes({{0x01, 6, 0}, {0x02, 4, 65534}, {0x04, 4, 0}, {0x10, 4, 0}, {0x20, 0, 0}});
        haveXattrs = lsetxattr(probe.c_str(), "user.note", "1", 1, 0) == 0 &&
                     lsetxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
        unlink(probe.c_str());
    }

    // A restore without owner and security attributes as the service runs one: under its own
    // umask (077), with the user's (022) for what it makes for the user.
    std::string RestoreAsTheServiceWithoutSecurity(RoundTrip& trip, const std::string& target, int backup)
    {
        const mode_t serviceUmask = umask(077);
        const mode_t previousUserUmask = GetUserUmask();
        SetUserUmask(022);
        const std::string summary = trip.Restore(source, target, backup, BackupFileOptionNoSecurity);
        SetUserUmask(previousUserUmask);
        umask(serviceUmask);
        return summary;
    }

    void MakeTree()
    {
        WriteAll(source + "/small.txt", "a few bytes");
        WriteAll(source + "/big.bin", RandomBytes(3 * 1024 * 1024 + 17, 7));
        WriteAll(source + "/empty", "");
        ASSERT_EQ(0, chmod((source + "/small.txt").c_str(), 0640));
        if (geteuid() == 0) {
            ASSERT_EQ(0, lchown((source + "/small.txt").c_str(), 65534, 65534));
        }
        ASSERT_EQ(0, mkdir((source + "/sub").c_str(), 0750));
        WriteAll(source + "/sub/inner.txt", RandomBytes(200000, 9));
        ASSERT_EQ(0, symlink("../small.txt", (source + "/sub/link").c_str()));
        ASSERT_EQ(0, link((source + "/sub/inner.txt").c_str(), (source + "/sub/inner-hard").c_str()));
        if (haveXattrs) {
            ASSERT_EQ(0, lsetxattr((source + "/big.bin").c_str(), "user.note", "noted", 5, 0));
            std::string acl = AclBytes({{0x01, 6, 0}, {0x02, 4, 65534}, {0x04, 4, 0}, {0x10, 4, 0}, {0x20, 0, 0}});
            ASSERT_EQ(0,
                      lsetxattr((source + "/small.txt").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0));
        }
        SetTimes(source + "/small.txt", 1500000100, 1500000000);
        SetTimes(source + "/big.bin", 1500000200, 1500000300);
        SetTimes(source + "/sub/inner.txt", 1500000400, 1500000500);
    }

    testutil::TempDir work;
    testutil::TempDir engineFolder;
    std::string source;
    bool haveXattrs = false;
    threadtest::ShortSleeps shortSleeps;
};

TEST_F(RestoreRoundTripTest, ABackedUpTreeComesBackByteForByteUnderEachOption)
{
    MakeTree();
    MemoryStorageRequest store;
    RoundTrip trip(&store, engineFolder.Path());
    ASSERT_TRUE(trip.vault.IsReady());
    FolderBackupResult first = trip.vault.BackupFolder(source);
    ASSERT_EQ(0, first.failureCode) << first.failureMessage;

    // A second backup with changed content.
    WriteAll(source + "/small.txt", "changed words");
    SetTimes(source + "/small.txt", 1600000100, 1600000000);
    FolderBackupResult second = trip.vault.BackupFolder(source);
    ASSERT_EQ(0, second.failureCode) << second.failureMessage;

    struct Case {
        int options;
        bool security;
        bool xattrs;
    };
    const Case cases[] = {{0, true, true}, {1, false, false}, {2, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("options " + std::to_string(c.options));
        std::string target = work.Path() + "/restored" + std::to_string(c.options);
        std::string summary = trip.Restore(source, target, second.backupID, c.options);
        EXPECT_NE(std::string::npos, summary.find(",RESTORE COMPLETE,")) << summary;
        std::map<std::string, std::string> want = Describe(source, true, c.security, c.xattrs && haveXattrs);
        std::map<std::string, std::string> got = Describe(target, true, c.security, c.xattrs && haveXattrs);
        ASSERT_EQ(7u, want.size());
        EXPECT_EQ(want, got);
        if (!c.xattrs && haveXattrs) {
            EXPECT_EQ("<none>", Xattr(target + "/big.bin", "user.note"));
        }
        if (!c.security) {
            struct stat info;
            ASSERT_EQ(0, lstat((target + "/small.txt").c_str(), &info));
            EXPECT_EQ(geteuid(), info.st_uid);
        }
        // The run's chunk cache is gone with it.
        EXPECT_TRUE(trip.CachedChunks().empty());
    }

    // The first backup gives the first content.
    std::string older = work.Path() + "/older";
    trip.Restore(source, older, first.backupID, 0);
    EXPECT_EQ("a few bytes", ReadAll(older + "/small.txt"));
    EXPECT_EQ(ReadAll(source + "/big.bin"), ReadAll(older + "/big.bin"));
}

// Without owner and security attributes, the service's private umask never reaches what it
// restores into a user's folder: every entry the restore makes, the folder it restores into
// included, is the destination owner's with the modes of the user's umask.
TEST_F(RestoreRoundTripTest, WithoutSecurityAttributesTheRestoredTreeIsTheDestinationOwnersWithTheUsersModes)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files to other users needs root";
    }
    MakeTree();
    MemoryStorageRequest store;
    RoundTrip trip(&store, engineFolder.Path());
    ASSERT_TRUE(trip.vault.IsReady());
    FolderBackupResult backup = trip.vault.BackupFolder(source);
    ASSERT_EQ(0, backup.failureCode) << backup.failureMessage;

    const std::string home = work.Path() + "/home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0700));
    ASSERT_EQ(0, chown(home.c_str(), 1000, 1001));
    const std::string target = home + "/restored";
    const std::string summary = RestoreAsTheServiceWithoutSecurity(trip, target, backup.backupID);
    EXPECT_NE(std::string::npos, summary.find(",RESTORE COMPLETE,")) << summary;

    ExpectOwnersAndModes(target, {{"", 0755, 1000, 1001},
                                  {"/small.txt", 0644, 1000, 1001},
                                  {"/big.bin", 0644, 1000, 1001},
                                  {"/empty", 0644, 1000, 1001},
                                  {"/sub", 0755, 1000, 1001},
                                  {"/sub/inner.txt", 0644, 1000, 1001},
                                  {"/sub/link", 0, 1000, 1001},
                                  {"/sub/inner-hard", 0644, 1000, 1001}});
    EXPECT_EQ(ReadAll(source + "/big.bin"), ReadAll(target + "/big.bin"));
}

// Without owner and security attributes, a file restored over one the user already has keeps
// that file's owner, group and permission bits: a private file stays private though the
// version is written under a temporary name and renamed over it. One another user has there
// hands nothing on: the restored file is the user's, with the stored mode. Set-id bits of the old file
// are not carried to new content; a file the restore makes afresh is still the owner's of the
// folder it lands in, with the user's modes.
TEST_F(RestoreRoundTripTest, WithoutSecurityAttributesAReplacedFileKeepsItsOwnerAndMode)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files to other users needs root";
    }
    MakeTree();
    MemoryStorageRequest store;
    RoundTrip trip(&store, engineFolder.Path());
    ASSERT_TRUE(trip.vault.IsReady());
    FolderBackupResult backup = trip.vault.BackupFolder(source);
    ASSERT_EQ(0, backup.failureCode) << backup.failureMessage;

    const std::string target = work.Path() + "/home";
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    ASSERT_EQ(0, chown(target.c_str(), 1000, 1001));
    ASSERT_EQ(0, mkdir((target + "/sub").c_str(), 0700));
    ASSERT_EQ(0, chown((target + "/sub").c_str(), 1000, 1001));
    // big.bin: a name another user planted, open to all; the user's data goes to a file of the
    // user's with the stored mode, never into theirs.
    const OwnedEntry existing[] = {
        {"/small.txt", 0600, 1000, 2001},
        {"/big.bin", 0666, 65534, 65534},
        {"/empty", 04750, 1000, 1001},
    };
    struct stat stored = {};
    ASSERT_EQ(0, stat((source + "/big.bin").c_str(), &stored));
    for (const OwnedEntry& e : existing) {
        WriteAll(target + e.path, "the user's old content");
        ASSERT_EQ(0, chown((target + e.path).c_str(), e.uid, e.gid));
        ASSERT_EQ(0, chmod((target + e.path).c_str(), e.mode));
    }
    const std::string summary = RestoreAsTheServiceWithoutSecurity(trip, target, backup.backupID);
    EXPECT_NE(std::string::npos, summary.find(",RESTORE COMPLETE,")) << summary;

    ExpectOwnersAndModes(target, {{"/small.txt", 0600, 1000, 2001},
                                  {"/big.bin", stored.st_mode & 0777, 1000, 1001},
                                  {"/empty", 0750, 1000, 1001},
                                  {"/sub", 0700, 1000, 1001},
                                  {"/sub/inner.txt", 0644, 1000, 1001}});
    EXPECT_EQ("a few bytes", ReadAll(target + "/small.txt"));
    EXPECT_EQ(ReadAll(source + "/big.bin"), ReadAll(target + "/big.bin"));
    EXPECT_EQ("", ReadAll(target + "/empty"));
}

// A version restored over a folder: an empty folder is replaced, as any entry is. A folder with
// something in it cannot be removed once replaced, so it is left as it is and the file fails
// (the run says so and counts the error), the restored version kept under its temporary name;
// nothing is moved aside to a name the user was never told of.
TEST_F(RestoreRoundTripTest, AVersionOverAFolderWithEntriesFailsAndTheFolderStays)
{
    MakeTree();
    MemoryStorageRequest store;
    RoundTrip trip(&store, engineFolder.Path());
    ASSERT_TRUE(trip.vault.IsReady());
    FolderBackupResult backup = trip.vault.BackupFolder(source);
    ASSERT_EQ(0, backup.failureCode) << backup.failureMessage;

    const std::string target = work.Path() + "/restored";
    ASSERT_EQ(0, mkdir(target.c_str(), 0700));
    ASSERT_EQ(0, mkdir((target + "/sub").c_str(), 0700));
    ASSERT_EQ(0, mkdir((target + "/sub/link").c_str(), 0700));
    WriteAll(target + "/sub/link/keep.txt", "the user's");
    ASSERT_EQ(0, mkdir((target + "/empty").c_str(), 0700));
    const std::string summary = trip.Restore(source, target, backup.backupID, 0);
    EXPECT_NE(std::string::npos, summary.find(",RESTORE COMPLETE WITH ERRORS,")) << summary;

    EXPECT_EQ("the user's", ReadAll(target + "/sub/link/keep.txt"));
    struct stat replaced = {};
    ASSERT_EQ(0, lstat((target + "/empty").c_str(), &replaced));
    EXPECT_TRUE(S_ISREG(replaced.st_mode)) << "an empty folder is replaced";
    int keptVersions = 0;
    for (const std::string& name : ListNames(target + "/sub")) {
        EXPECT_EQ(std::string::npos, name.find(".old")) << name;
        if (name.rfind("link.", 0) == 0) {
            char text[64] = {};
            EXPECT_LT(0, readlink((target + "/sub/" + name).c_str(), text, sizeof text - 1)) << name;
            EXPECT_EQ("../small.txt", std::string(text));
            ++keptVersions;
        }
    }
    EXPECT_EQ(1, keptVersions) << "the restored link stays under its temporary name";
}

// Every file of this tree lands in chunks of its own; each chunk is deleted once its file is
// written, so while the run goes on the cache holds little more than the chunks downloaded
// ahead, and nothing after it.
TEST_F(RestoreRoundTripTest, TheChunkCacheStaysBoundedDuringARunAndEmptyAfterIt)
{
    const int kFiles = 80;
    for (int i = 0; i < kFiles; ++i) {
        WriteAll(source + "/f" + std::to_string(i), RandomBytes(3000, 100 + i));
    }
    MemoryStorageRequest store;
    RoundTrip trip(&store, engineFolder.Path());
    ASSERT_TRUE(trip.vault.IsReady());
    trip.vault.Engine().GetChunkManager().SetTargetChunkSize(100, 200, 300);
    FolderBackupResult backup = trip.vault.BackupFolder(source);
    ASSERT_EQ(0, backup.failureCode) << backup.failureMessage;
    // One chunk or more per file.
    ASSERT_GE(std::stoi(backupdbtest::Value(trip.vault.DB(), "select count(*) from chunks;")), kFiles);

    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    std::thread watcher([&] {
        while (!done.load()) {
            size_t now = trip.CachedChunks().size();
            if (now > most.load()) {
                most = now;
            }
            std::this_thread::yield();
        }
    });
    std::string summary = trip.Restore(source, work.Path() + "/restored", backup.backupID, 0);
    done = true;
    watcher.join();
    EXPECT_NE(std::string::npos, summary.find(",RESTORE COMPLETE,")) << summary;
    EXPECT_LE(most.load(), static_cast<size_t>(BlockBackupManager::kRestoreLookaheadChunks + 4));
    EXPECT_TRUE(trip.CachedChunks().empty());
    EXPECT_EQ(Describe(source, false, false, false), Describe(work.Path() + "/restored", false, false, false));
}

// Counts the downloads of each chunk object while it lives; `failFirst` downloads of the chunk
// object named `failing` are refused.
class ChunkDownloads {
public:
    ChunkDownloads(MemoryStorageRequest& store, const std::string& failing = "", int failFirst = 0) : store(store)
    {
        store.beforeOperation = [this, failing, failFirst](const std::string& operation, const std::string& name) {
            if (operation != "ReadFile" || name.find("/CHUNKS/") == std::string::npos) {
                return;
            }
            int count;
            {
                std::lock_guard<std::mutex> lock(countLock);
                count = ++downloads[name];
            }
            if (!failing.empty() && name.size() >= failing.size() &&
                name.compare(name.size() - failing.size(), failing.size(), failing) == 0 && count <= failFirst) {
                throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr, "refused");
            }
        };
    }
    ~ChunkDownloads() { store.beforeOperation = nullptr; }
    std::map<std::string, int> Counts()
    {
        std::lock_guard<std::mutex> lock(countLock);
        return downloads;
    }

private:
    MemoryStorageRequest& store;
    std::mutex countLock;
    std::map<std::string, int> downloads;
};

// The largest number of cached chunk files seen while `run` runs.
size_t MostCachedChunks(RoundTrip& trip, const std::function<void()>& run)
{
    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    std::thread watcher([&] {
        while (!done.load()) {
            size_t now = trip.CachedChunks().size();
            if (now > most.load()) {
                most = now;
            }
            std::this_thread::yield();
        }
    });
    run();
    done = true;
    watcher.join();
    return most.load();
}

// Files that share blocks point back into chunks used long before (the first files' chunks are
// read again by copies at the end of the run, past more chunks than any window or trimmed cache
// holds): each chunk is downloaded once, kept until the copies are written, and every other
// chunk is deleted once its file is written.
TEST_F(RestoreRoundTripTest, EveryChunkIsDownloadedOnceAndKeptOnlyUntilItsLastUse)
{
    const int kFiles = 90;
    const int kCopies = 5;
    for (int i = 0; i < kFiles; ++i) {
        WriteAll(source + "/f" + std::to_string(100 + i), RandomBytes(3000, 100 + i));
    }
    // Restored after every original: their blocks are in the first chunks of the run.
    for (int i = 0; i < kCopies; ++i) {
        WriteAll(source + "/z" + std::to_string(i), RandomBytes(3000, 100 + i));
    }
    MemoryStorageRequest store;
    RoundTrip trip(&store, engineFolder.Path());
    ASSERT_TRUE(trip.vault.IsReady());
    trip.vault.Engine().GetChunkManager().SetTargetChunkSize(100, 200, 300);
    FolderBackupResult backup = trip.vault.BackupFolder(source);
    ASSERT_EQ(0, backup.failureCode) << backup.failureMessage;
    const size_t chunks = std::stoul(backupdbtest::Value(trip.vault.DB(), "select count(*) from chunks;"));
    ASSERT_GE(chunks, static_cast<size_t>(kFiles));
    ASSERT_GT(chunks,
              static_cast<size_t>(BlockBackupManager::kRestoreLookaheadChunks + ChunkManager::kRestoreCacheKeep));

    ChunkDownloads downloads(store);
    std::string summary;
    const size_t most =
        MostCachedChunks(trip, [&] { summary = trip.Restore(source, work.Path() + "/restored", backup.backupID, 0); });
    EXPECT_NE(std::string::npos, summary.find(",RESTORE COMPLETE,")) << summary;
    const std::map<std::string, int> counts = downloads.Counts();
    EXPECT_EQ(chunks, counts.size());
    for (const auto& chunk : counts) {
        EXPECT_EQ(1, chunk.second) << chunk.first << " was downloaded " << chunk.second << " times";
    }
    // The window ahead, the copies' chunks kept for them, the one being read.
    EXPECT_LE(most, static_cast<size_t>(BlockBackupManager::kRestoreLookaheadChunks + kCopies + 2));
    EXPECT_TRUE(trip.CachedChunks().empty());
    EXPECT_EQ(Describe(source, false, false, false), Describe(work.Path() + "/restored", false, false, false));
}

// A restore of only the missing files downloads the chunks of those files and no others.
TEST_F(RestoreRoundTripTest, OnlyTheMissingFilesChunksAreDownloaded)
{
    for (int i = 0; i < 60; ++i) {
        WriteAll(source + "/f" + std::to_string(100 + i), RandomBytes(3000, 100 + i));
    }
    MemoryStorageRequest store;
    RoundTrip trip(&store, engineFolder.Path());
    ASSERT_TRUE(trip.vault.IsReady());
    trip.vault.Engine().GetChunkManager().SetTargetChunkSize(100, 200, 300);
    FolderBackupResult backup = trip.vault.BackupFolder(source);
    ASSERT_EQ(0, backup.failureCode) << backup.failureMessage;
    const std::string restored = work.Path() + "/restored";
    ASSERT_NE(std::string::npos, trip.Restore(source, restored, backup.backupID, 0).find(",RESTORE COMPLETE,"));

    const std::string readers = "select count(distinct b.chunkid) from files f join fileblocks fb on fb.fileid = "
                                "f.fileid join blocks b on b.blockid = fb.blockid where f.filename ";
    ASSERT_EQ(0, unlink((restored + "/f120").c_str()));
    ChunkDownloads downloads(store);
    const std::string summary =
        trip.Restore(source, restored, backup.backupID, static_cast<int>(BackupFileOptionOnlyMissingFiles));
    EXPECT_NE(std::string::npos, summary.find(",RESTORE COMPLETE,")) << summary;
    EXPECT_EQ(std::stoul(backupdbtest::Value(trip.vault.DB(), readers + "= 'f120';")), downloads.Counts().size());
    EXPECT_EQ(Describe(source, false, false, false), Describe(restored, false, false, false));
    EXPECT_TRUE(trip.CachedChunks().empty());
}

// A chunk whose download fails for good fails the file that reads it first, and only that
// file; the copy restored later downloads the chunk again and comes back whole, while every
// other chunk is still downloaded once.
TEST_F(RestoreRoundTripTest, AFailedChunkDownloadFailsOnlyTheFileThatReadsItThen)
{
    for (int i = 0; i < 40; ++i) {
        WriteAll(source + "/f" + std::to_string(100 + i), RandomBytes(3000, 100 + i));
    }
    WriteAll(source + "/z0", RandomBytes(3000, 100));
    MemoryStorageRequest store;
    RoundTrip trip(&store, engineFolder.Path());
    ASSERT_TRUE(trip.vault.IsReady());
    trip.vault.Engine().GetChunkManager().SetTargetChunkSize(100, 200, 300);
    FolderBackupResult backup = trip.vault.BackupFolder(source);
    ASSERT_EQ(0, backup.failureCode) << backup.failureMessage;
    // A chunk that only the original and its copy read.
    const std::string readers = "select b.chunkid from files f join fileblocks fb on fb.fileid = f.fileid join blocks "
                                "b on b.blockid = fb.blockid where f.filename ";
    const std::string chunk = backupdbtest::Value(trip.vault.DB(), readers + "= 'f100' and b.chunkid not in (" +
                                                                       readers + "not in ('f100', 'z0')) limit 1;");
    ASSERT_FALSE(chunk.empty());
    char objectSuffix[32];
    snprintf(objectSuffix, sizeof objectSuffix, "/CHUNKS/%010ld", std::stol(chunk));
    const std::string suffix(objectSuffix);

    const std::string restored = work.Path() + "/restored";
    ChunkDownloads downloads(store, suffix, ChunkManager::kDownloadAttempts);
    const std::string summary = trip.Restore(source, restored, backup.backupID, 0);
    EXPECT_NE(std::string::npos, summary.find(",RESTORE COMPLETE WITH ERRORS,")) << summary;
    for (const auto& counted : downloads.Counts()) {
        const bool failing = counted.first.size() > suffix.size() &&
                             counted.first.compare(counted.first.size() - suffix.size(), suffix.size(), suffix) == 0;
        EXPECT_EQ(failing ? ChunkManager::kDownloadAttempts + 1 : 1, counted.second) << counted.first;
    }
    std::map<std::string, std::string> want = Describe(source, false, false, false);
    want.erase("/f100");
    EXPECT_EQ(want, Describe(restored, false, false, false));
    EXPECT_TRUE(trip.CachedChunks().empty());
}

// The download workers decode the records: one that does not decode fails the one file that
// reads it, while the files whose records share its chunk come back whole, the chunk is still
// downloaded once, and nothing half-written stays.
TEST_F(RestoreRoundTripTest, ARecordThatDoesNotDecodeFailsOnlyTheFileThatReadsIt)
{
    for (int i = 0; i < 40; ++i) {
        WriteAll(source + "/f" + std::to_string(100 + i), RandomBytes(3000, 200 + i));
    }
    MemoryStorageRequest store;
    RoundTrip trip(&store, engineFolder.Path());
    ASSERT_TRUE(trip.vault.IsReady());
    FolderBackupResult backup = trip.vault.BackupFolder(source);
    ASSERT_EQ(0, backup.failureCode) << backup.failureMessage;
    // The other files' records lie in the same chunk.
    ASSERT_EQ("1", backupdbtest::Value(trip.vault.DB(), "select count(distinct chunkid) from blocks;"));
    // The records that only f120 reads are cut to their flag byte, which says encrypted: too
    // short to decode.
    const std::string blocksOf = "select fb.blockid from files f join fileblocks fb on fb.fileid = f.fileid where "
                                 "f.filename ";
    const std::string own = blocksOf + "= 'f120' and fb.blockid not in (" + blocksOf + "!= 'f120')";
    ASSERT_NE("0", backupdbtest::Value(trip.vault.DB(), "select count(*) from (" + own + ");"));
    trip.vault.DB().Exec(("update blocks set size = 1 where blockid in (" + own + ");").c_str());

    ChunkDownloads downloads(store);
    const std::string restored = work.Path() + "/restored";
    const std::string summary = trip.Restore(source, restored, backup.backupID, 0);
    EXPECT_NE(std::string::npos, summary.find(",RESTORE COMPLETE WITH ERRORS,")) << summary;
    for (const auto& counted : downloads.Counts()) {
        EXPECT_EQ(1, counted.second) << counted.first;
    }
    std::map<std::string, std::string> want = Describe(source, false, false, false);
    want.erase("/f120");
    EXPECT_EQ(want, Describe(restored, false, false, false));
    EXPECT_TRUE(trip.CachedChunks().empty());
}

// A stream whose blocks hold more bytes than its stored length is restored again with the
// excess passed over at the start of its data (after its extended metadata, which this file
// has): the file gets the stored length, from the end of the data.
TEST_F(RestoreRoundTripTest, AnExcessInTheBlocksIsPassedOverAtTheStartOfASecondAttempt)
{
    std::string content = RandomBytes(5000, 21);
    WriteAll(source + "/long.bin", content);
    MemoryStorageRequest store;
    RoundTrip trip(&store, engineFolder.Path());
    ASSERT_TRUE(trip.vault.IsReady());
    FolderBackupResult backup = trip.vault.BackupFolder(source);
    ASSERT_EQ(0, backup.failureCode) << backup.failureMessage;
    ASSERT_NE("0", backupdbtest::Value(trip.vault.DB(), "select dataoffset from files where filename='long.bin';"));
    trip.vault.DB().Exec("update files set size=size-10 where filename='long.bin';");

    std::string summary = trip.Restore(source, work.Path() + "/restored", backup.backupID, 0);
    EXPECT_NE(std::string::npos, summary.find(",RESTORE COMPLETE,")) << summary;
    std::string restored = ReadAll(work.Path() + "/restored/long.bin");
    EXPECT_EQ(content.size() - 10, restored.size());
    EXPECT_TRUE(restored == content.substr(10));
}

// A restore cancelled while it writes a file leaves no half-written temporary file beside the
// user's files, and the user's own file as it was. The cancel comes the moment the temporary
// file appears (a watch on the folder): the file's data is read after it and sees the cancel.
TEST_F(RestoreRoundTripTest, ACancelledRestoreLeavesNoTemporaryFileBehind)
{
    WriteAll(source + "/big.bin", RandomBytes(8000000, 31));
    MemoryStorageRequest store;
    RoundTrip trip(&store, engineFolder.Path());
    ASSERT_TRUE(trip.vault.IsReady());
    FolderBackupResult backup = trip.vault.BackupFolder(source);
    ASSERT_EQ(0, backup.failureCode) << backup.failureMessage;
    const std::string restored = work.Path() + "/restored";
    ASSERT_EQ(0, mkdir(restored.c_str(), 0700));
    WriteAll(restored + "/big.bin", "the user's own file");

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, restored.c_str(), IN_CREATE), 0);
    std::atomic<bool> done{false};
    std::atomic<bool> cancelled{false};
    std::thread watcher([&] {
        alignas(inotify_event) char events[4096];
        while (!done.load() && !cancelled.load()) {
            struct pollfd ready = {watch, POLLIN, 0};
            if (poll(&ready, 1, 10) <= 0) {
                continue;
            }
            const ssize_t length = read(watch, events, sizeof events);
            for (ssize_t at = 0; at < length;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && std::string(event->name).rfind("big.bin.", 0) == 0) {
                    trip.vault.Engine().CancelCurrentOperation();
                    cancelled = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    });
    const std::string summary = trip.Restore(source, restored, backup.backupID, 0);
    done = true;
    watcher.join();
    close(watch);
    ASSERT_TRUE(cancelled.load()) << summary;
    EXPECT_NE(std::string::npos, summary.find(",RESTORE CANCELED,")) << summary;
    EXPECT_EQ((std::vector<std::string>{"big.bin"}), Entries(restored));
    EXPECT_EQ("the user's own file", ReadAll(restored + "/big.bin"));
}

class RestoreSwiftTest : public corvane_test::SwiftPeerTest {};

TEST_F(RestoreSwiftTest, ATreeBackedUpToTheS3PeerRestoresByteForByte)
{
    if (IsSkipped() || HasFailure()) {
        return;
    }
    threadtest::ShortSleeps shortSleeps;
    corvane_test::SwiftS3Session peer;
    peer.Open(Peer());
    S3Request storage;
    peer.Configure(storage);
    peer.NewBucket(storage, corvane_test::SwiftPeer::UniqueName("restore"));
    testutil::TempDir work;
    testutil::TempDir engineFolder;
    std::string source = work.Path() + "/src";
    ASSERT_EQ(0, mkdir(source.c_str(), 0755));
    ASSERT_EQ(0, mkdir((source + "/sub").c_str(), 0755));
    WriteAll(source + "/big.bin", RandomBytes(2 * 1024 * 1024 + 5, 11));
    WriteAll(source + "/sub/small.txt", "small");
    {
        RoundTrip trip(&storage, engineFolder.Path());
        ASSERT_TRUE(trip.vault.IsReady());
        FolderBackupResult backup = trip.vault.BackupFolder(source);
        ASSERT_EQ(0, backup.failureCode) << backup.failureMessage;
        std::string target = work.Path() + "/restored";
        std::string summary = trip.Restore(source, target, backup.backupID, 0);
        EXPECT_NE(std::string::npos, summary.find(",RESTORE COMPLETE,")) << summary;
        EXPECT_EQ(Describe(source, true, true, false), Describe(target, true, true, false));
        EXPECT_TRUE(trip.CachedChunks().empty());
    }
    peer.Close();
}

}  // namespace
