// Digests, random values, the machine key and the string cipher (see VelmorSecurityUtil.h).
#include "VelmorSecurityUtil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>

#include "CVException.h"
#include "VelmorEncoding.h"

namespace {

// Computes digests, random values and a per-host key, and encrypts short strings, using OpenSSL
// for all but RC4. The hash functions append hex digits to their output instead of replacing it,
// so a caller who wants the digest alone passes an empty string. EncryptString and DecryptString
// mirror each other: both derive the RC4 key and the check from the password, and decrypted text
// reaches the caller only after the check has matched. MD5Helper holds an OpenSSL context from its
// first update until FinalizeHash or Reset frees it.
void AppendDigest(const EVP_MD* type, const void* data, unsigned length, CStr& out)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(data, length, digest, &digestLength, type, nullptr);
    out += GetHexString(digest, static_cast<int>(digestLength));
}

void Md5(const void* data, size_t length, unsigned char digest[16])
{
    unsigned int digestLength = 0;
    EVP_Digest(data, length, digest, &digestLength, EVP_md5(), nullptr);
}

// RC4, small enough to keep here: the crypto library offers it only through its legacy
// provider. The cipher's format is fixed by settings files already written with it.
class Rc4 {
public:
    // Starts from the values 0 to 255 in order and only swaps entries, so the table stays a
    // permutation of them. The key length must not be zero, because the key index is taken modulo
    // it.
    Rc4(const unsigned char* key, size_t keyLength)
    {
        for (int i = 0; i < 256; ++i) {
            m_State[i] = static_cast<unsigned char>(i);
        }
        unsigned j = 0;
        for (int i = 0; i < 256; ++i) {
            j = (j + m_State[i] + key[i % keyLength]) & 0xFF;
            unsigned char swap = m_State[i];
            m_State[i] = m_State[j];
            m_State[j] = swap;
        }
    }

    // XORs the input with the key stream, so the same call encrypts and decrypts. The table and
    // both positions carry over to the next call, which continues the stream; each separate text
    // therefore needs a fresh object.
    void Apply(const unsigned char* in, unsigned char* out, size_t length)
    {
        for (size_t k = 0; k < length; ++k) {
            m_I = (m_I + 1) & 0xFF;
            m_J = (m_J + m_State[m_I]) & 0xFF;
            unsigned char swap = m_State[m_I];
            m_State[m_I] = m_State[m_J];
            m_State[m_J] = swap;
            out[k] = in[k] ^ m_State[(m_State[m_I] + m_State[m_J]) & 0xFF];
        }
    }

private:
    unsigned char m_State[256];
    unsigned m_I = 0;
    unsigned m_J = 0;
};

// The cipher's check: hex MD5 of the nonce's 8 characters followed by the password.
CStr CipherCheck(const char* nonce, const char* password)
{
    CStr checked;
    // The explicit count means the nonce needs no terminator: DecryptString passes its whole
    // decoded text, which merely begins with the nonce.
    checked.CoreAddChars(nonce, 8);
    checked += password;
    CStr check;
    CalculateHashString(checked, check);
    return check;
}

}  // namespace

void CalculateHashString(const void* data, unsigned length, CStr& out) { AppendDigest(EVP_md5(), data, length, out); }

void CalculateHashString(const CStr& text, CStr& out)
{
    AppendDigest(EVP_md5(), text.GetString(), text.GetLength(), out);
}

void CalculateSHA1String(const void* data, unsigned length, CStr& out)
{
    AppendDigest(EVP_sha1(), data, length, out);
}

void CalculateSHA1String(const CStr& text, CStr& out) { CalculateHashString(text, out); }

extern "C" void hmac_sha1(const char* message, const char* key, unsigned char* digest)
{
    unsigned int digestLength = 0;
    HMAC(EVP_sha1(), key, static_cast<int>(strlen(key)), reinterpret_cast<const unsigned char*>(message),
         strlen(message), digest, &digestLength);
}

MD5Helper::MD5Helper() : m_Context(nullptr), m_Started(false), m_Total(0) {}

MD5Helper::~MD5Helper() { Reset(); }

