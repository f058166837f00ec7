// The monitor reaching the built program, run as a background service, only through the relay:
// the relay connector logs in at the account service (the same fake as the relay and the online
// check), joins the account's channel, answers the service's challenge and lists it; the filter
// narrows the list; choosing the service greets it and polls it over the relay. Then what the
// connection does over the relay: a stopped service ends in "Connection Lost" and the login
// again, a version the service refuses and a monitor password, a silent service leaving the
// list, and a second monitor taking the service over.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <wx/listctrl.h>

#include "CVGatewayConnection.h"
#include "CVMGatewayConnector.h"
#include "CVMGatewayServiceConnectPanel.h"
#include "CVMLoginPanel.h"
#include "CVServiceProxy.h"
#include "ECCKeyManager.h"
#include "GatewayFake.h"
#include "ManagerMethodHandlers.h"
#include "RelayServiceProgram.h"
#include "ShellTestSupport.h"
#include "VXRValue.h"

namespace {

using corvane_test::FakeRequest;
using corvane_test::GatewayFake;
using corvane_test::RelayParty;
using corvane_test::RelayServiceProgram;
using corvane_test::WxTestHarness;
using namespace shelltest;

constexpr std::chrono::seconds kServiceStart(180);

class RelayLoginProgramTest : public ShellWindowTest {
protected:
    void SetUp() override
    {
        ShellWindowTest::SetUp();
        ManagerMethodTable::Install();
        CVMGatewayServiceConnectPanel::SetClockForTesting(
            [this] { return static_cast<int64_t>(time(nullptr)) + clockAhead; });
    }
    void TearDown() override
    {
        app.reset();
        secondMonitor.reset();
        relay.reset();
        CVMGatewayServiceConnectPanel::SetClockForTesting(nullptr);
        SetManagerMethodTable(nullptr);
        ShellWindowTest::TearDown();
    }

    // The program as a background service, configured for the account, every maker's service
    // at the fake. The monitor and the service log in with the same answer: the account's
    // private key, from which both derive the public key that names the account's channel.
    void StartService(int securityFlags = 0)
    {
        RelayServiceProgram::Options options;
        options.securityFlags = securityFlags;
        options.loginKey = RelayServiceProgram::LoginKey::Private;
        options.loginTicket = "TICKET";
        options.extraRoutes = R"({"path": "/check.txt", "body": "OK"})";
        relay = std::make_unique<RelayServiceProgram>(CORVANE_PROGRAM, options);
        relay->Start();
        ASSERT_TRUE(relay->WaitUntilInChannel(kServiceStart));
    }

    // Starts the monitor, logs in through its connector and waits until the service is listed.
    void LogInUntilListed()
    {
        if (!app) {
            app = MakeApp();
            app->realGatewayConnector = true;
            ASSERT_TRUE(app->OnInit());
        }
        ASSERT_TRUE(Until([&] { return Connector() != nullptr && Connector()->IsShown(); }));
        CVMLoginPanel* login = Connector()->GetLoginPanel();
        login->accountNameField->ChangeValue("ann@example.com");
        login->passwordField->ChangeValue("account password");
        WxTestHarness::Click(login->loginButton);
        ASSERT_TRUE(WxTestHarness::Get().ProcessUntil(
            [&] { return Panel()->IsShown() && List()->GetFilteredListSize() == 1; }, kServiceStart))
            << relay->Output();
    }

    GatewayFake& Fake() { return relay->Fake(); }
    CVMGatewayConnector* Connector() { return app->GetGatewayConnector(); }
    CVMGatewayServiceConnectPanel* Panel() { return Connector()->GetServicePanel(); }
    CVMGatewayServiceListBox* List() { return Panel()->listBox; }
    std::string Cell(int row, int column) { return std::string(List()->OnGetItemText(row, column).utf8_str()); }

    // Chooses the listed service as a double click or Enter does.
    void Activate(int row)
    {
        wxListEvent activated(wxEVT_LIST_ITEM_ACTIVATED, List()->GetId());
        activated.SetEventObject(List());
        activated.m_itemIndex = row;
        List()->GetEventHandler()->AddPendingEvent(activated);
    }

