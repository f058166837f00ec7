// The HTTP client against a loopback HTTPS fake: verbs, streaming both ways with digests,
// deflated uploads, interim answers, lengths, certificates, transport failures and their codes,
// bodies cut short, callback failures, rewinds, keep-alive, proxies, the rate limiter and the
// redacted trace.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "FakeService.h"
#include "HTTPTestSupport.h"
#include "RateLimiter.h"
#include "VelmorDebug.h"
#include "VelmorHTTP.h"
#include "VelmorTrustedRoots.h"

using cloud_test::DebugCapture;
using cloud_test::MD5Hex;
using cloud_test::PatternSource;
using cloud_test::PatternText;
using corvane_test::FakeRequest;
using corvane_test::FakeService;

namespace {

// What the callbacks of one streamed request saw.
struct Received {
    // Grows across requests when one Received serves several of them, as in the running digest
    // test, so a test that wants one answer's bytes uses a fresh object.
    std::string data;
    int chunks = 0;
    // The -2 means that no callback has run yet. It must differ from -1, which the client reports
    // for an unknown length, and from 0, which is the total of a 204.
    int64_t contentLength = -2;
    int64_t totalLength = -2;
    int headerCalls = 0;
    int headerStatus = 0;
    int64_t headerTotal = -2;
    std::string headerBlock;
    int progressCalls = 0;

    // Runs once per piece of a streamed body. The bytes are appended by length, so zero bytes in a
    // body survive, while the two lengths are overwritten each time and end up as the last call
    // reported them.
    static void OnData(const char* data, int length, const HTTPDataReceivedContext& context)
    {
        Received& self = *static_cast<Received*>(context.userData);
        self.data.append(data, static_cast<size_t>(length));
        ++self.chunks;
        self.contentLength = context.contentLength;
        self.totalLength = context.totalLength;
    }
    // Counts its calls as well as keeping the values, so a test can show that interim answers and
    // followed redirects did not reach the caller as extra header blocks.
    static void OnHeaders(int status, int64_t totalLength, CStr headers, void* context)
    {
        Received& self = *static_cast<Received*>(context);
        ++self.headerCalls;
        self.headerStatus = status;
        self.headerTotal = totalLength;
        self.headerBlock = static_cast<const char*>(headers);
    }
    // The context must point to a Received. It may be the same object that collects the data or a
    // separate one, as the upload test does.
    static void OnProgress(void* context) { ++static_cast<Received*>(context)->progressCalls; }
};

// GoogleTest builds a new fixture for each test, so a test starts with its own fake and a client
// with default settings, and changes to http or the routes do not carry over. The trusted roots
// are static and do carry over, which is why TearDown resets them.
class VelmorHTTPTest : public ::testing::Test {
protected:
    // The fake's certificate comes from its own authority, so that authority has to be trusted
    // before the first request, or the request would fail with libcurl's error 60.
    void SetUp() override
    {
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        host = fake.HostPort();
    }
    // Both overrides belong to the process and not to the fixture. Left in place, they would make
    // a later test trust the wrong authority or read a broken bundle.
    void TearDown() override
    {
        VelmorTrustedRoots::SetTestAuthority(nullptr);
        VelmorTrustedRoots::SetBundleFileForTesting(nullptr);
    }

    // Expects exactly one request since the last ClearRequests, so a test that makes several calls
    // must clear the list between them. It uses EXPECT and not ASSERT because an ASSERT cannot
    // leave a function that returns a value; with an empty list it returns a default FakeRequest
    // instead of touching back().
    FakeRequest OnlyRequest()
    {
        std::vector<FakeRequest> requests = fake.Requests();
        EXPECT_EQ(1u, requests.size());
        return requests.empty() ? FakeRequest() : requests.back();
    }

    // The exception of a request, or xFailed when it threw none.
    template <typename Request> CVException Failure(Request request)
    {
        // The exception is returned by value, so callers can look at it after the handler has
        // ended. Since xFailed stands for "nothing was thrown", a request that really failed with
        // xFailed would look like a success here.
        try {
            request();
        } catch (CVException& e) {
            return e;
        }
        return CVException(xFailed);
    }

    // Declared before http, and members are destroyed in reverse order, so the client goes away
    // while the fake it may still be connected to exists.
    FakeService fake;
    std::string host;
    VelmorHTTP http;
};

TEST_F(VelmorHTTPTest, EveryVerbReachesTheServiceAsSent)
{
    fake.SetRoutes(R"([
        {"method": "GET", "path": "/obj", "body": "hello", "headers": {"X-Answer": "get"}},
        {"method": "HEAD", "path": "/obj", "body": "hello"},
        {"method": "PUT", "path": "/obj", "status": 201},
        {"method": "POST", "path": "/obj", "echo": true},
        {"method": "DELETE", "path": "/obj?version=2", "status": 204}
    ])");
    const char* extra = "X-One: 1\r\nX-Two: two words\r\n";
    VelmorHTTPResult result;

