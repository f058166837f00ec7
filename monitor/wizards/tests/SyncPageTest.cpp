// The sync page on the real first-time wizard under Xvfb, against a real service whose 2.0 disk
// on the Swift peer holds the folders "/sync/A" and "/sync/B": the folder this computer already
// syncs is checked, the other one is offered unchecked, the choice survives leaving and coming
// back, and the real Finish writes it into the service's settings file; another disk of the
// wizard keeps its own folders. A sync disk the wizard never registered is refused with its error
// box.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "CVConfiguration.h"
#include "CVMBackupDirectoryListCtrl.h"
#include "CVMFirstTimeSetupWizard.h"
#include "CorvaneBase.h"
#include "FirstTimeWizardTestSupport.h"
#include "FoundationTestUtil.h"
#include "SetupWizardState.h"
#include "StubManager.h"
#include "SyncFoldersMiniPanel.h"
#include "SyncPage.h"
#include "VelmorConfigFile.h"
#include "VelmorSecurityUtil.h"

using corvane_test::WxTestHarness;
using wizard_test::AnsweredBoxes;
using wizard_test::CurrentPage;
using wizard_test::Press;

namespace {

// The real wizard showing only the sync page, then the completion page and the real Finish.
class SyncOnlyWizard : public CVMFirstTimeSetupWizard {
public:
    using CVMFirstTimeSetupWizard::CVMFirstTimeSetupWizard;
    int GetNextPage(int currentPage) override
    {
        return currentPage == 0 ? static_cast<int>(kSyncPage) : CVMFirstTimeSetupWizard::GetNextPage(currentPage);
    }
};

BackupDirectoryConfig* Folder(const std::string& local, const std::string& remote)
{
    auto* folder = new BackupDirectoryConfig();
    folder->directoryName.value = local.c_str();
    folder->basePath.value = remote.c_str();
    return folder;
}

// The rows as "name|local|checked" in display order.
std::vector<std::string> Rows(SyncFoldersList* list)
{
    std::vector<std::string> rows;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        rows.push_back(Utf8Of(list->OnGetItemText(row, 0)) + "|" + Utf8Of(list->OnGetItemText(row, 1)) + "|" +
                       (list->OnGetItemImage(row) == 1 ? "checked" : "unchecked"));
    }
    return rows;
}

std::vector<std::string> LocalFolders(ConfigList<BackupDirectoryConfig>& list)
{
    std::vector<std::string> folders;
    for (BackupDirectoryConfig* folder = list.BeginIteration(); folder != nullptr; folder = list.NextItem(folder)) {
        folders.push_back(std::string(folder->directoryName.value.GetString()) + " -> " +
                          folder->basePath.value.GetString());
    }
    return folders;
}

class SyncPageTest : public wizard_test::FirstTimeWizardTest {};

}  // namespace

