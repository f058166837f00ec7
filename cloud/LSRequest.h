// LSRequest: the storage request for the Loftstore object store, a token-authenticated store of
// containers holding objects, reached over HTTPS at a storage URL that the account service
// hands out together with the token. One online disk keeps its objects in one container.
//
// Every request carries "Date:" (now + clock offset) and "X-Storage-Token:"; the HTTP client's
// trace shows the token as "[redacted]" and nothing here writes it anywhere else. Object names
// in paths are percent-encoded keeping letters, digits, "-_.!~*'()" and "/", with lower-case
// hex; listing parameters use the same set but encode "/" too and write a blank as "+".
//
// The store answers 404 for a short while after an object or container was made, so every
// request retries a 404 (4 retries with the client's back-off) before taking it as final; an
// upload only while nothing has been taken from its source, which cannot be rewound.
//
// Listings come as XML pages of up to 500 objects; the next page starts after the last name of
// the previous one, and a full page that does not move it on ends the listing with an error.
// Names reach the callback byte for byte, control characters included. The marker and
// delimiter arguments of the base interface are not used.
//
// Not here: logging in (the account service hands out URL and token) and object locking
// (LockingStorageRequest).
//
// Threads: SetLoginInfo and SetBucket are the owner's, before the request is shared (a renewal
// of the token must not overlap operations); other operations may run on several threads.
#pragma once

#include "BaseStorageRequest.h"

// One container of a bucket list is a plain VFoundFile: name, size in bytes, time 0, not a
// directory, and the container's object count in nLinks (a container has no links). The list
// is freed generically as VFoundFile entries, which has no virtual destructor, so a derived
// entry type with a field of its own would be deleted with the wrong size.
VFoundFile* NewLSFoundBucket(const char* name, int64_t bytes, int objectCount);
inline int GetLSFoundBucketObjectCount(const VFoundFile* bucket)
{
    return bucket->nLinks;
}

class LSRequest : public BaseStorageRequest {
public:
    LSRequest();
    ~LSRequest() override;

    // Stores the token and splits "https://" + storageURL (given without its scheme) into host
    // and path. With useTarnlink the host gets the prefix of the internal-network endpoint.
    void SetLoginInfo(const char* storageURL, const char* token, bool useTarnlink);
    // No effect: every request of this class goes over HTTPS.
    void SetUseSSL(bool on) override;
    void SetBucket(const char* name, bool pathStyle) override;
    // Always true: the store has no locations.
    bool IsBucketUS(const char* name) override;

    // "Date: ...\r\nX-Storage-Token: ...\r\n" + extraHeaders, then a default Content-Type line
    // unless the extra lines have one.
    CStr GetHeaders(const char* extraHeaders) const;
    // storagePath "/" container "/" encoded name; with withHost, "https://" host comes first.
    CStr GetRequestPath(const char* objectName, bool withHost) const;
    // The base's retry loop, also retrying a 404 answer.
    void DoRequestWithRetry(const std::function<void()>& request, VelmorHTTPResult& result, uint8_t retries,
                            const std::function<bool(uint8_t)>& shouldRetry = nullptr);

    int64_t ReadFile(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                     void* context, int64_t rangeStart) override;
    int64_t ReadFileRange(const char* name, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                          void* context, int64_t begin, int64_t end, const char* version) override;
    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) override;
    int64_t UploadEmptyFile(const char* path, bool wantModifiedTime) override;
    // A missing object is no error.
    void DeleteFile(const char* path) override;
    CStr GetFileHeaders(const char* path) override;
    int64_t GetLastModifiedTime(const char* path, int64_t* size, CStr* etag) override;
    CStr GetObjectEtag(const char* path, int64_t* modifiedTime) override;
    bool CheckObjectExists(const char* path) override;
    FoundFileList* GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) override;
    // maxCount below 500 still reads a whole page of 500; 500 or more reads one page of that
    // size; 0 reads every page.
    void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker, int maxCount,
                         const char* delimiter) override;

    // A list of containers (NewLSFoundBucket).
    FoundFileList* GetBucketList() override;
    bool CheckBucketExists(const char* name) override;
    void CreateAndSetBucket(const char* name, const char* location) override;
    // A missing container is no error.
    void DeleteEmptyBucket() override;
    void DeleteBucketAndContents(const char* name) override;

    // One listing page's body: hands its complete object entries to the callback, moves the
    // marker past every named entry and counts every "object" element. False when the callback
    // asked to stop.
    static bool ReadListingPage(const char* body, StorageListingCallback callback, void* context, CStr& marker,
                                int& objectElements, int& delivered);

    // A listing's marker or prefix for the query (file comment).
    static CStr EncodeQueryValue(const char* value);

    const CStr& GetStorageHost() const { return storageHost; }
    const CStr& GetStoragePath() const { return storagePath; }
    const CStr& GetContainer() const { return container; }

    // The host-name prefix of the internal-network endpoint.
    static const char* const kTarnlinkHostPrefix;

protected:
    CStr storagePath;
    // Never logged.
    CStr storageToken;
    CStr container;
    CStr storageHost;
};
