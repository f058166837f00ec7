// Tests of the vault engine as a whole: opening a vault in each mode with its ownership check
// (also with a storage fault at every call), the choice between verifying, replacing and
// setting aside the local database, the operation queue and its thread (order, failures,
// cancellation, shutdown), the statistics query and the cleanup index. Everything runs on a
// real vault database in a temporary cache folder, over the in-memory store behind the real
// 2.0-layout disk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "BackupDB.h"
#include "BackupDatabaseInfo.h"
#include "BackupUtil.h"
#include "BackupVaultInfo.h"
#include "BlockBackupManager.h"
#include "DiskOperationReport.h"
#include "DiskTestUtil.h"
#include "FakeService.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "ThreadTestUtil.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

using disktest::AdvTestDisk;
using disktest::ThrownCode;
using testutil::SortedEntries;
using threadtest::WaitUntil;

namespace {

// Names the vault of nearly every test here. The last test spells the same text out inside an
// expected JSON body, so a change has to be made there too.
const char* const kVault = "7d3e9b20-vault";
// Lies in week 2810 when divided by 604800, the seconds of a week, with 512000 seconds left over.
// A cleanup offset of 92800 or more therefore moves the same moment into week 2811, which is why
// the tests compute the expected index from the stored offset.
const int64_t kFixedNow = 1700000000;

// What the operation thread saw, and what it is to do with each operation it takes.
struct OperationLog {
    // Guards the three members below: the hook fills the lists on the engine's thread while the
    // test reads them or swaps the action on its own.
    std::mutex lock;
    std::vector<OperationType> types;
    std::vector<uint32_t> ids;
    // May be empty, and then the operation simply goes on. An action may also block to hold the
    // thread at a known point, or throw to end the operation before it does any work.
    std::function<void(BlockBackupManager*, BackupOperation*)> action;

    // Static with a context pointer, because the engine is given a plain function and the address
    // of the log. The log must therefore outlive the engine that was given it.
    static void Hook(BlockBackupManager* engine, BackupOperation* operation, void* context)
    {
        OperationLog* log = static_cast<OperationLog*>(context);
        // Copied under the lock and called after its release. Actions wait at gates or for a
        // cancellation, and a test calling Ids() or SetAction() meanwhile would block for ever if
        // the lock were still held.
        std::function<void(BlockBackupManager*, BackupOperation*)> action;
        {
            std::lock_guard<std::mutex> guard(log->lock);
            log->types.push_back(operation->GetOpType());
            log->ids.push_back(operation->GetOperationID());
            action = log->action;
        }
        if (action) {
            action(engine, operation);
        }
    }
    std::vector<OperationType> Types()
    {
        std::lock_guard<std::mutex> guard(lock);
        return types;
    }
    std::vector<uint32_t> Ids()
    {
        std::lock_guard<std::mutex> guard(lock);
        return ids;
    }
    // Takes effect with the next operation that reaches the hook. One already inside its action
    // keeps the copy it took, so an action can be swapped while the old one is still held at a
    // gate.
    void SetAction(std::function<void(BlockBackupManager*, BackupOperation*)> next)
    {
        std::lock_guard<std::mutex> guard(lock);
        action = std::move(next);
    }
    // Empties the record but leaves the action in place.
    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        types.clear();
        ids.clear();
    }
};

// Follows symbolic links, and takes any failure of stat as absence.
bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Replaces the whole content of an existing file. It returns nothing because the ASSERT macros
// need a void function; a failed one leaves this helper, not the calling test.
void WriteAll(const std::string& path, const std::string& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), file));
    fclose(file);
}

// Counts the entries of the process's task folder, one per thread. Tests compare two readings and
// never expect a fixed number, since the test process may have threads of its own.
int ThreadCount()
{
    return static_cast<int>(SortedEntries("/proc/self/task").size());
}

// Puts the whole process on a clock that moves when a test sets it, and gives the former time
// function back on destruction. Names and indexes derived from the time become predictable this
// way.
class FixedNow {
public:
    FixedNow() { m_Previous = SetNowFunctionForTesting(&FixedNow::Value); }
    ~FixedNow() { SetNowFunctionForTesting(m_Previous); }
    static int64_t Value() { return s_Now.load(); }
    // Atomic because the engine's thread may read the time while a test moves it. Static because
    // the time function is a plain function without an object.
    static inline std::atomic<int64_t> s_Now{kFixedNow};

private:
    NowFunction m_Previous;
};

class BlockBackupManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is static and several tests move it forward, so without this line a later test
        // would begin at the time an earlier one left behind.
        FixedNow::s_Now = kFixedNow;
        // Storage calls of the disk pass through the fault injector to the in-memory store, so a
        // test can count them or make a chosen one fail.
        disk.reset(new AdvTestDisk(&faults));
        // Chunk validations serve these tests as queued work that does nothing of its own: the
        // disk does not allow them, so they end at once.
        disk->SetServerOptionReaderForTesting([](const char* name, const char* defaultValue) {
            return std::string(name) == "chunkvalidation" ? CStr("0") : CStr(defaultValue);
        });
        // This identity is what a vault gets registered under. BecomeForeign() replaces it with
        // another, and the take-over tests expect exactly these values back.
        disk->Global().configGUID.value = "cfg-this";
        disk->Global().computerName.value = "this-host";
        disk->Configure(folder.Path());
        // The trailing slash is needed, since DBPath() and the tests append file names directly.
        cacheFolder = folder.Path() + "/advbucket/";
        ASSERT_EQ(0, mkdir(cacheFolder.c_str(), 0700));
    }
    void TearDown() override { disk.reset(); }

    std::unique_ptr<BlockBackupManager> NewEngine()
    {
        // The hook is in place before the engine is given any work, so the log holds its
        // operations from the very first.
        std::unique_ptr<BlockBackupManager> engine(new BlockBackupManager());
        engine->SetOperationHookForTesting(&OperationLog::Hook, &log);
        return engine;
    }
    std::string DBPath() { return cacheFolder + kVault + "-backup.db"; }

    // Waits until opening has ended (usable or failed) and the thread is idle.
    void WaitOpened(BlockBackupManager& engine)
    {
        // OpenBackup may return while a verification or download is still queued, so progress
        // alone is not enough. The queue is read before the active state: the other way round, an
        // operation taken between the two reads would show in neither, and the engine would look
        // idle.
        ASSERT_TRUE(WaitUntil([&] {
            int progress = engine.GetOpenProgress();
            return (progress == 100 || progress == -1) && Pending(engine).empty() && !engine.IsActive();
        }));
    }
    static std::vector<OperationType> Pending(BlockBackupManager& engine)
    {
        // Lists the waiting operations from the front of the queue to its end. The one being run
        // is not among them.
        OperationReport report;
        engine.GetPendingOperations(&report);
        std::vector<OperationType> types;
        for (OperationReportEntry* entry = report.BeginIteration(); entry != nullptr; entry = report.NextItem(entry)) {
            types.push_back(entry->opType);
        }
        return types;
    }

    // Uploads the engine's database as copy `index` on its own thread, as a run does.
    void Upload(BlockBackupManager& engine, int index)
    {
        // Stays -1 until the action has run; afterwards it holds the code of the exception, or 0
        // if none was thrown.
        std::atomic<int> code{-1};
        log.SetAction([&](BlockBackupManager* running, BackupOperation*) {
            code = ThrownCode([&] { running->UploadBackupDatabase(index, 0); });
        });
        // The validation is merely a carrier: it brings the engine's thread to the hook, where the
        // upload takes place.
        engine.AddAsyncOperation(new BackupOperationCleanupChunkValidation(kVault), false);
        // The code is set while the carrier is still being run, so the wait also covers its end.
        // The caller may destroy the engine or queue more right after.
        ASSERT_TRUE(WaitUntil([&] { return code.load() != -1 && !engine.IsActive(); }));
        // The action refers to the local variable `code`, so it has to be taken out before this
        // function returns.
        log.SetAction(nullptr);
        ASSERT_EQ(0, code.load());
    }

    // A new vault with `count` complete backups, its database uploaded under the last backup's
    // id; returns that id. The engine is gone afterwards; the local database stays.
    int MakeVault(int count, std::string* beforeBackups = nullptr)
    {
        std::unique_ptr<BlockBackupManager> engine = NewEngine();
        engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
        BackupDB& db = engine->GetBackupDB();
        // Taken after the database was created and before any backup was added, so a test can
        // later put it back as a local copy that is behind the uploaded one.
        if (beforeBackups != nullptr) {
            *beforeBackups = testutil::ReadFile(DBPath());
        }
        int job = db.GetBackupJobIDFromGUID("job-1", 30);
        int last = 0;
        for (int i = 0; i < count; ++i) {
            // The backup is completed in the next step, because one left incomplete would be
            // rolled back at the next opening. With a count of 0 no backup is made and the
            // database is uploaded as copy 0.
            last = db.StartNewBackup(job, engine->GetCurrentCleanupIndex());
            db.UpdateBackupState(last, BackupStateComplete);
        }
        // Using the last backup's id as the copy's index is what lets tests compare
        // GetNewestDatabaseIndex() with the number returned here.
        Upload(*engine, last);
        engine.reset();
        // Drops the upload's carrier from the record; otherwise it would head the list of
        // operations a test expects of its own engine. The engine is already gone, so nothing can
        // be added afterwards.
        log.Clear();
        return last;
    }

    // Registers the vault to another computer in place of this one (time stamp kept).
    void BecomeForeign()
    {
        // The new owner's three values come first, then the time stamp, then the three values of
        // the registration to be replaced. The check that follows makes sure the old one did not
        // stay beside it.
        disk->WriteBackupInfo(kVault, "cfg-other", "machine-other", "other-host", kFixedNow, "cfg-this",
                              GetMachineKey().GetString(), "this-host");
        ASSERT_EQ(1u, Owners().size());
        // The clock moves on so that a take-over stamping the current time would be noticed: the
        // tests still expect the original kFixedNow.
        FixedNow::s_Now = kFixedNow + 5000;
    }

    // The vault description objects of kVault.
    std::vector<BackupVaultInfo> Owners()
    {
        std::vector<BackupVaultInfo> owners;
        BackupVaultInfoList* list = disk->GetBackupVaultList();
        for (BackupVaultInfo* item = list->BeginIteration(); item != nullptr; item = list->NextItem(item)) {
            if (item->backupGUID == kVault) {
                // The item is copied out because the list is freed before the function returns.
                owners.push_back(*item);
            }
        }
        DeleteBackupVaultList(list);
        return owners;
    }

    // Members are destroyed in reverse order, so the clock declared here goes last. The same order
    // makes the store outlive the fault injector that refers to it, and both outlive the disk.
    FixedNow now;
    threadtest::ShortSleeps shortSleeps;
    testutil::TempDir folder;
    MemoryStorageRequest store;
    FaultInjectingStorageRequest faults{store};
    std::unique_ptr<AdvTestDisk> disk;
    std::string cacheFolder;
    // Engines are local to the tests and so are destroyed before this member, whose address their
    // hook holds.
    OperationLog log;
};

