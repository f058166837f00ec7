// Digests, HMAC, MD5Helper, random identifiers, the machine key and the string cipher.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include <stdlib.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "VelmorEncoding.h"
#include "VelmorSecurityUtil.h"

namespace {

// Checks hashing, identifier generation, secret comparison and encryption through their public
// calls. Fixed algorithms are held to exact expected text, while random output is judged by
// length, alphabet and distinctness. Results arrive as CStr and are turned into std::string with
// their stored length, so a comparison also sees bytes after an embedded zero. The tests share no
// state, and the one that renames the host does so in a forked child.
std::string Bytes(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

// Uses the pointer and length form, which appends to its output, so the result is the bare digest
// only because out starts empty.
std::string Md5Of(const std::string& text)
{
    CStr out;
    CalculateHashString(text.data(), static_cast<unsigned>(text.size()), out);
    return Bytes(out);
}

std::string HmacHex(const char* message, const char* key)
{
    unsigned char digest[20];
    hmac_sha1(message, key, digest);
    return Bytes(GetHexString(digest, 20));
}

// Owns a file on disk for the object's lifetime: the constructor creates and fills it, the
// destructor unlinks it. The object must outlive every use of Path().
class TempFile {
public:
    explicit TempFile(const std::string& content)
    {
        // mkstemp replaces the six X characters in place, so this must be a writable array, and
        // the name may be copied into m_Path only after the call.
        char path[] = "/tmp/md5helper-XXXXXX";
        int fd = mkstemp(path);
        m_Path = path;
        ssize_t written = write(fd, content.data(), content.size());
        // EXPECT rather than ASSERT, because the ASSERT macros return from the enclosing function
        // and do not compile in a constructor.
        EXPECT_EQ(static_cast<ssize_t>(content.size()), written);
        close(fd);
    }
    ~TempFile() { unlink(m_Path.c_str()); }
    const char* Path() const { return m_Path.c_str(); }

private:
    std::string m_Path;
};

}  // namespace

TEST(VelmorSecurityUtilTest, DigestsMatchTheStandardVectors)
{
    struct Case {
        const char* text;
        const char* md5;
    };
    // The 80-digit text is the only one longer than a 64-byte block, so it makes the digest carry
    // state from one block to the next.
    const Case rfc1321[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : rfc1321) {
        EXPECT_EQ(c.md5, Md5Of(c.text)) << c.text;
        CStr viaCStr;
        CalculateHashString(CStr(c.text), viaCStr);
        EXPECT_EQ(c.md5, Bytes(viaCStr));
        CStr sha1Named;
        CalculateSHA1String(CStr(c.text), sha1Named);
        EXPECT_EQ(c.md5, Bytes(sha1Named)) << "the CStr form of the SHA-1 name gives MD5";
    }

    CStr sha1;
    CalculateSHA1String("abc", 3, sha1);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Bytes(sha1));
    // The digest is appended to the output, so without this the second result would follow the
    // first 40 digits.
    sha1.Empty();
    CalculateSHA1String("", 0, sha1);
    EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", Bytes(sha1));

    // Existing text must survive: 8 characters plus 32 hex digits give 40.
    CStr appended("12345678");
    CalculateHashString("abc", 3, appended);
    EXPECT_EQ("12345678900150983cd24fb0d6963f7d28e17f72", Bytes(appended));
}

TEST(VelmorSecurityUtilTest, HmacSha1)
{
    EXPECT_EQ("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79", HmacHex("what do ya want for nothing?", "Jefe"));
    EXPECT_EQ("de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9",
              HmacHex("The quick brown fox jumps over the lazy dog", "key"));
    EXPECT_EQ("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d", HmacHex("", ""));

    // A key longer than the 64-byte block acts as its SHA-1 digest would.
    std::string longKey(80, 'b');
    unsigned char keyDigest[20];
    CStr keyHex;
    CalculateSHA1String(longKey.data(), 80, keyHex);
    Base16Decode(keyHex, keyDigest);
    // hmac_sha1 takes its key as text without a length, so a zero byte inside the digest would cut
    // the key short and make the comparison below meaningless.
    bool digestHasZero = false;
    for (unsigned char b : keyDigest) {
        digestHasZero |= b == 0;
    }
    ASSERT_FALSE(digestHasZero) << "the digest must be usable as a text key for this check";
    std::string digestKey(reinterpret_cast<char*>(keyDigest), 20);
    EXPECT_EQ(HmacHex("message", digestKey.c_str()), HmacHex("message", longKey.c_str()));
}

