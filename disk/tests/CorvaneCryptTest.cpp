// Per-object encryption: key hashes and key lookup, the two stream ciphers of ActiveOperation,
// WriteSetupEncryption and the transfer callbacks. Expected cipher texts are computed apart from
// the code under test: literal bytes made with the openssl tool, and for random data the keys
// derived by hand from MD5 and run through the crypto library (AES) or a textbook RC4.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "CorvaneCrypt.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "KeyManager.h"
#include "VelmorEncoding.h"

namespace {

using disktest::ThrownCode;

// Returns the 16 raw digest bytes, not hex text, because callers join them into key material or
// use them directly as a counter block. Two results joined give the 32 bytes that AES-256 takes.
std::string MD5Bytes(const std::string& data)
{
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

// The cast to unsigned char matters for salts with bytes above 0x7f: tolower has undefined
// behaviour for negative values other than EOF, which a signed char would produce.
std::string Lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Goes through GetHexString, whose digits are compared directly with the lower-case literals
// below, so those comparisons depend on its letter case too.
std::string Hex(const std::string& bytes)
{
    return GetHexString(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))
        .GetString();
}

// AES-256-CTR with key MD5(m) | MD5(MD5(m) | m), m = key + lower(salt), counter MD5(salt).
std::string ExpectedAES(const std::string& key, const std::string& salt, const std::string& data)
{
    // Only the key uses the lower-cased salt; the counter below hashes the salt as given. For key
    // "key-1" and salt "SaltABC" the material is "key-1saltabc", while the counter is
    // MD5("SaltABC").
    const std::string material = key + Lower(salt);
    const std::string d1 = MD5Bytes(material);
    const std::string aesKey = d1 + MD5Bytes(d1 + material);
    const std::string counter = MD5Bytes(salt);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(aesKey.data()),
                       reinterpret_cast<const unsigned char*>(counter.data()));
    // Counter mode is a stream mode, so the output has exactly the input's length. A single update
    // call delivers all of it, with no padding and no final block.
    std::string out(data.size(), '\0');
    int produced = 0;
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(&out[0]), &produced,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(context);
    return out;
}

// Textbook RC4 under MD5(key + lower(salt)).
std::string ExpectedRC4(const std::string& key, const std::string& salt, const std::string& data)
{
    // RC4 takes one 16-byte digest as its key, not the 32-byte chain used for AES, and it has no
    // counter. Salts that differ only in case therefore give the same RC4 stream.
    const std::string rc4Key = MD5Bytes(key + Lower(salt));
    unsigned char s[256];
    for (int i = 0; i < 256; ++i) {
        s[i] = static_cast<unsigned char>(i);
    }
    // Key scheduling: the 16 key bytes repeat across the 256 steps, so step 16 uses rc4Key[0]
    // again. The cast keeps key bytes above 0x7f from being added as negative numbers.
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + static_cast<unsigned char>(rc4Key[i % rc4Key.size()])) & 0xff;
        std::swap(s[i], s[j]);
    }
    std::string out(data);
    // Both indices are masked to 0..255 before each use. The output is the input XORed with the
    // key stream, so this one function serves as the expectation for encrypting and for
    // decrypting.
    for (size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        out[n] = static_cast<char>(out[n] ^ s[(s[i] + s[j]) & 0xff]);
    }
    return out;
}

// The standard fixes the output sequence of mt19937 for a given seed, so the same count and seed
// give the same bytes on each run and a failure can be repeated.
std::string RandomBytes(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(count, '\0');
    for (char& c : out) {
        c = static_cast<char>(random() & 0xff);
    }
    return out;
}

// Runs `data` through the operation's cipher in pieces of the given sizes (the rest at the end).
std::string Transform(ActiveOperation& operation, std::string data, const std::vector<size_t>& pieces)
{
    // Position in `data`, which was taken by value: the cipher works in place on this copy and the
    // caller's string stays as it was.
    size_t at = 0;
    for (size_t piece : pieces) {
        // Decrypt is used even where a test wants cipher text. Both ciphers XOR a key stream, so
        // the same call turns plain text into cipher text and back, and results can be compared
        // with ExpectedAES or ExpectedRC4 either way.
        operation.Decrypt(&data[at], static_cast<int>(piece));
        at += piece;
    }
    // With splits from RandomSplits nothing is left at this point, so the operation also gets a
    // call of length 0, which must not fail or change any byte.
    operation.Decrypt(&data[at], static_cast<int>(data.size() - at));
    return data;
}

// Returns piece sizes from 0 to 39 that add up to exactly `total`. Zero-length pieces are kept on
// purpose of coverage: a cipher or callback must cope with an empty call in mid-stream.
std::vector<size_t> RandomSplits(size_t total, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<size_t> pieces;
    size_t used = 0;
    while (used < total) {
        // The minimum trims the last piece: with 17 bytes left and a draw of 30, the piece is 17
        // and the loop ends.
        size_t piece = std::min<size_t>(total - used, random() % 40);
        pieces.push_back(piece);
        used += piece;
    }
    return pieces;
}

// ---------------------------------------------------------------------------------------------
// Key hashes and lookup

