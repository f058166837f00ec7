// Storage names of online disks: forming them for each layout, reading the layout, location and
// display name back, and reading names that come from outside without ever going past their
// end. Expected names are written out by hand from the name forms, with the key digests taken
// from an independent MD5 tool.
#include "BucketNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>

#include "CVException.h"

namespace {

// MD5("AKIAIOSFODNN7EXAMPLE") = 31 7e 57 26 4a 96 62 86 e9 9d 01 0f f0 5d ed ab: two bytes
// below 16, so its 1.0 form ("%x" per byte) has 30 digits.
const char kKey[] = "AKIAIOSFODNN7EXAMPLE";
const char kKeyDigest[] = "317e57264a966286e99d010ff05dedab";
const char kKeyShortDigest[] = "317e57264a966286e99d1ff05dedab";
// MD5("key1") has no byte below 16: its 1.0 form is the full 32 digits.
const char kKey1[] = "key1";
const char kKey1Digest[] = "c2add694bf942dc77b376592d9c862cd";

const BucketAccountType kAllAccountTypes[] = {BucketAccountOwnS3, BucketAccountManagedS3, BucketAccountLoftstore,
                                              BucketAccountGoogle, BucketAccountUnknown};

std::string Cat(const char* a, const char* b, const char* c = "")
{
    return std::string(a) + b + c;
}

template <class F> void ExpectCVException(F call, CVExceptionCode code, const char* message)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << GetExceptionCodeName(code);
    } catch (const CVException& e) {
        EXPECT_EQ(code, e.code);
        EXPECT_STREQ(GetExceptionCodeName(code), static_cast<const char*>(e.codeString));
        EXPECT_STREQ(message, static_cast<const char*>(e.errorDetails));
    }
}

