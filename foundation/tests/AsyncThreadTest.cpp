// The thread entry and AsyncThread: what reaches the debug sink when a body throws, start and
// restart, the stop request and the sleep in 250 ms steps, join on destruction, and a start that
// fails.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "AsyncThread.h"
#include "FoundationTestUtil.h"
#include "ThreadTestUtil.h"

using testutil::CleanDebugSink;
using testutil::RecordingEventSink;
using testutil::RecordingSysLog;
using threadtest::FailingThreadStarts;
using threadtest::FakeThreadClock;
using threadtest::Gate;
using threadtest::ShortSleeps;
using threadtest::WaitUntil;

namespace {

// Keeps whole copies of the reported exceptions, to look at their trails.
class KeepingSink final : public IDebugEventSink {
public:
    ~KeepingSink()
    {
        for (CVException* e : exceptions) {
            delete e;
        }
    }
    void OnDebugPrint(const char* text) override { lines.push_back(text); }
    void OnException(ExceptionType type, const CVException& exception, const char* text) override
    {
        types.push_back(type);
        texts.push_back(text);
        exceptions.push_back(exception.Copy());
    }
    void OnClearException(int) override {}

    std::vector<std::string> lines;
    std::vector<ExceptionType> types;
    std::vector<std::string> texts;
    std::vector<CVException*> exceptions;
};

// Installs a sink and a recording system log around a test and puts the debug sink back after.
struct SinkScope {
    SinkScope() { SetDebugMonitorApp(&sink); }
    ~SinkScope() { SetDebugMonitorApp(nullptr); }
    RecordingSysLog sysLog;
    CleanDebugSink clean;
    KeepingSink sink;
};

void* ReturnArgument(void* argument)
{
    return argument;
}

void* ThrowFileNotFound(void*)
{
    CV_THROW(xFileNotFound, "the file is gone");
}

int TrailLength(const CVException& e)
{
    int length = 0;
    for (const _CVStack* entry = e.origin.next; entry != nullptr; entry = entry->next) {
        ++length;
    }
    return length;
}

}  // namespace

