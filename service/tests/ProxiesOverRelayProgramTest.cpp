// The monitor's proxies against the built program run as a background service, reached only
// through the gateway fake: the monitor finds the service in the account's channel, passes the
// matchmaker's challenge, says hello and drives the manager and logger proxies; then the relay
// dies under a waiting call and stays down. The account service is the same fake (its login
// answer carries the account key). One child serves each test's whole sequence (its start costs
// seconds). The second test is what other parties on the account's channels can make the service
// do: a stranger, and a monitor without the monitor password.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BackupThreadSearchData.h"
#include "BackupVaultInfo.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVLoggerProxy.h"
#include "CVManagerProxy.h"
#include "CVServiceProxy.h"
#include "DeletedFileList.h"
#include "FoundationTestUtil.h"
#include "GatewayFake.h"
#include "ManagerMethodHandlers.h"
#include "RelayServiceProgram.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRTransport.h"
#include "VXRValue.h"
#include "VelmorDebug.h"

namespace {

using corvane_test::GatewayFake;
using corvane_test::RelayParty;
using corvane_test::RelayServiceProgram;

// The service's events as the monitor's sink receives them.
class RecordingSink : public CorvaneManagerEvents {
public:
    void OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int, int, int) override
    {
        std::unique_ptr<BackupThreadSearchData> ownedFiles(files);
        std::unique_ptr<DeletedFileList> ownedDeletions(deletions);
        events.push_back("backupFileList");
    }
    void OnConfigurationChanged() override { events.push_back("configurationChanged"); }
    void OnDebugPrint(const char*) override {}
    void OnException(ExceptionType, const CVException&, const char*) override { events.push_back("exception"); }
    void OnClearException(int) override {}
    void OnMapDrive(const char*, int, const char*, bool) override {}
    void OnUnmapDrive(const char*) override {}
    void OnFileSync(const char*, FileSystemEntity, FileSystemOperation) override {}
    void OnRefreshSyncFolderIcon(const char*) override {}
    void OnMoveToTrashOrDelete(const char*) override {}
    void OnShowConfiguration(ShowableConfiguration) override {}

    int Count(const std::string& name) const
    {
        int count = 0;
        for (const std::string& event : events) {
            count += event == name ? 1 : 0;
        }
        return count;
    }
    std::vector<std::string> events;
};

// The reports the proxies write (level, text and the failure's message), one a line.
class DebugReports : public IDebugEventSink {
public:
    DebugReports() { m_Previous = SetDebugMonitorApp(this); }
    ~DebugReports() { SetDebugMonitorApp(m_Previous); }
    void OnDebugPrint(const char*) override {}
    void OnException(ExceptionType type, const CVException& e, const char* text) override
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Text += "report " + std::to_string(static_cast<int>(type)) + " " + text + ": " +
                  static_cast<const char*>(e.errorDetails) + "\n";
    }
    void OnClearException(int) override {}
    std::string Text()
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        return m_Text;
    }

private:
    std::mutex m_Lock;
    std::string m_Text;
    IDebugEventSink* m_Previous = nullptr;
};

std::string Describe(const CVException& e)
{
    std::string out;
    for (const CVException* level = &e; level != nullptr; level = level->nestedException) {
        out += (out.empty() ? "" : " / ") + std::string(GetExceptionCodeName(level->code)) + " " +
               static_cast<const char*>(level->errorDetails);
    }
    return out;
}

// The failure `action` throws, described ("" when it returns).
std::string FailureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const CVException& e) {
        return Describe(e);
    }
    return "";
}

// One call over the relay to the service: 0 when answered, else the code of the failure.
int CodeOf(VXRTransport& transport, const char* method, const std::function<void(VXRMethodCall&)>& params = nullptr)
{
    VXRMethodCall call(method);
    call.StartParams();
    if (params) {
        params(call);
    }
    call.EndParams();
    VXRMethodResponse response;
    try {
        transport.Perform(&call, &response, 30);
    } catch (const CVException& e) {
        return e.code;
    }
    return 0;
}

std::function<void(VXRMethodCall&)> HelloWith(const char* password)
{
    return [password](VXRMethodCall& call) {
        call.AddParam("name", CVServiceProxy::kProductName);
        call.AddParam("major", CVServiceProxy::kProtocolMajor);
        call.AddParam("minor", CVServiceProxy::kProtocolMinor);
        if (password != nullptr) {
            call.AddParam("password", password);
        }
    };
}

