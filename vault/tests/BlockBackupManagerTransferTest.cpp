// Tests of the vault engine's database transfers over a real test disk on the in-memory store:
// the upload (check, compression, write with the previous copy as base, confirmation by
// listing) with a fault at every storage call, the download and its fallback to an older copy
// when a copy is damaged (confirmed by a second download; never for a failure of this computer,
// which SQLiteFaultVfs puts in), the pruning of old copies, the free-space rule and the
// optimisation. Every transfer runs on the engine's own operation thread, for an operation.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "BackupDatabaseInfo.h"
#include "BackupUtil.h"
#include "BlockBackupManager.h"
#include "DiskTestUtil.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "SQLiteFaultVfs.h"
#include "VGzArchiver.h"
#include "VaultEngineTestSupport.h"
#include "VelmorArk.h"
#include "VelmorTime.h"

using disktest::AdvTestDisk;
using disktest::ThrownCode;
using Fault = FaultInjectingStorageRequest::Fault;

namespace {

const char* const kVault = "7d0e5b21-vault";

std::string CopyName(int index, int piece = 0)
{
    return std::string(BackupUtil::GetBackupDBObjectName(kVault, index, BackupDatabaseTypeDatabase, piece));
}

// The pauses of the engine pass at once and are recorded.
std::mutex sleepsLock;
std::vector<unsigned> sleeps;
void NoSleep(unsigned int milliseconds)
{
    std::lock_guard<std::mutex> lock(sleepsLock);
    sleeps.push_back(milliseconds);
}
std::vector<unsigned> TakeSleeps()
{
    std::lock_guard<std::mutex> lock(sleepsLock);
    std::vector<unsigned> taken;
    taken.swap(sleeps);
    return taken;
}

// The in-memory store with a look at every object read before it starts, outside the store's
// lock, so that a test can change what a later read of the same object delivers: a transfer
// damaged on its way in a manner the storage cannot detect.
class ReadWatchingStore : public MemoryStorageRequest {
public:
    std::function<void(const std::string& name)> beforeRead;

    int64_t ReadFile(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                     void* context, int64_t rangeStart) override
    {
        if (beforeRead) {
            beforeRead(path);
        }
        return MemoryStorageRequest::ReadFile(path, onDataReceived, onHeaders, context, rangeStart);
    }

    // A listing that lags behind the writes: objects written from now on are left out of every
    // listing until `listings` listings of `prefix` have left them out.
    void LagListings(int listings, const std::string& prefix = std::string())
    {
        std::lock_guard<std::mutex> lock(lagLock);
        lagListings = listings;
        lagPrefix = prefix;
        unlisted.clear();
    }

    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) override
    {
        {
            std::lock_guard<std::mutex> lock(lagLock);
            if (lagListings > 0) {
                unlisted.insert(path);
            }
        }
        return MemoryStorageRequest::WriteFile(path, length, dataSource, sourceContext, wantModifiedTime, extraHeaders,
                                               etagOut);
    }
    void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker, int maxCount,
                         const char* delimiter) override
    {
        struct Filter {
            StorageListingCallback callback;
            void* context;
            std::set<std::string> hidden;
            static bool Pass(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                             const char* hash, void* self)
            {
                Filter* filter = static_cast<Filter*>(self);
                if (filter->hidden.count(name) != 0) {
                    return true;
                }
                return filter->callback(type, name, size, modifiedTime, hash, filter->context);
            }
        };
        Filter filter{callback, context, {}};
        {
            std::lock_guard<std::mutex> lock(lagLock);
            if (lagListings > 0 && !unlisted.empty()) {
                filter.hidden = unlisted;
                if (prefix != nullptr && lagPrefix == prefix) {
                    --lagListings;
                }
            }
        }
        MemoryStorageRequest::GetObjectListCB(prefix, &Filter::Pass, &filter, marker, maxCount, delimiter);
    }

private:
    std::mutex lagLock;
    int lagListings = 0;
    std::string lagPrefix;
    std::set<std::string> unlisted;
};

class BlockBackupManagerTransferTest : public ::testing::Test {
protected:
    void SetUp() override { m_PreviousSleep = SetThreadSleepFunctionForTesting(&NoSleep); }
    void TearDown() override
    {
        Close();
        SetThreadSleepFunctionForTesting(m_PreviousSleep);
        BlockBackupManager::SetFreeSpaceQueryForTesting(nullptr);
    }

    // A new vault (copy 0 and its description written, a fresh local database) over the store.
    void Create()
    {
        Close();
        ++m_Generation;
        base = folder.Path() + "/run" + std::to_string(m_Generation);
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
        disk.reset(new AdvTestDisk(&faults));
        disk->Configure(base);
        cacheFolder = base + "/advbucket";
        ASSERT_EQ(0, mkdir(cacheFolder.c_str(), 0700));
        NewEngine();
        engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
        ASSERT_EQ(100, engine->GetOpenProgress());
    }
    void NewEngine()
    {
        engine.reset(new BlockBackupManager());
        engine->SetOperationHookForTesting(&Hook, this);
    }
    void Close()
    {
        engine.reset();
        disk.reset();
        store.beforeRead = nullptr;
    }

