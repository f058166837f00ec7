// The key/value form of CStr and its "-+-" encoding.
#include <gtest/gtest.h>

#include <string>

#include "CStrMgr.h"
#include "CVException.h"

namespace {

// Takes the length explicitly, so the NUL bytes that end the keys and values stay in the
// comparison; a plain C string would stop at the first one.
std::string Bytes(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

}  // namespace

TEST(CStrKVTest, SetGetAndRemove)
{
    CStr kv;
    kv.SetKV("mtime", "12");
    kv.SetKV("md5", "ab");
    // Keys and values alternate, each ended by a NUL: 6 + 3 + 4 + 3 = 16 bytes. The literal is
    // split before 12 because "\012" would be read as a single octal escape.
    EXPECT_EQ(std::string("mtime\0" "12\0md5\0ab\0", 16), Bytes(kv));
    EXPECT_STREQ("12", kv.GetKV("mtime"));
    EXPECT_STREQ("ab", kv.GetKV("md5"));
    // "md" is a prefix of "md5", so a look-up that compared just the length asked for would
    // wrongly find it.
    EXPECT_EQ(nullptr, kv.GetKV("md"));
    EXPECT_EQ(nullptr, kv.GetKV("absent"));

    kv.SetKV("mtime", "13");
    EXPECT_EQ(std::string("md5\0ab\0mtime\0" "13\0", 16), Bytes(kv)) << "one entry, moved to the end";

    EXPECT_TRUE(kv.RemoveKV("md5"));
    EXPECT_FALSE(kv.RemoveKV("md5"));
    EXPECT_EQ(std::string("mtime\0" "13\0", 9), Bytes(kv));

    kv.SetKV(nullptr, "x");
    kv.SetKV("x", nullptr);
    EXPECT_EQ(9u, kv.GetLength()) << "null key or value changes nothing";

    // The copy starts out sharing the buffer, so SetKV has to detach before it writes.
    CStr copy(kv);
    copy.SetKV("new", "1");
    EXPECT_EQ(9u, kv.GetLength()) << "copy-on-write";
}

TEST(CStrKVTest, Numbers)
{
    CStr kv;
    kv.SetIntKV("int", -7);
    // 4000000000 is past the signed 32-bit maximum of 2147483647, and the next value, 2 to the
    // power 40, needs 64 bits. A detour through a narrower or signed type would show up in the
    // reads below.
    kv.SetUIntKV("uint", 4000000000u);
    kv.SetInt64KV("int64", 1099511627776L);
    kv.SetKV("text", "abc");
    kv.SetKV("spaced", "  42x");
    EXPECT_EQ(-7, kv.GetIntKV("int", 5));
    EXPECT_EQ(4000000000u, kv.GetUIntKV("uint", 5));
    EXPECT_EQ(1099511627776L, kv.GetInt64KV("int64", 5));
    EXPECT_EQ(0, kv.GetIntKV("text", 5)) << "a value that is not a number reads as 0";
    // Leading blanks are skipped and reading stops at the first character that is no digit. The
    // default of 5 stands in for a missing key, not for a bad value.
    EXPECT_EQ(42, kv.GetIntKV("spaced", 5));
    EXPECT_EQ(5, kv.GetIntKV("absent", 5));
    EXPECT_EQ(9u, kv.GetUIntKV("absent", 9u));
    EXPECT_EQ(-3L, kv.GetInt64KV("absent", -3L));
    EXPECT_STREQ("1099511627776", kv.GetKV("int64"));
}

TEST(CStrKVTest, EncodingRoundTrips)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> entries;
        const char* encoded;
    };
    // Every key and every value is followed by the separator, the last one included. An empty
    // value therefore shows as two separators back to back, as in "empty-+--+-".
    const Case cases[] = {
        {{{"mtime", "12"}, {"md5", "ab"}}, "mtime-+-12-+-md5-+-ab-+-"},
        {{{"a", "b"}}, "a-+-b-+-"},
        {{{"k", "v"}, {"x", "y"}, {"z", "1"}}, "k-+-v-+-x-+-y-+-z-+-1-+-"},
        {{{"empty", ""}, {"after", "1"}}, "empty-+--+-after-+-1-+-"},
        {{{"first", "1"}, {"last", ""}}, "first-+-1-+-last-+--+-"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        CStr kv;
        for (const auto& [key, value] : c.entries) {
            kv.SetKV(key, value);
        }
        // Starts with text in it to prove that the encoder replaces its output; for the case
        // without entries the result must be empty.
        CStr encoded("junk");
        EXPECT_STREQ(c.encoded, kv.GetEncodedKVPairs(encoded));
        EXPECT_EQ(c.encoded, Bytes(encoded));

        CStr decoded;
        decoded.SetKVPairs(c.encoded);
        EXPECT_EQ(Bytes(kv), Bytes(decoded)) << c.encoded;
        for (const auto& [key, value] : c.entries) {
            // An empty value comes back as "" and a missing key as null, so this check has to
            // precede the string comparison.
            ASSERT_NE(nullptr, decoded.GetKV(key)) << key;
            EXPECT_STREQ(value, decoded.GetKV(key));
        }
    }
}

