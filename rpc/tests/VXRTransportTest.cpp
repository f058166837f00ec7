// The RPC transports against servers on loopback: the HTTP transport against the shared fake
// (answers of any status, faults, unreadable answers, a refused connection), the relay transport
// through the fake gateway (no party chosen, no reply), and the process-wide transport's life.
// Calls served by the service's real endpoint and its relay side are tested with the service.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "CVGatewayConnection.h"
#include "FakeService.h"
#include "GatewayFake.h"
#include "GatewayTestSupport.h"
#include "HTTPTestSupport.h"
#include "ServerSideSettings.h"
#include "VXRException.h"
#include "VXRTransport.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

using corvane_test::FakeRequest;
using corvane_test::FakeService;
using corvane_test::GatewayFake;

namespace {

std::string JsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

const char kResult[] =
    "<?xml version=\"1.0\"?><methodResponse><params><param name=\"return\"><value><int>42</int></value></param>"
    "</params></methodResponse>";

std::string FaultResponse(const CVException& exception)
{
    VXRMethodResponse response;
    response.SetFault(exception);
    return std::string(response.GetText().GetString(), response.GetText().Len());
}

VXRMethodCall* Call(const char* name)
{
    VXRMethodCall* call = new VXRMethodCall(name);
    call->StartParams();
    call->AddParam("objectHandle", 261);
    call->EndParams();
    return call;
}

class ActivityID {
public:
    explicit ActivityID(int id) { transportErrorExceptionActivityID = id; }
    ~ActivityID() { transportErrorExceptionActivityID = 0; }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// HTTP

class VXRHTTPTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeService::Options options;
        options.tls = false;
        m_Fake = std::make_unique<FakeService>(options);
    }
    void Answer(int status, const std::string& body)
    {
        m_Fake->SetRoutes(R"([{"path": "/xmlrpc", "status": )" + std::to_string(status) + R"(, "body": )" +
                          JsonText(body) + "}]");
    }
    std::unique_ptr<FakeService> m_Fake;
};

TEST_F(VXRHTTPTransportTest, PostsTheCallAndAcceptsAResultWhateverTheStatus)
{
    VXRHTTPTransport transport("127.0.0.1", m_Fake->Port(), "/xmlrpc");
    EXPECT_EQ("127.0.0.1:" + std::to_string(m_Fake->Port()), std::string(transport.GetAddress()));
    std::unique_ptr<VXRMethodCall> call(Call("mgr.GetManagerState"));
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        m_Fake->ClearRequests();
        Answer(status, kResult);
        VXRMethodResponse response;
        transport.Perform(call.get(), &response, 60);
        EXPECT_EQ(42, response.GetIntParam("return"));
        std::vector<FakeRequest> requests = m_Fake->Requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ("POST", requests[0].Get("method"));
        EXPECT_EQ("/xmlrpc", requests[0].Get("path"));
        EXPECT_EQ("text/xml", requests[0].Header("content-type"));
        EXPECT_EQ(std::string(call->GetText().GetString()), requests[0].Get("body"));
    }
}

TEST_F(VXRHTTPTransportTest, FaultsUnreadableAnswersAndTransportFailures)
{
    ActivityID activity(4711);
    VXRHTTPTransport transport("127.0.0.1", m_Fake->Port(), "/xmlrpc");
    std::unique_ptr<VXRMethodCall> call(Call("mgr.DeleteBucket"));

    // A fault, with any status, is the service's exception as it stands, not wrapped.
    CVException thrown(xBucketNotFound, "mgr.cpp", 12, "", "xBucketNotFound", nullptr, "No such disk.");
    for (int status : {200, 500}) {
        Answer(status, FaultResponse(thrown));
        VXRMethodResponse response;
        try {
            transport.Perform(call.get(), &response, 60);
            ADD_FAILURE() << "a fault was taken for a result";
        } catch (const VXRException& e) {
            EXPECT_EQ(xBucketNotFound, e.code);
            EXPECT_STREQ("No such disk.", e.errorDetails);
            EXPECT_STREQ("mgr.cpp", e.GetFile());
            EXPECT_EQ(0, e.exceptionActivityID);
        }
    }

    // An answer that is not a methodResponse: the parser's failure, not a transport failure.
    Answer(404, "Resource not found");
    VXRMethodResponse response;
    CVException unreadable = cloud_test::Failure([&] { transport.Perform(call.get(), &response, 60); });
    EXPECT_EQ(xXMLParseFailed, unreadable.code);
    EXPECT_EQ(nullptr, unreadable.nestedException);

    // Nobody listens any more: a transport failure with the client's failure nested. The
    // transport stays usable for the next call.
    const int port = m_Fake->Port();
    m_Fake->Stop();
    VXRHTTPTransport closed("127.0.0.1", port, "/xmlrpc");
    CVException failure = cloud_test::Failure([&] { closed.Perform(call.get(), &response, 60); });
    EXPECT_EQ(xServiceTransport, failure.code);
    EXPECT_STREQ("xServiceTransport", failure.codeString);
    EXPECT_STREQ("Transport error during mgr.DeleteBucket", failure.errorDetails);
    EXPECT_EQ(4711, failure.exceptionActivityID);
    ASSERT_NE(nullptr, failure.nestedException);
    EXPECT_TRUE(failure.nestedException->IsConnectionException());
}