std::function<void(VXRMethodCall&)> Handle(int handle)
{
    return [handle](VXRMethodCall& call) { call.AddParam("objectHandle", handle); };
}

class ProxiesOverRelayProgramTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The transport uses the monitor's connection: gone first.
        DestroyTransport();
        monitor.reset();
        secondMonitor.reset();
    }

    // The program as a background service, every service of the maker at the fake, found in the
    // account's channel.
    void StartService(int securityFlags = 0)
    {
        RelayServiceProgram::Options options;
        options.securityFlags = securityFlags;
        relay = std::make_unique<RelayServiceProgram>(CORVANE_PROGRAM_PATH, options);
        relay->Start();
        ASSERT_TRUE(relay->WaitUntilInChannel());
    }

    static void SayHello()
    {
        VXRMethodCall hello("Hello");
        hello.StartParams();
        hello.AddParam("name", CVServiceProxy::kProductName);
        hello.AddParam("major", CVServiceProxy::kProtocolMajor);
        hello.AddParam("minor", CVServiceProxy::kProtocolMinor);
        hello.EndParams();
        VXRMethodResponse response;
        GetTransport()->Perform(&hello, &response, 30);
    }

    testutil::CleanDebugSink cleanSink;
    std::unique_ptr<RelayServiceProgram> relay;
    std::unique_ptr<RelayParty> monitor;
    std::unique_ptr<RelayParty> secondMonitor;
};

