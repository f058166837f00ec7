// The application against the service's real RPC object in this process (the service bench):
// the hello and the polling cadence, the refusals of the hello, the loss of the service, the
// takeover of its manager by another client and the reconnect, and an unconfigured service's
// events. Every fault is made by the real service object; the calls are counted on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <wx/dialog.h>
#include <wx/textctrl.h>

#include "CVExceptionReport.h"
#include "CVMDebugDialog.h"
#include "CVMFrame.h"
#include "CVManagerProxy.h"
#include "CVServiceProxy.h"
#include "ManagerMethodHandlers.h"
#include "ServiceBench.h"
#include "ShellTestSupport.h"

namespace {

using corvane_test::WxTestHarness;
using namespace shelltest;
using Clock = std::chrono::steady_clock;

long Milliseconds(Clock::duration duration)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// Fails the next calls of one method as the HTTP transport fails a call it could not complete:
// xServiceTransport with the carrier's failure nested.
class LoadedTransport : public VXRTransport {
public:
    explicit LoadedTransport(VXRTransport* inner) : m_Inner(inner) {}
    void FailNext(const std::string& method, int count, const CVException& cause)
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Method = method;
        m_Left = count;
        m_Cause = cause;
    }
    int Left()
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        return m_Left;
    }
    void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) override
    {
        {
            std::lock_guard<std::mutex> scope(m_Lock);
            if (m_Left > 0 && m_Method == call->GetMethodName().GetString()) {
                --m_Left;
                CStr message;
                message.Format("Transport error during %s", call->GetMethodName().GetString());
                throw CVException(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", &m_Cause, message);
            }
        }
        m_Inner->Perform(call, response, timeout);
    }

private:
    std::mutex m_Lock;
    std::string m_Method;
    int m_Left = 0;
    CVException m_Cause;
    std::unique_ptr<VXRTransport> m_Inner;
};

class CorvaneMonitorAppServiceTest : public ShellWindowTest {
protected:
    void SetUp() override
    {
        ShellWindowTest::SetUp();
        ManagerMethodTable::Install();
        bench = std::make_unique<servicebench::ServiceBench>(servicebench::Carrier::HTTP);
        wire = new RecordingTransport(new VXRHTTPTransport("127.0.0.1", bench->port, "/xmlrpc"));
        servicebench::InstallTransport(wire);
        Manager().configured = true;
        app = MakeApp();
    }
    void TearDown() override
    {
        app.reset();
        bench.reset();
        SetManagerMethodTable(nullptr);
        ShellWindowTest::TearDown();
    }

    testsupport::RecordingManager& Manager() { return *bench->host.current; }

    // Starts the application and hands it the chosen service, as the relay's service panel does.
    void Start()
    {
        ASSERT_TRUE(app->OnInit());
        app->AddPendingEvent(wxCommandEvent(EVT_GATEWAY_SERVICE_SELECTED, -1));
    }
    void StartAndConnect()
    {
        Start();
        ASSERT_TRUE(Until([&] { return app->IsManagerReady() && app->GetConnection().GetState() == asPolling; }))
            << Describe();
    }
    std::string Describe()
    {
        std::string text = "connected " + std::to_string(app->IsConnected()) + ", held " +
                           std::to_string(app->IsManagerReady()) + ", state " +
                           std::to_string(app->GetConnection().GetState()) + ", mode " +
                           std::to_string(app->ConnectionMode()) + ", ends " + std::to_string(app->toolkitEnds);
        for (const std::string& box : boxes) {
            text += "\nbox " + box;
        }
        for (const std::string& box : app->exceptionBoxes) {
            text += "\nexception box " + box;
        }
        for (const char* method : {"Hello", "ManagerRetain", "GetEvents", "mgr.IsConfigured"}) {
            text += std::string("\n") + method + " " + std::to_string(wire->Count(method));
        }
        return text;
    }
    // Lets `ticks` ticks of the application pass.
    void LetTicksPass(int ticks)
    {
        int until = app->TickCount() + ticks;
        ASSERT_TRUE(Until([&] { return app->TickCount() >= until; }));
    }

