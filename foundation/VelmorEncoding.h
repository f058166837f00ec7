// Text encodings: hexadecimal, Base64 in two alphabets, percent-encoding, XML escaping with the
// system's convention for control characters, strict UTF-8 validation, and conversion between
// the process locale's multibyte text and UTF-8.
//
// Stateless free functions; any thread may call them. None throws: unknown characters decode
// to 0 (hex and Base64), so callers that must know whether a text is well-formed check it
// first. The locale conversions must not run while another thread changes the locale.
//
// Base64 alphabets: standard ('+', '/', padding '=') for signatures, cipher texts and keys;
// name-safe ('[', ']', padding '_') for names of stored objects. The decoder reads both.
//
// XML: bytes that XML text cannot hold are written as escaped references, "&amp;#x1;" for a
// control character other than tab, line feed and carriage return, "&amp;#xdce9;" for a byte
// 0xE9 that is not part of well-formed UTF-8 (0xDC00 + the byte); the in-memory parse of
// VXMLDoc turns both back into the bytes (the format is written out in VelmorEncoding.cpp).
// Valid UTF-8 passes unchanged, whatever the locale: nothing here converts through it.
#pragma once

#include <cstdint>

#include "CStrMgr.h"

// Standard Base64 characters.
const char kBase64Pad = '=';
const char kBase64Char62 = '+';
const char kBase64Char63 = '/';
// Name-safe Base64 characters, for names of stored objects.
const char kBase64NamePad = '_';
const char kBase64NameChar62 = '[';
const char kBase64NameChar63 = ']';

// Safe sets and digits of URLEncode: form bodies, query strings and most request paths...
extern const char* const kURLSafeCharacters;
extern const char* const kURLHexDigitsLower;
// ...and object names and listing parameters of the S3-style storage requests.
extern const char* const kURLSafeCharactersStrict;
extern const char* const kURLHexDigitsUpper;

// The value of one hexadecimal digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// Two lower-case digits per byte.
CStr GetHexString(const unsigned char* bytes, int count);
CStr Base16Encode(const unsigned char* bytes, int count);
// Decodes whole pairs only; other characters count as 0. Returns length / 2. The output holds
// at least length / 2 bytes.
int Base16Decode(const char* text, unsigned char* output);

// The output holds at least 4 * ceil(count / 3) + 1 bytes; the text is zero-terminated.
void Base64Encode(const unsigned char* bytes, int count, char* output, char padding, char char62, char char63);
CStr Base64EncodeStr(const unsigned char* bytes, int count, char padding, char char62, char char63);
// Every character takes its place in a group of four (line breaks decode as 0); an incomplete
// last group is not decoded. The output holds at least (length / 4) * 3 bytes, and one byte
// when the text is shorter than four characters. No terminator is written.
int Base64Decode(const char* text, unsigned char* output);
CStr Base64DecodeStr(const char* text);

CStr URLEncode(const char* text, bool spaceAsPlus, bool encodeSlash, const char* safeSet, const char* hexDigits);
// A '%' without two more characters ends the decoding.
CStr URLDecode(const char* text, bool plusAsSpace);

bool NeedsXMLEncode(const char* text);
// Escaped for XML text and attribute values (either quote). Never fails; a text that is not
// UTF-8 keeps its bytes through the escapes above, and is reported as a warning at debug
// level 3.
CStr XMLEncode(const char* text);
// The text with every "&amp;#x" turned into "&#x", nothing else changed.
CStr XMLDecode(const char* text);

// For VXMLDoc::ParseDocument: the text to hand to the parser. Like XMLDecode, except that the
// escaped bytes become references to private-use characters markerBase + byte, where
// markerBase (set, or 0 when nothing was marked) starts a block of 256 characters that occurs
// nowhere else in the text. XMLRestoreEscapedBytes then turns those characters of a parsed text
// or attribute value back into the bytes, in place, and returns the new length.
CStr XMLDecodeForParser(const char* text, uint32_t* markerBase);
// `restored` (may be null) receives the number of characters turned back.
int XMLRestoreEscapedBytes(char* text, int length, uint32_t markerBase, int* restored = nullptr);

// For VXMLDoc's incremental parse, which cannot look at the whole text first: the escaped
// bytes of `length` bytes of text (terminated there) become references to the fixed block
// kXMLPieceMarkerBase, nothing else changes. Unless `final`, an escape that the end of the text
// may have cut is left for the next call: *consumed says how many bytes were rewritten, and
// *marked how many escapes.
const uint32_t kXMLPieceMarkerBase = 0x10FF00;
CStr XMLMarkEscapedBytes(const char* text, size_t length, bool final, size_t* consumed, int* marked);

// Well-formed UTF-8: no overlong forms, surrogates, values above U+10FFFF, U+FFFE or U+FFFF.
bool IsValidUTF8(const char* text);
bool HasUnicodeChars(const char* text);
// Conversion stops at the first sequence the other side cannot read; the text so far is the
// result. Nothing that carries names uses them: a name is bytes, and is kept as such.
CStr LocalToUTF8(const char* text);
CStr UTF8ToLocal(const char* text);
