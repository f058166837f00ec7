// The service's gateway connection against the gateway fake and a fake account service: the
// relay login and its retries, the account's channels, the matchmaker's challenge, the guest list
// and the calls it admits.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CVException.h"
#include "CVServiceHost.h"
#include "ECCKeyManager.h"
#include "FoundationTestUtil.h"
#include "GatewayFake.h"
#include "GatewayTestSupport.h"
#include "ICVManager.h"
#include "ManagerMethodHandlers.h"
#include "RecordingManager.h"
#include "ServerSideSettings.h"
#include "ThreadTestUtil.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRServiceGatewayConnection.h"
#include "VXRTransport.h"
#include "VXRValue.h"
#include "VelmorHTTP.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

namespace {

using corvane_test::GatewayFake;
using testsupport::RecordingManager;

const char kAccountPrivateKey[] = "000102030405060708090a0b0c0d0e0f";
const char kOtherPrivateKey[] = "0f0e0d0c0b0a09080706050403020100";

// The service's connection with a credential of the test's choosing.
class TestConnection : public VXRServiceGatewayConnection {
public:
    bool hasCredential = true;
    std::string userName = "user";

protected:
    bool GetRelayCredential(RelayCredential& credential) override
    {
        credential.userName = userName.c_str();
        credential.password = "secret";
        return hasCredential;
    }
};

// The service around the connection: its dispatcher and its manager.
class TestHost : public CVServiceHost {
public:
    explicit TestHost(CVServiceProxy* proxy) : m_Proxy(proxy) {}
    ~TestHost() override { SetManager(nullptr); }
    VXRDispatcher* GetDispatcher() override { return &dispatcher; }
    ICVManager* CreateManager(CorvaneManagerEvents*) override
    {
        ++managersMade;
        return new RecordingManager();
    }
    void SetManager(ICVManager* manager) override
    {
        m_Proxy->SetManager(manager);
        current.reset(static_cast<RecordingManager*>(manager));
    }
    VXRDispatcher dispatcher;
    std::unique_ptr<RecordingManager> current;
    std::atomic<int> managersMade{0};

private:
    CVServiceProxy* m_Proxy;
};

// The monitor's side: matchmaker answers as they arrive.
class MatchmakerInbox : public CVGatewayMessageHandler {
public:
    void OnGatewayMessage(CVGatewayConnection*, CVGatewayMessage* message) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        CVGatewayMessage copy;
        copy.CopyFrom(*message);
        m_Messages.push_back(copy);
        m_Arrived.notify_all();
    }
    // The next answer (waits up to 60 s for it).
    bool Next(CVGatewayMessage& out)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        if (!m_Arrived.wait_for(lock, std::chrono::seconds(60), [&] { return m_Taken < m_Messages.size(); })) {
            return false;
        }
        out.CopyFrom(m_Messages[m_Taken++]);
        return true;
    }

    // The answers that came, taken or not.
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Messages.size();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Arrived;
    std::vector<CVGatewayMessage> m_Messages;
    size_t m_Taken = 0;
};

CVGatewayAddress AddressFromHex(const std::string& hex)
{
    CVGatewayAddress address;
    for (int index = 0; index < 16; ++index) {
        address.bytes[index] = static_cast<uint8_t>(std::stoi(hex.substr(index * 2, 2), nullptr, 16));
    }
    return address;
}

std::string Md5Hex(const std::string& bytes)
{
    CStr out;
    CalculateHashString(bytes.data(), static_cast<unsigned>(bytes.size()), out);
    return static_cast<const char*>(out);
}

std::string Bytes(const CVGatewayAddress& address)
{
    return std::string(reinterpret_cast<const char*>(address.bytes), 16);
}

// What a monitor signs for a challenge: MD5 of the challenge's 16 bytes, the monitor's address
// and the service's address.
std::string BoundDigest(const std::string& signThisHex, const CVGatewayAddress& monitor,
                        const CVGatewayAddress& service)
{
    unsigned char challenge[16];
    Base16Decode(signThisHex.c_str(), challenge);
    std::string hex = Md5Hex(std::string(reinterpret_cast<const char*>(challenge), 16) + Bytes(monitor) + Bytes(service));
    unsigned char digest[16];
    Base16Decode(hex.c_str(), digest);
    return std::string(reinterpret_cast<const char*>(digest), 16);
}

