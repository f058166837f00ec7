// Tests of the vault clean-up and optimisation over a real test disk on the in-memory store, with
// a clock the test moves: retention and expiry, the repacking plan, repacking into new chunks,
// the deletion of emptied chunk objects after the database upload, cancellation, the
// optimisation's steps, every single storage fault at every call of a clean-up, and repack steps
// that fail. After each, every file version that the local database or the newest stored copy
// names is read back block by block from the chunk objects in storage.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "BackupDBTestUtil.h"
#include "BackupDatabaseInfo.h"
#include "BackupUtil.h"
#include "BlockBackupManager.h"
#include "CaseSample.h"
#include "CVConfiguration.h"
#include "DiskTestUtil.h"
#include "FakeService.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "RelayFolderSupport.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"
#include "VaultContentBuilder.h"
#include "VaultEngineTestSupport.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

using backupdbtest::Query;
using backupdbtest::Rows;
using backupdbtest::Value;
using corvane_test::FakeRequest;
using corvane_test::FakeService;
using disktest::AdvTestDisk;
using disktest::ThrownCode;
using vaulttest::Noise;
using vaulttest::VaultContentBuilder;
using Fault = FaultInjectingStorageRequest::Fault;

namespace {

const char* const kVault = "3c9a11e0-vault";
const int64_t kStart = 1700000000;
const int64_t kDay = 86400;
const int kBlock = 4096;

// Set in the child of the kill test: the parent's fake services ("<host:port> <authority file>"),
// which the child uses instead of starting its own.
const char* const kKillChildServices = "CORVANE_TEST_CLEANUP_SERVICES";

int64_t g_Now = kStart;
int64_t TestNow()
{
    return g_Now;
}
void NoSleep(unsigned int) {}

BackupJobConfig* JobConfig(const char* guid, int days)
{
    BackupJobConfig* job = new BackupJobConfig();
    job->backupJobGUID.value = guid;
    job->archiveCleanupConfig.archiveDuration.value = days;
    return job;
}

// What a clean-up left in its operation, copied when the engine deletes it.
struct CleanupResult {
    bool ran = false;
    long totalInstructions = -1;
    int32_t totalNewChunks = -1;
    long chunksToDelete = -1;
    long chunksDeleted = -1;
    int32_t cleanupBackupID = -1;
};

class RecordedCleanup : public BackupOperationGarbageCollection {
public:
    RecordedCleanup(BackupJobConfigList* jobs, CleanupResult* result)
        : BackupOperationGarbageCollection(jobs), m_Result(result)
    {
    }
    ~RecordedCleanup() override
    {
        m_Result->ran = true;
        m_Result->totalInstructions = totalInstructions;
        m_Result->totalNewChunks = totalNewChunks;
        m_Result->chunksToDelete = chunksToDelete;
        m_Result->chunksDeleted = chunksDeleted;
        m_Result->cleanupBackupID = cleanupBackupID;
    }

private:
    CleanupResult* m_Result;
};

// A disk whose repack steps can be made to report failure for chosen chunks, as a relay server
// that refuses a step does.
class RepackFaultDisk : public AdvTestDisk {
public:
    using AdvTestDisk::AdvTestDisk;
    std::set<int64_t> refuseRepackOf;
    std::set<int64_t> refuseUploadOf;

