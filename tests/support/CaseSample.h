// CaseSample: runs a seeded share of a test's case space. A fault sweep (every storage call ×
// every fault) or a kill test (every kill point) proves the most when its whole space runs, but
// under the sanitizers the whole space of the longest ones costs minutes; each run therefore
// takes a share of the cases, and a different seed on each CI run walks the rest of the space
// over time. The space itself is never made smaller: CORVANE_TEST_SHARE=1 runs all of it.
//
//     CORVANE_TEST_SHARE  a number in (0, 1]: the share of the cases that runs; unset, each test's
//                         own default (what keeps it to a few seconds)
//     CORVANE_TEST_SEED   an unsigned number: which share is drawn; unset, a fixed default, so a
//                         developer's run repeats the same cases
//
// Each test draws from its own stream, seeded with the seed mixed with the test's full name, so
// two tests under one seed draw independently and one test draws the same cases whatever else
// runs. A case is drawn when the test asks (Take), so a space found as the test goes (a retry
// after a failed case) is drawn the same way. Boundary cases (the first and the last call index,
// the clean run) always run whatever the draw. At its end each test prints one line naming the
// seed, the share and how many cases of how many ran: setting the same two variables runs the
// same cases again.
//
//     corvane_test::CaseSample sample(0.1);
//     for (int call = 1; call <= calls; ++call)
//         for (Fault fault : kFaults)
//             if (sample.Take(call == 1 || call == calls)) RunCase(fault, call);
//
// Threads: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace corvane_test {

// Older names of the two variables that one test still reads, taking precedence over the
// general ones when set (they name that test alone). Null: none.
struct CaseSampleAliases {
    const char* share;
    const char* seed;
};

class CaseSample {
public:
    using Aliases = CaseSampleAliases;

    static constexpr uint64_t kDefaultSeed = 20261213;

    // `defaultShare` is this test's share when CORVANE_TEST_SHARE is unset; `name` is mixed into
    // the seed (by default the running test's full name, "Suite.Test" or "Prefix/Suite.Test/Param").
    explicit CaseSample(double defaultShare, Aliases aliases = Aliases{nullptr, nullptr},
                        std::string name = CurrentTestName())
        : m_Name(std::move(name)), m_Share(defaultShare), m_Seed(kDefaultSeed)
    {
        ReadShare("CORVANE_TEST_SHARE");
        ReadShare(aliases.share);
        ReadSeed("CORVANE_TEST_SEED");
        ReadSeed(aliases.seed);
        m_Draw.seed(Mix(m_Seed, m_Name));
    }
    ~CaseSample() { Report(); }
    CaseSample(const CaseSample&) = delete;
    CaseSample& operator=(const CaseSample&) = delete;

    // Counts the next case of the space and says whether it runs: always when `boundary` or
    // when the share is 1, otherwise as drawn. A draw is made for every case, boundary or not, so
    // the same seed picks the same cases whichever of them are boundaries.
    bool Take(bool boundary = false)
    {
        ++m_Total;
        const bool drawn = m_Unit(m_Draw) < m_Share;
        const bool run = boundary || m_Share >= 1.0 || drawn;
        m_Ran += run ? 1 : 0;
        return run;
    }

    // A number in [low, high] from the test's stream, for a test that draws its cases' values
    // (a kill point) rather than choosing among listed cases.
    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_Draw); }

    double Share() const { return m_Share; }
    uint64_t Seed() const { return m_Seed; }
    bool Everything() const { return m_Share >= 1.0; }
    int Ran() const { return m_Ran; }
    int Total() const { return m_Total; }

    // "seed S, share H": for a SCOPED_TRACE, so that a failure names what reproduces it.
    std::string Describe() const
    {
        char text[96];
        snprintf(text, sizeof(text), "seed %llu, share %g", static_cast<unsigned long long>(m_Seed), m_Share);
        return text;
    }

    // The one line (printed once, by the destructor unless called before).
    void Report()
    {
        if (m_Reported) {
            return;
        }
        m_Reported = true;
        printf("%s: ran %d of %d cases (%s; CORVANE_TEST_SEED=%llu CORVANE_TEST_SHARE=%g runs them again)\n",
               m_Name.c_str(), m_Ran, m_Total, Describe().c_str(), static_cast<unsigned long long>(m_Seed), m_Share);
        fflush(stdout);
    }

    static std::string CurrentTestName()
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return info == nullptr ? std::string("(no test)") : std::string(info->test_suite_name()) + "." + info->name();
    }

private:
    void ReadShare(const char* variable)
    {
        const char* text = variable != nullptr ? getenv(variable) : nullptr;
        if (text == nullptr || *text == '\0') {
            return;
        }
        char* end = nullptr;
        const double share = strtod(text, &end);
        if (*end != '\0' || !(share > 0.0 && share <= 1.0)) {
            ADD_FAILURE() << variable << "=" << text << " is no number in (0, 1]";
            return;
        }
        m_Share = share;
    }
    void ReadSeed(const char* variable)
    {
        const char* text = variable != nullptr ? getenv(variable) : nullptr;
        if (text == nullptr || *text == '\0') {
            return;
        }
        char* end = nullptr;
        const unsigned long long seed = strtoull(text, &end, 10);
        if (*end != '\0' || *text == '-') {
            ADD_FAILURE() << variable << "=" << text << " is no unsigned number";
            return;
        }
        m_Seed = seed;
    }

    // FNV-1a of the name (the same on every build, unlike std::hash) folded into the seed, then
    // spread by one splitmix64 step.
    static uint64_t Mix(uint64_t seed, const std::string& name)
    {
        uint64_t hash = 14695981039346656037ull;
        for (unsigned char c : name) {
            hash = (hash ^ c) * 1099511628211ull;
        }
        uint64_t z = seed ^ hash;
        z += 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    std::string m_Name;
    double m_Share;
    uint64_t m_Seed;
    std::mt19937_64 m_Draw;
    std::uniform_real_distribution<double> m_Unit{0.0, 1.0};
    int m_Ran = 0;
    int m_Total = 0;
    bool m_Reported = false;
};

}  // namespace corvane_test
