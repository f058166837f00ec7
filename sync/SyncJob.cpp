// The sync run: see SyncJob.h for the order of a run and its guarantees.
//
// The plan is built folder by folder: for each folder the local entries (read from the
// folder) and the remote entries (its listing) are merged by name, and each name is decided
// once. The decisions go into the scan list (uploads, and downloads of files on both sides),
// the download list (files only on the disk), and the two delete lists. Nothing is changed on
// either side while the plan is built, except folders created locally for remote folders,
// remote files moved aside where a local folder takes their name, local files moved aside
// where a remote folder takes their name, and state-database rows.
#include "SyncJob.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "AsyncThread.h"
#include "BackupDirectorySearch.h"
#include "BoundedWorkers.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "RestoreFileList.h"
#include "SyncLogic.h"
#include "SyncManager.h"
#include "SyncUtil.h"
#include "VFileFinder.h"
#include "VelmorDebug.h"
#include "CVExceptionReport.h"
#include "SyncFileSystemEvent.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

namespace {

const int kDefaultRetryCount = 6;
// Files above this size are never synced.
const int64_t kMaxSyncFileSize = 5368709120LL;
// A file modified less than this many seconds ago is still being written.
const int64_t kQuietSeconds = 15;
const int kMaxQuietRounds = 61;
// File uploads under way at once in one run: enough to hide each request's round trip, few
// enough not to crowd the storage or the machine.
const int kParallelUploads = 8;
// Remote folder listings looked up ahead of the plan's walk at once (see ListingLookAhead).
const size_t kParallelListings = 8;
// State-database rows of the transfers written in one transaction (see RowBatch).
const size_t kRowBatch = 64;

CStr WithoutTrailingSlash(const char* path)
{
    CStr result(path != nullptr ? path : "");
    if (result.GetLength() > 0 && result.EndsWith('/')) {
        CStr left;
        result.GetLeft(result.GetLength() - 1, left);
        return left;
    }
    return result;
}

CStr ParentOf(const CStr& path)
{
    const char* slash = strrchr(path.GetString(), '/');
    if (slash == nullptr) {
        return CStr();
    }
    CStr left;
    path.GetLeft(static_cast<unsigned>(slash - path.GetString()), left);
    return left;
}

// The last name of a path.
CStr NameOf(const CStr& path)
{
    const char* slash = strrchr(path.GetString(), '/');
    return CStr(slash != nullptr ? slash + 1 : path.GetString());
}

bool LocalExists(const char* path, bool* isDirectory)
{
    struct stat info;
    if (lstat(path, &info) != 0) {
        return false;
    }
    if (isDirectory != nullptr) {
        *isDirectory = S_ISDIR(info.st_mode);
    }
    return true;
}

// Sorts folders before files, then by path with "/" before every other character, so that a
// folder comes before the folders below it.
int ComparePaths(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a == '/' ? 1 : *a);
        unsigned char cb = static_cast<unsigned char>(*b == '/' ? 1 : *b);
        if (ca != cb || ca == 0) {
            return ca < cb ? -1 : ca > cb ? 1 : 0;
        }
    }
}

}  // namespace

// Looks up the listings of the remote folders the walk is about to enter, on up to
// kParallelListings threads, in the order the walk will enter them. A listing the disk's cache
// holds past its check interval costs one request to check (another to fetch when it changed);
// made one after the other by the walk, those requests are most of a re-run's time after a
// restart. This only warms the disk's directory cache: the walk still asks for every listing
// itself and decides from what that call returns, so nothing is decided from a look-up made
// here. A look-up that fails is left to the walk's own call, which retries and reports it.
// Threads: Add and the destructor from the walk's thread; the workers call only the disk.
class SyncJob::ListingLookAhead {
public:
    explicit ListingLookAhead(CorvaneBase* disk) : m_Disk(disk) {}
    ~ListingLookAhead()
    {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Stopping = true;
            m_Queue.clear();
        }
        m_Wake.notify_all();
        for (std::thread& thread : m_Threads) {
            thread.join();
        }
    }
    ListingLookAhead(const ListingLookAhead&) = delete;
    ListingLookAhead& operator=(const ListingLookAhead&) = delete;

    void Add(const CStr& path)
    {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Queue.emplace_back(path.GetString());
            if (m_Threads.size() >= kParallelListings || m_Idle > 0) {
                m_Wake.notify_one();
                return;
            }
        }
        try {
            m_Threads.emplace_back([this] { Work(); });
        } catch (const std::system_error& e) {
            // Without a worker the walk lists the folder itself, only later.
            VELMOR_DEBUG_PRINT(3, "Sync: cannot start a listing worker: %s", e.what());
        }
    }

private:
    void Work()
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        for (;;) {
            ++m_Idle;
            m_Wake.wait(guard, [this] { return m_Stopping || !m_Queue.empty(); });
            --m_Idle;
            if (m_Stopping) {
                return;
            }
            const std::string path = m_Queue.front();
            m_Queue.pop_front();
            guard.unlock();
            try {
                DeleteDirectoryList(m_Disk->GetDirectoryListing(path.c_str(), nullptr));
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Sync: listing of %s left to the walk", path.c_str());
            } catch (const std::exception& e) {
                VELMOR_DEBUG_PRINT(3, "Sync: listing of %s left to the walk: %s", path.c_str(), e.what());
            }
            guard.lock();
        }
    }

    CorvaneBase* m_Disk;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::deque<std::string> m_Queue;
    std::vector<std::thread> m_Threads;
    int m_Idle = 0;
    bool m_Stopping = false;
};

// The state-database rows the file transfers write, gathered and written kRowBatch at a time in
// one transaction. Written one by one, each row is a commit of its own (several flushes to the
// device), made under the database's lock: with several transfers at once, those commits were
// most of a run's time. The rows go in the order they were added (one flush at a time, each
// taking the rows in order), so the database ends as it would one row at a time. A row not yet
// written when the process dies leaves the file as the previous run recorded it; the next run
// compares the two sides' contents before it moves anything, so nothing goes twice or is lost.
// Threads: Add from any transfer thread; Flush from the run's thread once they have ended.
class SyncJob::RowBatch {
public:
    enum Kind { Save, ClearInProgress, Confirm };

    explicit RowBatch(SyncDB* db) : m_Db(db) {}
    RowBatch(const RowBatch&) = delete;
    RowBatch& operator=(const RowBatch&) = delete;

    void Add(Kind kind, const char* path, int64_t time = 0, int64_t size = 0)
    {
        bool full = false;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Rows.push_back(Row{kind, path, time, size});
            full = m_Rows.size() >= kRowBatch;
        }
        if (full) {
            Flush();
        }
    }

    // Writes the rows gathered so far; a failure is thrown on once the rows written before it
    // are committed.
    void Flush()
    {
        std::lock_guard<std::mutex> order(m_FlushLock);
        std::vector<Row> rows;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            rows.swap(m_Rows);
        }
        if (rows.empty()) {
            return;
        }
        VAutoMutex lock(m_Db);
        m_Db->BeginTransactionWithRetry();
        try {
            for (const Row& row : rows) {
                switch (row.kind) {
                    case Save:
                        m_Db->AddOrUpdateFileOrDirectory(row.path.c_str(), row.time, row.size);
                        break;
                    case ClearInProgress:
                        m_Db->DeleteFileInProgress(row.path.c_str());
                        break;
                    case Confirm:
                        m_Db->UpdateJobIdFiles(row.path.c_str());
                        break;
                }
            }
        } catch (CVException& e) {
            m_Db->CommitTransactionWithRetry();
            CV_RETHROW(e);
        }
        m_Db->CommitTransactionWithRetry();
    }

private:
    struct Row {
        Kind kind;
        std::string path;
        int64_t time;
        int64_t size;
    };
    SyncDB* m_Db;
    std::mutex m_Lock;
    std::mutex m_FlushLock;
    std::vector<Row> m_Rows;
};

void SyncJob::WriteRow(int kind, const char* path, int64_t time, int64_t size)
{
    if (m_RowBatch != nullptr) {
        m_RowBatch->Add(static_cast<RowBatch::Kind>(kind), path, time, size);
        return;
    }
    switch (kind) {
        case RowBatch::Save:
            m_Db->AddOrUpdateFileOrDirectory(path, time, size);
            break;
        case RowBatch::ClearInProgress:
            m_Db->DeleteFileInProgress(path);
            break;
        default:
            m_Db->UpdateJobIdFiles(path);
            break;
    }
}

void SyncJob::WithRowBatch(const std::function<void()>& transfers)
{
    RowBatch batch(m_Db.get());
    m_RowBatch = &batch;
    try {
        transfers();
    } catch (...) {
        m_RowBatch = nullptr;
        try {
            batch.Flush();
        } catch (CVException& e) {
            ExternDebugPrintException(ExceptionError, e, "Sync: the state of the last transfers was not recorded");
        }
        throw;
    }
    m_RowBatch = nullptr;
    batch.Flush();
}

