// The string's block cache, descriptors and copy-on-write operations.
#include "CStrMgr.h"

#include <assert.h>
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "CVException.h"
#include "VFastMutex.h"

// ---------------------------------------------------------------------------------------------
// Block cache
//
// 256 free lists indexed by block size / 4; a cached block's first 8 bytes point at the next
// free block of the same size. Only blocks below 1024 bytes are cached, and the lists have no
// length limit: only CompactFreePartial and CompactFree shrink them.
//
// Lists change only under the arbiter, but CompactFreePartial peeks at each head without it to
// skip empty lists; so every access to a head is atomic (relaxed: the peek is only a hint, and
// the arbiter orders everything else).

namespace {

// Both values belong together: the largest cached size is 1020 bytes, and 1020 / 4 = 255 is the
// last list. Raising the limit alone would index past the array.
const unsigned kCacheLists = 256;
const unsigned kCacheLimit = 1024;

// The link lies over the block's own first bytes, so a cached block must have room for a pointer.
// up_alloc guarantees that for text blocks, whose smallest size is 8 bytes.
struct FreeBlock {
    FreeBlock* next;
};

// Static storage starts zeroed, so the lists are already empty when constructors of static objects
// in other files create strings.
std::atomic<FreeBlock*> g_Cache[kCacheLists];

FreeBlock* CacheHead(unsigned index) { return g_Cache[index].load(std::memory_order_relaxed); }
void SetCacheHead(unsigned index, FreeBlock* block) { g_Cache[index].store(block, std::memory_order_relaxed); }

// Never destroyed: strings in other static objects may be released during process exit,
// after this file's statics would have gone.
VFastMutex& CacheArbiter()
{
    // Built on first use rather than at file scope, so a string created during another file's
    // static initialization finds a working mutex.
    static VFastMutex* arbiter = new VFastMutex;
    return *arbiter;
}

// An unset or empty variable falls back to the build default. "0" turns the bypass off and any
// other text turns it on, so "false" also enables it.
bool ReadBypassDefault()
{
    const char* setting = getenv("CORVANE_POOLS_BYPASS");
    if (setting != nullptr && *setting != 0) {
        return strcmp(setting, "0") != 0;
    }
    return CORVANE_POOLS_BYPASS_DEFAULT != 0;
}

// Until this initializer has run the flag reads as false. Switching it at any time is harmless to
// existing blocks, because cached and uncached blocks alike come from malloc.
bool g_PoolsBypassed = ReadBypassDefault();

// The one terminator that strings on m_Null point at. It must stay 0, since writing here would
// change the text of all of them at once.
char g_NullText[1] = {0};

// Rounds a text length up so that the block, one byte longer for the terminator, is a multiple of
// 4: 8 becomes 11 and a 12-byte block. Lengths up to 3 become 7, which gives the 8 bytes a
// free-list link needs. Rounding an already rounded capacity changes nothing.
unsigned up_alloc(unsigned n)
{
    return n <= 3 ? 7 : (n | 3);
}

// A size that is not a multiple of 4 would share a list with a smaller one: 10 / 4 and 8 / 4 are
// both 2, so a request for 10 bytes could receive an 8-byte block.
void CheckBlockSize(unsigned bytes)
{
    if (bytes == 0 || (bytes & 3) != 0) {
        fprintf(stderr, "CStr: invalid block size %u\n", bytes);
        abort();
    }
}

// Caller holds the arbiter.
void* blkalloc(unsigned bytes)
{
    CheckBlockSize(bytes);
    // Text blocks and descriptors of equal size share a list, so a recycled block holds arbitrary
    // old bytes and the caller must set all that it uses. The bypass flag is not consulted here:
    // blocks cached before it was turned on are still handed out.
    if (bytes < kCacheLimit) {
        FreeBlock* block = CacheHead(bytes / 4);
        if (block != nullptr) {
            SetCacheHead(bytes / 4, block->next);
            return block;
        }
    }
    return malloc(bytes);
}

// Caller holds the arbiter.
void blkfree(void* block, unsigned bytes)
{
    // The size must be the one the block was allocated with, because it alone selects the list. A
    // wrong size would later hand the block out as larger or smaller than it is.
    CheckBlockSize(bytes);
    if (bytes >= kCacheLimit || __atomic_load_n(&g_PoolsBypassed, __ATOMIC_RELAXED)) {
        free(block);
        return;
    }
    FreeBlock* freed = static_cast<FreeBlock*>(block);
    freed->next = CacheHead(bytes / 4);
    SetCacheHead(bytes / 4, freed);
}

// sizeof(SDesc) is 24, already a multiple of 4.
CStr::SDesc* find_desc() { return static_cast<CStr::SDesc*>(blkalloc(sizeof(CStr::SDesc))); }

}  // namespace

