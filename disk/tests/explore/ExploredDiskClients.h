// Two or three clients of one 2.0 disk for the interleaving explorer: each an AdvTestDisk with a
// cache folder of its own, on one in-memory store, each store request of each client through a
// GatedStorageRequest that waits at the explorer's gate and applies the fault chosen there. A
// client runs its steps (the disk calls a drive makes for a user's operations) on a thread of
// its own, and records for each step whether it was done, when (counted in granted requests),
// and which files the client saw where the step deletes or moves them.
//
// A step that failed is run once more when the write-back queue holds it (it was acknowledged to
// the user) and the failure is one the queue retries; a move's second run does what the queue's RunMove does (the entry it moved found at
// the destination by its marker: the move was done, only the older name is looked at). A killed
// client is dropped, restarted over its cache folder, and runs the cut step again, then the
// rest.
//
// The clock is the process's test clock (Now()); only one client runs at a time, so one clock
// that moves a second per granted request is every client's. Each client draws its random
// values from a stream of its own, seeded afresh for each run (SeededDraws, installed by the
// caller), so a schedule gives the same run every time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "DirectoryCache.h"
#include "DirectoryEntry.h"
#include "FakeLayout.h"
#include "InterleavingExplorer.h"
#include "MemoryStorageRequest.h"
#include "SeededDraws.h"
#include "TwoClientFixture.h"

namespace explore {

using disktest::AdvTestDisk;

// A storage request of one client over the shared store: while gated, each call waits at the
// gate and meets the fault chosen there.
class GatedStorageRequest : public BaseStorageRequest {
public:
    GatedStorageRequest(MemoryStorageRequest& store, Gate*& gate, int client)
        : m_Store(store), m_Gate(gate), m_Client(client)
    {
    }
    // Off while the scenario is set up and judged: calls go straight to the store.
    std::atomic<bool> gated{false};

    typedef std::function<std::function<void()>()> LateChange;

    void Perform(const char* operation, const char* path, const std::function<void()>& apply,
                 const LateChange& late = LateChange())
    {
        if (!gated.load() || m_Gate == nullptr) {
            apply();
            return;
        }
        const FaultKind fault = m_Gate->Enter(m_Client, static_cast<bool>(late));
        // CORVANE_EXPLORE_TRACE=1 prints every granted request of a replay, in order.
        static const bool trace = getenv("CORVANE_EXPLORE_TRACE") != nullptr;
        if (trace) {
            printf("    client %d: %s %s%s\n", m_Client, operation, path,
                   fault == FaultKind::None ? "" : " (fault)");
        }
        switch (fault) {
        case FaultKind::None:
            apply();
            return;
        case FaultKind::Lose:
            apply();
            CV_THROW_FORMAT(xSocketTimeout, "The answer of %s was lost (explorer)", operation);
        case FaultKind::Refuse: {
            VelmorHTTPResult result;
            result.status = 503;
            result.headers = "HTTP/1.1 503 Service Unavailable\r\n";
            result.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>ServiceUnavailable</Code>"
                          "<Message>Refused by the explorer</Message></Error>";
            STORAGE_THROW_BAD_RESULT(result);
        }
        case FaultKind::Hold1:
        case FaultKind::HoldEnd:
            if (late) {
                m_Gate->Hold(late(), fault == FaultKind::HoldEnd);
            }
            CV_THROW_FORMAT(xRecvDisconnected, "The connection dropped before the answer of %s (explorer)", operation);
        case FaultKind::KillAfter:
            apply();
            CV_THROW(xConnectFailed, "The client was killed (explorer)");
        case FaultKind::Kill:
            CV_THROW(xConnectFailed, "The client was killed (explorer)");
        }
    }

