// The application's windows under Xvfb: the debug-log window fed by the service and by the
// monitor itself, its "Verbose logging" box reaching the service; the tray icon with a real
// tray host (its states, its menu, its clicks) and without one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "CVMDebugDialog.h"
#include "CVMFrame.h"
#include "CVServiceProxy.h"
#include "ManagerMethodHandlers.h"
#include "ServiceBench.h"
#include "ShellTestSupport.h"

// Runs a whole monitor application against an in-process service reached over HTTP on the loopback
// address, and checks both what its windows show and what it sends. The fixture builds the
// application but leaves OnInit to the tests, so that each can first arrange the tray, the clock
// or the debug output. Choosing the service is a queued event, so a test then waits until the
// manager is ready and the connection is polling. Requests pass through a recording transport,
// which the tests read to count calls and their arguments.
extern "C" int gtk_widget_get_mapped(void* widget);

namespace {

using corvane_test::WxTestHarness;
using namespace shelltest;

class CorvaneMonitorAppWindowTest : public ShellWindowTest {
protected:
    void SetUp() override
    {
        ShellWindowTest::SetUp();
        ManagerMethodTable::Install();
        // The bench comes before the transport, which needs its port.
        bench = std::make_unique<servicebench::ServiceBench>(servicebench::Carrier::HTTP);
        wire = new RecordingTransport(new VXRHTTPTransport("127.0.0.1", bench->port, "/xmlrpc"));
        servicebench::InstallTransport(wire);
        bench->host.current->configured = true;
        app = MakeApp();
    }
    void TearDown() override
    {
        // Taken down in the reverse order of SetUp: the application goes while the service it
        // talks to and the method table still exist.
        app.reset();
        bench.reset();
        SetManagerMethodTable(nullptr);
        ShellWindowTest::TearDown();
    }
    void StartAndConnect()
    {
        ASSERT_TRUE(app->OnInit());
        app->AddPendingEvent(wxCommandEvent(EVT_GATEWAY_SERVICE_SELECTED, -1));
        ASSERT_TRUE(Until([&] { return app->IsManagerReady() && app->GetConnection().GetState() == asPolling; }));
    }
    // Gives one entry for each SetDebugLevel request, in sending order. A request without a
    // readable level becomes "?" instead of being skipped, so the list still shows how many were
    // sent.
    std::vector<std::string> LevelsSent()
    {
        std::vector<std::string> levels;
        std::regex level("<param name=\"level\"><value><int>(-?[0-9]+)</int>");
        for (const RecordingTransport::Call& call : wire->Calls("SetDebugLevel")) {
            std::smatch found;
            levels.push_back(std::regex_search(call.text, found, level) ? found[1].str() : "?");
        }
        return levels;
    }

