// Tests of the chunk manager: the block record bytes (read back, and decrypted by the crypto
// library directly), the chunk closing sizes, the upload workers with their retries, waits and
// failures over the in-memory store (with faults at every call), and the restore side's
// downloads and chunk cache, all over a real vault database and real cache files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "BackupDB.h"
#include "BackupDBTestUtil.h"
#include "BackupUtil.h"
#include "ChunkManager.h"
#include "DiskTestUtil.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "ThreadTestUtil.h"

using backupdbtest::Query;
using backupdbtest::RandomBytes;
using backupdbtest::Rows;
using disktest::AdvTestDisk;
using disktest::ThrownCode;

namespace {

const char* const kVault = "4f1c2a9e-vault";
const char* const kPassword = "chunk password";

std::string Digest(const EVP_MD* md, const std::string& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), length);
}

std::string Hex(const std::string& bytes)
{
    std::string text;
    char pair[3];
    for (unsigned char c : bytes) {
        snprintf(pair, sizeof pair, "%02x", c);
        text += pair;
    }
    return text;
}

std::string MD5Hex(const std::string& data)
{
    return Hex(Digest(EVP_md5(), data));
}

std::string ChunkName(int64_t chunkID)
{
    return std::string(BackupUtil::GetBackupChunkObjectName(kVault, chunkID));
}

// The cipher of an encrypted record written out with the crypto library alone: the AES key from
// the key text and the lower-case salt (MD5, one round, no salt), the counter starting at the
// MD5 digest of the salt text, the salt being the hex MD5 digest of the IV.
std::string IndependentDecrypt(const std::string& key, const std::string& iv, const std::string& cipherText)
{
    const std::string salt = MD5Hex(iv);
    const std::string material = key + salt;
    unsigned char aesKey[32];
    unsigned char unusedIV[16];
    EXPECT_EQ(32, EVP_BytesToKey(EVP_aes_256_ctr(), EVP_md5(), nullptr,
                                 reinterpret_cast<const unsigned char*>(material.data()),
                                 static_cast<int>(material.size()), 1, aesKey, unusedIV));
    const std::string counter = Digest(EVP_md5(), salt);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(context, EVP_aes_256_ctr(), nullptr, aesKey,
                       reinterpret_cast<const unsigned char*>(counter.data()));
    std::string plain(cipherText.size() + 16, '\0');
    int produced = 0;
    EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(&plain[0]), &produced,
                      reinterpret_cast<const unsigned char*>(cipherText.data()), static_cast<int>(cipherText.size()));
    EVP_CIPHER_CTX_free(context);
    plain.resize(static_cast<size_t>(produced));
    return plain;
}

std::string Inflate(const std::string& stream, size_t expectedLength)
{
    std::string out(expectedLength, '\0');
    uLongf length = expectedLength;
    int result = uncompress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(stream.data()),
                            stream.size());
    EXPECT_EQ(Z_OK, result);
    out.resize(length);
    return out;
}

std::string Deflate(const std::string& data)
{
    uLongf length = compressBound(data.size());
    std::string out(length, '\0');
    EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(&out[0]), &length, reinterpret_cast<const Bytef*>(data.data()),
                             data.size()));
    out.resize(length);
    return out;
}

// Chunk 4 of the read tests: a plain record ("first block"), `text` compressed, a record with
// an unknown flag bit, a compressed record whose stream is cut short, and a last plain record
// ("last block"); each record's offset and length in `ranges`.
void MakeChunkOfMixedRecords(const std::string& text, std::string& chunk, std::vector<std::pair<int, int>>& ranges)
{
    const std::string compressedText = Deflate(text);
    const std::string records[] = {std::string(1, '\0') + "first block", std::string(1, '\1') + compressedText,
                                   std::string(1, '\4') + "unknown flag",
                                   std::string(1, '\1') + compressedText.substr(0, compressedText.size() / 2),
                                   std::string(1, '\0') + "last block"};
    for (const std::string& record : records) {
        ranges.emplace_back(static_cast<int>(chunk.size()), static_cast<int>(record.size()));
        chunk += record;
    }
}

bool PathExists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

std::string ReadWholeFile(const std::string& path)
{
    std::string content;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return content;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
        content.append(buffer, got);
    }
    fclose(file);
    return content;
}

// Records every wait of ThreadSleepMs and returns almost at once, so that back-off pauses of
// seconds take no time and can be read back.
class RecordingSleeps {
public:
    RecordingSleeps()
    {
        std::lock_guard<std::mutex> lock(s_Mutex);
        s_Sleeps.clear();
        m_Previous = SetThreadSleepFunctionForTesting(&RecordingSleeps::Sleep);
    }
    ~RecordingSleeps() { SetThreadSleepFunctionForTesting(m_Previous); }
    RecordingSleeps(const RecordingSleeps&) = delete;
    RecordingSleeps& operator=(const RecordingSleeps&) = delete;

    // The waits of a second or more: the retry pauses and the looks at the Internet check (the
    // polls of the waiting loops are 10 and 50 ms).
    static std::vector<unsigned> Pauses()
    {
        std::lock_guard<std::mutex> lock(s_Mutex);
        std::vector<unsigned> pauses;
        for (unsigned ms : s_Sleeps) {
            if (ms >= 1000) {
                pauses.push_back(ms);
            }
        }
        return pauses;
    }

private:
    static void Sleep(unsigned int milliseconds)
    {
        {
            std::lock_guard<std::mutex> lock(s_Mutex);
            s_Sleeps.push_back(milliseconds);
        }
        timespec pause = {0, 50000};
        nanosleep(&pause, nullptr);
    }
    static inline std::mutex s_Mutex;
    static inline std::vector<unsigned> s_Sleeps;
    ThreadSleepFunction m_Previous;
};

CVException Failure(CVExceptionCode code, const std::string& message)
{
    return CVException(code, __FILE__, __LINE__, "", GetExceptionCodeName(code), nullptr, message.c_str());
}

class ChunkManagerTest : public ::testing::Test {
protected:
    void TearDown() override { Close(); }

