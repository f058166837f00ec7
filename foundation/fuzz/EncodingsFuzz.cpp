// libFuzzer target for the text decoders that read what other programs wrote: hex, Base64 (both
// alphabets), percent-encoding, the XML escaping and its decoding, UTF-8 validation, the locale
// and UTF-16 conversions with the normal forms, the HTTP and ISO dates, and the string cipher's
// decryption.
//
// The first byte picks the decoder, the rest is its input. Checked properties:
// - every decoder writes no byte past the buffer size its header promises (the buffers are
//   exactly that large, so ASan sees one byte too many);
// - encoding and decoding again gives the same bytes (hex, Base64, percent-encoding, the
//   cipher), and an XML-escaped text (without "&#x" or control characters, which the escaping
//   convention does not keep) reads back from an element and from an attribute;
// - IsValidUTF8 agrees with a plain reading of the UTF-8 rules; valid UTF-8 survives the
//   UTF-16 round trip, and normalising is idempotent and keeps the text canonically equal;
// - a date that reads is written in a form that reads to the same time, and a written date
//   always fits the caller's buffer;
// - a decryption that fails leaves the output alone.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "CVException.h"
#include "VelmorEncoding.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"
#include "VelmorUnicode.h"
#include "VelmorXML.h"

namespace {

bool SameBytes(const CStr& text, const void* bytes, size_t length)
{
    return text.GetLength() == length && memcmp(text.GetString(), bytes, length) == 0;
}

void Check(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

void FuzzHex(const std::string& bytes, const char* text)
{
    const CStr encoded = Base16Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    Check(encoded.GetLength() == 2 * bytes.size());
    std::unique_ptr<unsigned char[]> decoded(new unsigned char[bytes.size() + 1]);
    Check(Base16Decode(encoded, decoded.get()) == static_cast<int>(bytes.size()));
    Check(memcmp(decoded.get(), bytes.data(), bytes.size()) == 0);

    const size_t length = strlen(text);
    std::unique_ptr<unsigned char[]> exact(new unsigned char[length / 2 + 1]);
    Check(Base16Decode(text, exact.get()) == static_cast<int>(length / 2));
}

void FuzzBase64(const std::string& bytes, const char* text)
{
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const int count = static_cast<int>(bytes.size());
    const CStr standard = Base64EncodeStr(data, count, kBase64Pad, kBase64Char62, kBase64Char63);
    const CStr names = Base64EncodeStr(data, count, kBase64NamePad, kBase64NameChar62, kBase64NameChar63);
    Check(standard.GetLength() == 4 * ((bytes.size() + 2) / 3));
    Check(strpbrk(names, "/+=") == nullptr);
    Check(SameBytes(Base64DecodeStr(standard), data, bytes.size()));
    Check(SameBytes(Base64DecodeStr(names), data, bytes.size()));

    // Any text decodes into the promised buffer, and what it decodes to encodes back to a text
    // that decodes to the same bytes.
    const size_t length = strlen(text);
    const size_t capacity = length < 4 ? 1 : (length / 4) * 3;
    std::unique_ptr<unsigned char[]> exact(new unsigned char[capacity]);
    const int written = Base64Decode(text, exact.get());
    Check(written >= 0 && static_cast<size_t>(written) <= capacity);
    const CStr again = Base64EncodeStr(exact.get(), written, kBase64Pad, kBase64Char62, kBase64Char63);
    Check(SameBytes(Base64DecodeStr(again), exact.get(), static_cast<size_t>(written)));
}

void FuzzURL(unsigned char flags, const char* text)
{
    const bool spaceAsPlus = flags & 1;
    const bool encodeSlash = flags & 2;
    const bool strict = flags & 4;
    const CStr encoded = URLEncode(text, spaceAsPlus, encodeSlash, strict ? kURLSafeCharactersStrict : kURLSafeCharacters,
                                   strict ? kURLHexDigitsUpper : kURLHexDigitsLower);
    Check(URLDecode(encoded, spaceAsPlus) == text);
    for (const char* p = encoded; *p; ++p) {
        Check(*p > 0x20 && *p < 0x7f && !(encodeSlash && *p == '/'));
    }
    Check(URLDecode(text, flags & 8).GetLength() <= strlen(text));
}

// Whether `text` holds a control character that the XML escaping writes as "&amp;#x..;": such
// texts do not read back through the parser, which refuses the character references of the C0
// controls.
bool HasEscapedControl(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r') {
            return true;
        }
    }
    return false;
}

void FuzzXML(const char* text)
{
    const CStr encoded = XMLEncode(text);
    Check(NeedsXMLEncode(text) == (encoded != text));
    Check(XMLDecode(text).GetLength() <= strlen(text));
    // A literal "&#x" is escaped to "&amp;#x", which the whole parse turns into a character
    // reference: the convention for control characters does not keep it.
    if (!IsValidUTF8(text) || HasEscapedControl(text) || strstr(text, "&#x") != nullptr) {
        return;
    }
    // A carriage return directly followed by a line feed is written as one line feed.
    CStr expected(text);
    expected.Replace("\r\n", "\n");

    CStr element("<a>");
    element += encoded;
    element += "</a>";
    VXMLDoc document;
    Check(document.ParseDocument(element, false) == 1);
    Check(document.GetRootElement() != nullptr && expected == document.GetRootElement()->GetData());

    CStr attribute("<a v=\"");
    attribute += encoded;
    attribute += "\"/>";
    VXMLDoc withAttribute;
    Check(withAttribute.ParseDocument(attribute, false) == 1);
    Check(expected == withAttribute.GetRootElement()->GetAttributeValue("v", ""));
}

