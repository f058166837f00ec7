// The settings file and settings documents: the exact document of a small tree, whole trees
// through a buffer and through a file compared item by item, ids and marks after loading, the
// settings key and its "ENCRYPTED:" values, the protected wrapper and the older protected form,
// the safe replacement of the file (a crash or a full disk between write and rename), backup
// copies, path resolution and the removal of forbidden settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CVConfiguration.h"
#include "CVException.h"
#include "SettingsTestUtil.h"
#include "VelmorConfigFile.h"

using testutil::ReadFile;
using testutil::WriteFile;

namespace {

const char kKey[] = "ffeeddccbbaa99887766554433221100";

template <class F> CVException ExpectThrows(F call, CVExceptionCode code)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << GetExceptionCodeName(code);
    } catch (CVException& e) {
        EXPECT_EQ(code, e.code) << e.errorDetails.GetString();
        return e;
    }
    return CVException();
}

std::string Text(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

mode_t ModeOf(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (struct dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(directory);
    return names;
}

// ---------------------------------------------------------------------------------------------
// A whole tree, filled item by item, and its comparison

// The lists of the tree, by element type.
template <class T> ConfigList<T>* AsList(ConfigItem* item)
{
    return dynamic_cast<ConfigList<T>*>(item);
}

// Calls visit(aggregate) for every aggregate held by a list item; false when item is no list.
bool ForEachListElement(ConfigItem* item, const std::function<void(ConfigAggregate*)>& visit)
{
    bool isList = false;
    auto walk = [&](auto* list) {
        if (list == nullptr) {
            return;
        }
        isList = true;
        for (int i = 0; i < list->Count(); ++i) {
            visit(list->GetAt(i));
        }
    };
    walk(AsList<BucketConfig>(item));
    walk(AsList<ConfigAmazonAccount>(item));
    walk(AsList<BackupJobConfig>(item));
    walk(AsList<BackupDirectoryConfig>(item));
    walk(AsList<NetworkShareConfig>(item));
    return isList;
}

// The list's own mark (membership changes), apart from the marks of its elements.
bool ListOwnMark(ConfigItem* item)
{
    bool mark = false;
    auto read = [&](auto* list) {
        if (list != nullptr) {
            mark = list->listModified;
        }
    };
    read(AsList<BucketConfig>(item));
    read(AsList<ConfigAmazonAccount>(item));
    read(AsList<BackupJobConfig>(item));
    read(AsList<BackupDirectoryConfig>(item));
    read(AsList<NetworkShareConfig>(item));
    return mark;
}

// Gives every scalar item below the aggregate its own non-default value. Encrypted items get
// texts with "SECRET-" so that a document can be searched for secrets in the clear.
class TreeFiller {
public:
    void Fill(ConfigAggregate* aggregate)
    {
        for (int i = 0; i < aggregate->GetItemCount(); ++i) {
            FillItem(aggregate, aggregate->GetItem(i));
        }
    }

private:
    void FillItem(ConfigAggregate* owner, ConfigItem* item)
    {
        int n = ++m_Count;
        std::string name = item->name;
        if (auto* nested = dynamic_cast<ConfigAggregate*>(item)) {
            Fill(nested);
        } else if (ForEachListElement(item, [&](ConfigAggregate* element) { Fill(element); })) {
        } else if (auto* encrypted = dynamic_cast<ConfigEncryptedString*>(item)) {
            // A disk's own secret key would move into the storage accounts on loading.
            encrypted->value = strcmp(owner->name, "BucketConfig") == 0 && name == "secretKey"
                                   ? ""
                                   : ("SECRET-" + std::to_string(n) + " <&'\">").c_str();
        } else if (auto* text = dynamic_cast<ConfigString*>(item)) {
            if (name == "mountVolume") {
                // read from older settings, never written
            } else if (name == "basePath") {
                text->value = ("/base/" + std::to_string(n) + "/").c_str();
            } else {
                text->value = (name + "-" + std::to_string(n) + " a&b<c>\"d'\te\nf").c_str();
            }
        } else if (auto* number = dynamic_cast<ConfigInt*>(item)) {
            number->value = name == "securityFlags" ? 8 : (n % 2 ? n : -n);
        } else if (auto* flag = dynamic_cast<ConfigBool*>(item)) {
            flag->value = !flag->value;
        } else if (auto* choice = dynamic_cast<ConfigEnumBase*>(item)) {
            choice->value = name == "accountType" ? BucketAccountManagedS3 : 1 + n % 3;
        } else if (auto* encryptedArray = dynamic_cast<ConfigEncryptedStringArray*>(item)) {
            encryptedArray->values.Append(("SECRET-" + std::to_string(n)).c_str());
            encryptedArray->values.Append("");
        } else if (auto* array = dynamic_cast<ConfigStringArray*>(item)) {
            array->values.Append((name + "-" + std::to_string(n)).c_str());
            array->values.Append("second & <third>");
        } else {
            ADD_FAILURE() << "unknown item " << name;
        }
    }

    int m_Count = 0;
};

// Ids that loading may give anew.
bool IsId(const char* owner, const std::string& name)
{
    return (strcmp(owner, "BucketConfig") == 0 && name == "bucketID") || name == "backupJobID" ||
           name == "backupDirectoryID";
}

// Whether an item or anything below it is marked, leaving aside the marks of renumbered ids. A
// list element's mark travels as the list's own mark, so both count alike.
bool MarkedApartFromIds(const char* owner, ConfigItem* item)
{
    if (auto* aggregate = dynamic_cast<ConfigAggregate*>(item)) {
        for (int i = 0; i < aggregate->GetItemCount(); ++i) {
            if (MarkedApartFromIds(aggregate->name, aggregate->GetItem(i))) {
                return true;
            }
        }
        return false;
    }
    bool marked = false;
    if (ForEachListElement(item,
                           [&](ConfigAggregate* element) { marked = marked || MarkedApartFromIds(owner, element); })) {
        return marked || ListOwnMark(item);
    }
    return !IsId(owner, item->name) && item->Modified();
}

// Compares two trees item by item (values, and marks when asked), ids aside.
void ExpectSameTree(ConfigAggregate* a, ConfigAggregate* b, bool compareMarks, const std::string& path = "")
{
    ASSERT_STREQ(a->name, b->name) << path;
    ASSERT_EQ(a->GetItemCount(), b->GetItemCount()) << path;
    for (int i = 0; i < a->GetItemCount(); ++i) {
        ConfigItem* x = a->GetItem(i);
        ConfigItem* y = b->GetItem(i);
        std::string where = path + "/" + x->name;
        ASSERT_STREQ(x->name, y->name) << where;
        if (auto* nested = dynamic_cast<ConfigAggregate*>(x)) {
            ExpectSameTree(nested, dynamic_cast<ConfigAggregate*>(y), compareMarks, where);
            continue;
        }
        std::vector<ConfigAggregate*> xs, ys;
        if (ForEachListElement(x, [&](ConfigAggregate* e) { xs.push_back(e); })) {
            ForEachListElement(y, [&](ConfigAggregate* e) { ys.push_back(e); });
            ASSERT_EQ(xs.size(), ys.size()) << where;
            for (size_t k = 0; k < xs.size(); ++k) {
                ExpectSameTree(xs[k], ys[k], compareMarks, where + "[" + std::to_string(k) + "]");
            }
            if (compareMarks) {
                EXPECT_EQ(MarkedApartFromIds(a->name, x), MarkedApartFromIds(b->name, y)) << where;
            }
            continue;
        }
        if (IsId(a->name, x->name)) {
            continue;
        }
        if (compareMarks) {
            EXPECT_EQ(x->Modified(), y->Modified()) << where;
        }
        if (auto* text = dynamic_cast<ConfigString*>(x)) {
            EXPECT_EQ(Text(text->value), Text(dynamic_cast<ConfigString*>(y)->value)) << where;
        } else if (auto* number = dynamic_cast<ConfigInt*>(x)) {
            EXPECT_EQ(number->value, dynamic_cast<ConfigInt*>(y)->value) << where;
        } else if (auto* flag = dynamic_cast<ConfigBool*>(x)) {
            EXPECT_EQ(flag->value, dynamic_cast<ConfigBool*>(y)->value) << where;
        } else if (auto* choice = dynamic_cast<ConfigEnumBase*>(x)) {
            EXPECT_EQ(choice->value, dynamic_cast<ConfigEnumBase*>(y)->value) << where;
        } else if (auto* array = dynamic_cast<ConfigStringArray*>(x)) {
            auto* other = dynamic_cast<ConfigStringArray*>(y);
            EXPECT_EQ(Text(array->values.Join("|")), Text(other->values.Join("|"))) << where;
            EXPECT_EQ(array->values.Count(), other->values.Count()) << where;
        }
    }
}

// Two storage accounts, two disks (one with two jobs, folders, shares and a sync folder), a
// proxy and rate limits, every item with a value of its own.
std::unique_ptr<GlobalConfig> RichTree()
{
    std::unique_ptr<GlobalConfig> config(new GlobalConfig);
    config->configEncryptionKey.value = kKey;
    config->amazonAccounts.PutRear(new ConfigAmazonAccount);
    config->amazonAccounts.PutRear(new ConfigAmazonAccount);
    for (int d = 0; d < 2; ++d) {
        BucketConfig* disk = new BucketConfig;
        config->AddBucketConfig(disk);
        for (int j = 0; j < 2 - d; ++j) {
            BackupJobConfig* job = new BackupJobConfig;
            disk->AddBackupJobConfig(job);
            for (int f = 0; f < 2 - j; ++f) {
                job->AddBackupDirectoryConfig(new BackupDirectoryConfig);
            }
            job->AddOrUpdateNetworkShare("\\\\nas\\a", "", "");
            job->AddOrUpdateNetworkShare("\\\\nas\\b", "", "");
        }
        if (d == 0) {
            disk->syncConfig.PutRear(new BackupDirectoryConfig);
        }
    }
    TreeFiller().Fill(config.get());
    return config;
}

std::set<int> IdsOf(GlobalConfig& config, const char* which)
{
    std::set<int> ids;
    for (BucketConfig* disk = config.buckets.BeginIteration(); disk != nullptr; disk = config.buckets.NextItem(disk)) {
        if (strcmp(which, "disk") == 0) {
            ids.insert(disk->bucketID.value);
        }
        for (BackupJobConfig* job = disk->backupJobs.BeginIteration(); job != nullptr;
             job = disk->backupJobs.NextItem(job)) {
            if (strcmp(which, "job") == 0) {
                ids.insert(job->backupJobID.value);
            }
            for (BackupDirectoryConfig* folder = job->backupDirectories.BeginIteration(); folder != nullptr;
                 folder = job->backupDirectories.NextItem(folder)) {
                if (strcmp(which, "folder") == 0) {
                    ids.insert(folder->backupDirectoryID.value);
                }
            }
        }
        if (strcmp(which, "sync") == 0) {
            for (BackupDirectoryConfig* folder = disk->syncConfig.BeginIteration(); folder != nullptr;
                 folder = disk->syncConfig.NextItem(folder)) {
                ids.insert(folder->backupDirectoryID.value);
            }
        }
    }
    return ids;
}

bool Disjoint(const std::set<int>& a, const std::set<int>& b)
{
    for (int x : a) {
        if (b.count(x)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The exact document

TEST(VelmorConfigFileTest, TheDocumentOfASmallTree)
{
    GlobalConfig config;
    config.configGUID.value = "00112233445566778899aabbccddeeff";
    config.configEncryptionKey.value = kKey;
    config.computerName.value = "testhost";
    config.cacheDirectory.value = "/cache/";
    BucketConfig* disk = new BucketConfig;
    disk->bucketName.value = "mydisk";
    disk->accessKey.value = "AK";
    disk->accountType.value = BucketAccountManagedS3;
    disk->bucketID.value = 7;
    disk->networkDrive.mountPath.value = "/mnt/mydisk";
    config.buckets.PutRear(disk);
    BackupJobConfig* job = new BackupJobConfig;
    job->jobName.value = "Documents";
    job->backupJobID.value = 3;
    job->backupJobGUID.value = "0123456789abcdef";
    job->schedule.hourOfDay.value = 1;
    job->schedule.minOfHour.value = 5;
    disk->backupJobs.PutRear(job);
    BackupDirectoryConfig* folder = new BackupDirectoryConfig;
    folder->directoryName.value = "/home/user/Documents";
    folder->backupDirectoryID.value = 4;
    folder->basePath.value = "/Documents/";
    folder->fileList.values.Append("*.odt");
    folder->fileList.values.Append("*.pdf");
    job->backupDirectories.PutRear(folder);

    GlobalConfig clean(config, false);
    clean.loginAccount.userName.Set(CStr("user@example.com"));

    const char* expected = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
                           "<configuration>\n"
                           "<configEncryptionKey>ffeeddccbbaa99887766554433221100</configEncryptionKey>\n"
                           "<GlobalConfig modified=\"1\">\n"
                           "<configGUID>00112233445566778899aabbccddeeff</configGUID>\n"
                           "<proxyServer>\n"
                           "<enabled>0</enabled>\n"
                           "<proxyServer></proxyServer>\n"
                           "<userName></userName>\n"
                           "<password></password>\n"
                           "<proxyType>0</proxyType>\n"
                           "</proxyServer>\n"
                           "<listenPort>2667</listenPort>\n"
                           "<cacheDirectory>/cache/</cacheDirectory>\n"
                           "<logDuration>30</logDuration>\n"
                           "<useSSL>1</useSSL>\n"
                           "<loginAccount modified=\"1\">\n"
                           "<userName modified=\"1\">user@example.com</userName>\n"
                           "<password></password>\n"
                           "<domain></domain>\n"
                           "</loginAccount>\n"
                           "<sendGrowlNotifications>0</sendGrowlNotifications>\n"
                           "<enableUpdateInstall>0</enableUpdateInstall>\n"
                           "<enableSync>1</enableSync>\n"
                           "<passwordPrompt>0</passwordPrompt>\n"
                           "<securityFlags>0</securityFlags>\n"
                           "<computerName>testhost</computerName>\n"
                           "<useFileSystemDriver>1</useFileSystemDriver>\n"
                           "<useFileSystemNetworkRedirector>1</useFileSystemNetworkRedirector>\n"
                           "<uploadLimit>\n"
                           "<enableLimit>0</enableLimit>\n"
                           "<rateLimit>200</rateLimit>\n"
                           "<limitTimeRange>0</limitTimeRange>\n"
                           "<startTime>0</startTime>\n"
                           "<endTime>0</endTime>\n"
                           "</uploadLimit>\n"
                           "<downloadLimit>\n"
                           "<enableLimit>0</enableLimit>\n"
                           "<rateLimit>200</rateLimit>\n"
                           "<limitTimeRange>0</limitTimeRange>\n"
                           "<startTime>0</startTime>\n"
                           "<endTime>0</endTime>\n"
                           "</downloadLimit>\n"
                           "<amazonAccounts></amazonAccounts>\n"
                           "<buckets>\n"
                           "<value>\n"
                           "<BucketConfig>\n"
                           "<bucketName>mydisk</bucketName>\n"
                           "<plusServer>plus.corvane.com</plusServer>\n"
                           "<bucketID>7</bucketID>\n"
                           "<accountType>1</accountType>\n"
                           "<accessKey>AK</accessKey>\n"
                           "<secretKey></secretKey>\n"
                           "<cacheCheckInterval>120</cacheCheckInterval>\n"
                           "<maxCacheSize>1000</maxCacheSize>\n"
                           "<retryCount>6</retryCount>\n"
                           "<asyncOperations>1</asyncOperations>\n"
                           "<encryptionKey></encryptionKey>\n"
                           "<decryptionKeys></decryptionKeys>\n"
                           "<useFastCopy>1</useFastCopy>\n"
                           "<uploadResume>1</uploadResume>\n"
                           "<deltaUpdates>1</deltaUpdates>\n"
                           "<plusFallback>0</plusFallback>\n"
                           "<archiveFlag>3</archiveFlag>\n"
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
                           "<networkDrive>\n"
                           "<mapDrive></mapDrive>\n"
                           "<mountPath>/mnt/mydisk</mountPath>\n"
                           "</networkDrive>\n"
                           "<localhostDriveMapping>0</localhostDriveMapping>\n"
                           "<archivePath>/~VersionArchive</archivePath>\n"
                           "<bucketAccess>3</bucketAccess>\n"
                           "<bucketDisabledFeatures>-9</bucketDisabledFeatures>\n"
                           "<blockBackupGUID></blockBackupGUID>\n"
                           "<backupJobs>\n"
                           "<value>\n"
                           "<BackupJobConfig>\n"
                           "<jobName>Documents</jobName>\n"
                           "<enabled>1</enabled>\n"
                           "<backupJobID>3</backupJobID>\n"
                           "<backupJobGUID>0123456789abcdef</backupJobGUID>\n"
                           "<schedule>\n"
                           "<interval>5</interval>\n"
                           "<dayOfWeek>0</dayOfWeek>\n"
                           "<hourOfDay>1</hourOfDay>\n"
                           "<minOfHour>5</minOfHour>\n"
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
                           "<backupDirectories>\n"
                           "<value>\n"
                           "<BackupDirectoryConfig>\n"
                           "<directoryName>/home/user/Documents</directoryName>\n"
                           "<backupDirectoryID>4</backupDirectoryID>\n"
                           "<includeSubdirs>1</includeSubdirs>\n"
                           "<alwaysBackup>0</alwaysBackup>\n"
                           "<basePath>/Documents/</basePath>\n"
                           "<fileList>\n"
                           "<value>*.odt</value>\n"
                           "<value>*.pdf</value>\n"
                           "</fileList>\n"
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
                           "<networkShares></networkShares>\n"
                           "<backupJobType>0</backupJobType>\n"
                           "<scriptsEnabled>0</scriptsEnabled>\n"
                           "<preBackupScript></preBackupScript>\n"
                           "<postBackupScript></postBackupScript>\n"
                           "<failureBackupScript></failureBackupScript>\n"
                           "</BackupJobConfig>\n"
                           "</value>\n"
                           "</backupJobs>\n"
                           "<syncConfig></syncConfig>\n"
                           "<linuxAllowOthers>0</linuxAllowOthers>\n"
                           "<lastBackupValidationResult>0</lastBackupValidationResult>\n"
                           "</BucketConfig>\n"
                           "</value>\n"
                           "</buckets>\n"
                           "<loginTicket></loginTicket>\n"
                           "<enableDebugMode>0</enableDebugMode>\n"
                           "<useTarnlink>0</useTarnlink>\n"
                           "<PublishConfig>\n"
                           "<publishActive>0</publishActive>\n"
                           "<bucketID>0</bucketID>\n"
                           "<timeToLive>7</timeToLive>\n"
                           "</PublishConfig>\n"
                           "<subAccountFlag>0</subAccountFlag>\n"
                           "</GlobalConfig>\n"
                           "</configuration>";
    EXPECT_EQ(std::string(expected),
              Text(VelmorConfigFile::SaveConfigToBuffer(&clean, kNoUserInteraction, false, false)));

    // The protected key form, and no key element at all for an empty key.
    std::string protectedKey = Text(VelmorConfigFile::SaveConfigToBuffer(&clean, kNoUserInteraction, true, false));
    EXPECT_NE(
        std::string::npos,
        protectedKey.find("\n<configEncryptionKey>PROTECTED:ffeeddccbbaa99887766554433221100</configEncryptionKey>\n"));
    clean.configEncryptionKey.value = "";
    std::string keyless = Text(VelmorConfigFile::SaveConfigToBuffer(&clean, kNoUserInteraction, false, false));
    EXPECT_EQ(0u, keyless.find(
                      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<configuration>\n<GlobalConfig modified=\"1\">\n"));
}

// ---------------------------------------------------------------------------------------------
// Whole trees

TEST(VelmorConfigFileTest, AWholeTreeSurvivesABuffer)
{
    settingstest::RecordedDebugOutput debug;
    std::unique_ptr<GlobalConfig> original = RichTree();
    CStr text = VelmorConfigFile::SaveConfigToBuffer(original.get(), kNoUserInteraction, false, false);
    EXPECT_EQ(std::string::npos, Text(text).find("SECRET-"));  // every secret enciphered
    EXPECT_NE(std::string::npos, Text(text).find(">ENCRYPTED:"));

    GlobalConfig loaded;
    ASSERT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(text, &loaded, "", true, 0));
    EXPECT_EQ(Text(original->configEncryptionKey.value), Text(loaded.configEncryptionKey.value));
    ExpectSameTree(original.get(), &loaded, false);
    EXPECT_TRUE(debug.sink.reports.empty());

    // Without renumbering disks and jobs keep their ids; backup folders are always renumbered,
    // sync folders never.
    EXPECT_EQ(IdsOf(*original, "disk"), IdsOf(loaded, "disk"));
    EXPECT_EQ(IdsOf(*original, "job"), IdsOf(loaded, "job"));
    EXPECT_TRUE(Disjoint(IdsOf(*original, "folder"), IdsOf(loaded, "folder")));
    EXPECT_EQ(5u, IdsOf(loaded, "folder").size());
    EXPECT_EQ(IdsOf(*original, "sync"), IdsOf(loaded, "sync"));
    for (BucketConfig* disk = loaded.buckets.BeginIteration(); disk != nullptr; disk = loaded.buckets.NextItem(disk)) {
        EXPECT_EQ(&loaded, disk->parent);
    }
}

TEST(VelmorConfigFileTest, AWholeTreeSurvivesAFileAndLoadingRenumbers)
{
    settingstest::ScratchFolders folders;
    std::unique_ptr<GlobalConfig> original = RichTree();
    std::string path = folders.System("settings.xml");
    VelmorConfigFile::SaveConfigToFile(path.c_str(), original.get(), kNoUserInteraction);
    EXPECT_EQ(0600u, ModeOf(path));
    EXPECT_EQ(path, Text(VelmorConfigFile::GetLastConfigFileName()));
    EXPECT_EQ(Text(VelmorConfigFile::SaveConfigToBuffer(original.get(), kNoUserInteraction, false, true)).size(),
              ReadFile(path).size());

    std::unique_ptr<GlobalConfig> first(VelmorConfigFile::LoadGlobalConfigFromFile("", false, path.c_str()));
    ASSERT_NE(nullptr, first);
    ExpectSameTree(original.get(), first.get(), false);
    std::unique_ptr<GlobalConfig> second(VelmorConfigFile::LoadGlobalConfigFromFile("", false, path.c_str()));
    ASSERT_NE(nullptr, second);
    for (const char* which : {"disk", "job", "folder"}) {
        SCOPED_TRACE(which);
        EXPECT_TRUE(Disjoint(IdsOf(*original, which), IdsOf(*first, which)));
        EXPECT_TRUE(Disjoint(IdsOf(*first, which), IdsOf(*second, which)));
        EXPECT_EQ(IdsOf(*original, which).size(), IdsOf(*second, which).size());
    }
    EXPECT_EQ(IdsOf(*original, "sync"), IdsOf(*second, "sync"));
}

TEST(VelmorConfigFileTest, MarksTravelOnlyInCopiesThatKeepThem)
{
    std::unique_ptr<GlobalConfig> original = RichTree();
    GlobalConfig working(*original, false);
    BucketConfig* disk = working.buckets.GetAt(1);
    disk->backupJobs.GetFirst()->networkShares.GetFirst()->password.Set(CStr("new password"));
    working.uploadLimit.rateLimit.Set(10);
    BackupDirectoryConfig* newSyncFolder = new BackupDirectoryConfig;
    newSyncFolder->basePath.value = "/new/";
    disk->syncConfig.PutRear(newSyncFolder);

    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        GlobalConfig sent(working, keep);
        CStr text = VelmorConfigFile::SaveConfigToBuffer(&sent, kNoUserInteraction, false, false);
        GlobalConfig received;
        ASSERT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(text, &received, "", true, 0));
        ExpectSameTree(&sent, &received, true);
        BucketConfig* receivedDisk = received.buckets.GetAt(1);
        EXPECT_EQ(keep, receivedDisk->backupJobs.GetFirst()->networkShares.GetFirst()->password.Modified());
        EXPECT_EQ(keep, received.uploadLimit.rateLimit.Modified());
        EXPECT_EQ(keep, receivedDisk->syncConfig.listModified);
        EXPECT_FALSE(received.downloadLimit.Modified());
        EXPECT_FALSE(received.buckets.GetAt(0)->syncConfig.Modified());
    }
}

// ---------------------------------------------------------------------------------------------
// The settings key

TEST(VelmorConfigFileTest, EncryptedValuesNeedTheirSettingsKey)
{
    settingstest::ScratchFolders folders;
    settingstest::RecordedDebugOutput debug;
    GlobalConfig config;
    config.loginAccount.password.value = "login-pw";
    config.proxyServer.password.value = "proxy-pw";
    CStr text = VelmorConfigFile::SaveConfigToBuffer(&config, kNoUserInteraction, false, false);

    GlobalConfig right;
    ASSERT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(text, &right, "", false, 0));
    EXPECT_STREQ("login-pw", right.loginAccount.password.value);
    EXPECT_TRUE(debug.sink.reports.empty());

    // Without the key element the fresh key of a new configuration stays: every encrypted value
    // loads empty with one warning each, and the next save writes that fresh key.
    std::string keyless = Text(text);
    size_t start = keyless.find("\n<configEncryptionKey>");
    size_t end = keyless.find("</configEncryptionKey>");
    ASSERT_NE(std::string::npos, start);
    keyless.erase(start, end + strlen("</configEncryptionKey>") - start);
    ASSERT_TRUE(WriteFile(folders.App("keyless.xml"), keyless));
    std::unique_ptr<GlobalConfig> loaded(VelmorConfigFile::LoadGlobalConfigFromFile("", false, "keyless.xml"));
    ASSERT_NE(nullptr, loaded);
    EXPECT_STREQ("", loaded->loginAccount.password.value);
    EXPECT_STREQ("", loaded->proxyServer.password.value);
    EXPECT_EQ(2u, debug.sink.reports.size());
    CStr freshKey = loaded->configEncryptionKey.value;
    EXPECT_NE(config.configEncryptionKey.value, freshKey);
    std::string again = Text(VelmorConfigFile::SaveConfigToBuffer(loaded.get(), kNoUserInteraction, false, false));
    EXPECT_NE(std::string::npos,
              again.find(std::string("<configEncryptionKey>") + freshKey.GetString() + "</configEncryptionKey>"));

    // A protected key element loads back to the same key.
    GlobalConfig viaProtected;
    ASSERT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(
        VelmorConfigFile::SaveConfigToBuffer(&config, kNoUserInteraction, true, false), &viaProtected, "", false, 0));
    EXPECT_EQ(config.configEncryptionKey.value, viaProtected.configEncryptionKey.value);
    EXPECT_STREQ("proxy-pw", viaProtected.proxyServer.password.value);
}

