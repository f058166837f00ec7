// A test's service manager reached as the monitor reaches a service: the service's real RPC
// object serves the manager on a loopback port, the process's transport points at it, the
// "Hello" is said, and the monitor's manager proxy calls through it. The manager stays the
// test's (not owned here). Stop (or the destructor) takes it all down before the manager goes.
#pragma once

#include <memory>

#include "CVManagerProxy.h"
#include "CVServiceHost.h"
#include "CVServiceProxy.h"
#include "CVServiceServer.h"
#include "ManagerMethodHandlers.h"
#include "ManagerTestSupport.h"
#include "VXRDispatcher.h"
#include "VXRTransport.h"

namespace selection_test {

// The host of the service's RPC object in the test: the test's manager, not owned.
class BorrowedManagerHost : public CVServiceHost {
public:
    explicit BorrowedManagerHost(CVServiceServer* server) : m_Server(server) {}
    VXRDispatcher* GetDispatcher() override { return &dispatcher; }
    ICVManager* CreateManager(CorvaneManagerEvents*) override { return nullptr; }
    void SetManager(ICVManager* manager) override { m_Server->SetManager(manager); }
    VXRDispatcher dispatcher;

private:
    CVServiceServer* m_Server;
};

class ManagerOverRpc {
public:
    // Ten days: more than the fake clock covers in any test's run.
    static constexpr unsigned int kFakeClockProofDeadlineMs = 10u * 24u * 3600u * 1000u;


    explicit ManagerOverRpc(ICVManager* manager)
    {
        ManagerMethodTable::Install();
        server = std::make_unique<CVServiceServer>();
        host = std::make_unique<BorrowedManagerHost>(server.get());
        server->SetService(host.get());
        host->SetManager(manager);
        // The manager tests' fake thread clock moves by every sleep of every thread, far faster
        // than real time, and the server times its clients with that clock: on a loaded machine
        // a worker held up for a moment inside a send "waits" minutes and cuts its answer off
        // for a slow reader ("transfer closed with 71 bytes remaining"). The deadline, and the
        // pace allowances counted in deadlines, are put out of the fake clock's reach; the
        // server's own tests hold those rules to the real deadline.
        server->SetRequestDeadlineForTesting(kFakeClockProofDeadlineMs);
        server->Listen("127.0.0.1", 0, nullptr);
        server->RunAcceptLoop(50);
        DestroyTransport();
        InitTransport("127.0.0.1", server->GetBoundPort(0));
        VXRMethodCall hello("Hello");
        hello.StartParams();
        hello.AddParam("name", CVServiceProxy::kProductName);
        hello.AddParam("major", CVServiceProxy::kProtocolMajor);
        hello.AddParam("minor", CVServiceProxy::kProtocolMinor);
        hello.EndParams();
        VXRMethodResponse response;
        GetTransport()->Perform(&hello, &response, 30);
        proxy.reset(CVManagerProxy::Create(&proxyEvents));
    }
    ~ManagerOverRpc() { Stop(); }
    ManagerOverRpc(const ManagerOverRpc&) = delete;
    ManagerOverRpc& operator=(const ManagerOverRpc&) = delete;

    void Stop()
    {
        proxy.reset();
        DestroyTransport();
        if (server) {
            server->Shutdown();
            host->SetManager(nullptr);
            server.reset();
            host.reset();
            SetManagerMethodTable(nullptr);
        }
    }

    managertest::RecordingEvents proxyEvents;
    std::unique_ptr<CVServiceServer> server;
    std::unique_ptr<BorrowedManagerHost> host;
    std::unique_ptr<CVManagerProxy> proxy;
};

}  // namespace selection_test
