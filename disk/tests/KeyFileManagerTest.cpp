// The key file "0.key": its exact XML text and Base64 keys; a password change on a 2.0 disk
// whose storage answers "not found" for a key file it has, or loses the answer of the key
// file's write; and the disk password paths against the real S3 peer (Swift's S3 layer on
// 127.0.0.1), so that the crypt headers travel as object metadata and come back. The stored bytes are checked apart from the code under test: the
// cipher text is decrypted with a key derived by hand from the password and the stored salt.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "CacheDB.h"
#include "CorvaneCrypt.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "KeyFileManager.h"
#include "KeyManager.h"
#include "MemoryStorageRequest.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "VelmorEncoding.h"
#include "VelmorTime.h"

namespace {

using disktest::ThrownCode;

std::string MD5Bytes(const std::string& data)
{
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

// AES-256-CTR under the key material password + lower(salt), counter MD5(salt).
std::string DecryptAES(const std::string& password, const std::string& salt, const std::string& data)
{
    std::string lowerSalt = salt;
    for (char& c : lowerSalt) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    const std::string material = password + lowerSalt;
    const std::string d1 = MD5Bytes(material);
    const std::string key = d1 + MD5Bytes(d1 + material);
    const std::string counter = MD5Bytes(salt);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(context, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(counter.data()));
    std::string out(data.size(), '\0');
    int produced = 0;
    EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(&out[0]), &produced,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(context);
    return out;
}

// ---------------------------------------------------------------------------------------------
// XML form

TEST(AdvKeyFileTest, XMLTextIsExactAndReadsBack)
{
    AdvKeyFile keyFile;
    keyFile.m_EncryptionKey = "K<&>";
    keyFile.m_DecryptionKeys.Append("S");
    keyFile.m_DecryptionKeys.Append("");  // empty keys are not written
    keyFile.m_DecryptionKeys.Append("\xff\xfe");
    const char* expected = "<keyfile><encryptnewfiles>1</encryptnewfiles><encryptfilenames>0</encryptfilenames>"
                           "<encryptionkey>K&lt;&amp;></encryptionkey><decryptionkeys><value>S</value>"
                           "<value>BASE64://4=</value></decryptionkeys></keyfile>";
    EXPECT_STREQ(expected, keyFile.GetXMLFile());

    AdvKeyFile read;
    read.m_EncryptNewFiles = false;
    read.ParseFromXML(expected);
    EXPECT_TRUE(read.m_EncryptNewFiles);
    EXPECT_FALSE(read.m_EncryptFileNames);
    EXPECT_STREQ("K<&>", read.m_EncryptionKey);
    ASSERT_EQ(2, read.m_DecryptionKeys.Count());
    EXPECT_STREQ("S", *read.m_DecryptionKeys.GetAt(0));
    EXPECT_EQ(std::string("\xff\xfe"), read.m_DecryptionKeys.GetAt(1)->GetString());
    EXPECT_TRUE(read.HasDecryptionKey(CStr("\xff\xfe")));
    EXPECT_FALSE(read.HasDecryptionKey(CStr("\xff")));
}

TEST(AdvKeyFileTest, BinaryKeysRoundTripInBase64)
{
    const std::string binary("\x00\x01\x80\xc3\x28zz", 7);  // NUL, control, invalid UTF-8
    AdvKeyFile keyFile;
    keyFile.m_EncryptionKey = "k";
    keyFile.m_DecryptionKeys.Append(CStr());
    keyFile.m_DecryptionKeys.GetAt(0)->CoreAddChars(binary.data(), static_cast<unsigned>(binary.size()));
    keyFile.m_DecryptionKeys.Append("caf\xc3\xa9");  // valid UTF-8 stays text
    const CStr xml = keyFile.GetXMLFile();
    EXPECT_NE(-1, xml.Find("<value>BASE64:AAGAwyh6eg==</value><value>caf\xc3\xa9</value>"));
    AdvKeyFile read;
    read.ParseFromXML(xml);
    ASSERT_EQ(2, read.m_DecryptionKeys.Count());
    const CStr* back = read.m_DecryptionKeys.GetAt(0);
    EXPECT_EQ(binary, std::string(back->GetString(), back->GetLength()));
    EXPECT_STREQ("caf\xc3\xa9", *read.m_DecryptionKeys.GetAt(1));
}

// Keys that are valid UTF-8 yet would not come back from their XML text: one that looks like
// the Base64 form, one with a control character the parser refuses (the whole file would be
// unreadable), and carriage returns, which the XML escaping folds into the following line feed.
TEST(AdvKeyFileTest, KeysThatXMLTextWouldChangeReadBackUnchanged)
{
    AdvKeyFile keyFile;
    keyFile.m_EncryptionKey = "k\r\nk\r";
    keyFile.m_DecryptionKeys.Append("BASE64:QUJD");
    keyFile.m_DecryptionKeys.Append("a\x01" "b");
    keyFile.m_DecryptionKeys.Append("a\r\nb\r");
    const CStr xml = keyFile.GetXMLFile();
    EXPECT_STREQ("<keyfile><encryptnewfiles>1</encryptnewfiles><encryptfilenames>0</encryptfilenames>"
                 "<encryptionkey>k&#xD;&#xA;k&#xD;</encryptionkey><decryptionkeys>"
                 "<value>BASE64:QkFTRTY0OlFVSkQ=</value><value>BASE64:YQFi</value>"
                 "<value>a&#xD;&#xA;b&#xD;</value></decryptionkeys></keyfile>",
                 xml);

    AdvKeyFile read;
    read.ParseFromXML(xml);
    EXPECT_STREQ("k\r\nk\r", read.m_EncryptionKey);
    ASSERT_EQ(3, read.m_DecryptionKeys.Count());
    EXPECT_STREQ("BASE64:QUJD", *read.m_DecryptionKeys.GetAt(0));
    EXPECT_STREQ("a\x01" "b", *read.m_DecryptionKeys.GetAt(1));
    EXPECT_STREQ("a\r\nb\r", *read.m_DecryptionKeys.GetAt(2));
}

TEST(AdvKeyFileTest, ParsingKeepsDefaultsAddsKeysAndRejectsNonXML)
{
    AdvKeyFile keyFile;
    keyFile.m_DecryptionKeys.Append("present");
    keyFile.ParseFromXML("<keyfile><encryptfilenames>1</encryptfilenames><decryptionkeys><value>a</value><value/>"
                         "<other>b</other></decryptionkeys></keyfile>");
    EXPECT_TRUE(keyFile.m_EncryptNewFiles);
    EXPECT_TRUE(keyFile.m_EncryptFileNames);
    EXPECT_TRUE(keyFile.m_EncryptionKey.IsEmpty());
    ASSERT_EQ(3, keyFile.m_DecryptionKeys.Count());
    EXPECT_STREQ("a", *keyFile.m_DecryptionKeys.GetAt(1));
    EXPECT_STREQ("b", *keyFile.m_DecryptionKeys.GetAt(2));

    std::string message;
    EXPECT_EQ(xXMLParseFailed, ThrownCode([&] { keyFile.ParseFromXML("\x17\x99garbage"); }, &message));
    EXPECT_EQ(0u, message.find("Invalid key file: ")) << message;
}

TEST(AdvKeyFileTest, NewKeysAreRandomBase64Of32Bytes)
{
    const CStr first = AdvKeyFile::GenerateEncryptionKey();
    EXPECT_EQ(44u, first.GetLength());
    EXPECT_EQ(32u, Base64DecodeStr(first).GetLength());
    EXPECT_NE(first, AdvKeyFile::GenerateEncryptionKey());

    VelmorStringArray extra(50, 25);
    extra.Append("x1");
    std::unique_ptr<AdvKeyFile> created(AdvKeyFile::CreateNewKeyFile("secret", &extra, true));
    EXPECT_TRUE(created->m_EncryptNewFiles);
    EXPECT_TRUE(created->m_EncryptFileNames);
    EXPECT_EQ(44u, created->m_EncryptionKey.GetLength());
    ASSERT_EQ(2, created->m_DecryptionKeys.Count());
    EXPECT_STREQ("secret", *created->m_DecryptionKeys.GetAt(0));
    EXPECT_STREQ("x1", *created->m_DecryptionKeys.GetAt(1));
}

// ---------------------------------------------------------------------------------------------
// A password change on a 2.0 disk whose storage misbehaves

// The in-memory store with the two faults a password change must survive: reads of "0.key"
// answered "not found" although the object is there (a lagging or lost replica, a proxy), and a
// write of "0.key" that is stored but whose answer never arrives.
class KeyFileFaultStore : public MemoryStorageRequest {
public:
    // How many of the next reads of "0.key" answer 404; -1: every read.
    int notFoundReads = 0;
    // Writes of "0.key" are stored and then fail with a broken connection.
    bool loseWriteAnswer = false;

    // Runs before each read of "0.key", outside the store's lock: what another client does then.
    std::function<void()> beforeKeyFileRead;

    int64_t ReadFile(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                     void* context, int64_t rangeStart) override
    {
        if (strcmp(path, "0.key") == 0 && beforeKeyFileRead) {
            beforeKeyFileRead();
        }
        if (strcmp(path, "0.key") == 0 && notFoundReads != 0) {
            if (notFoundReads > 0) {
                --notFoundReads;
            }
            throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Not Found", 404, "", "");
        }
        return MemoryStorageRequest::ReadFile(path, onDataReceived, onHeaders, context, rangeStart);
    }
    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) override
    {
        int64_t result = MemoryStorageRequest::WriteFile(path, length, dataSource, sourceContext, wantModifiedTime,
                                                         extraHeaders, etagOut);
        if (loseWriteAnswer && strcmp(path, "0.key") == 0) {
            CV_THROW(xRecvDisconnected, "The answer of the write was lost");
        }
        return result;
    }

    // The journal's entries naming "0.key" from entry `from` on.
    std::vector<std::string> KeyFileSteps(size_t from)
    {
        std::vector<std::string> steps;
        std::vector<std::string> all = Journal();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].size() > 6 && all[i].compare(all[i].size() - 6, 6, " 0.key") == 0) {
                steps.push_back(all[i]);
            }
        }
        return steps;
    }
    int KeyFileWrites(size_t from)
    {
        int writes = 0;
        for (const std::string& step : KeyFileSteps(from)) {
            writes += step == "WriteFile 0.key" ? 1 : 0;
        }
        return writes;
    }
};

