// The rate limiter on a clock the tests move by hand: its figures, the portions of a request
// that does not fit, the forgetting of the window, the daily range, the wrap of the tick
// counter, the rate it holds once the window is full, and how its callers wait for each other.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CVConfiguration.h"
#include "RateLimiter.h"
#include "VelmorTime.h"

namespace {

// Time passes only in SleepMs (or when a test moves it); every sleep is recorded.
class FakeClock : public RateLimiterClock {
public:
    explicit FakeClock(uint32_t startTick = 1000000) : m_Tick(startTick) {}

    uint32_t GetTicks() override { return m_Tick.load(); }
    void SleepMs(int milliseconds) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Sleeps.push_back(milliseconds);
        }
        m_Tick += static_cast<uint32_t>(milliseconds);
        if (m_OnSleep) {
            m_OnSleep();
        }
    }
    int GetLocalMinuteOfDay() override { return m_Minute.load(); }

    void Advance(uint32_t milliseconds) { m_Tick += milliseconds; }
    void SetTick(uint32_t tick) { m_Tick = tick; }
    void SetMinute(int minute) { m_Minute = minute; }
    std::vector<int> TakeSleeps()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<int> sleeps;
        sleeps.swap(m_Sleeps);
        return sleeps;
    }
    // Called after each sleep, on the sleeping thread.
    void OnSleep(std::function<void()> action) { m_OnSleep = std::move(action); }

private:
    std::atomic<uint32_t> m_Tick;
    std::atomic<int> m_Minute{12 * 60};
    std::mutex m_Mutex;
    std::vector<int> m_Sleeps;
    std::function<void()> m_OnSleep;
};

const int kRate100Kbps = 12800;  // 100 kilobits per second in bytes per second

}  // namespace

TEST(RateLimiterTest, FiguresFollowTheConfiguredRate)
{
    struct Case {
        bool enabled;
        int kilobitsPerSecond;
        int bytesPerSecond;
        int windowCap;
        int slotBudget;
        int slotCap;
    };
    const Case cases[] = {
        {true, 100, 12800, 128000, 6400, 8768},
        {true, 200, 25600, 256000, 12800, 17536},
        {true, 1, 128, 1280, 64, 87},
        {true, 8000, 1024000, 10240000, 512000, 701440},
        // A rate whose window would not fit 32 bits is held to the highest one that does.
        {true, 100000000, 214748364, 2147483640, 107374182, 147102629},
        // Negative or zero settings and a disabled limit mean no limit at all.
        {true, 0, 0, 0, 0, 0},
        {true, -5, 0, 0, 0, 0},
        {false, 100, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        RateLimiter limiter(&clock);
        limiter.SetRateLimitConfig(c.enabled, c.kilobitsPerSecond, false, 0, 0);
        SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << ", " << c.kilobitsPerSecond << " kbit/s");
        EXPECT_EQ(c.bytesPerSecond, limiter.GetBytesPerSecond());
        EXPECT_EQ(c.windowCap, limiter.GetWindowCap());
        EXPECT_EQ(c.slotBudget, limiter.GetSlotBudget());
        EXPECT_EQ(c.slotCap, limiter.GetSlotCap());
        EXPECT_EQ(c.bytesPerSecond != 0, limiter.IsLimiting());
    }
}

TEST(RateLimiterTest, ConfigItemsAreReadLikeTheSettingsTree)
{
    ConfigRateLimit config("uploadLimit");
    config.enableLimit.Set(true);
    config.rateLimit.Set(100);
    config.limitTimeRange.Set(true);
    config.startTime.Set(1320);
    config.endTime.Set(360);

    FakeClock clock;
    RateLimiter limiter(&clock);
    limiter.SetRateLimitConfig(config);
    EXPECT_EQ(12800, limiter.GetBytesPerSecond());
    clock.SetMinute(23 * 60 + 30);
    EXPECT_TRUE(limiter.IsLimiting());
    clock.SetMinute(12 * 60);
    EXPECT_FALSE(limiter.IsLimiting());

    config.enableLimit.Set(false);
    limiter.SetRateLimitConfig(config);
    EXPECT_EQ(0, limiter.GetBytesPerSecond());
}

TEST(RateLimiterTest, NoLimitGrantsEverythingAndChargesNothing)
{
    FakeClock clock;
    RateLimiter limiter(&clock);
    EXPECT_FALSE(limiter.IsLimiting());
    EXPECT_EQ(5000000, limiter.WaitFor(5000000, false));
    EXPECT_EQ(5000000, limiter.WaitFor(5000000, true));
    EXPECT_EQ(0, limiter.GetWindowBytes());
    EXPECT_TRUE(clock.TakeSleeps().empty());
}