void MD5Helper::Reset()
{
    // The context exists only while m_Started is set; FinalizeHash frees it and clears both.
    // Keeping the two in step is what prevents a second free when the destructor calls this.
    if (m_Started) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_Context));
        m_Context = nullptr;
    }
    m_Started = false;
    m_Total = 0;
}

void MD5Helper::UpdateHash(const void* data, unsigned length)
{
    // The context is made on the first update, so an object that was never fed has nothing to
    // free, and feeding after FinalizeHash begins anew.
    if (!m_Started) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        m_Context = context;
        m_Started = true;
    }
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_Context), data, length);
    m_Total += length;
}

// Feeds the file in 64 KiB pieces into the digest in progress, so several files and memory blocks
// can form one long input. Each piece also counts towards the total.
bool MD5Helper::UpdateHashFromFile(const char* path)
{
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    static const size_t kPiece = 65536;
    unsigned char* piece = new unsigned char[kPiece];
    size_t read;
    while ((read = fread(piece, 1, kPiece, file)) > 0) {
        UpdateHash(piece, static_cast<unsigned>(read));
    }
    delete[] piece;
    fclose(file);
    return true;
}

void MD5Helper::FinalizeHash(unsigned char* digest)
{
    unsigned char result[16];
    if (m_Started) {
        unsigned int length = 0;
        EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_Context), result, &length);
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_Context));
        m_Context = nullptr;
        m_Started = false;
    } else {
        // Without an update there is no context to finish, so the MD5 of empty input is computed
        // directly.
        Md5("", 0, result);
    }
    // With a null digest the result is dropped, but the context has been freed already and the
    // helper is ready for new data.
    if (digest != nullptr) {
        memcpy(digest, result, sizeof result);
    }
}

CStr MD5Helper::FinalizeHashHex()
{
    unsigned char digest[16];
    FinalizeHash(digest);
    return Base16Encode(digest, 16);
}

