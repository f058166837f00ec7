// The vault operations: progress from bound counters and the chunk manager's counters, the
// report rows with the backup run's upload row, phases with fresh ids, cancellation of each
// kind (the run's report wait, the chunk manager's abort flag, a database interrupt), the
// result texts exactly, and the error text of a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BackupDB.h"
#include "BackupOperation.h"
#include "BaseDB.h"
#include "CVConfiguration.h"
#include "ChunkManager.h"
#include "DiskOperationReport.h"
#include "FoundationTestUtil.h"
#include "RestoreFileList.h"

namespace {

// Holds copies of one report entry's fields, so a test can go on comparing rows after the report
// they came from is gone.
struct Row {
    OperationType type;
    uint32_t id;
    std::string path;
    int64_t maximum;
    uint32_t elapsed;
    int64_t progress;
};

// Takes one report from the operation and copies its entries in report order. A null path becomes
// "(null)", so a test that expects "" also proves that the entry has a path and that it is empty.
std::vector<Row> Rows(BackupOperation& operation)
{
    OperationReport report;
    operation.GetOperationReport(&report);
    std::vector<Row> rows;
    for (OperationReportEntry* entry = report.BeginIteration(); entry != nullptr; entry = report.NextItem(entry)) {
        rows.push_back(Row{entry->opType, entry->operationID, entry->path != nullptr ? entry->path : "(null)",
                           entry->maxProgress, entry->elapsedTime, entry->totalProgress});
    }
    return rows;
}

// Runs the callable and hands back a copy of the CVException it throws, for checks on its code and
// text. If nothing is thrown, the test is marked as failed but goes on with a default exception;
// exceptions of other types pass through.
template <class Throwing> CVException Thrown(Throwing throwing)
{
    try {
        throwing();
    } catch (CVException& e) {
        return e;
    }
    ADD_FAILURE() << "nothing was thrown";
    return CVException();
}

// A clock the test moves.
struct MovableClock {
    // The time is set before the function is installed, so no reader sees the value left by an
    // earlier test. `now` is static because Read is a plain function without a context; two of
    // these clocks alive together would share one time.
    explicit MovableClock(int64_t start)
    {
        now = start;
        previous = SetNowFunctionForTesting(&MovableClock::Read);
    }
    // Puts back whichever clock function was there before, so the moved time does not leak into
    // later tests.
    ~MovableClock() { SetNowFunctionForTesting(previous); }
    static int64_t Read() { return now; }
    static inline int64_t now = 0;
    NowFunction previous;
};

// Makes a job with nothing but a name set. The caller gets a raw pointer and is expected to hand
// it to an operation, which deletes it.
BackupJobConfig* Job(const char* name)
{
    BackupJobConfig* job = new BackupJobConfig();
    job->jobName.value = name;
    return job;
}

// A chunk manager whose counters the tests set; its database is never opened.
class BackupOperationCountersTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration: the fixed clock is in place before the
    // database and the chunk manager are made, and the chunk manager, built over `db`, is
    // destroyed before it.
    BackupOperationCountersTest() : clock(testutil::kSampleTime), chunks(db) {}

    // Sets absolute values by clearing each counter and then adding to it, so a test can call this
    // repeatedly without sums building up. The arguments are bytes uploaded, bytes of new data and
    // bytes downloaded.
    void SetCounters(long uploaded, long newData, long downloaded)
    {
        chunks.ClearUploadCounter();
        chunks.ClearNewDataCounter();
        chunks.ClearDownloadCounter();
        chunks.IncrementUploadCounter(uploaded);
        chunks.IncrementNewDataCounter(newData);
        chunks.IncrementDownloadCounter(downloaded);
    }

    testutil::FixedClock clock;
    BackupDB db;
    ChunkManager chunks;
};

// ---------------------------------------------------------------------------------------------
// Progress

