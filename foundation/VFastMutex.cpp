// POSIX implementation of the lock primitives declared in VFastMutex.h.
#include "VFastMutex.h"

#include <assert.h>
#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

// Maps the lock operations onto pthread, POSIX semaphore and atomic calls, reducing return codes
// to a bool or dropping them; only a semaphore that cannot be created aborts. A thread locks
// VConditionMutex before it waits, and the wait gives the mutex up while it blocks. Timed waits
// turn a relative time into the absolute wall-clock deadline POSIX expects.
VFastMutex::VFastMutex()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // With a default mutex, a thread that paused a worker's queue could hang in its own AddJob.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_Mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

VFastMutex::~VFastMutex() { pthread_mutex_destroy(&m_Mutex); }

void VFastMutex::Lock() { pthread_mutex_lock(&m_Mutex); }

// A recursive pthread mutex refuses (EPERM) an unlock by a thread that does not hold it.
void VFastMutex::Unlock() { pthread_mutex_unlock(&m_Mutex); }

bool VFastMutex::TryLock() { return pthread_mutex_trylock(&m_Mutex) == 0; }

VConditionMutex::VConditionMutex()
{
    pthread_mutex_init(&m_Mutex, nullptr);
    pthread_cond_init(&m_Condition, nullptr);
}

VConditionMutex::~VConditionMutex()
{
    pthread_cond_destroy(&m_Condition);
    pthread_mutex_destroy(&m_Mutex);
}

void VConditionMutex::LockCondition() { pthread_mutex_lock(&m_Mutex); }

void VConditionMutex::UnlockCondition() { pthread_mutex_unlock(&m_Mutex); }

bool VConditionMutex::Wait(int seconds)
{
    if (seconds == 0) {
        // The mutex is held again on return, and a wake-up may be spurious, so callers recheck
        // their state in a loop.
        return pthread_cond_wait(&m_Condition, &m_Mutex) == 0;
    }
    timespec deadline;
    // At 100.9 s, a wait of 1 second ends at 101.0, after 0.1 s.
    deadline.tv_sec = time(nullptr) + seconds;
    deadline.tv_nsec = 0;
    return pthread_cond_timedwait(&m_Condition, &m_Mutex, &deadline) == 0;
}

// A signal with no waiter is lost, so the state it announces must change under the mutex.
void VConditionMutex::Signal() { pthread_cond_signal(&m_Condition); }

VRWLock::VRWLock() { pthread_rwlock_init(&m_Lock, nullptr); }

VRWLock::~VRWLock() { pthread_rwlock_destroy(&m_Lock); }

void VRWLock::ReadLock() { pthread_rwlock_rdlock(&m_Lock); }

void VRWLock::WriteLock() { pthread_rwlock_wrlock(&m_Lock); }

void VRWLock::Unlock() { pthread_rwlock_unlock(&m_Lock); }

bool VRWLock::TryReadLock() { return pthread_rwlock_tryrdlock(&m_Lock) == 0; }

bool VRWLock::TryWriteLock() { return pthread_rwlock_trywrlock(&m_Lock) == 0; }

VSemaphore::VSemaphore(unsigned int initialCount) : m_Semaphore(&m_Storage)
{
    int ret = sem_init(m_Semaphore, 0, initialCount);
    if (ret != 0) {
        // Only an initial count above SEM_VALUE_MAX gets here; the system uses small counts.
        assert(ret == 0);
        abort();
    }
}

VSemaphore::~VSemaphore() { sem_destroy(m_Semaphore); }

void VSemaphore::Wait()
{
    while (sem_wait(m_Semaphore) != 0 && errno == EINTR) {
    }
}

timespec VSemaphore::DeadlineAfter(const timeval& now, int milliseconds)
{
    timespec deadline;
    deadline.tv_sec = now.tv_sec + milliseconds / 1000;
    deadline.tv_nsec = now.tv_usec * 1000L + (milliseconds % 1000) * 1000000L;
    // sem_timedwait rejects nanoseconds of a full second or more. From 10.7 s, 1500 ms gives 11 s
    // and 1200000000 ns, carried to 12 s and 200000000 ns. One carry is enough, as both parts are
    // below a second.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

bool VSemaphore::TimedWait(int milliseconds)
{
    timeval now;
    gettimeofday(&now, nullptr);
    timespec deadline = DeadlineAfter(now, milliseconds);
    return sem_timedwait(m_Semaphore, &deadline) == 0;
}

bool VSemaphore::TryWait() { return sem_trywait(m_Semaphore) == 0; }

void VSemaphore::Post(int count)
{
    for (int i = 0; i < count; ++i) {
        sem_post(m_Semaphore);
    }
}

long InterlockedIncrement(long* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }

long InterlockedDecrement(long* counter) { return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST); }

unsigned int TickCountFrom(const timeval& now)
{
    // Unsigned arithmetic wraps: 4294968 s gives 704, and 704 minus an earlier 4294967000 is still
    // 1000 ms.
    return static_cast<unsigned int>(now.tv_sec) * 1000u + static_cast<unsigned int>(now.tv_usec / 1000);
}

unsigned int GetTickCount()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return TickCountFrom(now);
}

// Thread ids are positive, which lets VBackgroundWorkerBase use 0 for no pause owner.
long GetCurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }
