// The window-test harness (WxTestHarness.h): the private Xvfb server, the toolkit's start and
// end, event processing, posted clicks, control texts and screenshots.
#include "WxTestHarness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/ctrlsub.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

// Last: Xlib's macros (None, Bool, Status...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#if !defined(CORVANE_SCREENSHOT_DIR)
#error "CORVANE_SCREENSHOT_DIR must be defined (link the corvane_wx_test_harness target)"
#endif

// LeakSanitizer reads the suppressions of the toolkit's own libraries (GTK, GLib, fontconfig,
// X11...) from the file beside this source when it checks for leaks at exit: what they keep for
// the life of the process is not a leak of the code under test.
extern "C" const char* __lsan_default_suppressions()
{
#if defined(CORVANE_WX_LSAN_SUPPRESSIONS)
    static std::string text;
    if (text.empty()) {
        std::ifstream in(CORVANE_WX_LSAN_SUPPRESSIONS);
        std::stringstream content;
        content << in.rdbuf();
        text = content.str();
    }
    return text.c_str();
#else
    return "";
#endif
}

// The used suppressions are expected in every window test: do not list them after each run.
extern "C" const char* __lsan_default_options()
{
    return "print_suppressions=0";
}

namespace corvane_test {

namespace {

WxTestHarness* g_Harness = nullptr;

class HarnessApp : public wxApp {
public:
    bool OnInit() override
    {
        // As the monitor's own start-up does: windows decode their embedded pictures with it.
        if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
            wxImage::AddHandler(new wxPNGHandler);
        }
        return true;
    }
};

// A failed wxWidgets assertion fails the running test rather than opening a message box that
// nobody would close.
void FailOnAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                  const wxString& message)
{
    ADD_FAILURE() << "wxWidgets assertion failed at " << file.ToStdString() << ":" << line << " in "
                  << function.ToStdString() << ": " << condition.ToStdString() << " " << message.ToStdString();
}

// Shuts the harness down after the last test, while the test binary is still whole.
class HarnessEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (g_Harness != nullptr) {
            g_Harness->Shutdown();
        }
    }
};
const ::testing::Environment* const g_Environment = ::testing::AddGlobalTestEnvironment(new HarnessEnvironment);

std::string Utf8(const wxString& text)
{
    return std::string(text.ToUTF8().data());
}

// The X connection the screenshots read the screen through, apart from the toolkit's own.
Display* g_CaptureDisplay = nullptr;

int MaskShift(unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

int ScaleToByte(unsigned long value, unsigned long mask)
{
    unsigned long maximum = mask >> MaskShift(mask);
    return maximum == 0 ? 0 : static_cast<int>(value * 255 / maximum);
}

// Ends its dialog (the first modal one it sees, until the driver found one) if that still runs
// modally when the limit passes. Deletes itself when it fires; the rest go at shutdown.
class ModalWatchdog;
std::set<ModalWatchdog*> g_Watchdogs;

class ModalWatchdog : public wxTimer {
public:
    ModalWatchdog() { g_Watchdogs.insert(this); }
    ~ModalWatchdog() override { g_Watchdogs.erase(this); }

    void Notify() override
    {
        wxDialog* dialog = target != nullptr ? target : WxTestHarness::CurrentModalDialog();
        bool stillOpen = false;
        for (wxWindow* window : wxTopLevelWindows) {
            stillOpen = stillOpen || window == dialog;
        }
        if (stillOpen && dialog->IsModal()) {
            dialog->EndModal(wxID_ABORT);
        }
        delete this;
    }

    wxDialog* target = nullptr;
};

// The screen's pixels in area (clipped to the screen), read through the capture connection.
wxImage CaptureScreenArea(wxRect area, const std::string& what)
{
    XSync(g_CaptureDisplay, False);
    int screenWidth = DisplayWidth(g_CaptureDisplay, DefaultScreen(g_CaptureDisplay));
    int screenHeight = DisplayHeight(g_CaptureDisplay, DefaultScreen(g_CaptureDisplay));
    area.Intersect(wxRect(0, 0, screenWidth, screenHeight));
    if (area.IsEmpty()) {
        throw std::runtime_error("window " + what + " is not on the screen");
    }
    XImage* shot = XGetImage(g_CaptureDisplay, DefaultRootWindow(g_CaptureDisplay), area.x, area.y,
                             static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (shot == nullptr) {
        throw std::runtime_error("reading the screen failed for " + what);
    }
    wxImage image(area.width, area.height);
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            unsigned long pixel = XGetPixel(shot, x, y);
            image.SetRGB(x, y, ScaleToByte((pixel & shot->red_mask) >> MaskShift(shot->red_mask), shot->red_mask),
                         ScaleToByte((pixel & shot->green_mask) >> MaskShift(shot->green_mask), shot->green_mask),
                         ScaleToByte((pixel & shot->blue_mask) >> MaskShift(shot->blue_mask), shot->blue_mask));
        }
    }
    XDestroyImage(shot);
    return image;
}

}  // namespace

