// A simple-layout disk for tests: the real CorvaneCompat or CorvaneLegacy over any storage
// request (the in-memory store, or a real peer's request) with its caches in a temporary
// folder, configured the way the storage binding does it in outline: cache database, directory
// cache, file cache, then the layout's key set-up. The directory cache never finds the service
// online, so nothing is written back behind a test's back.
//
// The relay server's copies are done by StoreCopyRelay (StoreCopyRelay.h), which reads the
// source object (with its metadata headers kept by the caller's header lines) and writes the
// destination, so that server-side copies run over the in-memory store.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BaseStorageRequest.h"
#include "CVConfiguration.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FoundationTestUtil.h"
#include "StoreCopyRelay.h"
#include "VelmorServerRequest.h"

namespace simpletest {

// The copy stand-in the simple-layout tests hand their disks (StoreCopyRelay.h).
using disktest::StoreCopyRelay;

// Layout: CorvaneCompat or CorvaneLegacy.
template <class Layout> class SimpleTestDisk : public Layout {
public:
    // Neither request is owned. Settings may be changed before Configure.
    SimpleTestDisk(BaseStorageRequest* storage, VelmorServerRequest* relay)
    {
        this->SetRequestObjects(storage, relay);
        m_Disk = new BucketConfig();
        m_Disk->bucketName.value = "simplebucket";
        m_Global.AddBucketConfig(m_Disk);
    }
    ~SimpleTestDisk() override { this->Shutdown(); }

    void Configure(const std::string& cacheFolder)
    {
        m_CacheFolder = cacheFolder;
        m_Global.cacheDirectory.value = (cacheFolder + "/").c_str();
        SetInitialConfiguration(m_Disk, nullptr, nullptr);
    }

    BucketConfig* Disk() { return m_Disk; }
    GlobalConfig& Global() { return m_Global; }

    void SetInitialConfiguration(BucketConfig* config, S3RequestSigner*, BandwidthReporter*) override
    {
        this->m_RunningConfig = config;
        this->SetCacheDirectory((m_CacheFolder + "/").c_str());
        this->GetCacheDB()->Open((m_CacheFolder + "/cache.db").c_str());
        this->GetDirectoryCache()->SetOnlineQueryForTesting([](bool) { return false; });
        this->GetDirectoryCache()->Init(this, this->GetCacheDB(), config->cacheCheckInterval.value, 10);
        this->GetFileCache()->Init(this, this->GetCacheDB(), m_CacheFolder.c_str(), config->cacheCheckInterval.value,
                                   0);
        this->SetupKeyManager();
        this->m_Configured = true;
    }

    void WriteText(const char* path, const std::string& data, const CStr* attributes = nullptr, int runId = 0)
    {
        disktest::StringSource source{data, 0};
        this->WriteFile(path, static_cast<int64_t>(data.size()), &disktest::StringSource::Next, &source, false, false,
                        attributes, nullptr, nullptr, runId, nullptr);
    }

    std::string ReadText(const char* path)
    {
        std::string data;
        this->ReadFile(
            path,
            [](const char* piece, int length, const HTTPDataReceivedContext& context) {
                static_cast<std::string*>(context.userData)->append(piece, static_cast<size_t>(length));
            },
            &data, false, true, 0);
        return data;
    }

    // "path" for a file, "path/" for a directory, each with its attributes as "k=v;" pairs when
    // it has any; sorted.
    std::vector<std::string> Describe(const char* path)
    {
        bool found = false;
        DirectoryList* listing = this->GetDirectoryListing(path, &found);
        std::vector<std::string> described;
        for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->NextItem(entry)) {
            std::string line = entry->GetPath();
            if (entry->isDirectory) {
                line += "/";
            }
            line += AttributeText(entry->attributes);
            described.push_back(line);
        }
        DeleteDirectoryList(listing);
        std::sort(described.begin(), described.end());
        return described;
    }

    static std::string AttributeText(const CStr& attributes)
    {
        std::string text;
        const char* p = attributes.GetString();
        const char* end = p + attributes.GetLength();
        bool key = true;
        while (p < end) {
            text += key ? (text.empty() ? " " : "") : "=";
            text += p;
            if (!key) {
                text += ";";
            }
            key = !key;
            p += strlen(p) + 1;
        }
        return text;
    }

private:
    GlobalConfig m_Global;
    BucketConfig* m_Disk;  // owned by m_Global
    std::string m_CacheFolder;
};

// A key/value attribute text from pairs.
inline CStr Attributes(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    CStr text;
    for (const auto& pair : pairs) {
        text.CoreAddChars(pair.first.c_str(), static_cast<unsigned>(pair.first.size() + 1));
        text.CoreAddChars(pair.second.c_str(), static_cast<unsigned>(pair.second.size() + 1));
    }
    return text;
}

}  // namespace simpletest
