// The disk base's file operations over an in-memory layout with real caches and a real
// operation log: cached reads while offline, writes through the caches, what failures leave
// behind, deletions, copies and moves.
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FileChangeEvent.h"
#include "ThreadTestUtil.h"
#include "VelmorLogger.h"

using disktest::FakeLayout;
using disktest::TextCollector;
using disktest::TextSupplier;
using disktest::ThrownCode;

namespace {

// The tests put files straight into a FakeLayout with PutFile, as if another client had stored
// them, and then work through the disk's own operations. Whether the caches did their part is
// judged from outside: by the count of network reads and listings, by switching the layout
// offline, by the size and files of the cache, and by the exact lines of the operation log.
// Failures are injected through fields of the layout, such as breakReadAfter and failNextWrites,
// and stay in force until they are used up or reset. The fixture joins the disk, the logger and
// the temporary folder that holds the logs and the cache files.
const int64_t kStart = 1700000000;

// Members are destroyed in reverse order, so the disk goes before the logger and the folder it
// uses. The clock stays at kStart unless a test moves it, which is why the log lines can be
// compared as fixed text.
class CorvaneBaseFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disk.Configure(folder);
        logger.SetLogDirectory((folder.Path() + "/logs").c_str());
        disk.SetVelmorLogger(&logger);
        // Replaces the check that follows a connection failure with a counter, so a test can tell
        // which failures ask for it.
        disk.SetConnectionFailureCheckForTesting([this] { ++onlineChecks; });
    }
    void TearDown() override { disk.SetVelmorLogger(nullptr); }

    // The size announced to WriteFile is always the real length of the data, so these writes fail
    // only through the injected errors or a refused path.
    void WriteText(const char* path, const std::string& data, bool noCache = false, int runId = 0)
    {
        TextSupplier supplier(data);
        disk.WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, noCache, false,
                       nullptr, nullptr, nullptr, runId, nullptr);
    }
    // If the read throws, the text collected so far is lost with the collector. Callers get either
    // everything ReadFile delivered or the exception.
    std::string ReadText(const char* path, bool noCache = false)
    {
        TextCollector collector;
        disk.ReadFile(path, &TextCollector::Collect, &collector, false, noCache, 0);
        return collector.text;
    }
    // Every line of the daily operation logs.
    std::string LogText()
    {
        // Lines may still be waiting in the logger, so they have to be flushed before the files
        // are read.
        logger.FlushLogs();
        std::string text;
        glob_t found = {};
        std::string pattern = folder.Path() + "/logs/daily-*.csv";
        // When no log file exists glob returns a nonzero code, and the method gives an empty text.
        // Tests rely on that to show that nothing was logged.
        if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) {
                text += testutil::ReadFile(found.gl_pathv[i]);
            }
        }
        globfree(&found);
        return text;
    }
    // Everything a descriptor reads from its start.
    static std::string ReadDescriptor(int fd)
    {
        std::string text;
        char block[4096];
        for (off_t offset = 0;;) {
            // Reading at an explicit offset leaves the descriptor's own position alone, so the
            // same descriptor can be read in full again later, as the test of replaced content
            // does.
            ssize_t got = pread(fd, block, sizeof(block), offset);
            // Zero is the end of the content. A negative result is an error and gives a marker
            // text instead of the part read so far, so a failure cannot pass as short content.
            if (got <= 0) {
                return got == 0 ? text : "<read failed>";
            }
            text.append(block, static_cast<size_t>(got));
            offset += got;
        }
    }
    // The content files in the cache folder (whole or not).
    int CacheFileCount()
    {
        glob_t found = {};
        int count = 0;
        if (glob((folder.Path() + "/*/cf-*.tmp").c_str(), 0, nullptr, &found) == 0) {
            count += static_cast<int>(found.gl_pathc);
        }
        globfree(&found);
        // The second pattern finds files directly in the folder and the first those one level
        // down. A star never matches a slash, so no file is counted twice. The earlier result is
        // freed first because this call overwrites it.
        if (glob((folder.Path() + "/cf-*.tmp").c_str(), 0, nullptr, &found) == 0) {
            count += static_cast<int>(found.gl_pathc);
        }
        globfree(&found);
        return count;
    }
    // The caller owns the listing, and it is released through DeleteDirectoryList rather than a
    // plain delete.
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> List(const char* path, bool* found = nullptr)
    {
        return std::unique_ptr<DirectoryList, void (*)(DirectoryList*)>(disk.GetDirectoryListing(path, found),
                                                                        &DeleteDirectoryList);
    }

    disktest::SettableClock clock{kStart};
    threadtest::ShortSleeps shortSleeps;
    testutil::TempDir folder;
    VelmorLogger logger{30};
    FakeLayout disk;
    int onlineChecks = 0;
};

}  // namespace

