// The "Schedule" page of one backup job (BackupSchedulePanel.h).
#include "BackupSchedulePanel.h"

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include "BackupJobOptionRules.h"
#include "CVConfiguration.h"
#include "CVMBackupScheduleMiniPanel.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"

namespace {

// Builds the schedule page and moves its values to and from the job. The timing itself belongs to
// the embedded schedule panel, which loads from and applies to the same job, while this page
// handles the run-time limit and the missed-backup choice. The missed-backup area depends on the
// interval held by that panel, so its enabled state is worked out after loading and again on each
// timing change. The limit row is built for file-by-file jobs only, and a null limitRunTime tells
// the transfer methods to leave maxBackupMin alone.
const int kInitialRunHours = 8;

}  // namespace

BackupSchedulePanel::BackupSchedulePanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                         BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // The explicit class name shows that this Init runs during construction, whatever a derived
    // class might override.
    BackupSchedulePanel::Init();
}

const char* BackupSchedulePanel::GetPanelName()
{
    return "Automatic Backup Schedule";
}

wxBitmap BackupSchedulePanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(clock_vpm));
}

const char* BackupSchedulePanel::GetPanelDesc()
{
    return "Your Automatic Backup will run at the time you configure below. You can also start a backup any time in "
           "the Corvane Monitor window.";
}

void BackupSchedulePanel::Init()
{
    SettingsPanel::Init();

    schedule = new CVMBackupScheduleMiniPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                                              "panel");
    currentSizer->Add(schedule, 0, wxEXPAND);
    currentSizer->AddSpacer(10);

    if (job->backupJobType.Get() == BackupJobTypeFileByFile) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        limitRunTime = new wxCheckBox(this, wxID_ANY, "Stop the backup if it runs longer than");
        row->Add(limitRunTime, 0, wxALIGN_CENTER_VERTICAL);
        row->AddSpacer(5);
        // The starting 8 stays in the field when the job has no limit, because ShowRunLimit then
        // hands back the number already shown. Ticking the box later therefore proposes 8 hours.
        // The bounds match the clamp in ShowRunLimit.
        maxRunHours = new wxSpinCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS,
                                     1, 24, kInitialRunHours);
        row->Add(maxRunHours);
        row->AddSpacer(5);
        row->Add(new wxStaticText(this, wxID_ANY, "hours"), 0, wxALIGN_CENTER_VERTICAL);
        currentSizer->Add(row);
        currentSizer->AddSpacer(10);
    }

    missedArea = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto* missedSizer = new wxBoxSizer(wxVERTICAL);
    missedSizer->Add(new wxStaticText(missedArea, wxID_ANY, "When a scheduled backup time is missed:"));
    missedSizer->AddSpacer(5);
    const wxString entries[] = {"Backup at the next scheduled time", "Backup as soon as possible"};
    // The interval's identifier: a change here re-evaluates the same state through one handler.
    missedChoice = new wxComboBox(missedArea, kBackupIntervalChoiceId, entries[kAsSoonAsPossibleEntry],
                                  wxDefaultPosition, wxDefaultSize, 2, entries, wxCB_READONLY);
    missedChoice->SetSelection(kAsSoonAsPossibleEntry);
    missedSizer->Add(missedChoice);
    missedArea->SetSizer(missedSizer);
    currentSizer->Add(missedArea);

    // Bound on the page because combo box events travel up through parent windows, so a list
    // inside a child panel reaches this handler too.
    Bind(wxEVT_COMBOBOX, &BackupSchedulePanel::OnBackupTimingChanged, this, kBackupIntervalChoiceId);
}

bool BackupSchedulePanel::TransferDataToWindow()
{
    // The schedule panel must be loaded first, since the interval read at the end of this method
    // comes from it and not from the job.
    schedule->InitFromBackupJobConfig(job);
    missedChoice->SetSelection(job->runMissedAsap.value ? kAsSoonAsPossibleEntry : kNextScheduledEntry);
    if (limitRunTime != nullptr) {
        // A stored 150 minutes ticks the box with 2 hours; a stored 0 unticks it and leaves the
        // field's number unchanged.
        const LimitChoice limit = ShowRunLimit(job->maxBackupMin.value, maxRunHours->GetValue());
        limitRunTime->SetValue(limit.checked);
        maxRunHours->SetValue(limit.value);
    }
    missedArea->Enable(schedule->GetBackupInterval() != BackupIntervalManual);
    return true;
}

bool BackupSchedulePanel::TransferDataFromWindow()
{
    schedule->ApplyToBackupJobConfig(job);
    // Any selection other than the second entry, including none at all, is stored as false,
    // meaning to wait for the next scheduled time.
    job->runMissedAsap.Set(missedChoice->GetSelection() == kAsSoonAsPossibleEntry);
    if (limitRunTime != nullptr) {
        // A ticked box with 3 hours stores 180; an unticked one stores 0, whatever number the
        // field still shows.
        job->maxBackupMin.Set(StoreRunLimit(LimitChoice{limitRunTime->GetValue(), maxRunHours->GetValue()}));
    }
    job->wakeFromSleep.Set(false);
    return true;
}

void BackupSchedulePanel::OnBackupTimingChanged(wxCommandEvent&)
{
    // The interval is read afresh from the schedule panel instead of from the event, so it makes
    // no difference which of the lists sharing the identifier was changed.
    missedArea->Enable(schedule->GetBackupInterval() != BackupIntervalManual);
}
