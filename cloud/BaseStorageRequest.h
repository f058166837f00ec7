// BaseStorageRequest: the abstract base of every object-storage client (the S3-style requests of
// S3Request.h, the Loftstore request), with what they share: the interface through which the
// online-disk layer reads, writes, lists and deletes objects and manages buckets, the request's
// own HTTP client, the storage-specific retry rule (clock-skew correction) on top of the HTTP
// client's retry loop, the check of transferred bytes against the MD5 in the ETag header, and
// the counting of transferred bytes through a BandwidthReporter. Also here: the small parsers
// of raw header blocks and the report names of the kinds of counted bytes.
//
// Not here: any storage protocol (paths, signing, listings' formats) and any locking of objects
// against each other (LockingStorageRequest).
//
// Clock skew. A storage service refuses requests dated too far from its own clock. After every
// attempt of a request, ShouldRetryWithTimeSkew looks at a 403 that moved no byte:
//
//   403 body names "RequestTimeTooSkewed"  -> clockOffset = server time - now, try again
//     (server time: the body's ServerTime, or the Date header when the body has none)
//   403 with another body                  -> the caller's answer
//   403 without body (HEAD)                -> Date header more than 120 s away from
//                                             now + clockOffset: clockOffset = Date - now,
//                                             try again
//
// The concrete requests add clockOffset to the local time wherever they date a request, so the
// next attempt goes out with the corrected time.
//
// Threads: several threads may run operations on one request at the same time; each keeps its
// state on its own stack and the HTTP client gives each its own handle. The setters are called
// by the owner while it configures the request, before it is shared. clockOffset is written by
// whichever operation saw the skew; a concurrent operation may date with the old or new value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "CStrMgr.h"
#include "VFileFinder.h"
#include "VelmorHTTP.h"
#include "VelmorList.h"

class RateLimiterPair;

// The kinds of counted bytes, with their report names (GetNameFromBandwidthOperationType).
enum BandwidthOperationType : int32_t {
    BandwidthUnknown = 0,           // "un"
    BandwidthRead = 1,              // "rd": object bytes read (downloads and listings)
    BandwidthWrite = 2,             // "wr": object bytes written
    BandwidthRelayClientRead = 3,   // "plcrd": relay-server transfers
    BandwidthRelayClientWrite = 4,  // "plcwr": relay-server transfers
    BandwidthRelayServerRead = 5,   // "plsrd"
    BandwidthRelayServerWrite = 6,  // "plswr"
    BandwidthRelayServerCopy = 7,   // "plswrc"
    BandwidthGet = 8,               // "get"
    BandwidthPut = 9,               // "put"
};

// The report name of a kind; "un" for any value outside 0 to 9.
const char* GetNameFromBandwidthOperationType(int type);

// Counts bytes moved for an online disk. Implementations may be called from any thread.
class BandwidthReporter {
public:
    virtual ~BandwidthReporter() = default;
    virtual void ReportBandwidth(int bucketID, BandwidthOperationType type, int64_t bytes) = 0;
};

// The kind of an entry handed to a listing callback.
enum FoundObjectType : int32_t {
    FoundObject = 0,        // an object
    FoundCommonPrefix = 1,  // a folder-like name ending in the delimiter (delimited listings only)
};

// One listing entry: kind, name (relative to the disk's prefix), size, modification time
// (seconds since 1970), ETag text and the caller's context. False stops the listing.
typedef bool (*StorageListingCallback)(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                       const char* hash, void* context);

// Between two pages of a listing: a page that asks for more must have moved the marker (the
// name the next page starts after) beyond where it started, in the stores' byte order, or the
// same page would be fetched for ever. Throws xHTTPBadResult saying so otherwise.
void CheckListingProgress(const char* markerBefore, const char* markerAfter);

class BaseStorageRequest : public BandwidthReporter {
public:
    // Unconfigured: no proxy, no limiter, the reporter is the request itself (counts go
    // nowhere), bucket id 0, clock offset 0, useSSL false. The HTTP client keeps its connection
    // alive and checks host names.
    BaseStorageRequest();
    ~BaseStorageRequest() override;
    BaseStorageRequest(const BaseStorageRequest&) = delete;
    BaseStorageRequest& operator=(const BaseStorageRequest&) = delete;

