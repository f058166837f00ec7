// The backup history window and its operation list (CVMLogViewerDialog.h).
#include "CVMLogViewerDialog.h"

#include <algorithm>
#include <limits>

#include <wx/display.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/splitter.h>

#include "CVLoggerProxy.h"
#include "CVMConfiguration.h"
#include "LogViewerTexts.h"
#include "MonitorAppServices.h"
#include "OperationLog.h"
#include "ScreenPlacement.h"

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
    int width;  // the width it starts with
    // 0: a column of short texts (times, sizes, results), always as wide as they need. Else the
    // narrowest a column of free length is made when the window has no room for its texts.
    int floor;
};

const Column kBackupColumns[log_viewer_text::kBackupColumns] = {
    {"Start Time", wxLIST_FORMAT_LEFT, 175, 0},     {"Duration", wxLIST_FORMAT_LEFT, 80, 0},
    {"Total Files", wxLIST_FORMAT_RIGHT, 80, 0},    {"Total Size", wxLIST_FORMAT_RIGHT, 80, 0},
    {"Changed Files", wxLIST_FORMAT_RIGHT, 100, 0}, {"Upload Size", wxLIST_FORMAT_RIGHT, 100, 0},
    {"Errors", wxLIST_FORMAT_RIGHT, 60, 0},         {"Result", wxLIST_FORMAT_LEFT, 90, 0},
    {"Backup Job", wxLIST_FORMAT_LEFT, 90, 90},
};

const Column kOperationColumns[log_viewer_text::kOperationColumns] = {
    // Wide enough for a date and time ("01/15/27 08:00:00"), which 80 pixels cut short.
    {"Time", wxLIST_FORMAT_LEFT, 140, 0},      {"Operation", wxLIST_FORMAT_LEFT, 80, 0},
    {"Path", wxLIST_FORMAT_LEFT, 275, 200},    {"Size", wxLIST_FORMAT_RIGHT, 70, 0},
    {"Duration", wxLIST_FORMAT_RIGHT, 80, 0},  {"Result", wxLIST_FORMAT_LEFT, 60, 0},
    {"Details", wxLIST_FORMAT_LEFT, 120, 120},
};

wxString Utf8(const std::string& text)
{
    return wxString::FromUTF8(text.c_str());
}

// Room beside a cell's text: the list draws it inside margins on both sides.
const int kCellPadding = 16;
// Room beside a heading: the header's margins on both sides.
const int kHeadingPadding = 16;
const wxString kEllipsis = "...";

// The width a cell needs for `text` (0 for none).
int TextWidth(const wxWindow* list, const wxString& text)
{
    return text.empty() ? 0 : list->GetTextExtent(text).GetWidth() + kCellPadding;
}

// `text` shortened in the middle to fit `width` pixels: its end is what tells a path's file
// apart, so the end keeps at least the last part of a path whole when that fits, and the rest of
// the room goes to the beginning.
wxString ShortenInMiddle(const wxWindow* list, const wxString& text, int width)
{
    if (list->GetTextExtent(text).GetWidth() <= width) {
        return text;
    }
    const size_t length = text.length();
    const size_t slash = text.find_last_of('/');
    const size_t name = slash == wxString::npos || slash + 1 >= length ? 0 : length - slash;  // "/name"
    auto shortened = [&](size_t kept) {
        const size_t tail = std::min(kept, std::max((kept + 1) / 2, name));
        return text.substr(0, kept - tail) + kEllipsis + text.substr(length - tail);
    };
    // The most characters kept that still fit (the ellipsis alone when nothing does).
    size_t fits = 0;
    size_t tooMany = length;
    while (tooMany - fits > 1) {
        const size_t kept = fits + (tooMany - fits) / 2;
        if (list->GetTextExtent(shortened(kept)).GetWidth() <= width) {
            fits = kept;
        } else {
            tooMany = kept;
        }
    }
    return shortened(fits);
}

// The widths of `list`'s columns within `room` pixels, for texts that need `textWidths` (empty:
// none shown yet). A column sized by hand keeps its width. The others are as wide as their
// heading and texts need, and no narrower than they start; when the room is short, the start
// widths above that give way first (once there are texts to measure), then the columns of free
// length down to their floor, the last column first. Columns that still do not fit are the
// user's to scroll to.
std::vector<int> PlanWidths(wxListCtrl* list, const Column* columns, const std::vector<int>& textWidths,
                            const std::vector<bool>& handSized, int room)
{
    const int count = list->GetColumnCount();
    const bool measured = !textWidths.empty();
    std::vector<int> widths(count);
    std::vector<int> least(count);
    int total = 0;
    for (int column = 0; column < count; ++column) {
        if (handSized[column]) {
            widths[column] = least[column] = list->GetColumnWidth(column);
        } else {
            const int heading = list->GetTextExtent(columns[column].heading).GetWidth() + kHeadingPadding;
            const int text = column < static_cast<int>(textWidths.size()) ? textWidths[column] : 0;
            widths[column] = std::max({columns[column].width, heading, text});
            if (columns[column].floor > 0) {
                least[column] = std::max(columns[column].floor, heading);
            } else {
                least[column] = measured ? std::max(heading, text) : widths[column];
            }
        }
        total += widths[column];
    }
    auto giveWay = [&](int column) {
        const int cut = std::min(total - room, std::max(0, widths[column] - least[column]));
        if (cut > 0) {
            widths[column] -= cut;
            total -= cut;
        }
    };
    for (int column = 0; column < count && total > room; ++column) {
        if (columns[column].floor == 0) {
            giveWay(column);
        }
    }
    for (int column = count - 1; column >= 0 && total > room; --column) {
        if (columns[column].floor > 0) {
            giveWay(column);
        }
    }
    return widths;
}

