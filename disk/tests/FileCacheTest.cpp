#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "CVException.h"
#include "CacheDB.h"
#include "DiskTestUtil.h"
#include "FileCache.h"
#include "FoundationTestUtil.h"
#include "IDirectoryProvider.h"

namespace {

using disktest::ThrownCode;
using testutil::FixedClock;
using testutil::TempDir;

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string ReadAll(FILE* file)
{
    std::string text;
    char block[256];
    size_t got;
    while ((got = fread(block, 1, sizeof(block), file)) > 0) {
        text.append(block, got);
    }
    return text;
}

void WriteFile(const std::string& path, const std::string& content)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
}

// A disk whose remote objects are a table of path -> (etag, modification time).
class FakeProvider : public IDirectoryProvider {
public:
    struct Remote {
        std::string etag;
        int64_t time;
    };
    // The file cache never lists or flushes directories.
    DirectoryList* GetNetworkDirectoryListing(const char*, CStr&, bool&) override { return nullptr; }
    void FlushDirtyDirectory(const char*, CStr&) override {}
    bool CheckPathModified(const char* path, bool, CStr& etag, int64_t* modifiedTime) override
    {
        ++calls;
        auto found = remote.find(path);
        if (found == remote.end()) {
            if (modifiedTime != nullptr) {
                *modifiedTime = 0;
            }
            return true;
        }
        if (modifiedTime != nullptr) {
            *modifiedTime = found->second.time;
        }
        bool changed = found->second.etag != etag.GetString();
        etag = found->second.etag.c_str();
        return changed;
    }
    // The versions the disk's listings name: a path missing from the table is not compared
    // (a layout whose listings name no version); "!" makes the listing fail.
    bool ListsOtherVersion(const char* path, const CStr& etag) override
    {
        auto found = listed.find(path);
        if (found == listed.end()) {
            return false;
        }
        if (found->second == "!") {
            CV_THROW(xConnectFailed, "The listing cannot be had");
        }
        return found->second != etag.GetString();
    }
    std::map<std::string, Remote> remote;
    std::map<std::string, std::string> listed;
    int calls = 0;
};

class FileCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Dir = m_Folder.Path() + "/";
        chmod(m_Folder.Path().c_str(), 0700);
        OpenCache(120, 0);
    }
    void TearDown() override
    {
        m_Cache.reset();
        m_DB.reset();
    }

    void OpenCache(int32_t interval, int64_t maximum)
    {
        m_Cache.reset();
        m_DB.reset(new CacheDB(false));
        m_DB->Open((m_Folder / "cache.db").c_str());
        m_Cache.reset(new FileCache());
        m_Cache->Init(&m_Provider, m_DB.get(), m_Folder.Path().c_str(), interval, maximum);
    }

    // Writes `content` through a write handle and files it under `path`; returns its id.
    int64_t Store(const char* path, const std::string& content, const char* etag = "e1",
                  CacheEntryType type = CacheEntryFile)
    {
        int64_t id = 0;
        FILE* file = m_Cache->GetWriteHandle(id);
        fwrite(content.data(), 1, content.size(), file);
        CStr tag = etag;
        m_Cache->ReleaseHandleAndUpdateCache(file, id, true, path, &tag, type);
        return id;
    }

    std::string Read(const char* path, bool check = false)
    {
        int64_t id = 0;
        FILE* file = m_Cache->GetReadHandle(path, check, id, nullptr);
        if (file == nullptr) {
            return "<none>";
        }
        std::string text = ReadAll(file);
        m_Cache->ReleaseHandle(file, id);
        return text;
    }

    std::string ContentFile(int64_t id) { return m_Dir + "cf-" + std::to_string(id) + ".tmp"; }

    TempDir m_Folder;
    std::string m_Dir;
    FakeProvider m_Provider;
    std::unique_ptr<CacheDB> m_DB;
    std::unique_ptr<FileCache> m_Cache;
};

