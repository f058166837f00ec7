// The backup vault pages (BackupVaultPanel.h).
#include "BackupVaultPanel.h"

#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include "BackupVaultStatsDialog.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMConfigureDialog.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ExceptionMessageBox.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"
#include "wxHyperLink.h"

namespace {

// Builds the two pages of a backup vault and carries out their actions: one page for this
// computer's vault, or for setting one up, and one for a vault that belongs to another computer.
// Each constructor calls its Init, which creates the boxes and binds the buttons;
// TransferDataToWindow fills in the header afterwards. The button handlers change the disk's
// working copy, apply it through the dialog or call the dialog's manager, and hand a CVException
// to ReportVaultActionFailure. Both deletions must first pass UserConfirmsDeletion. The order of
// service calls, disk edits and PersistConfigChanges decides what is kept when a step throws.
const char kTrailSource[] = "BackupVaultPanel";
const char kCreateFailedText[] = "Unexpected error while creating backup vault";
const char kDeleteFailedText[] = "Unexpected error while deleting backup vault";
const char kTakeOverFailedText[] = "Unable to take over Backup Vault.";
const char kVaultIntro[] = "Each computer you backup has its own Backup Vault inside your Online Disk.\n";
const char kDeleteExplanation[] =
    "You can delete this Backup Vault and remove all of the backups it contains. Once deleted you cannot recover the "
    "Backup Vault or its contents. To confirm that you want to delete this Backup Vault, type the word CONFIRM in the "
    "box below.";

// A vertical box with a 5-pixel space at its top, at least 450 pixels wide.
wxStaticBoxSizer* VaultBox(wxWindow* parent, const wxString& title)
{
    wxStaticBoxSizer* box = new wxStaticBoxSizer(wxVERTICAL, parent, title);
    box->SetMinSize(450, -1);
    box->AddSpacer(5);
    return box;
}

// The bitmap and the text become children of parent, while the returned row belongs to whichever
// sizer the caller adds it to.
wxSizer* ExplanationRow(wxWindow* parent, const wxImage& image, const wxString& text)
{
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(parent, wxID_ANY, wxBitmap(image)));
    row->AddSpacer(10);
    row->Add(CreateStaticText(parent, wxID_ANY, text, 8, wxFONTWEIGHT_NORMAL, 430));
    return row;
}

