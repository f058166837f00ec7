// The "What to Backup" page of a backup job in the real configuration window under Xvfb, counting
// through the service's real RPC object and its real job oracle over temporary folders of known
// content (rpc/tests/ServiceBench.h). The window's own questions are answered by a manager that
// serves a settings tree the test fills. A transport between the page and the service records
// the oracle calls and fails the ones a test names: the folder rows and the total line, removing
// folders while they are counted, leaving the page, the selection dialog's cancel and OK, and a
// count call that fails or a count that cannot start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/treectrl.h>

#include "BackupJobOracle.h"
#include "BackupJobOracleProxy.h"
#include "CVConfiguration.h"
#include "CVMBackupSelectionDialog.h"
#include "CVMConfigureDialog.h"
#include "CVStaticText.h"
#include "ConfigPageTree.h"
#include "FakeMonitorAppServices.h"
#include "FoundationTestUtil.h"
#include "ServiceBench.h"
#include "StubManager.h"
#include "VXRTransport.h"
#include "WhatToBackupPanel.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// The window's start-up questions, answered from a settings tree the test fills.
class PageManager : public dialogs_test::StubManager {
public:
    GlobalConfig* GetActiveConfiguration() override { return new GlobalConfig(config, false); }
    bool IsOnline(bool, CVException**) override { return true; }
    int GetPlatform() override { return PlatformLinux; }

    GlobalConfig config;
};

// Hands the calls on to the service; records the oracle's, fails the methods in `failing` as a
// lost connection does, and answers "still counting" while `holdCounting` is set.
class OracleTransport : public VXRTransport {
public:
    explicit OracleTransport(VXRTransport* inner) : m_Inner(inner) {}
    void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) override
    {
        std::string method = call->GetMethodName().GetString();
        {
            std::lock_guard<std::mutex> scope(m_Lock);
            if (method.rfind("bjo.", 0) == 0) {
                m_Calls.push_back(method);
                m_Texts.push_back(call->GetText().GetString());
            }
            if (failing.count(method) != 0) {
                CStr text;
                text.Format("Transport error during %s", method.c_str());
                throw CVException(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", nullptr, text);
            }
            if (holdCounting && method == "bjo.BackupEnumerationActive") {
                response->Deserialize(servicebench::ResponseText({{"return", "<boolean>1</boolean>"}}).c_str());
                return;
            }
        }
        m_Inner->Perform(call, response, timeout);
    }

    int Count(const std::string& method)
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        return static_cast<int>(std::count(m_Calls.begin(), m_Calls.end(), method));
    }
    // Which of candidates (folder paths) each count was started for, in order ("?" for none).
    std::vector<std::string> StartedFolders(const std::vector<std::string>& candidates)
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        std::vector<std::string> folders;
        for (size_t i = 0; i < m_Calls.size(); ++i) {
            if (m_Calls[i] != "bjo.StartBackupEnumeration") {
                continue;
            }
            // The folder's settings travel as XML text inside the call: the name ends at its
            // element's closing tag, escaped or not.
            std::string found = "?";
            for (const std::string& path : candidates) {
                if (m_Texts[i].find(path + "&lt;") != std::string::npos ||
                    m_Texts[i].find(path + "<") != std::string::npos) {
                    found = path;
                }
            }
            folders.push_back(found);
        }
        return folders;
    }
    void Forget()
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Calls.clear();
        m_Texts.clear();
    }

    std::set<std::string> failing;
    bool holdCounting = false;

private:
    std::mutex m_Lock;
    std::unique_ptr<VXRTransport> m_Inner;
    std::vector<std::string> m_Calls;
    std::vector<std::string> m_Texts;
};

void MakeDir(const std::string& path)
{
    ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
}

void MakeFile(const std::string& path, size_t size)
{
    ASSERT_TRUE(testutil::WriteFile(path, std::string(size, 'x'))) << path;
}

// "folder | files | size" per row of the page's list.
std::vector<std::string> Rows(wxListCtrl* list)
{
    std::vector<std::string> rows;
    for (long row = 0; row < list->GetItemCount(); ++row) {
        std::string line;
        for (int column = 0; column < 3; ++column) {
            line += (column == 0 ? "" : " | ") + std::string(list->GetItemText(row, column).utf8_str());
        }
        rows.push_back(line);
    }
    return rows;
}

class WhatToBackupPanelWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        transport = new OracleTransport(new VXRHTTPTransport("127.0.0.1", bench.port, "/xmlrpc"));
        servicebench::InstallTransport(transport);
        bench.Hello();

        // alpha: 3 files, 6000 bytes; beta: 1 file of 100000 bytes; empty: nothing.
        root = folders.Path();
        MakeDir(root + "/alpha");
        MakeDir(root + "/alpha/sub");
        MakeFile(root + "/alpha/a.txt", 1000);
        MakeFile(root + "/alpha/b.txt", 2000);
        MakeFile(root + "/alpha/sub/c.txt", 3000);
        MakeDir(root + "/beta");
        MakeFile(root + "/beta/big.bin", 100000);
        MakeDir(root + "/empty");

        auto* disk = new BucketConfig();
        disk->bucketName.value = "backup-disk";
        disk->bucketDisabledFeatures.value = 0;
        manager.config.AddBucketConfig(disk);
        diskId = disk->bucketID.value;
        auto* job = new BackupJobConfig();
        job->jobName.value = "Nightly";
        job->backupJobType.Set(BackupJobTypeFileByFile);
        disk->AddBackupJobConfig(job);
        jobId = job->backupJobID.value;
    }
    void TearDown() override
    {
        if (dialog != nullptr) {
            dialog->Destroy();
            dialog = nullptr;
            harness->ProcessPending();
        }
    }

    BackupJobConfig& StoredJob() { return *manager.config.buckets.GetFirst()->backupJobs.GetFirst(); }
    BackupJobConfig& WorkingJob()
    {
        return *dialog->GetWorkingConfiguration()->GetBucketConfigByID(diskId)->GetBackupJobConfigByID(jobId);
    }
    void AddFolder(const std::string& name)
    {
        auto* folder = new BackupDirectoryConfig;
        folder->directoryName.value = (root + "/" + name).c_str();
        folder->basePath.value = "/base/";
        folder->includeType.value = IncludeAllFiles;
        folder->includeSubdirs.value = true;
        StoredJob().AddBackupDirectoryConfig(folder);
    }
    std::vector<std::string> WorkingFolders()
    {
        std::vector<std::string> names;
        ConfigList<BackupDirectoryConfig>& list = WorkingJob().backupDirectories;
        for (BackupDirectoryConfig* folder = list.BeginIteration(); folder != nullptr; folder = list.NextItem(folder)) {
            names.push_back(folder->directoryName.value.GetString());
        }
        return names;
    }

    // Opens the window on the stored settings and shows the job's page.
    WhatToBackupPanel* OpenPage()
    {
        dialog = CVMConfigureDialog::Create(nullptr, wxID_ANY, "Corvane Configuration");
        dialog->Init(&manager);
        EXPECT_TRUE(harness->ShowAndWait(dialog));
        EXPECT_TRUE(harness->ProcessUntil([&] { return !dialog->IsListingBuckets(); }));
        return ShowPage();
    }
    // Opens the page on alpha and beta with the service's answers to method failing, at the
    // debug level that lets the page's failure reports through.
    WhatToBackupPanel* OpenFailing(const std::string& method)
    {
        AddFolder("alpha");
        AddFolder("beta");
        velmorDebugLevel = 2;
        transport->failing.insert(method);
        return OpenPage();
    }
    // Shows the job's page of the given kind in the open window, as a click on its tree item does.
    void Choose(int pageKind)
    {
        wxTreeItemId item = PageItem(dialog->GetTree(), dialog->GetTree()->GetRootItem(), pageKind);
        ASSERT_TRUE(item.IsOk());
        dialog->GetTree()->SelectItem(item);
        harness->ProcessPending();
    }
    wxTreeItemId PageItem(wxTreeCtrl* tree, const wxTreeItemId& start, int pageKind)
    {
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = tree->GetFirstChild(start, cookie); child.IsOk();
             child = tree->GetNextChild(start, cookie)) {
            auto* data = static_cast<TreeConfigData*>(tree->GetItemData(child));
            if (data != nullptr && data->pageKind == pageKind && data->backupJob != nullptr &&
                data->backupJob->backupJobID.value == jobId) {
                return child;
            }
            wxTreeItemId below = PageItem(tree, child, pageKind);
            if (below.IsOk()) {
                return below;
            }
        }
        return wxTreeItemId();
    }
    WhatToBackupPanel* ShowPage()
    {
        Choose(kPageWhatToBackup);
        auto* page = dynamic_cast<WhatToBackupPanel*>(dialog->GetCurrentPanel());
        EXPECT_NE(nullptr, page);
        return page;
    }
    // Leaves the page for the job's own page, as a user does; true when the page let go.
    bool Leave()
    {
        CVMConfigurePanel* before = dialog->GetCurrentPanel();
        Choose(kPageBackupJob);
        return dialog->GetCurrentPanel() != before;
    }
    bool CountingEnds(WhatToBackupPanel* page)
    {
        return harness->ProcessUntil([&] { return !page->GetOracleTimer().IsRunning(); }, WxTestHarness::kPatience);
    }
    std::vector<std::string> Started()
    {
        return transport->StartedFolders({root + "/alpha", root + "/beta", root + "/empty", root + "/empty2"});
    }
    std::string Total(WhatToBackupPanel* page) { return std::string(page->GetTotalLine()->GetLabel().utf8_str()); }
    void Select(wxListCtrl* list, long row) { list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED); }
    void Press(wxButton* button)
    {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    }

    servicebench::ServiceBench bench{servicebench::Carrier::HTTP};
    OracleTransport* transport = nullptr;  // owned by the process-wide slot
    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    PageManager manager;
    testutil::TempDir folders;
    std::string root;
    int diskId = 0;
    int jobId = 0;
    CVMConfigureDialog* dialog = nullptr;
};

}  // namespace

