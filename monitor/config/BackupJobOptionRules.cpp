// The mappings of a backup job's schedule and options pages (BackupJobOptionRules.h).
#include "BackupJobOptionRules.h"

#include <algorithm>

namespace {

// Converts between a job's stored settings and what its pages display, using plain arguments and
// results and no shown state. Displayed numbers are clamped to their field's range, and the two
// reporting flags are folded into one list index and split again on the way back.
const int kMinutesPerHour = 60;
const int kMaxRunHours = 24;
const int kMaxRetentionDays = 5000;
const int kRetentionOffered = 60;

}  // namespace

LimitChoice ShowRunLimit(int storedMinutes, int fieldHours)
{
    if (storedMinutes <= 0) {
        return LimitChoice{false, fieldHours};
    }
    // 90 minutes shows as 1 hour, 30 minutes divides to 0 and is raised to 1, and 3000 minutes
    // gives 50 and is cut to 24.
    return LimitChoice{true, std::clamp(storedMinutes / kMinutesPerHour, 1, kMaxRunHours)};
}

int StoreRunLimit(const LimitChoice& choice)
{
    return choice.checked ? choice.value * kMinutesPerHour : 0;
}

LimitChoice ShowRetention(int storedDays)
{
    if (storedDays == -1) {
        return LimitChoice{false, kRetentionOffered};
    }
    return LimitChoice{true, std::clamp(storedDays, 1, kMaxRetentionDays)};
}

int ReportingEntry(bool reportSummaries, bool reportLogs)
{
    if (!reportSummaries) {
        return kReportNothing;
    }
    return reportLogs ? kReportSummariesAndLogs : kReportSummaries;
}

ReportingItems StoreReporting(int entry)
{
    return ReportingItems{entry > kReportNothing, entry == kReportSummariesAndLogs};
}
