// The backup history window after a real backup run: a real service manager with a disk on the
// local Swift peer runs a file-by-file backup of a small folder, started over the service's real
// RPC object through the monitor's manager proxy; the window then reads what the service's own
// logger wrote, through the real logger proxy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "CVLoggerProxy.h"
#include "CVMLogViewerDialog.h"
#include "FoundationTestUtil.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "ThreadTestUtil.h"
#include "VelmorLogger.h"
#include "WxTestHarness.h"

namespace {

using corvane_test::WxTestHarness;

std::string Utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

// The quiet account service's online check finds the Internet (at the fake), so the backup runs.
class CVMLogViewerServiceTest : public managertest::QuietManagerTest {
protected:
    void SetUp() override
    {
        managertest::QuietManagerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        WxTestHarness::Get();
        ASSERT_TRUE(testutil::WriteFile(source.Path() + "/report.txt", std::string(3000, 'r')));
        ASSERT_TRUE(testutil::WriteFile(source.Path() + "/notes.txt", "a short note\n"));
        ASSERT_EQ(0, mkdir((source.Path() + "/sub").c_str(), 0700));
        ASSERT_TRUE(testutil::WriteFile(source.Path() + "/sub/inner.txt", std::string(5000, 'x')));

        GlobalConfig* config = Settings({NewBucket("history")});
        config->logDuration.value = 30;  // the service keeps its history
        BucketConfig* disk = config->buckets.GetFirst();
        disk->asyncOperations.value = false;
        auto* job = new BackupJobConfig();
        job->jobName.value = "Documents";
        job->backupJobType.value = BackupJobTypeFileByFile;
        job->reportSummaries.value = false;
        job->scriptsEnabled.value = false;
        auto* folder = new BackupDirectoryConfig();
        folder->directoryName.value = source.Path().c_str();
        folder->includeSubdirs.value = true;
        folder->includeType.value = IncludeAllFiles;
        job->AddBackupDirectoryConfig(folder);
        disk->AddBackupJobConfig(job);
        diskId = disk->bucketID.value;
        jobId = job->backupJobID.value;
        manager->SetConfig(config);
        manager->Startup();
        ASSERT_EQ(1u, manager->GetBucketManagers().size());

        rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
    }
    void TearDown() override
    {
        rpc.reset();  // the RPC object goes before the manager it serves
        managertest::QuietManagerTest::TearDown();
    }

    testutil::TempDir source;
    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
    int diskId = 0;
    int jobId = 0;
};

std::vector<std::string> RowOf(wxListCtrl* list, long row)
{
    std::vector<std::string> cells;
    for (int column = 0; column < list->GetColumnCount(); ++column) {
        cells.push_back(Utf8(list->GetItemText(row, column)));
    }
    return cells;
}

TEST_F(CVMLogViewerServiceTest, AfterABackupRunTheWindowShowsTheRunAndItsUploadsNewestFirst)
{
    // Started as the window's "Start Backup Now" starts it: over RPC, through the manager proxy.
    rpc->proxy->RunBackup(diskId, jobId);
    ASSERT_TRUE(threadtest::WaitUntil(
        [&] {
            std::unique_ptr<BackupLogList> runs(manager->GetLogger()->LoadBackupLog());
            return runs && runs->Count() == 1;
        },
        240000))
        << events.AllText();

    // As the main window opens it: the service flushes its logs, then the window reads them.
    rpc->proxy->FlushLogs();
    auto* viewer = new CVMLogViewerDialog(nullptr, wxID_ANY, "Corvane Backup History", wxDefaultPosition,
                                          wxSize(800, 500), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    viewer->Init(true);
    viewer->Show(true);
    ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(viewer));
    wxListView* runs = viewer->BackupList();
    ASSERT_EQ(1, runs->GetItemCount());
    std::vector<std::string> run = RowOf(runs, 0);
    ASSERT_EQ(9u, run.size());
    EXPECT_EQ("3", run[2]) << "files examined";
    EXPECT_EQ("7 KB", run[3]) << "3000 + 13 + 5000 bytes";
    EXPECT_EQ("3", run[4]) << "files backed up";
    EXPECT_EQ("COMPLETE", run[7]);
    EXPECT_EQ("Documents", run[8]);
    EXPECT_EQ(8u, run[1].size()) << run[1];

    runs->Select(0);
    CVMOperationsListView* operations = viewer->OperationList();
    ASSERT_TRUE(WxTestHarness::Get().ProcessUntil([&] { return operations->GetItemCount() > 0; }));
    std::vector<std::string> uploads;
    for (long row = 0; row < operations->GetItemCount(); ++row) {
        std::vector<std::string> cells = RowOf(operations, row);
        if (cells[1] == "Write") {
            uploads.push_back(cells[2]);
            EXPECT_EQ("OK", cells[5]) << cells[2];
        }
    }
    ASSERT_EQ(3u, uploads.size());
    // The operations come newest first: the last one logged is on top.
    std::unique_ptr<OperationLog> log(
        manager->GetLogger()->LoadBackupOperationLog(static_cast<int>(runs->GetItemData(0))));
    ASSERT_EQ(operations->GetItemCount(), log->Count());
    EXPECT_EQ(std::string(log->GetOperations().GetLast()->remotePath), Utf8(operations->GetItemText(0, 2)));
    EXPECT_EQ(std::string(log->GetOperations().GetFirst()->remotePath),
              Utf8(operations->GetItemText(operations->GetItemCount() - 1, 2)));
    for (const char* name : {"report.txt", "notes.txt", "inner.txt"}) {
        EXPECT_TRUE(std::any_of(uploads.begin(), uploads.end(), [&](const std::string& path) {
            return path.find(name) != std::string::npos;
        })) << name;
    }
    // At the window's size every column shows: neither list scrolls sideways.
    for (wxListView* list : {static_cast<wxListView*>(runs), static_cast<wxListView*>(operations)}) {
        int columns = 0;
        for (int column = 0; column < list->GetColumnCount(); ++column) {
            columns += list->GetColumnWidth(column);
        }
        EXPECT_LE(columns, list->GetClientSize().GetWidth()) << list->GetColumnCount() << " columns";
        // The first column's date and time show whole (with the list's cell margins).
        const wxString when = list->GetItemText(0, 0);
        EXPECT_LE(list->GetTextExtent(when).GetWidth() + 16, list->GetColumnWidth(0)) << Utf8(when);
    }
    WxTestHarness::Get().Screenshot(viewer, "CVMLogViewerServiceTest.AfterABackupRun");
    viewer->Close();
    WxTestHarness::Get().ProcessPending();
}

}  // namespace
