// The relay-server exchanges other than the delta stream's encoder (VelmorServerUpdate.cpp):
// configuration, the query string, the update and resume starts with their own retry loops,
// the update and resumed-upload PUTs, and the steps of a server-side vault cleanup.
#include "VelmorServerRequest.h"

#include <algorithm>
#include <cstring>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorServiceHosts.h"
#include "VelmorXML.h"

namespace {

// Own loops and the retry rule make at most this many attempts (four retries).
const int kAttempts = 5;
const uint8_t kRetries = 4;
// The relay server asks a client it turned away with 403 to come back a little later.
const unsigned kResumeRefusedWaitMs = 3750;

// Attempts are counted from 0, so a failure in attempts 0 to 3 may be repeated at once, while the
// fifth (attempt 4) lets it through. A failure with any other code is left to the calling loop.
bool RetryAtOnce(const CVException& failure, int attempt)
{
    return attempt < kAttempts - 1 && (failure.code == xSocketTimeout || failure.code == xSendDisconnected);
}

// The update start's answer as it streams in, with the caller's progress.
struct StartUpdateReceiver {
    // Holds the binary block table after the XML, so it is measured and passed on by its length
    // and not as a zero-terminated text.
    CStr reply;
    // The most the reply may hold: the client's cap of answers kept in memory.
    int64_t limit = VelmorHTTP::kDefaultMaxBodyInMemory;
    // Divisor of the percentage. It stays at 1 or more, here, in OnData and at the start of each
    // attempt, so that Report can divide without a test.
    int64_t total = 1;
    ServerProgressCallback progress = nullptr;
    void* context = nullptr;

    // Widening to 64 bits before the multiplication keeps a reply of tens of megabytes from
    // overflowing. Example: 50,000 bytes of an announced 200,000 give 5,000,000 / 200,000 = 25.
    void Report()
    {
        if (progress != nullptr) {
            progress(static_cast<int64_t>(reply.GetLength()) * 100 / total, context);
        }
    }
    // Data callback of the HTTP client. Being static, it finds its receiver through userData,
    // which StartUpdate sets to the receiver on its own stack; the receiver must therefore outlive
    // the PostString call.
    static void OnData(const char* data, int length, const HTTPDataReceivedContext& context)
    {
        StartUpdateReceiver& self = *static_cast<StartUpdateReceiver*>(context.userData);
        self.total = context.totalLength < 1 ? 1 : context.totalLength;
        // Tested before the bytes are added, so the reply never grows past the limit, even when
        // the server announced no length or a wrong one. A reply of exactly the limit is still
        // accepted.
        if (static_cast<int64_t>(self.reply.GetLength()) + length > self.limit) {
            CV_THROW_FORMAT(xFileTooLarge,
                            "The relay server's answer to an update start is larger than %ld bytes, the most this "
                            "program keeps in memory; the update was stopped",
                            static_cast<long>(self.limit));
        }
        // The first chunk reserves room for the whole announced reply, which spares repeated
        // growth. The reservation is capped at the limit, so a huge announced length alone cannot
        // make the program ask for that much memory.
        if (self.reply.IsEmpty() && context.totalLength > 0) {
            self.reply.Buffer(static_cast<unsigned>(std::min(context.totalLength, self.limit)));
        }
        self.reply.CoreAddChars(data, static_cast<unsigned>(length));
        self.Report();
    }
    // Lets progress be reported when no new data has come in. Before the first chunk the reply is
    // empty and the caller gets 0.
    static void OnProgress(void* context) { static_cast<StartUpdateReceiver*>(context)->Report(); }
};

// The resumed upload's body: the header block, then the file from the resume offset.
bool ReadResumeBody(char* buffer, int* produced, int capacity, void* context)
{
    // Works in two phases, told apart by m_PendingSent. Example: a header block of 300 bytes read
    // with a capacity of 256 goes out as 256 and then 44 bytes, and the call after that begins
    // with file content. One call never mixes the two, so a short block of header bytes is normal
    // and does not end the body.
    ResumeFileInfo& info = *static_cast<ResumeFileInfo*>(context);
    *produced = 0;
    if (info.m_PendingSent < info.m_PendingOutput.GetLength()) {
        unsigned left = info.m_PendingOutput.GetLength() - info.m_PendingSent;
        unsigned n = left < static_cast<unsigned>(capacity) ? left : static_cast<unsigned>(capacity);
        memcpy(buffer, info.m_PendingOutput.GetString() + info.m_PendingSent, n);
        // Only the position moves; m_PendingOutput keeps its full length, and header bytes stay
        // out of the file digest.
        info.m_PendingSent += n;
        *produced = static_cast<int>(n);
        return true;
    }
    int count = 0;
    if (!info.m_Read(buffer, &count, capacity, info.m_ReadContext)) {
        return false;
    }
    // Must come before the digest update: a negative count cast to unsigned would become a huge
    // length, and one above the capacity would mean digesting bytes past the buffer.
    if (count < 0 || count > capacity) {
        CV_THROW_FORMAT(xAssertFailed, "The file source delivered %d bytes where %d were wanted", count, capacity);
    }
    // Continues the digest that SkipAndCheckPrefix began with the prefix, so that at the end it
    // covers the whole file and can be held against the object's ETag.
    info.UpdateFileHash(buffer, static_cast<unsigned>(count));
    *produced = count;
    return true;
}

}  // namespace

