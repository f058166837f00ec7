// The basic, flat and detailed report texts of an exception chain and the console routines.
//
// The three forms, per exception of the chain (outer first):
//
//   basic:     "<codeString> - <message>\n"   ("<codeString>\n" without a message)
//
//   detailed:  heading once: "<Type> Details (<banner>)\n" + 24 dashes + "\n" [+ "<context>\n"]
//              "Exception Code: <codeString> (<code>)\n"
//              "Time: <local date> <local time> (GMT+<h>)\n"      ("(GMT-<h>)" west of Greenwich)
//              ["Detailed Message: <message>\n"]
//              [HTTP block: ["Server Error Code: ..\nDetailed Server Message: ..\n"]
//                           "HTTP Result Code: <n>\nHTTP Headers:\n<headers>\nHTTP Body:\n<body>\n"]
//              "Error Location: <file>:<line> <function>\n"
//              "   via <file>:<line> <function>\n" per trail entry
//              ["-- Inner Exception: --\n" before the next exception]
//
//   flat:      "[<TYPE>]: " ["[<context>] "] "[Code: <codeString>] " "[Time: <asctime>] "
//              ["[Message: <message>] "]
//              [HTTP block: "[Server Code: ..] [Server Message: ..]" or
//                           "[HTTP Code: <n>] [Headers: ..] [Body: ..]", after which every line end
//                           of the whole text so far becomes "|"]
//              [with location: "[Location: <file>:<line> <function>|" + "<file>:<line> <function>|"
//                              per trail entry + "]"]
//
// The HTTP block appears when the code is xHTTPBadResult, or headers or a server code are there.
//
// Messages, headers and bodies are shown with their credentials redacted (SecretRedaction.h):
// the HTTP constructor already stores them so, but an exception may also have been filled in
// by hand or come across the RPC boundary.
#include "CVExceptionReport.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "SecretRedaction.h"
#include "VelmorPortUnix.h"
#include "VelmorTime.h"

const char kCorvaneBanner[] = "Corvane 1.0.0 Linux";

namespace {

const char* DetailedTypeWord(ExceptionType type)
{
    switch (type) {
    case ExceptionWarning:
        return "Warning";
    case ExceptionError:
        return "Error";
    default:
        return "Informational";
    }
}

const char* FlatTypeWord(ExceptionType type)
{
    switch (type) {
    case ExceptionWarning:
        return "WARNING";
    case ExceptionError:
        return "ERROR";
    default:
        return "INFO";
    }
}

bool HasHttpBlock(const CVException& exception)
{
    return exception.code == xHTTPBadResult || exception.headers.NotEmpty() || exception.serverCode.NotEmpty();
}

// The C library's asctime of the local time, without the line end it closes with.
CStr LocalAscTime(int64_t time)
{
    time_t value = static_cast<time_t>(time);
    struct tm parts;
    char buffer[64];
    if (localtime_r(&value, &parts) == nullptr || asctime_r(&parts, buffer) == nullptr) {
        return CStr();
    }
    CStr text(buffer);
    if (text.EndsWith('\n')) {
        text.RemoveRight(1);
    }
    return text;
}

}  // namespace

const char* ExtractSourceFileName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

CStr FormatExceptionBasic(const CVException* exception)
{
    CStr result;
    for (const CVException* current = exception; current != nullptr; current = current->nestedException) {
        if (current->errorDetails.NotEmpty()) {
            CStr message = RedactSecretText(current->errorDetails);
            result.AppendFormat("%s - %s\n", current->codeString.GetString(), message.GetString());
        } else {
            result.AppendFormat("%s\n", current->codeString.GetString());
        }
    }
    return result;
}

