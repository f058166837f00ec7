// A small disk layout for the disk base's tests: objects live in memory (a map from path to
// content), everything else is real: the cache database, the file cache and the directory
// cache in a temporary folder, the base's file operations, its archive rules and the logger.
// Like a real layout it archives old versions on overwrite and deletion when the base's rules
// say so, and keeps the cached listings up to date after each change.
//
// Faults: `offline` makes every network operation fail with a connection failure;
// `failNextWrites` fails that many uploads with xHTTPBadResult; `holdReads` keeps a read
// waiting (and delivering nothing) until released, whatever its cancel flag says; the pause,
// break and range faults are described with the ranged read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneAPI.h"
#include "CorvaneBase.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FoundationTestUtil.h"
#include "VelmorPath.h"
#include "VelmorTime.h"

namespace disktest {

struct FakeObject {
    bool isDirectory = false;
    std::string data;
    int64_t modifiedTime = 0;
    CStr attributes;
    std::string etag;
};

class FakeLayout : public CorvaneBase {
public:
    FakeLayout() = default;
    ~FakeLayout() override { Shutdown(); }

    // A global configuration holding one disk, configured in a temporary cache folder.
    void Configure(testutil::TempDir& folder, int32_t checkInterval = 120)
    {
        m_Global.cacheDirectory.value = (folder.Path() + "/").c_str();
        m_Disk = new BucketConfig();
        m_Disk->bucketName.value = "fakebucket";
        m_Global.AddBucketConfig(m_Disk);
        m_Disk->cacheCheckInterval.value = checkInterval;
        m_CacheFolder = folder.Path();
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Objects[""] = Directory();
        }
        SetInitialConfiguration(m_Disk, nullptr, nullptr);
    }

    BucketConfig* Disk() { return m_Disk; }
    GlobalConfig& Global() { return m_Global; }