VelmorServerRequest::VelmorServerRequest() : m_StorageRequest(nullptr)
{
    m_HTTP.SetKeepAlive(true);
}

VelmorServerRequest::~VelmorServerRequest() = default;

void VelmorServerRequest::SetProxyServer(const char* proxy)
{
    m_HTTP.SetProxyServer(proxy);
}

void VelmorServerRequest::SetStorageRequest(BaseStorageRequest* request)
{
    m_StorageRequest = request;
}

void VelmorServerRequest::SetRateLimiter(RateLimiterPair* limiters)
{
    m_HTTP.SetRateLimiter(limiters);
}

void VelmorServerRequest::SetPlusServer(const char* host)
{
    CStr plusServer(host != nullptr ? host : "");
    // A null host was turned into an empty one above, so both fail here. m_PlusServer is assigned
    // last, and a refused host leaves the earlier one in place.
    if (!plusServer.NotEmpty()) {
        CV_THROW(xAssertFailed, "plusServer.NotEmpty()");
    }
    if (plusServer.StartsWith("eu")) {
        plusServer = GetServiceHost(ServiceHostRelayEurope);
    }
    m_PlusServer = plusServer;
}

void VelmorServerRequest::SetLoginTicket(const char* ticket)
{
    m_LoginTicket = ticket != nullptr ? ticket : "";
}

// The one place that tests the pointer. BuildRequestPath and ReportBandwidth both come through
// here, so an exchange without a storage request fails while its path is being built, before
// anything is sent.
BaseStorageRequest& VelmorServerRequest::StorageRequest() const
{
    if (m_StorageRequest == nullptr) {
        CV_THROW(xAssertFailed, "The relay-server request has no storage request");
    }
    return *m_StorageRequest;
}

void VelmorServerRequest::ReportBandwidth(BandwidthOperationType type, int64_t bytes)
{
    StorageRequest().ReportBandwidth(type, bytes);
}

// The result already contains a query, so callers add further parameters with "&". A null machine
// key leaves an empty value but keeps the parameter; a given one is inserted as it is and must not
// hold characters that have a meaning in a query.
CStr VelmorServerRequest::BuildRequestPath(const char* path, const char* machineKey) const
{
    CStr ticket = URLEncode(m_LoginTicket, false, true, kURLSafeCharacters, kURLHexDigitsLower);
    CStr full;
    full.Format("%s?loginticket=%s&bucketid=%d&machinekey=%s", path, static_cast<const char*>(ticket),
                StorageRequest().GetBucketID(), machineKey != nullptr ? machineKey : "");
    return full;
}