TEST_F(SyncPageTest, TheDisksSyncFoldersAreListedTheCheckedOnesKeptAndWrittenToTheSettings)
{
    CStr digest;
    CalculateHashString(CStr(corvane_test::SwiftPeer::UniqueName("wiz-sync").c_str()), digest);
    S3Request raw;
    peerS3.Configure(raw);
    const std::string bucket = peerS3.NewBucket(raw, std::string("cv2-") + digest.GetString() + "-us") + "/Live";
    // Another computer made the sync folders; then this service starts with no disk.
    GlobalConfig* earlier = Settings({});
    BucketConfig* made = DiskConfig(bucket);
    made->asyncOperations.value = false;
    earlier->AddBucketConfig(made);
    manager->SetConfig(earlier);
    manager->Startup();
    ASSERT_EQ(1u, manager->GetBucketManagers().size());
    CorvaneAPI& api = *manager->GetBucketManagers().at(0)->GetCorvaneBase();
    for (const char* folder : {"/sync", "/sync/A", "/sync/B"}) {
        api.CreateDirectory(folder, 0);
    }
    manager->Shutdown();
    delete manager;
    MakeManager();
    manager->SetConfig(Settings({}));
    manager->Startup();

    testutil::TempDir local;
    const std::string b = local.Path() + "/B";
    ASSERT_EQ(0, mkdir(b.c_str(), 0755));
    auto* wizard = new SyncOnlyWizard(nullptr, Serve());
    WizardBucket* disk = wizard->currentBucket;
    disk->SetBucket(bucket.c_str(), 3, 0, "", BucketAccountOwnS3, Peer().s3AccessKey.c_str(), BucketTypeV2S3,
                    "127.0.0.1:9");
    disk->EnableSync(true);
    disk->GetSyncConfig()->PutRear(Folder(b + "/", "/sync/B/"));
    ASSERT_NE(0, disk->ConfigureExistingBucket(bcfIdentity));
    // Another disk of the wizard with sync folders of its own: the page is about the wizard's
    // disk, and the other keeps its folders.
    WizardBucket* other = wizard->AddWizardBucket(new WizardBucket(wizard));
    other->EnableSync(true);
    other->GetSyncConfig()->PutRear(Folder("/home/other/C/", "/sync/C/"));
    SyncPage* page = wizard->syncPage;
    AnsweredBoxes boxes;
    std::vector<int> pages;
    harness->DriveNextModalDialog([&](wxDialog&) {
        WaitForPage(wizard, SetupWizardState::kSyncPage);
        EXPECT_EQ((std::vector<std::string>{"A||unchecked", "B|" + b + "/|checked"}), Rows(page->folders->List()))
            << "the folder made elsewhere is offered unchecked";
        EXPECT_TRUE(WxTestHarness::HasText(wizard, "Add new sync folders or select existing ones."));
        harness->Screenshot(wizard, "SyncPageTest.Page");

        // Left and shown again: listed from the disk's folders as saved.
        ASSERT_TRUE(page->TransferDataFromWindow());
        EXPECT_EQ((std::vector<std::string>{b + " -> /sync/B/"}), LocalFolders(*disk->GetSyncConfig()))
            << "only the checked folder is kept";
        EXPECT_EQ((std::vector<std::string>{"/home/other/C/ -> /sync/C/"}), LocalFolders(*other->GetSyncConfig()));
        ASSERT_TRUE(page->TransferDataToWindow());
        EXPECT_EQ((std::vector<std::string>{"A||unchecked", "B|" + b + "|checked"}), Rows(page->folders->List()));

        Press(wizard->FindWindow(wxID_FORWARD));
        WaitForPage(wizard, SetupWizardState::kCompletePage);
        pages = wizard->GetHistoryIds();
        Press(wizard->FindWindow(wxID_FORWARD));
    });
    EXPECT_EQ(wxID_OK, wizard->Run());
    harness->ProcessPending();
    EXPECT_EQ((std::vector<int>{SetupWizardState::kSyncPage}), pages);
    EXPECT_TRUE(boxes.shown.empty());

    std::unique_ptr<GlobalConfig> saved(VelmorConfigFile::LoadGlobalConfigFromFile(
        nullptr, true, (home.Path() + "/data/corvaneserver-settings.xml").c_str()));
    ASSERT_NE(nullptr, saved);
    BucketConfig* written = saved->GetBucketConfigByBucketName(bucket.c_str());
    ASSERT_NE(nullptr, written);
    EXPECT_EQ((std::vector<std::string>{b + " -> /sync/B/"}), LocalFolders(written->syncConfig));
}

TEST(SyncPageWindowTest, ASyncDiskWithoutSettingsIsAnUnexpectedSetupErrorAndThePanelStaysAsItWas)
{
    WxTestHarness& harness = WxTestHarness::Get();
    dialogs_test::StubManager stub;
    auto* wizard = new CVMFirstTimeSetupWizard(nullptr, &stub);
    wizard->currentBucket->EnableSync(true);
    wizard->currentBucket->GetSyncConfig()->PutRear(Folder("/home/u/B/", "/sync/B/"));
    AnsweredBoxes boxes;
    EXPECT_TRUE(wizard->syncPage->TransferDataToWindow());
    EXPECT_EQ((std::vector<std::string>{"Corvane encountered an error during setup; please contact Corvane Support "
                                        "for more information.: Unexpected Setup Error"}),
              boxes.shown);
    EXPECT_EQ(0, wizard->syncPage->folders->List()->GetItemCount());
    wizard->Destroy();
    harness.ProcessPending();
}
