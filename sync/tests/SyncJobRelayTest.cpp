// A sync run's upload racing another writer of the same disk, through the fake relay server:
// while the run's block-level update of a file is under way, a second client replaces that
// file. Afterwards the state database must not record a version the disk does not hold, and
// the next run must converge without losing either change.
//
// Setup (disk/tests/RelayFolderSupport.h): the disk's content objects live in the relay fake's
// folder, so what the relay server writes is what both clients read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <functional>
#include <memory>
#include <string>

#include "AdvTestDisk.h"
#include "BindingTestSupport.h"
#include "DirectoryEntry.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "RelayFolderSupport.h"
#include "RestoreTask.h"
#include "SyncDB.h"
#include "SyncJob.h"
#include "SyncManager.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"

namespace {

using relaytest::ConnectRelay;
using relaytest::FolderRelay;
using relaytest::FolderRelayFake;
using relaytest::kMachineKey;
using relaytest::kMiB;
using relaytest::MD5Of;
using relaytest::Pattern;
using relaytest::RelayFolderStorage;
using relaytest::RelayTestHooks;

const int64_t kLocalTime = 1500000000;
const int64_t kOtherTime = 1600000000;

// The relay flavour that lets the test act once, just before a block-level update's body is sent.
class RacingRelay : public FolderRelay {
public:
    std::function<void()> beforeUpdate;
    int updates = 0;

    CStr GetUpdateFilePostData(const char* objectName, const UpdateHashData& hashData, int64_t fileSize,
                               const char* headers) override
    {
        ++updates;
        if (beforeUpdate) {
            std::function<void()> act = std::move(beforeUpdate);
            beforeUpdate = nullptr;
            act();
        }
        return FolderRelay::GetUpdateFilePostData(objectName, hashData, fileSize, headers);
    }
};

void PutLocal(const std::string& path, const std::string& content, int64_t time)
{
    ASSERT_TRUE(testutil::WriteFile(path, content)) << path;
    struct timeval times[2] = {{static_cast<time_t>(time), 0}, {static_cast<time_t>(time), 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times)) << path;
}

struct Race {
    const char* label;
    int archiveFlag;      // 0: a replaced version is deleted; 3: it is kept as an older version
    bool syncClientSees;  // whether the sync client's cached listing shows the other write at once
};

void PrintTo(const Race& race, std::ostream* out)
{
    *out << race.label;
}

class SyncJobRelayTest : public ::testing::TestWithParam<Race> {
protected:
    void SetUp() override
    {
        hooks.Set(relay);
        ConnectRelay(relayRequest, storage, relay);
        StartSyncDisk(cache.Path());
        other.reset(new disktest::AdvTestDisk(&storage));
        Prepare(*other);
        other->Configure(otherCache.Path());
        RestoreTask::SetOnlineQueryForTesting([] { return true; });
        SetDebugMonitorApp(&sink);
        root = local.Path();
        folder.directoryName.value = root.c_str();
        folder.basePath.value = "/sync";
    }
    void TearDown() override
    {
        SetDebugMonitorApp(nullptr);
        RestoreTask::SetOnlineQueryForTesting(nullptr);
        other.reset();
        disk.reset();
        hooks.Restore();
    }
    void Prepare(disktest::AdvTestDisk& client)
    {
        client.Global().loginTicket.value = "ticket";
        client.Global().configGUID.value = kMachineKey;
        client.Disk()->archiveFlag.value = GetParam().archiveFlag;
        client.SetConnectionFailureCheckForTesting([] {});
    }

    // The sync run's client, writing through the relay server.
    void StartSyncDisk(const std::string& cacheFolder)
    {
        disk.reset(new disktest::AdvTestDisk(&storage, &relayRequest));
        Prepare(*disk);
        disk->Disk()->deltaUpdates.value = true;
        disk->Disk()->uploadResume.value = true;
        disk->Disk()->plusFallback.value = false;
        disk->Disk()->retryCount.value = 2;
        disk->Configure(cacheFolder);
    }
    // The sync client's listings written out and dropped, as when their cached copies expire.
    void RestartSyncDisk()
    {
        disk->GetDirectoryCache()->FlushDirtyDirectories();
        disk->Shutdown();
        disk.reset();
        StartSyncDisk(laterCache.Path());
    }

