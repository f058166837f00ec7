// CorvaneBase: the part of a disk object that every disk layout shares. It owns the disk's
// directory cache, file cache, cache database ("cache.db") and key manager, keeps the list of
// the disk's running network operations, tells its observers of every change made through it,
// checks the disk's access rights, and carries out the file operations of the disk interface
// (reads through the file cache, writes that fill it, entries and listings through the
// directory cache, deletions, copies and moves, one operation-log line per network operation)
// on top of a small set of network operations that each layout supplies. It also keeps the
// archive of old versions: which overwritten or deleted files are kept, under which names, how
// many versions of a file stay, and the cleanup of expired versions.
//
// What it is not: a layout. The network operations (listing, checking, writing, reading,
// deleting, copying objects), the configuration with its storage requests and the vault
// operations are supplied by the derived classes; here the vault operations fail with
// xNotImplemented.
//
// Archived versions: the file N in folder D archived at time T (seconds) is stored at
//
//     <archivePath>D/ARCHIVE<T as %010ld>-N          e.g. /~VersionArchive/docs/ARCHIVE1300000000-a.txt
//     <archivePath>D/._ARCHIVE<T as %010ld>-N        its "._N" companion
//
// The time of the last archive cleanup is kept in the cache database under "lastarchivetime"
// as decimal seconds.
//
// Threads: the interface is called from many threads at once (RPC, network drive, write-back,
// backup and sync). The running-operation list, the observer list and the recent-archive list
// carry their own locks; observers are called on the thread that made the change, under the
// observer list's lock. Per-directory serialisation of listing changes is the directory
// cache's. Shutdown may run while operations are under way on other threads: it only sets
// their cancel flags and waits a bounded time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ActiveOperation.h"
#include "CStrMgr.h"
#include "CacheDB.h"
#include "CorvaneAPI.h"
#include "DirectoryCache.h"
#include "FileCache.h"
#include "FileChangeEvent.h"
#include "IDirectoryProvider.h"
#include "KeyManager.h"
#include "VFastMutex.h"
#include "VObservable.h"
#include "VelmorHTTP.h"
#include "VelmorLAS.h"
#include "VelmorList.h"
#include "VelmorStringArray.h"

class BackupJobConfig;
class BandwidthReporter;
class BucketConfig;
class ConfigArchiveSettings;
class CVException;
class RateLimiterPair;
class S3RequestSigner;
class VelmorLogger;

// Types of the backup vault, which the vault layer defines; here they only give the vault
// operations their slots.
class BackupVaultInfoList;
class BackupDatabaseInfoList;
class BackupGCJournalInfoList;
class ChunkFileInfoList;

// One recent archive event, newest first in the disk's list of at most 11.
struct _RecentArchiveFile {
    CStr path;                    // the file's path with a "._" prefix of its name removed
    bool isResourceFork = false;  // the archived file was the "._" companion
    int64_t archiveTime = 0;      // the time in the archived version's name
    int64_t modifiedTime = 0;     // the modified time of the version archived
    bool companionUsed = false;   // the archive time was already shared with the other fork
    // The archived version's marker where versions have one (2.0 layout), else empty: the
    // archived pointer refers to this marker's content.
    CStr marker;

    _RecentArchiveFile* m_Next[1] = {nullptr};
    _RecentArchiveFile* m_Prev[1] = {nullptr};
};

class CorvaneBase : public CorvaneAPI, public IDirectoryProvider, public VObservable<FileChangeEvent, int, 0> {
public:
    // How many recent archive events the disk remembers.
    static constexpr int kRecentArchiveCount = 11;
    // The longest Shutdown waits for running operations to end, and its polling step.
    static constexpr unsigned int kShutdownWaitMs = 30000;
    static constexpr unsigned int kShutdownPollMs = 10;
    // Cached content is handed out in pieces of this size.
    static constexpr int kCacheReadPieceSize = 1048576;

    // Builds every member; not configured, no settings, no logger.
    CorvaneBase();
    // The members go in reverse order; the directory cache's destructor stops its thread.
    ~CorvaneBase() override;
    CorvaneBase(const CorvaneBase&) = delete;
    CorvaneBase& operator=(const CorvaneBase&) = delete;

