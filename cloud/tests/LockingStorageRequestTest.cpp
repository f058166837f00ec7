// The per-object lock wrapper under threads. First over a recording store whose uploads and
// deletes block until the test lets them go, so the order of what reaches the store is exact: a
// delete during a write goes out at once and again after the upload; a second writer waits; the
// delete issued last decides whether the object survives, whatever finishes in between; a failed
// write repeats a later delete but leaves the next writer alone; other objects never wait. Then over both
// real storage clients against the Swift peer: a delete during an upload leaves the object
// absent.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CVException.h"
#include "HTTPTestSupport.h"
#include "LSRequest.h"
#include "LockingStorageRequest.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "VelmorTrustedRoots.h"

namespace {

using cloud_test::ReadText;
using Clock = std::chrono::steady_clock;

// Waits, with a bound of 60 s, until the condition holds.
template <typename Condition> bool WaitFor(Condition condition)
{
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A store that records what reaches it. An upload of a name listed in `blocked` waits until the
// test releases it; one listed in `failing` throws after that. A delete of a name listed in
// `blockedDeletes` waits until the test releases it and then records "deleted".
class RecordingStore : public LSRequest {
public:
    int64_t WriteFile(const char* path, int64_t, HTTPDataSourceCallback, void*, bool, const char*, CStr*) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        events.push_back(std::string("write ") + path);
        changed.notify_all();
        changed.wait(lock, [&] { return released.count(path) != 0 || blocked.count(path) == 0; });
        released.erase(path);
        blocked.erase(path);
        if (failing.erase(path) != 0) {
            events.push_back(std::string("failed ") + path);
            lock.unlock();
            CV_THROW(xFailed, "upload refused");
        }
        events.push_back(std::string("written ") + path);
        return 0;
    }
    void DeleteFile(const char* path) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        events.push_back(std::string("delete ") + path);
        changed.notify_all();
        if (blockedDeletes.erase(path) != 0) {
            changed.wait(lock, [&] { return releasedDeletes.count(path) != 0; });
            releasedDeletes.erase(path);
            events.push_back(std::string("deleted ") + path);
        }
    }

    void Block(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        blocked.insert(path);
    }
    void Release(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        released.insert(path);
        changed.notify_all();
    }
    void BlockDelete(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        blockedDeletes.insert(path);
    }
    void ReleaseDelete(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex);
        releasedDeletes.insert(path);
        changed.notify_all();
    }
    bool WaitForEvent(const std::string& event)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const std::string& e : events) {
                if (e == event) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::multiset<std::string> blocked;
    std::multiset<std::string> released;
    std::multiset<std::string> failing;
    std::multiset<std::string> blockedDeletes;
    std::multiset<std::string> releasedDeletes;
};

typedef LockingStorageRequest<RecordingStore> LockedStore;

void Write(LockedStore& store, const char* path)
{
    store.WriteFile(path, 0, nullptr, nullptr, false, nullptr, nullptr);
}

TEST(LockingStorageRequestTest, DeleteDuringWriteGoesOutAtOnceAndAgainAfterTheUpload)
{
    LockedStore store;
    store.Block("obj");
    std::thread writer([&] { Write(store, "obj"); });
    ASSERT_TRUE(store.WaitForEvent("write obj"));
    store.DeleteFile("obj");  // returns although the upload still runs
    EXPECT_EQ((std::vector<std::string>{"write obj", "delete obj"}), store.Events());
    store.Release("obj");
    writer.join();
    EXPECT_EQ((std::vector<std::string>{"write obj", "delete obj", "written obj", "delete obj"}), store.Events());
    EXPECT_EQ(0, store.LockedCount());
}

TEST(LockingStorageRequestTest, WritersOfOneObjectTakeTurnsAndTheEntryLivesUntilTheLast)
{
    LockedStore store;
    store.Block("obj");
    std::thread first([&] { Write(store, "obj"); });
    ASSERT_TRUE(store.WaitForEvent("write obj"));
    std::thread second([&] { Write(store, "obj"); });
    std::thread third([&] { Write(store, "obj"); });
    ASSERT_TRUE(WaitFor([&] { return store.WaitersFor("obj") == 2; }));
    EXPECT_EQ((std::vector<std::string>{"write obj"}), store.Events());
    store.Release("obj");
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(
        (std::vector<std::string>{"write obj", "written obj", "write obj", "written obj", "write obj", "written obj"}),
        store.Events());
    EXPECT_EQ(0, store.LockedCount());
}

