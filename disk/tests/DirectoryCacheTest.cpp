#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AsyncThread.h"
#include "CacheDB.h"
#include "DirectoryCache.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "HTTPSingleAttempt.h"
#include "FoundationTestUtil.h"
#include "IDirectoryProvider.h"
#include "VelmorDebug.h"

namespace {

using disktest::SettableClock;
using testutil::CleanDebugSink;
using testutil::RecordingEventSink;
using testutil::TempDir;

const int64_t kStart = 1700000000;
const auto kBound = std::chrono::seconds(60);

// Polls `condition` until it holds or the bound passes.
bool WaitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct RemoteItem {
    std::string name;
    bool isDirectory;
    int64_t time;
};

struct RemoteDirectory {
    std::string etag;
    std::vector<RemoteItem> items;
    bool dirtyWhenListed = false;
};

// A server of directories. It counts every call, can fail a write-back, and can hold the
// listing of one directory until the test lets it go.
class FakeProvider : public IDirectoryProvider {
public:
    DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) override
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        ++listCalls[path];
        if (m_Blocking && path == m_BlockPath) {
            m_Blocked = true;
            m_Changed.notify_all();
            m_Changed.wait_for(lock, kBound, [this] { return m_Released; });
        }
        auto found = directories.find(path);
        if (found == directories.end()) {
            return nullptr;
        }
        DirectoryList* list = new DirectoryList();
        for (const RemoteItem& item : found->second.items) {
            list->AddEntry((std::string(path) + "/" + item.name).c_str(), item.isDirectory, 0, item.time, 0);
        }
        etag = found->second.etag.c_str();
        dirty = found->second.dirtyWhenListed;
        return list;
    }

    bool CheckPathModified(const char* path, bool, CStr& etag, int64_t*) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++checkCalls;
        if (failCheck) {
            failCheck();
        }
        auto found = directories.find(path);
        if (found == directories.end()) {
            return true;
        }
        bool changed = found->second.etag != etag.GetString();
        etag = found->second.etag.c_str();
        return changed;
    }

    void FlushDirtyDirectory(const char* path, CStr& etag) override
    {
        if (duringFlush) {
            duringFlush(path);
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        flushAttempts.push_back(path);
        if (failNextFlush != 0) {
            CVExceptionCode code = static_cast<CVExceptionCode>(failNextFlush);
            failNextFlush = 0;
            throw CVException(code, __FILE__, __LINE__, "", GetExceptionCodeName(code), nullptr, "write-back failed");
        }
        RemoteDirectory& directory = directories[path];
        directory.etag += "+";
        etag = directory.etag.c_str();
    }

    void BlockListingOf(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_BlockPath = path;
        m_Blocking = true;
    }
    bool WaitUntilBlocked()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, kBound, [this] { return m_Blocked; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Released = true;
        m_Changed.notify_all();
    }
    int ListCalls(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return listCalls[path];
    }
    std::vector<std::string> FlushAttempts()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return flushAttempts;
    }

    std::map<std::string, RemoteDirectory> directories;
    std::map<std::string, int> listCalls;
    int checkCalls = 0;
    std::vector<std::string> flushAttempts;
    int failNextFlush = 0;  // an exception code, thrown by the next write-back
    // Throws when set: every check of a directory fails (the storage is down).
    std::function<void()> failCheck;
    // Runs at the start of every write-back, on the writing thread, without the provider's lock.
    std::function<void(const std::string& path)> duringFlush;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::string m_BlockPath;
    bool m_Blocking = false;
    bool m_Blocked = false;
    bool m_Released = false;
};

// Collects the lists of written directories, one per pass.
class FlushObserver : public IObserver<VelmorStringArray, int> {
public:
    void OnEvent(int, VelmorStringArray* event) override
    {
        std::set<std::string> paths;
        for (int i = 0; i < event->Count(); ++i) {
            paths.insert(event->GetAt(i)->GetString());
        }
        delete event;
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Passes.push_back(paths);
    }
    std::vector<std::set<std::string>> Passes()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Passes;
    }
    bool WaitForPasses(size_t count)
    {
        return WaitFor([&] { return Passes().size() >= count; });
    }

private:
    std::mutex m_Mutex;
    std::vector<std::set<std::string>> m_Passes;
};

// The waits asked of ThreadSleepMs while a test runs; none really waits.
std::mutex g_SleepMutex;
std::vector<unsigned int> g_Sleeps;
void RecordSleep(unsigned int milliseconds)
{
    std::lock_guard<std::mutex> lock(g_SleepMutex);
    g_Sleeps.push_back(milliseconds);
}
std::vector<unsigned int> Sleeps()
{
    std::lock_guard<std::mutex> lock(g_SleepMutex);
    return g_Sleeps;
}

