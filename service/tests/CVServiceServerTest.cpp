// The service's local HTTP endpoint on loopback (paths, methods, framing, content types, the
// sender of a call), and calls that reach the service's RPC object over both transports: the
// HTTP transport against the real endpoint, and the relay transport through the fake gateway to
// a relay side that serves calls as the service's relay connection does. A failure arrives whole
// as a VXRException, and a listing whose names hold a control character or bytes that are not
// UTF-8 arrives intact.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CVGatewayConnection.h"
#include "CVServiceCaller.h"
#include "CVServiceHost.h"
#include "CVServiceServer.h"
#include "DirectoryList.h"
#include "GatewayFake.h"
#include "ServerSideSettings.h"
#include "VXRDispatcher.h"
#include "VXRException.h"
#include "VXRTransport.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorHTTP.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

using corvane_test::GatewayFake;

namespace {

// The owner of the dispatcher, without a manager.
class TestHost : public CVServiceHost {
public:
    VXRDispatcher* GetDispatcher() override { return &dispatcher; }
    ICVManager* CreateManager(CorvaneManagerEvents*) override { return nullptr; }
    void SetManager(ICVManager*) override {}
    VXRDispatcher dispatcher;
};

// Waits (bounded) until the condition holds; false when it never did.
bool WaitFor(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// "test.Fail" throws the chain of Failure(); "test.List" returns the listing of Listing();
// "test.Block" waits until the test releases it.
class TestObject : public VXRCallable {
public:
    void HandleMethodCall(VXRDispatcher*, VXRMethodCall* call, VXRMethodResponse* response) override
    {
        if (call->GetMethodName() == "test.Block") {
            std::unique_lock<std::mutex> scope(m_Lock);
            ++blocked;
            m_Released.wait_for(scope, std::chrono::seconds(30), [this] { return m_Free; });
            return;
        }
        if (call->GetMethodName() == "test.Fail") {
            throw Failure();
        }
        if (call->GetMethodName() == "test.List") {
            DirectoryList list;
            Listing(list);
            response->StartParams();
            response->AddParam("return", &list);
            return;
        }
        CV_THROW(xMethodNotFound, "unknown");
    }

    // A chain of three with every field set, line breaks and tabs in its texts, and a trail.
    static CVException Failure()
    {
        CVException inner(xHTTPBadResult, "s3.cpp", 10, "Get", "xHTTPBadResult", nullptr,
                          "Slow down\tplease\r\nor else");
        inner.resultCode = 503;
        inner.headers = "HTTP/1.1 503 Slow Down\r\nRetry-After: 1\r\n";
        inner.body = "<Error>\n\t<Code>SlowDown</Code>\n</Error>";
        inner.serverCode = "SlowDown";
        inner.serverMessage = "Reduce your \"request\" rate & retry";
        inner.serverTime = "2026-12-14T01:02:03Z";
        inner.exceptionTime = 1765670400;
        inner.exceptionActivityID = 17;
        inner.AddStackTrace("request.cpp", 20, "");
        CVException middle(xFileReadFailed, "disk.cpp", 30, "", "xFileReadFailed", &inner, "Read of /a/b failed.");
        middle.exceptionTime = 1765670401;
        middle.exceptionActivityID = -2;
        CVException outer(xMissingRestoreFile, "mgr.cpp", 40, "", "xMissingRestoreFile", &middle, "Restore failed.");
        outer.exceptionTime = 1765670402;
        outer.AddStackTrace("task.cpp", 50, "Run");
        outer.AddStackTrace("table.cpp", 60, "");
        return outer;
    }
    void Release()
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Free = true;
        m_Released.notify_all();
    }
    std::atomic<int> blocked{0};

    static void Listing(DirectoryList& list)
    {
        list.AddEntry("/docs/ctl\x01name", false, 3, 4, 0);
        list.AddEntry("/docs/caf\xe9-menu.txt", false, 1, 2, 0);
        list.AddEntry("/docs/plain & <sure>", true, 0, 5, 0);
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Released;
    bool m_Free = false;
};

// Every field of an exception chain, one exception per line.
std::string Describe(const CVException& exception)
{
    std::string out;
    for (const CVException* e = &exception; e != nullptr; e = e->nestedException) {
        CStr line;
        line.Format("%d|%s|%s|%d|%ld|%d|%s|%s|%s|%s|%s|", static_cast<int>(e->code), e->codeString.GetString(),
                    e->errorDetails.GetString(), static_cast<int>(e->exceptionActivityID),
                    static_cast<long>(e->exceptionTime), static_cast<int>(e->resultCode), e->headers.GetString(),
                    e->body.GetString(), e->serverCode.GetString(), e->serverMessage.GetString(),
                    e->serverTime.GetString());
        out += line.GetString();
        for (const _CVStack* frame = &e->origin; frame != nullptr; frame = frame->next) {
            out += std::string(" ") + frame->file.GetString() + ":" + std::to_string(frame->line) + ":" +
                   frame->function.GetString();
        }
        out += "\n";
    }
    return out;
}

// Debug lines, kept for a test.
class DebugLines : public IDebugEventSink {
public:
    DebugLines() { m_Previous = SetDebugMonitorApp(this); }
    ~DebugLines() { SetDebugMonitorApp(m_Previous); }
    void OnDebugPrint(const char* text) override
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Text += text;
    }
    void OnException(ExceptionType, const CVException&, const char*) override {}
    void OnClearException(int) override {}
    std::string Text()
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        return m_Text;
    }

private:
    std::mutex m_Lock;
    std::string m_Text;
    IDebugEventSink* m_Previous;
};

