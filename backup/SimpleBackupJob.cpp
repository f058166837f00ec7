// The file-by-file backup job: its activities and threads, the run driver with its result, log
// and report; the search with the merge of local and remote listings; the uploads and the
// deletions.
#include "SimpleBackupJob.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ActiveOperation.h"
#include "AsyncThread.h"
#include "BackupDirectorySearch.h"
#include "BackupJobEvents.h"
#include "BackupThreadSearchData.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "DeletedFileList.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "FileSnapshotManager.h"
#include "SimpleBackupSyncUtilities.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorLogger.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"
#include "VelmorStringArray.h"
#include "VelmorTime.h"
#include "VelmorUnicode.h"

namespace {

// A failed listing is tried again after this pause.
const unsigned int kListingRetryPauseMs = 5000;
// The pause between two Internet checks while offline.
const unsigned int kOfflinePollMs = 1000;
// The polling step of Shutdown.
const unsigned int kShutdownPollMs = 10;

// The text without its trailing "/" ("/" alone becomes "").
std::string WithoutTrailingSlash(const char* path)
{
    // A null path counts as an empty one. The loop drops a whole run of slashes, so "/B/docs//"
    // becomes "/B/docs".
    std::string text(path != nullptr ? path : "");
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Whether one of the paths lies in the other (or they are equal), by "/"-separated names.
bool PathsOverlap(const std::string& a, const std::string& b)
{
    // After WithoutTrailingSlash an empty text can be the root or a path that was never set.
    // Either way it overlaps everything, so an empty path on a keep list stops every deletion.
    if (a.empty() || b.empty()) {
        // The root holds everything.
        return true;
    }
    // Both directions count. With /B/docs/old to be kept, an entry /B/docs overlaps as well,
    // because deleting that folder would take the kept one with it.
    return PathContains(a.c_str(), b.c_str(), '/') || PathContains(b.c_str(), a.c_str(), '/');
}

// A remote path that a deletion may name: absolute, without an empty, "." or ".." name.
bool IsPlainRemotePath(const char* path)
{
    if (path == nullptr || path[0] != '/' || path[1] == '\0') {
        return false;
    }
    // Names are cut out between slashes and judged whole: "/a/../b" fails on its second name and
    // "/a/" on the empty name after the last slash, while "/a/..b" passes.
    const char* name = path + 1;
    for (;;) {
        const char* end = strchr(name, '/');
        size_t length = end != nullptr ? static_cast<size_t>(end - name) : strlen(name);
        if (length == 0 || (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) {
            return false;
        }
        if (end == nullptr) {
            return true;
        }
        name = end + 1;
    }
}

// The walk receiver of a run: files go to the run's list; an included folder the walk could not
// open, or did not enter because it changed while it was read, is remembered, since nothing of
// it was listed and its backup must stay as it is.
class JobWalkReceiver final : public BackupSearchFileFinder {
public:
    // folderCheck, when set, stands in for the walk's own opening of each included folder.
    JobWalkReceiver(BackupThreadSearchData* list, std::vector<std::string>& unreadable,
                    std::vector<std::string>& changed, const std::function<bool(const char*)>& folderCheck)
        : m_List(list), m_Unreadable(unreadable), m_Changed(changed), m_FolderCheck(folderCheck)
    {
    }
    void OnFile(const char* folder, VFoundFile* file, BackupFileIncludeState state, bool& abort) override
    {
        m_List->OnFile(folder, file, state, abort);
    }
    void OnDirectory(const char* folder, VFoundFile* dir, BackupFileIncludeState state, bool& abort) override
    {
        // OnFile of the list sets abort only when a file turns up; a stretch of the tree that
        // holds nothing but folders needs this check to stop too.
        if (m_List->IsAborted()) {
            abort = true;
            return;
        }
        // The check runs only when one was set. Without it the walk's own report through
        // OnDirectoryUnreadable fills the same vector.
        if (state != fileIncluded || !m_FolderCheck) {
            return;
        }
        std::string path = PathOf(folder, dir);
        if (!m_FolderCheck(path.c_str())) {
            m_Unreadable.push_back(path);
        }
    }
    void OnDirectoryChanged(const char* folder, VFoundFile* dir, bool& /*abort*/) override
    {
        m_Changed.push_back(PathOf(folder, dir));
    }
    void OnDirectoryUnreadable(const char* folder, VFoundFile* dir, int /*error*/, bool& /*abort*/) override
    {
        m_Unreadable.push_back(PathOf(folder, dir));
    }

private:
    static std::string PathOf(const char* folder, const VFoundFile* dir)
    {
        // A walk of the root passes "/" as the folder. Dropping the slash first gives "/etc" and
        // not "//etc".
        return WithoutTrailingSlash(folder) + "/" + dir->fileName;
    }

    BackupThreadSearchData* m_List;
    // The two vectors belong to the caller, which reads them after the walk. They and the function
    // are held by reference, so all three must outlive the receiver.
    std::vector<std::string>& m_Unreadable;
    std::vector<std::string>& m_Changed;
    const std::function<bool(const char*)>& m_FolderCheck;
};

// A backup folder can be read: opened as the walk opens it (a link only where its owner may
// lead), through that descriptor.
bool CanOpenFolder(const char* path)
{
    OwnedFd chosen(OpenChosenFolder(path));
    // The folder is opened again as "." of the first descriptor, so read access is tested on the
    // very folder that was chosen, even if the path leads elsewhere by now. When the first open
    // fails, the second is not tried and the answer is false.
    OwnedFd readable(chosen.Get() >= 0 ? openat(chosen.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    return readable.Get() >= 0;
}

// The remote folder that backs up a local folder at or below a backup folder.
std::string RemoteFolderFor(const BackupDirectoryConfig* directory, const std::string& localFolder)
{
    // The part of the local path behind the backup folder is hung onto the base. With the folder
    // /srv/data and the base /B/data/, /srv/data/x/y gives /B/data/x/y, and /srv/data itself gives
    // /B/data. The local path must begin with the backup folder; this is not checked here.
    std::string local = WithoutTrailingSlash(directory->directoryName.value);
    std::string remote = WithoutTrailingSlash(directory->basePath.value);
    if (localFolder.size() > local.size()) {
        remote += localFolder.substr(local.size());
    }
    return remote;
}

// Local order of the merge: by remote folder (dircmpn), then by name.
bool LocalOrderBefore(const BackupFile* x, const BackupFile* y)
{
    // Records of one folder may share the string, so equal pointers spare the comparison.
    // Different pointers can still hold the same folder and are compared as text.
    if (x->remotePath != y->remotePath) {
        int c = SimpleBackupSyncUtilities::dircmpn(x->remotePath, y->remotePath, -1);
        if (c != 0) {
            return c < 0;
        }
    }
    return VelmorUnicode::CanonicalCompareS(x->filename, y->filename) < 0;
}

bool SameRemoteFile(const BackupFile* x, const BackupFile* y)
{
    // These are the comparisons of LocalOrderBefore, so files that count as the same are
    // neighbours after the sort, and a look at the next record is enough to find a duplicate.
    return (x->remotePath == y->remotePath ||
            SimpleBackupSyncUtilities::dircmpn(x->remotePath, y->remotePath, -1) == 0) &&
           VelmorUnicode::CanonicalCompareS(x->filename, y->filename) == 0;
}

}  // namespace

SimpleBackupJob::SimpleBackupJob(CorvaneBase* disk, BackupJobConfig* config)
    : BackupJobBase(disk, config), searchData(nullptr), deletedFiles(nullptr), eventSink(nullptr), waitSemaphore(0),
      totalPendingReports(0), thread(0), backupLogID(0), activityOperationID(-1), notifyParam(0), deleteTotal(0),
      deleteCount(0), deleteStartTime(0), activity(OperationType::None), abortReason(AbortReasonNone),
      m_ThreadRunning(false), m_UnreadableFolders(0), m_LastErrors(0)
{
    // A null argument installs the real behaviour. Pause, CheckAbortOperation and LoadSearchData
    // call these functions without testing them, so they have to be set before the first start.
    SetCachedOnlineCheckForTesting(nullptr);
    SetSleepForTesting(nullptr);
    SetFolderReadableCheckForTesting(nullptr);
}

SimpleBackupJob::~SimpleBackupJob()
{
    // The thread is detached and works on the members, so it must have ended before the lists are
    // deleted.
    Shutdown();
    delete deletedFiles;
    delete searchData;
}

void SimpleBackupJob::SetCachedOnlineCheckForTesting(std::function<bool()> isOnline)
{
    m_IsOnline = isOnline ? isOnline : []() { return VelmorOnlineCheck::Instance().IsOnline(true, nullptr); };
}

void SimpleBackupJob::SetFolderReadableCheckForTesting(std::function<bool(const char*)> canOpen)
{
    // m_CanOpenFolder ends up with something to call in either case, while
    // m_SubFolderCheckForTesting stays empty unless a test sets a check. Empty means that the walk
    // itself finds the unreadable subfolders.
    m_CanOpenFolder = canOpen ? canOpen : &CanOpenFolder;
    m_SubFolderCheckForTesting = canOpen;
}

void SimpleBackupJob::SetBeforeFileOpenForTesting(std::function<void(const char*)> hook)
{
    m_BeforeFileOpen = hook;
}

void SimpleBackupJob::SetSleepForTesting(std::function<void(unsigned int)> sleep)
{
    m_Sleep = sleep ? sleep : [](unsigned int ms) { ThreadSleepMs(ms); };
}

std::string SimpleBackupJob::GetLastResultForTesting()
{
    // The job's thread stores the result, the errors and the counters under this lock at the end
    // of a run, so a reader does not see a half-written value.
    VAutoMutex lock(&stateMutex);
    return m_LastResult;
}

SimpleBackupJob::RunCounters SimpleBackupJob::GetLastCountersForTesting()
{
    VAutoMutex lock(&stateMutex);
    return m_LastCounters;
}

int SimpleBackupJob::GetLastErrorsForTesting()
{
    VAutoMutex lock(&stateMutex);
    return m_LastErrors;
}

void SimpleBackupJob::Pause(unsigned int milliseconds)
{
    m_Sleep(milliseconds);
}

int SimpleBackupJob::RetryCount() const
{
    // Without a parent the count is 6, and a negative setting becomes 0. The count is of repeats,
    // and the loops differ by one: with 6, the check for a remote folder makes up to 7 tries, the
    // listing and the deletion up to 8.
    return config->parent != nullptr ? std::max(0, static_cast<int>(config->parent->retryCount.value)) : 6;
}

GlobalConfig* SimpleBackupJob::Global() const
{
    // Null when the job has no parent, so a caller that reads a setting through it has to test it
    // first.
    return config->parent != nullptr ? config->parent->parent : nullptr;
}

void SimpleBackupJob::LogOperation(OperationType type, const char* path, int64_t size, const CVException& error)
{
    if (disk->GetLogger() != nullptr) {
        disk->GetLogger()->LogOperation(backupLogID, type, config->parent->bucketName.value, path, size, 0, Now(), 0,
                                        error.codeString, error.errorDetails);
    }
}

// ---------------------------------------------------------------------------------------------
// The task

void SimpleBackupJob::CancelCurrentOperation()
{
    // This only sets the reason. The thread meets it at its next CheckAbortOperation, and the file
    // list sees it through its pointer to the same variable.
    abortReason = AbortReasonCanceled;
}

bool SimpleBackupJob::IsActive()
{
    return activity != OperationType::None;
}

void SimpleBackupJob::GetActiveOperation(OperationReport* report)
{
    // The three getters called below take stateMutex again while it is held here, so it has to be
    // a mutex that one thread may lock more than once.
    VAutoMutex lock(&stateMutex);
    if (IsActive()) {
        report->AddEntry(activity, static_cast<uint32_t>(activityOperationID), "", GetMaxProgress(), GetElapsedTime(),
                         GetProgress());
    }
}

void SimpleBackupJob::Shutdown()
{
    // The reason is set before the post, so that whoever wakes on the semaphore already finds it.
    // The loop then waits for three things: the activity, a report still being sent, and the last
    // steps of the thread after both. It has no time limit.
    CancelCurrentOperation();
    waitSemaphore.Post();
    while (IsActive() || HasPendingReports() || m_ThreadRunning) {
        Pause(kShutdownPollMs);
    }
}

void SimpleBackupJob::Enable(bool enable)
{
    VAutoMutex lock(&stateMutex);
    BackupJobBase::Enable(enable);
}

bool SimpleBackupJob::SetActivity(OperationType type, bool onlyIfIdle)
{
    VAutoMutex lock(&stateMutex);
    // Test and change happen under one lock, so of two starts at the same moment one is refused.
    // Going to None is never refused, and with onlyIfIdle false a running backup can move from
    // phase to phase.
    if (onlyIfIdle && type != OperationType::None && activity != OperationType::None) {
        return false;
    }
    activity = type;
    // Each accepted change draws an id, so the search phase and the upload phase of one backup do
    // not share theirs.
    activityOperationID = static_cast<int>(ActiveOperation::AllocateOperationID());
    return true;
}

int64_t SimpleBackupJob::GetProgress()
{
    VAutoMutex lock(&stateMutex);
    // A cleanup is measured in entries, not bytes. For the other activities the numbers come from
    // the file list, which is absent before the search creates it and after the run frees it; then
    // the answer is 0.
    if (activity == OperationType::BackupCleanup) {
        return deleteCount;
    }
    return searchData != nullptr ? searchData->GetProgress() : 0;
}

int64_t SimpleBackupJob::GetMaxProgress()
{
    VAutoMutex lock(&stateMutex);
    if (activity == OperationType::BackupCleanup) {
        return deleteTotal;
    }
    return searchData != nullptr ? searchData->GetMaxProgress() : 0;
}

int32_t SimpleBackupJob::GetElapsedTime()
{
    VAutoMutex lock(&stateMutex);
    // The cleanup has a start time of its own because it works without a file list.
    if (activity == OperationType::BackupCleanup) {
        return static_cast<int32_t>(Now() - deleteStartTime);
    }
    return searchData != nullptr ? searchData->GetElapsedTime() : 0;
}

void SimpleBackupJob::IncrementTotalPendingReports(int delta)
{
    VAutoMutex lock(&reportsMutex);
    // Each +1 needs its -1 later, or Shutdown waits for ever; a -1 too many throws.
    totalPendingReports += delta;
    if (totalPendingReports < 0) {
        CV_THROW(xAssertFailed, "totalPendingReports > -1");
    }
}

bool SimpleBackupJob::HasPendingReports()
{
    VAutoMutex lock(&reportsMutex);
    return totalPendingReports > 0;
}

bool SimpleBackupJob::CheckAbortOperation()
{
    // Holds the calling thread for as long as the computer is offline, asking again each second,
    // so the loops that call this simply pause and carry on. A cancel ends the wait at its next
    // step. A reason once set stays until the next start, so later calls return true without
    // asking for the connection.
    while (abortReason == AbortReasonNone && !m_IsOnline()) {
        Pause(kOfflinePollMs);
    }
    return abortReason != AbortReasonNone;
}

void SimpleBackupJob::FreeSearchData()
{
    // The progress getters may read the list from another thread, so deleting it and clearing the
    // pointer happen under one lock.
    VAutoMutex lock(&stateMutex);
    delete searchData;
    searchData = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Activities

bool SimpleBackupJob::StartActivityThread(const char* name, void* (*body)(void*))
{
    // Reset here, not on the new thread: a cancel (or a Shutdown) that comes right after the
    // start must not be wiped out by the thread's own start.
    abortReason = AbortReasonNone;
    // Set before the thread exists, because a Shutdown right after the start has to wait even when
    // the thread has not run yet. The thread is detached and cannot be joined; this flag takes the
    // place of the join.
    m_ThreadRunning = true;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int failed = StartThreadHelper(name, &thread, &attributes, body, this);
    pthread_attr_destroy(&attributes);
    // No thread will put these back on this path. Left as they were, the flag and the activity
    // would make the job look busy for good, and Shutdown would not return.
    if (failed != 0) {
        m_ThreadRunning = false;
        SetActivity(OperationType::None, true);
        VELMOR_DEBUG_PRINT(3, "Unable to start the thread %s (%d)", name, failed);
        return false;
    }
    return true;
}

bool SimpleBackupJob::StartThreadedBackupSearch(BackupJobEvents* events, int param)
{
    // SetActivity stands last because it claims the job: a refusal by one of the earlier tests
    // must leave the activity alone.
    if (disk == nullptr || !disk->Configured() || !SetActivity(OperationType::BackupSearch, true)) {
        return false;
    }
    // Both are stored before the thread starts, since the thread reads them when it hands over the
    // result.
    eventSink = events;
    notifyParam = param;
    return StartActivityThread("SimpleBackupJob: Search", &SimpleBackupJob::SearchThread);
}

bool SimpleBackupJob::StartThreadedBackup()
{
    if (disk == nullptr || !disk->Configured()) {
        return false;
    }
    // The exception is built only to be logged. Nothing is thrown; the caller just gets false, and
    // the activity has not been claimed yet.
    if ((config->parent == nullptr || (config->parent->bucketAccess.value & kBucketAccessWrite) == 0)) {
        CVException refused(xAccessDenied, __FILE__, __LINE__, "", "xAccessDenied", nullptr,
                            "Unable to start backup; you do not have write access to this bucket.");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, refused, "Backup job \"%s\"", config->jobName.value.GetString());
        return false;
    }
    if (!SetActivity(OperationType::Backup, true)) {
        return false;
    }
    // Lists left from an earlier activity go first. LoadSearchData refuses to work while
    // searchData is set, so a leftover would end the run before anything is compared.
    delete deletedFiles;
    deletedFiles = nullptr;
    FreeSearchData();
    return StartActivityThread("SimpleBackupJob: Backup", &SimpleBackupJob::BackupThread);
}

bool SimpleBackupJob::StartThreadedCleanup(DeletedFileList* list)
{
    // The list belongs to the job from this call on, whatever the outcome: a refused start deletes
    // it here, an accepted one keeps it until the cleanup ends. If only the thread fails to start,
    // it stays with the job until the next list replaces it or the job goes.
    if (disk == nullptr || !disk->Configured() || !SetActivity(OperationType::BackupCleanup, true)) {
        delete list;
        return false;
    }
    delete deletedFiles;
    deletedFiles = list;
    return StartActivityThread("SimpleBackupJob: Cleanup", &SimpleBackupJob::CleanupThread);
}

// Each body's last touch of the job is the store of m_ThreadRunning, after which Shutdown may
// return and the job go.
void* SimpleBackupJob::SearchThread(void* argument)
{
    SimpleBackupJob* job = static_cast<SimpleBackupJob*>(argument);
    try {
        job->RunBackupSearch();
    } catch (CVException& e) {
        // An exception that left a thread body would end the process. The handler also does what
        // RunBackupSearch did not get to: it releases the lists and makes the job idle, without
        // which the next start would be refused.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup search failed");
        job->FreeSearchData();
        delete job->deletedFiles;
        job->deletedFiles = nullptr;
        job->SetActivity(OperationType::None, true);
    }
    job->m_ThreadRunning = false;
    return nullptr;
}

void* SimpleBackupJob::BackupThread(void* argument)
{
    SimpleBackupJob* job = static_cast<SimpleBackupJob*>(argument);
    job->RunBackup();
    job->m_ThreadRunning = false;
    return nullptr;
}

void* SimpleBackupJob::CleanupThread(void* argument)
{
    SimpleBackupJob* job = static_cast<SimpleBackupJob*>(argument);
    try {
        job->RunBackupCleanup();
    } catch (CVException& e) {
        // As for the search: the list is released and the activity ended here, because the
        // exception skipped those steps at the end of RunBackupCleanup.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup cleanup failed");
        delete job->deletedFiles;
        job->deletedFiles = nullptr;
        job->SetActivity(OperationType::None, true);
    }
    job->m_ThreadRunning = false;
    return nullptr;
}

void SimpleBackupJob::RunBackupSearch()
{
    if (activity != OperationType::BackupSearch) {
        CV_THROW(xAssertFailed, "activity == caBackupSearch");
    }
    EnsureBackupAndRestorePrivileges();
    int errors = 0;
    if (LoadSearchAndDeleteData(errors)) {
        // Ownership passes with the call to the sink. The members are cleared before it, so
        // neither the destructor nor a later run deletes lists that the receiver now has, and the
        // lock keeps the progress getters off the list meanwhile. Without a sink the lists are
        // deleted here.
        VAutoMutex lock(&stateMutex);
        BackupThreadSearchData* files = searchData;
        DeletedFileList* deletions = deletedFiles;
        searchData = nullptr;
        deletedFiles = nullptr;
        if (eventSink != nullptr) {
            eventSink->OnBackupFileList(files, deletions, config->parent->bucketID.value, config->backupJobID.value,
                                        notifyParam);
        } else {
            delete files;
            delete deletions;
        }
    }
    SetActivity(OperationType::None, true);
}

void SimpleBackupJob::RunBackup()
{
    // One start time serves the schedule, the log and the report. It is stored before any work, so
    // a run that fails or is stopped still counts as the last one.
    const int64_t start = Now();
    EnsureBackupAndRestorePrivileges();
    StoreLastBackupTime(start);
    int errors = 0;
    int totalFiles = 0;
    int64_t totalBytes = 0;
    int newFiles = 0;
    int64_t newBytes = 0;
    VelmorLogger* logger = disk->GetLogger();
    // Without a logger backupLogID stays 0, and an id of 0 later keeps the log out of the report.
    if (logger != nullptr) {
        backupLogID = logger->StartBackupJob();
    }

    try {
        // StartThreadedBackup has already marked the job as busy, so a call with onlyIfIdle true
        // would be refused here. While the lists are compared, the run shows up as a search.
        SetActivity(OperationType::BackupSearch, false);
        if (!LoadSearchAndDeleteData(errors)) {
            SetActivity(OperationType::Backup, false);
        } else {
            SetActivity(OperationType::Backup, false);
            RunBackupAddUpdate(errors, totalFiles, totalBytes, newFiles, newBytes);
            // Deleting follows uploading, and a stop during the uploads leaves the deletion list
            // untouched. The activity is written directly and not through SetActivity, so this
            // phase keeps the operation id of the upload.
            if (config->autoCleanup.value && !CheckAbortOperation()) {
                activity = OperationType::BackupCleanup;
                RunBackupDelete(errors);
            }
        }
    } catch (CVException& e) {
        // Nothing above is meant to throw; a failure that does still ends the run as one error.
        ++errors;
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup run of \"%s\" failed", config->jobName.value.GetString());
    }

    const char* result;
    // A reason to stop outranks the errors: a run canceled after three failed files ends as
    // CANCELED, and the 3 still goes into the log. Only without such a reason does the error count
    // choose between the two COMPLETE texts.
    switch (abortReason.load()) {
    case AbortReasonConnectionLost:
        result = "INTERNET CONNECTION LOST";
        break;
    case AbortReasonTimeLimitExceeded:
        result = "TIME LIMIT EXCEEDED";
        break;
    case AbortReasonCanceled:
        result = "CANCELED";
        break;
    default:
        result = errors < 1 ? "COMPLETE" : "COMPLETE WITH ERRORS";
        break;
    }
    const int64_t end = Now();
    if (logger != nullptr) {
        logger->FinishBackupJob(backupLogID, start, static_cast<int32_t>(end - start), config->parent->bucketName.value,
                                totalFiles, totalBytes, newFiles, newBytes, errors, result, config->jobName.value);
    }
    // The report goes out after the job has become idle, so it needs its own copy of the id; the
    // member is reset for the next run.
    const int runLogID = backupLogID;
    backupLogID = 0;
    // Released while the job still counts as active. Once it is idle another start can be
    // accepted, and that start uses the same members.
    delete deletedFiles;
    deletedFiles = nullptr;
    FreeSearchData();

    // A canceled run sends no report; a run stopped by the time limit or a lost connection does.
    const bool report = abortReason != AbortReasonCanceled && config->reportSummaries.value;
    // The report counts as pending before the job counts as idle, so that Shutdown never sees
    // a job that is neither active nor reporting while this thread still works.
    if (report) {
        IncrementTotalPendingReports(1);
    }
    {
        VAutoMutex lock(&stateMutex);
        m_LastResult = result;
        m_LastErrors = errors;
        m_LastCounters = RunCounters{totalFiles, totalBytes, newFiles, newBytes};
    }
    SetActivity(OperationType::None, true);
    if (!report) {
        return;
    }
    // A report that fails must still reach the decrement at the end, or Shutdown would wait for
    // ever. The failure is only a warning and leaves the stored result as it is.
    try {
        GlobalConfig* global = Global();
        CStr proxy = global != nullptr ? global->proxyServer.GetPackedString() : CStr();
        // A run without a log of its own (no logger, or none could be opened) still reports,
        // without the log, instead of failing on the missing log.
        const bool attachLog =
            config->reportLogs.value && global != nullptr && global->logDuration.value >= 1 && runLogID > 0;
        BackupUtil::PrepareAndSubmitReport(
            config->parent->bucketName.value, config->jobName.value,
            global != nullptr ? global->ServiceCacheDirectory().GetString() : "",
            global != nullptr ? global->loginTicket.value.GetString() : "", proxy, attachLog, runLogID, start,
            static_cast<int32_t>(end - start), totalFiles, totalBytes, newFiles, newBytes < 0 ? -3 : newBytes, errors,
            result, &waitSemaphore, abortReason, global != nullptr ? global->computerName.value.GetString() : "");
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Backup report of \"%s\" not sent",
                               config->jobName.value.GetString());
    }
    IncrementTotalPendingReports(-1);
}

// ---------------------------------------------------------------------------------------------
// Search and comparison

bool SimpleBackupJob::LoadSearchData(BackupJobConfig* jobConfig, bool forUpload, VelmorStringArray& missing)
{
    if (searchData != nullptr) {
        return false;
    }
    {
        // The pointer is set under the lock because the progress getters may look at it from
        // another thread.
        VAutoMutex lock(&stateMutex);
        searchData = new BackupThreadSearchData(&abortReason, forUpload);
    }
    // Both describe one search only: the remote folders that no deletion may touch, and the number
    // of unreadable folders, which the caller adds to the errors.
    m_KeepRemote.clear();
    m_UnreadableFolders = 0;
    for (BackupDirectoryConfig* directory = jobConfig->backupDirectories.GetFirst(); directory != nullptr;
         directory = jobConfig->backupDirectories.NextItem(directory)) {
        bool connected = false;
        ConnectIfNetworkShare(directory->directoryName.value, connected);
        // A folder that fails either test is not walked. If it were taken as an empty folder
        // instead, its whole backup would look like files deleted locally and end up on the
        // deletion list.
        if (!m_CanOpenFolder(directory->directoryName.value) ||
            !IsDirectoryOnline(directory->directoryName.value, false)) {
            missing.Append(directory->directoryName.value);
            // Its remote copy is neither compared nor cleaned up.
            m_KeepRemote.push_back(WithoutTrailingSlash(directory->basePath.value));
            // Taken back here as well as after the walk, so that the user connected for one folder
            // does not carry over to the next.
            if (connected) {
                RevertNetworkUserToSelf();
            }
            continue;
        }
        BackupDirectorySearch search(directory, false);
        std::vector<std::string> unreadable;
        std::vector<std::string> changed;
        JobWalkReceiver receiver(searchData, unreadable, changed, m_SubFolderCheckForTesting);
        // The list is told which directory is being walked. search is a local of this step, so the
        // pointer is cleared straight after the walk and never outlives it.
        searchData->currentDirectory = &search;
        bool completed = search.EnumerateFiles(&receiver, true, nullptr, false, false, false, false);
        searchData->currentDirectory = nullptr;
        if (connected) {
            RevertNetworkUserToSelf();
        }
        // A stopped walk leaves a partial list, in which files not yet reached would look deleted.
        // The list is therefore dropped as a whole.
        if (!completed) {
            FreeSearchData();
            return false;
        }
        // The files of such a folder are absent from the local list although they may well exist,
        // so its remote folder must be kept from the deletion list. An unreadable folder also
        // counts as an error; a changed one, below, only gives a warning.
        for (const std::string& folder : unreadable) {
            CVException error(xFileOpenFailed, __FILE__, __LINE__, "", "xFileOpenFailed", nullptr, folder.c_str());
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, error,
                                   "Backup Search: Folder cannot be read; its backup is left unchanged: %s",
                                   folder.c_str());
            m_KeepRemote.push_back(RemoteFolderFor(directory, folder));
            ++m_UnreadableFolders;
        }
        for (const std::string& folder : changed) {
            CVException warning(xInvalidDirectory, __FILE__, __LINE__, "", "xInvalidDirectory", nullptr,
                                folder.c_str());
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, warning,
                                   "Backup Search: folder changed while it was read; its backup is left unchanged: %s",
                                   folder.c_str());
            m_KeepRemote.push_back(RemoteFolderFor(directory, folder));
        }
    }
    return true;
}

