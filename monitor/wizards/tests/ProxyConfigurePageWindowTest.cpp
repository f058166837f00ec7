// The proxy page when the service cannot take the proxy: the failure is shown with its context,
// the page is not vetoed, and the Internet check still runs with the proxy typed and decides
// where the wizard goes (the fake online check answers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/textctrl.h>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMFirstTimeSetupWizard.h"
#include "FakeService.h"
#include "FirstTimeWizardTestSupport.h"
#include "ProxyConfigurePage.h"
#include "StubManager.h"
#include "VelmorHTTP.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;
using wizard_test::CurrentPage;
using wizard_test::Press;
using wizard_test::Type;

namespace {

void NoSleep(unsigned int) {}

class LockedSettingsManager : public dialogs_test::StubManager {
public:
    int GetPlatform() override { return 2; }
    GlobalConfig* GetActiveConfiguration() override
    {
        ++fetches;
        throw CVException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", "%s", "The settings are locked.");
    }
    int fetches = 0;
};

// The real wizard starting at the proxy page; its own flow decides after it.
class ProxyFirstWizard : public CVMFirstTimeSetupWizard {
public:
    using CVMFirstTimeSetupWizard::CVMFirstTimeSetupWizard;
    int GetNextPage(int currentPage) override
    {
        return currentPage == 0 ? static_cast<int>(kProxyPage) : CVMFirstTimeSetupWizard::GetNextPage(currentPage);
    }
};

}  // namespace

TEST(ProxyConfigurePageWindowTest, AServiceThatCannotTakeTheProxyIsReportedAndTheCheckStillDecides)
{
    WxTestHarness& harness = WxTestHarness::Get();
    FakeMonitorAppServices services;
    corvane_test::FakeService online;
    online.SetRoutes(R"([{"path": "/check.txt", "body": "OK"}])");
    VelmorTrustedRoots::SetTestAuthority(online.AuthorityPEM().c_str());
    SetServiceHost(ServiceHostOnlineCheck, online.HostPort().c_str());
    HTTPSleepFunction previousSleep = SetHTTPSleepFunctionForTesting(&NoSleep);

    LockedSettingsManager manager;
    auto* wizard = new ProxyFirstWizard(nullptr, &manager);
    ProxyConfigurePage* page = wizard->proxyPage;
    std::vector<std::string> boxTexts;
    bool checked = false;
    harness.DriveNextModalDialog([&](wxDialog&) {
        harness.ProcessUntil([&] { return CurrentPage(wizard) == SetupWizardState::kProxyPage; });
        ASSERT_EQ(SetupWizardState::kProxyPage, CurrentPage(wizard));
        Type(page->serverField, "127.0.0.1:9");
        Type(page->passwordField, "no-user");
        // The proxy cannot be reached, so this check fails; then a direct one passes.
        {
            wizard_test::NestedDialogAnswer box([&](wxDialog& shown) {
                boxTexts = WxTestHarness::TextsOf(&shown);
                shown.EndModal(wxID_OK);
            });
            Press(wizard->FindWindow(wxID_FORWARD));
            EXPECT_TRUE(box.done) << "the failure is shown";
        }
        EXPECT_EQ(1, manager.fetches);
        EXPECT_STREQ("http://127.0.0.1:9", wizard->proxyString.GetString()) << "no user: no password";
        EXPECT_FALSE(wizard->online);
        EXPECT_EQ(SetupWizardState::kProxyPage, CurrentPage(wizard));
        bool named = false;
        for (const std::string& text : boxTexts) {
            named = named || text.find("Error configuring proxy settings") != std::string::npos;
        }
        EXPECT_TRUE(named) << ::testing::PrintToString(boxTexts);

        Type(page->serverField, "");
        {
            wizard_test::NestedDialogAnswer box([](wxDialog& shown) { shown.EndModal(wxID_OK); });
            Press(wizard->FindWindow(wxID_FORWARD));
            EXPECT_TRUE(box.done);
        }
        EXPECT_TRUE(wizard->online);
        EXPECT_EQ(SetupWizardState::kAccountPage, CurrentPage(wizard)) << "the check decided, not the failure";
        checked = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ(wxID_CANCEL, wizard->Run());
    harness.ProcessPending();
    EXPECT_TRUE(checked);

    VelmorOnlineCheck::Instance().ResetForTesting();
    SetHTTPSleepFunctionForTesting(previousSleep);
    SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
    VelmorTrustedRoots::SetTestAuthority(nullptr);
}
