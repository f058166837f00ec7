// BlockAllocator: the arena's blocks, bump allocation and reuse after a reset.
#include "BlockAllocator.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// Only the current block's m_NextFree is kept up to date together with m_Remaining. Blocks behind
// it in the chain hold a stale position until AllocNewBlock reaches and rewinds them.
struct BlockAllocator::Block {
    char* m_NextFree;
    Block* m_Next;
    int m_Capacity;

    char* Data();
};

namespace {

const unsigned long kRecordAlignment = alignof(std::max_align_t);

// The header is padded so that every data area starts aligned (malloc aligns the block).
const size_t kHeaderSize =
    (sizeof(char*) * 2 + sizeof(int) + kRecordAlignment - 1) / kRecordAlignment * kRecordAlignment;

// Read-only storage: a write through the empty string of a null StrDup faults at once instead
// of changing the text every later null StrDup returns.
char* EmptyText()
{
    return const_cast<char*>("");
}

}  // namespace

char* BlockAllocator::Block::Data()
{
    // With 8-byte pointers, a 4-byte int and an alignment of 16, the 20 header bytes round up to
    // 32, so the data begins 32 bytes into the block.
    return reinterpret_cast<char*>(this) + kHeaderSize;
}

BlockAllocator::BlockAllocator(int blockSize)
    : m_FirstBlock(nullptr), m_CurrentBlock(nullptr), m_LastAllocation(nullptr), m_Remaining(0), m_BlockSize(blockSize)
{
    static_assert(sizeof(Block) <= kHeaderSize, "the block header must fit before the data area");
}

BlockAllocator::~BlockAllocator()
{
    Reset(true);
}

void* BlockAllocator::Alloc(unsigned long size)
{
    return AllocAligned(size, kRecordAlignment);
}

// A fresh block is used without padding, so `alignment` must be nonzero and must divide
// kRecordAlignment.
void* BlockAllocator::AllocAligned(unsigned long size, unsigned long alignment)
{
    if (size == 0) {
        size = 1;
    }
    unsigned long padding = 0;
    if (m_CurrentBlock != nullptr) {
        // The outer modulo turns a full step into none: at alignment 16, a position 5 past a
        // boundary gives 11, and one on a boundary gives 16 % 16 = 0.
        padding = (alignment - reinterpret_cast<uintptr_t>(m_CurrentBlock->m_NextFree) % alignment) % alignment;
    }
    if (m_CurrentBlock == nullptr || size + padding > static_cast<unsigned long>(m_Remaining)) {
        if (size > static_cast<unsigned long>(INT_MAX)) {
            return nullptr;
        }
        unsigned long blockSize = m_BlockSize > 0 ? static_cast<unsigned long>(m_BlockSize) : 0;
        // With a block size of 1000, a request of 1200 asks for 3600 and leaves 2400 for later
        // requests, while one of 900 asks for 1000.
        unsigned long wanted = size > blockSize ? 3 * size : blockSize;
        // Capacities are ints. A request of 1000000000 bytes would triple past INT_MAX, so it gets
        // a block of just its own size.
        if (wanted > static_cast<unsigned long>(INT_MAX)) {
            wanted = size;
        }
        if (!AllocNewBlock(static_cast<int>(wanted))) {
            return nullptr;
        }
        // The padding was worked out for the old block's position; the new block starts aligned.
        padding = 0;
    }
    char* p = m_CurrentBlock->m_NextFree + padding;
    m_CurrentBlock->m_NextFree = p + size;
    m_Remaining -= static_cast<int>(padding + size);
    m_LastAllocation = p;
    return p;
}

