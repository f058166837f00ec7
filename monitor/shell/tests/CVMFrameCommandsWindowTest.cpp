// The main window's commands on the real window, against the service's real RPC object in this
// process (the service bench): each menu item, tool and button is sent as the toolkit sends it,
// and the manager calls it makes are read at the recording manager behind the RPC object. The
// connection thread's polls are held at the transport while a command runs, so the calls read
// are the command's own. A service that cannot be reached is a transport that fails the one
// call; a service that refuses is the recording manager throwing.
//
// The backup history window reads, through the real logger proxy and the service's logger
// object, the files that the service's own logger wrote into the configuration's cache folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <wx/display.h>
#include <wx/settings.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>
#include <wx/uiaction.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "CVMAboutDialog.h"
#include "CVMActiveOperationPanel.h"
#include "CVMDebugDialog.h"
#include "CVMFrame.h"
#include "CVMLogViewerDialog.h"
#include "ManagerMethodHandlers.h"
#include "ServiceBench.h"
#include "FrameServiceWindowTest.h"
#include "ShellTestSupport.h"
#include "VelmorLogger.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"

extern "C" int gtk_widget_get_mapped(void* widget);

namespace {

using corvane_test::WxTestHarness;
using namespace shelltest;

class CVMFrameCommandsWindowTest : public FrameServiceWindowTest {};

// Two disks: "Photos" (id 1, a drive, two file-by-file jobs) and "Archive" (id 2, one vault job).
std::unique_ptr<GlobalConfig> TwoDisks()
{
    auto config = std::make_unique<GlobalConfig>();
    config->computerName.Set("workstation-7");
    BucketConfig* photos = AddDisk(*config, 1, "Photos", "/mnt/photos");
    AddJob(photos, 11, "Documents", BackupJobTypeFileByFile);
    AddJob(photos, 12, "Pictures", BackupJobTypeFileByFile);
    AddJob(AddDisk(*config, 2, "Archive", nullptr), 21, "Vault", BackupJobTypeVault);
    return config;
}

TEST_F(CVMFrameCommandsWindowTest, DiskMenuItemsMakeTheirManagerCalls)
{
    StartAndConnect(TwoDisks());
    // The search's notify parameter names the result's handler: made in this order at start.
    ASSERT_EQ(EVT_CLEANUP_SEARCH_COMPLETE + 1, EVT_PREVIEW_SEARCH_COMPLETE);
    ASSERT_EQ(EVT_CLEANUP_SEARCH_COMPLETE + 2, EVT_RELOAD_TOOLBAR);
    const std::string cleanup = std::to_string(EVT_CLEANUP_SEARCH_COMPLETE);
    const std::string preview = std::to_string(EVT_PREVIEW_SEARCH_COMPLETE);
    const std::string photos = "Online Disk: Photos";
    const std::string archive = "Online Disk: Archive";
    const std::string removeFilesQuestion =
        "Remove cached files confirmation: This will remove all locally cached copies of your Corvane files. Your "
        "files will still be available from the remote storage.\nAre you sure you want to continue?";
    struct Case {
        std::string menu;
        std::vector<std::string> path;
        bool yes;
        Calls calls;
        size_t boxes;
    };
    const std::vector<Case> cases = {
        {photos, {"Start Backup Now", "Single Job: Pictures"}, true, {"RunBackup(1, 12)"}, 0},
        {photos, {"Start Backup Now", "All Backup Jobs"}, true, {"RunBackup(1, 0)"}, 0},
        {photos,
         {"Backup Preview...", "Single Job: Documents"},
         true,
         {"StartBackupSearch(1, 11, " + preview + ")"},
         0},
        {photos,
         {"Simple Backup Cleanup", "Single Job: Pictures"},
         true,
         {"StartBackupSearch(1, 12, " + cleanup + ")"},
         0},
        {photos, {"Cached Data", "Expire Cached Data"}, false, {"ExpireClearCache(1, 0, false)"}, 0},
        {photos, {"Cached Data", "Remove Cached Directories"}, false, {"ExpireClearCache(1, 1, true)"}, 0},
        {photos, {"Cached Data", "Remove Cached Files"}, false, {}, 1},
        {photos, {"Cached Data", "Remove Cached Files"}, true, {"ExpireClearCache(1, 2, true)"}, 1},
        {photos, {"Open Local Web Interface"}, true, {"GetWebAccessURLByBucketID(1)"}, 0},
        {archive, {"Backup Vault Cleanup..."}, false, {}, 1},
        {archive, {"Backup Vault Cleanup..."}, true, {"StartBackupGarbageCollection(2)"}, 1},
        {archive, {"Backup Vault Optimization..."}, false, {}, 1},
        {archive, {"Backup Vault Optimization..."}, true, {"StartBackupOptimization(2)"}, 1},
    };
    for (const Case& c : cases) {
        answerYes = c.yes;
        EXPECT_EQ(c.calls, RunMenu(c.menu, c.path)) << c.path.back() << (c.yes ? " yes" : " no");
        EXPECT_EQ(c.boxes, boxes.size()) << c.path.back();
        if (c.path.back() == "Remove Cached Files") {
            EXPECT_EQ(Calls{removeFilesQuestion}, boxes);
        }
    }
    // Every disk is checked, in the configuration's order.
    Calls checks;
    for (BucketConfig* disk = Frame()->Configuration()->buckets.BeginIteration(); disk != nullptr;
         disk = Frame()->Configuration()->buckets.NextItem(disk)) {
        checks.push_back("RunConsistencyCheck(" + std::to_string(disk->bucketID.value) + ")");
    }
    ASSERT_EQ(2u, checks.size());
    EXPECT_EQ(checks, RunMenu("Help", {"Check Online Disk Consistency"}));
    EXPECT_EQ(Calls{"http://127.0.0.1:8080/disk"}, opened);

    // A search the service refuses (a backup runs) is explained, and nothing else happens.
    Manager().boolResult = false;
    EXPECT_EQ(Calls{"StartBackupSearch(1, 11, " + cleanup + ")"},
              RunMenu(photos, {"Simple Backup Cleanup", "Single Job: Documents"}));
    EXPECT_EQ(Calls{"Backup in progress: A backup is currently in progress. Please wait until it finishes or cancel "
                    "it before running Backup Cleanup"},
              boxes);

    // A web interface without an address opens nothing.
    Manager().webAccessURL = "";
    opened.clear();
    EXPECT_EQ(Calls{"GetWebAccessURLByBucketID(1)"}, RunMenu(photos, {"Open Local Web Interface"}));
    EXPECT_TRUE(opened.empty());

    // The account report opens the maker's redirect page for index 3; nothing is asked of the
    // service.
    opened.clear();
    EXPECT_EQ(Calls{}, RunMenu(CVMFrame::ID_ACCOUNT_INFO));
    ASSERT_EQ(1u, opened.size());
    EXPECT_NE(std::string::npos, opened[0].find("/redir.ashx?urlindex=3")) << opened[0];

    // No browser starts: each says so, with the address to open.
    browserStarts = false;
    Manager().webAccessURL = "http://127.0.0.1:8080/disk";
    opened.clear();
    const std::string noBrowser =
        "No Web Browser: No web browser could be started. To see this page, open its address in a browser:\n\n";
    RunMenu(photos, {"Open Local Web Interface"});
    EXPECT_EQ(Calls{noBrowser + "http://127.0.0.1:8080/disk"}, boxes);
    RunMenu(CVMFrame::ID_ACCOUNT_INFO);
    ASSERT_EQ(2u, opened.size());
    EXPECT_EQ(Calls{noBrowser + opened[1]}, boxes);
    browserStarts = true;

    // An item of an earlier build of the menus does nothing.
    EXPECT_EQ(Calls{}, RunMenu(DynamicEventId + 1000));
}

TEST_F(CVMFrameCommandsWindowTest, CancelCommandsCancelWhatTheyName)
{
    script.SetActive(1, {{Backup, 5, nullptr, 30, 0, 0},
                         {WriteCache, 6, "/docs/a.txt", 20, 1000, 3000},
                         {Restore, 7, nullptr, 10, 0, 0}});
    script.SetActive(2, {{BlockBackup, 8, nullptr, 30, 0, 0}, {BackupSearch, 9, nullptr, 30, 0, 0}});
    Manager().active = true;
    StartAndConnect(TwoDisks());
    ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(Frame()));
    // The search of the second disk names the tool.
    ASSERT_TRUE(Until([&] { return ToolLabel(CVMFrame::ID_TOOL_START) == "Stop Search"; }));

