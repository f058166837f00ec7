// The manager's routing of disk operations, against a running engine with compatible-layout
// disks on the local Swift peer: the answer of every operation for a disk id that no running
// disk has (and without settings), snapshot listings joined from the live folder and the archive
// of old versions, the next scheduled backup over all disks, the last backup run of the log, and
// the local folder queries.
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "BackupInfo.h"
#include "BackupVaultInfo.h"
#include "BucketManagerTestSupport.h"
#include "CorvaneAsyncTestSupport.h"
#include "CorvaneSupport.h"
#include "DeletedFileList.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "FoundationTestUtil.h"
#include "ICVLogger.h"
#include "ManagerTestSupport.h"
#include "RestoreFileList.h"
#include "VelmorLogger.h"
#include "VelmorPortUnix.h"

using namespace managertest;

namespace {

// The tests that pass this id run either without settings or with a single disk, so the value only
// has to differ from that one disk's id.
const int kNoSuchDisk = 77;
// Used here only together with kNoSuchDisk, so no vault of this id has to exist anywhere.
const char* const kSomeVault = "0123456789abcdef0123456789abcdef";

// The call under test comes wrapped in a function so that it runs inside the helper, which can
// then turn the exception into a code. A caller that also wants the exception's text passes
// message; the others leave it null.
int ThrownCode(const std::function<void()>& body, std::string* message = nullptr)
{
    return bucketmanagertest::ThrownCode(body, message);
}

// Makes a fresh list for every call, because the restore calls take it over: no test deletes it,
// neither when the manager throws for lack of settings nor when it finds no disk for the id.
RestoreFileList* NewRestoreList()
{
    RestoreFileList* list = new RestoreFileList();
    list->AddRestoreFile("/docs/a.txt", "/tmp/never/a.txt", false, false, 0, true, 3, nullptr, false, 0);
    return list;
}

// Takes over the listing and deletes it on return, so a manager call can stand directly inside an
// expectation. The pointer is used without a check: an expected count of 0 therefore means an
// empty list object, not a null result.
long Count(DirectoryList* list)
{
    std::unique_ptr<DirectoryList> owned(list);
    return owned->Count();
}

long Count(OperationReport* report)
{
    std::unique_ptr<OperationReport> owned(report);
    return owned->Count();
}

// The original names (archive prefix taken off) of a listing's files, which it deletes.
std::set<std::string> FileNames(DirectoryList* list)
{
    std::unique_ptr<DirectoryList> owned(list);
    std::set<std::string> names;
    for (DirectoryEntry* entry = owned->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        // Folders are left out, so the expected sets in the tests name files only.
        if (entry->isDirectory) {
            continue;
        }
        CStr original;
        // An archived name gives back its original, as "ARCHIVE2000000000-a.txt" gives "a.txt". A
        // live name such as "b.txt" is not recognized as archived and is taken unchanged below.
        if (!IsArchiveFile(entry->GetFileNameFromPath(), nullptr, nullptr, &original)) {
            original = entry->GetFileNameFromPath();
        }
        // The set drops order and repetition: a comparison with it tells which names appear, not
        // how often or in what sequence.
        names.insert(original.GetString());
    }
    return names;
}

}  // namespace

