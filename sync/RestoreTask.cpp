// The file-by-file restore (RestoreTask.h).
//
// A run: duplicates of the list go; a size pass fetches one remote listing per remote folder to
// learn each entry's size, time and attributes; the restore pass then downloads or copies the
// entries in order, each failing on its own after its attempts; the list goes; a user's
// restore writes its summary. Cancellation is looked at before every entry and inside every
// received block.
//
// One download (RestoreLocalFile), and what each step leaves behind when it fails:
//   1. the target's folder is opened, missing folders made (with the owner the files get), without
//      following a link the restore may not follow (RestoreTask.h); every later step works
//      relative to that open folder;
//   2. "<folder>/.<name>.$$$restoring$$$" is created afresh: O_CREAT|O_EXCL|O_NOFOLLOW, so a
//      stale file or a link planted there is unlinked, never opened or followed;
//   3. the content is streamed into it, flushed to the device, given its final owner and
//      mode (GiveDownloadItsOwner) and closed; for a user's restore of a link the network
//      drive stored, the file (the link's target text) then becomes that link
//      (MakeDownloadALink);
//   4. a sync conflict moves the local file aside (a failed move skips the download);
//   5. rename() puts it in place: the old target, whatever it is (a link included), is
//      replaced in one step, so until then it is untouched.
// A failure or cancel in 2-5 unlinks the temporary file; the target keeps its old content.
#include "RestoreTask.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ActiveOperation.h"
#include "AsyncThread.h"
#include "BoundedWorkers.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneBase.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "FileSnapshotManager.h"
#include "RestoreFileList.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"
#include "VelmorLogger.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"
#include "VelmorUnicode.h"

const char RestoreTask::kTempPrefix[] = ".";
const char RestoreTask::kTempSuffix[] = ".$$$restoring$$$";

namespace {

const int kAbortNone = 0;
const int kAbortCancelled = 1;
const int kDefaultRetryCount = 6;
const unsigned int kRetryPauseMs = 1000;
const unsigned int kOfflinePauseMs = 1000;
const unsigned int kShutdownPollMs = 10;
// A sync run's downloads under way at once: enough to hide each request's round trip, few
// enough not to crowd the storage or the machine (the uploads use as many).
const size_t kParallelDownloads = 8;
// The longest link target restored: the system's own limit of a path.
const off_t kMaxLinkTarget = 4096;

std::function<bool()>& OnlineQuery()
{
    static std::function<bool()> query;
    return query;
}

bool IsServiceOnline()
{
    const std::function<bool()>& query = OnlineQuery();
    return query ? query() : VelmorOnlineCheck::Instance().IsOnline(true, nullptr);
}

// A name that stays inside its folder: not empty, ".", "..", and no "/".
bool IsPlainName(const char* name)
{
    return name != nullptr && name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == nullptr;
}

// Every component of `relative` (separated by "/", leading and trailing ones allowed) is a
// plain name.
bool IsPlainRelativePath(const char* relative)
{
    const char* cursor = relative;
    while (*cursor != '\0') {
        while (*cursor == '/') {
            ++cursor;
        }
        if (*cursor == '\0') {
            break;
        }
        const char* end = strchr(cursor, '/');
        size_t length = end != nullptr ? static_cast<size_t>(end - cursor) : strlen(cursor);
        if ((length == 1 && cursor[0] == '.') || (length == 2 && cursor[0] == '.' && cursor[1] == '.')) {
            return false;
        }
        cursor += length;
    }
    return true;
}

// The folder text without its final separator (the disk's paths end with none; the root is "").
CStr WithoutTrailingSeparator(const char* folder)
{
    CStr text(folder != nullptr ? folder : "");
    size_t length = strlen(text.GetString());
    if (length > 0 && text.GetString()[length - 1] == '/') {
        text = CStr(std::string(text.GetString(), length - 1).c_str());
    }
    return text;
}

bool ParseOwnerId(const CStr& text, long& id)
{
    const char* start = text.GetString();
    char* end = nullptr;
    errno = 0;
    long value = strtol(start, &end, 10);
    if (end == start || *end != '\0' || errno != 0 || value < -1 || value > 0xFFFFFFFEL) {
        return false;
    }
    id = value;
    return true;
}

}  // namespace

// What a download keeps while blocks arrive.
struct RestoreTask::DownloadContext {
    RestoreTask* task;
    FILE* file;
    bool counting;
    bool syncEntry;
    int64_t attemptBytes;
    FileSnapshotManager* writer;
};

// ---------------------------------------------------------------------------------------------
// Life and activity

RestoreTask::RestoreTask(CorvaneBase* disk)
    : m_Disk(disk), m_List(nullptr), m_SyncRun(nullptr), m_LogJob(0), m_Activity(None), m_ActivityOperationID(-1),
      m_AbortReason(kAbortNone), m_TotalBytes(0), m_BytesDone(0), m_FilesRestored(0), m_StartTime(0)
{
}

RestoreTask::~RestoreTask()
{
    delete m_List;
}

void RestoreTask::SetOnlineQueryForTesting(std::function<bool()> query)
{
    OnlineQuery() = std::move(query);
}

bool RestoreTask::SetActivity(OperationType activity)
{
    if (activity != None && m_Activity.load() != None) {
        return false;
    }
    // The activity last: once a threaded run is seen idle, the manager's task list may delete
    // the task.
    m_ActivityOperationID = static_cast<int>(ActiveOperation::AllocateOperationID());
    m_Activity = activity;
    return true;
}

void RestoreTask::CancelCurrentOperation()
{
    m_AbortReason = kAbortCancelled;
}

bool RestoreTask::IsActive()
{
    return m_Activity.load() != None;
}

void RestoreTask::GetActiveOperation(OperationReport* report)
{
    if (!IsActive() || report == nullptr) {
        return;
    }
    report->AddEntry(Restore, static_cast<uint32_t>(m_ActivityOperationID.load()), "", m_TotalBytes.load(),
                     static_cast<uint32_t>(Now() - m_StartTime.load()), m_BytesDone.load());
}

