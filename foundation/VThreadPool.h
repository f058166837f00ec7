// VThreadPool: a pool of detached worker threads that grows on demand up to a maximum.
//
// The pool holds no work. Its owner keeps the units of work in a queue of its own and uses the
// pool to wake workers and to count them: after putting a unit in its queue the owner calls
// WorkerSignal; every worker runs the owner's worker function, which loops
//
//     while (pool->WorkerWait()) { take one unit from the owner's queue, if any, and do it; }
//
// (the queue may be empty when a post was left over). A post that finds no idle worker stays
// in the semaphore until a worker next waits, so no unit is lost when every worker is busy.
//
// Lifetime. The semaphore, the counts and the shutting-down flag live in a reference-counted
// block that the pool and each of its workers hold. A Shutdown that runs out of time leaves
// busy workers behind; the pool may then be destroyed (or started again with Init), and such a
// worker, when it finishes its unit, finds in WorkerWait its own block telling it to leave. So
// WorkerWait on a worker thread reads nothing of the pool object itself. What the worker
// function uses of its owner is the owner's to keep alive.
#pragma once

#include "CStrMgr.h"

struct VThreadPoolShared;

class VThreadPool {
public:
    // Semaphore at 0, counts 0, not shutting down. No worker runs before Init.
    explicit VThreadPool(const char* name);
    // Tells the workers that are still there to leave and lets go of the shared block; waits for
    // nothing. The owner calls Shutdown first.
    ~VThreadPool();
    VThreadPool(const VThreadPool&) = delete;
    VThreadPool& operator=(const VThreadPool&) = delete;

    // Stores the maximum, the worker function and its context and starts `minimum` workers (a
    // worker that cannot be created is skipped). After a Shutdown it starts a fresh set of
    // workers; workers left over from that Shutdown still leave and are not counted. Owner only.
    void Init(int minimum, int maximum, void* (*workerFunction)(void*), void* context);
    // Starts one worker, counted at once, unless the pool already has its maximum. A worker that
    // cannot be created changes nothing. Any thread.
    void CreateWorker();

    // Called by a worker of this pool between two units of work: true when a unit has been
    // signalled, false when the worker must return from its function.
    bool WorkerWait();
    // Called by the owner after putting one unit of work in its queue: starts a worker when none
    // is idle and the maximum is not reached, then posts once. Any thread.
    void WorkerSignal();

    // Tells every worker to leave and waits until all have left, or at most `milliseconds`
    // (0: without limit). The counts are 0 afterwards, whether or not every worker has left.
    // Owner only.
    void Shutdown(unsigned int milliseconds);

    // The number of workers and of idle workers of the current set, and the maximum.
    long GetWorkerCount() const;
    long GetIdleCount() const;
    int GetMaxWorkers() const;

    // How many shared blocks exist in the process (for tests: a block is freed when the pool and
    // the last of its workers have let go of it).
    static long SharedBlocksForTesting();

    // The pause between two looks at the worker count in Shutdown.
    static const unsigned int kShutdownPollMs = 10;

private:
    static void* WorkerEntry(void* start);

    VThreadPoolShared* m_Shared;
    CStr m_Name;
};
