// The file operations of the disk base: reads through the file cache, writes that fill it,
// entries and listings through the directory cache, deletions, copies and moves, each network
// operation with its operation-log line and each change with its notice. The network work
// itself is the layouts'; the data passes the encryption callbacks of CorvaneCrypt.h so that
// caches hold plain data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "BaseStorageRequest.h"
#include "CVException.h"
#include "ContentFetch.h"
#include "CorvaneBase.h"
#include "CorvaneCrypt.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorPath.h"
#include "VelmorTime.h"

namespace {

typedef std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> ListingHolder;

ListingHolder HoldListing(DirectoryList* listing)
{
    return ListingHolder(listing, &DeleteDirectoryList);
}

// The id of the path's cached content, 0 when it has none.
int64_t CachedContentID(CacheDB& database, const char* path)
{
    CacheEntry* entry = database.GetCacheEntry(path);
    if (entry == nullptr) {
        return 0;
    }
    const int64_t id = entry->cacheID;
    database.ReleaseCacheEntry(entry);
    return id;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reads

void CorvaneBase::ReadCacheFile(FILE* file, HTTPDataReceivedCallback callback, void* userData,
                                ActiveOperation* operation)
{
    if (fseeko(file, 0, SEEK_END) != 0) {
        CV_THROW_FORMAT(xFileReadFailed, "Failed to read cache file (%d): %s", errno, strerror(errno));
    }
    int64_t fileSize = static_cast<int64_t>(ftello(file));
    rewind(file);
    HTTPDataReceivedContext context;
    context.contentLength = fileSize;
    context.totalLength = fileSize;
    context.userData = userData;
    std::unique_ptr<char[]> buffer(new char[kCacheReadPieceSize]);
    for (;;) {
        size_t count = fread(buffer.get(), 1, kCacheReadPieceSize, file);
        if (count == 0) {
            break;
        }
        if (operation != nullptr) {
            operation->ReportProgress(static_cast<int32_t>(count), fileSize);
            if (operation->IsCancelled()) {
                CV_THROW(xOperationAborted, "The read was cancelled");
            }
        }
        callback(buffer.get(), static_cast<int>(count), context);
    }
    if (ferror(file)) {
        CV_THROW_FORMAT(xFileReadFailed, "Failed to read cache file (%d): %s", errno, strerror(errno));
    }
}

void CorvaneBase::ReadFile(const char* path, HTTPDataReceivedCallback callback, void* userData, bool untracked,
                           bool noCache, int runId)
{
    ActiveOperation operation(untracked ? nullptr : &m_ActiveOperations, Read, path);
    CheckBucketAccess(kBucketAccessRead);

    int64_t cacheID = 0;
    FILE* cached = m_FileCache.GetReadHandle(path, true, cacheID, nullptr);
    if (cached != nullptr) {
        try {
            ReadCacheFile(cached, callback, userData, &operation);
        } catch (CVException& e) {
            m_FileCache.ReleaseHandle(cached, cacheID);
            CV_RETHROW(e);
        }
        m_FileCache.ReleaseHandle(cached, cacheID);
        return;
    }

    // The path's cached content as the download starts: one filed while it runs (a write of
    // this client) is newer than what the download brings.
    const int64_t cachedBefore = CachedContentID(m_CacheDB, path);
    int64_t writeID = 0;
    FILE* cacheFile = noCache ? nullptr : m_FileCache.GetWriteHandle(writeID);
    ReadFileUserData context;
    CStr metadataPrefix = GetMetadataPrefix();
    context.m_DataCallback = callback;
    context.m_UserData = userData;
    context.m_CacheFile = cacheFile;
    context.m_Operation = &operation;
    context.m_KeyManager = &m_KeyManager;
    context.m_MetadataPrefix = metadataPrefix;
    int64_t start = Now();
    CStr etag;
    try {
        NetworkReadFile(path, &OnNetworkReadData, &OnNetworkReadHeader, &context, etag);
    } catch (CVException& e) {
        if (cacheFile != nullptr) {
            // The partial content must never read as the file's content.
            try {
                m_FileCache.ReleaseHandleAndUpdateCache(cacheFile, writeID, false, nullptr, nullptr, CacheEntryFile);
            } catch (CVException& dropFailure) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, dropFailure, "Failed to drop partial cache file of %s",
                                       path);
            }
        }
        LogNetworkOperation(runId, Read, path, context.m_ContentLength, context.m_BytesReceived, start, &e);
        CV_RETHROW(e);
    }
    if (cacheFile != nullptr) {
        // The caller has every byte already; a content that cannot be kept only costs a later
        // download.
        const CStr& version = etag.NotEmpty() ? etag : context.m_Etag;
        const bool keep = CachedContentID(m_CacheDB, path) == cachedBefore;
        try {
            m_FileCache.ReleaseHandleAndUpdateCache(cacheFile, writeID, keep, path, &version, CacheEntryFile);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to keep the downloaded content of %s", path);
        }
    }
    LogNetworkOperation(runId, Read, path, context.m_ContentLength, context.m_BytesReceived, start, nullptr);
}

