// DAVClient: one accepted connection of the local HTTP and WebDAV server (DAVServer.h), driven
// by one worker thread from its first byte to its close.
//
// It reads requests from its socket (optionally through TLS), parses the request line and the
// header block in place in one request buffer, decides per request whether the body is read
// into that buffer before dispatch or left to the handler, and dispatches by method to a
// virtual handler. Handlers read bodies through GetSocketData (plain, chunked and deflated
// bodies look alike there) and answer through SendResponse / SendError. The class's own
// handlers give the fixed WebDAV answers to OPTIONS, LOCK, UNLOCK and PROPPATCH and refuse every
// other method with 405; subclasses override the handlers they serve.
//
// It is not a client of remote servers, and it keeps no state between connections: no lock a
// LOCK hands out is recorded or enforced.
//
// Request cycle, per request:
//
//     state 0: reading the header block ──(blank line)──> parse ──> framing
//        framing: body waited for and not yet whole ──> state 1: reading it into the buffer
//                 otherwise ──────────────────────────> state 2: dispatch
//     state 2: handler runs, reads what it wants of the body; then the connection carries the
//              next request only when it is keep-alive, the body was consumed to its end and no
//              bytes of a following request arrived early (those are never dropped silently:
//              the connection closes instead).
//
// Threads: a connection is used by its own worker only. Other workers of the same server may
// read its peer address and, through CopyCurrentPath, the path of the request it serves while
// it is on the server's active list. Ownership: the server's worker deletes the connection
// after RecvIncomingRequest returns; the connection owns its socket and TLS handle from Init on.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include "CStrMgr.h"
#include "SocketIO.h"
#include "VFastMutex.h"

class DAVServer;

// State of the reader of a body sent with Content-Encoding deflate (zlib format).
struct InflateInfo {
    static const int INFLATE_BUFFER_LEN = 16384;

    z_stream stream;
    char incomingBuffer[INFLATE_BUFFER_LEN];
    int incomingBufferLen;
    // 0 reading input, 1 input ended, 2 stream ended.
    int state;
    bool open;

    InflateInfo();
    ~InflateInfo();
    // Opens a fresh stream; an open one is ended first.
    void Init();
    // Ends the stream, if open.
    void Clear();
};

// Request method codes; MethodTypeFromString maps the request line's first token (exactly, case
// included) to one of them.
enum DAVMethod {
    kMethodUnknown = 0,
    kMethodHead = 1,
    kMethodGet = 2,
    kMethodPropFind = 3,
    kMethodPropPatch = 4,
    kMethodMkCol = 5,
    kMethodDelete = 6,
    kMethodPut = 7,
    kMethodCopy = 8,
    kMethodMove = 9,
    kMethodLock = 10,
    kMethodUnlock = 11,
    kMethodOptions = 12,
    kMethodPost = 13,
};

// How a request's header block frames its body. The parser and the server's look at a request
// still queued in its socket read it by the same rules, so that what the server counts as
// arrived whole is what the parser then waits for.
struct RequestFraming {
    // False for a block that HTTP/1.1 makes an error (answered 400): a CR not followed by LF, a
    // zero byte, white space in or before a field's name (a folded line too), a Content-Length that is not a number or differs from another one, a
    // Transfer-Encoding that is not exactly "chunked" or that comes with a Content-Length.
    bool valid = true;
    const char* error = "";
    bool chunked = false;
    int64_t contentLength = 0;  // as written (it may be negative or too large); 0 when absent
    bool expectContinue = false;
};

// The method names by code, for log lines.
extern const char* const requestMethodStrings[14];
int MethodTypeFromString(const char* token);

// The reason phrase of a status code, "_" for codes without one.
const char* HTTPReasonPhrase(int status);

class DAVClient {
public:
    // The largest request buffer: a header block and waited-for body that fill a buffer of this
    // capacity close the connection.
    static const int MaxInputSize = 1048576;
    static const bool AllowedChunkedUploads = true;
    static const int kInlineBufferSize = 16384;
    static const int kMaxPathLength = 51200;
    static const int64_t kMaxContentLength = 5368709120LL;
    // Silence while waiting for a request that closes the connection.
    static const unsigned int kIdleCloseMs = 20000;
    // The time-out of the body readers handlers use, and of sends.
    static const int kSocketTimeoutSeconds = 45;
    // The longest single wait for request bytes, so that the limits of a request are seen soon.
    static const unsigned int kRequestWaitStepMs = 100;
    // The most one send hands the socket at once, so that an answer's pace is judged often.
    static const int kSendPieceBytes = 65536;

