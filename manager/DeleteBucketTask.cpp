// DeleteBucketTask: the two listing passes, the per-object retries and the bucket's deletion.
#include "DeleteBucketTask.h"

#include "ActiveOperation.h"
#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "DiskOperationReport.h"
#include "OperationType.h"
#include "S3Request.h"
#include "VelmorDebug.h"
#include "VelmorTime.h"

// Empties a bucket and then deletes it, on a background thread that lists the bucket twice through
// the same callback. A flag tells the callback whether to count the object or delete it, so the
// flag has to change between the listings. The callback's return value carries a stop back to the
// listing, and the thread's main method checks again after each pass, since a listing that was cut
// short also just returns. Atomic counters let other threads report progress meanwhile.
DeleteBucketTask::DeleteBucketTask()
    : AsyncThread("DeleteBucketTask"), m_StartTime(0), m_Counting(false), m_ObjectCount(0), m_DeletedCount(0),
      m_SkippedCount(0), m_BucketDeleted(false),
      m_ActivityOperationID(static_cast<int>(ActiveOperation::AllocateOperationID())),
      m_OnlineProbe(DefaultOnlineProbe())
{
}

DeleteBucketTask::~DeleteBucketTask()
{
    Shutdown();
}

void DeleteBucketTask::DeleteBucket(const char* accessKey, const char* secretKey, const char* bucketName,
                                    ConfigProxyServer* proxy)
{
    try {
        CV_ASSERT(bucketName != nullptr && *bucketName != '\0');
        // The request stays owned here until it is handed over, so a failure during set-up
        // releases it and no thread is started.
        std::unique_ptr<S3Request> request(new S3Request());
        if (proxy != nullptr) {
            request->SetProxyServer(proxy->GetPackedString());
        }
        request->SetUseSSL(true);
        request->SetAccessKeys(accessKey, secretKey);
        request->SetBucket(bucketName, request->IsBucketUS(bucketName));
        const CStr displayName = BucketNameToDisplayName(bucketName, accessKey, BucketAccountOwnS3);
        DeleteBucket(request.release(), bucketName, displayName);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void DeleteBucketTask::DeleteBucket(BaseStorageRequest* request, const char* bucketName, const char* displayName)
{
    // Ownership is taken before the check, so the request is released with the task even when the
    // check throws.
    m_Request.reset(request);
    CV_ASSERT(request != nullptr && bucketName != nullptr);
    m_StartTime = Now();
    m_BucketName = bucketName;
    m_DisplayName = displayName != nullptr ? displayName : bucketName;
    StartAsyncThread(false);
}

void DeleteBucketTask::CancelCurrentOperation()
{
    ShutdownAsyncThread();
}

bool DeleteBucketTask::IsActive()
{
    return AsyncThreadRunning();
}

void DeleteBucketTask::Shutdown()
{
    ShutdownAndWait();
}

void DeleteBucketTask::GetActiveOperation(OperationReport* report)
{
    // During the counting pass the maximum still grows and the progress stays 0. The second
    // listing is a new one, so objects added in between can take the progress past the maximum.
    report->AddEntry(OperationType::DeleteBucket, static_cast<uint32_t>(m_ActivityOperationID), m_DisplayName,
                     m_ObjectCount.load(), static_cast<uint32_t>(SecSince(m_StartTime.load())), m_DeletedCount.load());
}

bool DeleteBucketTask::WaitForOnline(bool fresh)
{
    // The leading :: is needed: without it the name would resolve to this method itself. The
    // lambda lets a stop request end the wait.
    return ::WaitForOnline(m_OnlineProbe, fresh, [this] { return AsyncShutdownRequested(); });
}

bool DeleteBucketTask::OnFoundObject(FoundObjectType type, const char* name, int64_t, int64_t, const char*,
                                     void* context)
{
    if (type != FoundObject) {
        // Entries that are not objects are passed over; returning true keeps the listing going.
        return true;
    }
    return static_cast<DeleteBucketTask*>(context)->OnObject(name);
}

bool DeleteBucketTask::OnObject(const char* name)
{
    // The second test catches a stop request that arrives while the connection is up and there is
    // nothing to wait for.
    if (!WaitForOnline(false) || AsyncShutdownRequested()) {
        return false;
    }
    if (m_Counting) {
        ++m_ObjectCount;
        return true;
    }
    // Counted anew for each object: with ten retries an object gets up to eleven attempts and 1 +
    // 2 + ... + 10 = 55 seconds of pauses.
    int retries = 0;
    for (;;) {
        try {
            m_Request->DeleteFile(name);
            ++m_DeletedCount;
            return true;
        } catch (CVException& e) {
            if (retries >= kMaxRetries) {
                ++m_SkippedCount;
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error while deleting online disk object: %s", name);
                // True although the object remains: the listing goes on to the others, and the
                // skipped count later prevents the bucket's deletion.
                return true;
            }
            ++retries;
            VELMOR_DEBUG_PRINT(4, "Deleting online disk object %s failed (%d), trying again in %d s", name, retries,
                               retries);
            // Once an attempt has failed, the online check is asked for a fresh answer, unlike the
            // check made before each object.
            if (!BackgroundSleepSec(retries) || !WaitForOnline(true)) {
                return false;
            }
        }
    }
}

void DeleteBucketTask::DeleteEmptyBucketWithRetries()
{
    // Pauses are one longer than the index: 1 s at index 0, 10 s at index 9; the failure at index
    // 10 is passed on.
    for (int retries = 0;; ++retries) {
        try {
            m_Request->DeleteEmptyBucket();
            m_BucketDeleted = true;
            return;
        } catch (CVException& e) {
            if (retries >= kMaxRetries) {
                CV_RETHROW(e);
            }
            VELMOR_DEBUG_PRINT(4, "Deleting the empty bucket %s failed (%d), trying again in %d s",
                               m_BucketName.GetString(), retries + 1, retries + 1);
            if (!BackgroundSleepSec(retries + 1)) {
                // A stop during the pause also throws, so the caller does not go on to log the
                // disk as deleted.
                CV_RETHROW(e);
            }
        }
    }
}

void DeleteBucketTask::ExecuteAsyncThread()
{
    try {
        m_Counting = true;
        m_Request->GetObjectListCB("", &DeleteBucketTask::OnFoundObject, this, nullptr, 0, nullptr);
        if (AsyncShutdownRequested()) {
            return;
        }
        // From here on the same callback deletes. The stop check above has to come first, or a
        // cancelled count would go on to delete objects.
        m_Counting = false;
        // The clock restarts so that the reported seconds cover the deleting pass only.
        m_StartTime = Now();
        m_Request->GetObjectListCB("", &DeleteBucketTask::OnFoundObject, this, nullptr, 0, nullptr);
        // A stop request, or objects that could not be deleted, leave a bucket that is not empty:
        // deleting it could only fail.
        if (AsyncShutdownRequested()) {
            return;
        }
        if (m_SkippedCount.load() > 0) {
            // Caught below in this method, so it ends the run with a debug message and the bucket
            // is kept.
            CV_THROW_FORMAT(xFailed, "%u objects of the online disk could not be deleted", m_SkippedCount.load());
        }
        DeleteEmptyBucketWithRetries();
        VELMOR_DEBUG_PRINT(1, "Online disk %s deleted (%u objects)", m_DisplayName.GetString(), m_DeletedCount.load());
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error occurred while deleting online disk");
    }
}