int CorvaneBase::OpenCachedContent(const char* path, bool untracked, int runId)
{
    ActiveOperation operation(untracked ? nullptr : &m_ActiveOperations, Read, path);
    CheckBucketAccess(kBucketAccessRead);

    int64_t cacheID = 0;
    FILE* cached = m_FileCache.GetReadHandle(path, true, cacheID, nullptr);
    if (cached != nullptr) {
        // A descriptor of the caller's own. Cached contents are never written again once filed
        // (a new content is a new file), and one replaced or evicted meanwhile stays readable
        // through it until it is closed.
        const int fd = fcntl(fileno(cached), F_DUPFD_CLOEXEC, 0);
        const int error = errno;
        m_FileCache.ReleaseHandle(cached, cacheID);
        if (fd < 0) {
            VELMOR_DEBUG_PRINT(3, "OpenCachedContent(%s): cannot duplicate the cached content's descriptor: %d", path,
                               error);
        }
        return fd;
    }

    const int64_t cachedBefore = CachedContentID(m_CacheDB, path);
    int64_t writeID = 0;
    FILE* cacheFile = nullptr;
    try {
        cacheFile = m_FileCache.GetWriteHandle(writeID);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "No cache file for the content of %s", path);
        return -1;
    }
    auto dropCacheFile = [&]() {
        try {
            m_FileCache.ReleaseHandleAndUpdateCache(cacheFile, writeID, false, nullptr, nullptr, CacheEntryFile);
        } catch (CVException& dropFailure) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, dropFailure, "Failed to drop partial cache file of %s", path);
        }
    };

    ReadFileUserData context;
    CStr metadataPrefix = GetMetadataPrefix();
    context.m_CacheFile = cacheFile;
    context.m_Operation = &operation;
    context.m_KeyManager = &m_KeyManager;
    context.m_MetadataPrefix = metadataPrefix;
    int64_t start = Now();
    CStr etag;
    try {
        NetworkReadFile(path, &OnNetworkReadData, &OnNetworkReadHeader, &context, etag);
    } catch (CVException& e) {
        // The partial content must never read as the file's content.
        dropCacheFile();
        LogNetworkOperation(runId, Read, path, context.m_ContentLength, context.m_BytesReceived, start, &e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, Read, path, context.m_ContentLength, context.m_BytesReceived, start, nullptr);

    // The descriptor is opened before the file is filed, as filing it may already replace or
    // evict it; it must show every byte received, or the caller would read a cut content.
    int fd = -1;
    if (fflush(cacheFile) == 0) {
        fd = open(m_FileCache.GetPathForCachedFile(writeID).GetString(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || static_cast<int64_t>(st.st_size) != context.m_BytesReceived)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        VELMOR_DEBUG_PRINT(3, "OpenCachedContent(%s): the downloaded content cannot be read back: %d", path, errno);
        dropCacheFile();
        return -1;
    }
    // Only the descriptor carries the content to the caller: one that did not reach the disk
    // whole is not handed out.
    const CStr& version = etag.NotEmpty() ? etag : context.m_Etag;
    const bool keep = CachedContentID(m_CacheDB, path) == cachedBefore;
    try {
        m_FileCache.ReleaseHandleAndUpdateCache(cacheFile, writeID, keep, path, &version, CacheEntryFile);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to keep the downloaded content of %s", path);
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

// How much of a fetch is written before its writeback is started.
const int64_t kFetchWritebackStep = 8 << 20;

// Writes the plain pieces of a fetch straight to the cache file's descriptor, never through a
// stdio buffer, so that what Delivered counts is already readable through the reader's
// descriptor.
struct FetchSink {
    ContentFetch* fetch;
    int fd;
    int64_t written;
    int64_t unsynced;
};

// Writes the bytes whole at `offset` of a cache file, straight to its descriptor (never through
// a stdio buffer, so that what a fetch counts as delivered is already readable by its reader).
void WriteCacheBytesAt(int fd, const char* data, int64_t length, int64_t offset)
{
    while (length > 0) {
        const ssize_t put = pwrite(fd, data, static_cast<size_t>(length), static_cast<off_t>(offset));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            CV_THROW_FORMAT(FileCache::IsNoSpaceError(error) ? xLowDiskSpace : xFileWriteFailed,
                            "Failed to write to cache file (%d): %s", error, strerror(error));
        }
        data += put;
        length -= put;
        offset += put;
    }
}

void OnFetchData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    FetchSink& sink = *static_cast<FetchSink*>(context.userData);
    if (sink.fetch->Cancelled()) {
        CV_THROW(xOperationAborted, "The read was cancelled");
    }
    WriteCacheBytesAt(sink.fd, data, length, sink.written);
    sink.written += length;
    sink.fetch->Delivered(length);
    // As for every download into the cache: start the writeback as the content arrives, so that
    // filing it waits for the last piece only.
    sink.unsynced += length;
    if (sink.unsynced >= kFetchWritebackStep) {
        sink.unsynced = 0;
        sync_file_range(sink.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

// A ranged fetch: the file is cut into ranges of `rangeSize` bytes, range i being bytes
// [i * rangeSize, min((i + 1) * rangeSize, length)). Range 0 goes first, alone; its answer tells
// the length, the version (ETag) and the crypt headers. Only then do the other streams start,
// each taking the next range not yet taken, asking for that version only (If-Match) and
// checking that its answer names the same version and crypt headers. Each range is decrypted
// from its own offset (counter mode) and written at its place in the cache file; what arrived
// is handed to readers range by range.
//
//   range 0 answer      -> RC4, content-encoded or without ETag, and larger than range 0:
//                          nothing is kept, the content comes on one stream instead
//   a range fails       -> its undelivered rest fails the reads that need it; other ranges
//                          go on; the content is not filed
//   another version     -> every stream stops: no byte of two versions is ever mixed
//   cancel or shutdown  -> every stream stops at its next piece; nothing is filed
struct RangedFetchState {
    ContentFetch* fetch = nullptr;
    int fd = -1;
    int64_t rangeSize = 0;
    std::mutex mutex;
    std::condition_variable changed;
    // Set from range 0's answer, under the mutex.
    bool answered = false;
    bool firstEnded = false;
    bool readWhole = false;
    int64_t length = -1;
    int64_t rangeCount = 1;
    // The ETag as the store sent it, which every range must match.
    CStr version;
    CStr cryptHeaders;
    CStr objectName;
    // What the cache files the content under: the layout's version, as for a whole read.
    CStr filedVersion;
    std::unique_ptr<CVException> failure;
    // Ranges that arrived whole.
    std::atomic<int64_t> completed{0};
    std::atomic<int64_t> nextRange{1};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> received{0};

    void Fail(const CVException& e, bool stopAll)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (failure == nullptr) {
            failure.reset(e.Copy());
        }
        if (stopAll) {
            stop = true;
        }
    }
};

// One range on its way into the cache file.
struct RangeFetch {
    RangedFetchState* state = nullptr;
    ReadFileUserData crypt;
    int64_t index = 0;
    int64_t at = 0;
    int64_t end = 0;
    CStr objectName;
    // The layout's version of the file (range 0 only).
    CStr layoutVersion;
};

void OnRangePlainData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    RangeFetch& range = *static_cast<RangeFetch*>(context.userData);
    RangedFetchState& state = *range.state;
    if (state.fetch->Cancelled() || state.stop.load()) {
        CV_THROW(xOperationAborted, "The read was cancelled");
    }
    if (range.at + length > range.end) {
        CV_THROW_FORMAT(xInvalidHTTPRange, "The storage sent more than the range of bytes %ld-%ld",
                        static_cast<long>(range.end - state.rangeSize), static_cast<long>(range.end));
    }
    WriteCacheBytesAt(state.fd, data, length, range.at);
    state.fetch->DeliveredAt(range.at, length);
    range.at += length;
    state.received += length;
}

// The answer of a range on its way to the decryption: checked against range 0's answer.
void OnRangeAnswerHeaders(int status, int64_t totalLength, CStr headers, void* context)
{
    RangeFetch& range = *static_cast<RangeFetch*>(context);
    RangedFetchState& state = *range.state;
    OnNetworkReadHeader(status, totalLength, headers, &range.crypt);
    if (status < 200 || status > 299) {
        return;
    }
    CStr contentRange;
    const bool whole = !VelmorHTTP::ExtractHeader("Content-Range:", headers, contentRange);
    const CStr version = GetRawEtagHeader(headers);
    std::unique_lock<std::mutex> lock(state.mutex);
    if (range.index != 0 || state.answered) {
        if (version.Compare(state.version) != 0 || range.crypt.m_CryptHeaders.Compare(state.cryptHeaders) != 0 ||
            range.crypt.m_ContentEncoded || totalLength != state.length) {
            CV_THROW_FORMAT(xContentVerificationFailed, "The file changed on the storage while it was being read (%s)",
                            range.objectName.GetString());
        }
        return;
    }
    const CryptType cipher = range.crypt.m_Operation->GetCryptType();
    const bool seekable =
        (cipher == CryptNone || cipher == CryptAES256CTR) && !range.crypt.m_ContentEncoded && version.NotEmpty();
    if (!seekable && (whole ? false : totalLength > range.end)) {
        state.readWhole = true;
        CV_THROW(xNotSupported, "The object cannot be read in ranges");
    }
    state.length = totalLength;
    state.version = version;
    state.filedVersion = range.layoutVersion.NotEmpty() ? range.layoutVersion : range.crypt.m_Etag;
    state.cryptHeaders = range.crypt.m_CryptHeaders;
    state.objectName = range.objectName;
    if (whole) {
        // The whole object in one answer (an empty one, or a server that ignored the range).
        range.end = totalLength;
        state.rangeCount = 1;
    } else {
        range.end = std::min(range.end, totalLength);
        state.rangeCount = std::max<int64_t>(1, (totalLength + state.rangeSize - 1) / state.rangeSize);
    }
    state.answered = true;
    lock.unlock();
    state.fetch->SetLength(totalLength);
    state.changed.notify_all();
}

void OnRangeCipherData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    RangeFetch& range = *static_cast<RangeFetch*>(context.userData);
    HTTPDataReceivedContext forCrypt = context;
    forCrypt.userData = &range.crypt;
    OnNetworkReadData(data, length, forCrypt);
}

}  // namespace