    // The last argument is the stall limit in seconds, the same one that the timeout case of the
    // transport test sets to 1.
    http.Get(result, true, host.c_str(), "/obj", extra, 20);
    EXPECT_EQ(200, result.status);
    EXPECT_STREQ("hello", result.body);
    EXPECT_EQ(MD5Hex("hello"), static_cast<const char*>(result.GetReceivedMD5Hex()));
    EXPECT_TRUE(result.headers.StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(result.headers.Contains("X-Answer: get\r\n"));
    // The kept header block ends with the line end of its last field; the blank line that
    // separates headers from the body is not part of it.
    EXPECT_FALSE(result.headers.Contains("\r\n\r\n"));
    FakeRequest get = OnlyRequest();
    EXPECT_EQ("GET", get.Get("method"));
    EXPECT_EQ("1", get.Header("x-one"));
    EXPECT_EQ("two words", get.Header("x-two"));
    EXPECT_EQ(http.userAgent, get.Header("user-agent"));
    // OnlyRequest counts everything since the last clearing, so without this the HEAD below would
    // be the second request and fail the check.
    fake.ClearRequests();

    http.Head(result, true, host.c_str(), "/obj", nullptr);
    EXPECT_EQ(200, result.status);
    // A HEAD answer announces the length of the body that a GET would bring, here 5, but carries
    // no body, so the client must not wait for those bytes.
    EXPECT_TRUE(result.body.IsEmpty());
    EXPECT_TRUE(result.headers.Contains("Content-Length: 5\r\n"));
    EXPECT_EQ("HEAD", OnlyRequest().Get("method"));
    fake.ClearRequests();

    // The final false leaves the body uncompressed. That is why the fake sees a plain
    // Content-Length of 8, the same number as bytesSent.
    http.PutString(result, true, host.c_str(), "/obj", nullptr, CStr("put body"), 20, false);
    EXPECT_EQ(201, result.status);
    EXPECT_EQ(8, result.bytesSent);
    EXPECT_EQ(MD5Hex("put body"), static_cast<const char*>(result.GetSentMD5Hex()));
    FakeRequest put = OnlyRequest();
    EXPECT_EQ("PUT", put.Get("method"));
    EXPECT_EQ("put body", put.Get("body"));
    EXPECT_EQ("8", put.Header("content-length"));
    fake.ClearRequests();

    // The extra header has no line end of its own here, unlike the GET above; the client must
    // accept both forms.
    http.PostString(result, true, host.c_str(), "/obj", "Content-Type: text/xml", CStr("<post/>"), 20);
    EXPECT_EQ(200, result.status);
    EXPECT_STREQ("<post/>", result.body);
    FakeRequest post = OnlyRequest();
    EXPECT_EQ("POST", post.Get("method"));
    EXPECT_EQ("text/xml", post.Header("content-type"));
    // Even this body of 7 bytes is announced with Expect, because useExpectContinue is in force
    // unless a test turns it off.
    EXPECT_EQ("100-continue", post.Header("expect"));
    fake.ClearRequests();

    // The query belongs to the path that the route names, so the route would not show a version
    // lost on the way unless the recorded path were compared too, as is done below.
    http.Delete(result, true, host.c_str(), "/obj?version=2", nullptr);
    EXPECT_EQ(204, result.status);
    FakeRequest deleted = OnlyRequest();
    EXPECT_EQ("DELETE", deleted.Get("method"));
    EXPECT_EQ("/obj?version=2", deleted.Get("path"));
}

// A read in several requests keeps one running digest: each request feeds it the bytes it hands
// on, reports it as it stands, and an error answer's body stays out of it.
TEST_F(VelmorHTTPTest, StreamsFeedACallersRunningDigest)
{
    // 3 * 1024 * 1024 + 17 is 3145745, the body_size of the route. The odd 17 bytes keep the body
    // from ending on a round buffer boundary.
    const int64_t size = 3 * 1024 * 1024 + 17;
    fake.SetRoutes(R"([
        {"path": "/sized", "body_size": 3145745},
        {"path": "/small", "body": "hello"},
        {"path": "/missing", "status": 404, "body": "<Error><Code>NoSuchKey</Code></Error>"}
    ])");
    // Owned by the test and lent to the three requests by pointer. It must outlive them, and it is
    // finalized only once, after the last of them.
    MD5Pipeline running;
    Received received;
    VelmorHTTPResult result;
    http.Stream(result, true, host.c_str(), "/sized", nullptr, 0, Received::OnData, Received::OnHeaders, &received,
                nullptr, nullptr, 20, &running);
    // Reading the digest from the result must not finish the caller's running one, since the later
    // requests go on feeding it.
    EXPECT_EQ(MD5Hex(PatternText(size)), static_cast<const char*>(result.GetReceivedMD5Hex()));
    // The 404 comes between two good reads on purpose: its text goes to result.body, and neither
    // the callback nor the digest may see it.
    http.Stream(result, true, host.c_str(), "/missing", nullptr, 0, Received::OnData, Received::OnHeaders, &received,
                nullptr, nullptr, 20, &running);
    EXPECT_EQ(404, result.status);
    EXPECT_STREQ("<Error><Code>NoSuchKey</Code></Error>", result.body);
    http.Stream(result, true, host.c_str(), "/small", nullptr, 0, Received::OnData, Received::OnHeaders, &received,
                nullptr, nullptr, 20, &running);
    // The expected stream is the first body followed directly by the third. Had the error text
    // been counted, both the data and the digest would differ.
    const std::string all = PatternText(size) + "hello";
    EXPECT_EQ(MD5Hex(all), static_cast<const char*>(result.GetReceivedMD5Hex()));
    EXPECT_TRUE(received.data == all);
    EXPECT_EQ(MD5Hex(all), static_cast<const char*>(running.FinalizeHashHex()));
}

TEST_F(VelmorHTTPTest, StreamsDownloadsToTheCallbackWithTheirDigest)
{
    // The size is again 3145745. The pieces of 65536 in the chunked route do not divide it evenly,
    // so the last chunk is a short one of 17 bytes.
    const int64_t size = 3 * 1024 * 1024 + 17;
    fake.SetRoutes(R"([
        {"path": "/chunked", "body_size": 3145745, "chunked": true, "chunk_size": 65536},
        {"path": "/sized", "body_size": 3145745}
    ])");
    for (const char* path : {"/chunked", "/sized"}) {
        Received received;
        VelmorHTTPResult result;
        // The same object is passed twice, once as the context of the data and header callbacks
        // and once as that of the progress callback, so the two contexts are independent
        // arguments.
        http.Stream(result, true, host.c_str(), path, nullptr, 0, Received::OnData, Received::OnHeaders, &received,
                    Received::OnProgress, &received, 20);
        SCOPED_TRACE(path);
        EXPECT_EQ(200, result.status);
        EXPECT_EQ(size, result.bytesReceived);
        // A streamed success goes to the callback alone; keeping a second copy in the result would
        // cost memory in proportion to the download.
        EXPECT_TRUE(result.body.IsEmpty());
        EXPECT_EQ(static_cast<size_t>(size), received.data.size());
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings of 3 MB when
        // they differ.
        EXPECT_TRUE(received.data == PatternText(size));
        EXPECT_EQ(MD5Hex(PatternText(size)), static_cast<const char*>(result.GetReceivedMD5Hex()));
        EXPECT_EQ(1, received.headerCalls);
        EXPECT_EQ(200, received.headerStatus);
        EXPECT_GT(received.progressCalls, 0);
        // A chunked answer does not say how long it is, so the client reports -1 in all three
        // places. With a Content-Length the three hold the full size, since this is a whole object
        // and not a range.
        int64_t expectedLength = std::string(path) == "/chunked" ? -1 : size;
        EXPECT_EQ(expectedLength, received.contentLength);
        EXPECT_EQ(expectedLength, received.totalLength);
        EXPECT_EQ(expectedLength, received.headerTotal);
    }
}

// For a range, the two lengths part: contentLength is what this answer carries, while totalLength
// is the size of the whole object, the number after the slash.
TEST_F(VelmorHTTPTest, PartialContentTakesItsTotalFromContentRange)
{
    fake.SetRoutes(R"([{"path": "/part", "status": 206, "body_size": 100,
                         "headers": {"Content-Range": "bytes 100-199/5000"}}])");
    Received received;
    VelmorHTTPResult result;
    // The 100 after the headers argument is the start offset. It becomes "Range: bytes=100-", open
    // at the end, and an offset of 0 in the other tests asks for the whole object.
    http.Stream(result, true, host.c_str(), "/part", nullptr, 100, Received::OnData, Received::OnHeaders, &received,
                nullptr, nullptr, 20);
    EXPECT_EQ(206, result.status);
    EXPECT_EQ(100, received.contentLength);
    EXPECT_EQ(5000, received.totalLength);
    EXPECT_EQ(5000, received.headerTotal);
    EXPECT_EQ(100, result.bytesReceived);
    EXPECT_EQ("bytes=100-", OnlyRequest().Header("range"));
}

