// The restore's reading of a stored stream: blocks written by the chunk manager into chunk
// objects of a test disk (in memory), downloaded into the chunk cache and read back through the
// restore operation with buffers of every size; inline bytes; passing over an excess; an empty
// block; and downloads cut short, which must end in an error and never in a shorter stream.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "BackupDB.h"
#include "BackupDBTestUtil.h"
#include "BackupOperation.h"
#include "BackupUtil.h"
#include "CVException.h"
#include "ChunkManager.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "RestoreFileList.h"
#include "ThreadTestUtil.h"

using disktest::ThrownCode;

namespace {

const char kVault[] = "7c0ffee0-vault";

// Bytes that do not compress (a fixed pseudo-random sequence), or that compress well.
std::string Noise(size_t length, uint32_t seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(seed >> 24);
    }
    return bytes;
}

std::string Text(size_t length, char letter)
{
    std::string bytes;
    while (bytes.size() < length) {
        bytes += std::string("line of ") + letter + " text\n";
    }
    bytes.resize(length);
    return bytes;
}

class BackupOperationRestoreStreamTest : public ::testing::Test {
protected:
    BackupOperationRestoreStreamTest() : m_Disk(&m_Store), m_Chunks(m_DB)
    {
        m_Disk.SetConnectionFailureCheckForTesting([] {});
        m_Disk.Configure(m_Folder.Path());
        // A disk with a password: block records are encrypted.
        m_Disk.SetBucketPassword("", "restore stream key", false, nullptr);
        // The disk's own cache folder, where chunk files are kept.
        mkdir((m_Folder / "advbucket").c_str(), 0700);
        m_DB.Open((m_Folder / "vault-backup.db").c_str());
        m_Chunks.SetCorvane(&m_Disk);
        m_Chunks.SetBackupGUID(kVault);
        m_Chunks.SetOnlineQueriesForTesting([] { return true; }, [] { return true; });
        m_Restore.reset(new BackupOperationRestore(new RestoreFileList()));
    }
    ~BackupOperationRestoreStreamTest() override
    {
        m_Chunks.CleanAllDownloadedChunks();
        m_Chunks.ShutdownUploadThreads();
        m_Blocks.Clear(true);
        m_DB.Close();
    }

    // Backs the blocks up (as one run would) and lists them in stream order.
    void Store(const std::vector<std::string>& blocks)
    {
        m_Chunks.ResetState();
        std::vector<int64_t> ids;
        for (const std::string& block : blocks) {
            unsigned char hash[16] = {};
            int64_t id = ++m_NextBlockID;
            memcpy(hash, &id, sizeof(id));
            std::string copy = block;
            m_Chunks.AddBlock(id, copy.empty() ? nullptr : &copy[0], static_cast<int>(copy.size()), hash);
            m_Chunks.CheckChunkFull(0);
            ids.push_back(id);
        }
        m_Chunks.WaitForUploadCompletion();
        for (int64_t id : ids) {
            backupdbtest::Rows row = backupdbtest::Query(
                m_DB, "select chunkid, chunkoffset, size from blocks where blockid = " + std::to_string(id) + ";");
            ASSERT_EQ(1u, row.size());
            FileReassemblyInfo* entry = new FileReassemblyInfo();
            sscanf(row[0].c_str(), "%ld|%d|%d", &entry->chunkID, &entry->chunkOffset, &entry->size);
            m_Blocks.PutRear(entry);
        }
    }

    void Download()
    {
        for (FileReassemblyInfo* entry = m_Blocks.BeginIteration(); entry != nullptr;
             entry = m_Blocks.NextItem(entry)) {
            m_Chunks.EnsureDownloadedChunk(entry->chunkID);
        }
    }

    // Reads the rest of the stream with `bufferSize`; every count is recorded.
    std::string ReadAll(int bufferSize, std::vector<int>* counts = nullptr)
    {
        std::string stream;
        std::vector<char> buffer(static_cast<size_t>(bufferSize));
        for (int guard = 0; guard < 10000000; ++guard) {
            int count = m_Restore->RestoreReadNextData(buffer.data(), bufferSize);
            EXPECT_GE(count, 0);
            EXPECT_LE(count, bufferSize);
            if (count <= 0) {
                break;
            }
            if (counts != nullptr) {
                counts->push_back(count);
            }
            stream.append(buffer.data(), static_cast<size_t>(count));
        }
        return stream;
    }

