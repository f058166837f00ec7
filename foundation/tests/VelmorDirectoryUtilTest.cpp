// Directory utilities and file probes on real folder trees in a temporary folder. Permission
// cases run in a child process that has become the user "nobody", since root can write
// anywhere.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FoundationTestUtil.h"
#include "LinkSwapLoop.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"

using testutil::TempDir;

namespace {

// The mode given to mkdir is reduced by the umask: with 022 a request for 01777 would lose its
// write bits for others. The chmod sets it exactly.
void MakeDir(const std::string& path, mode_t mode = 0755)
{
    ASSERT_EQ(0, mkdir(path.c_str(), mode)) << path;
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

void MakeFile(const std::string& path, const std::string& content = "x")
{
    ASSERT_TRUE(testutil::WriteFile(path, content)) << path;
}

// Uses lstat, so a link counts as existing in its own right, even when its target is gone.
bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

struct stat LstatOf(const std::string& path)
{
    struct stat info;
    // If lstat fails the caller gets all zeros, so a check such as S_ISDIR on the mode is false
    // and does not read leftover memory.
    memset(&info, 0, sizeof(info));
    lstat(path.c_str(), &info);
    return info;
}

int CountEntries(const std::string& path)
{
    int count = 0;
    DIR* stream = opendir(path.c_str());
    // -1 keeps a folder that cannot be opened apart from an empty one, so an expected count of 0
    // also proves that the folder is there.
    if (stream == nullptr) {
        return -1;
    }
    while (struct dirent* entry = readdir(stream)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            ++count;
        }
    }
    closedir(stream);
    return count;
}

// Runs check in a child process as the user "nobody" (or as the current user when the tests do
// not run as root) and returns its answer: 1 true, 0 false, anything else a failure.
int AsNobody(const std::function<bool()>& check)
{
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Exit status 2 tells a failed switch from an answer of the check.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(2);
        }
        // Leaves without unwinding, so the destructors of the test's objects, such as its
        // temporary folder, run only in the parent.
        _exit(check() ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Records the pauses of the online probe instead of sleeping, optionally acting during one.
class RecordingSleep {
public:
    RecordingSleep()
    {
        // The hook is a plain function pointer without a context, so the static pointer is the
        // only way from Sleep back to the object. Hence only one RecordingSleep may live at a
        // time.
        s_Instance = this;
        m_Previous = SetProbeSleepForTesting(&RecordingSleep::Sleep);
    }
    ~RecordingSleep()
    {
        // The previous hook goes back before the pointer is cleared; the other way round, a pause
        // in between would go through a null pointer.
        SetProbeSleepForTesting(m_Previous);
        s_Instance = nullptr;
    }
    std::vector<int> pauses;
    std::function<void()> during;

private:
    static void Sleep(int milliseconds)
    {
        // The pause is noted before the action runs, so the list is complete even while the action
        // changes the folder being probed.
        s_Instance->pauses.push_back(milliseconds);
        if (s_Instance->during) {
            s_Instance->during();
        }
    }
    static inline RecordingSleep* s_Instance = nullptr;
    ProbeSleepFunction m_Previous;
};

class ScopedMountFolder {
public:
    // The destructor passes null and not an earlier folder, so these objects are not meant to be
    // nested.
    explicit ScopedMountFolder(const std::string& folder) { SetMountFolderForTesting(folder.c_str()); }
    ~ScopedMountFolder() { SetMountFolderForTesting(nullptr); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Deleting and creating

TEST(DirectoryUtilTest, DeleteDirectoryRemovesATree)
{
    TempDir tmp;
    std::string top = tmp / "top";
    MakeDir(top);
    MakeFile(top + "/a");
    MakeFile(top + "/.hidden");
    MakeDir(top + "/sub");
    MakeDir(top + "/sub/deeper", 0500);  // not writeable by its owner: root still removes it
    MakeFile(top + "/sub/b");
    MakeDir(top + "/empty");
    EXPECT_EQ(0, DeleteDirectory(top.c_str()));
    EXPECT_FALSE(Exists(top));

    // An empty path counts as success with nothing done, while a missing folder is a failure.
    EXPECT_EQ(0, DeleteDirectory("")) << "the empty path deletes nothing";
    EXPECT_EQ(-1, DeleteDirectory((tmp / "missing").c_str()));
    EXPECT_EQ(0, CountEntries(tmp.Path()));
}

TEST(DirectoryUtilTest, DeleteDirectoryNeverRemovesWhatALinkPointsTo)
{
    TempDir tmp;
    std::string outside = tmp / "outside";
    MakeDir(outside);
    MakeFile(outside + "/precious");
    std::string top = tmp / "top";
    MakeDir(top);
    MakeFile(top + "/a");
    MakeDir(top + "/keep");
    MakeDir(top + "/keep/inner");
    MakeFile(top + "/keep/inner/b");
    ASSERT_EQ(0, symlink(outside.c_str(), (top + "/keep/inner/link").c_str()));
    MakeDir(top + "/gone");
    MakeFile(top + "/gone/c");
    ASSERT_EQ(0, mkfifo((top + "/pipe").c_str(), 0600));

    // The call reports failure but does not stop at the first thing it refuses. The plain files
    // and the folder "gone" are removed, while the link, the pipe and the folders that still hold
    // them remain.
    EXPECT_EQ(-1, DeleteDirectory(top.c_str()));
    EXPECT_TRUE(Exists(outside + "/precious"));
    EXPECT_TRUE(Exists(top + "/keep/inner/link")) << "the link itself stays";
    EXPECT_TRUE(Exists(top + "/pipe"));
    EXPECT_FALSE(Exists(top + "/a"));
    EXPECT_FALSE(Exists(top + "/keep/inner/b"));
    EXPECT_FALSE(Exists(top + "/gone"));

    // A link given as the tree itself is not entered either.
    std::string linkToOutside = tmp / "linkToOutside";
    ASSERT_EQ(0, symlink(outside.c_str(), linkToOutside.c_str()));
    EXPECT_EQ(-1, DeleteDirectory(linkToOutside.c_str()));
    EXPECT_TRUE(Exists(outside + "/precious"));
    EXPECT_TRUE(Exists(linkToOutside));
}

TEST(DirectoryUtilTest, ForceCreateDirectoryOwnsOnlyTheLastFolder)
{
    TempDir tmp;
    std::string target = tmp / "a/b";
    // User and group differ, so an exchange of the two arguments would be noticed below.
    EXPECT_TRUE(ForceCreateDirectory(target.c_str(), 65534, 65533));
    EXPECT_TRUE(S_ISDIR(LstatOf(target).st_mode));
    if (geteuid() == 0) {
        EXPECT_EQ(65534u, LstatOf(target).st_uid);
        EXPECT_EQ(65533u, LstatOf(target).st_gid);
        EXPECT_EQ(0u, LstatOf(tmp / "a").st_uid);
    }
    // Asks for owner 1 on a folder that already exists. The call succeeds without applying it, so
    // the id from the first call, or the current user without root, must still be there.
    EXPECT_TRUE(ForceCreateDirectory((target + "/").c_str(), 1, 1)) << "an existing folder";
    EXPECT_EQ(geteuid() == 0 ? 65534u : geteuid(), LstatOf(target).st_uid) << "an existing folder keeps its owner";

    std::string unowned = tmp / "c/d";
    // 0xFFFFFFFF is -1 as an unsigned id. The group 65533 is valid on its own but is ignored too,
    // since the pair is applied together or not at all.
    EXPECT_TRUE(ForceCreateDirectory(unowned.c_str(), 0xFFFFFFFFu, 65533));
    EXPECT_EQ(geteuid(), LstatOf(unowned).st_uid);
    EXPECT_EQ(getegid(), LstatOf(unowned).st_gid) << "neither id changes when one of them is -1";

    // Nothing can be created in /proc, not even by root, so this failure does not depend on who
    // runs the tests.
    EXPECT_FALSE(ForceCreateDirectory("/proc/corvane-no-such/dir", 0xFFFFFFFFu, 0xFFFFFFFFu));
}

TEST(DirectoryUtilTest, ForceCreateDirectoryKeepsAFileThatStandsWhereAFolderIsNeeded)
{
    // The folders asked for are the user's (a sync folder and the folders inside it): a file of
    // the user's by the same name is never removed to make room.
    for (const char* inTheWay : {"a", "a/b"}) {
        SCOPED_TRACE(inTheWay);
        TempDir tmp;
        MakeDir(tmp / "a");
        std::string file = tmp / inTheWay;
        // In the first round the file has to take the name of the folder just made, so that folder
        // goes first. In the second, "a" stays a folder and the file stands at "a/b", one level
        // further down.
        if (std::string(inTheWay) == "a") {
            ASSERT_EQ(0, rmdir(file.c_str()));
        }
        MakeFile(file, "only copy");
        EXPECT_FALSE(ForceCreateDirectory((tmp / "a/b/c").c_str(), 0xFFFFFFFFu, 0xFFFFFFFFu));
        EXPECT_EQ("only copy", testutil::ReadFile(file));
    }
}

// ---------------------------------------------------------------------------------------------
// Listing probes

// An entry below a root is opened only as the scan saw it: never through a link, in its
// folders or at its name, never a pipe (which would block) or another file put in its place.
TEST(DirectoryUtilTest, OpenEntryBelowOpensOnlyTheScannedEntry)
{
    TempDir root;
    TempDir outside;
    ASSERT_EQ(0, mkdir((root / "sub").c_str(), 0755));
    ASSERT_TRUE(testutil::WriteFile(root / "sub/file", "inside"));
    ASSERT_TRUE(testutil::WriteFile(outside / "file", "outside"));
    ASSERT_EQ(0, symlink(outside.Path().c_str(), (root / "linked").c_str()));
    ASSERT_EQ(0, symlink((outside / "file").c_str(), (root / "sub/link").c_str()));
    ASSERT_EQ(0, mkfifo((root / "sub/pipe").c_str(), 0600));
    struct stat scannedInfo = {};
    ASSERT_EQ(0, lstat((root / "sub/file").c_str(), &scannedInfo));
    // The identity is built from device, inode and mode as lstat gave them, which is what a scan
    // would have seen. The file in the other folder has the same name, so only the identity tells
    // the two apart.
    const EntryIdentity scanned = IdentityOf(scannedInfo.st_dev, scannedInfo.st_ino, scannedInfo.st_mode);
    struct stat otherInfo = {};
    ASSERT_EQ(0, lstat((outside / "file").c_str(), &otherInfo));
    const EntryIdentity other = IdentityOf(otherInfo.st_dev, otherInfo.st_ino, otherInfo.st_mode);

    struct Case {
        const char* relative;
        // Null means that the entry is opened without comparing it with an earlier scan.
        const EntryIdentity* identity;
        int error;  // 0: opens
    };
    // A plain non-blocking open for reading succeeds on a pipe without a writer, so ENXIO for the
    // pipe shows a refusal of the function itself. The path with ".." is refused although it would
    // lead to an existing file.
    const Case cases[] = {
        {"sub/file", &scanned, 0},
        {"/sub/file", nullptr, 0},
        {"linked/file", nullptr, ELOOP},
        {"sub/link", nullptr, ELOOP},
        {"sub/pipe", nullptr, ENXIO},
        {"sub/file", &other, ESTALE},
        {"sub/../sub/file", nullptr, EINVAL},
        {"sub/missing", nullptr, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        struct stat found = {};
        // Cleared for each case, so the code left by an earlier one cannot pass for the expected
        // error.
        errno = 0;
        const int fd = OpenEntryBelow(root.Path().c_str(), c.relative, O_RDONLY, c.identity, &found);
        if (c.error != 0) {
            EXPECT_EQ(-1, fd);
            EXPECT_EQ(c.error, errno);
            continue;
        }
        ASSERT_GE(fd, 0);
        char buffer[16] = {};
        // Six bytes are the whole of "inside"; the zeroed rest of the buffer ends the string for
        // the comparison that follows.
        EXPECT_EQ(6, read(fd, buffer, sizeof buffer));
        EXPECT_EQ(std::string("inside"), buffer);
        EXPECT_EQ(scannedInfo.st_ino, found.st_ino);
        // The caller must get a descriptor that blocks as usual, whatever flags were used while
        // opening it.
        EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
        close(fd);
    }
    // O_PATH names a link or pipe itself without opening it.
    struct stat link = {};
    const int handle = OpenEntryBelow(root.Path().c_str(), "sub/link", O_PATH, nullptr, &link);
    ASSERT_GE(handle, 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    close(handle);
}

// A chosen folder may be reached through links, but a link of another user leads only into a
// folder of that user's own: the service acts as root in what it opens.
TEST(DirectoryUtilTest, AChosenFolderIsReachedThroughLinksOnlyIntoTheLinkOwnersOwnFolders)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: links of another user";
    }
    TempDir tmp;
    MakeDir(tmp / "rootOnly");
    MakeDir(tmp / "home");
    MakeDir(tmp / "home/own");
    ASSERT_EQ(0, chown((tmp / "home").c_str(), 65534, 65534));
    ASSERT_EQ(0, chown((tmp / "home/own").c_str(), 65534, 65534));
    // lchown changes the link itself; chown would follow it and change the owner of the target.
    auto link = [&](const std::string& target, const std::string& at, uid_t owner) {
        ASSERT_EQ(0, symlink(target.c_str(), at.c_str())) << at;
        ASSERT_EQ(0, lchown(at.c_str(), owner, owner)) << at;
    };
    link(tmp / "rootOnly", tmp / "home/toRoot", 65534);
    link("own", tmp / "home/toOwn", 65534);
    link(tmp / "rootOnly", tmp / "rootsLink", 0);
    // The user's link leads to a link of root's and from there to root's folder. It is refused all
    // the same: passing through a link of root's does not lift the limit set by the user's link.
    link(tmp / "rootsLink", tmp / "home/throughRoots", 65534);
    // The opposite mix: root's link may lead anywhere, but the next link in the chain is the
    // user's and points to root's folder, so the chain fails there.
    link(tmp / "home/toRoot", tmp / "rootsToUsers", 0);
    link("loop", tmp / "home/loop", 65534);
    struct Case {
        std::string path;
        std::string reaches;  // empty: refused
        int error;
    };
    // The path with ".." after toRoot is refused at the link, before the ".." could lead back out.
    // ELOOP for the link that names itself shows that following links has an end.
    const Case cases[] = {
        {tmp / "home/own", tmp / "home/own", 0},
        {tmp / "home/toOwn", tmp / "home/own", 0},
        {tmp / "home/toOwn/", tmp / "home/own", 0},
        {tmp / "rootsLink", tmp / "rootOnly", 0},
        {tmp / "home/toRoot", "", EACCES},
        {tmp / "home/toRoot/../home", "", EACCES},
        {tmp / "home/throughRoots", "", EACCES},
        {tmp / "rootsToUsers", "", EACCES},
        {tmp / "home/loop", "", ELOOP},
        {tmp / "home/missing", "", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        OwnedFd fd(OpenChosenFolder(c.path.c_str()));
        if (c.reaches.empty()) {
            EXPECT_LT(fd.Get(), 0);
            EXPECT_EQ(c.error, errno);
            continue;
        }
        // Compares the inode behind the descriptor with that of the expected folder, so success
        // alone is not enough: the right folder must have been reached.
        struct stat opened = {};
        struct stat expected = {};
        ASSERT_GE(fd.Get(), 0) << errno;
        ASSERT_EQ(0, fstat(fd.Get(), &opened));
        ASSERT_EQ(0, stat(c.reaches.c_str(), &expected));
        EXPECT_EQ(expected.st_ino, opened.st_ino);
    }
    // The folders below a chosen one are entered from it as before, and the same rule holds
    // for the chosen folder of OpenFolderBelow.
    EXPECT_LT(OpenFolderBelow((tmp / "home/toRoot").c_str(), "", false, kKeepOwner, kKeepOwner), 0);
    // The empty relative path asks for the chosen folder itself, and false together with
    // kKeepOwner leaves it as it is.
    OwnedFd below(OpenFolderBelow((tmp / "home/toOwn").c_str(), "", false, kKeepOwner, kKeepOwner));
    EXPECT_GE(below.Get(), 0);
}

// A missing chosen folder is made below the nearest folder of its path that the chosen-folder
// rules reach, through that descriptor: a link of one user to a folder of another's, in the
// path or swapped in while the call runs, leads nothing to be made in that other folder.
TEST(DirectoryUtilTest, AMissingChosenFolderIsMadeOnlyBelowAFolderTheRulesReach)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: folders and links of another user";
    }
    TempDir tmp;
    ASSERT_EQ(0, chmod(tmp.Path().c_str(), 0755));
    const std::string rootOnly = tmp / "rootOnly";
    const std::string home = tmp / "home";
    MakeDir(rootOnly, 0700);
    MakeDir(home);
    MakeDir(home + "/own");
    MakeFile(home + "/file", "only copy");
    for (const std::string& mine : {home, home + "/own", home + "/file"}) {
        ASSERT_EQ(0, chown(mine.c_str(), 65534, 65534));
    }
    // Each of these links belongs to the user, so the limit on where a user's link may lead
    // applies to them all.
    auto link = [&](const std::string& target, const std::string& at) {
        ASSERT_EQ(0, symlink(target.c_str(), at.c_str())) << at;
        ASSERT_EQ(0, lchown(at.c_str(), 65534, 65534)) << at;
    };
    link("own", home + "/toOwn");
    link(rootOnly, home + "/toRoot");
    link(rootOnly + "/missing", home + "/dangling");

    struct Case {
        std::string path;
        uint32_t uid;
        std::string made;  // where the folder is then, empty: refused
        uid_t owner;
        int error;
    };
    // The test runs as root, yet with kKeepOwner the new folder belongs to 65534, like the folder
    // it is made in. An explicit id such as 1234 is used instead. The dangling link ends in ELOOP,
    // so its missing target is not created either.
    const Case cases[] = {
        {home + "/own", kKeepOwner, home + "/own", 65534, 0},
        {home + "/a/b/", kKeepOwner, home + "/a/b", 65534, 0},
        {home + "/c", 1234, home + "/c", 1234, 0},
        {home + "/toOwn/d/e", kKeepOwner, home + "/own/d/e", 65534, 0},
        {home + "/toRoot/f", kKeepOwner, "", 0, EACCES},
        {home + "/dangling/g", kKeepOwner, "", 0, ELOOP},
        {home + "/file/h", kKeepOwner, "", 0, ENOTDIR},
        {home + "/i/../j", kKeepOwner, "", 0, EINVAL},
        {"", kKeepOwner, "", 0, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        OwnedFd fd(OpenOrMakeChosenFolder(c.path.c_str(), c.uid, c.uid));
        if (c.made.empty()) {
            EXPECT_LT(fd.Get(), 0);
            EXPECT_EQ(c.error, errno);
            continue;
        }
        ASSERT_GE(fd.Get(), 0) << errno;
        struct stat opened = {};
        ASSERT_EQ(0, fstat(fd.Get(), &opened));
        const struct stat made = LstatOf(c.made);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        // The inode at the expected path must be the one behind the descriptor, so the folder was
        // made in that place and is also the one handed back.
        EXPECT_EQ(made.st_ino, opened.st_ino);
        EXPECT_EQ(c.owner, made.st_uid);
    }
    EXPECT_EQ(0, CountEntries(rootOnly));
    EXPECT_EQ("only copy", testutil::ReadFile(home + "/file"));

    // A folder of the path swapped again and again for a link to root's folder: each call makes
    // its folder in the real place or refuses, and root's folder stays empty.
    MakeDir(home + "/swapped");
    ASSERT_EQ(0, chown((home + "/swapped").c_str(), 65534, 65534));
    {
        LinkSwapLoop swapping(home + "/swapped", rootOnly);
        ASSERT_TRUE(swapping.Started());
        // Each round uses a new name with a second folder below it, so there are always two levels
        // to make while the parent is being exchanged. Both outcomes are fine, a folder or EACCES,
        // but any other error is a failure.
        for (int i = 0; i < 300; ++i) {
            const std::string path = home + "/swapped/new" + std::to_string(i) + "/inner";
            OwnedFd fd(OpenOrMakeChosenFolder(path.c_str(), kKeepOwner, kKeepOwner));
            EXPECT_TRUE(fd.Get() >= 0 || errno == EACCES) << errno;
        }
    }
    EXPECT_EQ(0, CountEntries(rootOnly));
}

TEST(DirectoryUtilTest, SubFoldersAndEmptiness)
{
    TempDir tmp;
    MakeDir(tmp / "onlyFile");
    MakeFile(tmp / "onlyFile/f");
    MakeDir(tmp / "onlyLink");
    ASSERT_EQ(0, symlink(tmp.Path().c_str(), (tmp / "onlyLink/l").c_str()));
    MakeDir(tmp / "onlyPipe");
    ASSERT_EQ(0, mkfifo((tmp / "onlyPipe/p").c_str(), 0600));
    MakeDir(tmp / "withSub");
    MakeFile(tmp / "withSub/f");
    MakeDir(tmp / "withSub/sub");
    MakeDir(tmp / "empty");
    struct {
        const char* name;
        bool hasSubFolders, empty;
    } cases[] = {
        {"onlyFile", false, false}, {"onlyLink", false, false}, {"onlyPipe", false, true},
        {"withSub", true, false},   {"empty", false, true},     {"missing", false, true},
    };
    // A link to a folder is content but no subfolder. A pipe is neither, so a folder that holds
    // only a pipe counts as empty. A missing folder is reported as empty too, which means that the
    // answer does not prove that the folder exists.
    for (const auto& c : cases) {
        EXPECT_EQ(c.hasSubFolders, HasSubFolders((tmp / c.name).c_str())) << c.name;
        EXPECT_EQ(c.empty, IsDirectoryEmpty((tmp / c.name).c_str())) << c.name;
    }
}

TEST(DirectoryUtilTest, WriteableProbeLeavesNothingAndWritesThroughNoLink)
{
    TempDir tmp;
    std::string folder = tmp / "folder";
    MakeDir(folder);
    std::string victim = tmp / "victim";
    MakeFile(victim, "precious");
    // A link planted under the probe's old fixed name must not be written through.
    std::string planted = folder + "/.$$$is-writeable-test$$$.tmp";
    ASSERT_EQ(0, symlink(victim.c_str(), planted.c_str()));

    EXPECT_TRUE(IsDirectoryWriteableUTF8(folder.c_str()));
    EXPECT_TRUE(IsDirectoryWriteableUTF8((folder + "/").c_str()));
    EXPECT_EQ("precious", testutil::ReadFile(victim));
    EXPECT_TRUE(IsSymbolicLinkUTF8(planted.c_str()));
    // The one entry is the planted link itself.
    EXPECT_EQ(1, CountEntries(folder)) << "no probe file is left behind";

    EXPECT_FALSE(IsDirectoryWriteableUTF8((tmp / "missing").c_str()));
}

TEST(DirectoryUtilTest, WriteableProbeAsAnOrdinaryUser)
{
    TempDir tmp;
    // The child must be able to pass through the temporary folder, or both answers would be false
    // for the wrong reason.
    ASSERT_EQ(0, chmod(tmp.Path().c_str(), 0755));
    std::string closed = tmp / "closed";
    std::string open = tmp / "open";
    MakeDir(closed, 0755);
    MakeDir(open, 01777);
    // Without root the child stays the user who made the folder and may write to it, so the
    // expected answer turns from 0 to 1.
    EXPECT_EQ(geteuid() == 0 ? 0 : 1, AsNobody([&] { return IsDirectoryWriteableUTF8(closed.c_str()); }));
    EXPECT_EQ(1, AsNobody([&] { return IsDirectoryWriteableUTF8(open.c_str()); }));
    EXPECT_EQ(0, CountEntries(open));
}

// ---------------------------------------------------------------------------------------------
// Online and mounted probes

TEST(DirectoryUtilTest, OnlineProbeOfAReachableFolderDoesNotRetry)
{
    TempDir tmp;
    // Declared before the probes so that each pause is seen. An empty list at the end proves that
    // both folders were accepted at the first attempt.
    RecordingSleep sleep;
    std::string withEntries = tmp / "withEntries";
    MakeDir(withEntries);
    // The first entry is opened to make a network volume fetch data: a link to a pipe must
    // neither be followed nor wait for a writer.
    ASSERT_EQ(0, mkfifo((tmp / "pipe").c_str(), 0600));
    ASSERT_EQ(0, symlink((tmp / "pipe").c_str(), (withEntries + "/link").c_str()));
    EXPECT_TRUE(IsDirectoryOnline(withEntries.c_str(), false));

    std::string empty = tmp / "empty";
    MakeDir(empty);
    // With no entry to look at, the folder is judged by whether it can be written to, and the next
    // line checks that this leaves nothing in it.
    EXPECT_TRUE(IsDirectoryOnline(empty.c_str(), false)) << "empty but writeable";
    EXPECT_EQ(0, CountEntries(empty));
    EXPECT_TRUE(sleep.pauses.empty());
}

TEST(DirectoryUtilTest, OnlineProbeRetriesOnceAfter250Milliseconds)
{
    TempDir tmp;
    std::string missing = tmp / "later";
    {
        RecordingSleep sleep;
        EXPECT_FALSE(IsDirectoryOnline(missing.c_str(), false));
        // The exact list shows both the length of the pause and that there was just one, so there
        // are two attempts in all.
        EXPECT_EQ(std::vector<int>{250}, sleep.pauses);
    }
    {
        RecordingSleep sleep;
        // The folder appears during the pause, after the first attempt has failed, so only a
        // second look at the disk can find it.
        sleep.during = [&] { mkdir(missing.c_str(), 0755); };
        EXPECT_TRUE(IsDirectoryOnline(missing.c_str(), false)) << "the second run sees the folder";
        EXPECT_EQ(std::vector<int>{250}, sleep.pauses);
    }
}

TEST(DirectoryUtilTest, OnlineProbeCanAskAncestorsBelowTheTopLevel)
{
    TempDir tmp;
    RecordingSleep sleep;
    std::string share = tmp / "share";
    MakeDir(share);
    MakeFile(share + "/entry");
    std::string below = share + "/missing/backup";
    // Neither "missing" nor "backup" exists, so the answer comes from "share", two levels up,
    // which has an entry. Without the flag the same path is offline.
    EXPECT_TRUE(IsDirectoryOnline(below.c_str(), true));
    EXPECT_FALSE(IsDirectoryOnline(below.c_str(), false));
    // The parent of /corvane-no-such-folder is the top level, which is never asked.
    EXPECT_FALSE(IsDirectoryOnline("/corvane-no-such-folder/backup", true));
}

TEST(DirectoryUtilTest, OnlineProbeOfAUsersFolderNeverListsOrOpensRootsFolder)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: another user swaps the folder for a link to root's";
    }
    TempDir tmp;
    ASSERT_EQ(0, chmod(tmp.Path().c_str(), 0755));
    const std::string home = tmp / "home";
    MakeDir(home);
    ASSERT_EQ(0, chown(home.c_str(), 65534, 65534));
    const std::string source = home + "/source";
    MakeDir(source);
    MakeFile(source + "/mine");
    ASSERT_EQ(0, chown(source.c_str(), 65534, 65534));
    const std::string rootOnly = tmp / "rootOnly";
    MakeDir(rootOnly, 0700);
    MakeFile(rootOnly + "/secret");

    // Whatever lists root's folder or opens a file in it shows up here.
    OwnedFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(watch.Get(), 0);
    // A watch on a folder reports accesses to the folder itself and to the files directly in it,
    // which covers both a listing and an opened file.
    ASSERT_GE(inotify_add_watch(watch.Get(), rootOnly.c_str(), IN_ACCESS | IN_OPEN), 0);
    auto rootsFolderTouched = [&] {
        alignas(struct inotify_event) char events[4096];
        bool touched = false;
        // Reads until nothing is queued. The descriptor does not block, so an empty queue gives -1
        // and ends the loop, and the next call sees only newer events.
        for (ssize_t length; (length = read(watch.Get(), events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                // Reaching the folder itself by an O_PATH handle (to see whose it is) is no
                // listing; a read of it, or any open of a file in it, is.
                touched = touched || (event->mask & IN_ACCESS) != 0 || event->len > 0;
                // Events differ in length: the fixed part is followed by len bytes of name, and
                // len is 0 when the event concerns the folder itself.
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
        return touched;
    };

    RecordingSleep sleep;
    bool touched = false;
    {
        LinkSwapLoop swapping(source, rootOnly);
        ASSERT_TRUE(swapping.Started());
        for (int i = 0; i < 2000 && !touched; ++i) {
            // The answer is ignored, since in the middle of an exchange both are possible. What
            // counts is whether root's folder was touched, and the loop stops at the first sign of
            // it.
            IsDirectoryOnline(source.c_str(), false);
            touched = rootsFolderTouched();
        }
    }
    // Asks once more after the swapping has ended, for events that came in after the last round.
    EXPECT_FALSE(touched || rootsFolderTouched());
    EXPECT_TRUE(IsDirectoryOnline(source.c_str(), false)) << "the user's own folder is still probed";
}

TEST(DirectoryUtilTest, OnlineProbeOfNullIsAProgrammingError)
{
    RecordingSleep sleep;
    try {
        IsDirectoryOnline(nullptr, true);
        FAIL() << "no exception";
    } catch (const CVException& e) {
        // The error carries the text of the failed condition, and the empty pause list below shows
        // that it is raised before any attempt or retry.
        EXPECT_EQ(xAssertFailed, e.code);
        EXPECT_STREQ("0 != backupDir", e.errorDetails);
    }
    EXPECT_TRUE(sleep.pauses.empty());
}

TEST(DirectoryUtilTest, ParentVolumeMounted)
{
    TempDir tmp;
    std::string mnt = tmp / "mnt";
    MakeDir(mnt);
    MakeDir(mnt + "/usb");
    // From here to the end of the test the temporary folder takes the place of the real mount
    // folder.
    ScopedMountFolder mounts(mnt + "/");
    std::string onUsb = mnt + "/usb/backup/file";
    EXPECT_FALSE(IsParentVolumeMounted(onUsb.c_str())) << "an empty mount folder is not mounted";
    // One entry is enough to turn "usb" from an unused mount point into a mounted volume. The path
    // asked for does not have to exist, since only the folder right below the mount folder
    // decides.
    MakeFile(mnt + "/usb/entry");
    EXPECT_TRUE(IsParentVolumeMounted(onUsb.c_str()));
    EXPECT_TRUE(IsParentVolumeMounted((mnt + "/usb").c_str()));
    EXPECT_FALSE(IsParentVolumeMounted((mnt + "/stick/backup").c_str()));

    // Outside the mount folder one existing ancestor is enough, but the top level does not count
    // as one. That is why "/corvane-nonexistent/dir" is not mounted although "/" exists.
    struct {
        std::string path;
        bool mounted;
    } cases[] = {
        {tmp / "missing/dir", true},  // an ancestor exists
        {tmp / "missing/dir/", true},
        {"/corvane-nonexistent/dir", false},
        {"/", false},
        {"", false},
        {"relative/corvane-nonexistent", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mounted, IsParentVolumeMounted(c.path.c_str())) << c.path;
    }
}

TEST(DirectoryUtilTest, RealMountFolderRule)
{
    // No folder is set for testing here, so the built-in rule for /mnt applies. The path below
    // /tmp passes because /tmp itself exists.
    EXPECT_FALSE(IsParentVolumeMounted("/mnt/corvane-no-such-volume/backup"));
    EXPECT_TRUE(IsParentVolumeMounted("/tmp/corvane-no-such-folder/x"));
}

TEST(DirectoryUtilTest, MountedVolumeListIsEmpty)
{
    VelmorStringArray list(4, 25);
    list.Append("one");
    list.Append("two");
    // Success means that the list was emptied, so the names put in beforehand are gone and not
    // added to.
    EXPECT_TRUE(EnumerateMountedVolumes(list));
    EXPECT_EQ(0, list.Count());
}

// ---------------------------------------------------------------------------------------------
// Case sensitivity

TEST(DirectoryUtilTest, CaseProbeRunsOncePerFolderAndLeavesNothing)
{
    // Answers are kept for the whole process, so the tests that depend on a real probe start by
    // dropping them.
    ResetCaseSensitivityCacheForTesting();
    TempDir tmp;
    std::string folder = tmp / "folder";
    MakeDir(folder);
    EXPECT_TRUE(IsDirectoryCaseSensitive(folder.c_str()));
    EXPECT_EQ(0, CountEntries(folder));
    // Once answered, the folder is not probed again: even its removal goes unnoticed.
    ASSERT_EQ(0, rmdir(folder.c_str()));
    EXPECT_TRUE(IsDirectoryCaseSensitive(folder.c_str()));
    EXPECT_FALSE(IsDirectoryCaseSensitive((tmp / "missing").c_str())) << "nothing can be created there";
    ResetCaseSensitivityCacheForTesting();
    // With the stored answer gone the removed folder is probed again, and this time the failure
    // shows.
    EXPECT_FALSE(IsDirectoryCaseSensitive(folder.c_str()));
    ResetCaseSensitivityCacheForTesting();
}

TEST(DirectoryUtilTest, CaseProbeWritesThroughNoPlantedLink)
{
    ResetCaseSensitivityCacheForTesting();
    TempDir tmp;
    std::string folder = tmp / "folder";
    MakeDir(folder);
    std::string victim = tmp / "victim";
    MakeFile(victim, "precious");
    // The planted names are taken already, two by links to an existing file and one by a link to
    // nothing. An open that follows links would change "victim" or create "nowhere"; the probe has
    // to get its answer without using them.
    ASSERT_EQ(0, symlink(victim.c_str(), (folder + "/.0.aBa.$$$cs-test$$$").c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), (folder + "/.1.AbA.$$$cs-test$$$").c_str()));
    ASSERT_EQ(0, symlink((tmp / "nowhere").c_str(), (folder + "/.2.aBa.$$$cs-test$$$").c_str()));
    EXPECT_TRUE(IsDirectoryCaseSensitive(folder.c_str()));
    EXPECT_EQ("precious", testutil::ReadFile(victim));
    EXPECT_EQ(3, CountEntries(folder)) << "only the planted links remain";
    EXPECT_FALSE(Exists(tmp / "nowhere"));
    ResetCaseSensitivityCacheForTesting();
}

// The probe of a held folder is made there, through its descriptor, whatever its name leads to
// meanwhile; the answer is then known by the name.
TEST(DirectoryUtilTest, CaseProbeOfAHeldFolderWritesOnlyInIt)
{
    ResetCaseSensitivityCacheForTesting();
    TempDir tmp;
    const std::string folder = tmp / "folder";
    const std::string elsewhere = tmp / "elsewhere";
    MakeDir(folder);
    MakeDir(elsewhere);
    // The descriptor stays bound to this folder through the rename below, while the old name
    // becomes a link to another folder.
    OwnedFd held(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(held.Get(), 0);
    ASSERT_EQ(0, rename(folder.c_str(), (tmp / "moved").c_str()));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), folder.c_str()));
    EXPECT_TRUE(IsDirectoryCaseSensitiveAt(held.Get(), folder.c_str()));
    EXPECT_EQ(0, CountEntries(elsewhere));
    EXPECT_EQ(0, CountEntries(tmp / "moved"));
    // With the link gone nothing exists under that name, so the answer in the next line can only
    // come from what was stored.
    ASSERT_EQ(0, unlink(folder.c_str()));
    EXPECT_TRUE(IsDirectoryCaseSensitive(folder.c_str())) << "the answer is kept under the name";
    ResetCaseSensitivityCacheForTesting();
}

TEST(DirectoryUtilTest, CaseProbeOfAFolderNobodyCanWriteIsFalse)
{
    ResetCaseSensitivityCacheForTesting();
    TempDir tmp;
    ASSERT_EQ(0, chmod(tmp.Path().c_str(), 0755));
    // A folder in which nothing can be created gives false and not an error. The child has its own
    // copy of the stored answers, so its result does not reach the parent.
    EXPECT_EQ(geteuid() == 0 ? 0 : 1, AsNobody([&] { return IsDirectoryCaseSensitive(tmp.Path().c_str()); }));
}

TEST(DirectoryUtilTest, ConcurrentCaseQuestionsAgree)
{
    ResetCaseSensitivityCacheForTesting();
    TempDir tmp;
    std::vector<std::thread> threads;
    // One int for each thread, since the packed elements of a vector of bool would share memory
    // between threads. -1 marks a thread that gave no answer.
    std::vector<int> answers(8, -1);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { answers[i] = IsDirectoryCaseSensitive(tmp.Path().c_str()) ? 1 : 0; });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(8, 1), answers);
    EXPECT_EQ(0, CountEntries(tmp.Path()));
    ResetCaseSensitivityCacheForTesting();
}

