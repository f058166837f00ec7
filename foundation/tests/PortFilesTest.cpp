// The port layer's file and folder primitives, data folders and file shims, on real files in a
// temporary folder. Ordinary users are tested by injecting the user id or in a child process
// that has become the user "nobody", since the tests themselves run as root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "FoundationTestUtil.h"

using testutil::TempDir;

namespace {

// Uses lstat, so a link is described itself and not its target. If the call fails the zeroed
// struct comes back, whose mode 0 is neither a folder nor a file, so S_ISDIR checks on a missing
// path fail.
struct stat LstatOf(const std::string& path)
{
    struct stat info;
    memset(&info, 0, sizeof(info));
    lstat(path.c_str(), &info);
    return info;
}

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_Name(name)
    {
        const char* previous = getenv(name);
        m_HadPrevious = previous != nullptr;
        // Copied at once, because the pointer from getenv may no longer be valid after the setenv
        // or unsetenv below.
        m_Previous = previous != nullptr ? previous : "";
        // A null value means the variable is to be absent, which differs from being set to an
        // empty text.
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        // A variable that was absent before is removed again, not left behind as an empty one.
        // Objects for the same name may be nested, since the inner one is destroyed first and
        // restores the outer one's value.
        if (m_HadPrevious) {
            setenv(m_Name.c_str(), m_Previous.c_str(), 1);
        } else {
            unsetenv(m_Name.c_str());
        }
    }

private:
    std::string m_Name;
    std::string m_Previous;
    bool m_HadPrevious = false;
};

// umask returns the mask it replaces, which is how the old one is kept. The mask belongs to the
// whole process, so it also affects the files a test makes itself while the object lives.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_Previous(umask(mask)) {}
    ~ScopedUmask() { umask(m_Previous); }

private:
    mode_t m_Previous;
};

// Injects the user id that the folder functions go by; the real id of the process does not change.
// The destructor passes -1, not the id set before, so use one object at a time.
class ScopedUserId {
public:
    explicit ScopedUserId(int64_t uid) { PortSetUserIdForTesting(uid); }
    ~ScopedUserId() { PortSetUserIdForTesting(-1); }
};

// Changes the folder of the whole process. The constructor cannot report failure, so tests ask
// Ok() first. Declare it after the TempDir it enters, so that the process has left the folder
// before the TempDir is destroyed.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& path)
    {
        char buffer[4096];
        // If the current folder has no name to return to, the destructor goes to the root folder
        // instead.
        m_Previous = getcwd(buffer, sizeof(buffer)) != nullptr ? buffer : "/";
        m_Ok = chdir(path.c_str()) == 0;
    }
    ~ScopedWorkingDirectory()
    {
        // Reported as a test failure, because later tests that use relative paths would run in the
        // wrong folder.
        if (chdir(m_Previous.c_str()) != 0) {
            ADD_FAILURE() << "could not return to " << m_Previous;
        }
    }
    bool Ok() const { return m_Ok; }

private:
    std::string m_Previous;
    bool m_Ok = false;
};

}  // namespace

TEST(PortFilesTest, QueriesFollowLinksExceptTheLinkTest)
{
    TempDir tmp;
    ASSERT_TRUE(testutil::WriteFile(tmp / "file", "abc"));
    ASSERT_EQ(0, mkdir((tmp / "dir").c_str(), 0755));
    ASSERT_EQ(0, symlink((tmp / "dir").c_str(), (tmp / "dirlink").c_str()));
    ASSERT_EQ(0, symlink((tmp / "file").c_str(), (tmp / "filelink").c_str()));
    // The target is never made, so the link itself is there while the queries that follow it find
    // nothing.
    ASSERT_EQ(0, symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()));
    // A FIFO exists but is neither a regular file nor a folder, which separates "exists" from "is
    // a file".
    ASSERT_EQ(0, mkfifo((tmp / "fifo").c_str(), 0600));

    struct Case {
        const char* name;
        bool regular, link, exists, directory;
    };
    // The columns are regular, link, exists, directory. For example "dirlink" counts as a folder
    // through its target and as a link by itself, whereas "dangling" is a link that does not
    // exist.
    const Case cases[] = {
        {"file", true, false, true, false},      {"dir", false, false, true, true},
        {"dirlink", false, true, true, true},    {"filelink", true, true, true, false},
        {"dangling", false, true, false, false}, {"fifo", false, false, true, false},
        {"missing", false, false, false, false},
    };
    for (const Case& c : cases) {
        std::string path = tmp / c.name;
        EXPECT_EQ(c.regular, IsRegularFileUTF8(path.c_str())) << c.name;
        EXPECT_EQ(c.link, IsSymbolicLinkUTF8(path.c_str())) << c.name;
        EXPECT_EQ(c.exists, FileExistsUTF8(path.c_str())) << c.name;
        EXPECT_EQ(c.directory, DirectoryExistsUTF8(path.c_str())) << c.name;
        // AreFileAttributesSupported is expected to agree with the regular-file test in each of
        // these cases, links to files included.
        EXPECT_EQ(c.regular, AreFileAttributesSupported(path.c_str())) << c.name;
    }
}