// Per column: a width other than the one it starts with was set by the user (the settings keep
// only such widths).
std::vector<bool> HandSizedColumns(wxListCtrl* list, const Column* columns)
{
    std::vector<bool> handSized(list->GetColumnCount());
    for (int column = 0; column < list->GetColumnCount(); ++column) {
        handSized[column] = list->GetColumnWidth(column) != columns[column].width;
    }
    return handSized;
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
    // The rows are drawn in a window of the list's own (the header in another): the mouse is
    // followed in each of them.
    for (wxWindow* part : GetChildren()) {
        part->Bind(wxEVT_MOTION, &CVMOperationsListView::OnMouseMove, this);
    }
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
    // What each column's longest text needs. A run can hold many thousands of operations: only
    // the longest text of each column is measured.
    textWidths.assign(records.empty() ? 0 : GetColumnCount(), 0);
    for (long column = 0; column < static_cast<long>(textWidths.size()); ++column) {
        std::string longest;
        for (const _OperationInfo* record : records) {
            std::string cell = log_viewer_text::OperationCell(*record, column);
            if (cell.size() > longest.size()) {
                longest.swap(cell);
            }
        }
        textWidths[column] = TextWidth(this, Utf8(longest));
    }
    SetItemCount(static_cast<long>(records.size()));
    Refresh();
}

wxString CVMOperationsListView::CellText(long item, long column) const
{
    int record = log_viewer_text::RecordForRow(item, static_cast<int>(records.size()));
    if (record < 0) {
        return wxEmptyString;
    }
    return Utf8(log_viewer_text::OperationCell(*records[record], column));
}

wxString CVMOperationsListView::OnGetItemText(long item, long column) const
{
    return ShortenInMiddle(this, CellText(item, column), GetColumnWidth(static_cast<int>(column)) - kCellPadding);
}

void CVMOperationsListView::OnMouseMove(wxMouseEvent& event)
{
    event.Skip();
    auto* part = dynamic_cast<wxWindow*>(event.GetEventObject());
    if (part == nullptr) {
        return;
    }
    const wxPoint at = event.GetPosition() + part->GetPosition();  // in the list's own coordinates
    wxString whole;
    const long last = std::min(static_cast<long>(GetItemCount()), GetTopItem() + GetCountPerPage() + 1);
    for (long row = std::max(0L, GetTopItem()); row < last && whole.empty(); ++row) {
        for (int column = 0; column < GetColumnCount(); ++column) {
            wxRect cell;
            if (GetSubItemRect(row, column, cell) && cell.Contains(at)) {
                wxString text = CellText(row, column);
                if (OnGetItemText(row, column) != text) {
                    whole = text;
                }
                break;
            }
        }
    }
    if (whole.empty()) {
        if (part->GetToolTip() != nullptr) {
            part->UnsetToolTip();
        }
    } else if (part->GetToolTipText() != whole) {
        part->SetToolTip(whole);
    }
}

// ---------------------------------------------------------------------------------------------
// The window

