// Port-layer functions that the exception reports and the debug sink rest on: one line to the
// system log, the local date and time texts shown to users, the offset of the local time zone,
// and the test and creation of folders, down to every missing folder above a file.
//
// These are free functions with no state of their own (apart from the replaceable system-log
// writer) and may be called from any thread. Paths are UTF-8 byte strings handed to the system
// unchanged, with "/" as the separator. The date and time texts follow the process's current
// locale and time zone. This file is not the rest of the port layer (files, users, host).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "CStrMgr.h"

// ---------------------------------------------------------------------------------------------
// System log

// Where system-log lines go. The default writer hands each line to syslog(3), opening the log
// before and closing it after the line; tests install a writer that records the lines, since
// there may be no system-log daemon at all.
class ISysLogWriter {
public:
    // One line: identity "corvane", the combined facility/priority value (user | notice = 13)
    // and the caller's text. Called on any thread; must not throw.
    virtual void WriteLine(const char* identity, int priority, const char* text) = 0;

protected:
    ~ISysLogWriter() = default;
};

// Installs a writer (null: the default syslog(3) writer) and returns the one it replaced
// (null when that was the default). The caller keeps ownership and keeps the writer alive
// until it is replaced.
ISysLogWriter* SetSysLogWriter(ISysLogWriter* writer);

// Writes one line to the system log. The log is not checked for success.
void NotifySysLog(const char* text);

// ---------------------------------------------------------------------------------------------
// Local date and time texts

// strftime "%x" of the given date (full year, month 0 = January, day from 1); the other fields
// of the broken-down time come from the current local time.
CStr GetDateString(int year, int month, int day);
// strftime "%X" of the given time. Without seconds, the three characters that begin at the last
// ":" are removed (14:05:09 -> 14:05, 02:05:09 PM -> 02:05 PM).
CStr GetTimeString(int hour, int minute, int second, bool withSeconds);
// The date text, one space and the time text with seconds.
CStr GetDateTimeString(int year, int month, int day, int hour, int minute, int second);
// The local date and time of a time value (seconds since 1970, UTC).
CStr GetDateTimeString(int64_t time);
// The current offset of the local zone from Greenwich in whole hours, truncated toward zero
// (a zone 330 minutes east gives 5, one 90 minutes west gives -1).
int GetTimeZoneHoursFromGMT();

// ---------------------------------------------------------------------------------------------
// Folders

// True for an empty path; otherwise true when stat (following links) shows a directory.
bool DirectoryExistsUTF8(const char* path);
// Creates one directory with mode 0777 less the umask. False when it fails for any reason,
// also when it exists already. A null path throws xAssertFailed.
bool CreateDirUTF8(const char* path);

// Told of each directory that ForceDirectoryForFile created, outermost first.
typedef void (*ForceDirectoryCallback)(const char* directory, void* context);

// The owner id that ForceDirectoryForFile takes as "leave the owner as it is".
const uint32_t kKeepOwner = 0xFFFFFFFFu;

struct ForceDirectoryOptions {
    // Permission bits of each directory created (less the umask).
    mode_t mode = 0777;
    // Whether the removal of a file that stood where a directory was needed is written to the
    // debug sink. The debug log writer turns this off, as its line would come back to it.
    bool reportRemoval = true;
};

// Creates every missing directory above the last name of the path; true when every directory
// above the file exists afterwards (also for a name without any separator). A plain file that
// stands where a directory is needed is removed. Only the directory directly above the file
// gets the owner uid/gid, and only when neither is kKeepOwner; the callback (may be null) hears
// of every directory created. The caller's text is not changed.
bool ForceDirectoryForFile(const char* path, ForceDirectoryCallback callback, void* context, uint32_t uid,
                           uint32_t gid);
bool ForceDirectoryForFile(const char* path, ForceDirectoryCallback callback, void* context, uint32_t uid, uint32_t gid,
                           const ForceDirectoryOptions& options);
