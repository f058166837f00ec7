// The configuration window's panel bases (CVMConfigurePanel.h).
#include "CVMConfigurePanel.h"

#include <wx/statbmp.h>

#include "CVStaticText.h"
#include "StaticTextHelpers.h"

// Builds the sizer skeleton that page controls are added to. Construction only stores the
// pointers; the layout comes from Init, where the settings variant runs the base step first and
// then moves currentSizer inward.
CVMConfigurePanel::CVMConfigurePanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                     BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      dialog(owner), configuration(config), disk(pageDisk), job(pageJob)
{
}

void CVMConfigurePanel::Init()
{
    currentSizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(currentSizer);
}

// Calls the pure virtual getters for picture, name and description, so it can't run while only
// this class's own constructor is active.
void SettingsPanel::Init()
{
    CVMConfigurePanel::Init();
    // Kept because currentSizer is redirected at the end, while the content still has to be added
    // to the panel's own sizer.
    wxSizer* outer = currentSizer;
    outer->AddSpacer(5);
    wxBoxSizer* content = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer* header = new wxBoxSizer(wxHORIZONTAL);
    header->Add(
        new wxStaticBitmap(this, wxID_ANY, GetPanelImage(), wxDefaultPosition, wxDefaultSize, 0, "staticBitmap"), 0,
        wxALIGN_CENTER_VERTICAL);
    header->AddSpacer(5);
    wxBoxSizer* texts = new wxBoxSizer(wxVERTICAL);
    nameText = CreateStaticText(this, wxID_ANY, wxString::FromUTF8(GetPanelName()), 12, wxFONTWEIGHT_NORMAL, 0);
    texts->Add(nameText);
    descriptionText = CreateStaticText(this, wxID_ANY, wxString::FromUTF8(GetPanelDesc()), 8, wxFONTWEIGHT_NORMAL, 460);
    texts->Add(descriptionText);
    header->Add(texts, 0, wxALIGN_CENTER_VERTICAL);

    content->Add(header, 0, wxEXPAND);
    content->AddSpacer(20);
    outer->Add(content, 100, wxEXPAND | wxLEFT | wxRIGHT, 20);
    currentSizer = content;
}
