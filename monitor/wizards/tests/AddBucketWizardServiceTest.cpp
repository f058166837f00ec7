// The add-online-disk wizard and its pages (create disk, new password, completion) against a real
// service: a service manager with the local Swift peer as storage and the fake account service,
// behind the service's real RPC object and reached through the monitor's manager proxy. Each test
// runs the real wizard and drives its pages as a user would; the first-time wizard's way onto the
// create-disk page is here too.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "AccountPrompts.h"
#include "AccountTypeLocationSelectionDialog.h"
#include "AmazonAccountDialog.h"
#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CVMAddBucketWizard.h"
#include "CVMFirstTimeSetupWizard.h"
#include "CorvaneAccountPage.h"
#include "CreateBucketPage.h"
#include "FirstTimeWizardTestSupport.h"
#include "NewPasswordPage.h"
#include "S3Request.h"
#include "ServerSideSettings.h"
#include "SetupWizardState.h"
#include "StubManager.h"
#include "UsageSelectionPage.h"
#include "VelmorConfigFile.h"
#include "wxHyperLink.h"

using corvane_test::WxTestHarness;
using wizard_test::AnsweredBoxes;
using wizard_test::CurrentPage;
using wizard_test::DialogsOverWizard;
using wizard_test::Press;
using wizard_test::Type;

