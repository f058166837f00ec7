// VThreadPool: growth on demand up to the maximum, no unit of work lost or run twice, the waits
// of Shutdown, and what happens to workers that outlive a timed-out Shutdown or the pool itself.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "CVException.h"
#include "FoundationTestUtil.h"
#include "ThreadTestUtil.h"
#include "VThreadPool.h"

using threadtest::FailingThreadStarts;
using threadtest::FakeThreadClock;
using threadtest::Gate;
using threadtest::WaitUntil;

namespace {

// An owner as the pool's users are: its own queue of units, a worker function over it. Units
// pass a gate before they count as run; a negative unit makes its worker throw.
class PoolOwner {
public:
    explicit PoolOwner(VThreadPool* pool) : pool(pool), gate(true) {}

    void Put(int unit)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            queue.push_back(unit);
        }
        pool->WorkerSignal();
    }

    static void* Worker(void* context)
    {
        PoolOwner* owner = static_cast<PoolOwner*>(context);
        ++owner->started;
        int live = ++owner->live;
        for (int seen = owner->maxLive; live > seen && !owner->maxLive.compare_exchange_weak(seen, live);) {
        }
        // `pool` may point to a pool that is gone: a worker of it reads nothing of the object.
        while (owner->pool->WorkerWait()) {
            int unit;
            {
                std::lock_guard<std::mutex> hold(owner->lock);
                if (owner->queue.empty()) {
                    continue;
                }
                unit = owner->queue.front();
                owner->queue.pop_front();
            }
            owner->gate.Pass();
            if (unit < 0) {
                --owner->live;
                ++owner->exited;
                CV_THROW(xFailed, "the unit failed");
            }
            {
                std::lock_guard<std::mutex> hold(owner->lock);
                ++owner->runs[unit];
            }
            ++owner->done;
        }
        --owner->live;
        ++owner->exited;
        return nullptr;
    }

    // Every unit in [0, count) ran exactly once, and no other.
    void ExpectEachRanOnce(int count)
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(static_cast<size_t>(count), runs.size());
        for (int unit = 0; unit < count; ++unit) {
            EXPECT_EQ(1, runs[unit]) << "unit " << unit;
        }
    }

    VThreadPool* pool;
    std::mutex lock;
    std::deque<int> queue;
    std::map<int, int> runs;
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> live{0};
    std::atomic<int> maxLive{0};
    std::atomic<int> exited{0};
    std::atomic<int> done{0};
};

}  // namespace

TEST(VThreadPoolTest, GrowsOnDemandUpToTheMaximum)
{
    VThreadPool pool("TestPool");
    PoolOwner owner(&pool);
    owner.gate.Close();
    pool.Init(0, 10, &PoolOwner::Worker, &owner);
    EXPECT_EQ(0, pool.GetWorkerCount());
    EXPECT_EQ(10, pool.GetMaxWorkers());

    // Each unit finds every worker busy at the gate, so each of the first ten brings a worker.
    for (int unit = 0; unit < 10; ++unit) {
        owner.Put(unit);
        EXPECT_EQ(unit + 1, pool.GetWorkerCount());
        ASSERT_TRUE(WaitUntil([&] { return owner.gate.Waiting() == unit + 1; }));
    }
    for (int unit = 10; unit < 15; ++unit) {
        owner.Put(unit);
        EXPECT_EQ(10, pool.GetWorkerCount());
    }
    EXPECT_EQ(10, owner.started);

    // The five units without a worker wait in the semaphore's count and run all the same.
    owner.gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return owner.done == 15; }));
    owner.ExpectEachRanOnce(15);

    pool.Shutdown(0);
    EXPECT_EQ(0, pool.GetWorkerCount());
    EXPECT_EQ(0, pool.GetIdleCount());
    ASSERT_TRUE(WaitUntil([&] { return owner.exited == 10; }));
    EXPECT_EQ(10, owner.maxLive);
}

