// The sync folder windows on real windows under Xvfb: the folder lists, the remote sync folder
// dialog, the sync folder options dialog against a manager that answers only what they ask, and
// the sync-folder panel with the folder browser against a real service manager running a 2.0
// disk on the local Swift peer, reached through the monitor's manager proxy over the service's
// real RPC object. Message boxes are answered in place of a person and recorded; each window
// leaves a screenshot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/sizer.h>

#include "BucketBrowserDialog.h"
#include "BucketBrowserTreeCtrl.h"
#include "CVMBackupAdvancedOptionsDialog.h"
#include "CVMBackupDirectoryListCtrl.h"
#include "CVMRemoteSyncFolderDialog.h"
#include "CVMSyncFolderOptionsDialog.h"
#include "CVManagerProxy.h"
#include "CorvaneBase.h"
#include "FakeMonitorAppServices.h"
#include "FileTypesList.h"
#include "FoundationTestUtil.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "StubManager.h"
#include "SyncFoldersMiniPanel.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// Presses a button as the toolkit does, handled before this returns; a modal dialog the
// handler shows runs inside the call (a posted click could be handled by another dialog's wait).
void Press(wxButton* button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// Builds a folder on the heap. The tests hand the pointer to a list and never delete it
// themselves; where a test keeps it, it is to look at the same object the list row holds.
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
    // Reads through the callbacks the list control draws from, so the strings are what a user
    // would see and not the stored records. Image 1 counts as checked; any other value, -1
    // included, is reported as unchecked.
    std::vector<std::string> rows;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        rows.push_back(Utf8Of(list->OnGetItemText(row, 0)) + "|" + Utf8Of(list->OnGetItemText(row, 1)) + "|" +
                       (list->OnGetItemImage(row) == 1 ? "checked" : "unchecked"));
    }
    return rows;
}

// Gives "local -> remote" in list order with the stored text untouched, so a stray or missing
// trailing slash shows up in the comparison.
std::vector<std::string> LocalFolders(ConfigList<BackupDirectoryConfig>& list)
{
    std::vector<std::string> folders;
    for (BackupDirectoryConfig* folder = list.BeginIteration(); folder != nullptr; folder = list.NextItem(folder)) {
        folders.push_back(std::string(folder->directoryName.value.GetString()) + " -> " +
                          folder->basePath.value.GetString());
    }
    return folders;
}

// A service of this platform with no online disk under the network drive.
class PlainManager : public dialogs_test::StubManager {
public:
    // Each call builds a new configuration, so a change made to one is not seen by the next call.
    GlobalConfig* GetActiveConfiguration() override { return new GlobalConfig(); }
    int GetPlatform() override { return 2; }
};

class SyncFolderWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        frame = new wxFrame(nullptr, wxID_ANY, "Sync folders");
        // The list is a child of the frame and goes with it, so the fixture never deletes it. The
        // column order matters: Rows reads the name from column 0 and the local folder from column
        // 1.
        list = new SyncFoldersList(frame, wxID_ANY);
        list->InsertColumn(0, "Sync Folder", wxLIST_FORMAT_LEFT, 150);
        list->InsertColumn(1, "Local Folder", wxLIST_FORMAT_LEFT, 250);
    }
    void TearDown() override
    {
        // A top-level window is only queued for deletion by Destroy. Handling the pending work
        // here deletes the frame and its list while the fixture's services and manager still
        // exist, and keeps them out of the next test.
        frame->Destroy();
        harness->ProcessPending();
    }

    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    PlainManager manager;
    testutil::TempDir home;
    wxFrame* frame = nullptr;
    SyncFoldersList* list = nullptr;
};

