// The vault restore dialog on a real window under Xvfb against a real service: a service manager
// running a 2.0 disk on the local Swift peer with a vault holding two backups (the second dated
// after 2038), reached through the monitor's manager proxy over the service's real RPC object.
// What the dialog asks of the service is recorded on its way to the proxy. The restore list the
// dialog hands back is given to the service, which restores onto this machine; the bytes are
// compared with the source.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/radiobut.h>

#include "AddModifyAmazonAccountDialog.h"
#include "BackupUtil.h"
#include "BlockBackupManager.h"
#include "CVMBlockBackupRestoreDialog.h"
#include "CVMRemoteFolderChooserDialog.h"
#include "CorvaneBase.h"
#include "DirectoryList.h"
#include "FakeMonitorAppServices.h"
#include "FoundationTestUtil.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "DiskOperationReport.h"
#include "RestoreDialogTestSupport.h"
#include "RestoreFileList.h"
#include "RestoreOptionsDialog.h"
#include "StubManager.h"
#include "ThreadTestUtil.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// 2040-12-24 22:13:20 UTC: past the end of 32-bit time.
const int64_t kAfter2038 = 2240000000;

// Passes the restore dialog's calls on to the monitor's proxy and records the listings, so a
// test sees what the dialog asked the service.
class RecordingRestoreService : public dialogs_test::StubManager {
public:
    // The proxy is borrowed: this class has no destructor that would delete it, so it must outlive
    // the service. The tests pass the proxy held by the fixture's rpc member, which TearDown
    // resets after the test body and its dialog are gone.
    explicit RecordingRestoreService(ICVManager* real) : m_Real(real) {}

    GlobalConfig* GetActiveConfiguration() override { return m_Real->GetActiveConfiguration(); }
    int GetPlatform() override { return m_Real->GetPlatform(); }
    VelmorList<BackupInfo>* GetBackupList(int bucketID, const char* guid) override
    {
        // The entry is written before the call is passed on, so the list has the order in which
        // the dialog asked, whatever the real service answers.
        calls.push_back("backups");
        return m_Real->GetBackupList(bucketID, guid);
    }
    DirectoryList* GetBackupDirectoryListing(int bucketID, const char* guid, int backupID, const char* path,
                                             bool dirs, bool files) override
    {
        // With both flags set, backup 0 and an empty path this gives "list 0 '' dirs files". The
        // tests compare these strings exactly, so a change of format here must be made in their
        // expected values too. ScriptedVaultService writes the same form.
        calls.push_back("list " + std::to_string(backupID) + " '" + path + "'" + (dirs ? " dirs" : "") +
                        (files ? " files" : ""));
        return m_Real->GetBackupDirectoryListing(bucketID, guid, backupID, path, dirs, files);
    }
    void GetBackupDirectorySize(int bucketID, const char* guid, int backupID, const char* path, bool subdirs,
                                int& count, long& size) override
    {
        // The subdirs flag is left out of the entry, so a test that compares it sees the backup
        // and the folder asked about but not whether subfolders were counted in.
        calls.push_back("size " + std::to_string(backupID) + " '" + path + "'");
        m_Real->GetBackupDirectorySize(bucketID, guid, backupID, path, subdirs, count, size);
    }
    bool IsDirectoryWriteableUTF8(const char* path) override { return m_Real->IsDirectoryWriteableUTF8(path); }
    // The folder chooser's.
    DirectoryList* GetLocalDirectoryListing(const char* path, bool includeFiles) override
    {
        // Not recorded: the folder chooser opens in the middle of steps whose calls are compared
        // as a whole list, and its browsing would otherwise appear among the size queries.
        return m_Real->GetLocalDirectoryListing(path, includeFiles);
    }

    std::vector<std::string> calls;

private:
    ICVManager* m_Real;
};

// The handler runs inside ProcessEvent, so a modal dialog opened by the button is shown and closed
// before Press returns. A test that expects one must call DriveNextModalDialog first. The enabled
// state of the button is not checked on this way, so tests assert it separately.
void Press(wxWindow* button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

void ChooseBackup(wxChoice* choice, int entry)
{
    // SetSelection changes the control without sending an event, so the dialog would not notice
    // the new backup. The event is therefore built by hand and carries the index as a real choice
    // would.
    choice->SetSelection(entry);
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(entry);
    choice->GetEventHandler()->ProcessEvent(event);
}

void ClickRadio(wxRadioButton* radio)
{
    // SetValue sends no event either, so the dialog learns of the click from the event built
    // below.
    radio->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
    event.SetEventObject(radio);
    radio->GetEventHandler()->ProcessEvent(event);
}

// Collects the direct children in tree order; deeper levels are not visited. A folder that has not
// been listed yet shows just what the dialog has put under it so far.
std::vector<std::string> Labels(wxTreeCtrl* tree, const wxTreeItemId& parent)
{
    std::vector<std::string> labels;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(parent, cookie); child.IsOk();
         child = tree->GetNextChild(parent, cookie)) {
        labels.push_back(Utf8Of(tree->GetItemText(child)));
    }
    return labels;
}

// Returns the first direct child with exactly this label, or an invalid id when there is none.
// Callers test IsOk() before they use the result.
wxTreeItemId Child(wxTreeCtrl* tree, const wxTreeItemId& parent, const std::string& label)
{
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(parent, cookie); child.IsOk();
         child = tree->GetNextChild(parent, cookie)) {
        if (Utf8Of(tree->GetItemText(child)) == label) {
            return child;
        }
    }
    return wxTreeItemId();
}

// Expands the tree along a local path's components, from the root; invalid when one is missing.
wxTreeItemId ExpandTo(wxTreeCtrl* tree, const std::string& path)
{
    wxTreeItemId node = tree->GetRootItem();
    // Starting at 1 skips the leading slash. For "/tmp/x/src" the rounds look up "tmp", "x" and
    // "src". A path that ends in a slash would leave an empty last component, which matches no
    // ordinary folder and gives an invalid id.
    size_t start = 1;
    while (node.IsOk() && start <= path.size()) {
        size_t end = path.find('/', start);
        std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The parent is expanded before its child is looked up, because the dialog fetches a
        // folder's children when it is expanded. The last node found is returned without being
        // expanded itself.
        tree->Expand(node);
        node = Child(tree, node, component);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return node;
}

// The file list as "name|size" rows in display order.
std::vector<std::string> FileRows(wxListView* list)
{
    std::vector<std::string> rows;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        rows.push_back(Utf8Of(list->GetItemText(row, 0)) + "|" + Utf8Of(list->GetItemText(row, 1)));
    }
    return rows;
}

