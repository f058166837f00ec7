// The oracle's answers about one job and its changes to it: check states and exclusion status
// from a table of backup folders and paths, remote base paths, the edits of the folder lists,
// and the file list of one folder on a real folder tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BackupJobOracle.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "FoundationTestUtil.h"
#include "VFileFinder.h"
#include "VelmorPortUnix.h"
#include "VelmorStringArray.h"
#include "VelmorStringUtil.h"

using testutil::TempDir;

namespace {

// Replaces the list instead of adding to it: the old entries go first, so an empty vector leaves
// an empty list and the order of the values is kept.
void SetList(ConfigStringArray& item, const std::vector<std::string>& values)
{
    item.values.Clear(true);
    for (const std::string& value : values) {
        item.values.Append(value.c_str());
    }
}

// Copies the entries into plain strings, so that one comparison covers the whole list: its length,
// its order and any entry that is there twice.
std::vector<std::string> List(const ConfigStringArray& item)
{
    std::vector<std::string> values;
    for (int i = 0; i < item.values.Count(); ++i) {
        values.push_back(item.values.GetAt(i)->GetString());
    }
    return values;
}

// The tests fill this by position, so the order of the members matters. The five lists have the
// same type, and swapping two of them would still compile and merely set up a different job. The
// path is a bare pointer and must stay valid until MakeJob has read it.
struct FolderSetup {
    const char* path;
    IncludeTypeSetting includeType;
    bool includeSubdirs;
    // What an entry means depends on includeType: type keys such as ".jpg" or "GROUP-5" for the
    // two types lists, file names such as "a.txt" for IncludeListedFiles.
    std::vector<std::string> fileList;
    std::vector<std::string> excludeDirectories;
    std::vector<std::string> excludeFiles;
    std::vector<std::string> excludeDirectoriesWildcard;
    std::vector<std::string> excludeFilesWildcard;
};

// Nothing here deletes what it allocates: each folder is handed to the job, and the tests pass the
// finished job straight to an oracle. The folders are added in the order of the setups.
BackupJobConfig* MakeJob(const std::vector<FolderSetup>& folders)
{
    BackupJobConfig* job = new BackupJobConfig;
    for (const FolderSetup& setup : folders) {
        BackupDirectoryConfig* folder = new BackupDirectoryConfig;
        folder->directoryName.value = setup.path;
        // "/h/ann" becomes "/base/h/ann/". The "/base" prefix lets BasePaths tell a path that
        // comes from a backup folder from the default one, which begins with "/backups/".
        folder->basePath.value = (std::string("/base") + setup.path + "/").c_str();
        folder->includeType.value = setup.includeType;
        folder->includeSubdirs.value = setup.includeSubdirs;
        SetList(folder->fileList, setup.fileList);
        SetList(folder->excludeDirectories, setup.excludeDirectories);
        SetList(folder->excludeFiles, setup.excludeFiles);
        SetList(folder->excludeDirectoriesWildcard, setup.excludeDirectoriesWildcard);
        SetList(folder->excludeFilesWildcard, setup.excludeFilesWildcard);
        job->AddBackupDirectoryConfig(folder);
    }
    return job;
}

// One job that shows every check state.
std::vector<FolderSetup> StateJob()
{
    // Several tests share this job, so a changed entry can shift the expected answers of all of
    // them. "/h/ann" stands before "/h/ann/docs/deep" on purpose of the lookup: taking the first
    // folder that covers a path, instead of the nearest one, would give a wrong answer for
    // "/h/ann/docs/deep/x".
    return {
        // Wildcards make the folder and everything below it partial.
        {"/h/ann", IncludeAllFiles, true, {}, {}, {}, {"cache*"}, {"*.tmp"}},
        // A plain backup folder inside another one.
        {"/h/ann/docs/deep", IncludeAllFiles, true, {}, {}, {}, {}, {}},
        // No sub-folders: its sub-folders are outside the job.
        {"/h/bob", IncludeAllFiles, false, {}, {}, {}, {}, {}},
        {"/h/carl", IncludeAllFiles, true, {}, {}, {}, {}, {}},
        // Named exclusions only.
        {"/d/eve", IncludeAllFiles, true, {}, {"/d/eve/tmp", "logs"}, {"/d/eve/docs/secret.txt"}, {}, {}},
        {"/srv/media", IncludeListedTypes, true, {".jpg"}, {}, {}, {}, {}},
        {"/srv/list", IncludeListedFiles, true, {"a.txt"}, {}, {}, {}, {}},
    };
}

// A backup folder answers for itself, and any other path takes its state from the nearest one
// above. "/h" has none above but some below, hence checkChildChecked, while "/opt" has neither. A
// wildcard could match at any depth and makes all of "/h/ann/src" partial; a named exclusion has a
// known place and makes only the folders on the way to it partial, as with "/d/eve/docs" but not
// "/d/eve/music".
TEST(BackupJobOracleTest, CheckStatesOfFolders)
{
    BackupJobOracle oracle(MakeJob(StateJob()));
    struct Case {
        const char* path;
        BackupNodeCheckState state;
    } cases[] = {
        {"/", checkChildChecked},
        {"/h", checkChildChecked},
        {"/h/ann/docs", checkParentCheckedPartial},  // a backup folder lies inside, the one above is partial
        {"/opt", checkUnchecked},
        {"/h/annex", checkUnchecked},  // a name that only begins like a backup folder
        {"/H/ann", checkUnchecked},    // letter case counts
        {"/h/carl", checkChecked},
        {"/h/carl/music", checkParentChecked},
        {"/h/carl/music/live", checkParentChecked},
        {"/h/ann", checkCheckedPartial},
        {"/h/ann/src", checkParentCheckedPartial},
        {"/h/ann/Cache1", checkWildcardExcluded},  // wildcards ignore letter case
        {"/h/ann/src/cachedir", checkWildcardExcluded},
        {"/h/ann/src/cachedir/x", checkWildcardExcluded},  // inside a wildcard-excluded folder
        {"/h/ann/docs/deep", checkChecked},
        {"/h/ann/docs/deep/x", checkParentChecked},  // the nearest backup folder rules
        {"/h/bob", checkCheckedPartial},
        {"/h/bob/x", checkUnchecked},
        {"/d/eve", checkCheckedPartial},
        {"/d/eve/docs", checkParentCheckedPartial},  // an excluded file lies inside
        {"/d/eve/music", checkParentChecked},        // its sibling holds none
        {"/d/eve/tmp", checkManualExcluded},
        {"/d/eve/tmpfile", checkParentChecked},  // the excluded path is a whole folder, not a prefix
        {"/d/eve/tmp/x", checkParentManualExcluded},
        {"/d/eve/tmp/x/y", checkParentManualExcluded},
        {"/d/eve/a/logs", checkManualExcluded},  // a name without "/" excludes that name anywhere
        {"/d/eve/a/logs/b", checkParentManualExcluded},
        {"/d/eve/a/Logs", checkParentChecked},  // named exclusions keep letter case
        {"/srv/media", checkCheckedPartial},
        {"/srv/media/a", checkParentCheckedPartial},
        {"/srv/list", checkCheckedPartial},
        {"/srv/list/a", checkParentCheckedPartial},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.state, oracle.GetCheckStateForDirectory(c.path)) << c.path;
    }
}