    std::unique_ptr<servicebench::ServiceBench> bench;
    // The fixture keeps this pointer for reading the recorded calls and never deletes it.
    RecordingTransport* wire = nullptr;
    AppPointer app;
};

TEST_F(CorvaneMonitorAppWindowTest, ServiceAndMonitorLinesReachTheDebugLogInOrderAndVerboseReachesTheService)
{
    // Lines from before the window exists wait, in order, for the first tick with the service.
    ASSERT_TRUE(app->OnInit());
    VELMOR_DEBUG_PRINT(0, "monitor line before the service");
    app->AddPendingEvent(wxCommandEvent(EVT_GATEWAY_SERVICE_SELECTED, -1));
    ASSERT_TRUE(Until([&] { return app->IsManagerReady() && app->GetConnection().GetState() == asPolling; }));
    CVMDebugDialog* log = app->GetDebugDialog();
    ASSERT_NE(nullptr, log);
    EXPECT_EQ("Corvane Debug Log", std::string(log->GetTitle().utf8_str()));
    // The log collects its text while hidden; nothing shows the window until ShowDebugDialog
    // further down.
    EXPECT_FALSE(log->IsShown());

    // The service's lines end in "\r\n". A "\r" left in the window's text would fail the match
    // below, because "." in the pattern does not match it.
    bench->server.OnDebugPrint("service line one\r\n");
    bench->server.OnDebugPrint("service line two\r\n");
    app->PollFast();
    ASSERT_TRUE(Until([&] { return log->text->GetValue().Contains("service line two"); }));
    // Printed only once the service's lines are in the window, so its place at the end of the
    // expected order is certain.
    VELMOR_DEBUG_PRINT(0, "monitor line after the service");
    ASSERT_TRUE(Until([&] { return log->text->GetValue().Contains("monitor line after the service"); }));

    std::vector<std::string> lines;
    std::string all(log->text->GetValue().utf8_str());
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        // On a last line without "\n", end is npos and substr stops at the end of the text. For
        // "a\nb" the loop takes "a", moves to 2, takes "b" and ends at 3.
        lines.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    std::vector<std::string> ours;
    std::regex entry("[0-9]{2}:[0-9]{2}:[0-9]{2}: (.*)");
    for (const std::string& line : lines) {
        std::smatch found;
        // Picks out this test's four messages, since the application may write lines of its own to
        // the same log.
        if (line.find(" line") != std::string::npos) {
            // The whole line must match: "12:34:56: service line one" yields "service line one".
            ASSERT_TRUE(std::regex_match(line, found, entry)) << line;
            ours.push_back(found[1].str());
        }
    }
    EXPECT_EQ((std::vector<std::string>{"monitor line before the service", "service line one", "service line two",
                                        "monitor line after the service"}),
              ours)
        << all;

    // The log window opens with "Clear" and "Verbose logging" (the service's debug mode is off).
    app->ShowDebugDialog();
    ASSERT_TRUE(WxTestHarness::Get().ProcessUntil([&] { return log->IsShownOnScreen(); }));
    EXPECT_TRUE(log->verboseLogging->IsShown());
    EXPECT_TRUE(log->clearButton->IsShown());
    WxTestHarness::Get().Screenshot(log);
    WxTestHarness::Click(log->verboseLogging);
    // Waiting for the first request before clicking again keeps the two levels apart: ticking
    // sends 5, clearing sends 3.
    ASSERT_TRUE(Until([&] { return wire->Count("SetDebugLevel") == 1; }));
    EXPECT_EQ(5, velmorDebugLevel.load());
    WxTestHarness::Click(log->verboseLogging);
    ASSERT_TRUE(Until([&] { return wire->Count("SetDebugLevel") == 2; }));
    EXPECT_EQ(3, velmorDebugLevel.load());
    EXPECT_EQ((std::vector<std::string>{"5", "3"}), LevelsSent());
    log->Hide();

    // With the service's debug mode on, the box is not offered.
    bench->host.current->activeConfiguration = std::make_unique<GlobalConfig>();
    bench->host.current->activeConfiguration->enableDebugMode.value = true;
    app->ShowDebugDialog();
    EXPECT_FALSE(log->verboseLogging->IsShown());
}

TEST_F(CorvaneMonitorAppWindowTest, TrayIconWithATrayHostShowsTheStatesItsMenuAndItsClicks)
{
    TrayHost host;
    // The tray must be there before OnInit, which otherwise waits for one.
    ASSERT_TRUE(Until([] { return IsProtocolSupported(); })) << "trayer did not take the tray selection";
    CVMTaskBarIcon::SetWaitFunctionsForTesting(nullptr, nullptr);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(app->OnInit());
    // The wait without a tray lasts 59 s, so finishing within 30 s shows that it stopped because
    // the tray was found.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "the wait ended early";
    CVMTaskBarIcon* tray = app->GetTrayIcon();
    ASSERT_NE(nullptr, tray);
    EXPECT_TRUE(tray->IsIconInstalled());
    // Looked at before the service is chosen: once it is, the first status answer may change the
    // image at any time.
    EXPECT_EQ(0u, std::string(tray->LastTooltip().utf8_str()).find("Corvane Monitor"));
    EXPECT_TRUE(tray->LastIcon().IsSameAs(app->StateIcon(2))) << "the connecting image first";
    app->AddPendingEvent(wxCommandEvent(EVT_GATEWAY_SERVICE_SELECTED, -1));
    ASSERT_TRUE(Until([&] { return app->IsManagerReady() && app->GetConnection().GetState() == asPolling; }));

    // Active: the active and the idle image alternate with every call.
    for (int call = 0; call < 4; ++call) {
        app->SetIconState(isActive);
        // Calls 0 to 3 expect images 0, 1, 0, 1, so repeating isActive must still change the
        // image.
        EXPECT_TRUE(tray->LastIcon().IsSameAs(app->StateIcon(call % 2))) << "call " << call;
        EXPECT_EQ("Corvane Monitor (active)", std::string(tray->LastTooltip().utf8_str()));
    }
    struct Case {
        IconState state;
        int image;  // -1: the default image
        const char* tooltip;
    };
    // Idle stands last on purpose: the check after the loop needs it as the current state.
    const Case cases[] = {
        {isOffline, 3, "Corvane Monitor (offline)"},
        {isError, 4, "Corvane Monitor (error pending)"},
        {isConnecting, 2, "Corvane Monitor (connecting)"},
        {isIdle, -1, "Corvane Monitor"},
    };
    for (const Case& c : cases) {
        app->SetIconState(c.state);
        EXPECT_TRUE(tray->LastIcon().IsSameAs(c.image < 0 ? app->DefaultIcon() : app->StateIcon(c.image)));
        EXPECT_EQ(c.tooltip, std::string(tray->LastTooltip().utf8_str()));
    }
    // The same state again changes nothing.
    tray->SetIconSafe(app->StateIcon(4), "marker");
    // The marker was set on the tray icon directly, so the application still holds isIdle. Had it
    // applied the state again, the tooltip would read "Corvane Monitor".
    app->SetIconState(isIdle);
    EXPECT_EQ("marker", std::string(tray->LastTooltip().utf8_str()));

    // The menu, in order, ending with "Exit".
    std::unique_ptr<wxMenu> menu(tray->CreatePopupMenu());
    std::vector<std::string> items;
    for (wxMenuItem* item : menu->GetMenuItems()) {
        // Each entry keeps its id and its "&" mnemonic, so a change to either fails the
        // comparison.
        items.push_back(item->IsSeparator()
                            ? "-"
                            : std::to_string(item->GetId()) + " " + std::string(item->GetItemLabel().utf8_str()));
    }
    EXPECT_EQ((std::vector<std::string>{"10001 &View Activity Monitor", "-", "5022 Configure", "-", "5006 Exit"}),
              items);

    // The menu as the desktop shows it, photographed, then dismissed with Escape.
    {
        wxFrame stage(nullptr, -1, "Tray menu", wxPoint(0, 40), wxSize(260, 160));
        ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(&stage));
        bool photographed = false;
        // PopupMenu blocks until the menu closes, so this work is queued beforehand and runs
        // inside the menu's own event loop. The Escape at its end is what lets PopupMenu return;
        // the captured locals outlive the call.
        stage.CallAfter([&] {
            WxTestHarness::Get().ProcessUntil([&] { return gtk_widget_get_mapped(menu->m_menu) != 0; });
            WxTestHarness::Get().ProcessPending();
            WxTestHarness::Get().Screenshot(&stage, "CorvaneMonitorAppWindowTest.TrayMenu");
            photographed = true;
            wxUIActionSimulator().Char(WXK_ESCAPE);
        });
        stage.PopupMenu(menu.get(), 0, 0);
        EXPECT_TRUE(photographed);
    }

