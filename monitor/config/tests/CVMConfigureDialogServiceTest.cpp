// The configuration window against a real service: a service manager with two 2.0 disks of the
// same display name on the local Swift peer, behind the service's real RPC object and reached
// through the monitor's manager proxy. The tree as the user sees it (online and offline), page
// switching with a page that refuses, OK with and without edits, the service's change event,
// an apply after an apply, an action after the service went away, and erasing the configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <wx/button.h>
#include <wx/statbmp.h>

#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CVExceptionReport.h"
#include "CVMConfigureDialog.h"
#include "CVMConfigurePanel.h"
#include "ConfigPageTree.h"
#include "ConfigServiceTestSupport.h"
#include "MonitorMessageBox.h"
#include "StubManager.h"
#include "WelcomePanel.h"
#include "WxTestHarness.h"

using config_test::FindItem;
using config_test::Label;
using config_test::Outline;
using corvane_test::WxTestHarness;

namespace {

// The proxy, with the calls that apply or save counted and the online answer overridable.
class ForwardingManager : public dialogs_test::StubManager {
public:
    explicit ForwardingManager(ICVManager* real) : m_Real(real) {}
    GlobalConfig* GetActiveConfiguration() override { return m_Real->GetActiveConfiguration(); }
    bool IsOnline(bool useCache, CVException** lastException) override
    {
        return !offline && m_Real->IsOnline(useCache, lastException);
    }
    BackupVaultInfoList* GetBackupVaultList(int id) override { return m_Real->GetBackupVaultList(id); }
    VelmorList<FoundBucketInfo, VNullMutex>* GetBucketList() override { return m_Real->GetBucketList(); }
    void Reconfigure(GlobalConfig* configuration) override
    {
        ++reconfigures;
        m_Real->Reconfigure(configuration);
    }
    void SaveConfig(ShouldAllowUserInteraction interaction) override
    {
        ++saves;
        m_Real->SaveConfig(interaction);
    }
    void RemoveBucket(int id) override { m_Real->RemoveBucket(id); }
    void DeleteConfig() override { m_Real->DeleteConfig(); }

    std::atomic<bool> offline{false};
    std::atomic<int> reconfigures{0};
    std::atomic<int> saves{0};

private:
    ICVManager* m_Real;
};

// A page that refuses to be left while refuse is set.
class RefusingPanel : public CVMConfigurePanel {
public:
    RefusingPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config, const bool& refuse)
        : CVMConfigurePanel(parent, owner, config, nullptr, nullptr), m_Refuse(refuse)
    {
        RefusingPanel::Init();
    }
    bool Validate() override { return !m_Refuse; }

private:
    const bool& m_Refuse;
};

// The real dialog, with the account page made a page that can refuse.
class TestConfigureDialog : public CVMConfigureDialog {
public:
    TestConfigureDialog()
    {
        wxDialog::Create(nullptr, wxID_ANY, "Corvane Configuration", wxDefaultPosition, wxDefaultSize,
                         wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    }
    CVMConfigurePanel* CreatePanelForTreeItem(const wxTreeItemId& item) override
    {
        auto* data = item.IsOk() ? static_cast<TreeConfigData*>(GetTree()->GetItemData(item)) : nullptr;
        if (data != nullptr && data->pageKind == kPageAccount) {
            return new RefusingPanel(GetPageArea(), this, GetWorkingConfiguration(), refuse);
        }
        return CVMConfigureDialog::CreatePanelForTreeItem(item);
    }
    bool refuse = false;
};

class CVMConfigureDialogServiceTest : public config_test::ConfigServiceTest {
protected:
    void SetUp() override
    {
        config_test::ConfigServiceTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        MakeManager();
        try {
            std::unique_ptr<GlobalConfig> config(Settings({}));
            config->computerName.Set("workstation-7");
            manager->SetConfig(config.release());
            manager->Startup();
            ASSERT_NE(0, manager->AddBucket(KeyedDisk("one")));
            ASSERT_NE(0, manager->AddBucket(KeyedDisk("two")));
            rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
            forwarding = std::make_unique<ForwardingManager>(rpc->proxy.get());
            forwarding->SaveConfig(kNoUserInteraction);
            forwarding->saves = 0;
        } catch (CVException& e) {
            FAIL() << "the service could not be set up: " << e.codeString.GetString() << " "
                   << e.errorDetails.GetString();
        }
    }
    void TearDown() override
    {
        dialog.reset();
        SetMonitorMessageBoxHandlerForTesting(nullptr);
        forwarding.reset();
        rpc.reset();
        config_test::ConfigServiceTest::TearDown();
    }