    bool GCDownloadAndRepackChunk(const char* vaultGUID, const char* session, int64_t chunkId, CStr& moveMap,
                                  int runId) override
    {
        if (refuseRepackOf.count(chunkId) != 0) {
            return false;
        }
        return AdvTestDisk::GCDownloadAndRepackChunk(vaultGUID, session, chunkId, moveMap, runId);
    }
    bool GCUploadChunk(const char* vaultGUID, const char* session, int64_t chunkId, int runId) override
    {
        if (refuseUploadOf.count(chunkId) != 0) {
            return false;
        }
        return AdvTestDisk::GCUploadChunk(vaultGUID, session, chunkId, runId);
    }
};

class BlockBackupManagerCleanupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Now = kStart;
        m_PreviousNow = SetNowFunctionForTesting(&TestNow);
        m_PreviousSleep = SetThreadSleepFunctionForTesting(&NoSleep);
        m_PreviousHTTPSleep = SetHTTPSleepFunctionForTesting(&NoSleep);
        if (const char* parentServices = getenv(kKillChildServices)) {
            UseParentServices(parentServices);
        } else {
            StartServices();
        }
        // Events go to a closed port unless a test looks at them (SendEventsToFake): each one
        // sent costs a connection to the fake.
        BackupUtil::SetEventHost("127.0.0.1:9");
    }
    void TearDown() override
    {
        Close();
        BackupUtil::SetEventHost(nullptr);
        if (services) {
            SetServiceHost(ServiceHostOnlineCheck, nullptr);
            VelmorOnlineCheck::Instance().ResetForTesting();
            VelmorTrustedRoots::SetTestAuthority(nullptr);
            services.reset();
        }
        SetHTTPSleepFunctionForTesting(m_PreviousHTTPSleep);
        SetThreadSleepFunctionForTesting(m_PreviousSleep);
        SetNowFunctionForTesting(m_PreviousNow);
    }

    // The maker's services on loopback: the online check, which the repack's retries ask after a
    // failed transfer (without it a failure would wait for the Internet), and the event service.
    void StartServices()
    {
        services.reset(new FakeService());
        VelmorTrustedRoots::SetTestAuthority(services->AuthorityPEM().c_str());
        SetServiceHost(ServiceHostOnlineCheck, services->HostPort().c_str());
        services->SetRoutes(
            R"([{"path": "/check.txt", "body": "OK"}, {"method": "POST", "path": "/api/event", "body": "{}"}])");
        VelmorOnlineCheck::Instance().ResetForTesting();
    }
    // The kill test's child: the parent's online check (starting a fake of its own would be
    // most of the child's life).
    void UseParentServices(const std::string& parentServices)
    {
        const size_t blank = parentServices.find(' ');
        ASSERT_NE(std::string::npos, blank) << parentServices;
        const std::string hostPort = parentServices.substr(0, blank);
        std::ifstream in(parentServices.substr(blank + 1), std::ios::binary);
        std::stringstream authority;
        authority << in.rdbuf();
        ASSERT_FALSE(authority.str().empty()) << parentServices;
        VelmorTrustedRoots::SetTestAuthority(authority.str().c_str());
        SetServiceHost(ServiceHostOnlineCheck, hostPort.c_str());
        VelmorOnlineCheck::Instance().ResetForTesting();
    }
    void SendEventsToFake() { BackupUtil::SetEventHost(services->HostPort().c_str()); }
    // The message ("started", "success"...) of each cleanup event sent so far.
    std::vector<std::string> CleanupEvents()
    {
        std::vector<std::string> events;
        for (const FakeRequest& request : services->RequestsTo("/api/event")) {
            const std::string path = request.Get("path");
            if (path.find("tag=cleanup") != std::string::npos) {
                events.push_back(path.substr(path.find("message=") + 8));
            }
        }
        return events;
    }

    void Create()
    {
        Close();
        ++m_Generation;
        base = folder.Path() + "/run" + std::to_string(m_Generation);
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
        ASSERT_EQ(0, mkdir((base + "/objects").c_str(), 0700));
        cacheFolder = base + "/advbucket";
        ASSERT_EQ(0, mkdir(cacheFolder.c_str(), 0700));
        OpenDisk();
        NewEngine();
        engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
        ASSERT_EQ(100, engine->GetOpenProgress());
        builder.reset(new VaultContentBuilder(*engine, kBlock));
    }
    // The disk over the objects kept in <base>/objects (a folder, so that another process sees
    // them too) and the caches in <base>.
    // With a relay fake, the objects are the relay server's folder and the disk has the relay.
    void OpenDisk()
    {
        if (peerStorage) {
            disk.reset(new RepackFaultDisk(peerStorage.get()));
            disk->Configure(base);
            return;
        }
        const std::string objects = relay ? relay->store.Path() : base + "/objects";
        store.reset(new relaytest::RelayFolderStorage(objects, &relaytest::RelayFolderStorage::EveryObject));
        faults.reset(new FaultInjectingStorageRequest(*store));
        if (relay) {
            relaytest::ConnectRelay(relayRequest, *faults, *relay);
        }
        disk.reset(new RepackFaultDisk(faults.get(), relay ? &relayRequest : nullptr));
        disk->Configure(base);
    }
    void NewEngine()
    {
        engine.reset(new BlockBackupManager());
        engine->SetOperationHookForTesting(&Hook, this);
    }
    void Close()
    {
        builder.reset();
        engine.reset();
        disk.reset();
        faults.reset();
        store.reset();
    }
    BackupDB& DB() { return engine->GetBackupDB(); }

    // Waits until everything queued so far has run.
    void Drain()
    {
        std::promise<void> done;
        m_Marker = new BackupOperation(BlockBackup);
        m_MarkerWork = [&] { done.set_value(); };
        engine->AddAsyncOperation(m_Marker, false);
        EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(120)));
    }

    // One clean-up (or optimisation) of the jobs given as (guid, days), run to its end.
    CleanupResult RunCleanup(std::vector<std::pair<const char*, int>> jobs, bool optimise = false)
    {
        CleanupResult result;
        auto* list = new BackupJobConfigList();
        for (auto& job : jobs) {
            list->PutRear(JobConfig(job.first, job.second));
        }
        auto* operation = new RecordedCleanup(list, &result);
        operation->isOptimization = optimise;
        kindsRun.clear();
        engine->AddAsyncOperation(operation, false);
        Drain();
        EXPECT_TRUE(result.ran);
        return result;
    }

    std::vector<int64_t> ExpectLocalFilesReadBack(const std::string& where)
    {
        return vaulttest::ExpectEveryFileReadsBack(DB(), *disk, kVault, engine->GetChunkManager(),
                                                   builder->AllContents(), where);
    }
    // Opens the newest stored copy in a fresh engine (the local file removed) and reads every
    // file it names back from storage.
    std::vector<int64_t> ExpectStoredCopyFilesReadBack(const std::string& where)
    {
        std::map<int64_t, std::string> contents = builder->AllContents();
        builder.reset();
        engine.reset();
        BlockBackupManager::DeleteFileByRename((cacheFolder + "/" + kVault + "-backup.db").c_str());
        BlockBackupManager::DeleteFileByRename((cacheFolder + "/" + kVault + "-backup.db-journal").c_str());
        NewEngine();
        EXPECT_EQ(0, ThrownCode([&] { engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck); }));
        Drain();
        EXPECT_EQ(100, engine->GetOpenProgress());
        std::vector<int64_t> ids;
        if (DB().IsOpen()) {
            ids = vaulttest::ExpectEveryFileReadsBack(DB(), *disk, kVault, engine->GetChunkManager(), contents, where);
        }
        builder.reset(new VaultContentBuilder(*engine, kBlock));
        builder->Remember(contents);
        return ids;
    }

    std::set<int64_t> StoredChunks()
    {
        std::set<int64_t> ids;
        const std::string prefix = std::string(BackupUtil::GetBackupChunkObjectName(kVault, 1));
        const std::string stem = prefix.substr(0, prefix.size() - 1);
        for (const std::string& name : store->Names()) {
            if (name.compare(0, stem.size(), stem) == 0) {
                const std::string tail = name.substr(stem.size());
                if (!tail.empty() && tail.find_first_not_of("0123456789") == std::string::npos) {
                    ids.insert(std::stoll(tail));
                }
            }
        }
        return ids;
    }
    std::set<int64_t> ChunkRows()
    {
        std::set<int64_t> ids;
        for (const std::string& row : Query(DB(), "select chunkid from chunks;")) {
            ids.insert(std::stoll(row));
        }
        return ids;
    }
    std::vector<int> ListedCopies() { return vaulttest::ListedDatabaseCopyIndexes(*disk, kVault); }
    int32_t CurrentIndex() { return engine->GetCurrentCleanupIndex(); }

    // The vault most tests share. Job "job-a" keeps 30 days. Backup 1 (day 0) stores a, b, c, d;
    // backup 2 (day 7) changes a (its first block stays), deletes b; backup 3 (day 50) changes c.
    // Chunk 1 holds a and b, chunk 2 c, chunk 3 d, chunk 4 the new a, chunk 5 the new c. At day
    // 60 the versions ended on day 7 (old a, b) have expired, old c (ended day 50) has not.
    struct Vault {
        int64_t a1, b1, c1, d1, a2, c2;
        int32_t backup1, backup2, backup3;
    };
    Vault BuildVault(int days = 30)
    {
        Vault v{};
        VaultContentBuilder& b = *builder;
        const int32_t job = b.Job("job-a", days);
        auto future = [&](int d) {
            return engine->CalculateFutureCleanupIndex(static_cast<long>(g_Now), d, engine->GetGCOffset());
        };
        v.backup1 = b.StartBackup(job, days);
        v.a1 = b.AddFile(job, v.backup1, "a", Noise(4 * kBlock, 1));
        v.b1 = b.AddFile(job, v.backup1, "b", Noise(6 * kBlock, 2));
        b.CloseChunk();
        v.c1 = b.AddFile(job, v.backup1, "c", Noise(3 * kBlock, 3));
        b.CloseChunk();
        v.d1 = b.AddFile(job, v.backup1, "d", Noise(2 * kBlock + 100, 4));
        b.CloseChunk();
        b.FinishBackup(v.backup1);

        g_Now = kStart + 7 * kDay;
        v.backup2 = b.StartBackup(job, days);
        std::string a2 = Noise(4 * kBlock, 1).substr(0, kBlock) + Noise(3 * kBlock, 11);
        v.a2 = b.AddFile(job, v.backup2, "a", a2);
        b.CloseChunk();
        b.EndVersion(v.a1, v.backup2, future(days));
        b.EndVersion(v.b1, v.backup2, future(days));
        b.FinishBackup(v.backup2);

        g_Now = kStart + 50 * kDay;
        v.backup3 = b.StartBackup(job, days);
        v.c2 = b.AddFile(job, v.backup3, "c", Noise(3 * kBlock, 13));
        b.CloseChunk();
        b.EndVersion(v.c1, v.backup3, future(days));
        b.FinishBackup(v.backup3);
        // The state a run leaves: the database stored under the newest backup.
        EXPECT_EQ(0, OnOperationThread([&] { engine->UploadBackupDatabase(v.backup3, 0); }));
        return v;
    }

    int OnOperationThread(std::function<void()> work)
    {
        int code = 0;
        std::promise<void> done;
        m_Marker = new BackupOperation(BlockBackup);
        m_MarkerWork = [&] {
            code = ThrownCode(work);
            done.set_value();
        };
        engine->AddAsyncOperation(m_Marker, false);
        EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(120)));
        return code;
    }

    std::unique_ptr<FakeService> services;
    testutil::TempDir folder;
    std::unique_ptr<relaytest::RelayFolderStorage> store;
    std::unique_ptr<FaultInjectingStorageRequest> faults;
    std::unique_ptr<RepackFaultDisk> disk;
    std::unique_ptr<relaytest::FolderRelayFake> relay;
    relaytest::FolderRelay relayRequest;
    // The real S3 peer instead of the folder, when set.
    std::unique_ptr<S3Request> peerStorage;
    std::unique_ptr<BlockBackupManager> engine;
    std::unique_ptr<VaultContentBuilder> builder;
    std::string base;
    std::string cacheFolder;
    // The kinds of the operations the thread took since the last RunCleanup, and what to do when
    // a clean-up starts (on the operation thread, before it runs).
    std::vector<int> kindsRun;
    std::function<void(BackupOperation*)> onCleanupStart;

