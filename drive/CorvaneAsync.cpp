// The write-back queue: queuing changes, the thread that runs them, retries and the copies of
// failed uploads, coalescing and the reports. The merged view is CorvaneAsyncView.cpp, the
// import of the old queue file CorvaneAsyncImport.cpp, the files held after a failed upload
// CorvaneAsyncHeld.cpp, the records of the folders that queued changes follow
// CorvaneAsyncFollow.cpp.
#include "CorvaneAsync.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "ActiveOperation.h"
#include "AsyncQueueObserver.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneAdv.h"
#include "CorvaneBase.h"
#include "CorvaneBulk.h"
#include "CorvaneSupport.h"
#include "DirectoryCache.h"
#include "DirectoryEntry.h"
#include "DiskOperationReport.h"
#include "FileCache.h"
#include "OperationType.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServerRequest.h"
#include "VelmorTime.h"

namespace {

// The disk's retry count when it has no settings.
const int kDefaultRetryCount = 6;
const unsigned int kOfflinePollMs = 1000;
const long kRetryWaitMs = 2000;
const long kEmptyWriteWaitMs = 5000;
// A deletion inside a folder is held while nothing but deletions is queued behind it: the rest
// of an `rm -r` whose folder's own deletion may take it along. The run of deletions ends when
// anything else is queued, or when none has come for kFolderDeleteQuietMs; kFolderDeleteHoldMs
// bounds the hold of one deletion whatever keeps coming.
const unsigned kFolderDeleteQuietMs = 500;
const unsigned kFolderDeleteHoldMs = 10000;
const int kIdleWaitMs = 10000;

// Reads the staged content for the disk's upload.
bool ReadStagedContent(char* buffer, int* produced, int capacity, void* context)
{
    FILE* file = static_cast<FILE*>(context);
    size_t got = fread(buffer, 1, static_cast<size_t>(capacity > 0 ? capacity : 0), file);
    *produced = static_cast<int>(got);
    return got > 0;
}

// The longest wait between two attempts while a service cannot be reached.
const long kUnreachableWaitMaxMs = 60000;
// The longest wait between two looks for a folder being moved on another computer: each look
// may go over every pointer of the disk.
const long kFolderSettleWaitMaxMs = 30000;

// A service that cannot be reached at all (its name does not resolve, the connection is refused
// or times out): the operation waits as if offline, whatever the Internet check says, since a
// relay or storage host may be unreachable while the rest of the Internet is not. A connection
// cut during a transfer is a failure of that attempt.
bool IsUnreachable(const CVException& failure)
{
    for (const CVException* exception = &failure; exception != nullptr; exception = exception->nestedException) {
        switch (exception->code) {
        case xDNSLookupFailed:
        case xConnectFailed:
        case xSocketTimeout:
        case xSSLConnectFailed:
            return true;
        default:
            break;
        }
    }
    return false;
}

// A local file name holds at most 255 bytes; the copy's prefix and a counter need the rest.
const unsigned kMaxFailedNameBytes = 200;

// `name` cut to at most kMaxFailedNameBytes bytes, never inside a UTF-8 sequence.
CStr ShortenedName(const CStr& name)
{
    if (name.GetLength() <= kMaxFailedNameBytes) {
        return name;
    }
    unsigned length = kMaxFailedNameBytes;
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
        --length;
    }
    CStr shortened;
    name.GetLeft(length, shortened);
    return shortened;
}

CStr FileNameOf(const CStr& path)
{
    int slash = path.ReverseFind('/');
    if (slash < 0) {
        return path;
    }
    CStr name;
    path.GetMiddle(static_cast<unsigned>(slash + 1), path.GetLength() - static_cast<unsigned>(slash + 1), name);
    return name;
}

}  // namespace

const char* const CorvaneAsync::kOldQueueFileName = "2._-tmp.queuedoperations_-log.file";

namespace {
std::atomic<AsyncQueueObserver> queueObserver{nullptr};

void ReportQueueCount(int queued)
{
    if (AsyncQueueObserver observer = queueObserver.load()) {
        observer(queued);
    }
}
}  // namespace

void SetAsyncQueueObserverForTesting(AsyncQueueObserver observer)
{
    queueObserver.store(observer);
}

CorvaneAsync::CorvaneAsync()
    : AsyncThread("CVAsync"), m_Watcher(nullptr), m_Initialised(false), m_Disk(nullptr), m_FileCache(nullptr),
      m_CacheDB(nullptr), m_Semaphore(0), m_ClearRequested(false), m_Paused(false), m_StackPool(10, 25),
      m_OperationPool(50, 25), m_ResumedUpToID(0), m_HeldCount(0), m_FolderDeleteQuietMs(kFolderDeleteQuietMs),
      m_FolderDeleteHoldMs(kFolderDeleteHoldMs)
{
}

CorvaneAsync::~CorvaneAsync()
{
    Shutdown();
    while (QueuedOperation* operation = m_Queue.RemoveFirst()) {
        m_OperationPool.Release(operation);
    }
}

void CorvaneAsync::Init(CorvaneBase* disk)
{
    CV_ASSERT(disk != nullptr);
    CV_ASSERT(!m_Initialised);
    m_Disk = disk;
    m_FileCache = disk->GetFileCache();
    m_CacheDB = disk->GetCacheDB();
    LoadHeldUploads();

    QueuedOperationList loaded(false, 50, 25);
    try {
        m_CacheDB->GetQueuedOperations(&loaded, &m_OperationPool);
    } catch (CVException&) {
        for (int i = 0; i < loaded.Count(); ++i) {
            m_OperationPool.Release(loaded.GetAt(i));
        }
        throw;
    }
    LoadQueuedFolders(loaded);
    m_ResumedUploads = 0;
    for (int i = 0; i < loaded.Count(); ++i) {
        m_ResumedUploads += loaded.GetAt(i)->operationType == Write ? 1 : 0;
    }
    // Rows leave the queue in order and uploads run ahead only within the window at the front:
    // only the first rows can have been under way when the last process ended.
    const int resumed = loaded.Count() < kUploadWindow ? loaded.Count() : kUploadWindow;
    m_ResumedUpToID = resumed > 0 ? loaded.GetAt(resumed - 1)->operationID : 0;
    for (int i = 0; i < loaded.Count(); ++i) {
        QueuedOperation* operation = loaded.GetAt(i);
        // Pool records keep their last use's values; the row does not say this one.
        operation->inProgress = false;
        if (operation->operationType == CopyDir) {
            ++m_FolderCopiesQueued;
        }
        m_Queue.PutRear(operation);
        m_Semaphore.Post();
    }
    {
        QueueLock lock(m_Queue);
        ReportQueueCount(m_Queue.Count());
    }
    StartAsyncThread(false);
    m_Initialised = true;
}

void CorvaneAsync::Shutdown()
{
    if (!m_Initialised) {
        return;
    }
    // A stop with uploads queued may wait for the running ones to end: the user hears why it
    // waits, and afterwards what is left and where it waits.
    if (QueuedUploadCount() > 0) {
        TellUploads("Stopping the uploads of the online disk...");
    }
    ShutdownAsyncThread();
    WakeHeldDeletion();
    m_Disk->CancelActiveOperation(-1);
    if (AsyncThreadRunning()) {
        m_Semaphore.Post();
    }
    WaitForAsyncShutdown();
    m_Initialised = false;
    const int left = QueuedUploadCount();
    CStr text;
    if (left == 1) {
        text.Format("1 file is still to be uploaded; it continues at the next start. Its content waits in the cache "
                    "folder %s.",
                    m_FileCache->GetFolder().GetString());
    } else if (left > 1) {
        text.Format("%d files are still to be uploaded; they continue at the next start. Their content waits in the "
                    "cache folder %s.",
                    left, m_FileCache->GetFolder().GetString());
    }
    if (text.NotEmpty()) {
        TellUploads(text);
    }
}

int CorvaneAsync::QueuedUploadCount()
{
    QueueLock lock(m_Queue);
    int count = 0;
    for (QueuedOperation* operation = m_Queue.GetFirst(); operation != nullptr; operation = operation->m_Next[0]) {
        count += operation->operationType == Write ? 1 : 0;
    }
    return count;
}