    // The disk menu's "Cancel Active Backup" stops the backup kinds of that disk only; the write
    // of the cache goes on.
    std::map<int, Calls> stops = {
        {1, {"GetActiveOperationReport(1)", "CancelActiveOperation(1, 5)", "CancelActiveOperation(1, 7)"}},
        {2, {"GetActiveOperationReport(2)", "CancelActiveOperation(2, 8)", "CancelActiveOperation(2, 9)"}},
    };
    EXPECT_EQ(stops[1], RunMenu("Online Disk: Photos", {"Cancel Active Backup"}));
    EXPECT_EQ(stops[2], RunMenu("Online Disk: Archive", {"Cancel Active Backup"}));
    // The toolbar's Stop tool stops those of every disk, in the configuration's order.
    Calls everyDisk;
    for (BucketConfig* disk = Frame()->Configuration()->buckets.BeginIteration(); disk != nullptr;
         disk = Frame()->Configuration()->buckets.NextItem(disk)) {
        const Calls& one = stops[disk->bucketID.value];
        everyDisk.insert(everyDisk.end(), one.begin(), one.end());
    }
    ASSERT_EQ(6u, everyDisk.size());
    EXPECT_EQ(everyDisk, RunMenu(CVMFrame::ID_TOOL_START));
    EXPECT_TRUE(boxes.empty());

