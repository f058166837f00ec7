// Tests of chunk validation and the file-block audit on the vault engine's own thread: the first
// stage over a small vault whose rows are written directly (a chunk made by repacking that is
// present, one that is gone from storage, one that live blocks name but that has no row), the
// second stage after equal blocks were stored again (remapping, flagging, requeueing), the
// failures of both stages (storage gone, a database statement that fails inside a transaction,
// cancellation, the database upload refused), the trimming of processed validations and the
// audit of a job's versions whose blocks are missing. Everything runs on a real vault database
// over the in-memory store behind the real 2.0-layout disk; events go to a fake event service on
// loopback, where the tests read them back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "BackupDBTestUtil.h"
#include "BackupDatabaseInfo.h"
#include "BackupUtil.h"
#include "BlockBackupManager.h"
#include "CVConfiguration.h"
#include "DiskOperationReport.h"
#include "DiskTestUtil.h"
#include "FakeService.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "VaultEngineTestSupport.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

using backupdbtest::Query;
using backupdbtest::Rows;
using backupdbtest::Value;
using disktest::AdvTestDisk;
using disktest::ThrownCode;
using Fault = FaultInjectingStorageRequest::Fault;

namespace {

const char* const kVault = "4c1e77d0-vault";
const char* const kJobGUID = "0123456789abcdef";
const int64_t kNow = 1700000000;
const int kCurrent = 2000000000;

void NoSleep(unsigned int) {}
bool Online()
{
    return true;
}

std::string ChunkObject(int64_t chunkID)
{
    return std::string(BackupUtil::GetBackupChunkObjectName(kVault, chunkID));
}

BackupJobConfig* NewJob()
{
    BackupJobConfig* job = new BackupJobConfig();
    job->backupJobGUID.value = kJobGUID;
    job->jobName.value = "Documents";
    return job;
}

class BlockBackupManagerValidationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_PreviousSleep = SetThreadSleepFunctionForTesting(&NoSleep);
        VelmorTrustedRoots::SetTestAuthority(events.AuthorityPEM().c_str());
        BackupUtil::SetEventHost(events.HostPort().c_str());
        events.SetRoutes(R"([{"method": "POST", "path": "/api/event", "body": "{}"}])");

