// The backup pages of the configuration window against a real service: a service manager with
// one 2.0 disk on the local Swift peer, behind the service's real RPC object and reached through
// the monitor's manager proxy. Jobs created by name and imported from an exported file, a vault
// created, deleted, taken over and refused, and an action after the service went away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include "BackupJobFile.h"
#include "BackupJobPanel.h"
#include "BackupVaultPanel.h"
#include "BackupVaultStatsDialog.h"
#include "BackupVaultStatsTexts.h"
#include "BaseBackupPanel.h"
#include "CVConfiguration.h"
#include "CVMConfigureDialog.h"
#include "ConfigPageTree.h"
#include "FakeMonitorAppServices.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "StubManager.h"
#include "ThreadTestUtil.h"
#include "VXRTransport.h"
#include "VelmorSecurityUtil.h"
#include "WhatToBackupPanel.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"
#include "wxHyperLink.h"

using corvane_test::WxTestHarness;

namespace {

std::string Label(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    if (!item.IsOk() || item == tree->GetRootItem()) {
        return "(none)";
    }
    return std::string(tree->GetItemText(item).utf8_str());
}

TreeConfigData* DataOf(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    return item.IsOk() ? static_cast<TreeConfigData*>(tree->GetItemData(item)) : nullptr;
}

// The items under item, depth first, for which match holds.
void Collect(wxTreeCtrl* tree, const wxTreeItemId& item, const std::function<bool(TreeConfigData*)>& match,
             std::vector<wxTreeItemId>& found)
{
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk();
         child = tree->GetNextChild(item, cookie)) {
        TreeConfigData* data = DataOf(tree, child);
        if (data != nullptr && match(data)) {
            found.push_back(child);
        }
        Collect(tree, child, match, found);
    }
}

// The labels of the children of item, one per line.
std::string Children(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    std::string out;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk();
         child = tree->GetNextChild(item, cookie)) {
        out += Label(tree, child) + "\n";
    }
    return out;
}