TEST(KeyManagerTest, KeyHashesInBothByteOrdersMatchHandComputedDigests)
{
    KeyManager keys;
    keys.SetKeys("legacy", "secret", nullptr, false, nullptr);
    // A key hash is 40 hex digits: 8 for the salt number and 32 for an MD5 digest. Salt 1 is
    // written as 00000001 in both byte orders; only the digest part differs between the first two
    // rows.
    struct Case {
        uint32_t salt;
        const char* key;
        bool littleEndian;
        const char* expected;
    } cases[] = {
        {1, "secret", false, "006cbe25ce7a2e100fa2b2f6b67e31165e157da9"},
        {1, "secret", true, "006e9188d83136cf3078272bbb2d5263cd9c2023"},
        {0xdeadbeef, "secret", false, "dec5d08820fbe172330a54c1c909c14fcb3f88fd"},
        {0xdeadbeef, nullptr, true, "deadbeefb46fdcdb3a94f9cb6ab0527f61cd0b54"},  // null: the encryption key
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.expected, keys.CreateSaltedKeyHash(c.salt, c.key, c.littleEndian)) << c.salt;
        // The lookup is given only the hash, with nothing to say which byte order made it, so it
        // has to recognise both forms. The null-key row must also lead back to "secret", the key
        // set for encryption.
        EXPECT_STREQ("secret", keys.GetKeyFromKeyHash(c.expected)) << c.expected;
    }
}

// Each configured key is hashed and looked up again, in both byte orders. Then come the two kinds
// of failure: a text of the wrong length is a malformed header, while a well-formed hash that
// matches no key is an unknown key.
TEST(KeyManagerTest, LookupSearchesLegacyEncryptionThenOlderKeysAndReportsErrors)
{
    KeyManager keys;
    VelmorStringArray older(50, 25);
    older.Append("old-1");
    older.Append("old-2");
    keys.SetKeys("legacy", "current", &older, false, nullptr);

    for (const char* key : {"legacy", "current", "old-1", "old-2"}) {
        EXPECT_STREQ(key, keys.GetKeyFromKeyHash(keys.CreateSaltedKeyHash(77, key, false))) << key;
        EXPECT_STREQ(key, keys.GetKeyFromKeyHash(keys.CreateSaltedKeyHash(77, key, true))) << key;
    }

    const std::string unknown = keys.CreateSaltedKeyHash(5, "not-a-key", false).GetString();
    std::string message;
    // The hash of a foreign key is 40 digits long. Cut to 39 or extended to 41 it must be rejected
    // for its form, before the question of a matching key arises; at full length the error changes
    // to xUnknownEncryptionKey.
    EXPECT_EQ(xInvalidEncryptionHeader, ThrownCode([&] { keys.GetKeyFromKeyHash(unknown.substr(0, 39).c_str()); }));
    EXPECT_EQ(xInvalidEncryptionHeader, ThrownCode([&] { keys.GetKeyFromKeyHash((unknown + "0").c_str()); }));
    EXPECT_EQ(xUnknownEncryptionKey, ThrownCode([&] { keys.GetKeyFromKeyHash(unknown.c_str()); }, &message));
    EXPECT_EQ("The decryption key required for this file was not found", message);
    // Comparison is exact: the same hash in upper case names no key.
    std::string upper = keys.CreateSaltedKeyHash(5, "current", false).GetString();
    // The salt 5 is written in digits alone, so the change of case has to come from letters a to f
    // in the digest part.
    for (char& c : upper) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(xUnknownEncryptionKey, ThrownCode([&] { keys.GetKeyFromKeyHash(upper.c_str()); }));
}

TEST(KeyManagerTest, FileNameEncryptionWithoutKeyIsRefusedAndChangesNothing)
{
    KeyManager keys;
    // These values are the state that has to survive. The refused calls below pass different
    // legacy and encryption keys, so an assignment made before the check would show in the
    // getters.
    keys.SetKeys("legacy", "first", nullptr, false, nullptr);
    std::string message;
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { keys.SetKeys("legacy2", "second", nullptr, true, ""); }, &message));
    // The message is the text of the asserted condition itself, so rewording that condition in
    // KeyManager breaks this test.
    EXPECT_EQ("filenameEncryptionKey != NULL && strlen(filenameEncryptionKey) > 0", message);
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { keys.SetKeys("legacy2", "second", nullptr, true, nullptr); }));
    EXPECT_STREQ("first", keys.GetEncryptionKey());
    EXPECT_STREQ("legacy", keys.GetLegacyKey());
    EXPECT_FALSE(keys.IsFileNameEncryptionEnabled());
}

TEST(KeyManagerTest, FileNameKeyIsDerivedWithMD5AndDrivesCBCBlocks)
{
    KeyManager keys;
    unsigned char key[32];
    // Before a file name key has been set, the copy reports false, so callers must check the
    // result before using the buffer.
    EXPECT_FALSE(keys.CopyFileNameKey(key));
    keys.SetKeys("", "content", nullptr, true, "name-key");
    ASSERT_TRUE(keys.CopyFileNameKey(key));
    const std::string d1 = MD5Bytes("name-key");
    // The same two-step MD5 chain as for content keys, but over the key text alone, with no salt.
    // The two 16-byte digests fill the 32-byte buffer.
    EXPECT_EQ(d1 + MD5Bytes(d1 + "name-key"), std::string(reinterpret_cast<char*>(key), 32));

    unsigned char iv[16];
    for (int i = 0; i < 16; ++i) {
        iv[i] = static_cast<unsigned char>(i * 7);
    }
    // Two blocks of 16 bytes, so that the second depends on the first cipher block. With a single
    // block, a wrong chaining step would go unnoticed.
    const std::string plain = RandomBytes(32, 3);
    unsigned char cipher[32];
    keys.TransformFileNameBlocks(true, iv, reinterpret_cast<const unsigned char*>(plain.data()), cipher, 32);
    // Independent: the crypto library's CBC (no padding) under the hand-derived key.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv);
    // The input is a whole number of blocks. Without padding, the update call yields the complete
    // 32-byte result and no final call is needed.
    EVP_CIPHER_CTX_set_padding(context, 0);
    unsigned char expected[32];
    int produced = 0;
    EVP_EncryptUpdate(context, expected, &produced, reinterpret_cast<const unsigned char*>(plain.data()), 32);
    EVP_CIPHER_CTX_free(context);
    EXPECT_EQ(0, memcmp(expected, cipher, 32));
    unsigned char back[32];
    keys.TransformFileNameBlocks(false, iv, cipher, back, 32);
    EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(back), 32));
    // 17 bytes is not a multiple of the 16-byte block, and CBC without padding has no form for
    // such a length, so it is refused.
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { keys.TransformFileNameBlocks(true, iv, back, back, 17); }));
}

