// ServiceBench: the service's real RPC object (CVServiceServer, the service's default object with
// its local HTTP endpoint) in the test process, reached through the process-wide transport of
// the monitor's proxies: over HTTP, or over the relay (the fake gateway, with a relay side that
// serves calls as the service's relay connection does). The bench greets the service with a
// hello first, as the monitor does. Also: a transport that answers chosen methods with canned
// answers, and one that records every call's text, for the parsing and wire-form tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CVGatewayConnection.h"
#include "CVServiceCaller.h"
#include "CVServiceHost.h"
#include "CVServiceServer.h"
#include "GatewayFake.h"
#include "RecordingManager.h"
#include "ServerSideSettings.h"
#include "VXRDispatcher.h"
#include "VXRTransport.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

namespace servicebench {

enum class Carrier { HTTP, Relay };

inline std::string CarrierName(const ::testing::TestParamInfo<Carrier>& info)
{
    return info.param == Carrier::HTTP ? "HTTP" : "Relay";
}

// Replaces the process-wide transport (deleting the old one); null leaves none.
inline void InstallTransport(VXRTransport* transport)
{
    ReplaceTransport(transport);
}

// The background service as its RPC object sees it: a dispatcher and one recording manager.
class TestHost : public CVServiceHost {
public:
    explicit TestHost(CVServiceProxy* proxy) : m_Proxy(proxy) {}
    ~TestHost() override { SetManager(nullptr); }

    VXRDispatcher* GetDispatcher() override { return &dispatcher; }
    ICVManager* CreateManager(CorvaneManagerEvents*) override { return new testsupport::RecordingManager(); }
    void SetManager(ICVManager* manager) override
    {
        m_Proxy->SetManager(manager);
        current.reset(static_cast<testsupport::RecordingManager*>(manager));
    }

    VXRDispatcher dispatcher;
    std::unique_ptr<testsupport::RecordingManager> current;

private:
    CVServiceProxy* m_Proxy;
};

// The service's side of the relay.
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

// Debug reports, one line each: "LEVEL-TYPE TEXT: CODE MESSAGE".
class Reports : public IDebugEventSink {
public:
    Reports() : m_Level(velmorDebugLevel) { m_Previous = SetDebugMonitorApp(this); }
    ~Reports()
    {
        SetDebugMonitorApp(m_Previous);
        velmorDebugLevel = m_Level;
    }
    void OnDebugPrint(const char*) override {}
    void OnException(ExceptionType type, const CVException& e, const char* text) override
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Lines.push_back(std::to_string(static_cast<int>(type)) + " " + text + ": " +
                          std::to_string(static_cast<int>(e.code)) + " " + e.errorDetails.GetString());
    }
    void OnClearException(int) override {}
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        return m_Lines;
    }

private:
    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
    IDebugEventSink* m_Previous;
    int m_Level;
};

// The service's RPC object on loopback, greeted over the chosen carrier.
class ServiceBench {
public:
    explicit ServiceBench(Carrier carrier) : host(&server)
    {
        server.SetService(&host);
        host.SetManager(new testsupport::RecordingManager());
        server.Listen("127.0.0.1", 0, nullptr);
        server.RunAcceptLoop(50);
        port = server.GetBoundPort(0);
        if (carrier == Carrier::HTTP) {
            InstallTransport(new VXRHTTPTransport("127.0.0.1", port, "/xmlrpc"));
        } else {
            StartRelay();
        }
    }
    ~ServiceBench()
    {
        InstallTransport(nullptr);
        if (m_ServiceConnection) {
            m_ServiceConnection->UnregisterProtocolHandler(GatewayProtocolXMLRPC, m_RelaySide.get());
            m_ServiceConnection.reset();
            m_Monitor.reset();
            ServerSideSettings::Instance().ResetForTesting();
            SetServiceHost(ServiceHostGateway, "127.0.0.1:9");
            SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
            VelmorTrustedRoots::SetTestAuthority(nullptr);
        }
        server.Shutdown();
        host.SetManager(nullptr);
    }