    void Start() { m_Restore->InitCurrentRestore(&m_Chunks, &m_File, &m_Blocks); }

    testutil::TempDir m_Folder;
    MemoryStorageRequest m_Store;
    disktest::AdvTestDisk m_Disk;
    BackupDB m_DB;
    ChunkManager m_Chunks;
    ActiveFile m_File;
    VelmorList<FileReassemblyInfo> m_Blocks;
    std::unique_ptr<BackupOperationRestore> m_Restore;
    int64_t m_NextBlockID = 0;
};

TEST_F(BackupOperationRestoreStreamTest, InlineBytesAloneAreTheStream)
{
    m_File.blockData = "0123456789";
    Start();
    std::vector<int> counts;
    EXPECT_EQ("0123456789", ReadAll(4096, &counts));
    EXPECT_EQ(std::vector<int>{10}, counts);
    EXPECT_EQ(10, m_Restore->streamPosition);
    char byte;
    EXPECT_EQ(0, m_Restore->RestoreReadNextData(&byte, 1));
}

TEST_F(BackupOperationRestoreStreamTest, BlocksComeBackWholeWhateverTheBufferSize)
{
    // A tiny block, one that compresses, one that does not, across two chunks.
    const std::vector<std::string> blocks = {"ABCDE", Text(300000, 'x'), Noise(900000, 7), Noise(1000000, 8),
                                             Text(20, 'y')};
    Store(blocks);
    EXPECT_NE(m_Blocks.GetFirst()->chunkID, m_Blocks.GetLast()->chunkID);
    // Stored encrypted: the records carry the flag and an IV.
    std::string object =
        m_Store.Get(std::string(BackupUtil::GetBackupChunkObjectName(kVault, m_Blocks.GetFirst()->chunkID))).data;
    ASSERT_FALSE(object.empty());
    EXPECT_EQ(2, object[0] & 2);
    Download();
    std::string whole;
    for (const std::string& block : blocks) {
        whole += block;
    }

    for (int bufferSize : {1, 8, 4096, 1 << 20, 4 << 20}) {
        if (bufferSize == 1) {
            // A byte at a time over 2 MB is slow under the sanitizers: only the first blocks.
            Start();
            std::string start;
            char byte;
            for (int i = 0; i < 400000; ++i) {
                ASSERT_EQ(1, m_Restore->RestoreReadNextData(&byte, 1));
                start += byte;
            }
            EXPECT_EQ(whole.substr(0, 400000), start);
            continue;
        }
        Start();
        std::vector<int> counts;
        std::string stream = ReadAll(bufferSize, &counts);
        ASSERT_EQ(whole.size(), stream.size()) << bufferSize;
        EXPECT_TRUE(whole == stream) << bufferSize;
        EXPECT_EQ(static_cast<int64_t>(whole.size()), m_Restore->streamPosition);
        if (bufferSize == 8) {
            // One read never crosses into the next block.
            ASSERT_GE(counts.size(), 2u);
            EXPECT_EQ(5, counts[0]);
            EXPECT_EQ(8, counts[1]);
        }
        if (bufferSize == (4 << 20)) {
            std::vector<int> perBlock;
            for (const std::string& block : blocks) {
                perBlock.push_back(static_cast<int>(block.size()));
            }
            EXPECT_EQ(perBlock, counts);
        }
    }
}

TEST_F(BackupOperationRestoreStreamTest, AnEmptyBlockDoesNotEndTheStream)
{
    // A chunk of three plain records, the middle one holding nothing (a flags byte alone).
    const std::string chunk =
        std::string(1, '\0') + "first block" + std::string(1, '\0') + std::string(1, '\0') + "third block";
    m_Store.Put(std::string(BackupUtil::GetBackupChunkObjectName(kVault, 900)), chunk);
    const int records[][2] = {{0, 12}, {12, 1}, {13, 12}};
    for (const auto& record : records) {
        FileReassemblyInfo* entry = new FileReassemblyInfo();
        entry->chunkID = 900;
        entry->chunkOffset = record[0];
        entry->size = record[1];
        m_Blocks.PutRear(entry);
    }
    Download();
    Start();
    EXPECT_EQ("first blockthird block", ReadAll(4096));

    // Empty blocks at the start and at the end.
    m_Blocks.Clear(true);
    for (const auto& record : {records[1], records[0], records[1]}) {
        FileReassemblyInfo* entry = new FileReassemblyInfo();
        entry->chunkID = 900;
        entry->chunkOffset = record[0];
        entry->size = record[1];
        m_Blocks.PutRear(entry);
    }
    Start();
    EXPECT_EQ("first block", ReadAll(4096));
}