TEST(PortFilesTest, FileTimesAreSetAndReadInSeconds)
{
    TempDir tmp;
    std::string path = tmp / "file";
    ASSERT_TRUE(testutil::WriteFile(path, "x"));
    EXPECT_TRUE(SetFileTimeUTF8(path.c_str(), 1000000000, 0));
    struct stat info = LstatOf(path);
    EXPECT_EQ(1000000000, info.st_atime);
    EXPECT_EQ(1000000000, info.st_mtime);
    EXPECT_EQ(1000000000, GetModifiedTimeUTF8(path.c_str()));

    std::string missing = tmp / "missing";
    EXPECT_FALSE(SetFileTimeUTF8(missing.c_str(), 1000000000, 0));
    // 0 stands for failure here, so it cannot be told from a real time at the start of the epoch.
    EXPECT_EQ(0, GetModifiedTimeUTF8(missing.c_str()));
    EXPECT_FALSE(FileExistsUTF8(missing.c_str())) << "setting times creates nothing";
}

TEST(PortFilesTest, DiskFreeSpaceIsAvailableBlocksTimesFragmentSize)
{
    TempDir tmp;
    struct statvfs info;
    ASSERT_EQ(0, statvfs(tmp.Path().c_str(), &info));
    // An impossible amount as the starting value shows whether the function wrote to the variable.
    // After a failure it must still be -7.
    int64_t freeBytes = -7;
    ASSERT_TRUE(GetDiskFreeSpaceUTF8(tmp.Path().c_str(), freeBytes));
    // Other processes write to the same volume: allow for a little movement.
    int64_t expected = static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
    EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(freeBytes), 64.0 * 1024 * 1024);

    freeBytes = -7;
    EXPECT_FALSE(GetDiskFreeSpaceUTF8((tmp / "missing/dir").c_str(), freeBytes));
    EXPECT_EQ(-7, freeBytes);
}

TEST(PortFilesTest, PathTexts)
{
    EXPECT_FALSE(IsAbsolutePath(""));
    EXPECT_FALSE(IsAbsolutePath("a/b"));
    EXPECT_TRUE(IsAbsolutePath("/"));
    EXPECT_TRUE(IsAbsolutePath("/a"));

    struct {
        const char* path;
        const char* name;
    } names[] = {{"/a/b.txt", "b.txt"}, {"/a/", ""}, {"b.txt", ""}, {"", ""}, {"/x", "x"}, {"a/b/c", "c"}};
    // The name is what follows the last "/". A text without any "/" gives an empty name, not the
    // text itself, and so does one that ends in "/".
    for (const auto& c : names) {
        EXPECT_STREQ(c.name, GetFilename(c.path)) << c.path;
    }

    struct {
        const char* remote;
        const char* root;
        const char* local;
    } locals[] = {
        {"/a/b.txt", "/srv/restore/", "/srv/restore/a/b.txt"},
        {"/a/b.txt", "/srv/restore", "/srv/restore/a/b.txt"},
        {"/a/b.txt", "", "/a/b.txt"},
        {"/a/b.txt", "/", "/a/b.txt"},
        {"/a", "/srv//", "/srv//a"},  // only one trailing "/" is taken off
    };
    // One "/" is taken off the end of the root and the remote path, which begins with its own, is
    // appended. So "/srv/restore/" and "/srv/restore" give the same result, and both "/" and ""
    // leave the remote path as it is.
    for (const auto& c : locals) {
        EXPECT_STREQ(c.local, RemotePathToLocalPath(c.remote, c.root)) << c.remote << " under " << c.root;
    }
}