// "Confirmation:", the field and the delete button, aligned right by the caller.
wxSizer* ConfirmationRow(wxWindow* parent, wxTextCtrl*& field, wxButton*& button)
{
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(CreateStaticText(parent, wxID_ANY, "Confirmation:", 0, 0, 0), 0, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(5);
    // The field and the button go back through the reference parameters, so the page's members are
    // set only once this function has run. A caller must bind the button after that.
    field = new wxTextCtrl(parent, wxID_ANY);
    row->Add(field, 0, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(5);
    button = new wxButton(parent, wxID_ANY, "Delete this Backup Vault");
    row->Add(button, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    return row;
}

// The typed word, then the final question. True when the user wants the vault deleted.
bool UserConfirmsDeletion(wxTextCtrl* field)
{
    // The typed word is checked first, so a wrong word costs one error box and the final question
    // is not asked.
    if (!IsVaultDeletionConfirmed(field->GetValue())) {
        ShowMonitorMessageBox(
            "Please type CONFIRM in the confirmation box to verify that you want to delete this Backup Vault.",
            "Confirmation needed", wxOK | wxICON_ERROR);
        return false;
    }
    // Anything but wxOK counts as a refusal, Cancel included.
    return ShowMonitorMessageBox("Are you REALLY sure you want to delete this Backup Vault? You cannot recover your "
                                 "backups once deleted.",
                                 "Final Confirmation", wxOK | wxCANCEL | wxICON_QUESTION) == wxOK;
}

// A failed vault action: with the service out of reach the window ends as cancelled (the main
// window tells of the lost service itself); any other failure is shown. True when the window
// ended.
bool ReportVaultActionFailure(CVMConfigureDialog* dialog, CVException& e, const char* text, int line,
                              const char* function)
{
    // The trace entry is added first, so the exception already carries it when it is logged and
    // shown below.
    e.AddStackTrace(kTrailSource, line, function);
    VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", text);
    // The transport error may be wrapped inside another exception, so the nested ones are searched
    // instead of comparing only the outermost code.
    if (e.HasNestedException(xServiceTransport) || e.HasNestedException(xGatewayTransport)) {
        dialog->EndDialog(wxID_CANCEL);
        return true;
    }
    ShowExceptionMessageBox(ExceptionError, e, text, nullptr);
    return false;
}

// The label must be set before Wrap, because Wrap puts its line breaks into the current label and
// a later SetLabel would discard them. Layout comes last, since wrapping changes the height of the
// description. The texts are UTF-8 and are converted explicitly, so the result does not depend on
// the locale.
void SetHeader(SettingsPanel* panel, const VaultPageTexts& texts)
{
    panel->nameText->SetLabel(wxString::FromUTF8(texts.title.c_str()));
    panel->descriptionText->SetLabel(wxString::FromUTF8(texts.description.c_str()));
    panel->descriptionText->Wrap(460);
    panel->Layout();
}

}  // namespace

// The comparison is case-sensitive: "confirm" and "CONFIRM " with a trailing blank are both
// refused.
bool IsVaultDeletionConfirmed(const wxString& typed)
{
    return typed == "CONFIRM";
}

// An empty vault id selects the set-up texts, and only there does diskHasVaultJobs matter. With no
// vault jobs the description is the intro plus the hint to create a job; with jobs present it is
// the intro alone, because the page then shows its own explanation beside the create button. A
// vault of computer OFFICE gets the title "Backup Vault for OFFICE" and, on the line after the
// intro, its id and creation time.
VaultPageTexts GetVaultPageTexts(const BackupVaultInfo& vault, bool diskHasVaultJobs)
{
    VaultPageTexts texts;
    if (vault.backupGUID.IsEmpty()) {
        texts.title = "Create a new Backup Vault";
        texts.description = kVaultIntro;
        if (!diskHasVaultJobs) {
            texts.description += "To create a Backup Vault for this computer, simply create a new Backup Job.";
        }
        return texts;
    }
    texts.title = std::string("Backup Vault for ") + vault.computerName.GetString();
    texts.description = std::string(kVaultIntro) + "Vault ID: " + vault.backupGUID.GetString() + " (created " +
                        GetDateTimeString(vault.timeStamp).GetString() + ")";
    return texts;
}

// ---------------------------------------------------------------------------------------------
// This computer's vault

BackupVaultPanel::BackupVaultPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                   BucketConfig* pageDisk, const BackupVaultInfo& vault)
    : BaseBackupPanel(parent, owner, config, pageDisk, nullptr, BackupJobTypeVault), vaultInfo(vault)
{
    // Virtual dispatch does not reach a further derived class from a constructor, and the
    // qualified name makes that plain: this class's Init is the one that runs.
    BackupVaultPanel::Init();
}

// Chooses the boxes from two facts, whether a vault id exists and whether the disk has vault jobs.
// No id but jobs gives the create button; no id and no jobs gives the job boxes; an id gives the
// job boxes, the deletion box and the usage link. Controls of a branch not taken keep their null
// pointers, so code using the getters must check them.
void BackupVaultPanel::Init()
{
    SettingsPanel::Init();
    const bool setUp = vaultInfo.backupGUID.IsEmpty();
    const bool hasVaultJobs = disk->GetBackupJobCountByType(BackupJobTypeVault) > 0;
    // Here the job boxes are left out: the jobs exist already and what is lacking is a vault.
    if (setUp && hasVaultJobs) {
        wxStaticBoxSizer* box = VaultBox(this, "Create Backup Vault");
        box->Add(ExplanationRow(this, ImageFromVpm(backupstart32_vpm),
                                "You have existing Backup Jobs configured from a previous Backup Vault. To create a "
                                "new Backup Vault click the button below. If you are replacing another computer that "
                                "already has a Backup Vault, select the existing Vault in the list to the left."));
        box->AddSpacer(10);
        createVaultButton = new wxButton(this, wxID_ANY, "Create new Backup Vault");
        box->Add(createVaultButton, 0, wxALIGN_RIGHT | wxRIGHT, 5);
        box->AddSpacer(5);
        currentSizer->Add(box, 0, wxEXPAND);
        createVaultButton->Bind(wxEVT_BUTTON, &BackupVaultPanel::OnCreateVault, this);
    } else {
        BuildJobBoxes();
    }
    currentSizer->AddSpacer(5);
    // Without a vault there is nothing to delete or measure, so deleteButton, confirmationField,
    // removeJobsBox and usageLink stay null in set-up mode.
    if (setUp) {
        return;
    }

    wxStaticBoxSizer* box = VaultBox(this, "Delete Backup Vault");
    box->Add(ExplanationRow(this, ImageFromVpm(cancel32_vpm), kDeleteExplanation));
    box->AddSpacer(10);
    // The check box exists only when there are vault jobs to remove, which is why OnDeleteVault
    // tests the pointer before reading it.
    if (hasVaultJobs) {
        removeJobsBox = new wxCheckBox(this, wxID_ANY,
                                       "Remove the configuration settings for all backup jobs under "
                                       "this Vault");
        box->Add(removeJobsBox);
        box->AddSpacer(10);
    }
    box->Add(ConfirmationRow(this, confirmationField, deleteButton), 0, wxALIGN_RIGHT);
    box->AddSpacer(5);
    currentSizer->Add(box, 0, wxEXPAND);

    currentSizer->AddSpacer(10);
    usageLink = new wxHyperLink(this, wxID_ANY, "View Backup Vault Usage Information", wxEmptyString);
    currentSizer->Add(usageLink, 0, wxALIGN_LEFT);

    // Binding has to wait until here, as ConfirmationRow is what creates deleteButton.
    deleteButton->Bind(wxEVT_BUTTON, &BackupVaultPanel::OnDeleteVault, this);
    // The link's own handler passes the click on (without an address nothing else opens).
    Bind(wxEVT_HYPERLINK, &BackupVaultPanel::OnViewUsage, this, usageLink->GetId());
}

const char* BackupVaultPanel::GetPanelName()
{
    return "Backup Vault";
}

wxBitmap BackupVaultPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(kfm_vpm));
}

