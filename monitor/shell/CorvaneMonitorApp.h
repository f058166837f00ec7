// CorvaneMonitorApp: the monitor's application object. It reads the monitor's command line,
// drives everything from one 1000 ms tick (Think), greets the chosen service and polls it
// through the connection thread, runs the start-up sequence once the service answered, and ends
// the monitor or returns it to the relay login. It is also the monitor's event sink: the
// manager proxy replays the service's events on it, and the debug sink hands it the monitor's
// own debug lines and exception reports (in the standalone mode also those of the engine in
// this process).
//
// What it is not: the main window's display, the relay login and the choice of a service, the
// start-up error dialogs and the setup wizard live in their own classes; here they are reached
// through the operations marked as such below.
//
// Application states:
//
//     relay login (connectionMode 1) --service chosen--> chosen (2) --hello answered--> connected
//       --ManagerRetain--> manager held (polling) --StartupApp--> started
//     lost (110, 135, 113 while held): "Connection Lost", main window closed, back to 1
//     taken (111): connected but not held, until a reconnect request greets and retains again
//
// Threads: everything runs on the user-interface thread except the event sink's OnDebugPrint,
// OnException and OnClearException (any thread), and InvalidateManagerHandle and
// InvalidateStolenManager, which the connection thread calls (they only set flags, change the
// thread's state and post). Flags the connection thread reads or writes are atomics.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dialog.h>
#include <wx/icon.h>
#include <wx/timer.h>

#include "CStrMgr.h"
#include "CVExceptionReport.h"
#include "CVMAsyncServiceConnection.h"
#include "CVMConfiguration.h"
#include "CVMGatewayConnector.h"
#include "CorvaneManagerEvents.h"
#include "MonitorAppServices.h"
#include "MonitorDebugText.h"
#include "MonitorEntryPoint.h"
#include "VelmorDebug.h"

class CVMDebugDialog;
class CVGatewayConnection;
class CVMFrame;
class CVMTaskBarIcon;
class ConfigProxyServer;
class GlobalConfig;
class ICVManager;
class VXRTransport;
class wxEventLoopBase;

enum IconState {
    isNone = 0,
    isIdle = 1,
    isError = 2,
    isActive = 3,
    isOffline = 4,
    isConnecting = 5,
};

wxDECLARE_EVENT(EVT_APP_THINK, wxCommandEvent);
wxDECLARE_EVENT(EVT_APP_EXIT, wxCommandEvent);
wxDECLARE_EVENT(EVT_SHOW_UPDATE_PROMPT, wxCommandEvent);
wxDECLARE_EVENT(EVT_CONNECTED_TO_SERVICE, wxCommandEvent);
wxDECLARE_EVENT(EVT_CONNECT_TO_SERVICE_EXCEPTION, wxCommandEvent);
wxDECLARE_EVENT(EVT_SHOW_GATEWAY_CONNECTOR, wxCommandEvent);
wxDECLARE_EVENT(EVT_GATEWAY_SERVICE_SELECTED, wxCommandEvent);
wxDECLARE_EVENT(EVT_BEGIN_APP_STARTUP, wxCommandEvent);
wxDECLARE_EVENT(EVT_PENDING_MANAGER_EVENTS_AVAILABLE, wxCommandEvent);
wxDECLARE_EVENT(EVT_MANAGER_HANDLE_INVALIDATED, wxCommandEvent);
wxDECLARE_EVENT(EVT_MANAGER_HANDLE_STOLEN, wxCommandEvent);

// The desktop side of the sync notices.
class ShellHelper {
public:
    static void OnFileSync(const char* path, FileSystemEntity entity, FileSystemOperation operation);
    static void OnRefreshSyncFolderIcon(const char* path);
    // Deletes a file or a whole folder tree that a sync removed; a failure is a debug line.
    static void OnMoveToTrashOrDelete(const char* path);
    // Whether a delete request may act: only for the service in this process (the path is then
    // on this machine) and only inside one of its configured sync folders. A request from a
    // remote service names a path on another machine, and no service may aim it elsewhere.
    static bool MayDelete(const char* path, int runMode, const GlobalConfig* configuration);
};