TEST(BackupJobOracleTest, PartialOptionsOfOneFolder)
{
    // Each change turns a plain backup folder partial; the sub-folder follows unless the change
    // takes sub-folders away.
    struct Case {
        // The text selects the branch in the loop below, so both spellings have to agree. "none"
        // matches no branch and leaves the folder plain, which gives the baseline for the other
        // rows.
        const char* change;
        BackupNodeCheckState folder;
        BackupNodeCheckState subFolder;
    } cases[] = {
        {"none", checkChecked, checkParentChecked},
        {"no sub-folders", checkCheckedPartial, checkUnchecked},
        {"folder wildcard", checkCheckedPartial, checkParentCheckedPartial},
        {"file wildcard", checkCheckedPartial, checkParentCheckedPartial},
        {"excluded file elsewhere", checkCheckedPartial, checkParentChecked},
        {"excluded folder elsewhere", checkCheckedPartial, checkParentChecked},
        {"all but types", checkCheckedPartial, checkParentCheckedPartial},
        {"list of files", checkCheckedPartial, checkParentCheckedPartial},
    };
    for (const Case& c : cases) {
        // Every row gets its own job, because the changes would otherwise pile up and a later row
        // would be partial from an earlier one.
        BackupJobOracle oracle(MakeJob({{"/p", IncludeAllFiles, true, {}, {}, {}, {}, {}}}));
        // This points into the oracle's own job, not at a copy: the edits below go straight into
        // the folder, and the next check state has to reflect them without any further call.
        BackupDirectoryConfig* folder = oracle.GetExactBackupDirForDirectory("/p");
        std::string change = c.change;
        if (change == "no sub-folders") {
            folder->includeSubdirs.value = false;
        } else if (change == "folder wildcard") {
            // "zz*" matches neither "/p" nor "/p/sub". Having a wildcard at all is enough to make
            // both partial, since the state is given without looking for matches on disk.
            folder->excludeDirectoriesWildcard.values.Append("zz*");
        } else if (change == "file wildcard") {
            folder->excludeFilesWildcard.values.Append("*.zz");
        } else if (change == "excluded file elsewhere") {
            // The excluded file lies below "/p" but not below its sibling "/p/sub", so the folder
            // turns partial while the sub-folder stays fully checked. The excluded folder in the
            // next branch works the same way.
            folder->excludeFiles.values.Append("/p/other/f");
        } else if (change == "excluded folder elsewhere") {
            folder->excludeDirectories.values.Append("/p/other");
        } else if (change == "all but types") {
            folder->includeType.value = ExcludeListedTypes;
        } else if (change == "list of files") {
            folder->includeType.value = IncludeListedFiles;
        }
        EXPECT_EQ(c.folder, oracle.GetCheckStateForDirectory("/p")) << c.change;
        EXPECT_EQ(c.subFolder, oracle.GetCheckStateForDirectory("/p/sub")) << c.change;
    }
}

