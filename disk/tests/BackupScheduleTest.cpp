// Tests of the backup schedule arithmetic: the next due time of every interval code, in UTC and
// across the daylight-saving changes of Europe/Berlin and America/New_York. Times are written
// with their UTC offset, so that an hour a change repeats is not ambiguous.
#include <gtest/gtest.h>

#include <string>

#include "BackupUtil.h"
#include "DiskTestUtil.h"

using disktest::At;
using disktest::LocalText;

namespace {

struct Schedule {
    int interval;
    int dayOfWeek;
    int hour;
    int minute;
};

void Apply(BackupJobConfig& job, const Schedule& schedule)
{
    job.schedule.interval.SetRaw(schedule.interval);
    job.schedule.dayOfWeek.Set(schedule.dayOfWeek);
    job.schedule.hourOfDay.Set(schedule.hour);
    job.schedule.minOfHour.Set(schedule.minute);
}

struct Case {
    const char* zone;
    Schedule schedule;
    const char* now;
    const char* expected;  // "never" for 0
};

void Check(const Case& c)
{
    testutil::ScopedTimeZone zone(c.zone);
    BackupJobConfig job;
    Apply(job, c.schedule);
    int64_t next = BackupUtil::CalculateNextBackupTime(job, At(c.now));
    if (std::string(c.expected) == "never") {
        EXPECT_EQ(0, next);
    } else {
        EXPECT_EQ(At(c.expected), next) << LocalText(next);
    }
}

const int kEvery5Minutes = 1, kEvery15Minutes = 2, kHourly = 3, kEvery6Hours = 4, kDaily = 5, kWeekly = 6;
const int kSunday = 0, kMonday = 1, kSaturday = 6;

TEST(BackupScheduleTest, NextDueTime)
{
    const Case cases[] = {
        // Daily: today while the start time is ahead, else tomorrow.
        {"UTC", {kDaily, 0, 2, 30}, "2024-05-15 01:00:00 +0000", "2024-05-15 02:30:00 +0000"},
        {"UTC", {kDaily, 0, 2, 30}, "2024-05-15 02:30:00 +0000", "2024-05-16 02:30:00 +0000"},
        {"UTC", {kDaily, 0, 2, 30}, "2024-05-15 23:59:59 +0000", "2024-05-16 02:30:00 +0000"},
        {"UTC", {kDaily, 0, 0, 0}, "2024-12-31 00:00:00 +0000", "2025-01-01 00:00:00 +0000"},
        // Every 15 minutes from 10:07: :07, :22, :37, :52 of every hour.
        {"UTC", {kEvery15Minutes, 0, 10, 7}, "2024-05-15 10:08:00 +0000", "2024-05-15 10:22:00 +0000"},
        {"UTC", {kEvery15Minutes, 0, 10, 7}, "2024-05-15 10:22:00 +0000", "2024-05-15 10:37:00 +0000"},
        {"UTC", {kEvery15Minutes, 0, 10, 7}, "2024-05-15 00:00:00 +0000", "2024-05-15 00:07:00 +0000"},
        {"UTC", {kEvery15Minutes, 0, 10, 7}, "2024-05-15 23:52:00 +0000", "2024-05-16 00:07:00 +0000"},
        // Every 6 hours from 05:00: 05, 11, 17 and 23 o'clock. Before the day's first run the
        // first run is next, not the second.
        {"UTC", {kEvery6Hours, 0, 5, 0}, "2024-05-15 02:00:00 +0000", "2024-05-15 05:00:00 +0000"},
        {"UTC", {kEvery6Hours, 0, 5, 0}, "2024-05-15 05:00:00 +0000", "2024-05-15 11:00:00 +0000"},
        {"UTC", {kEvery6Hours, 0, 5, 0}, "2024-05-15 23:00:00 +0000", "2024-05-16 05:00:00 +0000"},
        {"UTC", {kHourly, 0, 10, 7}, "2024-05-15 00:03:00 +0000", "2024-05-15 00:07:00 +0000"},
        {"UTC", {kHourly, 0, 10, 7}, "2024-05-15 13:07:00 +0000", "2024-05-15 14:07:00 +0000"},
        {"UTC", {kEvery5Minutes, 0, 0, 2}, "2024-05-15 12:00:00 +0000", "2024-05-15 12:02:00 +0000"},
        {"UTC", {kEvery5Minutes, 0, 0, 2}, "2024-05-15 23:58:00 +0000", "2024-05-16 00:02:00 +0000"},
        // Weekly on Saturday at 09:00; 2024-05-13 is a Monday.
        {"UTC", {kWeekly, kSaturday, 9, 0}, "2024-05-13 12:00:00 +0000", "2024-05-18 09:00:00 +0000"},
        {"UTC", {kWeekly, kSaturday, 9, 0}, "2024-05-18 08:00:00 +0000", "2024-05-18 09:00:00 +0000"},
        {"UTC", {kWeekly, kSaturday, 9, 0}, "2024-05-18 10:00:00 +0000", "2024-05-25 09:00:00 +0000"},
        {"UTC", {kWeekly, kSaturday, 9, 0}, "2024-05-12 10:00:00 +0000", "2024-05-18 09:00:00 +0000"},
        {"UTC", {kWeekly, kSunday, 9, 0}, "2024-05-18 10:00:00 +0000", "2024-05-19 09:00:00 +0000"},
        {"UTC", {kWeekly, kMonday, 9, 0}, "2024-05-13 09:00:00 +0000", "2024-05-20 09:00:00 +0000"},
        // No schedule.
        {"UTC", {kWeekly, 7, 9, 0}, "2024-05-13 12:00:00 +0000", "never"},
        {"UTC", {kWeekly, -1, 9, 0}, "2024-05-13 12:00:00 +0000", "never"},
        {"UTC", {kDaily, 0, 24, 0}, "2024-05-13 12:00:00 +0000", "never"},
        {"UTC", {kDaily, 0, -1, 0}, "2024-05-13 12:00:00 +0000", "never"},
        {"UTC", {kHourly, 0, 1, 60}, "2024-05-13 12:00:00 +0000", "never"},
        {"UTC", {0, 0, 9, 0}, "2024-05-13 12:00:00 +0000", "never"},
        {"UTC", {7, 0, 9, 0}, "2024-05-13 12:00:00 +0000", "never"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " interval " + std::to_string(c.schedule.interval) + " at " +
                     std::to_string(c.schedule.hour) + ":" + std::to_string(c.schedule.minute) + ", now " + c.now);
        Check(c);
    }
}

// Every schedule keeps its clock times on the days of a daylight-saving change and after it.
// Europe/Berlin: 2024-03-31 02:00 +0100 becomes 03:00 +0200; 2024-10-27 03:00 +0200 becomes
// 02:00 +0100. America/New_York: 2024-03-10 02:00 -0500 becomes 03:00 -0400; 2024-11-03 02:00
// -0400 becomes 01:00 -0500.
TEST(BackupScheduleTest, ClockTimesHoldAcrossDaylightSavingChanges)
{
    const char* berlin = "Europe/Berlin";
    const char* newYork = "America/New_York";
    const Case cases[] = {
        // Daily at 09:00 from the day before each change.
        {berlin, {kDaily, 0, 9, 0}, "2024-03-30 10:00:00 +0100", "2024-03-31 09:00:00 +0200"},
        {berlin, {kDaily, 0, 9, 0}, "2024-10-26 10:00:00 +0200", "2024-10-27 09:00:00 +0100"},
        {berlin, {kDaily, 0, 9, 0}, "2024-10-27 09:00:00 +0100", "2024-10-28 09:00:00 +0100"},
        {newYork, {kDaily, 0, 9, 0}, "2024-03-09 10:00:00 -0500", "2024-03-10 09:00:00 -0400"},
        {newYork, {kDaily, 0, 9, 0}, "2024-11-02 10:00:00 -0400", "2024-11-03 09:00:00 -0500"},
        // A start time in the skipped hour runs when the clock has jumped past it.
        {berlin, {kDaily, 0, 2, 30}, "2024-03-30 03:00:00 +0100", "2024-03-31 03:30:00 +0200"},
        {berlin, {kDaily, 0, 2, 30}, "2024-03-31 04:00:00 +0200", "2024-04-01 02:30:00 +0200"},
        {newYork, {kDaily, 0, 2, 30}, "2024-03-09 03:00:00 -0500", "2024-03-10 03:30:00 -0400"},
        // A start time in the repeated hour runs once that day.
        {berlin, {kDaily, 0, 2, 30}, "2024-10-26 03:00:00 +0200", "2024-10-27 02:30:00 +0200"},
        {berlin, {kDaily, 0, 2, 30}, "2024-10-27 02:30:00 +0200", "2024-10-28 02:30:00 +0100"},
        {newYork, {kDaily, 0, 1, 30}, "2024-11-02 02:00:00 -0400", "2024-11-03 01:30:00 -0400"},
        {newYork, {kDaily, 0, 1, 30}, "2024-11-03 01:30:00 -0400", "2024-11-04 01:30:00 -0500"},
        // Every 6 hours from 05:00: 05, 11, 17 and 23 o'clock on both sides of the change.
        {berlin, {kEvery6Hours, 0, 5, 0}, "2024-03-30 23:30:00 +0100", "2024-03-31 05:00:00 +0200"},
        {berlin, {kEvery6Hours, 0, 5, 0}, "2024-03-31 00:30:00 +0100", "2024-03-31 05:00:00 +0200"},
        {berlin, {kEvery6Hours, 0, 5, 0}, "2024-03-31 05:00:00 +0200", "2024-03-31 11:00:00 +0200"},
        {berlin, {kEvery6Hours, 0, 5, 0}, "2024-10-26 23:30:00 +0200", "2024-10-27 05:00:00 +0100"},
        {berlin, {kEvery6Hours, 0, 5, 0}, "2024-10-27 00:30:00 +0200", "2024-10-27 05:00:00 +0100"},
        {berlin, {kEvery6Hours, 0, 5, 0}, "2024-10-27 05:00:00 +0100", "2024-10-27 11:00:00 +0100"},
        {newYork, {kEvery6Hours, 0, 5, 0}, "2024-03-09 23:30:00 -0500", "2024-03-10 05:00:00 -0400"},
        {newYork, {kEvery6Hours, 0, 5, 0}, "2024-11-02 23:30:00 -0400", "2024-11-03 05:00:00 -0500"},
        {newYork, {kEvery6Hours, 0, 5, 0}, "2024-11-03 12:00:00 -0500", "2024-11-03 17:00:00 -0500"},
        // Short intervals go on at their pace through the skipped hour.
        {berlin, {kEvery15Minutes, 0, 10, 7}, "2024-03-31 01:55:00 +0100", "2024-03-31 03:07:00 +0200"},
        {berlin, {kHourly, 0, 0, 7}, "2024-03-31 01:30:00 +0100", "2024-03-31 03:07:00 +0200"},
        {newYork, {kEvery5Minutes, 0, 0, 0}, "2024-03-10 01:58:00 -0500", "2024-03-10 03:00:00 -0400"},
        {berlin, {kHourly, 0, 0, 7}, "2024-10-27 12:30:00 +0100", "2024-10-27 13:07:00 +0100"},
        // Weekly across a change.
        {berlin, {kWeekly, kSunday, 9, 0}, "2024-03-25 10:00:00 +0100", "2024-03-31 09:00:00 +0200"},
        {berlin, {kWeekly, kSaturday, 9, 0}, "2024-10-26 10:00:00 +0200", "2024-11-02 09:00:00 +0100"},
        {newYork, {kWeekly, kSunday, 9, 0}, "2024-11-02 10:00:00 -0400", "2024-11-03 09:00:00 -0500"},
        {newYork, {kWeekly, kSaturday, 9, 0}, "2024-03-10 10:00:00 -0400", "2024-03-16 09:00:00 -0400"},
        {newYork, {kWeekly, kSunday, 9, 0}, "2024-03-16 10:00:00 -0400", "2024-03-17 09:00:00 -0400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " interval " + std::to_string(c.schedule.interval) + " at " +
                     std::to_string(c.schedule.hour) + ":" + std::to_string(c.schedule.minute) + ", now " + c.now);
        Check(c);
    }
}

TEST(BackupScheduleTest, MidnightAndStartTimeOnChangeDays)
{
    testutil::ScopedTimeZone zone("Europe/Berlin");
    BackupJobConfig job;
    Apply(job, {kDaily, 0, 9, 0});
    int64_t springMidnight = BackupUtil::GetMidnightSeconds(job, At("2024-03-31 12:00:00 +0200"));
    EXPECT_EQ(At("2024-03-31 00:00:00 +0100"), springMidnight);
    EXPECT_EQ(8 * 3600, BackupUtil::GetStartTimeOfDay(job, springMidnight));
    int64_t autumnMidnight = BackupUtil::GetMidnightSeconds(job, At("2024-10-27 12:00:00 +0100"));
    EXPECT_EQ(At("2024-10-27 00:00:00 +0200"), autumnMidnight);
    EXPECT_EQ(10 * 3600, BackupUtil::GetStartTimeOfDay(job, autumnMidnight));
    EXPECT_EQ(9 * 3600, BackupUtil::GetStartTimeOfDay(job, At("2024-10-28 00:00:00 +0100")));

    // A weekly job anchors on its weekday of the same Sunday-to-Saturday week, also when a
    // change lies between.
    Apply(job, {kWeekly, kSunday, 9, 0});
    EXPECT_EQ(At("2024-03-31 00:00:00 +0100"), BackupUtil::GetMidnightSeconds(job, At("2024-04-06 23:00:00 +0200")));
    Apply(job, {kWeekly, kSaturday, 9, 0});
    EXPECT_EQ(At("2024-04-06 00:00:00 +0200"), BackupUtil::GetMidnightSeconds(job, At("2024-03-31 00:30:00 +0100")));

    Apply(job, {kEvery15Minutes, 0, 0, 0});
    EXPECT_EQ(900, BackupUtil::GetIntervalSeconds(job, 123));
    Apply(job, {kDaily, 0, 0, 0});
    EXPECT_EQ(123, BackupUtil::GetIntervalSeconds(job, 123));
}

}  // namespace