// One local entry of a folder as the scan reads it.
struct SyncJob::LocalItem {
    bool isDirectory = false;
    int64_t size = 0;
    int64_t modifiedTime = 1;
    EntryIdentity identity;
};

// The upload's data source: reads the open file in pieces, counts the bytes and stops on
// cancel.
struct SyncJob::UploadSource {
    SyncJob* job = nullptr;
    FILE* file = nullptr;
    int64_t currentBytes = 0;

    static bool Read(char* buffer, int* produced, int capacity, void* context)
    {
        UploadSource* source = static_cast<UploadSource*>(context);
        if (source->job->Cancelled()) {
            CV_THROW(xOperationAborted, "The sync was cancelled.");
        }
        int64_t read = source->job->m_Snapshots.ReadFile(buffer, capacity, source->file);
        *produced = static_cast<int>(read);
        source->currentBytes += read;
        return true;
    }
};

SyncJob::SyncJob(QueuedSyncOperation* operation, SyncManager* syncManager)
    : m_Operation(operation),
      m_SyncManager(syncManager),
      m_Disk(operation != nullptr ? operation->GetDisk() : nullptr),
      m_Folder(operation != nullptr ? operation->GetFolderConfig() : nullptr),
      m_Direction(BothWays),
      m_Downloads(new RestoreFileList()),
      m_PlannedDownloads(0),
      m_InProgress(false),
      m_OwnerUid(0xFFFFFFFFu),
      m_OwnerGid(0xFFFFFFFFu),
      m_RunningUid(0xFFFFFFFFu),
      m_RunningGid(0xFFFFFFFFu)
{
    CV_ASSERT(m_Operation != nullptr && m_Disk != nullptr && m_Folder != nullptr);
    m_DirectoryName = WithoutTrailingSlash(m_Folder->directoryName.value);
    m_BasePath = WithoutTrailingSlash(m_Folder->basePath.value);
    m_Direction = static_cast<DirectionSetting>(m_Folder->syncDirection.value);
    m_Rules.reset(new BackupDirectorySearch(m_Folder, true));
    m_ScopeLocal = m_DirectoryName;
    m_ScopeRemote = m_BasePath;
}

SyncJob::~SyncJob() = default;

bool SyncJob::IsSafeRemoteName(const char* name, size_t length)
{
    if (name == nullptr || length == 0 || (length == 1 && name[0] == '.') ||
        (length == 2 && name[0] == '.' && name[1] == '.')) {
        return false;
    }
    return memchr(name, '/', length) == nullptr && memchr(name, '\0', length) == nullptr;
}

// ---------------------------------------------------------------------------------------------
// Small helpers

bool SyncJob::Cancelled() const
{
    if (m_Operation->IsCancelled()) {
        return true;
    }
    return m_SyncManager != nullptr && m_SyncManager->GetAbortOperation()->load() != 0;
}

bool SyncJob::CheckOfflineOrAbort()
{
    return m_SyncManager != nullptr && m_SyncManager->CheckOfflineOrAbort();
}

int SyncJob::RetryCount() const
{
    BucketConfig* config = m_Disk->GetRunningConfiguration();
    return config != nullptr ? std::max(0, static_cast<int>(config->retryCount.value)) : kDefaultRetryCount;
}

CStr SyncJob::CombineLocal(const CStr& folder, const char* name) const
{
    return folder + "/" + name;
}

CStr SyncJob::CombineRemote(const CStr& folder, const char* name)
{
    return folder + "/" + name;
}

void SyncJob::FlagFileInProgress(const char* path)
{
    m_InProgress = true;
    m_Db->AddOrUpdateFileInProgress(path);
}

// ---------------------------------------------------------------------------------------------
// The run

void SyncJob::CheckLocalFolderPath(const char* path)
{
    if (!IsAbsolutePath(path)) {
        CV_THROW_FORMAT(xInvalidPath, "Sync folder \"%s\" is not an absolute path; choose the folder again",
                        path != nullptr ? path : "");
    }
}

void SyncJob::Run()
{
    CheckLocalFolderPath(m_Folder->directoryName.value);
    SanityCheckBasePaths();
    InitializeUserCredentials();
    // Probed in the held folder; the state database asks again by the folder's name.
    IsDirectoryCaseSensitiveAt(m_Root.Get(), m_DirectoryName);
    InitializeDb();
    try {
        ScanAndSync();
    } catch (CVException& e) {
        try {
            CleanupDb(false);
        } catch (CVException& cleanup) {
            ExternDebugPrintException(ExceptionError, cleanup, "Sync: clean-up of the state database failed");
        }
        CV_RETHROW(e);
    }
    CleanupDb(!m_Operation->IsCancelled());
}

void SyncJob::SanityCheckBasePaths()
{
    if (!m_BasePath.IsEmpty() && !m_Disk->PathExists(m_BasePath)) {
        m_Disk->CreateDirectoryRecursive(m_BasePath, 0);
        // A newly made remote folder makes the old state meaningless.
        SyncManager::DeleteSyncDatabaseFromFolder(m_DirectoryName);
    }
    const bool missing = !DirectoryExistsUTF8(m_DirectoryName);
    if (missing && !IsParentVolumeMounted(m_DirectoryName)) {
        CV_THROW_FORMAT(xDriveNotFound, "Sync folder \"%s\" is not available", m_DirectoryName.GetString());
    }
    HoldSyncFolder(missing);
    SyncFileSystemEvent* event = m_Operation->GetEvent();
    if (event == nullptr) {
        return;
    }
    CV_ASSERT(event->GetEntity() == fseFolder);
    m_ScopeLocal = WithoutTrailingSlash(event->GetLocalPath());
    m_ScopeRemote = WithoutTrailingSlash(event->GetRemotePath());
    // The event's folder may be gone on one side: move up to the nearest folder that exists on
    // both, never above the sync folder.
    while ((!m_Disk->PathExists(m_ScopeRemote.IsEmpty() ? "/" : m_ScopeRemote.GetString()) ||
            !DirectoryExistsUTF8(m_ScopeLocal)) &&
           m_ScopeRemote.GetLength() > m_BasePath.GetLength() && m_ScopeLocal.GetLength() > m_DirectoryName.GetLength()) {
        m_ScopeRemote = ParentOf(m_ScopeRemote);
        m_ScopeLocal = ParentOf(m_ScopeLocal);
    }
}

// The sync folder is looked up by its name once, here (a folder chosen through a link is
// followed then, when root made the link or it leads to its maker's own folder), and held open
// for the run: every later look and act below it starts from this descriptor, so a folder, or
// a folder above it, swapped for a link while the run works leads nothing of the run elsewhere.
// A missing sync folder is made in the same step, below the nearest folder of its path that is
// held this way, so it is made where its path really leads or not at all.
void SyncJob::HoldSyncFolder(bool missing)
{
    m_Root.Reset(OpenOrMakeChosenFolder(m_DirectoryName, kKeepOwner, kKeepOwner));
    if (m_Root.Get() < 0) {
        const int error = errno;
        if (error == EACCES) {
            CV_THROW_FORMAT(xInvalidPath,
                            "Sync folder \"%s\" is reached through a link of one user to a folder of another; "
                            "choose the folder itself",
                            m_DirectoryName.GetString());
        }
        if (missing || error == ELOOP || error == ENOTDIR) {
            CV_THROW_FORMAT(xCreateDirectoryFailed,
                            "Could not create sync folder \"%s\": %s stands in its path; choose another folder",
                            m_DirectoryName.GetString(), error == ELOOP ? "a link" : strerror(error));
        }
        CV_THROW_FORMAT(xDriveNotFound, "Sync folder \"%s\" is not available (%d)", m_DirectoryName.GetString(), error);
    }
}

void SyncJob::InitializeUserCredentials()
{
    GetRunningUserIdAndGroup(m_RunningUid, m_RunningGid);
    struct stat held;
    if (fstat(m_Root.Get(), &held) == 0) {
        m_OwnerUid = static_cast<uint32_t>(held.st_uid);
        m_OwnerGid = static_cast<uint32_t>(held.st_gid);
    } else {
        GetFolderUserIdAndGroup(m_DirectoryName, m_OwnerUid, m_OwnerGid);
    }
}

void SyncJob::InitializeDb()
{
    OpenSyncDb();
    m_Db->DeleteMeta("DELETE_ASAP");
    m_Db->SetJobIds();
}

