// CVStaticBitmap: a picture that turns a click into a button click (see CVStaticBitmap.h).
#include "CVStaticBitmap.h"

// clang-format off
wxBEGIN_EVENT_TABLE(CVStaticBitmap, wxStaticBitmap)
    EVT_LEFT_UP(CVStaticBitmap::OnMouse)
wxEND_EVENT_TABLE()
// clang-format on

CVStaticBitmap::CVStaticBitmap(wxWindow* parent, int id, const wxBitmap& bitmap, const wxPoint& pos,
                               const wxSize& size, long style, const wxString& name)
    : wxStaticBitmap(parent, id, bitmap, pos, size, style, name)
{
}

void CVStaticBitmap::OnMouse(wxMouseEvent&)
{
    // Queued, not processed here: the handler may close the window the click came from. The
    // mouse event is consumed.
    wxCommandEvent click(wxEVT_BUTTON, GetId());
    AddPendingEvent(click);
}
