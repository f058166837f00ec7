// HTTP and ISO date texts both ways, the clock, the daylight-saving correction and the 24-hour test.
#include <gtest/gtest.h>

#include <string>

#include "FoundationTestUtil.h"

using testutil::kSampleTime;
using testutil::ScopedTimeZone;

namespace {

std::string HttpText(int64_t time)
{
    char buffer[kTimeTextBufferSize];
    return TimeToHTTPTime(time, buffer);
}

std::string IsoText(int64_t time)
{
    char buffer[kTimeTextBufferSize];
    return TimeToISOTime(time, buffer);
}

int64_t FixedNow()
{
    return kSampleTime;
}

}  // namespace

TEST(TimeConversionTest, TimeToHttpAndIsoTexts)
{
    // A zone far from Greenwich shows that the texts are always UTC.
    ScopedTimeZone zone("Europe/Berlin");
    struct Case {
        int64_t time;
        const char* http;
        const char* iso;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00.0Z"},
        {-5, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00.0Z"},
        {kSampleTime, "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37.0Z"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "2000-02-29T00:00:00.0Z"},
        {2147483648LL, "Tue, 19 Jan 2038 03:14:08 GMT", "2038-01-19T03:14:08.0Z"},
        {1719835200, "Mon, 01 Jul 2024 12:00:00 GMT", "2024-07-01T12:00:00.0Z"},
        // The last second with a four-digit year, and beyond it, which is held there.
        {253402300799LL, "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59.0Z"},
        {253402300800LL, "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59.0Z"},
        {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59.0Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.http, HttpText(c.time)) << c.time;
        EXPECT_EQ(c.iso, IsoText(c.time)) << c.time;
    }
}

TEST(TimeConversionTest, TheBufferIsReturnedAndNeverOverrun)
{
    char buffer[kTimeTextBufferSize + 8];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(buffer, TimeToHTTPTime(253402300799LL, buffer));
    EXPECT_EQ(29u, strlen(buffer));
    EXPECT_EQ('#', buffer[kTimeTextBufferSize]);
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(buffer, TimeToISOTime(253402300799LL, buffer));
    EXPECT_EQ('#', buffer[kTimeTextBufferSize]);
}

TEST(TimeConversionTest, HttpTimeToTime)
{
    ScopedTimeZone zone("Europe/Berlin");
    struct Case {
        const char* text;
        int64_t time;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kSampleTime},
        {"Sun, 06 Nov 1994 08:49:37", kSampleTime},
        {"Sun, 06 Nov 1994 08:49:37 PST", kSampleTime},  // the zone name is not read
        {"Xyz, 06 Nov 1994 08:49:37 GMT", kSampleTime},  // nor the weekday
        {"Sun, 6 Nov 1994 8:49:37 GMT", kSampleTime},
        {"Sun, 06 NOV 1994 08:49:37 GMT", 757846177},  // month words are case-sensitive: January
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648LL},
        {"", 0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},  // RFC 850
        {"Sun Nov  6 08:49:37 1994", 0},        // asctime
        {"Sun, 06 Nov 1994 08:49 GMT", 0},      // no seconds
        {"garbage", 0},
        {"Sun, 06 Nov -2147483648 08:49:37 GMT", 0},  // a year no broken-down time holds
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.time, HTTPTimeToTime(c.text)) << c.text;
    }
    EXPECT_EQ(0, HTTPTimeToTime(nullptr));
}

TEST(TimeConversionTest, IsoTimeToTime)
{
    ScopedTimeZone zone("Europe/Berlin");
    struct Case {
        const char* text;
        int64_t time;
    } cases[] = {
        {"1994-11-06T08:49:37.0Z", kSampleTime},
        {"1994-11-06T08:49:37Z", kSampleTime},
        {"1994-11-06T08:49:37+02:00", kSampleTime},  // the offset is ignored: always UTC
        {"1994-11-06T08:49:37.123456", kSampleTime},
        {"1970-01-01T00:00:00.0Z", 0},
        {"2000-02-29T00:00:00Z", 951782400},
        {"1994-11-06", 0},
        {"1994-11-06T08:49", 0},
        {"", 0},
        {"garbage", 0},
        {"-2147483648-01-01T00:00:00Z", 0},  // fields no broken-down time holds
        {"1994--2147483648-06T08:49:37Z", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.time, ISOTimeToTime(c.text)) << c.text;
    }
    EXPECT_EQ(0, ISOTimeToTime(nullptr));
}