    // ---------------------------------------------------------------------------------------
    // The disk interface

    // CreateDirectory and SetFileAttributes are the layouts'.
    void ReadFile(const char* path, HTTPDataReceivedCallback callback, void* userData, bool untracked, bool noCache,
                  int runId) override;
    // -1 (read with ReadFile) when the fetched content cannot be kept in the file cache.
    int OpenCachedContent(const char* path, bool untracked, int runId) override;
    // Null (use OpenCachedContent) when no cache file can be made for the content.
    // A content larger than one range is fetched as ranges of the given size, that many at once
    // (FetchRangeSize, FetchRangeStreams); a smaller one in one request. The layout must read
    // ranges (NetworkReadFileRange) and the object must allow a start past its first byte (not
    // RC4, not content-encoded), else the content comes on one stream.
    std::unique_ptr<ContentFetch> FetchContent(const char* path, bool untracked, int runId) override;
    static constexpr int64_t kFetchRangeSize = 8 << 20;
    static constexpr int kFetchRangeStreams = 4;
    // For tests: smaller ranges, other stream counts. Before any fetch starts.
    void SetFetchRangesForTesting(int64_t rangeSize, int streams)
    {
        m_FetchRangeSize = rangeSize;
        m_FetchRangeStreams = streams;
    }
    void WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                   bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                   BackupJobConfig* job) override;
    DirectoryEntry* GetDirectoryEntry(const char* path) override;
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override;

    // WriteFile that replaces only the version of the file its caller saw. `expectedVersion` is
    // that version as a listing gave it (DirectoryEntry::GetMarker on the 2.0 layout), or ""
    // when the caller saw no file at the path. Right before the new version becomes visible the
    // storage itself (not a cached listing) is asked which version the path holds; when that is
    // another one (another client wrote or deleted the file since), the new content is taken
    // back, nothing the user can see is written, the cached listing learns of the other version,
    // and the write fails with xFileExists. Only layouts with versions
    // (SupportsExpectedVersionWrites) have it; the others fail with xNotSupported.
    void WriteFileReplacing(const char* expectedVersion, const char* path, int64_t size, HTTPDataSourceCallback source,
                            void* userData, bool noCache, bool untracked, const CStr* attributes, int64_t* bytesSent,
                            CStr* newVersion, int runId, BackupJobConfig* job);
    virtual bool SupportsExpectedVersionWrites() { return false; }
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int runId) override;
    void Delete(const char* path, int runId, BackupJobConfig* job) override;
    void RunArchiveCleanup(int days) override;
    // Runs the four-counter check and drops the counts.
    void RunConsistencyCheck() override;
    CStr GetOperationReportXML() override;
    OperationReport* GetOperationReport(OperationReport* report) override;
    bool QuickAccessCheck(int bits) override;

    // ---------------------------------------------------------------------------------------
    // Further operations of the disk object

    // Deletes the directory tree at `path`; `cancel`, when not null, stops it between entries
    // with xOperationAborted.
    virtual void DeleteDirectory(const char* path, const std::atomic<bool>* cancel, int runId, BackupJobConfig* job);
    using CorvaneAPI::RunConsistencyCheck;
    virtual void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) = 0;
    // Finishes the replaces of files that this client recorded and that a kill or a failed
    // storage call left with both versions stored (layouts that record none: nothing). Never
    // throws: what cannot be finished now stays recorded and goes to the debug sink. Called by
    // the write-back queue when it starts and after each upload.
    virtual void FinishPendingReplaces() {}
    // A move in one folder cut off between its two steps (the new name written, the old one
    // not yet removed) leaves the entry's old name standing behind the new one, which a
    // listing shows in its place; once the entry leaves the folder, the old name would show it
    // there again. Removes the names of the entry shown at `shownPath` that stand at
    // `olderPath`, in the same folder, hidden behind it. Nothing for paths in two folders, an
    // entry not shown, or a layout that keeps no such names. A storage failure propagates.
    virtual void RemoveOlderNameOfEntry(const char* /*olderPath*/, const char* /*shownPath*/) {}
    // The cache operations never throw: a failure goes to the debug sink.
    virtual void ClearFileCache();
    virtual void ClearDirectoryCache();
    virtual bool SupportsAttributes();
    virtual void ExpireFileCache();
    // Writes the dirty directories back, then makes every cached listing due for a check.
    virtual void ExpireDirectoryCache();
    virtual void SetRateLimiter(RateLimiterPair* limiters) = 0;
    // Cancels every running operation and waits (at most kShutdownWaitMs) until none runs,
    // cancelling again every kShutdownPollMs; then shuts the file cache and the directory cache
    // down (the latter writes the dirty directories back once more).
    virtual void Shutdown();
    // Sets the cancel flag of the operation with this id, or of every operation for -1.
    virtual void CancelActiveOperation(int operationId);
    virtual void SetInitialConfiguration(BucketConfig* config, S3RequestSigner* signer,
                                         BandwidthReporter* reporter) = 0;
    virtual void Reconfigure(BucketConfig* config) = 0;
    virtual void UpdateLoginTicket() = 0;
    virtual void UpdateVelmorServer() = 0;
    // Whether any operation is running.
    virtual bool IsActive();

    // The backup vault's storage: only the 2.0 layout has it; here each raises xNotImplemented.
    // `type` is a BackupDatabaseType (0 database, 1 cleanup journal).
    virtual BackupVaultInfoList* GetBackupVaultList();
    virtual BackupDatabaseInfoList* GetBackupDatabases(const char* vaultGUID);
    virtual BackupGCJournalInfoList* GetBackupGCJournals(const char* vaultGUID);
    virtual int ReadBackupDatabase(const char* vaultGUID, int backupId, int type, HTTPDataReceivedCallback callback,
                                   void* userData, int runId);
    virtual int64_t WriteBackupDatabase(const char* vaultGUID, int backupId, int baseBackupId, int type, int64_t size,
                                        HTTPDataSourceCallback source, void* userData, int runId);
    virtual void ReadChunkFile(const char* vaultGUID, int64_t chunkId, HTTPDataReceivedCallback callback,
                               void* userData, int runId);
    virtual void WriteChunkFile(const char* vaultGUID, int64_t chunkId, int64_t size, HTTPDataSourceCallback source,
                                void* userData, int runId);
    virtual void DeleteChunkFile(const char* vaultGUID, int64_t chunkId, int runId);
    virtual void WriteBackupInfo(const char* vaultGUID, const char* configGUID, const char* machineId,
                                 const char* computerName, int64_t timeStamp, const char* oldConfigGUID,
                                 const char* oldMachineId, const char* oldComputerName);
    virtual void DeleteEntireBackup(const char* vaultGUID, int runId);
    virtual void DeleteBackupDatabase(const char* vaultGUID, int backupId, int runId);
    virtual ChunkFileInfoList* GetChunkFileList(const char* vaultGUID, uint64_t maximumCount);
    virtual std::set<int64_t> CheckStorageForChunks(const char* vaultGUID, const std::set<int64_t>& chunkIds);
    // `cancel` (not owned, null: none) ends the session's transfer retries and their waits
    // once set; it must outlive the session.
    virtual CStr GCStart(const char* vaultGUID, int runId, const std::atomic<bool>* cancel = nullptr);
    virtual void GCCreateChunk(const char* session, int64_t chunkId, int runId);
    virtual bool GCDownloadAndRepackChunk(const char* vaultGUID, const char* session, int64_t chunkId, CStr& moveMap,
                                          int runId);
    virtual bool GCUploadChunk(const char* vaultGUID, const char* session, int64_t chunkId, int runId);
    virtual void GCComplete(const char* session, int runId);
    virtual bool CanRunValidation();

    // ---------------------------------------------------------------------------------------
    // Network operations of the layouts, on which the file operations build

    // Lists the directory on the server (IDirectoryProvider).
    DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) override = 0;
    bool CheckPathModified(const char* path, bool checkServer, CStr& etag, int64_t* modifiedTime) override = 0;
    // Uploads `size` bytes pulled from `source`. `newVersion` receives the object's ETag in
    // the simple layouts, the file's new marker in the 2.0 layout. The layout decides whether
    // the old version is archived first.
    virtual void NetworkWriteFile(const char* path, int64_t size, const CStr* attributes, HTTPDataSourceCallback source,
                                  void* userData, ActiveOperation* operation, int64_t& bytesSent, CStr& newVersion,
                                  int runId, BackupJobConfig* job) = 0;
    // The same, replacing only `expectedVersion` (see WriteFileReplacing). Here: xNotSupported.
    virtual void NetworkWriteFileReplacing(const char* expectedVersion, const char* path, int64_t size,
                                           const CStr* attributes, HTTPDataSourceCallback source, void* userData,
                                           ActiveOperation* operation, int64_t& bytesSent, CStr& newVersion, int runId,
                                           BackupJobConfig* job);
    // Downloads the object of `path`: `headers` once with the reply headers, then `callback`
    // for each piece; `etag` receives the object's ETag when the layout knows it.
    virtual void NetworkReadFile(const char* path, HTTPDataReceivedCallback callback, HTTPHeadersCallback headers,
                                 void* userData, CStr& etag) = 0;
    // Downloads bytes [begin, end) of the object of `path` (fewer when it ends sooner) as
    // NetworkReadFile does the whole. `objectName`, when empty, receives the object the layout
    // found for the path, and every later range of the file passes it back so that all read the
    // same object, and `etag` with it what NetworkReadFile's etag receives; `version` (an ETag
    // of an earlier answer, or empty) pins the object's version
    // (BaseStorageRequest::ReadFileRange). A broken transfer resumes where it stopped, with the
    // disk's read retries, and only then are the headers of its answer not passed on again. Here:
    // xNotSupported, for layouts that can only read an object whole.
    virtual void NetworkReadFileRange(const char* path, CStr& objectName, CStr& etag, int64_t begin, int64_t end,
                                      const char* version, HTTPDataReceivedCallback callback,
                                      HTTPHeadersCallback headers, void* userData);
    virtual void NetworkDeleteFile(DirectoryEntry* entry, int runId, BackupJobConfig* job) = 0;
    virtual void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int runId) = 0;
    // Whether the children of a directory being deleted go with it: false where another name of
    // the directory still holds them (a layout whose moved directory keeps its children under
    // its old name until the move's second step). A failure propagates, and nothing is deleted.
    virtual bool ChildrenGoWithDirectory(DirectoryEntry*) { return true; }
    // A folder's deletion removes what this client's listing of it held (`seen`: the markers of
    // its entries). Right before the folder's pointer goes (`pointerGone` false) and again right
    // after it went (true: another client's write into the folder may land in between), a
    // layout that can tell looks at the folder as stored now: an entry that is not among them
    // was written by another client since and stays, and so does the folder, whose pointer is
    // written again when it had gone: xFolderNotEmpty. Here: nothing.
    virtual void KeepFolderWithOthersEntries(DirectoryEntry* /*entry*/, const std::set<std::string>& /*seen*/,
                                             bool /*pointerGone*/)
    {
    }
    virtual void NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                          ActiveOperation* operation, int runId) = 0;
    virtual void NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                     int runId) = 0;
    // The storage service's metadata header prefix ("x-amz-meta-", "X-Object-Meta-").
    virtual CStr GetMetadataPrefix() = 0;

    // ---------------------------------------------------------------------------------------
    // Access, notices, observers, accessors

    // Returns when any of the bits is granted; else xAccessDenied naming "read" (bits 1) or
    // "write". After a failed key set-up no write is granted (SetKeySetupFailed).
    void CheckBucketAccess(int bits);
    // Set by a layout's SetupKeyManager when the disk's keys could not be set up (its password
    // opens no key file, or the key file cannot be found beside encrypted content): a write
    // then would store content unencrypted or under a key nobody else has, so none is let
    // through until a set-up succeeds. Any thread.
    void SetKeySetupFailed(bool failed) { m_KeySetupFailed.store(failed); }

    // Builds a notice with source local and delivers it to every observer at once.
    void NotifyObservers(const char* path, FileSystemEntity entity, FileSystemOperation operation);
    void NotifyObservers(const char* path, const char* sourcePath, FileSystemEntity entity,
                         FileSystemOperation operation);
    using VObservable<FileChangeEvent, int, 0>::NotifyObservers;
    // Another client changed the disk: drop or expire what the caches hold of the change.
    void ExpireClearCacheForFileChange(const FileChangeEvent& event);

    // Observers of the directory cache's write-backs (the directory paths of each pass).
    void AddDirectoriesFlushedObserver(IObserver<VelmorStringArray, int>* observer, int cookie);
    void RemoveDirectoriesFlushedObserver(IObserver<VelmorStringArray, int>* observer);

    // Appends one element per running operation, in list order (the body of
    // GetOperationReportXML).
    void GetActiveOperationXML(CStr& out);

    bool Configured() const { return m_Configured; }
    BucketConfig* GetRunningConfiguration() const { return m_RunningConfig; }
    VelmorLogger* GetLogger() const { return m_Logger; }
    // Not owned; null logs nothing.
    void SetVelmorLogger(VelmorLogger* logger) { m_Logger = logger; }
    FileCache* GetFileCache() { return &m_FileCache; }
    CacheDB* GetCacheDB() { return &m_CacheDB; }
    DirectoryCache* GetDirectoryCache() { return &m_DirectoryCache; }
    KeyManager* GetKeyManager() { return &m_KeyManager; }
    ActiveOperationList* GetActiveOperations() { return &m_ActiveOperations; }
    // A copy of the current encryption key; empty when the disk has none.
    CStr GetEncryptionKey();

    // ---------------------------------------------------------------------------------------
    // Uploads through the relay server

    // Whether an upload of `size` bytes should be a block-level update: at least 1048576
    // bytes, "deltaUpdates" on and a login ticket held.
    bool ShouldUpdate(const char* path, int64_t size);
    // Whether it should be resumable: at least 5242880 bytes and "uploadResume" on.
    bool ShouldResume(const char* path, int64_t size);
    // The progress callback of server-side copies: sets the progress from the percentage and
    // stops the copy with xOperationAborted once the operation is cancelled.
    static void CopyProgress(int percent, ActiveOperation* operation);

    // ---------------------------------------------------------------------------------------
    // The archive of old versions

    // Whether an overwritten (`isDelete` false) or deleted file is archived.
    bool ShouldArchive(const char* path, int runId, bool isDelete, int64_t size, BackupJobConfig* job);
    // Whether a version last modified at `modifiedTime` is to be archived, and under which
    // path and time; `sharedTime` tells that the time was shared with the file's other fork.
    // False also when this version was archived a moment ago; with a `marker`,
    // `alreadyArchived` (optional) then tells whether it was this very marker, whose content an
    // archived pointer now refers to (a different marker with the same time does not count).
    bool GetFileArchivePath(const char* path, int64_t modifiedTime, bool& sharedTime, CStr& archivePath,
                            int64_t& archiveTime, const char* marker = nullptr, bool* alreadyArchived = nullptr);
    void AddRecentArchive(const char* path, int64_t modifiedTime, int64_t archiveTime, bool companionUsed,
                          const char* marker = nullptr);
    // GetFileArchivePath and, when it gives a path, AddRecentArchive in one step under the
    // recent-archive lock, so that of two changes that archive the same version at once exactly
    // one gets the path and the other learns that the version is archived.
    bool ClaimFileArchivePath(const char* path, int64_t modifiedTime, const char* marker, bool& sharedTime,
                              CStr& archivePath, int64_t& archiveTime, bool& alreadyArchived);
    // Takes back a claim whose archived version was not stored after all, so that the next
    // change of that version archives it again instead of taking it for archived.
    void WithdrawArchiveClaim(const char* path, int64_t modifiedTime, const char* marker);
    // Keeps at most "maxArchiveCount" versions of the file just archived at `archivePath`,
    // counted over every folder GetArchiveFolders gives for its folder.
    void TrimArchiveOfFile(const char* archivePath, int runId, BackupJobConfig* job);
    // The folders that hold the versions archived into `folder` (a folder of the archive):
    // `folder` itself here. A layout where two clients can each make the same archive folder
    // at once gives every one of them that stands.
    virtual std::vector<CStr> GetArchiveFolders(const char* folder);
    // 0 when no cleanup was recorded or the value cannot be read.
    int64_t GetLastArchiveCleanupTime();
    void UpdateArchiveCleanupTime(int64_t time);

    // Hands a cached file to `callback` in pieces of kCacheReadPieceSize bytes, with the
    // operation's progress and cancel flag.
    static void ReadCacheFile(FILE* file, HTTPDataReceivedCallback callback, void* userData,
                              ActiveOperation* operation);

    // Tests: what a connection failure runs in place of the Internet check asked at once
    // (null function: the real check again).
    void SetConnectionFailureCheckForTesting(std::function<void()> check) { m_ConnectionFailureCheck = check; }

