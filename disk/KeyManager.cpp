// KeyManager: key hashes, key lookup and the file-name cipher's key material.
#include "KeyManager.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "CVException.h"
#include "VelmorSecurityUtil.h"

namespace {

// Recognises which key an object was encrypted with and runs the block cipher for file names.
// SetKeys fills the key list and derives the file-name key; GetKeyFromKeyHash recomputes the
// salted hash of each listed key until one matches; TransformFileNameBlocks works on its own copy
// of the derived key. The members are shared between threads, so they are read and replaced under
// the mutex.
const int kKeyHashLength = 40;

// Keys are zero-terminated texts wherever they are hashed or used as cipher keys, as they
// always were for objects already stored.
unsigned KeyLength(const char* key)
{
    return key == nullptr ? 0 : static_cast<unsigned>(strlen(key));
}

}  // namespace

KeyManager::KeyManager() : m_Keys(50, 25), m_FileNameEncryption(false)
{
    memset(m_FileNameKey, 0, sizeof m_FileNameKey);
}

KeyManager::~KeyManager()
{
    // OPENSSL_cleanse instead of memset, because a compiler may drop a memset on memory that is
    // about to die.
    OPENSSL_cleanse(m_FileNameKey, sizeof m_FileNameKey);
}

void KeyManager::SetKeys(const char* legacyKey, const char* encryptionKey, const VelmorStringArray* olderKeys,
                         bool fileNameEncryption, const char* filenameEncryptionKey)
{
    // Checked before anything is stored, so that a refused call leaves the keys as they were.
    if (fileNameEncryption) {
        CV_ASSERT(filenameEncryptionKey != NULL && strlen(filenameEncryptionKey) > 0);
    }
    const char* fileNameKey = filenameEncryptionKey;

    // Derived into a local buffer before the lock is taken, so a failed derivation throws while
    // the old keys still stand. With encryption off nothing is derived, and the copy below still
    // replaces an earlier key.
    unsigned char derived[kFileNameKeySize];
    memset(derived, 0, sizeof derived);
    if (fileNameEncryption) {
        // Returns the key length, 32 for AES-256. One MD5 digest gives 16 bytes, so two chained
        // digests fill the key. Changing any argument gives another key, and names already
        // encrypted can no longer be read.
        if (EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), nullptr, reinterpret_cast<const unsigned char*>(fileNameKey),
                           static_cast<int>(strlen(fileNameKey)), 1, derived, nullptr) != kFileNameKeySize) {
            CV_THROW(xFailed, "Could not derive the file name encryption key");
        }
    }

    VAutoMutex lock(&m_Mutex);
    m_LegacyKey = legacyKey != nullptr ? legacyKey : "";
    m_EncryptionKey = encryptionKey != nullptr ? encryptionKey : "";
    m_FileNameEncryption = fileNameEncryption;
    memcpy(m_FileNameKey, derived, sizeof m_FileNameKey);
    OPENSSL_cleanse(derived, sizeof derived);

    m_Keys.Clear(false);
    m_Keys.Append(m_LegacyKey);
    m_Keys.Append(m_EncryptionKey);
    if (olderKeys != nullptr) {
        for (int i = 0; i < olderKeys->Count(); ++i) {
            const CStr* key = olderKeys->GetAt(i);
            m_Keys.Append(key != nullptr ? *key : CStr());
        }
    }
}

CStr KeyManager::CreateSaltedKeyHash(uint32_t salt, const char* key, bool littleEndian)
{
    CStr encryptionKey;
    if (key == nullptr) {
        encryptionKey = GetEncryptionKey();
        // Points into the local copy, which therefore has to live until the digest is done.
        key = encryptionKey;
    }
    unsigned char saltBytes[4];
    for (int i = 0; i < 4; ++i) {
        // For salt 0x01020304 the big-endian shifts 24, 16, 8, 0 give 01 02 03 04; the
        // little-endian shifts 0, 8, 16, 24 give 04 03 02 01.
        const int shift = littleEndian ? 8 * i : 8 * (3 - i);
        saltBytes[i] = static_cast<unsigned char>(salt >> shift);
    }
    MD5Helper digest;
    digest.UpdateHash(saltBytes, sizeof saltBytes);
    digest.UpdateHash(key, KeyLength(key));
    CStr hash;
    hash.Format("%08x", salt);
    hash += digest.FinalizeHashHex();
    return hash;
}

