// A real transfer over a loopback TCP connection, held to its rate by a limiter on the real
// clock: the sending side asking in partial mode, as the HTTP client's reader does, or the
// receiving side charging what arrived, as its body receiver does.
//
// The limiter's window is filled first on a simulated clock (20 slots' worth of bytes at once)
// and the clock then switches to real time, so the transfer is measured in the steady state
// that otherwise takes ten seconds to reach, and the test lasts about three seconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RateLimiter.h"
#include "SocketIO.h"
#include "SocketTestUtil.h"

using sockettest::SteadyMs;
using sockettest::TestConnection;

namespace {

// Simulated time until SwitchToReal, then real time carrying on from the simulated reading.
class PrefillThenRealClock : public RateLimiterClock {
public:
    uint32_t GetTicks() override
    {
        if (!m_Real.load()) {
            return m_SimulatedTick.load();
        }
        return m_TickAtSwitch + static_cast<uint32_t>(SteadyMs() - m_RealMsAtSwitch);
    }
    void SleepMs(int milliseconds) override
    {
        if (m_Real.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        } else {
            m_SimulatedTick += static_cast<uint32_t>(milliseconds);
        }
    }
    int GetLocalMinuteOfDay() override { return 12 * 60; }

    void Advance(uint32_t milliseconds) { m_SimulatedTick += milliseconds; }
    // Returns the real time of the switch, in SteadyMs.
    int64_t SwitchToReal()
    {
        m_TickAtSwitch = m_SimulatedTick.load();
        m_RealMsAtSwitch = SteadyMs();
        m_Real = true;
        return m_RealMsAtSwitch;
    }

private:
    std::atomic<bool> m_Real{false};
    std::atomic<uint32_t> m_SimulatedTick{123456};
    uint32_t m_TickAtSwitch = 0;
    int64_t m_RealMsAtSwitch = 0;
};

const int kBytesPerSecond = 4000000;
const int kChunk = 65536;

class RateLimitedTransferTest : public testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { sockettest::IgnoreSigPipe(); }
    bool LimitSender() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(SenderAndReceiver, RateLimitedTransferTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "SenderPartial" : "ReceiverWhole";
                         });

}  // namespace

TEST_P(RateLimitedTransferTest, FullWindowHoldsTheTransferToTheSetRate)
{
    PrefillThenRealClock clock;
    RateLimiterPair limiters(&clock);
    RateLimiter& limiter = LimitSender() ? limiters.upload : limiters.download;
    limiter.SetRateLimit(kBytesPerSecond, false, 0, 0);
    const int slotBudget = limiter.GetSlotBudget();

    // Ten simulated seconds of traffic at the full rate.
    for (int slot = 0; slot < RateLimiter::kSlotCount; slot++) {
        ASSERT_EQ(slotBudget, limiter.WaitFor(slotBudget, false));
        clock.Advance(RateLimiter::kSlotMs);
    }
    ASSERT_EQ(limiter.GetWindowCap(), limiter.GetWindowBytes());

    // Each new slot frees one slot budget, granted at its start: seven slots' worth takes six
    // slot lengths, 3 s at the set rate, from the switch to the arrival of the last byte.
    const int slots = 7;
    const int64_t total = static_cast<int64_t>(slots) * slotBudget;
    TestConnection connection(false);
    ASSERT_TRUE(connection.Ok());
    const int64_t start = clock.SwitchToReal();

    std::thread sender([&] {
        std::vector<char> chunk(kChunk, 'x');
        int64_t sent = 0;
        while (sent < total) {
            int count = static_cast<int>(std::min<int64_t>(kChunk, total - sent));
            if (LimitSender()) {
                count = limiters.upload.WaitFor(count, true);
            }
            sendwithtimeout(&connection.near.info, chunk.data(), count, 30);
            sent += count;
        }
    });
    std::vector<char> buffer(kChunk);
    int64_t received = 0;
    while (received < total) {
        const int count =
            recvwithtimeout(&connection.far.info, buffer.data(), static_cast<int>(buffer.size()), 30, true);
        ASSERT_GT(count, 0);
        if (!LimitSender()) {
            ASSERT_EQ(count, limiters.download.WaitFor(count, false));
        }
        received += count;
    }
    const int64_t elapsed = SteadyMs() - start;
    sender.join();

    // The first slot's bytes go at the switch; the rest take the measured time. The limiter
    // never lets the transfer go faster than the rate. Slower is what a loaded machine does to
    // any transfer (a thread that wakes late at the last slot), so that side is checked only
    // against a limiter holding far too much back (a slot charged twice would halve the rate).
    const double rate = static_cast<double>(total - slotBudget) * 1000.0 / static_cast<double>(elapsed);
    EXPECT_LE(rate, kBytesPerSecond * 1.10) << "elapsed " << elapsed << " ms";
    EXPECT_GE(rate, kBytesPerSecond * 0.60) << "elapsed " << elapsed << " ms";
    // The other direction was never asked.
    EXPECT_EQ(0, (LimitSender() ? limiters.download : limiters.upload).GetWindowBytes());
}
