// The disk manager's parts that need no storage service: the disk class of each layout, the
// change channel's name, the job queries, the vault engines Think keeps or closes, and the
// drive-job references that hold its take-down back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "BackupJobBase.h"
#include "BlockBackupManager.h"
#include "BucketManagerTestSupport.h"
#include "CorvaneBindings.h"
#include "CorvaneCompat.h"
#include "CorvaneLegacy.h"
#include "MemoryStorageRequest.h"
#include "VelmorTime.h"

namespace {

using bucketmanagertest::CallLog;
using bucketmanagertest::ScheduledJob;
using bucketmanagertest::TestHost;
using bucketmanagertest::ThrownCode;

// Covers the five layouts that have a class. A dynamic_cast also accepts a subclass, so this pins
// what each disk object can be used as, not its exact type.
TEST(BucketManagerDiskClassTest, EachLayoutHasItsClass)
{
    struct Case {
        BucketType type;
        std::function<bool(CorvaneBase*)> isExpectedClass;
    };
    const std::vector<Case> cases = {
        {BucketTypeCompatible, [](CorvaneBase* d) { return dynamic_cast<CorvaneCompat*>(d) != nullptr; }},
        {BucketTypeV1, [](CorvaneBase* d) { return dynamic_cast<CorvaneLegacy*>(d) != nullptr; }},
        {BucketTypeV2S3, [](CorvaneBase* d) { return dynamic_cast<CorvaneAdvS3*>(d) != nullptr; }},
        {BucketTypeV2LS, [](CorvaneBase* d) { return dynamic_cast<CorvaneAdvLS*>(d) != nullptr; }},
        {BucketTypeV2GS3, [](CorvaneBase* d) { return dynamic_cast<CorvaneAdvGS3*>(d) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // The caller owns the new object. Had the factory returned null, the cast below would give
        // null as well and the case would fail rather than crash.
        std::unique_ptr<CorvaneBase> disk(BucketManager::NewDiskObject(c.type));
        EXPECT_TRUE(c.isExpectedClass(disk.get()));
    }
    std::string message;
    // The value 5 stands for a type without a class. The delete runs only if the factory wrongly
    // returns an object, in which case ThrownCode gives 0. This call also fills the message
    // checked next, so it has to come first.
    EXPECT_EQ(xAssertFailed, ThrownCode([] { delete BucketManager::NewDiskObject(static_cast<BucketType>(5)); },
                                        &message));
    EXPECT_EQ("Invalid online disk type", message);
}

TEST(BucketManagerChannelTest, TheChannelNameDependsOnlyOnBucketNameAndAccessKey)
{
    struct Case {
        const char* bucketName;
        const char* accessKey;
        const char* expected;
    };
    // The expected names are literals, so a change to the derivation fails here even if both ways
    // of asking for the name still agree with each other.
    const std::vector<Case> cases = {
        {"cv2-0123456789abcdef0123456789abcdef-us/3-Docs", "AKIAEXAMPLE", "fchg-f5ff9b796c863fb762edb62a1ec9255a"},
        {"lscv2-us-Photos", "AUTH_tester", "fchg-742f36ed1386a835068b84d9627dfbfe"},
    };
    for (const Case& c : cases) {
        // Two clients of the disk: different ids, cache folders and computers.
        GlobalConfig first;
        GlobalConfig second;
        first.computerName.value = "one";
        second.computerName.value = "two";
        for (GlobalConfig* global : {&first, &second}) {
            BucketConfig* disk = new BucketConfig;
            disk->bucketName.value = c.bucketName;
            disk->accessKey.value = c.accessKey;
            global->AddBucketConfig(disk);
        }
        CallLog log;
        TestHost host(&first, &log);
        BucketManager manager(first.GetBucketConfigByBucketName(c.bucketName), &host);
        // The first client asks through a disk manager, the second through the static function
        // with nothing but its settings. Both must get the same name although their computer names
        // differ.
        EXPECT_EQ(c.expected, std::string(manager.GetFileChangesChannelName().GetString()));
        EXPECT_EQ(c.expected,
                  std::string(BucketManager::GetFileChangesChannelName(second.GetBucketConfigByBucketName(c.bucketName))
                                  .GetString()));
    }
}

// Puts jobs straight into the disk manager's list without starting the disk, so the queries see
// exactly the schedules and flags a test sets.
class BucketManagerJobQueryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disk = new BucketConfig;
        disk->bucketName.value = "jobs";
        global.AddBucketConfig(disk);
        host = std::make_unique<TestHost>(&global, &log);
        manager = std::make_unique<BucketManager>(disk, host.get());
    }
    // The disk manager holds pointers to the host and the settings, so it goes while both still
    // exist.
    void TearDown() override { manager.reset(); }

    // A next time of 0 makes a job without a schedule. The same settings object goes to the disk's
    // configuration and to the job, so a flag changed through either is seen by both.
    void AddJob(const char* name, int64_t next, bool enabled = true)
    {
        BackupJobConfig* config = new BackupJobConfig;
        config->jobName.value = name;
        config->enabled.value = enabled;
        disk->AddBackupJobConfig(config);
        manager->GetBackupJobs().PutRear(new ScheduledJob(config, next));
    }

    GlobalConfig global;
    BucketConfig* disk = nullptr;
    CallLog log;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<BucketManager> manager;
};

// A true result means that no job is scheduled. The first call meets an empty list, the second two
// jobs whose next time is 0; the odd starting values show that neither call wrote to the outputs.
TEST_F(BucketManagerJobQueryTest, NoScheduledJobLeavesTheOutputsAlone)
{
    long time = 77;
    CStr name("untouched");
    EXPECT_TRUE(manager->GetNextBackupJobInfo(&time, name));
    AddJob("manual", 0);
    AddJob("disabled", 0, false);
    EXPECT_TRUE(manager->GetNextBackupJobInfo(&time, name));
    EXPECT_EQ(77, time);
    EXPECT_EQ(std::string("untouched"), name.GetString());
}

// The order of the jobs rules out simpler choices: the first scheduled one is "later", the last is
// "latest", and a plain minimum would pick a manual job with 0. Going through the list, 1800000500
// gives way to 1800000300, and 1800000900 does not replace it. False means a job was found.
TEST_F(BucketManagerJobQueryTest, TheEarliestScheduledJobIsChosen)
{
    AddJob("manual", 0);
    AddJob("later", 1800000500);
    AddJob("earliest", 1800000300);
    AddJob("also manual", 0);
    AddJob("latest", 1800000900);
    long time = 0;
    CStr name;
    EXPECT_FALSE(manager->GetNextBackupJobInfo(&time, name));
    EXPECT_EQ(1800000300, time);
    EXPECT_EQ(std::string("earliest"), name.GetString());
    // The time may be left out.
    CStr onlyName;
    EXPECT_FALSE(manager->GetNextBackupJobInfo(nullptr, onlyName));
    EXPECT_EQ(std::string("earliest"), onlyName.GetString());
}

// An empty list counts as all enabled, while a single disabled job is enough to make the answer
// false.
TEST_F(BucketManagerJobQueryTest, EnableAllBackups)
{
    EXPECT_TRUE(manager->IsAllBackupsEnabled());
    AddJob("one", 0, true);
    AddJob("two", 0, false);
    EXPECT_FALSE(manager->IsAllBackupsEnabled());
    manager->EnableAllBackups(true);
    EXPECT_TRUE(manager->IsAllBackupsEnabled());
    manager->EnableAllBackups(false);
    EXPECT_FALSE(manager->IsAllBackupsEnabled());
    // Job "one" began enabled, so a false flag here shows that switching off reached the disk's
    // settings. The query above would be false with just one job disabled.
    EXPECT_FALSE(disk->backupJobs.GetFirst()->enabled.value);
}

// ---------------------------------------------------------------------------------------------
// Vault engines in Think

class FixedClock {
public:
    explicit FixedClock(int64_t now)
    {
        // The time is set before the function is installed, so no caller can read a value left by
        // an earlier test.
        s_Now = now;
        m_Previous = SetNowFunctionForTesting(&FixedClock::Value);
    }
    ~FixedClock() { SetNowFunctionForTesting(m_Previous); }
    static int64_t Value() { return s_Now.load(); }
    // Static because the installed function has no object to read from, and atomic because other
    // threads may ask for the time while a test moves it.
    static inline std::atomic<int64_t> s_Now{0};

private:
    NowFunction m_Previous;
};

// Runs real vault engines against a disk on an in-memory store, in the list of a disk manager that
// is never started. The tests call Think themselves and so decide when engines are looked at.
class BucketManagerVaultEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vaultDisk = std::make_unique<disktest::AdvTestDisk>(&store);
        vaultDisk->SetServerOptionReaderForTesting([](const char* name, const char* defaultValue) {
            return std::string(name) == "chunkvalidation" ? CStr("0") : CStr(defaultValue);
        });
        vaultDisk->Global().configGUID.value = "cfg-this";
        vaultDisk->Configure(folder.Path());
        ASSERT_EQ(0, mkdir((folder.Path() + "/advbucket").c_str(), 0700));

