// CorvaneMonitorApp: start-up, command line, tick, the connection's application side, the event
// sink, the debug output, the icon state and shut-down (CorvaneMonitorApp.h).
#include "CorvaneMonitorApp.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include "BackupThreadSearchData.h"
#include "CVConfiguration.h"
#include "CVGatewayConnection.h"
#include "CVMDebugDialog.h"
#include "CVMFrame.h"
#include "CVMTaskBarIcon.h"
#include "CVManagerProxy.h"
#include "DeletedFileList.h"
#include "EmbeddedImages.h"
#include "ExceptionMessageBox.h"
#include "ImageFromVpm.h"
#include "ModalDialogStack.h"
#include "ScreenPlacement.h"
#include "MonitorCommandLine.h"
#include "MonitorMessageBox.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRTransport.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"

// PostAppEvent queues these with id -1, which is wxID_ANY, and the event table below matches them
// by type alone. wxDEFINE_EVENT gives a type its number at run time, so the types cannot serve as
// case labels in a switch.
wxDEFINE_EVENT(EVT_APP_THINK, wxCommandEvent);
wxDEFINE_EVENT(EVT_APP_EXIT, wxCommandEvent);
wxDEFINE_EVENT(EVT_SHOW_UPDATE_PROMPT, wxCommandEvent);
wxDEFINE_EVENT(EVT_CONNECTED_TO_SERVICE, wxCommandEvent);
wxDEFINE_EVENT(EVT_CONNECT_TO_SERVICE_EXCEPTION, wxCommandEvent);
wxDEFINE_EVENT(EVT_SHOW_GATEWAY_CONNECTOR, wxCommandEvent);
wxDEFINE_EVENT(EVT_GATEWAY_SERVICE_SELECTED, wxCommandEvent);
wxDEFINE_EVENT(EVT_BEGIN_APP_STARTUP, wxCommandEvent);
wxDEFINE_EVENT(EVT_PENDING_MANAGER_EVENTS_AVAILABLE, wxCommandEvent);
wxDEFINE_EVENT(EVT_MANAGER_HANDLE_INVALIDATED, wxCommandEvent);
wxDEFINE_EVENT(EVT_MANAGER_HANDLE_STOLEN, wxCommandEvent);

const char* const CorvaneMonitorApp::kSettingsFileName = "corvane-monitor-settings.xml";

namespace {

const char* const kTrailSource = "CorvaneMonitorApp";
const unsigned kServiceCallTimeout = 60;
const int kShowConfigurationPage = 1;
const int kServiceShowConfigurationPage = 21;

// Set by the program's entry before the loop starts (MonitorEntryPoint.h).
int processRunMode = CorvaneMonitorApp::kRunModeMonitor;
// Empty until SetDesktopNoticeSwitch is called. Its users test it first, because calling an empty
// std::function throws.
std::function<void(bool)> desktopNoticeSwitch;
// Makes the transport to a service inside this process. ConnectToGateway skips the login only if
// this is set and the run mode is standalone; with just one of the two the monitor goes through
// the gateway connector.
std::function<VXRTransport*()> localServiceTransport;
// OnInit copies this into localSettingsPath, so a path set after OnInit has run does not reach the
// application object.
std::string processSettingsPath;

// The order of stateIcons.
enum StateIconIndex { siActive = 0, siIdle = 1, siConnecting = 2, siOffline = 3, siError = 4 };

// Goes through a wxBitmap because wxIcon takes its picture from a bitmap, not directly from a
// wxImage.
wxIcon IconFromVpm(uint32_t* words)
{
    wxBitmap bitmap(ImageFromVpm(words), wxBITMAP_SCREEN_DEPTH, 1.0);
    wxIcon icon;
    icon.CopyFromBitmap(bitmap);
    return icon;
}

// Atomic because the request may come from another thread than the one that ticks. Nothing reacts
// at the moment it is set: Think looks at it on its next run and then posts the exit event.
std::atomic<bool> monitorEndRequested{false};

}  // namespace

void RequestMonitorEnd()
{
    monitorEndRequested = true;
}

bool IsMonitorEndRequested()
{
    return monitorEndRequested;
}

// The flag belongs to the process, not to the application object, so a request made during one
// test would otherwise end the next monitor on its first Think.
void ResetMonitorEndRequestForTesting()
{
    monitorEndRequested = false;
}

wxBEGIN_EVENT_TABLE(CorvaneMonitorApp, wxApp) EVT_CLOSE(CorvaneMonitorApp::OnEndSession)
    EVT_END_SESSION(CorvaneMonitorApp::OnEndSession) EVT_QUERY_END_SESSION(CorvaneMonitorApp::OnQueryEndSession)
        EVT_TIMER(CorvaneMonitorApp::kThinkTimerId,
                  CorvaneMonitorApp::OnUpdateTimer) EVT_ACTIVATE_APP(CorvaneMonitorApp::OnActivateApp)
            EVT_COMMAND(wxID_ANY, EVT_APP_THINK,
                        CorvaneMonitorApp::OnAppThink) EVT_COMMAND(wxID_ANY, EVT_APP_EXIT, CorvaneMonitorApp::OnAppExit)
                EVT_COMMAND(wxID_ANY, EVT_SHOW_UPDATE_PROMPT, CorvaneMonitorApp::OnShowUpdatePrompt)
                    EVT_COMMAND(wxID_ANY, EVT_CONNECTED_TO_SERVICE, CorvaneMonitorApp::OnConnectedToService)
                        EVT_COMMAND(wxID_ANY, EVT_CONNECT_TO_SERVICE_EXCEPTION,
                                    CorvaneMonitorApp::OnConnectToServiceException)
                            EVT_COMMAND(wxID_ANY, EVT_SHOW_GATEWAY_CONNECTOR, CorvaneMonitorApp::OnShowGatewayConnector)
                                EVT_COMMAND(wxID_ANY, EVT_GATEWAY_SERVICE_SELECTED,
                                            CorvaneMonitorApp::OnGatewayServiceSelected)
                                    EVT_COMMAND(wxID_ANY, EVT_BEGIN_APP_STARTUP, CorvaneMonitorApp::OnBeginAppStartup)
                                        EVT_COMMAND(wxID_ANY, EVT_PENDING_MANAGER_EVENTS_AVAILABLE,
                                                    CorvaneMonitorApp::OnPendingManagerEventsAvailable)
                                            EVT_COMMAND(wxID_ANY, EVT_MANAGER_HANDLE_INVALIDATED,
                                                        CorvaneMonitorApp::OnManagerHandleInvalidated)
                                                EVT_COMMAND(wxID_ANY, EVT_MANAGER_HANDLE_STOLEN,
                                                            CorvaneMonitorApp::OnManagerHandleStolen)
                                                    wxEND_EVENT_TABLE()

    // ---------------------------------------------------------------------------------------------
    // Construction, start-up and shut-down

    CorvaneMonitorApp::CorvaneMonitorApp()
    : connection(this), proxyServer(new ConfigProxyServer("proxyServer"))
{
    // Registered before any dialog can run, so that a stop knows every one of them and each
    // opens within the work area of its screen.
    ModalDialogStack::Get();
    KeepDialogsOnScreen();
    // This timer is its own event handler, so its ticks reach the lambda and do not pass through
    // the kThinkTimerId entry of the event table. The two timers can therefore be started and
    // stopped independently.
    endTimer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { EndToolkitFromItsLoop(); });
}

