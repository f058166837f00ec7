// S3Request: the storage request of the S3 protocol, signed with signature version 2, for online
// disks on Amazon S3; GS3Request: the same for Google Storage's S3-compatible XML interface,
// which differs only in its endpoint host and in the XML namespace of its replies.
//
// What it does: chooses the endpoint host and URL style of the selected bucket (path style, the
// bucket in the URL path on the base host, or virtual-host style, the bucket as the first label
// of the host name), signs every request, runs it over HTTPS through the base's retry loop with
// the clock-skew rule, and implements the bucket and object operations of BaseStorageRequest
// plus server-side copies. A bucket name may be followed by "/" and a prefix: the online disk
// then lives under that prefix of a shared bucket, and every object name given to or returned
// by the object operations is relative to it.
//
// Signing (GetHeaders), signature version 2:
//
//   string to sign = method "\n"
//                    "\n"                               (Content-MD5: always empty)
//                    content type "\n"                  (a "Content-Type:" line of the extra
//                                                        headers, this exact case only)
//                    date "\n"                          (the Date header: now + clock offset)
//                    canonical amz headers              ("x-amz-*" lines of the extra headers,
//                                                        in their given order, name in lower
//                                                        case, "name:value\n"; not sorted,
//                                                        not merged)
//                    canonical resource                 ("/" bucket when in virtual-host style,
//                                                        then the path as sent without the
//                                                        query, then "?" sub-resource when one)
//   header block   = "Date: <date>\r\nAuthorization: AWS <access key>:<signature>\r\n" extra
//
// The signature is HMAC-SHA1 of the string to sign under the secret key, in standard Base64
// (28 characters), unless another S3RequestSigner (the remote signer) was set. Callers give
// their "x-amz-" headers in ascending order, as the services expect. The secret key is never
// written anywhere; the HTTP client's trace shows the Authorization header as "[redacted]".
//
// URL encoding: object names in paths keep "/" and A-Z a-z 0-9 - _ . ~, every other byte
// becomes "%XX" with upper-case hex (a blank "%20"); query values use the same set but encode
// "/" as well and a blank as "+".
//
// Endpoints: the base hosts of the two services are process-wide settings
// (SetS3EndpointHost), defaulting to the services' public hosts, so tests point them at
// 127.0.0.1 (names under "localhost" resolve to loopback for the virtual-host style).
//
// Threads: configuration (SetAccessKeys, SetRequestSigner, SetBucket, CreateAndSetBucket) must
// not overlap other operations on the same object; once configured, operations may run on
// several threads at once, each with its own result, headers and request function.
#pragma once

#include <cstdint>
#include <functional>

#include "BaseStorageRequest.h"
#include "S3RequestSigner.h"

// The two services an S3Request can speak to.
enum S3StorageService : int32_t {
    S3ServiceAmazon = 0,
    S3ServiceGoogle = 1,
};

// The base endpoint host (name, optionally ":port") in force for a service.
CStr GetS3EndpointHost(S3StorageService service);
// Sets it; null or empty puts the public default back. Any thread; requests already made keep
// the host they took.
void SetS3EndpointHost(S3StorageService service, const char* host);
// The public default: "s3.amazonaws.com" and "storage.googleapis.com".
const char* GetDefaultS3EndpointHost(S3StorageService service);

class S3Request : public BaseStorageRequest, public S3RequestSigner {
public:
    // Empty keys, no bucket, path style, signing with its own (empty) secret key.
    S3Request();
    // The signer is not owned and left alone.
    ~S3Request() override;

    // ------------------------------------------------------------------------------------
    // Configuration

    // Copies each key, cut to 100 characters.
    void SetAccessKeys(const char* accessKey, const char* secretKey);
    // Not owned; null puts the local signer back.
    void SetRequestSigner(S3RequestSigner* signer);
    // Selects the online disk by its name, a bucket name optionally followed by "/" and a
    // prefix. Path style: host = the base host, resourcePrefix = "/" bucket "/" prefix; else
    // host = bucket "." base host, resourcePrefix = "/" prefix. A name longer than 255
    // characters throws xInvalidSettingsData "The online disk name is too long" and changes
    // nothing.
    void SetBucket(const char* name, bool pathStyle) override;
    // Splits the name at its first "/" into bucketName and subPath (which gets a trailing "/"
    // when it is not empty).
    void SplitBucketName(const char* name);

    // ------------------------------------------------------------------------------------
    // Signing

