// GF(2) polynomial arithmetic, the Rabin fingerprint and the vault's boundary function (the
// rules are in rabin.h).
#include "rabin.h"

#include <algorithm>
#include <cstring>

#include "CVException.h"

int HighestSetBit32(uint32_t v)
{
    return v == 0 ? 0 : 32 - __builtin_clz(v);
}

int HighestSetBit64(uint64_t v)
{
    uint32_t upper = static_cast<uint32_t>(v >> 32);
    if (upper != 0) {
        return HighestSetBit32(upper) + 32;
    }
    return HighestSetBit32(static_cast<uint32_t>(v));
}

// Long division, one quotient bit at a time: the divisor is moved up so that its top coefficient
// sits at bit 63, then every set bit of hi and then of lo at or above the divisor's degree is
// cancelled by the divisor shifted under it.
uint64_t polymod(uint64_t hi, uint64_t lo, uint64_t d)
{
    CV_ASSERT(d != 0);
    const int k = HighestSetBit64(d) - 1;
    d <<= 63 - k;
    if (hi != 0) {
        if ((hi & (1ULL << 63)) != 0) {
            hi ^= d;
        }
        for (int i = 62; i >= 0; --i) {
            if ((hi & (1ULL << i)) != 0) {
                hi ^= d >> (63 - i);
                lo ^= d << (i + 1);
            }
        }
    }
    for (int i = 63; i >= k; --i) {
        if ((lo & (1ULL << i)) != 0) {
            lo ^= d >> (63 - i);
        }
    }
    return lo;
}

void PolyMultiply(uint64_t* hi, uint64_t* lo, uint64_t x, uint64_t y)
{
    uint64_t productLo = (x & 1) != 0 ? y : 0;
    uint64_t productHi = 0;
    for (int i = 1; i < 64; ++i) {
        if ((x & (1ULL << i)) != 0) {
            productHi ^= y >> (64 - i);
            productLo ^= y << i;
        }
    }
    if (hi != nullptr) {
        *hi = productHi;
    }
    if (lo != nullptr) {
        *lo = productLo;
    }
}

uint64_t PolyMultiplyMod(uint64_t x, uint64_t y, uint64_t d)
{
    uint64_t hi;
    uint64_t lo;
    PolyMultiply(&hi, &lo, x, y);
    return polymod(hi, lo, d);
}

RabinFingerprint::RabinFingerprint(uint64_t polynomial)
    : fingerprint(0), windowPos(-1), shift(0), polynomial(polynomial)
{
    CV_ASSERT(HighestSetBit64(polynomial) > 8);
    CalculateLookupTable();
    // x^(8 * 127): where the oldest byte of a full window stands.
    uint64_t s = 1;
    for (int i = 1; i < kWindowSize; ++i) {
        s = AddByte(s, 0);
    }
    for (uint64_t j = 0; j < 256; ++j) {
        outTable[j] = PolyMultiplyMod(j, s, polynomial);
    }
    Clear();
}

void RabinFingerprint::CalculateLookupTable()
{
    const int xshift = HighestSetBit64(polynomial) - 1;
    shift = xshift - 8;
    const uint64_t t1 = polymod(0, 1ULL << xshift, polynomial);
    for (uint64_t j = 0; j < 256; ++j) {
        appendTable[j] = PolyMultiplyMod(j, t1, polynomial) | (j << xshift);
    }
}

void RabinFingerprint::Clear()
{
    fingerprint = 0;
    memset(window, 0, sizeof(window));
}

uint64_t RabinFingerprint::UpdateFingerprint(uint8_t m)
{
    windowPos += 1;
    if (windowPos >= kWindowSize) {
        windowPos = 0;
    }
    const uint8_t leaving = window[windowPos];
    window[windowPos] = m;
    fingerprint = AddByte(fingerprint ^ outTable[leaving], m);
    return fingerprint;
}

RemainderTest::RemainderTest(uint64_t divisor, uint64_t remainder)
    // Matching nothing: value + 1 lies in [1, 2^63], and 2^64 - 1 has no multiple there.
    : addend(1), inverse(UINT64_MAX), limit(1), rotation(0)
{
    if (divisor == 0 || divisor <= remainder || divisor > (1ULL << 63)) {
        return;
    }
    addend = divisor - remainder;
    rotation = static_cast<unsigned>(__builtin_ctzll(divisor));
    const uint64_t odd = divisor >> rotation;
    // Newton's iteration doubles the correct low bits each round: odd * odd = 1 modulo 8.
    uint64_t x = odd;
    for (int i = 0; i < 5; ++i) {
        x *= 2 - odd * x;
    }
    inverse = x;
    limit = UINT64_MAX / divisor;
}