TEST_F(SyncFolderWindowTest, ListsShareOneRowPerNameAndSaveOnlyCheckedRows)
{
    // The rows go in unsorted and come out ordered by shown name. /Work/Shared leads because it
    // keeps its slash, which sorts before letters. A folder with a local path starts checked, and
    // one without starts unchecked.
    list->InsertSyncFolder(Folder("", "/sync/Docs"));
    list->InsertSyncFolder(Folder("/home/a/", "/sync/Alpha/"));
    list->InsertSyncFolder(Folder("/home/w", "/Work/Shared"));
    list->InsertSyncFolder(Folder("", "/sync/Zeta"));
    EXPECT_EQ((std::vector<std::string>{"/Work/Shared|/home/w|checked", "Alpha|/home/a/|checked", "Docs||unchecked",
                                        "Zeta||unchecked"}),
              Rows(list));
    // The configured folder of the same name takes the found folder's row and is checked.
    list->InsertSyncFolder(Folder("/home/docs//", "/sync/Docs/"));
    EXPECT_EQ((std::vector<std::string>{"/Work/Shared|/home/w|checked", "Alpha|/home/a/|checked",
                                        "Docs|/home/docs//|checked", "Zeta||unchecked"}),
              Rows(list));
    // The lookup compares the text exactly: another letter case or a trailing slash makes it a
    // different path.
    EXPECT_TRUE(list->ContainsPath("/home/w"));
    EXPECT_FALSE(list->ContainsPath("/Home/w"));
    EXPECT_FALSE(list->ContainsPath("/home/w/"));

    // A row in any state but 0 shows unchecked and is not saved; the saved folder loses one "/".
    list->GetList()->GetAt(0)->state = typeCheckedByGroup;
    EXPECT_EQ(0, list->OnGetItemImage(0));
    // Four rows have the indexes 0 to 3, so 4 is one past the end. The callbacks must answer with
    // no image and empty text there rather than read beyond the list.
    EXPECT_EQ(-1, list->OnGetItemImage(4));
    EXPECT_EQ("", Utf8Of(list->OnGetItemText(4, 0)));
    // The entry already in the target shows that saving replaces the contents instead of adding to
    // them: /old is gone afterwards.
    ConfigList<BackupDirectoryConfig> saved("syncConfig");
    saved.PutRear(Folder("/old", "/sync/old"));
    list->SaveToBackupDirectoryList(&saved);
    // Two of the four rows survive. /Work/Shared had its state changed above and Zeta was never
    // checked. Just one slash is taken off, so /home/docs// becomes /home/docs/, and the remote
    // paths keep theirs.
    EXPECT_EQ((std::vector<std::string>{"/home/a -> /sync/Alpha/", "/home/docs/ -> /sync/Docs/"}), LocalFolders(saved));
    EXPECT_EQ("/home/a/", std::string(list->GetList()->GetAt(1)->config->directoryName.value.GetString()))
        << "the row itself keeps its text";

    for (int i = 0; i < list->GetList()->Count(); ++i) {
        list->GetList()->GetAt(i)->state = typeUnchecked;
    }
    list->SaveToBackupDirectoryList(&saved);
    EXPECT_EQ(0, saved.Count()) << "nothing checked: the list is emptied";

    frame->SetSize(420, 200);
    ASSERT_TRUE(harness->ShowAndWait(frame));
    harness->Screenshot(frame);
}

