// The messaging gateway client against the fake gateway on loopback (tests/fakes/gateway_fake.py):
// packets as posted, joins and channel notices, reply waits, loss and reconnection, connect
// failures, and the secrets of the poll. Handler slots and delivery are checked without a gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CVExceptionReport.h"
#include "CVGatewayConnection.h"
#include "GatewayFake.h"
#include "GatewayTestSupport.h"
#include "HTTPTestSupport.h"
#include "ServerSideSettings.h"
#include "VelmorCompression.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

using namespace gateway_test;
using corvane_test::FakeRequest;
using corvane_test::GatewayFake;

namespace {

const char kTicket[] = "TICKET-marker-5f1e";

// Waits (bounded) until the condition holds; false when it never did.
bool WaitFor(const std::function<bool()>& condition, int seconds = 60)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

CVGatewayAddress AddressFromHex(const std::string& hex)
{
    CVGatewayAddress address;
    EXPECT_EQ(32u, hex.size());
    Base16Decode(hex.c_str(), address.bytes);
    return address;
}

std::string Bytes(const CStr& text)
{
    return std::string(text.GetString(), text.Len());
}

CStr Binary(const std::string& bytes)
{
    CStr text;
    text.CoreAddChars(bytes.data(), static_cast<unsigned>(bytes.size()));
    return text;
}

// Every debug line and the detailed form of every exception report.
class FullDebugCapture : public IDebugEventSink {
public:
    void OnDebugPrint(const char* text) override
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Text += text;
    }
    void OnException(ExceptionType type, const CVException& exception, const char* text) override
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Text += static_cast<const char*>(FormatExceptionDetailed(type, &exception, text));
    }
    void OnClearException(int) override {}
    std::string Text()
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        return m_Text;
    }

private:
    std::mutex m_Lock;
    std::string m_Text;
};

// Answers every XML-RPC request with "reply to " and its text, holding each request until
// `batch` have arrived and then answering the latest first.
class ReverseAnswerer : public CVGatewayMessageHandler {
public:
    explicit ReverseAnswerer(size_t batch) : m_Batch(batch) {}
    void OnGatewayMessage(CVGatewayConnection* connection, CVGatewayMessage* message) override
    {
        CVGatewayMessage held;
        held.CopyFrom(*message);
        m_Held.push_back(held);
        if (m_Held.size() < m_Batch) {
            return;
        }
        for (auto it = m_Held.rbegin(); it != m_Held.rend(); ++it) {
            CStr text("reply to ");
            text += it->contents;
            CVGatewayMessage reply =
                connection->CreateMessage(it->address, GatewayProtocolXMLRPC, GatewayMessageReply, text);
            reply.requestID = it->requestID;
            connection->SendMessage(&reply);
        }
        m_Held.clear();
    }

private:
    size_t m_Batch;
    std::vector<CVGatewayMessage> m_Held;
};

class CountingObserver : public CVGatewayConnectionObserver {
public:
    void OnGatewayConnectionLost() override { ++lost; }
    void OnGatewayConnected() override { ++connected; }
    std::atomic<int> lost{0};
    std::atomic<int> connected{0};
};

class CVGatewayConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Fake = std::make_unique<GatewayFake>(Routes("[]"));
        VelmorTrustedRoots::SetTestAuthority(m_Fake->AuthorityPEM().c_str());
        // The options document comes from the fake too; without "gatewayserver" the host setting
        // holds.
        SetServiceHost(ServiceHostOnlineCheck, m_Fake->HostPort().c_str());
        SetServiceHost(ServiceHostGateway, m_Fake->HostPort().c_str());
        ServerSideSettings::Instance().ResetForTesting();
    }
    void TearDown() override
    {
        ServerSideSettings::Instance().ResetForTesting();
        SetServiceHost(ServiceHostGateway, "127.0.0.1:9");
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    // The gateway route, the options document, and more routes (a JSON array) before them.
    static std::string Routes(const std::string& more, const std::string& gatewayRoute = GatewayFake::kGatewayRoute,
                              const std::string& options = "<options/>")
    {
        std::string list = more.substr(1, more.size() - 2);
        return "[" + list + (list.empty() ? "" : ", ") + gatewayRoute + R"(, {"path": "/options.txt", "body": ")" +
               options + "\"}]";
    }

    std::unique_ptr<CVGatewayConnection> Connected(const char* ticket = kTicket)
    {
        auto connection = std::make_unique<CVGatewayConnection>();
        connection->SetLoginTicket(ticket);
        connection->Connect();
        EXPECT_TRUE(connection->IsConnected());
        return connection;
    }
    // The token and the gateway address of the party that polled `index`-th.
    std::string Token(size_t index)
    {
        std::vector<std::string> tokens = m_Fake->PollTokens();
        return index < tokens.size() ? tokens[index] : std::string();
    }

    std::unique_ptr<GatewayFake> m_Fake;
};