    // A fresh vault database, disk over `storage` (the plain store when null) and manager.
    void Open(const char* key, BaseStorageRequest* storage = nullptr)
    {
        Close();
        ++m_Generation;
        m_NextBlockID = 1;
        blocks.clear();
        if (storage == nullptr) {
            store.Restore({});
        }
        const std::string base = folder.Path() + "/run" + std::to_string(m_Generation);
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
        db.reset(new BackupDB());
        db->Open((base + "/vault.db").c_str());
        disk.reset(new AdvTestDisk(storage != nullptr ? storage : &store));
        disk->Configure(base);
        if (key != nullptr) {
            disk->SetBucketPassword("", key, false, nullptr);
            disk->Disk()->encryptionKey.value = key;
        }
        cacheFolder = base + "/advbucket/";
        ASSERT_EQ(0, mkdir(cacheFolder.c_str(), 0700));
        keyText = std::string(disk->GetEncryptionKey());
        ASSERT_EQ(key != nullptr, !keyText.empty());
        manager = NewManager();
    }
    std::unique_ptr<ChunkManager> NewManager()
    {
        std::unique_ptr<ChunkManager> made(new ChunkManager(*db));
        made->SetCorvane(disk.get());
        made->SetBackupGUID(kVault);
        made->SetOnlineQueriesForTesting([] { return true; }, [] { return true; });
        return made;
    }
    void Close()
    {
        manager.reset();
        disk.reset();
        if (db) {
            db->Close();
            db.reset();
        }
    }

    // Adds a block with the next block id; returns the record length.
    int Add(const std::string& block)
    {
        std::string copy = block;
        std::string hash = Digest(EVP_md5(), block);
        blocks[m_NextBlockID] = block;
        int length = manager->AddBlock(m_NextBlockID++, &copy[0], static_cast<int>(copy.size()),
                                       reinterpret_cast<unsigned char*>(&hash[0]));
        // The caller's block is not the cipher's scratch space.
        EXPECT_TRUE(copy == block) << "AddBlock changed the caller's bytes";
        return length;
    }
    // "chunkid|md5|totalsize" of every chunk row.
    Rows ChunkRows() { return Query(*db, "select chunkid, md5, totalsize from chunks order by chunkid;"); }
    // "blockid|size|chunkid|chunkoffset" of every block row.
    Rows BlockRows() { return Query(*db, "select blockid, size, chunkid, chunkoffset from blocks order by blockid;"); }

    // Every chunk row names an object that is stored with that MD5 and size, and every block of
    // the rows reads back through a fresh manager as the block that was added.
    void ExpectRowsMatchStorage()
    {
        for (const std::string& row : ChunkRows()) {
            long chunkID = 0;
            char md5[64] = {0};
            long size = 0;
            ASSERT_EQ(3, sscanf(row.c_str(), "%ld|%63[^|]|%ld", &chunkID, md5, &size)) << row;
            ASSERT_TRUE(store.Has(ChunkName(chunkID))) << "row of a chunk that is not stored: " << row;
            const std::string stored = store.Get(ChunkName(chunkID)).data;
            EXPECT_EQ(MD5Hex(stored), md5) << row;
            EXPECT_EQ(static_cast<size_t>(size), stored.size()) << row;
        }
        std::unique_ptr<ChunkManager> reader = NewManager();
        for (const std::string& row : BlockRows()) {
            long blockID = 0, size = 0, chunkID = 0, offset = 0;
            ASSERT_EQ(4, sscanf(row.c_str(), "%ld|%ld|%ld|%ld", &blockID, &size, &chunkID, &offset)) << row;
            reader->EnsureDownloadedChunk(chunkID);
            CStr plain = reader->ReadBlockData(chunkID, static_cast<int>(offset), static_cast<int>(size));
            EXPECT_TRUE(std::string(plain.GetString(), plain.GetLength()) == blocks[blockID]) << row;
        }
        reader->CleanAllDownloadedChunks();
    }

    testutil::TempDir folder;
    MemoryStorageRequest store;
    std::unique_ptr<BackupDB> db;
    std::unique_ptr<AdvTestDisk> disk;
    std::unique_ptr<ChunkManager> manager;
    std::string cacheFolder;
    std::string keyText;  // the disk's encryption key, which the password unlocks
    std::map<long, std::string> blocks;

private:
    int m_Generation = 0;
    long m_NextBlockID = 1;
};

// ---------------------------------------------------------------------------------------------
// Records

TEST_F(ChunkManagerTest, RecordsHoldTheBlockRawOrCompressedAndEncryptedWithAFreshIV)
{
    struct Case {
        const char* key;
        bool zeros;
        unsigned char flags;
        int headerLength;
    };
    const Case cases[] = {
        {nullptr, false, 0, 1},
        {nullptr, true, 1, 1},
        {kPassword, false, 2, 17},
        {kPassword, true, 3, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key != nullptr ? "encrypted" : "plain") + (c.zeros ? ", zeros" : ", random"));
        Open(c.key);
        const std::string block = c.zeros ? std::string(70000, '\0') : RandomBytes(70000, 7);
        // The same block twice: with a key each record draws its own IV.
        const int first = Add(block);
        const int second = Add(block);
        manager->WaitForUploadCompletion();

        Rows chunks = ChunkRows();
        ASSERT_EQ(1u, chunks.size());
        const long chunkID = atol(chunks[0].c_str());
        ASSERT_TRUE(store.Has(ChunkName(chunkID)));
        const std::string stored = store.Get(ChunkName(chunkID)).data;
        ASSERT_EQ(static_cast<size_t>(first + second), stored.size());
        EXPECT_EQ(std::to_string(chunkID) + "|" + MD5Hex(stored) + "|" + std::to_string(stored.size()), chunks[0]);
        EXPECT_EQ(Rows({"1|" + std::to_string(first) + "|" + std::to_string(chunkID) + "|0",
                        "2|" + std::to_string(second) + "|" + std::to_string(chunkID) + "|" + std::to_string(first)}),
                  BlockRows());
        EXPECT_EQ(static_cast<int64_t>(first + second), manager->GetNewDataCounter());
        EXPECT_EQ(static_cast<int64_t>(first + second), manager->GetUploadCounter());

        const std::string records[2] = {stored.substr(0, first), stored.substr(first)};
        for (const std::string& record : records) {
            EXPECT_EQ(c.flags, static_cast<unsigned char>(record[0]));
            std::string data = record.substr(c.headerLength);
            if (c.headerLength == 17) {
                data = IndependentDecrypt(keyText, record.substr(1, 16), data);
            }
            if (c.zeros) {
                EXPECT_LT(data.size(), 1000u);
                data = Inflate(data, block.size());
            } else {
                EXPECT_EQ(block.size(), data.size());
            }
            EXPECT_TRUE(data == block);
        }
        if (c.headerLength == 17) {
            EXPECT_NE(records[0].substr(1, 16), records[1].substr(1, 16));
            EXPECT_NE(records[0].substr(17), records[1].substr(17));
        }
        ExpectRowsMatchStorage();
    }
}