// With an empty settings key no key element is written, so values encrypted under that key
// could never be read back: they are written plain instead.
TEST(VelmorConfigFileTest, AnEmptySettingsKeyLosesNoSecret)
{
    GlobalConfig config;
    config.configEncryptionKey.value = "";
    config.loginAccount.password.value = "pw";
    CStr text = VelmorConfigFile::SaveConfigToBuffer(&config, kNoUserInteraction, false, false);
    EXPECT_EQ(std::string::npos, Text(text).find("configEncryptionKey"));
    GlobalConfig loaded;
    ASSERT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(text, &loaded, "", false, 0));
    EXPECT_STREQ("pw", loaded.loginAccount.password.value);
}

// ---------------------------------------------------------------------------------------------
// Protected forms

TEST(VelmorConfigFileTest, TheWrapperOpensWithTheUserOrTheMachineKey)
{
    GlobalConfig config;
    config.loginAccount.password.value = "user-pw";
    config.listenPort.value = 1234;

    config.securityFlags.value = kSecurityProtectWithUserKey;
    std::string userOnly = Text(VelmorConfigFile::SaveConfigToBuffer(&config, kNoUserInteraction, false, true));
    EXPECT_EQ(0u, userOnly.find("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<protectedConfig>\n<userKey>"));
    EXPECT_NE(std::string::npos, userOnly.find("</userKey>\n<machineKey></machineKey>\n<configData>"));
    EXPECT_EQ(userOnly.size() - strlen("</configData>\n</protectedConfig>"),
              userOnly.find("</configData>\n</protectedConfig>"));
    EXPECT_EQ(std::string::npos, userOnly.find("GlobalConfig"));
    // Not wrapped where the caller forbids it.
    EXPECT_NE(
        std::string::npos,
        Text(VelmorConfigFile::SaveConfigToBuffer(&config, kNoUserInteraction, false, false)).find("<GlobalConfig>"));

    GlobalConfig opened;
    ASSERT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(CStr(userOnly.c_str()), &opened, "user-pw", false, 0));
    EXPECT_EQ(1234, opened.listenPort.value);
    EXPECT_STREQ("user-pw", opened.loginAccount.password.value);
    CVException wrong =
        ExpectThrows([&] { VelmorConfigFile::LoadConfigFromBuffer(CStr(userOnly.c_str()), &opened, "nope", false, 0); },
                     xSettingsPasswordInvalid);
    EXPECT_STREQ("Bad user or machine key", wrong.errorDetails);

    config.securityFlags.value = kSecurityProtectWithUserKey | kSecurityProtectWithMachineKey;
    std::string both = Text(VelmorConfigFile::SaveConfigToBuffer(&config, kNoUserInteraction, false, true));
    EXPECT_EQ(std::string::npos, both.find("<machineKey></machineKey>"));
    GlobalConfig onThisMachine;
    ASSERT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(CStr(both.c_str()), &onThisMachine, "wrong", false, 0));
    EXPECT_EQ(1234, onThisMachine.listenPort.value);

    // The same file on another machine: its machine key does not open the content key.
    char contentKey[] = "0123456789abcdef0123456789abcdef";
    CStr document = VelmorConfigFile::SaveConfigToBuffer(&config, kNoUserInteraction, false, false);
    std::string elsewhere = std::string("<protectedConfig><userKey>") +
                            EncryptString(contentKey, "user-pw").GetString() + "</userKey><machineKey>" +
                            EncryptString(contentKey, "another machine").GetString() + "</machineKey><configData>" +
                            EncryptString(document, contentKey).GetString() + "</configData></protectedConfig>";
    CVException away = ExpectThrows(
        [&] { VelmorConfigFile::LoadConfigFromBuffer(CStr(elsewhere.c_str()), &opened, "wrong", false, 0); },
        xSettingsPasswordInvalid);
    EXPECT_STREQ("Bad user or machine key", away.errorDetails);
    GlobalConfig byUser;
    ASSERT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(CStr(elsewhere.c_str()), &byUser, "user-pw", false, 0));
    EXPECT_EQ(1234, byUser.listenPort.value);

    std::string badData = std::string("<protectedConfig><userKey>") + EncryptString(contentKey, "user-pw").GetString() +
                          "</userKey><machineKey/><configData>" + EncryptString(document, "other key").GetString() +
                          "</configData></protectedConfig>";
    CVException data = ExpectThrows(
        [&] { VelmorConfigFile::LoadConfigFromBuffer(CStr(badData.c_str()), &opened, "user-pw", false, 0); },
        xSettingsPasswordInvalid);
    EXPECT_STREQ("Bad settings decryption key", data.errorDetails);
}