// ---------------------------------------------------------------------------------------------
// Posting

TEST_F(CVGatewayConnectionTest, PacketsArePostedAsTheyStandOnTheWire)
{
    auto connection = Connected();
    std::string token = Token(0);
    ASSERT_EQ(32u, token.size());

    // A 600-byte call goes deflated, as protocol 5, in one packet numbered 0.
    std::string call = "<?xml version=\"1.0\"?><methodCall><methodName>mgr.GetDirectoryListing</methodName>";
    call.resize(600, 'a');
    CVGatewayMessage message = connection->CreateMessage(FilledAddress(0x11), GatewayProtocolXMLRPC,
                                                         GatewayMessageRequest, CStr(call.c_str()));
    message.requestID = 77;
    connection->SendMessage(&message);
    std::string deflated = Bytes(DeflateCStr(CStr(call.c_str())));

    // 150,000 bytes go as 65535, 65535 and 18930 with consecutive numbers.
    std::string big = cloud_test::PatternText(150000);
    CVGatewayMessage large = connection->CreateMessage(FilledAddress(0x12), GatewayProtocolMatchmaker,
                                                       GatewayMessageMatchmaker3, Binary(big));
    large.requestID = 0x01020304;
    connection->SendMessage(&large);

    std::vector<FakeRequest> sent = m_Fake->SentPackets();
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ("/gateway/send?token=" + token, sent[0].Get("path"));
    EXPECT_EQ(Packet(0, 5, 2, 77, static_cast<uint32_t>(deflated.size()), FilledAddress(0x11), deflated),
              sent[0].Get("body"));
    EXPECT_FALSE(sent[0].Has("h.expect"));

    const int payloads[] = {65535, 65535, 18930};
    int offset = 0;
    for (int i = 0; i < 3; ++i) {
        const FakeRequest& packet = sent[static_cast<size_t>(i) + 1];
        std::string expected = Packet(static_cast<uint8_t>(i + 1), 3, 10, 0x01020304, 150000, FilledAddress(0x12),
                                      big.substr(static_cast<size_t>(offset), static_cast<size_t>(payloads[i])));
        EXPECT_EQ(std::to_string(payloads[i] + 36), packet.Get("length")) << i;
        EXPECT_EQ(std::to_string(payloads[i]), packet.Get("frame_packet")) << i;
        EXPECT_EQ(cloud_test::MD5Hex(expected), packet.Get("md5")) << i;
        offset += payloads[i];
    }
    // The last packet is short enough for the fake to record whole.
    EXPECT_EQ(Packet(3, 3, 10, 0x01020304, 150000, FilledAddress(0x12), big.substr(131070)), sent[3].Get("body"));
}

TEST_F(CVGatewayConnectionTest, RefusedPostFailsAtOnce)
{
    m_Fake->SetRoutes(Routes("[]", R"({"prefix": "/gateway/", "kind": "gateway", "send_status": 503})"));
    auto connection = Connected();
    CVGatewayMessage message =
        connection->CreateMessage(FilledAddress(1), GatewayProtocolXMLRPC, GatewayMessageRequest, CStr("<x/>"));
    CVException failure = cloud_test::Failure([&] { connection->SendMessage(&message); });
    EXPECT_EQ(xGatewayTransport, failure.code);
    EXPECT_EQ(503, failure.resultCode);
    EXPECT_EQ(1u, m_Fake->SentPackets().size());

    // A message whose length disagrees with its contents is refused before anything is posted.
    message.composedLength = 99;
    failure = cloud_test::Failure([&] { connection->SendMessage(&message); });
    EXPECT_EQ(xAssertFailed, failure.code);
    EXPECT_STREQ("msg->composedLength == msg->contents.Len()", failure.errorDetails);
    EXPECT_EQ(1u, m_Fake->SentPackets().size());
}