        store.Restore({});
        m_EventsBefore = events.RequestsTo("/api/event").size();
        ++m_Generation;
        base = folder.Path() + "/run" + std::to_string(m_Generation);
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
        disk.reset(new AdvTestDisk(&faults));
        disk->SetServerOptionReaderForTesting([this](const char* name, const char* defaultValue) {
            return std::string(name) == "chunkvalidation" ? CStr(chunkValidationOption.c_str()) : CStr(defaultValue);
        });
        disk->Configure(base);
        ASSERT_EQ(0, mkdir((base + "/advbucket").c_str(), 0700));
        engine.reset(new BlockBackupManager());
        engine->SetOperationHookForTesting(&Hook, this);
        engine->SetValidationOnlineCheckForTesting(&Online);
        engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
        ASSERT_EQ(100, engine->GetOpenProgress());
    }
    void TearDown() override
    {
        engine.reset();
        disk.reset();
        BackupUtil::SetEventHost(nullptr);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
        SetThreadSleepFunctionForTesting(m_PreviousSleep);
    }

    BackupDB& db() { return engine->GetBackupDB(); }
    void Exec(const std::string& sql) { db().Exec(sql.c_str()); }
    Rows Rows_(const std::string& sql) { return Query(db(), sql); }
    std::string Value_(const std::string& sql) { return Value(db(), sql); }

    // ---- Vault content written as rows

    int32_t Job() { return db().GetBackupJobIDFromGUID(kJobGUID, 30); }
    int32_t AddBackup()
    {
        int32_t id = db().StartNewBackup(Job(), 100);
        db().UpdateBackupState(id, BackupStateComplete);
        return id;
    }
    void AddFile(int64_t fileID, const std::string& name, int cleanupIndex, int64_t directoryID = -1)
    {
        if (directoryID < 0) {
            directoryID = db().GetDirectoryID("/data", true);
        }
        Exec("insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
             "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid, blockdata) values (" +
             std::to_string(fileID) + ", " + std::to_string(directoryID) + ", '" + name +
             "', null, 10, 0, 0, 1000, 1, " + (cleanupIndex == kCurrent ? "2000000000" : "1") + ", " +
             std::to_string(cleanupIndex) + ", " + std::to_string(Job()) + ", 0, 0, null);");
    }
    // Block `blockID` has the digest halves 1000 + id and 2000 + id unless given others.
    void AddBlock(int64_t blockID, int64_t chunkID, int64_t hashOf = 0)
    {
        const int64_t hash = hashOf != 0 ? hashOf : blockID;
        Exec("insert into blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) values (" +
             std::to_string(blockID) + ", " + std::to_string(1000 + hash) + ", " + std::to_string(2000 + hash) +
             ", 2000000000, 5, " + std::to_string(chunkID) + ", 0);");
    }
    // A chunk row; `repacked`: made by a clean-up and never looked for (no digest).
    void AddChunk(int64_t chunkID, bool repacked, bool stored)
    {
        Exec("insert into chunks (chunkid, md5, totalsize, garbagesize, deleteflag) values (" +
             std::to_string(chunkID) + (repacked ? ", null" : ", 'd'") + ", 10, 0, 0);");
        if (stored) {
            store.Put(ChunkObject(chunkID), "chunk bytes");
        }
    }
    void Use(int64_t fileID, int64_t blockID, int index)
    {
        Exec("insert into fileblocks (fileid, blockid, idx) values (" + std::to_string(fileID) + ", " +
             std::to_string(blockID) + ", " + std::to_string(index) + ");");
    }

    // The small vault of most tests:
    //   chunk 1 ordinary, stored: block 11
    //   chunk 2 repacked, stored: block 21
    //   chunk 3 repacked, gone from storage: blocks 31, 32
    //   /data/a.txt: version 99 (kept, old) uses 31; version 100 (current) uses 11 and 31
    //   /data/b.txt: version 101 (current) uses 32
    //   /data/c.txt: version 102 (current) uses 21
    //   /other/a.txt: version 103 (current) uses 11: same name in another folder
    void MakeVaultWithALostChunk()
    {
        AddBackup();
        AddChunk(1, false, true);
        AddChunk(2, true, true);
        AddChunk(3, true, false);
        AddBlock(11, 1);
        AddBlock(21, 2);
        AddBlock(31, 3);
        AddBlock(32, 3);
        AddFile(99, "a.txt", 50);
        AddFile(100, "a.txt", kCurrent);
        AddFile(101, "b.txt", kCurrent);
        AddFile(102, "c.txt", kCurrent);
        AddFile(103, "a.txt", kCurrent, db().GetDirectoryID("/other", true));
        Use(99, 31, 0);
        Use(100, 11, 0);
        Use(100, 31, 1);
        Use(101, 32, 0);
        Use(102, 21, 0);
        Use(103, 11, 0);
    }
    // That vault after the first stage ran and a backup stored a.txt's lost block again: block
    // 41 (the digest and size of 31) in the new chunk 4.
    void MakeVaultAfterStageOne()
    {
        MakeVaultWithALostChunk();
        ASSERT_EQ(0, DuringBackupRun([&](BackupOperationRunBackup*) { engine->RunCleanupChunkValidation(); }));
        AddChunk(4, false, true);
        AddBlock(41, 4, 31);
    }

    // ---- The operation thread

    // Runs `work` on the operation thread while a backup run of the job is the active
    // operation; returns the code of what it threw (0: nothing).
    int DuringBackupRun(std::function<void(BackupOperationRunBackup*)> work)
    {
        auto* run = new BackupOperationRunBackup(NewJob());
        run->backupJobID = Job();
        return m_OperationThread.Run(
            *engine, run,
            [&](BackupOperation* operation) {
                // Nothing more to carry out for this operation, whatever `work` does.
                struct Done {
                    BackupOperation* operation;
                    ~Done() { operation->ChangeOpType(None); }
                } done{operation};
                work(static_cast<BackupOperationRunBackup*>(operation));
            },
            std::chrono::seconds(60));
    }
    // Waits until everything queued so far has run; true when more was queued meanwhile (the
    // operations queued after the marker, looked at while the marker is the active one).
    bool Drain()
    {
        bool more = false;
        DuringBackupRun([&](BackupOperationRunBackup*) {
            OperationReport report;
            engine->GetPendingOperations(&report);
            more = report.Count() > 0;
        });
        return more;
    }
    // Queues the second stage and runs it with every stage it queues after itself; returns how
    // many validation operations ran.
    int RunSecondStage()
    {
        const int before = validationsRun.load();
        engine->QueueCleanupChunkValidationOperation(kVault);
        for (int round = 0; round < 20 && Drain(); ++round) {
        }
        return validationsRun.load() - before;
    }

    // "<tag> <message>" of every event sent so far, and their bodies.
    std::vector<std::string> EventNames()
    {
        std::vector<std::string> names;
        for (const corvane_test::FakeRequest& request : SentEvents()) {
            std::string path = request.Get("path");
            size_t tag = path.find("tag=");
            size_t message = path.find("&message=");
            names.push_back(path.substr(tag + 4, message - tag - 4) + " " + path.substr(message + 9));
        }
        return names;
    }
    std::string LastEventBody()
    {
        std::vector<corvane_test::FakeRequest> sent = SentEvents();
        return sent.empty() ? std::string() : sent.back().Get("body");
    }
    // The events of this set-up (the fake lives across the cases of a table).
    std::vector<corvane_test::FakeRequest> SentEvents()
    {
        std::vector<corvane_test::FakeRequest> sent = events.RequestsTo("/api/event");
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(std::min(m_EventsBefore, sent.size())));
        return sent;
    }
    std::vector<int> ListedDatabaseCopies() { return vaulttest::ListedDatabaseCopyIndexes(*disk, kVault); }

    testutil::FixedClock clock{kNow};
    testutil::TempDir folder;
    corvane_test::FakeService events;
    MemoryStorageRequest store;
    FaultInjectingStorageRequest faults{store};
    std::string chunkValidationOption = "1";
    std::unique_ptr<AdvTestDisk> disk;
    std::unique_ptr<BlockBackupManager> engine;
    std::string base;
    std::atomic<int> validationsRun{0};

