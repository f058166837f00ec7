// The process entry run as a whole in child processes: the modes with stand-in service and
// monitor parts, the stopping signals in every mode, the portable marker, the umask, and the
// built program itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FoundationTestUtil.h"
#include "ServiceProcess.h"
#include "ShutdownSignalWatcher.h"
#include "VelmorFuse.h"
#include "VelmorPortUnix.h"

using servicetest::Child;
using servicetest::DescribeStatus;
using servicetest::Report;
using testutil::TempDir;

namespace {

// The program as the service is run in the foreground: "corvane --service -f".
int RunForegroundService()
{
    char program[] = "corvane";
    char service[] = "--service";
    char foreground[] = "-f";
    char* argv[] = {program, service, foreground, nullptr};
    return RunProcess(3, argv);
}

// Stand-ins for the service object and the monitor, living in the child. They report what
// happens to them on the report pipe, one line each.
int g_ReportFd = -1;
sem_t g_ServiceStopped;
sem_t g_MonitorLoopEnded;
bool g_OtherInstanceAnswers = false;

pid_t ThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

std::string WhichThread()
{
    if (ThreadId() == getpid()) {
        return "main";
    }
    if (ThreadId() == ShutdownSignalWatcher::ThreadId()) {
        return "watcher";
    }
    return "other";
}

bool FakeRun(VelmorStartupParameters* params)
{
    Report(g_ReportFd, "run mode=" + std::to_string(params->runMode) + " port=" + std::to_string(params->port) +
                           " settings=" + params->settingsPathOverride + "\n");
    while (sem_wait(&g_ServiceStopped) != 0) {
    }
    Report(g_ReportFd, "run returned\n");
    return !g_OtherInstanceAnswers;
}

bool FakeStartAsync(VelmorStartupParameters* params)
{
    Report(g_ReportFd, "startAsync mode=" + std::to_string(params->runMode) + "\n");
    return true;
}

void FakeStop()
{
    // Allocating and taking locks here is what a handler must not do; on the watcher thread it
    // is fine.
    std::string line = "stop on " + WhichThread() + " thread\n";
    Report(g_ReportFd, line);
    sem_post(&g_ServiceStopped);
}

bool FakeIsInstanceAlreadyRunning(int port)
{
    Report(g_ReportFd, "instance check port=" + std::to_string(port) + "\n");
    return g_OtherInstanceAnswers;
}

int FakeMonitorRun(int, char**)
{
    Report(g_ReportFd, "monitor loop\n");
    while (sem_wait(&g_MonitorLoopEnded) != 0) {
    }
    Report(g_ReportFd, "monitor loop ended\n");
    return 7;
}

void FakeErrorBox(const char* caption, const char* text)
{
    Report(g_ReportFd, std::string("error box: ") + caption + ": " + text + "\n");
}

void FakeEndLoop(int signal)
{
    Report(g_ReportFd, "end loop on signal " + std::to_string(signal) + " on " + WhichThread() + " thread\n");
    sem_post(&g_MonitorLoopEnded);
}

const ServiceRunner kFakeService = {FakeRun, FakeStartAsync, FakeStop, FakeIsInstanceAlreadyRunning};
const MonitorEntry kFakeMonitor = {FakeMonitorRun, FakeErrorBox, FakeEndLoop};
const MonitorEntry kFakeMonitorWithoutLoopHook = {FakeMonitorRun, FakeErrorBox, nullptr};

// The child's side: the stand-ins registered, the process entry run with the arguments.
int RunEntryInChild(int reportFd, std::vector<std::string> arguments, const MonitorEntry* monitor,
                    bool otherInstanceAnswers = false)
{
    g_ReportFd = reportFd;
    g_OtherInstanceAnswers = otherInstanceAnswers;
    sem_init(&g_ServiceStopped, 0, 0);
    sem_init(&g_MonitorLoopEnded, 0, 0);
    SetServiceRunner(&kFakeService);
    SetMonitorEntry(monitor);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("corvane"));
    for (std::string& argument : arguments) {
        argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    int code = RunProcess(static_cast<int>(argv.size()) - 1, argv.data());
    Report(reportFd, "main returned " + std::to_string(code) + "\n");
    return code;
}

struct SignalCase {
    const char* mode;
    std::vector<std::string> arguments;
    const MonitorEntry* monitor;
    const char* readyLine;  // the child has reached its loop
    // The lines after the signal, in this order. Where the watcher ends the process, the main
    // thread may or may not get to say that its run returned before the end: only the start of
    // the report is compared then, and the main thread must not have finished.
    const char* expectedLines;
    bool watcherEndsTheProcess;
};

TEST(ServiceProcessTest, EveryStoppingSignalStopsTheServiceOnTheWatcherThreadAndExitsZeroInEveryMode)
{
    TempDir folder;  // the working folder: no portable marker
    const SignalCase cases[] = {
        // The service's loop on the main thread: the watcher stops it and ends the process.
        {"service", {"--service", "-f"}, &kFakeMonitor, "run mode=1", "stop on watcher thread\n", true},
        // Standalone with the monitor's loop running: the loop is asked to end, then the main
        // thread stops the service, and the toolkit's own exit code gives way to 0.
        {"standalone",
         {"--standalone"},
         &kFakeMonitor,
         "monitor loop\n",
         "end loop on signal %d on watcher thread\nmonitor loop ended\nstop on main thread\nmain returned 0\n",
         false},
        // A monitor without the loop hook: the watcher stops the service and ends the process.
        {"standalone without the loop hook",
         {"--standalone"},
         &kFakeMonitorWithoutLoopHook,
         "monitor loop\n",
         "stop on watcher thread\n",
         true},
        // The monitor alone runs no service: its loop ends and so does the process, with 0.
        {"monitor",
         {},
         &kFakeMonitor,
         "monitor loop\n",
         "end loop on signal %d on watcher thread\nmonitor loop ended\nmain returned 0\n",
         false},
    };
    for (const SignalCase& test : cases) {
        for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
            SCOPED_TRACE(std::string(test.mode) + ", signal " + std::to_string(signal));
            Child child([&](int reportFd) {
                if (chdir(folder.Path().c_str()) != 0) {
                    return 90;
                }
                return RunEntryInChild(reportFd, test.arguments, test.monitor);
            });
            ASSERT_TRUE(child.WaitForReport(test.readyLine)) << child.ReportText();
            size_t before = child.ReportText().size();
            ASSERT_EQ(0, kill(child.Pid(), signal));
            std::string after = child.ReadAll().substr(before);
            EXPECT_EQ("exited 0", DescribeStatus(child.Wait())) << child.ReportText();
            char expected[512];
            snprintf(expected, sizeof(expected), test.expectedLines, signal);
            if (test.watcherEndsTheProcess) {
                EXPECT_EQ(0u, after.find(expected)) << after;
                EXPECT_EQ(std::string::npos, after.find("main returned")) << after;
            } else {
                EXPECT_EQ(expected, after);
            }
        }
    }
}