TEST_F(CVGatewayConnectionTest, LostPostsAreResentAsTheSamePacketThreeTimesAtMost)
{
    auto connection = Connected();
    // The fake reads each packet and drops the connection without an answer.
    m_Fake->SetRoutes(Routes(R"([{"method": "POST", "prefix": "/gateway/send",
                                  "responses": [{"drop": "close_after_body"}, {"status": 200}]}])"));
    CVGatewayMessage message =
        connection->CreateMessage(FilledAddress(1), GatewayProtocolMatchmaker, GatewayMessageMatchmaker1, CStr("abc"));
    connection->SendMessage(&message);
    std::vector<FakeRequest> sent = m_Fake->SentPackets();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(WholePacket(0, 3, 8, 0, FilledAddress(1), "abc"), sent[0].Get("body"));
    EXPECT_EQ(sent[0].Get("body"), sent[1].Get("body"));

    m_Fake->ClearRequests();
    m_Fake->SetRoutes(Routes(R"([{"method": "POST", "prefix": "/gateway/send", "drop": "close_after_body"}])"));
    // Three attempts; the first goes out on the connection kept alive from the last post, and
    // the HTTP client itself sends it once more on a fresh connection, restarting the body.
    CVException failure = cloud_test::Failure([&] { connection->SendMessage(&message); });
    EXPECT_NE(xFailed, failure.code);
    sent = m_Fake->SentPackets();
    ASSERT_EQ(4u, sent.size());
    for (const FakeRequest& packet : sent) {
        EXPECT_EQ(WholePacket(1, 3, 8, 0, FilledAddress(1), "abc"), packet.Get("body"));
    }
}

// ---------------------------------------------------------------------------------------------
// Channels