TEST(VelmorConfigFileTest, AnIncompleteWrapperIsNoWrapper)
{
    const char* texts[] = {
        "<protectedConfig><userKey>x</userKey><machineKey/></protectedConfig>",
        "<ProtectedConfig><userKey>x</userKey><machineKey/><configData>y</configData></ProtectedConfig>",
        "<configuration/>",
    };
    for (const char* text : texts) {
        GlobalConfig config;
        CStr guid = config.configGUID.value;
        EXPECT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(CStr(text), &config, "", false, 0)) << text;
        EXPECT_EQ(guid, config.configGUID.value);
        EXPECT_EQ(2667, config.listenPort.value);
    }
}

TEST(VelmorConfigFileTest, CleaningDropsTheProtectionForTheNextSave)
{
    GlobalConfig config;
    config.loginAccount.password.value = "user-pw";
    // With the monitor password (16), the drive shutdown (1) and the configuration password (8).
    config.securityFlags.value = kSecurityProtectWithUserKey | kSecurityProtectWithMachineKey | 16 | 8 | 1;
    EXPECT_EQ(0u, Text(VelmorConfigFile::SaveConfigToBuffer(&config, kNoUserInteraction, false, true))
                      .find("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<protectedConfig>"));
    VelmorConfigFile::CleanConfigurationOptions(&config);
    EXPECT_EQ(16 | 8 | 1, config.securityFlags.value);
    EXPECT_FALSE(config.securityFlags.Modified());
    EXPECT_EQ(0u, Text(VelmorConfigFile::SaveConfigToBuffer(&config, kNoUserInteraction, false, true))
                      .find("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<configuration>"));
}

