// VelmorServerRequest: the client of an online disk's relay ("plus") server, the maker's service
// that works beside the storage service on the client's behalf: block-level (delta) updates of
// stored objects, resumable uploads, server-side copies on Loftstore storage and the server-side
// steps of a backup vault's cleanup. The relay server never gets the storage account's keys:
// each storage operation it is to perform travels in the request body as a complete, already
// signed (or token-carrying) storage request, which the flavour of the disk's storage service
// builds (S3VelmorServerRequest.h, LSVelmorServerRequest.h).
//
// Every exchange goes to the relay host over HTTPS with the query
// "?loginticket=<ticket, percent-encoded>&bucketid=<id>&machinekey=<key>", sometimes followed by
// "&backupguid=" or "&sessionid=". Because the query carries the login ticket, no exchange is
// ever sent in plain HTTP, whatever the storage request's useSSL says.
//
// Exchanges and their attempts:
//
//   StartUpdate   POST startupdate    120 s    own loop of 5: 56/6 and 500 retried at once,
//                                              403 declines (false)
//   UpdateFile    PUT  updatefile     size / 250000 + 180 s   HTTP retry rule (4 retries)
//   StartResume   POST startresume    30 s     own loop of 5: 56/6 and 500 at once, 403 after
//                                              3.75 s
//   ResumeUpload  PUT  resumeupload2  offset / 250000 + 180 s  retry rule; a local prefix that
//                                              differs from the server's clears the server's
//                                              partial upload first (clearresumeupload)
//   GCStart, GCDownloadAndRepackChunk, GCUploadChunk, GCComplete   retry rule
//
// Not here: the update info, resume info and stream formats (VelmorServerData.h), the bodies
// that describe storage operations (the flavours), the HTTP client (VelmorHTTP.h).
//
// Threads: no lock of its own. The owner configures it (storage request, host, ticket, proxy,
// limiter) before sharing it; then several threads may run exchanges at once over the one HTTP
// client. SetPlusServer and SetLoginTicket are the owner's, between exchanges.
#pragma once

#include <cstdint>

#include "BaseStorageRequest.h"
#include "CStrMgr.h"
#include "VelmorHTTP.h"
#include "VelmorServerData.h"

class RateLimiterPair;

// The caller's progress: a percentage (update start), a byte count (Loftstore copy) or -1 (S3
// copy), with the caller's context.
typedef void (*ServerProgressCallback)(int64_t value, void* context);
// Called by the HTTP client while a transfer runs; a CVException thrown from it (an operation
// cancelled) cancels the transfer. The disk layer hands in its active operation's idle hook.
typedef void (*ServerIdleCallback)(void* context);

class VelmorServerRequest {
public:
    // Keep-alive on, no host, no ticket, no storage request.
    VelmorServerRequest();
    virtual ~VelmorServerRequest();
    VelmorServerRequest(const VelmorServerRequest&) = delete;
    VelmorServerRequest& operator=(const VelmorServerRequest&) = delete;

    // ------------------------------------------------------------------------------------
    // Configuration

    // The packed proxy text (ConfigProxyServer::GetPackedString), null or empty for none.
    virtual void SetProxyServer(const char* proxy);
    // The disk's storage request; not owned. It gives the bucket id, takes the byte counts,
    // and is what the flavours build their bodies from.
    virtual void SetStorageRequest(BaseStorageRequest* request);
    // Not owned.
    virtual void SetRateLimiter(RateLimiterPair* limiters);
    // An empty host throws xAssertFailed. A host beginning with "eu" (exactly that case) is
    // replaced by the European relay host (ServiceHostRelayEurope).
    void SetPlusServer(const char* host);
    // Holds a secret: never logged.
    void SetLoginTicket(const char* ticket);

    // ------------------------------------------------------------------------------------
    // Bodies, per storage service (the flavours)

    // Copies the object source to destination (headers: extra header lines of the destination;
    // sourceRequest: the storage request of the disk holding the source, or null for this one).
    virtual void CopyFile(const char* source, const char* destination, const char* headers,
                          ServerProgressCallback progress, void* context, BaseStorageRequest* sourceRequest) = 0;
    virtual CStr GetStartUpdatePostData(const char* objectName) = 0;
    virtual CStr GetUpdateFilePostData(const char* objectName, const UpdateHashData& hashData, int64_t fileSize,
                                       const char* headers) = 0;
    virtual CStr GetClearResumePostData(const char* filePath) = 0;
    virtual CStr GetStartResumePostData(const char* filePath, int64_t fileSize) = 0;
    virtual CStr GetResumeUploadPostData(const char* filePath, const char* objectName,
                                         const ServerResumeData& resumeData, int64_t fileSize, const char* headers) = 0;
    virtual CStr GetUploadChunkPostData(int64_t chunkId, const char* objectName) = 0;
    virtual CStr GetDownloadChunkPostData(const char* objectName, const char* instructions) = 0;

    // ------------------------------------------------------------------------------------
    // Exchanges. machineKey identifies this installation (not encoded in the query).

    // "%s?loginticket=%s&bucketid=%d&machinekey=%s": the ticket percent-encoded (lower-case hex,
    // slash and space encoded too), the storage request's bucket id. The storage request must
    // be set.
    CStr BuildRequestPath(const char* path, const char* machineKey) const;

