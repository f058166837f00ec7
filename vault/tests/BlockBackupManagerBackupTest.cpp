// Tests of the vault backup run and the preview search over the in-memory store: what the search
// finds new, updated and missing (the time-zone rule, "alwaysBackup", jobs sharing a folder, an
// unreachable share), retirement of replaced versions, the user scripts, the rollback of a run
// whose chunk upload fails, cancellation, the pruning of old database copies, and the events,
// run summaries and report of a run. Each run is queued on the engine as the disk manager does
// it and runs on the engine's own thread over real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BackupDatabaseInfo.h"
#include "BackupJobEvents.h"
#include "BackupRunTestSupport.h"
#include "BackupThreadSearchData.h"
#include "DeletedFileList.h"
#include "DirectoryList.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "LinkSwapLoop.h"
#include "MemoryStorageRequest.h"
#include "VaultEngineTestSupport.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"

using backupruntest::BackupRunHarness;
using backupruntest::ReadText;
using backupruntest::SetModifiedTime;
using backupruntest::WriteText;
using Fault = FaultInjectingStorageRequest::Fault;

namespace {

const int64_t kFixedNow = 1700000000;
const int64_t kFileTime = 1690000000;

int64_t FixedNow()
{
    return kFixedNow;
}

// Bytes that do not compress, from a fixed seed.
std::string RandomText(size_t count)
{
    std::string bytes(count, '\0');
    uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The preview search's result as the sink receives it.
struct SearchSink : public BackupJobEvents {
    void OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int bucket, int job,
                          int request) override
    {
        calls += 1;
        listed.clear();
        for (BackupFile* file = files->files.BeginIteration(); file != nullptr; file = files->files.NextItem(file)) {
            listed.push_back(std::string(file->localPath) + "|" + file->remotePath + "|" + file->filename + "|" +
                             std::to_string(file->fileSize) + "|" + std::to_string(file->fileStatus) +
                             (file->isDirectory ? "|dir" : ""));
        }
        deleted.clear();
        for (DeletedFileInfo* entry = deletions->entries.BeginIteration(); entry != nullptr;
             entry = deletions->entries.NextItem(entry)) {
            deleted.push_back(std::string(entry->path) + (entry->isDir ? "|dir" : ""));
        }
        std::sort(listed.begin(), listed.end());
        std::sort(deleted.begin(), deleted.end());
        bucketID = bucket;
        backupJobID = job;
        requestID = request;
        delete files;
        delete deletions;
    }
    int calls = 0;
    std::vector<std::string> listed;
    std::vector<std::string> deleted;
    int bucketID = -1;
    int backupJobID = -1;
    int requestID = -1;
};

class BlockBackupManagerBackupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousNow = SetNowFunctionForTesting(&FixedNow);
        source = folder.Path() + "/src";
        ASSERT_EQ(0, mkdir(source.c_str(), 0700));
        base = folder.Path() + "/cache";
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
        harness.reset(new BackupRunHarness(&faults, base));
        ASSERT_EQ(100, harness->engine->GetOpenProgress());
        job.reset(BackupRunHarness::NewJob("job-a", {source}));
    }
    void TearDown() override
    {
        harness.reset();
        SetNowFunctionForTesting(previousNow);
    }

    void AddFile(const std::string& relative, const std::string& bytes, int64_t time = kFileTime)
    {
        WriteText(source + "/" + relative, bytes);
        SetModifiedTime(source + "/" + relative, time);
    }

    // "name|added|last" of every version in the vault, by name and then id.
    std::vector<std::string> Versions()
    {
        return harness->Query(
            "select substr(d.path, length('" + source +
            "') + 1) || '/' || f.filename || '|' || f.addedinbackupid || '|' || f.lastbackupid from files f join "
            "directories d on f.directoryid = d.directoryid order by 1, f.fileid;");
    }

    std::vector<int> CopyIndexes() { return vaulttest::ListedDatabaseCopyIndexes(*harness->disk, harness->vaultGUID); }

    // Runs the preview search of a copy of `searched` into `sink`.
    void Preview(const BackupJobConfig& searched, SearchSink& sink, int requestID = 77)
    {
        harness->engine->QueueBackupSearchOperation(new BackupJobConfig(searched, true), &sink, requestID);
        harness->Drain();
    }

    int64_t DirectorySize(const std::string& path)
    {
        struct stat info;
        EXPECT_EQ(0, lstat(path.c_str(), &info));
        return info.st_size;
    }

    testutil::TempDir folder;
    std::string source;
    std::string base;
    MemoryStorageRequest store;
    FaultInjectingStorageRequest faults{store};
    std::unique_ptr<BackupRunHarness> harness;
    std::unique_ptr<BackupJobConfig> job;
    NowFunction previousNow = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Search, retirement and the run's texts