    DAVClient();
    virtual ~DAVClient();
    DAVClient(const DAVClient&) = delete;
    DAVClient& operator=(const DAVClient&) = delete;

    // Records the server, the socket and the peer; with a TLS context, makes the TLS handle the
    // first request waits for (the handshake runs in RecvIncomingRequest). Puts the socket in
    // non-blocking mode. The connection owns the socket from here on.
    void Init(DAVServer* server, _SocketInformation socket, const sockaddr_in* peer, SSL_CTX* ctx);

    // The connection loop; returns after the connection is closed. An exception that leaves a
    // handler is reported to the debug sink and closes the connection.
    void RecvIncomingRequest();

    // The value of the first header field so named (ignoring case), else `fallback`. Null
    // fallback is allowed. Only while the header block is there (not after a chunked body has
    // been read).
    const char* GetHeader(const char* name, const char* fallback) const;
    int GetHeaderCount() const { return static_cast<int>(m_Headers.size()); }

    int GetQueryStringIntValue(const char* key, int fallback) const;
    int64_t GetQueryStringInt64Value(const char* key, int64_t fallback) const;
    // The text after `key` up to the next "&", URL-decoded with "+" as a space; empty when
    // there is no query or no match.
    CStr GetQueryStringValue(const char* key) const;

    // The path of the current request, "" when there is none. Own worker only.
    const char* GetCurrentPath() const;
    // The same, copied under the connection's lock: for other workers of the server.
    CStr CopyCurrentPath() const;
    // The query text after the first "?", or null.
    const char* GetQuery() const { return m_HasQuery ? m_Query.GetString() : nullptr; }
    const sockaddr_in& GetPeerAddress() const { return m_PeerAddress; }
    // The server's port this connection came in on (0 when unknown).
    unsigned short GetLocalPort() const { return m_LocalPort; }
    int GetMethod() const { return m_Method; }
    int GetHTTPVersion() const { return m_HTTPVersion; }
    bool IsKeepAlive() const { return m_KeepAlive; }
    bool IsChunked() const { return m_Chunked; }
    bool IsDeflated() const { return m_Deflated; }
    int64_t GetExpectedBodyLength() const { return m_ExpectedBodyLength; }
    int64_t GetBodyBytesReceived() const { return m_BodyBytesReceived; }
    int64_t GetBytesReceived() const { return m_BytesReceived; }
    int64_t GetBytesSent() const { return m_BytesSent; }
    int64_t GetInflationGain() const { return m_InflationGain; }
    bool WasResponseSent() const { return m_ResponseSent; }
    DAVServer* GetServer() const { return m_Server; }

    // Body readers: true with *got (at least 1) bytes in `buffer`, false when the body has no
    // more data. A silent peer throws xSocketTimeout after `timeoutSeconds`.
    bool GetSocketData(char* buffer, int* got, int maxLength, int timeoutSeconds);
    bool GetRawSocketData(char* buffer, int* got, int maxLength, int timeoutSeconds);
    bool GetStandardSocketData(char* buffer, int* got, int maxLength, int timeoutSeconds);
    bool GetChunkedSocketData(char* buffer, int* got, int maxLength, int timeoutSeconds);
    bool GetUncompressedSocketData(char* buffer, int* got, int maxLength, int timeoutSeconds);
    // Fills exactly `length` bytes (45 s per read); false when the body ends first.
    bool GetSocketDataFullLength(char* buffer, int length);
    // Reads and discards what is left of the body.
    void ReadRemainingIncomingData();

    // Response writers.
    void SendResponse(int status, const char* contentType, const char* body, int64_t bodyLength,
                      const char* extraHeaders, int extraHeadersLength, time_t lastModified);
    void SendError(int status, const char* message);
    void SendResponseCode(int status);
    void SendHeader(const char* name, const char* value);
    void SendStandardHeaders(const char* contentType, int64_t length, time_t lastModified);
    void SendContentLength(int64_t length);
    void SendLastModified(time_t when);
    // Length -1: up to the terminating zero. Send failures are absorbed with a debug line.
    void SendString(const char* text, int length);

    // The only socket access; subclasses may redirect them. DoSend throws on failure; DoRecv
    // returns the count, 0 when the peer closed, -1 on a time-out without exception.
    virtual void DoSend(const char* data, int length, int timeoutSeconds);
    virtual int DoRecv(char* buffer, int length, int timeoutSeconds, bool throwOnTimeout);

