// The service list box of the service connect panel (CVMGatewayServiceListBox.h).
#include "CVMGatewayServiceListBox.h"

#include <wx/settings.h>

// Draws the service rows on demand: the control stores no texts and asks the model for each cell
// as it paints. New data and new filter texts both go through the model, whose RowChange is then
// applied to the control in one place. ShowNoRows bypasses that path and empties model and control
// directly.
wxBEGIN_EVENT_TABLE(CVMGatewayServiceListBox, SortableListCtrl) EVT_SIZE(CVMGatewayServiceListBox::OnSize)
    wxEND_EVENT_TABLE()

        CVMGatewayServiceListBox::CVMGatewayServiceListBox(wxWindow* parent, wxWindowID id)
    : SortableListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL)
{
    sortColumn = 0;
    ascending = true;
    previousSortColumn = 0;
    InsertColumn(0, "Client", wxLIST_FORMAT_LEFT, 200);
    InsertColumn(1, "IP Address", wxLIST_FORMAT_LEFT, 100);
    InsertColumn(2, "Host Name", wxLIST_FORMAT_LEFT, 100);
    m_Model.UpdateFilter(CStr());
    // One row for the placeholder, set directly because the RowChange of the call above is not
    // applied.
    SetItemCount(1);
}

bool CVMGatewayServiceListBox::SetData(const std::vector<CVGatewayAvailableParty>& parties)
{
    GatewayServiceListModel::RowChange change;
    bool same = m_Model.SetData(parties, &change);
    if (!same) {
        Apply(change);
    }
    return same;
}

void CVMGatewayServiceListBox::UpdateFilter(const CStr& text)
{
    Apply(m_Model.UpdateFilter(text));
}

void CVMGatewayServiceListBox::ShowNoRows()
{
    m_Model.Forget();
    DeleteAllItems();
}

void CVMGatewayServiceListBox::Apply(const GatewayServiceListModel::RowChange& change)
{
    if (!change.changed) {
        return;
    }
    // The count comes first, so that row 0 exists before it is selected.
    SetItemCount(change.itemCount);
    if (change.deselectFirst) {
        Select(0, false);
    } else if (change.selectFirst) {
        Select(0, true);
    }
    // A virtual list cannot notice that texts changed behind an equal row count, so it is
    // repainted explicitly.
    Refresh();
}

wxString CVMGatewayServiceListBox::OnGetItemText(long item, long column) const
{
    return wxString::FromUTF8(m_Model.ItemText(static_cast<int>(item), static_cast<int>(column)).GetString());
}

int CVMGatewayServiceListBox::OnGetItemImage(long) const
{
    return -1;
}

wxListItemAttr* CVMGatewayServiceListBox::OnGetItemAttr(long) const
{
    // One attribute for every row, kept for the program's life: the control keeps the pointer.
    static wxListItemAttr* shared = new wxListItemAttr();
    // Recoloured at each request; one colour suits all rows because the placeholder never shows
    // beside services.
    shared->SetTextColour(m_Model.ShowsPlaceholder() ? wxColour(128, 128, 128) : *wxBLACK);
    return shared;
}

void CVMGatewayServiceListBox::OnSize(wxSizeEvent& event)
{
    int width = GetClientSize().GetWidth();
    if (HasScrollbar(wxVERTICAL)) {
        width -= wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    }
    if (width > 0) {
        // Integer division rounds down, so the columns never exceed the width: 333 pixels give
        // 199, 66 and 66.
        SetColumnWidth(0, width * 60 / 100);
        SetColumnWidth(1, width * 20 / 100);
        SetColumnWidth(2, width * 20 / 100);
    }
    event.Skip();
}
