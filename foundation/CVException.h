// CVException: the one exception type of the system, thrown by value and caught by reference.
//
// It carries a code from one fixed list (CVExceptionCodes.def) with the code's name, a message,
// the place where it was made and a trail of the places where it was caught and thrown on
// (innermost first), an owned copy of the exception it wraps, its creation time, an activity
// number that lets the activity that reported it clear it later, and for HTTP failures the
// status, headers and body with the server's own error fields.
//
// Copies are deep: each copy owns its own nested chain and trail.
//
// It is a std::exception, so that whatever catches exceptions generically (a thread's last
// guard, the test framework) reports the code, the message and the place it was thrown rather
// than an unknown exception: what() gives all three, for this exception and the ones it wraps.
//
// Throw sites use the macros at the end of this file, so that the name always matches the
// code and the origin is the throw site's file and line:
//
//     CV_THROW(xFileNotFound, "The file was not found.");
//     CV_THROW_FORMAT(xDatabaseFailure, "Database request failed [%d]: %s", rc, message);
//     catch (CVException& e) { CV_RETHROW(e); }
//     CV_ASSERT(bucketConfig != NULL);
#pragma once

#include <cstdint>
#include <exception>
#include <type_traits>

#include "CStrFormat.h"
#include "CStrMgr.h"

enum CVExceptionCode : int32_t {
#define X(name, number) name = number,
#include "CVExceptionCodes.def"
#undef X
};

// The name of a code as listed ("xFailed"), or null for a number that is not a code.
const char* GetExceptionCodeName(int code);
// The code of a name, or 0 when the name is not in the list.
int GetExceptionCodeFromName(const char* name);

// One place on the trail. The origin is the first entry; entries added by AddStackTrace are
// heap records chained behind it in the order they were added, each owning the next.
struct _CVStack {
    CStr file;
    int32_t line = 0;
    CStr function;
    _CVStack* next = nullptr;
};

class CVException : public std::exception {
public:
    CVException();
    explicit CVException(CVExceptionCode code);
    CVException(CVExceptionCode code, const char* file, int line, const char* function, const char* name);
    CVException(CVExceptionCode code, const char* file, int line, const char* function, const char* name,
                const CVException* nested);
    CVException(CVExceptionCode code, const char* file, int line, const char* function, const char* name,
                const CVException* nested, const char* message);

    // The message is Format(format, arguments...): one to four integers, enumerations or
    // pointers, each carried as one machine word.
    //
    // A direct call with an int and two texts has the shape of the HTTP constructor below and
    // reaches that one; CreateCVException and CV_THROW_FORMAT always format.
    template <typename... Args, typename = std::enable_if_t<(sizeof...(Args) >= 1 && sizeof...(Args) <= 4) &&
                                                            (velmor_detail::IsFormatWord<Args>::value && ...)>>
    CVException(CVExceptionCode code, const char* file, int line, const char* function, const char* name,
                const char* format, Args... arguments)
        : CVException(FormattedMessage(), code, file, line, function, name, format, arguments...)
    {
    }

    // Selects the formatting constructor whatever the argument types.
    struct FormattedMessage {};
    template <typename... Args, typename = std::enable_if_t<(sizeof...(Args) >= 1 && sizeof...(Args) <= 4) &&
                                                            (velmor_detail::IsFormatWord<Args>::value && ...)>>
    CVException(FormattedMessage, CVExceptionCode code, const char* file, int line, const char* function,
                const char* name, const char* format, Args... arguments)
        : nestedException(nullptr)
    {
        const velmor_detail::FormatWord words[] = {velmor_detail::MakeFormatWord(arguments)...};
        velmor_detail::WordListSource source(words, static_cast<int>(sizeof...(Args)));
        errorDetails.FormatFrom(format, source);
        Init(code, file, line, function, name, nullptr, false, 0);
    }

    // An HTTP failure (CVExceptionHTTP.cpp): keeps the response's headers and body, reads the
    // server's error code, message and time from an XML error body ("Error\Code",
    // "Error\Message", "Error\ServerTime"), or takes an HTML page's title as the message and
    // the status as the code, and makes the message "<message> (<status>)", followed by
    // " Error Code: <server code>" when there is one. Any body may be given; null counts as
    // empty.
    CVException(CVExceptionCode code, const char* file, int line, const char* function, const char* name,
                const char* message, int status, const char* headers, const char* body);

