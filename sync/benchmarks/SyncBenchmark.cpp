// The project's side of the sync benchmark (compare_sync_with_rclone.py runs it beside rclone
// bisync on the same files and the same Swift peer). Three calls make one round:
//
//   sync_benchmark generate <folder> <file count>
//       Writes <file count> small files (1 to 4 KiB, 100 per folder) into <folder>.
//   sync_benchmark first <folder> <state folder>
//       Opens an encrypted 2.0 disk on a new bucket of its own on the Swift peer
//       (CORVANE_SWIFT_PEER_ENV), keeping its cache and the bucket's name in <state folder>,
//       and runs two full syncs of <folder> to "/Sync" in this process: the first uploads
//       everything, the second (warm) finds nothing to do.
//   sync_benchmark cold <folder> <state folder>
//       A fresh process with only what a restart keeps (the folder with its state database, the
//       disk's cache folder): opens the same disk and runs one sync, timed from opening the disk
//       to the end of the run. Then reads every file of <folder> back from the storage and
//       compares it (not timed), so that a run that stored nothing cannot look fast: through a
//       second disk object on an empty cache folder, since the first one would answer from the
//       copies its cache kept of what it uploaded.
//
// Each call prints one JSON line (wall seconds, planned bytes, files checked).
// Diagnostics go to the error output; with CORVANE_BENCH_DEBUG=<level> the engine's debug lines
// of that level too.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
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

// Reads every file under <folder> back from the disk's "/Sync" and compares it byte for byte.
int VerifyStored(CorvaneAdvS3& disk, const std::string& folder)
{
    namespace fs = std::filesystem;
    int checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().filename().string().rfind(".sync.db", 0) == 0) {
            continue;
        }
        const std::string relative = fs::relative(entry.path(), folder).generic_string();
        std::string stored;
        disk.ReadFile(("/Sync/" + relative).c_str(), bindingtest::AppendData, &stored, true, false, 0);
        if (stored != testutil::ReadFile(entry.path().string())) {
            Fail("the stored copy of " + relative + " differs from the local file");
        }
        ++checked;
    }
    return checked;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s generate <folder> <file count> | first|cold <folder> <state folder>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    // A sync folder is named by its absolute path, as the monitor names it.
    const std::string folder = std::filesystem::absolute(argv[2]).string();
    if (mode == "generate") {
        Generate(folder, atoi(argv[3]));
        printf("{\"generated\": %d}\n", atoi(argv[3]));
        return 0;
    }
    if (mode != "first" && mode != "cold") {
        fprintf(stderr, "sync_benchmark: unknown mode %s\n", mode.c_str());
        return 2;
    }
    const bool cold = mode == "cold";
    const std::string state = argv[3];
    static DebugToStderr debugSink;
    const char* debug = getenv("CORVANE_BENCH_DEBUG");
    if (debug != nullptr && atoi(debug) > 0) {
        velmorDebugLevel = atoi(debug);
        SetDebugMonitorApp(&debugSink);
    }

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
        const std::string bucketFile = state + "/bucket";
        const std::string cacheFolder = state + "/cache";
        std::string bucket;
        if (cold) {
            bucket = testutil::ReadFile(bucketFile);
            if (bucket.empty()) {
                Fail("no bucket recorded in " + bucketFile + ": run \"first\" before \"cold\"");
            }
        } else {
            if (!ForceCreateDirectory(cacheFolder.c_str(), 0xFFFFFFFFu, 0xFFFFFFFFu)) {
                Fail("cannot create " + cacheFolder);
            }
            S3Request raw;
            raw.SetAccessKeys(peer.s3AccessKey.c_str(), peer.s3SecretKey.c_str());
            bucket = SwiftPeer::UniqueName("syncbench");
            raw.CreateAndSetBucket(bucket.c_str(), nullptr);
            bindingtest::CreateKeyFile(raw, peer.s3SecretKey.c_str(), "x-amz-meta-", kPassword);
            if (!testutil::WriteFile(bucketFile, bucket)) {
                Fail("cannot write " + bucketFile);
            }
        }
        RestoreTask::SetOnlineQueryForTesting([] { return true; });
        BackupDirectoryConfig syncFolder;
        syncFolder.directoryName.value = folder.c_str();
        syncFolder.basePath.value = "/Sync";

        const auto opened = std::chrono::steady_clock::now();
        bindingtest::DiskSettings settings(cacheFolder + "/", bucket, peer.s3AccessKey, peer.s3SecretKey,
                                           BucketAccountOwnS3, kPassword);
        settings.disk->plusServer.value = services.HostPort().c_str();
        CorvaneAdvS3 disk;
        disk.SetInitialConfiguration(settings.disk, nullptr, nullptr);
        auto run = [&](int64_t& planned) {
            QueuedSyncOperation operation(SyncFiles, 0, &syncFolder, &disk, nullptr, false);
            SyncJob job(&operation, nullptr);
            auto start = std::chrono::steady_clock::now();
            job.Run();
            planned = operation.GetPlannedBytes();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        if (cold) {
            int64_t planned = 0;
            run(planned);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
            testutil::TempDir verifyCache;
            bindingtest::DiskSettings verifySettings(verifyCache.Path() + "/", bucket, peer.s3AccessKey,
                                                     peer.s3SecretKey, BucketAccountOwnS3, kPassword);
            verifySettings.disk->plusServer.value = services.HostPort().c_str();
            CorvaneAdvS3 verifier;
            verifier.SetInitialConfiguration(verifySettings.disk, nullptr, nullptr);
            const int checked = VerifyStored(verifier, folder);
            verifier.Shutdown();
            printf("{\"cold_seconds\": %.3f, \"cold_planned_bytes\": %lld, \"checked_files\": %d}\n", seconds,
                   static_cast<long long>(planned), checked);
        } else {
            int64_t firstPlanned = 0;
            int64_t warmPlanned = 0;
            const double first = run(firstPlanned);
            const double warm = run(warmPlanned);
            printf("{\"first_seconds\": %.3f, \"first_planned_bytes\": %lld, \"warm_seconds\": %.3f, "
                   "\"warm_planned_bytes\": %lld}\n",
                   first, static_cast<long long>(firstPlanned), warm, static_cast<long long>(warmPlanned));
        }
        fflush(stdout);
        disk.Shutdown();
    } catch (CVException& e) {
        Fail(std::string("sync failed: ") + e.errorDetails.GetString());
    }
    return 0;
}