    // Test set-up straight into the store (no caches, no notices).
    void PutFile(const std::string& path, const std::string& data, int64_t modifiedTime = 0)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        FakeObject object;
        object.data = data;
        object.modifiedTime = modifiedTime != 0 ? modifiedTime : Now();
        object.etag = NextEtag();
        m_Objects[path] = object;
        TouchParentLocked(path);
    }
    void PutDirectory(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Objects[path] = Directory();
        TouchParentLocked(path);
    }
    bool Has(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Objects.count(path) != 0;
    }
    std::string Data(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto found = m_Objects.find(path);
        return found != m_Objects.end() ? found->second.data : std::string("<missing>");
    }
    // Every stored path below `prefix` (itself included), in order.
    std::vector<std::string> PathsUnder(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::string> paths;
        for (const auto& object : m_Objects) {
            if (object.first == prefix || object.first.compare(0, prefix.size() + 1, prefix + "/") == 0) {
                paths.push_back(object.first);
            }
        }
        return paths;
    }

    // ---------------------------------------------------------------------------------------
    // Layout operations

    void CreateDirectory(const char* path, int) override
    {
        CheckOnline();
        CStr etag;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            auto existing = m_Objects.find(path);
            if (existing != m_Objects.end() && existing->second.isDirectory) {
                // Creating an existing folder changes nothing (its listing stays cached).
                return;
            }
            m_Objects[path] = Directory();
            etag = m_Objects[path].etag.c_str();
            TouchParentLocked(path);
            createdDirectories.push_back(path);
        }
        GetDirectoryCache()->AddNewDirectory(path, &etag);
        AddToParentListing(path, true, 0);
    }

    void SetFileAttributes(const char* path, const CStr& attributes, int) override
    {
        CheckOnline();
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto found = m_Objects.find(path);
        if (found == m_Objects.end()) {
            CV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
        }
        found->second.attributes = attributes;
    }

    using CorvaneBase::RunConsistencyCheck;
    void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) override
    {
        errors = 0;
        fixed = 0;
        files = 0;
        directories = 0;
        ++consistencyChecks;
    }
    void SetRateLimiter(RateLimiterPair*) override {}
    void SetInitialConfiguration(BucketConfig* config, S3RequestSigner*, BandwidthReporter*) override
    {
        m_RunningConfig = config;
        GetCacheDB()->Open((m_CacheFolder + "/cache.db").c_str());
        GetFileCache()->Init(this, GetCacheDB(), m_CacheFolder.c_str(), config->cacheCheckInterval.value, 0);
        // The write-back thread never finds the service online; Shutdown writes back once (its
        // wait before telling observers goes through ThreadSleepMs, which tests shorten).
        GetDirectoryCache()->SetOnlineQueryForTesting([](bool) { return false; });
        GetDirectoryCache()->Init(this, GetCacheDB(), config->cacheCheckInterval.value, 10);
        m_Configured = true;
    }
    void Reconfigure(BucketConfig*) override {}
    void UpdateLoginTicket() override {}
    void UpdateVelmorServer() override {}

    DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) override
    {
        CheckOnline();
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++networkListings;
        auto found = m_Objects.find(path);
        if (found == m_Objects.end() || !found->second.isDirectory) {
            return nullptr;
        }
        etag = found->second.etag.c_str();
        dirty = false;
        DirectoryList* listing = new DirectoryList();
        std::string prefix = std::string(path) + "/";
        for (const auto& object : m_Objects) {
            if (object.first.compare(0, prefix.size(), prefix) != 0 ||
                object.first.find('/', prefix.size()) != std::string::npos || object.first.size() == prefix.size()) {
                continue;
            }
            DirectoryEntry* entry =
                listing->AddEntry(object.first.c_str(), object.second.isDirectory,
                                  static_cast<int64_t>(object.second.data.size()), object.second.modifiedTime, 0);
            entry->attributes = object.second.attributes;
        }
        return listing;
    }

    bool CheckPathModified(const char* path, bool, CStr& etag, int64_t* modifiedTime) override
    {
        CheckOnline();
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto found = m_Objects.find(path);
        if (modifiedTime != nullptr) {
            *modifiedTime = found != m_Objects.end() ? found->second.modifiedTime : 0;
        }
        if (found == m_Objects.end()) {
            return true;
        }
        if (etag.Compare(found->second.etag.c_str()) == 0) {
            return false;
        }
        etag = found->second.etag.c_str();
        return true;
    }

    void FlushDirtyDirectory(const char* path, CStr& etag) override
    {
        CheckOnline();
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto found = m_Objects.find(path);
        if (found != m_Objects.end()) {
            found->second.etag = NextEtag();
            etag = found->second.etag.c_str();
        }
    }

    void NetworkWriteFile(const char* path, int64_t size, const CStr* attributes, HTTPDataSourceCallback source,
                          void* userData, ActiveOperation*, int64_t& bytesSent, CStr& newVersion, int runId,
                          BackupJobConfig* job) override
    {
        CheckOnline();
        if (failNextWrites > 0) {
            --failNextWrites;
            // Take a piece first, as a real upload would before the server answers.
            char piece[16];
            int got = 0;
            source(piece, &got, sizeof(piece), userData);
            throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Internal Server Error", 500,
                              "", "");
        }
        std::string data;
        char buffer[7];  // small pieces, so that a write takes several calls
        for (;;) {
            int got = 0;
            if (!source(buffer, &got, sizeof(buffer), userData)) {
                break;
            }
            data.append(buffer, static_cast<size_t>(got));
            if (got == 0 || static_cast<int64_t>(data.size()) >= size) {
                break;
            }
        }
        if (static_cast<int64_t>(data.size()) != size) {
            CV_THROW(xInsufficientData, "The data source gave less than announced");
        }
        ArchiveIfDue(path, runId, false, job);
        FakeObject object;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            object.data = data;
            object.modifiedTime = Now();
            object.etag = NextEtag();
            if (attributes != nullptr) {
                object.attributes = *attributes;
            }
            m_Objects[path] = object;
            ++networkWrites;
        }
        bytesSent = size;
        newVersion = object.etag.c_str();
        AddToParentListing(path, false, size, &object.attributes);
    }

    void NetworkReadFile(const char* path, HTTPDataReceivedCallback callback, HTTPHeadersCallback headers,
                         void* userData, CStr& etag) override
    {
        CheckOnline();
        FakeObject object;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++networkReads;
            auto found = m_Objects.find(path);
            if (found == m_Objects.end() || found->second.isDirectory) {
                throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Not Found", 404, "", "");
            }
            object = found->second;
        }
        while (holdReads.load()) {
            readsHeld = true;
            sched_yield();
        }
        CStr headerBlock;
        headerBlock.Format("HTTP/1.1 200 OK\r\nETag: %s\r\nContent-Length: %d\r\n%s", object.etag.c_str(),
                           static_cast<int>(object.data.size()), extraReadHeaders.c_str());
        headers(200, static_cast<int64_t>(object.data.size()), headerBlock, userData);
        HTTPDataReceivedContext context;
        context.contentLength = static_cast<int64_t>(object.data.size());
        context.totalLength = context.contentLength;
        context.userData = userData;
        for (size_t offset = 0; offset < object.data.size(); offset += 5) {
            size_t count = std::min<size_t>(5, object.data.size() - offset);
            if (pauseReadAt >= 0 && static_cast<int>(offset) >= pauseReadAt &&
                static_cast<int64_t>(offset) < pauseReadUntil) {
                while (pauseRead.load()) {
                    readPaused = true;
                    sched_yield();
                }
            }
            if (breakReadAfter >= 0 && static_cast<int>(offset) >= breakReadAfter) {
                CV_THROW(xRecvDisconnected, "The connection broke");
            }
            callback(object.data.data() + offset, static_cast<int>(count), context);
        }
        etag = object.etag.c_str();
    }

    // Ranges as a store answers them: 206 with Content-Range (200 for an empty object), and a
    // version other than the one asked for fails as If-Match does. The faults of whole reads
    // apply at the same offsets of the file; `failRangeAt` fails, without a retry, the range
    // that reaches that offset once it has delivered the bytes before it.
    void NetworkReadFileRange(const char* path, CStr& objectName, CStr& etag, int64_t begin, int64_t end,
                              const char* version, HTTPDataReceivedCallback callback, HTTPHeadersCallback headers,
                              void* userData) override
    {
        CheckOnline();
        if (!rangedReads.load()) {
            CorvaneBase::NetworkReadFileRange(path, objectName, etag, begin, end, version, callback, headers, userData);
        }
        if (objectName.IsEmpty()) {
            objectName = path;
        }
        if (holdRangeAt >= 0 && begin == holdRangeAt) {
            while (pauseRead.load()) {
                readPaused = true;
                sched_yield();
            }
        }
        FakeObject object;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++networkReads;
            ++rangeReads;
            auto found = m_Objects.find(objectName.GetString());
            if (found == m_Objects.end() || found->second.isDirectory) {
                throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Not Found", 404, "", "");
            }
            object = found->second;
        }
        etag = object.etag.c_str();
        if (version != nullptr && *version != '\0' && object.etag != version) {
            CV_THROW(xContentVerificationFailed, "The object changed while it was being read");
        }
        const int64_t total = static_cast<int64_t>(object.data.size());
        end = std::min(end, total);
        CStr headerBlock;
        if (total == 0) {
            headerBlock.Format("HTTP/1.1 200 OK\r\nETag: %s\r\nContent-Length: 0\r\n%s", object.etag.c_str(),
                               extraReadHeaders.c_str());
        } else {
            headerBlock.Format("HTTP/1.1 206 Partial Content\r\nETag: %s\r\nContent-Range: bytes %ld-%ld/%ld\r\n"
                               "Content-Length: %ld\r\n%s",
                               object.etag.c_str(), static_cast<long>(begin), static_cast<long>(end - 1),
                               static_cast<long>(total), static_cast<long>(end - begin), extraReadHeaders.c_str());
        }
        headers(total == 0 ? 200 : 206, total, headerBlock, userData);
        HTTPDataReceivedContext context;
        context.contentLength = end - begin;
        context.totalLength = total;
        context.userData = userData;
        for (int64_t offset = begin; offset < end; offset += 5) {
            const int64_t count = std::min<int64_t>(5, end - offset);
            if (pauseReadAt >= 0 && offset >= pauseReadAt && offset < pauseReadUntil) {
                while (pauseRead.load()) {
                    readPaused = true;
                    sched_yield();
                }
            }
            if (breakReadAfter >= 0 && offset >= breakReadAfter) {
                CV_THROW(xRecvDisconnected, "The connection broke");
            }
            if (failRangeAt >= begin && failRangeAt < end && offset >= failRangeAt) {
                throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Internal Server Error",
                                  500, "", "");
            }
            callback(object.data.data() + offset, static_cast<int>(count), context);
        }
    }

    void NetworkDeleteFile(DirectoryEntry* entry, int runId, BackupJobConfig* job) override
    {
        CheckOnline();
        ArchiveIfDue(entry->GetPath(), runId, true, job);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Objects.erase(entry->GetPath());
        deletedFiles.push_back(entry->GetPath());
    }

    void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int) override
    {
        CheckOnline();
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Objects.erase(entry->GetPath());
        deletedDirectories.push_back(entry->GetPath());
    }

    void NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                  ActiveOperation* operation, int runId) override
    {
        CreateDirectory(destination, runId);
        DirectoryList* listing = GetDirectoryListing(entry->GetPath(), nullptr);
        std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> holder(listing, &DeleteDirectoryList);
        size_t sourceLength = strlen(entry->GetPath());
        for (DirectoryEntry* child = listing->GetFirst(); child != nullptr; child = child->m_Next[0]) {
            if (operation->IsCancelled()) {
                CV_THROW(xOperationAborted, "cancelled");
            }
            std::string target = std::string(destination) + (child->GetPath() + sourceLength);
            if (child->isDirectory) {
                NetworkCopyMoveDirectory(child, target.c_str(), false, noCache, operation, runId);
            } else {
                NetworkCopyMoveFile(child, target.c_str(), false, noCache, runId);
            }
        }
        if (move) {
            CancelSource cancel;
            cancel.operation = operation;
            DeleteDirectoryEntry(entry, cancel, runId, nullptr);
        }
    }

    void NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool, int runId) override
    {
        CheckOnline();
        FakeObject copy;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            copy = m_Objects.at(entry->GetPath());
            copy.etag = NextEtag();
            m_Objects[destination] = copy;
        }
        AddToParentListing(destination, false, static_cast<int64_t>(copy.data.size()), &copy.attributes);
        if (move) {
            DeleteFileEntry(entry, runId, nullptr);
        }
    }

    CStr GetMetadataPrefix() override { return "x-amz-meta-"; }

    // Exposed for the tests.
    using CorvaneBase::FilterAndSortArchiveListing;

    std::atomic<bool> offline{false};
    std::atomic<int> failNextWrites{0};
    std::atomic<bool> holdReads{false};
    std::atomic<bool> readsHeld{false};
    std::atomic<int> breakReadAfter{-1};
    // While pauseRead is set, a download stops (readPaused set) once it has delivered
    // pauseReadAt bytes.
    std::atomic<int> pauseReadAt{-1};
    std::atomic<bool> pauseRead{false};
    std::atomic<bool> readPaused{false};
    std::atomic<int> networkReads{0};
    // Ranged reads answer (else they are not supported, as for a layout without them); each
    // counts in networkReads too.
    std::atomic<bool> rangedReads{true};
    std::atomic<int> rangeReads{0};
    std::atomic<int64_t> pauseReadUntil{INT64_MAX};
    std::atomic<int64_t> failRangeAt{-1};
    // While pauseRead is set, a ranged read that begins at this offset waits before it finds
    // its object.
    std::atomic<int64_t> holdRangeAt{-1};
    // Header lines added to every answer (each ending in CR LF); set before reads start.
    std::string extraReadHeaders;
    std::atomic<int> networkWrites{0};
    std::atomic<int> networkListings{0};
    int consistencyChecks = 0;
    std::vector<std::string> createdDirectories;
    std::vector<std::string> deletedFiles;
    std::vector<std::string> deletedDirectories;
    std::vector<std::string> archived;
    std::vector<std::string> trimFailures;