bool SimpleBackupJob::LoadSearchAndDeleteData(int& errors)
{
    VelmorStringArray missing(8, 100);
    if (!LoadSearchData(config, true, missing)) {
        return false;
    }
    // Folders that could not be read count as errors of the run.
    errors += m_UnreadableFolders;
    // Matches by the folder's text as LoadSearchData stored it, so a missing folder that is
    // configured twice is skipped both times.
    auto isMissing = [&missing](const BackupDirectoryConfig* directory) {
        for (int i = 0; i < missing.Count(); ++i) {
            if (strcmp(missing[i]->GetString(), directory->directoryName.value) == 0) {
                return true;
            }
        }
        return false;
    };

    // Remote bases, sorted; a base inside one already kept is listed as part of it.
    std::vector<std::string> bases;
    for (BackupDirectoryConfig* directory = config->backupDirectories.GetFirst(); directory != nullptr;
         directory = config->backupDirectories.NextItem(directory)) {
        if (isMissing(directory)) {
            // A missing folder takes no part in the comparison and adds nothing to the errors; for
            // a network share the skip is logged as well.
            if (IsNetworkShare(directory->directoryName.value)) {
                CVException skipped =
                    CreateCVException(xMissingDirectory, "Directory is missing or empty: %s", "xMissingDirectory",
                                      __FILE__, __LINE__, "", directory->directoryName.value.GetString());
                VELMOR_DEBUG_EXCEPTION(1, ExceptionInformational, skipped,
                                       "Backup Search: Skipping empty or missing backup directory");
            }
            continue;
        }
        std::string base = directory->basePath.value.GetString();
        // The closing slash makes the prefix test below work on whole names: /B/a/ is no prefix of
        // /B/ab/, whereas /B/a would be one of /B/ab.
        if (base.empty() || base.back() != '/') {
            base += '/';
        }
        bases.push_back(base);
    }
    // The comparison is the one that orders the local files by folder, so a single cursor can
    // follow bases and files together.
    std::sort(bases.begin(), bases.end(), [](const std::string& a, const std::string& b) {
        return SimpleBackupSyncUtilities::dircmpn(a.c_str(), b.c_str(), -1) < 0;
    });
    std::vector<std::string> outer;
    for (const std::string& base : bases) {
        // Against the last base kept, not merely the one before: /B/a/ keeps /B/a/b/ and
        // /B/a/c/ out alike.
        if (!outer.empty() && base.compare(0, outer.back().size(), outer.back()) == 0) {
            continue;
        }
        outer.push_back(base);
    }

    // The local list in merge order; of two files with the same remote path the later stays.
    std::vector<BackupFile*> local;
    for (BackupFile* file = searchData->files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
        local.push_back(file);
    }
    // The sort is stable, so files with the same remote path keep the order of the walk, and the
    // one that stays below is the one found last. This comes up when two backup folders lead to
    // the same base.
    std::stable_sort(local.begin(), local.end(), LocalOrderBefore);
    // Only the links are rebuilt. The records live in the list's arena, so clearing without
    // deleting leaves the pointers in the vector valid.
    searchData->files.Clear(false);
    for (size_t i = 0; i < local.size(); ++i) {
        // With records a, b, b2 and c, where b and b2 are the same remote file, the step at b sees
        // its twin and skips b, so a, b2 and c go back on the list. The index test keeps the last
        // record from looking past the end.
        if (i + 1 < local.size() && SameRemoteFile(local[i], local[i + 1])) {
            VELMOR_DEBUG_PRINT(4, "Local DUPE: %s/%s", local[i]->localPath, local[i]->filename);
            continue;
        }
        VELMOR_DEBUG_PRINT(5, "Local: %s/%s", local[i]->localPath, local[i]->filename);
        searchData->files.PutRear(local[i]);
    }

    delete deletedFiles;
    deletedFiles = new DeletedFileList(config->parent->bucketID.value, config->backupJobID.value);

    // One cursor serves all bases. Each call moves it past the files it has classified and it
    // never goes back, so the bases have to be visited in sorted order.
    BackupFile* cursor = searchData->files.GetFirst();
    for (const std::string& base : outer) {
        std::string folder = base.substr(0, base.size() - 1);
        SearchRemotePathForBackupFiles(folder.c_str(), cursor, &errors);
    }
    // Files the bases did not use up have no counterpart among the remote folders visited, so they
    // count as new.
    for (; cursor != nullptr; cursor = cursor->m_Next[0]) {
        MarkNewFile(cursor);
        searchData->progress += cursor->fileSize;
        VELMOR_DEBUG_PRINT(5, "Extra local file (2) - %s/%s", cursor->remotePath, cursor->filename);
    }

    // The search notes whatever has no local file. These two passes then take off the entries that
    // touch folders of other jobs of the same type, folders this run could not read, and the
    // archive.
    RemoveOverlappingPathsFromDeleteList(config, deletedFiles);
    std::vector<std::string> keep = m_KeepRemote;
    std::string archive = WithoutTrailingSlash(config->parent->archivePath.value);
    if (!archive.empty()) {
        keep.push_back(archive);
    }
    RemoveProtectedPaths(deletedFiles, keep);

    // A stop inside the remote search leaves files wrongly marked as new and a deletion list that
    // is only partly filled. Neither may be used, so both lists go and the caller gets false.
    if (CheckAbortOperation()) {
        delete deletedFiles;
        deletedFiles = nullptr;
        FreeSearchData();
        return false;
    }
    return true;
}

