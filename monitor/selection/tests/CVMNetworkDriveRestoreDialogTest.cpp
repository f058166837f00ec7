// The network-drive restore dialog on a real window under Xvfb against a real service: a service
// manager running a 2.0 disk on the local Swift peer, reached through the monitor's manager proxy
// over the service's real RPC object, with the service's clock set by the test. A drive file is
// overwritten after a 5-minute boundary; the dialog browses the disk as of a time before that,
// and the restore list it hands back is given to the service, which restores the old bytes onto
// this machine. What the dialog asks of the service is recorded on its way to the proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <wx/combobox.h>
#include <wx/datectrl.h>
#include <wx/dateevt.h>
#include <wx/radiobut.h>

#include "BucketManager.h"
#include "CVMNetworkDriveRestoreDialog.h"
#include "CorvaneAPI.h"
#include "DirectoryList.h"
#include "FakeMonitorAppServices.h"
#include "FoundationTestUtil.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "RestoreDialogTestSupport.h"
#include "RestoreFileList.h"
#include "RestoreTask.h"
#include "StubManager.h"
#include "ThreadTestUtil.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// 2026-01-01 00:00:00 UTC: a day the date picker (bounded by today) accepts.
const int64_t kNewYear = 1767225600;

// Passes the dialog's calls on to the monitor's proxy and records the listings.
class RecordingDriveService : public dialogs_test::StubManager {
public:
    explicit RecordingDriveService(ICVManager* real) : m_Real(real) {}

    GlobalConfig* GetActiveConfiguration() override { return m_Real->GetActiveConfiguration(); }
    int GetPlatform() override { return m_Real->GetPlatform(); }
    DirectoryList* GetDirectoryListing(int bucketID, const char* path) override
    {
        calls.push_back(std::string("list '") + path + "'");
        return m_Real->GetDirectoryListing(bucketID, path);
    }
    DirectoryList* GetSnapshotDirectoryListing(int bucketID, const char* path, long snapshotTime) override
    {
        calls.push_back(std::string("as of ") + std::to_string(snapshotTime) + " '" + path + "'");
        return m_Real->GetSnapshotDirectoryListing(bucketID, path, snapshotTime);
    }
    bool IsDirectoryWriteableUTF8(const char* path) override { return m_Real->IsDirectoryWriteableUTF8(path); }

    std::vector<std::string> calls;

private:
    ICVManager* m_Real;
};

struct TextSource {
    static bool Supply(char* buffer, int* produced, int capacity, void* context)
    {
        auto* self = static_cast<TextSource*>(context);
        size_t count = std::min<size_t>(static_cast<size_t>(capacity), self->text.size() - self->offset);
        memcpy(buffer, self->text.data() + self->offset, count);
        self->offset += count;
        *produced = static_cast<int>(count);
        return count > 0;
    }
    std::string text;
    size_t offset = 0;
};

void WriteDriveFile(CorvaneAPI& disk, const char* path, const std::string& data)
{
    TextSource source{data};
    disk.WriteFile(path, static_cast<int64_t>(data.size()), &TextSource::Supply, &source, false, false, nullptr,
                   nullptr, nullptr, 0, nullptr);
}

void ClickRadio(wxRadioButton* radio)
{
    radio->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
    event.SetEventObject(radio);
    radio->GetEventHandler()->ProcessEvent(event);
}

