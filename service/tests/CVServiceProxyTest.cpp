// The service's RPC object, driven through a real dispatcher with requests as a monitor sends
// them: the hello check and its per-sender effect, the calls open before a hello, the manager
// under a handle, the event poll with its budget and live data, the object factories, and the
// event texts of every sink operation written out literally.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BackupThreadSearchData.h"
#include "CVServiceCaller.h"
#include "CVServiceHost.h"
#include "CVServiceProxy.h"
#include "DeletedFileList.h"
#include "FoundationTestUtil.h"
#include "ManagerMethodHandlers.h"
#include "RecordingManager.h"
#include "VXRDispatcher.h"
#include "VXRMethodResponse.h"
#include "VelmorConfigFile.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorLogger.h"

using testsupport::RecordingManager;

namespace {

// The value goes in exactly as given, so the caller supplies its type tags and does its own
// escaping. `Param("events", "")` therefore yields an untyped, empty `<value></value>`, the form
// an empty event list has in an answer.
std::string Param(const std::string& name, const std::string& value)
{
    return "<param name=\"" + name + "\"><value>" + value + "</value></param>";
}
std::string I(const std::string& name, int value)
{
    return Param(name, "<int>" + std::to_string(value) + "</int>");
}
// The text is run through XMLEncode, so it may hold markup characters or a whole XML document. The
// same helper builds request parameters and expected answers, which keeps both sides of a
// comparison encoded alike.
std::string S(const std::string& name, const std::string& text)
{
    return Param(name, "<string>" + std::string(XMLEncode(text.c_str())) + "</string>");
}
// XML-RPC's int has 32 bits, so a 64-bit number travels as a string with a marker in front:
// 1700000000 becomes `<string>_i8:1700000000</string>`.
std::string L(const std::string& name, long value)
{
    return Param(name, "<string>_i8:" + std::to_string(value) + "</string>");
}
// The defaults describe a monitor that is accepted without a warning, so a test changes just the
// argument it is about. Minor 111 counts as newer than the service, 109 as older.
std::string Hello(int major = 3, int minor = 110, const char* name = "Corvane")
{
    return S("name", name) + I("major", major) + I("minor", minor);
}
// Answers are compared with this as whole strings, so a changed order of parameters or a stray
// space in the service's output fails the test.
std::string Response(const std::string& params)
{
    return "<?xml version=\"1.0\"?><methodResponse><params>" + params + "</params></methodResponse>";
}

// The background service as the RPC object sees it: a dispatcher and the making and installing
// of managers, which are recording doubles here.
class TestHost : public CVServiceHost {
public:
    // The proxy is borrowed and has to outlive the host, because the destructor below still calls
    // it.
    explicit TestHost(CVServiceProxy* proxy) : m_Proxy(proxy) {}
    // Going through SetManager makes the proxy forget the manager before `current` deletes it.
    // After TearDown has already removed the manager this is a harmless second call, since
    // `current` is then null and the shutdown part is skipped.
    ~TestHost() override { SetManager(nullptr); }

    VXRDispatcher* GetDispatcher() override { return &dispatcher; }
    // The sink is noted down but not wired to the new manager, so a test raises events by calling
    // the proxy itself. The caller owns the returned manager until it passes it to SetManager.
    ICVManager* CreateManager(CorvaneManagerEvents* sink) override
    {
        sinks.push_back(sink);
        return new RecordingManager();
    }
    // Takes ownership of `manager`, which must be null or a RecordingManager other than the
    // current one: the cast is unchecked, and resetting `current` to the pointer it already holds
    // would delete the object just installed.
    void SetManager(ICVManager* manager) override
    {
        // The proxy is switched over first, so it no longer refers to the old manager while that
        // one is shut down and deleted.
        m_Proxy->SetManager(manager);
        if (current) {
            current->Shutdown();
            // The calls are copied after Shutdown and before the delete, so "Shutdown()" is the
            // last entry of each retired list and the record outlives its manager.
            retired.push_back(current->calls);
        }
        current.reset(static_cast<RecordingManager*>(manager));
    }