private:
    static void Hook(BlockBackupManager*, BackupOperation* operation, void* context)
    {
        auto* self = static_cast<BlockBackupManagerValidationTest*>(context);
        if (operation->GetOpType() == CleanupChunkValidate) {
            ++self->validationsRun;
            if (self->beforeValidation) {
                self->beforeValidation(operation);
            }
        }
        self->m_OperationThread.Take(operation);
    }

    ThreadSleepFunction m_PreviousSleep = nullptr;
    vaulttest::OperationThreadWork m_OperationThread;
    size_t m_EventsBefore = 0;
    int m_Generation = 0;

protected:
    // Runs on the operation thread before each chunk validation it takes.
    std::function<void(BackupOperation*)> beforeValidation;
};

// ---------------------------------------------------------------------------------------------
// Stage 1

// Without chunks made by repacking and without blocks naming a chunk that has no row, the
// stage completes at once; with every repacked chunk present it completes after one look per
// chunk, and those chunks are not looked for again.
TEST_F(BlockBackupManagerValidationTest, StageOneCompletesWhenNothingIsMissing)
{
    struct Case {
        const char* name;
        bool repackedChunks;
        int looks;
        const char* report;
    };
    const Case cases[] = {
        {"no repacked chunk", false, 0,
         "\"cleanup_chunk_count\":0,\"missing_chunk_count\":0,\"missing_block_count\":0,\"missing_file_count\":0"},
        {"repacked chunks all stored", true, 2,
         "\"cleanup_chunk_count\":2,\"missing_chunk_count\":0,\"missing_block_count\":0,\"missing_file_count\":0"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TearDown();
        SetUp();
        AddBackup();
        AddChunk(1, false, true);
        AddBlock(11, 1);
        if (item.repackedChunks) {
            AddChunk(2, true, true);
            AddChunk(3, true, true);
            AddBlock(21, 2);
            AddBlock(31, 3);
        }
        const Rows blocksBefore = Rows_("select * from blocks order by blockid;");
        store.ResetCalls();

        ASSERT_EQ(0, DuringBackupRun([&](BackupOperationRunBackup* run) {
                      engine->RunCleanupChunkValidation();
                      EXPECT_EQ(CleanupChunkValidate, run->GetOpType());
                  }));

        EXPECT_EQ(item.looks, store.Calls("CheckObjectExists"));
        EXPECT_EQ(bsIdle, engine->GetBackupState());
        EXPECT_FALSE(engine->CheckCleanupChunkValidationNeeded());
        const std::string row = Value_("select max(backupid) from backups;");
        EXPECT_EQ("11", Value_("select state from backups where backupid = " + row + ";"));
        EXPECT_EQ(row + "|" + std::to_string(kNow) + "|" + row,
                  Value_("select backupjobid, processed_time, processed_jobid from validations;"));
        EXPECT_EQ(blocksBefore, Rows_("select * from blocks order by blockid;"));
        EXPECT_EQ(item.repackedChunks ? (Rows{"1|d", "2|0", "3|0"}) : (Rows{"1|d"}),
                  Rows_("select chunkid, md5 from chunks order by chunkid;"));
        EXPECT_EQ((std::vector<std::string>{"validation started", "validation success"}), EventNames());
        EXPECT_NE(std::string::npos, LastEventBody().find(std::string("\"validation_result\":{") + item.report + "}"))
            << LastEventBody();
    }
}

// A repacked chunk gone from storage, and a chunk that live blocks name but that has no row:
// their live blocks, rows and file versions are set aside, the blocks' digests zeroed so that no
// new data is deduplicated against them, and the newest version of each affected name moved back
// 10 seconds so that the next backup reads the file again. The validation stays unprocessed.
TEST_F(BlockBackupManagerValidationTest, StageOneSetsAsideTheBlocksOfMissingChunksAndBackDatesTheirFiles)
{
    MakeVaultWithALostChunk();
    // Chunk 5 has no row at all: its block 51 (used by c.txt too) is lost as well; block 52 is
    // garbage (cleanup index 0) and is not set aside.
    AddBlock(51, 5);
    AddBlock(52, 5);
    Exec("update blocks set cleanupindex = 0 where blockid = 52;");
    Use(102, 51, 1);

    ASSERT_EQ(0, DuringBackupRun([&](BackupOperationRunBackup*) { engine->RunCleanupChunkValidation(); }));

    EXPECT_EQ(bsIdle, engine->GetBackupState());
    const std::string row = Value_("select max(backupid) from backups;");
    EXPECT_EQ("11", Value_("select state from backups where backupid = " + row + ";"));
    EXPECT_EQ(row + "|NULL", Value_("select backupjobid, processed_time from validations;"));
    EXPECT_EQ((Rows{"31|1031|2031|3", "32|1032|2032|3", "51|1051|2051|5"}),
              Rows_("select blockid, hash1, hash2, chunkid from validation_blocks order by blockid;"));
    EXPECT_EQ((Rows{"3|0"}), Rows_("select chunkid, md5 from validation_chunks;"));
    EXPECT_EQ((Rows{"99|1", "100|1", "101|1", "102|1"}),
              Rows_("select fileid, can_restore from validation_files order by fileid;"));
    EXPECT_EQ((Rows{"11|1011|2011", "21|1021|2021", "31|0|0", "32|0|0", "51|0|0", "52|1052|2052"}),
              Rows_("select blockid, hash1, hash2 from blocks order by blockid;"));
    // The newest a.txt of each folder (names are matched alone, whatever their folder), b.txt and c.txt.
    EXPECT_EQ((Rows{"99|1000", "100|990", "101|990", "102|990", "103|990"}),
              Rows_("select fileid, lastmodified from files order by fileid;"));
    EXPECT_EQ((Rows{"1|d", "2|0", "3|0"}), Rows_("select chunkid, md5 from chunks order by chunkid;"));
    EXPECT_EQ((std::vector<std::string>{"validation started", "validation success"}), EventNames());
    EXPECT_NE(std::string::npos,
              LastEventBody().find("\"validation_result\":{\"cleanup_chunk_count\":2,\"missing_chunk_count\":2,"
                                   "\"missing_block_count\":3,\"missing_file_count\":4}"))
        << LastEventBody();
}

// A look at storage that fails, or a record that cannot be written, must not make the engine
// forget the repacked chunks: they stay unlooked-for and the next stage 1 finds the lost one.
// The stage reports its failure, records it on its row and lets the backup run go on.
TEST_F(BlockBackupManagerValidationTest, AFailedStageOneLeavesTheRepackedChunksToBeLookedForAgain)
{
    struct Case {
        const char* name;
        Fault storageFault;
        bool failInTransaction;
    };
    const Case cases[] = {
        {"storage refuses the look", Fault::Refuse, false},
        {"storage gone", Fault::StorageDown, false},
        {"a statement of the transaction fails", Fault::None, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TearDown();
        SetUp();
        MakeVaultWithALostChunk();
        const Rows before = backupdbtest::Snapshot(db());
        if (item.failInTransaction) {
            Exec("create temp trigger injected_failure before update on files begin select raise(abort, 'injected "
                 "failure'); end;");
        }
        faults.Arm(item.storageFault, 1);

        ASSERT_EQ(0, DuringBackupRun([&](BackupOperationRunBackup*) { engine->RunCleanupChunkValidation(); }));
        faults.Disarm();

        EXPECT_EQ(bsIdle, engine->GetBackupState());
        EXPECT_EQ((std::vector<std::string>{"validation started", "validation failed"}), EventNames());
        const std::string row = Value_("select max(backupid) from backups;");
        EXPECT_EQ("9", Value_("select state from backups where backupid = " + row + ";"));
        EXPECT_EQ("NULL", Value_("select processed_time from validations;"));
        // Apart from the stage's own two rows, the vault is as it was.
        Exec("delete from backups where backupid = " + row + "; delete from validations;");
        if (item.failInTransaction) {
            Exec("drop trigger injected_failure;");
        }
        EXPECT_EQ(before, backupdbtest::Snapshot(db()));

        // The next look finds chunk 3.
        Exec("delete from validations;");
        ASSERT_EQ(0, DuringBackupRun([&](BackupOperationRunBackup*) { engine->RunCleanupChunkValidation(); }));
        EXPECT_EQ((Rows{"3"}), Rows_("select chunkid from validation_chunks;"));
    }
}

// Preconditions: an open database and an idle engine.
TEST_F(BlockBackupManagerValidationTest, BothStagesRefuseABusyEngine)
{
    engine->SetBackupState(bsFileBackup);
    BackupOperationCleanupChunkValidation operation(kVault);
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { engine->RunCleanupChunkValidation(); }));
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { engine->FinalizeCleanupChunkValidations(&operation); }));
    engine->SetBackupState(bsIdle);
    EXPECT_EQ("0", Value_("select count(*) from validations;"));
}