TEST(TimeConversionTest, TextsReadBackToTheSameTime)
{
    ScopedTimeZone zone("Europe/Berlin");
    for (int64_t time : {int64_t(1), kSampleTime, int64_t(951782399), int64_t(1711846800), int64_t(1729990800),
                         int64_t(4102444799LL)}) {
        EXPECT_EQ(time, HTTPTimeToTime(HttpText(time).c_str())) << time;
        EXPECT_EQ(time, ISOTimeToTime(IsoText(time).c_str())) << time;
    }
}

TEST(TimeConversionTest, AdjustForDstInACentralEuropeanZone)
{
    ScopedTimeZone zone("Europe/Berlin");
    const int64_t summerMidnight = 1719784800;  // 2024-07-01 00:00 CEST
    const int64_t winterMidnight = 1705273200;  // 2024-01-15 00:00 CET
    struct Case {
        int64_t reference;
        int64_t time;
        bool moved;
    } cases[] = {
        {summerMidnight, 1730430000, true},   // time in winter: one hour later
        {winterMidnight, 1718416800, false},  // the reverse direction is left alone
        {summerMidnight, 1718416800, false},  // both in summer
        {winterMidnight, 1730430000, false},  // both in winter
    };
    for (const Case& c : cases) {
        int64_t time = c.time;
        EXPECT_EQ(c.moved, AdjustForDST(c.reference, time)) << c.time;
        EXPECT_EQ(c.moved ? c.time + 3600 : c.time, time) << c.time;
    }

    // The day of the autumn change: a run planned for 04:00, computed as midnight (summer time)
    // plus four hours, lands at 03:00 winter time and is moved back to the planned wall-clock hour.
    const int64_t changeDayMidnight = 1729980000;  // 2024-10-27 00:00 CEST
    int64_t run = changeDayMidnight + 4 * 3600;
    EXPECT_TRUE(AdjustForDST(changeDayMidnight, run));
    time_t value = static_cast<time_t>(run);
    struct tm local;
    localtime_r(&value, &local);
    EXPECT_EQ(4, local.tm_hour);
    EXPECT_EQ(0, local.tm_min);
}

TEST(TimeConversionTest, AdjustForDstNeverMovesInAZoneWithoutDst)
{
    ScopedTimeZone zone("UTC0");
    int64_t time = 1730430000;
    EXPECT_FALSE(AdjustForDST(1719784800, time));
    EXPECT_EQ(1730430000, time);
}

TEST(TimeConversionTest, Using24HourClock)
{
    EXPECT_TRUE(Using24HourClock()) << "the C locale shows 20:00";

    testutil::ScopedGeneratedLocale locale(LC_TIME, "en_US", "UTF-8");
    if (!locale.Ok()) {
        GTEST_SKIP() << "could not build the locale en_US.UTF-8 with localedef";
    }
    EXPECT_FALSE(Using24HourClock()) << "the locale shows 08:00 PM";
}

TEST(TimeConversionTest, NowAndSecSince)
{
    int64_t before = static_cast<int64_t>(time(nullptr));
    int64_t now = Now();
    int64_t after = static_cast<int64_t>(time(nullptr));
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);

    NowFunction previous = SetNowFunctionForTesting(FixedNow);
    EXPECT_EQ(kSampleTime, Now());
    EXPECT_EQ(90, SecSince(kSampleTime - 90));
    EXPECT_EQ(-30, SecSince(kSampleTime + 30));
    EXPECT_EQ(FixedNow, SetNowFunctionForTesting(previous));
}
