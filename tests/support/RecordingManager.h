// RecordingManager: a double of the service manager for the tests of what drives it over RPC
// (the "mgr." method table, the service's RPC object). Every operation appends one line to
// `calls`, "Name(arg, arg, ...)" with texts in double quotes, null as null, records handed in
// by a short summary; and answers from the fields below. Records handed in for the manager to
// keep are kept in the `last...` fields (and so deleted with the double); records handed back
// are new each time, so sanitizer runs catch a caller that leaks or double-deletes them.
//
// As the real manager, it is also the RPC object that the dispatcher calls: HandleMethodCall
// runs the installed method table (ManagerMethodTableHook.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BackupInfo.h"
#include "BackupVaultInfo.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "DeletedFileList.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "FoundBucketInfo.h"
#include "ICVLogger.h"
#include "ICVManager.h"
#include "ManagerMethodTableHook.h"
#include "RestoreFileList.h"
#include "VXRDispatcher.h"

namespace testsupport {

// Answers the manager's operations from canned values while logging them, so that a test can drive
// a client and then compare the log. A remote call enters through HandleMethodCall, which passes
// this object to the method table as the target; a test can also call the operations directly. The
// operations follow one pattern: store a record they take over, log through Record, then build the
// answer from the public fields. Record may throw on request, so whatever stands before it in an
// operation has happened even on failure, and whatever stands after it has not. A test therefore
// sets the answer fields and failOperation before the call and reads the log and the kept records
// afterwards.
class RecordingManager : public ICVManager, public VXRCallable {
public:
    // ---- What the operations answer
    bool boolResult = true;
    // One value shared by the operations that return a number: ids from AddBucket and
    // AddBackupJob, the manager state, platform and version queries, and the drives query. A test
    // that needs two of them to differ must change it between the calls.
    int intResult = 7;
    // Read by IsConfigured alone, so changing boolResult does not make the manager look
    // configured.
    bool configured = false;
    // IsActive's answer when set (otherwise boolResult).
    std::optional<bool> active;
    // Copied out by GetActiveConfiguration (a fresh GlobalConfig when unset).
    std::unique_ptr<GlobalConfig> activeConfiguration;
    // GetNextBackupJobInfo: a scheduled job (false is answered) or none (true).
    std::optional<std::pair<long, std::string>> nextJob;
    // GetLastBackupLogEntry: the newer run and the time it sets, or none (time unchanged).
    std::optional<BackupLog> lastRun;
    // Written to the caller's time only together with lastRun; without a run it is not used.
    int lastRunTime = 0;
    // When set, answers GetLastBackupLogEntry instead (on the service's thread): for a test that
    // changes the newest run while the service is polled.
    std::function<BackupLog*(int* lastModifiedTime)> makeLastRun;
    // GetBackupDirectorySize's outputs.
    int directoryFileCount = 3;
    // Larger than 32 bits can hold, so a size narrowed on its way to the client shows up:
    // 5000000000 - 4294967296 would leave 705032704. This relies on a 64-bit long.
    long directoryTotalSize = 5000000000L;
    // Failure copied into the out parameter of IsOnline and RunSingleOnlineCheck, and by
    // CopyLastOnlineException.
    std::unique_ptr<CVException> onlineFailure;
    // The records handed back (each call makes new ones); unset: empty records.
    std::function<DirectoryList*()> makeListing;
    // Serves both report operations; pending is false for GetActiveOperationReport and true for
    // GetPendingOperationReport.
    std::function<OperationReport*(int bucketID, bool pending)> makeReport;
    std::function<BackupVaultInfoList*()> makeVaultList;
    std::function<VelmorList<BackupInfo>*()> makeBackupList;
    std::function<VelmorList<FoundBucketInfo, VNullMutex>*()> makeBucketList;
    // Unlike the other makers, leaving this unset makes CreateBucket return null rather than an
    // empty record.
    std::function<BucketConfig*()> makeCreatedBucket;  // unset: none
    // Changes the caller's stats in place; when unset, AsyncQueryBackupStats leaves them as they
    // were passed in.
    std::function<void(BackupStats&)> fillStats;
    std::string webAccessURL = "http://127.0.0.1:8080/disk";
    // An operation of this name throws xNotSupported "test failure" (after recording the call).
    std::string failOperation;