    // Runs `work` on the operation thread for an operation of its own; returns the code of what
    // it threw (0: nothing).
    int OnOperationThread(std::function<void()> work)
    {
        return m_OperationThread.Run(*engine, new BackupOperation(BlockBackup),
                                     [&](BackupOperation*) { work(); }, std::chrono::seconds(60));
    }
    // Waits until everything queued so far (the downloads and verifications the transfers
    // queue) has run.
    void Drain()
    {
        OnOperationThread([] {});
    }

    // Adds a completed backup to the open local database; returns its id.
    int AddBackup()
    {
        BackupDB& db = engine->GetBackupDB();
        int32_t job = db.GetBackupJobIDFromGUID("job-guid", 30);
        int32_t id = db.StartNewBackup(job, 1);
        db.UpdateBackupState(id, BackupStateComplete);
        return id;
    }
    int BackupCount()
    {
        int32_t last = engine->GetBackupDB().GetLastBackupID();
        return last;
    }

    // Copy index -> listed size.
    std::vector<std::pair<int, int64_t>> ListedCopies() { return vaulttest::ListedDatabaseCopies(*disk, kVault); }
    std::vector<int> ListedIndexes() { return vaulttest::ListedDatabaseCopyIndexes(*disk, kVault); }

    // Names in the cache folder other than the local database (and its journal).
    std::vector<std::string> StrayFiles()
    {
        std::vector<std::string> names;
        DIR* dir = opendir(cacheFolder.c_str());
        if (dir == nullptr) {
            return names;
        }
        const std::string db = std::string(kVault) + "-backup.db";
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && name != db && name != db + "-journal" && name != db + "-wal" &&
                name != db + "-shm") {
                names.push_back(name);
            }
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    testutil::TempDir folder;
    ReadWatchingStore store;
    FaultInjectingStorageRequest faults{store};
    // Made by a test that fails SQLite's file calls; it outlives every connection opened
    // through it (TearDown closes them first).
    std::unique_ptr<SQLiteFaultVfs> sqliteFaults;
    std::unique_ptr<AdvTestDisk> disk;
    std::unique_ptr<BlockBackupManager> engine;
    std::string base;
    std::string cacheFolder;

private:
    static void Hook(BlockBackupManager*, BackupOperation* operation, void* context)
    {
        static_cast<BlockBackupManagerTransferTest*>(context)->m_OperationThread.Take(operation);
    }

    ThreadSleepFunction m_PreviousSleep = nullptr;
    vaulttest::OperationThreadWork m_OperationThread;
    int m_Generation = 0;
};

// ---------------------------------------------------------------------------------------------
// Upload

TEST_F(BlockBackupManagerTransferTest, UploadStoresACopyThatDownloadsBackAndBecomesTheBase)
{
    Create();
    const int first = AddBackup();
    long sent = -1;
    ASSERT_EQ(0, OnOperationThread([&] { sent = engine->UploadBackupDatabase(first, 0); }));
    EXPECT_EQ(first, engine->GetNewestDatabaseIndex());
    ASSERT_EQ((std::vector<int>{0, first}), ListedIndexes());
    EXPECT_EQ(ListedCopies()[1].second, sent);
    EXPECT_TRUE(engine->GetBackupDB().IsOpen());
    EXPECT_EQ(bsIdle, engine->GetBackupState());
    EXPECT_TRUE(StrayFiles().empty()) << StrayFiles()[0];

    // A backup the disk never got is replaced by the copy when that is downloaded again.
    const int second = AddBackup();
    ASSERT_EQ(second, BackupCount());
    ASSERT_EQ(0, OnOperationThread([&] {
                  engine->CloseLocalBackupDB();
                  engine->AddAsyncOperation(new BackupOperationDownloadBackupDB(first), true);
              }));
    Drain();
    EXPECT_EQ(100, engine->GetOpenProgress());
    ASSERT_TRUE(engine->GetBackupDB().IsOpen());
    EXPECT_EQ(first, BackupCount());
    EXPECT_TRUE(StrayFiles().empty()) << StrayFiles()[0];
}

TEST_F(BlockBackupManagerTransferTest, UploadRefusesADatabaseWithoutBackupsAndDownloadsTheNewestCopy)
{
    Create();
    const size_t objectsBefore = store.Names().size();
    EXPECT_EQ(xBackupDatabaseIntegrityCheck, OnOperationThread([&] { engine->UploadBackupDatabase(1, 0); }));
    Drain();
    EXPECT_EQ(objectsBefore, store.Names().size());
    EXPECT_EQ((std::vector<int>{0}), ListedIndexes());
}