    // Packets the monitor sent to the service holding this method call.
    size_t CallsSent(const std::string& method)
    {
        size_t count = 0;
        for (const FakeRequest& packet : Fake().SentPackets()) {
            count += packet.Get("body").find("<methodName>" + method + "</methodName>") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    bool HasBox(const std::string& start)
    {
        for (const std::string& box : boxes) {
            if (box.rfind(start, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<RelayServiceProgram> relay;
    AppPointer app;
    std::atomic<int64_t> clockAhead{0};
    std::unique_ptr<RelayParty> secondMonitor;
};

TEST_F(RelayLoginProgramTest, TheServiceIsFoundFilteredChosenGreetedPolledAndItsStopReturnsToTheLogin)
{
    StartService();
    LogInUntilListed();
    WxTestHarness& harness = WxTestHarness::Get();
    {
        SCOPED_TRACE("one channel per account key, the service listed after its verdict");
        std::unique_ptr<VelmorStringArray> keys(CVMGatewayConnector::AccountKeys()->GetPublicKeys());
        EXPECT_EQ(1, keys->Count());
        EXPECT_EQ(static_cast<size_t>(keys->Count()), Connector()->JoinedChannels().size());
        EXPECT_EQ("relay-test", Cell(0, 0));
        EXPECT_NE("", Cell(0, 1));
        EXPECT_NE("", Cell(0, 2));
        harness.Screenshot(Connector(), "RelayLoginProgramTest.ServiceList");
    }
    {
        SCOPED_TRACE("the filter");
        Panel()->searchField->SetValue("RELAY-t");
        ASSERT_TRUE(Until([&] { return List()->GetFirstSelected() == 0; }));
        EXPECT_EQ(1, List()->GetFilteredListSize());
        ASSERT_TRUE(Until([&] { return Panel()->connectButton->IsEnabled(); }));
        Panel()->searchField->SetValue("nothing like it");
        ASSERT_TRUE(Until([&] { return List()->GetFilteredListSize() == 0; }));
        EXPECT_EQ("No search results", Cell(0, 0));
        EXPECT_EQ("", Cell(0, 1));
        EXPECT_EQ(wxColour(128, 128, 128), List()->OnGetItemAttr(0)->GetTextColour());
        EXPECT_EQ(-1, List()->GetFirstSelected());
        EXPECT_FALSE(Panel()->connectButton->IsEnabled());
        harness.Screenshot(Connector(), "RelayLoginProgramTest.NoSearchResults");
        Panel()->searchField->SetValue("");
        ASSERT_TRUE(Until([&] { return List()->GetFilteredListSize() == 1; }));
        EXPECT_EQ(*wxBLACK, List()->OnGetItemAttr(0)->GetTextColour());
    }
    {
        SCOPED_TRACE("Enter on the row: the transport goes to the service, which is greeted and polled");
        Activate(0);
        // Greeting and the first poll go through the relay to the service program: minutes on a
        // loaded machine with the sanitized build, never on an idle one.
        ASSERT_TRUE(WxTestHarness::Get().ProcessUntil(
            [&] { return app->GetGatewayConnector() == nullptr && app->IsManagerReady(); }, std::chrono::seconds(180)))
            << relay->Output();
        EXPECT_STREQ("relay-test", app->GetGatewayServiceName());
        EXPECT_EQ(2, app->ConnectionMode());
        EXPECT_EQ(1u, CallsSent("Hello"));
        EXPECT_EQ(1u, CallsSent("ManagerRetain"));
        // Polls every five seconds, counted as they reach the relay.
        size_t first = CallsSent("GetEvents");
        ASSERT_TRUE(Until([&] { return CallsSent("GetEvents") > first; }));
        auto start = std::chrono::steady_clock::now();
        size_t counted = CallsSent("GetEvents");
        ASSERT_TRUE(Until([&] { return CallsSent("GetEvents") >= counted + 2; }));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(9000));
        EXPECT_LT(took, std::chrono::seconds(60)) << "a loaded machine may be late, but the polls come";
    }
    {
        SCOPED_TRACE("the program stops: Connection Lost, and the login again");
        EXPECT_EQ("exited 0", relay->Stop()) << relay->Output();
        // The poll that waits for the gone service ends at its time-out.
        ASSERT_TRUE(harness.ProcessUntil([&] { return HasBox("Connection Lost: "); }, std::chrono::seconds(150)));
        ASSERT_TRUE(Until([&] { return Connector() != nullptr && Connector()->IsShown(); }));
        EXPECT_TRUE(Connector()->GetLoginPanel()->IsShown());
        EXPECT_EQ(1, app->ConnectionMode());
        harness.Screenshot(Connector(), "RelayLoginProgramTest.BackToTheLogin");
    }
}

TEST_F(RelayLoginProgramTest, TheServiceRefusesAnOldVersionAndAsksForTheMonitorPassword)
{
    StartService(CVServiceProxy::kSecurityFlagMonitorPassword);
    {
        SCOPED_TRACE("a protocol version the service does not speak ends the monitor with a box");
        CVMAsyncServiceConnection::SetHelloVersionForTesting(2, 1);
        LogInUntilListed();
        WxTestHarness::Click(Panel()->connectButton);
        ASSERT_TRUE(Until([&] { return app->toolkitEnds > 0; }));
        ASSERT_EQ(1u, app->exceptionBoxes.size());
        EXPECT_EQ(0u, app->exceptionBoxes[0].find("2 Frontend and Service do not match.: xHelloMismatch"))
            << app->exceptionBoxes[0];
        EXPECT_EQ(0, app->passwordPrompts);
        CVMAsyncServiceConnection::SetHelloVersionForTesting(0, 0);
    }
    app.reset();
    {
        SCOPED_TRACE("a monitor password: 76, and the prompt at the next tick");
        LogInUntilListed();
        WxTestHarness::Click(Panel()->connectButton);
        ASSERT_TRUE(Until([&] { return app->passwordPrompts == 1; }));
        EXPECT_FALSE(app->IsManagerReady());
        EXPECT_EQ(0u, CallsSent("ManagerRetain"));
        EXPECT_TRUE(app->exceptionBoxes.empty());
    }
}

TEST_F(RelayLoginProgramTest, ASilentServiceLeavesTheListAndASecondMonitorTakesTheServiceOver)
{
    StartService();
    LogInUntilListed();
    {
        SCOPED_TRACE("silent for more than 30 seconds: gone; heard again: challenged and listed again");
        ASSERT_EQ(0, kill(relay->Pid(), SIGSTOP));
        clockAhead = 31;
        ASSERT_TRUE(Until([&] { return List()->GetFilteredListSize() == 0; }));
        EXPECT_EQ("Searching...", Cell(0, 0));
        EXPECT_EQ(0u, Panel()->Parties().Count());
        WxTestHarness::Get().Screenshot(Connector(), "RelayLoginProgramTest.Searching");
        ASSERT_EQ(0, kill(relay->Pid(), SIGCONT));
        ASSERT_TRUE(Until([&] { return List()->GetFilteredListSize() == 1; }));
        EXPECT_EQ("relay-test", Cell(0, 0));
    }
    {
        SCOPED_TRACE("Connect, then another monitor retains the manager: taken over (111)");
        List()->Select(0, true);
        ASSERT_TRUE(Until([&] { return Panel()->connectButton->IsEnabled(); }));
        WxTestHarness::Click(Panel()->connectButton);
        ASSERT_TRUE(Until([&] { return app->IsManagerReady(); }));

        secondMonitor = std::make_unique<RelayParty>("SECOND-TICKET");
        CVGatewayAddress serviceAddress = secondMonitor->PassTheMatchmaker();
        ASSERT_FALSE(serviceAddress == CVGatewayAddress());

        VXRGatewayTransport second(&secondMonitor->Connection(), serviceAddress);
        for (const char* method : {"Hello", "ManagerRetain"}) {
            VXRMethodCall call(method);
            call.StartParams();
            if (std::string(method) == "Hello") {
                call.AddParam("name", CVServiceProxy::kProductName);
                call.AddParam("major", CVServiceProxy::kProtocolMajor);
                call.AddParam("minor", CVServiceProxy::kProtocolMinor);
            }
            call.EndParams();
            VXRMethodResponse response;
            second.Perform(&call, &response, 30);
        }
        ASSERT_TRUE(Until([&] { return app->ManagerStolen() == 1; }));
        EXPECT_FALSE(app->IsManagerReady());
        EXPECT_FALSE(HasBox("Connection Lost"));
    }
}

// A party on the account's channel that poses as a service to the monitor: it hands the monitor
// the challenge the service gave it, and passes the monitor's signature on to the service. The
// monitor signs the challenge together with its own address and the address it came from, so
// the signature names the relaying party as the service and the service refuses it; the party
// stays a stranger. (Once, the service admitted it, and with no monitor password it could read
// the account password and run scripts as root.) The monitor itself stays listed and admitted.
TEST_F(RelayLoginProgramTest, APartyThatRelaysTheMonitorsSignatureIsRefused)
{
    StartService();
    LogInUntilListed();

    RelayParty relaying("RELAYING-TICKET");
    CVGatewayAddress channelAddress = relaying.JoinTheAccountsChannel();
    // The monitor's periodic hello tells the channel where the monitor is.
    CVGatewayMessage monitorHello;
    ASSERT_TRUE(relaying.Next(GatewayProtocolMatchmaker, monitorHello, [](const CVGatewayMessage& m) {
        return m.messageType == GatewayMessageMatchmaker1;
    }));
    const CVGatewayAddress monitorAddress = monitorHello.address;

    // The service's challenge to the relaying party.
    CVGatewayMessage hello = relaying.Connection().CreateMessage(channelAddress, GatewayProtocolMatchmaker,
                                                                 GatewayMessageMatchmaker1, CStr("hello"));
    relaying.Connection().SendMessage(&hello);
    CVGatewayMessage challenge;
    ASSERT_TRUE(relaying.Next(GatewayProtocolMatchmaker, challenge, [](const CVGatewayMessage& m) {
        return m.messageType == GatewayMessageMatchmaker2;
    }));
    const CVGatewayAddress serviceAddress = challenge.address;
    ASSERT_FALSE(serviceAddress == monitorAddress);

    // Handed to the monitor as if the relaying party were a service; the monitor signs it.
    CVGatewayMessage posed = relaying.Connection().CreateMessage(monitorAddress, GatewayProtocolMatchmaker,
                                                                 GatewayMessageMatchmaker2, challenge.contents);
    relaying.Connection().SendMessage(&posed);
    CVGatewayMessage signature;
    ASSERT_TRUE(relaying.Next(GatewayProtocolMatchmaker, signature, [&](const CVGatewayMessage& m) {
        return m.messageType == GatewayMessageMatchmaker3 && m.address == monitorAddress;
    })) << "the monitor did not answer the posed challenge";

    // Passed on to the service as the relaying party's own answer.
    CVGatewayMessage passedOn = relaying.Connection().CreateMessage(serviceAddress, GatewayProtocolMatchmaker,
                                                                    GatewayMessageMatchmaker3, signature.contents);
    relaying.Connection().SendMessage(&passedOn);
    CVGatewayMessage verdict;
    ASSERT_TRUE(relaying.Next(GatewayProtocolMatchmaker, verdict, [&](const CVGatewayMessage& m) {
        return m.messageType == GatewayMessageMatchmaker4 && m.address == serviceAddress;
    }));
    VXRStruct members;
    members.DeserializeFrom(verdict.contents);
    EXPECT_FALSE(members.LookupBoolValue("verified"));
    EXPECT_EQ(std::string(""), std::string(members.LookupStringValue("name")));

    // Its calls are refused: no greeting, so no settings and no account password.
    VXRGatewayTransport transport(&relaying.Connection(), serviceAddress);
    VXRMethodCall call("Hello");
    call.StartParams();
    call.AddParam("name", CVServiceProxy::kProductName);
    call.AddParam("major", CVServiceProxy::kProtocolMajor);
    call.AddParam("minor", CVServiceProxy::kProtocolMinor);
    call.EndParams();
    VXRMethodResponse response;
    int refusal = 0;
    try {
        transport.Perform(&call, &response, 30);
    } catch (const CVException& failure) {
        refusal = failure.FindNestedException(xInvalidXmlRpcClient) != nullptr ? xInvalidXmlRpcClient : failure.code;
    }
    EXPECT_EQ(xInvalidXmlRpcClient, refusal);

    // The monitor that asked for itself is still listed, and choosing the service works.
    EXPECT_EQ(1, List()->GetFilteredListSize());
    EXPECT_EQ("relay-test", Cell(0, 0));
    List()->Select(0, true);
    ASSERT_TRUE(Until([&] { return Panel()->connectButton->IsEnabled(); }));
    WxTestHarness::Click(Panel()->connectButton);
    EXPECT_TRUE(Until([&] { return app->IsManagerReady(); })) << relay->Output();
}

}  // namespace
