// Tests of the vault's file and block writing: what a file's backup stream becomes (inline
// bytes or blocks, where the bulk metadata ends a block), deduplication within a run and
// against the vault (reviving a block scheduled for removal), files that fail, cancellation,
// and chunk upload failures. The stored streams are read back without the writer (the rows
// and the chunk manager's read side) and compared with what the snapshot layer hands out for
// each file. The engine runs over the in-memory store behind the real 2.0-layout disk; the
// main path is shown once more on the local Swift peer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BackupDBTestUtil.h"
#include "BackupUtil.h"
#include "BlockBackupConstants.h"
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
#include "VaultSwiftTestSupport.h"
#include "VelmorLogger.h"
#include "VelmorPortUnix.h"

using backupdbtest::Query;
using backupdbtest::Rows;
using backupdbtest::Value;
using vaulttest::FolderBackupResult;
using vaulttest::VaultEngineFixture;

namespace {

std::string Bytes(const std::vector<uint8_t>& data)
{
    return std::string(data.begin(), data.end());
}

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
        return Value(DB(),
                     "select f.size, f.dataoffset, f.type, (select count(*) from fileblocks fb where fb.fileid = "
                     "f.fileid), length(cast(f.blockdata as blob)) from files f join directories d on f.directoryid = "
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

// ---------------------------------------------------------------------------------------------
// What a stream becomes, fed through the callbacks as the snapshot layer feeds them

TEST_F(FileWriterTest, StreamsUpTo99BytesAreInlineLongerOnesAndBulkMetadataEndBlocks)
{
    const std::string bulk40(40, 'm');
    const std::string bulk98(98, 'n');
    const std::string large = Bytes(rabinref::RandomBytes(7, 250000));
    const struct Case {
        const char* name;
        int32_t type;
        std::string bulk;  // the records after the two-byte header; empty: no bulk metadata
        std::string data;
        int blocks;   // -1: at least three (the small block table's maximum is 90406 bytes)
        int inlined;  // bytes stored in the row
    } cases[] = {
        {"empty", 0, "", "", 0, 0},
        {"one-byte", 0, "", "x", 0, 1},
        {"ninety-nine", 0, "", std::string(99, 'a'), 0, 99},
        {"hundred", 0, "", std::string(100, 'b'), 1, 0},
        {"large", 0, "", large, -1, 0},
        {"folder-small-bulk", 1, bulk40, "", 0, 42},
        {"folder-bulk-of-100", 1, bulk98, "", 1, 0},
        // The bulk metadata ends its own block even when the whole stream would fit inline (no
        // natural boundary can fall within 46 bytes: the second block is the forced cut).
        {"file-with-bulk", 0, bulk40, "tiny", 2, 0},
        {"link", 2, "", "", 0, 0},
    };
    int code = fixture->RunAsBackup([&](BlockBackupManager& engine, BackupOperationRunBackup& run) {
        BackupDB& db = engine.GetBackupDB();
        run.backupID = db.StartNewBackup(run.backupJobID, BlockBackupManager::kCurrentCleanupIndex);
        for (const Case& c : cases) {
            ActiveFile& file = run.activeFile;
            file.Clear();
            file.fileID = db.GetNextFileID();
            file.directoryID = db.GetDirectoryID("/stream", true);
            file.fileName = c.name;
            file.fileType = c.type;
            file.addedInBackupID = run.backupID;
            file.backupJobID = run.backupJobID;
            engine.SetupBoundaryFunctionForActiveFile();
            if (!c.bulk.empty()) {
                engine.StartBulkMetadataBackup(PlatformWindows);  // the header names this platform anyway
                engine.WriteBulkMetadata(c.bulk.data(), static_cast<int>(c.bulk.size()));
            }
            if (!c.data.empty()) {
                engine.StartFileBackup();
                engine.WriteFileData(c.data.data(), static_cast<int>(c.data.size()), 0);
            }
            engine.FinalizeBlock(true);
            engine.FinalizeBlock(true);
            engine.GetChunkManager().CheckChunkFull(0);
            db.CommitFile(&file);
        }
        engine.GetChunkManager().WaitForUploadCompletion();
        db.UpdateBackupState(run.backupID, BackupStateComplete);
    });
    ASSERT_EQ(0, code);

    for (const Case& c : cases) {
        std::string header = c.bulk.empty() ? "" : std::string{2, static_cast<char>(GetPlatform())};
        std::string expected = header + c.bulk + c.data;
        std::string shape = Shape("/stream", c.name);
        std::vector<std::string> fields;
        for (size_t start = 0;;) {
            size_t bar = shape.find('|', start);
            fields.push_back(shape.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) {
                break;
            }
            start = bar + 1;
        }
        ASSERT_EQ(5u, fields.size()) << c.name << ": " << shape;
        EXPECT_EQ(std::to_string(expected.size()), fields[0]) << c.name;
        EXPECT_EQ(std::to_string(header.size() + c.bulk.size()), fields[1]) << c.name;
        EXPECT_EQ(std::to_string(c.type), fields[2]) << c.name;
        if (c.blocks < 0) {
            EXPECT_GE(std::stoi(fields[3]), 3) << c.name;
        } else {
            EXPECT_EQ(std::to_string(c.blocks), fields[3]) << c.name;
        }
        EXPECT_EQ(c.inlined == 0 ? std::string("NULL") : std::to_string(c.inlined), fields[4]) << c.name;
        bool found = false;
        EXPECT_TRUE(expected == fixture->ReadStoredStream("/stream", c.name, &found)) << c.name;
        EXPECT_TRUE(found) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Real entries through the snapshot layer

TEST_F(FileWriterTest, RealEntriesReadBackAsTheSnapshotLayerHandsThemOut)
{
    if (lsetxattr(source.Path().c_str(), "user.probe", "1", 1, 0) != 0) {
        GTEST_SKIP() << source.Path() << " keeps no user extended attributes";
    }
    lremovexattr(source.Path().c_str(), "user.probe");
    ASSERT_TRUE(testutil::WriteFile(Source("empty"), ""));
    ASSERT_TRUE(testutil::WriteFile(Source("tiny.txt"), "tiny"));
    ASSERT_TRUE(testutil::WriteFile(Source("hundred.txt"), std::string(100, 'h')));
    ASSERT_TRUE(testutil::WriteFile(Source("noted.txt"), Bytes(rabinref::RandomBytes(3, 1000))));
    ASSERT_EQ(0, lsetxattr(Source("noted.txt").c_str(), "user.note", "a note", 6, 0));
    ASSERT_EQ(0, mkdir(Source("folder").c_str(), 0755));
    ASSERT_TRUE(testutil::WriteFile(Source("folder/inside.bin"), Bytes(rabinref::RandomBytes(4, 200000))));
    ASSERT_EQ(0, symlink("tiny.txt", Source("link").c_str()));

    FolderBackupResult result = fixture->BackupFolder(source.Path());
    ASSERT_EQ(0, result.failureCode) << result.failureMessage;
    EXPECT_EQ(7, result.updatedFileCount);
    EXPECT_EQ(0, result.errorCount);
    EXPECT_EQ(result.rawUploadSize, result.processedBytes);
    ExpectSourceReadsBack({"empty", "tiny.txt", "hundred.txt", "noted.txt", "folder", "link"});
    bool found = false;
    EXPECT_TRUE(SnapshotStream(Source("folder/inside.bin")).stream ==
                fixture->ReadStoredStream(Source("folder"), "inside.bin", &found));
    EXPECT_TRUE(found);

    // Each entry by the shape of its stream on this file system: a stream of at most 99 bytes is
    // inline; a non-empty file with bulk metadata has it in a block of its own before its data.
    for (const char* name : {"empty", "tiny.txt", "hundred.txt", "noted.txt", "folder"}) {
        RecordedStream recorded = SnapshotStream(Source(name));
        std::string size = std::to_string(recorded.stream.size());
        std::string offset = std::to_string(recorded.dataOffset);
        std::string type = std::string(name) == "folder" ? "1" : "0";
        std::string shape = Shape(source.Path(), name);
        if (recorded.stream.size() <= 99 &&
            (recorded.dataOffset == 0 || recorded.dataOffset == (int64_t)recorded.stream.size())) {
            EXPECT_EQ(size + "|" + offset + "|" + type + "|0|" + size, shape) << name;
        } else if (recorded.dataOffset > 0 && recorded.stream.size() > static_cast<size_t>(recorded.dataOffset)) {
            EXPECT_EQ(size + "|" + offset + "|" + type + "|", shape.substr(0, size.size() + offset.size() + 4)) << name;
            EXPECT_GE(std::stoi(Value(DB(), "select count(*) from fileblocks fb join files f on f.fileid = fb.fileid "
                                            "where f.filename = '" +
                                                std::string(name) + "';")),
                      2)
                << name;
        }
    }
    // A link carries its metadata only: no stream.
    EXPECT_EQ("0|0|2|0|NULL", Shape(source.Path(), "link"));
    EXPECT_EQ("1", Value(DB(), "select instr(metadata, 'tiny.txt') > 0 from files where filename = 'link';"));
    // Files of the same owner and mode share their bulk block; an extended attribute makes its own.
    auto firstBlock = [&](const char* name) {
        return Value(DB(),
                     "select fb.blockid from fileblocks fb join files f on f.fileid = fb.fileid where f.filename = '" +
                         std::string(name) + "' and fb.idx = 0;");
    };
    if (SnapshotStream(Source("tiny.txt")).dataOffset > 0) {
        EXPECT_EQ(firstBlock("tiny.txt"), firstBlock("hundred.txt"));
        EXPECT_NE(firstBlock("tiny.txt"), firstBlock("noted.txt"));
    }
}

// ---------------------------------------------------------------------------------------------
// Deduplication

TEST_F(FileWriterTest, IdenticalFilesAreStoredOnce)
{
    const std::string content = Bytes(rabinref::RandomBytes(11, 300000));
    ASSERT_TRUE(testutil::WriteFile(Source("one.bin"), content));
    ASSERT_TRUE(testutil::WriteFile(Source("two.bin"), content));
    ASSERT_TRUE(testutil::WriteFile(Source("three.bin"), Bytes(rabinref::RandomBytes(12, 300000))));

    FolderBackupResult result = fixture->BackupFolder(source.Path());
    ASSERT_EQ(0, result.failureCode) << result.failureMessage;
    ExpectSourceReadsBack({"one.bin", "two.bin", "three.bin"});
    auto blockList = [&](const char* name) {
        return Value(DB(), "select group_concat(blockid) from (select fb.blockid from fileblocks fb join files f on "
                           "f.fileid = fb.fileid where f.filename = '" +
                               std::string(name) + "' order by fb.idx);");
    };
    EXPECT_FALSE(blockList("one.bin").empty());
    EXPECT_EQ(blockList("one.bin"), blockList("two.bin"));
    EXPECT_NE(blockList("one.bin"), blockList("three.bin"));
    // Every stored record was counted once, and the second file added none.
    EXPECT_EQ(Value(DB(), "select sum(size) from blocks;"), std::to_string(result.compressedUploadSize));
    EXPECT_EQ(Value(DB(), "select count(distinct hash1 || ',' || hash2) from blocks;"),
              Value(DB(), "select count(*) from blocks;"));
}

TEST_F(FileWriterTest, ABlockScheduledForRemovalIsRevivedNotStoredAgain)
{
    const std::string content = Bytes(rabinref::RandomBytes(21, 200000));
    ASSERT_TRUE(testutil::WriteFile(Source("a.bin"), content));
    ASSERT_EQ(0, fixture->BackupFolder(source.Path()).failureCode);
    // A clean-up has found the blocks unused and scheduled them for removal.
    Query(DB(), "update blocks set cleanupindex = 2900;");
    const Rows blocksBefore = Query(DB(), "select blockid, chunkid, chunkoffset, size from blocks order by blockid;");
    const Rows chunksBefore = Query(DB(), "select * from chunks order by chunkid;");

    ASSERT_TRUE(testutil::WriteFile(Source("b.bin"), content));
    FolderBackupResult result = fixture->BackupFolder(source.Path());
    ASSERT_EQ(0, result.failureCode) << result.failureMessage;
    EXPECT_EQ(1, result.updatedFileCount);  // a.bin is unchanged
    EXPECT_EQ(0, result.compressedUploadSize);
    EXPECT_EQ(blocksBefore, Query(DB(), "select blockid, chunkid, chunkoffset, size from blocks order by blockid;"));
    EXPECT_EQ(chunksBefore, Query(DB(), "select * from chunks order by chunkid;"));
    EXPECT_EQ((Rows{"2000000000"}), Query(DB(), "select distinct cleanupindex from blocks;"));
    ExpectSourceReadsBack({"a.bin", "b.bin"});
}

// ---------------------------------------------------------------------------------------------
// Files that fail, cancellation, upload failures

TEST_F(FileWriterTest, AFileThatFailsIsSkippedAndAChangedOneKeepsItsPreviousVersion)
{
    ASSERT_TRUE(testutil::WriteFile(Source("keep.txt"), "kept"));
    ASSERT_TRUE(testutil::WriteFile(Source("changed.txt"), "the first version"));
    ASSERT_EQ(0, fixture->BackupFolder(source.Path()).failureCode);
    const std::string firstVersion = SnapshotStream(Source("changed.txt")).stream;

    ASSERT_TRUE(testutil::WriteFile(Source("changed.txt"), "the second version, never stored"));
    SetModified(Source("changed.txt"), time(nullptr) + 3600);
    ASSERT_TRUE(testutil::WriteFile(Source("new.txt"), "new and gone"));
    FolderBackupResult result = fixture->BackupFolder(source.Path(), "job-1", nullptr, [&] {
        // Both vanish between the search and their writing.
        unlink(Source("changed.txt").c_str());
        unlink(Source("new.txt").c_str());
    });
    ASSERT_EQ(0, result.failureCode) << result.failureMessage;
    EXPECT_EQ(0, result.updatedFileCount);
    EXPECT_EQ(2, result.errorCount);
    EXPECT_EQ(0, result.rawUploadSize);
    EXPECT_EQ(0, result.processedBytes);

    bool found = false;
    EXPECT_TRUE(firstVersion == fixture->ReadStoredStream(source.Path(), "changed.txt", &found));
    EXPECT_TRUE(found) << "the previous version stays current";
    fixture->ReadStoredStream(source.Path(), "new.txt", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ("0", Value(DB(), "select count(*) from files where filename = 'new.txt';"));
    EXPECT_EQ((Rows{"1|1", "2|1"}), Query(DB(), "select backupid, state from backups order by backupid;"));
}

// The service runs as root; the backed-up folder belongs to uid 65534, who can swap names in it
// between the search and the reading. Neither a link put in a file's place nor a folder of the
// path turned into a link gets a root-only file into the vault, read ahead or not.
TEST_F(FileWriterTest, ANameSwappedAfterTheSearchNeverStoresAnotherFile)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    testutil::TempDir rootOnly;
    ASSERT_EQ(0, mkdir((rootOnly / "sub").c_str(), 0700));
    ASSERT_TRUE(testutil::WriteFile(rootOnly / "sub/a.txt", "root only"));
    ASSERT_EQ(0, chmod((rootOnly / "sub/a.txt").c_str(), 0600));
    const std::string sub = Source("sub");
    const std::string file = Source("sub/a.txt");
    struct Swap {
        const char* what;
        std::function<void()> make;
        int errors;  // a link in the file's place is stored as the link it now is
    };
    const std::vector<Swap> swaps = {
        {"the file for a link",
         [&] {
             EXPECT_EQ(0, unlink(file.c_str()));
             EXPECT_EQ(0, symlink((rootOnly / "sub/a.txt").c_str(), file.c_str()));
         },
         0},
        {"its folder for a link",
         [&] {
             EXPECT_EQ(0, rename(sub.c_str(), Source("moved").c_str()));
             EXPECT_EQ(0, symlink((rootOnly / "sub").c_str(), sub.c_str()));
         },
         1},
    };
    auto chosen = [&](BackupJobConfig& job) {
        if (job.backupDirectories.Count() == 0) {
            BackupDirectoryConfig* folder = new BackupDirectoryConfig;
            folder->directoryName.value = source.Path().c_str();
            job.AddBackupDirectoryConfig(folder);
        }
    };
    int round = 0;
    for (const int64_t readAhead : {int64_t(0), int64_t(8) << 20}) {
        for (const Swap& swap : swaps) {
            SCOPED_TRACE(std::string(swap.what) + (readAhead > 0 ? ", read ahead" : ""));
            fixture->Engine().SetReadAheadBytes(readAhead);
            ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
            ASSERT_TRUE(testutil::WriteFile(file, "the user's, round " + std::to_string(++round)));
            ASSERT_EQ(0, chown(source.Path().c_str(), 65534, 65534));
            ASSERT_EQ(0, chown(sub.c_str(), 65534, 65534));
            ASSERT_EQ(0, chown(file.c_str(), 65534, 65534));
            // A time of its own each round: the file is a change to the one the round before stored.
            SetModified(file, 1500000000 + round);
            FolderBackupResult result = fixture->BackupFolder(source.Path(), "job-1", chosen, swap.make);
            ASSERT_EQ(0, result.failureCode) << result.failureMessage;
            EXPECT_EQ(swap.errors, result.errorCount);
            bool found = false;
            const std::string stored = fixture->ReadStoredStream(sub, "a.txt", &found);
            EXPECT_EQ(std::string::npos, stored.find("root only"));
            EXPECT_EQ("root only", testutil::ReadFile(rootOnly / "sub/a.txt"));
            // Back to the user's own folder for the next case.
            unlink(sub.c_str());
            unlink(file.c_str());
            rmdir(sub.c_str());
            unlink(Source("moved/a.txt").c_str());
            rmdir(Source("moved").c_str());
        }
    }
}

// Every written file and every file that fails is a line of the operation log.
TEST_F(FileWriterTest, WrittenAndFailedFilesAreLogged)
{
    testutil::TempDir logs;
    VelmorLogger logger(30);
    logger.SetLogDirectory(logs.Path().c_str());
    fixture->Disk().SetVelmorLogger(&logger);
    ASSERT_TRUE(testutil::WriteFile(Source("kept.txt"), std::string(500, 'k')));
    ASSERT_TRUE(testutil::WriteFile(Source("gone.txt"), "gone"));
    FolderBackupResult result =
        fixture->BackupFolder(source.Path(), "job-1", nullptr, [&] { unlink(Source("gone.txt").c_str()); });
    fixture->Disk().SetVelmorLogger(nullptr);
    ASSERT_EQ(0, result.failureCode) << result.failureMessage;
    logger.FlushLogs();

    std::string text;
    std::vector<std::string> names;
    DIR* dir = opendir(logs.Path().c_str());
    ASSERT_NE(nullptr, dir);
    while (dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, "daily-", 6) == 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(dir);
    ASSERT_EQ(1u, names.size());
    FILE* file = fopen((logs / names[0]).c_str(), "rb");
    ASSERT_NE(nullptr, file);
    char line[4096];
    std::vector<std::string> lines;
    while (fgets(line, sizeof line, file) != nullptr) {
        // The disk logs its chunk uploads there too.
        if (strstr(line, source.Path().c_str()) != nullptr) {
            lines.push_back(line);
        }
    }
    fclose(file);
    ASSERT_EQ(2u, lines.size());
    RecordedStream kept = SnapshotStream(Source("kept.txt"));
    // In the search's order (by name). Kind 1 (write), disk, path, stream size, stored bytes,
    // start, seconds, result, details (an empty one written as a space).
    EXPECT_EQ(0u, lines[0].find("1,advbucket," + Source("gone.txt") + ",0,0,")) << lines[0];
    EXPECT_NE(std::string::npos,
              lines[0].find(",xFileNotFound,Missing file for backup: " + Source("gone.txt") + " (skipped),"))
        << lines[0];
    EXPECT_EQ(0u, lines[1].find("1,advbucket," + Source("kept.txt") + "," + std::to_string(kept.stream.size()) + ","))
        << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find(",OK, ,")) << lines[1];
}

TEST_F(FileWriterTest, CancellationEndsTheRunAndRollsItBack)
{
    const struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        int written;
        int errors;
    } cases[] = {
        // Noticed while the file's bytes are fed.
        {"file", [](const std::string& folder) { ASSERT_TRUE(testutil::WriteFile(folder + "/data.bin", "data")); }, 0,
         1},
        // Noticed between entries: links have no stream.
        {"links",
         [](const std::string& folder) {
             ASSERT_EQ(0, symlink("x", (folder + "/l1").c_str()));
             ASSERT_EQ(0, symlink("y", (folder + "/l2").c_str()));
         },
         1, 0},
    };
    for (const Case& c : cases) {
        testutil::TempDir folder;
        c.make(folder.Path());
        FolderBackupResult result =
            fixture->BackupFolder(folder.Path(), "job-1", nullptr, [&] { fixture->Engine().CancelCurrentOperation(); });
        EXPECT_EQ(xOperationAborted, result.failureCode) << c.name;
        EXPECT_EQ(c.written, result.updatedFileCount) << c.name;
        EXPECT_EQ(c.errors, result.errorCount) << c.name;
        EXPECT_EQ(std::to_string(result.backupID) + "|2",
                  Value(DB(), "select backupid, state from backups where backupid = " +
                                  std::to_string(result.backupID) + ";"))
            << c.name;
        EXPECT_EQ("0", Value(DB(), "select count(*) from files;")) << c.name;
    }
}

TEST_F(FileWriterTest, AnUploadFailureEndsTheRunAfterTheFileDuringWhichItWasNoticed)
{
    ASSERT_TRUE(testutil::WriteFile(Source("a.txt"), "first"));
    ASSERT_TRUE(testutil::WriteFile(Source("b.txt"), "second"));
    ASSERT_TRUE(testutil::WriteFile(Source("c.txt"), "third"));
    FolderBackupResult result = fixture->BackupFolder(source.Path(), "job-1", nullptr, [&] {
        fixture->Engine().GetChunkManager().SetUploadException(
            new CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", nullptr, "chunk refused"));
    });
    EXPECT_EQ(xHTTPBadResult, result.failureCode);
    EXPECT_EQ("chunk refused", result.failureMessage);
    EXPECT_EQ(1, result.updatedFileCount);
    EXPECT_EQ(1, result.errorCount);
    EXPECT_EQ("2", Value(DB(), "select state from backups;"));
    EXPECT_EQ("0", Value(DB(), "select count(*) from files;"));
}

// Storage that is gone fails the run through the chunk uploads; nothing of it stays current,
// and once the storage is back the next run stores everything.
TEST_F(FileWriterTest, StorageGoneFailsTheRunAndTheNextRunStoresEverything)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(testutil::WriteFile(Source("f" + std::to_string(i)), Bytes(rabinref::RandomBytes(30 + i, 400000))));
    }
    faults.Arm(FaultInjectingStorageRequest::Fault::StorageDown, 1);
    FolderBackupResult failed = fixture->BackupFolder(source.Path());
    EXPECT_NE(0, failed.failureCode);
    EXPECT_NE(xOperationAborted, failed.failureCode);
    EXPECT_EQ("2", Value(DB(), "select state from backups;"));
    EXPECT_EQ("0", Value(DB(), "select count(*) from files;"));
    EXPECT_EQ("0", Value(DB(), "select count(*) from chunks;"));
    EXPECT_EQ("0", Value(DB(), "select count(*) from blocks;"));

    faults.Disarm();
    FolderBackupResult result = fixture->BackupFolder(source.Path());
    ASSERT_EQ(0, result.failureCode) << result.failureMessage;
    EXPECT_EQ(3, result.updatedFileCount);
    ExpectSourceReadsBack({"f0", "f1", "f2"});
}

// ---------------------------------------------------------------------------------------------
// The end of a file's data at a full buffer cut at a backup break

TEST_F(FileWriterTest, DataEndingWithAFullBufferCutAtABackupBreakIsStoredWhole)
{
    // Data of exactly the small table's maximum that has no natural boundary but a backup break:
    // the buffer fills at the file's last byte and is cut at the break, leaving a remainder.
    const int maximum = BlockBackupConstantsV1::kSmallBlockMaximum;
    std::vector<uint8_t> data;
    for (uint64_t seed = 1; seed < 5000 && data.empty(); ++seed) {
        std::vector<uint8_t> candidate = rabinref::RandomBytes(seed, static_cast<size_t>(maximum));
        rabinref::Chunker chunker(BlockBackupConstantsV1::kSmallBlockMinimum, BlockBackupConstantsV1::kSmallBlockTarget,
                                  maximum);
        const uint8_t* next = candidate.data();
        size_t left = candidate.size();
        // No natural boundary up to the full buffer, and a cut before its end.
        if (!chunker.Add(next, left) && left == 0 && chunker.Finalize() < maximum) {
            data = candidate;
        }
    }
    ASSERT_FALSE(data.empty()) << "no such stream among the seeds";
    ASSERT_TRUE(testutil::WriteFile(Source("exact"), Bytes(data)));

    FolderBackupResult result = fixture->BackupFolder(source.Path());
    ASSERT_EQ(0, result.failureCode) << result.failureMessage;
    ExpectSourceReadsBack({"exact"});
    int bulkBlocks = SnapshotStream(Source("exact")).dataOffset > 0 ? 1 : 0;
    EXPECT_EQ(std::to_string(bulkBlocks + 2), Value(DB(), "select count(*) from fileblocks;"));
}

// ---------------------------------------------------------------------------------------------
// Records made by the encode workers

// Text that deflate shrinks by a varying amount, so record lengths (and with them where chunks
// close) depend on every block's compressed size.
std::string WordText(uint64_t seed, size_t size)
{
    static const char* const kWords[] = {"vault ",   "chunk ",  "block ",  "record ", "backup ",
                                         "restore ", "digest ", "folder ", "\n",      "file "};
    std::vector<uint8_t> noise = rabinref::RandomBytes(seed, size / 4 + 1);
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) {
        text += kWords[noise[i % noise.size()] % 10];
        if (noise[i % noise.size()] > 240) {
            text += std::to_string(noise[(i * 7) % noise.size()]);
        }
    }
    text.resize(size);
    return text;
}

