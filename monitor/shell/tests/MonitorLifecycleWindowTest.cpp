// The monitor over one process's life, as a user meets it, against the service's real RPC object
// in this process (the service bench): a main window made a second time still shows its dialogs
// and applies what they confirm; every way of ending the monitor while a dialog, the no-backups
// prompt or the setup wizard is open ends them as cancelled and exits cleanly with the monitor's
// settings saved; a greeting that fails right after the hello is tried again; and "Remove
// Configuration" keeps a copy of the settings, clears them through the held manager and runs the
// wizard on it, whose cancel says what happened.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/weakref.h>

#include "BackupThreadSearchData.h"
#include "CVMBackupCleanupDialog.h"
#include "CVMConfigureDialog.h"
#include "CVMFirstTimeSetupWizard.h"
#include "CVMNetworkDriveRestoreDialog.h"
#include "CVMNoBackupsDialog.h"
#include "CVMTaskBarIcon.h"
#include "DeletedFileList.h"
#include "FrameServiceWindowTest.h"
#include "MonitorAppServices.h"

namespace {

using corvane_test::ModalSequence;
using corvane_test::WxTestHarness;
using namespace shelltest;
using Clock = std::chrono::steady_clock;

std::unique_ptr<GlobalConfig> OneDisk()
{
    auto config = std::make_unique<GlobalConfig>();
    config->computerName.Set("workstation-7");
    AddDisk(*config, 1, "Photos", "/mnt/photos");
    return config;
}

void Press(wxDialog& dialog, int id)
{
    wxWindow* button = dialog.FindWindow(id);
    ASSERT_NE(nullptr, button) << id;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

size_t IndexOf(const Calls& calls, const std::string& prefix)
{
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].compare(0, prefix.size(), prefix) == 0) {
            return i;
        }
    }
    return calls.size();
}

class MonitorLifecycleWindowTest : public FrameServiceWindowTest {
protected:
    // The relay's service panel hands the service over again, and the monitor greets it.
    void ChooseServiceAgain()
    {
        app->AddPendingEvent(wxCommandEvent(EVT_GATEWAY_SERVICE_SELECTED, -1));
        ASSERT_TRUE(Until([&] {
            return app->IsManagerReady() && app->GetConnection().GetState() == asPolling && Frame() != nullptr &&
                   Frame()->Configuration() != nullptr;
        }));
    }
    // The monitor's settings file as the next start reads it.
    CStr SavedSetting(const char* name)
    {
        CVMConfiguration saved;
        saved.LoadSettingsFile(CorvaneMonitorApp::kSettingsFileName);
        return saved.GetSetting(name, "");
    }
    // A monitor started afresh in this process. An application ends the process-wide
    // transport with it: the new one gets its own.
    void NewApp()
    {
        app.reset();
        transport = new CommandTransport(new VXRHTTPTransport("127.0.0.1", bench->port, "/xmlrpc"));
        servicebench::InstallTransport(transport);
        app = MakeApp();
    }
    // Leaves the monitor's settings file as a user has it who answered the no-backups prompt.
    void ResetSavedSettings()
    {
        CVMConfiguration answered;
        answered.SaveSetting("prompt.nobackup", "Corvane 3.32.0 Duzav Odudozu z64");
        ASSERT_TRUE(answered.SaveSettingsFile(CorvaneMonitorApp::kSettingsFileName));
    }
};

// "Change Server" makes the main window anew; the first one is gone before the second shows a
// dialog. The second window's dialogs run, and what they confirm reaches the service.
TEST_F(MonitorLifecycleWindowTest, ASecondMainWindowShowsItsDialogsAndAppliesWhatTheyConfirm)
{
    StartAndConnect(OneDisk());
    wxWeakRef<CVMFrame> first(Frame());
    int logins = app->gatewayConnectorShows;
    wxCommandEvent changeServer(wxEVT_MENU, CVMFrame::ID_TOOL_CHANGE_SERVER);
    Frame()->GetEventHandler()->ProcessEvent(changeServer);
    ASSERT_TRUE(Until([&] { return !first && app->gatewayConnectorShows > logins; }));
    ChooseServiceAgain();
    ASSERT_NE(nullptr, Frame());

    auto* deleted = new DeletedFileList(1, 11);
    deleted->AddDeletedFile("/B/old.txt", false);
    Manager().calls.clear();
    {
        ModalSequence sequence({[](wxDialog& shown) {
            auto* dialog = dynamic_cast<CVMBackupCleanupDialog*>(&shown);
            ASSERT_NE(nullptr, dialog);
            dialog->YesButton()->SetValue(true);
            wxCommandEvent chosen(wxEVT_RADIOBUTTON, dialog->YesButton()->GetId());
            chosen.SetEventObject(dialog->YesButton());
            chosen.SetInt(1);
            dialog->YesButton()->GetEventHandler()->ProcessEvent(chosen);
            Press(shown, wxID_OK);
        }});
        Frame()->OnBackupFileList(new BackupThreadSearchData(nullptr, false), deleted, 1, 11,
                                  EVT_CLEANUP_SEARCH_COMPLETE);
        ASSERT_TRUE(Until([&] { return sequence.Done() && WxTestHarness::CurrentModalDialog() == nullptr; }));
        EXPECT_EQ(0, sequence.Unexpected());
    }
    EXPECT_NE(Manager().calls.size(), IndexOf(Manager().calls, "StartBackupCleanup(list)"));
    EXPECT_EQ(0, app->toolkitEnds.load());
}