CStr FormatExceptionFlat(ExceptionType type, const CVException* exception, const char* context, bool withLocation)
{
    CStr result;
    for (const CVException* current = exception; current != nullptr; current = current->nestedException) {
        result.AppendFormat("[%s]: ", FlatTypeWord(type));
        if (context != nullptr) {
            result.AppendFormat("[%s] ", context);
        }
        result.AppendFormat("[Code: %s] ", current->codeString.GetString());
        CStr timeText = LocalAscTime(current->exceptionTime);
        result.AppendFormat("[Time: %s] ", timeText.GetString());
        if (current->errorDetails.NotEmpty()) {
            CStr message = RedactSecretText(current->errorDetails);
            result.AppendFormat("[Message: %s] ", message.GetString());
        }
        if (HasHttpBlock(*current)) {
            if (current->serverCode.NotEmpty()) {
                CStr serverMessage = RedactSecretText(current->serverMessage);
                result.AppendFormat("[Server Code: %s] [Server Message: %s]", current->serverCode.GetString(),
                                    serverMessage.GetString());
            } else {
                CStr headers = RedactSecretText(current->headers);
                CStr body = RedactSecretBody(current->body);
                result.AppendFormat("[HTTP Code: %d] [Headers: %s] [Body: %s]", current->resultCode,
                                    headers.GetString(), body.GetString());
            }
            result.Replace('\n', '|');
        }
        if (withLocation) {
            result.AppendFormat("[Location: %s:%d %s|", ExtractSourceFileName(current->origin.file),
                                current->origin.line, current->origin.function.GetString());
            for (const _CVStack* entry = current->origin.next; entry != nullptr; entry = entry->next) {
                result.AppendFormat("%s:%d %s|", ExtractSourceFileName(entry->file), entry->line,
                                    entry->function.GetString());
            }
            result += "]";
        }
    }
    return result;
}

CStr FormatExceptionDetailed(ExceptionType type, const CVException* exception, const char* context)
{
    CStr result;
    result.AppendFormat("%s Details (%s)\n", DetailedTypeWord(type), kCorvaneBanner);
    result += "------------------------\n";
    if (context != nullptr) {
        result.AppendFormat("%s\n", context);
    }
    for (const CVException* current = exception; current != nullptr; current = current->nestedException) {
        result.AppendFormat("Exception Code: %s (%d)\n", current->codeString.GetString(),
                            static_cast<int>(current->code));
        CStr timeText = GetDateTimeString(current->exceptionTime);
        int zoneHours = GetTimeZoneHoursFromGMT();
        result.AppendFormat(zoneHours >= 0 ? "Time: %s (GMT+%d)\n" : "Time: %s (GMT%d)\n", timeText.GetString(),
                            zoneHours);
        if (current->errorDetails.NotEmpty()) {
            CStr message = RedactSecretText(current->errorDetails);
            result.AppendFormat("Detailed Message: %s\n", message.GetString());
        }
        if (HasHttpBlock(*current)) {
            if (current->serverCode.NotEmpty()) {
                CStr serverMessage = RedactSecretText(current->serverMessage);
                result.AppendFormat("Server Error Code: %s\nDetailed Server Message: %s\n",
                                    current->serverCode.GetString(), serverMessage.GetString());
            }
            CStr headers = RedactSecretText(current->headers);
            CStr body = RedactSecretBody(current->body);
            result.AppendFormat("HTTP Result Code: %d\nHTTP Headers:\n%s\nHTTP Body:\n%s\n", current->resultCode,
                                headers.GetString(), body.GetString());
        }
        result.AppendFormat("Error Location: %s:%d %s\n", ExtractSourceFileName(current->origin.file),
                            current->origin.line, current->origin.function.GetString());
        for (const _CVStack* entry = current->origin.next; entry != nullptr; entry = entry->next) {
            result.AppendFormat("   via %s:%d %s\n", ExtractSourceFileName(entry->file), entry->line,
                                entry->function.GetString());
        }
        if (current->nestedException != nullptr) {
            result += "-- Inner Exception: --\n";
        }
    }
    return result;
}

void PrintException(ExceptionType type, const CVException& exception, const char* format, ...)
{
    fputs("\n--------EXCEPTION----------\nMessage: ", stdout);
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    fputs("\n", stdout);
    CStr detailed = FormatExceptionDetailed(type, &exception, nullptr);
    printf("%s", detailed.GetString());
    fflush(stdout);
    NotifySysLog(FormatExceptionBasic(&exception));
}

void myprintf(const char* format, ...)
{
    printf("%04d|", static_cast<int>(Now() % 10000));
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    fputs("\n", stdout);
    fflush(stdout);
}
