// FaultInjectingStorageRequest: a storage request over the in-memory store that numbers every
// call made through it and puts one fault in at a chosen call, so that a test can show what a
// disk layout leaves on the storage when any single call goes wrong:
//
//     Refuse       call N fails and changes nothing (the service said no: HTTP 503)
//     LoseAnswer   call N is carried out, then fails as if its answer never came back
//                  (xSocketTimeout): the caller cannot tell it from a refusal
//     StorageDown  call N and every later one fail and change nothing (xConnectFailed),
//                  until the plan is disarmed: the storage is back
//     ApplyLate    call N fails as if the connection dropped (xRecvDisconnected) and
//                  changes nothing yet; a change (a write, a delete, a copy) is carried out
//                  right after the next call, whatever it is: the store applied a request
//                  whose answer was lost in flight, after the caller's check whether it had
//                  (a call that changes nothing is only refused)
//     ApplyHeld    the same, but the change waits until the test calls ApplyLateChange:
//                  it lands after whatever the test lets happen first (a second attempt)
//
// Calls are counted from Arm (1 is the first call after it), whatever their kind: object reads
// and writes, deletes, heads, existence checks, listings and bucket calls, and any call that a
// stand-in of another request kind runs through Perform (a relay's server-side copy is one
// call). Run a case once with Fault::None to learn how many calls it makes, then once per call
// index and kind.
//
// Several parties at once (uploads on threads of their own): the global order of their calls
// differs from run to run, so a fault aimed at call N may hit any of them. A party names its
// calls instead: while a CallTag stands on a thread, the calls made on that thread carry its
// tag, and ArmTagged aims the fault at the N-th call of one tag, counted for that tag alone.
// As long as one party's own calls come in the same order, the fault hits the same call of the
// same party on every run, whatever the others do meanwhile. StorageDown still takes every
// later call of every party from that call on: the storage is gone for all of them.
//
// Not here: partial effects inside one call (a listing cut after some pages, an upload cut
// after some bytes); MemoryStorageRequest::breakNextReadAfter does the latter for reads.
//
// Threads: any thread may call; the plan and the counters are under one lock, the store's work
// runs outside it. The store is not owned and must outlive this object.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BaseStorageRequest.h"
#include "CVException.h"
#include "MemoryStorageRequest.h"

class FaultInjectingStorageRequest : public BaseStorageRequest {
public:
    enum class Fault { None, Refuse, LoseAnswer, StorageDown, ApplyLate, ApplyHeld };

    static const char* FaultName(Fault fault)
    {
        switch (fault) {
            case Fault::None:
                return "none";
            case Fault::Refuse:
                return "refused";
            case Fault::LoseAnswer:
                return "answer lost";
            case Fault::StorageDown:
                return "storage down";
            case Fault::ApplyLate:
                return "applied late";
            case Fault::ApplyHeld:
                return "applied when released";
        }
        return "?";
    }

    explicit FaultInjectingStorageRequest(MemoryStorageRequest& store) : m_Store(store) {}

    // Names the calls made on this thread while it stands (see above); tags nest, the innermost
    // one counts.
    class CallTag {
    public:
        explicit CallTag(std::string tag) : m_Previous(std::move(Current())) { Current() = std::move(tag); }
        ~CallTag() { Current() = std::move(m_Previous); }
        CallTag(const CallTag&) = delete;
        CallTag& operator=(const CallTag&) = delete;

        // This thread's tag; empty when none stands.
        static std::string& Current()
        {
            thread_local std::string tag;
            return tag;
        }

    private:
        std::string m_Previous;
    };

