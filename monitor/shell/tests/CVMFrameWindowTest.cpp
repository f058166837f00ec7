// The main window against the service's real RPC object in this process (the service bench): the
// recording manager scripts the running and queued operations, the schedule and the last run;
// the service's own poll answer carries them to the window through the real connection thread.
// The Internet check of the service is a loopback fake (online) or a closed port (offline).
// Screenshots of the running, offline and connecting states land in the build's screenshots/.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include <wx/display.h>
#include <wx/listbox.h>
#include <wx/notebook.h>
#include <wx/toolbar.h>

#include "CVConfiguration.h"
#include "CVMActiveOperationPanel.h"
#include "CVMErrorBox.h"
#include "CVMFrame.h"
#include "CVMTaskBarIcon.h"
#include "CVManagerProxy.h"
#include "DiskOperationReport.h"
#include "GatewayFake.h"
#include "ManagerMethodHandlers.h"
#include "ReluctantBoxSizer.h"
#include "ServiceBench.h"
#include "ShellTestSupport.h"
#include "VelmorGrowl.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"
#include "wxHyperLink.h"

namespace {

using corvane_test::WxTestHarness;
using namespace shelltest;
using Clock = std::chrono::steady_clock;

// Stands in for the process's notification component and counts what reaches it.
class CountingGrowl : public VelmorGrowl {
public:
    void Notify(CStr title, CStr text, CStr category, int) override
    {
        std::lock_guard<std::mutex> scope(lock);
        notices.push_back(std::string(title.GetString()) + "|" + text.GetString() + "|" + category.GetString());
    }
    void OnNotify(CStr, CStr, CStr, int) override {}
    std::vector<std::string> Notices()
    {
        std::lock_guard<std::mutex> scope(lock);
        return notices;
    }
    size_t CountOf(const std::string& text)
    {
        size_t count = 0;
        for (const std::string& notice : Notices()) {
            count += notice.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

private:
    std::mutex lock;
    std::vector<std::string> notices;
};

// Holds "GetEvents" calls back while closed, as a service that stopped answering would.
class GatedTransport : public VXRTransport {
public:
    explicit GatedTransport(VXRTransport* inner) : m_Inner(inner) {}
    void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) override
    {
        if (std::string(call->GetMethodName().GetString()) == "GetEvents") {
            std::unique_lock<std::mutex> scope(m_Lock);
            m_Opened.wait(scope, [this] { return m_Open; });
        }
        m_Inner->Perform(call, response, timeout);
    }
    void SetOpen(bool open)
    {
        {
            std::lock_guard<std::mutex> scope(m_Lock);
            m_Open = open;
        }
        m_Opened.notify_all();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Opened;
    bool m_Open = true;
    std::unique_ptr<VXRTransport> m_Inner;
};

std::string Utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

class CVMFrameWindowTest : public ShellWindowTest {
protected:
    void SetUp() override
    {
        ShellWindowTest::SetUp();
        m_PreviousGrowl = VelmorGrowl::SetInstanceForTesting(&growl);
        // As the program's entry hands the notices over.
        SetMonitorDesktopNotifier([](const char* title, const char* text, const char* name, int priority) {
            VelmorGrowl::Instance()->Notify(title, text, name, priority);
        });
        ManagerMethodTable::Install();
        bench = std::make_unique<servicebench::ServiceBench>(servicebench::Carrier::HTTP);
        gate = new GatedTransport(new VXRHTTPTransport("127.0.0.1", bench->port, "/xmlrpc"));
        servicebench::InstallTransport(gate);
        Manager().configured = true;
        Manager().intResult = PlatformLinux;  // GetPlatform
        Manager().makeReport = [this](int bucketID, bool pending) { return script.Make(bucketID, pending); };
        app = MakeApp();
    }
    void TearDown() override
    {
        app.reset();
        bench.reset();
        SetManagerMethodTable(nullptr);
        SetMonitorDesktopNotifier(nullptr);
        VelmorGrowl::SetInstanceForTesting(m_PreviousGrowl);
        if (m_OnlineFake) {
            SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
            VelmorTrustedRoots::SetTestAuthority(nullptr);
            m_OnlineFake.reset();
        }
        VelmorOnlineCheck::Instance().ResetForTesting();
        ShellWindowTest::TearDown();
    }

    testsupport::RecordingManager& Manager() { return *bench->host.current; }

    // The service's Internet check answers from a loopback fake (otherwise from a closed port,
    // which leaves the service offline).
    void ServiceOnline()
    {
        m_OnlineFake = std::make_unique<corvane_test::GatewayFake>(R"([{"path": "/check.txt", "body": "OK"}])");
        VelmorTrustedRoots::SetTestAuthority(m_OnlineFake->AuthorityPEM().c_str());
        SetServiceHost(ServiceHostOnlineCheck, m_OnlineFake->HostPort().c_str());
        VelmorOnlineCheck::Instance().ResetForTesting();
    }
    void ServiceOffline()
    {
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorOnlineCheck::Instance().ResetForTesting();
    }

    void StartAndConnect()
    {
        ASSERT_TRUE(app->OnInit());
        app->AddPendingEvent(wxCommandEvent(EVT_GATEWAY_SERVICE_SELECTED, -1));
        ASSERT_TRUE(Until([&] {
            return app->IsManagerReady() && app->GetConnection().GetState() == asPolling && Frame() != nullptr &&
                   Frame()->GetToolBarOrNull() != nullptr;
        }));
    }
    CVMFrame* Frame() { return app->GetMainFrame(); }
    std::string ToolLabel(int id)
    {
        wxToolBar* tools = Frame()->GetToolBarOrNull();
        if (tools == nullptr || tools->FindById(id) == nullptr) {
            return "";
        }
        return Utf8(tools->FindById(id)->GetLabel());
    }
    std::vector<int> PanelIds()
    {
        std::vector<int> ids;
        for (CVMActiveOperationPanel* panel : Frame()->ActivePanels()) {
            ids.push_back(panel->OperationId());
        }
        return ids;
    }
    CVMActiveOperationPanel* Panel(int operationID)
    {
        for (CVMActiveOperationPanel* panel : Frame()->ActivePanels()) {
            if (panel->OperationId() == operationID) {
                return panel;
            }
        }
        return nullptr;
    }
    std::string PanelText(int operationID)
    {
        CVMActiveOperationPanel* panel = Panel(operationID);
        return panel != nullptr ? Utf8(panel->StatusText()->GetLabel()) : "<no panel>";
    }
    std::vector<std::string> MenuTitles()
    {
        std::vector<std::string> titles;
        wxMenuBar* bar = Frame()->GetMenuBar();
        for (size_t i = 0; i < bar->GetMenuCount(); ++i) {
            titles.push_back(Utf8(bar->GetMenuLabel(i)));
        }
        return titles;
    }
    static std::vector<std::string> ItemLabels(wxMenu* menu)
    {
        std::vector<std::string> labels;
        for (wxMenuItem* item : menu->GetMenuItems()) {
            labels.push_back(item->IsSeparator() ? "-" : Utf8(item->GetItemLabel()) + (item->IsSubMenu() ? " >" : ""));
        }
        return labels;
    }

    CountingGrowl growl;
    Script script;
    std::unique_ptr<servicebench::ServiceBench> bench;
    GatedTransport* gate = nullptr;  // owned by the process-wide transport
    AppPointer app;

private:
    VelmorGrowl* m_PreviousGrowl = nullptr;
    std::unique_ptr<corvane_test::GatewayFake> m_OnlineFake;
};

const int64_t kGiB = 1073741824;

TEST_F(CVMFrameWindowTest, RunningOperationsGetPanelsBackupsFirstAndTheAreaShrinksAfterTheLastLeaves)
{
    ServiceOnline();
    Manager().active = false;  // the reported operations make it active
    auto config = std::make_unique<GlobalConfig>();
    config->computerName.Set("workstation-7");
    BucketConfig* disk = AddDisk(*config, 1, "Photos", nullptr);
    AddJob(disk, 11, "My Backup", BackupJobTypeFileByFile);
    Manager().activeConfiguration = std::move(config);
    long now = static_cast<long>(time(nullptr));
    Manager().nextJob = std::make_pair(now + 3 * 86400 + 3600, std::string("My Backup"));
    BackupLog run;
    run.startTime = now - 5400 - 600;
    run.duration = 600;
    strcpy(run.result, "COMPLETE");
    Manager().lastRun = run;
    Manager().lastRunTime = static_cast<int>(now);
    script.SetActive(1, {{BlockBackup, 7, "/home/user", 3, 5 * kGiB, 8 * kGiB},
                         {WriteCache, 8, "/docs/a.txt", 10, 1500, 3000},
                         {VerifyDB, 9, nullptr, 125, 1234567, 0}});
    StartAndConnect();

    // The title and the fixed menus; the toolbar once the configuration arrived.
    EXPECT_EQ("Corvane Activity Monitor - workstation-7", Utf8(Frame()->GetTitle()));
    EXPECT_EQ((std::vector<std::string>{"Online Disk", "Logs", "&Help"}), MenuTitles());
    EXPECT_EQ((std::vector<std::string>{"Configure...", "-", "Account Activity Report...", "-",
                                        "Check Online Disk Consistency", "View Debug Log", "-", "About..."}),
              ItemLabels(Frame()->GetMenuBar()->GetMenu(2)));

    ASSERT_TRUE(Until([&] { return PanelIds().size() == 3 && ToolLabel(CVMFrame::ID_TOOL_START) == "Stop Backup"; }))
        << PanelIds().size() << " " << ToolLabel(CVMFrame::ID_TOOL_START);
    EXPECT_EQ((std::vector<int>{7, 8, 9}), PanelIds()) << "the backup's panel on top";
    EXPECT_EQ("5.0000/8.0 GB (62%) ", PanelText(7));
    EXPECT_EQ("1/3 KB (50%) transferred at 0 kbps 00:10 remaining", PanelText(8));
    EXPECT_EQ("2 minutes elapsed (1,234,567)", PanelText(9));
    EXPECT_EQ("Running backup job /home/user", Utf8(Panel(7)->GetStaticBox()->GetLabel()));
    EXPECT_EQ("Cache Write /docs/a.txt", Utf8(Panel(8)->GetStaticBox()->GetLabel()));
    EXPECT_EQ(62, Panel(7)->Gauge()->GetValue());
    ASSERT_NE(nullptr, Panel(8)->CancelButton());
    EXPECT_EQ("1 8", Utf8(Panel(8)->CancelButton()->GetName()));
    EXPECT_EQ(nullptr, Panel(9)->CancelButton()) << "a database check cannot be cancelled";
    EXPECT_EQ(
        (std::vector<std::string>{"Stop Backup", "Disable Backups", "Restore Files", "Change Server", "Configure"}),
        (std::vector<std::string>{ToolLabel(10107), ToolLabel(10108), ToolLabel(10109), ToolLabel(10110),
                                  ToolLabel(10111)}));
    ASSERT_TRUE(Until([&] { return Frame()->OnlineShown() && app->GetIconState() == isActive; }));
    EXPECT_EQ("Next scheduled backup: 3 days (My Backup)", Utf8(Frame()->NextBackupText()->GetLabel()));
    {
        // The run ended 90 minutes before the test began; a loaded machine may take minutes
        // to get here, and the text counts the time since, as it must.
        const std::string shown = Utf8(Frame()->LastBackupText()->GetLabel());
        const long since = (static_cast<long>(time(nullptr)) - (now - 5400)) / 60;
        bool matches = false;
        for (long minutes = 90; minutes <= since && minutes < 120; ++minutes) {
            matches = matches ||
                      shown == "Last backup: 1 hour " + std::to_string(minutes - 60) + " minutes ago (Complete)";
        }
        EXPECT_TRUE(matches) << shown;
    }
    EXPECT_FALSE(Frame()->ConnectingRow()->IsShown(size_t(0)));
    // Every tool shows: none is hidden behind the toolbar's overflow arrow.
    EXPECT_GE(Frame()->GetClientSize().GetWidth(), Frame()->GetToolBarOrNull()->GetBestSize().GetWidth());
    WxTestHarness::Get().Screenshot(Frame(), "CVMFrameWindowTest.Running");

    // A backup search replaces the backup; the cache write keeps its panel.
    CVMActiveOperationPanel* cacheWrite = Panel(8);
    script.SetActive(1, {{WriteCache, 8, "/docs/a.txt", 20, 3000, 3000}, {BackupSearch, 10, nullptr, 30, 0, 0}});
    ASSERT_TRUE(Until([&] { return PanelIds() == std::vector<int>{10, 8}; }));
    EXPECT_EQ(cacheWrite, Panel(8)) << "matched by operation id, not rebuilt";
    EXPECT_EQ("3/3 KB (100%) transferred at 0 kbps 00:00 remaining", PanelText(8));
    ASSERT_TRUE(Until([&] { return ToolLabel(CVMFrame::ID_TOOL_START) == "Stop Search"; }));

    // Everything ends: the area keeps its height for the delay, then shrinks to nothing. The
    // panels go at the next poll after this change, and the shrink starts no sooner than the delay
    // after that; when the test sees either is up to the machine's load, so it measures from the
    // change (the exact delay and the steps are the sizer's own test). The two panels that left
    // above started a delay of their own, whose shrink to the two rows left would otherwise be
    // taken for this one's: the area is measured once that one is over.
    ASSERT_TRUE(Until([&] { return !Frame()->ActivitySizer()->IsTimerRunning(); }));
    int height = Frame()->ActivitySizer()->GetSize().GetHeight();
    ASSERT_GT(height, 20);
    Clock::time_point ended = Clock::now();
    script.SetActive(1, {});
    ASSERT_TRUE(Until([&] { return PanelIds().empty(); }));
    EXPECT_EQ(1500, Frame()->ActivitySizer()->GetDelayMs());
    ASSERT_TRUE(Until([&] { return Frame()->ActivitySizer()->GetSize().GetHeight() < height; }));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended).count(), 1000)
        << "kept for the delay";
    ASSERT_TRUE(Until([&] { return !Frame()->ActivitySizer()->IsTimerRunning(); }));
    EXPECT_EQ(0, Frame()->ActivitySizer()->GetSize().GetHeight());
    ASSERT_TRUE(Until([&] { return ToolLabel(CVMFrame::ID_TOOL_START) == "Start Backup"; }));
    ASSERT_TRUE(Until([&] { return app->GetIconState() == isIdle; }));
    EXPECT_EQ(2u, growl.CountOf("|Backup Started|")) << "the backup, then the search of another kind";
    EXPECT_EQ(1u, growl.CountOf("|Backup Complete|"));
    EXPECT_EQ(1u, growl.CountOf("|Background operations complete|"));
    WxTestHarness::Get().Screenshot(Frame(), "CVMFrameWindowTest.Idle");