TEST(VelmorSecurityUtilTest, MD5HelperInPiecesAndFromFiles)
{
    // One helper is reused throughout to show what each call resets: finalising restarts the hash
    // but keeps the running total, and only Reset() brings the total back to 0.
    MD5Helper helper;
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Bytes(helper.FinalizeHashHex()));

    helper.UpdateHash("mess", 4);
    helper.UpdateHash("age digest", 10);
    EXPECT_EQ("f96b697d7cb7938d525a2f31aaf161d0", Bytes(helper.FinalizeHashHex()));
    EXPECT_EQ(14, helper.GetTotal());
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Bytes(helper.FinalizeHashHex())) << "a second finalise";

    std::string content;
    for (int i = 0; i < 200000; ++i) {
        // The i / 13 term makes the pattern repeat every 13 * 256 = 3328 bytes instead of every
        // 256, so a chunk dropped or read twice is more likely to change the digest.
        content += static_cast<char>(i * 7 + i / 13);
    }
    TempFile file(content);
    EXPECT_TRUE(helper.UpdateHashFromFile(file.Path()));
    EXPECT_EQ(Md5Of(content), Bytes(helper.FinalizeHashHex()));
    EXPECT_EQ(14 + 200000, helper.GetTotal());

    // These bytes are still pending when the file fails to open, and the digest of "abc"
    // afterwards shows that the failure neither added to them nor dropped them.
    helper.UpdateHash("abc", 3);
    EXPECT_FALSE(helper.UpdateHashFromFile("/nonexistent/file"));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Bytes(helper.FinalizeHashHex())) << "state unchanged";

    helper.Reset();
    EXPECT_EQ(0, helper.GetTotal());
    unsigned char digest[16];
    helper.UpdateHash("a", 1);
    helper.FinalizeHash(digest);
    EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", Bytes(GetHexString(digest, 16)));
    helper.UpdateHash("x", 1);
    // A null output must be accepted even with a byte pending; the check is simply that the call
    // returns.
    helper.FinalizeHash(nullptr);
}

TEST(VelmorSecurityUtilTest, RandomHexStrings)
{
    struct Case {
        int length;
        size_t digits;
    };
    // The digit count is the length rounded down to an even number and capped at 64: 7 gives 6, 1
    // gives 0, and both 65 and 100 give 64. The terminator comes on top, so a buffer needs one
    // byte more than the digits.
    const Case cases[] = {{64, 64}, {65, 64}, {100, 64}, {7, 6}, {32, 32}, {1, 0}, {0, 0}};
    for (const Case& c : cases) {
        char buffer[80];
        // Z is not a hex digit, so a position left unwritten before the terminator makes strspn
        // stop short of strlen.
        memset(buffer, 'Z', sizeof buffer);
        GetRandomHexString(buffer, c.length);
        EXPECT_EQ(c.digits, strlen(buffer)) << c.length;
        EXPECT_EQ(c.digits, strspn(buffer, "0123456789abcdef")) << c.length;
    }
    std::set<std::string> tokens;
    for (int i = 0; i < 100; ++i) {
        char buffer[33];
        GetRandomHexString(buffer, 32);
        tokens.insert(buffer);
    }
    EXPECT_EQ(100u, tokens.size());
    std::set<uint32_t> ints;
    for (int i = 0; i < 100; ++i) {
        ints.insert(GetRandomInt());
    }
    // Independent 32-bit values may repeat by chance, so up to four repeats among the 100 draws
    // are tolerated.
    EXPECT_GT(ints.size(), 95u);
}