TEST_F(BlockBackupManagerBackupTest, IncrementalRunFindsNewUpdatedAndMissingAndRetiresWhatItReplaced)
{
    ASSERT_EQ(0, mkdir((source + "/sub").c_str(), 0700));
    AddFile("a.txt", "alpha");
    AddFile("b.txt", "bravo");
    AddFile("sub/c.txt", "charlie");
    SetModifiedTime(source + "/sub", kFileTime);
    const int64_t subSize = DirectorySize(source + "/sub");

    harness->Run(*job);
    std::vector<std::string> results;
    EXPECT_EQ((std::vector<std::string>{"backup/started", "backup/success"}), harness->TakeEvents(&results));
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ("", results[0]);
    // Four entries (the folder "sub" among them), all new; nothing retired.
    const std::string firstCounts = "\"total_file_count\":4,\"raw_backup_size\":" + std::to_string(17 + subSize) +
                                    ",\"raw_upload_size\":" + std::to_string(17 + subSize);
    EXPECT_EQ(0u, results[1].find(firstCounts)) << results[1];
    EXPECT_NE(std::string::npos, results[1].find("\"updated_file_count\":4,\"removed_file_count\":0,")) << results[1];
    EXPECT_NE(std::string::npos, results[1].find(",\"error_count\":0")) << results[1];
    EXPECT_EQ((std::vector<std::string>{"/sub|1|2000000000", "|1|2000000000", "|1|2000000000", "|1|2000000000"}),
              harness->Query("select substr(d.path, length('" + source +
                             "') + 1) || '|' || f.addedinbackupid || '|' || f.lastbackupid from files f join "
                             "directories d on f.directoryid = d.directoryid order by 1;"));
    EXPECT_EQ("1|1", harness->Value("select backupid, state from backups;"));
    // The database copy on the disk is the one of this backup.
    EXPECT_EQ((std::vector<int>{0, 1}), CopyIndexes());
    EXPECT_EQ(1, harness->engine->GetNewestDatabaseIndex());

    // Updated (new time), missing (deleted), new, unchanged (only its time moved back and forth).
    AddFile("b.txt", "bravo two", kFileTime + 60);
    ASSERT_EQ(0, unlink((source + "/sub/c.txt").c_str()));
    SetModifiedTime(source + "/sub", kFileTime);
    AddFile("d.txt", "delta");
    harness->Run(*job);
    results.clear();
    // The job's second run is the one that audits it.
    EXPECT_EQ((std::vector<std::string>{"backup/started", "fileblock_audit/success", "backup/success"}),
              harness->TakeEvents(&results));
    ASSERT_EQ(3u, results.size());
    EXPECT_EQ(0u, results[2].find("\"total_file_count\":4,\"raw_backup_size\":" + std::to_string(19 + subSize) +
                                  ",\"raw_upload_size\":14,"))
        << results[2];
    EXPECT_NE(std::string::npos, results[2].find("\"updated_file_count\":2,\"removed_file_count\":2,")) << results[2];

    EXPECT_EQ((std::vector<std::string>{"/a.txt|1|2000000000", "/b.txt|1|1", "/b.txt|2|2000000000",
                                        "/d.txt|2|2000000000", "/sub/c.txt|1|1", "/sub|1|2000000000"}),
              Versions());
    // Retired versions may go once the job's 30 days have passed from now.
    const int32_t future = harness->engine->CalculateFutureCleanupIndex(kFixedNow, 30, harness->engine->GetGCOffset());
    EXPECT_EQ((std::vector<std::string>{std::to_string(future), std::to_string(future)}),
              harness->Query("select cleanupindex from files where lastbackupid = 1;"));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), CopyIndexes());

    // The listing of each backup shows its own state of the folder.
    const int64_t top = harness->DB().GetDirectoryID(source.c_str(), false);
    struct Case {
        int32_t backupID;
        std::string listed;
    };
    for (const Case& c : {Case{1, "a.txt:5 b.txt:5 "}, Case{2, "a.txt:5 b.txt:9 d.txt:5 "}}) {
        DirectoryList list;
        harness->DB().GetBackupDirectoryFiles(top, c.backupID, false, &list);
        std::vector<std::string> names;
        for (DirectoryEntry* entry = list.BeginIteration(); entry != nullptr; entry = list.NextItem(entry)) {
            names.push_back(std::string(entry->GetPath()) + ":" + std::to_string(entry->size) + " ");
        }
        std::sort(names.begin(), names.end());
        std::string text;
        for (const std::string& name : names) {
            text += name;
        }
        EXPECT_EQ(c.listed, text) << c.backupID;
    }
    // The backup history's summary counts files, as a user counts them: the folder "sub" is
    // not one of the run's files (the events above keep counting every entry).
    std::vector<std::string> summaries = harness->Summaries();
    ASSERT_EQ(2u, summaries.size());
    EXPECT_EQ("3," + std::to_string(17 + subSize) + ",3,0,COMPLETE", summaries[0]);
    EXPECT_EQ("3," + std::to_string(19 + subSize) + ",2,0,COMPLETE", summaries[1]);
}