    // Closing hides the window; the tray's View brings it back as it was.
    Frame()->Close();
    ASSERT_TRUE(Until([&] { return !Frame()->IsShown(); }));
    ASSERT_NE(nullptr, app->GetTrayIcon());
    wxCommandEvent view(wxEVT_MENU, CVMTaskBarIcon::ID_VIEW);
    app->GetTrayIcon()->ProcessEvent(view);
    ASSERT_TRUE(Until([&] { return Frame()->IsShown(); }));
    EXPECT_EQ("Corvane Activity Monitor - workstation-7", Utf8(Frame()->GetTitle()));
}

TEST_F(CVMFrameWindowTest, AnOfflineServiceDisablesItsToolsAndShowsTheOfflineRow)
{
    ServiceOffline();
    auto config = std::make_unique<GlobalConfig>();
    config->computerName.Set("laptop");
    config->logDuration.value = 0;
    AddJob(AddDisk(*config, 1, "Photos", nullptr), 11, "My Backup", BackupJobTypeFileByFile);
    Manager().activeConfiguration = std::move(config);
    Manager().active = false;
    StartAndConnect();

    ASSERT_TRUE(Until([&] { return !Frame()->OnlineShown(); }));
    EXPECT_EQ(isOffline, app->GetIconState());
    wxToolBar* tools = Frame()->GetToolBarOrNull();
    ASSERT_NE(nullptr, tools);
    for (int id : {10107, 10108, 10109}) {
        EXPECT_FALSE(tools->GetToolEnabled(id)) << id;
    }
    for (int id : {10110, 10111}) {
        EXPECT_TRUE(tools->GetToolEnabled(id)) << id;
    }
    wxMenuBar* bar = Frame()->GetMenuBar();
    EXPECT_FALSE(bar->IsEnabledTop(0)) << "the disk's menu";
    EXPECT_FALSE(bar->IsEnabled(CVMFrame::ID_VIEW_LOGS));
    EXPECT_TRUE(bar->IsEnabled(CVMFrame::ID_VIEW_DEBUG));
    EXPECT_TRUE(wxWindow::FindWindowById(CVMFrame::ID_OFFLINE_LINK, Frame())->IsShown());
    ASSERT_TRUE(Until(
        [&] { return Utf8(Frame()->LastBackupText()->GetLabel()) == "Last backup: Unknown (Logging disabled)"; }));
    EXPECT_EQ("Next scheduled backup: None scheduled", Utf8(Frame()->NextBackupText()->GetLabel()));
    EXPECT_EQ(1u, growl.CountOf("Corvane|Corvane is offline|Offline"));
    WxTestHarness::Get().Screenshot(Frame(), "CVMFrameWindowTest.Offline");
}

TEST_F(CVMFrameWindowTest, WithoutAServiceTheConnectingRowShowsAndTwoErrorsInAMinuteGiveOneNotice)
{
    app->SetupMainFrame();
    ASSERT_NE(nullptr, Frame());
    Frame()->SetApplication(app.get());
    ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(Frame()));
    Frame()->Think();
    wxSizer* main = Frame()->ConnectingRow()->GetContainingWindow()->GetSizer();
    EXPECT_TRUE(main->IsShown(Frame()->ConnectingRow()));
    EXPECT_FALSE(main->IsShown(Frame()->DisabledRow()));
    EXPECT_FALSE(main->IsShown(Frame()->StalledRow()));
    EXPECT_FALSE(main->IsShown(Frame()->OfflineRow()));
    EXPECT_FALSE(Frame()->LastBackupText()->IsShown()) << "no backup information without a service";
    EXPECT_EQ(nullptr, Frame()->GetToolBarOrNull());
    EXPECT_EQ(isConnecting, app->GetIconState());
    EXPECT_FALSE(Frame()->GetMenuBar()->IsEnabled(wxID_PREFERENCES));
    EXPECT_TRUE(Frame()->GetMenuBar()->IsEnabled(wxID_ABOUT));
    EXPECT_EQ("Corvane Activity Monitor", Utf8(Frame()->GetTitle()));
    WxTestHarness::Get().Screenshot(Frame(), "CVMFrameWindowTest.Connecting");

