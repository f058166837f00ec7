// The relay connector under Xvfb against the fakes of the account service, the online check and
// the relay (one fake serves all three): the login panel's refusals and the account service's,
// the remembered name, the network check with its proxy prompt, and a relay that cannot be
// reached. Every box is shown for real, driven from inside its modal loop and photographed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include "CVConfiguration.h"
#include "CVGatewayConnection.h"
#include "CVMConfiguration.h"
#include "CVMErrorPanel.h"
#include "CVMGatewayConnector.h"
#include "CVMGatewayServiceConnectPanel.h"
#include "CVMLoginPanel.h"
#include "CVMProxyDialog.h"
#include "ECCKeyManager.h"
#include "FoundationTestUtil.h"
#include "GatewayFake.h"
#include "MonitorMessageBox.h"
#include "ServerSideSettings.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"
#include "WxTestHarness.h"

namespace {

using corvane_test::FakeRequest;
using corvane_test::FakeService;
using corvane_test::GatewayFake;
using corvane_test::WxTestHarness;

// Shared by LoginAnswer and by the tests that preset a channel. The connector finds such a channel
// only because both sides derive its name from the public half of this key, so the two uses must
// stay the same.
const char kAccountPrivateKey[] = "009e604a6e419cd6a010ed980eea3d8a";

// The login route as a JSON object that carries XML in its body. The raw string keeps the
// backslashes before the quotes of the type attribute, so they reach the JSON text as escapes and
// do not end the body early.
std::string LoginAnswer()
{
    return R"({"path": "/sublogin.ashx", "body": "<Success><LoginTicket>MONITOR-TICKET</LoginTicket><AccountKey type=\"private\">)" +
           std::string(kAccountPrivateKey) + R"(</AccountKey></Success>"})";
}

// What the application object gives the connector, recorded.
class ConnectorHost : public ICVMGatewayConnectorHost {
public:
    ConnectorHost() : proxy("proxyServer") {}
    CVMConfiguration& GetMonitorConfiguration() override { return settings; }
    ConfigProxyServer* GetProxyServer() override { return &proxy; }
    const char* GetUsernamePromptString() override { return "E-mail Address:"; }
    const char* GetUsernameString() override { return "e-mail address"; }
    const wxIcon& DefaultIcon() const override { return icon; }
    void SetGatewayServiceName(const char* name) override { serviceName = name; }
    void OnGatewayServiceChosen() override { ++chosen; }
    // Cancelling ends the connector itself. A test that takes this path waits for `gone` and then
    // sets its pointer to null, or TearDown would delete the window a second time.
    void OnGatewayConnectorCancelled(CVMGatewayConnector* connector) override
    {
        ++cancelled;
        connector->Destroy();
    }
    void OnGatewayConnectorGone(CVMGatewayConnector*) override { ++gone; }

    CVMConfiguration settings;
    ConfigProxyServer proxy;
    wxIcon icon;
    std::string serviceName;
    int chosen = 0;
    int cancelled = 0;
    int gone = 0;
};