// Runs beside uid 65534 swapping a sub-folder of the source with a link to a root-only folder,
// again and again: the search never lists root's folder, so nothing of it is stored in the vault,
// and the swapped folder is reported as changed (a warning) rather than read.
TEST_F(BlockBackupManagerBackupTest, RunsBesideAFolderSwappedForALinkStoreNothingOfRoots)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    const std::string kRootsName = "roots-own-file.txt";
    testutil::TempDir rootOnly;
    WriteText(rootOnly / kRootsName, "root only");
    ASSERT_EQ(0, chmod(rootOnly.Path().c_str(), 0700));
    ASSERT_EQ(0, chmod(folder.Path().c_str(), 0755));
    ASSERT_EQ(0, mkdir((source + "/sub").c_str(), 0755));
    AddFile("top.txt", "top");
    AddFile("sub/mine.txt", "mine");
    for (const std::string& owned : {source, source + "/sub", source + "/top.txt", source + "/sub/mine.txt"}) {
        ASSERT_EQ(0, chown(owned.c_str(), 65534, 65534)) << owned;
    }
    testutil::RecordingEventSink sink;
    struct SinkScope {
        explicit SinkScope(IDebugEventSink* sink) : previous(SetDebugMonitorApp(sink)) {}
        ~SinkScope() { SetDebugMonitorApp(previous); }
        IDebugEventSink* previous;
    } scope(&sink);
    // Read between runs only, when the engine's thread is idle.
    auto changedWarnings = [&] {
        int count = 0;
        for (const auto& report : sink.reports) {
            count += report.type == ExceptionWarning &&
                     report.text.find("folder changed while it was read") != std::string::npos;
        }
        return count;
    };

    LinkSwapLoop loop(source + "/sub", rootOnly.Path());
    ASSERT_TRUE(loop.Started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    int runs = 0;
    while ((changedWarnings() == 0 || runs < 25) && std::chrono::steady_clock::now() < deadline) {
        harness->Run(*job);
        ++runs;
    }
    loop.Stop();

    // The user's own entries only ("sub.swap" is the loop's link, stored as a link).
    for (const std::string& name : harness->Query("select filename from files;")) {
        EXPECT_TRUE(name == "top.txt" || name == "sub" || name == "mine.txt" || name == "sub.swap") << name;
    }
    for (const std::string& path : harness->Query("select path from directories;")) {
        EXPECT_EQ(std::string::npos, path.find(rootOnly.Path())) << path;
    }
    for (const auto& report : sink.reports) {
        EXPECT_EQ(std::string::npos, report.text.find(kRootsName)) << report.text;
    }
    EXPECT_GT(changedWarnings(), 0) << "in " << runs << " runs";
    EXPECT_EQ("root only", ReadText(rootOnly / kRootsName));
}

// Which changes of a file's time make it "updated" for the preview search, by the job's
// "ignoreTZChanges" and the folder's "alwaysBackup".
TEST_F(BlockBackupManagerBackupTest, TimeZoneRuleAndAlwaysBackupDecideWhatIsUpdated)
{
    AddFile("f.txt", "file");
    harness->Run(*job);
    harness->TakeEvents();

    struct Case {
        int64_t shift;
        bool ignoreTZChanges;
        bool alwaysBackup;
        bool updated;
    };
    const Case cases[] = {
        {0, false, false, false},        {3600, true, false, false},      {-3600, true, false, false},
        {3600, false, false, true},      {12 * 3600, true, false, false}, {13 * 3600, true, false, true},
        {13 * 3600, false, false, true}, {1800, true, false, true},       {0, false, true, true},
        {3600, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.shift) + " tz=" + std::to_string(c.ignoreTZChanges) +
                     " always=" + std::to_string(c.alwaysBackup));
        SetModifiedTime(source + "/f.txt", kFileTime + c.shift);
        std::unique_ptr<BackupJobConfig> searched(new BackupJobConfig(*job, true));
        searched->ignoreTZChanges.value = c.ignoreTZChanges;
        searched->backupDirectories.GetFirst()->alwaysBackup.value = c.alwaysBackup;
        SearchSink sink;
        Preview(*searched, sink);
        ASSERT_EQ(1, sink.calls);
        std::vector<std::string> expected;
        if (c.updated) {
            expected.push_back(source + "|" + source + "|f.txt|4|3");
        }
        EXPECT_EQ(expected, sink.listed);
        EXPECT_TRUE(sink.deleted.empty());
    }
    // Previews change nothing in the vault.
    EXPECT_EQ("1", harness->Value("select count(*) from backups;"));
    EXPECT_EQ(bsIdle, harness->engine->GetBackupState());
}

