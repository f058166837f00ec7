// String and number utilities: the display tables of counts and sizes, the tokenizer, the
// buffer helpers, ReadHeader and ntohll.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "FoundationTestUtil.h"
#include "VelmorStringUtil.h"

using testutil::TempDir;

// The edges lie at multiples of three digits: 999 has no comma, 1000 gets the first, and -999 must
// not become "-,999". The magnitude of INT64_MIN does not fit in int64_t, so simply negating the
// value would overflow.
TEST(StringUtilTest, CommatizeGroupsThreeDigitsWithCommas)
{
    struct {
        int64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {1001, "1,001"},
        {1234567, "1,234,567"},
        {1000000, "1,000,000"},
        {10203040, "10,203,040"},
        {9223372036854775807LL, "9,223,372,036,854,775,807"},
        {-1234, "-1,234"},
        {-999, "-999"},
        {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.text, Commatize(c.value)) << c.value;
    }
}

TEST(StringUtilTest, CommatizeIgnoresTheLocale)
{
    testutil::ScopedGeneratedLocale german(LC_NUMERIC, "de_DE", "UTF-8");
    // Under a locale that groups with a comma or not at all the check would prove little, so the
    // test is skipped instead of passing.
    if (!german.Ok()) {
        GTEST_SKIP() << "no locale with another separator could be made";
    }
    EXPECT_STREQ("1,234,567", Commatize(1234567));
}

// A size moves to the next unit only when it exceeds 1024 of the current one, so 1024 stays in
// bytes and 1025 becomes "1 KB". KB and MB drop the fraction (2047 / 1024 gives 1), while GB and
// TB show two decimals (1610612736 / 1073741824 gives 1.50). The flag matters only for zero.
TEST(StringUtilTest, FileSizeTable)
{
    struct {
        int64_t size;
        bool emptyForZero;
        const char* text;
    } cases[] = {
        {0, true, ""},
        {0, false, "0 bytes"},
        {1, true, "1 bytes"},
        {1024, false, "1024 bytes"},
        {1025, false, "1 KB"},
        {1536, false, "1 KB"},
        {2047, false, "1 KB"},
        {1048576, false, "1024 KB"},
        {1048577, false, "1 MB"},
        {1572864, false, "1 MB"},
        {1073741824, false, "1024 MB"},
        {1073741825, false, "1.00 GB"},
        {1610612736, false, "1.50 GB"},
        {1099511627776LL, false, "1024.00 GB"},
        {1099511627777LL, false, "1.00 TB"},
        {1649267441664LL, false, "1.50 TB"},
        {1125899906842624LL, false, "1024.00 TB"},
        {-5, false, "-5 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.text, FormatFileSize(c.size, c.emptyForZero)) << c.size;
    }
}

TEST(StringUtilTest, TokenizerStopsAtAnEmptyField)
{
    char text[] = "a,b,,c";
    char* state = nullptr;
    std::vector<std::string> tokens;
    // The first call passes the text, later ones pass null and continue from the state. The null
    // that ends this loop comes from the empty field between the two commas, not from the end of
    // the text.
    for (char* token = mystrtok(text, ',', &state); token != nullptr; token = mystrtok(nullptr, ',', &state)) {
        tokens.push_back(token);
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), tokens);
    char* after = mystrtok(nullptr, ',', &state);
    ASSERT_NE(nullptr, after);
    EXPECT_STREQ("c", after) << "a further call returns the field after the empty one";
    EXPECT_EQ(nullptr, mystrtok(nullptr, ',', &state));
    EXPECT_EQ(nullptr, mystrtok(nullptr, ',', &state)) << "stays at the end";
    // The tokenizer writes into the text: each of the three commas has become a zero byte. The
    // seventh byte compared is the text's own terminator.
    EXPECT_EQ(0, memcmp("a\0b\0\0c", text, 7));

    char empty[] = "";
    // A non-null text starts afresh, whatever position the state still holds from the previous
    // one.
    EXPECT_EQ(nullptr, mystrtok(empty, ',', &state));
    char trailing[] = "x;";
    EXPECT_STREQ("x", mystrtok(trailing, ';', &state));
    EXPECT_EQ(nullptr, mystrtok(nullptr, ';', &state));

    // Two texts split at once, each with its own state.
    char first[] = "1 2";
    char second[] = "p q";
    char* firstState = nullptr;
    char* secondState = nullptr;
    EXPECT_STREQ("1", mystrtok(first, ' ', &firstState));
    EXPECT_STREQ("p", mystrtok(second, ' ', &secondState));
    EXPECT_STREQ("2", mystrtok(nullptr, ' ', &firstState));
    EXPECT_STREQ("q", mystrtok(nullptr, ' ', &secondState));
}

