// The disk base's own state: access rights, the running operations with their report and
// cancelling, shutdown, the cache calls, change notices and the vault operations that only
// the 2.0 layout has. The file operations are in CorvaneBaseFiles.cpp, the archive of old
// versions in CorvaneBaseArchive.cpp.
#include "CorvaneBase.h"

#include <memory>

#include "AsyncThread.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorLogger.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPath.h"
#include "VelmorTime.h"

namespace {

// Used by QuickAccessCheck as long as no running configuration is set, so access checks have an
// answer before the disk is configured.
const int kDefaultBucketAccess = 3;
// Room reserved in the operation report per running operation.
const unsigned kReportBytesPerOperation = 500;

// Shared ending of the vault methods below. Because it is declared noreturn, those that return a
// value need no return statement after the call; if it could ever return, they would run off their
// end without a result.
[[noreturn]] void ThrowNoVault(const char* operation)
{
    CV_THROW_FORMAT(xNotImplemented, "%s: this online disk's layout has no backup vaults", operation);
}

}  // namespace

// The configuration and the logger start out null. Methods here that read them test for null first
// and fall back to a default, an empty bucket name or no action.
CorvaneBase::CorvaneBase()
    : m_Configured(false), m_RunningConfig(nullptr), m_Logger(nullptr), m_RecentArchivePool(10, 25)
{
}

CorvaneBase::~CorvaneBase()
{
    // The caches' threads use the database, which goes before them: stop them first.
    m_DirectoryCache.ShutdownAndWait();
    m_FileCache.ShutdownAndWait();
    // RemoveFirst ends the loop by returning null once the list is empty. Each record goes back to
    // m_RecentArchivePool instead of being deleted, so the pool must still exist at this point.
    while (_RecentArchiveFile* record = m_RecentArchives.RemoveFirst()) {
        m_RecentArchivePool.Release(record);
    }
}

// ---------------------------------------------------------------------------------------------
// Access

bool CorvaneBase::QuickAccessCheck(int bits)
{
    // Answers without throwing, for callers that only want to know. The rights come from the
    // running configuration, or from the default when there is none.
    int granted = m_RunningConfig != nullptr ? m_RunningConfig->bucketAccess.value : kDefaultBucketAccess;
    // A failed key setup takes the write right away whatever the configuration grants; reading is
    // left as it was.
    if (m_KeySetupFailed.load()) {
        granted &= ~kBucketAccessWrite;
    }
    // One matching bit is enough: a caller that passes several bits learns that at least one of
    // them is granted, not that they all are.
    return (granted & bits) != 0;
}

void CorvaneBase::CheckBucketAccess(int bits)
{
    // Tested ahead of the general check so that the user is told about the key file.
    // QuickAccessCheck also drops the write right in this state, but it would lead only to the
    // plain "no write access" message below.
    if ((bits & kBucketAccessWrite) != 0 && m_KeySetupFailed.load()) {
        CV_THROW(xAccessDenied,
                 "Nothing can be written to this online disk: its key file could not be read with the disk password");
    }
    if (!QuickAccessCheck(bits)) {
        CV_THROW_FORMAT(xAccessDenied, "You do not have %s access to this online disk",
                        bits == kBucketAccessRead ? "read" : "write");
    }
}

// ---------------------------------------------------------------------------------------------
// Running operations

bool CorvaneBase::IsActive()
{
    return m_ActiveOperations.Count() > 0;
}

// An id of -1 cancels every running operation; any other value cancels the one operation with that
// id, and an id that is not running does nothing. The call does not wait for an operation to end:
// one that reports through CopyProgress stops at its next report, when the cancelled state is seen
// there.
void CorvaneBase::CancelActiveOperation(int operationId)
{
    for (ActiveOperation* operation = m_ActiveOperations.BeginIteration(); operation != nullptr;
         operation = m_ActiveOperations.NextItem(operation)) {
        if (operationId == -1) {
            operation->Cancel();
        } else if (operation->GetOperationID() == static_cast<uint32_t>(operationId)) {
            operation->Cancel();
            // The loop is left before NextItem has returned null, so the iteration has to be ended
            // explicitly. Any new early exit from such a loop needs the same call.
            m_ActiveOperations.CancelIteration();
            return;
        }
    }
}