TEST(VelmorConfigFileTest, TheOlderProtectedFormNeedsItsKey)
{
    GlobalConfig config;
    config.listenPort.value = 4321;
    CStr document = VelmorConfigFile::SaveConfigToBuffer(&config, kNoUserInteraction, false, false);
    const char legacyKey[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    CStr plainForm = CStr("PROTECT-V2:") + EncryptString(document, legacyKey);
    CStr startupForm = CStr("PROTECT-STARTUP:") + EncryptString(document, (std::string(legacyKey) + "pw").c_str());

    VelmorConfigFile::SetLegacyProtectionKey(nullptr);
    GlobalConfig loaded;
    ExpectThrows([&] { VelmorConfigFile::LoadConfigFromBuffer(plainForm, &loaded, "", false, 0); },
                 xSettingsPasswordInvalid);

    VelmorConfigFile::SetLegacyProtectionKey(legacyKey);
    ASSERT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(plainForm, &loaded, "ignored", false, 0));
    EXPECT_EQ(4321, loaded.listenPort.value);
    GlobalConfig viaStartup;
    ASSERT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(startupForm, &viaStartup, "pw", false, 0));
    EXPECT_EQ(4321, viaStartup.listenPort.value);
    ExpectThrows([&] { VelmorConfigFile::LoadConfigFromBuffer(startupForm, &viaStartup, "bad", false, 0); },
                 xSettingsPasswordInvalid);
    ExpectThrows([&] { VelmorConfigFile::LoadConfigFromBuffer(CStr("PROTECT-nothing"), &viaStartup, "", false, 0); },
                 xSettingsPasswordInvalid);
    VelmorConfigFile::SetLegacyProtectionKey(nullptr);
}