WxTestHarness& WxTestHarness::Get()
{
    if (g_Harness == nullptr) {
        static WxTestHarness harness;
        g_Harness = &harness;
    }
    return *g_Harness;
}

WxTestHarness::WxTestHarness()
{
    (void)g_Environment;
    StartServer();
    try {
        StartToolkit();
    } catch (...) {
        Shutdown();
        throw;
    }
}

void WxTestHarness::StartServer()
{
    // 1280x1024 unless CORVANE_TEST_SCREEN names another size ("1024x768"): screenshots of how
    // the windows look on a smaller screen.
    std::string screen = "1280x1024";
    if (const char* asked = getenv("CORVANE_TEST_SCREEN")) {
        unsigned width = 0;
        unsigned height = 0;
        char rest = 0;
        if (sscanf(asked, "%ux%u%c", &width, &height, &rest) != 2 || width < 640 || height < 480) {
            throw std::runtime_error(std::string("CORVANE_TEST_SCREEN is no size like 1024x768: ") + asked);
        }
        screen = std::to_string(width) + "x" + std::to_string(height);
    }
    screen += "x24";
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe for Xvfb failed: ") + std::strerror(errno));
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(channel[0]);
        close(channel[1]);
        throw std::runtime_error(std::string("fork for Xvfb failed: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // The server must not outlive a test process that crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int reportFd = dup(channel[1]);  // without close-on-exec
        int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        std::string fdText = std::to_string(reportFd);
        execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(channel[1]);
    m_ServerPid = pid;

    // Xvfb writes the display number and a line break once it accepts connections.
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd waitFor = {channel[0], POLLIN, 0};
        int ready = poll(&waitFor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char buffer[32];
        ssize_t got = read(channel[0], buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        number.append(buffer, static_cast<size_t>(got));
    }
    close(channel[0]);
    if (number.find('\n') == std::string::npos) {
        Shutdown();
        throw std::runtime_error("Xvfb did not report its display (is the xvfb package installed?)");
    }
    m_Display = ":" + number.substr(0, number.find('\n'));
}

void WxTestHarness::StartToolkit()
{
    setenv("DISPLAY", m_Display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    // No accessibility bus and no desktop settings service exist here: do not look for them.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // GTK's own settings without animations, so that a screenshot shows a changed control in
    // its final state rather than part way through a transition.
    char configTemplate[] = "/tmp/corvane-wx-test-XXXXXX";
    if (mkdtemp(configTemplate) != nullptr) {
        m_ConfigFolder = configTemplate;
        mkdir((m_ConfigFolder + "/gtk-3.0").c_str(), 0700);
        std::ofstream settings(m_ConfigFolder + "/gtk-3.0/settings.ini");
        settings << "[Settings]\ngtk-enable-animations=false\n";
        setenv("XDG_CONFIG_HOME", m_ConfigFolder.c_str(), 1);
    }

    wxApp::SetInstance(new HarnessApp);
    static char programName[] = "wx-test";
    static char* arguments[] = {programName, nullptr};
    static int argumentCount = 1;
    if (!wxEntryStart(argumentCount, arguments)) {
        throw std::runtime_error("wxWidgets could not start on display " + m_Display);
    }
    m_ToolkitStarted = true;
    wxTheApp->CallOnInit();
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxSetAssertHandler(FailOnAssert);
    // An active loop outside any modal one, so that pending toolkit events can be dispatched
    // from the test itself.
    wxEventLoopBase::SetActive(new wxGUIEventLoop);

    g_CaptureDisplay = XOpenDisplay(m_Display.c_str());
    if (g_CaptureDisplay == nullptr) {
        throw std::runtime_error("cannot open display " + m_Display + " for screenshots");
    }
}

void WxTestHarness::Shutdown()
{
    StopDesktop();
    if (m_ToolkitStarted) {
        m_ToolkitStarted = false;
        // Windows a test left open are destroyed before the toolkit goes.
        std::vector<wxWindow*> open(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
        for (wxWindow* window : open) {
            window->Destroy();
        }
        while (!g_Watchdogs.empty()) {
            delete *g_Watchdogs.begin();
        }
        ProcessPending();
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        wxEventLoopBase::SetActive(nullptr);
        delete loop;
        wxEntryCleanup();
    }
    if (g_CaptureDisplay != nullptr) {
        XCloseDisplay(g_CaptureDisplay);
        g_CaptureDisplay = nullptr;
    }
    if (!m_ConfigFolder.empty()) {
        std::remove((m_ConfigFolder + "/gtk-3.0/settings.ini").c_str());
        rmdir((m_ConfigFolder + "/gtk-3.0").c_str());
        rmdir(m_ConfigFolder.c_str());
        m_ConfigFolder.clear();
    }
    if (m_ServerPid > 0) {
        kill(m_ServerPid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(m_ServerPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_ServerPid, SIGKILL);
                waitpid(m_ServerPid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_ServerPid = -1;
    }
}

bool WxTestHarness::Started()
{
    return g_Harness != nullptr;
}

namespace {

// The cardinals of a property of an X window (empty when it has none).
std::vector<long> CardinalsOf(Display* display, Window window, const char* property)
{
    std::vector<long> values;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 32) {
            const long* longs = reinterpret_cast<const long*>(data);
            values.assign(longs, longs + count);
        }
        XFree(data);
    }
    return values;
}

// The window manager's settings: no tool bar of its own (it would reserve a strip of the
// screen too), one workspace.
const char* const kWindowManagerSettings =
    "session.screen0.toolbar.visible: false\n"
    "session.screen0.slit.autoHide: true\n"
    "session.screen0.workspaces: 1\n";

}  // namespace

wxRect WxTestHarness::ReportedWorkArea()
{
    XSync(g_CaptureDisplay, False);
    std::vector<long> area = CardinalsOf(g_CaptureDisplay, DefaultRootWindow(g_CaptureDisplay), "_NET_WORKAREA");
    if (area.size() < 4) {
        return wxRect(0, 0, DisplayWidth(g_CaptureDisplay, DefaultScreen(g_CaptureDisplay)),
                      DisplayHeight(g_CaptureDisplay, DefaultScreen(g_CaptureDisplay)));
    }
    return wxRect(static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
                  static_cast<int>(area[3]));
}

wxRect WxTestHarness::StartDesktop(int panelHeight, std::chrono::milliseconds limit)
{
    if (m_WindowManagerPid > 0) {
        throw std::runtime_error("the desktop is started already");
    }
    char homeTemplate[] = "/tmp/corvane-wx-wm-XXXXXX";
    if (mkdtemp(homeTemplate) == nullptr) {
        throw std::runtime_error(std::string("no folder for the window manager: ") + std::strerror(errno));
    }
    m_WindowManagerHome = homeTemplate;
    const std::string settingsPath = m_WindowManagerHome + "/init";
    {
        std::ofstream settings(settingsPath);
        settings << kWindowManagerSettings;
    }
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork for the window manager failed: ") + std::strerror(errno));
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        setenv("HOME", m_WindowManagerHome.c_str(), 1);
        execlp("fluxbox", "fluxbox", "-display", m_Display.c_str(), "-rc", settingsPath.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    m_WindowManagerPid = pid;

    ::Display* display = g_CaptureDisplay;
    const Window root = DefaultRootWindow(display);
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto waitFor = [&](const std::function<bool()>& condition, const std::string& what) {
        while (!condition()) {
            int status = 0;
            if (waitpid(m_WindowManagerPid, &status, WNOHANG) == m_WindowManagerPid) {
                m_WindowManagerPid = -1;
                StopDesktop();
                throw std::runtime_error("the window manager ended before " + what +
                                         " (is the fluxbox package installed?)");
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                StopDesktop();
                throw std::runtime_error("no " + what + " within the limit");
            }
            ProcessUntil([] { return false; }, std::chrono::milliseconds(20));
        }
    };
    waitFor([&] { return !CardinalsOf(display, root, "_NET_SUPPORTING_WM_CHECK").empty(); },
            "window manager on the display");

    // The panel: a dock window that reserves the bottom strip, as a desktop's task bar does.
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    XSetWindowAttributes attributes;
    attributes.background_pixel = 0x3c3c46;
    Window panel = XCreateWindow(display, root, 0, height - panelHeight, static_cast<unsigned>(width),
                                 static_cast<unsigned>(panelHeight), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixel, &attributes);
    Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dock), 1);
    // left, right, top, bottom, then the start and end of each strip along its edge.
    long strut[12] = {0, 0, 0, panelHeight, 0, 0, 0, 0, 0, 0, 0, width - 1};
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(strut), 4);
    XMapWindow(display, panel);
    XSync(display, False);
    m_Panel = panel;

    const wxRect expected(0, 0, width, height - panelHeight);
    waitFor([&] { return ReportedWorkArea() == expected; }, "work area without the panel");
    return expected;
}

void WxTestHarness::StopDesktop()
{
    if (m_Panel != 0 && g_CaptureDisplay != nullptr) {
        XDestroyWindow(g_CaptureDisplay, m_Panel);
        XSync(g_CaptureDisplay, False);
    }
    m_Panel = 0;
    if (m_WindowManagerPid > 0) {
        kill(m_WindowManagerPid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(m_WindowManagerPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_WindowManagerPid, SIGKILL);
                waitpid(m_WindowManagerPid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_WindowManagerPid = -1;
    }
    if (!m_WindowManagerHome.empty()) {
        // The window manager writes its own files beside its settings.
        std::string command = "rm -rf '" + m_WindowManagerHome + "'";
        if (system(command.c_str()) != 0) {
            fprintf(stderr, "could not remove %s\n", m_WindowManagerHome.c_str());
        }
        m_WindowManagerHome.clear();
    }
}

wxRect WxTestHarness::FrameOnScreen(wxWindow* topLevel)
{
    // The toolkit's X window of the top-level window, through GTK and GDK (looked up at run
    // time: the harness does not link them itself).
    using WidgetWindow = void* (*)(void*);
    using WindowId = unsigned long (*)(void*);
    static auto widgetWindow = reinterpret_cast<WidgetWindow>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
    static auto windowId = reinterpret_cast<WindowId>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
    void* gdkWindow = widgetWindow != nullptr ? widgetWindow(topLevel->GetHandle()) : nullptr;
    if (gdkWindow == nullptr || windowId == nullptr) {
        throw std::runtime_error("no X window for " + Utf8(topLevel->GetName()));
    }
    XSync(g_CaptureDisplay, False);
    // Up to the child of the root: the window manager's frame, or the window itself.
    Window current = windowId(gdkWindow);
    for (;;) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(g_CaptureDisplay, current, &root, &parent, &children, &count) == 0) {
            throw std::runtime_error("the X window of " + Utf8(topLevel->GetName()) + " is gone");
        }
        if (children != nullptr) {
            XFree(children);
        }
        if (parent == root || parent == 0) {
            break;
        }
        current = parent;
    }
    XWindowAttributes attributes;
    XGetWindowAttributes(g_CaptureDisplay, current, &attributes);
    const int border = attributes.border_width;
    return wxRect(attributes.x, attributes.y, attributes.width + 2 * border, attributes.height + 2 * border);
}

void WxTestHarness::ProcessPending()
{
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    // Bounded: a window that keeps posting to itself must not hang the test.
    for (int round = 0; round < 1000; ++round) {
        bool any = false;
        while (loop != nullptr && loop->Pending()) {
            loop->Dispatch();
            any = true;
        }
        if (wxTheApp->HasPendingEvents()) {
            wxTheApp->ProcessPendingEvents();
            any = true;
        }
        if (wxTheApp->ProcessIdle()) {
            any = true;
        }
        if (!any) {
            break;
        }
    }
}

bool WxTestHarness::ProcessUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        ProcessPending();
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        // Waits for the next toolkit event (at most a few milliseconds) instead of spinning.
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        if (loop != nullptr) {
            loop->DispatchTimeout(5);
        }
    }
}

bool WxTestHarness::ShowAndWait(wxWindow* topLevel, std::chrono::milliseconds limit)
{
    topLevel->Show();
    topLevel->Raise();
    if (!ProcessUntil([topLevel] { return topLevel->IsShownOnScreen(); }, limit)) {
        return false;
    }
    topLevel->Refresh();
    topLevel->Update();
    // Lets the first exposures and size allocations finish: until a few rounds pass with
    // nothing left to do (bounded by the limit).
    int quietRounds = 0;
    const auto settling = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(5));
    ProcessUntil(
        [&quietRounds] {
            wxEventLoopBase* loop = wxEventLoopBase::GetActive();
            bool busy = (loop != nullptr && loop->Pending()) || wxTheApp->HasPendingEvents();
            quietRounds = busy ? 0 : quietRounds + 1;
            return quietRounds >= 5;
        },
        settling);
    return true;
}