TEST_F(WhatToBackupPanelWindowTest, CountsEachFolderInTurnThenShowsTheTotal)
{
    AddFolder("alpha");
    AddFolder("beta");
    AddFolder("empty");
    WhatToBackupPanel* page = OpenPage();
    ASSERT_NE(nullptr, page);
    const int handle = page->GetOracle()->GetObjectHandle();
    EXPECT_NE(nullptr, bench.ObjectOf<BackupJobOracle>(handle));

    ASSERT_TRUE(CountingEnds(page));
    EXPECT_EQ((std::vector<std::string>{root + "/alpha | 3 | 5 KB", root + "/beta | 1 | 97 KB",
                                        root + "/empty | 0 | 0 bytes"}),
              Rows(page->GetFolderList()));
    EXPECT_EQ("Total Backup Size: 4 files (103 KB)", Total(page));
    EXPECT_EQ((std::vector<std::string>{root + "/alpha", root + "/beta", root + "/empty"}), Started());
    // The last folder's counts are dropped in the service once the total is known.
    EXPECT_EQ(1, transport->Count("bjo.CancelBackupEnumeration"));
    harness->Screenshot(dialog, "WhatToBackupPanelWindowTest.Counted");

    // Leaving cancels the count in the service and writes nothing; coming back counts again from
    // the first folder with zero totals.
    ASSERT_TRUE(Leave());
    EXPECT_EQ(2, transport->Count("bjo.CancelBackupEnumeration"));
    EXPECT_FALSE(WorkingJob().backupDirectories.Modified());
    transport->Forget();
    page = ShowPage();
    ASSERT_NE(nullptr, page);
    EXPECT_EQ("", Total(page));
    ASSERT_TRUE(CountingEnds(page));
    EXPECT_EQ("Total Backup Size: 4 files (103 KB)", Total(page));
    EXPECT_EQ(root + "/alpha", Started().front());

    // The service's oracle lives as long as the page.
    dialog->Destroy();
    dialog = nullptr;
    harness->ProcessPending();
    EXPECT_EQ(nullptr, bench.ObjectOf<BackupJobOracle>(handle));
}

TEST_F(WhatToBackupPanelWindowTest, NothingToCountLeavesTheTotalLineEmpty)
{
    // A job without folders starts no count at all.
    WhatToBackupPanel* page = OpenPage();
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(0, page->GetFolderList()->GetItemCount());
    EXPECT_FALSE(page->GetOracleTimer().IsRunning());
    EXPECT_EQ("", Total(page));
    EXPECT_EQ(0, transport->Count("bjo.StartBackupEnumeration"));
    // Removing with nothing selected does nothing.
    Press(page->GetRemoveButton());
    EXPECT_EQ(0, transport->Count("bjo.StartBackupEnumeration"));
    dialog->Destroy();
    dialog = nullptr;
    harness->ProcessPending();

    // Folders that hold nothing count to zero and leave the line empty after the count ends.
    AddFolder("empty");
    MakeDir(root + "/empty2");
    AddFolder("empty2");
    page = OpenPage();
    ASSERT_NE(nullptr, page);
    ASSERT_TRUE(CountingEnds(page));
    EXPECT_EQ((std::vector<std::string>{root + "/empty | 0 | 0 bytes", root + "/empty2 | 0 | 0 bytes"}),
              Rows(page->GetFolderList()));
    EXPECT_EQ("", Total(page));
}