TEST(BackupOperationTest, ProgressIsTheBoundCounterWithinItsMaximum)
{
    struct Case {
        bool bindProgress;
        bool bindMaximum;
        long progress;
        long maximum;
        int64_t expectedProgress;
        int64_t expectedMaximum;
    };
    // Progress is cut to the maximum first and then raised to zero, and the order matters: 7 with
    // maximum -3 becomes -3 and then 0, while the other order would end at -3. Without a bound
    // maximum only the lower limit holds, so 10 stays 10 and -5 becomes 0. The maximum itself is
    // given back unchanged, even when negative.
    const Case cases[] = {
        {false, false, 10, 20, 0, 0},   {false, true, 10, 20, 0, 20},     {true, false, 10, 20, 10, 0},
        {true, true, 40, 100, 40, 100}, {true, true, 150, 100, 100, 100}, {true, true, -5, 100, 0, 100},
        {true, false, -5, 0, 0, 0},     {true, true, 100, 100, 100, 100}, {true, true, 7, -3, 0, -3},
    };
    for (const Case& c : cases) {
        BackupOperation operation(VerifyDB);
        long progress = c.progress;
        long maximum = c.maximum;
        operation.SetProgressPointers(c.bindProgress ? &progress : nullptr, c.bindMaximum ? &maximum : nullptr);
        EXPECT_EQ(c.expectedProgress, operation.GetTotalProgress()) << c.progress << "/" << c.maximum;
        EXPECT_EQ(c.expectedMaximum, operation.GetMaxProgress()) << c.progress << "/" << c.maximum;
    }
}

TEST_F(BackupOperationCountersTest, BackupRunProgressTrailsByTheBytesNotYetUploaded)
{
    BackupOperationRunBackup run(Job("Nightly"));
    run.processedBytes = 10000000;
    run.rawUploadSize = 8000000;
    run.SetProgressPointers(&run.processedBytes, &run.rawUploadSize);
    // Without a chunk manager (the search): the counter as it stands, above the maximum too.
    run.processedBytes = 9000000;
    // 9000000 is more than the bound maximum of 8000000 and still comes back whole: a backup run
    // does not apply the upper limit that the plain operation does.
    EXPECT_EQ(9000000, run.GetTotalProgress());

    run.processedBytes = 10000000;
    run.chunkManager = &chunks;
    // New data not yet uploaded is 4000000 - 1000000 = 3000000, and the run shows 10000000 -
    // 3000000 = 7000000.
    SetCounters(1000000, 4000000, 0);
    EXPECT_EQ(7000000, run.GetTotalProgress());
    // In another phase the chunk counters do not count.
    run.ChangeOpType(UploadBackupDB);
    EXPECT_EQ(10000000, run.GetTotalProgress());
    // Back to the block phase, since the next check needs the chunk counters to count again.
    run.ChangeOpType(BlockBackup);
    // Early in a run, records waiting for upload can outweigh the bytes processed.
    run.processedBytes = 1000;
    // Here 1000 - (1017 - 0) would be -17; the result is held at zero.
    SetCounters(0, 1017, 0);
    EXPECT_EQ(0, run.GetTotalProgress());

    // With no counters bound, progress and maximum are both zero, although the chunk manager is
    // still set and its counters are not empty.
    run.SetProgressPointers(nullptr, nullptr);
    EXPECT_EQ(0, run.GetTotalProgress());
    EXPECT_EQ(0, run.GetMaxProgress());
}

TEST_F(BackupOperationCountersTest, RestoreProgressAddsTheDownloadInProgress)
{
    BackupOperationRestore restore(new RestoreFileList());
    restore.restoredBytes = 500;
    restore.estimatedRestoreSize = 600;
    // The value comes from the bound pointers, not from the fields: restoredBytes is already 500
    // but nothing is bound yet.
    EXPECT_EQ(0, restore.GetTotalProgress());
    restore.SetProgressPointers(&restore.restoredBytes, &restore.estimatedRestoreSize);
    EXPECT_EQ(500, restore.GetTotalProgress());
    restore.chunkManager = &chunks;
    SetCounters(0, 0, 250);
    // 500 restored plus 250 downloaded gives 750, which is above the maximum of 600: the sum is
    // not cut, so a reader of the report must accept progress beyond the maximum.
    EXPECT_EQ(750, restore.GetTotalProgress());
    EXPECT_EQ(600, restore.GetMaxProgress());
}

// ---------------------------------------------------------------------------------------------
// Report rows and phases