TEST_F(ChunkManagerTest, DamagedRecordsAreRefused)
{
    const std::string zeros = Deflate(std::string(20000, '\0'));
    ASSERT_GT(zeros.size(), 10u);
    struct Case {
        const char* name;
        const char* key;
        std::string record;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"encrypted record of 17 bytes", kPassword, "\x02" + std::string(16, 'i'), xAssertFailed,
         "rOneBlock.Len() > AES_BLOCK_SIZE+1"},
        {"encrypted record without a disk key", nullptr, "\x02" + std::string(40, 'i'), xAssertFailed,
         "encryptionKey.Len() > 0"},
        {"compressed stream cut short", nullptr, "\x01" + zeros.substr(0, 10), xInvalidBlockData,
         "Unable to decompress block starting with 0x" + Hex(zeros.substr(0, 4)) + " and length 10 (-5)"},
        {"compressed stream of one byte", nullptr, std::string("\x01\x78", 2), xInvalidBlockData,
         "Unable to decompress block starting with 0x78000000 and length 1 (-5)"},
        {"compressed bytes that are no stream", nullptr, "\x01garbage", xInvalidBlockData,
         "Unable to decompress block starting with 0x67617262 and length 7 (-3)"},
        {"unknown flag bit", nullptr, "\x05" + zeros, xInvalidBlockData, ""},
        {"empty record", nullptr, "", xAssertFailed, "rOneBlock.Len() > 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.key);
        CStr record;
        record.CoreAddChars(c.record.data(), static_cast<unsigned>(c.record.size()));
        std::string message;
        EXPECT_EQ(c.code, ThrownCode([&] { manager->StripDecryptUncompress(record); }, &message));
        if (!c.message.empty()) {
            EXPECT_EQ(c.message, message);
        }
    }
    // The whole stream reads back (the cases above are cut, not wrong).
    Open(nullptr);
    CStr whole;
    whole.AddChar('\x01');
    whole.CoreAddChars(zeros.data(), static_cast<unsigned>(zeros.size()));
    manager->StripDecryptUncompress(whole);
    EXPECT_TRUE(std::string(whole.GetString(), whole.GetLength()) == std::string(20000, '\0'));
}

// A block whose samples do not shrink is stored raw without a full compression attempt; one
// that shrinks anywhere sampled is compressed as before, and a small block always gets the full
// attempt. Every record reads back to the block.
TEST_F(ChunkManagerTest, IncompressibleBlocksAreStoredRawWithoutAFullCompressionAttempt)
{
    std::string text;
    for (int line = 0; text.size() < 300000; ++line) {
        text += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
    }
    const std::string random = RandomBytes(300000, 11);
    struct Case {
        const char* name;
        const char* key;
        std::string block;
        bool compressed;
        int64_t attempts;
    };
    const Case cases[] = {
        {"random", nullptr, random, false, 0},
        {"random, encrypted", kPassword, random, false, 0},
        {"zeros", nullptr, std::string(300000, '\0'), true, 1},
        {"text, encrypted", kPassword, text, true, 1},
        {"random start, zeros after it", nullptr, random.substr(0, 20000) + std::string(280000, '\0'), true, 1},
        {"zeros, then random", nullptr, std::string(150000, '\0') + random.substr(0, 150000), true, 1},
        {"random, too small for the trial", nullptr, random.substr(0, 16383), false, 1},
        {"random, just large enough for the trial", nullptr, random.substr(0, 16384), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.key);
        const int length = Add(c.block);
        EXPECT_EQ(c.attempts, manager->GetCompressionAttempts());
        manager->WaitForUploadCompletion();
        Rows chunks = ChunkRows();
        ASSERT_EQ(1u, chunks.size());
        const std::string stored = store.Get(ChunkName(atol(chunks[0].c_str()))).data;
        ASSERT_EQ(static_cast<size_t>(length), stored.size());
        const unsigned char flags = static_cast<unsigned char>(stored[0]);
        const int header = c.key != nullptr ? 17 : 1;
        EXPECT_EQ((c.compressed ? 1 : 0) | (c.key != nullptr ? 2 : 0), flags);
        if (c.compressed) {
            EXPECT_LT(stored.size(), c.block.size());
        } else {
            EXPECT_EQ(c.block.size() + header, stored.size());
        }
        CStr record;
        record.CoreAddChars(stored.data(), static_cast<unsigned>(stored.size()));
        manager->StripDecryptUncompress(record);
        EXPECT_TRUE(std::string(record.GetString(), record.GetLength()) == c.block);
        ExpectRowsMatchStorage();
    }
}

// The level trades time for bytes and nothing else: records of every level, made on the
// operation thread or by workers, are zlib streams that zlib itself inflates (decrypted by the
// crypto library alone), and read back through a manager at the default level. A level out of
// range is the default.
TEST_F(ChunkManagerTest, EveryCompressionLevelReadsBackAndAHigherOneStoresNoMore)
{
    std::string text;
    for (int line = 0; text.size() < 600000; ++line) {
        text += "entry " + std::to_string(line * 7919 % 100003) + " of the ledger, filed under " +
                std::to_string(line % 97) + "\n";
    }
    text.resize(600000);
    struct Case {
        int level;  // as set
        int used;   // as kept
    };
    const Case cases[] = {{1, 1}, {6, 6}, {9, 9}, {12, 12}, {0, 9}, {13, 9}, {-1, 9}};
    ASSERT_EQ(9, ChunkManager::kDefaultCompressionLevel);
    for (int workers : {0, 2}) {
        std::map<int, size_t> stored;
        for (const Case& c : cases) {
            SCOPED_TRACE("level " + std::to_string(c.level) + ", " + std::to_string(workers) + " workers");
            Open(kPassword);
            EXPECT_EQ(ChunkManager::kDefaultCompressionLevel, manager->GetCompressionLevel());
            manager->SetEncodeThreads(workers);
            manager->SetCompressionLevel(c.level);
            EXPECT_EQ(c.used, manager->GetCompressionLevel());
            for (size_t at = 0; at < text.size(); at += 150000) {
                Add(text.substr(at, 150000));
            }
            manager->WaitForUploadCompletion();
            size_t total = 0;
            for (const std::string& row : ChunkRows()) {
                total += store.Get(ChunkName(atol(row.c_str()))).data.size();
            }
            for (const std::string& row : BlockRows()) {
                long blockID = 0, size = 0, chunkID = 0, offset = 0;
                ASSERT_EQ(4, sscanf(row.c_str(), "%ld|%ld|%ld|%ld", &blockID, &size, &chunkID, &offset)) << row;
                const std::string record = store.Get(ChunkName(chunkID)).data.substr(offset, size);
                ASSERT_EQ(3, record[0]) << row;
                const std::string stream = IndependentDecrypt(keyText, record.substr(1, 16), record.substr(17));
                EXPECT_TRUE(Inflate(stream, blocks[blockID].size()) == blocks[blockID]) << row;
            }
            if (c.level == c.used) {
                stored[c.level] = total;
            } else {
                EXPECT_EQ(stored[c.used], total);
            }
            ExpectRowsMatchStorage();
        }
        EXPECT_LT(stored[6], stored[1]) << workers << " workers";
        EXPECT_LE(stored[9], stored[6]) << workers << " workers";
        EXPECT_LE(stored[12], stored[9]) << workers << " workers";
    }
}