private:
    static void Hook(BlockBackupManager*, BackupOperation* operation, void* context)
    {
        auto* self = static_cast<BlockBackupManagerCleanupTest*>(context);
        if (operation == self->m_Marker) {
            auto work = std::move(self->m_MarkerWork);
            self->m_MarkerWork = nullptr;
            if (work) {
                work();
            }
            return;
        }
        self->kindsRun.push_back(static_cast<int>(operation->GetOpType()));
        if (operation->GetOpType() == BackupCleanup && self->onCleanupStart) {
            self->onCleanupStart(operation);
        }
    }

    NowFunction m_PreviousNow = nullptr;
    ThreadSleepFunction m_PreviousSleep = nullptr;
    HTTPSleepFunction m_PreviousHTTPSleep = nullptr;
    std::function<void()> m_MarkerWork;
    BackupOperation* m_Marker = nullptr;
    int m_Generation = 0;
};

// ---------------------------------------------------------------------------------------------
// The whole clean-up

TEST_F(BlockBackupManagerCleanupTest, ExpiredDataGoesChunksAreRepackedAndEveryRemainingFileReadsBack)
{
    SendEventsToFake();
    Create();
    const Vault v = BuildVault();
    const std::set<int64_t> chunksBefore = StoredChunks();
    ASSERT_EQ((std::set<int64_t>{1, 2, 3, 4, 5}), chunksBefore);

    g_Now = kStart + 60 * kDay;
    const CleanupResult result = RunCleanup({{"job-a", 30}});

    // Old a and b expired; old c (ended on day 50) is kept for its 30 days.
    EXPECT_EQ((Rows{std::to_string(v.c1), std::to_string(v.d1), std::to_string(v.a2), std::to_string(v.c2)}),
              Query(DB(), "select fileid from files order by fileid;"));
    // Backups 1 and 2 (day 0 and 7, + 30 days) went; the newest and the clean-up's own row stay.
    EXPECT_EQ((Rows{std::to_string(v.backup3), std::to_string(result.cleanupBackupID)}),
              Query(DB(), "select backupid from backups order by backupid;"));
    EXPECT_EQ("3", Value(DB(), "select state from backups where backupid=" + std::to_string(result.cleanupBackupID)));

    // Chunk 1 (a's first block live, the rest garbage) was repacked into one new chunk and
    // deleted; chunks 2 to 5 hold no garbage and stay.
    EXPECT_EQ(3, result.totalInstructions);  // new chunk, chunk 1 emptied, new chunk complete
    EXPECT_EQ(1, result.totalNewChunks);
    EXPECT_EQ(1, result.chunksToDelete);
    EXPECT_EQ(1, result.chunksDeleted);
    const std::set<int64_t> chunksAfter = StoredChunks();
    EXPECT_EQ(0u, chunksAfter.count(1));
    EXPECT_EQ(5u, chunksAfter.size());
    EXPECT_EQ(chunksAfter, ChunkRows());
    for (const std::string& size : Query(DB(), "select totalsize from chunks;")) {
        EXPECT_LE(std::stoll(size), 1048576);
    }
    EXPECT_EQ("0", Value(DB(), "select count(*) from blocks where chunkid=1;"));

    // The database copy of the clean-up and its journal object are stored; the next clean-up is
    // a week away; a validation of the new chunk was queued.
    EXPECT_EQ((std::vector<int>{0, v.backup3, result.cleanupBackupID}), ListedCopies());
    EXPECT_TRUE(store->Has(std::string(
        BackupUtil::GetBackupDBObjectName(kVault, result.cleanupBackupID, BackupDatabaseTypeGCJournal, 0))));
    EXPECT_EQ(CurrentIndex(), engine->GetLastGCIndex());
    EXPECT_EQ(CurrentIndex(), DB().GetIntKeyValue("lastgcindex", 0));
    EXPECT_EQ((std::vector<int>{BackupCleanup, CleanupChunkValidate}), kindsRun);
    EXPECT_EQ((std::vector<std::string>{"started", "success"}), CleanupEvents());
    EXPECT_FALSE(std::ifstream(cacheFolder + "/" + kVault + "-search.db").good());

    const auto local = ExpectLocalFilesReadBack("local database");
    EXPECT_EQ(4u, local.size());
    const auto stored = ExpectStoredCopyFilesReadBack("stored copy");
    EXPECT_EQ(local, stored);
}

