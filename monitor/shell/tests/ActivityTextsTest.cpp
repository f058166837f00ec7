// The activity display's texts without a window: progress lines with their units, rate and
// estimate, when the remaining-time link is due, durations, the next and last backup lines, the
// pending list's lines, and the notice a reported error earns. Expected texts are written out.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ActivityTexts.h"
#include "DiskOperationReport.h"
#include "ICVLogger.h"

namespace {

using namespace activity_text;

// Bytes alone scales the amounts to KB, MB or GB; the rate flag adds the "transferred at" part.
// The 5 GB row passes ProgressBytes without it and so has no rate in its text.
const int kBytesWithRate = ProgressBytes | ProgressShowRate;
// The 64-bit type matters: 5 * kGiB is 5368709120, which a 32-bit int cannot hold.
const int64_t kGiB = 1073741824;

// The remaining time is the elapsed time scaled by what is left over what is done: 10 s for 1500
// of 3000 leaves another 10 s. Percentages are cut, not rounded, so 5 of 8 GB is 62. The rate is
// cut before it is multiplied: 2048 KiB in 20 s is 102 KiB per second, hence 816 kbps.
TEST(ActivityTextsTest, ProgressLines)
{
    struct Case {
        int elapsed;
        int64_t progress;
        int64_t maximum;
        int format;
        const char* text;
        // -1 when the maximum is zero or negative: there is nothing to take a percentage of, and
        // the text falls back to the elapsed time.
        int percent;
    };
    const Case cases[] = {
        {10, 1500, 3000, kBytesWithRate, "1/3 KB (50%) transferred at 0 kbps 00:10 remaining", 50},
        {3, 5 * kGiB, 8 * kGiB, ProgressBytes, "5.0000/8.0 GB (62%) ", 62},
        {125, 1234567, 0, ProgressCount, "2 minutes elapsed (1,234,567)", -1},
        {60, 0, -1, ProgressCount, "60 seconds elapsed", -1},
        {1, 0, 0, ProgressCount, "", -1},
        {200, 3 * 1048576, 0, ProgressBytes, "3 minutes elapsed (3 MB)", -1},
        // Megabytes with two decimals; the rate from whole KiB per second, times 8.
        {20, 2 * 1048576, 4 * 1048576, kBytesWithRate, "2.00/4.00 MB (50%) transferred at 816 kbps 00:20 remaining",
         50},
        // A fast copy: 192 MB in one second is 1.5 Gbps, not "1572864 kbps".
        {1, 192 * 1048576, 400 * 1048576, kBytesWithRate, "192.00/400.00 MB (48%) transferred at 1.5 Gbps ", 48},
        // No unit at or below 1024 bytes.
        {2, 512, 1024, ProgressBytes, "512/1024  (50%) ", 50},
        // Counts; progress beyond the maximum is shown as done, a negative one as none.
        {4, 7, 3, ProgressCount, "3/3 (100%) ", 100},
        {9, -5, 10, ProgressCount, "0/10 (0%) ", 0},
        // Hours, one day, and days alone from the third day on.
        {3600, 1, 2, ProgressCount, "1/2 (50%) 1:00:00 remaining", 50},
        {90000, 1, 2, ProgressCount, "1/2 (50%) 1 day 1:00:00 remaining", 50},
        {3 * 86400 + 5, 1, 2, ProgressCount, "1/2 (50%) 3 days remaining", 50},
    };
    for (const Case& c : cases) {
        // The comparison is exact, including the space that stays at the end of a line when no
        // estimate follows it.
        ProgressView view = RenderProgress(c.elapsed, c.progress, c.maximum, c.format);
        EXPECT_EQ(c.text, view.text) << c.elapsed << " " << c.progress << "/" << c.maximum;
        EXPECT_EQ(c.percent, view.percent) << c.text;
    }
}

// The input is in kbps and each unit starts at 1024 of the one below. 1047552 is 1023 * 1024 and
// still reads as Mbps; 1048576 is the first value in Gbps. 1572864 is the rate of the 192 MB row
// above: 196608 KiB per second times 8.
TEST(ActivityTextsTest, RatesInTheirUnit)
{
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "0 kbps"},         {816, "816 kbps"},       {1023, "1023 kbps"},         {1024, "1.0 Mbps"},
        {12288, "12.0 Mbps"},  {1047552, "1023.0 Mbps"}, {1048576, "1.0 Gbps"},      {1572864, "1.5 Gbps"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, RateText(c.first)) << c.first;
    }
}