    // A panel's Cancel names its disk and operation in the button's name.
    CVMActiveOperationPanel* cacheWrite = nullptr;
    ASSERT_TRUE(Until([&] {
        for (CVMActiveOperationPanel* panel : Frame()->ActivePanels()) {
            if (panel->OperationId() == 6) {
                cacheWrite = panel;
            }
        }
        return cacheWrite != nullptr && cacheWrite->CancelButton() != nullptr;
    }));
    EXPECT_EQ(Calls{"CancelActiveOperation(1, 6)"}, RunButton(cacheWrite->CancelButton()));
    // One the service refuses is not swallowed: it goes on to the application's event guard.
    Manager().failOperation = "CancelActiveOperation";
    EXPECT_THROW(RunButton(cacheWrite->CancelButton()), CVException);
    transport->ReleasePolls();
    Manager().failOperation.clear();
    struct Named {
        const char* name;
        Calls calls;
    };
    for (const Named& named : std::vector<Named>{{"17", {}}, {"1 0", {}}, {"2 9", {"CancelActiveOperation(2, 9)"}}}) {
        auto* button = new wxButton(Frame(), CVMActiveOperationPanel::kCancelId, "Cancel", wxDefaultPosition,
                                    wxDefaultSize, 0, wxDefaultValidator, named.name);
        EXPECT_EQ(named.calls, RunButton(button)) << named.name;
        button->Destroy();
    }

    // The pending list's "Cancel All" asks first; Yes cancels the queue, then what runs.
    ASSERT_EQ(1u, Frame()->PendingPanels().size());
    wxButton* cancelAll = Frame()->PendingPanels().begin()->second->CancelAllButton();
    answerYes = false;
    EXPECT_EQ(Calls{}, RunButton(cancelAll));
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(0u,
              boxes[0].rfind("Cancel background operations confirmation: This will cancel all background upload", 0));
    answerYes = true;
    EXPECT_EQ((Calls{"CancelQueuedOperations(1)", "CancelActiveOperation(1, -1)"}), RunButton(cancelAll));
}

// A question is a nested event loop: a configuration change replayed while it is open rebuilds
// the menus, the pending list's buttons and the toolbar's popups. The command still acts on the
// disk it was given, and a popup on screen outlives the rebuild.
TEST_F(CVMFrameCommandsWindowTest, ACommandWhoseQuestionOutlivesTheMenusStillActsOnItsDisk)
{
    script.SetActive(1, {{WriteCache, 6, "/docs/a.txt", 20, 1000, 3000}});
    Manager().active = true;
    StartAndConnect(TwoDisks());
    ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(Frame()));
    ASSERT_TRUE(Until([&] { return Frame()->PendingPanels().size() == 1u; }));
    int rebuilds = 0;
    SetMonitorMessageBoxHandlerForTesting([&](const wxString&, const wxString&, long style) {
        Frame()->UpdateForConfig(TwoDisks().release());
        ++rebuilds;
        return (style & wxYES_NO) != 0 ? wxYES : wxOK;
    });
    // What the commands asked, without what the rebuilds asked.
    auto commands = [](const Calls& calls) {
        Calls kept;
        for (const std::string& call : calls) {
            if (call != "GetPlatform()" && call != "IsAllBackupsEnabled()") {
                kept.push_back(call);
            }
        }
        return kept;
    };
    const std::string archive = "Online Disk: Archive";
    EXPECT_EQ(Calls{"StartBackupGarbageCollection(2)"}, commands(RunMenu(archive, {"Backup Vault Cleanup..."})));
    EXPECT_EQ(Calls{"StartBackupOptimization(2)"}, commands(RunMenu(archive, {"Backup Vault Optimization..."})));
    ASSERT_EQ(1u, Frame()->PendingPanels().size());
    wxButton* cancelAll = Frame()->PendingPanels().begin()->second->CancelAllButton();
    ASSERT_NE(nullptr, cancelAll);
    {
        transport->HoldPolls();
        Manager().calls.clear();
        wxCommandEvent click(wxEVT_BUTTON, cancelAll->GetId());
        click.SetEventObject(cancelAll);
        cancelAll->GetEventHandler()->ProcessEvent(click);
        EXPECT_EQ((Calls{"CancelQueuedOperations(1)", "CancelActiveOperation(1, -1)"}), commands(Manager().calls));
        transport->ReleasePolls();
    }
    EXPECT_EQ(3, rebuilds);

    // The start tool's popup, with the menus rebuilt while it is on screen.
    wxRect area = Frame()->GetScreenRect();
    wxUIActionSimulator().MouseMove(area.GetLeft() + 40, area.GetTop() + area.GetHeight() / 3);
    wxMenu* popup = Frame()->StartBackupPopup();
    ASSERT_NE(nullptr, popup);
    bool poppedUp = false;
    Frame()->CallAfter([&] {
        poppedUp = WxTestHarness::Get().ProcessUntil([&] { return gtk_widget_get_mapped(popup->m_menu) != 0; });
        Frame()->UpdateForConfig(TwoDisks().release());
        WxTestHarness::Get().ProcessPending();
        WxTestHarness::Get().Screenshot(Frame(), "CVMFrameCommandsWindowTest.StartBackupPopupAfterRebuild");
        wxUIActionSimulator().Char(WXK_ESCAPE);
    });
    EXPECT_EQ(Calls{}, commands(RunMenu(CVMFrame::ID_TOOL_START)));
    EXPECT_TRUE(poppedUp);
    EXPECT_NE(nullptr, Frame()->StartBackupPopup());
    EXPECT_NE(popup, Frame()->StartBackupPopup()) << "the rebuild's popup is the one kept";
}