// The same folder written with the files read and the records made on the run's thread, and by
// four workers with three uploads at once and the files read ahead (with room for many blocks,
// and for one block at a time, so that the reader waits for the run inside a file): every
// stored object and every row that names blocks and chunks must be the same, byte for byte.
// Unencrypted, so that the records hold no random IV.
TEST(ParallelRecordsTest, TheVaultWrittenByTheWorkersIsTheOneWrittenOnOneThread)
{
    threadtest::ShortSleeps shortSleeps;
    testutil::TempDir source;
    std::vector<std::pair<std::string, std::string>> files;
    const std::string shared = WordText(7, 700000);
    for (int i = 0; i < 24; ++i) {
        std::string name = "f" + std::to_string(i);
        switch (i % 6) {
        case 0:
            files.push_back({name + ".txt", WordText(100 + i, 40000 + i * 9000)});
            break;
        case 1:
            files.push_back({name + ".bin", Bytes(rabinref::RandomBytes(200 + i, 90000 + i * 5000))});
            break;
        case 2:
            files.push_back({name + ".txt", shared});
            break;  // the same blocks again and again
        case 3:
            files.push_back({name + ".txt", std::string(50 + i, 'q')});
            break;  // inline
        case 4:
            files.push_back({name + ".log", shared.substr(1000 * i) + WordText(300 + i, 20000)});
            break;
        default:
            files.push_back({name + ".dat", WordText(400 + i, 1200000) + Bytes(rabinref::RandomBytes(i, 300000))});
        }
    }
    for (const auto& file : files) {
        ASSERT_TRUE(testutil::WriteFile(source / file.first, file.second));
    }

    struct Written {
        std::map<std::string, std::string> objects;  // chunk objects by name
        std::vector<Rows> rows;
        int64_t compressedUploadSize = 0;
    };
    auto write = [&](int encodeThreads, int uploadThreads, int64_t readAheadBytes) {
        Written written;
        testutil::TempDir cache;
        MemoryStorageRequest store;
        vaulttest::VaultEngineOptions options;
        options.password = "";
        options.uploadThreads = uploadThreads;
        VaultEngineFixture fixture(&store, cache.Path(), options);
        EXPECT_TRUE(fixture.IsReady());
        if (!fixture.IsReady()) {
            return written;
        }
        fixture.Engine().GetChunkManager().SetEncodeThreads(encodeThreads);
        fixture.Engine().SetReadAheadBytes(readAheadBytes);
        FolderBackupResult result = fixture.BackupFolder(source.Path());
        EXPECT_EQ(0, result.failureCode) << result.failureMessage;
        written.compressedUploadSize = result.compressedUploadSize;
        const std::string chunks = BackupUtil::GetBackupChunksObjectPrefix(fixture.VaultGUID().c_str()).GetString();
        for (const auto& object : store.Snapshot()) {
            if (object.first.find(chunks) != std::string::npos) {
                written.objects[object.first] = object.second.data;
            }
        }
        for (const char* sql :
             {"select * from blocks order by blockid;", "select * from chunks order by chunkid;",
              "select * from fileblocks order by fileid, idx;", "select * from directories order by directoryid;",
              "select fileid, directoryid, filename, size, dataoffset, type, lastmodified, addedinbackupid, "
              "lastbackupid, cleanupindex, backupjobid, hex(blockdata) from files order by fileid;"}) {
            written.rows.push_back(Query(fixture.DB(), sql));
        }
        return written;
    };
    const Written oneThread = write(0, 1, 0);
    ASSERT_GT(oneThread.objects.size(), 3u) << "the folder must fill several chunks";
    for (const int64_t readAheadBytes : {int64_t(8) << 20, int64_t(1)}) {
        SCOPED_TRACE("read-ahead of " + std::to_string(readAheadBytes) + " bytes");
        const Written workers = write(4, 3, readAheadBytes);
        EXPECT_EQ(oneThread.objects.size(), workers.objects.size());
        for (const auto& object : oneThread.objects) {
            auto other = workers.objects.find(object.first);
            ASSERT_TRUE(other != workers.objects.end()) << object.first << " is missing";
            EXPECT_TRUE(object.second == other->second) << object.first << " differs";
        }
        ASSERT_EQ(oneThread.rows.size(), workers.rows.size());
        for (size_t i = 0; i < oneThread.rows.size(); ++i) {
            EXPECT_EQ(oneThread.rows[i], workers.rows[i]) << "table " << i;
        }
        EXPECT_EQ(oneThread.compressedUploadSize, workers.compressedUploadSize);
    }
}

