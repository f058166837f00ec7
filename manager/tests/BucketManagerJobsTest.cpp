// The disk manager's backup jobs and vault engines with real vaults on a 2.0 disk on the local
// Swift peer: a vault job that creates the disk's vault first (and a failed creation that leaves
// no job), the configured vault opening after start with its validation result, the closing of
// idle foreign engines, settings that name a missing or foreign vault, the vault list while a
// vault is being deleted, restores from vaults that cannot be opened, and which jobs a run or a
// cancel reaches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "BackupDatabaseInfo.h"
#include "BackupJobBase.h"
#include "BackupJobEvents.h"
#include "BackupUtil.h"
#include "BackupVaultInfo.h"
#include "BlockBackupManager.h"
#include "BucketManagerTestSupport.h"
#include "CorvaneBindings.h"
#include "DeleteBackupVaultTask.h"
#include "DeletedFileList.h"
#include "RestoreFileList.h"
#include "VelmorDebug.h"
#include "VelmorHTTP.h"
#include "VelmorTime.h"

namespace {

using bucketmanagertest::CallLog;
using bucketmanagertest::SwiftDiskTest;
using bucketmanagertest::ThrownCode;

const int64_t kStart = 1800000000;

class FixedNow {
public:
    explicit FixedNow(int64_t now)
    {
        s_Now = now;
        m_Previous = SetNowFunctionForTesting(&FixedNow::Value);
    }
    ~FixedNow() { SetNowFunctionForTesting(m_Previous); }
    static void Set(int64_t now) { s_Now = now; }
    static int64_t Value() { return s_Now.load(); }
    static inline std::atomic<int64_t> s_Now{0};

private:
    NowFunction m_Previous;
};

void NoHTTPSleep(unsigned int) {}

// The debug sink's reports while it lives, at debug level 3.
class ReportScope {
public:
    ReportScope() : m_PreviousSink(SetDebugMonitorApp(&sink)), m_PreviousLevel(velmorDebugLevel.load())
    {
        velmorDebugLevel = 3;
    }
    ~ReportScope()
    {
        SetDebugMonitorApp(m_PreviousSink);
        velmorDebugLevel = m_PreviousLevel;
    }
    int CodeOf(const std::string& text)
    {
        for (const testutil::RecordingEventSink::Report& report : sink.reports) {
            if (report.text == text) {
                return report.code;
            }
        }
        return 0;
    }
    // Every report, for a failure message.
    std::string Text()
    {
        std::string all;
        for (const testutil::RecordingEventSink::Report& report : sink.reports) {
            all += std::to_string(report.code) + " " + report.text + "\n";
        }
        return all;
    }
    testutil::RecordingEventSink sink;

private:
    testutil::CleanDebugSink m_Clean;
    IDebugEventSink* m_PreviousSink;
    int m_PreviousLevel;
};

BackupJobConfig* NewVaultJob(const char* name)
{
    BackupJobConfig* job = new BackupJobConfig();
    job->jobName.value = name;
    job->backupJobType.value = BackupJobTypeVault;
    return job;
}

std::vector<std::string> VaultGUIDs(BackupVaultInfoList* list)
{
    std::vector<std::string> guids;
    for (BackupVaultInfo* vault = list->BeginIteration(); vault != nullptr; vault = list->NextItem(vault)) {
        guids.push_back(vault->backupGUID.GetString());
    }
    DeleteBackupVaultList(list);
    return guids;
}

bool Contains(const std::vector<std::string>& all, const std::string& one)
{
    return std::find(all.begin(), all.end(), one) != all.end();
}

int DatabaseCopyCount(CorvaneBase* disk, const std::string& guid)
{
    std::unique_ptr<BackupDatabaseInfoList> copies(disk->GetBackupDatabases(guid.c_str()));
    int count = static_cast<int>(copies->Count());
    copies->Clear(true);
    return count;
}

// Vaults on the Swift peer; the maker's event and report services at a closed port.
class VaultSwiftTest : public SwiftDiskTest {
protected:
    void SetUp() override
    {
        SwiftDiskTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        BackupUtil::SetEventHost("127.0.0.1:9");
        BackupUtil::SetReportHost("127.0.0.1:9");
        m_PreviousHTTPSleep = SetHTTPSleepFunctionForTesting(&NoHTTPSleep);
        settings->global.configGUID.value = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
        settings->global.computerName.value = "vault-host";
    }
    void TearDown() override
    {
        SetHTTPSleepFunctionForTesting(m_PreviousHTTPSleep);
        BackupUtil::SetEventHost(nullptr);
        BackupUtil::SetReportHost(nullptr);
        SwiftDiskTest::TearDown();
    }