// ---------------------------------------------------------------------------------------------
// Stage 2

// After a backup stored a.txt's lost block again (block 41 with the same digest and size), the
// second stage points every version that used the lost block at the new copy, flags the version
// whose block found no copy (b.txt) as not restorable, drops the lost chunk's row, finishes the
// validation and uploads the database as its own copy.
TEST_F(BlockBackupManagerValidationTest, StageTwoRemapsStoredAgainBlocksAndFlagsTheRest)
{
    ASSERT_NO_FATAL_FAILURE(MakeVaultAfterStageOne());
    const std::vector<int> copiesBefore = ListedDatabaseCopies();

    EXPECT_EQ(1, RunSecondStage());

    EXPECT_EQ(bsIdle, engine->GetBackupState());
    EXPECT_EQ((Rows{"99|0|41", "100|0|11", "100|1|41", "101|0|32", "102|0|21", "103|0|11"}),
              Rows_("select fileid, idx, blockid from fileblocks order by fileid, idx;"));
    EXPECT_EQ((Rows{"31|41", "32|NULL"}), Rows_("select blockid, newblockid from validation_blocks order by blockid;"));
    EXPECT_EQ((Rows{"99|1", "100|1", "101|0"}),
              Rows_("select fileid, can_restore from validation_files order by fileid;"));
    EXPECT_EQ((Rows{"1", "2", "4"}), Rows_("select chunkid from chunks order by chunkid;"));
    const std::string row = Value_("select max(backupid) from backups;");
    EXPECT_EQ("11", Value_("select state from backups where backupid = " + row + ";"));
    EXPECT_EQ(std::to_string(kNow) + "|" + row, Value_("select processed_time, processed_jobid from validations;"));
    std::vector<int> copies = copiesBefore;
    copies.push_back(std::stoi(row));
    EXPECT_EQ(copies, ListedDatabaseCopies());
    EXPECT_EQ(std::stoi(row), engine->GetNewestDatabaseIndex());
    EXPECT_EQ((std::vector<std::string>{"validation started", "validation success", "validation started",
                                        "validation success"}),
              EventNames());
    EXPECT_NE(std::string::npos, LastEventBody().find("\"validation_result\":{\"matching_block_count\":1,"
                                                      "\"saved_file_count\":2,\"unrestorable_file_count\":1}"))
        << LastEventBody();
}

