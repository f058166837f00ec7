// S3Request::WriteFileInParts: the upload of one large object in parts (S3's multipart upload),
// so that several connections carry it at once instead of one.
//
// Protocol (each request signed like any other, its sub-resource part of the signature):
//
//   1. initiate  POST   <object>?uploads                   the caller's headers and the part
//                                                            size header -> <UploadId>
//   2. parts     PUT    <object>?partNumber=N&uploadId=ID  part N's bytes -> ETag: their MD5
//   3. complete  POST   <object>?uploadId=ID               <CompleteMultipartUpload>, every part's
//                                                            number and ETag -> the object, whose
//                                                            ETag is the multipart ETag
//   on failure:  DELETE <object>?uploadId=ID               the parts are dropped
//
// Until the completion the store keeps the parts apart from the object: an older version stays
// as it is, and a failed upload never leaves a partial object behind.
//
// Threads: the caller's thread reads the source, once and in order (an encrypting source cannot
// be read twice), into part buffers, at most kPartsInFlight of them, so that an upload holds at
// most kPartsInFlight parts in memory; it hands each filled buffer to as many sender threads.
// A sender PUTs its part on a connection of its own, checks the answer's ETag against the MD5 of
// the bytes sent, and when an attempt fails sends the part again from its buffer: a retry never
// asks the source again. The first failure (a part refused for good, the storage gone, the
// source throwing because the operation was cancelled) stops everything: parts in flight are
// cancelled through their progress callback, no further part is read, the senders are joined,
// the upload is aborted (best effort: a failed abort is logged, and leaves only parts that no
// object refers to) and the failure is thrown as it came, as the single PUT would have thrown it.
//
// A lost answer of the completion: the store may have made the object. Before another attempt,
// and before failing, a HEAD asks whether the object now has the expected multipart ETag (the
// one computed from the parts' digests) and the length sent; if so the upload succeeded.
#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "CVException.h"
#include "HTTPSingleAttempt.h"
#include "S3Multipart.h"
#include "S3Request.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorXML.h"

