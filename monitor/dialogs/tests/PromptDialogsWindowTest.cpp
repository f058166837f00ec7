// The prompts and account dialogs under Xvfb: the text prompts, the account and key prompts
// (the secret-key prompt over the real service RPC object through the relay fake), the
// storage-account dialog against a fake of the account service, the generic password prompt,
// the proxy dialog and the password panel; with a screenshot of each.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include "AccountPrompts.h"
#include "AddModifyAmazonAccountDialog.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMMultilineTextDialog.h"
#include "CVMProxyDialog.h"
#include "CVManagerProxy.h"
#include "CVStaticText.h"
#include "FakeMonitorAppServices.h"
#include "FakeService.h"
#include "ManagerMethodHandlers.h"
#include "PasswordPromptDialog.h"
#include "RecordingManager.h"
#include "ServiceBench.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::FakeService;
using corvane_test::WxTestHarness;
using testsupport::RecordingManager;

namespace {

// The lookup goes by window id, not by label, and gives a null pointer when no button carries the
// id. One case below relies on that null to show that a button is absent.
wxButton* ButtonWithId(wxWindow* dialog, int id)
{
    return WxTestHarness::Find<wxButton>(dialog, [id](wxButton* b) { return b->GetId() == id; });
}

// Sends the field's text-enter command instead of a key stroke, so a test covers the dialog's
// reaction to the event and not the keyboard path before it.
void PressEnter(wxTextCtrl* field)
{
    WxTestHarness::PostCommand(field, wxEVT_TEXT_ENTER);
}

// rfind with position 0 can match just at the start of the string, which makes this a "starts
// with" test. Calls are recorded with their arguments, so "SaveConfig" finds "SaveConfig(2)"; it
// would equally find a longer method name that begins the same way.
bool Called(const RecordingManager& manager, const std::string& prefix)
{
    for (const std::string& call : manager.calls) {
        if (call.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Settings with one disk of the storage account "AKDISK" and no stored account for it.
std::unique_ptr<GlobalConfig> SettingsWithDisk(int& diskId)
{
    auto config = std::make_unique<GlobalConfig>();
    // Created with a plain new and not deleted here, because the disk is handed over to the
    // configuration two steps further on.
    auto* disk = new BucketConfig();
    disk->bucketName.Set("Photos");
    disk->accessKey.Set("AKDISK");
    config->AddBucketConfig(disk);
    // Read after the disk was added, so that tests look it up by the id it carries inside the
    // configuration.
    diskId = disk->bucketID.value;
    // The one stored account has another access key, so looking up "AKDISK" finds no secret. It
    // also serves as a bystander: the secret-key test checks that "other-secret" survives the
    // change.
    config->amazonAccounts.PutRear(ConfigAmazonAccount::Create("Other", "AKOTHER", "other-secret"));
    return config;
}

// An event receiver whose callbacks do nothing, for creating a manager proxy in a test that does
// not look at events. It is declared before the proxy there, so it is destroyed after it.
class NoEvents : public CorvaneManagerEvents {
public:
    void OnBackupFileList(BackupThreadSearchData*, DeletedFileList*, int, int, int) override {}
    void OnConfigurationChanged() override {}
    void OnDebugPrint(const char*) override {}
    void OnException(ExceptionType, const CVException&, const char*) override {}
    void OnClearException(int) override {}
    void OnMapDrive(const char*, int, const char*, bool) override {}
    void OnUnmapDrive(const char*) override {}
    void OnFileSync(const char*, FileSystemEntity, FileSystemOperation) override {}
    void OnRefreshSyncFolderIcon(const char*) override {}
    void OnMoveToTrashOrDelete(const char*) override {}
    void OnShowConfiguration(ShowableConfiguration) override {}
};

// The account service's fake, reached as the monitor reaches it.
class AccountServiceFake {
public:
    // Both settings reach beyond this object, which is why the destructor has to undo them. The
    // member fake is fully built before this body runs, so its certificate authority and port can
    // be asked for here.
    AccountServiceFake()
    {
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostAccount, fake.HostPort().c_str());
    }
    // The body runs before the member fake is destroyed, so the host is turned away from the fake
    // while that still exists. Nothing remembers the earlier host: a fixed loopback address is put
    // in its place.
    ~AccountServiceFake()
    {
        SetServiceHost(ServiceHostAccount, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }
    // Copies the request paths in the order in which the fake lists them, query string included.
    // Each call reads the list anew, so a result kept from earlier does not grow with later
    // requests.
    std::vector<std::string> Paths()
    {
        std::vector<std::string> paths;
        for (const corvane_test::FakeRequest& request : fake.Requests()) {
            paths.push_back(request.Get("path"));
        }
        return paths;
    }
    // Public because tests set the routes and clear the recorded requests on it directly.
    FakeService fake;
};

}  // namespace

// Each block builds its own dialog, so neither typed text nor a result can leak from one prompt
// into the next. The blocks cover Enter, a Clear that is not confirmed, a confirmed Clear, and a
// prompt without the Clear option.
TEST(PasswordPromptDialogTest, EnterAcceptsAndClearAsksFirst)
{
    WxTestHarness& harness = WxTestHarness::Get();
    {
        PasswordPromptDialog dialog(nullptr, wxID_ANY, "Password required to start", wxDefaultPosition,
                                    wxSize(430, 250), wxDEFAULT_DIALOG_STYLE, "dialogBox",
                                    PasswordPromptDialog::kOfferClear);
        // RunModal returns the code the dialog ended with, and the callback acts as the user while
        // the dialog is up. Whatever must be seen in the open dialog has to be read inside the
        // callback.
        int result = harness.RunModal(dialog, [&](wxDialog& shown) {
            harness.Screenshot(&shown, "PasswordPromptDialogTest.Prompt");
            // The blanks at both ends belong to the password: the same text, untrimmed, is
            // expected in dialog.password afterwards.
            dialog.passwordField->ChangeValue(" typed secret ");
            PressEnter(dialog.passwordField);
        });
        EXPECT_EQ(result, wxID_OK);
        EXPECT_EQ(Utf8Of(dialog.password), " typed secret ");
    }
    {
        // "Clear..." answered with Cancel: the dialog stays with the typed text; then Cancel.
        MessageBoxAnswers answers(wxCANCEL);
        PasswordPromptDialog dialog(nullptr, wxID_ANY, "Password required to configure", wxDefaultPosition,
                                    wxSize(430, 250), wxDEFAULT_DIALOG_STYLE, "dialogBox",
                                    PasswordPromptDialog::kOfferClear);
        std::string textAfterClear;
        bool stillShown = false;
        int result = harness.RunModal(dialog, [&](wxDialog& shown) {
            dialog.passwordField->ChangeValue("kept");
            WxTestHarness::Click(ButtonWithId(&shown, wxID_CLEAR));
            // The click leads to a confirmation that MessageBoxAnswers answers and records.
            // Waiting for the record makes sure the question was really asked before the state of
            // the prompt is read.
            harness.ProcessUntil([&] { return !answers.asked.empty(); });
            // Has to be captured before the Cancel click below, which ends the dialog whatever
            // Clear did.
            stillShown = shown.IsModal();
            textAfterClear = Utf8Of(dialog.passwordField->GetValue());
            WxTestHarness::Click(ButtonWithId(&shown, wxID_CANCEL));
        });
        EXPECT_EQ(result, wxID_CANCEL);
        EXPECT_TRUE(stillShown);
        EXPECT_EQ(textAfterClear, "kept");
        ASSERT_EQ(answers.asked.size(), 1u);
        // A recorded question has the form "title: text [buttons]", so this one comparison covers
        // the title, the wording and the choice of buttons.
        EXPECT_EQ(answers.asked[0], "Clear Settings: If you clear your settings, you will have to reconfigure Corvane, "
                                    "including your backup options. This operation can not be undone. [OK/Cancel]");
        EXPECT_TRUE(answers.styles[0] & wxICON_WARNING);
    }
    {
        // This time the confirmation is answered with OK. No clearSettings callback is set, so the
        // prompt itself clears nothing and reports wxID_CLEAR to its caller.
        MessageBoxAnswers answers(wxOK);
        PasswordPromptDialog dialog(nullptr, wxID_ANY, "Password required to configure", wxDefaultPosition,
                                    wxSize(430, 250), wxDEFAULT_DIALOG_STYLE, "dialogBox",
                                    PasswordPromptDialog::kOfferClear);
        // Put in beforehand to show that Clear empties the member: neither this old value nor the
        // text typed below may come back with wxID_CLEAR.
        dialog.password = "stale";
        int result = harness.RunModal(dialog, [&](wxDialog& shown) {
            dialog.passwordField->ChangeValue("typed");
            WxTestHarness::Click(ButtonWithId(&shown, wxID_CLEAR));
        });
        EXPECT_EQ(result, wxID_CLEAR);
        EXPECT_TRUE(dialog.password.empty());
    }
    {
        // Without the option there is no "Clear..." button.
        PasswordPromptDialog dialog(nullptr, wxID_ANY, "Password", wxDefaultPosition, wxSize(430, 250));
        EXPECT_EQ(ButtonWithId(&dialog, wxID_CLEAR), nullptr);
    }
}

// With the clearing handed to the prompt: a service that refuses because of its monitor password
// gets the administrator's way shown and the prompt stays; another failure is shown as it is; a
// clearing that works ends the prompt.
TEST(PasswordPromptDialogTest, ClearThatTheServiceRefusesShowsHowTheAdministratorClearsIt)
{
    WxTestHarness& harness = WxTestHarness::Get();
    struct Case {
        CVExceptionCode code;  // 0: the clearing works
        std::string shown;     // the second message box ("" when none)
        int result;
    };
    // Message boxes are recorded with their title in front, hence the prefix. Taking the text from
    // the dialog's own constant keeps the test valid when the wording changes.
    const std::string administrator =
        std::string("Clear Settings: ") + PasswordPromptDialog::kAdministratorMustClearText;
    // Two different codes lead to the administrator text, a connection failure shows the
    // exception's own message behind a fixed lead-in, and code 0 stands for success and has no
    // second box.
    const Case cases[] = {
        {xMethodCallBeforeHello, administrator, wxID_CANCEL},
        {xSettingsPasswordInvalid, administrator, wxID_CANCEL},
        {xConnectFailed, "Clear Settings: Unable to clear the settings: no route to the service", wxID_CANCEL},
        {static_cast<CVExceptionCode>(0), "", wxID_CLEAR},
    };
    for (const Case& c : cases) {
        // Names the exception code in the output of a failed check, since all cases run through
        // the same lines.
        SCOPED_TRACE(c.code);
        MessageBoxAnswers answers(wxOK);
        PasswordPromptDialog dialog(nullptr, wxID_ANY, "Password required to start", wxDefaultPosition,
                                    wxSize(430, 250), wxDEFAULT_DIALOG_STYLE, "dialogBox",
                                    PasswordPromptDialog::kOfferClear);
        int cleared = 0;
        // The callback runs inside the dialog's handling of the click, so the dialog has to catch
        // what it throws. Counting comes before throwing, so a refused attempt counts too and 1 is
        // the right number in every case.
        dialog.clearSettings = [&] {
            ++cleared;
            // This case needs its own text because the message is expected in the box. The other
            // codes throw "refused", which must not show up there, as the exact comparison below
            // proves.
            if (c.code == xConnectFailed) {
                CV_THROW(xConnectFailed, "no route to the service");
            }
            if (c.code != 0) {
                CV_THROW(c.code, "refused");
            }
        };
        bool stillShown = false;
        int result = harness.RunModal(dialog, [&](wxDialog& shown) {
            WxTestHarness::Click(ButtonWithId(&shown, wxID_CLEAR));
            harness.ProcessUntil([&] { return !answers.asked.empty(); });
            if (c.code != 0) {
                // The first recorded box is the confirmation, the second tells of the failure.
                // Checking or cancelling after the first one could be too early to see the second.
                harness.ProcessUntil([&] { return answers.asked.size() >= 2; });
                stillShown = shown.IsModal();
                WxTestHarness::Click(ButtonWithId(&shown, wxID_CANCEL));
            }
        });
        // After a failure the test itself ends the prompt, hence wxID_CANCEL. After a success the
        // prompt ends on its own with wxID_CLEAR, and a Cancel click would have nothing to act on.
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(1, cleared);
        if (c.code != 0) {
            EXPECT_TRUE(stillShown);
            ASSERT_EQ(answers.asked.size(), 2u);
            EXPECT_EQ(answers.asked[1], c.shown);
        } else {
            // Just the confirmation: a clearing that works is not announced with a second box.
            EXPECT_EQ(answers.asked.size(), 1u);
        }
    }
}

// GetTextFromUser builds its dialog internally, so the test reaches it through the harness and
// finds the controls by type and id.
TEST(CVMMultilineTextDialogTest, KeepsLineBreaksAndCancelGivesNothing)
{
    WxTestHarness& harness = WxTestHarness::Get();
    struct Case {
        int button;
        std::string expected;
    };
    // The same text is typed in both rounds. OK returns it with both line breaks, including the
    // last one; Cancel returns an empty string, neither the typed text nor "initial".
    for (const Case& c : std::vector<Case>{{wxID_OK, "key one\nkey two\n"}, {wxID_CANCEL, ""}}) {
        // Has to be registered before GetTextFromUser is called, because that call does not return
        // until the dialog is closed.
        harness.DriveNextModalDialog([&](wxDialog& shown) {
            auto* field = WxTestHarness::Find<wxTextCtrl>(&shown, [](wxTextCtrl*) { return true; });
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(Utf8Of(field->GetValue()), "initial");
            field->ChangeValue("key one\nkey two\n");
            if (c.button == wxID_OK) {
                harness.Screenshot(&shown, "CVMMultilineTextDialogTest.Keys");
            }
            WxTestHarness::Click(ButtonWithId(&shown, c.button));
        });
        wxString text = CVMMultilineTextDialog::GetTextFromUser(
            "Enter your old keys, one per line.", "Old keys", "initial", nullptr, wxDefaultPosition, wxSize(400, 300));
        EXPECT_EQ(Utf8Of(text), c.expected);
    }
}

// The first block ends without a request or a change of settings, and the second depends on that:
// it expects exactly one request in the fake's list, which is not cleared in between.
TEST(BadUserAccountDialogTest, BlanksAreMissingAndALoginIsAppliedAndSaved)
{
    WxTestHarness& harness = WxTestHarness::Get();
    FakeMonitorAppServices services;
    AccountServiceFake account;
    // Answers the login path with a success body that holds a ticket, so the second block's login
    // is accepted whatever password it sends.
    account.fake.SetRoutes(
        R"([{"path": "/sublogin.ashx", "body": "<Success><LoginTicket>TICKET-9</LoginTicket></Success>"}])");
    RecordingManager manager;
    {
        MessageBoxAnswers answers(wxOK);
        BadUserAccountDialog dialog(nullptr, "Your user name or password is wrong.", &manager);
        dialog.Init();
        bool stayed = false;
        int result = harness.RunModal(dialog, [&](wxDialog& shown) {
            harness.Screenshot(&shown, "BadUserAccountDialogTest.Prompt");
            // Blanks and a tab are as good as nothing: the password is filled in, yet the dialog
            // still reports missing information.
            dialog.userNameField->ChangeValue("  \t ");
            dialog.passwordField->ChangeValue("secret");
            WxTestHarness::Click(ButtonWithId(&shown, wxID_OK));
            harness.ProcessUntil([&] { return !answers.asked.empty(); });
            stayed = shown.IsModal();
            WxTestHarness::Click(ButtonWithId(&shown, wxID_CANCEL));
        });
        EXPECT_TRUE(stayed);
        EXPECT_EQ(result, wxID_CANCEL);
        EXPECT_EQ(answers.asked,
                  std::vector<std::string>{"Missing Information: Please enter both your email address and password."});
        EXPECT_TRUE(account.Paths().empty()) << "nothing was sent for blank fields";
        EXPECT_FALSE(Called(manager, "SetConfig"));
    }
    {
        BadUserAccountDialog dialog(nullptr, "Your user name or password is wrong.", &manager);
        dialog.Init();
        int result = harness.RunModal(dialog, [&](wxDialog& shown) {
            // Both fields are trimmed here, the password too: " new pass\t" is stored as "new
            // pass", with the blank inside kept. The password prompts that unlock or decrypt
            // something keep outer blanks instead.
            dialog.userNameField->ChangeValue("  ann@example.com ");
            dialog.passwordField->ChangeValue(" new pass\t");
            WxTestHarness::Click(ButtonWithId(&shown, wxID_OK));
        });
        EXPECT_EQ(result, wxID_OK);
        ASSERT_TRUE(manager.lastSettings);
        EXPECT_STREQ(manager.lastSettings->loginAccount.userName.value.GetString(), "ann@example.com");
        EXPECT_STREQ(manager.lastSettings->loginAccount.password.value.GetString(), "new pass");
        // Guards the index arithmetic below: with a single recorded call, size() - 2 would wrap
        // around to a huge unsigned number.
        ASSERT_GE(manager.calls.size(), 2u);
        // The last two calls are checked from the end: the settings are handed over first and
        // saved second. In the reverse order the save would miss the new login.
        EXPECT_EQ(manager.calls[manager.calls.size() - 1], "SaveConfig(2)");
        EXPECT_EQ(manager.calls[manager.calls.size() - 2].rfind("SetConfig", 0), 0u);
        ASSERT_EQ(account.Paths().size(), 1u);
        // The "@" travels as "%40". As the name follows directly after "username=", this also
        // shows that the leading blanks were cut before sending.
        EXPECT_NE(account.Paths()[0].find("username=ann%40example.com"), std::string::npos) << account.Paths()[0];
    }
}

// The new password is trimmed and put into the manager's settings. No account service is set up in
// this test, so the dialog is exercised without a login request.
TEST(PasswordChangedDialogTest, HandsTheTrimmedPasswordOver)
{
    WxTestHarness& harness = WxTestHarness::Get();
    RecordingManager manager;
    PasswordChangedDialog dialog(&manager);
    int result = harness.RunModal(dialog, [&](wxDialog& shown) {
        harness.Screenshot(&shown, "PasswordChangedDialogTest.Prompt");
        dialog.passwordField->ChangeValue("  changed ");
        WxTestHarness::Click(ButtonWithId(&shown, wxID_OK));
    });
    EXPECT_EQ(result, wxID_OK);
    ASSERT_TRUE(manager.lastSettings);
    EXPECT_STREQ(manager.lastSettings->loginAccount.password.value.GetString(), "changed");
    // Unlike the user account prompt, this dialog stops after handing the settings over; it does
    // not ask the manager to save them.
    EXPECT_FALSE(Called(manager, "SaveConfig"));
}

TEST(BadBucketPasswordDialogTest, RefusedStaysAndAcceptedStoresTheUntrimmedKey)
{
    WxTestHarness& harness = WxTestHarness::Get();
    RecordingManager manager;
    int diskId = 0;
    // Also fills diskId, so it has to run before the dialog is constructed with that id.
    manager.activeConfiguration = SettingsWithDisk(diskId);
    MessageBoxAnswers answers(wxOK);
    BadBucketPasswordDialog dialog(nullptr, &manager, diskId);
    int result = harness.RunModal(dialog, [&](wxDialog& shown) {
        harness.Screenshot(&shown, "BadBucketPasswordDialogTest.Prompt");
        // Sets the manager's answer to the check that the click triggers, so it must be in place
        // before the click. It is turned to true for the second attempt.
        manager.boolResult = false;
        dialog.passwordField->ChangeValue(" wrong");
        WxTestHarness::Click(ButtonWithId(&shown, BadBucketPasswordDialog::ID_VERIFY));
        // Waits until the refusal was shown. Without this, boolResult could already be true when
        // the first password is checked, and " wrong" would be accepted.
        harness.ProcessUntil([&] { return !answers.asked.empty(); });
        EXPECT_TRUE(shown.IsModal());
        EXPECT_FALSE(Called(manager, "SetConfig"));
        manager.boolResult = true;
        dialog.passwordField->ChangeValue(" right pass ");
        WxTestHarness::Click(ButtonWithId(&shown, BadBucketPasswordDialog::ID_VERIFY));
    });
    EXPECT_EQ(result, wxID_OK);
    ASSERT_FALSE(answers.asked.empty());
    EXPECT_EQ(answers.asked[0], "Password incorrect: Sorry, that password is incorrect.  Please try again.\n\nNote: If "
                                "you have lost your password it cannot be retrieved.");
    ASSERT_TRUE(manager.lastSettings);
    // Looked up in the settings that the manager received, by the id the prompt was opened for.
    BucketConfig* stored = manager.lastSettings->GetBucketConfigByID(diskId);
    ASSERT_NE(stored, nullptr);
    // Outer blanks are part of an encryption key: a trimmed "right pass" would be a different key
    // from the one that was verified.
    EXPECT_STREQ(stored->encryptionKey.value.GetString(), " right pass ");
    EXPECT_EQ(manager.calls.back(), "SaveConfig(2)");

    // The settings hold one disk, so an id 1000 higher matches none. The constructor itself
    // throws, before any window is shown; FAIL is reached only if it does not.
    try {
        BadBucketPasswordDialog unknown(nullptr, &manager, diskId + 1000);
        FAIL() << "an unknown disk was accepted";
    } catch (CVException& e) {
        EXPECT_EQ(e.code, xInvalidSettingsData);
    }
}

// The secret-key prompt talks to the service's real RPC object through the relay fake.
TEST(BadSecretKeyDialogTest, VerifiesAndStoresTheKeyThroughTheService)
{
    WxTestHarness& harness = WxTestHarness::Get();
    // The table is shared beyond this test, so it is installed at the start and taken out again in
    // the last line.
    ManagerMethodTable::Install();
    servicebench::ServiceBench bench(servicebench::Carrier::Relay);
    bench.Hello();
    NoEvents events;
    std::unique_ptr<CVManagerProxy> manager(CVManagerProxy::Create(&events));
    // The dialog sees only the proxy, while the test sets answers and reads calls on this
    // recording manager at the other end. What is found here has therefore passed through the RPC
    // layer.
    RecordingManager& service = *bench.host.current;
    int diskId = 0;
    service.activeConfiguration = SettingsWithDisk(diskId);
    MessageBoxAnswers answers(wxOK);

    BadSecretKeyDialog dialog("The secret key of your storage account is wrong.", manager.get(), diskId, nullptr);
    int result = harness.RunModal(dialog, [&](wxDialog& shown) {
        EXPECT_TRUE(dialog.keyField->HasFlag(wxTE_PASSWORD));
        harness.Screenshot(&shown, "BadSecretKeyDialogTest.Prompt");
        service.boolResult = false;
        // Blanks around a secret key are dropped before the check, so the service is asked about
        // "wrong-key". An encryption password, by contrast, is checked as typed.
        dialog.keyField->ChangeValue("  wrong-key ");
        WxTestHarness::Click(ButtonWithId(&shown, BadSecretKeyDialog::ID_VERIFY));
        harness.ProcessUntil([&] { return !answers.asked.empty(); });
        EXPECT_TRUE(shown.IsModal()) << "a refused key keeps the dialog open";
        service.boolResult = true;
        dialog.keyField->ChangeValue("  right-key\t");
        WxTestHarness::Click(ButtonWithId(&shown, BadSecretKeyDialog::ID_VERIFY));
    });
    EXPECT_EQ(result, wxID_OK);
    // Other calls may be recorded in between, so the list is reduced to the three that matter.
    // SetConfig is cut to its bare name, which keeps its arguments out of the comparison.
    std::vector<std::string> checks;
    for (const std::string& call : service.calls) {
        if (call.rfind("CheckAmazonS3Credentials", 0) == 0 || call.rfind("SetConfig", 0) == 0 ||
            call.rfind("SaveConfig", 0) == 0) {
            checks.push_back(call.rfind("SetConfig", 0) == 0 ? "SetConfig" : call);
        }
    }
    // The order carries the meaning: the refused key is followed directly by the next check, and
    // settings are changed and saved only after "right-key" was accepted.
    EXPECT_EQ(checks, (std::vector<std::string>{"CheckAmazonS3Credentials(\"AKDISK\", \"wrong-key\")",
                                                "CheckAmazonS3Credentials(\"AKDISK\", \"right-key\")", "SetConfig",
                                                "SaveConfig(2)"}));
    ASSERT_TRUE(service.lastSettings);
    EXPECT_STREQ(service.lastSettings->GetSecretKey("AKDISK").GetString(), "right-key");
    EXPECT_STREQ(service.lastSettings->GetSecretKey("AKOTHER").GetString(), "other-secret");
    BucketConfig* disk = service.lastSettings->GetBucketConfigByID(diskId);
    ASSERT_NE(disk, nullptr);
    // The disk gets its secret through its access key. There was no account for "AKDISK" before,
    // so this value proves that the newly stored one is found from the disk.
    EXPECT_STREQ(disk->GetSecretKey().GetString(), "right-key");
    // The proxy is destroyed while the method table is still installed; the table is removed after
    // it so that it does not stay behind for later tests.
    manager.reset();
    SetManagerMethodTable(nullptr);
}

TEST(AddModifyAmazonAccountDialogTest, DefaultNicknameDuplicatesAndTheWebServiceSecret)
{
    WxTestHarness& harness = WxTestHarness::Get();
    FakeMonitorAppServices services;
    AccountServiceFake account;
    // The get request has a route with its full query, while the put requests, whose queries
    // differ, are answered by the bare path. HasSecretKey is 0, which is why the box starts
    // unticked when "Work" is changed.
    account.fake.SetRoutes(
        R"([{"path": "/manageawsaccount.ashx?loginticket=T1&request=get", "body": "<Success><AwsAccounts>)"
        R"(<AwsAccount><Nickname>Work</Nickname><AccessKey>AKWORK</AccessKey><HasSecretKey>0</HasSecretKey>)"
        R"(</AwsAccount></AwsAccounts></Success>"}, {"path": "/manageawsaccount.ashx", "body": "<Success/>"}])");
    RecordingManager manager;
    manager.activeConfiguration = std::make_unique<GlobalConfig>();
    manager.activeConfiguration->loginTicket.Set("T1");
    manager.activeConfiguration->amazonAccounts.PutRear(ConfigAmazonAccount::Create("Work", "AKWORK", "w"));