// Merges one remote folder and what lies below it with the sorted local list. The cursor enters at
// the first local file not yet classified. On return it may still stand at files of this folder
// that sort behind the last remote name; the next call or the caller's final loop marks those as
// new. With local b.txt and d.txt against remote a.txt and b.txt, a.txt is noted for deletion,
// b.txt is compared, and d.txt waits at the cursor.
void SimpleBackupJob::SearchRemotePathForBackupFiles(const char* folder, BackupFile*& cursor, int* errors)
{
    if (CheckAbortOperation()) {
        return;
    }
    const int n = static_cast<int>(strlen(folder));
    int c = -1;
    // Local files whose folder sorts before this one had no remote folder to meet, so they are
    // new. The comparison covers the first n bytes, the length of this folder's path.
    while (cursor != nullptr && (c = SimpleBackupSyncUtilities::dircmpn(folder, cursor->remotePath, n)) > 0) {
        VELMOR_DEBUG_PRINT(5, "Extra local file (0) - %s/%s (%d)", cursor->remotePath, cursor->filename, c);
        MarkNewFile(cursor);
        searchData->progress += cursor->fileSize;
        cursor = cursor->m_Next[0];
    }
    // Equal over n bytes is not yet inside the folder. For /B/doc, n is 6, and a local file in
    // /B/docs compares equal, but its next byte is "s", not "/" or the end. Then no local file
    // lies in /B/doc, which -2 expresses.
    if (cursor != nullptr && c == 0) {
        const char next = strlen(cursor->remotePath) > static_cast<size_t>(n) ? cursor->remotePath[n] : '\0';
        if (next != '\0' && next != '/') {
            c = -2;
        }
    }
    // Nothing local lies in this folder or below it, so it becomes one deletion entry as a whole
    // and its content is not even listed. The archive folder is the exception.
    if (cursor == nullptr || c < 0) {
        VELMOR_DEBUG_PRINT(5, "Extra remote directory - %s (%d)", folder, c);
        if (WithoutTrailingSlash(config->parent->archivePath.value) != folder) {
            deletedFiles->AddDeletedFile(folder, true);
        }
        return;
    }

    // The files at the cursor that lie in this folder or below it.
    auto inFolder = [&](const BackupFile* file) {
        if (file == nullptr || SimpleBackupSyncUtilities::dircmpn(folder, file->remotePath, n) != 0) {
            return false;
        }
        // Again the byte behind the common part decides: for /B/doc, a file in /B/doc/x is inside
        // and one in /B/docs is not.
        const char next = strlen(file->remotePath) > static_cast<size_t>(n) ? file->remotePath[n] : '\0';
        return next == '\0' || next == '/';
    };

    DirectoryList* listing = nullptr;
    for (int failures = 0; listing == nullptr;) {
        try {
            bool found = false;
            listing = disk->GetDirectoryListing(folder, &found);
        } catch (CVException& e) {
            ++failures;
            // With a retry count of 6 the listing is given up at the eighth failure, after seven
            // pauses of 5 seconds. Once there is a reason to stop, the first failure is enough.
            if (failures > RetryCount() + 1 || abortReason != AbortReasonNone) {
                while (inFolder(cursor)) {
                    VELMOR_DEBUG_PRINT(4, "Skipping file for failed directory: %s/%s", cursor->remotePath,
                                       cursor->filename);
                    // Without a listing, new and unchanged files cannot be told apart, so none of
                    // them is uploaded. Nothing is noted for deletion either, so the folder's
                    // backup stays as it is, and one error stands for all of it.
                    cursor->fileStatus = FileStatusExisting;
                    searchData->progress += cursor->fileSize;
                    cursor = cursor->m_Next[0];
                }
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e,
                                       "Remote directory search failed. Files for this directory will be skipped: %s",
                                       folder);
                ++*errors;
                if (disk->GetLogger() != nullptr) {
                    disk->GetLogger()->LogOperation(backupLogID, OperationType::GetDirectoryListing,
                                                    config->parent->bucketName.value, folder, 0, 0, Now(), 0,
                                                    e.codeString, e.errorDetails);
                }
                return;
            }
            Pause(kListingRetryPauseMs);
        }
    }
    // From here on every way out of the method, an exception included, frees the listing.
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> owner(listing, &DeleteDirectoryList);
    // The two sorts differ only in how they work; both have to give the order of the local list,
    // because the merge below moves forward only.
    if (listing->Count() > 10) {
        listing->LargeSort(&SimpleBackupSyncUtilities::DirectoryEntryCompareLarge);
    } else {
        listing->SmallSort(&SimpleBackupSyncUtilities::DirectoryEntryCompare);
    }

    const std::string prefix = std::string(folder) + "/";
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->NextItem(entry)) {
        // The rest stays unclassified. The reason to stop remains set, so LoadSearchAndDeleteData
        // finds it at its end and drops the lists.
        if (CheckAbortOperation()) {
            break;
        }
        // Only a name directly in this folder is taken; anything else the listing holds is left
        // alone, neither compared nor deleted.
        const char* path = entry->GetPath();
        // In the folder /B, the entry /B/x is taken, while /C/x fails the prefix test and /B/x/y
        // holds a further slash.
        if (strncmp(path, prefix.c_str(), prefix.size()) != 0 || !IsPlainRemotePath(path) ||
            strchr(path + prefix.size(), '/') != nullptr) {
            VELMOR_DEBUG_PRINT(3, "Backup Search: listing of %s holds the unexpected entry %s; left alone", folder,
                               path);
            continue;
        }
        // The cursor is passed by reference: the call for the subfolder moves it past files it
        // classifies, and this loop goes on from there.
        if (entry->isDirectory) {
            SearchRemotePathForBackupFiles(path, cursor, errors);
            continue;
        }
        const char* name = path + prefix.size();
        // r is the verdict on this remote name: 0 is a match, anything else means that no local
        // file has it. The value -2 stands for no local file left in this folder to compare with.
        int r = -2;
        while (cursor != nullptr && VelmorUnicode::CanonicalCompareS(folder, cursor->remotePath) == 0) {
            r = VelmorUnicode::CanonicalCompareS(name, cursor->filename);
            // The loop stops at the first local name that is equal to the remote one or sorts
            // behind it. Names before that can no longer turn up in the sorted listing, so they
            // are new.
            if (r <= 0) {
                break;
            }
            VELMOR_DEBUG_PRINT(5, "Extra local file (1) - %s/%s (%d)", cursor->remotePath, cursor->filename, r);
            MarkNewFile(cursor);
            searchData->progress += cursor->fileSize;
            cursor = cursor->m_Next[0];
            r = -2;
        }
        // With local b.txt and d.txt against remote b.txt, c.txt and d.txt, b.txt matches, c.txt
        // stops at d.txt with r below 0 and is noted for deletion, and the cursor still stands at
        // d.txt for the next name.
        if (r != 0) {
            VELMOR_DEBUG_PRINT(5, "Extra remote file - %s", path);
            deletedFiles->AddDeletedFile(path, false);
        } else {
            VELMOR_DEBUG_PRINT(5, "Matched file - %s", path);
            CheckModifiedFile(cursor, entry);
            // During the search, progress counts the files dealt with, matched, new or skipped,
            // not bytes sent; the upload starts it again from 0.
            searchData->progress += cursor->fileSize;
            cursor = cursor->m_Next[0];
        }
    }
}