class KeyFileChangeTest : public ::testing::Test {
protected:
    static void ShortSleep(unsigned int) {}

    void SetUp() override { previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep); }
    void TearDown() override { SetThreadSleepFunctionForTesting(previousSleep); }

    // A client of the store opened with `password` as the disk's "encryptionKey".
    std::unique_ptr<disktest::AdvTestDisk> Open(const char* password)
    {
        folders.emplace_back(new testutil::TempDir());
        std::unique_ptr<disktest::AdvTestDisk> disk(new disktest::AdvTestDisk(&store));
        disk->Disk()->archiveFlag.value = 0;
        disk->Disk()->encryptionKey.value = password;
        disk->Configure(folders.back()->Path());
        return disk;
    }

    static void Write(CorvaneAPI& disk, const char* path, const std::string& data)
    {
        disktest::TextSupplier supplier(data);
        disk.WriteFile(path, static_cast<int64_t>(data.size()), &disktest::TextSupplier::Supply, &supplier, false,
                       false, nullptr, nullptr, nullptr, 0, nullptr);
    }
    static std::string Read(CorvaneAPI& disk, const char* path)
    {
        disktest::TextCollector collector;
        disk.ReadFile(path, &disktest::TextCollector::Collect, &collector, false, true, 0);
        return collector.text;
    }

    // A disk with the password "old pw" and two files encrypted under its content key.
    void MakeEncryptedDisk()
    {
        std::unique_ptr<disktest::AdvTestDisk> writer = Open("");
        writer->SetBucketPassword("", "old pw", false, nullptr);
        writer->CreateDirectory("/docs", 0);
        Write(*writer, "/a.txt", "alpha");
        Write(*writer, "/docs/b.bin", std::string(5000, 'b'));
        contentKey = writer->GetKeyManager()->GetEncryptionKey();
        keyFileBefore = store.Get("0.key");
        for (const std::string& name : store.Names()) {
            if (name.compare(0, 6, "FILES/") == 0) {
                ASSERT_NE(std::string::npos, store.Get(name).headers.find("x-amz-meta-crypt: aes_salted_"));
            }
        }
        store.ResetCalls();
    }

    // Only `password` opens the disk, and every file reads back.
    void ExpectDiskOpensWith(const char* password, const char* refused)
    {
        std::unique_ptr<disktest::AdvTestDisk> reader = Open(password);
        EXPECT_EQ(contentKey, reader->GetKeyManager()->GetEncryptionKey());
        EXPECT_EQ("alpha", Read(*reader, "/a.txt"));
        EXPECT_EQ(std::string(5000, 'b'), Read(*reader, "/docs/b.bin"));
        EXPECT_EQ(xIncorrectBucketPassword, disktest::ThrownCode([&] { Open(refused); })) << refused;
    }

    ThreadSleepFunction previousSleep = nullptr;
    std::vector<std::unique_ptr<testutil::TempDir>> folders;
    KeyFileFaultStore store;
    CStr contentKey;
    MemoryStorageRequest::Object keyFileBefore;
};

