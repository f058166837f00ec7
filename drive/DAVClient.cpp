// One connection of the local HTTP and WebDAV server: request parsing, body framing and readers,
// response writers and the fixed WebDAV answers. The request cycle is drawn in DAVClient.h.
#include "DAVClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include <openssl/err.h>

#include "AsyncThread.h"
#include "CVException.h"
#include "DAVServer.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace {

std::atomic<int64_t> g_LockCounter{0};

// The fixed part of every lock token: 8-4-4-4 hexadecimal groups and the first four digits of
// the last group; the counter fills the last eight.
const char kLockTokenFixedPart[] = "c0a7e5d2-4b1f-4e8a-9d36-7f21";
const char kLockOwnerPlaceholder[] = "http://127.0.0.1/davlockowner";

// The end of the header block in `data`: the offset just after the first blank line ("\n\n" or
// "\n\r\n"), or -1 when it has not arrived.
int FindHeaderBlockEnd(const char* data, int length)
{
    for (int i = 0; i + 1 < length; i++) {
        if (data[i] != '\n') {
            continue;
        }
        if (data[i + 1] == '\n') {
            return i + 2;
        }
        if (i + 2 < length && data[i + 1] == '\r' && data[i + 2] == '\n') {
            return i + 3;
        }
    }
    return -1;
}

// Percent-decodes in place: "%" and two characters become one byte (a character that is not a
// hexadecimal digit counts as 0); a "%" with fewer than two characters after it ends the text.
// Returns the decoded length; the text may hold zero bytes afterwards.
int DecodePathInPlace(char* text)
{
    char* out = text;
    for (const char* p = text; *p; ++p) {
        if (*p == '%') {
            if (p[1] == 0 || p[2] == 0) {
                break;
            }
            const int high = HexDigitValue(p[1]);
            const int low = HexDigitValue(p[2]);
            *out++ = static_cast<char>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
            p += 2;
        } else {
            *out++ = *p;
        }
    }
    *out = 0;
    return static_cast<int>(out - text);
}

// Collapses every run of "/" to one, in place.
void CollapseSlashes(char* text)
{
    char* out = text;
    for (const char* p = text; *p; ++p) {
        if (*p == '/' && out > text && out[-1] == '/') {
            continue;
        }
        *out++ = *p;
    }
    *out = 0;
}

}  // namespace

const char* const requestMethodStrings[14] = {"UNKNOWN", "HEAD", "GET",  "PROPFIND", "PROPPATCH", "MKCOL",   "DELETE",
                                              "PUT",     "COPY", "MOVE", "LOCK",     "UNLOCK",    "OPTIONS", "POST"};

int MethodTypeFromString(const char* token)
{
    for (int code = 1; code < 14; code++) {
        if (strcmp(token, requestMethodStrings[code]) == 0) {
            return code;
        }
    }
    return kMethodUnknown;
}

