// CStr: copy-on-write, growth, the block cache and the string operations.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CStrMgr.h"
#include "CVException.h"

namespace {

// Builds the string from pointer and length, so text after an embedded NUL takes part in the
// comparison.
std::string Bytes(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

// Turns the heap bypass of the block cache off for one test, so that caching is visible.
class CacheOn {
public:
    // The old setting is read in the initializer list, before the body changes it.
    CacheOn() : m_Was(VelmorPoolsBypassed()) { VelmorSetPoolsBypassed(false); }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
    ~CacheOn() { VelmorSetPoolsBypassed(m_Was); }

private:
    bool m_Was;
};

}  // namespace

TEST(CStrTest, EmptyStringsShareTheEmptyDescriptor)
{
    CStr a;
    CStr b("");
    // Equal addresses, not just equal text, prove that both strings use one common buffer.
    EXPECT_EQ(a.GetString(), b.GetString());
    EXPECT_EQ(0u, a.GetLength());
    EXPECT_EQ(1u, a.GetAllocLength());
    EXPECT_STREQ("", (const char*)a);

    CStr c("text");
    c = "";
    EXPECT_EQ(a.GetString(), c.GetString()) << "assigning empty text releases the buffer";

    CStr d("longer text");
    unsigned capacity = d.GetAllocLength();
    d.Empty();
    EXPECT_EQ(0u, d.GetLength());
    EXPECT_EQ(capacity, d.GetAllocLength()) << "Empty keeps the capacity";
    EXPECT_NE(a.GetString(), d.GetString());

    // The u suffix picks the capacity constructor; a plain 0 would also convert to a null text
    // pointer. A capacity of 7 and the closing NUL make 8 bytes.
    CStr e(0u);
    EXPECT_EQ(7u, e.GetAllocLength()) << "the capacity constructor allocates even for 0";
}

TEST(CStrTest, CopiesShareUntilWritten)
{
    // The text gives the mutators below something to act on: an 'o' and a newline to replace, an
    // 'H' to trim on the left, and an 'e' and 'n' to trim on the right.
    CStr original("Hello World\nsecond line");
    using Mutator = void (*)(CStr&);
    // Each entry goes through a different writing method, and each of those must detach by itself.
    // A new mutating method needs a row here. Capitalize is preceded by MakeLower because the text
    // already starts with a capital.
    const std::vector<std::pair<const char*, Mutator>> mutators = {
        {"AddChar", [](CStr& s) { s.AddChar('!'); }},
        {"AddString", [](CStr& s) { s.AddString("more"); }},
        {"InsertAt", [](CStr& s) { s.InsertAt(2, "xy"); }},
        {"AddStringAtLeft", [](CStr& s) { s.AddStringAtLeft("pre"); }},
        {"TruncateAt", [](CStr& s) { s.TruncateAt(3); }},
        {"RemoveLeft", [](CStr& s) { s.RemoveLeft(2); }},
        {"RemoveRight", [](CStr& s) { s.RemoveRight(2); }},
        {"RemoveMiddle", [](CStr& s) { s.RemoveMiddle(1, 2); }},
        {"ReplaceChar", [](CStr& s) { s.Replace('o', '0', 0); }},
        {"ReplaceText", [](CStr& s) { s.Replace("\n", "|"); }},
        {"ReplaceRangeSameLength", [](CStr& s) { s.Replace(0u, 2u, "ab", 2u); }},
        {"ReplaceRangeOtherLength", [](CStr& s) { s.Replace(0u, 2u, "abc", 3u); }},
        {"MakeLower", [](CStr& s) { s.MakeLower(); }},
        {"MakeUpper", [](CStr& s) { s.MakeUpper(); }},
        {"Capitalize", [](CStr& s) { s.MakeLower(); s.Capitalize(); }},
        {"Trim", [](CStr& s) { s.Trim("en"); }},
        {"LTrim", [](CStr& s) { s.LTrim("H"); }},
        {"GetBuffer", [](CStr& s) { s.GetBuffer(100)[0] = 'J'; }},
        {"Empty", [](CStr& s) { s.Empty(); }},
        {"Format", [](CStr& s) { s.Format("%d", 5); }},
        {"AppendFormat", [](CStr& s) { s.AppendFormat("%s", "x"); }},
        {"SetKV", [](CStr& s) { s.SetKV("k", "v"); }},
        {"Compact", [](CStr& s) { s.Compact(0); }},
    };
    for (const auto& [name, mutate] : mutators) {
        CStr copy(original);
        // Without this check the test would prove nothing: two strings that were separate from the
        // start would pass the comparison after the change as well.
        EXPECT_EQ(original.GetString(), copy.GetString()) << name;
        mutate(copy);
        EXPECT_EQ("Hello World\nsecond line", Bytes(original)) << name;

        // Here the source of an assignment is changed instead of the copy. Three strings hold the
        // buffer at that moment, and the two that were not touched must keep their text.
        CStr other(original);
        CStr assigned;
        assigned = other;
        mutate(other);
        EXPECT_EQ("Hello World\nsecond line", Bytes(assigned)) << name << " (the other direction)";
    }
}

TEST(CStrTest, CopyOnWriteAcrossThreads)
{
    CStr shared("shared text that every thread copies");
    std::vector<std::thread> threads;
    // One slot per thread, so the counts need no lock; they are read after the joins.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&shared, &failures, t] {
            for (int i = 0; i < 2000; ++i) {
                CStr copy(shared);
                // The first write detaches the copy from the buffer that the other threads are
                // copying at the same time, so the count of holders goes up and down concurrently.
                copy.AddInt(t);
                copy.Replace("text", "TEXT");
                CStr second = copy;
                // Changes the second holder after the copy was shared again. If it wrote in place,
                // the comparison below would see capitals in the first one.
                second.MakeUpper();
                // Compares with freshly formatted text, so a mix-up between threads shows through
                // the number at the end as well.
                if (copy != CStr::FormatStatic("shared TEXT that every thread copies%d", t)) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(0, failures[t]) << "thread " << t;
    }
    EXPECT_EQ("shared text that every thread copies", Bytes(shared));
}

TEST(CStrTest, GrowthSequenceOfSingleByteAppends)
{
    CStr s;
    std::vector<unsigned> capacities;
    // Runs past 103487 characters so that the large steps checked below are reached.
    for (unsigned i = 0; i < 110000; ++i) {
        s.AddChar('a');
        // Records a capacity when it differs from the previous one, which turns 110000 appends
        // into a short list of growth steps.
        if (capacities.empty() || capacities.back() != s.GetAllocLength()) {
            capacities.push_back(s.GetAllocLength());
        }
    }
    // 7, 11, ... 1023 in steps of 4.
    ASSERT_GE(capacities.size(), 255u);
    // The last of these 255 steps is 7 + 4 * 254 = 1023.
    for (unsigned i = 0; i < 255; ++i) {
        ASSERT_EQ(7 + 4 * i, capacities[i]) << i;
    }
    // From 1027 on the numbers fit a growth by a tenth, rounded up until capacity + 1 divides by
    // 4: 1027 + 102 = 1129 becomes 1131, and 1131 + 113 = 1244 becomes 1247.
    const std::vector<unsigned> next = {1027, 1131, 1247, 1371};
    for (unsigned i = 0; i < next.size(); ++i) {
        EXPECT_EQ(next[i], capacities[255 + i]);
    }
    auto has = [&](unsigned c) { return std::find(capacities.begin(), capacities.end(), c) != capacities.end(); };
    // For large strings the step changes from a tenth to a half: 62719 + 6271 = 68990 becomes
    // 68991, but 68991 + 34495 = 103486 becomes 103487.
    EXPECT_TRUE(has(62719));
    EXPECT_TRUE(has(68991));
    EXPECT_TRUE(has(103487));
    for (size_t i = 1; i < capacities.size(); ++i) {
        EXPECT_EQ(3u, capacities[i] % 4) << "capacity + 1 is a multiple of 4";
    }
}

TEST(CStrTest, GrowthFromFullAndSharedStrings)
{
    struct Case {
        unsigned length;
        bool shared;
        unsigned expected;
    };
    // The unshared lengths are chosen so that length + 1 divides by 4, which leaves no spare byte:
    // 2003 + 200 = 2203 fits as it is, and 100003 + 50001 = 150004 becomes 150007. In the shared
    // case 2000 + 200 = 2200 becomes 2203.
    const Case cases[] = {{2003, false, 2203}, {100003, false, 150007}, {2000, true, 2203}};
    for (const Case& c : cases) {
        CStr s(std::string(c.length, 'x').c_str());
        ASSERT_EQ(c.length, s.GetLength());
        if (!c.shared) {
            ASSERT_EQ(c.length, s.GetAllocLength()) << "a full string";
        }
        // Declared outside the condition so that the second holder is still alive when the append
        // happens.
        CStr holder;
        if (c.shared) {
            holder = s;
        }
        // In the shared case the append needs a buffer of its own whether or not the old one has
        // room, and that new buffer gets the usual growth reserve.
        s.AddChar('y');
        EXPECT_EQ(c.expected, s.GetAllocLength()) << c.length;
    }
}

TEST(CStrTest, CompactFreePartialKeepsTheRequestedBlocks)
{
    CacheOn cache;
    // Empties the cache first, since blocks left by earlier tests would spoil the exact counts.
    CStr::CompactFree();
    {
        // The inner scope destroys the 300 strings at once, and their blocks go to the cache.
        // Vector growth in between adds no blocks, because it hands the same text on to the new
        // elements.
        std::vector<CStr> strings;
        for (int i = 0; i < 300; ++i) {
            strings.emplace_back("0123456789abcdefghijklmnopqrstu");  // 31 bytes: a 32-byte block
        }
    }
    EXPECT_EQ(300u, CStr::CachedBlockCount(32));
    // The argument is the number of blocks to keep, not the number to free.
    CStr::CompactFreePartial(200);
    EXPECT_EQ(200u, CStr::CachedBlockCount(32));
    {
        CStr reused("0123456789abcdefghijklmnopqrstu");
        EXPECT_EQ(199u, CStr::CachedBlockCount(32)) << "a new string takes its block from the cache";
    }
    // By now the reused block is back as well; a full compaction leaves nothing cached.
    CStr::CompactFree();
    EXPECT_EQ(0u, CStr::CachedBlockCount(32));
}

TEST(CStrTest, CompactShrinksAnOwnedBuffer)
{
    // 1000 characters and the NUL take 1001 bytes, rounded up to 1004, hence the capacity of 1003
    // below.
    CStr s(1000u);
    s = "abc";
    // The slack is 1003 - 3 = 1000, which is under the limit of 2000, so the buffer stays. With a
    // limit of 0 it shrinks to the smallest capacity, 7, rather than to 3.
    s.Compact(2000);
    EXPECT_EQ(1003u, s.GetAllocLength()) << "slack within the limit";
    s.Compact(0);
    EXPECT_EQ(7u, s.GetAllocLength());
    EXPECT_EQ("abc", Bytes(s));
}

TEST(CStrTest, AppendingAndConcatenating)
{
    CStr s("ab");
    s += 'c';
    s += "de";
    s += CStr("f");
    // The arguments are the source, an offset and a count: from offset 2, three characters, "234".
    // A count of 0 adds nothing.
    s.AddChars("0123456", 2, 3);
    s.AddChars("zzz", 0, 0);
    s.AddInt(-12);
    s.AddInt64(1099511627776L);
    s.AddUInt(4000000000u);
    EXPECT_EQ("abcdef234-12" "1099511627776" "4000000000", Bytes(s));

    CStr d;
    d.AddDouble(3.14159, 2);
    d.AddChar(' ');
    // Sixty decimals are asked for and 48 come out, so the precision is capped.
    d.AddDouble(1.0, 60);
    EXPECT_EQ("3.14 1." + std::string(48, '0'), Bytes(d));

    // Built one character at a time, because a text pointer would end at the NUL.
    CStr withNul;
    withNul.AddChar('a');
    withNul.AddChar(0);
    withNul.AddChar('b');
    CStr appended("x");
    // Appending a CStr goes by its stored length, so the NUL and the 'b' behind it arrive too.
    appended += withNul;
    EXPECT_EQ(std::string("xa\0b", 4), Bytes(appended));

    CStr self("abc");
    // Source and target are the same buffer, so the bytes must still be readable if the append has
    // to grow.
    self += self;
    // Takes "bc" from the string itself. The result has 8 characters, one more than the smallest
    // capacity of 7 holds, so the source can lie in a buffer that is being replaced.
    self.AddChars(self.GetString(), 1, 2);
    EXPECT_EQ("abcabcbc", Bytes(self));

    // With a char or a text pointer on the left the operator cannot be a member of CStr, so both
    // operand orders are tried.
    EXPECT_EQ("xyz", Bytes('x' + CStr("yz")));
    EXPECT_EQ("yzx", Bytes(CStr("yz") + 'x'));
    EXPECT_EQ("ab", Bytes(CStr("a") + "b"));
    EXPECT_EQ("ab", Bytes("a" + CStr("b")));
    EXPECT_EQ("ab", Bytes(CStr("a") + CStr("b")));

    CStr inserted("held");
    inserted.InsertAt(2, "XX");
    // A position past the end and a null text are ignored without an error. Position 6 further
    // down equals the length at that point and therefore appends.
    inserted.InsertAt(99, "nothing");
    inserted.InsertAt(0, nullptr);
    inserted.InsertAt(6, "!");
    EXPECT_EQ("heXXld!", Bytes(inserted));
    inserted.AddStringAtLeft(">");
    inserted.AddStringAtLeft(CStr("<"));
    EXPECT_EQ("<>heXXld!", Bytes(inserted));
}

TEST(CStrTest, ExtractingAndRemoving)
{
    CStr s("abcdef");
    // Starts with other text to show that the extraction replaces its target.
    CStr out("junk");
    s.GetMiddle(2, 3, out);
    EXPECT_EQ("cde", Bytes(out));
    // A count past the end is cut to what is there, and a start at the very end gives an empty
    // result.
    s.GetMiddle(4, 100, out);
    EXPECT_EQ("ef", Bytes(out));
    s.GetMiddle(6, 1, out);
    EXPECT_EQ("", Bytes(out));
    s.GetLeft(2, out);
    EXPECT_EQ("ab", Bytes(out));
    s.GetRight(2, out);
    EXPECT_EQ("ef", Bytes(out));

    CStr small("abc");
    small.GetRight(10, out);
    // When the whole string is asked for, the result shares the buffer instead of copying it.
    EXPECT_EQ(small.GetString(), out.GetString()) << "shares the whole string";

    struct Case {
        void (*op)(CStr&);
        const char* expected;
    };
    // Counts larger than the string are clamped: truncating at 30 changes nothing, removing 9 from
    // either end empties the string, and removing 50 from position 3 takes the rest.
    const Case cases[] = {
        {[](CStr& t) { t.TruncateAt(3); }, "abc"},
        {[](CStr& t) { t.TruncateAt(30); }, "abcdef"},
        {[](CStr& t) { t.RemoveLeft(2); }, "cdef"},
        {[](CStr& t) { t.RemoveLeft(9); }, ""},
        {[](CStr& t) { t.RemoveRight(2); }, "abcd"},
        {[](CStr& t) { t.RemoveRight(9); }, ""},
        {[](CStr& t) { t.RemoveMiddle(1, 2); }, "adef"},
        {[](CStr& t) { t.RemoveMiddle(3, 50); }, "abc"},
    };
    for (const Case& c : cases) {
        CStr t("abcdef");
        c.op(t);
        EXPECT_EQ(c.expected, Bytes(t));
    }
}

TEST(CStrTest, SearchingAndComparing)
{
    CStr s("a/b/c");
    // The slashes are at 1 and 3. A start of -1 means the end of the string, and otherwise the
    // search runs leftwards from the given index.
    EXPECT_EQ(3, s.ReverseFind('/', -1));
    EXPECT_EQ(1, s.ReverseFind('/', 2));
    // Index 5 equals the length and is not a valid start, so nothing is found.
    EXPECT_EQ(-1, s.ReverseFind('/', 5));
    EXPECT_EQ(3, CStr("abab").Find("b", 2));
    EXPECT_EQ(-1, CStr("abab").Find("b", 4));
    // An empty text is found where the search begins.
    EXPECT_EQ(0, CStr("abab").Find("", 0));
    EXPECT_EQ(2, CStr("xxAbC").FindNoCase("abc"));
    EXPECT_EQ(3, CStr("abab").Find('b', 2));
    EXPECT_TRUE(CStr("Hello").ContainsNoCase("ELL"));
    EXPECT_FALSE(CStr("Hello").Contains("ELL"));

    // The results are exactly -1 and 1, not a difference of characters, and callers may compare
    // with them.
    EXPECT_EQ(-1, CStr("abc").Compare("abd"));
    EXPECT_EQ(1, CStr("abd").Compare("abc"));
    EXPECT_EQ(0, CStr("ABC").CompareNoCase("abc"));
    // The fourth characters differ, but the comparison ends after three.
    EXPECT_EQ(0, CStr("ABCx").CompareNoCaseWithLen("abcy", 3));
    EXPECT_TRUE(CStr("a") < CStr("b"));

    // "a", NUL, "b" against "a", NUL, "c": a comparison that stops at the NUL would call these
    // equal.
    CStr withNul;
    withNul.AddChar('a');
    withNul.AddChar(0);
    withNul.AddChar('b');
    CStr other;
    other.AddChar('a');
    other.AddChar(0);
    other.AddChar('c');
    EXPECT_FALSE(withNul == other) << "equality covers the whole length";
    EXPECT_FALSE(withNul == "a") << "lengths differ";
    // The cast selects the text overload; a null pointer compares as unequal instead of being
    // read.
    EXPECT_FALSE(CStr("a") == (const char*)nullptr);
    EXPECT_TRUE(CStr("a") != "b");
    EXPECT_TRUE("a" == CStr("a"));

    EXPECT_FALSE(CStr().StartsWith('a'));
    // An empty string has no last character, so the check must not look in front of the first one.
    EXPECT_FALSE(CStr().EndsWith('a'));
    EXPECT_TRUE(CStr("abc").StartsWith(""));
    EXPECT_TRUE(CStr("abc").StartsWithNoCase("AB"));
    EXPECT_TRUE(CStr("abc").EndsWith("bc"));
    // A suffix longer than the string has to be refused before the start of the comparison is
    // computed, or the subtraction would go below zero.
    EXPECT_FALSE(CStr("abc").EndsWith("abcd"));
}

TEST(CStrTest, Replacing)
{
    CStr lines("first\nsecond");
    EXPECT_EQ(1, lines.Replace("\n", "|"));
    EXPECT_EQ("first|second", Bytes(lines));
    // An empty pattern would match at every position, so it counts as no match.
    EXPECT_EQ(0, lines.Replace("", "x"));
    EXPECT_EQ(0, lines.Replace("absent", "x"));

    CStr segments;
    segments.SetKV("key", "a-b");
    segments.SetKV("other", "-b-");
    // The replacement covers all segments between NULs. It contains the pattern itself, so
    // inserted text must not be searched again: three matches add 2 bytes each, giving 24.
    EXPECT_EQ(3, segments.Replace("-", "<->"));
    EXPECT_EQ(std::string("key\0a<->b\0other\0<->b<->\0", 24), Bytes(segments));

    CStr shrink("aXXbXXc");
    EXPECT_EQ(2, shrink.Replace("XX", ""));
    EXPECT_EQ("abc", Bytes(shrink));

    CStr chars("banana");
    // "banana" has an 'a' at 1, 3 and 5; starting at 2 leaves the first one alone.
    EXPECT_EQ(2, chars.Replace('a', 'o', 2));
    EXPECT_EQ("banono", Bytes(chars));
    EXPECT_EQ(0, CStr().Replace('a', 'b', 5));
    // A start equal to the length throws, yet on an empty string the start is not checked and the
    // result is 0.
    EXPECT_THROW(chars.Replace('a', 'b', 6), CVException);

    CStr range("abcdef");
    // Arguments are position, count, new text and its length limit. The text ends after "XY", so
    // the limit of 5 has no effect; in the next call the limit of 4 cuts "long text" to "long".
    range.Replace(1u, 2u, "XY", 5u);
    EXPECT_EQ("aXYdef", Bytes(range));
    range.Replace(1u, 2u, "long text", 4u);
    EXPECT_EQ("alongdef", Bytes(range));
    range.Replace(0u, 1u, "", 3u);
    EXPECT_EQ("longdef", Bytes(range));
    // A count of 0 replaces nothing, so this form cannot be used to insert.
    range.Replace(0u, 0u, "ignored", 3u);
    EXPECT_EQ("longdef", Bytes(range));
    // 5 + 3 reaches past the length of 7. The next call shows that a position equal to the length
    // is refused even with a count of 0.
    EXPECT_THROW(range.Replace(5u, 3u, "x", 1u), CVException);
    EXPECT_THROW(range.Replace(7u, 0u, "x", 1u), CVException);

    // Single quotes are doubled and nothing else in this text changes.
    EXPECT_EQ("it''s ''ok''", Bytes(CStr("it's 'ok'").BreakoutForSQL()));
}

TEST(CStrTest, CaseAndTrimming)
{
    CStr s("MiXeD 1");
    s.MakeLower();
    EXPECT_EQ("mixed 1", Bytes(s));
    s.MakeUpper();
    EXPECT_EQ("MIXED 1", Bytes(s));
    s.MakeLower();
    s.Capitalize();
    EXPECT_EQ("Mixed 1", Bytes(s));

    CStr spaces("    ");
    // The return value is the number of characters removed; with nothing but blanks the scan has
    // to stop at the end of the string.
    EXPECT_EQ(4u, spaces.LTrim(" "));
    EXPECT_EQ("", Bytes(spaces));

    CStr t("\t padded \t ");
    // Works on the right end and stops at the tab. AllTrim with a set then strips both ends.
    t.Trim();
    EXPECT_EQ("\t padded \t", Bytes(t)) << "without a set only spaces go";
    t.AllTrim(" \t");
    EXPECT_EQ("padded", Bytes(t));
    CStr l("  x  ");
    EXPECT_EQ(2u, l.LTrim());
    EXPECT_EQ("x  ", Bytes(l));
}

TEST(CStrTest, BuffersAndCopies)
{
    CStr s;
    char* buffer = s.GetBuffer(20);
    strcpy(buffer, "written");
    // After a direct write the string does not know its length; without an argument ReleaseBuffer
    // takes it from the NUL that strcpy wrote.
    s.ReleaseBuffer();
    EXPECT_EQ("written", Bytes(s));
    s.GetBuffer(20);
    // The text survived the second GetBuffer, and the explicit length cuts it to three characters.
    s.ReleaseBuffer(3);
    EXPECT_EQ("wri", Bytes(s));

    char small[4];
    // The size includes the closing NUL, so four bytes hold three characters.
    CStr("abcdef").CopyTo(small, sizeof small);
    EXPECT_STREQ("abc", small);
    EXPECT_EQ('f', CStr("abcdef").GetLastChar());
    EXPECT_EQ(0, CStr().GetLastChar());

    CStr assigned("abc");
    const char* before = assigned.GetString();
    assigned = "xy";
    EXPECT_EQ(before, assigned.GetString()) << "an owned buffer that fits is reused";
    CStr copy(assigned);
    // The buffer is shared now, so the reuse seen above must not happen: writing in place would
    // change the copy.
    assigned = "zz";
    EXPECT_EQ("xy", Bytes(copy));
}

TEST(CStrTest, FailuresThrowStringErrors)
{
    // The throwing helper also prints its details; capturing lets the test check that text
    // exactly, without a newline at the end.
    testing::internal::CaptureStdout();
    try {
        CStr::ThrowBadIndex();
        FAIL();
    } catch (const CVException& e) {
        EXPECT_EQ(xFailed, e.code);
        EXPECT_EQ("CStr error (2)", Bytes(e.errorDetails));
    }
    EXPECT_EQ("CStr error (2)", testing::internal::GetCapturedStdout());
}

// Lengths are 32-bit. Nothing here allocates more than a few hundred KiB: each case asks for a
// length past the limit from a small string, which must be refused before any byte is written.
TEST(CStrTest, LengthsPastTheLimitAreRefused)
{
    struct Sum {
        size_t a, b;
        bool fits;
    };
    // The sums are 64-bit. 2^31 + 2^31 would be 0 in 32 bits, and the last pair wraps even in 64
    // bits, so adding first and comparing afterwards is not enough.
    const Sum sums[] = {
        {CStr::kMaxLength, 0, true},
        {CStr::kMaxLength - 10, 10, true},
        {CStr::kMaxLength, 1, false},
        {CStr::kMaxLength + 1ULL, 0, false},
        {1ULL << 31, 1ULL << 31, false},
        {~size_t(0), ~size_t(0), false},
    };
    for (const Sum& s : sums) {
        if (s.fits) {
            EXPECT_EQ(s.a + s.b, CStr::CheckedLength(s.a, s.b));
        } else {
            EXPECT_THROW(CStr::CheckedLength(s.a, s.b), CVException) << s.a << " + " << s.b;
        }
    }

    // Runs an operation that must be refused with the overflow code, then compares the string with
    // its earlier content, so a partial write would be noticed.
    auto expectRefused = [](const char* what, CStr& s, const std::function<void()>& operation) {
        std::string before = Bytes(s);
        try {
            operation();
            ADD_FAILURE() << what << " was not refused";
        } catch (const CVException& e) {
            EXPECT_EQ(xBufferOverflow, e.code) << what;
            EXPECT_NE(std::string::npos, Bytes(e.errorDetails).find("longer than a string can hold")) << what;
        }
        EXPECT_EQ(before, Bytes(s)) << what << " changed the string";
    };
    CStr s("abc");
    // The source is far shorter than the count claims, so the refusal has to come before any
    // reading as well.
    expectRefused("appending past the limit", s, [&] { s.CoreAddChars("x", CStr::kMaxLength); });
    // 3 + 4294967295 wraps to 2 in 32 bits, which would look like a string that fits.
    expectRefused("appending a wrapping count", s, [&] { s.CoreAddChars("x", 0xFFFFFFFFu); });
    // Taken as unsigned, -1 becomes 4294967295.
    expectRefused("a negative buffer size", s, [&] { s.GetBuffer(-1); });
    expectRefused("a buffer past the limit", s, [&] { s.Buffer(CStr::kMaxLength + 1); });
    // Here the constructor is what throws; the string passed along is merely a bystander.
    expectRefused("a capacity past the limit", s, [&] { CStr big(0xFFFFFFFFu); });

    // 65536 occurrences of "a", each replaced by 65537 bytes, make 2^32 + 65536 bytes: a length
    // that wraps to the original one in 32 bits.
    CStr many(std::string(65536, 'a').c_str());
    std::string longer(65537, 'b');
    expectRefused("a replacement past the limit", many, [&] { many.Replace("a", longer.c_str()); });
    // Uses the string that was just refused: 65536 letters hold 32768 pairs.
    EXPECT_EQ(32768, many.Replace("aa", "b")) << "a replacement that fits still works";
    EXPECT_EQ(std::string(32768, 'b'), Bytes(many));
}

// The cache trim peeks at the free-list heads without the arbiter while other threads push and
// pop them under it. Run under ThreadSanitizer, this shows that every access is atomic; in any
// build, the cache stays consistent (blocks come back, none is lost or handed out twice).
TEST(CStrTest, CacheTrimRacesWithAllocation)
{
    CacheOn cache;
    CStr::CompactFree();
    std::atomic<bool> stop(false);
    std::thread trimmer([&] {
        while (!stop.load()) {
            // Keeps two blocks per call, so the trimmer cuts lists that the workers are filling
            // and draining.
            CStr::CompactFreePartial(2);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([t] {
            for (int round = 0; round < 2000; ++round) {
                std::vector<CStr> strings;
                for (int i = 0; i < 8; ++i) {
                    // Lengths run from 3 to 39 in steps of 4. The ranges of the three workers
                    // overlap, so they compete for the same free lists.
                    strings.emplace_back(std::string(static_cast<size_t>(4 * (i + t) + 3), 'x').c_str());
                }
                for (int i = 0; i < 8; ++i) {
                    // The eight strings are alive together here, so a block given out twice could
                    // show up as a wrong length. A failed ASSERT ends this worker, not the whole
                    // test.
                    ASSERT_EQ(static_cast<unsigned>(4 * (i + t) + 3), strings[i].GetLength());
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Set after the workers have finished, so that trimming goes on for as long as they allocate.
    stop = true;
    trimmer.join();
    // With the other threads gone, a trim to 0 must bring the counts to exactly 0; lost or doubled
    // bookkeeping would leave a remainder.
    CStr::CompactFreePartial(0);
    EXPECT_EQ(0u, CStr::CachedBlockCount(8));
    EXPECT_EQ(0u, CStr::CachedBlockCount(32));
}
