// The rate limiter's window arithmetic and its wait loop; see RateLimiter.h for the model.
#include "RateLimiter.h"

#include <time.h>

#include <algorithm>

#include "AsyncThread.h"
#include "CVConfiguration.h"
#include "VelmorTime.h"

namespace {

class SystemRateLimiterClock : public RateLimiterClock {
public:
    uint32_t GetTicks() override { return GetTickCount(); }
    void SleepMs(int milliseconds) override { ThreadSleepMs(static_cast<unsigned int>(milliseconds)); }
    int GetLocalMinuteOfDay() override
    {
        const time_t now = static_cast<time_t>(Now());
        struct tm local = {};
        localtime_r(&now, &local);
        return local.tm_hour * 60 + local.tm_min;
    }
};

}  // namespace

RateLimiterClock* RateLimiterClock::System()
{
    // Never destroyed: limiters of static objects may still use it during exit.
    static SystemRateLimiterClock* clock = new SystemRateLimiterClock();
    return clock;
}

RateLimiter::RateLimiter(RateLimiterClock* clock)
    : m_Clock(clock != nullptr ? clock : RateLimiterClock::System()), m_BytesPerSecond(0), m_UseTimeRange(false),
      m_StartMinute(0), m_EndMinute(0), m_CurrentSlot(0), m_WindowBytes(0), m_ElapsedMs(0)
{
    std::fill(m_SlotBytes, m_SlotBytes + kSlotCount, 0);
    m_LastUpdateTick = m_Clock->GetTicks();
}

void RateLimiter::SetRateLimitConfig(bool enableLimit, int rateLimit, bool limitTimeRange, int startTime, int endTime)
{
    if (!enableLimit) {
        SetRateLimit(0, false, 0, 0);
        return;
    }
    // Kilobits per second to bytes per second; computed wide so that a huge setting is held to
    // the highest rate instead of wrapping into a negative one.
    const int64_t bytesPerSecond = static_cast<int64_t>(rateLimit) * 1024 / 8;
    SetRateLimit(static_cast<int>(std::min<int64_t>(std::max<int64_t>(bytesPerSecond, 0), kMaxBytesPerSecond)),
                 limitTimeRange, startTime, endTime);
}

void RateLimiter::SetRateLimit(int bytesPerSecond, bool useTimeRange, int startMinute, int endMinute)
{
    // A negative rate would make every request wait for ever; it means no limit, like 0.
    const int rate = std::min(std::max(bytesPerSecond, 0), kMaxBytesPerSecond);
    m_UseTimeRange.store(useTimeRange);
    m_StartMinute.store(startMinute);
    m_EndMinute.store(endMinute);
    m_BytesPerSecond.store(rate);
}

RateLimiter::Caps RateLimiter::DeriveCaps(int bytesPerSecond)
{
    Caps caps = {0, 0, 0};
    if (bytesPerSecond <= 0) {
        return caps;
    }
    caps.windowCap = bytesPerSecond * 10;
    caps.slotBudget = std::max(caps.windowCap / kSlotCount, 1);
    // 1.37 in integers: the product of doubles can land just below a whole number.
    caps.slotCap = static_cast<int>(static_cast<int64_t>(caps.slotBudget) * 137 / 100);
    return caps;
}

bool RateLimiter::IsLimiting()
{
    if (m_BytesPerSecond.load() == 0) {
        return false;
    }
    if (!m_UseTimeRange.load()) {
        return true;
    }
    const int minute = m_Clock->GetLocalMinuteOfDay();
    const int start = m_StartMinute.load();
    const int end = m_EndMinute.load();
    if (end < start) {
        return minute >= start || minute <= end;
    }
    return start <= minute && minute <= end;
}

void RateLimiter::UpdateByteCounts(int& waitMs)
{
    const uint32_t tick = m_Clock->GetTicks();
    // The difference of 32-bit ticks is right across the counter's wrap. The tick follows the
    // wall clock, so it can also step back: then no time has passed.
    uint32_t delta = tick - m_LastUpdateTick;
    if (static_cast<int32_t>(delta) < 0) {
        delta = 0;
    }
    const uint64_t elapsed = m_ElapsedMs + delta;
    waitMs = kSlotMs - static_cast<int>(elapsed % kSlotMs);
    const int slot = static_cast<int>((elapsed / kSlotMs) % kSlotCount);

    // Every slot boundary crossed since the last update forgets the slot entered; a whole
    // window of boundaries (10 s or more) forgets everything.
    const uint64_t boundariesCrossed = elapsed / kSlotMs - m_ElapsedMs / kSlotMs;
    if (boundariesCrossed >= static_cast<uint64_t>(kSlotCount)) {
        std::fill(m_SlotBytes, m_SlotBytes + kSlotCount, 0);
        m_WindowBytes = 0;
    } else {
        for (uint64_t i = 1; i <= boundariesCrossed; i++) {
            const int cleared = static_cast<int>((m_CurrentSlot + i) % kSlotCount);
            m_WindowBytes -= m_SlotBytes[cleared];
            m_SlotBytes[cleared] = 0;
        }
    }
    m_CurrentSlot = slot;
    m_LastUpdateTick = tick;
    m_ElapsedMs = elapsed;
}

void RateLimiter::Charge(int64_t bytes)
{
    m_SlotBytes[m_CurrentSlot] += bytes;
    m_WindowBytes += bytes;
}

int RateLimiter::WaitFor(int bytes, bool partial)
{
    if (bytes <= 0) {
        return 0;
    }
    if (!IsLimiting()) {
        return bytes;
    }

    // Held through every sleep: transfers in the same direction wait in line behind this one.
    VAutoMutex lock(&m_Mutex);
    int64_t remaining = bytes;
    for (;;) {
        int waitMs = 0;
        UpdateByteCounts(waitMs);
        const Caps caps = DeriveCaps(m_BytesPerSecond.load());
        if (caps.windowCap == 0) {
            break;  // the limit was turned off while this call waited
        }
        const int64_t inSlot = m_SlotBytes[m_CurrentSlot];
        if (inSlot + remaining <= caps.slotCap && m_WindowBytes + remaining <= caps.windowCap) {
            break;
        }
        const int64_t portion = std::min<int64_t>(remaining, caps.slotBudget - inSlot);
        if (portion > 0) {
            Charge(portion);
            remaining -= portion;
            if (partial) {
                // The caller moves only what it is granted, so only that is charged; it asks
                // again for the rest.
                return static_cast<int>(portion);
            }
        }
        m_Clock->SleepMs(waitMs);
        if (!IsLimiting()) {
            break;
        }
    }
    Charge(remaining);
    return bytes;
}

int64_t RateLimiter::GetWindowBytes()
{
    VAutoMutex lock(&m_Mutex);
    return m_WindowBytes;
}

int64_t RateLimiter::GetSlotBytes(int slot)
{
    if (slot < 0 || slot >= kSlotCount) {
        return 0;
    }
    VAutoMutex lock(&m_Mutex);
    return m_SlotBytes[slot];
}

int RateLimiter::GetCurrentSlot()
{
    VAutoMutex lock(&m_Mutex);
    return m_CurrentSlot;
}

void RateLimiter::SetRateLimitConfig(const ConfigRateLimit& config)
{
    SetRateLimitConfig(config.enableLimit.value, config.rateLimit.value, config.limitTimeRange.value,
                       config.startTime.value, config.endTime.value);
}