void CorvaneAsync::TellUploads(const CStr& text)
{
    CVException notice;
    VELMOR_DEBUG_EXCEPTION(1, ExceptionInformational, notice, "%s", text.GetString());
}

void CorvaneAsync::TellResumedUploadsDone()
{
    if (m_ResumedUploads == 0 || m_Queue.Count() != 0) {
        return;
    }
    CStr text;
    if (m_ResumedUploads == 1) {
        text = "The file left to upload at the last stop is uploaded.";
    } else {
        text.Format("The %d files left to upload at the last stop are uploaded.", m_ResumedUploads);
    }
    TellUploads(text);
    m_ResumedUploads = 0;
}

bool CorvaneAsync::CancelQueuedOperations()
{
    if (m_Queue.Count() == 0) {
        return false;
    }
    m_ClearRequested.store(true);
    WakeHeldDeletion();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Queue and database in step

QueuedOperation* CorvaneAsync::NewOperation(OperationType type, const char* path, const char* source, int64_t size,
                                            const CStr* attributes)
{
    QueuedOperation* operation = m_OperationPool.Get();
    operation->Init(type, path, source, size, attributes);
    operation->m_Next[0] = nullptr;
    operation->m_Prev[0] = nullptr;
    return operation;
}

// The row is written under the queue's lock, so that the order in memory is the order of the
// row ids, which is the order in which a restart replays the queue.
int64_t CorvaneAsync::AddQueuedOperation(QueuedOperation* operation, const QueuedFolders* folders)
{
    // Read before the row is queued: from then on the thread may run it and give the record
    // back to the pool at any moment.
    const bool deletesAFile = operation->operationType == DeleteFile;
    int64_t id = 0;
    {
        QueueLock lock(m_Queue);
        m_CacheDB->AddQueuedOperation(operation);
        if (folders != nullptr) {
            StoreQueuedFolders(operation->operationID, *folders);
        }
        if (operation->operationType == CopyDir) {
            ++m_FolderCopiesQueued;
        }
        id = operation->operationID;
        m_Queue.PutRear(operation);
        ReportQueueCount(m_Queue.Count());
    }
    m_Semaphore.Post();
    if (m_AfterQueued) {
        m_AfterQueued(id);
    }
    {
        std::lock_guard<std::mutex> lock(m_QueuedLock);
        ++m_QueuedCount;
        m_QueuedOthers += deletesAFile ? 0 : 1;
        m_LastQueuedID = std::max(m_LastQueuedID, id);
    }
    m_QueuedEvent.notify_all();
    return id;
}

void CorvaneAsync::QueueOperation(OperationType type, const char* path, const char* source, int64_t size,
                                  const CStr* attributes, const QueuedFolders* folders, const CStr* movedMarker)
{
    QueuedOperation* operation = NewOperation(type, path, source, size, attributes);
    if (movedMarker != nullptr && !movedMarker->IsEmpty()) {
        operation->attributes = *movedMarker;
        operation->attributesSet = false;
    }
    try {
        AddQueuedOperation(operation, folders);
    } catch (CVException&) {
        m_OperationPool.Release(operation);
        throw;
    }
}

void CorvaneAsync::RemoveQueuedOperation(QueuedOperation* operation)
{
    m_Queue.Remove(operation);
    if (operation->operationType == CopyDir) {
        --m_FolderCopiesQueued;
    }
    const int64_t id = operation->operationID;
    m_OperationPool.Release(operation);
    m_CacheDB->DeleteQueuedOperation(id);
    DropQueuedFolders(id);
}

void CorvaneAsync::UpdateQueuedOperationAttributes(QueuedOperation* operation, const CStr& attributes, bool set)
{
    {
        // Readers of the merged view read the attributes under the queue's lock.
        QueueLock lock(m_Queue);
        operation->attributes = attributes;
        operation->attributesSet = set;
    }
    m_CacheDB->UpdateQueuedOperationAttributes(operation->operationID, &attributes, set);
}

// ---------------------------------------------------------------------------------------------
// Coalescing. The scans walk back from the newest operation over the trailing run of writes
// and attribute changes that are not in progress; anything else ends them.

bool CorvaneAsync::CheckCombineAttributesForSetAttr(const char* path, const CStr& attributes)
{
    QueueLock lock(m_Queue);
    for (QueuedOperation* operation = m_Queue.GetLast(); operation != nullptr; operation = operation->m_Prev[0]) {
        if ((operation->operationType != Write && operation->operationType != SetAttr) || operation->inProgress) {
            return false;
        }
        if (operation->path.Compare(path) == 0) {
            UpdateQueuedOperationAttributes(operation, attributes, true);
            return true;
        }
    }
    return false;
}

QueuedOperation* CorvaneAsync::CheckCombineAttributesForWrite(const char* path, CStr& attributes)
{
    QueueLock lock(m_Queue);
    for (QueuedOperation* operation = m_Queue.GetLast(); operation != nullptr; operation = operation->m_Prev[0]) {
        if ((operation->operationType != Write && operation->operationType != SetAttr) || operation->inProgress) {
            return nullptr;
        }
        if (operation->path.Compare(path) == 0) {
            if (operation->operationType == Write) {
                return nullptr;
            }
            attributes = operation->attributes;
            return operation;
        }
    }
    return nullptr;
}

bool CorvaneAsync::CanSkipAsyncOperation(QueuedOperation* operation, QueuedOperation** later)
{
    if (operation->operationType != Write && operation->operationType != SetAttr) {
        return false;
    }
    QueueLock lock(m_Queue);
    for (QueuedOperation* other = m_Queue.GetFirst(); other != nullptr; other = other->m_Next[0]) {
        if (other == operation) {
            continue;
        }
        if (other->operationType != Write && other->operationType != SetAttr) {
            return false;
        }
        if (other->path.Compare(operation->path) != 0) {
            continue;
        }
        if (other->operationType == operation->operationType ||
            (operation->operationType == SetAttr && other->operationType == Write && other->attributesSet)) {
            if (later != nullptr) {
                *later = other;
            }
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Changes

void CorvaneAsync::CreateDirectory(const char* path, int)
{
    if (!CheckCreateDirectoryRequest(path)) {
        return;
    }
    m_Disk->CheckBucketAccess(kBucketAccessWrite);
    QueuedFolders folders;
    folders.path = RecordFolderOf(path);
    QueueOperation(CreateDir, path, nullptr, 0, nullptr, &folders);
}

void CorvaneAsync::SetFileAttributes(const char* path, const CStr& attributes, int)
{
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    m_Disk->CheckBucketAccess(kBucketAccessWrite);
    if (!PathExists(path)) {
        CV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
    }
    if (!CheckCombineAttributesForSetAttr(path, attributes)) {
        QueuedFolders folders;
        folders.path = RecordFolderOf(path);
        QueueOperation(SetAttr, path, nullptr, 0, &attributes, &folders);
    }
}

void CorvaneAsync::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool, int)
{
    m_Disk->CheckBucketAccess(kBucketAccessWrite);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(source));
    if (entry == nullptr) {
        CV_THROW_FORMAT(xFileNotFound, "CopyMovePath: %s", source);
    }
    if (!overwrite && PathExists(destination)) {
        CV_THROW_FORMAT(xFileExists, "CopyMovePath file destination exists: %s", destination);
    }
    OperationType type = entry->isDirectory ? (move ? MoveDir : CopyDir) : (move ? MoveFile : CopyFile);
    QueuedFolders folders;
    folders.path = RecordFolderOf(destination);
    folders.source = RecordFolderOf(source);
    // The entry a move carries, known by its marker, so that a move that finds it at its new
    // name already (moved there by an earlier attempt, or by another client) is done.
    CStr movedMarker;
    if (move && entry->GetMarker() != nullptr && !IsFolderCopyQueued()) {
        movedMarker = entry->GetMarker();
    }
    QueueOperation(type, destination, source, 0, nullptr, &folders, &movedMarker);
}

void CorvaneAsync::Delete(const char* path, int, BackupJobConfig*)
{
    m_Disk->CheckBucketAccess(kBucketAccessWrite);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (entry == nullptr) {
        CV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
    }
    QueuedFolders folders;
    folders.path = RecordFolderOf(path);
    // The folder the user deleted, by its marker: the deletion never acts on another folder
    // made at its name meanwhile. A file's version likewise: another client's save over it
    // since is not what the user deleted.
    CStr deletedMarker;
    if (entry->GetMarker() != nullptr && (!entry->isDirectory || !IsFolderCopyQueued())) {
        deletedMarker = entry->GetMarker();
    }
    QueueOperation(entry->isDirectory ? DeleteDir : DeleteFile, path, nullptr, 0, nullptr, &folders, &deletedMarker);
}

void CorvaneAsync::RunArchiveCleanup(int days)
{
    CStr argument;
    argument.Format("%d", days);
    QueueOperation(ArchiveCleanup, argument, nullptr, 0, nullptr);
}

void CorvaneAsync::RunConsistencyCheck()
{
    QueueOperation(ChkDsk, nullptr, nullptr, 0, nullptr);
}

bool CorvaneAsync::QuickAccessCheck(int bits)
{
    return m_Disk->QuickAccessCheck(bits);
}

// Staging: the content goes into a new incoming file of the file cache and becomes a queued
// upload entry under a random key only when it is whole; the write is queued after that, so a
// kill leaves either nothing queued or a queued write whose content is complete.
void CorvaneAsync::WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool,
                             bool untracked, const CStr* attributes, int64_t*, CStr*, int, BackupJobConfig*)
{
    m_Disk->CheckBucketAccess(kBucketAccessWrite);
    if (size < 0) {
        CV_THROW(xAssertFailed, "fileSize >= 0");
    }
    char key[33];
    GetRandomHexString(key, 32);
    std::unique_ptr<char[]> buffer(new char[kPieceSize]);
    std::unique_ptr<ActiveOperation> active;
    if (!untracked) {
        active.reset(new ActiveOperation(m_Disk->GetActiveOperations(), WriteCache, path));
    }

    m_FileCache->CheckCacheSize(size);
    int64_t cacheID = 0;
    FILE* file = m_FileCache->GetWriteHandle(cacheID);
    try {
        int64_t taken = 0;
        while (taken < size) {
            const int wanted = static_cast<int>(size - taken < kPieceSize ? size - taken : kPieceSize);
            int got = 0;
            // A source that says it has data but gives none has ended early as well.
            if (!source(buffer.get(), &got, wanted, userData) || got <= 0) {
                break;
            }
            if (got > wanted) {
                CV_THROW_FORMAT(xAssertFailed, "Data source gave %d bytes where %d were asked", got, wanted);
            }
            if (active) {
                active->ReportProgress(got, size);
            }
            if (fwrite(buffer.get(), 1, static_cast<size_t>(got), file) != static_cast<size_t>(got)) {
                int error = errno;
                CV_THROW_FORMAT(FileCache::IsNoSpaceError(error) ? xLowDiskSpace : xFileWriteFailed,
                                "Queued file write failed (%d): %s", error, strerror(error));
            }
            taken += got;
            if (active && active->IsCancelled()) {
                CV_THROW(xOperationAborted, "Operation aborted");
            }
            if (!m_FileCache->WillFitInCache(size)) {
                // Staged contents cannot be evicted: the writer slows down until uploads make room.
                ThreadSleepMs(1000);
                m_FileCache->CheckCacheSize(size);
            }
        }
        if (taken < size) {
            CV_THROW(xClientDisconnected, "Incomplete file upload");
        }
    } catch (CVException&) {
        try {
            m_FileCache->ReleaseHandleAndUpdateCache(file, cacheID, false, nullptr, nullptr, CacheEntryIncomingFile);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to discard an incomplete queued file");
        }
        throw;
    }
    m_FileCache->ReleaseHandleAndUpdateCache(file, cacheID, true, key, nullptr, CacheEntryQueuedUploadFile);
    QueueStagedWrite(path, key, size, attributes);
}

bool CorvaneAsync::WriteLocalFile(const char* path, int fd, const CStr* attributes)
{
    m_Disk->CheckBucketAccess(kBucketAccessWrite);
    char key[33];
    GetRandomHexString(key, 32);
    struct stat status;
    if (fstat(fd, &status) != 0) {
        int error = errno;
        CV_THROW_FORMAT(xFileReadFailed, "File read failed (%d): %s", error, strerror(error));
    }
    // The content is on disk already; eviction only has to make room beside it.
    m_FileCache->CheckCacheSize(status.st_size);
    int64_t size = 0;
    if (!m_FileCache->AdoptFile(fd, key, nullptr, CacheEntryQueuedUploadFile, size)) {
        return false;
    }
    QueueStagedWrite(path, key, size, attributes);
    return true;
}

void CorvaneAsync::QueueStagedWrite(const char* path, const char* key, int64_t size, const CStr* attributes)
{
    QueuedOperation* absorbed = nullptr;
    try {
        QueuedFolders folders;
        folders.path = RecordFolderOf(path);
        QueueLock lock(m_Queue);
        CStr combined;
        absorbed = CheckCombineAttributesForWrite(path, combined);
        const CStr* attributesToUse = attributes;
        if (absorbed != nullptr && attributes == nullptr) {
            attributesToUse = &combined;
        }
        QueueOperation(Write, path, key, size, attributesToUse, &folders);
        if (absorbed != nullptr) {
            try {
                RemoveQueuedOperation(absorbed);
            } catch (CVException& e) {
                // The write is queued; the attribute change's row runs again after a restart.
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to remove queued operation");
            }
        }
    } catch (CVException&) {
        try {
            m_FileCache->RemoveCachedFile(key, nullptr);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to remove a queued file that was not queued");
        }
        throw;
    }
}

bool CorvaneAsync::ParseWholeNumber(const char* text, long long minimum, long long maximum, long long& value)
{
    if (text == nullptr || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long parsed = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < minimum || parsed > maximum) {
        return false;
    }
    value = parsed;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The thread

bool CorvaneAsync::IsOnline(bool checkNow)
{
    if (m_OnlineQuery) {
        return m_OnlineQuery(checkNow);
    }
    return VelmorOnlineCheck::Instance().IsOnline(!checkNow, nullptr);
}

int CorvaneAsync::RetryCount() const
{
    BucketConfig* config = m_Disk->GetRunningConfiguration();
    return config != nullptr ? static_cast<int>(config->retryCount.value) : kDefaultRetryCount;
}

CStr CorvaneAsync::UnreachableWhat(const CVException& failure)
{
    // A connection failure names the host it tried, in brackets.
    CorvaneBulk* bulk = dynamic_cast<CorvaneBulk*>(m_Disk);
    VelmorServerRequest* relay = bulk != nullptr ? bulk->GetRelayRequest() : nullptr;
    if (relay != nullptr && relay->GetPlusServer().NotEmpty()) {
        CStr named("[");
        named += relay->GetPlusServer();
        for (const CVException* exception = &failure; exception != nullptr; exception = exception->nestedException) {
            if (exception->errorDetails.Find(named.GetString()) >= 0) {
                CStr what;
                what.Format("the relay server %s (used for resumable and changed-portion uploads)",
                            relay->GetPlusServer().GetString());
                return what;
            }
        }
    }
    return CStr("the server");
}

void CorvaneAsync::ExecuteAsyncThread()
{
    LoopAsyncThread();
    StopUploadsAhead();
}

void CorvaneAsync::LoopAsyncThread()
{
    CheckQueueImport();
    // A replace of a file that the last process left with both versions stored.
    if (IsOnline(false)) {
        m_Disk->FinishPendingReplaces();
    }
    for (;;) {
        // While something is set aside the thread looks every second (below) whether it is due,
        // and leaves the counts alone: the operations held back behind it keep theirs for when it
        // has gone (a count left over costs one idle look).
        if (GetSetAsideCount() == 0 && !m_Semaphore.TimedWait(kIdleWaitMs)) {
            if (AsyncShutdownRequested()) {
                return;
            }
            try {
                m_FileCache->CheckCacheSize(0);
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "File cache eviction failed");
            }
            // The disk's pass after an operation, while none comes: a name another client's
            // write-back put back after this client moved the folder away, or a write that
            // landed late, would otherwise stand until the user changes something again.
            if (IsOnline(false)) {
                try {
                    m_Disk->FinishPendingReplaces();
                } catch (CVException& e) {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "The idle pass over the disk's pending changes failed");
                }
            }
            // A count that went missing must not leave queued operations waiting for ever.
            if (m_Queue.Count() == 0) {
                continue;
            }
        }
        if (AsyncShutdownRequested()) {
            return;
        }
        QueuedOperation* operation = nullptr;
        int total = 0;
        {
            QueueLock lock(m_Queue);
            operation = NextRunnableOperation();
            if (operation != nullptr) {
                operation->inProgress = true;
            }
            total = m_Queue.Count();
        }
        if (operation == nullptr) {
            BackgroundSleepMs(1000);
            m_IdleMs += 1000;
            // Only something set aside is left: the idle eviction of the semaphore's time-out.
            if (m_IdleMs % kIdleWaitMs == 0) {
                try {
                    m_FileCache->CheckCacheSize(0);
                } catch (CVException& e) {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "File cache eviction failed");
                }
            }
            continue;
        }
        VELMOR_DEBUG_PRINT(5, "EQO: %s:%d - %s (%d total)", GetOperationTypeName(operation->operationType),
                           static_cast<int>(operation->operationType), operation->path.GetString(), total);
        // The wait of a paused or offline queue, here already, so that once it may run the
        // uploads behind the front start with it (ExecuteQueuedOperation waits as well).
        while ((!IsOnline(false) || m_Paused.load()) && !StopOrClearRequested()) {
            ThreadSleepMs(kOfflinePollMs);
        }
        StartUploadsAhead();
        UploadAhead* ahead = FindUploadAhead(operation);
        if (ahead == nullptr && m_BeforeExecute) {
            m_BeforeExecute(*operation);
        }
        m_SetAsideNow = false;
        const bool done = ahead != nullptr ? FinishUploadAhead(ahead) : ExecuteQueuedOperation(operation);
        const int64_t id = operation->operationID;
        {
            std::lock_guard<std::mutex> lock(m_SetAsideLock);
            if (done || !m_SetAsideNow) {
                m_SetAside.erase(id);
            } else {
                SetAsideTime& when = m_SetAside[id];
                when.tick = ThreadTickCount();
                when.idleMs = m_IdleMs;
            }
        }
        if (done) {
            try {
                RemoveQueuedOperation(operation);
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to remove queued operation");
            }
            if (m_AfterRemove) {
                m_AfterRemove(id);
            }
            {
                // Reported in the order the count changed.
                QueueLock lock(m_Queue);
                ReportQueueCount(m_Queue.Count());
            }
        } else {
            QueueLock lock(m_Queue);
            operation->inProgress = false;
        }
        if (m_ClearRequested.load() && m_Queue.Count() == 0) {
            m_ClearRequested.store(false);
            // Cancelled, not uploaded: nothing to say of them.
            m_ResumedUploads = 0;
        }
        TellResumedUploadsDone();
    }
}

