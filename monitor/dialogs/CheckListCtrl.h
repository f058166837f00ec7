// CheckListCtrl: a sortable list whose rows carry a check picture that the user toggles with the
// mouse or the space bar. The control holds no check state: the owner sets each row's image (the
// check pictures among the embedded images) and handles EVT_LISTCHECK_CLICKED, bound with the
// list's id, to change it. A click on a row's icon, and the space bar for each selected row in
// row order, send one such event carrying the row's index; the event is processed at once,
// before the click or key handling returns.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/listctrl.h>

#include "SortableListCtrl.h"

// A row's check picture was clicked (or the space bar pressed on a selected row); GetIndex() is
// the row. Its type number is made at start-up.
wxDECLARE_EVENT(EVT_LISTCHECK_CLICKED, wxListEvent);

class CheckListCtrl : public SortableListCtrl {
public:
    // For creation by name.
    CheckListCtrl() = default;
    CheckListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = wxLC_REPORT,
                  const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListCtrlNameStr);

    void OnChar(wxKeyEvent& event);
    void OnMouseEvent(wxMouseEvent& event);

private:
    void SendCheckClicked(long row);

    wxDECLARE_DYNAMIC_CLASS(CheckListCtrl);
    wxDECLARE_EVENT_TABLE();
};
