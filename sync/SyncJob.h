// SyncJob: one synchronisation run of one sync folder of an online disk, for one
// QueuedSyncOperation. The sync manager's worker builds it on its stack, calls Run, and
// destroys it; everything happens on that thread but the file uploads and downloads, which run
// on threads of the run's own (see Threads below).
//
// A run, in order:
//   1. preparation: the remote base folder (created when missing, which invalidates the
//      state database), the local folder (created when its volume is there), the folder
//      owner, the state database ".sync.db" (opened, recreated when it can't be opened and
//      passes no integrity check, never deleted when it fails the check);
//   2. the plan, inside one state-database transaction: the local folder is scanned and the
//      remote folder walked folder by folder; each path is decided from its local time, its
//      recorded time and its remote time (SyncLogic; a file whose size is not the recorded one
//      counts as changed even at the recorded time) into one of: upload, download (with a
//      conflict copy when both sides changed), remote deletion, local deletion, or only a
//      row written;
//   3. carrying it out (only for a complete plan that was not cancelled): remote folders, then
//      the uploads several at once, the downloads several at once (conflict downloads after
//      the others), the remote deletions, the local deletions.
//      Remote deletions take the decided files one by one, then each folder from the deepest
//      up, and a folder only when the storage shows it empty: what the run did not decide to
//      delete (excluded or skipped names, failed downloads, files another client added
//      meanwhile) stays;
//   4. clean-up of the state database: in-progress rows always; rows the run neither
//      recorded nor confirmed only after a complete run.
//
// Names from the online disk become local paths only after a check: a remote name that is
// empty, "." or "..", or that holds "/" or NUL, is skipped and reported, so a download never
// lands outside the sync folder. A conflicting download whose local file cannot be moved
// aside is skipped: a local change is never overwritten. A file the user changed while the run
// went on (its size or modification time no longer the scan's) is neither replaced by a
// download nor deleted: the next run decides it as a change. A local folder is deleted only
// once it is empty after its files went, so nothing the run did not decide to delete goes with
// it.
//
// Local links are the user's and are never followed: the scan enters each folder from the sync
// folder down without following a link, and a link (or anything else that is not a folder)
// where the plan needs a folder is left alone and reported, with the remote folder of that
// name kept as it is. A local folder that cannot be read is skipped for the run, rows kept,
// rather than read as empty.
//
// Retries (R = the disk's "retryCount", default 6): a remote listing up to R + 1 attempts
// 5 s apart; an upload up to R + 1 attempts, where an attempt that got further than every
// earlier one does not count; remote and local deletions up to R + 2 attempts without pause.
//
// Threads: Run on the sync manager's worker only. Other threads set the operation's cancel
// flag and the sync manager's abort flag; the run reads them between steps. The file uploads of
// step 3 run on up to kParallelUploads threads that the run starts and joins before it goes on;
// an upload touches only its own plan entry, the disk, the state database (which locks itself;
// the transfers' rows go through a batch written 64 rows to a transaction, in the order they
// came, and wholly before the next step starts) and the operation's counters (atomic). The downloads run the same way, on up to eight threads
// of the RestoreTask's, all ended before the deletions start; the ISyncDownloadRun call-backs
// they make touch only their own path, the state database, the operation's counters and the
// plan's record of what the scan saw (read only while they run). While the plan's walk runs,
// up to eight threads of its own look up the listings of the remote folders it is about to
// enter (they call only the disk; the walk still lists each folder itself), and are joined
// before the walk returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CStrMgr.h"
#include "CVConfiguration.h"
#include "FileSnapshotManager.h"
#include "RestoreTask.h"
#include "SyncDB.h"
#include "VelmorDirectoryUtil.h"

class BackupDirectorySearch;

class CorvaneBase;
class DirectoryEntry;
class DirectoryList;
class QueuedSyncOperation;
class RestoreFileList;
class SyncManager;

class SyncJob : public ISyncDownloadRun {
public:
    // Scan entry status.
    enum FileStatus { fsResourceFork = 0, fsUnknown = 1, fsNew = 2, fsModified = 3, fsExisting = 4 };
    enum SyncDirection { sdUpload = 0, sdDownload = 1 };

