// CVMAsyncServiceConnection: the hello and the event polls (CVMAsyncServiceConnection.h).
#include "CVMAsyncServiceConnection.h"

#include <time.h>
#include <unistd.h>

#include "CVMFrame.h"
#include "CVManagerProxy.h"
#include "CorvaneMonitorApp.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRTransport.h"
#include "VelmorDebug.h"

const char* const CVMAsyncServiceConnection::kHelloName = "Corvane";

namespace {

const unsigned kHelloTimeout = 60;
std::atomic<int> testMajor{0};
std::atomic<int> testMinor{0};

// Whether a failed poll is what a busy machine or a busy service gives, with the service still
// there: told busy (503), an answer that did not come in time, a connection the service closed
// before it answered. A service that is gone refuses the next connection, which no grace covers.
bool IsLoadFailure(const CVException& failure)
{
    for (const CVException* e = failure.nestedException; e != nullptr; e = e->nestedException) {
        if ((e->code == xHTTPBadResult && e->resultCode == 503) || e->code == xSocketTimeout ||
            e->code == xRecvDisconnected || e->code == xSendDisconnected) {
            return true;
        }
    }
    return false;
}

}  // namespace

CVMAsyncServiceConnection::CVMAsyncServiceConnection(CorvaneMonitorApp* app)
    : AsyncThread("CVMAsyncServiceConnection"), m_App(app)
{
}

CVMAsyncServiceConnection::~CVMAsyncServiceConnection()
{
    ShutdownAndWait();
    delete m_LastException;
}

void CVMAsyncServiceConnection::ShutdownAsyncThread()
{
    AsyncThread::ShutdownAsyncThread();
    m_Wakeup.Post();
}

void CVMAsyncServiceConnection::SetHelloVersionForTesting(int major, int minor)
{
    testMajor = major;
    testMinor = minor;
}

void CVMAsyncServiceConnection::SetState(CVMAsyncState state)
{
    if (!AsyncThreadRunning()) {
        CV_THROW(xFailed, "Attempt to set state when async service connection not running.");
    }
    VELMOR_DEBUG_PRINT(4, "Async service connection state %d -> %d", static_cast<int>(m_State.load()),
                       static_cast<int>(state));
    if (state == asPolling) {
        // Wake-ups posted while no poll ran are stale: polling starts with one poll at once
        // and then the full delay.
        while (m_Wakeup.TryWait()) {
        }
        m_StateSince = static_cast<int64_t>(time(nullptr));
    }
    m_State = state;
}

void CVMAsyncServiceConnection::SetPollDelay(int milliseconds)
{
    m_PollDelay = milliseconds;
    m_Wakeup.Post();
}

void CVMAsyncServiceConnection::SetHelloPassword(const char* password)
{
    VAutoMutex lock(&m_PasswordMutex);
    m_HelloPassword = password != nullptr ? password : "";
}

bool CVMAsyncServiceConnection::IsPollingAndStalled() const
{
    return m_State.load() == asPolling &&
           static_cast<int64_t>(time(nullptr)) - m_StateSince.load() > m_LastWaitDelay.load() / 1000 + 10;
}

void CVMAsyncServiceConnection::ExecuteAsyncThread()
{
    VELMOR_DEBUG_PRINT(4, "Async service connection started");
    while (!AsyncShutdownRequested()) {
        try {
            Loop();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(0, ExceptionError, e, "Uncaught CVException in async service connection");
            BackgroundSleepMs(1000);
        } catch (std::exception& e) {
            VELMOR_DEBUG_PRINT(2, "Uncaught exception in async service connection: %s", e.what());
            BackgroundSleepMs(1000);
        }
    }
    VELMOR_DEBUG_PRINT(4, "Async service connection stopped");
}

void CVMAsyncServiceConnection::Loop()
{
    while (!AsyncShutdownRequested()) {
        switch (m_State.load()) {
        case asIdle:
            BackgroundSleepMs(1000);
            break;
        case asHello:
            SendHello();
            break;
        case asPolling:
            Poll();
            break;
        }
    }
}