// Records as zlib itself wrote them (the only writer of earlier versions) read back, whatever
// its level, strategy and window: stored blocks, fixed and dynamic codes, the largest block.
TEST_F(ChunkManagerTest, RecordsThatZlibWroteReadBack)
{
    std::string text;
    for (int line = 0; text.size() < 200000; ++line) {
        text += "row " + std::to_string(line * 104729 % 1000003) + ", batch " + std::to_string(line % 13) + "\n";
    }
    const std::string mixed = RandomBytes(30000, 5) + text.substr(0, 100000) + std::string(40000, 'z');
    std::string largest;
    while (largest.size() < static_cast<size_t>(ChunkManager::kLargestBlock)) {
        largest += text;
    }
    largest.resize(ChunkManager::kLargestBlock);
    struct Case {
        const char* name;
        const std::string* block;
        int level;
        int windowBits;
        int memLevel;
        int strategy;
    };
    const Case cases[] = {
        {"level 0, stored blocks", &mixed, 0, 15, 8, Z_DEFAULT_STRATEGY},
        {"level 1", &mixed, 1, 15, 8, Z_DEFAULT_STRATEGY},
        {"level 6", &text, 6, 15, 8, Z_DEFAULT_STRATEGY},
        {"level 9, smallest window", &text, 9, 9, 1, Z_DEFAULT_STRATEGY},
        {"Huffman codes only", &mixed, 6, 15, 9, Z_HUFFMAN_ONLY},
        {"run lengths", &mixed, 6, 15, 8, Z_RLE},
        {"fixed codes", &text, 6, 15, 8, Z_FIXED},
        {"the largest block", &largest, 6, 15, 8, Z_DEFAULT_STRATEGY},
    };
    for (const char* key : {static_cast<const char*>(nullptr), kPassword}) {
        Open(key);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (key != nullptr ? ", encrypted" : ""));
            z_stream stream;
            memset(&stream, 0, sizeof(stream));
            ASSERT_EQ(Z_OK, deflateInit2(&stream, c.level, Z_DEFLATED, c.windowBits, c.memLevel, c.strategy));
            std::string zlibStream(deflateBound(&stream, c.block->size()), '\0');
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.block->data()));
            stream.avail_in = static_cast<uInt>(c.block->size());
            stream.next_out = reinterpret_cast<Bytef*>(&zlibStream[0]);
            stream.avail_out = static_cast<uInt>(zlibStream.size());
            ASSERT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
            zlibStream.resize(stream.total_out);
            deflateEnd(&stream);

            std::string record(1, key != nullptr ? '\x03' : '\x01');
            if (key != nullptr) {
                // The cipher is its own inverse: the independent decryption encrypts as well.
                const std::string iv = RandomBytes(16, 3);
                record += iv + IndependentDecrypt(keyText, iv, zlibStream);
            } else {
                record += zlibStream;
            }
            CStr read;
            read.CoreAddChars(record.data(), static_cast<unsigned>(record.size()));
            manager->StripDecryptUncompress(read);
            EXPECT_TRUE(std::string(read.GetString(), read.GetLength()) == *c.block);
        }
    }
}

// A damaged compressed record never reads back as other bytes: every single-bit flip of a
// record either fails with xInvalidBlockData or (a flip in the padding after the last code)
// reads back as the block; a stream that inflates past the largest block fails alike.
TEST_F(ChunkManagerTest, DamagedCompressedRecordsFailCleanly)
{
    Open(nullptr);
    std::string block;
    for (int line = 0; block.size() < 3000; ++line) {
        block += "cell " + std::to_string(line * 31 % 211) + ";";
    }
    std::string record(block.size() + 64, '\0');
    const int streamLength = manager->CompressBlock(block.data(), static_cast<int>(block.size()), &record[1],
                                                    static_cast<int>(record.size()) - 1);
    ASSERT_GT(streamLength, 6);
    record.resize(static_cast<size_t>(streamLength) + 1);
    record[0] = '\x01';
    int unchanged = 0;
    for (size_t at = 1; at < record.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string damaged = record;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
            CStr read;
            read.CoreAddChars(damaged.data(), static_cast<unsigned>(damaged.size()));
            std::string message;
            const int code = ThrownCode([&] { manager->StripDecryptUncompress(read); }, &message);
            if (code == 0) {
                EXPECT_TRUE(std::string(read.GetString(), read.GetLength()) == block)
                    << "byte " << at << " bit " << bit;
                ++unchanged;
            } else {
                EXPECT_EQ(xInvalidBlockData, code) << "byte " << at << " bit " << bit << ": " << message;
            }
        }
    }
    EXPECT_LT(unchanged, 8) << "only padding bits may be flipped unnoticed";

    // Just too long for the largest block: refused, as zlib refused it.
    const std::string tooLong = Deflate(std::string(ChunkManager::kLargestBlock * 2, 'x'));
    CStr read;
    read.AddChar('\x01');
    read.CoreAddChars(tooLong.data(), static_cast<unsigned>(tooLong.size()));
    std::string message;
    EXPECT_EQ(xInvalidBlockData, ThrownCode([&] { manager->StripDecryptUncompress(read); }, &message));
    EXPECT_EQ("Unable to decompress block starting with 0x" + Hex(tooLong.substr(0, 4)) + " and length " +
                  std::to_string(tooLong.size()) + " (-5)",
              message);
    // DecompressBlock fills exactly the room it is given, and no byte more.
    std::string output(block.size() + 1, '#');
    EXPECT_EQ(static_cast<int>(block.size()),
              manager->DecompressBlock(record.data() + 1, streamLength, &output[0], static_cast<int>(block.size())));
    EXPECT_TRUE(output.substr(0, block.size()) == block);
    EXPECT_EQ('#', output[block.size()]);
    EXPECT_EQ(xInvalidBlockData, ThrownCode([&] {
                  manager->DecompressBlock(record.data() + 1, streamLength, &output[0],
                                           static_cast<int>(block.size()) - 1);
              }));
}

