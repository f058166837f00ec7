// The backup job export file against literal bytes, read back into a job (with the file's
// hostile and old forms), and the vault pages' display-free rules: the typed confirmation and
// the header texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "BackupJobFile.h"
#include "BackupVaultPanel.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "FoundationTestUtil.h"

namespace {

// Binary mode hands the bytes over as they are on disk, so line ends take part in the comparison.
// A path that cannot be opened gives an empty string rather than an error, and the caller's
// comparison then fails against it.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream truncates whatever the file held and is flushed and closed at the end of
// the statement, so the next line of a test can already read the file back.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The code and message of the failure of action, or "none".
template <class F> std::string Failure(F action)
{
    // Code and details are joined by one space, as in "xBadXML Unable to load ...", so one string
    // comparison checks both. Only CVException is caught; another exception type leaves this
    // function and fails the test.
    try {
        action();
    } catch (CVException& e) {
        return std::string(e.codeString.GetString()) + " " + e.errorDetails.GetString();
    }
    return "none";
}

// A job with one folder and one share, every value fixed, one pending edit.
std::unique_ptr<BackupJobConfig> SampleJob()
{
    // Items are assigned through value rather than Set, and the finished job is then copied. The
    // one Set call comes after the copy, which is why the expected export marks only maxBackupMin
    // and the enclosing job element as modified.
    std::unique_ptr<BackupJobConfig> job(new BackupJobConfig());
    job->backupJobGUID.value = "0123456789abcdef";
    job->schedule.hourOfDay.value = 2;
    job->schedule.minOfHour.value = 30;
    job->jobName.value = "Daily <Docs>";
    job->backupJobID.value = 4;
    job->backupJobType.value = BackupJobTypeVault;
    BackupDirectoryConfig* folder = new BackupDirectoryConfig();
    folder->directoryName.value = "/home/me/Documents/";
    folder->basePath.value = "/home/me/";
    job->AddBackupDirectoryConfig(folder);
    // The job keeps this very object, so the pointer stays usable after the add. The id is
    // assigned last so that 9 is what gets exported, whatever id the folder had by then.
    folder->backupDirectoryID.value = 9;
    job->AddOrUpdateNetworkShare("\\\\nas\\docs", "me", "share-secret-77");
    std::unique_ptr<BackupJobConfig> clean(new BackupJobConfig(*job, false));
    // This edit has to follow the copy, because it is the pending one that the export must show
    // with its modified mark.
    clean->maxBackupMin.Set(90);
    return clean;
}

}  // namespace

// Compares the whole file with one literal, so a change in item order, in a default value or in
// the escaping shows up here. Items that SampleJob does not set appear with their defaults, for
// example 5000 for maxArchiveSize and 95 for archiveDuration.
TEST(BackupJobFileTest, TheExportHasTheFileFormWithTheSharePasswordLeftEmpty)
{
    testutil::TempDir dir;
    std::unique_ptr<BackupJobConfig> job = SampleJob();
    const std::string path = dir.Path() + "/out.xml";
    WriteFile(path, std::string(5000, 'x'));  // an older, longer file is replaced whole
    ExportBackupJobFile(*job, path.c_str());
    // In text, "<" is escaped as "&lt;" while ">" is written as it is, so "Daily <Docs>" becomes
    // "Daily &lt;Docs>". No line end follows the closing root tag.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
              "<BackupJob>\n"
              "<BackupJobConfig modified=\"1\">\n"
              "<jobName>Daily &lt;Docs></jobName>\n"
              "<enabled>1</enabled>\n"
              "<backupJobID>4</backupJobID>\n"
              "<backupJobGUID>0123456789abcdef</backupJobGUID>\n"
              "<schedule>\n"
              "<interval>5</interval>\n"
              "<dayOfWeek>0</dayOfWeek>\n"
              "<hourOfDay>2</hourOfDay>\n"
              "<minOfHour>30</minOfHour>\n"
              "</schedule>\n"
              "<maxBackupMin modified=\"1\">90</maxBackupMin>\n"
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
              "<backupDirectories>\n"
              "<value>\n"
              "<BackupDirectoryConfig>\n"
              "<directoryName>/home/me/Documents/</directoryName>\n"
              "<backupDirectoryID>9</backupDirectoryID>\n"
              "<includeSubdirs>1</includeSubdirs>\n"
              "<alwaysBackup>0</alwaysBackup>\n"
              "<basePath>/home/me/</basePath>\n"
              "<fileList></fileList>\n"
              "<includeType>2</includeType>\n"
              "<excludeDirectories></excludeDirectories>\n"
              "<excludeFiles></excludeFiles>\n"
              "<excludeDirectoriesWildcard></excludeDirectoriesWildcard>\n"
              "<excludeFilesWildcard></excludeFilesWildcard>\n"
              "<syncDirection>0</syncDirection>\n"
              "</BackupDirectoryConfig>\n"
              "</value>\n"
              "</backupDirectories>\n"
              "<reportSummaries>1</reportSummaries>\n"
              "<reportLogs>1</reportLogs>\n"
              "<networkShares>\n"
              "<value>\n"
              "<NetworkShareConfig>\n"
              "<uncPath>\\\\nas\\docs</uncPath>\n"
              "<username>me</username>\n"
              "<password></password>\n"
              "</NetworkShareConfig>\n"
              "</value>\n"
              "</networkShares>\n"
              "<backupJobType>1</backupJobType>\n"
              "<scriptsEnabled>0</scriptsEnabled>\n"
              "<preBackupScript></preBackupScript>\n"
              "<postBackupScript></postBackupScript>\n"
              "<failureBackupScript></failureBackupScript>\n"
              "</BackupJobConfig>\n"
              "</BackupJob>",
              ReadFile(path));
    EXPECT_STREQ("share-secret-77", job->networkShares.GetFirst()->password.value) << "the job itself keeps it";

    // The export does not create a missing directory: the write fails, and the message carries the
    // full path that was asked for.
    EXPECT_EQ("xFileWriteFailed Unable to save configuration to " + dir.Path() + "/missing/out.xml.",
              Failure([&] { ExportBackupJobFile(*job, (dir.Path() + "/missing/out.xml").c_str()); }));
}