TEST_F(CorvaneBaseFilesTest, ACachedFileIsReadAgainWhileOfflineWithoutANewLogLine)
{
    disk.PutFile("/f.txt", "hello, world");
    EXPECT_EQ(ReadText("/f.txt"), "hello, world");
    EXPECT_EQ(disk.networkReads, 1);
    // The leading number names the operation: 5 for this read, 1 for writes, 2 and 3 for deleted
    // files and directories in the tests below. After the path come the full size and the bytes
    // really transferred, which differ when a transfer breaks off.
    EXPECT_EQ(LogText(), "5,fakebucket,/f.txt,12,12,1700000000,0,OK, ,\n");

    disk.offline = true;
    EXPECT_EQ(ReadText("/f.txt"), "hello, world");
    EXPECT_EQ(disk.networkReads, 1);
    EXPECT_EQ(LogText(), "5,fakebucket,/f.txt,12,12,1700000000,0,OK, ,\n");
}

TEST_F(CorvaneBaseFilesTest, ANoCacheReadLeavesTheCacheAlone)
{
    disk.PutFile("/f", "content");
    EXPECT_EQ(ReadText("/f", true), "content");
    // An uncached read must store nothing, which is why the ordinary read after it goes to the
    // network a second time.
    EXPECT_EQ(disk.GetFileCache()->GetCurrentSize(), 0);
    EXPECT_EQ(ReadText("/f"), "content");
    EXPECT_EQ(disk.networkReads, 2);
}

TEST_F(CorvaneBaseFilesTest, ABrokenReadKeepsNothingAndIsLoggedWithItsFailure)
{
    disk.PutFile("/f", "0123456789abcdef");
    // The connection breaks after 10 of the 16 bytes, which is why the log line below shows 16 and
    // then 10.
    disk.breakReadAfter = 10;
    std::string received;
    EXPECT_EQ(ThrownCode([&] { received = ReadText("/f"); }), xRecvDisconnected);
    EXPECT_EQ(onlineChecks, 1);
    EXPECT_EQ(disk.GetFileCache()->GetCurrentSize(), 0);
    EXPECT_EQ(LogText(), "5,fakebucket,/f,16,10,1700000000,0,xRecvDisconnected,The connection broke,\n");

    // A value of -1 turns the breaking off. The broken attempt counts as a network read too, so a
    // total of two proves that the ten bytes were not served from the cache.
    disk.breakReadAfter = -1;
    EXPECT_EQ(ReadText("/f"), "0123456789abcdef");
    EXPECT_EQ(disk.networkReads, 2);
}