// True when some text of the window, with wrapped lines joined again, contains part.
bool ShowsText(wxWindow* root, const std::string& part)
{
    for (std::string text : WxTestHarness::TextsOf(root)) {
        std::replace(text.begin(), text.end(), '\n', ' ');
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Reads the error box that the next modal dialog is and closes it: its texts joined by " | ".
class ErrorBoxReader {
public:
    explicit ErrorBoxReader(WxTestHarness& harness)
    {
        harness.DriveNextModalDialog([this](wxDialog& box) {
            for (const std::string& text : WxTestHarness::TextsOf(&box)) {
                texts += text + " | ";
            }
            box.EndModal(wxID_OK);
        });
    }
    std::string texts;
};

// Answers the file chooser with a fixed path and records what it was asked.
class ChooserAnswer {
public:
    explicit ChooserAnswer(const std::string& answer)
    {
        m_Previous = SetBackupJobFileChooserForTesting([this, answer](wxWindow*, const BackupJobFileRequest& request) {
            asked.push_back(std::string(request.save ? "save " : "open ") + Utf8Of(request.title) + " [" +
                            Utf8Of(request.proposedName) + "]");
            return wxString::FromUTF8(answer.c_str());
        });
    }
    ~ChooserAnswer() { SetBackupJobFileChooserForTesting(m_Previous); }
    std::vector<std::string> asked;

private:
    BackupJobFileChooser m_Previous;
};

// The proxy, with the removal of jobs recorded and passed on only while forwardRemovals is set.
class RecordingManager : public dialogs_test::StubManager {
public:
    explicit RecordingManager(ICVManager* real) : m_Real(real) {}
    GlobalConfig* GetActiveConfiguration() override { return m_Real->GetActiveConfiguration(); }
    bool IsOnline(bool useCache, CVException** lastException) override
    {
        return m_Real->IsOnline(useCache, lastException);
    }
    BackupVaultInfoList* GetBackupVaultList(int id) override { return m_Real->GetBackupVaultList(id); }
    VelmorList<FoundBucketInfo, VNullMutex>* GetBucketList() override { return m_Real->GetBucketList(); }
    void Reconfigure(GlobalConfig* configuration) override { m_Real->Reconfigure(configuration); }
    void SaveConfig(ShouldAllowUserInteraction interaction) override { m_Real->SaveConfig(interaction); }
    int AddBackupJob(int id, BackupJobConfig* job) override
    {
        if (refuseJobs) {
            delete job;
            CV_THROW(xFailed, "The service refused the job.");
        }
        return m_Real->AddBackupJob(id, job);
    }
    void RemoveBackupJob(int id, int jobId) override
    {
        removed.push_back(jobId);
        if (forwardRemovals) {
            m_Real->RemoveBackupJob(id, jobId);
        }
    }
    void CreateBackupVault(int id) override { m_Real->CreateBackupVault(id); }
    void DeleteBackupVault(int id, const char* guid) override { m_Real->DeleteBackupVault(id, guid); }
    bool AsyncQueryBackupStats(int id, const char* guid, bool start, BackupStats& stats) override
    {
        return m_Real->AsyncQueryBackupStats(id, guid, start, stats);
    }

    bool forwardRemovals = true;
    bool refuseJobs = false;
    std::vector<int> removed;

private:
    ICVManager* m_Real;
};

class PollingServices : public FakeMonitorAppServices {
public:
    void PollFast() override {}
};

class BackupPanelsServiceTest : public managertest::QuietManagerTest {
protected:
    void SetUp() override
    {
        managertest::QuietManagerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        harness = &WxTestHarness::Get();
        try {
            std::unique_ptr<GlobalConfig> config(Settings({}));
            config->computerName.Set("workstation-7");
            manager->SetConfig(config.release());
            manager->Startup();
            diskId = manager->AddBucket(KeyedDisk("pw"));
            ASSERT_NE(0, diskId);
            rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
            recording = std::make_unique<RecordingManager>(rpc->proxy.get());
        } catch (CVException& e) {
            FAIL() << "the service could not be set up: " << e.codeString.GetString() << " "
                   << e.errorDetails.GetString();
        }
    }
    void TearDown() override
    {
        dialog.reset();
        recording.reset();
        rpc.reset();
        managertest::QuietManagerTest::TearDown();
    }

    BucketConfig* KeyedDisk(const char* password)
    {
        CStr digest;
        CalculateHashString(CStr(corvane_test::SwiftPeer::UniqueName("bkp").c_str()), digest);
        S3Request raw;
        peerS3.Configure(raw);
        std::string name = peerS3.NewBucket(raw, std::string("cv2-") + digest.GetString() + "-us") + "/Docs";
        EXPECT_TRUE(manager->ChangeBucketPasswordOnDisconnected(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str(),
                                                                name.c_str(), "", password, true, nullptr, nullptr));
        BucketConfig* disk = DiskConfig(name);
        disk->encryptionKey.Set(password);
        return disk;
    }

    // The service's own disk settings, as it holds them now.
    std::unique_ptr<GlobalConfig> Active() { return std::unique_ptr<GlobalConfig>(manager->GetActiveConfiguration()); }
    std::string ServiceVault() { return Active()->GetBucketConfigByID(diskId)->blockBackupGUID.value.GetString(); }
    // "<name>:<kind>" of each job the service holds, in order.
    std::string ServiceJobs()
    {
        std::unique_ptr<GlobalConfig> active = Active();
        BucketConfig* disk = active->GetBucketConfigByID(diskId);
        std::string out;
        for (BackupJobConfig* job = disk->backupJobs.BeginIteration(); job != nullptr;
             job = disk->backupJobs.NextItem(job)) {
            out += std::string(job->jobName.value.GetString()) + ":" +
                   std::to_string(static_cast<int>(job->backupJobType.Get())) + " ";
        }
        return out;
    }
    int AddServiceJob(const char* name, BackupJobType kind)
    {
        BackupJobConfig* job = new BackupJobConfig();
        job->jobName.Set(name);
        job->backupJobType.Set(kind);
        return manager->AddBackupJob(diskId, job);
    }

    CVMConfigureDialog* OpenDialog()
    {
        dialog.reset(CVMConfigureDialog::Create(nullptr, wxID_ANY, "Corvane Configuration"));
        dialog->Init(recording.get());
        EXPECT_TRUE(harness->ShowAndWait(dialog.get()));
        EXPECT_TRUE(harness->ProcessUntil([&] { return !dialog->IsListingBuckets(); }, WxTestHarness::kPatience));
        harness->ProcessPending();
        return dialog.get();
    }

    // Waits for the service's report of a configuration change and hands it to the window, as
    // the main window's polling does.
    void FollowConfigurationChange()
    {
        ASSERT_TRUE(harness->ProcessUntil([&] { return !events.Events("config").empty(); }, WxTestHarness::kPatience));
        events.Clear();
        dialog->OnConfigurationChanged(nullptr);
        harness->ProcessPending();
    }

    template <class T> T* Page(int kind, int jobId = 0)
    {
        dialog->JumpTo(kind, diskId, jobId);
        harness->ProcessPending();
        return dynamic_cast<T*>(dialog->GetCurrentPanel());
    }

    // Shows the page of the first item of kind whose vault is guid.
    template <class T> T* VaultPage(int kind, const std::string& guid)
    {
        wxTreeCtrl* tree = dialog->GetTree();
        std::vector<wxTreeItemId> items;
        auto find = [&] {
            items.clear();
            Collect(
                tree, tree->GetRootItem(),
                [&](TreeConfigData* d) { return d->pageKind == kind && guid == d->vaultInfo.backupGUID.GetString(); },
                items);
            return !items.empty();
        };
        // The tree lists the vaults once, when it is built; on a loaded machine that listing may
        // outlast its call's limit and leave the vaults out, as the window would for a user until
        // the next reload. A reload is what the user would do, so the test does that, bounded.
        if (!find() && !harness->ProcessUntil(
                           [&] {
                               dialog->OnConfigurationChanged(nullptr);
                               harness->ProcessPending();
                               return find();
                           },
                           std::chrono::minutes(4))) {
            return nullptr;
        }
        tree->SelectItem(items.front());
        harness->ProcessPending();
        return dynamic_cast<T*>(dialog->GetCurrentPanel());
    }

    // "<kind> <vault id>" of every vault item, in tree order.
    std::string VaultItems()
    {
        wxTreeCtrl* tree = dialog->GetTree();
        std::vector<wxTreeItemId> items;
        Collect(
            tree, tree->GetRootItem(),
            [](TreeConfigData* d) { return d->pageKind == kPageBackupVault || d->pageKind == kPageDisconnectedVault; },
            items);
        std::string out;
        for (const wxTreeItemId& item : items) {
            TreeConfigData* data = DataOf(tree, item);
            out += std::to_string(data->pageKind) + " " + data->vaultInfo.backupGUID.GetString() + "\n";
        }
        return out;
    }

    // Presses a button whose action must show no box: a box that comes anyway is closed and
    // counted, so the test fails instead of waiting on it.
    static void PressWithoutBox(wxButton* button)
    {
        corvane_test::ModalSequence none({});
        Press(button);
        EXPECT_EQ(0, none.Unexpected()) << "an unexpected box (an error) came";
    }

    static void Type(wxTextCtrl* field, const char* text) { field->ChangeValue(wxString::FromUTF8(text)); }
    static void Press(wxButton* button)
    {
        wxCommandEvent click(wxEVT_BUTTON, button->GetId());
        click.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(click);
    }

    void Shoot(const std::string& name)
    {
        harness->ProcessPending();
        dialog->Layout();
        harness->ProcessPending();
        harness->Screenshot(dialog.get(), "BackupPanelsServiceTest." + name);
    }

    WxTestHarness* harness = nullptr;
    // Only this thread's sleeps move the test clock: on the shared clock the service's
    // background threads would count as time the RPC server waited for a request body, and a
    // settings copy arriving in two reads would be refused as too slow.
    threadtest::FakeThreadClock ownClock{threadtest::FakeThreadClock::OwnThreadOnly};
    PollingServices services;
    int diskId = 0;
    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
    std::unique_ptr<RecordingManager> recording;
    std::unique_ptr<CVMConfigureDialog> dialog;
    testutil::TempDir files;
};

}  // namespace

TEST_F(BackupPanelsServiceTest, SimpleBackupCreatesAJobByNameAndListsItAfterTheChange)
{
    OpenDialog();
    auto* page = Page<SimpleBackupPanel>(kPageSimpleBackup);
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(ShowsText(page, "Automatic Backup"));
    Shoot("SimpleBackup");

    MessageBoxAnswers boxes(wxOK);
    Press(page->GetCreateButton());
    EXPECT_EQ(std::vector<std::string>{"No Backup Job name provided: Please enter a name for your Backup Job"},
              boxes.asked);
    EXPECT_EQ("", ServiceJobs());

    // Enter in the field does what Create does; blanks around the name are kept.
    Type(page->GetJobNameField(), " Nightly ");
    wxCommandEvent enter(wxEVT_TEXT_ENTER, page->GetJobNameField()->GetId());
    enter.SetEventObject(page->GetJobNameField());
    page->GetJobNameField()->GetEventHandler()->ProcessEvent(enter);
    EXPECT_EQ(" Nightly :0 ", ServiceJobs());
    EXPECT_EQ("", Utf8Of(page->GetJobNameField()->GetValue()));
    EXPECT_EQ(1u, boxes.asked.size());

    FollowConfigurationChange();
    wxTreeCtrl* tree = dialog->GetTree();
    EXPECT_EQ("Simple Backup", Label(tree, tree->GetSelection())) << "the page that lists the new job";
    EXPECT_EQ(" Nightly \n", Children(tree, tree->GetSelection()));
    EXPECT_NE(nullptr, dynamic_cast<SimpleBackupPanel*>(dialog->GetCurrentPanel()));

    // The new job's pages can be jumped to, though its list stands under "Network Drive".
    wxTreeItemId listing = tree->GetSelection();
    BucketConfig* disk = dialog->GetWorkingConfiguration()->GetBucketConfigByID(diskId);
    ASSERT_NE(nullptr, disk);
    BackupJobConfig* job = disk->backupJobs.BeginIteration();
    ASSERT_NE(nullptr, job);
    int jobId = static_cast<int>(job->backupJobID.value);
    EXPECT_NE(nullptr, Page<WhatToBackupPanel>(kPageWhatToBackup, jobId));
    EXPECT_EQ("What to Backup", Label(tree, tree->GetSelection()));
    EXPECT_EQ(listing, tree->GetItemParent(tree->GetItemParent(tree->GetSelection())));
    dialog->JumpToBucketBackupPanel(diskId, jobId);
    harness->ProcessPending();
    EXPECT_EQ(" Nightly ", Label(tree, tree->GetSelection()));
    EXPECT_NE(nullptr, dynamic_cast<BackupJobPanel*>(dialog->GetCurrentPanel()));
}

TEST_F(BackupPanelsServiceTest, AnExportedJobImportsOnTheVaultPageAsAVaultJob)
{
    BackupJobConfig* original = new BackupJobConfig();
    original->jobName.Set("Daily");
    original->maxBackupMin.Set(45);
    original->AddOrUpdateNetworkShare("\\\\nas\\docs", "me", "share-secret-77");
    ASSERT_NE(0, manager->AddBackupJob(diskId, original));
    OpenDialog();
    wxTreeCtrl* tree = dialog->GetTree();
    std::vector<wxTreeItemId> jobs;
    auto findJobs = [&] {
        jobs.clear();
        Collect(
            tree, tree->GetRootItem(), [](TreeConfigData* d) { return d->pageKind == kPageBackupJob; }, jobs);
        return !jobs.empty();
    };
    // As with the vaults (VaultPage): on a loaded machine the tree's listing may come back
    // without the job, as the window would show it to a user until the next reload.
    if (!findJobs()) {
        harness->ProcessUntil(
            [&] {
                dialog->OnConfigurationChanged(nullptr);
                harness->ProcessPending();
                return findJobs();
            },
            std::chrono::minutes(4));
    }
    ASSERT_EQ(1u, jobs.size());
    tree->SelectItem(jobs.front());
    harness->ProcessPending();
    auto* jobPage = dynamic_cast<BackupJobPanel*>(dialog->GetCurrentPanel());
    ASSERT_NE(nullptr, jobPage);
    EXPECT_TRUE(jobPage->GetEnabledBox()->GetValue());
    EXPECT_TRUE(ShowsText(jobPage, "Note that this will not remove the backed up files"));
    Shoot("BackupJob");

    const std::string path = files.Path() + "/Daily.xml";
    {
        ChooserAnswer chooser(path);
        Press(jobPage->GetExportButton());
        EXPECT_EQ(std::vector<std::string>{"save Choose a location to save your backup configuration... [Daily.xml]"},
                  chooser.asked);
    }
    std::ifstream exported(path);
    std::stringstream text;
    text << exported.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("<BackupJob>\n<BackupJobConfig>\n<jobName>Daily</jobName>"));
    EXPECT_EQ(std::string::npos, text.str().find("share-secret-77"));

    // Imported on the set-up page: a vault job, for which the service makes the vault first.
    auto* setUp = VaultPage<BackupVaultPanel>(kPageBackupVault, "");
    ASSERT_NE(nullptr, setUp);
    EXPECT_TRUE(ShowsText(setUp, "To create a Backup Vault for this computer, simply create"));
    EXPECT_EQ(nullptr, setUp->GetDeleteButton());
    EXPECT_EQ(nullptr, setUp->GetUsageLink());
    Shoot("VaultSetUp");
    {
        ChooserAnswer chooser(path);
        MessageBoxAnswers boxes(wxOK);
        Press(setUp->GetImportButton());
        EXPECT_EQ(std::vector<std::string>{"Import successful: Backup Configuration Imported Successfully"},
                  boxes.asked);
        EXPECT_EQ(std::vector<std::string>{"open Choose a backup configuration to import... []"}, chooser.asked);
    }
    EXPECT_EQ("Daily:0 Daily:1 ", ServiceJobs());
    EXPECT_FALSE(ServiceVault().empty());

    std::unique_ptr<GlobalConfig> active = Active();
    BucketConfig* disk = active->GetBucketConfigByID(diskId);
    BackupJobConfig* first = disk->backupJobs.GetFirst();
    BackupJobConfig* second = disk->backupJobs.NextItem(first);
    ASSERT_NE(nullptr, second);
    disk->backupJobs.CancelIteration();
    EXPECT_NE(first->backupJobID.value, second->backupJobID.value);
    EXPECT_STREQ("", second->networkShares.GetFirst()->password.value);
    // Equal but for the id, the kind and the share's password.
    second->backupJobID.value = first->backupJobID.value;
    second->backupJobType.value = first->backupJobType.value;
    second->networkShares.GetFirst()->password.value = first->networkShares.GetFirst()->password.value;
    BackupJobConfig left(*first, false), right(*second, false);
    EXPECT_EQ(std::string(left.SaveToXMLString().GetString()), std::string(right.SaveToXMLString().GetString()));

    // The window follows the change: the vault the service made is now this computer's.
    FollowConfigurationChange();
    auto* vaultPage = VaultPage<BackupVaultPanel>(kPageBackupVault, ServiceVault());
    ASSERT_NE(nullptr, vaultPage);

    // A file that is not a job: the error box, and no job.
    const std::string bad = files.Path() + "/bad.xml";
    std::ofstream(bad) << "<Settings/>";
    {
        ChooserAnswer chooser(bad);
        MessageBoxAnswers boxes(wxOK);
        ErrorBoxReader box(*harness);
        Press(vaultPage->GetImportButton());
        EXPECT_NE(std::string::npos, box.texts.find("Backup Import Error")) << box.texts;
        EXPECT_NE(std::string::npos, box.texts.find("Unable to locate root XML element in " + bad)) << box.texts;
        EXPECT_TRUE(boxes.asked.empty()) << "no success is told";
    }
    EXPECT_EQ("Daily:0 Daily:1 ", ServiceJobs());

    // A job the service refuses: its error box, and no word of success.
    recording->refuseJobs = true;
    {
        ChooserAnswer chooser(path);
        MessageBoxAnswers boxes(wxOK);
        ErrorBoxReader box(*harness);
        Press(vaultPage->GetImportButton());
        EXPECT_NE(std::string::npos, box.texts.find("Error adding new backup job")) << box.texts;
        EXPECT_TRUE(boxes.asked.empty()) << "no success is told";
    }
    EXPECT_EQ("Daily:0 Daily:1 ", ServiceJobs());
}

