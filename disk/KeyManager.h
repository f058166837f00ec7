// KeyManager: the content keys of one online disk. It holds the key for new objects, the
// storage account's secret key (for objects of the oldest "rc4_awskey" form) and every older
// key that objects may still use, and finds the key of an object from the salted key hash in
// the object's "crypt" header. It also keeps the key material of the file-name cipher.
//
// Key hash (40 characters), which names a key without revealing it:
//
//     "%08x" of the 32-bit salt number
//     + lower-case hex MD5( salt number as 4 bytes, big-endian | key bytes )
//
// A variant with the 4 salt bytes in little-endian order inside the digest is accepted on
// lookup (the 8 digits in front are the same in both).
//
// Not here: the key file from which the keys come (KeyFileManager.h), the per-object cipher
// (ActiveOperation and CorvaneCrypt.h) and the encoding of encrypted file names (the 2.0
// layout's names).
//
// Threads: one KeyManager is shared by every operation of a disk. SetKeys and every reader
// hold the recursive mutex, so a key change never shows a half-filled key list. The keys are
// secrets: nothing here writes them to a log, a debug line or an error text.
//
// Ownership: the disk object owns its KeyManager; readers get copies of the keys.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorStringArray.h"

class KeyManager {
public:
    // No keys at all: new objects are written in plain, no file-name encryption.
    KeyManager();
    // Wipes the key material of the file-name cipher.
    ~KeyManager();
    KeyManager(const KeyManager&) = delete;
    KeyManager& operator=(const KeyManager&) = delete;

    // Replaces every key: the legacy key (the storage account's secret key), the encryption
    // key for new objects (empty: new objects are not encrypted), the older keys (null: none)
    // and the file-name encryption with its key. The key list becomes legacy key, encryption
    // key, then the older keys in their order; lookups search it in that order. Null keys count
    // as empty.
    //
    // File-name encryption asked for with a null or empty file-name key fails with
    // xAssertFailed and changes nothing (a set flag with stale key material would encrypt names
    // under a key no other client has).
    void SetKeys(const char* legacyKey, const char* encryptionKey, const VelmorStringArray* olderKeys,
                 bool fileNameEncryption, const char* fileNameKey);

    // The 40-character key hash of `key` under `salt` (a null key means the encryption key);
    // `littleEndian` selects the other byte order of the salt inside the digest.
    CStr CreateSaltedKeyHash(uint32_t salt, const char* key, bool littleEndian);

    // The key whose hash (either byte order) is `hash`, searching the key list in order.
    // A hash that is not exactly 40 characters long: xInvalidEncryptionHeader. No key fits:
    // xUnknownEncryptionKey "The decryption key required for this file was not found".
    CStr GetKeyFromKeyHash(const char* hash);

    CStr GetLegacyKey();
    // Empty when new objects are written in plain.
    CStr GetEncryptionKey();
    bool HasEncryptionKey();
    bool IsFileNameEncryptionEnabled();
    // Copies of the key list (legacy key, encryption key, older keys), for tests and tools.
    VelmorStringArray GetKeyList();

    // ------------------------------------------------------------------------------------
    // File-name cipher: AES-256 in CBC mode under a 32-byte key derived from the file-name key
    // (EVP_BytesToKey with MD5, no salt, one iteration). The names themselves are encoded by
    // the 2.0 layout; these give it the key material and one block transform.

    static const int kFileNameKeySize = 32;
    static const int kFileNameBlockSize = 16;

    // Copies the derived key into `key`; false (nothing copied) while file-name encryption is
    // off.
    bool CopyFileNameKey(unsigned char key[kFileNameKeySize]);
    // Encrypts (or decrypts) `length` bytes, a multiple of 16, from `input` to `output` (they
    // may be the same buffer) in CBC mode without padding under the file-name key and `iv`.
    // File-name encryption off, or a length that is no multiple of 16: xAssertFailed.
    void TransformFileNameBlocks(bool encrypt, const unsigned char iv[kFileNameBlockSize], const unsigned char* input,
                                 unsigned char* output, int length);

private:
    VFastMutex m_Mutex;
    CStr m_LegacyKey;
    CStr m_EncryptionKey;
    // Owning; legacy key, encryption key, then the older keys.
    VelmorStringArray m_Keys;
    bool m_FileNameEncryption;
    // The derived key of the file-name cipher, from which the crypto library builds the
    // encryption and the decryption key schedules of each transform.
    unsigned char m_FileNameKey[kFileNameKeySize];
};
