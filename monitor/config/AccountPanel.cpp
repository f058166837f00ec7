// The configuration window's account page (AccountPanel.h).
#include "AccountPanel.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

#include "AmazonAccountsMiniPanel.h"
#include "CVMConfigureDialog.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "StaticTextHelpers.h"

// Builds the account page from the storage accounts group and a button for erasing the
// configuration, then hands the real work on. Data transfer in both directions goes to the group,
// and a click on the button, matched by ID_LOGOUT in this table, goes to the owning dialog.
wxBEGIN_EVENT_TABLE(AccountPanel, SettingsPanel) EVT_BUTTON(AccountPanel::ID_LOGOUT, AccountPanel::OnLogout)
    wxEND_EVENT_TABLE()

        AccountPanel::AccountPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                   BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // Virtual calls do not reach a subclass during construction, so an override of Init further
    // down would not run from here.
    AccountPanel::Init();
}

wxBitmap AccountPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(kgpg_identity_vpm));
}

void AccountPanel::Init()
{
    SettingsPanel::Init();
    currentSizer->AddSpacer(10);
    // Created as a child window, so wxWidgets destroys it with the page and the pointer must not
    // be deleted here. Both transfer methods dereference it unchecked and so depend on Init having
    // run.
    accounts = new AmazonAccountsMiniPanel(this, dialog, configuration);
    currentSizer->Add(accounts, 0, wxEXPAND);
    currentSizer->AddSpacer(10);

    // Two columns with 10-pixel gaps: the label fills the first cell, and the button with its
    // explanation stacked below shares the second.
    auto* grid = new wxFlexGridSizer(2, 10, 10);
    grid->Add(new wxStaticText(this, wxID_ANY, "Remove Configuration:"), 0, wxALIGN_RIGHT);
    auto* column = new wxBoxSizer(wxVERTICAL);
    logoutButton = new wxButton(this, ID_LOGOUT, "Remove Configuration");
    column->Add(logoutButton, 0);
    column->AddSpacer(5);
    column->Add(CreateStaticText(this, wxID_ANY,
                                 "Removing the configuration will remove all of your Corvane configuration settings "
                                 "from this computer and run the First Time Setup Wizard.",
                                 8, 0, 350));
    grid->Add(column);
    currentSizer->Add(grid, 0, wxEXPAND | wxALL, 5);
}

bool AccountPanel::TransferDataToWindow()
{
    return accounts->TransferDataToWindow();
}

bool AccountPanel::TransferDataFromWindow()
{
    return accounts->TransferDataFromWindow();
}

void AccountPanel::OnLogout(wxCommandEvent&)
{
    dialog->Logout();
}