struct Row {
    bool exists = false;
    bool dirty = false;
    std::string etag;
    int64_t lastCheck = 0;
};

class DirectoryCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_SleepMutex);
            g_Sleeps.clear();
        }
        m_PreviousSleep = SetThreadSleepFunctionForTesting(&RecordSleep);
        m_DB.reset(new CacheDB(false));
        m_DB->Open((m_Folder / "cache.db").c_str());
        m_Cache.reset(new DirectoryCache());
        m_Cache->SetOnlineQueryForTesting([this](bool checkNow) {
            (checkNow ? m_ChecksNow : m_CachedChecks)++;
            return m_Online.load();
        });
        m_Cache->GetDirectoriesFlushedNotifier().AddObserver(&m_Observer, 7);
    }
    void TearDown() override
    {
        m_Cache.reset();
        m_DB.reset();
        SetThreadSleepFunctionForTesting(m_PreviousSleep);
    }

    // By default the thread never writes back, so that only the test's own passes run.
    void Start(int32_t check = 120, int32_t flush = -1) { m_Cache->Init(&m_Provider, m_DB.get(), check, flush); }

    Row RowOf(const char* path)
    {
        Row row;
        CacheEntry* entry = m_DB->GetCacheEntry(path);
        if (entry != nullptr) {
            row.exists = true;
            row.dirty = entry->dirty;
            row.etag = entry->etag.GetString();
            row.lastCheck = entry->lastCheckTime;
            EXPECT_EQ(entry->type, CacheEntryDirectoryList) << path;
        }
        m_DB->ReleaseCacheEntry(entry);
        return row;
    }

    // "name@time" of every entry of the listing, in its order; "<none>" for no listing.
    std::vector<std::string> Listing(const char* path)
    {
        DirectoryList* list = m_Cache->GetCachedDirectoryListing(path);
        return Describe(list);
    }
    static std::vector<std::string> Describe(DirectoryList* list)
    {
        std::vector<std::string> out;
        if (list == nullptr) {
            out.push_back("<none>");
            return out;
        }
        for (DirectoryEntry* entry = list->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
            out.push_back(std::string(entry->GetPath()) + "@" + std::to_string(entry->modifiedTime));
        }
        DeleteDirectoryList(list);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Lets `seconds` pass and makes the write-back thread look at once. The thread takes its
    // start time when it gets to run, so waits repeat this until what they wait for happens.
    void AdvanceAndWake(int64_t seconds)
    {
        m_Clock.Advance(seconds);
        m_Cache->WakeFlushThread();
    }
    bool WaitForPassesAdvancing(size_t count)
    {
        return WaitFor([&] {
            AdvanceAndWake(11);
            return m_Observer.Passes().size() >= count;
        });
    }

    SettableClock m_Clock{kStart};
    TempDir m_Folder;
    FakeProvider m_Provider;
    FlushObserver m_Observer;
    std::unique_ptr<CacheDB> m_DB;
    std::unique_ptr<DirectoryCache> m_Cache;
    std::atomic<bool> m_Online{true};
    std::atomic<int> m_ChecksNow{0};
    std::atomic<int> m_CachedChecks{0};
    ThreadSleepFunction m_PreviousSleep = nullptr;
};

TEST_F(DirectoryCacheTest, IntervalsBelowFiveBecomeFiveExceptNever)
{
    struct Case {
        int32_t check, flush, expectedCheck, expectedFlush;
    };
    const Case cases[] = {
        {0, 3, 5, 5}, {-1, -1, -1, -1}, {4, -1, 5, -1}, {-5, 5, 5, 5}, {120, 10, 120, 10}, {6, 5, 6, 5},
    };
    for (const Case& c : cases) {
        m_Cache->SetCacheCheckInterval(c.check, c.flush);
        EXPECT_EQ(m_Cache->GetCacheCheckInterval(), c.expectedCheck) << c.check;
        EXPECT_EQ(m_Cache->GetFlushInterval(), c.expectedFlush) << c.flush;
    }
    Start(0, 3);
    EXPECT_EQ(m_Cache->GetCacheCheckInterval(), 5);
    EXPECT_EQ(m_Cache->GetFlushInterval(), 5);
}