// Each second stage finishes the smallest unprocessed validation and queues itself again while
// others remain: three validations, three runs. With none left, the next second stage runs the
// first stage instead.
TEST_F(BlockBackupManagerValidationTest, StageTwoRequeuesItselfWhileValidationsRemain)
{
    AddBackup();
    const int64_t first = db().InsertChunkValidationJob(AddBackup());
    const int64_t second = db().InsertChunkValidationJob(AddBackup());
    const int64_t third = db().InsertChunkValidationJob(AddBackup());

    EXPECT_EQ(3, RunSecondStage());

    EXPECT_TRUE(db().GetUnprocessedValidationIDs().empty());
    EXPECT_EQ((BackupIDSet{first, second, third}), db().GetProcessedValidationsIDs());
    // Each finished by its own stage row, in order.
    EXPECT_EQ((Rows{"1", "1"}), Rows_("select processed_jobid < (select processed_jobid from validations where "
                                      "validationid = " +
                                      std::to_string(third) + ") from validations where validationid in (" +
                                      std::to_string(first) + ", " + std::to_string(second) + ");"));

    EXPECT_EQ(1, RunSecondStage());
    EXPECT_EQ("4", Value_("select count(*) from validations where processed_time is not null;"));
    const std::vector<std::string> names = EventNames();
    ASSERT_EQ(8u, names.size());
    EXPECT_EQ("validation success", names.back());
}