    // Adding with an empty nickname and the box unticked: the default nickname, no secret sent.
    AddModifyAmazonAccountDialog add(nullptr, nullptr, &manager);
    int result = harness.RunModal(add, [&](wxDialog& shown) {
        EXPECT_TRUE(add.secretKeyField->HasFlag(wxTE_PASSWORD));
        harness.Screenshot(&shown, "AddModifyAmazonAccountDialogTest.Add");
        add.accessKeyField->ChangeValue("AKNEW");
        add.secretKeyField->ChangeValue("new-secret");
        WxTestHarness::Click(ButtonWithId(&shown, wxID_OK));
    });
    EXPECT_EQ(result, wxID_OK);
    // The caller owns the account that the dialog returns. The unique_ptr frees it if a check
    // below ends the test, until release() hands it to the configuration.
    std::unique_ptr<ConfigAmazonAccount> created(add.GetAmazonAccount());
    ASSERT_TRUE(created);
    EXPECT_STREQ(created->nickname.value.GetString(), "My Amazon S3 Account");
    EXPECT_STREQ(created->secretKey.value.GetString(), "new-secret");
    // Blanks in the default nickname are sent as "+". There is no secretkey parameter, and adding
    // makes no get request first.
    EXPECT_EQ(account.Paths(),
              (std::vector<std::string>{"/manageawsaccount.ashx?request=put&loginticket=T1&nickname=My+Amazon+S3+"
                                        "Account&accesskey=AKNEW"}));
    // Empties the record so that the later check for no requests speaks about the second dialog
    // alone.
    account.fake.ClearRequests();