TEST_F(CVGatewayConnectionTest, JoinReplyGivesTheAddressAndState)
{
    m_Fake->PresetChannel("acct:alone", "00112233445566778899AABBCCDDEEFF", 0);
    m_Fake->PresetChannel("acct:busy", "FFEEDDCCBBAA99887766554433221100", 2);
    auto connection = Connected();

    CVGatewayAddress alone = connection->JoinChannel(CVGatewayConnection::ChannelNameForPublicKey("alone"));
    const uint8_t expected[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(0, memcmp(expected, alone.bytes, 16));
    CVGatewayChannel channel;
    ASSERT_TRUE(connection->GetChannel("acct:alone", channel));
    EXPECT_EQ(1, channel.state);
    EXPECT_TRUE(channel.address == alone);

    // The busy channel's reply counts three members: others are present.
    CVGatewayAddress busy = connection->JoinChannel("acct:busy");
    ASSERT_TRUE(connection->GetChannel(busy, channel));
    EXPECT_STREQ("acct:busy", channel.name);
    EXPECT_EQ(2, channel.state);

    std::vector<FakeRequest> sent = m_Fake->SentPackets();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(std::string(32, '0'), sent[0].Get("frame_to"));
    EXPECT_EQ("1", sent[0].Get("frame_protocol"));
    EXPECT_EQ("2", sent[0].Get("frame_type"));
    EXPECT_EQ(std::string("join\nacct:alone"), sent[0].Get("body").substr(36));

    // Notices on the channel: ">" first and "one" last means company, "one" last alone, any
    // other ending nothing. A join of another channel is the barrier after each notice.
    struct Case {
        const char* text;
        int state;
    } notices[] = {{">someone", 2}, {"<no one", 1}, {">someone else", 1}, {"no one", 1}};
    for (const Case& c : notices) {
        m_Fake->Notice("acct:alone", c.text);
        connection->JoinChannel("acct:barrier");
        ASSERT_TRUE(connection->GetChannel("acct:alone", channel));
        EXPECT_EQ(c.state, channel.state) << c.text;
    }

    // Leaving: a known channel is forgotten; an unknown one sends nothing.
    EXPECT_TRUE(connection->LeaveChannel("acct:busy"));
    EXPECT_FALSE(connection->GetChannel("acct:busy", channel));
    size_t before = m_Fake->SentPackets().size();
    EXPECT_FALSE(connection->LeaveChannel(FilledAddress(0x5A)));
    EXPECT_FALSE(connection->LeaveChannel("acct:never"));
    EXPECT_EQ(before, m_Fake->SentPackets().size());
}

TEST_F(CVGatewayConnectionTest, GatewayHostComesFromTheServerSideOption)
{
    SetServiceHost(ServiceHostGateway, "127.0.0.1:9");
    m_Fake->SetRoutes(Routes("[]", GatewayFake::kGatewayRoute,
                             "<options><gatewayserver>" + m_Fake->HostPort() + "</gatewayserver></options>"));
    auto connection = Connected();
    EXPECT_EQ(m_Fake->HostPort(), std::string(connection->GetGatewayHost()));
}

// ---------------------------------------------------------------------------------------------
// Reply waits

TEST_F(CVGatewayConnectionTest, TwoWaitersEachGetTheirOwnReply)
{
    auto monitor = Connected();
    auto service = Connected();
    ReverseAnswerer answerer(2);
    ASSERT_TRUE(service->RegisterProtocolHandler(GatewayProtocolXMLRPC, &answerer));
    CVGatewayAddress serviceAddress = AddressFromHex(m_Fake->PartyAddress(Token(1)));

    std::string replies[2];
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&, i] {
            CStr text;
            text.Format("<call %d/>", i);
            CVGatewayMessage request =
                monitor->CreateMessage(serviceAddress, GatewayProtocolXMLRPC, GatewayMessageRequest, text);
            CVGatewayMessage reply;
            try {
                monitor->SendMessage(&request, &reply, 30);
                replies[i] = Bytes(reply.contents);
            } catch (CVException& e) {
                replies[i] = std::string("failed: ") + static_cast<const char*>(e.errorDetails);
            }
        });
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ("reply to <call 0/>", replies[0]);
    EXPECT_EQ("reply to <call 1/>", replies[1]);
    EXPECT_EQ(0, monitor->KeptReplyCountForTesting());
    service->UnregisterProtocolHandler(GatewayProtocolXMLRPC, &answerer);
}

// Another party on the gateway that knows the (predictable) request number answers first: its
// reply does not count, the one from the address the request went to does.
TEST_F(CVGatewayConnectionTest, AReplyCountsOnlyFromTheAddressTheRequestWentTo)
{
    auto monitor = Connected();
    auto service = Connected();
    auto stranger = Connected();
    CVGatewayAddress monitorAddress = AddressFromHex(m_Fake->PartyAddress(Token(0)));
    CVGatewayAddress serviceAddress = AddressFromHex(m_Fake->PartyAddress(Token(1)));

    // The service lets the stranger's forged reply go out before its own.
    class ForgeryFirst : public CVGatewayMessageHandler {
    public:
        ForgeryFirst(CVGatewayConnection* stranger, const CVGatewayAddress& monitor)
            : m_Stranger(stranger), m_Monitor(monitor)
        {
        }
        void OnGatewayMessage(CVGatewayConnection* connection, CVGatewayMessage* message) override
        {
            CVGatewayMessage forged =
                m_Stranger->CreateMessage(m_Monitor, GatewayProtocolXMLRPC, GatewayMessageReply, CStr("forged"));
            forged.requestID = message->requestID;
            m_Stranger->SendMessage(&forged);
            CVGatewayMessage reply =
                connection->CreateMessage(message->address, GatewayProtocolXMLRPC, GatewayMessageReply, CStr("real"));
            reply.requestID = message->requestID;
            connection->SendMessage(&reply);
        }

    private:
        CVGatewayConnection* m_Stranger;
        CVGatewayAddress m_Monitor;
    } answerer(stranger.get(), monitorAddress);
    ASSERT_TRUE(service->RegisterProtocolHandler(GatewayProtocolXMLRPC, &answerer));

    for (int round = 0; round < 3; ++round) {
        CVGatewayMessage request =
            monitor->CreateMessage(serviceAddress, GatewayProtocolXMLRPC, GatewayMessageRequest, CStr("<call/>"));
        CVGatewayMessage reply;
        ASSERT_TRUE(monitor->SendMessage(&request, &reply, 30));
        EXPECT_EQ("real", Bytes(reply.contents));
        EXPECT_TRUE(reply.address == serviceAddress);
    }
    EXPECT_EQ(0, monitor->KeptReplyCountForTesting());
    service->UnregisterProtocolHandler(GatewayProtocolXMLRPC, &answerer);
}

