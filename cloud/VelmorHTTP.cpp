// The HTTP client on libcurl's easy interface: the verbs, MakeRequest with its transfer
// callbacks, the error mapping and the header helpers. The retry loop is in VelmorHTTPRetry.cpp.
//
// One request, as MakeRequest runs it:
//
//   GetConnection -> options (fixed order, below) -> curl_easy_perform -> callbacks:
//     header receiver: collects one header block at a time; interim blocks (1xx, proxy 407,
//                      followed redirects, "connection established") are thrown away, the
//                      final one sets status and lengths and goes to the headers callback;
//                      a redirect of a request with credentials is checked before libcurl
//                      follows it (RedirectPolicy);
//     body receiver:   digest, then the caller's callback (success) or result.body, which
//                      never grows past the client's cap;
//     plain / compressing reader: the data source, digested and counted; refuses to go on
//                      once a final answer has arrived (xSendCutoff) and fails when the source
//                      runs dry before the announced length (xInsufficientData);
//     rewinder, progress relay, trace writer, certificate loader.
//   -> status 500 when no answer came -> digests -> ReleaseConnection -> exceptions:
//      a callback's own exception first, then the transport error, then a body cut short.
//
// A callback never lets an exception through libcurl's C frames: it keeps the first one in
// HTTPOptions::pendingException and makes libcurl abort the transfer.
#include "VelmorHTTP.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "CVConfiguration.h"
#include "HTTPRequestObserver.h"
#include "RateLimiter.h"
#include "SecretRedaction.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

namespace {

// Carries out one blocking HTTP transfer per call. The verbs are thin wrappers that fill in
// MakeRequest's long parameter list; MakeRequest sets up a libcurl handle, and the callbacks do
// the work while curl_easy_perform runs, sharing one HTTPOptions on its stack. The header callback
// decides when an answer is final, and the body and reader callbacks act on the status it leaves
// in the result. An HTTP error status is returned in the result, not thrown, so callers have to
// check it. Between requests a client keeps at most one idle handle for reuse.
const int kCompressBufferSize = 16384;
// Bodies kept in memory are grown at once to an announced length up to this size.
const int64_t kMaxPreallocatedBody = 0x9FFFFF;
// libcurl may write CURL_ERROR_SIZE bytes into the error buffer, so a smaller array would be
// overrun.
const int kErrorTextSize = 256;
static_assert(kErrorTextSize >= CURL_ERROR_SIZE, "libcurl's error buffer size");

// The state of one request, on MakeRequest's stack; every callback gets a pointer to it.
struct HTTPOptions {
    // deflateInit reads the allocator fields of the stream; zeroes there select zlib's default
    // allocator.
    HTTPOptions() { memset(&deflateStream, 0, sizeof(deflateStream)); }
    ~HTTPOptions()
    {
        // Ends the stream only if deflateInit succeeded and MakeRequest has not ended it already;
        // MakeRequest clears the flag when it does.
        if (deflateStarted) {
            deflateEnd(&deflateStream);
        }
        delete pendingException;
        delete[] compressBuffer;
    }
    HTTPOptions(const HTTPOptions&) = delete;
    HTTPOptions& operator=(const HTTPOptions&) = delete;

    void AllocCompressBuffer() { compressBuffer = new char[kCompressBufferSize]; }

    // Keeps the first exception a callback met (with a trail entry); later ones are dropped,
    // as the first is the cause.
    void StorePending(CVException& exception, const char* file, int line)
    {
        if (pendingException == nullptr) {
            exception.AddStackTrace(file, line, "");
            // The caught exception dies with its catch block, so a heap copy owned by this struct
            // carries it across libcurl's frames to MakeRequest.
            pendingException = exception.Copy();
        }
    }
    void StoreUnexpected(const char* what, const char* file, int line)
    {
        // Other exceptions are wrapped as a CVException, so MakeRequest has a single type to
        // throw.
        CVException failure(xFailed, file, line, "", "xFailed", nullptr, what);
        StorePending(failure, file, line);
    }

