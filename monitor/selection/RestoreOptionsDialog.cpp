/*
 * Shows two option bits as check boxes and folds the answers back into the full set of bits.
 * wxWidgets calls TransferDataToWindow when the dialog opens and TransferDataFromWindow when OK is
 * pressed, so after Cancel the options are still those the caller passed in. The bit arithmetic is
 * left to the restore logic.
 */
#include "RestoreOptionsDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>

#include "RestoreDialogLogic.h"

RestoreOptionsDialog::RestoreOptionsDialog(wxWindow* parent, BackupFileOptions optionsIn)
    : wxDialog(parent, wxID_ANY, "Restore Options", wxDefaultPosition, wxSize(500, 250),
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog"),
      options(optionsIn)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* column = new wxBoxSizer(wxVERTICAL);
    missingOnlyCheck = new wxCheckBox(this, wxID_ANY, "Only restore files that are missing from the destination folder");
    column->Add(missingOnlyCheck);
    column->AddSpacer(10);
    securityCheck = new wxCheckBox(this, wxID_ANY, "Restore owner, group, and security attributes for files");
    column->Add(securityCheck);
    column->AddSpacer(10);
    top->Add(column, 0, wxALL, 10);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // The stock ids let wxDialog close itself with the matching result, so no handlers are bound
    // here.
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT);
    SetSizer(top);
    Layout();
    // Fit replaces the size given to the base class with what the sizer needs; centring follows
    // because it depends on the final size.
    Fit();
    CentreOnParent();
}

bool RestoreOptionsDialog::TransferDataToWindow()
{
    RestoreOptionChecks checks = RestoreOptionChecksFor(options);
    missingOnlyCheck->SetValue(checks.missingOnly);
    securityCheck->SetValue(checks.restoreSecurity);
    return true;
}

bool RestoreOptionsDialog::TransferDataFromWindow()
{
    RestoreOptionChecks checks;
    checks.missingOnly = missingOnlyCheck->GetValue();
    checks.restoreSecurity = securityCheck->GetValue();
    options = RestoreOptionsFromChecks(options, checks);
    return true;
}
