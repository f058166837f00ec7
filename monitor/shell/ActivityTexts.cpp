// The activity display's texts (ActivityTexts.h).
#include "ActivityTexts.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "DiskOperationReport.h"
#include "ICVLogger.h"
#include "VelmorStringUtil.h"
#include "VelmorUnicode.h"

namespace activity_text {

namespace {

// Turns the numbers and records of operation reports and backup logs into the English lines,
// labels and notices that the window code puts into its controls. The functions keep no state
// between calls and hand back strings or small view structs. RenderProgress clamps its input
// first, then takes the percentage and the time estimate from ScaledRatio; TimeLinkDue later reads
// that estimate out of the returned view. The next and last backup lines both compute a time
// difference with saturating arithmetic and let DurationText word it.
const int64_t kDay = 86400;
const int64_t kHour = 3600;
const int64_t kGiB = 1073741824;
const int64_t kMiB = 1048576;

// Declared apart from its definition because GCC accepts the attribute only on a declaration. It
// makes the compiler check each call's arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // Output beyond 511 bytes is cut, since vsnprintf never writes past the buffer and always
    // terminates it.
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

// Only counts from 2 on take the "s", so 0 reads as a singular.
const char* Plural(int64_t count)
{
    return count >= 2 ? "s" : "";
}

// Times and progress values come from the service (or whoever speaks for it) and are not trusted
// to stay in range: sums, differences and products saturate instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        // A sum overflows only when both operands have the same sign, so the sign of b alone tells
        // which end was passed.
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    return sum;
}

int64_t SaturatingSub(int64_t a, int64_t b)
{
    int64_t difference;
    if (__builtin_sub_overflow(a, b, &difference)) {
        // A difference overflows only when the signs differ: subtracting a negative b runs past
        // the top, subtracting a positive one past the bottom.
        return b < 0 ? INT64_MAX : INT64_MIN;
    }
    return difference;
}

// a * b / c for a, b >= 0 and c > 0, at most INT64_MAX.
int64_t ScaledRatio(int64_t a, int64_t b, int64_t c)
{
    // The product of two 63-bit values fits in 128 bits, so only the quotient needs a cap.
    // Division truncates: 999 of 1000 scaled to 100 gives 99.
    const __int128 exact = static_cast<__int128>(a) * b / c;
    return exact > INT64_MAX ? INT64_MAX : static_cast<int64_t>(exact);
}

// "1 day 02:03:04 remaining" style estimate; days alone from three days on.
std::string RemainingText(int64_t remaining)
{
    // 93784 seconds split into 1 day, 2 hours, 3 minutes and 4 seconds. Each remainder is taken
    // from the full value, not from the previous step.
    int64_t days = remaining / 86400;
    int hours = static_cast<int>((remaining % 86400) / 3600);
    int minutes = static_cast<int>((remaining % 3600) / 60);
    int seconds = static_cast<int>(remaining % 60);
    std::string text;
    if (days > 0) {
        text += Format("%" PRId64 " day%s ", days, days >= 2 ? "s" : "");
    }
    // A zero hour is left out together with its colon, so 330 seconds reads "05:30 remaining".
    if (days <= 2 && hours > 0) {
        text += Format("%d:", hours);
    }
    if (days <= 2) {
        text += Format("%02d:%02d ", minutes, seconds);
    }
    return text + "remaining";
}

}  // namespace

std::string RateText(int64_t kbps)
{
    // The product's kilobit is 1024 bits (a bandwidth limit of 1 kbps is 128 bytes a second), so
    // each larger unit is 1024 of the one below.
    if (kbps < 1024) {
        return Format("%d kbps", static_cast<int>(kbps));
    }
    // The bounds are in kilobits: 1536 kbps gives "1.5 Mbps", and 1048576 kbps is the first value
    // shown as Gbps.
    if (kbps < 1024 * 1024) {
        return Format("%.1f Mbps", kbps / 1024.0);
    }
    return Format("%.1f Gbps", kbps / (1024.0 * 1024.0));
}