// A modal box as the driver saw it: its title and every visible text.
struct SeenBox {
    std::string title;
    std::vector<std::string> texts;
    // Looks for the part inside one text at a time, so a sentence spread over two controls is not
    // found. A box without texts matches nothing.
    bool Has(const std::string& part) const
    {
        for (const std::string& text : texts) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

class CVMGatewayConnectorWindowTest : public ::testing::Test {
protected:
    // All of this has to be in place before a connector exists, because its constructor already
    // runs the network check. The fake's own authority is trusted and all three service hosts
    // point at the one fake, so the check, the login and the relay traffic end up in the same
    // request log.
    void SetUp() override
    {
        WxTestHarness::Get();
        fake = std::make_unique<GatewayFake>(Routes(R"({"path": "/check.txt", "body": "OK"})", LoginAnswer()));
        VelmorTrustedRoots::SetTestAuthority(fake->AuthorityPEM().c_str());
        for (VelmorServiceHost service : {ServiceHostOnlineCheck, ServiceHostAccount, ServiceHostGateway}) {
            SetServiceHost(service, fake->HostPort().c_str());
        }
        ServerSideSettings::Instance().ResetForTesting();
    }
    // The connector goes before the gateway because it was given a plain pointer to it. The rest
    // undoes process-wide state that would otherwise carry over into the next test.
    void TearDown() override
    {
        // A test that saw its connector go sets it to null.
        delete connector;
        gateway.reset();
        ServerSideSettings::Instance().ResetForTesting();
        for (VelmorServiceHost service : {ServiceHostOnlineCheck, ServiceHostAccount, ServiceHostGateway}) {
            // The fake dies with the fixture right after this, so the hosts are moved off its port
            // to a fixed loopback one.
            SetServiceHost(service, "127.0.0.1:9");
        }
        VelmorOnlineCheck::Instance().SetProxyServer("");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    // Builds the whole route table as one JSON array: check, login, options, relay. Callers pass
    // every answer again even when they change just one, which is why the same check route is
    // repeated throughout the tests.
    static std::string Routes(const std::string& check, const std::string& login,
                              const std::string& gatewayRoute = GatewayFake::kGatewayRoute)
    {
        return "[" + check + ", " + login + R"(, {"path": "/options.txt", "body": "<options/>"}, )" + gatewayRoute +
               "]";
    }

    // Makes the connector (its network check runs inside) and shows it.
    void Open()
    {
        // The gateway is made first since the connector takes its raw pointer, and it stays owned
        // by the fixture. The method returns void because ASSERT_TRUE can be used only in such
        // functions.
        gateway = std::make_unique<CVGatewayConnection>();
        connector = new CVMGatewayConnector(nullptr, gateway.get(), &host);
        ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(connector));
    }

    // Drives the next modal box: its texts recorded, a screenshot taken, then closed with `answer`.
    void ExpectBox(const std::string& screenshot, int answer = wxID_OK)
    {
        WxTestHarness& harness = WxTestHarness::Get();
        // The lambda runs after ExpectBox has returned, so the name and the answer are copied. The
        // harness is captured by reference, which refers to the harness object itself and not to
        // the local name.
        harness.DriveNextModalDialog([this, screenshot, answer, &harness](wxDialog& dialog) {
            SeenBox box;
            box.title = std::string(dialog.GetTitle().utf8_str());
            box.texts = WxTestHarness::TextsOf(&dialog);
            // Recorded before the box is closed. A test that sees the new entry may therefore
            // still be inside the modal loop, and has to wait separately for the panel to be
            // usable again.
            boxes.push_back(box);
            harness.Screenshot(&dialog, screenshot);
            dialog.EndModal(answer);
        });
    }
    bool Until(const std::function<bool()>& condition, std::chrono::milliseconds limit = WxTestHarness::kPatience)
    {
        return WxTestHarness::Get().ProcessUntil(condition, limit);
    }
    std::vector<FakeRequest> Logins() { return fake->RequestsTo("/sublogin.ashx"); }
    // ChangeValue sets the text without sending a text event, so the click is the only thing the
    // panel reacts to. The values go in untrimmed, and the outcome arrives later, so callers wait
    // for it with Until.
    void Login(const wxString& name, const wxString& password)
    {
        CVMLoginPanel* panel = connector->GetLoginPanel();
        panel->accountNameField->ChangeValue(name);
        panel->passwordField->ChangeValue(password);
        WxTestHarness::Click(panel->loginButton);
    }

    testutil::CleanDebugSink cleanSink;
    std::unique_ptr<GatewayFake> fake;
    ConnectorHost host;
    std::unique_ptr<CVGatewayConnection> gateway;
    // Not a smart pointer because the window can also end itself through the host's cancel path.
    // Whoever sees that happen must null it.
    CVMGatewayConnector* connector = nullptr;
    // Grows over a whole test and is never cleared, so the expected sizes are running totals and
    // not counts per step.
    std::vector<SeenBox> boxes;
};

// One connector serves all three blocks, so the box totals build up: two from the blank fields,
// the third from the refusal, the fourth from the empty answer.
TEST_F(CVMGatewayConnectorWindowTest, TheLoginPanelRefusesBlankFieldsAndShowsTheAccountServicesRefusal)
{
    WxTestHarness& harness = WxTestHarness::Get();
    Open();
    CVMLoginPanel* panel = connector->GetLoginPanel();
    harness.Screenshot(connector, "CVMGatewayConnectorWindowTest.LoginPanel");
    EXPECT_TRUE(WxTestHarness::HasText(connector, "Please enter your Corvane login information:"));
    EXPECT_TRUE(WxTestHarness::HasText(connector, "Remember e-mail address"));
    EXPECT_FALSE(panel->rememberBox->GetValue());

    {
        SCOPED_TRACE("blank fields: nothing is sent");
        // One blank name with a good password, then the reverse. Spaces and tabs alone count as
        // blank, so testing only for an empty string would not be enough.
        const std::vector<std::pair<wxString, wxString>> blanks = {{" \t ", "secret"}, {"ann@example.com", "   "}};
        for (const auto& blank : blanks) {
            // The size is taken before each attempt so that the second pass waits for its own box:
            // from 0 to 1 first, then from 1 to 2.
            size_t before = boxes.size();
            ExpectBox("CVMGatewayConnectorWindowTest.MissingInformation");
            Login(blank.first, blank.second);
            ASSERT_TRUE(Until([&] { return boxes.size() > before; }));
            EXPECT_EQ("Missing Information", boxes.back().title);
            EXPECT_TRUE(boxes.back().Has("Please enter all of your account information."));
        }
        EXPECT_TRUE(Logins().empty());
        EXPECT_TRUE(panel->IsEnabled());
    }
    {
        SCOPED_TRACE("the account service refuses");
        fake->SetRoutes(Routes(
            R"({"path": "/check.txt", "body": "OK"})",
            R"({"path": "/sublogin.ashx", "status": 403, "body": "<Error><Code>Locked</Code><Message>This account is locked. Please call support.</Message></Error>"})"));
        ExpectBox("CVMGatewayConnectorWindowTest.LoginError");
        // Outer blanks are to be trimmed from both fields while the space inside the password
        // survives: the request must carry ann%40example.com and "pass word" without its leading
        // space and trailing tab.
        Login("  ann@example.com ", " pass word\t");
        ASSERT_TRUE(Until([&] { return boxes.size() == 3; }));
        EXPECT_EQ("Login Error", boxes.back().title);
        EXPECT_TRUE(boxes.back().Has("Unable to log in"));
        EXPECT_TRUE(boxes.back().Has("This account is locked. Please call support."));
        // The box is recorded before it closes, so the panel's return and the end of the progress
        // display need a wait of their own.
        ASSERT_TRUE(Until([&] { return panel->IsEnabled() && !connector->GetProgressPanel()->IsShown(); }));
        ASSERT_EQ(1u, Logins().size());
        std::string path = Logins()[0].Get("path");
        EXPECT_NE(std::string::npos, path.find("username=ann%40example.com&")) << path;
        // A space may be encoded as %20 or as a plus sign, and both are accepted. The & directly
        // after "word" proves that the tab was cut off and not sent encoded.
        EXPECT_TRUE(std::regex_search(path, std::regex("&password=pass(%20|\\+)word&"))) << path;
        EXPECT_TRUE(gateway->GetLoginTicket().IsEmpty());
        // Nothing was tried at the relay without a ticket.
        EXPECT_TRUE(fake->RequestsTo("/gateway/receive").empty());
    }
    {
        SCOPED_TRACE("a service that does not answer at all gets the preset text");
        // The 403 here comes with an empty body, so there is no Message element to quote in the
        // box, unlike in the block before.
        fake->SetRoutes(Routes(R"({"path": "/check.txt", "body": "OK"})",
                               R"({"path": "/sublogin.ashx", "status": 403, "body": ""})"));
        ExpectBox("CVMGatewayConnectorWindowTest.LoginErrorPreset");
        Login("ann@example.com", "pw");
        ASSERT_TRUE(Until([&] { return boxes.size() == 4; }));
        EXPECT_EQ("Login Error", boxes.back().title);
        ASSERT_TRUE(Until([&] { return panel->IsEnabled(); }));
    }
}

TEST_F(CVMGatewayConnectorWindowTest, RememberKeepsTheNameAndUncheckingItErasesTheNameAtCancel)
{
    // Saved before Open, because the checks right after it expect the panel to be filled in
    // already.
    host.settings.SaveSetting("gateway.username", "ann@example.com");
    Open();
    CVMLoginPanel* panel = connector->GetLoginPanel();
    EXPECT_EQ("ann@example.com", std::string(panel->accountNameField->GetValue().utf8_str()));
    EXPECT_TRUE(panel->rememberBox->GetValue());
    // With the name filled in, the password is the next thing to type, so the focus starts there.
    EXPECT_EQ(panel->passwordField, wxWindow::FindFocus());

    // Remembered as trimmed at a login attempt, even a refused one.
    ExpectBox("CVMGatewayConnectorWindowTest.RememberMissing");
    Login("  bob@example.com  ", "");
    ASSERT_TRUE(Until([&] { return boxes.size() == 1; }));
    EXPECT_STREQ("bob@example.com", host.settings.GetSetting("gateway.username", ""));

    panel->rememberBox->SetValue(false);
    // The erased name is checked only after Cancel, which goes through the host's cancel callback
    // and ends the window.
    WxTestHarness::Click(WxTestHarness::Find<wxButton>(
        panel, [](wxButton* button) { return button->GetId() == CVMLoginPanel::ID_CANCEL; }));
    ASSERT_TRUE(Until([&] { return host.gone == 1; }));
    EXPECT_EQ(1, host.cancelled);
    // The default differs from the expected value, so a setting that is missing altogether would
    // fail here instead of passing unnoticed.
    EXPECT_STREQ("", host.settings.GetSetting("gateway.username", "x"));
    connector = nullptr;
}

TEST_F(CVMGatewayConnectorWindowTest, WithoutTheInternetTheProxyPromptOffersVerifyAndExit)
{
    WxTestHarness& harness = WxTestHarness::Get();
    // The failing check must be set before the connector is made, since the check runs inside its
    // constructor.
    fake->SetRoutes(Routes(R"({"path": "/check.txt", "status": 500, "body": "down"})", LoginAnswer()));
    FakeService::Options proxyOptions;
    proxyOptions.proxy = true;
    // A second fake that acts as a proxy and keeps its own request log, which shows whether the
    // repeated check really took that way.
    FakeService proxy(proxyOptions);
    // The prompt is given host and port only, while the stored form has the scheme in front.
    const std::string packed = "http://" + proxy.HostPort();
    {
        SCOPED_TRACE("Verify with a proxy: the check runs again through it and the proxy is kept, encrypted");
        // ExpectBox does not fit here, as this box has to be filled in and confirmed with its own
        // button. The driver is set before the constructor runs, because the constructor does not
        // return until the prompt is answered.
        harness.DriveNextModalDialog([&](wxDialog& dialog) {
            boxes.push_back({std::string(dialog.GetTitle().utf8_str()), WxTestHarness::TextsOf(&dialog)});
            harness.Screenshot(&dialog, "CVMGatewayConnectorWindowTest.NetworkNotFound");
            // The check starts to succeed while the prompt is open. So the first check fails, the
            // one started by the button passes, and the fake has seen exactly two.
            fake->SetRoutes(Routes(R"({"path": "/check.txt", "body": "OK"})", LoginAnswer()));
            // The cast is to a reference, so a dialog of another type throws instead of going on
            // with a null pointer.
            auto& prompt = dynamic_cast<CVMProxyDialog&>(dialog);
            prompt.panel->proxyServer->ChangeValue(proxy.HostPort());
            WxTestHarness::Click(
                WxTestHarness::Find<wxButton>(&dialog, [](wxButton* button) { return button->GetId() == wxID_OK; }));
        });
        gateway = std::make_unique<CVGatewayConnection>();
        connector = new CVMGatewayConnector(nullptr, gateway.get(), &host);
        EXPECT_FALSE(connector->ExitChosen());
        ASSERT_EQ(1u, boxes.size());
        EXPECT_EQ("Network Not Found", boxes[0].title);
        EXPECT_TRUE(boxes[0].Has("Corvane failed to detect an Internet connection."));
        EXPECT_EQ(2u, fake->RequestsTo("/check.txt").size());
        EXPECT_FALSE(proxy.Requests().empty()) << "the second check did not go through the proxy";
        EXPECT_EQ(packed, std::string(host.proxy.GetPackedString().GetString()));
        std::string stored(host.settings.GetSetting("gateway.proxy", "").GetString());
        // Position 0 means the stored text starts with the marker; a text without it gives npos
        // and fails. The next check reads the setting back through the loader and must get the
        // plain packed form again.
        EXPECT_EQ(0u, stored.find("ENCRYPTED:")) << stored;
        EXPECT_EQ(packed, std::string(LoadGatewayProxySetting(host.settings).GetString()));
        // Deleted here so that the second block can make a fresh connector. The gateway and the
        // host's settings, with the saved proxy in them, are used again.
        delete connector;
        connector = nullptr;
    }
    {
        SCOPED_TRACE("Exit ends the check, and the host ends the monitor");
        fake->SetRoutes(Routes(R"({"path": "/check.txt", "status": 500, "body": "down"})", LoginAnswer()));
        ExpectBox("CVMGatewayConnectorWindowTest.NetworkNotFoundExit", wxID_CANCEL);
        connector = new CVMGatewayConnector(nullptr, gateway.get(), &host);
        EXPECT_TRUE(connector->ExitChosen());
        // One box from each block. ExitChosen is true only in this one, where the prompt was
        // closed with cancel.
        EXPECT_EQ(2u, boxes.size());
        // The saved proxy was loaded and used for the check.
        EXPECT_EQ(packed, std::string(host.proxy.GetPackedString().GetString()));
    }
}

TEST_F(CVMGatewayConnectorWindowTest, ARelayThatRefusesGetsSixAttemptsThenOneBoxAndLaterFailuresAreQuiet)
{
    // The check and the login succeed and every path under /gateway/ answers 503, so the failure
    // can only come from the relay.
    fake->SetRoutes(Routes(R"({"path": "/check.txt", "body": "OK"})", LoginAnswer(),
                           R"({"prefix": "/gateway/", "status": 503, "body": "busy"})"));
    Open();
    CVMLoginPanel* panel = connector->GetLoginPanel();
    ExpectBox("CVMGatewayConnectorWindowTest.ErrorConnectingToGateway");
    Login("ann@example.com", "pw");
    // The box comes only after all six attempts have failed, so this wait gets a far longer limit
    // than the default.
    ASSERT_TRUE(Until([&] { return boxes.size() == 1; }, std::chrono::seconds(120)));
    EXPECT_EQ(6u, fake->RequestsTo("/gateway/receive").size());
    ASSERT_TRUE(Until([&] { return panel->IsEnabled() && panel->IsShown(); }));
    EXPECT_FALSE(connector->GetProgressPanel()->IsShown());

    // The relay is still down: six more attempts, and the window comes back without a box.
    // This time another account logs in.
    const char otherAccountKey[] = "0f0e0d0c0b0a09080706050403020100";
    fake->SetRoutes(Routes(
        R"({"path": "/check.txt", "body": "OK"})",
        R"({"path": "/sublogin.ashx", "body": "<Success><LoginTicket>OTHER-TICKET</LoginTicket><AccountKey type=\"private\">)" +
            std::string(otherAccountKey) + R"(</AccountKey></Success>"})",
        R"({"prefix": "/gateway/", "status": 503, "body": "busy"})"));
    // No box is expected, yet a driver is set up: should one appear, it is recorded and closed,
    // and the count below fails, instead of the test hanging in a modal loop.
    ExpectBox("CVMGatewayConnectorWindowTest.UnexpectedSecondBox");
    Login("bob@example.com", "pw");
    // The fake's log keeps the first round's requests, so six more make 12.
    ASSERT_TRUE(Until([&] { return fake->RequestsTo("/gateway/receive").size() == 12; }, std::chrono::seconds(120)));
    // The worker must have finished before the boxes are counted, because a box would come after
    // the last failed attempt.
    ASSERT_TRUE(Until([&] { return panel->IsEnabled() && !connector->AsyncThreadRunning(); }));
    EXPECT_EQ(1u, boxes.size());
    // The login itself went through both times. Only the second account's key is kept, so its
    // services' challenges can be signed (a store with two private keys signs nothing).
    EXPECT_EQ(2u, Logins().size());
    // The caller owns the returned array. The key store is reached through a static method and not
    // through this connector, so a count of 1 shows that the second login replaced the first
    // account's key and did not add to it.
    std::unique_ptr<VelmorStringArray> keys(CVMGatewayConnector::AccountKeys()->GetPublicKeys());
    ASSERT_EQ(1, keys->Count());
    EXPECT_STREQ(ECCPrivateToPublic(otherAccountKey), *keys->GetAt(0));
    // The content of the digest does not matter, only that signing it gives a result that is not
    // empty.
    unsigned char digest[16] = {1, 2, 3};
    EXPECT_FALSE(CVMGatewayConnector::AccountKeys()->Sign(digest, 16, nullptr).IsEmpty());
}