    // ---- What the operations were handed to keep
    std::unique_ptr<GlobalConfig> lastSettings;
    // Set by AddBucket only. CheckBucketPassword also receives a disk but does not take it over,
    // so that one must not be stored here.
    std::unique_ptr<BucketConfig> lastDisk;
    std::unique_ptr<BackupJobConfig> lastJob;
    // Shared by StartBlockBackupRestore and StartLegacyRestore: the later call deletes the list of
    // the earlier one, and only the log tells which of the two delivered it.
    std::unique_ptr<RestoreFileList> lastRestoreList;
    std::unique_ptr<DeletedFileList> lastDeletedList;
    // The job ids of the disk CheckBucketPassword was last given (it only reads the disk).
    std::vector<int> checkedDiskJobIDs;

    // In call order, and including an operation that was told to fail. HandleMethodCall adds no
    // line of its own, so a call that finds no table leaves no trace here.
    std::vector<std::string> calls;

    // ---- VXRCallable
    void HandleMethodCall(VXRDispatcher*, VXRMethodCall* call, VXRMethodResponse* response) override
    {
        ManagerMethodTableHook* table = GetManagerMethodTable();
        if (table == nullptr) {
            // Thrown before the table is touched, so a test that forgot to install one gets an
            // exception instead of a null dereference.
            CV_THROW(xMethodNotFound, "no method table installed");
        }
        table->Dispatch(this, call, response);
    }