TEST_F(BlockBackupManagerTransferTest, UploadOfAMissingLocalDatabaseFailsWithoutWriting)
{
    Create();
    AddBackup();
    const size_t objectsBefore = store.Names().size();
    EXPECT_EQ(xBackupDatabaseIntegrityCheck, OnOperationThread([&] {
                  engine->CloseLocalBackupDB();
                  engine->DeleteLocalBackupDB();
                  engine->UploadBackupDatabase(1, 0);
              }));
    Drain();
    EXPECT_EQ(objectsBefore, store.Names().size());
}

// Whatever single storage call fails, and however: the local database is open and whole
// afterwards, no temporary file is left, a reported success is listed, and a copy that is
// listed whole is the base of the next upload (a lost answer included), which then succeeds.
TEST_F(BlockBackupManagerTransferTest, UploadUnderAFaultAtEveryStorageCall)
{
    auto run = [&](Fault fault, int index, int& calls) -> int {
        store.Restore({});
        Create();
        const int id = AddBackup();
        faults.Arm(fault, index);
        int thrown = OnOperationThread([&] { engine->UploadBackupDatabase(id, 0); });
        calls = faults.Calls();
        faults.Disarm();
        Drain();
        EXPECT_TRUE(engine->GetBackupDB().IsOpen());
        EXPECT_EQ(bsIdle, engine->GetBackupState());
        EXPECT_EQ(id, BackupCount()) << "the local database lost its backup";
        EXPECT_TRUE(StrayFiles().empty()) << StrayFiles()[0];
        const std::vector<int> listed = ListedIndexes();
        const bool stored = std::find(listed.begin(), listed.end(), id) != listed.end();
        if (thrown == 0) {
            EXPECT_TRUE(stored) << "a reported upload is not listed";
        }
        if (fault == Fault::StorageDown) {
            // Nothing can be asked: a stored copy stays unknown until the vault is opened again,
            // and the next upload takes an older base, which is only slower.
            EXPECT_EQ(thrown == 0 ? id : -1, engine->GetNewestDatabaseIndex());
        } else {
            EXPECT_EQ(stored ? id : -1, engine->GetNewestDatabaseIndex());
        }

        // The next run's upload succeeds and names the newest stored copy as its base.
        const int next = AddBackup();
        EXPECT_EQ(0, OnOperationThread([&] { engine->UploadBackupDatabase(next, 0); }));
        EXPECT_EQ(next, engine->GetNewestDatabaseIndex());
        return thrown;
    };
    int calls = 0;
    ASSERT_EQ(0, run(Fault::None, 1, calls));
    ASSERT_GT(calls, 0);
    const int allCalls = calls;
    for (Fault fault : {Fault::Refuse, Fault::LoseAnswer, Fault::StorageDown}) {
        for (int index = 1; index <= allCalls; ++index) {
            SCOPED_TRACE(std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " +
                         std::to_string(index));
            int thrown = run(fault, index, calls);
            EXPECT_TRUE(faults.Fired());
            if (fault == Fault::StorageDown) {
                EXPECT_NE(0, thrown);
            }
        }
    }
}

