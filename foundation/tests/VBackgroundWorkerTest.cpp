// VBackgroundWorker: jobs run one at a time in the order added, a pause holds back adders on other
// threads until it ends, a drain waits for the queue to run dry, failing jobs do not stop the
// worker, and jobs that never ran are deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CVException.h"
#include "ThreadTestUtil.h"
#include "VBackgroundWorker.h"

using threadtest::Gate;
using threadtest::WaitUntil;

namespace {

struct Job {
    enum Failure { kNone, kCVException, kOther };

    Job(int id, std::atomic<int>* deleted, Gate* gate = nullptr, Failure failure = kNone)
        : id(id), deleted(deleted), gate(gate), failure(failure)
    {
    }
    ~Job() { ++*deleted; }

    int id;
    std::atomic<int>* deleted;
    Gate* gate;
    Failure failure;
    Job* m_Next[1] = {nullptr};
    Job* m_Prev[1] = {nullptr};
};

class RecordingWorker : public VBackgroundWorker<Job> {
public:
    RecordingWorker() : VBackgroundWorker<Job>("RecordingWorker") {}
    ~RecordingWorker() override { ShutdownAndWait(); }

    void Add(int id, Gate* gate = nullptr, Job::Failure failure = Job::kNone)
    {
        AddJob(new Job(id, &deleted, gate, failure));
    }

    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> hold(lock);
        return events;
    }

    std::atomic<int> deleted{0};
    std::atomic<int> started{0};

protected:
    void DoWork(Job* job) override
    {
        Record("start " + std::to_string(job->id));
        ++started;
        if (job->gate != nullptr) {
            job->gate->Pass();
        }
        if (job->failure == Job::kCVException) {
            CV_THROW(xFailed, "the job failed");
        }
        if (job->failure == Job::kOther) {
            throw std::runtime_error("the job failed");
        }
        Record("end " + std::to_string(job->id));
    }

private:
    void Record(const std::string& event)
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(event);
    }

    std::mutex lock;
    std::vector<std::string> events;
};

}  // namespace

TEST(VBackgroundWorkerTest, JobsRunOneAtATimeInTheOrderAdded)
{
    RecordingWorker worker;
    // Jobs added before the thread starts wait for it.
    worker.Add(1);
    worker.Add(2);
    EXPECT_FALSE(worker.JobQueueIsEmpty());
    worker.StartAsyncThread(false);
    worker.Add(3);
    worker.Add(4);
    ASSERT_TRUE(worker.PauseAndDrain(60));
    worker.UnpauseQueue();
    EXPECT_TRUE(worker.JobQueueIsEmpty());
    EXPECT_EQ(
        (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2", "start 3", "end 3", "start 4", "end 4"}),
        worker.Events());
    EXPECT_EQ(4, worker.deleted);
}

TEST(VBackgroundWorkerTest, AFailingJobIsDeletedAndTheNextOneRuns)
{
    RecordingWorker worker;
    worker.StartAsyncThread(false);
    worker.Add(1, nullptr, Job::kCVException);
    worker.Add(2);
    worker.Add(3, nullptr, Job::kOther);
    worker.Add(4);
    ASSERT_TRUE(worker.PauseAndDrain(60));
    worker.UnpauseQueue();
    EXPECT_EQ((std::vector<std::string>{"start 1", "start 2", "end 2", "start 3", "start 4", "end 4"}),
              worker.Events());
    EXPECT_EQ(4, worker.deleted);
    EXPECT_TRUE(worker.AsyncThreadRunning());
}

TEST(VBackgroundWorkerTest, PauseAndDrainHoldsOtherAddersUntilUnpaused)
{
    RecordingWorker worker;
    worker.StartAsyncThread(false);
    Gate firstJob;
    worker.Add(1, &firstJob);
    worker.Add(2);
    ASSERT_TRUE(WaitUntil([&] { return firstJob.Waiting() == 1; }));

    // The drainer pauses, waits for jobs 1 and 2, adds one of its own without waiting, and holds
    // the pause until told to end it.
    std::atomic<int> drainResult{-1};
    Gate endPause;
    std::thread drainer([&] {
        drainResult = worker.PauseAndDrain(60) ? 1 : 0;
        worker.Add(10);
        endPause.Pass();
        worker.UnpauseQueue();
    });
    ASSERT_TRUE(WaitUntil([&] { return worker.QueuePaused(); }));

    std::atomic<bool> adding{false};
    std::atomic<bool> added{false};
    std::thread adder([&] {
        adding = true;
        worker.Add(3);
        added = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return adding.load(); }));

    firstJob.Open();
    ASSERT_TRUE(WaitUntil([&] { return drainResult != -1; }));
    EXPECT_EQ(1, drainResult);
    ASSERT_TRUE(WaitUntil([&] { return worker.started == 3; }));
    // Jobs 1 and 2 ran before the drain returned, and the drainer's own job after; the other
    // thread is still held.
    EXPECT_FALSE(added);
    std::vector<std::string> events = worker.Events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}),
              std::vector<std::string>(events.begin(), events.begin() + 4));

    endPause.Open();
    drainer.join();
    adder.join();
    EXPECT_TRUE(added);
    ASSERT_TRUE(worker.PauseAndDrain(60));
    worker.UnpauseQueue();
    EXPECT_EQ(
        (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2", "start 10", "end 10", "start 3", "end 3"}),
        worker.Events());
}