    // A new vault on the disk, made by an engine of its own that is gone again.
    std::string MakeVault(CorvaneBase* disk, const std::string& guid)
    {
        BlockBackupManager engine;
        engine.OpenBackup(disk, guid.c_str(), OpenBackupCreate);
        engine.Shutdown();
        return guid;
    }

    static bool WaitForEngineIdle(BlockBackupManager* engine)
    {
        return threadtest::WaitUntil(
            [engine] {
                return engine->GetOpenProgress() != 0 && engine->GetOpenProgress() < 100 ? false : !engine->IsActive();
            },
            120000);
    }

    HTTPSleepFunction m_PreviousHTTPSleep = nullptr;
};

}  // namespace

TEST_F(VaultSwiftTest, AVaultJobOnADiskWithoutAVaultCreatesTheVaultFirst)
{
    FixedNow now(kStart);
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(settings->disk->blockBackupGUID.value.IsEmpty());
    log.Clear();

    int first = manager.AddBackupJob(NewVaultJob("Vault one"));
    const std::string guid = settings->disk->blockBackupGUID.value.GetString();
    EXPECT_EQ(32u, guid.size());
    EXPECT_EQ(std::string::npos, guid.find_first_not_of("0123456789abcdef")) << guid;
    EXPECT_EQ(1, log.Count("save"));
    ASSERT_NE(nullptr, manager.GetBackupJobByID(first));
    EXPECT_EQ(settings->disk->GetBackupJobConfigByID(first), manager.GetBackupJobByID(first)->GetConfig());
    EXPECT_TRUE(Contains(VaultGUIDs(manager.GetBackupVaultList()), guid));
    EXPECT_NE(nullptr, manager.GetBlockBackupManagerByGUID(guid.c_str()));

    // A second vault job uses the same vault.
    int second = manager.AddBackupJob(NewVaultJob("Vault two"));
    EXPECT_NE(first, second);
    EXPECT_EQ(guid, settings->disk->blockBackupGUID.value.GetString());
    EXPECT_EQ(1, log.Count("save"));
    EXPECT_EQ(2, manager.GetBackupJobs().Count());

    // Removing a job takes its settings too; an unknown id changes nothing.
    manager.RemoveBackupJob(first);
    manager.RemoveBackupJob(999);
    EXPECT_EQ(nullptr, manager.GetBackupJobByID(first));
    EXPECT_EQ(nullptr, settings->disk->GetBackupJobConfigByID(first));
    EXPECT_NE(nullptr, settings->disk->GetBackupJobConfigByID(second));
    EXPECT_EQ(1, manager.GetBackupJobs().Count());
    manager.Shutdown();
}