TEST_F(CVGatewayConnectionTest, WaitIsExtendedWhileTheReplyGrows)
{
    SteppedClock clock(1000);
    auto connection = Connected();
    connection->SetReplyWaitStepForTesting(5);
    std::string token = Token(0);
    CVGatewayAddress from = FilledAddress(0x42);

    auto startWaiter = [&](std::string* outcome) {
        return std::thread([&connection, outcome, from] {
            SteppedClock::CountReadsOfThisThread();
            CVGatewayMessage request =
                connection->CreateMessage(from, GatewayProtocolXMLRPC, GatewayMessageRequest, CStr("<call/>"));
            CVGatewayMessage reply;
            try {
                connection->SendMessage(&request, &reply, 10);
                *outcome = Bytes(reply.contents);
            } catch (CVException& e) {
                *outcome = std::string("failed: ") + static_cast<const char*>(e.errorDetails);
            }
        });
    };
    // The request id of the index-th post, once its waiter has noted when its wait began.
    auto requestIdOfPost = [&](size_t index) -> uint32_t {
        EXPECT_TRUE(WaitFor([&] { return connection->WaiterCountForTesting() == 1; }));
        EXPECT_EQ(index + 1, m_Fake->SentPackets().size());
        return static_cast<uint32_t>(std::stoul(m_Fake->SentPackets()[index].Get("frame_request")));
    };
    auto letWaiterLook = [&](int64_t now) {
        long reads = clock.Reads();
        clock.Set(now);
        EXPECT_TRUE(WaitFor([&] { return clock.Reads() >= reads + 3; })) << "the waiter did not look at " << now;
    };

    // The first half of the reply arrives in time, the second 14 s into the 10 s wait.
    std::string outcome;
    std::thread waiter = startWaiter(&outcome);
    uint32_t id = requestIdOfPost(0);
    m_Fake->Push(token, {Packet(0, 2, 3, id, 10, from, "hello")});
    ASSERT_TRUE(WaitFor([&] { return connection->PartialMessageCountForTesting() == 1; }));
    letWaiterLook(1011);
    clock.Set(1014);
    m_Fake->Push(token, {Packet(0, 2, 3, id, 10, from, "world")});
    waiter.join();
    EXPECT_EQ("helloworld", outcome);

    // A reply that does not grow lets the wait run out (at once, seen at 1025: 11 s after it
    // began at 1014); when it comes later nobody keeps it.
    outcome.clear();
    waiter = startWaiter(&outcome);
    id = requestIdOfPost(1);
    clock.Set(1025);
    waiter.join();
    EXPECT_EQ("failed: Message send timed out.", outcome);
    m_Fake->Push(token, {WholePacket(0, 2, 3, id, from, "too late")});
    connection->JoinChannel("acct:barrier");
    EXPECT_EQ(0, connection->KeptReplyCountForTesting());
}

// ---------------------------------------------------------------------------------------------
// Loss, reconnection and connect failures

