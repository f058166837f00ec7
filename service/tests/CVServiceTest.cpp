// The background service object in this process: the status file, the manager's start and its
// retries on the injected clock, the instance check and the second instance.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BackupThreadSearchData.h"
#include "CVConfiguration.h"
#include "CVService.h"
#include "CVServiceCaller.h"
#include "CorvaneManagerEvents.h"
#include "DeletedFileList.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "ICVManager.h"
#include "SettingsFileLock.h"
#include "VelmorConfigFile.h"
#include "VelmorDebug.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

namespace {

using corvane_test::FakeService;

// Now() under the test's control.
class SettableClock {
public:
    explicit SettableClock(int64_t now)
    {
        s_Now = now;
        m_Previous = SetNowFunctionForTesting(&SettableClock::Read);
    }
    ~SettableClock() { SetNowFunctionForTesting(m_Previous); }
    void Set(int64_t now) { s_Now = now; }

private:
    static int64_t Read() { return s_Now.load(); }
    static inline std::atomic<int64_t> s_Now{0};
    NowFunction m_Previous;
};

std::string Route(const std::string& path, const std::string& body, int status = 200)
{
    return "{\"path\": \"" + path + "\", \"status\": " + std::to_string(status) + ", \"body\": \"" + body + "\"}";
}

std::string StatusFile(int code, const std::string& text, int port)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<serviceStatus>\n\t<code>" + std::to_string(code) +
           "</code>\n\t<text>" + text + "</text>\n\t<port>" + std::to_string(port) + "</port>\n</serviceStatus>\n";
}

class CVServiceTest : public ::testing::Test {
protected:
    static constexpr int64_t kStart = 1800000000;
    static constexpr int kPort = 17904;

    void SetUp() override
    {
        data = home.Path() + "/data/";
        mkdir(data.c_str(), 0700);
        CVConfiguration::SetSystemDataDirectoryForTesting(data.c_str());
        CVConfiguration::SetCacheDirectoryForTesting((home.Path() + "/cache/").c_str());
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostAccount, fake.HostPort().c_str());
        SetServiceHost(ServiceHostOnlineCheck, fake.HostPort().c_str());
        VelmorOnlineCheck::Instance().ResetForTesting();
    }
    void TearDown() override
    {
        CVService::Stop();
        VelmorOnlineCheck::Instance().ResetForTesting();
        SetServiceHost(ServiceHostAccount, "127.0.0.1:9");
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
        CVConfiguration::SetSystemDataDirectoryForTesting(nullptr);
        CVConfiguration::SetCacheDirectoryForTesting(nullptr);
    }

    // Settings with the login account and no disk, in the system data folder.
    void WriteSettings(const std::string& cacheFolder = "")
    {
        GlobalConfig config;
        config.cacheDirectory.value = cacheFolder.empty() ? (home.Path() + "/cache/").c_str() : cacheFolder.c_str();
        config.loginAccount.userName.value = "user";
        config.loginAccount.password.value = "secret";
        VelmorConfigFile::SaveConfigToFile((data + "corvaneserver-settings.xml").c_str(), &config,
                                           static_cast<ShouldAllowUserInteraction>(0));
    }

    // A monitor's hello on `proxy`, as the caller scope standing names it.
    static void SayHello(CVService* made, CVServiceProxy* proxy)
    {
        VXRMethodCall hello("Hello");
        hello.StartParams();
        hello.AddParam("name", CVServiceProxy::kProductName);
        hello.AddParam("major", CVServiceProxy::kProtocolMajor);
        hello.AddParam("minor", CVServiceProxy::kProtocolMinor);
        hello.EndParams();
        made->GetDispatcher()->HandleRequest(proxy, hello.GetText());
    }

    // A service in service mode that passed its instance check (its status file is its own).
    CVService* MakeService()
    {
        // Not through Run: the tests drive Think themselves.
        auto* made = new CVService(rmService, nullptr, kPort);
        EXPECT_TRUE(made->ClaimInstance());
        owned.reset(made);
        return made;
    }

    std::string Status() { return testutil::ReadFile(data + CVService::kStatusFileName); }

    testutil::TempDir home;
    std::string data;
    FakeService fake;
    SettableClock clock{kStart};
    testutil::CleanDebugSink cleanSink;
    std::unique_ptr<CVService> owned;
};

