// Tests of the vault's file and block writing: what a file's backup stream becomes (inline
// bytes or blocks, where the bulk metadata ends a block), deduplication within a run and
// against the vault (reviving a block scheduled for removal), files that fail, cancellation,
// and chunk upload failures. The stored streams are read back without the writer (the rows
// and the chunk manager's read side) and compared with what the snapshot layer hands out for
// each file. The engine runs over the in-memory store behind the real 2.0-layout disk; the
// main path is shown once more on the local Swift peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BackupDBTestUtil.h"
#include "FaultInjectingStorageRequest.h"
#include "FileSnapshotManager.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "RabinReference.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"
#include "VaultEngineTestSupport.h"
#include "VelmorPortUnix.h"

using backupdbtest::Query;
using backupdbtest::Rows;
using backupdbtest::Value;
using vaulttest::FolderBackupResult;
using vaulttest::VaultEngineFixture;

namespace {

std::string Bytes(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

// The backup stream of an entry as the snapshot layer hands it out: the two-byte bulk metadata
// header and records, then the content.
struct RecordedStream : public IBackupCallback {
    void StartBulkMetadataBackup(PlatformVersion) override
    {
        stream += static_cast<char>(2);
        stream += static_cast<char>(GetPlatform());
        dataOffset += 2;
    }
    void WriteBulkMetadata(const char* data, int length) override
    {
        stream.append(data, static_cast<size_t>(length));
        dataOffset += length;
    }
    void StartFileBackup() override {}
    void WriteFileData(const char* data, int length, int64_t) override
    {
        stream.append(data, static_cast<size_t>(length));
    }
    void WriteKVMetadata(const char*, const char*) override {}

    std::string stream;
    int64_t dataOffset = 0;
};

RecordedStream SnapshotStream(const std::string& path)
{
    FileSnapshotManager snapshot(false);
    VFoundFile found;
    EXPECT_TRUE(GetFileInformation(path.c_str(), found)) << path;
    RecordedStream recorded;
    snapshot.BackupFile(BackupFileTypeOf(found), path.c_str(), &recorded, static_cast<BackupFileOptions>(0));
    return recorded;
}

void SetModified(const std::string& path, time_t when)
{
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, lutimes(path.c_str(), times));
}

class FileWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.reset(new VaultEngineFixture(&faults, cache.Path()));
        ASSERT_TRUE(fixture->IsReady());
    }
    void TearDown() override { fixture.reset(); }

    BackupDB& DB() { return fixture->DB(); }
    std::string Source(const std::string& name) { return source / name; }
    // The current version's row of a source entry: "size|dataoffset|type|blocks|inline bytes".
    std::string Shape(const std::string& directory, const std::string& name)
    {
        return Value(DB(), "select f.size, f.dataoffset, f.type, (select count(*) from fileblocks fb where fb.fileid = "
                           "f.fileid), length(f.blockdata) from files f join directories d on f.directoryid = "
                           "d.directoryid where d.path = '" +
                               directory + "' and f.filename = '" + name + "' and f.lastbackupid = 2000000000;");
    }
    // Every entry of the source folder reads back as the snapshot layer hands it out.
    void ExpectSourceReadsBack(const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            bool found = false;
            std::string stored = fixture->ReadStoredStream(source.Path(), name, &found);
            EXPECT_TRUE(found) << name;
            EXPECT_TRUE(SnapshotStream(Source(name)).stream == stored) << name << " reads back differently";
        }
    }

    threadtest::ShortSleeps shortSleeps;
    testutil::TempDir cache;
    testutil::TempDir source;
    MemoryStorageRequest store;
    FaultInjectingStorageRequest faults{store};
    std::unique_ptr<VaultEngineFixture> fixture;
};

TEST_F(FileWriterTest, AFolderIsWrittenAndReadsBack)
{
    ASSERT_TRUE(testutil::WriteFile(Source("a.txt"), "alpha"));
    ASSERT_TRUE(testutil::WriteFile(Source("b.bin"), Bytes(rabinref::RandomBytes(1, 300000))));
    FolderBackupResult result = fixture->BackupFolder(source.Path());
    ASSERT_EQ(0, result.failureCode) << result.failureMessage;
    EXPECT_EQ(2, result.updatedFileCount);
    EXPECT_EQ(0, result.errorCount);
    ExpectSourceReadsBack({"a.txt", "b.bin"});
}

}  // namespace
