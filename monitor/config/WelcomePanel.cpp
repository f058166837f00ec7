// The configuration window's welcome page (WelcomePanel.h).
#include "WelcomePanel.h"

#include <wx/statbmp.h>

#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "MakerLinks.h"
#include "StaticTextHelpers.h"
#include "wxHyperLink.h"

// Builds a static page with a bold greeting, a paragraph and two rows that each pair an icon with
// a web link. Everything is created once, during construction, and nothing here reads or writes
// the configuration. The controls are children of the page, while the nested sizers only place
// them and belong to the sizer they are added to.
const char* const kSupportSiteUrl = "https://support.corvane.com/";

WelcomePanel::WelcomePanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config, BucketConfig* pageDisk,
                           BackupJobConfig* pageJob)
    : CVMConfigurePanel(parent, owner, config, pageDisk, pageJob)
{
    WelcomePanel::Init();
}

void WelcomePanel::Init()
{
    // The base Init comes first, as the layout below hangs on the currentSizer it leaves behind.
    CVMConfigurePanel::Init();
    wxSizer* outer = currentSizer;
    outer->AddSpacer(10);
    wxBoxSizer* content = new wxBoxSizer(wxVERTICAL);

    titleText =
        new wxStaticText(this, wxID_ANY, "Welcome to Corvane", wxDefaultPosition, wxDefaultSize, 0, "staticText");
    SetStaticTextFont(titleText, 12, wxFONTWEIGHT_BOLD, 0);
    content->Add(titleText);
    content->AddSpacer(10);

    bodyText = CreateStaticText(this, wxID_ANY,
                                "You have already configured the most important settings for Corvane during the "
                                "initial setup process.\n\nUse the tree on the left hand side to navigate through the "
                                "various options available. Some useful web links are provided below to help you get "
                                "started using the software.",
                                0, 0, 430);
    content->Add(bodyText);
    content->AddSpacer(10);

    // Two columns with gaps of 10 pixels. The grid fills row by row in the order of the Add calls,
    // so each icon must be added just before its link: four items give two rows.
    wxFlexGridSizer* links = new wxFlexGridSizer(2, 10, 10);
    links->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(ImageFromVpm(kaboodle_vpm))));
    walkthroughLink = new wxHyperLink(this, wxID_ANY, "Getting started tutorial and walkthrough video",
                                      wxString::FromUTF8(MakerRedirectUrl("serverwalkthrough").GetString()),
                                      wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE, "hyperlink");
    links->Add(walkthroughLink, 0, wxALIGN_CENTER_VERTICAL);
    links->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(ImageFromVpm(chat_vpm))));
    supportLink = new wxHyperLink(this, wxID_ANY, "Corvane Support", kSupportSiteUrl, wxDefaultPosition, wxDefaultSize,
                                  wxHL_DEFAULT_STYLE, "hyperlink");
    links->Add(supportLink, 0, wxALIGN_CENTER_VERTICAL);
    content->Add(links);

    outer->Add(content, 100, wxEXPAND | wxLEFT, 20);
    // Whatever is added through currentSizer from here on lands in the indented column, below the
    // links, and not beside it in the outer sizer.
    currentSizer = content;
}