// The restore list as "item|to|count|size|index" rows.
std::vector<std::string> RestoreRows(wxListView* list)
{
    std::vector<std::string> rows;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        // The last field is the row's item data, not its position. After a row is removed the two
        // differ, and the item data is what ties a row to its entry in the pending restore list.
        rows.push_back(Utf8Of(list->GetItemText(row, 0)) + "|" + Utf8Of(list->GetItemText(row, 1)) + "|" +
                       Utf8Of(list->GetItemText(row, 2)) + "|" + Utf8Of(list->GetItemText(row, 3)) + "|" +
                       std::to_string(list->GetItemData(row)));
    }
    return rows;
}

void Select(wxTreeCtrl* tree, const std::vector<wxTreeItemId>& nodes)
{
    // The old selection is dropped first because the tree allows several selected items and
    // SelectItem would add to them. Unlike the setters of the choice and the radio buttons,
    // SelectItem sends wx's own selection events, so none is built here.
    tree->UnselectAll();
    for (const wxTreeItemId& node : nodes) {
        tree->SelectItem(node, true);
    }
}

// Makes repeatable bytes without random numbers. The first byte is the seed and each later one is
// the seed plus 0 to 96; the second, for example, is seed + 131 % 97 = seed + 34. The i / 7 term
// breaks the plain cycle of 97, so the pattern repeats after 679 bytes and misplaced blocks are
// easier to notice in a comparison.
std::string Content(char seed, size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>(seed + (i * 131 + i / 7) % 97);
    }
    return data;
}

// SetUp builds a source folder, opens a vault on the one disk, runs two backups of the folder at
// set clock times and then puts the RPC proxy over the manager. Tests talk to the service through
// the proxy, while the helpers here look at the engine directly to learn when background work has
// ended. The manager, diskId and the clock come from the base class.
class VaultRestoreDialogTest : public selection_test::RestoreDialogManagerTest {
protected:
    void SetUp() override
    {
        RestoreDialogManagerTest::SetUp();
        // A skip or a failed assertion in the base SetUp returns from that function alone, so it
        // has to be looked for here. Going on would use a manager that may not have been started.
        if (IsSkipped() || HasFailure()) {
            return;
        }
        harness = &WxTestHarness::Get();
        // The event and report hosts are pointed at this machine for the length of the test. They
        // are set through static calls and not on the fixture, which is why TearDown has to set
        // them again.
        BackupUtil::SetEventHost("127.0.0.1:9");
        BackupUtil::SetReportHost("127.0.0.1:9");
        StartManagerWithOneDisk("restore", "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0");
        if (HasFatalFailure()) {
            return;
        }
        BucketManager* bucketManager = manager->GetBucketManagers().at(0);
        bucketManager->CreateBackupVault();
        // The GUID is read after CreateBackupVault, which fills it in. It is the key for finding
        // the engine and is passed with the dialog's and the restore's calls, so an empty one ends
        // the setup.
        guid = bucketManager->GetBucketConfig()->blockBackupGUID.value.GetString();
        ASSERT_FALSE(guid.empty());
        engine = bucketManager->GetBlockBackupManagerByGUID(guid.c_str());
        ASSERT_NE(nullptr, engine);
        // Both online queries are answered with true, so the backups do not depend on what the
        // test machine reports about its connection.
        engine->GetChunkManager().SetOnlineQueriesForTesting([] { return true; }, [] { return true; });

        source = sourceDir.Path() + "/src";
        // The empty name makes the source folder itself. Parents come before their children
        // because mkdir creates one level and fails when the parent is missing.
        for (const char* folder : {"", "/first", "/first/sub", "/second"}) {
            ASSERT_EQ(0, mkdir((source + folder).c_str(), 0755)) << folder;
        }
        // The sizes tell the two backups apart later: this text is 18 bytes, its replacement 27
        // and new.txt 12. The test expects exactly these numbers in the file list.
        ASSERT_TRUE(testutil::WriteFile(source + "/first/a.txt", "the first version\n"));
        ASSERT_TRUE(testutil::WriteFile(source + "/first/sub/b.bin", Content('b', 200000)));
        ASSERT_TRUE(testutil::WriteFile(source + "/second/c.txt", Content('c', 3000)));
        MakeJob();
        // The older backup, then a change and the newer one, after 2038.
        ASSERT_TRUE(RunBackup(kStart, 1));
        ASSERT_TRUE(testutil::WriteFile(source + "/first/a.txt", "the second, longer version\n"));
        ASSERT_TRUE(testutil::WriteFile(source + "/first/new.txt", "added later\n"));
        ASSERT_TRUE(RunBackup(kAfter2038, 2));

        rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
    }
    void TearDown() override
    {
        // The proxy works on the manager, so it is released before the base class takes the
        // manager down.
        rpc.reset();
        BackupUtil::SetEventHost(nullptr);
        BackupUtil::SetReportHost(nullptr);
        RestoreDialogManagerTest::TearDown();
    }

    int BackupCount()
    {
        // The list belongs to the caller. It is counted before Clear empties it, and the
        // unique_ptr then deletes the list itself.
        std::unique_ptr<VelmorList<BackupInfo>> list(manager->GetBackupList(diskId, guid.c_str()));
        int count = list->Count();
        list->Clear(true);
        return count;
    }

    // A progress strictly between 0 and 100 means the engine is still opening, so 40 is busy while
    // 0 and 100 are not. Because 0 also passes, idle alone does not show that work asked for has
    // been done; RunBackup therefore checks the number of backups as well.
    bool EngineIdle() { return !(engine->GetOpenProgress() > 0 && engine->GetOpenProgress() < 100) && !engine->IsActive(); }

    // The job over the source folder, made once: its folder ids tie a run's files to the
    // previous run's.
    void MakeJob()
    {
        job.reset(new BackupJobConfig());
        job->jobName.value = "Documents";
        job->backupJobType.value = BackupJobTypeVault;
        job->reportSummaries.value = false;
        job->scriptsEnabled.value = false;
        auto* folder = new BackupDirectoryConfig();
        folder->directoryName.value = source.c_str();
        folder->includeSubdirs.value = true;
        // No types are added to the folder, so excluding the listed types leaves out no file:
        // a.txt and b.bin are both backed up.
        folder->includeType.value = ExcludeListedTypes;
        job->AddBackupDirectoryConfig(folder);
    }

    // Runs one backup as of the given time and waits for it. expectedCount is the total number of
    // backups in the vault afterwards, not the number added, so successive calls pass 1, 2 and 3.
    // Returns false when the engine stays busy for two minutes beforehand or the total is not
    // reached within five.
    bool RunBackup(int64_t at, int expectedCount)
    {
        // The clock is set before the job is queued, since the backup's start time comes from it
        // and is what the dialog later shows.
        clock.Set(at);
        if (!threadtest::WaitUntil([&] { return EngineIdle(); }, 120000)) {
            return false;
        }
        // The run owns its job and deletes it when it ends.
        engine->QueueBackupOperation(new BackupJobConfig(*job, true));
        // Right after queueing the engine may still look idle, so the idle check alone could pass
        // before the run has begun. The count closes that gap, and the idle check keeps the next
        // step from starting while the run is still finishing.
        return threadtest::WaitUntil([&] { return EngineIdle() && BackupCount() == expectedCount; }, 300000);
    }

