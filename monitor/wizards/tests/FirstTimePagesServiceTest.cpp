// The first-time wizard's own pages against a real service: a service manager with the local
// Swift peer as storage and the fake account service, behind the service's real RPC object and
// reached through the monitor's manager proxy. Each test runs the real wizard and drives its
// pages as a user would, answering the message boxes in place of a person.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "BackupSchedulePage.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMBackupDirectoryListCtrl.h"
#include "CVMBackupSelectionDialog.h"
#include "CVMFirstTimeSetupWizard.h"
#include "CheckListCtrl.h"
#include "CorvaneAccountPage.h"
#include "ExistingBucketsPage.h"
#include "ExistingPasswordPages.h"
#include "FirstTimeWizardTestSupport.h"
#include "FoundBucketInfo.h"
#include "FoundationTestUtil.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "MonitorMessageBox.h"
#include "SetupWizardState.h"
#include "UsageSelectionPage.h"
#include "VelmorConfigFile.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"
#include "VelmorStringUtil.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"
#include "wxHyperLink.h"

using corvane_test::WxTestHarness;

namespace {

using wizard_test::AnsweredBoxes;
using wizard_test::Choose;
using wizard_test::CurrentPage;
using wizard_test::Press;
using wizard_test::Type;
using wizard_test::WizardEndingAfter;

class FirstTimePagesServiceTest : public wizard_test::FirstTimeWizardTest {};

// A disk of the account service's list on the hosted store.
std::string HostedDisk(const std::string& name)
{
    // The stored name and the name a user sees differ: for "Zeta" the element holds lscv2-us-Zeta,
    // while the page's entry is expected to start with "Zeta (".
    return "<Bucket><BucketName>lscv2-us-" + name +
           "</BucketName><AccessKey>AK1</AccessKey><SecretKey>SK1</SecretKey>"
           "<AccountType>loftstore</AccountType></Bucket>";
}

}  // namespace

// One wizard goes through four outcomes of the account page in turn: missing input, a login
// refused by the service, a connection error and an accepted login. The order matters, because
// later steps rely on what earlier ones left in the fields and in the error panel.
TEST_F(FirstTimePagesServiceTest, TheAccountPageRefusesEmptyFieldsShowsTheLoginFailureAndLogsInOnNext)
{
    manager->SetConfig(NewServiceSettings());
    auto* wizard = new WizardEndingAfter(Serve(), SetupWizardState::kAccountPage);
    CorvaneAccountPage* page = wizard->accountPage;
    AnsweredBoxes boxes;
    bool reachedEnd = false;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kStartPage);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kAccountPage);
        EXPECT_FALSE(page->resetLink->IsShown()) << "the error panel is hidden when the page is shown";
        EXPECT_TRUE(WxTestHarness::HasText(wizard, "E-mail Address:"));

        // Empty fields: refused before anything is sent.
        const size_t loginsBefore = RequestPaths("/sublogin.ashx").size();
        Type(page->userNameField, "anna@example.com");
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ((std::vector<std::string>{"Missing Information: Please fill in all account information."}),
                  boxes.shown);
        EXPECT_EQ(SetupWizardState::kAccountPage, CurrentPage(wizard));
        EXPECT_EQ(loginsBefore, RequestPaths("/sublogin.ashx").size());
        harness->Screenshot(wizard, "FirstTimePagesServiceTest.AccountPage");

        // Refused by the account service: the service's code and message, with the reset link.
        Answer("<Error><Code>BadPassword</Code><Message>Wrong password</Message></Error>", 403, "<Success></Success>");
        // The password is typed with spaces at both ends to see that it is stored without them.
        // The user name is still the one typed for the first attempt.
        Type(page->passwordField, "  wrong  ");
        Press(wizard->FindWindow(wxID_FORWARD));
        // Checked with no wait after Press, so the login has to be finished, and its error shown,
        // by the time Press returns.
        EXPECT_EQ(SetupWizardState::kAccountPage, CurrentPage(wizard));
        EXPECT_EQ(1u, boxes.shown.size()) << "a failed login is shown in the page, not in a box";
        const std::string details = Utf8Of(page->errorDetails->GetLabel());
        EXPECT_NE(std::string::npos, details.find("Error logging in to your account (BadPassword): Wrong password."))
            << details;
        EXPECT_TRUE(page->resetLink->IsShown());
        EXPECT_FALSE(wizard->loggedIn);
        // The login written before the failure stays in the service's settings, trimmed.
        std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
        EXPECT_EQ(CStr("anna@example.com"), active->loginAccount.userName.value);
        EXPECT_EQ(CStr("wrong"), active->loginAccount.password.value);
        harness->Screenshot(wizard, "FirstTimePagesServiceTest.AccountPageLoginRefused");

        // A failure to open the network connections names itself and hides the reset link.
        CVException bind(xBindSocketFailed, __FILE__, __LINE__, "", "xBindSocketFailed");
        // The panel is called directly with an exception made here, so no real socket failure is
        // needed. The link was visible after the refused login, which makes its disappearance a
        // real check.
        page->DisplayErrorPanel(bind);
        EXPECT_NE(std::string::npos,
                  Utf8Of(page->errorDetails->GetLabel()).find("Corvane was unable to open the necessary network"));
        EXPECT_FALSE(page->resetLink->IsShown());

        // Accepted: logged in, and on to the next page.
        Answer(LoginReply(""), 200, "<Success></Success>");
        Type(page->passwordField, "right");
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(SetupWizardState::kCompletePage, CurrentPage(wizard)) << Utf8Of(page->errorDetails->GetLabel());
        EXPECT_TRUE(wizard->loggedIn);
        reachedEnd = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    // Cancel decides the result even on the complete page. The test of the main route leaves that
    // page with Next instead and gets wxID_OK.
    EXPECT_EQ(wxID_CANCEL, wizard->Run());
    harness->ProcessPending();
    EXPECT_TRUE(reachedEnd);
}

