// Content-defined block boundaries of the backup vault: polynomial arithmetic over GF(2), the
// Rabin fingerprint of a sliding 128-byte window, and the boundary function that buffers one
// block at a time and decides where it ends.
//
// Every constant and comparison here is part of the vault format. Existing vaults hold blocks
// cut by exactly these rules, and a file's unchanged blocks are found again only when they are
// cut the same way, so another polynomial, window, remainder or rounding would make every new
// block a stranger to the vault. The rules, with n the number of bytes in the block buffer:
//
//   - Polynomials are 64-bit words, bit i the coefficient of x^i. The fingerprint of a window
//     w0..w127 (w0 the oldest byte) is (w0 x^1016 + w1 x^1008 + ... + w127) mod P with
//     P = 0xbfe6b8a5bf378d83 (degree 63); the window is all zero bytes at the start of every
//     block, and the bytes added since then shift in one at a time.
//   - The first minBlockSize - 128 bytes of a block are not fingerprinted, so the window holds
//     the block's own bytes when the first boundary may be taken.
//   - After byte n is added, with n >= minBlockSize: fingerprint % targetBlockSize == 4 ends
//     the block (a natural boundary); otherwise fingerprint % 512 == 4 records n as the latest
//     backup break. (The 512 is half the default target and never follows the file's target.)
//   - At n = maxBlockSize the block is cut: at the latest backup break when there is one (the
//     bytes after it start the next block, without being fingerprinted again), else at n.
//   - Remainders are those of the fingerprint as an unsigned 64-bit integer.
//
// The boundary function finds the same boundaries as a byte-at-a-time reading of these rules;
// it only computes the fingerprints of four stretches of a block side by side (the fingerprint
// after 128 bytes depends only on the window, so a stretch can start fresh 128 bytes early),
// tests remainders without dividing, and looks for the latest backup break only when a block
// reaches the maximum, the one case in which it counts.
//
// Not here: block sizes by file type (BlockBackupConstants), what becomes of a block (the vault
// engine). One object is used by one thread at a time.
#pragma once

#include <cstdint>

// 1-based position of the highest set bit; 0 for 0.
int HighestSetBit32(uint32_t v);
int HighestSetBit64(uint64_t v);

// The remainder of the 128-bit polynomial hi x^64 + lo divided by d. A zero d throws
// xAssertFailed.
uint64_t polymod(uint64_t hi, uint64_t lo, uint64_t d);
// The carry-less product of x and y as 128 bits; either out pointer may be null.
void PolyMultiply(uint64_t* hi, uint64_t* lo, uint64_t x, uint64_t y);
// (x * y) mod d over GF(2).
uint64_t PolyMultiplyMod(uint64_t x, uint64_t y, uint64_t d);

// The rolling fingerprint of the last 128 bytes added.
class RabinFingerprint {
public:
    static const int kWindowSize = 128;

    // Builds both tables and clears the window. A polynomial of degree below 8 has no room for
    // a byte: xAssertFailed.
    explicit RabinFingerprint(uint64_t polynomial);

    // Fingerprint 0 and an all-zero window (the ring position stays where it is: with every
    // byte zero it makes no difference).
    void Clear();
    // (p x^8 + m) mod polynomial, for p already reduced (of a lower degree than the
    // polynomial); the table index is masked so that any other p cannot read outside it.
    uint64_t AddByte(uint64_t p, uint8_t m) const { return ((p << 8) | m) ^ appendTable[(p >> shift) & 0xff]; }
    // Slides the window by one byte and returns the new fingerprint.
    uint64_t UpdateFingerprint(uint8_t m);

    uint64_t GetFingerprint() const { return fingerprint; }
    int GetShift() const { return shift; }
    uint64_t GetPolynomial() const { return polynomial; }
    // The contribution of a byte leaving the window: m x^1016 mod polynomial.
    const uint64_t* GetOutTable() const { return outTable; }
    // The reduction of a byte pushed out at the top: (m x^degree mod polynomial) | m << degree.
    const uint64_t* GetAppendTable() const { return appendTable; }

private:
    void CalculateLookupTable();

    uint64_t fingerprint;
    int32_t windowPos;
    uint64_t outTable[256];
    uint8_t window[kWindowSize];
    int32_t shift;  // degree of the polynomial - 8
    uint64_t appendTable[256];
    uint64_t polynomial;
};

// Tests value % divisor == remainder without a division (a division per byte would cost more
// than the fingerprint itself), for values below 2^63, as every fingerprint of a polynomial of
// degree 63 is: value + divisor - remainder is then a multiple of divisor exactly when the
// remainder matches, and for divisor = odd * 2^k, a multiple of divisor times the inverse of odd
// modulo 2^64, rotated right by k, is at most (2^64 - 1) / divisor, and no other value is.
class RemainderTest {
public:
    // A divisor of 0, one not above the remainder, or one above 2^63 matches nothing.
    RemainderTest(uint64_t divisor, uint64_t remainder);
    bool Matches(uint64_t value) const
    {
        uint64_t q = (value + addend) * inverse;
        q = (q >> rotation) | (q << ((64 - rotation) & 63));
        return q <= limit;
    }

private:
    uint64_t addend;
    uint64_t inverse;
    uint64_t limit;
    unsigned rotation;
};

