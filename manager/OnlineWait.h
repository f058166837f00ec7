// OnlineWait: the rule by which the manager's long tasks (the disk deletion, the layout
// converter) wait out an unreachable Internet instead of spending their retries on it: when the
// online check says "online" the wait ends at once; otherwise the cached state is asked again
// once a second until it is online or the task is stopped. The waits go through ThreadSleepMs, so
// tests let the seconds pass at once.
//
// Not here: the online check itself (VelmorOnlineCheck.h).
#pragma once

#include <functional>

// Asks whether the Internet is reachable; `fresh` true asks without the cached state.
typedef std::function<bool(bool fresh)> OnlineProbe;

// The process-wide online check (VelmorOnlineCheck::Instance), as a probe.
OnlineProbe DefaultOnlineProbe();

// True at once when `probe(fresh)` is true; otherwise probes the cached state once a second until
// it is true (then true) or `stopRequested` is (then false). `stopRequested` is not asked before
// the first probe, so an online answer wins over a stop request. Any thread.
bool WaitForOnline(const OnlineProbe& probe, bool fresh, const std::function<bool()>& stopRequested);