void CVMAsyncServiceConnection::SendHello()
{
    try {
        CStr password;
        {
            VAutoMutex lock(&m_PasswordMutex);
            password = m_HelloPassword;
        }
        VXRMethodCall call("Hello");
        call.StartParams();
        call.AddParam("name", kHelloName);
        call.AddParam("major", testMajor.load() != 0 ? testMajor.load() : kHelloMajor);
        call.AddParam("minor", testMajor.load() != 0 ? testMinor.load() : kHelloMinor);
        call.AddParam("password", (const char*)password);
        call.EndParams();
        VXRMethodResponse response;
        GetTransport()->Perform(&call, &response, kHelloTimeout);
        m_State = asIdle;
        if (!AsyncShutdownRequested()) {
            m_App->AddPendingEvent(wxCommandEvent(EVT_CONNECTED_TO_SERVICE, -1));
        }
    } catch (CVException& e) {
        // The application reads the copy only after the event below, and a new hello starts
        // only after the application handled it.
        delete m_LastException;
        m_LastException = new CVException(e);
        m_State = asIdle;
        if (!AsyncShutdownRequested()) {
            m_App->AddPendingEvent(wxCommandEvent(EVT_CONNECT_TO_SERVICE_EXCEPTION, -1));
        }
    }
}

void CVMAsyncServiceConnection::Poll()
{
    const int64_t started = static_cast<int64_t>(time(nullptr));
    m_StateSince = started;
    try {
        auto* proxy = dynamic_cast<CVManagerProxy*>(m_App->GetManager());
        if (proxy != nullptr) {
            CVMFrame* frame = m_App->GetMainFrame();
            long loggerTime = frame != nullptr ? frame->lastLoggerModifiedTime.load() : 0;
            bool pending = proxy->PollForEvents(loggerTime, frame != nullptr ? &frame->monitorData : nullptr);
            if (pending) {
                m_App->AddPendingEvent(wxCommandEvent(EVT_PENDING_MANAGER_EVENTS_AVAILABLE, -1));
            }
            if (frame != nullptr) {
                frame->lastLoggerModifiedTime = loggerTime;
            }
            if (m_App->IsStartupDeferred() && proxy->IsOnline(false, nullptr)) {
                m_App->AddPendingEvent(wxCommandEvent(EVT_BEGIN_APP_STARTUP, -1));
            }
        }
        m_LoadFailuresSince = 0;
    } catch (CVException& e) {
        if (!AsyncShutdownRequested()) {
            if (e.HasNestedException(xBadObjectHandle)) {
                if (m_App->IsManagerReady()) {
                    VELMOR_DEBUG_PRINT(2, "Another client has connected to the service");
                }
                m_App->InvalidateStolenManager();
            } else if (e.code == xServiceTransport && IsLoadFailure(e) &&
                       (m_LoadFailuresSince == 0 || started - m_LoadFailuresSince < kLoadGraceSeconds)) {
                // A loaded machine is no lost service: the next poll asks again, and the user
                // stays where they are unless the service stays unreachable for the grace.
                if (m_LoadFailuresSince == 0) {
                    m_LoadFailuresSince = started;
                }
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "The service did not answer a poll; asking again");
            } else if (e.code == xServiceTransport || e.code == xGatewayTransport || e.code == xMethodCallBeforeHello) {
                m_LoadFailuresSince = 0;
                if (m_App->IsManagerReady()) {
                    VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error communicating with service");
                }
                m_App->InvalidateManagerHandle(false, false);
            }
            // Any other failure is the service's own; the next poll goes on.
        }
    }
    int delay = m_PollDelay.load();
    m_LastWaitDelay = delay;
    if (m_State.load() == asPolling && !AsyncShutdownRequested()) {
        m_Wakeup.TimedWait(delay);
    }
}