CorvaneMonitorApp::~CorvaneMonitorApp()
{
    FinalCleanup();
}

// When this returns false the toolkit runs neither its main loop nor OnExit. Whatever was made up
// to that point is then released by FinalCleanup, which the destructor calls.
bool CorvaneMonitorApp::OnInit()
{
    exitDelayMinutes = 0;
    startAllBackups = false;
    transportErrorExceptionActivityID = CVException::AllocateExceptionActivityID();
    // This and the next registrations hand out pointers to this object. FinalCleanup takes them
    // back, and it must do so before the object goes, or later debug output and dialogs would call
    // into a deleted application.
    SetMonitorAppServices(this);
    SetDebugMonitorApp(this);
    SetMonitorModalRunner([this](wxDialog& dialog) { return ShowStartupModal(dialog); });
    modalRunnerRegistered = true;
    configuration.LoadSettingsFile(kSettingsFileName);
    LoadIcons();

    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(std::string(argv[i].utf8_str()));
    }
    if (!ProcessCommandLine(args)) {
        // A false result need not mean an error: ProcessCommandLine prints a message only if the
        // parser left one. Either way the program ends here, before the tray icon, the connection
        // thread and the tick exist.
        ShutdownApp(true);
        return false;
    }
    // The process entry has already set the umask to 077 and handed the one it replaced to the
    // network drive; doing it again here would hand the drive 077 instead.
    runMode = processRunMode;
    localSettingsPath = processSettingsPath.c_str();
    // Mode 1 makes Think look for a service through ConnectToGateway; OnGatewayServiceSelected
    // changes it to 2, and from then on Think greets the chosen service. A lost connection sets it
    // back to 1.
    connectionMode = 1;
    SetupTaskbarIcon();
    // The thread must run for its state to be set; it idles until a service is chosen.
    connection.StartAsyncThread(false);
    connection.SetPollDelay(kIdlePollDelayMs);
    wxCommandEvent blank;
    // The first think runs at once instead of a second later. In mode 1 it reaches
    // ConnectToGateway, which posts an event for the next step, so the connector or the main
    // window comes up once the main loop runs.
    OnAppThink(blank);
    if (!shutdownStarted) {
        thinkTimer.SetOwner(this, kThinkTimerId);
        // One tick a second. The counters in Think count ticks, so changing this interval also
        // changes how long fast polling lasts and how often partial string memory is compacted.
        thinkTimer.Start(1000, wxTIMER_CONTINUOUS);
    }
    return !shutdownStarted;
}

bool CorvaneMonitorApp::ProcessCommandLine(const std::vector<std::string>& args)
{
    MonitorCommandLine line;
    // The parser starts from the current values, so a setting it leaves alone comes back unchanged
    // when the results are copied below. The run mode copied back holds only for a while: OnInit
    // replaces it with the one set by SetProcessRunMode.
    line.servicePort = servicePort;
    line.runMode = runMode;
    bool goOn = line.Parse(args);
    if (!line.errorText.empty()) {
        fputs(line.errorText.c_str(), stderr);
        fflush(stderr);
    }
    runMode = line.runMode;
    servicePort = line.servicePort;
    startAllBackups = line.startAllBackups;
    startBackupNames = line.startBackupNames;
    exitDelayMinutes = line.exitDelayMinutes;
    return goOn;
}

// The tray icon goes here, while the toolkit is still up. Setting the pointer to null matters
// because FinalCleanup deletes the same pointer again later, and deleting null does nothing.
int CorvaneMonitorApp::OnExit()
{
    delete trayIcon;
    trayIcon = nullptr;
    return 0;
}

// Takes ownership of the given manager and deletes the one held before. Null removes the manager
// and also clears managerReady, so the code that asks managerReady first does not go on to use a
// missing manager.
void CorvaneMonitorApp::SetManagerForTesting(ICVManager* owned)
{
    delete manager.exchange(owned);
    managerReady = owned != nullptr;
}

void CorvaneMonitorApp::FinalCleanup()
{
    // The connection thread is stopped and waited for before anything else, because it works with
    // the manager, the transport and this object, all of which are taken apart below.
    connection.ShutdownAndWait();
    thinkTimer.Stop();
    endTimer.Stop();
    delete trayIcon;
    trayIcon = nullptr;
    // SetDebugMonitorApp returns the sink that was registered before. If that was another object,
    // it is put back, so the end of this application does not silence a sink that replaced it.
    IDebugEventSink* registered = SetDebugMonitorApp(nullptr);
    if (registered != this) {
        SetDebugMonitorApp(registered);
    }
    if (GetMonitorAppServices() == this) {
        SetMonitorAppServices(nullptr);
    }
    // Set only by OnInit. An application object that was built but never initialised must not
    // remove a runner that somebody else registered.
    if (modalRunnerRegistered) {
        SetMonitorModalRunner(nullptr);
        modalRunnerRegistered = false;
    }
    // Saving must come before Clear, which empties the configuration that is written.
    SaveMonitorSettings();
    configuration.Clear();
    delete manager.exchange(nullptr);
    // The connector listens on the relay client: it goes first, the transport that sends
    // through the client next, the client last.
    delete gatewayConnector;
    gatewayConnector = nullptr;
    delete proxyServer;
    proxyServer = nullptr;
    DestroyTransport();
    delete gateway;
    gateway = nullptr;
}

void CorvaneMonitorApp::SaveMonitorSettings()
{
    // The per-user folder exists only once something made it: a first run must not lose the
    // settings it kept. Private, like everything the monitor writes there.
    bool inApplicationFolder = false;
    std::string path((const char*)CVConfiguration::UserConfigurationFilePath(kSettingsFileName, inApplicationFolder));
    size_t slash = path.rfind('/');
    // For "/a/b/corvane-monitor-settings.xml" the last slash is at index 4 and the folder is
    // "/a/b". A slash at index 0 means the file lies in the root, which needs no folder. mkdir
    // makes only the last level, so "/a" must exist already. If the folder cannot be made, that is
    // logged and the save is tried all the same.
    if (slash != std::string::npos && slash > 0) {
        std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            VELMOR_DEBUG_PRINT(2, "Unable to create the folder of the monitor settings file %s: %s", folder.c_str(),
                               strerror(errno));
        }
    }
    configuration.SaveSettingsFile(kSettingsFileName);
}

void CorvaneMonitorApp::EndToolkit()
{
    wxExit();
}

wxEventLoopBase* CorvaneMonitorApp::ToolkitMainLoop() const
{
    return GetMainLoop();
}

void CorvaneMonitorApp::EndToolkitFromItsLoop()
{
    // EndToolkit runs at most once. A tick of endTimer that was already on its way when the
    // toolkit was ended just stops the timer.
    if (toolkitEnded) {
        endTimer.Stop();
        return;
    }
    // The toolkit ends its main loop only while that loop is the one that runs: asked from a
    // dialog's loop (the tray's Exit or a signal handled while a dialog is open) the request is
    // dropped, and once the dialogs have returned nothing would end the program (a hidden
    // window, such as the one the tray's menu pops up from, keeps the toolkit from ending it
    // on its own). So the innermost dialog is ended and the request made again on the next
    // tick, until the main loop runs. No loop yet: the start-up ends the program itself.
    wxEventLoopBase* mainLoop = ToolkitMainLoop();
    if (mainLoop == nullptr || mainLoop->IsRunning()) {
        toolkitEnded = true;
        endTimer.Stop();
        EndToolkit();
        return;
    }
    ModalDialogStack::Get().EndInnermost();
    // The timer calls this method again, so it must not be restarted on each pass. With two nested
    // dialogs the first call ends the inner one and starts the timer, a later tick ends the outer
    // one, and the tick after both have returned finds the main loop running and ends the toolkit.
    if (!endTimer.IsRunning()) {
        endTimer.Start(kEndRetryMs, wxTIMER_CONTINUOUS);
    }
}