// ---------------------------------------------------------------------------------------------
// Opening and ownership

TEST_F(BlockBackupManagerTest, CreateWritesFirstCopyOwnerAndAFreshDatabaseWithItsKeys)
{
    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
    EXPECT_EQ(100, engine->GetOpenProgress());
    EXPECT_EQ(bsIdle, engine->GetBackupState());

    std::vector<BackupVaultInfo> owners = Owners();
    ASSERT_EQ(1u, owners.size());
    EXPECT_STREQ("cfg-this", owners[0].configGUID.GetString());
    EXPECT_STREQ(GetMachineKey().GetString(), owners[0].machineID.GetString());
    EXPECT_STREQ("this-host", owners[0].computerName.GetString());
    EXPECT_EQ(kFixedNow, owners[0].timeStamp);
    BackupDatabaseInfoList* copies = disk->GetBackupDatabases(kVault);
    ASSERT_EQ(1, copies->Count());
    // A new vault has a copy with index 0 and no bytes before any backup exists, so asking for its
    // newest copy finds something.
    EXPECT_EQ(0, copies->GetFirst()->backupID);
    EXPECT_EQ(0, copies->GetFirst()->size);
    DeleteBackupDatabaseList(copies);

    BackupDB& db = engine->GetBackupDB();
    // The offset shifts where this vault's weeks begin and is not predictable, so its range is
    // checked rather than its value. The default of -1 makes a missing key fail the first check.
    int64_t offset = db.GetIntKeyValue("gcoffset", -1);
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, 604800);
    EXPECT_EQ((kFixedNow + offset) / 604800, db.GetIntKeyValue("lastgcindex", 0));
    EXPECT_EQ(2, db.GetIntKeyValue("constantsversion", 0));
    EXPECT_EQ(1, engine->GetBackupConstants()->GetDbCompressionMethod());
    EXPECT_EQ(offset, engine->GetGCOffset());

    // A week later the keys are kept as they were.
    engine.reset();
    // Exactly one week on, the same offset gives an index one higher. Keys written anew at this
    // opening would therefore show as a changed lastgcindex below.
    FixedNow::s_Now = kFixedNow + 7 * 86400;
    engine = NewEngine();
    engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck);
    WaitOpened(*engine);
    EXPECT_EQ(100, engine->GetOpenProgress());
    EXPECT_EQ(offset, engine->GetBackupDB().GetIntKeyValue("gcoffset", -1));
    EXPECT_EQ((kFixedNow + offset) / 604800, engine->GetBackupDB().GetIntKeyValue("lastgcindex", 0));
    EXPECT_EQ(2, engine->GetBackupDB().GetIntKeyValue("constantsversion", 0));
    // The last cleanup is a week old now: a cleanup is due.
    EXPECT_FALSE(engine->CheckGarbageCollectionNeeded());
    // Opening did not raise the flag by itself: the check answers false until this call has been
    // made.
    engine->SetGarbageCollectionFlag();
    EXPECT_TRUE(engine->CheckGarbageCollectionNeeded());
}

// The steps share one vault and their order matters. The refused check and the unchecked opening
// must leave the foreign owner in place, the take-over then replaces it, and the last owner check
// can pass only because of that.
TEST_F(BlockBackupManagerTest, ModesTreatAVaultOfAnotherComputerByTheirRule)
{
    MakeVault(1);
    // The vault now belongs to another computer.
    BecomeForeign();

    {
        std::unique_ptr<BlockBackupManager> engine = NewEngine();
        std::string message;
        EXPECT_EQ(xBackupVaultMismatch,
                  ThrownCode([&] { engine->OpenBackup(disk.get(), kVault, OpenBackupCheckOwner); }, &message));
        EXPECT_EQ("The configured Backup Vault is being used by a different computer", message);
        // A refused opening ends at -1 and leaves no database open, even though an up-to-date
        // local one lies in the cache folder.
        EXPECT_EQ(-1, engine->GetOpenProgress());
        EXPECT_FALSE(engine->GetBackupDB().IsOpen());
    }
    {
        std::unique_ptr<BlockBackupManager> engine = NewEngine();
        engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck);
        WaitOpened(*engine);
        EXPECT_EQ(100, engine->GetOpenProgress());
        ASSERT_EQ(1u, Owners().size());
        EXPECT_STREQ("cfg-other", Owners()[0].configGUID.GetString());
    }
    {
        std::unique_ptr<BlockBackupManager> engine = NewEngine();
        engine->OpenBackup(disk.get(), kVault, OpenBackupTakeOver);
        WaitOpened(*engine);
        EXPECT_EQ(100, engine->GetOpenProgress());
    }
    std::vector<BackupVaultInfo> owners = Owners();
    ASSERT_EQ(1u, owners.size());
    EXPECT_STREQ("cfg-this", owners[0].configGUID.GetString());
    EXPECT_STREQ(GetMachineKey().GetString(), owners[0].machineID.GetString());
    EXPECT_STREQ("this-host", owners[0].computerName.GetString());
    // The take-over changes who owns the vault, not its time stamp: the clock stands 5000 seconds
    // later by now.
    EXPECT_EQ(kFixedNow, owners[0].timeStamp);

    // Now it is this computer's: the owner check passes.
    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    engine->OpenBackup(disk.get(), kVault, OpenBackupCheckOwner);
    WaitOpened(*engine);
    EXPECT_EQ(100, engine->GetOpenProgress());
}