    VelmorHTTPResult* result = nullptr;
    CURL* connection = nullptr;
    void* sourceContext = nullptr;
    // MakeRequest fills in the caller's pointer and HeaderReceiver the lengths; the data callback
    // receives both together.
    HTTPDataReceivedContext receivedContext;
    RateLimiterPair* rateLimiter = nullptr;
    HTTPDataReceivedCallback onDataReceived = nullptr;
    HTTPDataSourceCallback dataSource = nullptr;
    // The number of bytes the data source announced (-1: unknown). With compression libcurl
    // is told nothing (the deflated length is not known beforehand), but the source is still
    // held to this count.
    int64_t sendLength = -1;
    HTTPHeadersCallback onHeaders = nullptr;
    HTTPRewindCallback rewind = nullptr;
    HTTPProgressCallback onProgress = nullptr;
    void* progressContext = nullptr;
    void* rewindContext = nullptr;
    bool allowVerbose = false;
    bool compress = false;
    bool viaProxy = false;
    CVException* pendingException = nullptr;
    // Digested on helper threads once a body grows large (MD5Pipeline), so that neither the
    // sending nor the receiving thread waits for MD5.
    MD5Pipeline receivedDigest;
    MD5Pipeline sentDigest;
    // The caller's digest of a read in several requests, fed instead of receivedDigest with the
    // bytes handed to the data callback; null when the request has none.
    MD5Pipeline* continuedDigest = nullptr;
    z_stream deflateStream;
    bool deflateStarted = false;
    char* compressBuffer = nullptr;
    // Bytes at the front of compressBuffer that deflate has not consumed yet.
    int compressFill = 0;
    // When the source last delivered data, and how long that call took; both serve only the
    // message of ThrowIfAnswered.
    int64_t lastSendTime = 0;
    int64_t lastGetDataSeconds = 0;
    // Moves forward only: 0 to 1 when the source is used up, 1 to 2 when deflate has written its
    // last byte.
    int compressState = 0;  // 0 reading, 1 input finished, 2 stream finished
    // The cap of result.body (VelmorHTTP::SetMaxBodyInMemory) and the host, for its message.
    int64_t maxBodyInMemory = VelmorHTTP::kDefaultMaxBodyInMemory;
    const char* host = "";
    // What the redirect policy needs: whether the request carries credentials at all, whether
    // any of them is bound to its host (every credential header but Authorization), where it
    // was sent first, and the domain within which Authorization may follow it.
    bool carriesCredentials = false;
    bool carriesHostBoundCredentials = false;
    CStr originHost;
    CStr originPort;
    CStr redirectDomain;
};

// An exception in the HTTP form: the answer's status, headers and body go with it.
CVException ResponseException(CVExceptionCode code, const char* name, const char* message,
                              const VelmorHTTPResult& result, const char* file, int line)
{
    return CVException(code, file, line, "", name, message, result.status, result.headers, result.body);
}

// The check of both readers: a final answer while the body is still being asked for means the
// server stopped listening to it.
void ThrowIfAnswered(HTTPOptions& options)
{
    VelmorHTTPResult& result = *options.result;
    // HeaderReceiver sets the status back to 0 after an interim block, so "100 Continue" does not
    // stop an upload; a status other than 0 belongs to a final answer.
    if (result.status == 0) {
        return;
    }
    CStr message;
    message.Format("Got headers while sending data (%d ST / %d GD [%ld/%ld])",
                   static_cast<int>(Now() - options.lastSendTime), static_cast<int>(options.lastGetDataSeconds),
                   static_cast<long>(result.bytesSent), static_cast<long>(options.sendLength));
    throw ResponseException(xSendCutoff, "xSendCutoff", message, result, __FILE__, __LINE__);
}

// Finds a header name at the start of a line of the block, ignoring case; the offset just
// after the name, or -1.
int FindHeaderAtLineStart(const char* headers, const char* name)
{
    size_t nameLength = strlen(name);
    if (headers == nullptr || nameLength == 0) {
        return -1;
    }
    const char* line = headers;
    while (*line) {
        // Compared at line starts only, so "Length:" does not match inside "Content-Length:". The
        // first match wins. In "HTTP/1.1 200\r\nETag: x" the name "ETag:" starts at offset 14, and
        // 19 is returned, the offset of the blank after the colon.
        if (strncasecmp(line, name, nameLength) == 0) {
            return static_cast<int>(line - headers + nameLength);
        }
        const char* next = strchr(line, '\n');
        if (next == nullptr) {
            break;
        }
        line = next + 1;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Callbacks

size_t BodyReceiver(char* data, size_t size, size_t count, void* context)
{
    HTTPOptions& options = *static_cast<HTTPOptions*>(context);
    size_t n = size * count;
    // Returning 0 for an empty block equals the size offered, so libcurl does not take it as a
    // failure.
    if (n == 0) {
        return 0;
    }
    try {
        // Waiting here, before the block is handled, keeps libcurl from reading more off the
        // socket and so slows the sender down.
        if (options.rateLimiter) {
            options.rateLimiter->download.WaitFor(static_cast<int>(n), false);
        }
        VelmorHTTPResult& result = *options.result;
        // Only the body of a successful answer goes to the caller's callback. An error page is
        // kept in result.body, so that it can travel with an exception and does not end up in the
        // caller's data.
        const bool toCaller = options.onDataReceived && result.IsSuccess();
        // The caller's running digest sees only bytes that are handed to the caller; an error body
        // between two partial reads goes to this request's own digest and does not spoil it.
        MD5Pipeline& digest =
            toCaller && options.continuedDigest != nullptr ? *options.continuedDigest : options.receivedDigest;
        digest.UpdateHash(data, static_cast<unsigned>(n));
        if (toCaller) {
            // Counts only bytes handed to the callback; for a body kept in memory bytesReceived
            // stays 0.
            result.bytesReceived += static_cast<int64_t>(n);
            options.onDataReceived(data, static_cast<int>(n), options.receivedContext);
        } else {
            CStr& body = result.body;
            // Tested before the body grows: with a cap of 100 and 90 bytes held, a block of 20 is
            // refused and the 90 stay.
            if (static_cast<int64_t>(body.GetLength()) + static_cast<int64_t>(n) > options.maxBodyInMemory) {
                CV_THROW_FORMAT(xFileTooLarge,
                                "The answer from %s is larger than %ld bytes, the most this program keeps in "
                                "memory; the request was stopped",
                                options.host, static_cast<long>(options.maxBodyInMemory));
            }
            int64_t total = options.receivedContext.totalLength;
            // A known length is reserved in one step: 5000 bytes announced reserve 5010. Otherwise
            // the buffer grows by half beyond the need, so 10000 bytes held plus 2000 new reserve
            // 18000, which keeps the number of copies low for long bodies.
            if (body.IsEmpty() && total > 0 && total <= kMaxPreallocatedBody) {
                body.Buffer(static_cast<unsigned>(total + 10));
            } else if (body.GetAllocLength() < body.GetLength() + n) {
                body.Buffer(static_cast<unsigned>((body.GetLength() + n) * 3 / 2));
            }
            body.CoreAddChars(data, static_cast<unsigned>(n));
        }
        return n;
    } catch (CVException& e) {
        options.StorePending(e, __FILE__, __LINE__);
    } catch (std::exception& e) {
        options.StoreUnexpected(e.what(), __FILE__, __LINE__);
    }
    // Fewer bytes than offered makes libcurl abort the transfer; MakeRequest then throws the
    // stored exception instead of libcurl's write error.
    return 0;
}

// Hands libcurl the next piece of an uncompressed body, straight from the source into libcurl's
// buffer. Returning 0 ends the body, and CURL_READFUNC_ABORT fails the request.
size_t PlainReader(char* buffer, size_t size, size_t count, void* context)
{
    HTTPOptions& options = *static_cast<HTTPOptions*>(context);
    VelmorHTTPResult& result = *options.result;
    // Once the announced count is reached, the body ends without another call to the source.
    // MemorySourceRead and FileSourceRead answer false at their end, which would otherwise count
    // as a failure.
    if (options.sendLength != -1 && result.bytesSent >= options.sendLength) {
        return 0;
    }
    if (options.dataSource == nullptr) {
        return CURL_READFUNC_ABORT;
    }
    try {
        ThrowIfAnswered(options);
        int64_t n = static_cast<int64_t>(size * count);
        if (options.sendLength != -1) {
            // Never asks beyond the announced length: with 10 announced and 6 sent, at most 4 are
            // requested however large the buffer is.
            n = std::min(n, options.sendLength - result.bytesSent);
        }
        if (options.rateLimiter) {
            // The limiter's return value replaces the amount to request, so a piece may be smaller
            // than libcurl's buffer.
            n = options.rateLimiter->upload.WaitFor(static_cast<int>(n), true);
        }
        int produced = 0;
        int64_t started = Now();
        if (!options.dataSource(buffer, &produced, static_cast<int>(n), options.sourceContext)) {
            CV_THROW_FORMAT(xInsufficientData, "Failed to get data for sending [%ld/%ld]",
                            static_cast<long>(result.bytesSent), static_cast<long>(options.sendLength));
        }
        // A source reporting more than was asked for would have written past libcurl's buffer. For
        // a body of unknown length, 0 bytes together with true is the way to end it.
        CV_ASSERT(produced >= 0 && produced <= n);
        // Handing libcurl 0 bytes ends the body: for a body of announced length that would
        // send it short without a word.
        if (produced == 0 && options.sendLength != -1) {
            CV_THROW_FORMAT(xInsufficientData, "Failed to get data for sending [%ld/%ld]",
                            static_cast<long>(result.bytesSent), static_cast<long>(options.sendLength));
        }
        options.lastSendTime = Now();
        options.lastGetDataSeconds = options.lastSendTime - started;
        options.sentDigest.UpdateHash(buffer, static_cast<unsigned>(produced));
        result.bytesSent += produced;
        return static_cast<size_t>(produced);
    } catch (CVException& e) {
        options.StorePending(e, __FILE__, __LINE__);
    } catch (std::exception& e) {
        options.StoreUnexpected(e.what(), __FILE__, __LINE__);
    }
    return CURL_READFUNC_ABORT;
}

// Feeds libcurl the deflated form of the source. Source data gathers in compressBuffer, deflate
// writes straight into libcurl's buffer, and input it leaves over waits for the next call.
size_t CompressingReader(char* buffer, size_t size, size_t count, void* context)
{
    HTTPOptions& options = *static_cast<HTTPOptions*>(context);
    VelmorHTTPResult& result = *options.result;
    if (options.dataSource == nullptr) {
        return CURL_READFUNC_ABORT;
    }
    if (options.compressState == 2) {
        return 0;
    }
    size_t n = size * count;
    try {
        z_stream& stream = options.deflateStream;
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = static_cast<uInt>(n);
        // Repeats until deflate has written at least one byte, because returning 0 would tell
        // libcurl that the body is complete.
        while (stream.avail_out == n) {
            if (options.compressState == 0 && options.compressFill < kCompressBufferSize) {
                ThrowIfAnswered(options);
                int wanted = kCompressBufferSize - options.compressFill;
                if (options.sendLength != -1) {
                    // May come out as 0, for an empty body for example; the source is then not
                    // called and the input counts as finished.
                    wanted = static_cast<int>(std::min<int64_t>(wanted, options.sendLength - result.bytesSent));
                }
                int produced = 0;
                if (wanted > 0) {
                    int64_t started = Now();
                    if (!options.dataSource(options.compressBuffer + options.compressFill, &produced, wanted,
                                            options.sourceContext)) {
                        CV_THROW(xInsufficientData, "Failed to get data for sending");
                    }
                    CV_ASSERT(produced >= 0 && produced <= wanted);
                    options.lastSendTime = Now();
                    options.lastGetDataSeconds = options.lastSendTime - started;
                    options.sentDigest.UpdateHash(options.compressBuffer + options.compressFill,
                                                  static_cast<unsigned>(produced));
                    // Counts source bytes before compression, the same measure as sendLength, not
                    // what goes over the wire.
                    result.bytesSent += produced;
                    options.compressFill += produced;
                }
                if (produced == 0 || (options.sendLength != -1 && result.bytesSent >= options.sendLength)) {
                    options.compressState = 1;
                }
            }
            stream.next_in = reinterpret_cast<Bytef*>(options.compressBuffer);
            stream.avail_in = static_cast<uInt>(options.compressFill);
            // A sync flush pushes out what has been fed so far, so the upload keeps moving;
            // Z_FINISH closes the stream and is repeated over several calls if libcurl's buffer
            // fills up first. Z_BUF_ERROR only means that no progress was possible this round, so
            // it is not treated as a failure.
            int rc = deflate(&stream, options.compressState == 1 ? Z_FINISH : Z_SYNC_FLUSH);
            if (rc == Z_STREAM_ERROR) {
                CV_THROW_FORMAT(xDeflateError, "Deflate of the request body failed (%d)", rc);
            }
            options.compressFill = static_cast<int>(stream.avail_in);
            if (stream.avail_in > 0) {
                // Leftover input moves to the front so that the next read can append to it: if
                // deflate took 16000 of 16384 bytes, the remaining 384 move down and up to 16000
                // more are requested.
                memmove(options.compressBuffer, stream.next_in, stream.avail_in);
            }
            if (rc == Z_STREAM_END) {
                options.compressState = 2;
                break;
            }
        }
        size_t bytes = n - stream.avail_out;
        if (options.rateLimiter && bytes > 0) {
            // The limiter is charged with compressed bytes, the ones that really use the line, and
            // only after they have been produced.
            options.rateLimiter->upload.WaitFor(static_cast<int>(bytes), false);
        }
        return bytes;
    } catch (CVException& e) {
        options.StorePending(e, __FILE__, __LINE__);
    } catch (std::exception& e) {
        options.StoreUnexpected(e.what(), __FILE__, __LINE__);
    }
    return CURL_READFUNC_ABORT;
}

// libcurl asks to start the body again (a redirect or an authentication round): only a seek
// to the start is possible, and only with the caller's rewind.
int Rewinder(void* context, curl_off_t offset, int origin)
{
    HTTPOptions& options = *static_cast<HTTPOptions*>(context);
    if (offset != 0 || origin != SEEK_SET) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    // Without a rewind function a body that has to be sent again fails the transfer, rather than
    // continuing from the middle of the source.
    if (options.rewind == nullptr) {
        return CURL_SEEKFUNC_FAIL;
    }
    try {
        if (!options.rewind(options.rewindContext)) {
            return CURL_SEEKFUNC_FAIL;
        }
        // The body is sent again from its start: count and digest it once, not twice.
        options.result->bytesSent = 0;
        options.sentDigest.Reset();
        return CURL_SEEKFUNC_OK;
    } catch (CVException& e) {
        options.StorePending(e, __FILE__, __LINE__);
    } catch (std::exception& e) {
        options.StoreUnexpected(e.what(), __FILE__, __LINE__);
    }
    return CURL_SEEKFUNC_FAIL;
}

// Tells answers that another one follows from the final answer. Redirect statuses are listed by
// number alone, whether or not they name a location; a status outside the list, such as 304, is
// final.
bool IsInterimBlock(int status, const CStr& block, bool viaProxy)
{
    switch (status) {
    case 100:
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
    case 407:
        return true;
    default:
        // A proxy answers CONNECT with its own success block. Taken as final, it would look like
        // the server's answer and make ThrowIfAnswered stop the upload before it began.
        return viaProxy && block.ContainsNoCase("connection established");
    }
}

bool IsRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The parts of a URL; false when libcurl cannot read it. A relative location is read against
// base.
bool SplitURLParts(const char* base, const char* location, CStr& scheme, CStr& host, CStr& port)
{
    CURLU* url = curl_url();
    if (url == nullptr) {
        return false;
    }
    // Setting a second URL on the same handle resolves it against the first, which is how a
    // relative location such as "/new" gets its scheme and host.
    bool ok = curl_url_set(url, CURLUPART_URL, base, 0) == CURLUE_OK &&
              (location == nullptr || curl_url_set(url, CURLUPART_URL, location, 0) == CURLUE_OK);
    CURLUPart parts[] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
    CStr* fields[] = {&scheme, &host, &port};
    for (int i = 0; ok && i < 3; ++i) {
        char* value = nullptr;
        // The default-port flag fills in a port that the URL leaves out, so an https URL without a
        // port and the same one with ":443" compare as equal. The loop stops at the first part
        // that cannot be read, so on false the outputs may be partly filled.
        ok = curl_url_get(url, parts[i], &value, CURLU_DEFAULT_PORT) == CURLUE_OK && value != nullptr;
        if (ok) {
            *fields[i] = value;
        }
        curl_free(value);
    }
    curl_url_cleanup(url);
    return ok;
}

bool HostWithinDomain(const CStr& host, const CStr& domain)
{
    if (domain.IsEmpty() || host.GetLength() < domain.GetLength()) {
        return false;
    }
    if (strcasecmp(host, domain) == 0) {
        return true;
    }
    size_t offset = host.GetLength() - domain.GetLength();
    // The character before the suffix has to be a dot: "eu.store" lies within "store" (offset 3,
    // dot at index 2), while "mystore" does not.
    return offset > 0 && host[static_cast<int>(offset) - 1] == '.' &&
           strcasecmp(static_cast<const char*>(host) + offset, domain) == 0;
}

// Decides on a redirect before libcurl follows it; throws when a request that carries
// credentials would take them elsewhere than over https to its own host (or, for Authorization
// alone, into its redirect domain).
void RedirectPolicy(HTTPOptions& options, int status)
{
    VelmorHTTPResult& result = *options.result;
    CStr location;
    // A request without credentials is left to libcurl's own redirect rules, and without a
    // Location header there is nothing to follow.
    if (!options.carriesCredentials || !VelmorHTTP::ExtractHeader("Location:", result.headers, location)) {
        return;
    }
    location.AllTrim(" \t");
    if (location.IsEmpty()) {
        return;
    }
    char* current = nullptr;
    // The location is resolved against the URL of the current hop, but the host is compared below
    // with the one first asked, so a chain of redirects cannot drift away step by step.
    curl_easy_getinfo(options.connection, CURLINFO_EFFECTIVE_URL, &current);
    CStr scheme, host, port;
    bool readable = current != nullptr && SplitURLParts(current, location, scheme, host, port);
    bool allowed = false;
    if (readable && strcasecmp(scheme, "https") == 0) {
        bool sameHost = strcasecmp(host, options.originHost) == 0 && port == options.originPort;
        // One host-bound credential is enough to rule out the wider domain, as libcurl would send
        // that header along with the others. An empty redirect domain matches no host.
        bool withinDomain = !options.carriesHostBoundCredentials && HostWithinDomain(host, options.redirectDomain);
        allowed = sameHost || withinDomain;
    }
    if (!allowed) {
        CStr message;
        if (readable) {
            message.Format("The server %s redirected a request that carries credentials to %s://%s:%s; it was not "
                           "followed, as credentials go only over HTTPS to the same host or within the storage "
                           "service's domain",
                           options.host, static_cast<const char*>(scheme), static_cast<const char*>(host),
                           static_cast<const char*>(port));
        } else {
            message.Format("The server %s redirected a request that carries credentials to a location that cannot "
                           "be read; it was not followed",
                           options.host);
        }
        // Thrown while result still holds the redirect's status and headers, so the exception
        // carries them. HeaderReceiver stores it and aborts the transfer before the next request
        // goes out.
        throw ResponseException(xHTTPBadResult, "xHTTPBadResult", message, result, __FILE__, __LINE__);
    }
    if (status == 307 || status == 308) {
        // The request goes again as it was, to a place the policy accepted: with its
        // Authorization also on a sibling host of the service.
        curl_easy_setopt(options.connection, CURLOPT_UNRESTRICTED_AUTH, 1L);
    }
}

// libcurl calls this once per header line. Lines gather in result.headers until the blank line
// ends the block, and only then is the block judged.
size_t HeaderReceiver(char* data, size_t size, size_t count, void* context)
{
    HTTPOptions& options = *static_cast<HTTPOptions*>(context);
    size_t n = size * count;
    VelmorHTTPResult& result = *options.result;
    try {
        bool blankLine = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
        if (!blankLine) {
            result.headers.CoreAddChars(data, static_cast<unsigned>(n));
            return n;
        }
        HTTPHeaderBlockInfo info = VelmorHTTP::ParseHeaderBlock(result.headers, options.viaProxy);
        int status = info.status;
        // Stored before the redirect check and the caller's callback, as an exception thrown from
        // either reports the status found in the result.
        result.status = status;
        HTTPDataReceivedContext& lengths = options.receivedContext;
        lengths.contentLength = info.contentLength;
        lengths.totalLength = info.totalLength;

        if (status == 307 || status == 308) {
            // The connection that gave this answer is closed after use instead of being kept.
            // MakeRequest sets the option back to 0 for the next request.
            curl_easy_setopt(options.connection, CURLOPT_FORBID_REUSE, 1L);
        }
        if (IsRedirectStatus(status)) {
            // Has to run before the block is emptied below, because it reads Location from
            // result.headers.
            RedirectPolicy(options, status);
        }
        if (info.interim) {
            result.headers.Empty();
            result.status = 0;
            lengths.contentLength = 0;
            lengths.totalLength = 0;
        } else if (options.onHeaders) {
            // Called for each final block, error statuses included, with a copy of the headers.
            // Throwing from the callback stops the request before its body is read.
            options.onHeaders(status, lengths.totalLength, CStr(result.headers), lengths.userData);
        }
        return n;
    } catch (CVException& e) {
        options.StorePending(e, __FILE__, __LINE__);
    } catch (std::exception& e) {
        options.StoreUnexpected(e.what(), __FILE__, __LINE__);
    }
    return 0;
}

int TraceWriter(CURL*, curl_infotype type, char* data, size_t size, void* context)
{
    HTTPOptions& options = *static_cast<HTTPOptions*>(context);
    if (!options.allowVerbose || velmorDebugLevel < LEVEL_VERBOSE) {
        return 0;
    }
    const char* prefix;
    switch (type) {
    case CURLINFO_TEXT:
        prefix = "INFO: ";
        break;
    case CURLINFO_HEADER_IN:
        prefix = "IN: ";
        break;
    case CURLINFO_HEADER_OUT:
        prefix = "OUT: ";
        break;
    // Body and TLS data have no case of their own, so they never reach the log.
    default:
        return 0;
    }
    try {
        // Redacted before the prefix goes on, so that a header line is still seen as one.
        CStr text;
        // libcurl's data has no terminating NUL, hence the copy by length.
        text.CoreAddChars(data, static_cast<unsigned>(size));
        text.AllTrim(" \t\r\n");
        CStr line(prefix);
        line += RedactSecretText(text);
        VELMOR_DEBUG_PRINT(LEVEL_VERBOSE, "HTTP %s", static_cast<const char*>(line));
    } catch (...) {
        // A trace line that cannot be written is not worth failing the request for.
    }
    return 0;
}

int ProgressRelay(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    HTTPOptions& options = *static_cast<HTTPOptions*>(context);
    if (options.onProgress == nullptr) {
        return 0;
    }
    try {
        // The callback returns nothing that is looked at; throwing is its way to cancel. The 1
        // returned below then makes libcurl abort.
        options.onProgress(options.progressContext);
        return 0;
    } catch (CVException& e) {
        options.StorePending(e, __FILE__, __LINE__);
    } catch (std::exception& e) {
        options.StoreUnexpected(e.what(), __FILE__, __LINE__);
    }
    return 1;
}

CURLcode CertificateLoader(CURL*, void* sslContext, void*)
{
    // Any value but 0 makes libcurl give up the connection before the handshake, so a failure to
    // load the roots fails the request.
    return static_cast<CURLcode>(VelmorTrustedRoots::AddToContext(sslContext));
}

// ---------------------------------------------------------------------------------------------
// Data sources of the convenience verbs

struct MemorySource {
    // Borrowed from the caller, not copied. That holds because the verbs return only after the
    // transfer has ended.
    const char* data;
    int64_t length;
    int64_t position;
};

bool MemorySourceRead(char* buffer, int* produced, int capacity, void* context)
{
    MemorySource& source = *static_cast<MemorySource*>(context);
    int64_t remaining = source.length - source.position;
    if (remaining <= 0) {
        *produced = 0;
        return false;
    }
    // With 10 bytes in all, position 8 and room for 16384, 2 bytes are copied and the position
    // becomes 10; a further call would return false.
    int count = static_cast<int>(std::min<int64_t>(remaining, capacity));
    memcpy(buffer, source.data + source.position, static_cast<size_t>(count));
    source.position += count;
    *produced = count;
    return true;
}

bool MemorySourceRewind(void* context)
{
    static_cast<MemorySource*>(context)->position = 0;
    return true;
}

bool FileSourceRead(char* buffer, int* produced, int capacity, void* context)
{
    // End of file and a read error both give 0 and so false, which the readers report as
    // xInsufficientData.
    size_t count = fread(buffer, 1, static_cast<size_t>(capacity), static_cast<FILE*>(context));
    *produced = static_cast<int>(count);
    return count > 0;
}

// ---------------------------------------------------------------------------------------------
// Sleep used by the retry loops

void RealSleep(unsigned int milliseconds)
{
    timespec wait;
    // Splits the time for nanosleep: 2500 ms becomes 2 seconds and 500000000 nanoseconds. When a
    // signal interrupts the sleep, the remaining time is written back into wait and the loop
    // sleeps only that.
    wait.tv_sec = milliseconds / 1000;
    wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

std::atomic<HTTPSleepFunction> sleepFunction{nullptr};

}  // namespace

// ---------------------------------------------------------------------------------------------
// VelmorHTTPResult

VelmorHTTPResult::VelmorHTTPResult() : status(0), bytesSent(0), bytesReceived(0)
{
    memset(receivedMD5, 0, sizeof(receivedMD5));
    memset(sentMD5, 0, sizeof(sentMD5));
}

void VelmorHTTPResult::Clear()
{
    // Leaves the two digests as they are; MakeRequest writes both once the transfer is over.
    status = 0;
    bytesSent = 0;
    bytesReceived = 0;
    headers.Empty();
    body.Empty();
}

CStr VelmorHTTPResult::GetReceivedMD5Hex() const
{
    CStr hex;
    for (uint8_t byte : receivedMD5) {
        // Two digits per byte with a leading zero, so 0x0a gives "0a" and the text always has 32
        // characters.
        hex.AppendFormat("%02x", byte);
    }
    return hex;
}

CStr VelmorHTTPResult::GetSentMD5Hex() const
{
    CStr hex;
    for (uint8_t byte : sentMD5) {
        hex.AppendFormat("%02x", byte);
    }
    return hex;
}

// ---------------------------------------------------------------------------------------------
// Sleep

void HTTPSleepMs(unsigned int milliseconds)
{
    HTTPSleepFunction function = sleepFunction.load();
    if (function) {
        function(milliseconds);
    } else {
        RealSleep(milliseconds);
    }
}

HTTPSleepFunction SetHTTPSleepFunctionForTesting(HTTPSleepFunction function)
{
    // Returns the function set before, so that a test can put it back.
    return sleepFunction.exchange(function);
}

namespace {
std::atomic<long> connectTimeoutSeconds{10};
}  // namespace

long SetHTTPConnectTimeoutForTesting(long seconds)
{
    return connectTimeoutSeconds.exchange(seconds);
}

namespace {
std::atomic<HTTPRequestObserver> requestObserver{nullptr};
}  // namespace

void SetHTTPRequestObserverForTesting(HTTPRequestObserver observer)
{
    requestObserver.store(observer);
}

// ---------------------------------------------------------------------------------------------
// Client management

VelmorHTTP::VelmorHTTP()
    : allowVerbose(true), useExpectContinue(true), verifyHost(false), keepAlive(false), rateLimiter(nullptr),
      cachedConnection(nullptr), maxBodyInMemory(kDefaultMaxBodyInMemory)
{
    CStr agent;
    agent.Format("%s HTTP/%d (%s %ld-bit)", "Corvane", 110, static_cast<const char*>(DescribeOS()), 64L);
    agent.CopyTo(userAgent, sizeof(userAgent));
    // Terminates the text even when the system's description was too long for the buffer.
    userAgent[sizeof(userAgent) - 1] = 0;
}

VelmorHTTP::~VelmorHTTP()
{
    // Empties the idle slot. A handle in use by a running request is not in the slot, so no
    // request may be running when the client is destroyed.
    SetKeepAlive(false);
}

void VelmorHTTP::GlobalInit()
{
    // Belongs at program start, before other threads use libcurl.
    curl_global_init(CURL_GLOBAL_ALL);
}

void VelmorHTTP::GlobalFree()
{
    curl_global_cleanup();
}

const CStr& VelmorHTTP::DescribeOS()
{
    static CStr* description = nullptr;
    static std::once_flag once;
    // The exception is caught inside the lambda on purpose: one that left it would make call_once
    // run the whole thing again at the next call. After a failure the description stays empty for
    // good.
    std::call_once(once, [] {
        description = new CStr();  // kept for the process's life: user agents are made until exit
        try {
            *description = GetLinuxDistroInfo().c_str();
        } catch (CVException&) {
            VELMOR_DEBUG_PRINT(3, "Unexpected exception caught in DescribeOS()");
        }
    });
    return *description;
}

void VelmorHTTP::SetProxyServer(const char* proxy)
{
    // The text is built before the lock is taken, so the lock covers only the assignment.
    // MakeRequest copies the setting at its start, so a change applies from the next request on.
    CStr packed(proxy ? proxy : "");
    VAutoMutex scope(&proxyLock);
    proxyServer = packed;
}

void VelmorHTTP::SetProxyServer(const ConfigProxyServer& proxy)
{
    CStr packed = proxy.GetPackedString();
    VAutoMutex scope(&proxyLock);
    proxyServer = packed;
}

CStr VelmorHTTP::GetProxyServer() const
{
    VAutoMutex scope(&proxyLock);
    return proxyServer;
}

void VelmorHTTP::SetRedirectDomain(const char* domain)
{
    // Null or empty allows no domain, so a redirect with credentials may then lead only to the
    // same host and port. The text shares the proxy's lock.
    CStr text(domain ? domain : "");
    VAutoMutex scope(&proxyLock);
    redirectDomain = text;
}

CStr VelmorHTTP::GetRedirectDomain() const
{
    VAutoMutex scope(&proxyLock);
    return redirectDomain;
}

void VelmorHTTP::SetKeepAlive(bool on)
{
    // The flag changes before the slot is emptied. The other way round, a request finishing in
    // between could put its handle into a slot that nobody clears afterwards.
    keepAlive.store(on);
    if (!on) {
        VAutoMutex scope(&keepAliveInfo.mutex);
        if (cachedConnection) {
            curl_easy_cleanup(static_cast<CURL*>(cachedConnection));
            cachedConnection = nullptr;
        }
    }
}

void* VelmorHTTP::GetConnection()
{
    if (keepAlive.load()) {
        VAutoMutex scope(&keepAliveInfo.mutex);
        if (cachedConnection) {
            // The handle leaves the slot while it is in use, so two requests at once never share
            // one; the second finds the slot empty and creates its own.
            void* handle = cachedConnection;
            cachedConnection = nullptr;
            return handle;
        }
    }
    return curl_easy_init();
}

// Takes back a handle from GetConnection and either parks it in the slot or closes it. The caller
// must not touch the handle afterwards.
void VelmorHTTP::ReleaseConnection(void* handle, bool reusable)
{
    if (handle == nullptr) {
        return;
    }
    if (keepAlive.load() && reusable) {
        // Reset keeps the open connections and caches of the handle, only the options go.
        curl_easy_reset(static_cast<CURL*>(handle));
        void* replaced;
        {
            VAutoMutex scope(&keepAliveInfo.mutex);
            // Checked again under the mutex: keep-alive turned off meanwhile has already emptied
            // the slot and must not find a handle in it afterwards.
            if (!keepAlive.load()) {
                replaced = handle;
            } else {
                // The newest handle wins: when two requests finish one after the other, the second
                // handle takes the slot and the first is closed. That happens after the mutex is
                // released, so other threads do not wait for it.
                replaced = cachedConnection;
                cachedConnection = handle;
            }
        }
        if (replaced) {
            curl_easy_cleanup(static_cast<CURL*>(replaced));
        }
    } else {
        curl_easy_cleanup(static_cast<CURL*>(handle));
    }
}

// ---------------------------------------------------------------------------------------------
// Verbs

void VelmorHTTP::Get(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                     int lowSpeedSeconds)
{
    // No data source, length -1 and no data callback: the whole answer ends up in result.body, up
    // to the client's cap.
    MakeRequest(result, https, HttpVerbGet, host, path, headers, lowSpeedSeconds, nullptr, nullptr, nullptr, nullptr,
                -1, nullptr, 0, false, nullptr, nullptr, nullptr, nullptr, 0);
}

void VelmorHTTP::Stream(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                        int64_t rangeStart, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                        void* context, HTTPProgressCallback onProgress, void* progressContext, int lowSpeedSeconds,
                        MD5Pipeline* continuedDigest)
{
    // The one context pointer serves both the data and the headers callback. The progress callback
    // has a context of its own.
    MakeRequest(result, https, HttpVerbGet, host, path, headers, lowSpeedSeconds, nullptr, context, onDataReceived,
                nullptr, -1, onHeaders, 0, false, nullptr, nullptr, onProgress, progressContext, rangeStart,
                continuedDigest);
}

void VelmorHTTP::Put(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                     int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext, int64_t maxSendRate,
                     int lowSpeedSeconds, bool compress, HTTPProgressCallback onProgress, void* progressContext)
{
    // No rewind is passed, so a PUT fails if libcurl has to start over a body it has already begun
    // to send.
    MakeRequest(result, https, HttpVerbPut, host, path, headers, lowSpeedSeconds, sourceContext, nullptr, nullptr,
                dataSource, length, nullptr, maxSendRate, compress, nullptr, nullptr, onProgress, progressContext, 0);
}

void VelmorHTTP::PutString(VelmorHTTPResult& result, bool https, const char* host, const char* path,
                           const char* headers, const CStr& body, int lowSpeedSeconds, bool compress)
{
    // The source points into the caller's text, which has to stay unchanged until the call
    // returns.
    MemorySource source = {body, static_cast<int64_t>(body.GetLength()), 0};
    Put(result, https, host, path, headers, source.length, MemorySourceRead, &source, 0, lowSpeedSeconds, compress,
        nullptr, nullptr);
}

void VelmorHTTP::PostString(VelmorHTTPResult& result, bool https, const char* host, const char* path,
                            const char* headers, const CStr& body, int lowSpeedSeconds)
{
    PostString(result, https, host, path, headers, body, nullptr, nullptr, nullptr, lowSpeedSeconds, nullptr, nullptr);
}

void VelmorHTTP::PostString(VelmorHTTPResult& result, bool https, const char* host, const char* path,
                            const char* headers, const char* buffer, int64_t start, int64_t end, int lowSpeedSeconds)
{
    // The range includes start and excludes end: 5 and 12 send 7 bytes, and equal values send an
    // empty body.
    CV_ASSERT(start >= 0 && end >= start);
    MemorySource source = {buffer + start, end - start, 0};
    Post(result, https, host, path, headers, source.length, MemorySourceRead, &source, MemorySourceRewind, &source,
         lowSpeedSeconds);
}

void VelmorHTTP::PostString(VelmorHTTPResult& result, bool https, const char* host, const char* path,
                            const char* headers, const CStr& body, HTTPDataReceivedCallback onDataReceived,
                            HTTPHeadersCallback onHeaders, void* context, int lowSpeedSeconds,
                            HTTPProgressCallback onProgress, void* progressContext)
{
    MemorySource source = {body, static_cast<int64_t>(body.GetLength()), 0};
    // The same source object serves reading and rewinding, so this POST can be sent again after a
    // redirect or an authentication round.
    MakeRequest(result, https, HttpVerbPost, host, path, headers, lowSpeedSeconds, &source, context, onDataReceived,
                MemorySourceRead, source.length, onHeaders, 0, false, MemorySourceRewind, &source, onProgress,
                progressContext, 0);
}

void VelmorHTTP::PostFile(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                          FILE* file, int lowSpeedSeconds)
{
    // The size is taken with the position put back at the start: the whole file is sent.
    int64_t length = GetFileSizeFromHandle(file);
    if (length < 0) {
        CV_THROW_FORMAT(xFileOpenFailed, "Unable to read the size of the file to send (%d)", errno);
    }
    // The file stays open and remains the caller's. No rewind is passed, so its body cannot be
    // sent a second time.
    Post(result, https, host, path, headers, length, FileSourceRead, file, lowSpeedSeconds);
}

void VelmorHTTP::Post(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                      int64_t length, HTTPDataSourceCallback dataSource, void* context, int lowSpeedSeconds)
{
    Post(result, https, host, path, headers, length, dataSource, context, nullptr, nullptr, lowSpeedSeconds);
}

void VelmorHTTP::Post(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                      int64_t length, HTTPDataSourceCallback dataSource, void* context, HTTPRewindCallback rewind,
                      void* rewindContext, int lowSpeedSeconds)
{
    MakeRequest(result, https, HttpVerbPost, host, path, headers, lowSpeedSeconds, context, nullptr, nullptr,
                dataSource, length, nullptr, 0, false, rewind, rewindContext, nullptr, nullptr, 0);
}

void VelmorHTTP::Head(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers)
{
    // Gives up after 10 seconds without data; Delete allows 20.
    MakeRequest(result, https, HttpVerbHead, host, path, headers, 10, nullptr, nullptr, nullptr, nullptr, -1, nullptr,
                0, false, nullptr, nullptr, nullptr, nullptr, 0);
}

void VelmorHTTP::Delete(VelmorHTTPResult& result, bool https, const char* host, const char* path, const char* headers)
{
    MakeRequest(result, https, HttpVerbDelete, host, path, headers, 20, nullptr, nullptr, nullptr, nullptr, -1, nullptr,
                0, false, nullptr, nullptr, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// MakeRequest

void VelmorHTTP::MakeRequest(VelmorHTTPResult& result, bool https, HttpVerb verb, const char* host, const char* path,
                             const char* headers, int lowSpeedSeconds, void* sourceContext, void* receivedContext,
                             HTTPDataReceivedCallback onDataReceived, HTTPDataSourceCallback dataSource,
                             int64_t sendLength, HTTPHeadersCallback onHeaders, int64_t maxSendRate, bool compress,
                             HTTPRewindCallback rewind, void* rewindContext, HTTPProgressCallback onProgress,
                             void* progressContext, int64_t rangeStart, MD5Pipeline* continuedDigest)
{
    CStr proxy = GetProxyServer();
    // Cleared first, so one result can serve several attempts and what a failed attempt leaves in
    // it belongs to that attempt alone.
    result.Clear();
    CURL* handle = static_cast<CURL*>(GetConnection());
    if (handle == nullptr) {
        CV_THROW(xHTTPRequestFailed, "Unable to create an HTTP connection handle");
    }
    char errorText[kErrorTextSize];
    // An empty text tells MakeTransferException that libcurl wrote no detail, and it then uses the
    // general message for the code.
    memset(errorText, 0, sizeof(errorText));

    HTTPOptions options;
    options.result = &result;
    options.connection = handle;
    options.sourceContext = sourceContext;
    options.receivedContext.userData = receivedContext;
    options.rateLimiter = rateLimiter;
    options.onDataReceived = onDataReceived;
    options.dataSource = dataSource;
    options.sendLength = sendLength;
    options.onHeaders = onHeaders;
    options.rewind = rewind;
    options.onProgress = onProgress;
    options.progressContext = progressContext;
    options.rewindContext = rewindContext;
    options.continuedDigest = continuedDigest;
    options.allowVerbose = allowVerbose;
    options.compress = compress;
    // A start value for the message of ThrowIfAnswered, in case the server answers before the
    // source has delivered anything.
    options.lastSendTime = Now();
    options.lastGetDataSeconds = 0;
    options.maxBodyInMemory = maxBodyInMemory.load();
    options.host = host ? host : "";
    options.redirectDomain = GetRedirectDomain();

    // libcurl's idea of the body length: a deflated body's length is not known beforehand.
    int64_t announcedLength = sendLength;
    if (compress) {
        if (deflateInit(&options.deflateStream, 9) != Z_OK) {
            // No guard object owns the handle, so it has to be given back by hand before throwing.
            // It is passed as not reusable and therefore closed.
            ReleaseConnection(handle, false);
            CV_THROW(xDeflateError, "Unable to start compressing the request body");
        }
        options.deflateStarted = true;
        options.AllocCompressBuffer();
        options.compressFill = 0;
        options.compressState = 0;
        announcedLength = -1;
    }

    HTTPProxySpec proxySpec;
    bool haveProxy = proxy.NotEmpty();
    if (haveProxy) {
        proxySpec = ParseProxyString(proxy);
    }
    CStr url;
    url.Format("%s://%s%s", https ? "https" : "http", host, path);
    CStr originScheme;
    SplitURLParts(url, nullptr, originScheme, options.originHost, options.originPort);
    // A body may be a password or the user's data; a credential in the query counts as well.
    options.carriesCredentials = (verb == HttpVerbPut || verb == HttpVerbPost) && dataSource != nullptr;
    // The log redactor serves as the detector: if it would change the path, the path holds
    // something secret.
    if (path != nullptr && RedactSecretText(path) != path) {
        options.carriesCredentials = true;
    }

    // In OpenSSL's cipher-list syntax this names a group of cipher suites; it does not set the
    // protocol version.
    curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST, "TLSv1.2");
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    // A sixth redirect fails the transfer and comes out as xHTTPRequestFailed.
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    // Only the web's own schemes, and a redirect never takes an https request (with its
    // credentials) to plain http.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, BodyReceiver);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &options);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, compress ? CompressingReader : PlainReader);
    curl_easy_setopt(handle, CURLOPT_READDATA, &options);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, Rewinder);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, &options);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, HeaderReceiver);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &options);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, TraceWriter);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &options);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, ProgressRelay);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &options);
    // libcurl calls the progress function only while this option is 0, so it replaces the 1 set
    // earlier. ProgressRelay is called even when the caller gave no callback.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 0L);
    {
        VAutoMutex scope(&debugLock);
        // libcurl calls the debug function only in verbose mode. TraceWriter tests the level again
        // on each call, as it may change during a transfer.
        if (allowVerbose && velmorDebugLevel > 4) {
            curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
        }
    }
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    if (haveProxy) {
        if (proxySpec.credentials.NotEmpty()) {
            curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, static_cast<const char*>(proxySpec.credentials));
            // libcurl chooses the method from the proxy's 407 answer; IsInterimBlock discards that
            // block, so the caller does not see it.
            curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
        }
        long type;
        // Types 4 and 5 leave the look-up of the target's name to the proxy, while 2 and 3 have it
        // resolved on this side. A number without a case is treated as a plain HTTP proxy.
        switch (proxySpec.proxyType) {
        case 1:
            type = CURLPROXY_HTTP_1_0;
            break;
        case 2:
            type = CURLPROXY_SOCKS4;
            break;
        case 3:
            type = CURLPROXY_SOCKS5;
            break;
        case 4:
            type = CURLPROXY_SOCKS4A;
            break;
        case 5:
            type = CURLPROXY_SOCKS5_HOSTNAME;
            break;
        default:
            type = CURLPROXY_HTTP;
            break;
        }
        curl_easy_setopt(handle, CURLOPT_PROXYTYPE, type);
        curl_easy_setopt(handle, CURLOPT_PROXY, static_cast<const char*>(proxySpec.server));
        options.viaProxy = true;
    } else {
        // The empty text: no proxy, not even one named by the environment.
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        options.viaProxy = false;
    }
    if (rangeStart != 0) {
        // A start of 1000 asks for "bytes=1000-". The Content-Range of the answer then supplies
        // the full size that the callbacks receive as totalLength.
        curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(rangeStart));
    }
    switch (verb) {
    case HttpVerbGet:
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        break;
    case HttpVerbPut:
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        if (announcedLength != -1) {
            curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(announcedLength));
        }
        break;
    case HttpVerbPost:
        // No post fields are set, so libcurl takes the body from the read function, just as for a
        // PUT.
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        if (announcedLength != -1) {
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(announcedLength));
        }
        break;
    case HttpVerbDelete:
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    case HttpVerbHead:
        // Also tells libcurl not to wait for a body, although the answer may announce a length.
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        break;
    }
    curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent);

    // Header list: every non-empty line of the caller's text (each one whole, so no line
    // break ever reaches the wire inside a header), then the encoding and Expect rules.
    curl_slist* headerList = nullptr;
    auto addHeader = [&headerList](const char* line) {
        // On failure the append returns null and leaves the old list intact, so the pointer is
        // replaced only on success and the list is not lost.
        curl_slist* grown = curl_slist_append(headerList, line);
        if (grown) {
            headerList = grown;
        }
    };
    if (headers && *headers) {
        CStr all(headers);
        const char* cursor = all;
        while (*cursor) {
            // Splits at any run of CR and LF: "A: 1\r\n\r\nB: 2" gives two headers, and the empty
            // line between them is skipped. An empty line passed on would end the header block
            // early.
            size_t length = strcspn(cursor, "\r\n");
            if (length > 0) {
                CStr line;
                line.CoreAddChars(cursor, static_cast<unsigned>(length));
                addHeader(line);
                int colon = line.Find(':');
                if (colon > 0) {
                    CStr name;
                    line.GetLeft(static_cast<unsigned>(colon), name);
                    name.AllTrim(" \t");
                    // Object metadata is stored content, whatever its names say.
                    bool metadata = strncasecmp(name, "x-amz-meta-", 11) == 0 ||
                                    strncasecmp(name, "x-object-meta-", 14) == 0;
                    if (!metadata && IsCredentialHeaderName(name)) {
                        options.carriesCredentials = true;
                        // Authorization alone may follow a redirect into the redirect domain; any
                        // other credential header ties the request to its first host and port.
                        if (strcasecmp(name, "Authorization") != 0) {
                            options.carriesHostBoundCredentials = true;
                        }
                    }
                }
            }
            cursor += length;
            while (*cursor == '\r' || *cursor == '\n') {
                ++cursor;
            }
        }
    }
    if (compress) {
        // deflateInit writes the zlib format, which is what HTTP means by "deflate".
        addHeader("Content-Encoding: deflate");
    }
    if (verb == HttpVerbPost) {
        // "Expect: 100-continue" lets the server refuse a request before the body is sent. A bare
        // "Expect:" makes libcurl leave the header out, which happens behind a proxy or when the
        // client has it turned off. For a PUT without either condition the choice is left to
        // libcurl.
        addHeader(!options.viaProxy && useExpectContinue ? "Expect: 100-continue" : "Expect:");
    } else if (verb == HttpVerbPut && (options.viaProxy || !useExpectContinue)) {
        addHeader("Expect:");
    }
    // libcurl keeps the pointer and does not copy the list, so it must live until the transfer is
    // over.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);
    // Less than 1 byte per second for lowSpeedSeconds ends the transfer as a time-out. No limit is
    // set on the total time, so a slow transfer that keeps moving may run as long as it needs.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(lowSpeedSeconds));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds.load());
    curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, 30L);
    // libcurl's own limit for this one request, in addition to any shared rate limiter; 0 or less
    // sets none.
    if (maxSendRate > 0) {
        curl_easy_setopt(handle, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(maxSendRate));
    }
    // Trust exactly the built-in roots (added by the loader), not libcurl's default store.
    curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, CertificateLoader);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // Always full host checking: a certificate that names another host is refused whatever
    // verifyHost says.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_URL, static_cast<const char*>(url));

    // Read once, so the same observer sees both the start and the end of a request even if it is
    // replaced meanwhile.
    HTTPRequestObserver observer = requestObserver.load();
    if (observer != nullptr) {
        observer(HTTPRequestStage::Sending, verb, host, path);
    }
    // Blocks until the transfer ends; the callbacks run on this thread during the call, so the
    // stack objects they point to stay valid.
    CURLcode code = curl_easy_perform(handle);
    if (options.deflateStarted) {
        deflateEnd(&options.deflateStream);
        options.deflateStarted = false;
    }
    // Also makes the release below close the handle. A real answer of 500 has the same effect, as
    // the two cases look alike there.
    if (result.status == 0) {
        result.status = 500;
    }
    // The list is taken off the handle before it is freed, so that the handle never points to
    // freed memory.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(headerList);
    if (options.continuedDigest != nullptr) {
        // Only peeked at, because the caller goes on feeding this digest in its next request. The
        // result then covers all the bytes read so far, not just those of this request.
        options.continuedDigest->PeekHash(result.receivedMD5);
    } else {
        options.receivedDigest.FinalizeHash(result.receivedMD5);
    }
    options.sentDigest.FinalizeHash(result.sentMD5);
    // Comes before the throws below, so a failed request does not leak its handle.
    ReleaseConnection(handle, result.status != 500);
    if (observer != nullptr) {
        bool answered = code == CURLE_OK && !options.pendingException;
        observer(answered ? HTTPRequestStage::Answered : HTTPRequestStage::Failed, verb, host, path);
    }

    if (options.pendingException) {
        options.pendingException->AddStackTrace(__FILE__, __LINE__, "");
        // A copy is thrown because options owns the stored exception and deletes it while the
        // stack unwinds. It goes ahead of the transport code, which would only say that a callback
        // aborted.
        throw CVException(*options.pendingException);
    }
    if (code != CURLE_OK) {
        VelmorOnlineCheck::Instance().ExpireCache();
        throw MakeTransferException(code, errorText, host);
    }
    // Catches a success answer that came before the whole body was taken. It also covers a
    // compressed body whose source ran dry early, since CompressingReader simply ends the stream
    // when it gets 0 bytes.
    if (result.IsSuccess() && options.sendLength != -1 && options.sendLength != result.bytesSent) {
        throw ResponseException(xSendCutoff, "xSendCutoff", "Got headers with remaining data", result, __FILE__,
                                __LINE__);
    }
}

