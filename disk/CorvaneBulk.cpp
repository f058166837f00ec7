// The bulk layer's set-up and reads: the request objects and what the settings hand them, the
// placeholder objects and new directories of the layouts, and object reads that resume after a
// broken connection. The copies and moves are in CorvaneBulkCopy.cpp.
#include "CorvaneBulk.h"

#include "AsyncThread.h"
#include "BaseStorageRequest.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "DiskDraws.h"
#include "VelmorDebug.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServerRequest.h"

namespace {

// Size of a placeholder object's random content.
const int kPlaceholderSize = 16;

struct PlaceholderSource {
    unsigned char bytes[kPlaceholderSize];
    int offset = 0;
};

bool SupplyPlaceholder(char* buffer, int* produced, int capacity, void* context)
{
    PlaceholderSource* source = static_cast<PlaceholderSource*>(context);
    int count = kPlaceholderSize - source->offset;
    if (count > capacity) {
        count = capacity;
    }
    memcpy(buffer, source->bytes + source->offset, static_cast<size_t>(count));
    source->offset += count;
    *produced = count;
    return count > 0;
}

// Hands each piece of a resumed read to the caller and counts it.
void OnReadObjectData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    NetworkReadFileUserData* read = static_cast<NetworkReadFileUserData*>(context.userData);
    HTTPDataReceivedContext callerContext;
    callerContext.contentLength = context.contentLength;
    callerContext.totalLength = context.totalLength;
    callerContext.userData = read->userData;
    read->dataCallback(data, length, callerContext);
    read->bytesDelivered += length;
}

