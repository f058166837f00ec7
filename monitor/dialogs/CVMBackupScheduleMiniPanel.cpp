// The backup schedule panel; see CVMBackupScheduleMiniPanel.h.
#include "CVMBackupScheduleMiniPanel.h"

#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>

#include "CVConfiguration.h"

// Turns an interval choice and a slider position into a day, hour and minute, and back. A slider
// position has a meaning only together with the interval, so a change of either ends in
// ComputeTime, which renews m_Time and the label together. A new interval first goes through
// ApplyIntervalChoice, which shows or hides the time row and sets the slider's range.
// ApplyToBackupJobConfig then takes the interval from the combo box and the time from m_Time.
wxBEGIN_EVENT_TABLE(CVMBackupScheduleMiniPanel, wxPanel)
    EVT_COMMAND_SCROLL_THUMBTRACK(kBackupTimeSliderId, CVMBackupScheduleMiniPanel::OnBackupTimeScroll)
    EVT_COMMAND_SCROLL_CHANGED(kBackupTimeSliderId, CVMBackupScheduleMiniPanel::OnBackupTimeScroll)
    EVT_COMBOBOX(kBackupIntervalChoiceId, CVMBackupScheduleMiniPanel::OnBackupTimingChanged)
wxEND_EVENT_TABLE()

CVMBackupScheduleMiniPanel::CVMBackupScheduleMiniPanel(wxWindow* parent, wxWindowID id, const wxPoint& position,
                                                       const wxSize& size, long style, const wxString& name)
    : wxPanel(parent, id, position, size, style, name)
{
    // An entry's position is its interval's value: SetSelection is given a BackupInterval, and
    // ApplyToBackupJobConfig casts the selection back to one. Keep the order in step with the
    // enum, and the count of 7 below with the array.
    const wxString entries[] = {"Manual only", "5 minutes", "15 minutes", "Hour", "6 hours", "Day", "Week"};
    m_Sizer = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer* intervalRow = new wxBoxSizer(wxHORIZONTAL);
    wxStaticText* intervalLabel = new wxStaticText(this, wxID_ANY, "Automatically backup my files every:");
    intervalRow->Add(intervalLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_Interval = new wxComboBox(this, kBackupIntervalChoiceId, entries[BackupIntervalDaily], wxDefaultPosition,
                                wxDefaultSize, 7, entries, wxCB_READONLY);
    m_Interval->SetSelection(BackupIntervalDaily);
    intervalRow->Add(m_Interval, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_Sizer->Add(intervalRow, 0, wxEXPAND);

    m_TimeRow = new wxBoxSizer(wxHORIZONTAL);
    m_TimeRow->SetMinSize(wxSize(400, -1));
    // Has the width of the label above it, so that the slider starts below the combo box.
    wxStaticText* atLabel = new wxStaticText(this, wxID_ANY, "At:", wxDefaultPosition, intervalLabel->GetBestSize(),
                                             wxALIGN_RIGHT | wxST_NO_AUTORESIZE);
    m_TimeRow->Add(atLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_Slider = new wxSlider(this, kBackupTimeSliderId, 0, 0, 167, wxDefaultPosition, wxDefaultSize, wxSL_HORIZONTAL);
    m_TimeRow->Add(m_Slider, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_TimeLabel = new wxStaticText(this, wxID_ANY, "12:00 AM", wxDefaultPosition, wxSize(150, -1));
    m_TimeRow->Add(m_TimeLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_Sizer->Add(m_TimeRow, 0, wxEXPAND);
    // Hidden although the daily choice is preset; the first SetBackupTime shows the row if its
    // interval needs one.
    m_Sizer->Show(m_TimeRow, false);
    SetSizer(m_Sizer);
}

int CVMBackupScheduleMiniPanel::GetBackupInterval()
{
    return m_Interval->GetSelection();
}

wxString CVMBackupScheduleMiniPanel::GetTimeLabel() const
{
    return m_TimeLabel->GetLabel();
}

bool CVMBackupScheduleMiniPanel::IsTimeRowShown() const
{
    return m_Sizer->IsShown(m_TimeRow);
}

void CVMBackupScheduleMiniPanel::ApplyIntervalChoice()
{
    int interval = GetBackupInterval();
    bool showTime = ScheduleShowsTime(interval);
    if (showTime) {
        m_Slider->SetRange(0, ScheduleSliderMaximum(interval, m_Slider->GetMax()));
    }
    m_Sizer->Show(m_TimeRow, showTime);
    // Showing or hiding the row changes the panel's height, so the parent has to lay out its own
    // children again too.
    m_Sizer->Layout();
    if (GetParent() != nullptr && GetParent()->GetSizer() != nullptr) {
        GetParent()->GetSizer()->Layout();
    }
    ComputeTime();
}

void CVMBackupScheduleMiniPanel::ComputeTime()
{
    int interval = GetBackupInterval();
    m_Time = ScheduleTimeFromSlider(interval, m_Slider->GetValue());
    m_TimeLabel->SetLabel(ScheduleTimeLabel(interval, m_Time));
}

void CVMBackupScheduleMiniPanel::OnBackupTimeScroll(wxScrollEvent&)
{
    ComputeTime();
}

void CVMBackupScheduleMiniPanel::OnBackupTimingChanged(wxCommandEvent& event)
{
    ApplyIntervalChoice();
    // Handled here without Skip, the event would go no further by itself. It is passed on last, so
    // the parent's handler already finds the new range and time.
    if (GetParent() != nullptr) {
        GetParent()->GetEventHandler()->ProcessEvent(event);
    }
}

void CVMBackupScheduleMiniPanel::SetBackupTime(BackupInterval interval, int day, int hour, int minute)
{
    m_Interval->SetSelection(interval);
    // Setting the selection from code raises no event, hence the direct call. It must come before
    // SetValue, because a position beyond the old interval's range would not fit the slider yet.
    ApplyIntervalChoice();
    m_Slider->SetValue(ScheduleSliderPosition(interval, day, hour, minute));
    // The time is read back from the slider rather than taken from the arguments, so m_Time is
    // what the slider shows.
    ComputeTime();
}

void CVMBackupScheduleMiniPanel::InitFromBackupJobConfig(BackupJobConfig* job)
{
    SetBackupTime(job->schedule.interval.Get(), job->schedule.dayOfWeek, job->schedule.hourOfDay,
                  job->schedule.minOfHour);
}

void CVMBackupScheduleMiniPanel::ApplyToBackupJobConfig(BackupJobConfig* job)
{
    job->schedule.interval.Set(static_cast<BackupInterval>(GetBackupInterval()));
    job->schedule.dayOfWeek.Set(m_Time.day);
    job->schedule.hourOfDay.Set(m_Time.hour);
    job->schedule.minOfHour.Set(m_Time.minute);
}
