// The storage request base: bandwidth forwarding, the clock-skew retry rule, the ETag check and
// the header-block parsers shared by the concrete storage requests.
#include "BaseStorageRequest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorTime.h"

namespace {

// A storage service's answer is judged skewed from this many seconds on.
const int64_t kMaxHeadSkewSeconds = 121;

// The report names, indexed by BandwidthOperationType.
const char* const kBandwidthNames[] = {"un", "rd", "wr", "plcrd", "plcwr", "plsrd", "plswr", "plswrc", "get", "put"};

// The first place where name starts a line of the block (the block's start counts as a line
// start), or null.
const char* FindHeaderAtLineStart(const char* headers, const char* name)
{
    for (const char* at = strstr(headers, name); at != nullptr; at = strstr(at + 1, name)) {
        if (at == headers || at[-1] == '\n') {
            return at;
        }
    }
    return nullptr;
}

}  // namespace

const char* GetNameFromBandwidthOperationType(int type)
{
    if (type < 0 || type > 9) {
        return kBandwidthNames[0];
    }
    return kBandwidthNames[type];
}

BaseStorageRequest::BaseStorageRequest() : bandwidthReporter(this), clockOffset(0), useSSL(false), bucketID(0)
{
    http.SetKeepAlive(true);
    http.verifyHost = true;
}

BaseStorageRequest::~BaseStorageRequest() = default;

void BaseStorageRequest::ReportBandwidth(int id, BandwidthOperationType type, int64_t bytes)
{
    // The request is its own reporter until an owner gives it another: then nobody counts.
    if (bandwidthReporter != nullptr && bandwidthReporter != this) {
        bandwidthReporter->ReportBandwidth(id, type, bytes);
    }
}

void BaseStorageRequest::SetProxyServer(const char* proxy)
{
    http.SetProxyServer(proxy);
}

void BaseStorageRequest::SetRateLimiter(RateLimiterPair* limiters)
{
    http.SetRateLimiter(limiters);
}

void BaseStorageRequest::SetUseSSL(bool on)
{
    useSSL = on;
}

void BaseStorageRequest::SetBandwidthReporter(BandwidthReporter* reporter)
{
    bandwidthReporter = reporter != nullptr ? reporter : this;
}

void BaseStorageRequest::ReportBandwidth(BandwidthOperationType type, int64_t bytes)
{
    bandwidthReporter->ReportBandwidth(bucketID, type, bytes);
}

void BaseStorageRequest::SetBucketID(int id)
{
    bucketID = id;
}

int64_t BaseStorageRequest::GetAdjustedTime() const
{
    return Now() + clockOffset.load();
}

void BaseStorageRequest::DoRequestWithRetry(const std::function<void()>& request, VelmorHTTPResult& result,
                                            uint8_t retries, const std::function<bool(uint8_t)>& shouldRetry)
{
    VelmorHTTP::MakeRequestWithRetry(request, result, retries, [&](uint8_t attempt) {
        if (ShouldRetryWithTimeSkew(result)) {
            return true;
        }
        return shouldRetry ? shouldRetry(attempt) : false;
    });
}

bool BaseStorageRequest::ShouldRetryWithTimeSkew(const VelmorHTTPResult& result)
{
    // Only an answer to a request that moved nothing can be repeated as it was.
    if (result.status != 403 || result.bytesSent != 0 || result.bytesReceived != 0) {
        return false;
    }
    // The service's error document, read the way every HTTP failure reads it.
    CVException error(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "", static_cast<int>(result.status),
                      static_cast<const char*>(result.headers), static_cast<const char*>(result.body));
    int64_t now = Now();
    if (error.serverCode.Compare("RequestTimeTooSkewed") == 0) {
        // The service's time: the document's ServerTime, else its Date header. Without either
        // the offset cannot be known, and a guess would date every later request wrongly.
        int64_t serverTime = error.serverTime.NotEmpty() ? ISOTimeToTime(error.serverTime) : 0;
        if (serverTime <= 0) {
            serverTime = GetServerTimeFromHeaders(result.headers);
        }
        if (serverTime <= 0) {
            VELMOR_DEBUG_PRINT(3, "Clock skew reported without the server's time; not corrected.");
            return false;
        }
        clockOffset.store(static_cast<int32_t>(serverTime - now));
        VELMOR_DEBUG_PRINT(3, "Storage service clock is %d s away; retrying with the corrected time.",
                           static_cast<int>(clockOffset.load()));
        return true;
    }
    if (result.body.NotEmpty()) {
        return false;
    }
    // A body-less answer (HEAD): only the Date header tells the service's time.
    int64_t serverTime = GetServerTimeFromHeaders(result.headers);
    if (serverTime <= 0) {
        return false;
    }
    int64_t difference = now + clockOffset.load() - serverTime;
    if (std::llabs(difference) < kMaxHeadSkewSeconds) {
        return false;
    }
    clockOffset.store(static_cast<int32_t>(serverTime - now));
    VELMOR_DEBUG_PRINT(3, "Storage service clock is %d s away; retrying with the corrected time.",
                       static_cast<int>(clockOffset.load()));
    return true;
}