private:
    FakeObject Directory()
    {
        FakeObject object;
        object.isDirectory = true;
        object.modifiedTime = Now();
        object.etag = NextEtag();
        return object;
    }
    std::string NextEtag() { return "\"e" + std::to_string(++m_EtagCounter) + "\""; }
    void CheckOnline()
    {
        if (offline.load()) {
            CV_THROW(xConnectFailed, "Could not connect to the storage");
        }
    }
    // A new child changes a directory's version, as a real listing would show.
    void TouchParentLocked(const std::string& path)
    {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            return;
        }
        auto parent = m_Objects.find(path.substr(0, slash));
        if (parent != m_Objects.end()) {
            parent->second.etag = NextEtag();
        }
    }
    void AddToParentListing(const char* path, bool isDirectory, int64_t size, const CStr* attributes = nullptr)
    {
        CStr directory;
        CStr name;
        if (!SplitPath(path, directory, name, '/')) {
            return;
        }
        DirectoryEntry entry(path, isDirectory, size, Now(), 0);
        if (attributes != nullptr) {
            entry.attributes = *attributes;
        }
        GetDirectoryCache()->AddUpdateCachedDirectoryEntry(directory, &entry);
    }
    // What a layout does before it overwrites or deletes a file.
    void ArchiveIfDue(const char* path, int runId, bool isDelete, BackupJobConfig* job)
    {
        FakeObject old;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            auto found = m_Objects.find(path);
            if (found == m_Objects.end() || found->second.isDirectory) {
                return;
            }
            old = found->second;
        }
        if (!ShouldArchive(path, runId, isDelete, static_cast<int64_t>(old.data.size()), job)) {
            return;
        }
        bool shared = false;
        CStr archivePath;
        int64_t archiveTime = 0;
        if (!GetFileArchivePath(path, old.modifiedTime, shared, archivePath, archiveTime)) {
            return;
        }
        CreateDirectoryRecursive(GetBucketParentDirectory(archivePath, true), runId);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            FakeObject version = old;
            version.etag = NextEtag();
            m_Objects[archivePath.GetString()] = version;
            archived.push_back(archivePath.GetString());
        }
        AddToParentListing(archivePath, false, static_cast<int64_t>(old.data.size()));
        AddRecentArchive(path, old.modifiedTime, archiveTime, shared);
        try {
            TrimArchiveOfFile(archivePath, runId, job);
        } catch (CVException& e) {
            // A layout only reports a failed trim; a test sees it here.
            trimFailures.push_back(e.errorDetails.GetString());
        }
    }

    std::mutex m_Mutex;
    std::map<std::string, FakeObject> m_Objects;
    int m_EtagCounter = 0;
    GlobalConfig m_Global;
    BucketConfig* m_Disk = nullptr;  // owned by m_Global
    std::string m_CacheFolder;
};

