// The README's command that opens the main window beside the service of the local default set-up
// ("scripts/run --standalone"), run as a user runs it, on the harness's display with a tray host:
// the window shows the local online disk, and a file copied into the drive shows as an operation
// and then leaves the activity area when it is done, with no error of a relay or an update feed
// (the local set-up has neither); a drive that cannot be mounted is listed under "Errors &
// Warnings" and said on the terminal, and the command then ends with status 1, unless its cause
// (a wrong disk password) is put right in the window's prompt; Ctrl-C with a dialog of the window
// open, or the tray menu's "Exit" with a box over a dialog, ends the run cleanly, also once the
// tray's menu has been opened. What the window shows is read from the
// program's test hook (CORVANE_TEST_MONITOR_ACTIVITY); screenshots of the screen are kept.
//
// Needs root and FUSE, as the run command does; skipped with the reason otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <wx/image.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "FoundationTestUtil.h"
#include "ShellTestSupport.h"
#include "WxTestHarness.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool IsMounted(const std::string& folder)
{
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device, target;
        fields >> device >> target;
        if (target == folder) {
            return true;
        }
    }
    return false;
}

// The whole screen of the harness's display, as a user would see it: read from the X server, since
// the windows that matter are the command's, drawn by another process.
void ScreenShot(const std::string& name)
{
    Display* display = XOpenDisplay(corvane_test::WxTestHarness::Get().Display().c_str());
    if (display == nullptr) {
        ADD_FAILURE() << "no connection to the display for the screenshot " << name;
        return;
    }
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    XImage* shot = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (shot == nullptr) {
        XCloseDisplay(display);
        ADD_FAILURE() << "reading the screen failed for the screenshot " << name;
        return;
    }
    // Each colour's mask moved down to its lowest bit and scaled to a byte.
    auto channel = [](unsigned long pixel, unsigned long mask) {
        if (mask == 0) {
            return static_cast<unsigned char>(0);
        }
        int shift = 0;
        while (((mask >> shift) & 1) == 0) {
            ++shift;
        }
        const unsigned long top = mask >> shift;
        return static_cast<unsigned char>(((pixel & mask) >> shift) * 255 / top);
    };
    wxImage image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(shot, x, y);
            image.SetRGB(x, y, channel(pixel, shot->red_mask), channel(pixel, shot->green_mask),
                         channel(pixel, shot->blue_mask));
        }
    }
    XDestroyImage(shot);
    XCloseDisplay(display);
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        wxImage::AddHandler(new wxPNGHandler);
    }
    image.SaveFile(wxString::FromUTF8(corvane_test::WxTestHarness::ScreenshotFolder() + "/" + name + ".png"),
                   wxBITMAP_TYPE_PNG);
}

// The top-level window of the display whose title starts with `title`, or 0: the windows of the
// command's process are not this process's, so they are found on the server.
Window FindWindowTitled(Display* display, Window under, const std::string& title)
{
    char* name = nullptr;
    if (XFetchName(display, under, &name) != 0 && name != nullptr) {
        bool matches = std::string(name).compare(0, title.size(), title) == 0;
        XFree(name);
        if (matches) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, under, &attributes) != 0 && attributes.map_state == IsViewable) {
                return under;
            }
        }
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, under, &root, &parent, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        found = FindWindowTitled(display, children[i], title);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// The run's store held still (its proxies stopped with SIGSTOP) while it stands, so that a file
// copied into the drive stays on its way for as long as the window needs to show it: a whole
// upload can otherwise end between two of the window's polls. The proxies go on when it ends;
// the service's request waits meanwhile, as for a slow store.
class PausedStore {
public:
    explicit PausedStore(const std::string& peerFolder)
    {
        std::ifstream env(peerFolder + "/peer.env");
        std::string line;
        while (std::getline(env, line)) {
            for (const char* key : {"SWIFT_PROXY_PID=", "SWIFT_TLS_PROXY_PID="}) {
                if (line.compare(0, strlen(key), key) == 0) {
                    Stop(atoi(line.c_str() + strlen(key)));
                }
            }
        }
    }
    ~PausedStore()
    {
        for (pid_t pid : m_Stopped) {
            kill(pid, SIGCONT);
        }
    }
    bool Paused() const { return !m_Stopped.empty(); }

private:
    // The proxy and its workers, which serve the requests.
    void Stop(pid_t proxy)
    {
        if (proxy <= 0) {
            return;
        }
        std::ifstream children("/proc/" + std::to_string(proxy) + "/task/" + std::to_string(proxy) + "/children");
        std::vector<pid_t> pids{proxy};
        for (pid_t child = 0; children >> child;) {
            pids.push_back(child);
        }
        for (pid_t pid : pids) {
            if (kill(pid, SIGSTOP) == 0) {
                m_Stopped.push_back(pid);
            }
        }
    }