const char* BackupVaultPanel::GetPanelDesc()
{
    return "Corvane can backup your important files automatically.  Corvane can backup your important files "
           "automatically.  Corvane can backup your important files automatically.  ";
}

// The job count is taken again on every call, whereas the boxes were chosen once, in Init.
bool BackupVaultPanel::TransferDataToWindow()
{
    SetHeader(this, GetVaultPageTexts(vaultInfo, disk->GetBackupJobCountByType(BackupJobTypeVault) > 0));
    return true;
}

// Pending edits are applied before the vault is requested. If applying them throws, control goes
// straight to the handler and no vault is created.
void BackupVaultPanel::OnCreateVault(wxCommandEvent&)
{
    try {
        dialog->PersistConfigChanges(0, 0, 0);
        dialog->GetManager()->CreateBackupVault(static_cast<int>(disk->bucketID.value));
    } catch (CVException& e) {
        ReportVaultActionFailure(dialog, e, kCreateFailedText, __LINE__, "OnCreateVault");
    }
}

// Works in a fixed order: confirm, note the job ids, delete the vault at the service, clear the
// disk's vault id, apply the working copy, then remove the noted jobs one by one. The deletion
// comes before the local changes so that its failure leaves the working copy as it was.
void BackupVaultPanel::OnDeleteVault(wxCommandEvent&)
{
    if (!UserConfirmsDeletion(confirmationField)) {
        return;
    }
    // Copied up front like the job ids, so the removal loop after PersistConfigChanges does not
    // have to read the disk object again.
    const int bucketID = static_cast<int>(disk->bucketID.value);
    // Read before anything is applied: the working copy is this page's until the service's
    // change replaces it.
    std::vector<int> vaultJobs;
    if (removeJobsBox != nullptr && removeJobsBox->GetValue()) {
        for (BackupJobConfig* item = disk->backupJobs.BeginIteration(); item != nullptr;
             item = disk->backupJobs.NextItem(item)) {
            // Other kinds of job on the same disk are passed over. With vault jobs 4 and 9 and a
            // file-by-file job 6, the list becomes 4, 9 and job 6 keeps its settings.
            if (item->backupJobType.Get() == BackupJobTypeVault) {
                vaultJobs.push_back(static_cast<int>(item->backupJobID.value));
            }
        }
    }
    try {
        // A refused deletion stops here: the disk keeps its vault and every job.
        dialog->GetManager()->DeleteBackupVault(bucketID, vaultInfo.backupGUID.GetString());
        // Reached only when the service has accepted the deletion; the next line applies the
        // change.
        disk->blockBackupGUID.Set("");
        dialog->PersistConfigChanges(0, 0, 0);
        // Runs over the saved ids and not over disk->backupJobs, whose items may have been
        // replaced by now. The list is empty when the box was missing or clear, and the loop then
        // does nothing.
        for (int jobId : vaultJobs) {
            dialog->GetManager()->RemoveBackupJob(bucketID, jobId);
        }
    } catch (CVException& e) {
        ReportVaultActionFailure(dialog, e, kDeleteFailedText, __LINE__, "OnDeleteVault");
    }
}

