// The bulk layer over an in-memory object store: object reads that resume after a broken
// connection and give up after "retryCount" failures without progress, slow copies through the
// "BulkCopy" worker (end to end, with an upload that fails, cancelled, with a download that
// fails), directory copies and moves, the fall-back from the server-side copy, the headers of a
// server-side copy, and what Reconfigure hands on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncThread.h"
#include "BulkTestLayout.h"
#include "DiskTestUtil.h"
#include "HTTPTestSupport.h"
#include "RateLimiter.h"
#include "StoreCopyRelay.h"
#include "ThreadTestUtil.h"
#include "VelmorServerRequest.h"

using bulktest::BulkTestLayout;
using cloud_test::DebugCapture;
using disktest::ThrownCode;

namespace {

// Waits of the read retries are recorded, not slept; other waits (the caches' threads) are
// cut to one millisecond.
class RecordedSleeps {
public:
    // The list of waits is static and survives from one test to the next, so it is emptied before
    // the replacement goes in. The function it replaces is kept for the destructor.
    RecordedSleeps()
    {
        Waits().clear();
        m_Previous = SetThreadSleepFunctionForTesting(&RecordedSleeps::Sleep);
    }
    ~RecordedSleeps() { SetThreadSleepFunctionForTesting(m_Previous); }
    // A copy would put the previous sleep function back when it is destroyed, while the first
    // object still counts on its own.
    RecordedSleeps(const RecordedSleeps&) = delete;
    RecordedSleeps& operator=(const RecordedSleeps&) = delete;

    // The waits of 3000 ms so far.
    static std::vector<unsigned> RetryWaits()
    {
        // The caller gets a copy made under the lock, because other threads may add waits while
        // the test looks at the list.
        std::lock_guard<std::mutex> lock(Mutex());
        return Waits();
    }

private:
    // A retry wait is recognised by its length alone and returns at once, so a test with six
    // retries does not take 18 seconds. Another wait of exactly that length would be recorded as
    // well.
    static void Sleep(unsigned int milliseconds)
    {
        if (milliseconds == CorvaneBulk::kReadRetryWaitMs) {
            std::lock_guard<std::mutex> lock(Mutex());
            Waits().push_back(milliseconds);
            return;
        }
        // 1000000 nanoseconds are one millisecond. The real pause keeps threads that wait in a
        // loop from spinning, and nanosleep does not pass through the replaced function.
        timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    // The mutex and the list are static because the sleep function is a plain function pointer and
    // has no object to find them through. As function-local statics they are built on first use.
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<unsigned>& Waits()
    {
        static std::vector<unsigned> waits;
        return waits;
    }
    ThreadSleepFunction m_Previous;
};

// A store that also records the offset of every read.
class RecordingStore : public MemoryStorageRequest {
public:
    // The offset is recorded before the base class can fail the read, so reads that break or throw
    // are counted too.
    int64_t ReadFile(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                     void* context, int64_t rangeStart) override
    {
        {
            // The inner block releases this lock before beforeRead runs, so a hook that blocks
            // does not hold up Offsets or other reads.
            std::lock_guard<std::mutex> lock(m_Mutex);
            readOffsets.push_back(rangeStart);
        }
        if (beforeRead) {
            beforeRead(path);
        }
        return MemoryStorageRequest::ReadFile(path, onDataReceived, onHeaders, context, rangeStart);
    }
    int64_t ReadFileRange(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                          void* context, int64_t begin, int64_t end, const char* version) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            readOffsets.push_back(begin);
            // A ranged read without a version is recorded as an empty string, so askedVersions has
            // one entry for each ranged read and none for whole reads.
            askedVersions.push_back(version != nullptr ? version : "");
        }
        if (beforeRead) {
            beforeRead(path);
        }
        return MemoryStorageRequest::ReadFileRange(path, onDataReceived, onHeaders, context, begin, end, version);
    }
    void SetProxyServer(const char* proxy) override
    {
        // The pointer is turned into a std::string, so it must not be null.
        proxies.push_back(proxy);
        MemoryStorageRequest::SetProxyServer(proxy);
    }
    void SetUseSSL(bool on) override
    {
        sslSettings.push_back(on);
        MemoryStorageRequest::SetUseSSL(on);
    }
    void SetRateLimiter(RateLimiterPair* limiters) override
    {
        // The parameter hides the member of the same name, hence this->. Only the pointer is kept;
        // the pair stays with the caller.
        this->limiters = limiters;
        MemoryStorageRequest::SetRateLimiter(limiters);
    }
    // Where each read began, whole or ranged.
    std::vector<int64_t> Offsets()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return readOffsets;
    }
    std::vector<std::string> AskedVersions()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return askedVersions;
    }

    std::vector<std::string> proxies;
    std::vector<bool> sslSettings;
    RateLimiterPair* limiters = nullptr;
    // Runs on the reading thread before a read, outside the store's lock (so it may block).
    std::function<void(const char* path)> beforeRead;

private:
    std::mutex m_Mutex;
    std::vector<int64_t> readOffsets;
    std::vector<std::string> askedVersions;
};

// A relay request that only records what the disk hands it.
class RecordingRelay : public disktest::EmptyBodiesRelay {
public:
    void SetProxyServer(const char* proxy) override
    {
        proxies.push_back(proxy);
        VelmorServerRequest::SetProxyServer(proxy);
    }
    void SetRateLimiter(RateLimiterPair* limiters) override
    {
        this->limiters = limiters;
        VelmorServerRequest::SetRateLimiter(limiters);
    }
    // Makes the protected ticket of the base class readable for the tests.
    const CStr& LoginTicket() const { return m_LoginTicket; }

    // Throwing makes a test that reaches the server-side copy by mistake fail visibly.
    void CopyFile(const char*, const char*, const char*, ServerProgressCallback, void*, BaseStorageRequest*) override
    {
        CV_THROW(xNotImplemented, "not in this test");
    }

