// S3Request: the operations on single objects of the selected bucket: ranged reads, uploads,
// deletes, header queries and server-side copies.
//
// A read goes in ranges so that no request grows without bound:
//
//   range 1: bytes offset .. offset + 100 MiB - 1
//   range n: bytes next .. min(next + 100 MiB, object length) - 1,   next = offset + bytes so far
//
// until the bytes received reach the object's length (the total of the answers' Content-Range).
// Every range after the first asks with If-Match for the ETag of the first answer, so that an
// object replaced during the read fails it (xContentVerificationFailed) instead of handing on
// bytes of two versions. A range answered 416 from byte 0 (an empty object) is asked again without a Range header. A
// first range answered 416 from a later byte (the offset lies at or past the object's end) is
// an empty read: nothing is delivered. When the read started at byte 0, everything received is
// checked against the last answer's ETag: its MD5 for an ordinary object; for an object uploaded
// in parts ("<hex>-<parts>", S3Multipart.h) the multipart ETag recomputed with the part size its
// metadata records. Such an object without that metadata (another client's upload) cannot be
// checked whole; its ranges are still pinned to one version.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "CVException.h"
#include "S3Multipart.h"
#include "S3Request.h"
#include "VelmorDebug.h"
#include "VelmorSecurityUtil.h"
#include "VelmorXML.h"

namespace {

const int kRetries = 4;
const int kReadTimeoutSeconds = 20;
const int kWriteTimeoutSeconds = 180;
const int kCopyTimeoutSeconds = 40000;
const int64_t kDefaultReadRangeSize = 100 * 1024 * 1024;

std::atomic<int64_t> readRangeSize{kDefaultReadRangeSize};

// The state of one ReadFile, handed to the HTTP client as the callbacks' context.
struct OnFileDataRangeContext {
    // MD5 over every byte received, across all ranges: the HTTP client feeds it as the data
    // arrives, so each byte is digested once.
    MD5Pipeline rangeDigest;
    // The whole object's length as the last answer gave it.
    int64_t objectLength = 0;
    // Bytes received so far, across all ranges.
    int64_t bytesSoFar = 0;
    // The ETag of the first successful answer, as the store sent it: the version every later
    // range must come from.
    CStr etag;
    // Set on the first answer when the read starts at byte 0 and the object was uploaded in
    // parts with its part size recorded: the recomputation of its ETag.
    std::unique_ptr<MultipartEtagDigest> multipartDigest;
    // Whether the whole-content check applies: a read from byte 0.
    bool fromStart = false;
    HTTPHeadersCallback headersCallback = nullptr;
    HTTPDataReceivedCallback dataCallback = nullptr;
    void* callerContext = nullptr;
};

void OnRangeData(const char* data, int length, const HTTPDataReceivedContext& received)
{
    OnFileDataRangeContext& read = *static_cast<OnFileDataRangeContext*>(received.userData);
    read.bytesSoFar += length;
    read.objectLength = received.totalLength;
    if (read.multipartDigest != nullptr) {
        read.multipartDigest->Update(data, length);
    }
    HTTPDataReceivedContext forCaller;
    forCaller.contentLength = received.contentLength;
    forCaller.totalLength = received.totalLength;
    forCaller.userData = read.callerContext;
    read.dataCallback(data, length, forCaller);
}

void OnRangeHeaders(int status, int64_t totalLength, CStr headers, void* context)
{
    OnFileDataRangeContext& read = *static_cast<OnFileDataRangeContext*>(context);
    if (read.etag.IsEmpty() && status >= 200 && status <= 299) {
        read.etag = GetRawEtagHeader(headers);
        CStr partSize;
        if (read.fromStart && ParseMultipartEtag(read.etag, nullptr, nullptr) &&
            VelmorHTTP::ExtractHeader(kS3PartSizeHeaderLookup, headers, partSize)) {
            const int64_t bytes = strtoll(partSize.GetString(), nullptr, 10);
            // A size no upload of this system records is the metadata's fault, found at the end.
            read.multipartDigest = std::make_unique<MultipartEtagDigest>(bytes > 0 ? bytes : INT64_MAX);
        }
    }
    if (read.headersCallback != nullptr) {
        read.headersCallback(status, totalLength, headers, read.callerContext);
    }
}

// Keep-alive goes off between the further ranges of a read and back on when the read ends,
// however it ends.
class KeepAliveRestorer {
public:
    explicit KeepAliveRestorer(VelmorHTTP& client) : m_Client(client) { m_Client.SetKeepAlive(true); }
    ~KeepAliveRestorer() { m_Client.SetKeepAlive(true); }

private:
    VelmorHTTP& m_Client;
};

std::atomic<bool> reportedUncheckedMultipart{false};

}  // namespace