void SyncJob::OpenSyncDb()
{
    const CStr path = m_DirectoryName + "/" + SyncUtil::kSyncDatabaseName;
    const int folder = m_Root.Get();
    if (m_Operation->GetResetDatabase()) {
        for (int i = 0; i < SYNC_DATABASE_FILENAME_META_POSTFIXES_COUNT; ++i) {
            unlinkat(folder, (CStr(SyncUtil::kSyncDatabaseName) + SYNC_DATABASE_FILENAME_META_POSTFIXES[i]), 0);
        }
        if (unlinkat(folder, SyncUtil::kSyncDatabaseName, 0) != 0 && errno != ENOENT) {
            SyncDB stale;
            try {
                stale.OpenInFolder(folder, SyncUtil::kSyncDatabaseName, path);
            } catch (CVException& e) {
                CV_THROW_FORMAT(xDatabaseCantOpen, "Unable to open sync database: %s", path.GetString());
            }
            stale.DeleteAll();
        }
    }
    // A link (or anything but a file of one name) at the database's name was put by someone
    // else, since this service only ever makes a plain file: it is removed from the folder so
    // that a database of the folder's own is made. The database and its side files are then
    // opened in the held folder and never through a link (OpenInFolder), so one swapped in
    // meanwhile is refused, never written through.
    struct stat found;
    if (fstatat(folder, SyncUtil::kSyncDatabaseName, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(found.st_mode) || found.st_nlink != 1)) {
        VELMOR_DEBUG_PRINT(3, "Sync: %s is not a database file of this service; it is replaced", path.GetString());
        unlinkat(folder, SyncUtil::kSyncDatabaseName, 0);
    }
    bool created = fstatat(folder, SyncUtil::kSyncDatabaseName, &found, AT_SYMLINK_NOFOLLOW) != 0;
    for (int attempt = 0;; ++attempt) {
        m_Db.reset(new SyncDB());
        try {
            if (attempt == 0 && OnOpenSyncDbForTesting()) {
                OnOpenSyncDbForTesting()();
            }
            m_Db->OpenInFolder(folder, SyncUtil::kSyncDatabaseName, path);
            break;
        } catch (CVException& e) {
            if (attempt >= 2) {
                CV_RETHROW(e);
            }
            VELMOR_DEBUG_PRINT(3, "Sync: Failed to open the database. Trying to recreate...");
            if (m_Db->IsOpen()) {
                // A database that opens but fails its check holds someone's state: keep it.
                const bool intact = m_Db->IntegrityCheck(true);
                m_Db->Close();
                if (!intact) {
                    CV_THROW(xDatabaseCantOpen,
                             "Sync: Database failed integrity check. Please contact support for assistance.");
                }
            }
            if (unlinkat(folder, SyncUtil::kSyncDatabaseName, 0) == 0) {
                created = true;
            }
        }
    }
    if (!m_Db->IntegrityCheck(true)) {
        m_Db->Close();
        CV_THROW(xDatabaseCantOpen, "Sync: Database failed integrity check. Please contact support for assistance.");
    }
    if (created && m_OwnerUid != 0xFFFFFFFFu) {
        GiveDatabaseToOwner();
    }
}

// The database and its side files, made by this service, go to the folder's owner. The folder
// is that user's: any of those names may be a link or another file by the time this runs. Each
// is opened once without following a link, and only a regular file with a single name that
// this service owns (one it made) is given away, through its descriptor.
void SyncJob::GiveDatabaseToOwner()
{
    const int folder = m_Root.Get();
    std::vector<CStr> names;
    names.push_back(SyncUtil::kSyncDatabaseName);
    for (int i = 0; i < SYNC_DATABASE_FILENAME_META_POSTFIXES_COUNT; ++i) {
        names.push_back(CStr(SyncUtil::kSyncDatabaseName) + SYNC_DATABASE_FILENAME_META_POSTFIXES[i]);
    }
    for (const CStr& name : names) {
        struct stat info;
        OwnedFd file(OpenEntryAt(folder, name, O_RDONLY, nullptr, &info));
        if (file.Get() < 0) {
            if (errno != ENOENT) {
                VELMOR_DEBUG_PRINT(3,
                                   "Sync: Not giving %s/%s to the folder's owner: it is not a file of this "
                                   "service (%d)",
                                   m_DirectoryName.GetString(), name.GetString(), errno);
            }
            continue;
        }
        if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != static_cast<uid_t>(m_RunningUid)) {
            VELMOR_DEBUG_PRINT(3, "Sync: Not giving %s/%s to the folder's owner: it is not a file of this service",
                               m_DirectoryName.GetString(), name.GetString());
            continue;
        }
        if (fchown(file.Get(), m_OwnerUid, m_OwnerGid) != 0) {
            VELMOR_DEBUG_PRINT(3, "Unable to change owner of %s/%s to uid=%d gid=%d.  errno=%d",
                               m_DirectoryName.GetString(), name.GetString(), static_cast<int>(m_OwnerUid),
                               static_cast<int>(m_OwnerGid), errno);
        }
    }
}

void SyncJob::ScanAndSync()
{
    if (m_Operation->GetEvent() == nullptr) {
        VELMOR_DEBUG_PRINT(5, "Sync: Application initiated");
    }
    VELMOR_DEBUG_PRINT(5, "       Local: %s", m_ScopeLocal.GetString());
    VELMOR_DEBUG_PRINT(5, "      Remote: %s", m_ScopeRemote.GetString());
    m_Operation->SetHandledBytes(0);
    m_Operation->SetPlannedBytes(0);

    bool complete = false;
    m_Db->BeginTransactionWithRetry();
    try {
        complete = LoadSearchAndDeleteData();
    } catch (CVException& e) {
        m_Db->CommitTransactionWithRetry();
        CV_RETHROW(e);
    }
    m_Db->CommitTransactionWithRetry();
    if (!complete) {
        return;
    }
    VELMOR_DEBUG_PRINT(5, "*** S Y N C    P L A N   F O R   F O L D E R ***");
    VELMOR_DEBUG_PRINT(5, "%d files/folders considered for upload/backup", static_cast<int>(m_ScanList.size()));
    VELMOR_DEBUG_PRINT(5, "%d files to be downloaded/restored", m_Downloads->Count() + 0);
    VELMOR_DEBUG_PRINT(5, "%d local files and folders to be deleted", static_cast<int>(m_LocalDeletes.size()));
    VELMOR_DEBUG_PRINT(5, "%d remote files and folders to be deleted", static_cast<int>(m_RemoteDeletes.size()));
    VELMOR_DEBUG_PRINT(5, "*** S Y N C    P L A N   F O R   F O L D E R   E N D ***");

    RunSyncAddUpdate();
    m_Operation->IncrementSyncCount(m_Downloads->Count() + static_cast<int>(m_RemoteDeletes.size()) +
                                    static_cast<int>(m_LocalDeletes.size()));
    if (!Cancelled()) {
        RunDownloads();
    }
    int errors = 0;
    if (!Cancelled()) {
        RunRemoteDelete(errors);
    }
    if (!Cancelled()) {
        RunLocalDelete(errors);
    }
}

// ---------------------------------------------------------------------------------------------
// The plan

bool SyncJob::LoadSearchAndDeleteData()
{
    CStr owner;
    owner.Format("%d:%d", static_cast<int>(m_OwnerUid), static_cast<int>(m_OwnerGid));
    m_Downloads->defaultOwner = owner;
    if (Cancelled()) {
        return false;
    }
    // A run for a folder that the rules exclude has nothing to sync.
    if (m_ScopeLocal != m_DirectoryName && m_Rules->StartDirectoryExcluded(m_ScopeLocal)) {
        return false;
    }
    {
        ListingLookAhead lookAhead(m_Disk);
        m_LookAhead = &lookAhead;
        const bool walked = WalkFolder(m_ScopeLocal, m_ScopeRemote, true, true);
        m_LookAhead = nullptr;
        if (!walked) {
            return false;
        }
    }
    // Folders before files, each group in path order: a remote folder is made before what
    // goes into it.
    std::stable_sort(m_ScanList.begin(), m_ScanList.end(), [](const ScanEntry& a, const ScanEntry& b) {
        if (a.isDirectory != b.isDirectory) {
            return a.isDirectory;
        }
        CStr pa = a.remoteFolder + "/" + a.name;
        CStr pb = b.remoteFolder + "/" + b.name;
        return ComparePaths(pa, pb) < 0;
    });
    return !Cancelled();
}

DirectoryList* SyncJob::GetRemoteDirectory(const CStr& path)
{
    const int retries = RetryCount();
    for (int attempt = 0;; ++attempt) {
        try {
            return m_Disk->GetDirectoryListing(path.IsEmpty() ? "" : path.GetString(), nullptr);
        } catch (CVException& e) {
            if (attempt >= retries || Cancelled()) {
                CV_RETHROW(e);
            }
            ThreadSleepMs(5000);
        }
    }
}

