// HTTP and ISO date texts, the clock, the daylight-saving correction and the 24-hour test.
#include "VelmorTime.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "VelmorPortUnix.h"

namespace {

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 9999-12-31 23:59:59 UTC: the last second whose texts have a four-digit year and so fit the
// caller's buffer.
const int64_t kLastFourDigitYearSecond = 253402300799LL;

std::atomic<NowFunction> g_NowFunction{nullptr};

// The UTC break-down of a time that the text forms can write.
struct tm BreakDownForText(int64_t time)
{
    if (time < 0) {
        time = 0;
    }
    if (time > kLastFourDigitYearSecond) {
        time = kLastFourDigitYearSecond;
    }
    time_t value = static_cast<time_t>(time);
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    gmtime_r(&value, &parts);
    return parts;
}

// The fields of a broken-down time within the ranges the text forms allow (years 1970 to
// 9999), as unsigned numbers so that the width of every field is plain to see.
struct TextFields {
    explicit TextFields(const struct tm& parts)
        : weekday(static_cast<unsigned>(parts.tm_wday) % 7u), day(static_cast<unsigned>(parts.tm_mday) % 100u),
          month(static_cast<unsigned>(parts.tm_mon) % 12u), year(static_cast<unsigned>(parts.tm_year + 1900) % 10000u),
          hour(static_cast<unsigned>(parts.tm_hour) % 100u), minute(static_cast<unsigned>(parts.tm_min) % 100u),
          second(static_cast<unsigned>(parts.tm_sec) % 100u)
    {
    }
    unsigned weekday, day, month, year, hour, minute, second;
};

// Copies a text of at most kTimeTextBufferSize - 1 bytes into the caller's buffer.
char* CopyText(const char* text, char* buffer)
{
    size_t length = strnlen(text, kTimeTextBufferSize - 1);
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return buffer;
}

// The UTC time of the fields (month 0 to 11; out-of-range fields carry over as timegm does), or
// 0 when no time value holds them: the texts come from servers and any number can stand in them.
int64_t UtcFromFields(int64_t year, int64_t month, int day, int hour, int minute, int second)
{
    if (year - 1900 < INT_MIN || year - 1900 > INT_MAX || month < INT_MIN || month > INT_MAX) {
        return 0;
    }
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    parts.tm_year = static_cast<int>(year - 1900);
    parts.tm_mon = static_cast<int>(month);
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = 0;
    errno = 0;
    const time_t time = timegm(&parts);
    if (time == static_cast<time_t>(-1) && errno == EOVERFLOW) {
        return 0;
    }
    return static_cast<int64_t>(time);
}

int LocalDaylightFlag(int64_t time)
{
    time_t value = static_cast<time_t>(time);
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    if (localtime_r(&value, &parts) == nullptr) {
        return 0;
    }
    return parts.tm_isdst;
}

}  // namespace

char* TimeToHTTPTime(int64_t time, char* buffer)
{
    TextFields fields(BreakDownForText(time));
    char text[64];
    snprintf(text, sizeof(text), "%s, %02u %s %u %02u:%02u:%02u GMT", kWeekdays[fields.weekday], fields.day,
             kMonths[fields.month], fields.year, fields.hour, fields.minute, fields.second);
    return CopyText(text, buffer);
}

int64_t HTTPTimeToTime(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    char weekday[4] = {0};
    char month[4] = {0};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (sscanf(text, "%3s, %2d %3s %d %2d:%2d:%2d", weekday, &day, month, &year, &hour, &minute, &second) != 7) {
        return 0;
    }
    int monthIndex = 0;
    for (int i = 0; i < 12; ++i) {
        if (strcmp(month, kMonths[i]) == 0) {
            monthIndex = i;
            break;
        }
    }
    return UtcFromFields(year, monthIndex, day, hour, minute, second);
}

char* TimeToISOTime(int64_t time, char* buffer)
{
    TextFields fields(BreakDownForText(time));
    char text[64];
    snprintf(text, sizeof(text), "%u-%02u-%02uT%02u:%02u:%02u.0Z", fields.year, fields.month + 1, fields.day,
             fields.hour, fields.minute, fields.second);
    return CopyText(text, buffer);
}

int64_t ISOTimeToTime(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (sscanf(text, "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6) {
        return 0;
    }
    return UtcFromFields(year, static_cast<int64_t>(month) - 1, day, hour, minute, second);
}

bool Using24HourClock()
{
    CStr text = GetTimeString(20, 0, 0, false);
    return text.GetLength() > 0 && text[0u] == '2';
}

int64_t Now()
{
    NowFunction function = g_NowFunction.load(std::memory_order_acquire);
    return function != nullptr ? function() : static_cast<int64_t>(time(nullptr));
}

int64_t SecSince(int64_t time)
{
    return Now() - time;
}

bool AdjustForDST(const int64_t& reference, int64_t& time)
{
    if (LocalDaylightFlag(time) == 0 && LocalDaylightFlag(reference) > 0) {
        time += 3600;
        return true;
    }
    return false;
}

NowFunction SetNowFunctionForTesting(NowFunction function)
{
    return g_NowFunction.exchange(function, std::memory_order_acq_rel);
}