namespace {

// Runs a driver; one that stops ends its dialog instead of leaving it to the watchdog.
void Drive(const std::function<void(wxDialog&)>& driver, wxDialog& dialog)
{
    try {
        driver(dialog);
    } catch (const StopDriving&) {
        if (dialog.IsModal()) {
            dialog.EndModal(wxID_ABORT);
        }
    }
}

}  // namespace

int WxTestHarness::RunModal(wxDialog& dialog, const std::function<void(wxDialog&)>& driver,
                            std::chrono::milliseconds limit)
{
    wxTimer watchdog;
    watchdog.Bind(wxEVT_TIMER, [&dialog](wxTimerEvent&) {
        if (dialog.IsModal()) {
            dialog.EndModal(wxID_ABORT);
        }
    });
    dialog.CallAfter([this, &dialog, &driver, limit] {
        ShowAndWait(&dialog, limit);
        Drive(driver, dialog);
    });
    watchdog.StartOnce(static_cast<int>(limit.count()));
    int result = dialog.ShowModal();
    watchdog.Stop();
    return result;
}

wxDialog* WxTestHarness::CurrentModalDialog()
{
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<wxDialog*>(window);
        if (dialog != nullptr && dialog->IsModal()) {
            return dialog;
        }
    }
    return nullptr;
}