// A fresh installation: "startup", then "unconfigured" (3); the manager never starts, and the
// status file is gone with the object.
TEST_F(CVServiceTest, WithoutSettingsTheStatusIsUnconfiguredAndTheManagerNeverStarts)
{
    fake.SetRoutes("[" + Route("/check.txt", "OK") + "]");
    testutil::RecordingSysLog log;
    // The program's umask, which would leave a plainly created file to its owner alone.
    mode_t previousUmask = umask(077);
    CVService* made = MakeService();
    made->Think();
    umask(previousUmask);
    EXPECT_EQ(StatusFile(3, "unconfigured", kPort), Status());
    EXPECT_EQ(0, made->GetManagerStartDue());
    for (int second = 1; second <= 3; ++second) {
        clock.Set(kStart + second * 400);
        made->Think();
    }
    EXPECT_EQ(StatusFile(3, "unconfigured", kPort), Status());
    EXPECT_EQ(msUnconfigured, made->GetManager()->GetManagerState());
    EXPECT_TRUE(fake.RequestsTo("/check.txt").empty());
    bool said = false;
    for (const auto& line : log.Lines()) {
        said = said || line.text == "Corvane has not been configured.";
    }
    EXPECT_TRUE(said);

    // Readable by a monitor of another user.
    struct stat info;
    ASSERT_EQ(0, stat((data + CVService::kStatusFileName).c_str(), &info));
    EXPECT_EQ(0644u, info.st_mode & 07777);

    owned.reset();
    EXPECT_NE(0, access((data + CVService::kStatusFileName).c_str(), F_OK));
}

// Offline: code 6 and a new try 60 s later; a refused login: code 5 with the failure's cause and a
// new try 300 s later; then a good login runs the manager.
TEST_F(CVServiceTest, OfflineAndFailedStartsRetryAfterSixtyAndThreeHundredSeconds)
{
    WriteSettings();
    fake.SetRoutes("[" + Route("/check.txt", "down", 500) + "]");
    CVService* made = MakeService();
    made->Think();
    EXPECT_EQ(StatusFile(6, "offline", kPort), Status());
    EXPECT_EQ(kStart + 60, made->GetManagerStartDue());

    clock.Set(kStart + 59);
    made->Think();
    EXPECT_EQ(kStart + 60, made->GetManagerStartDue());

    fake.SetRoutes(
        "[" + Route("/check.txt", "OK") + ", " +
        Route("/sublogin.ashx", "<Error><Code>Bad</Code><Message>Bad password &amp; more</Message></Error>", 403) +
        ", " + Route("/options.txt", "<options/>") + "]");
    clock.Set(kStart + 60);
    made->Think();
    EXPECT_EQ(kStart + 60 + 300, made->GetManagerStartDue());
    EXPECT_EQ(sscError, made->GetStatusCode());
    std::string status = Status();
    EXPECT_NE(std::string::npos, status.find("\t<code>5</code>\n")) << status;
    // The cause as a user reads it, without the internal code and the line end.
    EXPECT_NE(std::string::npos,
              status.find("<text>The service could not start its online disks (it tries again in 5 minutes): Unable "
                          "to login. (403) Error Code: Bad</text>"))
        << status;
    size_t logins = fake.RequestsTo("/sublogin.ashx").size();
    EXPECT_GE(logins, 1u);

    clock.Set(kStart + 60 + 299);
    made->Think();
    EXPECT_EQ(logins, fake.RequestsTo("/sublogin.ashx").size());

    fake.SetRoutes("[" + Route("/check.txt", "OK") + ", " +
                   Route("/sublogin.ashx", "<Success><LoginTicket>T</LoginTicket></Success>") + ", " +
                   Route("/options.txt", "<options/>") + ", " + Route("/bucketlist.ashx", "<Success/>") + "]");
    clock.Set(kStart + 60 + 300);
    made->Think();
    EXPECT_EQ(StatusFile(1, "running", kPort), Status());
    EXPECT_EQ(0, made->GetManagerStartDue());
    EXPECT_EQ(msStarted, made->GetManager()->GetManagerState());
}

