// Tests of the vault's block boundaries: the GF(2) arithmetic, the fingerprint, the remainder
// test and the boundary function, against known answers and against the plain byte-at-a-time
// reading of the rules in RabinReference.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CVException.h"
#include "DiskTestUtil.h"
#include "RabinReference.h"
#include "rabin.h"

using disktest::ThrownCode;

namespace {

const uint64_t P = 0xbfe6b8a5bf378d83ULL;

struct Sizes {
    int minimum;
    int target;
    int maximum;
};

const Sizes kSmall = {14843, 17432, 90406};
const Sizes kLarge = {231936, 272384, 1412608};

// (hi x^64 + lo) mod P by Horner's rule, one bit at a time.
uint64_t ReferenceMod(uint64_t hi, uint64_t lo)
{
    uint64_t r = 0;
    for (int bit = 127; bit >= 0; --bit) {
        const uint64_t word = bit >= 64 ? hi : lo;
        r = rabinref::TimesX(r) ^ ((word >> (bit & 63)) & 1);
    }
    return r;
}

std::unique_ptr<RabinBoundaryFunction> MakeBoundaryFunction(const Sizes& sizes)
{
    std::unique_ptr<RabinBoundaryFunction> function(new RabinBoundaryFunction());
    function->SetBlockSizes(sizes.minimum, sizes.target, sizes.maximum);
    function->Reset();
    return function;
}

// Runs a stream through the boundary function the way the vault engine does, in pieces of the
// given sizes (cycled), and returns the blocks' lengths; every block's bytes must be the next
// bytes of the stream.
std::vector<int> BlockLengths(RabinBoundaryFunction& function, const std::vector<uint8_t>& data,
                              const std::vector<size_t>& pieces = {1 << 20})
{
    std::vector<int> lengths;
    size_t blockStart = 0;
    auto takeBlock = [&](const char* block, int len) {
        EXPECT_LE(blockStart + static_cast<size_t>(len), data.size());
        EXPECT_EQ(0, memcmp(block, data.data() + blockStart, static_cast<size_t>(len)))
            << "block " << lengths.size() << " at " << blockStart;
        blockStart += static_cast<size_t>(len);
        lengths.push_back(len);
    };
    size_t offset = 0;
    for (size_t round = 0; offset < data.size(); ++round) {
        const size_t piece = std::min(pieces[round % pieces.size()], data.size() - offset);
        const char* p = reinterpret_cast<const char*>(data.data() + offset);
        int len = static_cast<int>(piece);
        offset += piece;
        while (len > 0) {
            if (function.AddData(p, len)) {
                int blockLen = -1;
                const char* block = function.FinalizeBlock(blockLen);
                takeBlock(block, blockLen);
            }
        }
    }
    for (;;) {
        int blockLen = -1;
        const char* block = function.FinalizeBlock(blockLen);
        if (blockLen == 0) {
            break;
        }
        takeBlock(block, blockLen);
    }
    EXPECT_EQ(data.size(), blockStart);
    return lengths;
}

std::vector<int> BlockLengths(const Sizes& sizes, const std::vector<uint8_t>& data,
                              const std::vector<size_t>& pieces = {1 << 20})
{
    std::unique_ptr<RabinBoundaryFunction> function = MakeBoundaryFunction(sizes);
    return BlockLengths(*function, data, pieces);
}

TEST(RabinArithmeticTest, HighestSetBit)
{
    const struct {
        uint64_t value;
        int bit;
    } cases[] = {{0, 0},
                 {1, 1},
                 {2, 2},
                 {3, 2},
                 {0x80, 8},
                 {0xffffffff, 32},
                 {0x100000000ULL, 33},
                 {0x8000000000000000ULL, 64},
                 {0xffffffffffffffffULL, 64},
                 {P, 64},
                 {0x0000000100000001ULL, 33}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.bit, HighestSetBit64(c.value)) << std::hex << c.value;
        if (c.value <= 0xffffffffULL) {
            EXPECT_EQ(c.bit, HighestSetBit32(static_cast<uint32_t>(c.value))) << std::hex << c.value;
        }
    }
}