// A server too busy to take a connection answers 503 with an empty body before it reads the
// call. That empty body was read as the answer ("no element found"), which the monitor could
// only take for a broken reply. The call goes again after a pause until the server takes it; a
// server busy for the whole time-out is told as busy: a transport failure with 503 nested. The
// call's body goes with its header block, never waiting for the server's word.
TEST_F(VXRHTTPTransportTest, ABusyServerIsAskedAgainAndAServerThatStaysBusyIsToldAsBusy)
{
    ActivityID activity(4711);
    VXRHTTPTransport transport("127.0.0.1", m_Fake->Port(), "/xmlrpc");
    std::unique_ptr<VXRMethodCall> call(Call("mgr.GetManagerState"));
    m_Fake->SetRoutes(R"([{"path": "/xmlrpc", "responses": [{"status": 503}, {"status": 503}, {"body": )" +
                      JsonText(kResult) + "}]}]");
    VXRMethodResponse response;
    transport.Perform(call.get(), &response, 60);
    EXPECT_EQ(42, response.GetIntParam("return"));
    std::vector<FakeRequest> requests = m_Fake->Requests();
    ASSERT_EQ(3u, requests.size());
    for (const FakeRequest& request : requests) {
        EXPECT_EQ(std::string(call->GetText().GetString()), request.Get("body"));
        EXPECT_EQ("", request.Header("expect"));
    }

    // A connection closed before any answer came goes the same way.
    m_Fake->ClearRequests();
    m_Fake->SetRoutes(R"([{"path": "/xmlrpc", "responses": [{"drop": "close"}, {"body": )" + JsonText(kResult) +
                      "}]}]");
    VXRMethodResponse again;
    transport.Perform(call.get(), &again, 60);
    EXPECT_EQ(42, again.GetIntParam("return"));
    EXPECT_EQ(2u, m_Fake->Requests().size());

    Answer(503, "");
    CVException busy = cloud_test::Failure([&] { transport.Perform(call.get(), &response, 1); });
    EXPECT_EQ(xServiceTransport, busy.code);
    EXPECT_STREQ("Transport error during mgr.GetManagerState", busy.errorDetails);
    EXPECT_EQ(4711, busy.exceptionActivityID);
    ASSERT_NE(nullptr, busy.nestedException);
    EXPECT_EQ(xHTTPBadResult, busy.nestedException->code);
    EXPECT_EQ(503, busy.nestedException->resultCode);
}

// ---------------------------------------------------------------------------------------------
// Relay

class VXRGatewayTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Fake = std::make_unique<GatewayFake>(std::string("[") + GatewayFake::kGatewayRoute +
                                               R"(, {"path": "/options.txt", "body": "<options/>"}])");
        VelmorTrustedRoots::SetTestAuthority(m_Fake->AuthorityPEM().c_str());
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
    std::unique_ptr<GatewayFake> m_Fake;
};

TEST_F(VXRGatewayTransportTest, NoPartyChosenSendsNothing)
{
    CVGatewayConnection connection;
    connection.SetLoginTicket("TICKET");
    connection.Connect();
    ASSERT_TRUE(connection.IsConnected());
    VXRGatewayTransport transport(&connection, gateway_test::FilledAddress(0));
    std::unique_ptr<VXRMethodCall> call(Call("Ping"));
    VXRMethodResponse response;
    CVException failure = cloud_test::Failure([&] { transport.Perform(call.get(), &response, 60); });
    EXPECT_EQ(xServiceTransport, failure.code);
    EXPECT_STREQ("Remote service ID has not been set.", failure.errorDetails);
    EXPECT_EQ(nullptr, failure.nestedException);
    EXPECT_TRUE(m_Fake->SentPackets().empty());
}