TEST(RateLimiterTest, NothingToMoveGrantsNothing)
{
    FakeClock clock;
    RateLimiter limiter(&clock);
    limiter.SetRateLimit(kRate100Kbps, false, 0, 0);
    EXPECT_EQ(0, limiter.WaitFor(0, false));
    EXPECT_EQ(0, limiter.WaitFor(-100, true));
    EXPECT_EQ(0, limiter.GetWindowBytes());
}

TEST(RateLimiterTest, LargeRequestMovesInSlotBudgetsThenWholeWhenItFits)
{
    // 20,000 bytes at 100 kbit/s: 6,400 in the first slot, 6,400 in the second, and the last
    // 7,200 fit under the slot cap of 8,768 in the third.
    FakeClock clock;
    RateLimiter limiter(&clock);
    limiter.SetRateLimit(kRate100Kbps, false, 0, 0);

    EXPECT_EQ(20000, limiter.WaitFor(20000, false));
    EXPECT_EQ((std::vector<int>{500, 500}), clock.TakeSleeps());
    EXPECT_EQ(6400, limiter.GetSlotBytes(0));
    EXPECT_EQ(6400, limiter.GetSlotBytes(1));
    EXPECT_EQ(7200, limiter.GetSlotBytes(2));
    EXPECT_EQ(2, limiter.GetCurrentSlot());
    EXPECT_EQ(20000, limiter.GetWindowBytes());

    // A request that fits goes at once, up to the slot cap: 1,568 more fill slot 2 to 8,768...
    EXPECT_EQ(1568, limiter.WaitFor(1568, false));
    EXPECT_TRUE(clock.TakeSleeps().empty());
    // ...and one byte more waits for the next slot (the slot is over its budget, so no portion).
    EXPECT_EQ(1, limiter.WaitFor(1, false));
    EXPECT_EQ((std::vector<int>{500}), clock.TakeSleeps());
    EXPECT_EQ(1, limiter.GetSlotBytes(3));
}

TEST(RateLimiterTest, PartialRequestsAreGrantedAndChargedOnePortionAtATime)
{
    FakeClock clock;
    RateLimiter limiter(&clock);
    limiter.SetRateLimit(kRate100Kbps, false, 0, 0);

    struct Step {
        int asked;
        int granted;
        std::vector<int> sleeps;
        int64_t windowAfter;
    };
    const Step steps[] = {
        {20000, 6400, {}, 6400},      // the first portion goes at once
        {13600, 6400, {500}, 12800},  // the slot is used up: the next portion in the next slot
        {7200, 7200, {500}, 20000},   // the rest fits under the slot cap
        {100, 100, {}, 20100},        // a small request fits at once
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.asked);
        EXPECT_EQ(step.granted, limiter.WaitFor(step.asked, true));
        EXPECT_EQ(step.sleeps, clock.TakeSleeps());
        // Only what was granted is charged: the caller moves no more.
        EXPECT_EQ(step.windowAfter, limiter.GetWindowBytes());
    }
}

TEST(RateLimiterTest, WaitEndsAtTheNextSlotBoundary)
{
    // Slot boundaries count from the tick at construction, whatever the tick is when waiting.
    FakeClock clock(50000);
    RateLimiter limiter(&clock);
    limiter.SetRateLimit(kRate100Kbps, false, 0, 0);
    clock.Advance(1200);  // 200 ms into slot 2
    EXPECT_EQ(10000, limiter.WaitFor(10000, false));
    EXPECT_EQ((std::vector<int>{300}), clock.TakeSleeps());
    EXPECT_EQ(6400, limiter.GetSlotBytes(2));
    EXPECT_EQ(3600, limiter.GetSlotBytes(3));
}

