// RunBoundedWorkers: the sync run's way of doing independent transfers several at once (the
// uploads of a run, the downloads of a restore). It is not a pool: the threads live only for
// one call, and the caller's own thread is one of them.
//
// Guarantees: items are taken in index order, each by exactly one thread, and the call returns
// only after every thread it started has ended. A stop (an item answering false, or an item
// throwing) lets the items under way end and starts no more. The first exception is rethrown to
// the caller after the join; later ones are dropped. Failing to start a thread is not an error:
// the run goes on with fewer workers.
//
// Threads: any thread may call it; `item` runs on the calling thread and on the call's own
// threads at once, so it must touch only what is safe to share.
#pragma once

#include <cstddef>
#include <functional>

// Runs item(index) for each index in [0, count) on up to maxWorkers threads (the calling one
// included). `what` names the work in the debug line of a thread that cannot be started
// ("upload", "download"). Returns false when an item stopped the run by answering false.
bool RunBoundedWorkers(size_t count, size_t maxWorkers, const char* what, const std::function<bool(size_t)>& item);
