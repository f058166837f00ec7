// The manager's login against the fake account service: the usage bits and the account
// identifier it sends, the intervals it keeps (with their defaults), the disk moved to a new
// bucket by the account ("ShuffleBucket") at the first login and at a renewal, and the renewal's
// two ways of failing: refused credentials stop the engine, anything else retries 60 s later.
// The disk listing of an own storage account runs against the Swift peer.
#include "ManagerTestSupport.h"

#include "FoundBucketInfo.h"
#include "VelmorConfigFile.h"
#include "VelmorSecurityUtil.h"

using namespace managertest;

namespace {

std::string QueryValue(const std::string& path, const std::string& key)
{
    size_t at = path.find("&" + key + "=");
    if (at == std::string::npos) {
        at = path.find("?" + key + "=");
    }
    if (at == std::string::npos) {
        return "<none>";
    }
    // Both separators are one character long, so the same offset fits either match: 2 covers the
    // separator and the "=". In "?firstuse=1", at is 0 and the key has 8 characters, so start is
    // 10, the position of the "1".
    size_t start = at + key.size() + 2;
    size_t end = path.find('&', start);
    // The last parameter has no "&" behind it; its value runs to the end of the path.
    return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

BackupJobConfig* Job(BackupJobType type)
{
    BackupJobConfig* job = new BackupJobConfig();
    job->backupJobType.Set(type);
    return job;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What a login sends

TEST(CorvaneManagerLoginFlags, UsageBitsFollowTheSettings)
{
    // One row of the table: build changes an empty configuration, flags is the exact sum expected
    // from it. The type is std::function because several rows capture the disk helper.
    struct Case {
        const char* name;
        std::function<void(GlobalConfig&)> build;
        int64_t flags;
    };
    // Hands back the disk after it was added, so a row can go on changing it in place inside the
    // configuration.
    auto disk = [](GlobalConfig& config) {
        BucketConfig* added = new BucketConfig();
        config.AddBucketConfig(added);
        return added;
    };
    // The comparison is for equality, so a row also fails on a bit it does not list. Reading rows
    // against each other shows what sets a bit: a second disk adds 0x8, a mount path alone gives
    // 0x2, and both rows with jobs share 0x1. The vault row adds up to 0x407, the row with the
    // share to 0x989.
    const Case cases[] = {
        {"nothing", [](GlobalConfig&) {}, 0},
        {"one plain disk", [&](GlobalConfig& c) { disk(c); }, 0},
        {"two disks",
         [&](GlobalConfig& c) {
             disk(c);
             disk(c);
         },
         0x8},
        {"drive without jobs", [&](GlobalConfig& c) { disk(c)->networkDrive.mountPath.value = "/mnt/d"; }, 0x2},
        {"drive and a vault job",
         [&](GlobalConfig& c) {
             BucketConfig* d = disk(c);
             d->networkDrive.mountPath.value = "/mnt/d";
             d->AddBackupJobConfig(Job(BackupJobTypeVault));
         },
         0x1 | 0x2 | 0x4 | 0x400},
        {"two jobs on two disks, one with a share",
         [&](GlobalConfig& c) {
             disk(c)->AddBackupJobConfig(Job(BackupJobTypeFileByFile));
             BackupJobConfig* shared = Job(BackupJobTypeFileByFile);
             shared->AddOrUpdateNetworkShare("//server/share", "u", "p");
             disk(c)->AddBackupJobConfig(shared);
         },
         0x1 | 0x8 | 0x80 | 0x100 | 0x800},
        {"proxy, key, limit, sync folder",
         [&](GlobalConfig& c) {
             // The download limit supplies 0x40 here; the last row gets the same bit from the
             // upload limit, so either limit is enough. The four bits add up to 0x270.
             c.proxyServer.enabled.value = true;
             c.downloadLimit.enableLimit.value = true;
             BucketConfig* d = disk(c);
             d->encryptionKey.value = "pw";
             d->syncConfig.PutRear(new BackupDirectoryConfig());
         },
         0x10 | 0x20 | 0x40 | 0x200},
        {"upload limit alone", [](GlobalConfig& c) { c.uploadLimit.enableLimit.value = true; }, 0x40},
    };
    for (const Case& c : cases) {
        // A fresh configuration for each row; with a shared one the disks would pile up and 0x8
        // would show in rows that add a single disk.
        GlobalConfig config;
        c.build(config);
        EXPECT_EQ(c.flags, CorvaneManager::ComputeUsageFlags(&config)) << c.name;
    }
}

// The steps build on one configuration, from the last fallback to the first choice: machine key,
// then the access key of the first storage account, then user@domain. A new source for the
// identifier has to be given its place in this order.
TEST(CorvaneManagerLoginFlags, TheAccountIdentifierFallsBackToTheStorageKeyThenTheMachine)
{
    GlobalConfig config;
    EXPECT_EQ(GetMachineKey(), CorvaneManager::AccountIdentifier(&config));
    config.amazonAccounts.PutRear(ConfigAmazonAccount::Create("first", "AKFIRST", "s1"));
    // The second account is there to show that list order decides: the key of the first one is
    // still used.
    config.amazonAccounts.PutRear(ConfigAmazonAccount::Create("second", "AKSECOND", "s2"));
    EXPECT_EQ(CStr("AKFIRST"), CorvaneManager::AccountIdentifier(&config));
    config.loginAccount.userName.value = "anna";
    // A user name without a domain does not count as a login identity, so the storage key still
    // wins. The address is used once both parts are set.
    EXPECT_EQ(CStr("AKFIRST"), CorvaneManager::AccountIdentifier(&config));
    config.loginAccount.domain.value = "example.com";
    EXPECT_EQ(CStr("anna@example.com"), CorvaneManager::AccountIdentifier(&config));
}

// ---------------------------------------------------------------------------------------------
// Intervals

TEST_F(ManagerTest, LoginKeepsTheIntervalsAndTheirDefaults)
{
    // A userID of 0 also marks the rows whose reply leaves out the optional account fields; the
    // checks on user name and sub-account flag at the end of the loop rely on that.
    struct Case {
        const char* name;
        std::string reply;
        long loginInterval;
        unsigned int updateInterval;
        int userID;
    };
    const Case cases[] = {
        {"none given", LoginReply(""), 43000, 86400, 0},
        {"empty update interval", LoginReply("<UpdateCheckInterval></UpdateCheckInterval>"), 43000, 86400, 0},
        {"both given",
         LoginReply("<LoginInterval>600</LoginInterval><UpdateCheckInterval>7200</UpdateCheckInterval>"
                    "<UserID>4711</UserID><Username>User</Username><IsSubAccount>true</IsSubAccount>"),
         600, 7200, 4711},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetRoutes(c.reply, "<Success></Success>");
        // Drops the requests of the previous round; the check for exactly one login below counts
        // from here.
        fake.ClearRequests();
        MakeManager();
        // Before a login the interval is 0, not the default of 86400, so the value checked after
        // Startup must have been set by the login.
        EXPECT_EQ(0u, manager->GetUpdateCheckInterval());
        GlobalConfig* config = Settings({});
        // Gives the login a usage bit to send: an upload limit alone is 0x40, which appears as
        // decimal 64 in the query.
        config->uploadLimit.enableLimit.value = true;
        manager->SetConfig(config);
        manager->Startup();

        // The renewal time is absolute: the clock's time at login plus the interval in seconds, so
        // kStart + 600 for the last row.
        EXPECT_EQ(kStart + c.loginInterval, manager->GetNextTicketRenewal());
        EXPECT_EQ(c.updateInterval, manager->GetUpdateCheckInterval());
        EXPECT_EQ(c.userID, manager->GetAccountUserID());
        std::vector<std::string> logins = RequestPaths("/sublogin.ashx");
        ASSERT_EQ(1u, logins.size());
        EXPECT_EQ("64", QueryValue(logins[0], "usageflags"));
        // A login at Startup is marked as first use; a renewal sends 0, as
        // ARefusedRenewalShutsTheEngineDown checks.
        EXPECT_EQ("1", QueryValue(logins[0], "firstuse"));
        EXPECT_EQ(std::to_string(kStart), QueryValue(logins[0], "timestamp"));
        // The ticket is kept and saved; a user name spelled otherwise by the service is taken.
        GlobalConfig* active = manager->GetActiveSettings();
        EXPECT_EQ(CStr("TICKET-1"), active->loginTicket.value);
        // Reads the file back instead of trusting the settings in memory, so a ticket that was
        // taken but not written would fail here.
        std::unique_ptr<GlobalConfig> saved(
            VelmorConfigFile::LoadGlobalConfigFromFile(nullptr, false, "corvaneserver-settings.xml"));
        ASSERT_NE(nullptr, saved);
        EXPECT_EQ(CStr("TICKET-1"), saved->loginTicket.value);
        EXPECT_EQ(CStr(c.userID ? "User" : "user"), active->loginAccount.userName.value);
        EXPECT_EQ(c.userID != 0, active->subAccountFlag.value);

        manager->Shutdown();
        delete manager;
        // The next round makes its own manager, and no pointer to the deleted one stays behind if
        // the test ends in between.
        manager = nullptr;
    }
}

// The login comes before the disks: when it is refused, Startup throws, the state is stopped, no
// renewal is scheduled (0) and the ticket stays empty.
TEST_F(ManagerTest, AFailedLoginStartsNothingAndStoresNothing)
{
    SetRoutes("<Error><Code>BadPassword</Code><Message>Wrong password.</Message></Error>", "<Success></Success>", 403);
    std::string bucket = NewBucket("mgr-login");
    MakeManager();
    manager->SetConfig(Settings({bucket}));
    // A try block instead of EXPECT_THROW, because the code inside the exception matters too.
    // ADD_FAILURE catches the case where Startup returns normally.
    try {
        manager->Startup();
        ADD_FAILURE() << "no failure";
    } catch (CVException& e) {
        EXPECT_EQ(xAccountLoginFailed, e.code);
    }
    EXPECT_EQ(msStopped, manager->GetManagerState());
    EXPECT_TRUE(manager->GetBucketManagers().empty());
    EXPECT_EQ(0, manager->GetNextTicketRenewal());
    EXPECT_TRUE(manager->GetActiveSettings()->loginTicket.value.IsEmpty());
}

// Changing the password makes Reconfigure log in again. When that login is refused the exception
// reaches the caller, and the disks that ran under the old login are gone as well.
TEST_F(ManagerTest, ANewAccountThatCannotLogInLeavesTheEngineStoppedForTheNextStart)
{
    std::string bucket = NewBucket("mgr-newacct");
    MakeManager();
    manager->SetConfig(Settings({bucket}));
    manager->Startup();

    SetRoutes("<Error><Code>BadPassword</Code><Message>Wrong password.</Message></Error>", "<Success></Success>", 403);
    GlobalConfig* edited = manager->GetActiveConfiguration();
    edited->loginAccount.password.Set("wrong");
    EXPECT_THROW(manager->Reconfigure(edited), CVException);
    EXPECT_TRUE(manager->GetBucketManagers().empty());
    // Not "started" with no disk running: the service's next start brings the engine back.
    EXPECT_EQ(msStopped, manager->GetManagerState());
    SetRoutes(LoginReply(""), "<Success></Success>");
    // There is no SetConfig in between: the manager must still hold settings after the failed
    // Reconfigure, and Startup has to work from them once the service accepts the login.
    manager->Startup();
    EXPECT_EQ((std::vector<std::string>{bucket}), RunningBuckets());
    EXPECT_EQ(msStarted, manager->GetManagerState());
}

// The service's spelling replaces the configured one in the active settings. An edit that starts
// from those settings must not look like a change of account, which would mean a new login and a
// restart of the disks.
TEST_F(ManagerTest, AUserNameTheServiceRespelledDoesNotRestartTheEngineAtTheNextEdit)
{
    std::string bucket = NewBucket("mgr-respelled");
    SetRoutes(LoginReply("<Username>USER</Username>"), "<Success></Success>");
    MakeManager();
    manager->SetConfig(Settings({bucket}));
    manager->Startup();
    ASSERT_EQ(CStr("USER"), manager->GetActiveSettings()->loginAccount.userName.value);
    BucketManager* running = manager->GetBucketManagers().at(0);

    // A dialog changes only the log duration.
    GlobalConfig* edited = manager->GetActiveConfiguration();
    edited->logDuration.Set(3);
    manager->Reconfigure(edited);

    // The one request is the login of Startup. The unchanged pointer below shows that the disk
    // kept running and was not replaced by a new manager for the same bucket.
    EXPECT_EQ(1u, RequestPaths("/sublogin.ashx").size());
    EXPECT_EQ(std::vector<BucketManager*>{running}, manager->GetBucketManagers());
}

// ---------------------------------------------------------------------------------------------
// Renewal

TEST_F(ManagerTest, ARefusedRenewalShutsTheEngineDown)
{
    // A refusal during a renewal is final: the engine stops and the manager no longer counts as
    // configured. That differs from a refused Reconfigure, after which Startup alone brings the
    // disks back.
    std::string bucket = NewBucket("mgr-refused");
    MakeManager();
    manager->SetConfig(Settings({bucket}));
    manager->Startup();
    long due = manager->GetNextTicketRenewal();
    ASSERT_EQ(kStart + 43000, due);

    // Not yet due: no login.
    manager->Think(due - 1);
    EXPECT_EQ(1u, RequestPaths("/sublogin.ashx").size());

    SetRoutes("<Error><Code>BadPassword</Code><Message>Wrong password.</Message></Error>", "<Success></Success>", 403);
    // The clock and the argument of Think are moved together, so the result does not depend on
    // which of the two the manager reads.
    SettableClock::Set(due + 1);
    manager->Think(due + 1);

    EXPECT_EQ(2u, RequestPaths("/sublogin.ashx").size());
    EXPECT_EQ("0", QueryValue(RequestPaths("/sublogin.ashx")[1], "firstuse"));
    EXPECT_EQ(msStopped, manager->GetManagerState());
    EXPECT_FALSE(manager->IsConfigured());
    EXPECT_TRUE(manager->GetBucketManagers().empty());
    EXPECT_EQ(0, manager->GetNextTicketRenewal());
    // The account service's client reports the failed login itself; the manager adds its own.
    std::vector<std::string> reports = events.Events("exception 2 62");
    ASSERT_FALSE(reports.empty());
    // The manager's own report has to be the last one, after the engine heard of the refusal;
    // earlier entries with the same prefix are allowed.
    EXPECT_EQ("exception 2 62 Configured login information is no longer valid", reports.back());
}

// A 503 says nothing about the credentials, so the disks run on with the old ticket. With the
// times counted from due: the attempt at 5 fails, the next is set for 65, a call at 64 does
// nothing, and the call at 66 renews and sets the next one for 966.
TEST_F(ManagerTest, OtherRenewalFailuresRetryAMinuteLater)
{
    std::string bucket = NewBucket("mgr-retry");
    MakeManager();
    manager->SetConfig(Settings({bucket}));
    manager->Startup();
    long due = manager->GetNextTicketRenewal();
    BucketManager* running = manager->GetBucketManagers().at(0);

    SetRoutes("<Error><Code>Busy</Code></Error>", "<Success></Success>", 503);
    SettableClock::Set(due + 5);
    manager->Think(due + 5);
    EXPECT_EQ(msStarted, manager->GetManagerState());
    // The minute counts from the failed attempt, not from the time the renewal was due.
    EXPECT_EQ(due + 5 + 60, manager->GetNextTicketRenewal());
    EXPECT_EQ(std::vector<BucketManager*>{running}, manager->GetBucketManagers());
    EXPECT_EQ(CStr("TICKET-1"), manager->GetActiveSettings()->loginTicket.value);

    // Not before the minute is over; then a good answer renews.
    size_t tries = RequestPaths("/sublogin.ashx").size();
    manager->Think(due + 5 + 59);
    // Compared with a count taken just before, so the check does not depend on how many requests
    // the failed attempt made.
    EXPECT_EQ(tries, RequestPaths("/sublogin.ashx").size());
    SetRoutes("<Success><LoginTicket>TICKET-2</LoginTicket><LoginInterval>900</LoginInterval></Success>",
              "<Success></Success>");
    SettableClock::Set(due + 5 + 61);
    manager->Think(due + 5 + 61);
    EXPECT_EQ(CStr("TICKET-2"), manager->GetActiveSettings()->loginTicket.value);
    EXPECT_EQ(due + 5 + 61 + 900, manager->GetNextTicketRenewal());
    EXPECT_EQ(std::vector<BucketManager*>{running}, manager->GetBucketManagers());
}

// Plants recognisable values as password and ticket, runs a login, a failing renewal and a refused
// one, and then searches everything the event sink heard for them.
TEST_F(ManagerTest, NoCredentialOrTicketReachesTheEventSink)
{
    std::string bucket = NewBucket("mgr-secret");
    // The second LoginReply call only finds the position; the 8 characters replaced are
    // "TICKET-1". The longer marker cannot turn up in the text by chance.
    SetRoutes(LoginReply("").replace(LoginReply("").find("TICKET-1"), 8, "TICKET-MARKER-7"), "<Success></Success>");
    MakeManager();
    GlobalConfig* config = Settings({bucket});
    config->loginAccount.password.value = "PASSWORD-MARKER-7";
    manager->SetConfig(config);
    velmorDebugLevel = 5;
    manager->Startup();
    // A refused renewal and a failing one report their failures.
    SetRoutes("<Error><Code>Busy</Code></Error>", "<Success></Success>", 503);
    long due = manager->GetNextTicketRenewal();
    SettableClock::Set(due + 1);
    manager->Think(due + 1);
    SetRoutes("<Error><Code>BadPassword</Code></Error>", "<Success></Success>", 403);
    // The failure at due + 1 sets the next try for due + 61, so this time must lie beyond that; at
    // due + 61 or earlier the refusal might not be asked for at all.
    SettableClock::Set(due + 62);
    manager->Think(due + 62);
    EXPECT_FALSE(manager->IsConfigured());

    std::string heard = events.AllText();
    // Shows first that the sink did hear of the refusal. Without this, an empty text would pass
    // the search for the markers.
    EXPECT_NE(std::string::npos, heard.find("Configured login information is no longer valid"));
    for (const char* marker : {"PASSWORD-MARKER-7", "TICKET-MARKER-7", Peer().s3SecretKey.c_str()}) {
        EXPECT_EQ(std::string::npos, heard.find(marker)) << marker;
    }
}

// ---------------------------------------------------------------------------------------------
// Disks the account moved to a new bucket

std::string MovedDiskList(const std::string& newName, const std::string& oldName, const std::string& accessKey)
{
    // ShuffleBucket carries the name the disk has had so far and is what ties the entry to a
    // configured disk; BucketName is the name it moves to.
    return "<Success><Bucket><BucketName>" + newName + "</BucketName><AccessKey>" + accessKey +
           "</AccessKey><SecretKey>unused</SecretKey><AccountType>s3personal</AccountType><ShuffleBucket>" + oldName +
           "</ShuffleBucket><BucketID>31</BucketID><PlusServer>plus.test</PlusServer></Bucket></Success>";
}

TEST_F(ManagerTest, TheFirstLoginRenamesAMovedDiskBeforeItStarts)
{
    std::string newBucket = NewBucket("mgr-new");
    std::string oldBucket = corvane_test::SwiftPeer::UniqueName("mgr-gone");
    SetRoutes(LoginReply(""), MovedDiskList(newBucket, oldBucket, Peer().s3AccessKey));
    MakeManager();
    manager->SetConfig(Settings({oldBucket}));
    // Writes the settings with the old name to disk before Startup, so there is a file from before
    // the move for the backup checked at the end.
    manager->SaveConfig(kNoUserInteraction);
    manager->Startup();

    EXPECT_EQ((std::vector<std::string>{newBucket}), RunningBuckets());
    BucketConfig* disk = manager->GetActiveSettings()->buckets.GetFirst();
    EXPECT_EQ(CStr(newBucket.c_str()), disk->bucketName.value);
    EXPECT_EQ(BucketAccountOwnS3, disk->accountType.Get());
    EXPECT_TRUE(events.HasDebugLine("Replacing bucket " + oldBucket + " with " + newBucket + "."));
    std::vector<std::string> pings = RequestPaths("/api/bucketping");
    // The service is told of the move once, under the new name and with the ticket from the login
    // that has just been made.
    ASSERT_EQ(1u, pings.size());
    EXPECT_EQ(newBucket, QueryValue(pings[0], "bucket_name"));
    EXPECT_EQ("TICKET-1", QueryValue(pings[0], "login_ticket"));
    // The settings before the move are kept as a backup copy; the file holds the new name.
    std::unique_ptr<GlobalConfig> backup(
        VelmorConfigFile::LoadGlobalConfigFromFile(nullptr, false, "corvaneserver-settings.xml-backup-0"));
    ASSERT_NE(nullptr, backup);
    EXPECT_EQ(CStr(oldBucket.c_str()), backup->buckets.GetFirst()->bucketName.value);
    std::unique_ptr<GlobalConfig> saved(
        VelmorConfigFile::LoadGlobalConfigFromFile(nullptr, false, "corvaneserver-settings.xml"));
    ASSERT_NE(nullptr, saved);
    EXPECT_EQ(CStr(newBucket.c_str()), saved->buckets.GetFirst()->bucketName.value);
}

// The new name becomes part of a path, so names with ".." parts or an empty part are turned down.
// The disk then goes on under its old bucket, and no ping confirms a move to the service.
TEST_F(ManagerTest, AReplacementNameThatWouldLeaveTheCacheFolderIsRefused)
{
    std::string bucket = NewBucket("mgr-stays");
    for (const std::string& hostile : {std::string("../escape"), std::string("a/../../b"), std::string("x//y")}) {
        SCOPED_TRACE(hostile);
        SetRoutes(LoginReply(""), MovedDiskList(hostile, bucket, Peer().s3AccessKey));
        fake.ClearRequests();
        MakeManager();
        manager->SetConfig(Settings({bucket}));
        manager->Startup();
        EXPECT_EQ((std::vector<std::string>{bucket}), RunningBuckets());
        EXPECT_TRUE(RequestPaths("/api/bucketping").empty());
        manager->Shutdown();
        delete manager;
        manager = nullptr;
    }
}

// Here the disk is already running when the move arrives, so the manager has to take it down and
// start it again. Both buckets exist, which lets the disk run before and after the renewal.
TEST_F(ManagerTest, ARenewalRestartsARunningDiskUnderItsNewBucket)
{
    std::string oldBucket = NewBucket("mgr-old");
    std::string newBucket = NewBucket("mgr-moved");
    MakeManager();
    manager->SetConfig(Settings({oldBucket}));
    manager->Startup();
    BucketManager* before = manager->GetBucketManagers().at(0);
    // Read before the renewal: the restart replaces this bucket manager, and the old pointer must
    // not be followed afterwards.
    int id = before->GetBucketConfig()->bucketID.value;

    SetRoutes(LoginReply(""), MovedDiskList(newBucket, oldBucket, Peer().s3AccessKey));
    long due = manager->GetNextTicketRenewal();
    SettableClock::Set(due + 1);
    manager->Think(due + 1);

    EXPECT_EQ(msStarted, manager->GetManagerState());
    EXPECT_EQ((std::vector<std::string>{newBucket}), RunningBuckets());
    BucketManager* after = manager->GetBucketManagers().at(0);
    EXPECT_EQ(id, after->GetBucketConfig()->bucketID.value);
    // Both sets must hold the new manager and nothing else; an entry for the replaced one would be
    // a pointer to a disk that no longer runs.
    EXPECT_EQ(std::set<BucketManager*>{after}, Relayed().Snapshot());
    EXPECT_EQ(std::set<BucketManager*>{after}, Watched().Snapshot());
    EXPECT_EQ(1u, RequestPaths("/api/bucketping").size());
}

// ---------------------------------------------------------------------------------------------
// Disk listings

TEST_F(ManagerTest, TheDiskListJoinsTheAccountsAndTheStorageAccountsDisks)
{
    std::string own = NewBucket("mgr-own");
    SetRoutes(LoginReply(""),
              "<Success><Bucket><BucketName>lscv2-us-Docs</BucketName><AccessKey>AK1</AccessKey><SecretKey>SK1"
              "</SecretKey><AccountType>loftstore</AccountType></Bucket></Success>");
    MakeManager();
    GlobalConfig* config = Settings({});
    // A storage account whose keys are refused only leaves a debug line.
    config->amazonAccounts.PutRear(ConfigAmazonAccount::Create("broken", "NOSUCHKEY", "nope"));
    manager->SetConfig(config);

    struct ListDeleter {
        void operator()(VelmorList<FoundBucketInfo, VNullMutex>* list) const { DeleteBucketList(list); }
    };
    // The list has to be released through DeleteBucketList, and the deleter does so even when an
    // ASSERT leaves the test early.
    std::unique_ptr<VelmorList<FoundBucketInfo, VNullMutex>, ListDeleter> list(manager->GetBucketList());
    ASSERT_NE(nullptr, list);
    // The disks reported by the account service come ahead of those found in the storage accounts.
    FoundBucketInfo* first = list->GetFirst();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(CStr("lscv2-us-Docs"), first->fileName);
    FoundBucketInfo* mine = nullptr;
    // Searches by name, since the storage account may hold buckets besides the one made here;
    // neither the position nor the length of the list is fixed.
    for (FoundBucketInfo* item = list->GetFirst(); item != nullptr; item = item->m_Next[0]) {
        if (item->fileName == own.c_str()) {
            mine = item;
        }
    }
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(BucketAccountOwnS3, mine->accountType);
    EXPECT_EQ(BucketTypeCompatible, mine->type);
    EXPECT_EQ(CStr("peer"), mine->accountNickname);
    EXPECT_EQ(3, mine->access);
    EXPECT_EQ(0, mine->backendBucketID);
    EXPECT_EQ(CStr(Peer().s3AccessKey.c_str()), mine->accessKey);
    EXPECT_TRUE(events.HasDebugLine("Error getting online disk list for Amazon account broken (AccessKey=NOSUCHKEY)"));

    // Without settings the listing is refused.
    manager->Shutdown();
    EXPECT_THROW(manager->GetBucketList(), CVException);
}

// In a shared bucket each top-level folder is listed as a disk of its own, named bucket/folder. A
// bucket that fails costs just its own entries and a debug line; the listing as a whole still
// succeeds.
TEST_F(ManagerTest, ASharedBucketThatCannotBeListedLeavesOutOnlyItsOwnDisks)
{
    std::string own = NewBucket("mgr-own");
    std::string shared = NewSharedBucket();
    std::string broken = NewSharedBucket();
    S3Request raw;
    peerS3.Configure(raw);
    raw.SetBucket(shared.c_str(), true);
    // An empty object is enough to make the folder Docs appear in a listing.
    raw.UploadEmptyFile("Docs/placeholder", false);
    raw.UploadEmptyFile("Photos/placeholder", false);
    // A name the store cannot put into a listing: every listing of this bucket fails, as one
    // deleted by another client since the account was listed does.
    const char* unlistable = "Bad\x01Disk/placeholder";
    raw.SetBucket(broken.c_str(), true);
    // The name holds a control character, which XML 1.0 does not permit, and an S3 listing is an
    // XML document.
    raw.UploadEmptyFile(unlistable, false);
    // Removes the object in a destructor, so it goes even when an ASSERT returns early; left
    // behind, it would keep the bucket unlistable for whatever uses it next. It refers to raw and
    // is declared after it, so it is destroyed while raw still exists.
    struct Unplant {
        S3Request& raw;
        std::string bucket;
        const char* name;
        ~Unplant()
        {
            // Selects the bucket again, so the clean-up does not depend on where raw was pointed
            // last.
            raw.SetBucket(bucket.c_str(), true);
            raw.DeleteFile(name);
        }
    } unplant{raw, broken, unlistable};
    // The account service reports no disks, so what the list holds comes from the storage account.
    SetRoutes(LoginReply(""), "<Success></Success>");
    MakeManager();
    manager->SetConfig(Settings({}));

    struct ListDeleter {
        void operator()(VelmorList<FoundBucketInfo, VNullMutex>* list) const { DeleteBucketList(list); }
    };
    std::unique_ptr<VelmorList<FoundBucketInfo, VNullMutex>, ListDeleter> list(manager->GetBucketList());
    ASSERT_NE(nullptr, list);
    std::set<std::string> mine;
    for (FoundBucketInfo* item = list->GetFirst(); item != nullptr; item = item->m_Next[0]) {
        const std::string name = static_cast<const char*>(item->fileName);
        // rfind with position 0 tests for a prefix. Names from the broken bucket are let through
        // on purpose: if one were listed, it would land in the set and fail the comparison, while
        // unrelated buckets on the peer are ignored.
        if (name == own || name.rfind(shared, 0) == 0 || name.rfind(broken, 0) == 0) {
            mine.insert(name);
        }
    }
    EXPECT_EQ((std::set<std::string>{own, shared + "/Docs", shared + "/Photos"}), mine);
    EXPECT_TRUE(events.HasDebugLine("Unable to list the online disks of shared bucket " + broken));
}