CStr SignedAnswer(const std::string& digest, const char* privateKey)
{
    VXRStruct answer;
    answer.Insert("signature", static_cast<const char*>(ECCSign(
                                   reinterpret_cast<const unsigned char*>(digest.data()), 16, privateKey)));
    return answer.Serialize();
}

class VXRServiceGatewayConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ManagerMethodTable::Install();
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostOnlineCheck, fake.HostPort().c_str());
        SetServiceHost(ServiceHostGateway, fake.HostPort().c_str());
        SetServiceHost(ServiceHostAccount, fake.HostPort().c_str());
        ServerSideSettings::Instance().ResetForTesting();
        SetLogin("<Success><LoginTicket>SERVICE-TICKET</LoginTicket><AccountKey>" +
                 std::string(static_cast<const char*>(ECCPrivateToPublic(kAccountPrivateKey))) +
                 "</AccountKey></Success>");
        service.SetService(&host);
        host.SetManager(new RecordingManager());
    }
    void TearDown() override
    {
        service.Disconnect();
        host.SetManager(nullptr);
        ServerSideSettings::Instance().ResetForTesting();
        SetServiceHost(ServiceHostGateway, "127.0.0.1:9");
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        SetServiceHost(ServiceHostAccount, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    void SetLogin(const std::string& body, int status = 200, const std::string& extraRoute = "")
    {
        fake.SetRoutes("[" + extraRoute + (extraRoute.empty() ? "" : ", ") +
                       "{\"path\": \"/sublogin.ashx\", \"status\": " + std::to_string(status) + ", \"body\": \"" +
                       body + "\"}, {\"path\": \"/options.txt\", \"body\": \"<options/>\"}, " +
                       GatewayFake::kGatewayRoute + "]");
    }

    // The service connected; its gateway address.
    CVGatewayAddress ConnectService()
    {
        int delay = 77;
        EXPECT_TRUE(service.AttemptToConnect(delay));
        std::vector<std::string> tokens = fake.PollTokens();
        EXPECT_FALSE(tokens.empty());
        serviceToken = tokens.empty() ? std::string() : tokens[0];
        return AddressFromHex(fake.PartyAddress(serviceToken));
    }

    // A monitor connected to the gateway, its answers going to `inbox`.
    std::unique_ptr<CVGatewayConnection> ConnectMonitor(MatchmakerInbox* inbox)
    {
        auto monitor = std::make_unique<CVGatewayConnection>();
        monitor->RegisterProtocolHandler(GatewayProtocolMatchmaker, inbox);
        monitor->SetLoginTicket("MONITOR-TICKET");
        monitor->Connect();
        EXPECT_TRUE(monitor->IsConnected());
        return monitor;
    }
    // The party that polled last (a monitor just connected).
    CVGatewayAddress LastPartysAddress()
    {
        std::vector<std::string> tokens = fake.PollTokens();
        return tokens.empty() ? CVGatewayAddress() : AddressFromHex(fake.PartyAddress(tokens.back()));
    }

    // Sends a matchmaker step and returns the answer's struct members as text.
    VXRStruct* Step(CVGatewayConnection* monitor, MatchmakerInbox* inbox, const CVGatewayAddress& to, uint16_t type,
                    const CStr& payload, uint16_t expectedReplyType)
    {
        CVGatewayMessage message =
            monitor->CreateMessage(to, GatewayProtocolMatchmaker, static_cast<CVGatewayMessageType>(type), payload);
        monitor->SendMessage(&message);
        CVGatewayMessage answer;
        if (!inbox->Next(answer)) {
            ADD_FAILURE() << "no matchmaker answer";
            return nullptr;
        }
        EXPECT_EQ(expectedReplyType, answer.messageType);
        auto* members = new VXRStruct();
        members->DeserializeFrom(answer.contents);
        return members;
    }

    // A "Ping" from the monitor over the gateway: "" when served, else the failure's message.
    std::string Ping(CVGatewayConnection* monitor, const CVGatewayAddress& serviceAddress)
    {
        VXRGatewayTransport transport(monitor, serviceAddress);
        VXRMethodCall call("Ping");
        call.StartParams();
        call.EndParams();
        VXRMethodResponse response;
        try {
            transport.Perform(&call, &response, 20);
        } catch (const CVException& failure) {
            const CVException* inner = failure.FindNestedException(xInvalidXmlRpcClient);
            return inner != nullptr ? static_cast<const char*>(inner->errorDetails) : "other failure";
        }
        return "";
    }

    GatewayFake fake{"[]"};
    testutil::CleanDebugSink cleanSink;
    TestConnection service;
    TestHost host{&service};
    std::string serviceToken;
};

// The whole challenge: hello, signThis = md5(token followed by the monitor's address), the
// answer signed over md5(challenge, monitor's address, service's address), and then the
// monitor's calls are served; a monitor that never passed it is refused, and so is a signature
// of the bare challenge or one bound to other addresses.
TEST_F(VXRServiceGatewayConnectionTest, AMonitorThatSignsTheChallengeIsServedAndOthersAreNot)
{
    CVGatewayAddress serviceAddress = ConnectService();
    // The account's channel was joined.
    CVGatewayChannel channel;
    EXPECT_TRUE(service.GetChannel(CVGatewayConnection::ChannelNameForPublicKey(ECCPrivateToPublic(kAccountPrivateKey)),
                                   channel));
    std::string token = static_cast<const char*>(service.GetMatchmakerToken());
    ASSERT_EQ(32u, token.size());

    MatchmakerInbox inbox;
    auto monitor = ConnectMonitor(&inbox);
    CVGatewayAddress monitorAddress = LastPartysAddress();
    // The service learnt its own relay address when it connected.
    CVGatewayAddress own;
    ASSERT_TRUE(service.GetOwnAddress(own));
    EXPECT_EQ(serviceAddress, own);
    EXPECT_EQ("Not in the guest list.", Ping(monitor.get(), serviceAddress));

    std::unique_ptr<VXRStruct> hello(
        Step(monitor.get(), &inbox, serviceAddress, GatewayMessageMatchmaker1, "hello", GatewayMessageMatchmaker2));
    ASSERT_TRUE(hello);
    std::string signThis = hello->LookupStringValue("signThis");
    EXPECT_EQ(Md5Hex(token + std::string(reinterpret_cast<const char*>(monitorAddress.bytes), 16)), signThis);
    // A monitor that has not signed yet learns nothing of the machine; the members are there.
    for (const char* member : {"name", "hostname", "ip"}) {
        EXPECT_EQ("", std::string(hello->LookupStringValue(member))) << member;
    }
    // The same monitor gets the same challenge until the next relay login.
    std::unique_ptr<VXRStruct> again(
        Step(monitor.get(), &inbox, serviceAddress, GatewayMessageMatchmaker1, "hello", GatewayMessageMatchmaker2));
    ASSERT_TRUE(again);
    EXPECT_EQ(signThis, again->LookupStringValue("signThis"));

    unsigned char bare[16];
    Base16Decode(signThis.c_str(), bare);
    CVGatewayAddress elsewhere = serviceAddress;
    elsewhere.bytes[15] ^= 1;
    struct Refused {
        const char* what;
        std::string digest;
        const char* key;
    } refusals[] = {
        {"a key of another account", BoundDigest(signThis, monitorAddress, serviceAddress), kOtherPrivateKey},
        {"the bare challenge", std::string(reinterpret_cast<const char*>(bare), 16), kAccountPrivateKey},
        {"the ends swapped", BoundDigest(signThis, serviceAddress, monitorAddress), kAccountPrivateKey},
        {"another service", BoundDigest(signThis, monitorAddress, elsewhere), kAccountPrivateKey},
    };
    for (const Refused& r : refusals) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<VXRStruct> refused(Step(monitor.get(), &inbox, serviceAddress, GatewayMessageMatchmaker3,
                                                SignedAnswer(r.digest, r.key), GatewayMessageMatchmaker4));
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->LookupBoolValue("verified"));
        EXPECT_EQ("", std::string(refused->LookupStringValue("name")));
        EXPECT_EQ("", std::string(refused->LookupStringValue("hostname")));
        EXPECT_EQ("Not in the guest list.", Ping(monitor.get(), serviceAddress));
    }

    std::unique_ptr<VXRStruct> accepted(Step(monitor.get(), &inbox, serviceAddress, GatewayMessageMatchmaker3,
                                             SignedAnswer(BoundDigest(signThis, monitorAddress, serviceAddress),
                                                          kAccountPrivateKey),
                                             GatewayMessageMatchmaker4));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->LookupBoolValue("verified"));
    EXPECT_NE("", std::string(accepted->LookupStringValue("name")));
    EXPECT_NE("", std::string(accepted->LookupStringValue("hostname")));
    EXPECT_EQ("", Ping(monitor.get(), serviceAddress));
    // Once admitted, its hellos are answered with the service's name.
    std::unique_ptr<VXRStruct> known(
        Step(monitor.get(), &inbox, serviceAddress, GatewayMessageMatchmaker1, "hello", GatewayMessageMatchmaker2));
    ASSERT_TRUE(known);
    EXPECT_EQ(std::string(accepted->LookupStringValue("name")), std::string(known->LookupStringValue("name")));

    // A second monitor does not ride on the first one's answer.
    MatchmakerInbox otherInbox;
    auto other = ConnectMonitor(&otherInbox);
    EXPECT_EQ("Not in the guest list.", Ping(other.get(), serviceAddress));
    other->Disconnect();
    monitor->Disconnect();
}