TEST_F(VaultSwiftTest, AFailedVaultCreationLeavesNoJob)
{
    // The compatible layout has no vaults: creating one fails.
    std::string plain = peerS3.NewBucket(raw, corvane_test::SwiftPeer::UniqueName("bmplain"));
    settings->disk->bucketName.value = plain.c_str();
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    log.Clear();

    EXPECT_NE(0, ThrownCode([&] { manager.AddBackupJob(NewVaultJob("Vault")); }));
    EXPECT_EQ(0, manager.GetBackupJobs().Count());
    EXPECT_EQ(0, settings->disk->backupJobs.Count());
    EXPECT_TRUE(settings->disk->blockBackupGUID.value.IsEmpty());
    EXPECT_EQ(0, log.Count("save"));
    EXPECT_EQ(0, VaultGUIDs(manager.GetBackupVaultList()).size());

    // A job of an unknown kind is refused the same way.
    BackupJobConfig* odd = NewVaultJob("Odd");
    odd->backupJobType.value = static_cast<BackupJobType>(7);
    std::string message;
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { manager.AddBackupJob(odd); }, &message));
    EXPECT_NE(std::string::npos, message.find("Unknown backupJobType")) << message;
    EXPECT_EQ(0, settings->disk->backupJobs.Count());
    manager.Shutdown();
}

TEST_F(VaultSwiftTest, TheConfiguredVaultOpensAfterTenSecondsAndAMinorProblemQueuesAnOptimisation)
{
    FixedNow now(kStart);
    {
        BucketManager maker(settings->disk, host.get());
        maker.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
        maker.CreateBackupVault();
        maker.Shutdown();
    }
    const std::string guid = settings->disk->blockBackupGUID.value.GetString();
    ASSERT_FALSE(guid.empty());

    struct Case {
        int result;
        bool optimised;
        const char* report;
    };
    for (const Case& c : {Case{0, false, nullptr}, Case{1, true, "Backup vault integrity check failed"},
                          Case{2, false, "Please contact support concerning your backup vault"}}) {
        SCOPED_TRACE(c.result);
        ReportScope reports;
        settings->disk->lastBackupValidationResult.value = c.result;
        BucketManager manager(settings->disk, host.get());
        manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
        int copiesBefore = DatabaseCopyCount(manager.GetCorvaneBase(), guid);

        manager.Think(kStart + 10);
        EXPECT_EQ(nullptr, manager.GetBlockBackupManagerByGUID(guid.c_str()));
        manager.Think(kStart + 11);
        BlockBackupManager* engine = manager.GetBlockBackupManagerByGUID(guid.c_str());
        ASSERT_NE(nullptr, engine);
        EXPECT_EQ(0, settings->disk->lastBackupValidationResult.value);
        ASSERT_TRUE(WaitForEngineIdle(engine));
        EXPECT_EQ(100, engine->GetOpenProgress());
        // An optimisation uploads a new copy of the vault database. The store may list a new
        // object a while after storing it when its container server is busy, so a copy that is
        // expected is waited for; one that is not is looked for once, after the engine is idle.
        if (c.optimised) {
            EXPECT_TRUE(threadtest::WaitUntil(
                [&] { return DatabaseCopyCount(manager.GetCorvaneBase(), guid) > copiesBefore; }, 60000));
        } else {
            EXPECT_LE(DatabaseCopyCount(manager.GetCorvaneBase(), guid), copiesBefore);
        }
        if (c.report != nullptr) {
            EXPECT_EQ(xBackupVaultValidationFailed, reports.CodeOf(c.report));
        } else {
            EXPECT_TRUE(reports.sink.reports.empty());
        }
        manager.Shutdown();
    }
}

