// The key file "0.key" of a 2.0-layout online disk: AdvKeyFile is its content, KeyFileManager
// reads and writes it through the disk's storage request and fills the disk's KeyManager from
// it. The content key is a random value made by this program; the disk password only unlocks
// the key object, so a password change rewrites "0.key" and nothing else.
//
// The object "0.key" holds this XML text, with no white space between elements:
//
//     <keyfile><encryptnewfiles>0|1</encryptnewfiles><encryptfilenames>0|1</encryptfilenames>
//     <encryptionkey>KEY</encryptionkey><decryptionkeys><value>KEY</value>...</decryptionkeys>
//     </keyfile>
//
// Keys are XML-encoded; a decryption key that is not valid UTF-8 is written as "BASE64:" and
// its bytes in standard Base64, and read back the same way. With a password the object is
// encrypted under the password itself ("aes_salted_" crypt headers, a new salt at every write);
// without one it is stored in plain and "encryptnewfiles" is 0.
//
// Not here: the key hash and the ciphers (KeyManager.h, CorvaneCrypt.h), where the disk keeps
// its password (the disk's settings).
//
// Threads: a KeyFileManager is made for one task on one thread and lives only as long as it.
// Ownership: ReadKeyFile and CreateNewKeyFile hand a new AdvKeyFile to the caller, who deletes it.
#pragma once

#include "ActiveOperation.h"
#include "CStrMgr.h"
#include "VelmorStringArray.h"

class BaseStorageRequest;
class CacheDB;
class KeyManager;

class AdvKeyFile {
public:
    // Empty key, new files encrypted, names not, no decryption keys.
    AdvKeyFile();
    virtual ~AdvKeyFile();
    AdvKeyFile(const AdvKeyFile&) = delete;
    AdvKeyFile& operator=(const AdvKeyFile&) = delete;

    // 32 bytes of the crypto library's strong generator in standard Base64 (44 characters). The
    // generator is asked up to 100 times; no success: xRandomKeyGenerationFailed.
    static CStr GenerateEncryptionKey();
    // A new key file (the caller owns it): a new encryption key, the file-name flag, and the
    // decryption keys legacy key, then copies of `extraKeys` (null: none).
    static AdvKeyFile* CreateNewKeyFile(const char* legacyKey, const VelmorStringArray* extraKeys,
                                        bool encryptFileNames);

    // Whether a decryption key equals `key` byte for byte.
    bool HasDecryptionKey(const CStr& key) const;
    // The XML text of the file comment.
    CStr GetXMLFile() const;
    // Fills the object from an XML text; elements that are absent leave their fields alone and
    // keys are added to those present. Not XML: xXMLParseFailed "Invalid key file: %s".
    void ParseFromXML(const char* text);

    CStr m_EncryptionKey;
    bool m_EncryptNewFiles;
    bool m_EncryptFileNames;
    // Owning: every older key that objects may still use.
    VelmorStringArray m_DecryptionKeys;
};

class KeyFileManager {
public:
    // Keeps the arguments (the legacy key, the storage account's secret key, is copied); none
    // is owned. `operations` (may be null) receives the operation of each transfer.
    KeyFileManager(KeyManager* keyManager, const char* legacyKey, ActiveOperationList* operations,
                   BaseStorageRequest* storage, const char* metadataPrefix);

