// Small fixtures shared by the foundation tests: a temporary folder, a fixed time zone, a fixed
// clock, a recording system log, a recording debug event sink and a clean debug sink.
#pragma once

#include <dirent.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <ftw.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "CVExceptionReport.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"
#include "VelmorTime.h"

namespace testutil {

// A folder under /tmp (or under `base`), removed with everything in it at the end.
class TempDir {
public:
    TempDir() : TempDir("/tmp") {}
    explicit TempDir(const char* base)
    {
        std::string pattern = std::string(base) + "/corvane-test-XXXXXX";
        const char* made = mkdtemp(&pattern[0]);
        m_Path = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        if (!m_Path.empty()) {
            nftw(m_Path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_Path; }
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

private:
    static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
    {
        remove(path);
        return 0;
    }
    std::string m_Path;
};

// Sets TZ for the life of the object and puts the previous value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        const char* previous = getenv("TZ");
        m_HadPrevious = previous != nullptr;
        if (m_HadPrevious) {
            m_Previous = previous;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_HadPrevious) {
            setenv("TZ", m_Previous.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool m_HadPrevious = false;
    std::string m_Previous;
};

// Builds a locale with localedef and switches one category (LC_TIME, LC_CTYPE, ...) to it for
// the life of the object. The machine may have no locale but C; Ok() says whether it worked.
// A built locale costs seconds of CPU, so it is kept for the later tests of the machine in a
// folder named after the C library's version (its locale files change with it); each is built
// in a folder of its own and renamed into place, so that tests running at once never see half
// of one.
class ScopedGeneratedLocale {
public:
    ScopedGeneratedLocale(int category, const char* input, const char* charset) : m_Category(category)
    {
        m_Previous = setlocale(category, nullptr);
        std::string name = std::string(input) + "." + charset;
        std::string store = std::string("/tmp/corvane-test-locales-") + gnu_get_libc_version();
        mkdir(store.c_str(), 0755);
        std::string built = store + "/" + name;
        if (access((built + "/LC_CTYPE").c_str(), R_OK) != 0) {
            TempDir scratch(store.c_str());
            std::string command = "localedef -i " + std::string(input) + " -f " + charset + " " + scratch.Path() +
                                  "/" + name + " >/dev/null 2>&1";
            if (scratch.Path().empty() || system(command.c_str()) != 0) {
                return;
            }
            // Another test may have put the same locale in place meanwhile: either copy serves.
            rename((scratch.Path() + "/" + name).c_str(), built.c_str());
        }
        const char* locpath = getenv("LOCPATH");
        m_HadLocPath = locpath != nullptr;
        m_PreviousLocPath = locpath ? locpath : "";
        setenv("LOCPATH", store.c_str(), 1);
        m_Ok = setlocale(category, name.c_str()) != nullptr;
    }
    ~ScopedGeneratedLocale()
    {
        setlocale(m_Category, m_Previous.c_str());
        if (m_HadLocPath) {
            setenv("LOCPATH", m_PreviousLocPath.c_str(), 1);
        } else {
            unsetenv("LOCPATH");
        }
    }
    ScopedGeneratedLocale(const ScopedGeneratedLocale&) = delete;
    ScopedGeneratedLocale& operator=(const ScopedGeneratedLocale&) = delete;

    bool Ok() const { return m_Ok; }

private:
    int m_Category;
    std::string m_Previous;
    std::string m_PreviousLocPath;
    bool m_HadLocPath = false;
    bool m_Ok = false;
};

// Makes Now() return one fixed time for the life of the object.
class FixedClock {
public:
    explicit FixedClock(int64_t now)
    {
        s_Now = now;
        m_Previous = SetNowFunctionForTesting(&FixedClock::Read);
    }
    ~FixedClock() { SetNowFunctionForTesting(m_Previous); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

private:
    static int64_t Read() { return s_Now; }
    static inline int64_t s_Now = 0;
    NowFunction m_Previous;
};

// Records the system-log lines written while it is installed.
class RecordingSysLog final : public ISysLogWriter {
public:
    struct Line {
        std::string identity;
        int priority;
        std::string text;
    };

    RecordingSysLog() { m_Previous = SetSysLogWriter(this); }
    ~RecordingSysLog() { SetSysLogWriter(m_Previous); }
    RecordingSysLog(const RecordingSysLog&) = delete;
    RecordingSysLog& operator=(const RecordingSysLog&) = delete;

    void WriteLine(const char* identity, int priority, const char* text) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Lines.push_back(Line{identity, priority, text});
    }
    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Lines;
    }

private:
    std::mutex m_Lock;
    std::vector<Line> m_Lines;
    ISysLogWriter* m_Previous = nullptr;
};

// An event sink (monitor application object or manager event sink) that records what it hears.
class RecordingEventSink final : public IDebugEventSink {
public:
    struct Report {
        ExceptionType type;
        int code;
        std::string text;
    };

    void OnDebugPrint(const char* text) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        lines.push_back(text);
    }
    void OnException(ExceptionType type, const CVException& exception, const char* text) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        reports.push_back(Report{type, static_cast<int>(exception.code), text});
    }
    void OnClearException(int activityId) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        cleared.push_back(activityId);
    }

    std::vector<std::string> lines;
    std::vector<Report> reports;
    std::vector<int> cleared;

private:
    std::mutex m_Lock;
};

// Resets the process-wide debug sink before and after a test, so that no registration, level
// or log path leaks from one test into another.
class CleanDebugSink {
public:
    CleanDebugSink() { DebugSinkResetForTesting(); }
    ~CleanDebugSink() { DebugSinkResetForTesting(); }
    CleanDebugSink(const CleanDebugSink&) = delete;
    CleanDebugSink& operator=(const CleanDebugSink&) = delete;
};

inline std::string ReadFile(const std::string& path)
{
    std::string content;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return content;
    }
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof(buffer), file)) > 0) {
        content.append(buffer, count);
    }
    fclose(file);
    return content;
}

inline bool WriteFile(const std::string& path, const std::string& content)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool ok = fwrite(content.data(), 1, content.size(), file) == content.size();
    return fclose(file) == 0 && ok;
}

// The names in `folder` but "." and "..", sorted; none when it cannot be read.
inline std::vector<std::string> SortedEntries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// 1994-11-06 08:49:37 UTC.
const int64_t kSampleTime = 784111777;

}  // namespace testutil