namespace {

const int kCreate = SetupWizardState::kCreateBucketPage;
const int kPassword = SetupWizardState::kNewPasswordPage;
const int kComplete = SetupWizardState::kCompletePage;

// Setting a radio button from code sends no event in wxWidgets, so a page that reacts to the
// choice would not notice. The matching event is therefore built by hand, with the button as its
// source and 1 for checked, and given to the button's handler at once. Both halves are needed: the
// value for code that reads the button, the event for code that listens to it.
void Choose(wxRadioButton* radio)
{
    radio->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
    event.SetEventObject(radio);
    event.SetInt(1);
    radio->GetEventHandler()->ProcessEvent(event);
}

// Sends the event a click on the link would send. ProcessEvent runs the handlers before it
// returns, so a modal dialog opened by the link is already over when Follow comes back. The
// answers to such a dialog must be in place before the call, or nobody would close it.
void Follow(wxHyperLink* link)
{
    wxHyperlinkEvent event(link, link->GetId(), link->GetURL());
    link->GetEventHandler()->ProcessEvent(event);
}

// A text of the window, its wrapping undone, holds part.
bool HasWrappedText(wxWindow* root, const std::string& part)
{
    for (std::string text : WxTestHarness::TextsOf(root)) {
        // Turns each line break into one space, on a copy of the text, so the caller can write the
        // expected sentence as one line wherever the label happened to wrap. The match is for a
        // part of a single window's text; a sentence spread over two labels is not found.
        std::replace(text.begin(), text.end(), '\n', ' ');
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Finds the button by its stock id and tells its state at the moment of the call. Ask after
// WaitForPage, since the state depends on the page being shown.
bool BackEnabled(wxWindow* wizard)
{
    return wizard->FindWindow(wxID_BACKWARD)->IsEnabled();
}

// A disk of the account service's list on the hosted store.
std::string HostedDisk(const std::string& name)
{
    // The list carries storage names, not the names a user sees: HostedDisk("janedoe1") yields the
    // bucket name lscv2-us-janedoe1. The test of the default name counts on the prefix being taken
    // off again before names are compared.
    return "<Bucket><BucketName>lscv2-us-" + name +
           "</BucketName><AccessKey>AK1</AccessKey><SecretKey>SK1</SecretKey>"
           "<AccountType>loftstore</AccountType></Bucket>";
}

class AddBucketWizardServiceTest : public wizard_test::FirstTimeWizardTest {
protected:
    void SetUp() override
    {
        // The base fixture comes up first and the options are reset after it; TearDown undoes this
        // in the opposite order. Without the reset, a test that sets optionsDocument could see the
        // document read by an earlier test, or leave its own to the next one.
        wizard_test::FirstTimeWizardTest::SetUp();
        // The options document is kept for the process's life: each test reads its own.
        ServerSideSettings::Instance().ResetForTesting();
    }
    void TearDown() override
    {
        ServerSideSettings::Instance().ResetForTesting();
        wizard_test::FirstTimeWizardTest::TearDown();
    }

    // The storage name of a 2.0 disk of the peer's own account.
    std::string PeerDisk(const std::string& name)
    {
        // The account type, disk type and location given here must match what the wizard presets
        // for the peer's account, or the tests would look for a disk under another name than the
        // one the wizard made. The result has the form shared bucket, slash, disk part, and the
        // helpers below cut it at the first slash to get the bucket.
        return static_cast<const char*>(GetBucketNameForType(name.c_str(), Peer().s3AccessKey.c_str(), BucketTypeV2S3,
                                                             BucketLocationUS, BucketAccountOwnS3));
    }

    // A 2.0 disk made on the peer behind the wizard's back, with a key object for password.
    void MakeKeyedDisk(const std::string& name, const char* password)
    {
        const std::string full = PeerDisk(name);
        S3Request raw;
        peerS3.Configure(raw);
        // The bucket has to exist before the key object can be written into it. Disks of the same
        // account share this bucket, so it may be there already from an earlier call; the result
        // is not checked here, and the assertion below is what tells whether the disk came into
        // being.
        raw.CreateAndSetBucket(full.substr(0, full.find('/')).c_str(), nullptr);
        // Going from an empty password to a real one writes the key object. The disk is addressed
        // by keys and name and is not registered with the service, so it does not count in
        // ActiveDiskCount. A failed ASSERT leaves this helper but not the test that called it,
        // though the test is still marked as failed.
        ASSERT_TRUE(manager->ChangeBucketPasswordOnDisconnected(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str(),
                                                                full.c_str(), "", password, true, nullptr, nullptr));
    }

    // The names of the objects of a peer disk.
    std::vector<std::string> ObjectsOf(const std::string& name)
    {
        const std::string full = PeerDisk(name);
        S3Request raw;
        peerS3.Configure(raw);
        const std::string shared = full.substr(0, full.find('/'));
        // The first disk of the peer's account makes the shared bucket.
        if (!raw.CheckBucketExists(shared.c_str())) {
            // No shared bucket means no disk has been made yet, and the answer is the same empty
            // list as for a disk without objects. Tests use that to show that the wizard has not
            // written anything so far.
            return {};
        }
        raw.SetBucket(shared.c_str(), true);
        // The slash at the end of the prefix keeps out disks whose names merely start alike: for
        // "photos" the prefix is "photos/", which does not match "photos2/0.key". The names
        // returned keep the prefix, so a key object is looked for as name + "/0.key".
        std::unique_ptr<FoundFileList> list(raw.GetObjectList((name + "/").c_str(), nullptr, 1000, nullptr));
        std::vector<std::string> names;
        // The files form a linked list through m_Next[0] and belong to the list object, so the
        // names are copied out before it is destroyed. A null list gives no names instead of a
        // crash.
        for (VFoundFile* file = list ? list->GetFirst() : nullptr; file != nullptr; file = file->m_Next[0]) {
            names.push_back(static_cast<const char*>(file->fileName));
        }
        return names;
    }

    // Reads the settings back from the file in the test's home directory, so a test can tell what
    // was written to disk from what the service holds in memory. The caller owns the result and
    // checks it for null before use.
    std::unique_ptr<GlobalConfig> SavedSettings()
    {
        return std::unique_ptr<GlobalConfig>(VelmorConfigFile::LoadGlobalConfigFromFile(
            nullptr, true, (home.Path() + "/data/corvaneserver-settings.xml").c_str()));
    }

    // Asks the service for its active settings and counts the disks registered there. This is not
    // the number of disks on the peer: one made by MakeKeyedDisk is on the peer but not counted.
    int ActiveDiskCount()
    {
        std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
        return active->buckets.Count();
    }

    void BackThroughTheUsagePage(bool highSecurity);
};

// Answers the confirmation of a new disk with yes (or no), everything else with OK.
std::function<int(const std::string&, long)> Confirm(bool yes)
{
    // Boxes are told apart by their caption alone. With Confirm(false), "Creating New Online Disk"
    // is answered with no, while "Online Disk Exists" still gets OK. The flag is captured by value
    // because the function returned here is called long after Confirm has ended.
    return [yes](const std::string& caption, long) {
        return caption == "Creating New Online Disk" ? (yes ? wxYES : wxNO) : wxOK;
    };
}

}  // namespace

TEST_F(AddBucketWizardServiceTest, TheNameDefaultsFromTheAccountAndTheLocationDialogMovesTheDisk)
{
    // No storage account of the user's own: the maker's storage, where the options allow no
    // Loftstore.
    optionsDocument = "<options><lsdisabled>1</lsdisabled></options>";
    // The empty Success element is the account's disk list: the user has no disks. The second half
    // of the test replaces this answer with a list of two and runs a new wizard against the same
    // service.
    Answer(LoginReply(""), 200, "<Success></Success>");
    GlobalConfig* config = NewServiceSettings();
    config->loginAccount.userName.value = "Jane.Doe@example.com";
    config->loginAccount.password.value = "secret";
    manager->SetConfig(config);
    manager->Startup();

    // An account without disks: the plain name, not editable until "Change".
    auto* wizard = new CVMAddBucketWizard(nullptr, Serve());
    CreateBucketPage* page = wizard->createBucketPage;
    std::vector<std::string> serviceEntries;
    // Run blocks in the wizard's modal loop, so the steps are handed over beforehand and carried
    // out from inside that loop. They have to end by closing the wizard, here with Cancel, or Run
    // would not return. The other tests here that run a wizard are built the same way.
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, kCreate);
        EXPECT_EQ("janedoe", Utf8Of(page->nameField->GetValue()));
        EXPECT_FALSE(page->nameField->IsEnabled());
        EXPECT_TRUE(page->nameLink->IsShown());
        EXPECT_FALSE(page->nameHint->IsShown());
        EXPECT_EQ(BucketAccountManagedS3, wizard->currentBucket->accountType);
        EXPECT_EQ("Amazon S3 in the United States", Utf8Of(page->locationLabel->GetLabel()));
        EXPECT_EQ("Corvane Managed Account", Utf8Of(page->accountLabel->GetLabel()));
        EXPECT_TRUE(page->standardSecurity->GetValue());
        EXPECT_TRUE(page->highSecurity->IsEnabled());
        EXPECT_FALSE(BackEnabled(wizard));
        EXPECT_TRUE(
            HasWrappedText(wizard, "Most users only need a single disk but you can create as many as you like."));
        harness->Screenshot(wizard, "AddBucketWizardServiceTest.CreateDiskPage");

        // The location dialog offers two services here; Google storage moves the disk there.
        DialogsOverWizard location(wizard, {[&](wxDialog& shown) {
                                       auto& dialog = dynamic_cast<AccountTypeLocationSelectionDialog&>(shown);
                                       for (unsigned i = 0; i < dialog.serviceList->GetCount(); ++i) {
                                           serviceEntries.push_back(Utf8Of(dialog.serviceList->GetString(i)));
                                       }
                                       // Selecting an entry from code sends no event, so the
                                       // combobox event is sent by hand for the dialog to take in
                                       // the new service. It must come before EndModal, while the
                                       // dialog is still there to react.
                                       dialog.serviceList->SetSelection(LocationChoice::kGoogle);
                                       wxCommandEvent picked(wxEVT_COMBOBOX, dialog.serviceList->GetId());
                                       picked.SetEventObject(dialog.serviceList);
                                       dialog.serviceList->GetEventHandler()->ProcessEvent(picked);
                                       dialog.EndModal(wxID_OK);
                                   }});
        // The dialog has been opened, answered and closed by the time this returns, so the page
        // and the disk can be checked directly afterwards.
        Follow(page->locationLink);
        EXPECT_TRUE(location.Done());
        EXPECT_EQ(0, location.Unexpected());
        EXPECT_EQ("Google Storage", Utf8Of(page->locationLabel->GetLabel()));
        EXPECT_FALSE(page->accountPanel->IsShown());
        EXPECT_EQ(BucketAccountGoogle, wizard->currentBucket->accountType);
        EXPECT_EQ(BucketTypeV2GS3, wizard->currentBucket->bucketType);
        EXPECT_EQ(BucketLocationUS, wizard->currentBucket->location);
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    // Starts at -1, a value no outcome here should give, so that the 0 found after the run proves
    // that Run wrote it and did not just leave the variable alone.
    int bucketId = -1;
    EXPECT_EQ(CVMAddBucketWizard::kRunNotDone, wizard->Run(bucketId));
    harness->ProcessPending();
    EXPECT_EQ(0, bucketId) << "cancelled before a disk was made";
    EXPECT_EQ((std::vector<std::string>{"Amazon S3", "Google Storage"}), serviceEntries);

    // Disks named like the default, in any case: the first free number, editable at once.
    Answer(LoginReply(""), 200, "<Success>" + HostedDisk("janedoe1") + HostedDisk("JaneDoe2") + "</Success>");
    // The manager proxy set up for the first wizard is used again; the changed answer of the
    // account service is what makes this run differ.
    wizard = new CVMAddBucketWizard(nullptr, rpc->proxy.get());
    page = wizard->createBucketPage;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, kCreate);
        // No disk is called plain janedoe, yet a numbered name is proposed. Number 1 is taken by
        // janedoe1 and number 2 by JaneDoe2, as capitals do not count, so 3 is the first one free.
        EXPECT_EQ("janedoe3", Utf8Of(page->nameField->GetValue()));
        EXPECT_TRUE(page->nameField->IsEnabled());
        EXPECT_FALSE(page->nameLink->IsShown());
        EXPECT_TRUE(page->nameHint->IsShown());
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ(CVMAddBucketWizard::kRunNotDone, wizard->Run(bucketId));
    harness->ProcessPending();
}

