// The setup wizard's Internet check against a fake online-check host ("/check.txt"): the answer
// and the stored report of a failure (replaced by the next failure, kept by a success), the
// wizard's proxy used as it stands, and the pulsing progress dialog of a check that takes long,
// which is gone when the check ends. Under Xvfb: the check yields to the event loop.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <wx/progdlg.h>
#include <wx/timer.h>

#include "FakeService.h"
#include "NetworkTester.h"
#include "SetupWizardState.h"
#include "StubManager.h"
#include "VelmorHTTP.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

void NoSleep(unsigned int) {}

class CheckState : public SetupWizardState {
public:
    bool ReadyToGetBucketList() const override { return false; }
};

// The progress dialog of a running check, while it is on screen.
wxProgressDialog* ShownProgressDialog()
{
    for (wxWindow* window : wxTopLevelWindows) {
        auto* progress = dynamic_cast<wxProgressDialog*>(window);
        if (progress != nullptr && !progress->IsBeingDeleted() && progress->IsShownOnScreen()) {
            return progress;
        }
    }
    return nullptr;
}

class NetworkTesterWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostOnlineCheck, fake.HostPort().c_str());
        previousSleep = SetHTTPSleepFunctionForTesting(&NoSleep);
    }
    void TearDown() override
    {
        SetHTTPSleepFunctionForTesting(previousSleep);
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    bool Check() { return NetworkTester::IsOnline(&state, &manager, state.onlineCheckError); }

    WxTestHarness* harness = nullptr;
    corvane_test::FakeService fake;
    dialogs_test::StubManager manager;
    CheckState state;
    HTTPSleepFunction previousSleep = nullptr;
};

}  // namespace

TEST_F(NetworkTesterWindowTest, AFailureStoresItsReportUntilTheNextFailureAndASuccessKeepsIt)
{
    fake.SetRoutes(R"([{"path": "/check.txt", "body": "MAINTENANCE window one"}])");
    EXPECT_FALSE(Check());
    const std::string first = static_cast<const char*>(state.onlineCheckError);
    EXPECT_NE(std::string::npos, first.find("Connection Test Failed")) << first;
    EXPECT_NE(std::string::npos, first.find("MAINTENANCE window one")) << first;

    fake.SetRoutes(R"([{"path": "/check.txt", "status": 503, "body": "OVERLOADED"}])");
    EXPECT_FALSE(Check());
    const std::string second = static_cast<const char*>(state.onlineCheckError);
    EXPECT_NE(first, second) << "a later failure replaces the report";
    EXPECT_NE(std::string::npos, second.find("Connection Test Failed")) << second;

    fake.SetRoutes(R"([{"path": "/check.txt", "body": "OK"}])");
    EXPECT_TRUE(Check());
    EXPECT_EQ(second, static_cast<const char*>(state.onlineCheckError)) << "a success keeps the last report";
    EXPECT_EQ(nullptr, ShownProgressDialog());

    // The wizard's proxy as it stands at the check: one that cannot be reached fails it.
    state.proxyString = "http://127.0.0.1:9";
    EXPECT_FALSE(Check());
    state.proxyString = "";
    EXPECT_TRUE(Check());
}

namespace {

// Watches for the progress dialog while a check runs: once it is on screen, takes its
// screenshot and ends the check by ending the fake (its held answer never comes).
class ProgressWatch : public wxTimer {
public:
    ProgressWatch(WxTestHarness& harness, corvane_test::FakeService& fake) : m_Harness(harness), m_Fake(fake)
    {
        Start(50);
    }
    void Notify() override
    {
        wxProgressDialog* progress = ShownProgressDialog();
        if (progress == nullptr || seen) {
            return;
        }
        seen = true;
        title = Utf8Of(progress->GetTitle());
        texts = WxTestHarness::TextsOf(progress);
        m_Harness.Screenshot(progress, "NetworkTesterWindowTest.CheckingNetworkConnection");
        Stop();
        m_Fake.Kill();
    }
    bool seen = false;
    std::string title;
    std::vector<std::string> texts;

private:
    WxTestHarness& m_Harness;
    corvane_test::FakeService& m_Fake;
};

}  // namespace

TEST_F(NetworkTesterWindowTest, ASlowCheckShowsAPulsingProgressDialogUntilItEnds)
{
    // The answer is held far longer than the dialog takes to appear; the watch ends the wait.
    fake.SetRoutes(R"([{"path": "/check.txt", "body": "OK", "delay": 600}])");
    ProgressWatch watch(*harness, fake);
    EXPECT_FALSE(Check()) << "the check ended without an answer";
    ASSERT_TRUE(watch.seen);
    EXPECT_EQ("Checking Network Connection", watch.title);
    bool message = false;
    for (const std::string& text : watch.texts) {
        message = message || text.find("Corvane is checking your network connection...") != std::string::npos;
    }
    EXPECT_TRUE(message);
    harness->ProcessPending();
    EXPECT_EQ(nullptr, ShownProgressDialog()) << "the dialog ends with the check";
}