// ---------------------------------------------------------------------------------------------
// Helpers

HTTPHeaderBlockInfo VelmorHTTP::ParseHeaderBlock(const char* block, bool viaProxy)
{
    HTTPHeaderBlockInfo info;
    // The status follows the first blank: "HTTP/1.1 404 Not Found" gives 404. A block without any
    // blank is refused with an exception, which ends the request.
    const char* blank = block ? strchr(block, ' ') : nullptr;
    if (blank == nullptr) {
        CV_THROW(xParseHeaderFailed, "Failed to find result string");
    }
    long status = strtol(blank + 1, nullptr, 10);
    info.status = static_cast<int>(std::max<long>(std::min<long>(status, INT32_MAX), INT32_MIN));
    CStr value;
    if (ExtractHeader("Content-Length:", block, value)) {
        info.contentLength = strtoll(value, nullptr, 10);
    } else {
        // -1 stands for an unknown length; a 204 answer has no body, so its length is known to be
        // 0.
        info.contentLength = info.status == 204 ? 0 : -1;
    }
    info.totalLength = info.contentLength;
    if (ExtractHeader("Content-Range:", block, value)) {
        int slash = value.Find('/');
        // For "bytes 1000-1999/5000" with a Content-Length of 1000, contentLength is 1000 and
        // totalLength 5000. A total given as "*" is not a digit, and totalLength then stays equal
        // to contentLength.
        if (slash >= 0 && isdigit(static_cast<unsigned char>(value[slash + 1]))) {
            info.totalLength = strtoll(static_cast<const char*>(value) + slash + 1, nullptr, 10);
        }
    }
    info.interim = IsInterimBlock(info.status, CStr(block), viaProxy);
    return info;
}