TEST_F(AddBucketWizardServiceTest, AStorageAccountChosenOnThePageBecomesTheDisksAccount)
{
    GlobalConfig* config = NewServiceSettings();
    config->loginAccount.userName.value = "anna@example.com";
    config->loginAccount.password.value = "secret";
    manager->SetConfig(config);
    manager->Startup();
    // Read by the chooser below through a reference, so flipping it between two clicks on the link
    // turns the same chooser from a cancelled dialog into an accepted one.
    bool accept = false;
    std::string labelGiven;
    // The chooser is static and would outlive this test while holding references to the locals
    // above. The destructor takes it out again however the test is left. It is declared after
    // accept and labelGiven and so runs before they go away.
    struct Unregister {
        ~Unregister() { CreateBucketPage::SetAmazonAccountChooser(nullptr); }
    } unregister;
    CreateBucketPage::SetAmazonAccountChooser(
        [&](wxWindow*, const wxString& label, ICVManager*, std::unique_ptr<ConfigAmazonAccount>& chosen) {
            labelGiven = Utf8Of(label);
            // An account is filled in even when the answer is false. That makes the cancelled case
            // a stricter check: the page has to go by the return value and leave the disk alone
            // although an account was handed over.
            chosen.reset(ConfigAmazonAccount::Create("mine", Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str()));
            return accept;
        });
    auto* wizard = new CVMAddBucketWizard(nullptr, Serve());
    CreateBucketPage* page = wizard->createBucketPage;
    WizardBucket* disk = wizard->currentBucket;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, kCreate);
        EXPECT_TRUE(page->accountLink->IsShown());
        // Cancelled: nothing changes.
        Follow(page->accountLink);
        EXPECT_EQ("Corvane Managed Account", labelGiven);
        EXPECT_EQ(BucketAccountManagedS3, disk->accountType);
        EXPECT_EQ("Corvane Managed Account", Utf8Of(page->accountLabel->GetLabel()));

        // Chosen: the disk is the account's, and the account's disks are listed again.
        const size_t listsBefore = RequestPaths("/bucketlist.ashx").size();
        accept = true;
        Follow(page->accountLink);
        EXPECT_EQ(BucketAccountOwnS3, disk->accountType);
        EXPECT_EQ(CStr(Peer().s3AccessKey.c_str()), disk->accessKey);
        EXPECT_EQ("mine", Utf8Of(page->accountLabel->GetLabel()));
        EXPECT_LT(listsBefore, RequestPaths("/bucketlist.ashx").size());
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    int bucketId = -1;
    wizard->Run(bucketId);
    harness->ProcessPending();
}