// Asks one manager twice, first before it has settings and then with one running disk of another
// id. The first half has to come before SetConfig, since the missing settings are what it is
// about.
TEST_F(ManagerTest, ADiskIdWithoutARunningDiskAnswersAsTheTableSays)
{
    MakeManager();
    // Without settings: what needs them fails, the reports and vault queries answer empty.
    const std::vector<std::pair<const char*, std::function<void()>>> needSettings = {
        {"CancelActiveOperation", [&] { manager->CancelActiveOperation(kNoSuchDisk, 1); }},
        {"CancelQueuedOperations", [&] { manager->CancelQueuedOperations(kNoSuchDisk); }},
        {"ExpireClearCache", [&] { manager->ExpireClearCache(kNoSuchDisk, ctAllCaches, true); }},
        {"RunBackup", [&] { manager->RunBackup(kNoSuchDisk, 1); }},
        {"CancelBackupRestore", [&] { manager->CancelBackupRestore(kNoSuchDisk, 1); }},
        {"RunConsistencyCheck", [&] { manager->RunConsistencyCheck(kNoSuchDisk); }},
        {"GetDirectoryListing", [&] { Count(manager->GetDirectoryListing(kNoSuchDisk, "/")); }},
        {"GetSnapshotDirectoryListing", [&] { Count(manager->GetSnapshotDirectoryListing(kNoSuchDisk, "/", 0)); }},
        {"StartBlockBackupRestore",
         [&] { manager->StartBlockBackupRestore(kNoSuchDisk, kSomeVault, NewRestoreList()); }},
        {"StartLegacyRestore", [&] { manager->StartLegacyRestore(kNoSuchDisk, NewRestoreList()); }},
        {"StartBackupSearch", [&] { manager->StartBackupSearch(kNoSuchDisk, 1, 0); }},
        {"StartBackupCleanup", [&] { manager->StartBackupCleanup(new DeletedFileList(kNoSuchDisk, 1)); }},
        {"StartBackupGarbageCollection", [&] { manager->StartBackupGarbageCollection(kNoSuchDisk); }},
        {"StartBackupOptimization", [&] { manager->StartBackupOptimization(kNoSuchDisk); }},
        {"EnableAllBackups", [&] { manager->EnableAllBackups(true); }},
        {"IsAllBackupsEnabled", [&] { manager->IsAllBackupsEnabled(); }},
        {"EnableSync", [&] { manager->EnableSync(true); }},
        {"AddBackupJob", [&] { manager->AddBackupJob(kNoSuchDisk, new BackupJobConfig()); }},
    };
    // The code alone would not tell one failed assertion from another. That the text names
    // globalConfig shows that the missing settings stopped the call, not some later check.
    for (const auto& call : needSettings) {
        std::string message;
        EXPECT_EQ(xAssertFailed, ThrownCode(call.second, &message)) << call.first;
        EXPECT_NE(std::string::npos, message.find("globalConfig")) << call.first << ": " << message;
    }
    EXPECT_EQ(0, Count(manager->GetActiveOperationReport(kNoSuchDisk)));
    EXPECT_EQ(0, Count(manager->GetPendingOperationReport(kNoSuchDisk)));
    // Asking whether sync is on answers false without settings, while switching it with EnableSync
    // is among the calls that throw above.
    EXPECT_FALSE(manager->IsSyncEnabled());
    CStr name("unchanged");
    // True means that no backup is scheduled, and the name must then stay as the caller left it,
    // hence the preset text. The time pointer may be null.
    EXPECT_TRUE(manager->GetNextBackupJobInfo(nullptr, name));
    EXPECT_EQ(CStr("unchanged"), name);

    // With settings and a running disk, another id: the table's answers, nothing handed over
    // is left behind (ASan).
    std::string bucket = NewBucket("mgr-route");
    manager->SetConfig(Settings({bucket}));
    manager->Startup();
    // With exactly one disk running, the answers below come from an id that matches nothing and
    // not from an engine without disks.
    ASSERT_EQ(1u, manager->GetBucketManagers().size());

    EXPECT_EQ(0, Count(manager->GetActiveOperationReport(kNoSuchDisk)));
    EXPECT_EQ(0, Count(manager->GetPendingOperationReport(kNoSuchDisk)));
    // These calls return nothing that could be compared. What is tested is that they come back at
    // all: an exception from one of them would fail the test.
    manager->CancelActiveOperation(kNoSuchDisk, 1);
    manager->CancelQueuedOperations(kNoSuchDisk);
    manager->ExpireClearCache(kNoSuchDisk, ctAllCaches, true);
    manager->RunBackup(kNoSuchDisk, 1);
    manager->CancelBackupRestore(kNoSuchDisk, 1);
    manager->RunConsistencyCheck(kNoSuchDisk);
    manager->RestartKeyManagerForBucketByID(kNoSuchDisk);
    EXPECT_EQ(0, Count(manager->GetDirectoryListing(kNoSuchDisk, "/")));
    EXPECT_EQ(0, Count(manager->GetSnapshotDirectoryListing(kNoSuchDisk, "/", 0)));
    EXPECT_EQ(0, Count(manager->GetBackupDirectoryListing(kNoSuchDisk, kSomeVault, 1, "/", true, true)));
    std::unique_ptr<BackupVaultInfoList> vaults(manager->GetBackupVaultList(kNoSuchDisk));
    EXPECT_EQ(0, vaults->Count());
    std::unique_ptr<VelmorList<BackupInfo>> backups(manager->GetBackupList(kNoSuchDisk, kSomeVault));
    EXPECT_EQ(0, backups->Count());
    EXPECT_EQ(-1, manager->OpenBackupVaultForRestore(kNoSuchDisk, kSomeVault, true));
    // Preset to values no empty folder would give, so that the check below can tell outputs left
    // alone from outputs set to 0.
    int fileCount = 5;
    long totalSize = 6;
    manager->GetBackupDirectorySize(kNoSuchDisk, kSomeVault, 1, "/", true, fileCount, totalSize);
    EXPECT_EQ(5, fileCount);
    EXPECT_EQ(6, totalSize);
    manager->StartBlockBackupRestore(kNoSuchDisk, kSomeVault, NewRestoreList());
    manager->StartLegacyRestore(kNoSuchDisk, NewRestoreList());
    EXPECT_FALSE(manager->StartBackupSearch(kNoSuchDisk, 1, 0));
    EXPECT_FALSE(manager->StartBackupCleanup(new DeletedFileList(kNoSuchDisk, 1)));
    EXPECT_FALSE(manager->StartBackupCleanup(nullptr));
    EXPECT_FALSE(manager->StartBackupGarbageCollection(kNoSuchDisk));
    EXPECT_FALSE(manager->StartBackupOptimization(kNoSuchDisk));
    BackupStats stats;
    EXPECT_TRUE(manager->AsyncQueryBackupStats(kNoSuchDisk, kSomeVault, true, stats));
    manager->RemoveBackupJob(kNoSuchDisk, 1);
    manager->DeleteBackupVault(kNoSuchDisk, kSomeVault);
    manager->CreateBackupVault(kNoSuchDisk);
    std::string message;
    // Adding a job is the exception among the calls for an unknown disk: it throws instead of
    // doing nothing, and the text now names the bucket, not globalConfig. The job configuration is
    // handed over even so, and the test does not delete it.
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { manager->AddBackupJob(kNoSuchDisk, new BackupJobConfig()); }, &message));
    EXPECT_NE(std::string::npos, message.find("bucket")) << message;
    // The same id with the path "/" gave an empty listing above. That a null path throws shows
    // that the path is checked even when no disk has the id.
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { manager->GetSnapshotDirectoryListing(kNoSuchDisk, nullptr, 0); }));
}