TEST(ServiceProcessTest, StopThatFailsOnASignalEndsWithStatusOneAndSaysSo)
{
    TempDir folder;
    Child child([&](int reportFd) {
        if (chdir(folder.Path().c_str()) != 0 || freopen("/dev/null", "w", stderr) == nullptr) {
            return 90;
        }
        static const ServiceRunner failingStop = {
            FakeRun, FakeStartAsync, []() { CV_THROW(xFileWriteFailed, "The settings could not be saved"); },
            FakeIsInstanceAlreadyRunning};
        // The system log's lines go straight to the report, since the process ends in _exit.
        class ForwardingSysLog : public ISysLogWriter {
        public:
            void WriteLine(const char*, int, const char* text) override
            {
                Report(g_ReportFd, std::string("syslog: ") + text + "\n");
            }
        };
        static ForwardingSysLog forwarding;
        SetSysLogWriter(&forwarding);
        g_ReportFd = reportFd;
        sem_init(&g_ServiceStopped, 0, 0);
        SetServiceRunner(&failingStop);
        return RunForegroundService();
    });
    ASSERT_TRUE(child.WaitForReport("run mode=1"));
    ASSERT_EQ(0, kill(child.Pid(), SIGTERM));
    child.ReadAll();
    EXPECT_EQ("exited 1", DescribeStatus(child.Wait()));
    EXPECT_NE(std::string::npos,
              child.ReportText().find(
                  "syslog: Corvane could not stop cleanly: xFileWriteFailed - The settings could not be saved\n"))
        << child.ReportText();
}