TEST_F(SyncFolderWindowTest, RemoteDialogTakesANameOrAPathAndRefusesANestedName)
{
    // Init has to reject a null manager by throwing. The lambda turns the exception into its code
    // and falls through to 0 when nothing is thrown, so a silent success fails the comparison too.
    EXPECT_EQ(xAssertFailed, [&] {
        CVMRemoteSyncFolderDialog dialog(frame, wxID_ANY, "Remote Sync Folder");
        try {
            dialog.Init(nullptr, 1, CStr("photos"));
        } catch (CVException& e) {
            return e.code;
        }
        return CVExceptionCode(0);
    }());

    MessageBoxAnswers boxes(wxOK);
    {
        CVMRemoteSyncFolderDialog dialog(frame, wxID_ANY, "Remote Sync Folder");
        dialog.Init(&manager, 1, CStr("photos"));
        // Text without a leading slash selects the name choice, which leaves the path field empty
        // and both it and the browse button disabled.
        int result = harness->RunModal(dialog, [&](wxDialog& shown) {
            EXPECT_TRUE(dialog.NamedRadio()->GetValue());
            EXPECT_EQ("photos", Utf8Of(dialog.NameText()->GetValue()));
            EXPECT_EQ("", Utf8Of(dialog.PathText()->GetValue()));
            EXPECT_FALSE(dialog.PathText()->IsEnabled());
            EXPECT_FALSE(dialog.BrowseButton()->IsEnabled());
            harness->Screenshot(&shown);
            // A nested name is refused and the dialog stays open with it.
            dialog.NameText()->SetValue("a/b");
            WxTestHarness::Click(shown.FindWindow(wxID_OK));
            // The click is handled by the event loop later, not inside Click. Without this wait
            // the checks below could run before the refusal has happened.
            harness->ProcessUntil([&] { return !boxes.asked.empty(); });
            EXPECT_TRUE(shown.IsModal());
            EXPECT_EQ("a/b", Utf8Of(dialog.NameText()->GetValue()));
            dialog.NameText()->SetValue("photos");
            WxTestHarness::Click(shown.FindWindow(wxID_OK));
        });
        EXPECT_EQ(wxID_OK, result);
        // The bare name is turned into a full path on OK: photos becomes /sync/photos.
        EXPECT_STREQ("/sync/photos", dialog.GetRemotePath().GetString());
        EXPECT_EQ((std::vector<std::string>{
                      "Cannot Nest in Sync Folder: You cannot nest folders inside the sync folder."}),
                  boxes.asked);
    }
    // The recorder is shared by the three dialogs, so it is emptied to let the next checks speak
    // for their own dialog alone.
    boxes.asked.clear();
    {
        CVMRemoteSyncFolderDialog dialog(frame, wxID_ANY, "Remote Sync Folder");
        dialog.Init(&manager, 1, CStr("/Shared/Photos"));
        // A leading slash selects the path choice instead, and the text is shown in full in the
        // path field.
        int result = harness->RunModal(dialog, [&](wxDialog& shown) {
            EXPECT_TRUE(dialog.PathRadio()->GetValue());
            EXPECT_EQ("/Shared/Photos", Utf8Of(dialog.PathText()->GetValue()));
            EXPECT_FALSE(dialog.NameText()->IsEnabled());
            // Switching keeps both texts; only the checked choice counts.
            dialog.NameText()->ChangeValue("ignored");
            // Setting a radio button from code sends no event, so the event is built and processed
            // by hand. Otherwise the dialog would not enable and disable its fields to match the
            // choice.
            dialog.NamedRadio()->SetValue(true);
            wxCommandEvent toNamed(wxEVT_RADIOBUTTON, dialog.NamedRadio()->GetId());
            toNamed.SetEventObject(dialog.NamedRadio());
            dialog.NamedRadio()->GetEventHandler()->ProcessEvent(toNamed);
            EXPECT_TRUE(dialog.NameText()->IsEnabled());
            EXPECT_FALSE(dialog.BrowseButton()->IsEnabled());
            dialog.PathRadio()->SetValue(true);
            wxCommandEvent toPath(wxEVT_RADIOBUTTON, dialog.PathRadio()->GetId());
            toPath.SetEventObject(dialog.PathRadio());
            dialog.PathRadio()->GetEventHandler()->ProcessEvent(toPath);
            EXPECT_EQ("/Shared/Photos", Utf8Of(dialog.PathText()->GetValue()));
            WxTestHarness::Click(shown.FindWindow(wxID_OK));
        });
        EXPECT_EQ(wxID_OK, result);
        // The name field still holds "ignored" at this point. The result comes from the path field
        // because that choice is the checked one at OK.
        EXPECT_STREQ("/Shared/Photos", dialog.GetRemotePath().GetString());
        EXPECT_TRUE(boxes.asked.empty());
    }
    {
        // Empty: the name choice, OK asks for a name; Cancel keeps what Init was given.
        CVMRemoteSyncFolderDialog dialog(frame, wxID_ANY, "Remote Sync Folder");
        dialog.Init(&manager, 1, CStr(""));
        int result = harness->RunModal(dialog, [&](wxDialog& shown) {
            EXPECT_TRUE(dialog.NamedRadio()->GetValue());
            WxTestHarness::Click(shown.FindWindow(wxID_OK));
            // The question has to appear before Cancel is clicked, or the dialog could close
            // without the empty name ever having been tested.
            harness->ProcessUntil([&] { return !boxes.asked.empty(); });
            WxTestHarness::Click(shown.FindWindow(wxID_CANCEL));
        });
        EXPECT_EQ(wxID_CANCEL, result);
        EXPECT_STREQ("", dialog.GetRemotePath().GetString());
        EXPECT_EQ((std::vector<std::string>{"Remote Sync Folder Needed: Please enter a remote sync name."}), boxes.asked);
    }
}

