// VelmorHTTP: the one HTTP and HTTPS client of the system, on libcurl's easy interface, with the
// outcome of one request in VelmorHTTPResult and the retry loop MakeRequestWithRetry.
//
// Every conversation with an outside service is a request made through an instance of it. A
// request runs synchronously on the caller's thread, streams its body in from a data source
// and its answer out to the caller's callbacks (or keeps the answer in the result), digests
// both directions with MD5, and leaves status, headers and counters in the result. Transport
// failures are thrown as CVException with the connection-class codes 2, 4, 6, 43, 56, 57 and
// 60 (after the Internet check's cache has been expired); an HTTP error status is not a
// failure here: the caller judges result.status.
//
// Guarantees kept on every request: the server's certificate is verified against the trusted
// roots (VelmorTrustedRoots.h) and its host name against the certificate, whatever verifyHost
// says; no proxy is taken from the environment; redirects from an https request stay on https;
// the debug trace never shows credentials (SecretRedaction.h); an answer kept in memory is never
// larger than the client's cap (SetMaxBodyInMemory).
//
// Redirects are followed (at most 5), except that a request carrying credentials (a credential
// header such as Authorization, X-Storage-Token or a login ticket, a credential in its query, or
// a body, which may hold a password or the user's data) follows one only to an https URL on its
// own host and port, or, when it carries no credential header other than Authorization, to a
// host within the client's redirect domain (SetRedirectDomain: an S3 endpoint's 307 to the
// bucket's regional endpoint). Any other redirect of such a request fails with xHTTPBadResult
// before anything is sent to the new place; token and ticket headers never reach another host.
// Authorization follows a 307 or 308 only where the redirect is allowed.
//
// This file is not the rate limiter (RateLimiter.h), not the Internet check
// (VelmorOnlineCheck.h) and not a storage protocol: callers build paths, headers and
// signatures themselves.
//
// Threads: several threads may run requests on one client at the same time; each request keeps
// its state on its own stack and uses its own libcurl handle. Only the kept-alive handle is
// shared, under keepAliveInfo's mutex. The proxy may change while requests run (the service
// manager applies new proxy settings to long-lived clients): it is kept under its own lock, and a
// request uses the proxy in force when it starts; the same holds for the redirect domain. The
// keep-alive switch may be turned by one thread while others make requests (a storage read turns
// it off between its ranges). The public flags and the limiter are set by the owner before use
// and read without a lock. GlobalInit must run before any second thread makes a request.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "CStrMgr.h"
#include "MD5Pipeline.h"
#include "CVException.h"
#include "VFastMutex.h"

class ConfigProxyServer;
class RateLimiterPair;

enum HttpVerb : int32_t {
    HttpVerbGet = 0,
    HttpVerbPut = 1,
    HttpVerbPost = 2,
    HttpVerbDelete = 3,
    HttpVerbHead = 4,
};

struct HTTPDataReceivedContext;

// Body bytes of a successful answer, in order, as they arrive.
typedef void (*HTTPDataReceivedCallback)(const char* data, int length, const HTTPDataReceivedContext& context);
// Fills buffer with up to capacity bytes of the body to send and sets *produced. Returns false
// when it has no data although more was announced (the request then fails with
// xInsufficientData); true with 0 bytes produced ends a body of unknown length.
typedef bool (*HTTPDataSourceCallback)(char* buffer, int* produced, int capacity, void* context);
// Called once with the final answer's status, total length and header block.
typedef void (*HTTPHeadersCallback)(int status, int64_t totalLength, CStr headers, void* context);
// Puts the data source back to its start; true when it could.
typedef bool (*HTTPRewindCallback)(void* context);
// Called on every progress tick of the transfer; a CVException thrown from it cancels the
// request and is what the request throws.
typedef void (*HTTPProgressCallback)(void* context);

// The context of every data-received callback. Zeroed by its constructor.
struct HTTPDataReceivedContext {
    // Content-Length of the answer: -1 when absent, 0 for a 204 without it.
    int64_t contentLength = 0;
    // The whole object's length from Content-Range ("/total"), else contentLength.
    int64_t totalLength = 0;
    // The caller's context.
    void* userData = nullptr;
    // For callers that chain handlers; the client leaves it alone.
    HTTPDataReceivedCallback chainedCallback = nullptr;
};