void SimpleBackupJob::MarkNewFile(BackupFile* file)
{
    // When the exclusion check returns false, nothing is changed here, so the file is not marked
    // for upload by this method.
    if (SimpleBackupSyncUtilities::CheckHardExclusions(file, Global())) {
        file->fileStatus = FileStatusNew;
        file->previousSize = 0;
        file->syncDirection = SyncDirectionUpload;
    }
}

void SimpleBackupJob::CheckModifiedFile(BackupFile* file, DirectoryEntry* entry)
{
    // The exclusion check comes first because GetDirEntryModifiedTime may write to the disk, and
    // that must not happen for an excluded file.
    if (!SimpleBackupSyncUtilities::CheckHardExclusions(file, Global())) {
        return;
    }
    const int64_t remoteTime = GetDirEntryModifiedTime(disk, backupLogID, file, entry);
    file->previousSize = entry->size;
    // Unchanged takes both tests, equal size and a local time that is not judged later. A size of
    // 120 against 100 on the disk is enough for a new upload, whatever the times say.
    if (entry->size == file->fileSize &&
        !SimpleBackupSyncUtilities::IsLocalTimeLater(file->modifiedTime, remoteTime, config->ignoreTZChanges.value)) {
        VELMOR_DEBUG_PRINT(5, "Existing file: %s (%d/%d)", entry->GetPath(), static_cast<int>(remoteTime),
                           static_cast<int>(file->modifiedTime));
        file->fileStatus = FileStatusExisting;
    } else {
        VELMOR_DEBUG_PRINT(5, "Modified file: %s (%d/%d)", entry->GetPath(), static_cast<int>(remoteTime),
                           static_cast<int>(file->modifiedTime));
        file->fileStatus = FileStatusModified;
        file->syncDirection = SyncDirectionUpload;
        file->syncFlag = false;
    }
}

