// Hex, Base64, percent-encoding, XML escaping, UTF-8 validation and locale conversion.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "FoundationTestUtil.h"
#include "VelmorEncoding.h"

namespace {

// Checks the text codecs against fixed expected bytes: hex, Base64 in two alphabets,
// percent-encoding, XML escaping, and conversion between UTF-8 and the current locale. Results
// arrive as CStr and pass through Bytes, which copies by length and not up to a terminator, so a
// zero byte inside a result still counts in the comparison. Malformed input is covered beside
// valid input, because the decoders answer it with a shortened or zero-filled result. The tests
// that select C.UTF-8 change LC_CTYPE for the whole process, so each saves the old name first and
// restores it last.
std::string Bytes(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

// Views the same memory as unsigned bytes without copying, so the result is valid only as long as
// the text behind it.
const unsigned char* U(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

}  // namespace

TEST(VelmorEncodingTest, Hex)
{
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F, 0x10};
    EXPECT_EQ("00ab7f10", Bytes(GetHexString(bytes, 4)));
    EXPECT_EQ("00ab", Bytes(Base16Encode(bytes, 2)));
    EXPECT_EQ("", Bytes(GetHexString(bytes, 0)));

    struct Case {
        const char* text;
        int count;
        std::string bytes;
    };
    // Digits are taken in pairs, so "abc" gives the single byte 0xAB and the lone "c" adds
    // nothing. Expected values that start with a zero byte need an explicit length, or std::string
    // would stop at it and be empty.
    const Case cases[] = {
        {"00AB", 2, std::string("\x00\xab", 2)},
        {"00ab", 2, std::string("\x00\xab", 2)},
        {"abc", 1, "\xab"},
        {"zz1g", 2, std::string("\x00\x10", 2)},  // non-digits count as 0
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        unsigned char out[8] = {0};
        EXPECT_EQ(c.count, Base16Decode(c.text, out)) << c.text;
        EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(out), c.count)) << c.text;
    }
}

TEST(VelmorEncodingTest, Base64BothAlphabets)
{
    struct Case {
        std::string bytes;
        const char* standard;
        const char* nameSafe;
    };
    // The name-safe form swaps "+", "/" and "=" for "[", "]" and "_". The bytes FB FF FE split
    // into the six-bit values 62, 63, 63, 62, so that row uses both special characters of each
    // alphabet.
    const Case cases[] = {
        {"ABCD", "QUJDRA==", "QUJDRA__"},
        {"ABC", "QUJD", "QUJD"},
        {"AB", "QUI=", "QUI_"},
        {"", "", ""},
        {std::string("\xfb\xff\xfe", 3), "+//+", "[]]["},
        {std::string("\x00\x00\x00\x00\x00", 5), "AAAAAAA=", "AAAAAAA_"},
    };
    for (const Case& c : cases) {
        int count = static_cast<int>(c.bytes.size());
        EXPECT_EQ(c.standard, Bytes(Base64EncodeStr(U(c.bytes.data()), count, '=', '+', '/')));
        EXPECT_EQ(c.nameSafe, Bytes(Base64EncodeStr(U(c.bytes.data()), count, '_', '[', ']')));
        // The longest row encodes to 8 characters, and the encoder adds a terminator, which the
        // string comparison below relies on.
        char buffer[16];
        Base64Encode(U(c.bytes.data()), count, buffer, '=', '+', '/');
        EXPECT_STREQ(c.standard, buffer);
        // One and two byte inputs are decoded back in RoundTripsOfEveryLengthAndByte.
        if (count >= 3) {
            EXPECT_EQ(c.bytes, Bytes(Base64DecodeStr(c.standard)));
            EXPECT_EQ(c.bytes, Bytes(Base64DecodeStr(c.nameSafe)));
        }
    }
}

