// CheckListCtrl: check clicks by mouse and space bar (see CheckListCtrl.h).
#include "CheckListCtrl.h"

#include <vector>

wxDEFINE_EVENT(EVT_LISTCHECK_CLICKED, wxListEvent);

wxIMPLEMENT_DYNAMIC_CLASS(CheckListCtrl, SortableListCtrl);

// clang-format off
wxBEGIN_EVENT_TABLE(CheckListCtrl, SortableListCtrl)
    EVT_CHAR(CheckListCtrl::OnChar)
    EVT_LEFT_DOWN(CheckListCtrl::OnMouseEvent)
wxEND_EVENT_TABLE()
// clang-format on

CheckListCtrl::CheckListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size,
                             long style, const wxValidator& validator, const wxString& name)
    : SortableListCtrl(parent, id, position, size, style, validator, name)
{
}

void CheckListCtrl::SendCheckClicked(long row)
{
    wxListEvent clicked(EVT_LISTCHECK_CLICKED, GetId());
    clicked.SetEventObject(this);
    clicked.SetIndex(row);
    GetEventHandler()->ProcessEvent(clicked);
}

void CheckListCtrl::OnChar(wxKeyEvent& event)
{
    if (event.GetKeyCode() != WXK_SPACE) {
        event.Skip();
        return;
    }
    // The selected rows are taken before the first event: an owner that changes the selection
    // while handling one row must not make a row be toggled twice or skipped.
    std::vector<long> rows;
    for (long row = GetFirstSelected(); row != -1; row = GetNextSelected(row)) {
        rows.push_back(row);
    }
    for (long row : rows) {
        SendCheckClicked(row);
    }
}

void CheckListCtrl::OnMouseEvent(wxMouseEvent& event)
{
    int flags = 0;
    long row = HitTest(event.GetPosition(), flags);
    if (row != wxNOT_FOUND && (flags & wxLIST_HITTEST_ONITEMICON) != 0) {
        SendCheckClicked(row);
    }
    // The click also selects the row.
    event.Skip();
}