TEST_F(WhatToBackupPanelWindowTest, RemovingTheFolderBeingCountedRestartsFromTheFirstLeft)
{
    AddFolder("alpha");
    AddFolder("beta");
    AddFolder("empty");
    // alpha's count never ends while the service is made to say so.
    transport->holdCounting = true;
    WhatToBackupPanel* page = OpenPage();
    ASSERT_NE(nullptr, page);
    ASSERT_TRUE(harness->ProcessUntil([&] { return transport->Count("bjo.BackupEnumerationActive") >= 1; }));
    EXPECT_EQ((std::vector<std::string>{root + "/alpha"}), Started());
    EXPECT_TRUE(page->GetOracleTimer().IsRunning());

    transport->holdCounting = false;
    transport->Forget();
    Select(page->GetFolderList(), 0);
    Press(page->GetRemoveButton());
    // The removal is in the working copy at once; the service's copy is not touched.
    EXPECT_EQ((std::vector<std::string>{root + "/beta", root + "/empty"}), WorkingFolders());
    EXPECT_EQ(3, StoredJob().backupDirectories.Count());
    ASSERT_TRUE(CountingEnds(page));
    EXPECT_EQ((std::vector<std::string>{root + "/beta", root + "/empty"}), Started());
    EXPECT_EQ((std::vector<std::string>{root + "/beta | 1 | 97 KB", root + "/empty | 0 | 0 bytes"}),
              Rows(page->GetFolderList()));
    EXPECT_EQ("Total Backup Size: 1 files (97 KB)", Total(page));

    // Removing the last folder of the list once the count is done: only beta is left.
    Select(page->GetFolderList(), 1);
    Press(page->GetRemoveButton());
    ASSERT_TRUE(CountingEnds(page));
    EXPECT_EQ((std::vector<std::string>{root + "/beta"}), WorkingFolders());
    EXPECT_EQ((std::vector<std::string>{root + "/beta | 1 | 97 KB"}), Rows(page->GetFolderList()));
    EXPECT_EQ("Total Backup Size: 1 files (97 KB)", Total(page));
}

TEST_F(WhatToBackupPanelWindowTest, APageHiddenByARebuiltTreeStopsCounting)
{
    AddFolder("alpha");
    transport->holdCounting = true;
    WhatToBackupPanel* page = OpenPage();
    ASSERT_NE(nullptr, page);
    ASSERT_TRUE(harness->ProcessUntil([&] { return transport->Count("bjo.BackupEnumerationActive") >= 1; }));

    // The service reports a change twice: the page is retired without being left, then the
    // working copy its job points into is freed (the sanitizers see a tick that reads it).
    dialog->OnConfigurationChanged(nullptr);
    harness->ProcessPending();
    ASSERT_NE(page, dialog->GetCurrentPanel());
    EXPECT_FALSE(page->IsShown());
    ASSERT_TRUE(CountingEnds(page));
    int asked = transport->Count("bjo.GetEnumerationCounts");
    dialog->OnConfigurationChanged(nullptr);
    harness->ProcessPending();
    EXPECT_FALSE(page->GetOracleTimer().IsRunning());
    EXPECT_EQ(asked, transport->Count("bjo.GetEnumerationCounts"));
}

TEST_F(WhatToBackupPanelWindowTest, AFailingCountCallStopsTheTimerAfterOneTry)
{
    servicebench::Reports reports;
    WhatToBackupPanel* page = OpenFailing("bjo.GetEnumerationCounts");
    ASSERT_NE(nullptr, page);
    ASSERT_TRUE(CountingEnds(page));
    EXPECT_EQ(1, transport->Count("bjo.GetEnumerationCounts"));
    EXPECT_EQ(1, transport->Count("bjo.StartBackupEnumeration"));
    EXPECT_EQ((std::vector<std::string>{root + "/alpha |  | ", root + "/beta |  | "}), Rows(page->GetFolderList()));
    EXPECT_EQ("", Total(page));
    std::vector<std::string> lines = reports.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("2 Unable to count the files of a backup folder: 110 Transport error during bjo.GetEnumerationCounts",
              lines[0]);

    // Nor does a count the service cannot be told to drop keep the user on the page.
    transport->failing.insert("bjo.CancelBackupEnumeration");
    ASSERT_TRUE(Leave());
    lines = reports.Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("2 Unable to cancel the count of a backup folder: 110 Transport error during bjo.CancelBackupEnumeration",
              lines[1]);

    // The service answers again: showing the page again counts afresh.
    transport->failing.clear();
    page = ShowPage();
    ASSERT_NE(nullptr, page);
    ASSERT_TRUE(CountingEnds(page));
    EXPECT_EQ("Total Backup Size: 4 files (103 KB)", Total(page));
}