    // Whether the whole body is read into the request buffer before dispatch.
    virtual bool ShouldWaitForBody();
    // Dispatches the parsed request; true when its body was consumed to its end.
    virtual bool ProcessRequest();
    virtual void OnGet();
    virtual void OnPropFind();
    virtual void OnPropPatch();
    virtual void OnMkCol();
    virtual void OnDelete();
    virtual void OnPut();
    virtual void OnCopy();
    virtual void OnMove();
    virtual void OnLock();
    virtual void OnUnlock();
    virtual void OnOptions();
    virtual void OnHead();
    virtual void OnPost();
    // Whether a request with "Expect: 100-continue" may send its body.
    virtual bool Check100Continue();

    bool ProcessRequestCleanup();

    // Shuts the socket down for both directions (without closing it), so that the worker's
    // reads and writes fail at once. Any thread.
    void CutSocket();

    // For the server's choice of a connection to shed while it is full (DAVServer.h). Any thread.
    // Whether the connection is waiting for a request (its first, one still arriving, the next
    // one of a keep-alive connection), and then since when (tick count; for the first request
    // its accept) and how many bytes of it its worker has read. False while a request is being
    // served, and once shed.
    bool GetWaitingStanding(unsigned int* waitingSinceMs, int64_t* requestBytes) const;
    // Marks a connection that is waiting for a request (as above) to make way: its worker reads
    // only what the client has sent already, answers it (then closes) if that makes a whole
    // request, and otherwise closes without waiting for more. False when it is serving a
    // request or was shed already. A request whose header block (and waited-for body) has
    // arrived is never cut off by this, nor one with "Expect: 100-continue" whose header block
    // has (its body comes only after the server's "100 Continue").
    bool Shed();
    bool IsShed() const { return m_Standing.load() == kStandingShed; }
    // Whether the request it waits for (as above) is the connection's first.
    bool IsWaitingForFirstRequest() const { return m_StandingFirst.load(); }
    // For a connection still waiting for a worker (nobody reads its socket): whether its whole
    // request (header block and a body of its Content-Length, framed as the parser will frame
    // it; a block the parser refuses counts as whole, for it is answered at once) lies unread in
    // the socket, from a look that leaves the bytes there; the bytes there in `available`. For a TLS connection,
    // whose request cannot be read before its handshake, whether the client's first handshake
    // record is there whole. The caller holds the pending list's lock.
    bool HasWholeRequestUnread(int64_t* available) const;

    // The framing of a header block (the request line and fields up to and including the blank
    // line, `length` bytes).
    static RequestFraming ReadRequestFraming(const char* block, int length);
    // Taken by the worker kept for requests that arrived whole (DAVServer.h): every request of
    // this connection must come whole, its body included, before it is served; one whose body
    // cannot be waited for that way is answered 503.
    void HoldToWholeRequests() { m_HoldToWholeRequests = true; }

    // For tests: the process-wide LOCK counter.
    static int64_t GetLockCounter();

    // Links of the server's pending and active lists (one at a time).
    DAVClient* m_Next[1] = {nullptr};
    DAVClient* m_Prev[1] = {nullptr};

protected:
    // The body that was read into the request buffer before dispatch (LOCK, PROPFIND, ...):
    // its bytes and length; null when there is none.
    const char* GetWaitedBody(int* length) const;

private:
    // The request line and header block, the first m_HeaderLength bytes of the request
    // buffer, parsed in place. Throws xInvalidHTTPRequest.
    void ParseHeaders();
    void CloseConnection();
    bool DoSSLAccept();
    bool EnsureBufferSpace();
    // Reads once into the free part of the request buffer, waiting up to kIdleCloseMs in short
    // steps, and no longer than HasOutstayedItsWorker allows; false when the connection must
    // close.
    bool ReadMoreRequestData();
    // Whether the connection must give up its worker before its request is whole: the request
    // deadline has passed (for the first request counted from the accept), or others wait for a
    // worker and this one has waited the server's busy limit (DAVServer.h, slow clients). Never
    // within kRequestWaitStepMs of the worker starting to wait.
    bool HasOutstayedItsWorker() const;
    // Waits up to kRequestWaitStepMs for bytes of the request; false when none came.
    bool WaitForRequestBytes() const;
    // Whether bytes of the request can be read at once.
    bool HasRequestBytesNow() const;
    // From waiting to serving: the request can no longer be shed. A connection shed a moment
    // before is answered all the same and then closed (m_AnswerDespiteShed).
    void TakeForServing();
    // One socket read of a body for a handler (DoRecv): at least one byte, or 0 when the peer
    // closed. Throws xSocketTimeout when the client stays silent `timeoutSeconds`, or falls
    // below the server's minimum pace (PaceWindow).
    int RecvBody(char* buffer, int length, int timeoutSeconds);