    TestConfigureDialog* OpenDialog()
    {
        dialog = std::make_unique<TestConfigureDialog>();
        dialog->Init(forwarding.get());
        // The account's disk list arrives on its own: the tests act on the tree once it is in.
        ShowDialog(dialog.get());
        return dialog.get();
    }

    void Shoot(const std::string& name)
    {
        harness->ProcessPending();
        harness->Screenshot(dialog.get(), "CVMConfigureDialogServiceTest." + name);
    }

    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
    std::unique_ptr<ForwardingManager> forwarding;
    std::unique_ptr<TestConfigureDialog> dialog;
};

}  // namespace

TEST_F(CVMConfigureDialogServiceTest, TwoDisksOfTheSameNameAreToldApartAndTheWelcomePageShows)
{
    TestConfigureDialog* shown = OpenDialog();
    wxTreeCtrl* tree = shown->GetTree();
    EXPECT_EQ("Application Settings\n  Corvane Account\n  Network Settings\n  Bandwidth Limiting\n"
              "Docs [1] Online Disk\n  Encryption\n  Network Drive\n  Setup Automatic Backup...\n"
              "Docs [2] Online Disk\n  Encryption\n  Network Drive\n  Setup Automatic Backup...\n"
              "Create an online disk...\n",
              Outline(tree, tree->GetRootItem(), 0, 2));
    EXPECT_EQ("(none)", Label(tree, tree->GetSelection()));
    EXPECT_NE(nullptr, dynamic_cast<WelcomePanel*>(shown->GetCurrentPanel()));
    EXPECT_TRUE(WxTestHarness::HasText(shown, "Welcome to Corvane"));
    EXPECT_FALSE(WxTestHarness::HasText(shown, "Corvane is offline"));
    EXPECT_NE(nullptr, WxTestHarness::Find<wxStaticBitmap>(shown)) << "the header picture";
    EXPECT_FALSE(tree->IsExpanded(FindItem(tree, tree->GetRootItem(), "Application Settings")));
    Shoot("TwoDisks");

    // The disks' items point at two different disks of the working copy.
    wxTreeItemId first = FindItem(tree, tree->GetRootItem(), "Docs [1] Online Disk");
    wxTreeItemId second = FindItem(tree, tree->GetRootItem(), "Docs [2] Online Disk");
    auto* a = static_cast<TreeConfigData*>(tree->GetItemData(first));
    auto* b = static_cast<TreeConfigData*>(tree->GetItemData(second));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a->bucket, b->bucket);
    EXPECT_EQ(a->bucket, shown->GetWorkingConfiguration()->GetBucketConfigByID(a->bucket->bucketID.value));

    // A jump reaches a disk's page, which edits that disk.
    shown->JumpTo(kPageEncryption, a->bucket->bucketID.value, 0);
    EXPECT_EQ("Encryption", Label(tree, tree->GetSelection()));
    EXPECT_EQ(first, tree->GetItemParent(tree->GetSelection()));
    auto* page = dynamic_cast<SettingsPanel*>(shown->GetCurrentPanel());
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(a->bucket, page->GetBucket());
    Shoot("DiskPage");

    // Jumps to no particular page, or to a kind no item carries, change nothing.
    shown->JumpTo(kPageAny, 0, 0);
    shown->JumpTo(21, 0, 0);
    shown->JumpTo(kPageEncryption, 9999, 0);
    EXPECT_EQ("Encryption", Label(tree, tree->GetSelection()));
}

TEST_F(CVMConfigureDialogServiceTest, OfflineTheBannerShowsAndTheTreeHoldsTheSettingsGroupOnly)
{
    forwarding->offline = true;
    TestConfigureDialog* shown = OpenDialog();
    wxTreeCtrl* tree = shown->GetTree();
    EXPECT_EQ("Application Settings\n  Corvane Account\n  Network Settings\n  Bandwidth Limiting\n",
              Outline(tree, tree->GetRootItem(), 0, 2));
    EXPECT_TRUE(
        WxTestHarness::HasText(shown, "Corvane is offline; only a subset of configuration options are available."));
    EXPECT_NE(nullptr, dynamic_cast<WelcomePanel*>(shown->GetCurrentPanel()));
    Shoot("Offline");
}