// The result text picks the wording and the failed flag, and the counts fill it in. Completing
// with errors counts as failed, while a cancellation does not. An empty message and name mean that
// the run earns no restore notice.
TEST(ActivityTextsTest, AFinishedRestoreIsToldWithItsResult)
{
    struct Case {
        const char* result;
        int files;
        int errors;
        const char* message;
        const char* name;
        bool failed;
    };
    const Case cases[] = {
        {"RESTORE COMPLETE", 1241, 0, "Restore complete: 1,241 files restored.", "Restore Complete", false},
        {"RESTORE COMPLETE", 1, 0, "Restore complete: 1 file restored.", "Restore Complete", false},
        {"RESTORE COMPLETE WITH ERRORS", 238, 3,
         "Restore complete with 3 errors: 238 files restored. The backup history lists the files that could not be "
         "restored.",
         "Restore Complete", true},
        {"RESTORE CANCELED", 10, 0, "Restore canceled: 10 files restored before it was stopped.", "Restore Canceled",
         false},
        {"RESTORE FAILED", 0, 1,
         "Restore failed: 0 files restored before it stopped. The backup history lists what failed.",
         "Restore Failed", true},
        // A backup run is no restore.
        {"COMPLETE", 5, 0, "", "", false},
    };
    for (const Case& c : cases) {
        // A new run for each case, so no field set for one row can carry over into the next.
        BackupLog run;
        strcpy(run.result, c.result);
        run.totalFileCount = c.files;
        run.errorCount = c.errors;
        RestoreNotice told = RestoreNoticeFor(run);
        EXPECT_EQ(c.message, told.notice.message) << c.result;
        EXPECT_EQ(c.name, told.notice.name) << c.result;
        EXPECT_EQ(c.failed, told.failed) << c.result;
    }
}

// Whether the link is due depends on the estimate and on two flags: the first for a backup kind,
// the second for a cache write. Each has its own threshold, and the estimate must be above it, not
// equal to it.
TEST(ActivityTextsTest, EstimateAndTimeLink)
{
    // Elapsed 4 s or no progress: no estimate, so no link.
    EXPECT_EQ(-1, RenderProgress(4, 1, 1000000, ProgressCount).remainingSeconds);
    // With no progress the estimate would divide by zero, so -1 stands for "unknown" however long
    // the operation has run.
    EXPECT_EQ(-1, RenderProgress(100, 0, 10, ProgressCount).remainingSeconds);
    // Scaled up, 4 s for one of 1000000 would be about 46 days, far above the threshold. The link
    // stays away only because there is no estimate yet.
    EXPECT_FALSE(TimeLinkDue(RenderProgress(4, 1, 1000000, ProgressCount), true, false));

    // A backup kind: exactly 8 hours does not show it, 8 hours and 1 second does.
    ProgressView eightHours = RenderProgress(28800, 1, 2, ProgressCount);
    // Half done makes the remaining time equal to the elapsed time, so the first argument sets the
    // estimate directly.
    ProgressView justOver = RenderProgress(28801, 1, 2, ProgressCount);
    EXPECT_EQ(28800, eightHours.remainingSeconds);
    EXPECT_FALSE(TimeLinkDue(eightHours, true, false));
    EXPECT_TRUE(TimeLinkDue(justOver, true, false));
    // A cache write on a panel of another kind: above one hour.
    ProgressView overAnHour = RenderProgress(3601, 1, 2, ProgressCount);
    EXPECT_TRUE(TimeLinkDue(overAnHour, false, true));
    EXPECT_FALSE(TimeLinkDue(RenderProgress(3600, 1, 2, ProgressCount), false, true));
    // Any other operation never.
    EXPECT_FALSE(TimeLinkDue(justOver, false, false));
}