// ---------------------------------------------------------------------------------------------
// Ciphers

TEST(ActiveOperationCipherTest, LiteralCipherTextsOfTheOpensslTool)
{
    // openssl enc -aes-256-ctr -K <MD5 chain of "key-1saltabc"> -iv <MD5("SaltABC")>, and
    // openssl enc -rc4 -K <MD5("key-1saltabc")> -provider legacy -provider default.
    const std::string plain = "Hello, encrypted world!";
    struct Case {
        CryptType type;
        const char* cipherHex;
    } cases[] = {
        {CryptAES256CTR, "eca32358a6c0cdfd7ee61afc78747bbdfd4cc33098b65c"},
        {CryptRC4, "bc1198dc8b9b2eec005e28032ec83e7b9a2d50aa5c33cb"},
    };
    for (const Case& c : cases) {
        // The path counts only as a substitute for a missing salt. With "SaltABC" given, it has no
        // influence on the result.
        ActiveOperation encrypt(nullptr, Write, "/ignored");
        encrypt.InitCrypt("key-1", "SaltABC", c.type);
        std::string data = plain;
        // The text is 23 bytes, split into 10 and 13. The first call ends inside the first AES
        // block, so the second must go on with that block's 6 unused key stream bytes rather than
        // start a new block.
        encrypt.Encrypt(&data[0], 10);
        encrypt.Encrypt(&data[10], static_cast<int>(data.size()) - 10);
        EXPECT_EQ(c.cipherHex, Hex(data)) << c.type;

        ActiveOperation decrypt(nullptr, Read, "/ignored");
        decrypt.InitCrypt("key-1", "SaltABC", c.type);
        decrypt.Decrypt(&data[0], static_cast<int>(data.size()));
        EXPECT_EQ(plain, data) << c.type;
    }
}

TEST(ActiveOperationCipherTest, StreamsDecryptPieceByPieceLikeAWhole)
{
    const std::string key = "0123456789abcdefKEY";
    const std::string salt = "9f86d081884c7d659a2feaa0c55ad015";
    for (CryptType type : {CryptAES256CTR, CryptRC4}) {
        // 17 bytes is one AES block plus one byte, the smallest size that needs a second counter
        // value; 1000 bytes spans many blocks and ends in the middle of one.
        for (size_t size : {size_t(17), size_t(1000)}) {
            const std::string plain = RandomBytes(size, static_cast<unsigned>(size));
            const std::string expected =
                type == CryptAES256CTR ? ExpectedAES(key, salt, plain) : ExpectedRC4(key, salt, plain);
            // The empty list means one call for everything, {10} breaks within the first block,
            // and the random lists add many odd and zero-length pieces. All of them must give the
            // same bytes.
            std::vector<std::vector<size_t>> splits = {{}, {10}, RandomSplits(size, 1), RandomSplits(size, 2)};
            for (const auto& pieces : splits) {
                // A new operation for each split, since the cipher keeps its position in the key
                // stream from call to call.
                ActiveOperation operation(nullptr, Read, "/f");
                operation.InitCrypt(key.c_str(), salt.c_str(), type);
                EXPECT_EQ(expected, Transform(operation, plain, pieces)) << type << " " << size;
            }
        }
    }
}

TEST(ActiveOperationCipherTest, CounterModeStartsAtAnyByteOfTheObject)
{
    const std::string key = "0123456789abcdefKEY";
    // A salt whose counter block ends in 0xff 0xff, so that the first blocks already carry
    // across bytes of the counter.
    std::string carrySalt;
    // The search ends at the first candidate whose digest ends in two 0xff bytes. About one in
    // 65536 does, so a hit takes many thousands of hashes, and the result is the same on each run.
    for (int n = 0; carrySalt.empty(); ++n) {
        const std::string candidate = "salt" + std::to_string(n);
        const std::string counter = MD5Bytes(candidate);
        if (static_cast<unsigned char>(counter[15]) == 0xff && static_cast<unsigned char>(counter[14]) == 0xff) {
            carrySalt = candidate;
        }
    }
    // Two MiB is 131072 blocks, enough to start beyond block 65536 and still have data to follow.
    // The extra 37 bytes leave a partial block at the end.
    const std::string plain = RandomBytes((2 << 20) + 37, 5);
    for (const std::string& salt : {std::string("9f86d081884c7d659a2feaa0c55ad015"), carrySalt}) {
        const std::string stored = ExpectedAES(key, salt, plain);
        // An offset splits into a block number, added to the counter, and a number of key stream
        // bytes to skip. 17 is block 1, byte 1; 4095 is block 255, byte 15. 65536 * 16 + 4113 is
        // block 65793 (0x10101), byte 1, so the addition touches three counter bytes.
        for (int64_t offset : {int64_t(0), int64_t(1), int64_t(15), int64_t(16), int64_t(17), int64_t(4095),
                               int64_t(255 * 16 + 9), int64_t(65536 * 16 + 4113), int64_t(plain.size() - 1)}) {
            ActiveOperation operation(nullptr, Read, "/f");
            operation.InitCrypt(key.c_str(), salt.c_str(), CryptAES256CTR, offset);
            const std::string tail = stored.substr(static_cast<size_t>(offset));
            EXPECT_TRUE(Transform(operation, tail, {3}) == plain.substr(static_cast<size_t>(offset)))
                << salt << " at " << offset;
        }
    }
    // RC4 has no way to start late: only from the first byte.
    ActiveOperation rc4(nullptr, Read, "/f");
    EXPECT_EQ(xNotSupported, ThrownCode([&] { rc4.InitCrypt(key.c_str(), "s", CryptRC4, 16); }));
    // The refusal leaves the operation usable: the same object can be initialised again from
    // offset 0 and then reports RC4.
    rc4.InitCrypt(key.c_str(), "s", CryptRC4, 0);
    EXPECT_EQ(CryptRC4, rc4.GetCryptType());
}

