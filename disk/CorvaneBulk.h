// CorvaneBulk: the part of a disk object that every storage-backed layout shares (the 2.0
// layout and the plain layouts). It holds the disk's storage request and relay-server request,
// keeps them and the caches in step with the settings, reads objects with retries that resume
// where a broken transfer stopped, copies and moves files and directory trees, writes the small
// placeholder objects that layouts use as directory markers and timestamps, and enters new
// directories in the directory cache.
//
// What it is not: a layout. Object names, the server-side copy of one file (FastFileCopy),
// the key manager's set-up and every network operation that depends on object names are the
// derived classes'. It owns neither request object (the storage binding does).
//
// Copies of a file: while fastCopy is on, the layout's server-side copy is tried first; a file
// of unknown size (negative) whose server-side copy fails switches fastCopy off for good and is
// copied the slow way: a "BulkCopy" worker downloads through the disk's ReadFile while the
// caller's thread uploads through WriteFile. The two sides hand over one 2048-byte buffer:
//
//     reader (worker)                         writer (caller, inside WriteFile)
//     wait bufferFree                         wait dataReady
//     fill buffer, post dataReady      -->    hand out buffer bytes; when the buffer is
//                                             empty post bufferFree, else dataReady again
//     ... end of download: done, post dataReady, readerFinished
//
// so at any time either the download may fill or the upload may read, never both. Either side
// that fails sets `failed` and posts the other's semaphore before passing its failure on, and the
// worker always posts readerFinished, so the caller can wait for the worker before the job (on
// its stack) goes away.
//
// Threads: the disk is used from many threads at once; the request objects are configured by the
// owner (SetRequestObjects, Reconfigure, UpdateLoginTicket, UpdateVelmorServer) between uses.
// fastCopy is a flag shared by every thread of the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "CStrMgr.h"
#include "CorvaneBase.h"
#include "VFastMutex.h"
#include "VThreadPool.h"
#include "VelmorHTTP.h"
#include "VelmorList.h"

class BaseStorageRequest;
class CVException;
class DirectoryEntry;
class VelmorServerRequest;

// One slow copy: the download side's state, shared with the upload on the caller's thread.
// Lives on the caller's stack; the worker is done with it once readerFinished is posted.
struct CopyFileInfo {
    static constexpr int kBufferSize = 2048;

    CopyFileInfo();
    // Deletes the failure.
    ~CopyFileInfo();
    CopyFileInfo(const CopyFileInfo&) = delete;
    CopyFileInfo& operator=(const CopyFileInfo&) = delete;

    CorvaneBase* disk;               // the disk read from
    CVException* failure;            // owned: the download's failure, or null
    const char* sourcePath;          // the file read; not owned
    char buffer[kBufferSize];        // hand-over buffer between download and upload
    uint32_t filled;                 // bytes in the buffer
    uint32_t taken;                  // bytes of the buffer already handed to the upload
    VSemaphore bufferFree;           // posted when the download may refill the buffer
    VSemaphore dataReady;            // posted when the buffer holds data or the download ended
    std::atomic<bool> done;          // the download ended
    std::atomic<bool> failed;        // the copy failed (set by either side)
    bool noCache;                    // handed to the disk's ReadFile and WriteFile
    std::atomic<int64_t> totalSize;  // total size announced by the download
    VSemaphore readerFinished;       // posted when the worker has finished with the job
    ActiveOperation* operation;      // the copy's operation (progress, cancel flag)
    int32_t runId;

    CopyFileInfo* m_Next[1];
    CopyFileInfo* m_Prev[1];
};

// The context of one object read with retries.
struct NetworkReadFileUserData {
    HTTPDataReceivedCallback dataCallback = nullptr;
    HTTPHeadersCallback headerCallback = nullptr;
    void* userData = nullptr;
    int64_t bytesDelivered = 0;
    // bytesDelivered when the current response began.
    int64_t bytesAtResponseStart = 0;
    // The ETag of the first response, as the store sent it.
    CStr etag;
    // The object's length as the first response gave it; -1 before it.
    int64_t totalLength = -1;
};

class CorvaneBulk : public CorvaneBase {
public:
    // Size of the slow copy's hand-over buffer.
    static constexpr int kCopyBufferSize = CopyFileInfo::kBufferSize;
    // Workers of the "BulkCopy" pool.
    static constexpr int kCopyPoolMaxWorkers = 10;
    // The pause between two attempts of an object read, and the default of "retryCount".
    static constexpr unsigned int kReadRetryWaitMs = 3000;
    static constexpr int kDefaultRetryCount = 6;
    // Attempts of one slow copy.
    static constexpr int kSlowCopyAttempts = 5;
    // How long Shutdown waits for the copy workers.
    static constexpr unsigned int kCopyPoolShutdownMs = 30000;

    // Builds the base and starts the (empty) "BulkCopy" pool; fastCopy on.
    CorvaneBulk();
    ~CorvaneBulk() override;

    // ---------------------------------------------------------------------------------------
    // Slots of the disk base implemented here

