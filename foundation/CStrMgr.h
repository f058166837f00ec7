// CStr: the one 8-bit (UTF-8) string type of the system, with its printf-style formatter and
// its key/value form.
//
// A CStr is one pointer to a shared descriptor {reference count, buffer, length, capacity}.
// Copying shares the descriptor; the first change through one of the sharers gives that
// sharer a private copy (copy-on-write). The length is kept apart from the terminating NUL, so
// a string may hold embedded NULs: the key/value form relies on that.
//
// Buffers and descriptors come from a process-wide cache of blocks in size classes of 4
// bytes (blocks below 1024 bytes are recycled), guarded by one recursive lock, the cache
// arbiter, which is the innermost lock of the program. Reference counts are atomic, so
// default and copy construction take no lock and allocate nothing.
//
// Threads: distinct CStr objects that share a descriptor may be used on different threads;
// one CStr object is not used by two threads at once without the caller's own lock.
//
// Capacity rule: every allocated buffer has a capacity c with c + 1 a multiple of 4 and at
// least 8. Growth: to the requested size up to 1023 bytes of text, then by a tenth of the
// length, and from 64 KiB on by half.
//
// Lengths are 32-bit: a string holds at most kMaxLength bytes. Every operation that would make
// a longer one throws CVException xBufferOverflow and leaves the string as it was.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class CVException;
class VelmorStringArray;

namespace velmor_detail {
class FormatArgumentSource;
}

class CStr {
public:
    struct SDesc {
        long m_RefCount;       // changed only atomically
        char* m_Text;          // m_Text[m_Length] is always NUL
        unsigned m_Length;     // bytes before the terminator, embedded NULs included
        unsigned m_AllocLength;  // capacity; the block is m_AllocLength + 1 bytes
    };

    // The longest text a string holds: its block, capacity + 1 bytes rounded to a multiple of
    // 4, must still have a 32-bit size.
    static const unsigned kMaxLength = 0xFFFFFFFBu;
    // a + b as a string length; throws CVException xBufferOverflow when the sum passes
    // kMaxLength. Every length computation of the string goes through it.
    static unsigned CheckedLength(size_t a, size_t b = 0);

    CStr();
    explicit CStr(unsigned capacity);
    CStr(const char* text, unsigned minCapacity = 0);
    CStr(const CStr& other);
    ~CStr();

    CStr& operator=(const CStr& other);
    CStr& operator=(const char* text);

    void Empty();
    void Reset();
    // Points raw storage at the empty descriptor without releasing anything.
    void HardInit();

    operator const char*() const { return m_Desc->m_Text; }
    // Writable, but does not unshare: write through it only into a buffer owned alone.
    char* GetString() const { return m_Desc->m_Text; }
    unsigned GetLength() const { return m_Desc->m_Length; }
    unsigned Len() const { return m_Desc->m_Length; }
    bool IsEmpty() const { return m_Desc->m_Length == 0; }
    bool NotEmpty() const { return m_Desc->m_Length != 0; }
    unsigned GetAllocLength() const { return m_Desc->m_AllocLength; }

    char operator[](int index) const { return m_Desc->m_Text[index]; }
    char operator[](unsigned index) const { return m_Desc->m_Text[index]; }
    char GetAt(unsigned index) const { return m_Desc->m_Text[index]; }
    char GetLastChar() const { return m_Desc->m_Length ? m_Desc->m_Text[m_Desc->m_Length - 1] : 0; }
    // Writes in place without unsharing (the same rule as GetString).
    void SetAt(unsigned index, char c) { m_Desc->m_Text[index] = c; }
    void CopyTo(char* destination, unsigned size) const;

    char* GetBuffer(int size);
    void ReleaseBuffer(int length = -1);
    void Buffer(unsigned size);
    void GrowTo(unsigned size) { Buffer(size); }
    void Compact(unsigned slack = 0);

    // Appending, inserting, concatenating.
    void AddChar(char c);
    CStr& operator+=(char c);
    CStr& operator+=(const char* text);
    CStr& operator+=(const CStr& other);
    void AddString(const char* text);
    void AddString(const CStr& other);
    void CoreAddChars(const char* source, unsigned count);
    void AddChars(const char* source, unsigned offset, unsigned count);
    void AddInt(int value);
    void AddInt64(long value);
    void AddUInt(unsigned value);
    void AddDouble(double value, unsigned decimals);
    void InsertAt(unsigned position, const char* text);
    void AddStringAtLeft(const char* text);
    void AddStringAtLeft(const CStr& text);

    // Extracting and removing.
    void GetMiddle(unsigned position, unsigned count, CStr& out) const;
    void GetLeft(unsigned count, CStr& out) const;
    void GetRight(unsigned count, CStr& out) const;
    void TruncateAt(unsigned length);
    void RemoveLeft(unsigned count);
    void RemoveRight(unsigned count);
    void RemoveMiddle(unsigned position, unsigned count);

