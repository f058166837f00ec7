// The service-wide pages against a real service: a service manager with two disks of the peer's
// storage account on the local Swift peer, behind the service's real RPC object and reached
// through the monitor's manager proxy. The cache folder is judged by what the service's machine
// holds; removing a storage account takes its disks out of the service's settings file; a
// removal or a Tarnlink test the service refuses is shown.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "AccountPanel.h"
#include "AmazonAccountsMiniPanel.h"
#include "AppOptionsPanel.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CVMConfigureDialog.h"
#include "ConfigPageTree.h"
#include "FakeMonitorAppServices.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "NetworkSettingsPanel.h"
#include "ThreadTestUtil.h"
#include "VelmorConfigFile.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

class GlobalSettingsServiceTest : public managertest::QuietManagerTest {
protected:
    void SetUp() override
    {
        managertest::QuietManagerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        harness = &WxTestHarness::Get();
        try {
            std::unique_ptr<GlobalConfig> config(Settings({NewBucket("acct-a"), NewBucket("acct-b")}));
            config->amazonAccounts.PutRear(ConfigAmazonAccount::Create("Spare", "AKSPARE", "spare-secret"));
            manager->SetConfig(config.release());
            manager->Startup();
            manager->SaveConfig(kNoUserInteraction);
            rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
        } catch (CVException& e) {
            FAIL() << "the service could not be set up: " << FormatExceptionBasic(&e).GetString();
        }
        ASSERT_EQ(2u, RunningBuckets().size());
    }
    void TearDown() override
    {
        dialog.reset();
        rpc.reset();
        managertest::QuietManagerTest::TearDown();
    }

    template <class Panel> Panel* Open(int kind)
    {
        dialog.reset(CVMConfigureDialog::Create(nullptr, wxID_ANY, "Corvane Configuration"));
        dialog->Init(rpc->proxy.get());
        EXPECT_TRUE(harness->ShowAndWait(dialog.get()));
        EXPECT_TRUE(harness->ProcessUntil([&] { return !dialog->IsListingBuckets(); }));
        dialog->JumpTo(kind, 0, 0);
        harness->ProcessPending();
        auto* panel = dynamic_cast<Panel*>(dialog->GetCurrentPanel());
        EXPECT_NE(nullptr, panel);
        return panel;
    }
    std::string SettingsPath() { return home.Path() + "/data/corvaneserver-settings.xml"; }
    std::unique_ptr<GlobalConfig> SavedSettings()
    {
        return std::unique_ptr<GlobalConfig>(
            VelmorConfigFile::LoadGlobalConfigFromFile(nullptr, true, SettingsPath().c_str()));
    }
    static void Press(wxWindow* button)
    {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    }
    static void Tick(wxCheckBox* box)
    {
        box->SetValue(true);
        wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
        event.SetEventObject(box);
        event.SetInt(1);
        box->GetEventHandler()->ProcessEvent(event);
    }
    static void SelectFirstRow(wxListCtrl* list)
    {
        list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        wxListEvent event(wxEVT_LIST_ITEM_SELECTED, list->GetId());
        event.SetEventObject(list);
        list->GetEventHandler()->ProcessEvent(event);
    }
    // Answers the next error box; its texts.
    std::vector<std::string>* CaptureNextBox()
    {
        boxTexts.clear();
        harness->DriveNextModalDialog([this](wxDialog& shown) {
            boxTexts = WxTestHarness::TextsOf(&shown);
            shown.EndModal(wxID_OK);
        });
        return &boxTexts;
    }
    static bool AnyContains(const std::vector<std::string>& texts, const std::string& part)
    {
        for (const std::string& text : texts) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void Shoot(const std::string& name)
    {
        harness->ProcessPending();
        harness->Screenshot(dialog.get(), "GlobalSettingsServiceTest." + name);
    }

    // Only this thread's sleeps move the test clock: the service's background threads sleep all
    // the time, and on the shared clock their sleeps would count as time the RPC server waited
    // for a request body, so a settings copy arriving in two reads would be refused as too slow.
    threadtest::FakeThreadClock ownClock{threadtest::FakeThreadClock::OwnThreadOnly};
    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
    std::unique_ptr<CVMConfigureDialog> dialog;
    std::vector<std::string> boxTexts;
};

}  // namespace