// ---------------------------------------------------------------------------------------------
// File probes

TEST(DirectoryUtilTest, FileInApplicationDirectory)
{
    TempDir tmp;
    // A working directory deep enough that a long name no longer fits in 1023 bytes.
    std::string deep = tmp.Path();
    // Each round adds 201 bytes, 804 in all. That leaves the file name below short enough for the
    // usual limit of 255 bytes on a single name.
    for (int i = 0; i < 4; ++i) {
        deep += "/" + std::string(200, 'w');
        MakeDir(deep);
    }
    // With a folder path of 824 bytes this name has 199, and 824 + 1 + 199 = 1024. Without its
    // first character the total is 1023, which just fits. Both files are created, so the refusal
    // of the longer one comes from its length and not from a missing file.
    std::string longName(1023 - deep.size(), 'n');  // together with the "/" one byte too long
    std::string fittingName = longName.substr(1);
    MakeFile(deep + "/" + longName);
    MakeFile(deep + "/" + fittingName);
    MakeFile(deep + "/short");

    char previous[4096];
    // The working directory belongs to the whole process, so it is noted here and set back at the
    // end for the tests that follow.
    ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
    ASSERT_EQ(0, chdir(deep.c_str()));
    EXPECT_TRUE(FileExistsInApplicationDirectoryUTF8("short"));
    EXPECT_FALSE(FileExistsInApplicationDirectoryUTF8("missing"));
    EXPECT_FALSE(FileExistsInApplicationDirectoryUTF8(longName.c_str()));
    EXPECT_TRUE(FileExistsInApplicationDirectoryUTF8(fittingName.c_str()));
    ASSERT_EQ(0, chdir(previous));
}

