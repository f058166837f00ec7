// The main window's layout, fixed menus, toolbar, enabling rules, close and exit (CVMFrame.h).
#include "CVMFrame.h"

#include <algorithm>

#include <wx/display.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/statbox.h>

#include "BackupThreadSearchData.h"
#include "CVConfiguration.h"
#include "CVMActiveOperationPanel.h"
#include "CVMConfiguration.h"
#include "CVMErrorBox.h"
#include "CVStaticText.h"
#include "CorvaneMonitorApp.h"
#include "DeletedFileList.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"
#include "ReluctantBoxSizer.h"
#include "ScreenPlacement.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"

// Defined in this order, so that the type numbers follow it.
wxDEFINE_EVENT(EVT_CLEANUP_SEARCH_COMPLETE, wxCommandEvent);
wxDEFINE_EVENT(EVT_PREVIEW_SEARCH_COMPLETE, wxCommandEvent);
wxDEFINE_EVENT(EVT_RELOAD_TOOLBAR, wxCommandEvent);

// Ids are taken with ++DynamicEventId, so the first one handed out is 10176, above every fixed id
// of CVMFrame (the highest is ID_RECONNECT, 10132). A new fixed id must stay below this start, or
// an event table entry could answer for a dynamic item.
int DynamicEventId = 10175;

namespace {

const char* const kTrailSource = "CVMFrame";
// The key under which Init reads the window's placement and FinalCleanup saves it. Both must use
// the same one, or a saved placement is not found again.
const char* const kWindowSettingsName = "monitor";
const int kErrorListMinHeight = 80;

// The window's one child panel. Its rows can need more height than the window has (a copy of
// many files puts up a panel per file): the window then grows, and where the screen is too small
// for that the rows scroll instead of being squeezed, which would draw them over one another.
class MainScrolledPanel : public wxScrolledWindow {
public:
    explicit MainScrolledPanel(wxWindow* parent)
        : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxTAB_TRAVERSAL | wxNO_BORDER)
    {
        // A horizontal rate of 0 switches sideways scrolling off; vertically one scroll unit is 10
        // pixels.
        SetScrollRate(0, 10);
    }
    // The scrolled height follows what the rows need now (it grows with new panels and shrinks
    // when they leave), also for the activity area's own delayed layouts.
    bool Layout() override
    {
        if (!fitting) {  // setting the scrolled height lays the panel out itself
            fitting = true;
            FitInside();
            fitting = false;
        }
        // The nested call that FitInside makes comes straight here, because `fitting` is set by
        // then; without the flag the two would call each other without end.
        return wxScrolledWindow::Layout();
    }

private:
    bool fitting = false;
};

wxBitmap Picture(uint32_t* words)
{
    return wxBitmap(ImageFromVpm(words), wxBITMAP_SCREEN_DEPTH, 1.0);
}

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(CVMFrame, wxFrame)
    EVT_CLOSE(CVMFrame::OnCloseWindow)
    EVT_BUTTON(CVMActiveOperationPanel::kCancelId, CVMFrame::OnCancel)
    EVT_MENU(wxID_PREFERENCES, CVMFrame::OnMenuConfigure)
    EVT_MENU(CVMFrame::ID_VIEW_DEBUG, CVMFrame::OnMenuDebug)
    EVT_MENU(wxID_ABOUT, CVMFrame::OnMenuAbout)
    EVT_MENU(CVMFrame::ID_ACCOUNT_INFO, CVMFrame::OnMenuAccountInfo)
    EVT_MENU(CVMFrame::ID_CHECK_CONSISTENCY, CVMFrame::OnMenuCheckConsistency)
    EVT_MENU(CVMFrame::ID_VIEW_LOGS, CVMFrame::OnMenuViewLogs)
    EVT_HYPERLINK(CVMFrame::ID_OFFLINE_LINK, CVMFrame::OnOfflineClick)
    EVT_MENU(CVMFrame::ID_TOOL_START, CVMFrame::OnToolbarStart)
    EVT_MENU(CVMFrame::ID_TOOL_PAUSE, CVMFrame::OnToolbarPause)
    EVT_MENU(CVMFrame::ID_TOOL_RESTORE, CVMFrame::OnToolbarRestore)
    EVT_MENU(CVMFrame::ID_TOOL_CHANGE_SERVER, CVMFrame::OnToolbarChangeChannel)
    EVT_MENU(CVMFrame::ID_TOOL_CONFIGURE, CVMFrame::OnToolbarConfigure)
    EVT_COMMAND(CVMFrame::kId, EVT_RELOAD_TOOLBAR, CVMFrame::OnReloadToolbar)
    EVT_COMMAND(CVMFrame::kId, EVT_CLEANUP_SEARCH_COMPLETE, CVMFrame::OnCleanupSearchComplete)
    EVT_COMMAND(CVMFrame::kId, EVT_PREVIEW_SEARCH_COMPLETE, CVMFrame::OnPreviewSearchComplete)
    EVT_BUTTON(CVMFrame::ID_CHECK_NOW, CVMFrame::OnCheckOnlineStatus)
    EVT_BUTTON(CVMFrame::ID_RECONNECT, CVMFrame::OnReconnectToService)