TEST_F(DirectoryCacheTest, ListingIsFetchedOnceAndThenServedFromTheDatabase)
{
    m_Provider.directories["/d"] = {"e1", {{"f", false, 100}, {"sub", true, 200}}};
    Start();

    const std::vector<std::string> expected = {"/d/f@100", "/d/sub@200"};
    EXPECT_EQ(Listing("/d"), expected);
    EXPECT_EQ(Listing("/d"), expected);
    EXPECT_EQ(m_Provider.ListCalls("/d"), 1);
    EXPECT_EQ(m_Provider.checkCalls, 0);
    Row row = RowOf("/d");
    EXPECT_TRUE(row.exists);
    EXPECT_FALSE(row.dirty);
    EXPECT_EQ(row.etag, "e1");
    EXPECT_EQ(row.lastCheck, kStart);

    std::unique_ptr<DirectoryEntry> entry(m_Cache->GetCachedDirectoryEntry("/d", "sub"));
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->GetPath(), "/d/sub");
    EXPECT_TRUE(entry->isDirectory);
    EXPECT_EQ(m_Cache->GetCachedDirectoryEntry("/d", "absent"), nullptr);
    EXPECT_EQ(m_Provider.ListCalls("/d"), 1);
}

TEST_F(DirectoryCacheTest, MissingDirectoryYieldsNoListingAndCachesNothing)
{
    Start();
    EXPECT_EQ(m_Cache->GetCachedDirectoryListing("/nothing"), nullptr);
    EXPECT_EQ(m_Cache->GetCachedDirectoryEntry("/nothing", "f"), nullptr);
    EXPECT_FALSE(RowOf("/nothing").exists);
    // Nothing cached, so every question goes to the server again.
    EXPECT_EQ(m_Provider.ListCalls("/nothing"), 2);
}

TEST_F(DirectoryCacheTest, ProviderCanAskForTheFetchedListingToBeDirty)
{
    m_Provider.directories["/d"] = {"e1", {}, true};
    Start();
    EXPECT_EQ(Listing("/d"), std::vector<std::string>{});
    EXPECT_TRUE(RowOf("/d").dirty);
}

TEST_F(DirectoryCacheTest, ListingIsRecheckedOnlyAfterItsInterval)
{
    m_Provider.directories["/d"] = {"e1", {{"f", false, 100}}};
    Start(120);
    Listing("/d");

    // At exactly the interval the listing is still fresh.
    m_Clock.Advance(120);
    Listing("/d");
    EXPECT_EQ(m_Provider.checkCalls, 0);

    // One second later it is checked; an unchanged ETag only renews the check time.
    m_Clock.Advance(1);
    EXPECT_EQ(Listing("/d"), std::vector<std::string>{"/d/f@100"});
    EXPECT_EQ(m_Provider.checkCalls, 1);
    EXPECT_EQ(m_Provider.ListCalls("/d"), 1);
    EXPECT_EQ(RowOf("/d").lastCheck, kStart + 121);

    // Another client changed the directory: the next due check fetches the new listing.
    m_Provider.directories["/d"] = {"e2", {{"g", false, 300}}};
    m_Clock.Advance(60);
    EXPECT_EQ(Listing("/d"), std::vector<std::string>{"/d/f@100"});
    m_Clock.Advance(61);
    EXPECT_EQ(Listing("/d"), std::vector<std::string>{"/d/g@300"});
    EXPECT_EQ(m_Provider.checkCalls, 2);
    EXPECT_EQ(m_Provider.ListCalls("/d"), 2);
    EXPECT_EQ(RowOf("/d").etag, "e2");

    // An expired cache (the disk's ExpireDirectoryCache) checks at the next use.
    m_Cache->ExpireDirectoryCache();
    Listing("/d");
    EXPECT_EQ(m_Provider.checkCalls, 3);
}

// The held listing's entry is answered as held: never listed, never checked, also when due.
TEST_F(DirectoryCacheTest, TheHeldListingsEntryIsAnsweredWithoutAskingTheServer)
{
    m_Provider.directories["/d"] = {"e1", {{"f", false, 100}}};
    Start(120);
    bool listed = true;
    EXPECT_EQ(nullptr, std::unique_ptr<DirectoryEntry>(m_Cache->GetListedDirectoryEntry("/d", "f", listed)));
    EXPECT_FALSE(listed);
    EXPECT_EQ(m_Provider.ListCalls("/d"), 0);

    Listing("/d");
    m_Provider.directories["/d"] = {"e2", {{"g", false, 300}}};
    m_Clock.Advance(500);
    std::unique_ptr<DirectoryEntry> held(m_Cache->GetListedDirectoryEntry("/d", "f", listed));
    EXPECT_TRUE(listed);
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(100, held->modifiedTime);
    EXPECT_EQ(nullptr, std::unique_ptr<DirectoryEntry>(m_Cache->GetListedDirectoryEntry("/d", "g", listed)));
    EXPECT_TRUE(listed);
    EXPECT_EQ(m_Provider.checkCalls, 0);
    EXPECT_EQ(m_Provider.ListCalls("/d"), 1);
}

