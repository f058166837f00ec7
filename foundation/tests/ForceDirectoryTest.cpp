// Folder tests and creation: DirectoryExistsUTF8, CreateDirUTF8 and ForceDirectoryForFile on a
// real temporary tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FoundationTestUtil.h"

using testutil::TempDir;

namespace {

// Callback for ForceDirectoryForFile. The cast is unchecked, so the context passed along with it
// must point to a vector of strings. Paths are appended as they arrive, so comparing the vector
// also checks the order of the calls.
void RecordDirectory(const char* directory, void* context)
{
    static_cast<std::vector<std::string>*>(context)->push_back(directory);
}

// Uses lstat, so a symbolic link to a folder does not count. DirectoryExistsUTF8 follows links and
// would accept one.
bool IsDirectory(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

struct stat StatOf(const std::string& path)
{
    struct stat info;
    // If lstat fails these zeros are returned. Owner 0 is also root's id, so a zero owner alone
    // does not prove that the path exists.
    memset(&info, 0, sizeof(info));
    lstat(path.c_str(), &info);
    return info;
}

}  // namespace

TEST(ForceDirectoryTest, DirectoryExistsAndCreateDir)
{
    TempDir tmp;
    EXPECT_TRUE(DirectoryExistsUTF8(""));
    EXPECT_TRUE(DirectoryExistsUTF8(tmp.Path().c_str()));
    EXPECT_FALSE(DirectoryExistsUTF8((tmp / "missing").c_str()));

    ASSERT_TRUE(testutil::WriteFile(tmp / "file", "x"));
    EXPECT_FALSE(DirectoryExistsUTF8((tmp / "file").c_str()));
    // The link points back at the folder that holds it. TempDir's cleanup walks with FTW_PHYS, so
    // it removes the link without descending through it.
    ASSERT_EQ(0, symlink(tmp.Path().c_str(), (tmp / "link").c_str()));
    EXPECT_TRUE(DirectoryExistsUTF8((tmp / "link").c_str())) << "links are followed";

    EXPECT_TRUE(CreateDirUTF8((tmp / "new").c_str()));
    EXPECT_TRUE(IsDirectory(tmp / "new"));
    EXPECT_FALSE(CreateDirUTF8((tmp / "new").c_str())) << "an existing directory is a failure";
    // Only the last name is ever created: with "no/such" missing, the call fails instead of
    // building the parents.
    EXPECT_FALSE(CreateDirUTF8((tmp / "no/such/parent").c_str()));
}

TEST(ForceDirectoryTest, CreateDirOfNullThrowsAnAssertion)
{
    try {
        CreateDirUTF8(nullptr);
        // Reached only if the call returns normally; FAIL also leaves the test.
        FAIL() << "no exception";
    } catch (const CVException& e) {
        EXPECT_EQ(xAssertFailed, e.code);
        EXPECT_STREQ("xAssertFailed", e.codeString);
        EXPECT_STREQ("path != NULL", e.errorDetails);
    }
}

TEST(ForceDirectoryTest, CreatesMissingFoldersOutermostFirstAndOwnsOnlyTheLast)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing the owner needs root";
    }
    TempDir tmp;
    std::vector<std::string> created;
    std::string file = tmp / "x/y/z/file.txt";
    // The user and group ids differ on purpose, so swapping them would show in the checks below.
    ASSERT_TRUE(ForceDirectoryForFile(file.c_str(), RecordDirectory, &created, 65534, 65533));

    std::vector<std::string> expected = {tmp / "x", tmp / "x/y", tmp / "x/y/z"};
    EXPECT_EQ(expected, created);
    // The test runs as root here, so folders that keep their creator's owner show 0. Only "x/y/z",
    // the folder that directly holds the file, is handed over.
    EXPECT_EQ(0u, StatOf(tmp / "x").st_uid);
    EXPECT_EQ(0u, StatOf(tmp / "x/y").st_uid);
    EXPECT_EQ(65534u, StatOf(tmp / "x/y/z").st_uid);
    EXPECT_EQ(65533u, StatOf(tmp / "x/y/z").st_gid);
    EXPECT_FALSE(IsDirectory(file)) << "the last name is the file's, not a folder";

    // Everything exists now: nothing more is created or called back.
    created.clear();
    EXPECT_TRUE(ForceDirectoryForFile(file.c_str(), RecordDirectory, &created, 65534, 65533));
    EXPECT_TRUE(created.empty());
}

TEST(ForceDirectoryTest, OwnerIsKeptWhenEitherIdIsMinusOne)
{
    TempDir tmp;
    uid_t me = geteuid();
    ASSERT_TRUE(ForceDirectoryForFile((tmp / "a/f").c_str(), nullptr, nullptr, kKeepOwner, 65534));
    // One kept id switches off the whole ownership change: the user id 65534 is given here, yet
    // "b" still belongs to the creator.
    ASSERT_TRUE(ForceDirectoryForFile((tmp / "b/f").c_str(), nullptr, nullptr, 65534, kKeepOwner));
    EXPECT_EQ(me, StatOf(tmp / "a").st_uid);
    EXPECT_EQ(me, StatOf(tmp / "b").st_uid);
}