wxEND_EVENT_TABLE()
    // clang-format on

    CVMFrame::CVMFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                       const wxSize& size, long style, const wxString& name)
    : wxFrame(parent, id, title, position, size, style, name)
{
    Init();
}

// The cleanup runs here, while the object is still a complete frame, because it reads the window's
// placement to save it.
CVMFrame::~CVMFrame()
{
    FinalCleanup();
}

// The order matters: the layout must exist and the minimum size be set before the saved placement
// is applied, since a resize runs OnSizeFitRows, which uses the sizers and panels InitLayout
// makes.
void CVMFrame::Init()
{
    InitMenus();
    // The image handlers are one list for the whole process, so the PNG handler is added only when
    // nobody has registered it yet. wxImage owns it from then on.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        wxImage::AddHandler(new wxPNGHandler);
    }
    wxIconBundle icons;
    wxIcon idle;
    idle.CopyFromBitmap(Picture(idle32_vpm));
    icons.AddIcon(idle);
    SetIcons(icons);
    InitLayout();
    SetMinSize(wxSize(600, 400));
    // Without the application services the window keeps the size and position its creator passed
    // in.
    if (IMonitorAppServices* services = GetMonitorAppServices()) {
        services->GetMonitorConfiguration().GetWindowInfo(kWindowSettingsName, this);
    }
    // A size kept on a larger screen (or while a copy had grown the window) is cut to this one.
    KeepOnScreen(this);
}

void CVMFrame::InitMenus()
{
    menuBar = new wxMenuBar();
    auto* logs = new wxMenu();
    logs->Append(ID_VIEW_LOGS, "View Backup History...", "");
    menuBar->Append(logs, "Logs");
    auto* help = new wxMenu();
    // wxID_PREFERENCES and wxID_ABOUT are stock ids, which wxWidgets moves into the application
    // menu on macOS; elsewhere the items stay in this menu.
    help->Append(wxID_PREFERENCES, "Configure...", "");
    help->AppendSeparator();
    help->Append(ID_ACCOUNT_INFO, "Account Activity Report...", "");
    help->AppendSeparator();
    help->Append(ID_CHECK_CONSISTENCY, "Check Online Disk Consistency", "");
    help->Append(ID_VIEW_DEBUG, "View Debug Log", "");
    help->AppendSeparator();
    help->Append(wxID_ABOUT, "About...", "");
    menuBar->Append(help, "&Help");
    // The frame owns the menu bar from here on, so `menuBar` is a plain pointer that nothing here
    // deletes.
    SetMenuBar(menuBar);
}