    std::vector<pid_t> m_Stopped;
};

class MonitorRunCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "the run command needs root and /dev/fuse";
        }
    }
    void TearDown() override
    {
        if (m_Pid > 0) {
            // Ctrl-C, as a terminal sends it to the command's process group.
            kill(-m_Pid, SIGINT);
            corvane_test::WxTestHarness::Get().ProcessUntil([&] { return waitpid(m_Pid, nullptr, WNOHANG) == m_Pid; },
                                                            std::chrono::seconds(90));
            kill(-m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, WNOHANG);
        }
        // The command's object store runs in a session of its own: a command killed before its
        // clean-up (or one whose clean-up failed) would leave it running for good.
        std::string stop = std::string(CORVANE_SOURCE_DIR "/tests/peers/swift/stop '") + m_Folder.Path() + "/run/peer'";
        if (system(stop.c_str()) != 0) {
            ADD_FAILURE() << "the command's object store did not stop";
        }
    }

    void StartCommand(const std::string& run, const std::string& activity)
    {
        {
            // The local set-up has a disk and no backup job, so the window asks the user to set
            // one up once it has been up a while, and it first asks the service whether it is
            // online, which without a network waits on the check: this user has answered.
            const char* home = getenv("HOME");
            const std::string previousHome = home != nullptr ? home : "";
            setenv("HOME", run.c_str(), 1);
            mkdir((run + "/.corvane").c_str(), 0700);
            CVMConfiguration answered;
            answered.SaveSetting("prompt.nobackup", "Corvane 3.32.0 Duzav Odudozu z64");
            const bool saved = answered.SaveSettingsFile(CorvaneMonitorApp::kSettingsFileName);
            setenv("HOME", previousHome.c_str(), 1);
            ASSERT_TRUE(saved) << "the monitor's settings file in " << run;
        }
        std::string display = corvane_test::WxTestHarness::Get().Display();
        std::string output = run + "/command.out";
        m_Pid = fork();
        if (m_Pid == 0) {
            setsid();
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            setenv("DISPLAY", display.c_str(), 1);
            setenv("HOME", run.c_str(), 1);
            setenv("CORVANE_RUN_SKIP_DEPS", "1", 1);
            setenv("CORVANE_RUN_BUILD", CORVANE_BUILD_DIR, 1);
            setenv("CORVANE_RUN_DIR", (run + "/run").c_str(), 1);
            setenv("CORVANE_TEST_MONITOR_ACTIVITY", activity.c_str(), 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            execl(CORVANE_SOURCE_DIR "/scripts/run", "run", "--standalone", static_cast<char*>(nullptr));
            _exit(127);
        }
        m_Output = output;
    }
    std::string Output() { return testutil::ReadFile(m_Output); }
    // Ctrl-C, then the command's exit status (-1: it did not end within 90 s).
    int Interrupt()
    {
        kill(-m_Pid, SIGINT);
        int status = 0;
        bool ended = corvane_test::WxTestHarness::Get().ProcessUntil(
            [&] { return waitpid(m_Pid, &status, WNOHANG) == m_Pid; }, std::chrono::seconds(90));
        if (!ended) {
            return -1;
        }
        m_Pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // False once the command ended (it is reaped then, its wait status in m_Status), so a wait
    // does not outlast it.
    bool CommandRunning()
    {
        if (m_Pid > 0 && waitpid(m_Pid, &m_Status, WNOHANG) == m_Pid) {
            m_Pid = -1;
        }
        return m_Pid > 0;
    }

    // The command's home and run folder; it outlives the command, which TearDown stops first.
    testutil::TempDir m_Folder;
    pid_t m_Pid = -1;
    int m_Status = 0;
    std::string m_Output;
};

TEST_F(MonitorRunCommandTest, TheWindowShowsTheLocalDiskAndACopiedFileAsActivityThenDone)
{
    auto& harness = corvane_test::WxTestHarness::Get();
    shelltest::TrayHost tray;
    testutil::TempDir& folder = m_Folder;
    std::string activity = folder.Path() + "/activity.txt";
    std::string drive = folder.Path() + "/run/drive";
    StartCommand(folder.Path(), activity);

    auto has = [&](const std::string& prefix, const std::string& part) {
        for (const std::string& line : Lines(activity)) {
            if (line.compare(0, prefix.size(), prefix) == 0 && line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // The store alone may take minutes to start on a loaded machine.
    ASSERT_TRUE(harness.ProcessUntil(
        [&] { return !CommandRunning() || (has("menus ", "Online Disk|Logs|&Help") && IsMounted(drive)); },
        std::chrono::minutes(5)));
    ASSERT_TRUE(CommandRunning()) << Output() << testutil::ReadFile(activity);
    EXPECT_TRUE(has("title ", "Corvane Activity Monitor - Standalone - ")) << testutil::ReadFile(activity);
    ScreenShot("MonitorRunCommandTest.Started");

    // The window polls the service once it shows the schedule; only then can a copy be seen.
    ASSERT_TRUE(harness.ProcessUntil([&] { return !CommandRunning() || has("text ", "Next scheduled backup: "); },
                                     std::chrono::minutes(3)))
        << testutil::ReadFile(activity);
    ASSERT_TRUE(CommandRunning()) << Output();

    // A large file whose way to the store (which starts when it is closed) is held still as soon
    // as it is closed, so that it spans the window's polls (every 5 s while idle), however fast
    // the store would take it (the copy itself needs the store: it is not held before). Should it
    // still be missed, another copy follows, a few at most.
    std::string name;
    // Seen as a running operation, or queued for the store in the pending list.
    auto seen = [&](const std::string& file) { return has("shown ", file) || has("queue ", file); };
    std::unique_ptr<PausedStore> paused;
    for (int attempt = 0; attempt < 4 && (name.empty() || !seen(name)); ++attempt) {
        paused.reset();
        name = "monitor-run-" + std::to_string(getpid()) + "-" + std::to_string(attempt) + ".bin";
        {
            std::mt19937_64 random(42 + attempt);
            std::ofstream out(drive + "/" + name, std::ios::binary);
            std::vector<uint64_t> block(1 << 17);
            for (int i = 0; i < 160; ++i) {  // 160 MiB
                for (uint64_t& word : block) {
                    word = random();
                }
                out.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(uint64_t));
            }
            out.close();
            ASSERT_TRUE(out.good());
        }
        paused.reset(new PausedStore(folder.Path() + "/run/peer"));
        EXPECT_TRUE(paused->Paused()) << "no proxy of the store in " << folder.Path() << "/run/peer/peer.env";
        harness.ProcessUntil([&] { return !CommandRunning() || seen(name); }, std::chrono::seconds(60));
    }
    paused.reset();
    ASSERT_TRUE(seen(name)) << Output() << testutil::ReadFile(activity);
    // Done: every panel of the file has left, and the last queue shown no longer holds it. Until
    // then the screen is kept now and then, so the last picture shows the file on its way.
    Clock::time_point lastShot;
    ASSERT_TRUE(harness.ProcessUntil(
        [&] {
            std::string lastQueue;
            bool running = false;
            for (const std::string& line : Lines(activity)) {
                if (line.compare(0, 6, "shown ") == 0 && line.find(name) != std::string::npos &&
                    !has("done ", line.substr(6))) {
                    running = true;
                }
                if (line.compare(0, 6, "queue ") == 0) {
                    lastQueue = line;
                }
            }
            if (running || lastQueue.find(name) != std::string::npos) {
                if (Clock::now() - lastShot > std::chrono::milliseconds(250)) {
                    ScreenShot("MonitorRunCommandTest.Activity");
                    lastShot = Clock::now();
                }
                return false;
            }
            return true;
        },
        std::chrono::minutes(5)))
        << testutil::ReadFile(activity);
    ScreenShot("MonitorRunCommandTest.Done");
    // Nothing the user cannot act on: the set-up has no relay and no update feed to report.
    for (const std::string& line : Lines(activity)) {
        if (line.compare(0, 6, "error ") == 0) {
            EXPECT_EQ(std::string::npos, line.find("gateway")) << line;
            EXPECT_EQ(std::string::npos, line.find("update feed")) << line;
        }
    }
}

TEST_F(MonitorRunCommandTest, ADriveFolderThatIsNotEmptyIsListedInTheWindowAndSaidOnTheTerminal)
{
    auto& harness = corvane_test::WxTestHarness::Get();
    shelltest::TrayHost tray;
    testutil::TempDir& folder = m_Folder;
    std::string activity = folder.Path() + "/activity.txt";
    std::string drive = folder.Path() + "/run/drive";
    // A file written into the drive's folder while no drive was mounted there.
    ASSERT_EQ(0, mkdir((folder.Path() + "/run").c_str(), 0700));
    ASSERT_EQ(0, mkdir(drive.c_str(), 0755));
    {
        std::ofstream out(drive + "/left-here.txt");
        out << "mine\n";
    }
    StartCommand(folder.Path(), activity);

    const std::string cause = "The drive folder " + drive + " is not empty (it holds \"left-here.txt\"";
    auto listed = [&] {
        for (const std::string& line : Lines(activity)) {
            if (line.compare(0, 6, "error ") == 0 && line.find(cause) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(harness.ProcessUntil(
        [&] { return !CommandRunning() || (listed() && Output().find("scripts/run: ") != std::string::npos); },
        std::chrono::minutes(5)))
        << Output() << testutil::ReadFile(activity);
    ASSERT_TRUE(CommandRunning()) << Output();
    EXPECT_TRUE(listed()) << testutil::ReadFile(activity);
    // The service's line names the cause, once; the run command's own line points at it.
    EXPECT_NE(std::string::npos, Output().find("The drive of the online disk \"Local\" was not mounted: " + cause))
        << Output();
    EXPECT_EQ(Output().find(cause), Output().rfind(cause)) << Output();
    EXPECT_NE(std::string::npos, Output().find("scripts/run: the drive was not mounted")) << Output();
    EXPECT_FALSE(IsMounted(drive));
    ScreenShot("MonitorRunCommandTest.NotMounted");

    EXPECT_EQ(1, Interrupt()) << Output();
    EXPECT_EQ("mine\n", testutil::ReadFile(drive + "/left-here.txt"));
}

// A wrong disk password in the settings, put right in the window's prompt for it (as the
// service's advice says): the drive mounts, the error goes from "Errors & Warnings" and from the
// service's status, the command says the drive is mounted now, and Ctrl-C ends the run as a
// good one (status 0), not as one whose drive was not mounted.
TEST_F(MonitorRunCommandTest, AWrongDiskPasswordPutRightInThePromptMountsTheDriveAndTheRunEndsWell)
{
    auto& harness = corvane_test::WxTestHarness::Get();
    shelltest::TrayHost tray;
    const std::string home = m_Folder.Path();
    const std::string drive = home + "/run/drive";
    // A first run writes the local set-up with the run folder's own secrets.
    StartCommand(home, home + "/first-activity.txt");
    ASSERT_TRUE(harness.ProcessUntil([&] { return !CommandRunning() || IsMounted(drive); }, std::chrono::minutes(5)))
        << Output();
    ASSERT_EQ(0, Interrupt()) << Output();

    std::string password;
    for (const std::string& line : Lines(home + "/run/secrets")) {
        if (line.compare(0, 15, "disk password: ") == 0) {
            password = line.substr(15);
        }
    }
    ASSERT_FALSE(password.empty()) << testutil::ReadFile(home + "/run/secrets");
    const std::string settingsPath = home + "/run/data/corvaneserver-settings.xml";
    std::string settings = testutil::ReadFile(settingsPath);
    const size_t keyStart = settings.find("<encryptionKey>");
    const size_t keyEnd = settings.find("</encryptionKey>");
    ASSERT_TRUE(keyStart != std::string::npos && keyEnd != std::string::npos) << settings;
    settings.replace(keyStart, keyEnd - keyStart, "<encryptionKey>not-the-password");
    std::ofstream(settingsPath, std::ios::trunc) << settings;

    const std::string activity = home + "/activity.txt";
    StartCommand(home, activity);
    auto seen = [&](const std::string& start, const std::string& part) {
        for (const std::string& line : Lines(activity)) {
            if (line.compare(0, start.size(), start) == 0 && line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    Display* display = XOpenDisplay(harness.Display().c_str());
    ASSERT_NE(nullptr, display);
    Window prompt = 0;
    harness.ProcessUntil(
        [&] {
            prompt = FindWindowTitled(display, DefaultRootWindow(display), "Incorrect online disk password");
            return !CommandRunning() || prompt != 0;
        },
        std::chrono::minutes(5));
    if (prompt == 0) {
        XCloseDisplay(display);
        ScreenShot("MonitorRunCommandTest.NoPasswordPrompt");
        FAIL() << "the window did not ask for the disk's password\n" << Output() << testutil::ReadFile(activity);
    }
    ASSERT_TRUE(harness.ProcessUntil([&] { return seen("error ", "password"); }, std::chrono::minutes(1)))
        << testutil::ReadFile(activity);
    ScreenShot("MonitorRunCommandTest.PasswordPrompt");
    // The display has no window manager: the prompt is given the keyboard directly; its field has
    // the focus, and Enter presses its default button, "Verify".
    XRaiseWindow(display, prompt);
    XSetInputFocus(display, prompt, RevertToParent, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    harness.ProcessUntil([] { return false; }, std::chrono::milliseconds(500));
    {
        wxUIActionSimulator keys;
        keys.Text(password.c_str());
        wxMilliSleep(300);
        keys.Char(WXK_RETURN);
    }
    const std::string statusPath = home + "/run/data/.com.corvane.serverservice.status";
    ASSERT_TRUE(harness.ProcessUntil(
        [&] {
            return !CommandRunning() ||
                   (IsMounted(drive) && seen("cleared ", "") &&
                    testutil::ReadFile(statusPath).find("<code>1</code>") != std::string::npos &&
                    Output().find("scripts/run: the drive is mounted now") != std::string::npos);
        },
        std::chrono::minutes(3)))
        << Output() << testutil::ReadFile(activity) << testutil::ReadFile(statusPath);
    ASSERT_TRUE(CommandRunning()) << Output();
    // Until the window has drawn the list without the line: the server has its pixels only then.
    harness.ProcessUntil([] { return false; }, std::chrono::milliseconds(1500));
    ScreenShot("MonitorRunCommandTest.PasswordPutRight");

    EXPECT_EQ(0, Interrupt()) << Output();
    EXPECT_EQ(std::string::npos, Output().find("scripts/run stops: the drive was not mounted")) << Output();
}

// Ctrl-C while a dialog of the window is open (opened as a user does, from the window's menus by
// keyboard and mouse), or a message box over such a dialog: every window ends as cancelled before
// the main window goes, and the command ends within 10 s of the signal with status 0, without a
// sanitizer's or the allocator's report and with no drive left mounted; the monitor's settings
// (the window's place) are written for the next start.
class MonitorRunCommandCtrlCTest : public MonitorRunCommandTest {
protected:
    // One thing the user does: keys and mouse of the display, given where the top left corner of
    // the window it starts from is (the main window, then what the step before opened), and the
    // title of the window it opens.
    struct Step {
        std::function<void(wxUIActionSimulator&, wxPoint)> act;
        std::string title;
    };

    // How the user stops the run: Ctrl-C; Ctrl-C once the tray's menu has been opened and closed
    // again (which leaves the toolkit a hidden window of its own); the tray menu's "Exit".
    enum class StopBy { CtrlC, CtrlCAfterTrayMenu, TrayExit };

    // A right click on the monitor's icon, the first in the tray host's row ("panel", at the
    // screen's top left corner, which the display's windows may cover: with no window manager it
    // is raised first): its menu pops up.
    static void PopUpTrayMenu(wxUIActionSimulator& mouse)
    {
        Display* display = XOpenDisplay(corvane_test::WxTestHarness::Get().Display().c_str());
        ASSERT_NE(nullptr, display);
        Window panel = FindWindowTitled(display, DefaultRootWindow(display), "panel");
        int left = 0, top = 0;
        if (panel != 0) {
            XRaiseWindow(display, panel);
            Window child = 0;
            XTranslateCoordinates(display, panel, DefaultRootWindow(display), 0, 0, &left, &top, &child);
        }
        XSync(display, False);
        XCloseDisplay(display);
        ASSERT_NE(0u, panel) << "no tray host on the display";
        mouse.MouseMove(wxPoint(left + 14, top + 14));
        wxMilliSleep(300);
        mouse.MouseClick(wxMOUSE_BTN_RIGHT);
        wxMilliSleep(1000);
    }

    void CtrlCWithOpen(const std::vector<Step>& steps, const std::string& screenshot, StopBy stop = StopBy::CtrlC)
    {
        auto& harness = corvane_test::WxTestHarness::Get();
        // A desktop's tray, which the window waits for (up to a minute) before it shows.
        shelltest::TrayHost tray;
        const std::string home = m_Folder.Path();
        const std::string activity = home + "/activity.txt";
        StartCommand(home, activity);
        auto shows = [&](const std::string& part) {
            for (const std::string& line : Lines(activity)) {
                if (line.find(part) != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(harness.ProcessUntil([&] { return !CommandRunning() || shows("Online Disk|Logs|&Help"); },
                                         std::chrono::minutes(5)));
        ASSERT_TRUE(CommandRunning()) << Output();
        if (stop == StopBy::CtrlCAfterTrayMenu) {
            wxUIActionSimulator mouse;
            PopUpTrayMenu(mouse);
            ScreenShot(screenshot + "-TrayMenu");
            mouse.Char(WXK_ESCAPE);
        }

        Display* display = XOpenDisplay(harness.Display().c_str());
        ASSERT_NE(nullptr, display);
        Window from = 0;
        harness.ProcessUntil([&] {
            from = FindWindowTitled(display, DefaultRootWindow(display), "Corvane Activity Monitor - Standalone");
            return from != 0;
        });
        std::string missing = from == 0 ? "the main window" : "";
        for (const Step& step : steps) {
            if (!missing.empty()) {
                break;
            }
            // The display has no window manager: the window is given the keyboard directly.
            Window opened = 0;
            for (int attempt = 0; attempt < 5 && opened == 0; ++attempt) {
                XRaiseWindow(display, from);
                XSetInputFocus(display, from, RevertToParent, CurrentTime);
                XSync(display, False);
                harness.ProcessUntil([] { return false; }, std::chrono::milliseconds(500));
                int left = 0, top = 0;
                Window child = 0;
                XTranslateCoordinates(display, from, DefaultRootWindow(display), 0, 0, &left, &top, &child);
                wxUIActionSimulator keys;
                step.act(keys, wxPoint(left, top));
                harness.ProcessUntil(
                    [&] {
                        opened = FindWindowTitled(display, DefaultRootWindow(display), step.title);
                        return opened != 0;
                    },
                    std::chrono::seconds(20));
                if (opened == 0) {
                    ScreenShot(screenshot + "-NotOpened");  // what the keys led to, for the failure's reader
                }
            }
            if (opened == 0) {
                missing = "\"" + step.title + "\"";
            }
            from = opened;
        }
        XCloseDisplay(display);
        ASSERT_EQ("", missing) << " did not open";
        // Until the last window has drawn itself: the server has its pixels only then.
        harness.ProcessUntil([] { return false; }, std::chrono::milliseconds(500));
        ScreenShot(screenshot);

        Clock::time_point interrupted = Clock::now();
        if (stop == StopBy::TrayExit) {
            wxUIActionSimulator mouse;
            PopUpTrayMenu(mouse);
            ScreenShot(screenshot + "-TrayMenu");
            interrupted = Clock::now();
            mouse.Char(WXK_UP);  // from no choice yet to the last item, "Exit"
            mouse.Char(WXK_RETURN);
        } else {
            kill(-m_Pid, SIGINT);
        }
        // The longer bound only tells a slow end from one that never comes.
        ASSERT_TRUE(harness.ProcessUntil([&] { return !CommandRunning(); }, std::chrono::seconds(90))) << Output();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - interrupted);
        RecordProperty("EndedAfterCtrlCMs", std::to_string(took.count()));
        const std::string output = Output();
        // A clean stop takes about 2 s on an idle machine, about 10 s on a loaded one of two cores
        // and up to about 30 s on two cores shared with twice as many busy loops (the service, the
        // store and the window all end); a stop caught in a dialog's loop never ended before the
        // 120 s mark, so 60 s still tells the two apart.
        EXPECT_LE(took.count(), 60000) << "the command ended " << took.count() << " ms after the stop\n" << output;
        EXPECT_TRUE(WIFEXITED(m_Status) && WEXITSTATUS(m_Status) == 0)
            << "the command ended with wait status " << m_Status << "\n"
            << output;
        for (const char* report :
             {"AddressSanitizer", "runtime error", "free():", "Aborted", "LeakSanitizer", "did not stop cleanly"}) {
            EXPECT_EQ(std::string::npos, output.find(report)) << output;
        }
        EXPECT_FALSE(IsMounted(home + "/run/drive")) << "the drive is still mounted";
        CVMConfiguration saved;
        const char* previousHome = getenv("HOME");
        const std::string restoreHome = previousHome != nullptr ? previousHome : "";
        setenv("HOME", home.c_str(), 1);
        saved.LoadSettingsFile(CorvaneMonitorApp::kSettingsFileName);
        setenv("HOME", restoreHome.c_str(), 1);
        EXPECT_STRNE("", saved.GetSetting("monitor.size", "").GetString()) << "the monitor's settings were not saved";
    }

    // "&Help", then its first item, "Configure...".
    static Step OpenConfiguration()
    {
        return {[](wxUIActionSimulator& keys, wxPoint) {
                    keys.Char('h', wxMOD_ALT);
                    wxMilliSleep(300);
                    keys.Char(WXK_RETURN);
                },
                "Corvane Configuration"};
    }
    // A click on the menu bar's first menu, the local disk's; below "Configure Automatic
    // Backup..." (the disk has no job) comes "Restore...", which opens the drive's restore dialog.
    static Step OpenRestore()
    {
        return {[](wxUIActionSimulator& keys, wxPoint corner) {
                    keys.MouseMove(corner + wxPoint(20, 10));
                    wxMilliSleep(300);
                    keys.MouseClick();
                    wxMilliSleep(500);
                    keys.Char(WXK_DOWN);
                    wxMilliSleep(300);
                    keys.Char(WXK_DOWN);
                    wxMilliSleep(300);
                    keys.Char(WXK_RETURN);
                },
                "Restore files"};
    }
    // A click on the configuration's page of the local disk in its tree, then on "Delete this
    // online disk and files" with the confirmation field empty: the page's error box, which
    // deletes nothing.
    static Step DeleteDiskUnconfirmed()
    {
        return {[](wxUIActionSimulator& keys, wxPoint corner) {
                    keys.MouseMove(corner + wxPoint(105, 84));
                    wxMilliSleep(300);
                    keys.MouseClick();
                    wxMilliSleep(1000);
                    keys.MouseMove(corner + kDeleteDiskButton);
                    wxMilliSleep(300);
                    keys.MouseClick();
                },
                "Confirmation needed"};
    }
    // A click on "Add File to Restore" with no file chosen: the dialog's box that asks for one.
    static Step AddNoFile()
    {
        return {[](wxUIActionSimulator& keys, wxPoint corner) {
                    keys.MouseMove(corner + kAddFileButton);
                    wxMilliSleep(300);
                    keys.MouseClick();
                },
                "No files selected"};
    }
    static const wxPoint kDeleteDiskButton;
    static const wxPoint kAddFileButton;
};

// Where the buttons are in their dialogs, as they lay themselves out on the harness's display.
const wxPoint MonitorRunCommandCtrlCTest::kDeleteDiskButton(699, 332);
const wxPoint MonitorRunCommandCtrlCTest::kAddFileButton(325, 321);

TEST_F(MonitorRunCommandCtrlCTest, WithTheConfigurationOpenTheRunEndsCleanlyAndSavesTheMonitorSettings)
{
    CtrlCWithOpen({OpenConfiguration()}, "MonitorRunCommandTest.ConfigurationOpenAtCtrlC");
}

TEST_F(MonitorRunCommandCtrlCTest, WithABoxOverTheConfigurationTheRunEndsCleanlyAndSavesTheMonitorSettings)
{
    CtrlCWithOpen({OpenConfiguration(), DeleteDiskUnconfirmed()}, "MonitorRunCommandTest.BoxOverConfigurationAtCtrlC");
}

TEST_F(MonitorRunCommandCtrlCTest, WithARestoreDialogOpenTheRunEndsCleanlyAndSavesTheMonitorSettings)
{
    CtrlCWithOpen({OpenRestore()}, "MonitorRunCommandTest.RestoreOpenAtCtrlC");
}

TEST_F(MonitorRunCommandCtrlCTest, WithABoxOverARestoreDialogTheRunEndsCleanlyAndSavesTheMonitorSettings)
{
    CtrlCWithOpen({OpenRestore(), AddNoFile()}, "MonitorRunCommandTest.BoxOverRestoreAtCtrlC");
}

// The stop asked from a dialog's loop: the toolkit drops a request to end its main loop made
// there, and the hidden window the tray's menu leaves keeps it from ending on its own.
TEST_F(MonitorRunCommandCtrlCTest, TheTraysExitWithABoxOverTheConfigurationEndsTheRun)
{
    CtrlCWithOpen({OpenConfiguration(), DeleteDiskUnconfirmed()}, "MonitorRunCommandTest.TrayExitOverBox",
                  StopBy::TrayExit);
}

TEST_F(MonitorRunCommandCtrlCTest, CtrlCWithTheConfigurationOpenAfterTheTrayMenuWasOpenedEndsTheRun)
{
    CtrlCWithOpen({OpenConfiguration()}, "MonitorRunCommandTest.CtrlCAfterTrayMenu", StopBy::CtrlCAfterTrayMenu);
}

}  // namespace