TEST(VelmorConfigFileTest, TextThatIsNotADocument)
{
    const char* texts[] = {"", "not xml", "<configuration><GlobalConfig></configuration>"};
    for (const char* text : texts) {
        GlobalConfig config;
        CVException e = ExpectThrows([&] { VelmorConfigFile::LoadConfigFromBuffer(CStr(text), &config, "", false, 0); },
                                     xCorruptedSettingsData);
        EXPECT_EQ(0, strncmp(e.errorDetails, "Error parsing settings file: ", 29)) << e.errorDetails.GetString();
        EXPECT_GT(e.errorDetails.GetLength(), 29u);
    }
}

// ---------------------------------------------------------------------------------------------
// The file on disk

TEST(VelmorConfigFileTest, WhereSettingsFilesAreFoundAndWritten)
{
    settingstest::ScratchFolders folders;
    GlobalConfig config;

    // Nowhere yet: written to the system data folder.
    VelmorConfigFile::SaveConfigToFile("fresh.xml", &config, kNoUserInteraction);
    EXPECT_FALSE(ReadFile(folders.System("fresh.xml")).empty());
    EXPECT_EQ(folders.System("fresh.xml"), Text(VelmorConfigFile::GetLastConfigFileName()));

    // Present in the application folder: read and rewritten there.
    ASSERT_TRUE(WriteFile(folders.App("local.xml"), "<configuration><GlobalConfig><listenPort>99</listenPort>"
                                                    "</GlobalConfig></configuration>"));
    GlobalConfig local;
    ASSERT_TRUE(VelmorConfigFile::LoadConfigFromFile("local.xml", &local, "", false));
    EXPECT_EQ(99, local.listenPort.value);
    EXPECT_EQ(folders.App("local.xml"), Text(VelmorConfigFile::GetLastConfigFileName()));
    local.listenPort.value = 98;
    VelmorConfigFile::SaveConfigToFile("local.xml", &local, kNoUserInteraction);
    EXPECT_NE(std::string::npos, ReadFile(folders.App("local.xml")).find("<listenPort>98</listenPort>"));
    EXPECT_TRUE(ReadFile(folders.System("local.xml")).empty());
    // No temporary file is left behind.
    EXPECT_EQ(std::vector<std::string>{"local.xml"}, FilesIn(folders.App("")));

    GlobalConfig missing;
    EXPECT_FALSE(VelmorConfigFile::LoadConfigFromFile("missing.xml", &missing, "", false));
    EXPECT_EQ(nullptr, VelmorConfigFile::LoadGlobalConfigFromFile("", false, "missing.xml"));

    ASSERT_TRUE(WriteFile(folders.App("broken.xml"), "<configuration>"));
    ExpectThrows([&] { VelmorConfigFile::LoadGlobalConfigFromFile("", false, "broken.xml"); }, xCorruptedSettingsData);
}