    // The header block of one request (file comment). path is the URL path as sent (encoded,
    // without the query); subResource such as "location", or null; pathStyle tells whether
    // path already begins with the bucket; extraHeaders are complete lines ending in CR LF, or
    // null; requestUri (path and query of a listing, else null) is passed to the signer. host
    // is not used by version 2 signing. A signer's exception is rethrown with a trail entry.
    CStr GetHeaders(const char* host, const char* method, const char* path, const char* subResource, bool pathStyle,
                    const char* extraHeaders, const char* requestUri);
    // The local signer: HMAC-SHA1 with the secret key, standard Base64 (28 characters).
    void SignRequest(int bucketID, const char* stringToSign, const char* requestUri, char* signature) override;

    // The reply element names with namespace processing: the namespace URI directly followed by
    // the local name; the two-step form is a path for VXMLDoc::GetElementByPath.
    CStr AWSElemPath(const char* name) const;
    CStr AWSElemPath(const char* first, const char* second) const;

    // The endpoint host and the namespace URI of the replies.
    virtual CStr _s3_base_host() const;
    virtual const char* _aws_doc() const;

    // ------------------------------------------------------------------------------------
    // Buckets (S3Request.cpp)

    FoundFileList* GetBucketList() override;
    // True when the bucket part of name (up to its first "/") is among the account's buckets.
    bool CheckBucketExists(const char* name) override;
    // True when the bucket part of name lies in the US standard region (its location
    // constraint is empty or "US").
    bool IsBucketUS(const char* name) override;
    // Selects name (in path style exactly when location is null) and creates the bucket, in
    // location when given. A bucket the account already owns counts as created.
    void CreateAndSetBucket(const char* name, const char* location) override;
    // Deletes the selected bucket, which must be empty. Any failure status throws, a missing
    // bucket's included.
    void DeleteEmptyBucket() override;
    // Deletes every object under the disk's prefix, then the bucket; nothing when the bucket
    // does not exist.
    void DeleteBucketAndContents(const char* name) override;

    // ------------------------------------------------------------------------------------
    // Objects (S3RequestObjects.cpp) and listings (S3RequestListing.cpp)

    // Reads in ranges of 100 MiB from rangeStart; verifies the ETag when rangeStart is 0. A
    // read that starts at or past the end of the object is empty: it delivers no data.
    int64_t ReadFile(const char* name, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                     void* context, int64_t rangeStart) override;
    int64_t ReadFileRange(const char* name, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                          void* context, int64_t begin, int64_t end, const char* version) override;
    // An object of at least the multipart threshold (64 MiB) is uploaded in parts
    // (S3MultipartUpload.cpp): the source is still read once, in order, on the calling thread;
    // the object appears whole or not at all, and etag then receives its multipart ETag
    // ("<32 hex digits>-<parts>", S3Multipart.h). Smaller objects go in one PUT.
    int64_t WriteFile(const char* name, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                      bool returnModifiedTime, const char* extraHeaders, CStr* etag) override;
    int64_t UploadEmptyFile(const char* name, bool returnModifiedTime) override;
    // Any failure status throws, 404 included.
    void DeleteFile(const char* name) override;
    // Any failure status throws, 404 included.
    CStr GetFileHeaders(const char* name) override;
    int64_t GetLastModifiedTime(const char* name, int64_t* size, CStr* etag) override;
    // The ETag's 32 hex digits (with the "-<parts>" suffix of an object uploaded in parts);
    // empty when the object does not exist; an answer without ETag throws
    // xMissingContentVerification.
    CStr GetObjectEtag(const char* name, int64_t* modified) override;
    bool CheckObjectExists(const char* name) override;
    // Server-side copy of source (an object of sourceRequest, another S3Request of the same
    // service, or of this one when null) to target. The target's metadata is replaced by
    // extraHeaders (complete lines, may be null), not copied from the source.
    virtual void CopyFile(const char* source, const char* target, const char* extraHeaders,
                          HTTPProgressCallback progress, void* progressContext, BaseStorageRequest* sourceRequest);

