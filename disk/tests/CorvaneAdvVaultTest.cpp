// The vault storage of the 2.0 layout over the in-memory object store: database pieces at a
// small piece size, journals, chunks, deletion of a whole vault, and garbage collection on the
// relay server (a fake that repacks for real) and on the client, which must leave the same bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "BackupDatabaseInfo.h"
#include "BackupUtil.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneAdv.h"
#include "DiskTestUtil.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "GarbageCollectionHelper.h"
#include "MemoryStorageRequest.h"
#include "VelmorHTTP.h"
#include "VelmorLogger.h"
#include "VelmorServerRequest.h"
#include "VelmorTrustedRoots.h"

#ifndef CORVANE_DISK_FAKES_DIR
#error "CORVANE_DISK_FAKES_DIR must name disk/tests/fakes (disk/CMakeLists.txt defines it)"
#endif

using disktest::ThrownCode;

namespace {

// The tests spell this value out in literal object names, expected log lines and list records, so
// changing it here means changing those strings too.
const char* const kVault = "6d1a7b0c-vault";
const char* const kOtherVault = "99ee77aa-other";

// A relay flavour whose bodies name objects by their bare names, which the fake relay server
// takes as its store keys.
class NameRelay : public VelmorServerRequest {
public:
    // No test expects a copy, so an unexpected one ends in an exception instead of passing
    // unnoticed.
    void CopyFile(const char*, const char*, const char*, ServerProgressCallback, void*, BaseStorageRequest*) override
    {
        CV_THROW(xNotSupported, "no copies in the vault tests");
    }
    CStr GetStartUpdatePostData(const char* objectName) override { return CStr(objectName); }
    CStr GetUpdateFilePostData(const char* objectName, const UpdateHashData&, int64_t, const char*) override
    {
        return CStr(objectName);
    }
    CStr GetClearResumePostData(const char* filePath) override { return CStr(filePath); }
    CStr GetStartResumePostData(const char* filePath, int64_t) override { return CStr(filePath); }
    CStr GetResumeUploadPostData(const char* filePath, const char*, const ServerResumeData&, int64_t,
                                 const char*) override
    {
        return CStr(filePath);
    }
    CStr GetUploadChunkPostData(int64_t chunkId, const char* objectName) override
    {
        // A chunk request carries the chunk id, or the repack instructions, besides the object
        // name, so the bare name used by the methods above would not be enough.
        return BuildUploadChunkXML(chunkId, objectName, "");
    }
    CStr GetDownloadChunkPostData(const char* objectName, const char* instructions) override
    {
        return BuildDownloadChunkXML(objectName, "", instructions);
    }
};

// The 2.0 layout bound to the in-memory store; configured with a settings tree of one disk.
class MemoryAdvDisk : public CorvaneAdv {
public:
    // The new BucketConfig is handed to the settings tree and kept here as a plain pointer that
    // this class never deletes. The request objects are passed by address, so they have to live as
    // long as the disk uses them.
    MemoryAdvDisk()
    {
        m_Disk = new BucketConfig();
        m_Disk->bucketName.value = "vaultbucket";
        m_Global.AddBucketConfig(m_Disk);
        m_Global.configGUID.value = "config-guid-1";
        relay.SetStorageRequest(&storage);
        SetRequestObjects(&storage, &relay);
        // A virtual call inside a constructor reaches this class's own override, which needs
        // neither a signer nor a bandwidth reporter, hence the two nulls.
        SetInitialConfiguration(m_Disk, nullptr, nullptr);
        // Nothing here may reach the options document on the Internet.
        SetServerOptionReaderForTesting([this](const char* name, const char* defaultValue) {
            // The map is searched on every call, so a test can change an option between two
            // operations. An option that is not in the map yields the caller's default, which lets
            // tests exercise the defaults as well.
            auto found = options.find(name);
            return CStr(found != options.end() ? found->second.c_str() : defaultValue);
        });
    }
    // Shutdown has to run in this destructor: storage and relay, which the base was given by
    // address, are members of this class and are already destroyed when the base destructor
    // starts.
    ~MemoryAdvDisk() override { Shutdown(); }

    void SetInitialConfiguration(BucketConfig* config, S3RequestSigner*, BandwidthReporter*) override
    {
        m_RunningConfig = config;
        m_Configured = true;
    }
    CStr GetMetadataPrefix() override { return "x-amz-meta-"; }