TEST_F(BackupOperationCountersTest, BackupRunReportsItsJobAndAnUploadRowWhileUploading)
{
    // The quotes in the name show that the row's path carries the job name as it is, in
    // parentheses and without escaping.
    BackupOperationRunBackup run(Job("Nightly \"docs\""));
    run.processedBytes = 10000000;
    run.rawUploadSize = 20000000;
    run.SetProgressPointers(&run.processedBytes, &run.rawUploadSize);
    run.chunkManager = &chunks;
    // All 4000000 bytes of new data are still waiting, so the first row is expected to show
    // 10000000 - 4000000 = 6000000.
    SetCounters(0, 4000000, 0);

    // Nothing uploaded yet (as during the search): one row.
    std::vector<Row> rows = Rows(run);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(BlockBackup, rows[0].type);
    EXPECT_EQ(run.GetOperationID(), rows[0].id);
    EXPECT_EQ("(Nightly \"docs\")", rows[0].path);
    EXPECT_EQ(20000000, rows[0].maximum);
    EXPECT_EQ(6000000, rows[0].progress);

    // Uploaded bytes but no upload maximum: still one row.
    SetCounters(1000000, 4000000, 0);
    EXPECT_EQ(1u, Rows(run).size());

    // The upload row needs both uploaded bytes and an upload maximum. It takes its maximum from
    // this field and its progress from the upload counter, and it has its own id so that it can be
    // told apart from the run's row.
    run.uploadMaxProgress = 3500000;
    rows = Rows(run);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(7000000, rows[0].progress);
    EXPECT_EQ(BlockBackupUpload, rows[1].type);
    EXPECT_EQ(run.uploadOperationID, rows[1].id);
    EXPECT_NE(run.GetOperationID(), rows[1].id);
    EXPECT_EQ("", rows[1].path);
    EXPECT_EQ(3500000, rows[1].maximum);
    EXPECT_EQ(1000000, rows[1].progress);
}

// ChangeOpType has to renew the kind, the id and the start time together. The clock is moved by
// hand so that the elapsed seconds can be compared exactly.
TEST(BackupOperationTest, APhaseIsANewOperationWithItsOwnElapsedTime)
{
    int64_t start = testutil::kSampleTime;
    MovableClock clock(start);
    BackupOperationGarbageCollection cleanup(nullptr);
    uint32_t firstID = cleanup.GetOperationID();
    BackupOperationGarbageCollection other(nullptr);
    EXPECT_NE(firstID, other.GetOperationID());
    EXPECT_EQ(BackupCleanup, cleanup.GetOpType());

    MovableClock::now = start + 70;
    EXPECT_EQ(70u, cleanup.GetElapsedTime());
    // The 70 seconds belong to the phase that ends here; the new one starts counting at start +
    // 70.
    cleanup.ChangeOpType(BackupOptimization);
    EXPECT_EQ(BackupOptimization, cleanup.GetOpType());
    EXPECT_NE(firstID, cleanup.GetOperationID());
    EXPECT_EQ(0u, cleanup.GetElapsedTime());

    std::vector<Row> rows = Rows(cleanup);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(BackupOptimization, rows[0].type);
    EXPECT_EQ(cleanup.GetOperationID(), rows[0].id);
    EXPECT_EQ("", rows[0].path);

    // A clock set back shows no negative time.
    MovableClock::now = start - 100;
    // The current phase began at start + 70 and the clock now reads start - 100. The difference of
    // -170 must become zero, because in the unsigned result it would otherwise turn into a huge
    // number.
    EXPECT_EQ(0u, cleanup.GetElapsedTime());
}