// The copy is confirmed by a listing at once; only a store whose listing lags makes the upload
// pause and list again, the pauses doubling from 0.1 s, at most seven listings, after which the
// upload fails unless the copy is listed whole when the failure is checked.
TEST_F(BlockBackupManagerTransferTest, AnUploadIsConfirmedAtOnceOrAfterBoundedPausesForALaggingListing)
{
    struct Case {
        const char* name;
        int lag;  // listings that leave the new copy out
        int thrown;
        std::vector<unsigned> pauses;
    };
    const Case cases[] = {
        {"listed at once", 0, 0, {}},
        {"listed by the second listing", 1, 0, {100}},
        {"listed by the fourth listing", 3, 0, {100, 200, 400}},
        {"listed by the seventh listing", 6, 0, {100, 200, 400, 800, 1600, 3200}},
        {"listed only when the failure is checked", 7, 0, {100, 200, 400, 800, 1600, 3200}},
        {"never listed", 1000, xBackupVaultUploadFailed, {100, 200, 400, 800, 1600, 3200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.Restore({});
        Create();
        const int id = AddBackup();
        TakeSleeps();
        store.LagListings(c.lag, BackupUtil::GetBackupDatabasesObjectPrefix(kVault, BackupDatabaseTypeDatabase).GetString());
        EXPECT_EQ(c.thrown, OnOperationThread([&] { engine->UploadBackupDatabase(id, 0); }));
        EXPECT_EQ(c.pauses, TakeSleeps());
        store.LagListings(0);
        EXPECT_EQ(c.thrown == 0 ? id : -1, engine->GetNewestDatabaseIndex());
        EXPECT_TRUE(engine->GetBackupDB().IsOpen());
        EXPECT_EQ(id, BackupCount());
    }
}

// ---------------------------------------------------------------------------------------------
// Download and fallback

TEST_F(BlockBackupManagerTransferTest, ADamagedArchiveFallsBackToTheOlderCopy)
{
    Create();
    const int id = AddBackup();
    ASSERT_EQ(0, OnOperationThread([&] { engine->UploadBackupDatabase(id, 0); }));
    MemoryStorageRequest::Object copy = store.Get(CopyName(id));
    std::string damaged = copy.data;
    for (size_t i = damaged.size() / 2; i < damaged.size(); ++i) {
        damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    }
    store.Put(CopyName(id), damaged);

    ASSERT_EQ(0, OnOperationThread([&] {
                  engine->CloseLocalBackupDB();
                  engine->AddAsyncOperation(new BackupOperationDownloadBackupDB(id), true);
              }));
    Drain();
    // Only the creation copy and this one existed: the vault goes back to the creation copy.
    EXPECT_EQ((std::vector<int>{0}), ListedIndexes());
    std::vector<std::string> stray = StrayFiles();
    ASSERT_EQ(1u, stray.size());
    EXPECT_NE(std::string::npos, stray[0].find("-bad-archive")) << stray[0];
}

// Expanding a sound copy can also fail on the local side (a full disk, a name in the way);
// that says nothing about the copy, which must stay on the disk: with only the creation copy
// beside it, deleting it would throw away the vault's whole index.
TEST_F(BlockBackupManagerTransferTest, ALocalFailureWhileExpandingKeepsTheCopy)
{
    Create();
    const int id = AddBackup();
    ASSERT_EQ(0, OnOperationThread([&] { engine->UploadBackupDatabase(id, 0); }));
    const std::vector<int> before = ListedIndexes();
    ASSERT_EQ((std::vector<int>{0, id}), before);

    static const int64_t kFixedNow = 1765000000;
    const NowFunction previous = SetNowFunctionForTesting([]() -> int64_t { return kFixedNow; });
    // The expanded database's name, "<download>.<now>" with the download "<database>.<now>",
    // is taken by a folder.
    const std::string stamp = "." + std::to_string(kFixedNow);
    const std::string inTheWay = cacheFolder + "/" + kVault + "-backup.db" + stamp + stamp;
    ASSERT_EQ(0, mkdir(inTheWay.c_str(), 0700));
    ASSERT_EQ(0, OnOperationThread([&] {
                  engine->CloseLocalBackupDB();
                  engine->AddAsyncOperation(new BackupOperationDownloadBackupDB(id), true);
              }));
    Drain();
    SetNowFunctionForTesting(previous);
    EXPECT_EQ(-1, engine->GetOpenProgress());
    EXPECT_EQ(before, ListedIndexes());
    ASSERT_EQ(0, rmdir(inTheWay.c_str()));
    for (const std::string& name : StrayFiles()) {
        EXPECT_EQ(std::string::npos, name.find("-bad-archive")) << name;
    }

    // Once the way is clear, the same copy downloads and opens.
    ASSERT_EQ(0, OnOperationThread([&] { engine->AddAsyncOperation(new BackupOperationDownloadBackupDB(id), true); }));
    Drain();
    EXPECT_EQ(100, engine->GetOpenProgress());
    EXPECT_EQ(before, ListedIndexes());
}

TEST_F(BlockBackupManagerTransferTest, ADamagedArchiveWithoutAnOlderCopyToTakeItsPlaceStays)
{
    Create();
    int id = 0;
    for (int i = 0; i < 2; ++i) {
        id = AddBackup();
        ASSERT_EQ(0, OnOperationThread([&] { engine->UploadBackupDatabase(id, 0); }));
    }
    const std::vector<int> before = ListedIndexes();
    ASSERT_EQ(3u, before.size());
    std::string damaged = store.Get(CopyName(id)).data;
    damaged.resize(damaged.size() / 2);
    store.Put(CopyName(id), damaged);

    ASSERT_EQ(0, OnOperationThread([&] {
                  engine->CloseLocalBackupDB();
                  engine->DeleteLocalBackupDB();
                  engine->AddAsyncOperation(new BackupOperationDownloadBackupDB(id), true);
              }));
    Drain();
    EXPECT_EQ(-1, engine->GetOpenProgress());
    EXPECT_EQ(before, ListedIndexes());
    std::vector<std::string> stray = StrayFiles();
    ASSERT_EQ(1u, stray.size());
    EXPECT_NE(std::string::npos, stray[0].find("-bad-archive")) << stray[0];
}

// A download that breaks at any call ends in -1 and never removes a copy from the disk.
TEST_F(BlockBackupManagerTransferTest, DownloadUnderAFaultAtEveryStorageCall)
{
    auto run = [&](Fault fault, int index, int& calls) {
        store.Restore({});
        Create();
        const int id = AddBackup();
        ASSERT_EQ(0, OnOperationThread([&] { engine->UploadBackupDatabase(id, 0); }));
        const std::vector<std::string> objects = store.Names();
        ASSERT_EQ(0, OnOperationThread([&] {
                      engine->CloseLocalBackupDB();
                      engine->DeleteLocalBackupDB();
                      faults.Arm(fault, index);
                      engine->AddAsyncOperation(new BackupOperationDownloadBackupDB(id), true);
                  }));
        Drain();
        calls = faults.Calls();
        const bool fired = faults.Fired();
        faults.Disarm();
        EXPECT_EQ(objects, store.Names());
        // A read that is tried again may still succeed; anything else ends in -1.
        if (fault == Fault::None || !fired || engine->GetOpenProgress() == 100) {
            EXPECT_EQ(100, engine->GetOpenProgress());
            EXPECT_EQ(id, BackupCount());
        } else {
            EXPECT_EQ(-1, engine->GetOpenProgress());
            EXPECT_FALSE(engine->GetBackupDB().IsOpen());
        }
        EXPECT_TRUE(StrayFiles().empty()) << StrayFiles()[0];
        if (fault == Fault::StorageDown && fired) {
            EXPECT_EQ(-1, engine->GetOpenProgress());
        }
    };
    int calls = 0;
    run(Fault::None, 1, calls);
    ASSERT_GT(calls, 0);
    const int allCalls = calls;
    for (Fault fault : {Fault::Refuse, Fault::LoseAnswer, Fault::StorageDown}) {
        for (int index = 1; index <= allCalls; ++index) {
            SCOPED_TRACE(std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " +
                         std::to_string(index));
            run(fault, index, calls);
        }
    }
}

// Overwrites the middle of a closed database file with garbage; its first page stays whole, so
// the file opens and only a check finds the damage.
void DamageDatabaseFile(const std::string& path)
{
    FILE* file = fopen(path.c_str(), "r+b");
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(0, fseek(file, 0, SEEK_END));
    const long size = ftell(file);
    ASSERT_GT(size, 4 * 4096);
    ASSERT_EQ(0, fseek(file, 4096, SEEK_SET));
    const std::string garbage(static_cast<size_t>(size - 2 * 4096), '\xa5');
    ASSERT_EQ(garbage.size(), fwrite(garbage.data(), 1, garbage.size(), file));
    fclose(file);
}

// A local copy that opens but fails its check is set aside and replaced by the newest copy.
TEST_F(BlockBackupManagerTransferTest, ADamagedLocalCopyIsSetAsideAndDownloadedAgain)
{
    Create();
    const int id = AddBackup();
    ASSERT_EQ(0, OnOperationThread([&] { engine->UploadBackupDatabase(id, 0); }));
    engine.reset();
    const std::string local = cacheFolder + "/" + kVault + "-backup.db";
    DamageDatabaseFile(local);

    NewEngine();
    ASSERT_EQ(0, ThrownCode([&] { engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck); }));
    Drain();
    EXPECT_EQ(100, engine->GetOpenProgress());
    ASSERT_TRUE(engine->GetBackupDB().IsOpen());
    EXPECT_EQ(id, BackupCount());
    std::vector<std::string> stray = StrayFiles();
    ASSERT_EQ(1u, stray.size());
    EXPECT_EQ(std::string::npos, stray[0].find("bad-archive")) << stray[0];
    EXPECT_EQ("-bad", stray[0].substr(stray[0].size() - 4)) << stray[0];
    EXPECT_EQ((std::vector<int>{0, id}), ListedIndexes());
}

// A completed backup lives only in the local database until its upload. A failure of this
// computer while the vault is opened (the file cannot be opened, read or locked) fails the open
// and keeps the file; once the computer is well again the vault opens with that backup.
TEST_F(BlockBackupManagerTransferTest, ALocalFailureWhileOpeningKeepsTheDatabaseWithItsUnuploadedBackup)
{
    struct Case {
        const char* name;
        SQLiteFaultVfs::Fault fault;
    };
    const Case cases[] = {
        {"the file cannot be opened", SQLiteFaultVfs::Fault::Open},
        {"a read error", SQLiteFaultVfs::Fault::Read},
        {"a lock held elsewhere", SQLiteFaultVfs::Fault::Lock},
    };
    sqliteFaults.reset(new SQLiteFaultVfs());
    SQLiteFaultVfs& vfs = *sqliteFaults;
    const std::string file = std::string(kVault) + "-backup.db";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.Restore({});
        Create();
        AddBackup();
        ASSERT_EQ(0, OnOperationThread([&] { engine->UploadBackupDatabase(1, 0); }));
        const int unuploaded = AddBackup();
        engine.reset();

        NewEngine();
        vfs.Arm(c.fault, file);
        EXPECT_EQ(xDatabaseFailure, ThrownCode([&] { engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck); }));
        Drain();
        vfs.Disarm();
        EXPECT_EQ(-1, engine->GetOpenProgress());
        EXPECT_FALSE(engine->GetBackupDB().IsOpen());
        for (const std::string& name : StrayFiles()) {
            ADD_FAILURE() << "left in the cache folder: " << name;
        }
        EXPECT_EQ((std::vector<int>{0, 1}), ListedIndexes());

        NewEngine();
        ASSERT_EQ(0, ThrownCode([&] { engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck); }));
        Drain();
        EXPECT_EQ(100, engine->GetOpenProgress());
        ASSERT_TRUE(engine->GetBackupDB().IsOpen());
        EXPECT_EQ(unuploaded, BackupCount());
    }
}