// Holds the arbiter for one scope and counts the holds, which the release routine checks.
class CacheArbiterScope {
public:
    CacheArbiterScope()
    {
        // The counter is a plain int, so it is raised after locking and lowered before unlocking;
        // both changes then happen under the arbiter.
        CacheArbiter().Lock();
        ++CStr::m_ArbiterWithinCS;
    }
    ~CacheArbiterScope()
    {
        --CStr::m_ArbiterWithinCS;
        CacheArbiter().Unlock();
    }
};

// The shared empty descriptor. Its count starts at 2, so as long as references are balanced it
// does not drop to 1, and the "sole owner" tests that permit writing in place fail for it. Buffer
// therefore gives an empty string its own block before the first write.
CStr::SDesc CStr::m_Null = {2, g_NullText, 0, 1};
int CStr::m_ArbiterWithinCS = 0;

bool VelmorPoolsBypassed() { return __atomic_load_n(&g_PoolsBypassed, __ATOMIC_RELAXED); }

void VelmorSetPoolsBypassed(bool bypass)
{
    __atomic_store_n(&g_PoolsBypassed, bypass, __ATOMIC_RELAXED);
}

// Reference counts are changed by other threads that share a descriptor, so they are read
// atomically too. A count of 1 cannot change under us: only this string holds the descriptor.
static long RefCount(const CStr::SDesc* desc) { return __atomic_load_n(&desc->m_RefCount, __ATOMIC_ACQUIRE); }

// The limit applies to each list separately: with keep = 2, a list of five blocks loses three from
// its head. The arbiter is taken anew for each list, so other threads can work between lists.
void CStr::CompactFreePartial(unsigned keep)
{
    for (unsigned i = 0; i < kCacheLists; ++i) {
        if (CacheHead(i) == nullptr) {
            continue;
        }
        CacheArbiterScope arbiter;
        // The blocks are counted under the arbiter, because the list may have changed since the
        // unlocked look at its head.
        unsigned count = 0;
        for (FreeBlock* block = CacheHead(i); block != nullptr; block = block->next) {
            ++count;
        }
        for (; count > keep; --count) {
            FreeBlock* block = CacheHead(i);
            SetCacheHead(i, block->next);
            // Goes straight to free: blkfree would put the block back on the list being shortened.
            free(block);
        }
    }
}

void CStr::CompactFree()
{
    for (unsigned i = 0; i < kCacheLists; ++i) {
        CacheArbiterScope arbiter;
        while (FreeBlock* block = CacheHead(i)) {
            SetCacheHead(i, block->next);
            free(block);
        }
    }
}