// Cancels what is running, waits up to kShutdownWaitMs for it to end and then shuts the caches
// down. When the time runs out it only logs the number left and goes on, so operations may still
// be active when this returns.
void CorvaneBase::Shutdown()
{
    CancelActiveOperation(-1);
    // Operations may start while others end, so cancel again at every step.
    unsigned int start = ThreadTickCount();
    // The unsigned subtraction stays right when the tick counter wraps: with a start of 4294967290
    // and a current value of 10, the difference is 16.
    while (m_ActiveOperations.Count() > 0 && ThreadTickCount() - start < kShutdownWaitMs) {
        ThreadSleepMs(kShutdownPollMs);
        CancelActiveOperation(-1);
    }
    if (m_ActiveOperations.Count() > 0) {
        VELMOR_DEBUG_PRINT(3, "Shutdown: %d operations still running after %u ms", m_ActiveOperations.Count(),
                           kShutdownWaitMs);
    }
    m_FileCache.Shutdown();
    m_DirectoryCache.Shutdown();
}

// Appends one element per operation to the text already in out, without a header or an enclosing
// element; GetOperationReportXML supplies those. The type name becomes the element's tag, so it
// must be a valid XML name.
void CorvaneBase::GetActiveOperationXML(CStr& out)
{
    for (ActiveOperation* operation = m_ActiveOperations.BeginIteration(); operation != nullptr;
         operation = m_ActiveOperations.NextItem(operation)) {
        const char* name = GetOperationTypeName(operation->GetOperationType());
        // Paths may contain characters such as & or <, which would break the document if not
        // encoded. An operation without a path gets an empty path element.
        CStr path = XMLEncode(operation->GetPath() != nullptr ? operation->GetPath() : "");
        out.AppendFormat("<%s id=\"%d\"><path>%s</path><elapsedTime>%d</elapsedTime><progress>%ld</progress>"
                         "<maxprogress>%ld</maxprogress></%s>",
                         name, static_cast<int>(operation->GetOperationID()), path.GetString(),
                         static_cast<int>(operation->ElapsedTime()), static_cast<long>(operation->GetProgress()),
                         static_cast<long>(operation->GetMaxProgress()), name);
    }
}

CStr CorvaneBase::GetOperationReportXML()
{
    // The one extra share is for the header and the enclosing tags: with two operations running, 3
    // * 500 = 1500 bytes are reserved.
    CStr xml(static_cast<unsigned>(m_ActiveOperations.Count() + 1) * kReportBytesPerOperation);
    xml = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport><activeOperations>";
    GetActiveOperationXML(xml);
    xml += "</activeOperations></operationReport>";
    return xml;
}

// Adds the running operations to the given report, or to a new one when null is passed. In the
// second case the caller owns the returned object and must delete it.
OperationReport* CorvaneBase::GetOperationReport(OperationReport* report)
{
    // Holds only a report created here, so that it is freed if adding an entry throws. A report
    // passed in by the caller is never owned here.
    std::unique_ptr<OperationReport> made;
    if (report == nullptr) {
        made.reset(new OperationReport());
        report = made.get();
    }
    for (ActiveOperation* operation = m_ActiveOperations.BeginIteration(); operation != nullptr;
         operation = m_ActiveOperations.NextItem(operation)) {
        report->AddEntry(operation->GetOperationType(), operation->GetOperationID(), operation->GetPath(),
                         operation->GetMaxProgress(), operation->ElapsedTime(), operation->GetProgress());
    }
    // Hands a newly created report over to the caller. For a passed-in report the pointer is empty
    // and this does nothing.
    made.release();
    return report;
}

// For callers that do not need the counts: they are dropped on return, so use the four-argument
// form to see them.
void CorvaneBase::RunConsistencyCheck()
{
    int errors = 0;
    int fixed = 0;
    int files = 0;
    int directories = 0;
    RunConsistencyCheck(errors, fixed, files, directories);
}

// ---------------------------------------------------------------------------------------------
// Caches

void CorvaneBase::ClearFileCache()
{
    // A CVException is logged and goes no further, so the caller is not told that clearing failed.
    // The other cache calls below work the same way.
    try {
        m_FileCache.ClearFileCache();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to clear file cache");
    }
}

void CorvaneBase::ClearDirectoryCache()
{
    try {
        m_DirectoryCache.ClearDirectoryCache();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to clear directory cache");
    }
}

bool CorvaneBase::SupportsAttributes()
{
    return true;
}

void CorvaneBase::ExpireFileCache()
{
    try {
        m_FileCache.ExpireFileCache();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to expire file cache");
    }
}

void CorvaneBase::ExpireDirectoryCache()
{
    try {
        // Changed listings are written out before expiry can drop them. If the flush throws, the
        // expiry is skipped for this call.
        m_DirectoryCache.FlushDirtyDirectories();
        m_DirectoryCache.ExpireDirectoryCache();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to expire directory cache");
    }
}

// ---------------------------------------------------------------------------------------------
// Change notices and observers

void CorvaneBase::NotifyObservers(const char* path, FileSystemEntity entity, FileSystemOperation operation)
{
    NotifyObservers(path, nullptr, entity, operation);
}

