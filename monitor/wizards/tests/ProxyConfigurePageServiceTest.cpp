// The proxy page in the real first-time wizard against a real service, with the fake online
// check: a failing check keeps showing the page, a passing one moves on to the login page; the
// proxy typed reaches the service's settings only when it changes them; the page shows the
// wizard's packed proxy string; the error-details link shows the stored report of the last
// failed check.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/choice.h>
#include <wx/hyperlink.h>
#include <wx/textctrl.h>

#include "CVMDebugDialog.h"
#include "FirstTimeWizardTestSupport.h"
#include "ProxyConfigurePage.h"
#include "VelmorOnlineCheck.h"
#include "wxHyperLink.h"

using corvane_test::WxTestHarness;
using wizard_test::CurrentPage;
using wizard_test::Press;
using wizard_test::Type;

namespace {

class ProxyConfigurePageServiceTest : public wizard_test::FirstTimeWizardTest {
protected:
    void TearDown() override
    {
        // The page and the service both set the process-wide check's proxy.
        VelmorOnlineCheck::Instance().ResetForTesting();
        wizard_test::FirstTimeWizardTest::TearDown();
    }

    size_t ConfigurationChanges() { return events.Events("config").size(); }

    std::string ServiceProxy()
    {
        std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
        return active->proxyServer.GetPackedString().GetString();
    }
};

void ChooseType(wxChoice* list, int entry)
{
    list->SetSelection(entry);
    wxCommandEvent event(wxEVT_CHOICE, list->GetId());
    event.SetEventObject(list);
    event.SetInt(entry);
    list->GetEventHandler()->ProcessEvent(event);
}

CVMDebugDialog* ShownDebugDialog()
{
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<CVMDebugDialog*>(window);
        if (dialog != nullptr && !dialog->IsBeingDeleted() && dialog->IsShownOnScreen()) {
            return dialog;
        }
    }
    return nullptr;
}

}  // namespace