    std::unique_ptr<servicebench::ServiceBench> bench;
    RecordingTransport* wire = nullptr;  // owned by the process-wide transport
    AppPointer app;
};

TEST_F(CorvaneMonitorAppServiceTest, GreetsRetainsAndPollsEveryFiveSecondsOrEveryHalfSecondAfterActivity)
{
    // An idle service: a busy one keeps the window asking for the fast cadence.
    Manager().active = false;
    StartAndConnect();
    std::vector<RecordingTransport::Call> hellos = wire->Calls("Hello");
    ASSERT_EQ(1u, hellos.size());
    for (const char* part : {"<param name=\"name\"><value><string>Corvane</string></value></param>",
                             "<param name=\"major\"><value><int>3</int></value></param>",
                             "<param name=\"minor\"><value><int>110</int></value></param>",
                             "<param name=\"password\"><value><string></string></value></param>"}) {
        EXPECT_NE(std::string::npos, hellos[0].text.find(part)) << part << " in " << hellos[0].text;
    }
    EXPECT_EQ(1u, wire->Count("ManagerRetain"));
    ASSERT_NE(nullptr, app->GetMainFrame());
    // The computer's name follows once the service's configuration has reached the window.
    EXPECT_EQ(0u, std::string(app->GetMainFrame()->GetTitle().utf8_str()).find("Corvane Activity Monitor"));

    // Idle: one poll per 5000 ms. The lower bounds are the cadence; the upper ones only catch a
    // poll that never comes, as a loaded test machine can run a timer seconds late.
    ASSERT_TRUE(Until([&] { return wire->Count("GetEvents") >= 3; }));
    std::vector<RecordingTransport::Call> polls = wire->Calls("GetEvents");
    for (size_t i = 1; i < 3; ++i) {
        long gap = Milliseconds(polls[i].when - polls[i - 1].when);
        EXPECT_GE(gap, 4900) << "poll " << i;
        EXPECT_LE(gap, 30000) << "poll " << i;
    }

    // After activity: the next poll at once, then every 500 ms for five ticks, then 5000 ms again.
    size_t before = wire->Count("GetEvents");
    Clock::time_point fast = Clock::now();
    app->PollFast();
    ASSERT_TRUE(Until([&] { return wire->Count("GetEvents") >= before + 4; }));
    polls = wire->Calls("GetEvents");
    EXPECT_LE(Milliseconds(polls[before].when - fast), 10000);
    for (size_t i = before + 1; i < before + 4; ++i) {
        long gap = Milliseconds(polls[i].when - polls[i - 1].when);
        EXPECT_GE(gap, 450) << "fast poll " << i;
        EXPECT_LE(gap, 10000) << "fast poll " << i;
    }
    ASSERT_TRUE(Until([&] { return app->FastPollTicksLeft() == 0; }));
    EXPECT_EQ(5000, app->GetConnection().PollDelay());
    EXPECT_EQ(1u, wire->Count("Hello"));
}

TEST_F(CorvaneMonitorAppServiceTest, AStopDoesNotWaitOutTheDelayBetweenTwoPolls)
{
    // Idle: the connection waits 5000 ms after each poll. A stop (the exit's, a lost service's)
    // ends that wait: the window's exit waits for the connection on the toolkit's thread.
    Manager().active = false;
    StartAndConnect();
    ASSERT_EQ(5000, app->GetConnection().PollDelay());
    const size_t polled = wire->Count("GetEvents");
    ASSERT_TRUE(Until([&] { return wire->Count("GetEvents") > polled; })) << Describe();
    // A poll has begun: a second on, its answer has come and the wait for the next one runs
    // (a stop asked for before then is seen before the wait).
    WxTestHarness::Get().ProcessUntil([] { return false; }, std::chrono::seconds(1));
    const Clock::time_point stop = Clock::now();
    app->GetConnection().ShutdownAndWait();
    EXPECT_LE(Milliseconds(Clock::now() - stop), 3000) << "the stop waited for the next poll";
    EXPECT_FALSE(app->GetConnection().AsyncThreadRunning());
}

