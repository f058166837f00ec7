// The monitor's proxies against the built program run as a background service, reached only
// through the gateway fake: the monitor finds the service in the account's channel, passes the
// matchmaker's challenge, says hello and drives the manager and logger proxies; then the relay
// dies under a waiting call and stays down. The account service is the same fake (its login
// answer carries the account key). One child serves each test's whole sequence (its start costs
// seconds). The second test is what other parties on the account's channels can make the service
// do: a stranger, and a monitor without the monitor password.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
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
#include "CVGatewayConnection.h"
#include "CVLoggerProxy.h"
#include "CVManagerProxy.h"
#include "CVServiceProxy.h"
#include "ChildProcess.h"
#include "DeletedFileList.h"
#include "ECCKeyManager.h"
#include "FoundationTestUtil.h"
#include "GatewayFake.h"
#include "ManagerMethodHandlers.h"
#include "ServerSideSettings.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRTransport.h"
#include "VXRValue.h"
#include "VelmorConfigFile.h"
#include "VelmorDebug.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

namespace {

using corvane_test::GatewayFake;
using servicetest::Child;
using servicetest::DescribeStatus;
using testutil::TempDir;

const char kAccountPrivateKey[] = "000102030405060708090a0b0c0d0e0f";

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

// The monitor's postmaster notices and matchmaker answers as they arrive.
class MonitorInbox : public CVGatewayMessageHandler {
public:
    void OnGatewayMessage(CVGatewayConnection*, CVGatewayMessage* message) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        CVGatewayMessage copy;
        copy.CopyFrom(*message);
        m_Messages.push_back(copy);
        m_Arrived.notify_all();
    }
    // The first message not taken yet of this protocol that `accept` takes (waits up to 30 s).
    bool Next(CVGatewayProtocol protocol, CVGatewayMessage& out,
              const std::function<bool(const CVGatewayMessage&)>& accept = nullptr)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        size_t found = 0;
        auto there = [&] {
            for (found = 0; found < m_Messages.size(); ++found) {
                const CVGatewayMessage& message = m_Messages[found];
                if (message.protocol == protocol && (!accept || accept(message))) {
                    return true;
                }
            }
            return false;
        };
        if (!m_Arrived.wait_for(lock, std::chrono::seconds(30), there)) {
            return false;
        }
        out.CopyFrom(m_Messages[found]);
        m_Messages.erase(m_Messages.begin() + static_cast<long>(found));
        return true;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Arrived;
    std::vector<CVGatewayMessage> m_Messages;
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

// The settings of a configured service: its account (the relay login) and its cache.
void WriteSettings(const std::string& path, const std::string& cache, int securityFlags = 0)
{
    GlobalConfig config;
    config.securityFlags.value = securityFlags;
    config.cacheDirectory.value = cache.c_str();
    config.computerName.value = "relay-test";
    config.loginAccount.userName.value = "user";
    config.loginAccount.password.value = "secret";
    VelmorConfigFile::SaveConfigToFile(path.c_str(), &config, static_cast<ShouldAllowUserInteraction>(0));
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

// The program as a background service in the foreground, every service of the maker at the fake.
std::unique_ptr<Child> StartService(const std::string& home, const std::string& data, const std::string& cache,
                                    const std::string& hosts, const std::string& authorityFile)
{
    return std::make_unique<Child>([=](int reportFd) {
        if (chdir(home.c_str()) != 0 || dup2(reportFd, 2) != 2) {
            return 91;
        }
        setenv("HOME", home.c_str(), 1);
        setenv("CORVANE_TEST_SERVICE_HOSTS", hosts.c_str(), 1);
        setenv("CORVANE_TEST_AUTHORITY", authorityFile.c_str(), 1);
        setenv("CORVANE_TEST_SYSTEM_DATA", data.c_str(), 1);
        setenv("CORVANE_TEST_CACHE", cache.c_str(), 1);
        const char* argv[] = {CORVANE_PROGRAM_PATH, "--service", "-f", "--servicePort=9", nullptr};
        execv(CORVANE_PROGRAM_PATH, const_cast<char* const*>(argv));
        return 92;
    });
}

class ProxiesOverRelayProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string accountKey = static_cast<const char*>(ECCPrivateToPublic(kAccountPrivateKey));
        fake.SetRoutes(R"([{"path": "/sublogin.ashx", "body": "<Success><LoginTicket>SERVICE-TICKET</LoginTicket><AccountKey>)" +
                       accountKey + R"(</AccountKey></Success>"}, {"path": "/options.txt", "body": "<options/>"}, )" +
                       GatewayFake::kGatewayRoute + "]");
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostOnlineCheck, fake.HostPort().c_str());
        SetServiceHost(ServiceHostGateway, fake.HostPort().c_str());
        ServerSideSettings::Instance().ResetForTesting();
    }
    void TearDown() override
    {
        DestroyTransport();
        if (monitor) {
            monitor->UnregisterProtocolHandler(GatewayProtocolPostmaster, &inbox);
            monitor->UnregisterProtocolHandler(GatewayProtocolMatchmaker, &inbox);
        }
        monitor.reset();
        if (secondMonitor) {
            secondMonitor->UnregisterProtocolHandler(GatewayProtocolPostmaster, &secondInbox);
            secondMonitor->UnregisterProtocolHandler(GatewayProtocolMatchmaker, &secondInbox);
        }
        secondMonitor.reset();
        ServerSideSettings::Instance().ResetForTesting();
        SetServiceHost(ServiceHostGateway, "127.0.0.1:9");
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    // The monitor's way in: join the account's channel, wait until another member (the service)
    // is there, greet it through the channel, sign its challenge; the service's address.
    CVGatewayAddress FindAndPassTheMatchmaker() { return FindAndPassTheMatchmaker(monitor, inbox); }

    // The same for another party on the channels; the challenge's and the verdict's members come
    // back in `challengeText` and `verdictText` when given.
    CVGatewayAddress FindAndPassTheMatchmaker(std::unique_ptr<CVGatewayConnection>& connection, MonitorInbox& box,
                                              CStr* challengeText = nullptr, CStr* verdictText = nullptr)
    {
        CVGatewayAddress channelAddress = JoinTheAccountsChannel(connection, box);
        CVGatewayMessage hello = connection->CreateMessage(channelAddress, GatewayProtocolMatchmaker,
                                                           GatewayMessageMatchmaker1, CStr("hello"));
        connection->SendMessage(&hello);
        CVGatewayMessage challenge;
        if (!box.Next(GatewayProtocolMatchmaker, challenge)) {
            ADD_FAILURE() << "no challenge from the service";
            return CVGatewayAddress();
        }
        EXPECT_EQ(GatewayMessageMatchmaker2, challenge.messageType);
        if (challengeText != nullptr) {
            *challengeText = challenge.contents;
        }
        CVGatewayAddress serviceAddress = challenge.address;
        VXRStruct members;
        members.DeserializeFrom(challenge.contents);
        std::string signThis = members.LookupStringValue("signThis");
        EXPECT_EQ(32u, signThis.size());
        unsigned char digest[16] = {};
        Base16Decode(signThis.c_str(), digest);
        VXRStruct answer;
        answer.Insert("signature", static_cast<const char*>(ECCSign(digest, 16, kAccountPrivateKey)));
        CVGatewayMessage signature = connection->CreateMessage(serviceAddress, GatewayProtocolMatchmaker,
                                                               GatewayMessageMatchmaker3, answer.Serialize());
        connection->SendMessage(&signature);
        CVGatewayMessage verdict;
        EXPECT_TRUE(box.Next(GatewayProtocolMatchmaker, verdict));
        EXPECT_EQ(GatewayMessageMatchmaker4, verdict.messageType);
        if (verdictText != nullptr) {
            *verdictText = verdict.contents;
        }
        VXRStruct verdictMembers;
        verdictMembers.DeserializeFrom(verdict.contents);
        EXPECT_TRUE(verdictMembers.LookupBoolValue("verified"));
        return serviceAddress;
    }

    // Connects a party to the gateway and joins the account's channel once the service is in it;
    // the channel's address.
    CVGatewayAddress JoinTheAccountsChannel(std::unique_ptr<CVGatewayConnection>& connection, MonitorInbox& box)
    {
        connection = std::make_unique<CVGatewayConnection>();
        connection->RegisterProtocolHandler(GatewayProtocolPostmaster, &box);
        connection->RegisterProtocolHandler(GatewayProtocolMatchmaker, &box);
        connection->SetLoginTicket("MONITOR-TICKET");
        connection->Connect();
        EXPECT_TRUE(connection->IsConnected());
        CStr channelName = CVGatewayConnection::ChannelNameForPublicKey(ECCPrivateToPublic(kAccountPrivateKey));
        CVGatewayAddress channelAddress = connection->JoinChannel(channelName);
        CVGatewayChannel channel;
        EXPECT_TRUE(connection->GetChannel(channelName, channel));
        if (channel.state != 2) {
            // The service joins after the monitor: the postmaster says so.
            CVGatewayMessage notice;
            EXPECT_TRUE(box.Next(GatewayProtocolPostmaster, notice, [](const CVGatewayMessage& m) {
                return m.contents.StartsWith('>');
            })) << "the service never joined the account's channel";
        }
        return channelAddress;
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

    GatewayFake fake{"[]"};
    testutil::CleanDebugSink cleanSink;
    MonitorInbox inbox;
    std::unique_ptr<CVGatewayConnection> monitor;
    MonitorInbox secondInbox;
    std::unique_ptr<CVGatewayConnection> secondMonitor;
};

TEST_F(ProxiesOverRelayProgramTest, TheMonitorsProxiesFollowTheirPoliciesAgainstTheRunningService)
{
    TempDir home;
    std::string data = home.Path() + "/data/";
    std::string cache = home.Path() + "/cache/";
    ASSERT_EQ(0, mkdir(data.c_str(), 0700));
    ASSERT_EQ(0, mkdir(cache.c_str(), 0700));
    WriteSettings(data + "corvaneserver-settings.xml", cache);
    std::string authority = home.Path() + "/authority.pem";
    std::ofstream(authority) << fake.AuthorityPEM();
    auto child = StartService(home.Path(), data, cache, fake.HostPort(), authority);

    CVGatewayAddress serviceAddress = FindAndPassTheMatchmaker();
    ASSERT_FALSE(testing::Test::HasFailure()) << child->ReportText();
    DestroyTransport();
    InitTransport(monitor.get(), serviceAddress);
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
        // Transport only: the refusal is reported and the call returns (its settings deleted).
        EXPECT_EQ("", FailureOf([&] { proxy->SetConfig(new GlobalConfig()); }));
        EXPECT_NE(std::string::npos, reports.Text().find("report 2 Communication error: ")) << reports.Text();
        // Quiet defaults and logged defaults.
        EXPECT_TRUE(proxy->IsSyncEnabled());
        EXPECT_FALSE(proxy->IsConfigured());
        EXPECT_EQ(0, proxy->GetManagerState());
        EXPECT_NE(std::string::npos, reports.Text().find("report 2 Unable to get manager state")) << reports.Text();
        velmorDebugLevel = savedLevel;
        // Propagating: the service's refusal itself.
        EXPECT_EQ(0u, FailureOf([&] { proxy->IsConfiguredThrows(); }).find("xBadObjectHandle"));
        EXPECT_EQ(0u, FailureOf([&] { delete proxy->GetBackupVaultList(1); }).find("xBadObjectHandle"));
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
        ASSERT_EQ(0, kill(child->Pid(), SIGSTOP));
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
        ASSERT_EQ(0, kill(child->Pid(), SIGCONT));
    }
    {
        SCOPED_TRACE("the relay is down");
        EXPECT_FALSE(monitor->IsConnected());
        std::string failure = FailureOf([&] { proxy->SetConfig(new GlobalConfig()); });
        // The relay client's own failure (its post could not connect) is nested.
        EXPECT_EQ(0u, failure.find("xServiceTransport Transport error during mgr.SetConfig / xConnectFailed ")) << failure;
        EXPECT_TRUE(proxy->IsSyncEnabled());
        EXPECT_FALSE(proxy->IsConfigured());
        EXPECT_EQ(0, proxy->GetManagerState());
        EXPECT_EQ(0u, FailureOf([&] { proxy->IsConfiguredThrows(); }).find("xServiceTransport"));
        EXPECT_EQ(0u, FailureOf([&] { delete proxy->GetBackupVaultList(1); }).find("xServiceTransport"));
    }
    proxy.reset();
    DestroyTransport();

    ASSERT_EQ(0, kill(child->Pid(), SIGTERM));
    EXPECT_EQ("exited 0", DescribeStatus(child->Wait())) << child->ReadAll();
}