TEST_F(CVGatewayConnectionTest, LosingTheGatewayFailsWaitersAndReconnectingRejoins)
{
    // The clock stands still: a waiter can only fail because the connection went.
    SteppedClock clock(5000);
    auto connection = Connected();
    CountingObserver observer;
    connection->RegisterConnectionObserver(&observer);
    connection->JoinChannel("acct:key");
    std::string token = Token(0);

    std::string outcomes[2];
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&, i] {
            CVGatewayMessage request = connection->CreateMessage(FilledAddress(0x33), GatewayProtocolXMLRPC,
                                                                 GatewayMessageRequest, CStr("<call/>"));
            CVGatewayMessage reply;
            try {
                connection->SendMessage(&request, &reply, 30);
                outcomes[i] = "answered";
            } catch (CVException& e) {
                outcomes[i] =
                    std::string(GetExceptionCodeName(e.code)) + " " + static_cast<const char*>(e.errorDetails);
            }
        });
    }
    ASSERT_TRUE(WaitFor([&] { return m_Fake->SentPackets().size() >= 3; }));
    auto killed = std::chrono::steady_clock::now();
    m_Fake->Kill();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    auto failedAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
    RecordProperty("waiters_failed_after_ms", static_cast<int>(failedAfter));
    EXPECT_EQ("xGatewayTransport Connection to gateway lost.", outcomes[0]);
    EXPECT_EQ("xGatewayTransport Connection to gateway lost.", outcomes[1]);
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_EQ(1, observer.lost.load());
    // A waiter whose post was on its way as the gateway went is told it was lost (on a loaded
    // machine the post could lose its answer to the kill, and was told the HTTP client's
    // "Couldn't connect to server"); a request posted once the loss is known gets the post's
    // own failure, as the callers of a relay that is down expect.
    {
        CVGatewayMessage request = connection->CreateMessage(FilledAddress(0x33), GatewayProtocolXMLRPC,
                                                             GatewayMessageRequest, CStr("<call/>"));
        CVGatewayMessage reply;
        try {
            connection->SendMessage(&request, &reply, 30);
            ADD_FAILURE() << "answered without a gateway";
        } catch (CVException& e) {
            EXPECT_NE(xGatewayTransport, e.code) << static_cast<const char*>(e.errorDetails);
            EXPECT_TRUE(e.IsConnectionException()) << static_cast<const char*>(e.errorDetails);
        }
    }

    // A new gateway: Connect re-joins the known channel with the same token.
    m_Fake = std::make_unique<GatewayFake>(Routes("[]"));
    m_Fake->PresetChannel("acct:key", "0102030405060708090A0B0C0D0E0F10", 0);
    SetServiceHost(ServiceHostGateway, m_Fake->HostPort().c_str());
    connection->SetLoginTicket(kTicket);
    connection->Connect();
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(token, Token(0));
    std::vector<FakeRequest> sent = m_Fake->SentPackets();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("0", sent[0].Get("frame_number"));
    EXPECT_EQ(std::string("join\nacct:key"), sent[0].Get("body").substr(36));
    CVGatewayChannel channel;
    ASSERT_TRUE(connection->GetChannel("acct:key", channel));
    EXPECT_EQ("0102030405060708090a0b0c0d0e0f10", std::string(channel.address.ToHex()));
    EXPECT_EQ(1, observer.connected.load());
    connection->UnregisterConnectionObserver(&observer);
    connection->Disconnect();
    EXPECT_FALSE(connection->IsConnected());
}

// Records the reports of one context text and the activities cleared.
class ActivityCapture : public IDebugEventSink {
public:
    void OnDebugPrint(const char*) override {}
    void OnException(ExceptionType, const CVException& exception, const char* text) override
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        reports.push_back(std::string(text) + " #" + std::to_string(exception.exceptionActivityID));
    }
    void OnClearException(int activityId) override
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        cleared.push_back(activityId);
    }
    std::vector<std::string> reports;
    std::vector<int> cleared;

private:
    std::mutex m_Lock;
};

TEST_F(CVGatewayConnectionTest, ChannelThatCannotBeRejoinedStopsTheConnection)
{
    auto connection = Connected();
    connection->JoinChannel("acct:key");
    connection->Disconnect();
    EXPECT_FALSE(connection->IsConnected());

    ActivityCapture capture;
    IDebugEventSink* previous = SetDebugMonitorApp(&capture);
    // The gateway takes the poll but refuses every packet: the re-join fails.
    m_Fake->SetRoutes(Routes("[]", R"({"prefix": "/gateway/", "kind": "gateway", "send_status": 500})"));
    connection->Connect();
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_FALSE(connection->AsyncThreadRunning());
    int activity = connection->GatewayConnectExceptionActivityID();

    // Once the gateway takes packets again, Connect re-joins and clears the reported error.
    m_Fake->SetRoutes(Routes("[]"));
    connection->Connect();
    EXPECT_TRUE(connection->IsConnected());
    SetDebugMonitorApp(previous);
    EXPECT_EQ(std::vector<std::string>({"Error re-joining channel acct:key #" + std::to_string(activity)}),
              capture.reports);
    EXPECT_EQ(std::vector<int>({activity}), capture.cleared);
    EXPECT_NE(activity, connection->GatewayConnectExceptionActivityID());
}

