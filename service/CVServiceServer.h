// CVServiceServer and CVServiceClient: the service's local HTTP endpoint, the server side of the
// HTTP transport (VXRTransport.h). RPC calls arrive as POST "/xmlrpc" with a text/xml body and
// are answered with the response text, a failure as a fault, always with status 200.
//
// The server is also the service's RPC object (CVServiceProxy): a call that names no object
// handle goes to it, the others to the objects registered in its host's dispatcher.
//
// It decides nothing about listening: the service opens it (Listen on "127.0.0.1" without TLS,
// RunAcceptLoop(50)) only when the endpoint is its active RPC object, and shuts it down; in this
// system the relay connection is always the active one, so the endpoint never listens there.
//
// Per request (CVServiceClient::OnPost):
//   - a missing Content-Type, or one that does not begin with "text/xml", is noted at debug
//     level 3 and the request is served all the same;
//   - any path but "/xmlrpc" is answered 404 "Resource not found" (text/plain);
//   - a chunked body without "X-Expected-Entity-Length" is answered 411 "Invalid transfer
//     encoding";
//   - the body is read while the call is parsed (each read waits up to 45 s, under the server's
//     minimum pace), then the call waits for its turn, is dispatched, and answered 200
//     text/xml. A call larger than kMaxCallBytes is answered with a fault.
// GET is answered 405; every other method as the connection base answers it. The sender of a
// call, against which the RPC object keeps its hello, is the peer's IP address: a monitor's
// calls come over several connections from changing ports.
//
// Threads: each connection is served by one worker of the server, and the workers take turns at
// the dispatcher: one call is dispatched at a time, as over the relay. A call's body is read
// before its turn, so a slow sender holds up no one else's call.
// The dispatcher and the objects it calls (this RPC object, the manager, the loggers and
// selection objects a monitor creates) are written to serve one call at a time.
#pragma once

#include <atomic>

#include "CVServiceProxy.h"
#include "DAVClient.h"
#include "DAVServer.h"

class CVServiceServer : public DAVServer, public CVServiceProxy {
public:
    // Request logging off.
    CVServiceServer();
    // Shuts the server down when its owner did not, and waits until no worker is inside a
    // connection any more: connections use the RPC object's members.
    ~CVServiceServer() override;

    // A new CVServiceClient of this server; the caller owns it.
    DAVClient* CreateClient() override;

    // A call's turn at the dispatcher, from construction (which waits for it) to destruction.
    class CallTurn {
    public:
        explicit CallTurn(CVServiceServer* server);
        ~CallTurn();
        CallTurn(const CallTurn&) = delete;
        CallTurn& operator=(const CallTurn&) = delete;

    private:
        CVServiceServer* m_Server;
    };

    // Connections waiting for their turn, for tests.
    int CallsWaitingForTesting() const { return m_CallsWaiting.load(); }

private:
    VFastMutex m_CallLock;
    std::atomic<int> m_CallsWaiting{0};
};

class CVServiceClient : public DAVClient {
public:
    // The server is not owned and outlives the connection.
    explicit CVServiceClient(CVServiceServer* server);

    void OnPost() override;
    // The base's answer: 405.
    void OnGet() override;
    // False: the body is read while the call is dispatched, not before.
    bool ShouldWaitForBody() override;

    // The sender of the calls of this connection (CVServiceCaller.h): "http:" and the peer's
    // dotted IPv4 address.
    CStr SenderText() const;

    // The largest call read: every connection reads its call before its turn, so what they hold
    // at once is bounded by this per connection (the server caps the connections).
    static const int kMaxCallBytes = 8 * 1024 * 1024;

private:
    static bool ReadRequestPiece(char* buffer, int& length, int maxLength, void* context);

    int64_t m_CallBytesRead = 0;

    CVServiceServer* m_ServiceServer;
};
