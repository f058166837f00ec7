// The existing backups page on the real first-time wizard under Xvfb, against a real service
// whose 2.0 disk on the Swift peer holds computer backups made by two earlier installations
// ("old-laptop" and "office-pc"). The service is named "office-pc" at the relay, so its own
// earlier backup is offered for replacing. Choices are followed through the real page flow and
// the real Finish into the service's settings file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/radiobut.h>

#include "BucketManager.h"
#include "CVConfiguration.h"
#include "CVMFirstTimeSetupWizard.h"
#include "ExistingBackupsPage.h"
#include "FirstTimeWizardTestSupport.h"
#include "SetupWizardState.h"
#include "StubManager.h"
#include "VelmorConfigFile.h"
#include "VelmorSecurityUtil.h"

using corvane_test::WxTestHarness;
using wizard_test::AnsweredBoxes;
using wizard_test::Choose;
using wizard_test::CurrentPage;
using wizard_test::Press;

namespace {

// The monitor as connected through the relay: the service's name there is "office-pc".
class RelayedMonitor : public FakeMonitorAppServices {
public:
    const char* GetGatewayServiceName() const override { return "office-pc"; }
    const char* GetGatewayLoginTicket() const override { return "relay-ticket"; }
};

// The real wizard and flow, entered at the existing backups page.
class FromExistingBackups : public CVMFirstTimeSetupWizard {
public:
    using CVMFirstTimeSetupWizard::CVMFirstTimeSetupWizard;
    int GetNextPage(int currentPage) override
    {
        return currentPage == 0 ? static_cast<int>(kExistingBackupsPage)
                                : CVMFirstTimeSetupWizard::GetNextPage(currentPage);
    }
};

// The entries' computer names, in list order (the service's order, not the order of making).
std::vector<std::string> Computers(wxComboBox* list)
{
    std::vector<std::string> computers;
    for (unsigned i = 0; i < list->GetCount(); ++i) {
        const std::string text = Utf8Of(list->GetString(i));
        const size_t date = text.find(" - Created On: ");
        computers.push_back(date == std::string::npos ? text : text.substr(0, date));
    }
    return computers;
}

int EntryOf(wxComboBox* list, const std::string& computer)
{
    const std::vector<std::string> computers = Computers(list);
    for (size_t i = 0; i < computers.size(); ++i) {
        if (computers[i] == computer) {
            return static_cast<int>(i);
        }
    }
    return wxNOT_FOUND;
}

class ExistingBackupsPageTest : public wizard_test::FirstTimeWizardTest {
protected:
    void SetUp() override
    {
        FirstTimeWizardTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        CStr digest;
        CalculateHashString(CStr(corvane_test::SwiftPeer::UniqueName("wiz-vaults").c_str()), digest);
        S3Request raw;
        peerS3.Configure(raw);
        bucket = peerS3.NewBucket(raw, std::string("cv2-") + digest.GetString() + "-us") + "/Docs";
        // Each earlier installation made its computer backup on the disk, then went away.
        for (const char* computer : {"old-laptop", "office-pc"}) {
            GlobalConfig* config = Settings({});
            config->computerName.value = computer;
            BucketConfig* disk = DiskConfig(bucket);
            disk->asyncOperations.value = false;
            config->AddBucketConfig(disk);
            manager->SetConfig(config);
            manager->Startup();
            ASSERT_EQ(1u, manager->GetBucketManagers().size());
            BucketManager* running = manager->GetBucketManagers().at(0);
            running->CreateBackupVault();
            guids.push_back(running->GetBucketConfig()->blockBackupGUID.value.GetString());
            ASSERT_FALSE(guids.back().empty());
            manager->Shutdown();
            delete manager;
            MakeManager();
        }
        // This installation: a service with no disk yet.
        manager->SetConfig(Settings({}));
        manager->Startup();
    }

    // The wizard with the disk chosen and registered as the disk pages leave it, backup on, and
    // the account's name taken at the login as the service's name at the relay.
    FromExistingBackups* MakeWizard()
    {
        auto* wizard = new FromExistingBackups(nullptr, Serve());
        wizard->PostLogin();
        WizardBucket* disk = wizard->currentBucket;
        disk->SetBucket(bucket.c_str(), 3, 0, "", BucketAccountOwnS3, Peer().s3AccessKey.c_str(), BucketTypeV2S3,
                        "127.0.0.1:9");
        disk->EnableBackup(true);
        EXPECT_NE(0, disk->ConfigureExistingBucket(bcfIdentity));
        EXPECT_TRUE(disk->HasExistingBackups());
        return wizard;
    }

    std::unique_ptr<GlobalConfig> SavedSettings()
    {
        return std::unique_ptr<GlobalConfig>(VelmorConfigFile::LoadGlobalConfigFromFile(
            nullptr, true, (home.Path() + "/data/corvaneserver-settings.xml").c_str()));
    }

    RelayedMonitor relayed;
    std::string bucket;
    std::vector<std::string> guids;
};

}  // namespace