TEST(ActiveOperationCipherTest, SaltCaseAndMissingSalt)
{
    const std::string plain = RandomBytes(50, 9);
    // An upper-case salt: the key of the lower-case salt, the counter of the text as given.
    {
        ActiveOperation upper(nullptr, Write, nullptr);
        upper.InitCrypt("k", "ABCDEF", CryptAES256CTR);
        ActiveOperation lower(nullptr, Write, nullptr);
        lower.InitCrypt("k", "abcdef", CryptAES256CTR);
        const std::string a = Transform(upper, plain, {});
        EXPECT_EQ(ExpectedAES("k", "ABCDEF", plain), a);
        // Both have the same AES key, because the key uses the lower-cased salt. The difference
        // comes from the counters alone, MD5("ABCDEF") against MD5("abcdef").
        EXPECT_NE(Transform(lower, plain, {}), a);
        ActiveOperation rc4Upper(nullptr, Read, nullptr);
        rc4Upper.InitCrypt("k", "ABCDEF", CryptRC4);
        ActiveOperation rc4Lower(nullptr, Read, nullptr);
        rc4Lower.InitCrypt("k", "abcdef", CryptRC4);
        // RC4 has no counter, so the lower-cased salt in the key is the only way in for the salt,
        // and both spellings give one stream.
        EXPECT_EQ(Transform(rc4Lower, plain, {}), Transform(rc4Upper, plain, {}));
    }
    // No salt: the path is the salt; no path either: an empty salt.
    struct Case {
        // A null and an empty salt are treated alike: both fall back to the path. The path then
        // follows the usual rule, so "/Docs/A.txt" enters the key as "/docs/a.txt" but the counter
        // in its original case.
        const char* path;
        const char* salt;
        const char* effectiveSalt;
    } cases[] = {{"/Docs/A.txt", nullptr, "/Docs/A.txt"}, {"/Docs/A.txt", "", "/Docs/A.txt"}, {nullptr, nullptr, ""}};
    for (const Case& c : cases) {
        ActiveOperation operation(nullptr, Write, c.path);
        operation.InitCrypt("k", c.salt, CryptAES256CTR);
        EXPECT_EQ(ExpectedAES("k", c.effectiveSalt, plain), Transform(operation, plain, {})) << c.effectiveSalt;
    }
}

TEST(ActiveOperationCipherTest, NoKeyNoTypeOrUnknownTypeLeavesDataAlone)
{
    const std::string plain = RandomBytes(20, 4);
    ActiveOperation noKey(nullptr, Read, "/p");
    noKey.InitCrypt(nullptr, "s", CryptAES256CTR);
    // A missing key wins over the requested type: the operation reports CryptNone although AES was
    // asked for.
    EXPECT_EQ(CryptNone, noKey.GetCryptType());
    ActiveOperation noType(nullptr, Read, "/p");
    noType.InitCrypt("k", "s", CryptNone);
    ActiveOperation unknown(nullptr, Read, "/p");
    unknown.InitCrypt("k", "s", static_cast<CryptType>(3));
    // An unknown type is stored and reported as given, but no cipher stands behind it. A caller
    // therefore can't conclude from a type other than CryptNone that data is being changed.
    EXPECT_EQ(3, unknown.GetCryptType());
    for (ActiveOperation* operation : {&noKey, &noType, &unknown}) {
        EXPECT_EQ(plain, Transform(*operation, plain, {10}));
    }
}

// ---------------------------------------------------------------------------------------------
// WriteSetupEncryption

const std::regex
    kNewHeaders("x-amz-meta-crypt: aes_salted_([0-9a-f]{40})\r\nx-amz-meta-crypt-salt: ([0-9a-f]{32})\r\n");

TEST(WriteSetupEncryptionTest, NewEncryptionDrawsSaltAndKeyHashOfTheEncryptionKey)
{
    KeyManager keys;
    keys.SetKeys("legacy", "disk-key", nullptr, false, nullptr);
    ActiveOperation first(nullptr, Write, "/a");
    ActiveOperation second(nullptr, Write, "/a");
    CStr headers1, headers2;
    bool update = false;
    // The update flag is optional: the first call passes one and the second a null pointer.
    // Neither has a server record, so there is nothing to continue and the flag keeps its value.
    WriteSetupEncryption(true, &update, headers1, &first, nullptr, nullptr, &keys, "x-amz-meta-");
    WriteSetupEncryption(true, nullptr, headers2, &second, nullptr, nullptr, &keys, "x-amz-meta-");
    std::cmatch match;
    // regex_match has to cover the whole text, so an additional header or a missing line end fails
    // here. The match refers into the buffer of headers1, which must stay unchanged while `match`
    // is in use.
    ASSERT_TRUE(std::regex_match(headers1.GetString(), match, kNewHeaders)) << headers1.GetString();
    EXPECT_STREQ("disk-key", keys.GetKeyFromKeyHash(match[1].str().c_str()));
    // The hash is the big-endian form.
    const uint32_t saltNumber = static_cast<uint32_t>(strtoul(match[1].str().substr(0, 8).c_str(), nullptr, 16));
    EXPECT_EQ(match[1].str(), keys.CreateSaltedKeyHash(saltNumber, "disk-key", false).GetString());
    EXPECT_EQ(CryptAES256CTR, first.GetCryptType());
    const std::string plain = RandomBytes(40, 5);
    EXPECT_EQ(ExpectedAES("disk-key", match[2].str(), plain), Transform(first, plain, {7}));
    EXPECT_NE(headers1, headers2);  // a new salt at every upload
    EXPECT_FALSE(update);

    // Not to be encrypted, no server record: no headers, no cipher.
    ActiveOperation plainUpload(nullptr, Write, "/a");
    // Starts with old text to show that the output is cleared even when there are no headers to
    // write.
    CStr none = "stale";
    WriteSetupEncryption(false, nullptr, none, &plainUpload, nullptr, nullptr, &keys, "x-amz-meta-");
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(CryptNone, plainUpload.GetCryptType());
}