// Feeds a text to WriteFile.
struct TextSupplier {
    explicit TextSupplier(const std::string& data) : text(data) {}
    static bool Supply(char* buffer, int* produced, int capacity, void* context)
    {
        TextSupplier* self = static_cast<TextSupplier*>(context);
        size_t count = std::min<size_t>(static_cast<size_t>(capacity), self->text.size() - self->offset);
        memcpy(buffer, self->text.data() + self->offset, count);
        self->offset += count;
        *produced = static_cast<int>(count);
        return count > 0;
    }
    std::string text;
    size_t offset = 0;
};

// An entry of a disk's listing, copied out of it.
struct ListedEntry {
    std::string path;
    bool directory = false;
    std::string marker;
    CStr attributes;
};

// What `disk` lists in `directory`, in the listing's order; a listing that fails adds its
// reason to `failure` and gives nothing.
inline std::vector<ListedEntry> ListFolder(CorvaneAPI& disk, const std::string& directory, std::string& failure)
{
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(nullptr, &DeleteDirectoryList);
    try {
        listing.reset(disk.GetDirectoryListing(directory.c_str(), nullptr));
    } catch (const CVException& e) {
        failure += "listing of \"" + directory + "\" failed: " + e.errorDetails.GetString() + "; ";
        return {};
    }
    std::vector<ListedEntry> entries;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        entries.push_back({entry->GetPath(), entry->isDirectory,
                           entry->GetMarker() != nullptr ? entry->GetMarker() : "", entry->attributes});
    }
    return entries;
}