TEST_F(CorvaneBaseFilesTest, CachedContentIsFetchedOnceAndHandedOutAsADescriptorOfTheCachesCopy)
{
    disk.PutFile("/f", "0123456789abcdef");
    // The caller owns each returned descriptor and has to close it; the loop at the end does so
    // for all four.
    const int first = disk.OpenCachedContent("/f", false, 0);
    ASSERT_GE(first, 0);
    EXPECT_EQ(ReadDescriptor(first), "0123456789abcdef");
    EXPECT_EQ(disk.networkReads, 1);
    EXPECT_EQ(disk.GetFileCache()->GetCurrentSize(), 16);
    EXPECT_EQ(CacheFileCount(), 1);
    EXPECT_EQ(LogText(), "5,fakebucket,/f,16,16,1700000000,0,OK, ,\n");

    // Again while offline: the cache's copy, no second fetch.
    disk.offline = true;
    const int cached = disk.OpenCachedContent("/f", false, 0);
    ASSERT_GE(cached, 0);
    EXPECT_EQ(ReadDescriptor(cached), "0123456789abcdef");
    EXPECT_EQ(disk.networkReads, 1);
    disk.offline = false;

    // A write replaces the cached content; descriptors handed out earlier still read the old
    // version whole, a new one the new version.
    WriteText("/f", "replaced");
    // This holds only while the cache puts new content into another file. Rewriting the cached
    // file in place would change what the open descriptor reads.
    EXPECT_EQ(ReadDescriptor(first), "0123456789abcdef");
    const int written = disk.OpenCachedContent("/f", false, 0);
    ASSERT_GE(written, 0);
    EXPECT_EQ(ReadDescriptor(written), "replaced");
    // The write itself filled the cache, so the new version was opened without a fetch.
    EXPECT_EQ(disk.networkReads, 1);

    // Another client's change, once noticed, is fetched again rather than served stale.
    disk.PutFile("/f", "changed elsewhere");
    // PutFile changes the layout behind the caches' back. This event, marked as remote, is how the
    // disk learns of it; until then the cached "replaced" would still count as current.
    disk.ExpireClearCacheForFileChange(FileChangeEvent("/f", nullptr, fseFile, fsoChanged, fcsRemote));
    const int changed = disk.OpenCachedContent("/f", false, 0);
    ASSERT_GE(changed, 0);
    EXPECT_EQ(ReadDescriptor(changed), "changed elsewhere");
    EXPECT_EQ(disk.networkReads, 2);

    for (int fd : {first, cached, written, changed}) {
        close(fd);
    }
    // Of the three versions only the last still has a file in the cache folder, and its 17 bytes
    // are all that the cache counts.
    EXPECT_EQ(CacheFileCount(), 1);
    EXPECT_EQ(disk.GetFileCache()->GetCurrentSize(), 17);
}

TEST_F(CorvaneBaseFilesTest, AFetchThatFailsGivesNoDescriptorAndLeavesNothingCached)
{
    disk.PutFile("/f", "0123456789abcdef");
    disk.breakReadAfter = 10;
    // When the call throws, the assignment does not happen, so the -1 checked below shows that no
    // descriptor was handed out that would need closing.
    int fd = -1;
    EXPECT_EQ(ThrownCode([&] { fd = disk.OpenCachedContent("/f", false, 0); }), xRecvDisconnected);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(disk.GetFileCache()->GetCurrentSize(), 0);
    EXPECT_EQ(CacheFileCount(), 0);
    // The cache's database must not know the path either; an entry without its content file would
    // promise content that is not there.
    EXPECT_EQ(disk.GetCacheDB()->GetCacheEntry("/f"), nullptr);
    EXPECT_EQ(LogText(), "5,fakebucket,/f,16,10,1700000000,0,xRecvDisconnected,The connection broke,\n");

    // A file that does not exist fails with the server's bad result instead of a broken
    // connection, and it leaves no empty cache file behind.
    EXPECT_EQ(ThrownCode([&] { fd = disk.OpenCachedContent("/missing", false, 0); }), xHTTPBadResult);
    EXPECT_EQ(CacheFileCount(), 0);

    disk.breakReadAfter = -1;
    fd = disk.OpenCachedContent("/f", false, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadDescriptor(fd), "0123456789abcdef");
    close(fd);
    EXPECT_EQ(CacheFileCount(), 1);
}

TEST_F(CorvaneBaseFilesTest, AWriteFillsTheCacheAndTheListing)
{
    disk.PutDirectory("/d");
    int64_t sent = 0;
    CStr etag;
    TextSupplier supplier("written data");
    disk.WriteFile("/d/w", 12, &TextSupplier::Supply, &supplier, false, false, nullptr, &sent, &etag, 0, nullptr);
    EXPECT_EQ(sent, 12);
    EXPECT_TRUE(etag.NotEmpty());
    EXPECT_EQ(disk.Data("/d/w"), "written data");
    EXPECT_EQ(LogText(), "1,fakebucket,/d/w,12,12,1700000000,0,OK, ,\n");

    // From here nothing can be fetched, so both the content and the listing of "/d" must come from
    // what the write left in the caches.
    disk.offline = true;
    EXPECT_EQ(ReadText("/d/w"), "written data");
    bool found = false;
    auto listing = List("/d", &found);
    EXPECT_TRUE(found);
    ASSERT_EQ(listing->Count(), 1);
    EXPECT_STREQ(listing->GetFirst()->GetPath(), "/d/w");
    EXPECT_EQ(listing->GetFirst()->size, 12);
}

