// Chunk validation end to end on a real 2.0 disk on the local Swift peer: a folder is backed up,
// the chunk that holds its blocks is taken for one that a clean-up's repacking made and is then
// lost from storage; the first stage finds it, the next backup stores the files again, and the
// second stage points the old versions at the new copies and flags the one version whose content
// is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <memory>
#include <string>
#include <vector>

#include "BackupDBTestUtil.h"
#include "BackupUtil.h"
#include "DiskTestUtil.h"
#include "FileSnapshotManager.h"
#include "FoundationTestUtil.h"
#include "OperationType.h"
#include "RabinReference.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"
#include "VaultEngineTestSupport.h"

using backupdbtest::Query;
using backupdbtest::Rows;
using backupdbtest::Value;
using vaulttest::FolderBackupResult;
using vaulttest::VaultEngineFixture;

namespace {

void ShortSleep(unsigned int) {}
bool Online()
{
    return true;
}

// Seeded pseudo-random bytes: content that no other file of the test shares a block with.
std::string RandomBytes(uint64_t seed, size_t length)
{
    std::vector<uint8_t> bytes = rabinref::RandomBytes(seed, length);
    return std::string(bytes.begin(), bytes.end());
}

void SetModified(const std::string& path, time_t when)
{
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times));
}

// The backup stream of a file as the snapshot layer hands it out.
struct RecordedStream : public IBackupCallback {
    void StartBulkMetadataBackup(PlatformVersion) override
    {
        stream += static_cast<char>(2);
        stream += static_cast<char>(GetPlatform());
    }
    void WriteBulkMetadata(const char* data, int length) override { stream.append(data, static_cast<size_t>(length)); }
    void StartFileBackup() override {}
    void WriteFileData(const char* data, int length, int64_t) override
    {
        stream.append(data, static_cast<size_t>(length));
    }
    void WriteKVMetadata(const char*, const char*) override {}
    std::string stream;
};

std::string SnapshotStream(const std::string& path)
{
    FileSnapshotManager snapshot(false);
    VFoundFile found;
    EXPECT_TRUE(GetFileInformation(path.c_str(), found)) << path;
    RecordedStream recorded;
    snapshot.BackupFile(BackupFileTypeOf(found), path.c_str(), &recorded, static_cast<BackupFileOptions>(0));
    return recorded.stream;
}

class BlockBackupManagerValidationSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep);
        peerS3.Configure(storage);
        peerS3.NewBucket(storage, corvane_test::SwiftPeer::UniqueName("validation"));
        source = folder.Path() + "/source";
        ASSERT_EQ(0, mkdir(source.c_str(), 0700));
        ASSERT_EQ(0, mkdir((folder.Path() + "/disk").c_str(), 0700));
        vault.reset(new VaultEngineFixture(&storage, folder.Path() + "/disk"));
        ASSERT_TRUE(vault->IsReady());
        vault->Disk().SetServerOptionReaderForTesting(
            [](const char*, const char* defaultValue) { return CStr(defaultValue); });
        vault->Engine().SetValidationOnlineCheckForTesting(&Online);
    }
    void TearDown() override
    {
        vault.reset();
        peerS3.Close();
        if (previousSleep != nullptr) {
            SetThreadSleepFunctionForTesting(previousSleep);
        }
    }

    void WriteSourceFile(const std::string& name, const std::string& content, time_t modified)
    {
        ASSERT_TRUE(testutil::WriteFile(source + "/" + name, content));
        SetModified(source + "/" + name, modified);
    }
    std::string Value_(const std::string& sql) { return Value(vault->DB(), sql); }
    Rows Rows_(const std::string& sql) { return Query(vault->DB(), sql); }
    // The block ids of a version, in stream order.
    std::string BlockList(const std::string& fileID)
    {
        return Value_("select group_concat(blockid) from (select blockid from fileblocks where fileid = " + fileID +
                      " order by idx);");
    }
    std::string VersionOf(const std::string& name, const std::string& which)
    {
        return Value_("select " + which + "(fileid) from files where filename = '" + name + "';");
    }

    testutil::TempDir folder;
    std::string source;
    corvane_test::SwiftS3Session peerS3;
    S3Request storage;
    std::unique_ptr<VaultEngineFixture> vault;
    ThreadSleepFunction previousSleep = nullptr;
};

