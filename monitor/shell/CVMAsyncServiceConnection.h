// CVMAsyncServiceConnection: the monitor's connection thread ("CVMAsyncServiceConnection"). It
// greets the chosen service with the service-level "Hello" and, once the application holds the
// service's manager, polls the service's event queue through the manager proxy.
//
// States (the application moves it between them; the thread never picks a state itself except
// going back to idle after a hello):
//
//     idle (0) --StartAsyncConnectToService--> hello (1) --after the hello--> idle (0)
//     idle (0) --OnConnectedToService--> polling (2)
//     polling (2) --InvalidateManagerHandle / InvalidateStolenManager--> idle (0)
//
// In state 2 it polls, then waits `pollDelay` ms on `wakeup` (SetPollDelay posts it, so a
// shorter delay takes effect at once). A poll that fails as a loaded machine makes calls fail
// (told busy, no answer in time, the connection closed before the answer) is asked again at the
// next poll; only when such failures last kLoadGraceSeconds, or the service cannot be reached
// at all, is the service taken for lost. Results reach the user-interface thread only as posted
// application events; the thread touches no window. A stop request does not post `wakeup`: a
// stop waits for the current call or wait to end (the destructor posts it).
//
// Threads: SetState, SetPollDelay and the accessors from any thread; the start and stop from the
// user-interface thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "VFastMutex.h"

class CVException;
class CorvaneMonitorApp;

enum CVMAsyncState : int32_t {
    asIdle = 0,
    asHello = 1,
    asPolling = 2,
};

class CVMAsyncServiceConnection : public AsyncThread {
public:
    // The product name and protocol version sent in the hello.
    static const char* const kHelloName;
    static const int kHelloMajor = 3;
    static const int kHelloMinor = 110;

    explicit CVMAsyncServiceConnection(CorvaneMonitorApp* app);
    ~CVMAsyncServiceConnection() override;
    // Sets the stop request and wakes the wait between two polls, so that a stop (an exit, a
    // lost service) does not wait out the poll delay.
    void ShutdownAsyncThread() override;

    // Throws xFailed when the thread is not running.
    void SetState(CVMAsyncState state);
    CVMAsyncState GetState() const { return m_State.load(); }
    void SetPollDelay(int milliseconds);
    int PollDelay() const { return m_PollDelay.load(); }
    void SetHelloPassword(const char* password);
    // The copy of the last failed hello, owned by this object; read only after the failure
    // event was posted.
    CVException* GetLastException() const { return m_LastException; }
    // True while a poll (or the wait after it) has run longer than the last wait plus 10 s.
    bool IsPollingAndStalled() const;

    // For tests: the protocol version the hello sends (the default again with 0, 0).
    static void SetHelloVersionForTesting(int major, int minor);

    // How long polls may fail as under load before the service is taken for lost: three polls
    // that each waited out their time-out.
    static const int kLoadGraceSeconds = 180;

protected:
    void ExecuteAsyncThread() override;

private:
    void Loop();
    void SendHello();
    void Poll();

    CVException* m_LastException = nullptr;
    CorvaneMonitorApp* m_App;
    VFastMutex m_PasswordMutex;
    CStr m_HelloPassword;
    std::atomic<CVMAsyncState> m_State{asIdle};
    std::atomic<int64_t> m_StateSince{0};
    std::atomic<int> m_PollDelay{1000};
    std::atomic<int> m_LastWaitDelay{1000};
    // When the polls began failing as under load (seconds since 1970); 0 while they answer.
    // Connection thread only.
    int64_t m_LoadFailuresSince = 0;
    VSemaphore m_Wakeup{0};
};