// Decides every entry of one folder. localSide/remoteSide: whether the folder exists there
// (a folder on one side only is walked for its entries all the same).
bool SyncJob::WalkFolder(const CStr& localFolder, const CStr& remoteFolder, bool localSide, bool remoteSide)
{
    if (Cancelled()) {
        return false;
    }
    std::map<std::string, LocalItem> local;
    // Names the rules keep out. They stay out on both sides: an excluded local file is not
    // uploaded, and its remote counterpart is neither downloaded over it nor deleted.
    std::set<std::string> excluded;
    if (localSide) {
        // Entered from the sync folder down without following a link: a folder that became a
        // link since it was seen is never read through.
        OwnedFd folder(OpenFolderBelowAt(m_Root.Get(), localFolder.GetString() + m_DirectoryName.GetLength(), false,
                                         kKeepOwner, kKeepOwner));
        DIR* dir = nullptr;
        if (folder.Get() >= 0) {
            const int readable = openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            dir = readable >= 0 ? fdopendir(readable) : nullptr;
            if (dir == nullptr && readable >= 0) {
                close(readable);
            }
        }
        if (dir == nullptr) {
            // An unreadable folder is not an empty one: read as empty, its files would count as
            // deleted here and go from the disk. It is left alone for this run, rows kept.
            const int error = errno;
            const CVException failure = CreateCVException(xFileOpenFailed, "%s (%d)", "xFileOpenFailed", __FILE__,
                                                          __LINE__, "", strerror(error), error);
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, failure,
                                   "Sync: Local folder cannot be read. Files for this folder will be skipped: %s",
                                   localFolder.GetString());
            ConfirmRow(localFolder, true);
            return true;
        }
        while (struct dirent* found = readdir(dir)) {
            const char* name = found->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
                continue;
            }
            struct stat info;
            CStr path = CombineLocal(localFolder, name);
            if (fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            // Links, pipes and devices are not synced: following a link could leave the folder.
            if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
                continue;
            }
            const bool isDirectory = S_ISDIR(info.st_mode);
            if (isDirectory ? SyncUtil::ShouldIgnoreDirectory(name) : SyncUtil::ShouldIgnoreFile(name)) {
                VELMOR_DEBUG_PRINT(5,
                                   isDirectory ? "Sync: Ignoring system or hidden directory \"%s\""
                                               : "Sync: Ignoring system or hidden file \"%s\"",
                                   name);
                continue;
            }
            if (IsExcludedByRules(localFolder, name, isDirectory)) {
                FlagExcludedFileOrDirectory(path, isDirectory);
                excluded.insert(name);
                continue;
            }
            LocalItem item;
            item.isDirectory = isDirectory;
            item.size = isDirectory ? 0 : static_cast<int64_t>(info.st_size);
            item.modifiedTime = std::max<int64_t>(1, static_cast<int64_t>(info.st_mtime));
            item.identity = IdentityOf(info.st_dev, info.st_ino, info.st_mode);
            local[name] = item;
        }
        closedir(dir);
    }

    DirectoryList* listing = nullptr;
    std::map<std::string, DirectoryEntry*> remote;
    if (remoteSide) {
        try {
            listing = GetRemoteDirectory(remoteFolder);
        } catch (CVException& e) {
            if (Cancelled()) {
                return false;
            }
            // The folder's local entries are left alone for this run; their rows are kept.
            m_Db->UpdateJobIdFiles(localFolder);
            m_Db->UpdateJobIdLikeFiles(localFolder);
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e,
                                   "Sync: Remote directory search failed. Files for this directory will be skipped: %s",
                                   remoteFolder.GetString());
            return true;
        }
        const CStr prefix = remoteFolder + "/";
        for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->NextItem(entry)) {
            const char* path = entry->GetPath();
            if (strncmp(path, prefix, prefix.GetLength()) != 0) {
                continue;
            }
            const char* name = path + prefix.GetLength();
            if (!IsSafeRemoteName(name, strlen(name))) {
                m_SkippedRemoteNames.push_back(path);
                CVException skipped(xInvalidFilename, __FILE__, __LINE__, "", "xInvalidFilename", nullptr,
                                    "The name cannot be used for a local file.");
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, skipped, "Sync: Skipping remote file \"%s\"", path);
                continue;
            }
            if (entry->isDirectory ? SyncUtil::ShouldIgnoreDirectory(name) : SyncUtil::ShouldIgnoreFile(name)) {
                continue;
            }
            if (entry->IsSpecialHiddenDir()) {
                continue;
            }
            // Judged at the place where the entry would be on the local side, so both sides of a
            // name get one verdict.
            if (excluded.count(name) != 0 || IsExcludedByRules(localFolder, name, entry->isDirectory)) {
                continue;
            }
            remote[name] = entry;
        }
        // The folders below that the walk enters (in name order, as it does): their listings
        // are looked up ahead of it.
        const bool recursive = m_Operation->GetEvent() == nullptr || m_Operation->GetEvent()->IsRecursive();
        if (m_LookAhead != nullptr && recursive) {
            for (const auto& item : remote) {
                if (item.second->isDirectory) {
                    m_LookAhead->Add(CombineRemote(remoteFolder, item.first.c_str()));
                }
            }
        }
    }

    std::vector<std::string> names;
    for (const auto& item : local) {
        names.push_back(item.first);
    }
    for (const auto& item : remote) {
        if (local.find(item.first) == local.end()) {
            names.push_back(item.first);
        }
    }
    std::sort(names.begin(), names.end());

    try {
        for (const std::string& name : names) {
            if (Cancelled()) {
                DeleteDirectoryList(listing);
                return false;
            }
            auto l = local.find(name);
            auto r = remote.find(name);
            const CStr localPath = CombineLocal(localFolder, name.c_str());
            const CStr remotePath = CombineRemote(remoteFolder, name.c_str());
            ScanEntry entry;
            entry.localFolder = localFolder;
            entry.remoteFolder = remoteFolder;
            entry.name = name.c_str();
            if (l != local.end()) {
                entry.isDirectory = l->second.isDirectory;
                entry.size = l->second.size;
                entry.modifiedTime = l->second.modifiedTime;
                entry.scannedTime = l->second.modifiedTime;
                entry.scanned = l->second.identity;
            }
            const bool hasLocal = l != local.end();
            const bool hasRemote = r != remote.end();

            if (hasLocal && entry.isDirectory) {
                bool remoteFolderThere = false;
                if (hasRemote && !r->second->isDirectory) {
                    // A remote file where the local side has a folder: the file moves aside.
                    RenameDestinationRemote(remotePath);
                } else if (hasRemote) {
                    remoteFolderThere = true;
                }
                if (remoteFolderThere) {
                    m_Db->AddFileOrDirectoryIfMissing(localPath, 1, 1);
                    if (m_Operation->GetEvent() != nullptr && !m_Operation->GetEvent()->IsRecursive()) {
                        m_Db->UpdateJobIdLikeFiles(localPath);
                        continue;
                    }
                } else {
                    MarkNewFile(entry);
                }
                if (!WalkFolder(localPath, remotePath, true, remoteFolderThere)) {
                    DeleteDirectoryList(listing);
                    return false;
                }
                continue;
            }
            if (hasRemote && r->second->isDirectory) {
                bool localFolderThere = false;
                if (hasLocal) {
                    // A local file where the remote side has a folder: the file moves aside and
                    // is uploaded under its conflict name by a later run. One that cannot move
                    // stays, and so does the remote folder.
                    if (!RenameDestination(localPath)) {
                        ConfirmRow(localPath, true);
                        continue;
                    }
                } else if (LocalExists(localPath, nullptr)) {
                    // A link, or anything else the scan does not deliver, where the plan needs a
                    // folder: nothing is created, read or written through it, and nothing of the
                    // remote folder is taken for deleted.
                    const CVException skipped(xInvalidDirectory, __FILE__, __LINE__, "", "xInvalidDirectory", nullptr,
                                              "The local entry of that name is not a folder.");
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, skipped, "Sync: Skipping remote folder \"%s\"",
                                           remotePath.GetString());
                    ConfirmRow(localPath, true);
                    continue;
                }
                const int64_t recorded = m_Db->GetLastModified(localPath);
                const SyncFolderLogicAction action =
                    SyncLogic::Instance().GetSyncFolderLogicAction(m_Direction, false, recorded != 0, true);
                if (action == sfolaDeleteRemote) {
                    m_RemoteDeletes.push_back(DeleteEntry{remotePath, true});
                } else {
                    CV_ASSERT(action == sfolaCreateLocal);
                    // Made in the folder the walk is in, never through a link.
                    OwnedFd created(OpenFolderBelowAt(m_Root.Get(), localPath.GetString() + m_DirectoryName.GetLength(),
                                                      true, m_OwnerUid, m_OwnerGid));
                    if (created.Get() >= 0) {
                        VELMOR_DEBUG_PRINT(5, "Creating missing directory on local: %s", localPath.GetString());
                        for (CStr folder = localPath; folder.GetLength() > m_DirectoryName.GetLength();
                             folder = ParentOf(folder)) {
                            m_Db->AddOrUpdateFileOrDirectory(folder, 1, 1);
                        }
                        localFolderThere = true;
                    } else {
                        VELMOR_DEBUG_PRINT(3, "Failed to create missing directory on local: %s",
                                           localPath.GetString());
                    }
                }
                if (!WalkFolder(localPath, remotePath, localFolderThere, true)) {
                    DeleteDirectoryList(listing);
                    return false;
                }
                continue;
            }
            if (hasLocal && hasRemote) {
                SetSyncFileAction(entry, r->second);
                continue;
            }
            if (hasLocal) {
                MarkNewFile(entry);
                continue;
            }
            // Only on the disk.
            const DirectoryEntry* found = r->second;
            if (LocalExists(localPath, nullptr)) {
                // Something the scan did not deliver (an ignored or special entry): leave it.
                continue;
            }
            const int64_t remoteTime = found->GetLocalModifiedTimeNotZero(found->modifiedTime);
            const SyncDBFileInfo row = RecordedFile(localPath);
            const int64_t recorded = row.lastModified;
            const SyncFileLogicAction action = SyncLogic::Instance().GetSyncFileLogicAction(
                m_Direction, 0, recorded, DecisionTime(remoteTime, found->size, row, 0));
            VELMOR_DEBUG_PRINT(5, "Sync: l: %d, d: %d, r: %d/%d, a: %d, %s, SearchRemotePathForSyncFiles", 0,
                               static_cast<int>(recorded), static_cast<int>(remoteTime),
                               static_cast<int>(found->modifiedTime), static_cast<int>(action), localPath.GetString());
            if (action == sfilaDeleteRemote) {
                m_RemoteDeletes.push_back(DeleteEntry{remotePath, false});
            } else {
                CV_ASSERT(action == sfilaDownload);
                m_Downloads->AddRestoreFile(remotePath, localPath, false, false, remoteTime, true, found->size, this,
                                            false, 0);
                m_PlannedLocal[localPath.GetString()] = std::pair<int64_t, int64_t>(-1, 0);
                ++m_PlannedDownloads;
                m_Operation->AddPlannedBytes(found->size);
                FlagFileInProgress(localPath);
            }
        }
    } catch (CVException& e) {
        DeleteDirectoryList(listing);
        CV_RETHROW(e);
    }
    DeleteDirectoryList(listing);
    return true;
}

