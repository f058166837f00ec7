// CorvaneManager: the engine core of the background service. The service creates exactly one with
// Create, loads the settings through it, starts it, calls its Think about once a second, shuts
// it down and deletes it; the monitor reaches the same object through RPC ("mgr." calls).
//
// It holds the active settings tree, one BucketManager per running online disk (in start order),
// the manager tasks, the operation logger, the two bandwidth limiters, the request signer, the
// drive-mapping thread, the update checker and the seams of ManagerSeams.h (change-notice relay,
// remote change monitor).
//
// States: msUnconfigured after construction; SetConfig (and LoadConfig when a file was loaded)
// gives msStopped; a Startup that completes gives msStarted; Shutdown gives msStopped and forgets
// the settings (IsConfigured is false then). Reconfigure keeps the state.
//
// Start-up order: login, the system-log line, the remote change monitor, a new change-notice
// relay, every disk in settings order, then every drive. Shut-down order: manager tasks, then
// per disk (bandwidth reports flushed first) other clients' notices no longer handed to it, drive
// unmounted and waited for, disk manager shut down (its last write-back still announced), change
// observing stopped; then the remote change monitor.
//
// Disk managers and the drive thread. Before a disk manager is shut down its unmount is queued
// and the drive thread's queue drained (60 s at most); when the drain runs out of time (a mount
// that hangs) the disk manager's Shutdown waits for the job that still holds it
// (AsyncDriveMapper.h), so a disk manager is deleted only after its last drive job. A disk
// manager whose start fails is forgotten everywhere (list, change relay, remote change monitor)
// before it is deleted.
//
// Threads and locks: the manager mutex (recursive) is held by every operation that touches
// settings, disks or tasks and by the whole of Think, so RPC calls and the think pass exclude
// each other. Without the lock: IsConfigured, GetManagerState, GetEmptyConfiguration,
// HandleMethodCall, the Post forwards, GetRequestSigner, GetBandwidthReporter, MapDrive and
// UnmapDrive (drive thread), TestTarnlinkConnection.
#pragma once

#include <vector>

#include "BucketManagerHost.h"
#include "CorvaneManagerEvents.h"
#include "FileChangeEvent.h"
#include "ICVManager.h"
#include "ManagerSeams.h"
#include "NotifexClientSingleton.h"
#include "RateLimiter.h"
#include "RemoteRequestSigner.h"
#include "TaskList.h"
#include "UpdateCheckSchedule.h"
#include "VFastMutex.h"
#include "VObservable.h"
#include "VXRDispatcher.h"
#include "VelmorDebug.h"
#include "VelmorUpdater.h"

class AsyncDriveMapper;
class BandwidthReporter;
class BucketManager;
class ConfigAmazonAccount;
class ConfigProxyServer;
class ManagerTask;
class S3RequestSigner;
class VelmorLogger;