void ThrowHTTPBadResult(const VelmorHTTPResult& result, const char* file, int line)
{
    throw CVException(xHTTPBadResult, file, line, "", "xHTTPBadResult", "", static_cast<int>(result.status),
                      static_cast<const char*>(result.headers), static_cast<const char*>(result.body));
}

// ------------------------------------------------------------------------------------------
// Header blocks

bool GetHeaderValue(const char* headers, const char* name, char* out, int size)
{
    if (headers == nullptr || name == nullptr || out == nullptr || size <= 0) {
        return false;
    }
    const char* at = FindHeaderAtLineStart(headers, name);
    if (at == nullptr) {
        return false;
    }
    at += strlen(name);
    while (*at == ' ' || *at == '\t') {
        ++at;
    }
    const char* lineEnd = strchr(at, '\n');
    if (lineEnd == nullptr) {
        return false;
    }
    // The value with the character before the LF (its CR) must fit in size - 1 characters.
    size_t withCR = static_cast<size_t>(lineEnd - at);
    if (withCR > static_cast<size_t>(size - 1)) {
        return false;
    }
    size_t length = withCR > 0 ? withCR - 1 : 0;
    memcpy(out, at, length);
    out[length] = 0;
    return true;
}

CStr GetRawEtagHeader(const char* headers)
{
    char value[256];
    if (!GetHeaderValue(headers, "ETag:", value, sizeof value) &&
        !GetHeaderValue(headers, "Etag:", value, sizeof value)) {
        return CStr();
    }
    for (const char* c = value; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) {
            return CStr();
        }
    }
    return CStr(value);
}

int64_t GetLastModifiedTimeFromHeaders(const char* headers)
{
    char value[256];
    if (!GetHeaderValue(headers, "Last-Modified:", value, sizeof(value))) {
        return 0;
    }
    return HTTPTimeToTime(value);
}

int64_t GetServerTimeFromHeaders(const char* headers)
{
    char value[256];
    if (!GetHeaderValue(headers, "Date:", value, sizeof(value))) {
        return 0;
    }
    return HTTPTimeToTime(value);
}

int64_t GetContentLengthFromHeaders(const char* headers)
{
    char value[256];
    if (!GetHeaderValue(headers, "Content-Length:", value, sizeof(value))) {
        return 0;
    }
    return strtoll(value, nullptr, 10);
}

void VerifyEtagHeaders(const char* headers, const uint8_t md5[16], CStr* etagOut)
{
    // 36 bytes: a quoted digest (34 characters) with its CR and the terminator.
    char etagHeader[36];
    if (!GetHeaderValue(headers, "ETag:", etagHeader, sizeof(etagHeader)) &&
        !GetHeaderValue(headers, "Etag:", etagHeader, sizeof(etagHeader))) {
        if (velmorDebugLevel >= 3) {
            CVException missing(xMissingContentVerification, __FILE__, __LINE__, "", "xMissingContentVerification",
                                nullptr, "Missing content verification header");
            VAutoMutex scope(&debugLock);
            ExternDebugPrintException(ExceptionWarning, missing, "Missing content verification header");
        }
        return;
    }
    int etagOffset = 0;
    while (etagHeader[etagOffset] == ' ' || etagHeader[etagOffset] == '"') {
        ++etagOffset;
    }
    if (etagHeader[etagOffset] == 0) {
        CV_THROW(xAssertFailed, "etagHeader[etagOffset] != 0");
    }
    const char* digits = etagHeader + etagOffset;
    size_t available = strnlen(digits, 32);
    if (etagOut != nullptr) {
        *etagOut = "";
        etagOut->CoreAddChars(digits, static_cast<unsigned>(available));
    }
    for (int i = 0; i < 16; ++i) {
        // Characters past the value's end count as 0, like any other non-hex character.
        char high = static_cast<size_t>(2 * i) < available ? digits[2 * i] : 0;
        char low = static_cast<size_t>(2 * i + 1) < available ? digits[2 * i + 1] : 0;
        uint8_t value = static_cast<uint8_t>(std::max(HexDigitValue(high), 0) * 16 + std::max(HexDigitValue(low), 0));
        if (value != md5[i]) {
            CV_THROW(xContentVerificationFailed, "Incorrect content verification response");
        }
    }
}

