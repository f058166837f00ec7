// Chunk validation and the file-block audit end to end: whole backup runs into a vault on a real
// 2.0 disk over the local Swift peer's S3 API (started once per ctest run; skipped elsewhere).
// A folder is backed up; the chunk that holds its blocks is taken for one that a clean-up's
// repacking made and is then lost from storage. The next backup run's first stage finds it and
// the same run stores the files again; the second stage, queued as the disk manager queues it,
// points the old versions at the new copies and flags the versions whose content is gone. The
// audit of the job runs in one run only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ActiveFile.h"
#include "BackupRunTestSupport.h"
#include "FileSnapshotManager.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"

using backupdbtest::RandomBytes;
using backupruntest::BackupRunHarness;
using backupruntest::StreamRecorder;
using backupruntest::WriteText;

namespace {

bool Online()
{
    return true;
}

class BlockBackupManagerValidationSwiftTest : public backupruntest::SwiftBackupRunTest {
protected:
    void SetUp() override
    {
        SetUpRun("validation");
        if (IsSkipped() || HasFailure()) {
            return;
        }
        harness->chunkValidation = "1";
        harness->engine->SetValidationOnlineCheckForTesting(&Online);
    }

    // The stream of `name`'s version in backup `backupID`, read back from the vault: the inline
    // bytes, then each block from its chunk on the peer. Empty when a block cannot be read.
    std::string StoredStream(int32_t backupID, const std::string& name)
    {
        ActiveFile file;
        EXPECT_TRUE(harness->DB().GetFileInfoForPathAndFile(backupID, source.c_str(), name.c_str(), file)) << name;
        std::string stream(file.blockData.GetString(), file.blockData.GetLength());
        VelmorList<FileReassemblyInfo> blocks;
        harness->DB().GetReassemblyInfoForFileID(file.fileID, blocks);
        ChunkManager& chunks = harness->engine->GetChunkManager();
        try {
            for (FileReassemblyInfo* block = blocks.BeginIteration(); block != nullptr;
                 block = blocks.NextItem(block)) {
                chunks.EnsureDownloadedChunk(block->chunkID);
                CStr bytes = chunks.ReadBlockData(block->chunkID, block->chunkOffset, block->size);
                stream.append(bytes.GetString(), bytes.GetLength());
            }
        } catch (CVException& e) {
            blocks.CancelIteration();
            stream.clear();
        }
        blocks.Clear(true);
        chunks.CleanAllDownloadedChunks();
        return stream;
    }
    std::string ExpectedStream(const std::string& name)
    {
        VFoundFile found;
        EXPECT_TRUE(snapshots.GetFileInformation((source + "/" + name).c_str(), found)) << name;
        StreamRecorder recorder;
        snapshots.BackupFile(BackupFileTypeOf(found), (source + "/" + name).c_str(), &recorder,
                             static_cast<BackupFileOptions>(0));
        return recorder.stream;
    }
    std::string VersionIn(int32_t backupID, const std::string& name)
    {
        return harness->Value("select fileid from files where filename = '" + name +
                              "' and addedinbackupid = " + std::to_string(backupID) + ";");
    }

};

TEST_F(BlockBackupManagerValidationSwiftTest, ALostRepackedChunkIsStoredAgainByTheNextRunAndRemappedByTheSecondStage)
{
    WriteText(source + "/kept.bin", RandomBytes(300000, 1));
    WriteText(source + "/changed.bin", RandomBytes(200000, 2));
    WriteText(source + "/gone.bin", RandomBytes(100000, 3));
    harness->Run(*job);
    ASSERT_EQ((std::vector<std::string>{"backup/started", "backup/success"}), harness->TakeEvents());
    const std::string keptStream = ExpectedStream("kept.bin");
    ASSERT_TRUE(keptStream == StoredStream(1, "kept.bin"));

    // Every block landed in one chunk. Take it for a chunk that a clean-up's repacking made (no
    // digest yet), and lose its object. Meanwhile changed.bin changes and gone.bin goes: their
    // old content is gone for good.
    const backupdbtest::Rows chunks = harness->Query("select distinct chunkid from blocks;");
    ASSERT_EQ(1u, chunks.size());
    const std::string lost = chunks[0];
    harness->DB().Exec(("update chunks set md5 = null where chunkid = " + lost + ";").c_str());
    storage.DeleteFile(BackupUtil::GetBackupChunkObjectName(harness->vaultGUID.c_str(), std::stol(lost)));
    WriteText(source + "/changed.bin", RandomBytes(200000, 4));
    ASSERT_EQ(0, unlink((source + "/gone.bin").c_str()));

    // The next run audits the job (nothing is missing from the database itself), finds the lost
    // chunk before its search, and so backs kept.bin up again although it did not change.
    harness->Run(*job);
    std::vector<std::string> results;
    EXPECT_EQ((std::vector<std::string>{"backup/started", "validation/started", "validation/success",
                                        "fileblock_audit/success", "backup/success"}),
              harness->TakeEvents(&results));
    ASSERT_EQ(5u, results.size());
    EXPECT_EQ("\"cleanup_chunk_count\":1,\"missing_chunk_count\":1,\"missing_block_count\":" +
                  harness->Value("select count(*) from validation_blocks;") + ",\"missing_file_count\":3",
              results[2]);
    // The stage's duration is whole seconds of a loaded machine's clock: only its form is fixed.
    EXPECT_THAT(results[3], ::testing::MatchesRegex("\"total_files\": 0,\"updated_files\": 0,\"saved_files\": 0,"
                                                    "\"removed_files\": 0,\"duration\": [0-9]+"));
    // The stage's own entry took the backup id after the first run's.
    const int32_t second = std::stoi(harness->Value("select max(backupid) from backups where state = 1;"));
    EXPECT_EQ(3, second);
    EXPECT_EQ("2", harness->Value("select count(*) from files where addedinbackupid = 3;"));
    EXPECT_TRUE(keptStream == StoredStream(second, "kept.bin"));
    EXPECT_TRUE(ExpectedStream("changed.bin") == StoredStream(second, "changed.bin"));
    // Backup 1's versions still name the lost blocks until the second stage.
    EXPECT_TRUE(StoredStream(1, "kept.bin").empty());
    EXPECT_TRUE(harness->engine->CheckCleanupChunkValidationNeeded());

    // The second stage, queued as the disk manager queues it when the run asks for it.
    harness->engine->QueueCleanupChunkValidationOperation(harness->vaultGUID.c_str());
    harness->Drain();
    results.clear();
    EXPECT_EQ((std::vector<std::string>{"validation/started", "validation/success"}), harness->TakeEvents(&results));
    ASSERT_EQ(2u, results.size());
    const std::string matched = harness->Value("select count(*) from validation_blocks where newblockid is not null;");
    EXPECT_NE("0", matched);
    EXPECT_EQ("\"matching_block_count\":" + matched + ",\"saved_file_count\":1,\"unrestorable_file_count\":2",
              results[1]);
    EXPECT_TRUE(keptStream == StoredStream(1, "kept.bin"));
    EXPECT_EQ(VersionIn(1, "changed.bin") + "|0", harness->Value("select fileid, can_restore from validation_files "
                                                                 "where fileid = " +
                                                                 VersionIn(1, "changed.bin") + ";"));
    EXPECT_EQ(VersionIn(1, "gone.bin") + "|0", harness->Value("select fileid, can_restore from validation_files "
                                                              "where fileid = " +
                                                              VersionIn(1, "gone.bin") + ";"));
    EXPECT_EQ("0", harness->Value("select count(*) from chunks where chunkid = " + lost + ";"));
    const std::string entry = harness->Value("select processed_jobid from validations;");
    EXPECT_EQ(std::stoi(entry), harness->engine->GetNewestDatabaseIndex());

    // Later runs neither audit the job again nor look for lost chunks themselves.
    harness->Run(*job);
    EXPECT_EQ((std::vector<std::string>{"backup/started", "backup/success"}), harness->TakeEvents());
    EXPECT_FALSE(harness->DB().ShouldRunFileBlockAudit("job-home"));
    EXPECT_TRUE(keptStream == StoredStream(1, "kept.bin"));
}

}  // namespace