TEST(VelmorSecurityUtilTest, SecretsEqualComparesEveryByte)
{
    struct Case {
        std::string first;
        std::string second;
        bool equal;
    };
    const Case cases[] = {
        {"secret", "secret", true},
        {"", "", true},
        {"secret", "", false},
        {"secret", "secreT", false},
        {"secret", "secret2", false},
        {"secret", "Secret", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) {
        CStr first;
        first.CoreAddChars(c.first.data(), static_cast<unsigned>(c.first.size()));
        CStr second;
        second.CoreAddChars(c.second.data(), static_cast<unsigned>(c.second.size()));
        EXPECT_EQ(c.equal, SecretsEqual(first, second)) << c.first << " / " << c.second;
        // Swapping the operands catches a comparison that walks only one side's length, as with
        // "secret" against "secret2".
        EXPECT_EQ(c.equal, SecretsEqual(second, first)) << c.first << " / " << c.second;
    }
}

TEST(VelmorSecurityUtilTest, V4Uuids)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char buffer[38];
        memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(1, GetV4UUIDString(buffer));
        std::string uuid = buffer;
        // Must stop the test on failure, since the checks below index up to position 23.
        ASSERT_EQ(36u, uuid.size());
        for (size_t hyphen : {8u, 13u, 18u, 23u}) {
            EXPECT_EQ('-', uuid[hyphen]);
        }
        EXPECT_EQ('4', uuid[14]);
        // Position 19 holds the variant, whose top two bits are 10, which leaves only 8, 9, a or
        // b. Position 14 above is the version digit.
        EXPECT_NE(std::string::npos, std::string("89ab").find(uuid[19])) << uuid;
        // The 36 characters less 4 hyphens leave 32 digits, and all of them must be lower case.
        EXPECT_EQ(32u, std::count_if(uuid.begin(), uuid.end(), [](char c) { return isxdigit(c) && !isupper(c); }));
        seen.insert(uuid);
    }
    EXPECT_EQ(200u, seen.size());
}

TEST(VelmorSecurityUtilTest, MachineKeyIsStableAndFollowsTheHostName)
{
    CStr key = GetMachineKey();
    EXPECT_EQ(32u, key.GetLength());
    EXPECT_EQ(32u, strspn(key, "0123456789abcdef"));
    EXPECT_EQ(Bytes(key), Bytes(GetMachineKey()));

    // A child in its own UTS namespace can rename its host without touching the machine's.
    int pipeEnds[2];
    ASSERT_EQ(0, pipe(pipeEnds));
    // The parent has already computed its key, so the child inherits anything the process may have
    // cached; a key that ignored the new name would come out unchanged.
    pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        if (unshare(CLONE_NEWUTS) != 0 || sethostname("renamed-host", 12) != 0) {
            // _exit keeps the child from running the parent's exit handlers or flushing copied
            // stdio buffers. Status 2 is reserved for a refused rename, which the parent turns
            // into a skip.
            _exit(2);
        }
        CStr renamed = GetMachineKey();
        ssize_t written = write(pipeEnds[1], renamed.GetString(), renamed.GetLength());
        _exit(written == 32 ? 0 : 1);
    }
    // While the parent held a write end, read would block forever if the child exited without
    // writing.
    close(pipeEnds[1]);
    char renamed[33] = {0};
    ssize_t got = read(pipeEnds[0], renamed, 32);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Comes before the length check, because a child that could not rename the host sends nothing
    // and got would be 0.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "no permission to rename the host in a namespace";
    }
    ASSERT_EQ(32, got);
    EXPECT_NE(Bytes(key), std::string(renamed));
}

