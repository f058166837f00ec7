// BlockAllocator and StringDeDuper: block sizes, reuse after a reset, expansion in place,
// alignment, string copies and interning.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "BlockAllocator.h"
#include "CStrMgr.h"
#include "StringDeDuper.h"

namespace {

// The modulus is zero only when the address is a multiple of the strictest fundamental alignment,
// so a block that passes can hold any ordinary object.
bool Aligned(const void* p)
{
    return reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t) == 0;
}

// Needs the full alignment that Alloc promises. Placement new into a less aligned address would be
// undefined behaviour, which makes this type a practical check next to the address arithmetic.
struct alignas(std::max_align_t) Record {
    long double wide;
    int number;
};

}  // namespace

TEST(BlockAllocatorTest, LargeRequestsGetBlocksOfThreeTimesTheirSize)
{
    BlockAllocator arena(100);
    EXPECT_EQ(0, arena.BlockCount()) << "no memory before the first allocation";

    // 150 exceeds the block size of 100, so the block gets 3 * 150 = 450 bytes, and 450 - 150 =
    // 300 remain for later requests.
    char* big = static_cast<char*>(arena.Alloc(150));
    ASSERT_NE(nullptr, big);
    EXPECT_EQ(1, arena.BlockCount());
    EXPECT_EQ(450, arena.BlockCapacity(0));
    EXPECT_EQ(300, arena.Remaining());

    char* small = static_cast<char*>(arena.Alloc(32));
    EXPECT_EQ(1, arena.BlockCount()) << "served from the rest of the large block";
    // A lower bound rather than an exact address, because alignment padding may lie between the
    // end of the 150 bytes and the next allocation.
    EXPECT_GE(small, big + 150);
    EXPECT_LT(small, big + 450);

    // 280 bytes fit neither in the rest of block 0 nor in the block size: a block of three
    // times the request.
    arena.Alloc(280);
    EXPECT_EQ(2, arena.BlockCount());
    EXPECT_EQ(840, arena.BlockCapacity(1));

    // Block 1 holds 840 bytes. After 280 + 90 + 90 at most 380 are left, less any padding, so the
    // two small requests fit and the following 400 does not.
    arena.Alloc(90);
    arena.Alloc(90);
    EXPECT_EQ(2, arena.BlockCount());
    arena.Alloc(400);  // more than block 1 has left: its rest is abandoned
    EXPECT_EQ(3, arena.BlockCount());
    EXPECT_EQ(1200, arena.BlockCapacity(2));
    // Ten bytes would still fit in the rest of block 1, but the allocator only looks at the
    // current block and those after it.
    arena.Alloc(10);
    EXPECT_EQ(2, arena.CurrentBlockIndex()) << "the abandoned rest is not used again";
}

TEST(BlockAllocatorTest, OrdinaryRequestsFillBlocksOfTheBlockSize)
{
    BlockAllocator arena(64);
    // 48 is a multiple of the usual 16-byte maximum alignment, so no padding follows and the
    // second allocation starts exactly 48 bytes on. 48 + 16 then fills the block to the last byte.
    void* first = arena.Alloc(48);
    EXPECT_EQ(64, arena.BlockCapacity(0));
    EXPECT_EQ(16, arena.Remaining());
    void* second = arena.Alloc(16);
    EXPECT_EQ(static_cast<char*>(first) + 48, second) << "allocations follow one another";
    EXPECT_EQ(0, arena.Remaining());
    // A single byte no longer fits. As it is below the block size, the new block has the ordinary
    // 64 bytes and not three times the request.
    arena.Alloc(1);
    EXPECT_EQ(2, arena.BlockCount());
    EXPECT_EQ(64, arena.BlockCapacity(1));
}

TEST(BlockAllocatorTest, EveryAllocationIsAlignedForAnyObject)
{
    BlockAllocator arena(1000);
    // Each string takes 4 bytes with its terminator and the sizes run from 1 to 13, so Alloc keeps
    // starting from unaligned positions and has to round up.
    for (int i = 0; i < 200; ++i) {
        arena.StrDup("odd");  // packed strings in between
        void* p = arena.Alloc(static_cast<unsigned long>(i % 13 + 1));
        ASSERT_TRUE(Aligned(p)) << "allocation " << i;
    }
    void* room = arena.Alloc(sizeof(Record));
    Record* record = new (room) Record{1.5L, 7};
    EXPECT_EQ(7, record->number);
    // The arena owns the memory, so the object is ended by an explicit destructor call and never
    // by delete.
    record->~Record();

    char* a = arena.StrDup("ab");
    char* b = arena.StrDup("cd");
    EXPECT_EQ(a + 3, b) << "strings are packed, not padded";
}

TEST(BlockAllocatorTest, ResetKeepsBlocksAndReusesThemInOrder)
{
    BlockAllocator arena(100);
    // Each block of 100 has 20 bytes left after an 80-byte request, so three requests make three
    // blocks.
    void* first = arena.Alloc(80);
    arena.Alloc(80);
    arena.Alloc(80);
    ASSERT_EQ(3, arena.BlockCount());

    arena.Reset(false);
    EXPECT_EQ(3, arena.BlockCount()) << "no block freed";
    EXPECT_EQ(first, arena.Alloc(80)) << "the first block is current again";
    // The 20 bytes left in block 0 are too few, so the allocator steps on to the kept block 1
    // instead of creating one.
    arena.Alloc(80);
    EXPECT_EQ(1, arena.CurrentBlockIndex());
    arena.Alloc(250);  // block 2 (100 bytes) is too small: grown, not replaced
    EXPECT_EQ(3, arena.BlockCount());
    EXPECT_EQ(2, arena.CurrentBlockIndex());
    EXPECT_EQ(750, arena.BlockCapacity(2));
    EXPECT_EQ(500, arena.Remaining());
    // Only 500 bytes remain in block 2 and no kept block follows it.
    arena.Alloc(600);
    EXPECT_EQ(4, arena.BlockCount()) << "past the kept blocks, a new one is chained";

    arena.Reset(true);
    EXPECT_EQ(0, arena.BlockCount());
    EXPECT_EQ(0, arena.Remaining());
    EXPECT_NE(nullptr, arena.Alloc(10));
    EXPECT_EQ(100, arena.BlockCapacity(0)) << "the block size stays";
}