class CorvaneMonitorApp : public wxApp,
                          public CorvaneManagerEvents,
                          public IMonitorAppServices,
                          public ICVMGatewayConnectorHost,
                          public IDebugEventSink {
public:
    static const int kThinkTimerId = 10076;
    // How often a stop asks again while a dialog's loop still runs above the main loop.
    static const int kEndRetryMs = 100;
    static const int kIdlePollDelayMs = 5000;
    static const int kFastPollDelayMs = 500;
    static const int kFastPollTicks = 5;
    static const char* const kSettingsFileName;

    CorvaneMonitorApp();
    ~CorvaneMonitorApp() override;

    // wxApp
    bool OnInit() override;
    int OnExit() override;
    void HandleEvent(wxEvtHandler* handler, wxEventFunction func, wxEvent& event) const override;

    // Icon state and the event sink (CorvaneManagerEvents).
    virtual void SetIconState(IconState state);
    void OnConfigurationChanged() override;
    void OnDebugPrint(const char* text) override;
    void OnException(ExceptionType type, const CVException& exception, const char* context) override;
    void OnClearException(int activity) override;
    void OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int bucketID, int backupJobID,
                          int notifyParam) override;
    void OnMapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping) override;
    void OnUnmapDrive(const char* localPath) override;
    void OnFileSync(const char* path, FileSystemEntity entity, FileSystemOperation operation) override;
    void OnRefreshSyncFolderIcon(const char* path) override;
    void OnMoveToTrashOrDelete(const char* path) override;
    void OnShowConfiguration(ShowableConfiguration which) override;

    // IMonitorAppServices
    CVMConfiguration& GetMonitorConfiguration() override { return configuration; }
    void RequestUserAttention() override;
    bool IsApplicationActive() override;
    void ShowDebugDialog() override;
    void SetDebugLevel(int level) override;
    bool IsServiceDebugModeEnabled() override;
    ConfigProxyServer* GetProxyServer() override { return proxyServer; }
    const char* GetUsernamePromptString() override { return "E-mail Address:"; }
    const char* GetUsernameString() override { return "e-mail address"; }

    // The command line; false when the monitor is to end (the text went to standard error).
    bool ProcessCommandLine(const std::vector<std::string>& args);

    int GetRunMode() const { return runMode; }
    static const int kRunModeMonitor = kMonitorRunModeMonitor;
    static const int kRunModeStandalone = kMonitorRunModeStandalone;
    // What the program's entry tells the monitor before its loop starts: the process's run mode
    // (read at start-up) and the switch of the process's desktop notices.
    static void SetProcessRunMode(int mode);
    static void SetDesktopNoticeSwitch(std::function<void(bool)> enable);
    static void SetLocalServiceTransport(std::function<VXRTransport*()> make);
    // The settings file the process's service was told to use instead of its default one (the
    // service's command line); empty: the default.
    static void SetProcessSettingsPath(const char* path);

    void SetDeferStartup() { deferStartup = true; }
    void SetProxyServer(ConfigProxyServer* proxy);
    void PollFast() override;
    // The configuration dialog's "Remove Configuration": ClearConfig, whose failure is thrown.
    void ClearServiceConfiguration() override;
    void EnableDesktopNotices(bool enable) override;
    ICVManager* GetManager() const { return manager.load(); }
    CVMFrame* GetMainFrame() const { return mainFrame.load(); }
    CVMDebugDialog* GetDebugDialog() const { return debugDialog; }
    CVMTaskBarIcon* GetTrayIcon() const { return trayIcon; }
    CVMAsyncServiceConnection& GetConnection() { return connection; }

    // The tick and the windows.
    void Think();
    void SetupMainFrame();
    void ShowMainFrame();
    // The restore the first-time setup asked for goes to the main window; on a first start the
    // wizard runs before the window exists, and the window takes it when it is made.
    void RestoreAfterSetup(int bucketID);
    void ShowConfiguration();
    // The exit request of the tray menu, the window close and the idle exit; the toolkit's
    // own Exit() (ends the loop) stays reachable.
    using wxApp::Exit;
    bool Exit(bool force);
    // Ends every dialog of the main window and the setup wizard as cancelled first; a window
    // whose dialogs have not returned yet is destroyed once they have (OnMainFrameModalsEnded).
    void ShutdownApp(bool exitApplication);
    // The main window's last open dialog has returned (called by CVMFrame::ShowModalHelper).
    void OnMainFrameModalsEnded(CVMFrame* frame);
    bool StartupApp();

    // The connection (relay hand-off, hello, loss and takeover).
    void ConnectToGateway();
    void ConnectToService();
    void StartAsyncConnectToService();
    // True once the service connection's thread has ended or been asked to end: what it
    // reported before then belongs to a connection that was let go.
    bool ConnectionEnded() const;
    bool ShouldConfigure();
    void InvalidateManagerHandle(bool quiet, bool force) override;
    void InvalidateStolenManager() override;
    const char* GetGatewayServiceName() const override { return gatewayServiceName; }
    const char* GetGatewayLoginTicket() const override;
    void SetGatewayServiceName(const char* name) override { gatewayServiceName = name; }
    // The relay client (made by the first relay login, kept for the application's life), or null.
    CVGatewayConnection* GetGateway() const { return gateway; }
    CVMGatewayConnector* GetGatewayConnector() const { return gatewayConnector; }

    // ICVMGatewayConnectorHost
    void OnGatewayServiceChosen() override;
    void OnGatewayConnectorCancelled(CVMGatewayConnector* connector) override;
    void OnGatewayConnectorGone(CVMGatewayConnector* connector) override;
    // Keeps a copy of the service's settings file, then clears its settings: through the held
    // manager (an empty configuration), else with the service-level "ClearConfig". False (the
    // failure shown): nothing was cleared.
    bool ClearConfig();

    // Start-up failures and the service's settings (CorvaneMonitorAppStartup.cpp).
    // HandleStartupException answers 0 (exit), 1 (retry at the next online check) or 2 (clear
    // the settings and set the service up again).
    virtual int HandleStartupException(CVException& exception);
    // A service without settings: loads its file (asking for the settings password), else sets
    // it up from empty settings with the wizard and saves only when the wizard finished. False:
    // the monitor ends.
    virtual bool Configure();
    // True when the service's settings file is loaded; cancelled: the user chose to end.
    bool ConfigureService(int wizardAllowed, const char* settingsPath, bool* cancelled);
    virtual bool RunFirstTimeSetupWizard();
    virtual void PromptForMonitorStartupPassword();
    // New empty settings from the service, owned by the caller.
    GlobalConfig* CreateGlobalConfig();
    // The settings file a standalone service uses instead of its default one (empty: default).
    void SetLocalSettingsPath(const char* path) { localSettingsPath = path; }

    // Icons (decoded once in OnInit) and the tray.
    void LoadIcons();
    void SetupTaskbarIcon();
    static const char* TooltipFor(IconState state);

    // State read by the main window and by tests.
    // Set when the first-time setup finished with OK (read by the no-backups prompt).
    bool WizardCompleted() const { return wizardCompleted; }
    bool IsConnected() const { return connected; }
    bool EverConnected() const { return everConnected; }
    bool IsManagerReady() const { return managerReady; }
    int ManagerStolen() const { return managerStolen; }
    bool IsShutdownStarted() const { return shutdownStarted; }
    bool IsPasswordPromptPending() const { return passwordPromptPending; }
    int ConnectionMode() const { return connectionMode; }
    void SetConnectionMode(int mode) { connectionMode = mode; }
    void RequestReconnect() { reconnectRequested = true; }
    IconState GetIconState() const { return iconState; }
    int ActiveIconPhase() const { return activeIconPhase; }
    const std::vector<std::string>& StartBackupNames() const { return startBackupNames; }
    int ExitDelayMinutes() const { return exitDelayMinutes; }
    bool StartAllBackups() const { return startAllBackups; }
    int ServicePort() const { return servicePort; }
    int FastPollTicksLeft() const { return fastPollTicks; }
    int TickCount() const { return tickCount; }
    const wxIcon& StateIcon(int index) const { return stateIcons[index]; }
    const wxIcon& DefaultIcon() const override { return defaultIcon; }
    wxTimer& ThinkTimer() { return thinkTimer; }
    // Start-up failures answered with a retry so far.
    int StartupRetryCount() const { return startupRetryCount; }
    // For tests: the retried failures counted so far, and a manager the application takes over
    // (deleted with it) in place of the service's proxy.
    void SetStartupRetryCountForTesting(int count) { startupRetryCount = count; }
    void SetHelloPasswordForTesting(const char* password) { helloPassword = password; }
    void SetRunModeForTesting(int mode) { runMode = mode; }
    void SetManagerForTesting(ICVManager* owned);
    // Deferred start-up flag as the connection thread reads it.
    bool IsStartupDeferred() const { return deferStartup; }

    CVMConfiguration configuration;