    // The caller appends it; a second add with an empty nickname is refused, nothing changes.
    manager.activeConfiguration->amazonAccounts.PutRear(created.release());
    AddModifyAmazonAccountDialog second(nullptr, nullptr, &manager);
    std::string refusal;
    result = harness.RunModal(second, [&](wxDialog& shown) {
        second.accessKeyField->ChangeValue("AKTHIRD");
        second.secretKeyField->ChangeValue("s");
        WxTestHarness::Click(ButtonWithId(&shown, wxID_OK));
        // This refusal appears in a label inside the dialog, not in a message box, so the test
        // waits for the label to get its text.
        harness.ProcessUntil([&] { return !second.errorLabel->GetLabel().empty(); });
        refusal = Unwrapped(second.errorLabel->GetLabel());
        WxTestHarness::Click(ButtonWithId(&shown, wxID_CANCEL));
    });
    EXPECT_EQ(result, wxID_CANCEL);
    EXPECT_EQ(refusal, "There is already an account with that nickname.");
    EXPECT_EQ(second.GetAmazonAccount(), nullptr);
    // The duplicate was found in the local settings: nothing was sent to the account service.
    EXPECT_TRUE(account.Paths().empty());

    // Changing with the box ticked sends the stored secret; the account's own entry is no duplicate.
    ConfigAmazonAccount* work = manager.activeConfiguration->amazonAccounts.BeginIteration();
    // Passing an existing account switches the dialog from adding to changing. Its nickname and
    // access key are then compared with the other entries, not with itself.
    AddModifyAmazonAccountDialog change(nullptr, work, &manager);
    result = harness.RunModal(change, [&](wxDialog& shown) {
        // With the secret field hidden nothing can be typed, so the "w" in the last request must
        // come from the stored account.
        EXPECT_FALSE(change.secretKeyField->IsShown());
        EXPECT_FALSE(change.secureWebAccess->GetValue()) << "the account service holds no secret for it";
        harness.Screenshot(&shown, "AddModifyAmazonAccountDialogTest.Change");
        change.secureWebAccess->SetValue(true);
        WxTestHarness::Click(ButtonWithId(&shown, wxID_OK));
    });
    EXPECT_EQ(result, wxID_OK);
    std::vector<std::string> paths = account.Paths();
    // The first request asks what the service holds for the account, the second stores the change.
    // ASSERT stops the test here if one is missing, before the list is indexed.
    ASSERT_EQ(paths.size(), 2u) << ::testing::PrintToString(paths);
    EXPECT_EQ(paths[0], "/manageawsaccount.ashx?loginticket=T1&request=get");
    EXPECT_EQ(paths[1], "/manageawsaccount.ashx?request=put&loginticket=T1&nickname=Work&accesskey=AKWORK&secretkey=w");
}

