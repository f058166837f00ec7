// CVService: the background service itself. It owns the service manager, the gateway connection
// through which monitors reach it (also its active RPC object), the local endpoint object, the
// RPC dispatcher, the settings lock and the status file.
//
// A once-a-second think loop keeps the gateway connected, loads the settings (once), starts the
// manager when the settings exist and the Internet answers, and lets the manager do its periodic
// work. Retries, measured on Now(): an offline start again after 60 s ("offline", code 6), a
// failed start after 300 s (code 5 with the failure's text), the gateway after 31 to 150 s (10 s
// without a credential, 300 s after a refused login). Only the loss of a working gateway
// connection is reported; one that never came up is retried silently. A gateway connection that
// came up but cannot admit monitors (its own relay address not learnt, the account's channels not
// joined) is reported once (log, terminal, and the status shows code 5 with its text in place of
// a normal one) and completed every 10 s until it can.
//
// One instance per process (GetSharedService). Before its loop starts, Run and StartAsync ask
// whether another instance runs: a holder of the settings lock (SettingsFileLock.h). Whatever
// answers at the service port does not count: the service never listens there, so it would be
// another program. Then this object takes that lock, so two services never share one settings
// file. A service
// object that found another instance never writes or removes the status file, which is the
// other instance's.
//
// Status file ".com.corvane.serverservice.status": in the system data folder in service mode,
// in the application folder otherwise; six lines, rewritten at every status change, removed when
// the object is destroyed:
//
//     <?xml version="1.0" encoding="utf-8" ?>
//     <serviceStatus>
//     \t<code>CODE</code>
//     \t<text>TEXT (XML-encoded)</text>
//     \t<port>PORT</port>
//     </serviceStatus>
//
// Threads: the loop runs on the caller of Run (service mode) or on the object's own thread
// "CVService" (standalone). Stop may come from any thread (a signal's watcher): it ends the loop,
// waits for the loop's pass under way, then tears everything down.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "CVServiceHost.h"
#include "CVServiceServer.h"
#include "CorvaneManagerEvents.h"
#include "SettingsFileLock.h"
#include "VFastMutex.h"
#include "VXRDispatcher.h"
#include "VXRServiceGatewayConnection.h"
#include "VelmorDebug.h"
#include "VelmorStartupParameters.h"

struct ServiceRunner;

// What the monitor reads back; the numbers must not change.
enum ServiceStatusCode : int32_t {
    sscNormal = 1,
    sscUnconfigured = 3,
    sscBindFailure = 4,
    sscError = 5,
    sscOffline = 6,
};

class CVService : public AsyncThread, public CorvaneManagerDelegate, public CVServiceHost, public IDebugServiceSink {
public:
    static constexpr int kOfflineRetrySeconds = 60;
    static constexpr int kFailedStartRetrySeconds = 300;
    static constexpr int kThinkIntervalMs = 1000;
    static const char* const kStatusFileName;
    static const char* const kAnotherInstanceText;