TEST(WriteSetupEncryptionTest, ServerRecordIsContinuedOnlyUnderTheCurrentKey)
{
    KeyManager keys;
    VelmorStringArray older(50, 25);
    older.Append("old-key");
    keys.SetKeys("legacy", "disk-key", &older, false, nullptr);
    const std::string currentHash = keys.CreateSaltedKeyHash(0x1234, "disk-key", false).GetString();
    const std::string oldHash = keys.CreateSaltedKeyHash(0x1234, "old-key", false).GetString();
    const char* salt = "00112233445566778899aabbccddeeff";

    // Fits: the same headers, and the cipher continues the stored key stream.
    {
        _ServerCryptData existing{CStr(("aes_salted_" + currentHash).c_str()), CStr(salt)};
        ActiveOperation operation(nullptr, Write, "/a");
        CStr headers;
        // Starts as true because the function only has to leave it alone here: a record that fits
        // permits the update to go ahead.
        bool update = true;
        WriteSetupEncryption(true, &update, headers, &operation, &existing, nullptr, &keys, "X-Object-Meta-");
        // The stored hash and salt are repeated unchanged, with no new draw. Parts already on the
        // server were encrypted under this salt, and a new one would make them unreadable together
        // with the new data. The header names follow the prefix passed in.
        EXPECT_EQ("X-Object-Meta-crypt: aes_salted_" + currentHash + "\r\nX-Object-Meta-crypt-salt: " + salt + "\r\n",
                  headers.GetString());
        EXPECT_TRUE(update);
        const std::string plain = RandomBytes(33, 6);
        EXPECT_EQ(ExpectedAES("disk-key", salt, plain), Transform(operation, plain, {}));
    }

    // Does not fit: an older key, an unknown form, a salt that would break the header line, a
    // plain object with encryption wanted, an encrypted one without.
    struct Case {
        const char* name;
        std::string crypt;
        std::string salt;
        // Whether encryption is wanted for this upload. The last two rows disagree with the server
        // record in opposite directions. In the injection row, repeating the stored salt would add
        // a second header line to the request.
        bool encrypt;
    } cases[] = {
        {"older key", "aes_salted_" + oldHash, salt, true},
        {"rc4 form", "rc4_salted_" + currentHash, salt, true},
        {"bad hash length", "aes_salted_" + currentHash.substr(1), salt, true},
        {"header injection", "aes_salted_" + currentHash, "00\r\nx-amz-acl: public-read", true},
        {"plain object, encrypt", "", "", true},
        {"encrypted object, no encrypt", "aes_salted_" + currentHash, salt, false},
    };
    for (const Case& c : cases) {
        _ServerCryptData existing{CStr(c.crypt.c_str()), CStr(c.salt.c_str())};
        // An update is turned off...
        {
            ActiveOperation operation(nullptr, Write, "/a");
            CStr headers;
            bool update = true;
            ServerResumeData resume;
            resume.m_ResumeOffset = 500;
            WriteSetupEncryption(c.encrypt, &update, headers, &operation, &existing, &resume, &keys, "x-amz-meta-");
            EXPECT_FALSE(update) << c.name;
            // Turning off the update is enough in this case: the object is written anew, and the
            // resume offset keeps its 500.
            EXPECT_EQ(500, resume.m_ResumeOffset) << c.name;
            if (c.encrypt) {
                std::cmatch match;
                ASSERT_TRUE(std::regex_match(headers.GetString(), match, kNewHeaders)) << c.name;
                // The new headers must carry a fresh salt. For the injection row the pattern above
                // also proves that no part of the stored text got through, since it admits only 32
                // hex digits as salt.
                EXPECT_NE(salt, match[2].str()) << c.name;
            } else {
                EXPECT_TRUE(headers.IsEmpty()) << c.name;
                EXPECT_EQ(CryptNone, operation.GetCryptType()) << c.name;
            }
        }
        // ...else a resumed upload starts over.
        {
            ActiveOperation operation(nullptr, Write, "/a");
            CStr headers;
            // With no update to turn off, the resume offset is what gives way: it drops from 500
            // to 0, because bytes already sent under another key or salt can't be joined to the
            // new stream.
            bool update = false;
            ServerResumeData resume;
            resume.m_ResumeOffset = 500;
            WriteSetupEncryption(c.encrypt, &update, headers, &operation, &existing, &resume, &keys, "x-amz-meta-");
            EXPECT_EQ(0, resume.m_ResumeOffset) << c.name;
        }
    }

    // A plain object stays plain: it fits, nothing changes.
    _ServerCryptData plainExisting;
    ActiveOperation operation(nullptr, Write, "/a");
    CStr headers;
    bool update = true;
    ServerResumeData resume;
    // Not zero, so that an unwanted restart would show.
    resume.m_ResumeOffset = 9;
    WriteSetupEncryption(false, &update, headers, &operation, &plainExisting, &resume, &keys, "x-amz-meta-");
    EXPECT_TRUE(update);
    EXPECT_EQ(9, resume.m_ResumeOffset);
    EXPECT_TRUE(headers.IsEmpty());
}

