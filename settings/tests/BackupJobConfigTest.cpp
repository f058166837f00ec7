// Backup jobs and folders: the new job, folder ids on every load of a disk, the normalised
// base path, network shares, moving folders between jobs, the random start of a new schedule,
// and the small documents that carry one job or one folder (expected texts written out from
// the item forms).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "CVConfiguration.h"
#include "CVException.h"
#include "SettingsTestUtil.h"

using settingstest::LoadItem;

namespace {

TEST(BackupJobConfigTest, ANewJobHasAGUIDAndReportsItsChange)
{
    BackupJobConfig job;
    ASSERT_EQ(16u, job.backupJobGUID.value.GetLength());
    EXPECT_EQ(strspn(job.backupJobGUID.value, "0123456789abcdef"), 16u);
    EXPECT_NE(job.backupJobGUID.value, BackupJobConfig().backupJobGUID.value);
    EXPECT_TRUE(job.Modified());
    EXPECT_TRUE(job.backupJobGUID.Modified());
    EXPECT_EQ(nullptr, job.parent);

    BackupJobConfig clean(job, false);
    EXPECT_FALSE(clean.Modified());
    EXPECT_EQ(job.backupJobGUID.value, clean.backupJobGUID.value);
    EXPECT_TRUE(BackupJobConfig(job, true).Modified());
}

TEST(BackupDirectoryConfigTest, BasePathIsNormalisedOnEveryLoad)
{
    struct Case {
        const char* stored;
        const char* loaded;
    } cases[] = {
        {"\\Users\\me\\\\Docs", "/Users/me/Docs/"},
        {"", "/"},
        {"a//b///c", "/a/b/c/"},
        {"/already/", "/already/"},
        {"//", "/"},
    };
    for (const Case& c : cases) {
        BackupDirectoryConfig folder;
        LoadItem(folder,
                 std::string("<BackupDirectoryConfig><basePath>") + c.stored + "</basePath></BackupDirectoryConfig>");
        EXPECT_STREQ(c.loaded, folder.basePath.value) << c.stored;
        EXPECT_FALSE(folder.Modified()) << c.stored;
    }
}

// Two disks loaded from one text: backup folders get new ids on every load, jobs only when
// asked, sync folders never.
TEST(BackupJobConfigTest, FolderIdsOnLoad)
{
    const std::string disk =
        "<BucketConfig><bucketID>5</bucketID><backupJobs><value><BackupJobConfig><backupJobID>6</backupJobID>"
        "<backupDirectories><value><BackupDirectoryConfig><backupDirectoryID>7</backupDirectoryID>"
        "</BackupDirectoryConfig></value><value><BackupDirectoryConfig><backupDirectoryID>7</backupDirectoryID>"
        "</BackupDirectoryConfig></value></backupDirectories></BackupJobConfig></value></backupJobs>"
        "<syncConfig><value><BackupDirectoryConfig><backupDirectoryID>8</backupDirectoryID></BackupDirectoryConfig>"
        "</value></syncConfig></BucketConfig>";

    std::set<int> folderIds;
    for (int round = 0; round < 2; ++round) {
        BucketConfig loaded;
        LoadItem(loaded, disk, nullptr, 0);
        EXPECT_EQ(5, loaded.bucketID.value);
        BackupJobConfig* job = loaded.backupJobs.GetFirst();
        ASSERT_NE(nullptr, job);
        EXPECT_EQ(6, job->backupJobID.value);
        EXPECT_EQ(&loaded, job->parent);
        for (BackupDirectoryConfig* folder = job->backupDirectories.BeginIteration(); folder != nullptr;
             folder = job->backupDirectories.NextItem(folder)) {
            EXPECT_EQ(job, folder->parent);
            EXPECT_TRUE(folder->backupDirectoryID.Modified());
            EXPECT_TRUE(folderIds.insert(folder->backupDirectoryID.value).second);
        }
        BackupDirectoryConfig* sync = loaded.syncConfig.GetFirst();
        ASSERT_NE(nullptr, sync);
        EXPECT_EQ(8, sync->backupDirectoryID.value);
        EXPECT_EQ(nullptr, sync->parent);
    }
    EXPECT_EQ(4u, folderIds.size());
    EXPECT_EQ(0u, folderIds.count(7));

    BucketConfig renumbered;
    LoadItem(renumbered, disk, nullptr, kConfigLoadRenumber);
    EXPECT_NE(6, renumbered.backupJobs.GetFirst()->backupJobID.value);
    EXPECT_TRUE(renumbered.backupJobs.GetFirst()->backupJobID.Modified());
    EXPECT_EQ(5, renumbered.bucketID.value);  // a disk's own id is its configuration's business

    // A job loaded on its own renumbers its folders only when asked.
    BackupJobConfig job;
    LoadItem(job, "<BackupJobConfig><backupDirectories><value><BackupDirectoryConfig><backupDirectoryID>7"
                  "</backupDirectoryID></BackupDirectoryConfig></value></backupDirectories></BackupJobConfig>");
    EXPECT_EQ(7, job.backupDirectories.GetFirst()->backupDirectoryID.value);
    EXPECT_EQ(&job, job.backupDirectories.GetFirst()->parent);
}

TEST(BackupJobConfigTest, NetworkSharesAreUpdatedInPlace)
{
    BackupJobConfig job;
    EXPECT_TRUE(job.AddOrUpdateNetworkShare("\\\\server\\share", "u1", "p1"));
    EXPECT_TRUE(job.AddOrUpdateNetworkShare("\\\\server\\other", "u2", "p2"));
    EXPECT_TRUE(job.AddOrUpdateNetworkShare("\\\\server\\share", "u3", "p3"));
    ASSERT_EQ(2, job.networkShares.Count());
    NetworkShareConfig* share = job.GetNetworkShareByPath("\\\\server\\share");
    ASSERT_EQ(job.networkShares.GetFirst(), share);
    EXPECT_STREQ("u3", share->username.value);
    EXPECT_STREQ("p3", share->password.value);
    EXPECT_EQ(nullptr, job.GetNetworkShareByPath("\\\\SERVER\\share"));

    // A marked copy carries the changed password of one share.
    BackupJobConfig clean(job, false);
    clean.GetNetworkShareByPath("\\\\server\\other")->password.Set(CStr("changed"));
    BackupJobConfig marked(clean, true);
    EXPECT_TRUE(marked.Modified());
    EXPECT_TRUE(marked.GetNetworkShareByPath("\\\\server\\other")->password.Modified());
    EXPECT_FALSE(marked.GetNetworkShareByPath("\\\\server\\share")->Modified());
}

TEST(BackupJobConfigTest, ReplaceBackupDirectoriesMovesFoldersAndShares)
{
    BackupJobConfig target;
    target.AddBackupDirectoryConfig(new BackupDirectoryConfig);
    target.AddOrUpdateNetworkShare("old", "u", "p");

    BackupJobConfig other;
    BackupDirectoryConfig* a = new BackupDirectoryConfig;
    BackupDirectoryConfig* b = new BackupDirectoryConfig;
    a->directoryName.value = "/a";
    b->directoryName.value = "/b";
    other.AddBackupDirectoryConfig(a);
    other.AddBackupDirectoryConfig(b);
    other.AddOrUpdateNetworkShare("s1", "u", "p");
    other.AddOrUpdateNetworkShare("s2", "u", "p");
    int oldIdOfB = b->backupDirectoryID.value;
    other.backupDirectories.listModified = false;
    other.networkShares.listModified = false;

    target.ReplaceBackupDirectories(&other);
    EXPECT_EQ(0, other.backupDirectories.Count());
    EXPECT_EQ(0, other.networkShares.Count());
    EXPECT_FALSE(other.backupDirectories.listModified);
    EXPECT_FALSE(other.networkShares.listModified);
    ASSERT_EQ(2, target.backupDirectories.Count());
    EXPECT_EQ(a, target.backupDirectories.GetAt(0));
    EXPECT_EQ(b, target.backupDirectories.GetAt(1));
    EXPECT_EQ(&target, b->parent);
    EXPECT_GT(b->backupDirectoryID.value, oldIdOfB);
    ASSERT_EQ(2, target.networkShares.Count());
    EXPECT_STREQ("s1", target.networkShares.GetAt(0)->uncPath.value);
    EXPECT_STREQ("s2", target.networkShares.GetAt(1)->uncPath.value);
    EXPECT_TRUE(target.backupDirectories.listModified);
}

TEST(ConfigBackupScheduleTest, ANewScheduleStartsInTheNight)
{
    struct Case {
        const char* zone;
        int hours[2];
    } cases[] = {
        {"EST5", {22, 23}}, {"PST8", {1, 2}}, {"CET-1", {0, 1}}, {"UTC0", {0, 1}}, {"HST10", {0, 1}},
    };
    for (const Case& c : cases) {
        testutil::ScopedTimeZone zone(c.zone);
        std::set<int> hours;
        for (int i = 0; i < 200; ++i) {
            ConfigBackupSchedule schedule("schedule");
            hours.insert(schedule.hourOfDay.value);
            EXPECT_EQ(0, schedule.minOfHour.value % 5);
            EXPECT_GE(schedule.minOfHour.value, 0);
            EXPECT_LE(schedule.minOfHour.value, 55);
            EXPECT_EQ(schedule.hourOfDay.value != 0, schedule.hourOfDay.Modified());
            EXPECT_EQ(BackupIntervalDaily, schedule.interval.Get());
        }
        EXPECT_EQ((std::set<int>{c.hours[0], c.hours[1]}), hours) << c.zone;
    }
}

TEST(BackupJobConfigTest, JobDocument)
{
    BackupJobConfig job;
    job.backupJobGUID.value = "0123456789abcdef";
    job.schedule.hourOfDay.value = 23;
    job.schedule.minOfHour.value = 45;
    job.jobName.value = "Docs & Mail";
    job.backupJobID.value = 12;
    job.AddOrUpdateNetworkShare("\\\\nas\\docs", "me", "pw<1>");
    BackupJobConfig clean(job, false);
    clean.enabled.Set(false);

    EXPECT_STREQ("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
                 "<document>\n"
                 "<BackupJobConfig modified=\"1\">\n"
                 "<jobName>Docs &amp; Mail</jobName>\n"
                 "<enabled modified=\"1\">0</enabled>\n"
                 "<backupJobID>12</backupJobID>\n"
                 "<backupJobGUID>0123456789abcdef</backupJobGUID>\n"
                 "<schedule>\n"
                 "<interval>5</interval>\n"
                 "<dayOfWeek>0</dayOfWeek>\n"
                 "<hourOfDay>23</hourOfDay>\n"
                 "<minOfHour>45</minOfHour>\n"
                 "</schedule>\n"
                 "<maxBackupMin>0</maxBackupMin>\n"
                 "<runMissedAsap>1</runMissedAsap>\n"
                 "<wakeFromSleep>1</wakeFromSleep>\n"
                 "<autoCleanup>0</autoCleanup>\n"
                 "<useSnapshots>1</useSnapshots>\n"
                 "<ignoreTZChanges>0</ignoreTZChanges>\n"
                 "<multipleUploads>1</multipleUploads>\n"
                 "<customArchiveConfig>0</customArchiveConfig>\n"
                 "<archiveConfig>\n"
                 "<archiveUpdated>1</archiveUpdated>\n"
                 "<archiveDeleted>1</archiveDeleted>\n"
                 "<maxArchiveSize>5000</maxArchiveSize>\n"
                 "<maxArchiveCount>10</maxArchiveCount>\n"
                 "<enableExcludeTypes>0</enableExcludeTypes>\n"
                 "<enableExcludeFolders>0</enableExcludeFolders>\n"
                 "<archiveExcludeTypes></archiveExcludeTypes>\n"
                 "<archiveExcludeFolders></archiveExcludeFolders>\n"
                 "</archiveConfig>\n"
                 "<archiveCleanupConfig>\n"
                 "<minArchiveCount>0</minArchiveCount>\n"
                 "<archiveDuration>95</archiveDuration>\n"
                 "</archiveCleanupConfig>\n"
                 "<backupDirectories></backupDirectories>\n"
                 "<reportSummaries>1</reportSummaries>\n"
                 "<reportLogs>1</reportLogs>\n"
                 "<networkShares>\n"
                 "<value>\n"
                 "<NetworkShareConfig>\n"
                 "<uncPath>\\\\nas\\docs</uncPath>\n"
                 "<username>me</username>\n"
                 "<password>pw&lt;1></password>\n"
                 "</NetworkShareConfig>\n"
                 "</value>\n"
                 "</networkShares>\n"
                 "<backupJobType>0</backupJobType>\n"
                 "<scriptsEnabled>0</scriptsEnabled>\n"
                 "<preBackupScript></preBackupScript>\n"
                 "<postBackupScript></postBackupScript>\n"
                 "<failureBackupScript></failureBackupScript>\n"
                 "</BackupJobConfig>\n"
                 "</document>",
                 clean.SaveToXMLString());

    std::unique_ptr<BackupJobConfig> back(BackupJobConfig::CreateFromXML(clean.SaveToXMLString(), nullptr, 0));
    EXPECT_STREQ("Docs & Mail", back->jobName.value);
    EXPECT_FALSE(back->enabled.value);
    EXPECT_TRUE(back->enabled.Modified());
    EXPECT_FALSE(back->jobName.Modified());
    EXPECT_STREQ("0123456789abcdef", back->backupJobGUID.value);
    EXPECT_EQ(23, back->schedule.hourOfDay.value);
    EXPECT_STREQ("pw<1>", back->GetNetworkShareByPath("\\\\nas\\docs")->password.value);
}

TEST(BackupDirectoryConfigTest, FolderDocument)
{
    BackupDirectoryConfig folder;
    folder.directoryName.value = "/home/me";
    folder.basePath.value = "/me/";
    folder.fileList.values.Append("*.txt");
    folder.includeType.value = IncludeListedTypes;
    EXPECT_STREQ("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
                 "<document>\n"
                 "<BackupDirectoryConfig>\n"
                 "<directoryName>/home/me</directoryName>\n"
                 "<backupDirectoryID>0</backupDirectoryID>\n"
                 "<includeSubdirs>1</includeSubdirs>\n"
                 "<alwaysBackup>0</alwaysBackup>\n"
                 "<basePath>/me/</basePath>\n"
                 "<fileList>\n"
                 "<value>*.txt</value>\n"
                 "</fileList>\n"
                 "<includeType>0</includeType>\n"
                 "<excludeDirectories></excludeDirectories>\n"
                 "<excludeFiles></excludeFiles>\n"
                 "<excludeDirectoriesWildcard></excludeDirectoriesWildcard>\n"
                 "<excludeFilesWildcard></excludeFilesWildcard>\n"
                 "<syncDirection>0</syncDirection>\n"
                 "</BackupDirectoryConfig>\n"
                 "</document>",
                 folder.SaveToXMLString());

    std::unique_ptr<BackupDirectoryConfig> back(
        BackupDirectoryConfig::CreateFromXML(folder.SaveToXMLString(), nullptr, 0));
    EXPECT_STREQ("/home/me", back->directoryName.value);
    ASSERT_EQ(1, back->fileList.values.Count());
    EXPECT_EQ(IncludeListedTypes, back->includeType.Get());
}

TEST(BackupJobConfigTest, DocumentsThatDoNotParseOrHoldNoElement)
{
    struct Case {
        const char* text;
    } broken[] = {{"<document><BackupJobConfig></document>"}, {""}, {"not xml"}};
    for (const Case& c : broken) {
        try {
            std::unique_ptr<BackupJobConfig> job(BackupJobConfig::CreateFromXML(c.text, nullptr, 0));
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (CVException& e) {
            EXPECT_EQ(xXMLParseFailed, e.code);
            EXPECT_EQ(0, strncmp(e.errorDetails, "Unable to parse backup config: ", 31)) << e.errorDetails.GetString();
        }
        try {
            std::unique_ptr<BackupDirectoryConfig> folder(BackupDirectoryConfig::CreateFromXML(c.text, nullptr, 0));
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (CVException& e) {
            EXPECT_EQ(xXMLParseFailed, e.code);
            EXPECT_EQ(0, strncmp(e.errorDetails, "Unable to parse backup dir config: ", 35));
        }
    }
    try {
        BackupJobConfig::CreateFromXML(nullptr, nullptr, 0);
        ADD_FAILURE() << "no exception for a null text";
    } catch (CVException& e) {
        EXPECT_EQ(xXMLParseFailed, e.code);
    }

    std::unique_ptr<BackupJobConfig> job(BackupJobConfig::CreateFromXML("<document><other/></document>", nullptr, 0));
    EXPECT_STREQ("My Backup", job->jobName.value);
    EXPECT_EQ(16u, job->backupJobGUID.value.GetLength());
}

}  // namespace