// A caller that writes the streamed bytes to a file must not find an error document in it, so the
// data callback stays silent for a failed status and the text is offered in result.body.
TEST_F(VelmorHTTPTest, ErrorAnswersOfAStreamStayInTheBody)
{
    fake.SetRoutes(R"([{"path": "/missing", "status": 404, "body": "<Error><Code>NoSuchKey</Code></Error>"}])");
    Received received;
    VelmorHTTPResult result;
    http.Stream(result, true, host.c_str(), "/missing", nullptr, 0, Received::OnData, Received::OnHeaders, &received,
                nullptr, nullptr, 20);
    EXPECT_EQ(404, result.status);
    EXPECT_EQ(0, received.chunks);
    // Counts only what was handed to the callback, so it stays 0 although the error text has 37
    // bytes.
    EXPECT_EQ(0, result.bytesReceived);
    EXPECT_STREQ("<Error><Code>NoSuchKey</Code></Error>", result.body);
    // The header callback runs for failed answers too, so a caller can learn of the 404 there
    // before it prepares for any data.
    EXPECT_EQ(1, received.headerCalls);
    EXPECT_EQ(404, received.headerStatus);
}

// An answer kept in memory never grows past the client's cap, however it is delimited; a
// streamed success is not kept and so not capped.
TEST_F(VelmorHTTPTest, AnswersKeptInMemoryStopAtTheCap)
{
    // The routes stand on both sides of a cap of 1000: a body of exactly 1000 is accepted and 1001
    // is refused. The longer ones differ in whether the length is known before the body is read.
    fake.SetRoutes(R"([
        {"path": "/fits", "body_size": 1000},
        {"path": "/long", "body_size": 1001},
        {"path": "/chunked", "body_size": 5000, "chunked": true, "chunk_size": 300},
        {"path": "/unannounced", "body_size": 5000, "no_length": true},
        {"path": "/long-error", "status": 404, "body_size": 5000},
        {"path": "/stream", "body_size": 5000}
    ])");
    http.SetMaxBodyInMemory(1000);
    VelmorHTTPResult result;
    http.Get(result, true, host.c_str(), "/fits", nullptr, 20);
    EXPECT_EQ(1000u, result.body.GetLength());

    // The first path announces its length, the second is chunked and the third gives no length at
    // all. For the last two the client can only find out while reading, so it has to count as the
    // bytes come in.
    for (const char* path : {"/long", "/chunked", "/unannounced"}) {
        SCOPED_TRACE(path);
        CVException e = Failure([&] { http.Get(result, true, host.c_str(), path, nullptr, 20); });
        EXPECT_EQ(xFileTooLarge, e.code) << e.errorDetails;
        // Asking again would bring the same body against the same cap, so the error tells callers
        // not to retry.
        EXPECT_TRUE(e.IsNonRetriableException());
        EXPECT_TRUE(e.errorDetails.Contains("larger than 1000 bytes")) << e.errorDetails;
        // Part of the body may already be in the result when the request fails, but no more than
        // the cap allows.
        EXPECT_LE(result.body.GetLength(), 1000u);
    }

    // The error text of a streamed request is kept in memory, so the cap applies to it although
    // the request came with a data callback.
    Received received;
    CVException e = Failure([&] {
        http.Stream(result, true, host.c_str(), "/long-error", nullptr, 0, Received::OnData, Received::OnHeaders,
                    &received, nullptr, nullptr, 20);
    });
    EXPECT_EQ(xFileTooLarge, e.code) << e.errorDetails;
    http.Stream(result, true, host.c_str(), "/stream", nullptr, 0, Received::OnData, Received::OnHeaders, &received,
                nullptr, nullptr, 20);
    // The 5000 bytes pass through the callback with the cap still at 1000, and none of them are
    // kept.
    EXPECT_EQ(5000u, received.data.size());
    EXPECT_TRUE(result.body.IsEmpty());

    // A kept body lives in one string, whose growth must not overflow.
    http.SetMaxBodyInMemory(int64_t(1) << 40);
    // A request for 2^40 bytes is not refused but lowered to the largest value the client allows.
    EXPECT_EQ(VelmorHTTP::kLargestMaxBodyInMemory, http.GetMaxBodyInMemory());
}

// Runs the same upload with and without 100-continue, since the client starts sending the body in
// a different way in the two cases and must arrive at the same bytes, count and digest.
TEST_F(VelmorHTTPTest, StreamsUploadsWithTheirDigest)
{
    fake.SetRoutes(R"([{"method": "PUT", "path": "/up", "status": 200}])");
    const int64_t size = 3 * 1024 * 1024 + 5;
    for (bool expectContinue : {true, false}) {
        SCOPED_TRACE(expectContinue);
        http.useExpectContinue = expectContinue;
        // A new source for each pass: the request reads it to its end, so a second upload from the
        // same one would have nothing left to send.
        PatternSource source(size);
        source.piece = 10000;
        Received progress;
        VelmorHTTPResult result;
        http.Put(result, true, host.c_str(), "/up", nullptr, size, PatternSource::Read, &source, 0, 20, false,
                 Received::OnProgress, &progress);
        EXPECT_EQ(200, result.status);
        EXPECT_EQ(size, result.bytesSent);
        EXPECT_EQ(MD5Hex(PatternText(size)), static_cast<const char*>(result.GetSentMD5Hex()));
        EXPECT_GT(progress.progressCalls, 0);
        FakeRequest put = OnlyRequest();
        EXPECT_EQ(std::to_string(size), put.Get("length"));
        // The fake computes its own digest from the bytes it received. Agreement with the client's
        // digest therefore shows that what was hashed is also what was sent.
        EXPECT_EQ(MD5Hex(PatternText(size)), put.Get("md5"));
        EXPECT_EQ(expectContinue ? "100-continue" : "", put.Header("expect"));
        fake.ClearRequests();
    }
}

// With compression there are two lengths and two possible digests. The result speaks of the plain
// text in both, so callers can compare it with their own data whether or not the body was
// deflated.
TEST_F(VelmorHTTPTest, DeflatedUploadsCarryThePlainDigest)
{
    fake.SetRoutes(R"([{"method": "PUT", "path": "/z", "status": 200}])");
    std::string text;
    // Numbers in otherwise equal lines make the text compress well without being constant. The
    // loop may overshoot 300000 by part of a line, so the checks use text.size().
    while (text.size() < 300000) {
        text += "line " + std::to_string(text.size()) + " of a compressible body\n";
    }
    VelmorHTTPResult result;
    http.PutString(result, true, host.c_str(), "/z", nullptr, CStr(text.c_str()), 20, true);
    EXPECT_EQ(200, result.status);
    // These are the bytes taken from the caller, not the fewer ones that went over the wire.
    EXPECT_EQ(static_cast<int64_t>(text.size()), result.bytesSent);
    EXPECT_EQ(MD5Hex(text), static_cast<const char*>(result.GetSentMD5Hex()));
    FakeRequest put = OnlyRequest();
    EXPECT_EQ("deflate", put.Header("content-encoding"));
    // The deflated size is not known until the last byte is compressed, so no Content-Length can
    // be sent ahead and the body has to go out in chunks.
    EXPECT_EQ("chunked", put.Header("transfer-encoding"));
    EXPECT_EQ(MD5Hex(text), put.Get("decoded_md5"));
    // Shows that the body really was compressed: the fake's count of received bytes must stay
    // below a quarter of the text, so below about 75000 for some 300000.
    EXPECT_LT(std::stoll(put.Get("length")), static_cast<long long>(text.size()) / 4);
    fake.ClearRequests();

    // A streamed source of exact length, in pieces that do not line up with the buffer.
    const int64_t size = 1000003;
    PatternSource source(size);
    source.piece = 3001;
    http.Put(result, true, host.c_str(), "/z", nullptr, size, PatternSource::Read, &source, 0, 20, true, nullptr,
             nullptr);
    EXPECT_EQ(200, result.status);
    EXPECT_EQ(size, result.bytesSent);
    EXPECT_EQ(MD5Hex(PatternText(size)), static_cast<const char*>(result.GetSentMD5Hex()));
    EXPECT_EQ(MD5Hex(PatternText(size)), OnlyRequest().Get("decoded_md5"));
}

