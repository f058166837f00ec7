// Hex, Base64, percent-encoding, XML escaping, UTF-8 validation and locale conversion.
#include "VelmorEncoding.h"

#include <limits.h>
#include <stdint.h>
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

// The length of the well-formed UTF-8 sequence that starts at p, with `left` bytes from p to
// the end of the text; 0 when p does not start one.
size_t UTF8SequenceLength(const unsigned char* p, size_t left)
{
    unsigned char c = p[0];
    if (c < 0x80) {
        return 1;
    }
    size_t length;
    unsigned char secondLow = 0x80, secondHigh = 0xBF;
    if (c < 0xC2) {
        return 0;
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
        return 0;
    }
    if (left < length || !InRange(p[1], secondLow, secondHigh)) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (!InRange(p[i], 0x80, 0xBF)) {
            return 0;
        }
    }
    if (c == 0xEF && p[1] == 0xBF && p[2] > 0xBD) {
        return 0;  // U+FFFE and U+FFFF
    }
    return length;
}

// ---------------------------------------------------------------------------------------------
// Bytes that XML cannot carry
//
// XML 1.0 text holds only characters, and not the C0 controls other than tab, line feed and
// carriage return. XMLEncode writes each such byte as an escaped character reference, the
// character's number in lower-case hex:
//
//   a control character 0x01-0x1F (not 0x09, 0x0A, 0x0D)   "&amp;#x" <byte> ";"          0x01 -> "&amp;#x1;"
//   a byte that is not part of well-formed UTF-8            "&amp;#x" <0xDC00 + byte> ";" 0xE9 -> "&amp;#xdce9;"
//
// so that a standard parser reads them as the literal text "&#x1;" and "&#xdce9;".
//
// The in-memory parse (XMLDecodeForParser, then XMLRestoreEscapedBytes) turns them back into
// the bytes. Since neither number is a character the parser accepts, each escape is handed to
// it as a reference to a private-use character, base + byte, where base is the start of a
// block of 256 private-use characters (plane 16) that occurs nowhere in the document, in any
// form; after the parse every character of that block in a text or attribute value becomes its
// byte again. A document with a DTD (whose entities could produce any character) or a CDATA
// section is left as XMLDecode leaves it, so the escapes fail its parse as before.
//
// An "&" of the data is written "&amp;", and the in-memory parse reads "&amp;#x41;" as the
// character A: a literal "&#x41;" in the data does not survive, a limitation that the written
// form of every readable document keeps. But a literal "&#x" that the parse would refuse
// ("&#x1;", "&#xdce9;", "&#xq", a number that is no character) or read as an escaped byte is
// written with its "&" as "&#38;", so that it comes back as written and the document stays
// readable.

const uint32_t kEscapedInvalidByteBase = 0xDC00;
const uint32_t kMarkerPlaneFirstBlock = 0x1000;  // U+100000, in blocks of 256
const uint32_t kMarkerPlaneBlocks = 0x100;
const char kEscapePrefix[] = "&amp;#x";
const size_t kEscapePrefixLength = sizeof kEscapePrefix - 1;

// The byte an escaped reference stands for, or -1 when its number names a character.
int EscapedByte(uint32_t value)
{
    if (value >= 0x01 && value <= 0x1F && value != 0x09 && value != 0x0A && value != 0x0D) {
        return static_cast<int>(value);
    }
    if (value >= kEscapedInvalidByteBase + 0x80 && value <= kEscapedInvalidByteBase + 0xFF) {
        return static_cast<int>(value - kEscapedInvalidByteBase);
    }
    return -1;
}