TEST_F(FirstTimePagesServiceTest, TheExistingDisksPagePassesItselfForAnAccountWithoutDisks)
{
    manager->SetConfig(NewServiceSettings());
    auto* wizard = new WizardEndingAfter(Serve(), SetupWizardState::kExistingBucketsPage);
    wizard->afterAccount = SetupWizardState::kExistingBucketsPage;
    // Seeded with a name so that the reset can be seen; an empty name from the start would let the
    // check below pass without any reset.
    wizard->currentBucket->bucketName = "left-over";
    bool reachedEnd = false;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kStartPage);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kAccountPage);
        Type(wizard->accountPage->userNameField, "anna@example.com");
        Type(wizard->accountPage->passwordField, "right");
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kCompletePage);
        // The history holds the disks page though the test never waited for it, which shows that
        // the page was entered and moved on by itself. The complete page, current at this time, is
        // not in the list.
        EXPECT_EQ((std::vector<int>{SetupWizardState::kStartPage, SetupWizardState::kAccountPage,
                                    SetupWizardState::kExistingBucketsPage}),
                  wizard->GetHistoryIds());
        EXPECT_TRUE(wizard->createNewBucket);
        EXPECT_EQ(CStr(""), wizard->currentBucket->bucketName) << "reset to a disk still to be created";
        EXPECT_EQ(BucketTypeV2S3, wizard->currentBucket->bucketType);
        EXPECT_EQ(-9, wizard->currentBucket->disabledFeatures);
        reachedEnd = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ(wxID_CANCEL, wizard->Run());
    harness->ProcessPending();
    EXPECT_TRUE(reachedEnd);
}

