// CVManagerProxy: the monitor's ICVManager. The monitor never holds the service manager itself:
// every operation a window calls becomes one RPC call on the service's manager object, named
// "mgr." and the operation's name (two exceptions: "mgr.StartBlockRestore" and
// "mgr.kMMgrRevertNetworkUserToSelf"), with the manager's handle ("objectHandle") first and the
// operation's parameters after it, sent through the process-wide transport (GetTransport). The
// same object polls the service's event queue ("GetEvents") and replays the events on the
// monitor's event sink.
//
// It adds no engine logic. What it decides, per operation:
//
//   how long a call waits   60 s, except: a remote directory or snapshot listing waits 300 s
//                           and is sent again after any failure with the wait doubled, three
//                           attempts at most (300, 600, 1200 s); a folder listing inside a
//                           vault and a vault folder size wait 300 s once. The lists of vaults
//                           and of backups wait the ordinary 60 s.
//   what a failure does     Propagate: it reaches the caller with a trail entry.
//                           Transport only: a transport failure (xServiceTransport 110,
//                           xGatewayTransport 135) reaches the caller; the service's own
//                           refusal is reported ("Communication error", level 2) and the
//                           operation returns normally.
//                           Quiet default: reported ("XML-RPC error", level 4) and a default
//                           answered (IsConfigured false, IsAllBackupsEnabled and IsSyncEnabled
//                           true, the searches and cleanups false, AddBackupJob 0, ...).
//                           Logged default: reported ("Error", level 2) and an empty answer.
//                           In the source each operation's call runs under the function of
//                           its policy (Propagate, TransportOnly, QuietDefault, LoggedDefault).
//   how records travel      settings as a settings buffer (the plain document), one disk as a
//                           "BucketConfig" document, one job as a "BackupJob" document, lists as
//                           documents with one child per item (the formats of
//                           ManagerMethodHandlers.h, the other end).
//
// Ownership: what ICVManager.h says. Every object handed over for the manager to keep (the
// GlobalConfig of SetConfig and Reconfigure, the BucketConfig of AddBucket, the BackupJobConfig
// of AddBackupJob, the RestoreFileList of the restores, the DeletedFileList of
// StartBackupCleanup) is deleted here exactly once on every path: after it has been written
// into the call, or when writing or sending failed. Every object returned is new and the
// caller's.
//
// Handle: meaningful after Retain ("ManagerRetain"); every call carries the handle last
// obtained. The service gives a new handle to each monitor that retains its manager, so a call
// with an older handle fails with xBadObjectHandle (111); the monitor retains again after its
// next hello, on the same proxy.
//
// Threads: the calls take no lock (each builds its own call and response and they share the
// transport), so any monitor thread may call; each call blocks its caller until the answer
// arrives or its wait runs out. Retain writes the handle. The event half:
// PollForEvents runs on the monitor's connection thread, DispatchPendingEvents on the
// user-interface thread; the pending list's lock (recursive) is taken by each append of a poll
// and held by a replay from start to end, and the monitor data record is filled under its own
// mutex, never with both locks held.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "CVExceptionReport.h"
#include "ICVManager.h"
#include "VFastMutex.h"
#include "VelmorList.h"

class BackupThreadSearchData;
class CorvaneManagerEvents;
class CVManagerMonitorData;
class VXMLElement;
class VXRMethodCall;
class VXRMethodResponse;

// One event of the service waiting for its replay on the monitor's sink. Which fields a record
// uses depends on its type name (see CVManagerProxy::ParseAndQueueEvents).
class VProxiedEvent {
public:
    VProxiedEvent() = default;
    // Deletes the exception, and the search data and deleted files when they were never handed
    // to the sink.
    ~VProxiedEvent();
    VProxiedEvent(const VProxiedEvent&) = delete;
    VProxiedEvent& operator=(const VProxiedEvent&) = delete;

    CStr typeName;
    CStr text;                         // debugPrint, exception (description), unmapDrive, moveToTrashOrDelete
    int number = 0;                    // clearException (activity), exception (ExceptionType), showConfiguration
    CVException* exception = nullptr;  // exception; owned
    // mapDrive
    CStr skipPrefix;
    int port = 0;
    CStr localPath;
    bool localhostDriveMapping = false;
    // backupFileList: owned until the replay hands both to the sink
    BackupThreadSearchData* searchData = nullptr;
    DeletedFileList* deletedFiles = nullptr;
    int bucketID = 0;
    int backupJobID = 0;
    int notifyParam = 0;
    // fileSync
    CStr syncPath;
    int entity = 0;
    int operation = 0;
    // refreshSyncFolderIcon
    CStr iconPath;