TEST(BlockAllocatorTest, AttemptExpandLengthensOnlyTheLatestAllocation)
{
    BlockAllocator arena(64);
    char* text = arena.StrDup("abc");
    // The second argument is the number of extra bytes, not the new total. "abc" takes 4 bytes, so
    // after adding 3 and 10 the rest is 64 - 17 = 47.
    EXPECT_TRUE(arena.AttemptExpand(text, 3));
    EXPECT_TRUE(arena.AttemptExpand(text, 10)) << "again, while room remains";
    int left = arena.Remaining();
    EXPECT_FALSE(arena.AttemptExpand(text, left + 1)) << "more than the rest";
    EXPECT_TRUE(arena.AttemptExpand(text, left));
    EXPECT_EQ(0, arena.Remaining());
    // A negative amount is refused although it would need no room, so this call cannot shrink an
    // allocation.
    EXPECT_FALSE(arena.AttemptExpand(text, -1));

    BlockAllocator other(64);
    char* earlier = other.StrDup("first");
    char* later = other.StrDup("second");
    EXPECT_FALSE(other.AttemptExpand(earlier, 1)) << "another allocation came after it";
    EXPECT_TRUE(other.AttemptExpand(later, 1));
    // "second" and its terminator take 7 bytes, and the expansion makes 8. The two copied bytes
    // are the exclamation mark, written over the old terminator at offset 6, and a new terminator
    // at offset 7.
    memcpy(later + 6, "!", 2);
    char* next = other.StrDup("x");
    EXPECT_EQ(later + 8, next) << "the expanded allocation stays contiguous";
    EXPECT_STREQ("second!", later);

    void* record = other.Alloc(8);
    EXPECT_TRUE(other.AttemptExpand(record, 8)) << "an aligned allocation expands in place too";
    EXPECT_FALSE(other.AttemptExpand(nullptr, 0));

    // The block itself is kept, so the old address still lies inside the arena, but a reset
    // forgets which allocation was the latest.
    other.Reset(false);
    EXPECT_FALSE(other.AttemptExpand(record, 1)) << "an allocation from before a reset";
}

TEST(BlockAllocatorTest, StringCopies)
{
    BlockAllocator arena(32);
    // The cast selects the overload for plain text, since StrDup also accepts a CStr.
    const char* empty = arena.StrDup(static_cast<const char*>(nullptr));
    EXPECT_STREQ("", empty);
    EXPECT_EQ(0, arena.BlockCount()) << "the empty string of a null text is not in the arena";
    EXPECT_STREQ("", arena.StrDupN(nullptr, 5));

    // The count is an upper limit: copying ends at the terminator or at the count, whichever comes
    // first, and the result is terminated even for a count of 0.
    EXPECT_STREQ("abc", arena.StrDupN("abcdef", 3));
    EXPECT_STREQ("abcdef", arena.StrDupN("abcdef", 100));
    EXPECT_STREQ("", arena.StrDupN("abcdef", 0));

    std::string longText(100, 'q');
    EXPECT_EQ(longText, arena.StrDup(longText.c_str()));

    CStr withNul;
    // The length is passed explicitly, because the literal has a zero byte at index 2 that would
    // otherwise end it.
    withNul.CoreAddChars("ab\0cd", 5);
    int before = arena.Remaining();
    char* copy = arena.StrDup(withNul);
    EXPECT_STREQ("ab", copy) << "up to the first zero byte";
    // The CStr overload reserves by stored length, 5 + 1 = 6 bytes, although the copy reads as two
    // characters.
    EXPECT_EQ(before - 6, arena.Remaining()) << "room for the full length plus one";
}

TEST(StringDeDuperTest, EqualStringsShareOneCopy)
{
    BlockAllocator arena(256);
    StringDeDuper names;
    // Two separate buffers with equal text, so equal results can only come from comparing
    // contents, not addresses.
    std::string first = "element", second = "element";
    const char* a = names.GetString(first.c_str(), &arena);
    const char* b = names.GetString(second.c_str(), &arena);
    EXPECT_EQ(a, b);
    EXPECT_NE(first.c_str(), a) << "the copy lives in the arena";
    EXPECT_STREQ("element", a);

    const char* upper = names.GetString("Element", &arena);
    EXPECT_NE(a, upper) << "letter case makes a second entry";
    EXPECT_EQ(2, names.Count());
    EXPECT_EQ(nullptr, names.GetString(nullptr, &arena));

    // Enough names to fill several pool blocks and share buckets.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 700; ++i) {
            std::string name = "attr" + std::to_string(i);
            const char* interned = names.GetString(name.c_str(), &arena);
            ASSERT_STREQ(name.c_str(), interned);
            // Passing an interned pointer back in must find its own entry and return the same
            // address, not make a copy of the copy.
            ASSERT_EQ(interned, names.GetString(interned, &arena));
        }
    }
    // 700 names plus the two spellings of "element". The second round and the null lookup add
    // nothing.
    EXPECT_EQ(702, names.Count());
}
