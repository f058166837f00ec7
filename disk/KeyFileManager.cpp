// The key file "0.key": its XML form, its transfer through the storage request, and the disk
// password.
#include "KeyFileManager.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncThread.h"
#include "BaseStorageRequest.h"
#include "CacheDB.h"
#include "CVException.h"
#include "CorvaneAdv.h"
#include "CorvaneCrypt.h"
#include "KeyManager.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorHTTP.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace {

const char kKeyFileName[] = "0.key";
const char kRootPointerName[] = "0.dir";
// Every pointer of an entry at the root begins with the root's marker.
const char kRootEntriesPrefix[] = "ROOT/";
// How long a request whose answer was lost may still be carried out by the storage: it lands
// within that time or never (the window the layout's own late writes are kept for).
const int64_t kLateLandingSeconds = 600;
const char kBase64KeyPrefix[] = "BASE64:";
const int kEncryptionKeyBytes = 32;
const int kRandomKeyAttempts = 100;
// Prefixes under which a disk keeps objects encrypted with its content key: file contents, and
// the vault's databases and journals (their chunks carry no crypt headers of their own).
const char* const kEncryptedObjectPrefixes[] = {"FILES/", "BACKUPS/"};
// Reading the key file back after a write whose answer was lost: attempts and the pause between.
const int kReadBackAttempts = 3;
const unsigned int kReadBackPauseMs = 1000;
const char kKeyFileUnreadable[] =
    "The key file \"0.key\" of the online disk could not be read, although the disk appears to have "
    "one; the password was not changed. Please try again later.";
const char kKeyFileMissingAtOpen[] =
    "The key file \"0.key\" of the online disk could not be found, although the disk holds encrypted "
    "files or appears to have one; the disk was not opened, so that nothing is stored unencrypted. "
    "Please try again later.";

// The text of an element that exists and has text; null otherwise.
const char* ElementText(VXMLDoc& document, const char* path)
{
    VXMLElement* element = document.GetElementByPath(path);
    if (element == nullptr || *element->GetData() == '\0') {
        return nullptr;
    }
    return element->GetData();
}

// Collects the decrypted key file.
void AppendToText(const char* data, int length, const HTTPDataReceivedContext& context)
{
    static_cast<CStr*>(context.userData)->CoreAddChars(data, static_cast<unsigned>(length));
}

// Hands out the XML text, as many bytes as asked for.
struct TextSource {
    const CStr* text;
    unsigned offset;
};

// A key as XML text. XMLEncode writes a carriage return before a line feed as one line break;
// a key must come back byte for byte, so every carriage return goes as a character reference.
CStr KeyAsXMLText(const CStr& key)
{
    CStr text;
    const char* start = key.GetString();
    for (const char* cr = strchr(start, '\r'); cr != nullptr; cr = strchr(start, '\r')) {
        CStr piece;
        piece.CoreAddChars(start, static_cast<unsigned>(cr - start));
        text += XMLEncode(piece);
        text += "&#xD;";
        start = cr + 1;
    }
    text += XMLEncode(start);
    return text;
}

