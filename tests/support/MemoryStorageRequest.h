// MemoryStorageRequest: an object store held in memory behind the storage-request interface, for
// the tests of the online-disk layouts. It behaves like an S3 bucket as the layouts see it:
// objects with their metadata header lines, ETags that are the MD5 of the content, listings in
// byte order with markers, delimiters and page limits, range reads, and HTTP failures thrown the
// way the real requests throw them. Tests can count calls, break a read after some bytes, and
// make any operation fail before it runs.
//
// Not here: signing, buckets of other accounts, any network. The real peers (Swift with S3 and
// its own API) are where the layouts are shown to work on the wire.
//
// Threads: every operation takes the store's lock, so the layouts' worker threads may use one
// double at the same time; callbacks run without the lock.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BaseStorageRequest.h"
#include "CVException.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

class MemoryStorageRequest : public BaseStorageRequest {
public:
    struct Object {
        std::string data;
        // Metadata header lines as the writer sent them, each ending in CR LF.
        std::string headers;
        std::string etag;  // 32 lower-case hex digits
        int64_t modifiedTime = 0;
    };

    // Runs before every operation with its name ("ReadFile", "ReadFileRange", "WriteFile", "DeleteFile",
    // "GetFileHeaders", "GetLastModifiedTime", "GetObjectEtag", "CheckObjectExists",
    // "GetObjectListCB") and the object name or prefix; it may throw to make the operation fail.
    std::function<void(const std::string& operation, const std::string& name)> beforeOperation;
    // Runs after a listing has been taken, outside the store's lock (so it may change the store),
    // with its prefix: what another client does while a look made of several listings goes on.
    std::function<void(const std::string& prefix)> afterListing;
    // When >= 0, the next ReadFile delivers this many bytes and then fails with xRecvDisconnected
    // (once; the value is set back to -1). Ranged reads too.
    int64_t breakNextReadAfter = -1;
    // Off: ReadFileRange is not supported (xNotSupported).
    bool rangeReads = true;