// A copy that expands but fails its check: with an older copy to fall back on it is deleted
// from the disk and the older one opened; without one every copy stays and opening fails.
TEST_F(BlockBackupManagerTransferTest, ADownloadedCopyThatFailsItsCheck)
{
    for (bool canRevert : {true, false}) {
        SCOPED_TRACE(canRevert ? "an older copy can take its place" : "no older copy can");
        store.Restore({});
        Create();
        int id = 0;
        for (int i = 0; i < (canRevert ? 1 : 2); ++i) {
            id = AddBackup();
            ASSERT_EQ(0, OnOperationThread([&] { engine->UploadBackupDatabase(id, 0); }));
        }
        // The damaged copy: the local database's file, damaged and compressed.
        const std::string local = cacheFolder + "/" + kVault + "-backup.db";
        const std::string damaged = base + "/damaged.db";
        ASSERT_EQ(0, OnOperationThread([&] {
                      engine->CloseLocalBackupDB();
                      std::string bytes = testutil::ReadFile(local);
                      ASSERT_TRUE(testutil::WriteFile(damaged, bytes));
                  }));
        DamageDatabaseFile(damaged);
        long progress = 0;
        VelmorArk::Archive<VGzArchiver>(damaged.c_str(), (damaged + ".gz").c_str(), progress, PartSize::Auto);
        store.Put(CopyName(id), testutil::ReadFile(damaged + ".gz"));
        const std::vector<int> before = ListedIndexes();

        ASSERT_EQ(0, OnOperationThread([&] {
                      engine->DeleteLocalBackupDB();
                      engine->AddAsyncOperation(new BackupOperationDownloadBackupDB(id), true);
                  }));
        Drain();
        std::vector<std::string> stray = StrayFiles();
        if (canRevert) {
            EXPECT_EQ((std::vector<int>{0}), ListedIndexes());
            EXPECT_EQ(100, engine->GetOpenProgress());
            ASSERT_EQ(1u, stray.size());
            EXPECT_EQ("-bad", stray[0].substr(stray[0].size() - 4)) << stray[0];
        } else {
            EXPECT_EQ(before, ListedIndexes());
            EXPECT_EQ(-1, engine->GetOpenProgress());
            EXPECT_TRUE(stray.empty()) << stray[0];
        }
    }
}