ProgressView RenderProgress(int elapsed, int64_t progress, int64_t maximum, int format)
{
    ProgressView view;
    if (elapsed < 0) {
        elapsed = 0;
    }
    if (progress < 0) {
        progress = 0;
    }
    // Together with the clamp at zero this keeps the percentage within 0 to 100 and maximum -
    // progress from going negative below.
    if (maximum > 0 && progress > maximum) {
        progress = maximum;
    }
    // Without a maximum there is nothing to take a share of, so percent and remainingSeconds keep
    // their -1 and the text tells only elapsed time and amount. 120 seconds still reads in
    // seconds; 121 becomes "2 minutes elapsed".
    if (maximum <= 0) {
        if (elapsed >= 121) {
            view.text = Format("%d minutes elapsed", elapsed / 60);
        } else if (elapsed >= 2) {
            view.text = Format("%d seconds elapsed", elapsed);
        }
        if (progress > 0) {
            CStr amount = (format & ProgressBytes) != 0 ? FormatFileSize(progress, false) : Commatize(progress);
            view.text += Format(" (%s)", (const char*)amount);
        }
        return view;
    }

    view.percent = static_cast<int>(ScaledRatio(progress, 100, maximum));
    std::string remaining;
    // The estimate waits for the fifth second, and progress must be above zero because it is the
    // divisor.
    if (elapsed > 4 && progress > 0) {
        // Assumes the average pace so far continues: 10 seconds for 25 of 100 leaves 10 * 75 / 25
        // = 30 seconds.
        view.remainingSeconds = ScaledRatio(elapsed, maximum - progress, progress);
        remaining = RemainingText(view.remainingSeconds);
    }
    if ((format & ProgressBytes) != 0) {
        double divisor = 1;
        const char* unit = "";
        int progressDecimals = 0;
        int maximumDecimals = 0;
        // The maximum picks the unit for both numbers, so they stay comparable while progress
        // grows. The comparisons are strict: a maximum of exactly 1 GiB is shown as 1024.00 MB. At
        // 1024 bytes or less the divisor stays 1 and no unit is printed.
        if (maximum > kGiB) {
            divisor = 1073741824.0, unit = "GB", progressDecimals = 4, maximumDecimals = 1;
        } else if (maximum > kMiB) {
            divisor = 1048576.0, unit = "MB", progressDecimals = 2, maximumDecimals = 2;
        } else if (maximum > 1024) {
            divisor = 1024.0, unit = "KB";
        }
        view.text = Format("%.*f/%.*f %s (%d%%) ", progressDecimals, progress / divisor, maximumDecimals,
                           maximum / divisor, unit, view.percent);
        if ((format & ProgressShowRate) != 0) {
            // A report from the first second has elapsed 0, which must not become the divisor.
            int64_t seconds = elapsed > 0 ? elapsed : 1;
            // Bytes become KiB, then KiB per second, then kilobits of 1024 bits: 10 MiB in 5
            // seconds is 10240 / 5 * 8 = 16384 kbps, shown as "16.0 Mbps". Shifting before
            // multiplying by 8 rules out overflow.
            view.text += "transferred at " + RateText(((progress >> 10) / seconds) * 8) + " ";
        }
    } else {
        view.text = Format("%" PRId64 "/%" PRId64 " (%d%%) ", progress, maximum, view.percent);
    }
    view.text += remaining;
    return view;
}

bool TimeLinkDue(const ProgressView& view, bool backupKind, bool checkTimeLink)
{
    if (!backupKind && !checkTimeLink) {
        return false;
    }
    int64_t thresholdHours = backupKind ? 8 : 1;
    // A view without an estimate holds -1 and so never passes. For a backup kind 28800 seconds is
    // not yet enough, 28801 is.
    return view.remainingSeconds > thresholdHours * kHour;
}

