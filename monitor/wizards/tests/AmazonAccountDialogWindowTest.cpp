// The storage account chooser under Xvfb: its entries (the managed account, the service's
// storage accounts, those added here, the add entry), the selection by name without regard to
// case, the add entry opening the add dialog (cancelled: the managed account; added: the new
// account selected), the hand-over of added accounts into settings, and a service that cannot
// give its settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/combobox.h>
#include <wx/textctrl.h>

#include "AddModifyAmazonAccountDialog.h"
#include "AmazonAccountDialog.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "FakeMonitorAppServices.h"
#include "FakeService.h"
#include "FirstTimeWizardTestSupport.h"
#include "StubManager.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// The service's settings as the chooser and the add dialog read them; keys always proven.
class AccountsManager : public dialogs_test::StubManager {
public:
    // Member initialisation has already built settings, so the account list is emptied here and
    // later holds just what a test puts in. That keeps the expected entries exact.
    AccountsManager()
    {
        settings.amazonAccounts.Clear(true);
        settings.loginTicket.Set("T1");
    }
    // Returns a new heap copy on each call, which the test below takes over in a unique_ptr.
    // Changes made to a copy do not come back into settings, so an account added through the
    // dialog stays unknown to this manager. With settingsFail set, the call throws before any copy
    // is made.
    GlobalConfig* GetActiveConfiguration() override
    {
        if (settingsFail) {
            throw CVException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", "%s", "The settings are locked.");
        }
        return new GlobalConfig(settings, false);
    }
    bool CheckAmazonS3Credentials(const char*, const char*) override { return true; }

    GlobalConfig settings;
    bool settingsFail = false;
};

// The account service the add dialog registers a new account with.
class AccountService {
public:
    // The fake is a member, so it is fully built before this body runs and can give its authority
    // and port. Both are needed: the host setting sends the dialog's request to the fake, and the
    // test authority lets its certificate be accepted.
    AccountService()
    {
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostAccount, fake.HostPort().c_str());
        fake.SetRoutes(R"([{"path": "/manageawsaccount.ashx", "body": "<Success/>"}])");
    }
    // Both settings outlive this object, so they are put back for the tests that follow. The body
    // of a destructor runs before the members are destroyed, so the fake still exists while the
    // host is being turned away from it.
    ~AccountService()
    {
        SetServiceHost(ServiceHostAccount, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }
    corvane_test::FakeService fake;
};

// Gives the texts in list order, so one comparison checks the content, the order and the number of
// entries.
std::vector<std::string> Entries(wxComboBox* list)
{
    std::vector<std::string> entries;
    for (unsigned i = 0; i < list->GetCount(); ++i) {
        entries.push_back(Utf8Of(list->GetString(i)));
    }
    return entries;
}

// Chooses an entry as a user does: the selection and its event in one step.
void ChooseEntry(wxComboBox* list, int entry)
{
    // In wxWidgets SetSelection changes the control without sending an event, so the event a
    // user's choice would cause is built by hand. Its number must match the selection, since a
    // handler may read either one.
    list->SetSelection(entry);
    wxCommandEvent event(wxEVT_COMBOBOX, list->GetId());
    event.SetEventObject(list);
    event.SetInt(entry);
    // ProcessEvent runs the handlers before it returns. A dialog that a handler opens modally has
    // therefore been closed again when ChooseEntry comes back, and callers can check the result on
    // their next line.
    list->GetEventHandler()->ProcessEvent(event);
}

// A null account becomes "(none)", so the managed account, for which the dialog gives null, can be
// recorded in the same list as real nicknames.
std::string Nickname(const ConfigAmazonAccount* account)
{
    return account != nullptr ? account->nickname.value.GetString() : "(none)";
}

}  // namespace