    CVException(const CVException& other);
    CVException& operator=(const CVException& other);
    ~CVException() override;

    // "<code name> (<code>): <message> [<file>:<line>]", then "; inside: " and the same for each
    // wrapped exception. Made when asked, from the fields as they stand then; the text lives
    // until the next call on this object or its end, so one object is not asked from two
    // threads at once.
    const char* what() const noexcept override;

    // The common part of every constructor. Fields not named here keep what the constructor
    // set before (the message). A construction that is not a copy ends with the debug sink's
    // level-5 "Exception thrown" report (VelmorDebug.h).
    void Init(CVExceptionCode code, const char* file, int line, const char* function, const char* name,
              const CVException* nested, bool isCopy, int status);

    void AddStackTrace(const char* file, int line, const char* function);
    // A heap copy; the caller owns it.
    CVException* Copy() const;

    // This exception when it has the code, else the first one down the nested chain that has
    // it, else null.
    CVException* FindNestedException(CVExceptionCode code);
    const CVException* FindNestedException(CVExceptionCode code) const;
    bool HasNestedException(CVExceptionCode code) const { return FindNestedException(code) != nullptr; }
    // A failure of the network rather than of the request, anywhere in the chain.
    bool IsConnectionException() const;
    // A failure that no retry can mend, anywhere in the chain.
    bool IsNonRetriableException() const;
    // serverCode when the server gave one, else codeString.
    const CStr& GetExceptionLookupCode() const;

    // Takes the next activity number; the first one of a process is 1. Any thread.
    static int AllocateExceptionActivityID();

    // The origin's file, line and function, for readers.
    const CStr& GetFile() const { return origin.file; }
    int GetLine() const { return origin.line; }

    CVExceptionCode code;
    _CVStack origin;
    CStr codeString;
    CVException* nestedException;
    CStr errorDetails;
    int32_t exceptionActivityID;
    int64_t exceptionTime;
    int32_t resultCode;
    CStr headers;
    CStr body;
    CStr serverCode;
    CStr serverMessage;
    CStr serverTime;

    static long currentExceptionActivityID;

private:
    // The last entry AddStackTrace chained, so that a long trail (a fault read from a peer) is
    // built in linear time; null when only the origin stands. Entries chained by hand behind it
    // are walked over once.
    _CVStack* lastFrame = nullptr;
    mutable CStr description;

    void CopyFrom(const CVException& other);
    void ReleaseOwned();
};

// Builds the exception whose message is Format(format, arguments...), for one to four
// integer, enumeration or pointer arguments.
template <typename... Args>
CVException CreateCVException(CVExceptionCode code, const char* format, const char* name, const char* file, int line,
                              const char* function, Args... arguments)
{
    static_assert(sizeof...(Args) >= 1 && sizeof...(Args) <= 4, "one to four arguments");
    return CVException(CVException::FormattedMessage(), code, file, line, function, name, format, arguments...);
}

// The code string is the listed name of the code's value, so that a code chosen at run time
// ("full ? xLowDiskSpace : xFileWriteFailed") carries its own name, not the expression's text.
inline const char* CVExceptionCodeString(int code, const char* spelled)
{
    const char* name = GetExceptionCodeName(code);
    return name != nullptr ? name : spelled;
}
#define CV_THROW(code, message) \
    throw CVException(code, __FILE__, __LINE__, "", CVExceptionCodeString(code, #code), nullptr, message)
#define CV_THROW_NESTED(code, nested, message) \
    throw CVException(code, __FILE__, __LINE__, "", CVExceptionCodeString(code, #code), &(nested), message)
#define CV_THROW_FORMAT(code, format, ...) \
    throw CreateCVException(code, format, CVExceptionCodeString(code, #code), __FILE__, __LINE__, "", __VA_ARGS__)
// Adds this place to the trail of a caught exception and throws a copy of it.
#define CV_RETHROW(caught)                              \
    do {                                                \
        (caught).AddStackTrace(__FILE__, __LINE__, ""); \
        throw CVException(caught);                      \
    } while (0)
#define CV_ASSERT(condition)                                                                          \
    do {                                                                                              \
        if (!(condition)) {                                                                           \
            throw CVException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", nullptr, #condition); \
        }                                                                                             \
    } while (0)