std::string DurationText(int64_t s, bool withSeconds)
{
    if (s < 0) {
        s = 0;
    }
    // From two days on the hours are dropped, so the text changes once a day.
    if (s >= 2 * kDay) {
        return Format("%" PRId64 " days", s / kDay);
    }
    if (s >= kDay) {
        // Only what exceeds the one full day is counted: 90000 seconds leaves 3600, which gives "1
        // day 1 hour".
        int64_t hours = (s - kDay) / kHour;
        if (hours == 0) {
            return "1 day";
        }
        if (hours == 1) {
            return "1 day 1 hour";
        }
        return Format("1 day %d hours", static_cast<int>(hours));
    }
    if (s >= kHour) {
        int64_t hours = s / kHour;
        // 5400 seconds gives 1 hour and 1800 / 60 = 30 minutes. Seconds are not shown in this
        // range, whatever withSeconds says.
        int64_t minutes = (s % kHour) / 60;
        return Format("%d hour%s %d minute%s", static_cast<int>(hours), Plural(hours), static_cast<int>(minutes),
                      Plural(minutes));
    }
    if (s >= 60) {
        int64_t minutes = s / 60;
        int64_t seconds = s % 60;
        if (withSeconds) {
            return Format("%d minute%s %d second%s", static_cast<int>(minutes), Plural(minutes),
                          static_cast<int>(seconds), Plural(seconds));
        }
        return Format("%d minute%s", static_cast<int>(minutes), Plural(minutes));
    }
    if (withSeconds) {
        return Format("%d second%s", static_cast<int>(s), Plural(s));
    }
    return "Less than a minute";
}

std::string NextBackupLine(bool scheduled, int64_t nextTime, int64_t serverTime, const std::string& jobName)
{
    std::string line = "Next scheduled backup: ";
    if (!scheduled) {
        return line + "None scheduled";
    }
    std::string when;
    if (serverTime >= nextTime) {
        when = "Now";
    } else {
        int64_t left = SaturatingSub(nextTime, serverTime);
        // Seconds appear only for the last 20: 15 left reads "15 seconds", 45 left reads "Less
        // than a minute".
        when = DurationText(left, left <= 20);
    }
    return line + when + " (" + jobName + ")";
}

LastBackupView LastBackupLine(bool loggingDisabled, const BackupLog* lastRun, int64_t serverTime)
{
    LastBackupView view;
    std::string when;
    if (loggingDisabled) {
        when = "Unknown";
        view.status = "(Logging disabled)";
        // Set here and when there is no run at all, the two cases in which the line shows no time
        // of a run.
        view.forgetLoggerTime = true;
    } else if (lastRun != nullptr) {
        // The age counts from the end of the run, not its start: a run begun 7200 seconds ago that
        // took 1800 gives "1 hour 30 minutes ago".
        int64_t end = SaturatingAdd(lastRun->startTime, lastRun->duration);
        int64_t ago = SaturatingSub(serverTime, end);
        when = DurationText(ago < 0 ? 0 : ago, false) + " ago";
        // A run that did not finish (stopped, cut off, failed) says so first, as the backup
        // history does; its errors are what it met before it ended, not its outcome.
        const bool finished = strcmp(lastRun->result, "COMPLETE") == 0 ||
                              strcmp(lastRun->result, "COMPLETE WITH ERRORS") == 0 || lastRun->result[0] == 0;
        if (lastRun->errorCount >= 1 && !finished) {
            view.status =
                Format("(%s, %d error%s)", lastRun->result, lastRun->errorCount, lastRun->errorCount == 1 ? "" : "s");
        } else if (lastRun->errorCount >= 1) {
            view.status = Format("(%d errors)", lastRun->errorCount);
        } else if (strcmp(lastRun->result, "COMPLETE") == 0) {
            view.status = "(Complete)";
        } else {
            view.status = Format("(%s)", lastRun->result);
        }
    } else {
        when = "None";
        view.forgetLoggerTime = true;
    }
    view.line = "Last backup: " + when + " " + view.status;
    return view;
}

std::string OperationLabel(const OperationReportEntry& entry)
{
    std::string label = GetOperationTypeDisplayText(entry.opType);
    if (entry.path != nullptr && entry.path[0] != '\0') {
        label += " ";
        label += entry.path;
    }
    return label;
}