// The postmaster never took the challenge: an RPC call that claims to come from it is refused,
// so a forged postmaster packet cannot reset the service's settings.
TEST_F(VXRServiceGatewayConnectionTest, ThePostmasterIsNotAdmittedWithoutTheChallenge)
{
    CVGatewayMessage fromPostmaster;
    fromPostmaster.address = CVGatewayAddressOfPostmaster();
    EXPECT_FALSE(service.IsValidXMLRPCSender(&fromPostmaster));
    EXPECT_EQ(0, service.GuestCountForTesting());

    CVGatewayAddress serviceAddress = ConnectService();
    VXRMethodCall clear("ClearConfig");
    clear.StartParams();
    clear.EndParams();
    fake.Push(serviceToken,
              {gateway_test::WholePacket(0, GatewayProtocolXMLRPC, GatewayMessageRequest, 7,
                                         CVGatewayAddressOfPostmaster(), gateway_test::Text(clear.GetText()))});
    // Messages are handled one at a time in order: once a later call is answered, the pushed one
    // was handled.
    MatchmakerInbox inbox;
    auto monitor = ConnectMonitor(&inbox);
    EXPECT_EQ("Not in the guest list.", Ping(monitor.get(), serviceAddress));
    EXPECT_EQ(0, host.managersMade.load());
    monitor->Disconnect();
}