TEST(PortFilesTest, CopyFileCopiesContentAndPermissionBits)
{
    TempDir tmp;
    // A fixed mask makes the expected bits independent of the caller's environment; 022 takes
    // nothing away from 0640.
    ScopedUmask mask(022);
    std::string content;
    for (int i = 0; i < 5000; ++i) {
        content += static_cast<char>(i * 7);  // several blocks, the last one partial, NULs included
    }
    std::string source = tmp / "source";
    ASSERT_TRUE(testutil::WriteFile(source, content));
    ASSERT_EQ(0, chmod(source.c_str(), 0640));

    std::string fresh = tmp / "fresh";
    EXPECT_TRUE(CopyFileUTF8(source.c_str(), fresh.c_str()));
    EXPECT_EQ(content, testutil::ReadFile(fresh));
    EXPECT_EQ(0640u, LstatOf(fresh).st_mode & 07777);

    std::string existing = tmp / "existing";
    // 9000 bytes against the source's 5000: without truncation the last 4000 would remain after
    // the copy.
    ASSERT_TRUE(testutil::WriteFile(existing, std::string(9000, 'z')));
    ASSERT_EQ(0, chmod(existing.c_str(), 0600));
    EXPECT_TRUE(CopyFileUTF8(source.c_str(), existing.c_str()));
    EXPECT_EQ(content, testutil::ReadFile(existing)) << "a longer destination is truncated";
    EXPECT_EQ(0600u, LstatOf(existing).st_mode & 07777) << "an existing destination keeps its bits";

    std::string empty = tmp / "empty";
    ASSERT_TRUE(testutil::WriteFile(empty, ""));
    // With no data to transfer, the destination must still be created.
    std::string emptyCopy = tmp / "emptyCopy";
    EXPECT_TRUE(CopyFileUTF8(empty.c_str(), emptyCopy.c_str()));
    EXPECT_TRUE(IsRegularFileUTF8(emptyCopy.c_str()));
    EXPECT_EQ(0, LstatOf(emptyCopy).st_size);
}

// Run by root, a copy that kept set-user-id or set-group-id would be a way to run code as the
// source's owner.
TEST(PortFilesTest, CopyFileDropsSetIdBits)
{
    TempDir tmp;
    ScopedUmask mask(022);
    struct {
        mode_t source;
        mode_t existing;  // 0: no destination before
        mode_t copied;
    } cases[] = {
        {04755, 0, 0755}, {02755, 0, 0755}, {06711, 0, 0711}, {01755, 0, 01755}, {0755, 06755, 0755}, {0644, 02640, 0640},
    };
    int index = 0;
    for (const auto& c : cases) {
        std::string source = tmp / ("source" + std::to_string(index));
        // The increment comes in the second name, so source and copy of one row share a number.
        std::string copy = tmp / ("copy" + std::to_string(index++));
        ASSERT_TRUE(testutil::WriteFile(source, "#!/bin/sh\n"));
        ASSERT_EQ(0, chmod(source.c_str(), c.source));
        if (c.existing != 0) {
            ASSERT_TRUE(testutil::WriteFile(copy, "old"));
            ASSERT_EQ(0, chmod(copy.c_str(), c.existing));
        }
        EXPECT_TRUE(CopyFileUTF8(source.c_str(), copy.c_str()));
        EXPECT_EQ("#!/bin/sh\n", testutil::ReadFile(copy));
        // The whole 07777 range is compared, so a set-id or sticky bit that is wrong is noticed
        // along with the permission bits.
        EXPECT_EQ(c.copied, LstatOf(copy).st_mode & 07777) << std::oct << c.source << " over " << c.existing;
    }
}

// When either file cannot be opened the answer is a plain false and no exception; errors after
// that point throw, as the next test shows.
TEST(PortFilesTest, CopyFileFailuresBeforeTheTransferAreFalse)
{
    TempDir tmp;
    std::string missing = tmp / "missing";
    std::string destination = tmp / "destination";
    EXPECT_FALSE(CopyFileUTF8(missing.c_str(), destination.c_str()));
    EXPECT_FALSE(FileExistsUTF8(destination.c_str())) << "nothing is created for a missing source";

    std::string source = tmp / "source";
    ASSERT_TRUE(testutil::WriteFile(source, "data"));
    EXPECT_FALSE(CopyFileUTF8(source.c_str(), (tmp / "no/such/folder/file").c_str()));
}