TEST(BucketNamesTest, FormsTheStorageNameOfEachLayout)
{
    struct Case {
        const char* name;
        const char* key;
        BucketType type;
        BucketLocation location;
        std::string expected;
    };
    const Case cases[] = {
        {"My Disk", kKey, BucketTypeCompatible, BucketLocationUS, "My Disk"},
        {"My Disk", kKey, BucketTypeCompatible, BucketLocationEU, "My Disk"},
        // 1.0: "%x" per digest byte, so the zero digits of 01 and 0f are left out.
        {"photos", kKey, BucketTypeV1, BucketLocationUS, Cat(kKeyShortDigest, "-photos")},
        {"photos", kKey, BucketTypeV1, BucketLocationEU, Cat(kKeyShortDigest, "-photos")},
        {"photos", kKey1, BucketTypeV1, BucketLocationUS, Cat(kKey1Digest, "-photos")},
        // MD5 of the empty key: d41d8cd98f00b204e9800998ecf8427e.
        {"x", "", BucketTypeV1, BucketLocationUS, "d41d8cd98f0b24e980998ecf8427e-x"},
        // 2.0 on S3 and on Google storage: the full 32 digits.
        {"Photos", kKey, BucketTypeV2S3, BucketLocationUS, Cat("cv2-", kKeyDigest, "-us/Photos")},
        {"Photos", kKey, BucketTypeV2S3, BucketLocationEU, Cat("cv2-", kKeyDigest, "-eu/Photos")},
        {"Photos", kKey, BucketTypeV2GS3, BucketLocationUS, Cat("cv2-", kKeyDigest, "-us/Photos")},
        {"Photos", kKey, BucketTypeV2GS3, BucketLocationEU, Cat("cv2-", kKeyDigest, "-eu/Photos")},
        {"12-My Photos", kKey1, BucketTypeV2S3, BucketLocationUS, Cat("cv2-", kKey1Digest, "-us/12-My Photos")},
        // 2.0 on Loftstore: no key in the name.
        {"Photos", kKey, BucketTypeV2LS, BucketLocationUS, "lscv2-us-Photos"},
        {"Photos", kKey, BucketTypeV2LS, BucketLocationEU, "lscv2-eu-Photos"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        for (BucketAccountType accountType : kAllAccountTypes) {
            EXPECT_STREQ(c.expected.c_str(), GetBucketNameForType(c.name, c.key, c.type, c.location, accountType));
        }
    }
    // Null texts are taken as empty.
    EXPECT_STREQ("lscv2-eu-",
                 GetBucketNameForType(nullptr, nullptr, BucketTypeV2LS, BucketLocationEU, BucketAccountLoftstore));
    EXPECT_STREQ("d41d8cd98f0b24e980998ecf8427e-",
                 GetBucketNameForType(nullptr, nullptr, BucketTypeV1, BucketLocationUS, BucketAccountOwnS3));
}

TEST(BucketNamesTest, TypeOutsideTheLayoutsFails)
{
    for (int type : {5, 99, -1}) {
        SCOPED_TRACE(type);
        ExpectCVException(
            [&] {
                GetBucketNameForType("x", kKey, static_cast<BucketType>(type), BucketLocationUS, BucketAccountOwnS3);
            },
            xAssertFailed, "0");
    }
}

TEST(BucketNamesTest, RecognisesTheLayoutOfAStoredName)
{
    const std::string digest = kKeyDigest;
    const std::string v2 = "cv2-" + digest + "-us/Photos";
    struct Case {
        std::string name;
        BucketType type;  // for account types 0, 1 and 4
    };
    const Case cases[] = {
        // 1.0: 17 to 32 lowercase digits, "-", at least one more character.
        {Cat(kKeyShortDigest, "-photos"), BucketTypeV1},
        {Cat(kKey1Digest, "-photos"), BucketTypeV1},
        {"0123456789abcdef0-x", BucketTypeV1},                          // 17 digits
        {"0123456789abcdef-x", BucketTypeCompatible},                   // 16
        {"0123456789abcdef0123456789abcdef0-x", BucketTypeCompatible},  // 33
        {"0123456789abcdef0-", BucketTypeCompatible},                   // nothing after the "-"
        {"0123456789ABCDEF0-x", BucketTypeCompatible},                  // capitals are no digest
        {"0123456789abcdef0/x", BucketTypeCompatible},
        {"bad-disk", BucketTypeCompatible},
        {"Backup-2020", BucketTypeCompatible},
        // 2.0 on S3 or Google storage, and the shared bucket's own name.
        {v2, BucketTypeV2S3},
        {"cv2-" + digest + "-eu/Photos", BucketTypeV2S3},
        {"cv2-" + digest + "-eu", BucketTypeV2S3},
        {"cv2-" + digest + "-us/", BucketTypeV2S3},
        {"cv2x" + digest + "-us/Photos", BucketTypeV2S3},  // the fourth character is not examined
        {"cv2-" + digest + "-US/Photos", BucketTypeCompatible},
        {"cv2-" + digest + "-Eu/Photos", BucketTypeCompatible},
        {"cv2-" + digest + "-uk/Photos", BucketTypeCompatible},
        {"cv2-" + digest + "_us/Photos", BucketTypeCompatible},
        {"cv2-" + digest + "-usa/Photos", BucketTypeCompatible},
        {"cv2-" + digest + "-us-Photos", BucketTypeCompatible},
        {"cv2-" + digest.substr(0, 31) + "-us/Photos", BucketTypeCompatible},
        {"cv2-" + digest + "0-us/Photos", BucketTypeCompatible},
        {"cv2-317E57264A966286E99D010FF05DEDAB-us/Photos", BucketTypeCompatible},
        {"Cv2-" + digest + "-us/Photos", BucketTypeCompatible},
        {"xcv2-" + digest + "-us/Photos", BucketTypeCompatible},
        // Foreign prefixes and short texts.
        {"lscv2-us-Photos", BucketTypeCompatible},
        {"lscv2-eu-" + digest, BucketTypeCompatible},
        {"cv2-", BucketTypeCompatible},
        {"cv2", BucketTypeCompatible},
        {"cv", BucketTypeCompatible},
        {"", BucketTypeCompatible},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.type, GetBucketTypeFromName(c.name.c_str(), kKey, BucketAccountOwnS3));
        EXPECT_EQ(c.type, GetBucketTypeFromName(c.name.c_str(), kKey, BucketAccountManagedS3));
        EXPECT_EQ(c.type, GetBucketTypeFromName(c.name.c_str(), kKey, BucketAccountUnknown));
        // The account type alone settles the Loftstore and Google layouts.
        EXPECT_EQ(BucketTypeV2LS, GetBucketTypeFromName(c.name.c_str(), kKey, BucketAccountLoftstore));
        EXPECT_EQ(BucketTypeV2GS3, GetBucketTypeFromName(c.name.c_str(), kKey, BucketAccountGoogle));
    }
    EXPECT_EQ(BucketTypeCompatible, GetBucketTypeFromName(nullptr, nullptr, BucketAccountOwnS3));
    EXPECT_EQ(BucketTypeV2LS, GetBucketTypeFromName(nullptr, nullptr, BucketAccountLoftstore));
}