TEST_F(WhatToBackupPanelWindowTest, ACountThatCannotStartStillShowsTheFolders)
{
    servicebench::Reports reports;
    WhatToBackupPanel* page = OpenFailing("bjo.StartBackupEnumeration");
    ASSERT_NE(nullptr, page);
    EXPECT_EQ((std::vector<std::string>{root + "/alpha |  | ", root + "/beta |  | "}), Rows(page->GetFolderList()));
    EXPECT_FALSE(page->GetOracleTimer().IsRunning());
    EXPECT_EQ(1, transport->Count("bjo.StartBackupEnumeration"));
    std::vector<std::string> lines = reports.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("2 Unable to count the files of a backup folder: 110 Transport error during bjo.StartBackupEnumeration",
              lines[0]);

    // Removing a folder still removes it, though the count of those left cannot start either.
    Select(page->GetFolderList(), 0);
    Press(page->GetRemoveButton());
    EXPECT_EQ((std::vector<std::string>{root + "/beta"}), WorkingFolders());
    EXPECT_EQ((std::vector<std::string>{root + "/beta |  | "}), Rows(page->GetFolderList()));
    EXPECT_EQ(2u, reports.Lines().size());

    transport->failing.clear();
    ASSERT_TRUE(Leave());
    page = ShowPage();
    ASSERT_NE(nullptr, page);
    ASSERT_TRUE(CountingEnds(page));
    EXPECT_EQ("Total Backup Size: 1 files (97 KB)", Total(page));
}

TEST_F(WhatToBackupPanelWindowTest, TheSelectionDialogReplacesTheFoldersOnlyOnOk)
{
    AddFolder("alpha");
    AddFolder("beta");
    WhatToBackupPanel* page = OpenPage();
    ASSERT_NE(nullptr, page);
    ASSERT_TRUE(CountingEnds(page));
    std::vector<int> idsBefore;
    for (long row = 0; row < page->GetFolderList()->GetItemCount(); ++row) {
        idsBefore.push_back(static_cast<int>(page->GetFolderList()->GetItemData(row)));
    }

    // Cancel: neither the job nor the list changes and nothing is counted again. With beta
    // selected the dialog opens on beta.
    Select(page->GetFolderList(), 1);
    std::string openedOn;
    std::string title;
    harness->DriveNextModalDialog([&](wxDialog& shown) {
        auto* selection = dynamic_cast<CVMBackupSelectionDialog*>(&shown);
        if (selection != nullptr) {
            title = std::string(selection->GetTitle().utf8_str());
            harness->ProcessUntil([&] {
                FolderTreeNode* node = selection->GetSelectedTreeNodeData();
                return node != nullptr && std::string(node->path.GetString()) == root + "/beta";
            });
            FolderTreeNode* node = selection->GetSelectedTreeNodeData();
            openedOn = node != nullptr ? node->path.GetString() : "(none)";
        }
        shown.EndModal(wxID_CANCEL);
    });
    transport->Forget();
    Press(page->GetChangeButton());
    EXPECT_EQ("Select Folders for Backup", title);
    EXPECT_EQ(root + "/beta", openedOn);
    EXPECT_EQ((std::vector<std::string>{root + "/alpha", root + "/beta"}), WorkingFolders());
    EXPECT_EQ(0, transport->Count("bjo.StartBackupEnumeration"));
    EXPECT_EQ("Total Backup Size: 4 files (103 KB)", Total(page));

    // OK: the folders the service built replace the job's, with new ids, and are counted anew.
    harness->DriveNextModalDialog([](wxDialog& shown) { shown.EndModal(wxID_OK); });
    Press(page->GetChangeButton());
    EXPECT_EQ((std::vector<std::string>{root + "/alpha", root + "/beta"}), WorkingFolders());
    ASSERT_EQ(2, page->GetFolderList()->GetItemCount());
    for (long row = 0; row < 2; ++row) {
        int id = static_cast<int>(page->GetFolderList()->GetItemData(row));
        EXPECT_EQ(WorkingJob().backupDirectories.GetAt(static_cast<int>(row))->backupDirectoryID.value, id);
        EXPECT_EQ(idsBefore.end(), std::find(idsBefore.begin(), idsBefore.end(), id));
    }
    ASSERT_TRUE(CountingEnds(page));
    EXPECT_EQ((std::vector<std::string>{root + "/alpha", root + "/beta"}), Started());
    EXPECT_EQ("Total Backup Size: 4 files (103 KB)", Total(page));
}