// Builds one live folder and its archive counterpart on the peer, then asks for the same moment
// through both paths. Either path must give the same joined result, so a user who browses inside
// the archive sees what the live folder held.
TEST_F(ManagerTest, ASnapshotListingIsTheSameFromInsideAndOutsideTheArchive)
{
    std::string bucket = NewBucket("mgr-snap");
    MakeManager();
    manager->SetConfig(Settings({bucket}));
    manager->Startup();
    BucketManager* disk = manager->GetBucketManagers().at(0);
    int id = disk->GetBucketConfig()->bucketID.value;
    CorvaneAPI& api = *disk->GetCorvaneBase();
    // b.txt lives (written at 1800000000, the fixture's now); a.txt was replaced (archived) at
    // 2000000000, and its archived version carries no write time of its own (counts as 0); c.txt
    // lies in a folder beside the archive that only begins like it.
    for (const char* folder :
         {"/docs", "/~VersionArchive", "/~VersionArchive/docs", "/~VersionArchiveOld", "/~VersionArchiveOld/docs"}) {
        // The order of the names matters: each parent folder comes before the folder inside it.
        api.CreateDirectory(folder, 0);
    }
    asynctest::Write(api, "/docs/b.txt", "bravo");
    // The number in an archived name is the time of replacement, so this version of a.txt was the
    // current one until 2000000000.
    asynctest::Write(api, "/~VersionArchive/docs/ARCHIVE2000000000-a.txt", "alpha");
    asynctest::Write(api, "/~VersionArchiveOld/docs/c.txt", "charlie");

    struct Case {
        long snapshot;
        std::set<std::string> expected;
    };
    // At 1900000000 b.txt (1800000000) is written and a.txt not yet replaced (2000000000), so both
    // show. At 2100000000 a.txt is already replaced and only b.txt is left. At 1000000000 b.txt is
    // not yet written, while a.txt, whose write time counts as 0, is there.
    for (const Case& c :
         {Case{1900000000, {"a.txt", "b.txt"}}, Case{2100000000, {"b.txt"}}, Case{1000000000, {"a.txt"}}}) {
        SCOPED_TRACE(c.snapshot);
        EXPECT_EQ(c.expected, FileNames(manager->GetSnapshotDirectoryListing(id, "/docs", c.snapshot)));
        EXPECT_EQ(c.expected, FileNames(manager->GetSnapshotDirectoryListing(id, "/~VersionArchive/docs", c.snapshot)));
    }
    // A folder whose name only begins like the archive is an ordinary folder.
    EXPECT_EQ((std::set<std::string>{"c.txt"}),
              FileNames(manager->GetSnapshotDirectoryListing(id, "/~VersionArchiveOld/docs", 1900000000)));

    // Without an archive prefix nothing can be joined.
    disk->GetBucketConfig()->archivePath.value = "";
    std::string message;
    // The prefix was emptied in the running disk's own configuration, so this check has to stay
    // the last one of the test: any snapshot listing after it would fail as well.
    EXPECT_EQ(xAssertFailed,
              ThrownCode([&] { Count(manager->GetSnapshotDirectoryListing(id, "/docs", 0)); }, &message));
    EXPECT_NE(std::string::npos, message.find("archivePathLen > 0")) << message;
}