    // Hands the limiters to both request objects.
    void SetRateLimiter(RateLimiterPair* limiters) override;
    // Slow copies still waiting for a worker fail with xOperationAborted and no new one starts;
    // then the base's shutdown, and the copy workers are waited for (at most
    // kCopyPoolShutdownMs).
    void Shutdown() override;
    // Makes config the running configuration and applies what its modified flags say changed:
    // proxy, SSL, cache check interval, login ticket, cache size, keys (in that order).
    void Reconfigure(BucketConfig* config) override;
    // The service's "loginTicket" to the relay-server request.
    void UpdateLoginTicket() override;
    // The disk's "plusServer" to the relay-server request.
    void UpdateVelmorServer() override;
    // Reads the object that holds the file (GetObjectNameForReadFile) with NetworkReadObject.
    void NetworkReadFile(const char* path, HTTPDataReceivedCallback callback, HTTPHeadersCallback headers,
                         void* userData, CStr& etag) override;
    // Reads the range from the object that holds the file (GetObjectNameForReadFile, once)
    // with the storage's ranged read, resuming a broken transfer under the ETag of its first
    // answer.
    void NetworkReadFileRange(const char* path, CStr& objectName, CStr& etag, int64_t begin, int64_t end,
                              const char* version, HTTPDataReceivedCallback callback, HTTPHeadersCallback headers,
                              void* userData) override;
    // Creates the destination, copies (or moves) every child, then for a move deletes the source
    // tree. Cancelling stops between children with xOperationAborted.
    void NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                  ActiveOperation* operation, int runId) override;
    // Server-side copy while fastCopy is on (see the file comment), else the slow copy; one log
    // line CopyFile; for a move the source is deleted afterwards.
    void NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                             int runId) override;

    // ---------------------------------------------------------------------------------------
    // Slots added here, in this order

    // Sets the key manager up from the running settings.
    virtual void SetupKeyManager() = 0;
    // The name of the object that holds the file's content; etag receives its ETag when the
    // layout knows it.
    virtual CStr GetObjectNameForReadFile(const char* path, CStr& etag) = 0;
    // The server-side copy of one file.
    virtual void FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                              bool move, int runId) = 0;
    // Not owned; the binding calls it from its constructor.
    virtual void SetRequestObjects(BaseStorageRequest* storage, VelmorServerRequest* relay);

    // ---------------------------------------------------------------------------------------
    // For the layouts

    // Writes the object with 16 random bytes and returns its new ETag (a new one every time):
    // directory markers and timestamps.
    void WritePlaceholderFile(const char* objectName, CStr& etag);
    // Adds the new directory to its parent's cached listing and caches an empty listing for it.
    void AddNewDirectoryToCache(DirectoryEntry* entry, const CStr& etag);
    // Reads the object, resuming at the bytes already delivered after a broken connection or a
    // socket time-out; at most "retryCount" attempts in a row without progress, kReadRetryWaitMs
    // apart. A resumed read asks for the version of the first response (its ETag), so that a
    // replaced object fails with xContentVerificationFailed rather than mixing two versions. The
    // header callback (may be null) sees the first response only.
    void NetworkReadObject(const char* objectName, HTTPDataReceivedCallback callback, HTTPHeadersCallback headers,
                           void* userData);
    // Download-and-upload copy of one file through a "BulkCopy" worker; up to kSlowCopyAttempts
    // attempts for connection failures, xRemoteFileCopyFailed and HTTP 500.
    void SlowFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                      int runId);
    // The relay server's copy of sourceObject to destinationObject, keeping the metadata
    // headers (an RC4-encrypted source without a salt header gains one holding sourcePath) and
    // the content type; fileName (may be null) becomes the copy's Content-Disposition. size
    // receives the source's Content-Length (-1 when absent). sourceRequest reads the source
    // (null: this disk's storage request).
    void FastObjectCopy(const char* sourcePath, const char* sourceObject, const char* destinationObject,
                        const char* fileName, ActiveOperation* operation, int64_t& size,
                        BaseStorageRequest* sourceRequest = nullptr);
    // The header lines of a server-side copy built from the source's header block (exposed for
    // tests): metadata headers in order with a salt inserted for RC4 sources, then the
    // Content-Disposition and the Content-Type.
    static CStr BuildCopyHeaders(const char* sourceHeaders, const char* metadataPrefix, const char* sourcePath,
                                 const char* fileName);

    BaseStorageRequest* GetStorageRequest() const { return storageRequest; }
    VelmorServerRequest* GetRelayRequest() const { return relayRequest; }
    const CStr& GetCacheDirectory() const { return cacheDirectory; }
    void SetCacheDirectory(const CStr& folder) { cacheDirectory = folder; }
    bool GetFastCopy() const { return fastCopy.load(); }
    // Tests only: the copy pool's workers.
    VThreadPool& GetCopyPoolForTesting() { return copyPool; }

protected:
    // The "BulkCopy" worker function; its argument is the disk.
    static void* CopyFileReader(void* disk);
    // The download side's data handler of a slow copy.
    static void CopyFileOnData(const char* data, int length, const HTTPDataReceivedContext& context);
    // The upload side's data supplier of a slow copy.
    static bool CopyFileGetData(char* buffer, int* produced, int capacity, void* context);

    // The disk's "retryCount" (kDefaultRetryCount before configuration).
    int GetRetryCount() const;

    VThreadPool copyPool;
    VelmorList<CopyFileInfo, VFastMutex, 0> copyJobs;
    // Guards copiesClosed together with putting a job into copyJobs.
    VFastMutex copyQueueLock;
    // Set by Shutdown: no slow copy is queued any more.
    bool copiesClosed = false;
    BaseStorageRequest* storageRequest;  // not owned
    VelmorServerRequest* relayRequest;   // not owned
    CStr cacheDirectory;
    std::atomic<bool> fastCopy;

private:
    void RunCopyReader();
    // The retry loop of both object reads: runs attempt (which asks from where the read stands)
    // until it returns, a failure other than a broken connection or a time-out, "retryCount"
    // failures in a row without progress, or a failure after which complete() says nothing is
    // left to read.
    void ResumeBrokenRead(NetworkReadFileUserData& read, const char* description, const std::function<void()>& attempt,
                          const std::function<bool()>& complete);
    // Fails every slow copy still waiting for a worker, so that its caller does not wait for a
    // download that no worker will start.
    void FailWaitingCopies();
    void SlowFileCopyAttempt(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                             int runId);
};