TEST_F(BlockBackupManagerCleanupTest, WithoutEnoughGarbageNothingIsRepackedButExpiryAndUploadStillHappen)
{
    Create();
    const Vault v = BuildVault();
    // Day 40: only backup 1 has expired; its versions have not (they end on day 37 + ...).
    g_Now = kStart + 20 * kDay;
    CleanupResult result = RunCleanup({{"job-a", 30}});
    EXPECT_EQ(0, result.totalInstructions);
    EXPECT_EQ(0, result.totalNewChunks);
    EXPECT_EQ(0, result.chunksToDelete);
    EXPECT_EQ((std::set<int64_t>{1, 2, 3, 4, 5}), StoredChunks());
    EXPECT_EQ((std::vector<int>{BackupCleanup}), kindsRun);  // no validation
    EXPECT_EQ("6", Value(DB(), "select count(*) from files;"));
    EXPECT_EQ((std::vector<int>{0, v.backup3, result.cleanupBackupID}), ListedCopies());

    // Day 38: backup 1 expired (day 0 + 30); the versions it ended on day 7 expire at day 37 +
    // the offset's week rounding, so a week later they are surely gone with their chunk space.
    g_Now = kStart + 45 * kDay;
    result = RunCleanup({{"job-a", 30}});
    EXPECT_EQ("0", Value(DB(), "select count(*) from backups where backupid=" + std::to_string(v.backup1)));
    EXPECT_EQ("4", Value(DB(), "select count(*) from files;"));
    ExpectStoredCopyFilesReadBack("stored copy");
}

// A chunk of nothing but garbage gets no instruction and is deleted.
TEST_F(BlockBackupManagerCleanupTest, AWhollyGarbageChunkIsDeletedWithoutRepacking)
{
    Create();
    VaultContentBuilder& b = *builder;
    const int32_t job = b.Job("job-a", 30);
    const int32_t first = b.StartBackup(job, 30);
    const int64_t gone = b.AddFile(job, first, "gone", Noise(3 * kBlock, 21));
    b.CloseChunk();
    const int64_t kept = b.AddFile(job, first, "kept", Noise(2 * kBlock, 22));
    b.CloseChunk();
    b.FinishBackup(first);
    g_Now += kDay;
    const int32_t second = b.StartBackup(job, 30);
    b.EndVersion(gone, second, CurrentIndex());
    b.FinishBackup(second);

    g_Now += 30 * kDay;
    const CleanupResult result = RunCleanup({{"job-a", 30}});
    EXPECT_EQ(0, result.totalInstructions);
    EXPECT_EQ(1, result.chunksDeleted);
    EXPECT_EQ((std::set<int64_t>{2}), StoredChunks());
    EXPECT_EQ((Rows{std::to_string(kept)}), Query(DB(), "select fileid from files;"));
    ExpectLocalFilesReadBack("local database");
}

// ---------------------------------------------------------------------------------------------
// The repacking plan

class RepackingPlanTest : public BlockBackupManagerCleanupTest {
protected:
    // A chunk row and its blocks written directly: (size, cleanup index) per block, at
    // consecutive offsets.
    void AddChunk(int64_t chunkID, std::vector<std::pair<int, int32_t>> blocks)
    {
        int64_t offset = 0;
        for (auto& block : blocks) {
            ++m_NextBlock;
            DB().Exec(("insert into blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) values (" +
                       std::to_string(m_NextBlock) + ", " + std::to_string(m_NextBlock) + ", 0, " +
                       std::to_string(block.second) + ", " + std::to_string(block.first) + ", " +
                       std::to_string(chunkID) + ", " + std::to_string(offset) + ");")
                          .c_str());
            offset += block.first;
        }
        DB().Exec(("insert into chunks (chunkid, md5, totalsize, garbagesize, deleteflag) values (" +
                   std::to_string(chunkID) + ", 'd', " + std::to_string(offset) + ", 0, 0);")
                      .c_str());
    }
    int64_t m_NextBlock = 0;
};