TEST_F(BlockBackupManagerTest, AVaultMissingFromTheDiskIsRefusedInEveryCheckingMode)
{
    // These two modes look for an existing registration. Create is left out because it makes one.
    for (OpenBackupMode mode : {OpenBackupTakeOver, OpenBackupCheckOwner}) {
        std::unique_ptr<BlockBackupManager> engine = NewEngine();
        std::string message;
        EXPECT_EQ(xMissingBackupVault, ThrownCode([&] { engine->OpenBackup(disk.get(), kVault, mode); }, &message));
        EXPECT_EQ("The configured Backup Vault was not found", message);
        EXPECT_EQ(-1, engine->GetOpenProgress());
    }
    // The refusal comes before a local database is created, so a mistyped vault leaves no empty
    // file behind.
    EXPECT_FALSE(Exists(DBPath()));
}

TEST_F(BlockBackupManagerTest, EmptyAndHostileVaultIdentifiersChangeNothing)
{
    // An empty identifier fails an assertion, while one that could act as a path, a hidden name or
    // a broken line is refused as a file name.
    struct Case {
        const char* guid;
        int code;
    } cases[] = {
        {"", xAssertFailed},        {"../escape", xInvalidFilename}, {"a/b", xInvalidFilename},
        {"..", xInvalidFilename},   {".", xInvalidFilename},         {".hidden", xInvalidFilename},
        {"x\ny", xInvalidFilename}, {"/abs", xInvalidFilename},
    };
    const std::vector<std::string> before = SortedEntries(folder.Path());
    // Armed with no fault, the injector lets calls through and just counts them.
    faults.Arm(FaultInjectingStorageRequest::Fault::None, 0);
    for (const Case& c : cases) {
        for (OpenBackupMode mode : {OpenBackupCreate, OpenBackupTakeOver, OpenBackupCheckOwner, OpenBackupNoCheck}) {
            std::unique_ptr<BlockBackupManager> engine = NewEngine();
            EXPECT_EQ(c.code, ThrownCode([&] { engine->OpenBackup(disk.get(), c.guid, mode); }))
                << "'" << c.guid << "' mode " << mode;
            // Progress stays at 0 and not at -1: the identifier is refused before opening begins,
            // so this does not count as a failed opening.
            EXPECT_EQ(0, engine->GetOpenProgress()) << c.guid;
        }
    }
    EXPECT_EQ(before, SortedEntries(folder.Path()));
    EXPECT_TRUE(SortedEntries(cacheFolder).empty());
    EXPECT_EQ(0, faults.Calls()) << "nothing reached the storage";
}