    // The disk's key file (the caller owns it), or null when the disk has none. A password that
    // does not open it: xIncorrectBucketPassword "The online disk password is incorrect". A key
    // file stored without password is read whatever the password.
    AdvKeyFile* ReadKeyFile(const char* password);
    // Stores the key file under the password (null or empty: in plain) and sets its
    // encrypt-new-files flag accordingly.
    void WriteKeyFile(AdvKeyFile* keyFile, const char* password);
    // Reads the key file and fills the disk's KeyManager from it. Without key file and without
    // password the KeyManager is left as it is. Without key file but with a password, a key file
    // with a new random key is stored under the password only when the disk provably has none
    // (as in SetBucketPassword); otherwise xFileNotFound, nothing written and the KeyManager
    // left alone, so that the disk is not opened to store content unencrypted.
    void SetupKeyManager(const char* password);
    // Fills the disk's KeyManager from a key file: without encrypt-new-files new objects are
    // written in plain and the key joins the decryption keys, so old objects stay readable.
    void SetupKeyManagerFromKeyFile(AdvKeyFile* keyFile);
    // Sets or changes the disk password, creating the key file (with a new random key) only
    // when the disk provably has none; adds the extra keys the file does not hold yet.
    // File-name encryption is taken up by a new key file, or by one that has no entry named
    // under it yet (made when the disk was opened with its password), never when the disk
    // already has its root pointer "0.dir" or an entry. Fills the KeyManager from the written
    // file. Any failure to read the existing key file, a "not found" that is not proven
    // included, fails with "0.key" untouched (xFileNotFound for the unproven "not found"); a
    // write whose answer is lost but which is found stored counts as done. While an earlier
    // write of the key file by this process may still land, only that same write may be made
    // again; while one by any client may (the stored file's headers say so), no change is made.
    void SetBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                           const VelmorStringArray* extraKeys);

    // Names the disk (its bucket name) for the record of key file writes that may still land;
    // without it the record is kept per storage request object.
    void SetDiskName(const char* name);
    // Keeps that record also in `cacheDB` (the disk's cache database), so that it outlives the
    // process: a restarted service still holds back a change the earlier write could undo.
    // One not open is not used.
    void SetWriteRecord(CacheDB* cacheDB) { m_WriteRecord = cacheDB; }
    // Forgets what this process keeps in memory of key file writes that may still land, as a
    // new process would (for tests).
    static void ForgetWritesThatMayLandForTesting();

private:
    // Whether entries may already have their names written in plain: the root pointer "0.dir"
    // or any pointer under the root exists.
    bool HasNamedEntries();
    // Refuses (xFailed) a write of the key file other than `written` under `password` while an
    // earlier write of this disk's key file may still be carried out by the storage: landing
    // after it, the earlier one would undo the later change.
    void RefuseWhileEarlierWriteMayLand(const AdvKeyFile& written, const char* password);
    // Until when (seconds since 1970) an earlier write of the stored key file may still land, as
    // its writer said in the file's headers (`headers`, of the file dated `lastModified`) when
    // it wrote it again; 0 for no such file.
    int64_t EarlierWriteMayLandUntil(const CStr& headers, int64_t lastModified) const;
    // Records that the write of `written` under `password` may still land.
    void RememberWriteThatMayLand(const AdvKeyFile& written, const char* password);
    // Throws xFileNotFound with `failureMessage` unless the disk provably has no key file (see
    // SetBucketPassword).
    void EnsureNoKeyFile(const char* password, const char* failureMessage);
    // Writes the key file; a failed write whose content is found stored counts as done. One
    // whose failure the store may still carry out is written once more; when that fails too,
    // the failure says that the change may still take effect.
    void StoreKeyFile(AdvKeyFile* keyFile, const char* password);
    // The key file read with the old password of a change; when that password is refused but
    // the new one opens it (an earlier attempt of the change landed after its failure), the
    // file read with the new one, and `changedAlready` set.
    AdvKeyFile* ReadKeyFileOfChange(const char* oldPassword, const char* newPassword, bool& changedAlready);
    // The name of a content object or vault database piece with crypt headers, or empty.
    CStr FindEncryptedObject();
    // Whether "0.key" now holds `written` under `password` (read back, with a few tries when
    // the storage does not answer).
    bool IsKeyFileStored(const AdvKeyFile& written, const char* password);

    CStr m_LegacyKey;
    CStr m_DiskName;
    ActiveOperationList* m_Operations;
    BaseStorageRequest* m_Storage;
    const char* m_MetadataPrefix;
    KeyManager* m_KeyManager;
    CacheDB* m_WriteRecord = nullptr;
    // Set while StoreKeyFile writes again a key file whose first write may still land.
    bool m_MarkEarlierWriteMayLand = false;
    // What the last ReadKeyFile found of that (EarlierWriteMayLandUntil); a password change
    // reads the key file right before it writes.
    int64_t m_StoredEarlierWriteUntil = 0;
};