// The user name set beforehand comes back unchanged, and the password keeps its outer blanks.
TEST(GenericPasswordDialogTest, EnterAcceptsAndTextsComeBackAsTyped)
{
    WxTestHarness& harness = WxTestHarness::Get();
    GenericPasswordDialog dialog("Network share", "Enter the credentials of the share.");
    dialog.SetUsername("ann");
    int result = harness.RunModal(dialog, [&](wxDialog& shown) {
        harness.Screenshot(&shown, "GenericPasswordDialogTest.Prompt");
        dialog.passwordField->ChangeValue(" pw ");
        PressEnter(dialog.passwordField);
    });
    EXPECT_EQ(result, wxID_OK);
    EXPECT_STREQ(dialog.GetUsername().GetString(), "ann");
    EXPECT_STREQ(dialog.GetPassword().GetString(), " pw ");
}

TEST(CVMProxyDialogTest, Socks5ComesBackAsHttpAndTheSecretIsMasked)
{
    WxTestHarness& harness = WxTestHarness::Get();
    CVMProxyDialog dialog(nullptr, "No Internet connection",
                          "Enter the proxy server through which Corvane reaches "
                          "the Internet.");
    // Has to be set before the dialog is shown, because its fields are filled from this string.
    dialog.proxyString = "socks5://host:1080";
    std::string shownServer;
    int result = harness.RunModal(dialog, [&](wxDialog& shown) {
        // The field shows the host and port without the scheme, so the user cannot see that the
        // string began with socks5.
        shownServer = Utf8Of(dialog.panel->proxyServer->GetValue());
        EXPECT_TRUE(dialog.panel->proxyPassword->HasFlag(wxTE_PASSWORD));
        harness.Screenshot(&shown, "CVMProxyDialogTest.Prompt");
        WxTestHarness::Click(ButtonWithId(&shown, wxID_OK));
    });
    EXPECT_EQ(result, wxID_OK);
    EXPECT_EQ(shownServer, "host:1080");
    EXPECT_STREQ(dialog.proxyString.GetString(), "http://host:1080");
}

