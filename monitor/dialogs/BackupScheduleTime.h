// BackupScheduleTime: the arithmetic of the schedule panel's time slider, apart from the window.
// Under "Day" one slider step is a quarter hour (positions 0 to 95), under "Week" one hour
// (0 to 167, day 0 Sunday). The other intervals hide the slider; their start time is still
// derived as under "Day", from a position limited to 95 so that the hour stays within 0 to 23
// (the slider keeps the range of the last "Week" choice, and position 167 would read as hour 41,
// which the service's schedule cannot hold).
//
// Threads: any; no state.
#pragma once

#include <string>

#include "CVConfiguration.h"

struct BackupScheduleTime {
    int day;     // 0 Sunday to 6 Saturday; 0 unless weekly
    int hour;    // 0 to 23
    int minute;  // 0 to 59; a quarter hour under "Day", 0 under "Week"
};

// True for the intervals that show the time row ("Day" and "Week").
bool ScheduleShowsTime(int interval);
// The slider's maximum for the interval: 95 for "Day", 167 for "Week", else currentMaximum.
int ScheduleSliderMaximum(int interval, int currentMaximum);
// The time a slider position stands for under the interval.
BackupScheduleTime ScheduleTimeFromSlider(int interval, int position);
// The slider position of a time: day * 24 + hour under "Week", else hour * 4 + minute / 15 (the
// minute rounded down to a quarter hour).
int ScheduleSliderPosition(int interval, int day, int hour, int minute);
// The time label: "Thursday 4:00 AM" under "Week", "1:15 PM" otherwise.
std::string ScheduleTimeLabel(int interval, const BackupScheduleTime& time);
