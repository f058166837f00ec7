// The chunk manager on a real S3 peer (Swift's S3 layer on 127.0.0.1, started once per ctest
// run): encrypted chunks of full size are uploaded by several workers, their rows carry the MD5
// of what the peer holds, and every block reads back through a download. Runs only under ctest;
// skipped elsewhere.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "BackupDB.h"
#include "BackupDBTestUtil.h"
#include "BackupUtil.h"
#include "ChunkManager.h"
#include "FoundationTestUtil.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "VaultSwiftTestSupport.h"

namespace {

using backupdbtest::Query;
using backupdbtest::Rows;

// Blocks travel from memory through one ChunkManager to the peer and back through a second one,
// which knows them only from the database rows. Both managers share the database and the disk, so
// they work with the same key, while a map keeps the original blocks for the final comparison. The
// writing manager must finish its uploads before the rows are queried, since a chunk's rows appear
// only once it is stored. The fixture supplies the bucket and shortens the sleeps of the waiting
// loops.
const char* const kVault = "c0ffee00-swift-vault";

std::string MD5Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string text;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        // Two hex digits and the terminating null fill the three bytes; a digest byte of 10 gives
        // "0a".
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

struct Collected {
    std::string text;
};

void Collect(const char* data, int length, const HTTPDataReceivedContext& context)
{
    // A body may arrive in several pieces, so each is appended, by length because chunk bytes can
    // contain zeros.
    static_cast<Collected*>(context.userData)->text.append(data, static_cast<size_t>(length));
}

class ChunkManagerSwiftTest : public vaulttest::SwiftBucketTest {
protected:
    static void ShortSleep(unsigned int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
    void SetUp() override
    {
        SetUpBucket("chunks");
        // Returning here leaves previousSleep null, which tells TearDown that there is no sleep
        // function to restore.
        if (IsSkipped() || HasFailure()) {
            return;
        }
        previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep);
    }
    void TearDown() override
    {
        vaulttest::SwiftBucketTest::TearDown();
        if (previousSleep != nullptr) {
            SetThreadSleepFunctionForTesting(previousSleep);
        }
    }

    ThreadSleepFunction previousSleep = nullptr;
};

TEST_F(ChunkManagerSwiftTest, EncryptedChunksRoundTripThroughThePeer)
{
    testutil::TempDir folder;
    BackupDB db;
    db.Open((folder / "vault.db").c_str());
    disktest::AdvTestDisk disk(&storage);
    disk.Configure(folder.Path());
    disk.SetBucketPassword("", "peer password", false, nullptr);
    disk.Disk()->encryptionKey.value = "peer password";
    ASSERT_EQ(0, mkdir((folder / "advbucket").c_str(), 0700));

    std::map<long, std::string> blocks;
    {
        ChunkManager manager(db);
        manager.SetCorvane(&disk);
        manager.SetBackupGUID(kVault);
        // Both queries answer yes, so a retry after a connection failure never waits for the
        // Internet to return.
        manager.SetOnlineQueriesForTesting([] { return true; }, [] { return true; });
        manager.ResetState();
        manager.StartUploadThreads(2);
        // The fixed seed gives the same blocks on every run.
        std::mt19937 generator(17);
        // Blocks of 400,000 bytes, half of them compressible: several chunks of full size.
        for (long id = 1; id <= 10; ++id) {
            std::string block(400000, '\0');
            if (id % 2 == 0) {
                for (char& c : block) {
                    c = static_cast<char>(generator() & 0xff);
                }
            } else {
                for (size_t i = 0; i < block.size(); ++i) {
                    // The text has 14 characters, so the index never reaches its terminating null.
                    block[i] = static_cast<char>("chunk manager "[i % 14]);
                }
            }
            std::string hash(16, '\0');
            EVP_Digest(block.data(), block.size(), reinterpret_cast<unsigned char*>(&hash[0]), nullptr, EVP_md5(),
                       nullptr);
            blocks[id] = block;
            manager.AddBlock(id, &block[0], static_cast<int>(block.size()), reinterpret_cast<unsigned char*>(&hash[0]));
            // Three random blocks make records of 400,017 bytes each, so block 7 would pass the
            // maximum of 1,572,864 and closes the first chunk; the final 0 says nothing follows.
            manager.CheckChunkFull(id < 10 ? 400000 : 0);
        }
        // Closes the chunk still open, waits for the workers and throws the first upload failure.
        manager.WaitForUploadCompletion();
        manager.ShutdownUploadThreads();
    }

    Rows chunks = Query(db, "select chunkid, md5, totalsize from chunks order by chunkid;");
    ASSERT_GE(chunks.size(), 2u);
    for (const std::string& row : chunks) {
        // Parsing stops at the first "|", which leaves the chunk id.
        long chunkID = atol(row.c_str());
        Collected stored;
        storage.ReadFile(BackupUtil::GetBackupChunkObjectName(kVault, chunkID), &Collect, nullptr, &stored, 0);
        EXPECT_EQ(std::to_string(chunkID) + "|" + MD5Hex(stored.text) + "|" + std::to_string(stored.text.size()), row);
    }

    ChunkManager reader(db);
    reader.SetCorvane(&disk);
    reader.SetBackupGUID(kVault);
    for (const std::string& row : Query(db, "select blockid, size, chunkid, chunkoffset from blocks;")) {
        // The size is that of the stored record with its header, not the 400,000 bytes of the
        // block.
        long blockID = 0, size = 0, chunkID = 0, offset = 0;
        ASSERT_EQ(4, sscanf(row.c_str(), "%ld|%ld|%ld|%ld", &blockID, &size, &chunkID, &offset));
        reader.EnsureDownloadedChunk(chunkID);
        CStr plain = reader.ReadBlockData(chunkID, static_cast<int>(offset), static_cast<int>(size));
        // Comparing inside EXPECT_TRUE keeps a failure from printing whole binary blocks.
        EXPECT_TRUE(std::string(plain.GetString(), plain.GetLength()) == blocks[blockID]) << row;
    }
    reader.CleanAllDownloadedChunks();
    db.Close();
}

}  // namespace