    // Searching and comparing; text searches stop at the first NUL of the buffer.
    int Find(const char* text, unsigned start = 0) const;
    int FindNoCase(const char* text, unsigned start = 0) const;
    int Find(char c, unsigned start = 0) const;
    int ReverseFind(char c, int start = -1) const;
    bool Contains(const char* text) const { return Find(text, 0) != -1; }
    bool ContainsNoCase(const char* text) const { return FindNoCase(text, 0) != -1; }
    int Compare(const char* text) const;
    int CompareNoCase(const char* text) const;
    int CompareNoCaseWithLen(const char* text, unsigned length) const;
    bool operator<(const CStr& other) const { return Compare(other) == -1; }
    bool StartsWith(char c) const;
    bool EndsWith(char c) const;
    bool StartsWith(const char* text) const;
    bool StartsWithNoCase(const char* text) const;
    bool EndsWith(const char* text) const;

    // Changing in place.
    int Replace(char from, char to, unsigned start = 0);
    int Replace(const char* pattern, const char* replacement);
    void Replace(unsigned position, unsigned count, const char* text, unsigned maxLength);
    void MakeLower();
    void MakeUpper();
    void Capitalize();
    void Trim(const char* set = nullptr);
    unsigned LTrim(const char* set = nullptr);
    void AllTrim(const char* set = nullptr);
    CStr BreakoutForSQL() const;

    // Formatter. Conversions: s, c, C, d, i, o, u, x, X (64-bit with an "l" just before the
    // conversion character), e, E, f, g, G, p, and "!" for a pointer to a CStr (whole content,
    // embedded NULs included). "S" and "n" are refused; any other character is literal text.
    // No argument may point into the string being formatted.
    void Format(const char* format, ...);
    void AppendFormat(const char* format, ...);
    static CStr FormatStatic(const char* format, ...);
    void FormatCore(const char* format, va_list& arguments);
    int FmtOneValue(const char*& cursor, va_list& arguments);
    // The engine behind the above, over any source of arguments.
    void FormatFrom(const char* format, velmor_detail::FormatArgumentSource& arguments);

    // Splitting: cuts at every byte that occurs in `separators`; an empty piece is kept only
    // with keepEmpty. The first form returns a new array that the caller deletes. The second
    // appends to the caller's `pieces` (at most maxPieces of them, passed empty): once
    // maxPieces - 1 pieces are made, the rest of the string, separators included, is the last
    // piece. It returns the number of pieces. Defined in CStrSplit.cpp.
    VelmorStringArray* Split(const char* separators, bool keepEmpty) const;
    int Split(const char* separators, CStr* pieces, int maxPieces, bool keepEmpty) const;

    // Key/value form: entries of key, NUL, value, NUL; keys exact and unique, newest last.
    void SetKV(const char* key, const char* value);
    void SetIntKV(const char* key, int value);
    void SetUIntKV(const char* key, unsigned value);
    void SetInt64KV(const char* key, long value);
    const char* GetKV(const char* key) const;
    int GetIntKV(const char* key, int defaultValue) const;
    unsigned GetUIntKV(const char* key, unsigned defaultValue) const;
    long GetInt64KV(const char* key, long defaultValue) const;
    bool RemoveKV(const char* key);
    // Flat form in which every separating NUL becomes "-+-".
    const char* GetEncodedKVPairs(CStr& out) const;
    void SetKVPairs(const char* encoded);

    // Failure routines: CVException xFailed "CStr error (2|3|4)".
    [[noreturn]] static void ThrowBadIndex();
    [[noreturn]] static void ThrowPgmError();
    [[noreturn]] static void ThrowNoUnicode();
    static void ThrowIfNull(const void*) {}

    // Trimming the block cache.
    static void CompactFreePartial(unsigned keep);
    static void CompactFree();
    // Blocks of `bytes` bytes waiting in the cache (for tests and diagnostics).
    static unsigned CachedBlockCount(unsigned bytes);

    // The empty descriptor every empty string shares; its count starts at 2 so that no string
    // ever owns it alone.
    static SDesc m_Null;
    static int m_ArbiterWithinCS;

private:
    friend class CacheArbiterScope;
    void NewFromString(const char* text, unsigned length, unsigned minCapacity);
    static void freestr_nMT(SDesc* desc);
    static void freestr(SDesc* desc);
    void ReplaceRangeWith(unsigned position, unsigned count, const char* text, unsigned length);

    SDesc* m_Desc;
};

bool operator==(const CStr& a, const CStr& b);
bool operator==(const CStr& a, const char* b);
inline bool operator==(const char* a, const CStr& b) { return b == a; }
inline bool operator!=(const CStr& a, const CStr& b) { return !(a == b); }
inline bool operator!=(const CStr& a, const char* b) { return !(a == b); }
inline bool operator!=(const char* a, const CStr& b) { return !(b == a); }

CStr operator+(const CStr& a, const CStr& b);
CStr operator+(const CStr& a, const char* b);
CStr operator+(const char* a, const CStr& b);
CStr operator+(const CStr& a, char b);
CStr operator+(char a, const CStr& b);

// Formats "CStr error (%d)", writes it to standard output and throws CVException xFailed.
[[noreturn]] void cstr_abort_application(int code);

// Whether the string cache and the pools hand every block straight to the heap. Defaults to
// on in sanitizer builds (so misuse is visible), can be set by the environment variable
// CORVANE_POOLS_BYPASS=0/1 at start-up, and by tests that check the cache themselves.
bool VelmorPoolsBypassed();
void VelmorSetPoolsBypassed(bool bypass);