void VerifyS3ReadContent(const char* name, const char* headers, const uint8_t md5[16], MultipartEtagDigest* multipart)
{
    CStr etag = GetRawEtagHeader(headers);
    CStr stored;
    if (!ParseMultipartEtag(etag, nullptr, &stored)) {
        VerifyEtagHeaders(headers, md5, nullptr);
        return;
    }
    if (multipart == nullptr) {
        if (!reportedUncheckedMultipart.exchange(true)) {
            VELMOR_DEBUG_PRINT(4,
                               "%s was uploaded in parts without a record of their size: read without checking its "
                               "whole content (reported once)",
                               name);
        }
        return;
    }
    const CStr computed = multipart->Finalize();
    if (computed.CompareNoCase(stored) != 0) {
        CV_THROW_FORMAT(xContentVerificationFailed,
                        "Incorrect content verification response: %s read as %s, stored as %s (parts of %ld bytes)",
                        name, computed.GetString(), stored.GetString(), static_cast<long>(multipart->GetPartSize()));
    }
}

void S3Request::SetReadRangeSizeForTesting(int64_t bytes)
{
    readRangeSize.store(bytes > 0 ? bytes : kDefaultReadRangeSize);
}

int64_t S3Request::GetReadRangeSize()
{
    return readRangeSize.load();
}

int64_t S3Request::ReadFile(const char* name, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                            void* context, int64_t offset)
{
    CV_ASSERT(onDataReceived != nullptr);
    CStr path(resourcePrefix);
    path += EncodeObjectName(name);
    OnFileDataRangeContext read;
    read.headersCallback = onHeaders;
    read.dataCallback = onDataReceived;
    read.callerContext = context;
    read.fromStart = offset == 0;

    KeepAliveRestorer keepAlive(http);
    const int64_t rangeSize = GetReadRangeSize();
    int64_t start = offset;
    int64_t end = offset + rangeSize - 1;
    bool firstRange = true;
    VelmorHTTPResult result;
    for (;;) {
        CStr rangeLine;
        rangeLine.Format("Range:bytes=%ld-%ld", start, end);
        if (!firstRange) {
            rangeLine += "\r\nIf-Match: ";
            rangeLine += read.etag;
        }
        int64_t receivedBefore = read.bytesSoFar;
        DoRequestWithRetry(
            [&]() {
                CStr headers = GetHeaders(host, "GET", path, nullptr, pathStyle, rangeLine, nullptr);
                http.Stream(result, true, host, path, headers, 0, OnRangeData, OnRangeHeaders, &read, nullptr, nullptr,
                            kReadTimeoutSeconds, &read.rangeDigest);
            },
            result, kRetries,
            [&](uint8_t) {
                // An empty object has no byte 0 to give: ask for the whole (empty) object.
                if (result.status == 416 && start == 0 && rangeLine.NotEmpty()) {
                    rangeLine = "";
                    return true;
                }
                return false;
            });
        if (result.status == 416 && firstRange && start > 0) {
            // The offset lies at or past the object's end: there is nothing more to read. Asking
            // without a range would hand the caller the object again from its first byte.
            break;
        }
        if (result.status == 412 && !firstRange) {
            CV_THROW_FORMAT(xContentVerificationFailed, "The object changed while it was being read: %s", name);
        }
        if (!result.IsSuccess()) {
            STORAGE_THROW_BAD_RESULT(result);
        }
        ReportBandwidth(BandwidthRead, result.bytesReceived);
        int64_t nextStart = offset + read.bytesSoFar;
        if (read.objectLength <= nextStart) {
            break;
        }
        if (read.bytesSoFar == receivedBefore) {
            // The object is longer than what arrived, yet this range brought nothing: asking
            // again would never end, and stopping would pass a short read as complete.
            CV_THROW_FORMAT(xRecvDisconnected, "HTTP receive disconnected: no data at byte %ld of %ld", nextStart,
                            read.objectLength);
        }
        if (read.etag.IsEmpty()) {
            CV_THROW_FORMAT(xContentVerificationFailed,
                            "The read of %s cannot go on past its first range: the answer named no version", name);
        }
        start = nextStart;
        end = std::min(nextStart + rangeSize, read.objectLength) - 1;
        firstRange = false;
        http.SetKeepAlive(false);
    }

    uint8_t digest[16];
    read.rangeDigest.FinalizeHash(digest);
    if (offset == 0) {
        VerifyS3ReadContent(name, result.headers, digest, read.multipartDigest.get());
    }
    return GetLastModifiedTimeFromHeaders(result.headers);
}