TEST_F(AddBucketWizardServiceTest, ThePagesChangeLinkOpensTheStorageAccountDialog)
{
    // The service's own storage account ("peer") is offered; picking it makes the disk its.
    manager->SetConfig(Settings({}));
    manager->Startup();
    auto* wizard = new CVMAddBucketWizard(nullptr, Serve());
    CreateBucketPage* page = wizard->createBucketPage;
    WizardBucket* disk = wizard->currentBucket;
    std::vector<std::string> titles;
    std::vector<std::string> entries;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, kCreate);
        wizard_test::DialogsOverWizard dialogs(wizard,
                                               {[&](wxDialog& shown) {
                                                    // The handlers are used up in order: the first click
                                                    // on the link gets this one, which notes the title
                                                    // and cancels, and the second click gets the next
                                                    // one, which picks the account. So titles ends with
                                                    // one entry although two dialogs were shown.
                                                    titles.push_back(Utf8Of(shown.GetTitle()));
                                                    shown.EndModal(wxID_CANCEL);
                                                },
                                                [&](wxDialog& shown) {
                                                    auto& chooser = dynamic_cast<AmazonAccountDialog&>(shown);
                                                    for (unsigned i = 0; i < chooser.accountList->GetCount(); ++i) {
                                                        entries.push_back(Utf8Of(chooser.accountList->GetString(i)));
                                                    }
                                                    chooser.accountList->SetStringSelection("peer");
                                                    chooser.EndModal(wxID_OK);
                                                }});
        // Cancelled: nothing changes.
        const int typeBefore = disk->accountType;
        // The state before the click is recorded and compared instead of fixed values, so the
        // check is about the cancelled dialog changing nothing, whatever the wizard had preset.
        const std::string labelBefore = Utf8Of(page->accountLabel->GetLabel());
        Follow(page->accountLink);
        EXPECT_EQ(typeBefore, disk->accountType);
        EXPECT_EQ(labelBefore, Utf8Of(page->accountLabel->GetLabel()));
        Follow(page->accountLink);
        EXPECT_TRUE(dialogs.Done());
        EXPECT_EQ(0, dialogs.Unexpected());
        EXPECT_EQ(BucketAccountOwnS3, disk->accountType);
        EXPECT_EQ(CStr(Peer().s3AccessKey.c_str()), disk->accessKey);
        EXPECT_EQ("peer", Utf8Of(page->accountLabel->GetLabel()));
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    int bucketId = -1;
    wizard->Run(bucketId);
    harness->ProcessPending();
    EXPECT_EQ((std::vector<std::string>{"Select Amazon Account"}), titles);
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.end(), std::find(entries.begin(), entries.end(), "peer"));
}