    // A restore is first pending and then active, so both must be empty before it counts as
    // finished. Returns false after five minutes.
    bool WaitForRestore()
    {
        return threadtest::WaitUntil(
            [&] {
                // A new report is filled on each poll, so operations seen in an earlier round
                // cannot linger in it.
                OperationReport pending;
                engine->GetPendingOperations(&pending);
                return pending.BeginIteration() == nullptr && !engine->IsActive();
            },
            300000);
    }

    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    // Pins the local time zone, because the dialog's dates are compared as text.
    testutil::ScopedTimeZone utc{"UTC"};
    testutil::TempDir sourceDir;
    std::string source;
    std::unique_ptr<BackupJobConfig> job;
    std::string guid;
    // Borrowed from the bucket manager, so it must not be used after the base TearDown.
    BlockBackupManager* engine = nullptr;
    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
};

// Follows one user session from start to end: browse, change the backup, pick a target, add and
// remove rows, set an option, hand over the list and restore. Each step builds on the selection
// and rows left by the one before, so steps cannot be moved freely.
TEST_F(VaultRestoreDialogTest, BrowsesBackupsByStartTimeAndRestoresTwoFoldersIntoANamedFolder)
{
    RecordingRestoreService service(rpc->proxy.get());
    CVMBlockBackupRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
    ASSERT_TRUE(dialog.Init(&service, diskId, CStr(guid.c_str())));
    ASSERT_TRUE(harness->ShowAndWait(&dialog));

    // The backups by start time, newest first; the one after 2038 with its real date.
    wxChoice* choice = dialog.BackupChoice();
    ASSERT_EQ(2u, choice->GetCount());
    // 2240000000 is larger than 2147483647, the last second a signed 32-bit time can hold. Cut to
    // 32 bits it would become -2054967296, a date before 1970, so this text shows that the full
    // value came through the RPC layer and the date formatting.
    EXPECT_EQ("12/24/40 22:13:20", Utf8Of(choice->GetString(0)));
    EXPECT_EQ("01/15/27 08:00:00", Utf8Of(choice->GetString(1)));
    EXPECT_EQ(0, choice->GetSelection());
    const int newest = dialog.GetMostRecentBackupID();
    EXPECT_EQ(newest, dialog.GetSelectedBackupID());
    EXPECT_TRUE(dialog.SourceRadio(CVMRestoreDialog::kMostRecent)->GetValue());
    EXPECT_TRUE(dialog.DestinationRadio(CVMRestoreDialog::kNamedFolder)->GetValue());
    EXPECT_FALSE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->IsEnabled());
    // Nothing has been added to the restore list yet, and the button depends on that list. It is
    // checked again once rows exist.
    EXPECT_FALSE(dialog.StartRestoreButton()->IsEnabled());
    EXPECT_EQ("Total files to restore: 0", Utf8Of(dialog.TotalsText()->GetLabel()));
    // A vault restores into folders of the computer the service runs on, not onto the storage.
    EXPECT_EQ("This local folder:", Utf8Of(dialog.DestinationRadio(CVMRestoreDialog::kNamedFolder)->GetLabel()));
    EXPECT_EQ("Original local folder",
              Utf8Of(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->GetLabel()));

    wxTreeCtrl* tree = dialog.Tree();
    EXPECT_EQ("Corvane", Utf8Of(tree->GetItemText(tree->GetRootItem())));
    wxTreeItemId first = ExpandTo(tree, source + "/first");
    ASSERT_TRUE(first.IsOk()) << source;
    wxTreeItemId srcNode = tree->GetItemParent(first);
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), Labels(tree, srcNode));

    // A second expansion of a listed folder asks the service nothing.
    tree->Expand(first);
    // The tree holds folders alone: a.txt and new.txt lie beside "sub" but must not appear here.
    EXPECT_EQ((std::vector<std::string>{"sub"}), Labels(tree, first));
    service.calls.clear();
    tree->Collapse(first);
    tree->Expand(first);
    tree->Collapse(srcNode);
    tree->Expand(srcNode);
    // The streamed message is evaluated just when the check fails, and then the vector has an
    // element, so front() is not called on an empty one.
    EXPECT_TRUE(service.calls.empty()) << service.calls.front();

    // A folder selected lists its files of the newest backup; its original place is offered.
    Select(tree, {first});
    // The whole list is compared, so this also shows that one selection causes one query, for
    // files without folders, and no second listing from the deselection before it.
    EXPECT_EQ((std::vector<std::string>{"list " + std::to_string(newest) + " '" + source + "/first' files"}),
              service.calls);
    std::vector<std::string> newestRows = FileRows(dialog.FileList());
    // Sorted so that the check does not depend on the order in which the service lists the files.
    std::sort(newestRows.begin(), newestRows.end());
    EXPECT_EQ((std::vector<std::string>{"a.txt|27 bytes", "new.txt|12 bytes"}), newestRows);
    EXPECT_STREQ((source + "/first").c_str(), dialog.GetAutoRestoreLocation().GetString());
    EXPECT_TRUE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->IsEnabled());
    EXPECT_FALSE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->GetValue())
        << "offered, not chosen: a restore over the originals is the user's own choice";
    EXPECT_TRUE(dialog.DestinationRadio(CVMRestoreDialog::kNamedFolder)->GetValue());

    // The older backup relists the files and keeps the tree.
    service.calls.clear();
    ChooseBackup(choice, 1);
    // Choosing an entry also moves the source to "as of backup". Without that, the dialog would go
    // on using the most recent one.
    EXPECT_TRUE(dialog.SourceRadio(CVMRestoreDialog::kAsOfBackup)->GetValue());
    const int older = dialog.GetSelectedBackupID();
    EXPECT_LT(older, newest);
    EXPECT_EQ((std::vector<std::string>{"list " + std::to_string(older) + " '" + source + "/first' files"}),
              service.calls);
    // 18 bytes is the first version of a.txt, and new.txt is missing because it was written after
    // this backup.
    EXPECT_EQ((std::vector<std::string>{"a.txt|18 bytes"}), FileRows(dialog.FileList()));
    EXPECT_EQ((std::vector<std::string>{"sub"}), Labels(tree, first));
    EXPECT_TRUE(tree->IsSelected(first));
    ClickRadio(dialog.SourceRadio(CVMRestoreDialog::kMostRecent));
    EXPECT_EQ(newest, dialog.GetSelectedBackupID());
    EXPECT_EQ(2, dialog.FileList()->GetItemCount());

    // An empty "This local folder:" opens the folder choice; cancelled, nothing is added.
    wxTreeItemId second = Child(tree, srcNode, "second");
    ASSERT_TRUE(second.IsOk());
    Select(tree, {first, second});
    EXPECT_EQ(0, dialog.FileList()->GetItemCount()) << "two folders selected: no files listed";
    ClickRadio(dialog.DestinationRadio(CVMRestoreDialog::kNamedFolder));
    EXPECT_TRUE(dialog.RestoreToText()->IsEnabled());
    EXPECT_FALSE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->GetValue());
    // The chooser browses the service's machine: the top of its folders is listed.
    std::vector<std::string> chooserTop;
    // Registered before the button is pressed, since Press does not return until the chooser is
    // closed. The references captured here stay valid for that reason. The cast to a reference
    // throws if some other dialog opens.
    harness->DriveNextModalDialog([&](wxDialog& shown) {
        auto& chooser = dynamic_cast<CVMRemoteFolderChooserDialog&>(shown);
        for (long row = 0; row < chooser.FolderList()->GetItemCount(); ++row) {
            chooserTop.push_back(Utf8Of(chooser.FolderList()->GetItemText(row)));
        }
        WxTestHarness::Click(shown.FindWindow(wxID_CANCEL));
    });
    Press(dialog.AddFolderButton());
    EXPECT_NE(chooserTop.end(), std::find(chooserTop.begin(), chooserTop.end(), "tmp"));
    EXPECT_EQ(0, dialog.RestoreListCtrl()->GetItemCount());
    // Cancelling leaves the field empty, and the next press of the button relies on this to open
    // the chooser again.
    EXPECT_EQ("", Utf8Of(dialog.RestoreToText()->GetValue()));

    // Two folders into /target become /target/first and /target/second, with their counts; the
    // folder is the one picked in the chooser.
    testutil::TempDir targetDir;
    const std::string target = targetDir.Path() + "/target";
    // The folder must exist before the chooser opens, because the chooser lists what is on the
    // disk and the test selects it from there.
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    harness->DriveNextModalDialog([&](wxDialog& shown) {
        auto& chooser = dynamic_cast<CVMRemoteFolderChooserDialog&>(shown);
        // Down to the temporary folder, then "target" selected when "OK" is pressed.
        for (const std::string& name : {std::string("tmp"), targetDir.Path().substr(5)}) {
            wxListView* folders = chooser.FolderList();
            long row = folders->FindItem(-1, wxString::FromUTF8(name));
            ASSERT_NE(-1, row) << name;
            folders->Select(row);
            // Activating a row is what opens a folder in the chooser; selecting alone does not go
            // down a level. The event is built by hand, with the row in m_itemIndex.
            wxListEvent activate(wxEVT_LIST_ITEM_ACTIVATED, folders->GetId());
            activate.SetEventObject(folders);
            activate.m_itemIndex = row;
            folders->GetEventHandler()->ProcessEvent(activate);
        }
        long row = chooser.FolderList()->FindItem(-1, "target");
        ASSERT_NE(-1, row);
        chooser.FolderList()->Select(row);
        harness->Screenshot(&shown, "VaultRestoreDialogTest.Chooser");
        WxTestHarness::Click(shown.FindWindow(wxID_OK));
    });
    // Cleared before the press, so that the size queries made for the two folders are compared and
    // nothing from earlier selections.
    service.calls.clear();
    Press(dialog.AddFolderButton());
    EXPECT_EQ(target, Utf8Of(dialog.RestoreToText()->GetValue()));
    EXPECT_EQ((std::vector<std::string>{"size " + std::to_string(newest) + " '" + source + "/first'",
                                        "size " + std::to_string(newest) + " '" + source + "/second'"}),
              service.calls);
    // The first folder holds 27 + 12 + 200000 = 200039 bytes in three files, with the one in "sub"
    // counted in. Divided by 1024 that is 195.3, shown as 195 KB. The second has 3000 bytes, 2.9
    // KB, shown as 2 KB: sizes are cut, not rounded.
    EXPECT_EQ((std::vector<std::string>{source + "/first|" + target + "/first|3|195 KB|0",
                                        source + "/second|" + target + "/second|1|2 KB|1"}),
              RestoreRows(dialog.RestoreListCtrl()));
    // The total is made from bytes and not from the displayed sizes: 200039 + 3000 = 203039 bytes
    // is 198 KB, while adding 195 and 2 would give 197.
    EXPECT_EQ("Total files to restore: 4 (198 KB)", Utf8Of(dialog.TotalsText()->GetLabel()));
    EXPECT_TRUE(dialog.StartRestoreButton()->IsEnabled());

    // A file row added and removed again leaves the folders as they were.
    Select(tree, {first});
    dialog.FileList()->Select(0);
    // This button adds the files selected in the list. It is looked up by its window id and not
    // through an accessor as the others are.
    Press(dialog.FindWindow(10063));
    ASSERT_EQ(3, dialog.RestoreListCtrl()->GetItemCount());
    // A single file goes directly into the target, without its folder "first" in between, while a
    // folder keeps its own name there. The new entry takes the next index, 2.
    EXPECT_EQ(source + "/first/a.txt|" + target + "/a.txt|1|27 bytes|2", RestoreRows(dialog.RestoreListCtrl())[2]);
    dialog.RestoreListCtrl()->Select(2);
    Press(dialog.RemoveButton());
    EXPECT_EQ(2, dialog.RestoreListCtrl()->GetItemCount());
    // The visible rows and the pending list must shrink together, since the pending list is what
    // gets restored.
    EXPECT_EQ(2, dialog.PendingRestoreList()->Count());
    EXPECT_EQ("Total files to restore: 4 (198 KB)", Utf8Of(dialog.TotalsText()->GetLabel()));
    // The removed row was the last, so the selection moves to the row before it.
    EXPECT_TRUE(dialog.RestoreListCtrl()->IsSelected(1));

    // Security unchecked in the options: bit 1 in the list the service receives.
    harness->DriveNextModalDialog([&](wxDialog& shown) {
        auto& options = dynamic_cast<RestoreOptionsDialog&>(shown);
        EXPECT_FALSE(options.MissingOnlyCheck()->GetValue());
        EXPECT_TRUE(options.SecurityCheck()->GetValue());
        // SetValue on a check box sends no event, so one is built below. Its integer is left at 0,
        // which agrees with the unchecked state if the handler reads the event instead of the
        // control.
        options.SecurityCheck()->SetValue(false);
        wxCommandEvent event(wxEVT_CHECKBOX, options.SecurityCheck()->GetId());
        event.SetEventObject(options.SecurityCheck());
        options.SecurityCheck()->GetEventHandler()->ProcessEvent(event);
        harness->Screenshot(&shown, "VaultRestoreDialogTest.Options");
        WxTestHarness::Click(shown.FindWindow(wxID_OK));
    });
    Press(dialog.FindWindow(10172));
    EXPECT_EQ(1, dialog.GetRestoreOptions());

    harness->ProcessPending();
    harness->Screenshot(&dialog, "VaultRestoreDialogTest.Dialog");

    // GetRestoreList hands the list over: the caller owns it from here and the dialog's own
    // pointer becomes null, as checked below. It stays in the unique_ptr until release() gives it
    // to the service call.
    std::unique_ptr<RestoreFileList> list(dialog.GetRestoreList());
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, dialog.PendingRestoreList());
    CStr xml;
    list->SerializeTo(xml);
    // Comparing the position with 0 checks that the text begins with this element; what follows in
    // the XML is not compared.
    EXPECT_EQ(0u, std::string(xml.GetString()).find("<restoreFileList defaultOwner='-1:-1' restoreOptions='1'>"))
        << xml.GetString();
    for (const _RestoreFileInfo* entry = list->GetFiles().GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        // In this list lastModified carries the id of the backup to restore from, not a time. It
        // must be the newest one, because the source was switched back to the most recent backup
        // before the rows were added.
        EXPECT_EQ(newest, entry->lastModified);
        EXPECT_TRUE(entry->isLocalRestore);
    }

    // The service restores the two folders; the bytes equal the source of the newest backup.
    rpc->proxy->StartBlockBackupRestore(diskId, guid.c_str(), list.release());
    ASSERT_TRUE(WaitForRestore());
    for (const char* name : {"first/a.txt", "first/new.txt", "first/sub/b.bin", "second/c.txt"}) {
        std::string original = testutil::ReadFile(source + "/" + name);
        // Guards the comparison that follows: if reading failed on both sides and gave empty text,
        // the two would count as equal.
        EXPECT_FALSE(original.empty()) << name;
        // The comparison is done inside EXPECT_TRUE so that a failure prints the file name and not
        // 200000 bytes of content.
        EXPECT_TRUE(testutil::ReadFile(target + "/" + name) == original) << name;
    }
}