    // Makes the service object and the shared service; then, when no other instance runs, calls
    // the callback (when given) and runs the loop on this thread until Stop, and answers true.
    // Otherwise the system log gets "Another service instance is already running.", standard
    // error that line and which settings file the other instance holds, and Run answers false.
    static bool Run(VelmorStartupParameters* params, void (*callback)(void*) = nullptr, void* data = nullptr);
    // The same, with the loop on the object's own thread; false when another instance runs.
    static bool StartAsync(VelmorStartupParameters* params);
    // Shuts the shared service down: its loop ends, its manager is shut down and deleted, its
    // status file removed and its settings lock released before Stop returns. Nothing without
    // one. A stop that comes while Run or StartAsync is still starting the service ends that
    // start: it returns as after a normal stop, and the object goes when the start lets go of it
    // (the last of the two holders deletes it). Any thread.
    static void Stop();
    static CVService* GetSharedService();
    // Serves one call of the standalone monitor in this process (InProcessServiceTransport): the
    // shared service's dispatcher answers it, with the relay connection's object as the
    // service-level target, as for a call that came through the relay. Stop waits for a call
    // under way, so the service is never taken apart under one; calls are served one at a time,
    // as the relay serves them. False (nothing served) when no service runs. Any thread.
    static bool ServeInProcessCall(const char* request, CStr& answer);
    // True when the settings lock of `settingsOverride` (null: the default settings) is held.
    // The port plays no part.
    static bool IsInstanceAlreadyRunning(int port, const char* settingsOverride = nullptr);
    // The line a user reads when the manager's start failed: the cause and what to do about it
    // (a wrong disk password says so), not the chain of internal codes.
    static CStr StartFailureText(const CVException& failure);
    // What keeps the service from keeping its files in `folder` (read-only, full, another
    // user's, not writable), with the folder and what to do; empty when a small write there
    // works, or when the folder does not exist (the failure's own text says so). Leaves nothing
    // in the folder.
    static CStr CacheFolderTrouble(const char* folder);
    // The failure of the manager's start as the monitors' error list shows it: the wrong disk
    // password itself (with the disk's id) rather than the wrapper that names the stored bucket.
    static CVException ShownFailure(const CVException& failure);
    // The status file of a run mode: false when it cannot be read or lacks a field.
    static bool QueryMarkerFile(RunMode mode, long& modifiedTime, ServiceStatusCode& code, CStr& text, int& port);
    static CStr MarkerFilePath(RunMode mode);
    static bool IsInstalled() { return true; }
    // The points between the steps of Run and StartAsync, where a test puts a stop (or anything
    // else) to show that the start holds up when it comes in between. Null: none.
    enum StartStep { ssRegistered, ssInstanceClaimed, ssCallbackDone };
    using StartStepHook = void (*)(StartStep step);
    static void SetStartStepHookForTesting(StartStepHook hook);
    // A set-up without a relay server (the local default): the service never tries to reach
    // one, so it has no failure of it to report either. Set before the service starts.
    static void SetRelayDisabled(bool disabled);
    // The table the process entry runs the service through (ServiceProcess.h).
    static const ServiceRunner* Runner();

    // Port 0 means the default port.
    CVService(RunMode mode, const char* settingsOverride, int port);
    ~CVService() override;
    CVService(const CVService&) = delete;
    CVService& operator=(const CVService&) = delete;

    // CVServiceHost
    VXRDispatcher* GetDispatcher() override { return &m_Dispatcher; }
    ICVManager* CreateManager(CorvaneManagerEvents* sink) override;
    // Called from another thread, waits until the think loop's pass under way is done with the
    // manager.
    void SetManager(ICVManager* manager) override;

    ICVManager* GetManager() { return m_Manager; }
    int GetPort() const { return m_Port; }
    VXRServiceGatewayConnection* GetConnection() { return m_Connection.get(); }

    // The loop's parts. Startup loads the settings; settings that fail to load (and a start that
    // failed) are loaded again from the file when the retry is due, kFailedStartRetrySeconds later.
    bool Startup();
    void Shutdown();
    void Think();
    void ThinkUntilShutdown();
    void ThinkInBackground();
    bool ConnectToGateway();
    // While a relay trouble is set (SetRelayTrouble), a normal status shows as an error with the
    // trouble's text; other codes show as given.
    void SetStatus(ServiceStatusCode code, const char* text);
    // The relay connection is up but admits no monitor (empty or null: no longer so); the
    // status is shown again accordingly.
    void SetRelayTrouble(const char* text);
    // The line a user reads when the relay connection admits no monitor.
    static CStr RelayNotReadyText(const CVException& failure, int retrySeconds);
    void TouchMarkerFile();

    // Takes the settings lock and lets this object write the status file: done by Run and
    // StartAsync once no other instance answered. False when another holder has the lock.
    bool ClaimInstance();

    ServiceStatusCode GetStatusCode() const { return m_StatusCode; }
    CStr GetStatusText();
    const CStr& GetStatusFilePath() const { return m_StatusFilePath; }
    // When the manager's next start is due (0: never, or started).
    int64_t GetManagerStartDue() const { return m_ManagerStartDue; }
    bool IsRelayConnected() const { return m_RelayConnected; }

    void TellStandingError(CorvaneManagerEvents* events) override;