TEST(ServiceProcessTest, SecondStoppingSignalDuringTheStopIsAbsorbed)
{
    TempDir folder;
    Child child([&](int reportFd) {
        if (chdir(folder.Path().c_str()) != 0) {
            return 90;
        }
        return RunEntryInChild(reportFd, {"--standalone"}, &kFakeMonitor);
    });
    ASSERT_TRUE(child.WaitForReport("monitor loop\n"));
    ASSERT_EQ(0, kill(child.Pid(), SIGTERM));
    ASSERT_EQ(0, kill(child.Pid(), SIGINT));
    child.ReadAll();
    EXPECT_EQ("exited 0", DescribeStatus(child.Wait()));
    const std::string& report = child.ReportText();
    // One hand-over, one stop.
    EXPECT_EQ(report.find("end loop"), report.rfind("end loop"));
    EXPECT_EQ(report.find("stop on"), report.rfind("stop on"));
}

// A stop that never ends (a drive whose unmount hangs, a window that does not close) must not
// leave a process that only SIGKILL ends: a stopping signal once the stop has been under way for
// the grace period (here none) ends it at once with status 1 and says why on standard error.
// The line asks the user to clear a mount by hand only when no starter does it: the local run
// command, which says so through the environment, clears it after the end.
TEST(ServiceProcessTest, AStoppingSignalDuringAStopThatHangsEndsTheProcess)
{
    for (const char* starterClears : {"", "1"}) {
        SCOPED_TRACE(std::string("CORVANE_STARTER_CLEARS_DRIVE=") + starterClears);
        TempDir folder;
        const std::string errors = folder.Path() + "/stderr";
        Child child([&](int reportFd) {
            if (chdir(folder.Path().c_str()) != 0 || freopen(errors.c_str(), "w", stderr) == nullptr) {
                return 90;
            }
            setenv("CORVANE_STARTER_CLEARS_DRIVE", starterClears, 1);
            static const ServiceRunner hangingStop = {FakeRun, FakeStartAsync,
                                                      []() {
                                                          Report(g_ReportFd, "stop hangs\n");
                                                          for (;;) {
                                                              pause();
                                                          }
                                                      },
                                                      FakeIsInstanceAlreadyRunning};
            g_ReportFd = reportFd;
            sem_init(&g_ServiceStopped, 0, 0);
            SetServiceRunner(&hangingStop);
            ShutdownSignalWatcher::SetForcedEndGraceForTesting(0);
            return RunForegroundService();
        });
        ASSERT_TRUE(child.WaitForReport("run mode=1"));
        ASSERT_EQ(0, kill(child.Pid(), SIGTERM));
        ASSERT_TRUE(child.WaitForReport("stop hangs\n")) << child.ReportText();
        ASSERT_EQ(0, kill(child.Pid(), SIGINT));
        // The report pipe closes when the process ends; one still running after that wait is hung.
        child.ReadAll();
        kill(child.Pid(), SIGKILL);
        EXPECT_EQ("exited 1", DescribeStatus(child.Wait()));
        std::string said = testutil::ReadFile(errors);
        EXPECT_NE(std::string::npos, said.find("Corvane ends at once: a stopping signal came while the stop")) << said;
        if (*starterClears != 0) {
            EXPECT_EQ(std::string::npos, said.find("fusermount")) << said;
            EXPECT_NE(std::string::npos, said.find("is cleared by the command that started it")) << said;
        } else {
            EXPECT_EQ(std::string::npos, said.find("fusermount")) << said;
            EXPECT_NE(std::string::npos,
                      said.find("the service's next start clears it, or \"umount -l\" on its folder"))
                << said;
        }
    }
}

