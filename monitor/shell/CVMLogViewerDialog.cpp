// The backup history window and its operation list (CVMLogViewerDialog.h).
#include "CVMLogViewerDialog.h"

#include <algorithm>

#include <wx/display.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/splitter.h>

#include "CVLoggerProxy.h"
#include "CVMConfiguration.h"
#include "LogViewerTexts.h"
#include "MonitorAppServices.h"
#include "OperationLog.h"

namespace {

const char* const kWindowSettingsName = "logviewer";
const char* const kBackupListSettingsName = "logviewer.backupview";
const char* const kOperationListSettingsName = "logviewer.operationview";
const int kContentBorder = 10;  // around the two lists
const int kScrollBarRoom = 16;  // a list's vertical scroll bar where the toolkit reports none
const int kListFrameRoom = 8;   // a list's frame and the splitter's sash borders

struct Column {
    const char* heading;
    wxListColumnFormat align;
    int width;
};

const Column kBackupColumns[log_viewer_text::kBackupColumns] = {
    {"Start Time", wxLIST_FORMAT_LEFT, 175},     {"Duration", wxLIST_FORMAT_LEFT, 80},
    {"Total Files", wxLIST_FORMAT_RIGHT, 80},    {"Total Size", wxLIST_FORMAT_RIGHT, 80},
    {"Changed Files", wxLIST_FORMAT_RIGHT, 100}, {"Upload Size", wxLIST_FORMAT_RIGHT, 100},
    {"Errors", wxLIST_FORMAT_RIGHT, 60},         {"Result", wxLIST_FORMAT_LEFT, 90},
    {"Backup Job", wxLIST_FORMAT_LEFT, 90},
};

const Column kOperationColumns[log_viewer_text::kOperationColumns] = {
    // Wide enough for a date and time ("01/15/27 08:00:00"), which 80 pixels cut short.
    {"Time", wxLIST_FORMAT_LEFT, 140},     {"Operation", wxLIST_FORMAT_LEFT, 80}, {"Path", wxLIST_FORMAT_LEFT, 275},
    {"Size", wxLIST_FORMAT_RIGHT, 70},    {"Duration", wxLIST_FORMAT_RIGHT, 80}, {"Result", wxLIST_FORMAT_LEFT, 60},
    {"Details", wxLIST_FORMAT_LEFT, 120},
};

wxString Utf8(const std::string& text)
{
    return wxString::FromUTF8(text.c_str());
}

// Room beside a cell's text: the list's margins on both sides, and the sort arrow of a heading.
const int kCellPadding = 24;
// The widest a column is made for its texts: a path longer than that is the one cell left to
// scroll to, so that the window's other columns stay in view.
const int kWidestColumn = 900;

// Widens a column that is narrower than `text` needs (never narrows one the user widened).
void WidenColumnFor(wxListCtrl* list, int column, const wxString& text)
{
    if (text.empty()) {
        return;
    }
    const int needed = std::min(list->GetTextExtent(text).GetWidth() + kCellPadding, kWidestColumn);
    if (list->GetColumnWidth(column) < needed) {
        list->SetColumnWidth(column, needed);
    }
}

CVMConfiguration* MonitorSettings()
{
    IMonitorAppServices* services = GetMonitorAppServices();
    return services != nullptr ? &services->GetMonitorConfiguration() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The operation list

CVMOperationsListView::CVMOperationsListView(wxWindow* parent, wxWindowID id, const wxPoint& position,
                                             const wxSize& size, long style, const wxString& name)
    : wxListView(parent, id, position, size, style, wxDefaultValidator, name)
{
}

CVMOperationsListView::~CVMOperationsListView() = default;

void CVMOperationsListView::SetOperations(OperationLog* operations)
{
    records.clear();
    log.reset(operations);
    if (log) {
        // Rows are asked for by number; the log's list is walked once here, not per cell.
        records.reserve(log->Count());
        for (_OperationInfo* record = log->GetOperations().BeginIteration(); record != nullptr;
             record = log->GetOperations().NextItem(record)) {
            records.push_back(record);
        }
    }
    // Each column as wide as its longest text, so that no result or path is cut. A run can hold
    // many thousands of operations: only the longest text of each column is measured.
    for (long column = 0; column < GetColumnCount(); ++column) {
        std::string longest;
        for (const _OperationInfo* record : records) {
            std::string cell = log_viewer_text::OperationCell(*record, column);
            if (cell.size() > longest.size()) {
                longest.swap(cell);
            }
        }
        WidenColumnFor(this, static_cast<int>(column), Utf8(longest));
    }
    SetItemCount(static_cast<long>(records.size()));
    Refresh();
}

wxString CVMOperationsListView::OnGetItemText(long item, long column) const
{
    int record = log_viewer_text::RecordForRow(item, static_cast<int>(records.size()));
    if (record < 0) {
        return wxEmptyString;
    }
    return Utf8(log_viewer_text::OperationCell(*records[record], column));
}

// ---------------------------------------------------------------------------------------------
// The window

// clang-format off
wxBEGIN_EVENT_TABLE(CVMLogViewerDialog, wxDialog)
    EVT_CLOSE(CVMLogViewerDialog::OnClose)
    EVT_LIST_ITEM_SELECTED(CVMLogViewerDialog::ID_BACKUP_LIST, CVMLogViewerDialog::OnBackupSelected)
wxEND_EVENT_TABLE()
    // clang-format on

    CVMLogViewerDialog::CVMLogViewerDialog(wxWindow* parent, int id, const wxString& title, const wxPoint& position,
                                           const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
}

CVMLogViewerDialog::~CVMLogViewerDialog()
{
    delete logger;
}

void CVMLogViewerDialog::CreateBackupList(wxWindow* parent)
{
    backupList = new wxListView(parent, ID_BACKUP_LIST, wxDefaultPosition, wxDefaultSize, wxLC_REPORT,
                                wxDefaultValidator, "listCtrl");
    for (int i = 0; i < log_viewer_text::kBackupColumns; ++i) {
        backupList->AppendColumn(kBackupColumns[i].heading, kBackupColumns[i].align, kBackupColumns[i].width);
    }
    if (CVMConfiguration* settings = MonitorSettings()) {
        settings->GetListViewInfo(kBackupListSettingsName, backupList);
    }
}

void CVMLogViewerDialog::CreateOperationList(wxWindow* parent)
{
    operationList = new CVMOperationsListView(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                              wxLC_REPORT | wxLC_VIRTUAL, "listCtrl");
    for (int i = 0; i < log_viewer_text::kOperationColumns; ++i) {
        operationList->AppendColumn(kOperationColumns[i].heading, kOperationColumns[i].align,
                                    kOperationColumns[i].width);
    }
    if (CVMConfiguration* settings = MonitorSettings()) {
        settings->GetListViewInfo(kOperationListSettingsName, operationList);
    }
}

void CVMLogViewerDialog::Init(bool)
{
    logger = CVLoggerProxy::Create();
    auto* outer = new wxBoxSizer(wxVERTICAL);
    SetSizer(outer);
    auto* content = new wxBoxSizer(wxVERTICAL);
    auto* splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D, "splitter");
    splitter->SetSashGravity(0.25);
    splitter->SetMinimumPaneSize(50);
    CreateOperationList(splitter);
    CreateBackupList(splitter);
    splitter->SplitHorizontally(backupList, operationList);
    content->Add(splitter, 100, wxEXPAND);

    std::unique_ptr<BackupLogList> runs(logger->LoadBackupLog());
    if (runs) {
        for (BackupLog* run = runs->BeginIteration(); run != nullptr; run = runs->NextItem(run)) {
            std::vector<std::string> cells = log_viewer_text::BackupRunCells(*run);
            long row = backupList->InsertItem(backupList->GetItemCount(), Utf8(cells[0]));
            for (int column = 1; column < log_viewer_text::kBackupColumns; ++column) {
                backupList->SetItem(row, column, Utf8(cells[column]));
            }
            for (int column = 0; column < log_viewer_text::kBackupColumns; ++column) {
                WidenColumnFor(backupList, column, Utf8(cells[column]));
            }
            backupList->SetItemData(row, run->backupID);
        }
    }
    outer->Add(content, 1, wxALL | wxEXPAND, 10);
    FitColumns();
    if (CVMConfiguration* settings = MonitorSettings()) {
        settings->GetWindowInfo(kWindowSettingsName, this);
    }
}

void CVMLogViewerDialog::FitColumns()
{
    // The lists' columns are wider together than the window's usual width: it widens (within
    // the screen) so that a run's row shows whole, with room for a list's vertical scroll bar,
    // instead of scrolling sideways under a short upper pane.
    int columns = 0;
    for (wxListView* list : {static_cast<wxListView*>(backupList), static_cast<wxListView*>(operationList)}) {
        int width = 0;
        for (int column = 0; column < list->GetColumnCount(); ++column) {
            width += list->GetColumnWidth(column);
        }
        columns = std::max(columns, width);
    }
    const int scrollBar = std::max(wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this), kScrollBarRoom);
    wxSize client = GetClientSize();
    int wanted = columns + scrollBar + 2 * kContentBorder + kListFrameRoom;
    if (wxDisplay::GetCount() > 0) {
        const wxRect area = wxDisplay(wxDisplay::GetFromWindow(this) != wxNOT_FOUND
                                          ? static_cast<unsigned>(wxDisplay::GetFromWindow(this))
                                          : 0u)
                                .GetClientArea();
        wanted = std::min(wanted, area.GetWidth() - (GetSize().GetWidth() - client.GetWidth()));
    }
    if (wanted > client.GetWidth()) {
        SetClientSize(wanted, client.GetHeight());
    }
}

void CVMLogViewerDialog::OnBackupSelected(wxListEvent&)
{
    operationList->SetOperations(nullptr);
    long selected = backupList->GetFirstSelected();
    if (selected < 0) {
        return;
    }
    operationList->SetOperations(logger->LoadBackupOperationLog(static_cast<int>(backupList->GetItemData(selected))));
    FitColumns();  // the run's paths may have widened its columns
}

void CVMLogViewerDialog::OnClose(wxCloseEvent&)
{
    if (CVMConfiguration* settings = MonitorSettings()) {
        settings->SaveWindowInfo(kWindowSettingsName, this);
        settings->SaveListViewInfo(kBackupListSettingsName, backupList);
        settings->SaveListViewInfo(kOperationListSettingsName, operationList);
    }
    Destroy();
}