TEST(VelmorEncodingTest, Base64DecodingQuirks)
{
    unsigned char out[16];
    // Two full groups would give 6 bytes; the two padding characters at the end take that down to
    // 4.
    EXPECT_EQ(4, Base64Decode("QUJDRA==", out));
    EXPECT_EQ("ABCD", std::string(reinterpret_cast<char*>(out), 4));
    EXPECT_EQ(3, Base64Decode("QUJDRA", out)) << "the incomplete last group is not decoded";
    EXPECT_EQ("ABC", std::string(reinterpret_cast<char*>(out), 3));
    for (const char* shortText : {"Q", "QU", "QUJ", ""}) {
        // The marker shows that the decoder writes a zero to the first byte even when it returns
        // 0, so a caller must provide at least one byte of room for empty or short text.
        out[0] = 0xFF;
        EXPECT_EQ(0, Base64Decode(shortText, out)) << shortText;
        EXPECT_EQ(0, out[0]);
    }
    // A line break takes a place in a group like any other character.
    EXPECT_NE("ABCDEF", Bytes(Base64DecodeStr("QUJD\nREVG")));
    // Without the line break the groups are QUJD and REVG. With it the second group becomes the
    // break plus "REV", and the final "G" is left as an incomplete group.
    EXPECT_EQ("ABCDEF", Bytes(Base64DecodeStr("QUJDREVG")));
}

TEST(VelmorEncodingTest, RoundTripsOfEveryLengthAndByte)
{
    // Every byte value, in every position of a Base64 group, for lengths 0 to 40.
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
        // The multiplier is odd, so the 40 values are all different modulo 256: 13, 110, 207, 48
        // and so on.
        bytes += static_cast<char>((i * 97 + 13) & 0xFF);
    }
    // These four bytes bring the string to 44, so the loop below tests prefixes of 0 to 44 bytes.
    // The explicit length keeps the leading zero byte.
    bytes += std::string("\x00\xff\x80\x7f", 4);
    for (size_t length = 0; length <= bytes.size(); ++length) {
        std::string piece = bytes.substr(0, length);
        int count = static_cast<int>(length);
        CStr hex = GetHexString(U(piece.data()), count);
        ASSERT_EQ(2 * length, hex.GetLength());
        // Must hold the longest prefix, 44 bytes; enlarge it if the test string grows past 64.
        unsigned char out[64];
        ASSERT_EQ(count, Base16Decode(hex, out)) << length;
        EXPECT_EQ(piece, std::string(reinterpret_cast<char*>(out), length)) << length;
        for (bool nameSafe : {false, true}) {
            CStr text = nameSafe ? Base64EncodeStr(U(piece.data()), count, '_', '[', ']')
                                 : Base64EncodeStr(U(piece.data()), count, '=', '+', '/');
            // Each started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) =
            // 8, and 44 bytes give 4 * (46 / 3) = 60.
            EXPECT_EQ(4 * ((length + 2) / 3), text.GetLength()) << length;
            if (length > 0) {
                // The decoder is not told which alphabet was used, so it has to accept both.
                EXPECT_EQ(piece, Bytes(Base64DecodeStr(text))) << length << (nameSafe ? " name-safe" : " standard");
            }
        }
    }
    const unsigned char all[] = {0xfb, 0xef, 0xbe};
    // FB EF BE is the bit pattern 111110 four times over, so each character is the one for 62.
    EXPECT_EQ("++++", Bytes(Base64EncodeStr(all, 3, '=', '+', '/')));
    EXPECT_EQ(std::string("\xfb\xef\xbe", 3), Bytes(Base64DecodeStr("+[+[")))
        << "the two alphabets may even be mixed in one text";
}