void CorvaneAsync::RefreshCachedListingsFor(const QueuedOperation* operation)
{
    const char* paths[2] = {nullptr, nullptr};
    switch (static_cast<int>(operation->operationType)) {
    case CopyFile:
    case CopyDir:
    case MoveFile:
    case MoveDir:
        paths[1] = operation->srcpath;
        // fall through
    case Write:
    case SetAttr:
    case DeleteFile:
    case DeleteDir:
    case CreateDir:
        paths[0] = operation->path;
        break;
    default:
        return;
    }
    DirectoryCache* cache = m_Disk->GetDirectoryCache();
    for (const char* path : paths) {
        CStr folder;
        CStr name;
        if (path == nullptr || !SplitPath(path, folder, name, '/')) {
            continue;
        }
        // A failure (offline, storage refused) passes on: the operation is retried, and it does
        // not run over the listing that may be stale.
        cache->WriteBackAndDeleteCachedDirectory(folder);
    }
}

void CorvaneAsync::RunOperation(QueuedOperation* operation)
{
    // A held upload's deletion goes its own way (RunOnHeldUploads).
    if (m_HeldCount.load() == 0 && HoldForFolderDelete(operation)) {
        VELMOR_DEBUG_PRINT(4, "%s goes with the deletion of its folder, queued after it",
                           operation->path.GetString());
        return;
    }
    if (operation->operationID <= m_ResumedUpToID) {
        RefreshCachedListingsFor(operation);
    }
    if (m_HeldCount.load() > 0 && RunOnHeldUploads(operation)) {
        return;
    }
    // Where the folders of its paths stand now (see "Changes follow their folder").
    const QueuedFolders folders = QueuedFoldersOf(operation);
    CStr path;
    CStr source = operation->srcpath;
    FolderNow pathNow = FolderNow::Same;
    FolderNow sourceNow = FolderNow::Same;
    switch (static_cast<int>(operation->operationType)) {
    case CopyFile:
    case CopyDir:
    case MoveFile:
    case MoveDir:
        sourceNow = FollowFolder(operation->srcpath, folders.source, source);
        // fall through
    case SetAttr:
    case DeleteFile:
    case DeleteDir:
    case CreateDir:
        pathNow = FollowFolder(operation->path, folders.path, path);
        break;
    case Write:
        pathNow = FollowFolder(operation->path, folders.path, path, true);
        break;
    default:
        path = operation->path;
        break;
    }
    if (pathNow == FolderNow::Gone || sourceNow == FolderNow::Gone) {
        switch (static_cast<int>(operation->operationType)) {
        case Write:
            StoreInLostAndFound(operation, true);
            DropHeldUpload(operation->path, false);
            return;
        case CopyFile:
        case CopyDir:
        case MoveFile:
        case MoveDir:
            if (sourceNow != FolderNow::Gone) {
                // The entry stays where it is; the user hears why it did not move.
                CVException notice(xParentDirectoryNotFound, __FILE__, __LINE__, "", "xParentDirectoryNotFound",
                                   static_cast<const CVException*>(nullptr), source.GetString());
                VELMOR_DEBUG_EXCEPTION(1, ExceptionError, notice,
                                       "%s was not moved or copied to %s: that folder was deleted on another "
                                       "computer",
                                       source.GetString(), operation->path.GetString());
                return;
            }
            break;
        default:
            break;
        }
        // The entry went with its folder: nothing is left to change.
        VELMOR_DEBUG_PRINT(3, "%s %s not carried out: its folder was deleted on another computer",
                           GetOperationTypeName(operation->operationType), operation->path.GetString());
        return;
    }
    switch (static_cast<int>(operation->operationType)) {
    case CopyFile:
    case CopyDir:
        m_Disk->CopyMovePath(source, path, true, false, false, 0);
        break;
    case MoveFile:
    case MoveDir:
        RunMove(operation, source, path);
        break;
    case Write: {
        QueuedOperation* later = nullptr;
        bool skip = CanSkipAsyncOperation(operation, &later);
        if (!skip && operation->fileSize == 0 && m_Queue.Count() <= 2) {
            // An empty write is often the first half of a create-then-write: wait for the
            // second half, which makes this upload unnecessary.
            BackgroundSleepMs(kEmptyWriteWaitMs);
            skip = CanSkipAsyncOperation(operation, &later);
        }
        if (skip) {
            // Only the thread removes writes, so `later` stays valid here. Tested and changed
            // under the lock: a caller may be giving it newer attributes meanwhile.
            {
                QueueLock lock(m_Queue);
                if (operation->attributesSet && !later->attributesSet) {
                    UpdateQueuedOperationAttributes(later, operation->attributes, true);
                }
            }
            m_FileCache->RemoveCachedFile(operation->srcpath, nullptr);
        } else {
            int64_t sent = 0;
            UploadQueuedFile(operation->srcpath, path, operation->attributesSet ? &operation->attributes : nullptr,
                             &sent);
            // An overwrite of a held file: the disk holds the user's newer content now. The
            // held copy stays in the failed-uploads folder.
            DropHeldUpload(operation->path, false);
        }
        break;
    }
    case DeleteFile:
        if (IsTheDeletedFile(operation, path)) {
            m_Disk->Delete(path, 0, nullptr);
        }
        break;
    case DeleteDir:
        if (FollowDeletedFolder(operation, path)) {
            m_Disk->Delete(path, 0, nullptr);
        }
        break;
    case CreateDir:
        m_Disk->CreateDirectory(path, 0);
        break;
    case SetAttr:
        if (!CanSkipAsyncOperation(operation, nullptr)) {
            m_Disk->SetFileAttributes(path, operation->attributes, 0);
        }
        break;
    case ChkDsk: {
        m_Disk->RunConsistencyCheck();
        CorvaneAsyncWatcher* watcher = m_Watcher.load();
        if (watcher != nullptr) {
            watcher->OnConsistencyCheckComplete();
        }
        break;
    }
    case ArchiveCleanup: {
        // A damaged argument must not become 0 days, which would remove every archived version.
        long long days = 0;
        if (!ParseWholeNumber(operation->path, INT32_MIN, INT32_MAX, days)) {
            VELMOR_DEBUG_PRINT(3, "Archive cleanup not run: unreadable number of days \"%s\"",
                               operation->path.GetString());
            break;
        }
        m_Disk->RunArchiveCleanup(static_cast<int>(days));
        break;
    }
    default:
        // Only rows written by something else can hold another kind: nothing to run.
        break;
    }
}