// Returns false, with nothing posted, if the main window refuses. Without a window nothing can
// refuse. The shut-down itself runs later from the posted event, so a menu or button handler that
// calls this has returned before the window it belongs to is taken down.
bool CorvaneMonitorApp::Exit(bool force)
{
    CVMFrame* frame = mainFrame;
    if (frame != nullptr && !frame->ShouldExit(force)) {
        return false;
    }
    PostAppEvent(EVT_APP_EXIT);
    return true;
}

void CorvaneMonitorApp::OnAppExit(wxCommandEvent&)
{
    VELMOR_DEBUG_PRINT(5, "Shutting down the application...");
    ShutdownApp(true);
}

// With true this ends the program; with false it only drops the service and the window, and goes
// back to choosing a service. The order matters: dialogs are ended first, the manager is asked
// about the drives while the connection still works, then the connection stops, and only then does
// the window go.
void CorvaneMonitorApp::ShutdownApp(bool exitApplication)
{
    // From here on Think, ConnectToService and StartAsyncConnectToService return at once, so no
    // new greeting can start during or after the shut-down.
    shutdownStarted = exitApplication;
    if (exitApplication) {
        VELMOR_DEBUG_PRINT(5, "Stoping the update timer...");
        thinkTimer.Stop();
    }
    // What is open ends as cancelled before the window goes: a dialog's loop that returned into
    // a deleted window (or a dialog the window deleted as its child) would end the process.
    // Only the innermost loop can be ended: each dialog ends once the loop above it has
    // returned (the window's modal helper and ShowStartupModal go on to the next).
    CVMFrame* frame = mainFrame;
    if (frame != nullptr) {
        // The answer is ignored: at this point the window is told of the exit and can no longer
        // refuse it.
        frame->ShouldExit(true);
    }
    if (frame != nullptr && frame->ModalDepth() != 0) {
        frame->CloseModalDialogs();
    } else if (!appDialogs.empty()) {
        EndInnermostAppDialog();
    } else if (setupWizard != nullptr && setupWizard->IsModal()) {
        ModalDialogStack::Get().EndInnermost();  // a box of the wizard goes before the wizard
    }
    ICVManager* held = manager;
    if (held != nullptr && managerReady) {
        VELMOR_DEBUG_PRINT(5, "BEGIN: Telling the manager to shut down some drives");
        try {
            std::unique_ptr<GlobalConfig> active(held->GetActiveConfiguration());
            // Only the lowest bit counts: a value of 3 gives 3 & 1 = 1 and the drives are shut
            // down, a value of 2 gives 0 and they are left as they are. A failure in this block
            // adds to the exception's trace and the shut-down goes on.
            if (active && (active->securityFlags.value & 1) != 0) {
                held->ShutdownDrives();
            }
        } catch (CVException& e) {
            e.AddStackTrace(kTrailSource, __LINE__, "ShutdownApp");
        }
        VELMOR_DEBUG_PRINT(5, "END: Telling the manager to shut down some drives");
    }
    VELMOR_DEBUG_PRINT(5, "BEGIN: shutting down the service connection");
    connection.ShutdownAndWait();
    // A greeting in flight ended with the thread, which may not have reported it.
    connectInProgress = false;
    VELMOR_DEBUG_PRINT(5, "END: shutting down the service connection");
    VELMOR_DEBUG_PRINT(5, "Closing dialogs...");
    if (CVMFrame* detached = DetachMainFrame()) {
        // These are the conditions OnMainFrameModalsEnded waits for. If one is added here it must
        // be added there too, or the hidden window would be destroyed too early.
        if (detached->ModalDepth() != 0 || setupWizard != nullptr || !appDialogs.empty()) {
            // Their loops return once this event has been handled; the window waits for them.
            retiredFrame = detached;
            detached->Hide();
        } else {
            detached->Destroy();
        }
    }
    if (debugDialog != nullptr) {
        debugDialog->Destroy();
        debugDialog = nullptr;
    }
    if (exitApplication) {
        VELMOR_DEBUG_PRINT(5, "Bye!");
        EndToolkitFromItsLoop();
    } else {
        // Back to looking for a service. The posted think saves waiting for the next tick.
        connectionMode = 1;
        connected = false;
        PostAppEvent(EVT_APP_THINK);
    }
}

void CorvaneMonitorApp::OnMainFrameModalsEnded(CVMFrame* frame)
{
    // Called whenever a dialog loop may have ended, so it often finds nothing to do: it acts only
    // for the window ShutdownApp set aside, and only when no dialog of the window, no setup wizard
    // and no application dialog is left. The pointer is cleared before Destroy, so a second call
    // does nothing.
    if (frame == retiredFrame && setupWizard == nullptr && appDialogs.empty() && frame->ModalDepth() == 0) {
        retiredFrame = nullptr;
        // Deleted when the toolkit is idle again, after the caller of the dialog has returned.
        frame->Destroy();
    }
}

// The toolkit calls event handlers through this hook. A CVException that a handler lets out is
// logged with the event's id and the loop goes on, which is why handlers such as OnAppThink may
// rethrow. Exceptions of other types pass through to the toolkit.
void CorvaneMonitorApp::HandleEvent(wxEvtHandler* handler, wxEventFunction func, wxEvent& event) const
{
    try {
        wxApp::HandleEvent(handler, func, event);
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "HandleEvent");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Unexpected exception from event %d", event.GetId());
    }
}

void CorvaneMonitorApp::OnEndSession(wxCloseEvent&)
{
    Exit(true);
}

// Handles the query without a veto and without Skip, so the monitor does not hold up the end of
// the session and no other handler is asked.
void CorvaneMonitorApp::OnQueryEndSession(wxCloseEvent&) {}

void CorvaneMonitorApp::OnActivateApp(wxActivateEvent& event)
{
    if (CVMFrame* frame = mainFrame) {
        frame->OnActivateApp(event);
    }
}

// AddPendingEvent queues a copy, so the local event may go out of scope, and the handler runs
// later on the user-interface thread. That also lets code on another thread use this to pass work
// to the windows.
void CorvaneMonitorApp::PostAppEvent(wxEventType type, int value, const wxString& text)
{
    wxCommandEvent event(type, -1);
    event.SetInt(value);
    event.SetString(text);
    AddPendingEvent(event);
}

// ---------------------------------------------------------------------------------------------
// The tick

void CorvaneMonitorApp::OnUpdateTimer(wxTimerEvent&)
{
    PostAppEvent(EVT_APP_THINK);
}

// Think can open a modal dialog, such as the password prompt, whose loop goes on delivering ticks.
// Those ticks are dropped here rather than run inside the unfinished one. The flag is cleared on
// an exception as well; left set, it would stop the monitor's tick for good.
void CorvaneMonitorApp::OnAppThink(wxCommandEvent&)
{
    if (inThink) {
        return;
    }
    inThink = true;
    try {
        Think();
    } catch (...) {
        inThink = false;
        throw;
    }
    inThink = false;
}