std::unique_ptr<ContentFetch> CorvaneBase::FetchContent(const char* path, bool untracked, int runId)
{
    CheckBucketAccess(kBucketAccessRead);

    int64_t cacheID = 0;
    FILE* cached = m_FileCache.GetReadHandle(path, true, cacheID, nullptr);
    if (cached != nullptr) {
        const int fd = fcntl(fileno(cached), F_DUPFD_CLOEXEC, 0);
        const int error = errno;
        m_FileCache.ReleaseHandle(cached, cacheID);
        if (fd < 0) {
            VELMOR_DEBUG_PRINT(3, "FetchContent(%s): cannot duplicate the cached content's descriptor: %d", path,
                               error);
            return nullptr;
        }
        return ContentFetch::Whole(fd);
    }

    const int64_t cachedBefore = CachedContentID(m_CacheDB, path);
    int64_t writeID = 0;
    FILE* cacheFile = nullptr;
    try {
        cacheFile = m_FileCache.GetWriteHandle(writeID);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "No cache file for the content of %s", path);
        return nullptr;
    }
    const int reader = open(m_FileCache.GetPathForCachedFile(writeID).GetString(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (reader < 0) {
        VELMOR_DEBUG_PRINT(3, "FetchContent(%s): the cache file cannot be read: %d", path, errno);
        try {
            m_FileCache.ReleaseHandleAndUpdateCache(cacheFile, writeID, false, nullptr, nullptr, CacheEntryFile);
        } catch (CVException& dropFailure) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, dropFailure, "Failed to drop the cache file of %s", path);
        }
        return nullptr;
    }

    std::unique_ptr<ContentFetch> fetch(new ContentFetch(reader));
    const CStr target(path);
    fetch->Start([this, target, untracked, runId, cachedBefore, cacheFile, writeID](ContentFetch& self) {
        RunContentFetch(self, target, untracked, runId, cachedBefore, cacheFile, writeID);
    });
    return fetch;
}