TEST(ServiceProcessTest, ServiceThatEndsByItselfExitsZeroAndOneThatFoundAnotherInstanceExitsOne)
{
    // A run that ends by itself leaves the process with status 0; one that found another instance
    // on its settings did nothing, which a script that started it must see: status 1. Either way
    // the stop at exit (the entry's static object) finds nothing to do.
    for (bool otherInstance : {false, true}) {
        SCOPED_TRACE(otherInstance);
        TempDir folder;
        Child child([&](int reportFd) {
            if (chdir(folder.Path().c_str()) != 0) {
                return 90;
            }
            sem_init(&g_ServiceStopped, 0, 1);  // run returns at once
            g_ReportFd = reportFd;
            g_OtherInstanceAnswers = otherInstance;
            SetServiceRunner(&kFakeService);
            int code = RunForegroundService();
            Report(reportFd, "main returned " + std::to_string(code) + "\n");
            {
                LinuxShutdownMonitor atExit;
            }
            return code;
        });
        child.ReadAll();
        std::string code = otherInstance ? "1" : "0";
        EXPECT_EQ("exited " + code, DescribeStatus(child.Wait()));
        EXPECT_EQ("run mode=1 port=10904 settings=\nrun returned\nmain returned " + code + "\nstop on main thread\n",
                  child.ReportText());
    }
}

TEST(ServiceProcessTest, StandaloneStartWhileAnotherInstanceAnswersShowsTheErrorBoxAndOpensNoMonitor)
{
    TempDir folder;
    Child child([&](int reportFd) {
        if (chdir(folder.Path().c_str()) != 0) {
            return 90;
        }
        return RunEntryInChild(reportFd, {"--standalone", "--servicePort=20000"}, &kFakeMonitor, true);
    });
    child.ReadAll();
    EXPECT_EQ("exited 1", DescribeStatus(child.Wait()));
    EXPECT_EQ(std::string("instance check port=20000\n"
                          "error box: Background Service Error: Corvane is running in standalone mode and has detected "
                          "that the service is already running, or the service network port is in use.\n\n"
                          "Please stop the service, or run Corvane in non-standalone mode.\n"
                          "instance check port=20000\n"
                          "main returned 1\n"),
              child.ReportText());
}

TEST(ServiceProcessTest, StandaloneRunsTheServiceBesideTheMonitorAndStopsItWhenTheMonitorCloses)
{
    TempDir folder;
    Child child([&](int reportFd) {
        if (chdir(folder.Path().c_str()) != 0) {
            return 90;
        }
        sem_init(&g_MonitorLoopEnded, 0, 1);  // the user closes the monitor at once
        g_ReportFd = reportFd;
        SetServiceRunner(&kFakeService);
        SetMonitorEntry(&kFakeMonitor);
        char program[] = "corvane";
        char standalone[] = "--standalone";
        char* argv[] = {program, standalone, nullptr};
        int code = RunProcess(2, argv);
        Report(reportFd, "main returned " + std::to_string(code) + "\n");
        return code;
    });
    child.ReadAll();
    // The monitor's exit code is the process's.
    EXPECT_EQ("exited 7", DescribeStatus(child.Wait()));
    EXPECT_EQ("instance check port=10904\ninstance check port=10904\nstartAsync mode=3\nmonitor loop\n"
              "monitor loop ended\nstop on main thread\nmain returned 7\n",
              child.ReportText());
}

TEST(ServiceProcessTest, PortableMarkerAndServiceOptionRunTheServiceOnTheSettingsInTheWorkingFolder)
{
    TempDir folder;
    ASSERT_TRUE(testutil::WriteFile(folder / "corvaneusb.txt", "anything"));
    Child child([&](int reportFd) {
        if (chdir(folder.Path().c_str()) != 0) {
            return 90;
        }
        sem_init(&g_ServiceStopped, 0, 1);
        g_ReportFd = reportFd;
        SetServiceRunner(&kFakeService);
        return RunForegroundService();
    });
    child.ReadAll();
    EXPECT_EQ("exited 0", DescribeStatus(child.Wait()));
    EXPECT_EQ("run mode=1 port=10904 settings=" + folder.Path() + "/corvaneserver-settings.xml\nrun returned\n",
              child.ReportText());
}