TEST_F(VaultSwiftTest, AForeignEngineClosesAfter1200IdleSecondsAndTheConfiguredOneStays)
{
    FixedNow now(kStart);
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    manager.CreateBackupVault();
    const std::string configured = settings->disk->blockBackupGUID.value.GetString();
    const std::string foreign = MakeVault(manager.GetCorvaneBase(), "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0");

    // Not opened without being asked to.
    EXPECT_EQ(-1, manager.OpenBackupVaultForRestore(foreign.c_str(), false));
    EXPECT_EQ(nullptr, manager.GetBlockBackupManagerByGUID(foreign.c_str()));
    EXPECT_GE(manager.OpenBackupVaultForRestore(foreign.c_str(), true), 0);
    BlockBackupManager* engine = manager.GetBlockBackupManagerByGUID(foreign.c_str());
    ASSERT_NE(nullptr, engine);
    ASSERT_TRUE(WaitForEngineIdle(engine));
    ASSERT_TRUE(WaitForEngineIdle(manager.GetBlockBackupManagerByGUID(configured.c_str())));

    FixedNow::Set(kStart + 1200);
    manager.Think(kStart + 1200);
    EXPECT_EQ(engine, manager.GetBlockBackupManagerByGUID(foreign.c_str()));
    FixedNow::Set(kStart + 1201);
    manager.Think(kStart + 1201);
    EXPECT_EQ(nullptr, manager.GetBlockBackupManagerByGUID(foreign.c_str()));
    EXPECT_NE(nullptr, manager.GetBlockBackupManagerByGUID(configured.c_str()));
    manager.Shutdown();
}

TEST_F(VaultSwiftTest, SettingsThatNameAMissingOrForeignVaultAreClearedAndSaved)
{
    FixedNow now(kStart);
    const std::string otherComputers = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";
    {
        // A vault registered to another configuration.
        settings->global.configGUID.value = "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";
        BucketManager maker(settings->disk, host.get());
        maker.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
        MakeVault(maker.GetCorvaneBase(), otherComputers);
        maker.Shutdown();
        settings->global.configGUID.value = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
    }
    struct Case {
        const char* name;
        std::string configured;
        int code;
    };
    for (const Case& c : {Case{"missing", "9999999999999999999999999999999a", xMissingBackupVault},
                          Case{"foreign", otherComputers, xBackupVaultMismatch}}) {
        SCOPED_TRACE(c.name);
        settings->disk->blockBackupGUID.value = c.configured.c_str();
        BucketManager manager(settings->disk, host.get());
        manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
        log.Clear();
        EXPECT_EQ(c.code, ThrownCode([&] { manager.OpenBlockBackupManagerByGUID(c.configured.c_str(), true); }));
        EXPECT_TRUE(settings->disk->blockBackupGUID.value.IsEmpty());
        EXPECT_EQ(1, log.Count("save"));
        EXPECT_EQ(nullptr, manager.GetBlockBackupManagerByGUID(c.configured.c_str()));
        // Nothing is configured any more: the vault jobs refuse to run.
        EXPECT_FALSE(manager.CheckBackupVaultOwnership());
        manager.Shutdown();
    }

    // Opening for a restore another vault that is not on the disk (deleted from another
    // computer after the list was read) fails at once, opens no engine that would wait for the
    // idle rule, and leaves the disk's own vault alone.
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    manager.CreateBackupVault();
    const std::string own = settings->disk->blockBackupGUID.value.GetString();
    const char* missing = "9999999999999999999999999999999b";
    log.Clear();
    EXPECT_EQ(-1, manager.OpenBackupVaultForRestore(missing, true));
    EXPECT_EQ(nullptr, manager.GetBlockBackupManagerByGUID(missing));
    EXPECT_EQ(-1, manager.OpenBackupVaultForRestore(missing, true));
    EXPECT_EQ(own, settings->disk->blockBackupGUID.value.GetString());
    EXPECT_EQ(0, log.Count("save"));
    EXPECT_TRUE(manager.CheckBackupVaultOwnership());
    manager.Shutdown();
}