TEST_F(CorvaneBaseFilesTest, AFailedWriteLeavesTheOldCachedContent)
{
    disk.PutFile("/f", "old");
    EXPECT_EQ(ReadText("/f"), "old");
    disk.failNextWrites = 1;
    EXPECT_EQ(ThrownCode([&] { WriteText("/f", "new content"); }), xHTTPBadResult);
    // The server did answer, if badly. Only a broken connection leads to the online check.
    EXPECT_EQ(onlineChecks, 0);
    // The line shows 11 bytes to send and 0 sent. It is compared only up to the error code, so the
    // wording of the message is left open.
    EXPECT_NE(LogText().find("1,fakebucket,/f,11,0,1700000000,0,xHTTPBadResult,"), std::string::npos);

    // The cached copy may be replaced only once the upload has succeeded. The old content still
    // matches what the layout holds.
    disk.offline = true;
    EXPECT_EQ(ReadText("/f"), "old");
}

// Sends the text, but on its first call points every open cached-content file ("cf-*.tmp") of
// the process at /dev/full, so that the cache copy of the upload cannot be flushed. (A short
// text stays in the stream's buffer until the flush, so the upload itself goes through.)
struct CacheBreakingSupplier : TextSupplier {
    using TextSupplier::TextSupplier;
    // Hides the base's function of the same name. The context must point to a
    // CacheBreakingSupplier, so this function and a plain TextSupplier must not be paired.
    static bool Supply(char* buffer, int* produced, int capacity, void* context)
    {
        CacheBreakingSupplier* self = static_cast<CacheBreakingSupplier*>(context);
        // The first call comes while the upload is running and the cache copy is already open.
        // Doing this once is enough, because the redirected descriptor stays redirected.
        if (!self->broken) {
            self->broken = true;
            int full = open("/dev/full", O_WRONLY);
            for (int fd = 0; fd < 1024 && full >= 0; ++fd) {
                // readlink does not end its result with a null byte. The zeroed buffer, with one
                // byte held back from the size, does that.
                char target[PATH_MAX] = {};
                std::string link = "/proc/self/fd/" + std::to_string(fd);
                // Numbers that are not open make readlink fail and are skipped.
                if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && strstr(target, "/cf-") != nullptr) {
                    // Puts /dev/full under the same descriptor number. The stream that owns the
                    // number notices nothing until it flushes, and then the write fails as on a
                    // full disk.
                    dup2(full, fd);
                    ++self->redirected;
                }
            }
            if (full >= 0) {
                close(full);
            }
        }
        // The base takes the same untyped pointer as a TextSupplier, which works because
        // TextSupplier is the first and only base of this struct.
        return TextSupplier::Supply(buffer, produced, capacity, context);
    }
    bool broken = false;
    int redirected = 0;
};

TEST_F(CorvaneBaseFilesTest, AnUploadWhoseCacheCopyFailsNeverLeavesTheOldContentCached)
{
    disk.PutFile("/f", "old");
    EXPECT_EQ(ReadText("/f"), "old");

    CacheBreakingSupplier supplier(std::string(1000, 'n'));
    disk.WriteFile("/f", 1000, &CacheBreakingSupplier::Supply, &supplier, false, false, nullptr, nullptr, nullptr, 0,
                   nullptr);
    // Guards the test itself: if no cache file had been found and redirected, the upload would be
    // an ordinary one and the checks below would say nothing about a failed copy.
    ASSERT_EQ(supplier.redirected, 1);

    // The upload stands; the next read fetches it instead of serving the replaced version.
    int readsBefore = disk.networkReads;
    EXPECT_EQ(ReadText("/f"), std::string(1000, 'n'));
    EXPECT_EQ(disk.networkReads, readsBefore + 1);
}

TEST_F(CorvaneBaseFilesTest, ANoCacheWriteDropsTheCachedContent)
{
    disk.PutFile("/f", "old");
    EXPECT_EQ(ReadText("/f"), "old");
    WriteText("/f", "new", true);
    EXPECT_EQ(ReadText("/f"), "new");
    // One read before the write and one after it. The write dropped the old copy and did not store
    // "new" in its place.
    EXPECT_EQ(disk.networkReads, 2);
}

TEST_F(CorvaneBaseFilesTest, AWriteRefusesANameThatIsNotUTF8)
{
    std::string message;
    // The byte c3 opens a two-byte UTF-8 character, but the name ends there, so the sequence is
    // incomplete.
    EXPECT_EQ(ThrownCode([&] { WriteText("/bad\xc3", "x"); }, &message), xInvalidFilename);
    EXPECT_EQ(message, "Path contains invalid UTF8 characters: /bad\xc3");
    // The refusal comes before anything reaches the layout.
    EXPECT_FALSE(disk.Has("/bad\xc3"));
}