// Keys and values made of the separator's own characters, between two ordinary entries: each
// either comes back exactly or is refused by the encoder; none decodes to other entries.
TEST(CStrKVTest, SeparatorLookalikesRoundTripOrAreRefused)
{
    // A key "-+" plus its separator gives "-+-+-", whose first three characters already look like
    // a separator. The decoder must still return the whole key.
    const std::pair<const char*, const char*> roundTrips[] = {
        {"-+", "1"}, {"-+", ""}, {"-", "+"}, {"+", "-"}, {"a-", "b"},   {"+-", "--"},
        {"k", "-"},  {"k", "+-"}, {"k", "-+x"}, {"k", "+"}, {"-+x", "v"}, {"k", "a-+b"},
    };
    for (const auto& [key, value] : roundTrips) {
        CStr kv;
        // The neighbours reveal a boundary found too early or too late, since that would shift or
        // swallow the entry that follows.
        kv.SetKV("before", "0");
        kv.SetKV(key, value);
        kv.SetKV("after", "2");
        CStr encoded;
        kv.GetEncodedKVPairs(encoded);
        CStr decoded;
        decoded.SetKVPairs(encoded);
        EXPECT_EQ(Bytes(kv), Bytes(decoded)) << key << " = " << value << " as " << encoded.GetString();
    }

    // The value "-+" would give "-+-+-", which also reads as an empty value followed by a key
    // starting with "+-". Empty values are legal, so nothing could tell the two apart.
    const std::pair<const char*, const char*> refused[] = {
        {"k", "-+"}, {"k", "a-+"}, {"a-+", "v"}, {"k", "a-+-b"}, {"a-+-b", "v"}, {"-+-", "v"},
    };
    for (const auto& [key, value] : refused) {
        CStr kv;
        kv.SetKV("before", "0");
        kv.SetKV(key, value);
        CStr encoded("stale");
        try {
            kv.GetEncodedKVPairs(encoded);
            ADD_FAILURE() << key << " = " << value << " was encoded as " << encoded.GetString();
        } catch (const CVException& e) {
            EXPECT_EQ(xNotSupported, e.code) << key << " = " << value;
            EXPECT_NE(std::string::npos, Bytes(e.errorDetails).find(key)) << e.errorDetails.GetString();
            EXPECT_TRUE(encoded.IsEmpty()) << "no partial text is left behind";
        }
    }
}

TEST(CStrKVTest, MalformedEncodingsStopWithoutOverreading)
{
    // In turn: a value without its closing separator, a bare key, an empty key, a key without a
    // value after a good pair, loose text after a good pair, and a lone separator. Complete pairs
    // before the break are kept.
    const char* cases[] = {"key-+-value", "key", "-+-value-+-", "a-+-b-+-dangling-+-", "a-+-b-+-tail", "-+-"};
    const char* expected[] = {"", "", "", "a\0b\0", "a\0b\0", ""};
    // The expected texts contain NULs, so their sizes must be given; the three arrays run in step
    // and the loop bound of 6 has to grow with them.
    const unsigned lengths[] = {0, 0, 0, 4, 4, 0};
    for (int i = 0; i < 6; ++i) {
        CStr decoded;
        decoded.SetKVPairs(cases[i]);
        EXPECT_EQ(std::string(expected[i], lengths[i]), Bytes(decoded)) << cases[i];
    }
    CStr none;
    none.SetKVPairs(nullptr);
    none.SetKVPairs("");
    EXPECT_TRUE(none.IsEmpty());
}