TEST_F(VaultSwiftTest, RestoresAndListingsOfAVaultThatCannotBeOpened)
{
    FixedNow now(kStart);
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    // The configured vault is missing: its engine fails to open, the restore with it.
    const char* missing = "9999999999999999999999999999999c";
    settings->disk->blockBackupGUID.value = missing;

    RestoreFileList* list = new RestoreFileList();
    list->AddRestoreFile("/a/b.txt", "/tmp/never/b.txt", false, false, 0, true, 1, nullptr, false, 0);
    std::string message;
    EXPECT_EQ(xMissingBackupVault, ThrownCode([&] { manager.StartBlockBackupRestore(missing, list); }, &message));
    EXPECT_EQ("Backup Vault for requested restore not connected", message);
    EXPECT_TRUE(settings->disk->blockBackupGUID.value.IsEmpty());
    // No vault configured: the engine of an empty GUID cannot be opened.
    EXPECT_EQ(xNoBackupVaultConfigured, ThrownCode([&] { manager.OpenBlockBackupManagerByGUID("", true); }));
    EXPECT_EQ(nullptr, manager.OpenBlockBackupManagerByGUID("", false));
    BackupStats stats;
    EXPECT_TRUE(manager.AsyncQueryBackupStats(missing, true, stats));
    // Garbage collection and optimisation reach only the configured vault: none here.
    EXPECT_TRUE(manager.StartBackupGarbageCollection());
    EXPECT_TRUE(manager.StartBackupOptimization());
    EXPECT_EQ(0, manager.GetVaultEngines().Count());
    manager.Shutdown();
}

TEST_F(VaultSwiftTest, TheVaultListLeavesOutAVaultBeingDeletedAndTheDeletionRemovesIt)
{
    FixedNow now(kStart);
    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    manager.CreateBackupVault();
    const std::string configured = settings->disk->blockBackupGUID.value.GetString();
    const std::string other = MakeVault(manager.GetCorvaneBase(), "e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0");
    std::vector<std::string> before = VaultGUIDs(manager.GetBackupVaultList());
    ASSERT_TRUE(Contains(before, configured));
    ASSERT_TRUE(Contains(before, other));

    // A deletion that has not got anywhere yet (its disk waits at a gate).
    class HeldDisk : public CorvaneAdvS3 {
    public:
        void DeleteEntireBackup(const char*, int) override { gate.Pass(); }
        threadtest::Gate gate;
    } held;
    DeleteBackupVaultTask* pending = new DeleteBackupVaultTask();
    pending->DeleteBackupVault(&held, other.c_str());
    manager.GetVaultDeletions().PutRear(pending);
    std::vector<std::string> during = VaultGUIDs(manager.GetBackupVaultList());
    EXPECT_FALSE(Contains(during, other));
    EXPECT_TRUE(Contains(during, configured));
    held.gate.Open();
    ASSERT_TRUE(threadtest::WaitUntil([&] { return !pending->IsActive(); }));
    manager.Think(kStart);
    EXPECT_EQ(0, manager.GetVaultDeletions().Count());

    // Deleting the configured vault closes its engine, forgets it (saved) and removes it.
    log.Clear();
    manager.DeleteBackupVault(configured.c_str());
    EXPECT_TRUE(settings->disk->blockBackupGUID.value.IsEmpty());
    EXPECT_EQ(1, log.Count("save"));
    EXPECT_EQ(nullptr, manager.GetBlockBackupManagerByGUID(configured.c_str()));
    EXPECT_FALSE(Contains(VaultGUIDs(manager.GetBackupVaultList()), configured));
    ASSERT_TRUE(threadtest::WaitUntil([&] { return !manager.GetVaultDeletions().IsActive(); }, 120000));
    EXPECT_FALSE(Contains(VaultGUIDs(manager.GetCorvaneBase()->GetBackupVaultList()), configured));
    EXPECT_EQ(0, DatabaseCopyCount(manager.GetCorvaneBase(), configured));
    EXPECT_TRUE(Contains(VaultGUIDs(manager.GetCorvaneBase()->GetBackupVaultList()), other));

    // A name that is not a plain vault name deletes nothing.
    for (const char* hostile : {"", "../x", "a/b", "a.b"}) {
        EXPECT_EQ(xInvalidFilename, ThrownCode([&] { manager.DeleteBackupVault(hostile); })) << hostile;
    }
    manager.Think(kStart);
    EXPECT_EQ(0, manager.GetVaultDeletions().Count());
    manager.Shutdown();
}