TEST_F(BackupOperationRestoreStreamTest, PassingOverAnExcessMovesOnlyTheBlockPosition)
{
    Store({"0123456789", "abcdefghij"});
    Download();
    Start();
    m_Restore->AdvanceReadProgress(13, false);
    EXPECT_EQ(0, m_Restore->streamPosition);
    EXPECT_EQ("defghij", ReadAll(4096));

    // Over inline bytes a skip that is not counted does not move past them.
    m_Blocks.Clear(true);
    m_File.blockData = "inline!";
    Start();
    m_Restore->AdvanceReadProgress(4, false);
    EXPECT_EQ("inline!", ReadAll(4096));
    Start();
    m_Restore->AdvanceReadProgress(4, true);
    EXPECT_EQ("ne!", ReadAll(4096));

    // Moving past the end fails.
    Start();
    std::string message;
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { m_Restore->AdvanceReadProgress(8, true); }, &message));
    EXPECT_EQ("skip == 0", message);
}

TEST_F(BackupOperationRestoreStreamTest, ADownloadCutOnceIsTriedAgainAndComesBackWhole)
{
    // The pause before the read is taken up again passes on this clock.
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    const std::vector<std::string> blocks = {Noise(50000, 1), Text(40000, 'z')};
    Store(blocks);
    m_Store.ResetCalls();
    m_Store.breakNextReadAfter = 1000;
    m_Chunks.ClearDownloadCounter();
    Download();
    // Taken up again where it was cut.
    EXPECT_EQ(1, m_Store.Calls("ReadFile"));
    EXPECT_EQ(1, m_Store.Calls("ReadFileRange"));
    Start();
    EXPECT_TRUE(blocks[0] + blocks[1] == ReadAll(65536));
    // The bytes of the cut attempt were taken back.
    std::string object =
        m_Store.Get(std::string(BackupUtil::GetBackupChunkObjectName(kVault, m_Blocks.GetFirst()->chunkID))).data;
    ASSERT_FALSE(object.empty());
    EXPECT_EQ(static_cast<int64_t>(object.size()), m_Chunks.GetDownloadCounter());
}

TEST_F(BackupOperationRestoreStreamTest, ADownloadCutEveryTimeIsAnErrorNotAShorterStream)
{
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    Store({Noise(50000, 2), Text(40000, 'w')});
    m_Store.ResetCalls();
    m_Store.beforeOperation = [&](const std::string& operation, const std::string&) {
        if (operation == "ReadFile") {
            m_Store.breakNextReadAfter = 0;
        }
    };
    EXPECT_EQ(xRecvDisconnected, ThrownCode([&] { Download(); }));
    EXPECT_LE(21, m_Store.Calls("ReadFile"));
    EXPECT_LE(20 * 1000u, clock.Now() - 1000);
    // Nothing was cached: reading fails at once instead of giving part of the file.
    EXPECT_NE(0, ThrownCode([&] { Start(); }));
}

TEST_F(BackupOperationRestoreStreamTest, AChunkFileCutInTheCacheIsAnErrorNotAShorterStream)
{
    const std::vector<std::string> blocks = {Noise(60000, 3), Noise(60000, 4), Noise(60000, 5)};
    Store(blocks);
    Download();
    std::string path(m_Chunks.GetLocalChunkPath(m_Blocks.GetFirst()->chunkID));
    ASSERT_EQ(0, truncate(path.c_str(), 100000));

    // The first block still lies within the file; the reading fails where the cut begins.
    Start();
    size_t delivered = 0;
    std::string message;
    int code = ThrownCode(
        [&] {
            char buffer[4096];
            for (int count; (count = m_Restore->RestoreReadNextData(buffer, sizeof(buffer))) > 0;) {
                delivered += static_cast<size_t>(count);
            }
        },
        &message);
    EXPECT_EQ(xAssertFailed, code) << message;
    EXPECT_LT(delivered, 3 * 60000u);
}

}  // namespace
