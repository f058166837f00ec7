/*
 * Checks the text forms in which directory entries, file contents and rename marks are named as
 * objects, plus the markers that identify and order them. GetObjectName joins parent marker,
 * marker, kind, name, sizes and attributes with slashes, and ParseObjectName splits them again but
 * leaves name and attributes in their stored form. DecryptFilename and DecodeAttributes then undo
 * those two, so parsing comes first: the marker it returns is also needed to decrypt the name.
 * Most expected texts are literals, so a format change made alike in writer and reader still fails
 * here, as it would for names already stored. Tests that depend on the time hold a settable clock,
 * which makes a marker's first eight digits predictable.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "CorvaneAdvNames.h"
#include "DiskTestUtil.h"
#include "VelmorEncoding.h"

namespace {

using disktest::ThrownCode;

// Copies by length, not up to the first NUL, because decoded attribute texts hold NULs between and
// after their parts. A conversion through a plain character pointer would compare just the first
// part.
std::string Str(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

// The counterpart of Str: the byte count is passed along, so that NULs inside the input become
// part of the text instead of ending it.
CStr Bytes(const std::string& bytes)
{
    CStr text;
    text.CoreAddChars(bytes.data(), static_cast<unsigned>(bytes.size()));
    return text;
}

// 32 hex digits, which give the 16 bytes AES-CBC needs as its initialization vector. The cipher
// texts expected below hold for this value and the test key together, so changing either means
// making them anew.
const char kMarker[] = "00112233445566778899aabbccddeeff";
const char kParent[] = "5f3e2d1c0123456789abcdef01234567";

// The file-name key of the cipher texts below: bytes 0x00 to 0x1f. The expected texts were
// made with `openssl enc -aes-256-cbc -nopad -K 000102...1f -iv <marker as hex>` over the name
// filled with zero bytes to 16, Base64 with "+/=" turned into "[]_".
const unsigned char* TestKey()
{
    // Static, so the returned pointer stays valid after the call. Each call writes the same bytes
    // again, so earlier pointers still see the same key.
    static unsigned char key[kAdvFilenameKeyLength];
    for (unsigned i = 0; i < kAdvFilenameKeyLength; ++i) {
        key[i] = static_cast<unsigned char>(i);
    }
    return key;
}

struct AttributeCase {
    // A std::string because this side contains NULs. The encoded side has none and can be a plain
    // literal.
    std::string decoded;
    const char* encoded;
};

TEST(CorvaneAdvNamesTest, AttributesEncodeAndDecodeByTheTable)
{
    using namespace std::string_literals;
    // In the encoded text "-" stands for a NUL, "_-" for a real "-", "__" for a real "_", and "_"
    // with two lower-case hex digits for other escaped bytes. So "5-6_7" becomes "5_-6__7", and
    // the final NUL is left out when the last value is not empty. The s suffix keeps the NULs in
    // the literals. Name and value are separate pieces because "\0" directly followed by "5" in
    // one piece would be read as the single octal escape "\05".
    const AttributeCase cases[] = {
        {"ctime\0"s
         "5-6_7\0"s,
         "ctime-5_-6__7"},
        {"p\0"s
         "a/b\0"s,
         "p-a_2fb"},
        {"c\0"s
         "\x01\t\x1f\0"s,
         "c-_01_09_1f"},
        {"r\0"s
         "9:;<=>?@A\0"s,
         "r-9_3a_3b_3c_3d_3e_3f_40A"},
        {"h\0"s
         "~\x7f\xc3\xa9\xff\0"s,
         "h-~_7f_c3_a9_ff"},
        {"q\0"s
         "*\"\\\0"s,
         "q-_2a_22_5c"},
        {"s\0"s
         " !#$%&'()+,.[]^`{|}\0"s,
         "s- !#$%&'()+,.[]^`{|}"},
        // An empty last value keeps its final NUL: without it the text would read back with
        // an odd NUL count and the entry could no longer be listed.
        {"a\0"s
         "b\0"s
         "c\0"s
         "\0"s,
         "a-b-c--"},
        {"\0"s
         "\0"s,
         "--"},
        {"trail_\0"s
         "_\0"s,
         "trail__-__"},
    };
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(Str(CorvaneAdvNames::EncodeAttributes(Bytes(c.decoded))), c.encoded);
        EXPECT_EQ(Str(CorvaneAdvNames::DecodeAttributes(c.encoded)), c.decoded);
    }
    // A text without its final NUL is encoded the same way.
    EXPECT_EQ(Str(CorvaneAdvNames::EncodeAttributes(Bytes("k\0v"s))), "k-v");
}

TEST(CorvaneAdvNamesTest, DecodingIsLenientWhereOldNamesNeedIt)
{
    using namespace std::string_literals;
    // These texts differ from what the encoder writes for the same value, save the last, so they
    // are checked in the decoding direction alone. In "_g1" the g counts as 0 and the byte is
    // 0x01. The last row ends in "-", but as part of the escape "_-", so it is a character of the
    // value and the final NUL is still added.
    const AttributeCase cases[] = {
        {"p\0"s
         "a/b\0"s,
         "p-a_2Fb"},  // upper-case hex
        {"k\0"s
         "\x01\0"s,
         "k-_g1"},  // a non-hex digit counts as 0
        {"k\0"s
         "v\0"s,
         "k-v_"},  // a trailing "_" is dropped
        {"k\0"s
         "vx\0"s,
         "k-v_x"},  // "_" with one character: the character alone
        {"k\0"s
         "v\0"s,
         "k-v-"},  // a final NUL is not doubled
        {"k\0"s
         "-\0"s,
         "k-_-"},
    };
    for (const AttributeCase& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(Str(CorvaneAdvNames::DecodeAttributes(c.encoded)), c.decoded);
    }
}

TEST(CorvaneAdvNamesTest, AttributeTextWithAnOddNulCountIsRejected)
{
    // Names and values come in pairs, each closed by a NUL, so a valid text has an even count.
    // "k-v-x" decodes to three parts and "k" to one. In "k-_zzv" both z digits count as 0, so the
    // escape itself yields a NUL and brings the count to three.
    for (const char* encoded : {"k-v-x", "k", "k-_zzv", ""}) {
        SCOPED_TRACE(encoded);
        std::string message;
        EXPECT_EQ(ThrownCode([&] { CorvaneAdvNames::DecodeAttributes(encoded); }, &message), xInvalidFilename);
        // The message quotes the text as it was passed in, still encoded.
        EXPECT_EQ(message, std::string("Invalid attribute string: ") + encoded);
    }
}

struct ParseCase {
    std::string objectName;
    const char* parentMarker;
    const char* marker;
    const char* name;
    bool isDirectory;
    int64_t size;
    int32_t blockSize;
    // Kept apart from an empty text, since the parser reports through hasAttributes whether the
    // part was there at all.
    const char* attributes;  // null: none
};

TEST(CorvaneAdvNamesTest, PointerNamesParse)
{
    const std::string m = kMarker;
    const std::string p = kParent;
    // The parts are parent marker, marker, kind, name, then size and block size for files, then
    // attributes. A directory has no sizes, so its attributes follow the name directly. Repeated
    // and trailing slashes count as one separator, a kind other than "dir" is read as a file, and
    // parts after the attributes are ignored: ".../other/a/1/4/x-y/extra/parts" gives size 1,
    // block size 4 and attributes "x-y". "0.dir" is a special name for the root, which is its own
    // parent.
    const ParseCase cases[] = {
        {"ROOT/" + m + "/file/a.txt/12/0", "ROOT", kMarker, "a.txt", false, 12, 0, nullptr},
        {"ROOT/" + m + "/dir/Docs", "ROOT", kMarker, "Docs", true, 0, 0, nullptr},
        {p + "/" + m + "/dir/Docs/ctime-5", kParent, kMarker, "Docs", true, 0, 0, "ctime-5"},
        {p + "/" + m + "/file/a b.txt/9223372036854775807/2147483647/ctime-5_-6__7", kParent, kMarker, "a b.txt", false,
         INT64_MAX, INT32_MAX, "ctime-5_-6__7"},
        {"ROOT//" + m + "/file//a.txt/12/0/", "ROOT", kMarker, "a.txt", false, 12, 0, nullptr},
        {"ROOT/" + m + "/other/a/1/4/x-y/extra/parts", "ROOT", kMarker, "a", false, 1, 4, "x-y"},
        // No name: kept empty so that the consistency check can give the entry one.
        {"ROOT/" + m + "/dir", "ROOT", kMarker, "", true, 0, 0, nullptr},
        {"0.dir", "ROOT", "ROOT", "", true, 0, 0, nullptr},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.objectName);
        const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(c.objectName.c_str());
        EXPECT_EQ(Str(parsed.parentMarker), c.parentMarker);
        EXPECT_EQ(Str(parsed.marker), c.marker);
        EXPECT_EQ(Str(parsed.name), c.name);
        EXPECT_EQ(parsed.isDirectory, c.isDirectory);
        EXPECT_EQ(parsed.size, c.size);
        EXPECT_EQ(parsed.blockSize, c.blockSize);
        EXPECT_EQ(parsed.hasAttributes, c.attributes != nullptr);
        // The attributes stay encoded here. A missing part must leave an empty text, and the
        // fallback keeps a null pointer out of the comparison.
        EXPECT_EQ(Str(parsed.encodedAttributes), c.attributes != nullptr ? c.attributes : "");
        EXPECT_FALSE(parsed.isContentObject);
    }
}

TEST(CorvaneAdvNamesTest, ContentObjectNamesParse)
{
    const std::string m = kMarker;
    EXPECT_EQ(Str(CorvaneAdvNames::GetContentObjectName(kMarker, 0)), "FILES/" + m + "/0");
    // Content names carry just a marker and a block number, so the name, size and attribute fields
    // must keep their empty values. Code that reads them must look at isContentObject first.
    for (int block : {0, 3}) {
        const std::string name = "FILES/" + m + "/" + std::to_string(block);
        const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(name.c_str());
        EXPECT_TRUE(parsed.isContentObject);
        EXPECT_EQ(parsed.blockNumber, block);
        EXPECT_EQ(Str(parsed.marker), kMarker);
        EXPECT_EQ(Str(parsed.name), "");
        EXPECT_FALSE(parsed.isDirectory);
        EXPECT_EQ(parsed.size, 0);
        EXPECT_FALSE(parsed.hasAttributes);
    }
}

// A rename mark sits beside the content it marks, names the pointer it was written for by that
// name's MD5, and is told from a content object and from anything else.
TEST(CorvaneAdvNamesTest, RenameMarksAreToldFromContentByTheirName)
{
    const std::string m = kMarker;
    const std::string pointer = "ROOT/" + m + "/file/a.txt/5/0";
    const std::string mark = Str(CorvaneAdvNames::GetRenameMarkName(kMarker, pointer.c_str()));
    EXPECT_EQ("FILES/" + m + "/renamed-" + Str(CorvaneAdvNames::PointerDigest(pointer.c_str())), mark);
    // An MD5 is 16 bytes, hence 32 hex digits. The digest has a fixed length and no slash, so it
    // fits into one part of the name however long the pointer's name is.
    EXPECT_EQ(32u, Str(CorvaneAdvNames::PointerDigest(pointer.c_str())).size());
    EXPECT_NE(CorvaneAdvNames::PointerDigest(pointer.c_str()),
              CorvaneAdvNames::PointerDigest(("ROOT/" + m + "/file/b.txt/5/0").c_str()));
    // The mark starts with the content prefix of its marker, so selecting names by that prefix
    // finds marks as well as blocks.
    EXPECT_EQ(0u, mark.find(Str(CorvaneAdvNames::GetContentPrefix(kMarker))));

    CStr marker;
    CStr digest;
    ASSERT_TRUE(CorvaneAdvNames::IsRenameMarkName(mark.c_str(), &marker, &digest));
    EXPECT_EQ(m, Str(marker));
    EXPECT_EQ(Str(CorvaneAdvNames::PointerDigest(pointer.c_str())), Str(digest));
    // The general parser throws on a mark, so code that walks over names below "FILES/" has to ask
    // IsRenameMarkName before parsing.
    EXPECT_THROW(CorvaneAdvNames::ParseObjectName(mark.c_str()), CVException);

    // Each text misses one condition: a block number instead of a mark, an empty digest, a digest
    // that is too short, an empty marker, a first part other than "FILES", no third part, and a
    // pointer name.
    for (const std::string& other : {"FILES/" + m + "/0", "FILES/" + m + "/renamed-", "FILES/" + m + "/renamed-abc",
                                     "FILES//renamed-" + std::string(32, 'a'), "ROOT/" + m + "/renamed-" + m,
                                     "FILES/" + m, pointer}) {
        EXPECT_FALSE(CorvaneAdvNames::IsRenameMarkName(other.c_str(), nullptr)) << other;
    }
}

TEST(CorvaneAdvNamesTest, MalformedObjectNamesAreRefused)
{
    const std::string m = kMarker;
    // A file needs both sizes, while a directory without a name is accepted in PointerNamesParse.
    // The two large numbers are one above INT32_MAX and INT64_MAX: they must be refused, not
    // wrapped or cut to the limit.
    const std::string refused[] = {
        "",
        "ROOT",
        "ROOT/",
        "ROOT/" + m,                          // no kind
        "ROOT/" + m + "/file/a.txt",          // no size
        "ROOT/" + m + "/file/a.txt/12",       // no block size
        "ROOT/" + m + "/file/a.txt/-5/0",     // sizes are never negative...
        "ROOT/" + m + "/file/a.txt/12abc/0",  // ...nor partly numbers
        "ROOT/" + m + "/file/a.txt/12/2147483648",
        "ROOT/" + m + "/file/a.txt/9223372036854775808/0",
        "ROOT/" + m + "/dir/..",  // would step out of the listed directory
        "ROOT/" + m + "/file/./1/0",
        "FILES/" + m,
        "FILES/" + m + "/x",
    };
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        std::string message;
        EXPECT_EQ(ThrownCode([&] { CorvaneAdvNames::ParseObjectName(name.c_str()); }, &message), xInvalidFilename);
        EXPECT_EQ(message, "Invalid object name: " + name);
    }
}

TEST(CorvaneAdvNamesTest, ObjectNamesLongerThan1023CharactersAreRefused)
{
    const std::string head = "ROOT/" + std::string(kMarker) + "/file/";
    const std::string tail = "/1/0";
    // The head takes 43 characters and the tail 4, which leaves 976 for the name: the longest
    // object name still accepted. The next one has 977 and must fail.
    const std::string longest = head + std::string(1023 - head.size() - tail.size(), 'n') + tail;
    ASSERT_EQ(longest.size(), 1023u);
    EXPECT_EQ(CorvaneAdvNames::ParseObjectName(longest.c_str()).size, 1);

    const std::string tooLong = head + std::string(1024 - head.size() - tail.size(), 'n') + tail;
    std::string message;
    EXPECT_EQ(ThrownCode([&] { CorvaneAdvNames::ParseObjectName(tooLong.c_str()); }, &message), xInvalidFilename);
    EXPECT_EQ(message, "Object name too long: " + tooLong);

    // Writing such a name fails too, instead of making an entry no listing can read.
    const CStr none;
    const std::string fits(1023 - head.size() - tail.size(), 'n');
    // The limit applies to the whole object name, not the file name alone, so the writer can check
    // it only with all parts joined.
    EXPECT_EQ(Str(CorvaneAdvNames::GetObjectName(fits.c_str(), kMarker, "ROOT", false, 1, 0, none, false, nullptr)),
              longest);
    const std::string oneMore = fits + "n";
    EXPECT_EQ(ThrownCode([&] {
                  CorvaneAdvNames::GetObjectName(oneMore.c_str(), kMarker, "ROOT", false, 1, 0, none, false, nullptr);
              }),
              xInvalidFilename);
}

TEST(CorvaneAdvNamesTest, PointerNamesAreWrittenAsTheLayoutReadsThem)
{
    using namespace std::string_literals;
    const std::string m = kMarker;
    const std::string p = kParent;
    const CStr none;
    const CStr attributes = Bytes("ctime\0"s
                                  "5-6_7\0"s);

    EXPECT_EQ(Str(CorvaneAdvNames::GetObjectName("a.txt", kMarker, "ROOT", false, 12, 0, none, false, nullptr)),
              "ROOT/" + m + "/file/a.txt/12/0");
    // The size 99 and block size 7 must not show up: for a directory the writer drops them,
    // because the parser would take the part after the name for attributes.
    EXPECT_EQ(Str(CorvaneAdvNames::GetObjectName("Docs", kMarker, kParent, true, 99, 7, attributes, false, nullptr)),
              p + "/" + m + "/dir/Docs/ctime-5_-6__7");
    // A size above 2^32, which a 32-bit value on the way to the text would cut short.
    EXPECT_EQ(Str(CorvaneAdvNames::GetObjectName("big", kMarker, kParent, false, 5000000000LL, 0, attributes, false,
                                                 nullptr)),
              p + "/" + m + "/file/big/5000000000/0/ctime-5_-6__7");
    // Just the name is encrypted; sizes and attributes stay readable. The five characters are
    // filled to one 16-byte block, which gives 24 Base64 characters. "/" is replaced in that
    // alphabet because it would split the object name.
    const CStr encrypted =
        CorvaneAdvNames::GetObjectName("a.txt", kMarker, "ROOT", false, 5, 0, attributes, true, TestKey());
    EXPECT_EQ(Str(encrypted), "ROOT/" + m + "/file/YOn[wQL9Phj6YHblYQwW3A__/5/0/ctime-5_-6__7");

    const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(encrypted);
    EXPECT_EQ(Str(CorvaneAdvNames::DecryptFilename(parsed.name, parsed.marker, TestKey())), "a.txt");
    EXPECT_EQ(Str(CorvaneAdvNames::DecodeAttributes(parsed.encodedAttributes)), Str(attributes));
}

TEST(CorvaneAdvNamesTest, NamesThatWouldNotReadBackAreNotWritten)
{
    const CStr none;
    // The plain name is checked with encryption too. The cipher text of ".." would pass the parser
    // as an ordinary name, and the entry would fail only later, in DecryptFilename.
    for (bool encrypt : {false, true}) {
        for (const char* name : {"", ".", "..", "a/b"}) {
            SCOPED_TRACE(std::string(name) + (encrypt ? " encrypted" : ""));
            std::string message;
            EXPECT_EQ(ThrownCode(
                          [&] {
                              CorvaneAdvNames::GetObjectName(name, kMarker, "ROOT", true, 0, 0, none, encrypt,
                                                             TestKey());
                          },
                          &message),
                      xInvalidFilename);
            EXPECT_EQ(message, std::string("Invalid file name: ") + name);
        }
    }
    // A missing key matters only when encryption is asked for; the unencrypted calls in these
    // tests pass null. It is reported as a failed assertion, not as a bad file name.
    EXPECT_EQ(
        ThrownCode([&] { CorvaneAdvNames::GetObjectName("a", kMarker, "ROOT", true, 0, 0, none, true, nullptr); }),
        xAssertFailed);
}

struct CipherCase {
    const char* name;
    const char* marker;
    const char* encrypted;
};

TEST(CorvaneAdvNamesTest, FileNamesEncryptUnderTheMarker)
{
    // The text has 36 characters. The first 32 give the bytes 0f, fourteen times 00, and a0; the
    // closing "ffff" has no effect.
    const std::string oddMarker = "0f" + std::string(28, 'z') + "a0ffff";  // non-hex as 0, past 32 ignored
    // A name of exactly 16 bytes stays one block, with no padding block added, and 17 bytes take
    // two, so the text grows from 24 to 44 characters. An empty name gives an empty text, not an
    // encrypted block of zeros.
    const CipherCase cases[] = {
        {"abcdefghijklmnop", kMarker, "J6bczJWA0UmNLuImEKhSjw__"},
        {"abcdefghijklmnopq", kMarker, "J6bczJWA0UmNLuImEKhSj0aEMJSAaEjllu0qNxigh4g_"},
        {"a.txt", kMarker, "YOn[wQL9Phj6YHblYQwW3A__"},
        {"a.txt", "0aZ", "VKxbBk2v4Ar4]a2M7Bfc4A__"},  // a short marker leaves the rest 0
        {"a.txt", oddMarker.c_str(), "Smq7SgBTpF6ewspaSnNR6Q__"},
        {"", kMarker, ""},
    };
    for (const CipherCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Str(CorvaneAdvNames::EncryptFilename(c.name, c.marker, TestKey())), c.encrypted);
        EXPECT_EQ(Str(CorvaneAdvNames::DecryptFilename(c.encrypted, c.marker, TestKey())), c.name);
    }
    // Standard Base64 of the same bytes reads as well.
    EXPECT_EQ(Str(CorvaneAdvNames::DecryptFilename("YOn+wQL9Phj6YHblYQwW3A==", kMarker, TestKey())), "a.txt");
    // Another marker gives another text for the same name.
    EXPECT_NE(Str(CorvaneAdvNames::EncryptFilename("a.txt", kParent, TestKey())), "YOn[wQL9Phj6YHblYQwW3A__");
}

TEST(CorvaneAdvNamesTest, UndecryptableOrUnsafeNamesAreRefused)
{
    // Valid Base64 of 15 bytes, which is no whole number of 16-byte blocks. This reaches the
    // length check rather than failing on the characters.
    const CStr fifteen = Base64EncodeStr(reinterpret_cast<const unsigned char*>("0123456789abcde"), 15, kBase64NamePad,
                                         kBase64NameChar62, kBase64NameChar63);
    // EncryptFilename takes these names without complaint, since the name check for writing sits
    // in GetObjectName. That makes it possible to build cipher texts that decrypt properly and are
    // refused for the name inside.
    const CStr dotDot = CorvaneAdvNames::EncryptFilename("..", kMarker, TestKey());
    const CStr slash = CorvaneAdvNames::EncryptFilename("x/../y", kMarker, TestKey());
    // The casts give the list one element type. The pointers belong to the CStr objects above,
    // which therefore have to outlive the loop.
    for (const char* text : {"abc", static_cast<const char*>(fifteen), static_cast<const char*>(dotDot),
                             static_cast<const char*>(slash)}) {
        SCOPED_TRACE(text);
        std::string message;
        EXPECT_EQ(ThrownCode([&] { CorvaneAdvNames::DecryptFilename(text, kMarker, TestKey()); }, &message),
                  xInvalidFilename);
        EXPECT_EQ(message, std::string("Invalid encrypted file name: ") + text);
    }
    // A block of zero bytes is an empty name, which the consistency check repairs
    // (16 zero bytes under the test key and kMarker).
    EXPECT_EQ(Str(CorvaneAdvNames::DecryptFilename("jqK3ylFnRb]q]EmQS0lgiQ__", kMarker, TestKey())), "");
}

TEST(CorvaneAdvNamesTest, MarkersAreTimeThenRandomHex)
{
    disktest::SettableClock clock(0x12345678);
    const CStr first = CorvaneAdvNames::CreateMarker();
    const CStr second = CorvaneAdvNames::CreateMarker();
    ASSERT_EQ(first.GetLength(), kAdvMarkerLength);
    // The time is written lowest byte first: 0x12345678 becomes 78 56 34 12. Plain text order of
    // markers is therefore not time order, which is why CompareMarkers exists.
    EXPECT_EQ(Str(first).substr(0, 8), "78563412");
    EXPECT_EQ(Str(first).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(Str(second).substr(0, 8), "78563412");
    EXPECT_NE(Str(first).substr(8), Str(second).substr(8));

    clock.Set(0x1000000FFLL);  // only the low 32 bits of the time
    EXPECT_EQ(Str(CorvaneAdvNames::CreateMarker()).substr(0, 8), "ff000000");
}

TEST(CorvaneAdvNamesTest, MarkersOrderByTheirSecondThenByTheirOtherDigits)
{
    const std::string zeros(24, '0');
    // The first eight digits are turned back into a second and compared first; the other 24 decide
    // between equal seconds. A marker of the layout has exactly 32 digits in lower case, so "A" or
    // a 33rd digit disqualifies a text. Two such texts are ordered by their characters.
    const struct {
        std::string a;
        std::string b;
        int expected;  // the sign
    } cases[] = {
        // Second 0xff against second 0x100: byte order would put the first last.
        {"ff000000" + zeros, "00010000" + zeros, -1},
        {"00010000" + std::string(23, '0') + "1", "00010000" + zeros, 1},
        {"00010000" + zeros, "00010000" + zeros, 0},
        // Texts that are no markers of the layout come before every marker.
        {"m1", "00000000" + zeros, -1},
        {"00010000" + std::string(24, 'A'), "00000000" + zeros, -1},
        {"00010000" + zeros + "0", "00000000" + zeros, -1},
        {"m1", "m2", -1},
        {"", "m1", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " against " + c.b);
        const int order = CorvaneAdvNames::CompareMarkers(c.a.c_str(), c.b.c_str());
        // Reduces the result to -1, 0 or 1, as only its sign is part of the contract. The reversed
        // call below must give the opposite sign, which sorting relies on.
        EXPECT_EQ(c.expected, (order > 0) - (order < 0));
        const int reverse = CorvaneAdvNames::CompareMarkers(c.b.c_str(), c.a.c_str());
        EXPECT_EQ(-c.expected, (reverse > 0) - (reverse < 0));
    }
}

TEST(CorvaneAdvNamesTest, AMarkerDrawnAfterAnotherOrdersAfterIt)
{
    disktest::SettableClock clock(0x12345678);  // written "78563412"
    // With the same second, the previous digits are raised, so "ffffffff" at their top stays in
    // place. If all 24 are "f" there is no room left, and the second itself moves on: 0x12345678
    // becomes 0x12345679, written "79563412". When the previous marker is ahead of the clock, its
    // second is kept and its digits are raised, as "55555555" shows.
    const struct {
        const char* label;
        std::string previous;
        const char* second;   // the new marker's first 8 digits
        const char* highTail;  // its next 8 digits, when they are known
    } cases[] = {
        {"none", "", "78563412", nullptr},
        {"no marker", "m1", "78563412", nullptr},
        {"an earlier second", "77563412" + std::string(24, 'f'), "78563412", nullptr},
        // The same second, digits that a fresh draw hardly ever passes: the previous digits
        // plus at most 2^64.
        {"the same second", "78563412" + std::string(8, 'f') + std::string(16, '0'), "78563412", "ffffffff"},
        {"the same second, digits at the top", "78563412" + std::string(24, 'f'), "79563412", nullptr},
        // A clock behind the one that drew the previous marker.
        {"a later second", "79563412" + std::string(8, '5') + std::string(16, '0'), "79563412", "55555555"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const CStr previous = c.previous.c_str();
        // The first row passes null, meaning that there is no earlier marker. The comparison at
        // the end then uses an empty text, which orders before every marker.
        const std::string marker = Str(CorvaneAdvNames::CreateMarkerAfter(c.previous.empty() ? nullptr : c.previous.c_str()));
        ASSERT_EQ(marker.size(), kAdvMarkerLength);
        EXPECT_EQ(marker.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(marker.substr(0, 8), c.second);
        if (c.highTail != nullptr) {
            EXPECT_EQ(marker.substr(8, 8), c.highTail);
        }
        EXPECT_GT(CorvaneAdvNames::CompareMarkers(marker.c_str(), previous), 0);
    }

    // Versions written one after another within one second keep ordering, each one new.
    std::set<std::string> seen;
    // The clock still stands at the same second, so the order of all these markers has to come
    // from their last 24 digits.
    CStr previous = CorvaneAdvNames::CreateMarker();
    for (int i = 0; i < 1000; ++i) {
        const CStr next = CorvaneAdvNames::CreateMarkerAfter(previous);
        ASSERT_GT(CorvaneAdvNames::CompareMarkers(next, previous), 0) << Str(previous) << " " << Str(next);
        ASSERT_EQ(Str(next).substr(0, 8), "78563412");
        // insert reports false for a text already present. This proves the markers distinct
        // without relying on CompareMarkers.
        ASSERT_TRUE(seen.insert(Str(next)).second);
        previous = next;
    }
}

TEST(CorvaneAdvNamesTest, DuplicateEntriesAreRenamedBeforeTheLastDotOfTheirName)
{
    // Only a dot after the last slash counts, so "/a.b/readme" gets "-m1" at its end instead of
    // inside the directory's name. In "/d/.profile" the sole dot is the first character, and the
    // addition goes in front of it.
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/a.txt", "/a-m1.txt"},       {"/a.b/x.y", "/a.b/x-m1.y"},       {"/a.b/readme", "/a.b/readme-m1"},
        {"/a.tar.gz", "/a.tar-m1.gz"}, {"/d/.profile", "/d/-m1.profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Str(CorvaneAdvNames::MakeDuplicateEntryPath(c.path, "m1")), c.expected);
    }
}

}  // namespace