    // Asks for the stored object's block table. False when the server declines (403) or its
    // answer is unusable: the caller then uploads the file whole.
    bool StartUpdate(const char* machineKey, const char* objectName, UpdateHashData& hashData,
                     ServerProgressCallback progress, void* context);
    // Sends the new content of fileSize bytes from read as a delta against hashData. etag gets
    // the new object's ETag (on 304, the MD5 of the content, and updated is false). A file that
    // ends before fileSize bytes fails with xInsufficientData.
    void UpdateFile(const char* machineKey, const char* objectName, UpdateHashData& hashData, int64_t fileSize,
                    ServerDataReadCallback read, void* readContext, ServerIdleCallback idle, void* idleContext,
                    const char* headers, CStr& etag, bool deflate, int64_t* bytesSent, bool& updated);
    // Asks how much of an interrupted upload of filePath the server holds (offset 0: none).
    // A 403 refusal, also one whose answer broke off, is asked again after 3.75 s; after the
    // fifth the last answer is read like any other (empty: nothing to resume).
    void StartResume(const char* machineKey, const char* filePath, int64_t fileSize, ServerResumeData& resumeData);
    // Continues the upload at the resume offset; read delivers the file from its first byte.
    // The skipped prefix is checked against the server's hash first: a difference clears the
    // server's partial upload and fails with xResumeDataMismatch.
    void ResumeUpload(const char* machineKey, const char* filePath, const char* objectName,
                      const ServerResumeData& resumeData, int64_t fileSize, ServerDataReadCallback read,
                      void* readContext, ServerIdleCallback idle, void* idleContext, const char* headers, CStr& etag,
                      bool deflate, int64_t* bytesSent);

    // A server-side vault cleanup: GCStart, any number of repacks and uploads, GCComplete.
    CStr GCStart(const char* machineKey, const char* backupGuid);
    bool GCDownloadAndRepackChunk(const char* machineKey, const char* sessionId, const char* instructions,
                                  const char* objectName);
    bool GCUploadChunk(const char* machineKey, const char* sessionId, int64_t chunkId, const char* objectName);
    void GCComplete(const char* machineKey, const char* sessionId);

    // ------------------------------------------------------------------------------------
    // The update stream and the readers of the server's answers (public for tests and fuzzing)

    // One encoding call: runs passes until the outgoing buffer holds a block's worth or the
    // content is used up. With first false, a pending run longer than 1 MiB is emitted and
    // flushed set, so the request keeps sending while long unchanged stretches are scanned.
    static void GetNextUpdateData(UpdateFileInfo& info, bool first, bool& flushed);
    // The update PUT's body source over an UpdateFileInfo (header record and first pass done).
    static bool ReadUpdateBody(char* buffer, int* produced, int capacity, void* context);
    // Low-speed time-out of a transfer whose size (or resumed part) is bytes: 1 s per 250,000
    // bytes on top of 180 s.
    static int TransferTimeoutSeconds(int64_t bytes);
    // The answer of the resume start into resumeData (offset reset to 0 first): xXMLParseFailed
    // or xMissingResumeOffset for an answer that is not resume info; empty leaves offset 0.
    static void ReadResumeReply(const CStr& reply, ServerResumeData& resumeData);
    // The session id of the GC start's answer: xXMLParseFailed, or xBadXML without one.
    static CStr ReadGCStartReply(const CStr& reply);

    // The texts both flavours wrap their storage requests in (the flavours' file comments).
    // Update start: the object URL, "\r\n", then the headers.
    static CStr BuildStartUpdateBody(const char* objectURL, const char* headers);
    // Update PUT's header text: "%s\n%ld\n%s\n" (update key, file size, object URL), then the
    // headers.
    static CStr BuildUpdateFileBody(const char* updateKey, int64_t fileSize, const char* objectURL,
                                    const char* headers);
    // Resume start: "%s\n%ld" (resume key, file size).
    static CStr BuildStartResumeBody(const char* resumeKey, int64_t fileSize);
    // Resume header block: "0000%ld\n%ld\n%s\n%s\n" (offset, size, resume key, object URL) and
    // the headers, its first four bytes then overwritten with the block's length, big-endian.
    static CStr BuildResumeHeaderBlock(int64_t resumeOffset, int64_t fileSize, const char* resumeKey,
                                       const char* objectURL, const char* headers);
    static CStr BuildUploadChunkXML(int64_t chunkId, const char* objectURL, const char* headers);
    static CStr BuildDownloadChunkXML(const char* objectURL, const char* headers, const char* instructions);

    const CStr& GetPlusServer() const { return m_PlusServer; }
    BaseStorageRequest* GetStorageRequest() const { return m_StorageRequest; }
    VelmorHTTP& GetHTTP() { return m_HTTP; }

protected:
    // Counts relay traffic on the storage request's disk.
    void ReportBandwidth(BandwidthOperationType type, int64_t bytes);
    // The storage request, which every exchange needs.
    BaseStorageRequest& StorageRequest() const;
    // Drops the server's partial upload of filePath after a prefix mismatch; a failure here is
    // only reported, so that the mismatch reaches the caller.
    void ClearResumeUpload(const char* machineKey, const char* filePath);
    // PUTs an update or resumed-upload stream (length -1: unknown) with the retry rule; the
    // bytes sent count on the storage request's disk whether or not an attempt succeeds.
    void PutStream(VelmorHTTPResult& result, const CStr& path, int64_t length, HTTPDataSourceCallback source,
                   void* sourceContext, int timeout, bool deflate, ServerIdleCallback idle, void* idleContext);
    // Posts one repack or upload step of a vault cleanup, with the retry rule; true when the
    // server took it (a status below 300).
    bool PostCleanupStep(const char* step, const char* machineKey, const char* sessionId, const CStr& body);

    VelmorHTTP m_HTTP;
    CStr m_PlusServer;
    // Secret: never logged.
    CStr m_LoginTicket;
    BaseStorageRequest* m_StorageRequest;
};