TEST(LockingStorageRequestTest, WriteDuringDeleteWaitsAndThenUploads)
{
    // A delete that finds the object free holds its lock for the request; a write meanwhile
    // waits. The recording store's delete does not block, so hold the lock through a write of
    // the same object: a delete then marks it, and the next writer waits for both.
    LockedStore store;
    store.Block("obj");
    std::thread first([&] { Write(store, "obj"); });
    ASSERT_TRUE(store.WaitForEvent("write obj"));
    store.DeleteFile("obj");
    std::thread second([&] { Write(store, "obj"); });
    ASSERT_TRUE(WaitFor([&] { return store.WaitersFor("obj") == 1; }));
    store.Release("obj");
    first.join();
    second.join();
    // The second upload comes after the first writer's repeated delete: the object exists.
    EXPECT_EQ(
        (std::vector<std::string>{"write obj", "delete obj", "written obj", "delete obj", "write obj", "written obj"}),
        store.Events());
}

TEST(LockingStorageRequestTest, DeleteIssuedLastDecidesAfterAnotherDeleteFinishes)
{
    // A first delete holds the object; a writer queues behind it and a second delete marks the
    // object, in either order. The first delete finishing must not take the second one's mark
    // away: when the second delete came after the writer, the writer deletes its upload again.
    struct Case {
        const char* name;
        bool secondDeleteAfterWriter;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"second delete after the writer",
         true,
         {"delete obj", "delete obj", "deleted obj", "write obj", "written obj", "delete obj"}},
        {"second delete before the writer",
         false,
         {"delete obj", "delete obj", "deleted obj", "write obj", "written obj"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockedStore store;
        store.BlockDelete("obj");
        std::thread first([&] { store.DeleteFile("obj"); });
        bool firstStarted = store.WaitForEvent("delete obj");
        if (firstStarted && !c.secondDeleteAfterWriter) {
            store.DeleteFile("obj");
        }
        std::thread writer([&] { Write(store, "obj"); });
        bool writerWaits = WaitFor([&] { return store.WaitersFor("obj") == 1; });
        if (c.secondDeleteAfterWriter) {
            store.DeleteFile("obj");
        }
        store.ReleaseDelete("obj");
        first.join();
        writer.join();
        ASSERT_TRUE(firstStarted);
        ASSERT_TRUE(writerWaits);
        EXPECT_EQ(c.expected, store.Events());
        EXPECT_EQ(0, store.LockedCount());
    }
}

TEST(LockingStorageRequestTest, FailedWriteRepeatsALaterDeleteButLeavesTheNextWriterAlone)
{
    // The refused upload may still have reached the store (its answer lost) after the early
    // delete: the delete is repeated. The writer queued after the delete keeps its object.
    LockedStore store;
    store.Block("obj");
    store.failing.insert("obj");
    std::thread first([&] {
        try {
            Write(store, "obj");
            ADD_FAILURE() << "the refused upload did not throw";
        } catch (CVException& e) {
            EXPECT_EQ(xFailed, e.code);
        }
    });
    ASSERT_TRUE(store.WaitForEvent("write obj"));
    store.DeleteFile("obj");
    std::thread second([&] { Write(store, "obj"); });
    ASSERT_TRUE(WaitFor([&] { return store.WaitersFor("obj") == 1; }));
    store.Release("obj");
    first.join();
    second.join();
    EXPECT_EQ(
        (std::vector<std::string>{"write obj", "delete obj", "failed obj", "delete obj", "write obj", "written obj"}),
        store.Events());
    EXPECT_EQ(0, store.LockedCount());
}

TEST(LockingStorageRequestTest, OtherObjectsNeverWait)
{
    LockedStore store;
    store.Block("a");
    std::thread writer([&] { Write(store, "a"); });
    ASSERT_TRUE(store.WaitForEvent("write a"));
    Write(store, "b");  // would hang here if "b" waited for "a"
    store.DeleteFile("b");
    EXPECT_EQ((std::vector<std::string>{"write a", "write b", "written b", "delete b"}), store.Events());
    EXPECT_EQ(1, store.LockedCount());
    store.Release("a");
    writer.join();
    EXPECT_EQ(0, store.LockedCount());
}

// ------------------------------------------------------------------------------------------
// Against the Swift peer, with both storage clients.

// An upload body that stops after its first bytes until the test lets it go on.
struct GatedSource {
    std::string data = "body of the object under test";
    size_t position = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool open = false;

    static bool Read(char* buffer, int* produced, int capacity, void* context)
    {
        GatedSource& self = *static_cast<GatedSource*>(context);
        {
            std::unique_lock<std::mutex> lock(self.mutex);
            self.started = true;
            self.changed.notify_all();
            self.changed.wait_for(lock, std::chrono::seconds(60), [&] { return self.open; });
        }
        size_t n = std::min(static_cast<size_t>(capacity), self.data.size() - self.position);
        memcpy(buffer, self.data.data() + self.position, n);
        self.position += n;
        *produced = static_cast<int>(n);
        return n > 0;
    }
    bool WaitStarted()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return started; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

template <class Request> void DeleteDuringUploadLeavesNothing(Request& store)
{
    // The object exists before, so the early delete has something to remove.
    std::string before = "old";
    GatedSource old;
    old.data = before;
    old.Open();
    store.WriteFile("doc/one", static_cast<int64_t>(before.size()), GatedSource::Read, &old, false, nullptr, nullptr);

    GatedSource source;
    std::thread writer([&] {
        try {
            store.WriteFile("doc/one", static_cast<int64_t>(source.data.size()), GatedSource::Read, &source, false,
                            nullptr, nullptr);
        } catch (CVException& e) {
            ADD_FAILURE() << e.errorDetails.GetString();
        }
    });
    ASSERT_TRUE(source.WaitStarted());
    store.DeleteFile("doc/one");
    source.Open();
    writer.join();
    EXPECT_FALSE(store.CheckObjectExists("doc/one"));
    EXPECT_EQ(0, store.LockedCount());
}

void NoWait(unsigned) {}

class LockingSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        VelmorTrustedRoots::SetTestAuthority(ReadText(Peer().caCertFile).c_str());
        previousSleep = SetHTTPSleepFunctionForTesting(NoWait);
    }
    void TearDown() override
    {
        SetHTTPSleepFunctionForTesting(previousSleep);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }
    HTTPSleepFunction previousSleep = nullptr;
};