// Modification times are stored to the second: content rewritten within the second of the
// stored version shows the same time, and its new size must still make it a changed file.
TEST_F(BlockBackupManagerBackupTest, AFileRewrittenWithTheSameTimeButAnotherSizeIsBackedUpAgain)
{
    AddFile("f.txt", "first version");
    harness->Run(*job);
    harness->TakeEvents();

    AddFile("f.txt", "second, longer version");
    SearchSink sink;
    Preview(*job, sink);
    EXPECT_EQ(std::vector<std::string>{source + "|" + source + "|f.txt|22|3"}, sink.listed);

    harness->Run(*job);
    harness->TakeEvents();
    EXPECT_EQ("22", harness->Value("select size - dataoffset from files where filename = 'f.txt' order by fileid "
                                   "desc limit 1;"));
    // Stored with its new size, the file is unchanged for the next search.
    SearchSink again;
    Preview(*job, again);
    EXPECT_TRUE(again.listed.empty());
}

// The preview hands over new (2), updated (3) and missing entries with the job's and the
// request's numbers, and takes nothing into the vault.
TEST_F(BlockBackupManagerBackupTest, PreviewSearchHandsTheListsToTheSink)
{
    ASSERT_EQ(0, mkdir((source + "/old").c_str(), 0700));
    AddFile("kept.txt", "kept");
    AddFile("changed.txt", "one");
    AddFile("old/gone.txt", "gone!");
    job->backupJobID.value = 42;
    harness->Run(*job);
    harness->TakeEvents();

    AddFile("changed.txt", "three", kFileTime + 5);
    ASSERT_EQ(0, unlink((source + "/old/gone.txt").c_str()));
    ASSERT_EQ(0, rmdir((source + "/old").c_str()));
    ASSERT_EQ(0, mkdir((source + "/new").c_str(), 0700));
    AddFile("new/fresh.txt", "fresh!");
    const int64_t newSize = DirectorySize(source + "/new");

    SearchSink sink;
    Preview(*job, sink, 9);
    ASSERT_EQ(1, sink.calls);
    EXPECT_EQ(harness->engine->GetBucketID(), sink.bucketID);
    EXPECT_EQ(42, sink.backupJobID);
    EXPECT_EQ(9, sink.requestID);
    EXPECT_EQ((std::vector<std::string>{source + "/new|" + source + "/new|fresh.txt|6|2",
                                        source + "|" + source + "|changed.txt|5|3",
                                        source + "|" + source + "|new|" + std::to_string(newSize) + "|2|dir"}),
              sink.listed);
    EXPECT_EQ((std::vector<std::string>{source + "/old/gone.txt", source + "/old|dir"}), sink.deleted);
    EXPECT_EQ("1", harness->Value("select count(*) from backups;"));
    EXPECT_TRUE(harness->TakeEvents().empty());

    // A second preview after the first one works the same (the search database was let go).
    SearchSink again;
    Preview(*job, again, 10);
    EXPECT_EQ(sink.listed, again.listed);
}