class BoundaryFunction {
public:
    BoundaryFunction() : minBlockSize(1), targetBlockSize(1024), maxBlockSize(2048) {}
    virtual ~BoundaryFunction();
    BoundaryFunction(const BoundaryFunction&) = delete;
    BoundaryFunction& operator=(const BoundaryFunction&) = delete;

    virtual void SetBlockSizes(int min, int target, int max);
    // Consumes bytes from the caller's buffer (advancing data, decreasing len) until a block is
    // complete (true) or the bytes are used up (false).
    virtual bool AddData(const char*& data, int& len) = 0;
    // Ends the current block: its bytes and their count (0 = nothing buffered).
    virtual const char* FinalizeBlock(int& len) = 0;
    // Starts a new file.
    virtual void Reset() {}

    int GetMinBlockSize() const { return minBlockSize; }
    int GetTargetBlockSize() const { return targetBlockSize; }
    int GetMaxBlockSize() const { return maxBlockSize; }

protected:
    int32_t minBlockSize;
    int32_t targetBlockSize;
    int32_t maxBlockSize;
};

// The vault's boundary function. Use: SetBlockSizes and Reset per file; AddData with the file's
// stream in pieces of any size (the boundaries do not depend on how it is split), and
// FinalizeBlock whenever AddData returns true; at the end of the file FinalizeBlock until it
// gives 0 bytes, since a cut at a backup break may leave a remainder that is a block of its own.
// The object holds the 1.5 MB block buffer itself, so that no allocation happens per block: make
// it on the heap.
class RabinBoundaryFunction : public BoundaryFunction {
public:
    static const uint64_t kPolynomial = 0xbfe6b8a5bf378d83ULL;
    static const int kBlockBufferSize = 1500000;

    RabinBoundaryFunction();
    ~RabinBoundaryFunction() override;

    // Stores the sizes. max is reduced to the buffer's 1,500,000 bytes, and min to max (a min
    // beyond max + 128 would otherwise copy past the buffer; up to there the blocks are the
    // same). A max or target below 1 throws xAssertFailed and leaves the sizes as they were.
    // Callers set sizes between files, then Reset: the unfingerprinted start of a block is
    // taken only before its first byte is fingerprinted.
    void SetBlockSizes(int min, int target, int max) override;
    bool AddData(const char*& data, int& len) override;
    // The returned bytes stay valid until the next AddData, FinalizeBlock or Reset.
    const char* FinalizeBlock(int& len) override;
    void Reset() override;

    // Bytes held for the block being built (after a backup-break cut, the remainder counts
    // once FinalizeBlock or AddData has moved it).
    int GetBufferedBytes() const { return shiftPending ? bufferedBytes - backupBreak : bufferedBytes; }
    int GetBackupBreakDivisor() const { return backupBreakDivisor; }

private:
    // Moves the bytes after the previous backup-break cut to the front of the buffer.
    void ShiftBackupBreak();
    // Fingerprints the buffered bytes [bufferedBytes, end) in order, one at a time. Stops after
    // a natural boundary (true, bufferedBytes at it) or at end.
    bool ScanBytewise(int end);
    // The latest backup break of the block being built, 0 = none. Only a block that reaches the
    // maximum is cut at one, and rarely (an ordinary block ends at a natural boundary long
    // before), so the scans look for natural boundaries only and the break is found here, from
    // the end of the full buffer backwards.
    int FindLastBackupBreak() const;
    // The same over [bufferedBytes, bufferedBytes + 4 * Stretch) with the window full of the
    // block's own bytes and bufferedBytes >= minBlockSize, fingerprinting four stretches side by
    // side.
    template <int Stretch> bool ScanInLanes();

    RabinFingerprint fingerprint;
    uint64_t rollingFingerprint;  // the fingerprint after the last byte fingerprinted
    int32_t fingerprintStart;     // buffer index of the first byte fingerprinted since the window was cleared
    RemainderTest naturalTest;
    bool longStretches;        // the target is large enough for long stretches in the scans
    uint64_t laneTables[512];  // the fingerprint's out and append tables, side by side
    int32_t bufferedBytes;
    int32_t backupBreakDivisor;
    int32_t backupBreak;  // block length when cut at the latest backup break (set when the buffer is full); 0 = none
    bool shiftPending;    // the last block ended at backupBreak; the rest still has to move to the front
    char blockBuffer[kBlockBufferSize];
};