TEST_F(RepackingPlanTest, LiveBlocksAreGroupedByExpiryWeekIntoChunksOfAtMostOneMebibyte)
{
    Create();
    const int32_t now = CurrentIndex();
    const int32_t gone = now - 1;
    const int kHalf = 524288;
    // 10: garbage 1/4 exactly; its two live blocks expire in different weeks.
    AddChunk(10, {{100, gone}, {100, now + 2}, {200, now + 5}});
    // 11: kept forever and kept 60 weeks share one group (current + 53) with 10's... no: 10 has
    // none of that group; 11's two blocks fill the group's chunk to exactly 1 MiB.
    AddChunk(11, {{kHalf, gone}, {kHalf, kKeepForeverCleanupIndex}, {kHalf, now + 60}, {kHalf, gone}});
    // 12: a third block of that group does not fit: the full chunk is completed after 12.
    AddChunk(12, {{300, kCurrentCleanupIndex}, {100, gone}});
    // 13: garbage below a quarter: untouched.
    AddChunk(13, {{100, gone}, {400, now}});
    // 14: nothing but garbage: no instruction.
    AddChunk(14, {{100, gone}, {100, 0}});

    int instructions = -1;
    ASSERT_EQ(0, OnOperationThread([&] {
                  DB().AttachBackupSearchDB(engine->GetBackupSearchDBPath());
                  DB().UpdateChunksGarbageSize(now);
                  instructions = engine->GenerateRepackingInstructions(now);
              }));
    // New chunk ids follow the largest one.
    EXPECT_EQ((Rows{"1|0|15|0",        // 10's first group (now + 2)
                    "2|0|16|0",        // 10's second group (now + 5)
                    "3|1|10|0",        //
                    "4|0|17|0",        // the long-kept group
                    "5|1|11|0",        // 17 holds exactly 1 MiB
                    "6|0|18|0",        // 12's block does not fit 17: a new one
                    "7|1|12|0",        //
                    "8|2|17|1048576",  // the full chunk, after the old chunk
                    "9|2|15|100",      // the rest in group order
                    "10|2|16|200",     //
                    "11|2|18|300"}),
              Query(DB(), "select instructionid, action, chunkid, totalsize from backupsearch.instructions;"));
    EXPECT_EQ(11, instructions);
    EXPECT_EQ((Rows{"2|100|10|100|15|0", "3|200|10|200|16|0", "5|524288|11|524288|17|0",
                    "6|524288|11|1048576|17|524288", "8|300|12|0|18|0"}),
              Query(DB(), "select blockid, blocklen, oldchunkid, oldchunkoffset, newchunkid, newchunkoffset from "
                          "backupsearch.remapping order by blockid;"));
    ASSERT_EQ(0, OnOperationThread([&] { DB().DetachBackupSearchDB(); }));
}

// ---------------------------------------------------------------------------------------------
// Retention

TEST_F(BlockBackupManagerCleanupTest, RetentionOfRemovedMissingChangedAndForeverJobs)
{
    Create();
    backupdbtest::Rows rows;
    BackupDB& db = DB();
    // Jobs: "kept" unchanged (30), "longer" 30 -> 60, "forever" 30 -> -1, "removed" (45) gone
    // from the settings; job 9 has no row at all.
    db.Exec("insert into backupjobs (backupjobid, backupjobguid, cleanupdays) values (1, 'kept', 30), "
            "(2, 'longer', 30), (3, 'forever', 30), (4, 'removed', 45);");
    db.Exec("insert into backups (backupid, startdate, state, cleanupindex, backupjobid) values "
            "(1, 1700000000, 1, 0, 2), (2, 1700600000, 1, 0, 2), (3, 1700000000, 1, 0, 3), (4, 1700600000, 1, 0, 3);");
    auto file = [&](int id, int job, int lastBackup, int cleanupIndex) {
        db.Exec(("insert into files (fileid, directoryid, filename, size, dataoffset, type, lastmodified, "
                 "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid) values (" +
                 std::to_string(id) + ", 0, 'f', 1, 0, 0, 0, 1, " + std::to_string(lastBackup) + ", " +
                 std::to_string(cleanupIndex) + ", " + std::to_string(job) + ", 0, 0);")
                    .c_str());
    };
    file(1, 1, kCurrentCleanupIndex, kCurrentCleanupIndex);
    file(2, 2, 1, 2800);  // ended in backup 1: backup 2 follows
    file(3, 3, 3, 2800);  // ended in backup 3
    file(4, 4, kCurrentCleanupIndex, kCurrentCleanupIndex);
    file(5, 9, kCurrentCleanupIndex, kCurrentCleanupIndex);
    const int32_t cleanupID = 20;

    g_Now = kStart + 100 * kDay;
    const long now = static_cast<long>(g_Now);
    const int offset = engine->GetGCOffset();
    auto* jobs = new BackupJobConfigList();
    jobs->PutRear(JobConfig("kept", 30));
    jobs->PutRear(JobConfig("longer", 60));
    jobs->PutRear(JobConfig("forever", -1));
    jobs->PutRear(JobConfig("new", 10));  // no row yet: skipped
    std::unique_ptr<BackupJobConfigList, void (*)(BackupJobConfigList*)> owned(jobs, [](BackupJobConfigList* list) {
        while (BackupJobConfig* job = list->RemoveFirst()) {
            delete job;
        }
        delete list;
    });
    ASSERT_EQ(0, OnOperationThread([&] { engine->IdentifyDeleteableData(*jobs, CurrentIndex(), cleanupID); }));

    const auto index = [&](long when, int days) { return std::to_string((when + days * kDay + offset) / 604800); };
    EXPECT_EQ((Rows{"1|2000000000|2000000000",
                    // the next backup's start + 60 days
                    "2|1|" + index(1700600000, 60), "3|3|1999999999",
                    // removed: its own 45 days from now, ended in the backup before the clean-up
                    "4|19|" + index(now, 45),
                    // no row: 95 days from now
                    "5|19|" + index(now, 95)}),
              Query(db, "select fileid, lastbackupid, cleanupindex from files order by fileid;"));
    EXPECT_EQ((Rows{"1|kept|30", "2|longer|60", "3|forever|-1"}),
              Query(db, "select backupjobid, backupjobguid, cleanupdays from backupjobs order by 1;"));
    EXPECT_EQ((Rows{"1|" + index(1700000000, 60), "2|" + index(1700600000, 60), "3|1999999999", "4|1999999999"}),
              Query(db, "select backupid, cleanupindex from backups order by 1;"));
    (void)rows;
}

