// The tree with check boxes in its item pictures (see the header).
#include "CheckTreeCtrl.h"

wxDEFINE_EVENT(EVT_TREECHECK_CLICKED, wxTreeEvent);

wxIMPLEMENT_DYNAMIC_CLASS(CheckTreeCtrl, wxTreeCtrl);

wxBEGIN_EVENT_TABLE(CheckTreeCtrl, wxTreeCtrl) EVT_LEFT_DOWN(CheckTreeCtrl::OnMouseEvent)
    EVT_CHAR(CheckTreeCtrl::OnChar) wxEND_EVENT_TABLE()

        CheckTreeCtrl::CheckTreeCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size,
                                     long style, const wxValidator& validator, const wxString& name)
    : wxTreeCtrl(parent, id, position, size, style, validator, name)
{
}

void CheckTreeCtrl::SendCheckClicked(const wxTreeItemId& item)
{
    wxTreeEvent clicked(EVT_TREECHECK_CLICKED, this, item);
    clicked.SetId(GetId());
    GetEventHandler()->ProcessEvent(clicked);
}

// A point on the picture whose point 16 pixels to the right is still on a picture lies in the
// left (check box) half of the 32-pixel picture.
void CheckTreeCtrl::OnMouseEvent(wxMouseEvent& event)
{
    int flags = 0;
    wxTreeItemId item = HitTest(event.GetPosition(), flags);
    if (item.IsOk() && (flags & wxTREE_HITTEST_ONITEMICON) != 0) {
        int rightFlags = 0;
        wxTreeItemId right = HitTest(event.GetPosition() + wxPoint(kCheckBoxWidth, 0), rightFlags);
        if (right.IsOk() && (rightFlags & wxTREE_HITTEST_ONITEMICON) != 0) {
            SendCheckClicked(right);
        }
    }
    event.Skip();
}

void CheckTreeCtrl::OnChar(wxKeyEvent& event)
{
    if (event.GetKeyCode() == WXK_SPACE) {
        wxTreeItemId selected = GetSelection();
        if (selected.IsOk()) {
            SendCheckClicked(selected);
        }
        return;
    }
    event.Skip();
}