TEST_F(CVMConfigureDialogServiceTest, APageThatRefusesKeepsTheSelectionAndOnlyTwoFormerPanelsLive)
{
    TestConfigureDialog* shown = OpenDialog();
    wxTreeCtrl* tree = shown->GetTree();
    wxTreeItemId account = FindItem(tree, tree->GetRootItem(), "Corvane Account");
    wxTreeItemId network = FindItem(tree, tree->GetRootItem(), "Network Settings");
    wxTreeItemId bandwidth = FindItem(tree, tree->GetRootItem(), "Bandwidth Limiting");
    tree->SelectItem(account);
    CVMConfigurePanel* accountPanel = shown->GetCurrentPanel();
    ASSERT_NE(nullptr, dynamic_cast<RefusingPanel*>(accountPanel));

    shown->refuse = true;
    tree->SelectItem(network);
    EXPECT_EQ(account, tree->GetSelection());
    EXPECT_EQ(accountPanel, shown->GetCurrentPanel()) << "the page the user typed into stays";
    Shoot("RefusedLeave");
    // OK is refused the same way: the dialog stays open.
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    shown->GetEventHandler()->ProcessEvent(ok);
    EXPECT_TRUE(shown->IsShown());
    EXPECT_EQ(0, forwarding->saves.load());

    shown->refuse = false;
    tree->SelectItem(network);
    EXPECT_EQ(network, tree->GetSelection());
    tree->SelectItem(bandwidth);
    tree->SelectItem(network);
    EXPECT_EQ(2u, shown->GetRetiredPanelCount());
    EXPECT_EQ(nullptr, WxTestHarness::FindChild(shown, [&](wxWindow* w) { return w == accountPanel; }))
        << "the oldest former panel is destroyed";
}

TEST_F(CVMConfigureDialogServiceTest, OkWithEditsReconfiguresAndRewritesTheSettingsFileWithoutOnlySaves)
{
    // Without edits: only the save.
    TestConfigureDialog* shown = OpenDialog();
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    shown->GetEventHandler()->ProcessEvent(ok);
    EXPECT_EQ(wxID_OK, shown->GetReturnCode());
    shown->PersistConfigChanges(0, 0, 0);
    EXPECT_EQ(0, forwarding->reconfigures.load());
    EXPECT_EQ(1, forwarding->saves.load());

    // With an edit: the service takes it and writes it to its settings file.
    shown = OpenDialog();
    shown->GetWorkingConfiguration()->computerName.Set("edited-host");
    events.Clear();
    shown->GetEventHandler()->ProcessEvent(ok);
    shown->PersistConfigChanges(0, 0, 0);
    EXPECT_EQ(1, forwarding->reconfigures.load());
    EXPECT_EQ(2, forwarding->saves.load());
    EXPECT_STREQ("edited-host", SavedSettings()->computerName.value.GetString());
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    EXPECT_STREQ("edited-host", active->computerName.value.GetString());
    // A change reported while the dialog closes does not rebuild it.
    ASSERT_TRUE(ConfigurationChangeArrives());
    wxTreeItemId before = shown->GetTree()->GetRootItem();
    shown->OnConfigurationChanged(nullptr);
    EXPECT_EQ(before, shown->GetTree()->GetRootItem());
    EXPECT_STREQ("edited-host", shown->GetWorkingConfiguration()->computerName.value.GetString());
}