TEST_F(CVMGatewayConnectorWindowTest, AnAccountWithoutKeysJoinsNoChannelAndChannelLostIsShownOncePerLoss)
{
    // The answer has a ticket but no AccountKey element: the relay connection can be made, but
    // there is no key to derive a channel name from.
    fake->SetRoutes(Routes(
        R"({"path": "/check.txt", "body": "OK"})",
        R"({"path": "/sublogin.ashx", "body": "<Success><LoginTicket>MONITOR-TICKET</LoginTicket></Success>"})"));
    std::vector<std::string> shown;
    // These messages are caught by a handler and not driven as modal dialogs, so they land in
    // `shown` as "caption: message" and `boxes` is not involved.
    MonitorMessageBoxHandler previous =
        SetMonitorMessageBoxHandlerForTesting([&](const wxString& message, const wxString& caption, long) {
            shown.push_back(std::string(caption.utf8_str()) + ": " + std::string(message.utf8_str()));
            return wxOK;
        });
    Open();
    Login("ann@example.com", "pw");
    CVMGatewayServiceConnectPanel* panel = connector->GetServicePanel();
    ASSERT_TRUE(Until([&] { return panel->IsShown() && !shown.empty(); }));
    EXPECT_TRUE(connector->JoinedChannels().empty());
    EXPECT_TRUE(gateway->IsConnected());
    EXPECT_EQ(0, panel->listBox->GetItemCount());
    // The tick goes on; the box is not shown again while the loss lasts.
    int ticks = panel->TickCount();
    // Three more ticks give the box several chances to come back; the exact comparison below then
    // proves that it came once and with this text.
    ASSERT_TRUE(Until([&] { return panel->TickCount() >= ticks + 3; }));
    EXPECT_EQ((std::vector<std::string>{"Message: Channel lost."}), shown);
    WxTestHarness::Get().Screenshot(connector, "CVMGatewayConnectorWindowTest.ChannelLost");
    // Must run before `shown` goes out of scope, because the handler writes to it by reference.
    SetMonitorMessageBoxHandlerForTesting(previous);
}