TEST(VelmorEncodingTest, InvalidInputDecodesWithoutFailing)
{
    unsigned char out[16] = {0};
    // Characters outside both alphabets count as 0 and keep their places.
    EXPECT_EQ(3, Base64Decode("Q*JD", out));
    // Q, *, J, D count as 16, 0, 9, 3. The bits 010000 000000 001001 000011 regroup into the bytes
    // 40 02 43.
    EXPECT_EQ(std::string("\x40\x02\x43", 3), std::string(reinterpret_cast<char*>(out), 3));
    EXPECT_EQ(std::string("\x00\x00\x00", 3), Bytes(Base64DecodeStr("!!!!")));
    // Padding in the middle is read as 0; only the last two characters shorten the count.
    EXPECT_EQ(6, Base64Decode("QU==QUJD", out));
    EXPECT_EQ(1, Base64Decode("QU==", out));
    // The name-safe padding shortens the count just as "=" does: 3 - 1 = 2.
    EXPECT_EQ(2, Base64Decode("QUI_", out));

    // Odd and invalid hex.
    EXPECT_EQ(0, Base16Decode("a", out));
    EXPECT_EQ(1, Base16Decode("0g1", out)) << "the lone last digit is ignored";
    EXPECT_EQ(0, out[0]) << "g counts as 0";
    EXPECT_EQ(2, Base16Decode("x11F", out));
    EXPECT_EQ(std::string("\x01\x1f", 2), std::string(reinterpret_cast<char*>(out), 2));

    // Truncated and broken UTF-8 stops the conversion instead of reading past the text.
    const char* previous = setlocale(LC_CTYPE, nullptr);
    // Copied at once, because a later setlocale call may overwrite the string that the query
    // returned.
    std::string saved = previous ? previous : "C";
    ASSERT_NE(nullptr, setlocale(LC_CTYPE, "C.UTF-8"));
    // F0 announces four bytes but only three are there. In the next line F8 cannot start any UTF-8
    // sequence.
    EXPECT_EQ("a", Bytes(UTF8ToLocal("a\xf0\x9f\x98")));
    EXPECT_EQ("a", Bytes(UTF8ToLocal("a\xf8\x80")));
    EXPECT_EQ("a", Bytes(LocalToUTF8("a\xe2\x82")));
    setlocale(LC_CTYPE, saved.c_str());
}

TEST(VelmorEncodingTest, URLEncodeAndDecode)
{
    // The first flag writes a space as "+" instead of "%20", and the second escapes "/" too. The
    // last two arguments choose the characters left alone and the case of the hex digits.
    EXPECT_EQ("a+b/c", Bytes(URLEncode("a b/c", true, false, kURLSafeCharacters, kURLHexDigitsLower)));
    EXPECT_EQ("a%20b/c", Bytes(URLEncode("a b/c", false, false, kURLSafeCharactersStrict, kURLHexDigitsUpper)));
    EXPECT_EQ("a%20b%2fc", Bytes(URLEncode("a b/c", false, true, kURLSafeCharacters, kURLHexDigitsLower)));
    EXPECT_EQ("it's(ok)!", Bytes(URLEncode("it's(ok)!", false, true, kURLSafeCharacters, kURLHexDigitsLower)));
    // The strict set escapes the quote, parentheses and exclamation mark that the looser set
    // passes in the line above.
    EXPECT_EQ("it%27s%28ok%29%21",
              Bytes(URLEncode("it's(ok)!", false, true, kURLSafeCharactersStrict, kURLHexDigitsUpper)));
    EXPECT_EQ("%C3%A9", Bytes(URLEncode("\xc3\xa9", false, true, kURLSafeCharactersStrict, kURLHexDigitsUpper)));
    EXPECT_EQ("", Bytes(URLEncode(nullptr, true, true, kURLSafeCharacters, kURLHexDigitsLower)));

    // An escape cut off by the end of the text is dropped whole, including the single digit in
    // "100%4". A full-length escape with a bad digit is kept, the digit counting as 0: "%4g" is
    // 0x40, "@".
    EXPECT_EQ("100", Bytes(URLDecode("100%", true)));
    EXPECT_EQ("100", Bytes(URLDecode("100%4", true)));
    EXPECT_EQ("@", Bytes(URLDecode("%4g", true)));
    // Only a "+" in the input turns into a space; one that comes from "%2b" stays a plus sign.
    EXPECT_EQ("a b+c/", Bytes(URLDecode("a+b%2bc%2F", true)));
    EXPECT_EQ("a+b", Bytes(URLDecode("a+b", false)));
    EXPECT_EQ("a b", Bytes(URLDecode("a+b", true)));
    EXPECT_EQ("\xc3\xa9", Bytes(URLDecode("%C3%a9", false)));
}