TEST_F(BackupPanelsServiceTest, AVaultIsDeletedOnlyAfterConfirmationThenCreatedAgain)
{
    const int vaultJob = AddServiceJob("Vaulted", BackupJobTypeVault);
    ASSERT_NE(0, vaultJob);
    const std::string first = ServiceVault();
    ASSERT_FALSE(first.empty());
    OpenDialog();
    auto* page = VaultPage<BackupVaultPanel>(kPageBackupVault, first);
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(ShowsText(page, "Backup Vault for workstation-7"));
    EXPECT_TRUE(ShowsText(page, "Vault ID: " + first));
    ASSERT_NE(nullptr, page->GetRemoveJobsBox()) << "the disk has vault jobs";
    ASSERT_NE(nullptr, page->GetUsageLink());
    Shoot("Vault");

    // The usage link opens the statistics of this vault (charts, if any, from nowhere reachable).
    CStr previousChartHost = GetChartServiceHost();
    SetChartServiceHost("127.0.0.1:9");
    std::string statsOf;
    harness->DriveNextModalDialog([&](wxDialog& shown) {
        statsOf = dynamic_cast<BackupVaultStatsDialog*>(&shown) != nullptr ? "stats" : "other";
        shown.EndModal(wxID_OK);
    });
    wxHyperlinkEvent link(page->GetUsageLink(), page->GetUsageLink()->GetId(), "");
    page->GetUsageLink()->GetEventHandler()->ProcessEvent(link);
    EXPECT_EQ("stats", statsOf);
    SetChartServiceHost(previousChartHost);

    {
        MessageBoxAnswers boxes(wxCANCEL);
        for (const char* typed : {"confirm", " CONFIRM", "CONFIRM"}) {
            Type(page->GetConfirmationField(), typed);
            Press(page->GetDeleteButton());
        }
        EXPECT_EQ((std::vector<std::string>{
                      "Confirmation needed: Please type CONFIRM in the confirmation box to verify that you want to "
                      "delete this Backup Vault.",
                      "Confirmation needed: Please type CONFIRM in the confirmation box to verify that you want to "
                      "delete this Backup Vault.",
                      "Final Confirmation: Are you REALLY sure you want to delete this Backup Vault? You cannot "
                      "recover your backups once deleted. [OK/Cancel]"}),
                  boxes.asked);
        EXPECT_EQ(first, ServiceVault()) << "nothing happens before the final OK";
    }
    {
        MessageBoxAnswers boxes(wxOK);
        PressWithoutBox(page->GetDeleteButton());
    }
    EXPECT_EQ("", ServiceVault());
    EXPECT_EQ("Vaulted:1 ", ServiceJobs()) << "the jobs' settings stay unless asked";

    // With jobs of the old vault and no vault, the set-up page offers a new vault, not jobs.
    FollowConfigurationChange();
    auto* setUp = VaultPage<BackupVaultPanel>(kPageBackupVault, "");
    ASSERT_NE(nullptr, setUp);
    ASSERT_NE(nullptr, setUp->GetCreateVaultButton());
    EXPECT_EQ(nullptr, setUp->GetCreateButton());
    EXPECT_FALSE(ShowsText(setUp, "simply create a new Backup Job"));
    Shoot("VaultCreateAgain");
    PressWithoutBox(setUp->GetCreateVaultButton());
    const std::string second = ServiceVault();
    EXPECT_FALSE(second.empty());
    EXPECT_NE(first, second);

    FollowConfigurationChange();
    auto* fresh = VaultPage<BackupVaultPanel>(kPageBackupVault, second);
    ASSERT_NE(nullptr, fresh);
    wxTreeCtrl* tree = dialog->GetTree();
    EXPECT_EQ("Vaulted\n", Children(tree, tree->GetSelection())) << "the old vault's jobs are the new vault's";

    // Deleting with the box checked removes the vault jobs' settings too. (The removal is
    // recorded here, not passed on: the service's removal of a job whose vault was just deleted
    // does not come back.)
    EXPECT_TRUE(recording->removed.empty());
    recording->forwardRemovals = false;
    fresh->GetRemoveJobsBox()->SetValue(true);
    Type(fresh->GetConfirmationField(), "CONFIRM");
    {
        MessageBoxAnswers boxes(wxOK);
        PressWithoutBox(fresh->GetDeleteButton());
    }
    EXPECT_EQ("", ServiceVault());
    EXPECT_EQ(std::vector<int>{vaultJob}, recording->removed);
}