// A fault at any storage call of a take-over leaves the vault registered (to one computer or
// the other), and a later take-over ends with exactly one registration, this computer's.
TEST_F(BlockBackupManagerTest, TakeOverUnderAStorageFaultNeverUnregistersTheVault)
{
    MakeVault(1);
    BecomeForeign();
    // Taken after the change of owner, so each round below starts from a vault that belongs to the
    // other computer.
    const auto snapshot = store.Snapshot();
    const std::string localCopy = testutil::ReadFile(DBPath());

    // A first take-over without a fault counts its storage calls, including those the engine's
    // thread makes until it is idle. If it made 20, the loops below would run 60 rounds: three
    // kinds of fault at calls 1 to 20.
    faults.Arm(FaultInjectingStorageRequest::Fault::None, 0);
    {
        std::unique_ptr<BlockBackupManager> engine = NewEngine();
        engine->OpenBackup(disk.get(), kVault, OpenBackupTakeOver);
        WaitOpened(*engine);
    }
    const int calls = faults.Calls();
    ASSERT_GT(calls, 0);

    using Fault = FaultInjectingStorageRequest::Fault;
    for (Fault fault : {Fault::Refuse, Fault::LoseAnswer, Fault::StorageDown}) {
        for (int index = 1; index <= calls; ++index) {
            SCOPED_TRACE(std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " +
                         std::to_string(index));
            // The store, the local database and the disk's cached listings are put back together.
            // A listing kept from the previous round would describe objects that the restored
            // store no longer holds, or miss some that it does.
            store.Restore(snapshot);
            WriteAll(DBPath(), localCopy);
            disk->GetDirectoryCache()->ClearDirectoryCache();
            faults.Arm(fault, index);
            {
                std::unique_ptr<BlockBackupManager> engine = NewEngine();
                // Whether this throws depends on the call that was hit, and both outcomes are
                // accepted. What must hold is that a failure reported to the caller also shows as
                // -1.
                try {
                    engine->OpenBackup(disk.get(), kVault, OpenBackupTakeOver);
                } catch (CVException&) {
                    EXPECT_EQ(-1, engine->GetOpenProgress());
                }
                // Waits for idleness and not for a final progress, since a fault may end the
                // opening in different ways. The engine is gone before the injector is disarmed,
                // so the fault covers all its work.
                WaitUntil([&] { return Pending(*engine).empty() && !engine->IsActive(); });
            }
            faults.Disarm();
            // One or two registrations are acceptable at this point. None would mean that the old
            // one was removed before the new one was stored.
            EXPECT_FALSE(Owners().empty()) << "the vault lost its registration";

            std::unique_ptr<BlockBackupManager> engine = NewEngine();
            engine->OpenBackup(disk.get(), kVault, OpenBackupTakeOver);
            WaitOpened(*engine);
            std::vector<BackupVaultInfo> owners = Owners();
            // A registration of the other computer left over from the interrupted attempt must be
            // gone after the second take-over.
            ASSERT_EQ(1u, owners.size());
            EXPECT_STREQ("cfg-this", owners[0].configGUID.GetString());
            EXPECT_EQ(kFixedNow, owners[0].timeStamp);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The local database: verified, replaced or set aside

TEST_F(BlockBackupManagerTest, AnUpToDateLocalDatabaseIsVerifiedBeforeUse)
{
    const int newest = MakeVault(2);
    threadtest::Gate gate;
    // Holds the thread before the operation does its work, so the state between queueing and
    // verification can be looked at.
    log.SetAction([&](BlockBackupManager*, BackupOperation*) { gate.Pass(); });
    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    engine->OpenBackup(disk.get(), kVault, OpenBackupCheckOwner);
    // Held before the verification ran: half-way.
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
    EXPECT_EQ(50, engine->GetOpenProgress());
    EXPECT_EQ(newest, engine->GetNewestDatabaseIndex());
    gate.Open();
    WaitOpened(*engine);
    EXPECT_EQ(100, engine->GetOpenProgress());
    // The verification stands alone in the record: a local database as new as the uploaded copy is
    // not downloaded again.
    EXPECT_EQ(std::vector<OperationType>{VerifyDB}, log.Types());
    EXPECT_EQ(newest, engine->GetBackupDB().GetLastBackupID());
}

TEST_F(BlockBackupManagerTest, AnOlderLocalDatabaseIsReplacedByTheNewestCopy)
{
    std::string beforeBackups;
    const int newest = MakeVault(3, &beforeBackups);
    // The local file now knows none of the three backups while the vault's copy holds them all, so
    // the download must win.
    WriteAll(DBPath(), beforeBackups);

    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck);
    WaitOpened(*engine);
    EXPECT_EQ(std::vector<OperationType>{DownloadBackupDB}, log.Types());
    EXPECT_EQ(100, engine->GetOpenProgress());
    EXPECT_EQ(newest, engine->GetBackupDB().GetLastBackupID());
    // Nothing set aside: an older copy is not a damaged one.
    for (const std::string& name : SortedEntries(cacheFolder)) {
        EXPECT_EQ(std::string::npos, name.find("-bad")) << name;
    }
}

TEST_F(BlockBackupManagerTest, ACorruptLocalDatabaseIsSetAsideAndTheNewestCopyDownloadedFirst)
{
    const int newest = MakeVault(2);
    const std::string garbage(8192, 'Z');
    WriteAll(DBPath(), garbage);

    threadtest::Gate gate;
    log.SetAction([&](BlockBackupManager*, BackupOperation*) { gate.Pass(); });
    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    // Something the caller queued earlier waits behind the download.
    engine->QueueCleanupChunkValidationOperation(kVault);
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
    engine->AddAsyncOperation(new BackupOperationCleanupChunkValidation(kVault), false);
    engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck);
    EXPECT_EQ((std::vector<OperationType>{DownloadBackupDB, CleanupChunkValidate}), Pending(*engine));

    // The file's new name contains the time it was set aside, which the fixed clock makes known in
    // advance.
    const std::string badName = std::string(kVault) + "-backup.db." + std::to_string(kFixedNow) + "-bad";
    // The thread is still held at the gate, so the file was set aside by OpenBackup itself on the
    // caller's thread and not by the queued download.
    EXPECT_EQ(garbage, testutil::ReadFile(cacheFolder + badName));
    gate.Open();
    log.SetAction(nullptr);
    WaitOpened(*engine);
    EXPECT_EQ((std::vector<OperationType>{CleanupChunkValidate, DownloadBackupDB, CleanupChunkValidate}), log.Types());
    EXPECT_EQ(100, engine->GetOpenProgress());
    EXPECT_EQ(newest, engine->GetBackupDB().GetLastBackupID());
    EXPECT_EQ(garbage, testutil::ReadFile(cacheFolder + badName));
}

// A process killed while it wrote the database leaves its write-ahead log beside it. A database
// that comes to that path next (a fresh one for a new vault, a download after the local copy
// was set aside) must not have the old log played into it.
TEST_F(BlockBackupManagerTest, ADatabaseRemovedOrSetAsideTakesItsWriteAheadLogAlong)
{
    MakeVault(2);
    // A separate process is needed because a connection closed in the normal way would write the
    // log back into the database and delete it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The exit code tells the parent what happened: 0 if a log was left, 4 if it is empty, 3
        // if the database work threw.
        int code = 3;
        try {
            BackupDB db;
            db.Open(DBPath().c_str());
            db.Exec("create table filler (v blob);");
            // Writes about 1.2 MB (300 rows of 4000 bytes) so that the log holds plenty of pages
            // to be played back.
            for (int i = 0; i < 300; ++i) {
                db.Exec("insert into filler values (randomblob(4000));");
            }
            // A second mark besides the table: if the old log reached the new database, this value
            // would appear there.
            db.SetIntKeyValue("gcoffset", 1);
            // Ends here, with the connection open, as a killed process would.
            _exit(testutil::ReadFile(DBPath() + "-wal").empty() ? 4 : 0);
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status)) << "no write-ahead log was left";
    // Kept in memory because the file itself is removed by the opening below, and it is planted
    // again in the second half.
    const std::string wal = testutil::ReadFile(DBPath() + "-wal");
    ASSERT_FALSE(wal.empty());

    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    // Creating the vault afresh discards the local database with its two backups; the log must go
    // with it. The checks below look for a leftover backup, table or key.
    engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
    ASSERT_EQ(100, engine->GetOpenProgress());
    BackupDB& db = engine->GetBackupDB();
    EXPECT_EQ(0, db.GetLastBackupID());
    EXPECT_TRUE(db.IntegrityCheck(true));
    EXPECT_NE(1, db.GetIntKeyValue("gcoffset", -1));
    int rows = 0, columns = 0;
    char** table = db.GetTable("select name from sqlite_master where name = 'filler';", rows, columns);
    db.FreeTable(table);
    EXPECT_EQ(0, rows) << "the old log was played into the new database";

    // Set aside, the log goes along under the new name.
    engine->CloseLocalBackupDB();
    // Planted after the connection was closed, so that SQLite neither reads nor removes the two
    // files before the renaming.
    WriteAll(DBPath() + "-wal", wal);
    WriteAll(DBPath() + "-journal", "journal");
    engine->RenameBadLocalBackupDB();
    const std::string bad = cacheFolder + kVault + "-backup.db." + std::to_string(FixedNow::Value()) + "-bad";
    EXPECT_TRUE(Exists(bad));
    EXPECT_EQ(wal, testutil::ReadFile(bad + "-wal"));
    EXPECT_EQ("journal", testutil::ReadFile(bad + "-journal"));
    EXPECT_FALSE(Exists(DBPath()));
    EXPECT_FALSE(Exists(DBPath() + "-wal"));
    EXPECT_FALSE(Exists(DBPath() + "-journal"));
}