TEST(ServiceProcessTest, PlatformInitMakesTheProcessPrivateAndKeepsTheUsersUmaskForTheDriveAndRestores)
{
    // Files 0600 and folders 0700 for everything the process writes of its own; what it makes
    // for the user (drive entries without a stored mode, restored files) follows the user's mask.
    Child child([](int reportFd) {
        umask(027);
        VelmorPlatformInit();
        mode_t now = umask(0);
        Report(reportFd, std::to_string(now) + " " + std::to_string(cv::fuse::GetUmask()) + " " +
                             std::to_string(GetUserUmask()));
        return 0;
    });
    child.ReadAll();
    EXPECT_EQ("exited 0", DescribeStatus(child.Wait()));
    EXPECT_EQ(std::to_string(077) + " " + std::to_string(027) + " " + std::to_string(027), child.ReportText());
}

TEST(ServiceProcessTest, ForegroundServiceWritesNoPidFileAndDaemonisedOneWritesTheDetachedPid)
{
    TempDir folder;
    std::string pidFile = folder / "corvane.pid";
    for (bool foreground : {true, false}) {
        SCOPED_TRACE(foreground ? "-f" : "daemonised");
        Child child([&](int reportFd) {
            if (chdir(folder.Path().c_str()) != 0) {
                return 90;
            }
            SetPidFilePathForTesting(pidFile.c_str());
            sem_init(&g_ServiceStopped, 0, 1);  // run returns at once
            g_ReportFd = reportFd;
            SetServiceRunner(&kFakeService);
            char program[] = "corvane";
            char service[] = "--service";
            char foregroundOption[] = "-f";
            char* argv[] = {program, service, foreground ? foregroundOption : nullptr, nullptr};
            int code = RunProcess(foreground ? 3 : 2, argv);
            Report(reportFd, "pid=" + std::to_string(getpid()) + " sid=" + std::to_string(getsid(0)) + "\n");
            return code;
        });
        EXPECT_EQ("exited 0", DescribeStatus(child.Wait()));
        std::string report = child.ReadAll();
        std::string pid = report.substr(report.find("pid=") + 4);
        pid = pid.substr(0, pid.find(' '));
        if (foreground) {
            EXPECT_EQ(std::to_string(child.Pid()), pid);
            EXPECT_NE(0, access(pidFile.c_str(), F_OK));
            EXPECT_EQ(std::string::npos, report.find("sid=" + pid)) << "a foreground service made a session";
        } else {
            EXPECT_NE(std::to_string(child.Pid()), pid);
            EXPECT_EQ(pid + "\n", testutil::ReadFile(pidFile));
            EXPECT_NE(std::string::npos, report.find("sid=" + pid)) << report;
        }
        EXPECT_EQ(0u, report.find("run mode=1 port=10904 settings=\nrun returned\npid=")) << report;
    }
}

TEST(ServiceProcessTest, PipeAndUrgentSignalsHaveNoEffect)
{
    TempDir folder;
    Child child([&](int reportFd) {
        if (chdir(folder.Path().c_str()) != 0) {
            return 90;
        }
        g_ReportFd = reportFd;
        SetTestSuiteEntry([]() {
            raise(SIGPIPE);
            raise(SIGURG);
            Report(g_ReportFd, "still here\n");
            return 3;
        });
        char program[] = "corvane";
        char test[] = "--test";
        char* argv[] = {program, test, nullptr};
        return RunProcess(2, argv);
    });
    EXPECT_EQ("still here\n", child.ReadAll());
    // The suite's result is the process's.
    EXPECT_EQ("exited 3", DescribeStatus(child.Wait()));
}

TEST(ServiceProcessTest, StoppingSignalThatCameBeforeTheWatcherStartedIsHandledWhenItStarts)
{
    // The service mode installs the handlers before daemon() and starts the watcher after it.
    Child child([](int reportFd) {
        ShutdownSignalWatcher::InstallHandlers();
        raise(SIGTERM);
        Report(reportFd, "survived\n");
        g_ReportFd = reportFd;
        ShutdownSignalWatcher::Start([](int signal) {
            Report(g_ReportFd, "callback " + std::to_string(signal) + " on " + WhichThread() + " thread\n");
            _exit(0);
        });
        pause();
        return 1;
    });
    EXPECT_EQ("survived\ncallback " + std::to_string(SIGTERM) + " on watcher thread\n", child.ReadAll());
    EXPECT_EQ("exited 0", DescribeStatus(child.Wait()));
}

