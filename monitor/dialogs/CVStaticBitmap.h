// CVStaticBitmap: a picture that acts as a button (the setup wizard's pictures beside the buttons
// that choose the same option). A release of the left mouse button over it queues a button event
// with its id, which reaches the handlers of its parent windows from the event loop.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/statbmp.h>

class CVStaticBitmap : public wxStaticBitmap {
public:
    CVStaticBitmap(wxWindow* parent, int id, const wxBitmap& bitmap, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, long style = 0,
                   const wxString& name = wxStaticBitmapNameStr);

    void OnMouse(wxMouseEvent& event);

private:
    wxDECLARE_EVENT_TABLE();
};