    VProxiedEvent* m_Next[1] = {nullptr};
    VProxiedEvent* m_Prev[1] = {nullptr};
};

class CVManagerProxy : public ICVManager {
public:
    // The source name of the trail entries this proxy adds.
    static const char* const kTrailSource;

    // `events` (not owned) receives the replayed events; no handle yet.
    explicit CVManagerProxy(CorvaneManagerEvents* events);
    // Sends "ManagerRelease" (a failure is reported and ignored) and deletes the pending events.
    ~CVManagerProxy() override;
    CVManagerProxy(const CVManagerProxy&) = delete;
    CVManagerProxy& operator=(const CVManagerProxy&) = delete;

    // A new proxy that has retained the manager; when Retain fails the proxy is deleted and
    // the failure rethrown.
    static CVManagerProxy* Create(CorvaneManagerEvents* events);
    // "ManagerRetain": stores the service manager's new handle. Failures are thrown.
    void Retain();
    int GetObjectHandle() const { return m_ObjectHandle; }

    // "mgr.IsConfigured", with the failure thrown instead of answering false.
    bool IsConfiguredThrows();

    // One "GetEvents" poll: sends the proxy's handle and `lastLoggerModifiedTime`, queues the
    // answer's events and, when `data` is given and the answer has live data, fills `data`
    // under its mutex and stores the service's logger time into `lastLoggerModifiedTime`.
    // True when events are pending afterwards. A failure is thrown (with a trail entry); what
    // was queued or filled before it stays. Called on the monitor's connection thread.
    bool PollForEvents(long& lastLoggerModifiedTime, CVManagerMonitorData* data);
    // Parses the event elements below `events` into pending records, in order. An "exception"
    // event that lacks one of its parts ends this batch (the records before it stay); an
    // unknown type or an event without its content element is dropped and the parse goes on.
    // True when events are pending afterwards.
    bool ParseAndQueueEvents(VXMLElement* events);
    // Replays every pending record on the sink, in arrival order, then deletes them. Returns at
    // once when a replay is already running further up this thread's stack. "configurationChanged"
    // is replayed at most once per replay. A sink operation that throws a CVException is
    // reported and the replay goes on. Called on the user-interface thread.
    void DispatchPendingEvents();
    int PendingEventCount() const { return m_PendingEvents.Count(); }

    // ICVManager
    bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                    const char* overrideConfigFilename) override;
    void SetConfig(GlobalConfig* configuration) override;
    void Reconfigure(GlobalConfig* configuration) override;
    void SaveConfig(ShouldAllowUserInteraction allowUserInteraction) override;
    void DeleteConfig() override;
    int GetManagerState() override;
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
    bool IsConfigured() override;
    void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password, bool encryptFilenames,
                       bool deleteOld) override;
    int GetPlatform() override;
    int GetWindowsVersion() override;
    int GetMacVersion() override;
    long GetAvailableDrives() override;
    void NetAddConnection(const char* path, const char* username, const char* password) override;
    void NetCancelConnection(const char* path) override;
    void ImpersonateNetworkUser(const char* username, const char* password) override;
    void RevertNetworkUserToSelf() override;
    bool DirectoryExistsUTF8(const char* path) override;
    bool IsDirectoryWriteableUTF8(const char* path) override;
    bool HasBackupPrivilege() override;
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
    bool UpdateSubAccount(const char* password) override;
    bool IsSubAccountPasswordUpdatable() override;
    void BackupConfig() override;

private:
    // A call of `method` with the handle as its first parameter; the caller adds the rest and
    // ends the parameters.
    VXRMethodCall* NewCall(const char* method) const;
    template <class P, class R> auto Send(const char* method, unsigned timeout, P addParams, R read) const;
    // Parses one event element into a record; false ends the batch.
    bool ParseEvent(VXMLElement* element);
    void ReplayEvent(VProxiedEvent* record, bool& configurationReported);
    void FillMonitorData(VXRMethodResponse& response, long& lastLoggerModifiedTime, CVManagerMonitorData* data);

    int32_t m_ObjectHandle;
    CorvaneManagerEvents* m_Events;  // not owned
    VelmorList<VProxiedEvent, VFastMutex> m_PendingEvents;
    bool m_Dispatching;  // guarded by the pending list's lock
};

// The service-level "GetLastConfigFileName": the name of the settings file the service works
// with, or "(Unable to get the name of the configuration file)" when the call fails (reported
// as a warning at level 3).
CStr GetLastConfigFileName();