// One thread changes the phase 20000 times while the test thread takes reports. A report that read
// the kind and the id at different moments could join the kind of one phase to the id of another,
// and the comparison at the end would show it.
TEST(BackupOperationTest, AReportDuringPhaseChangesNeverPairsAKindWithAnotherPhasesId)
{
    BackupOperationRunBackup run(Job("Nightly"));
    std::vector<std::pair<uint32_t, OperationType>> phases = {{run.GetOperationID(), BlockBackup}};
    std::atomic<bool> finished(false);
    std::thread changer([&] {
        const OperationType kinds[] = {BackupSearch, BlockBackup, CompressBackupDB, UploadBackupDB};
        for (int i = 0; i < 20000; ++i) {
            run.ChangeOpType(kinds[i % 4]);
            // Only this thread changes the phase, so the id read here surely belongs to the kind
            // just set. The test thread does not touch `phases` until after the join, so the
            // vector needs no lock.
            phases.emplace_back(run.GetOperationID(), kinds[i % 4]);
        }
        finished = true;
    });
    std::vector<Row> seen;
    while (!finished) {
        std::vector<Row> rows = Rows(run);
        // Rows are only collected here and judged later: a report can show a new phase before the
        // changer thread has written down its id.
        seen.push_back(rows[0]);
    }
    changer.join();
    // The lookup relies on each phase having a fresh id. Were an id to repeat, the map would keep
    // just the first kind recorded for it.
    std::map<uint32_t, OperationType> kindOfID(phases.begin(), phases.end());
    for (const Row& row : seen) {
        auto found = kindOfID.find(row.id);
        ASSERT_TRUE(found != kindOfID.end()) << row.id;
        EXPECT_EQ(found->second, row.type) << row.id;
    }
}

TEST(BackupOperationTest, EachKindStartsWithItsType)
{
    // The operations are temporaries built mostly from null arguments, so this also shows that
    // construction and destruction work without a job, a list or a disk.
    EXPECT_EQ(BlockBackup, BackupOperationRunBackup(nullptr).GetOpType());
    EXPECT_EQ(BackupSearch, BackupOperationRunBackupSearch(nullptr, nullptr, 7).GetOpType());
    EXPECT_EQ(BackupCleanup, BackupOperationGarbageCollection(nullptr).GetOpType());
    EXPECT_EQ(CleanupChunkValidate, BackupOperationCleanupChunkValidation("G").GetOpType());
    EXPECT_EQ(Restore, BackupOperationRestore(nullptr).GetOpType());
    EXPECT_EQ(DownloadBackupDB, BackupOperationDownloadBackupDB(3).GetOpType());
    EXPECT_EQ(VerifyDB, BackupOperationVerifiyBackupDB(3).GetOpType());
    // Without a job the name between the parentheses is empty.
    EXPECT_EQ("()", std::string(BackupOperationRunBackup(nullptr).GetPathName()));
}

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST_F(BackupOperationCountersTest, CancellingABackupRunStopsUploadsAndTheReportWait)
{
    BackupOperationRunBackup run(Job("Nightly"));
    run.CancelOperation();
    EXPECT_TRUE(run.IsCancelled());
    EXPECT_EQ(AbortReasonCanceled, run.abortReason.load());
    // Posted exactly once.
    EXPECT_TRUE(run.semaphore.TryWait());
    EXPECT_FALSE(run.semaphore.TryWait());
    // This run was never given the chunk manager, so its cancellation has no way to reach it.
    EXPECT_FALSE(chunks.IsAborted());

    // A preview search is cancelled through the chunk manager's abort flag, once it has been given
    // one.
    BackupOperationRunBackupSearch search(Job("Nightly"), nullptr, 1);
    search.chunkManager = &chunks;
    search.CancelOperation();
    EXPECT_TRUE(search.IsCancelled());
    EXPECT_TRUE(chunks.IsAborted());
}

// The case without a chunk manager comes first because both restores use the fixture's `chunks`:
// after the second cancellation the flag is set and could no longer show that the first one left
// it alone.
TEST_F(BackupOperationCountersTest, CancellingARestoreAbortsDownloadsOnlyOnceItHasAChunkManager)
{
    BackupOperationRestore early(new RestoreFileList());
    early.CancelOperation();
    EXPECT_TRUE(early.IsCancelled());
    EXPECT_FALSE(chunks.IsAborted());

    BackupOperationRestore running(new RestoreFileList());
    running.chunkManager = &chunks;
    running.CancelOperation();
    EXPECT_TRUE(running.IsCancelled());
    EXPECT_TRUE(chunks.IsAborted());
}

