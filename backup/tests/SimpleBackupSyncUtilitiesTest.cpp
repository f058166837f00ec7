// The routines shared by backup and sync: path order and the comparators, the hard
// exclusions, the time comparison, the remote folder with its parents on a real 2.0-layout
// disk, and the upload data source over a real local file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "BackupThreadSearchData.h"
#include "CVException.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FileSnapshotManager.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "SimpleBackupSyncUtilities.h"

namespace {

using disktest::AdvTestDisk;
using disktest::ThrownCode;
typedef SimpleBackupSyncUtilities Utilities;

// Reduces a comparator's result to -1, 0 or 1, so the table can state an order without fixing the
// size of the number. A result of 7 and a result of 1 both count as "after".
int Sign(int value)
{
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Path order

TEST(SimpleBackupSyncUtilitiesTest, DircmpnOrdersByComponentsAndNormalisesSeparatorsAndUnicode)
{
    // A negative n compares the strings in full, while zero or more limits the comparison to that
    // many bytes. The expected value is the sign for a against b.
    struct Row {
        const char* a;
        const char* b;
        int n;
        int expected;
    };
    // The limit can cut a component in two. For "/a/b" and "/a/bc/d", n = 4 leaves "/a/b" on both
    // sides and gives 0, while n = 5 lets the "c" in and the shorter name comes first.
    const Row rows[] = {
        {"/a", "/a/b", -1, -1},
        {"/a/b", "/a/b/c", -1, -1},
        {"/a/b/c", "/a/c", -1, -1},
        {"/a/c", "/a/b/c", -1, 1},
        {"/a/b", "/a//b/", -1, 0},
        {"a/b", "///a/b", -1, 0},
        {"", "/", -1, 0},
        {"", "/a", -1, -1},
        // By characters "/a-b" sorts before "/a/b"; by components the folder "a" comes first.
        {"/a/b", "/a-b", -1, -1},
        {"/a/z/z", "/a b", -1, -1},
        // Only the first n bytes count.
        {"/a/b", "/a/bc/d", 4, 0},
        {"/a/b", "/a/bc/d", 5, -1},
        {"/a/b", "/a/bc/d", -1, -1},
        {"/x", "/y", 0, 0},
        {"/x/1", "/x/2", 3, 0},
        // Canonically equivalent names are equal (precomposed and decomposed e acute).
        {"/caf\xc3\xa9/x", "/cafe\xcc\x81/x", -1, 0},
        {"/caf\xc3\xa9/x", "/cafe\xcc\x81/y", -1, -1},
        // Letter case counts.
        {"/A", "/a", -1, -1},
        // Names that are not UTF-8 compare byte for byte, never as some other name.
        {"/caf\xe9", "/caf\xe9", -1, 0},
        {"/caf\xe9", "/caf\xc3\xa9", -1, 1},
        {"/d/\xff\xfe", "/d/\xff\xfe/x", -1, -1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Sign(Utilities::dircmpn(row.a, row.b, row.n)), row.expected)
            << row.a << " vs " << row.b << " n=" << row.n;
        // Swapping the arguments must flip the sign, and equal paths must stay equal, or a sort
        // using this order would depend on how the items were first arranged. Rows with a byte
        // limit are checked in one direction.
        if (row.n < 0) {
            EXPECT_EQ(Sign(Utilities::dircmpn(row.b, row.a, row.n)), -row.expected) << row.b << " vs " << row.a;
        }
    }
}

// Sorting a list of remote folders keeps every folder's subfolders right after it, which the
// merge with a remote listing depends on.
TEST(SimpleBackupSyncUtilitiesTest, SortingBackupFilesPutsFoldersFirstThenRemoteFolderThenName)
{
    BackupThreadSearchData list(nullptr, false);
    struct Row {
        const char* remote;
        const char* name;
        bool isDirectory;
    };
    const Row rows[] = {
        {"/B/a-b", "f", false}, {"/B/a", "z", false},     {"/B/a/b", "f", false}, {"/B/a", "sub", true},
        {"/B/a b", "f", false}, {"/B/a", "a", false},     {"/B", "top", false},   {"/B/a", "cafe\xcc\x81", false},
        {"/B/a", "A", false},   {"/B/a/b/c", "f", false},
    };
    for (const Row& row : rows) {
        // The local folder, size and times are the same for every row, so the order can come only
        // from the remote folder, the name and the directory flag.
        ASSERT_NE(list.AddFile("/l", row.remote, row.name, 1, 0, 0, FileStatusUnknown, SyncDirectionUpload, false,
                               row.isDirectory),
                  nullptr);
    }
    // The sort changes the order of the linked list itself, so the result is read by starting
    // again at GetFirst and following m_Next[0].
    list.files.LargeSort(&Utilities::BackupFileCompare5);
    std::vector<std::string> order;
    for (BackupFile* file = list.files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
        order.push_back(std::string(file->remotePath) + ":" + file->filename);
    }
    // The directory flag outranks the path: "sub" leads although its folder "/B/a" sorts after
    // "/B". Among the files, "/B/a" is followed by "/B/a/b" and "/B/a/b/c" before "/B/a b" and
    // "/B/a-b", and within "/B/a" capital "A" comes before "a".
    const std::vector<std::string> expected = {
        "/B/a:sub", "/B:top",   "/B/a:A",     "/B/a:a",   "/B/a:cafe\xcc\x81",
        "/B/a:z",   "/B/a/b:f", "/B/a/b/c:f", "/B/a b:f", "/B/a-b:f",
    };
    EXPECT_EQ(order, expected);

    // A precomposed name equals its decomposed form even in different folder strings.
    BackupFile* x =
        list.AddFile("/l", "/B/caf\xc3\xa9", "n", 1, 0, 0, FileStatusUnknown, SyncDirectionUpload, false, false);
    BackupFile* y =
        list.AddFile("/l", "/B/cafe\xcc\x81", "n", 1, 0, 0, FileStatusUnknown, SyncDirectionUpload, false, false);
    // The two stored folders must differ here, or the next check would pass without testing the
    // comparison of the two Unicode forms.
    ASSERT_NE(x->remotePath, y->remotePath);
    // The comparator receives pointers to the list's file pointers, hence the extra address
    // operator.
    EXPECT_EQ(Utilities::BackupFileCompare5(&x, &y), 0);
}

// The directory flag works the other way round here than in BackupFileCompare5: files come before
// folders. Code that walks a sorted listing beside a sorted file list can't assume the same order
// for both.
TEST(SimpleBackupSyncUtilitiesTest, ListingOrderPutsFilesFirstThenPaths)
{
    DirectoryList listing;
    listing.AddEntry("/d/b", true, 0, 0, 0);
    listing.AddEntry("/d/b.txt", false, 1, 0, 0);
    listing.AddEntry("/d/a", true, 0, 0, 0);
    listing.AddEntry("/d/B.txt", false, 1, 0, 0);
    listing.AddEntry("/d/a.txt", false, 1, 0, 0);
    listing.LargeSort(&Utilities::DirectoryEntryCompareLarge);
    std::string order;
    for (DirectoryEntry* entry = listing.GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        order += std::string(entry->GetPath()) + (entry->isDirectory ? "/ " : " ");
    }
    EXPECT_EQ(order, "/d/B.txt /d/a.txt /d/b.txt /d/a/ /d/b/ ");

    // The composed letter takes two bytes and the decomposed one three, so a byte comparison would
    // call these names different. DirectoryEntryCompare takes the entries directly, unlike the
    // variant passed to LargeSort.
    DirectoryEntry composed("/d/caf\xc3\xa9", false, 1, 0, 0);
    DirectoryEntry decomposed("/d/cafe\xcc\x81", false, 1, 0, 0);
    EXPECT_EQ(Utilities::DirectoryEntryCompare(&composed, &decomposed), 0);
}

// ---------------------------------------------------------------------------------------------
// Hard exclusions

TEST(SimpleBackupSyncUtilitiesTest, HardExclusionsStopResourceForksHugeFilesTheCacheAndRestores)
{
    testutil::CleanDebugSink cleanSink;
    GlobalConfig settings;
    settings.cacheDirectory.value = "/var/cache/corvane/";
    // The expected value is the return of CheckHardExclusions, where true keeps the file in the
    // backup. The check may also rewrite the file's status, so statusAfter is part of the
    // contract.
    struct Row {
        const char* localPath;
        const char* name;
        int64_t size;
        FileStatus status;
        bool expected;
        FileStatus statusAfter;
    };
    // The size limit is inclusive: 5 * 1024 * 1024 * 1024 = 5368709120 bytes pass and one byte
    // more is refused. Files refused for size or for lying in the cache become FileStatusExisting,
    // whereas resource forks and unfinished restores keep the status they had.
    const Row rows[] = {
        {"/home/u", "fork", 1, FileStatusResourceFork, false, FileStatusResourceFork},
        {"/home/u", "exact.iso", 5368709120LL, FileStatusUnknown, true, FileStatusUnknown},
        {"/home/u", "big.iso", 5368709121LL, FileStatusUnknown, false, FileStatusExisting},
        {"/home/u", "big-new.iso", 5368709121LL, FileStatusNew, false, FileStatusExisting},
        // The cache folder, whether the setting ends in "/" or not, in any letter case, and
        // below it (the disks' caches live in subfolders).
        {"/var/cache/corvane", "cache.db", 1, FileStatusNew, false, FileStatusExisting},
        {"/var/cache/corvane/", "cache.db", 1, FileStatusNew, false, FileStatusExisting},
        {"/VAR/Cache/corvane", "cache.db", 1, FileStatusNew, false, FileStatusExisting},
        {"/var/cache/corvane/advbucket", "cf-1.tmp", 1, FileStatusNew, false, FileStatusExisting},
        {"/var/cache/corvane2", "x", 1, FileStatusNew, true, FileStatusNew},
        {"/var/cache", "corvane", 1, FileStatusNew, true, FileStatusNew},
        // A file a restore is still writing: only the suffix at the very end.
        {"/home/u", "x.$$$restoring$$$", 1, FileStatusNew, false, FileStatusNew},
        {"/home/u", "x.$$$restoring$$$.txt", 1, FileStatusNew, true, FileStatusNew},
        {"/home/u", "x.$$$restoring$$$.$$$restoring$$$", 1, FileStatusNew, false, FileStatusNew},
        {"/home/u", "x.$$$restoring$$", 1, FileStatusNew, true, FileStatusNew},
        {"/home/u", "plain.txt", 0, FileStatusModified, true, FileStatusModified},
    };
    BackupThreadSearchData list(nullptr, false);
    for (const Row& row : rows) {
        // Each row needs a new file, because the check can overwrite fileStatus and a reused one
        // would carry the result of the row before.
        BackupFile* file =
            list.AddFile(row.localPath, "/B", row.name, row.size, 0, 0, row.status, SyncDirectionUpload, false, false);
        EXPECT_EQ(Utilities::CheckHardExclusions(file, &settings), row.expected) << row.localPath << " " << row.name;
        EXPECT_EQ(file->fileStatus, row.statusAfter) << row.localPath << " " << row.name;
    }

    settings.cacheDirectory.value = "/var/cache/corvane";
    // The table ran with a trailing "/" in the setting. This repeats the basic case without it, so
    // a match can't depend on how the folder was typed.
    BackupFile* file =
        list.AddFile("/var/cache/corvane", "/B", "cache.db", 1, 0, 0, FileStatusNew, SyncDirectionUpload, false, false);
    EXPECT_FALSE(Utilities::CheckHardExclusions(file, &settings));

    // A cache in the root folder keeps only the root's own files out, not the whole tree.
    settings.cacheDirectory.value = "/";
    file = list.AddFile("/home/u", "/B", "kept.txt", 1, 0, 0, FileStatusNew, SyncDirectionUpload, false, false);
    EXPECT_TRUE(Utilities::CheckHardExclusions(file, &settings));
    settings.cacheDirectory.value = "";
    EXPECT_TRUE(Utilities::CheckHardExclusions(file, &settings));
}

TEST(SimpleBackupSyncUtilitiesTest, HugeFileIsReportedAsAWarning)
{
    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;
    // The monitor is registered globally by pointer while the sink is a local, so it has to be
    // taken out again before this function returns.
    SetDebugMonitorApp(&sink);
    GlobalConfig settings;
    BackupThreadSearchData list(nullptr, false);
    BackupFile* file =
        list.AddFile("/home/u", "/B", "big.iso", 6000000000LL, 0, 0, FileStatusNew, SyncDirectionUpload, false, false);
    EXPECT_FALSE(Utilities::CheckHardExclusions(file, &settings));
    // This comes before the first ASSERT, which leaves the function on failure. Placed later, it
    // could be skipped, and the global pointer would outlive the sink.
    SetDebugMonitorApp(nullptr);
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0].type, ExceptionWarning);
    EXPECT_EQ(sink.reports[0].code, 49);
    // The message gives the bare file name without its folder, and the refusal is reported once as
    // a warning, not thrown as an exception.
    EXPECT_EQ(sink.reports[0].text, "Backup: File exceeds maximum size (5GB): big.iso");
}

