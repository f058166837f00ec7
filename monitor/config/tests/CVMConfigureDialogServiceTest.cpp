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
#include "FakeMonitorAppServices.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "MonitorMessageBox.h"
#include "PlaceholderPanel.h"
#include "StubManager.h"
#include "ThreadTestUtil.h"
#include "VelmorConfigFile.h"
#include "VelmorSecurityUtil.h"
#include "WelcomePanel.h"
#include "WxTestHarness.h"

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

// The services of the application object, with the erasing of the configuration done by a
// function the test gives.
class ErasingServices : public FakeMonitorAppServices {
public:
    void ClearServiceConfiguration() override { erase(); }
    void PollFast() override { ++fastPolls; }
    std::function<void()> erase;
    int fastPolls = 0;
};

// An item's label; "(none)" for no item and for the hidden root (which the toolkit's tree
// selects by itself when it is idle with nothing selected: no page).
std::string Label(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    if (!item.IsOk() || item == tree->GetRootItem()) {
        return "(none)";
    }
    return std::string(tree->GetItemText(item).utf8_str());
}

// The items under item: "label" per line, children indented two blanks; depth levels deep. The
// account's disks that are not configured are left out: tests running beside this one keep their
// own disks in the same storage account of the peer.
std::string Outline(wxTreeCtrl* tree, const wxTreeItemId& item, int depth, int levels)
{
    std::string out;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk();
         child = tree->GetNextChild(item, cookie)) {
        auto* data = static_cast<TreeConfigData*>(tree->GetItemData(child));
        if (data != nullptr && data->pageKind == kPageDisconnectedBucket) {
            continue;
        }
        out += std::string(static_cast<size_t>(depth) * 2, ' ') + Label(tree, child) + "\n";
        if (depth + 1 < levels) {
            out += Outline(tree, child, depth + 1, levels);
        }
    }
    return out;
}

wxTreeItemId FindItem(wxTreeCtrl* tree, const wxTreeItemId& start, const std::string& label)
{
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(start, cookie); child.IsOk();
         child = tree->GetNextChild(start, cookie)) {
        if (Label(tree, child) == label) {
            return child;
        }
        wxTreeItemId below = FindItem(tree, child, label);
        if (below.IsOk()) {
            return below;
        }
    }
    return wxTreeItemId();
}

class CVMConfigureDialogServiceTest : public managertest::ManagerTest {
protected:
    void SetUp() override
    {
        managertest::ManagerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        harness = &WxTestHarness::Get();
        fake.SetRoutes("[" + managertest::Route("/sublogin.ashx", LoginReply("")) + ", " +
                       managertest::Route("/bucketlist.ashx", "<Success></Success>") + ", " +
                       managertest::Route("/api/bucketping", "<Success/>") + ", " +
                       managertest::Route("/options.txt", "<options></options>") + ", " +
                       managertest::Route("/check.txt", "OK") + "]");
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
        managertest::ManagerTest::TearDown();
    }

    // A 2.0 disk "Docs" on the peer whose key object holds password: every such disk shows the
    // same display name.
    BucketConfig* KeyedDisk(const char* password)
    {
        CStr digest;
        CalculateHashString(CStr(corvane_test::SwiftPeer::UniqueName("cfg").c_str()), digest);
        S3Request raw;
        peerS3.Configure(raw);
        std::string name = peerS3.NewBucket(raw, std::string("cv2-") + digest.GetString() + "-us") + "/Docs";
        EXPECT_TRUE(manager->ChangeBucketPasswordOnDisconnected(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str(),
                                                                name.c_str(), "", password, true, nullptr, nullptr));
        BucketConfig* disk = DiskConfig(name);
        disk->encryptionKey.Set(password);
        return disk;
    }

    std::string SettingsPath() { return home.Path() + "/data/corvaneserver-settings.xml"; }
    std::unique_ptr<GlobalConfig> SavedSettings()
    {
        return std::unique_ptr<GlobalConfig>(
            VelmorConfigFile::LoadGlobalConfigFromFile(nullptr, true, SettingsPath().c_str()));
    }

    TestConfigureDialog* OpenDialog()
    {
        dialog = std::make_unique<TestConfigureDialog>();
        dialog->Init(forwarding.get());
        EXPECT_TRUE(harness->ShowAndWait(dialog.get()));
        // The account's disk list arrives on its own: the tests act on the tree once it is in.
        EXPECT_TRUE(harness->ProcessUntil([&] { return !dialog->IsListingBuckets(); }, WxTestHarness::kPatience));
        harness->ProcessPending();
        return dialog.get();
    }

    // Waits until the service reported a configuration change (its manager's event sink, which
    // the service turns into the event that the main window's polling brings to the dialog).
    bool ConfigurationChangeArrives()
    {
        return harness->ProcessUntil([&] { return !events.Events("config").empty(); }, WxTestHarness::kPatience);
    }

    void Shoot(const std::string& name)
    {
        harness->ProcessPending();
        harness->Screenshot(dialog.get(), "CVMConfigureDialogServiceTest." + name);
    }

    // Only this thread's sleeps move the test clock: on the shared clock the service's
    // background threads (the sync managers' loops) would count as time the RPC server waited
    // for a request body, and a settings copy arriving in two reads would be refused as too slow.
    threadtest::FakeThreadClock ownClock{threadtest::FakeThreadClock::OwnThreadOnly};
    WxTestHarness* harness = nullptr;
    ErasingServices services;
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

    // A disk's page is the stand-in panel with its name in the header; a jump reaches it.
    shown->JumpTo(kPageEncryption, a->bucket->bucketID.value, 0);
    EXPECT_EQ("Encryption", Label(tree, tree->GetSelection()));
    EXPECT_EQ(first, tree->GetItemParent(tree->GetSelection()));
    auto* page = dynamic_cast<PlaceholderPanel*>(shown->GetCurrentPanel());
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
    shown->GetEventHandler()->ProcessEvent(ok);
    events.Clear();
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
        rpc->server->Shutdown();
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