// An empty encryption key means no encryption for the upload, so this is the case of an encrypted
// object continued without encryption: the update is dropped and the upload goes out plain. The
// stored hash matches no key, yet the call must return normally.
TEST(WriteSetupEncryptionTest, EmptyEncryptionKeyWithEncryptedServerObjectDisablesUpdate)
{
    KeyManager keys;
    keys.SetKeys("legacy", "", nullptr, false, nullptr);
    _ServerCryptData existing{CStr(("aes_salted_" + std::string(40, 'a')).c_str()), CStr("s")};
    ActiveOperation operation(nullptr, Write, "/a");
    CStr headers;
    bool update = true;
    WriteSetupEncryption(keys.HasEncryptionKey(), &update, headers, &operation, &existing, nullptr, &keys,
                         "x-amz-meta-");
    EXPECT_FALSE(update);
    EXPECT_TRUE(headers.IsEmpty());
    EXPECT_EQ(CryptNone, operation.GetCryptType());
}

// ---------------------------------------------------------------------------------------------
// Transfer callbacks

struct Collected {
    std::string data;
    int calls = 0;
    // Static, so that it can be passed as a plain function pointer; the object comes back through
    // the context. The tests pass a ReadFileUserData in the context and still expect this cast to
    // work, so OnNetworkReadData has to put m_UserData in its place before it calls on.
    static void OnData(const char* data, int length, const HTTPDataReceivedContext& context)
    {
        Collected& self = *static_cast<Collected*>(context.userData);
        self.data.append(data, static_cast<size_t>(length));
        ++self.calls;
    }
};

// Supplies the two keys that the download forms draw on: "account-secret" as the legacy key for
// rc4_awskey, and "disk-key" for the salted forms, found through its hash. Each test gets a
// fixture, and so a key manager, of its own.
class ReadCallbackTest : public ::testing::Test {
protected:
    void SetUp() override { keys.SetKeys("account-secret", "disk-key", nullptr, false, nullptr); }

    // Delivers `stored` as a download answer with the header block, in the given pieces.
    void Deliver(ReadFileUserData& read, const std::string& headerBlock, const std::string& stored,
                 const std::vector<size_t>& pieces)
    {
        // The header block comes first because it selects key, salt and cipher; data delivered
        // before it would have no cipher to go through.
        OnNetworkReadHeader(200, static_cast<int64_t>(stored.size()), CStr(headerBlock.c_str()), &read);
        HTTPDataReceivedContext context;
        context.contentLength = static_cast<int64_t>(stored.size());
        context.totalLength = static_cast<int64_t>(stored.size());
        context.userData = &read;
        size_t at = 0;
        // Unlike Transform, this sends only the listed pieces, so a test has to list sizes that
        // add up to `stored` if it wants all of it delivered.
        for (size_t piece : pieces) {
            OnNetworkReadData(stored.data() + at, static_cast<int>(piece), context);
            at += piece;
        }
    }

    // The result holds bare pointers to the operation, the collector, the cache file and the
    // fixture's keys. They must outlive it, and the caller keeps ownership and closes the file.
    ReadFileUserData MakeRead(ActiveOperation& operation, Collected& collected, FILE* cache = nullptr)
    {
        ReadFileUserData read;
        read.m_DataCallback = Collected::OnData;
        read.m_UserData = &collected;
        read.m_CacheFile = cache;
        read.m_Operation = &operation;
        read.m_KeyManager = &keys;
        read.m_MetadataPrefix = "x-amz-meta-";
        return read;
    }

    KeyManager keys;
};

