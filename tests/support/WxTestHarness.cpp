// The window-test harness (WxTestHarness.h): the private Xvfb server, the toolkit's start and
// end, event processing, posted clicks, control texts and screenshots.
#include "WxTestHarness.h"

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

std::string WxTestHarness::Screenshot(wxWindow* window, const std::string& name)
{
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
        window->Update();
        ProcessPending();
        wxImage take = CaptureScreenArea(window->GetScreenRect(), fileName);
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