// The service's side of the relay: serves each call with the dispatcher, the service's RPC
// object as the default object and the sender's relay address as the sender, and answers with
// the response or the fault.
class RelaySide : public CVGatewayMessageHandler {
public:
    RelaySide(CVServiceServer* service, VXRDispatcher* dispatcher) : m_Service(service), m_Dispatcher(dispatcher) {}
    void OnGatewayMessage(CVGatewayConnection* connection, CVGatewayMessage* message) override
    {
        CStr answer;
        try {
            CStr sender = Base16Encode(message->address.bytes, 16);
            CVServiceCallerScope scope(sender);
            answer = m_Dispatcher->HandleRequest(m_Service, message->contents);
        } catch (CVException& e) {
            VXRMethodResponse fault;
            fault.SetFault(e);
            answer = fault.GetText();
        }
        CVGatewayMessage reply =
            connection->CreateMessage(message->address, GatewayProtocolXMLRPC, GatewayMessageReply, answer);
        reply.requestID = message->requestID;
        connection->SendMessage(&reply);
    }

private:
    CVServiceServer* m_Service;
    VXRDispatcher* m_Dispatcher;
};

class CVServiceServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Server = std::make_unique<CVServiceServer>();
        m_Server->SetService(&m_Host);
        m_Server->Listen("127.0.0.1", 0, nullptr);
        m_Server->RunAcceptLoop(50);
        m_Port = m_Server->GetBoundPort(0);
        ASSERT_NE(0, m_Port);
        m_Address = "127.0.0.1:" + std::to_string(m_Port);
        m_Handle = m_Host.dispatcher.RegisterCallable(&m_Object);
    }
    void TearDown() override
    {
        m_Server->Shutdown();
        m_Server.reset();
        m_Host.dispatcher.UnregisterCallable(&m_Object, false);
    }

    // A call to the test object.
    std::unique_ptr<VXRMethodCall> TestCall(const char* method)
    {
        auto call = std::make_unique<VXRMethodCall>(method);
        call->StartParams();
        call->AddParam("objectHandle", m_Handle);
        call->EndParams();
        return call;
    }
    static std::unique_ptr<VXRMethodCall> PlainCall(const char* method)
    {
        auto call = std::make_unique<VXRMethodCall>(method);
        call->StartParams();
        call->EndParams();
        return call;
    }
    // The hello that opens the calls of the transport's sender (no manager: no password).
    static void SayHello(VXRTransport& transport)
    {
        VXRMethodCall hello("Hello");
        hello.StartParams();
        hello.AddParam("name", CVServiceProxy::kProductName);
        hello.AddParam("major", CVServiceProxy::kProtocolMajor);
        hello.AddParam("minor", CVServiceProxy::kProtocolMinor);
        hello.EndParams();
        VXRMethodResponse response;
        transport.Perform(&hello, &response, 30);
    }

    TestHost m_Host;
    TestObject m_Object;
    int m_Handle = -1;
    std::unique_ptr<CVServiceServer> m_Server;
    int m_Port = 0;
    std::string m_Address;
};