    void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker, int maxCount,
                         const char* delimiter) override;
    // The objects only (no prefixes), as a new list the caller owns.
    FoundFileList* GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) override;
    // The first-level prefixes under the disk's prefix, each without its final "/", as a new
    // list the caller owns.
    FoundFileList* GetSubBuckets();
    // One listing page: hands its entries to the callback (names relative to the disk's
    // prefix), moves runningMarker and count along and says whether the page was truncated.
    // False when the callback asked to stop. For the listing and for fuzzing its parse.
    bool ReadListingPage(const char* body, StorageListingCallback callback, void* context, CStr& runningMarker,
                         int& count, bool& truncated);

    // ------------------------------------------------------------------------------------
    // What the relay-server requests borrow, and tests read

    const CStr& GetHost() const { return host; }
    const CStr& GetResourcePrefix() const { return resourcePrefix; }
    const CStr& GetBucketName() const { return bucketName; }
    const CStr& GetSubPath() const { return subPath; }
    bool IsPathStyle() const { return pathStyle; }
    const char* GetAccessKey() const { return accessKey; }
    S3RequestSigner* GetRequestSigner() const { return requestSigner; }

    // An object name for a URL path, and a value for a query (file comment).
    static CStr EncodeObjectName(const char* name);
    static CStr EncodeQueryValue(const char* value);

    // Tests only: the size of a read's ranges (0 puts 100 MiB back).
    static void SetReadRangeSizeForTesting(int64_t bytes);
    static int64_t GetReadRangeSize();

    // Tests only: the smallest object uploaded in parts and the size of a part (0 puts the
    // defaults back: 64 MiB and 16 MiB). The stores refuse parts below 5 MiB but the last.
    static void SetMultipartSizesForTesting(int64_t threshold, int64_t partSize);
    static int64_t GetMultipartThreshold();
    static int64_t GetMultipartPartSize();

    // Tests only: a fault put into a request of an upload in parts. The plan is asked before
    // each attempt of each request, with its step ("initiate", "part", "complete", "abort",
    // "head") and the part number (0 for the other steps), on the thread that makes it (several
    // at once: the plan must be thread-safe). Refuse: the attempt is answered 503 without
    // reaching the store. LoseAnswer: the attempt reaches the store, then fails as a connection
    // reset would. StorageDown: the attempt fails as a refused connection would, without
    // reaching the store. ErrorInSuccess: the attempt is answered 200 with an error document
    // (InternalError) without reaching the store, as a store that fails a completion after
    // answering does. An empty plan puts the faults away.
    enum class MultipartFault { None, Refuse, LoseAnswer, StorageDown, ErrorInSuccess };
    using MultipartFaultPlan = std::function<MultipartFault(const char* step, int part)>;
    static void SetMultipartFaultPlanForTesting(MultipartFaultPlan plan);

protected:
    // Path that precedes every object name in a request URL; set by SetBucket.
    CStr resourcePrefix;
    char accessKey[101];
    // The HMAC key of local signing. Never logged.
    char secretKey[101];
    // Who computes signatures; not owned; this object itself by default.
    S3RequestSigner* requestSigner;
    // Endpoint host of object requests.
    CStr host;
    // Bucket part of the online disk name.
    CStr bucketName;
    // Rest of the name (a prefix inside a shared bucket): empty or ending in "/".
    CStr subPath;
    // True: bucket in the URL path on the base host; false: bucket as the host's first label.
    bool pathStyle;

    // Whether large objects go up in parts; the Google service keeps its single uploads.
    virtual bool UploadsInParts() const { return true; }

private:
    // WriteFile's single PUT; path is the object's request path.
    int64_t WriteFileInOnePut(const char* name, const CStr& path, int64_t length, HTTPDataSourceCallback dataSource,
                              void* sourceContext, bool returnModifiedTime, const char* extraHeaders, CStr* etag);
    // The upload in parts of WriteFile (S3MultipartUpload.cpp); path is the object's request path.
    // A signer that refuses to sign its start (a remote signer that knows only single uploads)
    // sends the object in one PUT instead: nothing has been read from the source by then.
    int64_t WriteFileInParts(const char* name, const CStr& path, int64_t length, HTTPDataSourceCallback dataSource,
                             void* sourceContext, bool returnModifiedTime, const char* extraHeaders, CStr* etag);
    // Drops the parts of a failed upload in parts; a failure to is only logged.
    void AbortUpload(const char* name, const CStr& path, const CStr& uploadPath, const CStr& uploadQuery);
    // The request path of the selected bucket itself: "/" bucket in path style, else "/".
    CStr BucketPath() const;
    // A signed DELETE of a request path, retried; any answer but success throws.
    void DeleteResource(const CStr& path);
    // Lets the client follow a redirect (with this request's signature) to another host of the
    // service whose endpoint is baseHost, such as the 307 to a bucket's regional endpoint.
    void AllowRedirectsWithinService(const CStr& baseHost);
};

// Google Storage through its S3-compatible XML interface.
class GS3Request : public S3Request {
public:
    CStr _s3_base_host() const override;
    const char* _aws_doc() const override;

protected:
    bool UploadsInParts() const override { return false; }
};