TEST(DirectoryUtilTest, FileInUse)
{
    TempDir tmp;
    std::string file = tmp / "file";
    MakeFile(file, "content");
    // Sets a time far in the past, so even a write that left the content alone would show in the
    // modification time.
    ASSERT_TRUE(SetFileTimeUTF8(file.c_str(), 1000000000));
    EXPECT_FALSE(FileInUse(file.c_str()));
    EXPECT_EQ("content", testutil::ReadFile(file));
    EXPECT_EQ(1000000000, LstatOf(file).st_mtime) << "opening for appending changes nothing";

    // A missing file is not in use, and asking about it must not create it, as opening for
    // appending otherwise can.
    EXPECT_FALSE(FileInUse((tmp / "missing").c_str()));
    EXPECT_FALSE(Exists(tmp / "missing"));
    EXPECT_TRUE(FileInUse(tmp.Path().c_str())) << "a folder cannot be opened for appending";
    ASSERT_EQ(0, mkfifo((tmp / "pipe").c_str(), 0600));
    EXPECT_TRUE(FileInUse((tmp / "pipe").c_str())) << "a pipe without a reader, at once";

    ASSERT_EQ(0, chmod(tmp.Path().c_str(), 0755));
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    // "In use" means that the file cannot be opened for appending, so missing permission counts as
    // well. Without root the child is still the owner and the answer is 0.
    EXPECT_EQ(geteuid() == 0 ? 1 : 0, AsNobody([&] { return FileInUse(file.c_str()); }));
}