struct NotFoundCase {
    const char* label;
    int notFoundReads;
    // The change runs on a disk object that was not opened with the key file (the scratch disk
    // of a change on a disk that is not running, whose own opening met the same "not found").
    bool scratchKeyManager;
};

class KeyFileNotFoundTest : public KeyFileChangeTest, public ::testing::WithParamInterface<NotFoundCase> {};

TEST_P(KeyFileNotFoundTest, ChangeFailsAndLeavesTheKeyFileAndEveryFileReadable)
{
    const NotFoundCase& c = GetParam();
    MakeEncryptedDisk();
    std::unique_ptr<disktest::AdvTestDisk> disk = Open("old pw");
    const size_t mark = store.Journal().size();
    store.notFoundReads = c.notFoundReads;
    std::string message;
    int code = 0;
    KeyManager scratch;
    if (c.scratchKeyManager) {
        KeyFileManager manager(&scratch, "", nullptr, &store, "x-amz-meta-");
        code = disktest::ThrownCode([&] { manager.SetBucketPassword("old pw", "new pw", false, nullptr); }, &message);
        EXPECT_FALSE(scratch.HasEncryptionKey());
    } else {
        code = disktest::ThrownCode([&] { disk->SetBucketPassword("old pw", "new pw", false, nullptr); }, &message);
        EXPECT_EQ(contentKey, disk->GetKeyManager()->GetEncryptionKey());
    }
    store.notFoundReads = 0;
    EXPECT_EQ(xFileNotFound, code);
    EXPECT_NE(std::string::npos, message.find("the password was not changed")) << message;
    EXPECT_EQ(0, store.KeyFileWrites(mark));
    const MemoryStorageRequest::Object after = store.Get("0.key");
    EXPECT_EQ(keyFileBefore.data, after.data);
    EXPECT_EQ(keyFileBefore.headers, after.headers);
    ExpectDiskOpensWith("old pw", "new pw");
}

INSTANTIATE_TEST_SUITE_P(Reads, KeyFileNotFoundTest,
                         ::testing::Values(NotFoundCase{"OneLaggingReadOnTheRunningDisk", 1, false},
                                           NotFoundCase{"OneLaggingReadOnAScratchDisk", 1, true},
                                           NotFoundCase{"EveryReadOnTheRunningDisk", -1, false},
                                           NotFoundCase{"EveryReadOnAScratchDisk", -1, true}),
                         [](const ::testing::TestParamInfo<NotFoundCase>& info) { return info.param.label; });