    VXRDispatcher dispatcher;
    // Null while no manager is installed, as after `SetManager(nullptr)`.
    std::unique_ptr<RecordingManager> current;
    // One entry for each CreateManager call. The manager that SetUp installs is made directly and
    // leaves no entry, so a single entry means the service asked for one replacement.
    std::vector<CorvaneManagerEvents*> sinks;
    std::vector<std::vector<std::string>> retired;  // the calls each replaced manager saw

private:
    CVServiceProxy* m_Proxy;
};

class CVServiceProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ManagerMethodTable::Install();
        proxy.SetService(&host);
        host.SetManager(new RecordingManager());
    }
    // The manager goes first, while the method table that serves its calls is still installed. The
    // table is shared outside the fixture, so it is cleared here and SetUp installs it again for
    // the next test.
    void TearDown() override
    {
        host.SetManager(nullptr);
        SetManagerMethodTable(nullptr);
    }

    // Valid only while a manager is installed. The reference dangles once ClearConfig or
    // SetManager replaces the manager, so tests call this anew instead of keeping the result.
    RecordingManager& Manager() { return *host.current; }

    // One request from `sender` to the service's default object (or to `handle`).
    std::string Call(const char* sender, const std::string& method, const std::string& params = "")
    {
        // HandleRequest has no argument for the sender. The scope sets it for this thread until
        // the call returns, and the proxy's hello check goes by it.
        CVServiceCallerScope scope(sender);
        std::string text = "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" +
                           params + "</params></methodCall>";
        // A refused request leaves HandleRequest as a CVException, not as a fault document.
        // Failure depends on that.
        return std::string(host.dispatcher.HandleRequest(&proxy, text.c_str()));
    }
    // Returns the exception that the request raised. If the request succeeds, the test is marked
    // as failed but goes on with an xFailed exception, so the caller's checks still have an object
    // to look at.
    CVException Failure(const char* sender, const std::string& method, const std::string& params = "")
    {
        try {
            Call(sender, method, params);
        } catch (const CVException& e) {
            return e;
        }
        ADD_FAILURE() << method << " did not fail";
        return CVException(xFailed);
    }
    // Decodes the answer for tests that need single values instead of the exact text. An exception
    // from the request passes straight through and ends the test.
    std::unique_ptr<VXRMethodResponse> Parsed(const char* sender, const std::string& method,
                                              const std::string& params = "")
    {
        auto response = std::make_unique<VXRMethodResponse>();
        response->Deserialize(Call(sender, method, params).c_str());
        return response;
    }
    // Makes the manager's settings ask monitors for the login password.
    void RequireMonitorPassword(const char* password)
    {
        // The password is asked for only when the manager is configured and the flag is set, so
        // both are arranged here. The active configuration is replaced, which drops any disks or
        // folders a test had put in it.
        Manager().configured = true;
        Manager().activeConfiguration = std::make_unique<GlobalConfig>();
        Manager().activeConfiguration->securityFlags.Set(CVServiceProxy::kSecurityFlagMonitorPassword);
        Manager().activeConfiguration->loginAccount.password.Set(CStr(password));
    }

    testutil::CleanDebugSink cleanSink;
    CVServiceProxy proxy;
    // Declared after the proxy so that it is destroyed before it: ~TestHost still calls into the
    // proxy.
    TestHost host{&proxy};
};

TEST_F(CVServiceProxyTest, HelloChecksProductVersionAndMonitorPassword)
{
    // `configured` and `passwordRequired` are separate because the flag alone must not demand a
    // password: a service that has no settings yet has to let a monitor in to set it up.
    struct Case {
        const char* what;
        std::string params;
        bool configured;
        bool passwordRequired;
        CVExceptionCode code;  // 0: accepted
        const char* message;
    } cases[] = {
        {"same version", Hello(), false, false, static_cast<CVExceptionCode>(0), ""},
        {"newer minor", Hello(3, 111), false, false, static_cast<CVExceptionCode>(0), ""},
        {"other product", Hello(3, 110, "Other"), false, false, xHelloMismatch,
         "Frontend/service product mismatch: Frontend: Other; Service: Corvane"},
        {"other major", Hello(2, 110), false, false, xHelloMismatch,
         "Frontend/service protocol version mismatch: Frontend: 2; Service: 3"},
        {"no minor", S("name", "Corvane") + I("major", 3), false, false, xXMLParseFailed,
         "Element with name=minor not found"},
        {"password required, none given", Hello(), true, true, xSettingsPasswordInvalid,
         "Password required to connect monitor"},
        {"password required, wrong one", Hello() + S("password", "guess"), true, true, xSettingsPasswordInvalid,
         "Password required to connect monitor"},
        {"password required, right one", Hello() + S("password", "s3cret"), true, true, static_cast<CVExceptionCode>(0),
         ""},
        {"password flag on an unconfigured service", Hello(), false, true, static_cast<CVExceptionCode>(0), ""},
        {"configured without the flag", Hello(), true, false, static_cast<CVExceptionCode>(0), ""},
    };
    int senderNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row speaks as a new sender. With a shared name, a hello accepted in an earlier row
        // would still count and the IsHelloAccepted checks of the refused rows would fail.
        std::string sender = "monitor-" + std::to_string(++senderNumber);
        if (c.passwordRequired) {
            RequireMonitorPassword("s3cret");
        } else {
            // With no active configuration at all, the row "configured without the flag" also
            // shows that hello copes with a configured manager whose settings pointer is null.
            Manager().activeConfiguration.reset();
        }
        // Set after RequireMonitorPassword, which turns `configured` on. The row with the flag on
        // an unconfigured service needs it off again.
        Manager().configured = c.configured;
        if (c.code == 0) {
            EXPECT_EQ(Call(sender.c_str(), "Hello", c.params), Response(""));
            EXPECT_TRUE(proxy.IsHelloAccepted(sender.c_str()));
        } else {
            CVException e = Failure(sender.c_str(), "Hello", c.params);
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(std::string(e.errorDetails), c.message);
            // A refused hello must leave no trace: the sender stays as closed as if it had said
            // nothing.
            EXPECT_FALSE(proxy.IsHelloAccepted(sender.c_str()));
        }
    }
}