TEST_F(CVServiceTest, StatusTextIsXmlEncoded)
{
    CVService* made = MakeService();
    made->SetStatus(sscError, "a<b & \"c\"");
    EXPECT_EQ(StatusFile(5, "a&lt;b &amp; &quot;c&quot;", kPort), Status());
    long modified = 0;
    ServiceStatusCode code = sscNormal;
    CStr text;
    int port = 0;
    ASSERT_TRUE(CVService::QueryMarkerFile(rmService, modified, code, text, port));
    EXPECT_EQ(sscError, code);
    EXPECT_EQ(CStr("a<b & \"c\""), text);
    EXPECT_EQ(kPort, port);
    EXPECT_GT(modified, 0);
}

// A relay connection that admits no monitor shows in place of a normal status (code 5 and its
// line), not in place of another trouble, and the status under it returns when it is over.
TEST_F(CVServiceTest, ARelayThatAdmitsNoMonitorShowsInPlaceOfANormalStatus)
{
    CVService* made = MakeService();
    CVException lost(xGatewayTransport, __FILE__, __LINE__, "", "xGatewayTransport", nullptr,
                     "The relay did not tell this party's own address.");
    CVException failure(xGatewayTransport, __FILE__, __LINE__, "", "xGatewayTransport", &lost,
                        VXRServiceGatewayConnection::kOwnAddressUnknownText);
    const CStr trouble = CVService::RelayNotReadyText(failure, 10);
    EXPECT_STREQ("Monitors cannot connect to this service through the relay: This service's relay address could "
                 "not be learnt. (The relay did not tell this party's own address.) It is tried again in 10 seconds.",
                 trouble);

    // The status file as a monitor reads it: code and text.
    auto shown = [] {
        long modified = 0;
        ServiceStatusCode code = sscNormal;
        CStr text;
        int port = 0;
        EXPECT_TRUE(CVService::QueryMarkerFile(rmService, modified, code, text, port));
        return std::to_string(static_cast<int>(code)) + " " + text.GetString();
    };
    made->SetStatus(sscNormal, "running");
    made->SetRelayTrouble(trouble);
    EXPECT_EQ("5 " + std::string(trouble.GetString()), shown());
    made->SetStatus(sscOffline, "offline");
    EXPECT_EQ("6 offline", shown());
    made->SetStatus(sscNormal, "running");
    EXPECT_EQ("5 " + std::string(trouble.GetString()), shown());
    EXPECT_EQ(sscError, made->GetStatusCode());
    made->SetRelayTrouble(nullptr);
    EXPECT_EQ("1 running", shown());
}

// The instance check: only a held settings lock is another instance. Whatever answers at the
// service port, which this service never opens, is some other program's.
TEST_F(CVServiceTest, InstanceCheckCountsTheSettingsLockButNotWhatAnswersAtThePort)
{
    FakeService::Options plain;
    plain.tls = false;
    FakeService answering(plain);
    int port = std::stoi(answering.HostPort().substr(answering.HostPort().find(':') + 1));
    const std::string answers[] = {
        "<?xml version='1.0'?><methodResponse><params><param><value><string>pong</string></value></param>"
        "</params></methodResponse>",
        "<?xml version='1.0'?><methodResponse><fault><value><struct><member><name>faultCode"
        "</name><value><int>1</int></value></member><member><name>faultString</name>"
        "<value><string>nope</string></value></member></struct></value></fault></methodResponse>",
    };
    for (const std::string& answer : answers) {
        answering.SetRoutes("[" + Route("/xmlrpc", answer) + "]");
        EXPECT_FALSE(CVService::IsInstanceAlreadyRunning(port)) << answer;
    }
    EXPECT_TRUE(answering.RequestsTo("/xmlrpc").empty());
    answering.Stop();
    EXPECT_FALSE(CVService::IsInstanceAlreadyRunning(port));

    SettingsFileLock lock(SettingsFileLock::SettingsFileFor(nullptr));
    ASSERT_TRUE(lock.TryAcquire());
    EXPECT_TRUE(CVService::IsInstanceAlreadyRunning(port));
}

