// CVMGatewayServiceListBox: the list of services in the service connect panel: one row per
// service found through the relay (name, IP address, host name), narrowed by the panel's search
// text. It is a virtual list over GatewayServiceListModel (GatewayServiceChoice.h), which decides
// the rows and their texts; this class only tells the control how many rows there are, which to
// select and how to colour them. Rows keep the order in which the services were accepted: a
// click on a column header changes only the remembered sort state.
//
// Threads: the user-interface thread.
#pragma once

#include <vector>

#include <wx/listctrl.h>

#include "GatewayServiceChoice.h"
#include "SortableListCtrl.h"

class CVMGatewayServiceListBox : public SortableListCtrl {
public:
    CVMGatewayServiceListBox(wxWindow* parent, wxWindowID id);

    // Shows these services; true when they are the ones shown already (nothing redrawn).
    bool SetData(const std::vector<CVGatewayAvailableParty>& parties);
    // Narrows the rows to the services whose name contains the text (UTF-8), ignoring case.
    void UpdateFilter(const CStr& text);
    // Removes every row, the placeholder too (no channel is left to find services on).
    void ShowNoRows();
    // The service shown in a row; the row must be one of the filtered rows.
    const CVGatewayAvailableParty& GetSelectedParty(int row) const { return m_Model.GetSelectedParty(row); }
    // Services shown; 0 while the placeholder row shows.
    int GetFilteredListSize() const { return m_Model.GetFilteredListSize(); }

    wxString OnGetItemText(long item, long column) const override;
    int OnGetItemImage(long item) const override;
    wxListItemAttr* OnGetItemAttr(long item) const override;
    void OnSize(wxSizeEvent& event);

private:
    void Apply(const GatewayServiceListModel::RowChange& change);

    GatewayServiceListModel m_Model;
    wxDECLARE_EVENT_TABLE();
};