TEST(VelmorEncodingTest, XMLEscaping)
{
    struct Case {
        const char* text;
        const char* encoded;
        bool needs;
    };
    // XML 1.0 allows no reference to a control character such as U+0007, so the reference itself
    // is written as text: "&amp;#x7;". A byte that is not part of valid UTF-8 is written the same
    // way as 0xDC00 plus its value, so E9 becomes dce9. CR LF collapses into one line feed, and
    // ">" is escaped only where it ends "]]>".
    const Case cases[] = {
        {"plain > text", "plain > text", false},
        {"a&b<c", "a&amp;b&lt;c", true},
        {"line\r\nnext", "line&#xA;next", true},
        {"lf\ncr\rtab\t", "lf&#xA;cr&#xD;tab&#x9;", true},
        {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;", true},
        {"bell\x07", "bell&amp;#x7;", true},
        {"\x01\x1f", "&amp;#x1;&amp;#x1f;", true},
        {"caf\xc3\xa9", "caf\xc3\xa9", false},
        {"&#x41;", "&amp;#x41;", true},
        {"a]]>b]>c>", "a]]&gt;b]>c>", true},
        {"", "", false},
        // Bytes that are not UTF-8 keep their value, whatever the locale.
        {"caf\xe9-menu.txt", "caf&amp;#xdce9;-menu.txt", true},
        {"\xc3", "&amp;#xdcc3;", true},
        {"a\xe9\xc3\xa9", "a&amp;#xdce9;\xc3\xa9", true},
        {"\xef\xbf\xbe", "&amp;#xdcef;&amp;#xdcbf;&amp;#xdcbe;", true},
        {"\xed\xa0\x80", "&amp;#xdced;&amp;#xdca0;&amp;#xdc80;", true},
        // A literal "&#x" that would read back as a byte, or not at all, keeps its "&" apart.
        {"&#x1;", "&#38;#x1;", true},
        {"&#xdce9;", "&#38;#xdce9;", true},
        {"&#xq", "&#38;#xq", true},
        {"&#x41", "&#38;#x41", true},
        {"&#x110000;", "&#38;#x110000;", true},
        {"&#65;", "&amp;#65;", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.encoded, Bytes(XMLEncode(c.text))) << c.text;
        EXPECT_EQ(c.needs, NeedsXMLEncode(c.text)) << c.text;
    }
    EXPECT_EQ("", Bytes(XMLEncode(nullptr)));
    EXPECT_TRUE(NeedsXMLEncode("\xe9")) << "not UTF-8";

    // Only "&amp;" directly followed by "#x" loses its "amp;". Other escapes such as "&amp;lt;"
    // pass through unchanged.
    EXPECT_EQ("&#x7; and &#x41; but &amp;lt;", Bytes(XMLDecode("&amp;#x7; and &amp;#x41; but &amp;lt;")));
    EXPECT_EQ("", Bytes(XMLDecode(nullptr)));
    EXPECT_EQ("&amp;#", Bytes(XMLDecode("&amp;#")));
}

TEST(VelmorEncodingTest, XMLDecodeOfEscapesAtEveryPlaceAndOfALargeAnswer)
{
    // The near misses matter here: in "&amp;amp;#x7;" no "&amp;" stands directly before "#x", so
    // nothing changes, while "&amp;#x" matches even with the text ending right after it.
    const struct {
        const char* text;
        const char* decoded;
    } cases[] = {
        {"&amp;#x7;", "&#x7;"},
        {"&amp;#x7;&amp;#x8;", "&#x7;&#x8;"},
        {"a&amp;#x7;b", "a&#x7;b"},
        {"&amp;&amp;#x7;", "&amp;&#x7;"},
        {"&amp;amp;#x7;", "&amp;amp;#x7;"},
        {"tail &amp;#x", "tail &#x"},
        {"tail &amp;#", "tail &amp;#"},
        {"no escapes at all", "no escapes at all"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.decoded, Bytes(XMLDecode(c.text))) << c.text;
    }

    // A peer's answer of several megabytes, with escapes spread through it, is decoded whole
    // (the decoder once copied it a byte at a time, seconds per answer).
    std::string text;
    std::string expected;
    // 65536 rounds of 61 bytes make about 4 million bytes of input. The fill letter changes each
    // round, so a lost or misplaced chunk shows in the comparison.
    for (int i = 0; i < 4 * 1024 * 1024 / 64; ++i) {
        text += std::string(51, static_cast<char>('a' + i % 26)) + "&amp;#x1f;";
        expected += std::string(51, static_cast<char>('a' + i % 26)) + "&#x1f;";
    }
    EXPECT_EQ(expected, Bytes(XMLDecode(text.c_str())));
}

TEST(VelmorEncodingTest, UTF8Validation)
{
    struct Case {
        std::string bytes;
        bool valid;
    };
    // Valid rows sit on the edges of the allowed ranges: U+D7FF just below the surrogates, U+10000
    // as the first four-byte code and U+10FFFF as the last. Invalid rows step just across them.
    const Case cases[] = {
        {"", true},
        {"ascii", true},
        {"\xc3\xa9", true},
        {"\xef\xbf\xbd", true},
        {"\xf0\x90\x80\x80", true},
        {"\xf4\x8f\xbf\xbf", true},
        {"\xed\x9f\xbf", true},
        {"\xc0\x80", false},          // overlong
        {"\xc1\xbf", false},
        {"\xe0\x9f\xbf", false},      // overlong three bytes
        {"\xed\xa0\x80", false},      // surrogate
        {"\xef\xbf\xbe", false},      // U+FFFE
        {"\xef\xbf\xbf", false},      // U+FFFF
        {"\xf0\x8f\xbf\xbf", false},  // overlong four bytes
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},
        {"\xc3", false},              // cut short
        {"\xe2\x82", false},
        {"\xc3\x28", false},          // bad continuation
        {"\xe2\x28\xa1", false},
        {"\xf0\x90\x28\xbc", false},
    };
    for (const Case& c : cases) {
        // PrintToString keeps the broken bytes readable in a failure message. Passing c_str()
        // loses nothing, as no row contains a zero byte.
        EXPECT_EQ(c.valid, IsValidUTF8(c.bytes.c_str())) << testing::PrintToString(c.bytes);
    }
    EXPECT_FALSE(HasUnicodeChars(nullptr));
    EXPECT_FALSE(HasUnicodeChars("plain"));
    EXPECT_TRUE(HasUnicodeChars("caf\xc3\xa9"));
}

