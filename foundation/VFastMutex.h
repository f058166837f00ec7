// The lock primitives of the whole program: a re-entrant mutex with its scope lock, a
// do-nothing mutex for containers that serve one thread, a mutex with a condition variable,
// a reader/writer lock, a counting semaphore, interlocked counters, a millisecond tick and the
// kernel thread id.
//
// Each class wraps exactly one POSIX threads object, created in the constructor and destroyed
// in the destructor; no operation allocates. Errors of the underlying calls are not reported:
// the boolean results are all a caller sees. Objects are never copied.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>
#include <time.h>

// Recursive mutex. A class that must be lockable as a whole derives from it, so that a pointer
// to the object is the pointer to its mutex.
class VFastMutex {
public:
    VFastMutex();
    ~VFastMutex();
    VFastMutex(const VFastMutex&) = delete;
    VFastMutex& operator=(const VFastMutex&) = delete;

    void Lock();
    // An Unlock by a thread that does not hold the mutex has no effect.
    void Unlock();
    // True when taken, also when the caller already held it (one more level).
    bool TryLock();

private:
    pthread_mutex_t m_Mutex;
};

// Mutex policy of containers that need no locking.
class VNullMutex {
public:
    void Lock() const {}
    void Unlock() const {}
    bool TryLock() const { return true; }
};

// Holds a VFastMutex from construction to destruction. The pointer must not be null.
class VAutoMutex {
public:
    explicit VAutoMutex(VFastMutex* mutex) : m_Mutex(mutex) { m_Mutex->Lock(); }
    ~VAutoMutex() { m_Mutex->Unlock(); }
    VAutoMutex(const VAutoMutex&) = delete;
    VAutoMutex& operator=(const VAutoMutex&) = delete;

private:
    VFastMutex* m_Mutex;
};

// A non-recursive mutex with a condition variable. Wait takes whole seconds (0: no limit).
class VConditionMutex {
public:
    VConditionMutex();
    ~VConditionMutex();
    VConditionMutex(const VConditionMutex&) = delete;
    VConditionMutex& operator=(const VConditionMutex&) = delete;

    void LockCondition();
    void UnlockCondition();
    // The caller holds the mutex. The deadline is the current whole second plus `seconds`, so
    // the wait lasts between seconds - 1 and seconds. True when woken, false on time-out or
    // error.
    bool Wait(int seconds);
    void Signal();

private:
    pthread_mutex_t m_Mutex;
    pthread_cond_t m_Condition;
};

class VRWLock {
public:
    VRWLock();
    ~VRWLock();
    VRWLock(const VRWLock&) = delete;
    VRWLock& operator=(const VRWLock&) = delete;

    void ReadLock();
    void WriteLock();
    void Unlock();
    bool TryReadLock();
    bool TryWriteLock();

private:
    pthread_rwlock_t m_Lock;
};

// Counting semaphore, private to the process. Waits run against an absolute wall-clock
// deadline, so setting the clock shortens or lengthens a wait under way.
class VSemaphore {
public:
    explicit VSemaphore(unsigned int initialCount);
    ~VSemaphore();
    VSemaphore(const VSemaphore&) = delete;
    VSemaphore& operator=(const VSemaphore&) = delete;

    // Waits without limit; an interruption by a signal handler goes on waiting.
    void Wait();
    // True when one was taken from the count within `milliseconds` (0 or more). A signal
    // handler that interrupts the wait ends it with false.
    bool TimedWait(int milliseconds);
    bool TryWait();
    // Adds `count` (0 or more) to the count, one post at a time.
    void Post(int count = 1);

    // The absolute deadline TimedWait uses, from a wall-clock reading.
    static timespec DeadlineAfter(const timeval& now, int milliseconds);

private:
    sem_t* m_Semaphore;
    sem_t m_Storage;
};

// Atomic on the whole counter; the result is the value this very change produced.
long InterlockedIncrement(long* counter);
long InterlockedDecrement(long* counter);

// Milliseconds of the wall clock reduced to 32 bits; wraps about every 49.7 days. Measure
// intervals as unsigned 32-bit differences. Not monotonic: it follows clock changes.
unsigned int GetTickCount();
unsigned int TickCountFrom(const timeval& now);

// The kernel's id of the calling thread (not the POSIX thread handle).
long GetCurrentThreadId();
