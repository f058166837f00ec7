// The pages of one online disk's network drive against a real service: a service manager with a
// 2.0 disk on the local Swift peer behind the service's real RPC object, reached through the
// monitor's manager proxy. The drive mapping page of a Linux service (refusals, the drive turned
// off and applied to the service), and the excluded folders dialog on the disk's real folder
// tree. The page layouts of other platforms and the display-free mappings are tested beside
// this file.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include "BucketBrowserTreeCtrl.h"
#include "CVConfiguration.h"
#include "CVMConfigureDialog.h"
#include "ConfigPageTree.h"
#include "CorvaneBase.h"
#include "DriveMappingPanel.h"
#include "FakeMonitorAppServices.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "MonitorMessageBox.h"
#include "MountPathRules.h"
#include "PrevVerIgnoreDialogs.h"
#include "PreviousVersionsPanel.h"
#include "VelmorSecurityUtil.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

std::vector<std::string> Texts(const ConfigStringArray& item)
{
    std::vector<std::string> texts;
    for (int i = 0; i < item.values.Count(); ++i) {
        texts.emplace_back(item.values.GetAt(i)->GetString());
    }
    return texts;
}

void SetTexts(ConfigStringArray& item, const std::vector<std::string>& texts)
{
    VelmorStringArray values(4, 25);
    for (const std::string& text : texts) {
        values.Append(text.c_str());
    }
    item.Set(values);
}

std::vector<std::string> ListEntries(wxListBox* list)
{
    std::vector<std::string> entries;
    for (unsigned int i = 0; i < list->GetCount(); ++i) {
        entries.emplace_back(list->GetString(i).utf8_str());
    }
    return entries;
}

std::vector<std::string> ChildLabels(wxTreeCtrl* tree, const wxTreeItemId& item)
{
    std::vector<std::string> labels;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(item, cookie); child.IsOk();
         child = tree->GetNextChild(item, cookie)) {
        labels.emplace_back(tree->GetItemText(child).utf8_str());
    }
    return labels;
}

// A click as the toolkit delivers it, handled at once (inside a modal dialog's driver).
void Press(wxWindow* button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

void SelectEntry(wxListBox* list, int index)
{
    list->SetSelection(index);
    wxCommandEvent event(wxEVT_LISTBOX, list->GetId());
    event.SetEventObject(list);
    event.SetInt(index);
    list->GetEventHandler()->ProcessEvent(event);
}

class DiskPagesServiceTest : public managertest::QuietManagerTest {
protected:
    void SetUp() override
    {
        managertest::QuietManagerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        harness = &WxTestHarness::Get();
        CStr digest;
        CalculateHashString(CStr(corvane_test::SwiftPeer::UniqueName("pages").c_str()), digest);
        S3Request raw;
        peerS3.Configure(raw);
        std::string bucket = peerS3.NewBucket(raw, std::string("cv2-") + digest.GetString() + "-us");
        GlobalConfig* config = Settings({});
        BucketConfig* disk = DiskConfig(bucket + "/Pages");
        disk->asyncOperations.value = false;
        // A mount point whose parent is missing: the service's mount fails and nothing is mounted.
        configuredMount = home.Path() + "/absent/drive";
        disk->networkDrive.Set(PlatformLinux, configuredMount.c_str());
        // Letters is found two levels down; Gone is not on the disk; Music is stored twice and so
        // toggled off again.
        SetTexts(disk->archiveConfig.archiveExcludeFolders, {"/Documents/Letters", "/Gone", "/Music", "/Music"});
        config->AddBucketConfig(disk);
        diskId = disk->bucketID.value;
        manager->SetConfig(config);
        manager->Startup();
        ASSERT_EQ(1u, manager->GetBucketManagers().size());
        CorvaneAPI& api = *manager->GetBucketManagers().at(0)->GetCorvaneBase();
        for (const char* folder : {"/Documents", "/Documents/Letters", "/Documents/Letters/2025", "/Music",
                                   "/~VersionArchive", "/~VersionArchive/Documents"}) {
            api.CreateDirectory(folder, 0);
        }
        rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
        SetMonitorMessageBoxHandlerForTesting([this](const wxString& message, const wxString& caption, long) {
            boxes.push_back(std::string(caption.utf8_str()) + ": " + std::string(message.utf8_str()));
            return wxOK;
        });
    }
    void TearDown() override
    {
        if (dialog != nullptr) {
            dialog->Destroy();
            dialog = nullptr;
            harness->ProcessPending();
        }
        SetMonitorMessageBoxHandlerForTesting(nullptr);
        rpc.reset();
        managertest::QuietManagerTest::TearDown();
    }

    // Opens the window through the manager proxy and shows the disk's page of the given kind.
    template <class Panel> Panel* OpenPage(int pageKind)
    {
        dialog = CVMConfigureDialog::Create(nullptr, wxID_ANY, "Corvane Configuration");
        dialog->Init(rpc->proxy.get());
        EXPECT_TRUE(harness->ShowAndWait(dialog));
        EXPECT_TRUE(harness->ProcessUntil([&] { return !dialog->IsListingBuckets(); }));
        dialog->JumpTo(pageKind, diskId, 0);
        harness->ProcessPending();
        return dynamic_cast<Panel*>(dialog->GetCurrentPanel());
    }

    bool Leave()
    {
        CVMConfigurePanel* before = dialog->GetCurrentPanel();
        dialog->JumpTo(kPageEncryption, diskId, 0);
        harness->ProcessPending();
        return dialog->GetCurrentPanel() != before;
    }

    BucketConfig& WorkingDisk() { return *dialog->GetWorkingConfiguration()->GetBucketConfigByID(diskId); }

    // The disk's settings as the service now runs them.
    std::string ServiceMountPath()
    {
        std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
        return active->GetBucketConfigByID(diskId)->networkDrive.Get(PlatformLinux).GetString();
    }

    // Opens the folders dialog from the page and runs driver inside it.
    void InFoldersDialog(PreviousVersionsPanel* page, const std::function<void(PrevVerIgnoreFoldersDialog&)>& driver)
    {
        bool driven = false;
        harness->DriveNextModalDialog([&](wxDialog& open) {
            auto* folders = dynamic_cast<PrevVerIgnoreFoldersDialog*>(&open);
            ASSERT_NE(nullptr, folders);
            driven = true;
            driver(*folders);
            if (folders->IsModal()) {
                open.EndModal(wxID_ABORT);
            }
        });
        WxTestHarness::Click(page->selectFolders);
        harness->ProcessPending();
        EXPECT_TRUE(harness->ProcessUntil([&] { return driven && WxTestHarness::CurrentModalDialog() == nullptr; }));
    }

    // Only this thread's sleeps move the test clock: the service's background threads would
    // otherwise count as time the RPC server waited for the applied settings' request body.
    threadtest::FakeThreadClock ownClock{threadtest::FakeThreadClock::OwnThreadOnly};
    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
    CVMConfigureDialog* dialog = nullptr;
    int diskId = 0;
    std::string configuredMount;
    std::vector<std::string> boxes;
};

}  // namespace

