// A 2.0-layout disk for tests: the real CorvaneAdv over any storage request (the in-memory
// store or a real peer) with its caches in a temporary folder, configured the way the storage
// bindings do it in outline: cache database, directory cache, file cache, then the key set-up
// from the key file. The directory cache never finds the service online, so nothing is written
// back behind a test's back; FlushDirtyDirectories does it when a test wants it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "CVConfiguration.h"
#include "CorvaneAdv.h"
#include "FoundationTestUtil.h"

namespace disktest {

class AdvTestDisk : public CorvaneAdv {
public:
    // Neither request is owned.
    explicit AdvTestDisk(BaseStorageRequest* storage, VelmorServerRequest* relay = nullptr)
    {
        SetRequestObjects(storage, relay);
        m_Disk = new BucketConfig();
        m_Disk->bucketName.value = "advbucket";
        m_Global.AddBucketConfig(m_Disk);
    }
    ~AdvTestDisk() override { Shutdown(); }

    // Settings may be changed before this.
    void Configure(const std::string& cacheFolder)
    {
        m_CacheFolder = cacheFolder;
        m_Global.cacheDirectory.value = (cacheFolder + "/").c_str();
        // The consistency check keeps its scratch database there too.
        SetCacheDirectory((cacheFolder + "/").c_str());
        SetInitialConfiguration(m_Disk, nullptr, nullptr);
    }

    BucketConfig* Disk() { return m_Disk; }
    GlobalConfig& Global() { return m_Global; }

    void SetInitialConfiguration(BucketConfig* config, S3RequestSigner*, BandwidthReporter*) override
    {
        m_RunningConfig = config;
        GetCacheDB()->Open((m_CacheFolder + "/cache.db").c_str());
        GetDirectoryCache()->SetOnlineQueryForTesting([](bool) { return false; });
        GetDirectoryCache()->Init(this, GetCacheDB(), config->cacheCheckInterval.value, 10);
        GetFileCache()->Init(this, GetCacheDB(), m_CacheFolder.c_str(), config->cacheCheckInterval.value, 0);
        SetupKeyManager();
        m_Configured = true;
    }
    CStr GetMetadataPrefix() override { return "x-amz-meta-"; }

private:
    GlobalConfig m_Global;
    BucketConfig* m_Disk;  // owned by m_Global
    std::string m_CacheFolder;
};

}  // namespace disktest