bool SyncJob::IsExcludedByRules(const CStr& localFolder, const char* name, bool isDirectory)
{
    // A folder whose settings leave out sub-folders is synced one level deep: its sub-folders are
    // left alone on both sides, the way excluded ones are, so neither side's copy is taken for a
    // deletion.
    if (isDirectory && !m_Folder->includeSubdirs.value) {
        return true;
    }
    const BackupFileIncludeState state = isDirectory ? m_Rules->GetIncludeStateForDirectory(localFolder, name, '/')
                                                     : m_Rules->GetIncludeStateForFile(localFolder, name, '/');
    return state != fileIncluded;
}

void SyncJob::FlagExcludedFileOrDirectory(const char* path, bool isDirectory)
{
    VELMOR_DEBUG_PRINT(5, "Sync: Excluded by the folder's rules: %s", path);
    if (isDirectory) {
        m_Db->DeleteDirectory(path);
    } else {
        m_Db->DeleteFile(path);
    }
    m_Db->AddOrUpdateExcludedFileOrDirectory(path);
}

bool SyncJob::IsHardExclusion(ScanEntry& entry)
{
    if (entry.status == fsResourceFork) {
        return true;
    }
    if (SyncUtil::IsTempSyncFile(entry.name)) {
        return true;
    }
    if (!entry.isDirectory && entry.size > kMaxSyncFileSize) {
        CStr path = CombineLocal(entry.localFolder, entry.name);
        CVException tooBig(xInvalidFilename, __FILE__, __LINE__, "", "xInvalidFilename", nullptr,
                           "The file is larger than 5 GB.");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, tooBig, "Backup: File exceeds maximum size (5GB): %s",
                               path.GetString());
        entry.status = fsExisting;
        return true;
    }
    return false;
}

void SyncJob::MarkNewFile(ScanEntry entry)
{
    const CStr path = CombineLocal(entry.localFolder, entry.name);
    const SyncDBFileInfo row = RecordedFile(path);
    const int64_t recorded = row.lastModified;
    bool deleteLocal = false;
    if (entry.isDirectory) {
        const SyncFolderLogicAction action =
            SyncLogic::Instance().GetSyncFolderLogicAction(m_Direction, true, recorded != 0, false);
        deleteLocal = action == sfolaDeleteLocal;
        if (!deleteLocal) {
            CV_ASSERT(action == sfolaCreateRemote);
        }
    } else {
        const SyncFileLogicAction action = SyncLogic::Instance().GetSyncFileLogicAction(
            m_Direction, DecisionTime(entry.modifiedTime, entry.size, row, 0), recorded, 0);
        VELMOR_DEBUG_PRINT(5, "Sync: l: %d, d: %d, r: %d/%d, a: %d, %s, MarkNewFile",
                           static_cast<int>(entry.modifiedTime), static_cast<int>(recorded), 0, 0,
                           static_cast<int>(action), path.GetString());
        deleteLocal = action == sfilaDeleteLocal;
        if (!deleteLocal) {
            if (IsHardExclusion(entry)) {
                return;
            }
            CV_ASSERT(action == sfilaUpload);
        }
    }
    if (deleteLocal) {
        VELMOR_DEBUG_PRINT(5, "Sync: Delete local (remote was deleted since last sync): %s", path.GetString());
        m_LocalDeletes.push_back(DeleteEntry{path, entry.isDirectory, entry.size, entry.modifiedTime});
        return;
    }
    VELMOR_DEBUG_PRINT(5, "Sync: Copy to remote: %s", path.GetString());
    entry.renameDestination = false;
    entry.status = fsNew;
    entry.direction = sdUpload;
    entry.previousSize = 0;
    m_Operation->AddPlannedBytes(entry.size);
    if (!entry.isDirectory) {
        FlagFileInProgress(path);
    }
    m_ScanList.push_back(entry);
}

void SyncJob::SetSyncFileAction(ScanEntry entry, const DirectoryEntry* remote)
{
    if (IsHardExclusion(entry)) {
        return;
    }
    const CStr path = CombineLocal(entry.localFolder, entry.name);
    const int64_t remoteTime = remote->GetLocalModifiedTimeNotZero(remote->modifiedTime);
    const SyncDBFileInfo row = RecordedFile(path);
    const int64_t recorded = row.lastModified;
    const int64_t localDecision = DecisionTime(entry.modifiedTime, entry.size, row, remoteTime);
    const int64_t remoteDecision = DecisionTime(remoteTime, remote->size, row, localDecision);
    SyncFileLogicAction action =
        SyncLogic::Instance().GetSyncFileLogicAction(m_Direction, localDecision, recorded, remoteDecision);
    VELMOR_DEBUG_PRINT(5, "Sync: l: %d, d: %d, r: %d/%d, a: %d, %s, SetSyncFileAction",
                       static_cast<int>(entry.modifiedTime), static_cast<int>(recorded), static_cast<int>(remoteTime),
                       static_cast<int>(remote->modifiedTime), static_cast<int>(action), path.GetString());
    if ((action == sfilaDownload || action == sfilaUpload || action == sfilaConflict) &&
        FileContentsAreEqual(entry, remote)) {
        VELMOR_DEBUG_PRINT(5, "Sync: Action changed to short-circuit for %s", path.GetString());
        action = sfilaShortCircuit;
    }
    switch (action) {
        case sfilaNone:
        case sfilaShortCircuit:
            m_Db->AddOrUpdateFileOrDirectory(path, remoteTime, entry.size);
            return;
        case sfilaRecord:
            m_Db->AddOrUpdateFileOrDirectory(path, entry.modifiedTime, entry.size);
            return;
        case sfilaDownload:
        case sfilaUpload:
        case sfilaConflict:
            entry.renameDestination = action == sfilaConflict;
            entry.direction = action == sfilaUpload ? sdUpload : sdDownload;
            if (action != sfilaUpload) {
                entry.modifiedTime = remoteTime;
            }
            entry.previousSize = remote->size;
            entry.remoteVersion = remote->GetMarker() != nullptr ? remote->GetMarker() : "";
            entry.status = fsModified;
            m_Operation->AddPlannedBytes(entry.size);
            FlagFileInProgress(path);
            m_ScanList.push_back(entry);
            return;
        default:
            CV_THROW(xAssertFailed, "\"Invalid action for two existing files\"");
    }
}

