// The printf-style formatter of CStr. It walks the format itself, copies literal text and
// handles text, CStr and literal-character conversions, and hands each numeric or pointer
// conversion, one at a time, to the C library together with that conversion's own
// specification.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CStrFormat.h"
#include "CStrMgr.h"

namespace {

const char kModifiers[] = "-+0 #*.123456789hlLI";
const unsigned kMaxSpecification = 254;

// "%.Ns": the first N bytes when N is a non-negative number smaller than the text's length.
size_t TextPrecision(const char* specification, size_t textLength)
{
    const char* dot = strchr(specification, '.');
    if (dot == nullptr) {
        return textLength;
    }
    long precision = strtol(dot + 1, nullptr, 10);
    if (precision >= 0 && static_cast<size_t>(precision) < textLength) {
        return static_cast<size_t>(precision);
    }
    return textLength;
}

}  // namespace

namespace velmor_detail {

// One conversion; the cursor stands behind the "%" on entry and behind the conversion
// character on return. Returns 0 when the format ended inside the conversion's flags and width.
int FormatOneValue(CStr& out, const char*& cursor, FormatArgumentSource& arguments)
{
    char specification[kMaxSpecification + 2];
    unsigned used = 0;
    specification[used++] = '%';
    for (;;) {
        char c = *cursor;
        if (c == 0) {
            return 0;
        }
        ++cursor;
        if (strchr(kModifiers, c) != nullptr) {
            specification[used++] = c;
            if (used >= kMaxSpecification) {
                CStr::ThrowPgmError();
            }
            continue;
        }
        specification[used] = 0;
        bool sixtyFourBit = specification[used - 1] == 'l';
        bool hasAsterisk = strchr(specification, '*') != nullptr;
        char result[512];
        switch (c) {
        case 's': {
            const char* text = static_cast<const char*>(arguments.NextPointer());
            if (text == nullptr) {
                text = "(null)";
            }
            size_t length = strlen(text);
            out.CoreAddChars(text, CStr::CheckedLength(TextPrecision(specification, length)));
            return 1;
        }
        case '!': {
            const CStr* text = static_cast<const CStr*>(arguments.NextPointer());
            if (text != nullptr) {
                out.CoreAddChars(text->GetString(), text->GetLength());
            }
            return 1;
        }
        case 'S':
            CStr::ThrowNoUnicode();
        case 'n':
            CStr::ThrowPgmError();
        case 'c':
        case 'C':
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
        case 'p':
            break;
        default:
            out.AddChar(c);
            return 1;
        }
        // An asterisk would make the C library read an argument that was never passed.
        if (hasAsterisk) {
            CStr::ThrowPgmError();
        }
        specification[used++] = c;
        specification[used] = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        int written;
        switch (c) {
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            written = snprintf(result, sizeof result, specification, arguments.NextDouble());
            break;
        case 'p':
            written = snprintf(result, sizeof result, specification, arguments.NextPointer());
            break;
        default:
            if (sixtyFourBit) {
                written = snprintf(result, sizeof result, specification, arguments.NextLong());
            } else {
                written = snprintf(result, sizeof result, specification, arguments.NextInt());
            }
            break;
        }
#pragma GCC diagnostic pop
        if (written > 0) {
            out.AddString(result);  // up to the first NUL: "%c" of 0 appends nothing
        }
        return 1;
    }
}

}  // namespace velmor_detail

void CStr::FormatFrom(const char* format, velmor_detail::FormatArgumentSource& arguments)
{
    const char* cursor = format;
    for (;;) {
        const char* percent = strchr(cursor, '%');
        if (percent == nullptr) {
            AddString(cursor);
            return;
        }
        if (percent > cursor) {
            CoreAddChars(cursor, CheckedLength(static_cast<size_t>(percent - cursor)));
        }
        cursor = percent + 1;
        if (velmor_detail::FormatOneValue(*this, cursor, arguments) == 0) {
            return;
        }
    }
}

void CStr::FormatCore(const char* format, va_list& arguments)
{
    velmor_detail::VaListSource source(arguments);
    FormatFrom(format, source);
}

int CStr::FmtOneValue(const char*& cursor, va_list& arguments)
{
    velmor_detail::VaListSource source(arguments);
    return velmor_detail::FormatOneValue(*this, cursor, source);
}

void CStr::Format(const char* format, ...)
{
    Empty();
    va_list arguments;
    va_start(arguments, format);
    try {
        FormatCore(format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
}

void CStr::AppendFormat(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    try {
        FormatCore(format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
}

CStr CStr::FormatStatic(const char* format, ...)
{
    CStr result;
    va_list arguments;
    va_start(arguments, format);
    try {
        result.FormatCore(format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
    return result;
}