namespace {

const int kRetries = 4;
const int kRequestTimeoutSeconds = 20;
const int kWriteTimeoutSeconds = 180;
const int64_t kMiB = 1024 * 1024;
const int64_t kDefaultThreshold = 64 * kMiB;
const int64_t kDefaultPartSize = 16 * kMiB;
// Parts held in memory and sent at once by one upload.
const int kPartsInFlight = 4;
// The most parts of one upload: the S3 layer of the storage peer allows 1,000 (S3 10,000); a
// larger object gets larger parts.
const int64_t kMaxParts = 1000;
// The most bytes asked of the source at once.
const int kSourceChunk = 256 * 1024;

std::atomic<int64_t> multipartThreshold{kDefaultThreshold};
std::atomic<int64_t> multipartPartSize{kDefaultPartSize};

std::mutex faultPlanLock;
S3Request::MultipartFaultPlan faultPlan;

S3Request::MultipartFault PlannedFault(const char* step, int part)
{
    S3Request::MultipartFaultPlan plan;
    {
        std::lock_guard<std::mutex> lock(faultPlanLock);
        plan = faultPlan;
    }
    return plan ? plan(step, part) : S3Request::MultipartFault::None;
}

// One attempt of one request of the upload, with the fault a test planned for it.
void Attempt(const char* step, int part, const char* host, VelmorHTTPResult& result, const std::function<void()>& send)
{
    const S3Request::MultipartFault fault = PlannedFault(step, part);
    if (fault == S3Request::MultipartFault::Refuse) {
        result.Clear();
        result.status = 503;
        result.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>ServiceUnavailable</Code>"
                      "<Message>Please reduce your request rate.</Message></Error>";
        return;
    }
    if (fault == S3Request::MultipartFault::ErrorInSuccess) {
        result.Clear();
        result.status = 200;
        result.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<Error><Code>InternalError</Code>"
                      "<Message>We encountered an internal error. Please try again.</Message></Error>";
        return;
    }
    if (fault == S3Request::MultipartFault::StorageDown) {
        result.Clear();
        throw VelmorHTTP::MakeTransferException(CURLE_COULDNT_CONNECT, nullptr, host);
    }
    send();
    if (fault == S3Request::MultipartFault::LoseAnswer) {
        throw VelmorHTTP::MakeTransferException(CURLE_RECV_ERROR, "Connection reset by peer", host);
    }
}

// Whether a failed attempt of a request that can be sent again as it was is worth another one.
bool IsPassingFailure(const VelmorHTTPResult& result)
{
    return result.status >= 500 || result.status == 408 || result.status == 429;
}

// The wait before attempt number `attempt` (1 the first retry): 1 s, 2 s, ... at most 5 s.
void WaitBeforeAttempt(int attempt)
{
    HTTPSleepMs(static_cast<unsigned>(std::min(attempt, 5) * 1000));
}

// The caller's header lines with the part size header added among the "x-amz-" lines in
// ascending order (the signature's canonical headers follow the order given), and a
// Content-Type when the caller gave none (a POST would otherwise be sent with a form's type,
// outside the signature).
CStr InitiateHeaders(const char* extraHeaders, int64_t partSize)
{
    CStr partLine;
    partLine.Format("%s: %ld\r\n", kS3PartSizeHeaderName, static_cast<long>(partSize));
    CStr headers;
    bool placed = false;
    bool haveContentType = false;
    for (const char* line = extraHeaders; line != nullptr && *line != '\0';) {
        const char* end = strstr(line, "\r\n");
        const size_t length = end != nullptr ? static_cast<size_t>(end - line) + 2 : strlen(line);
        CStr text;
        text.CoreAddChars(line, static_cast<unsigned>(length));
        if (!placed && strncasecmp(line, "x-amz-", 6) == 0) {
            const char* colon = static_cast<const char*>(memchr(line, ':', length));
            CStr name;
            name.CoreAddChars(line, static_cast<unsigned>(colon != nullptr ? colon - line : length));
            name.MakeLower();
            if (strcmp(name, kS3PartSizeHeaderName) > 0) {
                headers += partLine;
                placed = true;
            }
        }
        if (strncmp(line, "Content-Type:", 13) == 0) {
            haveContentType = true;
        }
        headers += text;
        line += length;
    }
    if (!placed) {
        headers += partLine;
    }
    if (!haveContentType) {
        headers += "Content-Type: application/octet-stream\r\n";
    }
    return headers;
}

// The first child of element named local in the service's namespace or in none.
VXMLElement* FindChild(const S3Request& request, VXMLElement* element, const char* local)
{
    if (element == nullptr) {
        return nullptr;
    }
    VXMLElement* child = element->GetChildByName(request.AWSElemPath(local));
    return child != nullptr ? child : element->GetChildByName(local);
}

bool IsNamed(const S3Request& request, const VXMLElement* element, const char* local)
{
    return element != nullptr &&
           (element->name == static_cast<const char*>(request.AWSElemPath(local)) || element->name == local);
}

// The root of an answer's XML body; leading blanks (a store's keep-alive while it assembles
// the object) are skipped.
VXMLElement* ParseAnswer(VXMLDoc& document, const CStr& body)
{
    const char* text = body.GetString();
    while (*text == ' ' || *text == '\r' || *text == '\n' || *text == '\t') {
        ++text;
    }
    if (!document.ParseDocument(text, true)) {
        CV_THROW(xXMLParseFailed, document.GetErrorString());
    }
    VXMLElement* root = document.GetRootElement();
    if (root == nullptr) {
        CV_THROW(xXMLParseFailed, "Missing root element");
    }
    return root;
}

// ------------------------------------------------------------------------------------------
// Parts

struct PartBuffer {
    // Part size bytes, left uninitialised: filling them twice would cost as much as reading.
    std::unique_ptr<char[]> bytes;
    int64_t length = 0;
    // Where the attempt under way reads next.
    int64_t cursor = 0;
    int number = 0;
};

bool ReadPartBuffer(char* buffer, int* produced, int capacity, void* context)
{
    PartBuffer& part = *static_cast<PartBuffer*>(context);
    const int64_t count = std::min<int64_t>(capacity, part.length - part.cursor);
    memcpy(buffer, part.bytes.get() + part.cursor, static_cast<size_t>(count));
    part.cursor += count;
    *produced = static_cast<int>(count);
    return true;
}

// Fills part with the source's next `length` bytes, on the caller's thread; a source that runs
// dry fails as the single PUT's does.
void FillPart(PartBuffer& part, int64_t length, HTTPDataSourceCallback source, void* context, int64_t readBefore,
              int64_t total)
{
    part.length = 0;
    while (part.length < length) {
        const int wanted = static_cast<int>(std::min<int64_t>(kSourceChunk, length - part.length));
        int produced = 0;
        if (!source(part.bytes.get() + part.length, &produced, wanted, context) || produced <= 0) {
            CV_THROW_FORMAT(xInsufficientData, "Failed to get data for sending [%ld/%ld]",
                            static_cast<long>(readBefore + part.length), static_cast<long>(total));
        }
        CV_ASSERT(produced <= wanted);
        part.length += produced;
    }
}

// The sender threads of one upload and the buffers they share with the reading thread.
class PartSenders {
public:
    PartSenders(S3Request& request, const CStr& path, const CStr& uploadId, int senders, int64_t partSize)
        : m_Request(request), m_Path(path), m_UploadId(uploadId), m_PartSize(partSize),
          m_SingleAttempt(HTTPSingleAttempt::Active())
    {
        for (int i = 0; i < senders; ++i) {
            try {
                m_Threads.emplace_back([this] { Run(); });
            } catch (const std::system_error& e) {
                VELMOR_DEBUG_PRINT(2, "Could not start an upload sender (%s); going on with %d", e.what(),
                                   static_cast<int>(m_Threads.size()));
                break;
            }
        }
        if (m_Threads.empty()) {
            CV_THROW(xFailed, "Could not start a thread to upload the parts of the file");
        }
    }

