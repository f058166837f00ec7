// The first-time setup wizard on the README's local default, end to end: the stand-in for the
// maker's services answers exactly the routes the run command (scripts/run) gives it, the local
// store is the Swift peer the run command starts, and the real wizard is driven under Xvfb as a
// user of that set-up drives it (log in as "local", take the local store's storage account with
// its keys, pick the encrypted disk, give its password, keep the drive and give its folder) until
// Finish applies it to the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

#include "AmazonAccountPage.h"
#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CVMFirstTimeSetupWizard.h"
#include "CorvaneManager.h"
#include "CorvaneAccountPage.h"
#include "ExistingBucketsPage.h"
#include "ExistingPasswordPages.h"
#include "NetworkDrivePage.h"
#include "FirstTimeWizardTestSupport.h"
#include "FoundBucketInfo.h"
#include "S3Request.h"
#include "SetupWizardState.h"
#include "UsageSelectionPage.h"
#include "VelmorConfigFile.h"

using corvane_test::WxTestHarness;
using wizard_test::AnsweredBoxes;
using wizard_test::Choose;
using wizard_test::CurrentPage;
using wizard_test::Press;
using wizard_test::Type;

namespace {

// The route table the run command writes for its stand-in (the quoted here-document of
// scripts/run, with the storage account's access key put in as the command does), so that this
// test serves what a user of the local default is served.
std::string RunCommandRoutes(const std::string& accessKey)
{
    std::ifstream script(CORVANE_SOURCE_DIR "/scripts/run");
    std::string line;
    std::ostringstream routes;
    bool inside = false;
    while (std::getline(script, line)) {
        if (inside) {
            if (line == "ROUTES") {
                std::string table = routes.str();
                const std::string placeholder = "@ACCESS_KEY@";
                for (size_t at = table.find(placeholder); at != std::string::npos; at = table.find(placeholder)) {
                    table.replace(at, placeholder.size(), accessKey);
                }
                return table;
            }
            routes << line << "\n";
        } else if (line.find("routes.json\" <<'ROUTES'") != std::string::npos) {
            inside = true;
        }
    }
    ADD_FAILURE() << "scripts/run writes no route table";
    return "[]";
}

// The service of the run command has no relay server (its test hook CORVANE_TEST_NO_RELAY).
class FirstTimeWizardLocalDefaultTest : public wizard_test::FirstTimeWizardTest {
protected:
    void SetUp() override
    {
        CorvaneManager::SetWithoutRelayServers(true);
        wizard_test::FirstTimeWizardTest::SetUp();
    }
    void TearDown() override
    {
        wizard_test::FirstTimeWizardTest::TearDown();
        CorvaneManager::SetWithoutRelayServers(false);
    }
};

}  // namespace