    // The monitor's hello; the service serves nothing else before it.
    void Hello()
    {
        VXRMethodCall call("Hello");
        call.StartParams();
        call.AddParam("name", CVServiceProxy::kProductName);
        call.AddParam("major", CVServiceProxy::kProtocolMajor);
        call.AddParam("minor", CVServiceProxy::kProtocolMinor);
        call.EndParams();
        VXRMethodResponse response;
        GetTransport()->Perform(&call, &response, 30);
    }

    // The object the service registered under `handle`, or null.
    template <class T> T* ObjectOf(int handle) { return dynamic_cast<T*>(host.dispatcher.GetCallableByHandle(handle)); }

    CVServiceServer server;
    TestHost host;
    int port = 0;

private:
    void StartRelay()
    {
        m_Fake = std::make_unique<corvane_test::GatewayFake>(std::string("[") +
                                                             corvane_test::GatewayFake::kGatewayRoute +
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
        m_RelaySide = std::make_unique<RelaySide>(&server, &host.dispatcher);
        ASSERT_TRUE(m_ServiceConnection->RegisterProtocolHandler(GatewayProtocolXMLRPC, m_RelaySide.get()));
        std::vector<std::string> tokens = m_Fake->PollTokens();
        ASSERT_EQ(2u, tokens.size());
        std::string hex = m_Fake->PartyAddress(tokens[1]);
        ASSERT_EQ(32u, hex.size());
        CVGatewayAddress serviceAddress;
        Base16Decode(hex.c_str(), serviceAddress.bytes);
        InitTransport(m_Monitor.get(), serviceAddress);
    }

    std::unique_ptr<corvane_test::GatewayFake> m_Fake;
    std::unique_ptr<CVGatewayConnection> m_Monitor;
    std::unique_ptr<CVGatewayConnection> m_ServiceConnection;
    std::unique_ptr<RelaySide> m_RelaySide;
};

// The text of a response with the given results (name, already-made value text).
inline std::string ResponseText(const std::vector<std::pair<std::string, std::string>>& rawParams)
{
    VXRMethodResponse response;
    response.StartParams();
    for (const auto& [name, value] : rawParams) {
        response.AddParamRaw(name.c_str(), value.c_str());
    }
    response.EndParams();
    return response.GetText().GetString();
}

// A response whose "return" is `text` as a string.
inline std::string ReturnText(const std::string& text)
{
    VXRMethodResponse response;
    response.StartParams();
    response.AddParam("return", text.c_str());
    response.EndParams();
    return response.GetText().GetString();
}

// Records every call's method and text; answers the methods given canned answers (in order,
// the last one again once the others are used up), fails the others with xServiceTransport
// when there is no inner transport, else hands them on.
class CannedTransport : public VXRTransport {
public:
    explicit CannedTransport(VXRTransport* inner = nullptr) : m_Inner(inner) {}
    void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) override
    {
        std::string method = call->GetMethodName().GetString();
        {
            std::lock_guard<std::mutex> scope(m_Lock);
            calls.push_back(method + " " + std::to_string(timeout));
            texts.push_back(call->GetText().GetString());
            auto found = answers.find(method);
            if (found != answers.end() && !found->second.empty()) {
                std::string answer = found->second.front();
                if (found->second.size() > 1) {
                    found->second.pop_front();
                }
                response->Deserialize(answer.c_str());
                return;
            }
        }
        if (!m_Inner) {
            CStr text;
            text.Format("Transport error during %s", method.c_str());
            throw CVException(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", nullptr, text);
        }
        m_Inner->Perform(call, response, timeout);
    }

    std::map<std::string, std::deque<std::string>> answers;
    std::vector<std::string> calls;
    std::vector<std::string> texts;

private:
    std::mutex m_Lock;
    std::unique_ptr<VXRTransport> m_Inner;
};

// Waits (bounded) until the condition holds; false when it never did.
inline bool WaitFor(const std::function<bool()>& condition)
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

}  // namespace servicebench
