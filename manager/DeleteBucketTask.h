// DeleteBucketTask: deletes a whole online disk, every object of its bucket and then the empty
// bucket, on a thread of its own ("DeleteBucketTask") so that the manager's loop and its RPC
// callers are not blocked. The manager's disk administration starts it and keeps it on the
// manager's task list, which drops it once the thread has ended; while it runs, the disk
// listings leave the disk out (BucketDeletingTask, ManagerSeams.h).
//
// The run:
//   1. counting pass: the bucket is listed and every object counted (the report's maximum);
//   2. deleting pass: the bucket is listed again and each object deleted (the report's
//      progress). An object whose deletion fails is tried again after pauses of 1 s, 2 s, ...;
//      after ten retries it is reported to the debug output and skipped, the listing goes on;
//   3. the empty bucket is deleted, with up to ten retries after pauses of 1 s, ... 10 s.
// Before each object, and before each retry, the task waits while the Internet is unreachable
// (OnlineWait.h); those waits use up no retries. A stop request ends the run at the next object
// or pause. Nothing leaves the thread: failures go to the debug output.
//
// Threads: DeleteBucket, Shutdown and the destructor on the owner's thread (the manager's, under
// its mutex); the ManagerTask queries and the counters from any thread (they are only counters).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "AsyncThread.h"
#include "BaseStorageRequest.h"
#include "CStrMgr.h"
#include "ManagerSeams.h"
#include "ManagerTask.h"
#include "OnlineWait.h"

class ConfigProxyServer;

class DeleteBucketTask : public ManagerTask, public AsyncThread, public BucketDeletingTask {
public:
    static const int kTaskType = kManagerTaskDeleteBucket;
    // Retries of one object, and of the empty bucket's deletion.
    static const int kMaxRetries = 10;

    DeleteBucketTask();
    // Stops and joins the thread.
    ~DeleteBucketTask() override;

    // Deletes the S3 bucket `bucketName` of the account with these keys: the display name comes
    // from the bucket name, the storage request gets the proxy (may be null), TLS and the keys.
    // Starts the thread. Throws when the request cannot be set up (nothing started then).
    void DeleteBucket(const char* accessKey, const char* secretKey, const char* bucketName, ConfigProxyServer* proxy);
    // The same over a request the caller has set up with the bucket selected; takes ownership of
    // it (also when this throws).
    void DeleteBucket(BaseStorageRequest* request, const char* bucketName, const char* displayName);

    // Replaces the online check (before DeleteBucket); by default VelmorOnlineCheck.
    void SetOnlineProbe(OnlineProbe probe) { m_OnlineProbe = std::move(probe); }

    const CStr& GetBucketName() const { return m_BucketName; }
    const CStr& GetDisplayName() const { return m_DisplayName; }
    // Objects found by the counting pass, deleted so far, given up after their retries.
    uint32_t GetObjectCount() const { return m_ObjectCount.load(); }
    uint32_t GetDeletedCount() const { return m_DeletedCount.load(); }
    uint32_t GetSkippedCount() const { return m_SkippedCount.load(); }
    // True once the empty bucket has been deleted.
    bool BucketDeleted() const { return m_BucketDeleted.load(); }

    // ---- ManagerTask
    void CancelCurrentOperation() override;
    bool IsActive() override;
    // One row: "DeleteBucket", the display name, the object count as maximum, the seconds since
    // the start of the current pass, the deleted count as progress.
    void GetActiveOperation(OperationReport* report) override;
    int GetActivityOperationID() override { return m_ActivityOperationID; }
    void Shutdown() override;
    int GetTaskType() override { return kTaskType; }

    // ---- BucketDeletingTask
    CStr GetDeletedBucketName() override { return m_BucketName; }

protected:
    void ExecuteAsyncThread() override;

private:
    static bool OnFoundObject(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                              const char* hash, void* context);
    // One listed object; false ends the listing.
    bool OnObject(const char* name);
    bool WaitForOnline(bool fresh);
    void DeleteEmptyBucketWithRetries();

    std::unique_ptr<BaseStorageRequest> m_Request;
    std::atomic<int64_t> m_StartTime;
    CStr m_BucketName;
    CStr m_DisplayName;
    std::atomic<bool> m_Counting;
    std::atomic<uint32_t> m_ObjectCount;
    std::atomic<uint32_t> m_DeletedCount;
    std::atomic<uint32_t> m_SkippedCount;
    std::atomic<bool> m_BucketDeleted;
    int m_ActivityOperationID;
    OnlineProbe m_OnlineProbe;
};
