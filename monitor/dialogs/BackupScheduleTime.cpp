// The schedule slider's arithmetic; see BackupScheduleTime.h.
#include "BackupScheduleTime.h"

#include "CStrMgr.h"

namespace {

// Converts between slider positions and schedule times, and turns a time into label text.
// ScheduleTimeFromSlider and ScheduleSliderPosition undo each other within the slider's range, so
// a change of step in one needs the same change in the other and in the maxima. Daily position 53,
// for example, becomes hour 13, minute 15, and 13 * 4 + 15 / 15 gives 53 again.
const int kDailyMaximum = 95;
const int kWeeklyMaximum = 167;

const char* const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

int TwelveHourClock(int hour)
{
    // Hours 0 and 12 both leave remainder 0 and are shown as 12; 13 is shown as 1.
    int shown = hour % 12;
    return shown == 0 ? 12 : shown;
}

const char* Meridiem(int hour)
{
    return hour < 12 ? "AM" : "PM";
}

}  // namespace

bool ScheduleShowsTime(int interval)
{
    return interval == BackupIntervalDaily || interval == BackupIntervalWeekly;
}

int ScheduleSliderMaximum(int interval, int currentMaximum)
{
    if (interval == BackupIntervalDaily) {
        return kDailyMaximum;
    }
    if (interval == BackupIntervalWeekly) {
        return kWeeklyMaximum;
    }
    return currentMaximum;
}

BackupScheduleTime ScheduleTimeFromSlider(int interval, int position)
{
    if (position < 0) {
        position = 0;
    }
    if (interval == BackupIntervalWeekly) {
        if (position > kWeeklyMaximum) {
            position = kWeeklyMaximum;
        }
        // Position 100 gives day 4 and hour 4, which is Thursday 4:00 AM.
        return {position / 24, position % 24, 0};
    }
    if (position > kDailyMaximum) {
        position = kDailyMaximum;
    }
    return {0, position / 4, (position % 4) * 15};
}

int ScheduleSliderPosition(int interval, int day, int hour, int minute)
{
    if (interval == BackupIntervalWeekly) {
        return day * 24 + hour;
    }
    return hour * 4 + minute / 15;
}

std::string ScheduleTimeLabel(int interval, const BackupScheduleTime& time)
{
    CStr label;
    if (interval == BackupIntervalWeekly) {
        // A day outside 0 to 6 falls back to Sunday, which keeps the index within kDayNames.
        int day = time.day >= 0 && time.day < 7 ? time.day : 0;
        label.Format("%s %d:00 %s", kDayNames[day], TwelveHourClock(time.hour), Meridiem(time.hour));
    } else {
        label.Format("%d:%02d %s", TwelveHourClock(time.hour), time.minute, Meridiem(time.hour));
    }
    return std::string(label.GetString());
}