protected:
    // Ends the toolkit's loop (or the process before the loop runs). Tests replace it.
    virtual void EndToolkit();
    // The loop whose end ends the program (null before it runs). Tests, whose toolkit loop is
    // the harness's, replace it.
    virtual wxEventLoopBase* ToolkitMainLoop() const;
    // Ends the toolkit once its main loop is the one that runs; until then ends the innermost
    // modal dialog at every tick of endTimer.
    void EndToolkitFromItsLoop();
    // Shows a plain message box (the monitor's test-answerable box).
    int ShowBox(const wxString& message, const wxString& caption, long style);
    // Shows the monitor's modal box for one exception. Tests replace it.
    virtual void ShowExceptionBox(ExceptionType type, const CVException& exception, const char* context);
    // Creates the relay connector once and shows it. Tests that choose the service themselves
    // replace it.
    virtual void ShowGatewayConnector();
    // Runs the first-time setup wizard modally; true when it finished. Tests replace it.
    virtual bool ShowFirstTimeSetupWizard();
    // The service-level "ClearConfig" call; throws the service's refusal.
    void ClearServiceConfig();
    // ClearConfig without the box: throws the failure.
    void ClearConfigOrThrow();

    // Shows a dialog modally, every dialog of the monitor included (the registered modal
    // runner): through the main window's modal helper while the window exists, else kept in
    // the application's list that ShutdownApp ends; wxID_CANCEL at once once the exit started.
    int ShowStartupModal(wxDialog& dialog);
    // Ends the innermost of appDialogs as cancelled; ShowStartupModal ends the next once its
    // loop has returned, until none is left.
    void EndInnermostAppDialog();
    // The answers of HandleStartupException, one per kind of failure.
    wxWindow* StartupDialogParent() const;
    int ShowStartupDialog(const char* heading, const char* message, bool setup, const CVException* exception,
                          const char* linkUrl, const char* linkText, bool retry, bool details);
    int ShowGeneralStartupError(CVException& exception);
    int HandleServerRefusal(CVException& exception);
    int PromptForSecretKey(CVException& exception, const char* format);
    int HandleMissingDisk(CVException& exception);
    int ResetOrChooseCacheFolder(CVException& exception);
    int ChooseCacheFolder(CVException& exception);
    bool IsRemoteFolderEmpty(const char* path);
    void MergeDuplicateDisks(int survivorId);

    void OnUpdateTimer(wxTimerEvent& event);
    void OnAppThink(wxCommandEvent& event);
    void OnAppExit(wxCommandEvent& event);
    void OnShowUpdatePrompt(wxCommandEvent& event);
    void OnConnectedToService(wxCommandEvent& event);
    void OnConnectToServiceException(wxCommandEvent& event);
    void OnShowGatewayConnector(wxCommandEvent& event);
    void OnGatewayServiceSelected(wxCommandEvent& event);
    void OnBeginAppStartup(wxCommandEvent& event);
    void OnPendingManagerEventsAvailable(wxCommandEvent& event);
    void OnManagerHandleInvalidated(wxCommandEvent& event);
    void OnManagerHandleStolen(wxCommandEvent& event);
    void OnEndSession(wxCloseEvent& event);
    void OnQueryEndSession(wxCloseEvent& event);
    void OnActivateApp(wxActivateEvent& event);

    void AttemptToDestroyMainFrame();
    // Clears mainFrame once no other thread's exception report is inside the window; returns
    // the window (null when there was none), which the caller destroys.
    CVMFrame* DetachMainFrame();
    void FinalCleanup();
    void SaveMonitorSettings();
    void AddDebugPrint(const char* text);
    void FlushDebugText();
    void PostAppEvent(wxEventType type, int value = 0, const wxString& text = wxString());

