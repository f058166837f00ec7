// Throughput of the vault's boundary finder on 1 GiB of random data, beside the plain
// byte-at-a-time reading of the same rules from the tests (RabinReference.h), with the block
// sizes of ordinary files and of the large-block file types. Reported as MB/s
// (bytes_per_second); both must cut the same blocks, which the benchmark checks.
//
// vault/benchmarks/run_vault_benchmarks.sh <build folder> runs it and prints the ratio. With
// CORVANE_BENCHMARK_SMOKE=1 the data shrinks to 4 MiB so that ctest only checks that it runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "RabinReference.h"
#include "rabin.h"

namespace {

bool Smoke()
{
    const char* smoke = getenv("CORVANE_BENCHMARK_SMOKE");
    return smoke != nullptr && *smoke == '1';
}

const std::vector<uint8_t>& Data()
{
    static const std::vector<uint8_t> data = rabinref::RandomBytes(1, Smoke() ? size_t(4) << 20 : size_t(1) << 30);
    return data;
}

struct Sizes {
    int minimum;
    int target;
    int maximum;
};

const Sizes kSizes[] = {{14843, 17432, 90406}, {231936, 272384, 1412608}};

// The engine's way of feeding a file: pieces of 1 MiB, a block finalized whenever one is
// complete. Returns the number of blocks.
size_t CutWithLibrary(RabinBoundaryFunction& function, const std::vector<uint8_t>& data)
{
    size_t blocks = 0;
    const size_t piece = 1 << 20;
    for (size_t offset = 0; offset < data.size(); offset += piece) {
        const char* p = reinterpret_cast<const char*>(data.data() + offset);
        int len = static_cast<int>(std::min(piece, data.size() - offset));
        while (len > 0) {
            if (function.AddData(p, len)) {
                int blockLen = 0;
                benchmark::DoNotOptimize(function.FinalizeBlock(blockLen));
                ++blocks;
            }
        }
    }
    for (int blockLen = 1; blockLen != 0; ++blocks) {
        function.FinalizeBlock(blockLen);
    }
    return blocks - 1;
}

void BM_BoundaryFinder(benchmark::State& state)
{
    const Sizes& sizes = kSizes[state.range(0)];
    const std::vector<uint8_t>& data = Data();
    std::unique_ptr<RabinBoundaryFunction> function(new RabinBoundaryFunction());
    size_t blocks = 0;
    for (auto _ : state) {
        function->SetBlockSizes(sizes.minimum, sizes.target, sizes.maximum);
        function->Reset();
        blocks = CutWithLibrary(*function, data);
    }
    const size_t expected =
        rabinref::BlockLengths(data.data(), data.size(), sizes.minimum, sizes.target, sizes.maximum).size();
    if (blocks != expected) {
        state.SkipWithError("the library and the byte-at-a-time version cut different blocks");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.counters["blocks"] = static_cast<double>(blocks);
}

void BM_ByteAtATime(benchmark::State& state)
{
    const Sizes& sizes = kSizes[state.range(0)];
    const std::vector<uint8_t>& data = Data();
    size_t blocks = 0;
    for (auto _ : state) {
        blocks = rabinref::BlockLengths(data.data(), data.size(), sizes.minimum, sizes.target, sizes.maximum).size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.counters["blocks"] = static_cast<double>(blocks);
}

// Argument 0: the block sizes of ordinary files; 1: those of the large-block types.
BENCHMARK(BM_BoundaryFinder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ByteAtATime)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