// Both pairs get past opening and fail while bytes are moved. The exception must carry the
// write-failure code even when it was the read that failed, and its details name both paths.
TEST(PortFilesTest, CopyFileFailuresDuringTheTransferThrow)
{
    TempDir tmp;
    std::string source = tmp / "source";
    ASSERT_TRUE(testutil::WriteFile(source, "data"));
    struct {
        std::string from;
        std::string to;
    } cases[] = {
        {tmp.Path(), tmp / "copy-of-folder"},  // opens, but cannot be read
        {source, "/dev/full"},                 // opens, but every write fails
    };
    for (const auto& c : cases) {
        try {
            CopyFileUTF8(c.from.c_str(), c.to.c_str());
            // Reached only when the call returned normally, with true or false alike.
            ADD_FAILURE() << "no exception for " << c.from << " to " << c.to;
        } catch (const CVException& e) {
            EXPECT_EQ(xFileWriteFailed, e.code);
            std::string expected = "Error copying file: '" + c.from + "' to '" + c.to + "'";
            EXPECT_STREQ(expected.c_str(), e.errorDetails);
        }
    }
}

TEST(PortFilesTest, ApplicationAndTemporaryFolders)
{
    TempDir tmp;
    EXPECT_STREQ("/tmp/", GetTemporaryDirectoryUTF8());
    char buffer[kDataFolderBufferSize];
    {
        // The inner block ends the object before the next step, so the process is back in its old
        // folder by then.
        ScopedWorkingDirectory cwd(tmp.Path());
        ASSERT_TRUE(cwd.Ok());
        GetApplicationDirectoryUTF8(buffer);
        EXPECT_EQ(tmp.Path() + "/", buffer);
    }
    std::string removed = tmp / "removed";
    ASSERT_EQ(0, mkdir(removed.c_str(), 0755));
    {
        ScopedWorkingDirectory cwd(removed);
        ASSERT_TRUE(cwd.Ok());
        // Linux lets an empty folder be removed while a process is in it. After that getcwd fails,
        // and the function has to fall back to "./".
        ASSERT_EQ(0, rmdir(removed.c_str()));
        GetApplicationDirectoryUTF8(buffer);
        EXPECT_STREQ("./", buffer) << "never the root folder";
    }
}

TEST(PortFilesTest, UserFoldersAreUnderHomeAndPrivate)
{
    TempDir tmp;
    ScopedUmask mask(0);  // even a careless umask leaves the folders closed to others
    // An injected id other than 0 selects the folders under HOME even though the tests run as
    // root.
    ScopedUserId user(1000);
    // Neither "home" nor "ann" exists yet, so the function has to create the whole chain.
    std::string home = tmp / "home/ann";
    ScopedEnv env("HOME", home.c_str());
    const std::string expected = home + "/.corvane/";

    char buffer[kDataFolderBufferSize];
    EXPECT_TRUE(GetCompanyCommonCacheDirectoryUTF8(buffer));
    EXPECT_EQ(expected, buffer);
    struct stat folder = LstatOf(home + "/.corvane");
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    // With a umask of 0 nothing is masked out, so 0700 can only come from the mode the function
    // itself asks for.
    EXPECT_EQ(0700u, folder.st_mode & 07777);
    EXPECT_EQ(0700u, LstatOf(home).st_mode & 07777) << "missing parents too";

    // Overwrites the earlier answer, since the same path is expected again and a call that wrote
    // nothing would otherwise pass.
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_TRUE(GetDefaultSystemDataDirectoryUTF8(buffer));
    EXPECT_EQ(expected, buffer);
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_TRUE(GetDefaultUserDataDirectoryUTF8(buffer));
    EXPECT_EQ(expected, buffer);

    // HOME is used unchanged, also with a "/" at its end.
    ScopedEnv slash("HOME", (tmp.Path() + "/").c_str());
    EXPECT_TRUE(GetDefaultUserDataDirectoryUTF8(buffer));
    // The double "/" is expected: HOME ends in one and "/.corvane/" brings its own. The kernel
    // treats it as a single one.
    EXPECT_EQ(tmp.Path() + "//.corvane/", buffer);
}

TEST(PortFilesTest, WithoutHomeTheUserFolderIsBelowTheWorkingDirectory)
{
    TempDir tmp;
    ScopedUserId user(1000);
    ScopedEnv env("HOME", nullptr);
    ScopedWorkingDirectory cwd(tmp.Path());
    ASSERT_TRUE(cwd.Ok());
    char buffer[kDataFolderBufferSize];
    EXPECT_TRUE(GetDefaultUserDataDirectoryUTF8(buffer));
    // The working folder is taken with its final "/", and "/.corvane/" is added to that, hence the
    // two slashes.
    EXPECT_EQ(tmp.Path() + "//.corvane/", buffer);
    EXPECT_TRUE(S_ISDIR(LstatOf(tmp / ".corvane").st_mode));
}

TEST(PortFilesTest, UnusableHomeGivesFalseWithThePathOrNothingWhenTooLong)
{
    TempDir tmp;
    ScopedUserId user(1000);
    char buffer[kDataFolderBufferSize];
    {
        // Folders cannot be made in /proc, not even by root, so creation fails whoever runs the
        // test. The path is still reported, which lets a caller name it in a message.
        std::string home = "/proc/corvane-no-such-home";
        ScopedEnv env("HOME", home.c_str());
        EXPECT_FALSE(GetDefaultUserDataDirectoryUTF8(buffer));
        EXPECT_EQ(home + "/.corvane/", buffer);
    }
    {
        // One character more than the buffer has room for, even before "/.corvane/" and the
        // closing NUL are added.
        std::string home = "/" + std::string(kDataFolderBufferSize, 'h');
        ScopedEnv env("HOME", home.c_str());
        // Filled with other text so that an empty result proves the function wrote the terminator
        // itself.
        memset(buffer, 'x', sizeof(buffer));
        EXPECT_FALSE(GetDefaultUserDataDirectoryUTF8(buffer));
        EXPECT_STREQ("", buffer) << "never a cut path";
    }
}

TEST(PortFilesTest, RootFoldersAreTheSystemFolders)
{
    // The real folders of root: created when missing (and removed again when this test made
    // them) with their own modes whatever the umask: the settings folder can be entered by
    // everyone (the status file in it is read by the monitors of other users), the cache, which
    // holds the drive's plain content, by root alone.
    ScopedUserId root(0);
    // A plain mkdir with 0711 under this mask would give 0700, so the expected modes appear only
    // if the function sets them regardless of the mask.
    ScopedUmask mask(077);
    struct {
        bool (*function)(char*);
        const char* expected;
        mode_t mode;
    } cases[] = {
        {GetDefaultSystemDataDirectoryUTF8, "/etc/corvane/", 0711},
        {GetCompanyCommonCacheDirectoryUTF8, "/var/cache/corvane/", 0700},
    };
    for (const auto& c : cases) {
        std::string folder(c.expected);
        // Drops the final "/", because lstat on a path ending in "/" would follow a link instead
        // of describing it.
        folder.pop_back();
        // Taken before the call: the mode is checked and the folder removed only if this test made
        // it, so an installed one is left alone.
        bool existed = DirectoryExistsUTF8(folder.c_str());
        char buffer[kDataFolderBufferSize];
        bool created = c.function(buffer);
        EXPECT_STREQ(c.expected, buffer);
        // The return value must match what is on the disk, also when the tests run without the
        // rights to create the folder.
        EXPECT_EQ(DirectoryExistsUTF8(folder.c_str()), created) << c.expected;
        if (geteuid() == 0) {
            EXPECT_TRUE(created) << c.expected;
        }
        if (created && !existed) {
            EXPECT_EQ(c.mode, LstatOf(folder).st_mode & 07777) << c.expected;
            // rmdir removes only an empty folder, so anything that has been put in it meanwhile is
            // kept.
            rmdir(folder.c_str());
        }
    }
}

TEST(PortFilesTest, AnOrdinaryUserGetsItsOwnFolders)
{
    // A child process that really is "nobody": the real user id, not an injected one, decides.
    TempDir tmp;
    // The child must be able to pass through the temporary folder after it has given up root.
    ASSERT_EQ(0, chmod(tmp.Path().c_str(), 0755));
    std::string home = tmp / "nobody";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    const bool root = geteuid() == 0;
    // When the tests do not run as root the child cannot change its user, so it keeps the current
    // one and the same checks apply.
    const uid_t user = root ? 65534 : geteuid();
    if (root) {
        ASSERT_EQ(0, chown(home.c_str(), user, user));
    }
    const std::string expected = home + "/.corvane/";

    // Empties the stdio buffers before the fork, so that the child has no copy of pending output
    // that could be printed twice.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // The group goes first: once setuid has given up root, setgid would no longer be
        // permitted.
        if (root && (setgid(user) != 0 || setuid(user) != 0)) {
            // _exit skips destructors and exit handlers, so the child neither touches the parent's
            // temporary folder nor goes on with the test run. The codes 2, 3 and 4 tell the parent
            // which step failed.
            _exit(2);
        }
        setenv("HOME", home.c_str(), 1);
        char system[kDataFolderBufferSize];
        char cache[kDataFolderBufferSize];
        if (!GetDefaultSystemDataDirectoryUTF8(system) || !GetCompanyCommonCacheDirectoryUTF8(cache)) {
            _exit(3);
        }
        _exit(expected == system && expected == cache ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status)) << "2: could not become the user, 3: not created, 4: wrong folder";
    struct stat folder = LstatOf(home + "/.corvane");
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(user, folder.st_uid);
    // Only the bits for group and others are tested here; they must be clear.
    EXPECT_EQ(0u, folder.st_mode & 0077);
}