    // ---- test access
    void Put(const std::string& name, const std::string& data, const std::string& headers = std::string())
    {
        std::lock_guard<std::mutex> lock(mutex);
        Store(name, data, headers);
    }
    bool Has(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return objects.count(name) != 0;
    }
    Object Get(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = objects.find(name);
        return found == objects.end() ? Object() : found->second;
    }
    std::vector<std::string> Names()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> names;
        for (auto& entry : objects) {
            names.push_back(entry.first);
        }
        return names;
    }
    // Every object with its metadata, ETag and time, to put back later with Restore.
    std::map<std::string, Object> Snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return objects;
    }
    void Restore(const std::map<std::string, Object>& snapshot)
    {
        std::lock_guard<std::mutex> lock(mutex);
        objects = snapshot;
    }
    void Erase(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        objects.erase(name);
    }
    int Calls(const std::string& operation)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls[operation];
    }
    void ResetCalls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }
    // Operations in the order they ran, as "Operation name".
    std::vector<std::string> Journal()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return journal;
    }

    // Listings in the order they ran, each as its prefix and the pages of pageSize names it
    // delivered (one for an empty listing): what a real store charges for it.
    std::vector<std::pair<std::string, size_t>> ListingPages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return listingPages;
    }

    // ---- objects
    int64_t ReadFile(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                     void* context, int64_t rangeStart) override
    {
        int64_t breakAfter = -1;
        Object object = Take("ReadFile", path, breakAfter);
        int64_t total = static_cast<int64_t>(object.data.size());
        int64_t start = rangeStart < 0 ? 0 : (rangeStart > total ? total : rangeStart);
        if (onHeaders != nullptr) {
            onHeaders(start > 0 ? 206 : 200, total, HeaderBlock(object, total - start), context);
        }
        Deliver(object, start, total, breakAfter, onDataReceived, context);
        return object.modifiedTime;
    }

    // As the real stores do it: bytes [begin, end) of the version asked for (an ETag as an
    // answer gave it, quotes included); another version fails with xContentVerificationFailed,
    // a begin at or past the end of a non-empty object with HTTP 416. The answer names its range
    // (Content-Range), as theirs do. With rangeReads off it fails with xNotSupported, as a store
    // without ranged reads does.
    int64_t ReadFileRange(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                          void* context, int64_t begin, int64_t end, const char* version) override
    {
        if (!rangeReads) {
            return BaseStorageRequest::ReadFileRange(path, onDataReceived, onHeaders, context, begin, end, version);
        }
        int64_t breakAfter = -1;
        Object object = Take("ReadFileRange", path, breakAfter);
        if (version != nullptr && *version != '\0' && "\"" + object.etag + "\"" != version) {
            CV_THROW_FORMAT(xContentVerificationFailed, "The object changed while it was being read: %s", path);
        }
        int64_t total = static_cast<int64_t>(object.data.size());
        if (begin >= total && total > 0) {
            ThrowStatus(416, "InvalidRange");
        }
        int64_t stop = std::min(end, total);
        if (onHeaders != nullptr) {
            // An empty object comes whole, without a range.
            CStr block = HeaderBlock(object, stop - begin);
            if (total > 0) {
                block.AppendFormat("Content-Range: bytes %ld-%ld/%ld\r\n", static_cast<long>(begin),
                                   static_cast<long>(stop - 1), static_cast<long>(total));
            }
            onHeaders(total > 0 ? 206 : 200, total, block, context);
        }
        Deliver(object, begin, stop, breakAfter, onDataReceived, context);
        return object.modifiedTime;
    }

    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            Enter("WriteFile", path);
        }
        std::string data;
        std::vector<char> buffer(16384);
        while (static_cast<int64_t>(data.size()) < length) {
            int produced = 0;
            int capacity = static_cast<int>(std::min<int64_t>(buffer.size(), length - data.size()));
            if (!dataSource(buffer.data(), &produced, capacity, sourceContext)) {
                CV_THROW(xInsufficientData, "The data source ended before the announced length");
            }
            if (produced == 0) {
                CV_THROW(xInsufficientData, "The data source gave no data before the announced length");
            }
            data.append(buffer.data(), produced);
        }
        std::lock_guard<std::mutex> lock(mutex);
        Object& stored = Store(path, data, extraHeaders != nullptr ? extraHeaders : "");
        if (etagOut != nullptr) {
            *etagOut = stored.etag.c_str();
        }
        return wantModifiedTime ? stored.modifiedTime : 0;
    }

    int64_t UploadEmptyFile(const char* path, bool wantModifiedTime) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        Enter("UploadEmptyFile", path);
        Object& stored = Store(path, std::string(), std::string());
        return wantModifiedTime ? stored.modifiedTime : 0;
    }

    // Like S3: deleting a missing object succeeds.
    void DeleteFile(const char* path) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        Enter("DeleteFile", path);
        objects.erase(path);
    }

    CStr GetFileHeaders(const char* path) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        Enter("GetFileHeaders", path);
        auto found = objects.find(path);
        if (found == objects.end()) {
            ThrowStatus(404, "");
        }
        return HeaderBlock(found->second, static_cast<int64_t>(found->second.data.size()));
    }

    int64_t GetLastModifiedTime(const char* path, int64_t* size, CStr* etag) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        Enter("GetLastModifiedTime", path);
        auto found = objects.find(path);
        if (found == objects.end()) {
            if (size != nullptr) {
                *size = 0;
            }
            return -1;
        }
        if (size != nullptr) {
            *size = static_cast<int64_t>(found->second.data.size());
        }
        if (etag != nullptr) {
            *etag = found->second.etag.c_str();
        }
        return found->second.modifiedTime;
    }

    CStr GetObjectEtag(const char* path, int64_t* modifiedTime) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        Enter("GetObjectEtag", path);
        auto found = objects.find(path);
        if (found == objects.end()) {
            return CStr();
        }
        if (modifiedTime != nullptr) {
            *modifiedTime = found->second.modifiedTime;
        }
        return CStr(found->second.etag.c_str());
    }

    bool CheckObjectExists(const char* path) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        Enter("CheckObjectExists", path);
        return objects.count(path) != 0;
    }

    FoundFileList* GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) override
    {
        FoundFileList* list = new FoundFileList();
        try {
            GetObjectListCB(prefix, AppendFound, list, marker, maxCount, delimiter);
        } catch (...) {
            list->Clear(true);
            delete list;
            throw;
        }
        return list;
    }

    // Pages of pageSize entries like a real listing; maxCount is checked between pages.
    void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker, int maxCount,
                         const char* delimiter) override
    {
        struct Found {
            FoundObjectType type;
            std::string name;
            Object object;
        };
        std::vector<Found> found;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Enter("GetObjectListCB", prefix != nullptr ? prefix : "");
            std::string start = marker != nullptr ? marker->GetString() : "";
            std::string wanted = prefix != nullptr ? prefix : "";
            std::string lastPrefix;
            for (auto it = objects.upper_bound(start); it != objects.end(); ++it) {
                if (it->first.compare(0, wanted.size(), wanted) != 0) {
                    continue;
                }
                if (delimiter != nullptr && delimiter[0] != '\0') {
                    size_t cut = it->first.find(delimiter, wanted.size());
                    if (cut != std::string::npos) {
                        std::string common = it->first.substr(0, cut + strlen(delimiter));
                        if (common != lastPrefix) {
                            found.push_back({FoundCommonPrefix, common, Object()});
                            lastPrefix = common;
                        }
                        continue;
                    }
                }
                found.push_back({FoundObject, it->first, it->second});
            }
        }
        if (afterListing) {
            afterListing(prefix != nullptr ? prefix : "");
        }
        int count = 0;
        struct PageCount {
            MemoryStorageRequest& store;
            std::string prefix;
            const int& delivered;
            ~PageCount()
            {
                const size_t names = static_cast<size_t>(delivered);
                std::lock_guard<std::mutex> lock(store.mutex);
                store.listingPages.emplace_back(prefix, names == 0 ? 1 : (names + store.pageSize - 1) / store.pageSize);
            }
        } pageCount{*this, prefix != nullptr ? prefix : "", count};
        for (size_t i = 0; i < found.size(); ++i) {
            if (i > 0 && i % pageSize == 0 && maxCount > 0 && count >= maxCount) {
                if (marker != nullptr) {
                    *marker = found[i - 1].name.c_str();
                }
                return;
            }
            ++count;
            const Found& entry = found[i];
            if (!callback(entry.type, entry.name.c_str(), static_cast<int64_t>(entry.object.data.size()),
                          entry.object.modifiedTime, entry.object.etag.c_str(), context)) {
                if (marker != nullptr) {
                    *marker = entry.name.c_str();
                }
                return;
            }
        }
        if (marker != nullptr) {
            *marker = "";
        }
    }

    // ---- buckets: one bucket, always there
    FoundFileList* GetBucketList() override { return new FoundFileList(); }
    bool CheckBucketExists(const char*) override { return true; }
    bool IsBucketUS(const char*) override { return true; }
    void SetBucket(const char*, bool) override {}
    void CreateAndSetBucket(const char*, const char*) override {}
    void DeleteEmptyBucket() override {}
    void DeleteBucketAndContents(const char*) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        objects.clear();
    }

    size_t pageSize = 1000;

