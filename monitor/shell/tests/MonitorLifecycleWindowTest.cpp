// The monitor over one process's life, as a user meets it, against the service's real RPC object
// in this process (the service bench): a main window made a second time still shows its dialogs
// and applies what they confirm; every way of ending the monitor while a dialog, the no-backups
// prompt, the setup wizard, a start-up prompt, a message box, a box over a dialog or a prompt a
// dialog opens itself is open ends them as cancelled, innermost first, and ends the toolkit from
// its main loop (where alone it takes the request), with the monitor's settings saved; a
// greeting that fails right after the hello is tried again; and "Remove Configuration" keeps a
// copy of the settings, clears them through the held manager and runs the wizard on it, whose
// cancel says what happened.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/msgdlg.h>
#include <wx/taskbar.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>
#include <wx/generic/msgdlgg.h>

#include "AccountPrompts.h"
#include "BackupThreadSearchData.h"
#include "CVMBackupCleanupDialog.h"
#include "CVMConfigureDialog.h"
#include "ConfigPageTree.h"
#include "CVMFirstTimeSetupWizard.h"
#include "CVMNetworkDriveRestoreDialog.h"
#include "CVMNoBackupsDialog.h"
#include "CVMTaskBarIcon.h"
#include "DeletedFileList.h"
#include "FrameServiceWindowTest.h"
#include "MonitorAppServices.h"
#include "MonitorMessageBox.h"
#include "VelmorConfigFile.h"

extern "C" {
struct GListNode {
    void* data;
    GListNode* next;
    GListNode* prev;
};
GListNode* gtk_window_list_toplevels(void);
void g_list_free(GListNode* list);
int gtk_widget_get_mapped(void* widget);
int gtk_window_get_window_type(void* window);
}

namespace {

const int kGtkWindowPopup = 1;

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

// How many popped-up windows (menus, lists of a choice) are on screen: mapped windows of the popup
// kind (the toolkit's headers are not installed here; the list's layout is the library's stable
// one).
int PopupWindowsShown()
{
    GListNode* windows = gtk_window_list_toplevels();
    int shown = 0;
    for (GListNode* each = windows; each != nullptr; each = each->next) {
        if (gtk_window_get_window_type(each->data) == kGtkWindowPopup && gtk_widget_get_mapped(each->data)) {
            ++shown;
        }
    }
    g_list_free(windows);
    return shown;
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

// Fails one call of a chosen method (after letting `skip` of them through) as the service would:
// with a refusal of its own or as a transport that lost it. Counts every method it passes on.
class FailOnceTransport : public VXRTransport {
public:
    explicit FailOnceTransport(VXRTransport* inner) : m_Inner(inner) {}
    void Arm(const std::string& method, int skip, CVExceptionCode code)
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Method = method;
        m_Skip = skip;
        m_Code = code;
    }
    void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) override
    {
        std::string method = call->GetMethodName().GetString();
        {
            std::lock_guard<std::mutex> scope(m_Lock);
            ++m_Counts[method];
            if (method == m_Method && m_Skip-- == 0) {
                m_Method.clear();
                m_Fired = true;
                throw CVException(m_Code, __FILE__, __LINE__, "", m_Code == xServiceTransport ? "xServiceTransport"
                                                                                              : "xFailed",
                                  nullptr, "failed once by the test");
            }
        }
        m_Inner->Perform(call, response, timeout);
    }
    int Count(const std::string& method)
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        return m_Counts[method];
    }
    bool Fired()
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        return m_Fired;
    }