TEST(VBackgroundWorkerTest, ShutdownFromAnotherThreadDoesNotEndSomeoneElsesPause)
{
    std::atomic<int> deleted{0};
    RecordingWorker* worker = new RecordingWorker;
    worker->StartAsyncThread(false);
    Gate endPause;
    std::atomic<bool> paused{false};
    std::thread pauser([&] {
        EXPECT_TRUE(worker->PauseAndDrain(60));
        paused = true;
        endPause.Pass();
        worker->UnpauseQueue();
    });
    ASSERT_TRUE(WaitUntil([&] { return paused.load(); }));

    std::atomic<bool> adding{false};
    std::atomic<bool> added{false};
    std::thread adder([&] {
        adding = true;
        worker->AddJob(new Job(1, &deleted));
        added = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return adding.load(); }));
    // The pause stays with the pausing thread, and says so.
    worker->ShutdownAndWait();
    EXPECT_FALSE(worker->AsyncThreadRunning());
    EXPECT_TRUE(worker->QueuePaused());
    worker->UnpauseQueue();  // not this thread's pause either
    EXPECT_TRUE(worker->QueuePaused());
    EXPECT_FALSE(added);

    endPause.Open();
    pauser.join();
    adder.join();
    EXPECT_TRUE(added);
    EXPECT_FALSE(worker->QueuePaused());
    // The worker had stopped: the job never ran and goes with the worker.
    EXPECT_TRUE(worker->Events().empty());
    delete worker;
    EXPECT_EQ(1, deleted);
}

TEST(VBackgroundWorkerTest, ShutdownByThePausingThreadEndsItsPause)
{
    std::atomic<int> deleted{0};
    RecordingWorker worker;
    worker.StartAsyncThread(false);
    ASSERT_TRUE(worker.PauseAndDrain(60));
    std::atomic<bool> added{false};
    std::thread adder([&] {
        worker.AddJob(new Job(1, &deleted));
        added = true;
    });
    worker.ShutdownAndWait();
    adder.join();
    EXPECT_TRUE(added);
    EXPECT_FALSE(worker.QueuePaused());
}

TEST(VBackgroundWorkerTest, DrainOfAWorkerThatNeverStarted)
{
    std::atomic<int> deleted{0};
    {
        RecordingWorker worker;
        EXPECT_TRUE(worker.PauseAndDrain(60));
        EXPECT_TRUE(worker.QueuePaused());
        // The pausing thread may still add.
        worker.AddJob(new Job(1, &deleted));
        worker.UnpauseQueue();
        EXPECT_FALSE(worker.QueuePaused());
        worker.AddJob(new Job(2, &deleted));
        EXPECT_EQ(0, deleted);
        EXPECT_TRUE(worker.Events().empty());
    }
    // Jobs that never ran are deleted with the worker.
    EXPECT_EQ(2, deleted);
}

TEST(VBackgroundWorkerTest, DestructionStopsAfterTheJobInHandAndDeletesTheRest)
{
    std::atomic<int> deleted{0};
    RecordingWorker* worker = new RecordingWorker;
    worker->StartAsyncThread(false);
    Gate inHand;
    worker->AddJob(new Job(1, &deleted, &inHand));
    worker->AddJob(new Job(2, &deleted));
    worker->AddJob(new Job(3, &deleted));
    ASSERT_TRUE(WaitUntil([&] { return inHand.Waiting() == 1; }));

    std::thread destroyer([&] { delete worker; });
    // The destructor joins, so the object stays until job 1 ends; its stop request shows it has
    // begun.
    ASSERT_TRUE(WaitUntil([&] { return worker->AsyncShutdownRequested(); }));
    inHand.Open();
    destroyer.join();
    EXPECT_EQ(3, deleted);
}

TEST(VBackgroundWorkerTest, ADrainDoesNotWaitForAWorkerThatStopped)
{
    RecordingWorker worker;
    worker.StartAsyncThread(false);
    Gate inHand;
    worker.Add(1, &inHand);
    worker.Add(2);
    ASSERT_TRUE(WaitUntil([&] { return inHand.Waiting() == 1; }));

    std::atomic<bool> returned{false};
    std::thread drainer([&] {
        worker.PauseAndDrain(0);
        returned = true;
        worker.UnpauseQueue();
    });
    ASSERT_TRUE(WaitUntil([&] { return worker.QueuePaused(); }));
    worker.ShutdownAsyncThread();
    inHand.Open();
    // Without limit, yet it returns: the worker leaves job 2 queued and ends.
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
    drainer.join();
    worker.WaitForAsyncShutdown();
    EXPECT_EQ((std::vector<std::string>{"start 1", "end 1"}), worker.Events());
    EXPECT_FALSE(worker.JobQueueIsEmpty());
}