CVException VelmorHTTP::MakeTransferException(int curlCode, const char* errorText, const char* host)
{
    CStr text =
        RedactSecretText(errorText && *errorText ? errorText : curl_easy_strerror(static_cast<CURLcode>(curlCode)));
    // Points into text, which therefore has to stay alive until the exception has been built.
    const char* detail = text;
    const char* where = host ? host : "";
    // Sorts libcurl's codes into the program's own, so that callers can tell a failed look-up,
    // connection or time-out apart without knowing libcurl. The default case puts the number and
    // its standard text into the message.
    switch (curlCode) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return CreateCVException(xDNSLookupFailed, "DNS lookup failed: %s [%s]", "xDNSLookupFailed", __FILE__, __LINE__,
                                 "", detail, where);
    case CURLE_COULDNT_CONNECT:
        return CreateCVException(xConnectFailed, "HTTP connection failed: %s [%s]", "xConnectFailed", __FILE__,
                                 __LINE__, "", detail, where);
    case CURLE_SSL_CONNECT_ERROR:
        return CreateCVException(xSSLConnectFailed, "HTTPS connection failed: %s [%s]", "xSSLConnectFailed", __FILE__,
                                 __LINE__, "", detail, where);
    case CURLE_OPERATION_TIMEDOUT:
        return CreateCVException(xSocketTimeout, "HTTP connection timed out: %s", "xSocketTimeout", __FILE__, __LINE__,
                                 "", detail);
    case CURLE_SEND_ERROR:
        return CreateCVException(xSendDisconnected, "HTTP send disconnected: %s", "xSendDisconnected", __FILE__,
                                 __LINE__, "", detail);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
        return CreateCVException(xRecvDisconnected, "HTTP receive disconnected: %s", "xRecvDisconnected", __FILE__,
                                 __LINE__, "", detail);
    default:
        return CreateCVException(xHTTPRequestFailed, "HTTP error (%d) %s: %s", "xHTTPRequestFailed", __FILE__, __LINE__,
                                 "", curlCode, curl_easy_strerror(static_cast<CURLcode>(curlCode)), detail);
    }
}