int64_t S3Request::ReadFileRange(const char* name, HTTPDataReceivedCallback onDataReceived,
                                 HTTPHeadersCallback onHeaders, void* context, int64_t begin, int64_t end,
                                 const char* version)
{
    CStr path(resourcePrefix);
    path += EncodeObjectName(name);
    return StreamRange(
        [&](const CStr& extraHeaders, HTTPDataReceivedCallback onData, HTTPHeadersCallback onAnswer, void* answer,
            VelmorHTTPResult& result) {
            CStr headers = GetHeaders(host, "GET", path, nullptr, pathStyle, extraHeaders, nullptr);
            http.Stream(result, true, host, path, headers, 0, onData, onAnswer, answer, nullptr, nullptr,
                        kReadTimeoutSeconds);
        },
        onDataReceived, onHeaders, context, begin, end, version);
}

int64_t S3Request::WriteFile(const char* name, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                             bool returnModifiedTime, const char* extraHeaders, CStr* etag)
{
    CStr path(resourcePrefix);
    path += EncodeObjectName(name);
    if (length >= GetMultipartThreshold() && dataSource != nullptr && UploadsInParts()) {
        return WriteFileInParts(name, path, length, dataSource, sourceContext, returnModifiedTime, extraHeaders, etag);
    }
    return WriteFileInOnePut(name, path, length, dataSource, sourceContext, returnModifiedTime, extraHeaders, etag);
}

int64_t S3Request::WriteFileInOnePut(const char* name, const CStr& path, int64_t length,
                                     HTTPDataSourceCallback dataSource, void* sourceContext, bool returnModifiedTime,
                                     const char* extraHeaders, CStr* etag)
{
    VelmorHTTPResult result;
    DoRequestWithRetry(
        [&]() {
            CStr headers = GetHeaders(host, "PUT", path, nullptr, pathStyle, extraHeaders, nullptr);
            http.Put(result, true, host, path, headers, length, dataSource, sourceContext, 0, kWriteTimeoutSeconds,
                     false, nullptr, nullptr);
        },
        result, kRetries);
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
    ReportBandwidth(BandwidthWrite, result.bytesSent);
    VerifyEtagHeaders(result.headers, result.sentMD5, etag);
    return returnModifiedTime ? GetLastModifiedTime(name, nullptr, nullptr) : 0;
}