// An answer may be preceded by others on the same request: a 100, or a redirect that the client
// follows. The caller gets the status, headers and body of the last one only.
TEST_F(VelmorHTTPTest, InterimAnswersAreHidden)
{
    fake.SetRoutes(R"([
        {"path": "/interim", "interim": [100], "body": "final", "headers": {"X-Final": "yes"}},
        {"path": "/moved", "status": 302, "headers": {"Location": "/target"}, "body": "go away"},
        {"path": "/target", "body": "there", "headers": {"X-Target": "yes"}},
        {"method": "POST", "path": "/post", "echo": true}
    ])");
    struct Case {
        const char* path;
        const char* header;
        // "go away", the body of the 302, is missing from the expected data; only the target's
        // body may reach the callback.
        const char* body;
    } cases[] = {{"/interim", "X-Final: yes\r\n", "final"}, {"/moved", "X-Target: yes\r\n", "there"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Received received;
        VelmorHTTPResult result;
        http.Stream(result, true, host.c_str(), c.path, nullptr, 0, Received::OnData, Received::OnHeaders, &received,
                    nullptr, nullptr, 20);
        EXPECT_EQ(200, result.status);
        // The block must begin with the final status line. If the client kept appending without
        // starting over at a new status line, it would begin with the earlier answer.
        EXPECT_TRUE(result.headers.StartsWith("HTTP/1.1 200 OK\r\n")) << result.headers;
        EXPECT_TRUE(result.headers.Contains(c.header));
        EXPECT_FALSE(result.headers.Contains("Interim"));
        EXPECT_FALSE(result.headers.Contains("302"));
        EXPECT_EQ(c.body, received.data);
        EXPECT_EQ(1, received.headerCalls);
        // The callback and the result must show the same block, so a caller may rely on either.
        EXPECT_EQ(static_cast<const char*>(result.headers), received.headerBlock);
    }
    // The 100 Continue of an upload is hidden as well.
    VelmorHTTPResult result;
    http.PostString(result, true, host.c_str(), "/post", nullptr, CStr("payload"), 20);
    EXPECT_EQ(200, result.status);
    EXPECT_TRUE(result.headers.StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(result.headers.Contains("100 Continue"));
}

// A missing Content-Length does not mean the same for both answers: a 204 has no body by
// definition, so its total is 0, while for a HEAD the object's size stays unknown and is reported
// as -1.
TEST_F(VelmorHTTPTest, AnswersWithoutContentLength)
{
    fake.SetRoutes(R"([
        {"path": "/empty", "status": 204, "no_length": true},
        {"method": "HEAD", "path": "/head", "no_length": true}
    ])");
    Received received;
    VelmorHTTPResult result;
    http.Stream(result, true, host.c_str(), "/empty", nullptr, 0, Received::OnData, Received::OnHeaders, &received,
                nullptr, nullptr, 20);
    EXPECT_EQ(204, result.status);
    EXPECT_EQ(0, received.headerTotal);

    // HEAD through MakeRequest, to see the headers callback.
    Received head;
    // No data callback is passed, as a HEAD answer has no body; &head serves as the context of the
    // headers callback.
    http.MakeRequest(result, true, HttpVerbHead, host.c_str(), "/head", nullptr, 10, nullptr, &head, nullptr, nullptr,
                     -1, Received::OnHeaders, 0, false, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(200, result.status);
    EXPECT_EQ(1, head.headerCalls);
    EXPECT_EQ(-1, head.headerTotal);
}

// Takes the two conditions apart, the right authority with the wrong name and the right name with
// an unknown authority, and then breaks the root bundle itself. A final success shows that the
// failures came from these changes.
TEST_F(VelmorHTTPTest, CertificatesAreCheckedAgainstTrustedRootsAndHostName)
{
    fake.SetRoutes(R"([{"path": "/x", "body": "hello"}])");
    FakeService::Options wrongName;
    wrongName.certNames = "DNS:wrong.test";
    wrongName.routes = R"([{"path": "/x", "body": "hello"}])";
    // A second fake with the same route, so the certificate name is what sets it apart from the
    // first and the connection is refused for that.
    FakeService impostor(wrongName);

    // A certificate of the trusted authority, but for another host: refused with or without
    // verifyHost.
    for (bool verifyHost : {false, true}) {
        http.verifyHost = verifyHost;
        VelmorHTTPResult result;
        CVException e = Failure([&] { http.Get(result, true, impostor.HostPort().c_str(), "/x", nullptr, 20); });
        EXPECT_EQ(xHTTPRequestFailed, e.code) << verifyHost;
        // 60 is libcurl's code for a peer certificate that fails verification. The number is part
        // of the message, since the exception code xHTTPRequestFailed covers other libcurl errors
        // as well.
        EXPECT_TRUE(e.errorDetails.StartsWith("HTTP error (60)")) << e.errorDetails;
        // No answer arrived, so there is no real status; the client leaves 500 in the result for
        // such failures.
        EXPECT_EQ(500, result.status);
        // The check ends the connection during the handshake, before any request with its headers
        // could be sent.
        EXPECT_TRUE(impostor.Requests().empty());
    }

    // The right host from an authority that is not trusted.
    VelmorTrustedRoots::SetTestAuthority(nullptr);
    VelmorHTTPResult result;
    CVException untrusted = Failure([&] { http.Get(result, true, host.c_str(), "/x", nullptr, 20); });
    EXPECT_EQ(xHTTPRequestFailed, untrusted.code);
    EXPECT_TRUE(untrusted.errorDetails.StartsWith("HTTP error (60)")) << untrusted.errorDetails;

    // A root that cannot be read fails every connection with libcurl's 77.
    std::string broken = FakeService::CertificateFolder() + "/broken-bundle.pem";
    FILE* file = fopen(broken.c_str(), "w");
    ASSERT_NE(nullptr, file);
    fputs("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n", file);
    // Closing flushes the text to disk; the client opens the file by name and must find it
    // complete.
    fclose(file);
    VelmorTrustedRoots::SetBundleFileForTesting(broken.c_str());
    // The authority is trusted again before this attempt, so the failure can come only from the
    // unreadable bundle and not from an untrusted certificate, which would give 60.
    VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
    CVException badRoot = Failure([&] { http.Get(result, true, host.c_str(), "/x", nullptr, 20); });
    EXPECT_EQ(xHTTPRequestFailed, badRoot.code);
    EXPECT_TRUE(badRoot.errorDetails.StartsWith("HTTP error (77)")) << badRoot.errorDetails;

    // And with the platform's roots plus the test authority it works.
    VelmorTrustedRoots::SetBundleFileForTesting(nullptr);
    EXPECT_GT(VelmorTrustedRoots::BuiltInCount(), 100);
    http.Get(result, true, host.c_str(), "/x", nullptr, 20);
    EXPECT_EQ(200, result.status);
}

// A port of 127.0.0.1 on which nothing listens.
int ClosedPort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0 and bind lets the system choose a free one.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    // Overwrites the address with the one actually bound, which is the only way to learn the
    // chosen port. Closing the socket then leaves that port without a listener.
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

TEST_F(VelmorHTTPTest, TransportFailuresBecomeConnectionCodes)
{
    fake.SetRoutes(R"([
        {"path": "/close", "drop": "close"},
        {"path": "/reset", "drop": "reset"},
        {"path": "/short", "body_size": 1000, "short": 400},
        {"path": "/slow", "body": "late", "delay_body": 30}
    ])");
    // A service that speaks plain HTTP on its port: the TCP connection succeeds but the TLS
    // handshake cannot, which separates a failed handshake from a failed connect.
    FakeService::Options plainOptions;
    plainOptions.tls = false;
    FakeService plain(plainOptions);
    std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());

    struct Case {
        std::string host;
        const char* path;
        int lowSpeed;
        CVExceptionCode code;
        const char* messageStart;
        // Tells how far the exchange got. It is 500 when the failure came before an answer's
        // headers, and the real 200 when they had arrived and only the body failed, so a status of
        // 200 alone does not prove that a request succeeded.
        int status;
    } cases[] = {
        {host, "/close", 20, xRecvDisconnected, "HTTP receive disconnected: ", 500},
        {host, "/reset", 20, xRecvDisconnected, "HTTP receive disconnected: ", 500},
        {host, "/short", 20, xHTTPRequestFailed, "HTTP error (18) Transferred a partial file: ", 200},
        // The body comes far later than the 1 s stall limit, also on a loaded machine.
        {host, "/slow", 1, xSocketTimeout, "HTTP connection timed out: ", 200},
        {closed, "/x", 20, xConnectFailed, "HTTP connection failed: ", 500},
        {plain.HostPort(), "/x", 20, xSSLConnectFailed, "HTTPS connection failed: ", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        VelmorHTTPResult result;
        CVException e = Failure([&] { http.Get(result, true, c.host.c_str(), c.path, nullptr, c.lowSpeed); });
        EXPECT_EQ(c.code, e.code) << e.errorDetails;
        EXPECT_TRUE(e.errorDetails.StartsWith(c.messageStart)) << e.errorDetails;
        // Callers decide about retries by this property and not by a list of codes. It holds for a
        // partial file too, although that one comes with the general code xHTTPRequestFailed.
        EXPECT_TRUE(e.IsConnectionException());
        EXPECT_EQ(c.status, result.status);
    }
}

