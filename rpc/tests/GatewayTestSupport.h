// Helpers of the gateway tests: packets written byte by byte (independently of the codec under
// test), a receiver sink that records what it is given, and a clock for Now() that a test moves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "CVGatewayMessage.h"
#include "VelmorTime.h"

namespace gateway_test {

// The 16 bytes of an address whose every byte is `fill`.
inline CVGatewayAddress FilledAddress(uint8_t fill)
{
    CVGatewayAddress address;
    for (uint8_t& byte : address.bytes) {
        byte = fill;
    }
    return address;
}

inline void PutBig(std::string& out, uint32_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// One packet: magic, header length 36, payload length, composed length, address, number,
// protocol, type, request id (big-endian), then the payload.
inline std::string Packet(uint8_t number, uint8_t protocol, uint16_t type, uint32_t requestID, uint32_t composed,
                          const CVGatewayAddress& address, const std::string& payload)
{
    std::string out;
    PutBig(out, 0xBEEF0000u, 4);
    PutBig(out, 36, 2);
    PutBig(out, static_cast<uint32_t>(payload.size()), 2);
    PutBig(out, composed, 4);
    out.append(reinterpret_cast<const char*>(address.bytes), 16);
    out.push_back(static_cast<char>(number));
    out.push_back(static_cast<char>(protocol));
    PutBig(out, type, 2);
    PutBig(out, requestID, 4);
    return out + payload;
}

// A whole message in one packet.
inline std::string WholePacket(uint8_t number, uint8_t protocol, uint16_t type, uint32_t requestID,
                               const CVGatewayAddress& address, const std::string& payload)
{
    return Packet(number, protocol, type, requestID, static_cast<uint32_t>(payload.size()), address, payload);
}

inline std::string Text(const CStr& text)
{
    return std::string(text.GetString(), text.Len());
}

// Now() under the test's control for the life of the object.
class SteppedClock {
public:
    explicit SteppedClock(int64_t start)
    {
        s_Now = start;
        s_Reads = 0;
        m_Previous = SetNowFunctionForTesting(&SteppedClock::Read);
    }
    ~SteppedClock() { SetNowFunctionForTesting(m_Previous); }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    void Set(int64_t now) { s_Now = now; }
    // How often the threads that asked to be counted have read the clock: a test waits for
    // such a reader to see a new time. Other readers (the HTTP client, say) are not counted.
    long Reads() const { return s_Reads.load(); }
    static void CountReadsOfThisThread() { t_Counted = true; }

private:
    static int64_t Read()
    {
        if (t_Counted) {
            ++s_Reads;
        }
        return s_Now.load();
    }
    static inline std::atomic<int64_t> s_Now{0};
    static inline std::atomic<long> s_Reads{0};
    static inline thread_local bool t_Counted = false;
    NowFunction m_Previous;
};

}  // namespace gateway_test