int64_t S3Request::UploadEmptyFile(const char* name, bool returnModifiedTime)
{
    try {
        // Through the virtual call, so that a locking wrapper takes part.
        return WriteFile(name, 0, nullptr, nullptr, returnModifiedTime, nullptr, nullptr);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void S3Request::DeleteFile(const char* name)
{
    CStr path(resourcePrefix);
    path += EncodeObjectName(name);
    DeleteResource(path);
}

namespace {

// One signed HEAD of an object path.
void HeadObject(S3Request& request, VelmorHTTP& client, const CStr& path, VelmorHTTPResult& result)
{
    request.DoRequestWithRetry(
        [&]() {
            CStr headers =
                request.GetHeaders(request.GetHost(), "HEAD", path, nullptr, request.IsPathStyle(), nullptr, nullptr);
            client.Head(result, true, request.GetHost(), path, headers);
        },
        result, kRetries);
}

}  // namespace

CStr S3Request::GetFileHeaders(const char* name)
{
    CStr path(resourcePrefix);
    path += EncodeObjectName(name);
    VelmorHTTPResult result;
    HeadObject(*this, http, path, result);
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
    return result.headers;
}

int64_t S3Request::GetLastModifiedTime(const char* name, int64_t* size, CStr* etag)
{
    CStr path(resourcePrefix);
    path += EncodeObjectName(name);
    VelmorHTTPResult result;
    HeadObject(*this, http, path, result);
    if (!result.IsSuccess()) {
        if (size != nullptr) {
            *size = 0;
        }
        if (result.status == 404) {
            return -1;
        }
        STORAGE_THROW_BAD_RESULT(result);
    }
    if (size != nullptr) {
        *size = GetContentLengthFromHeaders(result.headers);
    }
    if (etag != nullptr) {
        CStr found;
        if (!VelmorHTTP::ExtractEtagHeader(result.headers, found)) {
            found = "";
        }
        *etag = found;
    }
    return GetLastModifiedTimeFromHeaders(result.headers);
}

CStr S3Request::GetObjectEtag(const char* name, int64_t* modified)
{
    CStr path(resourcePrefix);
    path += EncodeObjectName(name);
    VelmorHTTPResult result;
    HeadObject(*this, http, path, result);
    if (!result.IsSuccess()) {
        if (result.status == 404) {
            return CStr();
        }
        STORAGE_THROW_BAD_RESULT(result);
    }
    CStr etag;
    if (!VelmorHTTP::ExtractEtagHeader(result.headers, etag)) {
        CV_THROW_FORMAT(xMissingContentVerification, "File missing Etag header: %s", static_cast<const char*>(path));
    }
    if (modified != nullptr) {
        *modified = GetLastModifiedTimeFromHeaders(result.headers);
    }
    return etag;
}

bool S3Request::CheckObjectExists(const char* name)
{
    CStr path(resourcePrefix);
    path += EncodeObjectName(name);
    VelmorHTTPResult result;
    HeadObject(*this, http, path, result);
    if (result.IsSuccess()) {
        return true;
    }
    if (result.status == 404) {
        return false;
    }
    STORAGE_THROW_BAD_RESULT(result);
}

void S3Request::CopyFile(const char* source, const char* target, const char* extraHeaders,
                         HTTPProgressCallback progress, void* progressContext, BaseStorageRequest* sourceRequest)
{
    S3Request* from = this;
    if (sourceRequest != nullptr) {
        from = dynamic_cast<S3Request*>(sourceRequest);
        CV_ASSERT(from != nullptr);
    }
    CStr path(resourcePrefix);
    path += EncodeObjectName(target);

    // The copy source names the source's bucket, then its object path; the metadata of the new
    // object is the given headers, not the source's.
    CStr copyHeaders("x-amz-copy-source: ");
    if (!from->pathStyle) {
        copyHeaders += '/';
        copyHeaders += from->bucketName;
    }
    copyHeaders += from->resourcePrefix;
    copyHeaders += EncodeObjectName(source);
    copyHeaders += "\r\n";
    if (extraHeaders != nullptr) {
        copyHeaders += extraHeaders;
    }
    copyHeaders += "x-amz-metadata-directive: REPLACE\r\n";

    VelmorHTTPResult result;
    DoRequestWithRetry(
        [&]() {
            CStr headers = GetHeaders(host, "PUT", path, nullptr, pathStyle, copyHeaders, nullptr);
            http.Put(result, true, host, path, headers, 0, nullptr, nullptr, 0, kCopyTimeoutSeconds, false, progress,
                     progressContext);
        },
        result, kRetries);
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
    VXMLDoc document;
    if (!document.ParseDocument(result.body, true)) {
        CV_THROW(xXMLParseFailed, document.GetErrorString());
    }
    VXMLElement* root = document.GetRootElement();
    if (root == nullptr) {
        CV_THROW(xXMLParseFailed, "Missing root element");
    }
    // A copy that fails late is reported inside a 200 answer as an error document.
    if (root->name != static_cast<const char*>(AWSElemPath("CopyObjectResult")) && root->name != "CopyObjectResult") {
        STORAGE_THROW_BAD_RESULT(result);
    }
}