TEST_F(VelmorHTTPTest, AConnectionBrokenWhileSendingIsAConnectionFailure)
{
    fake.SetRoutes(R"([{"method": "PUT", "path": "/cut", "reset_after_body_bytes": 100000}])");
    // 64 MiB is far more than the 100000 bytes after which the fake resets the connection, so the
    // client is still sending when that happens.
    const int64_t size = 64 * 1024 * 1024;
    PatternSource source(size);
    VelmorHTTPResult result;
    CVException e = Failure([&] {
        http.Put(result, true, host.c_str(), "/cut", nullptr, size, PatternSource::Read, &source, 0, 20, false, nullptr,
                 nullptr);
    });
    // Which side of the socket notices the reset first is the system's choice.
    EXPECT_TRUE(e.code == xSendDisconnected || e.code == xRecvDisconnected) << e.codeString << " " << e.errorDetails;
    EXPECT_EQ(500, result.status);
    // The count keeps what had been sent before the break; it is not put back to 0 by the failure.
    EXPECT_GT(result.bytesSent, 0);
}

// A body can end early from either side: the source may stop before the announced length, or the
// service may answer before it has read everything. The first gives xInsufficientData, the second
// xSendCutoff even when the answer is a 200, because the service cannot have stored the whole
// body.
TEST_F(VelmorHTTPTest, BodiesCutShortAreFailures)
{
    fake.SetRoutes(R"([
        {"method": "PUT", "path": "/ok", "status": 200},
        {"method": "PUT", "path": "/early", "answer_before_body": true, "expect": "final", "body": "no thanks"},
        {"method": "PUT", "path": "/midway", "answer_after_body_bytes": 65536, "body": "enough"}
    ])");
    const int64_t size = 1024 * 1024;

    // The source runs dry before the announced length.
    PatternSource dry(size);
    // 100 * 1024 is 102400, the first number in the message below; the second is the announced
    // length, 1048576.
    dry.failAt = 100 * 1024;
    VelmorHTTPResult result;
    CVException e = Failure([&] {
        http.Put(result, true, host.c_str(), "/ok", nullptr, size, PatternSource::Read, &dry, 0, 20, false, nullptr,
                 nullptr);
    });
    EXPECT_EQ(xInsufficientData, e.code);
    EXPECT_STREQ("Failed to get data for sending [102400/1048576]", e.errorDetails);

    // The source says "no more" (true, nothing produced) before the announced length.
    PatternSource quiet(size);
    quiet.failAt = 4096;
    // Makes the source report success with no bytes instead of a failure. The client must treat
    // both alike, or it would wait for data or end the body short of its Content-Length.
    quiet.zeroAtFail = true;
    e = Failure([&] {
        http.Put(result, true, host.c_str(), "/ok", nullptr, size, PatternSource::Read, &quiet, 0, 20, false, nullptr,
                 nullptr);
    });
    EXPECT_EQ(xInsufficientData, e.code);
    EXPECT_STREQ("Failed to get data for sending [4096/1048576]", e.errorDetails);

    // The same through the compressing reader.
    PatternSource dryCompressed(size);
    dryCompressed.failAt = 50000;
    e = Failure([&] {
        http.Put(result, true, host.c_str(), "/ok", nullptr, size, PatternSource::Read, &dryCompressed, 0, 20, true,
                 nullptr, nullptr);
    });
    EXPECT_EQ(xInsufficientData, e.code);
    // The compressing path gives the same code but a message without the two numbers.
    EXPECT_STREQ("Failed to get data for sending", e.errorDetails);

    // A success that arrived before the body was sent at all.
    PatternSource unsent(2 * size);
    e = Failure([&] {
        http.Put(result, true, host.c_str(), "/early", nullptr, 2 * size, PatternSource::Read, &unsent, 0, 20, false,
                 nullptr, nullptr);
    });
    EXPECT_EQ(xSendCutoff, e.code);
    EXPECT_STREQ("Got headers with remaining data (200)", e.errorDetails);
    // The exception carries the status of the early answer, so a caller can tell a premature 200
    // from a refusal.
    EXPECT_EQ(200, e.resultCode);
    // The body of a successful answer is the service's reply, not an error text: not kept.
    EXPECT_TRUE(e.body.IsEmpty());
    EXPECT_STREQ("no thanks", result.body);
    EXPECT_EQ(0, result.bytesSent);

    // An answer that arrives while the body is still being asked for.
    PatternSource large(64 * size);
    e = Failure([&] {
        http.Put(result, true, host.c_str(), "/midway", nullptr, 64 * size, PatternSource::Read, &large, 0, 20, false,
                 nullptr, nullptr);
    });
    EXPECT_EQ(xSendCutoff, e.code);
    EXPECT_TRUE(e.errorDetails.StartsWith("Got headers while sending data (")) << e.errorDetails;
    EXPECT_TRUE(e.errorDetails.EndsWith("/67108864]) (200)")) << e.errorDetails;
    EXPECT_EQ(200, e.resultCode);
}