// Whether a decryption key reads back from its XML text byte for byte: valid UTF-8 without a
// NUL, without the control characters that XML cannot carry, and not looking like the Base64
// form itself.
bool KeyTravelsAsText(const CStr& key)
{
    if (!IsValidUTF8(key) || strlen(key) != key.GetLength() ||
        strncmp(key, kBase64KeyPrefix, strlen(kBase64KeyPrefix)) == 0) {
        return false;
    }
    for (unsigned i = 0; i < key.GetLength(); ++i) {
        const unsigned char c = static_cast<unsigned char>(key.GetAt(i));
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

// Collects the names of the objects that may carry crypt headers: content objects, and the
// vault's database and journal pieces (chunks and the vaults' name objects carry none).
bool CollectCandidate(FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* context)
{
    if (type == FoundObject && (strncmp(name, "FILES/", 6) == 0 || strstr(name, "/DB/") != nullptr ||
                                strstr(name, "/GC/") != nullptr)) {
        static_cast<std::vector<CStr>*>(context)->push_back(CStr(name));
    }
    return true;
}

// Key file writes of this process that the storage may still carry out, by disk: a digest of
// the password and the text that went (neither is kept), and until when it may land.
struct WriteThatMayLand {
    std::string digest;
    int64_t until;
};
std::mutex writesThatMayLandMutex;
std::map<std::string, WriteThatMayLand> writesThatMayLand;
// The same record in the disk's cache database: "<until> <digest in hex>".
const char kWriteRecordKey[] = "key file write that may still land";
// The metadata header (after the disk's prefix) of a key file written again because its first
// write may still land: "<prefix>earlier-write-window: <seconds>", the time after this write's
// Last-Modified date within which that first write may still land. Other clients hold their
// own changes back meanwhile, as the writer's process does.
const char kEarlierWriteHeader[] = "earlier-write-window";

std::string DigestOfWrite(const AdvKeyFile& written, const char* password)
{
    std::string material = password != nullptr ? password : "";
    material += '\0';
    material += written.GetXMLFile().GetString();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(material.data(), material.size(), digest, &length, EVP_sha256(), nullptr);
    OPENSSL_cleanse(&material[0], material.size());
    return std::string(reinterpret_cast<char*>(digest), length);
}

// The disk a record of writes belongs to: its name, else the storage request it goes through.
std::string DiskOfWrites(const CStr& name, const BaseStorageRequest* storage)
{
    return name.NotEmpty() ? std::string(name.GetString())
                           : "storage " + std::to_string(reinterpret_cast<uintptr_t>(storage));
}

// The key file's read, with the header block of its answer.
struct KeyFileRead : ReadFileUserData {
    CStr headers;
};

void KeepKeyFileHeaders(int status, int64_t contentLength, CStr headers, void* userData)
{
    static_cast<KeyFileRead*>(userData)->headers = headers;
    OnNetworkReadHeader(status, contentLength, headers, userData);
}

bool StopAtFirst(FoundObjectType, const char*, int64_t, int64_t, const char*, void* context)
{
    *static_cast<bool*>(context) = true;
    return false;
}

bool ReadFromText(char* buffer, int* produced, int capacity, void* context)
{
    TextSource& source = *static_cast<TextSource*>(context);
    unsigned left = source.text->GetLength() - source.offset;
    unsigned count = capacity > 0 && left > static_cast<unsigned>(capacity) ? static_cast<unsigned>(capacity) : left;
    memcpy(buffer, source.text->GetString() + source.offset, count);
    source.offset += count;
    *produced = static_cast<int>(count);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AdvKeyFile

AdvKeyFile::AdvKeyFile() : m_EncryptNewFiles(true), m_EncryptFileNames(false), m_DecryptionKeys(50, 25) {}

AdvKeyFile::~AdvKeyFile() = default;

CStr AdvKeyFile::GenerateEncryptionKey()
{
    unsigned char bytes[kEncryptionKeyBytes];
    for (int attempt = 0; attempt < kRandomKeyAttempts; ++attempt) {
        if (RAND_priv_bytes(bytes, sizeof bytes) == 1) {
            CStr key = Base64EncodeStr(bytes, sizeof bytes, kBase64Pad, kBase64Char62, kBase64Char63);
            OPENSSL_cleanse(bytes, sizeof bytes);
            return key;
        }
    }
    CV_THROW(xRandomKeyGenerationFailed, "Could not generate a random encryption key");
}

AdvKeyFile* AdvKeyFile::CreateNewKeyFile(const char* legacyKey, const VelmorStringArray* extraKeys,
                                         bool encryptFileNames)
{
    std::unique_ptr<AdvKeyFile> keyFile(new AdvKeyFile());
    keyFile->m_EncryptionKey = GenerateEncryptionKey();
    keyFile->m_EncryptFileNames = encryptFileNames;
    keyFile->m_DecryptionKeys.Append(legacyKey);
    if (extraKeys != nullptr) {
        for (int i = 0; i < extraKeys->Count(); ++i) {
            const CStr* key = extraKeys->GetAt(i);
            keyFile->m_DecryptionKeys.Append(key != nullptr ? *key : CStr());
        }
    }
    return keyFile.release();
}

bool AdvKeyFile::HasDecryptionKey(const CStr& key) const
{
    for (int i = 0; i < m_DecryptionKeys.Count(); ++i) {
        const CStr* held = m_DecryptionKeys.GetAt(i);
        if (held != nullptr && *held == key) {
            return true;
        }
    }
    return false;
}

CStr AdvKeyFile::GetXMLFile() const
{
    CStr xml;
    xml.Format("<keyfile><encryptnewfiles>%d</encryptnewfiles><encryptfilenames>%d</encryptfilenames>"
               "<encryptionkey>%s</encryptionkey><decryptionkeys>",
               m_EncryptNewFiles ? 1 : 0, m_EncryptFileNames ? 1 : 0,
               static_cast<const char*>(KeyAsXMLText(m_EncryptionKey)));
    for (int i = 0; i < m_DecryptionKeys.Count(); ++i) {
        const CStr* key = m_DecryptionKeys.GetAt(i);
        if (key == nullptr || key->IsEmpty()) {
            continue;
        }
        CStr value;
        // Any key that would not read back as the same text goes in Base64.
        if (KeyTravelsAsText(*key)) {
            value = KeyAsXMLText(*key);
        } else {
            value = kBase64KeyPrefix;
            value += Base64EncodeStr(reinterpret_cast<const unsigned char*>(key->GetString()),
                                     static_cast<int>(key->GetLength()), kBase64Pad, kBase64Char62, kBase64Char63);
        }
        xml.AppendFormat("<value>%s</value>", static_cast<const char*>(value));
    }
    xml += "</decryptionkeys></keyfile>";
    return xml;
}

void AdvKeyFile::ParseFromXML(const char* text)
{
    VXMLDoc document;
    if (document.ParseDocument(text != nullptr ? text : "", false) != 1) {
        CV_THROW_FORMAT(xXMLParseFailed, "Invalid key file: %s", document.GetErrorString());
    }
    if (const char* value = ElementText(document, "keyfile\\encryptfilenames")) {
        m_EncryptFileNames = atoi(value) == 1;
    }
    if (const char* value = ElementText(document, "keyfile\\encryptnewfiles")) {
        m_EncryptNewFiles = atoi(value) == 1;
    }
    if (const char* value = ElementText(document, "keyfile\\encryptionkey")) {
        m_EncryptionKey = value;
    }
    if (VXMLElement* keys = document.GetElementByPath("keyfile\\decryptionkeys")) {
        for (VXMLElement* child = keys->children.BeginIteration(); child != nullptr;
             child = keys->children.NextItem(child)) {
            const char* value = child->GetData();
            if (*value == '\0') {
                continue;
            }
            if (strncmp(value, kBase64KeyPrefix, strlen(kBase64KeyPrefix)) == 0) {
                m_DecryptionKeys.Append(Base64DecodeStr(value + strlen(kBase64KeyPrefix)));
            } else {
                m_DecryptionKeys.Append(value);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// KeyFileManager

KeyFileManager::KeyFileManager(KeyManager* keyManager, const char* legacyKey, ActiveOperationList* operations,
                               BaseStorageRequest* storage, const char* metadataPrefix)
    : m_LegacyKey(legacyKey != nullptr ? legacyKey : ""), m_Operations(operations), m_Storage(storage),
      m_MetadataPrefix(metadataPrefix), m_KeyManager(keyManager)
{
}

void KeyFileManager::SetDiskName(const char* name)
{
    m_DiskName = name != nullptr ? name : "";
}

void KeyFileManager::ForgetWritesThatMayLandForTesting()
{
    std::lock_guard<std::mutex> lock(writesThatMayLandMutex);
    writesThatMayLand.clear();
}

AdvKeyFile* KeyFileManager::ReadKeyFile(const char* password)
{
    CV_ASSERT(m_Storage != nullptr);
    // The object's key hash names the password (or, for the oldest form, the secret key).
    KeyManager passwordKeys;
    passwordKeys.SetKeys(m_LegacyKey, password, nullptr, false, nullptr);

    CStr text;
    m_StoredEarlierWriteUntil = 0;
    {
        ActiveOperation operation(m_Operations, Read, kKeyFileName);
        KeyFileRead read;
        read.m_DataCallback = AppendToText;
        read.m_UserData = &text;
        read.m_Operation = &operation;
        read.m_KeyManager = &passwordKeys;
        read.m_MetadataPrefix = m_MetadataPrefix;
        try {
            const int64_t lastModified =
                m_Storage->ReadFile(kKeyFileName, OnNetworkReadData, KeepKeyFileHeaders, &read, 0);
            m_StoredEarlierWriteUntil = EarlierWriteMayLandUntil(read.headers, lastModified);
        } catch (CVException& e) {
            if (e.code == xHTTPBadResult && e.resultCode == 404) {
                return nullptr;
            }
            if (e.code == xUnknownEncryptionKey) {
                CV_THROW_NESTED(xIncorrectBucketPassword, e, "The online disk password is incorrect");
            }
            CV_RETHROW(e);
        }
    }

    std::unique_ptr<AdvKeyFile> keyFile(new AdvKeyFile());
    try {
        keyFile->ParseFromXML(text);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    return keyFile.release();
}

void KeyFileManager::WriteKeyFile(AdvKeyFile* keyFile, const char* password)
{
    CV_ASSERT(m_Storage != nullptr && keyFile != nullptr);
    ActiveOperation operation(m_Operations, Write, kKeyFileName);
    CStr headers;
    KeyManager passwordKeys;
    if (password != nullptr && *password != '\0') {
        passwordKeys.SetKeys(m_LegacyKey, password, nullptr, false, nullptr);
        WriteSetupEncryption(true, nullptr, headers, &operation, nullptr, nullptr, &passwordKeys, m_MetadataPrefix);
        keyFile->m_EncryptNewFiles = true;
    } else {
        keyFile->m_EncryptNewFiles = false;
    }

    if (m_MarkEarlierWriteMayLand) {
        // Tells every client that reads this file that an earlier write of it, sent before this
        // one, may still land (see RefuseWhileEarlierWriteMayLand).
        headers += m_MetadataPrefix != nullptr ? m_MetadataPrefix : "";
        headers += kEarlierWriteHeader;
        headers += ": " + CStr(std::to_string(kLateLandingSeconds).c_str()) + "\r\n";
    }
    const CStr xml = keyFile->GetXMLFile();
    TextSource source{&xml, 0};
    WriteFileUserData write;
    write.m_DataCallback = ReadFromText;
    write.m_UserData = &source;
    write.m_Operation = &operation;
    try {
        m_Storage->WriteFile(kKeyFileName, xml.GetLength(), OnNetworkWriteFileGetData, &write, false,
                             headers.NotEmpty() ? static_cast<const char*>(headers) : nullptr, nullptr);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// A disk opened with a password never stores content in plain. Without a key file the
// KeyManager would hold no content key and every write would go unencrypted, so the key file is
// made here, under the same proof of absence as a password change (SetBucketPassword): a disk
// whose key file merely failed to answer is not opened at all rather than given a second key.
void KeyFileManager::SetupKeyManager(const char* password)
{
    try {
        std::unique_ptr<AdvKeyFile> keyFile(ReadKeyFile(password));
        if (!keyFile) {
            if (password == nullptr || *password == '\0') {
                return;
            }
            EnsureNoKeyFile(password, kKeyFileMissingAtOpen);
            keyFile.reset(AdvKeyFile::CreateNewKeyFile(m_LegacyKey, nullptr, false));
            StoreKeyFile(keyFile.get(), password);
            VELMOR_DEBUG_PRINT(3, "The disk had a password but no key file; a new key file was stored");
            // Another client opening the same empty disk at the same moment may have stored its
            // own: whichever file the disk holds now is the key of both.
            std::unique_ptr<AdvKeyFile> stored(ReadKeyFile(password));
            if (stored) {
                keyFile = std::move(stored);
            }
        }
        SetupKeyManagerFromKeyFile(keyFile.get());
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void KeyFileManager::SetupKeyManagerFromKeyFile(AdvKeyFile* keyFile)
{
    CV_ASSERT(m_KeyManager != nullptr && keyFile != nullptr);
    CStr encryptionKey;
    if (keyFile->m_EncryptNewFiles) {
        encryptionKey = keyFile->m_EncryptionKey;
    } else if (!keyFile->HasDecryptionKey(keyFile->m_EncryptionKey)) {
        // New objects go in plain; the objects written under the key stay readable.
        keyFile->m_DecryptionKeys.Append(keyFile->m_EncryptionKey);
    }
    m_KeyManager->SetKeys(m_LegacyKey, encryptionKey, &keyFile->m_DecryptionKeys, keyFile->m_EncryptFileNames,
                          keyFile->m_EncryptionKey);
}

// A password change rewrites "0.key" and nothing else, so the content key in it must survive:
//
//     read "0.key" with the old password --failure (wrong password, storage, 404 ...)--> fail
//         | found                         | "not found"
//         |                               v
//         |       the disk shows no key file: this disk was not opened with one, a second read
//         |       is "not found" as well, and no content object or vault database carries crypt
//         |       headers --otherwise--> fail, "0.key" untouched
//         |                               | proven absent
//         |                               v
//         |                       new key file with a new random content key
//         v                               |
//     write "0.key" under the new password <-
//         | failure: read "0.key" back with the new password; when it holds what was written,
//         | the write was applied and only its answer was lost: the change stands; when it
//         | does not but the store may still carry the write out, written once more
//         v
//     fill the key manager from the written file
//
// The old password refused while the new one opens "0.key": an earlier attempt of the change
// landed after its failure was reported; the change stands as asked.
//
// A "not found" alone proves nothing: a lagging replica, a lost one or a proxy may answer 404
// for a key file that exists, and a new content key would leave every encrypted object
// unreadable under any password.
void KeyFileManager::SetBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                                       const VelmorStringArray* extraKeys)
{
    try {
        bool changedAlready = false;
        std::unique_ptr<AdvKeyFile> keyFile(ReadKeyFileOfChange(oldPassword, newPassword, changedAlready));
        if (keyFile) {
            // The file keeps its own file-name flag once names are written: they stay readable.
            bool keysAdded = false;
            if (extraKeys != nullptr) {
                for (int i = 0; i < extraKeys->Count(); ++i) {
                    const CStr* key = extraKeys->GetAt(i);
                    if (key != nullptr && !keyFile->HasDecryptionKey(*key)) {
                        keyFile->m_DecryptionKeys.Append(*key);
                        keysAdded = true;
                    }
                }
            }
            // A key file that no entry has been named under yet (the one made when the disk was
            // first opened with its password) takes up encrypted names when they are asked for:
            // otherwise a disk set up with encrypted names would write them in plain.
            bool namesTakenUp = false;
            if (encryptFileNames && !keyFile->m_EncryptFileNames && !HasNamedEntries()) {
                keyFile->m_EncryptFileNames = true;
                namesTakenUp = true;
            }
            if (changedAlready && !keysAdded && !namesTakenUp) {
                // Stored as asked already: a write that failed now would report a change that
                // has happened as failed.
                SetupKeyManagerFromKeyFile(keyFile.get());
                return;
            }
        } else {
            EnsureNoKeyFile(oldPassword, kKeyFileUnreadable);
            // Names already written in plain under the root would be unreadable once the disk
            // expects encrypted names.
            if (encryptFileNames && HasNamedEntries()) {
                encryptFileNames = false;
            }
            keyFile.reset(AdvKeyFile::CreateNewKeyFile(m_LegacyKey, extraKeys, encryptFileNames));
        }
        StoreKeyFile(keyFile.get(), newPassword);
        SetupKeyManagerFromKeyFile(keyFile.get());
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

AdvKeyFile* KeyFileManager::ReadKeyFileOfChange(const char* oldPassword, const char* newPassword, bool& changedAlready)
{
    changedAlready = false;
    try {
        return ReadKeyFile(oldPassword);
    } catch (CVException& e) {
        const char* newText = newPassword != nullptr ? newPassword : "";
        if (e.code != xIncorrectBucketPassword || *newText == '\0' ||
            strcmp(newText, oldPassword != nullptr ? oldPassword : "") == 0) {
            CV_RETHROW(e);
        }
        // An earlier attempt of this very change whose write the store carried out after its
        // failure was reported: the key file opens with the new password already.
        std::unique_ptr<AdvKeyFile> changed;
        try {
            changed.reset(ReadKeyFile(newPassword));
        } catch (CVException& other) {
            VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, other,
                                   "The key file does not open with the new password either");
        }
        if (!changed) {
            CV_RETHROW(e);
        }
        VELMOR_DEBUG_PRINT(3, "The key file opens with the new password already: an earlier change landed");
        changedAlready = true;
        return changed.release();
    }
}

void KeyFileManager::StoreKeyFile(AdvKeyFile* keyFile, const char* password)
{
    // What WriteKeyFile sets, so that the text compared below is the one that goes.
    keyFile->m_EncryptNewFiles = password != nullptr && *password != '\0';
    RefuseWhileEarlierWriteMayLand(*keyFile, password);
    try {
        WriteKeyFile(keyFile, password);
        return;
    } catch (CVException& e) {
        if (IsKeyFileStored(*keyFile, password)) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                                   "The key file was stored although its write reported a failure");
            return;
        }
        if (!CorvaneAdv::MayStillBeApplied(e)) {
            CV_RETHROW(e);
        }
        RememberWriteThatMayLand(*keyFile, password);
        // Not there yet is not never: the store may still carry out the write whose answer was
        // lost, and the password would change after the change was reported failed. The same
        // key file goes once more: whichever of the two writes lands last, the disk then opens
        // with this password and the same content key.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "The key file's write may still be carried out; written again");
    }
    try {
        m_MarkEarlierWriteMayLand = true;
        WriteKeyFile(keyFile, password);
        m_MarkEarlierWriteMayLand = false;
    } catch (CVException& again) {
        m_MarkEarlierWriteMayLand = false;
        if (IsKeyFileStored(*keyFile, password)) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, again,
                                   "The key file was stored although its write reported a failure");
            return;
        }
        // The first write may still land, whatever this one met.
        CV_THROW_NESTED(again.code, again,
                        "The storage did not confirm the new key file \"0.key\"; the password change may still "
                        "take effect. Try the change again: it succeeds whichever password the disk has now.");
    }
}

bool KeyFileManager::HasNamedEntries()
{
    if (m_Storage->GetLastModifiedTime(kRootPointerName, nullptr, nullptr) != -1) {
        return true;
    }
    // An entry written before anything listed the root has its pointer without "0.dir".
    bool found = false;
    m_Storage->GetObjectListCB(kRootEntriesPrefix, &StopAtFirst, &found, nullptr, 1, nullptr);
    return found;
}

// A write whose answer was lost can land after a later change and put the abandoned password
// back: the password the user set last would be refused and the abandoned one open the disk.
// The store takes no condition on an overwrite, so the only safe order is to make no other
// write of the key file until the earlier one has landed or can no longer land.
void KeyFileManager::RefuseWhileEarlierWriteMayLand(const AdvKeyFile& written, const char* password)
{
    // As the change's own read of the key file found it.
    const int64_t storedUntil = m_StoredEarlierWriteUntil;
    const std::string disk = DiskOfWrites(m_DiskName, m_Storage);
    std::lock_guard<std::mutex> lock(writesThatMayLandMutex);
    auto pending = writesThatMayLand.find(disk);
    if (pending == writesThatMayLand.end() && m_WriteRecord != nullptr && m_WriteRecord->IsOpen()) {
        // An earlier process's write, from the disk's cache database.
        try {
            CStr value;
            long long until = 0;
            int used = 0;
            if (m_WriteRecord->GetKeyValue(kWriteRecordKey, value) &&
                sscanf(value.GetString(), "%lld %n", &until, &used) == 1 && used > 0) {
                const char* hex = value.GetString() + used;
                const size_t length = strlen(hex);
                if (length > 0 && length % 2 == 0 && length <= 2 * EVP_MAX_MD_SIZE) {
                    unsigned char digest[EVP_MAX_MD_SIZE];
                    const int bytes = Base16Decode(hex, digest);
                    pending = writesThatMayLand
                                  .emplace(disk, WriteThatMayLand{std::string(reinterpret_cast<char*>(digest),
                                                                              static_cast<size_t>(bytes)),
                                                                  until})
                                  .first;
                }
            }
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot read the record of a key file write that may land");
        }
    }
    // The writer of the stored file wrote it again because an earlier write may still land:
    // every client waits, unless this process is that writer and makes that same write again.
    const bool sameWriteAgain = pending != writesThatMayLand.end() && pending->second.until > Now() &&
                                pending->second.digest == DigestOfWrite(written, password);
    if (storedUntil > Now() && !sameWriteAgain) {
        CV_THROW_FORMAT(xFailed,
                        "An earlier change of this online disk's password may still be carried out by the storage "
                        "(its answer was lost) and would undo this change; the key file \"0.key\" was left as it "
                        "is. Try again in %d minutes.",
                        static_cast<int>((storedUntil - Now() + 59) / 60));
    }
    if (pending == writesThatMayLand.end()) {
        return;
    }
    const int64_t left = pending->second.until - Now();
    if (left <= 0) {
        writesThatMayLand.erase(pending);
        if (m_WriteRecord != nullptr && m_WriteRecord->IsOpen()) {
            try {
                m_WriteRecord->DeleteKeyValue(kWriteRecordKey);
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot remove the record of a key file write");
            }
        }
        return;
    }
    if (pending->second.digest == DigestOfWrite(written, password)) {
        return;  // the same write again: whichever lands last, the disk is the same
    }
    CV_THROW_FORMAT(xFailed,
                    "An earlier change of this online disk's password may still be carried out by the storage "
                    "(its answer was lost) and would undo this change; the key file \"0.key\" was left as it is. "
                    "Try again in %d minutes.",
                    static_cast<int>((left + 59) / 60));
}

int64_t KeyFileManager::EarlierWriteMayLandUntil(const CStr& headers, int64_t lastModified) const
{
    CStr name(m_MetadataPrefix != nullptr ? m_MetadataPrefix : "");
    name += kEarlierWriteHeader;
    name += ":";
    CStr value;
    if (lastModified <= 0 || !VelmorHTTP::ExtractHeader(name, headers, value)) {
        return 0;
    }
    value.AllTrim(" \t");
    const long long window = atoll(value.GetString());
    return window > 0 ? lastModified + std::min<int64_t>(window, kLateLandingSeconds) : 0;
}

void KeyFileManager::RememberWriteThatMayLand(const AdvKeyFile& written, const char* password)
{
    const std::string disk = DiskOfWrites(m_DiskName, m_Storage);
    std::lock_guard<std::mutex> lock(writesThatMayLandMutex);
    const WriteThatMayLand write{DigestOfWrite(written, password), Now() + kLateLandingSeconds};
    writesThatMayLand[disk] = write;
    if (m_WriteRecord != nullptr && m_WriteRecord->IsOpen()) {
        try {
            const std::string value = std::to_string(write.until) + " " +
                                      GetHexString(reinterpret_cast<const unsigned char*>(write.digest.data()),
                                                   static_cast<int>(write.digest.size()))
                                          .GetString();
            m_WriteRecord->AddUpdateKeyValue(kWriteRecordKey, value.c_str());
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot record a key file write that may land");
        }
    }
}

void KeyFileManager::EnsureNoKeyFile(const char* password, const char* failureMessage)
{
    // A key manager that holds a content key was filled from this disk's key file.
    if (m_KeyManager != nullptr && (m_KeyManager->HasEncryptionKey() || m_KeyManager->IsFileNameEncryptionEnabled())) {
        VELMOR_DEBUG_PRINT(3, "Key file not found, but the disk was opened with one");
        CV_THROW(xFileNotFound, failureMessage);
    }
    std::unique_ptr<AdvKeyFile> again(ReadKeyFile(password));
    if (again) {
        VELMOR_DEBUG_PRINT(3, "Key file not found at the first read, found at the second");
        CV_THROW(xFileNotFound, failureMessage);
    }
    CStr encrypted = FindEncryptedObject();
    if (encrypted.NotEmpty()) {
        VELMOR_DEBUG_PRINT(3, "Key file not found, but %s is encrypted", encrypted.GetString());
        CV_THROW(xFileNotFound, failureMessage);
    }
}

CStr KeyFileManager::FindEncryptedObject()
{
    CStr cryptHeader(m_MetadataPrefix != nullptr ? m_MetadataPrefix : "");
    cryptHeader += "crypt:";
    for (const char* prefix : kEncryptedObjectPrefixes) {
        std::vector<CStr> candidates;
        m_Storage->GetObjectListCB(prefix, &CollectCandidate, &candidates, nullptr, 0, nullptr);
        for (const CStr& name : candidates) {
            CStr value;
            if (VelmorHTTP::ExtractHeader(cryptHeader, m_Storage->GetFileHeaders(name), value)) {
                value.AllTrim(" \t");
                if (value.NotEmpty()) {
                    return name;
                }
            }
        }
    }
    return CStr();
}

bool KeyFileManager::IsKeyFileStored(const AdvKeyFile& written, const char* password)
{
    const CStr expected = written.GetXMLFile();
    for (int attempt = 0; attempt < kReadBackAttempts; ++attempt) {
        if (attempt > 0) {
            ThreadSleepMs(kReadBackPauseMs);
        }
        try {
            std::unique_ptr<AdvKeyFile> stored(ReadKeyFile(password));
            return stored && stored->GetXMLFile() == expected;
        } catch (CVException& e) {
            // Another password still opens it, or it is no key file: the write did not land.
            if (e.code == xIncorrectBucketPassword || e.code == xXMLParseFailed) {
                return false;
            }
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Could not read the key file back after its write");
        }
    }
    return false;
}