void CorvaneBase::RunContentFetch(ContentFetch& fetch, const CStr& path, bool untracked, int runId,
                                  int64_t cachedBefore, FILE* cacheFile, int64_t writeID)
{
    if (!RunRangedContentFetch(fetch, path, untracked, runId, cachedBefore, cacheFile, writeID)) {
        RunWholeContentFetch(fetch, path, untracked, runId, cachedBefore, cacheFile, writeID);
    }
}

bool CorvaneBase::RunRangedContentFetch(ContentFetch& fetch, const CStr& path, bool untracked, int runId,
                                        int64_t cachedBefore, FILE* cacheFile, int64_t writeID)
{
    RangedFetchState state;
    state.fetch = &fetch;
    state.fd = fileno(cacheFile);
    state.rangeSize = m_FetchRangeSize;
    const CStr metadataPrefix = GetMetadataPrefix();
    const int64_t start = Now();

    // One range, on the calling thread; failures stay in the state.
    auto fetchRange = [&](int64_t index) {
        ActiveOperation operation(untracked ? nullptr : &m_ActiveOperations, Read, path);
        RangeFetch range;
        range.state = &state;
        range.index = index;
        range.at = index * state.rangeSize;
        range.end = range.at + state.rangeSize;
        range.crypt.m_DataCallback = &OnRangePlainData;
        range.crypt.m_UserData = &range;
        range.crypt.m_Operation = &operation;
        range.crypt.m_KeyManager = &m_KeyManager;
        range.crypt.m_MetadataPrefix = metadataPrefix;
        range.crypt.m_Offset = range.at;
        CStr version;
        if (index != 0) {
            std::lock_guard<std::mutex> lock(state.mutex);
            range.objectName = state.objectName;
            version = state.version;
            range.end = std::min(range.end, state.length);
        }
        try {
            NetworkReadFileRange(path, range.objectName, range.layoutVersion, range.at, range.end, version,
                                 &OnRangeCipherData, &OnRangeAnswerHeaders, &range);
            if (range.at < range.end) {
                CV_THROW_FORMAT(xFileReadFailed, "The download of %s ended after byte %ld of bytes %ld-%ld",
                                path.GetString(), static_cast<long>(range.at),
                                static_cast<long>(index * state.rangeSize), static_cast<long>(range.end));
            }
            ++state.completed;
        } catch (CVException& e) {
            bool readWhole = false;
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                readWhole =
                    index == 0 && !state.answered && (state.readWhole || (e.code == xNotSupported && range.at == 0));
                state.readWhole = readWhole;
            }
            if (!readWhole) {
                // Only another version or a cancel stops the other ranges: what they bring is still
                // good to read while the file stays open.
                const bool stopAll = e.code == xContentVerificationFailed || e.code == xOperationAborted;
                state.Fail(e, stopAll);
                fetch.FailedRange(range.at, index == 0 && !state.answered ? INT64_MAX : range.end, e);
            }
        }
        if (index == 0) {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.firstEnded = true;
            state.changed.notify_all();
        }
    };
    // Each stream takes the next range not yet taken until none is left.
    auto stream = [&]() {
        for (;;) {
            if (state.stop.load() || fetch.Cancelled()) {
                return;
            }
            const int64_t index = state.nextRange.fetch_add(1);
            if (index >= state.rangeCount) {
                return;
            }
            fetchRange(index);
        }
    };

    std::vector<std::thread> streams;
    streams.emplace_back([&] {
        fetchRange(0);
        bool more = false;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            more = state.answered;
        }
        if (more) {
            stream();
        }
    });
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.changed.wait(lock, [&] { return state.answered || state.firstEnded; });
        if (state.answered) {
            const int64_t others = std::min<int64_t>(m_FetchRangeStreams - 1, state.rangeCount - 1);
            for (int64_t i = 0; i < others; ++i) {
                try {
                    streams.emplace_back(stream);
                } catch (std::system_error& e) {
                    // Fewer streams only make the fetch slower; the ranges are still all taken.
                    VELMOR_DEBUG_PRINT(3, "FetchContent(%s): no thread for another range stream: %s", path.GetString(),
                                       e.what());
                    break;
                }
            }
        }
    }
    for (std::thread& thread : streams) {
        thread.join();
    }

    if (state.readWhole) {
        return false;
    }
    // Streams leave without taking a range once cancelled: only every range arrived makes the
    // content whole (a range never fetched would read as a hole of zeros).
    if (state.failure == nullptr && state.completed.load() != state.rangeCount) {
        state.failure.reset(new CVException(xOperationAborted, __FILE__, __LINE__, "", "xOperationAborted", nullptr,
                                            "The read was cancelled"));
    }
    struct stat st;
    if (state.failure == nullptr && (fstat(state.fd, &st) != 0 || static_cast<int64_t>(st.st_size) != state.length)) {
        state.failure.reset(new CVException(xFileReadFailed, __FILE__, __LINE__, "", "xFileReadFailed", nullptr,
                                            "The downloaded content does not have the file's length"));
    }
    if (state.failure != nullptr) {
        // The partial content must never read as the file's content: readers learn of the
        // failure, and the cache drops the file.
        fetch.Failed(*state.failure);
        try {
            m_FileCache.ReleaseHandleAndUpdateCache(cacheFile, writeID, false, nullptr, nullptr, CacheEntryFile);
        } catch (CVException& dropFailure) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, dropFailure, "Failed to drop partial cache file of %s",
                                   path.GetString());
        }
        LogNetworkOperation(runId, Read, path, state.length, state.received.load(), start, state.failure.get());
        return true;
    }
    LogNetworkOperation(runId, Read, path, state.length, state.received.load(), start, nullptr);
    const bool keep = CachedContentID(m_CacheDB, path) == cachedBefore;
    try {
        m_FileCache.ReleaseHandleAndUpdateCache(cacheFile, writeID, keep, path, &state.filedVersion, CacheEntryFile);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to keep the downloaded content of %s", path.GetString());
    }
    fetch.Finished();
    return true;
}