// While the storage is down, a listing due for a check is what a person listing the drive gets
// at once: unchanged, still due, nothing marked; the storage is not asked again for a while.
// Other callers, and failures that are not the storage being unreachable, see the failure.
TEST_F(DirectoryCacheTest, UnreachableStorageAnswersAnInteractiveListingFromTheCache)
{
    struct Case {
        const char* name;
        std::function<void()> failure;
        bool servedFromCache;
    };
    const Case cases[] = {
        {"refused connection", [] { CV_THROW(xConnectFailed, "connection refused"); }, true},
        {"service unavailable",
         [] {
             throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Service Unavailable", 503,
                               "", "");
         },
         true},
        {"access denied", [] { CV_THROW(xAccessDenied, "denied"); }, false},
    };
    m_Provider.directories["/d"] = {"e1", {{"f", false, 100}}};
    Start(120);
    Listing("/d");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Clock.Advance(121);
        const Row before = RowOf("/d");
        m_Provider.failCheck = c.failure;
        m_Provider.checkCalls = 0;

        // A backup or a sync is told.
        EXPECT_THROW(Listing("/d"), CVException);
        EXPECT_EQ(1, m_Provider.checkCalls);

        HTTPSingleAttempt interactive;
        if (!c.servedFromCache) {
            EXPECT_THROW(Listing("/d"), CVException);
            m_Provider.failCheck = nullptr;
            continue;
        }
        EXPECT_EQ(std::vector<std::string>{"/d/f@100"}, Listing("/d"));
        EXPECT_EQ(2, m_Provider.checkCalls);
        EXPECT_EQ(before.lastCheck, RowOf("/d").lastCheck);
        EXPECT_FALSE(RowOf("/d").dirty);
        // Moments later the storage is not asked at all.
        m_Clock.Advance(DirectoryCache::kUnreachableHoldSeconds - 1);
        EXPECT_EQ(std::vector<std::string>{"/d/f@100"}, Listing("/d"));
        EXPECT_EQ(2, m_Provider.checkCalls);
        EXPECT_EQ(1, m_Provider.ListCalls("/d"));
        // A directory with nothing cached fails at once rather than waiting for the storage.
        EXPECT_THROW(Listing("/e"), CVException);
        EXPECT_EQ(0, m_Provider.ListCalls("/e"));

        // The storage is back: the next interactive listing is checked and renewed.
        m_Provider.failCheck = nullptr;
        m_Clock.Advance(2);
        EXPECT_EQ(std::vector<std::string>{"/d/f@100"}, Listing("/d"));
        EXPECT_EQ(3, m_Provider.checkCalls);
        EXPECT_EQ(m_Clock.Get(), RowOf("/d").lastCheck);
    }
}

TEST_F(DirectoryCacheTest, NeverCheckedWhenTheIntervalIsNever)
{
    m_Provider.directories["/d"] = {"e1", {{"f", false, 100}}};
    Start(-1, -1);
    Listing("/d");
    m_Provider.directories["/d"] = {"e2", {}};
    m_Clock.Advance(10 * 365 * 86400);
    EXPECT_EQ(Listing("/d"), std::vector<std::string>{"/d/f@100"});
    EXPECT_EQ(m_Provider.checkCalls, 0);
}