TEST(BackupJobOracleTest, ExcludeStatusOfFilesAndFolders)
{
    BackupJobOracle oracle(MakeJob(StateJob()));
    struct Case {
        const char* path;
        bool isDirectory;
        // In these rows 0 goes with a path that nothing excludes, 1 with one that is named in an
        // exclusion list itself, 2 with one inside such a folder, and 3 with a wildcard. The last
        // does not tell whose wildcard it was: "x.TMP" matches "*.tmp" itself, while "cache/a.txt"
        // is caught through its folder by "cache*".
        int status;
    } cases[] = {
        {"/d/eve/docs/secret.txt", false, 1},
        {"/d/eve/docs/public.txt", false, 0},
        {"/d/eve/tmp/a.txt", false, 2},
        {"/d/eve/tmp", true, 1},
        {"/d/eve/tmp/x", true, 2},
        {"/h/ann/x.TMP", false, 3},
        {"/h/ann/cache/a.txt", false, 3},
        {"/h/ann/x.txt", false, 0},
        {"/opt/x", true, 0},  // no backup folder
        {"/h/carl/x", true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, oracle.CheckExcludeStatus(c.path, c.isDirectory, nullptr)) << c.path;
    }
}

TEST(BackupJobOracleTest, FolderLookups)
{
    BackupJobOracle oracle(MakeJob(StateJob()));
    BackupDirMatch match = matchExact;
    EXPECT_EQ(oracle.GetExactBackupDirForDirectory("/h/ann/docs/deep"),
              oracle.GetBackupDirForDirectory("/h/ann/docs/deep", match));
    EXPECT_EQ(matchExact, match);
    // The pointers are compared, so the lookup has to return the very object held by the job.
    // Callers edit the job through it, and an equal copy would lose their changes.
    EXPECT_EQ(oracle.GetExactBackupDirForDirectory("/h/ann/docs/deep"),
              oracle.GetBackupDirForDirectory("/h/ann/docs/deep/x/y", match));
    EXPECT_EQ(matchAbove, match);
    EXPECT_EQ(oracle.GetExactBackupDirForDirectory("/h/ann"), oracle.GetBackupDirForDirectory("/h/ann/docs", match));
    // A folder without sub-folders covers nothing below it.
    EXPECT_EQ(nullptr, oracle.GetBackupDirForDirectory("/h/bob/x", match));
    // The match kind is set even though the result is null: "/h/bob" was found above the path but
    // does not reach down to it. A caller therefore has to test the pointer and cannot go by
    // matchAbove alone.
    EXPECT_EQ(matchAbove, match);
    // No other backup folder lies below "/h/bob", so the folder itself counts here. "/h/bo" is
    // merely the beginning of that name and does not count.
    EXPECT_TRUE(oracle.HasChildBackupDirs("/h/bob"));
    EXPECT_FALSE(oracle.HasChildBackupDirs("/h/bo"));
}