TEST(StringUtilTest, TrimSkipsTheStartAndCutsTheEnd)
{
    char text[] = "  abc\t\n";
    // The result points into the caller's buffer, so a buffer from the heap must be freed by its
    // original pointer, not by this one.
    char* kept = trim(text);
    EXPECT_EQ(text + 2, kept) << "the start is skipped, not moved";
    EXPECT_STREQ("abc", kept);
    // Index 5 held the tab, the first character after "abc"; the terminator is written over it.
    EXPECT_EQ('\0', text[5]);

    struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"   ", ""},
        {"", ""},
        {"\x01x\x7f", "x"},
        {"a b", "a b"},
        {"\r\nz", "z"},
        {"caf\xc3\xa0 ", "caf\xc3\xa0"},  // UTF-8 bytes are never trimmed
        {"\xa0\x85", "\xa0\x85"},
    };
    for (const auto& c : cases) {
        // trim may write a terminator, so each literal is first copied into a writable buffer.
        std::string buffer = c.input;
        EXPECT_STREQ(c.output, trim(&buffer[0])) << c.input;
    }
    char blanks[] = "   ";
    EXPECT_EQ(blanks + 3, trim(blanks)) << "nothing kept: the end of the text";
}

TEST(StringUtilTest, LowercaseAndBackwardSearch)
{
    char text[] = "MiXeD 123 \xc3\x84Z";
    // Only the ASCII letters change: the two bytes of the UTF-8 letter stay as they are, while the
    // Z after them is lowered.
    lowercase(text);
    EXPECT_STREQ("mixed 123 \xc3\x84z", text);

    const char* path = "/a/b/c";
    // The search runs backwards from the second argument and stops at the first. Index 4 holds the
    // last slash.
    EXPECT_EQ(path + 4, strprevchar(path, path + 5, '/'));
    EXPECT_EQ(path + 4, strprevchar(path, path + 4, '/')) << "the position itself counts";
    EXPECT_EQ(path, strprevchar(path, path + 1, '/'));
    // The slash at index 0 lies before the given start, so it is not found.
    EXPECT_EQ(nullptr, strprevchar(path + 1, path + 1, '/'));
    EXPECT_EQ(nullptr, strprevchar(path, path + 5, 'x'));
}

TEST(StringUtilTest, ReadHeaderReadsTheStartAndZeroesTheRest)
{
    TempDir tmp;
    std::string small = tmp / "small";
    // The explicit length keeps the zero byte and the K after it; a plain literal would end at the
    // zero.
    ASSERT_TRUE(testutil::WriteFile(small, std::string("P\0K", 3)));
    char buffer[8];
    // Filling with 'x' first exposes any byte that ReadHeader leaves untouched: three are read and
    // the other five must become zero.
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(3, ReadHeader(small.c_str(), buffer, 8));
    EXPECT_EQ(0, memcmp("P\0K\0\0\0\0\0", buffer, 8));

    std::string large = tmp / "large";
    ASSERT_TRUE(testutil::WriteFile(large, "0123456789"));
    EXPECT_EQ(4, ReadHeader(large.c_str(), buffer, 4));
    EXPECT_EQ(0, memcmp("0123", buffer, 4));

    memset(buffer, 'x', sizeof(buffer));
    // A missing file gives 0 like an empty read, and the buffer is still zeroed in full.
    EXPECT_EQ(0, ReadHeader((tmp / "missing").c_str(), buffer, 8));
    EXPECT_EQ(0, memcmp("\0\0\0\0\0\0\0\0", buffer, 8));
    EXPECT_EQ(0, ReadHeader(small.c_str(), buffer, 0));
}

// Cases with several bad arguments fix the order of the checks: the size first, then the file
// name, then the buffer.
TEST(StringUtilTest, ReadHeaderProgrammingErrors)
{
    char buffer[4];
    struct {
        int size;
        const char* path;
        char* header;
        const char* text;
    } cases[] = {
        {-1, nullptr, nullptr, "headerSize >= 0"},
        {4, nullptr, nullptr, "0 != filename"},
        {4, "/dev/null", nullptr, "0 != header"},
        {-1, "/dev/null", buffer, "headerSize >= 0"},
    };
    for (const auto& c : cases) {
        try {
            ReadHeader(c.path, c.header, c.size);
            // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const CVException& e) {
            EXPECT_EQ(xAssertFailed, e.code);
            EXPECT_STREQ(c.text, e.errorDetails);
        }
    }
}

TEST(StringUtilTest, NetworkOrderOf64BitValues)
{
    // The bytes are laid out in memory order and copied in with memcpy, so the expected number is
    // the same on little-endian and big-endian machines. Here the second-last byte is 1, which is
    // 256.
    const unsigned char bytes256[8] = {0, 0, 0, 0, 0, 0, 1, 0};
    uint64_t value;
    memcpy(&value, bytes256, sizeof(value));
    EXPECT_EQ(256u, ntohll(value));

    const unsigned char counting[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    memcpy(&value, counting, sizeof(value));
    EXPECT_EQ(0x0102030405060708ull, ntohll(value));
    // Two conversions cancel out: the bytes are either swapped twice or never.
    EXPECT_EQ(value, ntohll(ntohll(value)));
}
