// The service's own bandwidth limit: RateLimiter meters the bytes of one direction (uploads or
// downloads) over a sliding window of 10 seconds made of 20 slots of 500 ms, optionally only
// inside a daily time range, and makes the transfer threads wait until their bytes fit.
// RateLimiterPair holds the two limiters that the service manager keeps and hands to every
// HTTP client that carries storage traffic.
//
// A limiter does not move any bytes and knows nothing of sockets or HTTP: the callers ask it
// before (sending) or after (receiving) bytes move. It takes its time, its sleep and the local
// time of day from a RateLimiterClock, so that tests can let the window pass at once and put
// the tick counter next to its wrap.
//
// How the window works: the ring of 20 slot counters is advanced to the current time before
// every decision; entering a slot forgets what was charged to it one window (10 s) earlier.
// A request fits at once while its slot stays at or below slotCap (1.37 times the per-slot
// budget, to let short bursts through) and the whole window stays at or below windowCap. A
// request that does not fit is granted at most slotBudget bytes per slot, one slot after the
// other, holding the limiter's mutex while it sleeps, so that transfers in the same direction
// queue behind each other while the limit is in force; the two limiters of a pair never block
// each other.
#pragma once

#include <atomic>
#include <cstdint>

#include "VFastMutex.h"

class ConfigRateLimit;

// Where a limiter reads the time and how it sleeps. The system clock serves the program; tests
// give a limiter their own. Implementations may be called from any thread that uses the limiter.
class RateLimiterClock {
public:
    virtual ~RateLimiterClock() = default;

    // The port layer's 32-bit millisecond tick (GetTickCount); it wraps about every 49.7 days.
    virtual uint32_t GetTicks() = 0;
    // Sleeps the calling thread for about this many milliseconds (more than 0).
    virtual void SleepMs(int milliseconds) = 0;
    // The local time of day as hour × 60 + minute, 0 to 1439.
    virtual int GetLocalMinuteOfDay() = 0;

    // The real clock: GetTickCount, ThreadSleepMs and the local time of Now(). Lives as long as
    // the process; never delete it.
    static RateLimiterClock* System();
};

class RateLimiter {
public:
    static constexpr int kSlotCount = 20;
    static constexpr int kSlotMs = 500;
    static constexpr int kWindowMs = kSlotCount * kSlotMs;
    // The highest rate whose window (10 × the rate) still fits a signed 32-bit count; higher
    // rates are held to it.
    static constexpr int kMaxBytesPerSecond = 0x7fffffff / 10;

    // No limit, empty window, no time range. The clock is not owned and must outlive the
    // limiter; null means RateLimiterClock::System().
    explicit RateLimiter(RateLimiterClock* clock = nullptr);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Applies one direction's limit setting of the settings tree. See the overload below for
    // the units.
    void SetRateLimitConfig(const ConfigRateLimit& config);
    // The same from plain values: off means no limit; rateLimit is in kilobits per second
    // (128 bytes per second each); startTime and endTime are minutes after local midnight, both
    // included, and apply only with limitTimeRange.
    void SetRateLimitConfig(bool enableLimit, int rateLimit, bool limitTimeRange, int startTime, int endTime);

    // Sets the rate (0 or less: no limit; above kMaxBytesPerSecond: that), from which the window
    // cap, slot budget and slot cap follow, and the daily range (minutes after local midnight,
    // both ends included; an end before the start spans midnight). The bytes already charged to
    // the window are kept. Takes no lock and never waits: a transfer waiting in WaitFor follows
    // the new rate, a new range or the end of the limit from its next slot boundary. Any thread.
    void SetRateLimit(int bytesPerSecond, bool useTimeRange, int startMinute, int endMinute);

    // Whether the limit is in force now: a rate is set and, with a time range, the local time
    // of day lies inside it. Takes no lock. Any thread.
    bool IsLimiting();

    // Blocks until `bytes` may move and charges them to the window; returns the bytes granted.
    // Without `partial`, all of `bytes` is granted and charged (use it for data already moved,
    // or that must move whole). With `partial`, the call returns as soon as some part may move
    // and grants and charges only that part (1 to `bytes`); the caller moves that many and asks
    // again for the rest. Returns at once, charging nothing, when the limit is not in force;
    // 0 or fewer bytes give 0. Any thread; callers of one limiter are served one at a time.
    int WaitFor(int bytes, bool partial);

    // The state, for the owner's display and for tests. Any thread.
    int GetBytesPerSecond() const { return m_BytesPerSecond.load(); }
    int GetWindowCap() const { return DeriveCaps(GetBytesPerSecond()).windowCap; }
    int GetSlotBudget() const { return DeriveCaps(GetBytesPerSecond()).slotBudget; }
    int GetSlotCap() const { return DeriveCaps(GetBytesPerSecond()).slotCap; }
    int64_t GetWindowBytes();
    int64_t GetSlotBytes(int slot);
    int GetCurrentSlot();

private:
    // Advances the ring to the clock's current tick and gives the milliseconds to the next slot
    // boundary. Under m_Mutex.
    void UpdateByteCounts(int& waitMs);
    void Charge(int64_t bytes);

    // The figures that follow from a rate: windowCap = rate × 10, slotBudget = windowCap / 20
    // (at least 1 while limiting, so that a tiny rate still moves), slotCap = slotBudget × 1.37
    // truncated. Derived afresh at every step, so they always match the rate in force.
    struct Caps {
        int windowCap;
        int slotBudget;
        int slotCap;
    };
    static Caps DeriveCaps(int bytesPerSecond);

    RateLimiterClock* m_Clock;
    VFastMutex m_Mutex;

    // Written by SetRateLimit and read by IsLimiting and WaitFor without a lock.
    std::atomic<int> m_BytesPerSecond;
    std::atomic<bool> m_UseTimeRange;
    std::atomic<int> m_StartMinute;
    std::atomic<int> m_EndMinute;

    // Under m_Mutex from here on.
    int64_t m_SlotBytes[kSlotCount];
    int m_CurrentSlot;
    int64_t m_WindowBytes;
    uint32_t m_LastUpdateTick;
    // Milliseconds from construction to the last update; slot boundaries are counted from the
    // construction tick. Kept in 64 bits and advanced by the 32-bit difference of consecutive
    // ticks, so that the wrap of the tick counter moves the ring neither back nor forward.
    uint64_t m_ElapsedMs;
};

// The service's two limiters: `upload` is consulted when sending, `download` when receiving.
// Made and destroyed together by the service manager, which keeps them for the life of the
// service and hands a pointer to every HTTP client and storage request (not owned by them).
class RateLimiterPair {
public:
    explicit RateLimiterPair(RateLimiterClock* clock = nullptr) : upload(clock), download(clock) {}

    RateLimiter upload;
    RateLimiter download;
};