    // CorvaneManagerDelegate
    CStr GetDefaultProxyServer() override;
    // IDebugServiceSink: the detailed report goes to the system log; a notice (informational)
    // and a drive that did not mount also to the terminal.
    void OnException(ExceptionType type, const CVException& exception, const char* text) override;
    // A standing error of that activity (a drive that has mounted since) goes, and the status
    // line with it when it still shows that error. Any thread.
    void OnClearException(int activityId) override;

protected:
    void ExecuteAsyncThread() override;

private:
    static std::shared_ptr<CVService> Create(VelmorStartupParameters* params);
    // The shared service's shutdown, done once by Stop while the start may still hold the object.
    void StopShared();
    // Keeps a copy of the failure (under one activity number of the service unless it has its
    // own, so that a monitor's list shows it once) for the monitors that say hello later.
    void SetStandingError(const CVException& failure, const char* text);
    void SetStandingErrorLocked(const CVException& failure, const char* text);
    // The instance check and claim. Never claims for an object that is being stopped:
    // `stopped` then says so and the answer is true.
    static bool BeginInstance(CVService* service, bool& stopped);
    // "The service <what> (it tries again in 5 minutes): <the deepest message>".
    static CStr FailureLine(const char* what, const CVException& failure);
    // Loads the settings into the manager; false when there are none or they failed to load.
    bool LoadSettings();
    // Says a failed load or start where the user looks (the status, which scripts read, the
    // terminal and the monitors' error list) and keeps it standing.
    void ReportFailedStart(const CVException& shown, const CStr& text);
    // The cache folder the settings file names, read again for a load that failed; empty when
    // the file cannot be read.
    CStr CacheFolderOfSettingsFile();

    bool m_Started = false;
    CStr m_SettingsOverride;
    int64_t m_LastRelayAttempt = 0;
    RunMode m_RunMode;
    // The gateway connection is the active RPC object; null after Shutdown.
    std::unique_ptr<VXRServiceGatewayConnection> m_Connection;
    CVServiceProxy* m_ActiveProxy = nullptr;
    CVServiceServer m_Server;
    bool m_RelayConnected = false;
    VXRDispatcher m_Dispatcher;
    ICVManager* m_Manager = nullptr;
    // Held by SetManager and by the think loop's pass while it uses the manager, so that a
    // manager replaced from the thread that serves calls is never deleted under the loop.
    VFastMutex m_ManagerLock;
    std::atomic<int64_t> m_ManagerStartDue{1};
    // The activity of a failed start, which stands (status, monitors' error lists) until the
    // manager runs: a monitor that puts its cause right (a disk's password) starts the manager
    // itself. 0: none stands. Loop thread only.
    int m_StartFailureActivity = 0;
    // A load or start failed: the next start loads the settings from the file first, so that a
    // cause put right there (another cache folder) is seen. Loop thread only.
    bool m_ReloadSettingsBeforeStart = false;
    CStr m_StatusFilePath;
    VSemaphore m_StopSemaphore{0};
    int m_Port;
    ServiceStatusCode m_StatusCode = sscNormal;
    CStr m_StatusText;
    // The status last set, before a relay trouble was laid over it; under m_StatusLock.
    ServiceStatusCode m_PlainStatusCode = sscNormal;
    CStr m_PlainStatusText;
    CStr m_RelayTrouble;  // under m_StatusLock
    // The relay trouble last reported (think loop only): each is logged once.
    CStr m_RelayTroubleReported;
    VFastMutex m_StatusLock;
    int m_RelayRetryDelay;
    std::unique_ptr<SettingsFileLock> m_SettingsLock;
    VFastMutex m_StandingErrorLock;
    std::unique_ptr<CVException> m_StandingError;  // under m_StandingErrorLock
    CStr m_StandingErrorText;                      // under m_StandingErrorLock
    uint64_t m_StandingErrorsSet = 0;              // under m_StandingErrorLock
    int m_StandingErrorActivity;
    // Set once the instance check passed: only then is the status file this object's.
    std::atomic<bool> m_OwnsStatusFile{false};
    // Held by the loop while it runs; Shutdown takes it once to wait for the loop's end.
    VFastMutex m_ThinkLock;
    std::atomic<bool> m_Stopping{false};
    // Orders the start's claims (the settings lock, the loop's thread) against a stop, so that a
    // stop either sees what the start took, and gives it back, or the start sees the stop.
    VFastMutex m_StartLock;
};