SyncDBFileInfo SyncJob::RecordedFile(const CStr& path)
{
    SyncDBFileInfo info;
    if (SyncDBFileInfo* row = m_Db->GetSyncDirectoryFile(path)) {
        info = *row;
        delete row;
    }
    return info;
}

int64_t SyncJob::DecisionTime(int64_t time, int64_t size, const SyncDBFileInfo& recorded, int64_t other)
{
    // Times are whole seconds: an edit within the second of the recorded one, or by a tool that
    // puts the time back, reads as unchanged by its time alone. A size other than the recorded
    // one (the size both sides had when they last agreed) is a change all the same; the tables
    // then get a time that matches neither the record nor the other side's.
    if (time == 0 || recorded.lastModified == 0 || time != recorded.lastModified || size == recorded.size) {
        return time;
    }
    int64_t changed = recorded.lastModified + 1;
    while (changed == other) {
        ++changed;
    }
    return changed;
}

bool SyncJob::FileContentsAreEqual(const ScanEntry& entry, const DirectoryEntry* remote)
{
    if (entry.size != remote->size) {
        return false;
    }
    const char* md5 = remote->GetHexMD5();
    if (md5 == nullptr) {
        VELMOR_DEBUG_PRINT(3, "No MD5 hash for %s", remote->GetPath());
        return false;
    }
    // Read from the sync folder down without following a link, as the scan entered it.
    const CStr local = CombineLocal(entry.localFolder, entry.name);
    OwnedFd file(OpenEntryBelowAt(m_Root.Get(), local.GetString() + m_DirectoryName.GetLength(), O_RDONLY, nullptr,
                                  nullptr));
    if (file.Get() < 0) {
        return false;
    }
    MD5Helper helper;
    std::vector<unsigned char> piece(65536);
    ssize_t read;
    while ((read = ::read(file.Get(), piece.data(), piece.size())) > 0) {
        helper.UpdateHash(piece.data(), static_cast<unsigned>(read));
    }
    unsigned char digest[16];
    helper.FinalizeHash(digest);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return strcasecmp(hex, md5) == 0;
}

void SyncJob::CleanupDb(bool complete)
{
    if (m_Db == nullptr || !m_Db->IsOpen()) {
        return;
    }
    m_Db->DeleteFilesInProgress();
    m_Db->CleanupFileAndDirectoryExclusions(m_ScopeLocal);
    if (complete) {
        m_Db->CleanupFileAndDirectoryFiles(m_ScopeLocal);
    }
}

// ---------------------------------------------------------------------------------------------
// Carrying out the plan

void SyncJob::DatabaseInsertRecursive(const CStr& folder)
{
    for (CStr path = folder; path.GetLength() > m_DirectoryName.GetLength(); path = ParentOf(path)) {
        m_Db->AddOrUpdateFileOrDirectory(path, 1, 1);
    }
}

void SyncJob::RemoveFromLocalDeleteList(const char* localPath)
{
    m_LocalDeletes.erase(std::remove_if(m_LocalDeletes.begin(), m_LocalDeletes.end(),
                                        [&](const DeleteEntry& entry) { return strcmp(entry.path, localPath) == 0; }),
                         m_LocalDeletes.end());
}

bool SyncJob::EnsureRemoteFolder(const ScanEntry& entry, const CStr& remote, const CStr& local, CStr& lastCreated)
{
    if (!entry.isDirectory && entry.remoteFolder == lastCreated) {
        return true;
    }
    const CStr target = entry.isDirectory ? remote : entry.remoteFolder;
    const CStr counterpart = entry.isDirectory ? local : entry.localFolder;
    const int retries = RetryCount();
    bool exists = false;
    for (int attempt = 0;; ++attempt) {
        try {
            exists = target.IsEmpty() || m_Disk->PathExists(target);
            break;
        } catch (CVException& e) {
            if (attempt >= retries) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Sync: Failed to get remote directory listing for %s",
                                       target.GetString());
                return false;
            }
        }
    }
    if (!exists) {
        for (int attempt = 0;; ++attempt) {
            try {
                m_Disk->CreateDirectoryRecursive(target, 0);
                DatabaseInsertRecursive(counterpart);
                RemoveFromLocalDeleteList(counterpart);
                VELMOR_DEBUG_PRINT(4, "Sync: Create Directory: %s", target.GetString());
                break;
            } catch (CVException& e) {
                if (attempt >= retries) {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Sync: Failed to create remote directory: %s",
                                           target.GetString());
                    return false;
                }
            }
        }
    }
    lastCreated = entry.remoteFolder;
    return true;
}

void SyncJob::WaitForApps(const char* localPath)
{
    for (int round = 0; round < kMaxQuietRounds; ++round) {
        struct stat info;
        if (lstat(localPath, &info) != 0 || Now() - static_cast<int64_t>(info.st_mtime) >= kQuietSeconds) {
            return;
        }
        ThreadSleepMs(500);
        if (Cancelled()) {
            return;
        }
        ThreadSleepMs(500);
        if (Cancelled()) {
            return;
        }
    }
}

void SyncJob::UploadEntry(ScanEntry& entry)
{
    const int retries = RetryCount();
    const CStr remote = CombineRemote(entry.remoteFolder, entry.name);
    const CStr local = CombineLocal(entry.localFolder, entry.name);
    const int activity = CVException::AllocateExceptionActivityID();
    int64_t size = 0;
    bool failed = false;
    int64_t best = 0;
    for (int attempt = 0;; ++attempt) {
        failed = false;
        UploadSource source;
        source.job = this;
        VELMOR_DEBUG_PRINT(4, "Sync: Start sync of: %s", local.GetString());
        try {
            if (entry.isDirectory) {
                // The folder the scan saw, reached without following a link: a link swapped in
                // since hands on nothing of where it points.
                struct stat info;
                CStr attributes;
                OwnedFd held(OpenEntryBelowAt(m_Root.Get(), local.GetString() + m_DirectoryName.GetLength(), O_PATH,
                                              &entry.scanned, &info));
                if (held.Get() >= 0) {
                    if (info.st_mode != 0) {
                        attributes.SetInt64KV("mode", static_cast<long>(info.st_mode));
                    }
                    if (info.st_mtime != 0) {
                        attributes.SetInt64KV("mtime", static_cast<long>(info.st_mtime));
                    }
                    if (info.st_ctime != 0) {
                        attributes.SetInt64KV("ctime", static_cast<long>(info.st_ctime));
                    }
                }
                m_Disk->SetFileAttributes(remote, attributes, 0);
                m_Db->AddOrUpdateFileOrDirectory(local, 1, 0);
            } else {
                WaitForApps(local);
                try {
                    // The folder is the user's to change at any time (the quiet wait above
                    // gives a minute): only the file the scan saw is read, reached from the
                    // sync folder down without following a link.
                    source.file = m_Snapshots.OpenScannedUTF8(
                        m_Root.Get(), m_DirectoryName, local.GetString() + m_DirectoryName.GetLength(), &entry.scanned);
                    size = m_Snapshots.GetFileSize(source.file);
                    if (size > 0) {
                        m_Snapshots.TestFileReadable(source.file);
                    }
                } catch (CVException& e) {
                    if (LocalExists(local, nullptr)) {
                        VELMOR_DEBUG_PRINT(3, "Sync: Failed to open \"%s\" for upload. %s (%d)", local.GetString(),
                                           e.errorDetails.GetString(), static_cast<int>(e.code));
                        ThreadSleepMs(1000);
                    }
                    m_Snapshots.CloseFile(source.file);
                    WriteRow(RowBatch::Confirm, local);
                    failed = true;
                    break;
                }
                CV_ASSERT(!entry.renameDestination);
                if (size != entry.size) {
                    m_Operation->AddPlannedBytes(size - entry.size);
                }
                int64_t modifiedTime = 0;
                int64_t changeTime = 0;
                uint32_t windowsAttributes = 0;
                uint32_t mode = 0;
                CStr attributes;
                if (m_Snapshots.GetFileInfo(source.file, modifiedTime, changeTime, windowsAttributes, mode)) {
                    if (windowsAttributes != 0) {
                        attributes.SetInt64KV("wattr", static_cast<long>(windowsAttributes));
                    }
                    if (mode != 0) {
                        attributes.SetInt64KV("mode", static_cast<long>(mode));
                    }
                    if (modifiedTime != 0) {
                        attributes.SetInt64KV("mtime", static_cast<long>(modifiedTime));
                    }
                    if (changeTime != 0) {
                        attributes.SetInt64KV("ctime", static_cast<long>(changeTime));
                    }
                } else {
                    modifiedTime = entry.modifiedTime;
                }
                if (Cancelled()) {
                    CV_THROW(xOperationAborted, "The sync was cancelled.");
                }
                if (m_Disk->SupportsExpectedVersionWrites()) {
                    // Only over the version the plan decided against: another client's version
                    // written since is never replaced unseen.
                    m_Disk->WriteFileReplacing(entry.remoteVersion, remote, size, &UploadSource::Read, &source, true,
                                               false, &attributes, nullptr, nullptr, 0, nullptr);
                } else {
                    m_Disk->WriteFile(remote, size, &UploadSource::Read, &source, true, false, &attributes, nullptr,
                                      nullptr, 0, nullptr);
                }
                WriteRow(RowBatch::Save, local, modifiedTime, size);
                WriteRow(RowBatch::ClearInProgress, local);
            }
            ExternClearException(activity);
        } catch (CVException& e) {
            e.exceptionActivityID = activity;
            failed = true;
            if (source.currentBytes > best) {
                // Further than every earlier attempt: this one does not count.
                --attempt;
                best = source.currentBytes;
            }
            if (e.HasNestedException(xOperationAborted)) {
                attempt = retries;
            } else if (e.HasNestedException(xFileExists)) {
                // The disk holds another version than the plan saw: the row stays as it was, so
                // the next run decides between both changes (a conflict copy where both changed).
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Sync: Upload left for the next run: %s",
                                       local.GetString());
                attempt = retries;
            } else if (attempt >= retries) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Sync: Failed to upload file: %s", local.GetString());
            } else {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Sync: Upload Retry: %s", local.GetString());
            }
        }
        m_Snapshots.CloseFile(source.file);
        source.file = nullptr;
        if (!failed || attempt >= retries || CheckOfflineOrAbort() || Cancelled()) {
            break;
        }
    }
    if (failed) {
        WriteRow(RowBatch::Confirm, local);
        m_Operation->AddHandledBytes(entry.size);
    } else if (entry.status == fsNew) {
        m_Operation->AddHandledBytes(size);
    } else {
        m_Operation->AddHandledBytes(size - entry.previousSize);
    }
}