TEST_F(ManagerTest, TheNextBackupIsTheEarliestScheduledJobOfAnyDisk)
{
    std::string first = NewBucket("mgr-next-a");
    std::string second = NewBucket("mgr-next-b");
    MakeManager();
    manager->SetConfig(Settings({first, second}));
    manager->Startup();
    std::vector<BucketManager*> disks = manager->GetBucketManagers();
    ASSERT_EQ(2u, disks.size());

    // Enters a job in both places where a disk keeps one: its configuration in the disk's
    // settings, and a job object with a fixed next run time in the list of jobs. Both use the same
    // configuration object.
    auto addJob = [](BucketManager* disk, const char* name, int64_t next) {
        BackupJobConfig* config = new BackupJobConfig();
        config->jobName.value = name;
        disk->GetBucketConfig()->AddBackupJobConfig(config);
        disk->GetBackupJobs().PutRear(new bucketmanagertest::ScheduledJob(config, next));
    };
    CStr name("unchanged");
    long time = 4;
    EXPECT_TRUE(manager->GetNextBackupJobInfo(&time, name));
    // A next run time of 0 means not scheduled. Were it compared like other times, this job would
    // win as the earliest; instead the answer stays "none" and both outputs keep their values.
    addJob(disks[0], "unscheduled", 0);
    EXPECT_TRUE(manager->GetNextBackupJobInfo(&time, name));
    EXPECT_EQ(4, time);
    EXPECT_EQ(CStr("unchanged"), name);

    // The first disk offers 500 and the second 300 twice. The search must go on past the first
    // disk to find 300, and of the two equal times the job added first is kept, so an equal time
    // does not replace the choice already made.
    addJob(disks[0], "five hundred", 500);
    addJob(disks[1], "three hundred", 300);
    addJob(disks[1], "also three hundred", 300);
    EXPECT_FALSE(manager->GetNextBackupJobInfo(&time, name));
    EXPECT_EQ(300, time);
    EXPECT_EQ(CStr("three hundred"), name);
    EXPECT_FALSE(manager->GetNextBackupJobInfo(nullptr, name));

    // The switches reach every job of every disk.
    EXPECT_TRUE(manager->IsAllBackupsEnabled());
    manager->EnableAllBackups(false);
    EXPECT_FALSE(manager->IsAllBackupsEnabled());
    manager->EnableAllBackups(true);
    EXPECT_TRUE(manager->IsAllBackupsEnabled());
}