TEST_F(GlobalSettingsServiceTest, TheCacheFolderIsJudgedOnTheServicesMachineAndMovedThereByTheService)
{
    const std::string full = home.Path() + "/full-cache";
    mkdir(full.c_str(), 0700);
    std::ofstream(full + "/.hidden") << "someone's file";
    const std::string missing = home.Path() + "/new-cache";

    AppOptionsPanel* page = Open<AppOptionsPanel>(kPageAppSettings);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(nullptr, page->updateInstallBox) << "the service reports Linux";
    MessageBoxAnswers boxes(wxOK);

    page->cacheDirectoryField->ChangeValue(wxString::FromUTF8(full.c_str()));
    EXPECT_FALSE(page->Validate() && page->TransferDataFromWindow());
    EXPECT_EQ((std::vector<std::string>{"Invalid Cache Directory: The cache directory must be empty.  Please choose a "
                                        "different directory."}),
              boxes.asked);
    Shoot("RefusedCacheFolder");

    // A folder that does not exist yet is taken and not made by the page; the service makes it
    // when it moves the cache there.
    page->cacheDirectoryField->ChangeValue(wxString::FromUTF8(missing.c_str()));
    ASSERT_TRUE(page->Validate() && page->TransferDataFromWindow());
    EXPECT_EQ(1u, boxes.asked.size());
    EXPECT_FALSE(Exists(missing)) << "nothing is created by the monitor";
    try {
        dialog->PersistConfigChanges(0, 0, 0);
    } catch (CVException& e) {
        FAIL() << FormatExceptionDetailed(ExceptionError, &e, "apply").GetString();
    }
    EXPECT_TRUE(Exists(missing));
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    EXPECT_EQ(missing + "/", active->cacheDirectory.value.GetString());
    EXPECT_EQ(missing + "/", SavedSettings()->cacheDirectory.value.GetString());
}

TEST_F(GlobalSettingsServiceTest, RemovingTheStorageAccountTakesItsDisksOutOfTheSettingsFile)
{
    AccountPanel* page = Open<AccountPanel>(kPageAccount);
    ASSERT_NE(nullptr, page);
    AmazonAccountsListCtrl* list = page->accounts->list;
    ASSERT_EQ(2, list->GetItemCount());
    ASSERT_EQ("peer", Utf8Of(list->OnGetItemText(0, 0)));
    Shoot("Account");
    SelectFirstRow(list);

    MessageBoxAnswers yes(wxYES);
    Press(page->accounts->removeButton);
    EXPECT_EQ((std::vector<std::string>{"Remove Account: Removing this account will also remove 2 online disk "
                                        "configurations and any backup job configurations for each disk. Are you "
                                        "sure you want to remove this account?"}),
              yes.asked);
    std::unique_ptr<GlobalConfig> saved = SavedSettings();
    ASSERT_TRUE(saved);
    EXPECT_EQ(0, saved->buckets.Count());
    ASSERT_EQ(1, saved->amazonAccounts.Count());
    EXPECT_STREQ("Spare", saved->amazonAccounts.GetAt(0)->nickname.value.GetString());
    EXPECT_TRUE(RunningBuckets().empty()) << "the service stopped the disks";
}

TEST_F(GlobalSettingsServiceTest, ARemovalTheServiceRefusesIsShownAndItsDisksStay)
{
    AccountPanel* page = Open<AccountPanel>(kPageAccount);
    ASSERT_NE(nullptr, page);
    SelectFirstRow(page->accounts->list);
    // The service's RPC object lets its manager go: every manager call is refused from now on.
    rpc->host->SetManager(nullptr);

    MessageBoxAnswers yes(wxYES);
    std::vector<std::string>* shown = CaptureNextBox();
    Press(page->accounts->removeButton);
    EXPECT_EQ(1u, yes.asked.size());
    // The box names the refusal (the text of a lost manager replaces the page's own line).
    EXPECT_TRUE(AnyContains(*shown, "xBadObjectHandle")) << ::testing::PrintToString(*shown);
    EXPECT_TRUE(AnyContains(*shown, "AmazonAccountsMiniPanel::ApplyNow")) << ::testing::PrintToString(*shown);
    EXPECT_EQ(2, SavedSettings()->buckets.Count());
    EXPECT_EQ(2u, RunningBuckets().size());
    EXPECT_EQ(1, dialog->GetWorkingConfiguration()->amazonAccounts.Count()) << "the window's OK tries again";
}

TEST_F(GlobalSettingsServiceTest, TarnlinkWithoutALoftstoreDiskOrRefusedIsClearedAgain)
{
    NetworkSettingsPanel* page = Open<NetworkSettingsPanel>(kPageNetworkSettings);
    ASSERT_NE(nullptr, page);
    {
        MessageBoxAnswers boxes(wxOK);
        Tick(page->tarnlinkBox);
        ASSERT_EQ(1u, boxes.asked.size());
        EXPECT_EQ(0u, boxes.asked[0].find("Tarnlink Connection Test Failed: ")) << boxes.asked[0];
        EXPECT_FALSE(page->tarnlinkBox->GetValue());
    }
    Shoot("Network");

    rpc->host->SetManager(nullptr);
    std::vector<std::string>* shown = CaptureNextBox();
    Tick(page->tarnlinkBox);
    EXPECT_TRUE(AnyContains(*shown, "xBadObjectHandle")) << ::testing::PrintToString(*shown);
    EXPECT_TRUE(AnyContains(*shown, "NetworkSettingsPanel::OnTarnlink")) << ::testing::PrintToString(*shown);
    EXPECT_FALSE(page->tarnlinkBox->GetValue());
}
