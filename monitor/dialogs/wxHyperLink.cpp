// wxHyperLink: see wxHyperLink.h.
#include "wxHyperLink.h"

#include <time.h>

#include <string>

#include <wx/filefn.h>
#include <wx/process.h>
#include <wx/utils.h>

#include "MonitorMessageBox.h"
#include "VelmorDebug.h"

namespace {

// How long after its start a failure of the desktop's opener still means that no browser came
// up; a later one is that of a browser that ran and ended.
const time_t kBrowserStartSeconds = 20;

// The desktop's opener, watched: it ends with a failure at once when no browser is set up, or
// when the one it starts cannot run (a browser that refuses to run as root, say), and it
// reports success to nobody, so only its end tells. Deletes itself when the opener has ended.
class BrowserStartWatch : public wxProcess {
public:
    explicit BrowserStartWatch(const wxString& url) : url(url), started(time(nullptr)) {}

    void OnTerminate(int, int status) override
    {
        if (status != 0 && time(nullptr) - started <= kBrowserStartSeconds) {
            VELMOR_DEBUG_PRINT(3, "The desktop's opener ended with status %d for %s", status,
                               static_cast<const char*>(url.utf8_str()));
            wxHyperLink::SayNoBrowser(url);
        }
        delete this;
    }

private:
    wxString url;
    time_t started;
};

}  // namespace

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
    // The owner's handler (the link's window or one above it) takes the click when it has one.
    // Else the link opens the address itself rather than leaving it to the toolkit's launcher,
    // which says nothing when no browser starts.
    wxWindow* parent = GetParent();
    if (parent != nullptr) {
        wxHyperlinkEvent forwarded(event);
        if (parent->GetEventHandler()->ProcessEvent(forwarded)) {
            return;
        }
    }
    ExecuteLink(event.GetURL());
}

bool wxHyperLink::ExecuteLink(const wxString& url)
{
    wxString path;
    wxString opener;
    if (wxGetEnv("PATH", &path) && wxFindFileInPath(&opener, path, "xdg-open")) {
        const std::string program(opener.utf8_str());
        const std::string address(url.utf8_str());
        const char* const arguments[] = {program.c_str(), address.c_str(), nullptr};
        auto* watch = new BrowserStartWatch(url);
        if (wxExecute(arguments, wxEXEC_ASYNC, watch) > 0) {
            return true;
        }
        delete watch;  // not started: the toolkit kept no hold of it
    }
    if (wxLaunchDefaultBrowser(url)) {
        return true;
    }
    SayNoBrowser(url);
    return false;
}

void wxHyperLink::SayNoBrowser(const wxString& url)
{
    ShowMonitorMessageBox("No web browser could be started. To see this page, open its address in a browser:\n\n" + url,
                          "No Web Browser", wxOK | wxICON_INFORMATION);
}