TEST(PortFilesTest, ShimsAnswerWithoutDoingAnything)
{
    TempDir tmp;
    std::string path = tmp / "file";
    ASSERT_TRUE(testutil::WriteFile(path, "keep"));
    // The shim returns 1 and leaves the file in place, as the read below confirms, so a caller
    // must not take the file as gone.
    EXPECT_EQ(1, MoveToTrashUTF8(path.c_str()));
    EXPECT_EQ("keep", testutil::ReadFile(path));

    EXPECT_FALSE(IsMappedDrive('Z'));
    EXPECT_EQ(0xFFFFFFFFu, GetAvailableLocalDrives());
    EXPECT_FALSE(HasResourceFork(path.c_str()));
    EXPECT_FALSE(IsFATVolume(path.c_str()));
    EXPECT_EQ(0x8000000000000021ull, SanitizeWin32FileAttributes(0x8000000000000021ull, true));
    // Starts from a non-null pointer and a length of 12, so that the check sees the function clear
    // both through its reference parameters.
    char* data = reinterpret_cast<char*>(&path);
    int length = 12;
    GetDirectoryAttributes(tmp.Path().c_str(), data, length);
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0, length);
    SetDirectoryAttributes(tmp.Path().c_str(), CStr("x"));
    SendMountPointChanged(tmp.Path().c_str());
    RefreshSyncFolderIcon(tmp.Path().c_str());
    RefreshFileOverlayIcons(path.c_str(), fseFile, fsoDeleted);
    EXPECT_TRUE(SetSyncFolderIcon(tmp.Path().c_str(), true));
    EXPECT_TRUE(SetSyncFolderBusyIcon(tmp.Path().c_str(), true));
    EXPECT_EQ("keep", testutil::ReadFile(path));
}

// A buffer larger than a pipe takes at once arrives whole; a device that is full fails with
// ENOSPC.
TEST(PortFilesTest, WriteWholeWritesEveryByteOrSaysWhyNot)
{
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    // One MiB is far above the usual 64 KiB pipe capacity on Linux, so the data cannot go in at
    // once and the writer depends on the reader to make room.
    const std::string bytes(1 << 20, 'w');
    std::string received;
    // The reader has to be a separate process: with a blocking pipe, a single thread would wait in
    // the write for ever with nobody to empty it.
    pid_t reader = fork();
    ASSERT_NE(-1, reader);
    if (reader == 0) {
        // The child's copy of the write end must go, or its read would never see the end of the
        // data after the parent closes its own.
        close(ends[1]);
        char buffer[4096];
        size_t total = 0;
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
            total += static_cast<size_t>(n);
        }
        _exit(total == (1u << 20) ? 0 : 1);
    }
    // With the child as the one remaining reader, a child that dies early makes the write fail
    // instead of leaving it blocked.
    close(ends[0]);
    EXPECT_TRUE(WriteWhole(ends[1], bytes.data(), bytes.size()));
    // This ends the reader's loop, so it has to come before waitpid; the other way round both
    // processes would wait for each other.
    close(ends[1]);
    int status = 0;
    ASSERT_EQ(reader, waitpid(reader, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader did not get every byte";

    int full = open("/dev/full", O_WRONLY);
    // The second half is skipped where the device cannot be opened.
    if (full >= 0) {
        // Cleared so that the ENOSPC found below comes from this write and not from an earlier
        // call.
        errno = 0;
        EXPECT_FALSE(WriteWhole(full, "x", 1));
        EXPECT_EQ(ENOSPC, errno);
        close(full);
    }
}