    // ---- ICVManager
    bool LoadConfig(const char* password, bool force, const char* overrideName) override
    {
        Record("LoadConfig", Text(password), Flag(force), Text(overrideName));
        return boolResult;
    }
    void SetConfig(GlobalConfig* settings) override
    {
        // Taken over before Record, because Record may throw: the record then already has an owner
        // and does not leak. The raw pointer stays valid for the summary below, since lastSettings
        // now holds it. The other operations that keep a record use the same order.
        lastSettings.reset(settings);
        Record("SetConfig", Settings(settings));
    }
    void Reconfigure(GlobalConfig* settings) override
    {
        // Replaces and deletes what an earlier SetConfig or Reconfigure left here, so a test must
        // not hold on to the old pointer.
        lastSettings.reset(settings);
        Record("Reconfigure", Settings(settings));
    }
    void SaveConfig(ShouldAllowUserInteraction interaction) override { Record("SaveConfig", Num(interaction)); }
    void DeleteConfig() override { Record("DeleteConfig"); }
    // The comma runs Record first and then yields the value; if Record throws, nothing is
    // returned. The other one-line queries work the same way.
    int GetManagerState() override { return Record("GetManagerState"), intResult; }
    int AddBucket(BucketConfig* disk) override
    {
        lastDisk.reset(disk);
        // A disk named Photos is logged as AddBucket(disk "Photos"); the rest of its fields can be
        // checked through lastDisk.
        Record("AddBucket", Disk(disk));
        return intResult;
    }
    int AddBackupJob(int bucketID, BackupJobConfig* job) override
    {
        lastJob.reset(job);
        Record("AddBackupJob", Num(bucketID), job ? Text(job->jobName.value) : "null");
        return intResult;
    }
    void RemoveBackupJob(int bucketID, int jobID) override { Record("RemoveBackupJob", Num(bucketID), Num(jobID)); }
    void RemoveBucket(int bucketID) override { Record("RemoveBucket", Num(bucketID)); }
    void Login(bool firstLogin) override { Record("Login", Flag(firstLogin)); }
    void Startup() override { Record("Startup"); }
    void Shutdown() override { Record("Shutdown"); }
    void Think(long now) override { Record("Think", Num(now)); }
    CVException* CopyLastOnlineException() override
    {
        Record("CopyLastOnlineException");
        // The caller gets its own copy, so onlineFailure stays here and can answer further calls.
        return onlineFailure ? onlineFailure->Copy() : nullptr;
    }
    GlobalConfig* GetActiveConfiguration() override
    {
        Record("GetActiveConfiguration");
        // Hands out a new object, so a caller that edits or deletes its configuration does not
        // change what the next call answers.
        return activeConfiguration ? new GlobalConfig(*activeConfiguration, true) : new GlobalConfig();
    }
    GlobalConfig* GetEmptyConfiguration() override
    {
        Record("GetEmptyConfiguration");
        return new GlobalConfig();
    }
    void FlushLogs() override { Record("FlushLogs"); }
    BackupLog* GetLastBackupLogEntry(int* lastModifiedTime) override
    {
        // Logs the time the caller came with, before it is overwritten: with 20 passed in and
        // lastRunTime at 50, the line reads GetLastBackupLogEntry(20) and the caller's variable
        // ends at 50. The pointer is read unchecked, so it must not be null.
        Record("GetLastBackupLogEntry", Num(*lastModifiedTime));
        if (makeLastRun) {
            // Takes precedence over lastRun and lastRunTime, which are then ignored; the function
            // must set the time itself if it is to change.
            return makeLastRun(lastModifiedTime);
        }
        // Whether a run is returned depends on lastRun alone, not on comparing times. A polling
        // caller receives a copy on every poll until the test resets the field.
        if (!lastRun) {
            return nullptr;
        }
        *lastModifiedTime = lastRunTime;
        return new BackupLog(*lastRun);
    }
    OperationReport* GetActiveOperationReport(int bucketID) override
    {
        Record("GetActiveOperationReport", Num(bucketID));
        return makeReport ? makeReport(bucketID, false) : new OperationReport();
    }
    OperationReport* GetPendingOperationReport(int bucketID) override
    {
        Record("GetPendingOperationReport", Num(bucketID));
        return makeReport ? makeReport(bucketID, true) : new OperationReport();
    }
    void CancelActiveOperation(int bucketID, int operationID) override
    {
        Record("CancelActiveOperation", Num(bucketID), Num(operationID));
    }
    void CancelQueuedOperations(int bucketID) override { Record("CancelQueuedOperations", Num(bucketID)); }
    void ExpireClearCache(int bucketID, CacheType cacheType, bool clear) override
    {
        Record("ExpireClearCache", Num(bucketID), Num(cacheType), Flag(clear));
    }
    void RunBackup(int bucketID, int jobID) override { Record("RunBackup", Num(bucketID), Num(jobID)); }
    void CancelBackupRestore(int bucketID, int jobID) override
    {
        Record("CancelBackupRestore", Num(bucketID), Num(jobID));
    }
    void RunConsistencyCheck(int bucketID) override { Record("RunConsistencyCheck", Num(bucketID)); }
    DirectoryList* GetDirectoryListing(int bucketID, const char* path) override
    {
        Record("GetDirectoryListing", Num(bucketID), Text(path));
        return Listing();
    }
    BackupVaultInfoList* GetBackupVaultList(int bucketID) override
    {
        Record("GetBackupVaultList", Num(bucketID));
        return makeVaultList ? makeVaultList() : new BackupVaultInfoList();
    }
    VelmorList<BackupInfo>* GetBackupList(int bucketID, const char* backupGUID) override
    {
        Record("GetBackupList", Num(bucketID), Text(backupGUID));
        return makeBackupList ? makeBackupList() : new VelmorList<BackupInfo>();
    }
    int OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent) override
    {
        Record("OpenBackupVaultForRestore", Num(bucketID), Text(backupGUID), Flag(openIfNotPresent));
        return intResult;
    }
    DirectoryList* GetBackupDirectoryListing(int bucketID, const char* backupGUID, int backupID, const char* path,
                                             bool includeDirectories, bool includeFiles) override
    {
        Record("GetBackupDirectoryListing", Num(bucketID), Text(backupGUID), Num(backupID), Text(path),
               Flag(includeDirectories), Flag(includeFiles));
        return Listing();
    }
    void GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                                bool includeSubdirs, int& fileCount, long& totalSize) override
    {
        Record("GetBackupDirectorySize", Num(bucketID), Text(backupGUID), Num(backupID), Text(path),
               Flag(includeSubdirs));
        // The outputs are written only after Record, so a call made to fail leaves the caller's
        // variables untouched.
        fileCount = directoryFileCount;
        totalSize = directoryTotalSize;
    }
    DirectoryList* GetSnapshotDirectoryListing(int bucketID, const char* path, long snapshotTime) override
    {
        Record("GetSnapshotDirectoryListing", Num(bucketID), Text(path), Num(snapshotTime));
        return Listing();
    }
    void StartBlockBackupRestore(int bucketID, const char* backupGUID, RestoreFileList* list) override
    {
        lastRestoreList.reset(list);
        Record("StartBlockBackupRestore", Num(bucketID), Text(backupGUID), Files(list));
    }
    void StartLegacyRestore(int bucketID, RestoreFileList* list) override
    {
        lastRestoreList.reset(list);
        Record("StartLegacyRestore", Num(bucketID), Files(list));
    }
    bool StartBackupSearch(int bucketID, int jobID, int notifyParam) override
    {
        Record("StartBackupSearch", Num(bucketID), Num(jobID), Num(notifyParam));
        return boolResult;
    }
    bool StartBackupCleanup(DeletedFileList* list) override
    {
        lastDeletedList.reset(list);
        // Only the presence of the list is logged; its contents have to be checked through
        // lastDeletedList.
        Record("StartBackupCleanup", list ? "list" : "null");
        return boolResult;
    }
    bool StartBackupGarbageCollection(int bucketID) override
    {
        Record("StartBackupGarbageCollection", Num(bucketID));
        return boolResult;
    }
    bool StartBackupOptimization(int bucketID) override
    {
        Record("StartBackupOptimization", Num(bucketID));
        return boolResult;
    }
    bool GetNextBackupJobInfo(long* time, CStr& name) override
    {
        Record("GetNextBackupJobInfo");
        // The result is inverted from what one might expect: true means no job is scheduled, and
        // then neither time nor name is written. With a job set, both are filled and the answer is
        // false.
        if (!nextJob) {
            return true;
        }
        *time = nextJob->first;
        name = nextJob->second.c_str();
        return false;
    }
    void RestartKeyManagerForBucketByID(int bucketID) override
    {
        Record("RestartKeyManagerForBucketByID", Num(bucketID));
    }
    void StartDrives() override { Record("StartDrives"); }
    void ShutdownDrives() override { Record("ShutdownDrives"); }
    void RemapDrive(int bucketID) override { Record("RemapDrive", Num(bucketID)); }
    void EnableAllBackups(bool enable) override { Record("EnableAllBackups", Flag(enable)); }
    bool IsAllBackupsEnabled() override { return Record("IsAllBackupsEnabled"), boolResult; }
    void EnableSync(bool enable) override { Record("EnableSync", Flag(enable)); }
    bool IsSyncEnabled() override { return Record("IsSyncEnabled"), boolResult; }
    // The separate field lets a test set the activity state without changing the other yes/no
    // answers; until it is set, boolResult decides.
    bool IsActive() override { return Record("IsActive"), active.value_or(boolResult); }
    bool IsConfigured() override { return Record("IsConfigured"), configured; }
    void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password, bool encryptFilenames,
                       bool deleteOld) override
    {
        Record("UpgradeBucket", Num(bucketID), Text(name), Flag(highSecurity), Text(password), Flag(encryptFilenames),
               Flag(deleteOld));
    }
    int GetPlatform() override { return Record("GetPlatform"), intResult; }
    int GetWindowsVersion() override { return Record("GetWindowsVersion"), intResult; }
    int GetMacVersion() override { return Record("GetMacVersion"), intResult; }
    long GetAvailableDrives() override { return Record("GetAvailableDrives"), intResult; }
    void NetAddConnection(const char* path, const char* username, const char* password) override
    {
        Record("NetAddConnection", Text(path), Text(username), Text(password));
    }
    void NetCancelConnection(const char* path) override { Record("NetCancelConnection", Text(path)); }
    void ImpersonateNetworkUser(const char* username, const char* password) override
    {
        Record("ImpersonateNetworkUser", Text(username), Text(password));
    }
    void RevertNetworkUserToSelf() override { Record("RevertNetworkUserToSelf"); }
    bool DirectoryExistsUTF8(const char* path) override
    {
        return Record("DirectoryExistsUTF8", Text(path)), boolResult;
    }
    bool IsDirectoryWriteableUTF8(const char* path) override
    {
        return Record("IsDirectoryWriteableUTF8", Text(path)), boolResult;
    }
    bool HasBackupPrivilege() override { return Record("HasBackupPrivilege"), boolResult; }
    bool TestTarnlinkConnection() override { return Record("TestTarnlinkConnection"), boolResult; }
    DirectoryList* GetLocalDirectoryListing(const char* path, bool includeFiles) override
    {
        Record("GetLocalDirectoryListing", Text(path), Flag(includeFiles));
        return Listing();
    }
    bool CreateLocalDirectory(const char* path) override
    {
        return Record("CreateLocalDirectory", Text(path)), boolResult;
    }
    CStr GetWebAccessURLByBucketID(int bucketID) override
    {
        Record("GetWebAccessURLByBucketID", Num(bucketID));
        // The same address is given for any bucket id; the id asked for can be seen only in the
        // log.
        return CStr(webAccessURL.c_str());
    }
    bool RunSingleOnlineCheck(const char* packedProxy, CVException** lastException) override
    {
        Record("RunSingleOnlineCheck", Text(packedProxy));
        *lastException = onlineFailure ? onlineFailure->Copy() : nullptr;
        // Independent of onlineFailure: a test that wants a failed check must set boolResult to
        // false as well as the failure. IsOnline behaves alike, and both write the out pointer,
        // null included, so it must point to a variable.
        return boolResult;
    }
    bool IsOnline(bool useCache, CVException** lastException) override
    {
        Record("IsOnline", Flag(useCache));
        *lastException = onlineFailure ? onlineFailure->Copy() : nullptr;
        return boolResult;
    }
    void UpdateNetworkDrives() override { Record("UpdateNetworkDrives"); }
    bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override
    {
        return Record("CheckAmazonS3Credentials", Text(accessKey), Text(secretKey)), boolResult;
    }
    bool CheckBucketPassword(BucketConfig* disk, const char* password) override
    {
        // Cleared first so that the ids belong to the latest call only; a null disk leaves the
        // list empty. They are gathered before Record and so are available even when the operation
        // is made to fail.
        checkedDiskJobIDs.clear();
        if (disk != nullptr) {
            for (BackupJobConfig* job = disk->backupJobs.BeginIteration(); job != nullptr;
                 job = disk->backupJobs.NextItem(job)) {
                checkedDiskJobIDs.push_back(job->backupJobID.value);
            }
        }
        return Record("CheckBucketPassword", Disk(disk), Text(password)), boolResult;
    }
    BucketConfig* CreateBucket(BucketType bucketType, BucketAccountType accountType, const char* name,
                               BucketLocation location, const char* accessKey) override
    {
        Record("CreateBucket", Num(bucketType), Num(accountType), Text(name), Num(location), Text(accessKey));
        return makeCreatedBucket ? makeCreatedBucket() : nullptr;
    }
    bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password, bool encryptFilenames,
                              VelmorArray<CStr, VNullMutex>* legacyKeys) override
    {
        // Keeps a missing array apart from an empty one: null gives null, no keys gives [], and
        // the keys a and b give ["a", "b"]. The array is only read and stays with the caller.
        std::string keys = "null";
        if (legacyKeys != nullptr) {
            keys = "[";
            for (int i = 0; i < legacyKeys->Count(); ++i) {
                keys += (i ? ", " : "") + Text(*legacyKeys->GetAt(i));
            }
            keys += "]";
        }
        Record("ChangeBucketPassword", Num(bucketID), Text(oldPassword), Text(password), Flag(encryptFilenames), keys);
        return boolResult;
    }
    VelmorList<FoundBucketInfo, VNullMutex>* GetBucketList() override
    {
        Record("GetBucketList");
        return makeBucketList ? makeBucketList() : new VelmorList<FoundBucketInfo, VNullMutex>();
    }
    void DeleteBucket(BucketAccountType accountType, const char* name, const char* accessKey) override
    {
        Record("DeleteBucket", Num(accountType), Text(name), Text(accessKey));
    }
    void DeleteBackupVault(int bucketID, const char* backupGUID) override
    {
        Record("DeleteBackupVault", Num(bucketID), Text(backupGUID));
    }
    void CreateBackupVault(int bucketID) override { Record("CreateBackupVault", Num(bucketID)); }
    bool AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery, BackupStats& stats) override
    {
        Record("AsyncQueryBackupStats", Num(bucketID), Text(backupGUID), Flag(startNewQuery));
        if (fillStats) {
            fillStats(stats);
        }
        return boolResult;
    }
    bool UpdateSubAccount(const char* password) override
    {
        return Record("UpdateSubAccount", Text(password)), boolResult;
    }
    bool IsSubAccountPasswordUpdatable() override { return Record("IsSubAccountPasswordUpdatable"), boolResult; }
    void BackupConfig() override { Record("BackupConfig"); }

    // ---- Formatting of the recorded arguments
    static std::string Text(const char* text) { return text ? "\"" + std::string(text) + "\"" : "null"; }
    static std::string Flag(bool value) { return value ? "true" : "false"; }
    // The cast lets enums through as well, so cache, bucket and account types appear in the log as
    // their numeric values.
    template <class N> static std::string Num(N value) { return std::to_string(static_cast<long>(value)); }
    static std::string Settings(GlobalConfig* settings)
    {
        return settings ? "settings " + Text(settings->computerName.value) : "null";
    }
    static std::string Disk(BucketConfig* disk) { return disk ? "disk " + Text(disk->bucketName.value) : "null"; }
    // Only the count is summarised, without a singular form: one entry gives "1 files".
    static std::string Files(RestoreFileList* list) { return list ? std::to_string(list->Count()) + " files" : "null"; }

private:
    // Arguments arrive already formatted, as strings or literals. A nullable text must go through
    // Text first, because building a std::string from a null pointer is undefined.
    template <class... A> void Record(const char* name, const A&... arguments)
    {
        std::string line = std::string(name) + "(";
        bool first = true;
        ((line += (first ? "" : ", ") + std::string(arguments), first = false), ...);
        // The loop above joins the arguments left to right, so Record("RunBackup", "2", "5") adds
        // RunBackup(2, 5), and a call without arguments adds an empty pair of brackets. The line
        // is stored before the failure check so that a failing call is logged too.
        calls.push_back(line + ")");
        // Compares the whole name, case included, and keeps failing that operation until the test
        // changes the field.
        if (failOperation == name) {
            CV_THROW(xNotSupported, "test failure");
        }
    }
    // Shared by the four directory listing operations. The maker gets no arguments, but they call
    // this after Record, so a maker that must answer by path can look at the last entry of calls.
    DirectoryList* Listing() { return makeListing ? makeListing() : new DirectoryList(); }
};

}  // namespace testsupport