TEST(VelmorConfigFileTest, ResolvingNames)
{
    settingstest::ScratchFolders folders;
    char out[1024];
    bool inApplication = true;
    CVConfiguration::GetConfigurationFilePath(out, "/abs/settings.xml", inApplication);
    EXPECT_STREQ("/abs/settings.xml", out);
    EXPECT_FALSE(inApplication);
    CVConfiguration::GetConfigurationFilePath(out, "s.xml", inApplication);
    EXPECT_EQ(folders.System("s.xml"), out);
    EXPECT_FALSE(inApplication);
    ASSERT_TRUE(WriteFile(folders.App("s.xml"), "x"));
    CVConfiguration::GetConfigurationFilePath(out, "s.xml", inApplication);
    EXPECT_EQ(folders.App("s.xml"), out);
    EXPECT_TRUE(inApplication);

    std::string longName(1100, 'n');
    ExpectThrows([&] { CVConfiguration::GetConfigurationFilePath(out, longName.c_str(), inApplication); },
                 xInvalidFilename);

    const char* home = getenv("HOME");
    std::string savedHome = home != nullptr ? home : "";
    setenv("HOME", "/home/someone", 1);
    CVConfiguration::GetUserConfigurationFilePath(out, "monitor.xml", inApplication);
    EXPECT_STREQ("/home/someone/.corvane/monitor.xml", out);
    unsetenv("HOME");
    CVConfiguration::GetUserConfigurationFilePath(out, "monitor.xml", inApplication);
    EXPECT_EQ(folders.App("monitor.xml"), out);
    CVConfiguration::GetUserConfigurationFilePath(out, "s.xml", inApplication);
    EXPECT_TRUE(inApplication);
    if (home != nullptr) {
        setenv("HOME", savedHome.c_str(), 1);
    }

    ExpectThrows([] { VelmorConfigFile::SetLastConfigFileName(nullptr); }, xAssertFailed);
    VelmorConfigFile::SetLastConfigFileName(std::string(2000, 'x').c_str());
    EXPECT_EQ(1023u, VelmorConfigFile::GetLastConfigFileName().GetLength());
}

TEST(VelmorConfigFileTest, AFileThatCannotBeReadIsAnError)
{
    testutil::TempDir folder;
    ASSERT_EQ(0, chmod(folder.Path().c_str(), 0755));
    std::string path = folder / "private.xml";
    GlobalConfig config;
    VelmorConfigFile::SaveConfigToFile(path.c_str(), &config, kNoUserInteraction);
    ASSERT_EQ(0600u, ModeOf(path));

    // Root reads anything: the refusal shows only for another user.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        try {
            GlobalConfig other;
            VelmorConfigFile::LoadConfigFromFile(path.c_str(), &other, "", false);
        } catch (CVException& e) {
            _exit(e.code == xSettingsDataPermissions && e.errorDetails == path.c_str() ? 0 : 3);
        }
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// The file is replaced through a temporary file: killed between writing it and renaming it,
// the process leaves the previous settings in place.
TEST(VelmorConfigFileTest, ACrashBeforeTheRenameLeavesThePreviousFile)
{
    settingstest::ScratchFolders folders;
    std::string path = folders.System("settings.xml");
    GlobalConfig previous;
    previous.listenPort.value = 1111;
    VelmorConfigFile::SaveConfigToFile(path.c_str(), &previous, kNoUserInteraction);
    std::string before = ReadFile(path);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VelmorConfigFile::SetSaveHookForTesting([](const char*, const char*) { kill(getpid(), SIGKILL); });
        GlobalConfig changed;
        changed.listenPort.value = 2222;
        VelmorConfigFile::SaveConfigToFile(path.c_str(), &changed, kNoUserInteraction);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(before, ReadFile(path));
    // What the killed save had written waits complete in its private temporary file...
    int temporaries = 0;
    for (const std::string& name : FilesIn(folders.System(""))) {
        if (name.compare(0, strlen("settings.xml.tmp-"), "settings.xml.tmp-") == 0) {
            ++temporaries;
            EXPECT_EQ(0600u, ModeOf(folders.System(name)));
            EXPECT_NE(std::string::npos, ReadFile(folders.System(name)).find("<listenPort>2222</listenPort>"));
        }
    }
    EXPECT_EQ(1, temporaries);
    // ...until the next load, which removes it: it holds the settings key and the login ticket.
    std::unique_ptr<GlobalConfig> loaded(VelmorConfigFile::LoadGlobalConfigFromFile("", false, path.c_str()));
    ASSERT_NE(nullptr, loaded);
    EXPECT_EQ(1111, loaded->listenPort.value);
    EXPECT_EQ(std::vector<std::string>{"settings.xml"}, FilesIn(folders.System("")));
}

namespace {

// Leaves what a save killed before its rename leaves: a private temporary file beside the
// settings file.
std::string TemporaryOfAKilledSave(const std::string& path)
{
    std::string pattern = path + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    int descriptor = mkstemp(name.data());
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(5, write(descriptor, "login", 5));
    close(descriptor);
    return name.data();
}

// The test's save hook blocks here until the test lets it go on.
int g_HookReady[2];
int g_HookGo[2];

}  // namespace

