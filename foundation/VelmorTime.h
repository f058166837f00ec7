// Conversions between the system's time values and the texts it exchanges: the HTTP date of
// request and response headers and WebDAV properties (the fixed RFC 1123 form) and the ISO 8601
// form of XML listings; the clock functions Now and SecSince; the daylight-saving correction of
// the backup schedule; and whether the locale shows a 24-hour clock.
//
// Time values are seconds since 1970-01-01 00:00:00 UTC in signed 64-bit integers. Nothing here
// throws: a text that cannot be read gives 0, which callers treat as "no time". The local date
// and time texts shown to users are in VelmorPortUnix.h. Any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>

// The size of the buffers of TimeToHTTPTime and TimeToISOTime, terminating zero included.
const size_t kTimeTextBufferSize = 30;

// "Sun, 06 Nov 1994 08:49:37 GMT". A negative time is written as 0; a time after the year 9999
// as the last second of 9999, so that the text always fits kTimeTextBufferSize bytes.
char* TimeToHTTPTime(int64_t time, char* buffer);
// Reads the RFC 1123 form; the weekday and the zone name are not checked (the text is always
// taken as GMT), an unknown month word counts as January. 0 when the text is no such date.
int64_t HTTPTimeToTime(const char* text);
// "1994-11-06T08:49:37.0Z", with the same limits as TimeToHTTPTime.
char* TimeToISOTime(int64_t time, char* buffer);
// Reads "Y-M-DTh:m:s"; what follows the seconds (fraction, "Z", an offset) is ignored and the
// text is taken as UTC. 0 when the six numbers are not there.
int64_t ISOTimeToTime(const char* text);

// True when the locale's time text for 20:00 begins with "2".
bool Using24HourClock();

// The current time: time(2), unless a test installed another clock.
int64_t Now();
// Now() minus the time (negative for a time in the future).
int64_t SecSince(int64_t time);

// When `time` lies outside daylight saving time while `reference` lies inside it, moves `time`
// one hour later and returns true; otherwise changes nothing and returns false. Both are taken
// in the local zone.
bool AdjustForDST(const int64_t& reference, int64_t& time);

// For tests: makes Now() call this function (null: the system clock again) and returns the one
// it replaced.
typedef int64_t (*NowFunction)();
NowFunction SetNowFunctionForTesting(NowFunction function);