const char* HTTPReasonPhrase(int status)
{
    // The phrases of RFC 2616 (section 6.1.1), spelled as there, and 207 of WebDAV.
    static const struct {
        int status;
        const char* reason;
    } kReasons[] = {
        {100, "Continue"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Time-out"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request-URI Too Large"},
        {415, "Unsupported Media Type"},
        {416, "Requested range not satisfiable"},
        {417, "Expectation Failed"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Time-out"},
        {505, "HTTP Version not supported"},
    };
    for (const auto& entry : kReasons) {
        if (entry.status == status) {
            return entry.reason;
        }
    }
    return "_";
}

// ---------------------------------------------------------------------------------------------
// InflateInfo

InflateInfo::InflateInfo() : incomingBufferLen(0), state(0), open(false)
{
    memset(&stream, 0, sizeof(stream));
}

InflateInfo::~InflateInfo()
{
    Clear();
}

void InflateInfo::Init()
{
    Clear();
    memset(&stream, 0, sizeof(stream));
    open = inflateInit(&stream) == Z_OK;
    incomingBufferLen = 0;
    state = 0;
}

void InflateInfo::Clear()
{
    if (open) {
        inflateEnd(&stream);
        open = false;
    }
}

// ---------------------------------------------------------------------------------------------
// Set-up and the connection loop

DAVClient::DAVClient()
    : m_LocalPort(0), m_Server(nullptr), m_RequestState(0), m_HasPath(false), m_HasQuery(false), m_HeadersParsed(false),
      m_HeaderLength(0), m_ScanFrom(0), m_ChunkRemaining(0), m_AcceptedMs(0), m_WaitingSinceMs(0),
      m_FirstRequest(true), m_RequestStartedMs(0), m_SendFailed(false), m_HoldToWholeRequests(false),
      m_BodyBufferedForHold(false), m_ExpectedBodyLength(0), m_BodyBytesReceived(0), m_Chunked(false), m_ChunkedStarted(false), m_ChunkedEnded(false),
      m_Deflated(false), m_Method(kMethodUnknown), m_BufferingOutput(false), m_HTTPVersion(10), m_KeepAlive(false),
      m_ResponseSent(false), m_RequestBuffer(nullptr), m_BufferLength(0), m_BufferCapacity(0), m_BytesReceived(0),
      m_BytesSent(0), m_InflationGain(0), m_Socket{-1, nullptr}, m_TlsSetupFailed(false),
      m_Closed(false), m_AnswerDespiteShed(false),
      m_Standing(kStandingWaiting), m_StandingSinceMs(0), m_StandingBytes(0), m_StandingFirst(true)
{
    memset(&m_PeerAddress, 0, sizeof(m_PeerAddress));
}

DAVClient::~DAVClient()
{
    CloseConnection();
}

void DAVClient::Init(DAVServer* server, _SocketInformation socket, const sockaddr_in* peer, SSL_CTX* ctx)
{
    m_Server = server;
    m_Socket = socket;
    m_AcceptedMs = ThreadTickCount();
    if (m_AcceptedMs == 0) {
        m_AcceptedMs = 1;
    }
    m_FirstRequest = true;
    m_StandingSinceMs.store(m_AcceptedMs);
    m_StandingBytes.store(0);
    m_Standing.store(kStandingWaiting);
    if (peer != nullptr) {
        m_PeerAddress = *peer;
    }
    m_RequestBuffer = nullptr;
    m_BufferLength = 0;
    m_BufferCapacity = 0;
    m_HeadersParsed = false;
    m_Closed = false;
    if (ctx != nullptr && m_Socket.socket >= 0) {
        m_Socket.ssl = SSL_new(ctx);
        // Without its TLS handle the connection must not be served in the clear.
        m_TlsSetupFailed = m_Socket.ssl == nullptr || SSL_set_fd(m_Socket.ssl, m_Socket.socket) != 1;
    }
    if (m_Socket.socket >= 0) {
        int on = 1;
        ioctl(m_Socket.socket, FIONBIO, &on);
        sockaddr_in local;
        socklen_t length = sizeof(local);
        if (getsockname(m_Socket.socket, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_family == AF_INET) {
            m_LocalPort = ntohs(local.sin_port);
        }
    }
}

bool DAVClient::IsLoggingEnabled() const
{
    return m_Server == nullptr || m_Server->IsLoggingEnabled();
}

void DAVClient::CloseConnection()
{
    if (m_Closed) {
        return;
    }
    m_Closed = true;
    if (m_Socket.socket >= 0 && IsLoggingEnabled()) {
        VELMOR_DEBUG_PRINT(4, "RIR: Closing client connection");
    }
    if (m_Socket.ssl != nullptr) {
        SSL_shutdown(m_Socket.ssl);
        SSL_free(m_Socket.ssl);
        m_Socket.ssl = nullptr;
    }
    {
        VAutoMutex lock(&m_PathMutex);
        if (m_Socket.socket >= 0) {
            shutdown(m_Socket.socket, SHUT_RDWR);
            close(m_Socket.socket);
            m_Socket.socket = -1;
        }
    }
    if (m_RequestBuffer != nullptr && m_RequestBuffer != m_InlineBuffer) {
        free(m_RequestBuffer);
    }
    m_RequestBuffer = nullptr;
    m_BufferLength = 0;
    m_BufferCapacity = 0;
    m_InflateInfo.Clear();
}

void DAVClient::ResetRequest()
{
    m_BufferLength = 0;
    m_RequestBuffer[0] = 0;
    m_HeadersParsed = false;
    m_Headers.clear();
    m_HeaderLength = 0;
    m_ScanFrom = 0;
    m_RequestState = 0;
    m_ChunkRemaining = 0;
    m_RequestStartedMs = 0;
    m_BodyPace = PaceWindow();
    m_SendPace = PaceWindow();
    m_Framing = RequestFraming();
    m_BodyBufferedForHold = false;
    m_ExpectedBodyLength = 0;
    m_BodyBytesReceived = 0;
    m_Chunked = false;
    m_ChunkedStarted = false;
    m_ChunkedEnded = false;
    m_Deflated = false;
    m_Method = kMethodUnknown;
    m_HasQuery = false;
    m_Query.Empty();
    m_KeepAlive = false;
    {
        VAutoMutex lock(&m_PathMutex);
        m_Path.Empty();
        m_HasPath = false;
    }
}

// Makes room for at least one more byte; false when the buffer may not grow any further.
bool DAVClient::EnsureBufferSpace()
{
    if (m_BufferLength < m_BufferCapacity - 1) {
        return true;
    }
    if (m_BufferCapacity >= MaxInputSize) {
        if (IsLoggingEnabled() && velmorDebugLevel >= 3) {
            CVException report(xInvalidHTTPRequest, __FILE__, __LINE__, "", "xInvalidHTTPRequest",
                               "Request too long: %d > %d", m_BufferLength, MaxInputSize);
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, report, "Request too long: %d > %d", m_BufferLength,
                                   MaxInputSize);
        }
        return false;
    }
    const int capacity = m_BufferCapacity < 49152 ? m_BufferCapacity + 16384 : m_BufferCapacity + m_BufferCapacity / 3;
    if (m_RequestBuffer == m_InlineBuffer) {
        char* heap = static_cast<char*>(malloc(capacity));
        if (heap == nullptr) {
            return false;
        }
        memcpy(heap, m_InlineBuffer, m_BufferLength + 1);
        m_RequestBuffer = heap;
    } else {
        char* grown = static_cast<char*>(realloc(m_RequestBuffer, capacity));
        if (grown == nullptr) {
            return false;
        }
        m_RequestBuffer = grown;
    }
    m_BufferCapacity = capacity;
    return true;
}

bool DAVClient::HasOutstayedItsWorker() const
{
    const unsigned int now = ThreadTickCount();
    // A worker gives every connection a first short look: a request (or handshake) that arrived
    // whole while the connection waited for a worker is served however long that wait was.
    if (now - m_WaitingSinceMs < kRequestWaitStepMs) {
        return false;
    }
    const unsigned int deadline =
        m_Server != nullptr ? m_Server->GetRequestDeadlineMs() : DAVServer::kRequestDeadlineMs;
    // Counted from the request's first byte (for the first request from the accept, queue time
    // included), whatever pace the bytes come at: a client that trickles one byte at a time
    // would never meet the idle time-out.
    const bool late = (m_FirstRequest && m_AcceptedMs != 0 && now - m_AcceptedMs >= deadline) ||
                      (m_RequestStartedMs != 0 && now - m_RequestStartedMs >= deadline);
    if (late) {
        if (IsLoggingEnabled()) {
            VELMOR_DEBUG_PRINT(3, "RIR: The request did not arrive within %u ms; closing", deadline);
        }
        return true;
    }
    if (m_Server != nullptr && now - m_WaitingSinceMs >= m_Server->GetBusyRequestLimitMs() &&
        m_Server->HasConnectionsWaitingForAWorker()) {
        if (IsLoggingEnabled()) {
            VELMOR_DEBUG_PRINT(3, "RIR: No whole request within %u ms while others wait; closing",
                               m_Server->GetBusyRequestLimitMs());
        }
        return true;
    }
    return false;
}

bool DAVClient::WaitForRequestBytes() const
{
    if (m_Socket.socket < 0 || (m_Socket.ssl != nullptr && SSL_pending(m_Socket.ssl) > 0)) {
        return true;
    }
    pollfd waiter = {m_Socket.socket, POLLIN, 0};
    const int ready = poll(&waiter, 1, static_cast<int>(kRequestWaitStepMs));
    return ready != 0;
}

bool DAVClient::HasRequestBytesNow() const
{
    if (m_Socket.socket < 0 || (m_Socket.ssl != nullptr && SSL_pending(m_Socket.ssl) > 0)) {
        return true;
    }
    pollfd waiter = {m_Socket.socket, POLLIN, 0};
    return poll(&waiter, 1, 0) != 0;
}

bool DAVClient::ReadMoreRequestData()
{
    if (!EnsureBufferSpace()) {
        return false;
    }
    const unsigned int started = ThreadTickCount();
    for (;;) {
        // Closed like a silent peer: the client sent no request that could be answered.
        if (HasOutstayedItsWorker()) {
            return false;
        }
        int count = -1;
        // Shed: only what the client sent before is still read; nothing more is waited for.
        if (IsShed() && !m_AnswerDespiteShed && !HasRequestBytesNow()) {
            if (IsLoggingEnabled()) {
                VELMOR_DEBUG_PRINT(4, "RIR: Closing a connection shed for a new one");
            }
            return false;
        }
        // Short waits, so that a worker others wait for is given up promptly.
        if (WaitForRequestBytes()) {
            try {
                count = DoRecv(m_RequestBuffer + m_BufferLength, m_BufferCapacity - m_BufferLength - 1, 1, false);
            } catch (CVException&) {
                count = 0;
            }
        }
        if (count > 0) {
            if (m_RequestStartedMs == 0) {
                m_RequestStartedMs = ThreadTickCount();
                if (m_RequestStartedMs == 0) {
                    m_RequestStartedMs = 1;
                }
            }
            m_BufferLength += count;
            m_RequestBuffer[m_BufferLength] = 0;
            m_StandingBytes.store(m_BufferLength);
            return true;
        }
        const bool shuttingDown = m_Server != nullptr && m_Server->IsShutdownRequested();
        if (count == 0 || shuttingDown || ThreadTickCount() - started >= kIdleCloseMs) {
            if (IsLoggingEnabled()) {
                VELMOR_DEBUG_PRINT(4, "RIR: Client closed connection");
            }
            return false;
        }
    }
}

void DAVClient::RecvIncomingRequest()
{
    try {
        m_RequestBuffer = m_InlineBuffer;
        m_BufferCapacity = kInlineBufferSize;
        m_BufferLength = 0;
        m_InlineBuffer[0] = 0;
        m_WaitingSinceMs = ThreadTickCount();
        // A connection shed as its worker took it still has what it sent before read (below).
        if (m_TlsSetupFailed || (m_Socket.ssl != nullptr && !DoSSLAccept())) {
            CloseConnection();
            return;
        }
        for (;;) {
            ResetRequest();
            m_WaitingSinceMs = ThreadTickCount();
            // Waiting again: from here until the request is whole the server may shed it. The
            // first request has waited since the accept, its time in the queue included.
            m_StandingSinceMs.store(m_FirstRequest ? m_AcceptedMs : m_WaitingSinceMs);
            m_StandingBytes.store(0);
            m_StandingFirst.store(m_FirstRequest);
            int serving = kStandingServing;
            if (!m_Standing.compare_exchange_strong(serving, kStandingWaiting) && serving == kStandingShed) {
                CloseConnection();
                return;
            }
            while (m_RequestState != 2) {
                if (m_RequestState == 1 && m_BufferLength - m_HeaderLength >= m_ExpectedBodyLength) {
                    m_RequestState = 2;
                    if (!m_BodyBufferedForHold) {
                        m_BodyBytesReceived = m_ExpectedBodyLength;
                    }
                    break;
                }
                if (!ReadMoreRequestData()) {
                    CloseConnection();
                    return;
                }
                if (m_RequestState != 0) {
                    continue;
                }
                const int end = FindHeaderBlockEnd(m_RequestBuffer + m_ScanFrom, m_BufferLength - m_ScanFrom);
                if (end < 0) {
                    m_ScanFrom = m_BufferLength > 2 ? m_BufferLength - 2 : 0;
                    continue;
                }
                m_HeaderLength = m_ScanFrom + end;
                // Read before the parse cuts the block up, and by the rules the server's look
                // at a queued request uses.
                m_Framing = ReadRequestFraming(m_RequestBuffer, m_HeaderLength);
                if (!m_Framing.valid) {
                    if (IsLoggingEnabled()) {
                        VELMOR_DEBUG_PRINT(3, "RIR: Bad request framing: %s", m_Framing.error);
                    }
                    m_Method = kMethodUnknown;
                    SendError(400, m_Framing.error);
                    CloseConnection();
                    return;
                }
                try {
                    ParseHeaders();
                } catch (CVException& e) {
                    if (IsLoggingEnabled()) {
                        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "RIR: Failed to parse headers");
                    }
                    CStr message;
                    message.Format("%s: %s", "Invalid Request", e.errorDetails.GetString());
                    SendError(500, message);
                    CloseConnection();
                    return;
                }
                // A client that waits to be told to go on has sent all it can: from here it is
                // served, and a body that follows the "100 Continue" is never cut off by a shed.
                if (m_Framing.expectContinue) {
                    TakeForServing();
                }
                if (!DecideBodyFraming()) {
                    CloseConnection();
                    return;
                }
            }

            // Whole: from here on the server may no longer shed it.
            TakeForServing();
            m_FirstRequest = false;
            const char* connection = GetHeader("Connection", nullptr);
            if (m_HTTPVersion == 10) {
                m_KeepAlive = connection != nullptr && (strstr(connection, "keep-alive") != nullptr ||
                                                        strstr(connection, "Keep-Alive") != nullptr);
            } else {
                m_KeepAlive = connection == nullptr || strstr(connection, "close") == nullptr;
            }
            // Shed while its last bytes were on their way: answered, then closed.
            if (m_AnswerDespiteShed) {
                m_KeepAlive = false;
            }

            m_ResponseSent = false;
            if (m_Server != nullptr) {
                m_Server->IncrementRequestCount();
                m_Server->IncrementActiveClients();
            }
            bool consumed = false;
            try {
                consumed = ProcessRequest();
            } catch (...) {
                if (m_Server != nullptr) {
                    m_Server->DecrementActiveClients();
                }
                m_InflateInfo.Clear();
                throw;
            }
            if (m_Server != nullptr) {
                m_Server->DecrementActiveClients();
            }
            m_InflateInfo.Clear();
            if (!consumed || !m_KeepAlive || m_SendFailed) {
                break;
            }
            // Bytes of a following request that came with this one are not kept across
            // requests; rather than lose them, the connection closes and the client resends.
            if (BufferedBeyondRequest() > 0) {
                if (IsLoggingEnabled()) {
                    VELMOR_DEBUG_PRINT(4, "RIR: Closing: %d bytes of a pipelined request",
                                       (int)BufferedBeyondRequest());
                }
                break;
            }
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
    }
    CloseConnection();
}

void DAVClient::TakeForServing()
{
    int standing = kStandingWaiting;
    if (m_Standing.compare_exchange_strong(standing, kStandingServing) || standing == kStandingServing) {
        return;
    }
    // Shed, yet the request came whole: its caller waits for the answer, which it gets before
    // the connection closes. A shed connection counts no more against the caps.
    m_AnswerDespiteShed = true;
}

int64_t DAVClient::BufferedBeyondRequest() const
{
    if (m_Chunked) {
        // The chunked reader keeps only unread body bytes (and what follows) in the buffer.
        return m_ChunkedStarted ? m_BufferLength : m_BufferLength - m_HeaderLength;
    }
    return m_BufferLength - m_HeaderLength - m_BodyBytesReceived;
}

// ---------------------------------------------------------------------------------------------
// Parsing

void DAVClient::ParseHeaders()
{
    char* const text = m_RequestBuffer;
    const int length = m_HeaderLength;
    m_Headers.clear();
    m_HeadersParsed = false;

    // The header block is cut into pieces in place; the parse works on a copy of its bounds.
    char* const blockEnd = text + length;
    char* lineEnd = text;
    while (lineEnd < blockEnd && *lineEnd != '\r' && *lineEnd != '\n' && *lineEnd != 0) {
        lineEnd++;
    }
    if (lineEnd >= blockEnd || *lineEnd == 0) {
        CV_THROW(xInvalidHTTPRequest, "End of request not found");
    }
    // Where the header fields begin: past the request line's own line end only, so that an
    // empty header block is not mistaken for fields.
    char* fields = lineEnd;
    if (*fields == '\r') {
        fields++;
    }
    if (fields < blockEnd && *fields == '\n') {
        fields++;
    }
    *lineEnd = 0;

    char* space = strchr(text, ' ');
    if (space == nullptr) {
        CV_THROW(xInvalidHTTPRequest, "End of path not found");
    }
    *space = 0;
    char* target = space + 1;
    if (*target != '/') {
        CV_THROW_FORMAT(xInvalidHTTPRequest, "Path does not start with / (%s)", target);
    }
    char* versionSpace = strchr(target, ' ');
    if (versionSpace != nullptr) {
        *versionSpace = 0;
        m_HTTPVersion = strcasecmp(versionSpace + 1, "http/1.1") == 0 ? 11 : 10;
    } else {
        m_HTTPVersion = 10;
    }
    const int targetLength = static_cast<int>(strlen(target));
    if (targetLength > kMaxPathLength) {
        CV_THROW_FORMAT(xInvalidHTTPRequest, "Path too long (%d) %d max path length", targetLength, kMaxPathLength);
    }
    CollapseSlashes(target);
    char* question = strchr(target, '?');
    if (question != nullptr) {
        *question = 0;
        m_Query = question + 1;
        m_HasQuery = true;
    } else {
        m_Query.Empty();
        m_HasQuery = false;
    }
    const int decodedLength = DecodePathInPlace(target);
    // A decoded zero byte would silently shorten the path to another, existing name.
    if (static_cast<int>(strlen(target)) != decodedLength) {
        CV_THROW(xInvalidHTTPRequest, "Path contains a zero byte");
    }
    CStr path;
    if (IsValidUTF8(target)) {
        path = target;
    } else {
        path = LocalToUTF8(target);
        // The conversion stops at the first sequence the locale cannot read; a shortened path
        // would name another file.
        if (!IsValidUTF8(path) || UTF8ToLocal(path).Compare(target) != 0) {
            CV_THROW(xInvalidHTTPRequest, "Path is not valid UTF-8 and cannot be converted");
        }
        if (IsLoggingEnabled()) {
            VELMOR_DEBUG_PRINT(3, "ParseHeaders: Invalid UTF (converted): %s -> %s", target, path.GetString());
        }
    }
    {
        VAutoMutex lock(&m_PathMutex);
        m_Path = path;
        m_HasPath = true;
    }

    // Header fields up to the blank line.
    char* p = fields;
    for (;;) {
        if (p >= blockEnd || *p == 0) {
            break;
        }
        if (*p == '\n' || (*p == '\r' && p + 1 < blockEnd && p[1] == '\n')) {
            break;  // the blank line
        }
        char* name = p;
        while (p < blockEnd && *p != ':' && *p != '\r' && *p != '\n' && *p != 0) {
            p++;
        }
        if (p >= blockEnd || *p != ':') {
            CStr shown(name, 0);
            shown.TruncateAt(static_cast<unsigned>(p - name) < shown.Len() ? static_cast<unsigned>(p - name)
                                                                           : shown.Len());
            CV_THROW_FORMAT(xInvalidHTTPRequest, "Invalid HTTP header: %s", shown.GetString());
        }
        *p++ = 0;
        char* value = p;
        while (p < blockEnd && *p != '\r' && *p != '\n' && *p != 0) {
            p++;
        }
        if (p >= blockEnd || *p == 0) {
            CV_THROW_FORMAT(xInvalidHTTPRequest, "Invalid HTTP header value: %s: %s", name, value);
        }
        char* valueEnd = p;
        if (*p == '\r') {
            p++;
        }
        if (p < blockEnd && *p == '\n') {
            p++;
        }
        *valueEnd = 0;
        if (value[0] == ' ' && value[1] != 0) {
            value++;
        }
        if (*value != 0) {
            m_Headers.emplace_back(static_cast<int>(name - text), static_cast<int>(value - text));
        }
    }
    m_HeadersParsed = true;
    m_Method = MethodTypeFromString(text);
}

bool DAVClient::DecideBodyFraming()
{
    const bool handlerWaits = ShouldWaitForBody();
    m_Chunked = false;
    m_ChunkRemaining = 0;
    if (m_Framing.chunked) {
        if (m_HoldToWholeRequests && !handlerWaits) {
            // A chunked body is never whole before it is read: this worker cannot wait for it.
            SendError(503, "Server busy");
            return false;
        }
        if (!AllowedChunkedUploads || handlerWaits) {
            SendError(411, "Invalid transfer encoding");
            return false;
        }
        m_Chunked = true;
        m_ExpectedBodyLength = -1;
    } else {
        const int64_t declared = m_Framing.contentLength;
        if (declared < 0 || declared > kMaxContentLength) {
            SendError(500, "Invalid content length");
            return false;
        }
        m_ExpectedBodyLength = declared;
    }
    // Held to whole requests, a body the handler would read as it comes is read into the request
    // buffer first, under the limits of a request still arriving; one larger than the buffer
    // cannot be, and the client is told to come back.
    bool waitForBody = handlerWaits;
    if (m_HoldToWholeRequests && !m_Chunked && m_ExpectedBodyLength > 0 && !handlerWaits) {
        if (m_ExpectedBodyLength > MaxInputSize - 1 - m_HeaderLength) {
            SendError(503, "Server busy");
            return false;
        }
        waitForBody = true;
        m_BodyBufferedForHold = true;
    }
    const char* contentEncoding = GetHeader("Content-Encoding", nullptr);
    if (contentEncoding != nullptr && strcasecmp(contentEncoding, "deflate") == 0) {
        m_Deflated = true;
        m_InflateInfo.Init();
    }
    m_BodyBytesReceived = 0;
    if (m_Framing.expectContinue) {
        if (!Check100Continue()) {
            return false;
        }
        SendResponse(100, nullptr, nullptr, 0, nullptr, -1, 0);
    }
    const bool nothingToWaitFor = m_Chunked || m_ExpectedBodyLength == 0 || !waitForBody;
    m_RequestState = nothingToWaitFor ? 2 : 1;
    if (m_RequestState == 1 && m_BufferLength - m_HeaderLength >= m_ExpectedBodyLength) {
        m_RequestState = 2;
        if (!m_BodyBufferedForHold) {
            m_BodyBytesReceived = m_ExpectedBodyLength;
        }
    }
    return true;
}

namespace {

bool IsFieldBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The value of a field line without the white space around it.
void TrimFieldValue(const char*& begin, const char*& end)
{
    while (begin < end && IsFieldBlank(*begin)) {
        begin++;
    }
    while (end > begin && IsFieldBlank(end[-1])) {
        end--;
    }
}

}  // namespace

RequestFraming DAVClient::ReadRequestFraming(const char* block, int length)
{
    RequestFraming framing;
    auto refuse = [&framing](const char* error) {
        framing.valid = false;
        framing.error = error;
        return framing;
    };
    // A lone CR ends a line for some readers and not for others: a field hidden behind one would
    // frame the body differently for two of them.
    for (int i = 0; i < length; i++) {
        if (block[i] == 0) {
            return refuse("Zero byte in the request header");
        }
        if (block[i] == '\r' && (i + 1 >= length || block[i + 1] != '\n')) {
            return refuse("Bare CR in the request header");
        }
    }
    const char* const end = block + length;
    const char* line = static_cast<const char*>(memchr(block, '\n', static_cast<size_t>(length)));
    if (line == nullptr) {
        return framing;  // no line end at all: the parser refuses it
    }
    line++;
    bool haveLength = false;
    bool haveEncoding = false;
    while (line < end) {
        const char* lineEnd = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (lineEnd == nullptr) {
            lineEnd = end;
        }
        const char* contentEnd = lineEnd > line && lineEnd[-1] == '\r' ? lineEnd - 1 : lineEnd;
        if (contentEnd == line) {
            break;  // the blank line
        }
        const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(contentEnd - line)));
        if (colon == nullptr) {
            // The parser refuses the whole request for it, before any body is waited for.
            line = lineEnd + 1;
            continue;
        }
        for (const char* p = line; p < colon; p++) {
            if (IsFieldBlank(*p)) {
                return refuse("White space in a header field name");
            }
        }
        const size_t nameLength = static_cast<size_t>(colon - line);
        const char* value = colon + 1;
        const char* valueEnd = contentEnd;
        TrimFieldValue(value, valueEnd);
        const size_t valueLength = static_cast<size_t>(valueEnd - value);
        if (nameLength == 14 && strncasecmp(line, "Content-Length", 14) == 0) {
            const char* digits = value;
            const bool negative = digits < valueEnd && *digits == '-';
            if (negative) {
                digits++;
            }
            if (digits == valueEnd) {
                return refuse("Invalid Content-Length");
            }
            int64_t number = 0;
            for (const char* p = digits; p < valueEnd; p++) {
                if (*p < '0' || *p > '9') {
                    return refuse("Invalid Content-Length");
                }
                // Far beyond any length accepted: kept there rather than overflowing.
                number = number > INT64_MAX / 20 ? number : number * 10 + (*p - '0');
            }
            if (negative) {
                number = -number;
            }
            if (haveLength && number != framing.contentLength) {
                return refuse("Differing Content-Length values");
            }
            haveLength = true;
            framing.contentLength = number;
        } else if (nameLength == 17 && strncasecmp(line, "Transfer-Encoding", 17) == 0) {
            if (haveEncoding || valueLength != 7 || strncasecmp(value, "chunked", 7) != 0) {
                return refuse("Unsupported Transfer-Encoding");
            }
            haveEncoding = true;
            framing.chunked = true;
        } else if (nameLength == 6 && strncasecmp(line, "Expect", 6) == 0) {
            framing.expectContinue = valueLength == 12 && strncasecmp(value, "100-continue", 12) == 0;
        }
        line = lineEnd + 1;
    }
    if (haveLength && haveEncoding) {
        return refuse("Content-Length together with Transfer-Encoding");
    }
    return framing;
}