    // ---- objects
    int64_t ReadFile(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                     void* context, int64_t rangeStart) override
    {
        int64_t result = 0;
        Perform("ReadFile", path, [&] { result = m_Store.ReadFile(path, onDataReceived, onHeaders, context, rangeStart); });
        return result;
    }
    int64_t ReadFileRange(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                          void* context, int64_t begin, int64_t end, const char* version) override
    {
        int64_t result = 0;
        Perform("ReadFileRange", path,
                [&] { result = m_Store.ReadFileRange(path, onDataReceived, onHeaders, context, begin, end, version); });
        return result;
    }
    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) override
    {
        int64_t result = 0;
        Perform("WriteFile", path,
            [&] {
                result =
                    m_Store.WriteFile(path, length, dataSource, sourceContext, wantModifiedTime, extraHeaders, etagOut);
            },
            [&] {
                // The data is read now, as the request sent it; the object appears later.
                MemoryStorageRequest sent;
                sent.WriteFile(path, length, dataSource, sourceContext, false, extraHeaders, nullptr);
                return PutLater(path, sent.Get(path));
            });
        return result;
    }
    int64_t UploadEmptyFile(const char* path, bool wantModifiedTime) override
    {
        int64_t result = 0;
        Perform("UploadEmptyFile", path, [&] { result = m_Store.UploadEmptyFile(path, wantModifiedTime); },
            [&] { return PutLater(path, MemoryStorageRequest::Object()); });
        return result;
    }
    void DeleteFile(const char* path) override
    {
        Perform("DeleteFile", path, [&] { m_Store.DeleteFile(path); },
            [&] {
                std::string name(path);
                MemoryStorageRequest* store = &m_Store;
                return std::function<void()>([store, name] { store->Erase(name); });
            });
    }
    CStr GetFileHeaders(const char* path) override
    {
        CStr result;
        Perform("GetFileHeaders", path, [&] { result = m_Store.GetFileHeaders(path); });
        return result;
    }
    int64_t GetLastModifiedTime(const char* path, int64_t* size, CStr* etag) override
    {
        int64_t result = 0;
        Perform("GetLastModifiedTime", path, [&] { result = m_Store.GetLastModifiedTime(path, size, etag); });
        return result;
    }
    CStr GetObjectEtag(const char* path, int64_t* modifiedTime) override
    {
        CStr result;
        Perform("GetObjectEtag", path, [&] { result = m_Store.GetObjectEtag(path, modifiedTime); });
        return result;
    }
    bool CheckObjectExists(const char* path) override
    {
        bool result = false;
        Perform("CheckObjectExists", path, [&] { result = m_Store.CheckObjectExists(path); });
        return result;
    }
    FoundFileList* GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) override
    {
        FoundFileList* result = nullptr;
        Perform("GetObjectList", prefix, [&] { result = m_Store.GetObjectList(prefix, marker, maxCount, delimiter); });
        return result;
    }
    void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker, int maxCount,
                         const char* delimiter) override
    {
        Perform("GetObjectListCB", prefix,
                [&] { m_Store.GetObjectListCB(prefix, callback, context, marker, maxCount, delimiter); });
    }

    // ---- buckets: one bucket, always there; no request worth a choice
    FoundFileList* GetBucketList() override { return m_Store.GetBucketList(); }
    bool CheckBucketExists(const char* name) override { return m_Store.CheckBucketExists(name); }
    bool IsBucketUS(const char* name) override { return m_Store.IsBucketUS(name); }
    void SetBucket(const char* name, bool flag) override { m_Store.SetBucket(name, flag); }
    void CreateAndSetBucket(const char* name, const char* location) override
    {
        m_Store.CreateAndSetBucket(name, location);
    }
    void DeleteEmptyBucket() override { m_Store.DeleteEmptyBucket(); }
    void DeleteBucketAndContents(const char* name) override { m_Store.DeleteBucketAndContents(name); }

private:
    std::function<void()> PutLater(const char* name, const MemoryStorageRequest::Object& object)
    {
        std::string stored(name);
        MemoryStorageRequest* store = &m_Store;
        return [store, stored, object] { store->Put(stored, object.data, object.headers); };
    }

    MemoryStorageRequest& m_Store;
    Gate*& m_Gate;
    const int m_Client;
};

// One step of a client: a disk call a drive makes for a user's operation.
struct Step {
    enum class Kind {
        Write,       // a new file or a whole new content at `path`: `content`, tagged with it
        Move,        // rename or move `path` to `destination`, replacing what stands there
        MoveAtDisk,  // the same, retried by the disk's own call (MoveEntry, with the marker it moved)
        DeleteFile,  // rm of a file
        Rmdir,       // rmdir: fails when the client's view of the folder holds anything
        RemoveTree,  // rm -r: the disk's recursive folder delete
        MakeFolder,  // mkdir
        Chmod,       // an attribute change of a file
    };
    Kind kind = Kind::Write;
    std::string path;
    std::string destination;
    std::string content;
    // Held by the write-back queue (acknowledged at once, run again after a failure and after
    // a restart); otherwise a failure is reported to the user and nothing runs it again.
    bool queued = true;
};