// A request body handed to the HTTP client in one piece, without a length (sent chunked).
struct ChunkedSource {
    std::string text;
    bool sent = false;
    static bool Read(char* buffer, int* produced, int capacity, void* context)
    {
        auto* source = static_cast<ChunkedSource*>(context);
        *produced = 0;
        if (!source->sent) {
            EXPECT_LE(source->text.size(), static_cast<size_t>(capacity));
            memcpy(buffer, source->text.data(), source->text.size());
            *produced = static_cast<int>(source->text.size());
            source->sent = true;
        }
        return true;
    }
};

}  // namespace

TEST_F(CVServiceServerTest, AnswersByPathMethodAndFraming)
{
    const std::string ping = PlainCall("Ping")->GetText().GetString();
    const std::string pong =
        "<?xml version=\"1.0\"?><methodResponse><params><param name=\"return\"><value><string>pong</string></value>"
        "</param></params></methodResponse>";
    VelmorHTTP http;
    velmorDebugLevel = 3;
    DebugLines debug;

    struct Case {
        const char* what;
        std::function<void(VelmorHTTPResult&)> request;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"a call", [&](VelmorHTTPResult& r) {
             http.PostString(r, false, m_Address.c_str(), "/xmlrpc", "Content-Type: text/xml\r\n", CStr(ping.c_str()),
                             10);
         },
         200, pong},
        {"another content type is served",
         [&](VelmorHTTPResult& r) {
             http.PostString(r, false, m_Address.c_str(), "/xmlrpc", "Content-Type: application/xml\r\n",
                             CStr(ping.c_str()), 10);
         },
         200, pong},
        {"another path",
         [&](VelmorHTTPResult& r) {
             http.PostString(r, false, m_Address.c_str(), "/xmlrpc/x", "Content-Type: text/xml\r\n",
                             CStr(ping.c_str()), 10);
         },
         404, "Resource not found"},
        {"the root path",
         [&](VelmorHTTPResult& r) {
             http.PostString(r, false, m_Address.c_str(), "/", "Content-Type: text/xml\r\n", CStr(ping.c_str()), 10);
         },
         404, "Resource not found"},
        {"GET", [&](VelmorHTTPResult& r) { http.Get(r, false, m_Address.c_str(), "/xmlrpc", nullptr, 10); }, 405, ""},
        {"chunked without an expected length",
         [&](VelmorHTTPResult& r) {
             ChunkedSource source{ping};
             http.Post(r, false, m_Address.c_str(), "/xmlrpc", "Content-Type: text/xml\r\n", -1, &ChunkedSource::Read,
                       &source, 10);
         },
         411, "Invalid transfer encoding"},
        {"chunked with an expected length",
         [&](VelmorHTTPResult& r) {
             ChunkedSource source{ping};
             CStr headers;
             headers.Format("Content-Type: text/xml\r\nX-Expected-Entity-Length: %d\r\n",
                            static_cast<int>(ping.size()));
             http.Post(r, false, m_Address.c_str(), "/xmlrpc", headers, -1, &ChunkedSource::Read, &source, 10);
         },
         200, pong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VelmorHTTPResult result;
        c.request(result);
        EXPECT_EQ(c.status, result.status);
        if (!c.body.empty()) {
            EXPECT_EQ(c.body, std::string(result.body.GetString(), result.body.Len()));
        }
    }
    EXPECT_NE(std::string::npos, debug.Text().find("Incorrect Content-Type (application/xml) expecting text/xml."));
    EXPECT_EQ(std::string::npos, debug.Text().find("Incorrect Content-Type (text/xml)"));
}