protected:
    // What stops a recursive deletion between entries: an outside flag or an operation's
    // cancel flag (either may be null).
    struct CancelSource {
        const std::atomic<bool>* flag = nullptr;
        const ActiveOperation* operation = nullptr;
        bool IsSet() const
        {
            return (flag != nullptr && flag->load()) || (operation != nullptr && operation->IsCancelled());
        }
    };

    // The download of FetchContent, on the fetch's thread: in ranges where it can, else whole.
    void RunContentFetch(ContentFetch& fetch, const CStr& path, bool untracked, int runId, int64_t cachedBefore,
                         FILE* cacheFile, int64_t writeID);
    // Fetches the content in ranges; false when nothing was fetched because the layout or the
    // object cannot be read in ranges. Otherwise the fetch has finished or failed.
    bool RunRangedContentFetch(ContentFetch& fetch, const CStr& path, bool untracked, int runId, int64_t cachedBefore,
                               FILE* cacheFile, int64_t writeID);
    void RunWholeContentFetch(ContentFetch& fetch, const CStr& path, bool untracked, int runId, int64_t cachedBefore,
                              FILE* cacheFile, int64_t writeID);
    // The log line of one network operation begun at `startTime`; `failure` null means "OK".
    // A connection failure also asks the Internet check at once.
    void LogNetworkOperation(int runId, OperationType type, const char* path, int64_t size, int64_t amount,
                             int64_t startTime, const CVException* failure);
    // Deletes one file: its network deletion (the layout archives first when due), its cached
    // content and its entry in the parent's cached listing; logs.
    void DeleteFileEntry(DirectoryEntry* entry, int runId, BackupJobConfig* job);
    // Deletes a directory tree depth first; no notices for the children.
    void DeleteDirectoryEntry(DirectoryEntry* entry, const CancelSource& cancel, int runId, BackupJobConfig* job);
    // Cleans one archive folder; returns the number of entries that remain in it.
    int CleanupArchiveDirectory(const char* folder, int64_t cutoff, ActiveOperation* operation, int runId);
    // Drops nameless entries and non-archive files, then sorts files (by original name, newest
    // first) before directories.
    void FilterAndSortArchiveListing(DirectoryList* listing, const char* folder);
    // The disk's "archivePath" (empty before configuration).
    CStr GetArchivePath() const;

    bool m_Configured;
    BucketConfig* m_RunningConfig;  // not owned
    std::atomic<bool> m_KeySetupFailed{false};

private:
    void RunConnectionFailureCheck();
    // WriteFile and WriteFileReplacing (expectedVersion null for the former).
    void WriteFileVersion(const char* expectedVersion, const char* path, int64_t size, HTTPDataSourceCallback source,
                          void* userData, bool noCache, bool untracked, const CStr* attributes, int64_t* bytesSent,
                          CStr* etag, int runId, BackupJobConfig* job);

    DirectoryCache m_DirectoryCache;
    FileCache m_FileCache;
    CacheDB m_CacheDB;
    KeyManager m_KeyManager;
    int64_t m_FetchRangeSize = kFetchRangeSize;
    int m_FetchRangeStreams = kFetchRangeStreams;
    VelmorLogger* m_Logger;  // not owned
    ActiveOperationList m_ActiveOperations;
    VelmorList<_RecentArchiveFile, VFastMutex, 0> m_RecentArchives;
    VelmorLAS<_RecentArchiveFile, _RecentArchiveFile, VFastMutex> m_RecentArchivePool;
    std::function<void()> m_ConnectionFailureCheck;
};