const char* DAVClient::GetHeader(const char* name, const char* fallback) const
{
    if (!m_HeadersParsed) {
        return fallback;
    }
    for (const auto& field : m_Headers) {
        if (strcasecmp(m_RequestBuffer + field.first, name) == 0) {
            return m_RequestBuffer + field.second;
        }
    }
    return fallback;
}

int DAVClient::GetQueryStringIntValue(const char* key, int fallback) const
{
    if (!m_HasQuery || m_Query.IsEmpty()) {
        return fallback;
    }
    const int at = m_Query.Find(key);
    if (at < 0) {
        return fallback;
    }
    return static_cast<int>(strtol(m_Query.GetString() + at + strlen(key), nullptr, 10));
}

int64_t DAVClient::GetQueryStringInt64Value(const char* key, int64_t fallback) const
{
    if (!m_HasQuery || m_Query.IsEmpty()) {
        return fallback;
    }
    const int at = m_Query.Find(key);
    if (at < 0) {
        return fallback;
    }
    return strtoll(m_Query.GetString() + at + strlen(key), nullptr, 10);
}

CStr DAVClient::GetQueryStringValue(const char* key) const
{
    CStr value;
    if (!m_HasQuery || m_Query.IsEmpty()) {
        return value;
    }
    const int at = m_Query.Find(key);
    if (at < 0) {
        return value;
    }
    CStr raw(m_Query.GetString() + at + strlen(key));
    const int amp = raw.Find('&');
    if (amp >= 0) {
        raw.TruncateAt(static_cast<unsigned>(amp));
    }
    return URLDecode(raw, true);
}

