// The text forms in which an exception chain is shown to people: the basic form (one line per
// exception: code name and message) for the system log, the status file and one-line messages;
// the flat form (one bracketed run per exception) for single-line logs; and the detailed form
// (a multi-line report with a heading, times, HTTP and server data and each exception's trail)
// for the debug log, the debug window and the error details. Two console routines write to
// standard output.
//
// Every renderer walks the chain from the outer exception inwards, leaves it unchanged and
// returns a new string. Times are shown in the process's local zone and locale. This file does
// not decide where a report goes; that is the debug sink's job (VelmorDebug.h).
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "CVException.h"

// The kind of a report.
enum ExceptionType : int32_t {
    ExceptionInformational = 0,
    ExceptionWarning = 1,
    ExceptionError = 2,
};

// The program's banner in the heading of a detailed report: product, release, platform.
extern const char kCorvaneBanner[];

// The part of a source path behind its last "/" (the whole text when it has none); a pointer
// into the given text.
const char* ExtractSourceFileName(const char* path);

// "code - message\n" per exception ("code\n" when the message is empty).
CStr FormatExceptionBasic(const CVException* exception);
// One bracketed run per exception, with the context (may be null) repeated for each; with
// withLocation the origin and trail of each are added.
CStr FormatExceptionFlat(ExceptionType type, const CVException* exception, const char* context, bool withLocation);
// The multi-line report: heading, context (may be null), then per exception its code, time, message,
// server and HTTP data, origin and trail, separated by "-- Inner Exception: --".
CStr FormatExceptionDetailed(ExceptionType type, const CVException* exception, const char* context);

// Writes a report to standard output (the caller's text, formatted by vprintf, then the detailed
// form) and the basic form to the system log.
void PrintException(ExceptionType type, const CVException& exception, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Writes "%04d|" with the current time (seconds since 1970) modulo 10000, the caller's text
// formatted by vprintf and a line end to standard output.
void myprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
