// The service manager's core against real surroundings: settings files in a temporary data
// folder, disks of the compatible layout on the local Swift peer, the account service as a fake.
// Start-up and shut-down order, the refusal of two disks of one bucket name, a disk start that
// fails, Reconfigure's cache-folder rule, the settings lifecycle and the RPC dispatch seam.
#include "ManagerTestSupport.h"

#include <fcntl.h>
#include <string.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "HTTPTestSupport.h"
#include "ManagerMethodTableHook.h"
#include "ThreadTestUtil.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VelmorConfigFile.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorLogger.h"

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

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Runs `plant` in a forked child that has become another local user (uid and gid 65534) with a
// umask of 0, as a user who plants entries for others to use; true when every step succeeded.
// The child makes only system calls on texts prepared before the fork.
bool AsAnotherUser(const std::function<bool()>& plant)
{
    const pid_t child = fork();
    if (child == 0) {
        umask(0);
        const bool done = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 && plant();
        _exit(done ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool MakePlantedFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    return fd >= 0 && close(fd) == 0;
}

void CollectText(const char* data, int length, const HTTPDataReceivedContext& context)
{
    static_cast<std::string*>(context.userData)->append(data, static_cast<size_t>(length));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Start-up and shut-down

TEST_F(ManagerTest, StartupStartsEveryDiskInOrderAndShutdownStopsThemAll)
{
    std::string first = NewBucket("mgr-a");
    std::string second = NewBucket("mgr-b");
    std::string third = NewBucket("mgr-c");
    testutil::RecordingSysLog sysLog;
    MakeManager();
    EXPECT_EQ(msUnconfigured, manager->GetManagerState());
    // Nothing happens without settings.
    manager->Think(kStart + 10000);
    EXPECT_TRUE(RequestPaths("/sublogin.ashx").empty());

    manager->SetConfig(Settings({first, second, third}));
    EXPECT_EQ(msStopped, manager->GetManagerState());
    manager->Startup();

    EXPECT_EQ(msStarted, manager->GetManagerState());
    EXPECT_EQ((std::vector<std::string>{first, second, third}), RunningBuckets());
    EXPECT_EQ(1u, RequestPaths("/sublogin.ashx").size());
    ASSERT_FALSE(sysLog.Lines().empty());
    EXPECT_EQ("Connection established to storage provider.", sysLog.Lines().back().text);
    EXPECT_EQ((std::vector<std::string>{"config"}), events.Events("config"));
    // The relay observes every disk, the remote change monitor watches every disk.
    std::vector<BucketManager*> running = manager->GetBucketManagers();
    EXPECT_EQ(std::set<BucketManager*>(running.begin(), running.end()), Relayed().Snapshot());
    EXPECT_EQ(std::set<BucketManager*>(running.begin(), running.end()), Watched().Snapshot());
    EXPECT_EQ(CStr("TICKET-1"), manager->GetActiveSettings()->loginTicket.value);

    // A second Startup changes nothing.
    manager->Startup();
    EXPECT_EQ(1u, RequestPaths("/sublogin.ashx").size());
    EXPECT_EQ(running, manager->GetBucketManagers());

    manager->Shutdown();
    EXPECT_EQ(msStopped, manager->GetManagerState());
    EXPECT_FALSE(manager->IsConfigured());
    EXPECT_TRUE(manager->GetBucketManagers().empty());
    EXPECT_TRUE(Relayed().Snapshot().empty());
    EXPECT_TRUE(Watched().Snapshot().empty());
    EXPECT_EQ(0, manager->GetNextTicketRenewal());
    // Think after Shutdown does nothing until new settings come.
    manager->Think(kStart + 100000);
    EXPECT_EQ(1u, RequestPaths("/sublogin.ashx").size());
}

TEST_F(ManagerTest, TwoDisksOfOneBucketNameAreRefusedAndNothingKeepsRunning)
{
    std::string shared = NewBucket("mgr-dup");
    std::string other = NewBucket("mgr-other");
    MakeManager();
    manager->SetConfig(Settings({other, shared, shared}));
    int secondID = 0;
    for (BucketConfig* disk = manager->GetActiveSettings()->buckets.GetFirst(); disk != nullptr;
         disk = disk->m_Next[0]) {
        secondID = disk->bucketID.value;
    }

    CVException refused = Failure([&] { manager->Startup(); });
    EXPECT_EQ(xDuplicateBucketInConfig, refused.code);
    EXPECT_EQ(CStr("The configuration contains two online disks named ") + shared.c_str() +
                  ". Corvane will consolidate them into one.",
              refused.errorDetails);
    EXPECT_EQ(secondID, refused.exceptionActivityID);
    EXPECT_EQ(msStopped, manager->GetManagerState());
    EXPECT_TRUE(manager->IsConfigured());
    EXPECT_TRUE(manager->GetBucketManagers().empty());
    EXPECT_TRUE(Relayed().Snapshot().empty());
    EXPECT_TRUE(Watched().Snapshot().empty());
    EXPECT_TRUE(events.Events("config").empty());
}

TEST_F(ManagerTest, AFailedDiskStartLeavesNothingThatPointsAtIt)
{
    std::string good = NewBucket("mgr-good");
    MakeManager();
    GlobalConfig* config = Settings({good});
    // A disk whose storage account is unknown: its start fails.
    BucketConfig* broken = DiskConfig(corvane_test::SwiftPeer::UniqueName("mgr-nokey"));
    broken->accessKey.value = "UNKNOWNKEY";
    config->AddBucketConfig(broken);
    int brokenID = broken->bucketID.value;
    manager->SetConfig(config);

    CVException failed = Failure([&] { manager->Startup(); });
    EXPECT_EQ(brokenID, failed.exceptionActivityID);
    EXPECT_EQ(msStopped, manager->GetManagerState());
    EXPECT_TRUE(manager->GetBucketManagers().empty());
    EXPECT_TRUE(Relayed().Snapshot().empty());
    EXPECT_TRUE(Watched().Snapshot().empty());

    // The service tries again later: with the broken disk gone the engine starts.
    GlobalConfig* fixed = manager->GetActiveConfiguration();
    BucketConfig* copy = fixed->GetBucketConfigByID(brokenID);
    fixed->buckets.Remove(copy);
    delete copy;
    manager->SetConfig(fixed);
    manager->Startup();
    EXPECT_EQ((std::vector<std::string>{good}), RunningBuckets());
}

// ---------------------------------------------------------------------------------------------
// Settings lifecycle

TEST_F(ManagerTest, SettingsAreLoadedSavedBackedUpAndDeleted)
{
    MakeManager();
    EXPECT_FALSE(manager->LoadConfig(nullptr, false, nullptr));
    EXPECT_EQ(msUnconfigured, manager->GetManagerState());
    EXPECT_FALSE(manager->IsConfigured());
    EXPECT_THROW(manager->SetConfig(nullptr), CVException);

    GlobalConfig* config = Settings({});
    config->computerName.value = "saved-host";
    manager->SetConfig(config);
    manager->SaveConfig(kNoUserInteraction);
    std::string file = home.Path() + "/data/corvaneserver-settings.xml";
    ASSERT_TRUE(Exists(file));
    manager->BackupConfig();
    EXPECT_TRUE(Exists(file + "-backup-0"));

    // The copy handed out is the caller's; changing it changes nothing in the engine.
    std::unique_ptr<GlobalConfig> copy(manager->GetActiveConfiguration());
    copy->computerName.value = "changed";
    EXPECT_EQ(CStr("saved-host"), manager->GetActiveSettings()->computerName.value);

    // Loading again replaces the settings: the state stays stopped.
    ASSERT_TRUE(manager->LoadConfig(nullptr, false, nullptr));
    EXPECT_EQ(msStopped, manager->GetManagerState());
    EXPECT_EQ(CStr("saved-host"), manager->GetActiveSettings()->computerName.value);

    manager->DeleteConfig();
    EXPECT_FALSE(Exists(file));
    EXPECT_TRUE(manager->IsConfigured());
    // A second delete only reports.
    manager->DeleteConfig();
    EXPECT_TRUE(events.HasDebugLine("Failed to delete configuration file"));

    // Another file name, when given.
    manager->SaveConfig(kNoUserInteraction);
    ASSERT_TRUE(Exists(file));
    rename(file.c_str(), (home.Path() + "/data/other.xml").c_str());
    EXPECT_FALSE(manager->LoadConfig(nullptr, false, nullptr));
    EXPECT_TRUE(manager->LoadConfig(nullptr, false, "other.xml"));
    EXPECT_EQ(CStr("other.xml"), manager->GetConfigFileName());
}

TEST_F(ManagerTest, SettingsWhoseCacheFolderCannotBeMadeAreRefusedAndTheOldOnesStay)
{
    MakeManager();
    GlobalConfig* first = Settings({});
    first->computerName.value = "first";
    manager->SetConfig(first);

    // Below a plain file no folder can be made, not even by root.
    std::string blocker = home.Path() + "/blocker";
    std::ofstream(blocker) << "x";
    GlobalConfig* unusable = Settings({});
    unusable->computerName.value = "unusable";
    unusable->cacheDirectory.value = (blocker + "/cache/").c_str();
    CVException refused = Failure([&] { manager->SetConfig(unusable); });
    EXPECT_EQ(xCreateCacheDirectoryFailed, refused.code);
    EXPECT_NE(std::string::npos, std::string(refused.errorDetails).find(blocker + "/cache/"))
        << "the message names the folder: " << refused.errorDetails;
    EXPECT_TRUE(manager->IsConfigured());
    EXPECT_EQ(CStr("first"), manager->GetActiveSettings()->computerName.value) << "the engine keeps its settings";
    EXPECT_EQ(msStopped, manager->GetManagerState());
    std::ifstream kept(blocker);
    EXPECT_EQ("x", std::string(std::istreambuf_iterator<char>(kept), {})) << "the file in the way is kept";

    // A folder that can be made is taken.
    GlobalConfig* usable = Settings({});
    usable->cacheDirectory.value = (home.Path() + "/other-cache/").c_str();
    manager->SetConfig(usable);
    EXPECT_TRUE(Exists(home.Path() + "/other-cache/temp"));
    EXPECT_EQ(CStr((home.Path() + "/other-cache/").c_str()), manager->GetActiveSettings()->cacheDirectory.value);
}

// A cache folder an earlier version left open to others becomes the service's alone when the
// settings are taken: the folder, its temporary, log and failed-upload folders, and the log and
// failed-upload files in them. A link planted in them is not followed, another user's file and
// a user's own file beside the service's folders stay as they are.
TEST(CorvaneManagerCacheFolderTest, AnEarlierVersionsCacheFolderIsMadePrivateWhenTheSettingsAreTaken)
{
    testutil::TempDir home;
    // The service's default cache folder, below the common cache folder.
    const CStr previousCommon = CVConfiguration::SetCacheDirectoryForTesting((home.Path() + "/").c_str());
    struct RestoreCommon {
        CStr previous;
        ~RestoreCommon() { CVConfiguration::SetCacheDirectoryForTesting(previous.IsEmpty() ? nullptr : previous.GetString()); }
    } restoreCommon{previousCommon};
    const std::string cache = home.Path() + "/server-cache";
    ASSERT_EQ(std::string(GlobalConfig::DefaultCacheDirectory().GetString()), cache + "/");
    testutil::TempDir outside;
    ASSERT_EQ(0, chmod(outside.Path().c_str(), 0755));
    const std::string victim = outside.Path() + "/victim.txt";
    ASSERT_TRUE(testutil::WriteFile(victim, "not the service's"));
    ASSERT_EQ(0, chmod(victim.c_str(), 0644));
    for (const char* folder : {"", "/temp", "/logs", "/FailedUploads"}) {
        ASSERT_EQ(0, mkdir((cache + folder).c_str(), 0755)) << folder;
        ASSERT_EQ(0, chmod((cache + folder).c_str(), 0755)) << folder;
    }
    const struct {
        const char* path;
        mode_t before;
        mode_t after;
    } files[] = {
        {"/FailedUploads/FAILED1700000000-report.doc", 0644, 0600},
        {"/FailedUploads/FAILED1700000001-script.sh", 0755, 0700},
        {"/logs/backuplog.csv", 0644, 0600},
        {"/users-notes.txt", 0644, 0644},
    };
    for (const auto& f : files) {
        ASSERT_TRUE(testutil::WriteFile(cache + f.path, "content"));
        ASSERT_EQ(0, chmod((cache + f.path).c_str(), f.before));
    }
    ASSERT_EQ(0, symlink(victim.c_str(), (cache + "/FailedUploads/FAILED1700000002-link").c_str()));
    ASSERT_EQ(0, symlink(outside.Path().c_str(), (cache + "/logs/linked").c_str()));
    const bool root = geteuid() == 0;
    const std::string others = cache + "/FailedUploads/others.txt";
    if (root) {
        ASSERT_TRUE(testutil::WriteFile(others, "another user's"));
        ASSERT_EQ(0, chmod(others.c_str(), 0644));
        ASSERT_EQ(0, chown(others.c_str(), 65534, 65534));
    }

    std::unique_ptr<CorvaneManager> manager(CorvaneManager::Create(nullptr, nullptr));
    GlobalConfig* config = new GlobalConfig();
    config->cacheDirectory.value = (cache + "/").c_str();
    manager->SetConfig(config);
    manager->Shutdown();

    auto mode = [](const std::string& path) {
        struct stat info = {};
        EXPECT_EQ(0, lstat(path.c_str(), &info)) << path;
        return info.st_mode & 07777;
    };
    for (const char* folder : {"", "/temp", "/logs", "/FailedUploads"}) {
        EXPECT_EQ(0700u, mode(cache + folder)) << folder;
    }
    for (const auto& f : files) {
        EXPECT_EQ(f.after, mode(cache + f.path)) << f.path;
    }
    EXPECT_EQ(0644u, mode(victim));
    EXPECT_EQ(0755u, mode(outside.Path())) << "a linked folder is not the service's";
    if (root) {
        EXPECT_EQ(0644u, mode(others));
    }

    // A cache folder the user chose may be a shared one: it keeps its mode, while the service's
    // own folders in it are made private all the same.
    const std::string chosen = home.Path() + "/shared-cache";
    for (const char* folder : {"", "/FailedUploads"}) {
        ASSERT_EQ(0, mkdir((chosen + folder).c_str(), 0755)) << folder;
        ASSERT_EQ(0, chmod((chosen + folder).c_str(), 0755)) << folder;
    }
    GlobalConfig* chosenConfig = new GlobalConfig();
    chosenConfig->cacheDirectory.value = (chosen + "/").c_str();
    manager->SetConfig(chosenConfig);
    manager->Shutdown();
    EXPECT_EQ(0755u, mode(chosen));
    EXPECT_EQ(0700u, mode(chosen + "/FailedUploads"));
}

// A cache folder the user chose that every user can write in (as /tmp). Another local user
// planted, before the start, what the service once kept there by name: the log folder with the
// day's log linked to their own file and the summary linked to a root-only file, the disk's
// cache folder open to all with 0666 content files, and the failed-upload folder linked to a
// folder of theirs. The service keeps the chosen folder's mode but works in a private folder of
// its own inside it: the other user finds no line of the user's log, no byte of the user's file,
// and the user reads back what the user wrote.
TEST_F(ManagerTest, ASharedCacheFolderGivesAnotherUserNothingOfTheUsers)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "another local user can only be played by root";
    }
    const std::string bucket = NewBucket("shared-cache");
    testutil::TempDir sharedDir;
    const std::string shared = sharedDir.Path();
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    const std::string rootOnly = home.Path() + "/root-only.txt";
    ASSERT_TRUE(testutil::WriteFile(rootOnly, "root only\n"));
    ASSERT_EQ(0, chmod(rootOnly.c_str(), 0600));
    time_t now = static_cast<time_t>(kStart);
    struct tm local = {};
    localtime_r(&now, &local);
    char dailyName[32];
    strftime(dailyName, sizeof(dailyName), "daily-%Y%m%d.csv", &local);
    const std::string theirs = shared + "/theirs.csv";
    const std::string theirFolder = shared + "/their-folder";
    const std::string logs = shared + "/logs";
    const std::string daily = logs + "/" + dailyName;
    const std::string summary = logs + "/backuplog.csv";
    const std::string diskFolder = shared + "/" + bucket;
    std::vector<std::string> contentFiles;
    for (int id = 1; id <= 8; ++id) {
        contentFiles.push_back(diskFolder + "/cf-" + std::to_string(id) + ".tmp");
    }
    const std::string failed = shared + "/FailedUploads";
    ASSERT_TRUE(AsAnotherUser([&] {
        bool done = MakePlantedFile(theirs) && mkdir(theirFolder.c_str(), 0777) == 0 && mkdir(logs.c_str(), 0777) == 0 &&
                    symlink(theirs.c_str(), daily.c_str()) == 0 && symlink(rootOnly.c_str(), summary.c_str()) == 0 &&
                    mkdir(diskFolder.c_str(), 0777) == 0 && symlink(theirFolder.c_str(), failed.c_str()) == 0;
        for (const std::string& file : contentFiles) {
            done = done && MakePlantedFile(file);
        }
        return done;
    }));

    MakeManager();
    GlobalConfig* config = Settings({bucket});
    config->cacheDirectory.value = (shared + "/").c_str();
    manager->SetConfig(config);
    manager->Startup();
    ASSERT_EQ(1u, manager->GetBucketManagers().size()) << events.AllText();
    CorvaneAPI* disk = manager->GetBucketManagers()[0]->GetCorvane();
    const std::string secret = "the user's private content\n";
    cloud_test::TextSource source{secret};
    disk->WriteFile("/private600.txt", static_cast<int64_t>(secret.size()), &cloud_test::TextSource::Read, &source,
                    false, false,
                    nullptr, nullptr, nullptr, 0, nullptr);
    std::string served;
    disk->ReadFile("/private600.txt", &CollectText, &served, false, false, 0);
    EXPECT_EQ(secret, served);
    // A run's log and summary as a restore writes them.
    VelmorLogger* logger = manager->GetLogger();
    const int run = logger->StartBackupJob();
    logger->LogOperation(run, Write, bucket.c_str(), "/private600.txt", 27, 27, kStart, 1, "OK", "");
    logger->FinishBackupJob(run, kStart, 1, bucket.c_str(), 1, 27, 0, 0, 0, "RESTORE COMPLETE", "");
    logger->FlushLogs();
    manager->Shutdown();

    // Nothing of the user's reached what the other user planted.
    EXPECT_EQ("", testutil::ReadFile(theirs));
    EXPECT_EQ("root only\n", testutil::ReadFile(rootOnly));
    for (const std::string& file : contentFiles) {
        EXPECT_EQ("", testutil::ReadFile(file)) << file;
    }
    EXPECT_TRUE(IsDirectoryEmpty(theirFolder.c_str()));
    // The chosen folder keeps its mode; the service's own folder is private and holds its log.
    struct stat info = {};
    ASSERT_EQ(0, stat(shared.c_str(), &info));
    EXPECT_EQ(01777u, info.st_mode & 07777);
    const std::string own = shared + "/corvane-0";
    ASSERT_EQ(0, lstat(own.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 07777);
    EXPECT_EQ(0u, info.st_uid);
    EXPECT_NE(std::string::npos, testutil::ReadFile(own + "/logs/backuplog.csv").find("RESTORE COMPLETE"))
        << "the user's own log is written where only the user can read it";
    EXPECT_NE(std::string::npos,
              testutil::ReadFile(own + "/logs/backup-" + std::to_string(run) + ".csv").find("/private600.txt"));
}

// The service's folder inside a shared cache folder is its own: one another user made or linked
// under its name first, or a shared folder without the sticky bit (where anyone can rename that
// folder away), is refused with a message that says what to do, and nothing is written there.
TEST_F(ManagerTest, ASharedCacheFolderWhoseServiceFolderAnotherUserHoldsIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "another local user can only be played by root";
    }
    MakeManager();
    const struct {
        const char* name;
        mode_t mode;
        bool planted;
        bool linked;
        const char* said;
    } cases[] = {
        {"their folder", 01777, true, false, "corvane-0"},
        {"their link", 01777, true, true, "corvane-0"},
        {"no sticky bit", 0777, false, false, "sticky bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir sharedDir;
        const std::string shared = sharedDir.Path();
        ASSERT_EQ(0, chmod(shared.c_str(), c.mode));
        const std::string own = shared + "/corvane-0";
        const std::string theirFolder = shared + "/their-folder";
        if (c.planted) {
            ASSERT_TRUE(AsAnotherUser([&] {
                return mkdir(theirFolder.c_str(), 0777) == 0 &&
                       (c.linked ? symlink(theirFolder.c_str(), own.c_str()) : mkdir(own.c_str(), 0777)) == 0;
            }));
        }
        GlobalConfig* config = Settings({});
        config->cacheDirectory.value = (shared + "/").c_str();
        CVException refused = Failure([&] { manager->SetConfig(config); });
        EXPECT_EQ(xCreateCacheDirectoryFailed, refused.code);
        EXPECT_NE(std::string::npos, std::string(refused.errorDetails).find(c.said)) << refused.errorDetails;
        EXPECT_NE(std::string::npos, std::string(refused.errorDetails).find(shared)) << refused.errorDetails;
        if (c.planted) {
            EXPECT_TRUE(IsDirectoryEmpty(theirFolder.c_str()));
            if (!c.linked) {
                EXPECT_TRUE(IsDirectoryEmpty(own.c_str()));
            }
        }
    }
}

// A cache folder chosen through a link that another user made to a folder of root's, as the
// folder itself or above a folder still to be made, is refused: nothing is made in root's
// folder and its folders keep their modes.
TEST_F(ManagerTest, ACacheFolderReachedThroughAnotherUsersLinkToRootsFolderIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "another local user can only be played by root";
    }
    MakeManager();
    GlobalConfig* first = Settings({});
    first->computerName.value = "first";
    manager->SetConfig(first);

    testutil::TempDir top;
    testutil::TempDir rootsFolder;
    ASSERT_EQ(0, chmod(top.Path().c_str(), 0755));
    ASSERT_EQ(0, chmod(rootsFolder.Path().c_str(), 0755));
    for (const char* folder : {"/logs", "/FailedUploads"}) {
        ASSERT_EQ(0, mkdir((rootsFolder.Path() + folder).c_str(), 0755)) << folder;
        ASSERT_EQ(0, chmod((rootsFolder.Path() + folder).c_str(), 0755)) << folder;
    }
    const std::string home = top.Path() + "/home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, chown(home.c_str(), 65534, 65534));
    const std::string target = rootsFolder.Path();
    const std::string link = home + "/cache";
    ASSERT_TRUE(AsAnotherUser([&] { return symlink(target.c_str(), link.c_str()) == 0; }));

    for (const std::string& chosen : {link + "/", link + "/made/"}) {
        SCOPED_TRACE(chosen);
        GlobalConfig* config = Settings({});
        config->cacheDirectory.value = chosen.c_str();
        CVException refused = Failure([&] { manager->SetConfig(config); });
        EXPECT_EQ(xCreateCacheDirectoryFailed, refused.code);
        EXPECT_NE(std::string::npos, std::string(refused.errorDetails).find(chosen)) << refused.errorDetails;
        EXPECT_EQ(CStr("first"), manager->GetActiveSettings()->computerName.value);
        EXPECT_FALSE(Exists(target + "/temp"));
        EXPECT_FALSE(Exists(target + "/made"));
        for (const char* folder : {"", "/logs", "/FailedUploads"}) {
            struct stat info = {};
            ASSERT_EQ(0, lstat((target + folder).c_str(), &info)) << folder;
            EXPECT_EQ(0755u, info.st_mode & 07777) << folder;
        }
    }
}

// A shared cache folder that already held the service's files directly (before the service
// kept them in a folder of its own): the service's own folders move into its folder, so that
// queued uploads and the disks' databases are kept; what another user owns there stays put and
// is not used.
TEST(CorvaneManagerCacheFolderTest, TheServicesOwnFoldersInASharedFolderMoveIntoItsOwnFolder)
{
    testutil::TempDir sharedDir;
    const std::string shared = sharedDir.Path();
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    for (const char* folder : {"/logs", "/FailedUploads", "/my-disk"}) {
        ASSERT_EQ(0, mkdir((shared + folder).c_str(), 0700)) << folder;
    }
    ASSERT_TRUE(testutil::WriteFile(shared + "/logs/backuplog.csv", "kept\n"));
    ASSERT_TRUE(testutil::WriteFile(shared + "/my-disk/cache.db", "queue"));
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, mkdir((shared + "/their-disk").c_str(), 0777));
        ASSERT_EQ(0, chown((shared + "/their-disk").c_str(), 65534, 65534));
    }
    std::unique_ptr<CorvaneManager> manager(CorvaneManager::Create(nullptr, nullptr));
    GlobalConfig* config = new GlobalConfig();
    config->cacheDirectory.value = (shared + "/").c_str();
    for (const char* name : {"my-disk", "their-disk"}) {
        BucketConfig* disk = new BucketConfig();
        disk->bucketName.value = name;
        config->AddBucketConfig(disk);
    }
    manager->SetConfig(config);
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    manager->Shutdown();

    const std::string own = shared + "/corvane-" + std::to_string(geteuid());
    EXPECT_EQ(CStr((own + "/").c_str()), active->ServiceCacheDirectory());
    EXPECT_EQ(CStr((shared + "/").c_str()), active->cacheDirectory.value) << "the user's choice is kept as it is";
    EXPECT_EQ("kept\n", testutil::ReadFile(own + "/logs/backuplog.csv"));
    EXPECT_EQ("queue", testutil::ReadFile(own + "/my-disk/cache.db"));
    EXPECT_TRUE(Exists(own + "/FailedUploads"));
    EXPECT_FALSE(Exists(shared + "/logs"));
    if (root) {
        EXPECT_TRUE(Exists(shared + "/their-disk"));
        EXPECT_FALSE(Exists(own + "/their-disk"));
    }
}