TEST_F(BackupPanelsServiceTest, TakingOverAVaultMakesTheFormerOneForeign)
{
    ASSERT_NE(0, AddServiceJob("Vaulted", BackupJobTypeVault));
    const std::string first = ServiceVault();
    // A second vault of this disk: the first one then belongs to no one here.
    std::unique_ptr<GlobalConfig> active = Active();
    active->GetBucketConfigByID(diskId)->blockBackupGUID.Set("");
    manager->Reconfigure(active.release());
    manager->CreateBackupVault(diskId);
    const std::string second = ServiceVault();
    ASSERT_FALSE(second.empty());
    ASSERT_NE(first, second);

    OpenDialog();
    EXPECT_EQ("19 " + second + "\n20 " + first + "\n", VaultItems());
    auto* foreign = VaultPage<DisconnectedVaultPanel>(kPageDisconnectedVault, first);
    ASSERT_NE(nullptr, foreign);
    EXPECT_TRUE(ShowsText(foreign, "Backup Vault for workstation-7"));
    Shoot("ForeignVault");

    PressWithoutBox(foreign->GetTakeOverButton());
    EXPECT_EQ(first, ServiceVault());
    FollowConfigurationChange();
    EXPECT_EQ("19 " + first + "\n20 " + second + "\n", VaultItems());
}