TEST_F(CorvaneMonitorAppServiceTest, AProtocolMismatchShowsWhyAndEndsTheMonitor)
{
    CVMAsyncServiceConnection::SetHelloVersionForTesting(4, 0);
    Start();
    ASSERT_TRUE(Until([&] { return app->toolkitEnds.load() == 1; }));
    EXPECT_TRUE(app->IsShutdownStarted());
    EXPECT_EQ(std::vector<std::string>{"2 Frontend and Service do not match.: xHelloMismatch Frontend/service protocol "
                                       "version mismatch: Frontend: 4; Service: 3"},
              app->exceptionBoxes);
    EXPECT_EQ(0u, wire->Count("ManagerRetain"));
    EXPECT_EQ(nullptr, app->GetMainFrame());
}

TEST_F(CorvaneMonitorAppServiceTest, AServiceThatAsksForAPasswordLeadsToThePasswordPromptAtTheNextTick)
{
    Manager().activeConfiguration = std::make_unique<GlobalConfig>();
    Manager().activeConfiguration->securityFlags.value = CVServiceProxy::kSecurityFlagMonitorPassword;
    Manager().activeConfiguration->loginAccount.password.value = "monitor secret";
    Start();
    ASSERT_TRUE(Until([&] { return app->passwordPrompts == 1; }));
    EXPECT_FALSE(app->IsPasswordPromptPending());
    EXPECT_FALSE(app->IsConnected());
    EXPECT_EQ(1u, wire->Count("Hello"));
    EXPECT_EQ(0u, wire->Count("ManagerRetain"));
    EXPECT_EQ(0, app->toolkitEnds.load());
}

