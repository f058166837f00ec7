// The storage account page in the real first-time wizard against a real service: the storage
// accounts the account service names after the login fill the key list; missing keys ask first;
// the service proves the keys on the Swift peer, refusing a wrong secret; a proven account
// replaces the service's entry with the same access key, and coming back keeps its secret behind
// the mask.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/combobox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "AmazonAccountPage.h"
#include "FirstTimeWizardTestSupport.h"

using corvane_test::WxTestHarness;
using wizard_test::AnsweredBoxes;
using wizard_test::CurrentPage;
using wizard_test::Press;
using wizard_test::Type;
using wizard_test::WizardEndingAfter;

namespace {

class AmazonAccountPageServiceTest : public wizard_test::FirstTimeWizardTest {
protected:
    // Asks the manager for its configuration anew on each call, so the result shows what is stored
    // at that moment and not what the page holds. Each account reads nickname/access key/secret,
    // in list order, which makes a replaced entry's new place visible.
    std::vector<std::string> ServiceAccounts()
    {
        std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
        std::vector<std::string> accounts;
        for (ConfigAmazonAccount* account = active->amazonAccounts.BeginIteration(); account != nullptr;
             account = active->amazonAccounts.NextItem(account)) {
            accounts.push_back(std::string(account->nickname.value.GetString()) + "/" +
                               account->accessKey.value.GetString() + "/" + account->secretKey.value.GetString());
        }
        return accounts;
    }
};

// One account as the account service reports it, with no secret key held there. The values go into
// the XML unescaped, so they must not contain markup characters.
std::string AwsAccount(const std::string& nickname, const std::string& accessKey)
{
    return "<AwsAccount><Nickname>" + nickname + "</Nickname><AccessKey>" + accessKey +
           "</AccessKey><HasSecretKey>0</HasSecretKey></AwsAccount>";
}

std::vector<std::string> Entries(wxComboBox* list)
{
    std::vector<std::string> entries;
    for (unsigned i = 0; i < list->GetCount(); ++i) {
        entries.push_back(Utf8Of(list->GetString(i)));
    }
    return entries;
}

}  // namespace