TEST_F(CVServiceServerTest, FailuresOfTheCallAreFaultsWithStatus200)
{
    VelmorHTTP http;
    VelmorHTTPResult result;
    http.PostString(result, false, m_Address.c_str(), "/xmlrpc", "Content-Type: text/xml\r\n",
                    CStr("<methodCall><methodName>Ping"), 10);
    EXPECT_EQ(200, result.status);
    VXRMethodResponse response;
    response.Deserialize(result.body);
    ASSERT_TRUE(response.IsFault());
    VXRException unreadable(response.GetFaultString());
    EXPECT_EQ(xXMLParseFailed, unreadable.code);
}

// The sender of a call over HTTP is the peer's address, not the connection: a hello on one
// connection opens the calls of another from the same host.
TEST_F(CVServiceServerTest, HelloHoldsForTheCallingHostAcrossConnections)
{
    VXRHTTPTransport first("127.0.0.1", m_Port, "/xmlrpc");
    VXRHTTPTransport second("127.0.0.1", m_Port, "/xmlrpc");
    VXRMethodResponse response;
    try {
        second.Perform(PlainCall("GetLastConfigFileName").get(), &response, 10);
        FAIL() << "a call before hello was served";
    } catch (const VXRException& e) {
        EXPECT_EQ(xMethodCallBeforeHello, e.code);
    }
    auto hello = std::make_unique<VXRMethodCall>("Hello");
    hello->StartParams();
    hello->AddParam("name", CVServiceProxy::kProductName);
    hello->AddParam("major", CVServiceProxy::kProtocolMajor);
    hello->AddParam("minor", CVServiceProxy::kProtocolMinor);
    hello->EndParams();
    VXRMethodResponse helloResponse;
    first.Perform(hello.get(), &helloResponse, 10);
    EXPECT_TRUE(m_Server->IsHelloAccepted("http:127.0.0.1"));
    VXRMethodResponse after;
    second.Perform(PlainCall("GetLastConfigFileName").get(), &after, 10);
    EXPECT_TRUE(after.ContainsParam("return"));
}

// Calls of several connections take turns at the dispatcher, as they do over the relay: the
// objects it calls serve one call at a time.
TEST_F(CVServiceServerTest, CallsOfSeveralConnectionsTakeTurns)
{
    {
        VXRHTTPTransport opener("127.0.0.1", m_Port, "/xmlrpc");
        SayHello(opener);
    }
    auto perform = [this](std::unique_ptr<VXRMethodCall> call, std::atomic<bool>* done) {
        return std::thread([this, call = std::move(call), done] {
            VXRHTTPTransport transport("127.0.0.1", m_Port, "/xmlrpc");
            VXRMethodResponse response;
            try {
                transport.Perform(call.get(), &response, 60);
                *done = true;
            } catch (const CVException& e) {
                ADD_FAILURE() << e.errorDetails.GetString();
            }
        });
    };
    std::atomic<bool> blockDone{false};
    std::atomic<bool> pingDone{false};
    std::thread first = perform(TestCall("test.Block"), &blockDone);
    ASSERT_TRUE(WaitFor([&] { return m_Object.blocked.load() == 1; }));
    std::thread second = perform(PlainCall("Ping"), &pingDone);
    EXPECT_TRUE(WaitFor([&] { return m_Server->CallsWaitingForTesting() == 1 || pingDone.load(); }));
    EXPECT_FALSE(pingDone.load()) << "a call was dispatched while another one ran";
    m_Object.Release();
    first.join();
    second.join();
    EXPECT_TRUE(blockDone.load());
    EXPECT_TRUE(pingDone.load());
}

