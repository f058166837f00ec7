// The backup selection dialog against the built program running as a background service,
// reached only through the relay fake as the monitor reaches a remote service: the dialog shows
// the service's "All Folders"; then the service program is killed, the worker's next fetch fails
// and ends the worker ("Background operation failed"), and the dialog stays open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "CVConfiguration.h"
#include "CVGatewayConnection.h"
#include "CVMBackupSelectionDialog.h"
#include "CVServiceProxy.h"
#include "CheckTreeCtrl.h"
#include "ChildProcess.h"
#include "DialogsTestSupport.h"
#include "ECCKeyManager.h"
#include "FakeMonitorAppServices.h"
#include "FoundationTestUtil.h"
#include "GatewayFake.h"
#include "RecordingManager.h"
#include "ServerSideSettings.h"
#include "ServiceBench.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRTransport.h"
#include "VXRValue.h"
#include "VelmorConfigFile.h"
#include "VelmorDebug.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"
#include "WxTestHarness.h"

namespace {

using corvane_test::GatewayFake;
using corvane_test::WxTestHarness;
using servicetest::Child;

const char kAccountPrivateKey[] = "000102030405060708090a0b0c0d0e0f";

// The monitor's postmaster notices and matchmaker answers as they arrive.
class Inbox : public CVGatewayMessageHandler {
public:
    void OnGatewayMessage(CVGatewayConnection*, CVGatewayMessage* message) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        CVGatewayMessage copy;
        copy.CopyFrom(*message);
        m_Messages.push_back(copy);
        m_Arrived.notify_all();
    }
    // The first message of this protocol that `accept` takes (waits up to 60 s).
    bool Next(CVGatewayProtocol protocol, CVGatewayMessage& out,
              const std::function<bool(const CVGatewayMessage&)>& accept = nullptr)
    {
        std::unique_lock<std::mutex> lock(m_Lock);
        size_t found = 0;
        auto there = [&] {
            for (found = 0; found < m_Messages.size(); ++found) {
                if (m_Messages[found].protocol == protocol && (!accept || accept(m_Messages[found]))) {
                    return true;
                }
            }
            return false;
        };
        if (!m_Arrived.wait_for(lock, std::chrono::seconds(60), there)) {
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

class SelectionDialogProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        dialogs_test::RegisterPngReader();
        std::string accountKey = static_cast<const char*>(ECCPrivateToPublic(kAccountPrivateKey));
        fake.SetRoutes(
            R"([{"path": "/sublogin.ashx", "body": "<Success><LoginTicket>SERVICE-TICKET</LoginTicket><AccountKey>)" +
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
        ServerSideSettings::Instance().ResetForTesting();
        SetServiceHost(ServiceHostGateway, "127.0.0.1:9");
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    std::unique_ptr<Child> StartService(const std::string& home)
    {
        std::string data = home + "/data/";
        std::string cache = home + "/cache/";
        EXPECT_EQ(0, mkdir(data.c_str(), 0700));
        EXPECT_EQ(0, mkdir(cache.c_str(), 0700));
        GlobalConfig config;
        config.cacheDirectory.value = cache.c_str();
        config.computerName.value = "selection-test";
        config.loginAccount.userName.value = "user";
        config.loginAccount.password.value = "secret";
        VelmorConfigFile::SaveConfigToFile((data + "corvaneserver-settings.xml").c_str(), &config,
                                           static_cast<ShouldAllowUserInteraction>(0));
        std::string authority = home + "/authority.pem";
        std::ofstream(authority) << fake.AuthorityPEM();
        std::string hosts = fake.HostPort();
        return std::make_unique<Child>([=](int reportFd) {
            if (chdir(home.c_str()) != 0 || dup2(reportFd, 2) != 2) {
                return 91;
            }
            setenv("HOME", home.c_str(), 1);
            setenv("CORVANE_TEST_SERVICE_HOSTS", hosts.c_str(), 1);
            setenv("CORVANE_TEST_AUTHORITY", authority.c_str(), 1);
            setenv("CORVANE_TEST_SYSTEM_DATA", data.c_str(), 1);
            setenv("CORVANE_TEST_CACHE", cache.c_str(), 1);
            const char* argv[] = {CORVANE_PROGRAM, "--service", "-f", "--servicePort=9", nullptr};
            execv(CORVANE_PROGRAM, const_cast<char* const*>(argv));
            return 92;
        });
    }

    // Joins the account's channel, greets the service there and answers its challenge; then the
    // process-wide transport talks to the service and the service has been greeted.
    void ReachTheService()
    {
        monitor = std::make_unique<CVGatewayConnection>();
        monitor->RegisterProtocolHandler(GatewayProtocolPostmaster, &inbox);
        monitor->RegisterProtocolHandler(GatewayProtocolMatchmaker, &inbox);
        monitor->SetLoginTicket("MONITOR-TICKET");
        monitor->Connect();
        ASSERT_TRUE(monitor->IsConnected());
        CStr channelName = CVGatewayConnection::ChannelNameForPublicKey(ECCPrivateToPublic(kAccountPrivateKey));
        CVGatewayAddress channelAddress = monitor->JoinChannel(channelName);
        CVGatewayChannel channel;
        ASSERT_TRUE(monitor->GetChannel(channelName, channel));
        if (channel.state != 2) {
            CVGatewayMessage notice;
            ASSERT_TRUE(inbox.Next(GatewayProtocolPostmaster, notice, [](const CVGatewayMessage& m) {
                return m.contents.StartsWith('>');
            })) << "the service never joined the account's channel";
        }
        CVGatewayMessage hello =
            monitor->CreateMessage(channelAddress, GatewayProtocolMatchmaker, GatewayMessageMatchmaker1, CStr("hello"));
        monitor->SendMessage(&hello);
        CVGatewayMessage challenge;
        ASSERT_TRUE(inbox.Next(GatewayProtocolMatchmaker, challenge));
        VXRStruct members;
        members.DeserializeFrom(challenge.contents);
        std::string signThis = members.LookupStringValue("signThis");
        unsigned char digest[16] = {};
        Base16Decode(signThis.c_str(), digest);
        VXRStruct answer;
        answer.Insert("signature", static_cast<const char*>(ECCSign(digest, 16, kAccountPrivateKey)));
        CVGatewayMessage signature = monitor->CreateMessage(challenge.address, GatewayProtocolMatchmaker,
                                                            GatewayMessageMatchmaker3, answer.Serialize());
        monitor->SendMessage(&signature);
        CVGatewayMessage verdict;
        ASSERT_TRUE(inbox.Next(GatewayProtocolMatchmaker, verdict));
        DestroyTransport();
        InitTransport(monitor.get(), challenge.address);
        VXRMethodCall call("Hello");
        call.StartParams();
        call.AddParam("name", CVServiceProxy::kProductName);
        call.AddParam("major", CVServiceProxy::kProtocolMajor);
        call.AddParam("minor", CVServiceProxy::kProtocolMinor);
        call.EndParams();
        VXRMethodResponse response;
        GetTransport()->Perform(&call, &response, 30);
    }

    WxTestHarness* harness = nullptr;
    GatewayFake fake{"[]"};
    testutil::CleanDebugSink cleanSink;
    Inbox inbox;
    std::unique_ptr<CVGatewayConnection> monitor;
    FakeMonitorAppServices services;
};

TEST_F(SelectionDialogProgramTest, KillingTheServiceEndsTheWorkerAndLeavesTheDialogOpen)
{
    testutil::TempDir home;
    auto child = StartService(home.Path());
    ReachTheService();
    ASSERT_FALSE(testing::Test::HasFailure()) << child->ReportText();

    servicebench::Reports reports;
    velmorDebugLevel = 2;
    testsupport::RecordingManager manager;
    manager.intResult = kManagerPlatformCode;
    BackupJobConfig job;
    job.jobName.value = "Nightly";
    services.configuration.SaveIntSetting("backupselection.expandednode", 1);
    auto dialog = std::make_unique<CVMBackupSelectionDialog>(nullptr, wxID_ANY, "Backup Selection", wxDefaultPosition,
                                                             wxSize(800, 600));
    dialog->Init(&manager, &job);
    ASSERT_TRUE(harness->ShowAndWait(dialog.get()));
    // The service lists the folders of its host under "All Folders".
    ASSERT_TRUE(harness->ProcessUntil([&] {
        wxTreeItemId all = dialog->TopLevelItem(nodeAllFolders);
        return all.IsOk() && dialog->Tree()->GetChildrenCount(all, false) > 1;
    }));
    harness->Screenshot(dialog.get(), "BackupSelectionDialog.ServiceProgram");
    ASSERT_TRUE(dialog->AsyncThreadRunning());

    auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(0, kill(child->Pid(), SIGKILL));
    dialog->Overdrive();
    // The fetch under way fails only when its wait for the answer ends.
    ASSERT_TRUE(harness->ProcessUntil([&] { return !dialog->AsyncThreadRunning(); }, std::chrono::seconds(150)));
    auto milliseconds = [](std::chrono::steady_clock::time_point since) {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
    };
    RecordProperty("worker_end_ms", milliseconds(killed));
    bool reported = false;
    for (const std::string& line : reports.Lines()) {
        reported = reported || line.find("Background operation failed") != std::string::npos;
    }
    EXPECT_TRUE(reported) << testing::PrintToString(reports.Lines());
    harness->ProcessPending();
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_NE(wxID_CANCEL, dialog->GetReturnCode());
    dialog->Hide();
    auto closing = std::chrono::steady_clock::now();
    dialog.reset();
    RecordProperty("close_ms", milliseconds(closing));
}

}  // namespace