int VelmorServerRequest::TransferTimeoutSeconds(int64_t bytes)
{
    // Example: 100,000,000 bytes give 400 + 180 = 580 seconds, and 0 bytes still give 180. The sum
    // is made in 64 bits and capped below because the HTTP client takes an int.
    int64_t seconds = bytes / 250000 + 180;
    return seconds > INT32_MAX ? INT32_MAX : static_cast<int>(seconds);
}

CStr VelmorServerRequest::BuildStartUpdateBody(const char* objectURL, const char* headers)
{
    CStr body(objectURL);
    body += "\r\n";
    body += headers != nullptr ? headers : "";
    return body;
}

CStr VelmorServerRequest::BuildUpdateFileBody(const char* updateKey, int64_t fileSize, const char* objectURL,
                                              const char* headers)
{
    CStr body;
    body.Format("%s\n%ld\n%s\n", updateKey, fileSize, objectURL);
    body += headers != nullptr ? headers : "";
    return body;
}

CStr VelmorServerRequest::BuildStartResumeBody(const char* resumeKey, int64_t fileSize)
{
    CStr body;
    body.Format("%s\n%ld", resumeKey, fileSize);
    return body;
}

// The four zeros are a placeholder for the length, which is known only once the headers are
// appended. Example: offset 1000, size 5000, key "k", URL "u" and no headers make "0000" plus 14
// characters, so the length is 18, itself included, and the first four bytes become 0, 0, 0, 18.
// From then on the block holds zero bytes and must be handled by its length, as ReadResumeBody
// does.
CStr VelmorServerRequest::BuildResumeHeaderBlock(int64_t resumeOffset, int64_t fileSize, const char* resumeKey,
                                                 const char* objectURL, const char* headers)
{
    CStr block;
    block.Format("0000%ld\n%ld\n%s\n%s\n", resumeOffset, fileSize, resumeKey, objectURL);
    block += headers != nullptr ? headers : "";
    const uint32_t length = block.GetLength();
    block.SetAt(0, static_cast<char>(length >> 24));
    block.SetAt(1, static_cast<char>(length >> 16));
    block.SetAt(2, static_cast<char>(length >> 8));
    block.SetAt(3, static_cast<char>(length));
    return block;
}

CStr VelmorServerRequest::BuildUploadChunkXML(int64_t chunkId, const char* objectURL, const char* headers)
{
    CStr xml;
    // The URL and the headers may contain characters such as "&" and "<", which would break the
    // XML unescaped. The encoded temporaries live until the end of this statement, so their
    // pointers stay valid during Format.
    xml.Format("<upload><chunkid>%ld</chunkid><path>%s</path><headers>%s</headers></upload>", chunkId,
               static_cast<const char*>(XMLEncode(objectURL)), static_cast<const char*>(XMLEncode(headers)));
    return xml;
}

CStr VelmorServerRequest::BuildDownloadChunkXML(const char* objectURL, const char* headers, const char* instructions)
{
    CStr xml;
    // Null instructions give an empty element, so the document keeps the same three children in
    // either case.
    xml.Format("<download><path>%s</path><headers>%s</headers><instructions>%s</instructions></download>",
               static_cast<const char*>(XMLEncode(objectURL)), static_cast<const char*>(XMLEncode(headers)),
               static_cast<const char*>(XMLEncode(instructions != nullptr ? instructions : "")));
    return xml;
}

// ---------------------------------------------------------------------------------------------
// Block-level update

