// Whole backup runs into a vault on a real 2.0-layout disk over the local Swift peer's S3 API
// (started once per ctest run; skipped elsewhere): a first backup of a tree with folders, a
// link, extended attributes, an ACL, identical files and files of every size class, read back
// block by block from the peer and compared with what the snapshot layer makes of each entry;
// then an incremental run after an insertion into a large file. The run's event, report and
// database copy are checked against the database and the disk.
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ActiveFile.h"
#include "BackupDatabaseInfo.h"
#include "BackupRunTestSupport.h"
#include "FileSnapshotManager.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "VaultEngineTestSupport.h"
#include "VelmorPortUnix.h"

using backupdbtest::RandomBytes;
using backupruntest::BackupRunHarness;
using backupruntest::StreamRecorder;
using backupruntest::WriteText;

namespace {

class BlockBackupManagerBackupSwiftTest : public backupruntest::SwiftBackupRunTest {
protected:
    void SetUp() override
    {
        SetUpRun("vaultrun");
        if (IsSkipped() || HasFailure()) {
            return;
        }
        job->reportSummaries.value = true;
    }

    // The stream of the version of `folderPath`/`name` in backup `backupID`, read back from the
    // vault: the inline bytes, then each block from its chunk on the peer.
    std::string StoredStream(int32_t backupID, const std::string& folderPath, const std::string& name)
    {
        ActiveFile file;
        EXPECT_TRUE(harness->DB().GetFileInfoForPathAndFile(backupID, folderPath.c_str(), name.c_str(), file))
            << folderPath << "/" << name;
        std::string stream(file.blockData.GetString(), file.blockData.GetLength());
        VelmorList<FileReassemblyInfo> blocks;
        harness->DB().GetReassemblyInfoForFileID(file.fileID, blocks);
        ChunkManager& chunks = harness->engine->GetChunkManager();
        for (FileReassemblyInfo* block = blocks.BeginIteration(); block != nullptr; block = blocks.NextItem(block)) {
            chunks.EnsureDownloadedChunk(block->chunkID);
            CStr bytes = chunks.ReadBlockData(block->chunkID, block->chunkOffset, block->size);
            stream.append(bytes.GetString(), bytes.GetLength());
        }
        blocks.Clear(true);
        return stream;
    }
    std::string ExpectedStream(const std::string& path)
    {
        VFoundFile found;
        EXPECT_TRUE(snapshots.GetFileInformation(path.c_str(), found)) << path;
        StreamRecorder recorder;
        snapshots.BackupFile(BackupFileTypeOf(found), path.c_str(), &recorder, static_cast<BackupFileOptions>(0));
        return recorder.stream;
    }
    int64_t Size(const std::string& path)
    {
        struct stat info;
        EXPECT_EQ(0, lstat(path.c_str(), &info)) << path;
        return info.st_size;
    }
    int64_t CopySize(int index)
    {
        return vaulttest::ListedDatabaseCopySize(*harness->disk, harness->vaultGUID, index);
    }
    std::vector<std::string> BlocksOf(int32_t backupID, const std::string& name)
    {
        return harness->Query("select fb.blockid from fileblocks fb join files f on f.fileid = fb.fileid where "
                              "f.filename = '" +
                              name + "' and f.addedinbackupid = " + std::to_string(backupID) + " order by fb.idx;");
    }

};

TEST_F(BlockBackupManagerBackupSwiftTest, FirstBackupStoresEveryEntryAsTheSnapshotLayerReadsIt)
{
    const std::string big = RandomBytes(700000, 5);
    WriteText(source + "/tiny.txt", std::string(40, 't'));
    WriteText(source + "/inline99.txt", std::string(99, 'n'));
    WriteText(source + "/hundred.bin", RandomBytes(100, 7));
    WriteText(source + "/big.dat", big);
    WriteText(source + "/copy.dat", big);
    WriteText(source + "/empty.txt", "");
    WriteText(source + "/tagged.txt", "a file with an extended attribute and an access control list");
    ASSERT_EQ(0, lsetxattr((source + "/tagged.txt").c_str(), "user.colour", "blue", 4, 0)) << strerror(errno);
    acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    ASSERT_NE(nullptr, acl);
    const bool withAcl = acl_set_file((source + "/tagged.txt").c_str(), ACL_TYPE_ACCESS, acl) == 0;
    acl_free(acl);
    ASSERT_EQ(0, mkdir((source + "/sub").c_str(), 0700));
    WriteText(source + "/sub/inner.txt", "inside the folder");
    ASSERT_EQ(0, symlink("tiny.txt", (source + "/link").c_str()));

    const std::vector<std::string> entries = {"big.dat", "copy.dat", "empty.txt",  "hundred.bin", "inline99.txt",
                                              "link",    "sub",      "tagged.txt", "tiny.txt",    "sub/inner.txt"};
    int64_t rawSize = 0;
    for (const std::string& entry : entries) {
        rawSize += Size(source + "/" + entry);
    }

    harness->Run(*job);
    const std::vector<corvane_test::FakeRequest> reports = harness->fake.RequestsTo(backupruntest::kReportPath);
    std::vector<std::string> results;
    ASSERT_EQ((std::vector<std::string>{"backup/started", "backup/success"}), harness->TakeEvents(&results));

    // Every entry is new in backup 1 and current.
    EXPECT_EQ("10|10", harness->Value("select count(*), sum(addedinbackupid = 1 and lastbackupid = 2000000000) from "
                                      "files;"));
    for (const std::string& entry : entries) {
        SCOPED_TRACE(entry);
        const size_t slash = entry.rfind('/');
        const std::string folderPath = slash == std::string::npos ? source : source + "/" + entry.substr(0, slash);
        const std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
        EXPECT_EQ(ExpectedStream(source + "/" + entry), StoredStream(1, folderPath, name));
    }

    // Where the streams went: up to 99 bytes inline, 100 bytes in one block, bulk metadata in a
    // block of its own, nothing for an empty file, identical files sharing their blocks.
    const std::string metadataSize = harness->Value("select dataoffset from files where filename = 'tagged.txt';");
    EXPECT_GT(std::stoll(metadataSize), withAcl ? 30 : 10);
    const std::string plain = harness->Value("select count(*) from files where dataoffset = 0;");
    if (plain == "10") {  // a file system that adds no attributes of its own
        EXPECT_EQ("40", harness->Value("select length(blockdata) from files where filename = 'tiny.txt';"));
        EXPECT_EQ("99", harness->Value("select length(blockdata) from files where filename = 'inline99.txt';"));
        EXPECT_EQ(1u, BlocksOf(1, "hundred.bin").size());
        EXPECT_TRUE(BlocksOf(1, "empty.txt").empty());
    }
    EXPECT_GE(BlocksOf(1, "tagged.txt").size(), 2u);
    EXPECT_GE(BlocksOf(1, "big.dat").size(), 2u);
    EXPECT_EQ(BlocksOf(1, "big.dat"), BlocksOf(1, "copy.dat"));

    // The database copy on the disk carries the backup's id; the event and the report give the
    // run's numbers.
    EXPECT_EQ("1|1", harness->Value("select backupid, state from backups;"));
    const int64_t copySize = CopySize(1);
    ASSERT_GT(copySize, 0);
    EXPECT_EQ(1, harness->engine->GetNewestDatabaseIndex());
    const std::string stored = harness->Value("select (select coalesce(sum(length(cast(blockdata as blob))), 0) from "
                                              "files) + (select sum(size) from blocks);");
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ("\"total_file_count\":10,\"raw_backup_size\":" + std::to_string(rawSize) +
                  ",\"raw_upload_size\":" + std::to_string(rawSize) + ",\"compressed_upload_size\":" + stored +
                  ",\"updated_file_count\":10,\"removed_file_count\":0,\"backup_db_size\":" + std::to_string(copySize) +
                  ",\"error_count\":0",
              results[1]);
    const std::string chunkBytes = harness->Value("select sum(totalsize) from chunks;");
    ASSERT_EQ(1u, reports.size());
    const std::string path = reports[0].Get("path");
    const std::string afterTimes =
        "&totalfiles=10&totalbytes=" + std::to_string(rawSize) +
        "&totalnewfiles=10&totalnewbytes=" + std::to_string(std::stoll(chunkBytes) + copySize) +
        "&totalerrors=0&result=COMPLETE";
    EXPECT_EQ(0u, path.find(std::string(backupruntest::kReportPath) +
                            "?loginticket=ticket-1&bucketname=advbucket&jobname=Documents&computername=run-host"
                            "&starttime="))
        << path;
    ASSERT_GT(path.size(), afterTimes.size());
    EXPECT_EQ(afterTimes, path.substr(path.size() - afterTimes.size())) << path;
}

TEST_F(BlockBackupManagerBackupSwiftTest, IncrementalRunAfterAnInsertionStoresOnlyTheChangedBlocks)
{
    std::string large = RandomBytes(3000000, 11);
    WriteText(source + "/large.dat", large);
    WriteText(source + "/same.txt", "unchanged");
    backupruntest::SetModifiedTime(source + "/large.dat", 1690000000);
    harness->Run(*job);
    ASSERT_EQ((std::vector<std::string>{"backup/started", "backup/success"}), harness->TakeEvents());
    const std::vector<std::string> before = BlocksOf(1, "large.dat");
    ASSERT_GT(before.size(), 4u);

    large.insert(1500000, RandomBytes(100, 12));
    WriteText(source + "/large.dat", large);
    backupruntest::SetModifiedTime(source + "/large.dat", 1690000100);
    harness->Run(*job);
    // The job's second run is the one that audits it.
    ASSERT_EQ((std::vector<std::string>{"backup/started", "fileblock_audit/success", "backup/success"}),
              harness->TakeEvents());

    const std::vector<std::string> after = BlocksOf(2, "large.dat");
    size_t shared = 0;
    for (const std::string& block : after) {
        shared += std::count(before.begin(), before.end(), block) != 0 ? 1 : 0;
    }
    // Only the blocks around the insertion are new.
    EXPECT_GE(shared + 3, after.size()) << shared << " of " << after.size();
    EXPECT_LT(shared, after.size());
    EXPECT_EQ(large, StoredStream(2, source, "large.dat")
                         .substr(std::stoll(harness->Value(
                             "select dataoffset from files where filename = 'large.dat' and addedinbackupid = 2;"))));
    // The old version was last in backup 1 and may be cleaned up after the job's 30 days; the
    // unchanged file was not written again.
    const int32_t future = harness->engine->CalculateFutureCleanupIndex(Now(), 30, harness->engine->GetGCOffset());
    const std::string retired =
        harness->Value("select lastbackupid || '|' || cleanupindex from files where filename = 'large.dat' and "
                       "addedinbackupid = 1;");
    EXPECT_TRUE(retired == "1|" + std::to_string(future) || retired == "1|" + std::to_string(future - 1)) << retired;
    EXPECT_EQ("1|2000000000", harness->Value("select addedinbackupid || '|' || lastbackupid from files where "
                                             "filename = 'same.txt';"));
    EXPECT_GT(CopySize(2), 0);
    EXPECT_EQ(2, harness->engine->GetNewestDatabaseIndex());
}

}  // namespace
