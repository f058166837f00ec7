// The archive of old versions over an in-memory layout: which changes are archived, the names
// of archived versions and the shared time of a file and its "._" companion, trimming to the
// kept count, and the cleanup of expired versions with "lastarchivetime".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "ThreadTestUtil.h"

using disktest::FakeLayout;
using disktest::TextSupplier;
using disktest::ThrownCode;

namespace {

// The tests run the archive logic on a FakeLayout under a clock they set by hand, so the times
// inside archive names can be written out as exact text. Some ask the decision methods directly
// what would be archived and under which name. Others write, delete or run the cleanup, then look
// at what stands in the layout and which deletions it recorded. Within a test the clock, the
// settings reached through Disk() and the memory of recent archivings carry over from step to
// step, so the steps depend on their order. Each test gets a fresh fixture.
const int64_t kStart = 1300000000;
const int64_t kDay = 86400;

// The disk is declared last, so it is built after the clock and the temporary folder and destroyed
// before them. Keep that order: the disk is configured with the folder, and its archive times
// follow the clock although it is never handed one.
class CorvaneArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { disk.Configure(folder); }

    // The supplier lives on the stack, which is enough because the assertions expect the write to
    // be finished when WriteFile returns. The defaults, run 0 and no job, stand for an ordinary
    // write; a nonzero run matters to the archive flag.
    void WriteText(const char* path, const std::string& data, int runId = 0, BackupJobConfig* job = nullptr)
    {
        TextSupplier supplier(data);
        disk.WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, false, false, nullptr,
                       nullptr, nullptr, runId, job);
    }
    // The result includes the archive folder itself and its subfolders, not just the versions, so
    // expected lists start with "/~VersionArchive".
    std::vector<std::string> Archive() { return disk.PathsUnder("/~VersionArchive"); }

    disktest::SettableClock clock{kStart};
    threadtest::ShortSleeps shortSleeps;
    testutil::TempDir folder;
    FakeLayout disk;
};

}  // namespace

TEST_F(CorvaneArchiveTest, ArchiveNamesAndTheTimeSharedWithTheCompanion)
{
    // Starts as true so that the false expected below must have been written by the call.
    bool shared = true;
    CStr path;
    int64_t time = 0;
    ASSERT_TRUE(disk.GetFileArchivePath("/docs/a.txt", 100, shared, path, time));
    EXPECT_FALSE(shared);
    EXPECT_STREQ(path.GetString(), "/~VersionArchive/docs/ARCHIVE1300000000-a.txt");
    EXPECT_EQ(time, kStart);
    // The following two calls depend on this record. It ties modified time 100 to archive time
    // 1300000000, which makes the same version a repeat and gives the companion a time to share.
    disk.AddRecentArchive("/docs/a.txt", 100, time, shared);

    // The same unchanged version again: nothing to archive.
    EXPECT_FALSE(disk.GetFileArchivePath("/docs/a.txt", 100, shared, path, time));

    // The companion, a little later, gets the file's time.
    clock.Advance(3);
    // The clock stands at 1300000003, yet the name carries 1300000000. The "._" goes in front of
    // ARCHIVE rather than after the time, so the archived companion still has the name of its
    // archived file with "._" before it.
    ASSERT_TRUE(disk.GetFileArchivePath("/docs/._a.txt", 100, shared, path, time));
    EXPECT_TRUE(shared);
    EXPECT_STREQ(path.GetString(), "/~VersionArchive/docs/._ARCHIVE1300000000-a.txt");
    EXPECT_EQ(time, kStart);
    // Recording the companion as shared completes the pair. The next archiving of a.txt therefore
    // takes the current time, 1300000003, instead of joining 1300000000 again.
    disk.AddRecentArchive("/docs/._a.txt", 100, time, shared);

    // A third archiving of either gets a time of its own.
    ASSERT_TRUE(disk.GetFileArchivePath("/docs/a.txt", 200, shared, path, time));
    EXPECT_FALSE(shared);
    EXPECT_STREQ(path.GetString(), "/~VersionArchive/docs/ARCHIVE1300000003-a.txt");

    // A version of modified time 0 is always archived; a file in the root.
    disk.AddRecentArchive("/r.txt", 0, kStart, false);
    // The record just added has the same path and the same modified time 0, which for any other
    // time would count as a repeat. The clock has not moved since the companion, hence 1300000003
    // again.
    ASSERT_TRUE(disk.GetFileArchivePath("/r.txt", 0, shared, path, time));
    EXPECT_STREQ(path.GetString(), "/~VersionArchive/ARCHIVE1300000003-r.txt");

    // Nothing was recorded for b.txt, so the refusal can come only from the archive path, for
    // instance one that does not begin with a slash.
    for (const char* archivePath : {"", "noslash"}) {
        disk.Disk()->archivePath.value = archivePath;
        EXPECT_FALSE(disk.GetFileArchivePath("/docs/b.txt", 5, shared, path, time));
    }
}