private:
    // Fields in the order the application keeps them.
    bool wizardCompleted = false;
    CVMTaskBarIcon* trayIcon = nullptr;
    wxBitmap logoBitmap;
    wxIcon defaultIcon;
    wxIcon stateIcons[5];
    std::atomic<ICVManager*> manager{nullptr};
    MonitorDebugText debugText;
    wxTimer thinkTimer;
    // Runs from a stop until the toolkit has been ended from its main loop.
    wxTimer endTimer;
    bool inThink = false;
    std::atomic<bool> deferStartup{false};
    int startupRetryCount = 0;
    IconState iconState = isNone;
    int activeIconPhase = -1;
    CVMAsyncServiceConnection connection;
    std::atomic<CVMFrame*> mainFrame{nullptr};
    // Held while another thread's exception report reaches the main window, and while the
    // window is let go (DetachMainFrame): once let go, no report is still inside it.
    std::recursive_mutex mainFrameReports;
    CVMDebugDialog* debugDialog = nullptr;
    bool destroyMainFramePending = false;
    // A main window taken out of use while a dialog of it had not returned yet: hidden, and
    // destroyed once the last one has (null: none).
    CVMFrame* retiredFrame = nullptr;
    // The first-time setup wizard while it runs, else null.
    wxDialog* setupWizard = nullptr;
    // The dialogs ShowStartupModal runs while no main window exists, outermost first.
    std::vector<wxDialog*> appDialogs;
    bool closingAppDialogs = false;
    // Set while this application runs the monitor's modal dialogs (SetMonitorModalRunner).
    bool modalRunnerRegistered = false;
    // Set when the service's settings were cleared in this run (the wizard that follows may
    // leave it with none).
    bool configurationCleared = false;
    bool toolkitEnded = false;
    int exitDelayMinutes = 0;
    bool startAllBackups = false;
    std::vector<std::string> startBackupNames;
    int runMode = 2;
    int servicePort = 10904;
    int connectionMode = 0;
    CStr gatewayServiceName;
    // The relay connection's login ticket as last handed out (GetGatewayLoginTicket).
    mutable CStr gatewayLoginTicket;
    bool shutdownStarted = false;
    int tickCount = 0;
    bool endRequestPosted = false;
    int fastPollTicks = 0;
    bool connectInProgress = false;
    CStr helloPassword;
    CStr localSettingsPath;
    bool passwordPromptPending = false;
    bool errorBoxShowing = false;
    bool gatewayConnectorShown = false;
    int pendingRestoreAfterSetup = 0;  // 0: none
    CVGatewayConnection* gateway = nullptr;
    CVMGatewayConnector* gatewayConnector = nullptr;
    ConfigProxyServer* proxyServer;
    std::atomic<bool> connected{false};
    bool everConnected = false;
    std::atomic<bool> managerReady{false};
    std::atomic<int> managerStolen{0};
    std::atomic<bool> reconnectRequested{false};
    int transportErrorExceptionActivityID = 0;

    wxDECLARE_EVENT_TABLE();
};

wxDECLARE_APP(CorvaneMonitorApp);

// Asks the monitor to end at its next tick (or at the end of its start-up); any thread, also
// before the application object exists. A stopping signal uses it.
void RequestMonitorEnd();
bool IsMonitorEndRequested();
// For tests: forget an earlier request.
void ResetMonitorEndRequestForTesting();