// ---------------------------------------------------------------------------------------------
// Which jobs a run, a cancel, a search and a cleanup reach (no disk needed)

namespace {

class CountingJob : public BackupJobBase {
public:
    CountingJob(BackupJobConfig* config, CallLog* log) : BackupJobBase(nullptr, config), m_Log(log) {}
    void CancelCurrentOperation() override { Add("cancel"); }
    bool IsActive() override { return false; }
    void GetActiveOperation(OperationReport*) override {}
    int GetActivityOperationID() override { return -1; }
    void Shutdown() override {}
    bool StartThreadedBackupSearch(BackupJobEvents*, int notifyParam) override
    {
        Add("search " + std::to_string(notifyParam));
        return true;
    }
    bool StartThreadedBackup() override
    {
        Add("run");
        return true;
    }
    bool StartThreadedCleanup(DeletedFileList* list) override
    {
        Add("cleanup");
        delete list;
        return true;
    }

private:
    void Add(const std::string& what) { m_Log->Add(what + " " + std::to_string(config->backupJobID.value)); }
    CallLog* m_Log;
};

class NoEvents : public BackupJobEvents {
public:
    void OnBackupFileList(BackupThreadSearchData*, DeletedFileList*, int, int, int) override {}
};

}  // namespace

TEST(BucketManagerJobRoutingTest, RunsCancelsSearchesAndCleanupsReachTheJobsNamed)
{
    CallLog log;
    bucketmanagertest::TestHost host(nullptr, &log);
    BucketConfig disk;
    for (int id : {3, 5}) {
        BackupJobConfig* config = new BackupJobConfig();
        disk.AddBackupJobConfig(config);
        config->backupJobID.value = id;
    }
    BucketManager manager(&disk, &host);
    for (BackupJobConfig* config = disk.backupJobs.BeginIteration(); config != nullptr;
         config = disk.backupJobs.NextItem(config)) {
        manager.GetBackupJobs().PutRear(new CountingJob(config, &log));
    }

    manager.RunBackup(7);
    EXPECT_TRUE(log.Lines().empty());
    manager.RunBackup(5);
    manager.RunBackup(0);
    manager.CancelBackupRestore(3);
    manager.CancelBackupRestore(0);
    EXPECT_EQ((std::vector<std::string>{"run 5", "run 3", "run 5", "cancel 3", "cancel 3", "cancel 5"}), log.Lines());
    log.Clear();

    NoEvents events;
    EXPECT_FALSE(manager.StartBackupSearch(7, &events, 11));
    EXPECT_TRUE(manager.StartBackupSearch(3, &events, 11));
    // A cleanup for a job that does not exist releases its list (ASan) and is refused.
    EXPECT_FALSE(manager.StartBackupCleanup(new DeletedFileList(42, 7)));
    EXPECT_TRUE(manager.StartBackupCleanup(new DeletedFileList(42, 5)));
    EXPECT_EQ((std::vector<std::string>{"search 11 3", "cleanup 5"}), log.Lines());
    manager.GetBackupJobs().ShutdownTasks(false);
}

// ---------------------------------------------------------------------------------------------
// End to end: a vault job configured on the disk runs on its schedule through the disk manager,
// and its backup restores byte for byte.