TEST_F(CVMGatewayConnectorWindowTest, OneChannelPerKeyAndHellosOnlyWhereSomeoneElseListens)
{
    const char secondKey[] = "0f0e0d0c0b0a09080706050403020100";
    fake->SetRoutes(Routes(
        R"({"path": "/check.txt", "body": "OK"})",
        R"({"path": "/sublogin.ashx", "body": "<Success><LoginTicket>MONITOR-TICKET</LoginTicket><AccountKey type=\"private\">)" +
            std::string(kAccountPrivateKey) + "</AccountKey><SubAccountKey>" + secondKey +
            R"(</SubAccountKey></Success>"})"));
    // Someone else is already on the first key's channel; the second key's channel is empty.
    const std::string shared = "aa000000000000000000000000000001";
    // The channel is registered under the name derived from the first key's public half, with a
    // fixed address and one listener already on it. The connector has to arrive at the same name
    // by itself to get this address.
    fake->PresetChannel(
        std::string(CVGatewayConnection::ChannelNameForPublicKey(ECCPrivateToPublic(kAccountPrivateKey))), shared, 1);
    Open();
    Login("ann@example.com", "pw");
    CVMGatewayServiceConnectPanel* panel = connector->GetServicePanel();
    ASSERT_TRUE(Until([&] { return panel->IsShown(); }));
    // The order follows the login answer: the account key's channel is at index 0, the sub-account
    // key's at index 1.
    ASSERT_EQ(2u, connector->JoinedChannels().size());
    EXPECT_EQ(shared, std::string(connector->JoinedChannels()[0].ToHex().GetString()));
    std::string alone(connector->JoinedChannels()[1].ToHex().GetString());

    // Counts all hellos sent to one address since the start of the test, so the result only grows.
    auto hellosTo = [&](const std::string& address) {
        int count = 0;
        for (const FakeRequest& packet : fake->SentPackets()) {
            // The text is compared from position 36 of the body on and must be exactly "hello".
            // The protocol and type are tested first because substr throws when the body is
            // shorter than 36 characters.
            bool hello = packet.Get("frame_protocol") == "3" && packet.Get("frame_type") == "8" &&
                         packet.Get("body").substr(36) == "hello";
            count += hello && packet.Get("frame_to") == address ? 1 : 0;
        }
        return count;
    };
    // Two rounds of hellos (one every five seconds) on the shared channel, none on the other.
    ASSERT_TRUE(Until([&] { return hellosTo(shared) >= 2; }));
    // Checked only after two rounds have gone to the shared channel, so the empty one had the same
    // chances to get a hello.
    EXPECT_EQ(0, hellosTo(alone));
}

