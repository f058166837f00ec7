// The lock primitives: recursion, try-locks across threads, condition and semaphore waits
// with their deadlines, the reader/writer lock and the interlocked counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "VFastMutex.h"

namespace {

// A holder may take the lock again, so only a second thread can show whether the mutex is held.
// The thread gives back a lock it got, and the join comes before the result is read, so taken
// needs no atomic and the mutex is left as it was found.
bool TryLockFromOtherThread(VFastMutex& mutex)
{
    bool taken = false;
    std::thread other([&] {
        taken = mutex.TryLock();
        if (taken) {
            mutex.Unlock();
        }
    });
    other.join();
    return taken;
}

}  // namespace

TEST(VFastMutexTest, RecursiveHoldingAndTryLock)
{
    VFastMutex mutex;
    mutex.Lock();
    mutex.Lock();
    // This is the third level. The two unlocks below leave one, and the other thread must still be
    // refused there.
    EXPECT_TRUE(mutex.TryLock()) << "the holder gets one more level";
    EXPECT_FALSE(TryLockFromOtherThread(mutex));
    mutex.Unlock();
    mutex.Unlock();
    EXPECT_FALSE(TryLockFromOtherThread(mutex)) << "still held one level";

    // The waiter cannot get the lock while this thread holds it, however late it runs; the
    // check means most once the waiter is known to be at the lock.
    std::atomic<bool> trying{false};
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        trying = true;
        VAutoMutex hold(&mutex);
        acquired = true;
    });
    // The flag only shows that the waiter is about to construct its lock. The sleep after it gives
    // the waiter time to reach the mutex.
    while (!trying.load()) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    mutex.Unlock();
    // The join also waits for the waiter's scope lock to be destroyed, so the last try finds the
    // mutex free.
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

TEST(VFastMutexTest, UnlockByAThreadThatDoesNotHoldItHasNoEffect)
{
    VFastMutex mutex;
    mutex.Lock();
    // If this call lowered the level from 1 to 0, the try from another thread below would succeed.
    std::thread other([&] { mutex.Unlock(); });
    other.join();
    EXPECT_FALSE(TryLockFromOtherThread(mutex));
    mutex.Unlock();
}

TEST(VFastMutexTest, ScopeLockHoldsExactlyForItsScope)
{
    VFastMutex mutex;
    {
        VAutoMutex hold(&mutex);
        EXPECT_FALSE(TryLockFromOtherThread(mutex));
    }
    EXPECT_TRUE(TryLockFromOtherThread(mutex));
}

TEST(VSemaphoreTest, CountsPostsAndWaits)
{
    VSemaphore semaphore(0);
    EXPECT_FALSE(semaphore.TimedWait(0)) << "returns at once on a count of 0";
    // Posting 0 must leave the count at 0, so the try that follows still fails.
    semaphore.Post(0);
    EXPECT_FALSE(semaphore.TryWait());
    // Three units are taken by two tries and one wait with a zero timeout. A zero timeout
    // therefore still takes a unit that is there, and the fourth attempt finds none.
    semaphore.Post(3);
    EXPECT_TRUE(semaphore.TryWait());
    EXPECT_TRUE(semaphore.TryWait());
    EXPECT_TRUE(semaphore.TimedWait(0));
    EXPECT_FALSE(semaphore.TryWait());

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(semaphore.TimedWait(100));
    auto waited = std::chrono::steady_clock::now() - start;
    // The bound is 10 ms below the timeout, so a small difference between this clock and the one
    // behind the timeout does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(90));

    // Either order works: a post made before the wait stays in the count, and a later one wakes
    // the waiter. A lost post would leave the test hanging in Wait.
    std::thread poster([&] { semaphore.Post(); });
    semaphore.Wait();
    poster.join();

    VSemaphore initial(2);
    EXPECT_TRUE(initial.TryWait());
    EXPECT_TRUE(initial.TryWait());
    EXPECT_FALSE(initial.TryWait());
}

TEST(VSemaphoreTest, DeadlineCarriesIntoSeconds)
{
    struct Case {
        long seconds, microseconds;
        int milliseconds;
        long deadlineSeconds, deadlineNanoseconds;
    };
    // With 999999 microseconds and 1 ms the sum is 1000999 microseconds, which gives second 101
    // and 999000 ns. With 123456 and 3999 ms it is 4122456, so four seconds are carried and
    // 122456000 ns remain. The nanoseconds must stay below one billion, because POSIX timed waits
    // reject a larger value.
    const Case cases[] = {
        {100, 750000, 250, 101, 0},            // exactly one second: carried, not a deadline in the past
        {100, 750000, 249, 100, 999000000},
        {100, 999999, 1, 101, 999000},
        {100, 0, 0, 100, 0},
        {100, 500000, 2500, 103, 0},
        {100, 123456, 3999, 104, 122456000},
    };
    for (const Case& c : cases) {
        timeval now{c.seconds, c.microseconds};
        timespec deadline = VSemaphore::DeadlineAfter(now, c.milliseconds);
        EXPECT_EQ(c.deadlineSeconds, deadline.tv_sec) << c.microseconds << " + " << c.milliseconds;
        EXPECT_EQ(c.deadlineNanoseconds, deadline.tv_nsec) << c.microseconds << " + " << c.milliseconds;
    }
}