// Opening a disk with its password while the key file answers "not found" (a lagging replica
// once, or every time) neither opens the disk without its key nor gives it a second key.
TEST_F(KeyFileChangeTest, OpeningWithoutAReadableKeyFileFailsAndWritesNothing)
{
    MakeEncryptedDisk();
    for (int notFoundReads : {1, -1}) {
        SCOPED_TRACE(notFoundReads);
        const size_t mark = store.Journal().size();
        store.notFoundReads = notFoundReads;
        std::string message;
        EXPECT_EQ(xFileNotFound, disktest::ThrownCode([&] { Open("old pw"); }, &message));
        store.notFoundReads = 0;
        EXPECT_NE(std::string::npos, message.find("the disk was not opened")) << message;
        EXPECT_EQ(0, store.KeyFileWrites(mark));
        EXPECT_EQ(keyFileBefore.data, store.Get("0.key").data);
        const std::vector<std::string> journal = store.Journal();
        for (size_t i = mark; i < journal.size(); ++i) {
            EXPECT_NE(0u, journal[i].rfind("WriteFile", 0)) << journal[i];
        }
    }
    ExpectDiskOpensWith("old pw", "new pw");
}

// Two clients open the same empty disk with its password at the same moment: the one whose key
// file is overwritten takes up the stored one, so both write under one key.
TEST_F(KeyFileChangeTest, TwoClientsOpeningAnEmptyDiskAtOnceShareOneKey)
{
    KeyManager other;
    bool raced = false;
    store.beforeKeyFileRead = [&] {
        // Once ours is stored, the other client's key file lands.
        if (raced || store.KeyFileWrites(0) != 1) {
            return;
        }
        raced = true;
        std::unique_ptr<AdvKeyFile> theirs(AdvKeyFile::CreateNewKeyFile("", nullptr, false));
        KeyFileManager theirManager(&other, "", nullptr, &store, "x-amz-meta-");
        theirManager.WriteKeyFile(theirs.get(), "pw");
        theirManager.SetupKeyManagerFromKeyFile(theirs.get());
    };
    std::unique_ptr<disktest::AdvTestDisk> disk = Open("pw");
    store.beforeKeyFileRead = nullptr;
    ASSERT_TRUE(raced);
    EXPECT_TRUE(other.HasEncryptionKey());
    EXPECT_EQ(other.GetEncryptionKey(), disk->GetKeyManager()->GetEncryptionKey());
}

TEST_F(KeyFileChangeTest, KeyFileIsCreatedOnlyWhenNothingOnTheDiskNeedsOne)
{
    {
        std::unique_ptr<disktest::AdvTestDisk> writer = Open("");
        Write(*writer, "/plain.txt", "written without password");
    }
    // A vault database written under a content key is enough to refuse a new key.
    store.Put("BACKUPS/6d1a7b0c-vault/CHUNKS/0000000001", "chunk bytes");
    store.Put("BACKUPS/6d1a7b0c-vault/DB/0000000001", "database",
              "x-amz-meta-crypt: aes_salted_0000000100112233445566778899aabbccddeeff\r\n"
              "x-amz-meta-crypt-salt: 00112233445566778899aabbccddeeff\r\n");
    KeyManager keys;
    KeyFileManager manager(&keys, "", nullptr, &store, "x-amz-meta-");
    EXPECT_EQ(xFileNotFound, disktest::ThrownCode([&] { manager.SetBucketPassword("", "pw", true, nullptr); }));
    EXPECT_FALSE(store.Has("0.key"));

    // Plain content objects, an unencrypted database and chunks need no key: the key file is made.
    store.Put("BACKUPS/6d1a7b0c-vault/DB/0000000001", "database");
    const size_t mark = store.Journal().size();
    manager.SetBucketPassword("", "pw", true, nullptr);
    ASSERT_TRUE(store.Has("0.key"));
    EXPECT_TRUE(keys.HasEncryptionKey());
    EXPECT_FALSE(keys.IsFileNameEncryptionEnabled());  // the disk already had "0.dir"
    // Two reads of the key file before it was written.
    EXPECT_EQ((std::vector<std::string>{"ReadFile 0.key", "ReadFile 0.key", "WriteFile 0.key"}),
              store.KeyFileSteps(mark));

    std::unique_ptr<disktest::AdvTestDisk> reader = Open("pw");
    EXPECT_EQ("written without password", Read(*reader, "/plain.txt"));
    Write(*reader, "/new.txt", "encrypted now");
    EXPECT_EQ("encrypted now", Read(*reader, "/new.txt"));
}

TEST_F(KeyFileChangeTest, LostAnswerOfAStoredKeyFileIsNoFailure)
{
    MakeEncryptedDisk();
    std::unique_ptr<disktest::AdvTestDisk> disk = Open("old pw");
    const size_t mark = store.Journal().size();
    store.loseWriteAnswer = true;
    disk->SetBucketPassword("old pw", "new pw", false, nullptr);
    store.loseWriteAnswer = false;
    EXPECT_EQ(1, store.KeyFileWrites(mark));
    EXPECT_EQ(contentKey, disk->GetKeyManager()->GetEncryptionKey());
    ExpectDiskOpensWith("new pw", "old pw");

    // The same when the key file is made.
    KeyFileFaultStore empty;
    empty.loseWriteAnswer = true;
    KeyManager keys;
    KeyFileManager manager(&keys, "", nullptr, &empty, "x-amz-meta-");
    manager.SetBucketPassword("", "pw", false, nullptr);
    empty.loseWriteAnswer = false;
    EXPECT_TRUE(keys.HasEncryptionKey());
    KeyManager reread;
    KeyFileManager(&reread, "", nullptr, &empty, "x-amz-meta-").SetupKeyManager("pw");
    EXPECT_EQ(keys.GetEncryptionKey(), reread.GetEncryptionKey());
}