// The outcome of one request. Copyable; MakeRequest clears status, counters, headers and body
// before it starts and writes both digests when it ends.
class VelmorHTTPResult {
public:
    VelmorHTTPResult();

    bool IsSuccess() const { return status >= 200 && status <= 299; }
    void Clear();
    // The digests as 32 lower-case hex digits.
    CStr GetReceivedMD5Hex() const;
    CStr GetSentMD5Hex() const;

    // Final answer's status; 0 while none has arrived; 500 when the request ended without one.
    int32_t status;
    // Bytes taken from the data source for the request body.
    int64_t bytesSent;
    // Body bytes handed to the caller's data-received callback.
    int64_t bytesReceived;
    // The final answer's header block as received: status line and header lines, each ending
    // in CR LF, without the empty line.
    CStr headers;
    // The answer's body when no data-received callback took it.
    CStr body;
    // MD5 of every body byte received, streamed or kept.
    uint8_t receivedMD5[16];
    // MD5 of every byte taken from the data source (before any compression).
    uint8_t sentMD5[16];
};

// A packed proxy text taken apart: "[scheme://][user:password@]host[:port]".
struct HTTPProxySpec {
    // ProxyType of the settings: 0 http, 1 http10, 2 socks4, 3 socks5, 4 socks4a, 5 socks5hn.
    int proxyType = 0;
    // "user:password", empty without an at sign. Holds a secret: never log it.
    CStr credentials;
    // Host and optional port.
    CStr server;
};

// What one header block says (VelmorHTTP::ParseHeaderBlock).
struct HTTPHeaderBlockInfo {
    // The number after the status line's first blank.
    int status = 0;
    // Content-Length; absent: 0 for a 204, else -1.
    int64_t contentLength = -1;
    // The total after "/" of Content-Range, else contentLength.
    int64_t totalLength = -1;
    // A block that another follows: 100, a followed redirect (301, 302, 303, 307, 308), a proxy's
    // 407, or through a proxy its "connection established".
    bool interim = false;
};

class VelmorHTTP {
public:
    VelmorHTTP();
    // Frees a kept-alive handle.
    ~VelmorHTTP();
    VelmorHTTP(const VelmorHTTP&) = delete;
    VelmorHTTP& operator=(const VelmorHTTP&) = delete;

    // libcurl's global state, once per process: at start-up before any other thread makes a
    // request, and at exit after the last one.
    static void GlobalInit();
    static void GlobalFree();

    // Public settings that owners assign before use.
    // Permits libcurl's verbose trace at debug level 5 (redacted; see the file comment).
    bool allowVerbose;
    // Whether uploads ask "Expect: 100-continue" (POST always, PUT by libcurl's own rule).
    bool useExpectContinue;
    // Kept for the owners that set it. Host names are checked against the certificate on every
    // TLS connection whether or not it is set: a certificate for another host is never
    // accepted.
    bool verifyHost;
    // The User-Agent of every request: "Corvane HTTP/110 (<OS> 64-bit)", cut to 127 characters.
    char userAgent[128];

