// Desktop notices: the enabled switch in front of the display routine, and the display routine
// against a real notification daemon on a private session bus (a virtual X display for it, all
// in a temporary folder), which must receive an enabled notice with its title, text and category
// and never a disabled one; without a bus or a daemon a notice is dropped and nothing fails.
//
// libnotify and GLib keep process-wide state (the bus connection, the daemon's proxy), so every
// notice is sent from a forked child that sets up its own session environment first; the test
// process itself never touches them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FoundationTestUtil.h"
#include "ThreadTestUtil.h"
#include "VelmorGrowl.h"

extern char** environ;

namespace {

// Records what reaches the display routine.
class RecordingGrowl : public VelmorGrowl {
public:
    void OnNotify(CStr title, CStr text, CStr category, int priority) override
    {
        shown.push_back(std::string(title) + "|" + std::string(text) + "|" + std::string(category) + "|" +
                        std::to_string(priority));
    }
    std::vector<std::string> shown;
};

TEST(VelmorGrowlTest, NotifyPassesEnabledNoticesToTheDisplayRoutineOnly)
{
    RecordingGrowl growl;
    EXPECT_TRUE(growl.IsEnabled());
    growl.Notify("Backup started", "Documents", "transfer", 1);
    growl.Enable(false);
    growl.Notify("Hidden", "not shown", "transfer", 1);
    growl.Enable(true);
    growl.Notify("Backup completed", "Documents", "transfer.complete", 2);
    EXPECT_EQ((std::vector<std::string>{"Backup started|Documents|transfer|1",
                                        "Backup completed|Documents|transfer.complete|2"}),
              growl.shown);
}

bool Installed(const char* program)
{
    return access(program, X_OK) == 0;
}

// Output of a shell command (bounded by the tools themselves: dbus-send waits at most 25 s).
std::string Capture(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

// Starts a program with extra environment entries; with reportFd the child gets the write end of
// a pipe as descriptor 3, and the first line written there is returned in *report.
pid_t Spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment,
            std::string* report)
{
    int ends[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devNull, 0);
    posix_spawn_file_actions_adddup2(&actions, devNull, 1);
    posix_spawn_file_actions_adddup2(&actions, devNull, 2);
    if (report != nullptr) {
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.push_back(*entry);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, arguments[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(devNull);
    if (report != nullptr) {
        close(ends[1]);
        std::string line;
        pollfd waiting = {ends[0], POLLIN, 0};
        char c;
        while (pid > 0 && poll(&waiting, 1, threadtest::kBoundMs) > 0 && read(ends[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(ends[0]);
        *report = line;
    }
    return pid;
}

void Stop(pid_t& pid)
{
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    int status = 0;
    if (!threadtest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    pid = -1;
}

// A session bus of its own in a folder, without activatable services.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& folder)
    {
        std::string config = folder + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << folder << "/bus</listen><auth>EXTERNAL</auth>"
                              << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        pid = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=3"}, {}, &address);
        if (address.find("unix:") != 0) {
            Stop(pid);
        }
    }
    ~PrivateBus() { Stop(pid); }
    bool Running() const { return pid > 0; }

    // A method call on the bus; the reply as dbus-send prints it.
    std::string Call(const std::string& destination, const std::string& method, const std::string& arguments = "")
    {
        return Capture(
            "/usr/bin/dbus-send --bus='" + address + "' --print-reply --dest=" + destination + " " +
            (destination == "org.freedesktop.DBus" ? "/org/freedesktop/DBus " : "/org/freedesktop/Notifications ") +
            method + " " + arguments + " 2>&1");
    }

    std::string address;
    pid_t pid = -1;
};

// Runs body in a forked child with the given session environment; true when the child ended
// normally with status 0.
bool InChild(const std::string& busAddress, const std::string& runtimeFolder, const std::function<void()>& body)
{
    pid_t child = fork();
    if (child == 0) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
        if (busAddress.empty()) {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        } else {
            setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
        }
        body();
        _exit(0);
    }
    int status = -1;
    if (child < 0 || !threadtest::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A notification daemon on a virtual display and a private bus.
class NotificationDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Installed("/usr/bin/dunst") || !Installed("/usr/bin/Xvfb") || !Installed("/usr/bin/dbus-daemon") ||
            !Installed("/usr/bin/dbus-send")) {
            GTEST_SKIP() << "needs dunst, Xvfb and dbus (scripts/install-deps)";
        }
        std::string display;
        xvfb =
            Spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, {}, &display);
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        bus.reset(new PrivateBus(folder.Path()));
        ASSERT_TRUE(bus->Running()) << "dbus-daemon did not start";
        std::ofstream(folder / "dunstrc") << "[global]\n";
        daemon = Spawn({"/usr/bin/dunst", "-conf", folder / "dunstrc"},
                       {"DISPLAY=:" + display, "DBUS_SESSION_BUS_ADDRESS=" + bus->address, "HOME=" + folder.Path()},
                       nullptr);
        ASSERT_TRUE(threadtest::WaitUntil([&] {
            return bus->Call("org.freedesktop.DBus", "org.freedesktop.DBus.NameHasOwner",
                             "string:org.freedesktop.Notifications")
                       .find("boolean true") != std::string::npos;
        })) << "the notification daemon did not take its bus name";
    }
    void TearDown() override
    {
        Stop(daemon);
        bus.reset();
        Stop(xvfb);
    }

    // Every notice the daemon has received: it closes the ones on screen, which moves them to
    // its history, and lists the history.
    std::string Received(const std::string& expected)
    {
        std::string history;
        threadtest::WaitUntil([&] {
            bus->Call("org.freedesktop.Notifications", "org.dunstproject.cmd0.NotificationCloseAll");
            history = bus->Call("org.freedesktop.Notifications", "org.dunstproject.cmd0.NotificationListHistory");
            return history.find(expected) != std::string::npos;
        });
        return history;
    }

    testutil::TempDir folder;
    std::unique_ptr<PrivateBus> bus;
    pid_t xvfb = -1;
    pid_t daemon = -1;
};

TEST_F(NotificationDaemonTest, AnEnabledNoticeIsShownAndADisabledOneIsNot)
{
    ASSERT_TRUE(InChild(bus->address, folder.Path(), [] {
        VelmorGrowl* growl = VelmorGrowl::Instance();
        growl->Enable(false);
        growl->Notify("Corvane notice while disabled", "never shown", "transfer", 0);
        growl->Enable(true);
        growl->Notify("Corvane backup completed", "Documents are backed up", "transfer.complete", 0);
    }));
    std::string history = Received("Corvane backup completed");
    EXPECT_NE(std::string::npos, history.find("\"Corvane backup completed\"")) << history;
    EXPECT_NE(std::string::npos, history.find("\"Documents are backed up\"")) << history;
    EXPECT_NE(std::string::npos, history.find("\"transfer.complete\"")) << history;
    EXPECT_NE(std::string::npos, history.find("\"Corvane\"")) << history;  // the application name
    EXPECT_EQ(std::string::npos, history.find("while disabled")) << history;
}

TEST(VelmorGrowlWithoutDaemonTest, ANoticeIsDroppedAndNothingFails)
{
    testutil::TempDir folder;
    // No bus at all, a bus address where nothing listens, and a bus without a notification daemon.
    EXPECT_TRUE(InChild("", folder.Path(), [] {
        VelmorGrowl::Instance()->Notify("Corvane", "no bus", "transfer", 0);
        VelmorGrowl::Instance()->Notify("Corvane", "no bus again", "transfer", 0);
    }));
    EXPECT_TRUE(InChild("unix:path=" + folder / "nobody-listens", folder.Path(),
                        [] { VelmorGrowl::Instance()->Notify("Corvane", "nobody listens", "transfer", 0); }));
    if (Installed("/usr/bin/dbus-daemon")) {
        PrivateBus bus(folder.Path());
        ASSERT_TRUE(bus.Running());
        EXPECT_TRUE(InChild(bus.address, folder.Path(),
                            [] { VelmorGrowl::Instance()->Notify("Corvane", "no daemon", "transfer", 0); }));
    }
}

}  // namespace