// A differing minor version is reported but does not refuse the monitor; only a differing major
// version does that.
TEST_F(CVServiceProxyTest, AnotherMinorVersionIsAcceptedWithAWarning)
{
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    Call("a", "Hello", Hello(3, 111));
    Call("b", "Hello", Hello(3, 109));
    // With the debug level at 2, the hello of minor 100 adds no third report, although 100 is
    // older than 110 just as 109 is. The hello itself is still accepted, as the last check shows.
    velmorDebugLevel = 2;
    Call("c", "Hello", Hello(3, 100));
    // The sink is a local object, so it is detached before the ASSERT below, which can leave the
    // function early.
    SetDebugMonitorApp(nullptr);

    ASSERT_EQ(sink.reports.size(), 2u);
    EXPECT_EQ(sink.reports[0].type, ExceptionWarning);
    EXPECT_EQ(sink.reports[0].code, xHelloMismatch);
    EXPECT_EQ(sink.reports[0].text, "Frontend software is a newer version than running service");
    EXPECT_EQ(sink.reports[1].text, "Frontend software is an older version than running service");
    EXPECT_TRUE(proxy.IsHelloAccepted("c"));
}

TEST_F(CVServiceProxyTest, HelloOpensTheServiceOnlyForItsSender)
{
    // Before any hello, only "Ping" is served; calls by handle are refused before their object
    // is looked up, whether the handle is the manager's or names nothing.
    EXPECT_EQ(Call("relay:A", "Ping"), Response(S("return", "pong")));
    // Read from the proxy directly, because a monitor cannot get the handle through ManagerRetain
    // until its hello is accepted.
    const int managerHandle = proxy.GetManagerHandle();
    struct Refused {
        std::string method;
        std::string params;
    };
    // The list mixes real methods, an unknown one and calls by handle, all of which must fail
    // alike, so a sender without a hello learns nothing about which methods or handles exist.
    // `managerHandle ^ 0x100` flips one bit and so can never equal the manager's own handle.
    const Refused refused[] = {
        {"GetEvents", ""},
        {"ClearConfig", ""},
        {"ManagerRetain", ""},
        {"ManagerRelease", ""},
        {"SetDebugLevel", I("level", 5)},
        {"GetLastConfigFileName", ""},
        {"logger.Create", ""},
        {"backupsel.Create", ""},
        {"bjo.Create", ""},
        {"NoSuchMethod", ""},
        {"mgr.IsActive", I("objectHandle", managerHandle)},
        {"mgr.DeleteConfig", I("objectHandle", managerHandle)},
        {"logger.LoadBackupLog", I("objectHandle", managerHandle ^ 0x100)},
    };
    for (const Refused& call : refused) {
        SCOPED_TRACE(call.method);
        CVException e = Failure("relay:A", call.method, call.params);
        EXPECT_EQ(e.code, xMethodCallBeforeHello);
        EXPECT_EQ(std::string(e.errorDetails),
                  std::string("Method call received but hello must come first: ") + call.method);
    }
    // The refusals had no effect: no call reached the manager, and the refused ClearConfig did not
    // replace it.
    EXPECT_TRUE(Manager().calls.empty());
    EXPECT_TRUE(host.retired.empty());

    Call("relay:A", "Hello", Hello());
    EXPECT_EQ(Call("relay:A", "GetEvents"), Response(Param("events", "")));

    // Another monitor (another relay address, or a call served with no sender at all) has not
    // said hello: A's hello opens nothing for it.
    for (const char* other : {"relay:B", ""}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(Failure(other, "GetEvents").code, xMethodCallBeforeHello);
        EXPECT_EQ(Call(other, "Ping"), Response(S("return", "pong")));
    }
    // The refusals of the other senders have not closed the service for A.
    EXPECT_EQ(Call("relay:A", "GetEvents"), Response(Param("events", "")));
}

TEST_F(CVServiceProxyTest, ClearConfigAfterHelloReplacesTheManager)
{
    RecordingManager* old = host.current.get();
    int oldHandle = proxy.GetManagerHandle();
    Call("monitor", "Hello", Hello());
    // Drops whatever the hello recorded, so the retired list below holds just what ClearConfig
    // caused.
    Manager().calls.clear();
    EXPECT_EQ(Call("monitor", "ClearConfig"), Response(""));

    // The old manager kept a copy of its settings, deleted them and was shut down; a new one
    // reports to this object.
    ASSERT_EQ(host.retired.size(), 1u);
    // The order is the point: the copy must be made before the settings are deleted, or there
    // would be nothing left to copy. "Shutdown()" comes from the host's SetManager.
    EXPECT_EQ(host.retired[0], (std::vector<std::string>{"BackupConfig()", "DeleteConfig()", "Shutdown()"}));
    ASSERT_EQ(host.sinks.size(), 1u);
    EXPECT_EQ(host.sinks[0], &proxy);
    // The new manager is created while the old one still exists, so it cannot have been given the
    // same address. `old` is compared here and not dereferenced, as its object is gone.
    EXPECT_NE(host.current.get(), old);
    EXPECT_EQ(proxy.GetManager(), host.current.get());
    // A monitor that still holds the old handle must get an error instead of reaching a deleted
    // manager.
    EXPECT_EQ(host.dispatcher.GetCallableByHandle(oldHandle), nullptr);
}