// Sizes that cannot be cached report 0 instead of aborting as CheckBlockSize would. The count
// includes descriptors when their size, 24, is asked for, and the whole list is walked under the
// arbiter.
unsigned CStr::CachedBlockCount(unsigned bytes)
{
    if (bytes == 0 || (bytes & 3) != 0 || bytes >= kCacheLimit) {
        return 0;
    }
    CacheArbiterScope arbiter;
    unsigned count = 0;
    for (FreeBlock* block = CacheHead(bytes / 4); block != nullptr; block = block->next) {
        ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Lengths

unsigned CStr::CheckedLength(size_t a, size_t b)
{
    // The order of the tests matters: kMaxLength - a is computed only once a is known not to
    // exceed the limit, so neither the subtraction nor the final sum can wrap.
    if (a > kMaxLength || b > kMaxLength - a) {
        // Saturated: the sum itself may not fit.
        unsigned long long total = a > ~0ULL - b ? ~0ULL : static_cast<unsigned long long>(a) + b;
        CV_THROW_FORMAT(xBufferOverflow, "A text of %llu bytes is longer than a string can hold (%u bytes).", total,
                        kMaxLength);
    }
    return static_cast<unsigned>(a + b);
}

// ---------------------------------------------------------------------------------------------
// Descriptors

void CStr::NewFromString(const char* text, unsigned length, unsigned minCapacity)
{
    unsigned capacity = CheckedLength(minCapacity > length ? minCapacity : length);
    if (length == 0 && capacity == 0) {
        InterlockedIncrement(&m_Null.m_RefCount);
        m_Desc = &m_Null;
        return;
    }
    capacity = up_alloc(capacity);
    char* buffer = static_cast<char*>(blkalloc(capacity + 1));
    SDesc* desc = find_desc();
    desc->m_RefCount = 1;
    desc->m_Text = buffer;
    desc->m_Length = length;
    desc->m_AllocLength = capacity;
    // Copied by length, so embedded NULs survive. Without text the buffer holds only the
    // terminator written below.
    if (text != nullptr && length != 0) {
        memcpy(buffer, text, length);
    }
    buffer[length] = 0;
    m_Desc = desc;
}

void CStr::freestr_nMT(SDesc* desc)
{
    // The check catches a caller that forgot CacheArbiterScope, since blkfree below changes the
    // lists.
    if (m_ArbiterWithinCS <= 0) {
        fprintf(stderr, "CStr: descriptor released without the cache arbiter\n");
        abort();
    }
    long remaining = InterlockedDecrement(&desc->m_RefCount);
    // m_Null and its text are static storage and must not reach blkfree, so only the count is
    // adjusted.
    if (desc == &m_Null) {
        return;
    }
    if (remaining == 0) {
        // m_AllocLength + 1 is the exact size NewFromString or Compact allocated; m_Length would
        // select the wrong list. The text goes first because its address and size are read from
        // the descriptor.
        blkfree(desc->m_Text, desc->m_AllocLength + 1);
        blkfree(desc, sizeof(SDesc));
    }
}

void CStr::freestr(SDesc* desc)
{
    CacheArbiterScope arbiter;
    freestr_nMT(desc);
}

// Makes this string the sole owner of a buffer with room for size bytes plus the terminator,
// keeping its text. Methods that write call it first, and many pass m_AllocLength just to separate
// from other strings sharing the descriptor. The text may move, so pointers into it must be
// fetched again afterwards.
void CStr::Buffer(unsigned size)
{
    unsigned wanted = up_alloc(CheckedLength(size));
    CacheArbiterScope arbiter;
    if (RefCount(m_Desc) == 1 && m_Desc->m_AllocLength >= wanted) {
        return;
    }
    unsigned length = m_Desc->m_Length;
    unsigned capacity;
    // A shared string can be asked for less room than its text needs; the copy must still hold the
    // whole text.
    if (length > wanted) {
        capacity = length;
    } else {
        // Near the limit the growth stops at it rather than wrap around.
        unsigned long long growth;
        // Longer texts get spare room so that repeated appends do not copy each time. With length
        // 2000 and a request for 2001, wanted is 2003 and growth 2200, which NewFromString rounds
        // to 2203. From 65536 bytes on the reserve is half the length instead of a tenth.
        if (length < 1024) {
            growth = wanted;
        } else if (length < 65536) {
            growth = length + length / 10ULL;
        } else {
            growth = length + length / 2ULL;
        }
        if (growth > kMaxLength) {
            growth = kMaxLength;
        }
        capacity = wanted > growth ? wanted : static_cast<unsigned>(growth);
    }
    // The old descriptor is released only after its text has been copied; if it was shared, the
    // other strings keep it unchanged.
    SDesc* old = m_Desc;
    NewFromString(old->m_Text, length, capacity);
    freestr_nMT(old);
}

// ---------------------------------------------------------------------------------------------
// Construction and assignment

CStr::CStr() : m_Desc(&m_Null) { InterlockedIncrement(&m_Null.m_RefCount); }

CStr::CStr(unsigned capacity)
{
    // Rounding first makes the capacity at least 7, so even CStr(0u) owns a real buffer rather
    // than sharing m_Null.
    unsigned rounded = up_alloc(CheckedLength(capacity));
    CacheArbiterScope arbiter;
    NewFromString(nullptr, 0, rounded);
}

CStr::CStr(const char* text, unsigned minCapacity)
{
    // A null text counts as empty. The length is measured before the arbiter is taken, so the lock
    // is not held during strlen.
    unsigned length = text ? CheckedLength(strlen(text)) : 0;
    CacheArbiterScope arbiter;
    NewFromString(text, length, minCapacity);
}

CStr::CStr(const CStr& other) : m_Desc(other.m_Desc)
{
    // The other string already holds one reference, so the new count must be at least 2. Anything
    // lower means the descriptor had already been released. No arbiter is needed, as the cache is
    // not touched.
    long count = InterlockedIncrement(&m_Desc->m_RefCount);
    if (count <= 1) {
        fprintf(stderr, "CStr: shared descriptor with count %ld\n", count);
        abort();
    }
}

CStr::~CStr() { freestr(m_Desc); }

CStr& CStr::operator=(const CStr& other)
{
    if (m_Desc == other.m_Desc) {
        return *this;
    }
    // The new reference is taken before the old one is dropped, so the shared descriptor stays
    // alive throughout the exchange. Both strings then share one buffer until one of them writes.
    InterlockedIncrement(&other.m_Desc->m_RefCount);
    SDesc* old = m_Desc;
    m_Desc = other.m_Desc;
    freestr(old);
    return *this;
}

CStr& CStr::operator=(const char* text)
{
    unsigned length = text ? CheckedLength(strlen(text)) : 0;
    CacheArbiterScope arbiter;
    // Null or empty text gives up the buffer and returns to m_Null, whereas Empty keeps the
    // capacity.
    if (length == 0) {
        SDesc* old = m_Desc;
        InterlockedIncrement(&m_Null.m_RefCount);
        m_Desc = &m_Null;
        freestr_nMT(old);
        return *this;
    }
    if (RefCount(m_Desc) == 1 && m_Desc->m_AllocLength >= length) {
        // memmove, because the text may be a part of this very buffer, as when a string is
        // assigned its own tail.
        memmove(m_Desc->m_Text, text, length);
        m_Desc->m_Text[length] = 0;
        m_Desc->m_Length = length;
        return *this;
    }
    SDesc* old = m_Desc;
    NewFromString(text, length, 0);
    freestr_nMT(old);
    return *this;
}

// Clears the text but keeps room for refilling. A sole owner reuses its buffer; a sharing string
// gets a new one of the same capacity, so the others keep their text.
void CStr::Empty()
{
    if (m_Desc == &m_Null) {
        return;
    }
    CacheArbiterScope arbiter;
    if (RefCount(m_Desc) == 1) {
        m_Desc->m_Length = 0;
        m_Desc->m_Text[0] = 0;
        return;
    }
    SDesc* old = m_Desc;
    NewFromString(nullptr, 0, old->m_AllocLength);
    freestr_nMT(old);
}

// Unlike Empty, this gives the buffer back as well.
void CStr::Reset()
{
    CacheArbiterScope arbiter;
    SDesc* old = m_Desc;
    InterlockedIncrement(&m_Null.m_RefCount);
    m_Desc = &m_Null;
    freestr_nMT(old);
}

// Overwrites m_Desc without looking at it or releasing it, so it suits memory whose m_Desc holds
// no reference. On a live string the old reference would remain counted; Reset is the call for
// that.
void CStr::HardInit()
{
    InterlockedIncrement(&m_Null.m_RefCount);
    m_Desc = &m_Null;
}

// size includes the terminator and must be at least 1: with size 4, "abcdef" arrives as "abc".
void CStr::CopyTo(char* destination, unsigned size) const
{
    unsigned count = m_Desc->m_Length < size - 1 ? m_Desc->m_Length : size - 1;
    memcpy(destination, m_Desc->m_Text, count);
    destination[count] = 0;
}

// Hands out the private buffer for direct writing; ReleaseBuffer must follow to set the new
// length. Copying the string in between would share the buffer, and further writes through the
// pointer would show in the copy.
char* CStr::GetBuffer(int size)
{
    Buffer(static_cast<unsigned>(size));
    return m_Desc->m_Text;
}

void CStr::ReleaseBuffer(int length)
{
    // With -1 the length ends at the first NUL, so binary content needs its length passed
    // explicitly. An explicit length must lie within the capacity obtained from GetBuffer.
    if (length == -1) {
        m_Desc->m_Length = static_cast<unsigned>(strlen(m_Desc->m_Text));
    } else {
        m_Desc->m_Text[length] = 0;
        m_Desc->m_Length = static_cast<unsigned>(length);
    }
}

// Only a descriptor this string owns alone is moved: another thread may be reading the
// buffer of a shared one.
void CStr::Compact(unsigned slack)
{
    CacheArbiterScope arbiter;
    SDesc* desc = m_Desc;
    if (desc == &m_Null || RefCount(desc) != 1 || desc->m_AllocLength - desc->m_Length <= slack) {
        return;
    }
    // Rounding can eat the saving: length 8 in a capacity of 11 rounds to 11 again, so nothing is
    // moved. Length 10 in a capacity of 1023 shrinks to 11.
    unsigned capacity = up_alloc(desc->m_Length);
    if (capacity >= desc->m_AllocLength) {
        return;
    }
    char* buffer = static_cast<char*>(blkalloc(capacity + 1));
    // Shrinking is optional, so a failed allocation leaves the string as it was.
    if (buffer == nullptr) {
        return;
    }
    memcpy(buffer, desc->m_Text, desc->m_Length + 1);
    blkfree(desc->m_Text, desc->m_AllocLength + 1);
    desc->m_Text = buffer;
    desc->m_AllocLength = capacity;
}

// ---------------------------------------------------------------------------------------------
// Appending and inserting

void CStr::CoreAddChars(const char* source, unsigned count)
{
    unsigned length = m_Desc->m_Length;
    unsigned newLength = CheckedLength(length, count);
    if (source >= m_Desc->m_Text && source < m_Desc->m_Text + length) {
        // Appending part of this string to itself: the bytes keep their offset in the new buffer.
        size_t offset = source - m_Desc->m_Text;
        Buffer(newLength);
        // Buffer may have released the block that source pointed into, so the address is rebuilt
        // from the offset.
        source = m_Desc->m_Text + offset;
    } else {
        Buffer(newLength);
    }
    memmove(m_Desc->m_Text + length, source, count);
    m_Desc->m_Length = newLength;
    m_Desc->m_Text[newLength] = 0;
}

void CStr::AddChar(char c) { CoreAddChars(&c, 1); }

CStr& CStr::operator+=(char c)
{
    AddChar(c);
    return *this;
}

CStr& CStr::operator+=(const char* text)
{
    AddString(text);
    return *this;
}

CStr& CStr::operator+=(const CStr& other)
{
    AddString(other);
    return *this;
}

// Stops at the text's first NUL, while the CStr overload copies by length and carries embedded
// NULs along.
void CStr::AddString(const char* text)
{
    if (text == nullptr || *text == 0) {
        return;
    }
    CoreAddChars(text, CheckedLength(strlen(text)));
}

void CStr::AddString(const CStr& other)
{
    if (other.IsEmpty()) {
        return;
    }
    // Appending a string to itself: keep the other descriptor alive while the buffer moves.
    CStr keep(other);
    CoreAddChars(keep.m_Desc->m_Text, keep.m_Desc->m_Length);
}

void CStr::AddChars(const char* source, unsigned offset, unsigned count)
{
    if (count != 0) {
        CoreAddChars(source + offset, count);
    }
}

void CStr::AddInt(int value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    AddString(text);
}

void CStr::AddInt64(long value)
{
    char text[24];
    snprintf(text, sizeof text, "%ld", value);
    AddString(text);
}

void CStr::AddUInt(unsigned value)
{
    char text[16];
    snprintf(text, sizeof text, "%u", value);
    AddString(text);
}

void CStr::AddDouble(double value, unsigned decimals)
{
    // The cap keeps the result within text: a sign, 309 digits, the point, 48 decimals and the
    // terminator make 360 bytes.
    if (decimals > 48) {
        decimals = 48;
    }
    char format[16];
    // Builds the format at run time: decimals = 2 gives "%.2f".
    snprintf(format, sizeof format, "%%.%df", decimals);
    // A double's integer part has at most 309 digits.
    char text[400];
    snprintf(text, sizeof text, format, value);
    AddString(text);
}

void CStr::InsertAt(unsigned position, const char* text)
{
    // A position equal to the length is accepted and appends; one beyond it is ignored without an
    // error.
    if (text == nullptr || *text == 0 || position > m_Desc->m_Length) {
        return;
    }
    unsigned length = m_Desc->m_Length;
    unsigned count = CheckedLength(strlen(text));
    unsigned newLength = CheckedLength(length, count);
    CStr copied;
    if (text >= m_Desc->m_Text && text <= m_Desc->m_Text + length) {
        copied.CoreAddChars(text, count);  // the buffer may move under the text
        text = copied.GetString();
    }
    Buffer(newLength);
    char* buffer = m_Desc->m_Text;
    // The tail moves together with its terminator, hence the + 1. Inserting "cd" at 2 in "abef"
    // shifts the 3 bytes of "ef" and its NUL to offset 4 and leaves a gap of 2.
    memmove(buffer + position + count, buffer + position, length - position + 1);
    memcpy(buffer + position, text, count);
    m_Desc->m_Length = newLength;
}

void CStr::AddStringAtLeft(const char* text)
{
    if (text == nullptr || *text == 0) {
        return;
    }
    if (IsEmpty()) {
        AddString(text);
        return;
    }
    InsertAt(0, text);
}

void CStr::AddStringAtLeft(const CStr& text)
{
    if (text.IsEmpty()) {
        return;
    }
    // The result is assembled in a separate string, so text may be this string itself. Reserving
    // the total avoids a second allocation while appending.
    CStr result(CheckedLength(text.Len(), Len()));
    result.AddString(text);
    result.AddString(*this);
    *this = result;
}

CStr operator+(const CStr& a, const CStr& b)
{
    // Reserving both lengths up front means neither append has to move the buffer. The overloads
    // below do the same, taking a null C string as empty.
    CStr result(CStr::CheckedLength(a.Len(), b.Len()));
    result.AddString(a);
    result.AddString(b);
    return result;
}

CStr operator+(const CStr& a, const char* b)
{
    CStr result(CStr::CheckedLength(a.Len(), b ? strlen(b) : 0));
    result.AddString(a);
    result.AddString(b);
    return result;
}

CStr operator+(const char* a, const CStr& b)
{
    CStr result(CStr::CheckedLength(a ? strlen(a) : 0, b.Len()));
    result.AddString(a);
    result.AddString(b);
    return result;
}

CStr operator+(const CStr& a, char b)
{
    CStr result(CStr::CheckedLength(a.Len(), 1));
    result.AddString(a);
    // AddChar counts the byte even if it is 0, so adding a NUL lengthens the result by one.
    result.AddChar(b);
    return result;
}

CStr operator+(char a, const CStr& b)
{
    CStr result(CStr::CheckedLength(b.Len(), 1));
    result.AddChar(a);
    result.AddString(b);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Extracting and removing

void CStr::GetMiddle(unsigned position, unsigned count, CStr& out) const
{
    // out is cleared before this string is read, so it must be a different object; a copy sharing
    // the descriptor is fine, because Empty then gives it its own buffer.
    out.Empty();
    unsigned length = m_Desc->m_Length;
    if (length == 0 || position >= length) {
        return;
    }
    // A count past the end is cut: from position 3 of a 5-byte text at most 2 bytes are taken.
    unsigned available = length - position;
    out.CoreAddChars(m_Desc->m_Text + position, count < available ? count : available);
}

void CStr::GetLeft(unsigned count, CStr& out) const { GetMiddle(0, count, out); }

void CStr::GetRight(unsigned count, CStr& out) const
{
    unsigned length = m_Desc->m_Length;
    if (count >= length) {
        // The whole text is wanted, so the descriptor is shared instead of copying bytes.
        out = *this;
        return;
    }
    out.Empty();
    out.CoreAddChars(m_Desc->m_Text + length - count, count);
}

void CStr::TruncateAt(unsigned length)
{
    if (length >= m_Desc->m_Length) {
        return;
    }
    // Separates from other owners before the terminator is written, or their text would be cut
    // too. The capacity stays; Compact reduces it.
    Buffer(m_Desc->m_AllocLength);
    m_Desc->m_Length = length;
    m_Desc->m_Text[length] = 0;
}

void CStr::RemoveLeft(unsigned count) { RemoveMiddle(0, count); }

void CStr::RemoveRight(unsigned count)
{
    unsigned length = m_Desc->m_Length;
    TruncateAt(count >= length ? 0 : length - count);
}

void CStr::RemoveMiddle(unsigned position, unsigned count)
{
    unsigned length = m_Desc->m_Length;
    if (position >= length || count == 0) {
        return;
    }
    // Also covers a count reaching past the end, such as RemoveKV's when the last value has no
    // closing NUL, and keeps the subtraction below from wrapping.
    if (count >= length - position) {
        TruncateAt(position);
        return;
    }
    Buffer(m_Desc->m_AllocLength);
    char* buffer = m_Desc->m_Text;
    // Taking 2 bytes at position 1 out of "abcdef" moves 6 - 1 - 2 + 1 = 4 bytes: "def" and the
    // terminator.
    memmove(buffer + position, buffer + position + count, length - position - count + 1);
    m_Desc->m_Length = length - count;
}

// ---------------------------------------------------------------------------------------------
// Searching and comparing

namespace {

// strcmp and its relatives promise only the sign of their result, so it is reduced to -1, 0 or 1
// for callers.
int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

const char* FindNoCaseIn(const char* haystack, const char* needle)
{
    size_t needleLength = strlen(needle);
    for (; *haystack; ++haystack) {
        if (strncasecmp(haystack, needle, needleLength) == 0) {
            return haystack;
        }
    }
    // Reached with an empty needle only if the haystack is empty too; that counts as a match at
    // the start, as with strstr.
    return needleLength == 0 ? haystack : nullptr;
}

}  // namespace

int CStr::Find(const char* text, unsigned start) const
{
    // Start 0 is let through so that an empty string can still be searched. The result counts from
    // the beginning of the string, not from start: "b" in "abcabc" from 2 gives 4. The search ends
    // at the first NUL after start.
    if (start != 0 && start >= m_Desc->m_Length) {
        return -1;
    }
    const char* hit = strstr(m_Desc->m_Text + start, text);
    return hit ? static_cast<int>(hit - m_Desc->m_Text) : -1;
}

int CStr::FindNoCase(const char* text, unsigned start) const
{
    if (start != 0 && start >= m_Desc->m_Length) {
        return -1;
    }
    const char* hit = FindNoCaseIn(m_Desc->m_Text + start, text);
    return hit ? static_cast<int>(hit - m_Desc->m_Text) : -1;
}

int CStr::Find(char c, unsigned start) const
{
    if (start != 0 && start >= m_Desc->m_Length) {
        return -1;
    }
    // strchr also matches the terminator, so searching for 0 gives the offset of the first NUL.
    const char* hit = strchr(m_Desc->m_Text + start, c);
    return hit ? static_cast<int>(hit - m_Desc->m_Text) : -1;
}

int CStr::ReverseFind(char c, int start) const
{
    int length = static_cast<int>(m_Desc->m_Length);
    // -1 means the last byte. In an empty string that leaves start at -1, and the loop does not
    // run. Unlike Find, this walks by length and so passes over embedded NULs.
    if (start == -1) {
        start = length - 1;
    } else if (start < 0 || start >= length) {
        return -1;
    }
    for (int i = start; i >= 0; --i) {
        if (m_Desc->m_Text[i] == c) {
            return i;
        }
    }
    return -1;
}

// Compares up to the first NUL, while operator== compares the full length: a string holding "a",
// NUL, "b" compares as 0 with "a" yet is not equal to it.
int CStr::Compare(const char* text) const { return Sign(strcmp(m_Desc->m_Text, text)); }

int CStr::CompareNoCase(const char* text) const { return Sign(strcasecmp(m_Desc->m_Text, text)); }

int CStr::CompareNoCaseWithLen(const char* text, unsigned length) const
{
    return Sign(strncasecmp(m_Desc->m_Text, text, length));
}

bool CStr::StartsWith(char c) const { return m_Desc->m_Length != 0 && m_Desc->m_Text[0] == c; }

bool CStr::EndsWith(char c) const
{
    return m_Desc->m_Length != 0 && m_Desc->m_Text[m_Desc->m_Length - 1] == c;
}

bool CStr::StartsWith(const char* text) const
{
    size_t length = strlen(text);
    // The length test comes first so that memcmp stays inside the buffer. An empty text matches
    // any string.
    return length <= m_Desc->m_Length && memcmp(m_Desc->m_Text, text, length) == 0;
}

bool CStr::StartsWithNoCase(const char* text) const
{
    size_t length = strlen(text);
    return length <= m_Desc->m_Length && strncasecmp(m_Desc->m_Text, text, length) == 0;
}

bool CStr::EndsWith(const char* text) const
{
    size_t length = strlen(text);
    return length <= m_Desc->m_Length &&
           memcmp(m_Desc->m_Text + m_Desc->m_Length - length, text, length) == 0;
}

bool operator==(const CStr& a, const CStr& b)
{
    return a.Len() == b.Len() && memcmp(a.GetString(), b.GetString(), a.Len()) == 0;
}

bool operator==(const CStr& a, const char* b)
{
    // A null pointer equals no string, not even an empty one.
    if (b == nullptr) {
        return false;
    }
    size_t length = strlen(b);
    return length == a.Len() && memcmp(a.GetString(), b, length) == 0;
}

// ---------------------------------------------------------------------------------------------
// Changing in place

int CStr::Replace(char from, char to, unsigned start)
{
    unsigned length = m_Desc->m_Length;
    if (length == 0) {
        return 0;
    }
    // An empty string has already returned 0 for any start; otherwise a start at or past the end
    // throws.
    if (start >= length) {
        ThrowBadIndex();
    }
    int count = 0;
    for (unsigned i = start; i < length; ++i) {
        if (m_Desc->m_Text[i] == from) {
            // The buffer is separated at the first hit only, so a string without a match keeps
            // sharing. The length is unchanged even if to is 0.
            if (count == 0) {
                Buffer(m_Desc->m_AllocLength);
            }
            m_Desc->m_Text[i] = to;
            ++count;
        }
    }
    return count;
}

// The pattern is a C string, so no occurrence spans one of the string's embedded NULs: a
// plain left-to-right search over the whole length finds exactly the occurrences of every
// NUL-separated segment.
int CStr::Replace(const char* pattern, const char* replacement)
{
    size_t patternLength = strlen(pattern);
    if (patternLength == 0) {
        return 0;
    }
    const char* text = m_Desc->m_Text;
    unsigned length = m_Desc->m_Length;
    size_t count = 0;
    for (const char* at = text; at + patternLength <= text + length;) {
        const char* hit = static_cast<const char*>(memmem(at, text + length - at, pattern, patternLength));
        if (hit == nullptr) {
            break;
        }
        ++count;
        // Continues after the match, so occurrences do not overlap: "aa" is found once in "aaa".
        at = hit + patternLength;
    }
    if (count == 0) {
        return 0;
    }
    size_t replacementLength = strlen(replacement);
    // Each occurrence changes the length by the difference of the two texts; many occurrences
    // of a short pattern replaced by a long text can pass the limit from a modest string.
    unsigned newLength;
    if (replacementLength >= patternLength) {
        size_t growth = replacementLength - patternLength;
        // Dividing the remaining room by the growth tests the limit without a product that could
        // overflow. Replacing "," by ", " in "a,b,c" grows 5 by 2 * 1 to 7.
        if (growth != 0 && (growth > CStr::kMaxLength || count > (CStr::kMaxLength - length) / growth)) {
            CV_THROW_FORMAT(xBufferOverflow,
                            "Replacing %lu occurrences would make a text longer than a string can hold (%u bytes).",
                            static_cast<unsigned long>(count), kMaxLength);
        }
        newLength = length + static_cast<unsigned>(count * growth);
    } else {
        newLength = length - static_cast<unsigned>(count * (patternLength - replacementLength));
    }
    CStr source;  // the original bytes, read while this string is rewritten in place
    source.CoreAddChars(text, length);
    Buffer(newLength);
    char* out = m_Desc->m_Text;
    const char* in = source.m_Desc->m_Text;
    const char* end = in + length;
    while (in < end) {
        const char* hit = static_cast<const char*>(memmem(in, end - in, pattern, patternLength));
        // No further match: the rest up to the end is copied and the loop finishes.
        if (hit == nullptr) {
            hit = end;
        }
        memmove(out, in, hit - in);
        out += hit - in;
        in = hit;
        if (hit < end) {
            memcpy(out, replacement, replacementLength);
            out += replacementLength;
            in += patternLength;
        }
    }
    *out = 0;
    m_Desc->m_Length = newLength;
    assert(m_Desc->m_Text[newLength] == 0);
    return count > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(count);
}

void CStr::Replace(unsigned position, unsigned count, const char* text, unsigned maxLength)
{
    unsigned length = m_Desc->m_Length;
    if (length == 0) {
        return;
    }
    // The whole range must lie inside the text, and comparing with length - position avoids an
    // overflowing sum. A count of 0 is then a no-op, not an insertion.
    if (position >= length || count > length - position) {
        ThrowBadIndex();
    }
    if (count == 0 || text == nullptr) {
        return;
    }
    if (*text == 0 || maxLength == 0) {
        RemoveMiddle(position, count);
        return;
    }
    // At most maxLength bytes of the text are used, fewer if its NUL comes earlier.
    unsigned textLength = CheckedLength(strnlen(text, maxLength));
    ReplaceRangeWith(position, count, text, textLength);
}

void CStr::ReplaceRangeWith(unsigned position, unsigned count, const char* text, unsigned textLength)
{
    CStr copied;
    if (text >= m_Desc->m_Text && text <= m_Desc->m_Text + m_Desc->m_Length) {
        copied.CoreAddChars(text, textLength);  // the buffer may move under the text
        text = copied.GetString();
    }
    // Equal sizes need no shifting, so the bytes are simply overwritten.
    if (textLength == count) {
        Buffer(m_Desc->m_AllocLength);
        memmove(m_Desc->m_Text + position, text, textLength);
        return;
    }
    CStr inserted;
    inserted.CoreAddChars(text, textLength);  // RemoveMiddle may move bytes under the text
    // Checked before the removal, so a result that is too long throws while the string is still
    // whole.
    unsigned newLength = CheckedLength(m_Desc->m_Length - count, textLength);
    RemoveMiddle(position, count);
    unsigned length = m_Desc->m_Length;
    Buffer(newLength);
    char* buffer = m_Desc->m_Text;
    // Opens the gap for the new text. Replacing 2 bytes at 1 in "abcdef" by "XYZ" first leaves
    // "adef"; 4 bytes, "def" and the NUL, then move to offset 4, giving "aXYZdef".
    memmove(buffer + position + textLength, buffer + position, length - position + 1);
    memcpy(buffer + position, inserted.GetString(), textLength);
    m_Desc->m_Length = newLength;
}

void CStr::MakeLower()
{
    if (IsEmpty()) {
        return;
    }
    Buffer(m_Desc->m_AllocLength);
    for (unsigned i = 0; i < m_Desc->m_Length; ++i) {
        // The cast matters because tolower accepts only unsigned char values or EOF, and a plain
        // char can be negative. Bytes are converted singly, by the current locale.
        m_Desc->m_Text[i] = static_cast<char>(tolower(static_cast<unsigned char>(m_Desc->m_Text[i])));
    }
}

void CStr::MakeUpper()
{
    if (IsEmpty()) {
        return;
    }
    Buffer(m_Desc->m_AllocLength);
    for (unsigned i = 0; i < m_Desc->m_Length; ++i) {
        m_Desc->m_Text[i] = static_cast<char>(toupper(static_cast<unsigned char>(m_Desc->m_Text[i])));
    }
}

void CStr::Capitalize()
{
    if (IsEmpty()) {
        return;
    }
    Buffer(m_Desc->m_AllocLength);
    m_Desc->m_Text[0] = static_cast<char>(toupper(static_cast<unsigned char>(m_Desc->m_Text[0])));
}

void CStr::Trim(const char* set)
{
    // The default set is the space alone; tabs and line ends stay unless the caller lists them.
    if (set == nullptr) {
        set = " ";
    }
    unsigned length = m_Desc->m_Length;
    unsigned keep = length;
    // strchr would find a NUL byte in any set, as the set's own terminator, so the explicit test
    // makes trimming stop at an embedded NUL.
    while (keep > 0 && m_Desc->m_Text[keep - 1] != 0 && strchr(set, m_Desc->m_Text[keep - 1]) != nullptr) {
        --keep;
    }
    TruncateAt(keep);
}

unsigned CStr::LTrim(const char* set)
{
    if (set == nullptr) {
        set = " ";
    }
    unsigned length = m_Desc->m_Length;
    unsigned count = 0;
    while (count < length && m_Desc->m_Text[count] != 0 && strchr(set, m_Desc->m_Text[count]) != nullptr) {
        ++count;
    }
    // Returns how many bytes were dropped, so a caller can adjust offsets into the old text.
    if (count != 0) {
        RemoveLeft(count);
    }
    return count;
}

void CStr::AllTrim(const char* set)
{
    // Trimming the right end first leaves fewer bytes for LTrim to move, and a text made only of
    // set characters is already empty by then.
    Trim(set);
    LTrim(set);
}

CStr CStr::BreakoutForSQL() const
{
    CStr result(*this);
    // Doubles single quotes, so O'Brien becomes O''Brien; enclosing quotes are not added. The copy
    // shares this string's buffer unless a quote is found.
    result.Replace("'", "''");
    return result;
}

// ---------------------------------------------------------------------------------------------
// Failures

void cstr_abort_application(int code)
{
    CStr message;
    message.Format("CStr error (%d)", code);
    printf("%s", message.GetString());
    fflush(stdout);
    throw CVException(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, message);
}

void CStr::ThrowBadIndex() { cstr_abort_application(2); }

// Also raised by WordListSource when a format asks for more arguments than it was given.
void CStr::ThrowPgmError() { cstr_abort_application(3); }

void CStr::ThrowNoUnicode() { cstr_abort_application(4); }