    MemoryStorageRequest storage;
    NameRelay relay;
    std::map<std::string, std::string> options;

private:
    GlobalConfig m_Global;
    BucketConfig* m_Disk;
};

// Deterministic bytes: the same size and seed give the same text, so a test can rebuild its
// expectation instead of storing it. With one seed a shorter text is a prefix of a longer one, so
// data that must be told apart needs different seeds.
std::string Pattern(size_t size, unsigned seed)
{
    std::string text(size, '\0');
    unsigned value = seed;
    for (size_t i = 0; i < size; ++i) {
        value = value * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23, because the low bits of such a generator repeat after
        // very few steps. With seed 1 the first value is 1103527590, which shifted by 16 is 16838,
        // so the first byte is 0xC6.
        text[i] = static_cast<char>(value >> 16);
    }
    return text;
}

// A data source over a string in pieces of at most 1000 bytes.
struct StringSource {
    std::string data;
    // Never rewound, so a source serves one write; a second write needs a new source.
    size_t position = 0;
    // Hands out the smallest of the capacity, 1000 and what is left. With enough capacity 2500
    // bytes arrive as 1000, 1000 and 500; the next call produces 0 and returns false, which marks
    // the end. An empty string returns false at once.
    static bool Read(char* buffer, int* produced, int capacity, void* context)
    {
        StringSource* self = static_cast<StringSource*>(context);
        size_t count = std::min<size_t>({static_cast<size_t>(capacity), 1000, self->data.size() - self->position});
        memcpy(buffer, self->data.data() + self->position, count);
        self->position += count;
        *produced = static_cast<int>(count);
        return count > 0;
    }
};

// The user data must point to a std::string. Data is appended by length, so zero bytes survive and
// the pieces of one read join up in order of arrival; a reused string has to be cleared first.
void Collect(const char* data, int length, const HTTPDataReceivedContext& context)
{
    static_cast<std::string*>(context.userData)->append(data, static_cast<size_t>(length));
}

// Type 0 selects the database and any other value the journal. Piece 0 has the bare backup name,
// while later pieces add their own number, as in DB/0000000007 and DB/0000000007/0000000001.
std::string DBName(const char* vault, int backup, int type, int piece)
{
    return BackupUtil::GetBackupDBObjectName(
               vault, backup, type == 0 ? BackupDatabaseTypeDatabase : BackupDatabaseTypeGCJournal, piece)
        .GetString();
}

std::string ChunkName(const char* vault, int64_t chunk)
{
    return BackupUtil::GetBackupChunkObjectName(vault, chunk).GetString();
}

// googletest builds a new fixture for each test, so every test starts with an empty store and no
// options set.
class CorvaneAdvVaultTest : public ::testing::Test {
protected:
    // Writes under run id 0 and returns the byte count the disk reports. It also checks that the
    // source was read to its end, so a write that stops early fails even if the caller ignores the
    // result.
    int64_t Write(int backup, int type, const std::string& data, int base = 0)
    {
        StringSource source{data};
        int64_t written = disk.WriteBackupDatabase(kVault, backup, base, type, static_cast<int64_t>(data.size()),
                                                   &StringSource::Read, &source, 0);
        EXPECT_EQ(data.size(), source.position);
        return written;
    }
    std::string Read(int backup, int type, int* pieces = nullptr)
    {
        std::string out;
        // A missing database throws here, which leaves the caller's piece count unchanged.
        int count = disk.ReadBackupDatabase(kVault, backup, type, &Collect, &out, 0);
        if (pieces != nullptr) {
            *pieces = count;
        }
        return out;
    }