const char* DAVClient::GetCurrentPath() const
{
    return m_HasPath ? m_Path.GetString() : "";
}

CStr DAVClient::CopyCurrentPath() const
{
    VAutoMutex lock(&m_PathMutex);
    return m_HasPath ? m_Path : CStr("");
}

const char* DAVClient::GetWaitedBody(int* length) const
{
    if (m_Chunked || m_ChunkedStarted || m_RequestBuffer == nullptr || m_ExpectedBodyLength <= 0 ||
        m_BufferLength - m_HeaderLength < m_ExpectedBodyLength) {
        *length = 0;
        return nullptr;
    }
    *length = static_cast<int>(m_ExpectedBodyLength);
    return m_RequestBuffer + m_HeaderLength;
}

// ---------------------------------------------------------------------------------------------
// Body readers

bool DAVClient::GetStandardSocketData(char* buffer, int* got, int maxLength, int timeoutSeconds)
{
    *got = 0;
    // Only bytes of this body are handed out: what follows it in the buffer belongs to the next
    // request.
    int64_t buffered = m_BufferLength - m_HeaderLength - m_BodyBytesReceived;
    if (m_ExpectedBodyLength >= 0 && buffered > m_ExpectedBodyLength - m_BodyBytesReceived) {
        buffered = m_ExpectedBodyLength - m_BodyBytesReceived;
    }
    if (buffered > 0 && maxLength > 0) {
        const int count = buffered < maxLength ? static_cast<int>(buffered) : maxLength;
        memcpy(buffer, m_RequestBuffer + m_HeaderLength + m_BodyBytesReceived, count);
        m_BodyBytesReceived += count;
        *got = count;
        return true;
    }
    if (m_BodyBytesReceived == m_ExpectedBodyLength || maxLength <= 0) {
        return false;
    }
    int ask = maxLength;
    if (m_ExpectedBodyLength >= 0 && m_ExpectedBodyLength - m_BodyBytesReceived < ask) {
        ask = static_cast<int>(m_ExpectedBodyLength - m_BodyBytesReceived);
    }
    const int count = RecvBody(buffer, ask, timeoutSeconds);
    if (count <= 0) {
        if (m_ExpectedBodyLength >= 0) {
            // The peer closed before the declared end: a normal end of data here would let a
            // handler store a shortened body as if it were whole.
            CV_THROW_FORMAT(xRecvDisconnected, "Connection closed after %ld of %ld bytes of the request body",
                            static_cast<long>(m_BodyBytesReceived), static_cast<long>(m_ExpectedBodyLength));
        }
        return false;
    }
    m_BodyBytesReceived += count;
    *got = count;
    return true;
}