// ---------------------------------------------------------------------------------------------
// Closing rules

TEST_F(ChunkManagerTest, ChunksCloseAtTheirSizes)
{
    threadtest::FakeThreadClock clock;
    struct Case {
        int size;         // the chunk's size after its one block
        long nextLength;  // what the file still holds
        bool closed;
    };
    const Case cases[] = {
        {767999, 0, false},        {768000, 0, false},       {768001, 0, true},       {768001, 1, false},
        {1048576, 1000000, false}, {1048577, 524287, false}, {1048577, 524288, true}, {1048577, -1, true},
        {900000, 1000000, false},  {1572864, 0, true},       {1572864, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.nextLength) + " to come");
        Open(nullptr);
        // Random bytes do not compress: the record is the block and its flags byte.
        ASSERT_EQ(c.size, Add(RandomBytes(static_cast<size_t>(c.size - 1), 3)));
        ASSERT_EQ(c.size, manager->GetCurrentChunkSize());
        manager->CheckChunkFull(c.nextLength);
        EXPECT_EQ(c.closed ? -1 : c.size, manager->GetCurrentChunkSize());
        manager->WaitForUploadCompletion();
    }
}

TEST_F(ChunkManagerTest, ABlockIsAdmittedByItsRawLength)
{
    threadtest::FakeThreadClock clock;
    // 600,000 + 1,000,000 raw bytes pass the maximum: the chunk is closed before the block,
    // although the block's record would be tiny.
    Open(nullptr);
    ASSERT_EQ(600000, Add(RandomBytes(599999, 1)));
    const int zeros = Add(std::string(1000000, '\0'));
    EXPECT_LT(zeros, 10000);
    EXPECT_EQ(zeros, manager->GetCurrentChunkSize());
    manager->WaitForUploadCompletion();
    Rows chunks = ChunkRows();
    ASSERT_EQ(2u, chunks.size());

    // A block that fills the chunk to the maximum by its raw length is admitted; with its
    // 17-byte header the chunk ends 17 bytes above.
    Open(kPassword);
    ASSERT_EQ(600017, Add(RandomBytes(600000, 2)));
    ASSERT_EQ(1572864 - 600017 + 17, Add(RandomBytes(1572864 - 600017, 4)));
    EXPECT_EQ(1572881, manager->GetCurrentChunkSize());
    manager->CheckChunkFull(0);
    EXPECT_EQ(-1, manager->GetCurrentChunkSize());
    manager->WaitForUploadCompletion();
    chunks = ChunkRows();
    ASSERT_EQ(1u, chunks.size());
    EXPECT_NE(std::string::npos, chunks[0].find("|1572881"));
    ExpectRowsMatchStorage();
}

// ---------------------------------------------------------------------------------------------
// Upload workers

TEST_F(ChunkManagerTest, AtMostFiveClosedChunksWait)
{
    threadtest::FakeThreadClock clock;
    threadtest::Gate gate;
    Open(nullptr);
    manager->SetTargetChunkSize(100, 200, 300);
    store.beforeOperation = [&](const std::string& operation, const std::string&) {
        if (operation == "WriteFile") {
            gate.Pass();
        }
    };
    // Every block of 250 bytes closes the chunk before it.
    std::atomic<int> added{0};
    std::thread producer([&] {
        for (int i = 0; i < 8; ++i) {
            Add(RandomBytes(249, static_cast<unsigned>(i)));
            added.fetch_add(1);
        }
    });
    ASSERT_TRUE(threadtest::WaitUntil([&] { return added.load() == 7 && gate.Waiting() == 1; }));
    const int sleeps = threadtest::FakeThreadClock::Sleeps();
    ASSERT_TRUE(threadtest::WaitUntil([&] { return threadtest::FakeThreadClock::Sleeps() > sleeps + 20; }));
    EXPECT_EQ(7, added.load()) << "a sixth closed chunk did not wait";
    EXPECT_EQ(5, manager->GetQueuedChunkCount());
    gate.Open();
    producer.join();
    manager->WaitForUploadCompletion();
    EXPECT_EQ(8u, ChunkRows().size());
    EXPECT_EQ(0, manager->GetActiveChunkCount());
    ExpectRowsMatchStorage();
}

