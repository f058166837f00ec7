// How every thread of the program starts, and the base class of its long-lived background
// threads.
//
// StartThreadHelper is the one way to start a thread: its entry catches a CVException that
// leaves the thread's function, reports it to the debug sink and ends the thread normally, and
// frees the TLS library's per-thread state when the thread ends. Exceptions of other types are
// not caught there.
//
// AsyncThread is a named, joinable background thread owned by an object: the subclass supplies
// the body, the base gives it start, a stop request, a sleep that notices the request within one
// 250 ms step, and join. It is not a thread pool (VThreadPool.h) and not a job queue
// (VBackgroundWorker.h).
//
// The waits here go through ThreadSleepMs and ThreadTickCount, and thread creation through one
// function pointer, so that tests can let seconds pass at once or make a start fail.
#pragma once

#include <pthread.h>

#include <atomic>
#include <type_traits>

#include "CStrMgr.h"

// The start record of one thread: made by StartThreadHelper, deleted by the thread's entry
// when the function has returned. The name stays with the record for the thread's life; it is
// not handed to the operating system.
struct _ThreadHelperData {
    void* (*function)(void*);
    void* argument;
    CStr name;
};

// The thread handle travels as an unsigned long, which is what pthread_t is on this platform.
static_assert(std::is_same<pthread_t, unsigned long>::value, "pthread_t must be an unsigned long");

// Starts `function(argument)` on a new thread named `name`. The thread is joinable unless
// `attributes` (null: the system's defaults) say otherwise; the caller joins it or detaches it
// with pthread_detach. Returns 0 with the handle stored, or the system's error number (then no
// thread exists and the handle is untouched). Any thread may call it.
int StartThreadHelper(const char* name, unsigned long* handle, const pthread_attr_t* attributes,
                      void* (*function)(void*), void* argument);

// The entry of every thread started above; `data` is its start record, which it deletes.
void* ThreadHelperEntry(void* data);

class AsyncThread {
public:
    // The name is used for every start of the thread.
    explicit AsyncThread(const char* name);
    // Stops (the base's request only: a subclass is already gone) and joins a running thread.
    // A subclass whose body uses its own members calls ShutdownAndWait in its own destructor.
    virtual ~AsyncThread();
    AsyncThread(const AsyncThread&) = delete;
    AsyncThread& operator=(const AsyncThread&) = delete;

    // Starts the body on a new thread; does nothing while running. A thread whose body has
    // returned is joined before the next one starts. raisePriority asks for two steps above the
    // default priority where the system allows it. When the thread cannot be created, a debug
    // line says so and the object stays not running and not joinable. Owner's thread only: two
    // threads must not start or join one object at the same time.
    void StartAsyncThread(bool raisePriority);
    // Sets the stop request; does not wait. Subclasses that wait on something else than
    // BackgroundSleepMs override it to also wake their thread, and call this version. Any thread.
    virtual void ShutdownAsyncThread();
    // Joins the most recent thread when it is joinable: waits as long as the body runs. Called
    // on the thread itself, it detaches instead of joining. Owner's thread only.
    void WaitForAsyncShutdown();
    // ShutdownAsyncThread (the override), then WaitForAsyncShutdown.
    void ShutdownAndWait();

    // Called by the body: sleeps in steps of 250 ms while no stop request is set. True when the
    // whole time (rounded up to a multiple of 250 ms) has passed, false as soon as a stop
    // request is seen, at once when one is already set.
    bool BackgroundSleepMs(long milliseconds);
    bool BackgroundSleepSec(long seconds);

    // True from StartAsyncThread until the body has returned. Any thread.
    bool AsyncThreadRunning() const { return m_Running.load(); }
    // True while a stop request is set; the body tests it between units of work. Any thread.
    bool AsyncShutdownRequested() const { return m_ShutdownRequested.load(); }
    const CStr& GetAsyncThreadName() const { return m_Name; }

    // The step in which BackgroundSleepMs looks at the stop request.
    static const long kSleepStepMs = 250;

protected:
    // The thread's body, run on the new thread. It returns when the stop request is seen or its
    // work is done.
    virtual void ExecuteAsyncThread() = 0;

private:
    // The function StartThreadHelper runs: the body, with the reporting of its exceptions.
    static void* AsyncOperationsStub(void* object);

    // Written by one side at a time (the owner sets the request, the thread clears running)
    // and read by the other.
    std::atomic<bool> m_Running;
    std::atomic<bool> m_ShutdownRequested;
    std::atomic<bool> m_Joinable;
    pthread_t m_Thread;
    CStr m_Name;
};

// The waits of the background threads: a sleep, and a millisecond tick for measuring
// intervals (as unsigned 32-bit differences). By default nanosleep and GetTickCount.
void ThreadSleepMs(unsigned int milliseconds);
unsigned int ThreadTickCount();

// The cores this process may run on (its affinity mask; the online count when the mask cannot
// be read), at least 1: the number of workers that can run at once without taking turns.
int UsableCores();

// ---------------------------------------------------------------------------------------------
// For tests only. Each setter installs a function (null: the real one again) and returns the one
// it replaced; install before the threads that use it start, restore after they have ended.

typedef void (*ThreadSleepFunction)(unsigned int milliseconds);
typedef unsigned int (*ThreadTickFunction)();
typedef int (*ThreadCreateFunction)(pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*),
                                    void* argument);

ThreadSleepFunction SetThreadSleepFunctionForTesting(ThreadSleepFunction function);
ThreadTickFunction SetThreadTickFunctionForTesting(ThreadTickFunction function);
// Used by StartThreadHelper in place of pthread_create, to make thread starts fail.
ThreadCreateFunction SetThreadCreateFunctionForTesting(ThreadCreateFunction function);