// Load, save and backup each clear the temporaries that killed saves left, and nothing else: not
// a file that only looks like one, and not the temporary of a save that is still under way.
TEST(VelmorConfigFileTest, TemporariesOfKilledSavesAreRemoved)
{
    settingstest::ScratchFolders folders;
    const std::string path = folders.System("settings.xml");
    GlobalConfig config;
    config.listenPort.value = 1111;
    VelmorConfigFile::SaveConfigToFile(path.c_str(), &config, kNoUserInteraction);
    const std::string folder = folders.System("");

    // Look-alikes that are not temporaries of this settings file.
    const std::string outside = folders.App("elsewhere");
    ASSERT_TRUE(testutil::WriteFile(outside, "x"));
    ASSERT_EQ(0, chmod(outside.c_str(), 0600));
    std::set<std::string> kept = {"settings.xml"};
    for (const char* name : {"settings.xml.tmp-ABC12", "settings.xml.tmp-ABC1234", "settings.xml.tmp-AB-123",
                             "other.xml.tmp-ABC123", "xsettings.xml.tmp-ABC123", "settings.xml.tmp-Shared"}) {
        ASSERT_TRUE(testutil::WriteFile(folder + name, "keep"));
        ASSERT_EQ(0, chmod((folder + name).c_str(), strcmp(name, "settings.xml.tmp-Shared") == 0 ? 0644 : 0600));
        kept.insert(name);
    }
    ASSERT_EQ(0, symlink(outside.c_str(), (folder + "settings.xml.tmp-Linked").c_str()));
    ASSERT_EQ(0, mkdir((folder + "settings.xml.tmp-Folder").c_str(), 0600));
    kept.insert({"settings.xml.tmp-Linked", "settings.xml.tmp-Folder"});

    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"load", [&] { EXPECT_TRUE(VelmorConfigFile::LoadConfigFromFile(path.c_str(), &config, "", false)); }},
        {"save", [&] { VelmorConfigFile::SaveConfigToFile(path.c_str(), &config, kNoUserInteraction); }},
    };
    for (const Step& step : steps) {
        TemporaryOfAKilledSave(path);
        TemporaryOfAKilledSave(path);
        step.run();
        std::vector<std::string> names = FilesIn(folder);
        EXPECT_EQ(kept, std::set<std::string>(names.begin(), names.end())) << step.name;
    }
    EXPECT_EQ("x", ReadFile(outside));

    // A backup copy killed before it was linked: the next backup takes the same number and
    // clears its temporary.
    const std::string copyTemporary = TemporaryOfAKilledSave(folders.System("settings.xml-backup-0"));
    VelmorConfigFile::BackupConfigFile(path.c_str());
    EXPECT_NE(0, access(copyTemporary.c_str(), F_OK));
    EXPECT_EQ(ReadFile(path), ReadFile(folders.System("settings.xml-backup-0")));
}

TEST(VelmorConfigFileTest, ASaveUnderWayKeepsItsTemporary)
{
    settingstest::ScratchFolders folders;
    const std::string path = folders.System("settings.xml");
    GlobalConfig config;
    config.listenPort.value = 1111;
    VelmorConfigFile::SaveConfigToFile(path.c_str(), &config, kNoUserInteraction);

    // Another thread of this process loads, and so clears, while this save waits before its
    // rename.
    static std::string s_Path;
    s_Path = path;
    VelmorConfigFile::SetSaveHookForTesting([](const char* temporary, const char*) {
        std::thread loader([] {
            GlobalConfig other;
            VelmorConfigFile::LoadConfigFromFile(s_Path.c_str(), &other, "", false);
        });
        loader.join();
        EXPECT_EQ(0, access(temporary, F_OK));
    });
    config.listenPort.value = 2222;
    VelmorConfigFile::SaveConfigToFile(path.c_str(), &config, kNoUserInteraction);
    VelmorConfigFile::SetSaveHookForTesting(nullptr);
    EXPECT_NE(std::string::npos, ReadFile(path).find("<listenPort>2222</listenPort>"));

    // Another process saves; this one loads while that save waits before its rename.
    ASSERT_EQ(0, pipe(g_HookReady));
    ASSERT_EQ(0, pipe(g_HookGo));
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VelmorConfigFile::SetSaveHookForTesting([](const char*, const char*) {
            char signal = 0;
            if (write(g_HookReady[1], "r", 1) != 1 || read(g_HookGo[0], &signal, 1) != 1) {
                _exit(3);
            }
        });
        GlobalConfig changed;
        changed.listenPort.value = 3333;
        try {
            VelmorConfigFile::SaveConfigToFile(path.c_str(), &changed, kNoUserInteraction);
        } catch (CVException&) {
            _exit(4);
        }
        _exit(0);
    }
    char signal = 0;
    ASSERT_EQ(1, read(g_HookReady[0], &signal, 1));
    GlobalConfig loaded;
    EXPECT_TRUE(VelmorConfigFile::LoadConfigFromFile(path.c_str(), &loaded, "", false));
    EXPECT_EQ(2u, FilesIn(folders.System("")).size());
    ASSERT_EQ(1, write(g_HookGo[1], "g", 1));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "3: no word from the test, 4: the save failed";
    for (int descriptor : {g_HookReady[0], g_HookReady[1], g_HookGo[0], g_HookGo[1]}) {
        close(descriptor);
    }
    EXPECT_NE(std::string::npos, ReadFile(path).find("<listenPort>3333</listenPort>"));
    EXPECT_EQ(std::vector<std::string>{"settings.xml"}, FilesIn(folders.System("")));
}

TEST(VelmorConfigFileTest, AFailedSaveLeavesThePreviousFileAndNoTemporary)
{
    settingstest::ScratchFolders folders;
    std::string path = folders.System("settings.xml");
    GlobalConfig previous;
    previous.listenPort.value = 1111;
    VelmorConfigFile::SaveConfigToFile(path.c_str(), &previous, kNoUserInteraction);
    std::string before = ReadFile(path);

    // A failure just before the rename.
    VelmorConfigFile::SetSaveHookForTesting([](const char*, const char*) {
        throw CVException(xFileWriteFailed, __FILE__, __LINE__, "", "xFileWriteFailed");
    });
    GlobalConfig changed;
    changed.listenPort.value = 2222;
    ExpectThrows([&] { VelmorConfigFile::SaveConfigToFile(path.c_str(), &changed, kNoUserInteraction); },
                 xFileWriteFailed);
    VelmorConfigFile::SetSaveHookForTesting(nullptr);
    EXPECT_EQ(before, ReadFile(path));
    EXPECT_EQ(1u, FilesIn(folders.System("")).size());

    // A full disk: the write itself fails (a file-size limit stands in for the disk).
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {512, 512};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            VelmorConfigFile::SaveConfigToFile(path.c_str(), &changed, kNoUserInteraction);
        } catch (CVException& e) {
            _exit(e.code == xFileWriteFailed && e.errorDetails.Contains("Unable to write settings file: ") ? 0 : 3);
        }
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(before, ReadFile(path));
    EXPECT_EQ(1u, FilesIn(folders.System("")).size());
}