    // A single click and a double click open the activity window; "Exit" asks the application.
    CVMFrame* frame = app->GetMainFrame();
    ASSERT_NE(nullptr, frame);
    for (wxEventType click : {wxEVT_TASKBAR_LEFT_UP, wxEVT_TASKBAR_LEFT_DCLICK}) {
        // Hidden before each click, so that the window's appearance can only come from the click
        // under test.
        frame->Hide();
        wxTaskBarIconEvent event(click, tray);
        tray->ProcessEvent(event);
        EXPECT_TRUE(Until([&] { return frame->IsShown(); }));
    }
    wxCommandEvent exitItem(wxEVT_MENU, wxID_EXIT);
    tray->ProcessEvent(exitItem);
    EXPECT_TRUE(Until([&] { return app->toolkitEnds.load() == 1; }));
}

TEST_F(CorvaneMonitorAppWindowTest, WithoutATrayTheWaitEndsAndTheIconIsMadeAllTheSame)
{
    ASSERT_FALSE(IsProtocolSupported());
    std::vector<int> sleeps;
    long clock = 1000;
    // Sleeps are recorded without waiting, and only reading the clock moves it, by 10 each time:
    // the first reading gives 1010.
    CVMTaskBarIcon::SetWaitFunctionsForTesting([&](int ms) { sleeps.push_back(ms); }, [&]() { return clock += 10; });
    ASSERT_TRUE(app->OnInit());
    ASSERT_NE(nullptr, app->GetTrayIcon());
    EXPECT_EQ("Corvane Monitor", std::string(app->GetTrayIcon()->LastTooltip().utf8_str()));
    // 200 ms first, then 500 ms between looks until 59 s have passed.
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(200, sleeps[0]);
    // One sleep of 200 and five of 500. Five clock steps after the first reading make 50, still
    // short of 59; the sixth makes 60 and ends the wait.
    EXPECT_EQ(6u, sleeps.size());
    for (size_t i = 1; i < sleeps.size(); ++i) {
        EXPECT_EQ(500, sleeps[i]);
    }
    // The two functions refer to this test's locals, so they must be removed before it returns.
    CVMTaskBarIcon::SetWaitFunctionsForTesting(nullptr, nullptr);
}

// A service failure that a handler lets escape is written to the debug output and the monitor
// goes on.
class ThrowingHandler : public wxEvtHandler {
public:
    // Takes the base wxEvent so that the method can be cast to wxEventFunction.
    void OnEvent(wxEvent&) { CV_THROW(xServiceTransport, "Transport error during mgr.RunBackup"); }
};

TEST_F(CorvaneMonitorAppWindowTest, AnExceptionThatEscapesAHandlerIsLoggedAndTheMonitorGoesOn)
{
    testutil::RecordingEventSink sink;
    // The sink is a local, so the previous one is put back before the results are examined.
    IDebugEventSink* previous = SetDebugMonitorApp(&sink);
    ThrowingHandler handler;
    wxCommandEvent event(EVT_APP_THINK, -1);
    // HandleEvent is called directly, with no OnInit. EXPECT, unlike ASSERT, carries on after a
    // failure, so the previous sink is restored in either case.
    EXPECT_NO_THROW(app->HandleEvent(&handler, static_cast<wxEventFunction>(&ThrowingHandler::OnEvent), event));
    SetDebugMonitorApp(previous);
    // Stops here unless there is exactly one report, as the lines below index the first.
    ASSERT_EQ(1u, sink.reports.size());
    EXPECT_EQ(ExceptionError, sink.reports[0].type);
    EXPECT_EQ(static_cast<int>(xServiceTransport), sink.reports[0].code);
    // The report's text names the event's type of origin by its id, here -1, while the exception's
    // code travels in a field of its own.
    EXPECT_EQ("Unexpected exception from event -1", sink.reports[0].text);
}

}  // namespace