int64_t DAVClient::PaceLeftMs(PaceWindow& pace) const
{
    if (pace.limitMs == 0) {
        const int64_t deadline =
            m_Server != nullptr ? m_Server->GetRequestDeadlineMs() : DAVServer::kRequestDeadlineMs;
        pace.limitMs = DAVServer::kBodyGraceDeadlines * deadline;
        pace.graceMs = pace.limitMs - deadline;
    }
    const int64_t left = pace.limitMs - pace.waitedMs;
    return left > 0 ? left : 1;
}

bool DAVClient::PaceAfterWait(PaceWindow& pace, int64_t waitedMs, int64_t bytes) const
{
    PaceLeftMs(pace);
    pace.waitedMs += waitedMs;
    pace.bytes += bytes;
    if (pace.waitedMs < pace.limitMs) {
        return true;
    }
    const int64_t owed = (pace.waitedMs - pace.graceMs) * DAVServer::kMinBodyBytesPerSecond / 1000;
    if (pace.bytes < owed) {
        return false;
    }
    const int64_t deadline = m_Server != nullptr ? m_Server->GetRequestDeadlineMs() : DAVServer::kRequestDeadlineMs;
    pace.limitMs = deadline;
    pace.graceMs = 0;
    pace.waitedMs = 0;
    pace.bytes = 0;
    return true;
}

int DAVClient::RecvBody(char* buffer, int length, int timeoutSeconds)
{
    // Only the waits for the client count: a handler that takes its time between reads (a slow
    // store behind it) does not use up the client's allowance.
    int64_t silentMs = 0;
    const int64_t silenceLimitMs = static_cast<int64_t>(timeoutSeconds > 0 ? timeoutSeconds : 1) * 1000;
    for (;;) {
        const int64_t paceLeft = PaceLeftMs(m_BodyPace);
        const int64_t wait = paceLeft < silenceLimitMs - silentMs ? paceLeft : silenceLimitMs - silentMs;
        const int waitSeconds = static_cast<int>((wait + 999) / 1000);
        const unsigned int started = ThreadTickCount();
        const int count = DoRecv(buffer, length, waitSeconds, false);
        if (!PaceAfterWait(m_BodyPace, ThreadTickCount() - started, count > 0 ? count : 0)) {
            CV_THROW_FORMAT(xSocketTimeout, "The request body arrives too slowly (%ld bytes so far); closing",
                            static_cast<long>(m_BodyBytesReceived + (count > 0 ? count : 0)));
        }
        if (count >= 0) {
            return count;
        }
        silentMs += static_cast<int64_t>(waitSeconds) * 1000;
        if (silentMs >= silenceLimitMs) {
            CV_THROW_FORMAT(xSocketTimeout, "Connection timeout while waiting for data (%d)", timeoutSeconds);
        }
    }
}

void DAVClient::ReadChunkedMore(int timeoutSeconds)
{
    if (!EnsureBufferSpace()) {
        CV_THROW(xInvalidHTTPRequest, "Chunk header too long");
    }
    const int count = RecvBody(m_RequestBuffer + m_BufferLength, m_BufferCapacity - m_BufferLength - 1, timeoutSeconds);
    if (count <= 0) {
        // Only the zero-size chunk ends a chunked body; a close before it is a cut-off upload.
        CV_THROW(xRecvDisconnected, "Connection closed before the last chunk of the request body");
    }
    m_BufferLength += count;
    m_RequestBuffer[m_BufferLength] = 0;
}

bool DAVClient::GetChunkedSocketData(char* buffer, int* got, int maxLength, int timeoutSeconds)
{
    *got = 0;
    if (!m_ChunkedStarted) {
        // The body bytes move to the buffer start; the request line and the header fields are
        // gone from here on (the path and the query have their own copies).
        const int body = m_BufferLength - m_HeaderLength;
        memmove(m_RequestBuffer, m_RequestBuffer + m_HeaderLength, body);
        m_BufferLength = body;
        m_RequestBuffer[m_BufferLength] = 0;
        m_HeaderLength = 0;
        m_BodyBytesReceived = 0;
        m_HeadersParsed = false;
        m_Headers.clear();
        m_ChunkedStarted = true;
    }
    if (maxLength <= 0 || m_ChunkedEnded) {
        return false;
    }
    for (;;) {
        if (m_BufferLength > 0) {
            if (m_ChunkRemaining > 0) {
                int count = m_ChunkRemaining < m_BufferLength ? m_ChunkRemaining : m_BufferLength;
                if (count > maxLength) {
                    count = maxLength;
                }
                memcpy(buffer, m_RequestBuffer, count);
                memmove(m_RequestBuffer, m_RequestBuffer + count, m_BufferLength - count);
                m_BufferLength -= count;
                m_RequestBuffer[m_BufferLength] = 0;
                m_ChunkRemaining -= count;
                m_BodyBytesReceived += count;
                *got = count;
                return true;
            }
            // A chunk header: the CRLF that ends the previous chunk's data, the size line.
            int at = 0;
            if (m_BufferLength >= 2 && m_RequestBuffer[0] == '\r' && m_RequestBuffer[1] == '\n') {
                at = 2;
            }
            const char* line = m_RequestBuffer + at;
            const char* lineEnd = static_cast<const char*>(memchr(line, '\n', m_BufferLength - at));
            if (lineEnd != nullptr) {
                if (lineEnd == line || lineEnd[-1] != '\r') {
                    CV_THROW(xInvalidHTTPRequest, "Invalid chunk header");
                }
                // The size: hexadecimal digits, then optionally blanks and an extension after
                // ";". Anything else, a negative size or one beyond an int, is refused.
                const char* digits = line;
                const char* p = digits;
                long long size = 0;
                while (HexDigitValue(*p) >= 0) {
                    size = size * 16 + HexDigitValue(*p);
                    if (size > INT_MAX) {
                        CV_THROW(xInvalidHTTPRequest, "Invalid chunk size");
                    }
                    p++;
                }
                if (p == digits) {
                    CV_THROW(xInvalidHTTPRequest, "Invalid chunk size");
                }
                while (*p == ' ' || *p == '\t') {
                    p++;
                }
                if (p != lineEnd - 1 && *p != ';') {
                    CV_THROW(xInvalidHTTPRequest, "Invalid chunk size");
                }
                int headerBytes = static_cast<int>(lineEnd + 1 - m_RequestBuffer);
                if (size == 0) {
                    // The last chunk: one more CRLF; trailer fields are not supported.
                    if (m_BufferLength - headerBytes < 2) {
                        ReadChunkedMore(timeoutSeconds);
                        continue;
                    }
                    if (m_RequestBuffer[headerBytes] != '\r' || m_RequestBuffer[headerBytes + 1] != '\n') {
                        CV_THROW(xInvalidHTTPRequest, "Chunk trailers are not supported");
                    }
                    headerBytes += 2;
                }
                memmove(m_RequestBuffer, m_RequestBuffer + headerBytes, m_BufferLength - headerBytes);
                m_BufferLength -= headerBytes;
                m_RequestBuffer[m_BufferLength] = 0;
                if (size == 0) {
                    m_ChunkedEnded = true;
                    m_ExpectedBodyLength = m_BodyBytesReceived;
                    return false;
                }
                m_ChunkRemaining = static_cast<int>(size);
                continue;
            }
        }
        ReadChunkedMore(timeoutSeconds);
    }
}