BoundaryFunction::~BoundaryFunction() {}

void BoundaryFunction::SetBlockSizes(int min, int target, int max)
{
    minBlockSize = min;
    targetBlockSize = target;
    maxBlockSize = max;
}

namespace {

// The polynomial's degree - 8: the fingerprint's top byte. Fixed, so that the hot loops shift by
// a constant.
const int kShift = 55;
const int kWindow = RabinFingerprint::kWindowSize;

// Stretches fingerprinted side by side, and their lengths: each stretch but the first starts with
// 128 bytes of warm-up, and a boundary wastes on average half a round of lanes * stretch bytes,
// so short stretches suit small targets and long ones large targets. Short rounds serve what is
// left before the end of the data or the maximum; below them the bytes go one at a time.
const int kLanes = 4;
const int kLongStretch = 4096;
const int kStretch = 1024;
const int kShortStretch = 256;
// Targets from which the long stretches pay.
const int kLongStretchTarget = 65536;
// The backup-break divisor is always 512 (see the constructor): its remainder is the low 9 bits.
const uint64_t kBackupBreakMask = 511;

inline uint64_t Roll(const uint64_t* appendTable, uint64_t fp, uint8_t m)
{
    return ((fp << 8) | m) ^ appendTable[fp >> kShift];
}

}  // namespace

RabinBoundaryFunction::RabinBoundaryFunction()
    : fingerprint(kPolynomial), rollingFingerprint(0), fingerprintStart(-1), naturalTest(1024, 4), longStretches(false),
      bufferedBytes(0), backupBreakDivisor(0), backupBreak(0), shiftPending(false)
{
    CV_ASSERT(fingerprint.GetShift() == kShift);
    Reset();
    // Half the default target, once: every file breaks at 512 whatever its own target.
    backupBreakDivisor = targetBlockSize / 2;
    CV_ASSERT(static_cast<uint64_t>(backupBreakDivisor) == kBackupBreakMask + 1);
    memcpy(laneTables, fingerprint.GetOutTable(), 256 * sizeof(uint64_t));
    memcpy(laneTables + 256, fingerprint.GetAppendTable(), 256 * sizeof(uint64_t));
}

RabinBoundaryFunction::~RabinBoundaryFunction() {}

void RabinBoundaryFunction::SetBlockSizes(int min, int target, int max)
{
    CV_ASSERT(max >= 1);
    CV_ASSERT(target >= 1);
    max = std::min(max, static_cast<int>(kBlockBufferSize));
    min = std::min(min, max);
    BoundaryFunction::SetBlockSizes(min, target, max);
    naturalTest = RemainderTest(static_cast<uint64_t>(target), 4);
    longStretches = target >= kLongStretchTarget;
}

void RabinBoundaryFunction::Reset()
{
    fingerprint.Clear();
    rollingFingerprint = 0;
    fingerprintStart = -1;
    bufferedBytes = 0;
    backupBreak = 0;
    shiftPending = false;
}

void RabinBoundaryFunction::ShiftBackupBreak()
{
    memmove(blockBuffer, blockBuffer + backupBreak, static_cast<size_t>(bufferedBytes - backupBreak));
    bufferedBytes -= backupBreak;
    backupBreak = 0;
    shiftPending = false;
}