// Negative values read like very short ones. Hours are shown beside a single day only: 90000 s is
// "1 day 1 hour", but from two days on the rest is dropped.
TEST(ActivityTextsTest, Durations)
{
    struct Case {
        int64_t seconds;
        // Adds the seconds to short durations: 90 becomes "1 minute 30 seconds" instead of "1
        // minute". It makes no difference once days are shown, as with 700000.
        bool withSeconds;
        const char* text;
    };
    const Case cases[] = {
        {-5, false, "Less than a minute"},
        {45, false, "Less than a minute"},
        {15, true, "15 seconds"},
        {1, true, "1 second"},
        {90, false, "1 minute"},
        {90, true, "1 minute 30 seconds"},
        {5400, false, "1 hour 30 minutes"},
        {7260, false, "2 hours 1 minute"},
        {3600, false, "1 hour 0 minute"},
        {86400, false, "1 day"},
        {90000, false, "1 day 1 hour"},
        {97200, false, "1 day 3 hours"},
        {172800, false, "2 days"},
        {700000, true, "8 days"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, DurationText(c.seconds, c.withSeconds)) << c.seconds;
    }
}

// Both lines work from differences to a given time, so a fixed `now` makes the texts independent
// of the clock. A wait of 15 s is counted in seconds while 45 s is only "Less than a minute"; a
// time that is due or past reads "Now".
TEST(ActivityTextsTest, NextAndLastBackupLines)
{
    const int64_t now = 1800000000;
    EXPECT_EQ("Next scheduled backup: Less than a minute (My Backup)",
              NextBackupLine(true, now + 45, now, "My Backup"));
    EXPECT_EQ("Next scheduled backup: 15 seconds (My Backup)", NextBackupLine(true, now + 15, now, "My Backup"));
    EXPECT_EQ("Next scheduled backup: Now (My Backup)", NextBackupLine(true, now, now, "My Backup"));
    EXPECT_EQ("Next scheduled backup: Now (My Backup)", NextBackupLine(true, now - 100, now, "My Backup"));
    EXPECT_EQ("Next scheduled backup: 1 minute (My Backup)", NextBackupLine(true, now + 90, now, "My Backup"));
    // Without a schedule the time and the job name are both ignored.
    EXPECT_EQ("Next scheduled backup: None scheduled", NextBackupLine(false, now + 90, now, "My Backup"));

    BackupLog run;
    // The age is counted from the end of the run: it starts 6000 s before `now` and lasts 600 s,
    // so it ended 5400 s ago, which is 1 hour 30 minutes.
    run.startTime = now - 5400 - 600;
    run.duration = 600;
    strcpy(run.result, "COMPLETE");
    LastBackupView complete = LastBackupLine(false, &run, now);
    EXPECT_EQ("Last backup: 1 hour 30 minutes ago (Complete)", complete.line);
    EXPECT_EQ("(Complete)", complete.status);
    EXPECT_FALSE(complete.forgetLoggerTime);

    // A run that ended by being stopped or cut off says so whatever errors it met first; a
    // finished one counts its errors.
    const struct {
        const char* result;
        int errors;
        const char* status;
    } outcomes[] = {
        {"COMPLETE", 3, "(3 errors)"},
        {"COMPLETE WITH ERRORS", 2, "(2 errors)"},
        {"CANCELED", 2, "(CANCELED, 2 errors)"},
        {"CANCELED", 1, "(CANCELED, 1 error)"},
        {"INTERNET CONNECTION LOST", 4, "(INTERNET CONNECTION LOST, 4 errors)"},
        {"FAILED", 0, "(FAILED)"},
    };
    // The same run is used again with its times untouched, so only the status in brackets changes
    // from row to row.
    for (const auto& outcome : outcomes) {
        strcpy(run.result, outcome.result);
        run.errorCount = outcome.errors;
        EXPECT_EQ(std::string("Last backup: 1 hour 30 minutes ago ") + outcome.status,
                  LastBackupLine(false, &run, now).line);
    }
    // Cleared here so the next checks do not depend on which row of the table comes last.
    run.errorCount = 0;
    strcpy(run.result, "CANCELLED");
    EXPECT_EQ("Last backup: 1 hour 30 minutes ago (CANCELLED)", LastBackupLine(false, &run, now).line);
    // A run that ends after the service's clock (clocks apart) reads as just now.
    run.startTime = now + 100;
    // The run now ends 700 s after `now`, giving a negative age, which DurationText treats as less
    // than a minute.
    EXPECT_EQ("Last backup: Less than a minute ago (CANCELLED)", LastBackupLine(false, &run, now).line);

    // Disabled logging wins even though a run is passed in. Both this case and the missing run
    // below ask the caller to forget the logger's time.
    LastBackupView disabled = LastBackupLine(true, &run, now);
    EXPECT_EQ("Last backup: Unknown (Logging disabled)", disabled.line);
    EXPECT_TRUE(disabled.forgetLoggerTime);
    LastBackupView none = LastBackupLine(false, nullptr, now);
    EXPECT_EQ("Last backup: None ", none.line);
    EXPECT_TRUE(none.forgetLoggerTime);
}