TEST_F(FirstTimePagesServiceTest, TheExistingDisksPageSortsWithoutCasePreselectsTheCurrentDiskAndStoresTheChoice)
{
    // The disks arrive in an order that tells the sorts apart: as sent it is Zeta, alpha, Beta, by
    // byte value it would be Beta, Zeta, alpha, and without case it is alpha, Beta, Zeta.
    Answer(LoginReply(""), 200,
           "<Success>" + HostedDisk("Zeta") + HostedDisk("alpha") + HostedDisk("Beta") + "</Success>");
    manager->SetConfig(NewServiceSettings());
    auto* wizard = new WizardEndingAfter(Serve(), SetupWizardState::kExistingBucketsPage);
    ExistingBucketsPage* page = wizard->existingBucketsPage;
    bool reachedEnd = false;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kStartPage);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kAccountPage);
        Type(wizard->accountPage->userNameField, "anna@example.com");
        Type(wizard->accountPage->passwordField, "right");
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kExistingBucketsPage);
        std::vector<std::string> entries;
        for (unsigned i = 0; i < page->bucketList->GetCount(); ++i) {
            entries.push_back(Utf8Of(page->bucketList->GetString(i)));
        }
        ASSERT_EQ(3u, entries.size());
        EXPECT_EQ(0u, entries[0].find("alpha (")) << entries[0];
        EXPECT_EQ(0u, entries[1].find("Beta (")) << entries[1];
        EXPECT_EQ(0u, entries[2].find("Zeta (")) << entries[2];
        EXPECT_TRUE(page->useExisting->GetValue());
        // Nothing has been picked yet, so the first entry is selected. The later check for entry 2
        // can then be told apart from this default.
        EXPECT_EQ(0, page->bucketList->GetSelection());
        harness->Screenshot(wizard, "FirstTimePagesServiceTest.ExistingDisksPage");

        Choose(page->createNew);
        EXPECT_FALSE(page->bucketList->IsEnabled());
        Choose(page->useExisting);
        EXPECT_TRUE(page->bucketList->IsEnabled());

        // Back stores the choice; shown again, the current disk's entry is preselected by name.
        page->bucketList->SetSelection(2);
        // Entry 2 is Zeta in the sorted list, so the bucket must take the stored name
        // lscv2-us-Zeta and not the label. Leaving by Back has to save just as Next does, or the
        // choice would be lost on the way.
        Press(wizard->FindWindow(wxID_BACKWARD));
        WaitForPage(wizard, SetupWizardState::kAccountPage);
        EXPECT_FALSE(wizard->createNewBucket);
        EXPECT_EQ(CStr("lscv2-us-Zeta"), wizard->currentBucket->bucketName);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kExistingBucketsPage);
        EXPECT_EQ(2, page->bucketList->GetSelection());

        // A new disk instead: the current disk becomes one still to be created.
        Choose(page->createNew);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kCompletePage);
        EXPECT_TRUE(wizard->createNewBucket);
        EXPECT_EQ(CStr(""), wizard->currentBucket->bucketName);
        reachedEnd = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ(wxID_CANCEL, wizard->Run());
    harness->ProcessPending();
    EXPECT_TRUE(reachedEnd);
}