TEST_F(FirstTimeWizardLocalDefaultTest, TheWizardCompletesOnTheLocalStoreWithTheRunCommandsStandIn)
{
    fake.SetRoutes(RunCommandRoutes(Peer().s3AccessKey));
    // The local default's disk: encrypted, of the 2.0 layout, in the local store's shared bucket
    // of its storage account (what the run command's set-up program makes).
    const std::string diskName = corvane_test::SwiftPeer::UniqueName("local");
    const std::string disk = static_cast<const char*>(GetBucketNameForType(
        diskName.c_str(), Peer().s3AccessKey.c_str(), BucketTypeV2S3, BucketLocationUS, BucketAccountOwnS3));
    {
        S3Request raw;
        peerS3.Configure(raw);
        raw.CreateAndSetBucket(disk.substr(0, disk.find('/')).c_str(), nullptr);
    }
    manager->SetConfig(Settings({}));
    ASSERT_TRUE(manager->ChangeBucketPasswordOnDisconnected(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str(),
                                                            disk.c_str(), "", "local-disk-password", true, nullptr,
                                                            nullptr));
    // A service with no settings to speak of: what "Remove Configuration" leaves.
    manager->SetConfig(NewServiceSettings());
    // The drive's folder the user gives: empty, as a drive folder must be.
    const std::string driveFolder = home.Path() + "/drive";
    ASSERT_EQ(0, mkdir(driveFolder.c_str(), 0700));
    auto* wizard = new CVMFirstTimeSetupWizard(nullptr, Serve());
    AnsweredBoxes boxes;
    std::vector<int> pages;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kStartPage);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kAccountPage);
        Type(wizard->accountPage->userNameField, "local");
        Type(wizard->accountPage->passwordField, "local");
        Press(wizard->FindWindow(wxID_FORWARD));

        // The account's storage account on record: the local store, whose keys the user gives.
        WaitForPage(wizard, SetupWizardState::kAmazonAccountPage);
        AmazonAccountPage* storage = wizard->amazonAccountPage;
        EXPECT_EQ("local store: " + Peer().s3AccessKey, Utf8Of(storage->accessKeyList->GetValue()));
        Type(storage->secretKeyField, Peer().s3SecretKey);
        harness->Screenshot(wizard, "FirstTimeWizardLocalDefaultTest.StorageAccountPage");
        Press(wizard->FindWindow(wxID_FORWARD));

        WaitForPage(wizard, SetupWizardState::kExistingBucketsPage);
        ExistingBucketsPage* disks = wizard->existingBucketsPage;
        bool listed = false;
        for (unsigned i = 0; i < disks->bucketList->GetCount(); ++i) {
            if (static_cast<FoundBucketInfo*>(disks->bucketList->GetClientData(i))->fileName == CStr(disk.c_str())) {
                Choose(disks->useExisting);
                disks->bucketList->SetSelection(static_cast<int>(i));
                listed = true;
            }
        }
        ASSERT_TRUE(listed) << disk << " is not offered";
        Press(wizard->FindWindow(wxID_FORWARD));

        WaitForPage(wizard, SetupWizardState::kExistingPassword2Page);
        ExistingPassword2Page* password = wizard->existingPassword2Page;
        ASSERT_EQ(1u, password->rows.count(disk));
        Type(password->rows[disk].password, "local-disk-password");
        Press(wizard->FindWindow(wxID_FORWARD));

        // The usage page offers automatic backup and the drive, both checked, and waits for the
        // user: a set-up only clicked through keeps the drive.
        WaitForPage(wizard, SetupWizardState::kUsagePage);
        UsageSelectionPage* usage = wizard->usagePage;
        EXPECT_TRUE(usage->drivePanel->IsShown());
        EXPECT_TRUE(usage->driveBox->GetValue());
        EXPECT_TRUE(usage->backupBox->GetValue());
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kBackupSchedulePage);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kNetworkDrivePage);
        Type(wizard->networkDrivePage->mountField, driveFolder);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kCompletePage);
        pages = wizard->GetHistoryIds();
        harness->Screenshot(wizard, "FirstTimeWizardLocalDefaultTest.CompletePage");
        Press(wizard->FindWindow(wxID_FORWARD));
    });
    EXPECT_EQ(wxID_OK, wizard->Run());
    harness->ProcessPending();
    EXPECT_EQ((std::vector<int>{3, 6, 5, 9, 13, 8, 14, 15}), pages);
    EXPECT_TRUE(boxes.shown.empty()) << boxes.shown[0];

    // The service runs the disk, and its settings file holds the storage account and the disk
    // with its backup job.
    EXPECT_EQ((std::vector<std::string>{disk}), RunningBuckets());
    std::unique_ptr<GlobalConfig> saved(VelmorConfigFile::LoadGlobalConfigFromFile(
        nullptr, true, (home.Path() + "/data/corvaneserver-settings.xml").c_str()));
    ASSERT_NE(nullptr, saved);
    EXPECT_EQ(CStr("local"), saved->loginAccount.userName.value);
    EXPECT_EQ(CStr(Peer().s3SecretKey.c_str()), saved->GetSecretKey(Peer().s3AccessKey.c_str()));
    BucketConfig* written = saved->GetBucketConfigByBucketName(disk.c_str());
    ASSERT_NE(nullptr, written);
    EXPECT_EQ(1, written->backupJobs.Count());
    EXPECT_EQ(CStr(driveFolder.c_str()), written->networkDrive.mountPath.value);
    EXPECT_TRUE(manager->CheckBucketPassword(written, "local-disk-password"));
    // Set up as the run command's own set-up does: no file waits for a relay that is not there.
    EXPECT_FALSE(written->uploadResume.value);
    EXPECT_FALSE(written->deltaUpdates.value);
}
