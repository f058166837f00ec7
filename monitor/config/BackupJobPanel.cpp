// The page of one backup job (BackupJobPanel.h).
#include "BackupJobPanel.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>

#include "BackupJobFile.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMConfigureDialog.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ExceptionMessageBox.h"
#include "ImageFromVpm.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"

namespace {

// Builds the page with a job's enable box and two action boxes, one for removal and one for
// export. The enable box follows the transfer cycle: TransferDataToWindow fills it from the job
// and TransferDataFromWindow writes it back. The two buttons bypass that cycle and act as soon as
// they are clicked, removal by handing the job to the dialog and export by writing the job to a
// chosen file. Both work on the same job object that the transfer methods use.
const char kExportErrorText[] = "Backup Job export error";

// A box of its natural width: image and explanation, then the button aligned right.
wxStaticBoxSizer* ActionBox(wxWindow* parent, const wxString& title, const wxImage& image, const wxString& text,
                            wxButton* button)
{
    // The sizer returned is not yet attached to a window, so the caller has to add it to its own
    // layout. The button must already exist as a child of the same parent, because this function
    // only positions it.
    wxStaticBoxSizer* box = new wxStaticBoxSizer(wxVERTICAL, parent, title);
    wxBoxSizer* inner = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(parent, wxID_ANY, wxBitmap(image)));
    row->AddSpacer(10);
    row->Add(CreateStaticText(parent, wxID_ANY, text, 8, wxFONTWEIGHT_NORMAL, 430));
    inner->Add(row);
    inner->AddSpacer(10);
    inner->Add(button, 0, wxALIGN_RIGHT);
    box->Add(inner, 0, wxALL, 5);
    return box;
}

}  // namespace

BackupJobPanel::BackupJobPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                               BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // The class name is spelled out because a virtual call made during construction cannot reach
    // an override in a derived class; this version runs in any case.
    BackupJobPanel::Init();
}

void BackupJobPanel::Init()
{
    SettingsPanel::Init();
    enabledBox = new wxCheckBox(this, wxID_ANY, "Allow this backup job to run");
    currentSizer->Add(enabledBox);
    currentSizer->AddSpacer(10);

    // The wording is fixed when the page is built. Any type other than file-by-file gets the vault
    // text, so a further job type would need its own case here.
    const char* removalText =
        job->backupJobType.Get() == BackupJobTypeFileByFile
            ? "You can remove backup jobs that are no longer needed. Note that this will not remove the backed up "
              "files from online storage, it will only prevent any new files or changes from being backed up in the "
              "future."
            : "You can remove backup jobs that are no longer needed. Any data currently stored in your Backup Vault "
              "for this backup job will be deleted once your backup retention period elapses.";
    removeButton = new wxButton(this, wxID_ANY, "Remove this backup job");
    currentSizer->Add(ActionBox(this, "Remove Backup Job", ImageFromVpm(edit_remove32_vpm), removalText, removeButton));
    currentSizer->AddSpacer(10);
    exportButton = new wxButton(this, wxID_ANY, "Export to file...");
    currentSizer->Add(ActionBox(this, "Export Backup Job Configuration", ImageFromVpm(filesave32_vpm),
                                "To move this backup job to a different machine you can export it to a local file, "
                                "then import it under the Automatic Backup settings on the new machine.",
                                exportButton));

    removeButton->Bind(wxEVT_BUTTON, &BackupJobPanel::RemoveBackupJob, this);
    exportButton->Bind(wxEVT_BUTTON, &BackupJobPanel::ExportBackupJob, this);
}

const char* BackupJobPanel::GetPanelName()
{
    return "Backup Job";
}

wxBitmap BackupJobPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(korganizer_vpm));
}

const char* BackupJobPanel::GetPanelDesc()
{
    return "Each backup job has a schedule and a set of files to backup at that time. You can temporarily disable "
           "this backup job using the option below, or remove it entirely.";
}

bool BackupJobPanel::TransferDataToWindow()
{
    enabledBox->SetValue(job->enabled.value);
    return true;
}

bool BackupJobPanel::TransferDataFromWindow()
{
    // Set is used rather than assigning to value, so that the item can register a change.
    job->enabled.Set(enabledBox->GetValue());
    return true;
}

void BackupJobPanel::RemoveBackupJob(wxCommandEvent&)
{
    // Nothing in this handler touches the page after the call, so it does not depend on the page
    // or the job outliving the removal.
    dialog->RemoveBackupJob(job);
}

void BackupJobPanel::ExportBackupJob(wxCommandEvent&)
{
    BackupJobFileRequest request;
    request.save = true;
    request.title = "Choose a location to save your backup configuration...";
    // The proposed name is read as UTF-8, and the chosen path is handed on as UTF-8 below, so
    // names outside ASCII do not depend on the system's locale.
    request.proposedName = wxString::FromUTF8(ProposedBackupJobFileName(*job).c_str());
    wxString path = ChooseBackupJobFile(this, request);
    // An empty path means no file was chosen, and the export ends without a message.
    if (path.IsEmpty()) {
        return;
    }
    try {
        ExportBackupJobFile(*job, path.utf8_str());
    } catch (CVException& e) {
        // Only a CVException is handled here: it gets this method added to its trace, is logged
        // and is then shown. Other exception types pass through to the caller.
        e.AddStackTrace("BackupJobPanel", __LINE__, "ExportBackupJob");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "%s", kExportErrorText);
        ShowExceptionMessageBox(ExceptionError, e, kExportErrorText, nullptr);
    }
}