TEST_F(VXRGatewayTransportTest, NoReplyIsATransportFailureWithTheRelayFailureNested)
{
    ActivityID activity(808);
    CVGatewayConnection monitor;
    monitor.SetLoginTicket("TICKET");
    monitor.SetReplyWaitStepForTesting(10);
    monitor.Connect();
    ASSERT_TRUE(monitor.IsConnected());
    // A party that never answers.
    VXRGatewayTransport transport(&monitor, gateway_test::FilledAddress(0x42));
    std::unique_ptr<VXRMethodCall> call(Call("mgr.GetManagerState"));
    VXRMethodResponse response;
    CVException failure = cloud_test::Failure([&] { transport.Perform(call.get(), &response, 0); });
    EXPECT_EQ(xServiceTransport, failure.code);
    EXPECT_STREQ("Transport error during mgr.GetManagerState", failure.errorDetails);
    EXPECT_EQ(808, failure.exceptionActivityID);
    ASSERT_NE(nullptr, failure.nestedException);
    EXPECT_EQ(xGatewayTransport, failure.nestedException->code);
    EXPECT_STREQ("Message send timed out.", failure.nestedException->errorDetails);
    ASSERT_EQ(1u, m_Fake->SentPackets().size());
    EXPECT_EQ(std::string(call->GetText().GetString()), m_Fake->SentPackets()[0].Get("body").substr(36));
}

// Choosing another service while the connection thread's poll waits at the relay must not free
// the transport under the poll: the caller keeps reaching the transport it called through, and
// the next call goes to the new service.
TEST_F(VXRGatewayTransportTest, SwitchingServicesLeavesARunningCallItsTransport)
{
    CVGatewayConnection monitor;
    monitor.SetLoginTicket("TICKET");
    monitor.SetReplyWaitStepForTesting(10);
    monitor.Connect();
    ASSERT_TRUE(monitor.IsConnected());
    InitTransport(&monitor, gateway_test::FilledAddress(0x42));

    std::string failure;
    std::string addressAfterTheCall;
    std::thread poller([&] {
        auto transport = GetTransport();
        std::unique_ptr<VXRMethodCall> call(Call("GetEvents"));
        VXRMethodResponse response;
        failure = cloud_test::Failure([&] { transport->Perform(call.get(), &response, 60); }).errorDetails.GetString();
        auto* relay = dynamic_cast<VXRGatewayTransport*>(&*transport);
        addressAfterTheCall = relay != nullptr ? relay->GetRemoteAddress().ToHex().GetString() : "not a relay";
    });
    // The poll is held at the relay: its packet arrived there and nobody answers it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_Fake->SentPackets().empty() && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(1u, m_Fake->SentPackets().size());

    InitTransport(&monitor, gateway_test::FilledAddress(0x43));
    // The relay goes away, which ends the held poll.
    m_Fake->Kill();
    poller.join();
    EXPECT_EQ("Transport error during GetEvents", failure);
    EXPECT_EQ(std::string(gateway_test::FilledAddress(0x42).ToHex().GetString()), addressAfterTheCall);
    auto* now = dynamic_cast<VXRGatewayTransport*>(&*GetTransport());
    ASSERT_NE(nullptr, now);
    EXPECT_TRUE(now->GetRemoteAddress() == gateway_test::FilledAddress(0x43));
    DestroyTransport();
}

// ---------------------------------------------------------------------------------------------
// The process-wide transport

TEST(VXRProcessTransportTest, LifeOfTheProcessWideTransport)
{
    DestroyTransport();
    CVException empty = cloud_test::Failure([] { GetTransport(); });
    EXPECT_EQ(xServiceTransport, empty.code);
    EXPECT_STREQ("Internal error: service address is empty.", empty.errorDetails);

    InitTransport("127.0.0.1", 10904);
    VXRTransport* first = GetTransport().get();
    auto* http = dynamic_cast<VXRHTTPTransport*>(first);
    ASSERT_NE(nullptr, http);
    EXPECT_STREQ("127.0.0.1:10904", http->GetAddress());
    EXPECT_STREQ("/xmlrpc", http->GetPath());
    EXPECT_EQ(first, GetTransport().get());

    // A new address waits until the transport is destroyed.
    InitTransport("127.0.0.2", 10905);
    EXPECT_EQ(first, GetTransport().get());
    EXPECT_STREQ("127.0.0.1:10904", http->GetAddress());
    DestroyTransport();
    InitTransport("127.0.0.2", 10905);
    auto* moved = dynamic_cast<VXRHTTPTransport*>(GetTransport().get());
    ASSERT_NE(nullptr, moved);
    EXPECT_STREQ("127.0.0.2:10905", moved->GetAddress());

    // A relay transport replaces whatever was there, each time.
    CVGatewayConnection connection;
    InitTransport(&connection, gateway_test::FilledAddress(1));
    InitTransport(&connection, gateway_test::FilledAddress(2));
    auto* relay = dynamic_cast<VXRGatewayTransport*>(GetTransport().get());
    ASSERT_NE(nullptr, relay);
    EXPECT_EQ(&connection, relay->GetConnection());
    EXPECT_TRUE(relay->GetRemoteAddress() == gateway_test::FilledAddress(2));

    DestroyTransport();
    empty = cloud_test::Failure([] { GetTransport(); });
    EXPECT_STREQ("Internal error: service address is empty.", empty.errorDetails);
}