void CorvaneMonitorApp::Think()
{
    if (shutdownStarted) {
        return;
    }
    if (monitorEndRequested) {
        // Through the exit event, which waits for the loop when the request came before it ran:
        // ending the toolkit before its loop runs would end the process with status 255.
        if (!endRequestPosted) {
            // Posted once only, however many ticks pass before the exit event is handled. The
            // ticks in between do nothing else.
            endRequestPosted = true;
            PostAppEvent(EVT_APP_EXIT);
        }
        return;
    }
    // Runs on every tenth think, so about every ten seconds with the one-second timer.
    if (++tickCount % 10 == 0) {
        CStr::CompactFreePartial(200);
    }
    // Comes before the mode check because ConnectToGateway does nothing while a main window
    // exists. After a lost connection the old window has to go first; when that succeeds, the same
    // tick can already offer the login again.
    if (destroyMainFramePending) {
        AttemptToDestroyMainFrame();
    }
    if (connectionMode == 1) {
        ConnectToGateway();
        return;
    }
    if (passwordPromptPending) {
        // Cleared before the prompt opens, so the request is used up even if the prompt throws.
        // OnConnectToServiceException sets it again when the service refuses the next password.
        passwordPromptPending = false;
        PromptForMonitorStartupPassword();
    }
    if (!connected && !errorBoxShowing) {
        try {
            ConnectToService();
        } catch (CVException&) {
            // The next tick tries again.
        }
    }
    // Counts down the ticks granted by PollFast. The tick that brings the counter from 1 to 0
    // restores the idle delay; at 0 the first test fails and the counter stays there.
    if (fastPollTicks > 0 && --fastPollTicks == 0) {
        connection.SetPollDelay(kIdlePollDelayMs);
    }
    if (CVMFrame* frame = mainFrame) {
        try {
            frame->Think();
        } catch (CVException& e) {
            e.AddStackTrace(kTrailSource, __LINE__, "Think");
            // The service no longer knows this monitor's handle, so the state is set as in
            // InvalidateStolenManager. The window then thinks a second time to show it at once,
            // not a tick later.
            if (e.HasNestedException(xBadObjectHandle)) {
                managerReady = false;
                reconnectRequested = false;
                managerStolen = 1;
                try {
                    frame->Think();
                } catch (CVException&) {
                    // The window shows the taken-over state; nothing more to do this tick.
                }
            }
        }
    }
    if (!connected) {
        return;
    }
    if (!managerReady) {
        if (reconnectRequested) {
            // The connection is up but the manager is not usable. ConnectToService does nothing
            // while connected is set, so it is cleared to let a new greeting start;
            // OnConnectedToService then makes the manager ready again.
            connected = false;
            try {
                ConnectToService();
            } catch (CVException& e) {
                e.AddStackTrace(kTrailSource, __LINE__, "Think");
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error reconnecting");
            }
        }
        return;
    }
    // The monitor's own update check is switched off in this program (see CVMUpdater).
    FlushDebugText();
}

// AddDebugPrint only collects text; it reaches the dialog here, in a tick. Think gets this far
// only while connected with a ready manager, so until then the text waits in debugText.
void CorvaneMonitorApp::FlushDebugText()
{
    if (debugDialog == nullptr || debugText.IsEmpty()) {
        return;
    }
    debugDialog->text->AppendText(debugText.Take());
}

// ---------------------------------------------------------------------------------------------
// Windows

void CorvaneMonitorApp::RestoreAfterSetup(int bucketID)
{
    if (CVMFrame* frame = mainFrame.load()) {
        frame->RestoreAfterSetup(bucketID);
    } else {
        // No window yet: SetupMainFrame passes the number on when it makes one. Zero there means
        // that nothing is waiting, and a second call before that replaces the first number.
        pendingRestoreAfterSetup = bucketID;
    }
}