// Two jobs backing up one folder: each compares only with its own versions, so the second job's
// first run stores everything, and a deleted file is retired only for the job that runs.
TEST_F(BlockBackupManagerBackupTest, JobsSharingAFolderCompareOnlyWithTheirOwnVersions)
{
    AddFile("shared.txt", "shared");
    AddFile("doomed.txt", "doomed");
    std::unique_ptr<BackupJobConfig> other(BackupRunHarness::NewJob("job-b", {source}));

    harness->Run(*job);
    harness->Run(*other);
    std::vector<std::string> results;
    // Job B's run is the vault's second: it audits job B.
    EXPECT_EQ((std::vector<std::string>{"backup/started", "backup/success", "backup/started", "fileblock_audit/success",
                                        "backup/success"}),
              harness->TakeEvents(&results));
    ASSERT_EQ(5u, results.size());
    EXPECT_NE(std::string::npos, results[4].find("\"updated_file_count\":2,")) << results[4];
    const std::string jobA = harness->Value("select backupjobid from backupjobs where backupjobguid = 'job-a';");
    const std::string jobB = harness->Value("select backupjobid from backupjobs where backupjobguid = 'job-b';");
    ASSERT_NE(jobA, jobB);

    ASSERT_EQ(0, unlink((source + "/doomed.txt").c_str()));
    harness->Run(*job);
    EXPECT_EQ((std::vector<std::string>{"doomed.txt|" + jobA + "|2", "doomed.txt|" + jobB + "|2000000000",
                                        "shared.txt|" + jobA + "|2000000000", "shared.txt|" + jobB + "|2000000000"}),
              harness->Query("select filename || '|' || backupjobid || '|' || lastbackupid from files order by 1;"));

    SearchSink sink;
    Preview(*other, sink);
    EXPECT_TRUE(sink.listed.empty());
    EXPECT_EQ((std::vector<std::string>{source + "/doomed.txt"}), sink.deleted);
}

// A backup folder on a network share that cannot be reached keeps its files current; the run
// goes on with the job's other folders.
TEST_F(BlockBackupManagerBackupTest, UnreachableShareLeavesItsFilesCurrent)
{
    // A share path is one that starts with two backslashes; here that is a relative name, so
    // the test works in its own folder (each test runs in a process of its own under ctest).
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(folder.Path().c_str()));
    const std::string share = "\\\\nas\\share";
    ASSERT_EQ(0, mkdir(share.c_str(), 0700));
    WriteText(share + "/remote.txt", "remote");
    AddFile("local.txt", "local");
    std::unique_ptr<BackupJobConfig> both(BackupRunHarness::NewJob("job-s", {share, source}));

    harness->Run(*both);
    EXPECT_EQ((std::vector<std::string>{"backup/started", "backup/success"}), harness->TakeEvents());
    // The share goes away, and a file of the local folder changes.
    ASSERT_EQ(0, rename(share.c_str(), "offline"));
    AddFile("local.txt", "local 2", kFileTime + 10);
    harness->Run(*both);
    EXPECT_EQ((std::vector<std::string>{"backup/started", "fileblock_audit/success", "backup/success"}),
              harness->TakeEvents());
    EXPECT_EQ((std::vector<std::string>{"local.txt|1|1", "local.txt|2|2000000000", "remote.txt|1|2000000000"}),
              harness->Query("select filename || '|' || addedinbackupid || '|' || lastbackupid from files order by "
                             "1;"));
    ASSERT_EQ(0, chdir(previous));
}

// ---------------------------------------------------------------------------------------------
// Scripts, failures, cancellation

TEST_F(BlockBackupManagerBackupTest, PreBackupScriptDecidesWhetherTheRunStarts)
{
    AddFile("a.txt", "alpha");
    const std::string marks = folder.Path() + "/marks";
    struct Case {
        int preExit;
        std::vector<std::string> events;
        std::string marks;  // what the scripts wrote
        std::string backups;
    };
    const Case cases[] = {
        {3, {"backup/started", "backup/failed"}, "pre\n", "0"},
        {0, {"backup/started", "backup/success"}, "pre\npost\n", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preExit);
        const std::string pre = folder.Path() + "/pre.sh";
        WriteText(pre, "echo pre >> '" + marks + "'\nexit " + std::to_string(c.preExit) + "\n");
        WriteText(folder.Path() + "/post.sh", "echo post >> '" + marks + "'\n");
        WriteText(folder.Path() + "/failure.sh", "echo failure >> '" + marks + "'\n");
        unlink(marks.c_str());
        std::unique_ptr<BackupJobConfig> scripted(new BackupJobConfig(*job, true));
        scripted->scriptsEnabled.value = true;
        scripted->preBackupScript.value = ("sh '" + pre + "'").c_str();
        scripted->postBackupScript.value = ("sh '" + folder.Path() + "/post.sh'").c_str();
        scripted->failureBackupScript.value = ("sh '" + folder.Path() + "/failure.sh'").c_str();

        harness->Run(*scripted);
        std::vector<std::string> results;
        EXPECT_EQ(c.events, harness->TakeEvents(&results));
        // A failed pre-script stops the run before the search: no record, and no failure
        // script (it runs only for a run whose record was started).
        EXPECT_EQ(c.marks, ReadText(marks));
        EXPECT_EQ(c.backups, harness->Value("select count(*) from backups;"));
        if (c.preExit != 0) {
            ASSERT_EQ(2u, results.size());
            EXPECT_EQ(
                "\"error_code\":\"xScriptReturnedError\",\"error_details\":\"Execution of pre-backup script (sh '" +
                    pre + "') failed\"",
                results[1]);
            EXPECT_FALSE(FileExistsUTF8((harness->cacheFolder + "/" + harness->vaultGUID + "-search.db").c_str()));
            EXPECT_EQ("0,0,0,1,FAILED", harness->Summaries().back());
        }
    }
    EXPECT_EQ(bsIdle, harness->engine->GetBackupState());
}