// A monitor's "ClearConfig" replaces the manager from the thread that serves calls while the
// think loop keeps using it; the old manager is deleted only between the loop's passes.
TEST_F(CVServiceTest, ClearConfigReplacesTheManagerWhileTheLoopRuns)
{
    fake.SetRoutes("[" + Route("/check.txt", "OK") + "]");
    CVService* made = MakeService();
    CVServiceProxy* proxy = made->GetConnection();
    CVServiceCallerScope sender("monitor");
    SayHello(made, proxy);

    std::atomic<bool> done{false};
    std::atomic<int> passes{0};
    std::thread loop([&] {
        while (!done) {
            made->Think();
            ++passes;
        }
    });
    const char clear[] = "<?xml version=\"1.0\"?><methodCall><methodName>ClearConfig</methodName><params></params>"
                         "</methodCall>";
    for (int round = 0; round < 40; ++round) {
        ICVManager* before = made->GetManager();
        made->GetDispatcher()->HandleRequest(proxy, clear);
        EXPECT_NE(before, made->GetManager());
    }
    // The loop ran beside the replacements.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int seen = passes.load();
    while (passes.load() < seen + 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    done = true;
    loop.join();
    EXPECT_GE(passes.load(), seen + 2);
    EXPECT_EQ(made->GetManager(), proxy->GetManager());
}

// "Remove Configuration" promises a copy of the settings: a monitor's "ClearConfig" keeps one,
// with the settings' content, before the file goes.
TEST_F(CVServiceTest, ClearConfigKeepsACopyOfTheSettingsBeforeDeletingThem)
{
    WriteSettings();
    const std::string settings = data + "corvaneserver-settings.xml";
    const std::string content = testutil::ReadFile(settings);
    ASSERT_NE(std::string::npos, content.find(">user<")) << content;
    fake.SetRoutes("[" + Route("/check.txt", "down", 500) + "]");
    CVService* made = MakeService();
    made->Think();  // the settings are loaded; the manager waits to be online
    CVServiceProxy* proxy = made->GetConnection();
    CVServiceCallerScope sender("monitor");
    SayHello(made, proxy);
    made->GetDispatcher()->HandleRequest(proxy, "<?xml version=\"1.0\"?><methodCall><methodName>ClearConfig</methodName>"
                                                "<params></params></methodCall>");
    EXPECT_NE(0, access(settings.c_str(), F_OK)) << "the settings file is still there";
    EXPECT_EQ(content, testutil::ReadFile(settings + "-backup-0"));
}

// A second service on the same settings says so in the system log and on standard error, does
// not run its loop and leaves the first one's status file as it is, also when it is stopped.
TEST_F(CVServiceTest, SecondInstanceLeavesTheFirstOnesStatusFileAlone)
{
    fake.SetRoutes("[" + Route("/check.txt", "OK") + "]");
    CVService* first = MakeService();
    first->Think();
    std::string before = Status();
    ASSERT_EQ(StatusFile(3, "unconfigured", kPort), before);

    testutil::RecordingSysLog log;
    VelmorStartupParameters params;
    params.runMode = rmService;
    params.port = 9;
    params.daemonize = false;
    std::atomic<bool> called{false};
    testing::internal::CaptureStderr();
    CVService::Run(
        &params, [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &called);
    // Also on the terminal: a service started by hand has no system log to look in.
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("Another service instance is already running.\n"));
    EXPECT_FALSE(called);
    std::vector<std::string> lines;
    for (const auto& line : log.Lines()) {
        lines.push_back(line.text);
    }
    EXPECT_EQ(std::vector<std::string>{"Another service instance is already running."}, lines);
    ASSERT_NE(nullptr, CVService::GetSharedService());
    CVService::Stop();
    EXPECT_EQ(nullptr, CVService::GetSharedService());
    EXPECT_EQ(before, Status());
}

// Stop from another thread ends a loop that runs on this one, waits for its pass and removes the
// status file.
TEST_F(CVServiceTest, StopFromAnotherThreadEndsTheLoopAndRemovesTheStatusFile)
{
    fake.SetRoutes("[" + Route("/check.txt", "OK") + "]");
    VelmorStartupParameters params;
    params.runMode = rmService;
    params.port = 9;
    params.daemonize = false;
    std::thread stopper;
    struct Context {
        std::thread* stopper;
    } context{&stopper};
    CVService::Run(
        &params, [](void* data) { *static_cast<Context*>(data)->stopper = std::thread([] { CVService::Stop(); }); },
        &context);
    stopper.join();
    EXPECT_EQ(nullptr, CVService::GetSharedService());
    EXPECT_NE(0, access((data + CVService::kStatusFileName).c_str(), F_OK));
}

// A stop that comes between the steps of a start (a signal's watcher during start-up) ends the
// start: Run and StartAsync return as after a normal stop, nothing is used after it is deleted
// (the sanitizers watch), the status file and the settings lock are gone, and a later service
// on the same settings starts and stops normally. `waitForStop` false lets the stop run beside
// the start's next steps instead of before them.
struct StopDuringStart {
    static inline CVService::StartStep stopAt;
    static inline bool waitForStop;
    static inline std::thread stopper;
    static inline std::atomic<int> stops{0};
    static void AtStep(CVService::StartStep step)
    {
        if (step != stopAt) {
            return;
        }
        ++stops;
        stopper = std::thread([] { CVService::Stop(); });
        if (waitForStop) {
            stopper.join();
        }
    }
};

TEST_F(CVServiceTest, AStopBetweenTheStepsOfAStartEndsTheStartCleanly)
{
    fake.SetRoutes("[" + Route("/check.txt", "OK") + "]");
    struct Case {
        bool async;
        CVService::StartStep step;
        bool waitForStop;
    };
    const Case cases[] = {
        {false, CVService::ssRegistered, true},     {false, CVService::ssInstanceClaimed, true},
        {false, CVService::ssCallbackDone, true},   {false, CVService::ssRegistered, false},
        {false, CVService::ssCallbackDone, false},  {true, CVService::ssRegistered, true},
        {true, CVService::ssInstanceClaimed, true}, {true, CVService::ssInstanceClaimed, false},
    };
    VelmorStartupParameters params;
    params.runMode = rmService;
    params.port = 9;
    params.daemonize = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.async ? "StartAsync" : "Run") + " stopped at step " + std::to_string(c.step) +
                     (c.waitForStop ? "" : " beside the next steps"));
        StopDuringStart::stopAt = c.step;
        StopDuringStart::waitForStop = c.waitForStop;
        StopDuringStart::stops = 0;
        CVService::SetStartStepHookForTesting(&StopDuringStart::AtStep);
        bool started = c.async ? CVService::StartAsync(&params) : CVService::Run(&params);
        CVService::SetStartStepHookForTesting(nullptr);
        if (StopDuringStart::stopper.joinable()) {
            StopDuringStart::stopper.join();
        }
        EXPECT_TRUE(started);
        EXPECT_EQ(1, StopDuringStart::stops.load());
        EXPECT_EQ(nullptr, CVService::GetSharedService());
        EXPECT_NE(0, access((data + CVService::kStatusFileName).c_str(), F_OK));
        EXPECT_FALSE(CVService::IsInstanceAlreadyRunning(9));

        // The settings are free for the next service, which runs until its own stop.
        ASSERT_TRUE(CVService::StartAsync(&params));
        ASSERT_NE(nullptr, CVService::GetSharedService());
        EXPECT_TRUE(CVService::IsInstanceAlreadyRunning(9));
        CVService::Stop();
        EXPECT_FALSE(CVService::IsInstanceAlreadyRunning(9));
    }
}