TEST(VelmorSecurityUtilTest, CipherRoundTripsAndRefusesWrongPasswords)
{
    const char* texts[] = {"a", "ab", "abc", "a text of one hundred bytes................................................................!!"};
    for (const char* password : {"secret", ""}) {
        for (const char* text : texts) {
            CStr encrypted = EncryptString(text, password);
            // The payload is an 8-byte nonce, a 32-digit check and the encrypted text, which keeps
            // its length. Base64 turns each started group of 3 bytes into 4 characters: "a" gives
            // 41 bytes, 14 groups and 56 characters.
            size_t total = 40 + strlen(text);
            EXPECT_EQ(4 * ((total + 2) / 3), encrypted.GetLength());
            CStr out("unchanged");
            ASSERT_TRUE(DecryptString(encrypted, password, out)) << text;
            EXPECT_EQ(text, Bytes(out));
            // A wrong password must leave the output as it was, so callers can keep a default in
            // it.
            CStr wrong("unchanged");
            EXPECT_FALSE(DecryptString(encrypted, "other", wrong));
            EXPECT_EQ("unchanged", Bytes(wrong));
        }
    }
    EXPECT_EQ(60u, EncryptString("12345", "pw").GetLength());
    EXPECT_EQ(56u, EncryptString("12", "pw").GetLength());
    // Empty or null text encrypts to an empty string, not to a bare nonce and check, and
    // decrypting an empty string succeeds with an empty result.
    EXPECT_EQ("", Bytes(EncryptString("", "pw")));
    EXPECT_EQ("", Bytes(EncryptString(nullptr, "pw")));
    CStr out("x");
    EXPECT_TRUE(DecryptString("", "pw", out));
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_FALSE(DecryptString("QUJD", nullptr, out));
    EXPECT_FALSE(DecryptString("QUJD", "pw", out)) << "shorter than the nonce and check";
}

TEST(VelmorSecurityUtilTest, CipherTextFormatIsFixed)
{
    // Made outside this code: nonce "0a1b2c3d", check = md5("0a1b2c3dsecret"),
    // then RC4 under md5("secret") of "hello world".
    const char* known = "MGExYjJjM2Q4NjMzYWUyNDI0ZDA4MTNlYmU1OGM4YjIzY2NkYTA4Zv55lLPUX9jpD3nb";
    CStr out;
    ASSERT_TRUE(DecryptString(known, "secret", out));
    EXPECT_EQ("hello world", Bytes(out));

    CStr a = Base64DecodeStr(EncryptString("hello world", "secret"));
    CStr b = Base64DecodeStr(EncryptString("hello world", "secret"));
    CStr knownBytes = Base64DecodeStr(known);
    // Offset 40 skips the nonce and check, leaving the 11 encrypted bytes.
    EXPECT_EQ(Bytes(knownBytes).substr(40), Bytes(a).substr(40)) << "the key stream depends on the password only";
    EXPECT_EQ(Bytes(a).substr(40), Bytes(b).substr(40));
    EXPECT_NE(Bytes(a).substr(0, 8), Bytes(b).substr(0, 8)) << "nonces differ (1 in 2^32 to fail)";

    std::string upper = Bytes(knownBytes);
    // Bytes 8 to 39 hold the hex check; only its letters change case, so a refusal can come from
    // nothing else.
    for (size_t i = 8; i < 40; ++i) {
        upper[i] = static_cast<char>(toupper(upper[i]));
    }
    CStr upperText = Base64EncodeStr(reinterpret_cast<const unsigned char*>(upper.data()),
                                     static_cast<int>(upper.size()), '=', '+', '/');
    EXPECT_FALSE(DecryptString(upperText, "secret", out)) << "the check is compared exactly";
}

TEST(VelmorSecurityUtilTest, SettingsDataProtectionIsTransparent)
{
    CStr data("secret key");
    // In these calls neither the name nor the interaction flag alters the data: both directions
    // return their input, and empty stays empty.
    EXPECT_EQ("secret key", Bytes(EncryptSettingsData("SecretKey", data, kAllowUserInteraction)));
    EXPECT_EQ("secret key", Bytes(DecryptSettingsData("SecretKey", data)));
    EXPECT_EQ("", Bytes(EncryptSettingsData("SecretKey", CStr(), kNoUserInteraction)));
}
