// ISyncManager: what a disk manager asks of the sync manager of its online disk. The disk
// manager (a higher library) owns one per running disk and drives it through this interface,
// so this library need not know the disk manager; the sync manager proper implements it.
// NullSyncManager is the stand-in for a disk without folder sync: it does nothing and reports
// nothing.
//
// Threads: every operation is called by the disk manager under the service manager's mutex,
// except OnEvent, which the remote change monitor may call on its own thread.
#pragma once

class BucketConfig;
class OperationReport;
class SyncFileSystemEvent;

class ISyncManager {
public:
    virtual ~ISyncManager() = default;

    // Starts the sync manager's threads; stopped again by Shutdown (which returns once they end).
    virtual void Startup() = 0;
    virtual void Shutdown() = 0;
    // Queues a full sync of every sync folder; with resetSyncDatabases the runs start each
    // folder's state database afresh.
    virtual void SyncAllFolders(bool resetSyncDatabases) = 0;
    // The disk's settings changed: neither configuration is owned, both stay valid during the
    // call.
    virtual void Reconfigure(BucketConfig* oldConfig, BucketConfig* newConfig) = 0;
    // A change of the disk or of a local folder; the event stays the caller's.
    virtual void OnEvent(SyncFileSystemEvent* event) = 0;
    virtual void Resync() = 0;
    // Cancels the sync run under way, if any.
    virtual void CancelSync() = 0;
    virtual void EnableAndResync() = 0;
    virtual void DisableSync() = 0;
    virtual bool IsSyncEnabled() = 0;
    // Adds its running operation, if any, to the report.
    virtual void GetActiveOperation(OperationReport* report) = 0;
    // Cancels the operation with this id when it is the sync manager's; false otherwise.
    virtual bool CancelActiveOperation(int operationId) = 0;
};

class NullSyncManager : public ISyncManager {
public:
    void Startup() override {}
    void Shutdown() override {}
    void SyncAllFolders(bool) override {}
    void Reconfigure(BucketConfig*, BucketConfig*) override {}
    void OnEvent(SyncFileSystemEvent*) override {}
    void Resync() override {}
    void CancelSync() override {}
    void EnableAndResync() override {}
    void DisableSync() override {}
    bool IsSyncEnabled() override { return false; }
    void GetActiveOperation(OperationReport*) override {}
    bool CancelActiveOperation(int) override { return false; }
};