// ---------------------------------------------------------------------------------------------
// Time comparison

TEST(SimpleBackupSyncUtilitiesTest, LocalTimeForgivesWholeHourShiftsUpToTwelve)
{
    const int64_t t = 1700000000;
    struct Row {
        int64_t local;
        int64_t remote;
        bool ignore;
        bool expected;
    };
    // With ignore set, a local time that is later by whole hours doesn't count, up to 12 * 3600 =
    // 43200 seconds. So +7200 is forgiven, +7201 is not, and +46800 (13 hours) is later again. An
    // earlier local time is not later in either mode. The LLONG rows have differences that don't
    // fit in 64 bits, so a plain signed subtraction can't decide them.
    const Row rows[] = {
        {t, t, true, false},
        {t, t, false, false},
        {t + 1, t, true, true},
        {t - 1, t, true, false},
        {t + 3600, t, true, false},
        {t + 7200, t, true, false},
        {t + 7200, t, false, true},
        {t + 7201, t, true, true},
        {t + 43200, t, true, false},
        {t + 46800, t, true, true},
        {t - 7200, t, true, false},
        {t - 43200, t, true, false},
        {t - 46800, t, true, false},
        {t - 7201, t, true, false},
        {LLONG_MAX, LLONG_MIN, true, true},
        {LLONG_MIN, LLONG_MAX, true, false},
        {LLONG_MAX, -1, false, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utilities::IsLocalTimeLater(row.local, row.remote, row.ignore), row.expected)
            << row.local - t << " ignore=" << row.ignore;
    }
}