// Gives the time that CheckModifiedFile sets against the local one. The stored mtime attribute
// wins. Without it, the entry's own time is used if it is before the local one, so a file at 1000
// with a copy from 900 gets 900 and can count as modified. With a copy from 1500 the answer is
// 1000, the local time itself.
int64_t SimpleBackupJob::GetDirEntryModifiedTime(CorvaneBase* onDisk, int runID, BackupFile* file,
                                                 DirectoryEntry* entry)
{
    if (entry->GetAttribute("mtime") != nullptr) {
        return entry->GetLocalModifiedTime(0);
    }
    if (entry->modifiedTime < file->modifiedTime) {
        return entry->modifiedTime;
    }
    // A copy stored before the times were kept: taken as unchanged once, and given the local
    // time from now on.
    if (onDisk->SupportsAttributes()) {
        CStr path;
        path.Format("%s/%s", file->remotePath, file->filename);
        VELMOR_DEBUG_PRINT(4, "Backup: Update attributes for: %s", path.GetString());
        // A failure here is only a warning: the attribute is still absent at the next run, which
        // comes to this point and tries again.
        try {
            // Begins with the attributes the entry already has, so they are sent back together
            // with the added time.
            CStr attributes(entry->attributes);
            attributes.SetUIntKV("mtime", static_cast<uint32_t>(file->modifiedTime));
            onDisk->SetFileAttributes(path, attributes, runID);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Backup: Unable to store the time of %s", path.GetString());
        }
    }
    return file->modifiedTime;
}