bool RabinBoundaryFunction::AddData(const char*& data, int& len)
{
    if (shiftPending) {
        ShiftBackupBreak();
    }
    if (len <= 0) {
        return false;
    }
    // The start of a block goes in unfingerprinted, up to 128 bytes before the minimum.
    if (fingerprintStart < 0 && bufferedBytes < minBlockSize - kWindow) {
        const int count = std::min(len, minBlockSize - kWindow - bufferedBytes);
        memcpy(blockBuffer + bufferedBytes, data, static_cast<size_t>(count));
        bufferedBytes += count;
        data += count;
        len -= count;
    }
    while (len > 0) {
        if (bufferedBytes >= maxBlockSize) {
            return true;
        }
        const int before = bufferedBytes;
        const int end = before + std::min(len, maxBlockSize - before);
        if (fingerprintStart < 0) {
            fingerprintStart = before;
        }
        // The bytes go into the buffer just ahead of each scan: those past a boundary are
        // copied again for the next block, so copying all at once could copy a piece many times.
        int copied = before;
        auto copyUpTo = [&](int upTo) {
            if (upTo > copied) {
                memcpy(blockBuffer + copied, data + (copied - before), static_cast<size_t>(upTo - copied));
                copied = upTo;
            }
        };
        bool natural = false;
        // Byte by byte while the window still holds bytes from before the block's fingerprint
        // started, or below the minimum; then in lanes.
        const int laneStart = std::max(fingerprintStart + kWindow, minBlockSize);
        if (bufferedBytes < laneStart) {
            copyUpTo(std::min(end, laneStart));
            natural = ScanBytewise(std::min(end, laneStart));
        }
        while (!natural && bufferedBytes < end) {
            const int left = end - bufferedBytes;
            if (left >= kLanes * kLongStretch && longStretches) {
                copyUpTo(bufferedBytes + kLanes * kLongStretch);
                natural = ScanInLanes<kLongStretch>();
            } else if (left >= kLanes * kStretch) {
                copyUpTo(bufferedBytes + kLanes * kStretch);
                natural = ScanInLanes<kStretch>();
            } else if (left >= kLanes * kShortStretch) {
                copyUpTo(bufferedBytes + kLanes * kShortStretch);
                natural = ScanInLanes<kShortStretch>();
            } else {
                copyUpTo(end);
                natural = ScanBytewise(end);
            }
        }
        data += bufferedBytes - before;
        len -= bufferedBytes - before;
        if (natural) {
            return true;
        }
    }
    return false;
}

bool RabinBoundaryFunction::ScanBytewise(int end)
{
    const uint64_t* outTable = laneTables;
    const uint64_t* appendTable = laneTables + 256;
    const uint8_t* buffer = reinterpret_cast<const uint8_t*>(blockBuffer);
    uint64_t fp = rollingFingerprint;
    for (int i = bufferedBytes; i < end; ++i) {
        // Before the fingerprint's start the window holds zero bytes, whose contribution is 0.
        const uint8_t leaving = i - kWindow >= fingerprintStart ? buffer[i - kWindow] : 0;
        fp = Roll(appendTable, fp ^ outTable[leaving], buffer[i]);
        if (i + 1 >= minBlockSize && naturalTest.Matches(fp)) {
            rollingFingerprint = fp;
            bufferedBytes = i + 1;
            return true;
        }
    }
    rollingFingerprint = fp;
    bufferedBytes = end;
    return false;
}