TEST_F(AddBucketWizardServiceTest, StandardSecurityRefusesBadNamesAndCreatesAndRegistersTheDisk)
{
    manager->SetConfig(Settings({}));
    manager->Startup();
    const std::string existing = corvane_test::SwiftPeer::UniqueName("wiz-there");
    // Made before the wizard starts, so it is in the list of disks the page works with. The disk
    // called late is made only once the page is up and is missing from that list. The two names
    // thus reach two different refusals: the page's own and the service's.
    MakeKeyedDisk(existing, "their-pw");
    const std::string late = corvane_test::SwiftPeer::UniqueName("wiz-late");
    const std::string fresh = corvane_test::SwiftPeer::UniqueName("wiz-new");

    auto* wizard = new CVMAddBucketWizard(nullptr, Serve());
    CreateBucketPage* page = wizard->createBucketPage;
    WizardBucket* disk = wizard->currentBucket;
    // Checked before Run: the constructor alone has already taken over the service's storage
    // account and disk type.
    EXPECT_EQ(BucketAccountOwnS3, disk->accountType) << "preset from the service's storage account";
    EXPECT_EQ(CStr(Peer().s3AccessKey.c_str()), disk->accessKey);
    EXPECT_EQ(BucketTypeV2S3, disk->bucketType);
    AnsweredBoxes boxes;
    boxes.answer = Confirm(true);
    std::vector<int> history;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, kCreate);
        EXPECT_EQ("peer", Utf8Of(page->accountLabel->GetLabel()));
        EXPECT_EQ("Amazon S3 in the United States", Utf8Of(page->locationLabel->GetLabel()));

        // A name the rules refuse: said, and nothing asked or made.
        Type(page->nameField, "disk-");
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_EQ(1u, boxes.shown.size());
        // Position 0 means that the box begins with this text; the reason that follows is left
        // open. As this is the single box shown, the name is tested before the user is asked to
        // confirm.
        EXPECT_EQ(0u, boxes.shown[0].find("Invalid Online Disk Name: ")) << boxes.shown[0];
        EXPECT_EQ(kCreate, CurrentPage(wizard));

        // The confirmation refused.
        boxes.shown.clear();
        boxes.answer = Confirm(false);
        Type(page->nameField, fresh);
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ((std::vector<std::string>{"Creating New Online Disk: Corvane is about to create your new online "
                                            "disk.  You will not be able to rename this disk, but you can delete it "
                                            "at a later time.  Are you sure you want to continue?"}),
                  boxes.shown);
        EXPECT_EQ(kCreate, CurrentPage(wizard));
        // A bucketID of 0 stands for a disk that has not been made. The tests read it after each
        // refusal to show that the wizard can try again with the same disk object.
        EXPECT_EQ(0, disk->bucketID);

        // A disk of the account by that name.
        boxes.shown.clear();
        boxes.answer = Confirm(true);
        Type(page->nameField, existing);
        Press(wizard->FindWindow(wxID_FORWARD));
        // The order of the boxes is part of the check: the confirmation comes first, and the name
        // is compared with the account's disks only after a yes.
        EXPECT_EQ(
            (std::vector<std::string>{"Creating New Online Disk: Corvane is about to create your new online "
                                      "disk.  You will not be able to rename this disk, but you can delete it "
                                      "at a later time.  Are you sure you want to continue?",
                                      "Online Disk Exists: The online disk name you have chosen already exists."}),
            boxes.shown);
        EXPECT_EQ(kCreate, CurrentPage(wizard));

        // A disk made elsewhere since the account's disks were listed: the service refuses it.
        MakeKeyedDisk(late, "their-pw");
        boxes.shown.clear();
        Type(page->nameField, late);
        Press(wizard->FindWindow(wxID_FORWARD));
        // Entry 0 is the confirmation, entry 1 the refusal. The page does not know the new disk
        // and passes the name on, so the text here comes from the attempt to create it.
        ASSERT_EQ(2u, boxes.shown.size());
        EXPECT_EQ("Online disk creation failed: That online disk name is already in use.", boxes.shown[1]);
        EXPECT_EQ(kCreate, CurrentPage(wizard));
        EXPECT_EQ(0, disk->bucketID);
        EXPECT_EQ(0, ActiveDiskCount()) << "the refused disk is not left in the service's settings";

        // A new name: created on the peer and registered with the service.
        boxes.shown.clear();
        Type(page->nameField, fresh);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, kComplete);
        // Just the confirmation: after three refusals the fourth attempt goes through on the same
        // page without an error box.
        EXPECT_EQ(1u, boxes.shown.size());
        EXPECT_NE(0, disk->bucketID);
        EXPECT_EQ((std::vector<std::string>{PeerDisk(fresh)}), RunningBuckets());
        S3Request raw;
        peerS3.Configure(raw);
        const std::string shared = PeerDisk(fresh).substr(0, PeerDisk(fresh).find('/'));
        EXPECT_TRUE(raw.CheckBucketExists(shared.c_str())) << "the disk's bucket is on the peer";
        EXPECT_FALSE(BackEnabled(wizard));
        EXPECT_TRUE(WxTestHarness::HasText(wizard, "Online Disk Created"));
        harness->Screenshot(wizard, "AddBucketWizardServiceTest.CompletePage");
        // Has to be read while the wizard is still open. The history holds the pages left behind
        // and not the current one, so on the completion page it is kCreate alone; the failed
        // attempts have added nothing to it.
        history = wizard->GetHistoryIds();
        // On the completion page the forward button is Finish, which ends the run with kRunDone.
        Press(wizard->FindWindow(wxID_FORWARD));
    });
    int bucketId = 0;
    EXPECT_EQ(CVMAddBucketWizard::kRunDone, wizard->Run(bucketId));
    harness->ProcessPending();
    EXPECT_EQ(std::vector<int>{kCreate}, history);
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    BucketConfig* registered = active->GetBucketConfigByBucketName(PeerDisk(fresh).c_str());
    ASSERT_NE(nullptr, registered);
    EXPECT_EQ(registered->bucketID.value, bucketId) << "the id under which Finish registered the disk";
    EXPECT_EQ(1, active->buckets.Count());
    // The service's memory was checked above; this looks at the file, which would still lack the
    // disk if it had been registered but not saved.
    std::unique_ptr<GlobalConfig> saved = SavedSettings();
    ASSERT_NE(nullptr, saved);
    EXPECT_NE(nullptr, saved->GetBucketConfigByBucketName(PeerDisk(fresh).c_str()))
        << "the disk is in the settings file";
    EXPECT_EQ(1, saved->buckets.Count());
}