TEST_F(FileCacheTest, StoresReadsBackAndCountsSizes)
{
    int64_t id = Store("/docs/a.txt", "hello");
    EXPECT_EQ(Read("/docs/a.txt"), "hello");
    EXPECT_EQ(m_Cache->GetCurrentSize(), 5);
    EXPECT_EQ(std::string(m_Cache->GetPathForCachedFile(id).GetString()), ContentFile(id));

    struct stat info;
    ASSERT_EQ(stat(ContentFile(id).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Replacing the content deletes the old file and counts only the new size.
    int64_t second = Store("/docs/a.txt", "hello world");
    EXPECT_NE(second, id);
    EXPECT_FALSE(Exists(ContentFile(id)));
    EXPECT_EQ(Read("/docs/a.txt"), "hello world");
    EXPECT_EQ(m_Cache->GetCurrentSize(), 11);

    // The size survives a restart: it is read back from the database.
    OpenCache(120, 0);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 11);
    EXPECT_EQ(Read("/docs/a.txt"), "hello world");
    EXPECT_EQ(Read("/missing"), "<none>");
}

// A content staged for a queued upload counts towards the limit from its staging until it
// goes, also across a restart (a killed service leaves its queue's staged contents behind):
// filed as the file's content it is counted once, removed it is no longer counted.
TEST_F(FileCacheTest, StagedContentsCountTheSameAfterARestart)
{
    Store("/cached.txt", "cached");
    Store("staged-key-1", std::string(1000, 's'), "", CacheEntryQueuedUploadFile);
    Store("staged-key-2", std::string(300, 't'), "", CacheEntryQueuedUploadFile);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 6 + 1000 + 300);

    OpenCache(120, 0);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 6 + 1000 + 300);
    // Uploaded: the staged content becomes the file's cached content.
    int64_t id = 0;
    FILE* staged = m_Cache->GetReadHandle("staged-key-1", false, id, nullptr);
    ASSERT_NE(staged, nullptr);
    CStr version = "v1";
    m_Cache->ReleaseHandleAndUpdateCache(staged, id, true, "/uploaded.txt", &version, CacheEntryFile);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 6 + 1000 + 300);
    // Superseded before its upload: the staged content goes.
    m_Cache->RemoveCachedFile("staged-key-2", nullptr);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 6 + 1000);
}

TEST_F(FileCacheTest, DiscardedAndUnfinishedWritesLeaveNothing)
{
    int64_t id = 0;
    FILE* file = m_Cache->GetWriteHandle(id);
    fputs("partial", file);
    EXPECT_EQ(m_Cache->GetOpenCount(id), 1);
    m_Cache->ReleaseHandleAndUpdateCache(file, id, false, "/x", nullptr, CacheEntryFile);
    EXPECT_FALSE(Exists(ContentFile(id)));
    EXPECT_EQ(m_DB->GetCacheEntryByID(id), nullptr);
    EXPECT_EQ(m_Cache->GetOpenCount(id), 0);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 0);

    // A write cut off by a crash is an incoming row: never readable, removed at the next start.
    int64_t crashed = 0;
    FILE* open = m_Cache->GetWriteHandle(crashed);
    fputs("half", open);
    fflush(open);
    EXPECT_EQ(Read("/x"), "<none>");
    fclose(open);
    OpenCache(120, 0);
    EXPECT_FALSE(Exists(ContentFile(crashed)));
    EXPECT_EQ(m_DB->GetCacheEntryByID(crashed), nullptr);
}