TEST_F(ProxiesOverRelayProgramTest, TheMonitorsProxiesFollowTheirPoliciesAgainstTheRunningService)
{
    ASSERT_NO_FATAL_FAILURE(StartService());
    GatewayFake& fake = relay->Fake();
    monitor = std::make_unique<RelayParty>();
    CVGatewayAddress serviceAddress = monitor->PassTheMatchmaker();
    ASSERT_FALSE(testing::Test::HasFailure()) << relay->Output();
    DestroyTransport();
    InitTransport(&monitor->Connection(), serviceAddress);
    SayHello();

    RecordingSink sink;
    std::unique_ptr<CVManagerProxy> proxy(CVManagerProxy::Create(&sink));
    ASSERT_TRUE(proxy);

    {
        SCOPED_TRACE("operations and events");
        EXPECT_TRUE(proxy->IsConfigured());
        std::unique_ptr<GlobalConfig> active(proxy->GetActiveConfiguration());
        ASSERT_TRUE(active);
        EXPECT_EQ(CStr("relay-test"), active->computerName.value);
        EXPECT_NE(0, proxy->GetManagerState());
        // The settings come back changed; the manager tells its sink, and the poll brings it here
        // once however many are queued.
        active->computerName.Set(CStr("relay-test-2"));
        proxy->Reconfigure(active.release());
        long loggerTime = 0;
        EXPECT_TRUE(proxy->PollForEvents(loggerTime, nullptr));
        proxy->DispatchPendingEvents();
        EXPECT_EQ(1, sink.Count("configurationChanged"));
        std::unique_ptr<GlobalConfig> after(proxy->GetActiveConfiguration());
        ASSERT_TRUE(after);
        EXPECT_EQ(CStr("relay-test-2"), after->computerName.value);
        // A listing of a disk the service does not have comes back empty.
        std::unique_ptr<BackupVaultInfoList> vaults(proxy->GetBackupVaultList(999));
        ASSERT_TRUE(vaults);
        EXPECT_EQ(0, vaults->Count());
    }
    {
        SCOPED_TRACE("logger");
        std::unique_ptr<CVLoggerProxy> logger(CVLoggerProxy::Create());
        ASSERT_TRUE(logger);
        int32_t handle = logger->GetObjectHandle();
        std::unique_ptr<BackupLogList> summaries(logger->LoadBackupLog());
        ASSERT_TRUE(summaries);
        EXPECT_EQ(0, summaries->Count());
        std::unique_ptr<FoundFileList> files(logger->EnumerateOperationLogFiles());
        logger.reset();
        // The service no longer has that logger.
        CVLoggerProxy gone(handle);
        EXPECT_NE("", FailureOf([&] { delete gone.LoadBackupLog(); }));
    }
    {
        SCOPED_TRACE("refusals by the service");
        // A newer retain makes the service refuse every call that carries the older handle.
        int older = proxy->GetObjectHandle();
        std::unique_ptr<CVManagerProxy> newer(CVManagerProxy::Create(&sink));
        ASSERT_TRUE(newer);
        EXPECT_NE(older, newer->GetObjectHandle());
        DebugReports reports;
        int savedLevel = velmorDebugLevel.load();
        velmorDebugLevel = 4;
        // A save the service refuses reaches the caller: a change it did not keep must not look kept.
        EXPECT_EQ(0u, FailureOf([&] { proxy->SaveConfig(kNoUserInteraction); }).find("xBadObjectHandle"));
        // Quiet defaults and logged defaults.
        EXPECT_TRUE(proxy->IsSyncEnabled());
        EXPECT_FALSE(proxy->IsConfigured());
        EXPECT_EQ(0, proxy->GetManagerState());
        EXPECT_NE(std::string::npos, reports.Text().find("report 2 Unable to get manager state")) << reports.Text();
        velmorDebugLevel = savedLevel;
        // Propagating: the service's refusal itself.
        EXPECT_EQ(0u, FailureOf([&] { proxy->IsConfiguredThrows(); }).find("xBadObjectHandle"));
        EXPECT_EQ(0u, FailureOf([&] { delete proxy->GetBackupVaultList(1); }).find("xBadObjectHandle"));
        // Settings the service refused are not in force: the caller hears of it (the settings
        // handed over are deleted all the same).
        EXPECT_EQ(0u, FailureOf([&] { proxy->SetConfig(new GlobalConfig()); }).find("xBadObjectHandle"));
        // The settings were not replaced.
        EXPECT_TRUE(newer->IsConfiguredThrows());
        std::unique_ptr<GlobalConfig> kept(newer->GetActiveConfiguration());
        ASSERT_TRUE(kept);
        EXPECT_EQ(CStr("relay-test-2"), kept->computerName.value);
        newer.reset();
        proxy->Retain();
        EXPECT_TRUE(proxy->IsConfiguredThrows());
    }
    {
        SCOPED_TRACE("the relay dies under a waiting call");
        // The stopped service reads nothing, so the call waits for its answer until the relay goes.
        ASSERT_EQ(0, kill(relay->Pid(), SIGSTOP));
        size_t sentBefore = fake.SentPackets().size();
        std::string failure;
        std::thread caller([&] { failure = FailureOf([&] { proxy->RunBackup(1, 2); }); });
        // The call's packet reached the relay (each look is a round trip to the fake).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fake.SentPackets().size() == sentBefore && std::chrono::steady_clock::now() < deadline) {
        }
        fake.Kill();
        caller.join();
        EXPECT_EQ(
            "xServiceTransport Transport error during mgr.RunBackup / xGatewayTransport Connection to gateway lost.",
            failure);
        ASSERT_EQ(0, kill(relay->Pid(), SIGCONT));
    }
    {
        SCOPED_TRACE("the relay is down");
        EXPECT_FALSE(monitor->Connection().IsConnected());
        std::string failure = FailureOf([&] { proxy->SetConfig(new GlobalConfig()); });
        // The relay client's own failure (its post could not connect) is nested.
        EXPECT_EQ(0u, failure.find("xServiceTransport Transport error during mgr.SetConfig / xConnectFailed "))
            << failure;
        EXPECT_TRUE(proxy->IsSyncEnabled());
        EXPECT_FALSE(proxy->IsConfigured());
        EXPECT_EQ(0, proxy->GetManagerState());
        EXPECT_EQ(0u, FailureOf([&] { proxy->IsConfiguredThrows(); }).find("xServiceTransport"));
        EXPECT_EQ(0u, FailureOf([&] { delete proxy->GetBackupVaultList(1); }).find("xServiceTransport"));
    }
    proxy.reset();
    DestroyTransport();

    EXPECT_EQ("exited 0", relay->Stop()) << relay->Output();
}

