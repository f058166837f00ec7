// CVMBackupScheduleMiniPanel: the panel that pages embed to choose how often a backup job runs
// and, for daily and weekly jobs, at what time (a slider; its arithmetic is BackupScheduleTime).
// It writes into the job's schedule only when asked (ApplyToBackupJobConfig); it never calls the
// service. A change of the interval choice is handed on to the parent window, which binds
// wxEVT_COMBOBOX with kBackupIntervalChoiceId and reads GetBackupInterval().
//
// Callers initialise it (InitFromBackupJobConfig or SetBackupTime) before they read or apply it.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/panel.h>

#include "BackupScheduleTime.h"

class BackupJobConfig;
class wxBoxSizer;
class wxComboBox;
class wxScrollEvent;
class wxSlider;
class wxStaticText;

const int kBackupIntervalChoiceId = 10021;
const int kBackupTimeSliderId = 10022;

class CVMBackupScheduleMiniPanel : public wxPanel {
public:
    CVMBackupScheduleMiniPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& position = wxDefaultPosition,
                               const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                               const wxString& name = "panel");

    int GetBackupInterval();
    void SetBackupTime(BackupInterval interval, int day, int hour, int minute);
    void InitFromBackupJobConfig(BackupJobConfig* job);
    void ApplyToBackupJobConfig(BackupJobConfig* job);

    // What the panel holds now (for the pages and tests).
    BackupScheduleTime GetBackupTime() const { return m_Time; }
    wxString GetTimeLabel() const;
    bool IsTimeRowShown() const;
    wxSlider* GetSlider() { return m_Slider; }
    wxComboBox* GetIntervalChoice() { return m_Interval; }

    void OnBackupTimeScroll(wxScrollEvent& event);
    void OnBackupTimingChanged(wxCommandEvent& event);

private:
    void ApplyIntervalChoice();
    void ComputeTime();

    wxComboBox* m_Interval;
    wxSlider* m_Slider;
    wxStaticText* m_TimeLabel;
    wxBoxSizer* m_TimeRow;
    wxBoxSizer* m_Sizer;
    BackupScheduleTime m_Time = {0, 0, 0};

    wxDECLARE_EVENT_TABLE();
};
