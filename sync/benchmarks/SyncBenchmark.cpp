// The project's side of the sync benchmark (compare_sync_with_rclone.py runs it beside rclone
// bisync on the same files and the same Swift peer):
//
//   sync_benchmark <folder> <file count>
//       Writes <file count> small files (1 to 4 KiB, 100 per folder) into <folder> when it does
//       not exist yet, opens an encrypted 2.0 disk on a bucket of its own on the Swift peer
//       (CORVANE_SWIFT_PEER_ENV), and runs two full syncs of the folder to "/Sync": the first
//       uploads everything, the second finds nothing to do. Prints one JSON line with the wall
//       seconds of each run and what the second one planned.
//
// Diagnostics go to the error output; with CORVANE_BENCH_DEBUG=<level> the engine's debug lines
// of that level too.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>

#include "BackupUtil.h"
#include "BindingTestSupport.h"
#include "CVConfiguration.h"
#include "CorvaneBindings.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "RestoreTask.h"
#include "SwiftPeer.h"
#include "SyncJob.h"
#include "SyncManager.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorHTTP.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

namespace {

using corvane_test::SwiftPeer;

const char kPassword[] = "benchmark password";
// Every generated file's time: old enough that no run waits for it to go quiet.
const time_t kCorpusTime = 1767225600;

[[noreturn]] void Fail(const std::string& why)
{
    fprintf(stderr, "sync_benchmark: %s\n", why.c_str());
    printf("{\"error\": \"%s\"}\n", why.c_str());
    exit(1);
}

void Generate(const std::string& folder, int count)
{
    struct stat info;
    if (stat(folder.c_str(), &info) == 0) {
        return;
    }
    uint64_t state = 1;
    for (int i = 0; i < count; ++i) {
        const std::string dir = folder + "/d" + std::to_string(i / 100);
        if (i % 100 == 0 && !ForceCreateDirectory(dir.c_str(), 0xFFFFFFFFu, 0xFFFFFFFFu)) {
            Fail("cannot create " + dir);
        }
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        std::string content(1024 + static_cast<size_t>(state >> 52) % 3072, 'a' + static_cast<char>(i % 26));
        content += std::to_string(i);
        const std::string path = dir + "/f" + std::to_string(i) + ".txt";
        if (!testutil::WriteFile(path, content)) {
            Fail("cannot write " + path);
        }
        struct timeval times[2] = {{kCorpusTime, 0}, {kCorpusTime, 0}};
        utimes(path.c_str(), times);
    }
}

class DebugToStderr final : public IDebugEventSink {
public:
    void OnDebugPrint(const char* text) override { fprintf(stderr, "%s\n", text); }
    void OnException(ExceptionType, const CVException& exception, const char* text) override
    {
        fprintf(stderr, "%s: %s\n", text, exception.errorDetails.GetString());
    }
    void OnClearException(int) override {}
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <folder> <file count>\n", argv[0]);
        return 2;
    }
    static DebugToStderr debugSink;
    const char* debug = getenv("CORVANE_BENCH_DEBUG");
    if (debug != nullptr && atoi(debug) > 0) {
        velmorDebugLevel = atoi(debug);
        SetDebugMonitorApp(&debugSink);
    }
    const std::string folder = argv[1];
    Generate(folder, atoi(argv[2]));

    SwiftPeer peer;
    std::string why;
    if (SwiftPeer::FromEnvironment(peer, why) != SwiftPeer::Load::Loaded) {
        Fail(why);
    }
    try {
        VelmorHTTP::GlobalInit();
        // The maker's services exist nowhere: one fake on this machine answers every request.
        corvane_test::FakeService::Options options;
        options.routes = R"([{"prefix": "/", "body": "OK"}])";
        corvane_test::FakeService services(options);
        for (int service = 0; service < ServiceHostCount; ++service) {
            SetServiceHost(static_cast<VelmorServiceHost>(service), services.HostPort().c_str());
        }
        BackupUtil::SetEventHost(services.HostPort().c_str());
        BackupUtil::SetReportHost(services.HostPort().c_str());
        VelmorTrustedRoots::SetTestAuthority((testutil::ReadFile(peer.caCertFile) + services.AuthorityPEM()).c_str());
        SetS3EndpointHost(S3ServiceAmazon, (peer.host + ":" + std::to_string(peer.tlsPort)).c_str());
        S3Request raw;
        raw.SetAccessKeys(peer.s3AccessKey.c_str(), peer.s3SecretKey.c_str());
        const std::string bucket = SwiftPeer::UniqueName("syncbench");
        raw.CreateAndSetBucket(bucket.c_str(), nullptr);
        bindingtest::CreateKeyFile(raw, peer.s3SecretKey.c_str(), "x-amz-meta-", kPassword);
        testutil::TempDir cache;
        bindingtest::DiskSettings settings(cache.Path() + "/", bucket, peer.s3AccessKey, peer.s3SecretKey,
                                           BucketAccountOwnS3, kPassword);
        settings.disk->plusServer.value = services.HostPort().c_str();
        CorvaneAdvS3 disk;
        disk.SetInitialConfiguration(settings.disk, nullptr, nullptr);
        RestoreTask::SetOnlineQueryForTesting([] { return true; });

        BackupDirectoryConfig syncFolder;
        syncFolder.directoryName.value = folder.c_str();
        syncFolder.basePath.value = "/Sync";
        auto run = [&](int64_t& planned) {
            QueuedSyncOperation operation(SyncFiles, 0, &syncFolder, &disk, nullptr, false);
            SyncJob job(&operation, nullptr);
            auto start = std::chrono::steady_clock::now();
            job.Run();
            planned = operation.GetPlannedBytes();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        int64_t firstPlanned = 0;
        int64_t rerunPlanned = 0;
        const double first = run(firstPlanned);
        const double rerun = run(rerunPlanned);
        printf("{\"files\": %d, \"first_seconds\": %.3f, \"first_planned_bytes\": %lld, \"rerun_seconds\": %.3f, "
               "\"rerun_planned_bytes\": %lld}\n",
               atoi(argv[2]), first, static_cast<long long>(firstPlanned), rerun,
               static_cast<long long>(rerunPlanned));
        fflush(stdout);
        disk.Shutdown();
    } catch (CVException& e) {
        Fail(std::string("sync failed: ") + e.errorDetails.GetString());
    }
    return 0;
}