void Press(wxWindow* button)
{
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

void ChooseInBox(wxComboBox* box, const std::string& value)
{
    int index = box->FindString(value);
    ASSERT_NE(wxNOT_FOUND, index) << value;
    box->SetSelection(index);
    wxCommandEvent event(wxEVT_COMBOBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(index);
    event.SetString(value);
    box->GetEventHandler()->ProcessEvent(event);
}

void PickDate(wxDatePickerCtrl* picker, const wxDateTime& date)
{
    picker->SetValue(date);
    wxDateEvent event(picker, date, wxEVT_DATE_CHANGED);
    picker->GetEventHandler()->ProcessEvent(event);
}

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

wxTreeItemId FirstChild(wxTreeCtrl* tree, const wxTreeItemId& parent)
{
    wxTreeItemIdValue cookie;
    return tree->GetFirstChild(parent, cookie);
}

wxTreeItemId ChildLabel(wxTreeCtrl* tree, const std::string& label)
{
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(tree->GetRootItem(), cookie); child.IsOk();
         child = tree->GetNextChild(tree->GetRootItem(), cookie)) {
        if (Utf8Of(tree->GetItemText(child)) == label) {
            return child;
        }
    }
    return wxTreeItemId();
}

std::vector<std::string> BoxChoices(wxComboBox* box)
{
    std::vector<std::string> choices;
    for (unsigned i = 0; i < box->GetCount(); ++i) {
        choices.push_back(Utf8Of(box->GetString(i)));
    }
    return choices;
}

// The file list as "name|size|backed up|deleted" rows in display order.
std::vector<std::string> FileRows(wxListView* list)
{
    std::vector<std::string> rows;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        rows.push_back(Utf8Of(list->GetItemText(row, 0)) + "|" + Utf8Of(list->GetItemText(row, 1)) + "|" +
                       Utf8Of(list->GetItemText(row, 2)) + "|" + Utf8Of(list->GetItemText(row, 3)));
    }
    return rows;
}

std::vector<std::string> RestoreRows(wxListView* list)
{
    std::vector<std::string> rows;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        rows.push_back(Utf8Of(list->GetItemText(row, 0)) + "|" + Utf8Of(list->GetItemText(row, 1)) + "|" +
                       Utf8Of(list->GetItemText(row, 2)));
    }
    return rows;
}

class NetworkDriveRestoreDialogTest : public selection_test::RestoreDialogManagerTest {
protected:
    void SetUp() override
    {
        RestoreDialogManagerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        harness = &WxTestHarness::Get();
        RestoreTask::SetOnlineQueryForTesting([] { return true; });
        StartManagerWithOneDisk("drive", "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0");
        if (HasFatalFailure()) {
            return;
        }
        bucketManager = manager->GetBucketManagers().at(0);
        ASSERT_NE(nullptr, bucketManager->GetCorvane());
        rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
    }
    void TearDown() override
    {
        rpc.reset();
        RestoreTask::SetOnlineQueryForTesting(nullptr);
        RestoreDialogManagerTest::TearDown();
    }

    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    testutil::ScopedTimeZone utc{"UTC"};
    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
    BucketManager* bucketManager = nullptr;
};