TEST_F(DirectoryCacheTest, ConcurrentReadersOfOneDirectoryCauseOneFetch)
{
    m_Provider.directories["/d"] = {"e1", {{"f", false, 100}}};
    m_Provider.directories["/e"] = {"e1", {{"g", false, 200}}};
    m_Provider.BlockListingOf("/d");
    Start();

    std::vector<std::string> first, second;
    std::thread reader1([&] { first = Describe(m_Cache->GetCachedDirectoryListing("/d")); });
    std::thread reader2;
    struct Joiner {
        FakeProvider& provider;
        std::thread& a;
        std::thread& b;
        ~Joiner()
        {
            provider.Release();
            for (std::thread* t : {&a, &b}) {
                if (t->joinable()) {
                    t->join();
                }
            }
        }
    } joiner{m_Provider, reader1, reader2};

    ASSERT_TRUE(m_Provider.WaitUntilBlocked());
    reader2 = std::thread([&] { second = Describe(m_Cache->GetCachedDirectoryListing("/d")); });
    // The second reader waits for the first one's fetch, on the directory's lock.
    ASSERT_TRUE(WaitFor([&] { return m_Cache->GetDirectoryLockUsersForTesting("/d") == 2; }));
    // Another directory is not held up meanwhile.
    EXPECT_EQ(Listing("/e"), std::vector<std::string>{"/e/g@200"});

    m_Provider.Release();
    reader1.join();
    reader2.join();
    EXPECT_EQ(first, std::vector<std::string>{"/d/f@100"});
    EXPECT_EQ(second, first);
    EXPECT_EQ(m_Provider.ListCalls("/d"), 1);
    EXPECT_EQ(m_Cache->GetDirectoryLockUsersForTesting("/d"), 0);
}

TEST_F(DirectoryCacheTest, ChangingAnEntryMarksTheDirectoryAndItsParentDirty)
{
    m_Provider.directories[""] = {"r1", {{"a", true, 100}}};
    m_Provider.directories["/a"] = {"a1", {{"b", true, 200}, {"other", false, 250}}};
    m_Provider.directories["/a/b"] = {"b1", {{"old", false, 300}}};
    Start();
    Listing("");
    m_Clock.Advance(3);

    std::unique_ptr<DirectoryEntry> written(new DirectoryEntry("/a/b/f", false, 5, 400, 0));
    m_Cache->AddUpdateCachedDirectoryEntry("/a/b", written.get());

    EXPECT_EQ(Listing("/a/b"), (std::vector<std::string>{"/a/b/f@400", "/a/b/old@300"}));
    EXPECT_TRUE(RowOf("/a/b").dirty);
    // The parent, not cached before, was listed once, got the new time for b and became dirty.
    EXPECT_EQ(m_Provider.ListCalls("/a"), 1);
    EXPECT_EQ(Listing("/a"), (std::vector<std::string>{"/a/b@" + std::to_string(kStart + 3), "/a/other@250"}));
    EXPECT_TRUE(RowOf("/a").dirty);
    // The change travels no further up.
    EXPECT_EQ(Listing(""), std::vector<std::string>{"/a@100"});
    EXPECT_FALSE(RowOf("").dirty);

    m_Cache->DeleteCachedDirectoryEntry("/a/b", "old");
    EXPECT_EQ(Listing("/a/b"), std::vector<std::string>{"/a/b/f@400"});
}

TEST_F(DirectoryCacheTest, ChangingAnEntryOfAnUnlistableDirectoryDoesNothing)
{
    Start();
    std::unique_ptr<DirectoryEntry> written(new DirectoryEntry("/gone/f", false, 5, 400, 0));
    m_Cache->AddUpdateCachedDirectoryEntry("/gone", written.get());
    EXPECT_FALSE(RowOf("/gone").exists);
    EXPECT_EQ(m_Provider.ListCalls(""), 0);
}