CStr VelmorHTTP::ServiceDomainOf(const char* host)
{
    CStr name(host ? host : "");
    if (name.StartsWith("[")) {
        // An IPv6 address, with or without a port.
        int close = name.Find(']');
        if (close > 0) {
            // Cuts what follows the bracket, that is the port. This comes before the search for a
            // colon, which would otherwise stop inside the address.
            name.RemoveRight(name.GetLength() - static_cast<unsigned>(close) - 1);
        }
        return name;
    }
    int colon = name.Find(':');
    if (colon >= 0) {
        name.RemoveRight(name.GetLength() - static_cast<unsigned>(colon));
    }
    bool address = !name.IsEmpty();
    int dots = 0;
    for (unsigned i = 0; i < name.GetLength(); ++i) {
        char c = name[static_cast<int>(i)];
        if (c == '.') {
            ++dots;
        } else if (!isdigit(static_cast<unsigned char>(c))) {
            address = false;
        }
    }
    // A name of digits and dots is a numeric address and has no parent domain. With fewer than two
    // dots nothing is removed either: "a.b.c" becomes "b.c", but "b.c" stays, as "c" alone would
    // take in far too many hosts.
    if (address || dots < 2) {
        return name;
    }
    int firstDot = name.Find('.');
    name.RemoveLeft(static_cast<unsigned>(firstDot + 1));
    return name;
}

