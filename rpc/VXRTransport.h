// VXRTransport: how a method call of the RPC dialect reaches the other process and its answer
// comes back. VXRHTTPTransport posts the call's text to a path on a host and port over plain
// HTTP; VXRGatewayTransport sends it as a relay message to one party's relay address and waits
// for the reply. One process-wide transport, chosen at run time, carries every call of the
// monitor's proxies (InitTransport, GetTransport, DestroyTransport).
//
// Outcome of Perform, for both transports:
//   - a result: the response holds the answer's parameters;
//   - a fault: the service's own exception, rebuilt as a VXRException and thrown as it stands;
//   - the transport failed (no connection, a time-out, the relay lost, and over the relay an
//     unreadable reply): xServiceTransport "Transport error during <method>" with the failure
//     nested and the activity number transportErrorExceptionActivityID, so that the monitor
//     can clear the connection error it reported once a later call succeeds.
// Over HTTP an answer that is not a methodResponse throws the parser's xXMLParseFailed
// unwrapped, whatever the status: a service answers faults with any status, 500 included. The
// one exception is the server's "busy" (503 without a methodResponse: it took the connection
// but not the call): the call is sent again after pauses that double from 50 ms to 2 s, and once
// the time-out has passed that way it fails as a transport failure with xHTTPBadResult, result
// code 503, nested. A connection that closed before any answer came (a send or receive
// disconnect without a header: a kept-alive connection the busy server let go as the call went
// out, a refusal that closed before the call was written) is tried again the same way, twice at
// most: the server answers every call it has read whole. Nothing else is retried here;
// retrying is the proxies' policy. A transport stays usable after any failure.
//
// Time-outs are in seconds and mean what the carrier makes of them: over HTTP the limit for a
// stalled transfer (less than one byte a second for that long; connecting takes at most 10 s),
// over the relay a deadline that restarts while a long reply is still arriving.
//
// Threads: one transport serves concurrent Perform calls from any thread (the HTTP client gives
// each request its own connection; the relay connection serialises sends and matches replies by
// request identifier). GetTransport, InitTransport and DestroyTransport lock
// globalTransportMutex. The transport is counted: GetTransport hands out a share of it, so a
// call inside Perform keeps the transport it called through alive while the monitor switches to
// another service or drops the transport (the switched-away transport is deleted when its last
// call returns). Callers hold the share only for their call (`GetTransport()->Perform(...)`).
#pragma once

#include <memory>

#include "CStrMgr.h"
#include "CVGatewayMessage.h"
#include "VFastMutex.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VelmorHTTP.h"

class CVGatewayConnection;

class VXRTransport {
public:
    virtual ~VXRTransport() = default;
    // Sends the call (its parameter list ended), fills `response` with the answer and returns
    // when the answer is a result; throws as the file comment says.
    virtual void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) = 0;
};

class VXRHTTPTransport : public VXRTransport {
public:
    // Calls go to "host:port" and `path` ("/xmlrpc" for every transport the program makes), on
    // a client that keeps its connection alive and writes no trace of the exchange.
    VXRHTTPTransport(const char* host, int port, const char* path);

    void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) override;

    const CStr& GetAddress() const { return m_Address; }
    const CStr& GetPath() const { return m_Path; }

private:
    CStr m_Address;
    CStr m_Path;
    VelmorHTTP m_HTTP;
};

class VXRGatewayTransport : public VXRTransport {
public:
    // The connection is not owned and must outlive the transport. An all-zero address (no
    // party chosen; also the postmaster's) makes every call fail with xServiceTransport
    // "Remote service ID has not been set." before anything is sent.
    VXRGatewayTransport(CVGatewayConnection* connection, const CVGatewayAddress& remoteAddress);

    void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) override;

    CVGatewayConnection* GetConnection() const { return m_Connection; }
    const CVGatewayAddress& GetRemoteAddress() const { return m_RemoteAddress; }

private:
    CVGatewayConnection* m_Connection;
    CVGatewayAddress m_RemoteAddress;
};

// The process-wide transport (shared with the calls running through it, none at start) and
// where a new HTTP transport connects. globalTransportMutex guards all three.
extern std::shared_ptr<VXRTransport> globalTransport;
extern CStr transportAddress;
extern int transportPort;
extern VFastMutex globalTransportMutex;
// Stamped into every xServiceTransport failure; the monitor allocates it at start-up
// (CVException::AllocateExceptionActivityID).
extern int transportErrorExceptionActivityID;

// Stores where the HTTP transport connects. A transport that already exists stays in use: the
// new address takes effect after DestroyTransport, or when none has been made yet.
void InitTransport(const char* host, int port);
// Replaces the process-wide transport by a relay transport to `address`; the old one goes when
// no call uses it any more.
void InitTransport(CVGatewayConnection* connection, CVGatewayAddress address);
// A share of the process-wide transport, made as the HTTP transport to the stored address and
// "/xmlrpc" on first use. Without a transport and without an address: throws xServiceTransport
// "Internal error: service address is empty.".
std::shared_ptr<VXRTransport> GetTransport();
// Drops the process-wide transport (deleted once no call uses it) and forgets the address.
void DestroyTransport();
// Replaces the process-wide transport by one the caller made (null: none): the standalone
// monitor's carrier to the service in its own process, and tests and fuzz targets that put their
// own carrier under the proxies. Takes ownership.
void ReplaceTransport(VXRTransport* transport);
