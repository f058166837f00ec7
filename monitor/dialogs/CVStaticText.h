// CVStaticText: the label class of the whole monitor. A release of the left mouse button over the
// label acts as a click on a button with the label's id: the button event is queued on the label
// and, as the label handles no button events itself, reaches the handlers of its parent windows
// from the event loop, after the mouse handling has returned.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/stattext.h>

class CVStaticText : public wxStaticText {
public:
    CVStaticText(wxWindow* parent, int id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = wxStaticTextNameStr);

    void OnMouse(wxMouseEvent& event);

private:
    wxDECLARE_EVENT_TABLE();
};