// Polls that a loaded machine makes fail: told busy by the service, its connection closed before
// the answer, no answer within the time-out. The first such poll sent the user back to the login
// window ("Connection Lost") while the service was there all along. The polls ask again and the
// session stays; a service that is gone still ends it (the test below).
TEST_F(CorvaneMonitorAppServiceTest, PollsThatFailAsOnALoadedMachineAreAskedAgainAndTheSessionStays)
{
    auto* loaded = new LoadedTransport(new VXRHTTPTransport("127.0.0.1", bench->port, "/xmlrpc"));
    wire = new RecordingTransport(loaded);
    servicebench::InstallTransport(wire);
    Manager().active = true;  // the fast cadence
    StartAndConnect();
    struct Case {
        const char* what;
        CVExceptionCode code;
        const char* name;
        int status;
    } cases[] = {{"told busy", xHTTPBadResult, "xHTTPBadResult", 503},
                 {"closed before the answer", xRecvDisconnected, "xRecvDisconnected", 0},
                 {"no answer in time", xSocketTimeout, "xSocketTimeout", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVException cause(c.code, __FILE__, __LINE__, "", c.name, nullptr, "as under load");
        cause.resultCode = c.status;
        loaded->FailNext("GetEvents", 3, cause);
        ASSERT_TRUE(Until([&] { return loaded->Left() == 0; })) << Describe();
        const size_t polled = wire->Count("GetEvents");
        ASSERT_TRUE(Until([&] { return wire->Count("GetEvents") > polled; })) << Describe();
        LetTicksPass(2);
        EXPECT_TRUE(app->IsManagerReady()) << Describe();
        EXPECT_EQ(asPolling, app->GetConnection().GetState());
        EXPECT_NE(nullptr, app->GetMainFrame());
        EXPECT_TRUE(boxes.empty()) << Describe();
    }
}

TEST_F(CorvaneMonitorAppServiceTest, LosingTheServiceClosesTheOpenDialogAndReturnsToTheLogin)
{
    StartAndConnect();
    CVMFrame* frame = app->GetMainFrame();
    ASSERT_NE(nullptr, frame);
    {
        // As the main window's commands show theirs: a dialog that lives while it is shown.
        wxDialog dialog(frame, -1, "Open while the service goes", wxDefaultPosition, wxSize(200, 100),
                        wxDEFAULT_DIALOG_STYLE, "dialogBox");
        // A call under way when the service goes may wait out its own limit (60 s) before the
        // loss shows, longer on a loaded machine: the harness waits past that before it steps in.
        // Gone as a killed service is: nothing accepted, and its kept-alive connections cut (a
        // worker waiting on one would otherwise go on answering the monitor's polls).
        int result = WxTestHarness::Get().RunModal(
            dialog,
            [&](wxDialog&) {
                bench->server.Shutdown();
                bench->server.WaitForWorkersToLeave();
            },
            std::chrono::seconds(180));
        EXPECT_EQ(wxID_CANCEL, result) << "the loss closed the dialog (wxID_ABORT: the harness had to)";
    }
    ASSERT_TRUE(Until([&] { return app->GetMainFrame() == nullptr; }));
    EXPECT_EQ(1, app->ConnectionMode());
    EXPECT_FALSE(app->IsConnected());
    EXPECT_FALSE(app->IsManagerReady());
    EXPECT_EQ(isIdle, app->GetIconState());
    EXPECT_EQ(std::vector<std::string>{"Connection Lost: The connection to the remote service has been lost.  You "
                                       "will be returned to the login window."},
              boxes);
    EXPECT_EQ(0, app->toolkitEnds.load());
}

// The engine and the connection report exceptions from their own threads; the main window they
// reach is let go and destroyed on the user-interface thread, as a change of server does.
// Reports keep arriving through each let-go; none may land in a window already destroyed (the
// sanitizer build shows one that does).
//
// The reporter sends what the test allows it to: a few reports while the window is up, and a
// stream of them while the window is let go and destroyed. Unbounded, it would pile up reports
// faster than the window can take them and the test would run for minutes.
TEST_F(CorvaneMonitorAppServiceTest, ReportsFromOtherThreadsNeverReachAWindowBeingDestroyed)
{
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false;
    long allowed = 0;
    long reports = 0;
    auto sent = [&] {
        std::lock_guard<std::mutex> scope(lock);
        return reports;
    };
    auto allow = [&](long more) {
        {
            std::lock_guard<std::mutex> scope(lock);
            allowed = reports + more;
        }
        changed.notify_all();
    };
    std::thread reporter([&] {
        const CVException failure(xFailed, __FILE__, __LINE__, "", "xFailed", "%s", "A worker's failure.");
        for (;;) {
            {
                std::unique_lock<std::mutex> scope(lock);
                changed.wait(scope, [&] { return stop || reports < allowed; });
                if (stop) {
                    return;
                }
            }
            app->OnException(ExceptionWarning, failure, "a worker");
            app->OnClearException(7);
            std::lock_guard<std::mutex> scope(lock);
            ++reports;
        }
    });
    // Stopped and joined on every way out, a failed assertion's included: a thread left joinable
    // would end the process and hide what failed.
    struct Joined {
        std::function<void()> end;
        ~Joined() { end(); }
    } joined{[&] {
        {
            std::lock_guard<std::mutex> scope(lock);
            stop = true;
        }
        changed.notify_all();
        reporter.join();
    }};

    const long kWhileShown = 100;
    const long kWhileDestroyed = 3000;
    std::string step;
    try {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            step = "round " + std::to_string(round) + ": connecting";
            if (round == 0) {
                StartAndConnect();
            } else {
                app->AddPendingEvent(wxCommandEvent(EVT_GATEWAY_SERVICE_SELECTED, -1));
            }
            ASSERT_TRUE(Until([&] { return app->GetMainFrame() != nullptr && app->IsManagerReady(); })) << Describe();
            step = "round " + std::to_string(round) + ": reporting";
            const long before = sent();
            allow(kWhileShown);
            ASSERT_TRUE(Until([&] { return sent() >= before + kWhileShown; })) << sent() - before << " reports sent";
            // Reports go on while the window is let go and until it is destroyed.
            step = "round " + std::to_string(round) + ": letting the window go";
            allow(kWhileDestroyed);
            app->ShutdownApp(false);
            EXPECT_EQ(nullptr, app->GetMainFrame());
            step = "round " + std::to_string(round) + ": destroying the window";
            ASSERT_TRUE(Until([&] { return wxPendingDelete.IsEmpty(); }));
            allow(0);
        }
    } catch (CVException& e) {
        FAIL() << step << ": " << FormatExceptionDetailed(ExceptionError, &e, "escaped the test").GetString();
    }
}