TEST(ThreadHelperTest, ResultAndExceptionsLeavingTheFunction)
{
    struct Case {
        int level;
        void* (*function)(void*);
        bool expectReport;
    };
    const Case cases[] = {
        {3, &ReturnArgument, false},
        {3, &ThrowFileNotFound, true},
        {2, &ThrowFileNotFound, true},
        {1, &ThrowFileNotFound, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        SinkScope scope;
        velmorDebugLevel = c.level;
        int argument = 7;
        unsigned long handle = 0;
        ASSERT_EQ(0, StartThreadHelper("Helper", &handle, nullptr, c.function, &argument));
        void* result = &argument;
        ASSERT_EQ(0, pthread_join(handle, &result));
        // A function that returns gives its result; one that throws ends its thread with null.
        EXPECT_EQ(c.function == &ReturnArgument ? &argument : nullptr, result);
        ASSERT_EQ(c.expectReport ? 1u : 0u, scope.sink.exceptions.size());
        if (c.expectReport) {
            EXPECT_EQ(ExceptionError, scope.sink.types[0]);
            EXPECT_EQ("Error", scope.sink.texts[0]);
            EXPECT_EQ(xFileNotFound, scope.sink.exceptions[0]->code);
            // The entry adds itself to the trail.
            ASSERT_EQ(1, TrailLength(*scope.sink.exceptions[0]));
            EXPECT_NE(nullptr, strstr(scope.sink.exceptions[0]->origin.next->file, "AsyncThread.cpp"));
        }
    }
}

TEST(ThreadHelperTest, FailedStartReturnsTheErrorAndStartsNothing)
{
    FailingThreadStarts failing(EAGAIN);
    int attempts = FailingThreadStarts::Attempts();
    unsigned long handle = 12345;
    EXPECT_EQ(EAGAIN, StartThreadHelper("Helper", &handle, nullptr, &ReturnArgument, nullptr));
    EXPECT_EQ(12345ul, handle);
    EXPECT_EQ(attempts + 1, FailingThreadStarts::Attempts());
    // The start record is freed: the leak checker would see it otherwise.
}

namespace {

// A body that counts its runs and sleeps until stopped; what it does is chosen per test.
class CountingThread : public AsyncThread {
public:
    enum Behaviour { kSleepUntilStopped, kReturnAtOnce, kThrowCVException, kThrowOther, kWaitForGate };

    explicit CountingThread(Behaviour behaviour, const char* name = "CountingThread")
        : AsyncThread(name), behaviour(behaviour)
    {
    }
    ~CountingThread() override { ShutdownAndWait(); }

    std::atomic<int> runs{0};
    std::atomic<int> returns{0};
    Behaviour behaviour;
    Gate gate;

protected:
    void ExecuteAsyncThread() override
    {
        ++runs;
        switch (behaviour) {
        case kSleepUntilStopped:
            while (BackgroundSleepSec(60)) {
            }
            break;
        case kReturnAtOnce:
            break;
        case kThrowCVException:
            ++returns;
            CV_THROW(xDatabaseFailure, "the database is locked");
        case kThrowOther:
            ++returns;
            throw std::runtime_error("not ours");
        case kWaitForGate:
            gate.Pass();
            break;
        }
        ++returns;
    }
};

}  // namespace

TEST(AsyncThreadTest, StartStopAndRestart)
{
    ShortSleeps shortSleeps;
    for (bool raisePriority : {false, true}) {
        SCOPED_TRACE(raisePriority ? "raised priority" : "default priority");
        CountingThread thread(CountingThread::kSleepUntilStopped);
        EXPECT_FALSE(thread.AsyncThreadRunning());
        EXPECT_STREQ("CountingThread", thread.GetAsyncThreadName());

        thread.StartAsyncThread(raisePriority);
        EXPECT_TRUE(thread.AsyncThreadRunning());
        ASSERT_TRUE(WaitUntil([&] { return thread.runs == 1; }));
        // A second start while running does nothing.
        thread.StartAsyncThread(raisePriority);
        thread.ShutdownAndWait();
        EXPECT_FALSE(thread.AsyncThreadRunning());
        EXPECT_EQ(1, thread.runs);
        EXPECT_EQ(1, thread.returns);
        EXPECT_TRUE(thread.AsyncShutdownRequested());

        // After the body has returned the object starts a new thread, with the request cleared.
        thread.StartAsyncThread(raisePriority);
        EXPECT_FALSE(thread.AsyncShutdownRequested());
        ASSERT_TRUE(WaitUntil([&] { return thread.runs == 2; }));
        thread.ShutdownAndWait();
        EXPECT_EQ(2, thread.returns);
    }
}

TEST(AsyncThreadTest, RestartAfterTheBodyReturnedOnItsOwn)
{
    CountingThread thread(CountingThread::kReturnAtOnce);
    for (int start = 1; start <= 3; ++start) {
        thread.StartAsyncThread(false);
        ASSERT_TRUE(WaitUntil([&] { return !thread.AsyncThreadRunning(); }));
        EXPECT_EQ(start, thread.returns);
    }
    // The earlier threads were joined at each restart; this joins the last.
    thread.WaitForAsyncShutdown();
}

namespace {

class SleepProbe : public AsyncThread {
public:
    SleepProbe() : AsyncThread("SleepProbe") {}
    void ExecuteAsyncThread() override {}
};

SleepProbe* g_Probe = nullptr;
int g_StopAtSleep = 0;

void StopAtSleep(int sleeps)
{
    if (sleeps == g_StopAtSleep) {
        g_Probe->ShutdownAsyncThread();
    }
}

}  // namespace

TEST(AsyncThreadTest, BackgroundSleepStepsAndStopRequest)
{
    struct Case {
        long milliseconds;
        int stopAtSleep;  // -1: never; 0: already set on entry; n: during the n-th step
        bool expected;
        int expectedSteps;
    };
    const Case cases[] = {
        {0, -1, true, 0},    {0, 0, false, 0},    {100, -1, true, 1},  {250, -1, true, 1},
        {251, -1, true, 2},  {1000, -1, true, 4}, {1000, 0, false, 0}, {1000, 1, false, 1},
        {1000, 2, false, 2}, {1000, 4, false, 4}, {-5, -1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.milliseconds) + " ms, stop at " + std::to_string(c.stopAtSleep));
        FakeThreadClock clock;
        SleepProbe probe;
        g_Probe = &probe;
        g_StopAtSleep = c.stopAtSleep;
        if (c.stopAtSleep == 0) {
            probe.ShutdownAsyncThread();
        }
        FakeThreadClock::SetHook(&StopAtSleep);
        unsigned int start = FakeThreadClock::Now();
        EXPECT_EQ(c.expected, probe.BackgroundSleepMs(c.milliseconds));
        EXPECT_EQ(c.expectedSteps, FakeThreadClock::Sleeps());
        EXPECT_EQ(250u * c.expectedSteps, FakeThreadClock::Now() - start);
    }
    g_Probe = nullptr;

    FakeThreadClock clock;
    SleepProbe probe;
    EXPECT_TRUE(probe.BackgroundSleepSec(3));
    EXPECT_EQ(12, FakeThreadClock::Sleeps());
}