TEST(BackupJobFileTest, AnExportReadBackIsTheSameJobButForIdsKindAndSharePasswords)
{
    testutil::TempDir dir;
    std::unique_ptr<BackupJobConfig> job = SampleJob();
    const std::string path = dir.Path() + "/job.xml";
    ExportBackupJobFile(*job, path.c_str());
    // The import returns a job that the caller owns, hence the smart pointer around it.
    std::unique_ptr<BackupJobConfig> back(ImportBackupJobFile(path.c_str()));
    EXPECT_STREQ("Daily <Docs>", back->jobName.value);
    EXPECT_STREQ("0123456789abcdef", back->backupJobGUID.value);
    ASSERT_EQ(1, back->backupDirectories.Count());
    EXPECT_NE(9, back->backupDirectories.GetFirst()->backupDirectoryID.value) << "folders take new ids";
    // The folder must point back to the job that was returned, not to some other object used while
    // reading.
    EXPECT_EQ(back.get(), back->backupDirectories.GetFirst()->parent);
    EXPECT_STREQ("", back->networkShares.GetFirst()->password.value);

    // Everything else is equal: the two jobs' documents once the differing items are aligned.
    back->backupDirectories.GetFirst()->backupDirectoryID.value = 9;
    // The sample job still holds its password in memory and only the file lacks it, so it has to
    // be put back before the two jobs can match.
    back->networkShares.GetFirst()->password.value = "share-secret-77";
    // Both jobs are copied in the same way before saving, so a single text comparison covers every
    // item that SaveToXMLString writes.
    BackupJobConfig left(*job, false), right(*back, false);
    EXPECT_EQ(std::string(left.SaveToXMLString().GetString()), std::string(right.SaveToXMLString().GetString()));
    // Searches the raw file, so the password would be found under any element and not just in the
    // one where it belongs.
    EXPECT_EQ(std::string::npos, ReadFile(path).find("share-secret-77"));
}