// Only the first response's headers reach the caller: a resumed response describes a range,
// and the caller has set up its decryption and counts from the first one already.
void OnReadObjectHeaders(int status, int64_t totalLength, CStr headers, void* context)
{
    NetworkReadFileUserData* read = static_cast<NetworkReadFileUserData*>(context);
    if (read->bytesDelivered == 0) {
        if (status >= 200 && status <= 299) {
            read->etag = GetRawEtagHeader(headers);
            read->totalLength = totalLength;
        }
        if (read->headerCallback != nullptr) {
            read->headerCallback(status, totalLength, headers, read->userData);
        }
    }
    read->bytesAtResponseStart = read->bytesDelivered;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Slow-copy jobs

CopyFileInfo::CopyFileInfo()
    : disk(nullptr), failure(nullptr), sourcePath(nullptr), buffer(), filled(0), taken(0), bufferFree(0), dataReady(0),
      done(false), failed(false), noCache(false), totalSize(0), readerFinished(0), operation(nullptr),
      runId(0), m_Next{nullptr}, m_Prev{nullptr}
{
}

CopyFileInfo::~CopyFileInfo()
{
    delete failure;
}

// ---------------------------------------------------------------------------------------------
// Construction and configuration

CorvaneBulk::CorvaneBulk() : copyPool("BulkCopy"), storageRequest(nullptr), relayRequest(nullptr), fastCopy(true)
{
    copyPool.Init(0, kCopyPoolMaxWorkers, &CorvaneBulk::CopyFileReader, this);
}

CorvaneBulk::~CorvaneBulk()
{
    // Workers still copying hold jobs of callers that are still waiting for them; the owner
    // calls Shutdown first, which waits for them.
    copyPool.Shutdown(kCopyPoolShutdownMs);
}

void CorvaneBulk::Shutdown()
{
    // First, so that the base's wait for running operations does not wait for copies that no
    // worker will take: busy workers end their own copies and leave without taking another.
    {
        VAutoMutex lock(&copyQueueLock);
        copiesClosed = true;
    }
    FailWaitingCopies();
    CorvaneBase::Shutdown();
    copyPool.Shutdown(kCopyPoolShutdownMs);
}

void CorvaneBulk::SetRequestObjects(BaseStorageRequest* storage, VelmorServerRequest* relay)
{
    storageRequest = storage;
    relayRequest = relay;
}

void CorvaneBulk::SetRateLimiter(RateLimiterPair* limiters)
{
    if (storageRequest != nullptr) {
        storageRequest->SetRateLimiter(limiters);
    }
    if (relayRequest != nullptr) {
        relayRequest->SetRateLimiter(limiters);
    }
}

void CorvaneBulk::UpdateLoginTicket()
{
    BucketConfig* config = GetRunningConfiguration();
    if (relayRequest == nullptr || config == nullptr || config->parent == nullptr) {
        return;
    }
    relayRequest->SetLoginTicket(config->parent->loginTicket.value);
}

void CorvaneBulk::UpdateVelmorServer()
{
    BucketConfig* config = GetRunningConfiguration();
    if (relayRequest == nullptr || config == nullptr) {
        return;
    }
    try {
        relayRequest->SetPlusServer(config->plusServer.value);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void CorvaneBulk::Reconfigure(BucketConfig* config)
{
    m_RunningConfig = config;
    GlobalConfig* global = config->parent;
    try {
        if (global != nullptr && global->proxyServer.Modified()) {
            CStr packed = global->proxyServer.GetPackedString();
            if (storageRequest != nullptr) {
                storageRequest->SetProxyServer(packed);
            }
            if (relayRequest != nullptr) {
                relayRequest->SetProxyServer(packed);
            }
        }
        if (global != nullptr && global->useSSL.Modified() && storageRequest != nullptr) {
            storageRequest->SetUseSSL(global->useSSL.value);
        }
        if (config->cacheCheckInterval.Modified()) {
            int32_t interval = config->cacheCheckInterval.value;
            // A disk whose listings are never checked is never written back on a timer either.
            GetDirectoryCache()->SetCacheCheckInterval(interval, interval == -1 ? -1 : 10);
            GetFileCache()->SetCacheCheckInterval(interval);
        }
        if (global != nullptr && global->loginTicket.Modified() && relayRequest != nullptr) {
            relayRequest->SetLoginTicket(global->loginTicket.value);
        }
        if (config->maxCacheSize.Modified()) {
            GetFileCache()->SetMaxCacheSize(static_cast<int64_t>(config->maxCacheSize.value) * 1048576);
        }
        if (config->encryptionKey.Modified() || config->decryptionKeys.Modified()) {
            SetupKeyManager();
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

int CorvaneBulk::GetRetryCount() const
{
    BucketConfig* config = GetRunningConfiguration();
    return config != nullptr ? config->retryCount.value : kDefaultRetryCount;
}

// ---------------------------------------------------------------------------------------------
// Placeholders and new directories

void CorvaneBulk::WritePlaceholderFile(const char* objectName, CStr& etag)
{
    PlaceholderSource source;
    for (int i = 0; i < kPlaceholderSize; i += 4) {
        uint32_t random = DrawRandomInt();
        memcpy(source.bytes + i, &random, 4);
    }
    try {
        if (storageRequest == nullptr) {
            CV_THROW(xAssertFailed, "storageRequest != NULL");
        }
        storageRequest->WriteFile(objectName, kPlaceholderSize, &SupplyPlaceholder, &source, false, nullptr, &etag);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void CorvaneBulk::AddNewDirectoryToCache(DirectoryEntry* entry, const CStr& etag)
{
    try {
        CStr parent = GetBucketParentDirectory(entry->GetPath(), true);
        GetDirectoryCache()->AddUpdateCachedDirectoryEntry(parent, entry);
        GetDirectoryCache()->AddNewDirectory(entry->GetPath(), &etag);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// ---------------------------------------------------------------------------------------------
// Reads

void CorvaneBulk::NetworkReadFile(const char* path, HTTPDataReceivedCallback callback, HTTPHeadersCallback headers,
                                  void* userData, CStr& etag)
{
    try {
        CStr objectName = GetObjectNameForReadFile(path, etag);
        NetworkReadObject(objectName, callback, headers, userData);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void CorvaneBulk::ResumeBrokenRead(NetworkReadFileUserData& read, const char* description,
                                   const std::function<void()>& attempt, const std::function<bool()>& complete)
{
    const int retryCount = GetRetryCount();
    int tries = 0;
    for (;;) {
        // An attempt whose response never starts has made no progress, whatever earlier
        // responses delivered: without this, a server that keeps failing before its headers
        // after one partial delivery would be retried without end.
        read.bytesAtResponseStart = read.bytesDelivered;
        try {
            attempt();
            return;
        } catch (CVException& e) {
            if (tries >= retryCount) {
                CV_RETHROW(e);
            }
            ++tries;
            if (e.code != xRecvDisconnected && e.code != xSocketTimeout) {
                CV_RETHROW(e);
            }
            if (read.bytesDelivered > read.bytesAtResponseStart) {
                // The attempt moved the read on: only failures in a row without progress count.
                --tries;
            }
            VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Read of %s broke after %ld bytes; resuming", description,
                                   static_cast<long>(read.bytesDelivered));
        }
        if (complete()) {
            return;
        }
        ThreadSleepMs(kReadRetryWaitMs);
    }
}

void CorvaneBulk::NetworkReadObject(const char* objectName, HTTPDataReceivedCallback callback,
                                    HTTPHeadersCallback headers, void* userData)
{
    if (storageRequest == nullptr) {
        CV_THROW(xAssertFailed, "storageRequest != NULL");
    }
    NetworkReadFileUserData read;
    read.dataCallback = callback;
    read.headerCallback = headers;
    read.userData = userData;
    bool rangesSupported = true;
    ResumeBrokenRead(
        read, objectName,
        [&]() {
            if (read.bytesDelivered == 0) {
                storageRequest->ReadFile(objectName, &OnReadObjectData, &OnReadObjectHeaders, &read, 0);
                return;
            }
            // The rest must come from the version the first bytes came from: an object replaced
            // in between would otherwise be handed on stitched from two versions.
            if (read.etag.IsEmpty()) {
                CV_THROW_FORMAT(xContentVerificationFailed,
                                "The read of %s broke off and cannot go on: its answer named no version", objectName);
            }
            if (rangesSupported) {
                const int64_t end = read.totalLength > 0 ? read.totalLength : INT64_MAX;
                try {
                    storageRequest->ReadFileRange(objectName, &OnReadObjectData, &OnReadObjectHeaders, &read,
                                                  read.bytesDelivered, end, read.etag);
                    return;
                } catch (CVException& e) {
                    if (e.code != xNotSupported) {
                        CV_RETHROW(e);
                    }
                    rangesSupported = false;
                }
            }
            // A store without version-pinned ranges can only be asked for the rest as it is now.
            storageRequest->ReadFile(objectName, &OnReadObjectData, &OnReadObjectHeaders, &read, read.bytesDelivered);
        },
        [&]() { return read.totalLength >= 0 && read.bytesDelivered >= read.totalLength; });
}

void CorvaneBulk::NetworkReadFileRange(const char* path, CStr& objectName, CStr& etag, int64_t begin, int64_t end,
                                       const char* version, HTTPDataReceivedCallback callback,
                                       HTTPHeadersCallback headers, void* userData)
{
    if (storageRequest == nullptr) {
        CV_THROW(xAssertFailed, "storageRequest != NULL");
    }
    if (objectName.IsEmpty()) {
        objectName = GetObjectNameForReadFile(path, etag);
    }
    NetworkReadFileUserData read;
    read.dataCallback = callback;
    read.headerCallback = headers;
    read.userData = userData;
    const CStr pinned(version != nullptr ? version : "");
    CStr description;
    description.Format("bytes %ld-%ld of %s", static_cast<long>(begin), static_cast<long>(end), objectName.GetString());
    ResumeBrokenRead(
        read, description,
        [&]() {
            // A resumed transfer must go on with the bytes of the version it began with.
            const CStr& asked = pinned.NotEmpty() || read.bytesDelivered == 0 ? pinned : read.etag;
            if (read.bytesDelivered > 0 && asked.IsEmpty()) {
                CV_THROW_FORMAT(xContentVerificationFailed,
                                "The read of %s broke off and cannot go on: its answer named no version", path);
            }
            storageRequest->ReadFileRange(objectName, &OnReadObjectData, &OnReadObjectHeaders, &read,
                                          begin + read.bytesDelivered, end, asked);
        },
        [&]() { return begin + read.bytesDelivered >= end; });
}