// The options dialog's OK on one folder, with the local field set first: the boxes it asked.
class OptionsRun {
public:
    OptionsRun(WxTestHarness& harness, wxWindow* parent, ICVManager* manager, BackupDirectoryConfig* folder,
               SyncFoldersList* list, bool isNew)
        : m_Harness(harness), dialog(parent, wxID_ANY, "Sync Folder Configuration")
    {
        // The dialog is given the list's own rows, not a copy made here, so its overlap checks run
        // against the folders the test inserted. The folder being edited may itself be one of
        // those rows.
        dialog.Init(manager, folder, list->GetList(), 7, isNew);
    }
    WxTestHarness& m_Harness;
    CVMSyncFolderOptionsDialog dialog;
};

TEST_F(SyncFolderWindowTest, OptionsRefuseNestedAndRepeatedLocalFoldersButNeverTheFoldersOwnRow)
{
    // The directories really exist, so the dialog has no cause to ask whether to create them and
    // the recorded boxes are the refusals alone.
    const std::string parent = home.Path() + "/u";
    ASSERT_EQ(0, mkdir(parent.c_str(), 0755));
    ASSERT_EQ(0, mkdir((parent + "/Docs").c_str(), 0755));
    const std::string own = home.Path() + "/own";
    ASSERT_EQ(0, mkdir(own.c_str(), 0755));
    list->InsertSyncFolder(Folder(parent, "/sync/u"));
    // The same pointer goes into the list and to the dialog. Its row is therefore among the peers,
    // and accepting the unchanged local folder would be refused as a repeat if the dialog did not
    // leave that row out.
    BackupDirectoryConfig* edited = Folder(own, "/sync/own");
    list->InsertSyncFolder(edited);
    list->InsertSyncFolder(Folder("", "/sync/zz-found"));

    MessageBoxAnswers boxes(wxOK);
    OptionsRun run(*harness, frame, &manager, edited, list, false);
    CVMSyncFolderOptionsDialog& dialog = run.dialog;
    int result = harness->RunModal(dialog, [&](wxDialog& shown) {
        EXPECT_EQ("own", Utf8Of(dialog.RemoteNameField()->GetValue()));
        // The folder is opened as an existing one, so its remote name can be read but not edited.
        EXPECT_FALSE(dialog.RemoteNameField()->IsEditable());
        EXPECT_FALSE(dialog.AdvancedButton()->IsEnabled());
        auto accept = [&](const std::string& local) {
            // An accepted folder closes the dialog without a box and a refused one adds a box, so
            // the wait ends on either. Comparing with the count from before the click keeps an
            // earlier refusal from ending it too soon.
            size_t before = boxes.asked.size();
            dialog.LocalFolderField()->SetValue(wxString::FromUTF8(local.c_str()));
            WxTestHarness::Click(shown.FindWindow(wxID_OK));
            harness->ProcessUntil([&] { return boxes.asked.size() > before || !shown.IsModal(); });
        };
        // Three attempts in one run: a folder inside a synced one, the synced folder itself, and
        // the row's own folder. The first two leave the dialog open, so the next can follow; the
        // last closes it.
        accept(parent + "/Docs");
        EXPECT_TRUE(shown.IsModal());
        EXPECT_EQ("own", Utf8Of(dialog.RemoteNameField()->GetValue())) << "an existing folder keeps its name";
        accept(parent);
        EXPECT_TRUE(shown.IsModal());
        harness->Screenshot(&shown);
        accept(own);
    });
    EXPECT_EQ(wxID_OK, result);
    // Two boxes for three attempts: the row's own folder and the found folder without a local path
    // raised none.
    EXPECT_EQ((std::vector<std::string>{"Cannot nest sync folders: This folder on your local system conflicts with \"" +
                                            parent + "\" which you are already syncing.",
                                        "Already syncing: You are already syncing \"" + parent + "\""}),
              boxes.asked);
    EXPECT_EQ(own, edited->directoryName.value.GetString());
    EXPECT_STREQ("/sync/own", edited->basePath.value.GetString());
}