TEST(BucketNamesTest, FormedNamesReadBackAsTheirLayoutAndDiskName)
{
    struct Case {
        BucketType type;
        BucketAccountType accountType;
    };
    const Case cases[] = {
        {BucketTypeCompatible, BucketAccountOwnS3}, {BucketTypeV1, BucketAccountOwnS3},
        {BucketTypeV1, BucketAccountManagedS3},     {BucketTypeV2S3, BucketAccountOwnS3},
        {BucketTypeV2S3, BucketAccountManagedS3},   {BucketTypeV2S3, BucketAccountUnknown},
        {BucketTypeV2LS, BucketAccountLoftstore},   {BucketTypeV2GS3, BucketAccountGoogle},
    };
    for (const Case& c : cases) {
        for (const char* key : {kKey, kKey1}) {
            for (BucketLocation location : {BucketLocationUS, BucketLocationEU}) {
                CStr stored = GetBucketNameForType("Holiday Photos", key, c.type, location, c.accountType);
                SCOPED_TRACE(static_cast<const char*>(stored));
                EXPECT_EQ(c.type, GetBucketTypeFromName(stored, key, c.accountType));
                EXPECT_STREQ("Holiday Photos", BucketNameToDisplayName(stored, key, c.accountType));
                if (c.type == BucketTypeV2S3 || c.type == BucketTypeV2LS) {
                    EXPECT_EQ(location, GetBucketLocationFromBucket(c.accountType, stored, key));
                }
            }
        }
    }
}