// The caller's time variable goes in as the log state it last saw and comes back as the summary
// file's modification time; 0 marks a first ask. The test sets that file time by hand after each
// flush, so that what counts as a change does not depend on the real clock.
TEST_F(ManagerTest, TheLastRunIsTheNewestBackupAtTheFirstAskThenAlsoARestoreNeverACleanupAndComesOncePerChange)
{
    MakeManager();
    manager->SetConfig(Settings({}));
    VelmorLogger* logger = manager->GetLogger();
    struct Run {
        int id;
        int64_t start;
        int duration;
        const char* result;
        const char* job;
    };
    // Runs are ranked by their end, start plus duration: A ends at 1050, R at 2010, C at 1600, D
    // at 1900 + 5 = 1905 and E at 1805 + 100 = 1905. The restore R ends last, yet a first ask
    // passes over it for a backup.
    for (const Run& run : {Run{1, 1000, 50, "COMPLETE", "A"}, Run{2, 2000, 10, "RESTORE COMPLETE", "R"},
                           Run{3, 1500, 100, "CLEANUP COMPLETE", "C"}, Run{4, 1900, 5, "COMPLETE", "D"},
                           Run{5, 1805, 100, "COMPLETE", "E"}}) {
        logger->FinishBackupJob(run.id, run.start, run.duration, "disk", 1, 1, 1, 1, 0, run.result, run.job);
    }
    // The lines must be in the file before its time is set, because a later write would replace
    // the stamp with the current time.
    logger->FlushLogs();
    std::string summary =
        std::string(VelmorLogger::LogFolderInCache(manager->GetActiveSettings()->cacheDirectory.value).GetString()) +
        "/backuplog.csv";
    utimbuf stamp = {1700000000, 1700000000};
    ASSERT_EQ(0, utime(summary.c_str(), &stamp));

    int seen = 0;
    std::unique_ptr<BackupLog> newest(manager->GetLastBackupLogEntry(&seen));
    ASSERT_NE(nullptr, newest);
    // Runs 4 and 5 end at the same second: the log reads newest lines first, so run 5 is met
    // first and wins.
    EXPECT_EQ(5, newest->backupID);
    EXPECT_STREQ("E", newest->jobName);
    EXPECT_EQ(1700000000, seen);
    // Nothing new since: none.
    EXPECT_EQ(nullptr, manager->GetLastBackupLogEntry(&seen));

    logger->FinishBackupJob(6, 3000, 1, "disk", 1, 1, 1, 1, 0, "COMPLETE", "F");
    logger->FlushLogs();
    stamp = {1700000100, 1700000100};
    ASSERT_EQ(0, utime(summary.c_str(), &stamp));
    newest.reset(manager->GetLastBackupLogEntry(&seen));
    ASSERT_NE(nullptr, newest);
    EXPECT_EQ(6, newest->backupID);
    EXPECT_EQ(1700000100, seen);

    // A restore that ends after the newest backup reaches a caller that has asked before; a
    // caller's first ask still gets the newest backup; a cleanup is never reported.
    struct Ask {
        int seenBefore;
        int expectedRun;
    };
    logger->FinishBackupJob(7, 4000, 20, "disk", 1, 1, 1, 1, 0, "RESTORE COMPLETE", "");
    logger->FinishBackupJob(8, 5000, 20, "disk", 1, 1, 1, 1, 0, "CLEANUP COMPLETE", "");
    logger->FlushLogs();
    stamp = {1700000200, 1700000200};
    ASSERT_EQ(0, utime(summary.c_str(), &stamp));
    // Both asks meet the same log. The caller who last saw 1700000100 gets run 7, the restore that
    // ended at 4020; the one who starts from 0 gets run 6, the backup that ended at 3001. The
    // cleanup, which ended at 5020, reaches neither.
    for (const Ask& ask : {Ask{1700000100, 7}, Ask{0, 6}}) {
        int time = ask.seenBefore;
        newest.reset(manager->GetLastBackupLogEntry(&time));
        ASSERT_NE(nullptr, newest) << ask.seenBefore;
        EXPECT_EQ(ask.expectedRun, newest->backupID) << ask.seenBefore;
        EXPECT_EQ(1700000200, time);
    }

    // A short restore from the drive starts and ends within the second the caller was given: it
    // still reaches the caller, once.
    logger->FinishBackupJob(9, 6000, 0, "disk", 1, 1, 0, 0, 0, "RESTORE COMPLETE", "");
    logger->FlushLogs();
    // Half a second past the stamp the caller holds, so in whole seconds the two are equal. utime
    // sets whole seconds only, hence utimensat.
    const struct timespec sameSecond[2] = {{1700000200, 500000000}, {1700000200, 500000000}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, summary.c_str(), sameSecond, 0));
    int held = 1700000200;
    newest.reset(manager->GetLastBackupLogEntry(&held));
    ASSERT_NE(nullptr, newest);
    EXPECT_EQ(9, newest->backupID);
    EXPECT_EQ(1700000200, held);
    // The value held is 1700000200 before and after the answer, yet the second ask must give
    // nothing. The caller's number alone cannot tell the two asks apart, so the manager has to
    // remember more than it hands out.
    EXPECT_EQ(nullptr, manager->GetLastBackupLogEntry(&held));
}

