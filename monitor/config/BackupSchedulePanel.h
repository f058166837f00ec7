// The "Schedule" page of one backup job: how often and at what time the job runs (the shared
// schedule mini panel), for a file-by-file job a limit on how long one run may take, and what
// happens when a scheduled time was missed. Leaving the page writes into the job of the window's
// working copy; nothing is sent to the service from here. The service has no control for waking
// the computer: leaving the page always stores "wakeFromSleep" false.
//
// Threads: the user-interface thread.
#pragma once

#include "CVMConfigurePanel.h"

class CVMBackupScheduleMiniPanel;
class wxCheckBox;
class wxComboBox;
class wxCommandEvent;
class wxSpinCtrl;

class BackupSchedulePanel : public SettingsPanel {
public:
    // job is the page's job in the working copy (not owned).
    BackupSchedulePanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                        BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override;
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;
    // Both always true.
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;

    // A change of the interval (or of the missed-backup list, which shares its identifier):
    // the missed-backup area is usable exactly when the job runs on a schedule.
    void OnBackupTimingChanged(wxCommandEvent& event);

    // The controls, for the window's tests; the limit row is null for a backup-vault job.
    CVMBackupScheduleMiniPanel* schedule = nullptr;
    wxCheckBox* limitRunTime = nullptr;
    wxSpinCtrl* maxRunHours = nullptr;
    wxPanel* missedArea = nullptr;
    wxComboBox* missedChoice = nullptr;

    // The entries of the missed-backup list.
    static constexpr int kNextScheduledEntry = 0;
    static constexpr int kAsSoonAsPossibleEntry = 1;
};