bool VelmorServerRequest::StartUpdate(const char* machineKey, const char* objectName, UpdateHashData& hashData,
                                      ServerProgressCallback progress, void* context)
{
    try {
        CStr path = BuildRequestPath("/velmortools/startupdate", machineKey);
        VelmorHTTPResult result;
        StartUpdateReceiver receiver;
        receiver.progress = progress;
        receiver.context = context;
        // The reply is collected by the receiver and not by the HTTP client, so the client's own
        // cap on bodies in memory is applied here by hand.
        receiver.limit = m_HTTP.GetMaxBodyInMemory();
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            // A broken attempt may have left part of a reply. Without this reset the next answer
            // would be appended to it, and the length prefix and block table would no longer line
            // up.
            receiver.reply.Empty();
            receiver.total = 1;
            // Built again for each attempt, so a retry carries a storage request made for it and
            // not the one of the failed attempt.
            CStr body = GetStartUpdatePostData(objectName);
            try {
                m_HTTP.PostString(result, true, m_PlusServer, path, nullptr, body, StartUpdateReceiver::OnData, nullptr,
                                  &receiver, 120, StartUpdateReceiver::OnProgress, &receiver);
                ReportBandwidth(BandwidthRelayClientRead, result.bytesReceived);
            } catch (CVException& failure) {
                // Bytes that arrived before the failure were transferred all the same, so they are
                // counted for each attempt, repeated or not.
                ReportBandwidth(BandwidthRelayClientRead, result.bytesReceived);
                if (RetryAtOnce(failure, attempt)) {
                    continue;
                }
                CV_RETHROW(failure);
            }
            // On the last attempt a 500 is not repeated; it falls through to the success test
            // below and is thrown there.
            if (result.status == 500 && attempt < kAttempts - 1) {
                continue;
            }
            // A refusal is an ordinary answer and not an error: the caller gets false and sends
            // the file whole.
            if (result.status == 403) {
                VELMOR_DEBUG_PRINT(4, "Relay server declined a block-level update of \"%s\"", objectName);
                return false;
            }
            // The reply begins with a 4-byte length, so 3 bytes or fewer cannot be read even with
            // a success status.
            if (!result.IsSuccess() || receiver.reply.GetLength() <= 3) {
                // The data went to the receiver, so it is put into the result here to let the
                // exception describe what the server really sent.
                if (result.IsSuccess()) {
                    result.body = receiver.reply;
                }
                STORAGE_THROW_BAD_RESULT(result);
            }
            break;
        }
        return hashData.UpdateFromServerReply(receiver.reply.GetString(), receiver.reply.GetLength());
    } catch (CVException& failure) {
        CV_RETHROW(failure);
    }
}

void VelmorServerRequest::PutStream(VelmorHTTPResult& result, const CStr& path, int64_t length,
                                    HTTPDataSourceCallback source, void* sourceContext, int timeout, bool deflate,
                                    ServerIdleCallback idle, void* idleContext)
{
    // The counting sits inside the retried function, so each attempt's bytes are reported, not
    // just those of the last one.
    m_HTTP.MakeRequestWithRetry(
        [&] {
            try {
                m_HTTP.Put(result, true, m_PlusServer, path, nullptr, length, source, sourceContext, 0, timeout,
                           deflate, idle, idleContext);
            } catch (...) {
                // Catches everything, because an exception from the idle hook also ends the
                // transfer after bytes have gone out. It has to be thrown on, or the retry rule
                // would take the attempt for a completed one.
                ReportBandwidth(BandwidthRelayClientWrite, result.bytesSent);
                throw;
            }
            ReportBandwidth(BandwidthRelayClientWrite, result.bytesSent);
        },
        result, kRetries);
}