    // The proxy in packed form (see HTTPProxySpec); null or empty for a direct connection.
    void SetProxyServer(const char* proxy);
    // The same from the settings' proxy item (its packed text; a disabled proxy means direct).
    void SetProxyServer(const ConfigProxyServer& proxy);
    CStr GetProxyServer() const;
    // On: the libcurl handle, and with it the open connection, is kept between requests.
    // Turning it off frees a kept handle. Any thread, also while requests run.
    void SetKeepAlive(bool on);
    bool GetKeepAlive() const { return keepAlive.load(); }
    // The domain (e.g. "amazonaws.com") within which a request that carries an Authorization
    // header may be redirected to another host; null or empty: its own host only.
    void SetRedirectDomain(const char* domain);
    CStr GetRedirectDomain() const;
    // The most bytes of an answer kept in result.body (answers not streamed to a callback, and
    // error answers of streamed ones); a larger answer stops the request with xFileTooLarge.
    // Values below 1 restore the default; the cap is never above 1 GiB, as a kept body lives
    // in one string.
    static constexpr int64_t kDefaultMaxBodyInMemory = 64 * 1024 * 1024;
    static constexpr int64_t kLargestMaxBodyInMemory = 1024 * 1024 * 1024;
    void SetMaxBodyInMemory(int64_t bytes)
    {
        maxBodyInMemory = bytes < 1 ? kDefaultMaxBodyInMemory : std::min(bytes, kLargestMaxBodyInMemory);
    }
    int64_t GetMaxBodyInMemory() const { return maxBodyInMemory.load(); }
    // Upload and download limiters (not owned; null: none).
    void SetRateLimiter(RateLimiterPair* limiters) { rateLimiter = limiters; }
    RateLimiterPair* GetRateLimiter() const { return rateLimiter; }

    // ------------------------------------------------------------------------------------
    // Requests. host is a host name, optionally ":port"; path begins with "/" and holds the
    // query; headers are extra header lines separated by CR LF (or null). Time-outs are the
    // low-speed limit: the request fails when less than one byte per second moves for that
    // many seconds.

    // GET, the body kept in result.body.
    void Get(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
             int lowSpeedSeconds);
    // GET streamed to onDataReceived (error answers stay in result.body); rangeStart > 0
    // resumes a download from that offset.
    // With `continuedDigest`, the bytes handed to onDataReceived are digested into that digest
    // (the caller's, running across several requests) instead of one of the request's own, and
    // result.receivedMD5 is that digest as it stands when the request ends; the bytes of an
    // answer kept in result.body are not added to it. Every byte is digested once either way.
    void Stream(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                int64_t rangeStart, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                void* context, HTTPProgressCallback onProgress, void* progressContext, int lowSpeedSeconds,
                MD5Pipeline* continuedDigest = nullptr);
    // PUT of length bytes from the source (no rewind); maxSendRate in bytes per second, 0 for
    // none; compress sends the body deflated ("Content-Encoding: deflate", chunked).
    void Put(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
             int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext, int64_t maxSendRate,
             int lowSpeedSeconds, bool compress, HTTPProgressCallback onProgress, void* progressContext);
    void PutString(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                   const CStr& body, int lowSpeedSeconds, bool compress);
    void PostString(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                    const CStr& body, int lowSpeedSeconds);
    // POST of buffer[start, end), rewindable.
    void PostString(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                    const char* buffer, int64_t start, int64_t end, int lowSpeedSeconds);
    // POST of the body, rewindable, with the answer streamed to the callbacks.
    void PostString(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                    const CStr& body, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                    void* context, int lowSpeedSeconds, HTTPProgressCallback onProgress, void* progressContext);
    // POST of a whole open file (sent from its start, wherever its position stood).
    void PostFile(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                  FILE* file, int lowSpeedSeconds);
    void Post(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
              int64_t length, HTTPDataSourceCallback dataSource, void* context, int lowSpeedSeconds);
    void Post(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
              int64_t length, HTTPDataSourceCallback dataSource, void* context, HTTPRewindCallback rewind,
              void* rewindContext, int lowSpeedSeconds);
    // HEAD with a 10 s and DELETE with a 20 s low-speed limit.
    void Head(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers);
    void Delete(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers);

    // The one request that all verbs above come to. sendLength is the body's length (-1:
    // unknown); receivedContext is handed to the callbacks as the context's userData.
    void MakeRequest(VelmorHTTPResult& result, bool https, HttpVerb verb, const char* host, const char* path,
                     const char* headers, int lowSpeedSeconds, void* sourceContext, void* receivedContext,
                     HTTPDataReceivedCallback onDataReceived, HTTPDataSourceCallback dataSource, int64_t sendLength,
                     HTTPHeadersCallback onHeaders, int64_t maxSendRate, bool compress, HTTPRewindCallback rewind,
                     void* rewindContext, HTTPProgressCallback onProgress, void* progressContext, int64_t rangeStart,
                     MD5Pipeline* continuedDigest = nullptr);

