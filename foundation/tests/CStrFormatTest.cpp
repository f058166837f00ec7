// The string formatter and the formatted exceptions.
#include <gtest/gtest.h>

#include <string>

#include "CStrMgr.h"
#include "CVException.h"

namespace {

// Passes the length along so that embedded zero bytes survive. Comparing through the pointer alone
// would stop at the first one.
std::string Bytes(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

// Runs a string failure with standard output captured (the failure routine prints its text).
template <typename F>
int StringFailureOf(F action)
{
    // Returns the number found in the failure text, 3 or 4, or 0 when the action finishes
    // normally. Details with any other text also give 0, while a code other than xFailed is
    // reported by the expectation in the handler.
    testing::internal::CaptureStdout();
    int failure = 0;
    try {
        action();
    } catch (const CVException& e) {
        EXPECT_EQ(xFailed, e.code);
        if (e.errorDetails == "CStr error (3)") {
            failure = 3;
        } else if (e.errorDetails == "CStr error (4)") {
            failure = 4;
        }
    }
    // Reached with or without a failure. Google Test allows one capture of standard output at a
    // time, so this one must end before the next call begins another.
    testing::internal::GetCapturedStdout();
    return failure;
}

}  // namespace

TEST(CStrFormatTest, ConversionsWithoutArguments)
{
    struct Case {
        const char* format;
        const char* expected;
    };
    // A width before a second percent sign is dropped, an unknown letter is printed without its
    // percent sign, and a specification cut off by the end of the format produces nothing.
    const Case cases[] = {
        {"100%%", "100%"},      {"%5%", "%"},  {"%q", "q"},   {"end %", "end "},  {"end %5", "end "},
        {"a%zb", "azb"},        {"", ""},      {"plain", "plain"},
    };
    for (const Case& c : cases) {
        CStr s;
        s.Format(c.format);
        EXPECT_EQ(c.expected, Bytes(s)) << c.format;
    }
}

TEST(CStrFormatTest, TextAndNumbers)
{
    struct Case {
        CStr text;
        const char* expected;
    };
    // For %s the precision cuts the text but the width is ignored, so "[%10s]" gives "[ab]"
    // without padding. Numbers do honour it: 3.142 is 5 characters, padded with zeros to 8. A zero
    // passed to %c adds no character, which Bytes would reveal as an extra byte.
    const Case cases[] = {
        {CStr::FormatStatic("%.3s", "abcdef"), "abc"},
        {CStr::FormatStatic("[%10s][%-10s]", "ab", "cd"), "[ab][cd]"},
        {CStr::FormatStatic("[%.0s]", "abc"), "[]"},
        {CStr::FormatStatic("[%.9s]", "abc"), "[abc]"},
        {CStr::FormatStatic("%ld", 1099511627776L), "1099511627776"},
        {CStr::FormatStatic("%lld|%lu|%lx", -5L, 18446744073709551615UL, 255L), "-5|18446744073709551615|ff"},
        {CStr::FormatStatic("%d", 5), "5"},
        {CStr::FormatStatic("%5d|%-5d|%05d|%+d", 42, 42, 42, 42), "   42|42   |00042|+42"},
        {CStr::FormatStatic("%hd %u %x %X %o %i", 7, 4000000000u, 255, 255, 8, -1), "7 4000000000 ff FF 10 -1"},
        {CStr::FormatStatic("%08.3f", 3.14159), "0003.142"},
        {CStr::FormatStatic("%e|%g|%G", 1500.0, 0.0001, 1e20), "1.500000e+03|0.0001|1E+20"},
        {CStr::FormatStatic("%c%c%c", 'a', 0, 'b'), "ab"},
        {CStr::FormatStatic("%s=%d;%s=%d", "a", 1, "b", 2), "a=1;b=2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Bytes(c.text));
    }
    CStr pointer = CStr::FormatStatic("%p", reinterpret_cast<void*>(0x1234));
    EXPECT_EQ("0x1234", Bytes(pointer));
}

TEST(CStrFormatTest, CStrConversionKeepsEmbeddedNuls)
{
    CStr value;
    value.AddChar('a');
    value.AddChar(0);
    value.AddChar('b');
    // The %! conversion takes the address of a CStr and copies by its length, where %s would end
    // at the zero byte.
    CStr s = CStr::FormatStatic("<%!>", &value);
    EXPECT_EQ(std::string("<a\0b>", 5), Bytes(s));
}

TEST(CStrFormatTest, FormatReplacesAndAppendFormatAppends)
{
    CStr s(500u);
    s = "old";
    // Read after the assignment, so the later comparison concerns Format alone and not what the
    // assignment did to the buffer.
    unsigned capacity = s.GetAllocLength();
    s.Format("%d-%s", 1, "x");
    EXPECT_EQ("1-x", Bytes(s));
    EXPECT_EQ(capacity, s.GetAllocLength()) << "Format keeps a large buffer";
    s.AppendFormat("+%d", 2);
    EXPECT_EQ("1-x+2", Bytes(s));
    EXPECT_EQ("no conversions", Bytes(CStr::FormatStatic("no conversions")));
}

TEST(CStrFormatTest, RefusedConversionsAreStringFailures)
{
    // %S is refused with failure 4, unlike the other refused conversions here, which give 3.
    EXPECT_EQ(4, StringFailureOf([] { CStr::FormatStatic("%S", L"wide"); }));
    EXPECT_EQ(3, StringFailureOf([] { CStr::FormatStatic("%n"); }));
    // An asterisk would make the C library read an argument that was never passed.
    EXPECT_EQ(3, StringFailureOf([] { CStr::FormatStatic("%*d", 5, 6); }));
    EXPECT_EQ(3, StringFailureOf([] { CStr::FormatStatic("%.*f", 2, 1.5); }));
    // The percent sign, 253 digits and the letter make 255 characters, one more than is accepted.
    std::string longSpecification = "%" + std::string(253, '1') + "d";
    EXPECT_EQ(3, StringFailureOf([&] { CStr::FormatStatic(longSpecification.c_str(), 1); }));
    // This one has 1 + 251 + 1 + 1 = 254 characters, the longest accepted. The zeros are flags and
    // the width is just 1, so the output stays short.
    std::string longestAllowed = "%" + std::string(251, '0') + "1d";
    EXPECT_EQ(0, StringFailureOf([&] { CStr::FormatStatic(longestAllowed.c_str(), 1); }));

    CStr partial;
    testing::internal::CaptureStdout();
    // Format writes into the string as it goes and does not roll back, so a caller that catches
    // the exception finds the part before %n in place.
    EXPECT_THROW(partial.Format("kept %d then %n", 1), CVException);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("kept 1 then ", Bytes(partial)) << "text before the failing conversion stays";
}

TEST(CStrFormatTest, FormattedExceptions)
{
    // The format comes second here, ahead of the code's name, file and line, and its values follow
    // the empty string. The constructor used below takes the place first and the format last
    // before the values.
    CVException e = CreateCVException(xDatabaseFailure, "Database request failed [%d]: %s", "xDatabaseFailure",
                                      "db.cpp", 12, "", 1, "SQL logic error");
    EXPECT_EQ(xDatabaseFailure, e.code);
    EXPECT_EQ("Database request failed [1]: SQL logic error", Bytes(e.errorDetails));
    EXPECT_EQ("db.cpp", Bytes(e.origin.file));
    EXPECT_EQ(12, e.origin.line);

    enum Kind { kZero, kOne, kTwo };
    unsigned short port = 10904;
    long big = -1099511627776L;
    unsigned long ubig = 18446744073709551615UL;
    // Each specifier matches the type of its argument: an unscoped enum for %d, then short, long
    // and unsigned long. The two large values need a 64-bit long.
    CVException mixed(xFailed, "f.cpp", 1, "", "xFailed", "%d %hu %ld %lu", kTwo, port, big, ubig);
    EXPECT_EQ("2 10904 -1099511627776 18446744073709551615", Bytes(mixed.errorDetails));

    // A format asking for more arguments than were given fails instead of reading garbage.
    testing::internal::CaptureStdout();
    // The exception expected here comes out of the constructor itself, while it formats the
    // details. The object is only built, not thrown.
    EXPECT_THROW(CVException(xFailed, "f.cpp", 1, "", "xFailed", "%d %d", 1), CVException);
    testing::internal::GetCapturedStdout();
}

TEST(CStrFormatTest, ThrowMacrosNameTheCodeAndPlace)
{
    try {
        CV_THROW_FORMAT(xFileNotFound, "File %s not found (%d)", "/a", 2);
    } catch (const CVException& e) {
        EXPECT_EQ(xFileNotFound, e.code);
        EXPECT_EQ("xFileNotFound", Bytes(e.codeString));
        EXPECT_EQ("File /a not found (2)", Bytes(e.errorDetails));
        // Only the ending is compared, because the path in front of the file name depends on how
        // the compiler was called.
        EXPECT_TRUE(e.origin.file.EndsWith("CStrFormatTest.cpp"));
    }
    int* missing = nullptr;
    try {
        // The details hold the condition as written in the source, with NULL unexpanded.
        CV_ASSERT(missing != NULL);
        // Reached only if the assertion lets a false condition pass.
        FAIL();
    } catch (const CVException& e) {
        EXPECT_EQ(xAssertFailed, e.code);
        EXPECT_EQ("missing != NULL", Bytes(e.errorDetails));
    }
}