// A restore the user cancels while a file is being written leaves no half-written temporary
// file beside the restored ones. The cancel goes to the service the way the monitor sends it
// (the active operation's id, then CancelActiveOperation), the moment the temporary file appears.
TEST_F(VaultRestoreDialogTest, ARestoreCancelledMidFileLeavesNoTemporaryFile)
{
    // Eight million bytes keep the write going long enough for the watcher to see the temporary
    // file and cancel while it is still being written. The backup that holds it is the third in
    // the vault.
    ASSERT_TRUE(testutil::WriteFile(source + "/first/big.bin", Content('z', 8000000)));
    ASSERT_TRUE(RunBackup(kAfter2038 + 3600, 3));

    RecordingRestoreService service(rpc->proxy.get());
    CVMBlockBackupRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
    ASSERT_TRUE(dialog.Init(&service, diskId, CStr(guid.c_str())));
    ASSERT_TRUE(harness->ShowAndWait(&dialog));
    wxTreeItemId first = ExpandTo(dialog.Tree(), source + "/first");
    ASSERT_TRUE(first.IsOk());
    Select(dialog.Tree(), {first});
    ClickRadio(dialog.DestinationRadio(CVMRestoreDialog::kNamedFolder));
    testutil::TempDir targetDir;
    // ChangeValue sets the text without sending a text event. With the field filled, the button
    // adds the folder at once and no chooser opens.
    dialog.RestoreToText()->ChangeValue(wxString::FromUTF8(targetDir.Path()));
    Press(dialog.AddFolderButton());
    ASSERT_EQ(1, dialog.RestoreListCtrl()->GetItemCount());
    std::unique_ptr<RestoreFileList> list(dialog.GetRestoreList());
    const std::string restored = targetDir.Path() + "/first";
    // The folder the restore will write into is made beforehand, because inotify can watch just
    // what already exists. The watch is in place before the restore starts, so the creation of the
    // temporary file cannot be missed.
    ASSERT_EQ(0, mkdir(restored.c_str(), 0755));

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, restored.c_str(), IN_CREATE), 0);
    // Two flags end the watcher: done when the restore is over without the file having been seen,
    // cancelled when the cancel has been sent.
    std::atomic<bool> done{false};
    std::atomic<bool> cancelled{false};
    ICVManager* proxy = rpc->proxy.get();
    const int disk = diskId;
    std::thread watcher([&] {
        // The buffer is read as inotify_event structures, so it needs their alignment; a plain
        // char array does not promise it.
        alignas(inotify_event) char events[4096];
        while (!done.load() && !cancelled.load()) {
            struct pollfd ready = {watch, POLLIN, 0};
            // The wait is limited to 10 ms so that the loop looks at done again regularly. Without
            // a limit the thread would hang, and join with it, when no event comes.
            if (poll(&ready, 1, 10) <= 0) {
                continue;
            }
            const ssize_t length = read(watch, events, sizeof events);
            // A failed read gives -1, and the loop body is then skipped. One read can return
            // several events of different lengths, so each step moves on by the header plus the
            // name length given in that event.
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                // The dot at the end of the prefix matters: it matches a temporary name such as
                // "big.bin.x" but not the finished "big.bin". An event without a name has len 0
                // and is passed over.
                if (event->len > 0 && std::string(event->name).rfind("big.bin.", 0) == 0 && !cancelled.load()) {
                    std::unique_ptr<OperationReport> active(proxy->GetActiveOperationReport(disk));
                    for (OperationReportEntry* entry = active->BeginIteration(); entry != nullptr;
                         entry = active->NextItem(entry)) {
                        proxy->CancelActiveOperation(disk, static_cast<int>(entry->operationID));
                    }
                    cancelled = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    });
    rpc->proxy->StartBlockBackupRestore(diskId, guid.c_str(), list.release());
    // The result is kept and asserted later. An ASSERT here would return with the thread still
    // joinable, and destroying such a std::thread ends the whole process. The descriptor is closed
    // after the join because the thread reads from it.
    const bool finished = WaitForRestore();
    done = true;
    watcher.join();
    close(watch);
    ASSERT_TRUE(finished);
    // If the cancel was never sent, an empty list of leftovers would prove nothing, so the test
    // fails here instead.
    ASSERT_TRUE(cancelled.load()) << "the big file's temporary file never appeared";
    std::vector<std::string> left;
    for (const std::string& name : testutil::SortedEntries(restored)) {
        if (name.rfind("big.bin.", 0) == 0) {
            left.push_back(name);
        }
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

// ---------------------------------------------------------------------------------------------
// Against a service that answers from a script: what a real vault cannot easily show (no
// backups, archived copies, another platform's paths and shares).

// One disk (id kScriptedDisk) whose vault listings come from `folders`; records every call.
class ScriptedVaultService : public dialogs_test::StubManager {
public:
    static const int kScriptedDisk = 4;

    GlobalConfig* GetActiveConfiguration() override
    {
        auto* config = new GlobalConfig();
        auto* disk = new BucketConfig();
        disk->bucketName.value = "scripted";
        config->AddBucketConfig(disk);
        // The id is set after the disk has been added, so whatever AddBucketConfig does to it, the
        // configuration ends up with kScriptedDisk.
        disk->bucketID.value = kScriptedDisk;
        return config;
    }
    int GetPlatform() override { return platform; }
    // An empty list and not null: the vault exists but has no backups, which leads the dialog to
    // use backup id 0.
    VelmorList<BackupInfo>* GetBackupList(int, const char*) override { return new VelmorList<BackupInfo>(); }
    DirectoryList* GetBackupDirectoryListing(int, const char*, int backupID, const char* path, bool dirs,
                                             bool files) override
    {
        calls.push_back("list " + std::to_string(backupID) + " '" + path + "'" + (dirs ? " dirs" : "") +
                        (files ? " files" : ""));
        auto* list = new DirectoryList();
        // operator[] makes an empty entry for a path the script does not name, so an unknown
        // folder lists as empty and is not an error.
        for (const Entry& entry : folders[path]) {
            // A folder passes when folders were asked for and a file when files were, so one
            // script serves the tree and the file list.
            if (entry.isDirectory ? dirs : files) {
                DirectoryEntry* added =
                    list->AddEntry(entry.path.c_str(), entry.isDirectory, entry.size, entry.modified, 0);
                // 0 stands for "no separate backup time". It is then not set, and the dialog shows
                // the modified time in its place.
                if (entry.backupTime > 0) {
                    added->SetBackupTime(entry.backupTime);
                }
            }
        }
        return list;
    }
    bool IsDirectoryWriteableUTF8(const char* path) override
    {
        calls.push_back(std::string("writeable ") + path);
        // Every path is reported as not writeable, so the share in the login test takes the route
        // that disconnects and asks for a login.
        return false;
    }
    void NetAddConnection(const char* path, const char* user, const char*) override
    {
        // The password parameter is unnamed and is not recorded.
        calls.push_back(std::string("connect ") + path + " " + user);
    }
    void NetCancelConnection(const char* path) override { calls.push_back(std::string("disconnect ") + path); }

    struct Entry {
        std::string path;
        bool isDirectory;
        int64_t size;
        int64_t modified;
        int64_t backupTime;
    };
    std::map<std::string, std::vector<Entry>> folders;
    // The tests use 2 for a service with "/" paths and set 0 for one that treats "\\" paths as
    // Windows shares.
    int platform = 2;
    std::vector<std::string> calls;
};

// Needs no manager, vault or network: the dialog talks to the scripted service directly. The
// service is a member, so it outlives the dialogs, which are locals of the test bodies.
class ScriptedRestoreDialogTest : public ::testing::Test {
protected:
    void SetUp() override { harness = &WxTestHarness::Get(); }

    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    testutil::ScopedTimeZone utc{"UTC"};
    ScriptedVaultService service;
};

void ClickColumn(wxListView* list, int column)
{
    wxListEvent event(wxEVT_LIST_COL_CLICK, list->GetId());
    event.SetEventObject(list);
    event.m_col = column;
    list->GetEventHandler()->ProcessEvent(event);
}

std::vector<std::string> Names(wxListView* list)
{
    std::vector<std::string> names;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        names.push_back(Utf8Of(list->GetItemText(row, 0)));
    }
    return names;
}

TEST_F(ScriptedRestoreDialogTest, AVaultWithoutBackupsListsBackupZeroAndShowsArchivedCopiesByTheirOriginalName)
{
    service.folders[""] = {
        {"/data", true, 0, 0, 0},
        {"/b.txt", false, 300, 1600000000, 0},
        {"/ARCHIVE1700000000-report-final.txt", false, 300, 1650000000, 1690000000},
        {"/a.txt", false, 20, 0, 0},
    };
    CVMBlockBackupRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
    EXPECT_FALSE(dialog.Init(&service, ScriptedVaultService::kScriptedDisk + 1, CStr("vault")))
        << "a disk the service does not have";
    CVMBlockBackupRestoreDialog shown(nullptr, wxID_ANY, "Restore files");
    ASSERT_TRUE(shown.Init(&service, ScriptedVaultService::kScriptedDisk, CStr("vault")));
    EXPECT_EQ(0u, shown.BackupChoice()->GetCount());
    EXPECT_EQ(0, shown.GetMostRecentBackupID());
    EXPECT_EQ(0, shown.GetSelectedBackupID());
    // Init lists the root twice: once with folders and files for the tree, then files alone for
    // the list of the selected root.
    EXPECT_EQ((std::vector<std::string>{"list 0 '' dirs files", "list 0 '' files"}), service.calls);

    // The root has no place of its own to go back to.
    EXPECT_TRUE(shown.DestinationRadio(CVMRestoreDialog::kNamedFolder)->GetValue());
    EXPECT_FALSE(shown.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->IsEnabled());
    EXPECT_EQ("", Utf8Of(shown.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->GetToolTipText()));

    // The archived copy: its name after the first "-", backed up and archived times.
    wxListView* files = shown.FileList();
    ASSERT_EQ(3, files->GetItemCount());
    // Before any column is clicked the rows keep the service's order, so b.txt is row 0, the
    // archived copy row 1 and a.txt row 2. Just the first "-" splits the name, which is why
    // "report-final" keeps its own.
    EXPECT_EQ("report-final.txt", Utf8Of(files->GetItemText(1, 0)));
    // This is the backup time 1690000000, taken in preference to the modified time 1650000000. The
    // archived time in the next column is 1700000000, read from the digits in the file's name.
    EXPECT_EQ("07/22/23 04:26:40", Utf8Of(files->GetItemText(1, 2)));
    EXPECT_EQ("11/14/23 22:13:20", Utf8Of(files->GetItemText(1, 3)));
    // Just the shown name is shortened. The row keeps the full path, which the vault needs to find
    // the copy.
    EXPECT_STREQ("/ARCHIVE1700000000-report-final.txt", shown.FileRow(1)->path.GetString());
    EXPECT_EQ("09/13/20 12:26:40", Utf8Of(files->GetItemText(0, 2)));
    EXPECT_EQ("", Utf8Of(files->GetItemText(0, 3)));
    EXPECT_EQ("", Utf8Of(files->GetItemText(2, 2))) << "no time, no text";
    EXPECT_EQ("20 bytes", Utf8Of(files->GetItemText(2, 1)));

    // Name is the sort column from the start: its first click turns the order round. "Name" then
    // "Size" orders by size with equal sizes by name; "Size" again puts the largest first.
    ClickColumn(files, 0);
    EXPECT_EQ((std::vector<std::string>{"report-final.txt", "b.txt", "a.txt"}), Names(files));
    ClickColumn(files, 1);
    // The sizes are 20, 300 and 300, so the two equal ones fall back to the name order and b.txt
    // comes before report-final.txt.
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt", "report-final.txt"}), Names(files));
    ClickColumn(files, 1);
    // Turned round, the smallest file is last. The order of the two equal sizes is left open here.
    EXPECT_EQ("a.txt", Names(files).back());
    EXPECT_STREQ("/a.txt", shown.FileRow(2)->path.GetString()) << "rows keep their data when sorted";

    ASSERT_TRUE(harness->ShowAndWait(&shown));
    harness->Screenshot(&shown, "ScriptedRestoreDialogTest.ArchivedCopies");

    // A folder of the service's own path style can go back to its place, named in the tooltip.
    wxTreeItemId data = Child(shown.Tree(), shown.Tree()->GetRootItem(), "data");
    ASSERT_TRUE(data.IsOk());
    Select(shown.Tree(), {data});
    EXPECT_TRUE(shown.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->IsEnabled());
    EXPECT_EQ("/data", Utf8Of(shown.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->GetToolTipText()));
    EXPECT_TRUE(shown.DestinationRadio(CVMRestoreDialog::kNamedFolder)->GetValue())
        << "the destination field is empty, and still the originals are not chosen for the user";
}

// Adds rows of mixed kinds and removes them from the middle and all together, to show that a row
// finds its entry by the index stored in it and not by its position.
TEST_F(ScriptedRestoreDialogTest, RowsKeepTheirOwnIndexesAndRemovingRowsRemovesTheirEntries)
{
    service.folders[""] = {
        {"/data", true, 0, 0, 0},
        {"/one.txt", false, 1000, 1, 0},
        {"/two.txt", false, 2000, 1, 0},
    };
    service.folders["/data"] = {};
    MessageBoxAnswers boxes(wxOK);
    CVMBlockBackupRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
    ASSERT_TRUE(dialog.Init(&service, ScriptedVaultService::kScriptedDisk, CStr("vault")));
    ASSERT_TRUE(harness->ShowAndWait(&dialog));
    dialog.RestoreToText()->ChangeValue("/target");

    // Nothing selected: a box, no row.
    Press(dialog.FindWindow(10063));
    EXPECT_EQ((std::vector<std::string>{"No files selected: Please select one or more files to restore"}), boxes.asked);

    // A file, a folder, a file: indexes 0, 1 and 2.
    dialog.FileList()->Select(0);
    Press(dialog.FindWindow(10063));
    wxTreeItemId data = Child(dialog.Tree(), dialog.Tree()->GetRootItem(), "data");
    Select(dialog.Tree(), {data});
    // "/data" is scripted as empty, so selecting it clears the file list. The root has to be
    // selected again before two.txt can be picked.
    EXPECT_EQ(0, dialog.FileList()->GetItemCount());
    Press(dialog.AddFolderButton());
    Select(dialog.Tree(), {dialog.Tree()->GetRootItem()});
    dialog.FileList()->Select(1);
    Press(dialog.FindWindow(10063));
    // Below 1024 a size is shown in bytes, so 1000 stays "1000 bytes", while 2000 / 1024 = 1.95 is
    // cut to "1 KB". The total of 3000 bytes is 2.9 and shows as 2 KB.
    EXPECT_EQ((std::vector<std::string>{"/one.txt|/target/one.txt|1|1000 bytes|0", "/data|/target/data|0|0 bytes|1",
                                        "/two.txt|/target/two.txt|1|1 KB|2"}),
              RestoreRows(dialog.RestoreListCtrl()));
    EXPECT_EQ("Total files to restore: 2 (2 KB)", Utf8Of(dialog.TotalsText()->GetLabel()));

    // Removing the folder's row leaves both files.
    dialog.RestoreListCtrl()->Select(1);
    // The rows left carry indexes 0 and 2 at positions 0 and 1. A later removal that went by
    // position would pick the wrong entry for the second one.
    Press(dialog.RemoveButton());
    EXPECT_EQ(2, dialog.PendingRestoreList()->Count());
    EXPECT_TRUE(dialog.RestoreListCtrl()->IsSelected(0));

    // Both removed together: empty again, Start Restore off.
    dialog.RestoreListCtrl()->Select(0);
    // Row 0 is already selected after the last removal; both are selected here by name so that the
    // step does not lean on that.
    dialog.RestoreListCtrl()->Select(1);
    Press(dialog.RemoveButton());
    EXPECT_EQ(0, dialog.RestoreListCtrl()->GetItemCount());
    EXPECT_EQ(0, dialog.PendingRestoreList()->Count());
    EXPECT_EQ("Total files to restore: 0", Utf8Of(dialog.TotalsText()->GetLabel()));
    EXPECT_FALSE(dialog.StartRestoreButton()->IsEnabled());
}

TEST_F(ScriptedRestoreDialogTest, AWindowsShareThatCannotBeReachedAsksForALoginAndCancelAddsNothing)
{
    service.folders[""] = {{"/one.txt", false, 1000, 1, 0}};
    {
        // A "/" service: a UNC-looking text is an ordinary folder, asked nothing.
        CVMBlockBackupRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
        ASSERT_TRUE(dialog.Init(&service, ScriptedVaultService::kScriptedDisk, CStr("vault")));
        dialog.RestoreToText()->ChangeValue("\\\\server\\share");
        // Drops the listings made by Init, so that what remains is caused by adding the file.
        service.calls.clear();
        dialog.FileList()->Select(0);
        Press(dialog.FindWindow(10063));
        EXPECT_TRUE(service.calls.empty()) << service.calls.front();
        EXPECT_EQ(1, dialog.RestoreListCtrl()->GetItemCount());
    }
    service.platform = 0;
    CVMBlockBackupRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
    ASSERT_TRUE(dialog.Init(&service, ScriptedVaultService::kScriptedDisk, CStr("vault")));
    // One separator is a forward slash here. The expected calls below have the share with
    // backslashes throughout, so the dialog has changed the form before it asks the service.
    dialog.RestoreToText()->ChangeValue("\\\\server/share");
    service.calls.clear();
    std::vector<std::string> promptTitles;
    harness->DriveNextModalDialog([&](wxDialog& shown) {
        promptTitles.push_back(Utf8Of(shown.GetTitle()));
        // A pointer cast gives null for another kind of dialog, so a wrong prompt is reported and
        // still closed by the click that follows.
        EXPECT_NE(nullptr, dynamic_cast<GenericPasswordDialog*>(&shown));
        WxTestHarness::Click(shown.FindWindow(wxID_CANCEL));
    });
    dialog.FileList()->Select(0);
    Press(dialog.FindWindow(10063));
    EXPECT_EQ((std::vector<std::string>{"Restore Destination"}), promptTitles);
    // The path in the share's own form, checked, then dropped before the login is asked.
    EXPECT_EQ((std::vector<std::string>{"writeable \\\\server\\share", "disconnect \\\\server\\share"}),
              service.calls);
    EXPECT_EQ(0, dialog.RestoreListCtrl()->GetItemCount());
}

// Names come from the vault, which comes from storage: one that would leave the chosen folder is
// refused, and so is a folder without a place of its own when several go back to theirs.
TEST_F(ScriptedRestoreDialogTest, ItemsThatWouldLandOutsideTheirDestinationAreRefused)
{
    // Holds a folder and a file both named "..", an ordinary folder, and a folder in Windows form
    // that the tree shows by its last part, "old".
    service.folders[""] = {
        {"/data", true, 0, 0, 0},
        {"/..", true, 0, 0, 0},
        {"C:\\old", true, 0, 0, 0},
        {"/..", false, 10, 1, 0},
    };
    MessageBoxAnswers boxes(wxOK);
    CVMBlockBackupRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
    ASSERT_TRUE(dialog.Init(&service, ScriptedVaultService::kScriptedDisk, CStr("vault")));
    ASSERT_TRUE(harness->ShowAndWait(&dialog));
    wxTreeCtrl* tree = dialog.Tree();
    wxTreeItemId up = Child(tree, tree->GetRootItem(), "..");
    wxTreeItemId data = Child(tree, tree->GetRootItem(), "data");
    wxTreeItemId windows = Child(tree, tree->GetRootItem(), "old");
    ASSERT_TRUE(up.IsOk() && data.IsOk() && windows.IsOk()) << testing::PrintToString(Labels(tree, tree->GetRootItem()));

    // Into a named folder: ".." would be the folder above it; the file ".." likewise.
    dialog.RestoreToText()->ChangeValue("/target");
    ASSERT_EQ(1, dialog.FileList()->GetItemCount());
    dialog.FileList()->Select(0);
    Press(dialog.FindWindow(10063));
    Select(tree, {up, data});
    Press(dialog.AddFolderButton());
    // The refused folder does not stop the one selected with it, and it uses up no index: "/data"
    // gets 0.
    EXPECT_EQ((std::vector<std::string>{"/data|/target/data|0|0 bytes|0"}), RestoreRows(dialog.RestoreListCtrl()));
    ASSERT_EQ(2u, boxes.asked.size());
    // Each refused item stands on a line of its own in the box, so the check looks for the line
    // break followed by the path.
    EXPECT_NE(std::string::npos, boxes.asked[0].find("\n/..")) << boxes.asked[0];
    EXPECT_NE(std::string::npos, boxes.asked[1].find("\n/..")) << boxes.asked[1];

    // Back to their own places: the Windows-style folder has none on this service.
    dialog.RestoreToText()->ChangeValue("");
    Select(tree, {windows, data});
    ClickRadio(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation));
    ASSERT_TRUE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->GetValue());
    Press(dialog.AddFolderButton());
    // The same folder may stand in the list twice with different destinations. The row from the
    // first half is kept, so this one has index 1.
    EXPECT_EQ("/data|/data|0|0 bytes|1", RestoreRows(dialog.RestoreListCtrl()).back());
    EXPECT_EQ(2, dialog.RestoreListCtrl()->GetItemCount());
    ASSERT_EQ(3u, boxes.asked.size());
    EXPECT_NE(std::string::npos, boxes.asked[2].find("\nC:\\old")) << boxes.asked[2];
}