// A job removed from the settings keeps its files for its retention counted from the clean-up
// that noticed; they read back until then and are gone after.
TEST_F(BlockBackupManagerCleanupTest, ARemovedJobsFilesStayForItsRetentionFromNow)
{
    Create();
    Vault v = BuildVault();
    g_Now = kStart + 200 * kDay;
    RunCleanup({});  // the job is gone from the settings
    EXPECT_EQ("0", Value(DB(), "select count(*) from backupjobs;"));
    EXPECT_EQ("3", Value(DB(), "select count(*) from files;"));  // a2, c2, d1 (c1 expired)
    ExpectStoredCopyFilesReadBack("29 days later");
    g_Now = kStart + 229 * kDay;
    RunCleanup({});
    EXPECT_EQ("3", Value(DB(), "select count(*) from files;"));
    g_Now = kStart + 245 * kDay;
    CleanupResult last = RunCleanup({});
    EXPECT_EQ("0", Value(DB(), "select count(*) from files;"));
    EXPECT_EQ(std::set<int64_t>{}, StoredChunks());
    (void)v;
    (void)last;
}

// ---------------------------------------------------------------------------------------------
// Cancel, optimisation

TEST_F(BlockBackupManagerCleanupTest, CancelEndsInStateSixAndKeepsEveryChunk)
{
    const struct {
        const char* when;
        bool beforeRepacking;
    } cases[] = {{"before it starts", true}, {"during the repacking", false}};
    SendEventsToFake();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        Create();
        BuildVault();
        g_Now = kStart + 60 * kDay;
        if (c.beforeRepacking) {
            onCleanupStart = [](BackupOperation* operation) { operation->CancelOperation(); };
        } else {
            faults->beforeCall = [&](int, const std::string& operation, const std::string& name) {
                if (operation == "ReadFile" && name.find("/CHUNKS/") != std::string::npos) {
                    engine->CancelCurrentOperation();
                }
            };
        }
        const CleanupResult result = RunCleanup({{"job-a", 30}});
        onCleanupStart = nullptr;
        faults->beforeCall = nullptr;
        EXPECT_EQ("6",
                  Value(DB(), "select state from backups where backupid=" + std::to_string(result.cleanupBackupID)));
        EXPECT_EQ((std::set<int64_t>{1, 2, 3, 4, 5}), StoredChunks());
        EXPECT_EQ((std::set<int64_t>{1, 2, 3, 4, 5}), ChunkRows());
        EXPECT_EQ((std::vector<int>{BackupCleanup}), kindsRun);
        EXPECT_EQ((std::vector<std::string>{"started", "aborted"}), CleanupEvents());
        services->ClearRequests();
        ExpectLocalFilesReadBack("local database");
    }
}

TEST_F(BlockBackupManagerCleanupTest, OptimisationRunsTheDatabaseStepsAfterTheCleanup)
{
    for (bool optimise : {false, true}) {
        SCOPED_TRACE(optimise ? "optimisation" : "plain clean-up");
        Create();
        BuildVault();
        DB().SetIntKeyValue("constantsversion", 3);
        // Free pages for the vacuum to give back.
        DB().Exec("create table filler (x blob);");
        DB().Exec("insert into filler values (zeroblob(200000));");
        DB().Exec("drop table filler;");
        g_Now = kStart + 60 * kDay;
        const CleanupResult result = RunCleanup({{"job-a", 30}}, optimise);
        EXPECT_EQ(3, result.totalInstructions);
        // The optimisation's last step resets the constants version; its vacuum leaves no free page.
        EXPECT_EQ(optimise ? 2 : 3, DB().GetIntKeyValue("constantsversion", 0));
        EXPECT_EQ(optimise, Value(DB(), "pragma freelist_count;") == "0");
        ExpectStoredCopyFilesReadBack("stored copy");
    }
}

// ---------------------------------------------------------------------------------------------
// Failed repack steps

// A relay that refuses to repack one old chunk: the new chunk that chunk's blocks were meant for
// misses them, so every later block planned into it would sit at the wrong offset. Nothing of it
// may be used; the blocks stay where they were.
TEST_F(BlockBackupManagerCleanupTest, ARefusedRepackLeavesTheBlocksOfEveryChunkSharingItsNewChunk)
{
    Create();
    VaultContentBuilder& b = *builder;
    const int32_t job = b.Job("job-a", 30);
    const int32_t first = b.StartBackup(job, 30);
    std::vector<int64_t> live;
    std::vector<int64_t> garbage;
    // Chunks 1 and 2: a current file and a garbage one. Chunk 3: a file that expires in two
    // weeks (a new group, so a new chunk is started before it), a current file, a garbage one.
    for (int chunk = 1; chunk <= 3; ++chunk) {
        if (chunk == 3) {
            live.push_back(b.AddFile(job, first, "soon", Noise(kBlock, 30)));
        }
        live.push_back(b.AddFile(job, first, "live" + std::to_string(chunk), Noise(kBlock, 30 + chunk)));
        garbage.push_back(b.AddFile(job, first, "garbage" + std::to_string(chunk), Noise(kBlock, 40 + chunk)));
        b.CloseChunk();
    }
    b.FinishBackup(first);
    g_Now += kDay;
    const int32_t second = b.StartBackup(job, 30);
    for (int64_t id : garbage) {
        b.EndVersion(id, second, CurrentIndex() - 1);
    }
    b.EndVersion(live[2], second, CurrentIndex() + 2);
    b.FinishBackup(second);

    disk->refuseRepackOf = {2};
    const CleanupResult result = RunCleanup({{"job-a", 30}});
    EXPECT_EQ(0, result.totalNewChunks);
    EXPECT_EQ((std::set<int64_t>{1, 2, 3}), StoredChunks());
    EXPECT_EQ("4", Value(DB(), "select count(*) from files;"));
    ExpectLocalFilesReadBack("local database");
    ExpectStoredCopyFilesReadBack("stored copy");
}