TEST_F(CVGatewayConnectionTest, FailedConnectDiscardsTheTokenAndNothingSecretIsLogged)
{
    const std::string goodTicket = "GOOD-ticket/marker+7";
    m_Fake->SetRoutes(Routes("[]", R"({"prefix": "/gateway/", "kind": "gateway", "ticket": ")" + goodTicket + "\"}"));
    FullDebugCapture capture;
    IDebugEventSink* previousSink = SetDebugMonitorApp(&capture);
    int previousLevel = velmorDebugLevel.exchange(LEVEL_VERBOSE);

    CVGatewayConnection connection;
    connection.SetLoginTicket(kTicket);
    std::string reports;
    for (int attempt = 0; attempt < 2; ++attempt) {
        CVException failure = cloud_test::Failure([&] { connection.Connect(); });
        EXPECT_EQ(xGatewayTransport, failure.code);
        EXPECT_STREQ("Connection to gateway failed.", failure.errorDetails);
        EXPECT_EQ(connection.GatewayConnectExceptionActivityID(), failure.exceptionActivityID);
        reports += static_cast<const char*>(FormatExceptionDetailed(ExceptionError, &failure, "connect"));
    }
    std::vector<std::string> tokens = m_Fake->PollTokens();
    ASSERT_EQ(2u, tokens.size());
    EXPECT_NE(tokens[0], tokens[1]);

    // With the right ticket it connects; a second Connect while connected changes nothing.
    connection.SetLoginTicket(goodTicket.c_str());
    connection.Connect();
    ASSERT_TRUE(connection.IsConnected());
    tokens = m_Fake->PollTokens();
    ASSERT_EQ(3u, tokens.size());
    EXPECT_EQ(std::string("ticket=GOOD-ticket%2fmarker%2b7&token=") + tokens[2],
              m_Fake->RequestsTo("/gateway/receive").back().Get("path").substr(17));
    connection.Connect();
    EXPECT_EQ(1, m_Fake->PartyPolls(tokens[2]));
    CVGatewayMessage message =
        connection.CreateMessage(FilledAddress(9), GatewayProtocolXMLRPC, GatewayMessageRequest, CStr("<x/>"));
    connection.SendMessage(&message);
    connection.Disconnect();

    velmorDebugLevel = previousLevel;
    SetDebugMonitorApp(previousSink);
    std::string logged = capture.Text() + reports;
    EXPECT_NE(std::string::npos, logged.find("/gateway/receive")) << "the trace was not captured";
    for (const std::string& secret :
         {std::string(kTicket), goodTicket, std::string("GOOD-ticket"), tokens[0], tokens[1], tokens[2]}) {
        EXPECT_EQ(std::string::npos, logged.find(secret)) << secret;
    }
}

// ---------------------------------------------------------------------------------------------
// Handlers, without a gateway

class RecordingHandler : public CVGatewayMessageHandler {
public:
    void OnGatewayMessage(CVGatewayConnection*, CVGatewayMessage* message) override
    {
        texts.push_back(std::to_string(message->protocol) + ":" + Bytes(message->contents));
        if (fail) {
            CV_THROW(xFailed, "handler failed");
        }
    }
    std::vector<std::string> texts;
    bool fail = false;
};