TEST_F(AmazonAccountPageServiceTest, TheServiceProvesTheKeysAndTheAccountReplacesItsEntryWithoutGrowingTheList)
{
    // The peer's own key pair is what the service can prove, so the wrong and the right secret
    // below differ in their outcome through a real check.
    const std::string key = Peer().s3AccessKey;
    const std::string secret = Peer().s3SecretKey;
    wizard_test::Answers answers;
    answers.awsAccounts =
        "<Success><AwsAccounts>" + AwsAccount("Peer", key) + AwsAccount("", "AKNONAME") + "</AwsAccounts></Success>";
    Answer(answers);
    GlobalConfig* settings = NewServiceSettings();
    // This entry shares its access key with the account reported as Peer but has another nickname
    // and secret. It is the one that must give way later, while Other must come through unchanged.
    settings->amazonAccounts.PutRear(ConfigAmazonAccount::Create("Stale", key.c_str(), "stale-secret"));
    settings->amazonAccounts.PutRear(ConfigAmazonAccount::Create("Other", "AKOTHER", "other-secret"));
    manager->SetConfig(settings);
    auto* wizard = new WizardEndingAfter(Serve(), SetupWizardState::kAmazonAccountPage);
    AmazonAccountPage* page = wizard->amazonAccountPage;
    AnsweredBoxes boxes;
    // Set as the callback's last step but one. A failed ASSERT leaves just the lambda, and a
    // callback that was not run reports nothing, so the flag is checked after Run.
    bool reachedEnd = false;
    // Registered before Run, which blocks until the wizard closes; the steps inside are carried
    // out while it is open.
    harness->DriveNextModalDialog([&](wxDialog&) {
        LogIn(wizard);
        WaitForPage(wizard, SetupWizardState::kAmazonAccountPage);
        // The list shows the accounts named in the login answer, not the Stale and Other entries
        // of the service's settings. An account without a nickname keeps the separator, giving ":
        // AKNONAME".
        EXPECT_EQ((std::vector<std::string>{"Peer: " + key, ": AKNONAME"}), Entries(page->accessKeyList));
        EXPECT_EQ(0, page->accessKeyList->GetSelection());
        EXPECT_EQ("", Utf8Of(page->secretKeyField->GetValue()));
        EXPECT_TRUE(page->secretKeyField->HasFlag(wxTE_PASSWORD)) << "the secret key is masked";
        EXPECT_FALSE(page->errorTitle->IsShown()) << "the error panel is hidden when the page is shown";
        harness->Screenshot(wizard, "AmazonAccountPageServiceTest.StorageAccountPage");

        // No secret: asked first; Cancel keeps the page and nothing is checked.
        boxes.answers = {wxCANCEL};
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(SetupWizardState::kAmazonAccountPage, CurrentPage(wizard));
        // An ASSERT, because the next check reads boxes.shown[0], which must exist. The same holds
        // for the second box further down.
        ASSERT_EQ(1u, boxes.shown.size());
        EXPECT_EQ("Key missing: Do you want to continue without entering Amazon S3 credentials?\n\nIf you wish to add "
                  "Amazon S3 credentials in the future you can do so with the Corvane Account panel.",
                  boxes.shown[0]);

        // A wrong secret: the service cannot prove it; nothing is stored.
        Type(page->secretKeyField, "MARKER-SECRET-9");
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(SetupWizardState::kAmazonAccountPage, CurrentPage(wizard));
        ASSERT_EQ(2u, boxes.shown.size());
        EXPECT_EQ("Key Verification Error: Unable to verify your Amazon S3 credentials.  Please clear both fields in "
                  "order to continue without configuring a personal Amazon S3 account.",
                  boxes.shown[1]);
        // The old entry still has its stale secret and its first place, so the refused keys
        // neither changed nor moved it.
        EXPECT_EQ((std::vector<std::string>{"Stale/" + key + "/stale-secret", "Other/AKOTHER/other-secret"}),
                  ServiceAccounts());
        EXPECT_EQ(CStr(""), wizard->currentBucket->accessKey);
        EXPECT_EQ(std::string::npos, events.AllText().find("MARKER-SECRET-9")) << "no report holds the secret";

        // The right secret: the entry with that key is replaced at the rear; the disk uses it.
        Type(page->secretKeyField, "  " + secret + " ");
        // The secret was typed with blanks around it. The account expected below holds the bare
        // secret, so the blanks must be gone before it is checked and stored.
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kCompletePage);
        // The count is still the two boxes from before: a proven account moves on without a
        // question.
        EXPECT_EQ(2u, boxes.shown.size());
        EXPECT_EQ((std::vector<std::string>{"Other/AKOTHER/other-secret", "Peer/" + key + "/" + secret}),
                  ServiceAccounts());
        EXPECT_EQ(CStr(key.c_str()), wizard->currentBucket->accessKey);
        EXPECT_EQ(BucketAccountOwnS3, wizard->currentBucket->accountType);

        // Shown again: the chosen entry, the proven secret behind the mask, which keeps it.
        ASSERT_TRUE(page->TransferDataToWindow());
        EXPECT_EQ(0, page->accessKeyList->GetSelection());
        // The field holds a fixed row of asterisks in place of the secret. Reading the page back
        // must take that row as "unchanged", or the asterisks would be stored as the new secret.
        EXPECT_EQ("***************", Utf8Of(page->secretKeyField->GetValue()));
        ASSERT_TRUE(page->TransferDataFromWindow());
        EXPECT_EQ(CStr(secret.c_str()), page->EnteredAccount().secretKey.value);
        reachedEnd = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ(wxID_CANCEL, wizard->Run());
    harness->ProcessPending();
    EXPECT_TRUE(reachedEnd);
}

TEST_F(AmazonAccountPageServiceTest, BothKeysLeftEmptyPassThePageWithoutAStorageAccount)
{
    wizard_test::Answers answers;
    answers.awsAccounts = "<Success><AwsAccounts>" + AwsAccount("Work", "AKWORK") + "</AwsAccounts></Success>";
    Answer(answers);
    manager->SetConfig(NewServiceSettings());
    auto* wizard = new WizardEndingAfter(Serve(), SetupWizardState::kAmazonAccountPage);
    // A key is put on the disk beforehand, so that finding it empty at the end shows the page
    // cleared it and not that it was empty all along.
    wizard->currentBucket->accessKey = "AKLEFTOVER";
    AmazonAccountPage* page = wizard->amazonAccountPage;
    AnsweredBoxes boxes;
    bool reachedEnd = false;
    harness->DriveNextModalDialog([&](wxDialog&) {
        LogIn(wizard);
        WaitForPage(wizard, SetupWizardState::kAmazonAccountPage);
        // The detected entry's text edited away: a typed (empty) key, not the detected one.
        page->accessKeyList->ChangeValue("");
        // With the text edited away, both fields are empty although the service had reported the
        // account Work. The page must go by the text and not fall back on AKWORK.
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kCompletePage);
        // One box comes up and no answer was queued for it, yet the wizard moves on. In the test
        // above, wxCANCEL had to be queued to stay on the page.
        EXPECT_EQ(1u, boxes.shown.size());
        EXPECT_EQ(CStr(""), page->EnteredAccount().accessKey.value);
        EXPECT_EQ(CStr(""), wizard->currentBucket->accessKey) << "the disk is left without a storage account";
        reachedEnd = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ(wxID_CANCEL, wizard->Run());
    harness->ProcessPending();
    EXPECT_TRUE(reachedEnd);
    // Read from the manager after the wizard has closed, so a late store would be noticed too.
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    EXPECT_EQ(0, active->amazonAccounts.Count()) << "nothing was stored";
}