TEST(RabinArithmeticTest, PolymodKnownAnswers)
{
    // Below the divisor's degree a polynomial is its own remainder.
    for (uint64_t x : {uint64_t(0), uint64_t(1), uint64_t(0x1234), uint64_t(0x7fffffffffffffff), P >> 1}) {
        EXPECT_EQ(x, polymod(0, x, P)) << std::hex << x;
    }
    EXPECT_EQ(0u, polymod(0, P, P));
    EXPECT_EQ(P ^ (1ULL << 63), polymod(0, 1ULL << 63, P));
    EXPECT_EQ(0u, polymod(0x1234, 0x5678, 1));  // everything is a multiple of 1
    EXPECT_EQ(1u, polymod(0, 0x13, 0x3));       // x^4 + x + 1 = (x + 1)(x^3 + x^2 + x) + 1
    EXPECT_EQ(0u, polymod(0, 0x5, 0x3));        // x^2 + 1 = (x + 1)^2
    EXPECT_EQ(0x2u, polymod(1, 0, 0x7));        // x^64 mod (x^2 + x + 1): 64 = 1 mod 3
    std::vector<uint8_t> random = rabinref::RandomBytes(7, 16 * 64);
    for (size_t i = 0; i < random.size(); i += 16) {
        uint64_t hi;
        uint64_t lo;
        memcpy(&hi, &random[i], 8);
        memcpy(&lo, &random[i + 8], 8);
        EXPECT_EQ(ReferenceMod(hi, lo), polymod(hi, lo, P)) << std::hex << hi << " " << lo;
        EXPECT_EQ(ReferenceMod(0, lo), polymod(0, lo, P)) << std::hex << lo;
    }
    EXPECT_EQ(xAssertFailed, ThrownCode([] { polymod(1, 2, 0); }));
}

TEST(RabinArithmeticTest, CarrylessProducts)
{
    const struct {
        uint64_t x;
        uint64_t y;
        uint64_t hi;
        uint64_t lo;
    } cases[] = {
        {0, 0xffff, 0, 0},
        {1, 0xdeadbeef, 0, 0xdeadbeef},
        {3, 3, 0, 5},             // (x + 1)^2 = x^2 + 1
        {0xff, 0xff, 0, 0x5555},  // squares have only even powers
        {1ULL << 63, 1ULL << 63, 1ULL << 62, 0},
        {1ULL << 63, 3, 1, 1ULL << 63},
        {0xffffffffffffffffULL, 2, 1, 0xfffffffffffffffeULL},
    };
    for (const auto& c : cases) {
        uint64_t hi = 1;
        uint64_t lo = 1;
        PolyMultiply(&hi, &lo, c.x, c.y);
        EXPECT_EQ(c.hi, hi) << std::hex << c.x << " * " << c.y;
        EXPECT_EQ(c.lo, lo) << std::hex << c.x << " * " << c.y;
        PolyMultiply(&hi, nullptr, c.y, c.x);
        EXPECT_EQ(c.hi, hi);
        PolyMultiply(nullptr, &lo, c.y, c.x);
        EXPECT_EQ(c.lo, lo);
    }
    std::vector<uint8_t> random = rabinref::RandomBytes(8, 16 * 64);
    for (size_t i = 0; i < random.size(); i += 16) {
        uint64_t x;
        uint64_t y;
        memcpy(&x, &random[i], 8);
        memcpy(&y, &random[i + 8], 8);
        x >>= 1;  // reduced operands, as the reference takes them
        y >>= 1;
        EXPECT_EQ(rabinref::MultiplyMod(x, y), PolyMultiplyMod(x, y, P)) << std::hex << x << " * " << y;
    }
}