// A move is two storage steps (the new name written, the old one removed) and may be cut off
// between them, by a failed call or a kill. The row records which entry it moves (the marker
// of the source, in the row's attributes text, which a move has no other use for; the
// attributes-set flag stays clear): when it is queued, as the merged view shows the source,
// and again before its first step, as the disk holds it then (a write queued before the move
// gives the file a new marker). The disk's MoveEntry acts on that entry only: an attempt after
// the cut finishes the move over the entry's own new name instead of replacing it, and never
// moves another client's entry that took the old name meanwhile.
void CorvaneAsync::RunMove(QueuedOperation* operation, const CStr& sourcePath, const CStr& destination)
{
    if (operation->attributesSet) {
        m_Disk->CopyMovePath(sourcePath, destination, true, true, false, 0);
        return;
    }
    std::unique_ptr<DirectoryEntry> source(m_Disk->GetDirectoryEntry(sourcePath));
    const bool sourceIsRecorded = source != nullptr && source->GetMarker() != nullptr &&
                                  operation->attributes.Compare(source->GetMarker()) == 0;
    if (operation->attributes.NotEmpty() && !sourceIsRecorded) {
        // The entry this row moves stands at the destination already (an earlier attempt
        // wrote its new name and was cut off), and the old name holds another entry or none:
        // the disk finishes the move as done.
        std::unique_ptr<DirectoryEntry> moved(m_Disk->GetDirectoryEntry(destination));
        if (moved != nullptr && moved->GetMarker() != nullptr &&
            operation->attributes.Compare(moved->GetMarker()) == 0) {
            m_Disk->MoveEntry(sourcePath, destination, operation->attributes);
            return;
        }
    }
    if (source != nullptr && source->GetMarker() != nullptr && source->GetMarker()[0] != '\0' && !sourceIsRecorded) {
        UpdateQueuedOperationAttributes(operation, CStr(source->GetMarker()), false);
    }
    try {
        m_Disk->MoveEntry(sourcePath, destination, operation->attributes);
    } catch (CVException& e) {
        if ((e.code != xFileNotFound && e.code != xParentDirectoryNotFound) || operation->attributes.IsEmpty()) {
            throw;
        }
        // An earlier attempt cut off after its folder's new name landed may have left the
        // folder inside itself (another computer moved the destination's folder into it), where
        // no path leads to the source or the destination: its undo is finished here.
        m_Disk->UndoCutMoveIntoItself(sourcePath, destination, operation->attributes);
        throw;
    }
}