// Values the service sends are not trusted to stay in range: extreme times and progress values
// give saturated texts, not signed overflow (which the sanitizer build aborts on).
TEST(ActivityTextsTest, HostileValuesSaturate)
{
    const int64_t kMax = INT64_MAX;
    const int64_t kMin = INT64_MIN;
    struct Case {
        int elapsed;
        int64_t progress;
        int64_t maximum;
        const char* text;
        int percent;
        int64_t remaining;
    };
    // One of kMax after INT_MAX seconds gives an estimate beyond 64 bits, held at kMax; divided by
    // 86400 that is 106751991167300 days. kMax / 2 is cut just below half, hence 49 percent, and
    // leaves INT_MAX seconds, or 24855 days. A negative elapsed time gives no estimate.
    const Case cases[] = {
        {INT_MAX, kMax, kMax, "9223372036854775807/9223372036854775807 (100%) 00:00 remaining", 100, 0},
        {INT_MAX, 1, kMax, "1/9223372036854775807 (0%) 106751991167300 days remaining", 0, kMax},
        {INT_MAX, kMax / 2, kMax, "4611686018427387903/9223372036854775807 (49%) 24855 days remaining", 49, INT_MAX},
        {INT_MIN, 5, 10, "5/10 (50%) ", 50, -1},
        {INT_MIN, kMax, 0, " (9,223,372,036,854,775,807)", -1, -1},
    };
    for (const Case& c : cases) {
        ProgressView view = RenderProgress(c.elapsed, c.progress, c.maximum, ProgressCount);
        EXPECT_EQ(c.text, view.text) << c.elapsed << " " << c.progress << "/" << c.maximum;
        EXPECT_EQ(c.percent, view.percent) << c.text;
        EXPECT_EQ(c.remaining, view.remainingSeconds) << c.text;
    }
    // The percentage must be the same when bytes and a rate are shown; multiplying this progress
    // by 100 directly would already overflow.
    EXPECT_EQ(49, RenderProgress(INT_MAX, kMax / 2, kMax, kBytesWithRate).percent);

    // kMax - kMin does not fit in 64 bits, so the wait is held at kMax. The opposite difference
    // below saturates on the negative side and reads as "Now".
    EXPECT_EQ("Next scheduled backup: 106751991167300 days (J)", NextBackupLine(true, kMax, kMin, "J"));
    EXPECT_EQ("Next scheduled backup: Now (J)", NextBackupLine(true, kMin, kMax, "J"));
    BackupLog run;
    strcpy(run.result, "COMPLETE");
    // Here the sum of start and duration overflows as well as the difference to `now`. The second
    // pair of values does the same at the lower end, giving the largest possible age.
    run.startTime = kMax;
    run.duration = INT32_MAX;
    EXPECT_EQ("Last backup: Less than a minute ago (Complete)", LastBackupLine(false, &run, kMin).line);
    run.startTime = kMin;
    run.duration = INT32_MIN;
    EXPECT_EQ("Last backup: 106751991167300 days ago (Complete)", LastBackupLine(false, &run, kMax).line);
    EXPECT_EQ("Additional Pending Activity: 2147483647 operations  (8796093022207 MB)",
              AdditionalPendingLine(INT_MAX, kMax));
}

