// The file operations of the disk base: reads through the file cache, writes that fill it,
// entries and listings through the directory cache, deletions, copies and moves, each network
// operation with its operation-log line and each change with its notice. The network work
// itself is the layouts'; the data passes the encryption callbacks of CorvaneCrypt.h so that
// caches hold plain data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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

void OnFetchData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    FetchSink& sink = *static_cast<FetchSink*>(context.userData);
    if (sink.fetch->Cancelled()) {
        CV_THROW(xOperationAborted, "The read was cancelled");
    }
    int64_t left = length;
    while (left > 0) {
        const ssize_t put = pwrite(sink.fd, data, static_cast<size_t>(left), static_cast<off_t>(sink.written));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            CV_THROW_FORMAT(FileCache::IsNoSpaceError(error) ? xLowDiskSpace : xFileWriteFailed,
                            "Failed to write to cache file (%d): %s", error, strerror(error));
        }
        data += put;
        left -= put;
        sink.written += put;
    }
    sink.fetch->Delivered(length);
    // As for every download into the cache: start the writeback as the content arrives, so that
    // filing it waits for the last piece only.
    sink.unsynced += length;
    if (sink.unsynced >= kFetchWritebackStep) {
        sink.unsynced = 0;
        sync_file_range(sink.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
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
    {
        ListingHolder listing = HoldListing(GetDirectoryListing(path, nullptr));
        for (DirectoryEntry* child = listing->GetFirst(); child != nullptr; child = child->m_Next[0]) {
            if (cancel.IsSet()) {
                CV_THROW(xOperationAborted, "The deletion was cancelled");
            }
            if (child->isDirectory) {
                DeleteDirectoryEntry(child, cancel, runId, job);
            } else {
                DeleteFileEntry(child, runId, job);
            }
        }
    }
    int64_t start = Now();
    try {
        m_DirectoryCache.DeleteCachedDirectory(path);
        NetworkDeleteEmptyDirectory(entry, runId);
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