TEST_F(CVMFrameCommandsWindowTest, ToolbarStartAndPauseFollowTheJobCount)
{
    auto one = std::make_unique<GlobalConfig>();
    AddJob(AddDisk(*one, 3, "Photos", nullptr), 31, "Daily", BackupJobTypeFileByFile);
    StartAndConnect(std::move(one));

    // One job in the whole configuration: the start tool runs it.
    EXPECT_EQ(Calls{"RunBackup(3, 31)"}, RunMenu(CVMFrame::ID_TOOL_START));

    // Pause flips the service's switch, has the service save it, and the tool's label follows
    // the service's answer.
    ASSERT_EQ("Disable Backups", ToolLabel(CVMFrame::ID_TOOL_PAUSE));
    EXPECT_EQ((Calls{"IsAllBackupsEnabled()", "EnableAllBackups(false)", "SaveConfig(2)"}),
              RunMenu(CVMFrame::ID_TOOL_PAUSE));
    Manager().boolResult = false;  // what the service now answers
    ASSERT_TRUE(Until([&] { return ToolLabel(CVMFrame::ID_TOOL_PAUSE) == "Enable Backups"; }));
    EXPECT_EQ((Calls{"IsAllBackupsEnabled()", "EnableAllBackups(true)", "SaveConfig(2)"}),
              RunMenu(CVMFrame::ID_TOOL_PAUSE));
    Manager().boolResult = true;
    ASSERT_TRUE(Until([&] { return ToolLabel(CVMFrame::ID_TOOL_PAUSE) == "Disable Backups"; }));

    // Two jobs on two disks: the start tool pops the start menu up and starts nothing itself.
    Frame()->UpdateForConfig(TwoDisks().release());
    ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(Frame()));
    wxRect area = Frame()->GetScreenRect();
    wxUIActionSimulator().MouseMove(area.GetLeft() + 40, area.GetTop() + area.GetHeight() / 3);
    wxMenu* popup = Frame()->StartBackupPopup();
    ASSERT_NE(nullptr, popup);
    bool poppedUp = false;
    Frame()->CallAfter([&] {
        poppedUp = WxTestHarness::Get().ProcessUntil([&] { return gtk_widget_get_mapped(popup->m_menu) != 0; });
        WxTestHarness::Get().ProcessPending();
        WxTestHarness::Get().Screenshot(Frame(), "CVMFrameCommandsWindowTest.StartBackupPopup");
        wxUIActionSimulator().Char(WXK_ESCAPE);
    });
    EXPECT_EQ(Calls{}, RunMenu(CVMFrame::ID_TOOL_START));
    EXPECT_TRUE(poppedUp);

    // No job at all: both tools send the user to the configuration instead.
    auto none = std::make_unique<GlobalConfig>();
    AddDisk(*none, 3, "Photos", nullptr);
    Frame()->UpdateForConfig(none.release());
    for (int tool : {CVMFrame::ID_TOOL_START, CVMFrame::ID_TOOL_PAUSE}) {
        std::vector<std::string> titles;
        corvane_test::ModalSequence configuration({[&](wxDialog& shown) {
            titles.push_back(std::string(shown.GetTitle().utf8_str()));
            shown.EndModal(wxID_CANCEL);
        }});
        const Calls calls = RunMenu(tool);
        EXPECT_TRUE(configuration.Done()) << tool;
        EXPECT_EQ(0, configuration.Unexpected()) << tool;
        EXPECT_EQ(std::vector<std::string>{"Corvane Configuration"}, titles) << tool;
        for (const std::string& call : calls) {
            EXPECT_EQ(std::string::npos, call.find("RunBackup")) << call;
            EXPECT_EQ(std::string::npos, call.find("EnableAllBackups")) << call;
        }
        EXPECT_TRUE(boxes.empty()) << tool;
    }
}

TEST_F(CVMFrameCommandsWindowTest, AnUnreachableServiceGetsABoxARefusalOnlyADebugLine)
{
    StartAndConnect(TwoDisks());
    servicebench::Reports reports;
    velmorDebugLevel = 2;
    std::vector<std::string> shown;
    WxTestHarness::Get().DriveNextModalDialog([&](wxDialog& box) {
        shown.push_back(Utf8(box.GetTitle()));
        for (const std::string& text : WxTestHarness::TextsOf(&box)) {
            shown.push_back(text);
        }
        WxTestHarness::Get().Screenshot(&box, "CVMFrameCommandsWindowTest.ServiceUnreachable");
        box.EndModal(wxID_OK);
    });

    // Refused by the service: the proxy's or the command's debug line, no box.
    Manager().failOperation = "RunBackup";
    EXPECT_EQ(Calls{"RunBackup(1, 12)"}, RunMenu("Online Disk: Photos", {"Start Backup Now", "Single Job: Pictures"}));
    Manager().failOperation = "CancelActiveOperation";
    EXPECT_EQ((Calls{"CancelQueuedOperations(1)", "CancelActiveOperation(1, -1)"}),
              RunButton(Frame()->PendingPanels().begin()->second->CancelAllButton()));
    EXPECT_TRUE(shown.empty());
    Manager().failOperation.clear();

    // Not reached at all: the box, with the command's failure in the debug output as well.
    transport->SetUnreachable("mgr.RunBackup");
    EXPECT_EQ(Calls{}, RunMenu("Online Disk: Photos", {"Start Backup Now", "Single Job: Pictures"}));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ("Corvane Error", shown[0]);
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& text) {
        return text.find("unable to communicate with the service") != std::string::npos;
    }));

    std::vector<std::string> lines = reports.Lines();
    auto has = [&](const std::string& start) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(has("2 Communication error: " + std::to_string(xNotSupported) + " test failure"));
    EXPECT_TRUE(has("2 Error cancelling: " + std::to_string(xNotSupported) + " test failure"));
    EXPECT_TRUE(has("2 Unable to start backup: " + std::to_string(xServiceTransport)));
}

