// Small fixtures for the thread tests: a bounded wait on a condition, a gate that holds threads
// until it is opened, and a fake clock for the waits of AsyncThread.h.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "AsyncThread.h"

namespace threadtest {

// Generous, so that a loaded machine does not fail a test; a passing test never waits this long.
const int kBoundMs = 60000;

// Polls `condition` until it holds or `boundMs` has passed; true when it held.
inline bool WaitUntil(const std::function<bool()>& condition, int boundMs = kBoundMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

// Holds the threads that Pass() until Open(); counts how many are held.
class Gate {
public:
    explicit Gate(bool open = false) : m_Open(open) {}
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Open = true;
        m_Changed.notify_all();
    }
    void Close()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Open = false;
    }
    // Waits (at most kBoundMs) until the gate is open.
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        ++m_Waiting;
        m_Changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [this] { return m_Open; });
        --m_Waiting;
    }
    int Waiting()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Waiting;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Open;
    int m_Waiting = 0;
};

// Makes ThreadSleepMs and ThreadTickCount run on a fake millisecond clock: a sleep moves the
// clock on at once (the clock's own thread only yields). An optional hook runs at every sleep
// with the number of sleeps so far.
//
// A sleep of another thread than the one that made the clock also takes a short real pause, a
// thousandth of the sleep (50 microseconds to 10 milliseconds): a background loop that waits
// between tries (a retry, a re-check, a poll) would otherwise try again without pause and, on
// a machine of two cores, starve the servers the test talks to.
class FakeThreadClock {
public:
    // Which threads move the fake clock when they sleep.
    enum Sleepers {
        AnyThread,
        // Only the thread that made the clock: sleeps of other threads (background threads that
        // earlier tests of the process left running) take one real millisecond and move nothing,
        // so they cannot stretch a bound the test measures.
        OwnThreadOnly,
    };

    explicit FakeThreadClock(Sleepers sleepers = AnyThread)
    {
        s_Now = 1000;
        s_Sleeps = 0;
        s_Hook = nullptr;
        s_Owner = pthread_self();
        s_OwnThreadOnly = sleepers == OwnThreadOnly;
        m_PreviousSleep = SetThreadSleepFunctionForTesting(&FakeThreadClock::Sleep);
        m_PreviousTick = SetThreadTickFunctionForTesting(&FakeThreadClock::Tick);
    }
    ~FakeThreadClock()
    {
        SetThreadSleepFunctionForTesting(m_PreviousSleep);
        SetThreadTickFunctionForTesting(m_PreviousTick);
        s_Hook = nullptr;
        s_OwnThreadOnly = false;
    }
    FakeThreadClock(const FakeThreadClock&) = delete;
    FakeThreadClock& operator=(const FakeThreadClock&) = delete;

    static unsigned int Now() { return s_Now.load(); }
    static int Sleeps() { return s_Sleeps.load(); }
    static void SetHook(void (*hook)(int sleeps)) { s_Hook = hook; }

private:
    static void Sleep(unsigned int milliseconds)
    {
        if (s_OwnThreadOnly.load() && !pthread_equal(pthread_self(), s_Owner)) {
            timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
            return;
        }
        s_Now.fetch_add(milliseconds);
        int sleeps = s_Sleeps.fetch_add(1) + 1;
        void (*hook)(int) = s_Hook.load();
        if (hook != nullptr) {
            hook(sleeps);
        }
        if (pthread_equal(pthread_self(), s_Owner)) {
            sched_yield();
            return;
        }
        const long micros = std::min(10000L, std::max(50L, static_cast<long>(milliseconds)));
        timespec pause = {0, micros * 1000};
        nanosleep(&pause, nullptr);
    }
    static unsigned int Tick() { return s_Now.load(); }

    static inline std::atomic<unsigned int> s_Now{0};
    static inline std::atomic<int> s_Sleeps{0};
    static inline std::atomic<void (*)(int)> s_Hook{nullptr};
    static inline std::atomic<bool> s_OwnThreadOnly{false};
    static inline pthread_t s_Owner{};
    ThreadSleepFunction m_PreviousSleep;
    ThreadTickFunction m_PreviousTick;
};

// Makes ThreadSleepMs sleep one real millisecond whatever it is asked, so that bodies that sleep
// in 250 ms steps stop at once.
class ShortSleeps {
public:
    ShortSleeps() { m_Previous = SetThreadSleepFunctionForTesting(&ShortSleeps::Sleep); }
    ~ShortSleeps() { SetThreadSleepFunctionForTesting(m_Previous); }
    ShortSleeps(const ShortSleeps&) = delete;
    ShortSleeps& operator=(const ShortSleeps&) = delete;

private:
    static void Sleep(unsigned int)
    {
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    ThreadSleepFunction m_Previous;
};

// Makes every thread start fail with `error` for the life of the object.
class FailingThreadStarts {
public:
    explicit FailingThreadStarts(int error)
    {
        s_Error = error;
        m_Previous = SetThreadCreateFunctionForTesting(&FailingThreadStarts::Create);
    }
    ~FailingThreadStarts() { SetThreadCreateFunctionForTesting(m_Previous); }
    FailingThreadStarts(const FailingThreadStarts&) = delete;
    FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;

    static int Attempts() { return s_Attempts.load(); }

private:
    static int Create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    {
        s_Attempts.fetch_add(1);
        return s_Error;
    }
    static inline int s_Error = 0;
    static inline std::atomic<int> s_Attempts{0};
    ThreadCreateFunction m_Previous;
};

}  // namespace threadtest