TEST(RateLimiterTest, WindowForgetsWhatIsOlderThanTenSeconds)
{
    // Each case charges 8,000 bytes at `first` ms after construction and 1 byte at `second`,
    // and reads the window total after the second charge.
    struct Case {
        uint32_t first;
        uint32_t second;
        int64_t window;
    };
    const Case cases[] = {
        {0, 9999, 8001},      // slot 0 is still in the window in slot 19
        {0, 10000, 1},        // entering slot 0 again forgets it
        {499, 10498, 1},      // less than 10 s between the updates, but a whole ring of boundaries
        {300, 5300, 8001},    // half a window later
        {0, 60000, 1},        // long idle: everything is gone
        {9999, 10000, 8001},  // slot 19 stays while slot 0 begins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        FakeClock clock(7000);
        RateLimiter limiter(&clock);
        limiter.SetRateLimit(kRate100Kbps, false, 0, 0);
        clock.Advance(c.first);
        ASSERT_EQ(8000, limiter.WaitFor(8000, false));
        clock.Advance(c.second - c.first);
        ASSERT_EQ(1, limiter.WaitFor(1, false));
        EXPECT_EQ(c.window, limiter.GetWindowBytes());
        EXPECT_TRUE(clock.TakeSleeps().empty());
    }
}

TEST(RateLimiterTest, FullWindowHoldsNewRequestsUntilOldBytesExpire)
{
    FakeClock clock;
    RateLimiter limiter(&clock);
    limiter.SetRateLimit(kRate100Kbps, false, 0, 0);
    // 8,000 bytes in each of 16 slots make the window of 128,000 full.
    for (int slot = 0; slot < 16; slot++) {
        ASSERT_EQ(8000, limiter.WaitFor(8000, true));
        clock.Advance(500);
    }
    ASSERT_EQ(128000, limiter.GetWindowBytes());
    ASSERT_TRUE(clock.TakeSleeps().empty());

    // Slot 16: the window is full, so even a small request is granted only a slot budget
    // portion (no sleep needed: the slot itself is empty).
    EXPECT_EQ(8000, limiter.WaitFor(8000, false));
    // 6,400 in slot 16 and 1,600 in slot 17; then the window, at 136,000, is over its cap and
    // the call waits until slot 0 (at 10 s) gives back its 8,000.
    EXPECT_EQ((std::vector<int>{500, 500, 500, 500}), clock.TakeSleeps());
    EXPECT_EQ(0, limiter.GetCurrentSlot());
    EXPECT_EQ(128000, limiter.GetWindowBytes());
}

TEST(RateLimiterTest, DailyRangeIncludesBothEndsAndMaySpanMidnight)
{
    struct Case {
        int start;
        int end;
        int minute;
        bool limiting;
    };
    const Case cases[] = {
        // 22:00 to 06:00
        {1320, 360, 23 * 60 + 30, true},
        {1320, 360, 5 * 60 + 59, true},
        {1320, 360, 6 * 60, true},
        {1320, 360, 6 * 60 + 1, false},
        {1320, 360, 0, true},
        {1320, 360, 21 * 60 + 59, false},
        {1320, 360, 22 * 60, true},
        {1320, 360, 12 * 60, false},
        // 09:00 to 17:00
        {540, 1020, 8 * 60 + 59, false},
        {540, 1020, 9 * 60, true},
        {540, 1020, 13 * 60, true},
        {540, 1020, 17 * 60, true},
        {540, 1020, 17 * 60 + 1, false},
        {540, 1020, 0, false},
        // A range of one minute
        {600, 600, 600, true},
        {600, 600, 601, false},
    };
    FakeClock clock;
    RateLimiter limiter(&clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "-" << c.end << " at " << c.minute);
        limiter.SetRateLimit(kRate100Kbps, true, c.start, c.end);
        clock.SetMinute(c.minute);
        EXPECT_EQ(c.limiting, limiter.IsLimiting());
    }
}

TEST(RateLimiterTest, OutsideTheRangeNothingIsChargedAndLeavingItEndsAWait)
{
    FakeClock clock;
    RateLimiter limiter(&clock);
    limiter.SetRateLimit(kRate100Kbps, true, 1320, 360);

    clock.SetMinute(12 * 60);
    EXPECT_EQ(1000000, limiter.WaitFor(1000000, false));
    EXPECT_EQ(0, limiter.GetWindowBytes());

    // At 05:59 a long wait begins; at 06:01 the range is over and the rest goes at once.
    clock.SetMinute(5 * 60 + 59);
    clock.OnSleep([&clock] { clock.SetMinute(6 * 60 + 1); });
    EXPECT_EQ(1000000, limiter.WaitFor(1000000, false));
    EXPECT_EQ((std::vector<int>{500}), clock.TakeSleeps());
    EXPECT_EQ(1000000, limiter.GetWindowBytes());
}

