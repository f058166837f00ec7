// A small storage-backed layout for the bulk layer's tests: every file is the object named by
// its path, every directory has a marker object (its path and "/") written as a placeholder,
// and listings are delimited listings of the in-memory object store. Everything above the
// store is real: the disk base's file operations, the cache database, the file cache and the
// directory cache in a temporary folder, and the bulk layer's reads and copies.
//
// Hooks: `onUploadBytes` runs on the uploading thread after each piece an upload takes (with
// the bytes taken so far) and may throw or cancel; `fastFileCopy`, when set, replaces the
// server-side copy (the default copies through FastObjectCopy and the relay request).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "BaseStorageRequest.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneBulk.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "VelmorPath.h"
#include "VelmorTime.h"

namespace bulktest {

class BulkTestLayout : public CorvaneBulk {
public:
    BulkTestLayout() = default;
    // Shutdown runs here because this class's overrides and members still exist at this point; by
    // the time the base destructor runs they are gone.
    ~BulkTestLayout() override { Shutdown(); }

    // A global configuration holding one disk, configured in a temporary cache folder, over
    // `store` (and `relay`, which may be null).
    void Configure(testutil::TempDir& folder, BaseStorageRequest* store, VelmorServerRequest* relay)
    {
        // The global setting ends in a slash, while m_CacheFolder keeps none because
        // SetInitialConfiguration adds "/cache.db" to it.
        m_Global.cacheDirectory.value = (folder.Path() + "/").c_str();
        m_Disk = new BucketConfig();
        m_Disk->bucketName.value = "bulkbucket";
        m_Global.AddBucketConfig(m_Disk);
        m_CacheFolder = folder.Path();
        // By now m_CacheFolder is set, which SetInitialConfiguration needs for the database path.
        // That override ignores its signer and bandwidth reporter, so both can be null.
        SetRequestObjects(store, relay);
        SetInitialConfiguration(m_Disk, nullptr, nullptr);
    }

    BucketConfig* Disk() { return m_Disk; }
    GlobalConfig& Global() { return m_Global; }
    void SetFastCopy(bool on) { fastCopy.store(on); }
    // Slow copies waiting for a "BulkCopy" worker.
    long WaitingCopies() { return copyJobs.Count(); }

    // ---------------------------------------------------------------------------------------
    // Layout operations

    void CreateDirectory(const char* path, int) override
    {
        CStr etag;
        // The marker comes first, as its etag goes into the cache with the entry; if the write
        // throws, the cache gets no directory. For "/a" the marker is "/a/", the name that
        // listings and CheckPathModified look up.
        WritePlaceholderFile(CStr(path) + "/", etag);
        DirectoryEntry entry(path, true, 0, Now(), 0);
        AddNewDirectoryToCache(&entry, etag);
    }

    void SetFileAttributes(const char* path, const CStr& attributes, int) override
    {
        // m_Attributes is reached from uploads and listings, which may run on different threads,
        // so each access takes the lock.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Attributes[path] = attributes.GetString();
    }

    std::string Attributes(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A path without attributes yields an empty string, and the lookup adds an empty row for
        // it, so this needs the lock as much as a write does. The result is a copy, usable after
        // the lock is released.
        return m_Attributes[path];
    }

    using CorvaneBase::RunConsistencyCheck;
    void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) override
    {
        // Examines nothing and reports zero for the four counts.
        errors = fixed = files = directories = 0;
    }

    void SetInitialConfiguration(BucketConfig* config, S3RequestSigner*, BandwidthReporter*) override
    {
        m_RunningConfig = config;
        // The database is opened first because both caches are handed it in their Init calls.
        GetCacheDB()->Open((m_CacheFolder + "/cache.db").c_str());
        GetFileCache()->Init(this, GetCacheDB(), m_CacheFolder.c_str(), config->cacheCheckInterval.value, 0);
        // The query is replaced before Init, so that Init and whatever it starts get the fixed
        // answer.
        GetDirectoryCache()->SetOnlineQueryForTesting([](bool) { return false; });
        GetDirectoryCache()->Init(this, GetCacheDB(), config->cacheCheckInterval.value, 10);
        // Set last: if a step above throws, the layout does not count as configured.
        m_Configured = true;
    }

    DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) override
    {
        BaseStorageRequest* store = GetStorageRequest();
        std::string prefix = std::string(path) + "/";
        // The root has an empty path and no marker, so the check is skipped and etag keeps the
        // caller's value; its prefix is "/". For another directory a missing marker means that it
        // does not exist, and the result is null rather than an empty list.
        if (path[0] != '\0') {
            etag = store->GetObjectEtag(prefix.c_str(), nullptr);
            if (etag.IsEmpty()) {
                return nullptr;
            }
        }
        dirty = false;
        ListingContext context;
        // The list is a raw pointer that passes to the caller on return, so the catch below must
        // free it when the listing throws.
        context.listing = new DirectoryList();
        context.prefix = prefix;
        context.layout = this;
        try {
            // With "/" as delimiter, objects deeper than one level arrive as common prefixes:
            // under "/a/", the object "/a/b/c" is reported as "/a/b/".
            store->GetObjectListCB(prefix.c_str(), &ListingContext::Found, &context, nullptr, 0, "/");
        } catch (...) {
            DeleteDirectoryList(context.listing);
            throw;
        }
        return context.listing;
    }

    bool CheckPathModified(const char* path, bool, CStr& etag, int64_t* modifiedTime) override
    {
        int64_t time = 0;
        CStr current = GetStorageRequest()->GetObjectEtag((std::string(path) + "/").c_str(), &time);
        // The time is handed out even when the etag turns out to be unchanged; it stays 0 if the
        // store sets none.
        if (modifiedTime != nullptr) {
            *modifiedTime = time;
        }
        // A marker that has vanished gives an empty etag. Against a caller's non-empty one that
        // counts as modified, and the caller's etag becomes empty.
        if (current.Compare(etag) == 0) {
            return false;
        }
        etag = current;
        return true;
    }

    // A directory's object is a placeholder that does not list its files, so there is nothing to
    // write back.
    void FlushDirtyDirectory(const char*, CStr&) override {}

    void NetworkWriteFile(const char* path, int64_t size, const CStr* attributes, HTTPDataSourceCallback source,
                          void* userData, ActiveOperation*, int64_t& bytesSent, CStr& newVersion, int,
                          BackupJobConfig*) override
    {
        // The tap stands between the store and the caller's source so that onUploadBytes can run.
        // It lives on this stack frame, so it is valid only until WriteFile returns.
        UploadTap tap;
        tap.source = source;
        tap.userData = userData;
        tap.layout = this;
        GetStorageRequest()->WriteFile(path, size, &UploadTap::Supply, &tap, false, nullptr, &newVersion);
        // Reached only if the upload did not throw. A failed or cancelled upload therefore leaves
        // bytesSent, the attributes and the directory cache as they were.
        bytesSent = size;
        // Null means that no attributes were given, and those stored earlier for the path stay.
        if (attributes != nullptr) {
            SetFileAttributes(path, *attributes, 0);
        }
        CStr directory;
        CStr name;
        if (SplitPath(path, directory, name, '/')) {
            DirectoryEntry entry(path, false, size, Now(), 0);
            if (attributes != nullptr) {
                entry.attributes = *attributes;
            }
            GetDirectoryCache()->AddUpdateCachedDirectoryEntry(directory, &entry);
        }
    }

    void NetworkDeleteFile(DirectoryEntry* entry, int, BackupJobConfig*) override
    {
        GetStorageRequest()->DeleteFile(entry->GetPath());
    }

    void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int) override
    {
        // Removes the marker alone, without checking that nothing is left below the directory.
        GetStorageRequest()->DeleteFile((std::string(entry->GetPath()) + "/").c_str());
    }

    CStr GetMetadataPrefix() override { return "X-Object-Meta-"; }

    void SetupKeyManager() override { ++keyManagerSetups; }

    CStr GetObjectNameForReadFile(const char* path, CStr& etag) override
    {
        // A file's object has the file's own path as its name, so no lookup is needed, and the
        // etag goes back empty.
        etag.Empty();
        return CStr(path);
    }

    void FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                      bool move, int runId) override
    {
        // Counted before the hook and before the copy, so replaced and failed copies count too.
        ++fastCopies;
        // The hook takes over the whole job, including any update of the directory cache.
        if (fastFileCopy) {
            fastFileCopy(entry, destination, operation);
            return;
        }
        (void)noCache;
        (void)move;
        (void)runId;
        CStr directory;
        CStr name;
        SplitPath(destination, directory, name, '/');
        int64_t size = 0;
        FastObjectCopy(entry->GetPath(), entry->GetPath(), destination, name, operation, size);
        // Built after the copy because it takes its size from there, and so that a copy that
        // throws leaves no entry in the cache.
        DirectoryEntry copy(destination, false, size, Now(), 0);
        GetDirectoryCache()->AddUpdateCachedDirectoryEntry(directory, &copy);
    }

    // A plain std::function without a lock, so set it before an upload starts and leave it alone
    // while one runs.
    std::function<void(int64_t taken)> onUploadBytes;
    std::function<void(DirectoryEntry*, const char*, ActiveOperation*)> fastFileCopy;
    std::atomic<int> keyManagerSetups{0};
    std::atomic<int> fastCopies{0};

