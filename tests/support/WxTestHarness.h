// WxTestHarness: runs real wxWidgets windows inside a GoogleTest binary. The first call of
// WxTestHarness::Get() starts a private Xvfb server on a free display (Xvfb picks it and reports
// it through -displayfd), points DISPLAY at it and initialises wxWidgets once for the process;
// the server and the toolkit are shut down after the last test (a GoogleTest environment), and
// the server dies with the test process if that crashes. Like the monitor's start-up, it
// registers the toolkit's PNG reader, so windows show their embedded pictures. Tests that never
// call Get() start nothing, so display-free tests may share the binary.
//
// What a window test does with it: create a window, Show() it (or ShowAndWait), drive it with
// posted events (Click, PostCommand, or any wxEvent queued on a control), process events until a
// condition holds (ProcessUntil, bounded: it never waits longer than its limit), check the
// controls' values (TextsOf, FindChild), and write a screenshot PNG of the window into the build
// folder (<build>/screenshots/<Suite>.<Test>.png by default) for a person to review.
//
// A modal dialog is driven from inside its own modal loop: RunModal shows it and runs the driver
// once the loop runs; a dialog still open when the limit passes is ended with wxID_ABORT, so a
// test never hangs on a dialog nobody closes.
//
// Failed wxWidgets assertions fail the running test instead of showing a message box, and the
// toolkit's log goes to standard error.
//
// Link corvane_wx_test_harness to the test binary to use it. Threads: every call is made on the
// test's main thread, which is the toolkit's user-interface thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/gdicmn.h>
#include <wx/timer.h>
#include <wx/window.h>

namespace corvane_test {

// Thrown by a dialog driver to stop driving: the harness ends the dialog with wxID_ABORT, so a
// driver whose step failed does not go on to use controls of a page that never came.
struct StopDriving {};

class WxTestHarness {
public:
    // How long the waits below allow by default. They end as soon as their condition holds; the
    // bound is only there to end a test that hangs, so it is generous: a dialog takes seconds
    // to come up when the machine runs many tests at once.
    static constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

    // The harness of this process: Xvfb started and wxWidgets initialised on the first call.
    // Throws std::runtime_error when the server or the toolkit cannot be started.
    static WxTestHarness& Get();

    // The display the toolkit talks to, e.g. ":3".
    const std::string& Display() const { return m_Display; }
    // Whether Get() has started the server and the toolkit in this process (the screen's size,
    // CORVANE_TEST_SCREEN, is read only then).
    static bool Started();

    // A desktop as a user has one: a window manager (fluxbox, which honours the room panels
    // reserve and reports the work area that is left) and a panel of panelHeight pixels along the
    // screen's bottom edge that reserves its strip. Returns once the window manager reports the
    // work area without that strip, which it returns; throws std::runtime_error when that does
    // not come within the limit. StopDesktop (also run at shutdown) removes both, so that later
    // tests of the process meet the bare display again.
    wxRect StartDesktop(int panelHeight, std::chrono::milliseconds limit = kPatience);
    void StopDesktop();
    // The work area the window manager reports now (the whole screen without one).
    wxRect ReportedWorkArea();
    // Where the window manager's frame of a shown top-level window stands on the screen, title bar
    // and borders included (the window's own area where nothing frames it).
    wxRect FrameOnScreen(wxWindow* topLevel);

    // Processes toolkit events, queued wxWidgets events and idle events until condition() holds
    // or the limit passes; returns the condition's last value.
    bool ProcessUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = kPatience);
    // Processes what is pending now (events posted so far and the toolkit's own).
    void ProcessPending();

    // Shows a top-level window and processes events until it is on screen and painted. Returns
    // false when it did not appear within the limit.
    bool ShowAndWait(wxWindow* topLevel, std::chrono::milliseconds limit = kPatience);

    // Shows dialog modally and calls driver(dialog) from inside the modal loop once the dialog is
    // on screen; the driver ends the dialog (EndModal, or a posted click on a button). A dialog
    // still open after the limit is ended with wxID_ABORT. Returns what ShowModal returned.
    int RunModal(wxDialog& dialog, const std::function<void(wxDialog&)>& driver,
                 std::chrono::milliseconds limit = kPatience);

