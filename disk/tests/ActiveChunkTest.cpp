// Tests of the in-memory chunk model: the bytes and block records a chunk assembles, lookups by
// hash, clearing, the 32-bit size limit, and the reuse of block records through the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ActiveChunk.h"
#include "DiskTestUtil.h"
#include "VelmorDebug.h"

using disktest::ThrownCode;

namespace {

struct Hash {
    unsigned char bytes[kBlockHashLength];
};

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Two seeds that differ
// modulo 256 give hashes that differ in every byte, so the seeds used side by side here cannot
// collide by accident.
Hash MakeHash(unsigned char seed)
{
    Hash hash;
    for (int i = 0; i < kBlockHashLength; ++i) {
        hash.bytes[i] = static_cast<unsigned char>(seed + i * 7);
    }
    return hash;
}

// The length is passed explicitly because chunk data may hold NULs, where a conversion from the
// bare pointer would stop.
std::string Bytes(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

// Turns the pools' heap bypass off (or on) for one test and gives the block pool a fresh start
// under that setting, putting both back afterwards.
class BlockPoolMode {
public:
    // Declare an instance ahead of the chunks in a test: locals are destroyed in reverse order, so
    // the chunks hand back their records before the destructor resets the pool.
    explicit BlockPoolMode(bool bypass) : m_Was(VelmorPoolsBypassed())
    {
        VelmorSetPoolsBypassed(bypass);
        ResetActiveBlockPoolForTesting();
    }
    ~BlockPoolMode()
    {
        VelmorSetPoolsBypassed(m_Was);
        ResetActiveBlockPoolForTesting();
    }

private:
    bool m_Was;
};

TEST(ActiveChunkTest, BlocksAreConcatenatedWithTheirOffsets)
{
    ActiveChunk chunk;
    chunk.Init(42);
    EXPECT_EQ(42, chunk.Key());
    EXPECT_EQ(0, chunk.CurrentSize());

    const Hash first = MakeHash(1);
    const Hash second = MakeHash(2);
    const Hash third = MakeHash(3);
    chunk.AddBlock(1001, "HDR1", 4, "first data", 10, first.bytes);
    chunk.AddBlock(1002, "H2", 2, "second", 6, second.bytes);
    // Binary bytes with NULs, and a block without header.
    const char binary[] = {'\0', 'x', '\0'};
    // A null header is accepted when its length is 0; with a length above 0 it is refused, as
    // RefusedBlocksChangeNothing checks.
    chunk.AddBlock(1003, nullptr, 0, binary, 3, third.bytes);

    EXPECT_EQ(std::string("HDR1first dataH2second") + std::string(binary, 3), Bytes(chunk.GetData()));
    EXPECT_EQ(25, chunk.CurrentSize());
    EXPECT_EQ(3, chunk.BlockCount());

    struct Expected {
        const Hash* hash;
        int64_t id;
        int32_t offset;
        int32_t length;
    };
    // A block's length counts header and data together, and its offset is the sum of the lengths
    // before it: 4 + 10 = 14, then 14 + 2 + 6 = 22, then 22 + 3 = 25 bytes in all.
    const Expected expected[] = {{&first, 1001, 0, 14}, {&second, 1002, 14, 8}, {&third, 1003, 22, 3}};
    for (const Expected& e : expected) {
        EXPECT_EQ(e.id, chunk.FindBlockByHash(e.hash->bytes));
        const ActiveBlock* block = chunk.GetBlockByHash(e.hash->bytes);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(e.offset, block->offset);
        EXPECT_EQ(e.length, block->length);
        EXPECT_EQ(0, memcmp(e.hash->bytes, block->blockHash, kBlockHashLength));
    }
    const Hash absent = MakeHash(9);
    EXPECT_EQ(-1, chunk.FindBlockByHash(absent.bytes));
    // A hash that differs only in its last byte lands in the same bucket and still misses.
    Hash nearly = first;
    nearly.bytes[15] ^= 1;
    EXPECT_EQ(-1, chunk.FindBlockByHash(nearly.bytes));
    chunk.Clear();
}

TEST(ActiveChunkTest, BlockWalkGoesBucketByBucketAndStopsWhenAsked)
{
    ActiveChunk chunk;
    chunk.Init(7);
    // Seeds 1 to 6 fall into buckets 1, 20, 9, 28, 17 and 6.
    for (unsigned char seed = 1; seed <= 6; ++seed) {
        const Hash hash = MakeHash(seed);
        chunk.AddBlock(100 + seed, nullptr, 0, "d", 1, hash.bytes);
    }
    struct Walk {
        std::vector<int64_t> ids;
        size_t stopAfter;
    };
    // The visitor captures nothing and finds its state through the context pointer. It records the
    // block before it decides, so with stopAfter 2 the second call returns false and the walk ends
    // with two ids, not one.
    auto visit = [](const ActiveBlock* block, void* context) {
        Walk* walk = static_cast<Walk*>(context);
        walk->ids.push_back(block->blockID);
        return walk->ids.size() < walk->stopAfter;
    };
    Walk all = {{}, 100};
    chunk.ForEachBlock(visit, &all);
    // Sorted by bucket (1, 6, 9, 17, 20, 28) the seeds are 1, 6, 3, 5, 2, 4, so the ids come out
    // in that order and not in the order of adding.
    EXPECT_EQ((std::vector<int64_t>{101, 106, 103, 105, 102, 104}), all.ids);
    Walk two = {{}, 2};
    chunk.ForEachBlock(visit, &two);
    EXPECT_EQ((std::vector<int64_t>{101, 106}), two.ids);
    chunk.Clear();
    Walk none = {{}, 100};
    chunk.ForEachBlock(visit, &none);
    EXPECT_TRUE(none.ids.empty());
}

TEST(ActiveChunkTest, ADuplicateHashIsKeptAndTheFirstIsFound)
{
    ActiveChunk chunk;
    chunk.Init(1);
    const Hash hash = MakeHash(5);
    chunk.AddBlock(7, "a", 1, "b", 1, hash.bytes);
    // The second add neither fails nor replaces the first: both blocks count and both contribute
    // two bytes, yet a lookup by their shared hash yields id 7.
    chunk.AddBlock(8, "c", 1, "d", 1, hash.bytes);
    EXPECT_EQ(2, chunk.BlockCount());
    EXPECT_EQ(4, chunk.CurrentSize());
    EXPECT_EQ(7, chunk.FindBlockByHash(hash.bytes));
    chunk.Clear();
}

TEST(ActiveChunkTest, ClearEmptiesTheChunkForReuse)
{
    ActiveChunk chunk;
    chunk.Init(3);
    std::vector<Hash> hashes;
    for (int i = 0; i < 40; ++i) {
        hashes.push_back(MakeHash(static_cast<unsigned char>(i * 3)));
        chunk.AddBlock(i, "h", 1, "0123456789", 10, hashes.back().bytes);
    }
    EXPECT_EQ(440, chunk.CurrentSize());
    const unsigned capacity = chunk.GetData().GetAllocLength();

    chunk.Clear();
    EXPECT_EQ(-1, chunk.Key());
    EXPECT_EQ(0, chunk.CurrentSize());
    EXPECT_EQ(0, chunk.BlockCount());
    // Clear drops the contents but keeps the buffer, so refilling the chunk to the same size needs
    // no new allocation.
    EXPECT_EQ(capacity, chunk.GetData().GetAllocLength());
    for (const Hash& hash : hashes) {
        EXPECT_EQ(-1, chunk.FindBlockByHash(hash.bytes));
    }

    chunk.Init(4);
    // Before the clear this hash belonged to id 0, so a record left behind would be found in place
    // of 99. The offset of 0 shows that appending starts over at the front.
    chunk.AddBlock(99, "x", 1, "y", 1, hashes[0].bytes);
    EXPECT_EQ(99, chunk.FindBlockByHash(hashes[0].bytes));
    EXPECT_EQ(0, chunk.GetBlockByHash(hashes[0].bytes)->offset);
    chunk.Clear();
}

TEST(ActiveChunkTest, RefusedBlocksChangeNothing)
{
    ActiveChunk chunk;
    chunk.Init(5);
    const Hash hash = MakeHash(1);
    chunk.AddBlock(1, "ab", 2, "cd", 2, hash.bytes);
    const Hash other = MakeHash(2);

    EXPECT_EQ(xAssertFailed, ThrownCode([&] { chunk.AddBlock(2, "ab", -1, "cd", 2, other.bytes); }));
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { chunk.AddBlock(2, "ab", 2, "cd", -2, other.bytes); }));
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { chunk.AddBlock(2, "ab", 2, "cd", 2, nullptr); }));
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { chunk.AddBlock(2, nullptr, 2, "cd", 2, other.bytes); }));
    // Offsets are 32-bit: a block that would take the chunk past 2147483647 bytes is refused
    // before anything is allocated or appended.
    std::string message;
    // The chunk already holds 4 bytes, and the message names the size of the refused block:
    // 2147483647 - 4 + 2 = 2147483645. The strings are far shorter than the lengths claim, so a
    // copy made before the check would read past their ends.
    EXPECT_EQ(xFileTooLarge,
              ThrownCode([&] { chunk.AddBlock(2, "ab", INT32_MAX - 4, "cd", 2, other.bytes); }, &message));
    EXPECT_EQ("Backup chunk 5 cannot hold 2147483645 more bytes: a chunk holds at most 2147483647", message);
    // The two lengths add up to 4294967294, which would wrap to -2 in 32 bits and slip past a
    // limit check done there.
    EXPECT_EQ(xFileTooLarge, ThrownCode([&] { chunk.AddBlock(2, "ab", INT32_MAX, "cd", INT32_MAX, other.bytes); }));

    EXPECT_EQ("abcd", Bytes(chunk.GetData()));
    EXPECT_EQ(1, chunk.BlockCount());
    EXPECT_EQ(-1, chunk.FindBlockByHash(other.bytes));
    chunk.Clear();
}