private:
    std::mutex m_Lock;
    std::string m_Method;
    int m_Skip = 0;
    CVExceptionCode m_Code = xFailed;
    bool m_Fired = false;
    std::map<std::string, int> m_Counts;
    std::unique_ptr<VXRTransport> m_Inner;
};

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
        wire = new FailOnceTransport(new VXRHTTPTransport("127.0.0.1", bench->port, "/xmlrpc"));
        transport = new CommandTransport(wire);
        servicebench::InstallTransport(transport);
        app = MakeApp();
    }

    FailOnceTransport* wire = nullptr;  // inside `transport`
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
        // The icon's menu as the desktop pops it up on a click, "Exit" chosen by keyboard.
        {"tray menu's Exit",
         [](TestMonitorApp& application) {
             const int before = PopupWindowsShown();
             wxTimer keys;
             keys.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                 if (PopupWindowsShown() <= before) {
                     return;  // the menu is not up yet
                 }
                 keys.Stop();
                 wxUIActionSimulator typing;
                 typing.Char(WXK_UP);  // from no choice yet to the last item, "Exit"
                 typing.Char(WXK_RETURN);
             });
             keys.Start(50);
             wxTaskBarIconEvent click(wxEVT_TASKBAR_CLICK, application.GetTrayIcon());
             application.GetTrayIcon()->ProcessEvent(click);  // returns once the menu has closed
             keys.Stop();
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
        // The dialog opens a message box of its own (a page's error box, as "Password Not
        // Changed" after a wrong old password), and the exit comes while both are open.
        bool boxOver = false;
        // The dialog opens a prompt itself, past the monitor's modal helper (as a chooser asks
        // for a new folder's name), and the exit comes while both are open.
        bool promptOver = false;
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
        // The prompts of a service that cannot start, asked while the window is up.
        {"account prompt", [](wxDialog& shown) { return dynamic_cast<BadUserAccountDialog*>(&shown) != nullptr; },
         [this] {
             CVException refused(xAccountLoginFailed, __FILE__, __LINE__, "", "xAccountLoginFailed", nullptr,
                                 "login refused");
             EXPECT_EQ(0, app->HandleStartupException(refused));
         }},
        {"secret key prompt", [](wxDialog& shown) { return dynamic_cast<BadSecretKeyDialog*>(&shown) != nullptr; },
         [this] {
             CVException missing(xInvalidSettingsData, __FILE__, __LINE__, "", "xInvalidSettingsData", nullptr,
                                 "missing secret key");
             missing.exceptionActivityID = 1;
             EXPECT_EQ(0, app->HandleStartupException(missing));
         }},
        {"password changed prompt",
         [](wxDialog& shown) { return dynamic_cast<PasswordChangedDialog*>(&shown) != nullptr; },
         [this] {
             CVException refused(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr, "refused");
             refused.serverCode = "InvalidPassword";
             EXPECT_EQ(0, app->HandleStartupException(refused));
         }},
        // A plain message box of the window, shown for real rather than answered by the test.
        {"message box", [](wxDialog& shown) { return dynamic_cast<wxGenericMessageDialog*>(&shown) != nullptr; },
         [this] {
             MonitorMessageBoxHandler answering = SetMonitorMessageBoxHandlerForTesting(nullptr);
             Frame()->OnBackupFileList(new BackupThreadSearchData(nullptr, false), nullptr, 1, 11,
                                       EVT_CLEANUP_SEARCH_COMPLETE);
             Frame()->GetEventHandler()->ProcessPendingEvents();  // "No files found for cleanup"
             SetMonitorMessageBoxHandlerForTesting(answering);
         }},
        {"configuration with a box over it",
         [](wxDialog& shown) { return dynamic_cast<CVMConfigureDialog*>(&shown) != nullptr; },
         [this] { Frame()->ShowConfiguration(1, 0, 0); }, true},
        {"configuration with a prompt of its own over it",
         [](wxDialog& shown) { return dynamic_cast<CVMConfigureDialog*>(&shown) != nullptr; },
         [this] { Frame()->ShowConfiguration(1, 0, 0); }, false, true},
    };
    // The message box on screen above the dialog, or null.
    auto shownBox = [] {
        for (wxWindow* window : wxTopLevelWindows) {
            auto* box = dynamic_cast<wxGenericMessageDialog*>(window);
            if (box != nullptr && box->IsModal() && box->IsShownOnScreen()) {
                return box;
            }
        }
        return static_cast<wxGenericMessageDialog*>(nullptr);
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
            bool boxEnded = false;
            // The bound below runs from the stop, not from the dialog's opening, which a loaded
            // machine can take many seconds over.
            Clock::time_point fired{};
            auto fire = [&] {
                fired = Clock::now();
                trigger.fire(*app);
            };
            WxTestHarness::Get().DriveNextModalDialog(
                [&](wxDialog& shown) {
                    recognised = open.isIt(shown);
                    if (open.boxOver) {
                        MonitorMessageBoxHandler answering = SetMonitorMessageBoxHandlerForTesting(nullptr);
                        wxTimer onScreen;
                        onScreen.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                            if (shownBox() != nullptr) {
                                onScreen.Stop();
                                fire();
                            }
                        });
                        onScreen.Start(20);
                        ShowMonitorMessageBox("The old password you entered is not correct.", "Password Not Changed",
                                              wxOK | wxICON_ERROR, &shown);
                        onScreen.Stop();
                        SetMonitorMessageBoxHandlerForTesting(answering);
                        boxEnded = true;
                        return;
                    }
                    if (open.promptOver) {
                        wxTextEntryDialog prompt(&shown, "New Folder Name:", "New Folder");
                        wxTimer onScreen;
                        onScreen.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                            if (prompt.IsShownOnScreen()) {
                                onScreen.Stop();
                                fire();
                            }
                        });
                        onScreen.Start(20);
                        boxEnded = prompt.ShowModal() == wxID_CANCEL;
                        onScreen.Stop();
                        return;
                    }
                    if (&trigger == &triggers.front()) {
                        WxTestHarness::Get().Screenshot(
                            &shown, std::string("MonitorLifecycleWindowTest.ExitWith-") + open.name);
                    }
                    fire();
                },
                std::chrono::seconds(240));
            // A dialog whose loop runs on after it was hidden is out of every user's reach: the
            // test ends that loop itself, so that the failure is told rather than waited out.
            bool hiddenLoop = false;
            wxTimer stuck;
            stuck.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
                if (frame && frame->ModalDepth() != 0 && WxTestHarness::CurrentModalDialog() == nullptr) {
                    hiddenLoop = true;
                    wxEventLoopBase::GetActive()->ScheduleExit(wxID_ABORT);
                }
            });
            // The bounds tell a loaded machine (a minute and more under twice as many busy loops
            // as cores; a dialog that reads from the service took over 90 s to come up at a load
            // of six times the cores) from a dialog that the exit does not end.
            stuck.StartOnce(270000);
            Clock::time_point start = Clock::now();
            open.show();
            stuck.Stop();
            EXPECT_FALSE(hiddenLoop) << "a dialog was hidden but its loop ran on";
            EXPECT_LT(Clock::now() - (fired != Clock::time_point{} ? fired : start), std::chrono::seconds(120))
                << "the exit did not end the dialog";
            EXPECT_TRUE(recognised);
            EXPECT_EQ(open.boxOver || open.promptOver, boxEnded);
            ASSERT_TRUE(Until([&] { return app->toolkitEnds.load() == 1 && !frame; }));
            EXPECT_EQ(0, app->toolkitEndsFromADialogLoop) << "the end was asked where the toolkit drops it";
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

