// A vault chunk assembled in memory and the process-wide pool of its block records (see
// ActiveChunk.h).
#include "ActiveChunk.h"

#include <climits>
#include <cstring>

#include "CVException.h"
#include "VelmorDebug.h"

namespace {

// Builds a chunk by appending each block's header and data to one growing buffer, while a record
// of its id, hash, position and length goes into a hash table. AddBlock borrows each record from
// the shared pool, and lookups and ForEachBlock read the table without changing it. Clear, which
// the destructor also relies on, empties the buffer and returns the records. A mutex guards the
// making and replacing of the pool.
const int kPoolInitialCount = 64;
const int kPoolGrowthPercent = 25;

// Made on first use rather than as a namespace-scope object, so that it reads the pools'
// bypass setting after that setting has been initialised.
struct BlockPoolHolder {
    VFastMutex mutex;
    ActiveBlockPool* pool = nullptr;
    ~BlockPoolHolder() { delete pool; }
};

BlockPoolHolder& PoolHolder()
{
    static BlockPoolHolder holder;
    return holder;
}

// Copying the four bytes out avoids a misaligned read, since a hash may start at any address. On a
// little-endian machine the bytes 1f 00 00 00 give 31, so bucket 1 of 30. A count of zero or less
// skips the modulo, which would otherwise divide by zero.
unsigned int BlockHashBucket(const unsigned char* hash, int bucketCount)
{
    uint32_t first;
    memcpy(&first, hash, sizeof(first));
    return bucketCount > 0 ? first % static_cast<uint32_t>(bucketCount) : first;
}

int CompareBlockHashes(const unsigned char* a, const unsigned char* b)
{
    return memcmp(a, b, kBlockHashLength);
}

}  // namespace

void CopyBlockHash(unsigned char* destination, const unsigned char* source)
{
    memcpy(destination, source, kBlockHashLength);
}

ActiveBlockPool& GetActiveBlockPool()
{
    BlockPoolHolder& holder = PoolHolder();
    // The lock stops two first callers from each making a pool. It is released on return, so it
    // does not cover later use of the reference.
    VAutoMutex lock(&holder.mutex);
    if (holder.pool == nullptr) {
        holder.pool = new ActiveBlockPool(kPoolInitialCount, kPoolGrowthPercent);
    }
    return *holder.pool;
}

void ResetActiveBlockPoolForTesting()
{
    BlockPoolHolder& holder = PoolHolder();
    VAutoMutex lock(&holder.mutex);
    delete holder.pool;
    holder.pool = nullptr;
}

void ActiveBlock::Init(const unsigned char* hash, int64_t blockID_, int32_t length_, int32_t offset_)
{
    CopyBlockHash(blockHash, hash);
    blockID = blockID_;
    length = length_;
    offset = offset_;
}

ActiveChunk::ActiveChunk() : m_ChunkNumber(-1), m_Blocks(&BlockHashBucket, &CompareBlockHashes) {}

ActiveChunk::~ActiveChunk()
{
    // Blocks left in the table would stay taken from the pool for the life of the process.
    if (m_Blocks.Count() != 0) {
        Clear();
    }
}

void ActiveChunk::Init(int64_t chunkNumber)
{
    m_ChunkNumber = chunkNumber;
}

void ActiveChunk::AddBlock(int64_t blockID, const void* header, int32_t headerLength, const void* data,
                           int32_t dataLength, const unsigned char* hash)
{
    CV_ASSERT(headerLength >= 0 && dataLength >= 0);
    CV_ASSERT(hash != nullptr);
    CV_ASSERT((header != nullptr || headerLength == 0) && (data != nullptr || dataLength == 0));
    VELMOR_DEBUG_PRINT(5, "Adding Block to Chunk %ld: Block ID = %ld, headLen=%d, dataLen=%d",
                       static_cast<long>(m_ChunkNumber), static_cast<long>(blockID), headerLength, dataLength);
    // Offsets and lengths are 32-bit: a chunk past that would record wrong block positions.
    const int64_t offset = m_Data.GetLength();
    // Widened before adding, because two valid 32-bit lengths can sum past INT32_MAX.
    const int64_t blockLength = static_cast<int64_t>(headerLength) + dataLength;
    // With 2147483000 bytes already held, 647 more fit and 648 are refused.
    if (blockLength > INT32_MAX - offset) {
        CV_THROW_FORMAT(xFileTooLarge, "Backup chunk %ld cannot hold %ld more bytes: a chunk holds at most 2147483647",
                        static_cast<long>(m_ChunkNumber), static_cast<long>(blockLength));
    }
    // Everything that can fail comes before the first change.
    m_Data.Buffer(static_cast<unsigned>(offset + blockLength));
    ActiveBlock* block = GetActiveBlockPool().Get();
    if (headerLength > 0) {
        m_Data.CoreAddChars(static_cast<const char*>(header), static_cast<unsigned>(headerLength));
    }
    if (dataLength > 0) {
        m_Data.CoreAddChars(static_cast<const char*>(data), static_cast<unsigned>(dataLength));
    }
    // The offset was read before the appends, so it points at the header's first byte: with 100
    // bytes held, an 8-byte header and 50 data bytes give offset 100 and length 58.
    block->Init(hash, blockID, static_cast<int32_t>(blockLength), static_cast<int32_t>(offset));
    m_Blocks.Insert(block);
}

const ActiveBlock* ActiveChunk::GetBlockByHash(const unsigned char* hash) const
{
    // The bucket function reads through the pointer, so null must stop here.
    if (hash == nullptr) {
        return nullptr;
    }
    return m_Blocks.Lookup(hash);
}

void ActiveChunk::ForEachBlock(bool (*function)(const ActiveBlock*, void*), void* context) const
{
    ActiveBlock* cursor = nullptr;
    int bucketIndex = 0;
    for (ActiveBlock* block = m_Blocks.BeginRemovalIteration(cursor, bucketIndex); block != nullptr;
         block = m_Blocks.NextRemovalIteration(cursor, bucketIndex)) {
        bool goOn = false;
        try {
            goOn = function(block, context);
        } catch (...) {
            // Leaving before the iteration has returned null requires cancelling it; a walk that
            // reaches the end does not.
            m_Blocks.CancelIteration(bucketIndex);
            throw;
        }
        if (!goOn) {
            m_Blocks.CancelIteration(bucketIndex);
            return;
        }
    }
}

int64_t ActiveChunk::FindBlockByHash(const unsigned char* hash) const
{
    const ActiveBlock* block = GetBlockByHash(hash);
    // A block stored with id -1 cannot be told from a miss here; GetBlockByHash can tell them
    // apart.
    return block != nullptr ? block->blockID : -1;
}

void ActiveChunk::Clear()
{
    m_Data.Empty();
    m_ChunkNumber = -1;
    ActiveBlockPool& pool = GetActiveBlockPool();
    ActiveBlock* cursor = nullptr;
    int bucket = 0;
    for (ActiveBlock* block = m_Blocks.BeginRemovalIteration(cursor, bucket); block != nullptr;
         block = m_Blocks.NextRemovalIteration(cursor, bucket)) {
        // Remove must precede Release: the table and the pool's free list use the same link pair.
        m_Blocks.Remove(block);
        pool.Release(block);
    }
}
