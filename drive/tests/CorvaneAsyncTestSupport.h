// What the write-back layer's tests share: a 2.0 disk over the in-memory store with its caches in
// a temporary folder, a layer over it that is online unless a test says otherwise, the fake
// clock of the background threads' sleeps, and small readers and writers of contents, listings
// and the persisted queue rows.
#pragma once

#include <gtest/gtest.h>

#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "CacheDB.h"
#include "CorvaneAsync.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "StoreCopyRelay.h"
#include "ThreadTestUtil.h"
#include "VelmorDirectoryUtil.h"

namespace asynctest {

struct Source {
    explicit Source(const std::string& data) : text(data) {}
    static bool Supply(char* buffer, int* produced, int capacity, void* context)
    {
        Source* self = static_cast<Source*>(context);
        size_t count = std::min<size_t>(static_cast<size_t>(capacity), self->text.size() - self->offset);
        memcpy(buffer, self->text.data() + self->offset, count);
        self->offset += count;
        *produced = static_cast<int>(count);
        return count > 0;
    }
    std::string text;
    size_t offset = 0;
};

inline void Collect(const char* data, int length, const HTTPDataReceivedContext& context)
{
    static_cast<std::string*>(context.userData)->append(data, static_cast<size_t>(length));
}

inline void Write(CorvaneAPI& disk, const char* path, const std::string& data, const CStr* attributes = nullptr)
{
    Source source(data);
    disk.WriteFile(path, static_cast<int64_t>(data.size()), Source::Supply, &source, false, false, attributes, nullptr,
                   nullptr, 0, nullptr);
}

inline std::string Read(CorvaneAPI& disk, const char* path)
{
    std::string data;
    disk.ReadFile(path, Collect, &data, false, true, 0);
    return data;
}

// Key/value attributes: key, NUL, value, NUL for each pair.
inline CStr Attributes(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    CStr text;
    for (const auto& pair : pairs) {
        text.CoreAddChars(pair.first.c_str(), static_cast<unsigned>(pair.first.size() + 1));
        text.CoreAddChars(pair.second.c_str(), static_cast<unsigned>(pair.second.size() + 1));
    }
    return text;
}

inline std::string Bytes(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

// A listing as sorted lines: "path/" for a folder, "path size" for a file.
inline std::vector<std::string> Listing(CorvaneAPI& disk, const char* folder, bool* found = nullptr)
{
    DirectoryList* listing = disk.GetDirectoryListing(folder, found);
    std::vector<std::string> lines;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        lines.push_back(entry->isDirectory ? std::string(entry->GetPath()) + "/"
                                           : std::string(entry->GetPath()) + " " + std::to_string(entry->size));
    }
    DeleteDirectoryList(listing);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The names of the files in a local folder (the failed-uploads folder, say), sorted.
inline std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    VFileFinder finder;
    for (VFoundFile* found = finder.FindFirst(folder.c_str(), "*", false, false, false); found != nullptr;
         found = finder.FindNext()) {
        names.push_back(found->fileName);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The persisted queue as "Kind path" lines, in id order.
inline std::vector<std::string> QueuedRows(CacheDB& database)
{
    QueuedOperationPool pool(10, 25);
    QueuedOperationList rows(false, 10, 25);
    database.GetQueuedOperations(&rows, &pool);
    std::vector<std::string> lines;
    for (int i = 0; i < rows.Count(); ++i) {
        QueuedOperation* row = rows.GetAt(i);
        lines.push_back(std::string(GetOperationTypeName(row->operationType)) + " " + row->path.GetString());
        pool.Release(row);
    }
    return lines;
}

// The disk that records every upload the layer makes ("path size") before it runs it, and
// every archive cleanup instead of running it.
class RecordingDisk : public disktest::AdvTestDisk {
public:
    using disktest::AdvTestDisk::AdvTestDisk;

    void WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                   bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                   BackupJobConfig* job) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Uploads.push_back(std::string(path) + " " + std::to_string(size));
        }
        if (beforeUpload) {
            beforeUpload(path);
        }
        disktest::AdvTestDisk::WriteFile(path, size, source, userData, noCache, untracked, attributes, bytesSent, etag,
                                         runId, job);
    }
    void ReadFile(const char* path, HTTPDataReceivedCallback callback, void* userData, bool untracked, bool noCache,
                  int runId) override
    {
        if (beforeRead) {
            beforeRead(path);
        }
        disktest::AdvTestDisk::ReadFile(path, callback, userData, untracked, noCache, runId);
    }
    int OpenCachedContent(const char* path, bool untracked, int runId) override
    {
        if (beforeRead) {
            beforeRead(path);
        }
        return disktest::AdvTestDisk::OpenCachedContent(path, untracked, runId);
    }
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int runId) override
    {
        disktest::AdvTestDisk::CopyMovePath(source, destination, overwrite, move, noCache, runId);
        if (afterCopyMove) {
            afterCopyMove(source, destination);
        }
    }
    // Records the cleanup instead of running it.
    void RunArchiveCleanup(int days) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Cleanups.push_back(days);
    }
    std::vector<int> Cleanups()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Cleanups;
    }
    std::vector<std::string> Uploads()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Uploads;
    }
    void ClearUploads()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Uploads.clear();
    }

    // Runs before each upload, on the layer's thread; may throw to make it fail.
    std::function<void(const char* path)> beforeUpload;
    // Runs before each read of a content (ReadFile, OpenCachedContent), on the reader's thread.
    std::function<void(const char* path)> beforeRead;
    // Runs after each copy or move has changed the disk, before it returns to the caller.
    std::function<void(const char* source, const char* destination)> afterCopyMove;

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Uploads;
    std::vector<int> m_Cleanups;
};

