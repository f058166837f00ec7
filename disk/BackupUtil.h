// BackupUtil: static helpers of the backup jobs and the vault engine: when a job's schedule is
// next due, and the report of a finished run and the short events sent to the maker's services.
//
// Schedule. A job's schedule ("schedule" of BackupJobConfig) names an interval code, a start
// time (hour and minute) and, for weekly jobs, a weekday (0 Sunday to 6 Saturday). All calendar
// work is in the machine's local time zone through the C library (localtime, mktime with the
// daylight-saving flag left to the library):
//
//     code  schedule                 due at
//     1     every 5 minutes          the local clock times start + k * interval of every day
//     2     every 15 minutes         (start taken modulo the interval: a job every 15 minutes
//     3     every hour               from 10:07 runs at :07, :22, :37 and :52 of every hour,
//     4     every 6 hours            one every 6 hours from 05:00 at 05, 11, 17 and 23 o'clock)
//     5     daily                    the start time of every day
//     6     weekly                   the start time of the chosen weekday
//     0 and any other code           never (manual only)
//
// The next due time is the first of these moments after the given one. Each day's times are
// local clock times of that very day, so a schedule keeps its clock times across a change to
// or from daylight-saving time; a clock time that the change skips is resolved by the C library
// (02:30 on the spring day in Europe becomes 03:30 summer time), and one that it repeats is due
// once.
//
// Not here: when a late or missed run is started (the backup jobs decide), and any state: every
// operation is a pure function of its arguments and the time zone. Any thread may call them.
#pragma once

#include <cstdint>

#include "CVConfiguration.h"

class BackupUtil {
public:
    // The local midnight that anchors the schedule: that of the moment's own day, or for a
    // weekly job that of the chosen weekday in the same Sunday-to-Saturday week (which may lie
    // before or after the moment).
    static int64_t GetMidnightSeconds(const BackupJobConfig& job, int64_t moment);
    // Seconds from that midnight to the start time on its day (not hour * 3600 + minute * 60
    // when a daylight-saving change lies between).
    static int32_t GetStartTimeOfDay(const BackupJobConfig& job, int64_t midnight);
    // The interval of codes 1 to 4 in seconds; for any other code the start offset passed in.
    static int32_t GetIntervalSeconds(const BackupJobConfig& job, int32_t startOffset);
    // The next moment after `moment` at which the job is due; 0 when the schedule gives none
    // (manual only, an unknown code, a weekday outside 0 to 6 for a weekly job, an hour outside
    // 0 to 23 or a minute outside 0 to 59).
    static int64_t CalculateNextBackupTime(const BackupJobConfig& job, int64_t moment);
};