// Folders first, in plan order on this thread (each file's remote folder exists before its
// upload starts, a parent before its children); then the file uploads, kParallelUploads at a
// time. The run's later steps (downloads, deletions) start only after every upload has ended.
// An exception that leaves an upload (one of the state database's, say) lets the uploads under
// way end, starts no new one, and is thrown on from here, as the single-threaded run did.
void SyncJob::RunSyncAddUpdate()
{
    CStr lastCreated;
    bool lastCreatedValid = false;
    std::vector<ScanEntry*> uploads;
    for (ScanEntry& entry : m_ScanList) {
        if (entry.status != fsNew && entry.status != fsModified) {
            continue;
        }
        if (CheckOfflineOrAbort() || Cancelled()) {
            continue;
        }
        const CStr remote = CombineRemote(entry.remoteFolder, entry.name);
        const CStr local = CombineLocal(entry.localFolder, entry.name);
        if (entry.direction == sdDownload) {
            m_Downloads->AddRestoreFile(remote, local, false, false, entry.modifiedTime, true, entry.previousSize, this,
                                        entry.renameDestination, 0);
            m_PlannedLocal[local.GetString()] = std::make_pair(entry.size, entry.scannedTime);
            ++m_PlannedDownloads;
            FlagFileInProgress(local);
            continue;
        }
        m_Operation->IncrementSyncCount(1);
        if (!lastCreatedValid) {
            lastCreated = CStr("\x01");  // matches no folder
            lastCreatedValid = true;
        }
        if (!EnsureRemoteFolder(entry, remote, local, lastCreated)) {
            continue;
        }
        if (entry.isDirectory) {
            UploadEntry(entry);
        } else {
            uploads.push_back(&entry);
        }
    }
    WithRowBatch([&] { RunUploads(uploads); });
}

void SyncJob::RunUploads(const std::vector<ScanEntry*>& uploads)
{
    RunBoundedWorkers(uploads.size(), kParallelUploads, "upload", [&](size_t index) {
        // Offline or cancelled: the remaining uploads are passed over, not failed.
        if (!CheckOfflineOrAbort() && !Cancelled()) {
            UploadEntry(*uploads[index]);
        }
        return true;
    });
}

void SyncJob::RunDownloads()
{
    if (m_Downloads->Count() == 0) {
        return;
    }
    RestoreTask task(m_Disk);
    WithRowBatch([&] { task.RunRestore(m_Downloads.release(), this); });
    m_Downloads.reset(new RestoreFileList());
}

// Remote deletions, files first and then folders from the deepest up. A folder goes only once
// the storage itself (not a cached listing) shows it empty: a folder tree is never deleted as a
// whole, so nothing below it that this run did not decide to delete is lost with it: entries the
// folder's rules exclude, names that cannot be local names, downloads that failed, and files
// another client added since the listing. Such a folder stays, with its row.
void SyncJob::RunRemoteDelete(int& errors)
{
    std::vector<DeleteEntry> order;
    for (const DeleteEntry& entry : m_RemoteDeletes) {
        if (!entry.isDirectory) {
            order.push_back(entry);
        }
    }
    std::vector<DeleteEntry> folders;
    for (const DeleteEntry& entry : m_RemoteDeletes) {
        if (entry.isDirectory) {
            folders.push_back(entry);
        }
    }
    std::stable_sort(folders.begin(), folders.end(), [](const DeleteEntry& a, const DeleteEntry& b) {
        return a.path.GetLength() > b.path.GetLength();
    });
    order.insert(order.end(), folders.begin(), folders.end());

    const int retries = RetryCount();
    bool stopped = false;
    for (const DeleteEntry& entry : order) {
        CStr local = m_DirectoryName;
        local += entry.path.GetString() + m_BasePath.GetLength();
        if (!stopped && (CheckOfflineOrAbort() || Cancelled())) {
            stopped = true;
        }
        if (stopped) {
            ConfirmRow(local, entry.isDirectory);
            continue;
        }
        VELMOR_DEBUG_PRINT(5, "Sync: Start Delete of: %s", entry.path.GetString());
        bool deleted = false;
        bool kept = false;
        for (int attempt = 0;; ++attempt) {
            try {
                if (entry.isDirectory && !RemoteFolderIsEmpty(entry.path)) {
                    kept = true;
                    break;
                }
                m_Disk->Delete(entry.path, 0, nullptr);
                const CStr fork = SyncUtil::PathToResourceForkPath(entry.path, '/');
                if (m_Disk->PathExists(fork)) {
                    m_Disk->Delete(fork, 0, nullptr);
                }
                deleted = true;
                break;
            } catch (CVException& e) {
                if (e.HasNestedException(xOperationAborted)) {
                    break;
                }
                if (e.HasNestedException(xFileNotFound) || e.HasNestedException(xInvalidDirectory)) {
                    // Already gone: another client got there first.
                    deleted = true;
                    break;
                }
                if (attempt > retries) {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Sync: Failed to delete file: %s",
                                           entry.path.GetString());
                    ++errors;
                    break;
                }
            }
        }
        if (kept) {
            VELMOR_DEBUG_PRINT(3, "Sync: Keeping remote folder that holds entries this run did not delete: %s",
                               entry.path.GetString());
        }
        if (!deleted) {
            // Kept, so that the next run decides the entry again from the same recorded time
            // instead of taking the remote entry for a new one.
            ConfirmRow(local, entry.isDirectory);
            continue;
        }
        if (entry.isDirectory) {
            m_Db->DeleteDirectory(local);
        } else {
            m_Db->DeleteFile(local);
        }
    }
}

bool SyncJob::RemoteFolderIsEmpty(const CStr& path)
{
    CStr etag;
    bool dirty = false;
    DirectoryList* listing = m_Disk->GetNetworkDirectoryListing(path, etag, dirty);
    if (listing == nullptr) {
        CV_THROW_FORMAT(xFileNotFound, "Path: %s", path.GetString());
    }
    const bool empty = listing->GetFirst() == nullptr;
    DeleteDirectoryList(listing);
    return empty;
}

void SyncJob::ConfirmRow(const CStr& localPath, bool isDirectory)
{
    m_Db->UpdateJobIdFiles(localPath);
    if (isDirectory) {
        m_Db->UpdateJobIdLikeFiles(localPath);
    }
}