// A chunk upload that fails for good ends the run: the database describes the previous backup
// again, the failure script runs, no database copy is uploaded, and the next run backs the
// files up.
TEST_F(BlockBackupManagerBackupTest, ChunkUploadFailureRollsTheDatabaseBackAndRunsTheFailureScript)
{
    AddFile("a.txt", std::string(5000, 'a'));
    AddFile("b.txt", std::string(7000, 'b'));
    harness->Run(*job);
    harness->TakeEvents();
    const backupdbtest::Rows files = harness->Query("select * from files order by fileid;");
    const backupdbtest::Rows fileBlocks = harness->Query("select * from fileblocks order by 1, 2;");

    AddFile("b.txt", std::string(9000, 'B'), kFileTime + 1);
    AddFile("c.txt", std::string(4000, 'c'));
    const std::string marks = folder.Path() + "/marks";
    std::unique_ptr<BackupJobConfig> scripted(new BackupJobConfig(*job, true));
    scripted->scriptsEnabled.value = true;
    scripted->failureBackupScript.value = ("echo failure > '" + marks + "'").c_str();
    faults.Arm(Fault::StorageDown, 1);
    harness->Run(*scripted);
    faults.Disarm();

    std::vector<std::string> results;
    // The audit of the job's second run ends with the run, failed or not.
    EXPECT_EQ((std::vector<std::string>{"backup/started", "fileblock_audit/success", "backup/failed"}),
              harness->TakeEvents(&results));
    ASSERT_EQ(3u, results.size());
    EXPECT_EQ(0u, results[2].find("\"error_code\":\"xConnectFailed\"")) << results[2];
    EXPECT_EQ("failure\n", ReadText(marks));
    EXPECT_EQ(files, harness->Query("select * from files order by fileid;"));
    EXPECT_EQ(fileBlocks, harness->Query("select * from fileblocks order by 1, 2;"));
    EXPECT_EQ((std::vector<std::string>{"1|1", "2|2"}), harness->Query("select backupid, state from backups;"));
    EXPECT_EQ((std::vector<int>{0, 1}), CopyIndexes());
    EXPECT_EQ("FAILED", harness->Summaries().back().substr(harness->Summaries().back().rfind(',') + 1));
    EXPECT_EQ(bsIdle, harness->engine->GetBackupState());

    harness->Run(*job);
    EXPECT_EQ((std::vector<std::string>{"backup/started", "backup/success"}), harness->TakeEvents());
    EXPECT_EQ((std::vector<std::string>{"a.txt|1|2000000000", "b.txt|1|2", "b.txt|3|2000000000", "c.txt|3|2000000000"}),
              harness->Query("select filename || '|' || addedinbackupid || '|' || lastbackupid from files order by "
                             "1;"));
    EXPECT_EQ((std::vector<int>{0, 1, 3}), CopyIndexes());
}

// A run cancelled before its search is done ends "CANCELED" and counts no error for the cancel;
// tidying up after it (the search database detached once) warns of nothing.
TEST_F(BlockBackupManagerBackupTest, CancelledRunEndsCanceledWithoutAFailedEvent)
{
    AddFile("a.txt", "alpha");
    testutil::RecordingEventSink reports;
    IDebugEventSink* previousSink = SetDebugMonitorApp(&reports);
    harness->onOperation = [](BackupOperation* operation) {
        if (operation->GetOpType() == BlockBackup && dynamic_cast<BackupOperationRunBackup*>(operation) != nullptr) {
            operation->CancelOperation();
        }
    };
    harness->Run(*job);
    harness->onOperation = nullptr;
    SetDebugMonitorApp(previousSink);
    std::vector<std::string> results;
    EXPECT_EQ((std::vector<std::string>{"backup/started", "backup/aborted"}), harness->TakeEvents(&results));
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ(0u, results[1].find("\"error_code\":\"xOperationAborted\"")) << results[1];
    const std::string summary = harness->Summaries().back();
    EXPECT_EQ("0,CANCELED", summary.substr(summary.rfind(',', summary.rfind(',') - 1) + 1)) << summary;
    for (const testutil::RecordingEventSink::Report& report : reports.reports) {
        EXPECT_NE(ExceptionWarning, report.type) << report.text;
        EXPECT_NE(ExceptionError, report.type) << report.text;
    }
    EXPECT_EQ("0", harness->Value("select count(*) from backups where state = 1;"));
    EXPECT_EQ(bsIdle, harness->engine->GetBackupState());

    harness->Run(*job);
    EXPECT_EQ((std::vector<std::string>{"backup/started", "backup/success"}), harness->TakeEvents());
}