TEST(BackupOperationTest, CancellingAVerificationInterruptsTheDatabaseQuery)
{
    testutil::TempDir folder;
    BackupDB db;
    db.Open((folder / "check.db").c_str());
    BackupOperationVerifiyBackupDB verify(5);
    verify.CancelOperation();  // nothing to interrupt yet
    EXPECT_TRUE(verify.IsCancelled());
    // From here on a cancellation also interrupts this database. The caller keeps ownership and
    // must take the pointer back before closing.
    verify.SetCheckedDatabase(&db);

    std::atomic<bool> done(false);
    std::atomic<int> code(0);
    std::thread query([&] {
        // The exception has to be caught inside the thread, since one that leaves a thread's
        // function ends the whole process. The code is carried out through an atomic and compared
        // after the join.
        try {
            // Runs until interrupted.
            db.Exec("with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c;");
        } catch (CVException& e) {
            code = e.code;
        }
        done = true;
    });
    // The interrupt reaches only a running statement: cancel until the query has ended.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A single cancellation could fall before the statement has started and be lost, hence the
    // repetition. CancelOperation must therefore bear being called many times on the same
    // operation.
    while (!done && std::chrono::steady_clock::now() < deadline) {
        verify.CancelOperation();
        std::this_thread::yield();
    }
    query.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(xDatabaseFailure, code.load());

    // The pointer is cleared before the close; in the other order a cancellation in between would
    // reach a closed database.
    verify.SetCheckedDatabase(nullptr);
    db.Close();
    verify.CancelOperation();  // no closed database is touched
}

// ---------------------------------------------------------------------------------------------
// Result texts

TEST(BackupOperationTest, ResultTextsAreExact)
{
    BackupOperationRunBackup run(Job("Nightly"));
    run.totalFileCount = 1200;
    // Sizes above 4294967295 show that the text is written from 64-bit values; a 32-bit format
    // would cut them.
    run.rawBackupSize = 5000000000;
    run.rawUploadSize = 3000000000;
    run.compressedUploadSize = 2500000000;
    run.updatedFileCount = 40;
    run.removedFileCount = 3;
    run.backupDBSize = 81920;
    run.errorCount = 2;
    // The texts are lists of JSON members without the enclosing braces, for the caller to put into
    // an object of its own. Order and spacing are compared too: this one has no space after the
    // colons, the audit text below has one.
    EXPECT_EQ("\"total_file_count\":1200,\"raw_backup_size\":5000000000,\"raw_upload_size\":3000000000,"
              "\"compressed_upload_size\":2500000000,\"updated_file_count\":40,\"removed_file_count\":3,"
              "\"backup_db_size\":81920,\"error_count\":2",
              std::string(run.GetReportString()));

    run.auditTotalFiles = 5000000000;
    run.auditUpdatedFiles = 12;
    run.auditSavedFiles = 10;
    run.auditRemovedFiles = 1;
    // The duration is the end less the start: 1700000095 - 1700000000 = 95 seconds.
    run.auditStartTime = 1700000000;
    run.auditEndTime = 1700000095;
    EXPECT_EQ("\"total_files\": 5000000000,\"updated_files\": 12,\"saved_files\": 10,\"removed_files\": 1,"
              "\"duration\": 95",
              std::string(run.GetFileBlockAuditReportString()));

    BackupOperationGarbageCollection cleanup(nullptr);
    cleanup.totalInstructions = 9000000000;
    cleanup.totalNewChunks = 12;
    cleanup.chunksToDelete = 30;
    cleanup.chunksDeleted = 29;
    EXPECT_EQ("\"total_instructions\":9000000000,\"total_new_chunks\":12,\"chunks_to_delete\":30,"
              "\"chunks_deleted\":29,\"is_optimization\":0",
              std::string(cleanup.GetReportString()));
    // The flag is written as the number 1 or 0, not as true or false.
    cleanup.isOptimization = true;
    EXPECT_EQ("\"total_instructions\":9000000000,\"total_new_chunks\":12,\"chunks_to_delete\":30,"
              "\"chunks_deleted\":29,\"is_optimization\":1",
              std::string(cleanup.GetReportString()));

    BackupOperationCleanupChunkValidation validation("G");
    // Each count has a different value, so two fields exchanged in the text would be noticed. The
    // second text names the saved files before the unrestorable ones, which is why 7 stands before
    // 6.
    validation.cleanupChunkCount = 1;
    validation.missingChunkCount = 2;
    validation.missingBlockCount = 3;
    validation.missingFileCount = 4;
    validation.matchingBlockCount = 5;
    validation.unrestorableFileCount = 6;
    validation.savedFileCount = 7;
    EXPECT_EQ("\"cleanup_chunk_count\":1,\"missing_chunk_count\":2,\"missing_block_count\":3,\"missing_file_count\":4",
              std::string(validation.GetReportString1()));
    EXPECT_EQ("\"matching_block_count\":5,\"saved_file_count\":7,\"unrestorable_file_count\":6",
              std::string(validation.GetReportString2()));

    // The number of items to restore is taken from this list, and the folder entry counts like the
    // two files, which makes three. The restore owns the list from its construction on.
    RestoreFileList* list = new RestoreFileList();
    list->AddRestoreFile("/docs/a.txt", "/home/u/a.txt", false, false, 3, true, 10, nullptr, false, 0);
    list->AddRestoreFile("/docs/b.txt", "/home/u/b.txt", false, false, 3, true, 20, nullptr, false, 0);
    list->AddRestoreFile("/photos", "/home/u/photos", true, false, 3, true, 0, nullptr, false, 1);
    BackupOperationRestore restore(list);
    restore.itemsRestored = 2;
    // This is 2^32 + 10; cut to 32 bits it would appear as 10.
    restore.totalRestoreSize = 4294967306;
    restore.errorCount = 1;
    EXPECT_EQ("\"items_to_restore\":3,\"items_restored\":2,\"total_restore_size\":4294967306,\"error_count\":1",
              std::string(restore.GetReportString()));
}