void SimpleBackupJob::RemoveOverlappingPathsFromDeleteList(BackupJobConfig* currentConfig, DeletedFileList* list)
{
    if (currentConfig == nullptr) {
        CV_THROW(xAssertFailed, "NULL != currentConfig");
    }
    BucketConfig* bucket = currentConfig->parent;
    // With one job in the bucket there is no other job to protect, and without a bucket none can
    // be found.
    if (list == nullptr || list->Count() == 0 || bucket == nullptr || bucket->backupJobs.Count() == 1) {
        return;
    }
    std::vector<std::string> keep;
    for (BackupJobConfig* other = bucket->backupJobs.GetFirst(); other != nullptr;
         other = bucket->backupJobs.NextItem(other)) {
        // Only other jobs of the same type are considered here; ValidateCleanupList looks at the
        // other jobs of every type.
        if (other->backupJobID.value == currentConfig->backupJobID.value ||
            other->backupJobType.Get() != currentConfig->backupJobType.Get()) {
            continue;
        }
        for (BackupDirectoryConfig* directory = other->backupDirectories.GetFirst(); directory != nullptr;
             directory = other->backupDirectories.NextItem(directory)) {
            // An empty base stays an empty path, which PathsOverlap matches with everything, so
            // one such folder empties the whole deletion list.
            keep.push_back(WithoutTrailingSlash(directory->basePath.value));
        }
    }
    RemoveProtectedPaths(list, keep);
}