bool DAVClient::GetUncompressedSocketData(char* buffer, int* got, int maxLength, int timeoutSeconds)
{
    *got = 0;
    InflateInfo& info = m_InflateInfo;
    if (info.state == 2 || maxLength <= 0) {
        return false;
    }
    if (!info.open) {
        CV_THROW(xInflateError, "Inflate returned error (-4): cannot start inflating the request body");
    }
    while (*got == 0) {
        if (info.state == 0 && info.incomingBufferLen < InflateInfo::INFLATE_BUFFER_LEN) {
            int read = 0;
            if (GetRawSocketData(info.incomingBuffer + info.incomingBufferLen, &read,
                                 InflateInfo::INFLATE_BUFFER_LEN - info.incomingBufferLen, timeoutSeconds)) {
                info.incomingBufferLen += read;
            } else {
                info.state = 1;
            }
        }
        info.stream.next_in = reinterpret_cast<Bytef*>(info.incomingBuffer);
        info.stream.avail_in = static_cast<uInt>(info.incomingBufferLen);
        info.stream.next_out = reinterpret_cast<Bytef*>(buffer);
        info.stream.avail_out = static_cast<uInt>(maxLength);
        const int result = inflate(&info.stream, Z_NO_FLUSH);
        const int consumed = info.incomingBufferLen - static_cast<int>(info.stream.avail_in);
        const int produced = maxLength - static_cast<int>(info.stream.avail_out);
        m_InflationGain += produced - consumed;
        if (m_Server != nullptr) {
            m_Server->IncrementByteCounter(DAVServer::kInflationGain, produced - consumed);
        }
        memmove(info.incomingBuffer, info.incomingBuffer + consumed, info.incomingBufferLen - consumed);
        info.incomingBufferLen -= consumed;
        *got = produced;
        if (result == Z_STREAM_END) {
            info.state = 2;
            break;
        }
        if (result == Z_BUF_ERROR) {
            if (info.state == 1 && produced == 0) {
                CV_THROW(xInsufficientData, "Incomplete incoming data stream");
            }
            continue;
        }
        if (result != Z_OK) {
            CV_THROW_FORMAT(xInflateError, "Inflate returned error (%d): %s", result,
                            info.stream.msg != nullptr ? info.stream.msg : "");
        }
        if (info.state == 1 && produced == 0 && consumed == 0) {
            CV_THROW(xInsufficientData, "Incomplete incoming data stream");
        }
    }
    return *got > 0;
}

bool DAVClient::GetRawSocketData(char* buffer, int* got, int maxLength, int timeoutSeconds)
{
    return m_Chunked ? GetChunkedSocketData(buffer, got, maxLength, timeoutSeconds)
                     : GetStandardSocketData(buffer, got, maxLength, timeoutSeconds);
}

bool DAVClient::GetSocketData(char* buffer, int* got, int maxLength, int timeoutSeconds)
{
    const unsigned int started = ThreadTickCount();
    const bool result = m_Deflated ? GetUncompressedSocketData(buffer, got, maxLength, timeoutSeconds)
                                   : GetRawSocketData(buffer, got, maxLength, timeoutSeconds);
    const unsigned int elapsed = ThreadTickCount() - started;
    if (elapsed > static_cast<unsigned int>(timeoutSeconds + 1) * 1000u && IsLoggingEnabled()) {
        VELMOR_DEBUG_PRINT(3, "GetSocketData took %u ms", elapsed);
    }
    return result;
}

bool DAVClient::GetSocketDataFullLength(char* buffer, int length)
{
    int filled = 0;
    while (filled < length) {
        int got = 0;
        if (!GetSocketData(buffer + filled, &got, length - filled, kSocketTimeoutSeconds)) {
            return false;
        }
        filled += got;
    }
    return true;
}

void DAVClient::ReadRemainingIncomingData()
{
    char scratch[16384];
    int got = 0;
    while (GetRawSocketData(scratch, &got, sizeof(scratch), kSocketTimeoutSeconds)) {
    }
}

bool GetSocketDataStub(char* buffer, int* got, int maxLength, void* client)
{
    return static_cast<DAVClient*>(client)->GetSocketData(buffer, got, maxLength, DAVClient::kSocketTimeoutSeconds);
}

// ---------------------------------------------------------------------------------------------
// Dispatch and the class's own handlers

bool DAVClient::ShouldWaitForBody()
{
    if (m_Method == kMethodPut) {
        return false;
    }
    if (m_Method == kMethodPost) {
        const char* type = GetHeader("Content-Type", "");
        if (strncmp(type, "multipart/form-data", 19) == 0) {
            return false;
        }
    }
    return true;
}

bool DAVClient::Check100Continue()
{
    return true;
}

bool DAVClient::ProcessRequest()
{
    try {
        switch (m_Method) {
        case kMethodHead:
            OnHead();
            break;
        case kMethodGet:
            OnGet();
            break;
        case kMethodPropFind:
            OnPropFind();
            break;
        case kMethodPropPatch:
            OnPropPatch();
            break;
        case kMethodMkCol:
            OnMkCol();
            break;
        case kMethodDelete:
            OnDelete();
            break;
        case kMethodPut:
            OnPut();
            break;
        case kMethodCopy:
            OnCopy();
            break;
        case kMethodMove:
            OnMove();
            break;
        case kMethodLock:
            OnLock();
            break;
        case kMethodUnlock:
            OnUnlock();
            break;
        case kMethodOptions:
            OnOptions();
            break;
        case kMethodPost:
            OnPost();
            break;
        default:
            SendError(405, "Unknown request method");
            break;
        }
    } catch (CVException& e) {
        if (e.code != xNotConfigured) {
            throw;
        }
        if (IsLoggingEnabled() && velmorDebugLevel >= 3) {
            CStr report = FormatExceptionDetailed(ExceptionWarning, &e, nullptr);
            VELMOR_DEBUG_PRINT(3, "Not configured in web client: %s", report.GetString());
        }
    }
    return ProcessRequestCleanup();
}