void CorvaneBase::RunWholeContentFetch(ContentFetch& fetch, const CStr& path, bool untracked, int runId,
                                       int64_t cachedBefore, FILE* cacheFile, int64_t writeID)
{
    // Registered like every read, so that the disk's shutdown cancels it and waits for it.
    ActiveOperation operation(untracked ? nullptr : &m_ActiveOperations, Read, path);
    FetchSink sink{&fetch, fileno(cacheFile), 0, 0};
    ReadFileUserData context;
    CStr metadataPrefix = GetMetadataPrefix();
    context.m_DataCallback = &OnFetchData;
    context.m_UserData = &sink;
    context.m_Operation = &operation;
    context.m_KeyManager = &m_KeyManager;
    context.m_MetadataPrefix = metadataPrefix;
    const int64_t start = Now();
    CStr etag;
    try {
        NetworkReadFile(path, &OnNetworkReadData, &OnNetworkReadHeader, &context, etag);
        // A transfer that ended without a failure yet short of the announced length is cut.
        if (context.m_ContentLength > 0 && sink.written < context.m_ContentLength) {
            CV_THROW_FORMAT(xFileReadFailed, "The download of %s ended after %ld of %ld bytes", path.GetString(),
                            static_cast<long>(sink.written), static_cast<long>(context.m_ContentLength));
        }
    } catch (CVException& e) {
        // The partial content must never read as the file's content: readers learn of the
        // failure, and the cache drops the file.
        fetch.Failed(e);
        try {
            m_FileCache.ReleaseHandleAndUpdateCache(cacheFile, writeID, false, nullptr, nullptr, CacheEntryFile);
        } catch (CVException& dropFailure) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, dropFailure, "Failed to drop partial cache file of %s",
                                   path.GetString());
        }
        LogNetworkOperation(runId, Read, path, context.m_ContentLength, context.m_BytesReceived, start, &e);
        return;
    }
    LogNetworkOperation(runId, Read, path, context.m_ContentLength, context.m_BytesReceived, start, nullptr);
    const CStr& version = etag.NotEmpty() ? etag : context.m_Etag;
    const bool keep = CachedContentID(m_CacheDB, path) == cachedBefore;
    try {
        m_FileCache.ReleaseHandleAndUpdateCache(cacheFile, writeID, keep, path, &version, CacheEntryFile);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to keep the downloaded content of %s", path.GetString());
    }
    // Only now, so that a reader that has read to the end finds the content filed: opened again,
    // the file comes from the cache instead of a second download. The file's bytes were all in
    // before the filing; a filing that failed costs only that second download.
    fetch.Finished();
}