// The callbacks are called from within libcurl, which is C code, so an exception must not pass
// through it. The client holds it back until the transfer has ended and then throws it with its
// own code and message, not as a libcurl error about an aborted transfer.
TEST_F(VelmorHTTPTest, ACallbackFailureIsWhatTheRequestThrows)
{
    fake.SetRoutes(R"([{"path": "/data", "body_size": 200000}])");
    struct Thrower {
        static void OnData(const char*, int, const HTTPDataReceivedContext&)
        {
            CV_THROW(xFileWriteFailed, "disk full");
        }
        static void OnHeaders(int, int64_t, CStr, void*) { CV_THROW(xOperationAborted, "not wanted"); }
        static void OnProgress(void*) { CV_THROW(xOperationAborted, "cancelled"); }
    };
    // Each row sets one callback and leaves the other two null, so the rows also show that the
    // client accepts missing callbacks.
    struct Case {
        HTTPDataReceivedCallback onData;
        HTTPHeadersCallback onHeaders;
        HTTPProgressCallback onProgress;
        CVExceptionCode code;
        const char* message;
    } cases[] = {
        {Thrower::OnData, nullptr, nullptr, xFileWriteFailed, "disk full"},
        {nullptr, Thrower::OnHeaders, nullptr, xOperationAborted, "not wanted"},
        {nullptr, nullptr, Thrower::OnProgress, xOperationAborted, "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        VelmorHTTPResult result;
        CVException e = Failure([&] {
            http.Stream(result, true, host.c_str(), "/data", nullptr, 0, c.onData, c.onHeaders, nullptr, c.onProgress,
                        nullptr, 20);
        });
        EXPECT_EQ(c.code, e.code);
        EXPECT_STREQ(c.message, e.errorDetails);
        // Caught in the callback and thrown again by the request: two trail entries.
        ASSERT_NE(nullptr, e.origin.next);
        EXPECT_NE(nullptr, e.origin.next->next);
    }
}

// A 307 keeps the method and the body, so the client must send the body twice. This works for
// PostString, which holds the whole text and can go back to its start.
TEST_F(VelmorHTTPTest, ARedirectedUploadIsSentAgainFromItsStart)
{
    fake.SetRoutes(R"([
        {"method": "POST", "path": "/old", "status": 307, "headers": {"Location": "/new"}},
        {"method": "POST", "path": "/new", "echo": true}
    ])");
    std::string body = PatternText(70000);
    VelmorHTTPResult result;
    http.PostString(result, true, host.c_str(), "/old", nullptr, body.data(), 0, static_cast<int64_t>(body.size()), 20);
    EXPECT_EQ(200, result.status);
    // 70000 and not 140000: count and digest start over with the second sending and describe the
    // body once.
    EXPECT_EQ(static_cast<int64_t>(body.size()), result.bytesSent);
    EXPECT_EQ(MD5Hex(body), static_cast<const char*>(result.GetSentMD5Hex()));
    EXPECT_EQ(MD5Hex(body), static_cast<const char*>(result.GetReceivedMD5Hex()));
    std::vector<FakeRequest> requests = fake.Requests();
    // An ASSERT, since the lines below index both entries.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("/old", requests[0].Get("path"));
    EXPECT_EQ("/new", requests[1].Get("path"));
    EXPECT_EQ(MD5Hex(body), requests[0].Get("md5"));
    EXPECT_EQ(MD5Hex(body), requests[1].Get("md5"));

    // Without a rewind the body cannot be sent again.
    PatternSource source(70000);
    // Post has only a read callback, and by the time of the redirect the source is used up.
    // libcurl then gives up with 65, its code for a body that cannot be rewound.
    CVException e = Failure(
        [&] { http.Post(result, true, host.c_str(), "/old", nullptr, 70000, PatternSource::Read, &source, 20); });
    EXPECT_EQ(xHTTPRequestFailed, e.code);
    EXPECT_TRUE(e.errorDetails.StartsWith("HTTP error (65)")) << e.errorDetails;
}

// A redirect of a request that carries credentials is followed only over https to its own host,
// or, for Authorization alone, within the client's redirect domain; 127.0.0.1 and localhost
// reach the same fake as two hosts, so a followed redirect shows in its requests.
TEST_F(VelmorHTTPTest, RedirectsOfRequestsWithCredentialsStayWithTheirHost)
{
    const std::string port = std::to_string(fake.Port());
    const std::string sameHost = "https://127.0.0.1:" + port + "/target";
    const std::string otherHost = "https://localhost:" + port + "/target";
    const std::string plainSameHost = "http://127.0.0.1:" + port + "/target";
    // In redirectDomain an empty string means that no domain is set. The rows show the order of
    // the rules: a storage token or login ticket stays on its host whatever the domain, and a
    // ticket next to an Authorization header keeps the request back as well. A metadata field
    // whose name merely resembles a key does not, and a body without credential headers counts as
    // something to protect.
    struct Case {
        const char* name;
        HttpVerb verb;
        const char* path;
        const char* headers;
        int status;
        std::string location;
        const char* redirectDomain;
        bool follows;
    } cases[] = {
        {"token to its own host", HttpVerbGet, "/start", "X-Storage-Token: TKN", 302, sameHost, "", true},
        {"token to a relative location", HttpVerbGet, "/start", "X-Auth-Token: TKN", 301, "/target", "", true},
        {"token to another host", HttpVerbGet, "/start", "X-Storage-Token: TKN", 302, otherHost, "", false},
        {"token within the redirect domain", HttpVerbGet, "/start", "X-Storage-Token: TKN", 307, otherHost,
         "localhost", false},
        {"login ticket header to another host", HttpVerbGet, "/start", "X-Login-Ticket: T\r\nAuthorization: A", 307,
         otherHost, "localhost", false},
        {"Authorization and body within the redirect domain", HttpVerbPost, "/start", "Authorization: AWS k:sig",
         307, otherHost, "localhost", true},
        {"Authorization with metadata named like a key, within the domain", HttpVerbPost, "/start",
         "Authorization: AWS k:sig\r\nx-amz-meta-passkey: v", 307, otherHost, "localhost", true},
        {"Authorization and body outside the redirect domain", HttpVerbPost, "/start", "Authorization: AWS k:sig",
         307, otherHost, "", false},
        {"Authorization to plain http on its own host", HttpVerbGet, "/start", "Authorization: AWS k:sig", 302,
         plainSameHost, "", false},
        {"a body alone (a password) to another host", HttpVerbPost, "/start", nullptr, 307, otherHost, "", false},
        {"a ticket in the query to another host", HttpVerbGet, "/start?loginticket=T", nullptr, 302, otherHost, "",
         false},
        {"nothing to protect", HttpVerbGet, "/start", "X-Other: 1", 302, otherHost, "", true},
    };
    const std::string body = "password=hunter2";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The routes are rebuilt for each row, because both the status and the target of the
        // redirect change.
        fake.SetRoutes(R"([{"path": "/start", "status": )" + std::to_string(c.status) +
                       R"(, "headers": {"Location": ")" + c.location + R"("}},
                          {"path": "/target", "echo": true, "headers": {"X-Arrived": "yes"}}])");
        fake.ClearRequests();
        // Set in each row, also to the empty string, so the domain of an earlier row cannot decide
        // a later one.
        http.SetRedirectDomain(c.redirectDomain);
        VelmorHTTPResult result;
        CVException e = Failure([&] {
            if (c.verb == HttpVerbPost) {
                http.PostString(result, true, host.c_str(), c.path, c.headers, body.data(), 0,
                                static_cast<int64_t>(body.size()), 20);
            } else {
                http.Get(result, true, host.c_str(), c.path, c.headers, 20);
            }
        });
        // Both host names lead to this fake, so a request that followed the redirect is found here
        // whichever name it used.
        std::vector<FakeRequest> arrived = fake.RequestsTo("/target");
        if (c.follows) {
            // Here xFailed is Failure's sign that nothing was thrown.
            EXPECT_EQ(xFailed, e.code) << e.errorDetails;
            EXPECT_EQ(200, result.status);
            ASSERT_EQ(1u, arrived.size());
            if (c.verb == HttpVerbPost) {
                EXPECT_EQ(body, static_cast<const char*>(result.body));
                // The followed POST rows go to another host name within the redirect domain, and
                // the header has to arrive there unchanged or the target could not authenticate
                // the request.
                EXPECT_EQ("AWS k:sig", arrived[0].Header("authorization"));
            }
        } else {
            EXPECT_EQ(xHTTPBadResult, e.code) << e.errorDetails;
            // The refusal is reported as a bad result with the redirect's own status, such as 302
            // or 307, so a caller can see what the service answered.
            EXPECT_EQ(c.status, e.resultCode);
            EXPECT_TRUE(e.errorDetails.Contains("redirected a request that carries credentials")) << e.errorDetails;
            // The message may end up in logs, so it must not repeat the token's value.
            EXPECT_FALSE(e.errorDetails.Contains("TKN"));
            EXPECT_EQ(0u, arrived.size());
        }
    }
    http.SetRedirectDomain(nullptr);
}

