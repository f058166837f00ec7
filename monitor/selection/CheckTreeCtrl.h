// CheckTreeCtrl: a tree whose item pictures are 32 pixels wide, a check box in the left half and
// the folder in the right half. A left click on the check box half, or the space bar on the
// selected item, sends EVT_TREECHECK_CLICKED (the control's id, the item) through the control's
// own handler at once, so that the owner sees it before the tree handles the click; the click
// itself then goes on to the tree, which selects the item. The tree keeps no check state: the
// owner changes the item's picture.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/treectrl.h>

wxDECLARE_EVENT(EVT_TREECHECK_CLICKED, wxTreeEvent);

class CheckTreeCtrl : public wxTreeCtrl {
public:
    CheckTreeCtrl() = default;
    CheckTreeCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = wxTR_HAS_BUTTONS,
                  const wxValidator& validator = wxDefaultValidator, const wxString& name = wxTreeCtrlNameStr);

    void OnMouseEvent(wxMouseEvent& event);
    void OnChar(wxKeyEvent& event);

    // Width of the check box half of an item's picture.
    static const int kCheckBoxWidth = 16;

private:
    void SendCheckClicked(const wxTreeItemId& item);

    wxDECLARE_DYNAMIC_CLASS(CheckTreeCtrl);
    wxDECLARE_EVENT_TABLE();
};
