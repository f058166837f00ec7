// The storage account page's failures, with a manager that fails where the test says: a key
// check that cannot be made is shown and keeps the user on the page with nothing stored; a disk
// search that fails after the account was stored shows the storage's reason in the page's error
// panel and keeps the page, the account staying stored and on the disk.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "AmazonAccountPage.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMFirstTimeSetupWizard.h"
#include "FirstTimeWizardTestSupport.h"
#include "StubManager.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"
#include "wxHyperLink.h"

using corvane_test::WxTestHarness;
using wizard_test::CurrentPage;
using wizard_test::Press;
using wizard_test::Type;

namespace {

class FailingManager : public dialogs_test::StubManager {
public:
    int GetPlatform() override { return 2; }
    bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override
    {
        checks.push_back(std::string(accessKey) + "/" + secretKey);
        if (checkFails) {
            throw CVException(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport");
        }
        return true;
    }
    GlobalConfig* GetActiveConfiguration() override
    {
        auto* copy = new GlobalConfig(settings, false);
        return copy;
    }
    void Reconfigure(GlobalConfig* configuration) override
    {
        std::unique_ptr<GlobalConfig> taken(configuration);
        ++reconfigures;
        settings.amazonAccounts.Clear(true);
        for (ConfigAmazonAccount* account = taken->amazonAccounts.BeginIteration(); account != nullptr;
             account = taken->amazonAccounts.NextItem(account)) {
            settings.amazonAccounts.PutRear(new ConfigAmazonAccount(*account, false));
        }
    }
    VelmorList<FoundBucketInfo, VNullMutex>* GetBucketList() override
    {
        throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "GET /", 403, "",
                          "<Error><Code>InvalidAccessKeyId</Code><Message>No such key</Message></Error>");
    }

    GlobalConfig settings;
    bool checkFails = true;
    int reconfigures = 0;
    std::vector<std::string> checks;
};

// The real wizard showing only the storage account page, logged in.
class StorageAccountOnlyWizard : public CVMFirstTimeSetupWizard {
public:
    StorageAccountOnlyWizard(ICVManager* manager) : CVMFirstTimeSetupWizard(nullptr, manager) { loggedIn = true; }
    int GetNextPage(int currentPage) override
    {
        return currentPage == 0 ? static_cast<int>(kAmazonAccountPage) : static_cast<int>(kCompletePage);
    }
    int Finish() override { return kFinishDone; }
};

}  // namespace

TEST(AmazonAccountPageWindowTest, AFailedKeyCheckOrDiskSearchKeepsThePageWithItsReason)
{
    WxTestHarness& harness = WxTestHarness::Get();
    FailingManager manager;
    manager.settings.amazonAccounts.Clear(true);
    auto* wizard = new StorageAccountOnlyWizard(&manager);
    wizard->currentBucket->accessKey = "AKTYPED";
    AmazonAccountPage* page = wizard->amazonAccountPage;
    std::vector<std::string> boxTexts;
    bool checked = false;
    harness.DriveNextModalDialog([&](wxDialog&) {
        harness.ProcessUntil([&] { return CurrentPage(wizard) == SetupWizardState::kAmazonAccountPage; });
        ASSERT_EQ(SetupWizardState::kAmazonAccountPage, CurrentPage(wizard));
        EXPECT_EQ(0u, page->accessKeyList->GetCount());
        EXPECT_EQ("AKTYPED", Utf8Of(page->accessKeyList->GetValue())) << "no detected account: the disk's key";
        Type(page->secretKeyField, "typed-secret");

        // The check cannot be made: its error is shown and the page stays; nothing is stored.
        {
            wizard_test::NestedDialogAnswer box([&](wxDialog& shown) {
                boxTexts = WxTestHarness::TextsOf(&shown);
                shown.EndModal(wxID_OK);
            });
            Press(wizard->FindWindow(wxID_FORWARD));
            EXPECT_TRUE(box.done) << "an error box was shown";
        }
        EXPECT_EQ(SetupWizardState::kAmazonAccountPage, CurrentPage(wizard));
        EXPECT_EQ((std::vector<std::string>{"AKTYPED/typed-secret"}), manager.checks);
        EXPECT_EQ(0, manager.reconfigures);
        EXPECT_EQ(CStr(""), wizard->currentBucket->accessKey);
        bool named = false;
        for (const std::string& text : boxTexts) {
            named = named || text.find("unable to communicate with the service") != std::string::npos;
        }
        EXPECT_TRUE(named) << ::testing::PrintToString(boxTexts);

        // Proven, stored, but the disk search fails: the storage's reason in the error panel.
        manager.checkFails = false;
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(SetupWizardState::kAmazonAccountPage, CurrentPage(wizard));
        EXPECT_EQ(1, manager.reconfigures);
        ASSERT_EQ(1, manager.settings.amazonAccounts.Count());
        EXPECT_EQ(CStr("AKTYPED"), manager.settings.amazonAccounts.GetFirst()->accessKey.value);
        EXPECT_EQ(CStr("My Amazon S3 Account"), manager.settings.amazonAccounts.GetFirst()->nickname.value);
        EXPECT_EQ(CStr("AKTYPED"), wizard->currentBucket->accessKey) << "the account stays on the disk";
        EXPECT_TRUE(page->errorTitle->IsShown());
        EXPECT_TRUE(page->signUpLink->IsShown());
        EXPECT_TRUE(page->billingLink->IsShown());
        // Compared without the line breaks the wrapping adds.
        EXPECT_EQ("The Access Key ID you entered is not valid. We recommend you copy and paste the key from the "
                  "Amazon site to avoid errors.",
                  Unwrapped(page->errorDetails->GetLabel()));
        harness.Screenshot(wizard, "AmazonAccountPageWindowTest.ErrorPanel");
        checked = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ(wxID_CANCEL, wizard->Run());
    harness.ProcessPending();
    EXPECT_TRUE(checked);
}