    MemoryAdvDisk disk;
};

// With 4096-byte pieces, 10000 bytes become 4096 + 4096 + 1808. The other cases sit on the edges:
// an exact multiple, no data at all, and one byte less than a piece.
TEST_F(CorvaneAdvVaultTest, DatabasesAreCutIntoPiecesListedMergedAndReadBackInOrder)
{
    disk.SetVaultPieceSizeForTesting(4096);
    struct Case {
        int backup;
        size_t size;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {7, 10000, {4096, 4096, 1808}},
        {8, 8192, {4096, 4096}},  // an exact multiple: no empty last piece
        {9, 0, {0}},              // an empty database is one empty piece 0
        {10, 4095, {4095}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backup);
        // The backup number is the seed, so each backup has different bytes and reading the wrong
        // one would show.
        const std::string data = Pattern(c.size, static_cast<unsigned>(c.backup));
        EXPECT_EQ(static_cast<int64_t>(c.size), Write(c.backup, 0, data));
        for (size_t piece = 0; piece < c.pieces.size(); ++piece) {
            EXPECT_EQ(c.pieces[piece],
                      disk.storage.Get(DBName(kVault, c.backup, 0, static_cast<int>(piece))).data.size());
        }
        // The index just past the last piece must be absent, which catches an extra empty piece
        // after 8192 bytes.
        EXPECT_FALSE(disk.storage.Has(DBName(kVault, c.backup, 0, static_cast<int>(c.pieces.size()))));
        int pieces = 0;
        EXPECT_EQ(data, Read(c.backup, 0, &pieces));
        EXPECT_EQ(static_cast<int>(c.pieces.size()), pieces);
    }
    // Literal names of backup 7's pieces.
    EXPECT_TRUE(disk.storage.Has("BACKUPS/6d1a7b0c-vault/DB/0000000007"));
    // Later pieces lie below the name of piece 0, so a listing has to tell the two forms apart and
    // merge them into one backup.
    EXPECT_TRUE(disk.storage.Has("BACKUPS/6d1a7b0c-vault/DB/0000000007/0000000001"));
    EXPECT_TRUE(disk.storage.Has("BACKUPS/6d1a7b0c-vault/DB/0000000007/0000000002"));

    // A journal of backup 8 and a stray object that does not parse.
    Write(8, 1, "journal");
    // The listing must skip this name: it appears in none of the expected records below.
    disk.storage.Put("BACKUPS/6d1a7b0c-vault/DB/not-a-number", "x");

    BackupDatabaseInfoList* list = disk.GetBackupDatabases(kVault);
    std::vector<std::string> seen;
    for (BackupDatabaseInfo* info = list->BeginIteration(); info != nullptr; info = list->NextItem(info)) {
        // Each record is flattened to number:size:pieces:journal flag:vault. The size is the sum
        // over the database's pieces, and the 7 bytes of backup 8's journal are not part of its
        // 8192.
        seen.push_back(std::to_string(info->backupID) + ":" + std::to_string(info->size) + ":" +
                       std::to_string(info->pieceCount) + ":" + (info->hasJournal ? "J" : "-") + ":" +
                       info->vaultGUID.GetString());
    }
    // The strings in seen are copies, so the list can be released before the comparison.
    DeleteBackupDatabaseList(list);
    EXPECT_EQ(std::vector<std::string>({"7:10000:3:-:6d1a7b0c-vault", "8:8192:2:J:6d1a7b0c-vault",
                                        "9:0:1:-:6d1a7b0c-vault", "10:4095:1:-:6d1a7b0c-vault"}),
              seen);
    EXPECT_EQ(3, disk.GetBackupDatabaseBlockCount(kVault, 7));
    // Counting the pieces of an absent backup gives 0 without an exception, whereas reading it
    // throws, as checked next.
    EXPECT_EQ(0, disk.GetBackupDatabaseBlockCount(kVault, 11));

    std::string message;
    EXPECT_EQ(xMissingBackupVault, ThrownCode([&] { Read(11, 0); }, &message));
    EXPECT_EQ("Could not find backup vault database object", message);
}

// The two kinds have different piece counts on purpose. If a journal read used the database's
// count, backup 5 would look for a third journal piece that does not exist, and backup 6 would
// stop after 1000 of its 2200 bytes.
TEST_F(CorvaneAdvVaultTest, JournalReadsCountTheJournalsOwnPieces)
{
    disk.SetVaultPieceSizeForTesting(1000);
    const std::string database = Pattern(2500, 1);  // three pieces
    const std::string journal = Pattern(1500, 2);   // two pieces
    Write(5, 0, database);
    Write(5, 1, journal);
    // A journal longer than its database.
    Write(6, 0, "small");
    const std::string longJournal = Pattern(2200, 3);
    Write(6, 1, longJournal);

    int pieces = 0;
    EXPECT_EQ(journal, Read(5, 1, &pieces));
    EXPECT_EQ(2, pieces);
    EXPECT_EQ(database, Read(5, 0, &pieces));
    EXPECT_EQ(3, pieces);
    EXPECT_EQ(longJournal, Read(6, 1, &pieces));
    EXPECT_EQ(3, pieces);

    BackupGCJournalInfoList* journals = disk.GetBackupGCJournals(kVault);
    // Two pieces for backup 5 and three for backup 6. Unlike GetBackupDatabases, this list does
    // not merge the pieces of one backup.
    EXPECT_EQ(5, journals->Count());  // every piece is a record
    DeleteBackupGCJournalList(journals);
}

// A database (or journal) written again under the same number with fewer pieces must read back
// as written, not with the old pieces after it.
TEST_F(CorvaneAdvVaultTest, RewriteWithFewerPiecesReadsBackOnlyTheNewPieces)
{
    disk.SetVaultPieceSizeForTesting(1000);
    for (int type : {0, 1}) {
        // 3500 bytes leave pieces 0 to 3. The 1200 bytes written next cover only 0 and 1, so
        // pieces 2 and 3 must be gone afterwards or a read would append them.
        Write(3, type, Pattern(3500, 1));  // four pieces
        const std::string shorter = Pattern(1200, 2);
        Write(3, type, shorter);  // two pieces
        int pieces = 0;
        EXPECT_EQ(shorter, Read(3, type, &pieces)) << type;
        EXPECT_EQ(2, pieces) << type;
        EXPECT_TRUE(disk.storage.Has(DBName(kVault, 3, type, 1)));
        EXPECT_FALSE(disk.storage.Has(DBName(kVault, 3, type, 2)));
        EXPECT_FALSE(disk.storage.Has(DBName(kVault, 3, type, 3)));
        // Shrinks once more, to piece 0 alone, so the numbered piece left by the previous write
        // has to go as well.
        Write(3, type, "one piece");
        EXPECT_EQ("one piece", Read(3, type, &pieces)) << type;
        EXPECT_EQ(1, pieces) << type;
    }
    // The other backup's pieces are not touched.
    Write(4, 0, Pattern(2500, 3));
    // Backup 3 is rewritten while backup 4 holds three pieces; removing leftovers must stay within
    // the number being written.
    Write(3, 0, "x");
    EXPECT_EQ(Pattern(2500, 3), Read(4, 0));
}

TEST_F(CorvaneAdvVaultTest, ChunksListedCheckedAndRoundTripped)
{
    // Larger than the 1000 bytes the source gives per call, so the write has to gather many reads.
    // The chunk still ends up as one object under one name.
    const std::string chunk = Pattern(70000, 9);
    StringSource source{chunk};
    disk.WriteChunkFile(kVault, 123, static_cast<int64_t>(chunk.size()), &StringSource::Read, &source, 0);
    EXPECT_EQ(chunk, disk.storage.Get("BACKUPS/6d1a7b0c-vault/CHUNKS/0000000123").data);
    EXPECT_TRUE(disk.storage.Get("BACKUPS/6d1a7b0c-vault/CHUNKS/0000000123").headers.empty());
    std::string back;
    disk.ReadChunkFile(kVault, 123, &Collect, &back, 0);
    EXPECT_EQ(chunk, back);

    // The last number does not fit in 32 bits, so a chunk number cut to an int anywhere on the way
    // would show up in the lists below.
    for (int64_t number : std::vector<int64_t>{1, 2, 5, 12345678901LL}) {
        disk.storage.Put(ChunkName(kVault, number), "c");
    }
    // Neither this unparsable name nor chunk 3 of the other vault may appear in the list of
    // kVault.
    disk.storage.Put("BACKUPS/6d1a7b0c-vault/CHUNKS/garbage", "g");
    disk.storage.Put(ChunkName(kOtherVault, 3), "o");

    struct Case {
        uint64_t maximum;
        std::vector<int64_t> expected;
    };
    // The maximum limits how many chunks come back, not their numbers: 3 returns 1, 2 and 5, and 0
    // returns an empty list. A maximum above the five stored chunks returns them all in ascending
    // order.
    const Case cases[] = {
        {0, {}},
        {3, {1, 2, 5}},
        {500, {1, 2, 5, 123, 12345678901LL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maximum);
        ChunkFileInfoList* list = disk.GetChunkFileList(kVault, c.maximum);
        std::vector<int64_t> numbers;
        for (ChunkFileInfo* info = list->BeginIteration(); info != nullptr; info = list->NextItem(info)) {
            numbers.push_back(info->chunkNumber);
            EXPECT_STREQ(kVault, info->vaultGUID);
        }
        DeleteChunkFileList(list);
        EXPECT_EQ(c.expected, numbers);
    }

    // Resets the counters so that the zero below covers only the call with the empty set, which
    // must not ask the store anything.
    disk.storage.ResetCalls();
    EXPECT_TRUE(disk.CheckStorageForChunks(kVault, {}).empty());
    EXPECT_EQ(0, disk.storage.Calls("CheckObjectExists"));
    // The result is the set of missing chunks. Chunks 1 and 123 are stored, 4 is nowhere, and 3
    // exists only in the other vault, which must not count.
    EXPECT_EQ(std::set<int64_t>({3, 4}), disk.CheckStorageForChunks(kVault, {1, 3, 4, 123}));

    disk.DeleteChunkFile(kVault, 123, 0);
    EXPECT_FALSE(disk.storage.Has(ChunkName(kVault, 123)));
}

// The object has an empty body and its name carries the values. The last three arguments are the
// previous configuration, machine and host, null on a first write, and they name the object to be
// replaced.
TEST_F(CorvaneAdvVaultTest, InformationObjectIsReplacedButNeverDeletedWhenUnchanged)
{
    disk.WriteBackupInfo(kVault, "cfg", "machine", "host", 42, nullptr, nullptr, nullptr);
    const std::string first = BackupUtil::GetBackupInfoObjectName(kVault, "cfg", "machine", "host", 42).GetString();
    EXPECT_TRUE(disk.storage.Has(first));
    EXPECT_EQ(0u, disk.storage.Get(first).data.size());

    // The same values again: the object written is the one that would be deleted.
    disk.WriteBackupInfo(kVault, "cfg", "machine", "host", 42, "cfg", "machine", "host");
    EXPECT_TRUE(disk.storage.Has(first));

    // Only the host differs, so the new values give a new name and the object under the old name
    // has to be removed.
    disk.WriteBackupInfo(kVault, "cfg", "machine", "newhost", 42, "cfg", "machine", "host");
    EXPECT_FALSE(disk.storage.Has(first));
    EXPECT_TRUE(
        disk.storage.Has(BackupUtil::GetBackupInfoObjectName(kVault, "cfg", "machine", "newhost", 42).GetString()));
}

TEST_F(CorvaneAdvVaultTest, DeletingAVaultRemovesEveryObjectOfItAndNothingElse)
{
    disk.SetVaultPieceSizeForTesting(100);
    Write(1, 0, Pattern(250, 1));
    Write(1, 1, Pattern(150, 2));  // a journal of two pieces
    Write(2, 0, Pattern(50, 3));
    // There is no database 3, so a deletion that worked only from the list of databases would
    // leave this object behind.
    disk.storage.Put(DBName(kVault, 3, 1, 0), "orphan journal");
    for (int64_t chunk = 0; chunk < 1203; ++chunk) {  // more than two batches
        disk.storage.Put(ChunkName(kVault, chunk), "c");
    }
    disk.WriteBackupInfo(kVault, "cfg", "machine", "host", 0, nullptr, nullptr, nullptr);
    // Another vault on the same disk.
    disk.storage.Put(DBName(kOtherVault, 1, 0, 0), "keep");
    disk.storage.Put(ChunkName(kOtherVault, 1), "keep");
    // Differs from the deleted vault's information object only in the vault, so a match on the
    // other values alone would remove it.
    const std::string otherInfo =
        BackupUtil::GetBackupInfoObjectName(kOtherVault, "cfg", "machine", "host", 0).GetString();
    disk.storage.Put(otherInfo, "");

    disk.DeleteEntireBackup(kVault, 0);
    // Compares the complete list of names in the store, so one leftover object or one wrongly
    // deleted one is enough to fail.
    EXPECT_EQ(std::vector<std::string>({ChunkName(kOtherVault, 1), DBName(kOtherVault, 1, 0, 0), otherInfo}),
              disk.storage.Names());

    // Again, with nothing left (no information object either): no failure.
    disk.DeleteEntireBackup(kVault, 0);
}

TEST_F(CorvaneAdvVaultTest, DeletionFailureStopsAndPropagates)
{
    Write(1, 0, "db");
    disk.storage.Put(ChunkName(kVault, 1), "c");
    // The hook runs before the store acts, so throwing here leaves the object in place, as a
    // refused request would.
    disk.storage.beforeOperation = [](const std::string& operation, const std::string&) {
        if (operation == "DeleteFile") {
            CV_THROW(xHTTPBadResult, "denied (403)");
        }
    };
    EXPECT_EQ(xHTTPBadResult, ThrownCode([&] { disk.DeleteEntireBackup(kVault, 0); }));
    disk.storage.beforeOperation = nullptr;
    // The chunk survives and the exception reached the caller: a failed deletion must not be
    // reported as success.
    EXPECT_TRUE(disk.storage.Has(ChunkName(kVault, 1)));
}

// ---------------------------------------------------------------------------------------------
// Operation log

std::string FileText(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, so a missing log shows up as a
    // mismatch with the expected text.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every transfer and deletion leaves one line in the run's log (or the daily log for run 0),
// written by the real logger into a temporary folder and read back as bytes.
class VaultOperationLogTest : public CorvaneAdvVaultTest {
protected:
    void SetUp() override
    {
        logger.SetLogDirectory(logs.Path().c_str());
        disk.SetVelmorLogger(&logger);
        disk.SetVaultPieceSizeForTesting(100);
    }
    // The logger is a member of this derived fixture and is destroyed before the disk in the base
    // fixture, so the disk must let go of it first.
    void TearDown() override { disk.SetVelmorLogger(nullptr); }

    std::string RunLog(int runId)
    {
        // Flushing comes first, since lines still held by the logger would be missing from the
        // file.
        logger.FlushLogs();
        return FileText(logs.Path() + "/backup-" + std::to_string(runId) + ".csv");
    }

    testutil::ScopedTimeZone zone{"UTC"};
    // The fixed time appears in every log line and becomes the run id. Together with the UTC zone
    // it also fixes the daily file name: 1700000000 is 22:13:20 on 14 November 2023, which in a
    // zone two hours further east would already be the 15th.
    testutil::FixedClock clock{1700000000};
    // Declared before the logger, so the folder exists before the logger is built and outlives it.
    testutil::TempDir logs;
    VelmorLogger logger{VelmorLogger::kKeepForever};
};

// Writing a database logs one line for the whole, while reading and deleting it log one line per
// piece. With 100-byte pieces the 250 bytes make three pieces.
TEST_F(VaultOperationLogTest, SuccessfulTransfersAndDeletionsLogOneLineEach)
{
    const int run = logger.StartBackupJob();
    ASSERT_EQ(1700000000, run);

    StringSource database{Pattern(250, 4)};
    disk.WriteBackupDatabase(kVault, 3, 0, 0, 250, &StringSource::Read, &database, run);
    std::string back;
    disk.ReadBackupDatabase(kVault, 3, 0, &Collect, &back, run);
    StringSource chunk{Pattern(70, 5)};
    disk.WriteChunkFile(kVault, 5, 70, &StringSource::Read, &chunk, run);
    back.clear();
    disk.ReadChunkFile(kVault, 5, &Collect, &back, run);
    disk.DeleteChunkFile(kVault, 5, run);
    disk.DeleteBackupDatabase(kVault, 3, run);

    // Lines start with 1 for a write, 5 for a read and 2 for a deletion. The two sizes are the
    // expected and the transferred bytes. Deletion takes the numbered pieces first and piece 0
    // last, and the order of these lines checks that.
    EXPECT_EQ("1,vaultbucket,Backup Database,250,250,1700000000,0,OK, ,\n"
              "5,vaultbucket,BACKUPS/6d1a7b0c-vault/DB/0000000003,100,100,1700000000,0,OK, ,\n"
              "5,vaultbucket,BACKUPS/6d1a7b0c-vault/DB/0000000003/0000000001,100,100,1700000000,0,OK, ,\n"
              "5,vaultbucket,BACKUPS/6d1a7b0c-vault/DB/0000000003/0000000002,50,50,1700000000,0,OK, ,\n"
              "1,vaultbucket,BACKUPS/6d1a7b0c-vault/CHUNKS/0000000005,70,70,1700000000,0,OK, ,\n"
              "5,vaultbucket,BACKUPS/6d1a7b0c-vault/CHUNKS/0000000005,70,70,1700000000,0,OK, ,\n"
              "2,vaultbucket,BACKUPS/6d1a7b0c-vault/CHUNKS/0000000005,0,0,1700000000,0,OK, ,\n"
              "2,vaultbucket,BACKUPS/6d1a7b0c-vault/DB/0000000003/0000000001,0,0,1700000000,0,OK, ,\n"
              "2,vaultbucket,BACKUPS/6d1a7b0c-vault/DB/0000000003/0000000002,0,0,1700000000,0,OK, ,\n"
              "2,vaultbucket,BACKUPS/6d1a7b0c-vault/DB/0000000003,0,0,1700000000,0,OK, ,\n",
              RunLog(run));

    // Run id 0: the daily log of the local day (here UTC).
    StringSource other{"xyz"};
    disk.WriteChunkFile(kVault, 6, 3, &StringSource::Read, &other, 0);
    logger.FlushLogs();
    EXPECT_EQ("1,vaultbucket,BACKUPS/6d1a7b0c-vault/CHUNKS/0000000006,3,3,1700000000,0,OK, ,\n",
              FileText(logs.Path() + "/daily-20231114.csv"));
    // A line belongs to one log only: what was written under run id 0 must not turn up in the
    // run's file too.
    EXPECT_EQ(std::string::npos, RunLog(run).find("CHUNKS/0000000006"));
}

TEST_F(VaultOperationLogTest, FailuresLogTheCodeNameAndTheEscapedMessage)
{
    const int run = logger.StartBackupJob();
    disk.storage.Put(ChunkName(kVault, 7), "seven");
    int writes = 0;
    // The second piece of a database, and every chunk read, deletion and chunk write fail.
    disk.storage.beforeOperation = [&writes](const std::string& operation, const std::string&) {
        // The counter goes up only for WriteFile, because the && stops early for other operations.
        // The database's first piece is write 1 and passes, its second is write 2 and fails, and
        // the chunk write at the end is write 3 and fails too.
        if ((operation == "WriteFile" && ++writes >= 2) || operation == "ReadFile" || operation == "DeleteFile") {
            // The comma in the message is intentional: written as it is, it would split the field
            // in two, so the log must hold &comma; instead.
            CV_THROW(xHTTPBadResult, "Forbidden, try later");
        }
    };

    StringSource database{Pattern(250, 4)};
    EXPECT_EQ(xHTTPBadResult,
              ThrownCode([&] { disk.WriteBackupDatabase(kVault, 4, 0, 0, 250, &StringSource::Read, &database, run); }));
    std::string back;
    EXPECT_EQ(xHTTPBadResult, ThrownCode([&] { disk.ReadChunkFile(kVault, 7, &Collect, &back, run); }));
    EXPECT_EQ(xHTTPBadResult, ThrownCode([&] { disk.DeleteChunkFile(kVault, 7, run); }));
    StringSource chunk{Pattern(70, 5)};
    EXPECT_EQ(xHTTPBadResult,
              ThrownCode([&] { disk.WriteChunkFile(kVault, 8, 70, &StringSource::Read, &chunk, run); }));
    disk.storage.beforeOperation = nullptr;

    // The database line counts the first piece, which did reach the store.
    EXPECT_EQ("1,vaultbucket,Backup Database,250,100,1700000000,0,xHTTPBadResult,Forbidden&comma; try later,\n"
              "5,vaultbucket,BACKUPS/6d1a7b0c-vault/CHUNKS/0000000007,0,0,1700000000,0,xHTTPBadResult,"
              "Forbidden&comma; try later,\n"
              "2,vaultbucket,BACKUPS/6d1a7b0c-vault/CHUNKS/0000000007,0,0,1700000000,0,xHTTPBadResult,"
              "Forbidden&comma; try later,\n"
              "1,vaultbucket,BACKUPS/6d1a7b0c-vault/CHUNKS/0000000008,70,0,1700000000,0,xHTTPBadResult,"
              "Forbidden&comma; try later,\n",
              RunLog(run));
    // The failed write does not undo the piece that was already stored.
    EXPECT_TRUE(disk.storage.Has(DBName(kVault, 4, 0, 0)));
    EXPECT_FALSE(disk.storage.Has(DBName(kVault, 4, 0, 1)));
}

// ---------------------------------------------------------------------------------------------
// Garbage collection

// Two source chunks whose blocks are partly live, and the instructions that keep exactly those.
struct CleanupScene {
    std::string chunk10 = Pattern(3000, 10);
    std::string chunk11 = Pattern(2000, 11);
    // Live runs: chunk 10 [100, 600) and [2000, 3000) into chunk 20; chunk 11 [0, 700) into 21
    // and [1500, 2000) into 20.
    const char* instructions10 = "100\t500\t20\n2000\t1000\t20\n";
    // The blank line in the middle and the missing newline at the end are part of the test: the
    // instructions must be read correctly with both. Each line gives offset, length and target
    // chunk, separated by tabs.
    const char* instructions11 = "0\t700\t21\n\n1500\t500\t20";
    // 500 + 1000 + 500 bytes, in the order the instructions are carried out. Chunk 10 must
    // therefore be repacked before chunk 11, or the runs would be joined in a different order.
    std::string Expected20() const { return chunk10.substr(100, 500) + chunk10.substr(2000) + chunk11.substr(1500); }
    std::string Expected21() const { return chunk11.substr(0, 700); }

    // The call order is the protocol: start a session, create the targets, repack the sources into
    // them, upload the targets, complete. The calls are the same for both kinds of collection;
    // GCStart and the server option decide where the work is done.
    void Run(CorvaneAdv& disk, const char* vault = kVault) const
    {
        CStr session = disk.GCStart(vault, 0);
        disk.GCCreateChunk(session, 20, 0);
        disk.GCCreateChunk(session, 21, 0);
        CStr first(instructions10);
        CStr second(instructions11);
        EXPECT_TRUE(disk.GCDownloadAndRepackChunk(vault, session, 10, first, 0));
        EXPECT_TRUE(disk.GCDownloadAndRepackChunk(vault, session, 11, second, 0));
        EXPECT_TRUE(disk.GCUploadChunk(vault, session, 20, 0));
        EXPECT_TRUE(disk.GCUploadChunk(vault, session, 21, 0));
        disk.GCComplete(session, 0);
    }
};

TEST_F(CorvaneAdvVaultTest, ClientSideCollectionWhenTheServiceForbidsServerSide)
{
    // Set before GCStart, so the session is opened on the client.
    disk.options["serversidegc"] = "0";
    CleanupScene scene;
    disk.storage.Put(ChunkName(kVault, 10), scene.chunk10);
    disk.storage.Put(ChunkName(kVault, 11), scene.chunk11);
    scene.Run(disk);
    EXPECT_EQ(scene.Expected20(), disk.storage.Get(ChunkName(kVault, 20)).data);
    EXPECT_EQ(scene.Expected21(), disk.storage.Get(ChunkName(kVault, 21)).data);
    // GCComplete has to close the session; one left open would still be counted here.
    EXPECT_EQ(0u, disk.OpenClientSideGCSessionCount());
}

// Two vaults of one disk cleaned up on the client at the same time: each session repacks its own
// vault's chunks.
TEST_F(CorvaneAdvVaultTest, ClientSideSessionsOfTwoVaultsStayApart)
{
    const char* other = "0f9e8d7c-other";
    disk.options["serversidegc"] = "0";
    CleanupScene scene;
    disk.storage.Put(ChunkName(kVault, 10), scene.chunk10);
    disk.storage.Put(ChunkName(kVault, 11), scene.chunk11);
    // The same chunk numbers and sizes as in the first vault but different bytes, so a session
    // that read from the wrong vault would produce wrong content instead of a missing object.
    disk.storage.Put(ChunkName(other, 10), Pattern(3000, 40));
    disk.storage.Put(ChunkName(other, 11), Pattern(2000, 41));

    CStr mine = disk.GCStart(kVault, 0);
    CStr theirs = disk.GCStart(other, 0);
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(2u, disk.OpenClientSideGCSessionCount());
    disk.GCCreateChunk(mine, 20, 0);
    disk.GCCreateChunk(mine, 21, 0);
    // This session creates only chunk 20, so chunk 21 must not appear in the other vault, although
    // the first session creates one at the same time.
    disk.GCCreateChunk(theirs, 20, 0);
    CStr first(scene.instructions10);
    CStr second(scene.instructions11);
    CStr theirInstructions("0\t100\t20\n");
    EXPECT_TRUE(disk.GCDownloadAndRepackChunk(kVault, mine, 10, first, 0));
    // Placed between the two repacks of the first session, and both sessions are filling a chunk
    // 20, so a shared buffer would mix their bytes.
    EXPECT_TRUE(disk.GCDownloadAndRepackChunk(other, theirs, 11, theirInstructions, 0));
    EXPECT_TRUE(disk.GCDownloadAndRepackChunk(kVault, mine, 11, second, 0));
    EXPECT_TRUE(disk.GCUploadChunk(other, theirs, 20, 0));
    EXPECT_TRUE(disk.GCUploadChunk(kVault, mine, 20, 0));
    EXPECT_TRUE(disk.GCUploadChunk(kVault, mine, 21, 0));
    disk.GCComplete(theirs, 0);
    disk.GCComplete(mine, 0);

    EXPECT_EQ(scene.Expected20(), disk.storage.Get(ChunkName(kVault, 20)).data);
    EXPECT_EQ(scene.Expected21(), disk.storage.Get(ChunkName(kVault, 21)).data);
    EXPECT_EQ(Pattern(2000, 41).substr(0, 100), disk.storage.Get(ChunkName(other, 20)).data);
    EXPECT_FALSE(disk.storage.Has(ChunkName(other, 21)));
    EXPECT_EQ(0u, disk.OpenClientSideGCSessionCount());
}

TEST_F(CorvaneAdvVaultTest, ValidationFollowsTheServerOption)
{
    // Validation is on when the option is absent or exactly "1". The value "2" turns it off, so a
    // test for nonzero would be wrong.
    const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"1", true}, {"0", false}, {"2", false}};
    for (const auto& c : cases) {
        // Removes the value of the previous case, so that the null case really reaches the
        // default.
        disk.options.erase("chunkvalidation");
        if (c.first != nullptr) {
            disk.options["chunkvalidation"] = c.first;
        }
        EXPECT_EQ(c.second, disk.CanRunValidation()) << (c.first != nullptr ? c.first : "(default)");
    }
}

// The relay server in a fake that repacks for real.
class VaultRelayFake {
public:
    VaultRelayFake() : fake(MakeOptions(store.Path())) {}