inline Step WriteStep(const std::string& path, const std::string& content)
{
    return {Step::Kind::Write, path, "", content};
}
inline Step MoveStep(const std::string& from, const std::string& to)
{
    return {Step::Kind::Move, from, to, ""};
}
inline Step DiskMoveStep(const std::string& from, const std::string& to)
{
    return {Step::Kind::MoveAtDisk, from, to, ""};
}
inline Step DeleteStep(const std::string& path)
{
    return {Step::Kind::DeleteFile, path, "", ""};
}
inline Step RmdirStep(const std::string& path)
{
    return {Step::Kind::Rmdir, path, "", ""};
}
inline Step RemoveTreeStep(const std::string& path)
{
    return {Step::Kind::RemoveTree, path, "", ""};
}
inline Step MakeFolderStep(const std::string& path)
{
    return {Step::Kind::MakeFolder, path, "", ""};
}
inline Step ChmodStep(const std::string& path)
{
    return {Step::Kind::Chmod, path, "", ""};
}
// An editor's save: the content under a temporary name beside the file, renamed over it.
inline std::vector<Step> EditorSave(const std::string& path, const std::string& content)
{
    const std::string temporary = path.substr(0, path.rfind('/') + 1) + "." + content + ".tmp";
    return {WriteStep(temporary, content), MoveStep(temporary, path)};
}

// What became of a step.
struct StepOutcome {
    bool done = false;
    // Granted requests of all clients before the step began and when it ended.
    int began = 0;
    int ended = 0;
    // The files (by tag) the client's view showed under the path the step deletes or moves.
    std::set<std::string> seen;
    std::string failure;
};

struct ExploredClient {
    std::vector<Step> steps;
    std::vector<StepOutcome> outcomes;
};

// The tags of the files the disk's view shows at `path` and below (a file: its own).
inline void SeenUnder(AdvTestDisk& disk, const std::string& path, std::set<std::string>& seen)
{
    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path.c_str()));
    if (entry == nullptr) {
        return;
    }
    if (!entry->isDirectory) {
        const char* tag = entry->attributes.GetKV("tag");
        if (tag != nullptr) {
            seen.insert(tag);
        }
        return;
    }
    std::string failure;
    for (const disktest::ListedEntry& listed : disktest::ListFolder(disk, path, failure)) {
        SeenUnder(disk, listed.path, seen);
    }
}

// The clients of one run: made afresh for each schedule over a copy of the scenario's store.
class ExploredDiskClients {
public:
    ExploredDiskClients(const std::map<std::string, MemoryStorageRequest::Object>& initial,
                        std::vector<ExploredClient>& clients, disktest::SettableClock& clock)
        : m_Clients(clients), m_Clock(clock)
    {
        SeededDraws::RestartFallback();
        store.Restore(initial);
        for (size_t i = 0; i < clients.size(); ++i) {
            m_Slots.emplace_back(new Slot(store, m_Gate, static_cast<int>(i) + 1));
            clients[i].outcomes.assign(clients[i].steps.size(), StepOutcome());
        }
        // Each client has listed the whole tree before: its view is what it saw then.
        for (auto& slot : m_Slots) {
            DrawsOn draws(slot->draws);
            slot->Start();
            std::map<std::string, std::string> names;
            std::string failure;
            disktest::CollectNames(*slot->disk, "", names, failure);
            EXPECT_EQ("", failure);
        }
    }
    ~ExploredDiskClients()
    {
        // The clients go first, while the store stands.
        for (auto& slot : m_Slots) {
            DrawsOn draws(slot->draws);
            slot->disk.reset();
        }
        m_Slots.clear();
    }

    // Runs the clients' steps under the explorer's gate; `runClients` is what the explorer
    // handed the run.
    void Run(Gate& gate, const std::function<void(const std::vector<std::function<void()>>&)>& runClients)
    {
        m_Gate = &gate;
        gate.onGrant = [this] {
            m_Clock.Advance(1);
            ++m_Grants;
        };
        std::vector<std::function<void()>> bodies;
        for (size_t i = 0; i < m_Slots.size(); ++i) {
            bodies.push_back([this, i] { RunClient(i); });
        }
        for (auto& slot : m_Slots) {
            slot->requests.gated = true;
        }
        runClients(bodies);
        for (auto& slot : m_Slots) {
            slot->requests.gated = false;
        }
        m_Gate = nullptr;
    }