    std::vector<std::string> proxies;
    RateLimiterPair* limiters = nullptr;
};

// Test content in which misplaced pieces show. Byte i is i * 131 + i / 7, cut to eight bits: byte
// 1 is 131, byte 2 is 262 - 256 = 6, byte 7 is 918 - 768 = 150. Bytes 4096 apart differ by 73 or
// 74, so swapped store pieces are noticed. The sequence repeats after 1792 bytes, so a shift by a
// multiple of that would only show in the length.
std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return data;
}

// Collects what a read delivers. The callbacks are static to fit plain function pointers, and the
// object itself travels as the context pointer, so it has to outlive the read.
struct ReadResult {
    std::string data;
    std::vector<int> statuses;
    // Appends without regard to offsets: a resumed read that repeated or skipped bytes would
    // therefore show up in data.
    static void Data(const char* data, int length, const HTTPDataReceivedContext& context)
    {
        static_cast<ReadResult*>(context.userData)->data.append(data, static_cast<size_t>(length));
    }
    static void Headers(int status, int64_t, CStr, void* context)
    {
        static_cast<ReadResult*>(context)->statuses.push_back(status);
    }
};

// Returns the exception instead of throwing it, so the throw stands at the place of use. The
// status matters, since the copy's retries treat 500 and 403 differently.
CVException BadResult(int status)
{
    return CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "Test failure", status, "", "");
}

class CorvaneBulkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No relay request is given and the server-side copy is switched off, so copies in these
        // tests go through the slow path unless a test turns it on again.
        disk.Configure(folder, &store, nullptr);
        disk.SetFastCopy(false);
    }

    // A directory with its marker, as the layout writes it.
    void PutDirectory(const std::string& path) { store.Put(path + "/", "marker"); }

    // Declared first and so destroyed last: the replaced sleep function stays in place until the
    // disk is gone. The store also precedes the disk, which holds a pointer to it.
    RecordedSleeps sleeps;
    testutil::TempDir folder;
    RecordingStore store;
    BulkTestLayout disk;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Object reads

TEST_F(CorvaneBulkTest, BrokenReadResumesWhereItStoppedWithoutCountingTheAttempt)
{
    const std::string data = Pattern(300);
    store.Put("/obj", data);
    // One attempt allowed without progress, yet two breaks in a row succeed: each moved on.
    disk.Disk()->retryCount.value = 1;
    // The setting breaks one read only, which is why the hook below has to set it again for the
    // second.
    store.breakNextReadAfter = 100;
    // Runs under the store's lock: the second read is broken again.
    int reads = 0;
    // Both kinds of read are counted, because the first is a whole read and the resumes are
    // ranged. The hook runs before the read delivers bytes, so the break it sets applies to that
    // same read.
    store.beforeOperation = [this, &reads](const std::string& operation, const std::string&) {
        if ((operation == "ReadFile" || operation == "ReadFileRange") && ++reads == 2) {
            store.breakNextReadAfter = 100;
        }
    };

    ReadResult result;
    disk.NetworkReadObject("/obj", &ReadResult::Data, &ReadResult::Headers, &result);

    EXPECT_EQ(result.data, data);
    // Three reads bring bytes 0 to 99, 100 to 199 and 200 to 299; each resume begins at the number
    // of bytes already delivered.
    EXPECT_EQ(store.Offsets(), (std::vector<int64_t>{0, 100, 200}));
    // Both resumes ask for the version the first answer came from.
    const std::string etag = "\"" + store.Get("/obj").etag + "\"";
    // The store keeps the tag without quotes while the request carries it quoted, so the quotes
    // are added for the comparison.
    EXPECT_EQ(store.AskedVersions(), (std::vector<std::string>{etag, etag}));
    // The resumed responses (206) never reach the caller's header callback.
    EXPECT_EQ(result.statuses, (std::vector<int>{200}));
    // Two waits although retryCount is 1: progress resets the count of failures, but the pause
    // before a new attempt stays.
    EXPECT_EQ(RecordedSleeps::RetryWaits(), (std::vector<unsigned>{3000, 3000}));
}