void WxTestHarness::DriveNextModalDialog(const std::function<void(wxDialog&)>& driver, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto* watchdog = new ModalWatchdog;
    watchdog->StartOnce(static_cast<int>(limit.count()));
    // Looks again from the event loop until a modal dialog runs (or the limit passes).
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [this, driver, deadline, attempt, watchdog] {
        wxDialog* dialog = CurrentModalDialog();
        if (dialog == nullptr) {
            if (std::chrono::steady_clock::now() < deadline) {
                wxTheApp->CallAfter(*attempt);
            } else {
                *attempt = nullptr;  // breaks the cycle of the shared function
            }
            return;
        }
        if (g_Watchdogs.count(watchdog) != 0) {
            watchdog->target = dialog;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ShowAndWait(dialog, std::max(left, std::chrono::milliseconds(1)));
        Drive(driver, *dialog);
        *attempt = nullptr;
    };
    wxTheApp->CallAfter(*attempt);
}

void WxTestHarness::PostCommand(wxWindow* control, wxEventType type, int intValue)
{
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    event.SetInt(intValue);
    control->GetEventHandler()->AddPendingEvent(event);
}

void WxTestHarness::Click(wxWindow* control)
{
    if (auto* checkBox = dynamic_cast<wxCheckBox*>(control)) {
        checkBox->SetValue(!checkBox->GetValue());
        PostCommand(control, wxEVT_CHECKBOX, checkBox->GetValue() ? 1 : 0);
    } else if (auto* radio = dynamic_cast<wxRadioButton*>(control)) {
        radio->SetValue(true);
        PostCommand(control, wxEVT_RADIOBUTTON, 1);
    } else {
        PostCommand(control, wxEVT_BUTTON);
    }
}

std::string WxTestHarness::ScreenshotFolder()
{
    std::string folder = CORVANE_SCREENSHOT_DIR;
    mkdir(folder.c_str(), 0755);
    return folder;
}

std::string WxTestHarness::ScreenScreenshot(const std::string& name)
{
    return Screenshot(nullptr, name);
}

std::string WxTestHarness::Screenshot(wxWindow* window, const std::string& name)
{
    // No window: the whole screen.
    std::string fileName = name;
    if (fileName.empty()) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        fileName = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "window";
    }
    for (char& c : fileName) {
        if (c == '/' || c == '\\' || c == ' ') {
            c = '_';
        }
    }
    std::string path = ScreenshotFolder() + "/" + fileName + ".png";

    // The toolkit draws on its own connection and frame clock: the picture is taken again until
    // two takes in a row agree (bounded), so that it shows the drawing finished.
    wxImage image;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (window != nullptr) {
            window->Update();
        }
        ProcessPending();
        const wxRect area = window != nullptr ? window->GetScreenRect() : wxRect(0, 0, 1 << 16, 1 << 16);
        wxImage take = CaptureScreenArea(area, fileName);
        bool stable =
            image.IsOk() && take.GetSize() == image.GetSize() &&
            memcmp(take.GetData(), image.GetData(), static_cast<size_t>(take.GetWidth()) * take.GetHeight() * 3) == 0;
        image = take;
        if (stable || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) {
            loop->DispatchTimeout(20);
        }
    }
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        wxImage::AddHandler(new wxPNGHandler);
    }
    wxLogNull quiet;
    if (!image.SaveFile(wxString::FromUTF8(path.c_str()), wxBITMAP_TYPE_PNG)) {
        throw std::runtime_error("cannot write screenshot " + path);
    }
    return path;
}