TEST_F(ExistingBackupsPageTest, TheServicesOwnBackupIsPreselectedChoicesComeBackAndRestoreSkipsTheFoldersPage)
{
    FromExistingBackups* wizard = MakeWizard();
    ASSERT_EQ(CStr("office-pc"), wizard->accountName);
    ExistingBackupsPage* page = wizard->existingBackupsPage;
    WizardBucket* disk = wizard->currentBucket;
    std::vector<int> pages;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kExistingBackupsPage);
        ASSERT_EQ(2u, page->vaultList->GetCount());
        const int office = EntryOf(page->vaultList, "office-pc");
        const int old = EntryOf(page->vaultList, "old-laptop");
        ASSERT_NE(wxNOT_FOUND, office);
        ASSERT_NE(wxNOT_FOUND, old);
        EXPECT_NE(std::string::npos, Utf8Of(page->vaultList->GetString(0)).find(" - Created On: "));
        EXPECT_TRUE(page->replaceOption->GetValue()) << "the service's own earlier backup is offered for replacing";
        EXPECT_EQ(office, page->vaultList->GetSelection());
        EXPECT_TRUE(disk->replaceBackup);
        EXPECT_FALSE(disk->newBackup);
        harness->Screenshot(wizard, "ExistingBackupsPageTest.Page");

        // Each option's title and description select its radio button.
        const std::pair<int, wxRadioButton*> labels[] = {{ExistingBackupsPage::kNewClickId, page->newOption},
                                                         {ExistingBackupsPage::kRestoreClickId, page->restoreOption},
                                                         {ExistingBackupsPage::kReplaceClickId, page->replaceOption}};
        for (const auto& label : labels) {
            wxCommandEvent click(wxEVT_BUTTON, label.first);
            page->GetEventHandler()->ProcessEvent(click);
            EXPECT_TRUE(label.second->GetValue()) << label.first;
        }

        // A new backup, left and shown again: still the new backup, the list on its first entry.
        Choose(page->newOption);
        ASSERT_TRUE(page->TransferDataFromWindow());
        EXPECT_TRUE(disk->newBackup);
        EXPECT_EQ(CStr(""), disk->replaceBackupGUID);
        ASSERT_TRUE(page->TransferDataToWindow());
        EXPECT_TRUE(page->newOption->GetValue());
        EXPECT_EQ(0, page->vaultList->GetSelection());

        // The other computer's backup replaced: shown again by its GUID, not by the name.
        Choose(page->replaceOption);
        page->vaultList->SetSelection(old);
        ASSERT_TRUE(page->TransferDataFromWindow());
        EXPECT_EQ(CStr(guids[0].c_str()), disk->replaceBackupGUID);
        ASSERT_TRUE(page->TransferDataToWindow());
        EXPECT_TRUE(page->replaceOption->GetValue());
        EXPECT_EQ(old, page->vaultList->GetSelection());

        // Restore, then back to a backup: the restore request does not stay.
        Choose(page->restoreOption);
        ASSERT_TRUE(page->TransferDataFromWindow());
        EXPECT_TRUE(wizard->restoreRequested);
        EXPECT_FALSE(disk->newBackup || disk->replaceBackup);
        ASSERT_TRUE(page->TransferDataToWindow());
        EXPECT_TRUE(page->replaceOption->GetValue()) << "shown as the first time";
        Choose(page->newOption);
        ASSERT_TRUE(page->TransferDataFromWindow());
        EXPECT_FALSE(wizard->restoreRequested);

        // Restore only: the backup folders page is skipped.
        ASSERT_TRUE(page->TransferDataToWindow());
        Choose(page->restoreOption);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kCompletePage);
        pages = wizard->GetHistoryIds();
        Press(wizard->FindWindow(wxID_FORWARD));
    });
    EXPECT_EQ(wxID_OK, wizard->Run());
    EXPECT_TRUE(wizard->restoreRequested) << "read by the application right after the run";
    ASSERT_NE(nullptr, wizard->GetBackupBucket());
    EXPECT_NE(0, wizard->GetBackupBucket()->bucketID);
    harness->ProcessPending();
    EXPECT_EQ((std::vector<int>{SetupWizardState::kExistingBackupsPage}), pages);

    std::unique_ptr<GlobalConfig> saved = SavedSettings();
    ASSERT_NE(nullptr, saved);
    BucketConfig* written = saved->GetBucketConfigByBucketName(bucket.c_str());
    ASSERT_NE(nullptr, written);
    EXPECT_EQ(0, written->backupJobs.Count()) << "a restore sets up no backup";
    EXPECT_EQ(CStr(""), written->blockBackupGUID.value) << "no earlier backup taken over";
}