// ---------------------------------------------------------------------------------------------
// Writes

void CorvaneBase::WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                            bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                            BackupJobConfig* job)
{
    WriteFileVersion(nullptr, path, size, source, userData, noCache, untracked, attributes, bytesSent, etag, runId,
                     job);
}

void CorvaneBase::WriteFileReplacing(const char* expectedVersion, const char* path, int64_t size,
                                     HTTPDataSourceCallback source, void* userData, bool noCache, bool untracked,
                                     const CStr* attributes, int64_t* bytesSent, CStr* newVersion, int runId,
                                     BackupJobConfig* job)
{
    CV_ASSERT(expectedVersion != nullptr);
    WriteFileVersion(expectedVersion, path, size, source, userData, noCache, untracked, attributes, bytesSent,
                     newVersion, runId, job);
}

void CorvaneBase::NetworkReadFileRange(const char* path, CStr&, CStr&, int64_t, int64_t, const char*,
                                       HTTPDataReceivedCallback, HTTPHeadersCallback, void*)
{
    CV_THROW_FORMAT(xNotSupported, "This disk's layout cannot read a part of a file: %s", path);
}

void CorvaneBase::NetworkWriteFileReplacing(const char*, const char* path, int64_t, const CStr*, HTTPDataSourceCallback,
                                            void*, ActiveOperation*, int64_t&, CStr&, int, BackupJobConfig*)
{
    CV_THROW_FORMAT(xNotSupported, "This disk's layout cannot check the version a write replaces: %s", path);
}

void CorvaneBase::WriteFileVersion(const char* expectedVersion, const char* path, int64_t size,
                                   HTTPDataSourceCallback source, void* userData, bool noCache, bool untracked,
                                   const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                                   BackupJobConfig* job)
{
    CheckBucketAccess(kBucketAccessWrite);
    if (!IsValidUTF8(path)) {
        CV_THROW_FORMAT(xInvalidFilename, "Path contains invalid UTF8 characters: %s", path);
    }

    int64_t writeID = 0;
    FILE* cacheFile = noCache ? nullptr : m_FileCache.GetWriteHandle(writeID);
    auto dropCacheFile = [&]() {
        if (cacheFile == nullptr) {
            return;
        }
        try {
            m_FileCache.ReleaseHandleAndUpdateCache(cacheFile, writeID, false, nullptr, nullptr, CacheEntryFile);
        } catch (CVException& dropFailure) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, dropFailure, "Failed to drop partial cache file of %s", path);
        }
        cacheFile = nullptr;
    };

    bool existed = false;
    try {
        existed = PathExists(path);
    } catch (CVException& e) {
        dropCacheFile();
        CV_RETHROW(e);
    }

    ActiveOperation operation(untracked ? nullptr : &m_ActiveOperations, Write, path);
    WriteFileUserData context;
    context.m_DataCallback = source;
    context.m_UserData = userData;
    context.m_CacheFile = cacheFile;
    context.m_Operation = &operation;
    int64_t sent = 0;
    CStr newVersion;
    int64_t start = Now();
    try {
        if (expectedVersion != nullptr) {
            NetworkWriteFileReplacing(expectedVersion, path, size, attributes, &OnNetworkWriteFileGetData, &context,
                                      &operation, sent, newVersion, runId, job);
        } else {
            NetworkWriteFile(path, size, attributes, &OnNetworkWriteFileGetData, &context, &operation, sent, newVersion,
                             runId, job);
        }
    } catch (CVException& e) {
        dropCacheFile();
        LogNetworkOperation(runId, Write, path, size, sent, start, &e);
        CV_RETHROW(e);
    }
    if (cacheFile != nullptr) {
        // The upload stands; a content that cannot be kept only costs a later download.
        try {
            m_FileCache.ReleaseHandleAndUpdateCache(cacheFile, writeID, true, path, &newVersion, CacheEntryFile);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to keep the uploaded content of %s", path);
            // Whatever the cache held for the path is the replaced version now: never serve it.
            try {
                m_FileCache.RemoveCachedFile(path, nullptr);
            } catch (CVException& dropFailure) {
                VELMOR_DEBUG_EXCEPTION(2, ExceptionError, dropFailure,
                                       "Failed to drop the replaced cached content of %s", path);
            }
        }
        cacheFile = nullptr;
    }
    if (noCache) {
        m_FileCache.RemoveCachedFile(path, nullptr);
    }
    if (bytesSent != nullptr) {
        *bytesSent = sent;
    }
    if (etag != nullptr) {
        *etag = newVersion;
    }
    LogNetworkOperation(runId, Write, path, size, sent, start, nullptr);
    NotifyObservers(path, fseFile, existed ? fsoChanged : fsoCreated);
}

// ---------------------------------------------------------------------------------------------
// Entries and listings