// Well-formed UTF-8 as the validation's header states it, read the plain way: by code point.
bool ReferenceUTF8(const unsigned char* p)
{
    while (*p) {
        unsigned long value;
        int more;
        if (*p < 0x80) {
            ++p;
            continue;
        } else if ((*p & 0xE0) == 0xC0) {
            value = *p & 0x1F;
            more = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            value = *p & 0x0F;
            more = 2;
        } else if ((*p & 0xF8) == 0xF0) {
            value = *p & 0x07;
            more = 3;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (*p & 0x3F);
        }
        const unsigned long smallest = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
        if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) || value == 0xFFFE ||
            value == 0xFFFF) {
            return false;
        }
    }
    return true;
}

void FuzzUnicode(unsigned char flags, const char* text)
{
    const bool valid = IsValidUTF8(text);
    Check(valid == ReferenceUTF8(reinterpret_cast<const unsigned char*>(text)));
    Check(HasUnicodeChars(text) == !VelmorUnicode::IsAscii(text));

    int32_t units = 0;
    std::unique_ptr<char16_t[]> wide(VelmorUnicode::UTF8ToUTF16(text, &units));
    if (valid) {
        Check(wide != nullptr);
        CStr back;
        Check(VelmorUnicode::UTF16ToUTF8(wide.get(), back) && back == text);
        // The fixed-buffer form: a buffer of exactly the length fails, one more unit fits.
        std::unique_ptr<char16_t[]> exact(new char16_t[units + 1]);
        int32_t length = -1;
        Check(VelmorUnicode::UTF8ToUTF16(text, exact.get(), units + 1, &length) && length == units);
        Check(*text == 0 || !VelmorUnicode::UTF8ToUTF16(text, exact.get(), units, nullptr));
    }

    const NormalForm form = (flags & 1) ? NormalFormNFD : NormalFormNFC;
    const CStr normal = VelmorUnicode::NormalizePath(text, form);
    Check(VelmorUnicode::NormalizePath(normal, form) == normal);
    if (valid) {
        Check(IsValidUTF8(normal));
        Check(VelmorUnicode::CanonicalCompare(text, normal, true) == 0);
        Check(VelmorUnicode::CanonicalCompareI(text, normal) == 0);
    } else {
        Check(normal == text);  // a text that is no UTF-8 is handed back byte for byte
    }
    VelmorUnicode::ContainsRtl(text);
    VelmorUnicode::IsNormal(text, form);

    // The locale conversions (C.UTF-8 here): well-formed UTF-8 of the first plane passes both
    // ways unchanged, anything else ends the conversion early.
    const CStr local = UTF8ToLocal(text);
    const CStr utf8 = LocalToUTF8(text);
    Check(utf8.GetLength() <= strlen(text));
    if (valid && strpbrk(text, "\xF0\xF1\xF2\xF3\xF4") == nullptr) {
        Check(local == text && utf8 == text);
    }
}

void FuzzDates(const std::string& bytes, const char* text)
{
    char buffer[kTimeTextBufferSize];
    const int64_t http = HTTPTimeToTime(text);
    if (http > 0 && http <= 253402300799LL) {
        Check(HTTPTimeToTime(TimeToHTTPTime(http, buffer)) == http);
    }
    const int64_t iso = ISOTimeToTime(text);
    if (iso > 0 && iso <= 253402300799LL) {
        Check(ISOTimeToTime(TimeToISOTime(iso, buffer)) == iso);
    }
    // Any time value is written into the buffer of the stated size.
    int64_t time = 0;
    memcpy(&time, bytes.data(), bytes.size() < sizeof time ? bytes.size() : sizeof time);
    std::unique_ptr<char[]> exact(new char[kTimeTextBufferSize]);
    Check(strlen(TimeToHTTPTime(time, exact.get())) < kTimeTextBufferSize);
    const int64_t clamped = time < 0 ? 0 : time > 253402300799LL ? 253402300799LL : time;
    Check(HTTPTimeToTime(exact.get()) == clamped);
    Check(strlen(TimeToISOTime(time, exact.get())) < kTimeTextBufferSize);
    Check(ISOTimeToTime(exact.get()) == clamped);
}

void FuzzCipher(const char* text)
{
    static const char kPassword[] = "fuzz-password";
    CStr out("untouched");
    if (!DecryptString(text, kPassword, out)) {
        Check(out == "untouched");
    }
    out = "untouched";
    if (!DecryptString(text, "", out)) {
        Check(out == "untouched");
    }
    const CStr encrypted = EncryptString(text, kPassword);
    CStr plain("untouched");
    Check(DecryptString(encrypted, kPassword, plain) && plain == text);
    if (*text != 0) {
        plain = "untouched";
        Check(!DecryptString(encrypted, "another password", plain) && plain == "untouched");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setlocale(LC_ALL, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const unsigned char selector = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The text decoders take C strings: the text ends at the first NUL.
    const char* text = bytes.c_str();
    switch (selector % 7) {
    case 0:
        FuzzHex(bytes, text);
        break;
    case 1:
        FuzzBase64(bytes, text);
        break;
    case 2:
        FuzzURL(selector >> 3, text);
        break;
    case 3:
        FuzzXML(text);
        break;
    case 4:
        FuzzUnicode(selector >> 3, text);
        break;
    case 5:
        FuzzDates(bytes, text);
        break;
    default:
        FuzzCipher(text);
        break;
    }
    return 0;
}
