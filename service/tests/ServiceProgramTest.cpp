// The built program run as a child process: the status file of a service run by an ordinary user,
// the stopping signals, the second instance and the standalone instance on the same settings.
// The program's test hooks (TestHooks.h) keep it away from the maker's services.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FoundationTestUtil.h"

namespace {

using servicetest::Child;
using servicetest::DescribeStatus;
using testutil::TempDir;

const char kStatusName[] = ".com.corvane.serverservice.status";
const uid_t kNobody = 65534;

// Runs the program with these arguments and extra environment entries; its stderr is the report.
std::unique_ptr<Child> StartProgram(const std::string& folder, const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& environment, bool asNobody)
{
    return std::make_unique<Child>([=](int reportFd) {
        if (asNobody && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            return 90;
        }
        if (chdir(folder.c_str()) != 0 || dup2(reportFd, 2) != 2) {
            return 91;
        }
        // Every service of the maker at a closed port.
        setenv("CORVANE_TEST_SERVICE_HOSTS", "127.0.0.1:9", 1);
        for (const std::string& entry : environment) {
            putenv(strdup(entry.c_str()));
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(CORVANE_PROGRAM_PATH));
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(CORVANE_PROGRAM_PATH, argv.data());
        return 92;
    });
}

// Waits (through inotify, at most 30 s) until the status file in `folder` holds `text`.
bool WaitForStatusText(const std::string& folder, const std::string& text)
{
    int watch = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    // A bound that tells a loaded machine from a hang: the status comes on an event.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool found = false;
    while (!found) {
        found = testutil::ReadFile(folder + "/" + kStatusName).find(text) != std::string::npos;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (found || left.count() <= 0) {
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

// Collects every write to a FIFO that stands where the status file goes: each write of the
// service opens, writes and closes the file, and the reader (which holds the FIFO open for
// reading and writing, so it never waits for a writer and never sees an end) gets them in order.
class StatusRecorder {
public:
    explicit StatusRecorder(const std::string& fifo)
    {
        m_Fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        m_Thread = std::thread([this] { Loop(); });
    }
    ~StatusRecorder()
    {
        Finish();
        if (m_Fd >= 0) {
            close(m_Fd);
        }
    }

    // The status texts written so far, each "CODE TEXT", once `count` are there (at most 30 s).
    std::vector<std::string> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Changed.wait_for(lock, std::chrono::seconds(30), [&] { return Parsed().size() >= count; });
        return Parsed();
    }
    void Finish()
    {
        m_Stop = true;
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
    }

private:
    void Loop()
    {
        while (!m_Stop && m_Fd >= 0) {
            pollfd waitFor = {m_Fd, POLLIN, 0};
            if (poll(&waitFor, 1, 50) != 1) {
                continue;
            }
            char buffer[1024];
            ssize_t count = read(m_Fd, buffer, sizeof(buffer));
            if (count > 0) {
                std::lock_guard<std::mutex> lock(m_Lock);
                m_Text.append(buffer, static_cast<size_t>(count));
                m_Changed.notify_all();
            }
        }
    }
    // Whole documents only (two quick writes may arrive in one read).
    std::vector<std::string> Parsed()
    {
        std::vector<std::string> out;
        size_t at = 0;
        while (true) {
            size_t end = m_Text.find("</serviceStatus>\n", at);
            if (end == std::string::npos) {
                break;
            }
            std::string document = m_Text.substr(at, end - at);
            auto field = [&](const std::string& name) {
                size_t from = document.find("<" + name + ">");
                size_t to = document.find("</" + name + ">");
                return from == std::string::npos || to == std::string::npos
                           ? std::string("?")
                           : document.substr(from + name.size() + 2, to - from - name.size() - 2);
            };
            out.push_back(field("code") + " " + field("text"));
            at = end + 17;
        }
        return out;
    }

    int m_Fd = -1;
    std::thread m_Thread;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::string m_Text;
    std::atomic<bool> m_Stop{false};
};

// An ordinary user's service in the foreground: "startup", then "unconfigured" (which its terminal
// is told); SIGTERM makes it write "shutdown" and "stopped", remove the status file and exit with
// status 0.
TEST(ServiceProgramTest, ServiceOfAnOrdinaryUserReportsItsStatusAndStopsOnSigterm)
{
    TempDir home;
    std::string data = home.Path() + "/.corvane";
    ASSERT_EQ(0, mkdir(data.c_str(), 0700));
    ASSERT_EQ(0, chown(home.Path().c_str(), kNobody, kNobody));
    ASSERT_EQ(0, chown(data.c_str(), kNobody, kNobody));
    std::string status = data + "/" + kStatusName;
    ASSERT_EQ(0, mkfifo(status.c_str(), 0600));
    ASSERT_EQ(0, chown(status.c_str(), kNobody, kNobody));
    StatusRecorder recorder(status);

    auto child = StartProgram(home.Path(), {"--service", "-f", "--servicePort=9"}, {"HOME=" + home.Path()}, true);
    std::vector<std::string> first = recorder.WaitFor(2);
    ASSERT_EQ((std::vector<std::string>{"1 startup", "3 unconfigured"}), first) << child->ReportText();

    ASSERT_EQ(0, kill(child->Pid(), SIGTERM));
    EXPECT_EQ((std::vector<std::string>{"1 startup", "3 unconfigured", "1 shutdown", "1 stopped"}),
              recorder.WaitFor(4));
    std::string said = child->ReadAll();
    EXPECT_EQ("exited 0", DescribeStatus(child->Wait())) << said;
    // Started by hand, it said on its terminal why it does nothing yet.
    EXPECT_NE(std::string::npos, said.find("Corvane has not been configured (there is no " + data +
                                           "/corvaneserver-settings.xml): the service waits to be set up with the "
                                           "monitor's setup wizard.\n"))
        << said;
    recorder.Finish();
    EXPECT_NE(0, access(status.c_str(), F_OK));
    // The settings lock stays beside the (missing) settings file, for the next instance.
    EXPECT_EQ(0, access((data + "/corvaneserver-settings.xml.lock").c_str(), F_OK));
}

// A second service on the same settings ends at once with status 1, saying which settings the
// first one holds, and leaves the first one's status file; a
// standalone instance on them shows its error box and ends with status 1; the first one still
// stops cleanly.
TEST(ServiceProgramTest, SecondServiceAndStandaloneInstanceKeepOffTheRunningOnesSettings)
{
    TempDir folder;
    std::string data = folder.Path() + "/data/";
    ASSERT_EQ(0, mkdir(data.c_str(), 0700));
    std::vector<std::string> environment = {"HOME=" + folder.Path(), "CORVANE_TEST_SYSTEM_DATA=" + data,
                                            "CORVANE_TEST_MONITOR=1"};
    auto first = StartProgram(folder.Path(), {"--service", "-f", "--servicePort=9"}, environment, false);
    ASSERT_TRUE(WaitForStatusText(data, "unconfigured")) << first->ReportText();
    std::string before = testutil::ReadFile(data + kStatusName);

    // It did nothing, so a script that started it must not take it for a running service.
    auto second = StartProgram(folder.Path(), {"--service", "-f", "--servicePort=9"}, environment, false);
    std::string said = second->ReadAll();
    EXPECT_EQ("exited 1", DescribeStatus(second->Wait()));
    EXPECT_NE(std::string::npos, said.find("Another service instance is already running.\n")) << said;
    EXPECT_NE(std::string::npos, said.find(data + "corvaneserver-settings.xml")) << said;
    EXPECT_EQ(before, testutil::ReadFile(data + kStatusName));

    auto standalone = StartProgram(folder.Path(), {"--standalone", "--servicePort=9"}, environment, false);
    EXPECT_NE(std::string::npos,
              standalone->ReadAll().find("ERROR BOX: Background Service Error: Corvane is running in standalone mode"))
        << standalone->ReportText();
    EXPECT_EQ("exited 1", DescribeStatus(standalone->Wait()));
    EXPECT_EQ(before, testutil::ReadFile(data + kStatusName));

    ASSERT_EQ(0, kill(first->Pid(), SIGTERM));
    EXPECT_EQ("exited 0", DescribeStatus(first->Wait()));
    EXPECT_NE(0, access((data + kStatusName).c_str(), F_OK));
}

// A standalone instance (service thread and monitor loop) ends with status 0 on SIGTERM and on
// SIGINT, with its status file (in the working folder) gone.
TEST(ServiceProgramTest, StandaloneInstanceExitsZeroOnSigtermAndSigint)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempDir folder;
        std::string data = folder.Path() + "/data/";
        ASSERT_EQ(0, mkdir(data.c_str(), 0700));
        auto child = StartProgram(
            folder.Path(), {"--standalone", "--servicePort=9"},
            {"HOME=" + folder.Path(), "CORVANE_TEST_SYSTEM_DATA=" + data, "CORVANE_TEST_MONITOR=1"}, false);
        ASSERT_TRUE(WaitForStatusText(folder.Path(), "unconfigured")) << child->ReportText();
        ASSERT_EQ(0, kill(child->Pid(), signal));
        EXPECT_EQ("exited 0", DescribeStatus(child->Wait())) << child->ReadAll();
        EXPECT_NE(0, access((folder.Path() + "/" + kStatusName).c_str(), F_OK));
    }
}

// "--help", "-h" and "--version" answer on standard output and end with status 0 before anything
// else: without a display (the monitor is never entered), among other switches, and without a
// file written anywhere (no settings, no status, no folder in the home or working folder).
TEST(ServiceProgramTest, HelpAndVersionNeedNoDisplayAndWriteNothing)
{
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {{"--help"},
         {"Usage: ", "--service", "--standalone", "--servicePort=<n>", "\n  -f ", "foreground",
          "\n  -d ", "debug log", "\n  -d0 ", "--startbackup <name>", "--version"}},
        {{"--standalone", "-h"}, {"Usage: ", "\n  -f "}},
        {{"--version"}, {"Corvane 1.0.0"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.arguments.back());
        TempDir folder;
        Child child([&](int reportFd) {
            if (chdir(folder.Path().c_str()) != 0 || dup2(reportFd, 1) != 1 || dup2(reportFd, 2) != 2) {
                return 91;
            }
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            setenv("HOME", folder.Path().c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(CORVANE_PROGRAM_PATH));
            for (const std::string& argument : test.arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            execv(CORVANE_PROGRAM_PATH, argv.data());
            return 92;
        });
        std::string said = child.ReadAll();
        EXPECT_EQ("exited 0", DescribeStatus(child.Wait())) << said;
        for (const std::string& part : test.said) {
            EXPECT_NE(std::string::npos, said.find(part)) << part << " in:\n" << said;
        }
        EXPECT_EQ(std::string::npos, said.find("Gtk")) << said;
        std::vector<std::string> left;
        if (DIR* listing = opendir(folder.Path().c_str())) {
            while (struct dirent* entry = readdir(listing)) {
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                    left.push_back(entry->d_name);
                }
            }
            closedir(listing);
        }
        EXPECT_EQ(std::vector<std::string>{}, left);
    }
}

// The self-check run: with "-d" its lines reach the debug log (the start line, both test lines,
// nine path lines in order and both success lines); without, it leaves no log; both end with 0.
TEST(ServiceProgramTest, SelfCheckRunWritesItsLinesToTheDebugLogOnlyWhenVerbose)
{
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--test -d" : "--test");
        TempDir home;
        ASSERT_EQ(0, chown(home.Path().c_str(), kNobody, kNobody));
        std::vector<std::string> arguments = {"--test"};
        if (verbose) {
            arguments.push_back("-d");
        }
        auto child = StartProgram(home.Path(), arguments, {"HOME=" + home.Path()}, true);
        EXPECT_EQ("exited 0", DescribeStatus(child->Wait())) << child->ReadAll();
        const std::string log = home.Path() + "/.corvane/corvaneservermonitor.log";
        if (!verbose) {
            EXPECT_NE(0, access(log.c_str(), F_OK));
            continue;
        }
        const std::string text = testutil::ReadFile(log);
        const char* const expected[] = {
            "[RunTestSuite] Starting Test Suite",
            "[RunTestSuite] TEST: RunVolumeEnumerationTest ...",
            "RunVolumeEnumerationTest - Success",
            "[RunTestSuite] TEST: RunPathChecker ...",
            "[RunPathChecker] Volume[0]: /Users/corvane -- Parent Volume is ",
            "[RunPathChecker] Volume[1]: /Volumes/Ragnarok -- Parent Volume is ",
            "[RunPathChecker] Volume[2]: /Users/NoName -- Parent Volume is ",
            "[RunPathChecker] Volume[3]: /Volumes/test/BRONZESTICK -- Parent Volume is ",
            "[RunPathChecker] Volume[4]: /Volumes/test/BRONZESTICK/SyncTest -- Parent Volume is ",
            "[RunPathChecker] Volume[5]: / -- Parent Volume is ",
            "[RunPathChecker] Volume[6]: /Users -- Parent Volume is ",
            "[RunPathChecker] Volume[7]: /tmp -- Parent Volume is ",
            "[RunPathChecker] Volume[8]: /DirX -- Parent Volume is ",
            "RunPathChecker - Success",
        };
        size_t at = 0;
        for (const char* line : expected) {
            size_t found = text.find(line, at);
            ASSERT_NE(std::string::npos, found) << line << "\n" << text;
            at = found + strlen(line);
        }
        EXPECT_EQ(std::string::npos, text.find("Volume[9]"));
    }
}

}  // namespace