TEST_F(CorvaneBaseFilesTest, ListingsAndEntriesComeFromTheDirectoryCache)
{
    disk.PutDirectory("/d");
    disk.PutFile("/d/a", "aa");
    std::unique_ptr<DirectoryEntry> root(disk.GetDirectoryEntry(""));
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->isDirectory);
    EXPECT_EQ(root->modifiedTime, kStart);

    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry("/d/a"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, 2);
    // A path without a leading slash gives a null entry, not an exception.
    EXPECT_EQ(disk.GetDirectoryEntry("relative"), nullptr);
    // Looking up "/d/a" has already loaded the listing of its folder, so listing "/d" next must
    // not add to this count.
    int listings = disk.networkListings;
    EXPECT_EQ(List("/d")->Count(), 1);
    EXPECT_EQ(disk.networkListings, listings);

    // Starts as true so that the false below must come from the call. A missing folder still
    // yields a listing object, only an empty one, so callers need no null check here.
    bool found = true;
    auto missing = List("/nothing", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(missing->Count(), 0);
    // Listings are never logged.
    EXPECT_EQ(LogText(), "");
}

TEST_F(CorvaneBaseFilesTest, DeletionErrors)
{
    disk.PutFile("/f", "x");
    std::string message;
    EXPECT_EQ(ThrownCode([&] { disk.Delete("/nope", 0, nullptr); }, &message), xFileNotFound);
    EXPECT_EQ(message, "Path: /nope");
    // DeleteDirectory refuses a path that is a file, whereas Delete accepts both kinds, as the
    // next test shows.
    EXPECT_EQ(ThrownCode([&] { disk.DeleteDirectory("/f", nullptr, 0, nullptr); }, &message), xInvalidDirectory);
    EXPECT_EQ(message, "Path: /f");
    EXPECT_EQ(ThrownCode([&] { disk.Delete("", 0, nullptr); }), xInvalidDirectory);
    EXPECT_TRUE(disk.Has(""));
}

TEST_F(CorvaneBaseFilesTest, ATreeIsDeletedDepthFirstAndEachStepLogged)
{
    disk.PutDirectory("/t");
    disk.PutFile("/t/a", "a");
    disk.PutDirectory("/t/s");
    disk.PutFile("/t/s/b", "b");
    disk.Delete("/t", 0, nullptr);
    EXPECT_EQ(disk.PathsUnder("/t"), std::vector<std::string>{});
    EXPECT_EQ(disk.deletedFiles, (std::vector<std::string>{"/t/a", "/t/s/b"}));
    // The subfolder goes before its parent: a directory is removed only after everything in it is
    // gone.
    EXPECT_EQ(disk.deletedDirectories, (std::vector<std::string>{"/t/s", "/t"}));
    EXPECT_EQ(LogText(), "2,fakebucket,/t/a,0,0,1700000000,0,OK, ,\n"
                         "2,fakebucket,/t/s/b,0,0,1700000000,0,OK, ,\n"
                         "3,fakebucket,/t/s,0,0,1700000000,0,OK, ,\n"
                         "3,fakebucket,/t,0,0,1700000000,0,OK, ,\n");
    // The layout was checked above; this asks the disk, whose directory cache must have forgotten
    // the folder as well.
    EXPECT_FALSE(disk.PathExists("/t"));
}

TEST_F(CorvaneBaseFilesTest, ACancelledDirectoryDeletionStopsBeforeTheNextEntry)
{
    disk.PutDirectory("/t");
    disk.PutFile("/t/a", "a");
    disk.PutFile("/t/b", "b");
    // The flag is set before the deletion begins, so the check has to come ahead of the first
    // entry for both files to survive.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(ThrownCode([&] { disk.DeleteDirectory("/t", &cancel, 0, nullptr); }), xOperationAborted);
    EXPECT_EQ(disk.PathsUnder("/t"), (std::vector<std::string>{"/t", "/t/a", "/t/b"}));
}