// Reads the number of a character reference at p (behind "#" or "#x"): at most eight
// significant digits, leading zeros skipped. Sets *length to the digits read; returns
// UINT32_MAX when there are none or too many.
uint32_t ReadReferenceNumber(const char* p, bool hex, size_t* length)
{
    const char* start = p;
    while (*p == '0') {
        ++p;
    }
    uint32_t value = 0;
    int digits = 0;
    for (;; ++p) {
        int digit = hex ? HexDigitValue(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
        if (digit < 0) {
            break;
        }
        if (++digits > 8) {
            value = UINT32_MAX;
            continue;
        }
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    *length = static_cast<size_t>(p - start);
    return *length == 0 ? UINT32_MAX : value;
}

// The byte of a well-formed escape "&amp;#x<hex>;" at p, and its length; -1 when p holds none.
int ReadEscapedByte(const char* p, size_t* escapeLength)
{
    if (strncmp(p, kEscapePrefix, kEscapePrefixLength) != 0) {
        return -1;
    }
    size_t digits;
    uint32_t value = ReadReferenceNumber(p + kEscapePrefixLength, true, &digits);
    if (value == UINT32_MAX || p[kEscapePrefixLength + digits] != ';') {
        return -1;
    }
    *escapeLength = kEscapePrefixLength + digits + 1;
    return EscapedByte(value);
}

// The first block of 256 private-use characters of which no character occurs in the text,
// written or referenced (a reference anywhere, inside an escape too, counts); 0 when there is
// none.
uint32_t FindFreeMarkerBlock(const char* text)
{
    bool used[kMarkerPlaneBlocks] = {};
    auto mark = [&used](uint32_t character) {
        if (character >= (kMarkerPlaneFirstBlock << 8) && character <= 0x10FFFF) {
            used[(character >> 8) - kMarkerPlaneFirstBlock] = true;
        }
    };
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == 0xF4 && p[1] != 0 && p[2] != 0 && p[3] != 0) {
            mark((static_cast<uint32_t>(p[0] & 0x07) << 18) | (static_cast<uint32_t>(p[1] & 0x3F) << 12) |
                 (static_cast<uint32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3FU));
        } else if (*p == '#') {
            bool hex = p[1] == 'x';
            size_t digits;
            mark(ReadReferenceNumber(reinterpret_cast<const char*>(p) + (hex ? 2 : 1), hex, &digits));
        }
    }
    for (uint32_t block = kMarkerPlaneBlocks; block-- > 0;) {
        if (!used[block]) {
            return (kMarkerPlaneFirstBlock + block) << 8;
        }
    }
    return 0;
}

// Whether XML 1.0 admits the character (as text or as a reference).
bool IsXMLCharacter(uint32_t value)
{
    return value == 0x09 || value == 0x0A || value == 0x0D || (value >= 0x20 && value <= 0xD7FF) ||
           (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF);
}

// For an "&" of the data at p: whether its "&amp;" form would, after the in-memory parse's
// rewrite to "&#x", be refused by the parser or taken for an escaped byte, rather than read
// as a character.
bool LiteralReferenceNeedsProtection(const char* p)
{
    if (p[1] != '#' || p[2] != 'x') {
        return false;
    }
    size_t digits;
    uint32_t value = ReadReferenceNumber(p + 3, true, &digits);
    return value == UINT32_MAX || p[3 + digits] != ';' || !IsXMLCharacter(value);
}

// Whether the `available` bytes at p (an "&") may be the start of an escape that the end of a
// piece has cut: "&amp;#x" or a part of it, then hex digits only. Longer runs are no escape.
bool EscapeMayBeCut(const char* p, size_t available)
{
    size_t prefix = available < kEscapePrefixLength ? available : kEscapePrefixLength;
    if (available > 32 || strncmp(p, kEscapePrefix, prefix) != 0) {
        return false;
    }
    for (size_t k = kEscapePrefixLength; k < available; ++k) {
        if (HexDigitValue(p[k]) < 0) {
            return false;
        }
    }
    return true;
}

// The next escape prefix in [from, end), or null. The search is bounded by the known end, so that
// walking a text of many escapes stays linear (a search to the terminator would scan the whole
// rest for each one where string calls are checked).
const char* FindEscapePrefix(const char* from, const char* end)
{
    return static_cast<const char*>(memmem(from, end - from, kEscapePrefix, kEscapePrefixLength));
}

bool HoldsEscapedBytes(const char* text)
{
    const char* end = text + strlen(text);
    for (const char* p = FindEscapePrefix(text, end); p != nullptr; p = FindEscapePrefix(p + 1, end)) {
        size_t length;
        if (ReadEscapedByte(p, &length) >= 0) {
            return true;
        }
    }
    return false;
}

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

