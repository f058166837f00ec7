// ActivityTexts: the texts the main window's activity display shows, without a display: an
// operation panel's progress line and when its remaining-time link appears, the durations of the
// backup-information lines, the next and last backup lines, the lines of the pending list and
// the desktop notice that a reported error earns. The window code only puts these texts into its
// controls, so every rule here is tested without a window.
//
// Threads: any; nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>

#include "OperationType.h"

struct BackupLog;
struct OperationReportEntry;

namespace activity_text {

// One rendering of an operation's progress.
struct ProgressView {
    std::string text;               // the status line
    int percent = -1;               // gauge value, -1: no known maximum (the gauge pulses)
    int64_t remainingSeconds = -1;  // the estimate, -1 when none was made
};

// Progress of one report row: elapsed seconds, progress and maximum as reported (clamped here),
// rendered as the format asks (bytes with units, the transfer rate, or plain counts).
ProgressView RenderProgress(int elapsedSeconds, int64_t progress, int64_t maximum, int format);

// A transfer rate given in kbps as a user reads it: "816 kbps", "12.0 Mbps", "1.5 Gbps" (one
// decimal from 1024 kbps on, where a bare count of kilobits is too long to take in).
std::string RateText(int64_t kbps);

// Whether the panel's "Questions about the time remaining?" link is due: only for backup kinds
// or cache writes, and only when the estimate exceeds the threshold (8 hours for backup kinds,
// 1 hour otherwise) strictly.
bool TimeLinkDue(const ProgressView& view, bool backupKind, bool checkTimeLink);

// "1 hour 30 minutes", "Less than a minute", "15 seconds", "3 days": minutes always shown,
// seconds only with `withSeconds`. Negative counts as 0.
std::string DurationText(int64_t seconds, bool withSeconds);

// "Next scheduled backup: ..." for the schedule as the last poll reported it.
std::string NextBackupLine(bool scheduled, int64_t nextTime, int64_t serverTime, const std::string& jobName);

// The last-backup line and its status part.
struct LastBackupView {
    std::string line;               // "Last backup: 1 hour 30 minutes ago (Complete)"
    std::string status;             // "(Complete)", "(3 errors)", "(Logging disabled)" or empty
    bool forgetLoggerTime = false;  // no run is shown: the poll's logger time starts over
};
LastBackupView LastBackupLine(bool loggingDisabled, const BackupLog* lastRun, int64_t serverTime);

// The pending list's line for one queued operation: display text, path, size.
std::string PendingLine(const OperationReportEntry& entry);
// "Additional Pending Activity: 3 operations  (2 MB)".
std::string AdditionalPendingLine(int extraOperations, int64_t extraSize);
// Whether a list line is the "Additional" line.
bool IsAdditionalLine(const std::string& line);

// The desktop notice about a reported error of the given kind (ExceptionType's numbers).
struct ErrorNotice {
    std::string title;
    std::string message;
    std::string name;
};
ErrorNotice ErrorNoticeFor(int exceptionType);

// What the user is told when a restore has finished, from the run summary the service logged for
// it (a result that starts with "RESTORE"): the desktop notice, and in `failed` whether the
// window lists it as a warning rather than as information. An empty message for any other run.
struct RestoreNotice {
    ErrorNotice notice;
    bool failed = false;
};
RestoreNotice RestoreNoticeFor(const BackupLog& run);

// Backup kinds: they get their panel at the top of the activity area.
bool IsBackupKind(int opType);
// The kinds that make a backup running (the first tool then stops it).
bool IsRunningBackupKind(int opType);
// The label of a new operation panel: the kind's display text and the path when there is one.
std::string OperationLabel(const OperationReportEntry& entry);

}  // namespace activity_text

namespace activity_text {
// The kind's progress display format; a plain count for a number that names no kind.
int ProgressFormatOf(int opType);
}  // namespace activity_text
