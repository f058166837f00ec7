// The pause, the drain and the worker loop of VBackgroundWorker.
#include "VBackgroundWorker.h"

#include "VelmorDebug.h"

VBackgroundWorkerBase::VBackgroundWorkerBase(const char* name)
    : AsyncThread(name),
      m_Wake(0),
      m_Paused(false),
      m_PauseOwner(0),
      m_PauseDepth(0),
      m_DrainState(kDrainIdle),
      m_WorkerLoopEnded(false)
{
}

// The typed worker's destructor has stopped and joined the thread already.
VBackgroundWorkerBase::~VBackgroundWorkerBase() {}

void VBackgroundWorkerBase::PauseQueue()
{
    m_QueueLock.Lock();
    if (m_PauseDepth++ == 0) {
        m_PauseOwner = GetCurrentThreadId();
        m_Paused = true;
    }
}

// The pause belongs to the thread that took it: another thread's unpause must neither release
// the lock (the mutex refuses) nor clear the flag, or the queue would pass for unpaused while
// adders still wait on it.
void VBackgroundWorkerBase::UnpauseQueue()
{
    if (m_PauseOwner.load() != GetCurrentThreadId()) {
        return;
    }
    if (--m_PauseDepth == 0) {
        m_Paused = false;
        m_PauseOwner = 0;
    }
    m_QueueLock.Unlock();
}

bool VBackgroundWorkerBase::PauseAndDrain(int seconds)
{
    PauseQueue();
    if (!AsyncThreadRunning()) {
        return true;
    }
    m_Drain.LockCondition();
    if (m_WorkerLoopEnded) {
        // The thread is on its way out: as good as not running.
        m_Drain.UnlockCondition();
        return true;
    }
    m_DrainState = kDrainWaiting;
    m_Wake.Post();
    // The state guards against a wake-up that nobody signalled.
    while (m_DrainState == kDrainWaiting) {
        if (!m_Drain.Wait(seconds)) {
            break;
        }
    }
    bool drained = m_DrainState == kDrainDone;
    m_DrainState = kDrainIdle;
    m_Drain.UnlockCondition();
    return drained;
}

void VBackgroundWorkerBase::ShutdownAsyncThread()
{
    AsyncThread::ShutdownAsyncThread();
    if (m_PauseOwner.load() == GetCurrentThreadId()) {
        UnpauseQueue();
    }
    m_Wake.Post();
}

void VBackgroundWorkerBase::ExecuteAsyncThread()
{
    m_Drain.LockCondition();
    m_WorkerLoopEnded = false;
    m_Drain.UnlockCondition();
    while (!AsyncShutdownRequested()) {
        m_Wake.Wait();
        if (AsyncShutdownRequested()) {
            break;
        }
        m_Drain.LockCondition();
        if (!RunOldestJob()) {
            // The answer to a drain request, or a post left over.
            if (m_DrainState == kDrainWaiting) {
                m_DrainState = kDrainDone;
            }
            m_Drain.Signal();
        }
        m_Drain.UnlockCondition();
    }
    // A drain that waits without limit must not wait for a worker that is gone.
    m_Drain.LockCondition();
    m_WorkerLoopEnded = true;
    if (m_DrainState == kDrainWaiting) {
        m_DrainState = kDrainWorkerStopped;
        m_Drain.Signal();
    }
    m_Drain.UnlockCondition();
}

void ReportDroppedJobFailure(const char* workerName)
{
    VELMOR_DEBUG_PRINT(5, "%s: a job failed; its failure was dropped.", workerName);
}