TEST_F(ChunkManagerTest, UploadsAreTriedSixTimesWithGrowingPausesOrAfterTheInternetIsBack)
{
    struct Case {
        const char* name;
        CVExceptionCode code;
        int failures;  // how many writes fail before they succeed
        bool online;
        int calls;
        std::vector<unsigned> pauses;
        bool stored;
    };
    const std::vector<unsigned> backOff = {1000, 2000, 3000, 4000, 5000};
    const Case cases[] = {
        {"refused five times", xHTTPBadResult, 5, true, 6, backOff, true},
        {"refused always", xHTTPBadResult, 100, true, 6, backOff, false},
        {"connection failures while online", xConnectFailed, 100, true, 6, backOff, false},
        // Each wait looks at the Internet twice before it is back; the 6 attempts stay.
        {"connection failures while offline", xConnectFailed, 100, false, 6, std::vector<unsigned>(10, 1000), false},
        {"not retriable", xFileTooLarge, 100, true, 1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSleeps sleeps;
        Open(nullptr);
        int calls = 0;
        store.beforeOperation = [&](const std::string& operation, const std::string&) {
            if (operation == "WriteFile" && ++calls <= c.failures) {
                throw Failure(c.code, "injected failure");
            }
        };
        int looks = 0;
        manager->SetOnlineQueriesForTesting([&] { return c.online; }, [&] { return ++looks % 3 == 0; });
        const int record = Add(RandomBytes(5000, 9));
        std::string message;
        int thrown = ThrownCode([&] { manager->WaitForUploadCompletion(); }, &message);
        store.beforeOperation = nullptr;
        EXPECT_EQ(c.calls, calls);
        EXPECT_EQ(c.pauses, RecordingSleeps::Pauses());
        if (c.stored) {
            EXPECT_EQ(0, thrown);
            EXPECT_EQ(1u, ChunkRows().size());
            EXPECT_EQ(static_cast<int64_t>(record), manager->GetUploadCounter());
        } else {
            EXPECT_EQ(static_cast<int>(c.code), thrown);
            EXPECT_EQ("injected failure", message);
            EXPECT_TRUE(ChunkRows().empty());
            EXPECT_TRUE(BlockRows().empty());
            EXPECT_EQ(0, manager->GetUploadCounter());
            EXPECT_TRUE(manager->IsAborted());
        }
        EXPECT_EQ(0, manager->GetActiveChunkCount());
    }
}

TEST_F(ChunkManagerTest, SeveralWorkersUploadAndCommitAtOnce)
{
    threadtest::FakeThreadClock clock;
    Open(kPassword);
    manager->SetTargetChunkSize(100, 200, 300);
    manager->StartUploadThreads(3);
    for (int i = 0; i < 12; ++i) {
        Add(RandomBytes(249, static_cast<unsigned>(i)));
    }
    manager->WaitForUploadCompletion();
    manager->ShutdownUploadThreads();
    EXPECT_EQ(12u, ChunkRows().size());
    EXPECT_EQ(12u, BlockRows().size());
    ExpectRowsMatchStorage();
}

TEST_F(ChunkManagerTest, ChunksAreStillUploadedWhenNoWorkerCanBeStarted)
{
    threadtest::FakeThreadClock clock;
    threadtest::FailingThreadStarts failing(EAGAIN);
    Open(nullptr);
    manager->SetTargetChunkSize(100, 200, 300);
    // More closed chunks than the queue holds: the producer must not wait for a worker that
    // never comes, nor the end of the run.
    for (int i = 0; i < 8; ++i) {
        Add(RandomBytes(249, static_cast<unsigned>(i)));
    }
    manager->WaitForUploadCompletion();
    EXPECT_GT(threadtest::FailingThreadStarts::Attempts(), 0);
    EXPECT_EQ(8u, ChunkRows().size());
    EXPECT_EQ(0, manager->GetActiveChunkCount());
    ExpectRowsMatchStorage();
}

TEST_F(ChunkManagerTest, TheFirstFailureIsKeptUntilTheNextReset)
{
    threadtest::FakeThreadClock clock;
    Open(nullptr);
    manager->SetTargetChunkSize(100, 200, 300);
    std::vector<std::string> written;
    store.beforeOperation = [&](const std::string& operation, const std::string& name) {
        if (operation == "WriteFile") {
            written.push_back(name);
            throw Failure(xFileTooLarge, "refused " + name);
        }
    };
    manager->StartUploadThreads(1);
    for (int i = 0; i < 4; ++i) {
        Add(RandomBytes(249, static_cast<unsigned>(i)));
    }
    std::string message;
    EXPECT_EQ(xFileTooLarge, ThrownCode([&] { manager->WaitForUploadCompletion(); }, &message));
    // The first chunk's failure; the later chunks failed on the abort without a storage call.
    ASSERT_FALSE(written.empty());
    EXPECT_EQ("refused " + written[0], message);
    EXPECT_EQ(1u, written.size());
    std::unique_ptr<CVException> kept(manager->GetUploadException());
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ("refused " + written[0], std::string(kept->errorDetails));
    // A later failure is dropped.
    manager->SetUploadException(new CVException(Failure(xHTTPBadResult, "later")));
    kept.reset(manager->GetUploadException());
    EXPECT_EQ(xFileTooLarge, kept->code);
    EXPECT_TRUE(ChunkRows().empty());

    manager->ResetState();
    EXPECT_EQ(nullptr, manager->GetUploadException());
    EXPECT_FALSE(manager->IsAborted());
    store.beforeOperation = nullptr;
    Add(RandomBytes(249, 11));
    manager->WaitForUploadCompletion();
    EXPECT_EQ(1u, ChunkRows().size());
    ExpectRowsMatchStorage();
}

TEST_F(ChunkManagerTest, AnAbortDrainsEveryChunkWithoutARow)
{
    threadtest::FakeThreadClock clock;
    threadtest::Gate gate;
    Open(nullptr);
    manager->SetTargetChunkSize(100, 200, 300);
    store.beforeOperation = [&](const std::string& operation, const std::string&) {
        if (operation == "WriteFile") {
            gate.Pass();
        }
    };
    for (int i = 0; i < 4; ++i) {
        Add(RandomBytes(249, static_cast<unsigned>(i)));
    }
    ASSERT_TRUE(threadtest::WaitUntil([&] { return gate.Waiting() == 1; }));
    EXPECT_EQ(2, manager->GetQueuedChunkCount());
    EXPECT_EQ(4, manager->GetActiveChunkCount());
    std::thread aborter([&] { manager->AbortUploads(); });
    ASSERT_TRUE(threadtest::WaitUntil([&] { return manager->IsAborted(); }));
    gate.Open();
    aborter.join();
    EXPECT_EQ(0, manager->GetActiveChunkCount());
    EXPECT_EQ(-1, manager->GetCurrentChunkSize());
    EXPECT_TRUE(ChunkRows().empty());
    EXPECT_TRUE(store.Names().empty());
    std::unique_ptr<CVException> kept(manager->GetUploadException());
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(xOperationAborted, kept->code);
    manager->ResetState();
}

TEST_F(ChunkManagerTest, NoRowNamesAChunkThatIsNotStoredWhateverCallFails)
{
    RecordingSleeps sleeps;
    FaultInjectingStorageRequest faults(store);
    auto run = [&](FaultInjectingStorageRequest::Fault fault, int index) -> int {
        store.Restore({});
        Open(nullptr, &faults);
        manager->SetTargetChunkSize(100, 200, 300);
        faults.Arm(fault, index);
        for (int i = 0; i < 4; ++i) {
            Add(RandomBytes(249, static_cast<unsigned>(i)));
        }
        int thrown = ThrownCode([&] { manager->WaitForUploadCompletion(); });
        faults.Disarm();
        EXPECT_EQ(0, manager->GetActiveChunkCount());
        return thrown;
    };
    ASSERT_EQ(0, run(FaultInjectingStorageRequest::Fault::None, 1));
    const int calls = faults.Calls();
    ASSERT_EQ(4, calls);
    ExpectRowsMatchStorage();
    for (auto fault : {FaultInjectingStorageRequest::Fault::Refuse, FaultInjectingStorageRequest::Fault::LoseAnswer,
                       FaultInjectingStorageRequest::Fault::StorageDown}) {
        for (int index = 1; index <= calls; ++index) {
            SCOPED_TRACE(std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " +
                         std::to_string(index));
            int thrown = run(fault, index);
            ASSERT_TRUE(faults.Fired());
            if (fault == FaultInjectingStorageRequest::Fault::StorageDown) {
                EXPECT_NE(0, thrown);
                EXPECT_EQ(static_cast<size_t>(index - 1), ChunkRows().size());
            } else {
                // One refused or lost answer is mended by the next attempt.
                EXPECT_EQ(0, thrown);
                EXPECT_EQ(4u, ChunkRows().size());
            }
            ExpectRowsMatchStorage();
        }
    }
}

TEST_F(ChunkManagerTest, AChunkWhoseRowsCannotBeWrittenFailsTheRun)
{
    threadtest::FakeThreadClock clock;
    Open(nullptr);
    db->Exec(
        "create temp trigger injected_failure before insert on chunks begin select raise(abort, 'injected'); end;");
    Add(RandomBytes(5000, 1));
    EXPECT_NE(0, ThrownCode([&] { manager->WaitForUploadCompletion(); }));
    EXPECT_TRUE(ChunkRows().empty());
    EXPECT_TRUE(BlockRows().empty());
    EXPECT_EQ(0, manager->GetActiveChunkCount());
}

// ---------------------------------------------------------------------------------------------
// Restore side

TEST_F(ChunkManagerTest, DownloadsAreTriedTwentyOneTimes)
{
    Open(nullptr);
    const std::string chunk = std::string(1, '\0') + RandomBytes(10000, 5);
    store.Put(ChunkName(7), chunk);
    const std::string cached = cacheFolder + kVault + "-7.chunk";
    {
        RecordingSleeps sleeps;
        int calls = 0;
        store.beforeOperation = [&](const std::string& operation, const std::string&) {
            if (operation == "ReadFile") {
                ++calls;
                throw Failure(xHTTPBadResult, "refused");
            }
        };
        EXPECT_EQ(xHTTPBadResult, ThrownCode([&] { manager->EnsureDownloadedChunk(7); }));
        EXPECT_EQ(21, calls);
        EXPECT_EQ(std::vector<unsigned>(20, 1000), RecordingSleeps::Pauses());
        EXPECT_FALSE(PathExists(cached));
        EXPECT_TRUE(manager->GetDownloadedChunks().empty());
        store.beforeOperation = nullptr;
    }
    {
        // A read cut after 3000 bytes goes on; no byte is counted or kept twice.
        RecordingSleeps sleeps;
        store.breakNextReadAfter = 3000;
        manager->EnsureDownloadedChunk(7);
        EXPECT_EQ(static_cast<int64_t>(chunk.size()), manager->GetDownloadCounter());
        EXPECT_EQ(chunk, ReadWholeFile(cached));
        EXPECT_EQ(std::vector<int64_t>({7}), manager->GetDownloadedChunks());
        // Downloaded once: the next look needs no storage call.
        store.beforeOperation = [](const std::string&, const std::string&) { FAIL() << "a second download"; };
        manager->EnsureDownloadedChunk(7);
        store.beforeOperation = nullptr;
    }
    // A cancelled restore fetches nothing more.
    store.Put(ChunkName(8), chunk);
    const int reads = store.Calls("ReadFile");
    manager->StartAbortDownloads();
    EXPECT_EQ(xOperationAborted, ThrownCode([&] { manager->EnsureDownloadedChunk(8); }));
    EXPECT_EQ(reads, store.Calls("ReadFile"));
    EXPECT_FALSE(PathExists(cacheFolder + kVault + "-8.chunk"));
}

TEST_F(ChunkManagerTest, BlocksAreReadOnlyInsideTheirChunk)
{
    Open(nullptr);
    const std::string chunk = std::string(1, '\0') + "abcdefghij";
    store.Put(ChunkName(3), chunk);
    manager->EnsureDownloadedChunk(3);
    CStr block = manager->ReadBlockData(3, 0, 11);
    EXPECT_EQ("abcdefghij", std::string(block));
    const std::pair<int, int> outside[] = {{-1, 5}, {0, 12}, {11, 1}, {5, -1}, {INT_MAX, INT_MAX}};
    for (const auto& range : outside) {
        SCOPED_TRACE(std::to_string(range.first) + ", " + std::to_string(range.second));
        std::string message;
        EXPECT_EQ(xAssertFailed, ThrownCode([&] { manager->ReadBlockData(3, range.first, range.second); }, &message));
        EXPECT_EQ("data_for_file.Len() == totalBlockLength", message);
    }
}

// Blocks are read from the held chunk file at their offsets: records in the middle of a chunk,
// reads that move between chunks and back, and damaged records are still refused.
TEST_F(ChunkManagerTest, BlocksAreReadAtTheirOffsetsAcrossChunks)
{
    Open(nullptr);
    const std::string text(3000, 'q');
    std::string chunk4;
    std::vector<std::pair<int, int>> ranges4;
    MakeChunkOfMixedRecords(text, chunk4, ranges4);
    const std::string chunk9 = std::string(1, '\0') + "other" + std::string(1, '\0') + "chunk";
    store.Put(ChunkName(4), chunk4);
    store.Put(ChunkName(9), chunk9);
    manager->EnsureDownloadedChunk(4);
    manager->EnsureDownloadedChunk(9);

    auto read = [&](long chunkID, std::pair<int, int> range) {
        CStr block = manager->ReadBlockData(chunkID, range.first, range.second);
        return std::string(block.GetString(), block.GetLength());
    };
    EXPECT_EQ("last block", read(4, ranges4[4]));
    EXPECT_EQ(text, read(4, ranges4[1]));
    EXPECT_EQ("chunk", read(9, {6, 6}));
    EXPECT_EQ("first block", read(4, ranges4[0]));
    EXPECT_EQ("other", read(9, {0, 6}));
    EXPECT_EQ(text, read(4, ranges4[1]));
    EXPECT_EQ(xInvalidBlockData, ThrownCode([&] { read(4, ranges4[2]); }));
    EXPECT_EQ(xInvalidBlockData, ThrownCode([&] { read(4, ranges4[3]); }));
    // A refused record leaves the chunk readable.
    EXPECT_EQ("last block", read(4, ranges4[4]));
    // A record reaching one byte past the end of the chunk is refused.
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { read(4, {ranges4[4].first, ranges4[4].second + 1}); }));

    // A chunk downloaded again after the trim deleted its file is read from the new file, not
    // from the deleted one still held open.
    EXPECT_EQ("other", read(9, {0, 6}));
    manager->DeleteLocalChunk(9);
    EXPECT_EQ("chunk", read(9, {6, 6}));
    CStr replacement;
    replacement.CoreAddChars("\0fresh", 6);
    manager->SaveChunkLocally(9, replacement);
    EXPECT_EQ("fresh", read(9, {0, 6}));
    manager->CleanAllDownloadedChunks();
}

