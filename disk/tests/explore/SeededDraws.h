// SeededDraws: the disk's random source during explored runs. Each client draws its markers,
// pointer bytes and the like from a stream of its own, made afresh for every schedule from a
// seed that names the client, so a schedule run again (a replay line) draws the same values and
// gives the same run, and one client's draws do not shift with how many another made.
//
// A pointer's stamp takes no microseconds from the system clock: the test clock's second alone,
// and a client's stamps within one second follow each other by one.
//
// A thread draws from the stream it was handed (DrawsOn) for as long as that lives; a thread
// with none (a disk's own background thread) from the fallback stream. Only one client runs at
// a time, so the fallback's order is fixed by the schedule too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "DiskDraws.h"

namespace explore {

// One seeded stream of bytes (splitmix64: well mixed from any seed, including small ones).
class DrawStream {
public:
    explicit DrawStream(uint64_t seed) : m_State(seed) {}

    void Fill(unsigned char* bytes, size_t count)
    {
        for (size_t i = 0; i < count; i += 8) {
            uint64_t value = Next();
            for (size_t j = i; j < count && j < i + 8; ++j) {
                bytes[j] = static_cast<unsigned char>(value);
                value >>= 8;
            }
        }
    }

private:
    uint64_t Next()
    {
        uint64_t z = (m_State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t m_State;
};

// The seeds of a run: one per client (from 1), one for the client that judges, one for the
// writer of the scenario's first tree.
inline uint64_t ClientSeed(int client)
{
    return 0xC11E47000ull + static_cast<uint64_t>(client);
}
const uint64_t kJudgeSeed = 0x70D6E000ull;
const uint64_t kTreeSeed = 0x74EE0000ull;

// The disk draws from seeded streams for the life of the object.
class SeededDraws {
public:
    SeededDraws()
        : m_Previous(SetRandomBytesFunctionForTesting(&Draw)),
          m_PreviousMicroseconds(SetStampMicrosecondsFunctionForTesting(&NoMicroseconds))
    {
    }
    ~SeededDraws()
    {
        SetStampMicrosecondsFunctionForTesting(m_PreviousMicroseconds);
        SetRandomBytesFunctionForTesting(m_Previous);
        std::lock_guard<std::mutex> lock(s_FallbackMutex);
        s_Fallback = DrawStream(kFallbackSeed);
    }
    SeededDraws(const SeededDraws&) = delete;
    SeededDraws& operator=(const SeededDraws&) = delete;

    // Each schedule's fallback stream starts at the same seed.
    static void RestartFallback()
    {
        std::lock_guard<std::mutex> lock(s_FallbackMutex);
        s_Fallback = DrawStream(kFallbackSeed);
    }

private:
    friend class DrawsOn;
    static constexpr uint64_t kFallbackSeed = 0xFA11BAC0ull;

    static void Draw(unsigned char* bytes, size_t count)
    {
        if (t_Stream != nullptr) {
            t_Stream->Fill(bytes, count);
            return;
        }
        std::lock_guard<std::mutex> lock(s_FallbackMutex);
        s_Fallback.Fill(bytes, count);
    }

    static uint32_t NoMicroseconds() { return 0; }

    RandomBytesFunction m_Previous;
    StampMicrosecondsFunction m_PreviousMicroseconds;
    static inline thread_local DrawStream* t_Stream = nullptr;
    static inline std::mutex s_FallbackMutex;
    static inline DrawStream s_Fallback{kFallbackSeed};
};

// This thread draws from `stream` while the object lives.
class DrawsOn {
public:
    explicit DrawsOn(DrawStream& stream) : m_Previous(SeededDraws::t_Stream) { SeededDraws::t_Stream = &stream; }
    ~DrawsOn() { SeededDraws::t_Stream = m_Previous; }
    DrawsOn(const DrawsOn&) = delete;
    DrawsOn& operator=(const DrawsOn&) = delete;

private:
    DrawStream* m_Previous;
};

}  // namespace explore