std::vector<std::string> WxTestHarness::TextsOf(wxWindow* root)
{
    std::vector<std::string> texts;
    std::function<void(wxWindow*)> visit = [&](wxWindow* window) {
        if (auto* topLevel = dynamic_cast<wxTopLevelWindow*>(window)) {
            texts.push_back(Utf8(topLevel->GetTitle()));
        } else if (auto* text = dynamic_cast<wxTextCtrl*>(window)) {
            texts.push_back(Utf8(text->GetValue()));
        } else if (auto* list = dynamic_cast<wxListCtrl*>(window)) {
            int columns = list->InReportView() ? list->GetColumnCount() : 1;
            for (long row = 0; row < list->GetItemCount(); ++row) {
                std::string line;
                for (int column = 0; column < columns; ++column) {
                    line += (column > 0 ? "\t" : "") + Utf8(list->GetItemText(row, column));
                }
                texts.push_back(line);
            }
        } else if (auto* items = dynamic_cast<wxItemContainerImmutable*>(window)) {
            for (unsigned i = 0; i < items->GetCount(); ++i) {
                texts.push_back(Utf8(items->GetString(i)));
            }
        } else if (auto* control = dynamic_cast<wxControl*>(window)) {
            wxString label = control->GetLabelText();
            if (!label.empty()) {
                texts.push_back(Utf8(label));
            }
        }
        for (wxWindow* child : window->GetChildren()) {
            visit(child);
        }
    };
    visit(root);
    return texts;
}

