// VelmorUnicode: conversions, canonical comparison, normal forms, right-to-left detection.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "CVException.h"
#include "VelmorUnicode.h"

namespace {

// One word in three spellings, and a name that is not UTF-8 beside its lenient misreading.
const char* const kPrecomposed = "caf\xC3\xA9";       // U+00E9
const char* const kDecomposed = "cafe\xCC\x81";       // e U+0301
const char* const kUpperPrecomposed = "CAF\xC3\x89";  // U+00C9
const char* const kNotUTF8 = "caf\xC3(";              // a lead byte without its trail byte
const char* const kLenientReading = "caf\xC3\xA8";    // what a lenient decoder makes of it

std::string Repeat(const char* unit, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

std::string Bytes(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

int Sign(int value)
{
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

void ExpectAssertion(const char* text, void (*call)())
{
    try {
        call();
        ADD_FAILURE() << "no exception for " << text;
    } catch (const CVException& e) {
        EXPECT_EQ(xAssertFailed, e.code);
        EXPECT_STREQ(text, e.errorDetails);
    }
}

}  // namespace

TEST(VelmorUnicodeTest, CanonicalCompareTreatsEquivalentSpellingsAsEqual)
{
    struct Case {
        const char* a;
        const char* b;
        int sensitive;    // sign of CanonicalCompareS
        int insensitive;  // sign of CanonicalCompareI
    };
    const Case cases[] = {
        {kPrecomposed, kDecomposed, 0, 0},
        {kDecomposed, kPrecomposed, 0, 0},
        {kUpperPrecomposed, kDecomposed, -1, 0},
        {"ABC", "abc", -1, 0},
        {"abc", "ABC", 1, 0},
        {"abc", "abd", -1, -1},
        {"", "", 0, 0},
        // A with ring above: precomposed, decomposed, and the Angstrom sign are all one letter.
        {"\xC3\x85ngstr\xC3\xB6m", "A\xCC\x8Angstro\xCC\x88m", 0, 0},
        {"\xE2\x84\xAB", "\xC3\x85", 0, 0},
        // Different letters stay different, in UTF-16 unit order.
        {kPrecomposed, "cafe", 1, 1},
        {"caf\xC3\xA9", "caf\xC3\xA8", 1, 1},
        {"a\xC3\xA9", "b", -1, -1},
        // Marks in another order are the same text when they do not interact.
        {"a\xCC\xA3\xCC\x81", "a\xCC\x81\xCC\xA3", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(c.sensitive, Sign(VelmorUnicode::CanonicalCompareS(c.a, c.b)));
        EXPECT_EQ(c.insensitive, Sign(VelmorUnicode::CanonicalCompareI(c.a, c.b)));
        EXPECT_EQ(c.sensitive, Sign(VelmorUnicode::CanonicalCompare(c.a, c.b, true)));
        EXPECT_EQ(c.insensitive, Sign(VelmorUnicode::CanonicalCompare(c.a, c.b, false)));
    }
}

TEST(VelmorUnicodeTest, CanonicalCompareOfTextsBeyondTheBuffer)
{
    // "é" is one UTF-16 unit: 1,023 of them fit the 1,024-unit buffer with its zero, 1,024 do not.
    // Longer texts are still compared by their characters, and equal themselves.
    const std::string fits = Repeat("\xC3\xA9", 1023);
    const std::string tooLong = Repeat("\xC3\xA9", 1024);
    const std::string tooLongDecomposed = Repeat("e\xCC\x81", 1024);
    const std::string tooLongUpper = Repeat("\xC3\x89", 1024);
    EXPECT_EQ(0, VelmorUnicode::CanonicalCompareS(fits.c_str(), fits.c_str()));
    EXPECT_EQ(0, VelmorUnicode::CanonicalCompareS(tooLong.c_str(), tooLong.c_str()));
    EXPECT_EQ(0, VelmorUnicode::CanonicalCompareS(tooLong.c_str(), tooLongDecomposed.c_str()));
    EXPECT_EQ(0, VelmorUnicode::CanonicalCompareI(tooLong.c_str(), tooLongUpper.c_str()));
    EXPECT_NE(0, VelmorUnicode::CanonicalCompareS(tooLong.c_str(), tooLongUpper.c_str()));
    EXPECT_GT(VelmorUnicode::CanonicalCompareS(tooLong.c_str(), fits.c_str()), 0) << "longer sorts after its prefix";
    EXPECT_LT(VelmorUnicode::CanonicalCompareS(fits.c_str(), tooLong.c_str()), 0);
    EXPECT_LT(VelmorUnicode::CanonicalCompareS(tooLong.c_str(), "x"), 0) << "\u00e9 sorts after x";
    EXPECT_GT(VelmorUnicode::CanonicalCompareS(tooLong.c_str(), "a"), 0);

    // A long ASCII text never reaches the buffer.
    const std::string longAscii(5000, 'a');
    EXPECT_EQ(0, VelmorUnicode::CanonicalCompareS(longAscii.c_str(), longAscii.c_str()));
}

TEST(VelmorUnicodeTest, NamesThatAreNotUTF8AreComparedByteForByte)
{
    // A lenient decoder would read "\xC3(" as U+00E8 and call these two different files equal.
    EXPECT_NE(0, VelmorUnicode::CanonicalCompareS(kNotUTF8, kLenientReading));
    EXPECT_NE(0, VelmorUnicode::CanonicalCompareI(kLenientReading, kNotUTF8));
    EXPECT_EQ(0, VelmorUnicode::CanonicalCompareS(kNotUTF8, kNotUTF8));
    EXPECT_EQ(0, VelmorUnicode::CanonicalCompareI("CAF\xC3(", kNotUTF8));
    // Encoded surrogates and overlong forms are not UTF-8 either.
    EXPECT_NE(0, VelmorUnicode::CanonicalCompareS("\xED\xA0\x80", "\xED\xA0\x81"));
    EXPECT_NE(0, VelmorUnicode::CanonicalCompareS("\xC0\xAF", "/"));
}

TEST(VelmorUnicodeTest, NormalizePathConvertsBetweenTheForms)
{
    const std::string longDecomposed = Repeat("e\xCC\x81", 512);  // 1,024 units
    const std::string fitsDecomposed = Repeat("e\xCC\x81", 511);  // 1,022 units
    struct Case {
        std::string input;
        NormalForm form;
        std::string expected;
    };
    const Case cases[] = {
        {kDecomposed, NormalFormNFC, "caf\xC3\xA9"},
        {kPrecomposed, NormalFormNFD, "cafe\xCC\x81"},
        {kPrecomposed, NormalFormNFC, kPrecomposed},
        {kDecomposed, NormalFormNFD, kDecomposed},
        {"plain/ascii name.txt", NormalFormNFC, "plain/ascii name.txt"},
        {"plain/ascii name.txt", NormalFormNFD, "plain/ascii name.txt"},
        {"", NormalFormNFC, ""},
        // Hangul syllable U+D55C and its three jamo.
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", NormalFormNFC, "\xED\x95\x9C"},
        {"\xED\x95\x9C", NormalFormNFD, "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},
        // The Angstrom sign is a singleton: it becomes U+00C5 in both forms.
        {"\xE2\x84\xAB", NormalFormNFC, "\xC3\x85"},
        {"\xE2\x84\xAB", NormalFormNFD, "A\xCC\x8A"},
        // Every value other than NFC means NFD.
        {kPrecomposed, static_cast<NormalForm>(7), "cafe\xCC\x81"},
        {fitsDecomposed, NormalFormNFC, Repeat("\xC3\xA9", 511)},
        // Too long for the buffer, and not UTF-8: handed back unchanged.
        {longDecomposed, NormalFormNFC, longDecomposed},
        {std::string(kNotUTF8) + "e\xCC\x81", NormalFormNFC, std::string(kNotUTF8) + "e\xCC\x81"},
        // U+FFFF is no text by the foundation's strict reading, so its name is bytes: left alone.
        {"'\xEF\xBF\xBF" "4\xC3\xA9" "8t", NormalFormNFD, "'\xEF\xBF\xBF" "4\xC3\xA9" "8t"},
        {"\xEF\xBF\xBE" "e\xCC\x81", NormalFormNFC, "\xEF\xBF\xBE" "e\xCC\x81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.expected, Bytes(VelmorUnicode::NormalizePath(c.input.c_str(), c.form)));
    }
    ExpectAssertion("0 != path", [] { VelmorUnicode::NormalizePath(nullptr, NormalFormNFC); });
}

TEST(VelmorUnicodeTest, IsNormalAnswersYesOnlyWhenCertain)
{
    struct Case {
        const char* text;
        bool nfc;
        bool nfd;
    };
    const Case cases[] = {
        {"ascii", true, true},
        {nullptr, true, true},
        {kPrecomposed, true, false},
        {kDecomposed, false, true},
        // A combining mark after a letter might compose: the quick check says "maybe".
        {"e\xCC\x80x", false, true},
        {kNotUTF8, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(c.nfc, VelmorUnicode::IsNormal(c.text, NormalFormNFC));
        EXPECT_EQ(c.nfd, VelmorUnicode::IsNormal(c.text, NormalFormNFD));
    }
}

TEST(VelmorUnicodeTest, ContainsRtlFindsRightToLeftScript)
{
    struct Case {
        const char* text;
        bool rtl;
    };
    const Case cases[] = {
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", true},             // Hebrew
        {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", true},             // Arabic
        {"Report \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt", true},  // inside left-to-right text
        {"Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
         "e",
         false},                              // Latin with accents
        {"\xE6\x97\xA5\xE6\x9C\xAC", false},  // Japanese
        {"plain", false},
        {"", false},
        {nullptr, false},
        {kNotUTF8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(c.rtl, VelmorUnicode::ContainsRtl(c.text));
    }
}

TEST(VelmorUnicodeTest, UTF8ToUTF16IntoABuffer)
{
    // "aé😀": one, one and two units.
    const char* text = "a\xC3\xA9\xF0\x9F\x98\x80";
    const char16_t expected[] = {u'a', 0x00E9, 0xD83D, 0xDE00, 0};

    char16_t buffer[8];
    int32_t length = -1;
    EXPECT_TRUE(VelmorUnicode::UTF8ToUTF16(text, buffer, 5, &length));
    EXPECT_EQ(4, length);
    EXPECT_EQ(0, memcmp(expected, buffer, sizeof(expected)));
    EXPECT_TRUE(VelmorUnicode::UTF8ToUTF16(text, buffer, 5, nullptr));

    // Room for the units but not for the terminating zero, and no room at all.
    for (int32_t capacity : {4, 2, 1}) {
        SCOPED_TRACE(capacity);
        length = -1;
        buffer[0] = u'x';
        EXPECT_FALSE(VelmorUnicode::UTF8ToUTF16(text, buffer, capacity, &length));
        EXPECT_EQ(0, length);
        EXPECT_EQ(0, buffer[0]);
    }
    EXPECT_FALSE(VelmorUnicode::UTF8ToUTF16(kNotUTF8, buffer, 8, &length));
    EXPECT_EQ(0, length);

    length = -1;
    buffer[0] = u'x';
    EXPECT_TRUE(VelmorUnicode::UTF8ToUTF16("", buffer, 1, &length));
    EXPECT_EQ(0, length);
    EXPECT_EQ(0, buffer[0]);

    ExpectAssertion("0 != str", [] {
        char16_t b[4];
        VelmorUnicode::UTF8ToUTF16(nullptr, b, 4, nullptr);
    });
    ExpectAssertion("0 != result", [] { VelmorUnicode::UTF8ToUTF16("x", nullptr, 4, nullptr); });
}

TEST(VelmorUnicodeTest, UTF8ToUTF16Allocating)
{
    int32_t length = -1;
    std::unique_ptr<char16_t[]> wide(VelmorUnicode::UTF8ToUTF16("a\xC3\xA9\xF0\x9F\x98\x80", &length));
    ASSERT_TRUE(wide);
    EXPECT_EQ(4, length);
    const char16_t expected[] = {u'a', 0x00E9, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(0, memcmp(expected, wide.get(), sizeof(expected)));

    wide.reset(VelmorUnicode::UTF8ToUTF16("", &length));
    ASSERT_TRUE(wide);
    EXPECT_EQ(0, length);
    EXPECT_EQ(0, wide[0]);

    length = -1;
    EXPECT_EQ(nullptr, VelmorUnicode::UTF8ToUTF16(kNotUTF8, &length));
    EXPECT_EQ(0, length);

    ExpectAssertion("0 != str", [] { VelmorUnicode::UTF8ToUTF16(nullptr, nullptr); });
}

TEST(VelmorUnicodeTest, UTF16ToUTF8)
{
    const char16_t wide[] = {u'a', 0x00E9, 0xD83D, 0xDE00, 0};
    const std::string expected = "a\xC3\xA9\xF0\x9F\x98\x80";  // 7 bytes

    char buffer[16];
    EXPECT_TRUE(VelmorUnicode::UTF16ToUTF8(wide, buffer, 8));
    EXPECT_EQ(expected, buffer);
    EXPECT_FALSE(VelmorUnicode::UTF16ToUTF8(wide, buffer, 7)) << "no room for the terminating zero";

    CStr out("previous content");
    EXPECT_TRUE(VelmorUnicode::UTF16ToUTF8(wide, out));
    EXPECT_EQ(expected, Bytes(out));
    EXPECT_EQ(expected, Bytes(VelmorUnicode::UTF16ToUTF8(wide)));

    const char16_t empty[] = {0};
    EXPECT_TRUE(VelmorUnicode::UTF16ToUTF8(empty, out));
    EXPECT_EQ(0u, out.GetLength());

    // A lone surrogate has no UTF-8 form.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_FALSE(VelmorUnicode::UTF16ToUTF8(lone, buffer, 16));
    out = "previous content";
    EXPECT_FALSE(VelmorUnicode::UTF16ToUTF8(lone, out));
    EXPECT_EQ(0u, VelmorUnicode::UTF16ToUTF8(lone).GetLength());

    ExpectAssertion("0 != wstr", [] { VelmorUnicode::UTF16ToUTF8(nullptr); });
    ExpectAssertion("0 != result", [] { VelmorUnicode::UTF16ToUTF8(u"x", nullptr, 4); });
}

TEST(VelmorUnicodeTest, AsciiTestAndParagraphSeparator)
{
    EXPECT_TRUE(VelmorUnicode::IsAscii(nullptr));
    EXPECT_TRUE(VelmorUnicode::IsAscii(""));
    EXPECT_TRUE(VelmorUnicode::IsAscii("\x01 plain \x7F"));
    EXPECT_FALSE(VelmorUnicode::IsAscii("plain\x80"));
    EXPECT_FALSE(VelmorUnicode::IsAscii(kPrecomposed));

    EXPECT_EQ(std::string("\xE2\x80\xA9"), VelmorUnicode::GetParagraphSeparatorUTF8());
}