class CorvaneManager : public ICVManager,
                       public VXRCallable,
                       public IUpdaterResponse,
                       public INotifexObserver,
                       public BucketManagerHost,
                       public IDebugManager {
public:
    // The settings file when LoadConfig names no other.
    static const char* const kDefaultConfigFileName;
    // How long a failed ticket renewal waits before the next try, in seconds.
    static constexpr long kRenewalRetryDelay = 60;

    // Makes the one manager (the caller owns it). events and delegate are not owned; either may
    // be null. Registers the manager with the debug sink.
    static CorvaneManager* Create(CorvaneManagerEvents* events, CorvaneManagerDelegate* delegate);
    // Set-ups without the maker's relay servers (the local default of the run command): every disk
    // the engine is given sends its files straight to the storage, with block-level updates and
    // resumable uploads off, whoever wrote its settings.
    static void SetWithoutRelayServers(bool without);
    // What SetWithoutRelayServers asks of one disk the engine is given (nothing without it).
    static void KeepDiskOffRelayServers(BucketConfig* disk);
    // The owner calls Shutdown first.
    ~CorvaneManager() override;

    // ---- ICVManager (the service side of every operation)
    bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                    const char* overrideConfigFilename) override;
    // Takes the settings over, stopped. Settings whose cache folder cannot be made are deleted
    // and refused with xCreateCacheDirectoryFailed; settings with a sync folder whose local path
    // is not absolute, with xInvalidPath. The engine then keeps what it had.
    void SetConfig(GlobalConfig* configuration) override;
    // Refuses (and deletes) settings with a relative sync folder path as SetConfig does.
    void Reconfigure(GlobalConfig* configuration) override;
    // Writes the settings file. A file that cannot be written throws xFileWriteFailed over the
    // cause (the caller tells the user: the changes would be gone at the next start); without
    // settings it does nothing.
    void SaveConfig(ShouldAllowUserInteraction allowUserInteraction) override;
    void DeleteConfig() override;
    int GetManagerState() override { return m_State; }
    // Refuses (and deletes) a disk with a relative sync folder path as SetConfig does.
    int AddBucket(BucketConfig* configuration) override;
    int AddBackupJob(int bucketID, BackupJobConfig* configuration) override;
    void RemoveBackupJob(int bucketID, int backupJobID) override;
    void RemoveBucket(int bucketID) override;
    void Login(bool firstLogin) override;
    void Startup() override;
    void Shutdown() override;
    void Think(long now) override;
    CVException* CopyLastOnlineException() override;
    GlobalConfig* GetActiveConfiguration() override;
    GlobalConfig* GetEmptyConfiguration() override;
    void FlushLogs() override;
    BackupLog* GetLastBackupLogEntry(int* lastModifiedTime) override;
    OperationReport* GetActiveOperationReport(int bucketID) override;
    OperationReport* GetPendingOperationReport(int bucketID) override;
    void CancelActiveOperation(int bucketID, int operationID) override;
    void CancelQueuedOperations(int bucketID) override;
    void ExpireClearCache(int bucketID, CacheType cacheType, bool clear) override;
    void RunBackup(int bucketID, int backupJobID) override;
    void CancelBackupRestore(int bucketID, int backupJobID) override;
    void RunConsistencyCheck(int bucketID) override;
    DirectoryList* GetDirectoryListing(int bucketID, const char* path) override;
    BackupVaultInfoList* GetBackupVaultList(int bucketID) override;
    VelmorList<BackupInfo>* GetBackupList(int bucketID, const char* backupGUID) override;
    int OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent) override;
    DirectoryList* GetBackupDirectoryListing(int bucketID, const char* backupGUID, int backupID, const char* path,
                                             bool includeDirectories, bool includeFiles) override;
    void GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                                bool includeSubdirs, int& fileCount, long& totalSize) override;
    DirectoryList* GetSnapshotDirectoryListing(int bucketID, const char* path, long snapshotTime) override;
    void StartBlockBackupRestore(int bucketID, const char* backupGUID, RestoreFileList* rfList) override;
    void StartLegacyRestore(int bucketID, RestoreFileList* rfList) override;
    bool StartBackupSearch(int bucketID, int backupJobID, int notifyParam) override;
    bool StartBackupCleanup(DeletedFileList* list) override;
    bool StartBackupGarbageCollection(int bucketID) override;
    bool StartBackupOptimization(int bucketID) override;
    bool GetNextBackupJobInfo(long* time, CStr& name) override;
    void RestartKeyManagerForBucketByID(int bucketID) override;
    void StartDrives() override;
    void ShutdownDrives() override;
    void RemapDrive(int bucketID) override;
    void EnableAllBackups(bool enable) override;
    bool IsAllBackupsEnabled() override;
    void EnableSync(bool enable) override;
    bool IsSyncEnabled() override;
    bool IsActive() override;
    bool IsConfigured() override { return m_Config != nullptr; }
    void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password, bool encryptFilenames,
                       bool deleteOld) override;
    int GetPlatform() override { return kManagerPlatformCode; }
    int GetWindowsVersion() override { return 0; }
    int GetMacVersion() override { return 0; }
    long GetAvailableDrives() override { return 0; }
    void NetAddConnection(const char* path, const char* username, const char* password) override;
    void NetCancelConnection(const char* path) override;
    void ImpersonateNetworkUser(const char* username, const char* password) override;
    void RevertNetworkUserToSelf() override;
    bool DirectoryExistsUTF8(const char* path) override;
    bool IsDirectoryWriteableUTF8(const char* path) override;
    bool HasBackupPrivilege() override { return true; }
    bool TestTarnlinkConnection() override;
    DirectoryList* GetLocalDirectoryListing(const char* path, bool includeFiles) override;
    bool CreateLocalDirectory(const char* path) override;
    CStr GetWebAccessURLByBucketID(int bucketID) override;
    bool RunSingleOnlineCheck(const char* packedProxyString, CVException** lastException) override;
    bool IsOnline(bool useCache, CVException** lastException) override;
    void UpdateNetworkDrives() override;
    bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override;
    bool CheckBucketPassword(BucketConfig* configuration, const char* password) override;
    BucketConfig* CreateBucket(BucketType bucketType, BucketAccountType accountType, const char* name,
                               BucketLocation location, const char* accessKey) override;
    bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password, bool encryptFilenames,
                              VelmorArray<CStr, VNullMutex>* legacyKeys) override;
    VelmorList<FoundBucketInfo, VNullMutex>* GetBucketList() override;
    void DeleteBucket(BucketAccountType accountType, const char* name, const char* accessKey) override;
    void DeleteBackupVault(int bucketID, const char* backupGUID) override;
    void CreateBackupVault(int bucketID) override;
    bool AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery, BackupStats& stats) override;
    bool UpdateSubAccount(const char*) override { return true; }
    bool IsSubAccountPasswordUpdatable() override { return false; }

    // ---- Added operations, in this order
    void BackupConfig() override;
    // Runs the "mgr." method table's handler of the call (ManagerMethodTableHook.h); a name
    // without handler, or no table installed, fails with xMethodNotFound. No lock.
    void HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response) override;
    // Re-keys a 2.0 S3 disk that does not run in this engine (account type 1 when secretKey is
    // empty, else 0) through a scratch disk object; false when oldPassword is wrong. proxy may
    // be null. No lock but the short read of the active settings.
    virtual bool ChangeBucketPasswordOnDisconnected(const char* accessKey, const char* secretKey,
                                                    const char* bucketName, const char* oldPassword,
                                                    const char* newPassword, bool encryptFilenames,
                                                    VelmorArray<CStr, VNullMutex>* legacyKeys,
                                                    const ConfigProxyServer* proxy);
    void OnNotifexMessage(const CStr& message, const CStr& channel) override;
    void OnUpdateMessage(ExceptionType type, const CStr& text) override;
    void OnUpdateAvailable(int version, const CStr& title, const CStr& url, const CStr& localPath) override;
    // Starts one online disk: refuses a second disk of the same bucket name, starts a new disk
    // manager and appends it; with mapDrive queues its mount; the change relay observes it. A
    // failure leaves nothing that refers to the new disk manager and is passed on.
    virtual void StartBucket(BucketConfig* config, bool mapDrive, bool resetSyncDatabases);
    // The request signer for account types 1 and 3, else none (not owned by the caller).
    virtual S3RequestSigner* GetRequestSigner(BucketAccountType type);
    // The signer as bandwidth reporter for every account type but 0.
    virtual BandwidthReporter* GetBandwidthReporter(BucketAccountType type);

    // ---- Disks (callers hold the mutex)
    void StartBuckets();
    void ShutdownBucket(BucketManager* disk);
    void ShutdownBuckets();
    BucketManager* GetBucketByID(int bucketID);
    bool HasAnyConnectedBuckets();
    // The running disk managers in start order (a copy; callers hold the mutex).
    std::vector<BucketManager*> GetBucketManagers();

    // Moves the cache folder's entries (both names end in "/"), across file systems too; a
    // failure throws with the old folder intact (CacheFolderMove.h).
    static void MoveCacheDirectory(const char* from, const char* to);

    // ---- Login and ticket renewal
    void RenewLoginTicket();
    void UpdateBucketManagers();
    // The usage bits sent with every login, from the settings.
    static int64_t ComputeUsageFlags(GlobalConfig* config);
    // The account identifier sent with a login: "user@domain", the first storage account's key,
    // or the machine key.
    static CStr AccountIdentifier(GlobalConfig* config);
    // Adds the disks of one own storage account to list.
    void GetPersonalAmazonAccountBucketList(VelmorList<FoundBucketInfo, VNullMutex>* list,
                                            ConfigAmazonAccount* account);

    // ---- Drives (queued to the drive-mapping thread)
    void MapDriveAsync(BucketManager* disk);
    void UnmapDriveAsync(BucketManager* disk);
    // Run by the drive thread, without the mutex. Virtual so that tests can hold a mount.
    virtual void MapDrive(BucketManager* disk);
    virtual void UnmapDrive(BucketManager* disk);
    void MapDrives();

    // The host TestTarnlinkConnection asks: the Loftstore access key up to its first "/" (the
    // whole key when it has none or begins with it), behind the Tarnlink host prefix.
    static CStr TarnlinkHostFor(const CStr& accessKey);

    // ---- Remote change monitor
    void StartupSyncEventMonitors();
    void ShutdownSyncEventMonitors();

    // Removes an observer of file changes from every running disk (the remote change monitor
    // uses it when it stops).
    void RemoveObserverFromBuckets(IObserver<FileChangeEvent, int>* observer);

    // ---- Forwards of the sync manager (no lock)
    void PostRefreshSyncFolderIcon(const char* path);
    void PostMoveToTrashOrDelete(const char* path);
    void PostShowConfiguration(ShowableConfiguration sc);
    void PostFileSync(const char*, FileSystemEntity, FileSystemOperation) {}

    // ---- BucketManagerHost
    void StartWatchingCloudFsEvents(BucketManager* disk) override;
    void StopWatchingCloudFsEvents(BucketManager* disk) override;
    GlobalConfig* GetActiveSettings() override { return m_Config; }
    CorvaneManagerEvents* GetEventSink() override { return m_Events; }

    // ---- IDebugManager
    IDebugEventSink* GetDebugEventSink() override { return m_Events != nullptr ? &m_DebugBridge : nullptr; }

    // ---- Queries for the service and tests
    VFastMutex* GetManagerMutex() { return &m_Mutex; }
    long GetNextTicketRenewal() const { return m_NextTicketRenewal; }
    unsigned int GetLoginInterval() const { return m_LoginInterval; }
    unsigned int GetUpdateCheckInterval() const { return m_UpdateCheckInterval; }
    long GetNextUpdateCheck() const { return static_cast<long>(m_UpdateSchedule.GetNextCheckTime()); }
    int GetAccountUserID() const { return m_AccountUserID; }
    const CStr& GetConfigFileName() const { return m_ConfigFileName; }
    AsyncDriveMapper* GetDriveMapper() { return m_DriveMapper; }
    VelmorLogger* GetLogger() { return m_Logger; }
    RemoteRequestSigner* GetRemoteRequestSigner() { return &m_RequestSigner; }
    ChangeNoticeRelay* GetChangeNoticeRelay() { return m_ChangeRelay; }
    // The manager tasks (delete disk, upgrade); a task put here belongs to the list.
    TaskList<ManagerTask>* GetManagerTasks() { return m_Tasks; }
    RemoteChangeMonitor* GetRemoteChangeMonitor() { return m_RemoteMonitor; }

    // The SQLite temporary folder of the process ("cacheDirectory" + "temp").
    static CStr sqliteTempPath;