// An unnamed file taken over as a queued content keeps its inode (nothing is copied) and
// replaces the key's previous content; one that is not private to this process, or from
// another file system (which cannot be linked here) is refused with nothing filed, so the
// caller copies it in.
TEST_F(FileCacheTest, AdoptFileLinksTheFileItselfOrFilesNothing)
{
    Store("queued-key", "old content", "", CacheEntryQueuedUploadFile);
    int fd = open(m_Folder.Path().c_str(), O_TMPFILE | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(7, write(fd, "adopted", 7));
    int64_t size = 0;
    ASSERT_TRUE(m_Cache->AdoptFile(fd, "queued-key", nullptr, CacheEntryQueuedUploadFile, size));
    EXPECT_EQ(7, size);
    EXPECT_EQ(Read("queued-key"), "adopted");
    EXPECT_EQ(m_Cache->GetCurrentSize(), 7);
    CacheEntry* entry = m_DB->GetCacheEntry("queued-key");
    ASSERT_NE(entry, nullptr);
    struct stat filed;
    struct stat given;
    ASSERT_EQ(0, stat(ContentFile(entry->cacheID).c_str(), &filed));
    m_DB->ReleaseCacheEntry(entry);
    ASSERT_EQ(0, fstat(fd, &given));
    EXPECT_EQ(filed.st_ino, given.st_ino);
    EXPECT_EQ(1u, given.st_nlink);
    close(fd);

    // Only a file of this process's alone becomes a named file of the cache folder: set-id
    // bits, any right of group or others (the content is a drive file's plain content) or
    // another owner are refused, and the caller copies the content in as a private file.
    const struct {
        mode_t mode;
        uid_t owner;
    } refused[] = {{04755, geteuid()}, {0644, geteuid()}, {0640, geteuid()}, {0604, geteuid()}, {0600, 65534}};
    for (const auto& c : refused) {
        SCOPED_TRACE(std::to_string(c.mode) + " owned by " + std::to_string(c.owner));
        if (c.owner != geteuid() && geteuid() != 0) {
            continue;
        }
        fd = open(m_Folder.Path().c_str(), O_TMPFILE | O_RDWR, 0600);
        ASSERT_GE(fd, 0) << errno;
        ASSERT_EQ(0, fchmod(fd, c.mode));
        ASSERT_EQ(0, fchown(fd, c.owner, static_cast<gid_t>(-1)));
        EXPECT_FALSE(m_Cache->AdoptFile(fd, "refused-key", nullptr, CacheEntryQueuedUploadFile, size));
        close(fd);
        EXPECT_EQ(Read("refused-key"), "<none>");
    }

    TempDir elsewhere("/dev/shm");
    fd = open(elsewhere.Path().c_str(), O_TMPFILE | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(5, write(fd, "other", 5));
    EXPECT_FALSE(m_Cache->AdoptFile(fd, "other-key", nullptr, CacheEntryQueuedUploadFile, size));
    close(fd);
    EXPECT_EQ(Read("other-key"), "<none>");
    CacheEntryList* incoming = m_DB->GetCacheEntriesByType(CacheEntryIncomingFile);
    EXPECT_TRUE(incoming == nullptr || incoming->Count() == 0);
    m_DB->DeleteCacheEntryList(incoming);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 7);
}

TEST_F(FileCacheTest, RenameCopyAndRemove)
{
    int64_t a = Store("/a", "AAA");
    int64_t b = Store("/b", "BB");
    m_Cache->RenameCachedFile("/a", "/b");
    EXPECT_FALSE(Exists(ContentFile(b)));
    EXPECT_EQ(Read("/b"), "AAA");
    EXPECT_EQ(Read("/a"), "<none>");
    EXPECT_EQ(m_Cache->GetCurrentSize(), 3);

    std::string big(10000, 'q');
    Store("/d/big", big);
    CStr etag = "copied";
    m_Cache->CopyCachedFile("/d/big", "/d/sub/copy", &etag);
    EXPECT_EQ(Read("/d/sub/copy"), big);
    CacheEntry* copy = m_DB->GetCacheEntry("/d/sub/copy");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy->etag.GetString()), "copied");
    m_DB->ReleaseCacheEntry(copy);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 3 + 20000);

    m_Cache->RemoveCachedFilesUnderPath("/d");
    EXPECT_EQ(Read("/d/big"), "<none>");
    EXPECT_EQ(Read("/d/sub/copy"), "<none>");
    EXPECT_EQ(m_Cache->GetCurrentSize(), 3);

    std::string archive = m_Dir + "archived";
    m_Cache->RemoveCachedFile("/b", archive.c_str());
    EXPECT_FALSE(Exists(ContentFile(a)));
    FILE* moved = fopen(archive.c_str(), "rb");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(ReadAll(moved), "AAA");
    fclose(moved);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 0);

    Store("/c", "C");
    m_Cache->ClearFileCache();
    EXPECT_EQ(Read("/c"), "<none>");
    EXPECT_EQ(m_Cache->GetCurrentSize(), 0);
}

TEST_F(FileCacheTest, CopyFromAnUncachedSourceDropsTheDestinationsOldContent)
{
    // The destination now holds the source's content, which this cache does not have: its
    // old content would read as the copy's.
    Store("/dst", "old destination");
    CStr etag = "new";
    m_Cache->CopyCachedFile("/not-cached", "/dst", &etag);
    EXPECT_EQ(Read("/dst"), "<none>");
    EXPECT_EQ(m_Cache->GetCurrentSize(), 0);
}

