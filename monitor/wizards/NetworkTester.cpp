// NetworkTester: the setup wizard's Internet check on a thread of its own.
#include "NetworkTester.h"

#include <wx/app.h>
#include <wx/progdlg.h>
#include <wx/utils.h>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "SetupWizardState.h"
#include "VelmorOnlineCheck.h"

// The failure belongs to the local tester, so its report must be formatted before the tester goes
// out of scope.
bool NetworkTester::IsOnline(SetupWizardState* wizard, ICVManager* manager, CStr& error)
{
    NetworkTester tester(wizard, manager);
    bool result = tester.Run();
    if (tester.m_Failure != nullptr) {
        error = FormatExceptionDetailed(ExceptionInformational, tester.m_Failure, "Connection Test Failed");
    }
    return result;
}

NetworkTester::NetworkTester(SetupWizardState* wizard, ICVManager* manager)
    : AsyncThread("NetworkTester"), m_Wizard(wizard)
{
    (void)manager;  // the check runs in the monitor's process, not in the service
    m_Timer.SetOwner(this);
    Bind(wxEVT_TIMER, &NetworkTester::OnUpdateTimer, this);
}

// The thread is joined before anything is deleted, because it writes m_Failure while a check runs.
NetworkTester::~NetworkTester()
{
    ShutdownAndWait();
    m_Timer.Stop();
    delete m_Progress;
    delete m_Failure;
}

// Must run on the user-interface thread, since it yields to the event loop and handles the dialog.
bool NetworkTester::Run()
{
    StartAsyncThread(false);
    m_Requested = true;
    m_Timer.Start(kTimerMs, wxTIMER_CONTINUOUS);
    while (!m_Done) {
        // Timer events are delivered during this yield, which is how the dialog appears and
        // pulses. The dialog itself is left enabled.
        wxSafeYield(m_Progress, false);
        wxMilliSleep(kPollMs);
    }
    delete m_Progress;
    // Cleared so that the destructor does not delete the dialog a second time.
    m_Progress = nullptr;
    m_Timer.Stop();
    ShutdownAndWait();
    return m_Result;
}

void NetworkTester::ExecuteAsyncThread()
{
    // Shutdown is noticed only between checks, so joining waits for a running check to end.
    while (!AsyncShutdownRequested()) {
        if (m_Requested) {
            m_Done = false;
            m_Requested = false;
            delete m_Failure;
            m_Failure = nullptr;
            CVException* failure = nullptr;
            bool result = VelmorOnlineCheck::IsOnlineStatic(m_Wizard->proxyString, &failure);
            m_Failure = failure;
            m_Result = result;
            m_Done = true;
        }
        ThreadSleepMs(kPollMs);
    }
}

// The dialog is created on the first tick, and later ticks only pulse it.
void NetworkTester::OnUpdateTimer(wxTimerEvent&)
{
    if (m_Progress == nullptr) {
        m_Progress =
            new wxProgressDialog("Checking Network Connection", "Corvane is checking your network connection...", 10,
                                 nullptr, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    }
    m_Progress->Pulse(wxEmptyString);
}