int RestoreTask::GetActivityOperationID()
{
    return m_ActivityOperationID.load();
}

void RestoreTask::Shutdown()
{
    CancelCurrentOperation();
    while (IsActive()) {
        ThreadSleepMs(kShutdownPollMs);
    }
}

bool RestoreTask::CheckAbortOperation(bool waitWhileOffline)
{
    if (waitWhileOffline) {
        while (m_AbortReason.load() == kAbortNone && !IsServiceOnline()) {
            ThreadSleepMs(kOfflinePauseMs);
        }
    }
    return m_AbortReason.load() != kAbortNone || (m_SyncRun != nullptr && m_SyncRun->IsSyncCancelled());
}

CStr RestoreTask::TempNameFor(const char* name)
{
    const std::string usual = std::string(kTempPrefix) + name + kTempSuffix;
    if (usual.size() <= kMaxNameLength) {
        return CStr(usual.c_str());
    }
    // No room for the usual name beside a name this long: the digest of the name stands in for
    // it, so the name is still the same for every attempt at this file (a stale one is found
    // and replaced) and still ends as a temporary file, which no sync takes for a user's file.
    MD5Helper digest;
    digest.UpdateHash(name, static_cast<unsigned>(strlen(name)));
    return CStr((std::string(kTempPrefix) + digest.FinalizeHashHex().GetString() + kTempSuffix).c_str());
}

CStr RestoreTask::TempPathFor(const char* target)
{
    std::string path(target);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return TempNameFor(target);
    }
    return CStr((path.substr(0, slash + 1) + TempNameFor(path.substr(slash + 1).c_str()).GetString()).c_str());
}

// ---------------------------------------------------------------------------------------------
// Starting

bool RestoreTask::StartThreadedRestore(RestoreFileList* list)
{
    if (m_Disk == nullptr || !m_Disk->Configured() || !SetActivity(Restore)) {
        return false;
    }
    delete m_List;
    m_List = list;
    m_SyncRun = nullptr;
    // Before the thread starts, so that a report asked for at once has a start time.
    m_StartTime = Now();
    unsigned long handle = 0;
    if (StartThreadHelper("RestoreTask", &handle, nullptr, &RestoreTask::StartRestoreThread, this) != 0) {
        VELMOR_DEBUG_PRINT(1, "Restore: the restore thread could not be started");
        m_List = nullptr;  // the caller keeps it on false
        SetActivity(None);
        return false;
    }
    pthread_detach(handle);
    return true;
}

void* RestoreTask::StartRestoreThread(void* task)
{
    // The last thing the run does is to set the activity to None: from then on the manager's
    // task list may delete the task, so nothing of it is touched afterwards.
    static_cast<RestoreTask*>(task)->RunRestore();
    return nullptr;
}

void RestoreTask::RunRestore(RestoreFileList* list, ISyncDownloadRun* run)
{
    delete m_List;
    m_List = list;
    m_SyncRun = run;
    RunRestore();
}

// ---------------------------------------------------------------------------------------------
// The run

void RestoreTask::RunRestore()
{
    m_AbortReason = kAbortNone;
    if (m_List != nullptr) {
        VelmorLogger* logger = m_Disk != nullptr ? m_Disk->GetLogger() : nullptr;
        const bool writesSummary = logger != nullptr && m_SyncRun == nullptr;
        m_LogJob = writesSummary ? logger->StartBackupJob() : 0;
        m_StartTime = Now();
        m_TotalBytes = 0;
        m_BytesDone = 0;
        m_FilesRestored = 0;
        m_FilesFailed = 0;
        try {
            m_List->RemoveDupes();
            SizePass();
            RestorePass();
        } catch (CVException& e) {
            // Each entry catches its own failures; this is what escaped them (a list owner text
            // that is malformed, for one), and it ends the run as a failed one.
            VELMOR_DEBUG_EXCEPTION(1, ExceptionError, e, "Restore: the restore stopped");
        }
        delete m_List;
        m_List = nullptr;
        if (writesSummary) {
            LogOverallLine();
            BucketConfig* config = m_Disk->GetRunningConfiguration();
            logger->FinishBackupJob(m_LogJob, m_StartTime.load(), static_cast<int32_t>(Now() - m_StartTime.load()),
                                    config != nullptr ? config->bucketName.value.GetString() : "",
                                    m_FilesRestored.load(), m_BytesDone.load(), 0, 0, m_FilesFailed.load(),
                                    m_AbortReason.load() == kAbortCancelled ? "RESTORE CANCELED"
                                    : m_FilesFailed.load() > 0             ? "RESTORE COMPLETE WITH ERRORS"
                                                                           : "RESTORE COMPLETE",
                                    "");
            m_LogJob = 0;
        }
    }
    SetActivity(None);
}

void RestoreTask::LogRunLine(OperationType type, const char* path, int64_t size, int64_t transferred,
                             int64_t startTime, const CVException* failure) const
{
    VelmorLogger* logger = m_Disk != nullptr ? m_Disk->GetLogger() : nullptr;
    if (m_LogJob <= 0 || logger == nullptr || !VelmorLogger::WantToLog(type)) {
        return;
    }
    BucketConfig* config = m_Disk->GetRunningConfiguration();
    const char* bucket = config != nullptr ? config->bucketName.value.GetString() : "";
    const int32_t duration = static_cast<int32_t>(Now() - startTime);
    if (failure == nullptr) {
        logger->LogOperation(m_LogJob, type, bucket, path, size, transferred, startTime, duration, "OK", "");
    } else {
        ++m_FilesFailed;
        logger->LogOperation(m_LogJob, type, bucket, path, size, transferred, startTime, duration,
                             failure->codeString.GetString(), failure->errorDetails.GetString());
    }
}

