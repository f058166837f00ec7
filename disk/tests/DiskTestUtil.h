// Small helpers of the disk layer's tests: reading an RPC value text into a parsed "value"
// element, catching the CVException that a call throws, a clock that a test moves, the moment
// of a local date and time text, and where a test's cache folders go.
#pragma once

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "CVException.h"
#include "FoundationTestUtil.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace disktest {

// A parsed "<value>" element around the given value text (what SerializeTo writes).
class ParsedValue {
public:
    explicit ParsedValue(const std::string& valueContent)
    {
        const std::string text = "<value>" + valueContent + "</value>";
        m_Parsed = m_Document.ParseDocument(text.c_str(), false) == 1;
    }
    bool Ok() const { return m_Parsed && m_Document.GetRootElement() != nullptr; }
    VXMLElement* Element() const { return m_Document.GetRootElement(); }

private:
    VXMLDoc m_Document;
    bool m_Parsed = false;
};

// Where a test that opens many cache databases makes its folders: a memory-backed one where the
// machine has it, so that its cases are not paced by the disk's write-back.
inline const char* ScratchBase()
{
    static const char* base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    return base;
}

// The code of the CVException that `call` throws; 0 when it throws none.
inline int ThrownCode(const std::function<void()>& call, std::string* message = nullptr)
{
    try {
        call();
    } catch (const CVException& e) {
        if (message != nullptr) {
            *message = e.errorDetails.GetString();
        }
        return static_cast<int>(e.code);
    }
    return 0;
}

// Ten minutes and a second: a request in flight lands within ten minutes or never, so a pair of
// versions of one name this old is no change between its two steps any more, and listings and
// the consistency check give the older one a name of its own.
const int64_t kPastTheLateLandingWindow = 601;

// An hour and a second: removed content that another folder may still name waits this long
// after its record for the pass's one look over every pointer (unless 1,000 records come first).
const int64_t kPastTheUnnamedContentLook = 3601;

// Makes Now() return a time that the test sets and moves, for the life of the object.
class SettableClock {
public:
    explicit SettableClock(int64_t now)
    {
        s_Now = now;
        m_Previous = SetNowFunctionForTesting(&SettableClock::Read);
    }
    ~SettableClock() { SetNowFunctionForTesting(m_Previous); }
    SettableClock(const SettableClock&) = delete;
    SettableClock& operator=(const SettableClock&) = delete;

    void Set(int64_t now) { s_Now = now; }
    void Advance(int64_t seconds) { s_Now += seconds; }
    int64_t Get() const { return s_Now; }

private:
    static int64_t Read() { return s_Now; }
    static inline std::atomic<int64_t> s_Now{0};
    NowFunction m_Previous;
};

// "YYYY-MM-DD HH:MM:SS +HHMM" (the offset from UTC written out, so that a time in the hour a
// daylight-saving change repeats is not ambiguous) as seconds since 1970.
inline int64_t At(const std::string& text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char sign = '+';
    int offset = 0;
    if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d %c%d", &year, &month, &day, &hour, &minute, &second, &sign, &offset) !=
        8) {
        return -1;
    }
    struct tm calendar = {};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    int64_t offsetSeconds = (offset / 100) * 3600 + (offset % 100) * 60;
    return static_cast<int64_t>(timegm(&calendar)) - (sign == '-' ? -offsetSeconds : offsetSeconds);
}

// The moment as the local clock shows it, in the form At reads.
inline std::string LocalText(int64_t moment)
{
    time_t value = static_cast<time_t>(moment);
    struct tm calendar = {};
    localtime_r(&value, &calendar);
    char buffer[64];
    strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S %z", &calendar);
    return buffer;
}

}  // namespace disktest