TEST_F(FileCacheTest, ExpiryAsksTheProviderThroughTheClock)
{
    std::unique_ptr<FixedClock> clock(new FixedClock(1000000));
    Store("/f", "old", "e1");
    m_Provider.remote["/f"] = {"e1", 0};

    // Within the interval no question is asked.
    clock.reset();
    clock.reset(new FixedClock(1000000 + 100));
    EXPECT_EQ(Read("/f", true), "old");
    EXPECT_EQ(m_Provider.calls, 0);

    // Past it, an unchanged object renews the check time.
    clock.reset();
    clock.reset(new FixedClock(1000000 + 200));
    EXPECT_EQ(Read("/f", true), "old");
    EXPECT_EQ(m_Provider.calls, 1);
    EXPECT_EQ(Read("/f", true), "old");
    EXPECT_EQ(m_Provider.calls, 1);

    // A changed object drops the content.
    m_Provider.remote["/f"] = {"e2", 0};
    m_Cache->ExpireFileCache("/f");
    EXPECT_EQ(Read("/f", true), "<none>");
    EXPECT_EQ(m_Provider.calls, 2);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 0);

    // Never checked with interval -1, even when expired by hand.
    m_Cache->SetCacheCheckInterval(-1);
    Store("/g", "g");
    m_Cache->ExpireFileCache();
    EXPECT_EQ(Read("/g", true), "g");
    EXPECT_EQ(m_Provider.calls, 2);
}

// A listing that names another version makes the content stale within the interval; one that
// names the content's version, or cannot be had, leaves the interval's rule alone. Staged and
// other unchecked reads never compare.
TEST_F(FileCacheTest, AListingOfAnotherVersionDropsTheContentWithinTheInterval)
{
    FixedClock clock(1000000);
    struct Case {
        const char* name;
        const char* listed;  // nullptr: not in the table
        bool checked;
        const char* expected;
    } cases[] = {
        {"same version listed", "e1", true, "content"},
        {"other version listed", "e2", true, "<none>"},
        {"listing fails", "!", true, "content"},
        {"no version to compare", nullptr, true, "content"},
        {"unchecked read", "e2", false, "content"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Provider.listed.clear();
        if (c.listed != nullptr) {
            m_Provider.listed["/f"] = c.listed;
        }
        Store("/f", "content", "e1");
        EXPECT_EQ(c.expected, Read("/f", c.checked));
        // The store was never asked: the content is within its interval.
        EXPECT_EQ(0, m_Provider.calls);
        // A dropped content is gone with its file and its bytes.
        EXPECT_EQ(strcmp(c.expected, "<none>") == 0 ? 0 : 7, m_Cache->GetCurrentSize());
        m_Cache->RemoveCachedFile("/f", nullptr);
    }
}

TEST_F(FileCacheTest, EvictsOldestFirstDownToTheLimitAndSparesOpenFiles)
{
    std::unique_ptr<FixedClock> clock;
    auto storeAt = [&](int64_t time, const char* path, size_t size) {
        clock.reset();
        clock.reset(new FixedClock(time));
        return Store(path, std::string(size, 'x'));
    };
    int64_t oldest = storeAt(100, "/oldest", 300);
    int64_t openOne = storeAt(150, "/open", 300);
    int64_t middle = storeAt(200, "/middle", 300);
    int64_t newest = storeAt(300, "/newest", 300);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 1200);

    int64_t readID = 0;
    FILE* held = m_Cache->GetReadHandle("/open", false, readID, nullptr);
    ASSERT_NE(held, nullptr);

    EXPECT_TRUE(m_Cache->WillFitInCache(1 << 20));  // with no limit everything fits
    m_Cache->CheckCacheSize(1 << 20);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 1200);

    // 1200 bytes against a limit of 700: the oldest unopened go first, until it fits.
    m_Cache->SetMaxCacheSize(700);
    EXPECT_FALSE(Exists(ContentFile(oldest)));
    EXPECT_FALSE(Exists(ContentFile(middle)));
    EXPECT_TRUE(Exists(ContentFile(openOne)));
    EXPECT_TRUE(Exists(ContentFile(newest)));
    EXPECT_EQ(m_Cache->GetCurrentSize(), 600);

    EXPECT_TRUE(m_Cache->WillFitInCache(100));
    EXPECT_FALSE(m_Cache->WillFitInCache(101));
    EXPECT_TRUE(m_Cache->WillFitInCache(5000));  // larger than the whole limit

    // Only the open one would be left: it stays even though the cache is over its limit.
    m_Cache->SetMaxCacheSize(100);
    EXPECT_TRUE(Exists(ContentFile(openOne)));
    EXPECT_FALSE(Exists(ContentFile(newest)));
    EXPECT_EQ(m_Cache->GetCurrentSize(), 300);
    m_Cache->ReleaseHandle(held, readID);
    m_Cache->CheckCacheSize(0);
    EXPECT_FALSE(Exists(ContentFile(openOne)));
    EXPECT_EQ(m_Cache->GetCurrentSize(), 0);
}

