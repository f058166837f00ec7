// VelmorUnicode over ICU's C interface. See VelmorUnicode.h for what it is and is not.
#include "VelmorUnicode.h"

#include <cstring>
#include <memory>
#include <strings.h>
#include <type_traits>

#include <unicode/ubidi.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "CVException.h"
#include "VelmorEncoding.h"

static_assert(std::is_same<UChar, char16_t>::value, "the header's UTF-16 unit must be ICU's UChar");

namespace {

enum class ConversionResult {
    Converted,
    NoRoom,   // the text with its terminating zero does not fit
    NotUTF8,  // the bytes are not well-formed UTF-8
};

// The strict converter, not the lenient one: a lenient conversion turns ill-formed bytes into
// some other, valid character ("\xC3(" would read as U+00E8), and then two different local
// names compare equal or a name is rewritten by normalisation.
ConversionResult ConvertToUTF16(const char* text, char16_t* buffer, int32_t capacity, int32_t* length)
{
    *length = 0;
    UErrorCode error = U_ZERO_ERROR;
    int32_t converted = 0;
    u_strFromUTF8(buffer, capacity, &converted, text, -1, &error);
    buffer[capacity - 1] = 0;
    if (error == U_BUFFER_OVERFLOW_ERROR || error == U_STRING_NOT_TERMINATED_WARNING) {
        buffer[0] = 0;
        return ConversionResult::NoRoom;
    }
    if (U_FAILURE(error)) {
        buffer[0] = 0;
        return ConversionResult::NotUTF8;
    }
    *length = converted;
    return ConversionResult::Converted;
}

const UNormalizer2* NormalizerFor(NormalForm form, UErrorCode* error)
{
    return form == NormalFormNFC ? unorm2_getNFCInstance(error) : unorm2_getNFDInstance(error);
}

int CompareBytes(const char* a, const char* b, bool caseSensitive)
{
    return caseSensitive ? strcmp(a, b) : strcasecmp(a, b);
}

struct ArrayRelease {
    void operator()(char16_t* text) const { delete[] text; }
};
using UTF16Array = std::unique_ptr<char16_t, ArrayRelease>;

}  // namespace

// The parameter names are those of the assertion texts ("0 != str", "0 != result").
bool VelmorUnicode::UTF8ToUTF16(const char* str, char16_t* result, int32_t capacity, int32_t* lengthOut)
{
    CV_ASSERT(0 != str);
    CV_ASSERT(0 != result);
    if (lengthOut != nullptr) {
        *lengthOut = 0;
    }
    if (capacity < 1) {
        return false;  // not even room for the terminating zero
    }
    result[0] = 0;
    if (*str == 0) {
        return true;
    }
    if (capacity == 1) {
        return false;  // a non-empty text does not fit
    }
    int32_t length = 0;
    if (ConvertToUTF16(str, result, capacity, &length) != ConversionResult::Converted) {
        return false;
    }
    if (lengthOut != nullptr) {
        *lengthOut = length;
    }
    return true;
}

char16_t* VelmorUnicode::UTF8ToUTF16(const char* str, int32_t* lengthOut)
{
    CV_ASSERT(0 != str);
    if (lengthOut != nullptr) {
        *lengthOut = 0;
    }
    if (*str == 0) {
        char16_t* empty = new char16_t[1];
        empty[0] = 0;
        return empty;
    }
    UErrorCode error = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strFromUTF8(nullptr, 0, &needed, str, -1, &error);
    if (error != U_BUFFER_OVERFLOW_ERROR || needed <= 0) {
        return nullptr;  // not UTF-8
    }
    UTF16Array text(new char16_t[needed + 1]);
    int32_t length = 0;
    if (ConvertToUTF16(str, text.get(), needed + 1, &length) != ConversionResult::Converted) {
        return nullptr;
    }
    if (lengthOut != nullptr) {
        *lengthOut = length;
    }
    return text.release();
}

bool VelmorUnicode::UTF16ToUTF8(const char16_t* wstr, char* result, int32_t capacity)
{
    CV_ASSERT(0 != wstr);
    CV_ASSERT(0 != result);
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(result, capacity, &length, wstr, -1, &error);
    if (U_FAILURE(error) || error == U_STRING_NOT_TERMINATED_WARNING) {
        if (capacity > 0) {
            result[0] = 0;
        }
        return false;
    }
    return true;
}

bool VelmorUnicode::UTF16ToUTF8(const char16_t* wstr, CStr& out)
{
    CV_ASSERT(0 != wstr);
    out.Empty();
    if (wstr[0] == 0) {
        return true;
    }
    UErrorCode error = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strToUTF8(nullptr, 0, &needed, wstr, -1, &error);
    if (error != U_BUFFER_OVERFLOW_ERROR || needed <= 0) {
        return false;  // a lone surrogate
    }
    char* buffer = out.GetBuffer(needed);
    error = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(buffer, needed + 1, &length, wstr, -1, &error);
    if (U_FAILURE(error) || error == U_STRING_NOT_TERMINATED_WARNING) {
        out.ReleaseBuffer(0);
        return false;
    }
    out.ReleaseBuffer(length);
    return true;
}

CStr VelmorUnicode::UTF16ToUTF8(const char16_t* wstr)
{
    CStr out;
    if (!UTF16ToUTF8(wstr, out)) {
        out.Empty();
    }
    return out;
}

bool VelmorUnicode::IsAscii(const char* text)
{
    if (text == nullptr) {
        return true;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p >= 0x80) {
            return false;
        }
    }
    return true;
}