// While a service runs, every reported exception reaches the system log as the detailed report
// through the debug sink; once it is stopped, none does.
// The errors a monitor hears of as the service's standing error (TellStandingError).
class StandingErrorSink : public CorvaneManagerEvents {
public:
    void OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int, int, int) override
    {
        std::unique_ptr<BackupThreadSearchData> ownedFiles(files);
        std::unique_ptr<DeletedFileList> ownedDeletions(deletions);
    }
    void OnConfigurationChanged() override {}
    void OnDebugPrint(const char*) override {}
    void OnException(ExceptionType, const CVException& e, const char* text) override
    {
        told.push_back(std::to_string(e.exceptionActivityID) + " " + text);
        details.push_back(e.errorDetails.GetString());
    }
    void OnClearException(int) override {}
    void OnMapDrive(const char*, int, const char*, bool) override {}
    void OnUnmapDrive(const char*) override {}
    void OnFileSync(const char*, FileSystemEntity, FileSystemOperation) override {}
    void OnRefreshSyncFolderIcon(const char*) override {}
    void OnMoveToTrashOrDelete(const char*) override {}
    void OnShowConfiguration(ShowableConfiguration) override {}
    std::vector<std::string> told;
    std::vector<std::string> details;
};

// A drive that failed to mount stands on the status line and is told to every monitor that
// connects; once a later try mounts it (the disk clears the failure's activity), neither says
// so any more. Clearing another activity leaves it standing.
TEST_F(CVServiceTest, ADriveMountErrorGoesWhenTheDriveMountsOnALaterTry)
{
    CVService* made = MakeService();
    made->SetStatus(sscNormal, "running");
    IDebugServiceSink* previous = SetDebugService(made);
    const int activity = CVException::AllocateExceptionActivityID();
    CVException failure(xDriveMapFailed, __FILE__, __LINE__, "", "xDriveMapFailed", nullptr,
                        "Mount point in use - please unmount (/mnt/disk)");
    failure.exceptionActivityID = activity;
    const std::string text = "The drive of the online disk disk-a was not mounted: Mount point in use - please "
                             "unmount (/mnt/disk)";
    ExternDebugPrintException(ExceptionError, failure, "%s", text.c_str());
    EXPECT_EQ(StatusFile(5, text, kPort), Status());
    StandingErrorSink first;
    made->TellStandingError(&first);
    EXPECT_EQ((std::vector<std::string>{std::to_string(activity) + " " + text}), first.told);

    ExternClearException(activity + 1);
    EXPECT_EQ(StatusFile(5, text, kPort), Status());
    ExternClearException(activity);
    const std::string cleared = Status();
    SetDebugService(previous);

    EXPECT_EQ(StatusFile(1, "running", kPort), cleared);
    StandingErrorSink later;
    made->TellStandingError(&later);
    EXPECT_TRUE(later.told.empty());
}