// A sync folder's local path resolves in the service's process, whose working folder is "/" or
// anything else: a caller's settings naming one by a relative path are refused whole wherever
// they enter, and the engine keeps what it had. Settings read from the file are still taken (the
// service must start); such a folder fails its own runs instead.
TEST_F(ManagerTest, SyncFoldersGivenByRelativePathsAreRefusedWhereSettingsEnter)
{
    MakeManager();
    // A 2.0-layout disk (never started here): the compatible layout has no sync folders, which
    // the settings' clean-up would drop.
    auto withFolder = [&](const char* local) {
        BucketConfig* disk = DiskConfig("relative-sync");
        disk->accountType.value = BucketAccountLoftstore;
        BackupDirectoryConfig* folder = new BackupDirectoryConfig();
        folder->directoryName.value = local;
        folder->basePath.value = "/sync/docs/";
        disk->syncConfig.PutRear(folder);
        return disk;
    };
    GlobalConfig* first = Settings({});
    first->computerName.value = "first";
    manager->SetConfig(first);

    GlobalConfig* given = Settings({});
    given->AddBucketConfig(withFolder("docs"));
    CVException refused = Failure([&] { manager->SetConfig(given); });
    EXPECT_EQ(xInvalidPath, refused.code);
    EXPECT_NE(std::string::npos, std::string(refused.errorDetails).find("\"docs\" is not an absolute path"))
        << refused.errorDetails;
    EXPECT_EQ(CStr("first"), manager->GetActiveSettings()->computerName.value);
    EXPECT_EQ(0, manager->GetActiveSettings()->buckets.Count());

    GlobalConfig* edited = manager->GetActiveConfiguration();
    edited->computerName.value = "edited";
    edited->AddBucketConfig(withFolder("./docs"));
    EXPECT_EQ(xInvalidPath, Failure([&] { manager->Reconfigure(edited); }).code);
    EXPECT_EQ(CStr("first"), manager->GetActiveSettings()->computerName.value);

    EXPECT_EQ(xInvalidPath, Failure([&] { manager->AddBucket(withFolder("docs/")); }).code);
    EXPECT_EQ(0, manager->GetActiveSettings()->buckets.Count());

    // Absolute paths are taken, and so is a folder with no local path (not synced here).
    const std::string absolute = home.Path() + "/docs";
    GlobalConfig* usable = Settings({});
    BucketConfig* disk = withFolder(absolute.c_str());
    BackupDirectoryConfig* elsewhere = new BackupDirectoryConfig();
    elsewhere->basePath.value = "/sync/other/";
    disk->syncConfig.PutRear(elsewhere);
    usable->AddBucketConfig(disk);
    manager->SetConfig(usable);
    ASSERT_EQ(1, manager->GetActiveSettings()->buckets.Count());
    ASSERT_EQ(2, manager->GetActiveSettings()->buckets.GetFirst()->syncConfig.Count());

    // An old settings file holding a relative path still loads.
    manager->SaveConfig(kNoUserInteraction);
    const std::string file = home.Path() + "/data/corvaneserver-settings.xml";
    std::ifstream saved(file);
    std::string text((std::istreambuf_iterator<char>(saved)), {});
    const size_t at = text.find(absolute);
    ASSERT_NE(std::string::npos, at) << text;
    text.replace(at, absolute.size(), "docs");
    WriteFile(file, text);
    ASSERT_TRUE(manager->LoadConfig(nullptr, false, nullptr));
    EXPECT_EQ(CStr("docs"), manager->GetActiveSettings()->buckets.GetFirst()->syncConfig.GetFirst()->directoryName.value);
}