    std::string ObjectFile(const std::string& key) const
    {
        std::string escaped;
        for (char c : key) {
            // Turns a key into one flat file name, with %2f for each slash. Escaping the percent
            // sign as well keeps two different keys from sharing a file. The relay script must use
            // the same naming, since tests place and read its objects through this function.
            escaped += c == '%' ? std::string("%25") : c == '/' ? std::string("%2f") : std::string(1, c);
        }
        return store.Path() + "/" + escaped;
    }
    void Put(const std::string& key, const std::string& data) const
    {
        std::ofstream out(ObjectFile(key), std::ios::binary);
        out << data;
    }
    // An absent object reads as an empty string, so comparing with expected non-empty data also
    // proves that it exists.
    std::string Get(const std::string& key) const
    {
        std::ifstream in(ObjectFile(key), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Must be declared before fake: members are built in declaration order, and the options for
    // fake need the folder's path.
    testutil::TempDir store;
    corvane_test::FakeService fake;

private:
    static corvane_test::FakeService::Options MakeOptions(const std::string& folder)
    {
        // Set before the FakeService is constructed, so the script can find the folder. The last
        // argument replaces the value left by an earlier test in the same process.
        setenv("RELAY_FAKE_STORE", folder.c_str(), 1);
        corvane_test::FakeService::Options options;
        options.routes = R"([{"prefix": "/velmortools/", "kind": "relay", "sessionid": "S-77"}])";
        options.script = std::string(CORVANE_DISK_FAKES_DIR) + "/vault_relay_fake.py";
        return options;
    }
};

// Stands in for the real wait between HTTP attempts, so retries after a failure cost no time.
void NoHTTPSleep(unsigned int) {}

class VaultRelayTest : public CorvaneAdvVaultTest {
protected:
    void SetUp() override
    {
        // The test authority and the sleep function are set outside the fixture's own objects and
        // would carry over into later tests, so TearDown puts both back.
        VelmorTrustedRoots::SetTestAuthority(relay.fake.AuthorityPEM().c_str());
        previousSleep = SetHTTPSleepFunctionForTesting(&NoHTTPSleep);
        disk.relay.SetPlusServer(relay.fake.HostPort().c_str());
        disk.relay.SetLoginTicket("ticket");
    }
    void TearDown() override
    {
        SetHTTPSleepFunctionForTesting(previousSleep);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    std::vector<std::string> Endpoints()
    {
        std::vector<std::string> endpoints;
        for (const corvane_test::FakeRequest& request : relay.fake.Requests()) {
            std::string path = request.Get("path");
            // Cuts off the query, so the expected lists hold only the endpoints. A path without a
            // question mark is kept whole, because find then returns npos.
            endpoints.push_back(path.substr(0, path.find('?')));
        }
        return endpoints;
    }

    // The fake server, not to be confused with disk.relay, which is the client object that sends
    // requests to it.
    VaultRelayFake relay;
    HTTPSleepFunction previousSleep = nullptr;
};

TEST_F(VaultRelayTest, ServerSideAndClientSideCollectionLeaveTheSameLiveBlocks)
{
    CleanupScene scene;
    // Server side: the relay server works on its own store.
    relay.Put(ChunkName(kVault, 10), scene.chunk10);
    relay.Put(ChunkName(kVault, 11), scene.chunk11);
    scene.Run(disk);
    EXPECT_EQ(scene.Expected20(), relay.Get(ChunkName(kVault, 20)));
    EXPECT_EQ(scene.Expected21(), relay.Get(ChunkName(kVault, 21)));
    // Eight calls make six requests: GCCreateChunk sends nothing to the server.
    EXPECT_EQ(std::vector<std::string>({"/velmortools/gcstart", "/velmortools/gcdownload", "/velmortools/gcdownload",
                                        "/velmortools/gcupload", "/velmortools/gcupload", "/velmortools/gccomplete"}),
              Endpoints());
    // The repacking happened entirely in the relay's folder; the disk moved no chunk data itself.
    EXPECT_EQ(0, disk.storage.Calls("ReadFile") + disk.storage.Calls("WriteFile"));
    std::vector<corvane_test::FakeRequest> requests = relay.fake.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(std::string::npos, requests[0].Get("path").find("&backupguid=6d1a7b0c-vault"));
    EXPECT_NE(std::string::npos, requests[0].Get("path").find("machinekey=config-guid-1"));
    // The id given in the reply to gcstart has to be sent with the requests that follow.
    EXPECT_NE(std::string::npos, requests[1].Get("path").find("&sessionid=S-77"));

    // Client side, forced by the option, over the disk's own store: the same bytes.
    disk.options["serversidegc"] = "0";
    disk.storage.Put(ChunkName(kVault, 10), scene.chunk10);
    disk.storage.Put(ChunkName(kVault, 11), scene.chunk11);
    // Forgets the requests of the server-side run, so the empty list at the end speaks for the
    // client-side run alone.
    relay.fake.ClearRequests();
    scene.Run(disk);
    EXPECT_EQ(relay.Get(ChunkName(kVault, 20)), disk.storage.Get(ChunkName(kVault, 20)).data);
    EXPECT_EQ(relay.Get(ChunkName(kVault, 21)), disk.storage.Get(ChunkName(kVault, 21)).data);
    EXPECT_TRUE(Endpoints().empty());
}

// A client-side cleanup whose run ended without completing its session holds up neither a
// cleanup on the relay server nor a later client-side cleanup of the same vault.
TEST_F(VaultRelayTest, UnfinishedClientSideSessionHoldsUpNoLaterCleanup)
{
    CleanupScene scene;
    disk.options["serversidegc"] = "0";
    disk.storage.Put(ChunkName(kVault, 10), scene.chunk10);
    disk.storage.Put(ChunkName(kVault, 11), scene.chunk11);
    CStr abandoned = disk.GCStart(kVault, 0);
    disk.GCCreateChunk(abandoned, 20, 0);
    // Copies bytes 0 to 49 of chunk 10, which belong to no live run, so any trace of them in a
    // later chunk 20 is recognisable.
    CStr stray("0\t50\t20\n");
    EXPECT_TRUE(disk.GCDownloadAndRepackChunk(kVault, abandoned, 10, stray, 0));

    // Changed while the client-side session is still open: the next GCStart must follow the option
    // and go to the server, whatever is left from before.
    disk.options["serversidegc"] = "1";
    relay.Put(ChunkName(kVault, 10), scene.chunk10);
    relay.Put(ChunkName(kVault, 11), scene.chunk11);
    scene.Run(disk);
    EXPECT_EQ(scene.Expected20(), relay.Get(ChunkName(kVault, 20)));
    EXPECT_EQ(scene.Expected21(), relay.Get(ChunkName(kVault, 21)));
    EXPECT_EQ(std::vector<std::string>({"/velmortools/gcstart", "/velmortools/gcdownload", "/velmortools/gcdownload",
                                        "/velmortools/gcupload", "/velmortools/gcupload", "/velmortools/gccomplete"}),
              Endpoints());

    // The next client-side cleanup of the vault replaces the unfinished session: its chunk 20
    // holds none of the stray bytes.
    disk.options["serversidegc"] = "0";
    scene.Run(disk);
    EXPECT_EQ(scene.Expected20(), disk.storage.Get(ChunkName(kVault, 20)).data);
    EXPECT_EQ(scene.Expected21(), disk.storage.Get(ChunkName(kVault, 21)).data);
    // No session was completed under the abandoned id, so a count of zero shows that the new start
    // for the same vault dropped it.
    EXPECT_EQ(0u, disk.OpenClientSideGCSessionCount());
}

TEST_F(VaultRelayTest, FailedServerStartFallsBackToTheClientUntilComplete)
{
    // Only the start is made to fail. The source chunks are put in the disk's own store, which is
    // where the client-side fallback reads them.
    relay.fake.SetRoutes(R"([{"prefix": "/velmortools/gcstart", "status": 500, "body": "down"}])");
    CleanupScene scene;
    disk.storage.Put(ChunkName(kVault, 10), scene.chunk10);
    disk.storage.Put(ChunkName(kVault, 11), scene.chunk11);
    scene.Run(disk);
    EXPECT_EQ(scene.Expected20(), disk.storage.Get(ChunkName(kVault, 20)).data);
    EXPECT_EQ(scene.Expected21(), disk.storage.Get(ChunkName(kVault, 21)).data);
    // After the refused start no other endpoint may be called, though gcstart itself may appear
    // more than once. The rest of the session stays on the client until GCComplete.
    for (const std::string& endpoint : Endpoints()) {
        EXPECT_EQ("/velmortools/gcstart", endpoint);
    }
    EXPECT_EQ(0u, disk.OpenClientSideGCSessionCount());
}

}  // namespace