void SimpleBackupJob::RemoveProtectedPaths(DeletedFileList* list, const std::vector<std::string>& keep)
{
    if (list == nullptr || keep.empty()) {
        return;
    }
    // This form of iteration is used because the current entry may be taken off the list on the
    // way. Taking it off only unlinks it; its memory stays in the arena.
    DeletedFileInfo* cursor = nullptr;
    for (DeletedFileInfo* entry = list->entries.BeginRemovalIteration(cursor); entry != nullptr;
         entry = list->entries.NextRemovalIteration(cursor)) {
        for (const std::string& kept : keep) {
            // An entry that holds a kept path is dropped, not split up: with /B/docs/old kept, the
            // entry /B/docs leaves the list and everything else in that folder stays on the disk
            // too.
            if (PathsOverlap(kept, WithoutTrailingSlash(entry->path))) {
                VELMOR_DEBUG_PRINT(4, "Backup: keeping %s (it holds or lies in %s)", entry->path, kept.c_str());
                list->entries.Remove(entry);
                // The entry is off the list now, so a second kept path must not remove it again.
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Upload

// The walked file, read from the backup folder that holds it, else from its own folder.
FILE* SimpleBackupJob::OpenScannedFile(FileSnapshotManager& reader, const BackupFile* file, const CStr& localPath)
{
    std::vector<std::string> roots;
    for (BackupDirectoryConfig* directory = config->backupDirectories.GetFirst(); directory != nullptr;
         directory = config->backupDirectories.NextItem(directory)) {
        roots.push_back(directory->directoryName.value.GetString());
    }
    // A length of 0 means that no backup folder holds the file, and its own folder becomes the
    // root. localPath begins with file->localPath, so a length measured on one fits the other: 7
    // splits /home/u/docs/a.txt into /home/u and /docs/a.txt.
    size_t length = ChosenRootLength(file->localPath, roots);
    if (length == 0) {
        length = strlen(file->localPath);
    }
    const std::string root(localPath.GetString(), length);
    // The identity noted by the walk goes along, so the reader can tell whether the name still
    // leads to the same file.
    return reader.OpenScannedUTF8(root.c_str(), localPath.GetString() + root.size(), &file->scanned);
}

void SimpleBackupJob::RunBackupAddUpdate(int& errors, int& totalFiles, int64_t& totalBytes, int& newFiles,
                                         int64_t& newBytes)
{
    FileSnapshotManager reader(config->useSnapshots.value);
    BackupThreadSearchData* list = searchData;
    // The reader lives on this method's stack, so the list's pointer to it is cleared again at the
    // end.
    list->reader = &reader;
    // The clock starts anew here, so the time limit below covers the uploads and not the search
    // before them.
    list->ResetStartTime();
    {
        // The search has used progress for its own count. It starts again from 0 against the bytes
        // of the new and modified files, and the lock lets a reader see both numbers change
        // together.
        VAutoMutex lock(&stateMutex);
        list->progress = 0;
        list->totalBackupSize = 0;
        for (BackupFile* file = list->files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
            if (file->fileStatus == FileStatusNew || file->fileStatus == FileStatusModified) {
                list->totalBackupSize += file->fileSize;
            }
        }
    }
    const int retryCount = RetryCount();
    const char* bucketName = config->parent->bucketName.value;
    // Remembers the last remote folder known to exist. The list is sorted by remote folder, so the
    // files of one folder follow each other and the disk is asked once for all of them.
    std::string knownRemoteFolder;
    bool haveKnownRemoteFolder = false;
    std::string lastLocalFolder;
    bool connected = false;

    for (BackupFile* file = list->files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
        if (file->fileStatus == FileStatusResourceFork) {
            continue;
        }
        // These files already have a copy on the disk and are counted with its size. If the upload
        // of a modified file fails, the totals therefore still describe the old copy.
        if (file->fileStatus == FileStatusModified || file->fileStatus == FileStatusExisting) {
            ++totalFiles;
            totalBytes += file->previousSize;
        }
        if (file->fileStatus != FileStatusNew && file->fileStatus != FileStatusModified) {
            continue;
        }
        // Whole minutes are compared: with a limit of 10, 599 seconds give 9 and the run goes on,
        // 600 give 10 and it stops. A limit below 1 means none. This test stands between files and
        // does not interrupt an upload.
        if (config->maxBackupMin.value >= 1 && (Now() - list->startTime) / 60 >= config->maxBackupMin.value) {
            abortReason = AbortReasonTimeLimitExceeded;
        }
        // The loop continues instead of ending, so that the files already on the disk further down
        // the list still enter the totals.
        if (CheckAbortOperation()) {
            continue;
        }
        // One id covers all tries of this file: each failed try is tagged with it, and a success
        // passes it to ExternClearException.
        const int activityNumber = CVException::AllocateExceptionActivityID();

        if (!haveKnownRemoteFolder || knownRemoteFolder != file->remotePath) {
            bool exists = false;
            bool failed = false;
            for (int failures = 0;;) {
                try {
                    exists = disk->PathExists(file->remotePath);
                    break;
                } catch (CVException& e) {
                    // The tries follow each other without a pause, retryCount + 1 of them at most.
                    // The error is counted once, after the last.
                    if (failures++ < retryCount) {
                        continue;
                    }
                    failed = true;
                    ++errors;
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e,
                                           "Backup: Failed to get remote directory listing for %s", file->remotePath);
                    if (disk->GetLogger() != nullptr) {
                        disk->GetLogger()->LogOperation(backupLogID, OperationType::GetDirectoryListing, bucketName,
                                                        file->remotePath, 0, 0, Now(), 0, e.codeString, e.errorDetails);
                    }
                    break;
                }
            }
            if (!failed && !exists) {
                // Reached only when the disk answered that the folder is absent; a failed question
                // must not lead to creating it.
                for (int failures = 0;;) {
                    try {
                        SimpleBackupSyncUtilities::CreateDirectoryRecursive(disk, file->localPath, file->remotePath,
                                                                            backupLogID);
                        VELMOR_DEBUG_PRINT(4, "Backup: Create Directory: %s", file->remotePath);
                        break;
                    } catch (CVException& e) {
                        if (failures++ < retryCount) {
                            continue;
                        }
                        failed = true;
                        ++errors;
                        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup: Failed to create remote directory: %s",
                                               file->remotePath);
                        if (disk->GetLogger() != nullptr) {
                            disk->GetLogger()->LogOperation(backupLogID, OperationType::CreateDir, bucketName,
                                                            file->remotePath, 0, 0, Now(), 0, e.codeString,
                                                            e.errorDetails);
                        }
                        break;
                    }
                }
            }
            // Progress moves past the file so that it can still reach its maximum. The folder is
            // not remembered as known, so the next file in it tries again and may add an error of
            // its own.
            if (failed) {
                list->progress += file->fileSize;
                continue;
            }
            knownRemoteFolder = file->remotePath;
            haveKnownRemoteFolder = true;
        }

        // A connection to a network share is made once per local folder. The old one is given up
        // first, and only if there was one.
        if (lastLocalFolder != file->localPath) {
            if (connected) {
                RevertNetworkUserToSelf();
                connected = false;
            }
            ConnectIfNetworkShare(file->localPath, connected);
            lastLocalFolder = file->localPath;
        }

        CStr remotePath;
        remotePath.Format("%s/%s", file->remotePath, file->filename);
        CStr localPath;
        localPath.Format("%s/%s", file->localPath, file->filename);

        int attempts = 0;
        int64_t previousBytes = 0;
        int64_t bytesSent = 0;
        int64_t sentSize = 0;
        bool failed = false;
        // Each round opens the file, sends it and closes it again, so a repeat begins at the first
        // byte. A failed open leaves the loop at once; only a failed upload is repeated.
        do {
            failed = false;
            VELMOR_DEBUG_PRINT(4, "Backup: Start backup of: %s", localPath.GetString());
            int64_t size = 0;
            try {
                if (m_BeforeFileOpen) {
                    m_BeforeFileOpen(localPath);
                }
                // The backed-up folder may be another user's, who can swap any name in it after
                // the walk: only the file the walk saw is read, reached from the backup folder
                // down without following a link.
                list->openFile = OpenScannedFile(reader, file, localPath);
                size = reader.GetFileSize(list->openFile);
                // An empty file has no byte to test and is uploaded as it is.
                if (size > 0) {
                    reader.TestFileReadable(list->openFile);
                }
            } catch (CVException& e) {
                // A file that cannot be opened is not tried again: the break leaves the retry loop
                // without looking at its condition, and failed stays true for the accounting
                // below.
                failed = true;
                ++errors;
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup: Failed to open local file (in use?): %s",
                                       localPath.GetString());
                if (disk->GetLogger() != nullptr) {
                    disk->GetLogger()->LogOperation(backupLogID, OperationType::Write, bucketName, remotePath, size, 0,
                                                    Now(), 0, e.codeString, e.errorDetails);
                }
                reader.CloseFile(list->openFile);
                list->openFile = nullptr;
                break;
            }
            if (size != file->fileSize) {
                VAutoMutex lock(&stateMutex);
                list->totalBackupSize += size - file->fileSize;
            }
            CStr attributes;
            int64_t modified = 0;
            int64_t changed = 0;
            uint32_t windowsAttributes = 0;
            uint32_t mode = 0;
            const CStr* sendAttributes = nullptr;
            // Attributes that are 0 are left out. When the file's data cannot be read,
            // sendAttributes stays null and the upload goes without any.
            if (reader.GetFileInfo(list->openFile, modified, changed, windowsAttributes, mode)) {
                uint32_t bits = static_cast<uint32_t>(SanitizeWin32FileAttributes(windowsAttributes, false));
                if (bits != 0) {
                    attributes.SetUIntKV("wattr", bits);
                }
                if (mode != 0) {
                    attributes.SetInt64KV("mode", static_cast<long>(mode));
                }
                // This is the attribute GetDirEntryModifiedTime looks for in the next run to tell
                // whether the file has changed.
                if (modified != 0) {
                    attributes.SetInt64KV("mtime", static_cast<long>(modified));
                }
                if (changed != 0) {
                    attributes.SetInt64KV("ctime", static_cast<long>(changed));
                }
                sendAttributes = &attributes;
            }
            // Set to 0 before each try, because the handler below uses it as the number of bytes
            // of this try alone.
            list->attemptBytes = 0;
            bytesSent = 0;
            try {
                // The data is pulled through GetBackupFileData, which finds the open file and the
                // reader in the list. The size is that of the open file, not the one the walk
                // noted.
                disk->WriteFile(remotePath, size, &SimpleBackupSyncUtilities::GetBackupFileData, list, true, false,
                                sendAttributes, &bytesSent, nullptr, backupLogID, config);
                // Inside the same try, so a failure in this step repeats the upload of the file
                // too.
                SimpleBackupSyncUtilities::BackupResourceFork(disk, list, localPath, file, backupLogID, config);
                ExternClearException(activityNumber);
                sentSize = size;
            } catch (CVException& e) {
                failed = true;
                // The bytes of the failed try are taken back, since the next one counts them
                // afresh.
                list->progress -= list->attemptBytes;
                e.exceptionActivityID = activityNumber;
                // A try that got further than the one before does not use up a retry. With
                // attempts at 0 it goes to -1 here and back to 0 in the loop condition, so a large
                // file on a poor line can go on as long as it gets further each time.
                if (list->attemptBytes > previousBytes) {
                    --attempts;
                }
                previousBytes = list->attemptBytes;
                // An aborted transfer is no error of the file: raising attempts to the limit ends
                // the loop without counting or logging one.
                if (e.HasNestedException(xOperationAborted)) {
                    attempts = retryCount;
                } else if (attempts >= retryCount) {
                    ++errors;
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup: Failed to upload file: %s",
                                           localPath.GetString());
                    if (disk->GetLogger() != nullptr) {
                        disk->GetLogger()->LogOperation(backupLogID, OperationType::Write, bucketName, remotePath, 0, 0,
                                                        Now(), 0, e.codeString, e.errorDetails);
                    }
                } else {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Backup Upload Retry: %s", localPath.GetString());
                }
            }
            reader.CloseFile(list->openFile);
            list->openFile = nullptr;
        } while (failed && attempts++ < retryCount && !CheckAbortOperation());

        // After a failure the whole size is added, as the bytes of the failed tries were taken
        // back, so progress moves on by one file either way.
        if (failed) {
            list->progress += file->fileSize;
        } else {
            ++newFiles;
            newBytes += bytesSent;
            if (file->fileStatus == FileStatusNew) {
                ++totalFiles;
                totalBytes += sentSize;
            } else {
                // A modified file was counted above with its old size, so only the difference is
                // added: 100 bytes before and 140 sent give 40 more. A new file was not counted
                // yet and adds itself and its full size.
                totalBytes += sentSize - file->previousSize;
            }
        }
    }
    // The connection made for the last local folder has no following file to give it up.
    if (connected) {
        RevertNetworkUserToSelf();
    }
    list->reader = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Deletion and cleanup

void SimpleBackupJob::RunBackupDelete(int& errors)
{
    if (deletedFiles == nullptr) {
        return;
    }
    {
        // Total, start and count change under one lock, because the progress getters read them
        // from other threads during a cleanup.
        VAutoMutex lock(&stateMutex);
        deleteTotal = deletedFiles->Count();
        deleteStartTime = Now();
        deleteCount = 0;
    }
    const int retryCount = RetryCount();
    for (DeletedFileInfo* entry = deletedFiles->entries.GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        // Asked before each entry, so a stop takes effect between deletions and the remaining
        // entries stay on the disk.
        if (CheckAbortOperation()) {
            break;
        }
        VELMOR_DEBUG_PRINT(4, "Backup: Start Delete of: %s", entry->path);
        for (int failures = 0;;) {
            try {
                disk->Delete(entry->path, backupLogID, config);
                break;
            } catch (CVException& e) {
                // A file that is already gone is what the deletion wanted, so it is neither
                // repeated nor counted as an error.
                if (e.code == xFileNotFound) {
                    break;
                }
                // With a retry count of 6 the eighth failure gives up on the entry. It counts as
                // one error, and the loop goes on with the next.
                if (++failures > retryCount + 1) {
                    ++errors;
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Backup Cleanup: Failed to delete file: %s",
                                           entry->path);
                    break;
                }
            }
        }
        VAutoMutex lock(&stateMutex);
        // Counts the entries dealt with, failed ones included, so that the progress reaches
        // deleteTotal.
        ++deleteCount;
    }
}

