// The disk deletion task on the local Swift peer: a bucket of 1,000 objects is counted, then
// deleted with a progress that counts the deletions, then removed; an object the storage will
// not delete is skipped after ten retries (and the bucket, no longer empty, stays); offline
// periods are waited out without using up retries, and a stop while offline deletes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CVException.h"
#include "DeleteBucketTask.h"
#include "DiskOperationReport.h"
#include "OperationType.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"

namespace {

// A real request on the peer whose deletions of one name are refused (as a 503), and which
// counts every deletion it is asked for.
class StuckObjectRequest : public S3Request {
public:
    std::string stuckName;
    std::atomic<int> deleteCalls{0};
    std::atomic<int> stuckCalls{0};

    void DeleteFile(const char* path) override
    {
        ++deleteCalls;
        if (stuckName == path) {
            ++stuckCalls;
            CVException refused(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr,
                                "Service Unavailable");
            refused.resultCode = 503;
            throw refused;
        }
        S3Request::DeleteFile(path);
    }
};

class DeleteBucketTaskTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        peerS3.Configure(raw);
        bucket = corvane_test::SwiftPeer::UniqueName("delbucket");
        raw.CreateAndSetBucket(bucket.c_str(), nullptr);
    }
    void TearDown() override
    {
        // A bucket the task did not delete goes with the session.
        if (!bucket.empty() && raw.CheckBucketExists(bucket.c_str())) {
            peerS3.RemoveAtClose(bucket);
        }
        peerS3.Close();
    }

    // Uploads `count` empty objects "obj-0000" ... on four connections.
    void Fill(int count)
    {
        std::vector<std::thread> workers;
        std::atomic<int> failures{0};
        for (int w = 0; w < 4; ++w) {
            workers.emplace_back([&, w] {
                S3Request s3;
                peerS3.Configure(s3);
                s3.SetBucket(bucket.c_str(), true);
                for (int i = w; i < count; i += 4) {
                    char name[32];
                    snprintf(name, sizeof(name), "obj-%04d", i);
                    try {
                        s3.UploadEmptyFile(name, false);
                    } catch (CVException&) {
                        ++failures;
                    }
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        ASSERT_EQ(0, failures.load());
    }

    int CountObjects()
    {
        int count = 0;
        raw.SetBucket(bucket.c_str(), true);
        raw.GetObjectListCB(
            "",
            [](FoundObjectType, const char*, int64_t, int64_t, const char*, void* context) {
                ++*static_cast<int*>(context);
                return true;
            },
            &count, nullptr, 0, nullptr);
        return count;
    }

    StuckObjectRequest* NewRequest()
    {
        auto* request = new StuckObjectRequest();
        peerS3.Configure(*request);
        request->SetUseSSL(true);
        request->SetBucket(bucket.c_str(), true);
        return request;
    }

    threadtest::FakeThreadClock clock{threadtest::FakeThreadClock::AnyThread};
    corvane_test::SwiftS3Session peerS3;
    S3Request raw;
    std::string bucket;
};

TEST_F(DeleteBucketTaskTest, AThousandObjectsAreCountedThenDeletedWithCountedProgress)
{
    Fill(1000);
    ASSERT_FALSE(HasFatalFailure());

    DeleteBucketTask task;
    // Before each object the task asks whether it is online: there the counters are sampled.
    std::mutex sampleLock;
    std::vector<std::pair<uint32_t, uint32_t>> samples;
    task.SetOnlineProbe([&](bool) {
        std::lock_guard<std::mutex> lock(sampleLock);
        samples.emplace_back(task.GetObjectCount(), task.GetDeletedCount());
        return true;
    });
    task.DeleteBucket(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str(), bucket.c_str(), nullptr);
    EXPECT_EQ(bucket, task.GetDeletedBucketName().GetString());
    EXPECT_EQ(2, task.GetTaskType());
    task.WaitForAsyncShutdown();

    ASSERT_EQ(2000u, samples.size());
    for (uint32_t i = 0; i < 1000; ++i) {
        // The counting pass counts, the deleting pass deletes one object per step.
        ASSERT_EQ(std::make_pair(i, 0u), samples[i]) << i;
        ASSERT_EQ(std::make_pair(1000u, i), samples[1000 + i]) << i;
    }
    EXPECT_EQ(1000u, task.GetDeletedCount());
    EXPECT_EQ(0u, task.GetSkippedCount());
    EXPECT_TRUE(task.BucketDeleted());
    EXPECT_FALSE(raw.CheckBucketExists(bucket.c_str()));

    OperationReport report;
    task.GetActiveOperation(&report);
    ASSERT_EQ(1, report.Count());
    const OperationReportEntry* row = report.GetFirst();
    EXPECT_EQ(OperationType::DeleteBucket, row->opType);
    EXPECT_EQ(static_cast<uint32_t>(task.GetActivityOperationID()), row->operationID);
    EXPECT_EQ(1000, row->maxProgress);
    EXPECT_EQ(1000, row->totalProgress);
    EXPECT_FALSE(task.IsActive());
}

TEST_F(DeleteBucketTaskTest, AStuckObjectIsSkippedAfterTenRetriesAndTheBucketStays)
{
    Fill(5);
    ASSERT_FALSE(HasFatalFailure());
    StuckObjectRequest* request = NewRequest();
    request->stuckName = "obj-0002";

    DeleteBucketTask task;
    task.SetOnlineProbe([](bool) { return true; });
    const unsigned int start = clock.Now();
    task.DeleteBucket(request, bucket.c_str(), "Disk");
    task.WaitForAsyncShutdown();

    // One attempt and ten retries after 1 s, 2 s, ... 10 s.
    EXPECT_EQ(11, request->stuckCalls.load());
    EXPECT_GE(clock.Now() - start, 55000u);
    EXPECT_EQ(4u, task.GetDeletedCount());
    EXPECT_EQ(1u, task.GetSkippedCount());
    EXPECT_FALSE(task.BucketDeleted());
    EXPECT_EQ(1, CountObjects());
}

TEST_F(DeleteBucketTaskTest, OfflineWaitsUseUpNoRetries)
{
    Fill(3);
    ASSERT_FALSE(HasFatalFailure());
    StuckObjectRequest* request = NewRequest();

    DeleteBucketTask task;
    // Offline for the first 25 checks: longer than all retries of an object would last.
    std::atomic<int> checks{0};
    task.SetOnlineProbe([&](bool) { return ++checks > 25; });
    task.DeleteBucket(request, bucket.c_str(), "Disk");
    task.WaitForAsyncShutdown();

    EXPECT_EQ(3, request->deleteCalls.load());
    EXPECT_EQ(3u, task.GetObjectCount());
    EXPECT_EQ(3u, task.GetDeletedCount());
    EXPECT_TRUE(task.BucketDeleted());
}

TEST_F(DeleteBucketTaskTest, AStopWhileOfflineDeletesNothing)
{
    Fill(3);
    ASSERT_FALSE(HasFatalFailure());
    StuckObjectRequest* request = NewRequest();

    DeleteBucketTask task;
    std::atomic<int> checks{0};
    task.SetOnlineProbe([&](bool) {
        // The stop arrives while the task waits for the Internet.
        if (++checks == 3) {
            task.CancelCurrentOperation();
        }
        return false;
    });
    task.DeleteBucket(request, bucket.c_str(), "Disk");
    task.WaitForAsyncShutdown();

    EXPECT_EQ(0, request->deleteCalls.load());
    EXPECT_EQ(0u, task.GetDeletedCount());
    EXPECT_FALSE(task.BucketDeleted());
    EXPECT_EQ(3, CountObjects());
}

}  // namespace