bool WxTestHarness::HasText(wxWindow* root, const std::string& part)
{
    for (const std::string& text : TextsOf(root)) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

wxWindow* WxTestHarness::FindChild(wxWindow* root, const std::function<bool(wxWindow*)>& match)
{
    if (match(root)) {
        return root;
    }
    for (wxWindow* child : root->GetChildren()) {
        if (wxWindow* found = FindChild(child, match)) {
            return found;
        }
    }
    return nullptr;
}

ModalSequence::ModalSequence(std::vector<std::function<void(wxDialog&)>> steps)
    : m_Steps(std::move(steps)), m_Deadline(std::chrono::steady_clock::now() + WxTestHarness::kPatience)
{
    Start(20);
}

void ModalSequence::Notify()
{
    wxDialog* dialog = WxTestHarness::CurrentModalDialog();
    if (dialog == nullptr || !dialog->IsShownOnScreen()) {
        if (std::chrono::steady_clock::now() > m_Deadline) {
            Stop();
        }
        return;
    }
    if (Done() || std::chrono::steady_clock::now() > m_Deadline) {
        ++m_Unexpected;
        dialog->EndModal(wxID_ABORT);
        return;
    }
    // Each step ends its dialog, so a modal dialog seen now is the next one.
    m_Steps[m_Next++](*dialog);
}

}  // namespace corvane_test