// The port is cut off and then the first label is dropped, as long as at least two labels remain:
// "bucket.s3.amazonaws.com:443" becomes "s3.amazonaws.com", but "example.com" stays, since "com"
// alone would cover far too much. Numeric addresses, single names and the empty string have no
// label to drop and stay as they are.
TEST(VelmorHTTPHelpersTest, ServiceDomainOfAnEndpoint)
{
    struct Case {
        const char* host;
        const char* domain;
    } cases[] = {
        {"s3.amazonaws.com", "amazonaws.com"},
        {"bucket.s3.amazonaws.com:443", "s3.amazonaws.com"},
        {"storage.googleapis.com", "googleapis.com"},
        {"example.com", "example.com"},
        {"127.0.0.1:8443", "127.0.0.1"},
        {"[::1]:8443", "[::1]"},
        {"localhost", "localhost"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.domain, VelmorHTTP::ServiceDomainOf(c.host)) << c.host;
    }
}

TEST_F(VelmorHTTPTest, KeepAliveReusesOneConnection)
{
    fake.SetRoutes(R"([{"path": "/a", "body": "a"}, {"path": "/drop", "drop": "close"}])");
    VelmorHTTPResult result;
    // Returns the client end of the connection as the fake recorded it; two requests with the same
    // peer used the same connection. An exception is swallowed here, and OnlyRequest still reports
    // a request that never arrived.
    auto peerOfNextGet = [&](const char* path) {
        fake.ClearRequests();
        try {
            http.Get(result, true, host.c_str(), path, nullptr, 20);
        } catch (CVException&) {
        }
        return OnlyRequest().Get("peer");
    };
    http.SetKeepAlive(true);
    std::string first = peerOfNextGet("/a");
    EXPECT_EQ(first, peerOfNextGet("/a"));
    // A request without an answer drops the handle; the next one connects anew. (libcurl
    // itself tries a request once more on a fresh connection when a reused one dies at once.)
    fake.ClearRequests();
    // Called directly and not through peerOfNextGet, because libcurl's second attempt can leave
    // two requests in the fake's list, which OnlyRequest would report as a failure.
    EXPECT_THROW(http.Get(result, true, host.c_str(), "/drop", nullptr, 20), CVException);
    EXPECT_EQ(500, result.status);
    std::string afterDrop = peerOfNextGet("/a");
    EXPECT_NE(first, afterDrop);
    EXPECT_EQ(afterDrop, peerOfNextGet("/a"));

    http.SetKeepAlive(false);
    std::string one = peerOfNextGet("/a");
    // With keep-alive off, each request opens its own connection, so even two in a row come from
    // different peers.
    EXPECT_NE(one, peerOfNextGet("/a"));
}

// A storage read turns keep-alive off and on while other threads make requests on the same
// client: every request still gets a handle of its own and its answer (run under a thread
// sanitizer, this also shows the switch is no data race).
TEST_F(VelmorHTTPTest, KeepAliveMayBeSwitchedWhileRequestsRun)
{
    fake.SetRoutes(R"([{"path": "/a", "body": "a"}])");
    const int kThreads = 4;
    const int kRequestsEach = 15;
    std::atomic<int> answered{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The threads capture locals by reference, which is sound only because the test joins them
        // before those locals go out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < kRequestsEach; ++i) {
                // Each request has its own result; the client is what the threads share.
                VelmorHTTPResult result;
                try {
                    http.Get(result, true, host.c_str(), "/a", nullptr, 20);
                } catch (CVException& e) {
                    // The exception has to be caught within the thread, as one that leaves a
                    // thread function ends the whole program. It is recorded as a test failure
                    // instead.
                    ADD_FAILURE() << e.errorDetails;
                }
                if (result.status == 200 && result.body == "a") {
                    ++answered;
                }
            }
        });
    }
    std::thread switcher([&] {
        bool on = false;
        while (!done.load()) {
            http.SetKeepAlive(on);
            on = !on;
            std::this_thread::yield();
        }
    });
    // The requesting threads are joined first, while the switcher is still running, so keep-alive
    // goes on changing until the last request is over. Only then is done set, without which the
    // switcher would never return.
    for (std::thread& thread : threads) {
        thread.join();
    }
    done = true;
    switcher.join();
    // 4 threads with 15 requests each make 60 answers; a smaller count means that some request got
    // a wrong or empty result.
    EXPECT_EQ(kThreads * kRequestsEach, answered.load());
}