    ~PartSenders() { Stop(); }

    // A free buffer for the next part, made on first need; null once a part has failed.
    // Caller's thread.
    PartBuffer* TakeFreeBuffer()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        m_Changed.wait(lock, [&] { return m_Failed || !m_Free.empty() || m_Made < kPartsInFlight; });
        if (m_Failed) {
            return nullptr;
        }
        if (m_Free.empty()) {
            m_Buffers.push_back(std::make_unique<PartBuffer>());
            m_Buffers.back()->bytes.reset(new char[static_cast<size_t>(m_PartSize)]);
            ++m_Made;
            return m_Buffers.back().get();
        }
        PartBuffer* part = m_Free.back();
        m_Free.pop_back();
        return part;
    }

    // Hands a filled buffer to the senders. Caller's thread.
    void Send(PartBuffer* part)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Queue.push_back(part);
        m_Changed.notify_all();
    }

    // Stops sending because the reading failed: parts in flight are cancelled, waiting ones
    // dropped, the senders ended. The reading's failure is the one to report.
    void Abandon()
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Failed = true;
            m_Changed.notify_all();
        }
        Stop();
    }

    // Waits for every part handed over and ends the senders; rethrows the first failure.
    void Finish()
    {
        Stop();
        if (m_Failure) {
            std::rethrow_exception(m_Failure);
        }
    }

    // The MD5 of each part sent, by part number - 1. After Finish.
    const std::vector<std::array<uint8_t, 16>>& PartDigests() const { return m_Digests; }