HTTPProxySpec VelmorHTTP::ParseProxyString(const char* proxy)
{
    HTTPProxySpec spec;
    CStr rest(proxy ? proxy : "");
    int scheme = rest.Find("://");
    if (scheme >= 0) {
        CStr name;
        rest.GetLeft(static_cast<unsigned>(scheme), name);
        spec.proxyType = ConfigProxyServer::ProxyTypeForProtocol(name);
        rest.RemoveLeft(static_cast<unsigned>(scheme + 3));
    }
    int at = rest.ReverseFind('@');
    if (at >= 0) {
        rest.GetLeft(static_cast<unsigned>(at), spec.credentials);
        rest.RemoveLeft(static_cast<unsigned>(at + 1));
    }
    spec.server = rest;
    return spec;
}

bool VelmorHTTP::SplitURL(const char* url, CStr& host, CStr& path, bool& https)
{
    if (url == nullptr) {
        return false;
    }
    const char* rest;
    // The scheme is matched in lower case only. When the function returns false, none of the
    // outputs has been touched.
    if (strncmp(url, "http://", 7) == 0) {
        https = false;
        rest = url + 7;
    } else if (strncmp(url, "https://", 8) == 0) {
        https = true;
        rest = url + 8;
    } else {
        return false;
    }
    const char* slash = strchr(rest, '/');
    host.Empty();
    if (slash == nullptr) {
        host = rest;
        path = "/";
    } else {
        host.CoreAddChars(rest, static_cast<unsigned>(slash - rest));
        path = slash;
    }
    return true;
}

