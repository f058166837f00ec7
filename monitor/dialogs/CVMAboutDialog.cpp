// The about box (CVMAboutDialog.h).
#include "CVMAboutDialog.h"

#include <sys/utsname.h>

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "MakerLinks.h"
#include "StaticTextHelpers.h"
#include "wxHyperLink.h"

// Fills the about box in one pass: the constructor runs Init, which stacks logo, name, version
// text and link in one sizer and sets that column above the OK button in another.
const char* const CVMAboutDialog::kWebAddress = kMakerWebAddress;

namespace {

const char kVersionNumber[] = "1.0.0";

}  // namespace

CVMAboutDialog::CVMAboutDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                               const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
    Init();
}

wxString CVMAboutDialog::VersionText()
{
    // The processor is the one the running kernel reports; system is uninitialised until uname
    // fills it, so it is read only when the call succeeded.
    struct utsname system;
    wxString processor = uname(&system) == 0 ? wxString(system.machine) : wxString("unknown");
    return wxString::Format("%s Linux %s", kVersionNumber, processor);
}

void CVMAboutDialog::Init()
{
    CentreOnParent();
    auto* inner = new wxBoxSizer(wxVERTICAL);
    inner->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(ImageFromVpm(logo128_vpm))), 0, wxALIGN_CENTER | wxALL, 5);
    inner->Add(CreateStaticText(this, wxID_ANY, "Corvane Monitor", 0, 0, 0), 0, wxALIGN_CENTER | wxALL, 5);
    inner->Add(CreateStaticText(this, wxID_ANY, "Version: " + VersionText(), 0, 0, 0), 0, wxALIGN_CENTER | wxALL, 5);
    inner->Add(new wxHyperLink(this, wxID_ANY, kWebAddress, kWebAddress), 0, wxALIGN_CENTER | wxALL, 5);

    auto* outer = new wxBoxSizer(wxVERTICAL);
    // The column takes all spare height, which keeps OK in the bottom right corner at whatever
    // size the caller asked for; nothing here fits the dialog to its contents.
    outer->Add(inner, 100, wxEXPAND | wxALL, 15);
    outer->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALIGN_RIGHT | wxRIGHT | wxBOTTOM, 15);
    SetSizer(outer);
    Layout();
}