TEST_F(CorvaneBulkTest, AResumedReadGoesOnWithTheVersionItBeganWith)
{
    const std::string before = Pattern(10000);
    const std::string after(10000, 'n');
    // In rangeReads false the store offers no ranged reads; replaced swaps the object between the
    // break and the resume. An expected code of 0 means that nothing was thrown.
    struct Case {
        const char* name;
        bool rangeReads;
        bool replaced;
        int expectedCode;
        std::string expectedData;
    } cases[] = {
        // The resume asks for the first version, which is gone: the read fails, nothing is mixed.
        {"replaced before the resume", true, true, xContentVerificationFailed, before.substr(0, 4096)},
        {"unchanged", true, false, 0, before},
        // A store that cannot pin a version is asked for the rest with a whole read.
        {"store without ranged reads", false, false, 0, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.Put("/obj", before);
        store.rangeReads = c.rangeReads;
        store.breakNextReadAfter = 4096;
        int reads = 0;
        // The second read is the resume, so the object is replaced after its first 4096 bytes were
        // delivered. This hook runs outside the store's lock, which is what allows it to call Put.
        store.beforeRead = [&](const char*) {
            if (++reads == 2 && c.replaced) {
                store.Put("/obj", after);
            }
        };
        ReadResult result;
        EXPECT_EQ(ThrownCode([&] { disk.NetworkReadObject("/obj", &ReadResult::Data, nullptr, &result); }),
                  c.expectedCode);
        // In the first case the caller keeps the 4096 bytes it already received, though the read
        // as a whole fails. Comparing inside EXPECT_TRUE keeps 10000 bytes of content out of a
        // failure message.
        EXPECT_TRUE(result.data == c.expectedData);
        // The hook refers to this round's counter and case, so it must be gone before they are.
        store.beforeRead = nullptr;
    }
}

TEST_F(CorvaneBulkTest, AReadThatBreaksAfterItsLastByteIsComplete)
{
    // The answer's length is known from its headers: nothing is left to ask for.
    const std::string data = Pattern(5000);
    store.Put("/obj", data);
    // The break comes exactly at the object's length, after all 5000 bytes were handed over. A
    // resume would have to ask for an empty range starting at 5000.
    store.breakNextReadAfter = 5000;
    ReadResult result;
    disk.NetworkReadObject("/obj", &ReadResult::Data, nullptr, &result);
    EXPECT_EQ(result.data, data);
    EXPECT_EQ(store.Offsets(), (std::vector<int64_t>{0}));
    EXPECT_TRUE(RecordedSleeps::RetryWaits().empty());
}

TEST_F(CorvaneBulkTest, ReadGivesUpAfterRetryCountFailuresWithoutProgress)
{
    store.Put("/obj", "content");
    disk.Disk()->retryCount.value = 6;
    // Throwing before the read makes each attempt fail with no bytes delivered, so no attempt
    // counts as progress. With nothing received there is also nothing to resume, and each retry is
    // a whole read.
    store.beforeOperation = [](const std::string& operation, const std::string&) {
        if (operation == "ReadFile") {
            CV_THROW(xRecvDisconnected, "broken before any byte");
        }
    };

    ReadResult result;
    EXPECT_EQ(ThrownCode([&] { disk.NetworkReadObject("/obj", &ReadResult::Data, &ReadResult::Headers, &result); }),
              xRecvDisconnected);
    // One first attempt and six retries make seven reads. A wait comes before each retry and none
    // after the last failure, which leaves six.
    EXPECT_EQ(store.Calls("ReadFile"), 7);
    EXPECT_EQ(RecordedSleeps::RetryWaits(), std::vector<unsigned>(6, 3000));
}

TEST_F(CorvaneBulkTest, OnlyBrokenConnectionsAndTimeOutsAreRetried)
{
    // Each fail function throws the error of its case. With retryCount at 2, an error that is
    // retried shows three reads and one that is not shows a single read.
    struct Case {
        const char* name;
        std::function<void()> fail;
        int expectedCode;
        int expectedReads;
    } cases[] = {
        {"404", [] { throw BadResult(404); }, xHTTPBadResult, 1},
        {"500", [] { throw BadResult(500); }, xHTTPBadResult, 1},
        {"connect", [] { CV_THROW(xConnectFailed, "no route"); }, xConnectFailed, 1},
        {"timeout", [] { CV_THROW(xSocketTimeout, "slow"); }, xSocketTimeout, 3},
        {"disconnect", [] { CV_THROW(xRecvDisconnected, "broken"); }, xRecvDisconnected, 3},
    };
    disk.Disk()->retryCount.value = 2;
    store.Put("/obj", "content");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call counts add up over the test, so each case starts them again from zero.
        store.ResetCalls();
        // The hook holds a reference to the current case; the next round replaces it, and it is
        // removed after the loop.
        store.beforeOperation = [&c](const std::string& operation, const std::string&) {
            if (operation == "ReadFile") {
                c.fail();
            }
        };
        ReadResult result;
        EXPECT_EQ(ThrownCode([&] { disk.NetworkReadObject("/obj", &ReadResult::Data, nullptr, &result); }),
                  c.expectedCode);
        EXPECT_EQ(store.Calls("ReadFile"), c.expectedReads);
    }
    // A missing object, as the store reports it, fails at once too.
    store.beforeOperation = nullptr;
    store.ResetCalls();
    ReadResult result;
    EXPECT_EQ(ThrownCode([&] { disk.NetworkReadObject("/missing", &ReadResult::Data, nullptr, &result); }),
              xHTTPBadResult);
    // This time the 404 comes from the store itself and not from a hook, and it ends the read
    // after one attempt as well.
    EXPECT_EQ(store.Calls("ReadFile"), 1);
}

TEST_F(CorvaneBulkTest, ReadsThroughTheDiskResumeAndKeepPlainContent)
{
    const std::string data = Pattern(10000);
    PutDirectory("/d");
    store.Put("/d/f", data);
    // 4100 is not a multiple of the store's 4096-byte pieces, so the resume has to start inside a
    // piece.
    store.breakNextReadAfter = 4100;
    ReadResult result;
    disk.ReadFile("/d/f", &ReadResult::Data, &result, false, false, 0);
    EXPECT_EQ(result.data, data);
    EXPECT_EQ(store.Offsets(), (std::vector<int64_t>{0, 4100}));
}

// ---------------------------------------------------------------------------------------------
// Placeholders and new directories

TEST_F(CorvaneBulkTest, PlaceholdersGetSixteenRandomBytesAndANewTagEachTime)
{
    CStr first;
    CStr second;
    disk.WritePlaceholderFile("/marker", first);
    // Taken before the second call, which overwrites the same object.
    std::string firstData = store.Get("/marker").data;
    disk.WritePlaceholderFile("/marker", second);
    EXPECT_EQ(firstData.size(), 16u);
    EXPECT_EQ(store.Get("/marker").data.size(), 16u);
    EXPECT_NE(first, second);
    // The tag handed back must be the one the store holds for the last write, not one left from an
    // earlier write.
    EXPECT_EQ(std::string(second.GetString()), store.Get("/marker").etag);

    store.beforeOperation = [](const std::string& operation, const std::string&) {
        if (operation == "WriteFile") {
            throw BadResult(503);
        }
    };
    CStr etag;
    // A failed write is not swallowed: the 503 reaches the caller as xHTTPBadResult.
    EXPECT_EQ(ThrownCode([&] { disk.WritePlaceholderFile("/other", etag); }), xHTTPBadResult);
}