    // The retry loop: calls request (one request into result) up to retries + 1 times. It tries
    // again after a connection-class failure before any byte moved and after a 5xx answer
    // before any byte was sent, and when shouldRetry (given the attempt number, 0 first) asks
    // for it; it waits a random 1 to 3 s before the second attempt and then 1 s to three times
    // the previous wait, at most 5 s. Other failures, and failures of the last attempt, are
    // rethrown with a trail entry. Blocks the caller's thread for the waits (HTTPSleepMs).
    static void MakeRequestWithRetry(const std::function<void()>& request, VelmorHTTPResult& result, uint8_t retries,
                                     const std::function<bool(uint8_t)>& shouldRetry = nullptr);

    // ------------------------------------------------------------------------------------
    // Helpers on URLs and header text

    // "http://host/path" or "https://host/path" into its parts (path "/" when none); false for
    // any other scheme.
    static bool SplitURL(const char* url, CStr& host, CStr& path, bool& https);
    // The text after the header name (given with its colon, e.g. "Content-Length:") up to the
    // next CR, leading blanks kept. The name is matched without regard to case at the start of
    // a header line only, so "Content-Length:" is not found inside "X-Meta-Content-Length:".
    // False when the name or the CR is missing.
    static bool ExtractHeader(const char* name, const char* headers, CStr& value);
    // The 32 characters after "ETag:" and any blanks and double quotes, with the "-<parts>"
    // suffix of an object uploaded in parts (S3Multipart.h) when the value has one.
    static bool ExtractEtagHeader(const char* headers, CStr& etag);
    // Reads a complete header block (status line and header lines as received); a block
    // without a blank fails with xParseHeaderFailed "Failed to find result string".
    static HTTPHeaderBlockInfo ParseHeaderBlock(const char* block, bool viaProxy);
    // Takes a packed proxy text apart; an unknown scheme gives the plain HTTP type.
    static HTTPProxySpec ParseProxyString(const char* proxy);
    // The exception of a libcurl transfer error (code, error text, host); the table of the
    // file comment. Does not expire the Internet check's cache.
    static CVException MakeTransferException(int curlCode, const char* errorText, const char* host);
    // The domain of a storage service's endpoint host, within which its redirects may go: the
    // host without its port and, when it has three labels or more, without its first label
    // ("s3.amazonaws.com" gives "amazonaws.com"); an IP address stays as it is.
    static CStr ServiceDomainOf(const char* host);
    // The operating system's description in the User-Agent, computed once per process.
    static const CStr& DescribeOS();

    // The handle for one request: the kept one when keep-alive is on and it is free, else a new
    // one. ReleaseConnection keeps a reusable handle when keep-alive is on (freeing any other
    // kept one) and frees it otherwise. Handles are libcurl easy handles.
    void* GetConnection();
    void ReleaseConnection(void* handle, bool reusable);

private:
    struct _KeepAliveInfo {
        VFastMutex mutex;
    };

    std::atomic<bool> keepAlive;
    RateLimiterPair* rateLimiter;
    _KeepAliveInfo keepAliveInfo;
    void* cachedConnection;  // guarded by keepAliveInfo.mutex
    mutable VFastMutex proxyLock;
    CStr proxyServer;     // guarded by proxyLock
    CStr redirectDomain;  // guarded by proxyLock
    std::atomic<int64_t> maxBodyInMemory;
};

// The waits of the retry loops (MakeRequestWithRetry, the options document): nanosleep unless a
// test installed another function.
void HTTPSleepMs(unsigned int milliseconds);
typedef void (*HTTPSleepFunction)(unsigned int milliseconds);
// For tests: installs a sleep (null: the real one) and returns the one it replaced.
HTTPSleepFunction SetHTTPSleepFunctionForTesting(HTTPSleepFunction function);

// How long a connection, its TLS handshake included, may take before the request fails as a
// connection failure: 10 seconds. For tests: sets another limit and returns the one it replaced.
// Their peers are scripts on a machine that runs many tests at once, where a handshake can take
// longer than any real server needs.
long SetHTTPConnectTimeoutForTesting(long seconds);