TEST_F(BlockBackupManagerTest, AVaultWithoutDatabaseCopiesVerifiesItsLocalDatabaseAsIndexMinusOne)
{
    {
        std::unique_ptr<BlockBackupManager> engine = NewEngine();
        engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
    }
    // Removes the empty copy that creating the vault had stored, leaving a registered vault
    // without any copy.
    disk->DeleteBackupDatabase(kVault, 0, 0);
    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    // Starts at -2 so that a verification that never came cannot be mistaken for the expected -1.
    std::atomic<int> index{-2};
    log.SetAction([&](BlockBackupManager*, BackupOperation* operation) {
        if (auto* verify = dynamic_cast<BackupOperationVerifiyBackupDB*>(operation)) {
            index = verify->databaseIndex;
        }
    });
    engine->OpenBackup(disk.get(), kVault, OpenBackupCheckOwner);
    WaitOpened(*engine);
    EXPECT_EQ(-1, index.load());
    EXPECT_EQ(-1, engine->GetNewestDatabaseIndex());
    EXPECT_EQ(100, engine->GetOpenProgress());
}

// ---------------------------------------------------------------------------------------------
// The queue and its thread

TEST_F(BlockBackupManagerTest, UrgentWorkRunsFirstNewestUrgentFirstTheRestInOrder)
{
    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    EXPECT_EQ(-1, engine->GetActivityOperationID());
    threadtest::Gate gate;
    log.SetAction([&](BlockBackupManager*, BackupOperation*) { gate.Pass(); });
    uint32_t first = engine->QueueCleanupChunkValidationOperation(kVault);
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
    EXPECT_TRUE(engine->IsActive());
    // The accessor is signed because it uses -1 for no operation, hence the cast of the
    // identifier.
    EXPECT_EQ(static_cast<int>(first), engine->GetActivityOperationID());
    EXPECT_EQ(0u, engine->GetIdleTime());
    OperationReport active;
    engine->GetActiveOperation(&active);
    EXPECT_EQ(1, active.Count());

    uint32_t b = engine->QueueCleanupChunkValidationOperation(kVault);
    uint32_t c = engine->QueueBackupOperation(nullptr);
    BackupOperation* d = new BackupOperationDownloadBackupDB(7);
    BackupOperation* e = new BackupOperationVerifiyBackupDB(7);
    // Read before the operations are handed over, since the engine owns them from then on and may
    // delete them once they have run.
    uint32_t dID = d->GetOperationID(), eID = e->GetOperationID();
    // Traced from the front: the queue is b, c; putting d in front gives d, b, c; putting e in
    // front gives e, d, b, c. So the urgent one added last runs first.
    engine->AddAsyncOperation(d, true);
    engine->AddAsyncOperation(e, true);
    EXPECT_EQ((std::vector<OperationType>{VerifyDB, DownloadBackupDB, CleanupChunkValidate, BlockBackup}),
              Pending(*engine));
    // No vault is open: each only passes through the thread, ended by its hook.
    log.SetAction([](BlockBackupManager*, BackupOperation*) { throw CVException(xOperationAborted); });
    // Opened after the action was changed: the first operation finishes with the copy it is
    // waiting in, while the four behind it get the throwing one.
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return Pending(*engine).empty() && !engine->IsActive(); }));
    EXPECT_EQ((std::vector<uint32_t>{first, eID, dID, b, c}), log.Ids());
    EXPECT_EQ(-1, engine->GetActivityOperationID());
}

