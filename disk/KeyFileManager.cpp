// The key file "0.key": its XML form, its transfer through the storage request, and the disk
// password.
#include "KeyFileManager.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "BaseStorageRequest.h"
#include "CVException.h"
#include "CorvaneCrypt.h"
#include "KeyManager.h"
#include "VelmorEncoding.h"
#include "VelmorXML.h"

namespace {

const char kKeyFileName[] = "0.key";
const char kRootPointerName[] = "0.dir";
const char kBase64KeyPrefix[] = "BASE64:";
const int kEncryptionKeyBytes = 32;
const int kRandomKeyAttempts = 100;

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

AdvKeyFile* KeyFileManager::ReadKeyFile(const char* password)
{
    CV_ASSERT(m_Storage != nullptr);
    // The object's key hash names the password (or, for the oldest form, the secret key).
    KeyManager passwordKeys;
    passwordKeys.SetKeys(m_LegacyKey, password, nullptr, false, nullptr);

    CStr text;
    {
        ActiveOperation operation(m_Operations, Read, kKeyFileName);
        ReadFileUserData read;
        read.m_DataCallback = AppendToText;
        read.m_UserData = &text;
        read.m_Operation = &operation;
        read.m_KeyManager = &passwordKeys;
        read.m_MetadataPrefix = m_MetadataPrefix;
        try {
            m_Storage->ReadFile(kKeyFileName, OnNetworkReadData, OnNetworkReadHeader, &read, 0);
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

void KeyFileManager::SetupKeyManager(const char* password)
{
    try {
        std::unique_ptr<AdvKeyFile> keyFile(ReadKeyFile(password));
        if (keyFile) {
            SetupKeyManagerFromKeyFile(keyFile.get());
        }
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

void KeyFileManager::SetBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                                       const VelmorStringArray* extraKeys)
{
    try {
        std::unique_ptr<AdvKeyFile> keyFile(ReadKeyFile(oldPassword));
        if (keyFile) {
            // The file keeps its own file-name flag: names already written stay readable.
            if (extraKeys != nullptr) {
                for (int i = 0; i < extraKeys->Count(); ++i) {
                    const CStr* key = extraKeys->GetAt(i);
                    if (key != nullptr && !keyFile->HasDecryptionKey(*key)) {
                        keyFile->m_DecryptionKeys.Append(*key);
                    }
                }
            }
        } else {
            // Names already written in plain under the root would be unreadable once the disk
            // expects encrypted names.
            if (encryptFileNames && m_Storage->GetLastModifiedTime(kRootPointerName, nullptr, nullptr) != -1) {
                encryptFileNames = false;
            }
            keyFile.reset(AdvKeyFile::CreateNewKeyFile(m_LegacyKey, extraKeys, encryptFileNames));
        }
        WriteKeyFile(keyFile.get(), newPassword);
        SetupKeyManagerFromKeyFile(keyFile.get());
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}