TEST_F(CorvaneBulkTest, NewDirectoriesAreCachedBesideTheirParent)
{
    disk.CreateDirectory("/a", 0);
    disk.CreateDirectory("/a/b", 0);
    // Creating the directories may itself ask the store for listings, so the count starts only
    // after that.
    store.ResetCalls();
    bool found = false;
    // The caller owns the returned listing and has to free it with DeleteDirectoryList, which the
    // smart pointer does even when an assertion leaves the test early.
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(disk.GetDirectoryListing("/a", &found),
                                                                     &DeleteDirectoryList);
    ASSERT_TRUE(found);
    // Entries are looked up by full path, not by the name within the directory.
    ASSERT_NE(listing->FindEntryInList("/a/b"), nullptr);
    EXPECT_TRUE(listing->FindEntryInList("/a/b")->isDirectory);
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> empty(disk.GetDirectoryListing("/a/b", &found),
                                                                   &DeleteDirectoryList);
    EXPECT_TRUE(found);
    // A new directory is cached as known and empty, which differs from not being cached at all:
    // found is true and there are no entries.
    EXPECT_EQ(empty->Count(), 0);
    // Both answers came from the cache.
    EXPECT_EQ(store.Calls("GetObjectListCB"), 0);

    // The path has no slash and so no parent directory under which it could be cached.
    DirectoryEntry rootless("nameless", true, 0, 0, 0);
    EXPECT_EQ(ThrownCode([&] { disk.AddNewDirectoryToCache(&rootless, CStr("e")); }), xInvalidDirectory);
}

// ---------------------------------------------------------------------------------------------
// Slow copies

TEST_F(CorvaneBulkTest, SlowCopyMovesEveryByteThroughTheWorker)
{
    // Sizes around the hand-over buffer and the store's pieces of 4096 bytes.
    const size_t sizes[] = {0, 1, 2047, 2048, 2049, 4096, 100000};
    PutDirectory("/src");
    PutDirectory("/dst");
    for (size_t size : sizes) {
        // All sources are stored before the first copy, so a listing cached by that copy already
        // names them all.
        store.Put("/src/f" + std::to_string(size), Pattern(size));
    }
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "/src/f" + std::to_string(size);
        const std::string target = "/dst/f" + std::to_string(size);
        std::string message;
        // The copy's message is collected so that a failure says more than a code. ASSERT ends the
        // test at the first size that fails, since the later checks need the copy.
        ASSERT_EQ(ThrownCode([&] { disk.CopyMovePath(name.c_str(), target.c_str(), false, false, true, 0); }, &message),
                  0)
            << message;
        // 2047, 2048 and 2049 bytes end just before, at and just after the buffer's edge. 100000
        // bytes are 24 whole pieces of 4096 and a last one of 1696. Size 0 must still create an
        // object.
        EXPECT_EQ(store.Get(target).data, Pattern(size));
        EXPECT_TRUE(store.Has(name));
    }
    // None of the copies went through the server-side copy, and each operation was taken off the
    // active list when it ended.
    EXPECT_EQ(disk.fastCopies.load(), 0);
    EXPECT_FALSE(disk.IsActive());
}

TEST_F(CorvaneBulkTest, SlowCopyKeepsAttributesAndAMoveDeletesTheSource)
{
    PutDirectory("/src");
    store.Put("/src/f", Pattern(5000));
    disk.SetFileAttributes("/src/f", CStr("mtime=7"), 0);
    // The fourth argument makes this a move, so the source has to vanish both from the store and
    // from what the disk reports as existing.
    disk.CopyMovePath("/src/f", "/g", false, true, true, 0);
    EXPECT_EQ(store.Get("/g").data, Pattern(5000));
    EXPECT_EQ(disk.Attributes("/g"), "mtime=7");
    EXPECT_FALSE(store.Has("/src/f"));
    EXPECT_FALSE(disk.PathExists("/src/f"));
    EXPECT_TRUE(disk.PathExists("/g"));
}