TEST_F(AddBucketWizardServiceTest, HighSecurityAsksForAMatchingPasswordAndStoresTheKeyObject)
{
    manager->SetConfig(Settings({}));
    manager->Startup();
    const std::string name = corvane_test::SwiftPeer::UniqueName("wiz-high");
    auto* wizard = new CVMAddBucketWizard(nullptr, Serve());
    CreateBucketPage* page = wizard->createBucketPage;
    NewPasswordPage* passwords = wizard->newPasswordPage;
    WizardBucket* disk = wizard->currentBucket;
    AnsweredBoxes boxes;
    boxes.answer = Confirm(true);
    // Carries the id out of the driving function, so it can be compared after the run without
    // going through the wizard's disk object again.
    int createdId = 0;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, kCreate);
        Type(page->nameField, name);
        Choose(page->highSecurity);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, kPassword);
        EXPECT_EQ(0, disk->bucketID) << "the password page makes a high-security disk";
        // Together with the bucketID of 0 this shows both sides: the service has given no id, and
        // nothing has been written to the peer. The same holds after going back below.
        EXPECT_TRUE(ObjectsOf(name).empty());
        BucketPasswordPanel* panel = passwords->passwordPanel;
        harness->Screenshot(wizard, "AddBucketWizardServiceTest.NewPasswordPage");

        // Nothing is made yet, so the page's advice holds: Back leads to the choice of security.
        EXPECT_TRUE(HasWrappedText(wizard, "you can go back and change your selection"));
        ASSERT_TRUE(BackEnabled(wizard));
        Press(wizard->FindWindow(wxID_BACKWARD));
        WaitForPage(wizard, kCreate);
        EXPECT_TRUE(page->highSecurity->GetValue());
        EXPECT_TRUE(ObjectsOf(name).empty());
        EXPECT_EQ(0, ActiveDiskCount());
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, kPassword);

        boxes.shown.clear();
        panel->SetPasswords("first-pw", "other-pw");
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ((std::vector<std::string>{"Password mismatch: The passwords you entered do not match."}),
                  boxes.shown);
        EXPECT_EQ(CStr(""), disk->password) << "a mismatch keeps the password as it was";

        boxes.shown.clear();
        // Two empty passwords do match, so this gets past the mismatch check and reaches the
        // separate one for a missing password.
        panel->SetPasswords("", "");
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ((std::vector<std::string>{"No password supplied: You must enter a password when creating a high "
                                            "security online disk."}),
                  boxes.shown);
        EXPECT_EQ(kPassword, CurrentPage(wizard));
        EXPECT_EQ(0, disk->bucketID);

        boxes.shown.clear();
        panel->SetPasswords("right-pw", "right-pw");
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, kComplete);
        // The message after the macro is evaluated only if the check fails, so boxes.shown[0] is
        // not touched when the list is empty.
        EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0];
        EXPECT_EQ(CStr("right-pw"), disk->password);
        createdId = disk->bucketID;
        EXPECT_NE(0, createdId);
        EXPECT_FALSE(BackEnabled(wizard));
        // Cancel comes after the disk has been made. It changes what Run returns, kRunNotDone
        // instead of kRunDone, but it does not undo the disk, as the checks after the run show.
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    int bucketId = 0;
    EXPECT_EQ(CVMAddBucketWizard::kRunNotDone, wizard->Run(bucketId));
    harness->ProcessPending();
    EXPECT_EQ(createdId, bucketId) << "a cancelled run still names the disk it made";

    // The key object is on the disk, and the service knows the disk by the password.
    std::vector<std::string> objects = ObjectsOf(name);
    // The key object shows that the password was put to use on the peer and not merely kept in the
    // wizard's disk.
    EXPECT_NE(objects.end(), std::find(objects.begin(), objects.end(), name + "/0.key"))
        << ::testing::PrintToString(objects);
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    BucketConfig* registered = active->GetBucketConfigByID(createdId);
    ASSERT_NE(nullptr, registered) << "cancelling leaves the created disk registered";
    EXPECT_EQ(CStr(PeerDisk(name).c_str()), registered->bucketName.value);
    EXPECT_TRUE(manager->CheckBucketPassword(registered, "right-pw"));
    // first-pw was typed in the mismatched attempt. If it opened the disk, that attempt would have
    // left a trace in what was made later.
    EXPECT_FALSE(manager->CheckBucketPassword(registered, "first-pw"));
}

TEST_F(AddBucketWizardServiceTest, AFailureWhileCreatingIsShownAndKeepsTheUserOnThePage)
{
    // The service's storage account is not the one the disk names (it was removed meanwhile).
    manager->SetConfig(Settings({}));
    manager->Startup();
    auto* wizard = new CVMAddBucketWizard(nullptr, Serve());
    // Set after the constructor has preset the peer's key, which it replaces. The page itself
    // works as usual; the failure appears when the service is asked to create a disk for a storage
    // account it does not have.
    wizard->currentBucket->accessKey = "AKGONE";
    CreateBucketPage* page = wizard->createBucketPage;
    AnsweredBoxes boxes;
    boxes.answer = Confirm(true);
    std::string shownError;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, kCreate);
        Type(page->nameField, corvane_test::SwiftPeer::UniqueName("wiz-gone"));
        // The failure is shown in a dialog of its own, not in one of the message boxes that
        // AnsweredBoxes answers, so it needs a handler here. The handler gathers the dialog's
        // texts for the check after the run and closes it.
        DialogsOverWizard errors(wizard, {[&](wxDialog& shown) {
                                     for (const std::string& text : WxTestHarness::TextsOf(&shown)) {
                                         shownError += text + "\n";
                                     }
                                     shown.EndModal(wxID_OK);
                                 }});
        Press(wizard->FindWindow(wxID_FORWARD));
        // Events are pumped until the error dialog has been answered; checking the current page
        // earlier could look at the wizard before the failure was dealt with.
        harness->ProcessUntil([&] { return errors.Done(); });
        EXPECT_EQ(0, errors.Unexpected());
        EXPECT_EQ(kCreate, CurrentPage(wizard)) << "never on to the completion page without a disk";
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    int bucketId = -1;
    EXPECT_EQ(CVMAddBucketWizard::kRunNotDone, wizard->Run(bucketId));
    harness->ProcessPending();
    EXPECT_EQ(0, bucketId);
    EXPECT_NE(std::string::npos, shownError.find("Online disk creation failed")) << shownError;
    EXPECT_EQ(0, ActiveDiskCount());
}