        disk = new BucketConfig;
        disk->bucketName.value = "vaults";
        global.AddBucketConfig(disk);
        host = std::make_unique<TestHost>(&global, &log);
        manager = std::make_unique<BucketManager>(disk, host.get());
    }
    void TearDown() override
    {
        // The engines use the vault disk: they go first.
        manager.reset();
        vaultDisk.reset();
    }

    // The engine joins the list before it is opened, so a failed opening leaves it there for Think
    // to remove. The exception is swallowed; callers see the failure in GetOpenProgress. The list
    // owns the engine, so the returned pointer is no good once Think has dropped it.
    BlockBackupManager* OpenEngine(const char* guid, OpenBackupMode mode)
    {
        BlockBackupManager* engine = new BlockBackupManager();
        manager->GetVaultEngines().PutRear(engine);
        ThrownCode([&] { engine->OpenBackup(vaultDisk.get(), guid, mode); });
        return engine;
    }
    bool IsOpen(const char* guid) { return manager->GetBlockBackupManagerByGUID(guid) != nullptr; }

    testutil::TempDir folder;
    MemoryStorageRequest store;
    std::unique_ptr<disktest::AdvTestDisk> vaultDisk;
    GlobalConfig global;
    BucketConfig* disk = nullptr;
    CallLog log;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<BucketManager> manager;
};