TEST_F(CorvaneBaseFilesTest, CopiesAndMoves)
{
    disk.PutFile("/f", "data");
    disk.PutFile("/other", "other");

    // The same path: nothing at all, not even the access check.
    disk.Disk()->bucketAccess.value = 0;
    disk.CopyMovePath("/f", "/f", false, true, false, 0);
    disk.Disk()->bucketAccess.value = 3;

    std::string message;
    // The third argument allows overwriting and the fourth turns the copy into a move, as the
    // calls below show by what is left of the source.
    EXPECT_EQ(ThrownCode([&] { disk.CopyMovePath("/missing", "/x", false, false, false, 0); }, &message),
              xFileNotFound);
    EXPECT_EQ(message, "CopyMovePath: /missing");
    EXPECT_EQ(ThrownCode([&] { disk.CopyMovePath("/f", "/other", false, false, false, 0); }, &message), xFileExists);
    EXPECT_EQ(message, "CopyMovePath file destination exists: /other");
    // The refusal comes before the destination is touched.
    EXPECT_EQ(disk.Data("/other"), "other");

    disk.CopyMovePath("/f", "/other", true, false, false, 0);
    EXPECT_EQ(disk.Data("/other"), "data");
    EXPECT_EQ(disk.Data("/f"), "data");
    disk.CopyMovePath("/f", "/moved", false, true, false, 0);
    EXPECT_FALSE(disk.Has("/f"));
    // Reads through the disk, so it also shows that the caches know the new path after the move.
    EXPECT_EQ(ReadText("/moved"), "data");
}

TEST_F(CorvaneBaseFilesTest, AFolderIsNeverCopiedOrMovedIntoItself)
{
    disk.PutDirectory("/a");
    disk.PutFile("/a/f", "keep me");
    EXPECT_EQ(ThrownCode([&] { disk.CopyMovePath("/a", "/a/b", false, true, false, 0); }), xInvalidDirectory);
    // Not even the target folder "/a/b" was created, so the refusal comes before the first step.
    EXPECT_EQ(disk.PathsUnder("/a"), (std::vector<std::string>{"/a", "/a/f"}));

    // A sibling whose name merely begins the same is fine.
    disk.CopyMovePath("/a", "/ab", false, true, false, 0);
    EXPECT_EQ(disk.PathsUnder("/ab"), (std::vector<std::string>{"/ab", "/ab/f"}));
    EXPECT_FALSE(disk.Has("/a"));
}

TEST_F(CorvaneBaseFilesTest, RelayServerChoicesForUploads)
{
    disk.Disk()->deltaUpdates.value = true;
    disk.Disk()->uploadResume.value = true;
    disk.Global().loginTicket.value = "ticket";
    // Both limits are inclusive: delta updates start at exactly 1048576 bytes (1 MiB) and resumed
    // uploads at exactly 5242880 (5 MiB). One byte less is refused.
    EXPECT_FALSE(disk.ShouldUpdate("/f", 1048575));
    EXPECT_TRUE(disk.ShouldUpdate("/f", 1048576));
    EXPECT_FALSE(disk.ShouldResume("/f", 5242879));
    EXPECT_TRUE(disk.ShouldResume("/f", 5242880));

    disk.Global().loginTicket.value = "";
    EXPECT_FALSE(disk.ShouldUpdate("/f", 1048576));
    disk.Global().loginTicket.value = "ticket";
    // The ticket is back in place and the sizes are large enough, so the refusals below come from
    // the two switches alone.
    disk.Disk()->deltaUpdates.value = false;
    disk.Disk()->uploadResume.value = false;
    EXPECT_FALSE(disk.ShouldUpdate("/f", 1048576));
    EXPECT_FALSE(disk.ShouldResume("/f", 5242880));
}

TEST_F(CorvaneBaseFilesTest, CopyProgressFollowsTheServersPercentageAndStopsWhenCancelled)
{
    ActiveOperation operation(nullptr, CopyFile, "/f");
    operation.SetProgress(0, 200);
    // 25 percent of the total of 200 gives the 50 expected next.
    CorvaneBase::CopyProgress(25, &operation);
    EXPECT_EQ(operation.GetProgress(), 50);
    // A negative percentage carries no progress, so the last value stays instead of falling back.
    CorvaneBase::CopyProgress(-1, &operation);
    EXPECT_EQ(operation.GetProgress(), 50);
    operation.Cancel();
    // The callback has no return value to stop the copy with, so it reports the cancellation by
    // throwing.
    EXPECT_EQ(ThrownCode([&] { CorvaneBase::CopyProgress(30, &operation); }), xOperationAborted);
}