TEST_F(SyncFolderWindowTest, EditedWildcardsStayThoughTheOptionsAreCancelled)
{
    BackupDirectoryConfig* edited = Folder(home.Path(), "/sync/home");
    {
        VelmorStringArray groups(4, 25);
        groups.Append("GROUP-3");
        edited->excludeDirectories.Set(groups);
    }
    // This type selects entry 2 of the combo, names the list as types to exclude and makes it
    // visible. The group set above must come up checked in that list.
    edited->includeType.value = ExcludeListedTypes;
    list->InsertSyncFolder(edited);
    // Shown without a modal loop of its own, so that the wildcards dialog is the only modal one
    // (the harness drives the first modal dialog it finds).
    OptionsRun run(*harness, frame, &manager, edited, list, false);
    CVMSyncFolderOptionsDialog& dialog = run.dialog;
    // Fills the controls from the folder, which has to happen before the checks below read them.
    dialog.TransferDataToWindow();
    ASSERT_TRUE(harness->ShowAndWait(&dialog));
    EXPECT_EQ(2, dialog.IncludeTypeCombo()->GetSelection());
    EXPECT_EQ("File types to exclude", Utf8Of(dialog.TypesLabel()->GetLabel()));
    EXPECT_TRUE(dialog.TypesList()->IsShown());
    EXPECT_EQ(13, dialog.TypesList()->GetItemCount());
    EXPECT_EQ((std::vector<std::string>{"GROUP-3"}), dialog.TypesList()->Table().CheckedGroupKeys());
    harness->Screenshot(&dialog);
    // The driver is set up before the button is pressed, because Press does not return until the
    // wildcards dialog has been closed.
    harness->DriveNextModalDialog([&](wxDialog& wildcards) {
        auto* options = dynamic_cast<CVMBackupAdvancedOptionsDialog*>(&wildcards);
        ASSERT_NE(nullptr, options);
        EXPECT_EQ("Edit Wildcards", Utf8Of(wildcards.GetTitle()));
        // A line break separates patterns, so this text has to become two folder wildcards, cache
        // and tmp*.
        options->FolderWildcardsField()->SetValue("cache\ntmp*");
        options->FileWildcardsField()->SetValue("*.bak");
        harness->Screenshot(&wildcards, "SyncFolderWindowTest.EditWildcards");
        wildcards.EndModal(wxID_OK);
    });
    Press(dialog.WildcardsButton());
    // The wildcards dialog stored its values in the folder when it ended with OK. Cancelling the
    // outer dialog afterwards does not take them back, which the counts and texts below confirm.
    Press(static_cast<wxButton*>(dialog.FindWindow(wxID_CANCEL)));
    EXPECT_FALSE(dialog.IsShown());
    ASSERT_EQ(2, edited->excludeDirectoriesWildcard.values.Count());
    EXPECT_STREQ("cache", edited->excludeDirectoriesWildcard.values.GetAt(0)->GetString());
    EXPECT_STREQ("tmp*", edited->excludeDirectoriesWildcard.values.GetAt(1)->GetString());
    EXPECT_STREQ("*.bak", edited->excludeFilesWildcard.values.GetAt(0)->GetString());
    EXPECT_EQ(ExcludeListedTypes, edited->includeType.value) << "the rest is written only on OK";
}

// ---------------------------------------------------------------------------------------------
// Against a real service

bool ReadText(char* buffer, int* produced, int capacity, void* context)
{
    // Hands out the text in pieces and removes what it has given, so the string itself is the read
    // position. With room for 5 bytes, the 12 of "not a folder" go out as 5, 5 and 2; the next
    // call produces 0 and returns false to mark the end. The string has to outlive the write and
    // is empty afterwards.
    auto* text = static_cast<std::string*>(context);
    int count = std::min<int>(capacity, static_cast<int>(text->size()));
    memcpy(buffer, text->data(), static_cast<size_t>(count));
    text->erase(0, static_cast<size_t>(count));
    *produced = count;
    return count > 0;
}