TEST(ActiveChunkTest, AddingABlockIsTracedAtLevelFive)
{
    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    ActiveChunk chunk;
    // This key and the second block's id both exceed 32 bits, so a trace that cut either one to an
    // int would print a wrong number.
    chunk.Init(12345678901LL);
    const Hash first = MakeHash(1);
    const Hash second = MakeHash(2);
    velmorDebugLevel = 4;
    chunk.AddBlock(1, "h", 1, "d", 1, first.bytes);
    velmorDebugLevel = 5;
    chunk.AddBlock(9876543210LL, "hdr", 3, "data!", 5, second.bytes);
    SetDebugMonitorApp(nullptr);
    chunk.Clear();
    ASSERT_EQ(1u, sink.lines.size());
    EXPECT_EQ("Adding Block to Chunk 12345678901: Block ID = 9876543210, headLen=3, dataLen=5\n", sink.lines[0]);
}

TEST(ActiveChunkTest, CopyBlockHashCopiesSixteenBytes)
{
    const Hash source = MakeHash(11);
    // Two spare bytes filled with 0xEE follow the hash, so a copy that runs on past its end
    // overwrites the first of them.
    unsigned char destination[kBlockHashLength + 2];
    memset(destination, 0xEE, sizeof(destination));
    CopyBlockHash(destination, source.bytes);
    EXPECT_EQ(0, memcmp(source.bytes, destination, kBlockHashLength));
    EXPECT_EQ(0xEE, destination[kBlockHashLength]);
}