// Checking a downloaded copy can fail on this computer (the file cannot be opened, a read
// error, a full disk, a lock held elsewhere). That says nothing about the copy: it stays on the
// disk beside every other one, nothing local is set aside as bad, and once the computer is well
// again the same copy opens.
TEST_F(BlockBackupManagerTransferTest, ALocalFailureWhileCheckingKeepsTheCopy)
{
    struct Case {
        const char* name;
        SQLiteFaultVfs::Fault fault;
    };
    const Case cases[] = {
        {"the file cannot be opened", SQLiteFaultVfs::Fault::Open},
        {"a read error", SQLiteFaultVfs::Fault::Read},
        {"a full disk", SQLiteFaultVfs::Fault::Write},
        {"a lock held elsewhere", SQLiteFaultVfs::Fault::Lock},
    };
    sqliteFaults.reset(new SQLiteFaultVfs());
    SQLiteFaultVfs& vfs = *sqliteFaults;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.Restore({});
        Create();
        const int id = AddBackup();
        ASSERT_EQ(0, OnOperationThread([&] { engine->UploadBackupDatabase(id, 0); }));
        const std::vector<int> before = ListedIndexes();
        ASSERT_EQ((std::vector<int>{0, id}), before);

        const int failuresBefore = vfs.Failures();
        ASSERT_EQ(0, OnOperationThread([&] {
                      engine->CloseLocalBackupDB();
                      vfs.Arm(c.fault, std::string(kVault) + "-backup.db");
                      engine->AddAsyncOperation(new BackupOperationDownloadBackupDB(id), true);
                  }));
        Drain();
        vfs.Disarm();
        EXPECT_GT(vfs.Failures(), failuresBefore);
        EXPECT_EQ(-1, engine->GetOpenProgress());
        EXPECT_EQ(before, ListedIndexes());
        for (const std::string& name : StrayFiles()) {
            ADD_FAILURE() << "left in the cache folder: " << name;
        }

        ASSERT_EQ(0,
                  OnOperationThread([&] { engine->AddAsyncOperation(new BackupOperationDownloadBackupDB(id), true); }));
        Drain();
        EXPECT_EQ(100, engine->GetOpenProgress());
        ASSERT_TRUE(engine->GetBackupDB().IsOpen());
        EXPECT_EQ(id, BackupCount());
        EXPECT_EQ(before, ListedIndexes());
    }
}