TEST_F(ReadCallbackTest, EachCryptFormDecryptsToThePlainTextInPieces)
{
    const std::string plain = "seventeen bytes!!";
    // Made in the little-endian form, so these downloads also show that the header path accepts
    // hashes of that byte order.
    const std::string hash = keys.CreateSaltedKeyHash(42, "disk-key", true).GetString();
    struct Case {
        // The first row mixes the case of the header name and percent-encodes the salt: the name
        // must still be found, and "Salt%20One" must become "Salt One" before the key is derived.
        // In the last three rows no known crypt form is found under the prefix, so the data passes
        // through unchanged.
        const char* name;
        std::string headers;
        std::string stored;
    } cases[] = {
        {"aes",
         "HTTP/1.1 200 OK\r\nETag: \"0123456789abcdef0123456789abcdef\"\r\nX-Amz-Meta-Crypt: aes_salted_" + hash +
             "\r\nx-amz-meta-crypt-salt: Salt%20One\r\n",
         ExpectedAES("disk-key", "Salt One", plain)},
        {"rc4", "HTTP/1.1 200 OK\r\nx-amz-meta-crypt: rc4_salted_" + hash + "\r\nx-amz-meta-crypt-salt: abc\r\n",
         ExpectedRC4("disk-key", "abc", plain)},
        // No salt header: the path is the salt.
        {"rc4 account key", "HTTP/1.1 200 OK\r\nx-amz-meta-crypt: rc4_awskey\r\n",
         ExpectedRC4("account-secret", "/dir/file", plain)},
        {"aes empty salt",
         "HTTP/1.1 200 OK\r\nx-amz-meta-crypt: aes_salted_" + hash + "\r\nx-amz-meta-crypt-salt: \r\n",
         ExpectedAES("disk-key", "/dir/file", plain)},
        {"no crypt header", "HTTP/1.1 200 OK\r\nx-amz-meta-other: 1\r\n", plain},
        {"unknown crypt value", "HTTP/1.1 200 OK\r\nx-amz-meta-crypt: blowfish_v9\r\n", plain},
        {"other prefix only", "HTTP/1.1 200 OK\r\nX-Object-Meta-crypt: rc4_awskey\r\n", plain},
    };
    for (const Case& c : cases) {
        // Once as a whole and once as 10 and 7 bytes, so that the second call starts within the
        // first cipher block.
        for (const std::vector<size_t>& pieces : {std::vector<size_t>{17}, std::vector<size_t>{10, 7}}) {
            ActiveOperation operation(nullptr, Read, "/dir/file");
            Collected collected;
            ReadFileUserData read = MakeRead(operation, collected);
            Deliver(read, c.headers, c.stored, pieces);
            EXPECT_EQ(plain, collected.data) << c.name;
            EXPECT_EQ(17, read.m_BytesReceived) << c.name;
            EXPECT_EQ(17, operation.GetProgress()) << c.name;
            EXPECT_EQ(17, operation.GetMaxProgress()) << c.name;
        }
    }
    ActiveOperation operation(nullptr, Read, "/dir/file");
    Collected collected;
    ReadFileUserData read = MakeRead(operation, collected);
    Deliver(read, cases[0].headers, cases[0].stored, {17});
    // The ETag is kept without the quotes that surround it in the header.
    EXPECT_STREQ("0123456789abcdef0123456789abcdef", read.m_Etag);
}

TEST_F(ReadCallbackTest, LaterRangesContinueTheKeyStream)
{
    const std::string plain = RandomBytes(64, 8);
    const std::string headers = std::string("HTTP/1.1 206 Partial\r\nx-amz-meta-crypt: aes_salted_") +
                                keys.CreateSaltedKeyHash(3, "disk-key", false).GetString() +
                                "\r\nx-amz-meta-crypt-salt: 5a17\r\n";
    const std::string stored = ExpectedAES("disk-key", "5a17", plain);
    ActiveOperation operation(nullptr, Read, "/f");
    Collected collected;
    ReadFileUserData read = MakeRead(operation, collected);
    // The first range ends at byte 40, which is block 2, byte 8. The second header block names the
    // same key and salt, and setting up the cipher again from byte 0 at that point would turn the
    // last 24 bytes into garbage.
    Deliver(read, headers, stored.substr(0, 40), {25, 15});
    // The storage request reads the rest as a second range, with a header block of its own.
    Deliver(read, headers, stored.substr(40), {24});
    EXPECT_EQ(plain, collected.data);
}

TEST_F(ReadCallbackTest, KeyLookupFailuresPropagate)
{
    ActiveOperation operation(nullptr, Read, "/f");
    Collected collected;
    ReadFileUserData read = MakeRead(operation, collected);
    // A well-formed hash of a key the manager doesn't hold. Below, it is used whole for the
    // unknown-key error and then without its first digit, 39 long, for the malformed-header error.
    const std::string unknown = keys.CreateSaltedKeyHash(3, "other", false).GetString();
    EXPECT_EQ(xUnknownEncryptionKey, ThrownCode([&] {
                  OnNetworkReadHeader(200, 1, CStr(("x-amz-meta-crypt: aes_salted_" + unknown + "\r\n").c_str()),
                                      &read);
              }));
    EXPECT_EQ(xInvalidEncryptionHeader, ThrownCode([&] {
                  OnNetworkReadHeader(
                      200, 1, CStr(("x-amz-meta-crypt: aes_salted_" + unknown.substr(1) + "\r\n").c_str()), &read);
              }));
}

TEST_F(ReadCallbackTest, CancelAfterHeadersStopsBeforeTheCallerSeesData)
{
    ActiveOperation operation(nullptr, Read, "/f");
    Collected collected;
    ReadFileUserData read = MakeRead(operation, collected);
    const std::string headers = std::string("x-amz-meta-crypt: aes_salted_") +
                                keys.CreateSaltedKeyHash(3, "disk-key", false).GetString() +
                                "\r\nx-amz-meta-crypt-salt: s\r\n";
    const std::string plain = RandomBytes(30, 2);
    const std::string stored = ExpectedAES("disk-key", "s", plain);
    OnNetworkReadHeader(200, 30, CStr(headers.c_str()), &read);
    operation.Cancel();
    HTTPDataReceivedContext context;
    context.userData = &read;
    // Cancelling is noticed on the next data call, which throws instead of returning a status. The
    // collector's call count and the received bytes both stay at 0, so the block is neither passed
    // on nor counted.
    EXPECT_EQ(xOperationAborted, ThrownCode([&] { OnNetworkReadData(stored.data(), 30, context); }));
    EXPECT_EQ(0, collected.calls);
    EXPECT_EQ(0, read.m_BytesReceived);
}