// A failure that leaves an operation ends that operation only: the state returns to idle and
// the next operation runs.
TEST_F(BlockBackupManagerTest, AFailingOperationLeavesTheEngineIdleAndTheThreadRunning)
{
    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
    std::atomic<int> calls{0};
    log.SetAction([&](BlockBackupManager* running, BackupOperation*) {
        // The counter goes from 0 to 1 on the first operation, which throws a CVException, and to
        // 2 on the second, which throws a standard exception. The third finds 2 and passes,
        // showing that the thread survived both kinds.
        if (calls++ < 2) {
            // Leaves the idle state on purpose, so that the check for bsIdle proves that the
            // engine reset it after the failure.
            running->SetBackupState(bsFileBackup);
            if (calls == 1) {
                CV_THROW(xDatabaseFailure, "disk I/O error");
            }
            throw std::runtime_error("not a CVException");
        }
    });
    uint32_t failing = engine->QueueBackupOperation(nullptr);
    engine->QueueGarbageCollectionOperation(nullptr);
    uint32_t last = engine->QueueCleanupChunkValidationOperation(kVault);
    // The identifier is recorded when an operation starts, so the third entry alone would not show
    // that it has ended.
    ASSERT_TRUE(WaitUntil([&] { return log.Ids().size() == 3 && !engine->IsActive(); }));
    EXPECT_EQ(failing, log.Ids()[0]);
    EXPECT_EQ(last, log.Ids()[2]);
    EXPECT_EQ(bsIdle, engine->GetBackupState());
    EXPECT_EQ(100, engine->GetOpenProgress());
}

TEST_F(BlockBackupManagerTest, ShutdownCancelsTheActiveOperationAndDropsQueuedWork)
{
    // Read before the engine exists, so an equal count at the end shows that its thread is gone.
    const int before = ThreadCount();
    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    std::atomic<bool> sawCancel{false};
    threadtest::Gate running;
    log.SetAction([&](BlockBackupManager*, BackupOperation* operation) {
        running.Pass();
        // Holds the operation until it is cancelled; the result is false if the wait runs out
        // first.
        sawCancel = WaitUntil([&] { return operation->IsCancelled(); });
    });
    engine->QueueCleanupChunkValidationOperation(kVault);
    ASSERT_TRUE(WaitUntil([&] { return running.Waiting() == 1; }));
    engine->QueueCleanupChunkValidationOperation(kVault);
    engine->AddAsyncOperation(new BackupOperationDownloadBackupDB(3), true);
    // Must come before Shutdown, which waits for the active operation: one still held at the gate
    // would never get to see its cancellation.
    running.Open();
    engine->Shutdown();
    EXPECT_TRUE(sawCancel.load());
    EXPECT_EQ(1u, log.Ids().size()) << "queued work ran after shutdown";
    EXPECT_TRUE(Pending(*engine).empty());
    EXPECT_FALSE(engine->AsyncThreadRunning());
    engine.reset();
    EXPECT_EQ(before, ThreadCount());

    // Destroyed with work queued and a statistics query collected by nobody: no thread stays.
    engine = NewEngine();
    engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
    threadtest::Gate held;
    log.SetAction([&](BlockBackupManager*, BackupOperation* operation) {
        held.Pass();
        WaitUntil([&] { return operation->IsCancelled(); });
    });
    engine->QueueCleanupChunkValidationOperation(kVault);
    engine->QueueCleanupChunkValidationOperation(kVault);
    BackupStats stats;
    // Runs on a thread of its own beside the engine's, so the destructor has two threads to end.
    engine->AsyncQueryBackupStats(true, stats);
    ASSERT_TRUE(WaitUntil([&] { return held.Waiting() == 1; }));
    held.Open();
    engine.reset();
    EXPECT_EQ(before, ThreadCount());
}

TEST_F(BlockBackupManagerTest, CurrentOperationAccessorsRefuseWhenNothingOfTheirKindRuns)
{
    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    std::string message;
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { engine->CurrentBackupOperation(); }, &message));
    EXPECT_EQ("activeOperation != NULL", message);
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { engine->CurrentRestoreOperation(); }));

    std::atomic<int> backupCode{-1}, restoreCode{-1};
    log.SetAction([&](BlockBackupManager* running, BackupOperation*) {
        // Both accessors are asked from inside a running operation, as they depend on what is
        // active at that moment.
        backupCode = ThrownCode([&] { running->CurrentBackupOperation(); });
        restoreCode = ThrownCode([&] { running->CurrentRestoreOperation(); });
    });
    engine->QueueBackupSearchOperation(nullptr, nullptr, 5);
    // The restore code is written second, so once it has changed the backup code is set as well.
    ASSERT_TRUE(WaitUntil([&] { return restoreCode.load() != -1; }));
    EXPECT_EQ(0, backupCode.load()) << "a search is a run";
    EXPECT_EQ(xAssertFailed, restoreCode.load());
}

// ---------------------------------------------------------------------------------------------
// Statistics and cleanup index