// The statistics dialog is a local object shown modally, so it is destroyed as soon as the user
// closes it and this handler returns.
void BackupVaultPanel::OnViewUsage(wxHyperlinkEvent&)
{
    CStr guid = vaultInfo.backupGUID;
    BackupVaultStatsDialog stats(this, dialog->GetManager(), static_cast<int>(disk->bucketID.value), guid,
                                 configuration->proxyServer.GetPackedString());
    ShowMonitorModal(stats);
}

// ---------------------------------------------------------------------------------------------
// Another computer's vault

DisconnectedVaultPanel::DisconnectedVaultPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                               BucketConfig* pageDisk, const BackupVaultInfo& vault)
    : SettingsPanel(parent, owner, config, pageDisk, nullptr), vaultInfo(vault)
{
    DisconnectedVaultPanel::Init();
}

// Unlike the page of this computer's vault, this one has no branches: both boxes are built every
// time, so its buttons and confirmation field are set once Init has run.
void DisconnectedVaultPanel::Init()
{
    SettingsPanel::Init();
    wxStaticBoxSizer* takeOverBox = VaultBox(this, "Backup To This Backup Vault");
    takeOverBox->Add(ExplanationRow(
        this, ImageFromVpm(kfm32_vpm),
        "This Backup Vault is currently assigned to a different computer. If you have changed or upgraded computers "
        "and want the current computer to backup to your existing backup vault, you can take it over now. This will "
        "remove the need to re-upload any files that are already stored in the Backup Vault."));
    takeOverBox->AddSpacer(10);
    takeOverButton = new wxButton(this, wxID_ANY, "Take Over Backup Vault");
    takeOverBox->Add(takeOverButton, 0, wxALIGN_RIGHT | wxRIGHT, 5);
    takeOverBox->AddSpacer(5);
    currentSizer->Add(takeOverBox);

    currentSizer->AddSpacer(5);

    wxStaticBoxSizer* deleteBox = VaultBox(this, "Delete Backup Vault");
    deleteBox->Add(ExplanationRow(this, ImageFromVpm(cancel32_vpm), kDeleteExplanation));
    deleteBox->AddSpacer(20);
    deleteBox->Add(ConfirmationRow(this, confirmationField, deleteButton), 0, wxALIGN_RIGHT);
    deleteBox->AddSpacer(5);
    currentSizer->Add(deleteBox);

    // Both buttons exist by now; the delete button was created inside ConfirmationRow.
    takeOverButton->Bind(wxEVT_BUTTON, &DisconnectedVaultPanel::OnTakeOverVault, this);
    deleteButton->Bind(wxEVT_BUTTON, &DisconnectedVaultPanel::OnDeleteVault, this);
}

const char* DisconnectedVaultPanel::GetPanelName()
{
    return "Backup Vault";
}

wxBitmap DisconnectedVaultPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(kfmbw_vpm));
}

const char* DisconnectedVaultPanel::GetPanelDesc()
{
    return "";
}

// The job flag is read only for a vault without an id, so for a vault that has one, passing false
// has no effect on the texts.
bool DisconnectedVaultPanel::TransferDataToWindow()
{
    SetHeader(this, GetVaultPageTexts(vaultInfo, false));
    return true;
}

// Taking over needs no service call of its own: the vault's id is written into the disk's working
// copy and PersistConfigChanges applies it. The id must therefore be set before that call.
void DisconnectedVaultPanel::OnTakeOverVault(wxCommandEvent&)
{
    disk->blockBackupGUID.Set(vaultInfo.backupGUID);
    try {
        dialog->PersistConfigChanges(0, 0, 0);
    } catch (CVException& e) {
        ReportVaultActionFailure(dialog, e, kTakeOverFailedText, __LINE__, "OnTakeOverVault");
    }
}

// The disk's blockBackupGUID is left alone, since this page's vault is not the one this computer
// uses. After a success, or a failure that was shown, the configuration is reloaded; when the
// failure has ended the window, the handler returns before the reload.
void DisconnectedVaultPanel::OnDeleteVault(wxCommandEvent&)
{
    if (!UserConfirmsDeletion(confirmationField)) {
        return;
    }
    try {
        dialog->GetManager()->DeleteBackupVault(static_cast<int>(disk->bucketID.value),
                                                vaultInfo.backupGUID.GetString());
    } catch (CVException& e) {
        // Shown, not only logged: a user who typed CONFIRM must learn that the vault is still there.
        if (ReportVaultActionFailure(dialog, e, kDeleteFailedText, __LINE__, "OnDeleteVault")) {
            return;
        }
    }
    // The tree shows what the service has now; pending edits reach it first.
    dialog->ReloadConfiguration();
}
