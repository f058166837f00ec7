// String and number utilities.
#include "VelmorStringUtil.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <endian.h>
#include <stdio.h>
#include <string.h>

#include "CVException.h"
#include "VelmorPortUnix.h"

namespace {

const int64_t kKilo = 1024;
const int64_t kMega = kKilo * 1024;
const int64_t kGiga = kMega * 1024;
const int64_t kTera = kGiga * 1024;

// ASCII-only classification: bytes of UTF-8 characters are never white space or controls.
bool IsTrimmed(char c)
{
    // The cast comes first because isspace and iscntrl are undefined for a negative char other
    // than EOF.
    unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x80 && (isspace(byte) || iscntrl(byte));
}

}  // namespace

CStr Commatize(int64_t value)
{
    // Negating in unsigned arithmetic keeps the lowest int64_t valid, since its magnitude,
    // 9223372036854775808, does not fit the signed type.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // That largest magnitude has 19 digits, so at most six groups are stored here and the leading
    // digits stay in magnitude.
    int groups[7];
    int count = 0;
    while (magnitude >= 1000) {
        groups[count++] = static_cast<int>(magnitude % 1000);
        magnitude /= 1000;
    }
    CStr text;
    text.Format(value < 0 ? "-%d" : "%d", static_cast<int>(magnitude));
    // Groups were stored lowest first, so they are written backwards, zero-padded: 1000005 leaves
    // 1 with groups 5 and 0, giving "1,000,005".
    while (count > 0) {
        text.AppendFormat(",%03d", groups[--count]);
    }
    return text;
}

CStr FormatFileSize(int64_t size, bool emptyForZero)
{
    CStr text;
    if (emptyForZero && size == 0) {
        return text;
    }
    // Strict comparisons, largest unit first: 1048576 is not above kMega and gives "1024 KB". A
    // negative size falls through to bytes.
    if (size > kTera) {
        text.Format("%.2f TB", static_cast<double>(size) / static_cast<double>(kTera));
    } else if (size > kGiga) {
        text.Format("%.2f GB", static_cast<double>(size) / static_cast<double>(kGiga));
    } else if (size > kMega) {
        text.Format("%d MB", static_cast<int>(size / kMega));
    } else if (size > kKilo) {
        text.Format("%d KB", static_cast<int>(size / kKilo));
    } else {
        text.Format("%ld bytes", static_cast<long>(size));
    }
    return text;
}

char* mystrtok(char* text, char sep, char** state)
{
    if (text != nullptr) {
        *state = text;
    }
    char* start = *state;
    if (start == nullptr) {
        return nullptr;
    }
    char* end = start;
    while (*end != '\0' && *end != sep) {
        ++end;
    }
    // The state moves past a separator but stays on the terminator, so calls after the end keep
    // returning null.
    if (*end == sep && sep != '\0') {
        *end = '\0';
        *state = end + 1;
    } else {
        *state = end;
    }
    // The state has already advanced here, so "a,,b" gives "a", null, then "b".
    return end == start ? nullptr : start;
}

char* trim(char* text)
{
    char* first = text;
    while (*first != '\0' && IsTrimmed(*first)) {
        ++first;
    }
    if (*first != '\0') {
        char* last = first + strlen(first) - 1;
        // No lower bound is needed: *first is a kept character and stops the loop.
        while (IsTrimmed(*last)) {
            --last;
        }
        last[1] = '\0';
    }
    return first;
}

void lowercase(char* text)
{
    for (char* p = text; *p != '\0'; ++p) {
        unsigned char byte = static_cast<unsigned char>(*p);
        if (byte < 0x80) {
            *p = static_cast<char>(tolower(byte));
        }
    }
}

const char* strprevchar(const char* start, const char* pos, char ch)
{
    // The match is tested before the start check, so start itself is searched. pos must not lie
    // before start.
    for (const char* p = pos;; --p) {
        if (*p == ch) {
            return p;
        }
        if (p == start) {
            return nullptr;
        }
    }
}

int ReadHeader(const char* path, char* buffer, int size)
{
    if (size < 0) {
        CV_THROW(xAssertFailed, "headerSize >= 0");
    }
    if (path == nullptr) {
        CV_THROW(xAssertFailed, "0 != filename");
    }
    if (buffer == nullptr) {
        CV_THROW(xAssertFailed, "0 != header");
    }
    // Clearing before the open leaves zeros even when it fails. A read that fills all size bytes
    // leaves no terminator.
    memset(buffer, 0, static_cast<size_t>(size));
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        return 0;
    }
    size_t count = fread(buffer, 1, static_cast<size_t>(size), file);
    fclose(file);
    return static_cast<int>(count);
}

uint64_t ntohll(uint64_t value)
{
#if __BYTE_ORDER == __LITTLE_ENDIAN
    // ntohl reverses the bytes within each half and the halves then swap places:
    // 0x0807060504030201 becomes 0x0102030405060708.
    uint64_t high = ntohl(static_cast<uint32_t>(value & 0xFFFFFFFFu));
    uint64_t low = ntohl(static_cast<uint32_t>(value >> 32));
    return (high << 32) | low;
#else
    return value;
#endif
}

CStr GetComputerNameUTF8()
{
    char buffer[256];
    memset(buffer, 0, sizeof(buffer));
    // Passing 255 keeps the last zeroed byte outside the stated length.
    if (!GetComputerNameUTF8(buffer, 255)) {
        return CStr();
    }
    return CStr(buffer);
}