// This test uses the wizard class itself with no route changed, so it also checks which pages
// follow each other and what finishing writes. It walks the start, account, disks, usage, backup
// folders and complete pages, then reads the settings file back.
TEST_F(FirstTimePagesServiceTest, TheMainRouteSetsUpAnExistingDiskWithABackupOfTheHomeFolder)
{
    const std::string bucket = NewBucket("wiz-route");
    // The user's own storage account stays in the service's settings: its buckets are the disks
    // the account holds. The account service names no storage account, so the storage account
    // page is not shown.
    GlobalConfig* config = NewServiceSettings();
    config->amazonAccounts.PutRear(
        ConfigAmazonAccount::Create("peer", Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str()));
    manager->SetConfig(config);
    auto* wizard = new CVMFirstTimeSetupWizard(nullptr, Serve());
    // Names the disk before the wizard runs, so the disks page has an entry to match and preselect
    // once the bucket turns up in the storage account's list.
    wizard->currentBucket->bucketName = bucket.c_str();
    std::vector<int> pages;
    std::vector<std::string> folderRows;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kStartPage);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kAccountPage);
        Type(wizard->accountPage->userNameField, "anna@example.com");
        Type(wizard->accountPage->passwordField, "right");
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kExistingBucketsPage);
        ExistingBucketsPage* disks = wizard->existingBucketsPage;
        // The selection is used as an index just below, and wxNOT_FOUND is -1, so a missing
        // selection has to end the body here.
        ASSERT_NE(wxNOT_FOUND, disks->bucketList->GetSelection());
        EXPECT_EQ(CStr(bucket.c_str()),
                  static_cast<FoundBucketInfo*>(disks->bucketList->GetClientData(disks->bucketList->GetSelection()))
                      ->fileName)
            << "the current disk's entry is preselected";
        Press(wizard->FindWindow(wxID_FORWARD));
        // Automatic backup is chosen on the usage page, which also offers the drive.
        LeaveUsagePageWithoutDrive(wizard);
        WaitForPage(wizard, SetupWizardState::kBackupSchedulePage);
        EXPECT_TRUE(wizard->currentBucket->IsBackupEnabled());
        BackupSchedulePage* schedule = wizard->backupSchedulePage;
        // The rows are read through OnGetItemText, column 0 for the name and column 1 for the
        // path, giving text such as "Home Directory | /home/user".
        for (long row = 0; row < schedule->folderList->GetItemCount(); ++row) {
            folderRows.push_back(Utf8Of(schedule->folderList->OnGetItemText(row, 0)) + " | " +
                                 Utf8Of(schedule->folderList->OnGetItemText(row, 1)));
        }
        harness->Screenshot(wizard, "FirstTimePagesServiceTest.BackupFoldersPage");
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kCompletePage);
        // Taken before the last Next, because that closes the wizard. After Run the test works on
        // its own copies and does not touch the wizard again.
        pages = wizard->GetHistoryIds();
        Press(wizard->FindWindow(wxID_FORWARD));
    });
    EXPECT_EQ(wxID_OK, wizard->Run());
    harness->ProcessPending();
    // The five ids are the five pages left behind, in the order walked: start, account, disks,
    // usage and backup folders. The complete page was current when the history was read and is not
    // part of it.
    EXPECT_EQ((std::vector<int>{3, 6, 9, 8, 14}), pages);
    const std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
    EXPECT_EQ((std::vector<std::string>{"Home Directory | " + home}), folderRows);

    // Loads the file from disk and not the manager's configuration in memory, so the test fails if
    // finishing changed the settings without saving them. The "this->" is needed because a local
    // string also named home hides the fixture's directory.
    std::unique_ptr<GlobalConfig> saved(VelmorConfigFile::LoadGlobalConfigFromFile(
        nullptr, true, (this->home.Path() + "/data/corvaneserver-settings.xml").c_str()));
    ASSERT_NE(nullptr, saved);
    BucketConfig* written = saved->GetBucketConfigByBucketName(bucket.c_str());
    ASSERT_NE(nullptr, written) << "the disk is in the settings file";
    ASSERT_EQ(1, written->backupJobs.Count());
    BackupJobConfig* job = written->backupJobs.GetFirst();
    EXPECT_EQ(GetComputerNameUTF8(), job->jobName.value);
    EXPECT_EQ(BackupJobTypeFileByFile, job->backupJobType.Get());
    std::vector<std::string> folders;
    for (BackupDirectoryConfig* folder = job->backupDirectories.BeginIteration(); folder != nullptr;
         folder = job->backupDirectories.NextItem(folder)) {
        folders.push_back(static_cast<const char*>(folder->directoryName.value));
    }
    EXPECT_EQ((std::vector<std::string>{home}), folders);
}

namespace {

// The real wizard showing only the backup folders page.
class BackupFoldersOnlyWizard : public CVMFirstTimeSetupWizard {
public:
    using CVMFirstTimeSetupWizard::CVMFirstTimeSetupWizard;
    // Asked with 0 for the first page it opens the backup folders page directly, so the login,
    // disks and usage pages are skipped and a test has to fill the current bucket itself.
    int GetNextPage(int currentPage) override
    {
        return currentPage == 0 ? static_cast<int>(kBackupSchedulePage) : static_cast<int>(kCompletePage);
    }
    // Reports done without calling the base class, so none of the base's finishing work runs in
    // tests that use this wizard.
    int Finish() override { return kFinishDone; }
};

std::vector<std::string> Rows(CVMBackupDirectoryListCtrl* list)
{
    std::vector<std::string> rows;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        rows.push_back(Utf8Of(list->OnGetItemText(row, 1)));
    }
    return rows;
}

