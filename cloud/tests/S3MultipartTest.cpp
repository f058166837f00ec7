// Uploads in parts of the S3 request and the whole-content check of their reads: the multipart
// ETag's computation against values worked out by hand, then against the real peer (Swift's S3
// layer, which assembles the parts with its large-object middleware) with small part sizes: an
// object of several parts and a short last one reads back whole, from offsets and in pinned
// ranges, lists with its size and ETag and passes the whole-read check; damaged stored bytes and
// a wrong part size record fail it; faults put into single requests of the upload (a part refused
// for good, the storage gone, the caller cancelling, answers lost) leave either the new object
// complete or the older version untouched, and never parts behind in the peer's segments
// container once the upload was aborted.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "HTTPTestSupport.h"
#include "ReportedCall.h"
#include "S3Multipart.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"

using cloud_test::Failure;
using cloud_test::MD5Hex;
using corvane_test::Reported;
using corvane_test::ReportedWithRetries;
using corvane_test::SwiftPeer;
using Fault = S3Request::MultipartFault;

namespace {

const int64_t kMiB = 1024 * 1024;
// The peer refuses parts below 5 MiB but the last.
const int64_t kPartSize = 5 * kMiB;

TEST(MultipartEtagTest, IsTheDigestOfThePartsDigests)
{
    // Expected values worked out with Python's hashlib:
    //   md5(b"".join(md5(p).digest() for p in parts)).hexdigest() + "-%d" % len(parts)
    struct Case {
        const char* content;
        int64_t partSize;
        const char* etag;
    };
    const Case cases[] = {
        {"0123456789", 4, "61e3716e3a7767581863b67c4e785584-3"},
        {"0123456789", 5, "9a6dbec798b1bfe66cc7659d2bb41720-2"},
        {"0123456789", 10, "8e938564cd1410f0ec1c1781466a6738-1"},
        {"0123456789", 100, "8e938564cd1410f0ec1c1781466a6738-1"},
    };
    for (const Case& c : cases) {
        // Fed in pieces that cross the parts' borders.
        MultipartEtagDigest digest(c.partSize);
        const std::string content(c.content);
        for (size_t at = 0; at < content.size(); at += 3) {
            digest.Update(content.data() + at, static_cast<int64_t>(std::min<size_t>(3, content.size() - at)));
        }
        EXPECT_STREQ(c.etag, digest.Finalize()) << c.content << " in parts of " << c.partSize;
    }
}

TEST(MultipartEtagTest, OnlyTheMultipartFormIsRecognised)
{
    struct Case {
        const char* etag;
        bool multipart;
        int64_t parts;
        const char* unquoted;
    };
    const Case cases[] = {
        {"\"3c5ab2f7d1b3ba9bdd7a3cd46fd50d3e-3\"", true, 3, "3c5ab2f7d1b3ba9bdd7a3cd46fd50d3e-3"},
        {"3C5AB2F7D1B3BA9BDD7A3CD46FD50D3E-1000", true, 1000, "3C5AB2F7D1B3BA9BDD7A3CD46FD50D3E-1000"},
        {"\"3c5ab2f7d1b3ba9bdd7a3cd46fd50d3e\"", false, 0, ""},
        {"\"3c5ab2f7d1b3ba9bdd7a3cd46fd50d3e-\"", false, 0, ""},
        {"\"3c5ab2f7d1b3ba9bdd7a3cd46fd50d3e-03\"", false, 0, ""},
        {"\"3c5ab2f7d1b3ba9bdd7a3cd46fd50d3e-123456\"", false, 0, ""},
        {"\"3c5ab2f7d1b3ba9bdd7a3cd46fd50d3g-3\"", false, 0, ""},
        {"\"3c5ab2f7d1b3ba9bdd7a3cd46fd50d3e-3x\"", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const Case& c : cases) {
        int64_t parts = 0;
        CStr unquoted;
        EXPECT_EQ(c.multipart, ParseMultipartEtag(c.etag, &parts, &unquoted)) << c.etag;
        if (c.multipart) {
            EXPECT_EQ(c.parts, parts) << c.etag;
            EXPECT_STREQ(c.unquoted, unquoted) << c.etag;
        }
    }
    // What the object's headers give for it, the same form as the upload and the listing report.
    CStr found;
    ASSERT_TRUE(VelmorHTTP::ExtractEtagHeader("ETag: \"3c5ab2f7d1b3ba9bdd7a3cd46fd50d3e-3\"\r\n", found));
    EXPECT_STREQ("3c5ab2f7d1b3ba9bdd7a3cd46fd50d3e-3", found);
    ASSERT_TRUE(VelmorHTTP::ExtractEtagHeader("ETag: \"3c5ab2f7d1b3ba9bdd7a3cd46fd50d3e-3x\"\r\n", found));
    EXPECT_STREQ("3c5ab2f7d1b3ba9bdd7a3cd46fd50d3e", found);
}

// Bytes that no other test stores: the peer's files are found by their content.
std::string UniqueContent(int64_t size)
{
    std::mt19937_64 generator(std::hash<std::string>()(SwiftPeer::UniqueName("content")));
    std::string text(static_cast<size_t>(size), 0);
    for (char& c : text) {
        c = static_cast<char>(generator());
    }
    return text;
}

// The multipart ETag worked out apart from the code under test: MD5 of the parts' digests.
std::string ExpectedEtag(const std::string& content, int64_t partSize)
{
    std::string digests;
    int64_t parts = 0;
    for (size_t at = 0; at < content.size(); at += static_cast<size_t>(partSize), ++parts) {
        MD5Helper part;
        part.UpdateHash(content.data() + at, static_cast<unsigned>(std::min<size_t>(partSize, content.size() - at)));
        uint8_t digest[16];
        part.FinalizeHash(digest);
        digests.append(reinterpret_cast<const char*>(digest), 16);
    }
    return MD5Hex(digests) + "-" + std::to_string(parts);
}

// A source that hands out its text in order and counts what it gave, and that the caller can
// cancel: from cancelAt on it throws xOperationAborted, as the disk's source does.
struct CountingSource {
    explicit CountingSource(std::string text) : data(std::move(text)) {}
    std::string data;
    size_t position = 0;
    int64_t cancelAt = -1;

    static bool Read(char* buffer, int* produced, int capacity, void* context)
    {
        CountingSource& self = *static_cast<CountingSource*>(context);
        if (self.cancelAt >= 0 && static_cast<int64_t>(self.position) >= self.cancelAt) {
            CV_THROW(xOperationAborted, "The operation was cancelled");
        }
        size_t n = std::min(static_cast<size_t>(capacity), self.data.size() - self.position);
        memcpy(buffer, self.data.data() + self.position, n);
        self.position += n;
        *produced = static_cast<int>(n);
        return n > 0;
    }
};

struct Received {
    std::string data;
    static void OnData(const char* data, int length, const HTTPDataReceivedContext& context)
    {
        static_cast<Received*>(context.userData)->data.append(data, static_cast<size_t>(length));
    }
};

// The retry loops' waits, from several sender threads at once, skipped.
std::atomic<int> skippedWaits{0};
void SkipWait(unsigned)
{
    ++skippedWaits;
}

// The requests of the uploads in parts, as the fault plan saw them.
struct PlanLog {
    std::mutex lock;
    std::vector<std::string> steps;
    void Add(const char* step, int part)
    {
        std::lock_guard<std::mutex> scope(lock);
        steps.push_back(part > 0 ? std::string(step) + " " + std::to_string(part) : std::string(step));
    }
    int Count(const std::string& step)
    {
        std::lock_guard<std::mutex> scope(lock);
        return static_cast<int>(std::count(steps.begin(), steps.end(), step));
    }
};

class S3MultipartTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        session.Open(Peer());
        session.Configure(request);
        bucket = session.NewBucket(request, SwiftPeer::UniqueName("mp"));
        previousSleep = SetHTTPSleepFunctionForTesting(SkipWait);
        S3Request::SetMultipartSizesForTesting(2 * kPartSize, kPartSize);
        S3Request::SetReadRangeSizeForTesting(4 * kMiB);
    }
    void TearDown() override
    {
        S3Request::SetMultipartFaultPlanForTesting(nullptr);
        S3Request::SetMultipartSizesForTesting(0, 0);
        S3Request::SetReadRangeSizeForTesting(0);
        SetHTTPSleepFunctionForTesting(previousSleep);
        session.Close();
    }