    // Errors: both reach the list, only the first earns a desktop notice; a lost connection's
    // errors are left to the message rows.
    CVException first(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, "first failure");
    CVException second(xNotSupported, __FILE__, __LINE__, "", "xNotSupported", nullptr, "second failure");
    CVException lost(xBadObjectHandle, __FILE__, __LINE__, "", "xBadObjectHandle", nullptr, "gone");
    app->OnException(ExceptionError, first, "Uploading");
    app->OnException(ExceptionWarning, second, "Downloading");
    app->OnException(ExceptionError, lost, "Polling");
    ASSERT_TRUE(Until([&] { return Frame()->ErrorBox()->GetItemCount() == 2; }));
    EXPECT_EQ(2, Frame()->ErrorBox()->GetEntries().Count());
    EXPECT_EQ((std::vector<std::string>{
                  "Corvane Error|An error was encountered. Check the monitor window for details.|Error"}),
              growl.Notices());
    WxTestHarness::Get().Screenshot(Frame(), "CVMFrameWindowTest.Errors");
}

TEST_F(CVMFrameWindowTest, APollWithoutAnAnswerShowsTheStalledRow)
{
    ServiceOffline();
    Manager().active = false;
    auto config = std::make_unique<GlobalConfig>();
    AddDisk(*config, 1, "Photos", nullptr);
    Manager().activeConfiguration = std::move(config);
    StartAndConnect();
    wxSizer* main = Frame()->StalledRow()->GetContainingWindow()->GetSizer();
    ASSERT_FALSE(main->IsShown(Frame()->StalledRow()));

    gate->SetOpen(false);
    Clock::time_point closed = Clock::now();
    ASSERT_TRUE(Until([&] { return main->IsShown(Frame()->StalledRow()); }));
    long waited = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - closed).count());
    // The poll that hangs may have started up to one poll delay before the gate closed.
    EXPECT_GE(waited, 10) << "stalled only after the poll delay and ten seconds more";
    EXPECT_LE(waited, 120) << "a loaded machine may be late, but the row comes";
    EXPECT_FALSE(main->IsShown(Frame()->ConnectingRow()));
    WxTestHarness::Get().Screenshot(Frame(), "CVMFrameWindowTest.Stalled");

    gate->SetOpen(true);
    ASSERT_TRUE(Until([&] { return !main->IsShown(Frame()->StalledRow()); }));
}