TEST_F(CorvaneBulkTest, UploadFailingWithHTTP500IsRetriedWithAFreshDownload)
{
    const std::string data = Pattern(9000);
    store.Put("/f", data);
    struct Case {
        const char* name;
        int64_t failAfter;  // bytes taken by the upload before it fails
    } cases[] = {{"before any byte", 0}, {"after 3000 bytes", 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The target of the previous case is removed, or a copy that wrote nothing would pass with
        // the old content.
        store.Erase("/g");
        store.ResetCalls();
        int failures = 0;
        // Only the first upload that reaches the limit fails; the counter lets the second attempt
        // through. With a limit of 0 the very first report already fails.
        disk.onUploadBytes = [&](int64_t taken) {
            if (failures == 0 && taken >= c.failAfter) {
                ++failures;
                throw BadResult(500);
            }
        };
        disk.CopyMovePath("/f", "/g", true, false, true, 0);
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(store.Get("/g").data, data);
        // Two reads, one per attempt: bytes taken by the failed upload cannot be given back, so
        // the retry downloads from the start instead of sending only the rest.
        EXPECT_EQ(store.Calls("ReadFile"), 2);
    }
}

TEST_F(CorvaneBulkTest, SlowCopyRetriesOnlyRetriableFailuresAndAtMostFiveTimes)
{
    store.Put("/f", Pattern(3000));
    struct Case {
        const char* name;
        std::function<void()> fail;
        int expectedCode;
        int expectedUploads;
    } cases[] = {
        {"500 always", [] { throw BadResult(500); }, xHTTPBadResult, 5},
        {"connection", [] { CV_THROW(xConnectFailed, "no route"); }, xConnectFailed, 5},
        {"remote copy", [] { CV_THROW(xRemoteFileCopyFailed, "relay"); }, xRemoteFileCopyFailed, 5},
        {"403", [] { throw BadResult(403); }, xHTTPBadResult, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.ResetCalls();
        // Checking the name limits the failure to the copy's target; other writes go through. The
        // throw comes before anything is stored.
        store.beforeOperation = [&c](const std::string& operation, const std::string& name) {
            if (operation == "WriteFile" && name == "/g") {
                c.fail();
            }
        };
        EXPECT_EQ(ThrownCode([&] { disk.CopyMovePath("/f", "/g", true, false, true, 0); }), c.expectedCode);
        // Retriable errors lead to five uploads in total, the first one included. A 403 is final
        // and gives one.
        EXPECT_EQ(store.Calls("WriteFile"), c.expectedUploads);
        EXPECT_FALSE(store.Has("/g"));
    }
    // Copies that failed must leave no active operation behind either.
    EXPECT_FALSE(disk.IsActive());
}

TEST_F(CorvaneBulkTest, DownloadFailureIsPassedOnAndTheSourceStays)
{
    // Listed, but its object is gone: the download fails with 404 before any byte.
    PutDirectory("/src");
    store.Put("/src/f", Pattern(3000));
    // This check also brings the listing of /src into the disk's cache. The object is then erased
    // directly in the store, so the disk still believes in it when the copy begins.
    EXPECT_TRUE(disk.PathExists("/src/f"));
    store.Erase("/src/f");
    EXPECT_EQ(ThrownCode([&] { disk.CopyMovePath("/src/f", "/g", false, true, true, 0); }), xHTTPBadResult);
    EXPECT_FALSE(store.Has("/g"));
    // A 404 is repeated neither by the read nor by the copy, hence a single read.
    EXPECT_EQ(store.Calls("ReadFile"), 1);
    EXPECT_FALSE(disk.IsActive());
}

TEST_F(CorvaneBulkTest, CancelledCopyEndsWithOperationAbortedAndWritesNothing)
{
    store.Put("/f", Pattern(200000));
    // The operation is cancelled from inside its own upload, once 10000 of the 200000 bytes are
    // taken, so the copy is certain to be under way.
    disk.onUploadBytes = [this](int64_t taken) {
        if (taken >= 10000) {
            disk.CancelActiveOperation(-1);
        }
    };
    EXPECT_EQ(ThrownCode([&] { disk.CopyMovePath("/f", "/g", false, true, true, 0); }), xOperationAborted);
    EXPECT_FALSE(store.Has("/g"));
    // A move was asked for, so the source must survive: it may be deleted only after its copy is
    // complete.
    EXPECT_TRUE(store.Has("/f"));
    // An aborted copy is not treated as a failure worth another attempt.
    EXPECT_EQ(store.Calls("ReadFile"), 1);
    EXPECT_FALSE(disk.IsActive());
}

TEST_F(CorvaneBulkTest, ManyCopiesAtOnceShareTheWorkers)
{
    const int kCopies = 12;
    for (int i = 0; i < kCopies; ++i) {
        // The contents share the same beginning and differ in length, 20000 to 20011 bytes, so a
        // mix-up between two copies shows in the size.
        store.Put("/f" + std::to_string(i), Pattern(20000 + i));
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kCopies; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        // Failures are only counted in the threads and checked after the joins.
        threads.emplace_back([this, i, &failures] {
            const std::string source = "/f" + std::to_string(i);
            const std::string target = "/g" + std::to_string(i);
            if (ThrownCode([&] { disk.CopyMovePath(source.c_str(), target.c_str(), false, false, true, 0); }) != 0) {
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < kCopies; ++i) {
        EXPECT_EQ(store.Get("/g" + std::to_string(i)).data, Pattern(20000 + i)) << i;
    }
    // With twelve copies the pool has to queue or share instead of adding a worker for each copy
    // beyond its limit.
    EXPECT_LE(disk.GetCopyPoolForTesting().GetWorkerCount(), CorvaneBulk::kCopyPoolMaxWorkers);
}

// Slow copies queued behind busy workers when the disk shuts down end at once instead of
// waiting for a worker that will never take them.
TEST_F(CorvaneBulkTest, CopiesWaitingForAWorkerEndAtShutdown)
{
    // One copy more than there can be workers, so at least one has to queue.
    const int kCopies = CorvaneBulk::kCopyPoolMaxWorkers + 1;
    // Downloads are held until the test lets them go (or for a minute at most, well beyond every
    // wait below), so that no download ends while the queued copies are watched.
    std::mutex gateLock;
    std::condition_variable gateOpened;
    bool open = false;
    // The flag changes under the lock, so a download that is just about to wait cannot miss the
    // notification.
    auto openGate = [&] {
        std::lock_guard<std::mutex> lock(gateLock);
        open = true;
        gateOpened.notify_all();
    };
    std::atomic<int> held{0};
    store.beforeRead = [&](const char*) {
        // Counted before blocking, so held equals the number of workers stuck in a download. Once
        // the gate is open the wait returns at once, and later reads pass straight through.
        ++held;
        std::unique_lock<std::mutex> lock(gateLock);
        gateOpened.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    };
    for (int i = 0; i < kCopies; ++i) {
        store.Put("/f" + std::to_string(i), Pattern(3000));
    }
    std::vector<std::thread> copies;
    // -1 marks a copy that has not ended; 0 is success and other values are error codes. Atomics
    // cannot be moved, so the codes live in a plain array and not in a growing vector.
    std::unique_ptr<std::atomic<int>[]> codes(new std::atomic<int>[kCopies]);
    std::atomic<int> ended{0};
    for (int i = 0; i < kCopies; ++i) {
        codes[i] = -1;
        copies.emplace_back([this, i, &codes, &ended] {
            const std::string source = "/f" + std::to_string(i);
            const std::string target = "/g" + std::to_string(i);
            // The code is stored before the counter goes up, so whoever sees the new count also
            // finds the code.
            codes[i] = ThrownCode([&] { disk.CopyMovePath(source.c_str(), target.c_str(), false, false, true, 0); });
            ++ended;
        });
    }
    // Every copy is either downloading (held at the gate) or queued, at least one is queued, and
    // every worker is held, so that none can take a queued copy any more.
    ASSERT_TRUE(threadtest::WaitUntil([&] {
        return disk.WaitingCopies() >= 1 && held.load() + disk.WaitingCopies() == kCopies &&
               held.load() == disk.GetCopyPoolForTesting().GetWorkerCount();
    }));
    // Read before the shutdown, which empties the queue; afterwards the number to wait for could
    // no longer be found out.
    const long queued = disk.WaitingCopies();

    // Shutdown runs on its own thread: if it waits for the held downloads, this thread must still
    // be free to open the gate.
    std::thread shutdown([&] { disk.Shutdown(); });
    const bool queuedEnded = threadtest::WaitUntil([&] { return ended.load() == queued; });
    // EXPECT and not ASSERT: leaving the test at this point would destroy threads not yet joined,
    // which ends the whole program. The gate must be opened in either case.
    EXPECT_TRUE(queuedEnded) << "copies waiting for a worker did not end at shutdown";
    // The downloads are still held: what has ended are the queued copies.
    std::vector<bool> wasQueued(kCopies);
    // Recorded while the gate is still shut. After it opens, a finished download and an aborted
    // queued copy could no longer be told apart by having ended.
    for (int i = 0; i < kCopies; ++i) {
        wasQueued[i] = codes[i].load() != -1;
    }
    openGate();
    shutdown.join();
    const bool allEnded = threadtest::WaitUntil([&] { return ended.load() == kCopies; });
    for (int i = 0; i < kCopies; ++i) {
        // Joining a copy that never ends would hang the test, so the code is looked at first.
        if (codes[i].load() == -1) {
            copies[i].detach();  // it would wait forever
            continue;
        }
        copies[i].join();
        const std::string target = "/g" + std::to_string(i);
        if (wasQueued[i]) {
            // A copy that never got a worker reports an abort and has written nothing to its
            // target.
            EXPECT_EQ(xOperationAborted, codes[i].load()) << i;
            EXPECT_FALSE(store.Has(target)) << i;
        } else if (codes[i].load() == 0) {
            // A download already running may finish while the disk shuts down.
            EXPECT_EQ(Pattern(3000), store.Get(target).data) << i;
        } else {
            EXPECT_EQ(xOperationAborted, codes[i].load()) << i;
            // A running download that was aborted must not leave a partial target behind.
            EXPECT_FALSE(store.Has(target)) << i;
        }
    }
    if (!allEnded) {
        codes.release();  // still used by the copies left waiting
        FAIL() << "copies left waiting";
    }
    // Copies that gave up waiting have to take themselves off the count again.
    EXPECT_EQ(0, disk.WaitingCopies());
    // A copy after the shutdown does not queue.
    EXPECT_EQ(xOperationAborted, ThrownCode([&] { disk.CopyMovePath("/f0", "/late", false, false, true, 0); }));
    EXPECT_FALSE(store.Has("/late"));
}

// ---------------------------------------------------------------------------------------------
// Directory trees

class CorvaneBulkTreeTest : public CorvaneBulkTest {
protected:
    // The base class configures the disk first, as setting the attributes below needs a working
    // one. They go on a directory, not a file, so a tree copy must carry those too.
    void SetUp() override
    {
        CorvaneBulkTest::SetUp();
        PutDirectory("/t");
        PutDirectory("/t/sub");
        PutDirectory("/t/sub/deeper");
        PutDirectory("/t/empty");
        store.Put("/t/a.txt", "alpha");
        store.Put("/t/sub/b.txt", Pattern(5000));
        store.Put("/t/sub/deeper/c.txt", "gamma");
        disk.SetFileAttributes("/t/sub", CStr("mode=755"), 0);
    }

    // The prefix is cut off so that source and target trees can be compared with the same list:
    // "/u/sub/b.txt" under "/u" gives "/sub/b.txt", and the marker "/u/" gives "/". The match is
    // by text alone, so "/u" would also find "/u2/x".
    std::vector<std::string> NamesUnder(const std::string& prefix)
    {
        std::vector<std::string> names;
        for (const std::string& name : store.Names()) {
            if (name.compare(0, prefix.size(), prefix) == 0) {
                names.push_back(name.substr(prefix.size()));
            }
        }
        return names;
    }

    // The order matters: the comparison goes item by item, and NamesUnder keeps the order in which
    // the store lists its names. Entries ending in a slash are directory markers, including that
    // of the empty directory.
    const std::vector<std::string> tree = {"/",          "/a.txt",       "/empty/",          "/sub/",
                                           "/sub/b.txt", "/sub/deeper/", "/sub/deeper/c.txt"};
};

TEST_F(CorvaneBulkTreeTest, CopyOfATreeCopiesEveryChild)
{
    disk.CopyMovePath("/t", "/u", false, false, true, 0);
    EXPECT_EQ(NamesUnder("/u"), tree);
    // A copy must leave the source complete, which sets it apart from the move below.
    EXPECT_EQ(NamesUnder("/t"), tree);
    EXPECT_EQ(store.Get("/u/sub/b.txt").data, Pattern(5000));
    EXPECT_EQ(store.Get("/u/sub/deeper/c.txt").data, "gamma");
    EXPECT_EQ(disk.Attributes("/u/sub"), "mode=755");
    EXPECT_TRUE(disk.PathExists("/u/sub/deeper/c.txt"));
}

TEST_F(CorvaneBulkTreeTest, MoveOfATreeCopiesThenDeletesTheSource)
{
    disk.CopyMovePath("/t", "/v", false, true, true, 0);
    EXPECT_EQ(NamesUnder("/v"), tree);
    // Deleting covers the markers as well, so not even an empty directory remains.
    EXPECT_TRUE(NamesUnder("/t").empty());
    EXPECT_FALSE(disk.PathExists("/t"));
    EXPECT_TRUE(disk.PathExists("/v/sub/b.txt"));
}

TEST_F(CorvaneBulkTreeTest, CancelledMoveLeavesTheSourceWhole)
{
    // Cancel while the second file is being uploaded.
    int uploads = 0;
    // Reports with no bytes taken are skipped, so only calls that show data moving are counted.
    // The second of those cancels the operation.
    disk.onUploadBytes = [&](int64_t taken) {
        if (taken == 0) {
            return;
        }
        if (++uploads == 2) {
            disk.CancelActiveOperation(-1);
        }
    };
    EXPECT_EQ(ThrownCode([&] { disk.CopyMovePath("/t", "/v", false, true, true, 0); }), xOperationAborted);
    // Part of the tree may already have been copied by then. The source is complete only because
    // nothing is deleted until the whole tree has been copied.
    EXPECT_EQ(NamesUnder("/t"), tree);
    EXPECT_EQ(store.Get("/t/sub/b.txt").data, Pattern(5000));
    EXPECT_FALSE(disk.IsActive());
}

TEST_F(CorvaneBulkTreeTest, DestinationPathsTooLongFailInsteadOfBeingCut)
{
    // The destination folder itself fits; its children would not.
    const std::string destination = "/" + std::string(1019, 'd');
    std::string message;
    // The destination is 1020 characters long. Its children would be longer: with "/sub" 1024,
    // with "/a.txt" 1026. A cut path could name another object, and in a move the source would
    // then be deleted after a wrong copy.
    EXPECT_EQ(ThrownCode([&] { disk.CopyMovePath("/t", destination.c_str(), false, true, true, 0); }, &message),
              xInvalidFilename);
    EXPECT_NE(message.find("too long"), std::string::npos);
    // Nothing landed anywhere but in the destination folder's own marker, and the source stays.
    for (const std::string& name : store.Names()) {
        // Two kinds of name are allowed: those below "/t/" and the destination's marker, which is
        // its path with a slash added. A cut child path would match neither.
        EXPECT_TRUE(name.compare(0, 3, "/t/") == 0 || name == destination + "/") << name;
    }
    EXPECT_EQ(NamesUnder("/t"), tree);
}

// ---------------------------------------------------------------------------------------------
// The server-side copy's fall-back

TEST_F(CorvaneBulkTest, OnlyAFileOfUnknownSizeFallsBackToTheSlowCopy)
{
    disk.SetFastCopy(true);
    const std::string data = Pattern(7000);
    store.Put("/f", data);
    // Stands in for the server-side copy and fails it each time. fastCopies still counts the
    // attempt, as the checks below rely on.
    disk.fastFileCopy = [](DirectoryEntry*, const char*, ActiveOperation*) { throw BadResult(500); };
    DebugCapture capture;
    // The monitor is set for the whole process and points to a local object, so it is taken out
    // again before the test ends.
    SetDebugMonitorApp(&capture);

    // A file of known size: the failure is the caller's, and the server-side copy stays on.
    EXPECT_EQ(ThrownCode([&] { disk.CopyMovePath("/f", "/g", false, false, true, 0); }), xHTTPBadResult);
    EXPECT_FALSE(store.Has("/g"));
    // No download took place, so the slow copy was not even tried.
    EXPECT_EQ(store.Calls("ReadFile"), 0);
    EXPECT_TRUE(disk.GetFastCopy());
    EXPECT_EQ(disk.fastCopies.load(), 1);

    // A file of unknown size is copied the slow way, and so is every later file.
    DirectoryEntry unknown("/f", false, -1, 0, 0);
    // The size of -1 marks the entry as unknown. The copy is called one level lower than
    // CopyMovePath, with an entry made by hand, because a listing of this store would give the
    // real size.
    disk.NetworkCopyMoveFile(&unknown, "/g", false, true, 0);
    SetDebugMonitorApp(nullptr);
    EXPECT_EQ(store.Get("/g").data, data);
    // The fall-back holds for the whole disk and not just for this file.
    EXPECT_FALSE(disk.GetFastCopy());
    EXPECT_EQ(disk.fastCopies.load(), 2);
    EXPECT_TRUE(capture.AnyContains("Fast File Copy failed (reverting to slower method)"));

    disk.CopyMovePath("/f", "/h", false, false, true, 0);
    EXPECT_EQ(store.Get("/h").data, data);
    // Still 2: with the server-side copy off, the file went straight to the slow path, although
    // its size is known.
    EXPECT_EQ(disk.fastCopies.load(), 2);
}

// ---------------------------------------------------------------------------------------------
// Settings handed to the request objects

class CorvaneBulkSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disk.Configure(folder, &store, &relay);
        relay.SetStorageRequest(&store);
    }

    // As the service manager leaves them after applying a change.
    void ClearModifiedMarks()
    {
        GlobalConfig& global = disk.Global();
        // The items have different types, so the list has to name their common base class; the
        // compiler could not deduce it from the pointers.
        for (ConfigBase* item : std::initializer_list<ConfigBase*>{
                 &global.proxyServer.enabled, &global.proxyServer.proxyServer, &global.proxyServer.userName,
                 &global.proxyServer.password, &global.proxyServer.proxyType, &global.useSSL, &global.loginTicket}) {
            item->modified = false;
        }
        BucketConfig* config = disk.Disk();
        for (ConfigBase* item : std::initializer_list<ConfigBase*>{&config->cacheCheckInterval, &config->maxCacheSize,
                                                                   &config->encryptionKey, &config->decryptionKeys}) {
            item->modified = false;
        }
    }

    RecordedSleeps sleeps;
    testutil::TempDir folder;
    RecordingStore store;
    RecordingRelay relay;
    BulkTestLayout disk;
};

TEST_F(CorvaneBulkSettingsTest, ReconfigureAppliesOnlyWhatChanged)
{
    const int64_t MiB = 1048576;
    disk.GetFileCache()->SetMaxCacheSize(1000 * MiB);
    // Assigning to value changes the setting without marking it, whereas Set also marks it as
    // modified. Reconfigure goes by those marks.
    disk.Disk()->maxCacheSize.value = 1000;
    // Some content in the cache, so that the limit shows in what still fits.
    disk.CreateDirectory("/d", 0);
    std::string text = "ten bytes!";
    // Without captures the lambda converts to a plain function pointer, so the text comes through
    // the context. Each call hands over as much as fits and removes it from the text. Once that is
    // empty, it reports 0 bytes and returns false, which ends the supply.
    auto supply = [](char* buffer, int* produced, int capacity, void* context) {
        std::string* rest = static_cast<std::string*>(context);
        size_t count = std::min<size_t>(static_cast<size_t>(capacity), rest->size());
        memcpy(buffer, rest->data(), count);
        rest->erase(0, count);
        *produced = static_cast<int>(count);
        return count > 0;
    };
    // The size given, 10, is the length of the text.
    disk.WriteFile("/d/f", 10, supply, &text, false, false, nullptr, nullptr, nullptr, 0, nullptr);
    ASSERT_GE(disk.GetFileCache()->GetCurrentSize(), 10);
    ASSERT_TRUE(disk.GetFileCache()->WillFitInCache(2000 * MiB - 5));
    // Both intervals are noted so that the first Reconfigure can be shown to leave them alone.
    const int32_t checkInterval = disk.GetDirectoryCache()->GetCacheCheckInterval();
    const int32_t flushInterval = disk.GetDirectoryCache()->GetFlushInterval();

    ClearModifiedMarks();
    disk.Disk()->maxCacheSize.Set(2000);
    disk.Reconfigure(disk.Disk());
    // With ten bytes held, 2000 MiB less 5 would end 5 bytes over the new limit, while 2000 MiB
    // less 11 ends one byte below it. The two checks together pin the limit down to a few bytes.
    EXPECT_FALSE(disk.GetFileCache()->WillFitInCache(2000 * MiB - 5));
    EXPECT_TRUE(disk.GetFileCache()->WillFitInCache(2000 * MiB - 10 - 1));
    EXPECT_TRUE(store.proxies.empty());
    EXPECT_TRUE(store.sslSettings.empty());
    EXPECT_TRUE(relay.proxies.empty());
    EXPECT_STREQ(relay.LoginTicket(), "");
    // The encryption keys were not marked, so setting up the key manager again would be needless
    // work.
    EXPECT_EQ(disk.keyManagerSetups.load(), 0);
    EXPECT_EQ(disk.GetDirectoryCache()->GetCacheCheckInterval(), checkInterval);
    EXPECT_EQ(disk.GetDirectoryCache()->GetFlushInterval(), flushInterval);

    // Everything at once.
    ClearModifiedMarks();
    GlobalConfig& global = disk.Global();
    global.proxyServer.FromPackedString("http://proxy.test:8080");
    // Inverting the present value makes sure that the setting really changes, whatever its default
    // is.
    global.useSSL.Set(!global.useSSL.value);
    global.loginTicket.Set("ticket-2");
    disk.Disk()->cacheCheckInterval.Set(-1);
    disk.Disk()->encryptionKey.Set("new key");
    disk.Reconfigure(disk.Disk());
    // A list with exactly one entry shows that the request was told once. The store and the relay
    // request both need the proxy, as each makes its own connections.
    EXPECT_EQ(store.proxies, (std::vector<std::string>{"http://proxy.test:8080"}));
    EXPECT_EQ(relay.proxies, (std::vector<std::string>{"http://proxy.test:8080"}));
    EXPECT_EQ(store.sslSettings, (std::vector<bool>{global.useSSL.value}));
    EXPECT_STREQ(relay.LoginTicket(), "ticket-2");
    EXPECT_EQ(disk.GetDirectoryCache()->GetCacheCheckInterval(), -1);
    // A check interval of -1 carries over to the flush interval instead of leaving it at its
    // earlier value.
    EXPECT_EQ(disk.GetDirectoryCache()->GetFlushInterval(), -1);
    EXPECT_EQ(disk.keyManagerSetups.load(), 1);

    // The older keys alone set the key manager up again; an interval other than -1 flushes
    // every 10 s.
    ClearModifiedMarks();
    VelmorArray<CStr, VNullMutex> keys(true, 4, 25);
    keys.Append(new CStr("old key"));
    disk.Disk()->decryptionKeys.Set(keys);
    // Changed together with the keys but independent of them: the interval goes to the directory
    // cache, the keys to the key manager.
    disk.Disk()->cacheCheckInterval.Set(300);
    disk.Reconfigure(disk.Disk());
    // One more setup than before, although encryptionKey itself is no longer marked.
    EXPECT_EQ(disk.keyManagerSetups.load(), 2);
    EXPECT_EQ(disk.GetDirectoryCache()->GetCacheCheckInterval(), 300);
    EXPECT_EQ(disk.GetDirectoryCache()->GetFlushInterval(), 10);
    // The proxy's marks were cleared in between, so it was not handed on a second time.
    EXPECT_EQ(store.proxies.size(), 1u);
}

TEST_F(CorvaneBulkSettingsTest, TicketHostAndLimitersReachTheRequests)
{
    // Only the value is assigned, without a mark: the direct update passes on the present ticket,
    // whether it is marked or not.
    disk.Global().loginTicket.value = "ticket-3";
    disk.UpdateLoginTicket();
    EXPECT_STREQ(relay.LoginTicket(), "ticket-3");

    disk.Disk()->plusServer.value = "relay7.test";
    disk.UpdateVelmorServer();
    EXPECT_STREQ(relay.GetPlusServer(), "relay7.test");
    disk.Disk()->plusServer.value = "";
    // An empty host counts as a caller's mistake and raises an assertion error.
    EXPECT_EQ(ThrownCode([&] { disk.UpdateVelmorServer(); }), xAssertFailed);

    RateLimiterPair limiters;
    disk.SetRateLimiter(&limiters);
    // The addresses are compared: both requests have to share the caller's pair, since separate
    // copies would each allow the full rate.
    EXPECT_EQ(store.limiters, &limiters);
    EXPECT_EQ(relay.limiters, &limiters);
}