TEST_F(CVServiceProxyTest, ManagerRetainHandsOutAFreshHandleEachTime)
{
    Call("m", "Hello", Hello());
    int first = Parsed("m", "ManagerRetain")->GetIntParam("objectHandle");
    int second = Parsed("m", "ManagerRetain")->GetIntParam("objectHandle");
    EXPECT_NE(first, second);
    // Cleared so that the list checked below holds only the calls made by handle.
    Manager().calls.clear();
    EXPECT_EQ(second, proxy.GetManagerHandle());

    // The manager answers under the fresh handle only.
    EXPECT_EQ(Call("m", "mgr.IsActive", I("objectHandle", second)), Response(Param("return", "<boolean>1</boolean>")));
    EXPECT_EQ(Failure("m", "mgr.IsActive", I("objectHandle", first)).code, xBadObjectHandle);
    // One entry for two requests: the one under the old handle was turned away before it reached
    // the manager.
    EXPECT_EQ(Manager().calls, std::vector<std::string>{"IsActive()"});

    // Releasing changes nothing: the handle lives until the service replaces the manager.
    EXPECT_EQ(Call("m", "ManagerRelease"), Response(""));
    EXPECT_EQ(proxy.GetManager(), host.current.get());
    host.SetManager(nullptr);
    EXPECT_EQ(proxy.GetManager(), nullptr);
    EXPECT_EQ(proxy.GetManagerHandle(), -1);
    // The error is about the handle and not about a missing hello, so a sender's accepted hello
    // outlasts the manager it was checked against.
    EXPECT_EQ(Failure("m", "mgr.IsActive", I("objectHandle", second)).code, xBadObjectHandle);
}

// A poll takes whole events from the front of the queue while their text fits the budget, and
// leaves the rest for the next poll.
TEST_F(CVServiceProxyTest, GetEventsBudgetAndDeduplication)
{
    Call("m", "Hello", Hello());
    // The letters need no escaping, so every event has the same known length: 25 characters of
    // opening tag, 1000 of text and 8 of closing tag, 1033 in all.
    std::string text(1000, 'y');
    std::string event = "<event type=\"unmapDrive\">" + text + "</event>";
    // The division rounds down because an event is not split. A budget of 5000, for instance,
    // would give 4: four events take 4132 characters and a fifth would bring them to 5165.
    const int perBatch = CVServiceProxy::kEventPollBudget / static_cast<int>(event.size());
    for (int i = 0; i < perBatch + 10; ++i) {
        proxy.OnUnmapDrive(text.c_str());
    }
    std::string expected;
    for (int i = 0; i < perBatch; ++i) {
        expected += event;
    }
    EXPECT_EQ(Call("m", "GetEvents"), Response(Param("events", expected)));
    EXPECT_EQ(proxy.GetEventCount(), 10);
    Call("m", "GetEvents");
    EXPECT_EQ(proxy.GetEventCount(), 0);

    // One event larger than the whole budget still travels, alone.
    std::string huge(CVServiceProxy::kEventPollBudget + 10, 'z');
    // If an oversized event had to wait for room, it would block the queue for good. It is
    // therefore sent by itself, and the small event behind it waits for the next poll.
    proxy.OnUnmapDrive(huge.c_str());
    proxy.OnUnmapDrive("/after");
    EXPECT_EQ(Call("m", "GetEvents"), Response(Param("events", "<event type=\"unmapDrive\">" + huge + "</event>")));
    EXPECT_EQ(Call("m", "GetEvents"), Response(Param("events", "<event type=\"unmapDrive\">/after</event>")));

    // A drive reported again while its first report waits is queued once; other events always.
    proxy.OnMapDrive("", 8080, "/mnt/disk", false);
    proxy.OnMapDrive("", 8080, "/mnt/disk", false);
    // Three reports leave two events: the second equals the first in every argument, while this
    // one differs in its port and so counts as another mapping.
    proxy.OnMapDrive("", 8081, "/mnt/disk", false);
    proxy.OnUnmapDrive("/mnt/disk");
    proxy.OnUnmapDrive("/mnt/disk");
    EXPECT_EQ(
        Call("m", "GetEvents"),
        Response(Param("events",
                       "<event type=\"mapDrive\"><mapping skipPrefix=\"\" port=\"8080\" localPath=\"/mnt/disk\" "
                       "localhostDriveMapping=\"0\" /></event>"
                       "<event type=\"mapDrive\"><mapping skipPrefix=\"\" port=\"8081\" localPath=\"/mnt/disk\" "
                       "localhostDriveMapping=\"0\" /></event>"
                       "<event type=\"unmapDrive\">/mnt/disk</event><event type=\"unmapDrive\">/mnt/disk</event>")));
}