class SyncFolderServiceTest : public managertest::ManagerTest {
protected:
    void SetUp() override
    {
        managertest::ManagerTest::SetUp();
        // A skip or failure inside the base SetUp returns only from that function. Without this
        // check the code below would go on with a peer that may not be there.
        if (IsSkipped() || HasFailure()) {
            return;
        }
        harness = &WxTestHarness::Get();
        CStr digest;
        CalculateHashString(CStr(corvane_test::SwiftPeer::UniqueName("sync").c_str()), digest);
        S3Request raw;
        peerS3.Configure(raw);
        std::string bucket = peerS3.NewBucket(raw, std::string("cv2-") + digest.GetString() + "-us");
        MakeManager();
        GlobalConfig* config = Settings({});
        BucketConfig* disk = DiskConfig(bucket + "/Live");
        disk->asyncOperations.value = false;
        config->AddBucketConfig(disk);
        diskId = disk->bucketID.value;
        // The manager needs its configuration before it starts, since the disk managers come from
        // it. The count is asserted because the next line takes the first of them without a
        // further test.
        manager->SetConfig(config);
        manager->Startup();
        ASSERT_EQ(1u, manager->GetBucketManagers().size());
        CorvaneAPI& api = *manager->GetBucketManagers().at(0)->GetCorvaneBase();
        // Parents stand before their children, so each folder is created in one that already
        // exists. /Shared lies outside /sync and gives the browser test a path that is no plain
        // name.
        for (const char* folder : {"/sync", "/sync/A", "/sync/B", "/Shared", "/Shared/Photos"}) {
            api.CreateDirectory(folder, 0);
        }
        // A file beside the folders, there to show that the panel lists folders only. Its size is
        // read for the call before the callback starts to consume the text.
        std::string content = "not a folder";
        api.WriteFile("/sync/notes.txt", static_cast<int64_t>(content.size()), &ReadText, &content, false, false,
                      nullptr, nullptr, nullptr, 0, nullptr);

        rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
        // A borrowed pointer into rpc, valid until TearDown resets it.
        proxy = rpc->proxy.get();
    }
    void TearDown() override
    {
        // The RPC object was built on the manager, so it goes first, before the base class takes
        // the manager down. Resetting is also fine when SetUp returned early and it was never
        // created.
        rpc.reset();
        managertest::ManagerTest::TearDown();
    }

    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
    CVManagerProxy* proxy = nullptr;
    int diskId = 0;
};

TEST_F(SyncFolderServiceTest, ThePanelJoinsFoldersFoundOnTheDiskAndAddsANewOne)
{
    testutil::TempDir local;
    const std::string b = local.Path() + "/B";
    ASSERT_EQ(0, mkdir(b.c_str(), 0755));
    ConfigList<BackupDirectoryConfig> syncConfig("syncConfig");
    // Both paths end in a slash while the disk's folder is /sync/B. The panel has to treat them as
    // the same folder, or B would appear twice.
    syncConfig.PutRear(Folder(b + "/", "/sync/B/"));

    auto* frame = new wxFrame(nullptr, wxID_ANY, "Sync folders");
    auto* panel = new SyncFoldersMiniPanel(frame);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel, 1, wxEXPAND);
    frame->SetSizerAndFit(sizer);
    // Joins two sources: the folders under /sync on the disk, reached through the proxy, and the
    // configured list. A is found on the disk only and stays unchecked; B is in both and takes its
    // local path from the configuration.
    panel->LoadFrom(proxy, diskId, &syncConfig);
    EXPECT_EQ((std::vector<std::string>{"A||unchecked", "B|" + b + "/|checked"}), Rows(panel->List()))
        << "the file in /sync is not listed";
    // No row is selected yet, so there is nothing to open options for.
    EXPECT_FALSE(panel->OptionsButton()->IsEnabled());
    ASSERT_TRUE(harness->ShowAndWait(frame));

    // A new folder named after its local folder, which does not exist yet.
    const std::string pictures = local.Path() + "/home/u/Pictures";
    MessageBoxAnswers boxes(wxOK);
    harness->DriveNextModalDialog([&](wxDialog& shown) {
        auto& options = dynamic_cast<CVMSyncFolderOptionsDialog&>(shown);
        EXPECT_TRUE(options.AdvancedButton()->IsEnabled());
        options.LocalFolderField()->SetValue(wxString::FromUTF8(pictures.c_str()));
        // The name is filled in as soon as the local field changes, before OK. An existing folder
        // would have kept its name here.
        EXPECT_EQ("Pictures", Utf8Of(options.RemoteNameField()->GetValue()));
        harness->Screenshot(&shown, "SyncFolderServiceTest.NewFolderOptions");
        WxTestHarness::Click(shown.FindWindow(wxID_OK));
    });
    Press(panel->AddButton());
    // A wrong count stops the test, as the later steps address the rows by position.
    ASSERT_EQ(3, panel->List()->GetItemCount());
    EXPECT_EQ((std::vector<std::string>{"Missing Local Sync Folder: The folder \"" + pictures +
                                        "\" does not exist.\n\nWould you like to create it? [OK/Cancel]"}),
              boxes.asked);
    EXPECT_TRUE(DirectoryExistsUTF8(pictures.c_str()));
    EXPECT_EQ((std::vector<std::string>{"A||unchecked", "B|" + b + "/|checked", "Pictures|" + pictures + "|checked"}),
              Rows(panel->List()));

    // Checking the found folder opens its options; cancelled, it stays unchecked.
    harness->DriveNextModalDialog([&](wxDialog& shown) { WxTestHarness::Click(shown.FindWindow(wxID_CANCEL)); });
    // A click on a check box is imitated by sending the list's own event with the row in
    // m_itemIndex; row 0 is A. Processing it directly runs the options dialog inside this call, so
    // its outcome is settled on the next line.
    wxListEvent check(EVT_LISTCHECK_CLICKED, panel->List()->GetId());
    check.SetEventObject(panel->List());
    check.m_itemIndex = 0;
    panel->List()->GetEventHandler()->ProcessEvent(check);
    EXPECT_EQ("A||unchecked", Rows(panel->List()).at(0));

    panel->List()->Select(1);
    // The selection may reach the panel only through a later event, so the button is waited for
    // before it is checked.
    harness->ProcessUntil([&] { return panel->OptionsButton()->IsEnabled(); });
    EXPECT_TRUE(panel->OptionsButton()->IsEnabled());
    harness->Screenshot(frame, "SyncFolderServiceTest.Panel");

    // A is unchecked and left out. B loses the one slash at the end of its local path and keeps it
    // in the remote one, while the new folder has the remote path made from its name.
    panel->SaveTo(&syncConfig);
    EXPECT_EQ((std::vector<std::string>{b + " -> /sync/B/", pictures + " -> /sync/Pictures"}), LocalFolders(syncConfig));
    EXPECT_TRUE(syncConfig.Modified());
    frame->Destroy();
    harness->ProcessPending();
}