    void RunSync()
    {
        QueuedSyncOperation operation(SyncFiles, 0, &folder, disk.get(), nullptr, false);
        SyncJob job(&operation, nullptr);
        job.Run();
    }
    // What the disk holds, as a client that has seen nothing before reads it (each client keeps
    // its own cached listings).
    std::string Content(const std::string& path)
    {
        testutil::TempDir readerCache;
        disktest::AdvTestDisk reader(&storage);
        Prepare(reader);
        reader.Configure(readerCache.Path());
        std::string data;
        reader.ReadFile(path.c_str(), bindingtest::AppendData, &data, true, false, 0);
        return data;
    }
    int64_t RemoteTime(const std::string& path)
    {
        testutil::TempDir readerCache;
        disktest::AdvTestDisk reader(&storage);
        Prepare(reader);
        reader.Configure(readerCache.Path());
        std::unique_ptr<DirectoryEntry> entry(reader.GetDirectoryEntry(path.c_str()));
        return entry != nullptr ? entry->GetInt64Attribute("mtime", -1) : -1;
    }
    void WriteAsOther(const std::string& path, const std::string& content, int64_t time)
    {
        bindingtest::PatternSource source(content, static_cast<int64_t>(content.size()));
        CStr attributes;
        attributes.SetInt64KV("mtime", static_cast<long>(time));
        other->WriteFile(path.c_str(), source.size, bindingtest::PatternSource::Read, &source, true, true, &attributes,
                         nullptr, nullptr, 0, nullptr);
        other->GetDirectoryCache()->FlushDirtyDirectories();
    }
    SyncDBFileInfo Recorded(const std::string& path)
    {
        SyncDB db;
        db.Open((root + "/.sync.db").c_str());
        SyncDBFileInfo info;
        if (SyncDBFileInfo* row = db.GetSyncDirectoryFile(path.c_str())) {
            info = *row;
            delete row;
        }
        return info;
    }

    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink sink;
    FolderRelayFake relay;
    RelayFolderStorage storage{relay.store.Path()};
    RacingRelay relayRequest;
    RelayTestHooks hooks;
    testutil::TempDir cache;
    testutil::TempDir laterCache;
    testutil::TempDir otherCache;
    testutil::TempDir local;
    std::string root;
    BackupDirectoryConfig folder;
    std::unique_ptr<disktest::AdvTestDisk> disk;
    std::unique_ptr<disktest::AdvTestDisk> other;
};

TEST_P(SyncJobRelayTest, AnUploadRacingAnotherWriterNeverRecordsWhatTheDiskDoesNotHoldAndConverges)
{
    const std::string first = Pattern(static_cast<size_t>(kMiB + 5000), 7);
    const std::string mine = relaytest::Changed(first, 300000, 64);
    const std::string theirs = "the other writer's version";
    const std::string file = root + "/report.bin";

    PutLocal(file, first, kLocalTime);
    RunSync();
    disk->GetDirectoryCache()->FlushDirtyDirectories();
    ASSERT_EQ(MD5Of(first), MD5Of(Content("/sync/report.bin")));
    ASSERT_EQ(kLocalTime, Recorded(file).lastModified);

    // Changed here; while the run's update of it is under way, the other writer replaces it.
    PutLocal(file, mine, kLocalTime + 100);
    relayRequest.beforeUpdate = [&] {
        WriteAsOther("/sync/report.bin", theirs, kOtherTime);
        if (GetParam().syncClientSees) {
            disk->GetDirectoryCache()->ClearDirectoryCache();
        }
    };
    RunSync();
    ASSERT_EQ(nullptr, relayRequest.beforeUpdate) << "the run made no block-level update";
    RestartSyncDisk();

    // What the database records as agreed must be what the disk holds.
    SyncDBFileInfo recorded = Recorded(file);
    const std::string held = Content("/sync/report.bin");
    if (recorded.lastModified == kLocalTime + 100) {
        EXPECT_EQ(MD5Of(mine), MD5Of(held));
        EXPECT_EQ(kLocalTime + 100, RemoteTime("/sync/report.bin"));
    }

    // The next run converges: every version still standing is on both sides, and a third run has
    // nothing to do.
    RunSync();
    const std::string conflict = root + "/report - Conflict 1.bin";
    std::string localFile = testutil::ReadFile(file);
    EXPECT_EQ(MD5Of(held), MD5Of(localFile));
    EXPECT_EQ(MD5Of(held), MD5Of(Content("/sync/report.bin")));
    if (held == theirs) {
        // Both sides changed: the local change is kept beside the other writer's.
        EXPECT_EQ(MD5Of(mine), MD5Of(testutil::ReadFile(conflict)));
        RunSync();
        EXPECT_EQ(MD5Of(mine), MD5Of(Content("/sync/report - Conflict 1.bin")));
    } else {
        // The run's version stands; the other writer's is kept as an older version.
        EXPECT_EQ(MD5Of(mine), MD5Of(held));
        EXPECT_NE(0, GetParam().archiveFlag) << "the other writer's change is gone";
    }
}

// Each row loses a change unless the write names the version it replaces: whether the other
// writer's version is archived or deleted when replaced, and whether the sync client's cached
// listing shows it (then a retried upload would replace it) or not (then the write's own
// look-up after the upload misses it).
INSTANTIATE_TEST_SUITE_P(Races, SyncJobRelayTest,
                         ::testing::Values(Race{"ReplacedVersionDeletedUnseen", 0, false},
                                           Race{"ReplacedVersionArchivedSeen", 3, true},
                                           Race{"ReplacedVersionArchivedUnseen", 3, false},
                                           Race{"ReplacedVersionDeletedSeen", 0, true}),
                         [](const ::testing::TestParamInfo<Race>& info) { return std::string(info.param.label); });

}  // namespace