// A disk whose server-side option "chunkvalidation" is not 1 does no second stage at all.
TEST_F(BlockBackupManagerValidationTest, StageTwoDoesNothingWhenTheDiskDoesNotAllowIt)
{
    AddBackup();
    db().InsertChunkValidationJob(AddBackup());
    const Rows before = backupdbtest::Snapshot(db());
    chunkValidationOption = "0";

    EXPECT_EQ(1, RunSecondStage());

    EXPECT_EQ(before, backupdbtest::Snapshot(db()));
    EXPECT_TRUE(EventNames().empty());
}

// When the second stage's transaction fails or is cancelled, the stage stops after its failure
// event: the matching is rolled back, nothing is flagged as not restorable, the validation stays
// unprocessed for the next second stage, no database is uploaded and nothing is requeued. The
// next second stage then does the whole work.
TEST_F(BlockBackupManagerValidationTest, AFailedStageTwoStopsAfterItsFailureEvent)
{
    struct Case {
        const char* name;
        bool cancel;
        const char* rowState;
        const char* event;
    };
    const Case cases[] = {
        {"a statement fails", false, "9", "validation failed"},
        {"cancelled", true, "10", "validation aborted"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeVaultAfterStageOne());
        // A second unprocessed validation would be requeued by a stage that went on.
        db().InsertChunkValidationJob(AddBackup());
        if (item.cancel) {
            beforeValidation = [](BackupOperation* operation) { operation->CancelOperation(); };
        } else {
            Exec("create temp trigger injected_failure before delete on chunks begin select raise(abort, 'injected "
                 "failure'); end;");
        }
        const Rows before = backupdbtest::Snapshot(db());
        const std::vector<int> copiesBefore = ListedDatabaseCopies();

        EXPECT_EQ(1, RunSecondStage());

        EXPECT_EQ(bsIdle, engine->GetBackupState());
        const std::vector<std::string> names = EventNames();
        EXPECT_EQ(
            (std::vector<std::string>{"validation started", "validation success", "validation started", item.event}),
            names);
        const std::string row = Value_("select max(backupid) from backups;");
        EXPECT_EQ(item.rowState, Value_("select state from backups where backupid = " + row + ";"));
        Exec("delete from backups where backupid = " + row + ";");
        EXPECT_EQ(before, backupdbtest::Snapshot(db()));
        EXPECT_EQ(copiesBefore, ListedDatabaseCopies());

        beforeValidation = nullptr;
        if (!item.cancel) {
            Exec("drop trigger injected_failure;");
        }
        EXPECT_EQ(2, RunSecondStage());
        EXPECT_EQ((Rows{"99|1", "100|1", "101|0"}),
                  Rows_("select fileid, can_restore from validation_files order by fileid;"));
        EXPECT_TRUE(db().GetUnprocessedValidationIDs().empty());
    }
}

