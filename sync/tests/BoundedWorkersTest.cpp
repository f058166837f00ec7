// RunBoundedWorkers: every item once on no more threads than allowed, a stop or a failure that
// lets the items under way end and starts no more, and the first failure passed on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "BoundedWorkers.h"
#include "CVException.h"

namespace {

TEST(BoundedWorkersTest, EveryItemRunsOnceOnNoMoreThreadsThanAllowed)
{
    struct Case {
        size_t count;
        size_t maxWorkers;
    };
    for (const Case& c : {Case{0, 8}, Case{1, 8}, Case{2, 8}, Case{200, 3}, Case{50, 1}}) {
        SCOPED_TRACE(testing::Message() << c.count << " items, " << c.maxWorkers << " workers");
        std::vector<std::atomic<int>> runs(c.count);
        std::mutex lock;
        std::set<std::thread::id> threads;
        std::atomic<size_t> running{0};
        std::atomic<size_t> mostAtOnce{0};
        EXPECT_TRUE(RunBoundedWorkers(c.count, c.maxWorkers, "test", [&](size_t index) {
            const size_t now = ++running;
            for (size_t seen = mostAtOnce.load(); now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                threads.insert(std::this_thread::get_id());
            }
            ++runs[index];
            --running;
            return true;
        }));
        for (size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(1, runs[i].load()) << "item " << i;
        }
        EXPECT_LE(threads.size(), std::min(c.count, c.maxWorkers));
        EXPECT_LE(mostAtOnce.load(), c.maxWorkers);
    }
}

// One worker, so that "no more" is exact: a stop takes effect once the item that asks for it
// has returned (or thrown).
TEST(BoundedWorkersTest, AStopOrAFailureStartsNoMoreItems)
{
    std::vector<size_t> ran;
    EXPECT_FALSE(RunBoundedWorkers(10, 1, "test", [&](size_t index) {
        ran.push_back(index);
        return index != 3;
    }));
    EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3}), ran);

    ran.clear();
    try {
        RunBoundedWorkers(10, 1, "test", [&](size_t index) {
            ran.push_back(index);
            if (index == 2) {
                CV_THROW(xFileWriteFailed, "item failed");
            }
            return true;
        });
        ADD_FAILURE() << "the failure was not passed on";
    } catch (CVException& e) {
        EXPECT_EQ(xFileWriteFailed, e.code);
        EXPECT_EQ(CStr("item failed"), e.errorDetails);
    }
    EXPECT_EQ((std::vector<size_t>{0, 1, 2}), ran);
}

// Two workers: one item fails while the other is still under way. The call returns only after
// that one has ended, and passes the failure on.
TEST(BoundedWorkersTest, AFailureWaitsForTheItemsUnderWayAndIsPassedOn)
{
    std::mutex lock;
    std::condition_variable changed;
    bool thrown = false;
    std::atomic<bool> slowOneEnded{false};
    try {
        RunBoundedWorkers(10, 2, "test", [&](size_t index) {
            std::unique_lock<std::mutex> guard(lock);
            if (index == 0) {
                // Held until the other worker has failed (bounded, should that never come).
                changed.wait_for(guard, std::chrono::seconds(30), [&] { return thrown; });
                slowOneEnded = true;
                return true;
            }
            if (index == 1) {
                thrown = true;
                changed.notify_all();
                CV_THROW(xFileWriteFailed, "item failed");
            }
            return true;
        });
        ADD_FAILURE() << "the failure was not passed on";
    } catch (CVException& e) {
        EXPECT_EQ(xFileWriteFailed, e.code);
        EXPECT_EQ(CStr("item failed"), e.errorDetails);
    }
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(slowOneEnded.load()) << "the call returned before the item under way ended";
}

}  // namespace
