// System-log lines, the local date and time texts and the zone offset.
#include <gtest/gtest.h>

#include <string>

#include "FoundationTestUtil.h"

using testutil::kSampleTime;
using testutil::ScopedTimeZone;

namespace {

// Compares system-log lines and formatted dates, times and zone offsets with fixed texts and
// numbers. A recording writer catches the log lines, while scoped zones and locales set what the
// formatters depend on and must stay alive during the calls. The helper copies by stored length,
// so a wrong length shows up in a comparison.
std::string Str(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

}  // namespace

TEST(SysLogTest, NotifySysLogWritesOneNoticeLineAsCorvane)
{
    testutil::RecordingSysLog sysLog;
    // The percent sign must come through unchanged: used as a format, "% d" would be read as a
    // conversion.
    NotifySysLog("Drive mapped: 100% done");
    NotifySysLog("second line");
    auto lines = sysLog.Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("corvane", lines[0].identity);
    // Syslog adds facility and severity: user (8) + notice (5) = 13.
    EXPECT_EQ(13, lines[0].priority);
    EXPECT_EQ("Drive mapped: 100% done", lines[0].text);
    EXPECT_EQ("second line", lines[1].text);
}

TEST(SysLogTest, TheDefaultWriterCopesWithoutASystemLogDaemon)
{
    // Whether or not /dev/log exists, the default writer returns and later writers still work.
    NotifySysLog("corvane foundation test line");
    testutil::RecordingSysLog sysLog;
    NotifySysLog("after");
    ASSERT_EQ(1u, sysLog.Lines().size());
}

TEST(SysLogTest, TimeAndDateTextsInTheCLocale)
{
    EXPECT_EQ("20:00", Str(GetTimeString(20, 0, 0, false)));
    EXPECT_EQ("20:00:00", Str(GetTimeString(20, 0, 0, true)));
    EXPECT_EQ("14:05", Str(GetTimeString(14, 5, 9, false)));
    EXPECT_EQ("02:05:09", Str(GetTimeString(2, 5, 9, true)));
    // Months count from 0, as in struct tm, so 10 is printed as 11; days count from 1.
    EXPECT_EQ("11/06/94", Str(GetDateString(1994, 10, 6)));
    EXPECT_EQ("01/31/21", Str(GetDateString(2021, 0, 31)));
    EXPECT_EQ("12/24/99 23:59:58", Str(GetDateTimeString(1999, 11, 24, 23, 59, 58)));
}

TEST(SysLogTest, DateTimeOfATimeValueIsInTheLocalZone)
{
    // POSIX zone texts count hours west of Greenwich, so XYZ-2 is two hours ahead (08:49 becomes
    // 10:49) and XYZ+10 falls back to the previous day.
    struct Case {
        const char* zone;
        int64_t time;
        const char* expected;
    } cases[] = {
        {"UTC0", kSampleTime, "11/06/94 08:49:37"},
        {"XYZ-2", kSampleTime, "11/06/94 10:49:37"},
        {"XYZ+10", kSampleTime, "11/05/94 22:49:37"},
        {"UTC0", 0, "01/01/70 00:00:00"},
        // Summer and winter in Central Europe.
        {"Europe/Berlin", 1719835200, "07/01/24 14:00:00"},
        {"Europe/Berlin", 1704110400, "01/01/24 13:00:00"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(c.expected, Str(GetDateTimeString(c.time))) << c.zone << " " << c.time;
    }
}

TEST(SysLogTest, TimeZoneHoursFromGMT)
{
    // Part hours are cut toward zero: XYZ+1:30 is -1.5 hours and gives -1, where rounding down
    // would give -2.
    struct Case {
        const char* zone;
        int hours;
    } cases[] = {
        {"UTC0", 0}, {"XYZ-2", 2}, {"XYZ+5", -5}, {"XYZ+1:30", -1}, {"XYZ-5:30", 5}, {"XYZ-0:45", 0}, {"XYZ-12", 12},
    };
    for (const Case& c : cases) {
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(c.hours, GetTimeZoneHoursFromGMT()) << c.zone;
    }
}

TEST(SysLogTest, TwelveHourLocaleKeepsTheMarkerWhenSecondsAreCut)
{
    testutil::ScopedGeneratedLocale locale(LC_TIME, "en_US", "UTF-8");
    if (!locale.Ok()) {
        GTEST_SKIP() << "could not build the locale en_US.UTF-8 with localedef";
    }
    // The seconds sit before the marker here, so cutting the text at its end would lose PM.
    EXPECT_EQ("02:05 PM", Str(GetTimeString(14, 5, 9, false)));
    EXPECT_EQ("02:05:09 PM", Str(GetTimeString(14, 5, 9, true)));
}