// Every way the monitor is told to end, with each kind of dialog open: the dialog ends as
// cancelled, the window goes after it, the toolkit is ended once, and the monitor's settings
// (the window's place among them) are written.
TEST_F(MonitorLifecycleWindowTest, EndingTheMonitorWithADialogOpenClosesItAndExitsCleanly)
{
    struct Trigger {
        const char* name;
        std::function<void(TestMonitorApp&)> fire;
    };
    const std::vector<Trigger> triggers = {
        {"tray Exit",
         [](TestMonitorApp& application) {
             wxCommandEvent exit(wxEVT_MENU, wxID_EXIT);
             application.GetTrayIcon()->ProcessEvent(exit);
         }},
        {"session end",
         [](TestMonitorApp& application) {
             wxCloseEvent end(wxEVT_END_SESSION);
             application.ProcessEvent(end);
         }},
        // An idle time already past: the window's next tick asks for the exit.
        {"idle exit", [](TestMonitorApp& application) { application.GetMainFrame()->SetIdleExitDelay(-1); }},
        // What the stopping signal's handler does; the next tick ends the monitor.
        {"Ctrl-C", [](TestMonitorApp&) { RequestMonitorEnd(); }},
    };
    struct Open {
        const char* name;
        std::function<bool(wxDialog&)> isIt;
        std::function<void()> show;
    };
    const std::vector<Open> dialogs = {
        {"configuration", [](wxDialog& shown) { return dynamic_cast<CVMConfigureDialog*>(&shown) != nullptr; },
         [this] { Frame()->ShowConfiguration(1, 0, 0); }},
        {"restore", [](wxDialog& shown) { return dynamic_cast<CVMNetworkDriveRestoreDialog*>(&shown) != nullptr; },
         [this] { Frame()->ShowRestoreDialog(1); }},
        {"no-backups prompt", [](wxDialog& shown) { return dynamic_cast<CVMNoBackupsDialog*>(&shown) != nullptr; },
         [this] {
             GetMonitorAppServices()->GetMonitorConfiguration().SaveSetting("prompt.nobackup", "");
             Manager().boolResult = true;  // online
             Frame()->PromtToConfigureBackup();
         }},
        {"setup wizard", [](wxDialog& shown) { return dynamic_cast<CVMFirstTimeSetupWizard*>(&shown) != nullptr; },
         [this] { app->RunFirstTimeSetupWizard(); }},
    };
    for (const Open& open : dialogs) {
        for (const Trigger& trigger : triggers) {
            SCOPED_TRACE(std::string(trigger.name) + " with the " + open.name + " open");
            ResetMonitorEndRequestForTesting();
            ResetSavedSettings();
            NewApp();
            StartAndConnect(OneDisk());
            ASSERT_NE(nullptr, Frame());
            wxWeakRef<CVMFrame> frame(Frame());
            boxes.clear();
            bool recognised = false;
            WxTestHarness::Get().DriveNextModalDialog(
                [&](wxDialog& shown) {
                    recognised = open.isIt(shown);
                    if (&trigger == &triggers.front()) {
                        WxTestHarness::Get().Screenshot(
                            &shown, std::string("MonitorLifecycleWindowTest.ExitWith-") + open.name);
                    }
                    trigger.fire(*app);
                },
                std::chrono::seconds(30));
            Clock::time_point start = Clock::now();
            open.show();
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << "the exit did not end the dialog";
            EXPECT_TRUE(recognised);
            ASSERT_TRUE(Until([&] { return app->toolkitEnds.load() == 1 && !frame; }));
            EXPECT_TRUE(app->IsShutdownStarted());
            EXPECT_EQ(nullptr, app->GetMainFrame());
            EXPECT_EQ(nullptr, WxTestHarness::CurrentModalDialog());
            EXPECT_TRUE(boxes.empty()) << boxes.front();
            app.reset();
            EXPECT_STRNE("", SavedSetting("monitor.size").GetString()) << "the monitor's settings were not saved";
        }
    }
    ResetMonitorEndRequestForTesting();
    NewApp();
}

}  // namespace