// Reached both after a service was chosen and after it answered the greeting. The second call
// finds the window and returns, so whichever comes first makes it.
void CorvaneMonitorApp::SetupMainFrame()
{
    if (mainFrame != nullptr) {
        return;
    }
    wxString title = "Corvane Activity Monitor";
    if (runMode == kRunModeStandalone) {
        title += " - Standalone";
    }
    auto* frame = new CVMFrame(nullptr, CVMFrame::kId, title, wxDefaultPosition, wxSize(600, 400),
                               wxDEFAULT_FRAME_STYLE, "frame");
    frame->SetApplication(this);
    mainFrame = frame;
    if (pendingRestoreAfterSetup != 0) {
        frame->RestoreAfterSetup(pendingRestoreAfterSetup);
        pendingRestoreAfterSetup = 0;
    }
    // The debug dialog has no parent and is not taken down by AttemptToDestroyMainFrame, so a new
    // main window after a lost connection may find the old one, with its text, still there.
    if (debugDialog == nullptr) {
        debugDialog = new CVMDebugDialog(nullptr, -1, "Corvane Debug Log", wxDefaultPosition, wxSize(600, 400),
                                         wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    }
    SetActive(true, frame);
    frame->Show(true);
}

void CorvaneMonitorApp::ShowMainFrame()
{
    if (CVMFrame* frame = mainFrame) {
        frame->Show(true);
        frame->Raise();
    }
}

void CorvaneMonitorApp::ShowConfiguration()
{
    if (CVMFrame* frame = mainFrame) {
        frame->ShowConfiguration(kShowConfigurationPage, 0, 0);
    }
}

void CorvaneMonitorApp::RequestUserAttention()
{
    if (CVMFrame* frame = mainFrame) {
        frame->RequestUserAttention(wxUSER_ATTENTION_INFO);
    }
}

bool CorvaneMonitorApp::IsApplicationActive()
{
    return IsActive();
}

// May need several ticks. Each early return below leaves destroyMainFramePending set, and Think
// calls again. With one dialog open, the first tick asks it to end, and the window is destroyed on
// a later one, once the dialog's loop has returned.
void CorvaneMonitorApp::AttemptToDestroyMainFrame()
{
    CVMFrame* frame = mainFrame;
    if (frame == nullptr) {
        destroyMainFramePending = false;
        return;
    }
    // Children of a child first, so a dialog opened from a dialog goes before its parent. The
    // window's own stack of modal dialogs is left to CloseModalDialogs, which ends them one loop
    // after another; a modal dialog shown some other way is closed as any other window.
    std::function<void(wxWindow*)> closeTopLevels = [&](wxWindow* window) {
        // A copy of the list, because closing a child can remove it from the window's own list
        // while this loop walks through it.
        wxWindowList children = window->GetChildren();
        for (wxWindow* child : children) {
            closeTopLevels(child);
            auto* dialog = dynamic_cast<wxDialog*>(child);
            if (child->IsTopLevel() && (dialog == nullptr || !frame->ShowsModal(dialog))) {
                child->Close(true);
            }
        }
    };
    closeTopLevels(frame);
    frame->CloseModalDialogs();
    if (frame->ModalDepth() != 0) {
        return;  // a dialog's loop has yet to return into the window: the next tick tries again
    }
    for (wxWindow* child : frame->GetChildren()) {
        // A top-level window that was already destroyed stays among the children until the toolkit
        // deletes it when idle. Such a window counts as closed here.
        if (child->IsTopLevel() && !wxPendingDelete.Member(child)) {
            return;  // still open: the next tick tries again
        }
    }
    connection.ShutdownAndWait();
    connectInProgress = false;
    DetachMainFrame();
    frame->Destroy();
    destroyMainFramePending = false;
}

void CorvaneMonitorApp::ShowExceptionBox(ExceptionType type, const CVException& exception, const char* context)
{
    ShowExceptionMessageBox(type, exception, context, nullptr);
}

int CorvaneMonitorApp::ShowBox(const wxString& message, const wxString& caption, long style)
{
    return ShowMonitorMessageBox(message, caption, style | wxCENTRE, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The start-up sequence

bool CorvaneMonitorApp::StartupApp()
{
    // Returns true when the monitor may go on, which includes a start-up that was put off with
    // deferStartup, and false when the caller should shut the program down. The manager must exist
    // already.
    deferStartup = false;
    ICVManager* held = manager;
    try {
        if (!held->IsOnline(true, nullptr)) {
            deferStartup = true;
            return true;
        }
        held->Startup();
        GlobalConfig* config = held->GetActiveConfiguration();
        try {
            if (config != nullptr) {
                if (CVMFrame* frame = mainFrame) {
                    // The window takes ownership of the configuration it is given, so it gets a
                    // copy; the original is still read below and then deleted here.
                    frame->UpdateForConfig(new GlobalConfig(*config, false));
                    ExternClearException(transportErrorExceptionActivityID);
                }
                if (config->enableDebugMode.value) {
                    velmorDebugLevel = 5;
                }
                if (desktopNoticeSwitch) {
                    desktopNoticeSwitch(config->sendGrowlNotifications.value);
                }
            }
        } catch (CVException& e) {
            delete config;
            CV_RETHROW(e);
        }
        delete config;
        VELMOR_DEBUG_PRINT(3, "Configuration Path: %s", (const char*)GetLastConfigFileName());
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Failed to startup");
        // Result 1 puts the start-up off and counts the try, 2 clears the configuration and runs
        // the setup wizard, and anything else gives up. With 2 a failed clear already yields
        // false, so the wizard does not run.
        switch (HandleStartupException(e)) {
        case 1:
            ++startupRetryCount;
            deferStartup = true;
            return true;
        case 2:
            return ClearConfig() && RunFirstTimeSetupWizard();
        default:
            return false;
        }
    }
    // The empty exception only carries the text along the normal reporting path, so both the
    // window and the debug log tell that the earlier failures are over.
    if (startupRetryCount > 0) {
        CVException none;
        OnException(ExceptionInformational, none,
                    "Corvane has recovered from one or more errors and completed startup successfully.");
    }
    if (startAllBackups || !startBackupNames.empty()) {
        std::unique_ptr<GlobalConfig> active(held->GetActiveConfiguration());
        if (active) {
            for (BucketConfig* disk = active->buckets.BeginIteration(); disk != nullptr;
                 disk = active->buckets.NextItem(disk)) {
                for (BackupJobConfig* job = disk->backupJobs.BeginIteration(); job != nullptr;
                     job = disk->backupJobs.NextItem(job)) {
                    // Disabled jobs are passed over even when all backups were asked for.
                    if (!job->enabled.value) {
                        continue;
                    }
                    bool named = false;
                    for (const std::string& name : startBackupNames) {
                        // A name on the command line may be the job's name or its GUID. The
                        // comparison is exact, so "docs" does not start a job called "Docs". A job
                        // matched by several names still starts once, since the loop only sets a
                        // flag.
                        named = named || name == (const char*)job->jobName.value ||
                                name == (const char*)job->backupJobGUID.value;
                    }
                    if (startAllBackups || named) {
                        held->RunBackup(disk->bucketID.value, job->backupJobID.value);
                    }
                }
            }
        }
    }
    if (CVMFrame* frame = mainFrame) {
        frame->SetIdleExitDelay(exitDelayMinutes);
    }
    return true;
}

void CorvaneMonitorApp::OnBeginAppStartup(wxCommandEvent&)
{
    if (!StartupApp()) {
        ShutdownApp(true);
    }
}

// ---------------------------------------------------------------------------------------------
// The connection's application side

void CorvaneMonitorApp::ConnectToGateway()
{
    // Think calls this on every tick in mode 1. The flag keeps it from opening a second connector
    // and is cleared again when a service is selected. A main window still in place means the old
    // connection is not yet cleared away.
    if (gatewayConnectorShown || mainFrame != nullptr) {
        return;
    }
    gatewayConnectorShown = true;
    if (runMode == kRunModeStandalone && localServiceTransport) {
        // The service runs in this process: no relay to log in to.
        ReplaceTransport(localServiceTransport());
        PostAppEvent(EVT_GATEWAY_SERVICE_SELECTED);
        return;
    }
    if (gateway == nullptr) {
        // Made once and kept for later logins. The transport that sends through it and the
        // connector that listens on it must go before it does, as FinalCleanup arranges.
        gateway = new CVGatewayConnection();
    }
    PostAppEvent(EVT_SHOW_GATEWAY_CONNECTOR);
}

void CorvaneMonitorApp::OnShowGatewayConnector(wxCommandEvent&)
{
    ShowGatewayConnector();
}

void CorvaneMonitorApp::ShowGatewayConnector()
{
    if (gatewayConnector == nullptr) {
        auto* made = new CVMGatewayConnector(nullptr, gateway, this);
        // Stored before the exit check, so that OnGatewayConnectorCancelled recognises the
        // connector as the current one and clears the pointer before destroying it.
        gatewayConnector = made;
        if (made->ExitChosen()) {
            // "Exit" in the network check.
            OnGatewayConnectorCancelled(made);
            return;
        }
    }
    gatewayConnector->Show();
    SetActive(true, gatewayConnector);
}

void CorvaneMonitorApp::OnGatewayServiceChosen()
{
    PostAppEvent(EVT_GATEWAY_SERVICE_SELECTED);
}

void CorvaneMonitorApp::OnGatewayConnectorCancelled(CVMGatewayConnector* connector)
{
    // The pointer is cleared only if it still names this connector, so a late notice from an older
    // one does not make the application forget its successor.
    if (gatewayConnector == connector) {
        gatewayConnector = nullptr;
    }
    connector->Destroy();
    ShutdownApp(true);
}

void CorvaneMonitorApp::OnGatewayConnectorGone(CVMGatewayConnector* connector)
{
    if (gatewayConnector == connector) {
        gatewayConnector = nullptr;
    }
}

void CorvaneMonitorApp::OnGatewayServiceSelected(wxCommandEvent&)
{
    if (CVMGatewayConnector* connector = gatewayConnector) {
        // Cleared before Destroy, so that a notice through OnGatewayConnectorGone while the
        // connector is going finds nothing to change. In standalone mode with a service in this
        // process there is no connector, and this block is skipped.
        gatewayConnector = nullptr;
        connector->Destroy();
    }
    connectionMode = 2;
    gatewayConnectorShown = false;
    SetupMainFrame();
}

// Called from every tick without a connection, so it must do nothing while a greeting is under
// way. Without the connectInProgress test each tick would start the greeting over again.
void CorvaneMonitorApp::ConnectToService()
{
    if (connected || connectInProgress || shutdownStarted) {
        return;
    }
    StartAsyncConnectToService();
}

void CorvaneMonitorApp::StartAsyncConnectToService()
{
    if (shutdownStarted) {
        return;
    }
    connection.StartAsyncThread(false);
    if (!connection.AsyncThreadRunning()) {
        // No thread to greet with (the start has said why): no greeting is in progress, and
        // the next tick tries again.
        return;
    }
    connectInProgress = true;
    // The password is set before the state changes, because asHello is what makes the thread greet
    // the service with it. The answer comes back as EVT_CONNECTED_TO_SERVICE or
    // EVT_CONNECT_TO_SERVICE_EXCEPTION.
    connection.SetHelloPassword(helloPassword);
    connection.SetState(asHello);
}

// Also true when the thread still runs but has been told to stop. The connection's event handlers
// ask this to tell a late event of an abandoned connection from an answer that still counts.
bool CorvaneMonitorApp::ConnectionEnded() const
{
    return !connection.AsyncThreadRunning() || connection.AsyncShutdownRequested();
}

bool CorvaneMonitorApp::ShouldConfigure()
{
    return !manager.load()->IsConfigured();
}

void CorvaneMonitorApp::OnConnectedToService(wxCommandEvent&)
{
    // The greeting ends here whichever way this returns (or throws): a flag left set would keep
    // the monitor from ever greeting a service again.
    struct EndGreeting {
        bool& inProgress;
        ~EndGreeting() { inProgress = false; }
    } endGreeting{connectInProgress};
    if (ConnectionEnded()) {
        // Posted just before the connection was let go: that greeting ended with it, and
        // whatever let it go decides what comes next.
        return;
    }
    connected = true;
    everConnected = true;
    if (manager == nullptr) {
        // Made at the first successful greeting and kept across reconnects; only managerReady says
        // whether it can be used now.
        manager = new CVManagerProxy(this);
    }
    // The cast is not checked at run time. The manager made above is a CVManagerProxy, and one put
    // in place beforehand must be one too.
    auto* proxy = static_cast<CVManagerProxy*>(manager.load());
    try {
        // managerReady follows only after this has succeeded. If it throws, the flag keeps its
        // earlier value until the catch block below clears it.
        proxy->Retain();
        managerReady = true;
        managerStolen = 0;
        reconnectRequested = false;
        if (ShouldConfigure() && !Configure()) {
            return;
        }
        if (!proxy->IsConfiguredThrows()) {
            ShowBox("Corvane has not been properly configured and cannot run. Please try again or contact support.",
                    "Configuration Error", wxOK | wxICON_ERROR);
            ShutdownApp(true);
            return;
        }
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "OnConnectedToService");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error connecting to the service");
        // The second argument forces the invalidation. If Retain was the call that failed,
        // managerReady may still be false, and without force InvalidateManagerHandle would return
        // at once and leave connected set.
        if (e.code == xServiceTransport || e.code == xGatewayTransport) {
            // The service went: as any lost service.
            InvalidateManagerHandle(false, true);
        } else {
            // The service refused one step: the next tick greets it again.
            connected = false;
            managerReady = false;
        }
        return;
    }
    if (ConnectionEnded()) {
        // Let go while a box or the configuration was open: no window and no polls for it.
        connected = false;
        managerReady = false;
        return;
    }
    SetupMainFrame();
    // Polling starts after the window exists, because several of the sink methods below drop what
    // they receive when there is no window to pass it to.
    connection.SetState(asPolling);
    if (!StartupApp()) {
        ShutdownApp(true);
    }
}

void CorvaneMonitorApp::OnConnectToServiceException(wxCommandEvent&)
{
    connectInProgress = false;
    const CVException* last = connection.GetLastException();
    if (last == nullptr || ConnectionEnded()) {
        // A failure of a connection already let go is not the service's answer to this monitor.
        return;
    }
    // Copied because the exception belongs to the connection, while the box below runs its own
    // event loop, during which the connection may change it.
    CVException failure(*last);
    switch (failure.code) {
    case xHelloMismatch:
    default:
        // Once a service has been reached in this run, an unlisted error is only logged, and since
        // no greeting is in progress any more the next tick tries again. Before the first success
        // the same error is shown and ends the program. A mismatch of the two sides ends it in
        // both cases.
        if (failure.code != xHelloMismatch && everConnected) {
            VELMOR_DEBUG_EXCEPTION(5, ExceptionError, failure, "Error communicating with service");
            return;
        }
        {
            const char* context = failure.code == xHelloMismatch ? "Frontend and Service do not match."
                                                                 : "Unable to connect to background service.";
            // Ticks go on while the box is open. The flag keeps Think from starting another
            // greeting, whose failure would open a second box over this one.
            errorBoxShowing = true;
            failure.AddStackTrace(kTrailSource, __LINE__, "OnConnectToServiceException");
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, failure, "%s", context);
            ShowExceptionBox(ExceptionError, failure, context);
            errorBoxShowing = false;
            ShutdownApp(true);
        }
        return;
    case xSettingsPasswordInvalid:
        passwordPromptPending = true;
        return;
    case xServiceTransport:
    case xConnectFailed:
    case xGatewayTransport:
        InvalidateManagerHandle(false, true);
        return;
    }
}

void CorvaneMonitorApp::InvalidateManagerHandle(bool quiet, bool force)
{
    // The first call clears managerReady, so later unforced reports of the same loss return here
    // and the user is told once.
    if (!managerReady && !force) {
        return;
    }
    connected = false;
    managerReady = false;
    managerStolen = 0;
    if (connectionMode != 0) {
        connectionMode = 1;
    }
    try {
        connection.SetState(asIdle);
    } catch (CVException&) {
        // Not running: it is idle all the same.
    }
    // A quiet call sends 1, and OnManagerHandleInvalidated shows its boxes only for 0.
    PostAppEvent(EVT_MANAGER_HANDLE_INVALIDATED, quiet ? 1 : 0);
}

// Unlike InvalidateManagerHandle this leaves connected and the mode alone, so the monitor does not
// go back to the login. Think then stops at its managerReady test on each tick until
// reconnectRequested is set.
void CorvaneMonitorApp::InvalidateStolenManager()
{
    managerReady = false;
    reconnectRequested = false;
    managerStolen = 1;
    try {
        connection.SetState(asIdle);
    } catch (CVException&) {
        // Not running: it is idle all the same.
    }
    PostAppEvent(EVT_MANAGER_HANDLE_STOLEN);
}

void CorvaneMonitorApp::OnManagerHandleInvalidated(wxCommandEvent& event)
{
    if (runMode == kRunModeStandalone && event.GetInt() == 0) {
        // The service of this process has stopped: there is no login to return to and nothing
        // to reconnect to (every new try would fail and show this box again). The monitor ends
        // as after a stopping signal, and the process with it.
        ShowBox("The background service of this program has stopped.  Corvane will now exit.", "Connection Lost",
                wxOK);
        if (CVMFrame* frame = mainFrame) {
            frame->OnManagerHandleInvalidated();
        }
        RequestMonitorEnd();
        return;
    }
    if (connectionMode != 0 && event.GetInt() == 0) {
        ShowBox("The connection to the remote service has been lost.  You will be returned to the login window.",
                "Connection Lost", wxOK);
    }
    if (CVMFrame* frame = mainFrame) {
        frame->OnManagerHandleInvalidated();
    }
    if (connectionMode != 0) {
        // The window is not destroyed here but by the following ticks through
        // AttemptToDestroyMainFrame, which can wait for open dialogs to return.
        SetIconState(isIdle);
        destroyMainFramePending = true;
    }
}

void CorvaneMonitorApp::OnManagerHandleStolen(wxCommandEvent&)
{
    if (CVMFrame* frame = mainFrame) {
        frame->OnManagerHandleInvalidated();
    }
}

// Calling this again during a fast phase sets the counter back to its full value, so the fast
// phase lasts that many ticks from the latest call.
void CorvaneMonitorApp::PollFast()
{
    connection.SetPollDelay(kFastPollDelayMs);
    fastPollTicks = kFastPollTicks;
}

void CorvaneMonitorApp::OnPendingManagerEventsAvailable(wxCommandEvent&)
{
    // The cast gives null both without a manager and with one of another type; in both cases there
    // is no queue to empty.
    if (auto* proxy = dynamic_cast<CVManagerProxy*>(manager.load())) {
        proxy->DispatchPendingEvents();
    }
}

void CorvaneMonitorApp::OnShowUpdatePrompt(wxCommandEvent&)
{
    // The monitor's update check is switched off in this program: nothing to show.
}

// Keeps a copy of its own, so the caller still owns the object it passes.
void CorvaneMonitorApp::SetProxyServer(ConfigProxyServer* proxy)
{
    delete proxyServer;
    proxyServer = new ConfigProxyServer(*proxy, false);
}

// ---------------------------------------------------------------------------------------------
// Configuration of the service

bool CorvaneMonitorApp::ClearConfig()
{
    // Read before the attempt, so that the message names the way that was actually tried even if
    // the failure changes managerReady on its way here.
    const bool throughManager = managerReady && manager.load() != nullptr;
    try {
        ClearConfigOrThrow();
        return true;
    } catch (CVException& e) {
        const char* context = throughManager ? "Error resetting configuration" : "Error clearing configuration";
        e.AddStackTrace(kTrailSource, __LINE__, "ClearConfig");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "%s", context);
        ShowExceptionBox(ExceptionError, e, context);
        return false;
    }
}