protected:
    CorvaneManager(CorvaneManagerEvents* events, CorvaneManagerDelegate* delegate);

private:
    // Hands the debug sink's lines and reports to the event sink.
    class DebugBridge : public IDebugEventSink {
    public:
        explicit DebugBridge(CorvaneManager* owner) : m_Owner(owner) {}
        void OnDebugPrint(const char* text) override;
        void OnException(ExceptionType type, const CVException& exception, const char* text) override;
        void OnClearException(int activityId) override;

    private:
        CorvaneManager* m_Owner;
    };

    // SetConfig without the check of sync folder paths: settings read from the file are taken
    // as they are, and a relative sync folder fails its own runs with a visible error.
    void TakeConfig(GlobalConfig* configuration);
    // SaveConfig for the engine's own saves (a login, the sync switch), which go on when the
    // file cannot be written: the failure goes to the event sink, where a monitor shows it.
    void SaveConfigOrReport(ShouldAllowUserInteraction allowUserInteraction);
    void InitChangeNoticeRelay();
    // Forgets the disk manager in the change relay and the remote change monitor (failures only
    // reported).
    void StopObservingBucket(BucketManager* disk);
    // The disks whose settings changed are remapped and reconfigured in place; disks no longer
    // in the settings are removed.
    void ReconfigureBucketsInPlace();
    // The comparison of a login with the account's disks.
    void CompareWithAccountBuckets(bool firstLogin);
    void RemoveBucketInternal(int bucketID, bool notify);

    VFastMutex m_Mutex;
    // The run summaries as GetLastBackupLogEntry last answered: their time in whole seconds (as
    // callers hold it), the rest of it and their size.
    struct SummaryState {
        int seconds = 0;
        int64_t nanoseconds = -1;
        int64_t size = -1;
    };
    SummaryState m_AnsweredSummary;
    CStr m_ConfigFileName;
    VelmorUpdater m_Updater;
    RateLimiterPair m_RateLimiters;
    VelmorLogger* m_Logger;
    GlobalConfig* m_Config;
    GlobalConfig* m_PreviousConfig;
    CorvaneManagerEvents* m_Events;
    // The activity under which a failed move of the cache folder is reported, so that a later
    // move that works takes the report (which names the folder it stayed in) away again; 0 until
    // a move first fails. Reconfigure's caller only.
    int m_CacheMoveFailureActivity = 0;
    bool m_CacheMoveFailureShown = false;
    CorvaneManagerDelegate* m_Delegate;
    std::vector<BucketManager*> m_Buckets;
    TaskList<ManagerTask>* m_Tasks;
    int m_State;
    long m_NextTicketRenewal;
    unsigned int m_LoginInterval;
    UpdateCheckSchedule m_UpdateSchedule;
    unsigned int m_UpdateCheckInterval;
    RemoteRequestSigner m_RequestSigner;
    AsyncDriveMapper* m_DriveMapper;
    int m_AccountUserID;
    RemoteChangeMonitor* m_RemoteMonitor;
    ChangeNoticeRelay* m_ChangeRelay;
    DebugBridge m_DebugBridge;
};