TEST_F(CorvaneArchiveTest, OnlyElevenRecentEventsAreRemembered)
{
    bool shared = false;
    CStr path;
    int64_t time = 0;
    disk.AddRecentArchive("/f", 7, kStart, false);
    // Together with "/f" these make eleven records, so "/f" is still known and its unchanged
    // version is refused.
    for (int i = 0; i < 10; ++i) {
        disk.AddRecentArchive(("/other" + std::to_string(i)).c_str(), 1, kStart, false);
    }
    EXPECT_FALSE(disk.GetFileArchivePath("/f", 7, shared, path, time));
    // Counting "/f" this is the twelfth record. It pushes out the oldest, "/f", so the same
    // version at modified time 7 is accepted for archiving once more.
    disk.AddRecentArchive("/eleventh", 1, kStart, false);
    EXPECT_TRUE(disk.GetFileArchivePath("/f", 7, shared, path, time));
}

TEST_F(CorvaneArchiveTest, WhichChangesAreArchived)
{
    // With customArchiveConfig on, the job's own deletion switch and size limit decide instead of
    // the disk's. Its limit is 1 MiB, so the 2 MiB row is refused although the disk alone would
    // take files up to 5000 MiB.
    BackupJobConfig job;
    job.customArchiveConfig.value = true;
    job.archiveConfig.archiveDeleted.value = false;
    job.archiveConfig.maxArchiveSize.value = 1;

    // One row is one call of ShouldArchive. The setting changes the disk's configuration just
    // before the call, size is in bytes, and useJob decides whether the job above is passed at
    // all.
    struct Case {
        const char* name;
        const char* path;
        int runId;
        bool isDelete;
        int64_t size;
        bool useJob;
        std::function<void(BucketConfig*)> setting;
        bool expected;
    } cases[] = {
        {"plain overwrite", "/d/f", 0, false, 10, false, nullptr, true},
        {"inside the archive", "/~VersionArchive/d/ARCHIVE1-f", 0, false, 10, false, nullptr, false},
        {"deletions off", "/d/f", 0, true, 10, false,
         [](BucketConfig* c) { c->archiveConfig.archiveDeleted.value = false; }, false},
        {"updates off", "/d/f", 0, false, 10, false,
         [](BucketConfig* c) { c->archiveConfig.archiveUpdated.value = false; }, false},
        {"flag 1, run 0", "/d/f", 0, false, 10, false, [](BucketConfig* c) { c->archiveFlag.value = 1; }, false},
        {"flag 1, a run", "/d/f", 7, false, 10, false, [](BucketConfig* c) { c->archiveFlag.value = 1; }, true},
        {"flag 2, a run", "/d/f", 7, false, 10, false, [](BucketConfig* c) { c->archiveFlag.value = 2; }, false},
        {"exactly 5000 MiB", "/d/f", 0, false, 5000LL * 1048576, false, nullptr, true},
        {"one byte more", "/d/f", 0, false, 5000LL * 1048576 + 1, false, nullptr, false},
        {"no size limit", "/d/f", 0, false, 9000LL * 1048576, false,
         [](BucketConfig* c) { c->archiveConfig.maxArchiveSize.value = 0; }, true},
        {".DS_Store", "/d/.DS_Store", 0, false, 10, false, nullptr, false},
        {"._.DS_Store", "/d/._.DS_Store", 0, false, 10, false, nullptr, false},
        {"excluded folder", "/tmp/x/f", 0, false, 10, false,
         [](BucketConfig* c) {
             // The exclusion reaches down the tree: "/tmp" also covers "/tmp/x/f", two levels
             // below.
             c->archiveConfig.enableExcludeFolders.value = true;
             c->archiveConfig.archiveExcludeFolders.values.Append("/tmp");
         },
         false},
        {"folder that only begins the same", "/tmpfile", 0, false, 10, false,
         [](BucketConfig* c) {
             // Folders are matched by whole path parts. A bare prefix comparison would wrongly
             // exclude "/tmpfile" here.
             c->archiveConfig.enableExcludeFolders.value = true;
             c->archiveConfig.archiveExcludeFolders.values.Append("/tmp");
         },
         true},
        {"excluded type", "/d/x.tmp", 0, false, 10, false,
         [](BucketConfig* c) {
             c->archiveConfig.enableExcludeTypes.value = true;
             c->archiveConfig.archiveExcludeTypes.values.Append("*.tmp");
         },
         false},
        {"exclusions off", "/d/x.tmp", 0, false, 10, false,
         [](BucketConfig* c) { c->archiveConfig.archiveExcludeTypes.values.Append("*.tmp"); }, true},
        {"job: deletions off", "/d/f", 7, true, 10, true, nullptr, false},
        {"job: its size limit", "/d/f", 7, false, 2 * 1048576, true, nullptr, false},
        {"job: disk's exclusions still apply", "/d/x.tmp", 7, false, 10, true,
         [](BucketConfig* c) {
             // The row is an update of 10 bytes, so neither the job's deletion switch nor its 1
             // MiB limit explains the refusal. It has to come from the disk's list.
             c->archiveConfig.enableExcludeTypes.value = true;
             c->archiveConfig.archiveExcludeTypes.values.Append("*.tmp");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BucketConfig* settings = disk.Disk();
        // The copy is taken before the row changes anything, so it holds the values to go back to.
        BucketConfig saved(*settings, false);
        // Calling an empty std::function throws, so rows that keep the defaults must be skipped
        // here.
        if (c.setting) {
            c.setting(settings);
        }
        EXPECT_EQ(disk.ShouldArchive(c.path, c.runId, c.isDelete, c.size, c.useJob ? &job : nullptr), c.expected);
        // Put the settings back for the next case.
        settings->archiveFlag.value = saved.archiveFlag.value;
        settings->archiveConfig.archiveDeleted.value = saved.archiveConfig.archiveDeleted.value;
        settings->archiveConfig.archiveUpdated.value = saved.archiveConfig.archiveUpdated.value;
        settings->archiveConfig.maxArchiveSize.value = saved.archiveConfig.maxArchiveSize.value;
        // The exclusions are switched off and emptied rather than copied back, which fits a
        // configuration that starts without them. A new row that changes a setting not listed in
        // this block would leak into the rows after it, so add that setting here as well.
        settings->archiveConfig.enableExcludeFolders.value = false;
        settings->archiveConfig.enableExcludeTypes.value = false;
        settings->archiveConfig.archiveExcludeFolders.values.Clear(true);
        settings->archiveConfig.archiveExcludeTypes.values.Clear(true);
    }
}

TEST_F(CorvaneArchiveTest, OverwritesAndDeletionsKeepTheOldVersion)
{
    disk.PutDirectory("/docs");
    // The modified time, 1299999950, differs from every archive time below. This shows that the
    // archived name carries the moment of archiving and not the age of the content.
    disk.PutFile("/docs/a.txt", "version 1", kStart - 50);
    clock.Advance(10);
    WriteText("/docs/a.txt", "version 2");
    // The folder "docs" inside the archive was not put there by the test; archiving the first
    // version created it.
    EXPECT_EQ(Archive(), (std::vector<std::string>{"/~VersionArchive", "/~VersionArchive/docs",
                                                   "/~VersionArchive/docs/ARCHIVE1300000010-a.txt"}));
    EXPECT_EQ(disk.Data("/~VersionArchive/docs/ARCHIVE1300000010-a.txt"), "version 1");

    clock.Advance(10);
    disk.Delete("/docs/a.txt", 0, nullptr);
    EXPECT_EQ(disk.Data("/~VersionArchive/docs/ARCHIVE1300000020-a.txt"), "version 2");

    // With flag 1 only runs archive.
    disk.Disk()->archiveFlag.value = 1;
    disk.PutFile("/docs/b.txt", "b1", kStart);
    clock.Advance(10);
    WriteText("/docs/b.txt", "b2", 0);
    EXPECT_FALSE(disk.Has("/~VersionArchive/docs/ARCHIVE1300000030-b.txt"));
    clock.Advance(10);
    // A write archives only the version it replaces. That is "b2" here; "b1" was replaced by the
    // run 0 write before it and is kept nowhere.
    WriteText("/docs/b.txt", "b3", 12345);
    EXPECT_EQ(disk.Data("/~VersionArchive/docs/ARCHIVE1300000040-b.txt"), "b2");
}

TEST_F(CorvaneArchiveTest, TrimmingKeepsTheNewestVersions)
{
    disk.Disk()->archiveConfig.maxArchiveCount.value = 2;
    disk.PutDirectory("/d");
    disk.PutFile("/d/f", "v1", kStart - 5);
    disk.PutFile("/d/g", "other", kStart - 5);
    // The writes archive v1 at 1300000100, v2 at 1300000200 and v3 at 1300000300, while v4 stays
    // the live file. With two versions allowed, the third archiving removes v1.
    for (int version = 2; version <= 4; ++version) {
        clock.Advance(100);
        WriteText("/d/f", "v" + std::to_string(version));
    }
    clock.Advance(100);
    // The count is kept per original file: archiving a version of g in the same folder costs f
    // neither of its two.
    WriteText("/d/g", "other 2");
    EXPECT_EQ(Archive(), (std::vector<std::string>{
                             "/~VersionArchive", "/~VersionArchive/d", "/~VersionArchive/d/ARCHIVE1300000200-f",
                             "/~VersionArchive/d/ARCHIVE1300000300-f", "/~VersionArchive/d/ARCHIVE1300000400-g"}));
    EXPECT_EQ(disk.Data("/~VersionArchive/d/ARCHIVE1300000300-f"), "v3");
    EXPECT_EQ(disk.trimFailures, std::vector<std::string>{});
}

TEST_F(CorvaneArchiveTest, ListingFilterAndOrder)
{
    DirectoryList listing;
    for (const char* path : {"/A/ARCHIVE0000000005-b", "/A/sub", "/A/ARCHIVE0000000001-a", "/A/.DS_Store",
                             "/A/ARCHIVE0000000009-a", "/A/._ARCHIVE0000000003-a", "/A/plain", "/A/Asub"}) {
        // Only "/A/sub" and "/A/Asub" contain "sub", so exactly those two become directories.
        bool isDirectory = strstr(path, "sub") != nullptr;
        listing.AddEntry(path, isDirectory, 0, 0, 0);
    }
    // Eight entries go in and six come out: ".DS_Store" and "plain" are dropped because they are
    // not archived versions. Versions of one name stand together, newest first (9 before 1 for a),
    // and the folders follow after all versions.
    disk.FilterAndSortArchiveListing(&listing, "/A");
    std::vector<std::string> order;
    for (DirectoryEntry* entry = listing.GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        order.push_back(entry->GetPath());
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"/A/._ARCHIVE0000000003-a", "/A/ARCHIVE0000000009-a", "/A/ARCHIVE0000000001-a",
                                        "/A/ARCHIVE0000000005-b", "/A/Asub", "/A/sub"}));
}