bool CorvaneAsync::ExecuteQueuedOperation(QueuedOperation* operation, std::exception_ptr earlierFailure)
{
    const int activityID = CVException::AllocateExceptionActivityID();
    const char* displayText = GetOperationTypeDisplayText(operation->operationType);
    int retries = 0;
    bool aborted = false;
    long unreachableWaitMs = 0;
    int unreachableWaits = 0;
    long folderSettleWaitMs = 0;
    bool folderMissing = false;
    bool setAsideBefore = false;
    {
        std::lock_guard<std::mutex> lock(m_SetAsideLock);
        setAsideBefore = m_SetAside.count(operation->operationID) != 0;
    }
    for (;;) {
        if (AsyncShutdownRequested()) {
            // Not run to its end: it stays queued, and in the database, for the next start.
            return false;
        }
        try {
            while (!IsOnline(false) || m_Paused.load()) {
                ThreadSleepMs(kOfflinePollMs);
                if (StopOrClearRequested()) {
                    CV_THROW(xOperationAborted, "Shutdown or clear while offline..");
                }
            }
            if (m_ClearRequested.load()) {
                CV_THROW(xOperationAborted, "Queued operations cleared...");
            }
            if (earlierFailure != nullptr) {
                std::exception_ptr failure = earlierFailure;
                earlierFailure = nullptr;
                std::rethrow_exception(failure);
            }
            RunOperation(operation);
            ExternClearException(activityID);
            // A write stands even when the disk could not remove the version it replaced, and a
            // later operation may find the storage back: such a version goes now, before the
            // operation leaves the queue, rather than at some later listing.
            m_Disk->FinishPendingReplaces();
            return true;
        } catch (CVException& e) {
            e.exceptionActivityID = activityID;
            if (e.FindNestedException(xOperationAborted) != nullptr) {
                VELMOR_DEBUG_PRINT(4, "Queued Operation Aborted %s - %s", displayText, operation->path.GetString());
                aborted = true;
                break;
            }
            // A connection failure always asks for a fresh check: it also tells the rest of the
            // service that it is offline.
            const bool offlineNow = e.IsConnectionException() && !IsOnline(true);
            if (!IsOnline(false) || offlineNow) {
                retries = 0;
                BackgroundSleepMs(kRetryWaitMs);
                continue;
            }
            if (IsUnreachable(e)) {
                // Not counted as a failure: the user's content waits in the queue until the service
                // answers, set aside after "retryCount" waits so that the rest of the queue goes on.
                retries = 0;
                const CStr what = UnreachableWhat(e);
                if (setAsideBefore || unreachableWaits >= RetryCount()) {
                    VELMOR_DEBUG_EXCEPTION(setAsideBefore ? 4 : 3, ExceptionWarning, e,
                                           "Background Operation Set Aside: %s %s (%s cannot be reached; the "
                                           "other operations go on, and this one is kept and tried again later)",
                                           displayText, operation->path.GetString(), what.GetString());
                    m_SetAsideNow = true;
                    return false;
                }
                ++unreachableWaits;
                if (unreachableWaitMs == 0) {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Background Operation Waiting: %s %s (%s cannot "
                                           "be reached; it is tried again)", displayText,
                                           operation->path.GetString(), what.GetString());
                }
                unreachableWaitMs = unreachableWaitMs == 0 ? kRetryWaitMs : unreachableWaitMs * 2;
                if (unreachableWaitMs > kUnreachableWaitMaxMs) {
                    unreachableWaitMs = kUnreachableWaitMaxMs;
                }
                for (long waited = 0; waited < unreachableWaitMs && !StopOrClearRequested();
                     waited += kOfflinePollMs) {
                    BackgroundSleepMs(kOfflinePollMs);
                }
                continue;
            }
            if (e.FindNestedException(xParentDirectoryNotFound) != nullptr && WaitsForFolderToSettle(operation)) {
                // Its folder is being moved on another computer: no retry is used up, and
                // FollowFolder bounds the wait.
                if (folderSettleWaitMs == 0) {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Background Operation Waiting: %s %s", displayText,
                                           operation->path.GetString());
                }
                folderSettleWaitMs = folderSettleWaitMs == 0 ? kRetryWaitMs : folderSettleWaitMs * 2;
                if (folderSettleWaitMs > kFolderSettleWaitMaxMs) {
                    folderSettleWaitMs = kFolderSettleWaitMaxMs;
                }
                for (long waited = 0; waited < folderSettleWaitMs && !StopOrClearRequested();
                     waited += kOfflinePollMs) {
                    BackgroundSleepMs(kOfflinePollMs);
                }
                continue;
            }
            if (retries < RetryCount() && !e.IsNonRetriableException()) {
                ++retries;
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Background Operation Retry: %s %s", displayText,
                                       operation->path.GetString());
                BackgroundSleepMs(kRetryWaitMs);
                continue;
            }
            // A write whose folder the store still lacks after its retries (moved or deleted on
            // another computer, with no record of the folder to follow) is stored where the
            // user finds it below; the last failure is then no second error.
            folderMissing = operation->operationType == Write &&
                            e.FindNestedException(xParentDirectoryNotFound) != nullptr;
            VELMOR_DEBUG_EXCEPTION(3, folderMissing ? ExceptionWarning : ExceptionError, e,
                                   "Background Operation Failed: %s %s", displayText, operation->path.GetString());
            BackgroundSleepMs(kRetryWaitMs);
            break;
        }
    }
    if (AsyncShutdownRequested()) {
        return false;
    }
    if (operation->operationType == Write) {
        if (folderMissing) {
            try {
                StoreInLostAndFound(operation, false);
                DropHeldUpload(operation->path, false);
                return true;
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(2, ExceptionWarning, e, "Failed to store %s under \"%s\"",
                                       operation->path.GetString(), CorvaneAdv::kLostAndFoundPath);
            }
        }
        KeepFailedUpload(operation, aborted);
    }
    return true;
}