// ---------------------------------------------------------------------------------------------
// The main path on the local Swift peer

class FileWriterSwiftTest : public vaulttest::SwiftBucketTest {
protected:
    void SetUp() override { SetUpBucket("writer"); }

    threadtest::ShortSleeps shortSleeps;
};

TEST_F(FileWriterSwiftTest, AFolderTreeIsWrittenDeduplicatedAndReadsBackFromThePeer)
{
    testutil::TempDir cache;
    testutil::TempDir source;
    vaulttest::VaultEngineOptions options;
    options.uploadThreads = 2;
    VaultEngineFixture fixture(&storage, cache.Path(), options);
    ASSERT_TRUE(fixture.IsReady());

    const std::string big = Bytes(rabinref::RandomBytes(51, 3000000));
    const std::map<std::string, std::string> files = {
        {"empty", ""},
        {"small.txt", "a few bytes"},
        {"big.bin", big},
        {"copy-of-big.bin", big},
        {"archive.zip", Bytes(rabinref::RandomBytes(52, 2000000))},
        {"folder/inner.txt", std::string(150000, 'z')},
    };
    ASSERT_EQ(0, mkdir((source / "folder").c_str(), 0755));
    for (const auto& file : files) {
        ASSERT_TRUE(testutil::WriteFile(source / file.first, file.second));
    }
    ASSERT_EQ(0, symlink("small.txt", (source / "link").c_str()));

    FolderBackupResult result = fixture.BackupFolder(source.Path());
    ASSERT_EQ(0, result.failureCode) << result.failureMessage;
    EXPECT_EQ(8, result.updatedFileCount);
    EXPECT_EQ(0, result.errorCount);
    BackupDB& db = fixture.DB();
    // The copy added nothing: the stored bytes are the records of the distinct contents and the
    // inline streams.
    EXPECT_EQ(Value(db, "select (select sum(size) from blocks) + (select total(length(cast(blockdata as blob))) "
                        "from files);"),
              std::to_string(result.compressedUploadSize) + ".0");
    EXPECT_LT(result.compressedUploadSize, static_cast<int64_t>(3000000 + 2000000 + 150000 + 200000));
    for (const std::string& name :
         {std::string("empty"), std::string("small.txt"), std::string("big.bin"), std::string("copy-of-big.bin"),
          std::string("archive.zip"), std::string("link"), std::string("folder")}) {
        bool found = false;
        EXPECT_TRUE(SnapshotStream(source / name).stream == fixture.ReadStoredStream(source.Path(), name, &found))
            << name;
        EXPECT_TRUE(found) << name;
    }
    bool found = false;
    EXPECT_TRUE(SnapshotStream(source / "folder/inner.txt").stream ==
                fixture.ReadStoredStream(source / "folder", "inner.txt", &found));
    EXPECT_TRUE(found);

    // A changed file's new version becomes current; its unchanged blocks are not stored again.
    std::string changed = big;
    changed[1500000] ^= 0x5a;
    ASSERT_TRUE(testutil::WriteFile(source / "big.bin", changed));
    SetModified(source / "big.bin", time(nullptr) + 60);
    FolderBackupResult second = fixture.BackupFolder(source.Path());
    ASSERT_EQ(0, second.failureCode) << second.failureMessage;
    EXPECT_EQ(1, second.updatedFileCount);
    EXPECT_GT(second.compressedUploadSize, 0);
    EXPECT_LT(second.compressedUploadSize, 400000);
    EXPECT_TRUE(SnapshotStream(source / "big.bin").stream == fixture.ReadStoredStream(source.Path(), "big.bin"));
    EXPECT_TRUE(SnapshotStream(source / "copy-of-big.bin").stream ==
                fixture.ReadStoredStream(source.Path(), "copy-of-big.bin"));
}

}  // namespace
