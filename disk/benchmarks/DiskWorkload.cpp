// One round of the work that the disk benchmark also runs through a peer mount (see
// compare_with_peer.py): on a bucket of its own, an encrypted 2.0 disk (contents and names)
// with the file cache bypassed writes one large file and reads it back, then creates small
// files in one folder, lists that folder from a disk object that has never seen it (a fresh
// cache folder), and reads every small file back through that object.
//
// Prints one JSON object: for each step its wall-clock seconds and the CPU seconds this process
// spent on it (all threads), with the sizes used. Exits non-zero when a step fails or a read
// brings back the wrong number of bytes.
//
// Needs the Swift peer's settings: CORVANE_SWIFT_PEER_ENV=<peer folder>/peer.env.
//   disk_workload <large file MiB> <small file count> <small file bytes>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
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

const char kPassword[] = "benchmark password";

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

double CpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU seconds of one step.
class Step {
public:
    Step() : m_Wall(std::chrono::steady_clock::now()), m_Cpu(CpuSeconds()) {}

    std::string Json(const char* name) const
    {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Wall).count();
        char text[160];
        snprintf(text, sizeof text, "\"%s\": {\"wall\": %.4f, \"cpu\": %.4f}", name, wall, CpuSeconds() - m_Cpu);
        return text;
    }

private:
    std::chrono::steady_clock::time_point m_Wall;
    double m_Cpu;
};

std::unique_ptr<CorvaneAdvS3> OpenDisk(const DiskSettings& settings)
{
    auto disk = std::make_unique<CorvaneAdvS3>();
    disk->SetInitialConfiguration(settings.disk, nullptr, nullptr);
    return disk;
}

int64_t ReadWhole(CorvaneAdvS3& disk, const char* path)
{
    int64_t received = 0;
    disk.ReadFile(path, bindingtest::CountData, &received, false, true, 0);
    return received;
}

std::string SmallPath(int i)
{
    return "/small/file-" + std::to_string(i) + ".txt";
}

void Check(bool good, const char* what)
{
    if (!good) {
        CV_THROW(xFailed, what);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s <large file MiB> <small file count> <small file bytes>\n", argv[0]);
        return 2;
    }
    const int64_t bigSize = atoll(argv[1]) << 20;
    const int smallCount = atoi(argv[2]);
    const int64_t smallSize = atoll(argv[3]);

    SwiftPeer peer;
    std::string why;
    if (SwiftPeer::FromEnvironment(peer, why) != SwiftPeer::Load::Loaded) {
        fprintf(stderr, "disk_workload: %s\n", why.c_str());
        return 1;
    }
    S3Request raw;
    std::string bucket;
    int status = 0;
    try {
        VelmorHTTP::GlobalInit();
        VelmorTrustedRoots::SetTestAuthority(ReadText(peer.caCertFile).c_str());
        SetS3EndpointHost(S3ServiceAmazon, (peer.host + ":" + std::to_string(peer.tlsPort)).c_str());
        raw.SetAccessKeys(peer.s3AccessKey.c_str(), peer.s3SecretKey.c_str());
        bucket = SwiftPeer::UniqueName("workload");
        raw.CreateAndSetBucket(bucket.c_str(), nullptr);
        bindingtest::CreateKeyFile(raw, peer.s3SecretKey.c_str(), "x-amz-meta-", kPassword);

        testutil::TempDir writerCache;
        DiskSettings writerSettings(writerCache.Path() + "/", bucket, peer.s3AccessKey, peer.s3SecretKey,
                                    BucketAccountOwnS3, kPassword);
        std::string json = "{\"large_bytes\": " + std::to_string(bigSize) +
                           ", \"small_count\": " + std::to_string(smallCount) +
                           ", \"small_bytes\": " + std::to_string(smallSize);
        {
            std::unique_ptr<CorvaneAdvS3> disk = OpenDisk(writerSettings);
            disk->CreateDirectory("/small", 0);

            Step write;
            PatternSource source("benchmark content 0123456789abcdef", bigSize);
            disk->WriteFile("/big.bin", bigSize, PatternSource::Read, &source, true, false, nullptr, nullptr, nullptr,
                            0, nullptr);
            json += ", " + write.Json("write_large");

            Step read;
            Check(ReadWhole(*disk, "/big.bin") == bigSize, "the large file came back short");
            json += ", " + read.Json("read_large");

            Step create;
            for (int i = 0; i < smallCount; ++i) {
                PatternSource small("small file content", smallSize);
                disk->WriteFile(SmallPath(i).c_str(), smallSize, PatternSource::Read, &small, true, false, nullptr,
                                nullptr, nullptr, 0, nullptr);
            }
            json += ", " + create.Json("create_small");
            disk->Shutdown();
        }
        {
            // Another disk object with an empty cache: what a second machine or a restart sees.
            testutil::TempDir readerCache;
            DiskSettings readerSettings(readerCache.Path() + "/", bucket, peer.s3AccessKey, peer.s3SecretKey,
                                        BucketAccountOwnS3, kPassword);
            std::unique_ptr<CorvaneAdvS3> disk = OpenDisk(readerSettings);

            Step list;
            bool found = false;
            DirectoryList* listing = disk->GetDirectoryListing("/small", &found);
            const int listed = listing != nullptr ? listing->Count() : 0;
            DeleteDirectoryList(listing);
            Check(found && listed == smallCount, "the cold listing of the small files is incomplete");
            json += ", " + list.Json("list_small_cold");

            Step read;
            for (int i = 0; i < smallCount; ++i) {
                Check(ReadWhole(*disk, SmallPath(i).c_str()) == smallSize, "a small file came back short");
            }
            json += ", " + read.Json("read_small");
            disk->Shutdown();
        }
        printf("%s}\n", json.c_str());
    } catch (CVException& e) {
        fprintf(stderr, "disk_workload: %s\n", e.errorDetails.GetString());
        status = 1;
    }
    try {
        if (!bucket.empty()) {
            raw.DeleteBucketAndContents(bucket.c_str());
        }
    } catch (CVException&) {
        // The peer is temporary: what is left goes with it.
    }
    return status;
}