void CorvaneBase::NotifyObservers(const char* path, const char* sourcePath, FileSystemEntity entity,
                                  FileSystemOperation operation)
{
    // The event is marked fcsLocal, which tells observers that the change was made through this
    // client.
    FileChangeEvent event(path, sourcePath, entity, operation, fcsLocal);
    // The qualified name is needed: the class's own overloads hide the inherited one that takes an
    // event.
    VObservable<FileChangeEvent, int, 0>::NotifyObservers(event);
}

// Drops what the caches hold about a changed file or folder. Events for other kinds of entity are
// ignored.
void CorvaneBase::ExpireClearCacheForFileChange(const FileChangeEvent& event)
{
    // A listing this client changed and has not written back yet is written back before it
    // goes; when that fails it stays for the write-back thread, which drops it after writing.
    auto dropListing = [&](const char* directory) {
        try {
            m_DirectoryCache.WriteBackAndDeleteCachedDirectory(directory);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to write back %s before dropping its listing",
                                   directory);
        }
    };
    if (event.entity == fseFolder) {
        // The listing is fetched first because it supplies the paths of the files to expire. It is
        // released through DeleteDirectoryList when this block ends, also if something throws.
        std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(GetDirectoryListing(event.path, nullptr),
                                                                         &DeleteDirectoryList);
        if (listing != nullptr) {
            for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
                // Only files directly in the folder are expired; subfolders are passed over and
                // not descended into.
                if (!entry->isDirectory) {
                    m_FileCache.ExpireFileCache(entry->GetPath());
                }
            }
        }
        dropListing(event.path);
    } else if (event.entity == fseFile) {
        m_FileCache.ExpireFileCache(event.path);
        // A file's entry is part of its parent's listing, so that listing is outdated too.
        dropListing(GetBucketParentDirectory(event.path, false));
    }
}

// The observer is registered with the directory cache's own notifier, not with the one
// NotifyObservers uses, so it must be removed through RemoveDirectoriesFlushedObserver.
void CorvaneBase::AddDirectoriesFlushedObserver(IObserver<VelmorStringArray, int>* observer, int cookie)
{
    m_DirectoryCache.GetDirectoriesFlushedNotifier().AddObserver(observer, cookie);
}

void CorvaneBase::RemoveDirectoriesFlushedObserver(IObserver<VelmorStringArray, int>* observer)
{
    m_DirectoryCache.GetDirectoriesFlushedNotifier().RemoveObserver(observer);
}

// ---------------------------------------------------------------------------------------------
// Accessors and relay-server choices

CStr CorvaneBase::GetEncryptionKey()
{
    return m_KeyManager.GetEncryptionKey();
}

// The path plays no part in the decision. It takes a configuration with delta updates on, a file
// of at least 1 MiB (1048576 bytes passes, 1048575 does not) and a login ticket in the parent
// configuration.
bool CorvaneBase::ShouldUpdate(const char*, int64_t size)
{
    if (m_RunningConfig == nullptr || size < 1048576 || !m_RunningConfig->deltaUpdates.value) {
        return false;
    }
    return m_RunningConfig->parent != nullptr && m_RunningConfig->parent->loginTicket.value.NotEmpty();
}

// Same pattern as ShouldUpdate with its own switch and a limit of 5 MiB: a 3 MiB file can qualify
// for an update but not for resuming.
bool CorvaneBase::ShouldResume(const char*, int64_t size)
{
    if (m_RunningConfig == nullptr || size < 5242880 || !m_RunningConfig->uploadResume.value) {
        return false;
    }
    return m_RunningConfig->parent != nullptr && m_RunningConfig->parent->loginTicket.value.NotEmpty();
}

// Serves both as progress report and as cancellation point of a copy. Without an operation there
// is nothing to report to or to cancel, so it returns at once.
void CorvaneBase::CopyProgress(int percent, ActiveOperation* operation)
{
    if (operation == nullptr) {
        return;
    }
    // A negative percentage leaves the progress unchanged but still reaches the cancellation test
    // below.
    if (percent >= 0) {
        // Converts the percentage to the operation's own scale: 25 percent with a maximum of 2000
        // gives 500. The cast comes before the multiplication so that large maxima are computed in
        // 64 bits.
        operation->SetProgress(static_cast<int64_t>(percent) * operation->GetMaxProgress() / 100, -1);
    }
    if (operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The operation was cancelled");
    }
}

// ---------------------------------------------------------------------------------------------
// Logging

void CorvaneBase::RunConnectionFailureCheck()
{
    // A check that has been set replaces the built-in online check completely. Neither one's
    // outcome is passed back.
    if (m_ConnectionFailureCheck) {
        m_ConnectionFailureCheck();
        return;
    }
    VelmorOnlineCheck::Instance().IsOnlineNow(nullptr);
}