TEST(AmazonAccountDialogWindowTest, TheChooserListsTheAccountsAndAddsOneThroughTheAddDialog)
{
    WxTestHarness& harness = WxTestHarness::Get();
    FakeMonitorAppServices services;
    AccountService accountService;
    AccountsManager manager;
    manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Work", "AKWORK", "w"));
    manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Home", "AKHOME", "h"));

    // The positions used below follow from this set-up: managed account 0, Work 1, Home 2, add
    // entry 3. "HOME" has to find "Home" at 2.
    AmazonAccountDialog dialog(nullptr, wxID_ANY, "Select Amazon Account", "HOME", &manager, wxDefaultPosition,
                               wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialogBox");
    EXPECT_EQ((std::vector<std::string>{"Corvane Managed Account", "Work", "Home", "Add an S3 Account..."}),
              Entries(dialog.accountList));
    EXPECT_EQ(2, dialog.accountList->GetSelection()) << "selected by name without regard to case";
    ASSERT_NE(nullptr, dialog.GetAmazonAccount());
    EXPECT_EQ(CStr("AKHOME"), dialog.GetAmazonAccount()->accessKey.value);

    std::vector<std::string> seen;
    int result = harness.RunModal(dialog, [&](wxDialog& shown) {
        harness.Screenshot(&shown, "AmazonAccountDialogWindowTest.Chooser");

        // The add entry, cancelled: back to the managed account.
        {
            // The answer must be in place before the entry is chosen, because ChooseEntry does not
            // return until the add dialog is closed. The inner scope ends this answer before the
            // next one is set up.
            wizard_test::NestedDialogAnswer add([](wxDialog& addDialog) { addDialog.EndModal(wxID_CANCEL); });
            ChooseEntry(dialog.accountList, 3);
            EXPECT_TRUE(add.done);
        }
        EXPECT_EQ(0, dialog.accountList->GetSelection());
        seen.push_back(Nickname(dialog.GetAmazonAccount()));

        // The add entry, an account added: listed before the add entry and selected.
        {
            wizard_test::NestedDialogAnswer add([&](wxDialog& addDialog) {
                // The cast to a reference throws std::bad_cast if some other dialog came up, so
                // the fields of a wrong type are not touched.
                auto& fields = dynamic_cast<AddModifyAmazonAccountDialog&>(addDialog);
                fields.nicknameField->ChangeValue("Travel");
                fields.accessKeyField->ChangeValue("AKTRAVEL");
                fields.secretKeyField->ChangeValue("t");
                harness.Screenshot(&addDialog, "AmazonAccountDialogWindowTest.AddAccount");
                // OK is clicked rather than the dialog ended directly, so that the dialog's own
                // acceptance of the account runs. It can succeed because the manager accepts any
                // keys and the fake service answers with success.
                WxTestHarness::Click(addDialog.FindWindow(wxID_OK));
            });
            // Position 3 is still the add entry, as the cancelled attempt left the list unchanged.
            // Afterwards Travel takes position 3 and the add entry moves to 4.
            ChooseEntry(dialog.accountList, 3);
            EXPECT_TRUE(add.done);
        }
        EXPECT_EQ(
            (std::vector<std::string>{"Corvane Managed Account", "Work", "Home", "Travel", "Add an S3 Account..."}),
            Entries(dialog.accountList));
        seen.push_back(Nickname(dialog.GetAmazonAccount()));

        // Any other entry changes nothing.
        ChooseEntry(dialog.accountList, 1);
        seen.push_back(Nickname(dialog.GetAmazonAccount()));
        // Position 3 is now Travel, so this choice opens no dialog and needs no prepared answer.
        // It is also the account expected once the chooser has closed.
        ChooseEntry(dialog.accountList, 3);
        WxTestHarness::Click(shown.FindWindow(wxID_OK));
    });
    EXPECT_EQ(wxID_OK, result);
    // One value for each recorded choice: the cancelled add gives no account, the completed add
    // gives Travel, and position 1 gives Work.
    EXPECT_EQ((std::vector<std::string>{"(none)", "Travel", "Work"}), seen);
    ASSERT_NE(nullptr, dialog.GetAmazonAccount());
    EXPECT_EQ(CStr("AKTRAVEL"), dialog.GetAmazonAccount()->accessKey.value);

    // The added account goes into the caller's settings, once.
    std::unique_ptr<GlobalConfig> working(manager.GetActiveConfiguration());
    // The copy starts unmodified, so the flag seen after the hand-over can be put down to
    // MoveNewAccountsToConfig.
    EXPECT_FALSE(working->Modified());
    dialog.MoveNewAccountsToConfig(working.get());
    EXPECT_TRUE(working->Modified());
    std::vector<std::string> accounts;
    for (ConfigAmazonAccount* account = working->amazonAccounts.BeginIteration(); account != nullptr;
         account = working->amazonAccounts.NextItem(account)) {
        accounts.push_back(Nickname(account) + "/" + account->accessKey.value.GetString());
    }
    EXPECT_EQ((std::vector<std::string>{"Work/AKWORK", "Home/AKHOME", "Travel/AKTRAVEL"}), accounts);
    // The list is filled again from the manager's settings, which still hold just Work and Home
    // because Travel went into the separate working copy. The empty name selects the managed
    // account at 0.
    dialog.PopulateComboxBox("");
    EXPECT_EQ((std::vector<std::string>{"Corvane Managed Account", "Work", "Home", "Add an S3 Account..."}),
              Entries(dialog.accountList))
        << "moved out of the dialog";
    EXPECT_EQ(0, dialog.accountList->GetSelection());
}

TEST(AmazonAccountDialogWindowTest, AGoneAccountSelectsNothingAndUnreadableSettingsLeaveOnlyTheFixedEntries)
{
    WxTestHarness& harness = WxTestHarness::Get();
    AccountsManager manager;
    manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Work", "AKWORK", "w"));
    {
        AmazonAccountDialog dialog(nullptr, wxID_ANY, "Select Amazon Account", "Deleted Meanwhile", &manager);
        // The selection has to be checked as well as the account: GetAmazonAccount gives null both
        // here and for the managed account, and only wxNOT_FOUND tells a missing name from entry
        // 0.
        EXPECT_EQ(wxNOT_FOUND, dialog.accountList->GetSelection());
        EXPECT_EQ(nullptr, dialog.GetAmazonAccount());
    }

    manager.settingsFail = true;
    std::vector<std::string> boxTexts;
    // Prepared before the dialog is built, since building it already reads the settings and so
    // meets the failure. Without an answer waiting, the modal box would hold up the test.
    corvane_test::ModalSequence box({[&](wxDialog& shown) {
        boxTexts = WxTestHarness::TextsOf(&shown);
        shown.EndModal(wxID_OK);
    }});
    AmazonAccountDialog dialog(nullptr, wxID_ANY, "Select Amazon Account", "", &manager);
    // Events are run until the box has been answered, so the test does not depend on whether the
    // constructor itself or a later event shows it.
    harness.ProcessUntil([&] { return box.Done(); });
    EXPECT_TRUE(box.Done()) << "the failure is shown";
    bool named = false;
    for (const std::string& text : boxTexts) {
        // One matching text is enough, because TextsOf may also return other texts of the box, and
        // the message may carry more than this phrase.
        named = named || text.find("Error obtaining configuration") != std::string::npos;
    }
    EXPECT_TRUE(named) << ::testing::PrintToString(boxTexts);
    EXPECT_EQ((std::vector<std::string>{"Corvane Managed Account", "Add an S3 Account..."}),
              Entries(dialog.accountList));
    EXPECT_EQ(0, dialog.accountList->GetSelection());
}