TEST_F(DiskPagesServiceTest, ALinuxServiceGetsAMountPointThatIsCheckedAndAnEmptyOneTurnsTheDriveOff)
{
    testutil::TempDir local;
    const std::string used = local.Path() + "/used";
    ASSERT_EQ(0, mkdir(used.c_str(), 0700));
    std::ofstream(used + "/.hidden") << "x";

    auto* page = OpenPage<DriveMappingPanel>(kPageDriveMapping);
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(WxTestHarness::HasText(page, "Mount Point:"));
    EXPECT_EQ(nullptr, page->driveLetter);
    ASSERT_NE(nullptr, page->mountPoint);
    EXPECT_EQ(configuredMount, std::string(page->mountPoint->GetValue().utf8_str()));
    harness->Screenshot(dialog, "DiskPagesServiceTest.DriveMapping");

    const struct {
        std::string text;
        const char* message;
    } refused[] = {
        {"/mnt/", kMountPointPatternMessage},
        {"drive", kMountPointPatternMessage},
        {used, kMountPointNotEmptyMessage},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        boxes.clear();
        page->mountPoint->ChangeValue(wxString::FromUTF8(c.text.c_str()));
        page->cacheSize->SetValue(2048);
        EXPECT_FALSE(Leave());
        EXPECT_EQ(std::vector<std::string>{std::string("Validation Error: ") + c.message}, boxes);
        EXPECT_EQ(configuredMount, std::string(WorkingDisk().networkDrive.Get(PlatformLinux).GetString()));
        EXPECT_EQ(2048, WorkingDisk().maxCacheSize.value) << "written before the mount point was refused";
    }
    // Characters a path may not hold are refused by the field's own validator first.
    boxes.clear();
    page->mountPoint->ChangeValue("/mnt/what?");
    EXPECT_FALSE(Leave());
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(0u, boxes[0].find("Path Validation Error: /mnt/what?: Path cannot contain any of: ")) << boxes[0];

    // Empty turns the drive off, and the service takes it once the window applies its copy.
    boxes.clear();
    page->mountPoint->ChangeValue("");
    ASSERT_TRUE(Leave());
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(WorkingDisk().networkDrive.IsEnabled(PlatformLinux));
    EXPECT_EQ(configuredMount, ServiceMountPath());
    try {
        dialog->PersistConfigChanges(0, 0, 0);
    } catch (CVException& e) {
        FAIL() << "applying: " << e.codeString.GetString() << " " << e.errorDetails.GetString();
    }
    EXPECT_EQ("", ServiceMountPath());
}