// Two sizers are nested: topSizer divides the frame between the scrolled rows and the errors
// panel, and mainSizer stacks the rows inside the scrolled panel. Controls of a row must therefore
// be children of mainPanel, not of the frame, or they would not scroll with it.
void CVMFrame::InitLayout()
{
    topSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(topSizer);
    mainPanel = new MainScrolledPanel(this);
    // As high as its rows need (RelayoutMain), the errors below taking the rest.
    mainPanelItem = topSizer->Add(mainPanel, 0, wxEXPAND);
    mainSizer = new wxBoxSizer(wxVERTICAL);
    mainPanel->SetSizer(mainSizer);
    const int rowFlags = wxALL | wxALIGN_CENTER_VERTICAL;

    offlineSizer = new wxBoxSizer(wxHORIZONTAL);
    offlineSizer->Add(new wxHyperlinkCtrl(mainPanel, ID_OFFLINE_LINK, "Offline Mode: No Internet connection detected",
                                          "", wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE),
                      0, rowFlags, 10);
    offlineSizer->AddSpacer(5);
    offlineSizer->Add(new wxButton(mainPanel, ID_CHECK_NOW, "Check Now"), 0, wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL,
                      3);
    mainSizer->Add(offlineSizer);

    connectingSizer = new wxBoxSizer(wxHORIZONTAL);
    connectingSizer->Add(new wxStaticText(mainPanel, wxID_ANY, "Corvane is connecting to the remote server..."), 0,
                         rowFlags, 10);
    mainSizer->Add(connectingSizer);

    disabledSizer = new wxBoxSizer(wxHORIZONTAL);
    disabledSizer->Add(CreateStaticText(mainPanel, wxID_ANY,
                                        "Another client has connected to the remote server and this client has been "
                                        "disabled.",
                                        8, 0, 0),
                       0, rowFlags, 10);
    disabledSizer->AddSpacer(5);
    disabledSizer->Add(new wxButton(mainPanel, ID_RECONNECT, "Reconnect"), 0,
                       wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL, 3);
    mainSizer->Add(disabledSizer);

    stalledSizer = new wxBoxSizer(wxHORIZONTAL);
    stalledSizer->Add(
        new wxStaticText(mainPanel, wxID_ANY, "Corvane is not receiving updates from the remote server..."), 0,
        rowFlags, 10);
    stalledGauge = new wxGauge(mainPanel, wxID_ANY, 1, wxDefaultPosition, wxSize(-1, 10), wxGA_HORIZONTAL);
    // Proportion 1 gives the gauge the width the text leaves over. That works only because the row
    // itself is added with wxEXPAND below.
    stalledSizer->Add(stalledGauge, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
    mainSizer->Add(stalledSizer, 0, wxEXPAND);

    backupInfoSizer = new wxBoxSizer(wxVERTICAL);
    lastBackupText = new wxStaticText(mainPanel, wxID_ANY, "Last Backup:");
    nextBackupText = new wxStaticText(mainPanel, wxID_ANY, "Next scheduled backup:");
    for (wxStaticText* text : {lastBackupText, nextBackupText}) {
        wxFont font = text->GetFont();
        font.SetPointSize(10);
        text->SetFont(font);
        backupInfoSizer->Add(text);
    }
    mainSizer->Add(backupInfoSizer, 0, wxEXPAND | wxALL, 5);

    activitySizer = new ReluctantBoxSizer(wxVERTICAL, kShrinkDelayMs);
    activitySizerItem = mainSizer->Add(activitySizer, 0, wxEXPAND);
    pendingSizer = new wxBoxSizer(wxVERTICAL);
    pendingSizerItem = mainSizer->Add(pendingSizer, 1, wxEXPAND);
    // This replaces the proportion 1 given just above: the pending area starts with no share of
    // spare height and takes only what its contents need.
    pendingSizerItem->SetProportion(0);

    // Below the scrolled rows, not among them: however many operations run, the errors stay in
    // sight.
    errorsPanel = new wxPanel(this);
    // The doubled ampersand shows as a single one; a lone one would mark a keyboard shortcut. The
    // controls inside are made as children of the static box, as wxStaticBoxSizer expects.
    auto* errors = new wxStaticBoxSizer(wxVERTICAL, errorsPanel, "Errors && Warnings");
    errors->Add(new wxStaticText(errors->GetStaticBox(), wxID_ANY, "Double-click an item for additional details"));
    errorBox = new CVMErrorBox(errors->GetStaticBox(), ID_ERROR_BOX);
    errorBox->SetItemCount(0);
    // Room for a few rows however many operations run above it.
    errorBox->SetMinSize(wxSize(-1, kErrorListMinHeight));
    // The hint text has proportion 0, so the list gets all the spare height; with a single
    // stretching item, any positive number would do the same.
    errors->Add(errorBox, 100, wxEXPAND);
    errorsPanel->SetSizer(errors);
    topSizer->Add(errorsPanel, 1, wxEXPAND);

    // The four message rows start hidden. A hidden row adds nothing to mainSizer's minimum height,
    // so RelayoutMain reserves no space for it.
    mainSizer->Show(offlineSizer, false);
    mainSizer->Show(connectingSizer, false);
    mainSizer->Show(disabledSizer, false);
    mainSizer->Show(stalledSizer, false);
    // Bound only now that every sizer and panel the handler reads exists; an earlier size event
    // would meet null pointers.
    Bind(wxEVT_SIZE, &CVMFrame::OnSizeFitRows, this);
    RelayoutMain();
}

// Example: a window 540 high has 500 of client height, the rows need 520 and the errors 130, so
// 150 are missing. With 100 of room below, the window grows to 640, 540 is remembered, and the
// rows get 600 - 130 = 470 and scroll. When the rows later need only 300, `missing` is -170, and
// max(540, 470) takes the window back to 540.
void CVMFrame::RelayoutMain()
{
    // The rows get the height they need, the errors at least theirs. The window grows for rows
    // that do not fit (within the screen; beyond that the rows scroll) and goes back to the
    // height it had once they have left.
    const int rows = mainSizer->GetMinSize().GetHeight();
    const int errors = errorsPanel->GetBestSize().GetHeight();
    int missing = rows + errors - GetClientSize().GetHeight();
    // A hidden or maximized window is not resized; only the split between rows and errors is
    // adjusted. The call at the end of InitLayout relies on this, as the window is not shown yet.
    if (IsShown() && !IsMaximized()) {
        if (missing > 0) {
            int room = ScreenAreaOf(this).GetBottom() - GetScreenRect().GetBottom();
            if (room > 0) {
                // Recorded at the first growth only, so that several growths in a row still lead
                // back to the height the window had before all of them.
                if (heightBeforeGrowth == 0) {
                    heightBeforeGrowth = GetSize().GetHeight();
                }
                SetSize(GetSize().GetWidth(), GetSize().GetHeight() + std::min(missing, room));
            }
        } else if (heightBeforeGrowth != 0) {
            // Here `missing` is zero or negative, the height left over. The window shrinks by no
            // more than that and not below the remembered height, which is forgotten only once it
            // is reached; until then a later call can shrink further.
            const int height = std::max(heightBeforeGrowth, GetSize().GetHeight() + missing);
            if (height == heightBeforeGrowth) {
                heightBeforeGrowth = 0;
            }
            // If the window has meanwhile been made lower than the remembered height, it is left
            // alone rather than enlarged.
            if (height < GetSize().GetHeight()) {
                SetSize(GetSize().GetWidth(), height);
            }
        }
    }
    // The split is computed after any resize, as it depends on the new client height, and before
    // the layouts, which use the minimum height it sets.
    FitRowsToWindow();
    topSizer->Layout();
    mainPanel->Layout();
}

void CVMFrame::FitRowsToWindow()
{
    const int rows = mainSizer->GetMinSize().GetHeight();
    const int errors = errorsPanel->GetBestSize().GetHeight();
    // The errors' height is kept free first and the rows get the rest, at most what they need. In
    // a client area of 100 with errors of 130 the difference is -30; the outer max makes that 0,
    // since wxWidgets reads -1 as "no size given".
    mainPanelItem->SetMinSize(wxSize(-1, std::max(0, std::min(rows, GetClientSize().GetHeight() - errors))));
}

void CVMFrame::OnSizeFitRows(wxSizeEvent& event)
{
    // Done before the event is passed on, so that the frame's own layout already uses the new
    // height of the rows.
    FitRowsToWindow();
    event.Skip();  // the sizers lay the window out with it
}

// ---------------------------------------------------------------------------------------------
// Toolbar and enabling

void CVMFrame::OnReloadToolbar(wxCommandEvent&)
{
    SetupToolBar();
}

void CVMFrame::SetupToolBar()
{
    // Nothing is built before the first configuration has arrived, so `toolBar` can still be null;
    // EnableOnlineRequiringToolBarTools allows for that.
    if (!config) {
        return;
    }
    // Creating or refilling the toolbar can change the frame's size, so the size is kept here and
    // put back on every way out below.
    wxSize size = GetSize();
    if (toolBar == nullptr) {
        toolBar = CreateToolBar(wxTB_HORZ_TEXT | wxTB_FLAT | wxNO_BORDER, ID_TOOLBAR, "toolbar");
    } else {
        toolBar->ClearTools();
    }
    // The start and stop variants share one id, so OnToolbarStart receives the click in either
    // case.
    if (!backupRunning) {
        toolBar->AddTool(ID_TOOL_START, "Start Backup", Picture(backupstart16_vpm), "");
    } else if (runningBackupType == BackupSearch) {
        toolBar->AddTool(ID_TOOL_START, "Stop Search", Picture(backupstop16_vpm), "");
    } else {
        toolBar->AddTool(ID_TOOL_START, "Stop Backup", Picture(backupstop16_vpm), "");
    }
    bool backupsEnabled;
    try {
        // A missing manager is thrown as the same error a service call may raise, so that both end
        // in the one handler below.
        if (app == nullptr || app->GetManager() == nullptr || !app->IsManagerReady()) {
            CV_THROW(xManagerNotAvailable, "");
        }
        backupsEnabled = app->GetManager()->IsAllBackupsEnabled();
    } catch (CVException& e) {
        // Other failures are passed to the caller with a trace entry, after the size has been
        // restored.
        if (e.code != xManagerNotAvailable) {
            e.AddStackTrace(kTrailSource, __LINE__, "SetupToolBar");
            SetSize(size);
            throw;
        }
        // No service to ask: the next reload builds the rest.
        SetSize(size);
        return;
    }
    if (backupsEnabled) {
        toolBar->AddTool(ID_TOOL_PAUSE, "Disable Backups", Picture(backuppause16_vpm), "");
    } else {
        toolBar->AddTool(ID_TOOL_PAUSE, "Enable Backups", Picture(backupstart16_vpm), "");
    }
    toolBar->AddTool(ID_TOOL_RESTORE, "Restore Files", Picture(restore16_vpm), "");
    toolBar->AddSeparator();
    toolBar->AddTool(ID_TOOL_CHANGE_SERVER, "Change Server", Picture(changeChannel16_vpm), "");
    toolBar->AddTool(ID_TOOL_CONFIGURE, "Configure", Picture(kcontrol16_vpm), "");
    toolBar->Realize();
    // Newly added tools are enabled, so a rebuild while the service is offline must disable these
    // again.
    if (!onlineShown) {
        EnableOnlineRequiringToolBarTools(false);
    }
    // The window keeps its size, but not narrower than its tools (within the screen): a
    // narrower one hides the last tools behind the toolbar's overflow arrow.
    int tools = toolBar->GetBestSize().GetWidth() + (GetSize().GetWidth() - GetClientSize().GetWidth());
    if (wxDisplay::GetCount() > 0) {
        tools = std::min(tools, wxDisplay(0u).GetClientArea().GetWidth());
    }
    SetSize(std::max(size.GetWidth(), tools), size.GetHeight());
}

// Sets the given items and, whatever the list says, every item in menuAssocs too. FindItem gives
// null for ids not in the menu bar, such as those of popup items or buttons, and these are
// skipped.
void CVMFrame::EnableMenuItems(const std::vector<int>& ids, bool enable)
{
    for (int id : ids) {
        if (wxMenuItem* item = menuBar->FindItem(id)) {
            item->Enable(enable);
        }
    }
    for (const auto& entry : menuAssocs) {
        if (wxMenuItem* item = menuBar->FindItem(entry.first)) {
            item->Enable(enable);
        }
    }
}

// This list overlaps with that of EnableOnlineRequiringMenuItems, and both also switch the dynamic
// items, so for the shared items the later call decides.
void CVMFrame::EnableConnectionRequiringMenuItems(bool enable)
{
    EnableMenuItems({wxID_PREFERENCES, ID_CHECK_CONSISTENCY, ID_VIEW_LOGS}, enable);
}

void CVMFrame::EnableOnlineRequiringMenuItems(bool enable)
{
    EnableMenuItems({ID_CHECK_CONSISTENCY, ID_VIEW_LOGS, ID_ACCOUNT_INFO}, enable);
    // The disk menus are taken to be the first ones in the bar: with two disks, positions 0 and 1
    // are switched and "Logs" and "Help" stay usable. The minimum keeps the index within the bar
    // when it holds fewer menus than the list.
    size_t count = std::min(menuBar->GetMenuCount(), bucketMenus.size());
    for (size_t i = 0; i < count; ++i) {
        menuBar->EnableTop(i, enable);
    }
}

void CVMFrame::EnableOnlineRequiringToolBarTools(bool enable)
{
    if (toolBar == nullptr) {
        return;
    }
    // "Change Server" and "Configure" are left out and stay usable offline. A tool that is not on
    // the bar at the moment is ignored by EnableTool.
    for (int id : {ID_TOOL_START, ID_TOOL_PAUSE, ID_TOOL_RESTORE}) {
        toolBar->EnableTool(id, enable);
    }
}

// ---------------------------------------------------------------------------------------------
// Close, activation, exit and destruction

void CVMFrame::OnCloseWindow(wxCloseEvent&)
{
    // The event is neither skipped nor followed by Destroy, so the window and its state live on
    // and Show brings it back.
    Hide();
}

void CVMFrame::OnActivateApp(wxActivateEvent& event)
{
    event.Skip();
    // Only gaining the focus counts, and not while ShowModalHelper has a dialog open, which
    // raising the window could cover. The loop below catches top-level children shown by other
    // means.
    if (!event.GetActive() || !modalDialogs.empty()) {
        return;
    }
    for (wxWindow* child : GetChildren()) {
        if (child->IsTopLevel()) {
            return;  // a dialog of the window is open: it keeps the front
        }
    }
    VELMOR_DEBUG_PRINT(5, "Activating monitor dialog...");
    Show(true);
    Raise();
}

bool CVMFrame::ShouldExit(bool force)
{
    // Once an exit has been agreed, later calls say yes without asking again.
    if (exitRequested) {
        return true;
    }
    // The question is put only in standalone mode, with operations running and no forced exit.
    // Only Cancel refuses; any other answer goes on to the exit.
    if (operationsActive && !force && app != nullptr && app->GetRunMode() == CorvaneMonitorApp::kRunModeStandalone) {
        int answer = ShowMonitorMessageBox(
            "There are some background operations still in progress. Are you sure you want to exit Corvane?\n\n"
            "Note: If you exit now, the operations will be restarted the next time you run Corvane.",
            "Warning! Background operations in progress", wxOK | wxCANCEL | wxCENTRE, nullptr);
        if (answer == wxCANCEL) {
            return false;
        }
    }
    // Set before the dialogs are closed, so that code resuming after one of them cannot open
    // another through ShowModalHelper. The dialogs are still unwinding when this returns true, so
    // the window must not be destroyed before ModalDepth() is 0.
    exitRequested = true;
    CloseModalDialogs();
    return true;
}

void CVMFrame::FinalCleanup()
{
    if (IMonitorAppServices* services = GetMonitorAppServices()) {
        services->GetMonitorConfiguration().SaveWindowInfo(kWindowSettingsName, this);
    }
    menuAssocs.clear();
    config.reset();
    // The popups are not attached to the menu bar, so the window deletes them itself; deleting a
    // null pointer is harmless when none was built.
    delete startBackupPopup;
    startBackupPopup = nullptr;
    delete startRestorePopup;
    startRestorePopup = nullptr;
    monitorData.Invalidate();
}

// ---------------------------------------------------------------------------------------------
// Commands

void CVMFrame::OnUnavailableCommand(const wxString& what)
{
    // `what` starts the sentence, so callers pass a capitalised singular noun phrase.
    ShowMonitorMessageBox(what + " is not available in this version of Corvane.", "Corvane", wxOK | wxICON_INFORMATION,
                          this);
}

