// Storage names of online disks; see BucketNames.h for the forms.
//
// Names come from outside (the account service, listings of a storage account, old settings
// files), so every reader here walks the text one byte at a time and stops at its terminator
// before looking at any later position.
#include "BucketNames.h"

#include <cstring>

#include "CVException.h"
#include "VelmorSecurityUtil.h"

namespace {

const char kEmpty[] = "";

// The positions of the 2.0 S3 form "cv2-<32 digits>-us/<name>".
const unsigned kDigestStart = 4;
const unsigned kDigestEnd = 36;  // one past the last digit; the "-" of the location
const unsigned kS3LocationStart = 37;
const unsigned kS3PrefixEnd = 39;  // the "/" or the end of a shared bucket's own name
// "lscv2-us-": the location letters, and the length of the whole prefix.
const unsigned kLSLocationStart = 6;
const unsigned kLSPrefixLength = 9;
// A 1.0 name has 17 to 32 digits before its "-" (16 would need every digest byte below 16).
const unsigned kMinV1Digits = 17;
const unsigned kMaxV1Digits = 32;

const char* OrEmpty(const char* text)
{
    return text != nullptr ? text : kEmpty;
}

// Lowercase only: the names are written with "%x" and CalculateHashString.
bool IsLowerHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A byte of 0x80 and above begins (or continues) a UTF-8 character: it counts as a letter, so
// that a display name never starts in the middle of one.
bool IsLetter(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}

// Whether the text holds at least `length` bytes before its terminator, reading no further.
bool HasAtLeast(const char* text, unsigned length)
{
    for (unsigned i = 0; i < length; ++i) {
        if (text[i] == 0) {
            return false;
        }
    }
    return true;
}

bool IsV1Name(const char* name)
{
    unsigned digits = 0;
    while (IsLowerHexDigit(name[digits])) {
        ++digits;
    }
    return name[digits] == '-' && digits >= kMinV1Digits && digits <= kMaxV1Digits && name[digits + 1] != 0;
}

// "cv2-<32 digits>-us" or "-eu", then the end or "/". The fourth character is not examined:
// names of that shape were always taken as 2.0 names.
bool IsV2S3Name(const char* name)
{
    if (name[0] != 'c' || name[1] != 'v' || name[2] != '2') {
        return false;
    }
    if (name[3] == 0) {
        return false;
    }
    for (unsigned i = kDigestStart; i < kDigestEnd; ++i) {
        if (!IsLowerHexDigit(name[i])) {
            return false;  // the terminator is no digit either, so nothing past it is read
        }
    }
    const char* location = name + kDigestEnd;
    if (strncmp(location, "-us", 3) != 0 && strncmp(location, "-eu", 3) != 0) {
        return false;
    }
    char after = name[kS3PrefixEnd];
    return after == 0 || after == '/';
}

const char* LocationLetters(BucketLocation location)
{
    return location == BucketLocationEU ? "eu" : "us";
}

}  // namespace

BucketType GetBucketTypeFromName(const char* name, const char* /*accessKey*/, BucketAccountType accountType)
{
    if (accountType == BucketAccountLoftstore) {
        return BucketTypeV2LS;
    }
    if (accountType == BucketAccountGoogle) {
        return BucketTypeV2GS3;
    }
    name = OrEmpty(name);
    if (IsV1Name(name)) {
        return BucketTypeV1;
    }
    if (IsV2S3Name(name)) {
        return BucketTypeV2S3;
    }
    return BucketTypeCompatible;
}

CStr GetBucketNameForType(const char* name, const char* accessKey, BucketType type, BucketLocation location,
                          BucketAccountType /*accountType*/)
{
    name = OrEmpty(name);
    accessKey = OrEmpty(accessKey);
    CStr out;
    switch (type) {
    case BucketTypeCompatible:
        out = name;
        break;
    case BucketTypeV1: {
        // Each byte without its leading zero: the names already stored were made this way, so
        // the short form has to stay.
        MD5Helper md5;
        md5.UpdateHash(accessKey, static_cast<unsigned>(strlen(accessKey)));
        unsigned char digest[16];
        md5.FinalizeHash(digest);
        for (unsigned char byte : digest) {
            out.AppendFormat("%x", static_cast<unsigned>(byte));
        }
        out.AppendFormat("-%s", name);
        break;
    }
    case BucketTypeV2S3:
    case BucketTypeV2GS3:
        out = "cv2-";
        CalculateHashString(accessKey, static_cast<unsigned>(strlen(accessKey)), out);
        out.AppendFormat("-%s/%s", LocationLetters(location), name);
        break;
    case BucketTypeV2LS:
        out.Format("lscv2-%s-%s", LocationLetters(location), name);
        break;
    default:
        CV_THROW(xAssertFailed, "0");
    }
    return out;
}

