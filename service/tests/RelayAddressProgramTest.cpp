// The built program as a background service over the relay fake, while it learns its own relay
// address (which every monitor's signature names): the one text that tells it is lost, or comes
// late, and a monitor in the account's channel greets the service the moment it arrives there.
// The service must be admitting monitors whenever it is in the channel, learn the address again
// while its connection stays up, and say so on its status line while it cannot.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CVGatewayConnection.h"
#include "CVService.h"
#include "FoundationTestUtil.h"
#include "RelayServiceProgram.h"
#include "VXRTransport.h"

namespace {

using corvane_test::RelayParty;
using corvane_test::RelayServiceProgram;

const char kTroubleText[] = "Monitors cannot connect to this service through the relay: ";
// The channels the relay client makes to learn its own address ("probe:" and 32 hex digits).
const char kProbePrefix[] = "probe:";

class RelayAddressProgramTest : public ::testing::Test {
protected:
    // The program at the fake, online (its status is then "running", over which a relay that
    // admits no monitor shows, unless the online check fails on a loaded machine).
    void MakeProgram()
    {
        RelayServiceProgram::Options options;
        options.extraRoutes = R"({"path": "/check.txt", "body": "OK"})";
        relay = std::make_unique<RelayServiceProgram>(CORVANE_PROGRAM_PATH, options);
    }

    // The program's status file (code, text) as it stands.
    std::string Status() const
    {
        return testutil::ReadFile(relay->Home() + "/data/" + CVService::kStatusFileName);
    }

    // Whether the program has asked to join the account's channel.
    bool JoinedTheAccountsChannel()
    {
        const std::string join = "join\n" + RelayServiceProgram::AccountChannelName();
        for (const corvane_test::FakeRequest& packet : relay->Fake().SentPackets()) {
            if (packet.Get("frame_to") == std::string(32, '0') && packet.Get("body").find(join) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Waits (bounded) until `holds` is true of the program's status file, or of its output when
    // `inOutput`; false (with both) when the program ends first or the bound passes.
    ::testing::AssertionResult WaitFor(const char* what, const std::function<bool(const std::string&)>& holds,
                                       bool inOutput, std::chrono::seconds bound)
    {
        auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (holds(inOutput ? relay->Output() : Status())) {
                return ::testing::AssertionSuccess();
            }
            if (!relay->Running() || std::chrono::steady_clock::now() >= deadline) {
                return ::testing::AssertionFailure() << "never " << what << "; the status is:\n"
                                                     << Status() << "\nthe program's output:\n"
                                                     << relay->Output();
            }
            // Each look reads a file or copies a text; a short pause keeps it from taking a core.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    static std::function<bool(const std::string&)> Contains(const std::string& part)
    {
        return [part](const std::string& text) { return text.find(part) != std::string::npos; };
    }

    static int Occurrences(const std::string& text, const std::string& part)
    {
        int count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }

    testutil::CleanDebugSink cleanSink;
    // Declared first: the party outlives the transport the program's object destroys.
    std::unique_ptr<RelayParty> monitor;
    std::unique_ptr<RelayServiceProgram> relay;
};

// One lost text: the service neither sits in the channel refusing every monitor nor stays
// silent. It says why monitors cannot reach it (status code 5, the log, its terminal), is not in
// the account's channel meanwhile, learns the address on a later try over the same connection,
// then admits a monitor that greets it as it arrives, and its status is no longer the trouble.
TEST_F(RelayAddressProgramTest, ALostAddressTextIsLearntAgainAndSaidMeanwhile)
{
    MakeProgram();
    monitor = std::make_unique<RelayParty>();
    // The monitor's own address first, so that the one text lost is the service's.
    monitor->Connection().LearnOwnAddress();
    relay->Fake().Hold(kProbePrefix, 1);
    relay->Start();

    ASSERT_TRUE(WaitFor("said why monitors cannot connect", Contains(kTroubleText), true, std::chrono::seconds(120)));
    // Looked at the moment the trouble is said: the service tries again every 10 s, and on a
    // loaded machine a later look can come after that try has learnt the address and joined.
    EXPECT_FALSE(JoinedTheAccountsChannel());
    // The status line says so in place of a normal status; another trouble (the online check
    // failing on a loaded machine: "offline") keeps its place. A service that has meanwhile
    // learnt the address on its next try (it is in the channel) has put its status back.
    EXPECT_TRUE(WaitFor(
        "showed the relay's trouble in place of a normal status",
        [this](const std::string& status) {
            return status.find(kTroubleText) != std::string::npos ||
                   (!status.empty() && status.find("<code>1</code>") == std::string::npos) ||
                   JoinedTheAccountsChannel();
        },
        false, std::chrono::seconds(30)));
    if (Status().find(kTroubleText) != std::string::npos) {
        EXPECT_NE(std::string::npos, Status().find("<code>5</code>")) << Status();
        EXPECT_NE(std::string::npos, Status().find("relay address could not be learnt")) << Status();
    }

    ASSERT_TRUE(relay->ReachTheService(*monitor));
    EXPECT_TRUE(WaitFor(
        "put the status back",
        [](const std::string& status) { return !status.empty() && status.find(kTroubleText) == std::string::npos; },
        false, std::chrono::seconds(30)));
    // Said once, on its terminal as in its log.
    EXPECT_EQ(1, Occurrences(relay->Output(), kTroubleText)) << relay->Output();
    EXPECT_EQ("exited 0", relay->Stop()) << relay->Output();
}

// The text comes late (its probe takes seconds): a monitor already in the account's channel
// greets the service the moment the relay says it came, and is admitted, every time.
TEST_F(RelayAddressProgramTest, AMonitorThatGreetsAsTheServiceArrivesIsAdmitted)
{
    MakeProgram();
    monitor = std::make_unique<RelayParty>();
    monitor->Connection().LearnOwnAddress();
    relay->Fake().Hold(kProbePrefix, 1, 3.0);
    relay->Start();
    ASSERT_TRUE(relay->ReachTheService(*monitor));
    EXPECT_EQ(std::string::npos, Status().find(kTroubleText)) << Status();
    EXPECT_EQ("exited 0", relay->Stop()) << relay->Output();
}

}  // namespace