TEST_F(DirectoryCacheTest, NewRenamedAndDeletedDirectoriesFollowTheDisk)
{
    m_Provider.directories["/a"] = {"a1", {{"x", false, 1}}};
    m_Provider.directories["/a/s"] = {"s1", {{"y", false, 2}}};
    m_Provider.directories["/a/s/t"] = {"t1", {}};
    m_Provider.directories["/ab"] = {"ab1", {}};
    m_Provider.directories["/z"] = {"z1", {{"stale", false, 3}}};
    Start();
    for (const char* path : {"/a", "/a/s", "/a/s/t", "/ab", "/z"}) {
        Listing(path);
    }

    // A directory just created needs no listing from the server.
    const CStr newTag = "n1";
    m_Cache->AddNewDirectory("/new", &newTag);
    EXPECT_EQ(Listing("/new"), std::vector<std::string>{});
    EXPECT_EQ(RowOf("/new").etag, "n1");
    EXPECT_EQ(m_Provider.ListCalls("/new"), 0);

    m_Clock.Advance(7);
    m_Cache->UpdateCachedDirectoryEtag("/new", "n2");
    EXPECT_EQ(RowOf("/new").etag, "n2");
    EXPECT_EQ(RowOf("/new").lastCheck, kStart + 7);
    m_Cache->UpdateCachedDirectoryEtag("/uncached", "u1");
    EXPECT_FALSE(RowOf("/uncached").exists);

    // /a moves onto /z: its listing and those below follow, /z's old listing is gone. The
    // moved listing is as checked as it was at /a, against /a's version.
    m_Cache->RenamePath("/a", "/z");
    EXPECT_FALSE(RowOf("/a").exists);
    EXPECT_FALSE(RowOf("/a/s").exists);
    EXPECT_EQ(RowOf("/z").etag, "a1");
    EXPECT_EQ(RowOf("/z").lastCheck, kStart);
    EXPECT_EQ(Listing("/z"), std::vector<std::string>{"/z/x@1"});
    EXPECT_EQ(Listing("/z/s"), std::vector<std::string>{"/z/s/y@2"});
    EXPECT_TRUE(RowOf("/z/s/t").exists);
    EXPECT_TRUE(RowOf("/ab").exists);
    EXPECT_EQ(m_Provider.ListCalls("/z"), 1);
    // Another client put an entry into the directory before the move (the moved pointer is a
    // version the listing was never checked against): its next check lists it again.
    m_Provider.directories["/z"] = {"m1", {{"x", false, 1}, {"theirs", false, 4}}};
    m_Clock.Advance(121);  // past the check interval Start() gives
    EXPECT_EQ(Listing("/z"), (std::vector<std::string>{"/z/theirs@4", "/z/x@1"}));
    EXPECT_EQ(m_Provider.ListCalls("/z"), 2);

    // A move of a directory that was not cached still drops the destination's old listing.
    m_Cache->RenamePath("/notcached", "/ab");
    EXPECT_FALSE(RowOf("/ab").exists);
    // A move onto itself keeps the listing.
    m_Cache->RenamePath("/z", "/z");
    EXPECT_TRUE(RowOf("/z").exists);

    m_Cache->AddNewDirectory("/zz", nullptr);
    m_Cache->DeleteCachedDirectoryAndSubdirectories("/z");
    for (const char* path : {"/z", "/z/s", "/z/s/t"}) {
        EXPECT_FALSE(RowOf(path).exists) << path;
    }
    EXPECT_TRUE(RowOf("/zz").exists);
    EXPECT_TRUE(RowOf("/new").exists);

    m_Cache->DeleteCachedDirectory("/new");
    EXPECT_FALSE(RowOf("/new").exists);
    m_Cache->ClearDirectoryCache();
    EXPECT_FALSE(RowOf("/zz").exists);
}

TEST_F(DirectoryCacheTest, ClearDirtyFlagTouchesOnlyDirtyListings)
{
    m_Provider.directories["/d"] = {"e1", {}};
    Start();
    Listing("/d");
    m_Clock.Advance(9);
    const CStr tag = "e9";
    m_Cache->ClearDirtyFlag("/d", true, &tag);
    EXPECT_EQ(RowOf("/d").etag, "e1");
    EXPECT_EQ(RowOf("/d").lastCheck, kStart);

    CacheEntry* entry = m_DB->GetCacheEntry("/d");
    m_DB->MarkCacheEntryDirty(entry->cacheID, true);
    m_DB->ReleaseCacheEntry(entry);
    m_Cache->ClearDirtyFlag("/d", false, nullptr);
    Row row = RowOf("/d");
    EXPECT_FALSE(row.dirty);
    EXPECT_EQ(row.etag, "e1");
    EXPECT_EQ(row.lastCheck, kStart);
}

class DirectoryCacheFlushTest : public DirectoryCacheTest {
protected:
    void SetUp() override
    {
        DirectoryCacheTest::SetUp();
        m_PreviousSink = SetDebugMonitorApp(&m_Sink);
    }
    void TearDown() override
    {
        DirectoryCacheTest::TearDown();
        SetDebugMonitorApp(m_PreviousSink);
    }

    void CacheDirty(const char* path, const char* etag)
    {
        m_Provider.directories[path] = {etag, {}};
        Listing(path);
        CacheEntry* entry = m_DB->GetCacheEntry(path);
        ASSERT_NE(entry, nullptr);
        m_DB->MarkCacheEntryDirty(entry->cacheID, true);
        m_DB->ReleaseCacheEntry(entry);
    }

    CleanDebugSink m_CleanSink;
    RecordingEventSink m_Sink;
    IDebugEventSink* m_PreviousSink = nullptr;
};