    // Forwards to the reporter unless that is this very object (then the count is dropped).
    void ReportBandwidth(int bucketID, BandwidthOperationType type, int64_t bytes) override;

    // ------------------------------------------------------------------------------------
    // Objects of the selected bucket. Names are relative to the online disk's prefix.

    // Streams the object from rangeStart to the callbacks; returns its Last-Modified time (0
    // when the answer had none).
    virtual int64_t ReadFile(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                             void* context, int64_t rangeStart) = 0;
    // Streams bytes [begin, end) of the object (fewer when it ends sooner) in one answer, and
    // only of the version `version` when that is given (an ETag as an earlier answer gave it):
    // the request asks with If-Match, and an answer of another version fails with
    // xContentVerificationFailed. An answer that does not start at `begin` (a server that
    // ignored the range) fails with xInvalidHTTPRange; an empty object read from 0 is an empty
    // answer. No retries beyond the HTTP client's: the caller resumes a broken range. Here:
    // xNotSupported, and callers read the whole object instead.
    virtual int64_t ReadFileRange(const char* path, HTTPDataReceivedCallback onDataReceived,
                                  HTTPHeadersCallback onHeaders, void* context, int64_t begin, int64_t end,
                                  const char* version);
    // Uploads length bytes from the source and checks the answer's ETag against the MD5 of the
    // bytes sent (storing it in etagOut when given). extraHeaders: complete header lines, each
    // ending in CR LF, or null. Returns the new object's Last-Modified time when asked, else 0.
    virtual int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                              bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) = 0;
    virtual int64_t UploadEmptyFile(const char* path, bool wantModifiedTime) = 0;
    // Whether a missing object is an error is the concrete request's to say (the S3 requests
    // report any failure status, 404 included).
    virtual void DeleteFile(const char* path) = 0;
    // The header block of a HEAD of the object.
    virtual CStr GetFileHeaders(const char* path) = 0;
    // Last-Modified time, size and ETag (each pointer may be null); -1 (size 0) when the object
    // is missing.
    virtual int64_t GetLastModifiedTime(const char* path, int64_t* size, CStr* etag) = 0;
    // The ETag; empty when the object is missing.
    virtual CStr GetObjectEtag(const char* path, int64_t* modifiedTime) = 0;
    virtual bool CheckObjectExists(const char* path) = 0;
    // A new list (owned by the caller, with its entries) of the objects under the prefix.
    virtual FoundFileList* GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) = 0;
    // Every entry under the prefix to the callback, page by page. maxCount 0 means all (it is
    // checked between pages only); marker, when given, is where the listing starts and
    // receives where to go on from (empty when the listing is complete).
    virtual void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker,
                                 int maxCount, const char* delimiter) = 0;

    // ------------------------------------------------------------------------------------
    // Buckets

    // A new list (owned by the caller) with one entry per bucket of the account.
    virtual FoundFileList* GetBucketList() = 0;
    virtual bool CheckBucketExists(const char* name) = 0;
    virtual bool IsBucketUS(const char* name) = 0;
    // Selects the bucket (and prefix) that later object operations address.
    virtual void SetBucket(const char* name, bool pathStyle) = 0;
    virtual void CreateAndSetBucket(const char* name, const char* location) = 0;
    // Deletes the selected bucket, which must be empty (a missing one: as for DeleteFile).
    virtual void DeleteEmptyBucket() = 0;
    virtual void DeleteBucketAndContents(const char* name) = 0;

    // ------------------------------------------------------------------------------------
    // Configuration, by the owner before use

    virtual void SetProxyServer(const char* proxy);
    // Not owned.
    virtual void SetRateLimiter(RateLimiterPair* limiters);
    virtual void SetUseSSL(bool on);
    // Not owned; null puts the request itself back (counts then go nowhere).
    virtual void SetBandwidthReporter(BandwidthReporter* reporter);
    // Reports bytes of this request's online disk.
    virtual void ReportBandwidth(BandwidthOperationType type, int64_t bytes);
    virtual void SetBucketID(int id);

    // ------------------------------------------------------------------------------------
    // For the concrete requests

    // The HTTP client's retry loop around request, asking for another attempt when the
    // clock-skew rule fires and otherwise when shouldRetry (if given) asks for it.
    void DoRequestWithRetry(const std::function<void()>& request, VelmorHTTPResult& result, uint8_t retries,
                            const std::function<bool(uint8_t)>& shouldRetry = nullptr);
    // The clock-skew rule (file comment); true means "retry", with clockOffset corrected.
    bool ShouldRetryWithTimeSkew(const VelmorHTTPResult& result);

    // The work of ReadFileRange around `send`, which makes one GET with the given extra header
    // lines (each ending in CR LF) through the given callbacks and context into `result`.
    int64_t StreamRange(const std::function<void(const CStr& extraHeaders, HTTPDataReceivedCallback,
                                                 HTTPHeadersCallback, void*, VelmorHTTPResult&)>& send,
                        HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders, void* context,
                        int64_t begin, int64_t end, const char* version);

    // Now() plus the clock offset: the time to date a request with.
    int64_t GetAdjustedTime() const;
    int32_t GetClockOffset() const { return clockOffset.load(); }
    // For tests and for owners that learnt the offset elsewhere.
    void SetClockOffset(int32_t offset) { clockOffset.store(offset); }
    int GetBucketID() const { return bucketID; }
    bool GetUseSSL() const { return useSSL; }
    BandwidthReporter* GetBandwidthReporter() const { return bandwidthReporter; }
    VelmorHTTP& GetHTTP() { return http; }