void RestoreTask::LogOverallLine() const
{
    VelmorLogger* logger = m_Disk != nullptr ? m_Disk->GetLogger() : nullptr;
    if (m_LogJob <= 0 || logger == nullptr || !VelmorLogger::WantToLog(Restore)) {
        return;
    }
    // The run's outcome as the summary tells it: a run that lost files or was stopped is not OK.
    const char* result = "OK";
    CStr details;
    const int failed = m_FilesFailed.load();
    const int restored = m_FilesRestored.load();
    if (m_AbortReason.load() == kAbortCancelled) {
        result = "Canceled";
        details.Format("The restore was canceled after %d file%s.", restored, restored == 1 ? "" : "s");
    } else if (failed > 0) {
        result = "Failed";
        details.Format("%d of %d files could not be restored.", failed, failed + restored);
    }
    BucketConfig* config = m_Disk->GetRunningConfiguration();
    const int64_t start = m_StartTime.load();
    logger->LogOperation(m_LogJob, Restore, config != nullptr ? config->bucketName.value.GetString() : "",
                         "Overall restore", 0, 0, start, static_cast<int32_t>(Now() - start), result,
                         details.GetString());
}

int RestoreTask::RetryCount() const
{
    BucketConfig* config = m_Disk != nullptr ? m_Disk->GetRunningConfiguration() : nullptr;
    return config != nullptr ? std::max(0, static_cast<int>(config->retryCount.value)) : kDefaultRetryCount;
}

void RestoreTask::SizePass()
{
    const int retryCount = RetryCount();
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(nullptr, &DeleteDirectoryList);
    CStr listedFolder;
    for (_RestoreFileInfo* entry = m_List->GetFiles().GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        entry->fileAttributes = -1;
        entry->storedMode = -1;
        entry->storedUid = -1;
        entry->storedGid = -1;
        entry->storedType = -1;
        if (CheckAbortOperation(true)) {
            return;
        }
        if (listing == nullptr || VelmorUnicode::CanonicalCompareS(entry->remotePath, listedFolder.GetString()) != 0) {
            listing.reset();
            listedFolder = entry->remotePath;
            CStr folder = WithoutTrailingSeparator(entry->remotePath);
            for (int attempt = 0; attempt <= retryCount; ++attempt) {
                try {
                    listing.reset(m_Disk->GetDirectoryListing(folder.GetString(), nullptr));
                    break;
                } catch (CVException& e) {
                    if (attempt == retryCount) {
                        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e,
                                               "Restore: Failed to get file information for %s/%s", folder.GetString(),
                                               entry->remoteFileName);
                    }
                }
            }
        }
        if (listing == nullptr) {
            continue;
        }
        const DirectoryEntry* found = listing->FindFilenameInList(entry->remoteFileName);
        if (found == nullptr) {
            continue;
        }
        m_TotalBytes += found->size;
        entry->lastModified = found->GetLocalModifiedTime(found->modifiedTime);
        entry->fileSize = found->size;
        entry->fileAttributes =
            found->GetAttribute("wattr") != nullptr ? static_cast<int64_t>(found->GetWin32FileAttributes(0)) : -1;
        auto stored = [&](const char* key) {
            return found->GetAttribute(key) != nullptr ? static_cast<int64_t>(found->GetUIntAttribute(key, 0)) : -1;
        };
        entry->storedMode = stored("mode");
        entry->storedUid = stored("uid");
        entry->storedGid = stored("gid");
        entry->storedType = stored("type");
    }
}

void RestoreTask::RestorePass()
{
    if (m_SyncRun != nullptr) {
        SyncDownloadPass();
        return;
    }
    CStr lastPreparedFolder;
    bool folderPrepared = false;
    for (_RestoreFileInfo* entry = m_List->GetFiles().GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (CheckAbortOperation(true)) {
            return;
        }
        const int activity = CVException::AllocateExceptionActivityID();
        CStr remote((std::string(entry->remotePath) + entry->remoteFileName).c_str());
        CStr target((std::string(entry->localPath) + entry->localFileName).c_str());
        if (entry->isDirectory) {
            // The lists built by the monitor and by sync carry files; a folder comes with its
            // files, which make it.
            VELMOR_DEBUG_PRINT(4, "Restore: folder entry \"%s\" left to its files", target.GetString());
            continue;
        }
        if (entry->isLocalRestore) {
            RestoreLocalEntry(entry, target, remote, activity);
        } else {
            RestoreRemoteEntry(entry, target, remote, lastPreparedFolder, folderPrepared, activity);
        }
    }
}