// A text with bytes that are not UTF-8 came from somewhere that does not use UTF-8: worth a
// warning, naming the text in its escaped form.
void ReportEscapedText(const char* escaped)
{
    if (velmorDebugLevel >= 3) {
        CVException warning = CreateCVException(xInvalidUTF8, "Invalid UTF8 string: %s", "xInvalidUTF8", __FILE__,
                                                __LINE__, "", escaped);
        VAutoMutex lock(&debugLock);
        ExternDebugPrintException(ExceptionWarning, warning, "String bytes escaped in XMLEncode");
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

// Bytes that are not UTF-8 (local file names are bytes in no particular encoding) are escaped,
// never converted through the locale: the reader gets the same bytes back.
CStr XMLEncode(const char* text)
{
    CStr out;
    if (text == nullptr) {
        return out;
    }
    bool escapedInvalidBytes = false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t left = strlen(text);
    while (left > 0) {
        unsigned char c = *p;
        size_t used = 1;
        if (c >= 0x80) {
            used = UTF8SequenceLength(p, left);
            if (used == 0) {
                out.AppendFormat("&amp;#x%x;", static_cast<unsigned>(kEscapedInvalidByteBase + c));
                escapedInvalidBytes = true;
                used = 1;
            } else {
                out.CoreAddChars(reinterpret_cast<const char*>(p), static_cast<unsigned>(used));
            }
            p += used;
            left -= used;
            continue;
        }
        switch (c) {
        case '&':
            out += LiteralReferenceNeedsProtection(reinterpret_cast<const char*>(p)) ? "&#38;" : "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '\r':
            if (p[1] == '\n') {
                used = 2;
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
                out.AppendFormat("&amp;#x%x;", static_cast<unsigned>(c));
            }
            break;
        }
        p += used;
        left -= used;
    }
    if (escapedInvalidBytes) {
        ReportEscapedText(out);
    }
    return out;
}

CStr XMLDecode(const char* text)
{
    CStr out;
    if (text == nullptr) {
        return out;
    }
    // Copied in runs between escapes: a multi-megabyte answer must not cost a call per byte.
    const char* end = text + strlen(text);
    const char* copied = text;
    for (const char* p = FindEscapePrefix(text, end); p != nullptr; p = FindEscapePrefix(copied, end)) {
        out.CoreAddChars(copied, CStr::CheckedLength(p + 1 - copied));  // up to and with the "&"
        copied = p + 5;                                                  // drop "amp;"
    }
    out.CoreAddChars(copied, CStr::CheckedLength(end - copied));
    return out;
}

CStr XMLDecodeForParser(const char* text, uint32_t* markerBase)
{
    *markerBase = 0;
    if (text == nullptr) {
        return CStr();
    }
    if (!HoldsEscapedBytes(text) || strstr(text, "<!DOCTYPE") != nullptr || strstr(text, "<![CDATA[") != nullptr) {
        return XMLDecode(text);
    }
    uint32_t base = FindFreeMarkerBlock(text);
    if (base == 0) {
        return XMLDecode(text);
    }
    CStr out;
    const char* end = text + strlen(text);
    const char* copied = text;  // start of the bytes not yet copied
    for (const char* p = FindEscapePrefix(text, end); p != nullptr; p = FindEscapePrefix(p, end)) {
        out.CoreAddChars(copied, static_cast<unsigned>(p - copied));
        size_t length;
        int byte = ReadEscapedByte(p, &length);
        if (byte >= 0) {
            out.AppendFormat("&#x%X;", static_cast<unsigned>(base + static_cast<uint32_t>(byte)));
            p += length;
        } else {
            out += "&#x";  // as XMLDecode: the escape becomes a reference
            p += kEscapePrefixLength;
        }
        copied = p;
    }
    out += copied;
    *markerBase = base;
    return out;
}

CStr XMLMarkEscapedBytes(const char* text, size_t length, bool final, size_t* consumed, int* marked)
{
    CStr out;
    *marked = 0;
    size_t copied = 0;
    size_t i = 0;
    for (; i < length; ++i) {
        if (text[i] != '&') {
            continue;
        }
        if (!final && EscapeMayBeCut(text + i, length - i)) {
            break;
        }
        size_t escapeLength;
        int byte = ReadEscapedByte(text + i, &escapeLength);
        if (byte >= 0) {
            out.CoreAddChars(text + copied, static_cast<unsigned>(i - copied));
            out.AppendFormat("&#x%X;", static_cast<unsigned>(kXMLPieceMarkerBase + static_cast<uint32_t>(byte)));
            ++*marked;
            i += escapeLength - 1;
            copied = i + 1;
        }
    }
    out.CoreAddChars(text + copied, static_cast<unsigned>(i - copied));
    *consumed = i;
    return out;
}

int XMLRestoreEscapedBytes(char* text, int length, uint32_t markerBase, int* restored)
{
    if (restored != nullptr) {
        *restored = 0;
    }
    if (markerBase == 0) {
        return length;
    }
    unsigned char* bytes = reinterpret_cast<unsigned char*>(text);
    int out = 0;
    for (int in = 0; in < length;) {
        // Every marker is a four-byte sequence (plane 16); the parser hands out well-formed UTF-8.
        if (bytes[in] == 0xF4 && in + 3 < length) {
            uint32_t character = (static_cast<uint32_t>(bytes[in + 1] & 0x3F) << 12) |
                                 (static_cast<uint32_t>(bytes[in + 2] & 0x3F) << 6) | (bytes[in + 3] & 0x3FU) |
                                 (4U << 18);
            if ((character & ~0xFFU) == markerBase) {
                bytes[out++] = static_cast<unsigned char>(character & 0xFF);
                in += 4;
                if (restored != nullptr) {
                    ++*restored;
                }
                continue;
            }
        }
        bytes[out++] = bytes[in++];
    }
    bytes[out] = 0;
    return out;
}

bool IsValidUTF8(const char* text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t left = strlen(text);
    while (left > 0) {
        size_t length = UTF8SequenceLength(p, left);
        if (length == 0) {
            return false;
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
