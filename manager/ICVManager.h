// ICVManager: the one contract between the service's engine and everything that drives it.
// The service's CorvaneManager carries it out; the monitor's proxy turns every operation into an
// RPC call named "mgr." followed by the operation's name, and the service's method table turns
// that call back into the same operation here. A caller therefore never knows whether it talks
// to a local engine or to a remote service.
//
// Ownership across the interface (both implementations keep to it):
// - An object handed in by pointer for the manager to keep (the GlobalConfig of SetConfig and
//   Reconfigure, the BucketConfig of AddBucket, the BackupJobConfig of AddBackupJob, the
//   RestoreFileList of the two restores, the DeletedFileList of StartBackupCleanup) passes to the
//   manager, which deletes it when done with it, also when the call fails or finds no disk.
// - An object handed in only to be read (the BucketConfig of CheckBucketPassword, the key array of
//   ChangeBucketPassword) stays the caller's.
// - Every object returned by pointer (settings, listings, reports, logs, exceptions, lists) is new
//   and the caller's to delete (a list together with its items).
// - A disk is named by its "bucketID". An id that matches no running disk is not an error, except
//   for AddBackupJob and ChangeBucketPassword (an assertion); each operation then answers with its
//   empty result.
//
// The order of the operations is fixed: the proxy and the service list the same operations in the
// same order, and the RPC layer uses the parameter names below as its named parameters.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "CVConfigurationBaseTypes.h"
#include "VelmorArray.h"
#include "VelmorList.h"
#include "VelmorSecurityUtil.h"

class CVException;
class GlobalConfig;
class BucketConfig;
class BackupJobConfig;
class RestoreFileList;
class DeletedFileList;
class DirectoryList;
class OperationReport;
class BackupVaultInfoList;
class FoundBucketInfo;
struct BackupLog;
struct BackupInfo;
struct BackupStats;

// GetManagerState's values.
enum ManagerState : int32_t {
    msUnconfigured = 0,  // no settings loaded (after construction)
    msStopped = 1,       // settings loaded, disks not running (SetConfig, LoadConfig, Shutdown)
    msStarted = 2,       // Startup completed: logged in, every configured disk started
};

// The caches ExpireClearCache works on.
enum CacheType : int32_t {
    ctAllCaches = 0,
    ctDirectoryCache = 1,
    ctFileCache = 2,
};

// The platform code GetPlatform answers on this platform.
constexpr int kManagerPlatformCode = 2;

class ICVManager {
public:
    virtual ~ICVManager() = default;