TEST(VConditionMutexTest, WaitsInWholeSeconds)
{
    VConditionMutex condition;
    condition.LockCondition();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(condition.Wait(1)) << "times out";
    // The deadline is the next whole second, so the wait has no lower bound; the upper one only
    // tells a wait of a second from one of minutes, with room for a thread scheduled late.
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    condition.UnlockCondition();

    // Wait(0) returns only when signalled; the flag guards against spurious wake-ups.
    bool ready = false;
    // The flag is set under the condition's lock. If the signaller runs first, the loop below sees
    // the flag and does not wait. If this thread waits first, Wait must release the lock, or the
    // signaller could never set the flag.
    std::thread signaller([&] {
        condition.LockCondition();
        ready = true;
        condition.Signal();
        condition.UnlockCondition();
    });
    condition.LockCondition();
    while (!ready) {
        condition.Wait(0);
    }
    condition.UnlockCondition();
    signaller.join();
    EXPECT_TRUE(ready);
}

TEST(VRWLockTest, SharedOrExclusive)
{
    VRWLock lock;
    lock.ReadLock();
    EXPECT_TRUE(lock.TryReadLock()) << "many readers";
    // Starting from true means the check passes only if the thread really stored a refusal.
    bool writerGot = true;
    std::thread writer([&] { writerGot = lock.TryWriteLock(); });
    writer.join();
    EXPECT_FALSE(writerGot);
    // Each of the two read locks needs its own Unlock. With one left over, the WriteLock below
    // would block for good.
    lock.Unlock();
    lock.Unlock();

    lock.WriteLock();
    bool readerGot = true;
    std::thread reader([&] { readerGot = lock.TryReadLock(); });
    reader.join();
    EXPECT_FALSE(readerGot);
    lock.Unlock();
    // Succeeds only if the single Unlock gave up the write lock completely.
    EXPECT_TRUE(lock.TryWriteLock());
    lock.Unlock();
}

TEST(InterlockedTest, ReturnsTheValueOfThisChange)
{
    long counter = 1;
    // The result is the value after the change, so counting down from 1 gives 0 and then -1.
    EXPECT_EQ(0, InterlockedDecrement(&counter));
    EXPECT_EQ(-1, InterlockedDecrement(&counter));
    EXPECT_EQ(0, InterlockedIncrement(&counter));

    long shared = 0;
    const int kThreads = 4, kSteps = 10000;
    std::vector<std::vector<long>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSteps; ++i) {
                // Each thread appends only to its own inner vector, and the outer one has its full
                // size before the threads start, so recording needs no lock.
                seen[t].push_back(InterlockedIncrement(&shared));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 40000 increments must return each of 1 to 40000 once, and the extra slot lets the value
    // index the vector directly. An increment that read the counter again for its result could
    // return another thread's value, which shows up here as a duplicate.
    std::vector<bool> hit(kThreads * kSteps + 1, false);
    for (const auto& values : seen) {
        for (long v : values) {
            ASSERT_FALSE(hit[v]) << "value " << v << " returned twice";
            hit[v] = true;
        }
    }
    EXPECT_EQ(kThreads * kSteps, shared);
}

TEST(TickCountTest, WrapsIn32BitsAndDifferencesSurviveTheWrap)
{
    EXPECT_EQ(1500u, TickCountFrom(timeval{1, 500000}));
    // 4294967 seconds and 295 ms is 4294967295 ms, the last value before the wrap.
    unsigned before = TickCountFrom(timeval{4294967, 295000});
    // One millisecond more makes 4294967296, which is 0 in 32 bits.
    unsigned after = TickCountFrom(timeval{4294967, 296000});
    unsigned later = TickCountFrom(timeval{4294968, 0});
    EXPECT_EQ(4294967295u, before);
    EXPECT_EQ(0u, after);
    EXPECT_EQ(705u, later - before);  // 4294968000 - 4294967295 ms across the wrap
    EXPECT_EQ(1u, after - before);

    unsigned a = GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Unsigned subtraction keeps the difference right even if the counter wraps during the sleep.
    // The bound is 1 ms below the time slept.
    EXPECT_GE(GetTickCount() - a, 4u);
}

TEST(ThreadIdTest, KernelIdsDifferPerThread)
{
    long mine = GetCurrentThreadId();
    long other = 0;
    // The calling thread lives throughout, so its id cannot have been reused for the new thread.
    // The initial 0 makes the later check prove that the thread stored an id.
    std::thread t([&] { other = GetCurrentThreadId(); });
    t.join();
    EXPECT_GT(mine, 0);
    EXPECT_GT(other, 0);
    EXPECT_NE(mine, other);
    EXPECT_EQ(mine, GetCurrentThreadId());
}
