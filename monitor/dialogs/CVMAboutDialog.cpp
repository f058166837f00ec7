// The about box (CVMAboutDialog.h).
#include "CVMAboutDialog.h"

#include <sys/utsname.h>

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "DialogImages.h"
#include "MakerLinks.h"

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
    struct utsname system;
    wxString processor = uname(&system) == 0 ? wxString(system.machine) : wxString("unknown");
    return wxString::Format("%s Linux %s", kVersionNumber, processor);
}

void CVMAboutDialog::Init()
{
    CentreOnParent();
    auto* inner = new wxBoxSizer(wxVERTICAL);
    inner->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(ProductLogo128Image())), 0, wxALIGN_CENTER | wxALL, 5);
    inner->Add(new wxStaticText(this, wxID_ANY, "Corvane Monitor"), 0, wxALIGN_CENTER | wxALL, 5);
    inner->Add(new wxStaticText(this, wxID_ANY, "Version: " + VersionText()), 0, wxALIGN_CENTER | wxALL, 5);
    auto* link = new wxHyperlinkCtrl(this, wxID_ANY, kWebAddress, kWebAddress);
    link->SetVisitedColour(*wxBLUE);
    inner->Add(link, 0, wxALIGN_CENTER | wxALL, 5);

    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(inner, 100, wxEXPAND | wxALL, 15);
    outer->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALIGN_RIGHT | wxRIGHT | wxBOTTOM, 15);
    SetSizer(outer);
    Layout();
}