DirectoryEntry* CorvaneBase::GetDirectoryEntry(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return new DirectoryEntry("", true, 0, Now(), 0);
    }
    CStr directory;
    CStr name;
    if (!SplitPath(path, directory, name, '/')) {
        return nullptr;
    }
    int64_t start = Now();
    try {
        return m_DirectoryCache.GetCachedDirectoryEntry(directory, name);
    } catch (CVException& e) {
        LogNetworkOperation(0, OperationType::GetDirectoryListing, path, 0, 0, start, &e);
        CV_RETHROW(e);
    }
}

DirectoryList* CorvaneBase::GetDirectoryListing(const char* path, bool* found)
{
    int64_t start = Now();
    DirectoryList* listing = nullptr;
    try {
        listing = m_DirectoryCache.GetCachedDirectoryListing(path != nullptr ? path : "");
    } catch (CVException& e) {
        LogNetworkOperation(0, OperationType::GetDirectoryListing, path, 0, 0, start, &e);
        CV_RETHROW(e);
    }
    if (found != nullptr) {
        *found = listing != nullptr;
    }
    return listing != nullptr ? listing : new DirectoryList();
}

// ---------------------------------------------------------------------------------------------
// Deletions

void CorvaneBase::DeleteFileEntry(DirectoryEntry* entry, int runId, BackupJobConfig* job)
{
    CStr path(entry->GetPath());
    ActiveOperation operation(&m_ActiveOperations, DeleteFile, path);
    int64_t start = Now();
    try {
        NetworkDeleteFile(entry, runId, job);
        m_FileCache.RemoveCachedFile(path, nullptr);
        CStr directory;
        CStr name;
        if (SplitPath(path, directory, name, '/')) {
            m_DirectoryCache.DeleteCachedDirectoryEntry(directory, name);
        }
    } catch (CVException& e) {
        LogNetworkOperation(runId, DeleteFile, path, 0, 0, start, &e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, DeleteFile, path, 0, 0, start, nullptr);
}

void CorvaneBase::DeleteDirectoryEntry(DirectoryEntry* entry, const CancelSource& cancel, int runId,
                                       BackupJobConfig* job)
{
    CStr path(entry->GetPath());
    if (path.IsEmpty()) {
        CV_THROW_FORMAT(xInvalidDirectory, "Path: %s", "");
    }
    // What this deletion removes: the entries of the listing it holds, and no entry another
    // client writes into the folder meanwhile (those stay, and the folder with them).
    std::set<std::string> seen;
    bool childrenGo = true;
    std::unique_ptr<CVException> keptFolder;
    // What the user was shown of the folder: the listing this client holds, before it is checked
    // again. An entry the check then finds that it did not hold was written since by another
    // client, which the user never saw and did not mean to delete.
    std::set<std::string> shown;
    bool heldListing = false;
    try {
        ListingHolder held = HoldListing(m_DirectoryCache.GetHeldDirectoryListing(path));
        heldListing = held.get() != nullptr;
        for (DirectoryEntry* child = heldListing ? held->GetFirst() : nullptr; child != nullptr;
             child = child->m_Next[0]) {
            if (child->GetMarker() != nullptr) {
                shown.insert(child->GetMarker());
            }
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "The held listing of %s cannot be read", path.GetString());
        heldListing = false;
    }
    {
        ListingHolder listing = HoldListing(GetDirectoryListing(path, nullptr));
        childrenGo = listing->GetFirst() == nullptr || ChildrenGoWithDirectory(entry);
        const bool children = listing->GetFirst() != nullptr && childrenGo;
        for (DirectoryEntry* child = children ? listing->GetFirst() : nullptr; child != nullptr;
             child = child->m_Next[0]) {
            if (cancel.IsSet()) {
                CV_THROW(xOperationAborted, "The deletion was cancelled");
            }
            if (heldListing && child->GetMarker() != nullptr && shown.count(child->GetMarker()) == 0) {
                VELMOR_DEBUG_PRINT(3, "%s was written since this computer showed %s: it stays", child->GetPath(),
                                   path.GetString());
                if (keptFolder == nullptr) {
                    CStr why;
                    why.Format("%s was added on another computer after this computer showed the folder",
                               child->GetPath());
                    keptFolder.reset(new CVException(xFolderNotEmpty, __FILE__, __LINE__, "", "xFolderNotEmpty",
                                                     static_cast<const CVException*>(nullptr), why.GetString()));
                }
                continue;
            }
            if (child->GetMarker() != nullptr) {
                seen.insert(child->GetMarker());
            }
            if (!child->isDirectory) {
                DeleteFileEntry(child, runId, job);
                continue;
            }
            try {
                DeleteDirectoryEntry(child, cancel, runId, job);
            } catch (CVException& e) {
                // A subfolder that keeps another client's files keeps this folder too; the rest of
                // what the listing held still goes.
                if (e.code != xFolderNotEmpty) {
                    CV_RETHROW(e);
                }
                if (keptFolder == nullptr) {
                    keptFolder.reset(new CVException(e));
                }
            }
        }
    }
    if (keptFolder != nullptr) {
        m_DirectoryCache.DeleteCachedDirectory(path);
        CV_THROW_FORMAT(xFolderNotEmpty, "The folder %s was not deleted, since what it holds stays: %s",
                        path.GetString(), keptFolder->errorDetails.GetString());
    }
    int64_t start = Now();
    try {
        // Where another name of the folder holds its children, they are that name's, and so is
        // anything written into it.
        if (childrenGo) {
            KeepFolderWithOthersEntries(entry, seen, false);
        }
        // The listing goes once the pointer has and the look after it is done: should the deletion
        // fail before, its next run finds in it what the user was shown, and keeps whatever else
        // the folder holds by then.
        NetworkDeleteEmptyDirectory(entry, runId);
        if (childrenGo) {
            KeepFolderWithOthersEntries(entry, seen, true);
        }
        m_DirectoryCache.DeleteCachedDirectory(path);
        CStr parent;
        CStr name;
        if (SplitPath(path, parent, name, '/')) {
            m_DirectoryCache.DeleteCachedDirectoryEntry(parent, name);
        }
    } catch (CVException& e) {
        LogNetworkOperation(runId, DeleteDir, path, 0, 0, start, &e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, DeleteDir, path, 0, 0, start, nullptr);
}

void CorvaneBase::Delete(const char* path, int runId, BackupJobConfig* job)
{
    CheckBucketAccess(kBucketAccessWrite);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (entry == nullptr) {
        CV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
    }
    if (entry->isDirectory) {
        // Nobody cancels a plain deletion.
        CancelSource never;
        DeleteDirectoryEntry(entry.get(), never, runId, job);
        NotifyObservers(path, fseFolder, fsoDeleted);
    } else {
        DeleteFileEntry(entry.get(), runId, job);
        NotifyObservers(path, fseFile, fsoDeleted);
    }
}

void CorvaneBase::DeleteDirectory(const char* path, const std::atomic<bool>* cancel, int runId, BackupJobConfig* job)
{
    CheckBucketAccess(kBucketAccessWrite);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (entry == nullptr || !entry->isDirectory) {
        CV_THROW_FORMAT(xInvalidDirectory, "Path: %s", path);
    }
    CancelSource source;
    source.flag = cancel;
    DeleteDirectoryEntry(entry.get(), source, runId, job);
    NotifyObservers(path, fseFolder, fsoDeleted);
}

// ---------------------------------------------------------------------------------------------
// Copies and moves

namespace {

// The marker of the entry a disk shows at `path`; empty for none, or one without a marker.
std::string MarkerShownAt(CorvaneBase& disk, const char* path)
{
    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path));
    return entry != nullptr && entry->GetMarker() != nullptr ? entry->GetMarker() : "";
}

}  // namespace