CStr KeyManager::GetKeyFromKeyHash(const char* hash)
{
    if (hash == nullptr || strlen(hash) != kKeyHashLength) {
        CV_THROW(xInvalidEncryptionHeader, "The encryption header of this file is invalid");
    }
    char saltDigits[9];
    // Copied out and terminated, since strtoul would otherwise read on into the hex digits of the
    // digest. "0000002a" gives salt 42. A prefix that is not hexadecimal matches no key, because
    // the comparison covers the rebuilt prefix too.
    memcpy(saltDigits, hash, 8);
    saltDigits[8] = '\0';
    const uint32_t salt = static_cast<uint32_t>(strtoul(saltDigits, nullptr, 16));

    VAutoMutex lock(&m_Mutex);
    for (int i = 0; i < m_Keys.Count(); ++i) {
        const CStr* key = m_Keys.GetAt(i);
        if (key == nullptr) {
            continue;
        }
        if (CreateSaltedKeyHash(salt, *key, false).Compare(hash) == 0 ||
            CreateSaltedKeyHash(salt, *key, true).Compare(hash) == 0) {
            return *key;
        }
    }
    CV_THROW(xUnknownEncryptionKey, "The decryption key required for this file was not found");
}

CStr KeyManager::GetLegacyKey()
{
    VAutoMutex lock(&m_Mutex);
    return m_LegacyKey;
}

CStr KeyManager::GetEncryptionKey()
{
    VAutoMutex lock(&m_Mutex);
    return m_EncryptionKey;
}

bool KeyManager::HasEncryptionKey()
{
    VAutoMutex lock(&m_Mutex);
    return m_EncryptionKey.NotEmpty();
}

bool KeyManager::IsFileNameEncryptionEnabled()
{
    VAutoMutex lock(&m_Mutex);
    return m_FileNameEncryption;
}

VelmorStringArray KeyManager::GetKeyList()
{
    VAutoMutex lock(&m_Mutex);
    return VelmorStringArray(m_Keys);
}

bool KeyManager::CopyFileNameKey(unsigned char key[kFileNameKeySize])
{
    VAutoMutex lock(&m_Mutex);
    if (!m_FileNameEncryption) {
        return false;
    }
    memcpy(key, m_FileNameKey, kFileNameKeySize);
    return true;
}

void KeyManager::TransformFileNameBlocks(bool encrypt, const unsigned char iv[kFileNameBlockSize],
                                         const unsigned char* input, unsigned char* output, int length)
{
    CV_ASSERT(length >= 0 && length % kFileNameBlockSize == 0);
    unsigned char key[kFileNameKeySize];
    // Working on a copy keeps the lock out of the cipher run, and a SetKeys call meanwhile cannot
    // change the key halfway.
    if (!CopyFileNameKey(key)) {
        CV_THROW(xAssertFailed, "File name encryption is not enabled");
    }
    // Tested after the key is fetched, so that even an empty input fails while file-name
    // encryption is off.
    if (length == 0) {
        OPENSSL_cleanse(key, sizeof key);
        return;
    }
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    bool ok =
        context != nullptr && EVP_CipherInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1;
    // The context holds its own key schedule by now, so the copy is wiped before any failure can
    // throw.
    OPENSSL_cleanse(key, sizeof key);
    int produced = 0;
    // Without padding CBC returns as many bytes as it takes, so a single update yields the whole
    // output and no final call is needed.
    ok = ok && EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
         EVP_CipherUpdate(context, output, &produced, input, length) == 1 && produced == length;
    EVP_CIPHER_CTX_free(context);
    if (!ok) {
        CV_THROW(xFailed, "The file name cipher failed");
    }
}
