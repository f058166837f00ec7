// ActiveChunk: one chunk of a backup vault being assembled in memory, with the table of the
// blocks (ActiveBlock) it holds, and the process-wide pool those block records come from.
//
// A chunk's data is its blocks one after the other, each block its header bytes followed by its
// data bytes. The block table finds a block by its 16-byte hash (the block's MD5 digest): a
// VelmorHash of 30 buckets without locking, a hash's bucket being its first 4 bytes read as an
// unsigned 32-bit integer in machine byte order, modulo 30. Two blocks with the same hash may
// both be in the table; a lookup then finds the earlier one.
//
// Offsets and lengths are 32-bit, so a chunk holds at most 2147483647 bytes: a block that would
// take it past that is refused (xFileTooLarge) and the chunk is left as it was. Chunks of the
// vault format are a few MiB, far below.
//
// Pool: block records come from one process-wide VelmorLAS (64 records at first, growing by
// 25 percent, thread-safe), made on first use and destroyed at exit. Clear and the destructor
// give a chunk's records back. Under VelmorPoolsBypassed() at the pool's making, records are
// plain heap objects.
//
// Not here: the vault engine's chunk format beyond the concatenation (headers are the engine's),
// uploading, and the choice of chunk numbers. One chunk is used by one thread at a time; the
// pool may be used by any thread.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorHash.h"
#include "VelmorLAS.h"

const int kBlockHashLength = 16;

// Copies the 16 bytes of a block hash.
void CopyBlockHash(unsigned char* destination, const unsigned char* source);

// One block inside an assembled chunk. A pool record: Init sets every field.
class ActiveBlock {
public:
    void Init(const unsigned char* hash, int64_t blockID, int32_t length, int32_t offset);
    const unsigned char* Key() const { return blockHash; }

    unsigned char blockHash[kBlockHashLength];  // the block's MD5 digest
    int64_t blockID = 0;
    int32_t length = 0;  // header bytes plus data bytes
    int32_t offset = 0;  // position of the block's first byte in the chunk's data

    // Link pair 0: the chunk's block table, or the pool's free list.
    ActiveBlock* m_Next[1] = {nullptr};
    ActiveBlock* m_Prev[1] = {nullptr};
};

typedef VelmorLAS<ActiveBlock, ActiveBlock, VFastMutex> ActiveBlockPool;

// The process-wide pool of block records.
ActiveBlockPool& GetActiveBlockPool();
// For tests only: replaces the pool by a new one, which reads VelmorPoolsBypassed() afresh.
// No chunk may hold blocks when it is called.
void ResetActiveBlockPoolForTesting();

class ActiveChunk {
public:
    // Empty data, empty table; the chunk number is set by Init.
    ActiveChunk();
    // Gives the blocks still in the table back to the pool.
    ~ActiveChunk();
    ActiveChunk(const ActiveChunk&) = delete;
    ActiveChunk& operator=(const ActiveChunk&) = delete;

    void Init(int64_t chunkNumber);
    // Appends header bytes then data bytes (either may be null when its length is 0) and
    // records the block. Negative lengths or a null hash throw xAssertFailed; a chunk that would
    // grow past 2147483647 bytes throws xFileTooLarge. Either way nothing changes.
    void AddBlock(int64_t blockID, const void* header, int32_t headerLength, const void* data, int32_t dataLength,
                  const unsigned char* hash);
    // The id of a block with this hash, or -1.
    int64_t FindBlockByHash(const unsigned char* hash) const;
    // The block record with this hash (owned by the chunk), or null.
    const ActiveBlock* GetBlockByHash(const unsigned char* hash) const;
    // Calls function(block, context) on every block of the table, bucket by bucket, each bucket
    // in the order its blocks were added, until the function answers false or throws.
    void ForEachBlock(bool (*function)(const ActiveBlock*, void*), void* context) const;
    int32_t CurrentSize() const { return static_cast<int32_t>(m_Data.GetLength()); }
    long BlockCount() const { return m_Blocks.Count(); }
    // The chunk's bytes so far.
    const CStr& GetData() const { return m_Data; }
    // Empties the data (keeping its buffer), sets the chunk number to -1 and gives every block
    // back to the pool.
    void Clear();
    int64_t Key() const { return m_ChunkNumber; }

    // Link pairs of the collections that hold chunks.
    ActiveChunk* m_Next[2] = {nullptr, nullptr};
    ActiveChunk* m_Prev[2] = {nullptr, nullptr};

private:
    typedef VelmorHash<ActiveBlock, const unsigned char*, const unsigned char*, 30, VNullMutex, 0> BlockTable;

    int64_t m_ChunkNumber;
    CStr m_Data;
    BlockTable m_Blocks;
};
