// Running operations: ids, progress, kind changes, list membership and cooperative cancelling
// across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "../../foundation/tests/ThreadTestUtil.h"
#include "ActiveOperation.h"
#include "CVException.h"
#include "VPolicyLock.h"
#include "VelmorTime.h"

namespace {

// Makes Now() read a clock the test moves.
class SteppedClock {
public:
    // The time is set before the function is installed, so the first Now() through it already
    // reads the wanted value. The function in place until then is kept for the destructor.
    explicit SteppedClock(int64_t now)
    {
        s_Now = now;
        m_Previous = SetNowFunctionForTesting(&SteppedClock::Read);
    }
    ~SteppedClock() { SetNowFunctionForTesting(m_Previous); }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    void Set(int64_t now) { s_Now = now; }

private:
    static int64_t Read() { return s_Now; }
    // Static because Read has no object to work on; two clocks alive at once would therefore share
    // one time. Being atomic, it can be read by a thread calling Now() while the test moves it.
    static inline std::atomic<int64_t> s_Now{0};
    NowFunction m_Previous;
};

TEST(ActiveOperationDeathTest, FirstIdOfAProcessIsTwoAndExceptionActivitiesCountApart)
{
    // In the threadsafe style the child runs the test binary afresh, so ids taken by other tests
    // in this process have not moved its counters. That makes the exact first values 2 and 1
    // testable; the child reports them through its exit code.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool firstIsTwo = ActiveOperation::AllocateOperationID() == 2;
            const bool activityIsOne = CVException::AllocateExceptionActivityID() == 1;
            exit(firstIsTwo && activityIsOne ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ActiveOperationTest, OperationIdsAndExceptionActivityIdsAreSeparateCounters)
{
    const uint32_t firstOperation = ActiveOperation::AllocateOperationID();
    const int firstActivity = CVException::AllocateExceptionActivityID();
    // Each constructor takes one operation id, giving +1 and +2 over the first, while the activity
    // counter moves only by the explicit call that follows.
    ActiveOperation a(nullptr, Read, "/a");
    ActiveOperation b(nullptr, Write, "/b");
    const int secondActivity = CVException::AllocateExceptionActivityID();
    EXPECT_EQ(a.GetOperationID(), firstOperation + 1);
    EXPECT_EQ(b.GetOperationID(), firstOperation + 2);
    EXPECT_EQ(secondActivity, firstActivity + 1);
}

TEST(ActiveOperationTest, NewOperationStartsEmptyAndJoinsTheRearOfItsList)
{
    SteppedClock clock(5000);
    ActiveOperationList list;
    const char path[] = "/docs/a.txt";
    {
        ActiveOperation first(&list, CopyFile, path);
        ActiveOperation second(&list, Read, nullptr);
        EXPECT_EQ(first.GetOperationType(), CopyFile);
        EXPECT_EQ(first.GetPath(), path);  // borrowed, not copied
        EXPECT_EQ(second.GetPath(), nullptr);
        EXPECT_EQ(first.GetProgress(), 0);
        EXPECT_EQ(first.GetMaxProgress(), 0);
        EXPECT_EQ(first.GetStartTime(), 5000);
        EXPECT_FALSE(first.IsCancelled());
        EXPECT_EQ(first.GetCryptType(), CryptNone);
        ASSERT_EQ(list.Count(), 2);
        EXPECT_EQ(list.GetFirst(), &first);
        EXPECT_EQ(list.GetLast(), &second);
    }
    // Both operations left the list in their destructors at the end of the scope; nothing removes
    // them explicitly.
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.GetFirst(), nullptr);

    ActiveOperation detached(nullptr, Read, nullptr);
    EXPECT_EQ(detached.GetList(), nullptr);
}

TEST(ActiveOperationTest, ProgressAndMaximumFollowTheCallsAndMinusOneKeepsTheMaximum)
{
    ActiveOperation operation(nullptr, Write, "/x");
    // ReportProgress adds to the progress (100 + 50 + 25 = 175), whereas SetProgress replaces it
    // and may move it back, as from 5000000000 to 7. The large values would not fit in 32 bits.
    operation.ReportProgress(100, -1);
    EXPECT_EQ(operation.GetProgress(), 100);
    EXPECT_EQ(operation.GetMaxProgress(), 0);
    operation.ReportProgress(50, 6000000000);
    EXPECT_EQ(operation.GetProgress(), 150);
    EXPECT_EQ(operation.GetMaxProgress(), 6000000000);
    operation.ReportProgress(25, -1);
    EXPECT_EQ(operation.GetProgress(), 175);
    EXPECT_EQ(operation.GetMaxProgress(), 6000000000);
    operation.SetProgress(5000000000, -1);
    EXPECT_EQ(operation.GetProgress(), 5000000000);
    EXPECT_EQ(operation.GetMaxProgress(), 6000000000);
    operation.SetProgress(7, 9);
    EXPECT_EQ(operation.GetProgress(), 7);
    EXPECT_EQ(operation.GetMaxProgress(), 9);
}

TEST(ActiveOperationTest, ChangingTheKindTakesAFreshIdAndStartTimeAndRestartsTheDigest)
{
    SteppedClock clock(1000);
    ActiveOperationList list;
    ActiveOperation operation(&list, Write, "/big.iso");
    const uint32_t firstId = operation.GetOperationID();
    operation.SetProgress(4096, 8192);
    // These bytes must leave no trace: a digest carried over the change of kind would cover abcxyz
    // and not xyz.
    operation.GetDigest().UpdateHash("abc", 3);
    clock.Set(1030);
    EXPECT_EQ(operation.ElapsedTime(), 30u);

    operation.ChangeOpType(StartUpdate);
    EXPECT_EQ(operation.GetOperationType(), StartUpdate);
    EXPECT_GT(operation.GetOperationID(), firstId);
    // The start time is now 1030, the clock's value at the change, so the 30 seconds are gone,
    // while progress, maximum and list membership carry over.
    EXPECT_EQ(operation.ElapsedTime(), 0u);
    EXPECT_EQ(operation.GetProgress(), 4096);
    EXPECT_EQ(operation.GetMaxProgress(), 8192);
    EXPECT_EQ(list.Count(), 1);

    // Only what came after the change is in the digest.
    operation.GetDigest().UpdateHash("xyz", 3);
    EXPECT_STREQ(operation.GetDigest().FinalizeHashHex(), "d16fb36f0911f878998c136191af705e");
}

TEST(ActiveOperationTest, ElapsedTimeIsZeroWhileTheClockStandsBeforeTheStart)
{
    SteppedClock clock(100000);
    ActiveOperation operation(nullptr, Read, "/a");
    // The plain difference is -3600, which is cut to 0. The start itself stays at 100000, so a
    // clock at 100007 gives 7 again.
    clock.Set(100000 - 3600);
    EXPECT_EQ(operation.ElapsedTime(), 0u);
    clock.Set(100000 + 7);
    EXPECT_EQ(operation.ElapsedTime(), 7u);
}

TEST(ActiveOperationTest, IdleCallbackThrowsOperationAbortedOnlyOnceCancelled)
{
    ActiveOperation operation(nullptr, StartUpdate, "/a");
    EXPECT_NO_THROW(OnActiveOperationIdle(&operation));
    // A null operation is allowed and counts as not cancelled.
    EXPECT_NO_THROW(OnActiveOperationIdle(nullptr));
    operation.Cancel();
    try {
        OnActiveOperationIdle(&operation);
        FAIL() << "a cancelled operation went on";
    } catch (const CVException& e) {
        EXPECT_EQ(e.code, xOperationAborted);
        EXPECT_STREQ(e.codeString, "xOperationAborted");
    }
    // Nothing clears the flag.
    EXPECT_TRUE(operation.IsCancelled());
    EXPECT_THROW(OnActiveOperationIdle(&operation), CVException);
}

// An operation runs on its own thread while this thread, as the RPC thread does, reads its
// progress through the list and cancels it by id.
TEST(ActiveOperationTest, CancelFromAnotherThreadStopsTheOperationAtItsNextCallback)
{
    ActiveOperationList list;
    // 0 means the worker has not finished, 1 that its loop ran out, 2 that it ended with
    // xOperationAborted and 3 that it ended with another CVException.
    std::atomic<int> outcome{0};
    std::atomic<bool> running{false};
    std::thread worker([&] {
        ActiveOperation operation(&list, Write, "/upload.bin");
        // Set after the constructor, so once the test sees it the operation has joined the list.
        running = true;
        try {
            // Bounded: a cancel that never arrives ends the loop rather than the test run.
            for (int step = 0; step < 100000000; ++step) {
                OnActiveOperationIdle(&operation);
                operation.ReportProgress(1, 1000000);
                std::this_thread::yield();
            }
            outcome = 1;
        } catch (const CVException& e) {
            outcome = e.code == xOperationAborted ? 2 : 3;
        }
    });

    ASSERT_TRUE(threadtest::WaitUntil([&] { return running.load(); }));
    uint32_t id = 0;
    ASSERT_TRUE(threadtest::WaitUntil([&] {
        VPolicyLock<ActiveOperationList> lock(list);
        ActiveOperation* operation = list.GetFirst();
        if (operation != nullptr && operation->GetProgress() > 10) {
            EXPECT_EQ(operation->GetMaxProgress(), 1000000);
            // Only the id leaves the lock. The operation lives on the worker's stack and may be
            // gone once the lock is released, so a kept pointer could dangle; the second lock
            // looks the operation up again by id.
            id = operation->GetOperationID();
            return true;
        }
        return false;
    }));
    {
        VPolicyLock<ActiveOperationList> lock(list);
        for (ActiveOperation* operation = list.GetFirst(); operation != nullptr; operation = operation->m_Next[0]) {
            if (operation->GetOperationID() == id) {
                operation->Cancel();
            }
        }
    }
    // Joining first ensures that the worker has stored its outcome and that its operation is
    // destroyed, which the count of 0 relies on.
    worker.join();
    EXPECT_EQ(outcome.load(), 2);
    EXPECT_EQ(list.Count(), 0);
}

TEST(ActiveOperationTest, IdsTakenOnManyThreadsAreUniqueAndGrowOnEachThread)
{
    const int kThreads = 4;
    const int kPerThread = 5000;
    // Sized before the threads start; each thread then appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<uint32_t>> taken(kThreads);
    std::vector<std::thread> threads;
    ActiveOperationList list;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Even turns take an id directly, odd ones through an operation that also joins
                // and leaves the shared list, so both ways draw on the counter at the same time.
                if (i % 2 == 0) {
                    taken[t].push_back(ActiveOperation::AllocateOperationID());
                } else {
                    ActiveOperation operation(&list, Read, nullptr);
                    taken[t].push_back(operation.GetOperationID());
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<uint32_t> all;
    for (const std::vector<uint32_t>& ids : taken) {
        // is_sorted accepts equal neighbours; a repeated id shows in the set instead, whose size
        // would fall below 4 * 5000 = 20000.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(list.Count(), 0);
}

}  // namespace