TEST_F(ReadCallbackTest, CacheFileReceivesPlainDataAndWriteFailuresAreReported)
{
    testutil::TempDir folder;
    const std::string path = folder.Path() + "/cache";
    const std::string plain = RandomBytes(100, 12);
    const std::string headers = std::string("x-amz-meta-crypt: aes_salted_") +
                                keys.CreateSaltedKeyHash(9, "disk-key", false).GetString() +
                                "\r\nx-amz-meta-crypt-salt: c0ffee\r\n";
    {
        FILE* cache = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, cache);
        ActiveOperation operation(nullptr, Read, "/f");
        Collected collected;
        ReadFileUserData read = MakeRead(operation, collected, cache);
        Deliver(read, headers, ExpectedAES("disk-key", "c0ffee", plain), {60, 40});
        // Closing flushes the stdio buffer; reading the file before that could find it short or
        // empty.
        fclose(cache);
        EXPECT_EQ(plain, testutil::ReadFile(path));
    }
    // A cache file open for reading only refuses the write.
    FILE* readOnly = fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, readOnly);
    ActiveOperation operation(nullptr, Read, "/f");
    Collected collected;
    ReadFileUserData read = MakeRead(operation, collected, readOnly);
    std::string message;
    // No crypt header is present, so the data is plain and the failure comes from the cache write
    // alone. It surfaces through the data callback as an exception.
    EXPECT_EQ(xFileWriteFailed, ThrownCode([&] { Deliver(read, "x-amz-meta-other: 1\r\n", plain, {100}); }, &message));
    // A result of 0 means the message starts with this text; what follows the bracket is left
    // open.
    EXPECT_EQ(0u, message.find("Failed to write to cache file (")) << message;
    fclose(readOnly);
}

struct Supply {
    std::string data;
    size_t at = 0;
    int asked = 0;
    // Hands out at most `capacity` bytes and moves `at` on, so successive calls walk through
    // `data`. At the end it reports 0 bytes and still returns true. `asked` counts the calls,
    // which lets a test see whether the source was consulted at all.
    static bool Read(char* buffer, int* produced, int capacity, void* context)
    {
        Supply& self = *static_cast<Supply*>(context);
        ++self.asked;
        size_t count = std::min(self.data.size() - self.at, static_cast<size_t>(capacity));
        memcpy(buffer, self.data.data() + self.at, count);
        self.at += count;
        *produced = static_cast<int>(count);
        return true;
    }
};

TEST(WriteCallbackTest, UploadSendsCipherTextWhileCacheAndDigestGetPlainData)
{
    testutil::TempDir folder;
    const std::string path = folder.Path() + "/cache";
    KeyManager keys;
    keys.SetKeys("", "disk-key", nullptr, false, nullptr);
    ActiveOperation operation(nullptr, Write, "/up");
    CStr headers;
    // Sets up the cipher in the operation and writes the headers in one step. The salt is drawn
    // inside, so the test can learn it only by reading it back from the header text.
    WriteSetupEncryption(true, nullptr, headers, &operation, nullptr, nullptr, &keys, "x-amz-meta-");
    std::cmatch match;
    ASSERT_TRUE(std::regex_match(headers.GetString(), match, kNewHeaders));

    Supply supply;
    supply.data = RandomBytes(1000, 21);
    FILE* cache = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, cache);
    WriteFileUserData write;
    write.m_DataCallback = Supply::Read;
    write.m_UserData = &supply;
    write.m_CacheFile = cache;
    write.m_Operation = &operation;
    std::string sent;
    char buffer[64];
    // The pieces add up to 1000, so the source is drained exactly, and none exceeds 39, which fits
    // the 64-byte buffer. Some requests may be for 0 bytes.
    for (size_t maximum : RandomSplits(1000, 4)) {
        // A value that no successful call leaves behind: if the callback didn't set it, the append
        // below would fail on a huge length.
        int produced = -1;
        ASSERT_TRUE(OnNetworkWriteFileGetData(buffer, &produced, static_cast<int>(maximum), &write));
        sent.append(buffer, static_cast<size_t>(produced));
    }
    fclose(cache);
    // The callback fills one buffer, and that buffer ends up as cipher text. The cache file and
    // the digest must therefore take their bytes before the encryption runs; with the order
    // reversed, the next two checks would see cipher text.
    EXPECT_EQ(ExpectedAES("disk-key", match[2].str(), supply.data), sent);
    EXPECT_EQ(supply.data, testutil::ReadFile(path));
    EXPECT_EQ(Hex(MD5Bytes(supply.data)), operation.GetDigest().FinalizeHashHex().GetString());
    EXPECT_EQ(1000, write.m_BytesSupplied);
    EXPECT_EQ(1000, operation.GetProgress());

    // Cancelled: refused before the source is asked.
    const int askedBefore = supply.asked;
    operation.Cancel();
    int produced = 0;
    EXPECT_EQ(xOperationAborted, ThrownCode([&] { OnNetworkWriteFileGetData(buffer, &produced, 64, &write); }));
    EXPECT_EQ(askedBefore, supply.asked);
}

TEST(WriteCallbackTest, CacheWriteFailureNamesTheCounts)
{
    testutil::TempDir folder;
    const std::string path = folder.Path() + "/cache";
    // Creates an empty file first, since opening with "rb" needs one that exists. The stream is
    // then valid but can't be written to.
    fclose(fopen(path.c_str(), "wb"));
    FILE* readOnly = fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, readOnly);
    ActiveOperation operation(nullptr, Write, "/up");
    Supply supply;
    supply.data = "abcdef";
    WriteFileUserData write;
    write.m_DataCallback = Supply::Read;
    write.m_UserData = &supply;
    write.m_CacheFile = readOnly;
    write.m_Operation = &operation;
    char buffer[16];
    int produced = 0;
    std::string message;
    EXPECT_EQ(xFileWriteFailed,
              ThrownCode([&] { OnNetworkWriteFileGetData(buffer, &produced, 16, &write); }, &message));
    // The numbers tell what went wrong: 6 bytes came from the source, 0 were written, and 16 was
    // the capacity asked for. The text after the third number is not checked.
    EXPECT_EQ(0u, message.find("Failed to write to cache file (6, 0, 16, ")) << message;
    fclose(readOnly);
}

}  // namespace