    // The pace of a body the client sends, or of an answer it reads: within each interval of
    // waiting for the client (the request deadline; the first interval has the grace of
    // kBodyGraceDeadlines deadlines) at least kMinBodyBytesPerSecond must move. Only the waits
    // count, and the whole may take as long as it needs at that pace: a large upload on a slow
    // line is not cut for its size, while a client that trickles is, however much it moved
    // before.
    struct PaceWindow {
        int64_t limitMs = 0;  // the current interval; 0 before the first wait
        int64_t graceMs = 0;  // the part of it that needs no bytes
        int64_t waitedMs = 0;
        int64_t bytes = 0;
    };
    // How long the next wait may be before the interval's pace must be judged.
    int64_t PaceLeftMs(PaceWindow& pace) const;
    // Adds one wait and what it moved; false when an interval ended below the pace.
    bool PaceAfterWait(PaceWindow& pace, int64_t waitedMs, int64_t bytes) const;
    // Decides the body framing; false when the connection must close (an answer may have gone
    // out).
    bool DecideBodyFraming();
    void ResetRequest();
    int64_t BufferedBeyondRequest() const;
    // One socket read appended to the request buffer; throws when the peer closed or stayed
    // silent, or when a chunk header would not fit the largest buffer.
    void ReadChunkedMore(int timeoutSeconds);
    bool IsLoggingEnabled() const;

    sockaddr_in m_PeerAddress;
    unsigned short m_LocalPort;
    DAVServer* m_Server;
    int m_RequestState;
    // The path of the request being served, decoded (and converted to UTF-8 when it had to be);
    // each request keeps its own copy, so that the buffer may move or be reused under it.
    CStr m_Path;
    bool m_HasPath;
    // Guards m_Path and m_HasPath against readers on other workers, and the socket descriptor
    // against CutSocket.
    mutable VFastMutex m_PathMutex;
    CStr m_Query;
    bool m_HasQuery;
    bool m_HeadersParsed;
    // Offsets of each kept field's name and value in the request buffer, so that the fields
    // survive a move of the buffer while the body is read into it.
    std::vector<std::pair<int, int>> m_Headers;
    int m_HeaderLength;
    // Where the search for the blank line goes on after the next read.
    int m_ScanFrom;
    int m_ChunkRemaining;
    // When the connection was accepted, and when its worker began waiting for the current
    // request (tick counts); whether no request has been dispatched yet.
    unsigned int m_AcceptedMs;
    unsigned int m_WaitingSinceMs;
    bool m_FirstRequest;
    // When the current request's first byte arrived (tick count; 0 not yet); the pace of its
    // body and of its answer.
    unsigned int m_RequestStartedMs;
    PaceWindow m_BodyPace;
    PaceWindow m_SendPace;
    // An answer could not be sent whole: the connection carries nothing more.
    bool m_SendFailed;
    // The framing of the current request's header block, and whether its body was read into
    // the request buffer only because the connection is held to whole requests (the handler
    // then reads it from there as from the socket).
    RequestFraming m_Framing;
    bool m_HoldToWholeRequests;
    bool m_BodyBufferedForHold;
    int64_t m_ExpectedBodyLength;
    int64_t m_BodyBytesReceived;
    bool m_Chunked;
    bool m_ChunkedStarted;
    bool m_ChunkedEnded;
    bool m_Deflated;
    int m_Method;
    CStr m_PendingOutput;
    bool m_BufferingOutput;
    int m_HTTPVersion;
    bool m_KeepAlive;
    bool m_ResponseSent;
    char m_InlineBuffer[kInlineBufferSize];
    char* m_RequestBuffer;
    int m_BufferLength;
    int m_BufferCapacity;
    int64_t m_BytesReceived;
    int64_t m_BytesSent;
    int64_t m_InflationGain;
    InflateInfo m_InflateInfo;
    _SocketInformation m_Socket;
    bool m_TlsSetupFailed;
    bool m_Closed;
    // The current request is served although the connection was shed; it closes afterwards.
    bool m_AnswerDespiteShed;
    // What the server sees of the connection from other threads (GetWaitingStanding, Shed).
    enum { kStandingWaiting = 0, kStandingServing = 1, kStandingShed = 2 };
    std::atomic<int> m_Standing;
    std::atomic<unsigned int> m_StandingSinceMs;
    std::atomic<int64_t> m_StandingBytes;
    std::atomic<bool> m_StandingFirst;
};

// The data source handed to the online disk's WriteFile: the client's GetSocketData with a
// 45 s time-out. `client` is the DAVClient.
bool GetSocketDataStub(char* buffer, int* got, int maxLength, void* client);
