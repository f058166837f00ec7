// The RPC transports over HTTP and over the relay, and the process-wide transport.
#include "VXRTransport.h"

#include <algorithm>
#include <cstring>

#include "AsyncThread.h"
#include "CVGatewayConnection.h"
#include "VXRException.h"

std::shared_ptr<VXRTransport> globalTransport;
CStr transportAddress;
int transportPort = 0;
VFastMutex globalTransportMutex;
int transportErrorExceptionActivityID = 0;

namespace {

const char kContentTypeHeader[] = "Content-Type: text/xml\r\n";

// The pauses between the tries of a call the server was too busy to take.
const unsigned int kBusyFirstPauseMs = 50;
const unsigned int kBusyLongestPauseMs = 2000;

// How often a call goes again after its connection closed before any answer.
const int kMaxUnansweredRetries = 2;

// Whether the connection closed before the server answered anything: a kept-alive connection
// that a busy server let go just as the call went out on it, or a refusal that closed before
// the client had written its call. The server answers every call it has read whole, short of
// being stopped (and a stopped server refuses the next try).
bool ClosedBeforeAnyAnswer(const CVException& failure, const VelmorHTTPResult& result)
{
    if (result.headers.NotEmpty()) {
        return false;
    }
    for (const CVException* e = &failure; e != nullptr; e = e->nestedException) {
        if (e->code == xSendDisconnected || e->code == xRecvDisconnected) {
            return true;
        }
    }
    return false;
}

// A server's own "busy" answer (503 before it read the call), not a fault sent with that status.
bool IsBusyAnswer(const VelmorHTTPResult& result)
{
    const char* body = result.body.GetString();
    return result.status == 503 && (body == nullptr || strstr(body, "<methodResponse") == nullptr);
}

// The failure of the carrier, nested in the transport failure the caller sees.
[[noreturn]] void ThrowTransportError(const VXRMethodCall* call, const CVException& cause)
{
    CStr message;
    message.Format("Transport error during %s", static_cast<const char*>(call->GetMethodName()));
    CVException failure(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", &cause, message);
    failure.exceptionActivityID = transportErrorExceptionActivityID;
    throw failure;
}

// A received fault becomes the service's exception; a result returns.
void ThrowIfFault(const VXRMethodResponse* response)
{
    if (response->IsFault()) {
        throw VXRException(response->GetFaultString());
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HTTP

VXRHTTPTransport::VXRHTTPTransport(const char* host, int port, const char* path) : m_Path(path)
{
    m_Address.Format("%s:%d", host, port);
    m_HTTP.SetKeepAlive(true);
    m_HTTP.allowVerbose = false;
    // A call is small and goes to this machine: its body follows its header block at once. A
    // header block that waits for the server's word sits in a busy server's queue as a request
    // not yet sent whole.
    m_HTTP.useExpectContinue = false;
}

void VXRHTTPTransport::Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout)
{
    VelmorHTTPResult result;
    const unsigned int started = ThreadTickCount();
    unsigned int pauseMs = kBusyFirstPauseMs;
    int unansweredRetries = 0;
    for (;;) {
        try {
            m_HTTP.PostString(result, false, m_Address, m_Path, kContentTypeHeader, call->GetText(),
                              static_cast<int>(timeout));
        } catch (CVException& e) {
            e.AddStackTrace(__FILE__, __LINE__, "");
            if (unansweredRetries >= kMaxUnansweredRetries || !ClosedBeforeAnyAnswer(e, result)) {
                ThrowTransportError(call, e);
            }
            // Sent again on a new connection, as a busy answer is.
            ++unansweredRetries;
            ThreadSleepMs(pauseMs);
            pauseMs = std::min(pauseMs * 2, kBusyLongestPauseMs);
            continue;
        }
        if (!IsBusyAnswer(result)) {
            break;
        }
        // Refused before the call was read: nothing of it ran, so it goes again after a pause
        // that doubles, for as long as the call's time-out.
        const unsigned int waitedMs = ThreadTickCount() - started;
        if (static_cast<uint64_t>(waitedMs) + pauseMs > static_cast<uint64_t>(timeout) * 1000u) {
            CVException busy(CVException::FormattedMessage(), xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult",
                             "The service was too busy to take the call for %u s (HTTP 503)", timeout);
            busy.resultCode = 503;
            ThrowTransportError(call, busy);
        }
        ThreadSleepMs(pauseMs);
        pauseMs = std::min(pauseMs * 2, kBusyLongestPauseMs);
    }
    // Whatever the status: a service answers a fault with an error status as well.
    response->Deserialize(result.body);
    ThrowIfFault(response);
}

// ---------------------------------------------------------------------------------------------
// Relay

VXRGatewayTransport::VXRGatewayTransport(CVGatewayConnection* connection, const CVGatewayAddress& remoteAddress)
    : m_Connection(connection), m_RemoteAddress(remoteAddress)
{
}

void VXRGatewayTransport::Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout)
{
    const CVGatewayAddress nobody{};
    if (m_RemoteAddress == nobody) {
        CV_THROW(xServiceTransport, "Remote service ID has not been set.");
    }
    try {
        CVGatewayMessage request =
            m_Connection->CreateMessage(m_RemoteAddress, GatewayProtocolXMLRPC, GatewayMessageRequest, call->GetText());
        CVGatewayMessage reply;
        m_Connection->SendMessage(&request, &reply, static_cast<int>(timeout));
        response->Deserialize(reply.contents);
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "");
        ThrowTransportError(call, e);
    }
    ThrowIfFault(response);
}

// ---------------------------------------------------------------------------------------------
// The process-wide transport

void InitTransport(const char* host, int port)
{
    VAutoMutex scope(&globalTransportMutex);
    transportAddress = host;
    transportPort = port;
}

void InitTransport(CVGatewayConnection* connection, CVGatewayAddress address)
{
    std::shared_ptr<VXRTransport> replacement = std::make_shared<VXRGatewayTransport>(connection, address);
    std::shared_ptr<VXRTransport> old;
    {
        VAutoMutex scope(&globalTransportMutex);
        old.swap(globalTransport);
        globalTransport = replacement;
    }
    // `old` is deleted here unless a call still runs through it; then its last call deletes it.
}

void ReplaceTransport(VXRTransport* transport)
{
    std::shared_ptr<VXRTransport> replacement(transport);
    std::shared_ptr<VXRTransport> old;
    VAutoMutex scope(&globalTransportMutex);
    old.swap(globalTransport);
    globalTransport = replacement;
}

std::shared_ptr<VXRTransport> GetTransport()
{
    VAutoMutex scope(&globalTransportMutex);
    if (!globalTransport) {
        if (transportAddress.IsEmpty()) {
            CV_THROW(xServiceTransport, "Internal error: service address is empty.");
        }
        globalTransport = std::make_shared<VXRHTTPTransport>(transportAddress, transportPort, "/xmlrpc");
    }
    return globalTransport;
}

void DestroyTransport()
{
    std::shared_ptr<VXRTransport> old;
    VAutoMutex scope(&globalTransportMutex);
    old.swap(globalTransport);
    transportAddress = "";
}
