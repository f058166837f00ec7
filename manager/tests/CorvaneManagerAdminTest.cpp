// The online-disk administration of the service manager against real surroundings: 2.0 disks in
// shared buckets and compatible disks on the local Swift peer, the account service as a fake.
// Password checks and changes through scratch disk objects, disk creation and its refusals, the
// disk list of a storage account (shared buckets, disks being deleted), and disks added to and
// removed from a running engine.
#include "ManagerTestSupport.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "BucketNames.h"
#include "FoundBucketInfo.h"
#include "DeleteBucketTask.h"
#include "ManagerTask.h"
#include "SyncUtil.h"
#include "OperationReport.h"
#include "VelmorSecurityUtil.h"

using namespace managertest;

namespace {

CVException Failure(const std::function<void()>& call)
{
    try {
        call();
    } catch (CVException& e) {
        return e;
    }
    ADD_FAILURE() << "no CVException";
    return CVException(xFailed);
}

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

struct ListDeleter {
    void operator()(VelmorList<FoundBucketInfo, VNullMutex>* list) const
    {
        VelmorList<FoundBucketInfo, VNullMutex>* owned = list;
        DeleteBucketList(owned);
    }
};
typedef std::unique_ptr<VelmorList<FoundBucketInfo, VNullMutex>, ListDeleter> BucketList;

std::vector<std::string> NamesIn(VelmorList<FoundBucketInfo, VNullMutex>* list, const std::string& prefix)
{
    std::vector<std::string> names;
    for (FoundBucketInfo* item = list->GetFirst(); item != nullptr; item = item->m_Next[0]) {
        std::string name = static_cast<const char*>(item->fileName);
        if (name.rfind(prefix, 0) == 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A disk deletion in progress, as the disk listings see it.
class DeletingTask : public ManagerTask, public BucketDeletingTask {
public:
    explicit DeletingTask(const std::string& name) : m_Name(name.c_str()) {}
    void CancelCurrentOperation() override {}
    bool IsActive() override { return active; }
    void GetActiveOperation(OperationReport*) override {}
    int GetActivityOperationID() override { return 0; }
    void Shutdown() override { active = false; }
    int GetTaskType() override { return kManagerTaskDeleteBucket; }
    CStr GetDeletedBucketName() override { return m_Name; }
    bool active = true;

private:
    CStr m_Name;
};

class AdminTest : public ManagerTest {
protected:
    // Gives the 2.0 disk `name` (in a shared bucket) its key object with this password.
    void MakeKeyedDisk(const std::string& name, const char* password)
    {
        try {
            ASSERT_TRUE(manager->ChangeBucketPasswordOnDisconnected(Peer().s3AccessKey.c_str(),
                                                                    Peer().s3SecretKey.c_str(), name.c_str(), "",
                                                                    password, true, nullptr, nullptr));
        } catch (CVException& e) {
            FAIL() << "no key object for " << name << ": " << e.code << " "
                   << FormatExceptionDetailed(ExceptionError, &e, "").GetString();
        }
    }

    // Settings of a 2.0 disk named `name` on the peer's storage account (the caller owns them).
    BucketConfig* AdvDisk(const std::string& name, const char* password)
    {
        BucketConfig* disk = DiskConfig(name);
        disk->encryptionKey.value = password;
        disk->asyncOperations.value = false;
        return disk;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Passwords

TEST_F(AdminTest, PasswordChecksOpenTheDiskOnlyWithItsPassword)
{
    MakeManager();
    std::unique_ptr<BucketConfig> unsettled(DiskConfig("whatever"));
    // Without settings nothing is checked.
    EXPECT_EQ(CStr("globalConfig"), Failure([&] { manager->CheckBucketPassword(unsettled.get(), "x"); }).errorDetails);
    manager->SetConfig(Settings({}));

    // The compatible and 1.0 layouts have no key object: any password is right, no storage is
    // asked (neither bucket exists).
    std::unique_ptr<BucketConfig> compatible(DiskConfig(corvane_test::SwiftPeer::UniqueName("adm-none")));
    EXPECT_TRUE(manager->CheckBucketPassword(compatible.get(), "anything"));
    std::unique_ptr<BucketConfig> legacy(DiskConfig("0123456789abcdef0123456789abcdef-Old Disk"));
    ASSERT_EQ(BucketTypeV1, GetBucketTypeFromName(legacy->bucketName.value, legacy->accessKey.value,
                                                  BucketAccountOwnS3));
    EXPECT_TRUE(manager->CheckBucketPassword(legacy.get(), "anything"));

    // A 2.0 disk: its key object decides, and the caller's settings stay as they were.
    std::string disk = NewSharedBucket() + "/Docs";
    MakeKeyedDisk(disk, "right");
    std::unique_ptr<BucketConfig> adv(AdvDisk(disk, "kept"));
    EXPECT_TRUE(manager->CheckBucketPassword(adv.get(), "right"));
    EXPECT_FALSE(manager->CheckBucketPassword(adv.get(), "wrong"));
    EXPECT_FALSE(manager->CheckBucketPassword(adv.get(), ""));
    EXPECT_EQ(CStr("kept"), adv->encryptionKey.value);
    // The scratch disks live in their own cache folder, never in the running disks' one.
    EXPECT_TRUE(Exists(home.Path() + "/cache/temp"));

    // Other failures are no answer: a 2.0 disk whose storage account is unknown.
    std::unique_ptr<BucketConfig> stranger(AdvDisk(disk, "right"));
    stranger->accessKey.value = "UNKNOWNKEY";
    EXPECT_NE(0, Failure([&] { manager->CheckBucketPassword(stranger.get(), "right"); }).code);
}

TEST_F(AdminTest, ADisconnectedDiskChangesItsPasswordOnlyWithTheOldOne)
{
    MakeManager();
    manager->SetConfig(Settings({}));
    std::string disk = NewSharedBucket() + "/Archive";
    MakeKeyedDisk(disk, "first");
    const char* access = Peer().s3AccessKey.c_str();
    const char* secret = Peer().s3SecretKey.c_str();

    EXPECT_FALSE(manager->ChangeBucketPasswordOnDisconnected(access, secret, disk.c_str(), "wrong", "second", true,
                                                             nullptr, nullptr));
    VelmorArray<CStr, VNullMutex> legacyKeys(true, 2, 2);
    legacyKeys.Append(new CStr("old-key"));
    EXPECT_TRUE(manager->ChangeBucketPasswordOnDisconnected(access, secret, disk.c_str(), "first", "second", true,
                                                            &legacyKeys, nullptr));
    std::unique_ptr<BucketConfig> adv(AdvDisk(disk, ""));
    EXPECT_TRUE(manager->CheckBucketPassword(adv.get(), "second"));
    EXPECT_FALSE(manager->CheckBucketPassword(adv.get(), "first"));

    // Only a 2.0 disk on S3 can be re-keyed this way.
    std::string compatible = NewBucket("adm-compat");
    EXPECT_EQ(CStr("bt == btAdv"), Failure([&] {
                                       manager->ChangeBucketPasswordOnDisconnected(access, secret, compatible.c_str(),
                                                                                   "", "x", true, nullptr, nullptr);
                                   }).errorDetails);
}

TEST_F(AdminTest, ARunningDiskChangesItsPasswordThroughTheManager)
{
    MakeManager();
    std::string name = NewSharedBucket() + "/Live";
    GlobalConfig* config = Settings({});
    config->AddBucketConfig(AdvDisk(name, ""));
    int id = config->buckets.GetFirst()->bucketID.value;
    manager->SetConfig(config);
    manager->Startup();
    ASSERT_EQ((std::vector<std::string>{name}), RunningBuckets());

    EXPECT_TRUE(manager->ChangeBucketPassword(id, "", "first", true, nullptr));
    EXPECT_FALSE(manager->ChangeBucketPassword(id, "wrong", "second", true, nullptr));
    EXPECT_TRUE(manager->ChangeBucketPassword(id, "first", "second", true, nullptr));
    std::unique_ptr<BucketConfig> probe(AdvDisk(name, ""));
    EXPECT_TRUE(manager->CheckBucketPassword(probe.get(), "second"));
    // A disk that does not run cannot be re-keyed here.
    EXPECT_EQ(CStr("bucket"), Failure([&] { manager->ChangeBucketPassword(id + 100, "a", "b", true, nullptr); })
                                  .errorDetails);
}

// ---------------------------------------------------------------------------------------------
// Creating and deleting disks

TEST_F(AdminTest, CreatingADiskRefusesWhatItCannotDo)
{
    MakeManager();
    EXPECT_EQ(CStr("globalConfig"), Failure([&] {
                                        manager->CreateBucket(BucketTypeCompatible, BucketAccountOwnS3, "x",
                                                              BucketLocationUS, "AK");
                                    }).errorDetails);
    manager->SetConfig(Settings({}));
    struct Case {
        int accountType;
        const char* accessKey;
        CVExceptionCode code;
        const char* text;
    };
    const Case cases[] = {
        {5, "AK", xFailed, "Unsupported account type"},
        {BucketAccountUnknown, "AK", xFailed, "Unsupported account type"},
        {-1, "AK", xFailed, "Unsupported account type"},
        {BucketAccountOwnS3, nullptr, xAssertFailed, "accessKey"},
        {BucketAccountOwnS3, "", xAssertFailed, "accessKey"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accountType);
        CVException e = Failure([&] {
            delete manager->CreateBucket(BucketTypeCompatible, static_cast<BucketAccountType>(c.accountType), "x",
                                         BucketLocationUS, c.accessKey);
        });
        EXPECT_EQ(c.code, e.code);
        EXPECT_EQ(CStr(c.text), e.errorDetails);
    }
    // Nothing was asked of the account service.
    EXPECT_TRUE(RequestPaths("/managebucket.ashx").empty());
}

TEST_F(AdminTest, AStorageAccountDiskIsCreatedInItsBucketAndLocation)
{
    MakeManager();
    manager->SetConfig(Settings({}));
    std::string name = corvane_test::SwiftPeer::UniqueName("adm-new");
    std::unique_ptr<BucketConfig> made(
        manager->CreateBucket(BucketTypeCompatible, BucketAccountOwnS3, name.c_str(), BucketLocationUS,
                              Peer().s3AccessKey.c_str()));
    peerS3.RemoveAtClose(name);
    ASSERT_NE(nullptr, made);
    S3Request raw;
    peerS3.Configure(raw);
    corvane_test::SwiftS3Session::EnsureListed(raw, name);
    EXPECT_EQ(CStr(name.c_str()), made->bucketName.value);
    EXPECT_EQ(BucketAccountOwnS3, made->accountType.Get());
    EXPECT_EQ(CStr(Peer().s3AccessKey.c_str()), made->accessKey.value);
    // The bucket exists: the account's list of disks shows it.
    BucketList list(manager->GetBucketList());
    EXPECT_EQ((std::vector<std::string>{name}), NamesIn(list.get(), name));
}

TEST_F(AdminTest, AServiceDiskIsCreatedAndDeletedByTheAccountService)
{
    MakeManager();
    GlobalConfig* config = Settings({});
    config->loginTicket.value = "T+1";
    manager->SetConfig(config);
    fake.SetRoutes("[" +
                   Route("/managebucket.ashx?request=createbucket&loginticket=T%2b1&bucketname=Photos&buckettype=loftstore"
                               "&location=eu",
                         "<Bucket><BucketName>lscv2-eu-Photos</BucketName><AccessKey>LSKEY</AccessKey><SecretKey>"
                         "LSSECRET</SecretKey><AccountType>loftstore</AccountType></Bucket>") +
                   ", " + Route("/managebucket.ashx?request=deletebucket&loginticket=T%2b1&bucketname=lscv2-eu-Photos", "<Success/>") + "]");
    std::unique_ptr<BucketConfig> made;
    try {
        made.reset(
            manager->CreateBucket(BucketTypeCompatible, BucketAccountLoftstore, "Photos", BucketLocationEU, nullptr));
    } catch (CVException& e) {
        FAIL() << FormatExceptionDetailed(ExceptionError, &e, "").GetString();
    }
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(CStr("lscv2-eu-Photos"), made->bucketName.value);
    EXPECT_EQ(BucketAccountLoftstore, made->accountType.Get());
    EXPECT_EQ(1u, RequestPaths("/managebucket.ashx?request=createbucket").size());

    manager->DeleteBucket(BucketAccountLoftstore, "lscv2-eu-Photos", nullptr);
    EXPECT_EQ(1u, RequestPaths("/managebucket.ashx?request=deletebucket").size());

    // A disk of a kind this client does not know is refused, not handed on half-made.
    fake.SetRoutes("[" +
                   Route("/managebucket.ashx",
                         "<Bucket><BucketName>b</BucketName><AccessKey>A</AccessKey><SecretKey>S</SecretKey>"
                         "<AccountType>tape</AccountType></Bucket>") +
                   "]");
    EXPECT_EQ(xFailed, Failure([&] {
                           delete manager->CreateBucket(BucketTypeCompatible, BucketAccountLoftstore, "b",
                                                        BucketLocationUS, nullptr);
                       }).code);
    // The service's refusal of a deletion is passed on.
    fake.SetRoutes("[" + Route("/managebucket.ashx", "gone", 404) + "]");
    EXPECT_NE(0, Failure([&] { manager->DeleteBucket(BucketAccountLoftstore, "x", nullptr); }).code);
    EXPECT_EQ(CStr("Unsupported account type"),
              Failure([&] { manager->DeleteBucket(static_cast<BucketAccountType>(9), "x", "AK"); }).errorDetails);
    EXPECT_EQ(CStr("accessKey"), Failure([&] { manager->DeleteBucket(BucketAccountOwnS3, "x", ""); }).errorDetails);
}

// ---------------------------------------------------------------------------------------------
// The disk list of a storage account

TEST_F(AdminTest, ASharedBucketListsOneDiskPerPrefixAndDisksBeingDeletedAreHidden)
{
    MakeManager();
    manager->SetConfig(Settings({}));
    std::string shared = NewSharedBucket();
    MakeKeyedDisk(shared + "/Music", "a");
    MakeKeyedDisk(shared + "/Videos", "b");

    // A storage account whose bucket cannot be listed gives no disks at all; on a busy machine
    // the store's answer can be late, so each listing is taken again (bounded) when it is empty.
    auto listing = [&]() {
        BucketList taken(manager->GetBucketList());
        for (int attempt = 0; attempt < 5 && NamesIn(taken.get(), shared).empty(); ++attempt) {
            taken.reset(manager->GetBucketList());
        }
        return taken;
    };
    BucketList list = listing();
    EXPECT_EQ((std::vector<std::string>{shared + "/Music", shared + "/Videos"}), NamesIn(list.get(), shared));
    for (FoundBucketInfo* item = list->GetFirst(); item != nullptr; item = item->m_Next[0]) {
        if (std::string(item->fileName).rfind(shared, 0) == 0) {
            EXPECT_EQ(BucketTypeV2S3, item->type);
            EXPECT_EQ(BucketAccountOwnS3, item->accountType);
        }
    }

    // While a deletion task deletes one of them, it is not listed; once the task ended it is.
    DeletingTask* deleting = new DeletingTask(shared + "/Music");
    manager->GetManagerTasks()->PutRear(deleting);
    list = listing();
    EXPECT_EQ((std::vector<std::string>{shared + "/Videos"}), NamesIn(list.get(), shared));
    deleting->active = false;
    list = listing();
    EXPECT_EQ((std::vector<std::string>{shared + "/Music", shared + "/Videos"}), NamesIn(list.get(), shared));
}

// ---------------------------------------------------------------------------------------------
// Disks and jobs of the running engine

TEST_F(AdminTest, ADiskAddedToARunningEngineStartsAndLeavesAgainWhenRemoved)
{
    std::string first = NewBucket("adm-run");
    std::string added = NewBucket("adm-add");
    MakeManager();
    manager->SetConfig(Settings({first}));
    manager->Startup();
    events.Clear();

    int id = manager->AddBucket(DiskConfig(added));
    EXPECT_EQ((std::vector<std::string>{first, added}), RunningBuckets());
    EXPECT_NE(nullptr, manager->GetActiveSettings()->GetBucketConfigByID(id));
    EXPECT_EQ((std::vector<std::string>{"config"}), events.Events("config"));

    manager->RemoveBucket(id);
    EXPECT_EQ((std::vector<std::string>{first}), RunningBuckets());
    EXPECT_EQ(nullptr, manager->GetActiveSettings()->GetBucketConfigByID(id));
    EXPECT_EQ(2u, events.Events("config").size());

    // An id no disk runs under still removes its settings and reports the change.
    GlobalConfig* active = manager->GetActiveSettings();
    BucketConfig* idle = DiskConfig("adm-idle");
    {
        VAutoMutex lock(manager->GetManagerMutex());
        active->AddBucketConfig(idle);
    }
    int idleID = idle->bucketID.value;
    manager->RemoveBucket(idleID);
    EXPECT_EQ(nullptr, manager->GetActiveSettings()->GetBucketConfigByID(idleID));
    EXPECT_EQ(3u, events.Events("config").size());
    EXPECT_TRUE(events.HasDebugLine("RemoveBucket() failed; bucketID=" + std::to_string(idleID) +
                                    " not found among 1 online disks."));
}

TEST_F(AdminTest, ADiskThatCannotStartDoesNotStayInTheSettings)
{
    std::string first = NewBucket("adm-ok");
    MakeManager();
    manager->SetConfig(Settings({first}));
    manager->Startup();
    events.Clear();
    int before = manager->GetActiveSettings()->buckets.Count();

    BucketConfig* broken = DiskConfig(corvane_test::SwiftPeer::UniqueName("adm-nokey"));
    broken->accessKey.value = "UNKNOWNKEY";
    EXPECT_NE(0, Failure([&] { manager->AddBucket(broken); }).code);
    EXPECT_EQ(before, manager->GetActiveSettings()->buckets.Count());
    EXPECT_EQ((std::vector<std::string>{first}), RunningBuckets());
    EXPECT_TRUE(events.Events("config").empty());
}

TEST_F(AdminTest, JobAndVaultOperationsNeedSettingsAndARunningDisk)
{
    MakeManager();
    EXPECT_EQ(CStr("globalConfig"), Failure([&] { manager->RemoveBucket(1); }).errorDetails);
    EXPECT_EQ(CStr("globalConfig"), Failure([&] { manager->RemoveBackupJob(1, 1); }).errorDetails);
    EXPECT_EQ(CStr("globalConfig"), Failure([&] { manager->CreateBackupVault(1); }).errorDetails);
    EXPECT_EQ(CStr("globalConfig"),
              Failure([&] { manager->AddBackupJob(1, new BackupJobConfig()); }).errorDetails);
    manager->SetConfig(Settings({}));
    EXPECT_EQ(CStr("bucket"), Failure([&] { manager->AddBackupJob(1, new BackupJobConfig()); }).errorDetails);
    // Without a running disk these do nothing.
    manager->RemoveBackupJob(1, 1);
    manager->CreateBackupVault(1);
    manager->DeleteBackupVault(1, "GUID");
}

TEST_F(AdminTest, OperationsOfOtherPlatformsAnswerAsUnsupported)
{
    MakeManager();
    EXPECT_EQ(0, manager->GetAvailableDrives());
    EXPECT_EQ(xNotSupported, Failure([&] { manager->NetAddConnection("p", "u", "w"); }).code);
    EXPECT_EQ(xNotSupported, Failure([&] { manager->NetCancelConnection("p"); }).code);
    EXPECT_EQ(xNotSupported, Failure([&] { manager->ImpersonateNetworkUser("u", "w"); }).code);
    EXPECT_EQ(xNotSupported, Failure([&] { manager->RevertNetworkUserToSelf(); }).code);
    EXPECT_TRUE(manager->UpdateSubAccount("x"));
    EXPECT_FALSE(manager->IsSubAccountPasswordUpdatable());
    EXPECT_TRUE(manager->CheckAmazonS3Credentials(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str()));
    EXPECT_FALSE(manager->CheckAmazonS3Credentials(Peer().s3AccessKey.c_str(), "not the secret"));
}

// ---------------------------------------------------------------------------------------------
// Deleting and converting disks of a storage account

TEST_F(AdminTest, DeletingAStorageAccountDiskRunsAsATaskThatHidesTheDisk)
{
    MakeManager();
    manager->SetConfig(Settings({}));
    std::string doomed = NewBucket("adm-doomed");
    manager->DeleteBucket(BucketAccountOwnS3, doomed.c_str(), Peer().s3AccessKey.c_str());
    DeleteBucketTask* task = nullptr;
    {
        VPolicyLock<VelmorList<ManagerTask, VFastMutex, 0>> lock(*manager->GetManagerTasks());
        for (ManagerTask* item = manager->GetManagerTasks()->GetFirst(); item != nullptr; item = item->m_Next[0]) {
            task = dynamic_cast<DeleteBucketTask*>(item);
        }
    }
    ASSERT_NE(nullptr, task);
    EXPECT_EQ(CStr(doomed.c_str()), task->GetBucketName());
    // The task ends on the engine's shut-down at the latest; the peer session removes what is left.
    manager->Shutdown();
}

TEST_F(AdminTest, AnUpgradeWhoseTaskCannotStartLeavesTheOldDiskRunningAgain)
{
    // A compatible disk cannot be converted: the task refuses to start after the new disk was
    // made and keyed and the old one taken out of the engine.
    std::string old = NewBucket("adm-old");
    MakeManager();
    manager->SetConfig(Settings({old}));
    manager->Startup();
    int oldID = manager->GetActiveSettings()->buckets.GetFirst()->bucketID.value;
    // The full 2.0 name, as the monitor passes it: in the shared bucket of the storage account.
    std::string name = static_cast<const char*>(GetBucketNameForType(
        corvane_test::SwiftPeer::UniqueName("Upgraded").c_str(), Peer().s3AccessKey.c_str(), BucketTypeV2S3,
        BucketLocationUS, BucketAccountOwnS3));
    events.Clear();

    EXPECT_EQ(xAssertFailed, Failure([&] { manager->UpgradeBucket(oldID, name.c_str(), true, "pw", true, false); }).code);
    EXPECT_EQ((std::vector<std::string>{old}), RunningBuckets());
    GlobalConfig* active = manager->GetActiveSettings();
    ASSERT_EQ(1, active->buckets.Count());
    EXPECT_NE(oldID, active->buckets.GetFirst()->bucketID.value);
    EXPECT_EQ(CStr(old.c_str()), active->buckets.GetFirst()->bucketName.value);
    EXPECT_FALSE(events.Events("config").empty());
    // The new disk was made and keyed with the password asked for.
    std::unique_ptr<BucketConfig> made(AdvDisk(name, ""));
    EXPECT_TRUE(manager->CheckBucketPassword(made.get(), "pw"));

    // A disk id that does not run converts nothing.
    manager->UpgradeBucket(oldID + 1000, name.c_str(), true, "pw", true, false);
    EXPECT_EQ((std::vector<std::string>{old}), RunningBuckets());
}

TEST_F(AdminTest, RemovingARunningDiskDeletesTheStateDatabasesOfItsSyncFolders)
{
    // The disks run without folder sync work (the empty sync manager); only the housekeeping of
    // the removal is looked at.
    BucketManager::SetSyncManagerFactory(
        [](BucketManager*, CorvaneBase*, BucketManagerHost*) -> ISyncManager* { return nullptr; });
    std::string bucket = NewBucket("adm-sync");
    testutil::TempDir folder;
    std::string database = folder.Path() + "/" + SyncUtil::kSyncDatabaseName;
    std::ofstream(database) << "state";
    MakeManager();
    GlobalConfig* config = Settings({});
    BucketConfig* disk = DiskConfig(bucket);
    config->AddBucketConfig(disk);
    int id = disk->bucketID.value;
    manager->SetConfig(config);
    manager->Startup();
    ASSERT_NE(nullptr, manager->GetBucketByID(id));
    EXPECT_NE(nullptr, manager->GetBucketByID(id)->GetSyncManager());
    {
        // The folder as the settings hold it once the user chose it (the engine reconfigures
        // the running sync manager then, which this test leaves out).
        VAutoMutex lock(manager->GetManagerMutex());
        BackupDirectoryConfig* synced = new BackupDirectoryConfig();
        synced->directoryName.value = folder.Path().c_str();
        synced->basePath.value = "/Sync/";
        manager->GetActiveSettings()->GetBucketConfigByID(id)->syncConfig.PutRear(synced);
    }
    ASSERT_TRUE(Exists(database));

    manager->RemoveBucket(id);
    EXPECT_FALSE(Exists(database));
    EXPECT_TRUE(Exists(folder.Path()));
    BucketManager::SetSyncManagerFactory(nullptr);
}