// A database upload that fails at the end of the second stage: the stage reports its failure
// and passes it on, the repair stays in the local database (the next backup uploads it), and the
// engine goes on with the next operation.
TEST_F(BlockBackupManagerValidationTest, AFailedUploadInStageTwoEndsWithItsFailureEvent)
{
    for (Fault fault : {Fault::Refuse, Fault::StorageDown}) {
        SCOPED_TRACE(FaultInjectingStorageRequest::FaultName(fault));
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(MakeVaultAfterStageOne());
        const std::vector<int> copiesBefore = ListedDatabaseCopies();
        faults.Arm(fault, 1);

        EXPECT_EQ(1, RunSecondStage());
        faults.Disarm();

        EXPECT_TRUE(faults.Fired());
        EXPECT_EQ(bsIdle, engine->GetBackupState());
        EXPECT_TRUE(db().IsOpen());
        EXPECT_EQ((std::vector<std::string>{"validation started", "validation success", "validation started",
                                            "validation failed"}),
                  EventNames());
        EXPECT_EQ(copiesBefore, ListedDatabaseCopies());
        EXPECT_TRUE(db().GetUnprocessedValidationIDs().empty());
        EXPECT_EQ((Rows{"99|0|41", "100|0|11", "100|1|41", "101|0|32", "102|0|21", "103|0|11"}),
                  Rows_("select fileid, idx, blockid from fileblocks order by fileid, idx;"));
        // The engine carries out what comes next.
        EXPECT_EQ(0, DuringBackupRun([](BackupOperationRunBackup*) {}));
    }
}

// ---------------------------------------------------------------------------------------------
// Trimming processed validations

// The records of all processed validations but the three newest go, with their copied rows;
// unprocessed ones stay whatever their age. A failure leaves everything as it was.
TEST_F(BlockBackupManagerValidationTest, DeletingProcessedValidationDataKeepsTheThreeNewest)
{
    std::vector<int64_t> ids;
    for (int i = 0; i < 6; ++i) {
        const int64_t id = db().InsertChunkValidationJob(AddBackup());
        ids.push_back(id);
        const std::string text = std::to_string(id);
        Exec("insert into validation_blocks (blockid, validationid, hash1, hash2, cleanupindex, size, chunkid, "
             "chunkoffset) values (" +
             text + ", " + text + ", 1, 2, 3, 4, " + text + ", 0);");
        Exec("insert into validation_chunks (chunkid, validationid, md5, totalsize, garbagesize, deleteflag) values (" +
             text + ", " + text + ", null, 1, 0, 0);");
        Exec("insert into validation_files (fileid, validationid, can_restore, directoryid, filename, size, "
             "dataoffset, type, lastmodified, addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, "
             "devicefileid) values (" +
             text + ", " + text + ", 1, 1, 'f', 1, 0, 0, 1, 1, 1, 1, 1, 0, 0);");
    }
    // The second is still unprocessed; the other five are processed.
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i != 1) {
            db().UpdateChunkValidationJob(ids[i], 1, kNow);
        }
    }
    const Rows before = backupdbtest::Snapshot(db());

    Exec("create temp trigger injected_failure before delete on validations when old.validationid = " +
         std::to_string(ids[2]) + " begin select raise(abort, 'injected failure'); end;");
    EXPECT_EQ(xDatabaseFailure, ThrownCode([&] { engine->DeleteProcessedValidationData(); }));
    EXPECT_EQ(before, backupdbtest::Snapshot(db()));
    Exec("drop trigger injected_failure;");

    engine->DeleteProcessedValidationData();
    const std::string kept = std::to_string(ids[1]) + "," + std::to_string(ids[3]) + "," + std::to_string(ids[4]) +
                             "," + std::to_string(ids[5]);
    for (const char* table : {"validations", "validation_blocks", "validation_chunks", "validation_files"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(kept, Value_(std::string("select group_concat(validationid) from (select validationid from ") +
                               table + " order by validationid);"));
    }
    // Nothing more to trim.
    engine->DeleteProcessedValidationData();
    EXPECT_EQ("4", Value_("select count(*) from validations;"));
}

// ---------------------------------------------------------------------------------------------
// File-block audit