    // Writes content through WriteFile (in parts when it is large enough); returns the ETag.
    std::string Write(const std::string& name, const std::string& content, const char* headers = nullptr,
                      int64_t cancelAt = -1)
    {
        CountingSource source(content);
        source.cancelAt = cancelAt;
        CStr etag;
        Reported("writing " + name + " (" + std::to_string(content.size()) + " bytes)", [&] {
            request.WriteFile(name.c_str(), static_cast<int64_t>(content.size()), CountingSource::Read, &source, false,
                              headers, &etag);
        });
        EXPECT_EQ(content.size(), source.position) << "the source must be read exactly once";
        return etag.GetString();
    }

    std::string Read(const std::string& name, int64_t offset = 0)
    {
        Received received;
        Reported("reading " + name + " from byte " + std::to_string(offset),
                 [&] { request.ReadFile(name.c_str(), Received::OnData, nullptr, &received, offset); });
        return received.data;
    }

    // The peer's native API, logged in: its host, the account's path and the request's header
    // lines (the token, then `moreHeaders`).
    struct NativeAccess {
        std::string host;
        std::string account;
        CStr headers;
    };
    NativeAccess LogInNative(const std::string& moreHeaders)
    {
        std::string storageUrl;
        std::string token;
        corvane_test::LogInNative(Peer(), storageUrl, token);
        const size_t slash = storageUrl.find('/');
        NativeAccess native;
        native.host = storageUrl.substr(0, slash);
        native.account = storageUrl.substr(slash);
        native.headers.Format("X-Auth-Token: %s\r\n%s", token.c_str(), moreHeaders.c_str());
        return native;
    }