TEST_F(AddBucketWizardServiceTest, TheFirstTimeWizardCreatesItsDiskOnTheCreatePageAndStaysThereWhenRefused)
{
    // A new account without disks: the account page leads to the create-disk page. The account
    // service refuses to make the disk.
    Answer(LoginReply(""), 200, "<Success></Success>",
           ", " + managertest::Route("/managebucket.ashx", "<Error><Code>Busy</Code></Error>", 500));
    manager->SetConfig(NewServiceSettings());
    auto* wizard = new CVMFirstTimeSetupWizard(nullptr, Serve());
    AnsweredBoxes boxes;
    boxes.answer = Confirm(true);
    std::vector<int> history;
    int errorsShown = 0;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kStartPage);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kAccountPage);
        Type(wizard->accountPage->userNameField, "anna@example.com");
        Type(wizard->accountPage->passwordField, "right");
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, kCreate);
        EXPECT_TRUE(HasWrappedText(wizard, "We'll create one disk now to get you started."));
        CreateBucketPage* page = wizard->createBucketPage;
        EXPECT_EQ("anna", Utf8Of(page->nameField->GetValue()));

        // Back and forward again: the name typed stays, even one the rules would refuse.
        Type(page->nameField, "anna-");
        // Back does not check the name, so the field can be left with a value that Forward would
        // refuse.
        Press(wizard->FindWindow(wxID_BACKWARD));
        WaitForPage(wizard, SetupWizardState::kAccountPage);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, kCreate);
        // The default for this login would be anna. Finding anna- shows that coming to the page a
        // second time does not fill the field again over what the user typed.
        EXPECT_EQ("anna-", Utf8Of(page->nameField->GetValue()));
        EXPECT_EQ(0u, RequestPaths("/managebucket.ashx").size());
        Type(page->nameField, "anna");
        DialogsOverWizard errors(wizard, {[&](wxDialog& shown) {
                                     ++errorsShown;
                                     shown.EndModal(wxID_OK);
                                 }});
        Press(wizard->FindWindow(wxID_FORWARD));
        harness->ProcessUntil([&] { return errors.Done(); });
        EXPECT_EQ(0, errors.Unexpected());
        EXPECT_EQ(kCreate, CurrentPage(wizard));
        // There was no such request before the button was pressed and there is one after: the
        // refused creation was sent once and not repeated.
        EXPECT_EQ(1u, RequestPaths("/managebucket.ashx").size());
        history = wizard->GetHistoryIds();
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    // This wizard's Run gives the dialog's result code and no disk id, unlike the Run of the
    // add-disk wizard.
    EXPECT_EQ(wxID_CANCEL, wizard->Run());
    harness->ProcessPending();
    EXPECT_EQ(1, errorsShown);
    EXPECT_EQ((std::vector<int>{SetupWizardState::kStartPage, SetupWizardState::kAccountPage}), history);
}

namespace {

// The peer's own storage account in the settings of a new service: the wizard's new disk goes
// into the peer.
GlobalConfig* WithPeerAccount(GlobalConfig* config, const corvane_test::SwiftPeer& peer)
{
    // Changes the settings passed in and returns the same pointer, so the call can be nested
    // directly in SetConfig.
    config->amazonAccounts.PutRear(
        ConfigAmazonAccount::Create("peer", peer.s3AccessKey.c_str(), peer.s3SecretKey.c_str()));
    return config;
}

}  // namespace

