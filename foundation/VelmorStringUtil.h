// Small string and number utilities: display texts for counts and file sizes, a re-entrant
// tokenizer on one separator, in-place trimming and lower-casing of plain character buffers, a
// backward character search, the first bytes of a file, 64-bit network byte order and the
// computer's name.
//
// No state is kept: any thread may call them. The buffer functions change the caller's buffer
// in place; they treat bytes from 0x80 up (parts of UTF-8 characters) as ordinary characters,
// never as white space, control characters or letters to convert, whatever the locale.
#pragma once

#include <cstdint>

#include "CStrMgr.h"

// The value with a comma between groups of three digits, whatever the locale: 1234567 gives
// "1,234,567", 0 gives "0", -1234 gives "-1,234".
CStr Commatize(int64_t value);

// The size in bytes, KB, MB (whole units, rounded down), GB or TB (two decimals), in binary
// multiples; a boundary belongs to the lower unit (1024 gives "1024 bytes"). With emptyForZero
// a size of 0 gives the empty text.
CStr FormatFileSize(int64_t size, bool emptyForZero);

// Splits text on sep. The first call passes the text (which is changed: each separator that
// ends a token becomes a zero byte) and later calls pass null; state keeps the position
// between calls, so several texts can be split at once. Returns the next token, or null when
// it is empty: an empty field (two separators in a row, or one at the end) ends a loop that
// stops at null, although a further call would return the field after it.
char* mystrtok(char* text, char sep, char** state);

// Skips white space and control characters at the start and cuts them off at the end (with a
// zero byte). Returns the first kept character, or the end of the text when nothing is kept.
char* trim(char* text);

// Lower-cases the ASCII letters of the text in place.
void lowercase(char* text);

// The nearest position at or before pos, down to start, that holds ch; null when there is none.
const char* strprevchar(const char* start, const char* pos, char ch);

// Zeroes the whole buffer, then reads up to size bytes from the start of the file into it and
// returns how many were read; 0 when the file cannot be opened. A negative size, a null path or
// a null buffer throws xAssertFailed.
int ReadHeader(const char* path, char* buffer, int size);

// A 64-bit value from network byte order (big-endian) to the host's order.
uint64_t ntohll(uint64_t value);

// The computer's host name (see the port layer's buffer form); empty if it ever fails.
CStr GetComputerNameUTF8();