void CorvaneAsync::UploadQueuedFile(const CStr& key, const CStr& path, const CStr* attributes, int64_t* bytesSent)
{
    CStr marker;
    FILE* file = nullptr;
    int64_t cacheID = 0;
    SendStagedContent(key, path, attributes, bytesSent, marker, file, cacheID);
    FinishStoredUpload(file, cacheID, path, marker);
}

void CorvaneAsync::SendStagedContent(const CStr& key, const CStr& path, const CStr* attributes, int64_t* bytesSent,
                                     CStr& marker, FILE*& staged, int64_t& cacheID)
{
    cacheID = 0;
    FILE* file = m_FileCache->GetReadHandle(key, false, cacheID, nullptr);
    if (file == nullptr) {
        CV_THROW_FORMAT(xFileNotFound, "UploadFileFromCache missing temp file: %s", path.GetString());
    }
    try {
        struct stat status;
        if (fstat(fileno(file), &status) != 0) {
            int error = errno;
            CV_THROW_FORMAT(xFileReadFailed, "Queued file read failed (%d): %s", error, strerror(error));
        }
        m_Disk->WriteFile(path, static_cast<int64_t>(status.st_size), ReadStagedContent, file, true, false, attributes,
                          bytesSent, &marker, 0, nullptr);
    } catch (CVException&) {
        m_FileCache->ReleaseHandle(file, cacheID);
        throw;
    }
    staged = file;
}

void CorvaneAsync::FinishStoredUpload(FILE* staged, int64_t cacheID, const CStr& path, const CStr& marker)
{
    m_FileCache->ReleaseHandleAndUpdateCache(staged, cacheID, true, path, &marker, CacheEntryFile);
}

// ---------------------------------------------------------------------------------------------
// Uploads ahead

struct CorvaneAsync::UploadAhead {
    QueuedOperation* operation = nullptr;  // the queue's; it stays queued while this lives
    CStr key;
    CStr path;
    CStr attributes;
    bool attributesSet = false;
    std::thread worker;
    // Under m_AheadLock once the worker runs.
    bool done = false;
    bool stored = false;
    std::exception_ptr failure;  // of an upload that was not stored (none when never tried)
    // Where its folder was when it was queued (see "Changes follow their folder").
    FolderRecord folder;
    // Set by the worker before `done`: the stored version, the path it was stored at (where the
    // folder stands now), and the staged content, still open.
    CStr marker;
    CStr storedPath;
    FILE* staged = nullptr;
    int64_t cacheID = 0;
};

namespace {

// Whether one of two paths is the other or lies below it.
bool PathsOverlap(const CStr& first, const CStr& second)
{
    const CStr& shorter = first.GetLength() <= second.GetLength() ? first : second;
    const CStr& longer = first.GetLength() <= second.GetLength() ? second : first;
    if (strncmp(shorter.GetString(), longer.GetString(), shorter.GetLength()) != 0) {
        return false;
    }
    const char next = longer.GetString()[shorter.GetLength()];
    return next == '\0' || next == '/' || shorter.GetLength() == 0 ||
           shorter.GetString()[shorter.GetLength() - 1] == '/';
}

}  // namespace

CorvaneAsync::LaterDeletions CorvaneAsync::DeletionsQueuedAfter(QueuedOperation* operation)
{
    QueueLock lock(m_Queue);
    // What is queued in between and is no deletion: a folder whose tree it concerns is left to
    // delete its entries one by one, in their turn.
    std::vector<const QueuedOperation*> between;
    for (QueuedOperation* later = operation->m_Next[0]; later != nullptr; later = later->m_Next[0]) {
        if (later->operationType == DeleteDir && later->path.NotEmpty() &&
            later->path.GetLength() < operation->path.GetLength() && PathsOverlap(later->path, operation->path)) {
            bool changed = false;
            for (const QueuedOperation* other : between) {
                changed = changed || PathsOverlap(other->path, later->path) ||
                          (other->srcpath.NotEmpty() && PathsOverlap(other->srcpath, later->path));
            }
            if (!changed) {
                return LaterDeletions::TakeItAlong;
            }
        }
        if (later->operationType != DeleteFile && later->operationType != DeleteDir) {
            between.push_back(later);
        }
    }
    return between.empty() ? LaterDeletions::StillComing : LaterDeletions::None;
}

bool CorvaneAsync::HoldForFolderDelete(QueuedOperation* operation)
{
    if (operation->operationType != DeleteFile && operation->operationType != DeleteDir) {
        return false;
    }
    CStr folder;
    CStr name;
    // The children of the root have no folder to go with.
    if (!SplitPath(operation->path, folder, name, '/') || folder.IsEmpty() || folder.Compare("/") == 0) {
        return false;
    }
    const auto began = std::chrono::steady_clock::now();
    bool look = true;
    for (;;) {
        uint64_t seen = 0;
        uint64_t others = 0;
        {
            std::lock_guard<std::mutex> lock(m_QueuedLock);
            seen = m_QueuedCount;
            others = m_QueuedOthers;
        }
        // A file's deletion queued since the last look changes nothing of its answer, so the
        // queue is walked again only after anything else was queued (an `rm -r` of many files
        // costs one walk per folder, not one per file).
        if (look) {
            const LaterDeletions later = DeletionsQueuedAfter(operation);
            if (later != LaterDeletions::StillComing) {
                return later == LaterDeletions::TakeItAlong;
            }
            if (FoldersStandAtOneName(folder)) {
                return false;
            }
            // Queued before an earlier hold's quiet ended: the folder's deletion had its time
            // to come then, and did not. Waiting again for each of them would make `rm dir/*`
            // of a thousand files take minutes.
            std::lock_guard<std::mutex> lock(m_QueuedLock);
            if (operation->operationID <= m_DeletionsWaitedThrough) {
                return false;
            }
        }
        // Woken by the next operation queued (then looked at again) or by a stop; the quiet
        // that ends the run is measured from the last one.
        std::unique_lock<std::mutex> lock(m_QueuedLock);
        ++m_FolderDeleteQuietWaits;
        const bool more = m_QueuedEvent.wait_for(lock, std::chrono::milliseconds(m_FolderDeleteQuietMs.load()), [&] {
            return m_QueuedCount != seen || StopOrClearRequested();
        });
        if (StopOrClearRequested()) {
            // Not run alone on the way out: it stays queued for the next start (or is cleared),
            // where the folder's deletion behind it takes it along.
            CV_THROW(xOperationAborted, "Shutdown or clear while a deletion waited for its folder's");
        }
        if (!more) {
            // Every deletion queued by now (or resumed from the last process) has had its quiet
            // wait.
            m_DeletionsWaitedThrough = std::max({m_DeletionsWaitedThrough, m_LastQueuedID, m_ResumedUpToID});
            return false;
        }
        if (std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(m_FolderDeleteHoldMs.load())) {
            return false;
        }
        look = m_QueuedOthers != others;
    }
}