    // One local entry of the scan, with what the plan decided for it.
    struct ScanEntry {
        CStr localFolder;
        CStr remoteFolder;
        CStr name;
        int64_t size = 0;
        int64_t previousSize = 0;
        int64_t modifiedTime = 1;
        FileStatus status = fsUnknown;
        SyncDirection direction = sdUpload;
        bool renameDestination = false;
        bool isDirectory = false;
        // The remote version the plan saw (the disk's version of the file; "" for none): an
        // upload replaces only that one.
        CStr remoteVersion;
        // The local modification time the scan read (modifiedTime becomes the remote one when
        // a download is planned).
        int64_t scannedTime = 0;
        // The local entry the scan saw: an upload reads only that one.
        EntryIdentity scanned;
    };
    struct DeleteEntry {
        CStr path;
        bool isDirectory = false;
        // A local file's size and modification time as the scan read them.
        int64_t size = 0;
        int64_t modifiedTime = 0;
    };

    // Neither is owned; both outlive the job. `syncManager` may be null in tests (then no
    // abort flag, no offline wait).
    SyncJob(QueuedSyncOperation* operation, SyncManager* syncManager);
    ~SyncJob() override;
    SyncJob(const SyncJob&) = delete;
    SyncJob& operator=(const SyncJob&) = delete;

    // The whole run; failures are CVExceptions. A folder whose local path is not absolute is
    // refused (xInvalidPath) before anything is touched on either side.
    void Run();

    QueuedSyncOperation* GetActiveOperation() const { return m_Operation; }
    void FlagFileInProgress(const char* path);
    // An entry the folder's include and exclude rules keep out: its row goes (a folder's with
    // everything below it) and the path is recorded as excluded.
    void FlagExcludedFileOrDirectory(const char* path, bool isDirectory);

    // What the last plan held (for reports and tests).
    const std::vector<ScanEntry>& GetScanList() const { return m_ScanList; }
    const std::vector<DeleteEntry>& GetRemoteDeleteList() const { return m_RemoteDeletes; }
    const std::vector<DeleteEntry>& GetLocalDeleteList() const { return m_LocalDeletes; }
    int GetPlannedDownloads() const { return m_PlannedDownloads; }
    // Remote names skipped because they cannot be a local name.
    const std::vector<std::string>& GetSkippedRemoteNames() const { return m_SkippedRemoteNames; }

    // A remote name that may become a local one: not empty, ".", "..", no "/" and no NUL
    // within `length` bytes.
    static bool IsSafeRemoteName(const char* name, size_t length);

    // Throws xInvalidPath unless `path` is absolute. A sync folder's local path must be: a
    // relative one would resolve against whatever folder the service happens to run in, and
    // the restore's paths (which take "/" as their separator only when they begin with it)
    // could not place a single download in it.
    static void CheckLocalFolderPath(const char* path);

    // ---- ISyncDownloadRun (the downloads of this run)
    CStr GetSyncLocalRoot() override;
    int GetSyncRootFolder() override;
    bool IsSyncCancelled() override;
    void IncrementDownloadFileSize(int64_t bytes) override;
    bool RenameDestination(const char* localPath) override;
    void ClearFileInProgress(const char* localPath) override;
    void UpdateForSkippedFile(const char* localPath) override;
    void SaveToSyncDatabase(const char* localPath, const char* remotePath, int64_t time, int64_t size) override;
    bool LocalFileAsPlanned(const char* localPath, const struct stat* found) override;

    // The local rename of conflict copies (a rename that never replaces an existing name);
    // tests put a failing one in. Returns the previous one; null restores the real one.
    using LocalRenameFunction = int (*)(const char* from, const char* to);
    static LocalRenameFunction SetLocalRenameFunctionForTesting(LocalRenameFunction function);
    // Called once per run right before the state database is opened, after the run looked at
    // what stands at its name (null: nothing), so a test can swap a link in at that moment.
    static std::function<void()>& OnOpenSyncDbForTesting();

    // Moves a remote file aside under the first free conflict name.
    void RenameDestinationRemote(const char* remotePath);

private:
    struct LocalItem;
    struct UploadSource;
    class ListingLookAhead;
    class RowBatch;

