// CompletePage: the setup wizards' last page.
#include "CompletePage.h"

#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "EmbeddedImages.h"
#include "ImageFromVpm.h"

// Builds a page that collects nothing: the type given here selects its title and text, and its
// transfer methods simply succeed, so pressing Finish goes straight on to the wizard's Finish.
CompletePage::CompletePage(CVMSetupWizard* wizard, ICVManager* manager, CompletePageType type)
    : CVMSetupWizardPage(wizard, manager), m_Type(type)
{
    // Must follow the setting of m_Type, which the title and the text both read while the controls
    // are built.
    Init();
}

wxString CompletePage::GetPageTitle() const
{
    return m_Type == cptInitialSetup ? "Initial Setup Complete" : "Online Disk Created";
}

wxBitmap CompletePage::GetPageBitmap() const
{
    return PageBitmap(logo48_vpm);
}

const char* CompletePage::TextFor(CompletePageType type)
{
    if (type == cptInitialSetup) {
        return "You have completed the initial setup for Corvane.  Your choices will be applied when you click "
               "Finish.  You can use the configuration dialog to make additional changes.";
    }
    return "You have completed setting up this online disk. You can configure the network drive and automatic "
           "backup features for this disk in the configuration dialog.";
}

void CompletePage::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(20);
    auto* grid = new wxFlexGridSizer(2, 20, 5);
    grid->Add(new wxStaticBitmap(this, wxID_ANY, PageBitmap(apply_vpm)));
    auto* text = new wxStaticText(this, wxID_ANY, TextFor(m_Type));
    // Wrapped before it joins the grid, so that the layout measures the broken lines and not one
    // long line.
    text->Wrap(400);
    grid->Add(text);
    content->Add(grid);
}