TEST(AsyncThreadTest, ExceptionsLeavingTheBody)
{
    struct Case {
        CountingThread::Behaviour behaviour;
        int level;
        bool expectReport;
        bool expectLine;
    };
    const Case cases[] = {
        {CountingThread::kThrowCVException, 3, true, false},  {CountingThread::kThrowCVException, 2, true, false},
        {CountingThread::kThrowCVException, 1, false, false}, {CountingThread::kThrowOther, 3, false, true},
        {CountingThread::kThrowOther, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.behaviour == CountingThread::kThrowOther ? "other" : "CVException") + ", level " +
                     std::to_string(c.level));
        SinkScope scope;
        velmorDebugLevel = c.level;
        CountingThread thread(c.behaviour, "Thrower");
        thread.StartAsyncThread(false);
        thread.WaitForAsyncShutdown();
        EXPECT_FALSE(thread.AsyncThreadRunning());
        EXPECT_EQ(1, thread.returns);
        ASSERT_EQ(c.expectReport ? 1u : 0u, scope.sink.exceptions.size());
        if (c.expectReport) {
            EXPECT_EQ(ExceptionError, scope.sink.types[0]);
            EXPECT_EQ("Background operation failed", scope.sink.texts[0]);
            EXPECT_EQ(xDatabaseFailure, scope.sink.exceptions[0]->code);
        }
        EXPECT_EQ(c.expectLine ? std::vector<std::string>{"Background operation Thrower failed with an unknown "
                                                          "exception.\n"}
                               : std::vector<std::string>{},
                  scope.sink.lines);
    }
}

namespace {

std::atomic<int> g_BodiesReturned{0};

// Stops and joins in its own destructor, as every subclass does: the thread may not even have
// entered the body yet.
class PollingThread : public AsyncThread {
public:
    PollingThread() : AsyncThread("Polling") {}
    ~PollingThread() override { ShutdownAndWait(); }
    void ExecuteAsyncThread() override
    {
        while (BackgroundSleepMs(1000)) {
        }
        ++g_BodiesReturned;
    }
};

}  // namespace

TEST(AsyncThreadTest, DestructionStopsAndJoins)
{
    ShortSleeps shortSleeps;
    g_BodiesReturned = 0;
    for (int i = 0; i < 3; ++i) {
        PollingThread* thread = new PollingThread;
        thread->StartAsyncThread(false);
        delete thread;
        EXPECT_EQ(i + 1, g_BodiesReturned) << "the destructor returned before the body";
    }

    CountingThread* waiting = new CountingThread(CountingThread::kSleepUntilStopped);
    waiting->StartAsyncThread(false);
    ASSERT_TRUE(WaitUntil([&] { return waiting->runs == 1; }));
    delete waiting;

    // Destroying an object that never started, or whose thread ended, joins nothing.
    delete new CountingThread(CountingThread::kSleepUntilStopped);
}

TEST(AsyncThreadTest, FailedStartLeavesTheObjectStoppedAndUnjoined)
{
    SinkScope scope;
    CountingThread thread(CountingThread::kWaitForGate, "Unstartable");
    {
        FailingThreadStarts failing(EAGAIN);
        thread.StartAsyncThread(false);
        EXPECT_FALSE(thread.AsyncThreadRunning());
        // Nothing to join: this returns at once instead of joining a thread that does not exist.
        thread.WaitForAsyncShutdown();
    }
    EXPECT_EQ(std::vector<std::string>{"Could not start the thread Unstartable (error 11).\n"}, scope.sink.lines);

    // The object can be started once threads can be created again.
    thread.StartAsyncThread(false);
    EXPECT_TRUE(thread.AsyncThreadRunning());
    thread.gate.Open();
    thread.WaitForAsyncShutdown();
    EXPECT_EQ(1, thread.runs);
    EXPECT_FALSE(thread.AsyncThreadRunning());
}
