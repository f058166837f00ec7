// The service's local HTTP endpoint; the rules of a request are listed in CVServiceServer.h.
#include "CVServiceServer.h"

#include <arpa/inet.h>

#include <cstring>

#include "CVServiceCaller.h"
#include "CVServiceHost.h"
#include "VXRDispatcher.h"
#include "VelmorDebug.h"

namespace {

const char kRPCPath[] = "/xmlrpc";

}  // namespace

CVServiceServer::CVServiceServer()
{
    SetLoggingEnabled(false);
}

CVServiceServer::~CVServiceServer()
{
    if (!IsShutdownRequested()) {
        Shutdown();
    }
    WaitForWorkersToLeave();
}

DAVClient* CVServiceServer::CreateClient()
{
    return new CVServiceClient(this);
}

CVServiceServer::CallTurn::CallTurn(CVServiceServer* server) : m_Server(server)
{
    ++m_Server->m_CallsWaiting;
    m_Server->m_CallLock.Lock();
    --m_Server->m_CallsWaiting;
}

CVServiceServer::CallTurn::~CallTurn()
{
    m_Server->m_CallLock.Unlock();
}

CVServiceClient::CVServiceClient(CVServiceServer* server) : m_ServiceServer(server) {}

bool CVServiceClient::ShouldWaitForBody()
{
    return false;
}

void CVServiceClient::OnGet()
{
    DAVClient::OnGet();
}

CStr CVServiceClient::SenderText() const
{
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &GetPeerAddress().sin_addr, address, sizeof(address));
    CStr sender;
    sender.Format("http:%s", address);
    return sender;
}

bool CVServiceClient::ReadRequestPiece(char* buffer, int& length, int maxLength, void* context)
{
    auto* client = static_cast<CVServiceClient*>(context);
    int got = 0;
    if (!client->GetSocketData(buffer, &got, maxLength, kSocketTimeoutSeconds)) {
        length = 0;
        return false;
    }
    client->m_CallBytesRead += got;
    if (client->m_CallBytesRead > kMaxCallBytes) {
        CV_THROW_FORMAT(xInvalidHTTPRequest, "The call is larger than %d bytes.", kMaxCallBytes);
    }
    length = got;
    return true;
}

void CVServiceClient::OnPost()
{
    const char* contentType = GetHeader("Content-Type", nullptr);
    if (contentType == nullptr || strncmp(contentType, "text/xml", 8) != 0) {
        VELMOR_DEBUG_PRINT(3, "Incorrect Content-Type (%s) expecting text/xml.",
                           contentType != nullptr ? contentType : "");
    }
    if (strcmp(GetCurrentPath(), kRPCPath) != 0) {
        SendResponse(404, "text/plain", "Resource not found", -1, nullptr, -1, 0);
        return;
    }
    // A chunked body does not tell its length. (The request path stays readable while the body
    // is read: the connection keeps its own copy.)
    if (IsChunked() && GetHeader("X-Expected-Entity-Length", nullptr) == nullptr) {
        SendError(411, "Invalid transfer encoding");
        return;
    }

    CStr answer;
    try {
        CVServiceHost* host = m_ServiceServer->GetService();
        if (host == nullptr || host->GetDispatcher() == nullptr) {
            CV_THROW(xNotConfigured, "The service is not ready to serve calls.");
        }
        CVServiceCallerScope sender(SenderText());
        // The whole call is read before its turn: a client that sends its body slowly holds only
        // its own worker, never every other caller's turn.
        VXRMethodCall call;
        m_CallBytesRead = 0;
        VXRDispatcher::ReadRequest(&call, &CVServiceClient::ReadRequestPiece, this);
        CVServiceServer::CallTurn turn(m_ServiceServer);
        answer = host->GetDispatcher()->HandleRequest(m_ServiceServer, &call);
    } catch (CVException& e) {
        // The exception goes back as it was thrown: the caller rebuilds it with the service's
        // own trail.
        VXRMethodResponse fault;
        fault.SetFault(e);
        answer = fault.GetText();
    }
    SendResponse(200, "text/xml", answer, answer.Len(), nullptr, -1, 0);
}
