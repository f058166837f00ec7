// wxHyperLink: see wxHyperLink.h.
#include "wxHyperLink.h"

#include <wx/utils.h>

wxHyperLink::wxHyperLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url,
                         const wxPoint& position, const wxSize& size, long style, const wxString& name)
    : wxHyperlinkCtrl(parent, id, label, url, position, size, style, name)
{
    SetVisitedColour(*wxBLUE);
    Bind(wxEVT_HYPERLINK, &wxHyperLink::OnLinkClicked, this);
}

void wxHyperLink::OnLinkClicked(wxHyperlinkEvent& event)
{
    SetVisited(false);
    // The owner's handler, or else the toolkit's default (the browser), takes the click.
    event.Skip();
}

bool wxHyperLink::ExecuteLink(const wxString& url)
{
    return wxLaunchDefaultBrowser(url);
}