// The hold keeps a folder's children for its other name: where another client is moving a
// folder (its new pointer written, the old not yet removed), a file deleted through the old
// name is gone from the new one too, while the folder's deletion leaves them to it. Each move
// into another folder first marks the name it leaves, so a folder whose name in its parent
// carries no mark, nor any other name there shown in its place, stands at that name alone;
// that goes for every folder up to the root, since an `rm -r` of any of them comes as these
// deletions. One listing per folder, reused for a run of deletions; a folder being moved, or
// one the look cannot read, is held as before.
bool CorvaneAsync::FoldersStandAtOneName(const CStr& folder)
{
    CorvaneAdv* disk = dynamic_cast<CorvaneAdv*>(m_Disk);
    if (disk == nullptr) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto reused = std::chrono::milliseconds(m_FolderDeleteHoldMs.load());
    CStr path(folder);
    while (path.NotEmpty() && path.Compare("/") != 0) {
        const auto known = m_FoldersAtOneName.find(path.GetString());
        if (known == m_FoldersAtOneName.end() || now - known->second > reused) {
            try {
                std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(path));
                if (entry == nullptr || !entry->isDirectory ||
                    !disk->FolderStandsAtOneName(disk->GetObjectNameFromEntry(entry.get()))) {
                    return false;
                }
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(4, ExceptionInformational, e, "Whether %s stands at one name is not known",
                                       path.GetString());
                return false;
            }
            m_FoldersAtOneName[path.GetString()] = now;
        }
        const CStr parent = GetBucketParentDirectory(path, false);
        if (parent.Compare(path) == 0) {
            break;
        }
        path = parent;
    }
    // Old answers go, so that the map does not grow with every folder ever deleted in.
    for (auto it = m_FoldersAtOneName.begin(); it != m_FoldersAtOneName.end();) {
        it = now - it->second > reused ? m_FoldersAtOneName.erase(it) : std::next(it);
    }
    return true;
}

void CorvaneAsync::WakeHeldDeletion()
{
    {
        // Taken so that a hold between its look at the flags and its wait does not miss this.
        std::lock_guard<std::mutex> lock(m_QueuedLock);
    }
    m_QueuedEvent.notify_all();
}

int CorvaneAsync::GetSetAsideCount()
{
    std::lock_guard<std::mutex> lock(m_SetAsideLock);
    return static_cast<int>(m_SetAside.size());
}

QueuedOperation* CorvaneAsync::NextRunnableOperation()
{
    QueuedOperation* front = m_Queue.GetFirst();
    std::lock_guard<std::mutex> lock(m_SetAsideLock);
    // A clear aborts everything in turn, set aside or not.
    if (m_SetAside.empty() || front == nullptr || m_ClearRequested.load()) {
        return front;
    }
    const unsigned tick = ThreadTickCount();
    // The paths of the operations passed over so far: what comes later stays behind them when
    // it concerns one of them.
    std::vector<const CStr*> heldBack;
    for (QueuedOperation* operation = front; operation != nullptr; operation = operation->m_Next[0]) {
        const CStr* paths[2] = {&operation->path, nullptr};
        switch (static_cast<int>(operation->operationType)) {
        case CopyFile:
        case CopyDir:
        case MoveFile:
        case MoveDir:
            paths[1] = &operation->srcpath;
            break;
        default:
            break;
        }
        bool behind = false;
        for (const CStr* path : paths) {
            for (size_t i = 0; path != nullptr && !behind && i < heldBack.size(); ++i) {
                behind = PathsOverlap(*heldBack[i], *path);
            }
        }
        bool waiting = false;
        auto setAside = m_SetAside.find(operation->operationID);
        if (setAside != m_SetAside.end()) {
            const unsigned retryMs = m_SetAsideRetryMs.load();
            waiting = tick - setAside->second.tick < retryMs &&
                      m_IdleMs - setAside->second.idleMs < static_cast<int64_t>(retryMs);
        }
        if (!behind && !waiting) {
            return operation;
        }
        for (const CStr* path : paths) {
            if (path != nullptr) {
                heldBack.push_back(path);
            }
        }
    }
    return nullptr;
}

bool CorvaneAsync::IsPlainUpload(QueuedOperation* operation)
{
    if (operation->operationType != Write || operation->fileSize <= 0 || operation->operationID <= m_ResumedUpToID) {
        return false;
    }
    if (m_HeldCount.load() > 0 && FindHeldUpload(operation->path) != nullptr) {
        return false;
    }
    return !CanSkipAsyncOperation(operation, nullptr);
}

CorvaneAsync::UploadAhead* CorvaneAsync::FindUploadAhead(const QueuedOperation* operation)
{
    for (const std::unique_ptr<UploadAhead>& ahead : m_Ahead) {
        if (ahead->operation == operation) {
            return ahead.get();
        }
    }
    return nullptr;
}

void CorvaneAsync::StartUploadsAhead()
{
    if (m_Paused.load() || StopOrClearRequested() || !IsOnline(false) || GetSetAsideCount() > 0) {
        return;
    }
    std::vector<UploadAhead*> started;
    {
        QueueLock lock(m_Queue);
        std::vector<const CStr*> window;
        QueuedOperation* operation = m_Queue.GetFirst();
        for (int position = 0; operation != nullptr && position < kUploadWindow;
             ++position, operation = operation->m_Next[0]) {
            UploadAhead* running = FindUploadAhead(operation);
            if (running == nullptr) {
                if (!IsPlainUpload(operation)) {
                    break;
                }
                bool overlaps = false;
                for (const CStr* path : window) {
                    overlaps = overlaps || PathsOverlap(*path, operation->path);
                }
                if (overlaps) {
                    break;
                }
                std::unique_ptr<UploadAhead> ahead(new UploadAhead());
                ahead->operation = operation;
                ahead->key = operation->srcpath;
                ahead->path = operation->path;
                ahead->attributes = operation->attributes;
                ahead->attributesSet = operation->attributesSet;
                auto folders = m_QueuedFolders.find(operation->operationID);
                if (folders != m_QueuedFolders.end()) {
                    ahead->folder = folders->second.path;
                }
                // No attribute change is folded into it from here on, and reports leave it out.
                operation->inProgress = true;
                started.push_back(ahead.get());
                m_Ahead.push_back(std::move(ahead));
            }
            window.push_back(&operation->path);
        }
    }
    if (m_BeforeExecute) {
        for (UploadAhead* ahead : started) {
            m_BeforeExecute(*ahead->operation);
        }
    }
    for (UploadAhead* ahead : started) {
        VELMOR_DEBUG_PRINT(5, "EQO ahead: %s", ahead->path.GetString());
        try {
            ahead->worker = std::thread(&CorvaneAsync::RunUploadAhead, this, ahead);
        } catch (const std::system_error& e) {
            // No thread: not tried, so it runs in its turn as any operation does.
            VELMOR_DEBUG_PRINT(3, "Cannot start the upload of %s ahead: %s", ahead->path.GetString(), e.what());
            std::lock_guard<std::mutex> lock(m_AheadLock);
            ahead->done = true;
        }
    }
}

void CorvaneAsync::RunUploadAhead(UploadAhead* ahead)
{
    bool stored = false;
    std::exception_ptr failure;
    CStr marker;
    FILE* staged = nullptr;
    int64_t cacheID = 0;
    CStr path;
    if (!AsyncShutdownRequested()) {
        try {
            // A file whose folder is gone is stored in its turn, under "/lost and found".
            if (FollowFolder(ahead->path, ahead->folder, path, true) == FolderNow::Gone) {
                CV_THROW_FORMAT(xParentDirectoryNotFound, "Missing parent directory for: %s", ahead->path.GetString());
            }
            int64_t sent = 0;
            SendStagedContent(ahead->key, path, ahead->attributesSet ? &ahead->attributes : nullptr, &sent, marker,
                              staged, cacheID);
            stored = true;
        } catch (CVException&) {
            // The first attempt: handled, and retried, in the operation's turn.
            failure = std::current_exception();
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_AheadLock);
        ahead->failure = failure;
        ahead->stored = stored;
        ahead->marker = marker;
        ahead->storedPath = path;
        ahead->staged = staged;
        ahead->cacheID = cacheID;
        ahead->done = true;
        ++m_AheadEndedCount;
    }
    m_AheadEnded.notify_all();
}

