// The key/value form of CStr: a run of entries (key, NUL, value, NUL) in the string's bytes,
// and its flat encoding in which every separating NUL becomes "-+-".
//
//   entries:  m t i m e \0 1 2 \0 m d 5 \0 a b \0
//   encoded:  mtime-+-12-+-md5-+-ab-+-
//
// Keys are non-empty, exact and unique; a setter removes the key's earlier entry and appends
// the new one, so entries stand in the order their keys were last set. Empty values are
// encoded as an empty segment ("key-+--+-") and decode back to an empty value.
//
// Decoding takes each segment up to the first "-+-" at or after its first byte, except that a
// key (never empty) is searched from its second byte, so that the key "-+" ("-+-+-") is read
// whole. A segment whose own bytes would be cut by that search, one holding "-+-" or ending in
// "-+" (other than the key "-+"), cannot be carried: the encoder refuses it rather than write a
// text that decodes to other entries. The value "-+" is refused too, since "k-+--+-+-..." also
// reads as an empty value followed by a key starting with "+".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CStrMgr.h"
#include "CVException.h"

namespace {

const char kSeparator[] = "-+-";
const unsigned kSeparatorLength = 3;

// Offset of the key's entry, or -1. Stops at the end of the string or at an empty key.
long FindEntry(const char* text, unsigned length, const char* key)
{
    unsigned position = 0;
    while (position < length && text[position] != 0) {
        const char* entryKey = text + position;
        size_t keyLength = strnlen(entryKey, length - position);
        if (strcmp(entryKey, key) == 0) {
            return position;
        }
        position += static_cast<unsigned>(keyLength) + 1;
        if (position >= length) {
            break;
        }
        position += static_cast<unsigned>(strnlen(text + position, length - position)) + 1;
    }
    return -1;
}

// Whether a key or value comes back whole from the decoder (see the file comment).
bool SurvivesEncoding(const char* segment, unsigned length, bool isKey)
{
    if (memmem(segment, length, kSeparator, kSeparatorLength) != nullptr) {
        return false;
    }
    bool endsLikeSeparator = length >= 2 && segment[length - 2] == '-' && segment[length - 1] == '+';
    return !endsLikeSeparator || (isKey && length == 2);
}

}  // namespace

const char* CStr::GetKV(const char* key) const
{
    if (key == nullptr) {
        return nullptr;
    }
    long position = FindEntry(GetString(), GetLength(), key);
    if (position < 0) {
        return nullptr;
    }
    unsigned valueAt = static_cast<unsigned>(position) + static_cast<unsigned>(strlen(key)) + 1;
    return valueAt <= GetLength() ? GetString() + valueAt : nullptr;
}

bool CStr::RemoveKV(const char* key)
{
    if (key == nullptr) {
        return false;
    }
    long position = FindEntry(GetString(), GetLength(), key);
    if (position < 0) {
        return false;
    }
    unsigned keyLength = static_cast<unsigned>(strlen(key));
    unsigned valueAt = static_cast<unsigned>(position) + keyLength + 1;
    unsigned valueLength =
        valueAt < GetLength() ? static_cast<unsigned>(strnlen(GetString() + valueAt, GetLength() - valueAt)) : 0;
    RemoveMiddle(static_cast<unsigned>(position), keyLength + 1 + valueLength + 1);
    return true;
}

void CStr::SetKV(const char* key, const char* value)
{
    if (key == nullptr || value == nullptr) {
        return;
    }
    RemoveKV(key);
    size_t keyLength = strlen(key);
    size_t valueLength = strlen(value);
    Buffer(CheckedLength(GetLength(), CheckedLength(keyLength, CheckedLength(valueLength, 2))));
    CoreAddChars(key, static_cast<unsigned>(keyLength) + 1);
    CoreAddChars(value, static_cast<unsigned>(valueLength) + 1);
}

void CStr::SetIntKV(const char* key, int value)
{
    if (key == nullptr) {
        return;
    }
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    SetKV(key, text);
}

void CStr::SetUIntKV(const char* key, unsigned value)
{
    if (key == nullptr) {
        return;
    }
    char text[16];
    snprintf(text, sizeof text, "%u", value);
    SetKV(key, text);
}

void CStr::SetInt64KV(const char* key, long value)
{
    if (key == nullptr) {
        return;
    }
    char text[24];
    snprintf(text, sizeof text, "%ld", value);
    SetKV(key, text);
}

int CStr::GetIntKV(const char* key, int defaultValue) const
{
    const char* value = GetKV(key);
    return value ? static_cast<int>(strtol(value, nullptr, 10)) : defaultValue;
}

unsigned CStr::GetUIntKV(const char* key, unsigned defaultValue) const
{
    const char* value = GetKV(key);
    return value ? static_cast<unsigned>(strtoul(value, nullptr, 10)) : defaultValue;
}

long CStr::GetInt64KV(const char* key, long defaultValue) const
{
    const char* value = GetKV(key);
    return value ? static_cast<long>(strtoll(value, nullptr, 10)) : defaultValue;
}

const char* CStr::GetEncodedKVPairs(CStr& out) const
{
    out.Empty();
    const char* text = GetString();
    unsigned length = GetLength();
    unsigned position = 0;
    // Entries come in pairs: a key (never empty) and its value (possibly empty).
    while (position < length && text[position] != 0) {
        const char* key = text + position;
        for (int part = 0; part < 2 && position <= length; ++part) {
            unsigned segmentLength =
                position < length ? static_cast<unsigned>(strnlen(text + position, length - position)) : 0;
            if (!SurvivesEncoding(text + position, segmentLength, part == 0)) {
                out.Empty();
                CV_THROW_FORMAT(xNotSupported,
                                "The attribute \"%s\" cannot be stored: its %s contains \"-+-\" or ends with \"-+\".",
                                key, part == 0 ? "name" : "value");
            }
            out.CoreAddChars(text + position, segmentLength);
            out.CoreAddChars(kSeparator, kSeparatorLength);
            position += segmentLength + 1;
        }
    }
    return out.GetString();
}

// Reads pairs of segments each closed by "-+-". A trailing key without its value, or text that
// is not closed by "-+-", is ignored; nothing is read beyond the text's NUL.
void CStr::SetKVPairs(const char* encoded)
{
    if (encoded == nullptr) {
        return;
    }
    const char* cursor = encoded;
    while (*cursor != 0) {
        // A key is never empty: its closing separator starts at its second byte at the earliest.
        const char* keyEnd = strstr(cursor + 1, kSeparator);
        if (keyEnd == nullptr) {
            return;
        }
        const char* value = keyEnd + kSeparatorLength;
        const char* valueEnd = strstr(value, kSeparator);
        if (valueEnd == nullptr) {
            return;
        }
        CoreAddChars(cursor, static_cast<unsigned>(keyEnd - cursor));
        AddChar(0);
        CoreAddChars(value, static_cast<unsigned>(valueEnd - value));
        AddChar(0);
        cursor = valueEnd + kSeparatorLength;
    }
}
