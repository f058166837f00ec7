// StubManager: a manager interface whose every operation does nothing and answers its empty
// result, for tests of windows that hold a manager but use only a few of its operations (a test
// overrides those). Not a model of the service: nothing is stored or checked.
#pragma once

#include "ICVManager.h"

namespace dialogs_test {

// Implements the manager interface with bodies that ignore their arguments, so a test can
// construct a window's manager and override just the calls it cares about. Operations without a
// result have empty bodies; the others return a value-initialised result, which means false for
// bool, zero for int and long, and null for pointers. No call affects a later one, as the class
// has no fields, so calls may come in any order. Objects passed in by pointer are neither kept nor
// deleted and stay the caller's responsibility.
class StubManager : public ICVManager {
public:
    bool LoadConfig(const char*, bool, const char*) override { return {}; }
    void SetConfig(GlobalConfig*) override {}
    void Reconfigure(GlobalConfig*) override {}
    void SaveConfig(ShouldAllowUserInteraction) override {}
    void DeleteConfig() override {}
    // Zero is merely the value-initialised int, not a state chosen to suit a window; a test that
    // depends on a particular state overrides this.
    int GetManagerState() override { return {}; }
    int AddBucket(BucketConfig*) override { return {}; }
    int AddBackupJob(int, BackupJobConfig*) override { return {}; }
    void RemoveBackupJob(int, int) override {}
    void RemoveBucket(int) override {}
    void Login(bool) override {}
    void Startup() override {}
    void Shutdown() override {}
    void Think(long) override {}
    // Null here reads as no exception to a caller that tests the pointer.
    CVException* CopyLastOnlineException() override { return {}; }
    // Null, not a blank configuration. A window that reads settings through this pointer needs an
    // override that returns a real object.
    GlobalConfig* GetActiveConfiguration() override { return {}; }
    GlobalConfig* GetEmptyConfiguration() override { return {}; }
    void FlushLogs() override {}
    // The int behind the pointer is not written, so a caller sees whatever it held before the
    // call.
    BackupLog* GetLastBackupLogEntry(int*) override { return {}; }
    OperationReport* GetActiveOperationReport(int) override { return {}; }
    OperationReport* GetPendingOperationReport(int) override { return {}; }
    void CancelActiveOperation(int, int) override {}
    void CancelQueuedOperations(int) override {}
    void ExpireClearCache(int, CacheType, bool) override {}
    void RunBackup(int, int) override {}
    void CancelBackupRestore(int, int) override {}
    void RunConsistencyCheck(int) override {}
    // The listing calls return null rather than an empty list, so code that iterates over the
    // result without a null check needs an override.
    DirectoryList* GetDirectoryListing(int, const char*) override { return {}; }
    BackupVaultInfoList* GetBackupVaultList(int) override { return {}; }
    VelmorList<BackupInfo>* GetBackupList(int, const char*) override { return {}; }
    int OpenBackupVaultForRestore(int, const char*, bool) override { return {}; }
    DirectoryList* GetBackupDirectoryListing(int, const char*, int, const char*, bool, bool) override { return {}; }
    // Both reference results are left as they were: a caller that starts them at 0 and 0 still has
    // 0 and 0 afterwards, while uninitialised variables stay uninitialised.
    void GetBackupDirectorySize(int, const char*, int, const char*, bool, int&, long&) override {}
    DirectoryList* GetSnapshotDirectoryListing(int, const char*, long) override { return {}; }
    void StartBlockBackupRestore(int, const char*, RestoreFileList*) override {}
    void StartLegacyRestore(int, RestoreFileList*) override {}
    bool StartBackupSearch(int, int, int) override { return {}; }
    bool StartBackupCleanup(DeletedFileList*) override { return {}; }
    bool StartBackupGarbageCollection(int) override { return {}; }
    bool StartBackupOptimization(int) override { return {}; }
    // False comes back with neither the time nor the string filled in, so the outputs carry no
    // information.
    bool GetNextBackupJobInfo(long*, CStr&) override { return {}; }
    void RestartKeyManagerForBucketByID(int) override {}
    void StartDrives() override {}
    void ShutdownDrives() override {}
    void RemapDrive(int) override {}
    void EnableAllBackups(bool) override {}
    // Not tied to the setter above: after EnableAllBackups(true) this still answers false. A test
    // of a toggle has to override both and keep the flag itself. The sync pair behaves the same
    // way.
    bool IsAllBackupsEnabled() override { return {}; }
    void EnableSync(bool) override {}
    bool IsSyncEnabled() override { return {}; }
    bool IsActive() override { return {}; }
    bool IsConfigured() override { return {}; }
    void UpgradeBucket(int, const char*, bool, const char*, bool, bool) override {}
    // The platform and version queries answer zero whatever system the test runs on, so results do
    // not vary with the host.
    int GetPlatform() override { return {}; }
    int GetWindowsVersion() override { return {}; }
    int GetMacVersion() override { return {}; }
    long GetAvailableDrives() override { return {}; }
    void NetAddConnection(const char*, const char*, const char*) override {}
    void NetCancelConnection(const char*) override {}
    void ImpersonateNetworkUser(const char*, const char*) override {}
    void RevertNetworkUserToSelf() override {}
    bool DirectoryExistsUTF8(const char*) override { return {}; }
    bool IsDirectoryWriteableUTF8(const char*) override { return {}; }
    bool HasBackupPrivilege() override { return {}; }
    bool TestTarnlinkConnection() override { return {}; }
    DirectoryList* GetLocalDirectoryListing(const char*, bool) override { return {}; }
    bool CreateLocalDirectory(const char*) override { return {}; }
    // Returned by value, so this is a default-constructed CStr and not a null pointer.
    CStr GetWebAccessURLByBucketID(int) override { return {}; }
    // Reports failure without supplying an exception: the pointer behind the second argument is
    // untouched, so a caller should set it to null before the call if it reads it afterwards.
    // IsOnline does the same.
    bool RunSingleOnlineCheck(const char*, CVException**) override { return {}; }
    bool IsOnline(bool, CVException**) override { return {}; }
    void UpdateNetworkDrives() override {}
    bool CheckAmazonS3Credentials(const char*, const char*) override { return {}; }
    bool CheckBucketPassword(BucketConfig*, const char*) override { return {}; }
    // Null, so a window that goes on to use the new bucket's configuration needs an override that
    // supplies one.
    BucketConfig* CreateBucket(BucketType, BucketAccountType, const char*, BucketLocation,
                               const char*) override { return {}; }
    // False, with nothing added to the array argument, so a caller's list of messages keeps its
    // earlier content.
    bool ChangeBucketPassword(int, const char*, const char*, bool,
                              VelmorArray<CStr, VNullMutex>*) override { return {}; }
    VelmorList<FoundBucketInfo, VNullMutex>* GetBucketList() override { return {}; }
    void DeleteBucket(BucketAccountType, const char*, const char*) override {}
    void DeleteBackupVault(int, const char*) override {}
    void CreateBackupVault(int) override {}
    // False at once, with the statistics object unchanged; no query is started and nothing arrives
    // later.
    bool AsyncQueryBackupStats(int, const char*, bool, BackupStats&) override { return {}; }
    bool UpdateSubAccount(const char*) override { return {}; }
    bool IsSubAccountPasswordUpdatable() override { return {}; }
    void BackupConfig() override {}
};

}  // namespace dialogs_test