TEST(VThreadPoolTest, SignalsFromManyThreadsNeverExceedTheMaximum)
{
    VThreadPool pool("TestPool");
    PoolOwner owner(&pool);
    owner.gate.Close();
    pool.Init(1, 4, &PoolOwner::Worker, &owner);

    std::atomic<long> largestCount{0};
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t) {
        adders.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                owner.Put(t * 25 + i);
                long count = pool.GetWorkerCount();
                for (long seen = largestCount; count > seen && !largestCount.compare_exchange_weak(seen, count);) {
                }
            }
        });
    }
    for (std::thread& adder : adders) {
        adder.join();
    }
    EXPECT_LE(largestCount, 4);
    owner.gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return owner.done == 100; }));
    owner.ExpectEachRanOnce(100);
    pool.Shutdown(0);
    ASSERT_TRUE(WaitUntil([&] { return owner.exited == owner.started; }));
    EXPECT_LE(owner.maxLive, 4);
    EXPECT_LE(owner.started, 4);
}

TEST(VThreadPoolTest, IdleWorkersTakeWorkBeforeNewOnesStart)
{
    VThreadPool pool("TestPool");
    PoolOwner owner(&pool);
    pool.Init(2, 5, &PoolOwner::Worker, &owner);
    EXPECT_EQ(2, pool.GetWorkerCount());
    ASSERT_TRUE(WaitUntil([&] { return pool.GetIdleCount() == 2; }));
    owner.Put(0);
    EXPECT_EQ(2, pool.GetWorkerCount());
    ASSERT_TRUE(WaitUntil([&] { return owner.done == 1; }));
    pool.Shutdown(0);
    ASSERT_TRUE(WaitUntil([&] { return owner.exited == 2; }));
    EXPECT_EQ(2, owner.started);
}

namespace {

Gate* g_GateToOpen = nullptr;
int g_OpenAtSleep = 0;

void OpenGateAtSleep(int sleeps)
{
    if (sleeps == g_OpenAtSleep) {
        g_GateToOpen->Open();
    }
}

}  // namespace

TEST(VThreadPoolTest, ShutdownWithoutLimitWaitsForBusyWorkers)
{
    FakeThreadClock clock;
    VThreadPool pool("TestPool");
    PoolOwner owner(&pool);
    owner.gate.Close();
    pool.Init(0, 3, &PoolOwner::Worker, &owner);
    for (int unit = 0; unit < 3; ++unit) {
        owner.Put(unit);
        ASSERT_TRUE(WaitUntil([&] { return owner.gate.Waiting() == unit + 1; }));
    }
    // The units end only once Shutdown has looked at the count 50 times.
    g_GateToOpen = &owner.gate;
    g_OpenAtSleep = 50;
    FakeThreadClock::SetHook(&OpenGateAtSleep);
    pool.Shutdown(0);
    FakeThreadClock::SetHook(nullptr);
    EXPECT_GE(FakeThreadClock::Sleeps(), 50);
    EXPECT_EQ(0, pool.GetWorkerCount());
    EXPECT_EQ(3, owner.done);
    owner.ExpectEachRanOnce(3);
    ASSERT_TRUE(WaitUntil([&] { return owner.exited == 3; }));
}

TEST(VThreadPoolTest, TimedOutShutdownThenDestroyingThePoolIsSafe)
{
    FakeThreadClock clock;
    // Workers of earlier tests let go of their blocks just after their functions return.
    ASSERT_TRUE(WaitUntil([] { return VThreadPool::SharedBlocksForTesting() == 0; }));
    VThreadPool* pool = new VThreadPool("TestPool");
    PoolOwner owner(pool);
    owner.gate.Close();
    pool->Init(0, 2, &PoolOwner::Worker, &owner);
    owner.Put(0);
    ASSERT_TRUE(WaitUntil([&] { return owner.gate.Waiting() == 1; }));

    unsigned int start = FakeThreadClock::Now();
    pool->Shutdown(30000);
    EXPECT_EQ(30000u, FakeThreadClock::Now() - start);
    EXPECT_EQ(3000, FakeThreadClock::Sleeps());
    EXPECT_EQ(0, pool->GetWorkerCount());
    EXPECT_EQ(0, pool->GetIdleCount());

    delete pool;
    // The stuck worker still holds the shared block.
    EXPECT_EQ(1, VThreadPool::SharedBlocksForTesting());
    owner.gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return owner.exited == 1; }));
    EXPECT_EQ(1, owner.done);
    ASSERT_TRUE(WaitUntil([&] { return VThreadPool::SharedBlocksForTesting() == 0; }));
}