// The audit finds the job's versions whose block lists name a block missing from the database,
// moves back the current and kept-forever ones so the run's search backs them up again, and,
// once finished, records the job as audited: it is not audited again.
TEST_F(BlockBackupManagerValidationTest, TheAuditBacksUpVersionsWithMissingBlocksAgainOncePerJob)
{
    AddBackup();
    AddChunk(1, false, true);
    AddBlock(11, 1);
    AddFile(200, "whole.txt", kCurrent);
    AddFile(201, "broken.txt", kCurrent);
    AddFile(202, "kept.txt", kKeepForeverCleanupIndex);
    AddFile(203, "old.txt", 50);
    Use(200, 11, 0);
    Use(201, 11, 0);
    Use(201, 77, 1);  // block 77 is not in the database
    Use(202, 78, 0);
    Use(203, 79, 0);
    ASSERT_TRUE(db().ShouldRunFileBlockAudit(kJobGUID));

    ASSERT_EQ(0, DuringBackupRun([&](BackupOperationRunBackup* run) {
                  run->auditStartTime = kNow;
                  engine->RunFileBlockAudit();
                  run->auditEndTime = kNow + 4;
                  EXPECT_TRUE(run->fileBlockAuditRan);
                  EXPECT_EQ(3, run->auditTotalFiles);
                  EXPECT_EQ(2, run->auditUpdatedFiles);
                  EXPECT_EQ((Rows{"200|1000", "201|990", "202|990", "203|1000"}),
                            Rows_("select fileid, lastmodified from files order by fileid;"));

                  // The run's search found broken.txt changed; kept.txt is gone from the disk.
                  db().AttachBackupSearchDB(engine->GetBackupSearchDBPath());
                  db().AddBackupSearchFile(201, 1, "broken.txt", 10, BackupFileType(0), BackupFileStatusUpdated);
                  db().AddBackupSearchFile(202, 1, "kept.txt", 10, BackupFileType(0), BackupFileStatusMissing);
                  engine->FinishFileBlockAudit();
                  db().DetachBackupSearchDB();
                  EXPECT_EQ(1, run->auditSavedFiles);
                  EXPECT_EQ(1, run->auditRemovedFiles);
              }));

    EXPECT_EQ(std::to_string(kNow), Value_(std::string("select intvalue from keyvalues where key = "
                                                       "'fileblockaudit-") +
                                           kJobGUID + "';"));
    EXPECT_FALSE(db().ShouldRunFileBlockAudit(kJobGUID));
    EXPECT_EQ((std::vector<std::string>{"fileblock_audit success"}), EventNames());
    EXPECT_NE(std::string::npos,
              LastEventBody().find("\"fileblock_audit_result\":{\"total_files\": 3,\"updated_files\": 2,"
                                   "\"saved_files\": 1,\"removed_files\": 1,\"duration\": 4}"))
        << LastEventBody();
}

// Failures of the audit never fail the run: a failed start leaves nothing changed and the flag
// clear; a failed finish sends no event and leaves the job due for another audit.
TEST_F(BlockBackupManagerValidationTest, AFailedAuditChangesNothingAndStaysDue)
{
    AddBackup();
    AddFile(201, "broken.txt", kCurrent);
    Use(201, 77, 0);
    ASSERT_TRUE(db().ShouldRunFileBlockAudit(kJobGUID));
    const Rows before = backupdbtest::Snapshot(db());
    Exec("create temp trigger injected_failure before update on files begin select raise(abort, 'injected "
         "failure'); end;");

    ASSERT_EQ(0, DuringBackupRun([&](BackupOperationRunBackup* run) {
                  engine->RunFileBlockAudit();
                  EXPECT_FALSE(run->fileBlockAuditRan);
              }));
    Exec("drop trigger injected_failure;");
    EXPECT_EQ(before, backupdbtest::Snapshot(db()));

    // Finishing without the run's search database fails.
    ASSERT_EQ(0, DuringBackupRun([&](BackupOperationRunBackup* run) {
                  engine->RunFileBlockAudit();
                  EXPECT_TRUE(run->fileBlockAuditRan);
                  engine->FinishFileBlockAudit();
              }));
    EXPECT_TRUE(db().ShouldRunFileBlockAudit(kJobGUID));
    EXPECT_TRUE(EventNames().empty());
}

}  // namespace