bool VelmorHTTP::ExtractHeader(const char* name, const char* headers, CStr& value)
{
    int start = FindHeaderAtLineStart(headers, name);
    if (start < 0) {
        return false;
    }
    // The line has to end in a carriage return, or the header counts as absent and value is left
    // alone. The blank after the colon is kept, so "Content-Length: 12" gives " 12"; number
    // parsing skips it, and other callers have to trim.
    const char* end = strchr(headers + start, '\r');
    if (end == nullptr) {
        return false;
    }
    value.Empty();
    value.CoreAddChars(headers + start, static_cast<unsigned>(end - (headers + start)));
    return true;
}

bool VelmorHTTP::ExtractEtagHeader(const char* headers, CStr& etag)
{
    int start = FindHeaderAtLineStart(headers, "ETag:");
    if (start < 0) {
        return false;
    }
    const char* cursor = headers + start;
    while (*cursor == ' ' || *cursor == '\t' || *cursor == '"') {
        ++cursor;
    }
    // At most 32 characters (an MD5 in hex), never past the closing quote or the line's end;
    // an object uploaded in parts keeps its "-<parts>" suffix, which makes it another version
    // than an ordinary object of the same 32 digits.
    size_t length = strcspn(cursor, "\"\r\n");
    // 32 digits followed by "-12" have length 35: the suffix counts 2 digits, 33 + 2 equals 35,
    // and the whole text is kept. A suffix of six digits, or other text after the 32, is cut off.
    if (length > 32) {
        const size_t suffix = cursor[32] == '-' ? strspn(cursor + 33, "0123456789") : 0;
        length = suffix > 0 && suffix <= 5 && 33 + suffix == length ? length : 32;
    }
    // An empty tag counts as none, and etag keeps its former value.
    if (length == 0) {
        return false;
    }
    etag.Empty();
    etag.CoreAddChars(cursor, static_cast<unsigned>(length));
    return true;
}