// The first ask prefers a backup but falls back to a restore when the log has none. A failed
// restore counts too: run 2 ends at 2005, after run 1 at 1005, while the cleanup that ends at 3005
// is left out.
TEST_F(ManagerTest, WithoutABackupTheFirstAskGetsTheNewestRestore)
{
    MakeManager();
    manager->SetConfig(Settings({}));
    VelmorLogger* logger = manager->GetLogger();
    logger->FinishBackupJob(1, 1000, 5, "disk", 3, 3, 3, 3, 0, "RESTORE COMPLETE", "");
    logger->FinishBackupJob(2, 2000, 5, "disk", 1, 1, 0, 0, 1, "RESTORE FAILED", "");
    logger->FinishBackupJob(3, 3000, 5, "disk", 1, 1, 1, 1, 0, "CLEANUP COMPLETE", "");
    logger->FlushLogs();
    int seen = 0;
    std::unique_ptr<BackupLog> newest(manager->GetLastBackupLogEntry(&seen));
    ASSERT_NE(nullptr, newest);
    EXPECT_EQ(2, newest->backupID);
    EXPECT_STREQ("RESTORE FAILED", newest->result);
}

// The manager gets no settings here, so the local folder queries must work before the service is
// configured.
TEST(CorvaneManagerLocalFolderTest, ListsAndCreatesFoldersOfTheServicesMachine)
{
    testutil::TempDir folder;
    std::unique_ptr<CorvaneManager> manager(CorvaneManager::Create(nullptr, nullptr));
    mkdir((folder.Path() + "/sub").c_str(), 0700);
    ASSERT_TRUE(testutil::WriteFile(folder.Path() + "/f.txt", "12345"));
    utimbuf stamp = {1600000000, 1600000000};
    ASSERT_EQ(0, utime((folder.Path() + "/f.txt").c_str(), &stamp));

    struct Case {
        bool includeFiles;
        std::set<std::string> expected;
    };
    for (const Case& c : {Case{false, {"sub/"}}, Case{true, {"f.txt 5 1600000000", "sub/"}}}) {
        std::unique_ptr<DirectoryList> list(manager->GetLocalDirectoryListing(folder.Path().c_str(), c.includeFiles));
        std::set<std::string> seen;
        for (DirectoryEntry* entry = list->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
            // Writes each entry as one text: a folder as its name with a slash, a file as name,
            // size and time. The five bytes "12345" stamped 1600000000 give "f.txt 5 1600000000",
            // and paths come relative to the listed folder.
            seen.insert(entry->isDirectory ? std::string(entry->GetPath()) + "/"
                                           : std::string(entry->GetPath()) + " " + std::to_string(entry->size) + " " +
                                                 std::to_string(entry->modifiedTime));
        }
        EXPECT_EQ(c.expected, seen) << c.includeFiles;
    }

    EXPECT_FALSE(manager->CreateLocalDirectory((folder.Path() + "/sub").c_str()));
    EXPECT_FALSE(manager->CreateLocalDirectory((folder.Path() + "/f.txt").c_str()));
    EXPECT_TRUE(manager->CreateLocalDirectory((folder.Path() + "/new").c_str()));
    EXPECT_TRUE(manager->DirectoryExistsUTF8((folder.Path() + "/new").c_str()));
    // Only the last folder of a path is made: a missing parent is a failure and is not created on
    // the way.
    EXPECT_FALSE(manager->CreateLocalDirectory((folder.Path() + "/missing/new").c_str()));
    EXPECT_TRUE(manager->IsDirectoryWriteableUTF8(folder.Path().c_str()));
    EXPECT_EQ(2, manager->GetPlatform());
    manager->Shutdown();
}