TEST_F(NetworkDriveRestoreDialogTest, AFileOverwrittenAfterAFiveMinuteBoundaryIsRestoredAsOfBeforeTheChange)
{
    // 00:01 the first bytes, 00:07 the overwrite: as of 00:05 the first bytes stand.
    CorvaneAPI& drive = *bucketManager->GetCorvane();
    clock.Set(kNewYear + 60);
    drive.CreateDirectory("/docs", 0);
    drive.CreateDirectory("/docs/sub", 0);
    WriteDriveFile(drive, "/docs/a.txt", "the old bytes\n");
    WriteDriveFile(drive, "/docs/sub/b.txt", "unchanged\n");
    clock.Set(kNewYear + 7 * 60);
    WriteDriveFile(drive, "/docs/a.txt", "the new, longer bytes\n");

    RecordingDriveService service(rpc->proxy.get());
    CVMNetworkDriveRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
    dialog.SetServicePlacement({false, true});
    dialog.SetTwentyFourHourClock(false);
    ASSERT_TRUE(dialog.Init(&service, diskId));
    ASSERT_TRUE(harness->ShowAndWait(&dialog));

    // The current disk: the archive folder is not part of the tree.
    EXPECT_TRUE(dialog.SourceRadio(CVMRestoreDialog::kMostRecent)->GetValue());
    EXPECT_FALSE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalOnDisk)->IsEnabled());
    EXPECT_EQ("Backed Up", Utf8Of([&] {
                  wxListItem column;
                  column.SetMask(wxLIST_MASK_TEXT);
                  dialog.FileList()->GetColumn(2, column);
                  return column.GetText();
              }()));
    wxTreeCtrl* tree = dialog.Tree();
    EXPECT_EQ("Corvane", Utf8Of(tree->GetItemText(tree->GetRootItem())));
    EXPECT_EQ((std::vector<std::string>{"docs"}), Labels(tree, tree->GetRootItem()));
    wxTreeItemId docs = FirstChild(tree, tree->GetRootItem());
    tree->UnselectAll();
    tree->SelectItem(docs);
    ASSERT_EQ(1, dialog.FileList()->GetItemCount());
    EXPECT_EQ("a.txt", Utf8Of(dialog.FileList()->GetItemText(0, 0)));
    EXPECT_EQ("22 bytes", Utf8Of(dialog.FileList()->GetItemText(0, 1)));

    // The 12-hour boxes: twelve hours, twelve minutes, AM and PM.
    ASSERT_NE(nullptr, dialog.AmPmBox());
    const std::vector<std::string> minutes = {"00", "05", "10", "15", "20", "25", "30", "35", "40", "45", "50", "55"};
    EXPECT_EQ(12u, dialog.HourBox()->GetCount());
    EXPECT_EQ(minutes, BoxChoices(dialog.MinuteBox()));
    EXPECT_EQ((std::vector<std::string>{"AM", "PM"}), BoxChoices(dialog.AmPmBox()));

    // Touching the date and then each box selects "Backup as of:" and lists again at the new
    // time; "12" "AM" is hour 0. The folder selected before is open again.
    PickDate(dialog.DatePicker(), wxDateTime(1, wxDateTime::Jan, 2026));
    EXPECT_TRUE(dialog.SourceRadio(CVMRestoreDialog::kAsOfBackup)->GetValue());
    EXPECT_FALSE(dialog.SourceRadio(CVMRestoreDialog::kMostRecent)->GetValue());
    ChooseInBox(dialog.AmPmBox(), "AM");
    ChooseInBox(dialog.MinuteBox(), "05");
    service.calls.clear();
    ChooseInBox(dialog.HourBox(), "12");
    EXPECT_EQ(kNewYear + 5 * 60, dialog.GetSnapshotTime());
    const std::string asOf = "as of " + std::to_string(kNewYear + 5 * 60);
    ASSERT_FALSE(service.calls.empty());
    EXPECT_EQ(asOf + " ''", service.calls.front());
    for (const std::string& call : service.calls) {
        EXPECT_EQ(0u, call.rfind(asOf, 0)) << call;
    }
    EXPECT_EQ(minutes, BoxChoices(dialog.MinuteBox())) << "the minute list stays";
    EXPECT_TRUE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalOnDisk)->IsEnabled());
    docs = FirstChild(tree, tree->GetRootItem());
    ASSERT_TRUE(docs.IsOk());
    EXPECT_EQ("docs", Utf8Of(tree->GetItemText(docs)));
    EXPECT_TRUE(tree->IsSelected(docs)) << "the folder selected before is selected again";
    tree->Expand(docs);
    EXPECT_EQ((std::vector<std::string>{"sub"}), Labels(tree, docs));
    std::vector<std::string> asOfRows = FileRows(dialog.FileList());
    ASSERT_EQ(1u, asOfRows.size());
    EXPECT_EQ(0u, asOfRows[0].rfind("a.txt|14 bytes|", 0)) << asOfRows[0];
    harness->Screenshot(&dialog, "NetworkDriveRestoreDialog.AsOf");

    // The whole folder into a named local folder: the old a.txt and the unchanged b.txt.
    testutil::TempDir target;
    dialog.RestoreToText()->ChangeValue(wxString::FromUTF8(target.Path().c_str()));
    ClickRadio(dialog.DestinationRadio(CVMRestoreDialog::kNamedFolder));
    tree->UnselectAll();
    tree->SelectItem(docs);
    Press(dialog.AddFolderButton());
    // The as-of listing names the folder by where its old versions lie; it goes back under its
    // own name all the same.
    std::vector<std::string> rows = RestoreRows(dialog.RestoreListCtrl());
    ASSERT_EQ(1u, rows.size());
    EXPECT_NE(std::string::npos, rows[0].find("docs|" + target.Path() + "/docs|2")) << rows[0];
    EXPECT_TRUE(dialog.StartRestoreButton()->IsEnabled());

    // The archive itself: its own root, the old version under its original name with the time
    // it was replaced, and no whole folders.
    ClickRadio(dialog.SourceRadio(CVMRestoreDialog::kDeletedAndPrevious));
    EXPECT_EQ("Corvane Archive", Utf8Of(tree->GetItemText(tree->GetRootItem())));
    EXPECT_FALSE(dialog.AddFolderButton()->IsEnabled());
    wxTreeItemId archivedDocs = FirstChild(tree, tree->GetRootItem());
    ASSERT_TRUE(archivedDocs.IsOk());
    EXPECT_EQ("docs", Utf8Of(tree->GetItemText(archivedDocs)));
    EXPECT_TRUE(tree->IsSelected(archivedDocs)) << "the same folder, inside the archive";
    std::vector<std::string> archived = FileRows(dialog.FileList());
    ASSERT_EQ(1u, archived.size());
    EXPECT_EQ(0u, archived[0].rfind("a.txt|14 bytes|", 0)) << archived[0];
    EXPECT_EQ("01/01/26 00:07:00", archived[0].substr(archived[0].rfind('|') + 1));
    harness->Screenshot(&dialog, "NetworkDriveRestoreDialog.Archive");

    MessageBoxAnswers boxes(wxOK);
    Press(dialog.AddFolderButton());
    ASSERT_EQ(2u, boxes.asked.size());
    EXPECT_EQ(0u, boxes.asked[0].rfind("Add Folder Not Supported: ", 0)) << boxes.asked[0];
    EXPECT_EQ(0u, boxes.asked[1].rfind("Error obtaining directory listing: ", 0)) << boxes.asked[1];
    EXPECT_EQ(1, dialog.RestoreListCtrl()->GetItemCount()) << "the refused folder adds no row";

    RestoreFileList* list = dialog.GetRestoreList();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(2, list->Count());
    // The proxy takes the list.
    rpc->proxy->StartLegacyRestore(diskId, list);
    ASSERT_TRUE(threadtest::WaitUntil(
        [&] {
            return testutil::ReadFile(target.Path() + "/docs/sub/b.txt") == "unchanged\n" &&
                   !bucketManager->GetRestoreTasks().IsActive();
        },
        120000));
    EXPECT_EQ("the old bytes\n", testutil::ReadFile(target.Path() + "/docs/a.txt"));
}

