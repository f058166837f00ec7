// The pool of detached workers and the shared block that outlives it while workers remain.
#include "VThreadPool.h"

#include <pthread.h>

#include <atomic>

#include "AsyncThread.h"
#include "VFastMutex.h"

namespace {

std::atomic<long> g_SharedBlocks{0};

}  // namespace

// What the pool and its workers share. One block serves one set of workers, from Init (or
// construction) to the next Init after a Shutdown.
struct VThreadPoolShared {
    VThreadPoolShared() : semaphore(0) { g_SharedBlocks.fetch_add(1); }
    ~VThreadPoolShared() { g_SharedBlocks.fetch_sub(1); }

    void Retain() { references.fetch_add(1); }
    void Release()
    {
        if (references.fetch_sub(1) == 1) {
            delete this;
        }
    }

    // The pool holds one reference, each worker one.
    std::atomic<long> references{1};
    // One post per unit of work signalled, plus one per worker at shutdown.
    VSemaphore semaphore;
    void* (*workerFunction)(void*) = nullptr;
    std::atomic<int> maxWorkers{0};
    std::atomic<long> idleWorkers{0};
    std::atomic<long> workers{0};
    void* context = nullptr;
    // Written before the shutdown posts; read by each worker after its wait.
    std::atomic<bool> shuttingDown{false};
};

namespace {

// The start record of one worker: its block (one reference) and what to run.
struct WorkerStart {
    VThreadPoolShared* shared;
    void* (*function)(void*);
    void* context;
};

// The block of the pool whose worker this thread is, and whether this worker has already been
// counted out by WorkerWait.
thread_local VThreadPoolShared* t_Shared = nullptr;
thread_local bool t_CountedOut = false;

// Ends a worker's hold on its block however its function ends: a function that leaves other
// than through WorkerWait's false (an exception, an early return) is still counted out.
class WorkerScope {
public:
    explicit WorkerScope(VThreadPoolShared* shared) : m_Shared(shared)
    {
        t_Shared = shared;
        t_CountedOut = false;
    }
    ~WorkerScope()
    {
        if (!t_CountedOut) {
            m_Shared->workers.fetch_sub(1);
        }
        t_Shared = nullptr;
        m_Shared->Release();
    }
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;

private:
    VThreadPoolShared* m_Shared;
};

}  // namespace

VThreadPool::VThreadPool(const char* name) : m_Shared(new VThreadPoolShared), m_Name(name) {}

VThreadPool::~VThreadPool()
{
    // Workers of a pool that was never shut down would otherwise wait for ever.
    VThreadPoolShared* shared = m_Shared;
    long remaining = shared->workers.load();
    shared->shuttingDown = true;
    if (remaining > 0) {
        shared->semaphore.Post(static_cast<int>(remaining));
    }
    shared->Release();
}

void VThreadPool::Init(int minimum, int maximum, void* (*workerFunction)(void*), void* context)
{
    if (m_Shared->shuttingDown.load()) {
        // Workers that outlived the last Shutdown keep the old block and leave through it.
        m_Shared->Release();
        m_Shared = new VThreadPoolShared;
    }
    VThreadPoolShared* shared = m_Shared;
    shared->shuttingDown = false;
    shared->idleWorkers = 0;
    shared->workers = 0;
    shared->maxWorkers = maximum;
    shared->workerFunction = workerFunction;
    shared->context = context;
    for (int i = 0; i < minimum; ++i) {
        CreateWorker();
    }
}

void VThreadPool::CreateWorker()
{
    VThreadPoolShared* shared = m_Shared;
    // Take the slot first, so that workers created from several threads at once never exceed
    // the maximum.
    long count = shared->workers.load();
    do {
        if (count >= shared->maxWorkers.load()) {
            return;
        }
    } while (!shared->workers.compare_exchange_weak(count, count + 1));

    WorkerStart* start = new WorkerStart{shared, shared->workerFunction, shared->context};
    shared->Retain();
    unsigned long handle = 0;
    if (StartThreadHelper(m_Name, &handle, nullptr, &VThreadPool::WorkerEntry, start) != 0) {
        shared->workers.fetch_sub(1);
        shared->Release();
        delete start;
        return;
    }
    pthread_detach(handle);
}

void* VThreadPool::WorkerEntry(void* data)
{
    WorkerStart start = *static_cast<WorkerStart*>(data);
    delete static_cast<WorkerStart*>(data);
    WorkerScope scope(start.shared);
    return start.function(start.context);
}

bool VThreadPool::WorkerWait()
{
    // On a worker thread the block comes from the thread, not from the pool, which may be gone.
    VThreadPoolShared* shared = t_Shared != nullptr ? t_Shared : m_Shared;
    shared->idleWorkers.fetch_add(1);
    shared->semaphore.Wait();
    shared->idleWorkers.fetch_sub(1);
    if (shared->shuttingDown.load()) {
        shared->workers.fetch_sub(1);
        if (shared == t_Shared) {
            t_CountedOut = true;
        }
        return false;
    }
    return true;
}

void VThreadPool::WorkerSignal()
{
    VThreadPoolShared* shared = m_Shared;
    if (shared->idleWorkers.load() == 0 && shared->workers.load() < shared->maxWorkers.load()) {
        CreateWorker();
    }
    shared->semaphore.Post();
}

void VThreadPool::Shutdown(unsigned int milliseconds)
{
    VThreadPoolShared* shared = m_Shared;
    shared->shuttingDown = true;
    long workers = shared->workers.load();
    if (workers > 0) {
        shared->semaphore.Post(static_cast<int>(workers));
    }
    unsigned int start = ThreadTickCount();
    while (shared->workers.load() > 0 && (milliseconds == 0 || ThreadTickCount() - start < milliseconds)) {
        ThreadSleepMs(kShutdownPollMs);
    }
    shared->workers = 0;
    shared->idleWorkers = 0;
}

long VThreadPool::GetWorkerCount() const
{
    return m_Shared->workers.load();
}

long VThreadPool::GetIdleCount() const
{
    return m_Shared->idleWorkers.load();
}

int VThreadPool::GetMaxWorkers() const
{
    return m_Shared->maxWorkers.load();
}

long VThreadPool::SharedBlocksForTesting()
{
    return g_SharedBlocks.load();
}