void VelmorServerRequest::UpdateFile(const char* machineKey, const char* objectName, UpdateHashData& hashData,
                                     int64_t fileSize, ServerDataReadCallback read, void* readContext,
                                     ServerIdleCallback idle, void* idleContext, const char* headers, CStr& etag,
                                     bool deflate, int64_t* bytesSent, bool& updated)
{
    try {
        // A table that was never loaded still has block size -1 and stops here. The upper bound
        // matters because UpdateFileInfo reserves its buffers at twice the block size: at 64 MiB
        // that is 128 MiB each.
        if (hashData.m_BlockSize <= 0 || hashData.m_BlockSize > UpdateHashData::kMaxBlockSize) {
            CV_THROW(xAssertFailed, "UpdateFile needs the update info of a successful StartUpdate");
        }
        CStr path = BuildRequestPath("/velmortools/updatefile", machineKey);
        UpdateFileInfo info(this, &hashData, read, readContext, fileSize);
        // The header text must be the first record of the stream, so it is queued before the
        // encoder adds any literal or match. ReadUpdateBody relies on both this record and the
        // first pass being done.
        info.AddHeadersToOutgoingBuffer(GetUpdateFilePostData(objectName, hashData, fileSize, headers));
        bool flushed = false;
        GetNextUpdateData(info, true, flushed);

        const int timeout = TransferTimeoutSeconds(fileSize);
        VelmorHTTPResult result;
        // The length is passed as -1 because the size of the delta is not known until the file has
        // been compared with the block table.
        PutStream(result, path, -1, ReadUpdateBody, &info, timeout, deflate, idle, idleContext);
        // This is the size of the encoded stream as sent, not of the file, and it is set before
        // the status is looked at, so a caller sees it for a rejected update too.
        if (bytesSent != nullptr) {
            *bytesSent = result.bytesSent;
        }
        unsigned char digest[16];
        // Only these two statuses count as a stored object; another one, even in the 200 range,
        // ends in the exception below.
        if (result.status == 200 || result.status == 201) {
            info.FinalizeFileHash(digest);
            VerifyEtagHeaders(result.headers, digest, &etag);
            updated = true;
        } else if (result.status == 304) {
            // No new object was stored, so there is no ETag to verify. The MD5 of the content just
            // read stands in for it, as hex text.
            info.FinalizeFileHash(digest);
            etag = GetHexString(digest, 16);
            updated = false;
        } else {
            STORAGE_THROW_BAD_RESULT(result);
        }
    } catch (CVException& failure) {
        CV_RETHROW(failure);
    }
}

// ---------------------------------------------------------------------------------------------
// Resumable upload

void VelmorServerRequest::ReadResumeReply(const CStr& reply, ServerResumeData& resumeData)
{
    // Reset first because UpdateFromServerXML leaves fields without an element unchanged.
    // Otherwise an empty or incomplete answer would keep an offset from earlier use of the same
    // object.
    resumeData.m_ResumeOffset = 0;
    if (reply.IsEmpty()) {
        return;
    }
    VXMLDoc document;
    if (!document.ParseDocument(reply, false)) {
        CV_THROW_FORMAT(xXMLParseFailed, "Failed to parse resume server data (%s): %s", document.GetErrorString(),
                        static_cast<const char*>(reply));
    }
    // Fails only when the root element is missing. An answer with the root but no offset passes
    // and means there is nothing to resume.
    if (!resumeData.UpdateFromServerXML(document)) {
        CV_THROW_FORMAT(xMissingResumeOffset, "Invalid resume server data (%s): %s", document.GetErrorString(),
                        static_cast<const char*>(reply));
    }
}

void VelmorServerRequest::StartResume(const char* machineKey, const char* filePath, int64_t fileSize,
                                      ServerResumeData& resumeData)
{
    try {
        VelmorHTTPResult result;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            CStr path = BuildRequestPath("/velmortools/startresume", machineKey);
            // Path and body are made inside the loop, so each attempt, also one after a wait,
            // sends a newly built request.
            CStr body = GetStartResumePostData(filePath, fileSize);
            try {
                m_HTTP.PostString(result, true, m_PlusServer, path, nullptr, body, 30);
            } catch (CVException& failure) {
                if (RetryAtOnce(failure, attempt)) {
                    continue;
                }
                // The status can be known although reading the answer failed. With any status
                // other than 403 the failure is final here, as the quick retry has already been
                // ruled out.
                if (result.status != 403) {
                    CV_RETHROW(failure);
                }
                // A refusal whose answer broke off is still a refusal: wait and ask again, and
                // after the fifth read what did arrive, as for a whole refusal below.
                if (attempt < kAttempts - 1) {
                    HTTPSleepMs(kResumeRefusedWaitMs);
                    continue;
                }
                break;
            }
            if (result.status == 500 && attempt < kAttempts - 1) {
                continue;
            }
            if (result.status == 403) {
                // Four waits of 3.75 s are possible, so a server that keeps refusing holds the
                // caller up for 15 s plus the time of the five requests.
                if (attempt < kAttempts - 1) {
                    HTTPSleepMs(kResumeRefusedWaitMs);
                    continue;
                }
                // Refused five times: the last reply is read like any other (an empty one
                // means nothing to resume, and the upload starts from the beginning).
                break;
            }
            // Also catches a 500 from the fifth attempt, which the test above no longer repeats.
            if (!result.IsSuccess()) {
                STORAGE_THROW_BAD_RESULT(result);
            }
            break;
        }
        ReadResumeReply(result.body, resumeData);
    } catch (CVException& failure) {
        CV_RETHROW(failure);
    }
}