TEST(VelmorEncodingTest, LocaleConversionInUTF8Locale)
{
    const char* previous = setlocale(LC_CTYPE, nullptr);
    std::string saved = previous ? previous : "C";
    ASSERT_NE(nullptr, setlocale(LC_CTYPE, "C.UTF-8"));
    EXPECT_EQ("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", Bytes(LocalToUTF8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")));
    // The two directions differ for four-byte characters: LocalToUTF8 keeps U+1F600, while
    // UTF8ToLocal replaces it with "?" even in a UTF-8 locale.
    EXPECT_EQ("caf\xc3\xa9 \xe2\x82\xac ?", Bytes(UTF8ToLocal("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")));
    // The literal is split because "c" and "d" are hex digits and would otherwise be read as part
    // of the \xff escape.
    EXPECT_EQ("ab", Bytes(LocalToUTF8("ab\xff" "cd"))) << "stops at the first unreadable sequence";
    EXPECT_EQ("ab", Bytes(UTF8ToLocal("ab\x80" "cd")));
    EXPECT_EQ("ab", Bytes(UTF8ToLocal("ab\xe2\x82")));
    EXPECT_EQ("", Bytes(LocalToUTF8(nullptr)));
    EXPECT_EQ("", Bytes(UTF8ToLocal(nullptr)));
    setlocale(LC_CTYPE, saved.c_str());
}

// The UTF-8 locale reads U+FFFE and U+FFFF, which the UTF-8 check refuses and XML cannot hold:
// written back as they were, the escaped text would be the same unreadable text.
TEST(VelmorEncodingTest, NoncharactersEndTheLocaleConversion)
{
    const char* previous = setlocale(LC_CTYPE, nullptr);
    std::string saved = previous ? previous : "C";
    ASSERT_NE(nullptr, setlocale(LC_CTYPE, "C.UTF-8"));
    const struct {
        const char* text;
        const char* xml;
    } cases[] = {
        {"ab\xef\xbf\xbe" "cd", "ab&amp;#xdcef;&amp;#xdcbf;&amp;#xdcbe;cd"},
        {"ab\xef\xbf\xbf" "cd", "ab&amp;#xdcef;&amp;#xdcbf;&amp;#xdcbf;cd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The conversion ends at the noncharacter, so the "cd" after it is lost, whereas XMLEncode
        // below keeps it.
        EXPECT_EQ("ab", Bytes(LocalToUTF8(c.text)));
        // XML cannot hold a noncharacter either: its bytes are escaped, never cut off.
        EXPECT_EQ(c.xml, Bytes(XMLEncode(c.text)));
    }
    setlocale(LC_CTYPE, saved.c_str());
}

TEST(VelmorEncodingTest, LocaleConversionInLatin1Locale)
{
    testutil::ScopedGeneratedLocale locale(LC_CTYPE, "en_US", "ISO-8859-1");
    if (!locale.Ok()) {
        GTEST_SKIP() << "cannot compile a Latin-1 locale here (localedef or the locales package is missing)";
    }
    // Latin-1 byte E9 is U+00E9, which takes the two bytes C3 A9 in UTF-8.
    EXPECT_EQ("\xc3\xa9", Bytes(LocalToUTF8("\xe9")));
    EXPECT_EQ("\xe9", Bytes(UTF8ToLocal("\xc3\xa9")));
    EXPECT_EQ("?", Bytes(UTF8ToLocal("\xe2\x82\xac"))) << "the euro sign is not in Latin-1";

    // XML escaping never goes through the locale: a name is bytes.
    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink monitor;
    SetDebugMonitorApp(&monitor);
    EXPECT_EQ("caf\xc3\xa9", Bytes(XMLEncode("caf\xc3\xa9"))) << "UTF-8 passes unchanged";
    EXPECT_TRUE(monitor.reports.empty());
    EXPECT_EQ("caf&amp;#xdce9;-menu.txt", Bytes(XMLEncode("caf\xe9-menu.txt"))) << "not UTF-8: escaped, not converted";
    // Fatal on a mismatch, because the checks below read the first report.
    ASSERT_EQ(1u, monitor.reports.size()) << "and reported as a warning";
    EXPECT_EQ(ExceptionWarning, monitor.reports[0].type);
    EXPECT_EQ(xInvalidUTF8, monitor.reports[0].code);
    EXPECT_EQ("String bytes escaped in XMLEncode", monitor.reports[0].text);
    // The same kind of input produced a report above, so a count still at 1 after this call shows
    // that the lower level silenced it.
    velmorDebugLevel = 2;
    XMLEncode("caf\xe9");
    EXPECT_EQ(1u, monitor.reports.size()) << "below level 3 nothing is reported";
    SetDebugMonitorApp(nullptr);
}