TEST_F(CVMFrameWindowTest, DiskMenusAndPendingActivityFollowTheConfiguration)
{
    ServiceOffline();
    Manager().active = false;
    // The service's own configuration names the three drive disks, so its polls report their
    // queues.
    auto serviceConfig = std::make_unique<GlobalConfig>();
    AddDisk(*serviceConfig, 1, "Photos", "/mnt/photos");
    AddDisk(*serviceConfig, 2, "Archive", "/mnt/archive");
    AddDisk(*serviceConfig, 3, "Photos", "/mnt/photos2");
    Manager().activeConfiguration = std::move(serviceConfig);
    script.SetPending(1, {{WriteCache, 21, "/docs/a.txt", 0, 0, 3 * 1048576}, {CreateDir, 22, "/docs/new", 0, 0, 0}}, 3,
                      2097152);
    script.SetPending(2, {{DeleteFile, 31, "/old.txt", 0, 0, 0}}, 0, 0);
    StartAndConnect();

    // No drive: no pending area; one disk's menu is plainly "Online Disk".
    auto none = std::make_unique<GlobalConfig>();
    BucketConfig* plain = AddDisk(*none, 5, "Photos", nullptr);
    AddJob(plain, 51, "Daily", BackupJobTypeFileByFile);
    Frame()->UpdateForConfig(none.release());
    EXPECT_EQ(nullptr, Frame()->PendingActivityPanel());
    EXPECT_TRUE(Frame()->PendingPanels().empty());
    EXPECT_EQ((std::vector<std::string>{"Online Disk", "Logs", "&Help"}), MenuTitles());
    EXPECT_EQ(
        (std::vector<std::string>{"Start Backup Now", "Backup Preview...", "Cancel Active Backup", "-", "Restore...",
                                  "Simple Backup Cleanup...", "-", "Open Local Web Interface", "-", "Cached Data >"}),
        ItemLabels(Frame()->GetMenuBar()->GetMenu(0)));
    int firstBuildMax = 0;
    for (const auto& entry : Frame()->MenuAssocs()) {
        firstBuildMax = std::max(firstBuildMax, entry.first);
    }

    // One drive: a single list, keyed 0, showing that disk's queue.
    auto one = std::make_unique<GlobalConfig>();
    AddDisk(*one, 1, "Photos", "/mnt/photos");
    Frame()->UpdateForConfig(one.release());
    ASSERT_NE(nullptr, Frame()->PendingActivityPanel());
    EXPECT_EQ(nullptr, Frame()->PendingNotebook());
    ASSERT_EQ(1u, Frame()->PendingPanels().size());
    CVMPendingOperationPanel* list = Frame()->PendingPanels().begin()->second;
    EXPECT_EQ(0, list->Key());
    EXPECT_EQ(1, list->DiskId());
    const std::vector<std::string> photosQueue = {"Cache Write /docs/a.txt (3 MB)", "Create Directory /docs/new",
                                                  "Additional Pending Activity: 3 operations  (2 MB)"};
    auto lines = [](wxListBox* box) {
        std::vector<std::string> texts;
        for (unsigned i = 0; i < box->GetCount(); ++i) {
            texts.push_back(Utf8(box->GetString(i)));
        }
        return texts;
    };
    ASSERT_TRUE(Until([&] { return lines(list->List()) == photosQueue; })) << lines(list->List()).size();
    for (const auto& entry : Frame()->MenuAssocs()) {
        EXPECT_GT(entry.first, firstBuildMax) << "ids of a rebuild are new";
    }
    WxTestHarness::Get().Screenshot(Frame(), "CVMFrameWindowTest.PendingOne");

    // Three drives: a notebook of three pages keyed 0, 1, 2; equal names are told apart.
    auto three = std::make_unique<GlobalConfig>();
    BucketConfig* photos = AddDisk(*three, 1, "Photos", "/mnt/photos");
    AddJob(photos, 11, "Documents", BackupJobTypeFileByFile);
    AddJob(photos, 12, "Pictures", BackupJobTypeFileByFile);
    AddJob(photos, 13, "Vault", BackupJobTypeVault);
    AddDisk(*three, 2, "Archive", "/mnt/archive");
    AddDisk(*three, 3, "Photos", "/mnt/photos2");
    Frame()->UpdateForConfig(three.release());
    ASSERT_NE(nullptr, Frame()->PendingNotebook());
    wxNotebook* pages = Frame()->PendingNotebook();
    ASSERT_EQ(3u, pages->GetPageCount());
    ASSERT_EQ(3u, Frame()->PendingPanels().size());
    std::vector<std::string> pageLabels;
    for (size_t i = 0; i < 3; ++i) {
        pageLabels.push_back(Utf8(pages->GetPageText(i)));
        EXPECT_EQ(static_cast<int>(i), Frame()->PendingPanels().at(static_cast<int>(i))->Key());
    }
    EXPECT_EQ(3u, pageLabels.size());
    EXPECT_EQ((std::vector<std::string>{"Online Disk: Archive", "Online Disk: Photos [1]", "Online Disk: Photos [2]",
                                        "Logs", "&Help"}),
              MenuTitles());
    // Which page shows which disk follows the sorted disk list; find the Photos disk with jobs.
    wxMenu* jobsMenu = nullptr;
    for (size_t i = 0; i < 3; ++i) {
        wxMenu* menu = Frame()->GetMenuBar()->GetMenu(i);
        if (ItemLabels(menu).front() == "Start Backup Now >") {
            jobsMenu = menu;
        }
    }
    ASSERT_NE(nullptr, jobsMenu);
    EXPECT_EQ((std::vector<std::string>{"Start Backup Now >", "Backup Preview... >", "Cancel Active Backup", "-",
                                        "Restore...", "Simple Backup Cleanup >", "Backup Vault Cleanup...",
                                        "Backup Vault Optimization...", "-", "Open Local Web Interface", "-",
                                        "Cached Data >"}),
              ItemLabels(jobsMenu));
    EXPECT_EQ((std::vector<std::string>{"All Backup Jobs", "-", "Single Job: Documents", "Single Job: Pictures",
                                        "Single Job: Vault"}),
              ItemLabels(jobsMenu->FindItemByPosition(0)->GetSubMenu()));
    EXPECT_EQ((std::vector<std::string>{"Single Job: Documents", "Single Job: Pictures"}),
              ItemLabels(jobsMenu->FindItemByPosition(5)->GetSubMenu()));
    EXPECT_EQ(
        (std::vector<std::string>{"Select a backup to start:", "-", "Online Disk: Archive", "-", "Online Disk: Photos",
                                  "- Documents", "- Pictures", "- Vault", "-", "Online Disk: Photos"}),
        ItemLabels(Frame()->StartBackupPopup()));

    // The shown page's disk is the one whose queue the polls bring.
    int archivePage = -1;
    for (const auto& entry : Frame()->PendingPanels()) {
        if (entry.second->DiskId() == 2) {
            archivePage = entry.first;
        }
    }
    ASSERT_GE(archivePage, 0);
    EXPECT_EQ("/mnt/archive", pageLabels[archivePage]);
    pages->SetSelection(archivePage);
    CVMPendingOperationPanel* archive = Frame()->PendingPanels().at(archivePage);
    ASSERT_TRUE(Until([&] { return lines(archive->List()) == std::vector<std::string>{"Delete File /old.txt"}; }))
        << lines(archive->List()).size();
    WxTestHarness::Get().Screenshot(Frame(), "CVMFrameWindowTest.PendingThree");
}

}  // namespace