// A step right after the hello that fails (the manager's retain, the settings check, loading
// the settings) ends that greeting: a refusal is greeted again at the next tick, a lost service
// returns to the login, and the service chosen again is greeted and connects.
TEST_F(MonitorLifecycleWindowTest, AGreetingThatFailsRightAfterTheHelloIsFollowedByOneThatConnects)
{
    struct Case {
        const char* method;
        int skip;  // calls of the method that pass first
        CVExceptionCode code;
        bool configured;
    };
    const std::vector<Case> cases = {
        {"ManagerRetain", 0, xFailed, true},
        {"ManagerRetain", 0, xServiceTransport, true},
        // The check after the settings were found (the first asks whether to configure).
        {"mgr.IsConfigured", 1, xServiceTransport, true},
        // Loading the settings of a service that has none in use.
        {"mgr.LoadConfig", 0, xServiceTransport, false},
    };
    for (const Case& failure : cases) {
        SCOPED_TRACE(std::string(failure.method) + " failing with " + std::to_string(failure.code));
        NewApp();
        Manager().configured = failure.configured;
        wire->Arm(failure.method, failure.skip, failure.code);
        int logins = app->gatewayConnectorShows;
        ASSERT_TRUE(app->OnInit());
        app->AddPendingEvent(wxCommandEvent(EVT_GATEWAY_SERVICE_SELECTED, -1));
        ASSERT_TRUE(Until([&] { return wire->Fired(); }));
        if (failure.code == xServiceTransport) {
            ASSERT_TRUE(Until([&] { return Frame() == nullptr && app->gatewayConnectorShows > logins + 1; }));
            EXPECT_EQ(1, app->ConnectionMode());
            Manager().configured = true;  // loaded by now, as the service would have it
            ChooseServiceAgain();
        } else {
            ASSERT_TRUE(Until([&] {
                return app->IsManagerReady() && app->GetConnection().GetState() == asPolling && Frame() != nullptr;
            }));
        }
        EXPECT_EQ(2, wire->Count("Hello"));
        EXPECT_EQ(2, wire->Count("ManagerRetain"));
        EXPECT_EQ(0, app->toolkitEnds.load());
        size_t polls = wire->Count("GetEvents");
        app->PollFast();
        EXPECT_TRUE(Until([&] { return static_cast<size_t>(wire->Count("GetEvents")) > polls; }));
    }
}