TEST(DirectoryUtilTest, FileSizes)
{
    TempDir tmp;
    std::string file = tmp / "file";
    MakeFile(file, std::string(3000, 's'));
    EXPECT_EQ(3000, GetFileSizeUTF8(file.c_str()));
    EXPECT_EQ(-1, GetFileSizeUTF8((tmp / "missing").c_str()));

    FILE* handle = fopen(file.c_str(), "rb");
    ASSERT_NE(nullptr, handle);
    // A position in the middle shows that the size does not depend on where the stream stands, and
    // that the call then moves it to the start. A caller who needs the old position has to save it
    // first.
    ASSERT_EQ(0, fseek(handle, 1234, SEEK_SET));
    EXPECT_EQ(3000, GetFileSizeFromHandle(handle));
    EXPECT_EQ(0, ftell(handle)) << "back at the start, not where it was";
    fclose(handle);

    // Bytes still in a stream's buffer count: they are the file's once written.
    FILE* written = fopen((tmp / "written").c_str(), "w+b");
    ASSERT_NE(nullptr, written);
    // Six bytes are far less than a usual stream buffer, so the file on disk may still be empty
    // here. A size taken from the disk alone would miss them.
    ASSERT_EQ(6u, fwrite("abcdef", 1, 6, written));
    EXPECT_EQ(6, GetFileSizeFromHandle(written));
    EXPECT_EQ(0, ftell(written));
    fclose(written);

    EXPECT_THROW(GetFileSizeFromHandle(nullptr), CVException);
}
