/*
 * Checks how CorvaneLegacyNames turns a path and an entry kind into a flat object name and back
 * again. A name is the number of slashes in the path, the path with "/" written as "." and special
 * bytes escaped, and a suffix for the kind; attribute objects add their key and value text and
 * ".attr". Tables of cases are run through the writer, the reader or both, and refusals are seen
 * as an error code and message caught by ThrownCode. The tests share no state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "CorvaneLegacyNames.h"
#include "DiskTestUtil.h"

namespace {

using disktest::ThrownCode;

// Copies by length, not up to the first zero byte, because attribute texts contain zero bytes that
// the comparisons must see.
std::string Str(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

// Builds an attribute text from raw bytes with an explicit length, so the zero bytes that end each
// key and value are kept.
CStr KV(const std::string& bytes)
{
    CStr text;
    text.CoreAddChars(bytes.data(), static_cast<unsigned>(bytes.size()));
    return text;
}

struct NameCase {
    const char* path;
    int fileType;
    const char* expected;
};

TEST(CorvaneLegacyNamesTest, ObjectNamesAreWrittenAndReadBack)
{
    // A literal "." becomes "_-" and "_" becomes "__", which leaves "." free as the separator.
    // Other escaped bytes become "_" and two lower-case hex digits, one byte at a time: the two
    // UTF-8 bytes c3 a9 give "_c3_a9". The leading number is the depth, so "/Docs/a.txt" starts
    // with 2 and the root, an empty path, with 0.
    const NameCase cases[] = {
        {"/Docs/a.txt", 1, "2.Docs.a_-txt.file"},
        {"/Docs", 0, "1.Docs.dir"},
        {"", 0, "0.dir"},
        {"/x_y.z", 1, "1.x__y_-z.file"},
        {"/caf\xc3\xa9", 1, "1.caf_c3_a9.file"},
        {"/a b!#$%&'()+,-9", 1, "1.a b!#$%&'()+,-9.file"},
        {"/q\"*:;<=>?@\x7f\x01", 0, "1.q_22_2a_3a_3b_3c_3d_3e_3f_40_7f_01.dir"},
        {"/A~{|}`^[]\\", 1, "1.A~{|}`^[]\\.file"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Str(CorvaneLegacyNames::GetObjectName(c.path, c.fileType)), c.expected);
        // Starts at a value no case expects, so a reader that left the kind unset would fail the
        // check below.
        int kind = -1;
        EXPECT_EQ(Str(CorvaneLegacyNames::GetPathFromObjectNameStatic(0, c.expected, kind, nullptr)), c.path);
        EXPECT_EQ(kind, c.fileType);
    }
    // A kind without a suffix of its own still yields a name, ending in ".unknown", instead of an
    // error.
    EXPECT_EQ(Str(CorvaneLegacyNames::GetObjectName("/f", 7)), "1.f.unknown");
    // This overload puts the given prefix before the depth and appends the given ending as it
    // stands, without escaping its dot.
    EXPECT_EQ(Str(CorvaneLegacyNames::GetObjectName("/d/e", "pre/", ".x")), "pre/2.d.e.x");
}

// Reading is more lenient than checking: Unescaping takes "C3", but the check accepts only the
// lower-case digits the writer produces, so that one path does not pass under two spellings.
TEST(CorvaneLegacyNamesTest, UpperCaseHexReadsBackButFailsTheCheck)
{
    int kind = -1;
    EXPECT_EQ(Str(CorvaneLegacyNames::GetPathFromObjectNameStatic(0, "1.caf_C3.file", kind, nullptr)), "/caf\xc3");
    std::string message;
    EXPECT_EQ(ThrownCode([] { CorvaneLegacyNames::CheckInvalidHexChars("1.caf_C3.file"); }, &message),
              xInvalidFilename);
    EXPECT_NE(message.find("Invalid hex digits"), std::string::npos);
}

TEST(CorvaneLegacyNamesTest, EscapeCheck)
{
    // A null error means the name must pass. "_-" and "__" are complete after one character, while
    // a hex escape needs two digits: "_c" at the end is cut short, and "_g0" and "_0G" each have
    // one wrong digit.
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"2.Docs.a_-txt.file", nullptr},      {"1.x__y_-z.file", nullptr},           {"1.caf_c3.file", nullptr},
        {"1.ab_", "Invalid escape sequence"}, {"1.ab_c", "Invalid escape sequence"}, {"1.ab_g0x", "Invalid hex digits"},
        {"1.ab_0Gx", "Invalid hex digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        const int code = ThrownCode([&] { CorvaneLegacyNames::CheckInvalidHexChars(c.name); }, &message);
        if (c.error == nullptr) {
            EXPECT_EQ(code, 0);
        } else {
            EXPECT_EQ(code, xInvalidFilename);
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
        }
    }
}

TEST(CorvaneLegacyNamesTest, AttributeObjects)
{
    // Split into two literals because "\05" would be read as a single octal escape. The length of
    // 8 counts "mtime", a zero, "5" and the last zero.
    const std::string mtime("mtime\0"
                            "5\0",
                            8);
    EXPECT_EQ(Str(CorvaneLegacyNames::GetAttributeFilename("/f", 1, KV(mtime))), "1.f.file.mtime_005.attr");
    // Kinds 1 and 2 both give ".file", and 0 and 3 both give ".dir", so a caller may pass either
    // the entry's kind or that of its attribute object.
    EXPECT_EQ(Str(CorvaneLegacyNames::GetAttributeFilename("/f", 2, KV(mtime))), "1.f.file.mtime_005.attr");
    EXPECT_EQ(Str(CorvaneLegacyNames::GetAttributeFilename("/d", 3, KV(mtime))), "1.d.dir.mtime_005.attr");
    // "/", "." and "_" in attribute texts never produce a "." of their own.
    const std::string odd("a/b.c_d\0x\0", 10);
    // A slash becomes "_2f" here, unlike in a path, where it becomes the "." separator.
    EXPECT_EQ(Str(CorvaneLegacyNames::GetAttributeFilename("/d", 0, KV(odd))), "1.d.dir.a_2fb_-c__d_00x.attr");

    // The first two names differ only in a final "_00" and must read as the same text: the reader
    // supplies the last zero byte when it was dropped and adds no second one when it is there.
    const struct {
        const char* name;
        int kind;
        const char* path;
        std::string attributes;
    } cases[] = {
        {"1.f.file.mtime_005.attr", 2, "/f", mtime},
        {"1.f.file.mtime_005_00.attr", 2, "/f", mtime},
        {"1.d.dir.a_2fb_-c__d_00x.attr", 3, "/d", odd},
        {"0.dir.k_00v.attr", 3, "", std::string("k\0v\0", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int kind = -1;
        CStr attributes;
        EXPECT_EQ(Str(CorvaneLegacyNames::GetPathFromObjectNameStatic(0, c.name, kind, &attributes)), c.path);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(Str(attributes), c.attributes);
    }
}

// A text whose last value is empty ends in two zero bytes. Dropping the final one, as for every
// other text, leaves a name whose text ends in a zero byte with an odd count of them, which no
// reader takes: such attribute objects keep their final zero byte.
TEST(CorvaneLegacyNamesTest, AttributeTextEndingInAnEmptyValueReadsBack)
{
    // Keys and values each end in a zero byte, so a whole text holds an even number of them. "k"
    // with an empty value has two, and both must appear in the name as "_00_00".
    const struct {
        std::string attributes;
        const char* name;
    } cases[] = {
        {std::string("k\0\0", 3), "1.f.file.k_00_00.attr"},
        {std::string("mtime\0" "5\0" "comment\0\0", 17), "1.f.file.mtime_005_00comment_00_00.attr"},
        {std::string("\0\0", 2), "1.f.file._00_00.attr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CStr name = CorvaneLegacyNames::GetAttributeFilename("/f", 2, KV(c.attributes));
        EXPECT_EQ(Str(name), c.name);
        int kind = -1;
        CStr attributes;
        EXPECT_EQ(Str(CorvaneLegacyNames::GetPathFromObjectNameStatic(0, name, kind, &attributes)), "/f");
        EXPECT_EQ(kind, 2);
        EXPECT_EQ(Str(attributes), c.attributes);
    }
}

TEST(CorvaneLegacyNamesTest, NamesThisLayoutNeverWritesAreRefused)
{
    // A foundType of 0 accepts files and directories alike, while 1 refuses a name ending in
    // ".dir". An attribute text without any zero byte, such as "key", has no value and is refused
    // too.
    const struct {
        int foundType;
        const char* name;
        const char* error;
    } cases[] = {
        {1, "1.Docs.dir", "Wrong object type (1): 1.Docs.dir"},
        {0, "nodots", "Invalid PathFromName: nodots"},
        {0, ".file", "Invalid PathFromName: .file"},
        {0, "1.Docs.txt", "Invalid PathFromName: 1.Docs.txt"},
        {0, "mtime.attr", "Invalid AttributePathFromName: mtime.attr"},
        {0, ".file.attr", "Invalid AttributePathFromName: .file.attr"},
        {0, "1.f.other.k_00v.attr", "Invalid AttributePathFromName: 1.f.other.k_00v.attr"},
        {0, "1.f.file.key.attr", "Invalid attribute string: 1.f.file.key.attr"},
        // A zero byte would cut the path short, so the entry would pose as "/victim".
        {0, "1.victim_00x.file", "Invalid PathFromName: 1.victim_00x.file"},
        {0, "1.d_00.dir.k_00v.attr", "Invalid PathFromName: 1.d_00.dir.k_00v.attr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        int kind = -1;
        CStr attributes;
        EXPECT_EQ(
            ThrownCode([&] { CorvaneLegacyNames::GetPathFromObjectNameStatic(c.foundType, c.name, kind, &attributes); },
                       &message),
            xInvalidFilename);
        // Every refusal carries the same code, so only the message shows which rule turned the
        // name down.
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
    }
}

TEST(CorvaneLegacyNamesTest, ListingPrefixesAndLoneUnderscore)
{
    // The prefix carries the depth of the children, one more than the directory's own: "/a.b/c_d"
    // has two slashes and gives 3.
    EXPECT_EQ(Str(CorvaneLegacyNames::GetPrefixForDirectory("")), "1.");
    EXPECT_EQ(Str(CorvaneLegacyNames::GetPrefixForDirectory("/Docs")), "2.Docs.");
    EXPECT_EQ(Str(CorvaneLegacyNames::GetPrefixForDirectory("/a.b/c_d")), "3.a_-b.c__d.");
    // No separator is needed to stop a listing at one level, since the depth at the start of the
    // prefix already leaves out deeper entries.
    EXPECT_STREQ(CorvaneLegacyNames::GetListingSeparator(), "");
    // Children of /Docs begin with its prefix; /Docs itself and deeper names do not.
    const std::string prefix = Str(CorvaneLegacyNames::GetPrefixForDirectory("/Docs"));
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for a leading prefix. "/Docs/x/y" begins with "3." and so does not match "2.Docs.".
    EXPECT_EQ(Str(CorvaneLegacyNames::GetObjectName("/Docs/a.txt", 1)).rfind(prefix, 0), 0u);
    EXPECT_NE(Str(CorvaneLegacyNames::GetObjectName("/Docs/x/y", 1)).rfind(prefix, 0), 0u);
    // A trailing "_" or "_x" is read without going past the end.
    EXPECT_EQ(Str(CorvaneLegacyNames::Unescape("a_", 2)), "a_");
    EXPECT_EQ(Str(CorvaneLegacyNames::Unescape("a_4", 3)), "a_4");
}

}  // namespace
