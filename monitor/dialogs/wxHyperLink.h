// wxHyperLink: the program's hyperlink control. A visited link keeps the colour of an unvisited
// one: its visited colour is the toolkit's stock blue, and as the native GTK 3 link ignores that
// colour, a click also leaves the link unvisited. A click that its window does not handle opens
// the URL in the default web browser.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/hyperlink.h>

class wxHyperLink : public wxHyperlinkCtrl {
public:
    wxHyperLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url,
                const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxHL_DEFAULT_STYLE, const wxString& name = wxHyperlinkCtrlNameStr);

    // Opens url in the default web browser; false when it could not.
    static bool ExecuteLink(const wxString& url);

private:
    void OnLinkClicked(wxHyperlinkEvent& event);
};