TEST_F(KeyFileChangeTest, RefusedWriteKeepsTheOldPassword)
{
    MakeEncryptedDisk();
    std::unique_ptr<disktest::AdvTestDisk> disk = Open("old pw");
    store.beforeOperation = [](const std::string& operation, const std::string& name) {
        if (operation == "WriteFile" && name == "0.key") {
            CV_THROW(xConnectFailed, "The write was refused by the test");
        }
    };
    EXPECT_EQ(xConnectFailed, disktest::ThrownCode([&] { disk->SetBucketPassword("old pw", "new pw", false, nullptr); }));
    store.beforeOperation = nullptr;
    EXPECT_EQ(keyFileBefore.data, store.Get("0.key").data);
    ExpectDiskOpensWith("old pw", "new pw");
}

// Set-up programs open a new disk with its password first, which gives it a key file without
// encrypted names; the encrypted names they ask for next must still be taken up, and never once
// an entry is named under the key file (its name is then stored in plain).
TEST_F(KeyFileChangeTest, EncryptedNamesAskedForAfterTheFirstOpeningAreTakenUpUntilAnEntryIsNamed)
{
    {
        std::unique_ptr<disktest::AdvTestDisk> disk = Open("pw");
        ASSERT_TRUE(store.Has("0.key"));
        ASSERT_FALSE(disk->GetKeyManager()->IsFileNameEncryptionEnabled());
        disk->SetBucketPassword("pw", "pw", true, nullptr);
        EXPECT_TRUE(disk->GetKeyManager()->IsFileNameEncryptionEnabled());
        disk->CreateDirectory("/folder-QX7", 0);
        Write(*disk, "/folder-QX7/name-QX7.txt", "named");
    }
    for (const std::string& name : store.Names()) {
        EXPECT_EQ(std::string::npos, name.find("QX7")) << name;
    }
    std::unique_ptr<disktest::AdvTestDisk> reader = Open("pw");
    EXPECT_TRUE(reader->GetKeyManager()->IsFileNameEncryptionEnabled());
    EXPECT_EQ("named", Read(*reader, "/folder-QX7/name-QX7.txt"));

    // An entry named in plain before anything listed the root (no "0.dir" yet) keeps the names
    // plain, so that it stays readable.
    KeyFileFaultStore named;
    KeyManager keys;
    KeyFileManager manager(&keys, "", nullptr, &named, "x-amz-meta-");
    manager.SetupKeyManager("pw");
    named.Put("ROOT/0a1b2c3d/file/plain.txt/5/0", "");
    manager.SetBucketPassword("pw", "pw", true, nullptr);
    EXPECT_FALSE(keys.IsFileNameEncryptionEnabled());
}

int64_t laterClock = 0;
int64_t LaterClock()
{
    return laterClock;
}

// A change whose key file write was cut may be carried out by the store at any later moment;
// landing after a further change it would put the abandoned password back. No other change is
// made while it can still land; the cut change itself may be made again.
TEST_F(KeyFileChangeTest, AKeyFileWriteThatMayStillLandHoldsBackOtherChangesUntilItCanNoLonger)
{
    MemoryStorageRequest memory;
    FaultInjectingStorageRequest faulty(memory);
    auto opens = [&](const char* password) {
        KeyManager keys;
        KeyFileManager reader(&keys, "", nullptr, &faulty, "x-amz-meta-");
        return disktest::ThrownCode([&] { reader.SetupKeyManager(password); }) == 0;
    };
    auto change = [&](const char* from, const char* to) {
        KeyManager keys;
        KeyFileManager manager(&keys, "", nullptr, &faulty, "x-amz-meta-");
        manager.SetDiskName("late-key-file-disk");
        return disktest::ThrownCode([&] { manager.SetBucketPassword(from, to, false, nullptr); });
    };
    ASSERT_EQ(0, change("", "first"));

    // The change's write (its second call, after the read) is cut and held back by the store;
    // the change writes once more and succeeds.
    faulty.Arm(FaultInjectingStorageRequest::Fault::ApplyHeld, 2);
    ASSERT_EQ(0, change("first", "second"));
    ASSERT_TRUE(faulty.Fired());
    faulty.Disarm();
    EXPECT_TRUE(opens("second"));

    EXPECT_EQ(xFailed, change("second", "third"));
    EXPECT_EQ(0, change("second", "second"));  // the held write itself once more
    EXPECT_TRUE(opens("second"));
    EXPECT_FALSE(opens("third"));

    // The held write lands; once it no longer can, the change goes through and stays.
    ASSERT_TRUE(faulty.ApplyLateChange());
    EXPECT_TRUE(opens("second"));
    laterClock = Now() + 601;
    const NowFunction previous = SetNowFunctionForTesting(&LaterClock);
    EXPECT_EQ(0, change("second", "third"));
    SetNowFunctionForTesting(previous);
    EXPECT_TRUE(opens("third"));
    EXPECT_FALSE(opens("second"));
}