    virtual bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                            const char* overrideConfigFilename) = 0;  // 1
    virtual void SetConfig(GlobalConfig* configuration) = 0;         // 2, takes ownership
    virtual void Reconfigure(GlobalConfig* configuration) = 0;       // 3, takes ownership
    virtual void SaveConfig(ShouldAllowUserInteraction allowUserInteraction) = 0;  // 4
    virtual void DeleteConfig() = 0;                                 // 5
    virtual int GetManagerState() = 0;                               // 6
    virtual int AddBucket(BucketConfig* configuration) = 0;          // 7, takes ownership
    virtual int AddBackupJob(int bucketID, BackupJobConfig* configuration) = 0;  // 8, takes ownership
    virtual void RemoveBackupJob(int bucketID, int backupJobID) = 0;  // 9
    virtual void RemoveBucket(int bucketID) = 0;                     // 10
    virtual void Login(bool firstLogin) = 0;                         // 11
    virtual void Startup() = 0;                                      // 12
    virtual void Shutdown() = 0;                                     // 13
    virtual void Think(long now) = 0;                                // 14
    virtual CVException* CopyLastOnlineException() = 0;              // 15
    virtual GlobalConfig* GetActiveConfiguration() = 0;              // 16
    virtual GlobalConfig* GetEmptyConfiguration() = 0;               // 17
    virtual void FlushLogs() = 0;                                    // 18
    virtual BackupLog* GetLastBackupLogEntry(int* lastModifiedTime) = 0;  // 19
    virtual OperationReport* GetActiveOperationReport(int bucketID) = 0;   // 20
    virtual OperationReport* GetPendingOperationReport(int bucketID) = 0;  // 21
    virtual void CancelActiveOperation(int bucketID, int operationID) = 0;  // 22
    virtual void CancelQueuedOperations(int bucketID) = 0;           // 23
    virtual void ExpireClearCache(int bucketID, CacheType cacheType, bool clear) = 0;  // 24
    virtual void RunBackup(int bucketID, int backupJobID) = 0;       // 25
    virtual void CancelBackupRestore(int bucketID, int backupJobID) = 0;  // 26
    virtual void RunConsistencyCheck(int bucketID) = 0;              // 27
    virtual DirectoryList* GetDirectoryListing(int bucketID, const char* path) = 0;  // 28
    virtual BackupVaultInfoList* GetBackupVaultList(int bucketID) = 0;  // 29
    virtual VelmorList<BackupInfo>* GetBackupList(int bucketID, const char* backupGUID) = 0;  // 30
    virtual int OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent) = 0;  // 31
    virtual DirectoryList* GetBackupDirectoryListing(int bucketID, const char* backupGUID, int backupID,
                                                     const char* path, bool includeDirectories,
                                                     bool includeFiles) = 0;  // 32
    virtual void GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                                        bool includeSubdirs, int& fileCount, long& totalSize) = 0;  // 33
    virtual DirectoryList* GetSnapshotDirectoryListing(int bucketID, const char* path, long snapshotTime) = 0;  // 34
    virtual void StartBlockBackupRestore(int bucketID, const char* backupGUID, RestoreFileList* rfList) = 0;  // 35
    virtual void StartLegacyRestore(int bucketID, RestoreFileList* rfList) = 0;  // 36
    virtual bool StartBackupSearch(int bucketID, int backupJobID, int notifyParam) = 0;  // 37
    virtual bool StartBackupCleanup(DeletedFileList* list) = 0;      // 38, takes ownership
    virtual bool StartBackupGarbageCollection(int bucketID) = 0;     // 39
    virtual bool StartBackupOptimization(int bucketID) = 0;          // 40
    // False when a scheduled job was found (time and name written), true when none is scheduled.
    virtual bool GetNextBackupJobInfo(long* time, CStr& name) = 0;   // 41
    virtual void RestartKeyManagerForBucketByID(int bucketID) = 0;   // 42
    virtual void StartDrives() = 0;                                  // 43
    virtual void ShutdownDrives() = 0;                               // 44
    virtual void RemapDrive(int bucketID) = 0;                       // 45
    virtual void EnableAllBackups(bool enable) = 0;                  // 46
    virtual bool IsAllBackupsEnabled() = 0;                          // 47
    virtual void EnableSync(bool enable) = 0;                        // 48
    virtual bool IsSyncEnabled() = 0;                                // 49
    virtual bool IsActive() = 0;                                     // 50
    virtual bool IsConfigured() = 0;                                 // 51
    virtual void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                               bool encryptFilenames, bool deleteOld) = 0;  // 52 (wire name "delete")
    virtual int GetPlatform() = 0;                                   // 53
    virtual int GetWindowsVersion() = 0;                             // 54
    virtual int GetMacVersion() = 0;                                 // 55
    virtual long GetAvailableDrives() = 0;                           // 56
    virtual void NetAddConnection(const char* path, const char* username, const char* password) = 0;  // 57
    virtual void NetCancelConnection(const char* path) = 0;          // 58
    virtual void ImpersonateNetworkUser(const char* username, const char* password) = 0;  // 59
    virtual void RevertNetworkUserToSelf() = 0;                      // 60
    virtual bool DirectoryExistsUTF8(const char* path) = 0;          // 61
    virtual bool IsDirectoryWriteableUTF8(const char* path) = 0;     // 62
    virtual bool HasBackupPrivilege() = 0;                           // 63
    virtual bool TestTarnlinkConnection() = 0;                       // 64
    virtual DirectoryList* GetLocalDirectoryListing(const char* path, bool includeFiles) = 0;  // 65
    virtual bool CreateLocalDirectory(const char* path) = 0;         // 66
    virtual CStr GetWebAccessURLByBucketID(int bucketID) = 0;        // 67
    virtual bool RunSingleOnlineCheck(const char* packedProxyString, CVException** lastException) = 0;  // 68
    virtual bool IsOnline(bool useCache, CVException** lastException) = 0;  // 69
    virtual void UpdateNetworkDrives() = 0;                          // 70
    virtual bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) = 0;  // 71
    virtual bool CheckBucketPassword(BucketConfig* configuration, const char* password) = 0;  // 72, read only
    virtual BucketConfig* CreateBucket(BucketType bucketType, BucketAccountType accountType, const char* name,
                                       BucketLocation location, const char* accessKey) = 0;  // 73
    virtual bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password,
                                      bool encryptFilenames, VelmorArray<CStr, VNullMutex>* legacyKeys) = 0;  // 74
    virtual VelmorList<FoundBucketInfo, VNullMutex>* GetBucketList() = 0;  // 75
    virtual void DeleteBucket(BucketAccountType accountType, const char* name, const char* accessKey) = 0;  // 76
    virtual void DeleteBackupVault(int bucketID, const char* backupGUID) = 0;  // 77
    virtual void CreateBackupVault(int bucketID) = 0;                // 78
    virtual bool AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery,
                                       BackupStats& stats) = 0;      // 79
    virtual bool UpdateSubAccount(const char* password) = 0;         // 80
    virtual bool IsSubAccountPasswordUpdatable() = 0;                // 81

    // Both implementations add this first: copy the settings file to its backup copy.
    virtual void BackupConfig() = 0;
};
