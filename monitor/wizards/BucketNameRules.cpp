// BucketNameRules: the checks run in a fixed order and the first one broken names the reason,
// so a user who fixes one problem at a time always meets the same sequence of messages.
#include "BucketNameRules.h"

#include <cstring>
#include <string>

namespace {

// Tests a proposed disk name against one of two rule sets and derives a default name from an
// account name. IsValidBucketName picks the set by layout, and each set returns at its first
// broken rule through Fail, which fills in the reason. The order inside a set matters beyond the
// messages: the length test comes first, so the later reads of the first and last byte always have
// a byte to read.
bool IsLowerLetter(char c)
{
    return c >= 'a' && c <= 'z';
}
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool IsLowerLetterOrDigit(char c)
{
    return IsLowerLetter(c) || IsDigit(c);
}
bool IsJoint(char c)
{
    return c == '.' || c == '-';
}

// Characters of a UTF-8 text: every byte except continuation bytes starts one.
size_t Utf8Length(const char* text)
{
    size_t count = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Continuation bytes have the form 10xxxxxx. The two bytes C3 A9 of one accented letter
        // count once, because A9 & C0 is 80.
        if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// Four groups of one to three digits joined by ".", and nothing else.
bool LooksLikeIpAddress(const char* name)
{
    const char* p = name;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (*p != '.') {
                return false;
            }
            ++p;
        }
        int digits = 0;
        while (IsDigit(*p)) {
            ++digits;
            ++p;
        }
        if (digits < 1 || digits > 3) {
            return false;
        }
    }
    return *p == '\0';
}

// Always returns false, so that a rule can set its reason and reject the name in one statement.
bool Fail(CStr& reason, const char* text)
{
    reason = CStr(text);
    return false;
}

bool IsValidCompatibleName(const char* name, size_t length, CStr& reason)
{
    // The length is in characters, not bytes, so a name of three accented letters passes here and
    // is turned down by the character test instead.
    if (length < 3 || length > 63) {
        return Fail(reason, "Online disk names must be between 3 and 63 letters long.");
    }
    for (const char* p = name; *p != '\0'; ++p) {
        if (!IsLowerLetterOrDigit(*p) && !IsJoint(*p)) {
            return Fail(reason,
                        "Online disk names must contain only lowercase letters, numbers, periods (.), and dashes (-).");
        }
    }
    if (!IsLowerLetterOrDigit(name[0])) {
        return Fail(reason, "Online disk names must begin with a letter or number.");
    }
    if (LooksLikeIpAddress(name)) {
        return Fail(reason, "Online disk names must not resemble an IP address.");
    }
    // Equal to length by now, since the loop above let only one-byte characters through.
    const size_t bytes = std::strlen(name);
    if (!IsLowerLetterOrDigit(name[bytes - 1])) {
        return Fail(reason, "Online disk names must end with a lowercase letter or number.");
    }
    for (size_t i = 1; i < bytes; ++i) {
        // Catches mixed pairs as well as doubled ones: in "a.-b" the test fails at i = 2, where
        // "-" follows ".".
        if (IsJoint(name[i]) && IsJoint(name[i - 1])) {
            return Fail(reason, "Dashes and periods must not appear in succession in online disk names.");
        }
    }
    return true;
}

bool IsValidPrefixedName(const char* name, size_t length, CStr& reason)
{
    if (length < 3) {
        return Fail(reason, "Online disk names must be at least 3 letters long");
    }
    for (const char* p = name; *p != '\0'; ++p) {
        if (!IsLowerLetterOrDigit(*p) && *p != '-') {
            return Fail(reason, "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)");
        }
    }
    // At least three characters mean at least three bytes, so the index cannot fall below zero. A
    // leading dash is accepted: "-ab" passes.
    if (name[std::strlen(name) - 1] == '-') {
        return Fail(reason, "Online disk names cannot end in a dash (-)");
    }
    return true;
}

}  // namespace

bool IsValidBucketName(const char* name, BucketType type, CStr& reason)
{
    // A null name is treated as an empty one and so fails the length rule with its normal message.
    if (name == nullptr) {
        name = "";
    }
    const size_t length = Utf8Length(name);
    // Every type other than the compatible one takes the looser rules, and so would a type added
    // later.
    if (type == BucketTypeCompatible) {
        return IsValidCompatibleName(name, length, reason);
    }
    return IsValidPrefixedName(name, length, reason);
}

CStr BucketNameFromAccountName(const CStr& accountName)
{
    std::string result;
    // Digits, punctuation and non-ASCII bytes are skipped rather than ending the name: "Bo7"
    // leaves "bo", which has 2 letters and becomes "bodisk".
    for (const char* p = accountName; *p != '\0' && *p != '@'; ++p) {
        char c = *p;
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (IsLowerLetter(c)) {
            result += c;
        }
    }
    // Whatever the account name, the result has at least 3 lowercase letters, the minimum length
    // in both rule sets.
    if (result.size() <= 2) {
        result += "disk";
    }
    return CStr(result.c_str());
}