TEST_F(CorvaneArchiveTest, CleanupByAge)
{
    // Archived versions with their archive times (days before now).
    struct Version {
        // A printf format whose %010ld is filled with the archive time, computed from daysOld.
        const char* path;
        int daysOld;
    } versions[] = {
        {"/~VersionArchive/d/ARCHIVE%010ld-f", 200}, {"/~VersionArchive/d/ARCHIVE%010ld-f", 100},
        {"/~VersionArchive/d/ARCHIVE%010ld-f", 10},  {"/~VersionArchive/d/ARCHIVE%010ld-g", 300},
        {"/~VersionArchive/d/ARCHIVE%010ld-g", 120}, {"/~VersionArchive/old/ARCHIVE%010ld-h", 400},
    };
    // A thousand days after kStart, so even the oldest version, 400 days back, gets a positive
    // ten-digit time.
    const int64_t now = kStart + 1000 * kDay;
    clock.Set(now);
    disk.PutDirectory("/~VersionArchive");
    disk.PutDirectory("/~VersionArchive/d");
    disk.PutDirectory("/~VersionArchive/old");
    disk.PutDirectory("/~VersionArchive/empty");
    std::vector<std::string> names;
    for (const Version& version : versions) {
        char name[128];
        snprintf(name, sizeof(name), version.path, static_cast<long>(now - version.daysOld * kDay));
        // Every file gets the modified time now, so by that measure none would be old. The cleanup
        // can learn the ages only from the names.
        disk.PutFile(name, "x", now);
        // Keeps the order of the versions table, so names[i] is the path of versions[i] in the
        // checks below.
        names.push_back(name);
    }
    disk.Disk()->archiveCleanupConfig.minArchiveCount.value = 1;
    // Zero means no upper count, not that no version may stay, so age and the minimum alone decide
    // in this test.
    disk.Disk()->archiveConfig.maxArchiveCount.value = 0;

    // A negative age other than -1 does nothing at all.
    disk.RunArchiveCleanup(-2);
    EXPECT_EQ(disk.GetLastArchiveCleanupTime(), 0);
    EXPECT_EQ(disk.deletedFiles.size(), 0u);

    // Moves the clock so that the recorded cleanup time must be that of this run.
    clock.Advance(5);
    disk.RunArchiveCleanup(-1);  // the configured 95 days
    EXPECT_EQ(disk.GetLastArchiveCleanupTime(), now + 5);
    // f keeps its newest (10 days) and loses the two older; g keeps its newest although it is
    // old (minArchiveCount 1); h alone in its folder stays; the empty folder goes.
    EXPECT_EQ(disk.deletedFiles, (std::vector<std::string>{names[1], names[0], names[3]}));
    EXPECT_EQ(disk.deletedDirectories, (std::vector<std::string>{"/~VersionArchive/empty"}));
    // At 400 days this is the oldest version of all, but it is the only one of h, and the minimum
    // of one protects it.
    EXPECT_TRUE(disk.Has(names[5]));

    // Without a minimum the old ones go, and their folder with them.
    disk.Disk()->archiveCleanupConfig.minArchiveCount.value = 0;
    // The records grow across runs; without clearing them the next checks would also see the
    // deletions of the first run.
    disk.deletedFiles.clear();
    disk.deletedDirectories.clear();
    disk.RunArchiveCleanup(30);
    // The first run left names[2], names[4] and names[5], which are 10, 120 and 400 days old. At a
    // limit of 30 days only names[2] remains.
    EXPECT_EQ(disk.deletedFiles, (std::vector<std::string>{names[4], names[5]}));
    EXPECT_EQ(disk.deletedDirectories, (std::vector<std::string>{"/~VersionArchive/old"}));
    EXPECT_TRUE(disk.Has(names[2]));
    EXPECT_TRUE(disk.Has("/~VersionArchive"));
}