TEST(ActivityTextsTest, PendingLines)
{
    // The entries are read through their pointers after more have been added, so AddEntry must
    // leave earlier entries where they are. The test does not free them.
    OperationReport report;
    OperationReportEntry* write = report.AddEntry(WriteCache, 1, "/docs/a.txt", 3 * 1048576, 0, 0);
    OperationReportEntry* folder = report.AddEntry(CreateDir, 2, "/docs/new", 0, 0, 0);
    OperationReportEntry* bare = report.AddEntry(DeleteFile, 3, nullptr, 0, 0, 0);
    OperationReportEntry* hebrew = report.AddEntry(WriteCache, 4, "/\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt", 2048, 0, 0);
    // The operation's wording is taken from GetOperationTypeDisplayText, so this checks only how
    // the parts are joined: a zero size drops the brackets and a null path leaves the type alone.
    EXPECT_EQ(std::string(GetOperationTypeDisplayText(WriteCache)) + " /docs/a.txt (3 MB)", PendingLine(*write));
    EXPECT_EQ(std::string(GetOperationTypeDisplayText(CreateDir)) + " /docs/new", PendingLine(*folder));
    EXPECT_EQ(GetOperationTypeDisplayText(DeleteFile), PendingLine(*bare));
    // The size stays out of a right-to-left path's run.
    EXPECT_NE(std::string::npos, PendingLine(*hebrew).find(".txt\xE2\x80\xA9 (2 KB)")) << PendingLine(*hebrew);

    // The unit changes only above its boundary: 2097152 bytes are 2 MB, but exactly 1048576 are
    // still 1024 KB. One byte is cut to 0 KB, while a size of zero shows no brackets.
    EXPECT_EQ("Additional Pending Activity: 3 operations  (2 MB)", AdditionalPendingLine(3, 2097152));
    EXPECT_EQ("Additional Pending Activity: 3 operations  (1024 KB)", AdditionalPendingLine(3, 1048576));
    EXPECT_EQ("Additional Pending Activity: 1 operations  (0 KB)", AdditionalPendingLine(1, 1));
    EXPECT_EQ("Additional Pending Activity: 2 operations ", AdditionalPendingLine(2, 0));
    // The summary is told from an ordinary entry by its text alone, so the two functions must
    // change together.
    EXPECT_TRUE(IsAdditionalLine(AdditionalPendingLine(2, 0)));
    EXPECT_FALSE(IsAdditionalLine(PendingLine(*write)));
}

TEST(ActivityTextsTest, KindsAndErrorNotices)
{
    // The kinds are checked as plain numbers, with the neighbours 16, 21 and 30 and values outside
    // the range below. The running kinds are a subset that leaves out 19 and 20.
    for (int type : {17, 18, 19, 20, 29}) {
        EXPECT_TRUE(IsBackupKind(type)) << type;
    }
    for (int type : {0, 11, 16, 21, 30, -1, 99}) {
        EXPECT_FALSE(IsBackupKind(type)) << type;
    }
    EXPECT_TRUE(IsRunningBackupKind(17) && IsRunningBackupKind(18) && IsRunningBackupKind(29));
    EXPECT_FALSE(IsRunningBackupKind(19) || IsRunningBackupKind(20));
    EXPECT_EQ(ProgressCount, ProgressFormatOf(99)) << "a number from outside that names no kind";

    // The level selects the texts: 2 is an error, 1 a warning, 0 information. An unknown level
    // such as 7 gets an empty name.
    ErrorNotice error = ErrorNoticeFor(2);
    EXPECT_EQ("Corvane Error", error.title);
    EXPECT_EQ("An error was encountered. Check the monitor window for details.", error.message);
    EXPECT_EQ("Error", error.name);
    EXPECT_EQ("A warning was reported. Check the monitor window for details.", ErrorNoticeFor(1).message);
    EXPECT_EQ("Corvane Information", ErrorNoticeFor(0).title);
    EXPECT_EQ("", ErrorNoticeFor(7).name);
}

}  // namespace
