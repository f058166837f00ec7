// SortableListCtrl: header clicks (see SortableListCtrl.h).
#include "SortableListCtrl.h"

// A header click first updates the inherited sort state and then calls the virtual Sort, so a
// subclass's override already sees the new column and direction.
wxIMPLEMENT_DYNAMIC_CLASS(SortableListCtrl, wxListView);

// clang-format off
wxBEGIN_EVENT_TABLE(SortableListCtrl, wxListView)
    EVT_LIST_COL_CLICK(wxID_ANY, SortableListCtrl::OnListColumnClick)
wxEND_EVENT_TABLE()
// clang-format on

SortableListCtrl::SortableListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size,
                                   long style, const wxValidator& validator, const wxString& name)
    : wxListView(parent, id, position, size, style, validator, name)
{
}

void SortableListCtrl::OnListColumnClick(wxListEvent& event)
{
    ColumnClicked(event.GetColumn());
    Sort();
}

// Empty rather than pure virtual, because wxIMPLEMENT_DYNAMIC_CLASS has to be able to create this
// class itself.
void SortableListCtrl::Sort() {}