    void SanityCheckBasePaths();
    // Opens the sync folder for the run, making it when `missing`; throws when neither can be.
    void HoldSyncFolder(bool missing);
    void InitializeUserCredentials();
    void InitializeDb();
    void OpenSyncDb();
    void GiveDatabaseToOwner();
    void ScanAndSync();
    bool LoadSearchAndDeleteData();
    bool WalkFolder(const CStr& localFolder, const CStr& remoteFolder, bool localSide, bool remoteSide);
    DirectoryList* GetRemoteDirectory(const CStr& path);
    void MarkNewFile(ScanEntry entry);
    void SetSyncFileAction(ScanEntry entry, const DirectoryEntry* remote);
    bool FileContentsAreEqual(const ScanEntry& entry, const DirectoryEntry* remote);
    // The recorded row of a file (time 0 when it has none).
    SyncDBFileInfo RecordedFile(const CStr& path);
    // The time one side's file is decided with: its own, unless its size differs from the
    // recorded size at the recorded time; then one that differs from the record and `other`.
    static int64_t DecisionTime(int64_t time, int64_t size, const SyncDBFileInfo& recorded, int64_t other);
    bool IsHardExclusion(ScanEntry& entry);
    bool IsExcludedByRules(const CStr& localFolder, const char* name, bool isDirectory);
    void CleanupDb(bool complete);

    void RunSyncAddUpdate();
    // A state-database row of a transfer (a RowBatch::Kind): into the batch while one is open,
    // else written at once. Any thread.
    void WriteRow(int kind, const char* path, int64_t time = 0, int64_t size = 0);
    // Runs `transfers` with a row batch open and writes what it gathered when they end (also
    // when they throw). The run's thread only.
    void WithRowBatch(const std::function<void()>& transfers);
    // Uploads the files of the plan on up to kParallelUploads threads (this one among them) and
    // returns when all have ended.
    void RunUploads(const std::vector<ScanEntry*>& uploads);
    bool EnsureRemoteFolder(const ScanEntry& entry, const CStr& remote, const CStr& local, CStr& lastCreated);
    void UploadEntry(ScanEntry& entry);
    void WaitForApps(const char* localPath);
    void RunDownloads();
    void RunRemoteDelete(int& errors);
    // Whether the storage (not a cached listing) shows the remote folder without any entry.
    bool RemoteFolderIsEmpty(const CStr& path);
    void RunLocalDelete(int& errors);
    void RemoveFromLocalDeleteList(const char* localPath);
    // Marks the row of a path (and of a folder everything below it) as confirmed by this run,
    // so that the clean-up at its end keeps it.
    void ConfirmRow(const CStr& localPath, bool isDirectory);
    // Whether an upload was planned for something below the local folder.
    bool HoldsLocalChanges(const CStr& folder) const;
    void DatabaseInsertRecursive(const CStr& folder);
    // Whether what lstat found is the file as the scan read it (a regular file of that size
    // and modification time).
    static bool IsAsScanned(const struct stat& found, int64_t size, int64_t modifiedTime);

    bool Cancelled() const;
    bool CheckOfflineOrAbort();
    int RetryCount() const;
    CStr CombineLocal(const CStr& folder, const char* name) const;
    static CStr CombineRemote(const CStr& folder, const char* name);

    QueuedSyncOperation* m_Operation;
    SyncManager* m_SyncManager;
    CorvaneBase* m_Disk;
    BackupDirectoryConfig* m_Folder;
    // The folder's include and exclude rules, as the backup walk applies them.
    std::unique_ptr<BackupDirectorySearch> m_Rules;
    CStr m_DirectoryName;  // the local folder, no trailing "/"
    // The local folder, held open from the start of the run (HoldSyncFolder).
    OwnedFd m_Root;
    CStr m_BasePath;       // the remote folder, no trailing "/"
    CStr m_ScopeLocal;     // the folder this run syncs (the event's, widened to what exists)
    CStr m_ScopeRemote;
    DirectionSetting m_Direction;
    std::unique_ptr<SyncDB> m_Db;
    FileSnapshotManager m_Snapshots;
    std::vector<ScanEntry> m_ScanList;
    std::unique_ptr<RestoreFileList> m_Downloads;
    std::vector<DeleteEntry> m_RemoteDeletes;
    std::vector<DeleteEntry> m_LocalDeletes;
    std::vector<std::string> m_SkippedRemoteNames;
    int m_PlannedDownloads;
    // What the scan saw at each planned download's local path: its size and modification time
    // (size -1: nothing there).
    std::map<std::string, std::pair<int64_t, int64_t>> m_PlannedLocal;
    bool m_InProgress;
    // While the plan's walk runs: the look-up of the listings it is about to need.
    ListingLookAhead* m_LookAhead = nullptr;
    // While the file transfers run: the rows they write, gathered (see RowBatch).
    RowBatch* m_RowBatch = nullptr;
    uint32_t m_OwnerUid;
    uint32_t m_OwnerGid;
    uint32_t m_RunningUid;
    uint32_t m_RunningGid;
};
