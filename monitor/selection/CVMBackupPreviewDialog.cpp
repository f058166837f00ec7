// The backup preview dialog and its list; see CVMBackupPreviewDialog.h.
#include "CVMBackupPreviewDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>

#include "CVMConfiguration.h"
#include "MonitorAppServices.h"

// clang-format off
wxBEGIN_EVENT_TABLE(CVMBackupPreviewDialog, wxDialog)
    EVT_CHECKBOX(CVMBackupPreviewDialog::ID_HIDE_UNCHANGED, CVMBackupPreviewDialog::OnCheckHideUnchanged)
wxEND_EVENT_TABLE()
// clang-format on

namespace {

const char* const kWindowSettingsName = "backuppreview";
// Saving and restoring look the column widths up by this exact text, so its spelling is part of
// the stored settings: changing it would lose the widths users have saved.
const char* const kListSettingsName = "backuppreview.prewviewList";

// Gives null when no application services are set; the dialog then works without stored geometry.
CVMConfiguration* MonitorSettings()
{
    IMonitorAppServices* services = GetMonitorAppServices();
    return services != nullptr ? &services->GetMonitorConfiguration() : nullptr;
}

wxColour ColourOf(PreviewColour colour)
{
    switch (colour) {
    case PreviewColour::ForestGreen:
        return wxTheColourDatabase->Find("FOREST GREEN");
    case PreviewColour::Magenta:
        return wxTheColourDatabase->Find("MAGENTA");
    case PreviewColour::Grey:
        return wxColour(128, 128, 128);
    case PreviewColour::Red:
        return *wxRED;
    default:
        return *wxBLACK;
    }
}

}  // namespace

CVMPreviewListBox::CVMPreviewListBox(wxWindow* parent, int id)
    : SortableListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL, wxDefaultValidator,
                       "listCtrl")
{
    AppendColumn("Local Path", wxLIST_FORMAT_LEFT, 300);
    AppendColumn("Size", wxLIST_FORMAT_RIGHT, 70);
    AppendColumn("Status", wxLIST_FORMAT_LEFT, 70);
    AppendColumn("Remote Path", wxLIST_FORMAT_LEFT, 300);
    // The sort state is handed to the rows with each call, so it has to be set before SetData
    // first runs. Status orders the rows whose remote paths are equal.
    sortColumn = BackupPreviewRows::kRemotePath;
    previousSortColumn = BackupPreviewRows::kStatus;
    ascending = true;
}

void CVMPreviewListBox::SetData(BackupThreadSearchData* files, DeletedFileList* deletions)
{
    // The rows are rebuilt first, because the control's item count has to be the number of rows
    // shown, which hiding unchanged files can reduce.
    rows.SetData(files, deletions, *this);
    SetItemCount(static_cast<long>(rows.Count()));
    Refresh();
}

void CVMPreviewListBox::SetHideUnchanged(bool hide)
{
    // The count and the repaint are needed only when the rows report true.
    if (rows.SetHideUnchanged(hide, *this)) {
        SetItemCount(static_cast<long>(rows.Count()));
        Refresh();
    }
}

void CVMPreviewListBox::Sort()
{
    rows.Sort(*this);
    Refresh();
}

wxString CVMPreviewListBox::OnGetItemText(long item, long column) const
{
    return wxString::FromUTF8(rows.Text(item, column).c_str());
}

wxListItemAttr* CVMPreviewListBox::OnGetItemAttr(long item) const
{
    // One attribute for every row: the toolkit reads it before asking for the next row.
    static wxListItemAttr attribute;
    // Because the attribute is shared, the colour must be set on every call, black included;
    // otherwise a row would keep the colour of the one asked for before it.
    attribute.SetTextColour(ColourOf(rows.Colour(item)));
    return &attribute;
}

int CVMPreviewListBox::OnGetItemImage(long) const
{
    // -1 tells the control that the row has no image.
    return -1;
}

CVMBackupPreviewDialog::CVMBackupPreviewDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                               const wxPoint& position, const wxSize& size, long style,
                                               const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
}

CVMBackupPreviewDialog::~CVMBackupPreviewDialog()
{
    // Without Init there is no list, and the window's geometry is not stored either. Otherwise the
    // list can still be read here, as child windows are destroyed later, by the base class.
    if (list == nullptr) {
        return;
    }
    if (CVMConfiguration* settings = MonitorSettings()) {
        settings->SaveWindowInfo(kWindowSettingsName, this);
        settings->SaveListViewInfo(kListSettingsName, list);
    }
}

void CVMBackupPreviewDialog::Init(BackupThreadSearchData* files, DeletedFileList* deletions)
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    list = new CVMPreviewListBox(this, ID_LIST);
    top->Add(list, 1, wxEXPAND | wxALL, 10);

    wxBoxSizer* bottom = new wxBoxSizer(wxHORIZONTAL);
    hideUnchanged = new wxCheckBox(this, ID_HIDE_UNCHANGED, "Hide unchanged files", wxDefaultPosition, wxDefaultSize,
                                   wxCHK_2STATE);
    bottom->Add(hideUnchanged, 0, wxALIGN_CENTER_VERTICAL);
    // The summary is computed from the full lists, so hiding unchanged files does not alter it.
    summary = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(BackupPreviewRows::Summary(files, deletions).c_str()),
                               wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    bottom->Add(summary, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 10);
    wxButton* start = new wxButton(this, wxID_OK, "Start Backup");
    start->SetDefault();
    bottom->Add(start, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    bottom->Add(new wxButton(this, wxID_CANCEL, "Close"), 0, wxALIGN_CENTER_VERTICAL);
    top->Add(bottom, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

    // Checking the box from code sends no event, so the list is told separately below; the two
    // must start out alike.
    hideUnchanged->SetValue(true);
    list->SetData(files, deletions);
    list->SetHideUnchanged(true);
    // Hidden before the sizer is measured: a hidden control takes no space, so the width computed
    // below does not include it.
    if (!BackupPreviewRows::HasUnchanged(files)) {
        hideUnchanged->Hide();
    }
    SetSizer(top);
    // The bottom row's texts are not cut: the dialog is made as wide as they need.
    const wxSize needed = top->GetMinSize();
    // The dialog is only ever widened: if 700 pixels are needed and the client area has 600, it
    // becomes 700 wide at the same height, while a wider one stays as it is.
    if (needed.GetWidth() > GetClientSize().GetWidth()) {
        SetClientSize(needed.GetWidth(), GetClientSize().GetHeight());
    }
    Layout();

    // Comes last so that stored geometry and column widths take precedence over the computed width
    // and the default columns.
    if (CVMConfiguration* settings = MonitorSettings()) {
        settings->GetWindowInfo(kWindowSettingsName, this);
        settings->GetListViewInfo(kListSettingsName, list);
    }
}

void CVMBackupPreviewDialog::OnCheckHideUnchanged(wxCommandEvent&)
{
    // The box has two states, so its value can be passed on directly; the rows are filtered again
    // without a new SetData.
    list->SetHideUnchanged(hideUnchanged->GetValue());
}