CStr BucketNameToDisplayName(const char* name, const char* accessKey, BucketAccountType accountType)
{
    name = OrEmpty(name);
    switch (GetBucketTypeFromName(name, accessKey, accountType)) {
    case BucketTypeCompatible:
        return CStr(name);
    case BucketTypeV2LS:
        // A container name too short for its prefix is not one this system made: show it
        // as it stands.
        return HasAtLeast(name, kLSPrefixLength) ? CStr(name + kLSPrefixLength) : CStr(name);
    case BucketTypeV2S3: {
        // Disk names may carry a numeric prefix ("12-Photos", "12Photos") that is not shown.
        const char* slash = strrchr(name, '/');
        if (slash == nullptr) {
            return CStr(name);
        }
        const char* rest = slash + 1;
        if (!IsDigit(*rest)) {
            return CStr(rest);
        }
        const char* cursor = rest;
        while (IsDigit(*cursor)) {
            ++cursor;
        }
        if (*cursor == 0) {
            return CStr(rest);
        }
        return CStr(IsLetter(*cursor) ? cursor : cursor + 1);
    }
    default: {
        const char* slash = strrchr(name, '/');
        if (slash != nullptr) {
            return CStr(slash + 1);
        }
        const char* dash = strchr(name, '-');
        if (dash != nullptr) {
            return CStr(dash + 1);
        }
        return CStr(name);
    }
    }
}

const char* BucketTypeToString(BucketType type)
{
    switch (type) {
    case BucketTypeCompatible:
        return "Compatible";
    case BucketTypeV1:
        return "Corvane 1.0";
    case BucketTypeV2S3:
        return "Corvane 2.0";
    case BucketTypeV2LS:
        return "Corvane 2.0LS";
    case BucketTypeV2GS3:
        return "Corvane 2.0GS3";
    }
    return "Unknown Type";
}

const char* BucketTypeToStringShort(BucketType type)
{
    switch (type) {
    case BucketTypeCompatible:
        return "Compatible";
    case BucketTypeV1:
        return "1.0";
    case BucketTypeV2S3:
        return "2.0";
    case BucketTypeV2LS:
        return "2.0LS";
    case BucketTypeV2GS3:
        return "2.0GS3";
    }
    return "Unknown";
}

BucketLocation GetBucketLocationFromBucket(BucketAccountType accountType, const char* name, const char* accessKey)
{
    switch (GetBucketTypeFromName(name, accessKey, accountType)) {
    case BucketTypeV2LS:
        return GetLSBucketLocationFromPath(name);
    case BucketTypeV2GS3:
        // Google storage disks are all made in the US region.
        return BucketLocationUS;
    case BucketTypeV2S3:
        return GetS3BucketLocationFromPath(name);
    default:
        CV_THROW(xNotSupported, "Unable to get a location for this online disk type");
    }
}

BucketLocation GetLSBucketLocationFromPath(const char* name)
{
    if (name == nullptr || !HasAtLeast(name, kLSLocationStart)) {
        CV_THROW(xInvalidBucketName, "");
    }
    // The comparison stops at a terminator in place of either letter.
    return strncmp(name + kLSLocationStart, "eu", 2) == 0 ? BucketLocationEU : BucketLocationUS;
}

BucketLocation GetS3BucketLocationFromPath(const char* name)
{
    if (name == nullptr || !HasAtLeast(name, kS3LocationStart)) {
        CV_THROW(xInvalidBucketName, "");
    }
    return strncmp(name + kS3LocationStart, "eu", 2) == 0 ? BucketLocationEU : BucketLocationUS;
}