TEST(ActiveChunkTest, BlockRecordsAreReusedThroughThePool)
{
    BlockPoolMode pooled(false);
    ActiveBlockPool& pool = GetActiveBlockPool();
    ASSERT_FALSE(pool.Bypassed());
    EXPECT_EQ(64, pool.TotalCount());
    EXPECT_EQ(64, pool.FreeCount());

    ActiveChunk chunk;
    chunk.Init(1);
    std::vector<Hash> hashes;
    for (int i = 0; i < 10; ++i) {
        hashes.push_back(MakeHash(static_cast<unsigned char>(i)));
        chunk.AddBlock(i, "h", 1, "d", 1, hashes.back().bytes);
    }
    EXPECT_EQ(54, pool.FreeCount());
    // Kept to compare addresses only: after Clear the records belong to the pool again, and these
    // pointers are not followed.
    std::vector<const ActiveBlock*> used;
    for (const Hash& hash : hashes) {
        used.push_back(chunk.GetBlockByHash(hash.bytes));
    }

    chunk.Clear();
    EXPECT_EQ(64, pool.FreeCount());
    // The same records come back for the next chunk.
    for (int i = 0; i < 10; ++i) {
        chunk.AddBlock(i, "h", 1, "d", 1, hashes[i].bytes);
    }
    for (const Hash& hash : hashes) {
        const ActiveBlock* block = chunk.GetBlockByHash(hash.bytes);
        EXPECT_NE(used.end(), std::find(used.begin(), used.end(), block));
    }
    chunk.Clear();

    // A chunk destroyed with blocks in it gives them back as well.
    {
        ActiveChunk dropped;
        dropped.Init(2);
        dropped.AddBlock(1, "h", 1, "d", 1, hashes[0].bytes);
        EXPECT_EQ(63, pool.FreeCount());
    }
    EXPECT_EQ(64, pool.FreeCount());

    // Past the first 64 records the pool grows by a quarter.
    for (int i = 0; i < 65; ++i) {
        const Hash hash = MakeHash(static_cast<unsigned char>(i));
        chunk.AddBlock(i, "h", 1, "d", 1, hash.bytes);
    }
    // The 65th block finds no free record, so 64 / 4 = 16 are added: 80 in total, of which 80 - 65
    // = 15 are free. Clearing frees the records without shrinking the pool.
    EXPECT_EQ(80, pool.TotalCount());
    EXPECT_EQ(15, pool.FreeCount());
    chunk.Clear();
    EXPECT_EQ(80, pool.FreeCount());
}

TEST(ActiveChunkTest, UnderTheBypassRecordsAreHeapObjects)
{
    BlockPoolMode bypassed(true);
    ActiveBlockPool& pool = GetActiveBlockPool();
    ASSERT_TRUE(pool.Bypassed());
    ActiveChunk chunk;
    chunk.Init(1);
    const Hash hash = MakeHash(1);
    chunk.AddBlock(1, "h", 1, "d", 1, hash.bytes);
    // Under the bypass the total counts live records only: it falls to 0 after Clear, whereas the
    // pooled total keeps its size.
    EXPECT_EQ(1, pool.TotalCount());
    chunk.Clear();
    EXPECT_EQ(0, pool.TotalCount());
}

}  // namespace
