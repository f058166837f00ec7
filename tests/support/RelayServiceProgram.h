// RelayServiceProgram: the built program run as a background service ("corvane --service -f") in
// a child process, configured for one account, with every service of the maker at a relay fake
// (GatewayFake) that this object owns; and RelayParty, a monitor's (or a stranger's) connection
// to that relay that finds the service in the account's channel and passes its challenge. For
// tests of the monitor and its dialogs against a real service reached only through the relay.
//
// What it is not: a fake of the service. The child is the real program with its test hooks
// (service/main/TestHooks.h): a temporary HOME, its own data and cache folders, a settings file
// written before it starts, and the fake's certificate authority trusted.
//
// Typical use:
//
//     corvane_test::RelayServiceProgram relay(CORVANE_PROGRAM);   // the fake runs; this process
//     relay.Start();                                              // points at it
//     ASSERT_TRUE(relay.WaitUntilInChannel());
//     corvane_test::RelayParty monitor;
//     ASSERT_TRUE(relay.ReachTheService(monitor));                // the process-wide transport
//     ...                                                         // now talks to the service
//     EXPECT_EQ("exited 0", relay.Stop()) << relay.Output();
//
// When the test has failed by the time the object is destroyed, the program's output (its
// standard error) is printed, so a failing run shows why the service did what it did.
//
// Threads: every member is for the test's own thread, except Output, which any thread may call.
// Needs the service library (and through it rpc, settings, cloud and foundation) and GoogleTest:
// link the target corvane_relay_service_program.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CVGatewayConnection.h"
#include "FoundationTestUtil.h"
#include "GatewayFake.h"

namespace corvane_test {

class RelayParty;

class RelayServiceProgram {
public:
    // The account the service logs in to and a test's monitor signs with; the public key derived
    // from it names the account's channel ("acct:" and the key).
    static constexpr const char* kAccountPrivateKey = "000102030405060708090a0b0c0d0e0f";

    // How the account service's login answer carries the account key: the public key (what the
    // service needs to join its channel) or the private key (what a monitor that logs in at the
    // same fake needs to sign challenges; the service derives the public key from it).
    enum class LoginKey { Public, Private };

    struct Options {
        // The service's computer name, as the monitor's service list shows it.
        std::string computerName = "relay-test";
        // The settings' security flags (e.g. CVServiceProxy::kSecurityFlagMonitorPassword).
        int securityFlags = 0;
        // The service's account login; its password is also the monitor password.
        std::string userName = "user";
        std::string password = "secret";
        LoginKey loginKey = LoginKey::Public;
        std::string loginTicket = "SERVICE-TICKET";
        // More routes of the fake (JSON objects separated by commas), matched before the login
        // answer, the options file and the relay.
        std::string extraRoutes;
    };

    // Starts the relay fake and points this process at it: the fake's authority trusted, the
    // online check, account and relay hosts at it, the server-side options forgotten. The
    // destructor undoes all of it. `program` is the built program's path.
    explicit RelayServiceProgram(const std::string& program);
    RelayServiceProgram(const std::string& program, const Options& options);
    // Kills a program still running (SIGKILL), prints its output when the current test has
    // failed, and points this process back at nothing (127.0.0.1:9, no test authority).
    ~RelayServiceProgram();
    RelayServiceProgram(const RelayServiceProgram&) = delete;
    RelayServiceProgram& operator=(const RelayServiceProgram&) = delete;

    GatewayFake& Fake() { return m_Fake; }
    // The program's HOME and working folder (removed with this object), and the settings file
    // it was started with ("<home>/data/corvaneserver-settings.xml").
    const std::string& Home() const { return m_Home.Path(); }
    std::string SettingsPath() const { return Home() + "/data/corvaneserver-settings.xml"; }
    // The account's channel name.
    static std::string AccountChannelName();

    // Writes the settings and starts the program; returns at once. Once per object.
    void Start();
    // Waits until the program has joined the account's channel at the relay (its start takes
    // seconds, more on a loaded machine). Fails at once when the program ends first; the failure
    // carries the program's output.
    ::testing::AssertionResult WaitUntilInChannel(std::chrono::seconds bound = std::chrono::seconds(180));
    pid_t Pid() const { return m_Pid; }
    bool Running() const { return m_Pid > 0 && !m_Reaped; }

    // Continues the program if a test stopped it, sends SIGTERM and reaps it (SIGKILL when it
    // has not ended within `bound`); its wait status described ("exited 0", "killed by signal 9").
    std::string Stop(std::chrono::seconds bound = std::chrono::seconds(60));
    // SIGKILL and reap; the wait status described.
    std::string Kill();
    // Everything the program wrote to its standard error so far (all of it once it ended).
    std::string Output() const;

    // The monitor's way in over the relay: `party` joins the account's channel and passes the
    // service's challenge; the process-wide transport (InitTransport) then talks to the service
    // and the service has been greeted ("Hello", with `password` when given). The transport is
    // destroyed with this object, so `party` must outlive it (or the test destroys the transport
    // first with DestroyTransport). A failure carries the program's output.
    ::testing::AssertionResult ReachTheService(RelayParty& party, const char* password = nullptr);

    // "exited 0", "exited 3", "killed by signal 15": a wait status as a text tests can compare.
    static std::string DescribeStatus(int status);

private:
    void Reap(int options);
    void ReadOutput(int fd);

    GatewayFake m_Fake{"[]"};
    Options m_Options;
    std::string m_Program;
    testutil::TempDir m_Home;
    pid_t m_Pid = -1;
    bool m_Reaped = false;
    int m_Status = -1;
    bool m_MadeTransport = false;
    mutable std::mutex m_OutputLock;
    std::string m_Output;
    std::thread m_Reader;
};

// One party on the relay: a connection logged in with a ticket of its own, and the postmaster
// notices and matchmaker messages it received, kept until taken. A monitor, a second monitor or
// a stranger on the account's channel.
class RelayParty : public CVGatewayMessageHandler {
public:
    // Connects to the relay this process points at (a RelayServiceProgram's fake).
    explicit RelayParty(const std::string& loginTicket = "MONITOR-TICKET");
    // Stops taking messages, then disconnects.
    ~RelayParty() override;
    RelayParty(const RelayParty&) = delete;
    RelayParty& operator=(const RelayParty&) = delete;

    CVGatewayConnection& Connection() { return *m_Connection; }

    // Joins the account's channel and, when the service is not in it yet, waits for the
    // postmaster's notice that it came; the channel's address.
    CVGatewayAddress JoinTheAccountsChannel();
    // Joins the account's channel, greets it and signs the service's challenge with the account
    // key, bound to this party's own address (learnt first) and the service's; the service's
    // address (all zero when a step failed: every step is also checked with EXPECT). The
    // challenge's and the verdict's members come back in the texts when given.
    CVGatewayAddress PassTheMatchmaker(CStr* challengeText = nullptr, CStr* verdictText = nullptr);

    // The first message not taken yet of this protocol that `accept` takes, waiting up to
    // `bound` for it; false when none came.
    bool Next(CVGatewayProtocol protocol, CVGatewayMessage& out,
              const std::function<bool(const CVGatewayMessage&)>& accept = nullptr,
              std::chrono::seconds bound = std::chrono::seconds(60));

    // Called by the connection's receive thread.
    void OnGatewayMessage(CVGatewayConnection* connection, CVGatewayMessage* message) override;

private:
    std::unique_ptr<CVGatewayConnection> m_Connection;
    std::mutex m_Lock;
    std::condition_variable m_Arrived;
    std::vector<CVGatewayMessage> m_Messages;
};

}  // namespace corvane_test