    // For a modal dialog that the code under test makes and shows itself (a message box inside
    // a handler, a box shown by a free function): once some wxDialog runs modally, calls
    // driver(dialog) from inside its modal loop when it is on screen. Call it before the code
    // that shows the dialog. A modal dialog still open when the limit passes is ended with
    // wxID_ABORT. Returns at once.
    void DriveNextModalDialog(const std::function<void(wxDialog&)>& driver,
                              std::chrono::milliseconds limit = kPatience);
    // The modal dialog that runs now, or null.
    static wxDialog* CurrentModalDialog();

    // Queues a command event of the given type from control, as the toolkit does when a user
    // acts on it (the event carries the control's id and object). It is handled once events are
    // processed.
    static void PostCommand(wxWindow* control, wxEventType type, int intValue = 0);
    // A click on a button (wxEVT_BUTTON), a check box (wxEVT_CHECKBOX, toggling its value) or any
    // other control (wxEVT_BUTTON).
    static void Click(wxWindow* control);

    // Writes a PNG of the window's area of the screen; name without extension, empty: the running
    // test's "<Suite>.<Test>". Returns the file's path; throws std::runtime_error on failure.
    std::string Screenshot(wxWindow* window, const std::string& name = std::string());
    // Writes a PNG of the whole screen (window frames and panels included); name as above.
    std::string ScreenScreenshot(const std::string& name = std::string());
    // Where screenshots go: <build folder>/screenshots (made on demand).
    static std::string ScreenshotFolder();

    // The visible texts of a window and its descendants, depth first: the labels of static texts,
    // buttons and check boxes, the values of text controls, and the items of list boxes and
    // list controls (each row's columns joined by a tab).
    static std::vector<std::string> TextsOf(wxWindow* root);
    // True when some text of TextsOf(root) contains part.
    static bool HasText(wxWindow* root, const std::string& part);
    // The first descendant (or root itself) for which match holds, or nullptr.
    static wxWindow* FindChild(wxWindow* root, const std::function<bool(wxWindow*)>& match);
    // The first descendant of the given class for which match holds (any when match is empty).
    template <class T> static T* Find(wxWindow* root, const std::function<bool(T*)>& match = std::function<bool(T*)>())
    {
        wxWindow* found = FindChild(root, [&match](wxWindow* window) {
            T* typed = dynamic_cast<T*>(window);
            return typed != nullptr && (!match || match(typed));
        });
        return dynamic_cast<T*>(found);
    }

    // Stops wxWidgets and the server; called after the last test. Idempotent.
    void Shutdown();

    WxTestHarness(const WxTestHarness&) = delete;
    WxTestHarness& operator=(const WxTestHarness&) = delete;

private:
    WxTestHarness();
    void StartServer();
    void StartToolkit();

    std::string m_Display;
    std::string m_ConfigFolder;  // the toolkit's settings for the tests, removed at the end
    int m_ServerPid = -1;
    bool m_ToolkitStarted = false;
    int m_WindowManagerPid = -1;
    std::string m_WindowManagerHome;  // the window manager's settings, removed with it
    unsigned long m_Panel = 0;         // the panel's X window on the capture connection
};

// Answers the modal dialogs that the code under test opens one after another, each step ending
// the dialog it is given; with no steps it is a guard that ends any dialog that should not have
// come. Use it where one action shows several modal dialogs in turn (a box, then a prompt asked
// again); for a single dialog DriveNextModalDialog is enough. A timer looks for the next dialog,
// so that a step never runs inside the dispatch of the one before (a dialog opened after another
// closed would otherwise never be seen). A dialog that comes when every step has run, or is
// still open when the harness's patience has passed, is ended with wxID_ABORT and counted as
// unexpected. Make it before the code that shows the dialogs; it stops when destroyed.
class ModalSequence : public wxTimer {
public:
    explicit ModalSequence(std::vector<std::function<void(wxDialog&)>> steps);
    // Every step has run.
    bool Done() const { return m_Next == m_Steps.size(); }
    // How many dialogs were ended with wxID_ABORT instead of by a step.
    int Unexpected() const { return m_Unexpected; }

    void Notify() override;

private:
    std::vector<std::function<void(wxDialog&)>> m_Steps;
    size_t m_Next = 0;
    int m_Unexpected = 0;
    std::chrono::steady_clock::time_point m_Deadline;
};

}  // namespace corvane_test