    // Restarts the count; `callIndex` (from 1) is the call that the fault hits.
    void Arm(Fault fault, int callIndex) { ArmTagged(fault, std::string(), callIndex); }
    // Restarts the counts; the fault hits the `callIndex`-th call (from 1) made under `tag`
    // (an empty tag: the `callIndex`-th call of all, as Arm).
    void ArmTagged(Fault fault, const std::string& tag, int callIndex)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Fault = fault;
        m_Tag = tag;
        m_Index = callIndex;
        m_Count = 0;
        m_TagCounts.clear();
        m_Down = false;
        m_Fired = false;
        m_FiredCall.clear();
        m_Journal.clear();
        m_LateChange = nullptr;
    }
    // The calls made under `tag` since the last Arm.
    int TaggedCalls(const std::string& tag)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto found = m_TagCounts.find(tag);
        return found != m_TagCounts.end() ? found->second : 0;
    }
    // Carries out the change that an ApplyLate or ApplyHeld fault kept back, if it is still
    // waiting; true when there was one.
    bool ApplyLateChange()
    {
        std::function<void()> change;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            change.swap(m_LateChange);
        }
        if (!change) {
            return false;
        }
        change();
        return true;
    }
    // No more faults (the storage is back); the count goes on. A change kept back by an
    // ApplyLate or ApplyHeld fault still waits (ApplyLateChange).
    void Disarm()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Fault = Fault::None;
    }
    int Calls()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Count;
    }
    // Whether the armed fault hit a call, and which one ("WriteFile <name>").
    bool Fired()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Fired;
    }
    std::string FiredCall()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_FiredCall;
    }
    // The calls since Arm, as "<index> <operation> <name>".
    std::vector<std::string> Journal()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Journal;
    }
    // The index of the first call of `operation` ("DeleteFile") since Arm; 0: none.
    int FirstCall(const std::string& operation)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const std::string& line : m_Journal) {
            const size_t space = line.find(' ');
            if (line.compare(space + 1, operation.size() + 1, operation + " ") == 0) {
                return std::stoi(line.substr(0, space));
            }
        }
        return 0;
    }

    // Runs before each call with its index, operation and name, outside the lock and before
    // the fault is applied: what another client does at that moment.
    std::function<void(int index, const std::string& operation, const std::string& name)> beforeCall;

    // What a call that changes the store does when it is applied late: `keep` runs when the
    // fault hits (the caller's data is still there to be read) and returns the change to make
    // later.
    typedef std::function<std::function<void()>()> LateChange;

    // Runs `apply` as one storage call under the plan. For stand-ins of other request kinds
    // whose calls change the same store; `late` (may be empty: the call changes nothing) is
    // the call's change for the ApplyLate and ApplyHeld faults.
    void Perform(const char* operation, const char* name, const std::function<void()>& apply,
                 const LateChange& late = LateChange())
    {
        Fault fault = Fault::None;
        int index = 0;
        // An ApplyLate change kept back by the call before this one lands once this one is done.
        std::function<void()> landsAfter;
        struct LandAfter {
            std::function<void()>& change;
            ~LandAfter()
            {
                if (change) {
                    change();
                }
            }
        } landAfter{landsAfter};
        {
            const std::string& tag = CallTag::Current();
            std::lock_guard<std::mutex> lock(m_Mutex);
            index = ++m_Count;
            const int tagIndex = tag.empty() ? 0 : ++m_TagCounts[tag];
            m_Journal.push_back(std::to_string(index) + " " + operation + " " + name);
            const bool aimed = m_Tag.empty() ? index == m_Index : tag == m_Tag && tagIndex == m_Index;
            m_Down = m_Down || (m_Fault == Fault::StorageDown && (aimed || (m_Tag.empty() && index >= m_Index)));
            if (m_LateChange && !m_LateHeld) {
                landsAfter.swap(m_LateChange);
            }
            const bool oneCall = m_Fault == Fault::Refuse || m_Fault == Fault::LoseAnswer ||
                                 m_Fault == Fault::ApplyLate || m_Fault == Fault::ApplyHeld;
            if ((m_Fault == Fault::StorageDown && m_Down) || (oneCall && aimed)) {
                fault = m_Fault;
                if (!m_Fired) {
                    m_Fired = true;
                    m_FiredCall = std::string(operation) + " " + name;
                }
            }
        }
        if (beforeCall) {
            beforeCall(index, operation, name);
        }
        switch (fault) {
            case Fault::None:
                apply();
                return;
            case Fault::Refuse: {
                VelmorHTTPResult result;
                result.status = 503;
                result.headers = "HTTP/1.1 503 Service Unavailable\r\n";
                result.body =
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>ServiceUnavailable</Code>"
                    "<Message>Refused by the test</Message></Error>";
                STORAGE_THROW_BAD_RESULT(result);
            }
            case Fault::LoseAnswer:
                apply();
                CV_THROW(xSocketTimeout, "The answer was lost (test)");
            case Fault::StorageDown:
                CV_THROW(xConnectFailed, "The storage is down (test)");
            case Fault::ApplyLate:
            case Fault::ApplyHeld:
                if (late) {
                    std::function<void()> change = late();
                    std::lock_guard<std::mutex> lock(m_Mutex);
                    m_LateChange = std::move(change);
                    m_LateHeld = fault == Fault::ApplyHeld;
                }
                CV_THROW(xRecvDisconnected, "The connection dropped before the answer (test)");
        }
    }

    // ---- objects
    int64_t ReadFile(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                     void* context, int64_t rangeStart) override
    {
        int64_t result = 0;
        Perform("ReadFile", path,
                [&] { result = m_Store.ReadFile(path, onDataReceived, onHeaders, context, rangeStart); });
        return result;
    }
    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) override
    {
        int64_t result = 0;
        Perform(
            "WriteFile", path,
            [&] {
                result = m_Store.WriteFile(path, length, dataSource, sourceContext, wantModifiedTime, extraHeaders,
                                           etagOut);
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
        Perform("DeleteFile", path, [&] { m_Store.DeleteFile(path); }, [&] {
            std::string name(path);
            return std::function<void()>([this, name] { m_Store.Erase(name); });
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
        Perform("GetObjectList", prefix != nullptr ? prefix : "", [&] {
            result = m_Store.GetObjectList(prefix, marker, maxCount, delimiter);
        });
        return result;
    }
    void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker, int maxCount,
                         const char* delimiter) override
    {
        Perform("GetObjectListCB", prefix != nullptr ? prefix : "",
                [&] { m_Store.GetObjectListCB(prefix, callback, context, marker, maxCount, delimiter); });
    }

    // ---- buckets
    FoundFileList* GetBucketList() override
    {
        FoundFileList* result = nullptr;
        Perform("GetBucketList", "", [&] { result = m_Store.GetBucketList(); });
        return result;
    }
    bool CheckBucketExists(const char* name) override
    {
        bool result = false;
        Perform("CheckBucketExists", name, [&] { result = m_Store.CheckBucketExists(name); });
        return result;
    }
    bool IsBucketUS(const char* name) override
    {
        bool result = false;
        Perform("IsBucketUS", name, [&] { result = m_Store.IsBucketUS(name); });
        return result;
    }
    void SetBucket(const char* name, bool flag) override
    {
        Perform("SetBucket", name, [&] { m_Store.SetBucket(name, flag); });
    }
    void CreateAndSetBucket(const char* name, const char* location) override
    {
        Perform("CreateAndSetBucket", name, [&] { m_Store.CreateAndSetBucket(name, location); });
    }
    void DeleteEmptyBucket() override
    {
        Perform("DeleteEmptyBucket", "", [&] { m_Store.DeleteEmptyBucket(); });
    }
    void DeleteBucketAndContents(const char* name) override
    {
        Perform("DeleteBucketAndContents", name, [&] { m_Store.DeleteBucketAndContents(name); });
    }

private:
    // The late change that stores `object` (its data and headers) under `name`.
    std::function<void()> PutLater(const char* name, const MemoryStorageRequest::Object& object)
    {
        std::string stored(name);
        return [this, stored, object] { m_Store.Put(stored, object.data, object.headers); };
    }

    MemoryStorageRequest& m_Store;
    std::mutex m_Mutex;
    Fault m_Fault = Fault::None;
    // Empty: m_Index counts every call; else only the calls under this tag.
    std::string m_Tag;
    int m_Index = 0;
    int m_Count = 0;
    std::map<std::string, int> m_TagCounts;
    // StorageDown: the aimed call has come, and every call fails from then on.
    bool m_Down = false;
    bool m_Fired = false;
    std::string m_FiredCall;
    std::vector<std::string> m_Journal;
    // The change an ApplyLate or ApplyHeld fault kept back; held: only ApplyLateChange makes it.
    std::function<void()> m_LateChange;
    bool m_LateHeld = false;
};