TEST_F(ProxyConfigurePageServiceTest, AFailingCheckRepeatsThePageAndTheProxyReachesTheServiceOnlyWhenItChanges)
{
    wizard_test::Answers offline;
    offline.check = "MAINTENANCE window";
    Answer(offline);
    manager->SetConfig(NewServiceSettings());
    auto* wizard = new CVMFirstTimeSetupWizard(nullptr, Serve());
    ProxyConfigurePage* page = wizard->proxyPage;
    std::vector<int> history;
    bool reachedLogin = false;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kStartPage);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kProxyPage);
        EXPECT_NE(std::string::npos, std::string(wizard->onlineCheckError.GetString()).find("MAINTENANCE window"));
        EXPECT_EQ("HTTP/1.1", Utf8Of(page->typeList->GetStringSelection()));
        EXPECT_TRUE(page->passwordField->HasFlag(wxTE_PASSWORD)) << "the proxy password is masked";
        harness->Screenshot(wizard, "ProxyConfigurePageServiceTest.ProxyPage");

        // Nothing typed and no proxy at the service: nothing is sent, but the check runs again.
        const size_t changes = ConfigurationChanges();
        const size_t checks = RequestPaths("/check.txt").size();
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(SetupWizardState::kProxyPage, CurrentPage(wizard)) << "the check still fails";
        EXPECT_EQ(changes, ConfigurationChanges());
        EXPECT_EQ(checks + 1, RequestPaths("/check.txt").size());
        EXPECT_EQ(std::vector<int>{SetupWizardState::kStartPage}, wizard->GetHistoryIds());

        // A SOCKS4A proxy with a user and no password: packed with its scheme and ":@".
        ChooseType(page->typeList, 3);
        Type(page->serverField, "127.0.0.1:9");
        Type(page->userNameField, "u");
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(SetupWizardState::kProxyPage, CurrentPage(wizard)) << "nothing answers through that proxy";
        EXPECT_STREQ("socks4a://u:@127.0.0.1:9", wizard->proxyString.GetString());
        EXPECT_EQ(changes + 1, ConfigurationChanges());
        EXPECT_EQ("socks4a://u:@127.0.0.1:9", ServiceProxy());
        {
            std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
            EXPECT_EQ(ProxyTypeSOCKS4A, active->proxyServer.proxyType.Get());
        }

        // The same proxy again: the service already holds it, nothing is sent.
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(changes + 1, ConfigurationChanges());

        // Shown again, the page shows the wizard's packed string, type included.
        Press(wizard->FindWindow(wxID_BACKWARD));
        WaitForPage(wizard, SetupWizardState::kStartPage);
        EXPECT_STREQ("socks4a://u:@127.0.0.1:9", wizard->proxyString.GetString()) << "Back stores the fields too";
        wizard->proxyString = "socks5://x:MARKER-PW-7@127.0.0.1:9";
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kProxyPage);
        EXPECT_EQ("SOCKS5", Utf8Of(page->typeList->GetStringSelection()));
        EXPECT_EQ("127.0.0.1:9", Utf8Of(page->serverField->GetValue()));
        EXPECT_EQ("x", Utf8Of(page->userNameField->GetValue()));
        EXPECT_EQ("MARKER-PW-7", Utf8Of(page->passwordField->GetValue()));

        // Sent to the service and tried: the proxy password shows in no report.
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(SetupWizardState::kProxyPage, CurrentPage(wizard));
        EXPECT_EQ(changes + 2, ConfigurationChanges());
        EXPECT_EQ(std::string::npos, std::string(wizard->onlineCheckError.GetString()).find("MARKER-PW-7"));
        EXPECT_EQ(std::string::npos, events.AllText().find("MARKER-PW-7"));

        // The error details: the stored report of the last failed check, in its own window.
        const std::string stored = wizard->onlineCheckError.GetString();
        ASSERT_FALSE(stored.empty());
        wxHyperlinkEvent click(page->errorDetailsLink, page->errorDetailsLink->GetId(), wxEmptyString);
        page->errorDetailsLink->GetEventHandler()->ProcessEvent(click);
        harness->ProcessUntil([] { return ShownDebugDialog() != nullptr; });
        CVMDebugDialog* details = ShownDebugDialog();
        ASSERT_NE(nullptr, details);
        EXPECT_EQ("Connection Test Failed", Utf8Of(details->GetTitle()));
        EXPECT_EQ(stored, Utf8Of(details->text->GetValue()));
        EXPECT_TRUE(details->destroyOnClose);
        harness->Screenshot(details, "ProxyConfigurePageServiceTest.ConnectionTestFailed");
        details->Close();
        harness->ProcessUntil([] { return ShownDebugDialog() == nullptr; });

        // The server emptied and the Internet reachable: the service's proxy is switched off and
        // the wizard goes on to the login page.
        Answer(wizard_test::Answers());
        Type(page->serverField, "");
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kAccountPage);
        EXPECT_STREQ("", wizard->proxyString.GetString());
        EXPECT_EQ("", ServiceProxy());
        history = wizard->GetHistoryIds();
        reachedLogin = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ(wxID_CANCEL, wizard->Run());
    harness->ProcessPending();
    EXPECT_TRUE(reachedLogin);
    EXPECT_EQ((std::vector<int>{SetupWizardState::kStartPage, SetupWizardState::kProxyPage}), history);
}

TEST_F(ProxyConfigurePageServiceTest, BeforeAnyFailedCheckTheDetailsWindowOpensEmpty)
{
    manager->SetConfig(NewServiceSettings());
    auto* wizard = new CVMFirstTimeSetupWizard(nullptr, Serve());
    ProxyConfigurePage* page = wizard->proxyPage;
    wxHyperlinkEvent click(page->errorDetailsLink, page->errorDetailsLink->GetId(), wxEmptyString);
    page->errorDetailsLink->GetEventHandler()->ProcessEvent(click);
    harness->ProcessUntil([] { return ShownDebugDialog() != nullptr; });
    CVMDebugDialog* details = ShownDebugDialog();
    ASSERT_NE(nullptr, details);
    EXPECT_EQ("", Utf8Of(details->text->GetValue()));
    details->Close();
    harness->ProcessUntil([] { return ShownDebugDialog() == nullptr; });
    wizard->Destroy();
    harness->ProcessPending();
}
