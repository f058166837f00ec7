// Hex, Base64, percent-encoding, XML escaping, UTF-8 validation and locale conversion.
#include "VelmorEncoding.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "CVException.h"
#include "VelmorDebug.h"

const char* const kURLSafeCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.!~*'()";
const char* const kURLHexDigitsLower = "0123456789abcdef";
const char* const kURLSafeCharactersStrict = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz-_.~";
const char* const kURLHexDigitsUpper = "0123456789ABCDEF";

namespace {

// Decoders read any character that is not a hex digit as 0.
int HexValue(char c)
{
    int value = HexDigitValue(c);
    return value < 0 ? 0 : value;
}

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+' || c == '[') {
        return 62;
    }
    if (c == '/' || c == ']') {
        return 63;
    }
    return 0;
}

bool InRange(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

void AppendUTF8(CStr& out, unsigned long value)
{
    if (value < 0x80) {
        out.AddChar(static_cast<char>(value));
    } else if (value < 0x800) {
        out.AddChar(static_cast<char>(0xC0 | (value >> 6)));
        out.AddChar(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.AddChar(static_cast<char>(0xE0 | (value >> 12)));
        out.AddChar(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.AddChar(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.AddChar(static_cast<char>(0xF0 | ((value >> 18) & 0x07)));
        out.AddChar(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.AddChar(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.AddChar(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

// Non-UTF-8 input was converted from the locale's encoding: worth a warning, since the text
// came from somewhere that did not use UTF-8.
void ReportCorrectedEncoding(const char* converted)
{
    if (velmorDebugLevel >= 3) {
        CVException warning = CreateCVException(xInvalidUTF8, "Invalid UTF8 string: %s", "xInvalidUTF8", __FILE__,
                                                __LINE__, "", converted);
        VAutoMutex lock(&debugLock);
        ExternDebugPrintException(ExceptionWarning, warning, "String encoding corrected in XMLEncode");
    }
}

}  // namespace

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

CStr GetHexString(const unsigned char* bytes, int count)
{
    static const char kDigits[] = "0123456789abcdef";
    CStr out(static_cast<unsigned>(count > 0 ? count * 2 : 0));
    for (int i = 0; i < count; ++i) {
        out.AddChar(kDigits[bytes[i] >> 4]);
        out.AddChar(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

CStr Base16Encode(const unsigned char* bytes, int count) { return GetHexString(bytes, count); }

int Base16Decode(const char* text, unsigned char* output)
{
    int pairs = static_cast<int>(strlen(text) / 2);
    for (int i = 0; i < pairs; ++i) {
        output[i] = static_cast<unsigned char>((HexValue(text[2 * i]) << 4) | HexValue(text[2 * i + 1]));
    }
    return pairs;
}

void Base64Encode(const unsigned char* bytes, int count, char* output, char padding, char char62, char char63)
{
    char alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789??";
    alphabet[62] = char62;
    alphabet[63] = char63;
    int out = 0;
    for (int i = 0; i < count; i += 3) {
        unsigned b0 = bytes[i];
        unsigned b1 = i + 1 < count ? bytes[i + 1] : 0;
        unsigned b2 = i + 2 < count ? bytes[i + 2] : 0;
        output[out++] = alphabet[b0 >> 2];
        output[out++] = alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        output[out++] = alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)];
        output[out++] = alphabet[b2 & 0x3F];
    }
    if (count % 3 == 1) {
        output[out - 2] = padding;
        output[out - 1] = padding;
    } else if (count % 3 == 2) {
        output[out - 1] = padding;
    }
    output[out] = 0;
}

CStr Base64EncodeStr(const unsigned char* bytes, int count, char padding, char char62, char char63)
{
    unsigned length = count > 0 ? 4u * ((static_cast<unsigned>(count) + 2) / 3) : 0;
    CStr out;
    char* buffer = out.GetBuffer(static_cast<int>(length));
    Base64Encode(bytes, count, buffer, padding, char62, char63);
    out.ReleaseBuffer(static_cast<int>(length));
    return out;
}

int Base64Decode(const char* text, unsigned char* output)
{
    size_t length = strlen(text);
    if (length <= 3) {
        output[0] = 0;
        return 0;
    }
    int count = static_cast<int>((length / 4) * 3);
    for (size_t i = length - 2; i < length; ++i) {
        if (text[i] == '=' || text[i] == '_') {
            --count;
        }
    }
    int written = 0;
    for (size_t group = 0; group + 4 <= length && written < count; group += 4) {
        int a = Base64Value(text[group]);
        int b = Base64Value(text[group + 1]);
        int c = Base64Value(text[group + 2]);
        int d = Base64Value(text[group + 3]);
        const unsigned char decoded[3] = {static_cast<unsigned char>((a << 2) | (b >> 4)),
                                          static_cast<unsigned char>((b << 4) | (c >> 2)),
                                          static_cast<unsigned char>((c << 6) | d)};
        for (int k = 0; k < 3 && written < count; ++k) {
            output[written++] = decoded[k];
        }
    }
    return written;
}

CStr Base64DecodeStr(const char* text)
{
    size_t length = strlen(text);
    CStr out;
    unsigned char* buffer = reinterpret_cast<unsigned char*>(out.GetBuffer(static_cast<int>(length * 4 / 3 + 1)));
    int count = Base64Decode(text, buffer);
    out.ReleaseBuffer(count);
    return out;
}

CStr URLEncode(const char* text, bool spaceAsPlus, bool encodeSlash, const char* safeSet, const char* hexDigits)
{
    CStr out;
    if (text == nullptr) {
        return out;
    }
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (strchr(safeSet, c) != nullptr) {
            out.AddChar(static_cast<char>(c));
        } else if (c == '/' && !encodeSlash) {
            out.AddChar('/');
        } else if (c == ' ' && spaceAsPlus) {
            out.AddChar('+');
        } else {
            out.AddChar('%');
            out.AddChar(hexDigits[c >> 4]);
            out.AddChar(hexDigits[c & 0x0F]);
        }
    }
    return out;
}

CStr URLDecode(const char* text, bool plusAsSpace)
{
    CStr out;
    if (text == nullptr) {
        return out;
    }
    for (const char* p = text; *p; ++p) {
        if (*p == '+' && plusAsSpace) {
            out.AddChar(' ');
        } else if (*p == '%') {
            if (p[1] == 0 || p[2] == 0) {
                break;
            }
            out.AddChar(static_cast<char>((HexValue(p[1]) << 4) | HexValue(p[2])));
            p += 2;
        } else {
            out.AddChar(*p);
        }
    }
    return out;
}

bool NeedsXMLEncode(const char* text)
{
    if (!IsValidUTF8(text)) {
        return true;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '&' || *p == '<' || *p == '"' || *p == '\'' || *p < 0x20) {
            return true;
        }
    }
    return strstr(text, "]]>") != nullptr;
}

CStr XMLEncode(const char* text)
{
    CStr out;
    if (text == nullptr) {
        return out;
    }
    CStr converted;
    if (!IsValidUTF8(text)) {
        converted = LocalToUTF8(text);
        text = converted;
        ReportCorrectedEncoding(text);
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned char c = *p;
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '\r':
            if (p[1] == '\n') {
                ++p;
                out += "&#xA;";
            } else {
                out += "&#xD;";
            }
            break;
        case '\n':
            out += "&#xA;";
            break;
        case '\t':
            out += "&#x9;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '>':
            // "]]>" may not stand in XML text: a name holding it would make the whole document
            // unreadable on the other side. Every other ">" is copied.
            if (p - reinterpret_cast<const unsigned char*>(text) >= 2 && p[-1] == ']' && p[-2] == ']') {
                out += "&gt;";
            } else {
                out.AddChar('>');
            }
            break;
        default:
            if (c >= 0x20) {
                out.AddChar(static_cast<char>(c));
            } else {
                out.AppendFormat("&amp;#x%x;", static_cast<int>(c));
            }
            break;
        }
    }
    return out;
}

CStr XMLDecode(const char* text)
{
    CStr out;
    if (text == nullptr) {
        return out;
    }
    for (const char* p = text; *p; ++p) {
        out.AddChar(*p);
        if (*p == '&' && strncmp(p + 1, "amp;#x", 6) == 0) {
            p += 4;  // drop "amp;"
        }
    }
    return out;
}

bool IsValidUTF8(const char* text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t left = strlen(text);
    while (left > 0) {
        unsigned char c = p[0];
        if (c < 0x80) {
            ++p;
            --left;
            continue;
        }
        size_t length;
        unsigned char secondLow = 0x80, secondHigh = 0xBF;
        if (c < 0xC2) {
            return false;
        } else if (c <= 0xDF) {
            length = 2;
        } else if (c == 0xE0) {
            length = 3;
            secondLow = 0xA0;
        } else if (c == 0xED) {
            length = 3;
            secondHigh = 0x9F;
        } else if (c <= 0xEF) {
            length = 3;
        } else if (c == 0xF0) {
            length = 4;
            secondLow = 0x90;
        } else if (c <= 0xF3) {
            length = 4;
        } else if (c == 0xF4) {
            length = 4;
            secondHigh = 0x8F;
        } else {
            return false;
        }
        if (left < length || !InRange(p[1], secondLow, secondHigh)) {
            return false;
        }
        for (size_t i = 2; i < length; ++i) {
            if (!InRange(p[i], 0x80, 0xBF)) {
                return false;
            }
        }
        if (c == 0xEF && p[1] == 0xBF && p[2] > 0xBD) {
            return false;  // U+FFFE and U+FFFF
        }
        p += length;
        left -= length;
    }
    return true;
}

bool HasUnicodeChars(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p >= 0x80) {
            return true;
        }
    }
    return false;
}

// Characters above U+FFFF are written as four-byte UTF-8 rather than from their low 16 bits,
// which would change the character.
CStr LocalToUTF8(const char* text)
{
    CStr out;
    if (text == nullptr) {
        return out;
    }
    mbstate_t state;
    memset(&state, 0, sizeof state);
    size_t left = strlen(text);
    const char* p = text;
    while (left > 0) {
        wchar_t wide;
        size_t used = mbrtowc(&wide, p, left < MB_CUR_MAX ? left : MB_CUR_MAX, &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || used == 0) {
            break;
        }
        // A locale may hand out values that well-formed UTF-8 cannot hold (surrogates, U+FFFE,
        // U+FFFF, beyond U+10FFFF): written as they are, the result would fail the UTF-8 check
        // again and make an XML document that no parser reads. They end the conversion like a
        // sequence the locale cannot read.
        const unsigned long value = static_cast<unsigned long>(wide);
        if ((value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE || value == 0xFFFF || value > 0x10FFFF) {
            break;
        }
        AppendUTF8(out, value);
        p += used;
        left -= used;
    }
    return out;
}

CStr UTF8ToLocal(const char* text)
{
    CStr out;
    if (text == nullptr) {
        return out;
    }
    mbstate_t state;
    memset(&state, 0, sizeof state);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned char c = *p;
        size_t length;
        unsigned long value;
        if (c < 0x80) {
            length = 1;
            value = c;
        } else if (c >= 0xC0 && c <= 0xDF) {
            length = 2;
            value = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            value = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF7) {
            length = 4;
            value = c & 0x07;
        } else {
            break;
        }
        size_t i = 1;
        for (; i < length && p[i] != 0; ++i) {
            value = (value << 6) | (p[i] & 0x3F);
        }
        if (i < length) {
            break;  // cut short by the end of the text
        }
        p += length;
        if (value > 0xFFFF) {
            out.AddChar('?');
            continue;
        }
        char multibyte[MB_LEN_MAX];
        size_t written = wcrtomb(multibyte, static_cast<wchar_t>(value), &state);
        if (written == static_cast<size_t>(-1)) {
            memset(&state, 0, sizeof state);
            out.AddChar('?');
        } else {
            out.CoreAddChars(multibyte, static_cast<unsigned>(written));
        }
    }
    return out;
}
