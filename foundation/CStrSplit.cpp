// CStr::Split: cutting a string into pieces at any of a set of separator bytes.
//
// The whole length is walked, so embedded NULs are ordinary bytes of a piece; a NUL is never a
// separator (the separator set is a C string and its terminator is not one of its bytes).
#include <cstring>

#include "CStrMgr.h"
#include "VelmorStringArray.h"

namespace {

bool IsSeparator(const char* separators, size_t count, char c)
{
    return count != 0 && memchr(separators, c, count);
}

// Calls add(start, length) for every piece, stopping the cuts once `maxPieces` - 1 pieces are
// made (no stop for a negative maxPieces); returns the number of pieces.
template <class Add> int SplitInto(const CStr& text, const char* separators, int maxPieces, bool keepEmpty, Add add)
{
    if (maxPieces == 0) {
        return 0;
    }
    size_t separatorCount = separators != nullptr ? strlen(separators) : 0;
    const char* bytes = text.GetString();
    unsigned length = text.GetLength();
    unsigned start = 0;
    int pieces = 0;
    for (unsigned i = 0; i < length; ++i) {
        if (maxPieces > 0 && pieces == maxPieces - 1) {
            break;
        }
        if (!IsSeparator(separators, separatorCount, bytes[i])) {
            continue;
        }
        if (i > start || keepEmpty) {
            add(bytes + start, i - start);
            ++pieces;
        }
        start = i + 1;
    }
    if (length > start || keepEmpty) {
        add(bytes + start, length - start);
        ++pieces;
    }
    return pieces;
}

}  // namespace

VelmorStringArray* CStr::Split(const char* separators, bool keepEmpty) const
{
    VelmorStringArray* pieces = new VelmorStringArray(50, 25);
    try {
        SplitInto(*this, separators, -1, keepEmpty, [pieces](const char* start, unsigned count) {
            CStr piece;
            piece.CoreAddChars(start, count);
            pieces->Append(piece);
        });
    } catch (...) {
        delete pieces;
        throw;
    }
    return pieces;
}

int CStr::Split(const char* separators, CStr* pieces, int maxPieces, bool keepEmpty) const
{
    if (pieces == nullptr || maxPieces <= 0) {
        return 0;
    }
    int next = 0;
    return SplitInto(*this, separators, maxPieces, keepEmpty,
                     [pieces, &next](const char* start, unsigned count) { pieces[next++].CoreAddChars(start, count); });
}