// The record of such a write outlives the process: a service started again (nothing of the
// earlier process in memory, the disk's cache database kept) still holds back another change
// while the write can land, and lets it through once it no longer can.
TEST_F(KeyFileChangeTest, TheRecordOfAKeyFileWriteThatMayStillLandOutlivesARestart)
{
    MemoryStorageRequest memory;
    FaultInjectingStorageRequest faulty(memory);
    testutil::TempDir folder;
    const std::string databasePath = folder.Path() + "/cache.db";
    std::unique_ptr<CacheDB> record;
    auto start = [&] {
        KeyFileManager::ForgetWritesThatMayLandForTesting();
        record.reset(new CacheDB(false));
        record->Open(databasePath.c_str());
    };
    auto change = [&](const char* from, const char* to) {
        KeyManager keys;
        KeyFileManager manager(&keys, "", nullptr, &faulty, "x-amz-meta-");
        manager.SetDiskName("restarted-key-file-disk");
        manager.SetWriteRecord(record.get());
        return disktest::ThrownCode([&] { manager.SetBucketPassword(from, to, false, nullptr); });
    };
    start();
    ASSERT_EQ(0, change("", "first"));
    faulty.Arm(FaultInjectingStorageRequest::Fault::ApplyHeld, 2);
    ASSERT_EQ(0, change("first", "second"));
    ASSERT_TRUE(faulty.Fired());
    faulty.Disarm();

    start();
    EXPECT_EQ(xFailed, change("second", "third"));
    EXPECT_EQ(0, change("second", "second"));
    ASSERT_TRUE(faulty.ApplyLateChange());

    start();
    laterClock = Now() + 601;
    const NowFunction previous = SetNowFunctionForTesting(&LaterClock);
    EXPECT_EQ(0, change("second", "third"));
    SetNowFunctionForTesting(previous);
    KeyManager keys;
    KeyFileManager reader(&keys, "", nullptr, &faulty, "x-amz-meta-");
    EXPECT_EQ(0, disktest::ThrownCode([&] { reader.SetupKeyManager("third"); }));
    KeyFileManager::ForgetWritesThatMayLandForTesting();
}

// ---------------------------------------------------------------------------------------------
// Against the S3 peer

class KeyFileSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        peerS3.Configure(s3);
        peerS3.NewBucket(s3, corvane_test::SwiftPeer::UniqueName("keyfile"));
    }
    void TearDown() override { peerS3.Close(); }

    KeyFileManager Manager(KeyManager& keys)
    {
        return KeyFileManager(&keys, Peer().s3SecretKey.c_str(), &operations, &s3, "x-amz-meta-");
    }

    // The stored bytes of "0.key", as the storage holds them.
    std::string StoredBytes()
    {
        std::string data;
        s3.ReadFile(
            "0.key",
            [](const char* piece, int length, const HTTPDataReceivedContext& context) {
                static_cast<std::string*>(context.userData)->append(piece, static_cast<size_t>(length));
            },
            nullptr, &data, 0);
        return data;
    }

    // The crypt headers of "0.key" as the storage returns them: (hash, salt), empty when absent.
    std::pair<std::string, std::string> CryptHeaders()
    {
        const std::string headers = s3.GetFileHeaders("0.key").GetString();
        std::smatch crypt, salt;
        std::regex cryptLine("x-amz-meta-crypt: *aes_salted_([0-9a-f]{40})\r\n", std::regex::icase);
        std::regex saltLine("x-amz-meta-crypt-salt: *([0-9a-f]{32})\r\n", std::regex::icase);
        std::pair<std::string, std::string> found;
        if (std::regex_search(headers, crypt, cryptLine)) {
            found.first = crypt[1];
        }
        if (std::regex_search(headers, salt, saltLine)) {
            found.second = salt[1];
        }
        return found;
    }

    corvane_test::SwiftS3Session peerS3;
    S3Request s3;
    ActiveOperationList operations;
};

TEST_F(KeyFileSwiftTest, PasswordEncryptsTheKeyFileAndOnlyThatPasswordOpensIt)
{
    KeyManager keys;
    VelmorStringArray extra(50, 25);
    extra.Append("extra-key");
    Manager(keys).SetBucketPassword(nullptr, "pw-one", false, &extra);
    const CStr contentKey = keys.GetEncryptionKey();
    ASSERT_EQ(44u, contentKey.GetLength());
    EXPECT_FALSE(keys.IsFileNameEncryptionEnabled());
    EXPECT_EQ(0, operations.Count());

    // The headers came back from the storage; the hash names the password.
    const auto [hash, salt] = CryptHeaders();
    ASSERT_EQ(40u, hash.size());
    ASSERT_EQ(32u, salt.size());
    KeyManager passwordOnly;
    passwordOnly.SetKeys("", "pw-one", nullptr, false, nullptr);
    EXPECT_STREQ("pw-one", passwordOnly.GetKeyFromKeyHash(hash.c_str()));
    const std::string expectedXML =
        "<keyfile><encryptnewfiles>1</encryptnewfiles><encryptfilenames>0</encryptfilenames>"
        "<encryptionkey>" +
        std::string(contentKey) + "</encryptionkey><decryptionkeys><value>" + Peer().s3SecretKey +
        "</value><value>extra-key</value></decryptionkeys></keyfile>";
    const std::string stored = StoredBytes();
    EXPECT_NE(expectedXML, stored);
    EXPECT_EQ(expectedXML, DecryptAES("pw-one", salt, stored));

    std::unique_ptr<AdvKeyFile> read(Manager(keys).ReadKeyFile("pw-one"));
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(contentKey, read->m_EncryptionKey);

    for (const char* wrong : {"pw-two", "", "PW-ONE"}) {
        std::string message;
        EXPECT_EQ(xIncorrectBucketPassword, ThrownCode([&] { delete Manager(keys).ReadKeyFile(wrong); }, &message))
            << wrong;
        EXPECT_EQ("The online disk password is incorrect", message);
    }
    EXPECT_EQ(xIncorrectBucketPassword,
              ThrownCode([&] { Manager(keys).SetBucketPassword("pw-two", "pw-three", false, nullptr); }));
}