int VelmorUnicode::CanonicalCompare(const char* a, const char* b, bool caseSensitive)
{
    if (a == nullptr) {
        a = "";
    }
    if (b == nullptr) {
        b = "";
    }
    if (IsAscii(a) && IsAscii(b)) {
        return CompareBytes(a, b, caseSensitive);
    }

    // Texts that do not fit the stack buffers are converted on the heap: a long path must still
    // equal itself and compare by its characters.
    char16_t stackA[VELMOR_UNICODE_BUFFER] = {};
    char16_t stackB[VELMOR_UNICODE_BUFFER] = {};
    UTF16Array heapA, heapB;
    const char16_t* wideA = stackA;
    const char16_t* wideB = stackB;
    int32_t lengthA = 0;
    int32_t lengthB = 0;
    // A name that is not UTF-8 can only equal itself, byte for byte.
    switch (ConvertToUTF16(a, stackA, VELMOR_UNICODE_BUFFER, &lengthA)) {
    case ConversionResult::NoRoom:
        heapA.reset(UTF8ToUTF16(a, &lengthA));
        if (!heapA) {
            return CompareBytes(a, b, caseSensitive);
        }
        wideA = heapA.get();
        break;
    case ConversionResult::NotUTF8:
        return CompareBytes(a, b, caseSensitive);
    case ConversionResult::Converted:
        break;
    }
    switch (ConvertToUTF16(b, stackB, VELMOR_UNICODE_BUFFER, &lengthB)) {
    case ConversionResult::NoRoom:
        heapB.reset(UTF8ToUTF16(b, &lengthB));
        if (!heapB) {
            return CompareBytes(a, b, caseSensitive);
        }
        wideB = heapB.get();
        break;
    case ConversionResult::NotUTF8:
        return CompareBytes(a, b, caseSensitive);
    case ConversionResult::Converted:
        break;
    }

    UErrorCode error = U_ZERO_ERROR;
    int result = unorm_compare(wideA, lengthA, wideB, lengthB, caseSensitive ? 0 : U_COMPARE_IGNORE_CASE, &error);
    if (U_FAILURE(error)) {
        // Never report "equal" for a comparison that did not happen: fall back to the exact
        // order of the units.
        return u_strcmp(wideA, wideB);
    }
    return result;
}

CStr VelmorUnicode::NormalizePath(const char* path, NormalForm form)
{
    CV_ASSERT(0 != path);
    if (*path == 0) {
        return CStr();
    }
    if (IsAscii(path)) {
        return CStr(path);
    }
    // A name that is not well-formed UTF-8 by the foundation's strict reading (which also refuses
    // U+FFFE and U+FFFF, where the converter would take them) is bytes, handed back unchanged.
    if (!IsValidUTF8(path)) {
        return CStr(path);
    }
    char16_t wide[VELMOR_UNICODE_BUFFER] = {};
    int32_t length = 0;
    if (ConvertToUTF16(path, wide, VELMOR_UNICODE_BUFFER, &length) != ConversionResult::Converted) {
        return CStr(path);
    }
    UErrorCode error = U_ZERO_ERROR;
    const UNormalizer2* normalizer = NormalizerFor(form, &error);
    if (U_FAILURE(error)) {
        return CStr(path);
    }
    UNormalizationCheckResult check = unorm2_quickCheck(normalizer, wide, length, &error);
    if (U_FAILURE(error) || check == UNORM_YES) {
        return CStr(path);
    }
    char16_t normalized[VELMOR_NORMALIZE_BUFFER] = {};
    unorm2_normalize(normalizer, wide, length, normalized, VELMOR_NORMALIZE_BUFFER, &error);
    if (U_FAILURE(error) || error == U_STRING_NOT_TERMINATED_WARNING) {
        return CStr(path);
    }
    CStr result;
    if (!UTF16ToUTF8(normalized, result)) {
        return CStr(path);
    }
    return result;
}

bool VelmorUnicode::IsNormal(const char* text, NormalForm form)
{
    if (IsAscii(text)) {
        return true;
    }
    int32_t length = 0;
    UTF16Array wide(UTF8ToUTF16(text, &length));
    if (!wide) {
        return false;
    }
    UErrorCode error = U_ZERO_ERROR;
    const UNormalizer2* normalizer = NormalizerFor(form, &error);
    if (U_FAILURE(error)) {
        return false;
    }
    UNormalizationCheckResult check = unorm2_quickCheck(normalizer, wide.get(), length, &error);
    return U_SUCCESS(error) && check == UNORM_YES;
}

bool VelmorUnicode::ContainsRtl(const char* text)
{
    if (IsAscii(text)) {
        return false;
    }
    int32_t length = 0;
    UTF16Array wide(UTF8ToUTF16(text, &length));
    if (!wide) {
        return false;
    }
    UBiDi* bidi = ubidi_open();
    if (bidi == nullptr) {
        return false;
    }
    UErrorCode error = U_ZERO_ERROR;
    // The default left-to-right level takes the paragraph's direction from its first strong
    // character; a text with any right-to-left run is then right-to-left or mixed.
    ubidi_setPara(bidi, wide.get(), length, UBIDI_DEFAULT_LTR, nullptr, &error);
    bool rtl = U_SUCCESS(error) && ubidi_getDirection(bidi) != UBIDI_LTR;
    ubidi_close(bidi);  // before the text it points into is released
    return rtl;
}

const char* VelmorUnicode::GetParagraphSeparatorUTF8()
{
    return "\xE2\x80\xA9";
}