TEST_F(LockingSwiftTest, DeleteDuringUploadLeavesNoObjectOnS3)
{
    std::string endpoint = Peer().host + ":" + std::to_string(Peer().tlsPort);
    SetS3EndpointHost(S3ServiceAmazon, endpoint.c_str());
    LockingStorageRequest<S3Request> store;
    store.SetAccessKeys(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str());
    std::string bucket = corvane_test::SwiftPeer::UniqueName("c3lk");
    store.CreateAndSetBucket(bucket.c_str(), nullptr);
    DeleteDuringUploadLeavesNothing(store);
    store.DeleteBucketAndContents(bucket.c_str());
    SetS3EndpointHost(S3ServiceAmazon, "127.0.0.1:9");
}

TEST_F(LockingSwiftTest, DeleteDuringUploadLeavesNoObjectOnLoftstore)
{
    CStr host;
    CStr path;
    bool https = false;
    ASSERT_TRUE(VelmorHTTP::SplitURL(Peer().authUrl.c_str(), host, path, https));
    VelmorHTTP client;
    client.verifyHost = true;
    CStr headers;
    headers.Format("X-Storage-User: %s\r\nX-Storage-Pass: %s\r\n", Peer().user.c_str(), Peer().key.c_str());
    VelmorHTTPResult result;
    client.Get(result, true, host, path, headers, 20);
    ASSERT_TRUE(result.IsSuccess());
    CStr url;
    CStr token;
    ASSERT_TRUE(VelmorHTTP::ExtractHeader("X-Storage-Url:", result.headers, url));
    ASSERT_TRUE(VelmorHTTP::ExtractHeader("X-Auth-Token:", result.headers, token));
    std::string storageUrl(url.GetString());
    storageUrl = storageUrl.substr(storageUrl.find("https://") + strlen("https://"));
    std::string tokenText(token.GetString());
    tokenText = tokenText.substr(tokenText.find_first_not_of(' '));

    LockingStorageRequest<LSRequest> store;
    store.SetLoginInfo(storageUrl.c_str(), tokenText.c_str(), false);
    std::string container = corvane_test::SwiftPeer::UniqueName("c3lk");
    store.CreateAndSetBucket(container.c_str(), nullptr);
    DeleteDuringUploadLeavesNothing(store);
    store.DeleteBucketAndContents(container.c_str());
}

}  // namespace
