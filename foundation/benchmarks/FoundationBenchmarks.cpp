// Speed of the foundation's hot helpers beside the library call a program would use instead:
// InflateCStr beside zlib's uncompress into a buffer sized up front, on the same data. Only
// the ratio of two lines of one run means anything on a shared machine.
//
// With CORVANE_BENCHMARK_SMOKE=1 the data shrinks so that ctest only checks that it runs.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CStrMgr.h"
#include "VelmorCompression.h"

namespace {

bool Smoke()
{
    const char* smoke = getenv("CORVANE_BENCHMARK_SMOKE");
    return smoke != nullptr && *smoke == '1';
}

// Text-like data that compresses about as well as a database or an RPC message: words from a
// small vocabulary in a fixed pseudo-random order.
const std::string& PlainData()
{
    static const std::string data = [] {
        const char* words[] = {"file", "folder", "backup", "vault", "chunk", "block", "<value>", "</value>",
                               "2026-12-13", "0123456789", "name", "size", "modified", "\n"};
        const size_t size = Smoke() ? (1u << 20) : (64u << 20);
        std::string text;
        text.reserve(size + 16);
        uint32_t state = 12345;
        while (text.size() < size) {
            state = state * 1103515245u + 12345u;
            text += words[(state >> 16) % (sizeof words / sizeof words[0])];
            text += ' ';
        }
        text.resize(size);
        return text;
    }();
    return data;
}

const CStr& Compressed()
{
    static const CStr compressed = DeflateCStr(CStr(PlainData().data(), static_cast<int>(PlainData().size())));
    return compressed;
}

void BM_InflateCStr(benchmark::State& state)
{
    const CStr& input = Compressed();
    for (auto _ : state) {
        CStr out = InflateCStr(input);
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(PlainData().size()));
}

void BM_InflateCStrWithExpectedLength(benchmark::State& state)
{
    const CStr& input = Compressed();
    for (auto _ : state) {
        CStr out = InflateCStr(input, VELMOR_INFLATE_MAX_OUTPUT, static_cast<unsigned>(PlainData().size()));
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(PlainData().size()));
}

// The peer: zlib alone, into a buffer of the right size allocated for each round.
void BM_ZlibUncompressSizedUpFront(benchmark::State& state)
{
    const CStr& input = Compressed();
    for (auto _ : state) {
        std::vector<Bytef> out(PlainData().size());
        uLongf length = static_cast<uLongf>(out.size());
        if (uncompress(out.data(), &length, reinterpret_cast<const Bytef*>(input.GetString()), input.GetLength()) !=
            Z_OK) {
            state.SkipWithError("uncompress failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(PlainData().size()));
}

BENCHMARK(BM_InflateCStr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateCStrWithExpectedLength)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUncompressSizedUpFront)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