TEST_F(BackupPanelsServiceTest, ARefusedDeletionIsShownAndTheReloadKeepsPendingEdits)
{
    ASSERT_NE(0, AddServiceJob("Vaulted", BackupJobTypeVault));
    const std::string own = ServiceVault();
    OpenDialog();
    GlobalConfig* working = dialog->GetWorkingConfiguration();
    BucketConfig* disk = working->GetBucketConfigByID(diskId);
    // A vault id the service refuses: it names no vault it could delete safely.
    BackupVaultInfo hostile("../x", "cfg", "machine", "elsewhere", 1700000000);

    auto* page = new BackupVaultPanel(dialog->GetPageArea(), dialog.get(), working, disk, hostile);
    Type(page->GetConfirmationField(), "CONFIRM");
    {
        MessageBoxAnswers boxes(wxOK);
        ErrorBoxReader box(*harness);
        Press(page->GetDeleteButton());
        EXPECT_NE(std::string::npos, box.texts.find("Unexpected error while deleting backup vault")) << box.texts;
        EXPECT_NE(std::string::npos, box.texts.find("is not the name of a backup vault")) << box.texts;
    }
    EXPECT_STREQ(own.c_str(), disk->blockBackupGUID.value) << "a failed deletion leaves the working copy";
    EXPECT_EQ(own, ServiceVault());
    EXPECT_EQ("Vaulted:1 ", ServiceJobs());
    page->Destroy();

    // Another computer's vault: the failure is shown too, and the reload that follows sends the
    // edits made elsewhere in the window first.
    working->computerName.Set("edited-host");
    auto* foreign = new DisconnectedVaultPanel(dialog->GetPageArea(), dialog.get(), working, disk, hostile);
    Type(foreign->GetConfirmationField(), "CONFIRM");
    {
        MessageBoxAnswers boxes(wxOK);
        ErrorBoxReader box(*harness);
        Press(foreign->GetDeleteButton());
        EXPECT_NE(std::string::npos, box.texts.find("Unexpected error while deleting backup vault")) << box.texts;
    }
    EXPECT_STREQ("edited-host", Active()->computerName.value);
    EXPECT_NE(working, dialog->GetWorkingConfiguration()) << "the window reloaded";
    EXPECT_STREQ("edited-host", dialog->GetWorkingConfiguration()->computerName.value);
}

TEST_F(BackupPanelsServiceTest, AVaultActionAfterTheServiceIsGoneClosesTheWindowAsCancelled)
{
    ASSERT_NE(0, AddServiceJob("Vaulted", BackupJobTypeVault));
    const std::string own = ServiceVault();
    dialog.reset(CVMConfigureDialog::Create(nullptr, wxID_ANY, "Corvane Configuration"));
    dialog->Init(recording.get());
    MessageBoxAnswers boxes(wxOK);
    int unexpected = 0;
    int result = harness->RunModal(*dialog, [&](wxDialog&) {
        auto* page = VaultPage<BackupVaultPanel>(kPageBackupVault, own);
        ASSERT_NE(nullptr, page);
        Type(page->GetConfirmationField(), "CONFIRM");
        // The service is gone: its server stops and the monitor's transport finds nobody there.
        rpc->server->Shutdown();
        DestroyTransport();
        InitTransport("127.0.0.1", 9);
        corvane_test::ModalSequence none({});
        Press(page->GetDeleteButton());
        unexpected = none.Unexpected();
    });
    EXPECT_EQ(wxID_CANCEL, result);
    EXPECT_EQ(0, unexpected) << "no error box";
    EXPECT_EQ(own, ServiceVault());
}