void CorvaneBase::MoveEntry(const char* source, const char* destination, const char* marker)
{
    if (marker == nullptr || marker[0] == '\0') {
        CopyMovePath(source, destination, true, true, false, 0);
        return;
    }
    auto finishDone = [&]() {
        if (MarkerShownAt(*this, destination) != marker) {
            return false;
        }
        VELMOR_DEBUG_PRINT(4, "Move to %s was done already; %s is not the moved entry now", destination, source);
        // Cut off in one folder, the earlier attempt may have left the old name hidden behind
        // the new one (the listing shows no entry there, or another one).
        RemoveOlderNameOfEntry(source, destination);
        return true;
    };
    if (MarkerShownAt(*this, source) != marker) {
        if (finishDone()) {
            return;
        }
        CV_THROW_FORMAT(xFileNotFound,
                        "%s was not moved to %s: another computer moved, replaced or deleted it meanwhile", source,
                        destination);
    }
    try {
        CopyMovePath(source, destination, true, true, false, 0);
    } catch (CVException& e) {
        // The source gone when the move looked again: its old name's removal by the earlier
        // attempt landed after all.
        if (e.code != xFileNotFound || PathExists(source) || !finishDone()) {
            CV_RETHROW(e);
        }
    }
}

void CorvaneBase::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                               int runId)
{
    if (strcmp(source, destination) == 0) {
        return;
    }
    CheckBucketAccess(kBucketAccessWrite);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(source));
    if (entry == nullptr) {
        CV_THROW_FORMAT(xFileNotFound, "CopyMovePath: %s", source);
    }
    if (!overwrite && PathExists(destination)) {
        CV_THROW_FORMAT(xFileExists, "CopyMovePath file destination exists: %s", destination);
    }
    if (entry->isDirectory) {
        // A folder copied into its own tree would copy without end, and a move would then
        // delete the source together with the copy.
        if (source[0] == '\0' || PathContains(source, destination, '/')) {
            CV_THROW_FORMAT(xInvalidDirectory, "Cannot copy or move a folder into itself: %s", destination);
        }
        ActiveOperation operation(&m_ActiveOperations, move ? MoveDir : CopyDir, destination);
        NetworkCopyMoveDirectory(entry.get(), destination, move, noCache, &operation, runId);
    } else {
        NetworkCopyMoveFile(entry.get(), destination, move, noCache, runId);
    }
    NotifyObservers(destination, source, entry->isDirectory ? fseFolder : fseFile, move ? fsoRenamed : fsoChanged);
}
