// SelectionPollCadence: how often the backup selection dialog's worker asks the service for the
// news of its selection controller. After a user action the worker is woken to ask at once, then
// asks every 200 ms until five rounds have run at that pace, then every 1000 ms again. An action
// during the fast rounds wakes the worker once more without restarting the count.
//
// Not a thread: the dialog's worker waits on Wake() with WaitInterval() and reports each round
// with RoundDone(); the user-interface thread calls Overdrive(). Both fields are atomics, so the
// two threads may change them at the same time; a write lost in between only changes the length
// of one wait.
#pragma once

#include <atomic>

#include "VFastMutex.h"

class SelectionPollCadence {
public:
    static const int kSlowIntervalMs = 1000;
    static const int kFastIntervalMs = 200;
    // Fast rounds after which the pace drops back (the count goes above this).
    static const int kFastRoundLimit = 4;

    // Any thread: fast pace, and the worker's current wait ends at once.
    void Overdrive();
    // Worker: waits for a wake-up or for the current interval; true when woken.
    bool WaitForNextRound();
    // Worker: one round has made its call.
    void RoundDone();
    // Any thread: ends the worker's current wait (used to stop it).
    void Wake() { m_Wake.Post(); }

    int WaitInterval() const { return m_IntervalMs.load(); }
    int FastRounds() const { return m_FastRounds.load(); }

private:
    std::atomic<int> m_IntervalMs{kSlowIntervalMs};
    std::atomic<int> m_FastRounds{0};
    VSemaphore m_Wake{0};
};