// Names are bytes: a job name with a control character and a backup folder whose name and path
// are in Latin-1 are saved to the settings file and to the text sent to the monitor, and read
// back exact from both.
TEST(VelmorConfigFileTest, NamesThatAreNotUTF8SurviveTheFileAndTheBuffer)
{
    settingstest::ScratchFolders folders;
    std::string path = folders.System("settings.xml");
    GlobalConfig config;
    BackupJobConfig* job = new BackupJobConfig;
    job->jobName.value = "odd\x01name";
    BackupDirectoryConfig* folder = new BackupDirectoryConfig;
    folder->directoryName.value = "caf\xe9-menu";
    folder->basePath.value = "/home/u/caf\xe9-menu/";
    job->AddBackupDirectoryConfig(folder);
    BucketConfig* disk = new BucketConfig;
    disk->AddBackupJobConfig(job);
    config.AddBucketConfig(disk);
    auto expectNames = [](GlobalConfig* read) {
        BackupJobConfig* readJob = read->buckets.GetFirst()->backupJobs.GetFirst();
        EXPECT_STREQ("odd\x01name", readJob->jobName.value);
        BackupDirectoryConfig* readFolder = readJob->backupDirectories.GetFirst();
        ASSERT_NE(nullptr, readFolder);
        EXPECT_STREQ("caf\xe9-menu", readFolder->directoryName.value);
        EXPECT_STREQ("/home/u/caf\xe9-menu/", readFolder->basePath.value);
    };

    VelmorConfigFile::SaveConfigToFile(path.c_str(), &config, kNoUserInteraction);
    std::string written = ReadFile(path);
    EXPECT_NE(std::string::npos, written.find("odd&amp;#x1;name"));
    EXPECT_NE(std::string::npos, written.find("caf&amp;#xdce9;-menu"));
    std::unique_ptr<GlobalConfig> loaded(VelmorConfigFile::LoadGlobalConfigFromFile("", false, path.c_str()));
    ASSERT_NE(nullptr, loaded);
    expectNames(loaded.get());

    GlobalConfig received;
    ASSERT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(
        VelmorConfigFile::SaveConfigToBuffer(&config, kNoUserInteraction, false, false), &received, "", true, 0));
    expectNames(&received);

    // Tab, line feed and carriage return are fine too.
    job->jobName.value = "tab\tline\nend";
    VelmorConfigFile::SaveConfigToFile(path.c_str(), &config, kNoUserInteraction);
    loaded.reset(VelmorConfigFile::LoadGlobalConfigFromFile("", false, path.c_str()));
    ASSERT_NE(nullptr, loaded);
    EXPECT_STREQ("tab\tline\nend", loaded->buckets.GetFirst()->backupJobs.GetFirst()->jobName.value);
}

TEST(VelmorConfigFileTest, TheNewFileIsPrivateAndALinkStaysALink)
{
    settingstest::ScratchFolders folders;
    std::string real = folders.App("real.xml");
    ASSERT_TRUE(WriteFile(real, "old"));
    ASSERT_EQ(0, chmod(real.c_str(), 0644));
    std::string link = folders.System("linked.xml");
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));

    GlobalConfig config;
    config.listenPort.value = 7;
    VelmorConfigFile::SaveConfigToFile(link.c_str(), &config, kNoUserInteraction);
    struct stat info;
    ASSERT_EQ(0, lstat(link.c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(0600u, ModeOf(real));
    EXPECT_NE(std::string::npos, ReadFile(real).find("<listenPort>7</listenPort>"));
}

TEST(VelmorConfigFileTest, BackupCopiesTakeTheFirstFreeNumber)
{
    settingstest::ScratchFolders folders;
    VelmorConfigFile::BackupConfigFile("s.xml");  // no settings file: nothing happens
    EXPECT_TRUE(FilesIn(folders.System("")).empty());

    GlobalConfig config;
    VelmorConfigFile::SaveConfigToFile("s.xml", &config, kNoUserInteraction);
    std::string content = ReadFile(folders.System("s.xml"));
    VelmorConfigFile::BackupConfigFile("s.xml");
    EXPECT_EQ(content, ReadFile(folders.System("s.xml-backup-0")));
    EXPECT_EQ(0600u, ModeOf(folders.System("s.xml-backup-0")));

    ASSERT_TRUE(WriteFile(folders.System("s.xml-backup-1"), "kept"));
    VelmorConfigFile::BackupConfigFile("s.xml");
    EXPECT_EQ(content, ReadFile(folders.System("s.xml-backup-2")));
    EXPECT_EQ("kept", ReadFile(folders.System("s.xml-backup-1")));
    EXPECT_EQ(content, ReadFile(folders.System("s.xml-backup-0")));
    EXPECT_EQ(4u, FilesIn(folders.System("")).size());

    // A settings file in the application folder: its copies land in the system data folder
    // unless a copy of that number lies in the application folder already.
    ASSERT_TRUE(WriteFile(folders.App("t.xml"), "app settings"));
    ASSERT_TRUE(WriteFile(folders.App("t.xml-backup-0"), "older copy"));
    VelmorConfigFile::BackupConfigFile("t.xml");
    EXPECT_EQ("app settings", ReadFile(folders.System("t.xml-backup-1")));
    EXPECT_EQ("older copy", ReadFile(folders.App("t.xml-backup-0")));

    // A settings "file" that cannot be read cannot be copied.
    ASSERT_EQ(0, mkdir(folders.App("d.xml").c_str(), 0700));
    CVException e = ExpectThrows([] { VelmorConfigFile::BackupConfigFile("d.xml"); }, xConfigBackupFailed);
    EXPECT_STREQ("Unable to backup configuration file", e.errorDetails);
}

// ---------------------------------------------------------------------------------------------
// Removing forbidden settings

TEST(VelmorConfigFileTest, CleaningRemovesWhatTheDisksForbid)
{
    struct Case {
        int disabled;
        bool driveKept;
        bool syncKept;
        bool fileJobKept;
        bool vaultJobKept;
    } cases[] = {
        {0, true, true, true, true},
        {kFeatureDriveMapping, false, true, true, true},
        {kFeatureSyncFolders, true, false, true, true},
        {kFeatureSimpleBackup, true, true, false, true},
        {kFeatureBackup, true, true, false, false},
        {kDefaultDisabledFeatures, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disabled);
        GlobalConfig config;
        BucketConfig* disk = new BucketConfig;
        disk->bucketName.value = "cv2-0123456789abcdef0123456789abcdef-us/D";
        disk->bucketDisabledFeatures.value = c.disabled;
        disk->networkDrive.mapDrive.value = "Z:";
        disk->networkDrive.mountPath.value = "/mnt/d";
        disk->syncConfig.PutRear(new BackupDirectoryConfig);
        BackupJobConfig* fileJob = new BackupJobConfig;
        BackupJobConfig* vaultJob = new BackupJobConfig;
        vaultJob->backupJobType.value = BackupJobTypeVault;
        disk->AddBackupJobConfig(fileJob);
        disk->AddBackupJobConfig(vaultJob);
        config.AddBucketConfig(disk);
        GlobalConfig clean(config, false);
        BucketConfig* cleanDisk = clean.buckets.GetFirst();

        VelmorConfigFile::CleanConfigurationOptions(&clean);
        EXPECT_EQ(c.driveKept, cleanDisk->networkDrive.IsEnabled(PlatformLinux));
        EXPECT_EQ(c.driveKept, cleanDisk->networkDrive.IsEnabled(PlatformWindows));
        EXPECT_EQ(c.syncKept ? 1 : 0, cleanDisk->syncConfig.Count());
        EXPECT_EQ(c.syncKept, clean.enableSync.value);  // the only disk decides
        EXPECT_EQ(c.fileJobKept ? 1 : 0, cleanDisk->GetBackupJobCountByType(BackupJobTypeFileByFile));
        EXPECT_EQ(c.vaultJobKept ? 1 : 0, cleanDisk->GetBackupJobCountByType(BackupJobTypeVault));
        EXPECT_EQ(!(c.fileJobKept && c.vaultJobKept), cleanDisk->backupJobs.listModified);
        EXPECT_FALSE(clean.enableSync.Modified());
    }
}

}  // namespace