bool SyncJob::HoldsLocalChanges(const CStr& folder) const
{
    const CStr prefix = folder + "/";
    for (const ScanEntry& entry : m_ScanList) {
        if ((entry.status == fsNew || entry.status == fsModified) && entry.direction == sdUpload) {
            const CStr local = entry.localFolder + "/";
            if (strncmp(local, prefix, prefix.GetLength()) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Local deletions: files first, each only while it is still what the scan read; then folders
// from the deepest up, each only once it is empty. A folder is never deleted as a tree: a file
// the run did not decide to delete (one excluded by the rules, ignored, changed or added since
// the scan) keeps its folder.
void SyncJob::RunLocalDelete(int& errors)
{
    std::vector<DeleteEntry> list = m_LocalDeletes;
    std::stable_sort(list.begin(), list.end(), [](const DeleteEntry& a, const DeleteEntry& b) {
        if (a.isDirectory != b.isDirectory) {
            return !a.isDirectory;
        }
        return a.isDirectory ? a.path.GetLength() > b.path.GetLength() : a.path.GetLength() < b.path.GetLength();
    });
    const int retries = RetryCount();
    bool stopped = false;
    for (const DeleteEntry& entry : list) {
        if (!stopped && (CheckOfflineOrAbort() || Cancelled())) {
            stopped = true;
        }
        if (stopped) {
            ConfirmRow(entry.path, entry.isDirectory);
            continue;
        }
        if (entry.isDirectory && HoldsLocalChanges(entry.path)) {
            // The folder went remotely, but something in it is new or changed here: keep it,
            // so that nothing the disk lacks is deleted (the next run makes the folder again).
            VELMOR_DEBUG_PRINT(3, "Sync: Keeping local folder with changes: %s", entry.path.GetString());
            ConfirmRow(entry.path, true);
            continue;
        }
        VELMOR_DEBUG_PRINT(5, "Sync: Local delete: %s", entry.path.GetString());
        // The folder is the user's to change at any time: the entry is looked at and removed by
        // its name in its folder, held open from the sync folder down without following a link,
        // so a folder turned into a link since the scan never leads the delete elsewhere.
        const CStr name = NameOf(entry.path);
        OwnedFd folder(OpenFolderBelowAt(m_Root.Get(), ParentOf(entry.path).GetString() + m_DirectoryName.GetLength(),
                                         false, kKeepOwner, kKeepOwner));
        if (folder.Get() < 0) {
            if (errno != ENOENT) {
                VELMOR_DEBUG_PRINT(3, "Sync: The folder of \"%s\" is no longer the one scanned; it is not deleted",
                                   entry.path.GetString());
                ConfirmRow(entry.path, entry.isDirectory);
                continue;
            }
        }
        struct stat found;
        bool deleted = folder.Get() < 0 || fstatat(folder.Get(), name, &found, AT_SYMLINK_NOFOLLOW) != 0;
        if (!deleted && entry.isDirectory && !S_ISDIR(found.st_mode)) {
            VELMOR_DEBUG_PRINT(3, "Sync: \"%s\" is no longer a folder; it is not deleted", entry.path.GetString());
            ConfirmRow(entry.path, true);
            continue;
        }
        if (!deleted && !entry.isDirectory && !IsAsScanned(found, entry.size, entry.modifiedTime)) {
            // Changed since the scan: the next run decides it as a change.
            VELMOR_DEBUG_PRINT(3, "Sync: \"%s\" changed during the sync; it is not deleted", entry.path.GetString());
            ConfirmRow(entry.path, false);
            continue;
        }
        bool kept = false;
        for (int attempt = 0; !deleted && !kept; ++attempt) {
            if (m_SyncManager != nullptr) {
                m_SyncManager->PostTrashOrDeleteToMonitor(entry.path);
            }
            if (MoveToTrashUTF8(entry.path) == 0) {
                deleted = true;
            } else if (unlinkat(folder.Get(), name, entry.isDirectory ? AT_REMOVEDIR : 0) == 0) {
                deleted = true;
            } else if (entry.isDirectory && (errno == ENOTEMPTY || errno == EEXIST)) {
                VELMOR_DEBUG_PRINT(3, "Sync: Keeping local folder that holds entries this run did not delete: %s",
                                   entry.path.GetString());
                kept = true;
            } else if (attempt > retries) {
                VELMOR_DEBUG_PRINT(3, "Sync: Failed to delete local file: %s)", entry.path.GetString());
                ++errors;
                break;
            }
        }
        if (deleted) {
            if (entry.isDirectory) {
                m_Db->DeleteDirectory(entry.path);
            } else {
                m_Db->DeleteFile(entry.path);
            }
        } else {
            ConfirmRow(entry.path, entry.isDirectory);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Conflict copies and the downloads' call-backs

namespace {

// The rename tests put in place of the real one (null: the real one).
SyncJob::LocalRenameFunction& LocalRename()
{
    static SyncJob::LocalRenameFunction function = nullptr;
    return function;
}

}  // namespace

SyncJob::LocalRenameFunction SyncJob::SetLocalRenameFunctionForTesting(LocalRenameFunction function)
{
    LocalRenameFunction previous = LocalRename();
    LocalRename() = function;
    return previous;
}

bool SyncJob::RenameDestination(const char* localPath)
{
    // Within the file's folder, held open from the sync folder down without following a link:
    // the folder is the user's, and one turned into a link since the scan leads nowhere else.
    // The new name must be free: the rename never replaces what appeared there meanwhile.
    const CStr path(localPath);
    const CStr name = NameOf(path);
    OwnedFd folder(OpenFolderBelowAt(m_Root.Get(), ParentOf(path).GetString() + m_DirectoryName.GetLength(), false,
                                     kKeepOwner, kKeepOwner));
    for (int n = 1;; ++n) {
        const CStr candidate = SyncUtil::PathToConflictedPath(localPath, n);
        const CStr candidateName = NameOf(candidate);
        struct stat taken;
        if (folder.Get() >= 0 && fstatat(folder.Get(), candidateName, &taken, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        int result = -1;
        if (LocalRename() != nullptr) {
            result = LocalRename()(localPath, candidate);
        } else if (folder.Get() >= 0) {
            result = renameat2(folder.Get(), name, folder.Get(), candidateName, RENAME_NOREPLACE);
        }
        if (result != 0) {
            if (folder.Get() >= 0 && errno == EEXIST) {
                continue;  // taken since the look
            }
            const CVException failure =
                CreateCVException(xFileOpenFailed, "%s", "xFileOpenFailed", __FILE__, __LINE__, "", strerror(errno));
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, failure,
                                   "Sync: Could not move \"%s\" aside; the remote version is not downloaded",
                                   localPath);
            return false;
        }
        return true;
    }
}

void SyncJob::RenameDestinationRemote(const char* remotePath)
{
    for (int n = 1;; ++n) {
        const CStr candidate = SyncUtil::PathToConflictedPath(remotePath, n);
        if (m_Disk->PathExists(candidate)) {
            continue;
        }
        m_Disk->CopyMovePath(remotePath, candidate, false, true, false, 0);
        return;
    }
}

CStr SyncJob::GetSyncLocalRoot()
{
    return m_DirectoryName;
}

int SyncJob::GetSyncRootFolder()
{
    return m_Root.Get();
}

std::function<void()>& SyncJob::OnOpenSyncDbForTesting()
{
    static std::function<void()> hook;
    return hook;
}

bool SyncJob::IsSyncCancelled()
{
    return Cancelled();
}

void SyncJob::IncrementDownloadFileSize(int64_t bytes)
{
    m_Operation->IncrementDownloadFileSize(static_cast<long>(bytes));
}

void SyncJob::ClearFileInProgress(const char* localPath)
{
    WriteRow(RowBatch::ClearInProgress, localPath);
}

void SyncJob::UpdateForSkippedFile(const char* localPath)
{
    m_Operation->IncrementSyncCount(-1);
    WriteRow(RowBatch::Confirm, localPath);
}

void SyncJob::SaveToSyncDatabase(const char* localPath, const char*, int64_t time, int64_t size)
{
    WriteRow(RowBatch::Save, localPath, time, size);
}

bool SyncJob::LocalFileAsPlanned(const char* localPath, const struct stat* found)
{
    auto planned = m_PlannedLocal.find(localPath);
    if (planned == m_PlannedLocal.end() || planned->second.first < 0) {
        return found == nullptr;
    }
    return found != nullptr && IsAsScanned(*found, planned->second.first, planned->second.second);
}

bool SyncJob::IsAsScanned(const struct stat& found, int64_t size, int64_t modifiedTime)
{
    // The scan's own reading of a file: its size, and its time in whole seconds, at least 1.
    return S_ISREG(found.st_mode) && static_cast<int64_t>(found.st_size) == size &&
           std::max<int64_t>(1, static_cast<int64_t>(found.st_mtime)) == modifiedTime;
}