// Sends the list's own check event for a row, with no range check here, so a test can also name a
// row that does not exist. Whether the row's mark changes is up to the list's handler.
void ClickCheck(CVMBackupDirectoryListCtrl* list, long row)
{
    wxListEvent event(EVT_LISTCHECK_CLICKED, list->GetId());
    event.SetEventObject(list);
    event.m_itemIndex = row;
    list->GetEventHandler()->ProcessEvent(event);
}

}  // namespace

// The page is saved and loaded by direct calls to TransferDataFromWindow and TransferDataToWindow,
// standing for leaving the page and coming back. The dialog thus stays on one page while three
// states are tried: the home folder unchecked, a job without folders, and a job with a folder of
// its own.
TEST_F(FirstTimePagesServiceTest, TheBackupFoldersPageOffersTheHomeFolderOnceAndSavesOnlyCheckedRows)
{
    const std::string bucket = NewBucket("wiz-folders");
    manager->SetConfig(Settings({}));
    manager->Startup();
    auto* wizard = new BackupFoldersOnlyWizard(nullptr, Serve());
    WizardBucket* disk = wizard->currentBucket;
    disk->SetBucket(bucket.c_str(), 3, 0, "", BucketAccountOwnS3, Peer().s3AccessKey.c_str(), BucketTypeCompatible,
                    "127.0.0.1:9");
    // On the main route backup is turned on by way of the usage page. That page is not shown here,
    // so the test does it before the folders page appears.
    disk->EnableBackup(true);
    BackupSchedulePage* page = wizard->backupSchedulePage;
    const std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
    testutil::TempDir other;
    bool reachedEnd = false;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kBackupSchedulePage);
        EXPECT_EQ((std::vector<std::string>{home}), Rows(page->folderList));

        // Unchecked and left: the job has no folders, and the home folder is not offered again.
        ClickCheck(page->folderList, 0);
        ClickCheck(page->folderList, 7);  // beyond the last row: ignored
        // Saves the page with its single row unchecked. Row 7 was out of range with one row
        // present, so its click must have changed nothing.
        ASSERT_TRUE(page->TransferDataFromWindow());
        EXPECT_EQ(0, disk->GetBackupJob()->backupDirectories.Count());
        EXPECT_TRUE(disk->newBackup) << "no choice about earlier backups was made: a new backup";
        // The job has no folders now, yet the home folder must not come back once the user has
        // turned it down; otherwise an unchecked folder would return on the next visit.
        ASSERT_TRUE(page->TransferDataToWindow());
        EXPECT_EQ(std::vector<std::string>{}, Rows(page->folderList));

        // A folder of the job is a checked row and is saved as it stands.
        auto* folder = new BackupDirectoryConfig();
        folder->directoryName.Set(CStr(other.Path().c_str()));
        disk->GetBackupJob()->AddBackupDirectoryConfig(folder);
        ASSERT_TRUE(page->TransferDataToWindow());
        EXPECT_EQ((std::vector<std::string>{other.Path()}), Rows(page->folderList));
        ASSERT_TRUE(page->TransferDataFromWindow());
        // The folder was in the job before the save, so a count of one also shows that saving
        // replaces the job's list; appending the checked rows would give two.
        ASSERT_EQ(1, disk->GetBackupJob()->backupDirectories.Count());
        EXPECT_EQ(CStr(other.Path().c_str()), disk->GetBackupJob()->backupDirectories.GetFirst()->directoryName.value);
        reachedEnd = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    wizard->Run();
    harness->ProcessPending();
    EXPECT_TRUE(reachedEnd);
}

