// The names a new online disk may have, per layout, with the exact reason texts, and the default
// name proposed from an account name.
#include <gtest/gtest.h>

#include <string>

#include "BucketNameRules.h"

namespace {

// One row of the rule table, where reason is both the expected text and the switch between the two
// outcomes: an empty string means the name passes, anything else is the exact refusal. The
// pointers are borrowed, so whatever they point into has to outlive the table.
struct NameCase {
    const char* name;
    BucketType type;
    const char* reason;  // "" when the name is acceptable
};

// These texts are compared character for character. The compatible layout's messages end in a full
// stop and the other layouts' do not, so the two sets cannot be merged.
const char* const kCompatibleLength = "Online disk names must be between 3 and 63 letters long.";
const char* const kCompatibleCharacters =
    "Online disk names must contain only lowercase letters, numbers, periods (.), and dashes (-).";
const char* const kCompatibleBegin = "Online disk names must begin with a letter or number.";
const char* const kCompatibleAddress = "Online disk names must not resemble an IP address.";
const char* const kCompatibleEnd = "Online disk names must end with a lowercase letter or number.";
const char* const kCompatibleSuccession = "Dashes and periods must not appear in succession in online disk names.";
const char* const kOtherLength = "Online disk names must be at least 3 letters long";
const char* const kOtherCharacters =
    "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)";
const char* const kOtherEnd = "Online disk names cannot end in a dash (-)";

}  // namespace

TEST(BucketNameRulesTest, NamesAreCheckedInRuleOrderPerLayout)
{
    // These strings must stay alive for the whole test, because the table below keeps only their
    // c_str() pointers. They sit on either side of the 63-letter limit, which applies to the
    // compatible layout alone: 64 letters pass for BucketTypeV2GS3.
    const std::string letters63(63, 'a');
    const std::string letters64(64, 'a');
    const NameCase cases[] = {
        {"abc", BucketTypeCompatible, ""},
        {"my.disk-2", BucketTypeCompatible, ""},
        {"ab", BucketTypeCompatible, kCompatibleLength},
        {"", BucketTypeCompatible, kCompatibleLength},
        {letters63.c_str(), BucketTypeCompatible, ""},
        {letters64.c_str(), BucketTypeCompatible, kCompatibleLength},
        // Three characters of UTF-8 are three, not six: the character rule speaks, not length.
        {"\xC3\xA9\xC3\xA9\xC3\xA9", BucketTypeCompatible, kCompatibleCharacters},
        {"My-disk", BucketTypeCompatible, kCompatibleCharacters},
        {"my_disk", BucketTypeCompatible, kCompatibleCharacters},
        {"-disk", BucketTypeCompatible, kCompatibleBegin},
        {".disk", BucketTypeCompatible, kCompatibleBegin},
        {"192.168.1.10", BucketTypeCompatible, kCompatibleAddress},
        {"1.2.3.4", BucketTypeCompatible, kCompatibleAddress},
        {"1.2.3.4444", BucketTypeCompatible, ""},
        {"1.2.3", BucketTypeCompatible, ""},
        {"1.2.3.4.5", BucketTypeCompatible, ""},
        {"disk-", BucketTypeCompatible, kCompatibleEnd},
        {"disk.", BucketTypeCompatible, kCompatibleEnd},
        {"a..b", BucketTypeCompatible, kCompatibleSuccession},
        {"a.-b", BucketTypeCompatible, kCompatibleSuccession},
        {"a--b", BucketTypeCompatible, kCompatibleSuccession},

        {"abc", BucketTypeV2S3, ""},
        {"ab", BucketTypeV1, kOtherLength},
        {"\xC3\xA9\xC3\xA9", BucketTypeV2LS, kOtherLength},
        {letters64.c_str(), BucketTypeV2GS3, ""},
        {"my.disk", BucketTypeV2S3, kOtherCharacters},
        {"My-disk", BucketTypeV2LS, kOtherCharacters},
        {"-disk", BucketTypeV2S3, ""},
        {"a--b", BucketTypeV2GS3, ""},
        {"disk-", BucketTypeV1, kOtherEnd},
        {"192-168", BucketTypeV2S3, ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / layout " + std::to_string(c.type));
        // The marker shows whether the checker wrote to the text: an accepted name has to leave it
        // alone, not clear it.
        CStr reason("untouched");
        const bool valid = IsValidBucketName(c.name, c.type, reason);
        if (*c.reason == '\0') {
            EXPECT_TRUE(valid);
            EXPECT_STREQ(static_cast<const char*>(reason), "untouched");
        } else {
            EXPECT_FALSE(valid);
            EXPECT_STREQ(static_cast<const char*>(reason), c.reason);
        }
    }
}

// Letters are lowercased and everything else is dropped, and a result shorter than three letters
// gets "disk" appended. So "b-o@x@y" is cut to "b-o", becomes "bo" and ends as "bodisk", while
// "Bob" is long enough to stay "bob". The accented first letter of the last row is dropped, not
// turned into a plain e.
TEST(BucketNameRulesTest, DefaultNameKeepsTheLettersBeforeTheFirstAt)
{
    const struct {
        const char* account;
        const char* expected;
    } cases[] = {
        {"Jane.Doe77", "janedoe"},
        {"Jane.Doe77@example.com", "janedoe"},
        {"Al", "aldisk"},
        {"", "disk"},
        {"12.34@example.com", "disk"},
        {"Bob", "bob"},
        {"b-o@x@y", "bodisk"},
        {"\xC3\x89ric", "ric"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        EXPECT_STREQ(static_cast<const char*>(BucketNameFromAccountName(CStr(c.account))), c.expected);
    }
}
