// What a backup job's schedule and options pages show for stored settings and store for the
// user's choices, without a display.
#include <gtest/gtest.h>

#include "BackupJobOptionRules.h"

TEST(BackupJobOptionRulesTest, RunLimitIsShownInWholeHoursWithinTheFieldsRange)
{
    const struct {
        int storedMinutes;
        int fieldHours;
        bool checked;
        int hours;
    } cases[] = {
        {0, 8, false, 8},      // no limit: the field keeps what it showed
        {-5, 3, false, 3},     // a negative value is no limit either
        {150, 8, true, 2},     // rounded down
        {60, 8, true, 1},
        {30, 8, true, 1},      // under an hour: the field's lowest value
        {1440, 8, true, 24},
        {1500, 8, true, 24},   // over a day: the field's highest value
    };
    for (const auto& c : cases) {
        const LimitChoice shown = ShowRunLimit(c.storedMinutes, c.fieldHours);
        EXPECT_EQ(c.checked, shown.checked) << c.storedMinutes;
        EXPECT_EQ(c.hours, shown.value) << c.storedMinutes;
    }
    EXPECT_EQ(120, StoreRunLimit(LimitChoice{true, 2}));
    EXPECT_EQ(480, StoreRunLimit(LimitChoice{true, 8}));
    EXPECT_EQ(0, StoreRunLimit(LimitChoice{false, 8}));
}

TEST(BackupJobOptionRulesTest, RetentionNeverExpiringOffersSixtyDays)
{
    const struct {
        int storedDays;
        bool checked;
        int days;
    } cases[] = {
        {-1, false, 60},
        {95, true, 95},
        {1, true, 1},
        {0, true, 1},         // not "never": checked, within the field's range
        {9000, true, 5000},
    };
    for (const auto& c : cases) {
        const LimitChoice shown = ShowRetention(c.storedDays);
        EXPECT_EQ(c.checked, shown.checked) << c.storedDays;
        EXPECT_EQ(c.days, shown.value) << c.storedDays;
    }
    // Checking the offered 60 stores 60; unchecked stores "never".
    EXPECT_EQ(60, StoreLimit(LimitChoice{true, ShowRetention(-1).value}, -1));
    EXPECT_EQ(-1, StoreLimit(LimitChoice{false, 95}, -1));
}

TEST(BackupJobOptionRulesTest, ReportingEntryFollowsSummariesFirst)
{
    const struct {
        bool summaries;
        bool logs;
        int entry;
    } shown[] = {
        {false, false, kReportNothing},
        {false, true, kReportNothing},  // logs without summaries report nothing
        {true, false, kReportSummaries},
        {true, true, kReportSummariesAndLogs},
    };
    for (const auto& c : shown) {
        EXPECT_EQ(c.entry, ReportingEntry(c.summaries, c.logs)) << c.summaries << c.logs;
    }
    const struct {
        int entry;
        bool summaries;
        bool logs;
    } stored[] = {
        {kReportNothing, false, false},
        {kReportSummaries, true, false},
        {kReportSummariesAndLogs, true, true},
    };
    for (const auto& c : stored) {
        const ReportingItems items = StoreReporting(c.entry);
        EXPECT_EQ(c.summaries, items.reportSummaries) << c.entry;
        EXPECT_EQ(c.logs, items.reportLogs) << c.entry;
    }
}