    // What the native API lists in the bucket's segments container (empty when it is missing).
    std::string SegmentsLeft()
    {
        NativeAccess native = LogInNative("");
        VelmorHTTP client;
        VelmorHTTPResult result;
        const std::string path = native.account + "/" + bucket + "%2Bsegments";
        ReportedWithRetries("listing the segments container", 3,
                            [&] { client.Get(result, true, native.host.c_str(), path.c_str(), native.headers, 60); });
        if (result.status == 404) {
            return std::string();
        }
        EXPECT_TRUE(result.IsSuccess()) << result.status;
        return result.body.GetString();
    }

    // Sets a metadata header of the stored object through the native API (which keeps the
    // object's content, its parts and its ETag).
    void SetNativeMetadata(const std::string& name, const char* header)
    {
        NativeAccess native = LogInNative(std::string(header) + "\r\nContent-Type: application/octet-stream\r\n");
        VelmorHTTP client;
        VelmorHTTPResult result;
        const std::string path = native.account + "/" + bucket + "/" + name;
        ReportedWithRetries("setting metadata of " + name, 3, [&] {
            client.PostString(result, true, native.host.c_str(), path.c_str(), native.headers, CStr(), 60);
        });
        ASSERT_TRUE(result.IsSuccess()) << result.status << " " << result.body.GetString();
    }

    corvane_test::SwiftS3Session session;
    S3Request request;
    std::string bucket;
    HTTPSleepFunction previousSleep = nullptr;
};

