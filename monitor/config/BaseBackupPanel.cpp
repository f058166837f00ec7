// The backup pages' job creation and import (BaseBackupPanel.h).
#include "BaseBackupPanel.h"

#include <memory>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include "BackupJobFile.h"
#include "CVException.h"
#include "CVMConfigureDialog.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ExceptionMessageBox.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"

namespace {

// Provides the job creation and import boxes that the backup pages share, along with the plain
// file-by-file page built from them. A derived page passes its job kind to the constructor, and
// its Init calls BuildJobBoxes, which creates the controls and binds them to the handlers. Both
// handlers end in a call to the dialog, which creates the job on the page's disk with the stored
// kind. That kind is what separates the jobs of the vault page from those of the simple page.
const char kImportErrorText[] = "Backup Import Error";

// An image beside an 8-point explanation wrapped at 430 pixels: the first row of every box of
// the backup pages.
wxSizer* ExplanationRow(wxWindow* parent, const wxImage& image, const wxString& text)
{
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(parent, wxID_ANY, wxBitmap(image)));
    row->AddSpacer(10);
    row->Add(CreateStaticText(parent, wxID_ANY, text, 8, wxFONTWEIGHT_NORMAL, 430));
    return row;
}

}  // namespace

// Stores the job kind and builds no controls. The derived page has to call BuildJobBoxes itself,
// which leaves it free to show something else instead, as the vault page does when old jobs exist
// without a vault.
BaseBackupPanel::BaseBackupPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                 BucketConfig* pageDisk, BackupJobConfig* pageJob, BackupJobType kind)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob), jobKind(kind)
{
}

// Appends to currentSizer, so the page must run SettingsPanel::Init first. Anything the page adds
// later appears below these two boxes.
void BaseBackupPanel::BuildJobBoxes()
{
    wxStaticBoxSizer* createBox = new wxStaticBoxSizer(wxVERTICAL, this, "Create a new Backup Job");
    wxBoxSizer* createInner = new wxBoxSizer(wxVERTICAL);
    createInner->Add(ExplanationRow(this, ImageFromVpm(newjob32_vpm),
                                    "Usually you will only need a single backup job, but you can create additional "
                                    "backup jobs if needed."));
    createInner->AddSpacer(5);
    wxBoxSizer* nameRow = new wxBoxSizer(wxHORIZONTAL);
    nameRow->Add(CreateStaticText(this, wxID_ANY, "Job Name:", 0, 0, 0), 0, wxALIGN_CENTER_VERTICAL);
    nameRow->AddSpacer(5);
    // Without wxTE_PROCESS_ENTER the field would not send wxEVT_TEXT_ENTER, and the binding below
    // would have no effect.
    jobNameField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    // Proportion 1 gives the spare width of the row to the name field, while the label and button
    // keep their own size.
    nameRow->Add(jobNameField, 1, wxALIGN_CENTER_VERTICAL);
    nameRow->AddSpacer(5);
    createButton = new wxButton(this, wxID_ANY, "Create");
    nameRow->Add(createButton, 0, wxALIGN_CENTER_VERTICAL);
    createInner->Add(nameRow, 0, wxEXPAND);
    createBox->Add(createInner, 0, wxEXPAND | wxALL, 5);
    currentSizer->Add(createBox, 0, wxEXPAND);

    currentSizer->AddSpacer(10);

    wxStaticBoxSizer* importBox = new wxStaticBoxSizer(wxVERTICAL, this, "Import a Backup Job");
    wxBoxSizer* importInner = new wxBoxSizer(wxVERTICAL);
    importInner->Add(ExplanationRow(this, ImageFromVpm(filesave32_vpm),
                                    "If you have previously exported a backup job configuration to a file you can "
                                    "import it again here. A new backup job will be created with the imported "
                                    "settings."));
    importInner->AddSpacer(5);
    importButton = new wxButton(this, wxID_ANY, "Import from file...");
    importInner->Add(importButton, 0, wxALIGN_RIGHT);
    importBox->Add(importInner, 0, wxEXPAND | wxALL, 5);
    currentSizer->Add(importBox, 0, wxEXPAND);

    // The button and the Enter key share one handler, so both get the same check for an empty
    // name.
    createButton->Bind(wxEVT_BUTTON, &BaseBackupPanel::OnCreateBackup, this);
    jobNameField->Bind(wxEVT_TEXT_ENTER, &BaseBackupPanel::OnCreateBackup, this);
    importButton->Bind(wxEVT_BUTTON, &BaseBackupPanel::OnImportBackup, this);
}

void BaseBackupPanel::OnCreateBackup(wxCommandEvent&)
{
    // Taken as typed: blanks are a name too.
    std::string name(jobNameField->GetValue().utf8_str());
    // Only a zero-length name is refused; the user stays on the page and can type another.
    if (name.empty()) {
        ShowMonitorMessageBox("Please enter a name for your Backup Job", "No Backup Job name provided",
                              wxOK | wxICON_EXCLAMATION | wxCENTRE, this);
        return;
    }
    dialog->CreateBackupJob(disk, name.c_str(), jobKind);
    // ChangeValue empties the field without sending a text event, which SetValue would do.
    jobNameField->ChangeValue(wxEmptyString);
}

void BaseBackupPanel::OnImportBackup(wxCommandEvent&)
{
    BackupJobFileRequest request;
    request.title = "Choose a backup configuration to import...";
    wxString path = ChooseBackupJobFile(this, request);
    // An empty path means that no file was chosen, so the handler ends without a message.
    if (path.IsEmpty()) {
        return;
    }
    // Holds the imported job until it is handed to the dialog. The release() in that call gives up
    // ownership whether or not the dialog then reports success, so the job must not be used here
    // afterwards.
    std::unique_ptr<BackupJobConfig> imported;
    try {
        imported.reset(ImportBackupJobFile(path.utf8_str()));
    } catch (CVException& e) {
        // A failed import is logged and shown, and the handler returns before the dialog is asked
        // for a job, so the disk is unchanged.
        e.AddStackTrace("BaseBackupPanel", __LINE__, "OnImportBackup");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "%s", kImportErrorText);
        ShowExceptionMessageBox(ExceptionError, e, kImportErrorText, nullptr);
        return;
    }
    // The window reports its own failures; success is told only when the service took the job.
    if (dialog->CreateBackupJobWithConfig(disk, imported.release(), jobKind)) {
        ShowMonitorMessageBox("Backup Configuration Imported Successfully", "Import successful", wxOK | wxCENTRE, this);
    }
}

// Passes a null job, as the page belongs to a disk and not to one job, and fixes the kind to
// file-by-file for both created and imported jobs.
SimpleBackupPanel::SimpleBackupPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                     BucketConfig* pageDisk)
    : BaseBackupPanel(parent, owner, config, pageDisk, nullptr, BackupJobTypeFileByFile)
{
    SimpleBackupPanel::Init();
}

// Starts with SettingsPanel::Init, since BuildJobBoxes adds to the page's sizer.
void SimpleBackupPanel::Init()
{
    SettingsPanel::Init();
    BuildJobBoxes();
}

const char* SimpleBackupPanel::GetPanelName()
{
    return "Automatic Backup";
}

wxBitmap SimpleBackupPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(autobackup_vpm));
}

const char* SimpleBackupPanel::GetPanelDesc()
{
    return "The Simple Backup feature allows you to backup files to your Network Drive. The new Backup Vault feature "
           "provides faster, more efficient backups into a separate Backup Vault.";
}