// The guest list holds the 64 monitors admitted last; a relay login or settings of another
// account empty it, settings of the same account do not.
TEST_F(VXRServiceGatewayConnectionTest, TheGuestListIsBoundedAndEmptiedByANewLoginOrAnotherAccount)
{
    const CVGatewayAddress serviceAddress = ConnectService();
    auto admit = [&](uint8_t number) {
        CVGatewayMessage answer;
        memset(answer.address.bytes, 0xA5, 16);
        answer.address.bytes[0] = number;
        const std::string challenge = static_cast<const char*>(service.ChallengeFor(answer.address));
        answer.protocol = GatewayProtocolMatchmaker;
        answer.messageType = GatewayMessageMatchmaker3;
        answer.contents = SignedAnswer(BoundDigest(challenge, answer.address, serviceAddress), kAccountPrivateKey);
        service.OnGatewayMessage(&service, &answer);
        return answer;
    };
    CVGatewayMessage first = admit(1);
    for (uint8_t number = 2; number <= 65; ++number) {
        admit(number);
        EXPECT_EQ(std::min<int>(number, 64), service.GuestCountForTesting());
    }
    EXPECT_FALSE(service.IsValidXMLRPCSender(&first));
    CVGatewayMessage last = admit(66);
    EXPECT_TRUE(service.IsValidXMLRPCSender(&last));
    // Admitted again, a guest counts as the latest: the oldest other one goes first.
    CVGatewayMessage second = admit(3);
    admit(67);
    EXPECT_TRUE(service.IsValidXMLRPCSender(&second));
    EXPECT_EQ(64, service.GuestCountForTesting());

    service.OnConfigurationChanged();
    EXPECT_EQ(64, service.GuestCountForTesting());
    service.userName = "someone-else";
    service.OnConfigurationChanged();
    EXPECT_EQ(0, service.GuestCountForTesting());

    service.userName = "user";
    admit(1);
    EXPECT_EQ(1, service.GuestCountForTesting());
    service.Disconnect();
    service.SetLoginTicket("");
    int delay = 0;
    ASSERT_TRUE(service.AttemptToConnect(delay));
    EXPECT_EQ(0, service.GuestCountForTesting());
    EXPECT_FALSE(service.IsValidXMLRPCSender(&first));
}

