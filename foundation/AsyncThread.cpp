// The thread entry of the whole program and the AsyncThread base class.
#include "AsyncThread.h"

#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <openssl/crypto.h>

#include "CVException.h"
#include "VFastMutex.h"
#include "VelmorDebug.h"

namespace {

void RealSleep(unsigned int milliseconds)
{
    timespec remaining;
    remaining.tv_sec = milliseconds / 1000;
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

unsigned int RealTick()
{
    return GetTickCount();
}

std::atomic<ThreadSleepFunction> g_Sleep{&RealSleep};
std::atomic<ThreadTickFunction> g_Tick{&RealTick};
std::atomic<ThreadCreateFunction> g_Create{&pthread_create};

}  // namespace

void ThreadSleepMs(unsigned int milliseconds)
{
    g_Sleep.load()(milliseconds);
}

unsigned int ThreadTickCount()
{
    return g_Tick.load()();
}

int UsableCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        return std::max(1, CPU_COUNT(&allowed));
    }
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

ThreadSleepFunction SetThreadSleepFunctionForTesting(ThreadSleepFunction function)
{
    return g_Sleep.exchange(function != nullptr ? function : &RealSleep);
}

ThreadTickFunction SetThreadTickFunctionForTesting(ThreadTickFunction function)
{
    return g_Tick.exchange(function != nullptr ? function : &RealTick);
}

ThreadCreateFunction SetThreadCreateFunctionForTesting(ThreadCreateFunction function)
{
    return g_Create.exchange(function != nullptr ? function : &pthread_create);
}

int StartThreadHelper(const char* name, unsigned long* handle, const pthread_attr_t* attributes,
                      void* (*function)(void*), void* argument)
{
    _ThreadHelperData* data = new _ThreadHelperData{function, argument, CStr(name)};
    pthread_t thread;
    int result = g_Create.load()(&thread, attributes, &ThreadHelperEntry, data);
    if (result != 0) {
        delete data;
        return result;
    }
    *handle = thread;
    return 0;
}

void* ThreadHelperEntry(void* data)
{
    _ThreadHelperData* start = static_cast<_ThreadHelperData*>(data);
    void* result = nullptr;
    try {
        result = start->function(start->argument);
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
        result = nullptr;
    }
    // The thread's error queue and other per-thread state of the TLS library.
    OPENSSL_thread_stop();
    delete start;
    return result;
}

AsyncThread::AsyncThread(const char* name)
    : m_Running(false), m_ShutdownRequested(false), m_Joinable(false), m_Thread(0), m_Name(name)
{
}

AsyncThread::~AsyncThread()
{
    if (m_Running.load()) {
        AsyncThread::ShutdownAsyncThread();
    }
    WaitForAsyncShutdown();
}

void AsyncThread::StartAsyncThread(bool raisePriority)
{
    if (m_Running.load()) {
        return;
    }
    // The previous body has returned; join it so that its thread is not left behind.
    WaitForAsyncShutdown();

    m_ShutdownRequested = false;
    m_Running = true;
    m_Joinable = true;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (raisePriority) {
        sched_param parameters;
        if (pthread_attr_getschedparam(&attributes, &parameters) == 0) {
            parameters.sched_priority += 2;
            // Under the default policy the system refuses any priority but 0; the thread then
            // starts with the attributes unchanged.
            pthread_attr_setschedparam(&attributes, &parameters);
        }
    }
    int result = StartThreadHelper(m_Name, &m_Thread, &attributes, &AsyncOperationsStub, this);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        // No thread exists: nothing may be joined, and the object reads as stopped.
        m_Running = false;
        m_Joinable = false;
        VELMOR_DEBUG_PRINT(1, "Could not start the thread %s (error %d).", static_cast<const char*>(m_Name), result);
    }
}

void AsyncThread::ShutdownAsyncThread()
{
    m_ShutdownRequested = true;
}

void AsyncThread::WaitForAsyncShutdown()
{
    if (!m_Joinable.load()) {
        return;
    }
    if (pthread_equal(pthread_self(), m_Thread)) {
        // A thread cannot join itself; it lets the system reclaim it when it ends.
        pthread_detach(m_Thread);
    } else {
        pthread_join(m_Thread, nullptr);
    }
    m_Joinable = false;
}

void AsyncThread::ShutdownAndWait()
{
    ShutdownAsyncThread();
    WaitForAsyncShutdown();
}

bool AsyncThread::BackgroundSleepMs(long milliseconds)
{
    long elapsed = 0;
    while (!m_ShutdownRequested.load() && elapsed < milliseconds) {
        ThreadSleepMs(kSleepStepMs);
        elapsed += kSleepStepMs;
    }
    return !m_ShutdownRequested.load();
}

bool AsyncThread::BackgroundSleepSec(long seconds)
{
    return BackgroundSleepMs(seconds * 1000);
}

void* AsyncThread::AsyncOperationsStub(void* object)
{
    AsyncThread* thread = static_cast<AsyncThread*>(object);
    try {
        thread->ExecuteAsyncThread();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Background operation failed");
    } catch (...) {
        // Not the program's exception type: there is no report to give, only a line. The thread
        // ends normally.
        VELMOR_DEBUG_PRINT(2, "Background operation %s failed with an unknown exception.",
                           static_cast<const char*>(thread->m_Name));
    }
    thread->m_Running = false;
    return nullptr;
}
