// The settings file's lock: one holder at a time, across processes, released however the
// holder ends, and never taken through a planted link.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "CVConfiguration.h"
#include "CVException.h"
#include "ChildProcess.h"
#include "FoundationTestUtil.h"
#include "SettingsFileLock.h"

using servicetest::Child;
using servicetest::DescribeStatus;
using servicetest::Report;
using testutil::TempDir;

namespace {

CVExceptionCode CodeOfAcquire(SettingsFileLock& lock)
{
    try {
        lock.TryAcquire();
    } catch (const CVException& exception) {
        return exception.code;
    }
    return static_cast<CVExceptionCode>(0);
}

TEST(SettingsFileLockTest, LockFileLiesBesideTheSettingsFile)
{
    EXPECT_EQ(std::string("/etc/corvane/corvaneserver-settings.xml.lock"),
              SettingsFileLock::LockFileFor("/etc/corvane/corvaneserver-settings.xml").GetString());
}

TEST(SettingsFileLockTest, LockedSettingsFileIsTheOneTheServiceLoads)
{
    TempDir systemFolder;
    TempDir workingFolder;
    Child child([&](int reportFd) {
        if (chdir(workingFolder.Path().c_str()) != 0) {
            return 90;
        }
        CVConfiguration::SetSystemDataDirectoryForTesting((systemFolder.Path() + "/").c_str());
        Report(reportFd, SettingsFileLock::SettingsFileFor(nullptr).GetString() + std::string("\n"));
        Report(reportFd, SettingsFileLock::SettingsFileFor("").GetString() + std::string("\n"));
        Report(reportFd, SettingsFileLock::SettingsFileFor("/portable/corvaneserver-settings.xml").GetString() +
                             std::string("\n"));
        // A settings file in the application folder is the one loaded.
        testutil::WriteFile(workingFolder / "corvaneserver-settings.xml", "");
        Report(reportFd, SettingsFileLock::SettingsFileFor(nullptr).GetString() + std::string("\n"));
        return 0;
    });
    EXPECT_EQ(systemFolder.Path() + "/corvaneserver-settings.xml\n" + systemFolder.Path() +
                  "/corvaneserver-settings.xml\n/portable/corvaneserver-settings.xml\n" + workingFolder.Path() +
                  "/corvaneserver-settings.xml\n",
              child.ReadAll());
    EXPECT_EQ("exited 0", DescribeStatus(child.Wait()));
}

TEST(SettingsFileLockTest, SecondProcessCannotTakeItWhileTheFirstHoldsItAndCanAfterItEnds)
{
    TempDir folder;
    std::string settings = folder / "corvaneserver-settings.xml";
    for (int ending : {0, SIGKILL, SIGTERM}) {
        SCOPED_TRACE(ending == 0 ? "the holder exits" : "the holder is killed by " + std::to_string(ending));
        // The holder waits until the parent closes the other end of this pipe, or until killed.
        int release[2];
        ASSERT_EQ(0, pipe2(release, O_CLOEXEC));
        Child holder([&](int reportFd) {
            close(release[1]);
            SettingsFileLock lock(settings.c_str());
            Report(reportFd, lock.TryAcquire() ? "held\n" : "refused\n");
            char byte;
            while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            return 0;
        });
        close(release[0]);
        ASSERT_TRUE(holder.WaitForReport("held\n")) << holder.ReportText();

        SettingsFileLock second(settings.c_str());
        EXPECT_TRUE(SettingsFileLock::IsLocked(settings.c_str()));
        EXPECT_FALSE(second.TryAcquire());
        EXPECT_FALSE(second.IsHeld());

        if (ending == 0) {
            close(release[1]);
        } else {
            ASSERT_EQ(0, kill(holder.Pid(), ending));
            close(release[1]);
        }
        EXPECT_EQ(ending == 0 ? "exited 0" : "killed by signal " + std::to_string(ending),
                  DescribeStatus(holder.Wait()));
        EXPECT_FALSE(SettingsFileLock::IsLocked(settings.c_str()));
        EXPECT_TRUE(second.TryAcquire());
        EXPECT_TRUE(second.IsHeld());
        EXPECT_TRUE(SettingsFileLock::IsLocked(settings.c_str()));
        second.Release();
        EXPECT_FALSE(second.IsHeld());
        EXPECT_FALSE(SettingsFileLock::IsLocked(settings.c_str()));
    }
}

TEST(SettingsFileLockTest, OneHolderWithinAProcessTooAndTheDestructorReleases)
{
    TempDir folder;
    std::string settings = folder / "settings.xml";
    EXPECT_FALSE(SettingsFileLock::IsLocked(settings.c_str()));
    EXPECT_NE(0, access((settings + ".lock").c_str(), F_OK)) << "asking created the lock file";
    {
        SettingsFileLock first(settings.c_str());
        EXPECT_TRUE(first.TryAcquire());
        EXPECT_TRUE(first.TryAcquire());  // held already
        SettingsFileLock second(settings.c_str());
        EXPECT_FALSE(second.TryAcquire());
        struct stat info;
        ASSERT_EQ(0, stat((settings + ".lock").c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 07777);
        EXPECT_EQ(0, info.st_size);
    }
    SettingsFileLock after(settings.c_str());
    EXPECT_TRUE(after.TryAcquire());
}

TEST(SettingsFileLockTest, PlantedLinkMissingFolderAndUnwritableFolderAreErrors)
{
    TempDir folder;
    std::string target = folder / "elsewhere";
    std::string settings = folder / "settings.xml";
    ASSERT_EQ(0, symlink(target.c_str(), (settings + ".lock").c_str()));
    SettingsFileLock linked(settings.c_str());
    EXPECT_EQ(xFileOpenFailed, CodeOfAcquire(linked));
    EXPECT_FALSE(linked.IsHeld());
    EXPECT_NE(0, access(target.c_str(), F_OK)) << "the lock file was created through the link";
    EXPECT_FALSE(SettingsFileLock::IsLocked(settings.c_str()));

    SettingsFileLock missing((folder / "no-such-folder/settings.xml").c_str());
    EXPECT_EQ(xFileOpenFailed, CodeOfAcquire(missing));

    // Root hides the unwritable folder: nobody tries.
    ASSERT_EQ(0, chmod(folder.Path().c_str(), 0755));
    std::string nobodys = folder / "other.xml";
    Child child([&](int reportFd) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            return 100;
        }
        SettingsFileLock lock(nobodys.c_str());
        Report(reportFd, std::to_string(CodeOfAcquire(lock)));
        return 0;
    });
    EXPECT_EQ(std::to_string(xFileOpenFailed), child.ReadAll());
    EXPECT_EQ("exited 0", DescribeStatus(child.Wait()));
}

TEST(SettingsFileLockTest, ProgramsTheHolderStartsDoNotInheritTheLock)
{
    // A user's backup script that outlives the service must not keep the next service out.
    TempDir folder;
    std::string settings = folder / "settings.xml";
    Child holder([&](int reportFd) {
        // The program started reports on a copy of the report pipe that it does inherit, once it
        // runs: the exec, and the closing of every descriptor that it drops, are over by then.
        // The copy is made first, so that it cannot replace the lock's own descriptor.
        if (dup2(reportFd, 9) != 9 || fcntl(9, F_SETFD, 0) != 0) {
            return 5;
        }
        SettingsFileLock lock(settings.c_str());
        if (!lock.TryAcquire()) {
            return 3;
        }
        execl("/bin/sh", "sh", "-c", "echo started >&9; exec sleep 30 9>&-", static_cast<char*>(nullptr));
        return 4;
    });
    ASSERT_TRUE(holder.WaitForReport("started\n")) << holder.ReportText();
    // The exec'd program holds no lock, though it is the same process.
    EXPECT_FALSE(SettingsFileLock::IsLocked(settings.c_str()));
    kill(holder.Pid(), SIGKILL);
    holder.Wait();
}

}  // namespace