// The relay login's retry delays: no credential 10 s; a refused login 300 s with the account
// service's message; a good one makes a fresh token at each login.
TEST_F(VXRServiceGatewayConnectionTest, LoginRetryDelays)
{
    int delay = 77;
    service.hasCredential = false;
    EXPECT_FALSE(service.AttemptToConnect(delay));
    EXPECT_EQ(10, delay);
    EXPECT_TRUE(fake.RequestsTo("/sublogin.ashx").empty());

    service.hasCredential = true;
    SetLogin("<Error><Code>Bad</Code><Message>Wrong password.</Message></Error>", 403);
    delay = 77;
    try {
        service.AttemptToConnect(delay);
        ADD_FAILURE() << "a refused login must throw";
    } catch (const CVException& failure) {
        EXPECT_EQ(xAccountLoginFailed, failure.code);
        EXPECT_NE(std::string::npos,
                  std::string(static_cast<const char*>(failure.errorDetails)).find("Wrong password."))
            << static_cast<const char*>(failure.errorDetails);
    }
    EXPECT_EQ(300, delay);
    EXPECT_FALSE(service.IsConnected());
    EXPECT_TRUE(service.GetMatchmakerToken().IsEmpty());
}

// The relay stops accepting the service's ticket: its polls are refused 403. The service once
// kept polling with that ticket and made no new login, so no monitor could reach it until a
// restart. A refused ticket is dropped and the relay login starts over, as a first one: at the
// next attempt when the poll of a connection that was up is refused, at the one after when the
// relay refuses the connect itself.
TEST_F(VXRServiceGatewayConnectionTest, ATicketTheRelayRefusesLeadsToANewLogin)
{
    const std::string accountKey = static_cast<const char*>(ECCPrivateToPublic(kAccountPrivateKey));
    // The relay takes only `ticket`, the login hands it out; polls end at once, so that the
    // service polls again with the ticket it holds.
    auto relayTakes = [&](const std::string& ticket) {
        SetLogin("<Success><LoginTicket>" + ticket + "</LoginTicket><AccountKey>" + accountKey +
                     "</AccountKey></Success>",
                 200,
                 "{\"prefix\": \"/gateway/\", \"kind\": \"gateway\", \"ticket\": \"" + ticket +
                     "\", \"poll_seconds\": 0.2}");
    };
    relayTakes("FIRST-TICKET");
    ConnectService();
    ASSERT_TRUE(service.IsReadyForMonitors());
    EXPECT_EQ(1u, fake.RequestsTo("/sublogin.ashx").size());

    relayTakes("SECOND-TICKET");
    ASSERT_TRUE(threadtest::WaitUntil([&] { return !service.IsConnected(); }, 30000));
    int delay = 77;
    ASSERT_TRUE(service.AttemptToConnect(delay));
    EXPECT_EQ(2u, fake.RequestsTo("/sublogin.ashx").size());
    EXPECT_STREQ("SECOND-TICKET", service.GetLoginTicket());
    EXPECT_TRUE(service.IsReadyForMonitors());

    service.Disconnect();
    relayTakes("THIRD-TICKET");
    EXPECT_THROW(service.AttemptToConnect(delay), CVException);
    EXPECT_EQ(2u, fake.RequestsTo("/sublogin.ashx").size());
    ASSERT_TRUE(service.AttemptToConnect(delay));
    EXPECT_EQ(3u, fake.RequestsTo("/sublogin.ashx").size());
    EXPECT_STREQ("THIRD-TICKET", service.GetLoginTicket());
    EXPECT_TRUE(service.IsReadyForMonitors());
}

// A join that keeps failing is tried six times in all, 500 ms apart, starting again with the first
// key each time; then the join's failure is thrown, nested in the one that says monitors cannot
// be admitted, and the connection stays up to be completed at the next attempt.
TEST_F(VXRServiceGatewayConnectionTest, SixJoinAttemptsHalfASecondApart)
{
    ConnectService();
    // A new login must join its keys' channels; every post now fails, so every join fails, while
    // the poll stays connected.
    SetLogin("<Success><LoginTicket>SERVICE-TICKET</LoginTicket><AccountKey>" +
                 std::string(static_cast<const char*>(ECCPrivateToPublic(kAccountPrivateKey))) +
                 "</AccountKey></Success>",
             200, "{\"prefix\": \"/gateway/send\", \"status\": 500, \"body\": \"down\"}");
    service.SetLoginTicket("");
    fake.ClearRequests();
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    HTTPSleepFunction previousSleep = SetHTTPSleepFunctionForTesting([](unsigned int) {});
    int delay = 77;
    unsigned int before = threadtest::FakeThreadClock::Now();
    try {
        service.AttemptToConnect(delay);
        ADD_FAILURE() << "the sixth failed join must throw";
    } catch (const CVException& failure) {
        EXPECT_EQ(xGatewayTransport, failure.code);
        EXPECT_STREQ(VXRServiceGatewayConnection::kChannelsNotJoinedText, failure.errorDetails);
        EXPECT_NE(nullptr, failure.nestedException);
    }
    // One refused post per join (a refusal is not re-posted), six joins.
    EXPECT_EQ(6u, fake.RequestsTo("/gateway/send").size());
    EXPECT_GE(threadtest::FakeThreadClock::Now() - before, 5u * 500u);
    EXPECT_EQ(VXRServiceGatewayConnection::kNotReadyRetryDelay, delay);
    EXPECT_TRUE(service.IsConnected());
    EXPECT_FALSE(service.IsReadyForMonitors());
    SetHTTPSleepFunctionForTesting(previousSleep);
}