TEST_F(ExistingBackupsPageTest, ReplacingPutsTheChosenBackupInTheSettingsWithTheJobAddedAfter)
{
    FromExistingBackups* wizard = MakeWizard();
    ExistingBackupsPage* page = wizard->existingBackupsPage;
    std::vector<int> pages;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kExistingBackupsPage);
        page->vaultList->SetSelection(EntryOf(page->vaultList, "old-laptop"));
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kBackupSchedulePage);
        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kCompletePage);
        pages = wizard->GetHistoryIds();
        Press(wizard->FindWindow(wxID_FORWARD));
    });
    EXPECT_EQ(wxID_OK, wizard->Run());
    EXPECT_FALSE(wizard->restoreRequested);
    harness->ProcessPending();
    EXPECT_EQ((std::vector<int>{SetupWizardState::kExistingBackupsPage, SetupWizardState::kBackupSchedulePage}), pages);

    std::unique_ptr<GlobalConfig> saved = SavedSettings();
    ASSERT_NE(nullptr, saved);
    BucketConfig* written = saved->GetBucketConfigByBucketName(bucket.c_str());
    ASSERT_NE(nullptr, written);
    EXPECT_EQ(CStr(guids[0].c_str()), written->blockBackupGUID.value) << "old-laptop's backup is taken over";
    ASSERT_EQ(1, written->backupJobs.Count()) << "the job is added once, after the GUID";
    EXPECT_EQ(BackupJobTypeVault, written->backupJobs.GetFirst()->backupJobType.Get());
}

// A wizard whose one disk may not back up: the page has nothing to offer.
class NoBackupDiskManager : public dialogs_test::StubManager {
public:
    int GetPlatform() override { return 2; }
};

TEST(ExistingBackupsPageWindowTest, WithoutADiskThatCanBackUpThePageRefusesToShowAndChangesNothing)
{
    WxTestHarness::Get();
    NoBackupDiskManager stub;
    auto* wizard = new CVMFirstTimeSetupWizard(nullptr, &stub);
    wizard->currentBucket->disabledFeatures = -1;
    AnsweredBoxes boxes;
    EXPECT_FALSE(wizard->existingBackupsPage->TransferDataToWindow());
    EXPECT_EQ((std::vector<std::string>{"Please contact Corvane support.: No Online Disk Available For Backup"}),
              boxes.shown);
    EXPECT_FALSE(wizard->currentBucket->IsBackupEnabled());
    EXPECT_FALSE(wizard->currentBucket->newBackup || wizard->currentBucket->replaceBackup);
    wizard->Destroy();
    WxTestHarness::Get().ProcessPending();
}

namespace {

// A service whose disk holds the computer backups of the given computers, in that order.
class VaultListManager : public dialogs_test::StubManager {
public:
    explicit VaultListManager(std::vector<std::string> computers) : m_Computers(std::move(computers)) {}
    int GetPlatform() override { return 2; }
    int AddBucket(BucketConfig* configuration) override
    {
        delete configuration;
        return 7;
    }
    BackupVaultInfoList* GetBackupVaultList(int) override
    {
        auto* list = new BackupVaultInfoList();
        for (size_t i = 0; i < m_Computers.size(); ++i) {
            const std::string guid = "guid-" + std::to_string(i);
            list->PutRear(new BackupVaultInfo(guid.c_str(), "", "", m_Computers[i].c_str(), 0));
        }
        return list;
    }

private:
    std::vector<std::string> m_Computers;
};

}  // namespace

TEST(ExistingBackupsPageWindowTest, TheFirstBackupOfTheServicesNameIsPreselectedAndNoneMeansANewBackup)
{
    WxTestHarness& harness = WxTestHarness::Get();
    struct Case {
        std::vector<std::string> computers;
        bool replace;
        int selected;
    };
    const Case cases[] = {
        {{"old-laptop", "office-pc", "office-pc"}, true, 1},  // the first of two in list order
        {{"office-pc", "old-laptop"}, true, 0},
        {{"old-laptop", "den"}, false, 0},  // none: a new backup, the first entry
        {{"Office-PC"}, false, 0},          // the name compared exactly
    };
    for (const Case& c : cases) {
        VaultListManager service(c.computers);
        auto* wizard = new CVMFirstTimeSetupWizard(nullptr, &service);
        wizard->accountName = "office-pc";
        WizardBucket* disk = wizard->currentBucket;
        disk->SetBucket("disk", 3, 0, "", BucketAccountOwnS3, "AK", BucketTypeV2S3, "");
        disk->EnableBackup(true);
        ASSERT_EQ(7, disk->ConfigureExistingBucket(bcfIdentity));
        ExistingBackupsPage* page = wizard->existingBackupsPage;
        ASSERT_TRUE(page->TransferDataToWindow());
        EXPECT_EQ(c.computers, Computers(page->vaultList));
        EXPECT_EQ(c.replace, page->replaceOption->GetValue()) << c.computers[0];
        EXPECT_EQ(!c.replace, page->newOption->GetValue()) << c.computers[0];
        EXPECT_EQ(c.selected, page->vaultList->GetSelection()) << c.computers[0];
        ASSERT_TRUE(page->TransferDataFromWindow());
        EXPECT_EQ(CStr(c.replace ? ("guid-" + std::to_string(c.selected)).c_str() : ""), disk->replaceBackupGUID);
        wizard->Destroy();
        harness.ProcessPending();
    }
}