TEST(VThreadPoolTest, InitAfterATimedOutShutdownStartsAFreshSet)
{
    FakeThreadClock clock;
    VThreadPool pool("TestPool");
    PoolOwner stuckOwner(&pool);
    stuckOwner.gate.Close();
    pool.Init(0, 2, &PoolOwner::Worker, &stuckOwner);
    stuckOwner.Put(0);
    ASSERT_TRUE(WaitUntil([&] { return stuckOwner.gate.Waiting() == 1; }));
    pool.Shutdown(100);

    PoolOwner owner(&pool);
    pool.Init(1, 2, &PoolOwner::Worker, &owner);
    EXPECT_EQ(1, pool.GetWorkerCount());
    ASSERT_TRUE(WaitUntil([&] { return pool.GetIdleCount() == 1; }));

    // The old worker leaves through its own set and does not touch the new counts.
    stuckOwner.gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return stuckOwner.exited == 1; }));
    EXPECT_EQ(1, pool.GetWorkerCount());
    EXPECT_EQ(1, pool.GetIdleCount());

    owner.Put(0);
    ASSERT_TRUE(WaitUntil([&] { return owner.done == 1; }));
    pool.Shutdown(0);
    ASSERT_TRUE(WaitUntil([&] { return owner.exited == 1; }));
}

TEST(VThreadPoolTest, WorkersThatCannotStartLoseNoWork)
{
    VThreadPool pool("TestPool");
    PoolOwner owner(&pool);
    {
        FailingThreadStarts failing(EAGAIN);
        pool.Init(2, 3, &PoolOwner::Worker, &owner);
        EXPECT_EQ(0, pool.GetWorkerCount());
        owner.Put(0);
        EXPECT_EQ(0, pool.GetWorkerCount());
    }
    owner.Put(1);
    EXPECT_EQ(1, pool.GetWorkerCount());
    ASSERT_TRUE(WaitUntil([&] { return owner.done == 2; }));
    owner.ExpectEachRanOnce(2);
    pool.Shutdown(0);
    ASSERT_TRUE(WaitUntil([&] { return owner.exited == 1; }));
}

TEST(VThreadPoolTest, AWorkerEndedByAnExceptionIsCountedOut)
{
    testutil::RecordingSysLog sysLog;
    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);

    VThreadPool pool("TestPool");
    PoolOwner owner(&pool);
    pool.Init(1, 2, &PoolOwner::Worker, &owner);
    ASSERT_TRUE(WaitUntil([&] { return pool.GetIdleCount() == 1; }));
    owner.Put(-1);
    ASSERT_TRUE(WaitUntil([&] { return pool.GetWorkerCount() == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return owner.exited == 1; }));

    // The pool starts a new worker for the next unit, and Shutdown does not wait for the dead one.
    owner.Put(0);
    EXPECT_EQ(1, pool.GetWorkerCount());
    ASSERT_TRUE(WaitUntil([&] { return owner.done == 1; }));
    pool.Shutdown(0);
    ASSERT_TRUE(WaitUntil([&] { return owner.exited == 2; }));
    SetDebugMonitorApp(nullptr);
    ASSERT_EQ(1u, sink.reports.size());
    EXPECT_EQ("Error", sink.reports[0].text);
    EXPECT_EQ(static_cast<int>(xFailed), sink.reports[0].code);
}

TEST(VThreadPoolTest, DestroyingAPoolThatWasNotShutDownLetsItsWorkersGo)
{
    // Workers of earlier tests let go of their blocks just after their functions return.
    ASSERT_TRUE(WaitUntil([] { return VThreadPool::SharedBlocksForTesting() == 0; }));
    VThreadPool* pool = new VThreadPool("TestPool");
    PoolOwner owner(pool);
    pool->Init(2, 2, &PoolOwner::Worker, &owner);
    ASSERT_TRUE(WaitUntil([&] { return pool->GetIdleCount() == 2; }));
    delete pool;
    ASSERT_TRUE(WaitUntil([&] { return owner.exited == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return VThreadPool::SharedBlocksForTesting() == 0; }));
}