TEST_F(ManagerTest, EmptySettingsCarryTheDelegatesProxy)
{
    class Delegate : public CorvaneManagerDelegate {
    public:
        CStr GetDefaultProxyServer() override { return "http://proxy.test:3128"; }
    } delegate;
    manager = CorvaneManager::Create(&events, &delegate);
    std::unique_ptr<GlobalConfig> empty(manager->GetActiveConfiguration());
    EXPECT_TRUE(empty->proxyServer.enabled.value);
    EXPECT_EQ(CStr("proxy.test:3128"), empty->proxyServer.proxyServer.value);
    delete manager;
    manager = CorvaneManager::Create(&events, nullptr);
    std::unique_ptr<GlobalConfig> plain(manager->GetEmptyConfiguration());
    EXPECT_FALSE(plain->proxyServer.enabled.value);
}

// ---------------------------------------------------------------------------------------------
// Reconfigure

TEST_F(ManagerTest, ReconfigureMovesTheCacheOnlyIntoAnEmptyFolder)
{
    struct Case {
        const char* name;
        bool targetHasFile;
        bool moved;
    };
    const Case cases[] = {
        {"empty target", false, true},
        {"target in use", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir folders;
        std::string oldCache = folders.Path() + "/old/";
        std::string newCache = folders.Path() + "/new/";
        mkdir(oldCache.c_str(), 0700);
        mkdir((oldCache + "disk").c_str(), 0700);
        mkdir((oldCache + ".hidden").c_str(), 0700);
        mkdir(newCache.c_str(), 0700);
        WriteFile(oldCache + "disk/cache.db", "listing");
        WriteFile(oldCache + ".hidden/keep", "x");
        if (c.targetHasFile) {
            WriteFile(newCache + "somebody-elses", "y");
        }

        MakeManager();
        GlobalConfig* config = Settings({});
        config->cacheDirectory.value = oldCache.c_str();
        manager->SetConfig(config);
        GlobalConfig* edited = manager->GetActiveConfiguration();
        edited->cacheDirectory.Set(newCache.c_str());
        edited->logDuration.Set(9);
        manager->Reconfigure(edited);

        // The other change is applied either way.
        EXPECT_EQ(9, manager->GetLogger()->GetLogDuration());
        EXPECT_EQ(msStopped, manager->GetManagerState());
        EXPECT_EQ((std::vector<std::string>{"config"}), events.Events("config"));
        CStr active = manager->GetActiveSettings()->cacheDirectory.value;
        if (c.moved) {
            EXPECT_EQ(CStr(newCache.c_str()), active);
            EXPECT_EQ("listing", testutil::ReadFile(newCache + "disk/cache.db"));
            EXPECT_FALSE(Exists(oldCache + "disk/cache.db"));
            // Hidden folders stay behind.
            EXPECT_TRUE(Exists(oldCache + ".hidden/keep"));
            EXPECT_FALSE(Exists(newCache + ".hidden"));
        } else {
            EXPECT_EQ(CStr(oldCache.c_str()), active);
            EXPECT_EQ("listing", testutil::ReadFile(oldCache + "disk/cache.db"));
            EXPECT_FALSE(Exists(newCache + "disk"));
        }
        manager->Shutdown();
        delete manager;
        manager = nullptr;
        events.Clear();
    }
}

TEST_F(ManagerTest, ReconfigureNeedsSettingsAndTakesOverWhatItIsGiven)
{
    MakeManager();
    // Without settings: refused, and the given settings are not leaked.
    CVException refused = Failure([&] { manager->Reconfigure(new GlobalConfig()); });
    EXPECT_EQ(xAssertFailed, refused.code);
    EXPECT_EQ(CStr("globalConfig != NULL && managerState != msUnconfigured"), refused.errorDetails);
}

TEST_F(ManagerTest, ReconfigureOfARunningEngineRemovesDisksThatLeftTheSettings)
{
    std::string kept = NewBucket("mgr-kept");
    std::string dropped = NewBucket("mgr-dropped");
    MakeManager();
    manager->SetConfig(Settings({kept, dropped}));
    manager->Startup();
    ASSERT_EQ((std::vector<std::string>{kept, dropped}), RunningBuckets());

    GlobalConfig* edited = manager->GetActiveConfiguration();
    BucketConfig* gone = edited->GetBucketConfigByBucketName(dropped.c_str());
    edited->buckets.Remove(gone);
    delete gone;
    manager->Reconfigure(edited);

    EXPECT_EQ(msStarted, manager->GetManagerState());
    EXPECT_EQ((std::vector<std::string>{kept}), RunningBuckets());
    EXPECT_EQ(1u, Relayed().Snapshot().size());
    // The remote change monitor was stopped for the change and watches the remaining disk again.
    std::vector<BucketManager*> running = manager->GetBucketManagers();
    EXPECT_EQ(std::set<BucketManager*>(running.begin(), running.end()), Watched().Snapshot());
    // No new login for an in-place change.
    EXPECT_EQ(1u, RequestPaths("/sublogin.ashx").size());
}

TEST_F(ManagerTest, ADiskThatFailsToTakeNewSettingsIsStoppedAndTheOthersStillTakeThem)
{
    std::string failing = NewBucket("mgr-refuses");
    std::string other = NewBucket("mgr-accepts");
    MakeManager();
    manager->SetConfig(Settings({failing, other}));
    manager->Startup();

    // The first disk's reconfiguration fails at its last step.
    RecordingMonitor::FailNextWatch() = true;
    GlobalConfig* edited = manager->GetActiveConfiguration();
    edited->logDuration.Set(5);
    CVException failed = Failure([&] { manager->Reconfigure(edited); });
    EXPECT_EQ(CStr("The remote change monitor refused the disk."), failed.errorDetails);
    EXPECT_EQ((std::vector<std::string>{other}), RunningBuckets());
    EXPECT_EQ(5, manager->GetLogger()->GetLogDuration());

    // The replaced settings go with the next change: no running disk may still use them.
    GlobalConfig* again = manager->GetActiveConfiguration();
    again->logDuration.Set(6);
    manager->Reconfigure(again);
    manager->Think(kStart + 1);
    EXPECT_EQ((std::vector<std::string>{other}), RunningBuckets());
}

// ---------------------------------------------------------------------------------------------
// Update checks

TEST_F(ManagerTest, TheFirstUpdateCheckWaitsFiveMinutesAndThenFollowsTheLoginsInterval)
{
    MakeManager();
    // No settings: nothing is due.
    manager->Think(kStart + 1000);
    EXPECT_EQ(kStart + 300, manager->GetNextUpdateCheck());
    manager->SetConfig(Settings({}));
    manager->Think(kStart + 300);
    EXPECT_EQ(kStart + 300, manager->GetNextUpdateCheck());
    // Before any login the interval is 0: every idle pass may start one.
    manager->Think(kStart + 301);
    EXPECT_EQ(kStart + 301, manager->GetNextUpdateCheck());

    SettableClock::Set(kStart + 400);
    manager->Startup();
    manager->Think(kStart + 401);
    EXPECT_EQ(kStart + 401 + 86400, manager->GetNextUpdateCheck());
    manager->Think(kStart + 402);
    EXPECT_EQ(kStart + 401 + 86400, manager->GetNextUpdateCheck());
}

// The updater tells of a new build on its own thread while SetConfig may replace and delete the
// settings: the manager reads them under its lock, so the call waits while another holds it.
TEST_F(ManagerTest, AnUpdateNoticeReadsTheSettingsUnderTheManagersLock)
{
    MakeManager();
    manager->SetConfig(Settings({}));
    std::atomic<bool> returned{false};
    std::thread notice;
    {
        VAutoMutex hold(manager->GetManagerMutex());
        notice = std::thread([&] {
            manager->OnUpdateAvailable(111, "Corvane 1.1.1", "https://127.0.0.1/u.deb", "");
            returned.store(true);
        });
        EXPECT_FALSE(threadtest::WaitUntil([&] { return returned.load(); }, 500));
    }
    notice.join();
    EXPECT_TRUE(returned.load());
}

// ---------------------------------------------------------------------------------------------
// RPC dispatch seam

TEST_F(ManagerTest, MethodCallsGoThroughTheInstalledTable)
{
    class Table : public ManagerMethodTableHook {
    public:
        void Dispatch(ICVManager* target, VXRMethodCall* call, VXRMethodResponse*) override
        {
            manager = target;
            name = call->GetMethodName();
        }
        ICVManager* manager = nullptr;
        CStr name;
    } table;
    MakeManager();
    VXRMethodCall call("mgr.GetManagerState");
    VXRMethodResponse response;

    CVException missing = Failure([&] { manager->HandleMethodCall(nullptr, &call, &response); });
    EXPECT_EQ(xMethodNotFound, missing.code);
    EXPECT_EQ(CStr("Method mgr.GetManagerState not recognized."), missing.errorDetails);

    SetManagerMethodTable(&table);
    manager->HandleMethodCall(nullptr, &call, &response);
    SetManagerMethodTable(nullptr);
    EXPECT_EQ(manager, table.manager);
    EXPECT_EQ(CStr("mgr.GetManagerState"), table.name);
}