template <int Stretch> bool RabinBoundaryFunction::ScanInLanes()
{
    static_assert(kLanes == 4, "the loop below is written out for four lanes");
    static_assert(Stretch >= kWindow, "a stretch's warm-up reads only bytes of the stretch before it");
    // One pointer with constant offsets, one table pointer and the remainder test's constants:
    // the loop keeps everything in registers.
    const uint64_t* const tables = laneTables;  // out: [0, 256), append: [256, 512)
    const uint8_t* const p = reinterpret_cast<const uint8_t*>(blockBuffer) + bufferedBytes;

    // The first lane goes on from the fingerprint so far; the others start from the 128 bytes
    // before their stretch, which give the same fingerprint as rolling all the way.
    uint64_t f0 = rollingFingerprint;
    uint64_t f1 = 0;
    uint64_t f2 = 0;
    uint64_t f3 = 0;
    for (int t = -kWindow; t < 0; ++t) {
        f1 = ((f1 << 8) | p[t + Stretch]) ^ tables[256 + (f1 >> kShift)];
        f2 = ((f2 << 8) | p[t + 2 * Stretch]) ^ tables[256 + (f2 >> kShift)];
        f3 = ((f3 << 8) | p[t + 3 * Stretch]) ^ tables[256 + (f3 >> kShift)];
    }

    const RemainderTest natural = naturalTest;
    // Offset + 1 of each lane's first natural boundary; 0 = none.
    int firstNatural[kLanes] = {0, 0, 0, 0};
    uint64_t fpAtNatural[kLanes] = {0, 0, 0, 0};
#define CORVANE_ROLL_LANE(f, offset)                                                                                   \
    f ^= tables[q[(offset)-kWindow]];                                                                                  \
    f = ((f << 8) | q[(offset)]) ^ tables[256 + (f >> kShift)];
    const uint8_t* const stop = p + Stretch;
    for (const uint8_t* q = p; q < stop; ++q) {
        CORVANE_ROLL_LANE(f0, 0)
        CORVANE_ROLL_LANE(f1, Stretch)
        CORVANE_ROLL_LANE(f2, 2 * Stretch)
        CORVANE_ROLL_LANE(f3, 3 * Stretch)
        // One branch for the four lanes: the tests are cheap and rarely true, so all four run.
        const int anyLane = static_cast<int>(natural.Matches(f0)) | static_cast<int>(natural.Matches(f1)) |
                            static_cast<int>(natural.Matches(f2)) | static_cast<int>(natural.Matches(f3));
        if (__builtin_expect(anyLane, 0)) {
            const int offset = static_cast<int>(q - p) + 1;
            const uint64_t fps[kLanes] = {f0, f1, f2, f3};
            for (int lane = 0; lane < kLanes; ++lane) {
                if (firstNatural[lane] == 0 && natural.Matches(fps[lane])) {
                    firstNatural[lane] = offset;
                    fpAtNatural[lane] = fps[lane];
                }
            }
            // The first lane's boundary precedes everything the others may still find.
            if (firstNatural[0] != 0) {
                break;
            }
        }
    }
#undef CORVANE_ROLL_LANE

    for (int lane = 0; lane < kLanes; ++lane) {
        if (firstNatural[lane] != 0) {
            rollingFingerprint = fpAtNatural[lane];
            bufferedBytes += lane * Stretch + firstNatural[lane];
            return true;
        }
    }
    rollingFingerprint = f3;
    bufferedBytes += kLanes * Stretch;
    return false;
}

int RabinBoundaryFunction::FindLastBackupBreak() const
{
    if (fingerprintStart < 0) {
        return 0;
    }
    const uint64_t* outTable = laneTables;
    const uint64_t* appendTable = laneTables + 256;
    const uint8_t* buffer = reinterpret_cast<const uint8_t*>(blockBuffer);
    // Backwards, a stretch at a time; within one, forwards from a fingerprint built afresh from
    // the window before it (zero bytes before the fingerprint's start).
    const int lowest = std::max(minBlockSize, fingerprintStart + 1);  // smallest block length a break may give
    const int stretch = 1024;
    for (int end = bufferedBytes; end >= lowest; end -= stretch) {
        const int start = std::max(end - stretch, fingerprintStart);
        uint64_t fp = 0;
        for (int i = std::max(start - kWindow, fingerprintStart); i < start; ++i) {
            fp = Roll(appendTable, fp, buffer[i]);
        }
        int last = 0;
        for (int i = start; i < end; ++i) {
            const uint8_t leaving = i - kWindow >= fingerprintStart ? buffer[i - kWindow] : 0;
            fp = Roll(appendTable, fp ^ outTable[leaving], buffer[i]);
            // Where the natural test holds, no break is recorded: the block would have ended
            // there (at the maximum), or the caller went on past it.
            if (i + 1 >= lowest && (fp & kBackupBreakMask) == 4 && !naturalTest.Matches(fp)) {
                last = i + 1;
            }
        }
        if (last != 0) {
            return last;
        }
    }
    return 0;
}

const char* RabinBoundaryFunction::FinalizeBlock(int& len)
{
    if (shiftPending) {
        ShiftBackupBreak();
    }
    if (bufferedBytes >= maxBlockSize) {
        backupBreak = FindLastBackupBreak();
    }
    if (bufferedBytes >= maxBlockSize && backupBreak != 0) {
        // Cut at the latest backup break; the rest stays for the next block (also when the byte
        // that filled the buffer was itself a natural boundary).
        len = backupBreak;
        shiftPending = true;
    } else {
        len = bufferedBytes;
        bufferedBytes = 0;
        backupBreak = 0;
    }
    fingerprint.Clear();
    rollingFingerprint = 0;
    fingerprintStart = -1;
    return blockBuffer;
}