// Pass a null failure for an operation that succeeded; it is then logged as "OK" with empty
// details.
void CorvaneBase::LogNetworkOperation(int runId, OperationType type, const char* path, int64_t size, int64_t amount,
                                      int64_t startTime, const CVException* failure)
{
    // Comes before the logger test, so a lost connection is looked into even when nothing is
    // logged.
    if (failure != nullptr && failure->IsConnectionException()) {
        RunConnectionFailureCheck();
    }
    if (m_Logger == nullptr || !VelmorLogger::WantToLog(type)) {
        return;
    }
    int64_t duration = SecSince(startTime);
    const char* bucket = m_RunningConfig != nullptr ? m_RunningConfig->bucketName.value.GetString() : "";
    if (failure == nullptr) {
        m_Logger->LogOperation(runId, type, bucket, path, size, amount, startTime, static_cast<int32_t>(duration), "OK",
                               "");
    } else {
        m_Logger->LogOperation(runId, type, bucket, path, size, amount, startTime, static_cast<int32_t>(duration),
                               failure->codeString, failure->errorDetails);
    }
}

// ---------------------------------------------------------------------------------------------
// Vault operations: only the 2.0 layout has them.

BackupVaultInfoList* CorvaneBase::GetBackupVaultList()
{
    // Throws instead of returning null, so a caller cannot take a missing feature for an empty
    // result. The text passed is the method's name as shown in the message; keep it in step when
    // renaming.
    ThrowNoVault("GetBackupVaultList");
}

BackupDatabaseInfoList* CorvaneBase::GetBackupDatabases(const char*)
{
    ThrowNoVault("GetBackupDatabases");
}

BackupGCJournalInfoList* CorvaneBase::GetBackupGCJournals(const char*)
{
    ThrowNoVault("GetBackupGCJournals");
}

int CorvaneBase::ReadBackupDatabase(const char*, int, int, HTTPDataReceivedCallback, void*, int)
{
    // The callback is never invoked, so the receiver sees no data, only the exception.
    ThrowNoVault("ReadBackupDatabase");
}

int64_t CorvaneBase::WriteBackupDatabase(const char*, int, int, int, int64_t, HTTPDataSourceCallback, void*, int)
{
    ThrowNoVault("WriteBackupDatabase");
}

void CorvaneBase::ReadChunkFile(const char*, int64_t, HTTPDataReceivedCallback, void*, int)
{
    ThrowNoVault("ReadChunkFile");
}

void CorvaneBase::WriteChunkFile(const char*, int64_t, int64_t, HTTPDataSourceCallback, void*, int)
{
    ThrowNoVault("WriteChunkFile");
}

void CorvaneBase::DeleteChunkFile(const char*, int64_t, int)
{
    ThrowNoVault("DeleteChunkFile");
}

void CorvaneBase::WriteBackupInfo(const char*, const char*, const char*, const char*, int64_t, const char*, const char*,
                                  const char*)
{
    ThrowNoVault("WriteBackupInfo");
}

void CorvaneBase::DeleteEntireBackup(const char*, int)
{
    ThrowNoVault("DeleteEntireBackup");
}

void CorvaneBase::DeleteBackupDatabase(const char*, int, int)
{
    ThrowNoVault("DeleteBackupDatabase");
}

ChunkFileInfoList* CorvaneBase::GetChunkFileList(const char*, uint64_t)
{
    ThrowNoVault("GetChunkFileList");
}

std::set<int64_t> CorvaneBase::CheckStorageForChunks(const char*, const std::set<int64_t>&)
{
    // An empty set would look like a real answer about the chunks; the exception cannot be
    // mistaken for one.
    ThrowNoVault("CheckStorageForChunks");
}

CStr CorvaneBase::GCStart(const char*, int, const std::atomic<bool>*)
{
    ThrowNoVault("GCStart");
}

void CorvaneBase::GCCreateChunk(const char*, int64_t, int)
{
    ThrowNoVault("GCCreateChunk");
}

bool CorvaneBase::GCDownloadAndRepackChunk(const char*, const char*, int64_t, CStr&, int)
{
    // The string passed by reference is left as the caller had it.
    ThrowNoVault("GCDownloadAndRepackChunk");
}

bool CorvaneBase::GCUploadChunk(const char*, const char*, int64_t, int)
{
    ThrowNoVault("GCUploadChunk");
}

void CorvaneBase::GCComplete(const char*, int)
{
    ThrowNoVault("GCComplete");
}

bool CorvaneBase::CanRunValidation()
{
    // Even this yes-or-no question throws xNotImplemented rather than answering false, so callers
    // must be ready to catch it.
    ThrowNoVault("CanRunValidation");
}