TEST(CVGatewayHandlerTest, SixteenSlotsAndDelivery)
{
    CVGatewayConnection connection;
    RecordingHandler handlers[17];
    // The same handler for the same protocol takes one slot.
    EXPECT_TRUE(connection.RegisterProtocolHandler(GatewayProtocolXMLRPC, &handlers[0]));
    EXPECT_TRUE(connection.RegisterProtocolHandler(GatewayProtocolXMLRPC, &handlers[0]));
    for (int i = 1; i < 16; ++i) {
        EXPECT_TRUE(connection.RegisterProtocolHandler(i == 1 ? GatewayProtocolPostmaster : GatewayProtocolMatchmaker,
                                                       &handlers[i]))
            << i;
    }
    EXPECT_FALSE(connection.RegisterProtocolHandler(GatewayProtocolXMLRPC, &handlers[16]));
    EXPECT_FALSE(connection.UnregisterProtocolHandler(GatewayProtocolXMLRPC, &handlers[2]));
    EXPECT_TRUE(connection.UnregisterProtocolHandler(GatewayProtocolMatchmaker, &handlers[2]));
    EXPECT_TRUE(connection.RegisterProtocolHandler(GatewayProtocolXMLRPC, &handlers[16]));

    // A throwing handler does not keep the message from the next; deflated XML-RPC reaches the
    // XML-RPC handlers inflated; a reply that nobody waits for is not kept.
    handlers[0].fail = true;
    std::string text(700, 'q');
    std::string deflated = Bytes(DeflateCStr(CStr(text.c_str())));
    std::string stream = WholePacket(0, 5, 2, 1, FilledAddress(1), deflated) +
                         WholePacket(1, 1, 2, 0, FilledAddress(2), "note") +
                         WholePacket(2, 2, 3, 99, FilledAddress(1), "orphan reply");
    connection.OnMessageData(stream.data(), static_cast<int>(stream.size()));
    EXPECT_EQ(std::vector<std::string>({"2:" + text}), handlers[0].texts);
    EXPECT_EQ(std::vector<std::string>({"2:" + text}), handlers[16].texts);
    EXPECT_EQ(std::vector<std::string>({"1:note"}), handlers[1].texts);
    EXPECT_TRUE(handlers[3].texts.empty());
    EXPECT_EQ(0, connection.KeptReplyCountForTesting());
    EXPECT_EQ("acct:0f1e", std::string(CVGatewayConnection::ChannelNameForPublicKey("0f1e")));
}

}  // namespace

// The relay never tells a party its own address; a short-lived second connection learns it from
// the sender the relay writes into a message. The helper leaves nothing behind on either
// connection, the address holds while the token does, and a failed Connect (a new token, so a
// new party) forgets it.
TEST_F(CVGatewayConnectionTest, LearnOwnAddressFindsWhatTheRelayCallsThisConnection)
{
    auto connection = Connected();
    connection->JoinChannel("acct:key");
    CVGatewayAddress own;
    EXPECT_FALSE(connection->GetOwnAddress(own));
    const std::string token = Token(0);

    CVGatewayAddress learnt = connection->LearnOwnAddress();
    EXPECT_EQ(m_Fake->PartyAddress(token), std::string(learnt.ToHex()));
    ASSERT_TRUE(connection->GetOwnAddress(own));
    EXPECT_EQ(learnt, own);
    // Only the account's channel is left joined, and the second party had a token of its own.
    CVGatewayChannel channel;
    EXPECT_TRUE(connection->GetChannel("acct:key", channel));
    std::vector<std::string> tokens = m_Fake->PollTokens();
    ASSERT_EQ(2u, tokens.size());
    EXPECT_NE(m_Fake->PartyAddress(tokens[1]), m_Fake->PartyAddress(token));
    int joins = 0;
    int leaves = 0;
    for (const FakeRequest& packet : m_Fake->SentPackets()) {
        const std::string body = packet.Get("body").substr(36);
        joins += body.rfind("join\nprobe:", 0) == 0 ? 1 : 0;
        leaves += body.rfind("leave\nprobe:", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(2, joins);
    EXPECT_EQ(2, leaves);

    // A reconnect with the same token keeps the address; a failed one forgets it.
    connection->Disconnect();
    m_Fake = std::make_unique<GatewayFake>(Routes("[]"));
    SetServiceHost(ServiceHostGateway, m_Fake->HostPort().c_str());
    connection->SetLoginTicket(kTicket);
    connection->Connect();
    ASSERT_TRUE(connection->IsConnected());
    EXPECT_TRUE(connection->GetOwnAddress(own));  // the token, and so the address, was kept
    m_Fake->Kill();
    connection->Disconnect();
    EXPECT_THROW(connection->Connect(), CVException);
    EXPECT_FALSE(connection->GetOwnAddress(own));
}