private:
    static bool AppendFound(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime, const char*,
                            void* context)
    {
        VFoundFile* file = new VFoundFile(name, type == FoundCommonPrefix, size, modifiedTime);
        static_cast<FoundFileList*>(context)->PutRear(file);
        return true;
    }

    [[noreturn]] static void ThrowStatus(int status, const char* code)
    {
        VelmorHTTPResult result;
        result.status = status;
        result.headers.Format("HTTP/1.1 %d Test\r\n", status);
        if (code[0] != '\0') {
            result.body.Format(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code><Message>%s</Message></Error>", code,
                code);
        }
        STORAGE_THROW_BAD_RESULT(result);
    }

    static CStr HeaderBlock(const Object& object, int64_t contentLength)
    {
        CStr block;
        block.Format("HTTP/1.1 200 OK\r\nContent-Length: %ld\r\nETag: \"%s\"\r\nLast-Modified: %s\r\n", contentLength,
                     object.etag.c_str(), HTTPDate(object.modifiedTime).GetString());
        block += object.headers.c_str();
        return block;
    }

    static CStr HTTPDate(int64_t seconds)
    {
        char text[kTimeTextBufferSize];
        return CStr(TimeToHTTPTime(seconds, text));
    }

    // The object to read, counted as the operation; takes the one-shot break.
    Object Take(const char* operation, const char* path, int64_t& breakAfter)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Enter(operation, path);
        auto found = objects.find(path);
        if (found == objects.end()) {
            ThrowStatus(404, "NoSuchKey");
        }
        breakAfter = breakNextReadAfter;
        breakNextReadAfter = -1;
        return found->second;
    }

    // Bytes [start, stop) to the callback in pieces, failing with xRecvDisconnected once
    // breakAfter (when >= 0) bytes have gone.
    static void Deliver(const Object& object, int64_t start, int64_t stop, int64_t breakAfter,
                        HTTPDataReceivedCallback onDataReceived, void* context)
    {
        HTTPDataReceivedContext received;
        received.contentLength = stop - start;
        received.totalLength = static_cast<int64_t>(object.data.size());
        received.userData = context;
        int64_t position = start;
        while (position < stop) {
            int64_t piece = std::min<int64_t>(4096, stop - position);
            if (breakAfter >= 0 && position - start + piece > breakAfter) {
                piece = breakAfter - (position - start);
                if (piece > 0) {
                    onDataReceived(object.data.data() + position, static_cast<int>(piece), received);
                }
                CV_THROW(xRecvDisconnected, "Connection broken by the test");
            }
            onDataReceived(object.data.data() + position, static_cast<int>(piece), received);
            position += piece;
        }
    }

    // Under the lock.
    void Enter(const char* operation, const char* name)
    {
        ++calls[operation];
        journal.push_back(std::string(operation) + " " + name);
        if (beforeOperation) {
            beforeOperation(operation, name);
        }
    }

    // Under the lock.
    Object& Store(const std::string& name, const std::string& data, const std::string& headers)
    {
        Object& object = objects[name];
        object.data = data;
        object.headers = headers;
        MD5Helper digest;
        digest.UpdateHash(data.data(), static_cast<unsigned>(data.size()));
        object.etag = digest.FinalizeHashHex().GetString();
        object.modifiedTime = Now();
        return object;
    }

    std::mutex mutex;
    std::map<std::string, Object> objects;
    std::map<std::string, int> calls;
    std::vector<std::string> journal;
    std::vector<std::pair<std::string, size_t>> listingPages;
};