TEST_F(BlockBackupManagerValidationSwiftTest, ALostRepackedChunkIsStoredAgainAndTheOldVersionsPointAtTheNewCopies)
{
    const time_t modified = 1600000000;
    WriteSourceFile("kept.bin", RandomBytes(1, 300000), modified);
    WriteSourceFile("changed.bin", RandomBytes(2, 200000), modified);
    FolderBackupResult first = vault->BackupFolder(source);
    ASSERT_EQ(0, first.failureCode) << first.failureMessage;
    ASSERT_EQ(2, first.updatedFileCount);
    const std::string oldKept = VersionOf("kept.bin", "max");
    const std::string oldChanged = VersionOf("changed.bin", "max");

    // Every block landed in one chunk. Take it for a chunk that a clean-up's repacking made (no
    // digest yet), and lose its object.
    const Rows chunks = Rows_("select distinct chunkid from blocks;");
    ASSERT_EQ(1u, chunks.size());
    const std::string lost = chunks[0];
    vault->DB().Exec(("update chunks set md5 = null where chunkid = " + lost + ";").c_str());
    storage.DeleteFile(BackupUtil::GetBackupChunkObjectName(vault->VaultGUID().c_str(), std::stol(lost)));
    // changed.bin changes on the disk meanwhile: its old content is gone for good.
    WriteSourceFile("changed.bin", RandomBytes(3, 200000), modified);

    // Stage 1, as a backup run does it before its search.
    ASSERT_EQ(0, vault->RunAsBackup([](BlockBackupManager& engine, BackupOperationRunBackup&) {
        engine.RunCleanupChunkValidation();
    }));
    EXPECT_EQ("NULL", Value_("select processed_time from validations;"));
    EXPECT_EQ("0", Value_("select count(*) from blocks where hash1 <> 0 or hash2 <> 0;"));
    EXPECT_EQ(std::to_string(modified - 10), Value_("select lastmodified from files where fileid = " + oldKept + ";"));

    // The next backup reads both files again and stores their blocks anew.
    FolderBackupResult second = vault->BackupFolder(source);
    ASSERT_EQ(0, second.failureCode) << second.failureMessage;
    EXPECT_EQ(2, second.updatedFileCount);
    const std::string newKept = VersionOf("kept.bin", "max");
    ASSERT_NE(oldKept, newKept);
    EXPECT_EQ(SnapshotStream(source + "/kept.bin"), vault->ReadStoredStream(source, "kept.bin"));
    EXPECT_EQ(SnapshotStream(source + "/changed.bin"), vault->ReadStoredStream(source, "changed.bin"));

    // Stage 2: queued, then a run behind it makes sure it has ended.
    vault->Engine().QueueCleanupChunkValidationOperation(vault->VaultGUID().c_str());
    ASSERT_EQ(0, vault->RunAsBackup([](BlockBackupManager&, BackupOperationRunBackup&) {}));

    EXPECT_NE("NULL", Value_("select processed_time from validations;"));
    // The old kept.bin is made of the new copies of its blocks, which storage holds.
    EXPECT_EQ(BlockList(newKept), BlockList(oldKept));
    EXPECT_EQ(Rows{}, Rows_("select chunkid from chunks where chunkid = " + lost + ";"));
    EXPECT_EQ("1", Value_("select can_restore from validation_files where fileid = " + oldKept + ";"));
    EXPECT_EQ("0", Value_("select can_restore from validation_files where fileid = " + oldChanged + ";"));
    EXPECT_EQ("2", Value_("select count(*) from validation_files;"));
    // The database went up as the copy of the stage's own entry.
    const std::string entry = Value_("select processed_jobid from validations;");
    EXPECT_EQ(std::stoi(entry), vault->Engine().GetNewestDatabaseIndex());
}

}  // namespace
