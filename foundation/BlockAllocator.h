// BlockAllocator: a bump-pointer arena. Memory is handed out from large heap blocks chained one
// after another, is never freed piece by piece, and is given back all at once by Reset or the
// destructor. It serves owners that build many small records and strings and drop them
// together (XML documents, listings, restore lists, operation logs).
//
// Layout of a block (one malloc'd piece):
//
//     +-------------------------------+-------------------------------------------+
//     | header: next free position,   | data area: `capacity` bytes, allocations  |
//     | next block, capacity (padded) | one after another, then the free tail     |
//     +-------------------------------+-------------------------------------------+
//
// Alloc hands out addresses aligned for any object (alignof(std::max_align_t)), so that
// records can be placed with placement new; padding goes before an allocation, never after,
// so the most recent allocation always ends at the next free position and AttemptExpand can
// lengthen it in place. The strings of StrDup and StrDupN need no alignment and are packed.
//
// A request that does not fit in the rest of the current block opens the next block, of the
// block size or of three times the request when that is larger; the rest of the old block is
// abandoned until a reset. Reset(false) keeps the blocks and reuses them in chain order,
// growing (realloc) a kept block that is too small for a request.
//
// Records with destructors placed here are destroyed by their owner, never freed one by one.
// No locking: an arena belongs to one owner, which serialises all calls.
#pragma once

#include "CStrMgr.h"

class BlockAllocator {
public:
    // No memory is taken until the first allocation.
    explicit BlockAllocator(int blockSize);
    ~BlockAllocator();
    BlockAllocator(const BlockAllocator&) = delete;
    BlockAllocator& operator=(const BlockAllocator&) = delete;

    // `size` bytes (a request of 0 counts as 1), aligned for any object; null when no memory
    // can be obtained, and the arena is then as it was.
    void* Alloc(unsigned long size);

    // Copies into the arena with a terminator. A null text gives a static empty string that is
    // not in the arena and must never be written to. When the arena cannot grow these throw
    // std::bad_alloc rather than hand back a shortened text.
    char* StrDup(const char* text);
    // The text up to its first NUL, in room for its full length plus one byte.
    char* StrDup(const CStr& text);
    // At most `count` characters (fewer when the text is shorter) and a terminator.
    char* StrDupN(const char* text, unsigned long count);

    // Lengthens the most recent allocation in place by `extra` bytes when it is `p` and the
    // current block's rest holds them.
    bool AttemptExpand(void* p, int extra);

    // true: frees every block. false: keeps the blocks, all free again, for reuse in order.
    // Either way every address handed out before becomes invalid, and no earlier allocation
    // can be expanded any more.
    void Reset(bool releaseBlocks);

    // Moves the arena to a block whose data area holds at least `size` bytes; false when
    // memory runs out. The internal step of Alloc.
    bool AllocNewBlock(int size);

    // For diagnostics and tests: blocks in the chain, the data capacity of the block at
    // `index` (-1 when there is none), the index of the current block (-1 when none), and the
    // bytes left in it.
    int BlockCount() const;
    int BlockCapacity(int index) const;
    int CurrentBlockIndex() const;
    int Remaining() const { return m_Remaining; }

private:
    struct Block;

    void* AllocAligned(unsigned long size, unsigned long alignment);

    Block* m_FirstBlock;
    Block* m_CurrentBlock;
    void* m_LastAllocation;
    int m_Remaining;
    int m_BlockSize;
};
