// SetupStartPage: the welcome page and its Internet check on Next.
#include "SetupStartPage.h"

#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "StaticTextHelpers.h"

SetupStartPage::SetupStartPage(CVMSetupWizard* wizard, ICVManager* manager) : CVMSetupWizardPage(wizard, manager)
{
    Init();
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &SetupStartPage::OnWizardPageChanging, this);
}

wxBitmap SetupStartPage::GetPageBitmap() const
{
    return PageBitmap(logo48_vpm);
}

void SetupStartPage::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(20);
    content->Add(CreateStaticText(
        this, wxID_ANY, "This wizard will guide you through the initial setup process for your online backup.", 0, 0,
        450));
    content->AddSpacer(5);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "Corvane has many advanced features and options available. We've included the most "
                                  "important ones in this initial setup process. After completing the initial setup "
                                  "you can see all of the options and change your settings at any time in the Corvane "
                                  "configuration dialog.",
                                  0, 0, 450));
    content->AddSpacer(20);
    auto* heading = new wxStaticText(this, wxID_ANY, "Corvane Setup Steps");
    SetStaticTextFont(heading, 12, wxFONTWEIGHT_BOLD, 0);
    content->Add(heading);
    content->AddSpacer(10);
    auto* steps = new wxBoxSizer(wxVERTICAL);
    auto* grid = new wxFlexGridSizer(2, 10, 10);
    struct Step {
        uint32_t* picture;
        const char* label;
    };
    for (const Step& step : {Step{trashcan_empty_vpm, "1. Connect to or create an Online Disk"},
                             Step{autobackup_vpm, "2. Configure Automatic Backup"}}) {
        grid->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(ImageFromVpm(step.picture), -1, 1.0)), 0,
                  wxALIGN_CENTER_VERTICAL);
        auto* label = new wxStaticText(this, wxID_ANY, step.label);
        SetStaticTextFont(label, 12, 0, 0);
        grid->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    }
    steps->Add(grid);
    steps->AddSpacer(10);
    content->Add(steps);
}

void SetupStartPage::OnWizardPageChanging(wxWizardEvent& event)
{
    if (event.GetDirection()) {
        m_Wizard->UpdateOnlineStatus();
    }
    event.Skip();
}