// With `optionalManagerHandle` the poll also returns a "data" struct with the manager's present
// state, so a monitor needs one request per round. How much it holds depends on whether the
// manager is configured.
TEST_F(CVServiceProxyTest, GetEventsWithTheManagerHandleAddsTheLiveData)
{
    Call("m", "Hello", Hello());
    int handle = Parsed("m", "ManagerRetain")->GetIntParam("objectHandle");

    // A handle that names nothing fails without a message.
    CVException stale =
        Failure("m", "GetEvents", I("optionalManagerHandle", handle + 256) + L("lastLoggerModifiedTime", 0));
    EXPECT_EQ(stale.code, xBadObjectHandle);
    EXPECT_EQ(std::string(stale.errorDetails), "");

    // Unconfigured: only the three flags.
    Manager().boolResult = true;
    std::unique_ptr<VXRMethodResponse> response =
        Parsed("m", "GetEvents", I("optionalManagerHandle", handle) + L("lastLoggerModifiedTime", 0));
    // The value taken from the response is owned by the test. `fields`, and everything looked up
    // through it, points into this value and must be fetched again after each `data.reset` below.
    std::unique_ptr<VXRValue> data(response->GetValueParam("data"));
    VXRStruct* fields = data->GetCheckedStruct();
    // The count proves that an unconfigured manager's answer holds no reports, schedule or clock.
    EXPECT_EQ(fields->Count(), 3);
    EXPECT_TRUE(fields->LookupBoolValue("isActive"));
    EXPECT_FALSE(fields->LookupBoolValue("isConfigured"));
    EXPECT_NE(fields->Lookup("isOnline"), nullptr);

    // Configured with two disks: reports of the manager (0) and of each disk in order, the next
    // job, the clock and the newer backup run.
    Manager().configured = true;
    Manager().activeConfiguration = std::make_unique<GlobalConfig>();
    for (const char* name : {"disk-a", "disk-b"}) {
        auto* disk = new BucketConfig();
        disk->bucketName.Set(CStr(name));
        Manager().activeConfiguration->AddBucketConfig(disk);
    }
    // The test gives the disks names but no ids, so the ids are read back from the configuration
    // in its own order, which the reports must follow.
    std::vector<int> ids;
    for (BucketConfig* disk = Manager().activeConfiguration->buckets.BeginIteration(); disk != nullptr;
         disk = Manager().activeConfiguration->buckets.NextItem(disk)) {
        ids.push_back(disk->bucketID.value);
    }
    // The operation id encodes who was asked and for what, so mixed-up disks or swapped lists
    // show. Disk 3 would give 30 for active and 31 for pending, and the manager's own entry, id 0,
    // gives 0 and 1.
    Manager().makeReport = [](int bucketID, bool pending) {
        auto* report = new OperationReport();
        report->AddEntry(static_cast<OperationType>(1), bucketID * 10 + (pending ? 1 : 0), "/p", 10, 1, 5);
        return report;
    };
    Manager().nextJob = std::make_pair(1800000000L, std::string("Nightly"));
    BackupLog run;
    run.backupID = 77;
    std::snprintf(run.jobName, sizeof(run.jobName), "%s", "Nightly");
    Manager().lastRun = run;
    // Later than the 1700000000 that the poll below sends, so the run counts as new to the monitor
    // and this time comes back as its next `lastLoggerModifiedTime`.
    Manager().lastRunTime = 1700000500;
    Manager().calls.clear();

    // Taken before the request as a lower bound for the server's clock. The two may be equal when
    // both fall within the same second.
    time_t before = time(nullptr);
    response = Parsed("m", "GetEvents", I("optionalManagerHandle", handle) + L("lastLoggerModifiedTime", 1700000000));
    data.reset(response->GetValueParam("data"));
    fields = data->GetCheckedStruct();
    EXPECT_TRUE(fields->LookupBoolValue("isConfigured"));
    VXRValueArray* reports = fields->LookupArrayValue("operationReports");
    ASSERT_EQ(reports->Count(), 3);
    std::vector<int> expectedIds = {0, ids[0], ids[1]};
    for (int i = 0; i < 3; ++i) {
        VXRStruct* pair = reports->GetAt(i)->GetCheckedStruct();
        EXPECT_EQ(pair->LookupIntValue("bucketID"), expectedIds[i]);
        OperationReport active;
        pair->LookupObjectValue("activeOperationReport", &active);
        ASSERT_EQ(active.Count(), 1);
        EXPECT_EQ(active.BeginIteration()->operationID, static_cast<uint32_t>(expectedIds[i] * 10));
        // The iteration was begun just to look at the first entry, so it is ended by hand; the
        // loop over the disks above instead runs to its end.
        active.CancelIteration();
        OperationReport pending;
        pair->LookupObjectValue("pendingOperationReport", &pending);
        ASSERT_EQ(pending.Count(), 1);
        EXPECT_EQ(pending.BeginIteration()->operationID, static_cast<uint32_t>(expectedIds[i] * 10 + 1));
        pending.CancelIteration();
    }
    EXPECT_TRUE(fields->LookupBoolValue("nextBackupJobSchedule"));
    EXPECT_EQ(fields->LookupInt64Value("nextBackupJobTime"), 1800000000L);
    EXPECT_STREQ(fields->LookupStringValue("nextBackupJobName"), "Nightly");
    EXPECT_GE(fields->LookupInt64Value("serverTime"), static_cast<long>(before));
    EXPECT_EQ(fields->LookupInt64Value("lastLoggerModifiedTime"), 1700000500L);
    BackupLog back = BackupLogFromVXRStruct(*fields->LookupStructValue("lastBackupLogEntry"));
    EXPECT_EQ(back.backupID, 77);
    EXPECT_STREQ(back.jobName, "Nightly");
    // The time sent by the monitor must reach the manager unchanged. A search is used instead of
    // comparing the whole list, since the poll makes other calls too.
    EXPECT_NE(std::find(Manager().calls.begin(), Manager().calls.end(), "GetLastBackupLogEntry(1700000000)"),
              Manager().calls.end());

    // No job scheduled and no newer run: an empty schedule and the time unchanged.
    Manager().nextJob.reset();
    Manager().lastRun.reset();
    response = Parsed("m", "GetEvents", I("optionalManagerHandle", handle) + L("lastLoggerModifiedTime", 1700000600));
    data.reset(response->GetValueParam("data"));
    fields = data->GetCheckedStruct();
    // Without a job the three schedule fields are still sent, as false, 0 and an empty name,
    // whereas the log entry is left out altogether when there is no newer run.
    EXPECT_FALSE(fields->LookupBoolValue("nextBackupJobSchedule"));
    EXPECT_EQ(fields->LookupInt64Value("nextBackupJobTime"), 0L);
    EXPECT_STREQ(fields->LookupStringValue("nextBackupJobName"), "");
    // The monitor gets back the time it sent and can use the answer for its next poll in either
    // case.
    EXPECT_EQ(fields->LookupInt64Value("lastLoggerModifiedTime"), 1700000600L);
    EXPECT_EQ(fields->Lookup("lastBackupLogEntry"), nullptr);
}