TEST_F(CVMConfigureDialogServiceTest, AChangeEventRebuildsAndReselectsAndALaterApplySendsNothingStale)
{
    TestConfigureDialog* shown = OpenDialog();
    wxTreeCtrl* tree = shown->GetTree();
    shown->GetWorkingConfiguration()->computerName.Set("edited-host");
    events.Clear();
    try {
        shown->PersistConfigChanges(kPageAccount, 0, 0);
    } catch (CVException& e) {
        FAIL() << FormatExceptionDetailed(ExceptionError, &e, "apply").GetString();
    }
    EXPECT_EQ(1, forwarding->reconfigures.load());
    EXPECT_FALSE(shown->GetWorkingConfiguration()->Modified()) << "the applied copy has nothing left to send";

    // Meanwhile another client changes the service; a second apply of the same copy must not
    // put the older values back.
    GlobalConfig* elsewhere = rpc->proxy->GetActiveConfiguration();
    elsewhere->computerName.Set("changed-elsewhere");
    rpc->proxy->Reconfigure(elsewhere);
    shown->PersistConfigChanges(0, 0, 0);
    EXPECT_EQ(1, forwarding->reconfigures.load());
    EXPECT_EQ(2, forwarding->saves.load());
    EXPECT_STREQ("changed-elsewhere", SavedSettings()->computerName.value.GetString());

    // The change event replaces the working copy, rebuilds the tree and returns to the page.
    ASSERT_TRUE(ConfigurationChangeArrives());
    GlobalConfig* replaced = shown->GetWorkingConfiguration();
    shown->OnConfigurationChanged(nullptr);
    EXPECT_NE(replaced, shown->GetWorkingConfiguration());
    EXPECT_STREQ("changed-elsewhere", shown->GetWorkingConfiguration()->computerName.value.GetString());
    EXPECT_EQ("Corvane Account", Label(tree, tree->GetSelection()));
    int page = -1, disk = -1, job = -1;
    shown->GetBookmark(page, disk, job);
    EXPECT_EQ(0, page + disk + job) << "the bookmark is used once";
    Shoot("Reselected");

    // Without a modified copy no bookmark is set: the next change leaves the welcome page.
    shown->PersistConfigChanges(kPageAccount, 0, 0);
    shown->OnConfigurationChanged(nullptr);
    EXPECT_EQ("(none)", Label(tree, tree->GetSelection()));
    EXPECT_NE(nullptr, dynamic_cast<WelcomePanel*>(shown->GetCurrentPanel()));
}

TEST_F(CVMConfigureDialogServiceTest, AnActionAfterTheServiceIsGoneClosesAsCancelledWithoutABox)
{
    dialog = std::make_unique<TestConfigureDialog>();
    dialog->Init(forwarding.get());
    BucketConfig* disk = dialog->GetWorkingConfiguration()->buckets.BeginIteration();
    dialog->GetWorkingConfiguration()->buckets.CancelIteration();
    std::vector<std::string> boxes;
    SetMonitorMessageBoxHandlerForTesting([&](const wxString& message, const wxString&, long) {
        boxes.push_back(std::string(message.utf8_str()));
        return wxOK;
    });
    int unexpected = 0;
    int result = harness->RunModal(*dialog, [&](wxDialog&) {
        Shoot("BeforeServiceGone");
        // Gone as a killed service is: nothing accepted, and the connections it had cut (a
        // worker waiting on a kept-alive connection would otherwise still answer the next call).
        rpc->server->Shutdown();
        rpc->server->WaitForWorkersToLeave();
        corvane_test::ModalSequence none({});
        dialog->RemoveBucket(disk);
        unexpected = none.Unexpected();
    });
    EXPECT_EQ(wxID_CANCEL, result);
    EXPECT_EQ(0, unexpected);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(0, services.fastPolls) << "the action stopped at its apply step";
    EXPECT_EQ(2, static_cast<int>(RunningBuckets().size())) << "no disk was removed";
}

TEST_F(CVMConfigureDialogServiceTest, LogoutAsksFirstAndErasesTheServiceConfiguration)
{
    TestConfigureDialog* shown = OpenDialog();
    services.erase = [&] { rpc->proxy->DeleteConfig(); };
    std::vector<std::string> captions;
    int answer = wxCANCEL;
    SetMonitorMessageBoxHandlerForTesting([&](const wxString&, const wxString& caption, long style) {
        captions.push_back(std::string(caption.utf8_str()));
        EXPECT_EQ(wxOK | wxCANCEL, style & (wxOK | wxCANCEL));
        return answer;
    });
    struct stat info;
    ASSERT_EQ(0, stat(SettingsPath().c_str(), &info));

    shown->Logout();
    EXPECT_EQ(0, stat(SettingsPath().c_str(), &info)) << "Cancel changes nothing";
    EXPECT_NE(wxID_SETUP, shown->GetReturnCode());

    answer = wxOK;
    shown->Logout();
    EXPECT_NE(0, stat(SettingsPath().c_str(), &info)) << "the service's settings file is gone";
    EXPECT_EQ(wxID_SETUP, shown->GetReturnCode());
    EXPECT_EQ((std::vector<std::string>{"Confirm Remove Configuration", "Confirm Remove Configuration"}), captions);
}