// The monitor password holds on the running service, a hello comes before every call whatever
// object it names, "ClearConfig" included, and a stranger on the account's channels learns
// nothing of the machine and gets no message of its put together or inflated.
TEST_F(ProxiesOverRelayProgramTest, OtherPartiesOnTheChannelsGetNothingWithoutTheChallengeAndThePassword)
{
    TempDir home;
    std::string data = home.Path() + "/data/";
    std::string cache = home.Path() + "/cache/";
    ASSERT_EQ(0, mkdir(data.c_str(), 0700));
    ASSERT_EQ(0, mkdir(cache.c_str(), 0700));
    std::string settings = data + "corvaneserver-settings.xml";
    WriteSettings(settings, cache, CVServiceProxy::kSecurityFlagMonitorPassword);
    std::string authority = home.Path() + "/authority.pem";
    std::ofstream(authority) << fake.AuthorityPEM();
    auto child = StartService(home.Path(), data, cache, fake.HostPort(), authority);

    CStr challengeText;
    CStr verdictText;
    CVGatewayAddress serviceAddress = FindAndPassTheMatchmaker(monitor, inbox, &challengeText, &verdictText);
    ASSERT_FALSE(testing::Test::HasFailure()) << child->ReportText();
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
    VXRGatewayTransport first(monitor.get(), serviceAddress);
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
    CVGatewayAddress sameService = FindAndPassTheMatchmaker(secondMonitor, secondInbox);
    ASSERT_TRUE(sameService == serviceAddress);
    VXRGatewayTransport second(secondMonitor.get(), serviceAddress);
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
        std::unique_ptr<CVGatewayConnection> stranger;
        MonitorInbox strangerInbox;
        CVGatewayAddress channelAddress = JoinTheAccountsChannel(stranger, strangerInbox);
        std::string strangerHex;
        for (const std::string& token : fake.PollTokens()) {
            if (std::find(before.begin(), before.end(), token) == before.end()) {
                strangerHex = fake.PartyAddress(token);
            }
        }
        ASSERT_EQ(32u, strangerHex.size());
        CVGatewayMessage hello = stranger->CreateMessage(channelAddress, GatewayProtocolMatchmaker,
                                                         GatewayMessageMatchmaker1, CStr("hello"));
        stranger->SendMessage(&hello);
        CVGatewayMessage challenge;
        ASSERT_TRUE(strangerInbox.Next(GatewayProtocolMatchmaker, challenge));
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
        CVGatewayMessage deflated =
            stranger->CreateMessage(serviceAddress, GatewayProtocolXMLRPC, GatewayMessageRequest, longCall);
        ASSERT_EQ(GatewayProtocolDeflatedXMLRPC, deflated.protocol);
        deflated.requestID = 4242;
        stranger->SendMessage(&deflated);
        VXRGatewayTransport strangers(stranger.get(), serviceAddress);
        EXPECT_EQ(xInvalidXmlRpcClient, CodeOf(strangers, "Ping"));
        int answers = 0;
        for (const corvane_test::FakeRequest& packet : fake.SentPackets()) {
            if (packet.Get("frame_to") == strangerHex && packet.Get("frame_type") == "3") {
                ++answers;
                EXPECT_NE("4242", packet.Get("frame_request"));
            }
        }
        EXPECT_EQ(1, answers);
        stranger->UnregisterProtocolHandler(GatewayProtocolPostmaster, &strangerInbox);
        stranger->UnregisterProtocolHandler(GatewayProtocolMatchmaker, &strangerInbox);
    }

    {
        SCOPED_TRACE("with the password");
        EXPECT_EQ(0, CodeOf(first, "Hello", HelloWith("secret")));
        EXPECT_EQ(0, CodeOf(first, "GetEvents"));
        EXPECT_EQ(0, CodeOf(first, "ClearConfig"));
        EXPECT_NE(0, access(settings.c_str(), F_OK));
    }

    ASSERT_EQ(0, kill(child->Pid(), SIGTERM));
    EXPECT_EQ("exited 0", DescribeStatus(child->Wait())) << child->ReadAll();
}

}  // namespace
