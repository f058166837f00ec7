// The monitor's side of the program's entry (MonitorEntryPoint.h).
#include "MonitorEntryPoint.h"

#include <utility>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include "CVMFrame.h"
#include "CorvaneMonitorApp.h"

wxIMPLEMENT_APP_NO_MAIN(CorvaneMonitorApp);

int RunMonitorLoop(int argc, char** argv, int runMode)
{
    CorvaneMonitorApp::SetProcessRunMode(runMode);
    return wxEntry(argc, argv);
}

void ShowMonitorErrorBox(const char* caption, const char* text)
{
    int argc = 1;
    char name[] = "corvane";
    char* argv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "%s: %s\n", caption, text);
        return;
    }
    wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(caption), wxOK | wxICON_ERROR | wxCENTRE);
    wxEntryCleanup();
}

// Runs on the signal watcher's thread: queue the exit on the user-interface thread. Before the
// loop runs the queued event waits and ends the loop as soon as it starts.
void EndMonitorLoopAfterSignal(int)
{
    RequestMonitorEnd();
    if (wxAppConsole* app = wxApp::GetInstance()) {
        wxCommandEvent event(EVT_APP_EXIT, -1);
        app->AddPendingEvent(event);
        wxWakeUpIdle();
    }
}

void SetMonitorDesktopNoticeSwitch(std::function<void(bool)> enable)
{
    CorvaneMonitorApp::SetDesktopNoticeSwitch(std::move(enable));
}

void SetMonitorDesktopNotifier(std::function<void(const char*, const char*, const char*, int)> notify)
{
    CVMFrame::SetDesktopNotifier(std::move(notify));
}

void SetMonitorActivityObserver(std::function<void(const std::string&)> observe)
{
    CVMFrame::SetActivityObserver(std::move(observe));
}

void SetMonitorLocalServiceTransport(std::function<VXRTransport*()> make)
{
    CorvaneMonitorApp::SetLocalServiceTransport(std::move(make));
}

void SetMonitorSettingsPathOverride(const char* path)
{
    CorvaneMonitorApp::SetProcessSettingsPath(path);
}