TEST_F(CVMGatewayConnectorWindowTest, AHelloTheRelayRefusesConnectsAndJoinsAgain)
{
    const std::string shared = "aa000000000000000000000000000002";
    fake->PresetChannel(
        std::string(CVGatewayConnection::ChannelNameForPublicKey(ECCPrivateToPublic(kAccountPrivateKey))), shared, 1);
    Open();
    Login("ann@example.com", "pw");
    CVMGatewayServiceConnectPanel* panel = connector->GetServicePanel();
    ASSERT_TRUE(Until([&] { return panel->IsShown(); }));

    // Packets of one kind: delivered (the fake routed them) or refused.
    auto count = [&](const std::string& protocol, const std::string& bodyStart, bool delivered) {
        int found = 0;
        for (const FakeRequest& packet : fake->SentPackets()) {
            // Only the start of the text is compared, since a join carries more after "acct:". A
            // packet with an "outcome" field was delivered, one without it was refused. The
            // protocol test comes first here too, to keep substr away from short bodies.
            found += packet.Get("frame_protocol") == protocol &&
                             packet.Get("body").substr(36, bodyStart.size()) == bodyStart &&
                             packet.Has("outcome") == delivered
                         ? 1
                         : 0;
        }
        return found;
    };
    ASSERT_TRUE(Until([&] { return count("3", "hello", true) >= 1; }));
    EXPECT_EQ(1, count("1", "join\nacct:", true));

    const std::string normal = Routes(R"({"path": "/check.txt", "body": "OK"})", LoginAnswer());
    // The check and login answers stay good and only sending at the relay fails, so the trouble
    // shows up on the next hello.
    fake->SetRoutes(Routes(R"({"path": "/check.txt", "body": "OK"})", LoginAnswer(),
                           R"({"prefix": "/gateway/", "kind": "gateway", "send_status": 503})"));
    // Normal service may return only after a hello has really been refused, or there would be
    // nothing to recover from.
    ASSERT_TRUE(Until([&] { return count("3", "hello", false) >= 1; }));
    fake->SetRoutes(normal);
    // The connector connects and joins the channel again, and the hellos go on.
    ASSERT_TRUE(Until([&] { return count("1", "join\nacct:", true) == 2; }));
    // The total is taken after the second join, so the wait below can be met only by a hello
    // delivered on the renewed connection.
    int hellos = count("3", "hello", true);
    ASSERT_TRUE(Until([&] {
        return panel->IsShown() && !connector->GetProgressPanel()->IsShown() && count("3", "hello", true) > hellos;
    }));
    // Joining again must replace the old entry, not add a second one, and must lead back to the
    // same preset address.
    ASSERT_EQ(1u, connector->JoinedChannels().size());
    EXPECT_EQ(shared, std::string(connector->JoinedChannels()[0].ToHex().GetString()));
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
