// What the storage binding tests and the disk benchmarks share: a settings tree with one online
// disk, a signer that signs like the storage account's secret key while recording what it
// signed, sources and sinks of file contents, and the key file made the way a user's first
// password makes it.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BaseStorageRequest.h"
#include "CVConfiguration.h"
#include "KeyFileManager.h"
#include "KeyManager.h"
#include "S3RequestSigner.h"
#include "VelmorHTTP.h"

namespace bindingtest {

// A settings tree holding one disk. The values are written straight into the items, so that a
// new tree reports no change; the tree owns the disk.
struct DiskSettings {
    DiskSettings(const std::string& cacheFolder, const std::string& bucketName, const std::string& accessKey,
                 const std::string& secretKey, BucketAccountType accountType, const std::string& password)
    {
        global.cacheDirectory.value = cacheFolder.c_str();
        if (!secretKey.empty()) {
            global.amazonAccounts.PutRear(
                ConfigAmazonAccount::Create("test account", accessKey.c_str(), secretKey.c_str()));
        }
        disk = new BucketConfig;
        disk->bucketName.value = bucketName.c_str();
        disk->accessKey.value = accessKey.c_str();
        disk->accountType.value = accountType;
        disk->encryptionKey.value = password.c_str();
        disk->backendBucketID.value = "4711";
        disk->plusServer.value = "127.0.0.1:9";
        global.AddBucketConfig(disk);
    }

    GlobalConfig global;
    BucketConfig* disk;  // owned by global
};

// Signs as the storage account's secret key would (HMAC-SHA1, Base64) and remembers every text
// it signed, so a test can see which requests a disk made.
class RecordingSigner : public S3RequestSigner {
public:
    explicit RecordingSigner(const std::string& secret) : m_Secret(secret) {}

    void SignRequest(int, const char* stringToSign, const char*, char* signature) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Signed.push_back(stringToSign);
        }
        unsigned char digest[20];
        unsigned int length = 0;
        HMAC(EVP_sha1(), m_Secret.data(), static_cast<int>(m_Secret.size()),
             reinterpret_cast<const unsigned char*>(stringToSign), strlen(stringToSign), digest, &length);
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(signature), digest, static_cast<int>(length));
    }

    // The last line of each text signed: the resource of each request.
    std::vector<std::string> Resources()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> resources;
        for (const std::string& text : m_Signed) {
            resources.push_back(text.substr(text.rfind('\n') + 1));
        }
        return resources;
    }

private:
    std::string m_Secret;
    std::mutex m_Mutex;
    std::vector<std::string> m_Signed;
};

// A source of `size` bytes of a repeating text, handed out as asked.
struct PatternSource {
    PatternSource(const std::string& pattern, int64_t size) : pattern(pattern), size(size) {}

    static bool Read(char* buffer, int* produced, int capacity, void* context)
    {
        PatternSource& self = *static_cast<PatternSource*>(context);
        // Whole runs of the pattern at a time: a benchmark's source must cost next to nothing.
        const int64_t patternSize = static_cast<int64_t>(self.pattern.size());
        int count = 0;
        while (count < capacity && self.offset < self.size) {
            const int64_t at = self.offset % patternSize;
            const int64_t run = std::min({patternSize - at, self.size - self.offset, int64_t(capacity - count)});
            memcpy(buffer + count, self.pattern.data() + at, static_cast<size_t>(run));
            count += static_cast<int>(run);
            self.offset += run;
        }
        *produced = count;
        return true;
    }
    std::string Expected() const
    {
        std::string all;
        for (int64_t i = 0; i < size; ++i) {
            all += pattern[static_cast<size_t>(i % static_cast<int64_t>(pattern.size()))];
        }
        return all;
    }

    std::string pattern;
    int64_t size;
    int64_t offset = 0;
};

// Collects what a read hands out.
inline void AppendData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    static_cast<std::string*>(context.userData)->append(data, static_cast<size_t>(length));
}

// Counts what a read hands out without keeping it.
inline void CountData(const char*, int length, const HTTPDataReceivedContext& context)
{
    *static_cast<int64_t*>(context.userData) += length;
}

// The bytes of a stored object as the storage holds them (still encrypted).
inline std::string ReadRaw(BaseStorageRequest& storage, const char* name)
{
    std::string data;
    storage.ReadFile(name, AppendData, nullptr, &data, 0);
    return data;
}

// Every object name of the disk, as the storage lists it.
inline std::vector<std::string> ListRaw(BaseStorageRequest& storage)
{
    std::vector<std::string> names;
    std::unique_ptr<FoundFileList> list(storage.GetObjectList("", nullptr, 0, nullptr));
    for (VFoundFile* entry = list->GetFirst(); entry != nullptr; entry = list->NextItem(entry)) {
        names.push_back(entry->fileName);
    }
    list->Clear(true);
    std::sort(names.begin(), names.end());
    return names;
}

// The key file of a disk whose user set its first password, with file names encrypted.
inline void CreateKeyFile(BaseStorageRequest& storage, const char* legacyKey, const char* prefix, const char* password)
{
    KeyManager keys;
    KeyFileManager manager(&keys, legacyKey, nullptr, &storage, prefix);
    manager.SetBucketPassword("", password, true, nullptr);
}

}  // namespace bindingtest