// Twenty candidates are held; an entry found after them takes a slot only when it is the
// better victim: older, and not far larger than what is needed while the held one fits.
TEST_F(FileCacheTest, LateEntriesCompeteForTheTwentyCandidateSlots)
{
    struct Case {
        const char* name;
        int64_t lateSize;
        int64_t limitBelowTotal;
        bool lateEvicted;
    };
    const Case cases[] = {
        {"older and small", 10, 10, true},
        {"older but far larger than needed", 5000, 10, false},
        {"older and large, but so is the need", 5000, 3000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenCache(120, 0);
        m_Cache->ClearFileCache();
        std::unique_ptr<FixedClock> clock(new FixedClock(500));
        for (int i = 0; i < 20; ++i) {
            Store(("/filler" + std::to_string(i)).c_str(), std::string(10, 'f'));
        }
        clock.reset();
        clock.reset(new FixedClock(100));
        int64_t late = Store("/late", std::string(c.lateSize, 'l'));
        const int64_t total = 200 + c.lateSize;
        EXPECT_EQ(m_Cache->GetCurrentSize(), total);
        m_Cache->SetMaxCacheSize(total - c.limitBelowTotal);
        EXPECT_EQ(Exists(ContentFile(late)), !c.lateEvicted);
        EXPECT_LE(m_Cache->GetCurrentSize(), total - c.limitBelowTotal);
        m_Cache->SetMaxCacheSize(0);
    }
}

TEST_F(FileCacheTest, RefusesAWorldWritableFolder)
{
    TempDir open;
    chmod(open.Path().c_str(), 0777);
    FileCache cache;
    EXPECT_EQ(ThrownCode([&] { cache.Init(&m_Provider, m_DB.get(), open.Path().c_str(), 120, 0); }), xAccessDenied);
}

// The cache holds plain copies of the drive's files. A folder that is a link, or another user's,
// is refused; a file under a content file's name that this process did not make (a link, another
// user's 0666 file) is neither written into nor served as a drive file's content.
TEST_F(FileCacheTest, WhatAnotherUserPlantedIsNeitherWrittenNorServed)
{
    TempDir elsewhere;
    const std::string linked = m_Folder / "linked-cache";
    ASSERT_EQ(0, symlink(elsewhere.Path().c_str(), linked.c_str()));
    FileCache viaLink;
    EXPECT_EQ(ThrownCode([&] { viaLink.Init(&m_Provider, m_DB.get(), linked.c_str(), 120, 0); }), xAccessDenied);

    const int64_t first = Store("/first.txt", "first");
    const std::string outside = elsewhere.Path() + "/target.txt";
    ASSERT_TRUE(testutil::WriteFile(outside, "root only"));
    ASSERT_EQ(0, symlink(outside.c_str(), ContentFile(first + 1).c_str()));
    EXPECT_EQ(ThrownCode([&] { Store("/private600.txt", "secret content"); }), xFileOpenFailed);
    EXPECT_EQ("root only", testutil::ReadFile(outside));

    // A leftover of this process's own under the next name is replaced.
    const int64_t next = first + 2;
    ASSERT_TRUE(testutil::WriteFile(ContentFile(next), "stale"));
    EXPECT_EQ(next, Store("/private600.txt", "secret content"));
    EXPECT_EQ("secret content", Read("/private600.txt"));

    if (geteuid() != 0) {
        return;  // only root can hand a file to another user
    }
    const std::string foreign = ContentFile(next + 1);
    ASSERT_TRUE(testutil::WriteFile(foreign, "planted"));
    ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(foreign.c_str(), 0666));
    EXPECT_EQ(ThrownCode([&] { Store("/other.txt", "secret content"); }), xFileOpenFailed);
    EXPECT_EQ("planted", testutil::ReadFile(foreign));
    // Swapped in for a stored content file: it is not served.
    ASSERT_EQ(0, rename(foreign.c_str(), ContentFile(next).c_str()));
    EXPECT_EQ("<none>", Read("/private600.txt"));

    TempDir othersFolder;
    ASSERT_EQ(0, chown(othersFolder.Path().c_str(), 65534, 65534));
    FileCache inOthers;
    EXPECT_EQ(ThrownCode([&] { inOthers.Init(&m_Provider, m_DB.get(), othersFolder.Path().c_str(), 120, 0); }),
              xAccessDenied);
}

