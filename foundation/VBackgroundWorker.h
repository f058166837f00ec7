// VBackgroundWorker: one named background thread that runs queued jobs one at a time, in the
// order they were added, with a way for another thread to hold back new jobs and wait until the
// queue has run dry. Not a pool (VThreadPool.h): one worker, one job at a time.
//
// Design. AddJob puts the job at the front of the queue and posts the wake semaphore once; the
// worker takes the job at the rear, the oldest. The worker holds the drain condition's mutex
// from taking a job until the job is finished, and signals the condition when it wakes to an
// empty queue. PauseAndDrain takes the queue lock (adders on other threads now wait), then the
// drain mutex (so the job in hand ends first), posts the semaphore once more and waits on the
// condition: every queued job has its own post, so the worker runs them all before it meets the
// drain's post with the queue empty. Holding the mutex from before the post until the wait
// means the signal cannot be lost.
//
// Jobs are list items on link pair 0, made with new by the caller of AddJob; from then on the
// queue owns them. The worker deletes each job after DoWork, and the destructor deletes the jobs
// that never ran. DoWork reports its own failures: an exception that leaves it is dropped (a
// level-5 debug line notes it) and the next job runs.
//
// A subclass calls ShutdownAndWait in its own destructor, since the worker may be inside its
// DoWork. DoWork must not call PauseAndDrain on its own worker, and must not call AddJob on it
// while another thread may pause the queue.
#pragma once

#include <atomic>

#include "AsyncThread.h"
#include "VFastMutex.h"
#include "VelmorList.h"

// The part of the worker that does not depend on the job type: the pause, the drain and the
// worker loop.
class VBackgroundWorkerBase : public AsyncThread {
public:
    explicit VBackgroundWorkerBase(const char* name);
    ~VBackgroundWorkerBase() override;

    // Takes the queue lock and sets paused: from now on AddJob on other threads waits. The lock
    // is re-entrant, so the pausing thread may still add jobs.
    void PauseQueue();
    // Ends one pause of the calling thread: the queue is unpaused when its last pause ends.
    // From a thread that does not hold the pause it has no effect at all.
    void UnpauseQueue();
    // Pauses the queue and waits until the worker has run every queued job, at most `seconds`
    // (0: without limit; the deadline is in whole seconds). True when the queue ran dry, or when
    // the worker thread is not running at all; false on time-out or when the worker stopped
    // first. The queue stays paused in every case: the caller ends the pause with UnpauseQueue.
    bool PauseAndDrain(int seconds);
    // True while a pause holds the queue.
    bool QueuePaused() const { return m_Paused.load(); }

    // Sets the stop request, ends the calling thread's pause, and wakes the worker. A pause held
    // by another thread stays with it: that thread ends it with UnpauseQueue.
    void ShutdownAsyncThread() override;

protected:
    // The worker loop.
    void ExecuteAsyncThread() override;

    // Runs and deletes the oldest job; false when the queue is empty. Called by the worker with
    // the drain mutex held.
    virtual bool RunOldestJob() = 0;

    // The adder's side: hold the queue lock around putting the job in, then wake the worker.
    VFastMutex* QueueLock() { return &m_QueueLock; }
    void WakeWorker() { m_Wake.Post(); }

private:
    enum DrainState { kDrainIdle, kDrainWaiting, kDrainDone, kDrainWorkerStopped };

    // One post per job added, plus one per drain request and one at shutdown.
    VSemaphore m_Wake;
    // Held while the queue is paused and while a job is being added.
    VFastMutex m_QueueLock;
    std::atomic<bool> m_Paused;
    // The thread that holds the pause (0: none) and how many pauses it holds; both change only
    // while the queue lock is held.
    std::atomic<long> m_PauseOwner;
    int m_PauseDepth;
    // Its mutex guards the two fields below and is held by the worker while a job runs.
    VConditionMutex m_Drain;
    DrainState m_DrainState;
    // Set when the worker loop has returned, so that a drain does not wait for it.
    bool m_WorkerLoopEnded;
};

template <class T> class VBackgroundWorker : public VBackgroundWorkerBase {
public:
    // The thread is started by the owner with StartAsyncThread; jobs added before then wait.
    explicit VBackgroundWorker(const char* name) : VBackgroundWorkerBase(name) {}
    // Stops the worker after the job in hand, then deletes the jobs that never ran.
    ~VBackgroundWorker() override
    {
        ShutdownAndWait();
        m_Queue.Clear(true);
    }

    // Takes ownership of `job` and queues it. Any thread; waits while another thread holds the
    // queue paused.
    void AddJob(T* job)
    {
        VAutoMutex lock(QueueLock());
        m_Queue.PutFront(job);
        WakeWorker();
    }

    bool JobQueueIsEmpty() const { return m_Queue.Count() == 0; }

protected:
    // Runs one job on the worker thread. The worker deletes the job afterwards.
    virtual void DoWork(T* job) = 0;

private:
    bool RunOldestJob() override
    {
        T* job = m_Queue.RemoveLast();
        if (job == nullptr) {
            return false;
        }
        try {
            DoWork(job);
        } catch (...) {
            JobFailed();
        }
        delete job;
        return true;
    }

    void JobFailed() const;

    // Owns the jobs in it; new jobs at the front, the oldest at the rear.
    VelmorList<T, VFastMutex, 0> m_Queue;
};

// The level-5 line about a job whose DoWork threw.
void ReportDroppedJobFailure(const char* workerName);

template <class T> void VBackgroundWorker<T>::JobFailed() const
{
    ReportDroppedJobFailure(GetAsyncThreadName());
}