// A sync run's downloads, in three steps:
//   1. the list is split: a plain download goes to the parallel group; a conflict download
//      (it moves a local file aside under a name it picks only then), one with a resource fork,
//      and one whose target is, letter case and Unicode form aside, the target of an earlier
//      entry go to the tail, which keeps list order and runs after the whole parallel group;
//   2. the parallel group's target folders are made in list order on this thread, a parent
//      before its children; then its downloads run on up to kParallelDownloads threads (this
//      one among them). No two of them share a target or a temporary name, so each one's
//      steps (RestoreLocalFile) are as alone as they are when run one at a time; the run's
//      call-backs and the state database take their own locks;
//   3. the tail, one at a time, as a user's restore runs.
// An exception that leaves an entry (one of the state database's, say) lets the downloads under
// way end, starts no new one, and is thrown on from here, as one at a time it would be.
void RestoreTask::SyncDownloadPass()
{
    std::vector<_RestoreFileInfo*> parallel;
    std::vector<_RestoreFileInfo*> tail;
    std::set<std::string> targets;
    for (_RestoreFileInfo* entry = m_List->GetFiles().GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (entry->isDirectory) {
            continue;
        }
        std::string key = VelmorUnicode::NormalizePath(
                              (std::string(entry->localPath) + entry->localFileName).c_str(), NormalFormNFC)
                              .GetString();
        std::transform(key.begin(), key.end(), key.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        const bool seen = !targets.insert(key).second;
        if (seen || !entry->isLocalRestore || !IsSyncEntry(entry) || entry->rename || entry->hasResourceFork) {
            tail.push_back(entry);
        } else {
            parallel.push_back(entry);
        }
    }

    const char* lastFolder = nullptr;
    for (_RestoreFileInfo* entry : parallel) {
        if (CheckAbortOperation(true)) {
            return;
        }
        if (!LocalTargetIsSafe(entry) || (lastFolder != nullptr && strcmp(lastFolder, entry->localPath) == 0)) {
            continue;
        }
        lastFolder = entry->localPath;
        // Made here only so that parents come before children; a folder that cannot be made is
        // reported by its downloads.
        OwnedFd folder(OpenTargetFolder(entry, entry->localPath[0] == '\0' ? CStr(".") : CStr(entry->localPath)));
    }

    const bool ranToTheEnd =
        RunBoundedWorkers(parallel.size(), kParallelDownloads, "download", [&](size_t index) {
            if (CheckAbortOperation(true)) {
                return false;
            }
            _RestoreFileInfo* entry = parallel[index];
            const CStr remote((std::string(entry->remotePath) + entry->remoteFileName).c_str());
            const CStr target((std::string(entry->localPath) + entry->localFileName).c_str());
            RestoreLocalEntry(entry, target, remote, CVException::AllocateExceptionActivityID());
            return true;
        });
    if (!ranToTheEnd) {
        return;
    }

    CStr lastPreparedFolder;
    bool folderPrepared = false;
    for (_RestoreFileInfo* entry : tail) {
        if (CheckAbortOperation(true)) {
            return;
        }
        const int activity = CVException::AllocateExceptionActivityID();
        const CStr remote((std::string(entry->remotePath) + entry->remoteFileName).c_str());
        const CStr target((std::string(entry->localPath) + entry->localFileName).c_str());
        if (entry->isLocalRestore) {
            RestoreLocalEntry(entry, target, remote, activity);
        } else {
            RestoreRemoteEntry(entry, target, remote, lastPreparedFolder, folderPrepared, activity);
        }
    }
}

bool RestoreTask::IsSyncEntry(const _RestoreFileInfo* entry) const
{
    return m_SyncRun != nullptr && entry->syncJob != nullptr;
}

bool RestoreTask::LocalTargetIsSafe(const _RestoreFileInfo* entry) const
{
    if (!IsPlainName(entry->localFileName) || !IsPlainName(entry->remoteFileName)) {
        return false;
    }
    if (!IsSyncEntry(entry)) {
        return true;
    }
    // A sync download stays below the sync folder: its local folder begins with the folder and
    // goes down from there by plain names only.
    CStr root = WithoutTrailingSeparator(m_SyncRun->GetSyncLocalRoot().GetString());
    const char* folder = entry->localPath;
    size_t rootLength = strlen(root.GetString());
    if (rootLength == 0 || strncmp(folder, root.GetString(), rootLength) != 0 ||
        (folder[rootLength] != '/' && folder[rootLength] != '\0')) {
        return false;
    }
    return IsPlainRelativePath(folder + rootLength);
}

void RestoreTask::RestoreLocalEntry(_RestoreFileInfo* entry, const CStr& target, const CStr& remote, int activity)
{
    const bool syncEntry = IsSyncEntry(entry);
    if (!LocalTargetIsSafe(entry)) {
        CVException refused(xInvalidPath, __FILE__, __LINE__, "", "xInvalidPath", nullptr,
                            "The name of the file to restore would place it outside its folder.");
        refused.exceptionActivityID = activity;
        VELMOR_DEBUG_EXCEPTION(1, ExceptionError, refused,
                               syncEntry ? "Sync: Skipped \"%s\": its name is not a plain file name"
                                         : "Restore: Skipped \"%s\": its name is not a plain file name",
                               remote.GetString());
        if (syncEntry) {
            m_SyncRun->UpdateForSkippedFile(target.GetString());
        }
        return;
    }
    struct stat existing;
    if (m_List->HasRestoreOption(BackupFileOptionOnlyMissingFiles) && lstat(target.GetString(), &existing) == 0) {
        m_TotalBytes -= entry->fileSize;
        return;
    }
    if (!RestoreLocalFile(target, remote, entry, true, activity)) {
        if (syncEntry) {
            m_SyncRun->UpdateForSkippedFile(target.GetString());
        }
        return;
    }
    try {
        if (entry->hasResourceFork) {
            CStr forkTarget((std::string(entry->localPath) + "._" + entry->localFileName).c_str());
            CStr forkRemote((std::string(entry->remotePath) + "._" + entry->remoteFileName).c_str());
            if (!RestoreLocalFile(forkTarget, forkRemote, entry, false, activity)) {
                return;
            }
        }
        // A valid time was put on the file before it took its name (RestoreLocalFile).
        int64_t time = entry->lastModified;
        if (time <= 0) {
            VELMOR_DEBUG_PRINT(3, "Sync/Restore: Invalid file timestamp to restore: %ld", static_cast<long>(time));
            time = 1;
            std::unique_ptr<DirectoryEntry> remoteEntry(m_Disk->GetDirectoryEntry(remote.GetString()));
            if (remoteEntry != nullptr) {
                time = remoteEntry->GetLocalModifiedTime(remoteEntry->modifiedTime);
                if (time < 1) {
                    time = 1;
                }
                if (!SetLocalTime(entry, target, time)) {
                    VELMOR_DEBUG_PRINT(3, "Sync/Restore: Could not restore local file timestamp");
                }
            } else {
                // The time the file took, read in its folder reached as its download reached
                // it: never the time of an entry a swapped folder of the path leads to.
                const std::string text(target.GetString());
                const size_t slash = text.rfind('/');
                OwnedFd folder(OpenTargetFolder(
                    entry, slash == std::string::npos ? CStr(".") : CStr(text.substr(0, slash + 1).c_str())));
                struct stat written;
                if (folder.Get() >= 0 &&
                    fstatat(folder.Get(), slash == std::string::npos ? text.c_str() : text.c_str() + slash + 1,
                            &written, AT_SYMLINK_NOFOLLOW) == 0 &&
                    written.st_mtime > 0) {
                    time = written.st_mtime;
                }
            }
        }
        if (syncEntry) {
            m_SyncRun->SaveToSyncDatabase(target.GetString(), remote.GetString(), time, entry->fileSize);
        }
    } catch (CVException& e) {
        e.exceptionActivityID = activity;
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
    }
}

void RestoreTask::RestoreRemoteEntry(_RestoreFileInfo* entry, const CStr& target, const CStr& remote,
                                     CStr& lastPreparedFolder, bool& folderPrepared, int activity)
{
    const int retryCount = RetryCount();
    if (!folderPrepared || VelmorUnicode::CanonicalCompareS(entry->localPath, lastPreparedFolder.GetString()) != 0) {
        folderPrepared = false;
        CStr folder = WithoutTrailingSeparator(entry->localPath);
        for (int attempt = 0; attempt <= retryCount; ++attempt) {
            try {
                if (folder.GetString()[0] != '\0' && !m_Disk->PathExists(folder.GetString())) {
                    m_Disk->CreateDirectoryRecursive(folder.GetString(), m_LogJob);
                }
                folderPrepared = true;
                lastPreparedFolder = entry->localPath;
                break;
            } catch (CVException& e) {
                if (attempt == retryCount) {
                    e.exceptionActivityID = activity;
                    VELMOR_DEBUG_EXCEPTION(1, ExceptionError, e, "Restore: Failed to get directory listing for: %s",
                                           entry->localPath);
                }
            }
        }
    }
    if (m_List->HasRestoreOption(BackupFileOptionOnlyMissingFiles)) {
        try {
            std::unique_ptr<DirectoryEntry> existing(m_Disk->GetDirectoryEntry(target.GetString()));
            if (existing != nullptr) {
                m_TotalBytes -= entry->fileSize;
                return;
            }
        } catch (CVException& e) {
            // Not known to exist: the copy below decides, and reports its own failure.
            VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Restore: could not look for %s", target.GetString());
        }
    }
    if (!RestoreRemoteFile(target, remote, entry->fileSize, true, activity)) {
        return;
    }
    if (entry->hasResourceFork) {
        CStr forkTarget((std::string(entry->localPath) + "._" + entry->localFileName).c_str());
        CStr forkSource((std::string(entry->remotePath) + "._" + entry->remoteFileName).c_str());
        RestoreRemoteFile(forkTarget, forkSource, 0, false, activity);
    }
}

// ---------------------------------------------------------------------------------------------
// Owner and time of a restored entry

bool RestoreTask::GetListOwner(long& uid, long& gid) const
{
    // A list without an owner (a restore that asked for none) leaves the owner as the process
    // makes it.
    uid = -1;
    gid = -1;
    if (m_List->defaultOwner.GetString()[0] == '\0') {
        return false;
    }
    CStr parts[3];
    int count = m_List->defaultOwner.Split(":", parts, 3, true);
    CV_ASSERT(count == 2 && ParseOwnerId(parts[0], uid) && ParseOwnerId(parts[1], gid));
    return true;
}

// Who a downloaded file belongs to and what its permission bits are, chosen as if the user had
// made the file where it lands, and never wider than what the user kept:
//  - a sync download: the list's owner (the sync folder's), else the owner of the folder it
//    lands in. The permission bits of the local file it replaces, narrowed to the stored ones
//    when the storage has them; for a new file the stored bits the user's umask leaves, else
//    the modes the user's umask leaves (0644 under the usual 022);
//  - a user's restore that puts owner and security attributes back: the stored owner and
//    group, each else the list's, else the folder's; the stored permission bits, else the
//    user's modes narrowed to those of the file it replaces. Set-id bits stand only beside the
//    stored owner and group they were set for, and only when that owner is the folder's
//    (RestoredFileMode);
//  - a user's restore without them: a file it replaces keeps its owner, group and permission
//    bits when it is the restore's user's (the list's owner, else the folder's) or the
//    service's own; a new one gets the owner of the folder it lands in and the user's modes. A
//    file of another user is replaced by one of the list's owner (else the folder's) with the
//    stored permission bits, else the user's modes.
// Set-id bits of a replaced file are never carried to new content. Given through the temporary
// file's descriptor before it takes the final name, so the file is never seen with the
// service's private mode or owner, or with more than its user allowed, and a name swapped in
// the user's folder meanwhile is never changed instead.
void RestoreTask::GiveDownloadItsOwner(int fd, const _RestoreFileInfo* entry, int folder, const char* name,
                                       const CStr& target) const
{
    struct stat destination;
    if (fstat(folder, &destination) != 0) {
        destination.st_uid = static_cast<uid_t>(-1);
        destination.st_gid = static_cast<gid_t>(-1);
    }
    // The regular file the download is about to replace (a link or anything else there is no
    // file of the user's to take after).
    struct stat replaced;
    const bool replacing = fstatat(folder, name, &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(replaced.st_mode);
    long listUid = -1;
    long listGid = -1;
    GetListOwner(listUid, listGid);
    const bool syncEntry = IsSyncEntry(entry);
    const bool restoreSecurity = !syncEntry && (m_List->restoreOptions & BackupFileOptionNoSecurity) == 0;
    long uid = destination.st_uid;
    long gid = destination.st_gid;
    mode_t mode = UserFileMode();
    if (syncEntry || restoreSecurity) {
        uid = listUid >= 0 ? listUid : uid;
        gid = listGid >= 0 ? listGid : gid;
    }
    if (syncEntry) {
        const mode_t stored = static_cast<mode_t>(entry->storedMode) & 0777;
        if (replacing) {
            mode = replaced.st_mode & 0777;
            if (entry->storedMode >= 0) {
                mode &= stored;
            }
        } else if (entry->storedMode >= 0) {
            mode = stored & UserFolderMode();
        }
    } else if (restoreSecurity) {
        uid = entry->storedUid >= 0 ? static_cast<long>(entry->storedUid) : uid;
        gid = entry->storedGid >= 0 ? static_cast<long>(entry->storedGid) : gid;
        if (entry->storedMode >= 0) {
            mode = static_cast<mode_t>(entry->storedMode) & 07777;
            if (entry->storedUid < 0 || entry->storedGid < 0) {
                mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
            }
        } else if (replacing) {
            // Nothing stored to put back: the file it replaces is not opened wider than it was
            // (a private file stays private), nor wider than the user's modes.
            mode &= replaced.st_mode & 0777;
        }
    } else if (replacing && (static_cast<long>(replaced.st_uid) == (listUid >= 0 ? listUid : uid) ||
                             replaced.st_uid == geteuid())) {
        uid = replaced.st_uid;
        gid = replaced.st_gid;
        mode = replaced.st_mode & 0777;
    } else if (replacing) {
        // In place of another user's file (a name planted in a folder others can write in): the
        // restore's user's, never the planter's, with the stored bits where the storage has them.
        uid = listUid >= 0 ? listUid : uid;
        gid = listGid >= 0 ? listGid : gid;
        if (entry->storedMode >= 0) {
            mode = static_cast<mode_t>(entry->storedMode) & 0777;
        }
    }
    struct stat written;
    const bool sameOwner = fstat(fd, &written) == 0 && static_cast<long>(written.st_uid) == uid &&
                           static_cast<long>(written.st_gid) == gid;
    // The owner first: a change of owner clears set-id bits that were already there.
    if (!sameOwner && fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        VELMOR_DEBUG_PRINT(3, "Unable to change owner of %s to uid=%d gid=%d.  errno=%d", target.GetString(),
                           static_cast<int>(uid), static_cast<int>(gid), errno);
    }
    if ((mode & (S_ISUID | S_ISGID)) != 0) {
        struct stat owned;
        const uid_t owner = fstat(fd, &owned) == 0 ? owned.st_uid : static_cast<uid_t>(-1);
        mode = RestoredFileMode(mode, owner, destination.st_uid, target.GetString());
    }
    if (fchmod(fd, mode) != 0) {
        VELMOR_DEBUG_PRINT(3, "Unable to set the permissions of %s to %o.  errno=%d", target.GetString(),
                           static_cast<unsigned>(mode), errno);
    }
}

bool RestoreTask::SetLocalTime(int folder, const char* name, int64_t time)
{
    // The times land on the entry itself (a link included), named in the folder held open.
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(time);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return utimensat(folder, name, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool RestoreTask::SetLocalTime(const _RestoreFileInfo* entry, const CStr& target, int64_t time)
{
    // The target's folder reached again as its download reached it, never by the whole path:
    // its folders are the user's and may have become links since.
    const std::string text(target.GetString());
    const size_t slash = text.rfind('/');
    OwnedFd folder(
        OpenTargetFolder(entry, slash == std::string::npos ? CStr(".") : CStr(text.substr(0, slash + 1).c_str())));
    return folder.Get() >= 0 &&
           SetLocalTime(folder.Get(), slash == std::string::npos ? text.c_str() : text.c_str() + slash + 1, time);
}

int RestoreTask::OpenTargetFolder(const _RestoreFileInfo* entry, const CStr& folder)
{
    // The folders a download creates get the list's owner (each of them, not only the last);
    // a user's restore without owner and security attributes, or a list without an owner,
    // leaves each the owner of the folder it is made in.
    long uid = -1;
    long gid = -1;
    if (IsSyncEntry(entry) || (m_List->restoreOptions & BackupFileOptionNoSecurity) == 0) {
        GetListOwner(uid, gid);
    }
    const uint32_t ownerUid = uid < 0 ? kKeepOwner : static_cast<uint32_t>(uid);
    const uint32_t ownerGid = gid < 0 ? kKeepOwner : static_cast<uint32_t>(gid);
    if (IsSyncEntry(entry)) {
        // Below the sync folder nothing is a link the run may follow (LocalTargetIsSafe has
        // checked that the folder lies below it).
        const CStr root = WithoutTrailingSeparator(m_SyncRun->GetSyncLocalRoot().GetString());
        const char* below = folder.GetString() + strlen(root.GetString());
        const int held = m_SyncRun->GetSyncRootFolder();
        return held >= 0 ? OpenFolderBelowAt(held, below, true, ownerUid, ownerGid)
                         : OpenFolderBelow(root.GetString(), below, true, ownerUid, ownerGid);
    }
    // A user's restore: the folders that exist are the user's choice and may be links; the
    // ones the restore makes are made and entered without following one.
    std::string existing(folder.GetString());
    while (existing.size() > 1 && !DirectoryExistsUTF8(existing.c_str())) {
        const size_t slash = existing.rfind('/');
        if (slash == std::string::npos) {
            existing = ".";
            break;
        }
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
    if (existing.empty()) {
        existing = "/";
    }
    const size_t skip = existing == "." ? 0 : std::min(existing.size(), strlen(folder.GetString()));
    return OpenFolderBelow(existing.c_str(), folder.GetString() + skip, true, ownerUid, ownerGid);
}

// A sync download never replaces a file some program is writing: one that cannot be opened
// for writing counts as in use. It is opened by its name in the held folder without following
// a link and without waiting (a link or nothing there is not in use: the rename replaces the
// name itself; a pipe is, as is any entry that cannot be opened), so the look opens nothing
// that another user put in the folder's place.
bool RestoreTask::LocalFileInUse(int folder, const char* name)
{
    OwnedFd file(OpenEntryAt(folder, name, O_WRONLY, nullptr, nullptr));
    return file.Get() < 0 && errno != ENOENT && errno != ELOOP;
}

// ---------------------------------------------------------------------------------------------
// One download

void RestoreTask::OnRestoreData(const char* data, int length, const HTTPDataReceivedContext& received)
{
    DownloadContext* context = static_cast<DownloadContext*>(received.userData);
    RestoreTask* task = context->task;
    if (task->CheckAbortOperation(false)) {
        CV_THROW(xOperationAborted, "The restore was canceled.");
    }
    int64_t written = context->writer->WriteFile(data, length, context->file);
    if (written != length) {
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to write local restore file (%d/%d)", static_cast<int>(written),
                        length);
    }
    if (context->counting) {
        task->m_BytesDone += length;
        context->attemptBytes += length;
        if (context->syncEntry) {
            task->m_SyncRun->IncrementDownloadFileSize(length);
        }
    }
}

// A link the network drive stored comes down as the text of its target. The complete temporary
// file is read back and replaced, under the same name, by a link with that target and the owner
// the file was given; the rename then puts the link in place as it would the file. The target
// is only text: nothing is ever reached through it here.
void RestoreTask::MakeDownloadALink(int file, int folder, const char* tempName, const CStr& target)
{
    // The text comes from the descriptor of the file this restore wrote: the name in the user's
    // folder may have been swapped for anything since.
    struct stat written;
    if (fstat(file, &written) != 0 || !S_ISREG(written.st_mode)) {
        const int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to read back the link to restore: %s (%d)", strerror(error), error);
    }
    std::string text(static_cast<size_t>(std::max<off_t>(0, std::min<off_t>(written.st_size, kMaxLinkTarget))), '\0');
    const bool read = written.st_size > 0 && written.st_size <= kMaxLinkTarget &&
                      pread(file, &text[0], text.size(), 0) == static_cast<ssize_t>(text.size());
    if (!read || text.find('\0') != std::string::npos) {
        CV_THROW_FORMAT(xInvalidLinkTarget, "The link %s stored on the online disk has no usable target",
                        target.GetString());
    }
    if (unlinkat(folder, tempName, 0) != 0 || symlinkat(text.c_str(), folder, tempName) != 0) {
        const int error = errno;
        CV_THROW_FORMAT(xCreateSymbolicLinkFailed, "Failed to create symbolic link (%d): %s File=%s", error,
                        strerror(error), target.GetString());
    }
    // The owner goes to the link just made, held by a descriptor of the link itself: whatever
    // stands under the name by then, only a link with this target is changed, and nothing is
    // followed.
    OwnedFd link(openat(folder, tempName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat made;
    char found[kMaxLinkTarget + 1];
    const ssize_t length = link.Get() >= 0 && fstat(link.Get(), &made) == 0 && S_ISLNK(made.st_mode)
                               ? readlinkat(link.Get(), "", found, sizeof(found))
                               : -1;
    if (length != static_cast<ssize_t>(text.size()) || memcmp(found, text.data(), text.size()) != 0) {
        CV_THROW_FORMAT(xCreateSymbolicLinkFailed, "The restored link %s was replaced while it was made",
                        target.GetString());
    }
    if (fchownat(link.Get(), "", written.st_uid, written.st_gid, AT_EMPTY_PATH) != 0) {
        VELMOR_DEBUG_PRINT(3, "Unable to change owner of %s to uid=%d gid=%d.  errno=%d", target.GetString(),
                           static_cast<int>(written.st_uid), static_cast<int>(written.st_gid), errno);
    }
}

FILE* RestoreTask::CreateTempFile(int folder, const char* tempName, const char* shownPath)
{
    struct stat old;
    if (fstatat(folder, tempName, &old, AT_SYMLINK_NOFOLLOW) == 0) {
        VELMOR_DEBUG_PRINT(4, "Sync: Old temp file found: \"%s\"", shownPath);
        unlinkat(folder, tempName, 0);
    }
    // O_EXCL with O_NOFOLLOW: a name that reappeared (a link planted since) fails instead of
    // being followed.
    // Read as well as written: a link's target is read back from it (MakeDownloadALink).
    int fd = openat(folder, tempName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        unlinkat(folder, tempName, 0);
        errno = error;
    }
    return file;
}

bool RestoreTask::RestoreLocalFile(const CStr& target, const CStr& remote, _RestoreFileInfo* entry, bool counting,
                                   int activity)
{
    const bool syncEntry = IsSyncEntry(entry);
    const std::string targetText(target.GetString());
    const size_t slash = targetText.rfind('/');
    const CStr folderPath(slash == std::string::npos ? "" : targetText.substr(0, slash + 1).c_str());
    const CStr name(slash == std::string::npos ? target.GetString() : targetText.substr(slash + 1).c_str());
    auto reportOpenFailure = [&](int error) {
        CVException failed = CreateCVException(xFileOpenFailed, "%s (%d)", "xFileOpenFailed", __FILE__, __LINE__, "",
                                               strerror(error), error);
        failed.exceptionActivityID = activity;
        if (syncEntry) {
            VELMOR_DEBUG_EXCEPTION(1, ExceptionError, failed, "Sync: Could not create temp file while syncing \"%s\"",
                                   remote.GetString());
        } else {
            VELMOR_DEBUG_EXCEPTION(1, ExceptionError, failed, "Restore: Failed to open local file: %s",
                                   target.GetString());
        }
    };
    // The target's folder, made where missing and held open: the temporary file, the rename
    // and the clean-up all happen in it, so no link on the way is ever followed. A user's file
    // that stands where a folder is needed is kept and the entry fails.
    OwnedFd folder(OpenTargetFolder(entry, folderPath.IsEmpty() ? CStr(".") : folderPath));
    if (folder.Get() < 0) {
        reportOpenFailure(errno);
        return false;
    }

    if (syncEntry && LocalFileInUse(folder.Get(), name.GetString())) {
        VELMOR_DEBUG_PRINT(3, "Sync: Local file in use, can't overwrite \"%s\"", target.GetString());
        return false;
    }

    const int64_t fileStart = Now();
    const CStr temp = TempPathFor(target.GetString());
    const CStr tempName = TempNameFor(name.GetString());
    const int retryLimit = syncEntry ? 0 : RetryCount();
    FileSnapshotManager writer;
    for (int attempt = 0;; ++attempt) {
        FILE* file = CreateTempFile(folder.Get(), tempName.GetString(), temp.GetString());
        if (file == nullptr) {
            if (syncEntry) {
                ThreadSleepMs(kRetryPauseMs);
            }
            file = CreateTempFile(folder.Get(), tempName.GetString(), temp.GetString());
        }
        if (file == nullptr) {
            reportOpenFailure(errno);
            return false;
        }

        DownloadContext context = {this, file, counting, syncEntry, 0, &writer};
        try {
            m_Disk->ReadFile(remote.GetString(), &RestoreTask::OnRestoreData, &context, false, true, m_LogJob);
            // The content reaches the device before it takes the target's name, so a crash
            // leaves either the old file or the whole new one.
            const bool flushed = fflush(file) == 0 && fsync(fileno(file)) == 0;
            const int error = errno;
            if (flushed) {
                GiveDownloadItsOwner(fileno(file), entry, folder.Get(), name.GetString(), target);
            }
            if (!flushed) {
                CV_THROW_FORMAT(xFileWriteFailed, "Failed to write local restore file: %s (%d)", strerror(error),
                                error);
            }
            bool madeLink = false;
            if (!syncEntry && entry->storedType >= 0 && (entry->storedType & S_IFMT) == S_IFLNK) {
                MakeDownloadALink(fileno(file), folder.Get(), tempName.GetString(), target);
                madeLink = true;
            }
            // Its time, too, before it takes its name: through the file's descriptor (or, for
            // a link just made, its name in the held folder), never by its path afterwards.
            if (counting && entry->lastModified > 0) {
                const struct timespec times[2] = {{static_cast<time_t>(entry->lastModified), 0},
                                                  {static_cast<time_t>(entry->lastModified), 0}};
                const bool timed = madeLink ? SetLocalTime(folder.Get(), tempName.GetString(), entry->lastModified)
                                            : futimens(fileno(file), times) == 0;
                if (!timed) {
                    VELMOR_DEBUG_PRINT(3, "Sync/Restore: Could not restore local file timestamp");
                }
            }
            const bool closed = fclose(file) == 0;
            const int closeError = errno;
            context.file = nullptr;
            if (!closed) {
                CV_THROW_FORMAT(xFileWriteFailed, "Failed to write local restore file: %s (%d)", strerror(closeError),
                                closeError);
            }
            if (syncEntry) {
                // A local change made while the file came down is not replaced.
                struct stat found;
                const bool present = fstatat(folder.Get(), name.GetString(), &found, AT_SYMLINK_NOFOLLOW) == 0;
                if (!m_SyncRun->LocalFileAsPlanned(target.GetString(), present ? &found : nullptr)) {
                    unlinkat(folder.Get(), tempName.GetString(), 0);
                    m_BytesDone -= context.attemptBytes;
                    if (context.attemptBytes != 0) {
                        m_SyncRun->IncrementDownloadFileSize(-context.attemptBytes);
                    }
                    VELMOR_DEBUG_PRINT(3, "Sync: \"%s\" changed during the sync; the remote version was not downloaded",
                                       target.GetString());
                    return false;
                }
            }
            if (syncEntry && entry->rename && !m_SyncRun->RenameDestination(target.GetString())) {
                // The local version could not be moved aside: it is never overwritten.
                unlinkat(folder.Get(), tempName.GetString(), 0);
                m_BytesDone -= context.attemptBytes;
                if (context.attemptBytes != 0) {
                    m_SyncRun->IncrementDownloadFileSize(-context.attemptBytes);
                }
                VELMOR_DEBUG_PRINT(1, "Sync: Could not move \"%s\" aside; the remote version was not downloaded",
                                   target.GetString());
                return false;
            }
            // rename() replaces whatever is at the target in one step (a link itself, not what
            // it points at); the old content stays until then.
            if (renameat(folder.Get(), tempName.GetString(), folder.Get(), name.GetString()) != 0) {
                CV_THROW(xFileRenameFailed, "An updated version of the file was downloaded but the existing copy on "
                                            "your local drive could not be replaced.");
            }
            if (syncEntry) {
                m_SyncRun->ClearFileInProgress(target.GetString());
            }
            if (counting) {
                ++m_FilesRestored;
            }
            LogRunLine(Write, target.GetString(), entry->fileSize, context.attemptBytes, fileStart, nullptr);
            ExternClearException(activity);
            return true;
        } catch (CVException& e) {
            if (context.file != nullptr) {
                fclose(context.file);
            }
            unlinkat(folder.Get(), tempName.GetString(), 0);
            m_BytesDone -= context.attemptBytes;
            if (syncEntry && context.attemptBytes != 0) {
                m_SyncRun->IncrementDownloadFileSize(-context.attemptBytes);
            }
            e.exceptionActivityID = activity;
            const bool aborted = e.HasNestedException(xOperationAborted);
            if (attempt < retryLimit) {
                if (aborted) {
                    m_AbortReason = kAbortCancelled;
                    return false;
                }
                if (e.code == xFileNotFound) {
                    if (!syncEntry) {
                        LogRunLine(Write, target.GetString(), entry->fileSize, 0, fileStart, &e);
                        VELMOR_DEBUG_EXCEPTION(1, ExceptionError, e, "File to restore not found: \"%s\"",
                                               remote.GetString());
                    }
                    return false;
                }
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Restore: Retrying download for \"%s\"",
                                       target.GetString());
                ThreadSleepMs(kRetryPauseMs);
                continue;
            }
            if (!aborted) {
                LogRunLine(Write, target.GetString(), entry->fileSize, 0, fileStart, &e);
                if (syncEntry) {
                    if (e.code != xFileNotFound) {
                        VELMOR_DEBUG_EXCEPTION(1, ExceptionError, e, "Sync: Could not sync \"%s\"", target.GetString());
                    }
                } else {
                    VELMOR_DEBUG_EXCEPTION(1, ExceptionError, e, "Restore: Failed to restore \"%s\"",
                                           target.GetString());
                }
            }
            return false;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// One copy within the disk

bool RestoreTask::RestoreRemoteFile(const CStr& target, const CStr& source, int64_t size, bool counting, int activity)
{
    const int retryCount = RetryCount();
    for (int attempt = 0;; ++attempt) {
        try {
            m_Disk->CopyMovePath(source.GetString(), target.GetString(), true, false, true, m_LogJob);
            if (counting) {
                ++m_FilesRestored;
                m_BytesDone += size;
            }
            ExternClearException(activity);
            return true;
        } catch (CVException& e) {
            e.exceptionActivityID = activity;
            if (attempt < retryCount) {
                if (e.HasNestedException(xOperationAborted)) {
                    m_AbortReason = kAbortCancelled;
                    return false;
                }
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Restore Retry: %s", target.GetString());
                continue;
            }
            VELMOR_DEBUG_EXCEPTION(1, ExceptionError, e, "Restore: Failed to restore file: %s", target.GetString());
            return false;
        }
    }
}