TEST(RabinFingerprintTest, TablesAndShiftMatchAnIndependentConstruction)
{
    RabinFingerprint fingerprint(P);
    EXPECT_EQ(55, fingerprint.GetShift());
    EXPECT_EQ(P, fingerprint.GetPolynomial());
    rabinref::Fingerprint reference;
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(reference.leavingTerm[b], fingerprint.GetOutTable()[b]) << b;
        // The library's table keeps the pushed-out byte's lowest bit at bit 63, where it cancels
        // the same bit of the shifted fingerprint.
        EXPECT_EQ(reference.topReduction[b] | (static_cast<uint64_t>(b) << 63), fingerprint.GetAppendTable()[b]) << b;
    }
    EXPECT_EQ(0u, fingerprint.GetOutTable()[0]);
    EXPECT_EQ(0u, fingerprint.GetFingerprint());
}

TEST(RabinFingerprintTest, SlidingWindowIsTheWindowModP)
{
    RabinFingerprint fingerprint(P);
    rabinref::Fingerprint reference;
    std::vector<uint8_t> data = rabinref::RandomBytes(9, 1000);
    for (size_t i = 0; i < data.size(); ++i) {
        const uint64_t fp = fingerprint.UpdateFingerprint(data[i]);
        ASSERT_EQ(reference.Slide(data[i]), fp) << i;
        ASSERT_LT(fp, 1ULL << 63);
        if (i % 97 == 0) {
            // From scratch: the last 128 bytes (zeros before the start) as a polynomial mod P.
            uint64_t direct = 0;
            for (size_t j = i >= 127 ? i - 127 : 0; j <= i; ++j) {
                direct = rabinref::TimesXPower(direct, 8) ^ data[j];
            }
            EXPECT_EQ(direct, fp) << i;
        }
    }
    // Cleared, it starts again from an all-zero window wherever its ring stands.
    fingerprint.Clear();
    reference.Clear();
    EXPECT_EQ(0u, fingerprint.GetFingerprint());
    for (size_t i = 0; i < 300; ++i) {
        ASSERT_EQ(reference.Slide(data[i]), fingerprint.UpdateFingerprint(data[i])) << i;
    }
    // A zero stream keeps the fingerprint at 0.
    fingerprint.Clear();
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(0u, fingerprint.UpdateFingerprint(0));
    }
}

TEST(RemainderTestTest, AgreesWithTheModuloOperator)
{
    const uint64_t kTop = 1ULL << 63;  // values stay below it, as fingerprints do
    const uint64_t divisors[] = {
        1, 2, 3, 4, 5, 7, 512, 1000, 1024, 5000, 17432, 272384, 0x7fffffff, 0x80000000ULL, 0x7fffffffffffffffULL, kTop};
    std::vector<uint8_t> random = rabinref::RandomBytes(10, 8 * 2000);
    for (uint64_t divisor : divisors) {
        RemainderTest test(divisor, 4);
        std::vector<uint64_t> values = {0,
                                        1,
                                        3,
                                        4,
                                        5,
                                        divisor,
                                        divisor + 3,
                                        divisor + 4,
                                        divisor + 5,
                                        kTop - 1,
                                        kTop - 4,
                                        kTop - 5,
                                        4 + divisor * ((kTop - 5) / divisor)};
        for (uint64_t k : {uint64_t(1), uint64_t(2), uint64_t(1000), (kTop - 1) / divisor}) {
            for (uint64_t delta : {0, 3, 4, 5}) {
                values.push_back(k * divisor + delta);
                values.push_back(k * divisor - delta);
            }
        }
        for (size_t i = 0; i < random.size(); i += 8) {
            uint64_t v;
            memcpy(&v, &random[i], 8);
            v >>= 1;
            values.push_back(v);
            values.push_back(v - v % divisor + 4);
        }
        for (uint64_t v : values) {
            if (v < kTop) {
                ASSERT_EQ(v % divisor == 4, test.Matches(v)) << std::hex << v << " % " << divisor;
            }
        }
    }
    // Divisors that no remainder of 4 can come from match nothing.
    for (uint64_t divisor : {uint64_t(0), uint64_t(3), uint64_t(4), kTop + 1, uint64_t(0xffffffffffffffffULL)}) {
        RemainderTest never(divisor, 4);
        for (uint64_t v : {uint64_t(0), uint64_t(4), uint64_t(8), kTop - 1, kTop - 2, kTop - 4}) {
            EXPECT_FALSE(never.Matches(v)) << divisor << " " << v;
        }
    }
}