void VelmorServerRequest::ResumeUpload(const char* machineKey, const char* filePath, const char* objectName,
                                       const ServerResumeData& resumeData, int64_t fileSize,
                                       ServerDataReadCallback read, void* readContext, ServerIdleCallback idle,
                                       void* idleContext, const char* headers, CStr& etag, bool deflate,
                                       int64_t* bytesSent)
{
    try {
        CStr path = BuildRequestPath("/velmortools/resumeupload2", machineKey);
        ResumeFileInfo info(GetResumeUploadPostData(filePath, objectName, resumeData, fileSize, headers), read,
                            readContext, resumeData.m_ResumeOffset, resumeData.m_CurrentHash);
        const int timeout = TransferTimeoutSeconds(resumeData.m_ResumeOffset);
        try {
            // Has to run before the PUT: it moves the source on to the resume offset and feeds the
            // prefix to the digest. If it fails, nothing of the upload has been sent.
            info.SkipAndCheckPrefix();
        } catch (CVException& failure) {
            // Only a real difference makes the server's partial upload worthless. When the local
            // file merely ends too early, the partial upload is left as it is.
            if (failure.code == xResumeDataMismatch) {
                ClearResumeUpload(machineKey, filePath);
            }
            CV_RETHROW(failure);
        }

        // Must equal what ReadResumeBody delivers: the header block plus the file from the offset.
        // Example: a file of 5000 bytes, offset 1000 and a header block of 18 bytes make 4018.
        const int64_t length = fileSize + info.m_PendingOutput.GetLength() - resumeData.m_ResumeOffset;
        VelmorHTTPResult result;
        PutStream(result, path, length, ReadResumeBody, &info, timeout, deflate, idle, idleContext);
        if (!result.IsSuccess()) {
            STORAGE_THROW_BAD_RESULT(result);
        }
        // Counts file content only, without the header block, and is set only after success;
        // UpdateFile reports its whole stream instead.
        if (bytesSent != nullptr) {
            *bytesSent = fileSize - resumeData.m_ResumeOffset;
        }
        unsigned char digest[16];
        // The digest covers the skipped prefix and the bytes sent, so the check compares the
        // complete local file with the object put together on the server.
        info.FinalizeFileHash(digest);
        VerifyEtagHeaders(result.headers, digest, &etag);
    } catch (CVException& failure) {
        CV_RETHROW(failure);
    }
}

void VelmorServerRequest::ClearResumeUpload(const char* machineKey, const char* filePath)
{
    // The mismatch is what the caller must hear about; a failed clearing only gets a report.
    try {
        CStr path = BuildRequestPath("/velmortools/clearresumeupload", machineKey);
        CStr body = GetClearResumePostData(filePath);
        VelmorHTTPResult result;
        m_HTTP.MakeRequestWithRetry([&] { m_HTTP.PostString(result, true, m_PlusServer, path, nullptr, body, 30); },
                                    result, kRetries);
        // Turned into an exception so that a bad status and a failed transfer end in the same
        // report below.
        if (!result.IsSuccess()) {
            STORAGE_THROW_BAD_RESULT(result);
        }
    } catch (CVException& failure) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, failure, "Clearing the relay server's resume data failed");
    }
}

// ---------------------------------------------------------------------------------------------
// Server-side vault cleanup