private:
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Closing = true;
            m_Changed.notify_all();
        }
        for (std::thread& thread : m_Threads) {
            thread.join();
        }
        m_Threads.clear();
    }

    void Run()
    {
        std::optional<HTTPSingleAttempt> singleAttempt;
        if (m_SingleAttempt) {
            singleAttempt.emplace();
        }
        for (;;) {
            PartBuffer* part = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_Lock);
                m_Changed.wait(lock, [&] { return !m_Queue.empty() || m_Closing; });
                if (m_Queue.empty()) {
                    return;
                }
                part = m_Queue.front();
                m_Queue.pop_front();
                if (m_Failed) {
                    m_Free.push_back(part);
                    m_Changed.notify_all();
                    continue;
                }
            }
            try {
                uint8_t digest[16];
                SendPart(*part, digest);
                std::lock_guard<std::mutex> lock(m_Lock);
                if (m_Digests.size() < static_cast<size_t>(part->number)) {
                    m_Digests.resize(static_cast<size_t>(part->number));
                }
                memcpy(m_Digests[static_cast<size_t>(part->number - 1)].data(), digest, 16);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m_Lock);
                // A part cancelled because another failed is not the failure to report.
                if (!m_Failure && !m_Failed) {
                    m_Failure = std::current_exception();
                }
                m_Failed = true;
            }
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Free.push_back(part);
            m_Changed.notify_all();
        }
    }

    // Cancels a part in flight once the upload has failed.
    static void OnProgress(void* context)
    {
        PartSenders& self = *static_cast<PartSenders*>(context);
        std::lock_guard<std::mutex> lock(self.m_Lock);
        if (self.m_Failed) {
            CV_THROW(xOperationAborted, "The upload of the file's other parts failed");
        }
    }

    // PUTs one part, attempt after attempt from its buffer, until the store holds exactly its
    // bytes (the answer's ETag is their MD5) or the attempts are spent.
    void SendPart(PartBuffer& part, uint8_t digest[16])
    {
        CStr subResource;
        subResource.Format("partNumber=%d&uploadId=%s", part.number, m_UploadId.GetString());
        CStr query;
        query.Format("%s?partNumber=%d&uploadId=%s", m_Path.GetString(), part.number,
                     S3Request::EncodeQueryValue(m_UploadId).GetString());
        const CStr host = m_Request.GetHost();
        VelmorHTTP& http = m_Request.GetHTTP();
        for (int attempt = 0;; ++attempt) {
            if (attempt > 0) {
                WaitBeforeAttempt(attempt);
            }
            const bool last = attempt >= kRetries || m_SingleAttempt;
            VelmorHTTPResult result;
            try {
                part.cursor = 0;
                Attempt("part", part.number, host, result, [&]() {
                    CStr headers = m_Request.GetHeaders(host, "PUT", m_Path, subResource, m_Request.IsPathStyle(),
                                                        nullptr, nullptr);
                    http.Put(result, true, host, query, headers, part.length, ReadPartBuffer, &part, 0,
                             kWriteTimeoutSeconds, false, OnProgress, this);
                });
            } catch (CVException& e) {
                if (!e.IsConnectionException() || last || IsFailed()) {
                    CV_RETHROW(e);
                }
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Part %d of an upload failed; sending it again",
                                       part.number);
                continue;
            }
            if (m_Request.ShouldRetryWithTimeSkew(result) && attempt < kRetries) {
                continue;
            }
            if (!result.IsSuccess()) {
                if (IsPassingFailure(result) && !last) {
                    VELMOR_DEBUG_PRINT(3, "Part %d of an upload was answered %d; sending it again", part.number,
                                       static_cast<int>(result.status));
                    continue;
                }
                STORAGE_THROW_BAD_RESULT(result);
            }
            try {
                VerifyEtagHeaders(result.headers, result.sentMD5, nullptr);
            } catch (CVException& e) {
                if (last) {
                    CV_RETHROW(e);
                }
                VELMOR_DEBUG_EXCEPTION(2, ExceptionWarning, e, "Part %d of an upload arrived damaged; sending it again",
                                       part.number);
                continue;
            }
            m_Request.ReportBandwidth(BandwidthWrite, result.bytesSent);
            memcpy(digest, result.sentMD5, 16);
            return;
        }
    }

    bool IsFailed()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Failed;
    }

    S3Request& m_Request;
    const CStr m_Path;
    const CStr m_UploadId;
    const int64_t m_PartSize;
    const bool m_SingleAttempt;
    std::vector<std::thread> m_Threads;

    // Shared, under m_Lock.
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<std::unique_ptr<PartBuffer>> m_Buffers;
    int m_Made = 0;
    std::vector<PartBuffer*> m_Free;
    std::deque<PartBuffer*> m_Queue;
    bool m_Closing = false;
    bool m_Failed = false;
    std::exception_ptr m_Failure;
    std::vector<std::array<uint8_t, 16>> m_Digests;
};

}  // namespace

void S3Request::SetMultipartSizesForTesting(int64_t threshold, int64_t partSize)
{
    multipartThreshold.store(threshold > 0 ? threshold : kDefaultThreshold);
    multipartPartSize.store(partSize > 0 ? partSize : kDefaultPartSize);
}

int64_t S3Request::GetMultipartThreshold()
{
    return multipartThreshold.load();
}

int64_t S3Request::GetMultipartPartSize()
{
    return multipartPartSize.load();
}

void S3Request::SetMultipartFaultPlanForTesting(MultipartFaultPlan plan)
{
    std::lock_guard<std::mutex> lock(faultPlanLock);
    faultPlan = std::move(plan);
}

