// Per-object encryption: crypt headers of new uploads and the transfer callbacks.
#include "CorvaneCrypt.h"

#include <fcntl.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorSecurityUtil.h"

namespace {

const char kAESSalted[] = "aes_salted_";
const char kRC4Salted[] = "rc4_salted_";
const char kRC4AccountKey[] = "rc4_awskey";
// Both salted forms put the key hash right after these 11 characters.
const unsigned kCryptFormLength = 11;
const int64_t kCacheWritebackStep = 8 << 20;

bool SameKey(const CStr& a, const CStr& b)
{
    return a.GetLength() == b.GetLength() && memcmp(a.GetString(), b.GetString(), a.GetLength()) == 0;
}

// The relay server's salt goes back out as a request header: a text that could end the header
// line (or carry other control characters) is no salt this program wrote.
bool IsSafeHeaderValue(const CStr& value)
{
    for (unsigned i = 0; i < value.GetLength(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Whether the existing object's encryption can be continued under the disk's current key.
bool ExistingEncryptionFits(bool encrypt, const _ServerCryptData& existing, KeyManager& keyManager)
{
    if (existing.m_CryptType.IsEmpty()) {
        return !encrypt;
    }
    if (!encrypt || !existing.m_CryptType.StartsWith(kAESSalted) || !IsSafeHeaderValue(existing.m_CryptSalt)) {
        return false;
    }
    try {
        CStr key = keyManager.GetKeyFromKeyHash(existing.m_CryptType.GetString() + kCryptFormLength);
        return SameKey(key, keyManager.GetEncryptionKey());
    } catch (CVException&) {
        // A key hash that is malformed or names no key of the disk: the object cannot be
        // continued, and the upload starts afresh under the current key.
        return false;
    }
}

void RandomBytes(unsigned char* buffer, int count)
{
    if (RAND_bytes(buffer, count) != 1) {
        CV_THROW(xRandomKeyGenerationFailed, "Could not draw random values for the encryption of a file");
    }
}

// The value of a header of the block, blanks around it removed; false when absent.
bool FindHeaderValue(const CStr& headers, const char* prefix, const char* name, CStr& value)
{
    CStr fullName(prefix);
    fullName += name;
    if (!VelmorHTTP::ExtractHeader(fullName, headers, value)) {
        return false;
    }
    value.AllTrim(" \t");
    return true;
}

}  // namespace

void WriteSetupEncryption(bool encrypt, bool* update, CStr& headers, ActiveOperation* operation,
                          const _ServerCryptData* serverCrypt, ServerResumeData* resume, KeyManager* keyManager,
                          const char* metadataPrefix)
{
    CV_ASSERT(operation != nullptr && keyManager != nullptr);
    const char* prefix = metadataPrefix != nullptr ? metadataPrefix : "";
    headers.Empty();

    if (serverCrypt != nullptr) {
        if (ExistingEncryptionFits(encrypt, *serverCrypt, *keyManager)) {
            if (serverCrypt->m_CryptType.NotEmpty()) {
                // Same headers and same key stream: the new bytes continue the stored ones.
                headers.Format("%scrypt: %s\r\n%scrypt-salt: %s\r\n", prefix,
                               static_cast<const char*>(serverCrypt->m_CryptType), prefix,
                               static_cast<const char*>(serverCrypt->m_CryptSalt));
                operation->InitCrypt(keyManager->GetEncryptionKey(), serverCrypt->m_CryptSalt, CryptAES256CTR);
            }
        } else {
            VELMOR_DEBUG_PRINT(4, "Disabling update/resume due to encryption mismatch");
            if (update != nullptr && *update) {
                *update = false;
            } else if (resume != nullptr && resume->m_ResumeOffset > 0) {
                // The upload starts over: the server's prefix and its digest no longer count,
                // or the prefix check of the restart would compare nothing against it and fail.
                resume->m_ResumeOffset = 0;
                resume->m_CurrentHash.Empty();
            }
        }
    }

    if (headers.IsEmpty() && encrypt) {
        uint32_t saltNumber = 0;
        RandomBytes(reinterpret_cast<unsigned char*>(&saltNumber), sizeof saltNumber);
        unsigned char saltSource[16];
        RandomBytes(saltSource, sizeof saltSource);
        CStr salt;
        CalculateHashString(saltSource, sizeof saltSource, salt);
        const CStr keyHash = keyManager->CreateSaltedKeyHash(saltNumber, nullptr, false);
        headers.Format("%scrypt: %s%s\r\n%scrypt-salt: %s\r\n", prefix, kAESSalted, static_cast<const char*>(keyHash),
                       prefix, static_cast<const char*>(salt));
        operation->InitCrypt(keyManager->GetEncryptionKey(), salt, CryptAES256CTR);
    }
}

void OnNetworkReadHeader(int status, int64_t contentLength, CStr headers, void* userData)
{
    ReadFileUserData& read = *static_cast<ReadFileUserData*>(userData);
    read.m_ContentLength = contentLength;
    CStr etag;
    if (VelmorHTTP::ExtractEtagHeader(headers, etag)) {
        read.m_Etag = etag;
    }
    // An error answer carries no object data to decrypt. A read in several ranges gets one
    // header block per range: once data has flowed the key stream runs on, and setting the
    // cipher up again would restart it in the middle of the object.
    if (status < 200 || status > 299 || read.m_BytesReceived > 0) {
        return;
    }
    CStr encoding;
    read.m_ContentEncoded = FindHeaderValue(headers, "", "Content-Encoding:", encoding) && encoding.NotEmpty() &&
                            encoding.CompareNoCase("identity") != 0;
    const char* prefix = read.m_MetadataPrefix != nullptr ? read.m_MetadataPrefix : "";
    CStr crypt;
    if (!FindHeaderValue(headers, prefix, "crypt:", crypt)) {
        read.m_CryptHeaders.Empty();
        return;
    }
    CStr salt;
    if (FindHeaderValue(headers, prefix, "crypt-salt:", salt)) {
        salt = URLDecode(salt, false);
    }
    read.m_CryptHeaders = crypt;
    read.m_CryptHeaders += " ";
    read.m_CryptHeaders += salt;
    if (read.m_Operation == nullptr) {
        return;
    }
    const char* saltText = salt.NotEmpty() ? static_cast<const char*>(salt) : nullptr;

    CV_ASSERT(read.m_KeyManager != nullptr);
    if (crypt.Compare(kRC4AccountKey) == 0) {
        read.m_Operation->InitCrypt(read.m_KeyManager->GetLegacyKey(), saltText, CryptRC4, read.m_Offset);
    } else if (crypt.StartsWith(kRC4Salted)) {
        CStr key = read.m_KeyManager->GetKeyFromKeyHash(crypt.GetString() + kCryptFormLength);
        read.m_Operation->InitCrypt(key, saltText, CryptRC4, read.m_Offset);
    } else if (crypt.StartsWith(kAESSalted)) {
        CStr key = read.m_KeyManager->GetKeyFromKeyHash(crypt.GetString() + kCryptFormLength);
        read.m_Operation->InitCrypt(key, saltText, CryptAES256CTR, read.m_Offset);
    }
    // Any other value: the object is passed on as stored.
}

void OnNetworkReadData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    ReadFileUserData& read = *static_cast<ReadFileUserData*>(context.userData);
    ActiveOperation* operation = read.m_Operation;

    // The client's buffer is not ours to change (a store may hand out its own copy of the
    // object): decrypt straight into the read's scratch buffer, which lives as long as the read.
    const char* plain = data;
    if (operation != nullptr && operation->GetCryptType() != CryptNone && length > 0) {
        if (read.m_Plain.size() < static_cast<size_t>(length)) {
            read.m_Plain.resize(static_cast<size_t>(length));
        }
        operation->Decrypt(data, read.m_Plain.data(), length);
        plain = read.m_Plain.data();
    }
    if (operation != nullptr && operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The operation was cancelled");
    }

    if (read.m_DataCallback != nullptr) {
        HTTPDataReceivedContext forCaller;
        forCaller.contentLength = context.contentLength;
        forCaller.totalLength = context.totalLength;
        forCaller.userData = read.m_UserData;
        try {
            read.m_DataCallback(plain, length, forCaller);
        } catch (CVException& e) {
            CV_RETHROW(e);
        }
    }
    read.m_BytesReceived += length;
    read.m_ContentLength = context.totalLength;
    if (operation != nullptr) {
        operation->ReportProgress(length, context.totalLength);
    }

    if (read.m_CacheFile != nullptr && length > 0) {
        if (fwrite(plain, 1, static_cast<size_t>(length), read.m_CacheFile) != static_cast<size_t>(length)) {
            const int error = errno;
            CV_THROW_FORMAT(xFileWriteFailed, "Failed to write to cache file (%d): %s", error, strerror(error));
        }
        // A cached content is flushed to the disk before it is filed. Starting the writeback
        // of a large download as it arrives lets that flush wait for the last piece only,
        // instead of for the whole file once the download has ended.
        read.m_CacheBytesUnsynced += length;
        if (read.m_CacheBytesUnsynced >= kCacheWritebackStep) {
            read.m_CacheBytesUnsynced = 0;
            if (fflush(read.m_CacheFile) != 0) {
                const int error = errno;
                CV_THROW_FORMAT(xFileWriteFailed, "Failed to write to cache file (%d): %s", error, strerror(error));
            }
            sync_file_range(fileno(read.m_CacheFile), 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }
}

bool OnNetworkWriteFileGetData(char* buffer, int* length, int maximum, void* userData)
{
    WriteFileUserData& write = *static_cast<WriteFileUserData*>(userData);
    ActiveOperation* operation = write.m_Operation;
    if (operation != nullptr && operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The operation was cancelled");
    }

    bool more = false;
    try {
        more = write.m_DataCallback(buffer, length, maximum, write.m_UserData);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    if (!more) {
        return false;
    }
    const int count = *length;
    if (write.m_CacheFile != nullptr && count > 0) {
        const size_t written = fwrite(buffer, 1, static_cast<size_t>(count), write.m_CacheFile);
        if (written != static_cast<size_t>(count)) {
            const int error = errno;
            CV_THROW_FORMAT(xFileWriteFailed, "Failed to write to cache file (%d, %d, %d, %d)", count,
                            static_cast<int>(written), maximum, error);
        }
    }
    if (operation != nullptr) {
        operation->GetDigest().UpdateHash(buffer, static_cast<unsigned>(count));
        operation->ReportProgress(count, -1);
        operation->Encrypt(buffer, count);
    }
    write.m_BytesSupplied += count;
    return true;
}