// ---------------------------------------------------------------------------------------------
// Against a service that answers from a script: folders large enough to pulse the progress, a
// listing that fails, and folders without an original place.

// One disk (id kScriptedDisk) with one backup folder (/home/ann backed up to /big/); listings
// come from `folders`, and the folder named in `failing` fails.
class ScriptedDriveService : public dialogs_test::StubManager {
public:
    static const int kScriptedDisk = 6;

    GlobalConfig* GetActiveConfiguration() override
    {
        auto* config = new GlobalConfig();
        auto* disk = new BucketConfig();
        disk->bucketName.value = "scripted";
        auto* job = new BackupJobConfig();
        auto* folder = new BackupDirectoryConfig();
        folder->directoryName.value = "/home/ann";
        folder->basePath.value = "/big/";
        job->AddBackupDirectoryConfig(folder);
        disk->AddBackupJobConfig(job);
        config->AddBucketConfig(disk);
        disk->bucketID.value = kScriptedDisk;
        return config;
    }
    int GetPlatform() override { return 2; }
    DirectoryList* GetDirectoryListing(int, const char* path) override
    {
        calls.push_back(std::string("list '") + path + "'");
        if (failing == path) {
            CV_THROW(xFileNotFound, "The folder was not found.");
        }
        auto* list = new DirectoryList();
        for (const std::pair<std::string, bool>& entry : folders[path]) {
            list->AddEntry(entry.first.c_str(), entry.second, entry.second ? 0 : 10, 1600000000, 0);
        }
        return list;
    }

    std::map<std::string, std::vector<std::pair<std::string, bool>>> folders;
    std::string failing;
    std::vector<std::string> calls;
};

class ScriptedDriveRestoreDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        service.folders[""] = {{"/big", true}, {"/other", true}, {"/bad", true}};
        for (int i = 0; i < 50; ++i) {
            service.folders["/big"].push_back({"/big/f" + std::to_string(i) + ".txt", false});
        }
        service.folders["/big"].push_back({"/big/sub", true});
        service.folders["/big/sub"] = {{"/big/sub/g.txt", false}};
        service.folders["/other"] = {{"/other/o.txt", false}};
        service.folders["/bad"] = {{"/bad/b.txt", false}, {"/bad/deep", true}};
        service.failing = "/bad/deep";
    }

    // The restore list's entries as "remote -> local" lines.
    static std::vector<std::string> Entries(const RestoreFileList* list)
    {
        std::vector<std::string> lines;
        for (const _RestoreFileInfo* info = list->GetFiles().GetFirst(); info != nullptr; info = info->m_Next[0]) {
            lines.push_back(std::string(info->remotePath) + info->remoteFileName + " -> " + info->localPath +
                            info->localFileName);
        }
        return lines;
    }

    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    testutil::ScopedTimeZone utc{"UTC"};
    ScriptedDriveService service;
};

TEST_F(ScriptedDriveRestoreDialogTest, AWholeFolderPulsesEveryFiftyFilesAndAnAbortOrFailureKeepsNothingOfIt)
{
    CVMNetworkDriveRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
    ASSERT_TRUE(dialog.Init(&service, ScriptedDriveService::kScriptedDisk));
    ASSERT_TRUE(harness->ShowAndWait(&dialog));
    wxTreeCtrl* tree = dialog.Tree();
    wxTreeItemId big = FirstChild(tree, tree->GetRootItem());
    ASSERT_EQ("big", Utf8Of(tree->GetItemText(big)));

    // The backed-up folder can go back to its local folder; with no folder typed that is offered,
    // not chosen for the user (it writes over the originals): the user chooses it.
    tree->UnselectAll();
    tree->SelectItem(big);
    EXPECT_STREQ("/home/ann/", dialog.AutoRestoreLocation().GetString());
    EXPECT_TRUE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->IsEnabled());
    EXPECT_FALSE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->GetValue());
    ClickRadio(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation));
    EXPECT_EQ(50, dialog.FileList()->GetItemCount());

    Press(dialog.AddFolderButton());
    EXPECT_EQ((std::vector<std::string>{"/big|/home/ann|51"}), RestoreRows(dialog.RestoreListCtrl()));
    EXPECT_EQ((std::vector<std::string>{"50 files: /big/f49.txt..."}), dialog.progressPulses)
        << "one pulse, after the 50th file";
    std::vector<std::string> entries = Entries(dialog.PendingRestoreList());
    ASSERT_EQ(51u, entries.size());
    EXPECT_EQ("/big/f0.txt -> /home/ann/f0.txt", entries.front());
    EXPECT_NE(entries.end(), std::find(entries.begin(), entries.end(), "/big/sub/g.txt -> /home/ann/sub/g.txt"));

    // Aborted at the pulse: no row, and none of that walk's files stay in the list.
    dialog.abortNextPulseForTesting = true;
    Press(dialog.AddFolderButton());
    EXPECT_EQ(1, dialog.RestoreListCtrl()->GetItemCount());
    EXPECT_EQ(entries, Entries(dialog.PendingRestoreList()));

    // A listing that fails inside the walk: reported, nothing of that folder added, the other
    // selected folder still added.
    MessageBoxAnswers boxes(wxOK);
    dialog.RestoreToText()->ChangeValue("/restore/");
    ClickRadio(dialog.DestinationRadio(CVMRestoreDialog::kNamedFolder));
    wxTreeItemId other = ChildLabel(tree, "other");
    wxTreeItemId bad = ChildLabel(tree, "bad");
    tree->UnselectAll();
    tree->SelectItem(bad, true);
    tree->SelectItem(other, true);
    Press(dialog.AddFolderButton());
    EXPECT_EQ((std::vector<std::string>{"Error obtaining directory listing: Any error occurred while obtaining the "
                                        "list of remote files. Please see the errors list for more information"}),
              boxes.asked);
    EXPECT_EQ((std::vector<std::string>{"/big|/home/ann|51", "/other|/restore/other|1"}),
              RestoreRows(dialog.RestoreListCtrl()));
    EXPECT_EQ(52u, Entries(dialog.PendingRestoreList()).size());
}