// A restore plan names the records the run will read: the download workers decode them and
// cache the chunk as their plain bytes one after the other. A record that does not decode fails
// only its own reads; a record the plan did not name is decoded from a fresh download.
TEST_F(ChunkManagerTest, PlannedRecordsAreDecodedByTheWorkersAndOnlyADamagedOneFails)
{
    Open(nullptr);
    const std::string text(3000, 'q');
    std::string chunk4;
    std::vector<std::pair<int, int>> ranges4;
    MakeChunkOfMixedRecords(text, chunk4, ranges4);
    store.Put(ChunkName(4), chunk4);
    store.Put(ChunkName(9), std::string(1, '\0') + "other" + std::string(1, '\0') + "chunk");
    std::vector<ChunkManager::PlannedRecord> records;
    for (int i = 0; i < 4; ++i) {
        // Named twice, as two files that share a block would.
        for (int copy = 0; copy < 2; ++copy) {
            ChunkManager::PlannedRecord record;
            record.chunkID = 4;
            record.offset = ranges4[static_cast<size_t>(i)].first;
            record.length = ranges4[static_cast<size_t>(i)].second;
            records.push_back(record);
        }
    }
    ChunkManager::PlannedRecord other;
    other.chunkID = 9;
    other.offset = 0;
    other.length = 6;
    records.push_back(other);
    store.ResetCalls();
    manager->BeginRestorePlan({{4}, {9}, {4}}, records, 4, 32);

    auto read = [&](long chunkID, std::pair<int, int> range) {
        CStr block = manager->ReadBlockData(chunkID, range.first, range.second);
        return std::string(block.GetString(), block.GetLength());
    };
    EXPECT_EQ(text, read(4, ranges4[1]));
    EXPECT_TRUE(manager->IsChunkCachedDecoded(4));
    // The cached file: the records that decoded, in the chunk's order, and nothing else.
    EXPECT_TRUE("first block" + text == ReadWholeFile(cacheFolder + kVault + "-4.chunk"));
    EXPECT_EQ(xInvalidBlockData, ThrownCode([&] { read(4, ranges4[2]); }));
    EXPECT_EQ(xInvalidBlockData, ThrownCode([&] { read(4, ranges4[3]); }));
    EXPECT_EQ("first block", read(4, ranges4[0]));
    manager->FinishPlannedUses({4});
    EXPECT_EQ("other", read(9, {0, 6}));
    // Another file then reads the chunk again, with the damaged record as before.
    EXPECT_EQ(xInvalidBlockData, ThrownCode([&] { read(4, ranges4[2]); }));
    EXPECT_EQ(text, read(4, ranges4[1]));
    EXPECT_EQ(2, store.Calls("ReadFile"));
    EXPECT_EQ("last block", read(4, ranges4[4]));
    EXPECT_EQ(3, store.Calls("ReadFile"));
    // A length the plan did not name for a planned offset is no planned record either.
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { read(4, {ranges4[4].first, ranges4[4].second + 1}); }));
    manager->FinishPlannedUses({9});
    manager->FinishPlannedUses({4});
    EXPECT_FALSE(PathExists(cacheFolder + kVault + "-4.chunk"));
    EXPECT_FALSE(manager->IsChunkCachedDecoded(4));
    manager->CleanAllDownloadedChunks();
    EXPECT_FALSE(PathExists(cacheFolder + kVault + "-9.chunk"));
}