// A selection dialog that cannot start (its controller cannot be made) leaves the job with the
// disk it belongs to, not with the dialog's stand-in.
TEST_F(FirstTimePagesServiceTest, TheBackupFoldersPageKeepsItsJobsDiskWhenTheSelectionCannotOpen)
{
    const std::string bucket = NewBucket("wiz-nosel");
    manager->SetConfig(Settings({}));
    manager->Startup();
    auto* wizard = new BackupFoldersOnlyWizard(nullptr, Serve());
    WizardBucket* disk = wizard->currentBucket;
    disk->SetBucket(bucket.c_str(), 3, 0, "", BucketAccountOwnS3, Peer().s3AccessKey.c_str(), BucketTypeCompatible,
                    "127.0.0.1:9");
    disk->EnableBackup(true);
    BackupSchedulePage* page = wizard->backupSchedulePage;
    // The factory is a shared setting that outlives this test, so the old one is kept and put back
    // after Run. The replacement throws before giving a controller, which is the failure the test
    // needs.
    CVMBackupSelectionDialog::ControllerFactory previous =
        CVMBackupSelectionDialog::SetControllerFactoryForTesting([]() -> IBackupSelectionController* {
            CV_THROW(xServiceTransport, "The service's selection could not be started.");
        });
    int thrown = 0;
    bool checked = false;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kBackupSchedulePage);
        BackupJobConfig* job = disk->GetBackupJob();
        ASSERT_NE(nullptr, job);
        BucketConfig* owner = job->parent;
        wxCommandEvent select(wxEVT_BUTTON, page->selectButton->GetId());
        select.SetEventObject(page->selectButton);
        // The exception comes out of ProcessEvent on this same call stack. Catching it here lets
        // the body go on to the owner check and Cancel; uncaught, it would skip both and leave the
        // dialog without its closing click.
        try {
            page->selectButton->GetEventHandler()->ProcessEvent(select);
        } catch (CVException& e) {
            thrown = e.code;
        }
        EXPECT_EQ(owner, job->parent);
        checked = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    wizard->Run();
    harness->ProcessPending();
    CVMBackupSelectionDialog::SetControllerFactoryForTesting(previous);
    EXPECT_TRUE(checked);
    // Without this check the test could pass when the click did nothing: thrown would still be 0
    // and the job's parent untouched.
    EXPECT_EQ(xServiceTransport, thrown);
}

namespace {

// The real wizard showing only the disks' password page.
class PasswordOnlyWizard : public CVMFirstTimeSetupWizard {
public:
    using CVMFirstTimeSetupWizard::CVMFirstTimeSetupWizard;
    int GetNextPage(int currentPage) override
    {
        return currentPage == 0 ? static_cast<int>(kExistingPassword2Page) : static_cast<int>(kCompletePage);
    }
    int Finish() override { return kFinishDone; }
};

}  // namespace

