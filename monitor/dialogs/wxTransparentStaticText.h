// wxTransparentStaticText: a static text that carries one extra integer of style flags and can be
// created by its class name through the toolkit's run-time class information (for window
// descriptions that name it). It paints as a plain static text.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/stattext.h>

class wxTransparentStaticText : public wxStaticText {
public:
    // For creation by name; Create makes the window.
    wxTransparentStaticText() = default;

    // Stores extraFlags and creates the static text.
    bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& position = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0, long extraFlags = 0,
                const wxString& name = wxStaticTextNameStr);

    long GetExtraFlags() const { return extraFlags; }

private:
    long extraFlags = 0;

    wxDECLARE_DYNAMIC_CLASS(wxTransparentStaticText);
    wxDECLARE_EVENT_TABLE();
};