bool CorvaneAsync::FinishUploadAhead(UploadAhead* ahead)
{
    for (;;) {
        {
            // Woken by the end of any upload, so that the window fills up again behind the front
            // while the front's own upload goes on; bounded so that a stop is seen.
            std::unique_lock<std::mutex> lock(m_AheadLock);
            const int ended = m_AheadEndedCount;
            m_AheadEnded.wait_for(lock, std::chrono::milliseconds(100),
                                  [this, ahead, ended] { return ahead->done || m_AheadEndedCount != ended; });
            if (ahead->done) {
                break;
            }
        }
        StartUploadsAhead();
    }
    if (ahead->worker.joinable()) {
        ahead->worker.join();
    }
    std::unique_ptr<UploadAhead> owned;
    for (auto it = m_Ahead.begin(); it != m_Ahead.end(); ++it) {
        if (it->get() == ahead) {
            owned = std::move(*it);
            m_Ahead.erase(it);
            break;
        }
    }
    if (!owned->stored) {
        if (AsyncShutdownRequested()) {
            return false;
        }
        return ExecuteQueuedOperation(owned->operation, owned->failure);
    }
    try {
        FinishStoredUpload(owned->staged, owned->cacheID, owned->storedPath, owned->marker);
    } catch (CVException& e) {
        // The file is stored; only its cached copy is missing, and the next read fetches it.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to keep the uploaded content of %s in the cache",
                               owned->path.GetString());
    }
    // As after any operation that succeeded (see ExecuteQueuedOperation).
    m_Disk->FinishPendingReplaces();
    return true;
}

void CorvaneAsync::StopUploadsAhead()
{
    if (m_Ahead.empty()) {
        return;
    }
    m_Disk->CancelActiveOperation(-1);
    for (const std::unique_ptr<UploadAhead>& ahead : m_Ahead) {
        if (ahead->worker.joinable()) {
            ahead->worker.join();
        }
        if (ahead->stored) {
            // Its row stays: the next start uploads the staged content again.
            m_FileCache->ReleaseHandle(ahead->staged, ahead->cacheID);
        }
        QueueLock lock(m_Queue);
        ahead->operation->inProgress = false;
    }
    m_Ahead.clear();
}

CStr CorvaneAsync::FailedUploadsParent()
{
    CStr cacheDirectory;
    BucketConfig* config = m_Disk->GetRunningConfiguration();
    if (config != nullptr && config->parent != nullptr) {
        cacheDirectory = config->parent->ServiceCacheDirectory();
    }
    if (cacheDirectory.IsEmpty()) {
        // The file cache's own folder: the path of a cached file without its name.
        cacheDirectory = m_FileCache->GetPathForCachedFile(0);
        int slash = cacheDirectory.ReverseFind('/');
        cacheDirectory.TruncateAt(slash > 0 ? static_cast<unsigned>(slash) : 0);
    }
    return cacheDirectory;
}

CStr CorvaneAsync::NewFailedUploadPath(const CStr& parent, const CStr& fileName)
{
    const int64_t now = Now();
    const CStr name = ShortenedName(fileName);
    CStr failedPath;
    failedPath.Format("%s%sFailedUploads%sFAILED%d-%s", parent.GetString(), "/", "/", static_cast<int>(now),
                      name.GetString());
    // Two failures of one name within a second must not overwrite each other's copy.
    for (int copy = 2; FileExistsUTF8(failedPath); ++copy) {
        failedPath.Format("%s%sFailedUploads%sFAILED%d-%d-%s", parent.GetString(), "/", "/", static_cast<int>(now),
                          copy, name.GetString());
    }
    ForceDirectoryForFile(failedPath, nullptr, nullptr, kKeepOwner, kKeepOwner);
    return failedPath;
}

// A write that failed for good keeps its content in the failed-uploads folder of the cache
// directory, and the file stays on the drive as a held entry served from that copy; an aborted
// one (cancelled by the user) has it deleted.
//
// The held row is written before the content moves: a kill in between leaves the write queued
// with its content staged (it runs again) and a row whose copy is missing, which the next start
// drops. A move that fails puts the earlier held entry of the path, if any, back.
void CorvaneAsync::KeepFailedUpload(QueuedOperation* operation, bool aborted)
{
    try {
        if (aborted) {
            m_FileCache->RemoveCachedFile(operation->srcpath, nullptr);
            return;
        }
        int64_t cacheID = 0;
        FILE* staged = m_FileCache->GetReadHandle(operation->srcpath, false, cacheID, nullptr);
        if (staged == nullptr) {
            // No content (an imported write whose old file was gone): nothing to keep.
            return;
        }
        struct stat status;
        const int64_t size =
            fstat(fileno(staged), &status) == 0 ? static_cast<int64_t>(status.st_size) : operation->fileSize;
        m_FileCache->ReleaseHandle(staged, cacheID);
        const CStr failedPath = NewFailedUploadPath(FailedUploadsParent(), FileNameOf(operation->path));

        std::unique_ptr<HeldUpload> earlier;
        {
            QueueLock lock(m_Queue);
            if (const HeldUpload* found = FindHeldUpload(operation->path)) {
                earlier.reset(new HeldUpload(*found));
            }
        }
        HeldUpload held;
        held.path = operation->path;
        held.copyPath = failedPath;
        held.size = size;
        held.modifiedTime = Now();
        held.attributes = operation->attributes;
        held.attributesSet = operation->attributesSet;
        PutHeldUpload(held);
        try {
            m_FileCache->RemoveCachedFile(operation->srcpath, failedPath);
        } catch (CVException&) {
            try {
                if (earlier != nullptr) {
                    PutHeldUpload(*earlier);
                } else {
                    DropHeldUpload(operation->path, false);
                }
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to restore the held upload of %s",
                                       operation->path.GetString());
            }
            throw;
        }
        // The user hears that the upload was given up and where its content is, as an error
        // the monitor lists, not only as a line in the log; the file stays on the drive.
        if (velmorDebugLevel >= 1) {
            CVException notice(xFileWriteFailed, __FILE__, __LINE__, "", "xFileWriteFailed",
                               static_cast<const CVException*>(nullptr), operation->path.GetString());
            VELMOR_DEBUG_EXCEPTION(1, ExceptionError, notice,
                                   "Upload given up; a copy of the file was archived to \"%s\"",
                                   failedPath.GetString());
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to remove cached file for failed upload (%d)",
                               static_cast<int>(operation->operationID));
    }
}

// ---------------------------------------------------------------------------------------------
// Reports

void CorvaneAsync::GetQueuedOperationXML(CStr& out)
{
    int listed = 0;
    int extraCount = 0;
    int64_t extraSize = 0;
    QueueLock lock(m_Queue);
    for (QueuedOperation* operation = m_Queue.GetFirst(); operation != nullptr; operation = operation->m_Next[0]) {
        if (operation->inProgress) {
            continue;
        }
        if (listed < kReportedOperations) {
            const char* name = GetOperationTypeName(operation->operationType);
            out.AppendFormat("<%s><path>%s</path><size>%ld</size></%s>", name, XMLEncode(operation->path).GetString(),
                             static_cast<long>(operation->fileSize), name);
            ++listed;
        } else {
            ++extraCount;
            extraSize += operation->fileSize;
        }
    }
    if (extraCount > 0) {
        out.AppendFormat("<Extra><path>%d</path><size>%ld</size></Extra>", extraCount, static_cast<long>(extraSize));
    }
}

CStr CorvaneAsync::GetOperationReportXML()
{
    const int running = m_Disk->GetActiveOperations()->Count();
    const int queued = m_Queue.Count();
    CStr out;
    out.Buffer(500 * running + (500 * queued < 20000 ? 500 * queued : 20000) + 200);
    out += "<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport>";
    out += "<activeOperations>";
    m_Disk->GetActiveOperationXML(out);
    out += "</activeOperations><queuedOperations>";
    GetQueuedOperationXML(out);
    out += "</queuedOperations></operationReport>";
    return out;
}

OperationReport* CorvaneAsync::GetOperationReport(OperationReport* report)
{
    if (report == nullptr) {
        report = new OperationReport();
    }
    QueueLock lock(m_Queue);
    for (QueuedOperation* operation = m_Queue.GetFirst(); operation != nullptr; operation = operation->m_Next[0]) {
        if (operation->inProgress) {
            continue;
        }
        if (report->Count() <= 40) {
            report->AddEntry(operation->operationType, 0, operation->path, operation->fileSize, 0, 0);
        } else {
            ++report->extraOperations;
            report->extraSize += operation->fileSize;
        }
    }
    return report;
}