TEST_F(DirectoryCacheFlushTest, WritesBackDirtyDirectoriesAndTellsObservers)
{
    Start();
    CacheDirty("/x", "x1");
    CacheDirty("/y", "y1");
    m_Provider.directories["/clean"] = {"c1", {}};
    Listing("/clean");
    // Another client changed /y meanwhile.
    m_Provider.directories["/y"].etag = "y2";
    m_Clock.Advance(4);

    m_Cache->FlushDirtyDirectories();

    std::vector<std::string> attempts = m_Provider.FlushAttempts();
    std::sort(attempts.begin(), attempts.end());
    EXPECT_EQ(attempts, (std::vector<std::string>{"/x", "/y"}));
    Row x = RowOf("/x");
    EXPECT_FALSE(x.dirty);
    // The version the check saw, not the one written: a change of another client between the
    // two is listed at the next check.
    EXPECT_EQ(x.etag, "x1");
    EXPECT_EQ(x.lastCheck, kStart + 4);
    // /y was written back too, but its listing is stale and must be fetched again.
    EXPECT_FALSE(RowOf("/y").exists);

    EXPECT_EQ(Sleeps(), std::vector<unsigned int>{5000});
    ASSERT_EQ(m_Observer.Passes().size(), 1u);
    EXPECT_EQ(m_Observer.Passes()[0], (std::set<std::string>{"/x", "/y"}));
    EXPECT_EQ(m_Sink.cleared.size(), 1u);
    EXPECT_TRUE(m_Sink.reports.empty());

    // Nothing dirty: no wait, no notice.
    m_Cache->FlushDirtyDirectories();
    EXPECT_EQ(m_Observer.Passes().size(), 1u);
    EXPECT_EQ(Sleeps().size(), 1u);
}

// A change in a folder while its parent is being written back must leave the parent dirty:
// the write-back has already written the parent's old version and would clear the new mark.
TEST_F(DirectoryCacheFlushTest, ChangeDuringTheParentsWriteBackKeepsTheParentDirty)
{
    Start();
    m_Provider.directories["/a"] = {"a1", {}};
    CacheDirty("", "r1");
    Listing("/a");

    std::thread writer;
    std::atomic<bool> written{false};
    m_Provider.duringFlush = [&](const std::string& path) {
        if (path != "" || writer.joinable()) {
            return;
        }
        writer = std::thread([&] {
            DirectoryEntry entry("/a/f", false, 1, 500, 0);
            m_Cache->AddUpdateCachedDirectoryEntry("/a", &entry);
            written = true;
        });
        // The writer either is done or waits for the root's lock, held by this write-back.
        EXPECT_TRUE(WaitFor([&] { return written || m_Cache->GetDirectoryLockUsersForTesting("") >= 2; }));
    };
    m_Cache->FlushDirtyDirectories();
    ASSERT_TRUE(writer.joinable());
    writer.join();
    m_Provider.duringFlush = nullptr;

    EXPECT_TRUE(RowOf("/a").dirty);
    EXPECT_TRUE(RowOf("").dirty);
}

TEST_F(DirectoryCacheFlushTest, FailedWriteBackStaysDirtyAndStopsOnlyWhenOffline)
{
    struct Case {
        const char* name;
        CVExceptionCode code;
        bool online;
        size_t attempts;
        size_t written;
        int onlineAsked;
    };
    const Case cases[] = {
        {"connection failure while offline", xConnectFailed, false, 1, 0, 1},
        {"connection failure while online", xSocketTimeout, true, 2, 1, 1},
        {"server refusal while offline", xHTTPBadResult, false, 2, 1, 0},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Cache->ClearDirectoryCache();
        m_Provider.flushAttempts.clear();
        m_Sink.reports.clear();
        m_Sink.cleared.clear();
        m_ChecksNow = 0;
        m_Online = c.online;
        const size_t passesBefore = m_Observer.Passes().size();
        const size_t sleepsBefore = Sleeps().size();
        CacheDirty("/x", "x1");
        CacheDirty("/y", "y1");
        m_Provider.failNextFlush = c.code;

        m_Cache->FlushDirtyDirectories();

        std::vector<std::string> attempts = m_Provider.FlushAttempts();
        ASSERT_EQ(attempts.size(), c.attempts);
        const std::string failed = attempts[0];
        EXPECT_TRUE(RowOf(failed.c_str()).dirty);
        EXPECT_EQ(m_ChecksNow.load(), c.onlineAsked);
        // The pass still waits and posts its (possibly empty) list.
        ASSERT_EQ(Sleeps().size(), sleepsBefore + 1);
        EXPECT_EQ(Sleeps().back(), 5000u);
        ASSERT_EQ(m_Observer.Passes().size(), passesBefore + 1);
        EXPECT_EQ(m_Observer.Passes().back().size(), c.written);
        if (c.attempts == 1) {
            const char* other = failed == "/x" ? "/y" : "/x";
            EXPECT_TRUE(RowOf(other).dirty);
        }
        ASSERT_EQ(m_Sink.reports.size(), 1u);
        EXPECT_EQ(m_Sink.reports[0].type, ExceptionWarning);
        EXPECT_EQ(m_Sink.reports[0].code, static_cast<int>(c.code));
        EXPECT_EQ(m_Sink.reports[0].text, "Failed to touch directory file " + failed + " (will retry)");
        EXPECT_TRUE(m_Sink.cleared.empty());
    }

    // The next pass without failures writes the rest and clears the reported error.
    m_Online = true;
    m_Cache->FlushDirtyDirectories();
    EXPECT_FALSE(RowOf("/x").dirty);
    EXPECT_FALSE(RowOf("/y").dirty);
    EXPECT_EQ(m_Sink.cleared.size(), 1u);
}

