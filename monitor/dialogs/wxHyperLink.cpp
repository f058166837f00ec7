// wxHyperLink: see wxHyperLink.h.
#include "wxHyperLink.h"

#include <wx/utils.h>

wxHyperLink::wxHyperLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url,
                         const wxPoint& position, const wxSize& size, long style, const wxString& name)
    : wxHyperlinkCtrl(parent, id, label, url, position, size, style, name)
{
    SetVisitedColour(*wxBLUE);
}

bool wxHyperLink::ExecuteLink(const wxString& url)
{
    return wxLaunchDefaultBrowser(url);
}