// The text that tells the service its own relay address is lost: the attempt says so, with the
// short retry delay, and leaves the connection up without the account's channel, where no
// monitor could be admitted. A hello meanwhile gets no challenge that could only be refused.
// The next attempt over the same connection learns the address, then joins the channel.
TEST_F(VXRServiceGatewayConnectionTest, TheOwnAddressIsLearntBeforeTheChannelsAndAgainWhenItsTextIsLost)
{
    fake.Hold("probe:", 1);
    int delay = 77;
    try {
        service.AttemptToConnect(delay);
        ADD_FAILURE() << "a lost address text must fail the attempt";
    } catch (const CVException& failure) {
        EXPECT_EQ(xGatewayTransport, failure.code);
        EXPECT_STREQ(VXRServiceGatewayConnection::kOwnAddressUnknownText, failure.errorDetails);
        ASSERT_NE(nullptr, failure.nestedException);
        EXPECT_STREQ("The relay did not tell this party's own address.", failure.nestedException->errorDetails);
    }
    EXPECT_EQ(VXRServiceGatewayConnection::kNotReadyRetryDelay, delay);
    EXPECT_TRUE(service.IsConnected());
    EXPECT_FALSE(service.IsReadyForMonitors());
    const std::string channelName =
        static_cast<const char*>(CVGatewayConnection::ChannelNameForPublicKey(ECCPrivateToPublic(kAccountPrivateKey)));
    CVGatewayChannel channel;
    EXPECT_FALSE(service.GetChannel(channelName.c_str(), channel));
    const std::string serviceToken = fake.PollTokens()[0];
    const CVGatewayAddress serviceAddress = AddressFromHex(fake.PartyAddress(serviceToken));

    // A hello straight to the service, then a call: messages are handled in order, so once the
    // call's refusal is back the hello was handled, and nothing answered it.
    MatchmakerInbox inbox;
    auto monitor = ConnectMonitor(&inbox);
    const CVGatewayAddress monitorAddress = LastPartysAddress();
    CVGatewayMessage hello = monitor->CreateMessage(serviceAddress, GatewayProtocolMatchmaker,
                                                    GatewayMessageMatchmaker1, CStr("hello"));
    monitor->SendMessage(&hello);
    EXPECT_EQ("Not in the guest list.", Ping(monitor.get(), serviceAddress));
    EXPECT_EQ(0u, inbox.Count());

    delay = 77;
    ASSERT_TRUE(service.AttemptToConnect(delay));
    EXPECT_TRUE(service.IsReadyForMonitors());
    EXPECT_TRUE(service.GetChannel(channelName.c_str(), channel));
    CVGatewayAddress own;
    ASSERT_TRUE(service.GetOwnAddress(own));
    EXPECT_EQ(serviceAddress, own);
    // The same connection, not a new one.
    EXPECT_EQ(serviceToken, fake.PollTokens()[0]);
    std::unique_ptr<VXRStruct> challenge(
        Step(monitor.get(), &inbox, serviceAddress, GatewayMessageMatchmaker1, "hello", GatewayMessageMatchmaker2));
    ASSERT_TRUE(challenge);
    std::string signThis = challenge->LookupStringValue("signThis");
    std::unique_ptr<VXRStruct> verdict(Step(monitor.get(), &inbox, serviceAddress, GatewayMessageMatchmaker3,
                                            SignedAnswer(BoundDigest(signThis, monitorAddress, serviceAddress),
                                                         kAccountPrivateKey),
                                            GatewayMessageMatchmaker4));
    ASSERT_TRUE(verdict);
    EXPECT_TRUE(verdict->LookupBoolValue("verified"));
    monitor->Disconnect();
}

}  // namespace
