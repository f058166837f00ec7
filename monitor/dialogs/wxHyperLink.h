// wxHyperLink: the program's hyperlink control. A visited link keeps the colour of an unvisited
// one: its visited colour is the toolkit's stock blue, and as the native GTK 3 link ignores that
// colour, a click also leaves the link unvisited. A click that its window does not handle opens
// the URL in the default web browser through ExecuteLink, so a dialog's link says so when no
// browser starts, as the main window's do. ExecuteLink is the program's way to open an address in a
// browser and say so when none starts.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/hyperlink.h>

class wxHyperLink : public wxHyperlinkCtrl {
public:
    wxHyperLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url,
                const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxHL_DEFAULT_STYLE, const wxString& name = wxHyperlinkCtrlNameStr);

    // Opens url in the default web browser: through the desktop's opener, watched, else the
    // toolkit's own launcher. When no browser starts (the opener fails soon after its start, or
    // nothing could be launched) the user is told in a box with the address to open; false only
    // when nothing could be launched at all.
    static bool ExecuteLink(const wxString& url);
    // The box that says no browser could be started, with the address to open.
    static void SayNoBrowser(const wxString& url);

private:
    void OnLinkClicked(wxHyperlinkEvent& event);
};