CStr VelmorServerRequest::ReadGCStartReply(const CStr& reply)
{
    VXMLDoc document;
    // Text that is not XML and XML without a session id fail with different codes, and both
    // messages quote the reply.
    if (!document.ParseDocument(reply, false)) {
        CV_THROW_FORMAT(xXMLParseFailed, "Failed to parse GCStart XML: %s", static_cast<const char*>(reply));
    }
    VXMLElement* session = document.GetElementByPath("gcstart\\sessionid");
    if (session == nullptr) {
        CV_THROW_FORMAT(xBadXML, "GCStart XML missing sessionid: %s", static_cast<const char*>(reply));
    }
    return CStr(session->GetData());
}

CStr VelmorServerRequest::GCStart(const char* machineKey, const char* backupGuid)
{
    try {
        CStr path = BuildRequestPath("/velmortools/gcstart", machineKey);
        path.AppendFormat("&backupguid=%s", backupGuid);
        VelmorHTTPResult result;
        m_HTTP.MakeRequestWithRetry([&] { m_HTTP.Get(result, true, m_PlusServer, path, nullptr, 20); }, result,
                                    kRetries);
        // The status is not tested here; what decides is whether the body holds a session id. The
        // repack, upload and completion calls all pass that id back to the server.
        return ReadGCStartReply(result.body);
    } catch (CVException& failure) {
        CV_RETHROW(failure);
    }
}

// Shared by the repack and upload steps. The body is built once by the caller, so the retry rule
// sends the same text each time, unlike the loops of StartUpdate and StartResume.
bool VelmorServerRequest::PostCleanupStep(const char* step, const char* machineKey, const char* sessionId,
                                          const CStr& body)
{
    CStr path = BuildRequestPath(step, machineKey);
    path.AppendFormat("&sessionid=%s", sessionId);
    VelmorHTTPResult result;
    // HTTPS whatever the storage request's useSSL says: the query carries the login ticket.
    m_HTTP.MakeRequestWithRetry([&] { m_HTTP.PostString(result, true, m_PlusServer, path, nullptr, body, 300); },
                                result, kRetries);
    // A rejected step that does not throw gives false, which lets the caller decide about a single
    // chunk without ending the whole cleanup. This 300 is a status bound and has nothing to do
    // with the 300-second time-out above.
    return result.status < 300;
}

bool VelmorServerRequest::GCDownloadAndRepackChunk(const char* machineKey, const char* sessionId,
                                                   const char* instructions, const char* objectName)
{
    try {
        VELMOR_DEBUG_PRINT(5, "Backup: Sending chunk repack request to server for \"%s\"", objectName);
        // The flavour builds the complete storage request for the object, and the instructions
        // travel beside it in the same XML.
        return PostCleanupStep("/velmortools/gcdownload", machineKey, sessionId,
                               GetDownloadChunkPostData(objectName, instructions));
    } catch (CVException& failure) {
        CV_RETHROW(failure);
    }
}

bool VelmorServerRequest::GCUploadChunk(const char* machineKey, const char* sessionId, int64_t chunkId,
                                        const char* objectName)
{
    try {
        VELMOR_DEBUG_PRINT(5, "Backup: Sending chunk upload request to server for \"%s\"", objectName);
        return PostCleanupStep("/velmortools/gcupload", machineKey, sessionId,
                               GetUploadChunkPostData(chunkId, objectName));
    } catch (CVException& failure) {
        CV_RETHROW(failure);
    }
}

// Last call of a cleanup session, made with the id from GCStart. It returns nothing, so a caller
// learns of a failure only through an exception.
void VelmorServerRequest::GCComplete(const char* machineKey, const char* sessionId)
{
    try {
        CStr path = BuildRequestPath("/velmortools/gccomplete", machineKey);
        path.AppendFormat("&sessionid=%s", sessionId);
        VelmorHTTPResult result;
        m_HTTP.MakeRequestWithRetry([&] { m_HTTP.Get(result, true, m_PlusServer, path, nullptr, 20); }, result,
                                    kRetries);
    } catch (CVException& failure) {
        CV_RETHROW(failure);
    }
}