TEST(BackupJobFileTest, ImportReadsOldAndPartialFilesAndRefusesOthers)
{
    testutil::TempDir dir;
    const std::string path = dir.Path() + "/in.xml";
    struct Case {
        const char* text;
        const char* expected;  // "<jobName>/<share password>" or the failure
    };
    // The rows run from files that load to files that do not. A well-formed file with the wrong
    // root has a message of its own, while unclosed elements and an empty file both count as not
    // loadable.
    const Case cases[] = {
        // A root differing in letter case only; a plain password of an older file is kept.
        {"<backupjob><BackupJobConfig><jobName>Old</jobName><networkShares><value><NetworkShareConfig>"
         "<uncPath>x</uncPath><password>plain-pw</password></NetworkShareConfig></value></networkShares>"
         "</BackupJobConfig></backupjob>",
         "Old/plain-pw"},
        // An enciphered password cannot be opened without the settings key: empty.
        {"<BackupJob><BackupJobConfig><networkShares><value><NetworkShareConfig><password>ENCRYPTED:AAAA"
         "</password></NetworkShareConfig></value></networkShares></BackupJobConfig></BackupJob>",
         "My Backup/"},
        {"<Settings><BackupJobConfig/></Settings>", "xBadXML Unable to locate root XML element in @."},
        {"<BackupJob><BackupJobConfig>", "xBadXML Unable to load @."},
        {"", "xBadXML Unable to load @."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(path, c.text);
        std::string got;
        // The import and the reading of the job both run inside Failure, so got stays empty when
        // the import throws.
        std::string failure = Failure([&] {
            std::unique_ptr<BackupJobConfig> job(ImportBackupJobFile(path.c_str()));
            // A job without shares gives null here, which is reported as an empty password.
            NetworkShareConfig* share = job->networkShares.GetFirst();
            got = std::string(job->jobName.value.GetString()) + "/" + (share ? share->password.value.GetString() : "");
        });
        std::string expected = c.expected;
        // An "@" stands for the path of the imported file, which is known only at run time. It
        // also tells the two kinds of row apart: with it the row expects a failure, without it a
        // job that loads.
        size_t at = expected.find('@');
        if (at != std::string::npos) {
            expected.replace(at, 1, path);
            EXPECT_EQ(expected, failure);
        } else {
            EXPECT_EQ("none", failure);
            EXPECT_EQ(expected, got);
        }
    }
    // A file that does not exist gives the same message as one that cannot be parsed. The delete
    // matters only if the import returns after all, so that the job is not leaked.
    EXPECT_EQ("xBadXML Unable to load " + dir.Path() + "/absent.xml.",
              Failure([&] { delete ImportBackupJobFile((dir.Path() + "/absent.xml").c_str()); }));

    // Without the job element every item keeps its default; each import is a fresh random job.
    WriteFile(path, "<BackupJob/>");
    std::unique_ptr<BackupJobConfig> first(ImportBackupJobFile(path.c_str()));
    std::unique_ptr<BackupJobConfig> second(ImportBackupJobFile(path.c_str()));
    EXPECT_STREQ("My Backup", first->jobName.value);
    // The 16 characters match the length of the sample's "0123456789abcdef". A GUID given in the
    // file is kept, as the round trip above shows; a new one is made when the file has none.
    EXPECT_EQ(16, first->backupJobGUID.value.GetLength());
    EXPECT_NE(std::string(first->backupJobGUID.value.GetString()),
              std::string(second->backupJobGUID.value.GetString()));
}

// The file name is the job name with ".xml" added. An empty job name would leave a bare ".xml", so
// a fixed name takes its place.
TEST(BackupJobFileTest, TheProposedNameIsTheJobsNameOrAFixedOne)
{
    BackupJobConfig job;
    job.jobName.value = "Daily";
    EXPECT_EQ("Daily.xml", ProposedBackupJobFileName(job));
    job.jobName.value = "";
    EXPECT_EQ("backupjob.xml", ProposedBackupJobFileName(job));
}

// The comparison neither trims nor folds case. The refused inputs cover other letter case, a space
// on either side, a longer word that starts with the right one, and no input at all.
TEST(VaultPageRulesTest, OnlyTheExactWordConfirmsADeletion)
{
    EXPECT_TRUE(IsVaultDeletionConfirmed("CONFIRM"));
    for (const char* typed : {"confirm", " CONFIRM", "CONFIRM ", "CONFIRMED", "Confirm", ""}) {
        EXPECT_FALSE(IsVaultDeletionConfirmed(typed)) << "\"" << typed << "\"";
    }
}

TEST(VaultPageRulesTest, HeaderTextsOfSetUpAndOfAVault)
{
    // The creation time is shown in local time, so the zone is pinned. 1700000000 seconds after
    // the epoch is 22:13:20 on 14 November 2023 in UTC, and another zone would change the expected
    // text.
    testutil::ScopedTimeZone zone("UTC");
    const char intro[] = "Each computer you backup has its own Backup Vault inside your Online Disk.\n";
    // A default-constructed info stands for having no vault, which selects the set-up texts.
    BackupVaultInfo none;
    VaultPageTexts setUp = GetVaultPageTexts(none, false);
    EXPECT_EQ("Create a new Backup Vault", setUp.title);
    EXPECT_EQ(std::string(intro) + "To create a Backup Vault for this computer, simply create a new Backup Job.",
              setUp.description);
    // With no vault, the second argument decides only whether the sentence about creating a job
    // follows the introduction: false adds it, true leaves it out.
    EXPECT_EQ(intro, GetVaultPageTexts(none, true).description);

    BackupVaultInfo vault("0a1b2c", "cfg", "machine", "studio-pc", 1700000000);
    VaultPageTexts own = GetVaultPageTexts(vault, true);
    EXPECT_EQ("Backup Vault for studio-pc", own.title);
    EXPECT_EQ(std::string(intro) + "Vault ID: 0a1b2c (created 11/14/23 22:13:20)", own.description);
}
