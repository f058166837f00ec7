// SortableListCtrl: a report list that remembers which column the user sorts by and in which
// direction (ListSortState's fields) and leaves the sorting itself to its subclasses: a header
// click updates the state and calls Sort(), which subclasses that show sortable data override.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/listctrl.h>

#include "ListSortState.h"

class SortableListCtrl : public wxListView, public ListSortState {
public:
    // For creation by name.
    SortableListCtrl() = default;
    SortableListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position = wxDefaultPosition,
                     const wxSize& size = wxDefaultSize, long style = wxLC_REPORT,
                     const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListCtrlNameStr);

    void OnListColumnClick(wxListEvent& event);

    // Sorts the rows by sortColumn, ascending or not; this list sorts nothing.
    virtual void Sort();

private:
    wxDECLARE_DYNAMIC_CLASS(SortableListCtrl);
    wxDECLARE_EVENT_TABLE();
};