TEST(RateLimiterTest, SystemClockReadsTheLocalTimeOfDay)
{
    // 2024-03-09 23:30:00 UTC, seen in UTC and in a zone five hours behind.
    struct Case {
        const char* zone;
        int minute;
    };
    const Case cases[] = {{"UTC0", 23 * 60 + 30}, {"EST5", 18 * 60 + 30}};
    static const int64_t kTime = 1710027000;
    const char* oldZone = getenv("TZ");
    const std::string savedZone = oldZone != nullptr ? oldZone : "";
    NowFunction oldNow = SetNowFunctionForTesting([]() -> int64_t { return kTime; });
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        EXPECT_EQ(c.minute, RateLimiterClock::System()->GetLocalMinuteOfDay()) << c.zone;
    }
    // The system clock decides the range: 22:00 to 06:00 limits at 23:30 UTC.
    setenv("TZ", "UTC0", 1);
    tzset();
    RateLimiter limiter;
    limiter.SetRateLimit(kRate100Kbps, true, 1320, 360);
    EXPECT_TRUE(limiter.IsLimiting());
    limiter.SetRateLimit(kRate100Kbps, true, 540, 1020);
    EXPECT_FALSE(limiter.IsLimiting());

    SetNowFunctionForTesting(oldNow);
    if (oldZone != nullptr) {
        setenv("TZ", savedZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(RateLimiterTest, TickWrapKeepsTheWindow)
{
    // Constructed 1,200 ms before the 32-bit tick wraps; bytes charged on both sides of the wrap
    // stay in their slots until a whole window has passed.
    const uint32_t start = 0xFFFFFFFFu - 1199u;
    FakeClock clock(start);
    RateLimiter limiter(&clock);
    limiter.SetRateLimit(kRate100Kbps, false, 0, 0);

    ASSERT_EQ(5000, limiter.WaitFor(5000, false));  // slot 0, before the wrap
    clock.Advance(1000);
    ASSERT_EQ(5000, limiter.WaitFor(5000, false));  // slot 2, still before the wrap
    clock.Advance(1000);
    ASSERT_LT(clock.GetTicks(), start);             // wrapped
    ASSERT_EQ(5000, limiter.WaitFor(5000, false));  // slot 4, after the wrap
    EXPECT_EQ(4, limiter.GetCurrentSlot());
    EXPECT_EQ(15000, limiter.GetWindowBytes());
    EXPECT_EQ(5000, limiter.GetSlotBytes(0));
    EXPECT_EQ(5000, limiter.GetSlotBytes(2));
    EXPECT_TRUE(clock.TakeSleeps().empty());

    // Ten seconds after the first charge its slot is forgotten, and only that one.
    clock.SetTick(start + 10000);
    ASSERT_EQ(1, limiter.WaitFor(1, false));
    EXPECT_EQ(10001, limiter.GetWindowBytes());

    // And a large request still goes in slot budgets, one boundary after the other: 6,399 in
    // slot 0 (which holds the byte above), 6,400 in slot 1, and the rest fits in slot 2 once
    // its 5,000 bytes of ten seconds ago are forgotten.
    EXPECT_EQ(20000, limiter.WaitFor(20000, false));
    EXPECT_EQ((std::vector<int>{500, 500}), clock.TakeSleeps());
    EXPECT_EQ(6399 + 6400 + 7201 + 5000 + 1, limiter.GetWindowBytes());
}

TEST(RateLimiterTest, TickStepsBackwardCountAsNoTime)
{
    FakeClock clock(100000);
    RateLimiter limiter(&clock);
    limiter.SetRateLimit(kRate100Kbps, false, 0, 0);
    clock.Advance(3000);
    ASSERT_EQ(8000, limiter.WaitFor(8000, false));  // slot 6
    clock.SetTick(100000 - 60000);                  // the wall clock was set back a minute
    ASSERT_EQ(1, limiter.WaitFor(1, false));
    EXPECT_EQ(6, limiter.GetCurrentSlot());
    EXPECT_EQ(8001, limiter.GetWindowBytes());
    clock.Advance(500);  // time goes on from the new reading
    ASSERT_EQ(1, limiter.WaitFor(1, false));
    EXPECT_EQ(7, limiter.GetCurrentSlot());
    EXPECT_EQ(8002, limiter.GetWindowBytes());
}

TEST(RateLimiterTest, FullWindowRunsAtTheSetRate)
{
    // A sender that asks for `request` bytes again and again, taking no time itself, on a
    // clock that moves only while the limiter sleeps: once the first window has filled, the
    // bytes granted per simulated second must be the rate, whatever the request size and mode.
    // Measured over the grants after the first moment of a grant past 10 s up to the last one
    // before 130 s, so that a request spanning many slots counts whole.
    struct Case {
        int request;
        bool partial;
    };
    const Case cases[] = {{1000, false},  {1000, true}, {16384, false}, {16384, true},  {65536, true},
                          {65536, false}, {6400, true}, {8768, false},  {300000, true}, {300000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.request << (c.partial ? " partial" : " whole"));
        FakeClock clock(0xFFFFF000u);  // wraps along the way too
        RateLimiter limiter(&clock);
        limiter.SetRateLimit(kRate100Kbps, false, 0, 0);
        const uint32_t begin = clock.GetTicks();
        int64_t measured = 0;
        int64_t firstMs = -1;
        int64_t lastMs = -1;
        for (;;) {
            const int granted = limiter.WaitFor(c.request, c.partial);
            ASSERT_GE(granted, 1);
            ASSERT_LE(granted, c.request);
            const int64_t elapsed = static_cast<uint32_t>(clock.GetTicks() - begin);
            if (elapsed >= 130000) {
                break;
            }
            if (elapsed >= 10000) {
                if (firstMs < 0) {
                    firstMs = elapsed;
                }
                if (elapsed > firstMs) {
                    measured += granted;
                }
                lastMs = elapsed;
            }
        }
        ASSERT_GT(lastMs - firstMs, 60000);
        const double rate = static_cast<double>(measured) * 1000.0 / static_cast<double>(lastMs - firstMs);
        EXPECT_NEAR(kRate100Kbps, rate, kRate100Kbps * 0.03);
    }
}

TEST(RateLimiterTest, SettingsChangesReachAWaitingTransfer)
{
    FakeClock clock;
    RateLimiter limiter(&clock);
    limiter.SetRateLimit(kRate100Kbps, false, 0, 0);

    // A tenfold rate takes over at the next slot boundary: the rest of 80,000 bytes then fits.
    clock.OnSleep([&] { limiter.SetRateLimit(kRate100Kbps * 10, false, 0, 0); });
    EXPECT_EQ(80000, limiter.WaitFor(80000, false));
    EXPECT_EQ((std::vector<int>{500}), clock.TakeSleeps());

    // Turning the limit off ends a wait at the next boundary.
    limiter.SetRateLimit(100, false, 0, 0);
    clock.OnSleep([&] { limiter.SetRateLimit(0, false, 0, 0); });
    EXPECT_EQ(1000000, limiter.WaitFor(1000000, false));
    EXPECT_EQ((std::vector<int>{500}), clock.TakeSleeps());
}

namespace {

// Each SleepMs blocks until the test opens the gate once; the test can wait for a sleeper.
class GateClock : public FakeClock {
public:
    void SleepMs(int milliseconds) override
    {
        std::unique_lock<std::mutex> lock(m_GateMutex);
        m_Sleepers++;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Opened > 0; });
        m_Opened--;
        m_Sleepers--;
        lock.unlock();
        FakeClock::SleepMs(milliseconds);
    }
    bool WaitForSleeper()
    {
        std::unique_lock<std::mutex> lock(m_GateMutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_Sleepers > 0; });
    }
    void OpenOnce()
    {
        std::lock_guard<std::mutex> lock(m_GateMutex);
        m_Opened++;
        m_Changed.notify_all();
    }

private:
    std::mutex m_GateMutex;
    std::condition_variable m_Changed;
    int m_Sleepers = 0;
    int m_Opened = 0;
};

}  // namespace

TEST(RateLimiterTest, DirectionsDoNotBlockEachOtherAndSettingsNeverWait)
{
    GateClock clock;
    RateLimiterPair pair(&clock);
    pair.upload.SetRateLimit(kRate100Kbps, false, 0, 0);
    pair.download.SetRateLimit(kRate100Kbps, false, 0, 0);

    // An upload of 10,000 bytes sleeps in the upload limiter, holding its mutex...
    std::atomic<int> uploaded{0};
    std::thread uploader([&] { uploaded = pair.upload.WaitFor(10000, false); });
    ASSERT_TRUE(clock.WaitForSleeper());

    // ...while downloads that fit go through, and the settings can be changed.
    EXPECT_EQ(5000, pair.download.WaitFor(5000, false));
    EXPECT_EQ(5000, pair.download.GetWindowBytes());
    pair.upload.SetRateLimit(0, false, 0, 0);
    EXPECT_FALSE(pair.upload.IsLimiting());

    clock.OpenOnce();
    uploader.join();
    EXPECT_EQ(10000, uploaded.load());
}