// An old chunk whose blocks went to two new chunks counts as repacked only when both were
// uploaded: here the first one uploaded is refused.
TEST_F(BlockBackupManagerCleanupTest, AnOldChunkIsDeletedOnlyWhenEveryNewChunkOfItsBlocksIsStored)
{
    for (int refused : {0, 1}) {
        SCOPED_TRACE(refused == 0 ? "the new chunk of the earlier week is refused"
                                  : "the new chunk of the current files is refused");
        Create();
        VaultContentBuilder& b = *builder;
        const int32_t job = b.Job("job-a", 30);
        const int32_t first = b.StartBackup(job, 30);
        const int64_t soon = b.AddFile(job, first, "soon", Noise(kBlock, 50));
        b.AddFile(job, first, "live", Noise(kBlock, 51));
        const int64_t gone = b.AddFile(job, first, "garbage", Noise(2 * kBlock, 52));
        b.CloseChunk();
        b.FinishBackup(first);
        g_Now += kDay;
        const int32_t second = b.StartBackup(job, 30);
        b.EndVersion(gone, second, CurrentIndex() - 1);
        b.EndVersion(soon, second, CurrentIndex() + 2);
        b.FinishBackup(second);

        // New chunks 2 (the earlier week) and 3 (current files) are uploaded in that order.
        disk->refuseUploadOf = {refused == 0 ? 2 : 3};
        const CleanupResult result = RunCleanup({{"job-a", 30}});
        // After a refused upload the next one is not tried.
        EXPECT_EQ(refused == 0 ? 1 : 2, result.totalNewChunks);
        EXPECT_EQ(0u, StoredChunks().count(refused == 0 ? 2 : 3));
        EXPECT_EQ(1u, StoredChunks().count(1));
        EXPECT_EQ("2", Value(DB(), "select count(*) from files;"));
        ExpectLocalFilesReadBack("local database");
        ExpectStoredCopyFilesReadBack("stored copy");
    }
}

// ---------------------------------------------------------------------------------------------
// Storage faults

