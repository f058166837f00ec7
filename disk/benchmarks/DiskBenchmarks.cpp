// Throughput of an encrypted 2.0-layout disk (file contents and names encrypted) on the local
// S3 peer (Swift's S3 layer on 127.0.0.1): one 256 MiB file written and read back, and 1,000
// small files written and read back, through the disk interface with the file cache bypassed.
// Reported as MB/s (bytes_per_second) and files/s (items_per_second).
//
// Needs the Swift peer: run disk/benchmarks/run_disk_benchmarks.sh <build folder>, or through
// ctest (-L benchmark) where the swift_peer fixture starts it. With CORVANE_BENCHMARK_SMOKE=1
// the sizes shrink (1 MiB, 20 files) so that ctest only checks that the benchmark runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "BindingTestSupport.h"
#include "CorvaneBindings.h"
#include "DirectoryList.h"
#include "FoundationTestUtil.h"
#include "SwiftPeer.h"
#include "VelmorTrustedRoots.h"

namespace {

using bindingtest::DiskSettings;
using bindingtest::PatternSource;
using corvane_test::SwiftPeer;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Smoke()
{
    const char* smoke = getenv("CORVANE_BENCHMARK_SMOKE");
    return smoke != nullptr && *smoke == '1';
}

int64_t BigFileSize()
{
    return Smoke() ? 1 << 20 : int64_t(256) << 20;
}

int SmallFileCount()
{
    return Smoke() ? 20 : 1000;
}

// One encrypted disk on a bucket of its own for the whole run.
class BenchmarkDisk {
public:
    static BenchmarkDisk& Get()
    {
        static BenchmarkDisk disk;
        return disk;
    }

    CorvaneAdvS3* disk() { return m_Disk.get(); }
    const std::string& failure() const { return m_Failure; }

    ~BenchmarkDisk()
    {
        if (m_Disk) {
            m_Disk->Shutdown();
            m_Disk.reset();
        }
        try {
            if (!m_Bucket.empty()) {
                m_Raw.DeleteBucketAndContents(m_Bucket.c_str());
            }
        } catch (CVException&) {
        }
    }

private:
    BenchmarkDisk()
    {
        std::string why;
        if (SwiftPeer::FromEnvironment(m_Peer, why) != SwiftPeer::Load::Loaded) {
            m_Failure = why;
            return;
        }
        try {
            VelmorHTTP::GlobalInit();
            VelmorTrustedRoots::SetTestAuthority(ReadText(m_Peer.caCertFile).c_str());
            SetS3EndpointHost(S3ServiceAmazon, (m_Peer.host + ":" + std::to_string(m_Peer.tlsPort)).c_str());
            m_Raw.SetAccessKeys(m_Peer.s3AccessKey.c_str(), m_Peer.s3SecretKey.c_str());
            m_Bucket = SwiftPeer::UniqueName("bench");
            m_Raw.CreateAndSetBucket(m_Bucket.c_str(), nullptr);
            bindingtest::CreateKeyFile(m_Raw, m_Peer.s3SecretKey.c_str(), "x-amz-meta-", "benchmark password");
            m_Settings = std::make_unique<DiskSettings>(m_Cache.Path() + "/", m_Bucket, m_Peer.s3AccessKey,
                                                        m_Peer.s3SecretKey, BucketAccountOwnS3, "benchmark password");
            m_Disk = std::make_unique<CorvaneAdvS3>();
            m_Disk->SetInitialConfiguration(m_Settings->disk, nullptr, nullptr);
            m_Disk->CreateDirectory("/small", 0);
        } catch (CVException& e) {
            m_Failure = e.errorDetails.GetString();
            m_Disk.reset();
        }
    }