TEST(ServiceProcessTest, WatcherThatReceivedNothingEndsAtShutdown)
{
    Child child([](int reportFd) {
        g_ReportFd = reportFd;
        ShutdownSignalWatcher::Start([](int) { Report(g_ReportFd, "callback\n"); });
        ShutdownSignalWatcher::WaitIfSignalled();  // returns at once: nothing came
        ShutdownSignalWatcher::Shutdown();
        Report(reportFd, "received " + std::to_string(ShutdownSignalWatcher::ReceivedSignal()) + " thread " +
                             std::to_string(ShutdownSignalWatcher::ThreadId()) + "\n");
        // After the watcher ended, a stopping signal is absorbed rather than killing the process
        // in the middle of its clean-up.
        raise(SIGINT);
        Report(reportFd, "still here\n");
        return 0;
    });
    EXPECT_EQ("received 0 thread 0\nstill here\n", child.ReadAll());
    EXPECT_EQ("exited 0", DescribeStatus(child.Wait()));
}

TEST(ServiceProcessTest, FailuresOfTheStartAndMissingPartsReachTheSystemLog)
{
    struct LogCase {
        const char* what;
        bool marker;
        std::string argument;
        std::string line;
    };
    // A working folder too deep for the portable settings path: the start fails.
    TempDir folder;
    std::string deep = folder.Path();
    while (deep.size() < 1000) {
        deep += "/" + std::string(std::min<size_t>(200, 1001 - deep.size()), 'd');
        ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
    }
    ASSERT_TRUE(testutil::WriteFile(deep + "/corvaneusb.txt", ""));
    const LogCase cases[] = {
        {"self-check", false, "--test", "The self-check run is not part of this build of Corvane."},
        {"marker in a deep folder", true, "--service",
         "Corvane cannot start: xInvalidFilename - The working folder's path is too long for the portable settings "
         "file (at most 997 "
         "bytes): " +
             deep + "/"},
    };
    for (const LogCase& test : cases) {
        SCOPED_TRACE(test.what);
        Child child([&](int reportFd) {
            if (chdir(test.marker ? deep.c_str() : folder.Path().c_str()) != 0 ||
                freopen("/dev/null", "w", stderr) == nullptr) {
                return 90;
            }
            testutil::RecordingSysLog log;
            char program[] = "corvane";
            std::string argument = test.argument;
            char* argv[] = {program, &argument[0], nullptr};
            int code = RunProcess(2, argv);
            for (const auto& line : log.Lines()) {
                Report(reportFd, line.text + "\n");
            }
            return code;
        });
        EXPECT_EQ(test.line + "\n", child.ReadAll());
        EXPECT_EQ("exited 1", DescribeStatus(child.Wait()));
    }
}

// A build without the monitor (the process entry in a child, with a service but no monitor
// registered; the built program has every part): the missing part is reported, not skipped.
TEST(ServiceProcessTest, ProgramReportsAModeWhosePartIsMissingAndEndsWithStatusOne)
{
    TempDir folder;
    struct ProgramCase {
        std::vector<std::string> arguments;
        std::string message;
    };
    const ProgramCase cases[] = {
        {{"--standalone"}, "The monitor is not part of this build of Corvane.\n"},
        {{"-d0"}, "The monitor is not part of this build of Corvane; start the background service with --service.\n"},
    };
    static const ServiceRunner kIdleService = {[](VelmorStartupParameters*) { return true; },
                                               [](VelmorStartupParameters*) { return true; }, []() {},
                                               [](int) { return false; }};
    for (const ProgramCase& test : cases) {
        SCOPED_TRACE(test.arguments[0]);
        Child child([&](int reportFd) {
            if (chdir(folder.Path().c_str()) != 0 || dup2(reportFd, 2) != 2) {
                return 90;
            }
            setenv("HOME", folder.Path().c_str(), 1);
            SetServiceRunner(&kIdleService);
            SetMonitorEntry(nullptr);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(CORVANE_PROGRAM_PATH));
            for (const std::string& argument : test.arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            return RunProcess(static_cast<int>(argv.size()) - 1, argv.data());
        });
        EXPECT_EQ(test.message, child.ReadAll());
        EXPECT_EQ("exited 1", DescribeStatus(child.Wait()));
    }
}

}  // namespace