bool BlockAllocator::AllocNewBlock(int size)
{
    if (size < 1) {
        size = 1;
    }
    Block* block = nullptr;
    // Blocks after the current one exist only after Reset(false), and they are used up before
    // malloc is called again.
    if (m_CurrentBlock != nullptr && m_CurrentBlock->m_Next != nullptr) {
        // A block kept by Reset(false): reused, grown first when it is too small.
        block = m_CurrentBlock->m_Next;
        if (block->m_Capacity < size) {
            Block* grown = static_cast<Block*>(realloc(block, kHeaderSize + static_cast<size_t>(size)));
            // A failed realloc leaves the old block valid and still linked, so the chain is
            // unchanged.
            if (grown == nullptr) {
                return false;
            }
            grown->m_Capacity = size;
            // realloc may have moved the block, so its predecessor must point to the new address.
            // The block's own m_Next was copied along, which keeps the rest of the chain attached.
            m_CurrentBlock->m_Next = grown;
            block = grown;
        }
    } else {
        block = static_cast<Block*>(malloc(kHeaderSize + static_cast<size_t>(size)));
        if (block == nullptr) {
            return false;
        }
        block->m_Next = nullptr;
        block->m_Capacity = size;
        // No current block means an empty chain, because the constructor and Reset(true) clear
        // both pointers together.
        if (m_CurrentBlock == nullptr) {
            m_FirstBlock = block;
        } else {
            m_CurrentBlock->m_Next = block;
        }
    }
    m_CurrentBlock = block;
    m_Remaining = block->m_Capacity;
    block->m_NextFree = block->Data();
    return true;
}

char* BlockAllocator::StrDup(const char* text)
{
    if (text == nullptr) {
        return EmptyText();
    }
    size_t length = strlen(text);
    char* copy = static_cast<char*>(AllocAligned(length + 1, 1));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    memcpy(copy, text, length + 1);
    return copy;
}

char* BlockAllocator::StrDup(const CStr& text)
{
    char* copy = static_cast<char*>(AllocAligned(static_cast<unsigned long>(text.GetLength()) + 1, 1));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    // The copy can be shorter than the room reserved: a CStr of length 5 holding "ab", a NUL and
    // "cd" reserves 6 bytes but copies 2 and ends at index 2.
    size_t length = strlen(text.GetString());
    memcpy(copy, text.GetString(), length);
    copy[length] = 0;
    return copy;
}

char* BlockAllocator::StrDupN(const char* text, unsigned long count)
{
    if (text == nullptr) {
        return EmptyText();
    }
    // strnlen reads no more than `count` bytes, so `text` needs no terminator within them.
    // "abcdef" with a count of 3 takes 4 bytes in the arena.
    size_t length = strnlen(text, count);
    char* copy = static_cast<char*>(AllocAligned(length + 1, 1));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

bool BlockAllocator::AttemptExpand(void* p, int extra)
{
    // m_LastAllocation stays the same after a successful expansion, so the same allocation can
    // grow repeatedly until another one follows it.
    if (p == nullptr || p != m_LastAllocation || extra < 0 || extra > m_Remaining) {
        return false;
    }
    m_CurrentBlock->m_NextFree += extra;
    m_Remaining -= extra;
    return true;
}

void BlockAllocator::Reset(bool releaseBlocks)
{
    // An allocation made before the reset lies in memory that is free again (or gone), so it
    // can no longer be expanded.
    m_LastAllocation = nullptr;
    if (releaseBlocks) {
        Block* block = m_FirstBlock;
        while (block != nullptr) {
            // The link lies inside the block, so it must be read before the block is freed.
            Block* next = block->m_Next;
            free(block);
            block = next;
        }
        m_FirstBlock = m_CurrentBlock = nullptr;
        m_Remaining = 0;
        return;
    }
    // Only the first block is rewound here. In an arena without blocks the pointer stays null and
    // m_Remaining is already 0.
    m_CurrentBlock = m_FirstBlock;
    if (m_CurrentBlock != nullptr) {
        m_CurrentBlock->m_NextFree = m_CurrentBlock->Data();
        m_Remaining = m_CurrentBlock->m_Capacity;
    }
}

int BlockAllocator::BlockCount() const
{
    int count = 0;
    for (Block* block = m_FirstBlock; block != nullptr; block = block->m_Next) {
        ++count;
    }
    return count;
}

int BlockAllocator::BlockCapacity(int index) const
{
    Block* block = m_FirstBlock;
    for (int i = 0; block != nullptr && i < index; ++i) {
        block = block->m_Next;
    }
    // A negative index skips the loop and leaves `block` at the first block, so the sign is tested
    // here as well.
    return index >= 0 && block != nullptr ? block->m_Capacity : -1;
}

int BlockAllocator::CurrentBlockIndex() const
{
    int index = 0;
    for (Block* block = m_FirstBlock; block != nullptr; block = block->m_Next, ++index) {
        if (block == m_CurrentBlock) {
            return index;
        }
    }
    return -1;
}