// Collects what ReadFile hands out.
struct TextCollector {
    static void Collect(const char* data, int length, const HTTPDataReceivedContext& context)
    {
        static_cast<TextCollector*>(context.userData)->text.append(data, static_cast<size_t>(length));
    }
    std::string text;
};

// Writes `data` as the whole content of the file at `path`, with `attributes` when given.
inline void Write(CorvaneAPI& disk, const char* path, const std::string& data, const CStr* attributes = nullptr)
{
    TextSupplier supplier(data);
    disk.WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, false, false, attributes,
                   nullptr, nullptr, 0, nullptr);
}

// Every name under `directory` with each file's text ("/" for a folder); "unreadable" for a
// file that cannot be read. A listing that fails adds its reason to `failure`.
inline void CollectNames(CorvaneAPI& disk, const std::string& directory, std::map<std::string, std::string>& names,
                         std::string& failure)
{
    for (const ListedEntry& entry : ListFolder(disk, directory, failure)) {
        if (entry.directory) {
            names[entry.path] = "/";
            CollectNames(disk, entry.path, names, failure);
            continue;
        }
        TextCollector collector;
        try {
            disk.ReadFile(entry.path.c_str(), &TextCollector::Collect, &collector, true, true, 0);
            names[entry.path] = collector.text;
        } catch (const CVException&) {
            names[entry.path] = "unreadable";
        }
    }
}

}  // namespace disktest
