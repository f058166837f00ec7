// A vault engine with a new vault on the 2.0-layout test disk over a given storage request (the
// in-memory store or the local Swift peer), a run log, and one fake of the maker's services
// that takes the event notifications and the backup reports, for the tests of whole backup
// runs and preview searches. Runs are queued on the engine like the disk manager queues them;
// each call waits (bounded) until the engine's thread has finished it.
//
// One test thread drives a harness. Reading the vault database from the test thread is safe
// between runs: the engine's thread is idle then.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "BackupDBTestUtil.h"
#include "BackupUtil.h"
#include "BlockBackupManager.h"
#include "FakeService.h"
#include "FileSnapshotManager.h"
#include "FoundationTestUtil.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "VelmorHTTP.h"
#include "VelmorLogger.h"
#include "VelmorPortUnix.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

namespace backupruntest {

const char* const kReportPath = "/services/submitbackupreport.ashx";

inline void NoSleep(unsigned int) {}
// The engine's polling waits (chunk queue, upload confirmation) take a millisecond instead of
// their real length, without spinning.
inline void ShortSleep(unsigned int)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

inline void WriteText(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Sets the modification time of `path` (not following a link).
inline void SetModifiedTime(const std::string& path, int64_t seconds)
{
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(0, lutimes(path.c_str(), times)) << path;
}

class BackupRunHarness {
public:
    // `storage` is not owned and must outlive the harness; `base` is an empty folder.
    // `trustAuthority`, when given, is handed the fake's test authority and makes the process
    // trust it (with whatever else the test talks to) before the disk is made; otherwise only
    // the fake's authority is trusted, until the harness goes.
    BackupRunHarness(BaseStorageRequest* storage, const std::string& base, const std::string& password = "",
                     const std::function<void(const std::string&)>& trustAuthority = nullptr)
        : vaultGUID("5a1e0c17-run-vault"), ownsAuthority(!trustAuthority)
    {
        if (trustAuthority) {
            trustAuthority(fake.AuthorityPEM());
        } else {
            VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        }
        previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep);
        // The options document of the maker's service (asked whether validations may run) is
        // at a closed port in tests: its retries pass at once.
        previousHTTPSleep = SetHTTPSleepFunctionForTesting(&NoSleep);
        BackupUtil::SetEventHost(fake.HostPort().c_str());
        BackupUtil::SetReportHost(fake.HostPort().c_str());
        fake.SetRoutes(std::string(R"([{"method": "POST", "path": ")") + kReportPath +
                       R"(", "body": "OK"}, {"method": "POST", "path": "/api/event", "body": "{}"}])");

        disk.reset(new disktest::AdvTestDisk(storage));
        disk->Disk()->bucketName.value = "advbucket";
        disk->Global().computerName.value = "run-host";
        disk->Global().loginTicket.value = "ticket-1";
        disk->Configure(base);
        // Runs look for lost chunks only where a test allows it (chunkValidation "1"): a
        // validation adds an entry of its own to the vault's backups.
        disk->SetServerOptionReaderForTesting([this](const char* name, const char* defaultValue) {
            return std::string(name) == "chunkvalidation" ? CStr(chunkValidation.c_str()) : CStr(defaultValue);
        });
        cacheFolder = base + "/advbucket";
        mkdir(cacheFolder.c_str(), 0700);
        if (!password.empty()) {
            disk->SetBucketPassword("", password.c_str(), false, nullptr);
            disk->Disk()->encryptionKey.value = password.c_str();
        }
        logger.reset(new VelmorLogger(30));
        logFolder = std::string(VelmorLogger::LogFolderInCache((base + "/").c_str()).GetString()) + "/";
        logger->SetLogDirectory(logFolder.c_str());
        disk->SetVelmorLogger(logger.get());

