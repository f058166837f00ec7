// DiskDraws: the disk's random draws and stamp microseconds, from the crypto library and the
// system clock unless a test set a source.
#include "DiskDraws.h"

#include <sys/time.h>

#include <atomic>

#include "VelmorSecurityUtil.h"

namespace {

// Supplies random hex digits, random integers and stamp microseconds from sources that can be
// replaced. The shared state is two atomic function pointers, where null selects the default
// generator or clock. Each draw loads its pointer once, so it keeps to one source even if a setter
// swaps the pointer meanwhile.
std::atomic<RandomBytesFunction> g_RandomBytes{nullptr};
std::atomic<StampMicrosecondsFunction> g_StampMicroseconds{nullptr};

}  // namespace

RandomBytesFunction SetRandomBytesFunctionForTesting(RandomBytesFunction function)
{
    return g_RandomBytes.exchange(function, std::memory_order_acq_rel);
}

void DrawRandomHex(char* buffer, int length)
{
    const RandomBytesFunction source = g_RandomBytes.load(std::memory_order_acquire);
    if (source == nullptr) {
        GetRandomHexString(buffer, length);
        return;
    }
    static const char kDigits[] = "0123456789abcdef";
    // 64 digits take 32 bytes, exactly the size of the array below.
    if (length > 64) {
        length = 64;
    }
    // Length 7 gives count 3: six digits and a NUL at buffer[6]. A length of 1 or less writes just
    // the NUL.
    const int count = length > 1 ? length / 2 : 0;
    unsigned char bytes[32];
    if (count > 0) {
        source(bytes, static_cast<size_t>(count));
    }
    for (int i = 0; i < count; ++i) {
        buffer[2 * i] = kDigits[bytes[i] >> 4];
        buffer[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    buffer[2 * count] = 0;
}

uint32_t DrawRandomInt()
{
    const RandomBytesFunction source = g_RandomBytes.load(std::memory_order_acquire);
    if (source == nullptr) {
        return GetRandomInt();
    }
    unsigned char bytes[4];
    source(bytes, sizeof bytes);
    // The first byte is the lowest, whatever the machine's byte order: 01 02 03 04 gives
    // 0x04030201.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

StampMicrosecondsFunction SetStampMicrosecondsFunctionForTesting(StampMicrosecondsFunction function)
{
    return g_StampMicroseconds.exchange(function, std::memory_order_acq_rel);
}

uint32_t DrawStampMicroseconds()
{
    const StampMicrosecondsFunction source = g_StampMicroseconds.load(std::memory_order_acquire);
    if (source != nullptr) {
        return source();
    }
    struct timeval now = {};
    gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(now.tv_usec);
}