private:
    // Carries the state of one listing through the store's void* callback argument. It borrows the
    // list, which GetNetworkDirectoryListing owns until it returns.
    struct ListingContext {
        DirectoryList* listing = nullptr;
        std::string prefix;
        BulkTestLayout* layout = nullptr;

        static bool Found(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime, const char*,
                          void* data)
        {
            ListingContext* context = static_cast<ListingContext*>(data);
            std::string path(name);
            if (path == context->prefix) {
                return true;  // the directory's own marker
            }
            bool isDirectory = type == FoundCommonPrefix;
            if (isDirectory) {
                // A common prefix ends in the delimiter, which entry paths do not have: "/a/b/"
                // becomes "/a/b". This must come before the attribute lookup below, since
                // SetFileAttributes stores under plain paths.
                path.pop_back();
            }
            DirectoryEntry* entry =
                context->listing->AddEntry(path.c_str(), isDirectory, isDirectory ? 0 : size, modifiedTime, 0);
            entry->attributes = context->layout->Attributes(path).c_str();
            return true;
        }
    };

    struct UploadTap {
        HTTPDataSourceCallback source = nullptr;
        void* userData = nullptr;
        BulkTestLayout* layout = nullptr;
        int64_t taken = 0;

        static bool Supply(char* buffer, int* produced, int capacity, void* data)
        {
            UploadTap* tap = static_cast<UploadTap*>(data);
            // The source must run first, as it sets *produced. The total is then raised before the
            // hook sees it: pieces of 4096 and 100 bytes give 4096, then 4196.
            bool more = tap->source(buffer, produced, capacity, tap->userData);
            tap->taken += *produced;
            // Calling an empty std::function throws, so an unset hook is skipped.
            if (tap->layout->onUploadBytes) {
                tap->layout->onUploadBytes(tap->taken);
            }
            return more;
        }
    };

    // Guards m_Attributes and nothing else.
    std::mutex m_Mutex;
    std::map<std::string, std::string> m_Attributes;
    GlobalConfig m_Global;
    BucketConfig* m_Disk = nullptr;  // owned by m_Global
    std::string m_CacheFolder;
};

}  // namespace bulktest