// The connection's thread reports a greeting just before a let-go stops it; the
// report is handled afterwards, for a connection that no longer exists. It neither makes a window
// nor leaves the monitor unable to greet the service it is given next.
TEST_F(CorvaneMonitorAppServiceTest, AGreetingReportedAsTheConnectionIsLetGoIsDroppedAndTheNextServiceIsGreeted)
{
    StartAndConnect();
    app->ShutdownApp(false);
    ASSERT_TRUE(Until([&] { return wxPendingDelete.IsEmpty(); }));
    app->AddPendingEvent(wxCommandEvent(EVT_CONNECTED_TO_SERVICE, -1));
    try {
        LetTicksPass(2);
    } catch (CVException& e) {
        FAIL() << FormatExceptionDetailed(ExceptionError, &e, "escaped the greeting's handler").GetString();
    }
    EXPECT_EQ(nullptr, app->GetMainFrame());
    EXPECT_FALSE(app->IsConnected());
    EXPECT_EQ(1, app->ConnectionMode()) << Describe();
    EXPECT_TRUE(boxes.empty()) << Describe();
    EXPECT_TRUE(app->exceptionBoxes.empty()) << Describe();

    const size_t hellos = wire->Count("Hello");
    app->AddPendingEvent(wxCommandEvent(EVT_GATEWAY_SERVICE_SELECTED, -1));
    ASSERT_TRUE(Until([&] {
        return app->GetMainFrame() != nullptr && app->IsConnected() && app->GetConnection().GetState() == asPolling;
    })) << Describe();
    EXPECT_EQ(hellos + 1, wire->Count("Hello"));
}

// A greeting still on its way when the connection is let go ends with it, reported or not; the
// service chosen next is greeted all the same.
TEST_F(CorvaneMonitorAppServiceTest, AGreetingInFlightWhenTheConnectionIsLetGoDoesNotBlockTheNextOne)
{
    ASSERT_TRUE(app->OnInit());
    app->ConnectToService();
    app->ShutdownApp(false);
    app->AddPendingEvent(wxCommandEvent(EVT_GATEWAY_SERVICE_SELECTED, -1));
    ASSERT_TRUE(Until([&] {
        return app->GetMainFrame() != nullptr && app->IsManagerReady() &&
               app->GetConnection().GetState() == asPolling;
    })) << Describe();
    EXPECT_TRUE(boxes.empty()) << Describe();
}

TEST_F(CorvaneMonitorAppServiceTest, ASecondRetainTakesTheServiceOverUntilTheUserReconnects)
{
    StartAndConnect();
    {
        // Another monitor retains the same service's manager.
        CVManagerProxy other(nullptr);
        other.Retain();
        ASSERT_TRUE(Until([&] { return app->ManagerStolen() == 1; }));
    }
    EXPECT_TRUE(app->IsConnected());
    EXPECT_FALSE(app->IsManagerReady());
    EXPECT_EQ(asIdle, app->GetConnection().GetState());
    LetTicksPass(3);
    EXPECT_EQ(1u, wire->Count("Hello")) << "no new hello without a reconnect request";
    EXPECT_TRUE(boxes.empty());

    app->RequestReconnect();
    ASSERT_TRUE(Until([&] { return app->IsManagerReady() && app->GetConnection().GetState() == asPolling; }));
    EXPECT_EQ(2u, wire->Count("Hello"));
    EXPECT_EQ(3u, wire->Count("ManagerRetain"));
    EXPECT_EQ(0, app->ManagerStolen());
    size_t polls = wire->Count("GetEvents");
    app->PollFast();
    EXPECT_TRUE(Until([&] { return wire->Count("GetEvents") > polls; }));
    EXPECT_EQ(0, app->ManagerStolen());
}