void GetRandomHexString(char* buffer, int length)
{
    static const char kDigits[] = "0123456789abcdef";
    if (length > 64) {
        length = 64;
    }
    // Each random byte gives two digits: length 7 becomes 3 bytes and 6 digits, and the cap of 64
    // uses all 32 bytes. A length of 1 or less gives an empty text, so the buffer still needs one
    // byte for the terminator.
    int count = length > 1 ? length / 2 : 0;
    unsigned char bytes[32];
    if (count > 0) {
        RAND_bytes(bytes, count);
    }
    for (int i = 0; i < count; ++i) {
        buffer[2 * i] = kDigits[bytes[i] >> 4];
        buffer[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    buffer[2 * count] = 0;
}

uint32_t GetRandomInt()
{
    uint32_t value = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
    return value;
}

bool SecretsEqual(const CStr& first, const CStr& second)
{
    unsigned char firstDigest[EVP_MAX_MD_SIZE];
    unsigned char secondDigest[EVP_MAX_MD_SIZE];
    unsigned int firstLength = 0;
    unsigned int secondLength = 0;
    // Hashing gives two values of the same size whatever the lengths of the inputs, as
    // CRYPTO_memcmp compares one common length. A failed digest throws, so it cannot be taken for
    // either answer.
    if (EVP_Digest(first.GetString(), first.GetLength(), firstDigest, &firstLength, EVP_sha256(), nullptr) != 1 ||
        EVP_Digest(second.GetString(), second.GetLength(), secondDigest, &secondLength, EVP_sha256(), nullptr) != 1 ||
        firstLength != secondLength) {
        CV_THROW(xFailed, "Unable to compare two secrets: the digest failed.");
    }
    return CRYPTO_memcmp(firstDigest, secondDigest, firstLength) == 0;
}

int GetV4UUIDString(char* buffer)
{
    unsigned char bytes[16];
    int ok = RAND_bytes(bytes, sizeof bytes);
    uint32_t first;
    uint16_t second, third;
    memcpy(&first, bytes, 4);
    memcpy(&second, bytes + 4, 2);
    memcpy(&third, bytes + 6, 2);
    // UUID version 4 needs the top four bits here to be 0100 and the top two bits of byte 8 to be
    // 10. So 0xABCD becomes 0x4BCD, and a byte 8 of 0xFF becomes 0xBF.
    third = static_cast<uint16_t>((third & 0x0FFF) | 0x4000);
    unsigned char variant = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    snprintf(buffer, 38, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", first, second, third, variant, bytes[9],
             bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return ok == 1 ? 1 : 0;
}

CStr GetMachineKey()
{
    // The constant is put together at run time so that it does not stand in the binary as one
    // text. It must never change: machine keys already recorded by the services depend on it.
    static const char* const kPieces[] = {"5f0c", "2a9e", "71b8", "4d3f", "96e1", "a0c4", "7d28", "b35e"};
    utsname names;
    // Zeroed first so that the fields are empty strings should uname fail; the key would then
    // depend on the constant alone.
    memset(&names, 0, sizeof names);
    uname(&names);
    CStr text;
    // The fields are joined without separators, each cut at 64 characters. Their order and limits
    // are part of the key, and a renamed host gets a different one.
    text.AddChars(names.sysname, 0, static_cast<unsigned>(strnlen(names.sysname, 64)));
    text.AddChars(names.nodename, 0, static_cast<unsigned>(strnlen(names.nodename, 64)));
    text.AddChars(names.machine, 0, static_cast<unsigned>(strnlen(names.machine, 64)));
    text.AddChars(names.domainname, 0, static_cast<unsigned>(strnlen(names.domainname, 64)));
    for (const char* piece : kPieces) {
        text += piece;
    }
    CStr key;
    CalculateHashString(text, key);
    return key;
}

// Five characters of plain text give 8 + 32 + 5 = 45 bytes, or 60 Base64 characters. Null or empty
// plain text gives the empty string, which DecryptString turns back into empty text without
// looking at the password. For other text the password must not be null.
CStr EncryptString(const char* plainText, const char* password)
{
    if (plainText == nullptr || *plainText == 0) {
        return CStr();
    }
    unsigned char key[16];
    Md5(password, strlen(password), key);

    char nonce[9];
    // Zero padding keeps the nonce at 8 characters for small numbers too, 0x2a becoming 0000002a,
    // so the fixed offsets in DecryptString hold.
    snprintf(nonce, sizeof nonce, "%08x", GetRandomInt());
    CStr check = CipherCheck(nonce, password);

    size_t length = strlen(plainText);
    CStr bytes;
    bytes.CoreAddChars(nonce, 8);
    bytes += check;
    unsigned char* cipher = new unsigned char[length];
    Rc4(key, sizeof key).Apply(reinterpret_cast<const unsigned char*>(plainText), cipher, length);
    // Cipher bytes may be zero, so the length is passed instead of relying on a terminator.
    bytes.CoreAddChars(reinterpret_cast<const char*>(cipher), static_cast<unsigned>(length));
    delete[] cipher;
    return Base64EncodeStr(reinterpret_cast<const unsigned char*>(bytes.GetString()),
                           static_cast<int>(bytes.GetLength()), kBase64Pad, kBase64Char62, kBase64Char63);
}

bool DecryptString(const char* encryptedText, const char* password, CStr& out)
{
    if (encryptedText == nullptr || *encryptedText == 0) {
        out.Empty();
        return true;
    }
    if (password == nullptr) {
        return false;
    }
    unsigned char key[16];
    Md5(password, strlen(password), key);
    CStr bytes = Base64DecodeStr(encryptedText);
    // Nonce and check take 8 + 32 bytes. The reads at offsets 8 and 40 below rely on this test.
    if (bytes.GetLength() < 40) {
        return false;
    }
    CStr check = CipherCheck(bytes.GetString(), password);
    if (memcmp(check.GetString(), bytes.GetString() + 8, 32) != 0) {
        return false;
    }
    unsigned length = bytes.GetLength() - 40;
    // Decryption goes into a local string that is assigned to out as the last step, so no earlier
    // exit disturbs the caller's value.
    CStr plain;
    char* buffer = plain.GetBuffer(static_cast<int>(length));
    Rc4(key, sizeof key)
        .Apply(reinterpret_cast<const unsigned char*>(bytes.GetString() + 40), reinterpret_cast<unsigned char*>(buffer),
               length);
    plain.ReleaseBuffer(static_cast<int>(length));
    out = plain;
    return true;
}

CStr EncryptSettingsData(const char*, const CStr& data, ShouldAllowUserInteraction) { return data; }

CStr DecryptSettingsData(const char*, const CStr& data) { return data; }
