// CVStaticText: a label that turns a click into a button click (see CVStaticText.h).
#include "CVStaticText.h"

// clang-format off
wxBEGIN_EVENT_TABLE(CVStaticText, wxStaticText)
    EVT_LEFT_UP(CVStaticText::OnMouse)
wxEND_EVENT_TABLE()
// clang-format on

CVStaticText::CVStaticText(wxWindow* parent, int id, const wxString& label, const wxPoint& pos, const wxSize& size,
                           long style, const wxString& name)
    : wxStaticText(parent, id, label, pos, size, style, name)
{
}

void CVStaticText::OnMouse(wxMouseEvent&)
{
    // Queued, not processed here: the handler may close the window the click came from. The
    // mouse event is consumed.
    wxCommandEvent click(wxEVT_BUTTON, GetId());
    AddPendingEvent(click);
}