// A client that sends its call's body slowly held the call's turn while the body was read, so
// every other caller waited behind it (one body at 1.1 KB/s held up every call). The body is
// read before the turn: another call is answered while it is still arriving, and the slow one
// is answered once it is whole.
TEST_F(CVServiceServerTest, ACallWhoseBodyArrivesSlowlyHoldsUpNoOtherCall)
{
    const std::string body = PlainCall("Ping")->GetText().GetString();
    const int slow = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(slow, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(m_Port));
    ASSERT_EQ(0, connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    timeval bound = {60, 0};
    setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    const std::string head = "POST /xmlrpc HTTP/1.1\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string first = head + body.substr(0, body.size() / 2);
    ASSERT_EQ(static_cast<ssize_t>(first.size()), send(slow, first.data(), first.size(), MSG_NOSIGNAL));
    ASSERT_TRUE(WaitFor([&] { return m_Server->GetActiveClients() == 1; }));

    {
        VXRHTTPTransport transport("127.0.0.1", m_Port, "/xmlrpc");
        VXRMethodResponse response;
        EXPECT_NO_THROW(transport.Perform(PlainCall("Ping").get(), &response, 20));
    }

    const std::string rest = body.substr(body.size() / 2);
    ASSERT_EQ(static_cast<ssize_t>(rest.size()), send(slow, rest.data(), rest.size(), MSG_NOSIGNAL));
    std::string answer;
    char buffer[4096];
    ssize_t got;
    while ((got = recv(slow, buffer, sizeof(buffer), 0)) > 0) {
        answer.append(buffer, static_cast<size_t>(got));
    }
    close(slow);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200 ")) << answer;
    EXPECT_NE(std::string::npos, answer.find("<string>pong</string>")) << answer;
}

namespace {

// How one call of a raw caller ended.
enum class CallEnd { Answered, Busy, Unanswered };

// Reads until the server closes (or a minute of silence); the bytes read.
std::string ReadUntilClosed(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

int ConnectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    timeval bound = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    return fd;
}

// One call sent as the usual HTTP client sends a body: the header block with "Expect:
// 100-continue", the body once the server says "100 Continue" or after a second without word,
// then the answer read to the close.
CallEnd CallExpectingContinue(int port, const std::string& body)
{
    const int fd = ConnectTo(port);
    if (fd < 0) {
        return CallEnd::Unanswered;
    }
    const std::string head = "POST /xmlrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                             "Expect: 100-continue\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    std::string answer;
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        pollfd waiter = {fd, POLLIN, 0};
        if (poll(&waiter, 1, 1000) == 1) {
            char buffer[4096];
            const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            if (got > 0) {
                answer.assign(buffer, static_cast<size_t>(got));
            }
        }
        // A final answer before the body (a refusal) ends the call; otherwise the body goes.
        if (answer.rfind("HTTP/1.1 100 ", 0) == 0 || answer.empty()) {
            (void)send(fd, body.data(), body.size(), MSG_NOSIGNAL);
        }
        answer += ReadUntilClosed(fd);
    }
    close(fd);
    // The interim "100 Continue" may come before the body went or after (a second is long on a
    // loaded machine).
    while (answer.rfind("HTTP/1.1 100 ", 0) == 0 && answer.find("\r\n\r\n") != std::string::npos) {
        answer.erase(0, answer.find("\r\n\r\n") + 4);
    }
    if (answer.rfind("HTTP/1.1 503 ", 0) == 0) {
        return CallEnd::Busy;
    }
    if (answer.rfind("HTTP/1.1 200 ", 0) == 0 && answer.find("<string>pong</string>") != std::string::npos) {
        return CallEnd::Answered;
    }
    return CallEnd::Unanswered;
}

}  // namespace

