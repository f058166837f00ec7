// The built program with the real monitor on the harness's display: "-h" prints the usage and
// ends with status 255 before any window; the standalone mode (service thread and monitor loop)
// runs the monitor and ends with status 0 on SIGTERM, having saved the monitor's settings on
// the way out.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FoundationTestUtil.h"
#include "ShellTestSupport.h"
#include "WxTestHarness.h"

namespace {

using servicetest::Child;
using servicetest::DescribeStatus;

// The program in `folder` with these arguments and environment entries; its stdout and stderr are
// the report.
std::unique_ptr<Child> StartProgram(const std::string& folder, const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& environment)
{
    return std::make_unique<Child>([=](int reportFd) {
        if (chdir(folder.c_str()) != 0 || dup2(reportFd, 1) != 1 || dup2(reportFd, 2) != 2) {
            return 91;
        }
        setenv("CORVANE_TEST_SERVICE_HOSTS", "127.0.0.1:9", 1);
        // The toolkit's own leaks at exit, which the sanitizer build would otherwise end on.
        setenv("LSAN_OPTIONS", "suppressions=" SHELL_WX_LSAN_SUPPRESSIONS, 1);
        unsetenv("CORVANE_TEST_MONITOR");
        for (const std::string& entry : environment) {
            putenv(strdup(entry.c_str()));
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(CORVANE_PROGRAM));
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(CORVANE_PROGRAM, argv.data());
        return 92;
    });
}

// Waits (through inotify, at most 60 s) until the file at `path` exists and holds `text`.
bool WaitForFileText(const std::string& folder, const std::string& path, const std::string& text)
{
    int watch = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool found = false;
    while (!(found = testutil::ReadFile(path).find(text) != std::string::npos)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd waitFor = {watch, POLLIN, 0};
        if (poll(&waitFor, 1, static_cast<int>(left.count())) == 1) {
            char events[4096];
            (void)!read(watch, events, sizeof(events));
        }
    }
    close(watch);
    return found;
}

TEST(MonitorProgramTest, HelpPrintsWhatEachSwitchDoesAndEndsWithZeroBeforeAnyWindow)
{
    // Answered by the program before the monitor starts, so also without a display (the service's
    // tests run that case): the monitor's switches are in the text with the others.
    const std::string display = "DISPLAY=" + corvane_test::WxTestHarness::Get().Display();
    testutil::TempDir home;
    auto child = StartProgram(home.Path(), {"-h"}, {"HOME=" + home.Path(), display});
    const std::string said = child->ReadAll();
    for (const char* part : {"Usage: ", "--standalone", "--startbackup <name>", "--startbackups",
                             "--exitdelay <minutes>", "--exit "}) {
        EXPECT_NE(std::string::npos, said.find(part)) << part << " in:\n" << said;
    }
    EXPECT_EQ("exited 0", DescribeStatus(child->Wait())) << said;
}

TEST(MonitorProgramTest, StandaloneRunsTheMonitorAndEndsWithZeroOnSigterm)
{
    const std::string display = "DISPLAY=" + corvane_test::WxTestHarness::Get().Display();
    shelltest::TrayHost tray;
    testutil::TempDir folder;
    std::string data = folder.Path() + "/data/";
    ASSERT_EQ(0, mkdir(data.c_str(), 0700));
    auto child = StartProgram(folder.Path(), {"--standalone", "--servicePort=9"},
                              {"HOME=" + folder.Path(), "CORVANE_TEST_SYSTEM_DATA=" + data, display});
    ASSERT_TRUE(WaitForFileText(folder.Path(), folder.Path() + "/.com.corvane.serverservice.status", "unconfigured"))
        << child->ReportText();
    ASSERT_EQ(0, kill(child->Pid(), SIGTERM));
    EXPECT_EQ("exited 0", DescribeStatus(child->Wait())) << child->ReadAll();
    // The monitor ran and went through its own clean-up: it saved its settings store.
    std::string settings = folder.Path() + "/.corvane/corvane-monitor-settings.xml";
    EXPECT_NE(std::string::npos, testutil::ReadFile(settings).find("<MonitorConfiguration>"))
        << child->ReadAll() << testutil::ReadFile(settings);
}

}  // namespace