TEST_F(KeyFileSwiftTest, ChangingOrRemovingThePasswordKeepsTheKeys)
{
    KeyManager keys;
    Manager(keys).SetBucketPassword("", "first", false, nullptr);
    const CStr contentKey = keys.GetEncryptionKey();
    const std::string firstSalt = CryptHeaders().second;

    VelmorStringArray extra(50, 25);
    extra.Append("added-later");
    s3.UploadEmptyFile("0.dir", false);  // entries are named already
    Manager(keys).SetBucketPassword("first", "second", true, &extra);
    EXPECT_EQ(contentKey, keys.GetEncryptionKey());
    EXPECT_FALSE(keys.IsFileNameEncryptionEnabled());  // the file keeps its flag: the names stay readable
    EXPECT_NE(firstSalt, CryptHeaders().second);       // a new salt at every write
    EXPECT_EQ(xIncorrectBucketPassword, ThrownCode([&] { delete Manager(keys).ReadKeyFile("first"); }));

    // Without password: stored in plain, new objects unencrypted, old ones still readable.
    Manager(keys).SetBucketPassword("second", "", false, nullptr);
    EXPECT_EQ(std::make_pair(std::string(), std::string()), CryptHeaders());
    EXPECT_EQ("<keyfile><encryptnewfiles>0</encryptnewfiles><encryptfilenames>0</encryptfilenames><encryptionkey>" +
                  std::string(contentKey) + "</encryptionkey><decryptionkeys><value>" + Peer().s3SecretKey +
                  "</value><value>added-later</value></decryptionkeys></keyfile>",
              StoredBytes());
    for (const char* password : {"", "any password"}) {
        KeyManager fresh;
        Manager(fresh).SetupKeyManager(password);
        EXPECT_TRUE(fresh.GetEncryptionKey().IsEmpty()) << password;
        const CStr hash = fresh.CreateSaltedKeyHash(99, contentKey, false);
        EXPECT_EQ(contentKey, fresh.GetKeyFromKeyHash(hash)) << password;
        EXPECT_EQ(CStr("added-later"), fresh.GetKeyFromKeyHash(fresh.CreateSaltedKeyHash(5, "added-later", true)));
    }

    // A password set again encrypts new objects under the same key.
    Manager(keys).SetBucketPassword("ignored", "third", false, nullptr);
    EXPECT_EQ(contentKey, keys.GetEncryptionKey());
}

TEST_F(KeyFileSwiftTest, MissingKeyFileIsMadeOnlyForADiskWithAPassword)
{
    // Without password the disk stays as it is: nothing encrypted, no key file.
    KeyManager keys;
    keys.SetKeys("legacy", "configured", nullptr, false, nullptr);
    EXPECT_EQ(nullptr, Manager(keys).ReadKeyFile("pw"));
    Manager(keys).SetupKeyManager("");
    EXPECT_STREQ("configured", keys.GetEncryptionKey());
    EXPECT_STREQ("legacy", keys.GetLegacyKey());
    EXPECT_EQ(-1, s3.GetLastModifiedTime("0.key", nullptr, nullptr));

    // With a password the empty disk gets a key file under it, and the key manager its new key.
    KeyManager opened;
    Manager(opened).SetupKeyManager("pw");
    const CStr contentKey = opened.GetEncryptionKey();
    ASSERT_EQ(44u, contentKey.GetLength());
    const auto [hash, salt] = CryptHeaders();
    ASSERT_EQ(40u, hash.size());
    EXPECT_EQ("<keyfile><encryptnewfiles>1</encryptnewfiles><encryptfilenames>0</encryptfilenames>"
              "<encryptionkey>" +
                  std::string(contentKey) + "</encryptionkey><decryptionkeys><value>" + Peer().s3SecretKey +
                  "</value></decryptionkeys></keyfile>",
              DecryptAES("pw", salt, StoredBytes()));
    // The next opening reads that file and keeps the key.
    KeyManager again;
    Manager(again).SetupKeyManager("pw");
    EXPECT_EQ(contentKey, again.GetEncryptionKey());
    EXPECT_EQ(xIncorrectBucketPassword, ThrownCode([&] {
                  KeyManager other;
                  Manager(other).SetupKeyManager("other");
              }));
}

TEST_F(KeyFileSwiftTest, FileNameEncryptionOnlyForADiskWithoutRootPointer)
{
    {
        KeyManager keys;
        Manager(keys).SetBucketPassword("", "pw", true, nullptr);
        EXPECT_TRUE(keys.IsFileNameEncryptionEnabled());
        std::unique_ptr<AdvKeyFile> read(Manager(keys).ReadKeyFile("pw"));
        ASSERT_NE(nullptr, read);
        EXPECT_TRUE(read->m_EncryptFileNames);
    }
    s3.DeleteFile("0.key");
    s3.UploadEmptyFile("0.dir", false);
    KeyManager keys;
    Manager(keys).SetBucketPassword("", "pw", true, nullptr);
    EXPECT_FALSE(keys.IsFileNameEncryptionEnabled());
    std::unique_ptr<AdvKeyFile> read(Manager(keys).ReadKeyFile("pw"));
    ASSERT_NE(nullptr, read);
    EXPECT_FALSE(read->m_EncryptFileNames);
}