TEST_F(S3MultipartTest, AnObjectOfSeveralPartsReadsBackWholeInRangesAndListed)
{
    const std::string content = UniqueContent(3 * kPartSize + 1234);
    PlanLog log;
    S3Request::SetMultipartFaultPlanForTesting([&](const char* step, int part) {
        log.Add(step, part);
        return Fault::None;
    });
    const std::string etag = Write("big", content, "x-amz-meta-crypt: AES salted\r\n");
    EXPECT_EQ(ExpectedEtag(content, kPartSize), etag);
    EXPECT_EQ(1, log.Count("initiate"));
    EXPECT_EQ(1, log.Count("part 4"));
    EXPECT_EQ(1, log.Count("complete"));

    // Whole (in ranges of 4 MiB, across the parts' borders), from an offset, and one pinned range.
    EXPECT_TRUE(Read("big") == content);
    EXPECT_TRUE(Read("big", kPartSize + 7) == content.substr(kPartSize + 7));
    Received range;
    const CStr headers = Reported("the headers of big", [&] { return request.GetFileHeaders("big"); });
    const CStr version = GetRawEtagHeader(headers);
    Reported("a pinned range of big", [&] {
        request.ReadFileRange("big", Received::OnData, nullptr, &range, kPartSize - 10, 2 * kPartSize + 10, version);
    });
    EXPECT_TRUE(range.data == content.substr(kPartSize - 10, kPartSize + 20));

    // One ordinary object to everyone else: its size, its ETag in one form, its metadata.
    EXPECT_EQ(etag, std::string(Reported("the ETag of big", [&] {
                                    return request.GetObjectEtag("big", nullptr);
                                }).GetString()));
    int64_t size = 0;
    Reported("the time and size of big", [&] { request.GetLastModifiedTime("big", &size, nullptr); });
    EXPECT_EQ(static_cast<int64_t>(content.size()), size);
    std::vector<std::pair<int64_t, std::string>> listed;
    Reported("listing the bucket", [&] {
        request.GetObjectListCB(
            "",
            [](FoundObjectType, const char*, int64_t size, int64_t, const char* hash, void* context) {
                static_cast<std::vector<std::pair<int64_t, std::string>>*>(context)->emplace_back(size, hash);
                return true;
            },
            &listed, nullptr, 0, nullptr);
    });
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ(static_cast<int64_t>(content.size()), listed[0].first);
    EXPECT_EQ(etag, listed[0].second);
    CStr value;
    EXPECT_TRUE(VelmorHTTP::ExtractHeader("x-amz-meta-part-size:", headers, value));
    value.AllTrim();
    EXPECT_EQ(std::to_string(kPartSize), std::string(value.GetString()));
    EXPECT_TRUE(VelmorHTTP::ExtractHeader("x-amz-meta-crypt:", headers, value));
    value.AllTrim();
    EXPECT_STREQ("AES salted", value);

    // A smaller object still goes in one PUT, with an ordinary ETag.
    const std::string small = UniqueContent(2 * kPartSize - 1);
    EXPECT_EQ(MD5Hex(small), Write("small", small));
    EXPECT_EQ(1, log.Count("initiate"));
}

TEST_F(S3MultipartTest, DamagedContentOrAWrongPartSizeFailsTheWholeRead)
{
    const std::string content = UniqueContent(2 * kPartSize + 99);
    Write("victim", content);
    ASSERT_TRUE(Read("victim") == content);

    // A wrong record of the part size: the recomputed ETag differs.
    SetNativeMetadata("victim", "X-Object-Meta-Part-Size: 4194304");
    CStr headers = Reported("the headers of victim", [&] { return request.GetFileHeaders("victim"); });
    CStr value;
    ASSERT_TRUE(VelmorHTTP::ExtractHeader("x-amz-meta-part-size:", headers, value));
    Received refused;
    CVException wrongSize = Failure([&] { request.ReadFile("victim", Received::OnData, nullptr, &refused, 0); });
    EXPECT_EQ(xContentVerificationFailed, wrongSize.code);

    // No record at all (another client's upload): read unchecked, in full.
    SetNativeMetadata("victim", "X-Object-Meta-Other: 1");
    EXPECT_TRUE(Read("victim") == content);

    // The record back, and one byte of the second part changed behind the peer's back.
    SetNativeMetadata("victim", ("X-Object-Meta-Part-Size: " + std::to_string(kPartSize)).c_str());
    ASSERT_TRUE(Read("victim") == content);
    const char* environment = getenv("CORVANE_SWIFT_PEER_ENV");
    ASSERT_NE(nullptr, environment);
    std::string peerFolder(environment);
    peerFolder = peerFolder.substr(0, peerFolder.rfind('/'));
    const std::string stored =
        cloud_test::FindStoredData(peerFolder + "/devices", content.substr(kPartSize, kPartSize));
    ASSERT_FALSE(stored.empty()) << "the second part was not found under " << peerFolder;
    int file = open(stored.c_str(), O_WRONLY);
    ASSERT_GE(file, 0);
    const char flipped = static_cast<char>(content[kPartSize + 5] ^ 0x20);
    ASSERT_EQ(1, pwrite(file, &flipped, 1, 5));
    close(file);
    Received received;
    CVException damaged = Failure([&] { request.ReadFile("victim", Received::OnData, nullptr, &received, 0); });
    EXPECT_EQ(xContentVerificationFailed, damaged.code);
    EXPECT_EQ(content.size(), received.data.size());
}