// "Remove Configuration" as a user meets it: confirmed in the configuration dialog, the service's
// settings are copied and then cleared through the manager the monitor holds, and the setup
// wizard runs on that same live manager; cancelling it says what happened and how to set up
// again, and ends the monitor.
TEST_F(MonitorLifecycleWindowTest, RemoveConfigurationKeepsACopyClearsThroughTheHeldManagerAndACancelledSetupSaysSo)
{
    NewApp();
    StartAndConnect(OneDisk());
    // The settings file the service names when asked (its own process-wide record).
    const CStr previousSettingsFile = VelmorConfigFile::GetLastConfigFileName();
    VelmorConfigFile::SetLastConfigFileName("/var/lib/corvane/corvaneserver-settings.xml");
    transport->HoldPolls();
    Manager().calls.clear();
    boxes.clear();
    Calls beforeWizard;
    bool managerHeld = false;
    {
        ModalSequence sequence({
            [](wxDialog& shown) {
                ASSERT_NE(nullptr, dynamic_cast<CVMConfigureDialog*>(&shown));
                auto* remove = WxTestHarness::Find<wxButton>(
                    &shown, [](wxButton* button) { return Utf8(button->GetLabel()) == "Remove Configuration"; });
                ASSERT_NE(nullptr, remove);
                wxCommandEvent click(wxEVT_BUTTON, remove->GetId());
                click.SetEventObject(remove);
                remove->GetEventHandler()->ProcessEvent(click);
            },
            [&](wxDialog& shown) {
                EXPECT_NE(nullptr, dynamic_cast<CVMFirstTimeSetupWizard*>(&shown));
                beforeWizard = Manager().calls;
                managerHeld = app->IsManagerReady() && app->ManagerStolen() == 0;
                WxTestHarness::Get().Screenshot(&shown, "MonitorLifecycleWindowTest.SetupAfterRemoveConfiguration");
                // The exit that follows the cancel waits for the connection's poll.
                transport->ReleasePolls();
                Press(shown, wxID_CANCEL);
            },
        });
        Frame()->ShowConfiguration(kPageAppSettings, 0, 0);
        ASSERT_TRUE(Until([&] { return sequence.Done() && WxTestHarness::CurrentModalDialog() == nullptr; }));
        EXPECT_EQ(0, sequence.Unexpected());
    }
    EXPECT_EQ(0, wire->Count("ClearConfig")) << "the service's manager (and the monitor's handle) was replaced";
    EXPECT_TRUE(managerHeld);
    const size_t backup = IndexOf(beforeWizard, "BackupConfig()");
    const size_t clear = IndexOf(beforeWizard, "SetConfig(");
    ASSERT_LT(backup, beforeWizard.size()) << "no copy of the settings";
    ASSERT_LT(clear, beforeWizard.size()) << "the settings were not cleared";
    EXPECT_LT(backup, clear) << "the copy must be made while the file still holds the settings";
    EXPECT_EQ(beforeWizard.size(), IndexOf(beforeWizard, "DeleteConfig()"));

    ASSERT_TRUE(Until([&] { return app->toolkitEnds.load() == 1; }));
    Calls afterCancel(Manager().calls.begin() + beforeWizard.size(), Manager().calls.end());
    EXPECT_NE(afterCancel.size(), IndexOf(afterCancel, "DeleteConfig()"));
    ASSERT_EQ(2u, boxes.size());
    EXPECT_EQ(0u, boxes[0].find("Confirm Remove Configuration: "));
    // Where the copy is, and what the next start does (it depends on how Corvane is started).
    EXPECT_EQ("Setup Cancelled: The setup was cancelled. Corvane's configuration has been removed from this computer, "
              "so Corvane will now exit. A backup copy of it was kept: the newest of the files named "
              "/var/lib/corvane/corvaneserver-settings.xml-backup-<number>.\n\nThe next start finds no configuration "
              "and sets Corvane up anew: the First Time Setup Wizard opens, unless the command that starts Corvane "
              "makes a configuration of its own.",
              boxes[1]);
    VelmorConfigFile::SetLastConfigFileName(previousSettingsFile);
}

}  // namespace