TEST(ForceDirectoryTest, NamesWithoutSeparatorAndPathsDirectlyUnderRoot)
{
    std::vector<std::string> created;
    // Neither path has a folder to make: the first has no folder part and the second has only the
    // root. The file itself is not created either.
    EXPECT_TRUE(ForceDirectoryForFile("file.txt", RecordDirectory, &created, kKeepOwner, kKeepOwner));
    EXPECT_TRUE(ForceDirectoryForFile("/file.txt", RecordDirectory, &created, kKeepOwner, kKeepOwner));
    EXPECT_TRUE(created.empty());
}

TEST(ForceDirectoryTest, BackslashCountsAsSeparatorAndDoubledSlashesWork)
{
    TempDir tmp;
    std::vector<std::string> created;
    // The literal holds a single backslash, which Linux allows inside a file name. Were it not
    // taken as a separator, "w\file" would be the file's name and no folder "w" would appear.
    EXPECT_TRUE(ForceDirectoryForFile((tmp / "w\\file").c_str(), RecordDirectory, &created, kKeepOwner, kKeepOwner));
    EXPECT_TRUE(IsDirectory(tmp / "w"));

    created.clear();
    EXPECT_TRUE(ForceDirectoryForFile((tmp / "d//e/file").c_str(), RecordDirectory, &created, kKeepOwner, kKeepOwner));
    EXPECT_TRUE(IsDirectory(tmp / "d/e"));
    // The callback gets the path as the caller spelled it, so "d//e" keeps both slashes. The empty
    // name between them causes no extra call.
    std::vector<std::string> expected = {tmp / "d", tmp / "d//e"};
    EXPECT_EQ(expected, created);
}

TEST(ForceDirectoryTest, AFileWhereAFolderIsNeededIsReplacedAndReported)
{
    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink monitor;
    SetDebugMonitorApp(&monitor);
    TempDir tmp;
    ASSERT_TRUE(testutil::WriteFile(tmp / "x", "in the way"));
    std::vector<std::string> created;
    ASSERT_TRUE(ForceDirectoryForFile((tmp / "x/y/file").c_str(), RecordDirectory, &created, kKeepOwner, kKeepOwner));
    EXPECT_TRUE(IsDirectory(tmp / "x/y"));
    std::vector<std::string> expected = {tmp / "x", tmp / "x/y"};
    EXPECT_EQ(expected, created);
    // One line only: "x" was a file and had to be removed, while "x/y" was simply missing.
    ASSERT_EQ(1u, monitor.lines.size());
    EXPECT_EQ("ForceDirectoryForFile: removed the file " + (tmp / "x") + ", which stood where a folder is needed\n",
              monitor.lines[0]);
}

TEST(ForceDirectoryTest, ASymbolicLinkToAFileIsRemovedButNotItsTarget)
{
    TempDir tmp;
    ASSERT_TRUE(testutil::WriteFile(tmp / "target", "keep me"));
    ASSERT_EQ(0, symlink((tmp / "target").c_str(), (tmp / "x").c_str()));
    ASSERT_TRUE(ForceDirectoryForFile((tmp / "x/file").c_str(), nullptr, nullptr, kKeepOwner, kKeepOwner));
    // IsDirectory does not follow links, so this passes only if a real folder has taken the link's
    // place.
    EXPECT_TRUE(IsDirectory(tmp / "x"));
    EXPECT_EQ("keep me", testutil::ReadFile(tmp / "target"));
}

TEST(ForceDirectoryTest, QuietModeAndPermissionBits)
{
    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink monitor;
    SetDebugMonitorApp(&monitor);
    TempDir tmp;
    ASSERT_TRUE(testutil::WriteFile(tmp / "p", "in the way"));
    ForceDirectoryOptions options;
    options.mode = 0700;
    options.reportRemoval = false;
    ASSERT_TRUE(ForceDirectoryForFile((tmp / "p/q/file").c_str(), nullptr, nullptr, kKeepOwner, kKeepOwner, options));
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too. The mode applies both to the folder that replaced a file and to the one below it.
    EXPECT_EQ(0700u, StatOf(tmp / "p").st_mode & 07777);
    EXPECT_EQ(0700u, StatOf(tmp / "p/q").st_mode & 07777);
    EXPECT_TRUE(monitor.lines.empty());
}

TEST(ForceDirectoryTest, FailureLeavesExistingFilesAlone)
{
    TempDir tmp;
    // A name too long for the file system cannot be created; nothing else is touched.
    std::string tooLong(300, 'n');
    ASSERT_TRUE(testutil::WriteFile(tmp / "keep", "data"));
    // The slash operator binds tighter than plus, so the long name is joined to the temporary
    // folder first. Its 300 bytes exceed the usual Linux limit of 255 for one name.
    EXPECT_FALSE(ForceDirectoryForFile((tmp / tooLong + "/file").c_str(), nullptr, nullptr, kKeepOwner, kKeepOwner));
    EXPECT_FALSE(
        ForceDirectoryForFile((tmp / tooLong + "/a/b/file").c_str(), nullptr, nullptr, kKeepOwner, kKeepOwner));
    EXPECT_EQ("data", testutil::ReadFile(tmp / "keep"));
    // A null path is reported as false here, whereas CreateDirUTF8 throws for one.
    EXPECT_FALSE(ForceDirectoryForFile(nullptr, nullptr, nullptr, kKeepOwner, kKeepOwner));
}