TEST_F(VelmorHTTPTest, ProxyTunnelsWithCredentialsAndHidesItsAnswers)
{
    fake.SetRoutes(R"([{"method": "POST", "path": "/via", "echo": true}, {"path": "/via", "body": "through"}])");
    FakeService::Options proxyOptions;
    proxyOptions.proxy = true;
    proxyOptions.proxyAuth = "user:s3cret";
    FakeService proxy(proxyOptions);
    // The proxy itself is addressed over plain http. The https request travels inside a CONNECT
    // tunnel, so the fake's certificate is still checked end to end.
    http.SetProxyServer(("http://user:s3cret@" + proxy.HostPort()).c_str());

    Received received;
    VelmorHTTPResult result;
    http.Stream(result, true, host.c_str(), "/via", nullptr, 0, Received::OnData, Received::OnHeaders, &received,
                nullptr, nullptr, 20);
    EXPECT_EQ(200, result.status);
    EXPECT_EQ("through", received.data);
    // The proxy's answer to CONNECT has headers of its own; they must not reach the callback or
    // the result as if the service had sent them.
    EXPECT_EQ(1, received.headerCalls);
    EXPECT_TRUE(result.headers.StartsWith("HTTP/1.1 200 OK\r\n")) << result.headers;
    EXPECT_FALSE(result.headers.ContainsNoCase("connection established"));
    EXPECT_FALSE(result.headers.Contains("407"));

    std::vector<FakeRequest> tunnels = proxy.Requests();
    ASSERT_FALSE(tunnels.empty());
    // Looks at the last CONNECT, since an attempt without credentials may come before the one that
    // is accepted.
    EXPECT_EQ("CONNECT", tunnels.back().Get("method"));
    // A CONNECT names the host and port to reach in place of a path.
    EXPECT_EQ(host, tunnels.back().Get("path"));
    EXPECT_EQ("Basic dXNlcjpzM2NyZXQ=", tunnels.back().Header("proxy-authorization"));

    // Through a proxy an upload does not ask for 100-continue.
    http.PostString(result, true, host.c_str(), "/via", nullptr, CStr("posted"), 20);
    EXPECT_EQ(200, result.status);
    EXPECT_STREQ("posted", result.body);
    std::vector<FakeRequest> requests = fake.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_FALSE(requests.back().Has("h.expect"));

    // Wrong credentials: the proxy's 407 is not an answer of the service.
    http.SetProxyServer(("http://user:wrong@" + proxy.HostPort()).c_str());
    CVException e = Failure([&] { http.Get(result, true, host.c_str(), "/via", nullptr, 20); });
    // Counted as a failure to connect, because the tunnel was never opened and the service never
    // saw the request.
    EXPECT_TRUE(e.IsConnectionException()) << e.errorDetails;
    EXPECT_EQ(500, result.status);
}

TEST_F(VelmorHTTPTest, RateLimitersAreChargedWithEveryByte)
{
    fake.SetRoutes(R"([{"method": "PUT", "path": "/r", "status": 200}, {"path": "/r", "body_size": 300000}])");
    RateLimiterPair limiters;
    // The highest rate, so the limiter counts the bytes without slowing the test down.
    limiters.upload.SetRateLimit(RateLimiter::kMaxBytesPerSecond, false, 0, 0);
    limiters.download.SetRateLimit(RateLimiter::kMaxBytesPerSecond, false, 0, 0);
    http.SetRateLimiter(&limiters);
    VelmorHTTPResult result;
    PatternSource source(200000);
    http.Put(result, true, host.c_str(), "/r", nullptr, 200000, PatternSource::Read, &source, 0, 20, false, nullptr,
             nullptr);
    EXPECT_EQ(200, result.status);
    http.Get(result, true, host.c_str(), "/r", nullptr, 20);
    EXPECT_EQ(200, result.status);
    // Exactly the bodies, 200000 up and 300000 down: headers are not charged, and each direction
    // is charged to its own limiter.
    EXPECT_EQ(200000, limiters.upload.GetWindowBytes());
    EXPECT_EQ(300000, limiters.download.GetWindowBytes());
}

// Credentials are planted in three places: the query, a request header and an answer header. The
// trace must hide their values but stay useful, so the field names, the bucketid and the ordinary
// header remain readable.
TEST_F(VelmorHTTPTest, TheDebugTraceNeverShowsCredentials)
{
    fake.SetRoutes(R"([{"path": "/velmortools/get", "body": "ok", "headers": {"X-Storage-Token": "AUTH_tkSECRET3"}}])");
    // A folder of the test's own, so the log does not go to the home folder of the user who runs
    // it.
    std::string logFolder = FakeService::CertificateFolder() + "/home";
    DebugCapture capture;
    DebugSinkSetIdentityForTesting(getuid(), logFolder.c_str());
    SetDebugMonitorApp(&capture);
    velmorDebugLevel = 5;

    VelmorHTTPResult result;
    http.Get(result, true, host.c_str(), "/velmortools/get?loginticket=TICKETSECRET1&bucketid=7",
             "Authorization: AWS AKIDEXAMPLE:SIGNATURESECRET2\r\nX-Plain: visible", 20);

    // The level, the monitor and the log identity are global, so they are put aside before the
    // checks begin. The monitor must also be detached because capture is a local that ends with
    // this test.
    velmorDebugLevel = 3;
    SetDebugMonitorApp(nullptr);
    DebugSinkResetForTesting();
    EXPECT_EQ(200, result.status);
    // The request did reach the service with its credentials...
    FakeRequest sent = OnlyRequest();
    EXPECT_EQ("AWS AKIDEXAMPLE:SIGNATURESECRET2", sent.Header("authorization"));
    // ...and the trace shows the request without them.
    EXPECT_TRUE(capture.AnyContains("HTTP OUT: GET /velmortools/get?loginticket=[redacted]&bucketid=7 HTTP/1.1"));
    EXPECT_TRUE(capture.AnyContains("Authorization: [redacted]"));
    EXPECT_TRUE(capture.AnyContains("X-Plain: visible"));
    EXPECT_TRUE(capture.AnyContains("HTTP IN: X-Storage-Token: [redacted]"));
    // Searches the whole trace and not only the lines checked above, so a value that slips out in
    // some other line is found as well.
    for (const std::string& line : capture.Lines()) {
        EXPECT_EQ(std::string::npos, line.find("TICKETSECRET1")) << line;
        EXPECT_EQ(std::string::npos, line.find("SIGNATURESECRET2")) << line;
        EXPECT_EQ(std::string::npos, line.find("AUTH_tkSECRET3")) << line;
    }
}

TEST_F(VelmorHTTPTest, PostFileSendsTheWholeFile)
{
    fake.SetRoutes(R"([{"method": "POST", "path": "/file", "echo": true}])");
    std::string path = FakeService::CertificateFolder() + "/post-file.bin";
    std::string content = PatternText(250000);
    // Opened for writing and reading, because PostFile reads back through the same FILE pointer.
    FILE* file = fopen(path.c_str(), "w+b");
    ASSERT_NE(nullptr, file);
    fwrite(content.data(), 1, content.size(), file);
    // Wherever the position stands, the whole file goes.
    fseek(file, 1000, SEEK_SET);
    VelmorHTTPResult result;
    http.PostFile(result, true, host.c_str(), "/file", nullptr, file, 20);
    // PostFile leaves the file open; closing it remains the caller's task.
    fclose(file);
    EXPECT_EQ(200, result.status);
    // Sending from the position set above would give 249000, so the full 250000 shows that the
    // client went back to the start.
    EXPECT_EQ(250000, result.bytesSent);
    EXPECT_EQ(MD5Hex(content), static_cast<const char*>(result.GetSentMD5Hex()));
    EXPECT_EQ(MD5Hex(content), OnlyRequest().Get("md5"));
}

}  // namespace
