// VelmorStringArray and CStr::Split: copies, joining, searching and the cutting rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CStrMgr.h"
#include "VelmorStringArray.h"

namespace {

// Pins down how text is cut into pieces and how the string array copies, searches, joins and
// removes its strings. Most expectations flatten an array into a std::vector, so one comparison
// covers count, order and every byte, and an empty slot shows up as "<null>" instead of being
// dereferenced. The split tests are table-driven, with one table for the form that returns a new
// array and one for the form that fills a caller's CStr array.
std::vector<std::string> Strings(const VelmorStringArray& array)
{
    std::vector<std::string> out;
    for (int i = 0; i < array.Count(); ++i) {
        const CStr* s = array.GetAt(i);
        out.push_back(s != nullptr ? std::string(s->GetString(), s->GetLength()) : std::string("<null>"));
    }
    return out;
}

VelmorStringArray Make(std::vector<const char*> texts)
{
    VelmorStringArray array(4, 25);
    for (const char* text : texts) {
        array.Append(text);
    }
    return array;
}

}  // namespace

TEST(CStrSplitTest, CutsAtEverySeparatorByte)
{
    struct Case {
        const char* text;
        const char* separators;
        bool keepEmpty;
        std::vector<std::string> pieces;
    };
    // The separators are a set of single bytes, not one string. With keepEmpty, n separators give
    // n + 1 pieces, so the three commas in "a,,b," give four; without it, empty pieces vanish and
    // an empty text gives none. Null or empty separators leave the text whole.
    const Case cases[] = {
        {"a,,b,", ",", false, {"a", "b"}},
        {"a,,b,", ",", true, {"a", "", "b", ""}},
        {",a", ",", true, {"", "a"}},
        {"", ",", true, {""}},
        {"", ",", false, {}},
        {"one two;three", " ;", false, {"one", "two", "three"}},
        {"no separator", ",", false, {"no separator"}},
        {",,,", ",", false, {}},
        {"a,b", "", false, {"a,b"}},
        {"a,b", nullptr, false, {"a,b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" keepEmpty=" << c.keepEmpty);
        // Split returns a heap array that the caller must delete.
        std::unique_ptr<VelmorStringArray> pieces(CStr(c.text).Split(c.separators, c.keepEmpty));
        EXPECT_EQ(c.pieces, Strings(*pieces));
    }
}

TEST(CStrSplitTest, EmbeddedNulsAreOrdinaryBytes)
{
    CStr text;
    text.CoreAddChars("a\0b,c", 5);
    std::unique_ptr<VelmorStringArray> pieces(text.Split(",", false));
    EXPECT_EQ((std::vector<std::string>{std::string("a\0b", 3), "c"}), Strings(*pieces));
}

TEST(CStrSplitTest, ArrayFormLeavesTheRestInTheLastPiece)
{
    struct Case {
        const char* text;
        int maxPieces;
        bool keepEmpty;
        std::vector<std::string> pieces;
    };
    // Once only one slot is left, it takes the rest of the text uncut, separators included.
    // Skipped empty pieces use no slot: "a,,b," with 3 slots gives "a" and "b" without keepEmpty,
    // but "a", "" and "b," with it. An empty remainder is dropped too, so "a," fills one slot of
    // two.
    const Case cases[] = {
        {"a,,b,", 2, false, {"a", ",b,"}},
        {"a,,b,", 2, true, {"a", ",b,"}},
        {"a,,b,", 3, true, {"a", "", "b,"}},
        {"a,,b,", 3, false, {"a", "b"}},
        {"a,b,c,d", 3, false, {"a", "b", "c,d"}},
        {"a,,b,", 8, false, {"a", "b"}},
        {"a,,b,", 1, false, {"a,,b,"}},
        {"a,", 2, false, {"a"}},
        {"a,b", 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" max=" << c.maxPieces << " keepEmpty=" << c.keepEmpty);
        CStr pieces[8];
        int count = CStr(c.text).Split(",", pieces, c.maxPieces, c.keepEmpty);
        // Must stop on a mismatch, because count bounds the indexing of both arrays below.
        ASSERT_EQ(static_cast<int>(c.pieces.size()), count);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(c.pieces[i], std::string(pieces[i].GetString(), pieces[i].GetLength()));
        }
        for (int i = count; i < 8; ++i) {
            EXPECT_TRUE(pieces[i].IsEmpty()) << "piece " << i << " untouched";
        }
    }
}

TEST(VelmorStringArrayTest, JoinPutsTheSeparatorBetweenNeighbours)
{
    EXPECT_STREQ("a, b, c", Make({"a", "b", "c"}).Join(", "));
    EXPECT_STREQ("only", Make({"only"}).Join(", "));
    EXPECT_STREQ("", Make({}).Join(", "));
    EXPECT_STREQ("ab", Make({"a", "b"}).Join(""));
}

TEST(VelmorStringArrayTest, IndexOfIsExactAndFindsTheFirst)
{
    VelmorStringArray array = Make({"Alpha", "beta", "alpha", "beta"});
    EXPECT_EQ(2, array.IndexOf("alpha"));
    EXPECT_EQ(0, array.IndexOf("Alpha"));
    // "beta" sits at 1 and 3, and the lower index wins.
    EXPECT_EQ(1, array.IndexOf("beta"));
    EXPECT_EQ(-1, array.IndexOf("ALPHA"));
    EXPECT_EQ(-1, array.IndexOf("alph"));
    EXPECT_EQ(-1, array.IndexOf(nullptr));
    EXPECT_TRUE(array.Contains("beta"));
    EXPECT_FALSE(array.Contains("gamma"));

    CStr withNul;
    // A C string comparison would stop at the zero byte and take this for "x".
    withNul.CoreAddChars("x\0y", 3);
    array.Append(withNul);
    EXPECT_EQ(-1, array.IndexOf("x")) << "same length required";
}

TEST(VelmorStringArrayTest, CopiesAreDeepAndAssignmentReplaces)
{
    VelmorStringArray empty(0, 25);
    VelmorStringArray copyOfEmpty(empty);
    EXPECT_EQ(0, copyOfEmpty.Count());
    // A copy of an array created with size 0 must still be able to grow; Append returns the new
    // element's index.
    EXPECT_EQ(0, copyOfEmpty.Append("grown"));
    EXPECT_EQ((std::vector<std::string>{"grown"}), Strings(copyOfEmpty));

    VelmorStringArray source = Make({"a", "b"});
    VelmorStringArray copy(source);
    // Changing the copy's string in place would also change the source if the two shared pointers.
    copy.GetAt(0)->AddString("!");
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Strings(source));
    EXPECT_EQ((std::vector<std::string>{"a!", "b"}), Strings(copy));

    VelmorStringArray target = Make({"x", "y", "z"});
    target = source;
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Strings(target));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Strings(source));
    VelmorStringArray& sameArray = target;  // through a reference, as self-assignment happens in real code
    // An assignment that cleared the target before copying would destroy its own source here.
    target = sameArray;
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Strings(target)) << "self-assignment keeps the strings";

    VelmorArray<CStr, VNullMutex> plain(false, 2, 25);
    CStr one("one");
    // plain stores the address of a local CStr, so it must not delete its elements.
    plain.Append(&one);
    plain.Append(nullptr);
    VelmorStringArray fromPlain(plain);
    EXPECT_EQ((std::vector<std::string>{"one", "<null>"}), Strings(fromPlain));
    EXPECT_NE(&one, fromPlain.GetAt(0)) << "a copy, not the other's string";
    // A null slot joins as empty text but still gets its separator, hence the trailing comma.
    EXPECT_STREQ("one,", fromPlain.Join(","));
    // CopyHelper appends instead of replacing: 2 strings plus 2 more make 4.
    fromPlain.CopyHelper(plain);
    EXPECT_EQ(4, fromPlain.Count());

    VelmorStringArray nulls(1, 25);
    // The cast picks the text overload, which stores an empty string; the null pointer appended to
    // plain above stayed a null slot.
    nulls.Append(static_cast<const char*>(nullptr));
    EXPECT_EQ((std::vector<std::string>{""}), Strings(nulls)) << "a null text appends the empty string";
}

TEST(VelmorStringArrayTest, RemoveAtDeletesTheString)
{
    VelmorStringArray array = Make({"a", "b", "c"});
    // The array deletes the string itself, so there is no pointer to hand back, and later strings
    // move down one place.
    EXPECT_EQ(nullptr, array.RemoveAt(1));
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), Strings(array));
    array.Clear(false);
    EXPECT_EQ(0, array.Count());
}
