// VelmorUnicode: conversion between UTF-8 and UTF-16, comparison of path names up to canonical
// equivalence, conversion of path names to normal form C or D, and the test for right-to-left
// script. Sync compares local and remote names with it and keys its databases by NFC names; the
// normalising disk decorator maps remote names between the two forms; the monitor marks
// right-to-left texts.
//
// What it is not: a general text library. The working buffers are fixed (see below), nothing is
// cached, and texts that cannot be handled are answered, never repaired: NormalizePath hands them
// back unchanged, the tests answer false, the converters report failure.
//
// UTF-8 input must be well formed. Local file names are arbitrary bytes, so a name that is not
// UTF-8 is never reinterpreted as some other name: its conversion fails, NormalizePath returns it
// byte for byte, and CanonicalCompare compares it byte for byte.
//
// UTF-16 texts are arrays of char16_t (ICU's UChar) ending with a zero unit.
//
// Threads: no state; every operation may be called from any thread at any time.
#pragma once

#include <cstdint>

#include "CStrMgr.h"

enum NormalForm : int32_t {
    NormalFormNFC = 0,  // canonical composition
    NormalFormNFD = 1,  // canonical decomposition; every value other than NFC means this
};

class VelmorUnicode {
public:
    // The comparison and NormalizePath convert into buffers of this many UTF-16 units. A longer
    // text is converted on the heap for the comparison; NormalizePath returns it unchanged.
    // NormalizePath normalises into a buffer of VELMOR_NORMALIZE_BUFFER units.
    static const int32_t VELMOR_UNICODE_BUFFER = 1024;
    static const int32_t VELMOR_NORMALIZE_BUFFER = 4096;

    // Converts into `buffer` of `capacity` units. True when the text and its terminating zero
    // fitted; the length (units, without the zero) goes to `lengthOut` when given. On failure
    // the length is 0. Null text or buffer throws xAssertFailed.
    static bool UTF8ToUTF16(const char* text, char16_t* buffer, int32_t capacity, int32_t* lengthOut);
    // A new zero-terminated array, released by the caller with delete[]; null on failure (length
    // 0). Null text throws xAssertFailed.
    static char16_t* UTF8ToUTF16(const char* text, int32_t* lengthOut);

    // True when the text converted and its UTF-8 form with the terminating zero fitted.
    static bool UTF16ToUTF8(const char16_t* text, char* buffer, int32_t capacity);
    static bool UTF16ToUTF8(const char16_t* text, CStr& out);
    // The UTF-8 form, or the empty text when the conversion failed.
    static CStr UTF16ToUTF8(const char16_t* text);

    // Negative, 0 or positive. Canonically equivalent texts (a precomposed letter and its
    // decomposed form) are equal; otherwise the order is that of UTF-16 code units (bytes for
    // ASCII texts), whatever their length. A text that is not UTF-8 is compared byte for byte.
    // Null is taken as the empty text.
    static int CanonicalCompare(const char* a, const char* b, bool caseSensitive);
    static int CanonicalCompareS(const char* a, const char* b) { return CanonicalCompare(a, b, true); }
    static int CanonicalCompareI(const char* a, const char* b) { return CanonicalCompare(a, b, false); }

    // The text in the normal form; a text that cannot be handled (too long, not UTF-8) comes
    // back unchanged. Null text throws xAssertFailed.
    static CStr NormalizePath(const char* text, NormalForm form);
    // True when the text is certainly in the form ("maybe" is not). ASCII and null are normal.
    static bool IsNormal(const char* text, NormalForm form);
    // True when the text holds right-to-left script, alone or inside left-to-right text.
    static bool ContainsRtl(const char* text);
    // True for null and for texts without a byte of 0x80 or above.
    static bool IsAscii(const char* text);
    // U+2029 PARAGRAPH SEPARATOR in UTF-8: 0xE2 0x80 0xA9.
    static const char* GetParagraphSeparatorUTF8();
};