// The monitor password holds on the running service, a hello comes before every call whatever
// object it names, "ClearConfig" included, and a stranger on the account's channels learns
// nothing of the machine and gets no message of its put together or inflated.
TEST_F(ProxiesOverRelayProgramTest, OtherPartiesOnTheChannelsGetNothingWithoutTheChallengeAndThePassword)
{
    ASSERT_NO_FATAL_FAILURE(StartService(CVServiceProxy::kSecurityFlagMonitorPassword));
    GatewayFake& fake = relay->Fake();
    std::string settings = relay->SettingsPath();
    CStr challengeText;
    CStr verdictText;
    monitor = std::make_unique<RelayParty>();
    CVGatewayAddress serviceAddress = monitor->PassTheMatchmaker(&challengeText, &verdictText);
    ASSERT_FALSE(testing::Test::HasFailure()) << relay->Output();
    {
        SCOPED_TRACE("the machine is named only to a monitor that signed the challenge");
        VXRStruct challenge;
        challenge.DeserializeFrom(challengeText);
        EXPECT_EQ(std::string(""), std::string(challenge.LookupStringValue("name")));
        EXPECT_EQ(std::string(""), std::string(challenge.LookupStringValue("hostname")));
        EXPECT_EQ(std::string(""), std::string(challenge.LookupStringValue("ip")));
        VXRStruct verdict;
        verdict.DeserializeFrom(verdictText);
        EXPECT_EQ(std::string("relay-test"), std::string(verdict.LookupStringValue("name")));
        EXPECT_NE(std::string(""), std::string(verdict.LookupStringValue("hostname")));
    }
    VXRGatewayTransport first(&monitor->Connection(), serviceAddress);
    {
        SCOPED_TRACE("the monitor password");
        EXPECT_EQ(xSettingsPasswordInvalid, CodeOf(first, "Hello", HelloWith(nullptr)));
        EXPECT_EQ(xSettingsPasswordInvalid, CodeOf(first, "Hello", HelloWith("wrong")));
        EXPECT_EQ(xSettingsPasswordInvalid, CodeOf(first, "Hello", HelloWith("secre")));
        // No way around it: the settings stay.
        EXPECT_EQ(xMethodCallBeforeHello, CodeOf(first, "ClearConfig"));
        EXPECT_EQ(0, access(settings.c_str(), F_OK));
    }

    // Another monitor that knows the password makes one object of each kind.
    secondMonitor = std::make_unique<RelayParty>();
    CVGatewayAddress sameService = secondMonitor->PassTheMatchmaker();
    ASSERT_TRUE(sameService == serviceAddress);
    VXRGatewayTransport second(&secondMonitor->Connection(), serviceAddress);
    ASSERT_EQ(0, CodeOf(second, "Hello", HelloWith("secret")));
    auto handleFrom = [&](const char* method, const std::function<void(VXRMethodCall&)>& params) {
        VXRMethodCall call(method);
        call.StartParams();
        if (params) {
            params(call);
        }
        call.EndParams();
        VXRMethodResponse response;
        second.Perform(&call, &response, 30);
        return static_cast<int>(response.GetIntParam("objectHandle"));
    };
    int managerHandle = handleFrom("ManagerRetain", nullptr);
    int loggerHandle = handleFrom("logger.Create", nullptr);
    int selectionHandle = handleFrom("backupsel.Create", nullptr);
    int oracleHandle = handleFrom("bjo.Create", [](VXRMethodCall& call) {
        BackupJobConfig job;
        call.AddParam("configuration", job.SaveToXMLString().GetString());
    });
    ASSERT_EQ(0, CodeOf(second, "mgr.IsConfigured", Handle(managerHandle)));

    {
        SCOPED_TRACE("every method and object kind before a hello");
        struct Probe {
            std::string method;
            int handle;  // 0: the service's own method
        };
        std::vector<Probe> probes;
        for (const CStr& name : ManagerMethodTable::MethodNames()) {
            probes.push_back({static_cast<const char*>(name), managerHandle});
        }
        for (const char* method : {"GetEvents", "ClearConfig", "ManagerRetain", "ManagerRelease", "SetDebugLevel",
                                   "GetLastConfigFileName", "logger.Create", "backupsel.Create", "bjo.Create"}) {
            probes.push_back({method, 0});
        }
        for (const char* method :
             {"logger.EnumerateOperationLogFiles", "logger.GetLastModifiedTime", "logger.LoadBackupLog",
              "logger.LoadBackupOperationLog", "logger.LoadOperationLog", "logger.Delete"}) {
            probes.push_back({method, loggerHandle});
        }
        for (const char* method :
             {"backupsel.Init", "backupsel.CreateBackupJobConfig", "backupsel.ExpandPlaceholderParent",
              "backupsel.ExpandPath", "backupsel.OnSelectedNodeChanged", "backupsel.OnNodeChecked",
              "backupsel.OnFileChecked", "backupsel.OnFileTypeChecked", "backupsel.OnBackupOptionsChanged",
              "backupsel.OnBackupAdvancedOptionsChanged", "backupsel.OnFolderExcludedChanged",
              "backupsel.AddNetworkShare", "backupsel.UpdateNetworkShare", "backupsel.Think",
              "backupsel.GetBackupAdvancedOptions", "backupsel.GetPlatformCommonFoldersList", "backupsel.Delete"}) {
            probes.push_back({method, selectionHandle});
        }
        for (const char* method : {"bjo.BackupEnumerationActive", "bjo.CancelBackupEnumeration",
                                   "bjo.GetEnumerationCounts", "bjo.StartBackupEnumeration", "bjo.Delete"}) {
            probes.push_back({method, oracleHandle});
        }
        for (const Probe& probe : probes) {
            EXPECT_EQ(xMethodCallBeforeHello,
                      CodeOf(first, probe.method.c_str(), probe.handle != 0 ? Handle(probe.handle) : nullptr))
                << probe.method;
        }
        EXPECT_EQ(0, CodeOf(first, "Ping"));
        // Nothing of it reached the objects: they still answer their own monitor.
        EXPECT_EQ(0, CodeOf(second, "mgr.IsConfigured", Handle(managerHandle)));
        EXPECT_EQ(0, CodeOf(second, "logger.GetLastModifiedTime", Handle(loggerHandle)));
        EXPECT_EQ(0, access(settings.c_str(), F_OK));
    }

    {
        SCOPED_TRACE("a stranger on the channel");
        std::vector<std::string> before = fake.PollTokens();
        auto stranger = std::make_unique<RelayParty>();
        CVGatewayAddress channelAddress = stranger->JoinTheAccountsChannel();
        std::string strangerHex;
        for (const std::string& token : fake.PollTokens()) {
            if (std::find(before.begin(), before.end(), token) == before.end()) {
                strangerHex = fake.PartyAddress(token);
            }
        }
        ASSERT_EQ(32u, strangerHex.size());
        CVGatewayMessage hello = stranger->Connection().CreateMessage(channelAddress, GatewayProtocolMatchmaker,
                                                                      GatewayMessageMatchmaker1, CStr("hello"));
        stranger->Connection().SendMessage(&hello);
        CVGatewayMessage challenge;
        ASSERT_TRUE(stranger->Next(GatewayProtocolMatchmaker, challenge));
        VXRStruct members;
        members.DeserializeFrom(challenge.contents);
        EXPECT_EQ(std::string(""), std::string(members.LookupStringValue("name")));
        EXPECT_EQ(std::string(""), std::string(members.LookupStringValue("hostname")));
        EXPECT_EQ(std::string(""), std::string(members.LookupStringValue("ip")));
        EXPECT_EQ(32u, std::string(members.LookupStringValue("signThis")).size());

        // A call long enough to travel deflated, then a short one; calls are served in order, so
        // once the short one is refused the long one was handled: dropped unread, not answered.
        std::string padding(2000, ' ');
        CStr longCall = CStr("<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName><params>") +
                        padding.c_str() + "</params></methodCall>";
        CVGatewayMessage deflated = stranger->Connection().CreateMessage(serviceAddress, GatewayProtocolXMLRPC,
                                                                         GatewayMessageRequest, longCall);
        ASSERT_EQ(GatewayProtocolDeflatedXMLRPC, deflated.protocol);
        deflated.requestID = 4242;
        stranger->Connection().SendMessage(&deflated);
        VXRGatewayTransport strangers(&stranger->Connection(), serviceAddress);
        EXPECT_EQ(xInvalidXmlRpcClient, CodeOf(strangers, "Ping"));
        int answers = 0;
        for (const corvane_test::FakeRequest& packet : fake.SentPackets()) {
            if (packet.Get("frame_to") == strangerHex && packet.Get("frame_type") == "3") {
                ++answers;
                EXPECT_NE("4242", packet.Get("frame_request"));
            }
        }
        EXPECT_EQ(1, answers);
    }

    {
        SCOPED_TRACE("with the password");
        EXPECT_EQ(0, CodeOf(first, "Hello", HelloWith("secret")));
        EXPECT_EQ(0, CodeOf(first, "GetEvents"));
        EXPECT_EQ(0, CodeOf(first, "ClearConfig"));
        EXPECT_NE(0, access(settings.c_str(), F_OK));
    }

    EXPECT_EQ("exited 0", relay->Stop()) << relay->Output();
}

}  // namespace
