// The disk deletion task on the local Swift peer: a bucket of 1,000 objects is counted, then
// deleted with a progress that counts the deletions, then removed; an object the storage will
// not delete is skipped after ten retries (and the bucket, no longer empty, stays); offline
// periods are waited out without using up retries, and a stop while offline deletes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "TaskList.h"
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

    // Uploads `count` empty objects "obj-0000" ... on up to eight connections (the peer takes
    // one object at a time per connection: filling is most of the thousand-object test).
    void Fill(int count)
    {
        std::vector<std::thread> workers;
        std::atomic<int> failures{0};
        const int connections = std::min(8, count);
        for (int w = 0; w < connections; ++w) {
            workers.emplace_back([&, w] {
                S3Request s3;
                peerS3.Configure(s3);
                s3.SetBucket(bucket.c_str(), true);
                for (int i = w; i < count; i += connections) {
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
        // The peer's container server takes an object into its listing after the object's own
        // answer when it is slow (a loaded machine): the task must find every object it counts.
        ASSERT_TRUE(threadtest::WaitUntil(
            [&] {
                if (CountObjects() == count) {
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                return false;
            },
            120000))
            << "the peer never listed all " << count << " objects";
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

namespace {

// Two 2.0 disks share one bucket under two prefixes: deleting one leaves the other's objects
// untouched, and the bucket, which still holds them, stays.
TEST_F(DeleteBucketTaskTest, ADiskInASharedBucketTakesOnlyItsOwnObjects)
{
    S3Request writer;
    peerS3.Configure(writer);
    for (const char* prefix : {"Alpha", "Beta"}) {
        writer.SetBucket((bucket + "/" + prefix).c_str(), true);
        for (const char* name : {"0.dir", "f.1", "f.2"}) {
            writer.UploadEmptyFile(name, false);
        }
    }

    DeleteBucketTask task;
    task.SetOnlineProbe([](bool) { return true; });
    task.DeleteBucket(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str(), (bucket + "/Alpha").c_str(), nullptr);
    task.WaitForAsyncShutdown();

    EXPECT_EQ(3u, task.GetObjectCount());
    EXPECT_EQ(3u, task.GetDeletedCount());
    // The last step addresses the disk's prefix, not the shared bucket.
    EXPECT_TRUE(task.BucketDeleted());
    EXPECT_TRUE(raw.CheckBucketExists(bucket.c_str()));
    std::vector<std::string> left;
    raw.SetBucket(bucket.c_str(), true);
    raw.GetObjectListCB(
        "",
        [](FoundObjectType, const char* name, int64_t, int64_t, const char*, void* context) {
            static_cast<std::vector<std::string>*>(context)->push_back(name);
            return true;
        },
        &left, nullptr, 0, nullptr);
    EXPECT_EQ((std::vector<std::string>{"Beta/0.dir", "Beta/f.1", "Beta/f.2"}), left);
}

}  // namespace

namespace {

// On the manager's task list: the row shows while the task runs, a cancel through the list
// reaches it, and the list drops it at the next Think once its thread has ended.
TEST_F(DeleteBucketTaskTest, TheTaskListShowsCancelsAndDropsIt)
{
    Fill(2);
    ASSERT_FALSE(HasFatalFailure());
    TaskList<ManagerTask> tasks(DeleteIdleTasksOnThink);
    auto* task = new DeleteBucketTask();
    threadtest::Gate offline;
    task->SetOnlineProbe([&](bool) {
        offline.Pass();
        return false;
    });
    task->DeleteBucket(NewRequest(), bucket.c_str(), "Disk");
    tasks.PutRear(task);

    OperationReport report;
    tasks.GetActiveOperationReport(&report);
    ASSERT_EQ(1, report.Count());
    EXPECT_STREQ("Disk", report.GetFirst()->path);
    EXPECT_TRUE(tasks.CancelActiveOperation(task->GetActivityOperationID()));
    offline.Open();
    task->WaitForAsyncShutdown();
    tasks.Think(0);
    EXPECT_EQ(0, tasks.Count());
    EXPECT_EQ(2, CountObjects());
}

}  // namespace