// The path walk that re-opens a folder in a rebuilt tree, as the network drive's dialog uses it.
class WalkingRestoreDialog : public CVMBlockBackupRestoreDialog {
public:
    using CVMBlockBackupRestoreDialog::CVMBlockBackupRestoreDialog;
    using CVMRestoreDialog::TryRestoreDirTreePath;
};

// The walk opens at most one new level per call: it goes through levels already listed, and at the
// first one that is not it lists that level and stops. A caller repeats the call to get further,
// as the test does.
TEST_F(ScriptedRestoreDialogTest, APathWalkStopsAtTheFirstLevelNotListedYetAfterListingIt)
{
    service.folders[""] = {{"/data", true, 0, 0, 0}};
    service.folders["/data"] = {{"/data/sub", true, 0, 0, 0}};
    service.folders["/data/sub"] = {{"/data/sub/deep", true, 0, 0, 0}};
    WalkingRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
    ASSERT_TRUE(dialog.Init(&service, ScriptedVaultService::kScriptedDisk, CStr("vault")));
    wxTreeCtrl* tree = dialog.Tree();
    service.calls.clear();

    // An archived copy's folder is walked without the archive prefix, and the caller sees it so.
    CStr path("/~VersionArchive/data/sub");
    // The path is passed by reference and rewritten, so "/~VersionArchive/data/sub" comes back as
    // "/data/sub" and is used again for the second walk.
    dialog.TryRestoreDirTreePath(path, true);
    EXPECT_STREQ("/data/sub", path.GetString());
    wxTreeItemId data = Child(tree, tree->GetRootItem(), "data");
    ASSERT_TRUE(data.IsOk());
    wxArrayTreeItemIds selected;
    ASSERT_EQ(1u, tree->GetSelections(selected));
    EXPECT_TRUE(selected[0] == data);
    EXPECT_TRUE(tree->IsExpanded(data)) << "the level that was not listed is listed, and the walk ends there";
    EXPECT_EQ((std::vector<std::string>{"sub"}), Labels(tree, data));
    // Searched for among the calls and not compared as a whole, since selecting the folder can
    // bring other listings with it.
    EXPECT_NE(service.calls.end(), std::find(service.calls.begin(), service.calls.end(), "list 0 '/data' dirs"));

    // Walked again, the listed level leads on, and the end is opened.
    dialog.TryRestoreDirTreePath(path, true);
    wxTreeItemId sub = Child(tree, data, "sub");
    ASSERT_TRUE(sub.IsOk());
    EXPECT_TRUE(tree->IsSelected(sub));
    EXPECT_TRUE(tree->IsExpanded(sub));
    EXPECT_EQ((std::vector<std::string>{"deep"}), Labels(tree, sub));

    // A name the tree does not hold ends the walk where it is.
    CStr missing("/data/none/x");
    dialog.TryRestoreDirTreePath(missing, true);
    // "data" is found and "none" is not, so the walk ends there without adding or removing any
    // node.
    EXPECT_EQ((std::vector<std::string>{"sub"}), Labels(tree, data));
}

}  // namespace