// The boundaries of seeded random streams, computed by the byte-at-a-time reading of the rules;
// the library must cut the same blocks, however the stream is split.
TEST(RabinBoundaryTest, KnownBoundaryTable)
{
    const struct {
        uint64_t seed;
        size_t size;
        Sizes sizes;
        std::vector<int> lengths;
    } cases[] = {
        {1, 64 << 10, {512, 1000, 3000}, {2453, 1117, 864,  1766, 1979, 2362, 895,  764,  2153, 987, 2041,
                                          583,  617,  1664, 1330, 539,  2236, 1296, 2870, 795,  628, 1803,
                                          1537, 566,  2908, 955,  1581, 2094, 2246, 531,  2669, 861, 1800,
                                          3000, 2484, 952,  2163, 1371, 2440, 610,  1951, 877,  198}},
        // A target beyond the maximum: nearly every block ends at a backup break.
        {2, 32 << 10, {1, 5000, 2048}, {1768, 1808, 1704, 1977, 1632, 1656, 1474, 1421, 1149, 125,  113, 2031,
                                        2005, 186,  86,   1684, 1534, 1262, 1925, 1767, 2003, 1869, 1589}},
        {3, 1 << 20, kSmall, {38562, 34038, 34898, 23396, 51375, 21527, 15193, 27402, 16707, 27942, 20275,
                              22569, 18372, 24972, 17903, 51665, 65090, 89736, 21216, 89381, 26655, 16023,
                              18017, 80951, 26349, 43513, 19580, 36482, 17013, 25709, 16540, 9525}},
        {4,
         6 << 20,
         kLarge,
         {245651, 667963, 235216, 273342, 342570, 293241, 303265, 490038, 296312, 429615, 679924, 886234, 304711,
          562315, 281059}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        const std::vector<uint8_t> data = rabinref::RandomBytes(c.seed, c.size);
        EXPECT_EQ(c.lengths,
                  rabinref::BlockLengths(data.data(), data.size(), c.sizes.minimum, c.sizes.target, c.sizes.maximum));
        EXPECT_EQ(c.lengths, BlockLengths(c.sizes, data));
        EXPECT_EQ(c.lengths, BlockLengths(c.sizes, data, {1, 7, 127, 128, 129, 4096, 65521, 3}));
        std::unique_ptr<RabinBoundaryFunction> reused = MakeBoundaryFunction(c.sizes);
        BlockLengths(*reused, rabinref::RandomBytes(c.seed + 100, 100000));
        reused->Reset();
        EXPECT_EQ(c.lengths, BlockLengths(*reused, data, {c.size / 3}));
    }
}

// Larger streams and sizes that exercise every path of the finder: the library and the
// reference agree block for block.
TEST(RabinBoundaryTest, AgreesWithTheReferenceOnRandomStreams)
{
    const Sizes sizes[] = {
        kSmall, {1, 1024, 2048}, {100, 300, 100000}, {129, 1 << 20, 9000}, {200, 17432, 90406}, {2099, 1000, 2000}};
    uint64_t seed = 20;
    for (const Sizes& s : sizes) {
        SCOPED_TRACE(std::to_string(s.minimum) + "/" + std::to_string(s.target) + "/" + std::to_string(s.maximum));
        const std::vector<uint8_t> data = rabinref::RandomBytes(seed++, 3 << 20);
        const std::vector<int> expected =
            rabinref::BlockLengths(data.data(), data.size(), s.minimum, s.target, s.maximum, 100000);
        EXPECT_EQ(expected, BlockLengths(s, data, {100000}));
        for (size_t i = 0; i + 1 < expected.size(); ++i) {
            EXPECT_LE(expected[i], s.maximum);
        }
    }
}

// Sizes drawn at random, pieces of random lengths: every combination of where a block starts
// its fingerprint, where the scans switch between their ways and where the data runs out. (A
// minimum up to 99 above the maximum, which the library holds to the maximum, cuts the same
// blocks.)
TEST(RabinBoundaryTest, AgreesWithTheReferenceForDrawnSizes)
{
    const std::vector<uint8_t> draws = rabinref::RandomBytes(70, 40 * 16);
    for (size_t i = 0; i < draws.size(); i += 16) {
        uint32_t a;
        uint32_t b;
        uint32_t c;
        uint32_t d;
        memcpy(&a, &draws[i], 4);
        memcpy(&b, &draws[i + 4], 4);
        memcpy(&c, &draws[i + 8], 4);
        memcpy(&d, &draws[i + 12], 4);
        const int maximum = 1 + static_cast<int>(a % 40000);
        const Sizes s = {static_cast<int>(b % static_cast<uint32_t>(maximum + 200)) - 100,
                         1 + static_cast<int>(c % 30000), maximum};
        SCOPED_TRACE(std::to_string(s.minimum) + "/" + std::to_string(s.target) + "/" + std::to_string(s.maximum));
        const std::vector<uint8_t> data = rabinref::RandomBytes(100 + i, 200000 + d % 100000);
        const std::vector<int> expected =
            rabinref::BlockLengths(data.data(), data.size(), s.minimum, s.target, s.maximum, 1 + d % 70000);
        EXPECT_EQ(expected, BlockLengths(s, data, {1 + d % 70000, 1 + a % 5000, 1 + b % 300}));
    }
}

TEST(RabinBoundaryTest, ZeroStreamIsCutAtTheMaximum)
{
    // A zero stream's fingerprint stays 0: no natural boundary and no backup break.
    const std::vector<uint8_t> zeros(3 * kSmall.maximum + 28782, 0);
    EXPECT_EQ((std::vector<int>{kSmall.maximum, kSmall.maximum, kSmall.maximum, 28782}), BlockLengths(kSmall, zeros));
    const std::vector<uint8_t> large(kLarge.maximum + 5, 0);
    EXPECT_EQ((std::vector<int>{kLarge.maximum, 5}), BlockLengths(kLarge, large));
    EXPECT_EQ((std::vector<int>{}), BlockLengths(kSmall, std::vector<uint8_t>()));
}

TEST(RabinBoundaryTest, BlocksStayWithinTheBounds)
{
    const std::vector<uint8_t> data = rabinref::RandomBytes(30, 4 << 20);
    for (const Sizes& s : {kSmall, Sizes{1000, 1001, 1100}, Sizes{5000, 64, 6000}}) {
        const std::vector<int> lengths = BlockLengths(s, data);
        // Every block but the last (which may be the remainder of a backup-break cut) is at
        // least the minimum: a boundary below it is never taken.
        for (size_t i = 0; i < lengths.size(); ++i) {
            EXPECT_LE(lengths[i], s.maximum) << i;
            if (i + 1 < lengths.size()) {
                EXPECT_GE(lengths[i], s.minimum) << i;
            }
        }
    }
    // A target of 64 below a minimum of 5000: without the minimum, nearly every 64th byte would
    // end a block.
    std::vector<int> lengths = BlockLengths(Sizes{5000, 64, 6000}, data);
    EXPECT_LT(lengths.size(), data.size() / 5000 + 2);
}

TEST(RabinBoundaryTest, BlockSizeLimits)
{
    std::unique_ptr<RabinBoundaryFunction> function(new RabinBoundaryFunction());
    EXPECT_EQ(1, function->GetMinBlockSize());
    EXPECT_EQ(1024, function->GetTargetBlockSize());
    EXPECT_EQ(2048, function->GetMaxBlockSize());
    EXPECT_EQ(512, function->GetBackupBreakDivisor());

    // The maximum is the buffer's size; the divisor of backup breaks never follows the target.
    function->SetBlockSizes(10, 3000000, 2000000);
    EXPECT_EQ(1500000, function->GetMaxBlockSize());
    EXPECT_EQ(3000000, function->GetTargetBlockSize());
    EXPECT_EQ(512, function->GetBackupBreakDivisor());
    function->SetBlockSizes(kSmall.minimum, kSmall.target, kSmall.maximum);
    EXPECT_EQ(512, function->GetBackupBreakDivisor());

    // A minimum beyond the buffer would copy past it: it is held to the maximum.
    function->SetBlockSizes(1800000, 1900000, 2000000);
    EXPECT_EQ(1500000, function->GetMinBlockSize());
    function->Reset();
    const std::vector<uint8_t> data = rabinref::RandomBytes(31, 3100000);
    EXPECT_EQ((std::vector<int>{1500000, 1500000, 100000}), BlockLengths(*function, data));

    // Sizes that could not work leave the function as it was.
    for (const Sizes& bad : {Sizes{1, 0, 100}, Sizes{1, -5, 100}, Sizes{1, 100, 0}, Sizes{-1, 100, -1}}) {
        EXPECT_EQ(xAssertFailed, ThrownCode([&] { function->SetBlockSizes(bad.minimum, bad.target, bad.maximum); }))
            << bad.minimum << "/" << bad.target << "/" << bad.maximum;
        EXPECT_EQ(1500000, function->GetMaxBlockSize());
        EXPECT_EQ(1900000, function->GetTargetBlockSize());
    }
}

// A block cut at the maximum with a backup break recorded ends at the break; the rest starts the
// next block and, at the end of the data, is a block of its own.
TEST(RabinBoundaryTest, CutAtTheBackupBreakAndTheRemainder)
{
    const Sizes sizes = {1, 1 << 30, 4096};  // practically no natural boundary
    const std::vector<uint8_t> data = rabinref::RandomBytes(40, 4096);
    // Where the reference's fingerprint puts the last backup break.
    rabinref::Fingerprint reference;
    int lastBreak = 0;
    for (int i = 0; i < 4096; ++i) {
        const uint64_t fp = reference.Slide(data[i]);
        ASSERT_NE(4u, fp % sizes.target);
        if (fp % 512 == 4) {
            lastBreak = i + 1;
        }
    }
    ASSERT_GT(lastBreak, 0);
    ASSERT_LT(lastBreak, 4096);

    std::unique_ptr<RabinBoundaryFunction> function = MakeBoundaryFunction(sizes);
    const char* p = reinterpret_cast<const char*>(data.data());
    int len = 4096;
    EXPECT_FALSE(function->AddData(p, len));  // the data ends exactly with a full buffer
    EXPECT_EQ(0, len);
    int blockLen = -1;
    const char* block = function->FinalizeBlock(blockLen);
    ASSERT_EQ(lastBreak, blockLen);
    EXPECT_EQ(0, memcmp(block, data.data(), static_cast<size_t>(lastBreak)));
    EXPECT_EQ(4096 - lastBreak, function->GetBufferedBytes());
    block = function->FinalizeBlock(blockLen);
    ASSERT_EQ(4096 - lastBreak, blockLen);
    EXPECT_EQ(0, memcmp(block, data.data() + lastBreak, static_cast<size_t>(blockLen)));
    function->FinalizeBlock(blockLen);
    EXPECT_EQ(0, blockLen);

    // With more data the rest starts the next block, followed by the new bytes.
    function->Reset();
    std::vector<uint8_t> longer = data;
    const std::vector<uint8_t> more = rabinref::RandomBytes(41, 1000);
    longer.insert(longer.end(), more.begin(), more.end());
    EXPECT_EQ(rabinref::BlockLengths(longer.data(), longer.size(), sizes.minimum, sizes.target, sizes.maximum),
              BlockLengths(*function, longer));
    EXPECT_EQ(lastBreak, BlockLengths(*function, longer)[0]);
}

// When the byte that fills the buffer is itself a natural boundary, a recorded backup break
// still decides the cut.
TEST(RabinBoundaryTest, NaturalBoundaryAtTheMaximumCutsAtTheBackupBreak)
{
    const Sizes sizes = {1, 1024, 2048};
    std::vector<uint8_t> data;
    int lastBreak = 0;
    // Random bytes, each re-drawn while it would end the block early, and a last byte chosen
    // to be a natural boundary; a stream without a backup break is drawn again.
    for (uint64_t seed = 50; lastBreak == 0 && seed < 60; ++seed) {
        const std::vector<uint8_t> pool = rabinref::RandomBytes(seed, 1 << 16);
        size_t next = 0;
        data.clear();
        rabinref::Fingerprint rolling;
        lastBreak = 0;
        while (data.size() < 2047) {
            rabinref::Fingerprint attempt = rolling;
            const uint8_t b = pool[next++ % pool.size()];
            const uint64_t fp = attempt.Slide(b);
            if (fp % 1024 != 4) {
                rolling = attempt;
                data.push_back(b);
                if (fp % 512 == 4) {
                    lastBreak = static_cast<int>(data.size());
                }
            }
        }
        bool found = false;
        for (int last = 0; last < 256 && !found; ++last) {
            rabinref::Fingerprint attempt = rolling;
            if (attempt.Slide(static_cast<uint8_t>(last)) % 1024 == 4) {
                data.push_back(static_cast<uint8_t>(last));
                found = true;
            }
        }
        if (!found) {
            lastBreak = 0;  // the top bits of the remainder are set by the earlier bytes: next seed
        }
    }
    ASSERT_GT(lastBreak, 0);
    ASSERT_EQ(2048u, data.size());
    ASSERT_EQ((std::vector<int>{lastBreak, 2048 - lastBreak}),
              rabinref::BlockLengths(data.data(), data.size(), sizes.minimum, sizes.target, sizes.maximum));

    std::unique_ptr<RabinBoundaryFunction> function = MakeBoundaryFunction(sizes);
    const char* p = reinterpret_cast<const char*>(data.data());
    int len = 2048;
    EXPECT_TRUE(function->AddData(p, len));
    EXPECT_EQ(0, len);
    int blockLen = -1;
    function->FinalizeBlock(blockLen);
    EXPECT_EQ(lastBreak, blockLen);
    function->FinalizeBlock(blockLen);
    EXPECT_EQ(2048 - lastBreak, blockLen);
}

// Content-defined boundaries: bytes inserted into the middle of a file change only the blocks
// around the insertion; every other block is found again.
TEST(RabinBoundaryTest, InsertionChangesOnlyNearbyBlocks)
{
    // Long enough for dozens of the large blocks on either side of the insertion.
    const size_t size = 16 << 20;
    const std::vector<uint8_t> original = rabinref::RandomBytes(60, size);
    std::vector<uint8_t> edited = original;
    const std::vector<uint8_t> inserted = rabinref::RandomBytes(61, 1000);
    const size_t at = size / 2 + 12345;
    edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());

    for (const Sizes& s : {kSmall, kLarge}) {
        SCOPED_TRACE(std::to_string(s.maximum));
        const std::vector<int> before = BlockLengths(s, original);
        const std::vector<int> after = BlockLengths(s, edited);
        // Blocks wholly before the insertion are the same; so are the blocks at the end, once
        // the boundaries meet again.
        size_t same = 0;
        size_t offset = 0;
        while (same < before.size() && same < after.size() && before[same] == after[same] &&
               offset + static_cast<size_t>(before[same]) <= at) {
            offset += static_cast<size_t>(before[same]);
            ++same;
        }
        size_t sameAtEnd = 0;
        while (sameAtEnd < before.size() - same && sameAtEnd < after.size() - same &&
               before[before.size() - 1 - sameAtEnd] == after[after.size() - 1 - sameAtEnd]) {
            ++sameAtEnd;
        }
        const size_t changedBefore = before.size() - same - sameAtEnd;
        const size_t changedAfter = after.size() - same - sameAtEnd;
        EXPECT_GE(changedAfter, 1u);
        EXPECT_LE(changedBefore, 3u);
        EXPECT_LE(changedAfter, 3u);
        EXPECT_GT(before.size(), 30u);
        // The changed blocks cover the insertion and little more than a block on either side.
        size_t changedBytes = 0;
        for (size_t i = same; i < same + changedAfter; ++i) {
            changedBytes += static_cast<size_t>(after[i]);
        }
        EXPECT_LE(offset, at);
        EXPECT_GE(offset + changedBytes, at + inserted.size());
        EXPECT_LE(changedBytes, 3 * static_cast<size_t>(s.maximum));
    }
}

}  // namespace