// The local database is the only place a finished run lives until its upload: a failure of this
// computer while it is checked before the upload keeps it for the next run, and the disk's
// copies stay as they were.
TEST_F(BlockBackupManagerTransferTest, ALocalFailureBeforeAnUploadKeepsTheRun)
{
    const SQLiteFaultVfs::Fault faults[] = {SQLiteFaultVfs::Fault::Open, SQLiteFaultVfs::Fault::Read,
                                            SQLiteFaultVfs::Fault::Lock};
    sqliteFaults.reset(new SQLiteFaultVfs());
    SQLiteFaultVfs& vfs = *sqliteFaults;
    for (SQLiteFaultVfs::Fault fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault));
        store.Restore({});
        Create();
        const int first = AddBackup();
        ASSERT_EQ(0, OnOperationThread([&] { engine->UploadBackupDatabase(first, 0); }));
        const int second = AddBackup();

        vfs.Arm(fault, std::string(kVault) + "-backup.db");
        std::string message;
        int code = 0;
        ASSERT_EQ(0, OnOperationThread(
                         [&] { code = ThrownCode([&] { engine->UploadBackupDatabase(second, 0); }, &message); }));
        EXPECT_EQ(xDatabaseFailure, code);
        vfs.Disarm();
        EXPECT_NE(std::string::npos, message.find("will be uploaded by the next backup")) << message;
        EXPECT_EQ((std::vector<int>{0, first}), ListedIndexes());

        ASSERT_EQ(0, OnOperationThread([&] {
                      engine->OpenLocalBackupDB();
                      engine->UploadBackupDatabase(second, 0);
                  }));
        EXPECT_EQ(second, BackupCount());
        EXPECT_EQ((std::vector<int>{0, first, second}), ListedIndexes());
    }
}