// At every call of a clean-up: refused, answer lost, storage gone from then on. Whatever the
// clean-up reports, every file the local database and the newest stored copy name reads back
// from storage, and a clean-up with the storage back finishes the work. Each case rebuilds the
// vault (seconds under the sanitizers), so a run takes a seeded share of the call indexes and
// faults, and every fault at the first and the last call (tests/support/CaseSample.h).
TEST_F(BlockBackupManagerCleanupTest, NoSingleStorageFaultLosesABlock)
{
    Create();
    BuildVault();
    g_Now = kStart + 60 * kDay;
    faults->Arm(Fault::None, 0);
    RunCleanup({{"job-a", 30}});
    const int calls = faults->Calls();
    ASSERT_GT(calls, 8);

    corvane_test::CaseSample sample(0.05);
    SCOPED_TRACE(sample.Describe());
    for (Fault fault : {Fault::Refuse, Fault::LoseAnswer, Fault::StorageDown}) {
        for (int call = 1; call <= calls; ++call) {
            if (!sample.Take(call == 1 || call == calls)) {
                continue;
            }
            SCOPED_TRACE(std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " +
                         std::to_string(call));
            g_Now = kStart;
            Create();
            BuildVault();
            g_Now = kStart + 60 * kDay;
            faults->Arm(fault, call);
            RunCleanup({{"job-a", 30}});
            faults->Disarm();
            ExpectLocalFilesReadBack("local database");
            const auto stored = ExpectStoredCopyFilesReadBack("stored copy");
            EXPECT_GE(stored.size(), 4u);

            RunCleanup({{"job-a", 30}});
            EXPECT_EQ(ChunkRows(), StoredChunks());
            EXPECT_EQ("0", Value(DB(), "select count(*) from chunks where deleteflag=1;"));
            EXPECT_EQ(4u, ExpectLocalFilesReadBack("after a clean-up without faults").size());
            if (HasFailure()) {
                return;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The real S3 peer

// The whole clean-up on Swift's S3 layer: the chunk with garbage is repacked on the client, the
// old object goes, and every remaining file reads back from the peer, through the local database
// and through the stored copy. Runs only under ctest.
TEST_F(BlockBackupManagerCleanupTest, OnTheS3PeerRemainingFilesReadBackAfterRepacking)
{
    CORVANE_LOAD_SWIFT_PEER(peer);
    corvane_test::SwiftS3Session session;
    session.Open(peer, services->AuthorityPEM());
    peerStorage.reset(new S3Request());
    session.Configure(*peerStorage);
    session.NewBucket(*peerStorage, corvane_test::SwiftPeer::UniqueName("cleanup"));

    Create();
    BuildVault();
    g_Now = kStart + 60 * kDay;
    const CleanupResult result = RunCleanup({{"job-a", 30}});
    EXPECT_EQ(1, result.totalNewChunks);
    EXPECT_EQ(1, result.chunksDeleted);
    std::string bytes;
    EXPECT_FALSE(vaulttest::ReadChunkObject(*disk, kVault, engine->GetChunkManager(), 1, bytes));
    EXPECT_EQ(4u, ExpectLocalFilesReadBack("local database").size());
    EXPECT_EQ(4u, ExpectStoredCopyFilesReadBack("stored copy").size());
    Close();
    peerStorage.reset();
    session.Close();
}

// ---------------------------------------------------------------------------------------------
// Server-side repacking

// With a relay server the chunks are repacked next to the storage: no chunk byte passes through
// the client, and the result is the same.
TEST_F(BlockBackupManagerCleanupTest, TheRelayServerRepacksNextToTheStorage)
{
    relay.reset(new relaytest::FolderRelayFake());
    relay->fake.SetRoutes(relaytest::FolderRelayFake::DefaultRoutes());
    VelmorTrustedRoots::SetTestAuthority(relay->fake.AuthorityPEM().c_str());
    Create();
    BuildVault();
    g_Now = kStart + 60 * kDay;
    relay->fake.ClearRequests();
    faults->Arm(Fault::None, 0);
    const CleanupResult result = RunCleanup({{"job-a", 30}});
    EXPECT_EQ(1, result.totalNewChunks);
    EXPECT_EQ(1, result.chunksDeleted);
    std::vector<std::string> gc;
    for (const std::string& endpoint : relay->Endpoints()) {
        if (endpoint.compare(0, 15, "/velmortools/gc") == 0) {
            gc.push_back(endpoint);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"/velmortools/gcstart", "/velmortools/gcdownload", "/velmortools/gcupload",
                                        "/velmortools/gccomplete"}),
              gc);
    for (const std::string& call : faults->Journal()) {
        EXPECT_TRUE(call.find("/CHUNKS/") == std::string::npos || call.find("DeleteFile") != std::string::npos) << call;
    }
    EXPECT_EQ(ChunkRows(), StoredChunks());
    ExpectLocalFilesReadBack("local database");
    ExpectStoredCopyFilesReadBack("stored copy");
}

// ---------------------------------------------------------------------------------------------
// Process kills

const char* const kKillChildBase = "CORVANE_TEST_CLEANUP_BASE";
const char* const kKillChildCall = "CORVANE_TEST_CLEANUP_KILL_CALL";
const char* const kKillChildNow = "CORVANE_TEST_CLEANUP_NOW";
const int kKillChildFinished = 3;

// The child of the kill test: one clean-up of the vault in the named folder, killed by itself
// at the named storage call; exits with kKillChildFinished when the clean-up ends first.
TEST_F(BlockBackupManagerCleanupTest, KillChild)
{
    const char* childBase = getenv(kKillChildBase);
    if (childBase == nullptr) {
        GTEST_SKIP() << "the child process of KillingACleanupAtRandomPointsNeverLosesABlock";
    }
    const int killAt = atoi(getenv(kKillChildCall));
    g_Now = atoll(getenv(kKillChildNow));
    base = childBase;
    cacheFolder = base + "/advbucket";
    OpenDisk();
    NewEngine();
    engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck);
    Drain();
    ASSERT_TRUE(DB().IsOpen());
    builder.reset(new VaultContentBuilder(*engine, kBlock));
    faults->Arm(Fault::None, 0);
    faults->beforeCall = [&](int index, const std::string&, const std::string&) {
        if (index == killAt) {
            raise(SIGKILL);
        }
    };
    RunCleanup({{"job-a", 30}});
    _exit(kKillChildFinished);
}

// A clean-up in a child process killed (SIGKILL) before one of its storage calls, that is right
// after the one before it was carried out. Afterwards the vault opens again, every file its
// local database and its newest stored copy name reads back from storage, and a clean-up then
// ends with no stray chunk. The kill points are every call of the clean-up and its end (not
// killed at all); each costs a child process, so a run takes a seeded share of them and always
// the first call, the last one and the end (tests/support/CaseSample.h).
TEST_F(BlockBackupManagerCleanupTest, KillingACleanupAtRandomPointsNeverLosesABlock)
{
    Create();
    BuildVault();
    const std::map<int64_t, std::string> contents = builder->AllContents();
    Close();
    const std::string pristine = folder.Path() + "/pristine";
    ASSERT_EQ(0, system(("cp -a '" + base + "' '" + pristine + "'").c_str()));

    // The calls of the clean-up the children run: the same steps as KillChild, in this process.
    g_Now = kStart + 60 * kDay;
    OpenDisk();
    NewEngine();
    engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck);
    Drain();
    ASSERT_TRUE(DB().IsOpen());
    faults->Arm(Fault::None, 0);
    RunCleanup({{"job-a", 30}});
    const int calls = faults->Calls();
    Close();
    ASSERT_GT(calls, 8);

    corvane_test::CaseSample sample(0.1);
    SCOPED_TRACE(sample.Describe());
    for (int killAt = 1; killAt <= calls + 1; ++killAt) {
        if (!sample.Take(killAt == 1 || killAt >= calls)) {
            continue;
        }
        SCOPED_TRACE(killAt > calls ? "not killed" : "killed before call " + std::to_string(killAt));
        ASSERT_EQ(0, system(("rm -rf '" + base + "' && cp -a '" + pristine + "' '" + base + "'").c_str()));
        g_Now = kStart + 60 * kDay;

        // The child is this test binary afresh: a fork of this process, whose other threads may
        // hold locks (the allocator's among them), could not go on safely.
        // Its settings are made before the fork, so that the child does little before exec.
        const std::string killAtText = std::to_string(killAt);
        const std::string nowText = std::to_string(g_Now);
        const std::string servicesText = services->HostPort() + " " + services->AuthorityFile();
        const pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            setenv(kKillChildBase, base.c_str(), 1);
            setenv(kKillChildCall, killAtText.c_str(), 1);
            setenv(kKillChildNow, nowText.c_str(), 1);
            setenv(kKillChildServices, servicesText.c_str(), 1);
            execl("/proc/self/exe", "vault_tests", "--gtest_filter=BlockBackupManagerCleanupTest.KillChild", nullptr);
            _exit(2);
        }
        int status = 0;
        pid_t ended = 0;
        const bool exited = threadtest::WaitUntil([&] { return (ended = waitpid(child, &status, WNOHANG)) != 0; },
                                                  120000);
        if (!exited) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the child's clean-up did not end within two minutes";
        }
        ASSERT_EQ(child, ended);
        ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && killAt <= calls) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) == kKillChildFinished))
            << "the child failed before its clean-up (status " << status << ")";

        OpenDisk();
        NewEngine();
        ASSERT_EQ(0, ThrownCode([&] { engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck); }));
        Drain();
        ASSERT_TRUE(DB().IsOpen());
        builder.reset(new VaultContentBuilder(*engine, kBlock));
        builder->Remember(contents);
        EXPECT_GE(ExpectLocalFilesReadBack("after the kill").size(), 4u);
        EXPECT_GE(ExpectStoredCopyFilesReadBack("stored copy after the kill").size(), 4u);
        RunCleanup({{"job-a", 30}});
        EXPECT_EQ(ChunkRows(), StoredChunks());
        EXPECT_EQ(4u, ExpectLocalFilesReadBack("after the next clean-up").size());
        Close();
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