TEST_F(CorvaneMonitorAppServiceTest, AnUnconfiguredServiceIsPolledAndItsEventsReachTheSink)
{
    StartAndConnect();
    Manager().configured = false;
    bench->server.OnDebugPrint("from an unconfigured service\n");
    size_t polls = wire->Count("GetEvents");
    app->PollFast();
    CVMDebugDialog* log = app->GetDebugDialog();
    ASSERT_NE(nullptr, log);
    ASSERT_TRUE(Until([&] { return log->text->GetValue().Contains("from an unconfigured service"); }));
    EXPECT_GT(wire->Count("GetEvents"), polls);
    EXPECT_TRUE(app->IsManagerReady());
    EXPECT_TRUE(boxes.empty());
}

// The start-up sequence starts the jobs the command line names, each once, never a disabled
// one, and hands the idle exit to the main window.
TEST_F(CorvaneMonitorAppServiceTest, StartupStartsTheNamedEnabledJobsOnceAndSetsTheIdleExit)
{
    auto config = std::make_unique<GlobalConfig>();
    struct Job {
        const char* name;
        const char* guid;
        bool enabled;
    };
    const std::vector<std::vector<Job>> disks = {
        {{"nightly", "1111111111111111", true}, {"weekly", "2222222222222222", false}, {"other", "G-3", true}},
        {{"nightly", "4444444444444444", true}, {"spare", "5555555555555555", true}},
    };
    std::vector<std::vector<int>> jobIds;
    std::vector<int> diskIds;
    for (const std::vector<Job>& jobs : disks) {
        auto* disk = new BucketConfig();
        config->AddBucketConfig(disk);
        diskIds.push_back(disk->bucketID.value);
        jobIds.emplace_back();
        for (const Job& job : jobs) {
            auto* made = new BackupJobConfig();
            made->jobName.Set(CStr(job.name));
            made->backupJobGUID.Set(CStr(job.guid));
            made->enabled.Set(job.enabled);
            disk->AddBackupJobConfig(made);
            jobIds.back().push_back(made->backupJobID.value);
        }
    }
    Manager().activeConfiguration = std::move(config);
    auto run = [&](int disk, int job) {
        return "RunBackup(" + std::to_string(diskIds[disk]) + ", " + std::to_string(jobIds[disk][job]) + ")";
    };
    std::vector<const char*> args = {"corvane", "--startbackup", "nightly", "--startbackup", "nightly", "--startbackup",
                                     "G-3",     "--startbackup", "weekly",  "--exitdelay",   "5"};
    app->argv.Init(static_cast<int>(args.size()), const_cast<char**>(args.data()));
    app->argc = static_cast<int>(args.size());
    StartAndConnect();
    ASSERT_TRUE(Until([&] { return app->GetMainFrame() != nullptr && app->GetMainFrame()->IdleExitSeconds() != 0; }));
    EXPECT_EQ(300, app->GetMainFrame()->IdleExitSeconds());
    // The connection's polls go on adding to the recorded calls: it stops before they are read.
    app->GetConnection().ShutdownAndWait();
    std::vector<std::string> started;
    for (const std::string& call : Manager().calls) {
        if (call.rfind("RunBackup(", 0) == 0) {
            started.push_back(call);
        }
    }
    EXPECT_EQ((std::vector<std::string>{run(0, 0), run(0, 2), run(1, 0)}), started);
}

}  // namespace