TEST_F(FileCacheTest, AFolderOthersCouldEnterBecomesPrivate)
{
    // The cached contents are plain copies of the drive's files: a folder an earlier version
    // left enterable (0711) or readable (0755) is the service's alone after the start.
    for (mode_t mode : {0711, 0755, 0700}) {
        TempDir folder;
        ASSERT_EQ(0, chmod(folder.Path().c_str(), mode));
        FileCache cache;
        cache.Init(&m_Provider, m_DB.get(), folder.Path().c_str(), 120, 0);
        struct stat info;
        ASSERT_EQ(0, stat(folder.Path().c_str(), &info));
        EXPECT_EQ(0700u, info.st_mode & 07777) << std::oct << mode;
        cache.Shutdown();
    }
}

TEST_F(FileCacheTest, ImportsTheOldLayoutOnce)
{
    const int64_t remoteTime = 1600000000;
    auto legacy = [&](const std::string& name, const std::string& content, int64_t time) {
        WriteFile(m_Dir + name, content);
        struct utimbuf times = {static_cast<time_t>(time), static_cast<time_t>(time)};
        utime((m_Dir + name).c_str(), &times);
    };
    legacy("0.dir", "", remoteTime);
    legacy("2.docs.a.file", "matching", remoteTime);  // /docs/a, same time as the server
    legacy("1.stale.file", "stale", remoteTime - 5);  // /stale, changed since
    legacy("1.bad_zz.file", "bad", remoteTime);       // not a name of that layout
    legacy("9.longfile", "long content", remoteTime);
    legacy("9.namefile", "/very/long name\n", remoteTime);
    legacy("8.longfile", "orphan", remoteTime);        // no name file
    legacy("2._-tmp.upload.file", "tmp", remoteTime);  // under /.tmp/: left alone
    legacy("2._-tmp.archivecleanup_-log.file", "log", remoteTime);
    legacy("keep.other", "other", remoteTime);
    m_Provider.remote["/docs/a"] = {"etag-a", remoteTime};
    m_Provider.remote["/stale"] = {"etag-s", remoteTime};
    m_Provider.remote["/very/long name"] = {"etag-l", remoteTime};

    OpenCache(120, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_Cache->AsyncThreadRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_FALSE(m_Cache->AsyncThreadRunning());
    m_Cache->Shutdown();

    EXPECT_EQ(Read("/docs/a"), "matching");
    EXPECT_EQ(Read("/very/long name"), "long content");
    EXPECT_EQ(Read("/stale"), "<none>");
    CacheEntry* entry = m_DB->GetCacheEntry("/docs/a");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->etag.GetString()), "etag-a");
    m_DB->ReleaseCacheEntry(entry);
    EXPECT_EQ(m_Cache->GetCurrentSize(), 8 + 12);

    for (const char* gone : {"0.dir", "2.docs.a.file", "1.stale.file", "1.bad_zz.file", "9.longfile", "9.namefile",
                             "8.longfile", "2._-tmp.archivecleanup_-log.file"}) {
        EXPECT_FALSE(Exists(m_Dir + gone)) << gone;
    }
    EXPECT_TRUE(Exists(m_Dir + "keep.other"));
    EXPECT_TRUE(Exists(m_Dir + "2._-tmp.upload.file"));
}

TEST_F(FileCacheTest, NoMarkerStartsNoThread)
{
    EXPECT_FALSE(m_Cache->AsyncThreadRunning());
    WriteFile(m_Dir + "1.loose.file", "x");
    OpenCache(120, 0);
    EXPECT_FALSE(m_Cache->AsyncThreadRunning());
    EXPECT_TRUE(Exists(m_Dir + "1.loose.file"));
}

}  // namespace