// A cancel that arrives while a chunk is being uploaded reaches the run through the stopped
// upload as much as through the cancel flag: either way the run ends "CANCELED", with the
// record rolled back and no "failed" event.
TEST_F(BlockBackupManagerBackupTest, CancelDuringTheChunkUploadEndsCanceledAndRollsBack)
{
    AddFile("a.txt", std::string(5000, 'a'));
    harness->Run(*job);
    harness->TakeEvents();
    const backupdbtest::Rows files = harness->Query("select * from files order by fileid;");

    AddFile("b.txt", RandomText(200000));
    BlockBackupManager* engine = harness->engine.get();
    bool cancelled = false;
    faults.beforeCall = [&](int, const std::string&, const std::string& name) {
        if (!cancelled && name.find("/CHUNKS/") != std::string::npos) {
            cancelled = true;
            engine->CancelCurrentOperation();
        }
    };
    harness->Run(*job);
    faults.beforeCall = nullptr;
    ASSERT_TRUE(cancelled);

    std::vector<std::string> results;
    EXPECT_EQ((std::vector<std::string>{"backup/started", "fileblock_audit/success", "backup/aborted"}),
              harness->TakeEvents(&results));
    EXPECT_EQ("CANCELED", harness->Summaries().back().substr(harness->Summaries().back().rfind(',') + 1));
    EXPECT_EQ(files, harness->Query("select * from files order by fileid;"));
    EXPECT_EQ((std::vector<std::string>{"1|1", "2|2"}), harness->Query("select backupid, state from backups;"));
    EXPECT_EQ(bsIdle, harness->engine->GetBackupState());
}

// Times past 2038 are kept whole: a file dated 2040 is unchanged on the next run, and the backup
// list gives a start date of 2040. (The list's XML form keeps the low 32 bits for the monitor.)
TEST_F(BlockBackupManagerBackupTest, TimesPast2038AreStoredAndReadWhole)
{
    const int64_t in2040 = 2208988800;  // 2040-01-01 00:00:00 UTC
    SetNowFunctionForTesting([] { return static_cast<int64_t>(2208988800 + 3600); });
    AddFile("future.txt", "dated 2040", in2040);
    harness->Run(*job);
    harness->Run(*job);
    harness->TakeEvents();
    EXPECT_EQ((std::vector<std::string>{"/future.txt|1|2000000000"}), Versions());
    EXPECT_EQ(std::to_string(in2040), harness->Value("select lastmodified from files;"));

    std::unique_ptr<VelmorList<BackupInfo>> backups(harness->DB().GetBackupList());
    ASSERT_EQ(2, backups->Count());
    for (BackupInfo* info = backups->BeginIteration(); info != nullptr; info = backups->NextItem(info)) {
        EXPECT_EQ(in2040 + 3600, info->startTime) << info->backupID;
    }
    backups->Clear(true);

    BackupDirectoryList current;
    harness->DB().GetBackupDirectoryList(&current, harness->DB().GetDirectoryID(source.c_str(), false));
    ASSERT_NE(nullptr, current.Lookup("future.txt"));
    EXPECT_EQ(in2040, current.Lookup("future.txt")->lastModified);
}

// ---------------------------------------------------------------------------------------------
// Pruning and the report

