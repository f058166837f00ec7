// BackupJobOptionRules: what a backup job's schedule and options pages (BackupSchedulePanel,
// BackupOptionsPanel) show for a stored setting and what they store for what the user chose,
// without the windows, so the mappings can be tested with no display. The windows only move these
// values between controls and the working copy.
//
// Threads: any; nothing here holds state.
#pragma once

#include "DiskPageRules.h"

// The run-time limit of a file-by-file job. "maxBackupMin" holds minutes (0: no limit); the page
// shows whole hours in a field of 1 to 24, so a stored limit is rounded down and kept within that
// range. With no limit stored the field keeps what it showed (fieldHours).
LimitChoice ShowRunLimit(int storedMinutes, int fieldHours);
// Hours times 60 when checked, else 0.
int StoreRunLimit(const LimitChoice& choice);

// How long a backup-vault job keeps expired data: "archiveDuration" in days, -1 meaning never.
// Never shows the box unchecked with 60 days offered; any other value checked, within the field's
// 1 to 5000. Stored back with StoreLimit(choice, -1).
LimitChoice ShowRetention(int storedDays);

// The reporting list's entries, in list order.
const int kReportNothing = 0;
const int kReportSummaries = 1;
const int kReportSummariesAndLogs = 2;

// The entry for the job's "reportSummaries" and "reportLogs": no summaries means nothing is
// reported, whatever "reportLogs" holds.
int ReportingEntry(bool reportSummaries, bool reportLogs);
struct ReportingItems {
    bool reportSummaries;
    bool reportLogs;
};
// The items an entry stores; entry is one of the three above.
ReportingItems StoreReporting(int entry);