TEST_F(CorvaneArchiveTest, CleanupByCount)
{
    disk.PutDirectory("/~VersionArchive");
    for (int i = 1; i <= 4; ++i) {
        char name[128];
        // The times run from 1299999999 down to 1299999996, so the file written last is the oldest
        // version.
        snprintf(name, sizeof(name), "/~VersionArchive/ARCHIVE%010ld-f", static_cast<long>(kStart - i));
        disk.PutFile(name, "x");
    }
    disk.Disk()->archiveConfig.maxArchiveCount.value = 3;
    // The versions are only seconds old, far from 365 days, so age removes none. Four against a
    // limit of three leaves one too many, and the oldest goes.
    disk.RunArchiveCleanup(365);
    EXPECT_EQ(disk.deletedFiles, (std::vector<std::string>{"/~VersionArchive/ARCHIVE1299999996-f"}));
}

TEST_F(CorvaneArchiveTest, CleanupWithoutAnArchiveFolderTouchesNothing)
{
    // These two are bait: an empty folder and a file named like a very old version, both outside
    // any archive. A cleanup that took the root for the archive would remove them.
    disk.PutDirectory("/empty user folder");
    disk.PutFile("/ARCHIVE0000000001-looks archived", "user data");
    disk.Disk()->archivePath.value = "";
    // Age 0 is the strictest choice, so age would spare nothing that the cleanup mistook for an
    // archived version.
    disk.RunArchiveCleanup(0);
    EXPECT_TRUE(disk.Has("/empty user folder"));
    EXPECT_TRUE(disk.Has("/ARCHIVE0000000001-looks archived"));
    // The run still counts as done and its time is recorded, unlike the run with age -2 in
    // CleanupByAge, which left the time at 0.
    EXPECT_EQ(disk.GetLastArchiveCleanupTime(), kStart);
}