// Back through the usage page once the disk exists: the page passes itself over backwards, but
// Back never returns to the page that made the disk (standard security: the create-disk page;
// high security: the new-password page), so the user stays on the usage page. The run neither
// ends as if Finish had been pressed nor makes the disk a second time; Finish later applies the
// one disk.
void AddBucketWizardServiceTest::BackThroughTheUsagePage(bool highSecurity)
{
    manager->SetConfig(WithPeerAccount(NewServiceSettings(), Peer()));
    const std::string name = corvane_test::SwiftPeer::UniqueName(highSecurity ? "wiz-backh" : "wiz-backs");
    // A test wizard with a fixed way: afterAccount sends it from the login to the create-disk
    // page, and the backup schedule page is the last one before completion. The steps below depend
    // on this order.
    auto* wizard = new wizard_test::WizardEndingAfter(Serve(), SetupWizardState::kBackupSchedulePage);
    wizard->afterAccount = kCreate;
    AnsweredBoxes boxes;
    boxes.answer = Confirm(true);
    int created = 0;
    bool reachedEnd = false;
    harness->DriveNextModalDialog([&](wxDialog&) {
        LogIn(wizard);
        WaitForPage(wizard, kCreate);
        Type(wizard->createBucketPage->nameField, name);
        if (highSecurity) {
            Choose(wizard->createBucketPage->highSecurity);
        }
        Press(wizard->FindWindow(wxID_FORWARD));
        // The two cases differ in where the disk is made. Standard security makes it on leaving
        // the create-disk page; high security first passes through the password page. From the
        // usage page on, both take the same steps.
        if (highSecurity) {
            WaitForPage(wizard, kPassword);
            wizard->newPasswordPage->passwordPanel->SetPasswords("disk-pw", "disk-pw");
            Press(wizard->FindWindow(wxID_FORWARD));
        }
        // The usage page offers automatic backup and the drive; this disk goes without a drive.
        WaitForPage(wizard, SetupWizardState::kUsagePage);
        wizard->usagePage->driveBox->SetValue(false);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kBackupSchedulePage);
        // Already set here, well before Finish: the disk exists while its drive and backup choices
        // are still open. That is why going back from this page needs care.
        created = wizard->currentBucket->bucketID;
        EXPECT_NE(0, created);

        Press(wizard->FindWindow(wxID_BACKWARD));
        WaitForPage(wizard, SetupWizardState::kUsagePage);
        EXPECT_FALSE(BackEnabled(wizard));
        EXPECT_TRUE(wizard->IsModal()) << "the run goes on";
        EXPECT_EQ(1, ActiveDiskCount());
        std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
        BucketConfig* registered = active->GetBucketConfigByID(created);
        ASSERT_NE(nullptr, registered);
        // The backup job is still missing at this point and is there after Finish, where the count
        // is 1. The two checks together fix the moment at which the choices are applied.
        EXPECT_EQ(0, registered->backupJobs.Count()) << "nothing was applied";
        harness->Screenshot(wizard, std::string("AddBucketWizardServiceTest.UsagePageAfterBack") +
                                        (highSecurity ? "High" : "Standard"));

        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kBackupSchedulePage);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, kComplete);
        // A failed ASSERT inside the driving function would leave that function alone and let the
        // test go on. The flag tells such an early exit from a run that really came to the
        // completion page.
        reachedEnd = true;
        Press(wizard->FindWindow(wxID_FORWARD));
    });
    EXPECT_EQ(wxID_OK, wizard->Run());
    harness->ProcessPending();
    EXPECT_TRUE(reachedEnd);
    EXPECT_EQ(1, ActiveDiskCount()) << "the disk was made once";
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    // An ASSERT and not an EXPECT, because the lines below use the first disk of the list and need
    // it to exist.
    ASSERT_EQ(1, active->buckets.Count());
    BucketConfig* disk = active->buckets.GetFirst();
    EXPECT_EQ(CStr(PeerDisk(name).c_str()), disk->bucketName.value);
    EXPECT_EQ(1, disk->backupJobs.Count()) << "Finish applied the backup job";
    if (highSecurity) {
        EXPECT_TRUE(manager->CheckBucketPassword(disk, "disk-pw"));
    }
}

TEST_F(AddBucketWizardServiceTest, BackThroughTheUsagePageAfterAStandardDiskWasMadeNeitherAppliesNorMakesItAgain)
{
    BackThroughTheUsagePage(false);
}

TEST_F(AddBucketWizardServiceTest, BackThroughTheUsagePageAfterAHighSecurityDiskWasMadeNeitherAppliesNorMakesItAgain)
{
    BackThroughTheUsagePage(true);
}

namespace {

// A service whose create answer holds no disk.
class EmptyCreateManager : public dialogs_test::StubManager {
public:
    // Stands for a create call that comes back without an error but also without a disk. The
    // caller has to treat the null as a failure and not go on to register it.
    BucketConfig* CreateBucket(BucketType, BucketAccountType, const char*, BucketLocation, const char*) override
    {
        return nullptr;
    }
    // Takes over the configuration and deletes it, so a caller may not use it afterwards. The
    // counter is what the test reads to prove that this was not reached.
    int AddBucket(BucketConfig* configuration) override
    {
        delete configuration;
        ++added;
        return 3;
    }
    int added = 0;
};

// The least state in which a disk can be created without a wizard window: a manager and one disk.
// The manager is set before the disk is built on this state, so it is in place from the start.
class PlainState : public SetupWizardState {
public:
    explicit PlainState(ICVManager* manager)
    {
        SetManager(manager);
        AddWizardBucket(new WizardBucket(this));
    }
    bool ReadyToGetBucketList() const override { return true; }
};

}  // namespace

TEST(NewDiskCreationTest, ACreateAnswerWithoutADiskIsAReportedFailure)
{
    WxTestHarness& harness = WxTestHarness::Get();
    // Declared before the state, which keeps a pointer to it, so the service is destroyed after
    // the state.
    EmptyCreateManager service;
    PlainState state(&service);
    WizardBucket* disk = state.currentBucket;
    disk->accountType = BucketAccountManagedS3;
    std::string shown;
    // Set up before the call, since the error dialog is modal and needs its answer waiting. The
    // texts are kept because the dialog is gone by the time they are checked.
    corvane_test::ModalSequence boxes({[&](wxDialog& box) {
        for (const std::string& text : WxTestHarness::TextsOf(&box)) {
            shown += text + "\n";
        }
        box.EndModal(wxID_OK);
    }});
    // Calls the creation directly, with no page in between. The false result is what keeps a page
    // from moving on; the checks below add that the user was told, nothing was registered and the
    // disk still has no id.
    EXPECT_FALSE(disk->CreateNewBucket("photos"));
    harness.ProcessUntil([&] { return boxes.Done(); });
    EXPECT_NE(std::string::npos, shown.find("Online disk creation failed")) << shown;
    EXPECT_EQ(0, service.added) << "nothing is registered";
    EXPECT_EQ(0, disk->bucketID);
}