    SwiftPeer m_Peer;
    testutil::TempDir m_Cache;
    S3Request m_Raw;
    std::string m_Bucket;
    std::unique_ptr<DiskSettings> m_Settings;
    std::unique_ptr<CorvaneAdvS3> m_Disk;
    std::string m_Failure;
};

// Any benchmark that could not run makes the process fail, so the smoke test notices.
bool g_Failed = false;

void Fail(benchmark::State& state, const char* why)
{
    g_Failed = true;
    state.SkipWithError(why);
}

// Skips the benchmark with the reason when the disk is not there.
CorvaneAdvS3* DiskOrSkip(benchmark::State& state)
{
    BenchmarkDisk& shared = BenchmarkDisk::Get();
    if (shared.disk() == nullptr) {
        Fail(state, shared.failure().c_str());
    }
    return shared.disk();
}

void WriteOne(CorvaneAdvS3& disk, const char* path, int64_t size)
{
    PatternSource source("benchmark content 0123456789abcdef", size);
    disk.WriteFile(path, size, PatternSource::Read, &source, true, false, nullptr, nullptr, nullptr, 0, nullptr);
}

int64_t ReadOne(CorvaneAdvS3& disk, const char* path)
{
    int64_t received = 0;
    disk.ReadFile(path, bindingtest::CountData, &received, false, true, 0);
    return received;
}

void BM_WriteBigFile(benchmark::State& state)
{
    CorvaneAdvS3* disk = DiskOrSkip(state);
    if (disk == nullptr) {
        return;
    }
    const int64_t size = BigFileSize();
    for (auto _ : state) {
        try {
            WriteOne(*disk, "/big.bin", size);
        } catch (CVException& e) {
            Fail(state, e.errorDetails.GetString());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_ReadBigFile(benchmark::State& state)
{
    CorvaneAdvS3* disk = DiskOrSkip(state);
    if (disk == nullptr) {
        return;
    }
    const int64_t size = BigFileSize();
    for (auto _ : state) {
        try {
            if (ReadOne(*disk, "/big.bin") != size) {
                Fail(state, "short read");
                return;
            }
        } catch (CVException& e) {
            Fail(state, e.errorDetails.GetString());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_WriteSmallFiles(benchmark::State& state)
{
    CorvaneAdvS3* disk = DiskOrSkip(state);
    if (disk == nullptr) {
        return;
    }
    const int count = SmallFileCount();
    for (auto _ : state) {
        try {
            for (int i = 0; i < count; ++i) {
                WriteOne(*disk, ("/small/file-" + std::to_string(i) + ".txt").c_str(), 1000 + i);
            }
        } catch (CVException& e) {
            Fail(state, e.errorDetails.GetString());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_ReadSmallFiles(benchmark::State& state)
{
    CorvaneAdvS3* disk = DiskOrSkip(state);
    if (disk == nullptr) {
        return;
    }
    const int count = SmallFileCount();
    for (auto _ : state) {
        try {
            for (int i = 0; i < count; ++i) {
                if (ReadOne(*disk, ("/small/file-" + std::to_string(i) + ".txt").c_str()) != 1000 + i) {
                    Fail(state, "short read");
                    return;
                }
            }
        } catch (CVException& e) {
            Fail(state, e.errorDetails.GetString());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Folding "._" companions into a listing of n files, each with its companion: time per file
// must stay flat from a thousand files to sixteen thousand.
void BM_CondenseResourceForks(benchmark::State& state)
{
    const int files = static_cast<int>(state.range(0));
    std::unique_ptr<DirectoryList> list;
    for (auto _ : state) {
        state.PauseTiming();
        list = std::make_unique<DirectoryList>();
        for (int i = 0; i < files; ++i) {
            const std::string name = "/folder/file-" + std::to_string(i) + ".txt";
            list->AddEntry(("/folder/._file-" + std::to_string(i) + ".txt").c_str(), false, 1, 1, 0);
            list->AddEntry(name.c_str(), false, 1000, 1, 0);
        }
        state.ResumeTiming();
        list->CondenseResourceForks();
        benchmark::DoNotOptimize(list->Count());
    }
    state.SetItemsProcessed(state.iterations() * files);
    state.SetComplexityN(files);
}

BENCHMARK(BM_CondenseResourceForks)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMicrosecond)->Complexity();

// Each write replaces the same objects, each read reads them: one iteration each is the
// measurement (the peer's own speed varies more than repetitions would tell).
BENCHMARK(BM_WriteBigFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBigFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteSmallFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadSmallFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_Failed ? 1 : 0;
}