void CorvaneMonitorApp::ClearConfigOrThrow()
{
    ICVManager* held = manager;
    if (managerReady && held != nullptr) {
        // The copy comes first: once cleared, a cancelled setup deletes the file.
        held->BackupConfig();
        held->SetConfig(CreateGlobalConfig());
    } else {
        // The service keeps its copy before it deletes the file.
        ClearServiceConfig();
    }
    // Reached only when nothing above threw, so a failed clear does not mark the configuration as
    // cleared.
    configurationCleared = true;
}

void CorvaneMonitorApp::ClearServiceConfiguration()
{
    ClearConfigOrThrow();
}

// ---------------------------------------------------------------------------------------------
// The event sink

void CorvaneMonitorApp::OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int bucketID,
                                         int backupJobID, int notifyParam)
{
    // Both lists belong to this method once it is called. The window takes them over; without a
    // window they are deleted here, or they would leak.
    if (CVMFrame* frame = mainFrame) {
        frame->OnBackupFileList(files, deletions, bucketID, backupJobID, notifyParam);
    } else {
        delete files;
        delete deletions;
    }
}

void CorvaneMonitorApp::OnConfigurationChanged()
{
    GlobalConfig* active = nullptr;
    try {
        active = manager.load() != nullptr ? manager.load()->GetActiveConfiguration() : nullptr;
    } catch (CVException&) {
        // If the configuration cannot be read, the window simply keeps the one it has. Having no
        // configuration at all, or no manager to ask, is treated as a broken assumption below and
        // throws.
        return;
    }
    if (active == nullptr) {
        CV_THROW(xAssertFailed, "newGlobalConfig != NULL");
    }
    if (CVMFrame* frame = mainFrame) {
        frame->UpdateForConfig(active);
    } else {
        delete active;
    }
}

