// The key file "0.key": its exact XML text and Base64 keys, and the disk password paths against
// the real S3 peer (Swift's S3 layer on 127.0.0.1), so that the crypt headers travel as object
// metadata and come back. The stored bytes are checked apart from the code under test: the
// cipher text is decrypted with a key derived by hand from the password and the stored salt.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <regex>
#include <string>

#include "CorvaneCrypt.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "KeyFileManager.h"
#include "KeyManager.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "VelmorEncoding.h"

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
    Manager(keys).SetBucketPassword("first", "second", true, &extra);
    EXPECT_EQ(contentKey, keys.GetEncryptionKey());
    EXPECT_FALSE(keys.IsFileNameEncryptionEnabled());  // an existing file keeps its flag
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

TEST_F(KeyFileSwiftTest, MissingKeyFileGivesNullAndLeavesTheKeyManagerAlone)
{
    KeyManager keys;
    keys.SetKeys("legacy", "configured", nullptr, false, nullptr);
    EXPECT_EQ(nullptr, Manager(keys).ReadKeyFile("pw"));
    Manager(keys).SetupKeyManager("pw");
    EXPECT_STREQ("configured", keys.GetEncryptionKey());
    EXPECT_STREQ("legacy", keys.GetLegacyKey());
    EXPECT_EQ(0, operations.Count());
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