TEST_F(CVMFrameCommandsWindowTest, WithoutAServiceCommandsDoNothingVisible)
{
    app->SetupMainFrame();
    ASSERT_NE(nullptr, Frame());
    Frame()->SetApplication(app.get());
    Frame()->UpdateForConfig(TwoDisks().release());
    ASSERT_NE(nullptr, Frame()->Configuration());
    // Nothing reaches a service, and no box is shown: no manager is held (code 130).
    EXPECT_EQ(Calls{}, RunMenu("Online Disk: Photos", {"Start Backup Now", "Single Job: Pictures"}));
    EXPECT_EQ(Calls{}, RunMenu(CVMFrame::ID_TOOL_PAUSE));
    EXPECT_EQ(Calls{}, RunMenu(CVMFrame::ID_VIEW_LOGS));
    auto* button = new wxButton(Frame(), CVMActiveOperationPanel::kCancelId, "Cancel", wxDefaultPosition, wxDefaultSize,
                                0, wxDefaultValidator, "1 6");
    EXPECT_NO_THROW(RunButton(button));
    button->Destroy();
    EXPECT_TRUE(boxes.empty());
}

TEST_F(CVMFrameCommandsWindowTest, OfflineWindowCheckNowAndAbout)
{
    StartAndConnect(TwoDisks());
    Manager().onlineFailure = std::make_unique<CVException>(xConnectFailed, __FILE__, __LINE__, "", "xConnectFailed",
                                                            nullptr, "no route to the check");
    wxHyperlinkEvent link(Frame(), CVMFrame::ID_OFFLINE_LINK, "");
    transport->HoldPolls();
    Manager().calls.clear();
    Frame()->GetEventHandler()->ProcessEvent(link);
    EXPECT_EQ(Calls{"CopyLastOnlineException()"}, Manager().calls);
    transport->ReleasePolls();
    CVMDebugDialog* offline = nullptr;
    for (wxWindow* window : wxTopLevelWindows) {
        if (auto* dialog = dynamic_cast<CVMDebugDialog*>(window);
            dialog != nullptr && dialog->GetTitle() == "Offline Mode") {
            offline = dialog;
        }
    }
    ASSERT_NE(nullptr, offline);
    ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(offline));
    std::string text = Utf8(offline->text->GetValue());
    EXPECT_EQ(0u, text.rfind("Corvane is in offline mode due to failure to connect to the Internet.\n", 0));
    EXPECT_NE(std::string::npos, text.find("Failed to connect to the Internet"));
    EXPECT_NE(std::string::npos, text.find("no route to the check"));
    WxTestHarness::Get().Screenshot(offline, "CVMFrameCommandsWindowTest.OfflineMode");
    offline->Close();
    ASSERT_TRUE(Until([&] {
        return std::none_of(wxTopLevelWindows.begin(), wxTopLevelWindows.end(),
                            [&](wxWindow* window) { return window == offline; });
    })) << "destroyed when closed";

    wxCommandEvent checkNow(wxEVT_BUTTON, CVMFrame::ID_CHECK_NOW);
    EXPECT_EQ(Calls{"IsOnline(false)"}, Run(checkNow));

    std::string aboutTitle;
    WxTestHarness::Get().DriveNextModalDialog([&](wxDialog& about) {
        aboutTitle = Utf8(about.GetTitle());
        about.EndModal(wxID_OK);
    });
    EXPECT_EQ(Calls{}, RunMenu(wxID_ABOUT));
    EXPECT_EQ("About Corvane", aboutTitle);
}

// The history window that the Logs menu opens; null when none is open.
CVMLogViewerDialog* OpenViewer()
{
    for (wxWindow* window : wxTopLevelWindows) {
        if (auto* viewer = dynamic_cast<CVMLogViewerDialog*>(window); viewer != nullptr && !viewer->IsBeingDeleted()) {
            return viewer;
        }
    }
    return nullptr;
}

// The user drags a column's edge in the header to `width` (what the header does: the width as
// it moves, and the end of the drag).
void DragColumnEdge(wxListCtrl* list, int column, int width)
{
    list->SetColumnWidth(column, width);
    wxListEvent ended(wxEVT_LIST_COL_END_DRAG, list->GetId());
    ended.SetEventObject(list);
    ended.m_col = column;
    list->GetEventHandler()->ProcessEvent(ended);
}

