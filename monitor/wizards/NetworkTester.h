// NetworkTester: one Internet check from the monitor's own process, with the proxy the setup
// wizard holds (its packed proxy string; empty: direct), run on a thread of its own so that the
// windows keep repainting. The service is not involved. A check that takes longer than a second
// shows a pulsing "Checking Network Connection" progress dialog until it ends.
//
// One test (Run, user-interface thread): start the thread, ask it for one check, then until the
// check is done yield to the event loop with every other window disabled and wait 50 ms; then
// close the progress dialog, stop the timer, stop and join the thread.
//
// Shared between the two threads without a lock: the request and done flags and the result are
// atomics; the result and the failure are written before the done flag is set and read only
// after it has been seen set. The proxy string does not change meanwhile: the yields run with
// the wizard's windows disabled.
//
// Lifetime: IsOnline makes a tester, runs it and deletes it; deleting one joins its thread and
// deletes any stored failure.
#pragma once

#include <atomic>

#include <wx/event.h>
#include <wx/timer.h>

#include "AsyncThread.h"
#include "CStrMgr.h"

class CVException;
class ICVManager;
class SetupWizardState;
class wxProgressDialog;

class NetworkTester : public wxEvtHandler, public AsyncThread {
public:
    // How often the thread looks for a request, and the user-interface thread for the answer.
    static const unsigned kPollMs = 50;
    // The progress dialog's first appearance and its pulses.
    static const int kTimerMs = 1000;

    // Runs one complete test; on a failure, replaces error with the failure's detailed report
    // ("Connection Test Failed"). A success leaves error as it was.
    static bool IsOnline(SetupWizardState* wizard, ICVManager* manager, CStr& error);

    NetworkTester(SetupWizardState* wizard, ICVManager* manager);
    ~NetworkTester() override;

    bool Run();
    // The failure of the last check (owned here), or null.
    const CVException* GetFailure() const { return m_Failure; }

protected:
    void ExecuteAsyncThread() override;

private:
    void OnUpdateTimer(wxTimerEvent& event);

    wxProgressDialog* m_Progress = nullptr;
    CVException* m_Failure = nullptr;
    SetupWizardState* m_Wizard;
    wxTimer m_Timer;
    std::atomic<bool> m_Requested{false};
    std::atomic<bool> m_Done{false};
    std::atomic<bool> m_Result{false};
};