// The endpoint under forty callers of one address, with idle and trickling connections of the
// same address beside them. Calls sent with "Expect: 100-continue" waited in the queue with only
// their header block sent, and the 33rd connection of the address shed one of them as if it
// trickled: the caller got an empty reply. Every whole call is answered; a connection the
// server cannot take is told 503 (busy) and answered when it comes again. Half the callers send
// raw calls that wait for "100 Continue", half go through the monitor's HTTP transport.
TEST_F(CVServiceServerTest, FortyCallersOfOneAddressBesideSlowConnectionsHaveEveryWholeCallAnswered)
{
    const std::string ping = PlainCall("Ping")->GetText().GetString();
    const int kCallers = 40;
    const int kCallsEach = 10;

    // Connections that send nothing, and ones that trickle a request they never finish.
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(ConnectTo(m_Port));
    }
    std::atomic<bool> done{false};
    std::thread trickler([&] {
        std::vector<int> fds;
        for (int i = 0; i < 8; ++i) {
            fds.push_back(ConnectTo(m_Port));
        }
        while (!done.load()) {
            for (int fd : fds) {
                (void)send(fd, "P", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (int fd : fds) {
            close(fd);
        }
    });

    std::atomic<int> answered{0};
    std::atomic<int> answeredAfterBusy{0};
    std::atomic<int> busy{0};
    std::atomic<int> unanswered{0};
    std::atomic<int> transportAnswered{0};
    std::atomic<int> transportFailed{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers / 2; ++c) {
        callers.emplace_back([&] {
            VXRHTTPTransport transport("127.0.0.1", m_Port, "/xmlrpc");
            for (int i = 0; i < kCallsEach; ++i) {
                VXRMethodResponse response;
                try {
                    transport.Perform(PlainCall("Ping").get(), &response, 60);
                    ++transportAnswered;
                } catch (const CVException& e) {
                    ++transportFailed;
                    ADD_FAILURE() << e.errorDetails.GetString()
                                  << (e.nestedException != nullptr ? e.nestedException->errorDetails.GetString() : "");
                }
            }
        });
    }
    for (int c = 0; c < kCallers / 2; ++c) {
        callers.emplace_back([&] {
            for (int i = 0; i < kCallsEach; ++i) {
                int pause = 10;
                bool wasBusy = false;
                for (int attempt = 0; attempt < 30; ++attempt) {
                    const CallEnd end = CallExpectingContinue(m_Port, ping);
                    if (end == CallEnd::Busy) {
                        ++busy;
                        wasBusy = true;
                        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                        pause = std::min(pause * 2, 500);
                        continue;
                    }
                    ++(end == CallEnd::Answered ? answered : unanswered);
                    if (end == CallEnd::Answered && wasBusy) {
                        ++answeredAfterBusy;
                    }
                    break;
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    done = true;
    trickler.join();
    for (int fd : idle) {
        close(fd);
    }
    std::printf("probe: %d callers of one address, %d calls each, beside 8 idle and 8 trickling connections: "
                "raw calls with Expect %d answered (%d of them after 503 busy), %d answers 503 busy, %d unanswered; "
                "calls through the transport %d answered, %d failed\n",
                kCallers, kCallsEach, answered.load(), answeredAfterBusy.load(), busy.load(), unanswered.load(),
                transportAnswered.load(), transportFailed.load());
    EXPECT_EQ(0, unanswered.load());
    EXPECT_EQ(kCallers / 2 * kCallsEach, answered.load());
    EXPECT_EQ(kCallers / 2 * kCallsEach, transportAnswered.load());
}

// ---------------------------------------------------------------------------------------------
// Over both transports

class CVServiceTransportsTest : public CVServiceServerTest {
protected:
    void SetUp() override
    {
        CVServiceServerTest::SetUp();
        m_Fake = std::make_unique<GatewayFake>(std::string("[") + GatewayFake::kGatewayRoute +
                                               R"(, {"path": "/options.txt", "body": "<options/>"}])");
        VelmorTrustedRoots::SetTestAuthority(m_Fake->AuthorityPEM().c_str());
        SetServiceHost(ServiceHostOnlineCheck, m_Fake->HostPort().c_str());
        SetServiceHost(ServiceHostGateway, m_Fake->HostPort().c_str());
        ServerSideSettings::Instance().ResetForTesting();

        m_Monitor = std::make_unique<CVGatewayConnection>();
        m_Monitor->SetLoginTicket("MONITOR-TICKET");
        m_Monitor->Connect();
        ASSERT_TRUE(m_Monitor->IsConnected());
        m_ServiceConnection = std::make_unique<CVGatewayConnection>();
        m_ServiceConnection->SetLoginTicket("SERVICE-TICKET");
        m_ServiceConnection->Connect();
        ASSERT_TRUE(m_ServiceConnection->IsConnected());
        m_RelaySide = std::make_unique<RelaySide>(m_Server.get(), &m_Host.dispatcher);
        ASSERT_TRUE(m_ServiceConnection->RegisterProtocolHandler(GatewayProtocolXMLRPC, m_RelaySide.get()));

        std::vector<std::string> tokens = m_Fake->PollTokens();
        ASSERT_EQ(2u, tokens.size());
        std::string hex = m_Fake->PartyAddress(tokens[1]);
        ASSERT_EQ(32u, hex.size());
        CVGatewayAddress serviceAddress;
        Base16Decode(hex.c_str(), serviceAddress.bytes);

        m_Transports.emplace_back("HTTP", new VXRHTTPTransport("127.0.0.1", m_Port, "/xmlrpc"));
        m_Transports.emplace_back("relay", new VXRGatewayTransport(m_Monitor.get(), serviceAddress));
        for (auto& named : m_Transports) {
            SayHello(*named.second);
        }
    }
    void TearDown() override
    {
        m_Transports.clear();
        if (m_ServiceConnection) {
            m_ServiceConnection->UnregisterProtocolHandler(GatewayProtocolXMLRPC, m_RelaySide.get());
        }
        m_ServiceConnection.reset();
        m_Monitor.reset();
        ServerSideSettings::Instance().ResetForTesting();
        SetServiceHost(ServiceHostGateway, "127.0.0.1:9");
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
        CVServiceServerTest::TearDown();
    }

    std::unique_ptr<GatewayFake> m_Fake;
    std::unique_ptr<CVGatewayConnection> m_Monitor;
    std::unique_ptr<CVGatewayConnection> m_ServiceConnection;
    std::unique_ptr<RelaySide> m_RelaySide;
    std::vector<std::pair<std::string, std::unique_ptr<VXRTransport>>> m_Transports;
};

TEST_F(CVServiceTransportsTest, NestedExceptionArrivesWhole)
{
    // Line breaks and tabs in texts arrive as spaces (a CR LF pair as one); everything else as
    // thrown.
    const std::string expected =
        "147|xMissingRestoreFile|Restore failed.|0|1765670402|0||||||"
        " mgr.cpp:40: task.cpp:50:Run table.cpp:60:\n"
        "77|xFileReadFailed|Read of /a/b failed.|-2|1765670401|0||||||"
        " disk.cpp:30:\n"
        "9|xHTTPBadResult|Slow down please or else|17|1765670400|503|HTTP/1.1 503 Slow Down Retry-After: 1 |"
        "<Error>  <Code>SlowDown</Code> </Error>|SlowDown|Reduce your \"request\" rate & retry|2026-12-14T01:02:03Z|"
        " s3.cpp:10:Get request.cpp:20:\n";
    for (auto& [name, transport] : m_Transports) {
        SCOPED_TRACE(name);
        VXRMethodResponse response;
        try {
            transport->Perform(TestCall("test.Fail").get(), &response, 30);
            ADD_FAILURE() << "no exception arrived";
        } catch (const VXRException& e) {
            EXPECT_EQ(expected, Describe(e));
        }
        // The service's own object answers too.
        VXRMethodResponse pong;
        transport->Perform(PlainCall("Ping").get(), &pong, 30);
        EXPECT_STREQ("pong", pong.GetStringParam("return"));
    }
}

TEST_F(CVServiceTransportsTest, ListingWithAControlCharacterAndLatin1NamesArrivesIntact)
{
    for (auto& [name, transport] : m_Transports) {
        SCOPED_TRACE(name);
        VXRMethodResponse response;
        transport->Perform(TestCall("test.List").get(), &response, 30);
        DirectoryList received;
        response.GetObjectParam("return", &received);
        std::vector<std::string> paths;
        for (DirectoryEntry* entry = received.GetFirst(); entry != nullptr; entry = received.NextItem(entry)) {
            paths.push_back(entry->GetPath());
        }
        EXPECT_EQ((std::vector<std::string>{"/docs/ctl\x01name", "/docs/caf\xe9-menu.txt", "/docs/plain & <sure>"}),
                  paths);
    }
}