// An engine for another vault may stay idle for 1200 seconds and closes after that, while the one
// named by blockBackupGUID stays. The clock and the time given to Think are moved together.
TEST_F(BucketManagerVaultEngineTest, AnIdleForeignEngineClosesAndTheConfiguredOneStays)
{
    const int64_t start = 1800000000;
    FixedClock clock(start);
    const char* configured = "aaaaaaaa000000000000000000000001";
    const char* foreign = "bbbbbbbb000000000000000000000002";
    disk->blockBackupGUID.value = configured;
    OpenEngine(configured, OpenBackupCreate);
    OpenEngine(foreign, OpenBackupCreate);
    // An engine whose opening failed (no such vault) goes at the next Think.
    BlockBackupManager* failed = OpenEngine("cccccccc000000000000000000000003", OpenBackupCheckOwner);
    ASSERT_EQ(-1, failed->GetOpenProgress());
    // Opening may leave work running, and an active engine could change the outcome, so each wait
    // lets the engines come to rest before Think judges them.
    ASSERT_TRUE(threadtest::WaitUntil([&] { return !manager->GetVaultEngines().IsActive(); }));

    manager->Think(static_cast<long>(start));
    // Three engines were listed and the failed one is gone, so its pointer must not be used from
    // here on.
    EXPECT_EQ(2, manager->GetVaultEngines().Count());
    EXPECT_TRUE(IsOpen(configured));
    EXPECT_TRUE(IsOpen(foreign));

    FixedClock::s_Now = start + 1200;
    ASSERT_TRUE(threadtest::WaitUntil([&] { return !manager->GetVaultEngines().IsActive(); }));
    manager->Think(static_cast<long>(start + 1200));
    // Exactly 1200 seconds is still within the limit. This lookup does not count as use, or the
    // engine would outlive the next Think one second later.
    EXPECT_TRUE(IsOpen(foreign));

    FixedClock::s_Now = start + 1201;
    manager->Think(static_cast<long>(start + 1201));
    EXPECT_FALSE(IsOpen(foreign));
    EXPECT_TRUE(IsOpen(configured));
    EXPECT_EQ(1, manager->GetVaultEngines().Count());
}

// ---------------------------------------------------------------------------------------------
// Drive jobs

TEST(BucketManagerDriveJobTest, ADriveJobHoldsTheTakeDownBackUntilItEnds)
{
    GlobalConfig global;
    BucketConfig* disk = new BucketConfig;
    disk->bucketName.value = "drive";
    global.AddBucketConfig(disk);
    CallLog log;
    TestHost host(&global, &log);
    // Without a mount setting there is nothing to map, and unmapping nothing is harmless.
    auto manager = std::make_unique<BucketManager>(disk, &host);
    EXPECT_FALSE(manager->IsDriveEnabled());
    EXPECT_FALSE(manager->MapDrive());
    manager->UnmapDrive();

    // A wait of 0 just asks: true with no job outstanding, false once the reference below is held.
    EXPECT_TRUE(manager->WaitForDriveJobs(0));
    // Held by pointer so that the thread can give it up at a moment of its choosing.
    auto reference = std::make_unique<BucketManager::DriveJobReference>(manager.get());
    EXPECT_EQ(1, manager->GetDriveJobCount());
    EXPECT_FALSE(manager->WaitForDriveJobs(0));

    // Deleting the disk manager waits for the job's end.
    std::atomic<bool> ended{false};
    std::thread job([&] {
        // The job ends only once the deletion is under way.
        while (!log.Count("deleting")) {
            std::this_thread::yield();
        }
        // Set before the reference is released. The deletion cannot finish until the release, so
        // the flag must be true by then; the other way round, the check could run before the flag
        // was set.
        ended = true;
        reference.reset();
    });
    // Logged just before the deletion, so the release may come slightly ahead of the wait. The
    // check holds in either case.
    log.Add("deleting");
    manager.reset();
    EXPECT_TRUE(ended.load());
    job.join();
}

}  // namespace