TEST_F(DiskPagesServiceTest, TheFoldersDialogShowsTheDiskTreeAndKeepsOnlyFoldersItFinds)
{
    auto* page = OpenPage<PreviousVersionsPanel>(kPagePreviousVersions);
    ASSERT_NE(nullptr, page);
    ASSERT_EQ((std::vector<std::string>{"/Documents/Letters", "/Gone", "/Music", "/Music"}),
              Texts(WorkingDisk().archiveConfig.archiveExcludeFolders));
    harness->Screenshot(dialog, "DiskPagesServiceTest.PreviousVersions");

    InFoldersDialog(page, [&](PrevVerIgnoreFoldersDialog& folders) {
        BucketBrowserTreeCtrl* tree = folders.tree;
        EXPECT_EQ("Previous Versions Configuration: Excluded Folders", std::string(folders.GetTitle().utf8_str()));
        EXPECT_EQ((std::vector<std::string>{"Documents", "Music"}), ChildLabels(tree, tree->GetRootItem()))
            << "the archive of old versions is not offered";
        EXPECT_EQ((std::vector<std::string>{"/Documents/Letters"}), ListEntries(folders.folderList));
        wxTreeItemId letters = tree->SearchForPath(tree->GetRootItem(), "/Documents/Letters");
        wxTreeItemId music = tree->SearchForPath(tree->GetRootItem(), "/Music");
        ASSERT_TRUE(letters.IsOk());
        ASSERT_TRUE(music.IsOk());
        EXPECT_EQ(1, tree->GetItemImage(letters)) << "the excluded-folder picture";
        EXPECT_EQ(0, tree->GetItemImage(music));
        EXPECT_FALSE(folders.addButton->IsEnabled());
        EXPECT_FALSE(folders.removeButton->IsEnabled());

        // A folder chosen in the tree can be added once.
        tree->SelectItem(music);
        EXPECT_TRUE(folders.addButton->IsEnabled());
        Press(folders.addButton);
        EXPECT_EQ((std::vector<std::string>{"/Documents/Letters", "/Music"}), ListEntries(folders.folderList));
        EXPECT_EQ(1, tree->GetItemImage(music));
        EXPECT_FALSE(folders.addButton->IsEnabled());
        harness->ProcessPending();
        harness->Screenshot(&folders, "DiskPagesServiceTest.FoldersDialog");

        // Choosing a list entry chooses its folder in the tree; Remove takes it out.
        SelectEntry(folders.folderList, 0);
        EXPECT_EQ(letters, tree->GetSelection());
        EXPECT_TRUE(folders.removeButton->IsEnabled());
        Press(folders.removeButton);
        EXPECT_EQ((std::vector<std::string>{"/Music"}), ListEntries(folders.folderList));
        EXPECT_EQ(0, tree->GetItemImage(letters));
        EXPECT_FALSE(folders.removeButton->IsEnabled());

        Press(folders.FindWindow(wxID_OK));
    });
    EXPECT_EQ((std::vector<std::string>{"/Music"}), Texts(WorkingDisk().archiveConfig.archiveExcludeFolders));

    // Cancel writes nothing, and OK without a change still drops what the tree cannot find.
    SetTexts(WorkingDisk().archiveConfig.archiveExcludeFolders, {"/Gone", "/Music"});
    InFoldersDialog(page, [&](PrevVerIgnoreFoldersDialog& folders) {
        folders.tree->SelectItem(folders.tree->SearchForPath(folders.tree->GetRootItem(), "/Documents"));
        Press(folders.addButton);
        Press(folders.FindWindow(wxID_CANCEL));
    });
    EXPECT_EQ((std::vector<std::string>{"/Gone", "/Music"}), Texts(WorkingDisk().archiveConfig.archiveExcludeFolders));
    InFoldersDialog(page, [&](PrevVerIgnoreFoldersDialog& folders) { Press(folders.FindWindow(wxID_OK)); });
    EXPECT_EQ((std::vector<std::string>{"/Music"}), Texts(WorkingDisk().archiveConfig.archiveExcludeFolders));
}