void CheckListingProgress(const char* markerBefore, const char* markerAfter)
{
    // strcmp compares as unsigned bytes, the order in which the stores list names.
    if (strcmp(markerAfter, markerBefore) <= 0) {
        CV_THROW(xHTTPBadResult,
                 "The storage listing made no progress: the service announced more entries, but its last page did not "
                 "move past the previous one");
    }
}

// ---------------------------------------------------------------------------------------------
// Ranged reads

namespace {

const int kRangeRetries = 4;

// One ranged answer on its way to the caller: its headers are checked before any byte passes.
struct RangeAnswer {
    HTTPDataReceivedCallback onData = nullptr;
    HTTPHeadersCallback onHeaders = nullptr;
    void* context = nullptr;
    int64_t begin = 0;
    // Asked again without a range (an empty object).
    bool whole = false;
};

void OnRangeAnswerHeaders(int status, int64_t totalLength, CStr headers, void* context)
{
    RangeAnswer& answer = *static_cast<RangeAnswer*>(context);
    if (status >= 200 && status <= 299) {
        CStr range;
        if (status == 206 && VelmorHTTP::ExtractHeader("Content-Range:", headers, range)) {
            // "bytes <first>-<last>/<length>"
            const char* text = range.GetString();
            while (*text != '\0' && (*text < '0' || *text > '9')) {
                ++text;
            }
            if (strtoll(text, nullptr, 10) != answer.begin) {
                CV_THROW_FORMAT(xInvalidHTTPRange, "The storage answered a read from byte %ld with: %s",
                                static_cast<long>(answer.begin), range.GetString());
            }
        } else if (answer.begin != 0) {
            // A whole object where a later part of it was asked for would land at the wrong place.
            CV_THROW_FORMAT(xInvalidHTTPRange, "The storage answered a read from byte %ld without its range (%d)",
                            static_cast<long>(answer.begin), status);
        }
    }
    if (answer.onHeaders != nullptr) {
        answer.onHeaders(status, totalLength, headers, answer.context);
    }
}

void OnRangeAnswerData(const char* data, int length, const HTTPDataReceivedContext& received)
{
    RangeAnswer& answer = *static_cast<RangeAnswer*>(received.userData);
    HTTPDataReceivedContext forCaller = received;
    forCaller.userData = answer.context;
    answer.onData(data, length, forCaller);
}

}  // namespace

int64_t BaseStorageRequest::ReadFileRange(const char* path, HTTPDataReceivedCallback, HTTPHeadersCallback, void*,
                                          int64_t, int64_t, const char*)
{
    CV_THROW_FORMAT(xNotSupported, "This storage cannot read a part of an object: %s", path);
}

int64_t BaseStorageRequest::StreamRange(const std::function<void(const CStr&, HTTPDataReceivedCallback,
                                                                 HTTPHeadersCallback, void*, VelmorHTTPResult&)>& send,
                                        HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                                        void* context, int64_t begin, int64_t end, const char* version)
{
    CV_ASSERT(onDataReceived != nullptr && begin >= 0 && end > begin);
    RangeAnswer answer;
    answer.onData = onDataReceived;
    answer.onHeaders = onHeaders;
    answer.context = context;
    answer.begin = begin;
    CStr versionLine;
    if (version != nullptr && *version != '\0') {
        versionLine.Format("If-Match: %s\r\n", version);
    }
    CStr extra;
    extra.Format("Range: bytes=%ld-%ld\r\n%s", static_cast<long>(begin), static_cast<long>(end - 1),
                 versionLine.GetString());
    VelmorHTTPResult result;
    DoRequestWithRetry([&]() { send(extra, &OnRangeAnswerData, &OnRangeAnswerHeaders, &answer, result); }, result,
                       kRangeRetries,
                       [&](uint8_t) {
                           // An empty object has no byte 0 to give: ask for the whole (empty) object.
                           if (result.status == 416 && begin == 0 && !answer.whole) {
                               answer.whole = true;
                               extra = versionLine;
                               return true;
                           }
                           return false;
                       });
    if (result.status == 412) {
        CV_THROW_FORMAT(xContentVerificationFailed, "The object changed while it was being read: %s",
                        version != nullptr ? "its version is no longer the one read" : "");
    }
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
    ReportBandwidth(BandwidthRead, result.bytesReceived);
    return GetLastModifiedTimeFromHeaders(result.headers);
}