TEST_F(CVServiceProxyTest, AFailedPollLeavesItsEventsQueued)
{
    // Events are taken from the queue only for an answer that is sent: a poll that fails (a
    // stale manager handle, a manager that fails while the live data is gathered) leaves them
    // for the next poll.
    Call("m", "Hello", Hello());
    int handle = Parsed("m", "ManagerRetain")->GetIntParam("objectHandle");
    // The event whose survival is checked at the end. It must come through three failed polls and
    // then be delivered exactly once.
    proxy.OnClearException(5);

    EXPECT_EQ(Failure("m", "GetEvents", I("optionalManagerHandle", handle + 256) + L("lastLoggerModifiedTime", 0)).code,
              xBadObjectHandle);
    // An unconfigured manager would be answered with its flags alone, without asking for a report,
    // and the failure set up next would not occur.
    Manager().configured = true;
    Manager().failOperation = "GetActiveOperationReport";
    EXPECT_EQ(Failure("m", "GetEvents", I("optionalManagerHandle", handle) + L("lastLoggerModifiedTime", 0)).code,
              xNotSupported);
    // A manager handle without `lastLoggerModifiedTime` is refused. The failing operation is still
    // set, so this error also shows that the parameters are read before any report is gathered.
    EXPECT_EQ(Failure("m", "GetEvents", I("optionalManagerHandle", handle)).code, xXMLParseFailed);

    EXPECT_EQ(Call("m", "GetEvents"), Response(Param("events", "<event type=\"clearException\">5</event>")));
}

// An object the registry can hold; it answers nothing.
class Placeholder : public VXRCallable {
public:
    void HandleMethodCall(VXRDispatcher*, VXRMethodCall*, VXRMethodResponse*) override {}
};

TEST_F(CVServiceProxyTest, ManagerRetainStillReachesTheManagerAfterItsSlotWasTakenOver)
{
    // A registry filled by other objects takes the least recently used slot, the manager's here;
    // the next retain must register the manager again rather than lose it.
    Call("m", "Hello", Hello());
    std::vector<std::unique_ptr<Placeholder>> others;
    // As many new objects as there are slots, so that by the end no slot is left for the manager.
    for (int i = 0; i < VXRDispatcher::kSlotCount; ++i) {
        others.push_back(std::make_unique<Placeholder>());
        host.dispatcher.RegisterCallable(others.back().get());
    }
    // An ASSERT, because the rest of the test proves nothing while the manager still holds its
    // slot.
    ASSERT_EQ(proxy.GetManager(), nullptr);

    // The monitor password is still asked for while the manager has no handle.
    RequireMonitorPassword("s3cret");
    // Sent by a new sender, since the hello of "m" was accepted before a password was required. A
    // check that found the settings only through the manager's handle would let this one in.
    EXPECT_EQ(Failure("intruder", "Hello", Hello()).code, xSettingsPasswordInvalid);

    // "m" needs no second hello: losing the manager's slot does not undo what was accepted
    // earlier.
    int handle = Parsed("m", "ManagerRetain")->GetIntParam("objectHandle");
    EXPECT_NE(handle, -1);
    EXPECT_EQ(proxy.GetManager(), host.current.get());
    EXPECT_EQ(Call("m", "mgr.IsActive", I("objectHandle", handle)), Response(Param("return", "<boolean>1</boolean>")));
    // The placeholders belong to the vector, so the dispatcher must let go of them without
    // deleting them, and before the vector destroys them at the end of the test.
    for (auto& other : others) {
        host.dispatcher.UnregisterCallable(other.get(), false);
    }
}