// ---------------------------------------------------------------------------------------------
// Remote folder with its parents

// The disk's retry pauses go through the thread sleep, which the tests shorten.
void ShortSleep(unsigned int)
{
    // The requested pause is ignored and replaced by one millisecond, so retry loops still give up
    // the processor but the tests don't wait for real delays.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The in-memory store whose chosen write is carried out and then fails as if its answer never
// came back.
class LostAnswerStore : public MemoryStorageRequest {
public:
    int loseAnswerAt = -1;  // index among the writes and deletes; -1: none

    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback source, void* context,
                      bool wantModifiedTime, const char* headers, CStr* etag) override
    {
        // The number is taken before the base class runs, so a call that throws in there still
        // uses up its index and later calls keep their places.
        const int index = m_Calls++;
        const int64_t result =
            MemoryStorageRequest::WriteFile(path, length, source, context, wantModifiedTime, headers, etag);
        // This throws only after the base class has stored the data. The caller sees a failure
        // although the change is in the store, which is the state a retry has to cope with.
        LoseAnswer(index);
        return result;
    }
    void DeleteFile(const char* path) override
    {
        const int index = m_Calls++;
        MemoryStorageRequest::DeleteFile(path);
        LoseAnswer(index);
    }
    // Indexes count from the last reset, so it must follow any setup writes for loseAnswerAt to
    // point into the operation under test.
    void ResetCount() { m_Calls = 0; }
    int ChangeCount() const { return m_Calls; }

private:
    void LoseAnswer(int index)
    {
        // Equality makes exactly one change fail. If the disk repeats the write, the repeat has
        // the next index and its answer arrives.
        if (index == loseAnswerAt) {
            CV_THROW(xRecvDisconnected, "answer lost by the test");
        }
    }
    int m_Calls = 0;
};

class CreateDirectoryRecursiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The setter returns the function that was active before, which TearDown puts back so that
        // the short pause doesn't leak into other tests.
        previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep);
        OpenDisk();
    }
    void TearDown() override
    {
        // The hook may refer to locals of a test body that has already ended, so it is cleared
        // before destroying the disk could reach the store.
        store.beforeOperation = nullptr;
        disk.reset();
        SetThreadSleepFunctionForTesting(previousSleep);
    }
    void OpenDisk()
    {
        disk.reset();
        // Every opening gets an empty folder, so the new disk can't answer from what an earlier
        // one left there and has to learn the tree from the store. The old folders stay in the
        // vector until the fixture is destroyed.
        folders.emplace_back(new testutil::TempDir());
        disk.reset(new AdvTestDisk(&store));
        disk->Disk()->archiveFlag.value = 0;
        disk->Configure(folders.back()->Path());
        // An empty function replaces the connection check, so the outcome after an injected
        // failure doesn't depend on the network of the machine running the tests.
        disk->SetConnectionFailureCheckForTesting([] {});
    }
    bool IsFolder(const char* path)
    {
        // The caller owns the returned entry. A null result means that nothing was found, and both
        // that and a plain file give false.
        std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(path));
        return entry != nullptr && entry->isDirectory;
    }

    ThreadSleepFunction previousSleep = nullptr;
    // Declared before the disk, which holds a pointer to it. Members are destroyed in reverse
    // order, so the store outlives the disk.
    LostAnswerStore store;
    std::vector<std::unique_ptr<testutil::TempDir>> folders;
    std::unique_ptr<AdvTestDisk> disk;
};