// Damage seen once may be the transfer's: before a copy is deleted it is downloaded and checked
// a second time, and only a copy damaged both times goes. With just the creation copy beside
// it, that copy is the vault's whole index.
TEST_F(BlockBackupManagerTransferTest, ACopyIsDeletedOnlyWhenItsSecondDownloadIsDamagedToo)
{
    struct Case {
        const char* name;
        bool archive;  // the archive is damaged, else the database inside a whole archive
        int damagedReads;
    };
    const Case cases[] = {
        {"an archive damaged once", true, 1},
        {"a database damaged once", false, 1},
        {"an archive damaged twice", true, 2},
        {"a database damaged twice", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.Restore({});
        Create();
        const int id = AddBackup();
        ASSERT_EQ(0, OnOperationThread([&] { engine->UploadBackupDatabase(id, 0); }));
        const MemoryStorageRequest::Object whole = store.Get(CopyName(id));
        std::string damaged = whole.data;
        if (c.archive) {
            for (size_t i = damaged.size() / 2; i < damaged.size(); ++i) {
                damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
            }
        } else {
            const std::string local = cacheFolder + "/" + kVault + "-backup.db";
            const std::string damagedPath = base + "/damaged.db";
            ASSERT_EQ(0, OnOperationThread([&] {
                          engine->CloseLocalBackupDB();
                          ASSERT_TRUE(testutil::WriteFile(damagedPath, testutil::ReadFile(local)));
                      }));
            DamageDatabaseFile(damagedPath);
            long progress = 0;
            VelmorArk::Archive<VGzArchiver>(damagedPath.c_str(), (damagedPath + ".gz").c_str(), progress,
                                            PartSize::Auto);
            damaged = testutil::ReadFile(damagedPath + ".gz");
        }
        store.Put(CopyName(id), damaged, whole.headers);
        int reads = 0;
        // The reads after the damaged ones deliver the copy whole.
        store.beforeRead = [&](const std::string& name) {
            if (name == CopyName(id) && ++reads == c.damagedReads + 1) {
                store.Put(name, whole.data, whole.headers);
            }
        };

        ASSERT_EQ(0, OnOperationThread([&] {
                      engine->CloseLocalBackupDB();
                      engine->DeleteLocalBackupDB();
                      engine->AddAsyncOperation(new BackupOperationDownloadBackupDB(id), true);
                  }));
        Drain();
        store.beforeRead = nullptr;
        EXPECT_EQ(2, reads);
        if (c.damagedReads == 1) {
            EXPECT_EQ(100, engine->GetOpenProgress());
            ASSERT_TRUE(engine->GetBackupDB().IsOpen());
            EXPECT_EQ(id, BackupCount());
            EXPECT_EQ((std::vector<int>{0, id}), ListedIndexes());
            for (const std::string& name : StrayFiles()) {
                ADD_FAILURE() << "left in the cache folder: " << name;
            }
        } else {
            EXPECT_EQ((std::vector<int>{0}), ListedIndexes());
        }
    }
}

// Whether a copy may be deleted so that the vault falls back to another: the creation copy and
// one more, or a copy not written by a clean-up in a vault that had clean-ups; never the only
// copy left, whatever clean-up journals lie beside it.
TEST_F(BlockBackupManagerTransferTest, ARevertNeedsACopyToFallBackTo)
{
    struct Case {
        const char* name;
        std::vector<int> copies;  // 0 is the empty creation copy
        std::vector<int> journals;
        int id;
        bool revert;
    };
    const Case cases[] = {
        {"the creation copy and one backup", {0, 5}, {}, 5, true},
        {"three copies, never a clean-up", {0, 5, 9}, {}, 9, false},
        {"a backup's copy after a clean-up", {0, 5, 9}, {5}, 9, true},
        {"the copy a clean-up wrote", {0, 5, 9}, {9}, 9, false},
        {"the only copy, an old clean-up's journal beside it", {9}, {5}, 9, false},
        {"one copy of each", {5, 9}, {5}, 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.Restore({});
        Create();
        if (std::find(c.copies.begin(), c.copies.end(), 0) == c.copies.end()) {
            disk->DeleteBackupDatabase(kVault, 0, 0);
        }
        for (int copy : c.copies) {
            if (copy != 0) {
                disk->WriteBackupDatabase(kVault, copy, 0, BackupDatabaseTypeDatabase, 0, nullptr, nullptr, 0);
            }
        }
        for (int journal : c.journals) {
            disk->WriteBackupDatabase(kVault, journal, 0, BackupDatabaseTypeGCJournal, 0, nullptr, nullptr, 0);
        }
        ASSERT_EQ(c.copies, ListedIndexes());
        EXPECT_EQ(c.revert, engine->CanRevertBackup(kVault, c.id));
    }
}

// ---------------------------------------------------------------------------------------------
// Pruning

TEST_F(BlockBackupManagerTransferTest, PruningKeepsTheNewestCopiesOnlyOnceTheNewOneIsListed)
{
    struct Case {
        const char* name;
        int copies;          // copies 0 .. copies-1 exist
        unsigned long keep;  // copies to keep
        int index;           // the new copy's index
        std::vector<int> left;
    };
    const Case cases[] = {
        {"eleven old and a new one", 12, 10, 11, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"no more than kept", 10, 10, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"after a cleanup", 12, 5, 11, {6, 7, 8, 9, 10, 11}},
        {"the new copy is not listed", 11, 5, 11, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.Restore({});
        Create();
        for (int i = 1; i < c.copies; ++i) {
            disk->WriteBackupDatabase(kVault, i, 0, 0, 0, nullptr, nullptr, 0);
        }
        ASSERT_EQ(0, OnOperationThread([&] { engine->DeleteOldBackupDatabases(c.keep, kVault, c.index, 0); }));
        EXPECT_EQ(c.left, ListedIndexes());
    }
}

// ---------------------------------------------------------------------------------------------
// Free space and optimisation

int64_t injectedFreeSpace = 0;
bool injectedQueryWorks = true;
bool InjectedFreeSpace(const char*, int64_t& freeBytes)
{
    freeBytes = injectedFreeSpace;
    return injectedQueryWorks;
}

TEST_F(BlockBackupManagerTransferTest, FreeSpaceMustHoldHalfTheDatabaseAndAHundredMebibytes)
{
    Create();
    BlockBackupManager::SetFreeSpaceQueryForTesting(&InjectedFreeSpace);
    struct stat info;
    ASSERT_EQ(0, stat((cacheFolder + "/" + kVault + "-backup.db").c_str(), &info));
    const int64_t size = info.st_size;
    ASSERT_GT(size, 0);
    const int64_t required = size / 2 + 104857600;
    struct Case {
        const char* name;
        int64_t freeBytes;
        bool works;
        int code;
    };
    const Case cases[] = {
        {"exactly the required space", required, true, 0}, {"one byte less", required - 1, true, xLowDiskSpace},
        {"nothing free", 0, true, xLowDiskSpace},          {"plenty", required + 786432000, true, 0},
        {"the free space cannot be read", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        injectedFreeSpace = c.freeBytes;
        injectedQueryWorks = c.works;
        EXPECT_EQ(c.code, ThrownCode([&] { engine->VerifyFreeDiskSpace(); }));
    }

    // An empty database file skips the rule.
    engine->CloseLocalBackupDB();
    ASSERT_EQ(0, truncate((cacheFolder + "/" + kVault + "-backup.db").c_str(), 0));
    injectedFreeSpace = 0;
    injectedQueryWorks = true;
    EXPECT_EQ(0, ThrownCode([&] { engine->VerifyFreeDiskSpace(); }));
}

TEST_F(BlockBackupManagerTransferTest, OptimisationEndsAtOneHundredAndResetsTheConstantsVersion)
{
    Create();
    AddBackup();
    engine->GetBackupDB().SetIntKeyValue("constantsversion", 3);
    long progress = -1;
    ASSERT_EQ(0, OnOperationThread([&] { engine->OptimizeBackupDB(progress); }));
    EXPECT_EQ(100, progress);
    EXPECT_EQ(2, engine->GetBackupDB().GetIntKeyValue("constantsversion", 0));
}

}  // namespace