// The tooltip shown with the mouse over the middle of a cell ("" for none). The rows are drawn
// in a window of the list's own: the motion goes to the list's part under the cell.
std::string ToolTipOver(wxListCtrl* list, long row, int column)
{
    wxRect cell;
    if (!list->GetSubItemRect(row, column, cell)) {
        return "<no such cell>";
    }
    const wxPoint middle = cell.GetPosition() + wxPoint(cell.GetWidth() / 2, cell.GetHeight() / 2);
    for (wxWindow* part : list->GetChildren()) {
        if (part->GetRect().Contains(middle)) {
            wxMouseEvent motion(wxEVT_MOTION);
            motion.SetEventObject(part);
            motion.SetPosition(middle - part->GetPosition());
            part->GetEventHandler()->ProcessEvent(motion);
            return Utf8(part->GetToolTipText());
        }
    }
    return "<no part under the cell>";
}

// Each column's heading and cells show whole within the list's inside (less room for a vertical
// scroll bar), except cells shortened with an ellipsis.
void ExpectColumnsInSight(wxListCtrl* list, const std::string& name)
{
    const int inside = list->GetClientSize().GetWidth() - wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list);
    int right = 0;
    for (int column = 0; column < list->GetColumnCount(); ++column) {
        right += list->GetColumnWidth(column);
        EXPECT_LE(right, inside) << name << ": column " << column << " ends out of sight";
        wxListItem heading;
        heading.SetMask(wxLIST_MASK_TEXT);
        list->GetColumn(column, heading);
        EXPECT_GE(list->GetColumnWidth(column), list->GetTextExtent(heading.GetText()).GetWidth() + 8)
            << name << ": heading " << Utf8(heading.GetText()) << " is cut";
        for (long row = 0; row < list->GetItemCount(); ++row) {
            wxString text = list->GetItemText(row, column);
            EXPECT_GE(list->GetColumnWidth(column), list->GetTextExtent(text).GetWidth() + 8)
                << name << ": row " << row << " column " << column << ": " << Utf8(text);
        }
    }
}

std::vector<std::string> RowOf(wxListCtrl* list, long row)
{
    std::vector<std::string> cells;
    for (int column = 0; column < list->GetColumnCount(); ++column) {
        cells.push_back(Utf8(list->GetItemText(row, column)));
    }
    return cells;
}