TEST_F(BlockBackupManagerTest, StatisticsQueryRunsOnceAndIsCollectedByOnePoll)
{
    MakeVault(1);
    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck);
    WaitOpened(*engine);
    BackupDB& db = engine->GetBackupDB();
    int job = db.GetBackupJobIDFromGUID("job-1", 30);
    int backup = db.StartNewBackup(job, engine->GetCurrentCleanupIndex());
    db.UpdateBackupState(backup, BackupStateComplete);

    BackupStats out;
    // An impossible count for this empty backup: it shows whether a call wrote to the result or
    // left it alone.
    out.currentBackupFiles = 4242;
    // Measured with the engine open, so its operation thread is already included and one more
    // means the query.
    const int threads = ThreadCount();
    // Held on the database's lock, the query cannot end.
    db.Lock();
    EXPECT_FALSE(engine->AsyncQueryBackupStats(true, out));
    ASSERT_TRUE(WaitUntil([&] { return ThreadCount() == threads + 1; }));
    EXPECT_FALSE(engine->AsyncQueryBackupStats(true, out));
    EXPECT_EQ(threads + 1, ThreadCount()) << "a second query started";
    EXPECT_FALSE(engine->AsyncQueryBackupStats(false, out));
    EXPECT_EQ(4242, out.currentBackupFiles) << "untouched while running";
    db.Unlock();
    // Passing false polls without starting anything. The poll that finds the query finished fills
    // the result, ends its thread and returns true.
    ASSERT_TRUE(WaitUntil([&] { return engine->AsyncQueryBackupStats(false, out); }));
    EXPECT_EQ(0, out.currentBackupFiles);
    EXPECT_EQ(threads, ThreadCount());
    // Collected: polling again gives nothing new.
    EXPECT_FALSE(engine->AsyncQueryBackupStats(false, out));
}

TEST_F(BlockBackupManagerTest, CleanupIndexesAreWeekNumbers)
{
    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    struct Case {
        long now;
        int days;
        int offset;
        int32_t expected;
    } cases[] = {
        {kFixedNow, -1, 0, 1999999999},
        {0, -1, 604799, 1999999999},
        {kFixedNow, 0, 0, static_cast<int32_t>(kFixedNow / 604800)},
        {kFixedNow, 30, 12345, static_cast<int32_t>((kFixedNow + 30 * 86400 + 12345) / 604800)},
        {604799, 0, 0, 0},
        {604799, 0, 1, 1},
        {0, 3650, 0, 3650 * 86400 / 604800},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, engine->CalculateFutureCleanupIndex(c.now, c.days, c.offset))
            << c.now << " " << c.days << " " << c.offset;
    }
    engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
    int32_t offset = engine->GetGCOffset();
    EXPECT_EQ(static_cast<int32_t>((kFixedNow + offset) / 604800), engine->GetCurrentCleanupIndex());
    EXPECT_EQ(engine->GetCurrentCleanupIndex() - 1, engine->GetAcceleratedCleanupIndex());
}

// An incomplete backup found when the database opens is rolled back and makes a cleanup due.
TEST_F(BlockBackupManagerTest, AnIncompleteBackupIsRolledBackWhenTheDatabaseOpens)
{
    int incomplete = 0;
    {
        std::unique_ptr<BlockBackupManager> engine = NewEngine();
        engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
        BackupDB& db = engine->GetBackupDB();
        int job = db.GetBackupJobIDFromGUID("job-1", 30);
        // The backup is started and its state never set to complete; the engine then goes away, as
        // after an interrupted run.
        incomplete = db.StartNewBackup(job, engine->GetCurrentCleanupIndex());
    }
    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    // Takes the hook out again, since this test looks at the resulting database and not at the
    // operations.
    engine->SetOperationHookForTesting(nullptr, nullptr);
    engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck);
    WaitOpened(*engine);
    int32_t found = -1;
    EXPECT_FALSE(engine->GetBackupDB().CheckIncompleteBackup(found));
    // The clock has not moved, so the index stored at creation would equal the current one and no
    // cleanup would be due. The rollback sets it one week back, which is what makes the check
    // below succeed.
    EXPECT_EQ(engine->GetCurrentCleanupIndex() - 1, engine->GetBackupDB().GetIntKeyValue("lastgcindex", 0));
    EXPECT_EQ(engine->GetCurrentCleanupIndex() - 1, engine->GetLastGCIndex());
    engine->SetGarbageCollectionFlag();
    EXPECT_TRUE(engine->CheckGarbageCollectionNeeded());
    // Confirms that a backup had really been started, so that finding none incomplete means
    // something.
    EXPECT_GT(incomplete, 0);
}

// The engine's events name its vault and disk and reach the event service.
TEST_F(BlockBackupManagerTest, EventsAboutAnOperationNameTheEnginesVault)
{
    corvane_test::FakeService fake;
    // The authority and the event host are settings of the whole process, pointing the engine's
    // event requests at the local fake service.
    VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
    BackupUtil::SetEventHost(fake.HostPort().c_str());
    fake.SetRoutes(R"([{"method": "POST", "path": "/api/event", "body": "{}"}])");

    std::unique_ptr<BlockBackupManager> engine = NewEngine();
    engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
    // Lives on the stack because it is just described in an event and never queued, so the engine
    // does not take it over.
    BackupOperationCleanupChunkValidation validation(kVault);
    engine->SendOperationEvent(&validation, "validation", "started", "");
    // Read straight after the call without waiting, so the event must have been sent before
    // SendOperationEvent returned.
    std::vector<corvane_test::FakeRequest> events = fake.RequestsTo("/api/event");

    // Both settings are taken back before the first ASSERT: a failure there leaves the test at
    // once and would otherwise hand them on to later tests.
    BackupUtil::SetEventHost(nullptr);
    VelmorTrustedRoots::SetTestAuthority(nullptr);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("/api/event?tag=validation&message=started", events[0].Get("path"));
    const std::string body = events[0].Get("body");
    EXPECT_NE(std::string::npos, body.find("\"bucket_name\":\"advbucket\",\"backup_guid\":\"7d3e9b20-vault\"")) << body;
    EXPECT_NE(std::string::npos, body.find("\"computer_name\":\"this-host\"")) << body;
}

}  // namespace