    AdvTestDisk& Client(size_t index) { return *m_Slots[index]->disk; }
    // The stream a client draws from; the caller's thread draws from it under a DrawsOn.
    DrawStream& DrawsOf(size_t index) { return m_Slots[index]->draws; }
    size_t Count() const { return m_Slots.size(); }

    MemoryStorageRequest store;

private:
    struct Slot {
        Slot(MemoryStorageRequest& store, Gate*& gate, int client)
            : requests(store, gate, client), draws(ClientSeed(client))
        {
        }
        ~Slot() { disk.reset(); }
        void Start()
        {
            disk.reset(new AdvTestDisk(&requests));
            disktest::SetUpClient(*disk, folder.Path());
        }
        GatedStorageRequest requests;
        DrawStream draws;
        testutil::TempDir folder{disktest::ScratchBase()};
        std::unique_ptr<AdvTestDisk> disk;
    };

    void RunClient(size_t index)
    {
        Slot& slot = *m_Slots[index];
        DrawsOn draws(slot.draws);
        ExploredClient& client = m_Clients[index];
        const int number = static_cast<int>(index) + 1;
        for (size_t s = 0; s < client.steps.size(); ++s) {
            const Step& step = client.steps[s];
            StepOutcome& outcome = client.outcomes[s];
            outcome.began = m_Grants.load();
            std::string marker;
            bool again = false;
            bool restarted = false;
            for (int attempt = 0; attempt < 2; ++attempt) {
                // A failure the queue does not retry (a folder that keeps another client's
                // files) ends the step.
                bool final = false;
                try {
                    if (restarted) {
                        AfterRestart(*slot.disk, step);
                    }
                    RunStep(*slot.disk, step, again, marker, outcome);
                    outcome.done = true;
                    outcome.failure.clear();
                } catch (const CVException& e) {
                    outcome.done = false;
                    outcome.failure = e.errorDetails.GetString();
                    final = e.IsNonRetriableException();
                }
                if (m_Gate->Killed(number)) {
                    // Dropped with its memory; its cache folder stays. The queue's step runs
                    // again once it is back.
                    slot.disk.reset();
                    m_Gate->Revive(number);
                    try {
                        slot.Start();
                    } catch (const CVException& e) {
                        outcome.failure = std::string("restart failed: ") + e.errorDetails.GetString();
                        outcome.done = false;
                        return;
                    }
                    if (!step.queued) {
                        outcome.done = false;
                        break;
                    }
                    again = true;
                    restarted = true;
                    continue;
                }
                if (outcome.done || !step.queued || final) {
                    break;
                }
                again = true;
            }
            outcome.ended = m_Grants.load();
        }
    }

    static std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

    // What the queue's thread does at a restart before it runs the step again: it finishes
    // what the last process left, and fetches the listings of the step's folders again.
    static void AfterRestart(AdvTestDisk& disk, const Step& step)
    {
        disk.FinishPendingReplaces();
        DirectoryCache* cache = disk.GetDirectoryCache();
        cache->WriteBackAndDeleteCachedDirectory(ParentOf(step.path).c_str());
        if (!step.destination.empty()) {
            cache->WriteBackAndDeleteCachedDirectory(ParentOf(step.destination).c_str());
        }
    }