// Checks the list against the present state just before the deletion, since time has passed since
// the search and the list has been out of the job's hands. An entry stays only if it is a plain
// path, touches no other job's folder or the archive, lies below one of this job's folders that
// can be reached, and has no local counterpart any more. The others are taken off and counted as
// errors.
void SimpleBackupJob::ValidateCleanupList(int& errors)
{
    struct Base {
        std::string remote;
        std::string local;
        bool online;
    };
    std::vector<Base> bases;
    for (BackupDirectoryConfig* directory = config->backupDirectories.GetFirst(); directory != nullptr;
         directory = config->backupDirectories.NextItem(directory)) {
        Base base{WithoutTrailingSlash(directory->basePath.value), WithoutTrailingSlash(directory->directoryName.value),
                  false};
        // Settled once for each folder before the loop. A folder without a remote or a local path
        // counts as not reachable, so nothing is deleted on its account.
        base.online =
            !base.remote.empty() && !base.local.empty() && IsDirectoryOnline(directory->directoryName.value, false);
        bases.push_back(base);
    }
    std::vector<std::string> others;
    if (config->parent != nullptr) {
        std::string archive = WithoutTrailingSlash(config->parent->archivePath.value);
        if (!archive.empty()) {
            others.push_back(archive);
        }
        for (BackupJobConfig* other = config->parent->backupJobs.GetFirst(); other != nullptr;
             other = config->parent->backupJobs.NextItem(other)) {
            if (other->backupJobID.value == config->backupJobID.value) {
                continue;
            }
            for (BackupDirectoryConfig* directory = other->backupDirectories.GetFirst(); directory != nullptr;
                 directory = other->backupDirectories.NextItem(directory)) {
                std::string base = WithoutTrailingSlash(directory->basePath.value);
                // An empty path would overlap every entry, so here it is left out instead of
                // blocking the whole cleanup.
                if (!base.empty()) {
                    others.push_back(base);
                }
            }
        }
    }

    DeletedFileInfo* cursor = nullptr;
    for (DeletedFileInfo* entry = deletedFiles->entries.BeginRemovalIteration(cursor); entry != nullptr;
         entry = deletedFiles->entries.NextRemovalIteration(cursor)) {
        const char* reason = nullptr;
        std::string path = entry->path;
        if (!IsPlainRemotePath(entry->path) || path.back() == '/') {
            reason = "it is not a plain path on the online disk";
        } else {
            for (const std::string& other : others) {
                if (PathsOverlap(other, path)) {
                    reason = "it holds or lies in the archive or another backup job's folder";
                    break;
                }
            }
        }
        // The refusal is the starting point: it holds unless a backup folder below is found that
        // contains the path.
        if (reason == nullptr) {
            reason = "it lies in none of this job's backup folders";
            for (const Base& base : bases) {
                // The length test shuts out the base itself: with the base /B/data,
                // /B/data/old.txt may go but /B/data may not.
                if (base.remote.empty() || path.size() <= base.remote.size() ||
                    !PathContains(base.remote.c_str(), path.c_str(), '/')) {
                    continue;
                }
                // With the local folder out of reach every file in it would look deleted, so
                // nothing below it may go.
                if (!base.online) {
                    reason = "its local backup folder cannot be reached";
                    break;
                }
                // Looked for below the local folder without following a link on the way: a
                // folder another user swapped for a link is not an answer ("cannot be checked").
                const std::string below = path.substr(base.remote.size());
                struct stat info;
                OwnedFd counterpart(OpenEntryBelow(base.local.c_str(), below.c_str(), O_PATH, nullptr, &info));
                // Only "no such entry" and "not a directory on the way" prove that the local file
                // is gone. Another error, such as denied access, leaves the question open, and the
                // remote copy stays. errno is that of OpenEntryBelow, so no other call may come in
                // between.
                if (counterpart.Get() >= 0) {
                    reason = "its local counterpart still exists";
                } else if (errno != ENOENT && errno != ENOTDIR) {
                    reason = "its local counterpart cannot be checked";
                } else {
                    reason = nullptr;
                }
                // The first backup folder that contains the path decides; later ones are not
                // asked.
                break;
            }
        }
        if (reason != nullptr) {
            ++errors;
            CVException refused(xInvalidPath, __FILE__, __LINE__, "", "xInvalidPath", nullptr,
                                static_cast<const char*>(entry->path));
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, refused, "Backup Cleanup: Not deleting %s: %s", entry->path,
                                   reason);
            // Unlinks the entry only, so the iteration can go on, and RunBackupDelete will not
            // meet it.
            deletedFiles->entries.Remove(entry);
        }
    }
}

void SimpleBackupJob::RunBackupCleanup()
{
    // Without a list nothing is logged, but the activity still has to end, or the job would refuse
    // the next start.
    if (deletedFiles == nullptr) {
        SetActivity(OperationType::None, true);
        return;
    }
    VelmorLogger* logger = disk->GetLogger();
    if (logger != nullptr) {
        backupLogID = logger->StartBackupJob();
    }
    int errors = 0;
    {
        // Gives the progress getters proper values while the list is checked. RunBackupDelete sets
        // them again without the refused entries: of 10 entries with 3 refused, the total goes
        // from 10 to 7.
        VAutoMutex lock(&stateMutex);
        deleteStartTime = Now();
        deleteCount = 0;
        deleteTotal = deletedFiles->Count();
    }
    // This must come before the deletion, which deletes whatever is on the list without further
    // questions.
    ValidateCleanupList(errors);
    RunBackupDelete(errors);
    // Errors do not change the text; their number goes to the logger and into m_LastErrors beside
    // it.
    const char* result = abortReason == AbortReasonCanceled         ? "CLEANUP CANCELED"
                         : abortReason == AbortReasonConnectionLost ? "CLEANUP INTERNET CONNECTION LOST"
                                                                    : "CLEANUP COMPLETE";
    if (logger != nullptr) {
        logger->FinishBackupJob(backupLogID, deleteStartTime, static_cast<int32_t>(Now() - deleteStartTime),
                                config->parent->bucketName.value, deleteCount, 0, 0, 0, errors, result,
                                config->jobName.value);
    }
    backupLogID = 0;
    // The list goes and the result is stored before the activity ends, because an idle job may be
    // given its next list at once.
    delete deletedFiles;
    deletedFiles = nullptr;
    {
        VAutoMutex lock(&stateMutex);
        m_LastResult = result;
        m_LastErrors = errors;
    }
    SetActivity(OperationType::None, true);
}