int64_t S3Request::WriteFileInParts(const char* name, const CStr& path, int64_t length,
                                    HTTPDataSourceCallback dataSource, void* sourceContext, bool returnModifiedTime,
                                    const char* extraHeaders, CStr* etag)
{
    int64_t partSize = GetMultipartPartSize();
    if ((length + partSize - 1) / partSize > kMaxParts) {
        partSize = ((length + kMaxParts - 1) / kMaxParts + kMiB - 1) / kMiB * kMiB;
    }
    const int64_t partCount = (length + partSize - 1) / partSize;

    // 1. Initiate.
    VelmorHTTPResult result;
    const CStr initiateHeaders = InitiateHeaders(extraHeaders, partSize);
    CStr initiatePath(path);
    initiatePath += "?uploads";
    try {
        DoRequestWithRetry(
            [&]() {
                Attempt("initiate", 0, host, result, [&]() {
                    CStr headers = GetHeaders(host, "POST", path, "uploads", pathStyle, initiateHeaders, nullptr);
                    http.PostString(result, true, host, initiatePath, headers, CStr(), kRequestTimeoutSeconds);
                });
            },
            result, kRetries);
    } catch (CVException& e) {
        if (e.FindNestedException(xRequestSignDenied) == nullptr) {
            CV_RETHROW(e);
        }
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                               "The signer would not start an upload of %s in parts; "
                               "sending it in one piece",
                               name);
        return WriteFileInOnePut(name, path, length, dataSource, sourceContext, returnModifiedTime, extraHeaders, etag);
    }
    if (!result.IsSuccess()) {
        STORAGE_THROW_BAD_RESULT(result);
    }
    CStr uploadId;
    {
        VXMLDoc document;
        VXMLElement* root = ParseAnswer(document, result.body);
        VXMLElement* id =
            IsNamed(*this, root, "InitiateMultipartUploadResult") ? FindChild(*this, root, "UploadId") : nullptr;
        if (id == nullptr || *id->GetData() == '\0') {
            CV_THROW_FORMAT(xBadXML, "The storage began an upload of %s without naming it", name);
        }
        uploadId = id->GetData();
    }
    const CStr uploadQuery = CStr("uploadId=") + uploadId;
    CStr uploadPath(path);
    uploadPath += "?uploadId=";
    uploadPath += EncodeQueryValue(uploadId);

    try {
        // 2. The parts: read here, sent by the senders.
        std::vector<std::array<uint8_t, 16>> digests;
        {
            PartSenders senders(*this, path, uploadId, static_cast<int>(std::min<int64_t>(kPartsInFlight, partCount)),
                                partSize);
            try {
                int64_t read = 0;
                for (int number = 1; number <= partCount; ++number) {
                    PartBuffer* part = senders.TakeFreeBuffer();
                    if (part == nullptr) {
                        break;
                    }
                    const int64_t partLength = std::min(partSize, length - read);
                    FillPart(*part, partLength, dataSource, sourceContext, read, length);
                    part->number = number;
                    read += partLength;
                    senders.Send(part);
                }
            } catch (...) {
                senders.Abandon();
                throw;
            }
            senders.Finish();
            digests = senders.PartDigests();
        }
        CV_ASSERT(static_cast<int64_t>(digests.size()) == partCount);

        // 3. Complete.
        MultipartEtagDigest expected(partSize);
        CStr body("<CompleteMultipartUpload>");
        for (size_t i = 0; i < digests.size(); ++i) {
            expected.AddPartDigest(digests[i].data());
            body.AppendFormat("<Part><PartNumber>%d</PartNumber><ETag>\"%s\"</ETag></Part>", static_cast<int>(i + 1),
                              GetHexString(digests[i].data(), 16).GetString());
        }
        body += "</CompleteMultipartUpload>";
        const CStr expectedEtag = expected.Finalize();

        // Whether the object stands as this upload made it: the answer to a completion may be
        // lost after the store carried it out.
        auto objectIsThisUpload = [&]() {
            VelmorHTTPResult head;
            DoRequestWithRetry(
                [&]() {
                    Attempt("head", 0, host, head, [&]() {
                        CStr headers = GetHeaders(host, "HEAD", path, nullptr, pathStyle, nullptr, nullptr);
                        http.Head(head, true, host, path, headers);
                    });
                },
                head, kRetries);
            if (head.status == 404) {
                return false;
            }
            if (!head.IsSuccess()) {
                STORAGE_THROW_BAD_RESULT(head);
            }
            CStr stored;
            return ParseMultipartEtag(GetRawEtagHeader(head.headers), nullptr, &stored) &&
                   stored.CompareNoCase(expectedEtag) == 0 && GetContentLengthFromHeaders(head.headers) == length;
        };

        const bool singleAttempt = HTTPSingleAttempt::Active();
        for (int attempt = 0;; ++attempt) {
            if (attempt > 0) {
                WaitBeforeAttempt(attempt);
            }
            const bool last = attempt >= kRetries || singleAttempt;
            VelmorHTTPResult completion;
            std::unique_ptr<CVException> lost;
            try {
                Attempt("complete", 0, host, completion, [&]() {
                    CStr headers = GetHeaders(host, "POST", path, uploadQuery, pathStyle,
                                              "Content-Type: application/xml\r\n", nullptr);
                    http.PostString(completion, true, host, uploadPath, headers, body, kWriteTimeoutSeconds);
                });
            } catch (CVException& e) {
                if (!e.IsConnectionException()) {
                    CV_RETHROW(e);
                }
                lost = std::make_unique<CVException>(e);
            }
            if (lost == nullptr) {
                if (ShouldRetryWithTimeSkew(completion) && attempt < kRetries) {
                    continue;
                }
                if (completion.IsSuccess()) {
                    VXMLDoc document;
                    VXMLElement* root = ParseAnswer(document, completion.body);
                    if (!IsNamed(*this, root, "CompleteMultipartUploadResult")) {
                        // A failure the store found after it had answered 200.
                        STORAGE_THROW_BAD_RESULT(completion);
                    }
                    VXMLElement* stored = FindChild(*this, root, "ETag");
                    CStr storedEtag;
                    if (stored == nullptr || !ParseMultipartEtag(stored->GetData(), nullptr, &storedEtag) ||
                        storedEtag.CompareNoCase(expectedEtag) != 0) {
                        CV_THROW_FORMAT(xContentVerificationFailed,
                                        "Incorrect content verification response: the storage made %s of other parts "
                                        "(%s, expected %s)",
                                        name, stored != nullptr ? stored->GetData() : "no ETag",
                                        expectedEtag.GetString());
                    }
                    break;
                }
                // 404: the upload is gone, perhaps completed by an attempt whose answer was lost.
                if (!IsPassingFailure(completion) && completion.status != 404) {
                    STORAGE_THROW_BAD_RESULT(completion);
                }
            }
            if (objectIsThisUpload()) {
                VELMOR_DEBUG_PRINT(3, "The completion of %s went unanswered, but the object stands complete", name);
                break;
            }
            if (last) {
                if (lost != nullptr) {
                    CV_RETHROW(*lost);
                }
                STORAGE_THROW_BAD_RESULT(completion);
            }
        }
        if (etag != nullptr) {
            *etag = expectedEtag;
        }
    } catch (CVException& e) {
        AbortUpload(name, path, uploadPath, uploadQuery);
        CV_RETHROW(e);
    } catch (...) {
        AbortUpload(name, path, uploadPath, uploadQuery);
        throw;
    }
    return returnModifiedTime ? GetLastModifiedTime(name, nullptr, nullptr) : 0;
}

void S3Request::AbortUpload(const char* name, const CStr& path, const CStr& uploadPath, const CStr& uploadQuery)
{
    // Best effort: the parts only cost space, while the failure is what the caller must hear.
    try {
        VelmorHTTPResult abort;
        DoRequestWithRetry(
            [&]() {
                Attempt("abort", 0, host, abort, [&]() {
                    CStr headers = GetHeaders(host, "DELETE", path, uploadQuery, pathStyle, nullptr, nullptr);
                    http.Delete(abort, true, host, uploadPath, headers);
                });
            },
            abort, kRetries);
        if (!abort.IsSuccess() && abort.status != 404) {
            VELMOR_DEBUG_PRINT(2, "The failed upload of %s could not be aborted (%d); its parts stay stored", name,
                               static_cast<int>(abort.status));
        }
    } catch (CVException& abortFailure) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionWarning, abortFailure,
                               "The failed upload of %s could not be aborted; its parts stay stored", name);
    }
}