TEST_F(FirstTimePagesServiceTest, ThePasswordPageRegistersTheDiskWithTheRightPasswordAndEmptiesTheWrongOne)
{
    manager->SetConfig(Settings({}));
    // Makes an encrypted disk on the peer and returns its full name. The bucket's name is "cv2-",
    // the hash of a unique name and "-us", so repeated runs do not meet an old bucket, and "/Docs"
    // after it completes the disk's name.
    auto keyed = [&](const char* password) {
        CStr digest;
        CalculateHashString(CStr(corvane_test::SwiftPeer::UniqueName("wiz").c_str()), digest);
        S3Request raw;
        peerS3.Configure(raw);
        std::string name = peerS3.NewBucket(raw, std::string("cv2-") + digest.GetString() + "-us") + "/Docs";
        // The empty argument is the current password of the new disk, and the next one is the
        // password it gets. EXPECT is used because gtest's ASSERT needs a function returning void,
        // and this lambda returns a string.
        EXPECT_TRUE(manager->ChangeBucketPasswordOnDisconnected(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str(),
                                                                name.c_str(), "", password, true, nullptr, nullptr));
        return name;
    };
    const std::string right = keyed("right-pw");
    const std::string wrong = keyed("other-pw");
    manager->Startup();
    auto* wizard = new PasswordOnlyWizard(nullptr, Serve());
    WizardBucket* first = wizard->currentBucket;
    // Two buckets in the wizard give two rows on the page, so one click on Next can be checked
    // against one right and one wrong password.
    WizardBucket* second = wizard->AddWizardBucket(new WizardBucket(wizard));
    first->SetBucket(right.c_str(), 3, 0, "", BucketAccountOwnS3, Peer().s3AccessKey.c_str(), BucketTypeV2S3,
                     "127.0.0.1:9");
    second->SetBucket(wrong.c_str(), 3, 0, "", BucketAccountOwnS3, Peer().s3AccessKey.c_str(), BucketTypeV2S3,
                      "127.0.0.1:9");
    ExistingPassword2Page* page = wizard->existingPassword2Page;
    AnsweredBoxes boxes;
    bool checked = false;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kExistingPassword2Page);
        // The rows are looked up by full disk name. The size is checked first, because indexing a
        // standard map with a missing name would add a row, and the null checks then catch a row
        // that has no field.
        ASSERT_EQ(2u, page->rows.size());
        wxTextCtrl* rightField = page->rows[right].password;
        wxTextCtrl* wrongField = page->rows[wrong].password;
        ASSERT_NE(nullptr, rightField);
        ASSERT_NE(nullptr, wrongField);
        EXPECT_TRUE(rightField->HasFlag(wxTE_PASSWORD)) << "the disk password stays masked";
        Type(rightField, "right-pw");
        Type(wrongField, "not-it");
        harness->Screenshot(wizard, "FirstTimePagesServiceTest.DiskPasswordPage");
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(SetupWizardState::kExistingPassword2Page, CurrentPage(wizard));
        EXPECT_EQ((std::vector<std::string>{"Incorrect Online Disk Password: The password you provided does not "
                                            "match the current online disk password."}),
                  boxes.shown);
        // An id of 0 marks a disk that is not registered. One failing row keeps the page open but
        // does not undo the row that passed.
        EXPECT_NE(0, first->bucketID) << "the disk with the right password is registered";
        EXPECT_EQ(0, second->bucketID);
        // The accepted password stays in its field, so the user has to type only the failed one
        // again.
        EXPECT_EQ("right-pw", Utf8Of(rightField->GetValue()));
        EXPECT_EQ("", Utf8Of(wrongField->GetValue())) << "the wrong password's row is emptied";
        EXPECT_EQ((std::vector<std::string>{right}), RunningBuckets());
        checked = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    wizard->Run();
    harness->ProcessPending();
    EXPECT_TRUE(checked);
}

