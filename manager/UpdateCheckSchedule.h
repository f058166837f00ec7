// UpdateCheckSchedule: when the service manager's think pass starts the next update check. It
// only keeps the due time; the checks themselves are VelmorUpdater's.
//
// The first check falls due kFirstCheckDelaySeconds after the schedule is made (the manager makes
// it with itself), so that a service that has just started does its own work first. A check
// starts only in a pass that began idle and whose time is past the due time; the next one is
// then due the update check interval later (the account service's value, 0 before the first
// login, when every idle pass may start one: a check already running ignores the start).
//
// Threads: no lock of its own; the manager uses it under its mutex.
#pragma once

#include <cstdint>

class UpdateCheckSchedule {
public:
    static const int64_t kFirstCheckDelaySeconds = 300;

    // The first check is due kFirstCheckDelaySeconds after Now() (VelmorTime.h, so tests set the
    // clock with SetNowFunctionForTesting).
    UpdateCheckSchedule();

    // Whether the pass of the think loop at `now` starts a check: the due time is earlier than
    // now and the pass began idle. When it does, the next check is due `now + intervalSeconds`.
    bool TakeDueCheck(int64_t now, bool passBeganActive, unsigned intervalSeconds);

    int64_t GetNextCheckTime() const { return m_NextCheck; }

private:
    int64_t m_NextCheck;
};