TEST_F(SyncFolderServiceTest, TheRemoteDialogBrowsesTheDiskThroughTheProxy)
{
    CVMRemoteSyncFolderDialog dialog(nullptr, wxID_ANY, "Remote Sync Folder");
    // The leading slash selects the path choice, which is what enables the browse button. The path
    // /x was not created on the disk, so the later result can only come from the browser.
    dialog.Init(proxy, diskId, CStr("/x"));
    std::vector<std::string> top;
    // Shown without a modal loop of its own: the browser is then the only modal dialog.
    dialog.TransferDataToWindow();
    ASSERT_TRUE(harness->ShowAndWait(&dialog));
    EXPECT_TRUE(dialog.BrowseButton()->IsEnabled());
    harness->DriveNextModalDialog([&](wxDialog& browserShown) {
        auto* browser = dynamic_cast<BucketBrowserDialog*>(&browserShown);
        ASSERT_NE(nullptr, browser);
        BucketBrowserTreeCtrl* tree = browser->GetTree();
        wxTreeItemIdValue cookie;
        // Walks the first level below the root; the cookie carries the position from one call to
        // the next. The names are collected in a variable outside the lambda so they can be
        // compared after the browser has closed.
        for (wxTreeItemId child = tree->GetFirstChild(tree->GetRootItem(), cookie); child.IsOk();
             child = tree->GetNextChild(tree->GetRootItem(), cookie)) {
            top.push_back(Utf8Of(tree->GetItemText(child)));
        }
        // The folder lies two levels down, so the search has to reach past the top level collected
        // above.
        wxTreeItemId photos = tree->SearchForPath(tree->GetRootItem(), "/Shared/Photos");
        ASSERT_TRUE(photos.IsOk());
        tree->SelectItem(photos);
        // Lets anything the selection has queued be handled before the browser closes and the
        // dialog takes its path.
        harness->ProcessPending();
        harness->Screenshot(&browserShown, "SyncFolderServiceTest.Browser");
        browserShown.EndModal(wxID_OK);
    });
    Press(dialog.BrowseButton());
    EXPECT_EQ("/Shared/Photos", Utf8Of(dialog.PathText()->GetValue()));
    harness->Screenshot(&dialog);
    Press(static_cast<wxButton*>(dialog.FindWindow(wxID_OK)));
    // Sorted because the order of the tree is not what is being tested.
    std::sort(top.begin(), top.end());
    EXPECT_EQ((std::vector<std::string>{"Shared", "sync"}), top);
    // The browsed path has replaced /x in the dialog's result as well as in its text field.
    EXPECT_STREQ("/Shared/Photos", dialog.GetRemotePath().GetString());
}

}  // namespace