void CorvaneMonitorApp::OnDebugPrint(const char* text)
{
    AddDebugPrint(text);
}

// Takes the same lock as OnException and OnClearException. A report being delivered on another
// thread finishes before the pointer is cleared, and later ones find no window, so the caller can
// destroy the window it gets back. The mutex is recursive, so a report raised on the same thread
// during another one does not block itself.
CVMFrame* CorvaneMonitorApp::DetachMainFrame()
{
    std::lock_guard<std::recursive_mutex> reports(mainFrameReports);
    return mainFrame.exchange(nullptr);
}

void CorvaneMonitorApp::OnException(ExceptionType type, const CVException& exception, const char* context)
{
    {
        std::lock_guard<std::recursive_mutex> reports(mainFrameReports);
        if (CVMFrame* frame = mainFrame) {
            frame->AddException(type, exception, context);
        }
    }
    // Outside the lock, since the debug text does not touch the window. The message is kept here
    // even when there is no window to show it.
    AddDebugPrint(FormatExceptionDetailed(type, &exception, context));
}

void CorvaneMonitorApp::OnClearException(int activity)
{
    std::lock_guard<std::recursive_mutex> reports(mainFrameReports);
    if (CVMFrame* frame = mainFrame) {
        frame->ClearException(activity);
    }
}

void CorvaneMonitorApp::OnMapDrive(const char*, int, const char*, bool) {}

void CorvaneMonitorApp::OnUnmapDrive(const char*) {}

void CorvaneMonitorApp::OnFileSync(const char* path, FileSystemEntity entity, FileSystemOperation operation)
{
    ShellHelper::OnFileSync(path, entity, operation);
}

void CorvaneMonitorApp::OnRefreshSyncFolderIcon(const char* path)
{
    ShellHelper::OnRefreshSyncFolderIcon(path);
}

void CorvaneMonitorApp::OnMoveToTrashOrDelete(const char* path)
{
    std::unique_ptr<GlobalConfig> active;
    try {
        if (ICVManager* held = manager) {
            active.reset(held->GetActiveConfiguration());
        }
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "OnMoveToTrashOrDelete");
    }
    // If the configuration could not be read, active is null and MayDelete refuses, so a failure
    // leads to keeping the file.
    if (!ShellHelper::MayDelete(path, runMode, active.get())) {
        VELMOR_DEBUG_PRINT(
            2, "Sync: Not deleting \"%s\": it is not inside a sync folder of the service in this process.", path);
        return;
    }
    ShellHelper::OnMoveToTrashOrDelete(path);
}

void CorvaneMonitorApp::OnShowConfiguration(ShowableConfiguration which)
{
    CVMFrame* frame = mainFrame;
    if (frame == nullptr) {
        return;
    }
    // Any other kind throws, but only if there is a window; without one every request is dropped
    // above.
    if (which != scConfiguration) {
        throw CVException(xNotImplemented, __FILE__, __LINE__, "", "xNotImplemented", nullptr, "");
    }
    frame->ShowConfiguration(kServiceShowConfigurationPage, 0, 0);
}

void ShellHelper::OnFileSync(const char* path, FileSystemEntity entity, FileSystemOperation operation)
{
    RefreshFileOverlayIcons(path, entity, operation);
}

void ShellHelper::OnRefreshSyncFolderIcon(const char* path)
{
    RefreshSyncFolderIcon(path);
}

void ShellHelper::OnMoveToTrashOrDelete(const char* path)
{
    // The trash is tried first. Only when that fails is the entry deleted for good.
    if (MoveToTrashUTF8(path) == 0) {
        return;
    }
    struct stat info;
    bool failed;
    // lstat looks at the entry itself, so a symbolic link to a directory is removed as a link with
    // unlink and the directory it points to stays. If the entry does not exist, unlink fails too
    // and the message below is logged.
    if (lstat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
        failed = DeleteDirectory(path) != 0;
    } else {
        failed = unlink(path) != 0;
    }
    if (failed) {
        VELMOR_DEBUG_PRINT(3, "Sync: Could not delete file \"%s\". It may be open in another program.", path);
    }
}

