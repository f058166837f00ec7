// RunBoundedWorkers (BoundedWorkers.h).
#include "BoundedWorkers.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "VelmorDebug.h"

// Workers draw indexes from one shared atomic counter until it reaches count or the stop flag is
// set. The caller starts the helpers, works alongside them, and reads the outcome only after
// joining them.
bool RunBoundedWorkers(size_t count, size_t maxWorkers, const char* what, const std::function<bool(size_t)>& item)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failureLock;
    std::exception_ptr failure;
    auto work = [&] {
        // With count 3 and two workers, the counter ends at 5 on a full run: each worker's last
        // fetch fails the test.
        for (size_t index = next++; index < count && !stop.load(); index = next++) {
            try {
                if (!item(index)) {
                    stop = true;
                }
            } catch (...) {
                // An exception leaving a thread's function would end the process, so it is kept
                // for the caller.
                std::lock_guard<std::mutex> lock(failureLock);
                if (!failure) {
                    failure = std::current_exception();
                }
                stop = true;
            }
        }
    };
    const size_t workers = std::min(count, maxWorkers);
    std::vector<std::thread> threads;
    // Counting from 1 leaves a place for the caller, so a maxWorkers of 0 still runs the items, on
    // this thread alone.
    for (size_t i = 1; i < workers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error& e) {
            // Fewer workers only make the run slower.
            VELMOR_DEBUG_PRINT(3, "Sync: cannot start a %s worker: %s", what, e.what());
            break;
        }
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return !stop.load();
}
