// The backup selection dialog against the built program running as a background service,
// reached only through the relay fake as the monitor reaches a remote service: the dialog shows
// the service's "All Folders"; then the service program is killed, the worker's next fetch fails
// and ends the worker ("Background operation failed"), and the dialog stays open.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "CVConfiguration.h"
#include "CVMBackupSelectionDialog.h"
#include "CheckTreeCtrl.h"
#include "DialogsTestSupport.h"
#include "FakeMonitorAppServices.h"
#include "FoundationTestUtil.h"
#include "RecordingManager.h"
#include "RelayServiceProgram.h"
#include "ServiceBench.h"
#include "VXRTransport.h"
#include "VelmorDebug.h"
#include "WxTestHarness.h"

namespace {

using corvane_test::RelayParty;
using corvane_test::RelayServiceProgram;
using corvane_test::WxTestHarness;

class SelectionDialogProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        dialogs_test::RegisterPngReader();
    }
    void TearDown() override
    {
        // The transport uses the monitor's connection: gone first.
        DestroyTransport();
        monitor.reset();
    }

    WxTestHarness* harness = nullptr;
    testutil::CleanDebugSink cleanSink;
    RelayServiceProgram relay{CORVANE_PROGRAM};
    std::unique_ptr<RelayParty> monitor;
    FakeMonitorAppServices services;
};

TEST_F(SelectionDialogProgramTest, KillingTheServiceEndsTheWorkerAndLeavesTheDialogOpen)
{
    relay.Start();
    ASSERT_TRUE(relay.WaitUntilInChannel());
    monitor = std::make_unique<RelayParty>();
    ASSERT_TRUE(relay.ReachTheService(*monitor));

    servicebench::Reports reports;
    velmorDebugLevel = 2;
    testsupport::RecordingManager manager;
    manager.intResult = kManagerPlatformCode;
    BackupJobConfig job;
    job.jobName.value = "Nightly";
    services.configuration.SaveIntSetting("backupselection.expandednode", 1);
    auto dialog = std::make_unique<CVMBackupSelectionDialog>(nullptr, wxID_ANY, "Backup Selection", wxDefaultPosition,
                                                             wxSize(800, 600));
    dialog->Init(&manager, &job);
    ASSERT_TRUE(harness->ShowAndWait(dialog.get()));
    // The service lists the folders of its host under "All Folders".
    ASSERT_TRUE(harness->ProcessUntil([&] {
        wxTreeItemId all = dialog->TopLevelItem(nodeAllFolders);
        return all.IsOk() && dialog->Tree()->GetChildrenCount(all, false) > 1;
    }));
    harness->Screenshot(dialog.get(), "BackupSelectionDialog.ServiceProgram");
    ASSERT_TRUE(dialog->AsyncThreadRunning());

    auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(0, kill(relay.Pid(), SIGKILL));
    dialog->Overdrive();
    // The fetch under way fails only when its wait for the answer ends.
    ASSERT_TRUE(harness->ProcessUntil([&] { return !dialog->AsyncThreadRunning(); }, std::chrono::seconds(150)));
    auto milliseconds = [](std::chrono::steady_clock::time_point since) {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
    };
    RecordProperty("worker_end_ms", milliseconds(killed));
    bool reported = false;
    for (const std::string& line : reports.Lines()) {
        reported = reported || line.find("Background operation failed") != std::string::npos;
    }
    EXPECT_TRUE(reported) << testing::PrintToString(reports.Lines());
    harness->ProcessPending();
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_NE(wxID_CANCEL, dialog->GetReturnCode());
    dialog->Hide();
    auto closing = std::chrono::steady_clock::now();
    dialog.reset();
    RecordProperty("close_ms", milliseconds(closing));
}

}  // namespace
