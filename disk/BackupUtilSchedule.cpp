// The schedule arithmetic of BackupUtil (see BackupUtil.h for the rules).
//
// Moments are seconds since 1970; a "clock time" is seconds after the local midnight as the
// clock on the wall shows them, which differs from the seconds elapsed since midnight on a day
// with a daylight-saving change. The due times of a day are found as clock times and turned
// into moments with mktime on that day's date, never by adding seconds across days.
#include <time.h>

#include "BackupUtil.h"

namespace {

const int32_t kSecondsPerDay = 86400;
// A daylight-saving change moves the clock by at most this much.
const int32_t kLargestClockShift = 2 * 3600;

struct tm LocalTime(int64_t moment)
{
    time_t value = static_cast<time_t>(moment);
    struct tm calendar = {};
    localtime_r(&value, &calendar);
    return calendar;
}

int64_t ToMoment(struct tm calendar)
{
    calendar.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&calendar));
}

// The local midnight `days` calendar days after the day of `midnight`.
int64_t CalendarDaysLater(int64_t midnight, int days)
{
    struct tm calendar = LocalTime(midnight);
    calendar.tm_mday += days;
    calendar.tm_hour = 0;
    calendar.tm_min = 0;
    calendar.tm_sec = 0;
    return ToMoment(calendar);
}

// The moment at which the clock shows `clockTime` on the day of `midnight`.
int64_t ClockTimeOnDay(int64_t midnight, int32_t clockTime)
{
    struct tm calendar = LocalTime(midnight);
    calendar.tm_hour = clockTime / 3600;
    calendar.tm_min = (clockTime / 60) % 60;
    calendar.tm_sec = clockTime % 60;
    return ToMoment(calendar);
}

bool IsValidWeekday(int weekday)
{
    return weekday >= 0 && weekday <= 6;
}

// The first due time of an interval schedule after `now` on the day of `midnight`, or 0. The
// day's due times are the clock times first, first + interval, ... below 24:00.
int64_t NextIntervalTimeOnDay(int64_t midnight, int32_t firstClockTime, int32_t interval, int64_t now,
                              int32_t nowClockTime)
{
    int64_t best = 0;
    int32_t bestClockTime = 0;
    for (int32_t clockTime = firstClockTime; clockTime < kSecondsPerDay; clockTime += interval) {
        // Clock times well before now cannot lie after it, nor those well after a time found.
        if (clockTime + kLargestClockShift < nowClockTime) {
            continue;
        }
        if (best != 0 && clockTime > bestClockTime + kLargestClockShift) {
            break;
        }
        int64_t moment = ClockTimeOnDay(midnight, clockTime);
        // Around a change the moments need not rise with the clock times: take the earliest.
        if (moment > now && (best == 0 || moment < best)) {
            best = moment;
            bestClockTime = clockTime;
        }
    }
    return best;
}

}  // namespace

int64_t BackupUtil::GetMidnightSeconds(const BackupJobConfig& job, int64_t moment)
{
    struct tm calendar = LocalTime(moment);
    int weekday = job.schedule.dayOfWeek;
    if (job.schedule.interval.value == BackupIntervalWeekly && IsValidWeekday(weekday) && calendar.tm_wday != weekday) {
        // From 04:00 a shift by whole days of seconds stays on the intended day even when a
        // daylight-saving change moves the clock by an hour on the way.
        calendar.tm_hour = 4;
        calendar.tm_min = 0;
        calendar.tm_sec = 0;
        int64_t shifted = ToMoment(calendar) - static_cast<int64_t>(calendar.tm_wday - weekday) * kSecondsPerDay;
        calendar = LocalTime(shifted);
    }
    calendar.tm_hour = 0;
    calendar.tm_min = 0;
    calendar.tm_sec = 0;
    return ToMoment(calendar);
}

int32_t BackupUtil::GetStartTimeOfDay(const BackupJobConfig& job, int64_t midnight)
{
    int hour = job.schedule.hourOfDay;
    int32_t offset = hour * 3600 + job.schedule.minOfHour * 60;
    struct tm calendar = LocalTime(midnight + offset);
    if (calendar.tm_hour == hour) {
        return offset;
    }
    // A daylight-saving change lies between midnight and the start time.
    calendar.tm_hour = hour;
    return static_cast<int32_t>(ToMoment(calendar) - midnight);
}

int32_t BackupUtil::GetIntervalSeconds(const BackupJobConfig& job, int32_t startOffset)
{
    switch (job.schedule.interval.value) {
    case BackupInterval5Minutes:
        return 300;
    case BackupInterval15Minutes:
        return 900;
    case BackupIntervalHourly:
        return 3600;
    case BackupInterval6Hours:
        return 21600;
    default:
        return startOffset;
    }
}

int64_t BackupUtil::CalculateNextBackupTime(const BackupJobConfig& job, int64_t moment)
{
    int32_t code = job.schedule.interval.value;
    int hour = job.schedule.hourOfDay;
    int minute = job.schedule.minOfHour;
    if (code < BackupInterval5Minutes || code > BackupIntervalWeekly) {
        return 0;
    }
    if (code == BackupIntervalWeekly && !IsValidWeekday(job.schedule.dayOfWeek)) {
        return 0;
    }
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
        return 0;
    }

    int64_t midnight = GetMidnightSeconds(job, moment);
    if (code == BackupIntervalDaily || code == BackupIntervalWeekly) {
        int64_t next = midnight + GetStartTimeOfDay(job, midnight);
        if (moment >= next) {
            // The next day (or week) by the calendar: a day across a daylight-saving change
            // has 23 or 25 hours, and its start time is found on its own clock.
            midnight = CalendarDaysLater(midnight, code == BackupIntervalDaily ? 1 : 7);
            next = midnight + GetStartTimeOfDay(job, midnight);
        }
        return next;
    }

    int32_t interval = GetIntervalSeconds(job, 0);
    int32_t firstClockTime = (hour * 3600 + minute * 60) % interval;
    struct tm now = LocalTime(moment);
    int32_t nowClockTime = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
    int64_t next = NextIntervalTimeOnDay(midnight, firstClockTime, interval, moment, nowClockTime);
    if (next == 0) {
        // Every due time of today has passed: the first of tomorrow (or the day after, should
        // tomorrow's first clock time be one that a change skips back into today).
        for (int day = 1; day <= 2 && next == 0; ++day) {
            next = NextIntervalTimeOnDay(CalendarDaysLater(midnight, day), firstClockTime, interval, moment, 0);
        }
    }
    return next;
}