namespace {

// Where the window was put, in its parent's coordinates (the toolkit may move it on screen a
// moment later; the layout is decided here).
wxRect PlacedRect(wxWindow* window)
{
    return wxRect(window->GetPosition(), window->GetSize());
}

}  // namespace

// A copy of more files than the screen has room for: the rows never overlap, the window stays
// on the screen with "Errors & Warnings" in sight below the rows (which scroll), and once the
// copy is done the window goes back to the height it had.
TEST_F(CVMFrameWindowTest, ACopyOfManyFilesNeverDrawsItsPanelsOverTheOtherRowsNorPushesTheErrorsAway)
{
    ServiceOnline();
    Manager().active = false;
    auto config = std::make_unique<GlobalConfig>();
    AddDisk(*config, 1, "Photos", "/mnt/photos");
    Manager().activeConfiguration = std::move(config);
    StartAndConnect();
    CVException failure(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, "the store refused the upload");
    app->OnException(ExceptionError, failure, "Uploading /docs/report.txt");
    ASSERT_TRUE(Until([&] { return Frame()->ErrorBox()->GetItemCount() == 1; }));
    WxTestHarness::Get().ProcessPending();
    const int heightBefore = Frame()->GetSize().GetHeight();

    // A copy of many files into the drive: a cache write each, more than the screen can hold.
    const size_t kFiles = 20;
    std::vector<Row> rows;
    for (size_t i = 0; i < kFiles; ++i) {
        rows.push_back({WriteCache, static_cast<uint32_t>(100 + i), "/docs/file.bin", 10, 1500 * (static_cast<int>(i) + 1),
                        30000});
    }
    script.SetActive(1, rows);
    ASSERT_TRUE(Until([&] { return PanelIds().size() == kFiles; }));
    WxTestHarness::Get().ProcessPending();

    // Every row of the window and every control of a panel has a place of its own.
    wxWindow* errors = Frame()->ErrorBox()->GetParent()->GetParent();  // the box's panel
    ASSERT_NE(nullptr, Frame()->PendingActivityPanel());
    wxWindow* main = Frame()->LastBackupText()->GetParent();
    std::vector<std::pair<std::string, wxRect>> placed = {
        {"pending", PlacedRect(Frame()->PendingActivityPanel())},
        {"last backup", PlacedRect(Frame()->LastBackupText())},
        {"next backup", PlacedRect(Frame()->NextBackupText())},
    };
    for (CVMActiveOperationPanel* panel : Frame()->ActivePanels()) {
        ASSERT_EQ(main, panel->GetStaticBox()->GetParent());
        placed.push_back({"panel " + std::to_string(panel->OperationId()), PlacedRect(panel->GetStaticBox())});
    }
    for (size_t i = 0; i < placed.size(); ++i) {
        for (size_t j = i + 1; j < placed.size(); ++j) {
            EXPECT_FALSE(placed[i].second.Intersects(placed[j].second)) << placed[i].first << " / " << placed[j].first;
        }
    }
    // The window within the screen; the errors whole inside the window, below the rows.
    const wxRect screen = wxDisplay(0u).GetClientArea();
    EXPECT_TRUE(screen.Contains(PlacedRect(Frame()))) << "the window leaves the screen";
    wxPoint errorsInWindow = errors->GetPosition();
    if (errors->GetParent() == main) {
        errorsInWindow += main->GetPosition();
    }
    EXPECT_GE(errorsInWindow.y, 0);
    EXPECT_LE(errorsInWindow.y + errors->GetSize().GetHeight(), Frame()->GetClientSize().GetHeight())
        << "\"Errors & Warnings\" is out of sight";
    EXPECT_GE(errorsInWindow.y, main->GetPosition().y + main->GetSize().GetHeight()) << "the rows cover the errors";
    EXPECT_GE(Frame()->ErrorBox()->GetSize().GetHeight(), 60) << "the error list keeps room for its rows";
    // The rows that do not fit are reached by scrolling.
    EXPECT_GT(main->GetVirtualSize().GetHeight(), main->GetClientSize().GetHeight());

    WxTestHarness::Get().ProcessUntil(
        [&] { return errors->GetScreenPosition() == Frame()->ClientToScreen(errors->GetPosition()); },
        std::chrono::seconds(5));
    Frame()->Refresh();
    Frame()->Update();
    WxTestHarness::Get().ProcessPending();
    WxTestHarness::Get().Screenshot(Frame(), "CVMFrameWindowTest.ManyPanels");

    // The copy done, the window is as high as before it.
    script.SetActive(1, {});
    ASSERT_TRUE(Until([&] { return PanelIds().empty() && Frame()->GetSize().GetHeight() == heightBefore; }))
        << Frame()->GetSize().GetHeight() << " instead of " << heightBefore;
    WxTestHarness::Get().Screenshot(Frame(), "CVMFrameWindowTest.ManyPanelsDone");
}