TEST(BackupJobOracleTest, BasePaths)
{
    std::string host = GetComputerNameUTF8().GetString();
    // Default base paths contain the computer name without colons, so the expected value needs the
    // same treatment. Each round removes the first colon left: "a:b:c" becomes "ab:c", then "abc".
    // A name without colons skips the loop.
    for (size_t at = host.find(':'); at != std::string::npos; at = host.find(':')) {
        host.erase(at, 1);
    }
    BackupJobOracle oracle(MakeJob({{"/h/ann", IncludeAllFiles, true, {}, {}, {}, {}, {}},
                                    {"/h/tom", IncludeAllFiles, true, {}, {}, {}, {}, {}}}));
    // Takes away the final slash that MakeJob gives. The row for "/h/tom/x" then shows that the
    // join neither loses nor doubles one: "/custom/tom", "/x" and a closing "/".
    oracle.GetExactBackupDirForDirectory("/h/tom")->basePath.value = "/custom/tom";
    struct Case {
        const char* path;
        // Without a backup folder above, the path is built from "/backups/", the computer name and
        // the cleaned path: colons are dropped, backslashes become slashes, repeated slashes are
        // merged, and there is one slash at each end. So "C:\data\x" ends as "/C/data/x/" and
        // "rel/dir" gains its leading slash.
        std::string basePath;
    } cases[] = {
        {"/h/ann/docs", "/base/h/ann/docs/"},
        {"/h/ann/docs/x", "/base/h/ann/docs/x/"},  // the nearest ancestor that is a backup folder
        {"/h/ann/a:b", "/base/h/ann/a:b/"},        // below a backup folder the rest stays as it is
        {"/h/tom/x", "/custom/tom/x/"},            // "/" added after the rest
        {"/home/ann", "/backups/" + host + "/home/ann/"},
        {"/opt/c:d:", "/backups/" + host + "/opt/cd/"},
        {"rel/dir", "/backups/" + host + "/rel/dir/"},
        {"/opt//x/", "/backups/" + host + "/opt/x/"},
        {"C:\\data\\x", "/backups/" + host + "/C/data/x/"},
        {"/h/annex", "/backups/" + host + "/h/annex/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.basePath, oracle.GetBasePathForDirectory(c.path).GetString()) << c.path;
    }

    // A new backup folder gets its base path from the same rule.
    BackupDirectoryConfig* added = oracle.AddBackupDirectory("/h/ann/docs/new", IncludeAllFiles, true);
    // The nearest backup folder is "/h/ann" with "/base/h/ann/", and the rest, "docs/new", is
    // appended to it with a closing slash.
    EXPECT_STREQ("/base/h/ann/docs/new/", added->basePath.value);
    EXPECT_EQ(added, oracle.GetExactBackupDirForDirectory("/h/ann/docs/new"));
}

// The calls form one sequence on a single folder, and each step starts from the type and list that
// the previous one left. Moving a step changes what the later ones should find.
TEST(BackupJobOracleTest, BackupOptions)
{
    BackupJobOracle oracle(MakeJob({{"/t", IncludeListedTypes, true, {".jpg", "GROUP-5"}, {}, {}, {}, {}}}));
    BackupDirectoryConfig* folder = oracle.GetExactBackupDirForDirectory("/t");

    // Between the two types lists the list stays.
    EXPECT_EQ(folder, oracle.SetBackupOptions("/t", ExcludeListedTypes, false));
    EXPECT_EQ((std::vector<std::string>{".jpg", "GROUP-5"}), List(folder->fileList));
    EXPECT_EQ(ExcludeListedTypes, folder->includeType.Get());
    EXPECT_FALSE(folder->includeSubdirs.value);

    // Type keys do not become file names.
    EXPECT_EQ(folder, oracle.SetBackupOptions("/t", IncludeListedFiles, true));
    EXPECT_TRUE(List(folder->fileList).empty());
    folder->fileList.values.Append("a.txt");
    EXPECT_EQ(folder, oracle.SetBackupOptions("/t", IncludeAllFiles, true));
    EXPECT_EQ((std::vector<std::string>{"a.txt"}), List(folder->fileList));  // neither kind uses types
    EXPECT_EQ(folder, oracle.SetBackupOptions("/t", IncludeListedTypes, true));
    // "a.txt" is a file name and no type key, so the list is emptied in this direction too.
    EXPECT_TRUE(List(folder->fileList).empty());

    // Not backing up a folder removes it; on a path that is none it changes nothing.
    EXPECT_EQ(nullptr, oracle.SetBackupOptions("/t", IncludeNoOwnFiles, true));
    EXPECT_EQ(nullptr, oracle.GetExactBackupDirForDirectory("/t"));
    EXPECT_EQ(nullptr, oracle.SetBackupOptions("/u", IncludeNoOwnFiles, true));
    EXPECT_EQ(0, oracle.GetJob()->backupDirectories.Count());

    // With a type that does back something up, the same call on an unknown path creates the
    // folder. The null check has to stop the test, because the following lines read through the
    // pointer.
    BackupDirectoryConfig* added = oracle.SetBackupOptions("/u", IncludeListedFiles, false);
    ASSERT_NE(nullptr, added);
    EXPECT_STREQ("/u", added->directoryName.value);
    EXPECT_EQ(IncludeListedFiles, added->includeType.Get());
    EXPECT_FALSE(added->includeSubdirs.value);
}

TEST(BackupJobOracleTest, ListEdits)
{
    BackupJobOracle oracle(MakeJob({{"/e", IncludeListedFiles, true, {}, {}, {}, {}, {}}}));
    BackupDirectoryConfig* folder = oracle.GetExactBackupDirForDirectory("/e");

    oracle.ExcludeDirectoryFromBackup("/e/x");
    // Repeating the call must not add a second entry; the expected list below holds "/e/x" once.
    oracle.ExcludeDirectoryFromBackup("/e/x");
    oracle.ExcludeDirectoryFromBackup("/elsewhere/x");  // no backup folder: nothing
    EXPECT_EQ((std::vector<std::string>{"/e/x"}), List(folder->excludeDirectories));
    // Appending directly goes around the oracle's check for duplicates and gives x, y, x. Removing
    // "/e/x" then has to drop both the first and the last entry and keep the one between, so
    // stopping at the first hit would fail.
    folder->excludeDirectories.values.Append("/e/y");
    folder->excludeDirectories.values.Append("/e/x");
    oracle.UnexcludeDirectoryFromBackup("/e/x");
    EXPECT_EQ((std::vector<std::string>{"/e/y"}), List(folder->excludeDirectories));

    oracle.AddFileToListOfFiles("a.txt", folder);
    oracle.AddFileToListOfFiles("a.txt", folder);
    // Names that differ in letter case are different files, so this one is added where the
    // repeated "a.txt" was not.
    oracle.AddFileToListOfFiles("A.txt", folder);
    EXPECT_EQ((std::vector<std::string>{"a.txt", "A.txt"}), List(folder->fileList));
    folder->fileList.values.Append("a.txt");
    oracle.RemoveFileFromListOfFiles("a.txt", folder);
    EXPECT_EQ((std::vector<std::string>{"A.txt"}), List(folder->fileList));

    // File edits are told which folder to change, whereas the folder edits above find it from the
    // path. That is why a null folder is an error for these, while a path outside the job is
    // simply ignored there.
    oracle.ExcludeFileFromBackup("/e/f", folder);
    oracle.ExcludeFileFromBackup("/e/f", folder);
    EXPECT_EQ((std::vector<std::string>{"/e/f"}), List(folder->excludeFiles));
    oracle.UnexcludeFileFromBackup("/e/f", folder);
    EXPECT_TRUE(List(folder->excludeFiles).empty());

    // The job's copy holds the edits.
    std::unique_ptr<BackupJobConfig> copy(oracle.CreateBackupJobConfig());
    ASSERT_EQ(1, copy->backupDirectories.Count());
    EXPECT_EQ((std::vector<std::string>{"/e/y"}), List(copy->backupDirectories.GetFirst()->excludeDirectories));
    EXPECT_NE(oracle.GetJob(), copy.get());
}

TEST(BackupJobOracleTest, EditsThatNeedABackupFolderChangeNothingWithout)
{
    BackupJobOracle oracle(MakeJob({{"/e", IncludeAllFiles, true, {}, {}, {}, {}, {}}}));
    // The saved XML of the whole job serves as the witness: comparing it at the end catches a
    // stray change in any saved setting, not just in the lists that were addressed.
    CStr before = oracle.GetJob()->SaveToXMLString();
    // Runs the action and expects a failed assertion with exactly this condition text. The text
    // holds the name of the checked variable, so renaming that variable in the oracle breaks this
    // test. An exception of another type is not caught here and fails the test as well.
    auto expectAssert = [](const char* condition, const std::function<void()>& action) {
        try {
            action();
            ADD_FAILURE() << "no exception for " << condition;
        } catch (CVException& e) {
            EXPECT_EQ(xAssertFailed, e.code);
            EXPECT_STREQ(condition, e.errorDetails) << condition;
        }
    };
    expectAssert("NULL != dirConfig", [&] { oracle.AddFileToListOfFiles("a", nullptr); });
    expectAssert("NULL != dirConfig", [&] { oracle.RemoveFileFromListOfFiles("a", nullptr); });
    expectAssert("NULL != dirConfig", [&] { oracle.ExcludeFileFromBackup("/e/a", nullptr); });
    expectAssert("NULL != dirConfig", [&] { oracle.UnexcludeFileFromBackup("/e/a", nullptr); });
    VelmorStringArray folders(4, 25);
    VelmorStringArray files(4, 25);
    folders.Append("x*");
    // "/e" is a backup folder and covers "/e/sub", yet the call has to refuse: advanced options
    // belong to the exact folder, and falling back to the one above would change settings for more
    // than was asked.
    expectAssert("NULL != backupDir", [&] { oracle.SetBackupAdvancedOptions("/e/sub", "/b/", folders, files, true); });
    CStr basePath;
    bool unchanged = false;
    expectAssert("NULL != backupDir",
                 [&] { oracle.GetBackupAdvancedOptions("/e/sub", basePath, folders, files, unchanged); });
    EXPECT_STREQ(before, oracle.GetJob()->SaveToXMLString());
}

TEST(BackupJobOracleTest, AdvancedOptionsAndNetworkShares)
{
    BackupJobOracle oracle(MakeJob({{"/e", IncludeAllFiles, true, {}, {}, {}, {}, {}},
                                    {"\\\\nas\\docs\\ann", IncludeAllFiles, true, {}, {}, {}, {}, {}},
                                    {"\\\\nas\\docs", IncludeAllFiles, true, {}, {}, {}, {}, {}},
                                    {"\\\\nas\\music", IncludeAllFiles, true, {}, {}, {}, {}, {}},
                                    {"\\\\lonely", IncludeAllFiles, true, {}, {}, {}, {}, {}}}));
    VelmorStringArray folders(4, 25);
    VelmorStringArray files(4, 25);
    folders.Append("cache*");
    files.Append("*.tmp");
    files.Append("*.bak");
    oracle.SetBackupAdvancedOptions("/e", "/remote/e/", folders, files, true);
    CStr basePath;
    VelmorStringArray readFolders(4, 25);
    VelmorStringArray readFiles(4, 25);
    bool unchanged = false;
    oracle.GetBackupAdvancedOptions("/e", basePath, readFolders, readFiles, unchanged);
    EXPECT_STREQ("/remote/e/", basePath);
    EXPECT_STREQ("cache*", readFolders.Join(","));
    EXPECT_STREQ("*.tmp,*.bak", readFiles.Join(","));
    EXPECT_TRUE(unchanged);
    // The folder was plain when the job was made; the wildcards just set are what turn it partial.
    EXPECT_EQ(checkCheckedPartial, oracle.GetCheckStateForDirectory("/e"));

    EXPECT_TRUE(oracle.AddOrUpdateNetworkShare("\\\\nas\\docs", "ann", "pw1"));
    // The same path a second time updates the entry instead of adding one, so the count stays at 1
    // and the later password is the one found.
    EXPECT_TRUE(oracle.AddOrUpdateNetworkShare("\\\\nas\\docs", "ann", "pw2"));
    EXPECT_EQ(1, oracle.GetJob()->networkShares.Count());
    ASSERT_NE(nullptr, oracle.GetNetworkShareByPath("\\\\nas\\docs"));
    EXPECT_STREQ("pw2", oracle.GetNetworkShareByPath("\\\\nas\\docs")->password.value);
    // Share paths are compared with letter case, even in this backslash form.
    EXPECT_EQ(nullptr, oracle.GetNetworkShareByPath("\\\\nas\\Docs"));

    // Each network folder is cut down to server and share, and each share is listed once:
    // "\\nas\docs\ann" and "\\nas\docs" together give one "\\nas\docs". "\\lonely" names no share
    // and "/e" is a local path, so both are left out. The caller owns the returned array.
    std::unique_ptr<VelmorStringArray> roots(oracle.GetNetworkBackupDirectories());
    EXPECT_STREQ("\\\\nas\\docs|\\\\nas\\music", roots->Join("|"));
}

// ---------------------------------------------------------------------------------------------
// The file list of one folder

class Collector : public BackupSearchFileFinder {
public:
    void OnFile(const char*, VFoundFile* file, BackupFileIncludeState state, bool&) override
    {
        // Keyed by the bare name, so the expected results do not depend on the order in which the
        // file system returns the entries.
        files[file->fileName] = state;
    }
    // The listing is for files alone. The tree does contain sub-folders, so reporting one of them
    // fails the test at once.
    void OnDirectory(const char*, VFoundFile* dir, BackupFileIncludeState, bool&) override
    {
        ADD_FAILURE() << "folder listed: " << dir->fileName;
    }
    std::map<std::string, int> files;
};

// The test framework makes a new fixture for every test, so each one works on a fresh tree in its
// own temporary folder.
class BackupJobOracleFolderListing : public ::testing::Test {
protected:
    BackupJobOracleFolderListing()
    {
        root = temp / "r";
        // mkdir creates one level at a time, so parents have to stand before their children. The
        // empty first entry creates the root itself.
        for (const char* folder : {"", "/sub", "/sub/inner", "/skip", "/skip/in"}) {
            EXPECT_EQ(0, mkdir((root + folder).c_str(), 0755)) << folder;
        }
        for (const char* file : {"/a.txt", "/b.jpg", "/c.TMP", "/sub/s.txt", "/sub/inner/i.txt", "/skip/in/k.txt"}) {
            // The five bytes matter: the batch test expects a size of 5 for the files in the root.
            EXPECT_TRUE(testutil::WriteFile(root + file, "12345")) << file;
        }
        // The hex escape ends at the "n", which is no hex digit. A name that went on with a letter
        // from a to f would be swallowed into the escape.
        EXPECT_TRUE(testutil::WriteFile(root + "/sub/ctl\x01name.txt", "1"));
        // These two bytes are not valid UTF-8, so a listing that converts or checks names would
        // change or lose this file.
        EXPECT_TRUE(testutil::WriteFile(root + "/sub/\xff\xfe.bin", "1"));
        // The target is relative to "/sub", which has no "a.txt", so the link leads nowhere. It
        // can therefore be listed only if the listing does not depend on reaching the target.
        EXPECT_EQ(0, symlink("a.txt", (root + "/sub/link").c_str()));
    }

    // Inside the fixture this hides the function of the same name that reads a configuration list.
    // The folder comes from the lookup and may be null; the enumeration is then expected to list
    // the files as fileFolderNotIncluded.
    std::map<std::string, int> List(BackupJobOracle& oracle, const std::string& path)
    {
        BackupDirMatch match;
        BackupDirectoryConfig* folder = oracle.GetBackupDirForDirectory(path.c_str(), match);
        Collector collector;
        // The collector lives on the stack and is read right after this call, so the enumeration
        // has to be finished when the call returns.
        oracle.StartDirectoryEnumeration(&collector, path.c_str(), folder);
        return collector.files;
    }

    TempDir temp;
    std::string root;
};

TEST_F(BackupJobOracleFolderListing, FilesOfOneFolderWithTheirStates)
{
    BackupJobOracle oracle(
        MakeJob({{root.c_str(), IncludeAllFiles, true, {}, {(root + "/skip").c_str()}, {}, {}, {"*.tmp"}}}));
    // One level is listed, so nothing from "/sub" or "/skip" appears. The excluded "c.TMP" is not
    // dropped but reported with its state, which lets a caller show it as excluded.
    EXPECT_EQ(
        (std::map<std::string, int>{{"a.txt", fileIncluded}, {"b.jpg", fileIncluded}, {"c.TMP", fileWildcardExcluded}}),
        List(oracle, root));
    // The rules reach a sub-folder; links are listed too, and hostile names pass as they are.
    EXPECT_EQ((std::map<std::string, int>{{"s.txt", fileIncluded},
                                          {"ctl\x01name.txt", fileIncluded},
                                          {"\xff\xfe.bin", fileIncluded},
                                          {"link", fileIncluded}}),
              List(oracle, root + "/sub"));
    // Inside an excluded folder every file is listed as such, without rules.
    EXPECT_EQ((std::map<std::string, int>{{"k.txt", fileParentExcluded}}), List(oracle, root + "/skip/in"));

    // No backup folder: the files are listed, links and folders are not.
    BackupJobOracle empty(MakeJob({}));
    EXPECT_EQ((std::map<std::string, int>{{"s.txt", fileFolderNotIncluded},
                                          {"ctl\x01name.txt", fileFolderNotIncluded},
                                          {"\xff\xfe.bin", fileFolderNotIncluded}}),
              List(empty, root + "/sub"));
}

TEST_F(BackupJobOracleFolderListing, ListOfFilesAndTypesAndTheBatchForm)
{
    // "b.JPG" does not cover the file "b.jpg": listed names keep letter case, unlike the wildcards
    // that caught "c.TMP" with "*.tmp".
    BackupJobOracle oracle(MakeJob({{root.c_str(), IncludeListedFiles, true, {"a.txt", "b.JPG"}, {}, {}, {}, {}}}));
    EXPECT_EQ((std::map<std::string, int>{{"a.txt", fileIncluded}, {"b.jpg", fileNotInList}, {"c.TMP", fileNotInList}}),
              List(oracle, root));

    // Of the three files in the root, this key admits "b.jpg"; the other two come back as
    // fileTypeExcluded.
    BackupJobOracle types(MakeJob({{root.c_str(), IncludeListedTypes, true, {"GROUP-5"}, {}, {}, {}, {}}}));
    VFoundBackupFileList files;
    // An entry put in beforehand has to be there afterwards: the batch form adds to the caller's
    // list and does not clear it. Its size of 1 sets it apart from the files found on disk.
    files.PutRear(new VFoundBackupFile("kept", 1, fileIncluded));
    types.EnumerateDirectory(root.c_str(), types.GetExactBackupDirForDirectory(root.c_str()), files);
    std::map<std::string, std::pair<int64_t, int>> found;
    for (VFoundBackupFile* file = files.BeginIteration(); file != nullptr; file = files.NextItem(file)) {
        found[file->name.GetString()] = {file->size, file->includeState};
    }
    EXPECT_EQ((std::map<std::string, std::pair<int64_t, int>>{{"kept", {1, fileIncluded}},
                                                              {"a.txt", {5, fileTypeExcluded}},
                                                              {"b.jpg", {5, fileIncluded}},
                                                              {"c.TMP", {5, fileTypeExcluded}}}),
              found);
}

}  // namespace