// Decides whether the sync may remove a path. It allows this only in standalone mode, for an
// absolute path without "." or ".." components that lies below the base folder of some sync entry.
// Whatever is missing or unclear gives false.
bool ShellHelper::MayDelete(const char* path, int runMode, const GlobalConfig* configuration)
{
    if (runMode != kMonitorRunModeStandalone || configuration == nullptr || path == nullptr || path[0] != '/') {
        return false;
    }
    std::string target(path);
    // No "." or ".." component may lead the path out of the folder it names.
    for (size_t start = 0; start < target.size();) {
        size_t end = target.find('/', start);
        std::string component = target.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component == "." || component == "..") {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    auto* config = const_cast<GlobalConfig*>(configuration);
    for (BucketConfig* disk = config->buckets.BeginIteration(); disk != nullptr;
         disk = config->buckets.NextItem(disk)) {
        for (BackupDirectoryConfig* folder = disk->syncConfig.BeginIteration(); folder != nullptr;
             folder = disk->syncConfig.NextItem(folder)) {
            std::string base((const char*)folder->basePath.value);
            // With a base of "/" every absolute path would count as inside, so such entries allow
            // nothing.
            if (base.empty() || base == "/") {
                continue;
            }
            // The closing slash keeps neighbours apart. With the base "/data/sync/" (11
            // characters) "/data/sync/a" matches, while "/data/sync2/a" differs at the eleventh
            // character. "/data/sync" and "/data/sync/" are not longer than the base and are
            // refused.
            if (base.back() != '/') {
                base += '/';
            }
            // Strictly inside: the sync folder itself is never deleted this way.
            if (target.size() > base.size() && target.compare(0, base.size(), base) == 0) {
                // The loop over the disks is left before its end, so its iteration has to be
                // cancelled explicitly.
                config->buckets.CancelIteration();
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Debug output

void CorvaneMonitorApp::AddDebugPrint(const char* text)
{
    debugText.Add(text);
}

void CorvaneMonitorApp::ShowDebugDialog()
{
    if (debugDialog == nullptr) {
        return;
    }
    bool debugModeOn = false;
    try {
        ICVManager* held = manager;
        std::unique_ptr<GlobalConfig> active(held != nullptr ? held->GetActiveConfiguration() : nullptr);
        // Without a manager or a configuration the dialog is not shown. When reading the
        // configuration throws, it is shown all the same, so the log can still be read while the
        // service does not answer.
        if (!active) {
            return;
        }
        debugModeOn = active->enableDebugMode.value;
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "ShowDebugDialog");
        debugModeOn = true;  // the check box stays hidden
    }
    debugDialog->PrepareAsDebugLog(debugModeOn);
    debugDialog->Show(true);
    debugDialog->Raise();
}

bool CorvaneMonitorApp::IsServiceDebugModeEnabled()
{
    try {
        ICVManager* held = manager;
        std::unique_ptr<GlobalConfig> active(held != nullptr ? held->GetActiveConfiguration() : nullptr);
        return active && active->enableDebugMode.value;
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "IsServiceDebugModeEnabled");
        return false;
    }
}

void CorvaneMonitorApp::SetDebugLevel(int level)
{
    // The monitor's own level changes first and stays changed even if the service cannot be told;
    // that failure is only logged as a warning.
    velmorDebugLevel = level;
    try {
        VXRMethodCall call("SetDebugLevel");
        call.StartParams();
        call.AddParam("level", level);
        call.EndParams();
        VXRMethodResponse response;
        GetTransport()->Perform(&call, &response, kServiceCallTimeout);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Error while setting debug level");
    }
}

// ---------------------------------------------------------------------------------------------
// Icons

void CorvaneMonitorApp::LoadIcons()
{
    // The handler is added once only. wxImage owns it from then on, so it is not deleted here.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        wxImage::AddHandler(new wxPNGHandler);
    }
    logoBitmap = wxBitmap(ImageFromVpm(logo128_vpm), wxBITMAP_SCREEN_DEPTH, 1.0);
    stateIcons[siActive] = IconFromVpm(active16_vpm);
    stateIcons[siIdle] = IconFromVpm(idle16_vpm);
    stateIcons[siConnecting] = IconFromVpm(connecting16_vpm);
    stateIcons[siOffline] = IconFromVpm(offline16_vpm);
    stateIcons[siError] = IconFromVpm(error16_vpm);
    defaultIcon = stateIcons[siIdle];
}

void CorvaneMonitorApp::SetupTaskbarIcon()
{
    CVMTaskBarIcon::WaitForTaskbarArea();
    trayIcon = new CVMTaskBarIcon(this);
    trayIcon->SetIconSafe(stateIcons[siConnecting], "Corvane Monitor");
}

const char* CorvaneMonitorApp::TooltipFor(IconState state)
{
    switch (state) {
    case isError:
        return "Corvane Monitor (error pending)";
    case isActive:
        return "Corvane Monitor (active)";
    case isOffline:
        return "Corvane Monitor (offline)";
    case isConnecting:
        return "Corvane Monitor (connecting)";
    default:
        return "Corvane Monitor";
    }
}

void CorvaneMonitorApp::SetIconState(IconState state)
{
    // A repeated state is ignored, except for isActive, where each further call shows the next
    // picture and so makes the icon blink.
    if (state == iconState && state != isActive) {
        return;
    }
    if (trayIcon != nullptr) {
        const wxIcon* icon = &defaultIcon;
        switch (state) {
        case isActive:
            // The phase goes 0, 1, 0, 1 and is used directly as an index, so the icon alternates
            // between siActive and siIdle. This depends on those two being the first entries of
            // stateIcons.
            activeIconPhase = (activeIconPhase + 1) % 2;
            icon = &stateIcons[activeIconPhase];
            break;
        case isError:
            icon = &stateIcons[siError];
            break;
        case isOffline:
            icon = &stateIcons[siOffline];
            break;
        case isConnecting:
            icon = &stateIcons[siConnecting];
            break;
        default:
            break;
        }
        trayIcon->SetIconSafe(*icon, TooltipFor(state));
    }
    iconState = state;
}

// Has to be called before the application object starts, because OnInit copies the value once into
// runMode.
void CorvaneMonitorApp::SetProcessRunMode(int mode)
{
    processRunMode = mode;
}

void CorvaneMonitorApp::SetProcessSettingsPath(const char* path)
{
    // Null is stored as an empty path, because building a std::string from a null pointer is not
    // allowed.
    processSettingsPath = path != nullptr ? path : "";
}

// The function is called anew each time ConnectToGateway goes the standalone way, and
// ReplaceTransport receives what it returns.
void CorvaneMonitorApp::SetLocalServiceTransport(std::function<VXRTransport*()> make)
{
    localServiceTransport = std::move(make);
}

void CorvaneMonitorApp::SetDesktopNoticeSwitch(std::function<void(bool)> enable)
{
    desktopNoticeSwitch = std::move(enable);
}

// Does nothing if no switch was set. StartupApp uses the same switch to apply the setting from the
// service's configuration.
void CorvaneMonitorApp::EnableDesktopNotices(bool enable)
{
    if (desktopNoticeSwitch) {
        desktopNoticeSwitch(enable);
    }
}