TEST_F(CreateDirectoryRecursiveTest, BuildsMissingParentsBelowTheBackupBase)
{
    disk->CreateDirectory("/B", 0);
    // Only "/B" exists at this point, so three levels have to be made. The remote "home-u" has no
    // counterpart of that name in the local path, which shows that parents are created even where
    // the names differ.
    Utilities::CreateDirectoryRecursive(disk.get(), "/home/u/docs", "/B/host/home-u/docs", 0);
    EXPECT_TRUE(IsFolder("/B/host"));
    EXPECT_TRUE(IsFolder("/B/host/home-u"));
    EXPECT_TRUE(IsFolder("/B/host/home-u/docs"));

    // Matching names are made level by level; nothing is made from the local side above.
    Utilities::CreateDirectoryRecursive(disk.get(), "/data/u/docs/2024", "/B/other/u/docs/2024", 0);
    EXPECT_TRUE(IsFolder("/B/other/u/docs/2024"));
    EXPECT_FALSE(IsFolder("/data"));

    // An existing folder is left as it is; a second call changes nothing.
    Utilities::CreateDirectoryRecursive(disk.get(), "/home/u/docs", "/B/host/home-u/docs", 0);
    EXPECT_TRUE(IsFolder("/B/host/home-u/docs"));

    // A fresh disk object sees the same tree.
    OpenDisk();
    EXPECT_TRUE(IsFolder("/B/host/home-u/docs"));
    EXPECT_TRUE(IsFolder("/B/other/u/docs/2024"));

    std::string message;
    EXPECT_EQ(
        ThrownCode([&] { Utilities::CreateDirectoryRecursive(disk.get(), "/home/u", "no-separator", 0); }, &message),
        xInvalidDirectory);
    EXPECT_EQ(message, "Path separator not found in \"no-separator\"");
}