TEST_F(CVServiceProxyTest, EveryEventHasItsText)
{
    // The expected search data and the one sent with the event are built at different moments.
    // With a running clock their start times could differ, and so could their texts.
    testutil::FixedClock clock(1700000000);  // the search data's start time
    CVException failure(xConnectFailed, __FILE__, __LINE__, "", "xConnectFailed", nullptr, "no route");
    // Taken from the same function that writes exception answers, so the cases below check where
    // the document sits in an event and not its own format.
    const std::string document(VXRMethodResponse::ExceptionToXML(failure));

    BackupThreadSearchData expectedFiles(nullptr, false);
    // Bucket 4 and job 9 are the numbers that the backupFileList event must repeat in its
    // attributes.
    DeletedFileList expectedDeletions(4, 9);
    expectedDeletions.AddDeletedFile("/docs/gone & lost.txt", false);
    // Both lists are written into one string, files before deletions, which is the order the event
    // must keep.
    CStr lists;
    expectedFiles.SaveToXML(lists);
    expectedDeletions.SaveToXML(lists);

    // The reports are stored as functions and run one by one in the loop, so the queue holds a
    // single event at each check. The texts also fix finer points: an exception type of 7 is
    // written as 0, and `>` stays as it is while `<`, `&` and quotes are escaped.
    struct Case {
        std::function<void()> report;
        std::string text;
    } cases[] = {
        {[&] { proxy.OnConfigurationChanged(); }, "<event type=\"configurationChanged\"></event>"},
        {[&] { proxy.OnDebugPrint("if a < b & c"); }, "<event type=\"debugPrint\">if a &lt; b &amp; c</event>"},
        {[&] { proxy.OnException(ExceptionWarning, failure, "Checking <disk>"); },
         "<event type=\"exception\"><type>1</type>" + document +
             "<description>Checking &lt;disk></description></event>"},
        {[&] { proxy.OnException(ExceptionError, failure, ""); },
         "<event type=\"exception\"><type>2</type>" + document + "<description></description></event>"},
        {[&] { proxy.OnException(static_cast<ExceptionType>(7), failure, "x"); },
         "<event type=\"exception\"><type>0</type>" + document + "<description>x</description></event>"},
        {[&] { proxy.OnClearException(42); }, "<event type=\"clearException\">42</event>"},
        {[&] {
             auto* deletions = new DeletedFileList(4, 9);
             deletions->AddDeletedFile("/docs/gone & lost.txt", false);
             proxy.OnBackupFileList(new BackupThreadSearchData(nullptr, false), deletions, 4, 9, 77);
         },
         "<event type=\"backupFileList\"><backupFileList bucketId=\"4\" backupJobId=\"9\" notifyParam=\"77\">" +
             std::string(lists) + "</backupFileList></event>"},
        {[&] { proxy.OnMapDrive("/s\"p", 8080, "/mnt/a&b", true); },
         "<event type=\"mapDrive\"><mapping skipPrefix=\"/s&quot;p\" port=\"8080\" localPath=\"/mnt/a&amp;b\" "
         "localhostDriveMapping=\"1\" /></event>"},
        {[&] { proxy.OnUnmapDrive("/mnt/a&b"); }, "<event type=\"unmapDrive\">/mnt/a&amp;b</event>"},
        {[&] { proxy.OnFileSync("/sync/<f>", static_cast<FileSystemEntity>(2), static_cast<FileSystemOperation>(3)); },
         "<event type=\"fileSync\"><sync path=\"/sync/&lt;f>\" fse=\"2\" fso=\"3\" /></event>"},
        {[&] { proxy.OnRefreshSyncFolderIcon("/sync/a'b"); },
         "<event type=\"refreshSyncFolderIcon\"><sync path=\"/sync/a&apos;b\" /></event>"},
        {[&] { proxy.OnMoveToTrashOrDelete("/sync/old.txt"); },
         "<event type=\"moveToTrashOrDelete\"><data path=\"/sync/old.txt\" /></event>"},
        {[&] { proxy.OnShowConfiguration(scConfiguration); },
         "<event type=\"showConfiguration\"><configuration sc=\"0\" /></event>"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(cases[i].text);
        cases[i].report();
        // The events are taken from the queue directly, without a hello or an answer around them.
        // Equality with one case's text also shows that the report queued nothing else and that
        // the case before left nothing behind.
        EXPECT_EQ(std::string(proxy.PopEvents(CVServiceProxy::kEventPollBudget)), cases[i].text);
    }

    // Every event text is XML that a monitor can parse, also with hostile text in it.
    proxy.OnDebugPrint("</event><event type=\"showConfiguration\">");
    proxy.OnUnmapDrive("]]><!--");
    // A batch is a row of elements without a common parent, which is no XML document by itself, so
    // it gets a root element first.
    std::string batch = "<events>" + std::string(proxy.PopEvents(CVServiceProxy::kEventPollBudget)) + "</events>";
    VXMLDoc parsed;
    ASSERT_EQ(parsed.ParseDocument(batch.c_str(), false), 1) << batch;
    // Two reports, two elements: the tags inside the debug line stayed text and did not become a
    // third event.
    EXPECT_EQ(parsed.GetRootElement()->children.Count(), 2);
}

TEST_F(CVServiceProxyTest, ADebugLineInTheLocalCharacterSetArrivesAsUTF8)
{
    // "caf\xe9" is not UTF-8; the converted line is, and a monitor can parse the event.
    proxy.OnDebugPrint("caf\xe9");
    std::string event(proxy.PopEvents(CVServiceProxy::kEventPollBudget));
    std::string prefix = "<event type=\"debugPrint\">";
    // An ASSERT, because the line is cut out below by the lengths of the tags, which would make no
    // sense for an event that starts differently.
    ASSERT_EQ(event.find(prefix), 0u) << event;
    std::string line = event.substr(prefix.size(), event.size() - prefix.size() - std::string("</event>").size());
    EXPECT_TRUE(IsValidUTF8(line.c_str())) << line;
    // Compared with the conversion function instead of a fixed text, because what the byte 0xE9
    // stands for depends on the local character set.
    EXPECT_EQ(line, std::string(LocalToUTF8("caf\xe9")));
}

TEST_F(CVServiceProxyTest, ServiceLevelSettingsAndObjectFactories)
{
    Call("m", "Hello", Hello());
    // The debug level is shared by the whole process, so it is put back after the check to keep
    // level 5 out of the tests that follow.
    int level = velmorDebugLevel;
    EXPECT_EQ(Call("m", "SetDebugLevel", I("level", 5)), Response(""));
    EXPECT_EQ(velmorDebugLevel, 5);
    velmorDebugLevel = level;

    VelmorConfigFile::SetLastConfigFileName("/etc/corvane/corvaneserver-settings.xml");
    EXPECT_EQ(Call("m", "GetLastConfigFileName"), Response(S("return", "/etc/corvane/corvaneserver-settings.xml")));

    // The log reader reads the logs in the active configuration's cache folder.
    testutil::TempDir cache;
    Manager().activeConfiguration = std::make_unique<GlobalConfig>();
    // The folder is stored with its trailing slash and "logs/" is appended to it: a cache of
    // /tmp/x/ gives /tmp/x/logs/.
    Manager().activeConfiguration->cacheDirectory.Set(CStr((cache.Path() + "/").c_str()));
    int loggerHandle = Parsed("m", "logger.Create")->GetIntParam("objectHandle");
    // The dispatcher hands back a general callable. The cast gives null both for an unknown handle
    // and for an object of another type, and the ASSERT covers the two.
    auto* logger = dynamic_cast<VelmorLogger*>(host.dispatcher.GetCallableByHandle(loggerHandle));
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(std::string(logger->GetLogDirectory()), cache.Path() + "/logs/");
    EXPECT_EQ(logger->GetLogDuration(), 0);
    host.dispatcher.UnregisterCallable(loggerHandle, true);

    int selectionHandle = Parsed("m", "backupsel.Create")->GetIntParam("objectHandle");
    EXPECT_NE(host.dispatcher.GetCallableByHandle(selectionHandle), nullptr);
    host.dispatcher.UnregisterCallable(selectionHandle, true);

    BackupJobConfig job;
    job.jobName.Set(CStr("Nightly"));
    // The job travels as an XML document inside a string parameter. The escaping done by `S` keeps
    // its tags from being read as part of the request.
    int oracleHandle =
        Parsed("m", "bjo.Create", S("configuration", std::string(job.SaveToXMLString())))->GetIntParam("objectHandle");
    EXPECT_NE(host.dispatcher.GetCallableByHandle(oracleHandle), nullptr);
    host.dispatcher.UnregisterCallable(oracleHandle, true);
    // An unfinished tag makes the factory fail with the parser's error instead of handing out a
    // handle for a half-read job.
    EXPECT_EQ(Failure("m", "bjo.Create", S("configuration", "<document")).code, xXMLParseFailed);

    // Without an `objectHandle` the call goes to the service's own object, which has no such
    // method. The error therefore names the method and not a bad handle.
    CVException unknown = Failure("m", "mgr.IsActive");
    EXPECT_EQ(unknown.code, xMethodNotFound);
    EXPECT_EQ(std::string(unknown.errorDetails), "Method mgr.IsActive not recognized.");
}

TEST(CVServiceCallerScopeTest, ScopesNestPerThread)
{
    EXPECT_EQ(std::string(CVServiceCallerScope::Current()), "");
    {
        CVServiceCallerScope outer("relay:A");
        EXPECT_EQ(std::string(CVServiceCallerScope::Current()), "relay:A");
        {
            // A null sender reads as the empty string and hides the outer scope instead of passing
            // its name through, so a call without a sender cannot borrow the hello of the one
            // around it.
            CVServiceCallerScope inner(nullptr);
            EXPECT_EQ(std::string(CVServiceCallerScope::Current()), "");
        }
        EXPECT_EQ(std::string(CVServiceCallerScope::Current()), "relay:A");
        // Starts with a text that no scope yields, so an empty string afterwards can only have
        // been written by the thread.
        std::string seenByOtherThread = "unset";
        // The new thread starts with no sender although this one is inside a scope. The join comes
        // before the string is read, so the two threads do not touch it at the same time.
        std::thread([&] { seenByOtherThread = std::string(CVServiceCallerScope::Current()); }).join();
        EXPECT_EQ(seenByOtherThread, "");
    }
    EXPECT_EQ(std::string(CVServiceCallerScope::Current()), "");
}

}  // namespace