TEST(BackupOperationTest, ErrorTextEscapesWhatTheFailureSays)
{
    BackupOperationRestore restore(nullptr);
    CVException plain = Thrown([] { CV_THROW(xOperationAborted, ""); });
    EXPECT_EQ("\"error_code\":\"xOperationAborted\",\"error_details\":\"\"",
              std::string(restore.GetErrorString(plain)));

    // An exception made from a code alone, without any message, gives the same text as one with an
    // empty message.
    EXPECT_EQ("\"error_code\":\"xOperationAborted\",\"error_details\":\"\"",
              std::string(restore.GetErrorString(CVException(xOperationAborted))));

    // The message holds quotes, backslashes, a line break and what looks like a further member.
    // Escaped, C:\x becomes C:\\x, the line break becomes \n and each quote gets a backslash, so
    // all of it stays inside the error_details value.
    CVException hostile = Thrown([] { CV_THROW(xFileOpenFailed, "Cannot open \"C:\\x\"\n\",\"injected\":\"1"); });
    EXPECT_EQ("\"error_code\":\"xFileOpenFailed\",\"error_details\":"
              "\"Cannot open \\\"C:\\\\x\\\"\\n\\\",\\\"injected\\\":\\\"1\"",
              std::string(restore.GetErrorString(hostile)));
}

TEST(BackupOperationTest, OperationsOwnWhatTheyAreGiven)
{
    // Run under the leak checker: each operation deletes its job, its list and its configurations.
    BackupJobConfigList* jobs = new BackupJobConfigList();
    jobs->PutRear(Job("a"));
    jobs->PutRear(Job("b"));
    jobs->PutRear(Job("c"));
    // Held through the base class, so deleting relies on its virtual destructor to reach the
    // members of the derived operation. The test must not delete the jobs or the list itself.
    std::unique_ptr<BackupOperation> cleanup(new BackupOperationGarbageCollection(jobs));
    std::unique_ptr<BackupOperation> run(new BackupOperationRunBackup(Job("Nightly")));
    std::unique_ptr<BackupOperation> search(new BackupOperationRunBackupSearch(Job("Nightly"), nullptr, 4));
    RestoreFileList* list = new RestoreFileList();
    list->AddRestoreFile("/docs/a.txt", "/home/u/a.txt", false, false, 3, true, 10, nullptr, false, 0);
    std::unique_ptr<BackupOperation> restore(new BackupOperationRestore(list));
    // The cast is needed because backupJobList belongs to the derived class. All three jobs must
    // still be in the list the operation took over.
    EXPECT_EQ(3, static_cast<BackupOperationGarbageCollection*>(cleanup.get())->backupJobList->Count());
}

}  // namespace