TEST_F(VaultSwiftTest, AConfiguredVaultJobRunsOnScheduleAndItsBackupRestoresByteForByte)
{
    FixedNow now(kStart);
    ReportScope reports;
    testutil::TempDir source;
    std::string binary;
    for (int i = 0; i < 300000; ++i) {
        binary += static_cast<char>((static_cast<unsigned>(i) * 7919u + static_cast<unsigned>(i) / 13u) & 0xFFu);
    }
    ASSERT_TRUE(testutil::WriteFile(source.Path() + "/big.bin", binary));
    ASSERT_TRUE(testutil::WriteFile(source.Path() + "/note.txt", "a short note\n"));
    mkdir((source.Path() + "/sub").c_str(), 0700);
    ASSERT_TRUE(testutil::WriteFile(source.Path() + "/sub/inner.txt", std::string(5000, 'x')));

    // The disk's vault exists and a vault job over the folder is in its settings.
    {
        BucketManager maker(settings->disk, host.get());
        maker.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
        maker.CreateBackupVault();
        maker.Shutdown();
    }
    const std::string guid = settings->disk->blockBackupGUID.value.GetString();
    ASSERT_FALSE(guid.empty());
    BackupJobConfig* job = NewVaultJob("Documents");
    job->archiveCleanupConfig.archiveDuration.value = 30;
    job->reportSummaries.value = false;
    job->scriptsEnabled.value = false;
    BackupDirectoryConfig* folder = new BackupDirectoryConfig();
    folder->directoryName.value = source.Path().c_str();
    folder->includeSubdirs.value = true;
    folder->includeType.value = ExcludeListedTypes;
    job->AddBackupDirectoryConfig(folder);
    settings->disk->AddBackupJobConfig(job);

    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(false, nullptr, nullptr, nullptr, nullptr);
    BackupJobBase* running = manager.GetBackupJobByID(job->backupJobID.value);
    ASSERT_NE(nullptr, running);
    running->SetOnlineCheckForTesting([] { return true; });
    const int64_t due = running->GetNextBackupTime();
    ASSERT_GT(due, kStart + 11);

    // The vault opens first; its uploads see the Internet.
    manager.Think(kStart + 11);
    BlockBackupManager* engine = manager.GetBlockBackupManagerByGUID(guid.c_str());
    ASSERT_NE(nullptr, engine);
    engine->GetChunkManager().SetOnlineQueriesForTesting([] { return true; }, [] { return true; });
    ASSERT_TRUE(WaitForEngineIdle(engine));

    // Nothing runs before its time; at its time the run is queued and carried out.
    FixedNow::Set(due - 1);
    manager.Think(due - 1);
    std::unique_ptr<VelmorList<BackupInfo>> backups(manager.GetBackupList(guid.c_str()));
    EXPECT_EQ(0, backups->Count());
    backups->Clear(true);
    FixedNow::Set(due);
    manager.Think(due);
    EXPECT_GT(running->GetNextBackupTime(), due);
    // The queued run may not have started yet when the wait begins: wait for its backup.
    ASSERT_TRUE(threadtest::WaitUntil(
        [&] {
            if (engine->IsActive()) {
                return false;
            }
            // The list is read only while the engine is idle, as a caller of the manager would.
            std::unique_ptr<VelmorList<BackupInfo>> listed(manager.GetBackupList(guid.c_str()));
            const bool stored = listed->Count() > 0;
            listed->Clear(true);
            return stored;
        },
        300000))
        << reports.Text();
    backups.reset(manager.GetBackupList(guid.c_str()));
    ASSERT_EQ(1, backups->Count()) << reports.Text();
    const int backupID = backups->GetFirst()->backupID;
    backups->Clear(true);

    testutil::TempDir target;
    const std::string restored = target.Path() + "/restored";
    RestoreFileList* list = new RestoreFileList();
    list->AddRestoreFile(source.Path().c_str(), restored.c_str(), true, false, backupID, true, 0, nullptr, false, 0);
    manager.StartBlockBackupRestore(guid.c_str(), list);
    ASSERT_TRUE(threadtest::WaitUntil(
        [&] {
            OperationReport pending;
            engine->GetPendingOperations(&pending);
            return pending.BeginIteration() == nullptr && !engine->IsActive();
        },
        300000));
    for (const char* name : {"big.bin", "note.txt", "sub/inner.txt"}) {
        std::string original = testutil::ReadFile(source.Path() + "/" + name);
        EXPECT_TRUE(testutil::ReadFile(restored + "/" + name) == original) << name;
        EXPECT_FALSE(original.empty()) << name;
    }
    manager.Shutdown();
}