TEST_F(CVMFrameCommandsWindowTest, BackupHistoryShowsTheServicesLogsAndKeepsItsGeometry)
{
    // Start times are shown in local time: read here in UTC.
    const char* zone = getenv("TZ");
    std::string previousZone = zone != nullptr ? zone : "";
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t kMiB = 1048576;
    const int64_t start = 1800000000;  // 2027-01-15 08:00:00 UTC

    testutil::TempDir cache;
    auto config = TwoDisks();
    config->cacheDirectory.value = (cache.Path() + "/").c_str();
    {
        // The service's logger writes two runs as a backup does.
        VelmorLogger writer(VelmorLogger::kKeepForever);
        CStr folder = VelmorLogger::LogFolderInCache(config->cacheDirectory.value);
        ASSERT_EQ(0, mkdir((const char*)folder, 0700));
        writer.SetLogDirectory(folder);
        int first = writer.StartBackupJob();
        ASSERT_GT(first, 0);
        writer.LogOperation(first, Write, "Photos", "/docs/report.pdf", 10 * kMiB, 3 * kMiB, start, 125, "OK", "");
        writer.LogOperation(first, Write, "Photos", "/docs/notes.txt", 2048, 2048, start + 130, 1, "OK", "");
        writer.LogOperation(first, DeleteFile, "Photos", "/docs/old.txt", 0, 0, start + 131, 0, "xFailed", "not there");
        writer.FinishBackupJob(first, start, 360000, "Photos", 120, 0, 3, 10 * kMiB + 2048, 1, "COMPLETE", "Documents");
        int second = writer.StartBackupJob();
        ASSERT_GT(second, first);
        writer.LogOperation(second, Write, "Photos", "/pics/beach.jpg", 5 * kMiB, 5 * kMiB, start + 86400, 65, "OK",
                            "");
        writer.FinishBackupJob(second, start + 86400, 65, "Photos", 50, 5 * kMiB, 1, 5 * kMiB, 0, "COMPLETE",
                               "Pictures");
    }
    StartAndConnect(std::move(config));

    // The service flushes its logs first; then its logger object reads them for the window.
    EXPECT_EQ((Calls{"FlushLogs()", "GetActiveConfiguration()"}), RunMenu(CVMFrame::ID_VIEW_LOGS));
    CVMLogViewerDialog* viewer = OpenViewer();
    ASSERT_NE(nullptr, viewer);
    EXPECT_EQ("Corvane Backup History", Utf8(viewer->GetTitle()));
    ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(viewer));
    wxListView* runs = viewer->BackupList();
    CVMOperationsListView* operations = viewer->OperationList();
    ASSERT_EQ(2, runs->GetItemCount());
    EXPECT_EQ((std::vector<std::string>{"01/16/27 08:00:00", "00:01:05", "50", "5 MB", "1", "5 MB", "0", "COMPLETE",
                                        "Pictures"}),
              RowOf(runs, 0))
        << "the service's summaries come newest first";
    EXPECT_EQ((std::vector<std::string>{"01/15/27 08:00:00", "100:00:00", "120", "", "3", "10 MB", "1", "COMPLETE",
                                        "Documents"}),
              RowOf(runs, 1));
    EXPECT_EQ(-1, runs->GetFirstSelected());
    EXPECT_EQ(0, operations->GetItemCount()) << "empty until a run is chosen";

    // Choosing a run shows its operations, the last one done first.
    runs->Select(1);
    ASSERT_TRUE(Until([&] { return operations->GetItemCount() == 3; }));
    // A failure's stored code name reads as what it came to, beside its message.
    EXPECT_EQ((std::vector<std::string>{"01/15/27 08:02:11", "DeleteFile", "/docs/old.txt", "", "00:00:00", "Failed",
                                        "not there"}),
              RowOf(operations, 0));
    EXPECT_EQ("/docs/notes.txt", Utf8(operations->GetItemText(1, 2)));
    // (Its empty details come back from the file as the " " that stands for an empty text there.)
    std::vector<std::string> upload = RowOf(operations, 2);
    upload.pop_back();
    EXPECT_EQ(
        (std::vector<std::string>{"01/15/27 08:00:00", "Write", "/docs/report.pdf", "10 MB (3 MB)", "00:02:05", "OK"}),
        upload);
    WxTestHarness::Get().Screenshot(viewer, "CVMFrameCommandsWindowTest.BackupHistory");
    // Taking the choice away leaves the list; another run replaces it.
    runs->Select(1, false);
    WxTestHarness::Get().ProcessPending();
    EXPECT_EQ(3, operations->GetItemCount());
    runs->Select(0);
    ASSERT_TRUE(Until([&] { return operations->GetItemCount() == 1; }));
    EXPECT_EQ("/pics/beach.jpg", Utf8(operations->GetItemText(0, 2)));

    // Size, position and column widths come back when the window is opened again.
    viewer->SetSize(60, 50, 700, 450);
    WxTestHarness::Get().ProcessPending();
    DragColumnEdge(runs, 0, 240);
    DragColumnEdge(operations, 2, 310);
    WxTestHarness::Get().ProcessPending();
    wxRect placed = viewer->GetRect();
    viewer->Close();
    ASSERT_TRUE(Until([&] { return OpenViewer() == nullptr; })) << "closing destroys the window";
    RunMenu(CVMFrame::ID_VIEW_LOGS);
    viewer = OpenViewer();
    ASSERT_NE(nullptr, viewer);
    ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(viewer));
    EXPECT_EQ(placed.GetSize(), viewer->GetSize());
    EXPECT_EQ(placed.GetPosition(), viewer->GetPosition());
    EXPECT_EQ(240, viewer->BackupList()->GetColumnWidth(0));
    EXPECT_LE(80, viewer->BackupList()->GetColumnWidth(1)) << "a column not resized keeps at least its width";
    EXPECT_EQ(310, viewer->OperationList()->GetColumnWidth(2));
    WxTestHarness::Get().Screenshot(viewer, "CVMFrameCommandsWindowTest.BackupHistoryReopened");
    viewer->Close();
    ASSERT_TRUE(Until([&] { return OpenViewer() == nullptr; }));

    // A service that cannot be reached: the box, and no window is left behind.
    transport->SetUnreachable("mgr.FlushLogs");
    bool boxShown = false;
    WxTestHarness::Get().DriveNextModalDialog([&](wxDialog& box) {
        boxShown = true;
        box.EndModal(wxID_OK);
    });
    EXPECT_EQ(Calls{}, RunMenu(CVMFrame::ID_VIEW_LOGS));
    EXPECT_TRUE(boxShown);
    EXPECT_TRUE(Until([&] { return OpenViewer() == nullptr; }));

    if (zone != nullptr) {
        setenv("TZ", previousZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// A restore's run as the history shows it: the result and the restored paths whole, within the
// screen; asked for again, the same window comes to the front instead of a second one.
TEST_F(CVMFrameCommandsWindowTest, BackupHistoryShowsARestoreWholeInOneWindow)
{
    testutil::TempDir cache;
    auto config = TwoDisks();
    config->cacheDirectory.value = (cache.Path() + "/").c_str();
    const std::string longPath =
        "/home/workstation-user/Restored from the vault/Projects 2026/Quarterly reports and their drafts/"
        "report-for-the-third-quarter.pdf";
    {
        VelmorLogger writer(VelmorLogger::kKeepForever);
        CStr folder = VelmorLogger::LogFolderInCache(config->cacheDirectory.value);
        ASSERT_EQ(0, mkdir((const char*)folder, 0700));
        writer.SetLogDirectory(folder);
        int run = writer.StartBackupJob();
        ASSERT_GT(run, 0);
        writer.LogOperation(run, Write, "Photos", longPath.c_str(), 2048, 2048, 1800000000, 1, "OK", "");
        writer.LogOperation(run, Restore, "Photos", "Overall restore", 0, 0, 1800000000, 2, "OK", "");
        writer.FinishBackupJob(run, 1800000000, 2, "Photos", 31, 2048, 0, 0, 1, "RESTORE COMPLETE WITH ERRORS", "");
    }
    StartAndConnect(std::move(config));
    RunMenu(CVMFrame::ID_VIEW_LOGS);
    CVMLogViewerDialog* viewer = OpenViewer();
    ASSERT_NE(nullptr, viewer);
    ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(viewer));
    wxListView* runs = viewer->BackupList();
    ASSERT_EQ(1, runs->GetItemCount());
    runs->Select(0);
    ASSERT_TRUE(Until([&] { return viewer->OperationList()->GetItemCount() == 2; }));
    WxTestHarness::Get().ProcessPending();

    // Every heading and short value in sight, in a window on the screen; the path is what
    // gives way, shortened in its middle, its file's name in view and the whole of it under the
    // mouse.
    CVMOperationsListView* operations = viewer->OperationList();
    const wxRect screen = wxDisplay(0u).GetClientArea();
    EXPECT_TRUE(screen.Contains(viewer->GetScreenRect())) << "the window leaves the screen";
    ExpectColumnsInSight(runs, "runs");
    ExpectColumnsInSight(operations, "operations");
    EXPECT_EQ("RESTORE COMPLETE WITH ERRORS", Utf8(runs->GetItemText(0, 7)));
    EXPECT_EQ("31", Utf8(runs->GetItemText(0, 2)));
    EXPECT_EQ("Overall restore", Utf8(operations->GetItemText(0, 2)));
    EXPECT_EQ(longPath, Utf8(operations->CellText(1, 2)));
    const std::string shown = Utf8(operations->GetItemText(1, 2));
    if (operations->GetTextExtent(Utf8(longPath)).GetWidth() + 16 > operations->GetColumnWidth(2)) {
        EXPECT_NE(std::string::npos, shown.find("...")) << shown;
        EXPECT_EQ(0u, shown.rfind("/home/", 0)) << shown;
        const std::string name = "/report-for-the-third-quarter.pdf";
        EXPECT_EQ(name, shown.substr(shown.size() - std::min(shown.size(), name.size()))) << shown;
        EXPECT_EQ(longPath, ToolTipOver(operations, 1, 2));
    } else {
        EXPECT_EQ(longPath, shown);
    }
    EXPECT_GE(operations->GetColumnWidth(2), 200) << "the path keeps a sensible width";
    EXPECT_EQ("", ToolTipOver(operations, 0, 2)) << "a text shown whole has no tooltip";
    EXPECT_EQ("", ToolTipOver(operations, 1, 1));
    WxTestHarness::Get().Screenshot(viewer, "CVMFrameCommandsWindowTest.BackupHistoryOfARestore");

    // A narrower window: the path gives way; a column the user sized by hand keeps its width.
    const int pathWidth = operations->GetColumnWidth(2);
    const wxSize narrower(viewer->GetSize().GetWidth() - 30, viewer->GetSize().GetHeight());
    viewer->SetSize(narrower);
    ASSERT_TRUE(Until([&] { return viewer->GetSize() == narrower; }));
    WxTestHarness::Get().ProcessPending();
    EXPECT_LT(operations->GetColumnWidth(2), pathWidth);
    ExpectColumnsInSight(operations, "operations, narrower");
    const int byHand = operations->GetTextExtent(Utf8(longPath)).GetWidth() + 40;
    DragColumnEdge(operations, 2, byHand);
    viewer->SetSize(viewer->GetSize().GetWidth() - 20, viewer->GetSize().GetHeight());
    WxTestHarness::Get().ProcessPending();
    EXPECT_EQ(byHand, operations->GetColumnWidth(2));
    EXPECT_EQ(longPath, Utf8(operations->GetItemText(1, 2))) << "the user's width shows it whole";

    // Asked for again behind the main window: the one window, raised.
    Frame()->Raise();
    RunMenu(CVMFrame::ID_VIEW_LOGS);
    int windows = 0;
    for (wxWindow* window : wxTopLevelWindows) {
        auto* open = dynamic_cast<CVMLogViewerDialog*>(window);
        windows += open != nullptr && !open->IsBeingDeleted() ? 1 : 0;
    }
    EXPECT_EQ(1, windows);
    EXPECT_EQ(viewer, OpenViewer());
    EXPECT_TRUE(viewer->IsShown());
    viewer->Close();
    ASSERT_TRUE(Until([&] { return OpenViewer() == nullptr; }));
    // Once closed, the menu opens a new one; a size kept on a larger screen comes back cut to
    // this one, with the columns fitted to it.
    app->GetMonitorConfiguration().SaveSettingSize("logviewer.size",
                                                   wxSize(screen.GetWidth() + 400, screen.GetHeight() + 50));
    app->GetMonitorConfiguration().SaveSettingPoint("logviewer.position",
                                                    wxPoint(screen.GetLeft() + 30, screen.GetTop() + 20));
    RunMenu(CVMFrame::ID_VIEW_LOGS);
    viewer = OpenViewer();
    ASSERT_NE(nullptr, viewer);
    ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(viewer));
    WxTestHarness::Get().ProcessPending();
    EXPECT_TRUE(screen.Contains(viewer->GetScreenRect())) << "the window leaves the screen";
    ExpectColumnsInSight(viewer->BackupList(), "runs, larger screen's size");
    OpenViewer()->Close();
    ASSERT_TRUE(Until([&] { return OpenViewer() == nullptr; }));
}

}  // namespace