// "New Folder" of the folder chooser makes the folder for the user who browses: under the
// service's private umask it still gets the user's folder mode and the owner of the folder it
// is made in, not the service's. A link at the new name is never made a folder through.
TEST(CorvaneManagerLocalFolderTest, AFolderMadeThroughTheChooserIsTheEnclosingFoldersOwnersWithTheUsersMode)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving folders to other users needs root";
    }
    testutil::TempDir folder;
    const std::string home = folder.Path() + "/home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0700));
    // User and group get different numbers, so that a mix-up of the two would show in the checks
    // below.
    ASSERT_EQ(0, chown(home.c_str(), 65534, 65533));
    testutil::TempDir elsewhere;
    // The link's target does not exist, so a folder made through the link would appear as a new
    // entry in elsewhere, which must stay empty.
    ASSERT_EQ(0, symlink((elsewhere.Path() + "/planted").c_str(), (home + "/link").c_str()));
    std::unique_ptr<CorvaneManager> manager(CorvaneManager::Create(nullptr, nullptr));

    // Both masks hold beyond this test, so they are changed only around the three calls and put
    // back before anything is checked. The results wait in variables meanwhile, because a failed
    // assertion in between would return with the masks still changed.
    const mode_t serviceUmask = umask(077);
    const mode_t previousUserUmask = GetUserUmask();
    SetUserUmask(027);
    const bool made = manager->CreateLocalDirectory((home + "/restored here").c_str());
    const bool madeWithSlash = manager->CreateLocalDirectory((home + "/second/").c_str());
    const bool throughLink = manager->CreateLocalDirectory((home + "/link").c_str());
    SetUserUmask(previousUserUmask);
    umask(serviceUmask);

    EXPECT_TRUE(made);
    EXPECT_TRUE(madeWithSlash);
    EXPECT_FALSE(throughLink);
    EXPECT_TRUE(testutil::SortedEntries(elsewhere.Path()).empty());
    for (const char* name : {"/restored here", "/second"}) {
        SCOPED_TRACE(name);
        struct stat info = {};
        // lstat looks at the entry itself, so a link to a folder would not pass as a folder.
        ASSERT_EQ(0, lstat((home + name).c_str(), &info));
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(65534u, info.st_uid);
        EXPECT_EQ(65533u, info.st_gid);
        // The user's mask gives 0777 without 027, which is 0750; the service's mask 077 would have
        // given 0700. Comparing under 07777 also requires the set-id and sticky bits to be off.
        EXPECT_EQ(0750u, info.st_mode & 07777) << std::oct << (info.st_mode & 07777);
    }
    manager->Shutdown();
}