std::string PendingLine(const OperationReportEntry& entry)
{
    std::string line = OperationLabel(entry);
    // A size is added only when the report gives a positive maximum; otherwise the line is the
    // label alone.
    if (entry.maxProgress > 0) {
        if (entry.path != nullptr && VelmorUnicode::ContainsRtl(entry.path)) {
            // Keeps the size out of the right-to-left run of the path.
            line += VelmorUnicode::GetParagraphSeparatorUTF8();
        }
        line += " (";
        line += (const char*)FormatFileSize(entry.maxProgress, false);
        line += ")";
    }
    return line;
}

std::string AdditionalPendingLine(int extraOperations, int64_t extraSize)
{
    std::string line = Format("Additional Pending Activity: %d operations ", extraOperations);
    // Whole units, rounded down: 2621440 bytes shows as 2 MB, while exactly 1 MiB still shows as
    // 1024 KB. Zero or a negative size adds nothing.
    if (extraSize > kMiB) {
        line += Format(" (%" PRId64 " MB)", extraSize / kMiB);
    } else if (extraSize >= 1) {
        line += Format(" (%" PRId64 " KB)", extraSize / 1024);
    }
    return line;
}

bool IsAdditionalLine(const std::string& line)
{
    // Depends on the first word that AdditionalPendingLine writes, so the two must change
    // together. A line shorter than the word simply compares unequal.
    return line.compare(0, strlen("Additional"), "Additional") == 0;
}

ErrorNotice ErrorNoticeFor(int exceptionType)
{
    std::string name;
    std::string sentence;
    switch (exceptionType) {
    case 0:
        name = "Information", sentence = "A new message is available";
        break;
    case 1:
        name = "Warning", sentence = "A warning was reported";
        break;
    case 2:
        name = "Error", sentence = "An error was encountered";
        break;
    default:
        break;
    }
    return {"Corvane " + name, sentence + ". Check the monitor window for details.", name};
}

RestoreNotice RestoreNoticeFor(const BackupLog& run)
{
    RestoreNotice result;
    const std::string outcome = run.result;
    // Other runs return the default notice, whose empty message tells the caller there is nothing
    // to announce.
    if (outcome.compare(0, strlen("RESTORE"), "RESTORE") != 0) {
        return result;
    }
    const std::string files = std::string(static_cast<const char*>(Commatize(run.totalFileCount))) +
                              (run.totalFileCount == 1 ? " file" : " files");
    std::string message;
    std::string name = "Restore Complete";
    // The whole result is compared because "RESTORE COMPLETE" is also the start of the result with
    // errors.
    if (outcome == "RESTORE COMPLETE") {
        message = "Restore complete: " + files + " restored.";
    } else if (outcome == "RESTORE COMPLETE WITH ERRORS") {
        message = Format("Restore complete with %d error%s: ", run.errorCount, run.errorCount == 1 ? "" : "s") +
                  files + " restored. The backup history lists the files that could not be restored.";
        // Restores with errors and failed ones set this flag; a canceled restore leaves it false.
        result.failed = true;
    } else if (outcome == "RESTORE CANCELED") {
        message = "Restore canceled: " + files + " restored before it was stopped.";
        name = "Restore Canceled";
    } else if (outcome == "RESTORE FAILED") {
        message = "Restore failed: " + files +
                  " restored before it stopped. The backup history lists what failed.";
        name = "Restore Failed";
        result.failed = true;
    } else {
        // A restore result with none of the known wordings is quoted as it was logged, so the user
        // still gets a notice.
        message = "Restore ended (" + outcome + "): " + files + " restored.";
        name = "Restore Ended";
    }
    result.notice = {"Corvane", message, name};
    return result;
}

bool IsBackupKind(int opType)
{
    return opType == BackupSearch || opType == Backup || opType == BackupCleanup || opType == Restore ||
           opType == BlockBackup;
}

// Narrower than IsBackupKind: cleanup and restore get their panel among the backups but do not
// count as a running backup.
bool IsRunningBackupKind(int opType)
{
    return opType == BackupSearch || opType == Backup || opType == BlockBackup;
}

}  // namespace activity_text

namespace activity_text {
int ProgressFormatOf(int opType)
{
    // The number is checked before it indexes operationNames, so an unknown kind never reads
    // outside the table.
    return IsValidOperationType(opType) ? operationNames[opType].format : ProgressCount;
}
}  // namespace activity_text
