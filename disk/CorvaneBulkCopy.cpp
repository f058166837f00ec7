// The bulk layer's copies and moves: one file (server-side copy first, the download-and-upload
// copy through a "BulkCopy" worker as the fallback), whole directory trees, and the relay
// server's copy of one object with the headers that keep the copy readable. The hand-over
// between the download and the upload of a slow copy is drawn in CorvaneBulk.h.
#include <strings.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "BaseStorageRequest.h"
#include "CVException.h"
#include "CorvaneBulk.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorServerRequest.h"
#include "VelmorTime.h"

namespace {

// Destination paths of a directory copy longer than this are refused rather than cut: a copy
// must never land on a path other than the one asked for.
const size_t kMaxCopyPathLength = 1023;

typedef std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> ListingHolder;

bool EqualsNoCase(const CStr& text, const CStr& other)
{
    return text.GetLength() == other.GetLength() && strcasecmp(text, other) == 0;
}

// The relay server reports a percentage (or a byte count, or -1 for "still busy"); the copy's
// operation takes it as a percentage and stops the copy once cancelled.
void OnCopyProgress(int64_t value, void* context)
{
    int percent = value > INT_MAX ? INT_MAX : (value < INT_MIN ? INT_MIN : static_cast<int>(value));
    CorvaneBase::CopyProgress(percent, static_cast<ActiveOperation*>(context));
}

bool IsRetriableCopyFailure(const CVException& e)
{
    return e.IsConnectionException() || e.code == xRemoteFileCopyFailed ||
           (e.code == xHTTPBadResult && e.resultCode == 500);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One file

void CorvaneBulk::NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                      int runId)
{
    if (strcmp(entry->GetPath(), destination) == 0) {
        return;
    }
    int64_t start = Now();
    try {
        ActiveOperation operation(GetActiveOperations(), move ? MoveFile : CopyFile, destination);
        bool copied = false;
        if (fastCopy.load()) {
            try {
                FastFileCopy(entry, destination, &operation, noCache, move, runId);
                copied = true;
            } catch (CVException& e) {
                // A file of known size whose server-side copy failed has a real problem; only
                // a file of unknown size is worth the slow way, and then for every later copy.
                if (entry->size >= 0) {
                    CV_RETHROW(e);
                }
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Fast File Copy failed (reverting to slower method)");
                fastCopy.store(false);
                operation.SetProgress(operation.GetProgress(), entry->size);
            }
        }
        if (!copied) {
            SlowFileCopy(entry, destination, &operation, noCache, runId);
        }
    } catch (CVException& e) {
        LogNetworkOperation(runId, CopyFile, destination, entry->size, entry->size, start, &e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, CopyFile, destination, entry->size, entry->size, start, nullptr);
    if (move) {
        // Only once the copy stands, and after its operation has ended.
        try {
            DeleteFileEntry(entry, runId, nullptr);
        } catch (CVException& e) {
            CV_RETHROW(e);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Slow copy

void CorvaneBulk::SlowFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                               int runId)
{
    for (int attempt = 0;; ++attempt) {
        try {
            SlowFileCopyAttempt(entry, destination, operation, noCache, runId);
            return;
        } catch (CVException& e) {
            if (attempt >= kSlowCopyAttempts - 1 || !IsRetriableCopyFailure(e)) {
                CV_RETHROW(e);
            }
            VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Copy of %s to %s failed; trying again", entry->GetPath(),
                                   destination);
        }
    }
}

void CorvaneBulk::SlowFileCopyAttempt(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                                      bool noCache, int runId)
{
    operation->ReportProgress(0, entry->size);

    CopyFileInfo job;
    job.disk = this;
    job.sourcePath = entry->GetPath();
    job.operation = operation;
    job.noCache = noCache;
    job.runId = runId;
    job.bufferFree.Post();
    {
        VAutoMutex lock(&copyQueueLock);
        if (copiesClosed) {
            CV_THROW(xOperationAborted, "The online disk is shutting down; the copy was not started");
        }
        copyJobs.PutRear(&job);
    }
    copyPool.WorkerSignal();
    if (copyPool.GetWorkerCount() == 0) {
        // No worker could be started, so nobody would ever take the job.
        copyJobs.Remove(&job);
        CV_THROW(xFailed, "Could not start a worker to download the file being copied");
    }

    // The job lives on this stack: whatever happens, the worker is let go and waited for
    // before it goes away.
    auto releaseReader = [&job]() {
        job.failed.store(true);
        job.bufferFree.Post();
        job.readerFinished.Wait();
    };

    // The first piece, or the end of the download, has arrived: totalSize is known.
    job.dataReady.Wait();
    job.dataReady.Post();
    if (job.failure != nullptr) {
        CVException failure(*job.failure);
        releaseReader();
        CV_RETHROW(failure);
    }
    if (job.failed.load()) {
        // Failed without a failure record (no memory for one): never upload an empty copy.
        releaseReader();
        CV_THROW(xFailed, "The download of the file being copied failed");
    }

    try {
        WriteFile(destination, job.totalSize.load(), &CorvaneBulk::CopyFileGetData, &job, noCache, true,
                  &entry->attributes, nullptr, nullptr, runId, nullptr);
    } catch (CVException& e) {
        releaseReader();
        CV_RETHROW(e);
    } catch (...) {
        releaseReader();
        throw;
    }
    // The upload has everything; a download that still delivers (a source that grew meanwhile)
    // is stopped by the failed mark.
    releaseReader();
}

void CorvaneBulk::FailWaitingCopies()
{
    while (CopyFileInfo* job = copyJobs.RemoveFirst()) {
        job->failure = new (std::nothrow) CVException(xOperationAborted, __FILE__, __LINE__, "", "xOperationAborted",
                                                      nullptr, "The online disk is shutting down; the copy was stopped");
        job->failed.store(true);
        job->done.store(true);
        job->dataReady.Post();
        // The job may be gone once this is posted.
        job->readerFinished.Post();
    }
}

void* CorvaneBulk::CopyFileReader(void* disk)
{
    static_cast<CorvaneBulk*>(disk)->RunCopyReader();
    return nullptr;
}

void CorvaneBulk::RunCopyReader()
{
    while (copyPool.WorkerWait()) {
        CopyFileInfo* job = copyJobs.RemoveFirst();
        if (job == nullptr) {
            continue;
        }
        try {
            job->disk->ReadFile(job->sourcePath, &CorvaneBulk::CopyFileOnData, job, true, job->noCache, job->runId);
        } catch (CVException& e) {
            if (!job->failed.load()) {
                CVException* failure = e.Copy();
                failure->AddStackTrace(__FILE__, __LINE__, "");
                job->failure = failure;
                job->failed.store(true);
            }
            job->done.store(true);
        } catch (...) {
            if (!job->failed.load()) {
                job->failure = new (std::nothrow)
                    CVException(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, "The download of the copy failed");
                job->failed.store(true);
            }
            job->done.store(true);
        }
        if (!job->done.load()) {
            // Everything was delivered: wait until the upload has taken the last piece.
            job->bufferFree.Wait();
            job->done.store(true);
        }
        job->dataReady.Post();
        // The job may be gone once this is posted.
        job->readerFinished.Post();
    }
}

void CorvaneBulk::CopyFileOnData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    CopyFileInfo* job = static_cast<CopyFileInfo*>(context.userData);
    int offset = 0;
    while (offset < length) {
        if (job->done.load()) {
            return;
        }
        job->bufferFree.Wait();
        if (job->operation->IsCancelled()) {
            CV_THROW(xOperationAborted, "The copy was cancelled");
        }
        if (job->failed.load()) {
            break;
        }
        if (job->done.load()) {
            return;
        }
        int portion = length - offset;
        if (portion > kCopyBufferSize) {
            portion = kCopyBufferSize;
        }
        job->totalSize.store(context.totalLength);
        job->operation->ReportProgress(portion, context.totalLength);
        memcpy(job->buffer, data + offset, static_cast<size_t>(portion));
        job->filled = static_cast<uint32_t>(portion);
        job->taken = 0;
        offset += portion;
        job->dataReady.Post();
    }
    if (offset < length) {
        CV_THROW(xCopyWriteFailed, "The copy's upload failed; the download cannot deliver");
    }
}

bool CorvaneBulk::CopyFileGetData(char* buffer, int* produced, int capacity, void* context)
{
    CopyFileInfo* job = static_cast<CopyFileInfo*>(context);
    *produced = 0;
    job->dataReady.Wait();
    if (job->operation->IsCancelled()) {
        job->dataReady.Post();
        CV_THROW(xOperationAborted, "The copy was cancelled");
    }
    if (job->failed.load() && job->failure != nullptr) {
        CVException failure(*job->failure);
        CV_RETHROW(failure);
    }
    uint32_t unread = job->filled - job->taken;
    if (unread == 0 && job->done.load()) {
        // The download has ended; let the next call see that too.
        job->dataReady.Post();
        return false;
    }
    uint32_t count = unread < static_cast<uint32_t>(capacity) ? unread : static_cast<uint32_t>(capacity);
    memcpy(buffer, job->buffer + job->taken, count);
    job->taken += count;
    *produced = static_cast<int>(count);
    if (job->taken == job->filled) {
        job->bufferFree.Post();
    } else {
        job->dataReady.Post();
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Directory trees

void CorvaneBulk::NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                           ActiveOperation* operation, int runId)
{
    try {
        CreateDirectory(destination, runId);
        if (entry->attributes.NotEmpty()) {
            SetFileAttributes(destination, entry->attributes, runId);
        }
        ListingHolder listing(GetDirectoryListing(entry->GetPath(), nullptr), &DeleteDirectoryList);
        operation->ReportProgress(0, operation->GetMaxProgress() + listing->Count());
        const size_t sourceLength = strlen(entry->GetPath());
        while (DirectoryEntry* child = listing->GetFirst()) {
            if (operation->IsCancelled()) {
                CV_THROW(xOperationAborted, "The copy was cancelled");
            }
            CStr target(destination);
            target += child->GetPath() + sourceLength;
            if (target.GetLength() > kMaxCopyPathLength) {
                CV_THROW_FORMAT(xInvalidFilename, "The destination path is too long (more than %d bytes): %s",
                                static_cast<int>(kMaxCopyPathLength), target.GetString());
            }
            // Children are copied; a move deletes the source tree only once all of it has been
            // copied, so a move that fails or is cancelled part way leaves the source whole.
            if (child->isDirectory) {
                NetworkCopyMoveDirectory(child, target, false, noCache, operation, runId);
            } else {
                NetworkCopyMoveFile(child, target, false, noCache, runId);
            }
            listing->Remove(child);
            delete child;
            operation->ReportProgress(1, -1);
        }
        if (move) {
            CancelSource cancel;
            cancel.operation = operation;
            DeleteDirectoryEntry(entry, cancel, runId, nullptr);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// ---------------------------------------------------------------------------------------------
// Server-side copy of one object

CStr CorvaneBulk::BuildCopyHeaders(const char* sourceHeaders, const char* metadataPrefix, const char* sourcePath,
                                   const char* fileName)
{
    struct Line {
        CStr name;
        CStr value;
    };
    std::vector<Line> metadata;
    CStr contentType;
    bool haveContentType = false;
    const CStr cryptName = CStr(metadataPrefix) + "crypt";
    const CStr saltName = CStr(metadataPrefix) + "crypt-salt";

    const char* line = sourceHeaders != nullptr ? sourceHeaders : "";
    while (*line != '\0') {
        const char* end = strchr(line, '\n');
        size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        size_t textLength = length;
        if (textLength > 0 && line[textLength - 1] == '\r') {
            --textLength;
        }
        const char* colon = static_cast<const char*>(memchr(line, ':', textLength));
        if (colon != nullptr) {
            CStr name;
            name.CoreAddChars(line, static_cast<unsigned>(colon - line));
            const char* value = colon + 1;
            const char* valueEnd = line + textLength;
            while (value < valueEnd && (*value == ' ' || *value == '\t')) {
                ++value;
            }
            CStr valueText;
            valueText.CoreAddChars(value, static_cast<unsigned>(valueEnd - value));
            if (strcasecmp(name, "Content-Type") == 0) {
                contentType = valueText;
                haveContentType = true;
            } else if (name.StartsWithNoCase(metadataPrefix)) {
                metadata.push_back({name, valueText});
            }
        }
        line += length;
        if (*line == '\n') {
            ++line;
        }
    }

    // An RC4 object's key depends on its name unless it carries a salt header: a copy under a
    // new name gets the source's path as its salt, or it could no longer be decrypted. A salt
    // the source already has, wherever it stands, is kept and never doubled.
    bool rc4 = false;
    bool hasSalt = false;
    for (const Line& header : metadata) {
        if (EqualsNoCase(header.name, cryptName) && strncmp(header.value, "rc4", 3) == 0) {
            rc4 = true;
        }
        if (EqualsNoCase(header.name, saltName)) {
            hasSalt = true;
        }
    }
    CStr saltLine;
    if (rc4 && !hasSalt) {
        CStr encodedPath = URLEncode(sourcePath, false, true, kURLSafeCharacters, kURLHexDigitsLower);
        saltLine.Format("%scrypt-salt: %s\r\n", metadataPrefix, encodedPath.GetString());
    }

    CStr headers;
    bool cryptSeen = false;
    bool saltInserted = saltLine.IsEmpty();
    for (const Line& header : metadata) {
        if (cryptSeen && !saltInserted) {
            headers += saltLine;
            saltInserted = true;
        }
        headers.AppendFormat("%s: %s\r\n", header.name.GetString(), header.value.GetString());
        if (EqualsNoCase(header.name, cryptName) && strncmp(header.value, "rc4", 3) == 0) {
            cryptSeen = true;
        }
    }
    if (!saltInserted) {
        headers += saltLine;
    }
    if (fileName != nullptr) {
        CStr encodedName = URLEncode(fileName, true, true, kURLSafeCharacters, kURLHexDigitsLower);
        headers.AppendFormat("Content-Disposition: file; filename=%s\r\n", encodedName.GetString());
    }
    if (haveContentType) {
        headers.AppendFormat("Content-Type: %s\r\n", contentType.GetString());
    }
    return headers;
}

void CorvaneBulk::FastObjectCopy(const char* sourcePath, const char* sourceObject, const char* destinationObject,
                                 const char* fileName, ActiveOperation* operation, int64_t& size,
                                 BaseStorageRequest* sourceRequest)
{
    try {
        BaseStorageRequest* reader = sourceRequest != nullptr ? sourceRequest : storageRequest;
        if (reader == nullptr || relayRequest == nullptr) {
            CV_THROW(xAssertFailed, "storageRequest != NULL && relayRequest != NULL");
        }
        CStr sourceHeaders = reader->GetFileHeaders(sourceObject);
        char lengthText[32];
        size = GetHeaderValue(sourceHeaders, "Content-Length:", lengthText, sizeof(lengthText))
                   ? GetContentLengthFromHeaders(sourceHeaders)
                   : -1;
        CStr headers = BuildCopyHeaders(sourceHeaders, GetMetadataPrefix(), sourcePath, fileName);
        operation->ReportProgress(0, 0);
        relayRequest->CopyFile(sourceObject, destinationObject, headers, &OnCopyProgress, operation, sourceRequest);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}