bool DAVClient::ProcessRequestCleanup()
{
    if (m_KeepAlive && m_Chunked && !m_ChunkedEnded) {
        ReadRemainingIncomingData();
    }
    if (m_Chunked && !m_ChunkedEnded) {
        return false;
    }
    return m_BodyBytesReceived >= m_ExpectedBodyLength;
}

void DAVClient::OnGet()
{
    SendError(405, nullptr);
}
void DAVClient::OnHead()
{
    SendError(405, nullptr);
}
void DAVClient::OnPut()
{
    SendError(405, nullptr);
}
void DAVClient::OnPost()
{
    SendError(405, nullptr);
}
void DAVClient::OnPropFind()
{
    SendError(405, nullptr);
}
void DAVClient::OnMkCol()
{
    SendError(405, nullptr);
}
void DAVClient::OnDelete()
{
    SendError(405, nullptr);
}
void DAVClient::OnCopy()
{
    SendError(405, nullptr);
}
void DAVClient::OnMove()
{
    SendError(405, nullptr);
}

void DAVClient::OnOptions()
{
    m_ResponseSent = true;
    m_BufferingOutput = true;
    m_PendingOutput.Buffer(400);
    SendResponseCode(200);
    SendStandardHeaders("text/html", 0, 0);
    SendHeader("MS-Author-Via", "DAV");
    SendHeader("DASL", "<DAV:sql>");
    SendHeader("DAV", "1, 2");
    SendHeader("Public", "OPTIONS, TRACE, GET, HEAD, DELETE, PUT, POST, COPY, MOVE, MKCOL, PROPFIND, PROPPATCH, LOCK, "
                         "UNLOCK, SEARCH");
    SendHeader("Allow",
               "OPTIONS, TRACE, GET, HEAD, DELETE, COPY, MOVE, PROPFIND, PROPPATCH, SEARCH, MKCOL, LOCK, UNLOCK");
    m_BufferingOutput = false;
    SendString("\r\n", 2);
}

void DAVClient::OnUnlock()
{
    SendResponse(204, nullptr, nullptr, -1, nullptr, -1, 0);
}

void DAVClient::OnPropPatch()
{
    SendResponse(200, nullptr, nullptr, -1, nullptr, -1, 0);
}

void DAVClient::OnLock()
{
    const int64_t counter = ++g_LockCounter;
    CStr token;
    token.Format("opaquelocktoken:%s%08d", kLockTokenFixedPart, static_cast<int>(counter % 100000000));

    CStr type("write");
    CStr scope("exclusive");
    CStr owner(kLockOwnerPlaceholder);
    bool ownerInHref = true;
    int bodyLength = 0;
    const char* body = GetWaitedBody(&bodyLength);
    if (body != nullptr && bodyLength > 0) {
        CStr text;
        text.CoreAddChars(body, static_cast<unsigned>(bodyLength));
        VXMLDoc document;
        if (document.ParseDocument(text, true)) {
            // The local name of the first child: the part after the namespace's ":".
            auto childName = [&document](const char* path, CStr& out) {
                VXMLElement* element = document.GetElementByPath(path);
                if (element == nullptr) {
                    return;
                }
                VXMLElement* child = element->children.GetFirst();
                if (child == nullptr) {
                    return;
                }
                const char* name = child->name.GetString();
                const char* colon = strchr(name, ':');
                out = colon != nullptr ? colon + 1 : name;
            };
            childName("DAV:lockinfo\\DAV:lockscope", scope);
            childName("DAV:lockinfo\\DAV:locktype", type);
            VXMLElement* href = document.GetElementByPath("DAV:lockinfo\\DAV:owner\\DAV:href");
            if (href != nullptr) {
                owner = href->GetData();
            } else {
                VXMLElement* ownerElement = document.GetElementByPath("DAV:lockinfo\\DAV:owner");
                if (ownerElement != nullptr) {
                    owner = ownerElement->GetData();
                    ownerInHref = false;
                }
            }
        }
    }

    // Values that came with the request are escaped: taken as they were, a "<" or "&" in an
    // owner text or a header would break the document the client parses.
    CStr answer("<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:prop xmlns:a=\"DAV:\">");
    answer += "<a:lockdiscovery><a:activelock><a:locktype><a:";
    answer += XMLEncode(type);
    answer += "/></a:locktype><a:lockscope><a:";
    answer += XMLEncode(scope);
    answer += "/></a:lockscope><a:depth>";
    answer += XMLEncode(GetHeader("Depth", "Infinity"));
    answer += "</a:depth><a:owner>";
    if (ownerInHref) {
        answer += "<a:href>";
    }
    answer += XMLEncode(owner);
    if (ownerInHref) {
        answer += "</a:href>";
    }
    answer += "</a:owner>";
    const char* timeout = GetHeader("Timeout", nullptr);
    if (timeout != nullptr) {
        answer += "<a:timeout>";
        answer += XMLEncode(timeout);
        answer += "</a:timeout>";
    }
    answer += "<a:locktoken><a:href>";
    answer += token;
    answer += "</a:href></a:locktoken></a:activelock></a:lockdiscovery></a:prop>";

    CStr extra;
    extra.Format("Lock-Token: <%s>\r\n", token.GetString());
    SendResponse(200, "text/xml; charset=\"utf-8\"", answer, -1, extra, -1, 0);
}

void DAVClient::CutSocket()
{
    VAutoMutex lock(&m_PathMutex);
    if (m_Socket.socket >= 0) {
        shutdown(m_Socket.socket, SHUT_RDWR);
    }
}

bool DAVClient::GetWaitingStanding(unsigned int* waitingSinceMs, int64_t* requestBytes) const
{
    if (m_Standing.load() != kStandingWaiting) {
        return false;
    }
    *waitingSinceMs = m_StandingSinceMs.load();
    *requestBytes = m_StandingBytes.load();
    return true;
}

bool DAVClient::Shed()
{
    int waiting = kStandingWaiting;
    // The socket is left alone: bytes the client sent before this moment may already make a
    // whole request that the worker has not read yet, and that request is still answered. The
    // worker sees the mark within one wait step and waits for nothing more.
    return m_Standing.compare_exchange_strong(waiting, kStandingShed);
}

bool DAVClient::HasWholeRequestUnread(int64_t* available) const
{
    *available = 0;
    int queued = 0;
    if (m_Socket.socket < 0 || ioctl(m_Socket.socket, FIONREAD, &queued) != 0) {
        return false;
    }
    *available = queued;
    if (queued <= 0) {
        return false;
    }
    if (m_Socket.ssl != nullptr) {
        // Before the handshake only its first record can be seen: a client hello that arrived
        // whole counts as a request that did.
        unsigned char record[5];
        if (recv(m_Socket.socket, record, sizeof(record), MSG_PEEK | MSG_DONTWAIT) != sizeof(record) ||
            record[0] != 0x16) {
            return false;
        }
        return queued >= static_cast<int>(sizeof(record)) + ((record[3] << 8) | record[4]);
    }
    // A look at the start of it: a request that does not fit is not known to be whole.
    char look[kInlineBufferSize + 1];
    const ssize_t seen = recv(m_Socket.socket, look, kInlineBufferSize, MSG_PEEK | MSG_DONTWAIT);
    if (seen <= 0) {
        return false;
    }
    look[seen] = 0;
    const int end = FindHeaderBlockEnd(look, static_cast<int>(seen));
    if (end < 0) {
        return false;
    }
    // Read as the parser will read it. A request the parser refuses is answered at once; a
    // chunked body is not there before it is read. A client that asked to be told to go on
    // ("Expect: 100-continue") sends its body only after a worker answers it: its header block
    // is all of the request that can arrive before then, so it has come whole.
    const RequestFraming framing = ReadRequestFraming(look, end);
    if (!framing.valid) {
        return true;
    }
    if (framing.chunked) {
        return false;
    }
    if (framing.expectContinue) {
        return true;
    }
    return framing.contentLength <= seen - end;
}

int64_t DAVClient::GetLockCounter()
{
    return g_LockCounter.load();
}

// ---------------------------------------------------------------------------------------------
// Writing