TEST_F(DirectoryCacheFlushTest, ThreadWritesBackAfterTheFlushIntervalWhileOnline)
{
    m_Provider.directories[""] = {"r1", {{"d", true, 1}}};
    m_Provider.directories["/d"] = {"d1", {}};
    Start(120, 10);
    std::unique_ptr<DirectoryEntry> written(new DirectoryEntry("/d/f", false, 1, 2, 0));
    m_Cache->AddUpdateCachedDirectoryEntry("/d", written.get());
    ASSERT_TRUE(RowOf("/d").dirty);

    ASSERT_TRUE(WaitForPassesAdvancing(1));
    EXPECT_EQ(m_Observer.Passes()[0], (std::set<std::string>{"", "/d"}));
    EXPECT_FALSE(RowOf("/d").dirty);
    EXPECT_FALSE(RowOf("").dirty);
    EXPECT_GE(m_CachedChecks.load(), 1);
    EXPECT_EQ(Sleeps(), std::vector<unsigned int>{5000});
}

TEST_F(DirectoryCacheFlushTest, ThreadDoesNotWriteBackWhileOffline)
{
    m_Provider.directories["/d"] = {"d1", {}};
    m_Online = false;
    Start(120, 10);
    CacheDirty("/d", "d1");

    // Two looks at the Internet check mean at least one whole round that decided not to write.
    ASSERT_TRUE(WaitFor([&] {
        AdvanceAndWake(11);
        return m_CachedChecks.load() >= 2;
    }));
    EXPECT_TRUE(m_Provider.FlushAttempts().empty());
    EXPECT_TRUE(RowOf("/d").dirty);

    m_Online = true;
    ASSERT_TRUE(WaitForPassesAdvancing(1));
    EXPECT_EQ(m_Observer.Passes()[0], std::set<std::string>{"/d"});
    EXPECT_FALSE(RowOf("/d").dirty);
}

TEST_F(DirectoryCacheFlushTest, ShutdownWritesBackOnceMoreAndStopsTheThread)
{
    Start(120, 10);
    ASSERT_TRUE(m_Cache->AsyncThreadRunning());
    CacheDirty("/d", "d1");

    m_Cache->Shutdown();

    EXPECT_FALSE(m_Cache->AsyncThreadRunning());
    EXPECT_EQ(m_Provider.FlushAttempts(), std::vector<std::string>{"/d"});
    EXPECT_FALSE(RowOf("/d").dirty);
    ASSERT_EQ(m_Observer.Passes().size(), 1u);
    EXPECT_EQ(m_Observer.Passes()[0], std::set<std::string>{"/d"});
    EXPECT_EQ(m_Cache->GetThreadFlushCount(), 0);

    // A second shutdown does nothing more.
    CacheDirty("/e", "e1");
    m_Cache->Shutdown();
    EXPECT_EQ(m_Provider.FlushAttempts().size(), 1u);
}

TEST_F(DirectoryCacheFlushTest, NeverWritesBackWhenTheFlushIntervalIsNever)
{
    Start(-1, -1);
    CacheDirty("/d", "d1");
    AdvanceAndWake(86400);
    m_Cache->Shutdown();
    EXPECT_FALSE(m_Cache->AsyncThreadRunning());
    EXPECT_TRUE(m_Provider.FlushAttempts().empty());
    EXPECT_TRUE(RowOf("/d").dirty);
    EXPECT_TRUE(m_Observer.Passes().empty());
    EXPECT_EQ(m_CachedChecks.load(), 0);
}

}  // namespace