TEST(BucketNamesTest, DisplayNameOfEachLayout)
{
    const std::string v2 = Cat("cv2-", kKeyDigest, "-us");
    struct Case {
        std::string name;
        BucketAccountType accountType;
        const char* expected;
    };
    const Case cases[] = {
        // Compatible: unchanged, also with capitals and dashes.
        {"Backup-2020", BucketAccountOwnS3, "Backup-2020"},
        {"my/odd-name", BucketAccountOwnS3, "my/odd-name"},
        {"", BucketAccountOwnS3, ""},
        // 1.0: after the first "-"; the digest holds none.
        {Cat(kKeyShortDigest, "-My-Disk"), BucketAccountOwnS3, "My-Disk"},
        // 2.0 on S3: a leading number and one separator after it are not shown.
        {v2 + "/Photos", BucketAccountOwnS3, "Photos"},
        {v2 + "/12-Photos", BucketAccountOwnS3, "Photos"},
        {v2 + "/12Photos", BucketAccountOwnS3, "Photos"},
        {v2 + "/12 Photos", BucketAccountOwnS3, "Photos"},
        {v2 + "/12--Photos", BucketAccountOwnS3, "-Photos"},
        {v2 + "/12", BucketAccountOwnS3, "12"},
        {v2 + "/12-", BucketAccountOwnS3, ""},
        {v2 + "/12-34", BucketAccountManagedS3, "34"},
        {v2 + "/", BucketAccountOwnS3, ""},
        {v2 + "/-Photos", BucketAccountOwnS3, "-Photos"},
        {v2, BucketAccountOwnS3, v2.c_str()},  // the shared bucket itself
        // A character outside ASCII after the number is kept whole.
        {v2 + "/2019\xc3\x84rger", BucketAccountUnknown, "\xc3\x84rger"},
        // 2.0 on Loftstore: the 9 characters of "lscv2-us-" or "lscv2-eu-" go.
        {"lscv2-us-Photos", BucketAccountLoftstore, "Photos"},
        {"lscv2-eu-12-Photos", BucketAccountLoftstore, "12-Photos"},
        {"lscv2-eu-", BucketAccountLoftstore, ""},
        // Too short to be a container this system made: shown as it stands.
        {"lscv2-eu", BucketAccountLoftstore, "lscv2-eu"},
        {"", BucketAccountLoftstore, ""},
        // 2.0 on Google storage: after the last "/" (no number is taken off), else after the
        // first "-", else unchanged.
        {v2 + "/12-Photos", BucketAccountGoogle, "12-Photos"},
        {"a/b/c-d", BucketAccountGoogle, "c-d"},
        {"plain-name-x", BucketAccountGoogle, "name-x"},
        {"plain", BucketAccountGoogle, "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.expected, BucketNameToDisplayName(c.name.c_str(), kKey, c.accountType));
    }
    EXPECT_STREQ("", BucketNameToDisplayName(nullptr, nullptr, BucketAccountOwnS3));
    EXPECT_STREQ("", BucketNameToDisplayName(nullptr, nullptr, BucketAccountLoftstore));
}

TEST(BucketNamesTest, TypeTexts)
{
    struct Case {
        int type;
        const char* text;
        const char* shortText;
    };
    const Case cases[] = {
        {0, "Compatible", "Compatible"}, {1, "Corvane 1.0", "1.0"},       {2, "Corvane 2.0", "2.0"},
        {3, "Corvane 2.0LS", "2.0LS"},   {4, "Corvane 2.0GS3", "2.0GS3"}, {5, "Unknown Type", "Unknown"},
        {-1, "Unknown Type", "Unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.text, BucketTypeToString(static_cast<BucketType>(c.type)));
        EXPECT_STREQ(c.shortText, BucketTypeToStringShort(static_cast<BucketType>(c.type)));
    }
}

TEST(BucketNamesTest, LocationOfA20Disk)
{
    const std::string digest = kKeyDigest;
    struct Case {
        BucketAccountType accountType;
        std::string name;
        BucketLocation expected;
    };
    const Case cases[] = {
        {BucketAccountOwnS3, "cv2-" + digest + "-us/Photos", BucketLocationUS},
        {BucketAccountManagedS3, "cv2-" + digest + "-eu/Photos", BucketLocationEU},
        {BucketAccountUnknown, "cv2-" + digest + "-eu", BucketLocationEU},
        // Google storage disks are always in the US, whatever the name says.
        {BucketAccountGoogle, "cv2-" + digest + "-eu/Photos", BucketLocationUS},
        {BucketAccountGoogle, "x", BucketLocationUS},
        {BucketAccountLoftstore, "lscv2-eu-Photos", BucketLocationEU},
        {BucketAccountLoftstore, "lscv2-us-Photos", BucketLocationUS},
        {BucketAccountLoftstore, "lscv2-euPhotos", BucketLocationEU},  // only characters 6 and 7 count
        {BucketAccountLoftstore, "lscv2-EU-Photos", BucketLocationUS},
        {BucketAccountLoftstore, "abcdef", BucketLocationUS},   // 6 characters: long enough
        {BucketAccountLoftstore, "abcdefe", BucketLocationUS},  // "e" and the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, GetBucketLocationFromBucket(c.accountType, c.name.c_str(), kKey));
    }
}

TEST(BucketNamesTest, LocationFailures)
{
    const char* notSupported = "Unable to get a location for this online disk type";
    for (const char* name : std::initializer_list<const char*>{"My Disk", "317e57264a966286e99d1ff05dedab-photos",
                                                               "lscv2-eu-Photos", "", nullptr}) {
        SCOPED_TRACE(name != nullptr ? name : "(null)");
        for (BucketAccountType accountType : {BucketAccountOwnS3, BucketAccountManagedS3, BucketAccountUnknown}) {
            ExpectCVException([&] { GetBucketLocationFromBucket(accountType, name, kKey); }, xNotSupported,
                              notSupported);
        }
    }
    for (const char* name : std::initializer_list<const char*>{"abcde", "lscv2", "", nullptr}) {
        SCOPED_TRACE(name != nullptr ? name : "(null)");
        ExpectCVException([&] { GetBucketLocationFromBucket(BucketAccountLoftstore, name, kKey); }, xInvalidBucketName,
                          "");
        ExpectCVException([&] { GetLSBucketLocationFromPath(name); }, xInvalidBucketName, "");
    }
    // The S3 reader on its own: 37 characters are enough, 36 are not.
    const std::string stem = Cat("cv2-", kKeyDigest);  // 36 characters
    ExpectCVException([&] { GetS3BucketLocationFromPath(stem.c_str()); }, xInvalidBucketName, "");
    ExpectCVException([&] { GetS3BucketLocationFromPath(nullptr); }, xInvalidBucketName, "");
    EXPECT_EQ(BucketLocationUS, GetS3BucketLocationFromPath((stem + "-").c_str()));
    EXPECT_EQ(BucketLocationUS, GetS3BucketLocationFromPath((stem + "-e").c_str()));
    EXPECT_EQ(BucketLocationEU, GetS3BucketLocationFromPath((stem + "-eu").c_str()));
}

// Calls every reader on a text held in a heap block of exactly its size, so that the address
// sanitizer stops any read past the terminator. Only CVExceptions may come out.
void ReadEveryWay(const std::string& text)
{
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    memcpy(exact.get(), text.c_str(), text.size() + 1);
    const char* name = exact.get();
    for (BucketAccountType accountType : kAllAccountTypes) {
        try {
            GetBucketTypeFromName(name, name, accountType);
            BucketNameToDisplayName(name, name, accountType);
            try {
                GetBucketLocationFromBucket(accountType, name, name);
            } catch (const CVException& e) {
                EXPECT_TRUE(e.code == xNotSupported || e.code == xInvalidBucketName) << e.code;
            }
            try {
                GetLSBucketLocationFromPath(name);
            } catch (const CVException& e) {
                EXPECT_EQ(xInvalidBucketName, e.code);
            }
            try {
                GetS3BucketLocationFromPath(name);
            } catch (const CVException& e) {
                EXPECT_EQ(xInvalidBucketName, e.code);
            }
        } catch (const CVException& e) {
            ADD_FAILURE() << "unexpected " << static_cast<const char*>(e.codeString) << " for \"" << text << "\"";
        }
    }
}

TEST(BucketNamesTest, NamesFromOutsideAreReadWithinTheirBounds)
{
    const std::string digest = kKeyDigest;
    const std::string seeds[] = {
        "cv2-" + digest + "-eu/12-Photos",    "cv2-" + digest + "-us", Cat(kKeyShortDigest, "-photos"),
        "0123456789abcdef0123456789abcdef-x", "lscv2-eu-Photos",       "a/b-c/12",
    };
    // Every prefix of names that match a form a long way before failing.
    for (const std::string& seed : seeds) {
        for (size_t length = 0; length <= seed.size(); ++length) {
            ReadEveryWay(seed.substr(0, length));
        }
    }
    // Random texts made of the characters the readers look for, and any other byte.
    std::mt19937 generator(20240611);
    const std::string alphabet = "0123456789abcdefcv2-lsue/AZ\x80\xc3\xff";
    for (int round = 0; round < 4000; ++round) {
        std::string text = round % 3 == 0 ? "cv2-" + digest : (round % 3 == 1 ? std::string("lscv2-") : std::string());
        size_t length = generator() % 48;
        for (size_t i = 0; i < length; ++i) {
            text += round % 5 == 0 ? static_cast<char>(1 + generator() % 255) : alphabet[generator() % alphabet.size()];
        }
        ReadEveryWay(text);
    }
}

}  // namespace