protected:
    // Where byte counts go; not owned; the request itself by default.
    BandwidthReporter* bandwidthReporter;
    VelmorHTTP http;
    // Seconds to add to the local clock to get the storage service's clock.
    std::atomic<int32_t> clockOffset;
    // HTTPS rather than HTTP where a concrete request consults it (the S3 requests do not).
    bool useSSL;
    // The online disk's number in bandwidth reports.
    int32_t bucketID;
};

// Throws xHTTPBadResult with an empty message and the result's status, headers and body (from
// which the exception takes the server's error code and message). Use the macro, which names
// the throw site.
[[noreturn]] void ThrowHTTPBadResult(const VelmorHTTPResult& result, const char* file, int line);
#define STORAGE_THROW_BAD_RESULT(result) ThrowHTTPBadResult((result), __FILE__, __LINE__)

// ------------------------------------------------------------------------------------------
// Raw header blocks (status line and header lines, each ending in CR LF). A name is matched
// with its exact case and only at the start of a line, so "ETag:" is not found inside
// "X-Object-Meta-ETag:".

// The value after name and any blanks, up to the line's LF, without the character before the
// LF (its CR). False when the name or the LF is missing, or the value with its CR needs more than
// size - 1 characters.
bool GetHeaderValue(const char* headers, const char* name, char* out, int size);
// The ETag header's value exactly as the store sent it, quotes and all ("ETag:", else
// "Etag:"), for an If-Match that names this version; empty when absent, longer than 255
// characters, or holding a control character.
CStr GetRawEtagHeader(const char* headers);
// "Last-Modified:" as seconds since 1970; 0 when absent.
int64_t GetLastModifiedTimeFromHeaders(const char* headers);
// "Date:" as seconds since 1970; 0 when absent.
int64_t GetServerTimeFromHeaders(const char* headers);
// "Content-Length:" as a decimal number; 0 when absent.
int64_t GetContentLengthFromHeaders(const char* headers);
// Checks the ETag ("ETag:", else "Etag:") against md5. Absent (or longer than 34 characters):
// a level-3 report of xMissingContentVerification and the transfer is accepted. Present: its 32
// hex digits (blanks and quotes skipped) are stored in etagOut when given, then compared;
// a difference throws xContentVerificationFailed "Incorrect content verification response".
void VerifyEtagHeaders(const char* headers, const uint8_t md5[16], CStr* etagOut);