TEST_F(S3MultipartTest, AFailedUploadLeavesTheOlderVersionAndNoParts)
{
    // What a single PUT throws when the storage is gone: the code every failure below must keep.
    S3Request unreachable;
    session.Configure(unreachable);
    SetS3EndpointHost(S3ServiceAmazon, "127.0.0.1:9");
    unreachable.SetBucket(bucket.c_str(), true);
    CVException singlePutGone = Failure([&] {
        cloud_test::TextSource source("x");
        unreachable.WriteFile("old", 1, cloud_test::TextSource::Read, &source, false, nullptr, nullptr);
    });
    session.Open(Peer());

    struct Case {
        const char* what;
        // The fault of a request, given how many requests came before it.
        std::function<Fault(const std::string& step, int part)> plan;
        int64_t cancelAt;
        CVExceptionCode expected;
        int status;
    };
    std::atomic<bool> down{false};
    const Case cases[] = {
        {"part 2 refused for good",
         [](const std::string& step, int part) { return step == "part" && part == 2 ? Fault::Refuse : Fault::None; },
         -1, xHTTPBadResult, 503},
        {"storage gone from part 3 until the abort",
         [&](const std::string& step, int part) {
             if (step == "abort") {
                 down = false;
             } else if (step == "part" && part == 3) {
                 down = true;
             }
             return down ? Fault::StorageDown : Fault::None;
         },
         -1, singlePutGone.code, 0},
        {"completion refused for good",
         [](const std::string& step, int) { return step == "complete" ? Fault::Refuse : Fault::None; }, -1,
         xHTTPBadResult, 503},
        {"completion answered 200 with an error document",
         [](const std::string& step, int) { return step == "complete" ? Fault::ErrorInSuccess : Fault::None; }, -1,
         xHTTPBadResult, 200},
        {"cancelled by the caller in the third part", nullptr, 2 * kPartSize + 100, xOperationAborted, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string old = UniqueContent(1000);
        Write("object", old);
        const std::string content = UniqueContent(3 * kPartSize + 5);
        PlanLog log;
        S3Request::SetMultipartFaultPlanForTesting([&](const char* step, int part) {
            log.Add(step, part);
            return c.plan ? c.plan(step, part) : Fault::None;
        });
        CountingSource source(content);
        source.cancelAt = c.cancelAt;
        CVException e = Failure([&] {
            request.WriteFile("object", static_cast<int64_t>(content.size()), CountingSource::Read, &source, false,
                              nullptr, nullptr);
        });
        S3Request::SetMultipartFaultPlanForTesting(nullptr);
        EXPECT_EQ(c.expected, e.code) << e.errorDetails.GetString();
        if (c.status != 0) {
            EXPECT_EQ(c.status, e.resultCode);
        }
        EXPECT_LE(source.position, content.size());
        EXPECT_EQ(1, log.Count("abort"));
        EXPECT_TRUE(Read("object") == old);
        EXPECT_EQ("", SegmentsLeft());
    }
}

// A storage call of a helper that fails says which call it was and why, rather than leave an
// unknown exception in the test body; a look of the test's own at a peer that does not answer
// is tried again before it is reported.
TEST_F(S3MultipartTest, AHelpersFailingCallIsNamedWithItsCodeAndMessage)
{
    S3Request unreachable;
    session.Configure(unreachable);
    SetS3EndpointHost(S3ServiceAmazon, "127.0.0.1:9");
    unreachable.SetBucket(bucket.c_str(), true);
    std::string described;
    try {
        Reported("writing old (1 byte)", [&] {
            cloud_test::TextSource source("x");
            unreachable.WriteFile("old", 1, cloud_test::TextSource::Read, &source, false, nullptr, nullptr);
        });
    } catch (const std::runtime_error& e) {
        described = e.what();
    }
    session.Open(Peer());
    EXPECT_EQ(0u, described.find("writing old (1 byte) failed: xConnectFailed (")) << described;
    EXPECT_NE(std::string::npos, described.find("HTTP connection failed")) << described;

    int attempts = 0;
    try {
        ReportedWithRetries("a look at the peer", 3, [&] {
            ++attempts;
            CV_THROW(xSocketTimeout, "no answer in time");
        });
    } catch (const std::runtime_error& e) {
        described = e.what();
    }
    EXPECT_EQ(3, attempts);
    EXPECT_EQ("a look at the peer failed (attempt 3): xSocketTimeout (" + std::to_string(int(xSocketTimeout)) +
                  ") no answer in time",
              described);
}

TEST_F(S3MultipartTest, LostAnswersAreResolvedWithoutReadingTheSourceAgain)
{
    struct Case {
        const char* what;
        const char* step;
        int part;
        int lostAnswers;
        int expectedHeads;
    };
    const Case cases[] = {
        // The part is sent again from its buffer.
        {"answer of part 2 lost twice", "part", 2, 2, 0},
        // The store made the object: the HEAD finds it complete and the upload succeeded.
        {"answer of the completion lost", "complete", 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = UniqueContent(2 * kPartSize + 77);
        std::atomic<int> lost{0};
        PlanLog log;
        S3Request::SetMultipartFaultPlanForTesting([&](const char* step, int part) {
            log.Add(step, part);
            return strcmp(step, c.step) == 0 && part == c.part && lost++ < c.lostAnswers ? Fault::LoseAnswer
                                                                                         : Fault::None;
        });
        const std::string etag = Write("object", content);
        S3Request::SetMultipartFaultPlanForTesting(nullptr);
        EXPECT_EQ(ExpectedEtag(content, kPartSize), etag);
        EXPECT_EQ(c.expectedHeads, log.Count("head"));
        EXPECT_EQ(0, log.Count("abort"));
        EXPECT_TRUE(Read("object") == content);
    }
}

}  // namespace

namespace {

// Signs with the request's own key, but refuses to sign the start of an upload in parts, as a
// signing service that knows only single uploads might.
class SingleUploadSigner : public S3RequestSigner {
public:
    explicit SingleUploadSigner(S3Request& request) : m_Request(request) {}
    void SignRequest(int bucketID, const char* stringToSign, const char* requestUri, char* signature) override
    {
        if (strstr(stringToSign, "?uploads") != nullptr) {
            ++refused;
            CV_THROW(xRequestSignDenied, "not signed");
        }
        m_Request.S3Request::SignRequest(bucketID, stringToSign, requestUri, signature);
    }
    int refused = 0;

private:
    S3Request& m_Request;
};

TEST_F(S3MultipartTest, ASignerThatRefusesUploadsInPartsGetsTheObjectInOnePut)
{
    SingleUploadSigner signer(request);
    request.SetRequestSigner(&signer);
    const std::string content = UniqueContent(2 * kPartSize + 1);
    EXPECT_EQ(MD5Hex(content), Write("object", content));
    request.SetRequestSigner(nullptr);
    EXPECT_EQ(1, signer.refused);
    EXPECT_TRUE(Read("object") == content);
}

}  // namespace
