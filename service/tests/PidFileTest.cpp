// The daemonised service's pid file: its content, its mode, what it refuses to write through,
// and the daemon set-up around it.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ChildProcess.h"
#include "FoundationTestUtil.h"
#include "ServiceProcess.h"

using servicetest::Child;
using servicetest::DescribeStatus;
using servicetest::Report;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// Runs WritePidFile and DaemonizeService against real files in a temporary folder: a test prepares
// what lies at the path, makes the call, then reads back content and permission bits. Modes are
// read with lstat, so a link would show its own bits rather than its target's, and a missing path
// gives 0. Changing user and detaching cannot be undone in the test process, so they happen in a
// forked Child, whose report pipe and exit status bring the outcome back.
mode_t ModeOf(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(PidFileTest, RealPathAndOverride)
{
    EXPECT_EQ(std::string("/var/run/corvane.pid"), GetPidFilePath().GetString());
    SetPidFilePathForTesting("/tmp/elsewhere.pid");
    EXPECT_EQ(std::string("/tmp/elsewhere.pid"), GetPidFilePath().GetString());
    // The override is process-wide state, so it must be cleared or later tests here would see it.
    SetPidFilePathForTesting(nullptr);
    EXPECT_EQ(std::string("/var/run/corvane.pid"), GetPidFilePath().GetString());
}

TEST(PidFileTest, NewFileHoldsThePidAndALineEndWithMode0600WhateverTheUmask)
{
    TempDir folder;
    std::string path = folder / "corvane.pid";
    // With nothing masked off, 0600 has to come from the writer itself. The umask belongs to the
    // whole process, so it is restored before any check.
    mode_t previous = umask(0);
    bool written = WritePidFile(path.c_str(), 4321);
    umask(previous);
    EXPECT_TRUE(written);
    EXPECT_EQ("4321\n", ReadFile(path));
    EXPECT_EQ(0600u, ModeOf(path));
}

TEST(PidFileTest, ExistingLongerFileIsTruncatedAndGets0600)
{
    // A pid file left by an earlier run with a longer pid (or anything else) must not keep its
    // tail: "12\n" over "1234567\n" would otherwise read "12\n4567\n".
    TempDir folder;
    std::string path = folder / "corvane.pid";
    ASSERT_TRUE(WriteFile(path, "1234567\nsomething else entirely\n"));
    // A mode passed at creation has no effect on an existing file, so starting from 0644 shows
    // that the writer narrows it.
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    EXPECT_TRUE(WritePidFile(path.c_str(), 12));
    EXPECT_EQ("12\n", ReadFile(path));
    EXPECT_EQ(0600u, ModeOf(path));
}

TEST(PidFileTest, PlantedLinksAndSpecialFilesAreNotWrittenThrough)
{
    TempDir folder;
    std::string target = folder / "precious";
    ASSERT_TRUE(WriteFile(target, "keep me\n"));
    ASSERT_EQ(0, chmod(target.c_str(), 0644));

    std::string symbolic = folder / "symbolic.pid";
    ASSERT_EQ(0, symlink(target.c_str(), symbolic.c_str()));
    EXPECT_FALSE(WritePidFile(symbolic.c_str(), 99));

    std::string dangling = folder / "dangling.pid";
    ASSERT_EQ(0, symlink((folder / "created-through-link").c_str(), dangling.c_str()));
    EXPECT_FALSE(WritePidFile(dangling.c_str(), 99));
    EXPECT_FALSE(testutil::ReadFile(folder / "created-through-link").size() > 0);
    EXPECT_NE(0, access((folder / "created-through-link").c_str(), F_OK));

    std::string hard = folder / "hard.pid";
    ASSERT_EQ(0, link(target.c_str(), hard.c_str()));
    // A hard link is a regular file to lstat and open; only its link count, 2 here, sets it apart.
    EXPECT_FALSE(WritePidFile(hard.c_str(), 99));

    // A pipe: neither blocks the start-up nor counts as written.
    std::string fifo = folder / "fifo.pid";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Nobody holds the read end, so a plain blocking open for writing would hang here.
    EXPECT_FALSE(WritePidFile(fifo.c_str(), 99));

    std::string directory = folder / "directory.pid";
    ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
    EXPECT_FALSE(WritePidFile(directory.c_str(), 99));

    // The symbolic and hard links both lead to this file, so this also catches a truncation or
    // chmod done before the refusal.
    EXPECT_EQ("keep me\n", ReadFile(target));
    EXPECT_EQ(0644u, ModeOf(target));
}

TEST(PidFileTest, UnprivilegedUserCannotWriteIntoRootsFolderNorIntoAnotherUsersFile)
{
    // Root hides these failures, so the writer runs as nobody.
    TempDir folder;
    ASSERT_EQ(0, chmod(folder.Path().c_str(), 0755));
    std::string path = folder / "corvane.pid";
    std::string open = folder / "open";
    ASSERT_EQ(0, mkdir(open.c_str(), 01777));
    // The umask may have cut the mode given to mkdir; chmod sets it exactly.
    ASSERT_EQ(0, chmod(open.c_str(), 01777));
    std::string rootsFile = open + "/corvane.pid";
    ASSERT_TRUE(WriteFile(rootsFile, "1\n"));
    // The mode bits alone would let nobody write, so the refusal rests on who owns the file.
    ASSERT_EQ(0, chmod(rootsFile.c_str(), 0666));

    Child child([&](int reportFd) {
        // The group goes first, because after setuid the process has lost the right to change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 100;
        }
        Report(reportFd, WritePidFile(path.c_str(), 5) ? "wrote folder " : "refused folder ");
        Report(reportFd, WritePidFile(rootsFile.c_str(), 5) ? "wrote file" : "refused file");
        return 0;
    });
    EXPECT_EQ("refused folder refused file", child.ReadAll());
    EXPECT_EQ("exited 0", DescribeStatus(child.Wait()));
    EXPECT_NE(0, access(path.c_str(), F_OK));
    EXPECT_EQ("1\n", ReadFile(rootsFile));
}

TEST(PidFileTest, DaemonizeDetachesWritesTheDetachedPidAndStartsASession)
{
    TempDir folder;
    std::string path = folder / "corvane.pid";
    // Eight digits outlast any Linux pid, so a leftover tail would show.
    ASSERT_TRUE(WriteFile(path, "99999999\n"));
    Child child([&](int reportFd) {
        SetPidFilePathForTesting(path.c_str());
        DaemonizeService();
        // Only the detached process gets here; its parent ended inside daemon().
        Report(reportFd, "pid=" + std::to_string(getpid()) + " sid=" + std::to_string(getsid(0)) +
                             " cwd=" + (access("corvane.pid", F_OK) == 0 ? "folder" : "elsewhere") + "\n");
        _exit(0);
        return 0;
    });
    // The parent inside daemon() ends with 0 at once; the report comes from the detached child.
    EXPECT_EQ("exited 0", DescribeStatus(child.Wait()));
    // The detached process inherited the pipe's write end, so the report ends only when it exits,
    // after the pid file was written.
    std::string report = child.ReadAll();
    ASSERT_EQ(0u, report.find("pid=")) << report;
    // For "pid=4321 sid=..." the space is at 8, and 8 - 4 takes the four digits "4321".
    std::string pid = report.substr(4, report.find(' ') - 4);
    EXPECT_NE(std::to_string(child.Pid()), pid);
    // A sid equal to the pid means the detached process leads its own session.
    EXPECT_EQ("pid=" + pid + " sid=" + pid + " cwd=elsewhere\n", report);
    EXPECT_EQ(pid + "\n", ReadFile(path));
}

}  // namespace