        engine.reset(new BlockBackupManager());
        engine->SetOperationHookForTesting(&Hook, this);
        engine->GetChunkManager().SetOnlineQueriesForTesting([] { return true; }, [] { return true; });
        engine->OpenBackup(disk.get(), vaultGUID.c_str(), OpenBackupCreate);
    }
    ~BackupRunHarness()
    {
        engine.reset();
        disk.reset();
        logger.reset();
        BackupUtil::SetEventHost(nullptr);
        BackupUtil::SetReportHost(nullptr);
        if (ownsAuthority) {
            VelmorTrustedRoots::SetTestAuthority(nullptr);
        }
        SetThreadSleepFunctionForTesting(previousSleep);
        SetHTTPSleepFunctionForTesting(previousHTTPSleep);
    }

    // A job over `folders` with the settings the tests start from (no scripts, no reports).
    static BackupJobConfig* NewJob(const std::string& guid, const std::vector<std::string>& folders)
    {
        BackupJobConfig* job = new BackupJobConfig();
        job->jobName.value = "Documents";
        job->backupJobGUID.value = guid.c_str();
        job->archiveCleanupConfig.archiveDuration.value = 30;
        job->reportSummaries.value = false;
        job->scriptsEnabled.value = false;
        for (const std::string& path : folders) {
            BackupDirectoryConfig* folder = new BackupDirectoryConfig();
            folder->directoryName.value = path.c_str();
            folder->includeSubdirs.value = true;
            folder->includeType.value = ExcludeListedTypes;
            job->AddBackupDirectoryConfig(folder);
        }
        return job;
    }

    // Runs a copy of `job` as a backup run and waits until it has ended.
    void Run(const BackupJobConfig& job)
    {
        engine->QueueBackupOperation(new BackupJobConfig(job, true));
        Drain();
    }
    // Waits until everything queued so far has run.
    void Drain()
    {
        std::promise<void> done;
        marker = new BackupOperation(BlockBackup);
        onMarker = [&] { done.set_value(); };
        engine->AddAsyncOperation(marker, false);
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(120)));
    }

    // "tag/message" of every event since the last call, and their result objects. Forgets
    // every request the fake has received (reports too).
    std::vector<std::string> TakeEvents(std::vector<std::string>* results = nullptr)
    {
        std::vector<std::string> events;
        for (const corvane_test::FakeRequest& request : fake.RequestsTo("/api/event")) {
            std::string path = request.Get("path");
            std::string tag = path.substr(path.find("tag=") + 4);
            tag = tag.substr(0, tag.find('&'));
            events.push_back(tag + "/" + path.substr(path.find("message=") + 8));
            if (results != nullptr) {
                std::string body = request.Get("body");
                size_t at = body.find("_result\":{");
                results->push_back(at == std::string::npos ? "" : body.substr(at + 10, body.size() - at - 12));
            }
        }
        fake.ClearRequests();
        return events;
    }

    // The run summaries of the run log: "files examined,bytes,files backed up,errors,result".
    std::vector<std::string> Summaries()
    {
        logger->FlushLogs();
        std::vector<std::string> lines;
        std::istringstream in(ReadText(logFolder + "backuplog.csv"));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::istringstream split(line);
            std::string field;
            while (std::getline(split, field, ',')) {
                fields.push_back(field);
            }
            if (fields.size() >= 11) {
                lines.push_back(fields[4] + "," + fields[5] + "," + fields[6] + "," + fields[8] + "," + fields[9]);
            }
        }
        return lines;
    }

    BackupDB& DB() { return engine->GetBackupDB(); }
    backupdbtest::Rows Query(const std::string& sql) { return backupdbtest::Query(DB(), sql); }
    std::string Value(const std::string& sql) { return backupdbtest::Value(DB(), sql); }

    // The disk's server-side option "chunkvalidation": whether runs look for lost chunks.
    std::string chunkValidation = "0";
    // Hook for each operation the engine takes (on its thread, before it runs), e.g. to cancel.
    std::function<void(BackupOperation*)> onOperation;

    std::string vaultGUID;
    corvane_test::FakeService fake;
    std::unique_ptr<disktest::AdvTestDisk> disk;
    std::unique_ptr<VelmorLogger> logger;
    std::unique_ptr<BlockBackupManager> engine;
    std::string cacheFolder;
    std::string logFolder;

private:
    static void Hook(BlockBackupManager*, BackupOperation* operation, void* context)
    {
        auto* self = static_cast<BackupRunHarness*>(context);
        if (operation == self->marker) {
            auto done = std::move(self->onMarker);
            self->onMarker = nullptr;
            done();
            return;
        }
        if (self->onOperation) {
            self->onOperation(operation);
        }
    }

    bool ownsAuthority;
    ThreadSleepFunction previousSleep = nullptr;
    HTTPSleepFunction previousHTTPSleep = nullptr;
    BackupOperation* marker = nullptr;
    std::function<void()> onMarker;
};

// The stream the snapshot layer makes of one entry, as the vault must store it and give it
// back: the bulk metadata section (two header bytes, 2 and the platform code, then the records)
// when there is one, then the file's bytes.
class StreamRecorder : public IBackupCallback {
public:
    void StartBulkMetadataBackup(PlatformVersion) override
    {
        stream += static_cast<char>(2);
        stream += static_cast<char>(GetPlatform());
    }
    void WriteBulkMetadata(const char* data, int length) override { stream.append(data, length); }
    void StartFileBackup() override {}
    void WriteFileData(const char* data, int length, int64_t) override { stream.append(data, length); }
    void WriteKVMetadata(const char*, const char*) override {}

    std::string stream;
};

// Whole runs on the local Swift peer: a source folder home/ and a cache folder cache/ in a
// temporary folder, a harness over a new bucket on the peer (the peer and the fake of the
// maker's services both trusted) and a job "job-home" over home/. Without a configured peer the
// test is skipped.
class SwiftBackupRunTest : public corvane_test::SwiftPeerTest {
protected:
    // Called first by the test's SetUp; the test returns when IsSkipped() or HasFailure().
    void SetUpRun(const std::string& bucketPrefix)
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        source = folder.Path() + "/home";
        ASSERT_EQ(0, mkdir(source.c_str(), 0700));
        const std::string base = folder.Path() + "/cache";
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
        harness.reset(new BackupRunHarness(&storage, base, "peer password", [&](const std::string& fakeAuthority) {
            peerS3.Open(Peer(), fakeAuthority);
            peerS3.Configure(storage);
            peerS3.NewBucket(storage, corvane_test::SwiftPeer::UniqueName(bucketPrefix));
        }));
        ASSERT_EQ(100, harness->engine->GetOpenProgress());
        job.reset(BackupRunHarness::NewJob("job-home", {source}));
    }
    void TearDown() override
    {
        harness.reset();
        peerS3.Close();
    }

    corvane_test::SwiftS3Session peerS3;
    S3Request storage;
    testutil::TempDir folder;
    std::string source;
    std::unique_ptr<BackupRunHarness> harness;
    std::unique_ptr<BackupJobConfig> job;
    FileSnapshotManager snapshots{false};
};

}  // namespace backupruntest