// Whichever storage call fails -- refused, or the storage gone from then on -- the failure
// reaches the caller; a write carried out whose answer is lost ends in a failure or in the
// complete tree. Nothing else on the disk changes, and the caller's retry with the storage
// working completes the tree.
TEST_F(CreateDirectoryRecursiveTest, EveryStorageFailureIsPassedOnAndARetryCompletes)
{
    disk->CreateDirectory("/B", 0);
    disk->CreateDirectory("/B/kept", 0);
    // Taken after "/B" and "/B/kept" exist, so every failure case below starts from the same state
    // with the target tree still absent.
    const auto before = store.Snapshot();
    int calls = 0;
    store.beforeOperation = [&](const std::string&, const std::string&) { ++calls; };
    // A trial run without failures measures how many storage calls and how many changes the
    // operation makes. Those two totals set the range of the loops below.
    store.ResetCount();
    Utilities::CreateDirectoryRecursive(disk.get(), "/home/u/docs", "/B/host/u/docs", 0);
    store.beforeOperation = nullptr;
    const int writes = store.ChangeCount();
    // Three folders are missing, so fewer than three calls or changes would mean that the loops
    // below skip part of the work.
    ASSERT_GE(calls, 3);
    ASSERT_GE(writes, 3);

    enum Event { Refused, AnswerLost, StorageGone };
    for (Event event : {Refused, AnswerLost, StorageGone}) {
        // A lost answer is indexed among writes and deletes, the other events among all storage
        // calls, so each event needs its own upper bound.
        const int cases = event == AnswerLost ? writes : calls;
        for (int failAt = 0; failAt < cases; ++failAt) {
            SCOPED_TRACE("event " + std::to_string(event) + " at storage call " + std::to_string(failAt));
            // The store is put back first and the disk opened afterwards. A disk kept from the
            // previous case could still remember folders that the restored store no longer has.
            store.Restore(before);
            OpenDisk();
            store.ResetCount();
            int index = 0;
            store.beforeOperation = [&](const std::string& operation, const std::string& name) {
                const int current = index++;
                // With failAt = 2, calls 0 and 1 go through and call 2 throws. For Refused, call 3
                // works again; for StorageGone it and all later ones throw too.
                if (current == failAt || (event == StorageGone && current > failAt)) {
                    throw CVException(xRecvDisconnected, __FILE__, __LINE__, "", "xRecvDisconnected", nullptr,
                                      ("refused " + operation + " " + name).c_str());
                }
            };
            if (event == AnswerLost) {
                store.beforeOperation = nullptr;
                store.loseAnswerAt = failAt;
            }
            const int code = ThrownCode(
                [&] { Utilities::CreateDirectoryRecursive(disk.get(), "/home/u/docs", "/B/host/u/docs", 0); });
            // Both kinds of failure are switched off before the retry, which must run against
            // working storage. An exception from it would fail the test.
            store.beforeOperation = nullptr;
            store.loseAnswerAt = -1;
            if (event == AnswerLost) {
                // The disk may try a write again itself; a success must then be complete.
                if (code == 0) {
                    EXPECT_TRUE(IsFolder("/B/host/u/docs"));
                }
            } else {
                EXPECT_NE(code, 0);
            }
            Utilities::CreateDirectoryRecursive(disk.get(), "/home/u/docs", "/B/host/u/docs", 0);
            // The checks use a newly opened disk, so they show what reached the store and not what
            // the disk object that ran the retry remembers.
            OpenDisk();
            EXPECT_TRUE(IsFolder("/B/host/u/docs"));
            EXPECT_TRUE(IsFolder("/B/kept"));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Upload data source

class BackupFileDataTest : public ::testing::Test {
protected:
    void SetUp() override { previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep); }
    void TearDown() override { SetThreadSleepFunctionForTesting(previousSleep); }

    std::string MakeFile(const std::string& name, size_t size)
    {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // The i / 7 term stretches the pattern's period from 256 bytes to 1792. That doesn't
            // divide 65536, so neighbouring full buffers differ and a repeated or swapped piece
            // shows up in the comparison.
            content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
        }
        // EXPECT is used because the ASSERT macros return without a value and can't be used in a
        // function that returns a string.
        EXPECT_TRUE(testutil::WriteFile(folder / name, content));
        return content;
    }

    ThreadSleepFunction previousSleep = nullptr;
    testutil::TempDir folder;
    FileSnapshotManager reader;
    // Each list gets a pointer to this flag, so a test can cancel a running read from outside by
    // changing it.
    std::atomic<AbortOperationReason> abortReason{AbortReasonNone};
};

TEST_F(BackupFileDataTest, ReadsTheWholeFileAndCountsProgress)
{
    // The size is not a multiple of the 65536-byte buffer, so the end of the file falls inside a
    // buffer.
    const std::string content = MakeFile("data.bin", 300001);
    BackupThreadSearchData list(&abortReason, true);
    list.reader = &reader;
    list.openFile = reader.OpenUTF8((folder / "data.bin").c_str(), true);
    ASSERT_NE(list.openFile, nullptr);
    list.progress = 1000;  // earlier files of the run

    std::string read;
    char buffer[65536];
    // Starting at -1 shows that the final call really sets the length to 0 and doesn't just leave
    // it alone.
    int length = -1;
    while (Utilities::GetBackupFileData(buffer, &length, sizeof(buffer), &list)) {
        // A true return promises data. True with a length of 0 would leave this loop without
        // progress.
        ASSERT_GT(length, 0);
        read.append(buffer, length);
    }
    EXPECT_EQ(length, 0);
    EXPECT_EQ(read, content);
    EXPECT_EQ(list.progress, 1000 + 300001);
    // Two counters run side by side: progress continues from the earlier total to 301001, while
    // attemptBytes holds just the bytes read for this file.
    EXPECT_EQ(list.attemptBytes, 300001);
    reader.CloseFile(list.openFile);
}

TEST_F(BackupFileDataTest, StopsWithOperationAbortedOnceTheReasonIsSet)
{
    MakeFile("data.bin", 1000);
    BackupThreadSearchData list(&abortReason, true);
    list.reader = &reader;
    list.openFile = reader.OpenUTF8((folder / "data.bin").c_str(), true);
    char buffer[100];
    int length = 0;
    // The first read takes 100 of 1000 bytes, so 900 remain and the next call can't stop merely
    // because the file has ended.
    ASSERT_TRUE(Utilities::GetBackupFileData(buffer, &length, sizeof(buffer), &list));
    abortReason = AbortReasonConnectionLost;
    EXPECT_EQ(ThrownCode([&] { Utilities::GetBackupFileData(buffer, &length, sizeof(buffer), &list); }),
              xOperationAborted);
    // The aborted call adds nothing: progress stays at the 100 bytes of the first read.
    EXPECT_EQ(list.progress, 100);
    reader.CloseFile(list.openFile);
}

// A read failure must not look like the end of the file: the upload would store a shortened
// file as if it were complete.
TEST_F(BackupFileDataTest, ReadFailureIsAnErrorNotTheEnd)
{
    // A directory gives a handle that opens but can't be read, so the failure falls in the read
    // itself. Removing read permission would fail earlier, at the open, and not at all for root.
    ASSERT_EQ(mkdir((folder / "not-a-file").c_str(), 0700), 0);
    BackupThreadSearchData list(&abortReason, true);
    list.reader = &reader;
    list.openFile = reader.OpenUTF8((folder / "not-a-file").c_str(), true);  // reading it fails (EISDIR)
    ASSERT_NE(list.openFile, nullptr);
    char buffer[100];
    int length = 0;
    EXPECT_EQ(ThrownCode([&] { Utilities::GetBackupFileData(buffer, &length, sizeof(buffer), &list); }),
              xFileReadFailed);
    reader.CloseFile(list.openFile);
}

// The source feeds a real upload to a disk; a cancellation part-way fails the write and leaves
// nothing at the path.
TEST_F(BackupFileDataTest, FeedsAnUploadAndACancellationStopsIt)
{
    MemoryStorageRequest store;
    testutil::TempDir cache;
    AdvTestDisk disk(&store);
    disk.Disk()->archiveFlag.value = 0;
    disk.Configure(cache.Path());
    disk.SetConnectionFailureCheckForTesting([] {});

    const std::string content = MakeFile("up.bin", 200000);
    BackupThreadSearchData list(&abortReason, true);
    list.reader = &reader;
    list.openFile = reader.OpenUTF8((folder / "up.bin").c_str(), true);
    // The list travels as the untyped context pointer, and GetBackupFileData gets its reader and
    // open file from it. Both must be set before the write starts and stay valid until it returns.
    disk.WriteFile("/up.bin", static_cast<int64_t>(content.size()), &Utilities::GetBackupFileData, &list, true, true,
                   nullptr, nullptr, nullptr, 0, nullptr);
    reader.CloseFile(list.openFile);
    disktest::TextCollector collector;
    disk.ReadFile("/up.bin", &disktest::TextCollector::Collect, &collector, false, true, 0);
    EXPECT_EQ(collector.text, content);
    EXPECT_EQ(list.progress, 200000);

    // Cancel after the first piece.
    struct Cancelling {
        BackupThreadSearchData* list;
        std::atomic<AbortOperationReason>* reason;
        // Static, because the disk takes a plain function pointer; the object itself arrives
        // through the context.
        static bool Source(char* buffer, int* length, int capacity, void* context)
        {
            Cancelling* self = static_cast<Cancelling*>(context);
            // The piece is read before the reason is set, so the first call delivers data. The
            // next call finds the reason and throws xOperationAborted, which has to pass through
            // the disk's WriteFile to the caller.
            const bool more = Utilities::GetBackupFileData(buffer, length, capacity, self->list);
            *self->reason = AbortReasonCanceled;
            return more;
        }
    };
    // A second list starts with its own counters but shares the fixture's abort flag, which is
    // still unset because the first upload ran to its end.
    BackupThreadSearchData second(&abortReason, true);
    second.reader = &reader;
    second.openFile = reader.OpenUTF8((folder / "up.bin").c_str(), true);
    Cancelling cancelling{&second, &abortReason};
    const int code = ThrownCode([&] {
        disk.WriteFile("/cancelled.bin", static_cast<int64_t>(content.size()), &Cancelling::Source, &cancelling, true,
                       true, nullptr, nullptr, nullptr, 0, nullptr);
    });
    // Closed before the checks, since the failed write leaves the handle to its owner, just as a
    // successful one does.
    reader.CloseFile(second.openFile);
    EXPECT_EQ(code, xOperationAborted);
    EXPECT_FALSE(disk.PathExists("/cancelled.bin"));
}

}  // namespace
