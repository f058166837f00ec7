// The restore source dialog; see RestoreSourceDialog.h.
#include "RestoreSourceDialog.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "CVException.h"
#include "EmbeddedImages.h"
#include "ExceptionMessageBox.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"
#include "RestoreSourceChoices.h"
#include "VelmorDebug.h"

// Lets the user pick a source, then holds the dialog open until the chosen vault is ready.
// OnOkClick closes at once for the network drive; for a vault it fixes the GUID and makes the
// first open call, whose result either ends the dialog or starts the timer. OnProgressTimer
// repeats the call with the fixed GUID until the result leaves the range 0 to 99. Both handlers
// share the two End methods for failures, and the timer has to be stopped before either shows its
// box.
wxBEGIN_EVENT_TABLE(RestoreSourceDialog, wxDialog)
    EVT_BUTTON(wxID_OK, RestoreSourceDialog::OnOkClick)
    EVT_TIMER(wxID_ANY, RestoreSourceDialog::OnProgressTimer)
wxEND_EVENT_TABLE()

namespace {

// Results of OpenBackupVaultForRestore as this dialog reads them: 0 to 99 is progress, 100 is
// ready, and -1 or anything lower is a failure.
const int kVaultReady = 100;
const int kVaultOpenFailed = -1;

// A row of an icon, a radio button and, under the button, a wrapped note.
wxBoxSizer* SourceRow(wxWindow* parent, uint32_t* icon, wxWindow* button, wxWindow* extra, const char* note)
{
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(parent, wxID_ANY, wxBitmap(ImageFromVpm(icon))), 0, wxALL, 5);
    wxBoxSizer* column = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* line = new wxBoxSizer(wxHORIZONTAL);
    line->Add(button, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    if (extra != nullptr) {
        line->Add(extra, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    }
    column->Add(line, 0, wxEXPAND);
    wxStaticText* text = new wxStaticText(parent, wxID_ANY, note);
    text->Wrap(400);
    column->Add(text, 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);
    row->Add(column, 1, wxEXPAND);
    return row;
}

}  // namespace

RestoreSourceDialog::RestoreSourceDialog(wxWindow* parent, ICVManager* manager, int diskId,
                                         VelmorList<BackupVaultInfo, VNullMutex>* vaults, bool offerNetworkDrive,
                                         const char* preferredGuid)
    : wxDialog(parent, wxID_ANY, "Select restore source", wxDefaultPosition, wxSize(500, 250)),
      m_Manager(manager),
      m_DiskId(diskId),
      m_Timer(this)
{
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    wxStaticText* intro = new wxStaticText(this, wxID_ANY, "Please select the source location to restore files from:");
    // The 20 pixels are the border of 10 that the sizer puts on each side, so a 500 pixel wide
    // dialog wraps the text at 480.
    intro->Wrap(GetSize().GetWidth() - 20);
    sizer->Add(intro, 0, wxALL, 10);

    // A row that is not offered leaves its member pointers null, which is why the getters test
    // them before use.
    bool hasVaults = vaults != nullptr && vaults->Count() > 0;
    if (hasVaults) {
        RestoreSourceChoices choices = BuildRestoreSourceChoices(vaults, preferredGuid);
        m_VaultButton = new wxRadioButton(this, wxID_ANY, "Backup Vault:", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
        m_VaultChoice = new wxChoice(this, wxID_ANY);
        for (size_t i = 0; i < choices.texts.size(); ++i) {
            m_VaultChoice->Append(wxString::FromUTF8(choices.texts[i].c_str()));
            // Pushed in the same order as the choice's entries, so that the choice's selection can
            // index m_VaultGuids directly.
            m_VaultGuids.push_back(CStr(choices.guids[i].c_str()));
        }
        m_VaultChoice->SetSelection(choices.selection);
        sizer->Add(SourceRow(this, kfm_vpm, m_VaultButton, m_VaultChoice,
                             "Restore files that were backed up using the Automatic Backup feature into a Backup "
                             "Vault."),
                   0, wxEXPAND | wxALL, 5);
    }
    if (offerNetworkDrive) {
        // Radio buttons join the group opened by the one created before them. Passing 0 ties this
        // button to the vault button, so selecting one clears the other; without a vault row it
        // has to open a group itself.
        m_NetworkDriveButton = new wxRadioButton(this, wxID_ANY, "Network Drive", wxDefaultPosition, wxDefaultSize,
                                                 hasVaults ? 0 : wxRB_GROUP);
        sizer->Add(SourceRow(this, nfs_unmount_vpm, m_NetworkDriveButton, nullptr,
                             "Restore files that were stored on your Network Drive or backed up using the Legacy "
                             "Automatic Backup feature. You can also restore previous versions and deleted files "
                             "from your Network Drive."),
                   0, wxEXPAND | wxALL, 5);
    }
    m_ProgressLabel = new wxStaticText(this, wxID_ANY, "Downloading Backup Database...");
    sizer->Add(m_ProgressLabel, 0, wxLEFT | wxRIGHT, 10);
    m_Gauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(200, 10), wxGA_HORIZONTAL | wxGA_SMOOTH);
    sizer->Add(m_Gauge, 0, wxALL, 10);
    // Hidden before the Fit below, so the dialog first opens without room for them; OnOkClick
    // shows them and fits the dialog again.
    m_ProgressLabel->Hide();
    m_Gauge->Hide();

    wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
    m_OkButton = new wxButton(this, wxID_OK, "OK");
    m_OkButton->SetDefault();
    buttons->Add(m_OkButton, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);

    // When both sources are offered the vault is the one selected at first.
    if (m_VaultButton != nullptr) {
        m_VaultButton->SetValue(true);
    } else if (m_NetworkDriveButton != nullptr) {
        m_NetworkDriveButton->SetValue(true);
    }
    SetSizer(sizer);
    Layout();
    sizer->Fit(this);
    Centre();
}

RestoreSourceDialog::~RestoreSourceDialog()
{
    m_Timer.Stop();
}

bool RestoreSourceDialog::GetRestoreFromNetworkDrive()
{
    // A fixed GUID outranks the radio buttons: once a vault has been chosen with OK, switching to
    // the network drive during the download no longer changes the answer.
    return m_FixedGuid.IsEmpty() && m_NetworkDriveButton != nullptr && m_NetworkDriveButton->GetValue();
}

CStr RestoreSourceDialog::GetBackupVaultGUID()
{
    if (!m_FixedGuid.IsEmpty()) {
        return m_FixedGuid;
    }
    // Reading the choice also stores it in m_FixedGuid, so the polls and a caller asking after the
    // dialog has closed get the vault that was opened, whatever the controls show by then.
    if (m_VaultChoice != nullptr && m_VaultButton != nullptr && m_VaultButton->GetValue()) {
        int selection = m_VaultChoice->GetSelection();
        // GetSelection gives wxNOT_FOUND, which is -1, when no entry is selected; the result is
        // then the empty string below and nothing is fixed.
        if (selection >= 0 && selection < static_cast<int>(m_VaultGuids.size())) {
            m_FixedGuid = m_VaultGuids[selection];
            return m_FixedGuid;
        }
    }
    return CStr();
}

void RestoreSourceDialog::EndWithOpenError()
{
    // The box runs its own event loop, in which a running timer would keep firing. Callers
    // therefore come here with the timer not yet started or already stopped.
    ShowMonitorMessageBox("An error occurred while opening your backup vault. See the Errors and Warnings list for "
                          "more information.",
                          "Error opening Backup Vault", wxOK | wxICON_ERROR, this);
    EndModal(wxID_CANCEL);
}

void RestoreSourceDialog::EndWithException(CVException& e)
{
    // Stopped before the box opens, since ticks delivered while it is up would call the manager
    // again and could stack further boxes. Stopping a timer that never ran, as after a failed
    // first call, does no harm.
    m_Timer.Stop();
    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error opening Backup Vault");
    ShowExceptionMessageBox(ExceptionError, e, "Error opening Backup Vault", nullptr);
    EndModal(wxID_CANCEL);
}

void RestoreSourceDialog::OnOkClick(wxCommandEvent&)
{
    if (GetRestoreFromNetworkDrive()) {
        EndModal(wxID_OK);
        return;
    }
    CStr guid = GetBackupVaultGUID();
    if (guid.IsEmpty()) {
        EndModal(wxID_OK);
        return;
    }
    int progress = 0;
    try {
        // The same call opens the vault and reports progress; this first one passes true as its
        // last argument, the polls pass false.
        progress = m_Manager->OpenBackupVaultForRestore(m_DiskId, guid, true);
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "RestoreSourceDialog::OnOkClick");
        EndWithException(e);
        return;
    }
    if (progress <= kVaultOpenFailed) {
        EndWithOpenError();
        return;
    }
    // A vault that is ready at once closes the dialog without the gauge ever showing.
    if (progress == kVaultReady) {
        EndModal(wxID_OK);
        return;
    }
    m_ProgressLabel->Show();
    m_Gauge->Show();
    if (progress >= 0 && progress < 100) {
        m_Gauge->SetValue(progress);
    }
    // The newly shown label and gauge need space, so the sizer is laid out and the dialog grown to
    // fit it.
    Layout();
    GetSizer()->Fit(this);
    m_Timer.Start(1000);
    // Keeps a second click from issuing the first call again while the timer polls; "Cancel" stays
    // usable.
    m_OkButton->Disable();
}

void RestoreSourceDialog::OnProgressTimer(wxTimerEvent&)
{
    int progress = 0;
    try {
        // m_FixedGuid was filled by GetBackupVaultGUID in OnOkClick, before the timer could start.
        progress = m_Manager->OpenBackupVaultForRestore(m_DiskId, m_FixedGuid, false);
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "RestoreSourceDialog::OnProgressTimer");
        EndWithException(e);
        return;
    }
    // Still downloading: the repeating timer is left running and brings the next poll. A result of
    // 42 moves the gauge to 42, while 100 falls through and ends the dialog.
    if (progress >= 0 && progress <= 99) {
        m_Gauge->SetValue(progress);
        return;
    }
    m_Timer.Stop();
    if (progress <= kVaultOpenFailed) {
        EndWithOpenError();
    } else {
        EndModal(wxID_OK);
    }
}