// A size kept on a larger screen comes back cut to this one, on it.
TEST_F(CVMFrameWindowTest, AWindowSizeKeptOnALargerScreenIsCutToThisOne)
{
    const wxRect screen = wxDisplay(0u).GetClientArea();
    CVMConfiguration settings;
    settings.LoadSettingsFile(CorvaneMonitorApp::kSettingsFileName);
    settings.SaveSettingSize("monitor.size", wxSize(screen.GetWidth() + 300, screen.GetHeight() + 32));
    settings.SaveSettingPoint("monitor.position", wxPoint(screen.GetLeft() + 40, screen.GetTop() + 30));
    ASSERT_TRUE(settings.SaveSettingsFile(CorvaneMonitorApp::kSettingsFileName));
    ServiceOnline();
    StartAndConnect();
    ASSERT_NE(nullptr, Frame());
    EXPECT_TRUE(screen.Contains(PlacedRect(Frame()))) << PlacedRect(Frame()).GetHeight();
}

TEST_F(CVMFrameWindowTest, ARestoreThatEndsWhileTheWindowWatchesIsToldWithItsResult)
{
    ServiceOffline();
    Manager().active = false;
    auto config = std::make_unique<GlobalConfig>();
    AddDisk(*config, 1, "Photos", nullptr);
    Manager().activeConfiguration = std::move(config);
    // The newest run summary, as the service's logger has it; changed by the test while the
    // window polls.
    std::mutex lock;
    std::optional<BackupLog> newest;
    int modified = 0;
    auto setNewest = [&](int id, int64_t start, const char* result, int files, int errors) {
        BackupLog run;
        run.backupID = id;
        run.startTime = start;
        run.duration = 5;
        run.totalFileCount = files;
        run.errorCount = errors;
        strcpy(run.result, result);
        std::lock_guard<std::mutex> scope(lock);
        newest = run;
        modified = static_cast<int>(start) + 5;
    };
    Manager().makeLastRun = [&](int* lastModifiedTime) -> BackupLog* {
        std::lock_guard<std::mutex> scope(lock);
        if (!newest) {
            return nullptr;
        }
        *lastModifiedTime = modified;
        return new BackupLog(*newest);
    };
    const int64_t now = time(nullptr);
    // A restore that ended before the window came up is old news.
    setNewest(1, now - 3600, "RESTORE COMPLETE", 12, 0);
    StartAndConnect();
    ASSERT_TRUE(Until([&] {
        VAutoMutex scope(&Frame()->monitorData.mutex);
        return Frame()->monitorData.lastRestoreLogEntry != nullptr;
    }));
    const int until = app->TickCount() + 2;
    ASSERT_TRUE(Until([&] { return app->TickCount() >= until; }));
    // A restore is not a backup: the last backup line does not show it.
    EXPECT_EQ("Last backup: None ", Utf8(Frame()->LastBackupText()->GetLabel()));
    EXPECT_EQ(0u, growl.CountOf("Restore"));
    EXPECT_EQ(0, Frame()->ErrorBox()->GetEntries().Count());

    setNewest(2, time(nullptr), "RESTORE COMPLETE", 241, 0);
    ASSERT_TRUE(Until([&] { return growl.CountOf("Restore") == 1; }));
    EXPECT_EQ(1u, growl.CountOf("Corvane|Restore complete: 241 files restored.|Restore Complete"));
    ASSERT_TRUE(Until([&] { return Frame()->ErrorBox()->GetItemCount() == 1; }));

    setNewest(3, time(nullptr), "RESTORE FAILED", 1, 1);
    ASSERT_TRUE(Until([&] { return growl.CountOf("Restore") == 2; }));
    EXPECT_EQ(1u, growl.CountOf("Corvane|Restore failed: 1 file restored before it stopped. The backup history lists "
                                "what failed.|Restore Failed"));
    ASSERT_TRUE(Until([&] { return Frame()->ErrorBox()->GetItemCount() == 2; }));
    std::vector<std::string> rows;
    for (int row = 0; row < 2; ++row) {
        Frame()->ErrorBox()->GetEntries().Visit(row, [&rows](const CVMExceptionData& entry) {
            rows.push_back(std::to_string(entry.type) + " " + entry.context.GetString());
        });
    }
    EXPECT_EQ((std::vector<std::string>{"1 Restore failed: 1 file restored before it stopped. The backup history "
                                        "lists what failed.",
                                        "0 Restore complete: 241 files restored."}),
              rows);
    WxTestHarness::Get().Screenshot(Frame(), "CVMFrameWindowTest.RestoreTold");
    Manager().makeLastRun = nullptr;
}