void DAVClient::SendString(const char* text, int length)
{
    // After a failed send the client has not had the answer whole: nothing more may follow it.
    if (text == nullptr || m_SendFailed) {
        return;
    }
    if (length < 0) {
        length = static_cast<int>(strlen(text));
    }
    if (m_BufferingOutput || m_PendingOutput.NotEmpty()) {
        m_PendingOutput.CoreAddChars(text, static_cast<unsigned>(length));
        if (m_BufferingOutput) {
            return;
        }
        text = m_PendingOutput.GetString();
        length = static_cast<int>(m_PendingOutput.Len());
    }
    try {
        DoSend(text, length, kSocketTimeoutSeconds);
    } catch (CVException& e) {
        m_SendFailed = true;
        if (IsLoggingEnabled()) {
            VELMOR_DEBUG_PRINT(4, "DAVClient: Send string failed: %s", e.errorDetails.GetString());
        }
    }
    m_PendingOutput.Empty();
}

void DAVClient::SendResponseCode(int status)
{
    if (IsLoggingEnabled()) {
        VELMOR_DEBUG_PRINT(5, "Sending response code: %d", status);
    }
    CStr line;
    line.Format("HTTP/1.1 %d %s\r\n", status, HTTPReasonPhrase(status));
    SendString(line, static_cast<int>(line.Len()));
}

void DAVClient::SendHeader(const char* name, const char* value)
{
    CStr line;
    line.Format("%s: %s\r\n", name, value);
    SendString(line, static_cast<int>(line.Len()));
}

void DAVClient::SendContentLength(int64_t length)
{
    CStr line;
    line.Format("Content-Length: %ld\r\n", static_cast<long>(length));
    SendString(line, static_cast<int>(line.Len()));
}

void DAVClient::SendLastModified(time_t when)
{
    char date[kTimeTextBufferSize];
    SendHeader("Last-Modified", TimeToHTTPTime(when, date));
}

void DAVClient::SendStandardHeaders(const char* contentType, int64_t length, time_t lastModified)
{
    char date[kTimeTextBufferSize];
    SendHeader("Server", "Corvane DAV");
    SendHeader("Date", TimeToHTTPTime(time(nullptr), date));
    if (contentType != nullptr) {
        SendHeader("Content-Type", contentType);
    }
    SendContentLength(length);
    if (lastModified != 0) {
        SendLastModified(lastModified);
    }
}

void DAVClient::SendResponse(int status, const char* contentType, const char* body, int64_t bodyLength,
                             const char* extraHeaders, int extraHeadersLength, time_t lastModified)
{
    m_ResponseSent = true;
    m_BufferingOutput = true;
    m_PendingOutput.Buffer(400);
    SendResponseCode(status);
    if (bodyLength == -1) {
        bodyLength = body != nullptr ? static_cast<int64_t>(strlen(body)) : 0;
    }
    SendStandardHeaders(contentType, bodyLength, lastModified);
    if (extraHeaders != nullptr) {
        SendString(extraHeaders, extraHeadersLength);
    }
    m_BufferingOutput = false;
    SendString("\r\n", 2);
    if (body != nullptr && bodyLength > 0) {
        const char* p = body;
        int64_t left = bodyLength;
        while (left > 0) {
            const int piece = left > (1 << 30) ? (1 << 30) : static_cast<int>(left);
            SendString(p, piece);
            p += piece;
            left -= piece;
        }
    }
}

void DAVClient::SendError(int status, const char* message)
{
    SendResponse(status, "text/plain", message, -1, nullptr, -1, 0);
}

// ---------------------------------------------------------------------------------------------
// Socket access

void DAVClient::DoSend(const char* data, int length, int timeoutSeconds)
{
    // A reader that takes a little now and then would keep each stall short and the answer going
    // for as long as it likes: the answer is held to the same pace as a body.
    //
    // Bytes the socket takes are not bytes the client read: a client that reads nothing still
    // takes megabytes into the kernel's buffers at once, which the pace counts as moved. What
    // shows it is the stall that follows, and that is bounded on its own: a socket that takes
    // nothing for the request deadline, or for the server's busy limit while other connections
    // wait for a worker, ends the answer. A reader that stalls that long has left a full buffer
    // unread; it gives its worker up as a request that does not arrive does.
    int64_t stallLimitMs = static_cast<int64_t>(timeoutSeconds > 0 ? timeoutSeconds : 1) * 1000;
    const int64_t deadlineMs = m_Server != nullptr ? m_Server->GetRequestDeadlineMs() : DAVServer::kRequestDeadlineMs;
    if (deadlineMs < stallLimitMs) {
        stallLimitMs = deadlineMs;
    }
    int64_t stalledMs = 0;
    while (length > 0) {
        const int64_t paceLeft = PaceLeftMs(m_SendPace);
        int64_t wait = paceLeft < stallLimitMs - stalledMs ? paceLeft : stallLimitMs - stalledMs;
        // Waits of a second at most, so that others waiting for a worker are seen.
        if (wait > 1000) {
            wait = 1000;
        }
        const int waitSeconds = static_cast<int>((wait + 999) / 1000);
        // A piece of a few TLS records: a TLS write returns only once all of it is sent.
        const int piece = length < kSendPieceBytes ? length : kSendPieceBytes;
        const unsigned int started = ThreadTickCount();
        const int written = sendsomewithtimeout(&m_Socket, data, piece, waitSeconds);
        if (written > 0) {
            data += written;
            length -= written;
            m_BytesSent += written;
            if (m_Server != nullptr) {
                m_Server->IncrementByteCounter(DAVServer::kBytesSent, written);
            }
        }
        if (!PaceAfterWait(m_SendPace, ThreadTickCount() - started, written)) {
            CutSocket();
            CV_THROW(xSocketTimeout, "The answer is read too slowly; closing");
        }
        if (written == 0) {
            stalledMs += static_cast<int64_t>(waitSeconds) * 1000;
            if (stalledMs >= stallLimitMs) {
                CutSocket();
                CV_THROW(xSocketTimeout, "Connection timeout while sending data");
            }
            if (m_Server != nullptr && stalledMs >= m_Server->GetBusyRequestLimitMs() &&
                m_Server->HasConnectionsWaitingForAWorker()) {
                CutSocket();
                CV_THROW(xSocketTimeout, "The answer is not read while others wait; closing");
            }
        } else {
            stalledMs = 0;
        }
    }
}

int DAVClient::DoRecv(char* buffer, int length, int timeoutSeconds, bool throwOnTimeout)
{
    const int count = recvwithtimeout(&m_Socket, buffer, length, timeoutSeconds, throwOnTimeout);
    if (count > 0) {
        m_BytesReceived += count;
        if (m_Server != nullptr) {
            m_Server->IncrementByteCounter(DAVServer::kBytesReceived, count);
        }
    }
    return count;
}

bool DAVClient::DoSSLAccept()
{
    const unsigned int kWaitMs = kSocketTimeoutSeconds * 1000u;
    for (;;) {
        ERR_clear_error();
        const int result = SSL_accept(m_Socket.ssl);
        if (result == 1) {
            return true;
        }
        if (result == 0) {
            return false;
        }
        const int error = SSL_get_error(m_Socket.ssl, result);
        if (error == SSL_ERROR_SYSCALL && errno == EINTR) {
            continue;
        }
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            return false;
        }
        // poll rather than select: descriptors beyond select's limit stay safe. The wait is cut
        // into short steps so that a server shutdown and the request limits are seen: the
        // handshake is part of the first request's time, and a client that trickles it is closed
        // like one that trickles its header block.
        pollfd waiter = {m_Socket.socket, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        const unsigned int started = ThreadTickCount();
        bool ready = false;
        while (!ready) {
            // A handshake is no request yet: a connection shed during it makes way at once.
            if (HasOutstayedItsWorker() || IsShed()) {
                return false;
            }
            const int polled = poll(&waiter, 1, static_cast<int>(kRequestWaitStepMs));
            if (polled > 0) {
                ready = true;
            } else if (polled < 0 && errno != EINTR) {
                return false;
            } else if (ThreadTickCount() - started >= kWaitMs ||
                       (m_Server != nullptr && m_Server->IsShutdownRequested())) {
                return false;
            }
        }
    }
}