TEST_F(ScriptedDriveRestoreDialogTest, TheWholeDiskAddedToANamedFolderShowsTheRootsNameInTheList)
{
    CVMNetworkDriveRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
    ASSERT_TRUE(dialog.Init(&service, ScriptedDriveService::kScriptedDisk));
    ASSERT_TRUE(harness->ShowAndWait(&dialog));
    wxTreeCtrl* tree = dialog.Tree();
    tree->UnselectAll();
    tree->SelectItem(tree->GetRootItem());
    dialog.RestoreToText()->ChangeValue("/restore/");
    ClickRadio(dialog.DestinationRadio(CVMRestoreDialog::kNamedFolder));
    service.failing = "/nothing-fails";
    MessageBoxAnswers boxes(wxOK);
    Press(dialog.AddFolderButton());
    EXPECT_EQ((std::vector<std::string>{"Corvane|/restore|53"}), RestoreRows(dialog.RestoreListCtrl()));
    EXPECT_TRUE(boxes.asked.empty()) << boxes.asked.front();
    harness->Screenshot(&dialog, "ScriptedDriveRestoreDialogTest.WholeDiskInTheList");
}

TEST_F(ScriptedDriveRestoreDialogTest, AFolderWithoutAnOriginalPlaceIsLeftOutInsteadOfGoingToTheRoot)
{
    CVMNetworkDriveRestoreDialog dialog(nullptr, wxID_ANY, "Restore files");
    ASSERT_TRUE(dialog.Init(&service, ScriptedDriveService::kScriptedDisk));
    wxTreeCtrl* tree = dialog.Tree();

    // Alone, a folder that was never backed up offers no original place.
    wxTreeItemId other = ChildLabel(tree, "other");
    tree->UnselectAll();
    tree->SelectItem(other);
    EXPECT_FALSE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->IsEnabled());
    EXPECT_TRUE(dialog.DestinationRadio(CVMRestoreDialog::kNamedFolder)->GetValue());

    // Selected together with one that was, after it, and the original place chosen for both.
    tree->SelectItem(ChildLabel(tree, "big"), true);
    EXPECT_FALSE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation)->GetValue()) << "not for the user";
    ClickRadio(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation));
    MessageBoxAnswers boxes(wxOK);
    Press(dialog.AddFolderButton());
    EXPECT_EQ((std::vector<std::string>{"/big|/home/ann|51"}), RestoreRows(dialog.RestoreListCtrl()));
    ASSERT_EQ(1u, boxes.asked.size());
    EXPECT_EQ(0u, boxes.asked[0].rfind("Items not added: ", 0)) << boxes.asked[0];
    EXPECT_NE(std::string::npos, boxes.asked[0].find("\n/other")) << boxes.asked[0];
    for (const std::string& entry : Entries(dialog.PendingRestoreList())) {
        EXPECT_EQ(std::string::npos, entry.find("/other")) << entry;
    }

    // Its files alone, to the original place: left out the same way.
    tree->UnselectAll();
    tree->SelectItem(other);
    ClickRadio(dialog.DestinationRadio(CVMRestoreDialog::kOriginalLocation));
    dialog.FileList()->Select(0);
    Press(dialog.FindWindow(10063));
    EXPECT_EQ(1, dialog.RestoreListCtrl()->GetItemCount());
    EXPECT_EQ(2u, boxes.asked.size());

    // The remote place exists only as of a time or in the archive: back in the current mode the
    // destination returns to the named folder.
    ClickRadio(dialog.SourceRadio(CVMRestoreDialog::kAsOfBackup));
    ClickRadio(dialog.DestinationRadio(CVMRestoreDialog::kOriginalOnDisk));
    ClickRadio(dialog.SourceRadio(CVMRestoreDialog::kMostRecent));
    EXPECT_FALSE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalOnDisk)->IsEnabled());
    EXPECT_FALSE(dialog.DestinationRadio(CVMRestoreDialog::kOriginalOnDisk)->GetValue());
    EXPECT_TRUE(dialog.DestinationRadio(CVMRestoreDialog::kNamedFolder)->GetValue());
    EXPECT_TRUE(dialog.RestoreToText()->IsEnabled());
}

}  // namespace
