// A plain, byte-at-a-time reading of the vault's block boundary rules (rabin.h), written
// without any code of the library: its own bit-by-bit GF(2) reduction builds its tables, a ring
// of 128 bytes is the window, and remainders are taken with the % operator. The tests compare
// the library against it; the benchmark runs it beside the library's boundary finder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rabinref {

const uint64_t kPolynomial = 0xbfe6b8a5bf378d83ULL;  // degree 63
const int kWindow = 128;
const uint64_t kBackupBreakDivisor = 512;
const int kBufferSize = 1500000;

// v * x mod P for v of degree below 63.
inline uint64_t TimesX(uint64_t v)
{
    v <<= 1;
    return (v & (1ULL << 63)) != 0 ? v ^ kPolynomial : v;
}

// v * x^n mod P, one power of x at a time.
inline uint64_t TimesXPower(uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) {
        v = TimesX(v);
    }
    return v;
}

// (a * b) mod P by shift and add, for a and b of degree below 63.
inline uint64_t MultiplyMod(uint64_t a, uint64_t b)
{
    uint64_t product = 0;
    for (int bit = 62; bit >= 0; --bit) {
        product = TimesX(product);
        if ((a & (1ULL << bit)) != 0) {
            product ^= b;
        }
    }
    return product;
}

// The fingerprint of a sliding window of 128 bytes: (w0 x^1016 + ... + w127) mod P.
class Fingerprint {
public:
    Fingerprint()
    {
        for (uint64_t b = 0; b < 256; ++b) {
            topReduction[b] = TimesXPower(b, 63);                // a top byte pushed out by x^8
            leavingTerm[b] = TimesXPower(b, 8 * (kWindow - 1));  // the oldest byte of the window
        }
        Clear();
    }

    void Clear()
    {
        value = 0;
        memset(ring, 0, sizeof(ring));
    }

    uint64_t Slide(uint8_t incoming)
    {
        position = (position + 1) % kWindow;
        const uint64_t v = value ^ leavingTerm[ring[position]];
        ring[position] = incoming;
        const uint64_t top = v >> 55;
        const uint64_t rest = v & ((1ULL << 55) - 1);
        value = ((rest << 8) | incoming) ^ topReduction[top];
        return value;
    }

    uint64_t topReduction[256];
    uint64_t leavingTerm[256];

private:
    uint64_t value = 0;
    uint8_t ring[kWindow];
    int position = kWindow - 1;
};

// The boundary rules as the add/finalize protocol of the vault's boundary function.
class Chunker {
public:
    Chunker(int minimum, int target, int maximum)
        : minimum(minimum), target(static_cast<uint64_t>(target)), maximum(maximum), buffer(kBufferSize)
    {
    }

    bool Add(const uint8_t*& data, size_t& len)
    {
        if (shiftPending) {
            Shift();
        }
        while (buffered < minimum - kWindow && len > 0) {
            buffer[buffered++] = *data++;
            --len;
        }
        while (len > 0) {
            if (buffered == maximum) {
                return true;
            }
            const uint8_t byte = *data++;
            --len;
            const uint64_t fp = fingerprint.Slide(byte);
            buffer[buffered++] = byte;
            if (buffered >= minimum && fp % target == 4) {
                return true;
            }
            if (buffered >= minimum && fp % kBackupBreakDivisor == 4) {
                backupBreak = buffered;
            }
        }
        return false;
    }

    // The block's length; its bytes start at Block().
    int Finalize()
    {
        if (shiftPending) {
            Shift();
        }
        int length;
        if (buffered == maximum && backupBreak != 0) {
            length = backupBreak;
            shiftPending = true;
        } else {
            length = buffered;
            buffered = 0;
            backupBreak = 0;
        }
        fingerprint.Clear();
        return length;
    }

    const uint8_t* Block() const { return buffer.data(); }

private:
    void Shift()
    {
        memmove(buffer.data(), buffer.data() + backupBreak, static_cast<size_t>(buffered - backupBreak));
        buffered -= backupBreak;
        backupBreak = 0;
        shiftPending = false;
    }

    int minimum;
    uint64_t target;
    int maximum;
    std::vector<uint8_t> buffer;
    Fingerprint fingerprint;
    int buffered = 0;
    int backupBreak = 0;
    bool shiftPending = false;
};

// The block lengths of a whole stream, fed in pieces of `piece` bytes.
inline std::vector<int> BlockLengths(const uint8_t* data, size_t size, int minimum, int target, int maximum,
                                     size_t piece = 1 << 20)
{
    Chunker chunker(minimum, target, maximum);
    std::vector<int> lengths;
    size_t offset = 0;
    while (offset < size) {
        size_t len = size - offset < piece ? size - offset : piece;
        const uint8_t* p = data + offset;
        offset += len;
        while (len > 0) {
            if (chunker.Add(p, len)) {
                lengths.push_back(chunker.Finalize());
            }
        }
    }
    for (int length = chunker.Finalize(); length != 0; length = chunker.Finalize()) {
        lengths.push_back(length);
    }
    return lengths;
}

// A deterministic byte stream (splitmix64), the same on every machine.
inline std::vector<uint8_t> RandomBytes(uint64_t seed, size_t size)
{
    std::vector<uint8_t> bytes(size);
    uint64_t state = seed;
    for (size_t i = 0; i < size; i += 8) {
        state += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        for (size_t j = 0; j < 8 && i + j < size; ++j) {
            bytes[i + j] = static_cast<uint8_t>(z >> (8 * j));
        }
    }
    return bytes;
}

}  // namespace rabinref