// A key file missing beside an encrypted file (a replica that lost it) is not replaced by one
// with a new key; the crypt headers are found as the real storage returns them.
TEST_F(KeyFileSwiftTest, MissingKeyFileBesideEncryptedFilesIsNotReplaced)
{
    KeyManager keys;
    Manager(keys).SetBucketPassword(nullptr, "pw", false, nullptr);
    {
        ActiveOperation operation(&operations, Write, "/file.bin");
        CStr headers;
        WriteSetupEncryption(true, nullptr, headers, &operation, nullptr, nullptr, &keys, "x-amz-meta-");
        const std::string plain = "encrypted under the content key";
        struct Source {
            const std::string* data;
            static bool Read(char* buffer, int* produced, int capacity, void* context)
            {
                const std::string& data = *static_cast<Source*>(context)->data;
                *produced = static_cast<int>(std::min(data.size(), static_cast<size_t>(capacity)));
                memcpy(buffer, data.data(), static_cast<size_t>(*produced));
                return true;
            }
        } source{&plain};
        WriteFileUserData write;
        write.m_DataCallback = Source::Read;
        write.m_UserData = &source;
        write.m_Operation = &operation;
        s3.WriteFile("FILES/0123456789abcdef0123456789abcdef/0", static_cast<int64_t>(plain.size()),
                     OnNetworkWriteFileGetData, &write, false, headers, nullptr);
    }
    s3.DeleteFile("0.key");

    // Opening with the password neither proceeds without a key nor makes a new one.
    KeyManager opening;
    std::string openMessage;
    EXPECT_EQ(xFileNotFound, ThrownCode([&] { Manager(opening).SetupKeyManager("pw"); }, &openMessage));
    EXPECT_NE(std::string::npos, openMessage.find("the disk was not opened")) << openMessage;
    EXPECT_FALSE(opening.HasEncryptionKey());
    EXPECT_EQ(-1, s3.GetLastModifiedTime("0.key", nullptr, nullptr));

    KeyManager scratch;
    std::string message;
    EXPECT_EQ(xFileNotFound,
              ThrownCode([&] { Manager(scratch).SetBucketPassword("pw", "new pw", false, nullptr); }, &message));
    EXPECT_NE(std::string::npos, message.find("the password was not changed")) << message;
    EXPECT_EQ(-1, s3.GetLastModifiedTime("0.key", nullptr, nullptr));

    // Without the encrypted file nothing needs the old key: a new key file is made.
    s3.DeleteFile("FILES/0123456789abcdef0123456789abcdef/0");
    Manager(scratch).SetBucketPassword("pw", "new pw", false, nullptr);
    EXPECT_TRUE(scratch.HasEncryptionKey());
    EXPECT_NE(keys.GetEncryptionKey(), scratch.GetEncryptionKey());
}

// A file uploaded through the crypt callbacks comes back plain through them, while the storage
// holds cipher text of the same size.
TEST_F(KeyFileSwiftTest, EncryptedObjectTravelsWithItsHeaders)
{
    KeyManager keys;
    keys.SetKeys(Peer().s3SecretKey.c_str(), "disk-key", nullptr, false, nullptr);
    std::string plain(5000, '\0');
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<char>((i * 31) ^ (i >> 3));
    }
    struct Source {
        const std::string* data;
        size_t at;
        static bool Read(char* buffer, int* produced, int capacity, void* context)
        {
            Source& self = *static_cast<Source*>(context);
            size_t count = std::min(self.data->size() - self.at, static_cast<size_t>(capacity));
            memcpy(buffer, self.data->data() + self.at, count);
            self.at += count;
            *produced = static_cast<int>(count);
            return true;
        }
    } source{&plain, 0};
    {
        ActiveOperation operation(&operations, Write, "/file.bin");
        CStr headers;
        WriteSetupEncryption(true, nullptr, headers, &operation, nullptr, nullptr, &keys, "x-amz-meta-");
        WriteFileUserData write;
        write.m_DataCallback = Source::Read;
        write.m_UserData = &source;
        write.m_Operation = &operation;
        s3.WriteFile("FILES/1/0", static_cast<int64_t>(plain.size()), OnNetworkWriteFileGetData, &write, false, headers,
                     nullptr);
    }
    std::string readBack;
    ActiveOperation operation(&operations, Read, "/file.bin");
    ReadFileUserData read;
    read.m_DataCallback = [](const char* piece, int length, const HTTPDataReceivedContext& context) {
        static_cast<std::string*>(context.userData)->append(piece, static_cast<size_t>(length));
    };
    read.m_UserData = &readBack;
    read.m_Operation = &operation;
    read.m_KeyManager = &keys;
    read.m_MetadataPrefix = "x-amz-meta-";
    s3.ReadFile("FILES/1/0", OnNetworkReadData, OnNetworkReadHeader, &read, 0);
    EXPECT_EQ(plain, readBack);
    EXPECT_EQ(CryptAES256CTR, operation.GetCryptType());
    EXPECT_EQ(32u, read.m_Etag.GetLength());
}

}  // namespace