    // One attempt of the step; `again` for a queue's later attempt. `marker` keeps the moved
    // entry's marker from the first attempt, as the queue's row does.
    static void RunStep(AdvTestDisk& disk, const Step& step, bool again, std::string& marker, StepOutcome& outcome)
    {
        switch (step.kind) {
        case Step::Kind::Write: {
            CStr attributes;
            attributes.SetKV("tag", step.content.c_str());
            disktest::Write(disk, step.path.c_str(), step.content, &attributes);
            return;
        }
        case Step::Kind::MakeFolder:
            disk.CreateDirectory(step.path.c_str(), 0);
            return;
        case Step::Kind::Chmod: {
            // The mode the drive keeps among a file's attributes; its tag stays.
            std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(step.path.c_str()));
            if (entry == nullptr) {
                CV_THROW_FORMAT(xFileNotFound, "No file to change: %s", step.path.c_str());
            }
            CStr attributes = entry->attributes;
            attributes.SetKV("mode", "100600");
            disk.SetFileAttributes(step.path.c_str(), attributes, 0);
            return;
        }
        case Step::Kind::DeleteFile:
        case Step::Kind::RemoveTree:
        case Step::Kind::Rmdir: {
            if (!again) {
                SeenUnder(disk, step.path, outcome.seen);
                if (step.kind == Step::Kind::DeleteFile) {
                    marker = MarkerAt(disk, step.path);
                }
                if (step.kind == Step::Kind::Rmdir) {
                    std::string failure;
                    if (!disktest::ListFolder(disk, step.path, failure).empty() || !failure.empty()) {
                        CV_THROW_FORMAT(xInvalidDirectory, "Directory not empty: %s", step.path.c_str());
                    }
                }
            }
            if (step.kind == Step::Kind::DeleteFile && !IsTheDeletedFile(disk, step.path, marker)) {
                return;
            }
            try {
                disk.Delete(step.path.c_str(), 0, nullptr);
            } catch (const CVException& e) {
                // An earlier attempt's delete landed after all.
                if (!again || e.code != xFileNotFound) {
                    throw;
                }
            }
            return;
        }
        case Step::Kind::Move:
        case Step::Kind::MoveAtDisk:
            if (!again) {
                SeenUnder(disk, step.path, outcome.seen);
                std::unique_ptr<DirectoryEntry> source(disk.GetDirectoryEntry(step.path.c_str()));
                marker = source != nullptr && source->GetMarker() != nullptr ? source->GetMarker() : "";
                disk.CopyMovePath(step.path.c_str(), step.destination.c_str(), true, true, false, 0);
                return;
            }
            if (step.kind == Step::Kind::MoveAtDisk) {
                disk.MoveEntry(step.path.c_str(), step.destination.c_str(), marker.c_str());
                return;
            }
            RunMoveAgain(disk, step, marker);
            return;
        }
    }

    static std::string MarkerAt(AdvTestDisk& disk, const std::string& path)
    {
        std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path.c_str()));
        return entry != nullptr && entry->GetMarker() != nullptr ? entry->GetMarker() : "";
    }

    // What the write-back queue does before each attempt of a file deletion: the version its
    // row recorded, or one this client wrote since, is deleted; another client's is not.
    static bool IsTheDeletedFile(AdvTestDisk& disk, const std::string& path, const std::string& marker)
    {
        std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path.c_str()));
        if (marker.empty() || entry == nullptr || entry->GetMarker() == nullptr || marker == entry->GetMarker()) {
            return true;
        }
        return !entry->isDirectory && disk.WroteFileVersion(entry.get());
    }

    // What the write-back queue's RunMove does on a later attempt: the entry it moved found at
    // the destination is the move done; otherwise the queue moves the entry now at the source
    // (its own queued write may have given the file a new marker).
    static void RunMoveAgain(AdvTestDisk& disk, const Step& step, std::string& marker)
    {
        auto markerAt = [&](const std::string& path) {
            std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path.c_str()));
            return entry == nullptr ? std::string("<none>")
                                    : std::string(entry->GetMarker() != nullptr ? entry->GetMarker() : "");
        };
        const std::string atSource = markerAt(step.path);
        if (!marker.empty() && atSource != marker && markerAt(step.destination) == marker) {
            disk.MoveEntry(step.path.c_str(), step.destination.c_str(), marker.c_str());
            return;
        }
        if (atSource != "<none>" && !atSource.empty()) {
            marker = atSource;
        }
        try {
            disk.MoveEntry(step.path.c_str(), step.destination.c_str(), marker.c_str());
        } catch (const CVException& e) {
            if ((e.code != xFileNotFound && e.code != xParentDirectoryNotFound) || marker.empty()) {
                throw;
            }
            disk.UndoCutMoveIntoItself(step.path.c_str(), step.destination.c_str(), marker.c_str());
            throw;
        }
    }

    std::vector<ExploredClient>& m_Clients;
    disktest::SettableClock& m_Clock;
    Gate* m_Gate = nullptr;
    std::atomic<int> m_Grants{0};
    std::vector<std::unique_ptr<Slot>> m_Slots;
};

}  // namespace explore