// clang-format off
wxBEGIN_EVENT_TABLE(CVMLogViewerDialog, wxDialog)
    EVT_CLOSE(CVMLogViewerDialog::OnClose)
    EVT_SIZE(CVMLogViewerDialog::OnSize)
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
    backupHandSized = HandSizedColumns(backupList, kBackupColumns);
    backupList->Bind(wxEVT_LIST_COL_END_DRAG, [this](wxListEvent& event) {
        event.Skip();
        if (event.GetColumn() >= 0 && event.GetColumn() < static_cast<int>(backupHandSized.size())) {
            backupHandSized[event.GetColumn()] = true;
        }
    });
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
    operationHandSized = HandSizedColumns(operationList, kOperationColumns);
    operationList->Bind(wxEVT_LIST_COL_END_DRAG, [this](wxListEvent& event) {
        event.Skip();
        if (event.GetColumn() >= 0 && event.GetColumn() < static_cast<int>(operationHandSized.size())) {
            operationHandSized[event.GetColumn()] = true;
        }
    });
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
    if (runs && runs->Count() > 0) {
        backupTextWidths.assign(log_viewer_text::kBackupColumns, 0);
        for (BackupLog* run = runs->BeginIteration(); run != nullptr; run = runs->NextItem(run)) {
            std::vector<std::string> cells = log_viewer_text::BackupRunCells(*run);
            long row = backupList->InsertItem(backupList->GetItemCount(), Utf8(cells[0]));
            for (int column = 1; column < log_viewer_text::kBackupColumns; ++column) {
                backupList->SetItem(row, column, Utf8(cells[column]));
            }
            for (int column = 0; column < log_viewer_text::kBackupColumns; ++column) {
                backupTextWidths[column] =
                    std::max(backupTextWidths[column], TextWidth(backupList, Utf8(cells[column])));
            }
            backupList->SetItemData(row, run->backupID);
        }
    }
    outer->Add(content, 1, wxALL | wxEXPAND, kContentBorder);
    FitColumns();
    if (CVMConfiguration* settings = MonitorSettings()) {
        settings->GetWindowInfo(kWindowSettingsName, this);
    }
    KeepOnScreen(this);  // a size kept on a larger screen
    FitColumnsToRoom();
}

int CVMLogViewerDialog::ColumnRoom() const
{
    const int scrollBar = std::max(wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this), kScrollBarRoom);
    return GetClientSize().GetWidth() - 2 * kContentBorder - kListFrameRoom - scrollBar;
}

void CVMLogViewerDialog::FitColumns()
{
    // The lists' columns are wider together than the window's usual width: it widens (within
    // the screen) so that a run's row shows whole instead of short, with room for a list's
    // vertical scroll bar.
    const int unbounded = std::numeric_limits<int>::max() / 4;
    int columns = 0;
    for (int width : PlanWidths(backupList, kBackupColumns, backupTextWidths, backupHandSized, unbounded)) {
        columns += width;
    }
    int operations = 0;
    for (int width :
         PlanWidths(operationList, kOperationColumns, operationList->TextWidths(), operationHandSized, unbounded)) {
        operations += width;
    }
    columns = std::max(columns, operations);
    const wxSize client = GetClientSize();
    int wanted = client.GetWidth() + columns - ColumnRoom();
    if (wxDisplay::GetCount() > 0) {
        wanted = std::min(wanted, ScreenAreaOf(this).GetWidth() - (GetSize().GetWidth() - client.GetWidth()));
    }
    if (wanted > client.GetWidth()) {
        SetClientSize(wanted, client.GetHeight());
        KeepOnScreen(this);  // widened past the screen's right edge
    }
    FitColumnsToRoom();
}

void CVMLogViewerDialog::FitColumnsToRoom()
{
    if (backupList == nullptr || operationList == nullptr) {
        return;  // a size event while the window is being built
    }
    const int room = ColumnRoom();
    auto apply = [](wxListCtrl* list, const std::vector<int>& widths) {
        for (int column = 0; column < static_cast<int>(widths.size()); ++column) {
            if (list->GetColumnWidth(column) != widths[column]) {
                list->SetColumnWidth(column, widths[column]);
            }
        }
    };
    apply(backupList, PlanWidths(backupList, kBackupColumns, backupTextWidths, backupHandSized, room));
    apply(operationList,
          PlanWidths(operationList, kOperationColumns, operationList->TextWidths(), operationHandSized, room));
}

void CVMLogViewerDialog::OnSize(wxSizeEvent& event)
{
    event.Skip();
    FitColumnsToRoom();
}

void CVMLogViewerDialog::OnBackupSelected(wxListEvent&)
{
    operationList->SetOperations(nullptr);
    long selected = backupList->GetFirstSelected();
    if (selected < 0) {
        return;
    }
    operationList->SetOperations(logger->LoadBackupOperationLog(static_cast<int>(backupList->GetItemData(selected))));
    FitColumns();  // the run's paths may want more room
}

void CVMLogViewerDialog::OnClose(wxCloseEvent&)
{
    if (CVMConfiguration* settings = MonitorSettings()) {
        settings->SaveWindowInfo(kWindowSettingsName, this);
        // Only the widths the user chose are kept: the others are measured again at the next
        // opening, for its screen and the run it shows.
        auto startWidths = [](wxListCtrl* list, const Column* columns, const std::vector<bool>& handSized) {
            for (int column = 0; column < list->GetColumnCount(); ++column) {
                if (!handSized[column]) {
                    list->SetColumnWidth(column, columns[column].width);
                }
            }
        };
        startWidths(backupList, kBackupColumns, backupHandSized);
        startWidths(operationList, kOperationColumns, operationHandSized);
        settings->SaveListViewInfo(kBackupListSettingsName, backupList);
        settings->SaveListViewInfo(kOperationListSettingsName, operationList);
    }
    Destroy();
}