// A drive mounts on a thread of its own; on a busy machine its failure can come while the start
// is still returning. The start's "running" must not cover it: scripts wait for the error's code
// in the status file, and monitors that connect later are told it.
TEST_F(CVServiceTest, ADriveThatFailsToMountBeforeTheStartReturnsKeepsItsErrorStanding)
{
    WriteSettings();
    // The disk list is answered late, and the drive's failure is told while the start waits on it.
    fake.SetRoutes("[" + Route("/check.txt", "OK") + ", " +
                   Route("/sublogin.ashx", "<Success><LoginTicket>T</LoginTicket></Success>") + ", " +
                   Route("/options.txt", "<options/>") +
                   ", {\"path\": \"/bucketlist.ashx\", \"status\": 200, \"body\": \"<Success/>\", \"delay\": 3}]");
    CVService* made = MakeService();
    IDebugServiceSink* previous = SetDebugService(made);
    const std::string text = "The drive of the online disk disk-a was not mounted: /dev/fuse is not the FUSE device";
    std::atomic<bool> told{false};
    std::thread mounting([&] {
        for (int i = 0; i < 400 && fake.RequestsTo("/bucketlist.ashx").empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        CVException failure(xDriveMapFailed, __FILE__, __LINE__, "", "xDriveMapFailed", nullptr,
                            "/dev/fuse is not the FUSE device");
        ExternDebugPrintException(ExceptionError, failure, "%s", text.c_str());
        told = true;
    });
    made->Think();
    mounting.join();
    const std::string status = Status();
    StandingErrorSink later;
    made->TellStandingError(&later);
    SetDebugService(previous);

    ASSERT_TRUE(told);
    EXPECT_EQ(msStarted, made->GetManager()->GetManagerState());
    EXPECT_EQ(StatusFile(5, text, kPort), status);
    ASSERT_EQ(1u, later.told.size());
    EXPECT_NE(std::string::npos, later.told[0].find(text)) << later.told[0];
}

// A failed start that a monitor puts right (its prompt for a disk's password hands over the
// right settings and starts the manager itself) goes from the status line and from what later
// monitors are told, before the service's own retry is due; until then it stands.
TEST_F(CVServiceTest, AFailedStartGoesOnceAMonitorHasStartedTheManager)
{
    WriteSettings();
    fake.SetRoutes("[" + Route("/check.txt", "OK") + ", " +
                   Route("/sublogin.ashx", "<Error><Code>Bad</Code><Message>Bad password</Message></Error>", 403) +
                   ", " + Route("/options.txt", "<options/>") + "]");
    CVService* made = MakeService();
    IDebugServiceSink* previous = SetDebugService(made);
    made->Think();
    made->Think();
    EXPECT_EQ(sscError, made->GetStatusCode());
    StandingErrorSink before;
    made->TellStandingError(&before);
    EXPECT_EQ(1u, before.told.size());

    fake.SetRoutes("[" + Route("/check.txt", "OK") + ", " +
                   Route("/sublogin.ashx", "<Success><LoginTicket>T</LoginTicket></Success>") + ", " +
                   Route("/options.txt", "<options/>") + ", " + Route("/bucketlist.ashx", "<Success/>") + "]");
    made->GetManager()->Startup();
    made->Think();
    const std::string status = Status();
    StandingErrorSink after;
    made->TellStandingError(&after);
    SetDebugService(previous);
    EXPECT_EQ(StatusFile(1, "running", kPort), status);
    EXPECT_TRUE(after.told.empty()) << after.told[0];
    EXPECT_EQ(0, made->GetManagerStartDue());
}

TEST_F(CVServiceTest, ReportedExceptionsReachTheSystemLogWhileTheServiceRuns)
{
    fake.SetRoutes("[" + Route("/check.txt", "OK") + "]");
    testutil::RecordingSysLog log;
    VelmorStartupParameters params;
    params.runMode = rmService;
    params.port = 9;
    params.daemonize = false;
    std::thread stopper;
    CVService::Run(
        &params,
        [](void* data) {
            CVException failure(xFileNotFound, __FILE__, __LINE__, "", "xFileNotFound", nullptr, "marker-7Q2");
            ExternDebugPrintException(ExceptionError, failure, "while testing");
            *static_cast<std::thread*>(data) = std::thread([] { CVService::Stop(); });
        },
        &stopper);
    stopper.join();
    CVException after(xFileNotFound, __FILE__, __LINE__, "", "xFileNotFound", nullptr, "marker-9Z4");
    ExternDebugPrintException(ExceptionError, after, "after the stop");
    int during = 0;
    for (const auto& line : log.Lines()) {
        during +=
            line.text.find("marker-7Q2") != std::string::npos && line.text.find("while testing") != std::string::npos;
        EXPECT_FALSE(line.text.find("marker-9Z4") != std::string::npos &&
                     line.text.find("after the stop") != std::string::npos)
            << line.text;
    }
    // The basic text (without the context) goes to the system log anyway; the service adds the
    // detailed report, which names the context.
    EXPECT_GE(during, 1);
}

// A cache folder the service cannot write in (read-only, full, another user's): the status, the
// terminal and what monitors are told name the folder, say what is wrong and what to do, and show
// no statement of a database; the retry that the text promises loads the settings again, and
// the service runs once the folder is put right.
TEST_F(CVServiceTest, ACacheFolderTheServiceCannotWriteIsNamedWithItsCauseAndTriedAgain)
{
    struct Case {
        const char* name;
        const char* cause;
        // Spoils the folder; an empty answer, or the reason it could not.
        std::function<std::string(const std::string&)> spoil;
        std::function<void(const std::string&)> mend;
    };
    auto mountTmpfs = [](const std::string& folder, const char* options) -> std::string {
        return mount("tmpfs", folder.c_str(), "tmpfs", 0, options) == 0 ? "" : strerror(errno);
    };
    const Case cases[] = {
        {"another user's", "belongs to another user",
         [](const std::string& folder) { return chown(folder.c_str(), 65534, 65534) == 0 ? "" : strerror(errno); },
         [](const std::string& folder) { ASSERT_EQ(0, chown(folder.c_str(), 0, 0)); }},
        {"read-only", "read-only file system",
         [&](const std::string& folder) {
             std::string failed = mountTmpfs(folder, "size=1m,mode=0700");
             if (failed.empty() &&
                 (mkdir((folder + "temp").c_str(), 0700) != 0 ||
                  mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m,mode=0700") != 0)) {
                 failed = strerror(errno);
             }
             return failed;
         },
         [](const std::string& folder) {
             ASSERT_EQ(0, mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, "size=1m,mode=0700")) << strerror(errno);
         }},
        {"full", "is full",
         [&](const std::string& folder) {
             std::string failed = mountTmpfs(folder, "size=256k,mode=0700");
             if (failed.empty()) {
                 mkdir((folder + "temp").c_str(), 0700);
                 std::ofstream fill(folder + "fill", std::ios::binary);
                 const std::string block(4096, 'f');
                 for (int i = 0; i < 1024 && fill.write(block.data(), block.size()).flush(); ++i) {
                 }
             }
             return failed;
         },
         [](const std::string& folder) { ASSERT_EQ(0, unlink((folder + "fill").c_str())); }},
    };
    std::vector<std::string> skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owned.reset();
        clock.Set(kStart);
        const std::string folder = home.Path() + "/cache-" + std::to_string(&c - cases) + "/";
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        const std::string failed = c.spoil(folder);
        if (!failed.empty()) {
            skipped.push_back(std::string(c.name) + ": " + failed);
            continue;
        }
        struct Unmount {
            std::string folder;
            ~Unmount() { umount2(folder.c_str(), MNT_DETACH); }
        } unmount{folder};
        WriteSettings(folder);
        fake.SetRoutes("[" + Route("/check.txt", "OK") + ", " +
                       Route("/sublogin.ashx", "<Success><LoginTicket>T</LoginTicket></Success>") + ", " +
                       Route("/options.txt", "<options/>") + ", " + Route("/bucketlist.ashx", "<Success/>") + "]");
        CVService* made = MakeService();
        testing::internal::CaptureStderr();
        made->Think();
        const std::string terminal = testing::internal::GetCapturedStderr();
        const std::string status = Status();
        StandingErrorSink monitor;
        made->TellStandingError(&monitor);
        EXPECT_EQ(sscError, made->GetStatusCode()) << status;
        if (monitor.told.size() != 1u) {
            ADD_FAILURE() << "monitors are told " << monitor.told.size() << " errors; the status is " << status;
            continue;
        }
        const std::string folderName = folder.substr(0, folder.size() - 1);
        for (const std::string& shown : {status, terminal, monitor.told[0], monitor.details[0]}) {
            EXPECT_NE(std::string::npos, shown.find(folderName)) << shown;
            EXPECT_NE(std::string::npos, shown.find(c.cause)) << shown;
            EXPECT_NE(std::string::npos, shown.find("choose another cache folder")) << shown;
            EXPECT_EQ(std::string::npos, shown.find("CREATE TABLE")) << shown;
            EXPECT_EQ(std::string::npos, shown.find("PRAGMA")) << shown;
        }
        EXPECT_NE(std::string::npos, status.find("tries again in 5 minutes")) << status;
        EXPECT_EQ(kStart + 300, made->GetManagerStartDue());

        c.mend(folder);
        clock.Set(kStart + 299);
        made->Think();
        EXPECT_EQ(sscError, made->GetStatusCode());
        clock.Set(kStart + 300);
        made->Think();
        EXPECT_EQ(StatusFile(1, "running", kPort), Status());
        EXPECT_EQ(msStarted, made->GetManager()->GetManagerState());
        owned.reset();
    }
    if (!skipped.empty()) {
        std::string reasons;
        for (const std::string& reason : skipped) {
            reasons += " " + reason + ";";
        }
        GTEST_SKIP() << "tmpfs could not be mounted for:" << reasons;
    }
}

// A notice (the write-back queue's word at a stop of what waits for the next start) reaches the
// terminal of a service run by hand, as its errors do; warnings stay in the logs.
TEST_F(CVServiceTest, NoticesReachTheTerminalWhileTheServiceRuns)
{
    CVService* made = MakeService();
    IDebugServiceSink* previous = SetDebugService(made);
    testing::internal::CaptureStderr();
    CVException notice;
    ExternDebugPrintException(ExceptionInformational, notice, "%s",
                              "3 files are still to be uploaded; they continue at the next start.");
    CVException warning(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr, "Busy (503)");
    ExternDebugPrintException(ExceptionWarning, warning, "%s", "Background Operation Retry: Write /a.txt");
    const std::string terminal = testing::internal::GetCapturedStderr();
    SetDebugService(previous);
    EXPECT_EQ("3 files are still to be uploaded; they continue at the next start.\n", terminal);
}

}  // namespace