TEST_F(ChunkManagerTest, AVaultIdentityThatCouldLeaveTheCacheFolderIsRefused)
{
    Open(nullptr);
    int calls = 0;
    store.beforeOperation = [&](const std::string&, const std::string&) { ++calls; };
    for (const char* guid : {"", "../../etc", "a/b", "/abs"}) {
        SCOPED_TRACE(guid);
        manager->SetBackupGUID(guid);
        EXPECT_EQ(xInvalidFilename, ThrownCode([&] { manager->EnsureDownloadedChunk(1); }));
    }
    EXPECT_EQ(0, calls);
    store.beforeOperation = nullptr;
}

TEST_F(ChunkManagerTest, TheCacheKeepsFiftyChunksOrWhatTheLastFileDownloaded)
{
    Open(nullptr);
    for (int64_t id = 1; id <= 60; ++id) {
        store.Put(ChunkName(id), std::string(1, '\0') + std::to_string(id));
    }
    auto cachedFiles = [&] {
        std::vector<int64_t> present;
        for (int64_t id = 1; id <= 60; ++id) {
            if (PathExists(cacheFolder + kVault + "-" + std::to_string(id) + ".chunk")) {
                present.push_back(id);
            }
        }
        return present;
    };
    auto range = [](int64_t first, int64_t last) {
        std::vector<int64_t> ids;
        for (int64_t id = first; id <= last; ++id) {
            ids.push_back(id);
        }
        return ids;
    };
    // A first file of 50 chunks: nothing goes, and the recent list is kept.
    for (int64_t id = 1; id <= 50; ++id) {
        manager->EnsureDownloadedChunk(id);
    }
    manager->CleanOldestChunks();
    EXPECT_EQ(range(1, 50), cachedFiles());
    EXPECT_EQ(50u, manager->GetRecentChunks().size());
    // A file that needs one more: all 51 were downloaded since the last trim, so all stay.
    manager->EnsureDownloadedChunk(51);
    manager->CleanOldestChunks();
    EXPECT_EQ(range(1, 51), cachedFiles());
    EXPECT_TRUE(manager->GetRecentChunks().empty());
    // A file that reads chunk 1 again (no download) and downloads 52: the oldest two go.
    manager->EnsureDownloadedChunk(1);
    manager->ReadBlockData(1, 0, 2);
    manager->EnsureDownloadedChunk(52);
    manager->CleanOldestChunks();
    EXPECT_EQ(range(3, 52), cachedFiles());
    EXPECT_EQ(range(3, 52), manager->GetDownloadedChunks());
    // The chunk held in memory still reads after its file went.
    EXPECT_EQ("1", std::string(manager->ReadBlockData(1, 0, 2)));

    manager->CleanAllDownloadedChunks();
    EXPECT_TRUE(cachedFiles().empty());
    EXPECT_TRUE(manager->GetDownloadedChunks().empty());
    EXPECT_EQ(xFileOpenFailed, ThrownCode([&] { manager->ReadBlockData(1, 0, 2); }));
}

}  // namespace