TEST(BucketPasswordPanelTest, TheSwitchKeepsWhatWasTyped)
{
    WxTestHarness& harness = WxTestHarness::Get();
    // Made with new and ended with Destroy() at the end of the test, as wxWidgets requires for
    // top-level windows. The panel is a child of the frame and goes with it, so it has no delete
    // of its own.
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "Password panel");
    auto* panel = new BucketPasswordPanel(frame, wxID_ANY);
    frame->Fit();
    ASSERT_TRUE(harness.ShowAndWait(frame));
    EXPECT_TRUE(panel->showPassword->GetValue());
    CStr password;
    // Two empty fields count as matching, so true does not mean that a password was entered; a
    // caller must look at the text as well.
    EXPECT_TRUE(panel->GetMatchingPassword(password));
    EXPECT_TRUE(password.IsEmpty());
    panel->SetPasswords(" one ", " one ");
    WxTestHarness::Click(panel->showPassword);  // off: the masked pair is in use
    // The click is handled by the event loop, so the fields may be compared only once the masked
    // pair is visible.
    harness.ProcessUntil([&] { return panel->hiddenPassword->IsShown(); });
    EXPECT_EQ(Utf8Of(panel->hiddenPassword->GetValue()), " one ");
    EXPECT_FALSE(panel->plainPassword->IsShown());
    // Differs from the password in one capital letter. The comparison is exact, so the pair no
    // longer matches.
    panel->hiddenConfirmation->ChangeValue(" One ");
    EXPECT_FALSE(panel->GetMatchingPassword(password));
    // The first field's text is delivered even when the result is false, so callers must check the
    // return value before using the password.
    EXPECT_STREQ(password.GetString(), " one ");
    harness.Screenshot(frame, "BucketPasswordPanelTest.Masked");
    WxTestHarness::Click(panel->showPassword);  // on again
    harness.ProcessUntil([&] { return panel->plainPassword->IsShown(); });
    // Switching back carries the edited confirmation over as well, and the mismatch with it: the
    // switch neither repairs nor resets the pair.
    EXPECT_EQ(Utf8Of(panel->plainConfirmation->GetValue()), " One ");
    EXPECT_FALSE(panel->GetMatchingPassword(password));
    frame->Destroy();
}
