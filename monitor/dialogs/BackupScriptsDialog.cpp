// The backup scripts dialog; see BackupScriptsDialog.h.
#include "BackupScriptsDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVStaticText.h"
#include "StaticTextHelpers.h"

namespace {

// Builds a form of three script fields and moves their texts between the controls and one job's
// configuration, as UTF-8 in both directions. For each script AddScriptField adds four cells to
// the two-column grid: the label, the field, an empty cell and the note, which therefore sits
// under the field. The constructor creates the fields first and then loads them, since both
// transfer methods use the field pointers unchecked. Saving goes through TransferDataFromWindow,
// which PersistChanges calls.
wxTextCtrl* AddScriptField(wxWindow* parent, wxFlexGridSizer* grid, const char* label, const char* note)
{
    grid->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    wxTextCtrl* field = new wxTextCtrl(parent, wxID_ANY);
    grid->Add(field, 1, wxEXPAND | wxALL, 5);
    grid->AddSpacer(0);
    grid->Add(CreateStaticText(parent, wxID_ANY, note, 8, 0, 292), 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);
    return field;
}

}  // namespace

BackupScriptsDialog::BackupScriptsDialog(wxWindow* parent, BackupJobConfig* job)
    : wxDialog(parent, wxID_ANY, "Backup Script Configuration", wxDefaultPosition, wxSize(700, 600)), m_Job(job)
{
    // Checked before any control is made, because the load at the end of the constructor
    // dereferences the job.
    if (job == nullptr) {
        CV_THROW(xAssertFailed, "job != NULL");
    }
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    wxStaticBoxSizer* box = new wxStaticBoxSizer(wxVERTICAL, this, "Pre/Post Backup Scripts");
    wxFlexGridSizer* grid = new wxFlexGridSizer(2, 0, 0);
    // Only the field column takes up extra width; the labels keep theirs.
    grid->AddGrowableCol(1);
    m_PreBackup = AddScriptField(box->GetStaticBox(), grid, "Pre-backup Script:",
                                 "Specifiy the script to run before execution of the backup job.  Failure (indicated "
                                 "by non-zero value) will result in a failed backup");
    m_PostBackup = AddScriptField(box->GetStaticBox(), grid, "Post-backup Script:",
                                  "Specifiy the script to run after successful execution of the backup job.");
    m_Failure = AddScriptField(box->GetStaticBox(), grid, "Failure Script:",
                               "Specifiy the script to run in case of a failure. This script will only run if a "
                               "failure occurs during the backup process or if a backup is cancelled by the user");
    box->Add(grid, 1, wxEXPAND | wxALL, 5);
    sizer->Add(box, 1, wxEXPAND | wxALL, 10);
    wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
    wxButton* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);
    SetSizer(sizer);
    // wxDialog loads the fields again when it is shown; this earlier call fills them for code that
    // uses them before ShowModal.
    TransferDataToWindow();
    sizer->Fit(this);
    Centre();
}

bool BackupScriptsDialog::TransferDataToWindow()
{
    // ChangeValue, unlike SetValue, sends no text event, so loading does not look like typing.
    m_PreBackup->ChangeValue(wxString::FromUTF8(m_Job->preBackupScript.value.GetString()));
    m_PostBackup->ChangeValue(wxString::FromUTF8(m_Job->postBackupScript.value.GetString()));
    m_Failure->ChangeValue(wxString::FromUTF8(m_Job->failureBackupScript.value.GetString()));
    return true;
}

bool BackupScriptsDialog::TransferDataFromWindow()
{
    // The utf8_str buffer lives until the end of the statement, so the pointer stays valid
    // throughout the Set call. wxDialog's standard handling of OK also calls this method before it
    // closes.
    m_Job->preBackupScript.Set(CStr(m_PreBackup->GetValue().utf8_str().data()));
    m_Job->postBackupScript.Set(CStr(m_PostBackup->GetValue().utf8_str().data()));
    m_Job->failureBackupScript.Set(CStr(m_Failure->GetValue().utf8_str().data()));
    return true;
}

void BackupScriptsDialog::PersistChanges()
{
    TransferDataFromWindow();
}