// The layer over a 2.0 disk on the in-memory store, with copies made within the store. The background threads' sleeps
// take no time; the layer is online until `online` is cleared.
class AsyncLayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disk.reset(new RecordingDisk(&store, &relay));
        disk->Disk()->archiveFlag.value = 0;
        disk->Configure(folder.Path());
    }
    void TearDown() override
    {
        layer.reset();
        disk.reset();
    }

    // A new disk and no layer over an empty cache folder, for the next case of a table.
    void StartOver()
    {
        TearDown();
        nftw(folder.Path().c_str(), &RemoveBelow, 16, FTW_DEPTH | FTW_PHYS);
        SetUp();
    }

    // A new layer over the disk; paused, it takes the oldest operation and holds it.
    void StartLayer(bool paused = false)
    {
        layer.reset(new CorvaneAsync());
        layer->SetOnlineQueryForTesting([this](bool checkNow) {
            ++onlineQueries;
            return checkNow ? onlineNow.load() : online.load();
        });
        if (beforeExecute) {
            layer->SetBeforeExecuteHookForTesting(beforeExecute);
        }
        if (afterRemove) {
            layer->SetAfterRemoveHookForTesting(afterRemove);
        }
        if (paused) {
            layer->PauseQueuedOperations();
        }
        layer->Init(disk.get());
    }

    // Lets the layer run and waits until its queue is empty.
    void RunQueue()
    {
        layer->UnpauseQueuedOperations();
        ASSERT_TRUE(threadtest::WaitUntil([this] { return layer->GetQueuedOperationCount() == 0; }));
    }
    // Runs the queue empty, then stops the layer, so that every row it removed is gone from the
    // database too.
    void RunQueueAndStop()
    {
        RunQueue();
        layer.reset();
    }

    std::vector<std::string> Rows() { return QueuedRows(*disk->GetCacheDB()); }
    // How many staged contents of queued writes the file cache holds.
    int StagedCount()
    {
        CacheEntryList* staged = disk->GetCacheDB()->GetCacheEntriesByType(CacheEntryQueuedUploadFile);
        int count = staged != nullptr ? staged->Count() : 0;
        disk->GetCacheDB()->DeleteCacheEntryList(staged);
        return count;
    }
    // One attribute of the entry; "absent" when there is no entry, "unset" without the key.
    std::string Attribute(CorvaneAPI& target, const char* path, const char* key)
    {
        std::unique_ptr<DirectoryEntry> entry(target.GetDirectoryEntry(path));
        if (entry == nullptr) {
            return "absent";
        }
        const char* value = entry->GetAttribute(key);
        return value != nullptr ? value : "unset";
    }

    static int RemoveBelow(const char* path, const struct stat*, int, struct FTW* walk)
    {
        if (walk->level > 0) {
            remove(path);
        }
        return 0;
    }

    threadtest::FakeThreadClock clock{threadtest::FakeThreadClock::OwnThreadOnly};
    testutil::TempDir folder;
    MemoryStorageRequest store;
    // Server-side copies of the 2.0 layout, within the store.
    disktest::StoreCopyRelay relay{&store};
    std::unique_ptr<RecordingDisk> disk;
    std::unique_ptr<CorvaneAsync> layer;
    // Given to each layer that StartLayer makes.
    std::function<void(const QueuedOperation&)> beforeExecute;
    std::function<void(int64_t operationID)> afterRemove;
    // The cached Internet state, and the answer of a fresh check.
    std::atomic<bool> online{true};
    std::atomic<bool> onlineNow{true};
    std::atomic<int> onlineQueries{0};
};

}  // namespace asynctest