// Two encrypted disks of the user's own storage account. The user picks the first, passes its
// password, goes back and picks the second: the password page asks for the second (a row left
// for the disk no longer chosen would leave the chosen one without a field, and no password
// could pass), and the first is no longer in the service's configuration. Back again to create
// a new disk instead: the second leaves the configuration as well.
TEST_F(FirstTimePagesServiceTest, ThePasswordRowsFollowTheChosenDiskAndADiskNoLongerChosenLeavesTheService)
{
    GlobalConfig* settings = NewServiceSettings();
    settings->amazonAccounts.PutRear(
        ConfigAmazonAccount::Create("peer", Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str()));
    manager->SetConfig(settings);
    auto keyed = [&](const char* password) {
        CStr digest;
        CalculateHashString(CStr(corvane_test::SwiftPeer::UniqueName("wiz").c_str()), digest);
        S3Request raw;
        peerS3.Configure(raw);
        std::string name = peerS3.NewBucket(raw, std::string("cv2-") + digest.GetString() + "-us") + "/Docs";
        EXPECT_TRUE(manager->ChangeBucketPasswordOnDisconnected(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str(),
                                                                name.c_str(), "", password, true, nullptr, nullptr));
        return name;
    };
    const std::string first = keyed("first-pw");
    const std::string second = keyed("second-pw");
    // Fetches the active configuration anew at each call, and the caller owns that object. A
    // result taken once would not show disks that join or leave while the wizard runs.
    auto configured = [&] {
        std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
        std::vector<std::string> names;
        for (BucketConfig* disk = active->buckets.BeginIteration(); disk != nullptr;
             disk = active->buckets.NextItem(disk)) {
            names.push_back(disk->bucketName.value.GetString());
        }
        return names;
    };
    auto* wizard = new WizardEndingAfter(Serve(), SetupWizardState::kBackupSchedulePage);
    ExistingBucketsPage* disks = wizard->existingBucketsPage;
    ExistingPassword2Page* passwords = wizard->existingPassword2Page;
    // Matches on the full name in the entry's data and turns on the existing-disk choice first,
    // since the list is disabled while a new disk is chosen. A name not in the list is recorded as
    // a failure, and the body goes on.
    auto pick = [&](const std::string& name) {
        for (unsigned i = 0; i < disks->bucketList->GetCount(); ++i) {
            if (static_cast<FoundBucketInfo*>(disks->bucketList->GetClientData(i))->fileName == CStr(name.c_str())) {
                Choose(disks->useExisting);
                disks->bucketList->SetSelection(static_cast<int>(i));
                return;
            }
        }
        ADD_FAILURE() << name << " is not listed";
    };
    auto back = [&](int page) {
        Press(wizard->FindWindow(wxID_BACKWARD));
        WaitForPage(wizard, page);
    };
    AnsweredBoxes boxes;
    bool reachedEnd = false;
    harness->DriveNextModalDialog([&](wxDialog&) {
        LogIn(wizard);
        WaitForPage(wizard, SetupWizardState::kExistingBucketsPage);
        pick(first);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kExistingPassword2Page);
        ASSERT_EQ(1u, passwords->rows.size());
        ASSERT_EQ(1u, passwords->rows.count(first));
        Type(passwords->rows[first].password, "first-pw");
        Press(wizard->FindWindow(wxID_FORWARD));
        LeaveUsagePageWithoutDrive(wizard);
        WaitForPage(wizard, SetupWizardState::kBackupSchedulePage);
        EXPECT_EQ(std::vector<std::string>{first}, configured());

        // Back through the usage page (it stays, offering the drive) and the password page to the
        // list.
        back(SetupWizardState::kUsagePage);
        back(SetupWizardState::kExistingPassword2Page);
        back(SetupWizardState::kExistingBucketsPage);
        pick(second);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kExistingPassword2Page);
        // Checked before a password for the second disk is given. The first disk must leave when
        // the list is left with another choice, not when its replacement is registered.
        EXPECT_EQ(std::vector<std::string>{}, configured()) << "the disk no longer chosen left the service";
        ASSERT_EQ(1u, passwords->rows.size());
        ASSERT_EQ(1u, passwords->rows.count(second)) << "the row is the chosen disk's";
        // Empty, so the password typed for the first disk was not carried over to the row of the
        // second.
        EXPECT_EQ("", Utf8Of(passwords->rows[second].password->GetValue()));
        harness->Screenshot(wizard, "FirstTimePagesServiceTest.DiskPasswordPageForAnotherDisk");
        Type(passwords->rows[second].password, "second-pw");
        Press(wizard->FindWindow(wxID_FORWARD));
        LeaveUsagePageWithoutDrive(wizard);
        WaitForPage(wizard, SetupWizardState::kBackupSchedulePage);
        // gtest evaluates the streamed message only when the check fails, so shown[0] is not read
        // while the list is empty.
        EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0];
        EXPECT_EQ(std::vector<std::string>{second}, configured());

        // A new disk instead: the disk registered on the way leaves the service's configuration.
        back(SetupWizardState::kUsagePage);
        back(SetupWizardState::kExistingPassword2Page);
        back(SetupWizardState::kExistingBucketsPage);
        Choose(disks->createNew);
        Press(wizard->FindWindow(wxID_FORWARD));
        // Choosing a new disk leads from the list to the page for creating one. By then the second
        // disk has left the configuration, and the wizard's bucket is back to id 0, that of a disk
        // not registered.
        WaitForPage(wizard, SetupWizardState::kCreateBucketPage);
        EXPECT_EQ(std::vector<std::string>{}, configured());
        EXPECT_EQ(0, wizard->currentBucket->bucketID);
        reachedEnd = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ(wxID_CANCEL, wizard->Run());
    harness->ProcessPending();
    EXPECT_TRUE(reachedEnd);
}