TEST_F(BlockBackupManagerBackupTest, RunKeepsTheNewestElevenDatabaseCopiesOnceMoreThanTenExist)
{
    AddFile("a.txt", "alpha");
    std::map<int, std::vector<int>> expected = {
        {9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {11, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {12, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (int run = 1; run <= 12; ++run) {
        harness->Run(*job);
        auto found = expected.find(run);
        if (found != expected.end()) {
            EXPECT_EQ(found->second, CopyIndexes()) << run;
        }
    }
    EXPECT_EQ(12, harness->engine->GetNewestDatabaseIndex());
}

// A run reports one result. Pruning comes after the event "success": a copy that cannot be
// deleted is an error of the completed run, and the next run prunes it.
TEST_F(BlockBackupManagerBackupTest, APruningFailureAfterSuccessIsCountedWithoutASecondResult)
{
    AddFile("a.txt", "alpha");
    for (int run = 1; run <= 10; ++run) {
        harness->Run(*job);
    }
    harness->TakeEvents();
    harness->Summaries();
    faults.beforeCall = [](int, const std::string& operation, const std::string&) {
        if (operation == "DeleteFile") {
            CV_THROW(xConnectFailed, "The storage is down (test)");
        }
    };
    harness->Run(*job);
    faults.beforeCall = nullptr;
    EXPECT_EQ((std::vector<std::string>{"backup/started", "backup/success"}), harness->TakeEvents());
    const std::vector<std::string> summaries = harness->Summaries();
    ASSERT_EQ(11u, summaries.size());
    EXPECT_EQ("1,5,0,1,COMPLETE WITH ERRORS", summaries.back());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), CopyIndexes());

    harness->Run(*job);
    EXPECT_EQ((std::vector<std::string>{"backup/started", "backup/success"}), harness->TakeEvents());
    EXPECT_EQ((std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), CopyIndexes());
}

// The report of a completed run, with its run log when the disk keeps one and without it (but
// still sent, and still "COMPLETE") when it does not.
TEST_F(BlockBackupManagerBackupTest, ReportOfACompletedRunCarriesItsSummary)
{
    AddFile("a.txt", std::string(3000, 'a'));
    AddFile("b.txt", "bravo");
    job->reportSummaries.value = true;
    job->reportLogs.value = true;
    harness->disk->Global().logDuration.value = 30;
    for (bool withLogger : {true, false}) {
        SCOPED_TRACE(withLogger);
        harness->disk->SetVelmorLogger(withLogger ? harness->logger.get() : nullptr);
        AddFile("b.txt", withLogger ? "bravo" : "bravo 2", withLogger ? kFileTime : kFileTime + 1);
        harness->Run(*job);
        std::vector<corvane_test::FakeRequest> reports = harness->fake.RequestsTo(backupruntest::kReportPath);
        harness->TakeEvents();
        ASSERT_EQ(1u, reports.size());
        const std::string path = reports[0].Get("path");
        const std::string start = std::string(backupruntest::kReportPath) +
                                  "?loginticket=ticket-1&bucketname=advbucket&jobname=Documents&computername=run-host"
                                  "&starttime=1700000000&duration=0&totalfiles=2&totalbytes=" +
                                  (withLogger ? "3005&totalnewfiles=2" : "3007&totalnewfiles=1") + "&totalnewbytes=";
        EXPECT_EQ(0u, path.find(start)) << path;
        const std::string end = "&totalerrors=0&result=COMPLETE";
        ASSERT_GT(path.size(), end.size());
        EXPECT_EQ(end, path.substr(path.size() - end.size())) << path;
        // The bytes sent: the chunks and the database copy.
        const int64_t sent = std::stoll(path.substr(start.size(), path.size() - start.size() - end.size()));
        const int index = withLogger ? 1 : 2;
        const int64_t copySize = vaulttest::ListedDatabaseCopySize(*harness->disk, harness->vaultGUID, index);
        EXPECT_GT(copySize, 0);
        EXPECT_GT(sent, copySize);
        // The run log travels as a zip when there is one.
        EXPECT_EQ(withLogger, reports[0].Get("length") != "0") << reports[0].Get("length");
    }
}

// The run's events travel while it works. With an event service that answers each request only
// after a pause, every event still reaches it in the run's order, each after the one before was
// answered, and the report after the last: all of them before the run has ended.
TEST_F(BlockBackupManagerBackupTest, EventsOfASlowServiceArriveInOrderBeforeTheRunEnds)
{
    harness->fake.SetRoutes(
        std::string(R"([{"method": "POST", "path": ")") + backupruntest::kReportPath +
        R"(", "body": "OK"}, {"method": "POST", "path": "/api/event", "body": "{}", "delay": 0.3}])");
    job->reportSummaries.value = true;
    AddFile("a.txt", "alpha");
    harness->Run(*job);
    AddFile("a.txt", "alpha 2", kFileTime + 1);
    harness->Run(*job);

    std::vector<std::string> order;
    for (const corvane_test::FakeRequest& request : harness->fake.Requests()) {
        const std::string path = request.Get("path");
        if (path.compare(0, 10, "/api/event") != 0) {
            order.push_back("report");
            continue;
        }
        const std::string tag = path.substr(path.find("tag=") + 4);
        order.push_back(tag.substr(0, tag.find('&')) + "/" + path.substr(path.find("message=") + 8));
    }
    // The second run audits the file blocks first, and says so between its own two events.
    EXPECT_EQ((std::vector<std::string>{"backup/started", "backup/success", "report", "backup/started",
                                        "fileblock_audit/success", "backup/success", "report"}),
              order);
}

}  // namespace
