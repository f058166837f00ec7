// The S3 requests against a scripted HTTPS fake on 127.0.0.1: what goes on the wire (paths,
// hosts, ranges, signatures, copy headers, listing queries) and how answers that a real peer
// will not give on demand are handled: ranges of a large object, 416 answers, clock skew, ETag
// mismatches, copy errors inside a 200, Google's namespace, refusals and retries, bucket
// answers. The clock is fixed at 2007-03-27 19:36:42 UTC so that signatures can be compared with
// the golden values; retry waits are recorded instead of slept.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FakeService.h"
#include "HTTPTestSupport.h"
#include "S3Request.h"
#include "VelmorDebug.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

using cloud_test::DebugCapture;
using cloud_test::MD5Hex;
using cloud_test::RecordedSleeps;
using corvane_test::FakeRequest;
using corvane_test::FakeService;

namespace {

using cloud_test::Failure;

const char* const kAccessKey = "AKIAIOSFODNN7EXAMPLE";
const char* const kSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const int64_t kNow = 1175024202;  // Tue, 27 Mar 2007 19:36:42 GMT
const char* const kAmazonNS = "http://s3.amazonaws.com/doc/2006-03-01/";
const char* const kGoogleNS = "http://doc.s3.amazonaws.com/2006-03-01";

int64_t FixedClock()
{
    return kNow;
}

// ------------------------------------------------------------------------------------------
// Route tables for the fake

std::string Json(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

typedef std::vector<std::pair<std::string, std::string>> HeaderList;

std::string Answer(int status, const std::string& body = "", const HeaderList& headers = {})
{
    std::string out = "{\"status\": " + std::to_string(status) + ", \"body\": " + Json(body) + ", \"headers\": [";
    for (size_t i = 0; i < headers.size(); ++i) {
        out += (i ? ", [" : "[") + Json(headers[i].first) + ", " + Json(headers[i].second) + "]";
    }
    return out + "]}";
}

std::string Route(const std::string& method, const std::string& path, const std::vector<std::string>& answers)
{
    std::string out = "{\"method\": " + Json(method) + ", \"path\": " + Json(path) + ", \"responses\": [";
    for (size_t i = 0; i < answers.size(); ++i) {
        out += (i ? ", " : "") + answers[i];
    }
    return out + "]}";
}

std::string Routes(const std::vector<std::string>& routes)
{
    std::string out = "[";
    for (size_t i = 0; i < routes.size(); ++i) {
        out += (i ? ", " : "") + routes[i];
    }
    return out + "]";
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string ErrorDocument(const std::string& code, const std::string& extra = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + code +
           " happened</Message>" + extra + "<RequestId>4442587FB7D0A2F9</RequestId></Error>";
}

// ------------------------------------------------------------------------------------------
// What the callbacks of one read saw

struct Received {
    std::string data;
    int dataCalls = 0;
    int64_t lastTotalLength = -2;
    std::vector<int> headerStatuses;

    static void OnData(const char* data, int length, const HTTPDataReceivedContext& context)
    {
        Received& self = *static_cast<Received*>(context.userData);
        self.data.append(data, static_cast<size_t>(length));
        ++self.dataCalls;
        self.lastTotalLength = context.totalLength;
    }
    static void OnHeaders(int status, int64_t, CStr, void* context)
    {
        static_cast<Received*>(context)->headerStatuses.push_back(status);
    }
};

struct Report {
    int bucketID;
    BandwidthOperationType type;
    int64_t bytes;
};

class RecordingReporter : public BandwidthReporter {
public:
    void ReportBandwidth(int bucketID, BandwidthOperationType type, int64_t bytes) override
    {
        reports.push_back({bucketID, type, bytes});
    }
    std::vector<Report> reports;
};

// One listing entry as the callback got it.
struct Entry {
    FoundObjectType type;
    std::string name;
    int64_t size;
    int64_t modified;
    std::string etag;
};

struct Collected {
    std::vector<Entry> entries;
    size_t stopAfter = 0;  // 0: never stop

    static bool Add(FoundObjectType type, const char* name, int64_t size, int64_t modified, const char* etag,
                    void* context)
    {
        Collected& self = *static_cast<Collected*>(context);
        self.entries.push_back({type, name, size, modified, etag});
        return self.stopAfter == 0 || self.entries.size() < self.stopAfter;
    }
};

FakeService::Options FakeOptions()
{
    FakeService::Options options;
    options.certNames = "IP:127.0.0.1,DNS:localhost,DNS:johnsmith.localhost,DNS:nb.localhost,DNS:src.localhost";
    return options;
}

class S3FakeTest : public ::testing::Test {
protected:
    S3FakeTest() : fake(FakeOptions()) {}

    void SetUp() override
    {
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        endpoint = "localhost:" + std::to_string(fake.Port());
        SetS3EndpointHost(S3ServiceAmazon, endpoint.c_str());
        SetS3EndpointHost(S3ServiceGoogle, endpoint.c_str());
        previousClock = SetNowFunctionForTesting(FixedClock);
        RecordedSleeps::Waits().clear();
        previousSleep = SetHTTPSleepFunctionForTesting(RecordedSleeps::Record);
        request.SetAccessKeys(kAccessKey, kSecretKey);
        request.SetBucket("johnsmith", true);
        request.SetBucketID(5);
        request.SetBandwidthReporter(&reporter);
    }
    void TearDown() override
    {
        SetHTTPSleepFunctionForTesting(previousSleep);
        SetNowFunctionForTesting(previousClock);
        SetS3EndpointHost(S3ServiceAmazon, "127.0.0.1:9");
        SetS3EndpointHost(S3ServiceGoogle, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    std::string BucketHost(const char* bucket) { return std::string(bucket) + "." + endpoint; }

    FakeService fake;
    std::string endpoint;
    NowFunction previousClock = nullptr;
    HTTPSleepFunction previousSleep = nullptr;
    RecordingReporter reporter;
    S3Request request;
};

}  // namespace

// ------------------------------------------------------------------------------------------
// Reads

TEST_F(S3FakeTest, ReadIsSignedWithTheBucketInEitherStyle)
{
    std::string etag = Quoted(MD5Hex("hello"));
    fake.SetRoutes(Routes({
        Route("GET", "/johnsmith/x%20y",
              {Answer(200, "hello", {{"ETag", etag}, {"Last-Modified", "Tue, 27 Mar 2007 19:00:00 GMT"}})}),
        Route("GET", "/x%20y", {Answer(200, "hello", {{"ETag", etag}})}),
    }));

    Received pathStyle;
    EXPECT_EQ(kNow - 36 * 60 - 42, request.ReadFile("x y", Received::OnData, Received::OnHeaders, &pathStyle, 0));
    request.SetBucket("johnsmith", false);
    Received hostStyle;
    EXPECT_EQ(0, request.ReadFile("x y", Received::OnData, Received::OnHeaders, &hostStyle, 0));

    EXPECT_EQ("hello", pathStyle.data);
    EXPECT_EQ("hello", hostStyle.data);
    EXPECT_EQ(std::vector<int>{200}, pathStyle.headerStatuses);
    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("/johnsmith/x%20y", sent[0].Get("path"));
    EXPECT_EQ(endpoint, sent[0].Header("host"));
    EXPECT_EQ("/x%20y", sent[1].Get("path"));
    EXPECT_EQ(BucketHost("johnsmith"), sent[1].Header("host"));
    for (const FakeRequest& one : sent) {
        // Both are signed with the canonical resource /johnsmith/x%20y.
        EXPECT_EQ("AWS AKIAIOSFODNN7EXAMPLE:51wlx8sTkZy3/ZBRkJ7iIOnYoA8=", one.Header("authorization"));
        EXPECT_EQ("Tue, 27 Mar 2007 19:36:42 GMT", one.Header("date"));
        EXPECT_EQ("bytes=0-104857599", one.Header("range"));
    }
    ASSERT_EQ(2u, reporter.reports.size());
    EXPECT_EQ(5, reporter.reports[0].bucketID);
    EXPECT_EQ(BandwidthRead, reporter.reports[0].type);
    EXPECT_EQ(5, reporter.reports[0].bytes);
}

TEST_F(S3FakeTest, LargeObjectIsReadInRangesOfOneHundredMebibytes)
{
    // A 250 MiB object as the service describes it; the fake sends ten bytes per range, so the
    // ranges that follow start where the received bytes end.
    const std::string all = "0123456789abcdefghijklmnopqrst";
    fake.SetRoutes(Routes({Route(
        "GET", "/johnsmith/big",
        {Answer(206, all.substr(0, 10), {{"Content-Range", "bytes 0-9/262144000"}, {"ETag", Quoted(MD5Hex(all))}}),
         Answer(206, all.substr(10, 10), {{"Content-Range", "bytes 10-19/262144000"}, {"ETag", Quoted(MD5Hex(all))}}),
         Answer(206, all.substr(20, 10),
                {{"Content-Range", "bytes 20-29/30"},
                 {"ETag", Quoted(MD5Hex(all))},
                 {"Last-Modified", "Tue, 27 Mar 2007 19:36:42 GMT"}})})}));

    Received received;
    EXPECT_EQ(kNow, request.ReadFile("big", Received::OnData, Received::OnHeaders, &received, 0));
    EXPECT_EQ(all, received.data);
    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ("bytes=0-104857599", sent[0].Header("range"));
    EXPECT_EQ("bytes=10-104857609", sent[1].Header("range"));
    EXPECT_EQ("bytes=20-104857619", sent[2].Header("range"));
    EXPECT_FALSE(sent[0].Has("h.if-match"));
    EXPECT_EQ(Quoted(MD5Hex(all)), sent[2].Header("if-match"));
    ASSERT_EQ(3u, reporter.reports.size());
    for (const Report& report : reporter.reports) {
        EXPECT_EQ(BandwidthRead, report.type);
        EXPECT_EQ(10, report.bytes);
    }
}

TEST_F(S3FakeTest, LastRangeEndsAtTheObjectsLengthAndTheDigestCoversEveryRange)
{
    const std::string all = "0123456789abcdefghijklmno";
    const std::string etag = Quoted(MD5Hex("other"));
    fake.SetRoutes(
        Routes({Route("GET", "/johnsmith/o",
                      {Answer(206, all.substr(0, 10), {{"Content-Range", "bytes 0-9/25"}, {"ETag", etag}}),
                       Answer(206, all.substr(10), {{"Content-Range", "bytes 10-24/25"}, {"ETag", etag}})})}));
    Received received;
    CVException e = Failure([&] { request.ReadFile("o", Received::OnData, Received::OnHeaders, &received, 0); });
    EXPECT_EQ(xContentVerificationFailed, e.code);
    EXPECT_EQ(all, received.data);
    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("bytes=10-24", sent[1].Header("range"));
}

TEST_F(S3FakeTest, LaterRangesAreOfTheFirstAnswersVersionOnly)
{
    // Every range after the first asks for the first answer's version: a replaced object fails
    // the read (412), and an answer without a version cannot be gone on with.
    const std::string all = "0123456789abcdefghij";
    const std::string etag = Quoted(MD5Hex(all));
    struct Case {
        const char* name;
        HeaderList firstHeaders;
        std::vector<std::string> later;
        size_t expectedRequests;
    } cases[] = {
        {"replaced",
         {{"Content-Range", "bytes 0-9/20"}, {"ETag", etag}},
         {Answer(412, ErrorDocument("PreconditionFailed"))},
         2},
        {"no version", {{"Content-Range", "bytes 0-9/20"}}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> answers = {Answer(206, all.substr(0, 10), c.firstHeaders)};
        answers.insert(answers.end(), c.later.begin(), c.later.end());
        fake.SetRoutes(Routes({Route("GET", "/johnsmith/o", answers)}));
        fake.ClearRequests();
        Received received;
        CVException e = Failure([&] { request.ReadFile("o", Received::OnData, nullptr, &received, 0); });
        EXPECT_EQ(xContentVerificationFailed, e.code);
        EXPECT_EQ(all.substr(0, 10), received.data);
        std::vector<FakeRequest> sent = fake.Requests();
        ASSERT_EQ(c.expectedRequests, sent.size());
        EXPECT_FALSE(sent[0].Has("h.if-match"));
        if (sent.size() > 1) {
            EXPECT_EQ(etag, sent[1].Header("if-match"));
        }
    }
}

TEST_F(S3FakeTest, ARangeThatBringsNothingEndsTheReadWithAFailure)
{
    // The object is said to be 30 bytes long, but the second range brings none: the read must
    // neither ask forever nor pass ten bytes off as the whole object.
    fake.SetRoutes(Routes({Route("GET", "/johnsmith/short",
                                 {Answer(206, "0123456789", {{"Content-Range", "bytes 0-9/30"}, {"ETag", "\"v\""}}),
                                  Answer(206, "", {{"Content-Range", "bytes 10-29/30"}, {"ETag", "\"v\""}})})}));
    Received received;
    CVException e = Failure([&] { request.ReadFile("short", Received::OnData, nullptr, &received, 0); });
    EXPECT_EQ(xRecvDisconnected, e.code);
    EXPECT_EQ("0123456789", received.data);
    EXPECT_EQ(2u, fake.Requests().size());
}

TEST_F(S3FakeTest, EmptyObjectIsAskedAgainWithoutRange)
{
    fake.SetRoutes(Routes({Route("GET", "/johnsmith/empty",
                                 {Answer(416, ErrorDocument("InvalidRange"), {{"Content-Range", "bytes */0"}}),
                                  Answer(200, "", {{"ETag", Quoted(MD5Hex(""))}})})}));
    Received received;
    request.ReadFile("empty", Received::OnData, Received::OnHeaders, &received, 0);
    EXPECT_EQ(0, received.dataCalls);
    EXPECT_EQ((std::vector<int>{416, 200}), received.headerStatuses);
    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("bytes=0-104857599", sent[0].Header("range"));
    EXPECT_FALSE(sent[1].Has("h.range"));
    EXPECT_EQ(1u, RecordedSleeps::Waits().size());
}

TEST_F(S3FakeTest, ReadFromTheEndOrBeyondIsEmpty)
{
    // The service answers every range of this ten-byte object that starts at its end or later
    // with 416; asking again without a range would deliver the object from its first byte.
    for (int64_t offset : {10, 11, 5000}) {
        fake.SetRoutes(Routes({Route("GET", "/johnsmith/ten",
                                     {Answer(416, ErrorDocument("InvalidRange"), {{"Content-Range", "bytes */10"}}),
                                      Answer(200, "0123456789", {{"ETag", Quoted(MD5Hex("0123456789"))}})})}));
        fake.ClearRequests();
        Received received;
        request.ReadFile("ten", Received::OnData, Received::OnHeaders, &received, offset);
        EXPECT_EQ(0, received.dataCalls) << offset;
        std::vector<FakeRequest> sent = fake.Requests();
        ASSERT_EQ(1u, sent.size()) << offset;
        EXPECT_EQ("bytes=" + std::to_string(offset) + "-" + std::to_string(offset + 104857599),
                  sent[0].Header("range"));
    }
    EXPECT_TRUE(RecordedSleeps::Waits().empty());
}

TEST_F(S3FakeTest, ReadFromAnOffsetIsNotVerifiedAgainstTheWholeObjectsEtag)
{
    fake.SetRoutes(Routes(
        {Route("GET", "/johnsmith/ten",
               {Answer(206, "456789", {{"Content-Range", "bytes 4-9/10"}, {"ETag", Quoted(MD5Hex("0123456789"))}})})}));
    Received received;
    request.ReadFile("ten", Received::OnData, Received::OnHeaders, &received, 4);
    EXPECT_EQ("456789", received.data);
    EXPECT_EQ(10, received.lastTotalLength);
    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("bytes=4-104857603", sent[0].Header("range"));
}

TEST_F(S3FakeTest, ReadFailuresCarryTheServersError)
{
    fake.SetRoutes(Routes({Route("GET", "/johnsmith/gone", {Answer(404, ErrorDocument("NoSuchKey"))})}));
    Received received;
    CVException e = Failure([&] { request.ReadFile("gone", Received::OnData, nullptr, &received, 0); });
    EXPECT_EQ(xHTTPBadResult, e.code);
    EXPECT_EQ(404, e.resultCode);
    EXPECT_STREQ("NoSuchKey", e.serverCode);
    EXPECT_EQ(0, received.dataCalls);
    EXPECT_TRUE(reporter.reports.empty());
}

// ------------------------------------------------------------------------------------------
// Writes

TEST_F(S3FakeTest, WriteSendsTheHeadersAndChecksTheEtag)
{
    std::string body = cloud_test::PatternText(3000);
    fake.SetRoutes(Routes({
        Route("PUT", "/johnsmith/w", {Answer(200, "", {{"ETag", Quoted(MD5Hex(body))}})}),
        Route("PUT", "/johnsmith/bad", {Answer(200, "", {{"ETag", Quoted(MD5Hex("something else"))}})}),
        Route("PUT", "/johnsmith/noetag", {Answer(200)}),
        Route("HEAD", "/johnsmith/w",
              {Answer(200, "", {{"ETag", Quoted(MD5Hex(body))}, {"Last-Modified", "Tue, 27 Mar 2007 19:36:42 GMT"}})}),
    }));
    cloud_test::PatternSource source(3000);
    CStr etag;
    EXPECT_EQ(kNow, request.WriteFile("w", 3000, cloud_test::PatternSource::Read, &source, true,
                                      "Content-Type: text/plain\r\nx-amz-meta-crypt: aes_salted_1\r\n", &etag));
    EXPECT_EQ(MD5Hex(body), static_cast<const char*>(etag));

    cloud_test::PatternSource second(3000);
    CVException e = Failure(
        [&] { request.WriteFile("bad", 3000, cloud_test::PatternSource::Read, &second, false, nullptr, &etag); });
    EXPECT_EQ(xContentVerificationFailed, e.code);
    EXPECT_EQ(MD5Hex("something else"), static_cast<const char*>(etag));

    cloud_test::PatternSource third(3000);
    EXPECT_EQ(0, request.WriteFile("noetag", 3000, cloud_test::PatternSource::Read, &third, false, nullptr, nullptr));

    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ("PUT", sent[0].Get("method"));
    EXPECT_EQ(MD5Hex(body), sent[0].Get("md5"));
    EXPECT_EQ("text/plain", sent[0].Header("content-type"));
    EXPECT_EQ("aes_salted_1", sent[0].Header("x-amz-meta-crypt"));
    EXPECT_EQ("HEAD", sent[1].Get("method"));
    ASSERT_EQ(3u, reporter.reports.size());
    EXPECT_EQ(BandwidthWrite, reporter.reports[0].type);
    EXPECT_EQ(3000, reporter.reports[0].bytes);
}

TEST_F(S3FakeTest, EmptyUploadSendsNoBody)
{
    fake.SetRoutes(Routes({Route("PUT", "/johnsmith/dir/", {Answer(200, "", {{"ETag", Quoted(MD5Hex(""))}})})}));
    EXPECT_EQ(0, request.UploadEmptyFile("dir/", false));
    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("0", sent[0].Header("content-length"));
    EXPECT_EQ("0", sent[0].Get("length"));
}

// ------------------------------------------------------------------------------------------
// Clock skew

TEST_F(S3FakeTest, TenMinutesOfSkewAreCorrectedAndTheRequestRetried)
{
    fake.SetRoutes(Routes({Route(
        "GET", "/johnsmith/a",
        {Answer(403, ErrorDocument("RequestTimeTooSkewed", "<RequestTime>Tue, 27 Mar 2007 19:36:42 GMT</RequestTime>"
                                                           "<ServerTime>2007-03-27T19:46:42Z</ServerTime>"
                                                           "<MaxAllowedSkewMilliseconds>900000"
                                                           "</MaxAllowedSkewMilliseconds>")),
         Answer(200, "data", {{"ETag", Quoted(MD5Hex("data"))}})})}));
    Received received;
    request.ReadFile("a", Received::OnData, Received::OnHeaders, &received, 0);
    EXPECT_EQ("data", received.data);
    EXPECT_EQ(600, request.GetClockOffset());
    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("Tue, 27 Mar 2007 19:36:42 GMT", sent[0].Header("date"));
    EXPECT_EQ("AWS AKIAIOSFODNN7EXAMPLE:C+0sF/v+yU9UcAW70b6+4COXOZ0=", sent[0].Header("authorization"));
    EXPECT_EQ("Tue, 27 Mar 2007 19:46:42 GMT", sent[1].Header("date"));
    EXPECT_EQ("AWS AKIAIOSFODNN7EXAMPLE:fvUky1bWW46Lgj62ua+wtdCcKlY=", sent[1].Header("authorization"));
    ASSERT_EQ(1u, RecordedSleeps::Waits().size());
    EXPECT_GE(RecordedSleeps::Waits()[0], 1000u);
    EXPECT_LE(RecordedSleeps::Waits()[0], 3000u);

    // Later requests keep the corrected time.
    fake.ClearRequests();
    request.ReadFile("a", Received::OnData, Received::OnHeaders, &received, 0);
    EXPECT_EQ("Tue, 27 Mar 2007 19:46:42 GMT", fake.Requests().at(0).Header("date"));
}

TEST_F(S3FakeTest, HeadIsRetriedWhenItsDateIsMoreThan120SecondsAway)
{
    fake.SetRoutes(Routes({
        Route("HEAD", "/johnsmith/near", {Answer(403, "", {{"Date", "Tue, 27 Mar 2007 19:38:42 GMT"}})}),
        Route("HEAD", "/johnsmith/far",
              {Answer(403, "", {{"Date", "Tue, 27 Mar 2007 19:38:43 GMT"}}),
               Answer(200, "", {{"ETag", Quoted(MD5Hex("x"))}, {"Last-Modified", "Tue, 27 Mar 2007 19:00:00 GMT"}})}),
    }));
    CVException near = Failure([&] { request.GetLastModifiedTime("near", nullptr, nullptr); });
    EXPECT_EQ(xHTTPBadResult, near.code);
    EXPECT_EQ(403, near.resultCode);
    EXPECT_EQ(0, request.GetClockOffset());
    EXPECT_EQ(1u, fake.Requests().size());

    EXPECT_EQ(kNow - 36 * 60 - 42, request.GetLastModifiedTime("far", nullptr, nullptr));
    EXPECT_EQ(121, request.GetClockOffset());
    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ("Tue, 27 Mar 2007 19:38:43 GMT", sent[2].Header("date"));
}

TEST_F(S3FakeTest, Other403sAndSkewAfterTheBodyWasSentReachTheCaller)
{
    std::string skewed = ErrorDocument("RequestTimeTooSkewed", "<ServerTime>2007-03-27T19:46:42Z</ServerTime>");
    fake.SetRoutes(Routes({
        Route("GET", "/johnsmith/denied", {Answer(403, ErrorDocument("AccessDenied")), Answer(200, "x")}),
        Route("PUT", "/johnsmith/sent", {Answer(403, skewed), Answer(200)}),
    }));
    Received received;
    CVException denied = Failure([&] { request.ReadFile("denied", Received::OnData, nullptr, &received, 0); });
    EXPECT_EQ(xHTTPBadResult, denied.code);
    EXPECT_STREQ("AccessDenied", denied.serverCode);

    cloud_test::PatternSource source(100);
    CVException sent = Failure(
        [&] { request.WriteFile("sent", 100, cloud_test::PatternSource::Read, &source, false, nullptr, nullptr); });
    EXPECT_EQ(xHTTPBadResult, sent.code);
    EXPECT_STREQ("RequestTimeTooSkewed", sent.serverCode);
    EXPECT_EQ(0, request.GetClockOffset());
    EXPECT_EQ(2u, fake.Requests().size());
    EXPECT_TRUE(RecordedSleeps::Waits().empty());
}

// ------------------------------------------------------------------------------------------
// Header queries and deletes

TEST_F(S3FakeTest, HeadQueriesOfPresentAndMissingObjects)
{
    fake.SetRoutes(Routes({
        Route("HEAD", "/johnsmith/there",
              {Answer(200, std::string(1234, 'x'),
                      {{"ETag", Quoted(MD5Hex("there"))}, {"Last-Modified", "Tue, 27 Mar 2007 19:00:00 GMT"}})}),
        Route("HEAD", "/johnsmith/noetag", {Answer(200, "abc")}),
        Route("HEAD", "/johnsmith/locked", {Answer(403)}),
        Route("*", "/johnsmith/missing", {Answer(404)}),
    }));
    int64_t size = 99;
    CStr etag("unchanged");
    EXPECT_EQ(kNow - 36 * 60 - 42, request.GetLastModifiedTime("there", &size, &etag));
    EXPECT_EQ(1234, size);
    EXPECT_EQ(MD5Hex("there"), static_cast<const char*>(etag));
    int64_t modified = 0;
    EXPECT_EQ(MD5Hex("there"), static_cast<const char*>(request.GetObjectEtag("there", &modified)));
    EXPECT_EQ(kNow - 36 * 60 - 42, modified);
    EXPECT_TRUE(request.CheckObjectExists("there"));
    EXPECT_TRUE(request.GetFileHeaders("there").Contains("Content-Length: 1234\r\n"));

    size = 99;
    EXPECT_EQ(-1, request.GetLastModifiedTime("missing", &size, &etag));
    EXPECT_EQ(0, size);
    modified = 77;
    EXPECT_STREQ("", request.GetObjectEtag("missing", &modified));
    EXPECT_EQ(77, modified);
    EXPECT_FALSE(request.CheckObjectExists("missing"));
    EXPECT_EQ(xHTTPBadResult, Failure([&] { request.GetFileHeaders("missing"); }).code);
    CVException deleted = Failure([&] { request.DeleteFile("missing"); });
    EXPECT_EQ(xHTTPBadResult, deleted.code);
    EXPECT_EQ(404, deleted.resultCode);

    CVException noEtag = Failure([&] { request.GetObjectEtag("noetag", nullptr); });
    EXPECT_EQ(xMissingContentVerification, noEtag.code);
    EXPECT_STREQ("File missing Etag header: /johnsmith/noetag", noEtag.errorDetails);

    size = 99;
    EXPECT_EQ(xHTTPBadResult, Failure([&] { request.GetLastModifiedTime("locked", &size, nullptr); }).code);
    EXPECT_EQ(0, size);
    EXPECT_EQ(xHTTPBadResult, Failure([&] { request.CheckObjectExists("locked"); }).code);
    EXPECT_EQ(xHTTPBadResult, Failure([&] { request.GetObjectEtag("locked", nullptr); }).code);
    // Header queries and deletes count no bytes.
    EXPECT_TRUE(reporter.reports.empty());
}

// ------------------------------------------------------------------------------------------
// Copies

TEST_F(S3FakeTest, CopyReplacesTheMetadataAndNamesTheSourceBucket)
{
    std::string done = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyObjectResult xmlns=\"") +
                       kAmazonNS + "\"><LastModified>2007-03-27T19:36:42.000Z</LastModified><ETag>&quot;" +
                       MD5Hex("a") + "&quot;</ETag></CopyObjectResult>";
    fake.SetRoutes(Routes({Route("PUT", "/johnsmith/c", {Answer(200, done)})}));
    request.CopyFile("a b", "c", "Content-Type: text/plain\r\nx-amz-meta-x: 1\r\n", nullptr, nullptr, nullptr);

    S3Request source;
    source.SetAccessKeys(kAccessKey, kSecretKey);
    source.SetBucket("src/pre", false);
    request.CopyFile("a", "c", nullptr, nullptr, nullptr, &source);

    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("/johnsmith/a%20b", sent[0].Header("x-amz-copy-source"));
    EXPECT_EQ("REPLACE", sent[0].Header("x-amz-metadata-directive"));
    EXPECT_EQ("1", sent[0].Header("x-amz-meta-x"));
    EXPECT_EQ("text/plain", sent[0].Header("content-type"));
    EXPECT_EQ("0", sent[0].Get("length"));
    EXPECT_EQ("AWS AKIAIOSFODNN7EXAMPLE:TznthzQ+byw53NguZuwp9sqbkIQ=", sent[0].Header("authorization"));
    EXPECT_EQ("/src/pre/a", sent[1].Header("x-amz-copy-source"));
    EXPECT_EQ("REPLACE", sent[1].Header("x-amz-metadata-directive"));
    EXPECT_TRUE(reporter.reports.empty());
}

TEST_F(S3FakeTest, CopyErrorsInsideA200AreFailures)
{
    fake.SetRoutes(Routes({
        Route("PUT", "/johnsmith/late", {Answer(200, ErrorDocument("InternalError"))}),
        Route("PUT", "/johnsmith/garbled", {Answer(200, "<CopyObjectResult><ETag>")}),
        Route("PUT", "/johnsmith/plain", {Answer(200, "<CopyObjectResult><ETag>x</ETag></CopyObjectResult>")}),
        Route("PUT", "/johnsmith/refused", {Answer(404, ErrorDocument("NoSuchKey"))}),
    }));
    CVException late = Failure([&] { request.CopyFile("a", "late", nullptr, nullptr, nullptr, nullptr); });
    EXPECT_EQ(xHTTPBadResult, late.code);
    EXPECT_EQ(200, late.resultCode);
    EXPECT_STREQ("InternalError", late.serverCode);
    EXPECT_EQ(xXMLParseFailed,
              Failure([&] { request.CopyFile("a", "garbled", nullptr, nullptr, nullptr, nullptr); }).code);
    // A reply without namespace is accepted too.
    request.CopyFile("a", "plain", nullptr, nullptr, nullptr, nullptr);
    CVException refused = Failure([&] { request.CopyFile("a", "refused", nullptr, nullptr, nullptr, nullptr); });
    EXPECT_EQ(xHTTPBadResult, refused.code);
    EXPECT_STREQ("NoSuchKey", refused.serverCode);
}

// ------------------------------------------------------------------------------------------
// Listings

namespace {

std::string ListingPage(const char* ns, bool truncated, const std::string& entries)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"") + ns +
           "\"><Name>johnsmith</Name><Prefix>p/docs/</Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>"
           "<Delimiter>/</Delimiter><IsTruncated>" +
           (truncated ? "true" : "false") + "</IsTruncated>" + entries + "</ListBucketResult>";
}

std::string Contents(const std::string& key, int64_t size, const std::string& etag = "&quot;" + MD5Hex("x") + "&quot;")
{
    return "<Contents><Key>" + key + "</Key><LastModified>2007-03-27T19:36:42.000Z</LastModified>" +
           (etag.empty() ? "" : "<ETag>" + etag + "</ETag>") + "<Size>" + std::to_string(size) +
           "</Size><StorageClass>STANDARD</StorageClass></Contents>";
}

std::string CommonPrefix(const std::string& prefix)
{
    return "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
}

}  // namespace

TEST_F(S3FakeTest, ListingPagesWithMarkersAndCutsTheDisksPrefix)
{
    std::string page1 = ListingPage(kAmazonNS, true,
                                    Contents("p/docs/a.txt", 10) + Contents("p/docs/no-etag", 3, "") +
                                        Contents("p/docs/cr\rname", 7, "unquoted") + CommonPrefix("p/docs/sub/"));
    std::string page2 = ListingPage(kAmazonNS, false, Contents("p/docs/z.txt", 12345678901));
    fake.SetRoutes(Routes({Route("GET", "/johnsmith", {Answer(200, page1), Answer(200, page2)})}));
    request.SetBucket("johnsmith/p", true);

    Collected collected;
    CStr marker;
    request.GetObjectListCB("docs/", Collected::Add, &collected, &marker, 0, "/");

    ASSERT_EQ(4u, collected.entries.size());
    EXPECT_EQ(FoundObject, collected.entries[0].type);
    EXPECT_EQ("docs/a.txt", collected.entries[0].name);
    EXPECT_EQ(10, collected.entries[0].size);
    EXPECT_EQ(kNow, collected.entries[0].modified);
    EXPECT_EQ(MD5Hex("x"), collected.entries[0].etag);
    // The entry without ETag is passed over; the carriage return survives.
    EXPECT_EQ("docs/cr\rname", collected.entries[1].name);
    EXPECT_EQ("unquoted", collected.entries[1].etag);
    EXPECT_EQ(FoundCommonPrefix, collected.entries[2].type);
    EXPECT_EQ("docs/sub/", collected.entries[2].name);
    EXPECT_EQ(0, collected.entries[2].size);
    EXPECT_EQ(kNow, collected.entries[2].modified);
    EXPECT_EQ("", collected.entries[2].etag);
    EXPECT_EQ("docs/z.txt", collected.entries[3].name);
    EXPECT_EQ(12345678901, collected.entries[3].size);
    EXPECT_STREQ("", marker);

    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("/johnsmith?delimiter=%2F&prefix=p%2Fdocs%2F", sent[0].Get("path"));
    EXPECT_EQ("/johnsmith?delimiter=%2F&marker=p%2Fdocs%2Fsub%2F&prefix=p%2Fdocs%2F", sent[1].Get("path"));
    // Signed without the query.
    EXPECT_EQ("AWS AKIAIOSFODNN7EXAMPLE:q5wT+Vy6rDDG1SL3FLd/3HV2vYI=", sent[0].Header("authorization"));
    ASSERT_EQ(1u, reporter.reports.size());
    EXPECT_EQ(BandwidthRead, reporter.reports[0].type);
    EXPECT_EQ(static_cast<int64_t>(page1.size() + page2.size()), reporter.reports[0].bytes);
}

TEST_F(S3FakeTest, ListingStopsBetweenPagesOrWhenTheCallbackSaysSo)
{
    std::string page1 = ListingPage(kAmazonNS, true, Contents("a", 1) + Contents("b", 2) + Contents("c", 3));
    std::string page2 = ListingPage(kAmazonNS, false, Contents("d", 4));
    fake.SetRoutes(Routes({Route("GET", "/johnsmith", {Answer(200, page1), Answer(200, page2)})}));

    // maxCount is checked between pages: the first page is delivered whole.
    Collected limited;
    CStr marker("start");
    request.GetObjectListCB("", Collected::Add, &limited, &marker, 2, nullptr);
    EXPECT_EQ(3u, limited.entries.size());
    EXPECT_STREQ("c", marker);
    ASSERT_EQ(1u, fake.Requests().size());
    EXPECT_EQ("/johnsmith?marker=start&prefix=", fake.Requests()[0].Get("path"));

    // A callback that says stop gets no further entry.
    fake.SetRoutes(Routes({Route("GET", "/johnsmith", {Answer(200, page1), Answer(200, page2)})}));
    fake.ClearRequests();
    Collected stopped;
    stopped.stopAfter = 2;
    marker = "";
    request.GetObjectListCB("", Collected::Add, &stopped, &marker, 0, nullptr);
    EXPECT_EQ(2u, stopped.entries.size());
    EXPECT_STREQ("b", marker);
    EXPECT_EQ(1u, fake.Requests().size());
}

TEST_F(S3FakeTest, TruncatedPagesThatDoNotMoveTheMarkerEndTheListing)
{
    // A service that keeps saying "more" without going further would be asked for ever.
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        const char* startMarker;
        size_t requests;
        size_t entries;
    };
    const Case cases[] = {
        {"the same page again", {ListingPage(kAmazonNS, true, Contents("a", 1) + Contents("b", 2))}, "", 2, 4},
        {"a page without entries", {ListingPage(kAmazonNS, true, "")}, "", 1, 0},
        {"only entries that are passed over", {ListingPage(kAmazonNS, true, Contents("c", 1, ""))}, "b", 1, 0},
        {"a page that goes back",
         {ListingPage(kAmazonNS, true, Contents("m", 1)), ListingPage(kAmazonNS, true, Contents("c", 1))},
         "",
         2,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> answers;
        for (const std::string& page : c.pages) {
            answers.push_back(Answer(200, page));
        }
        fake.SetRoutes(Routes({Route("GET", "/johnsmith", answers)}));
        fake.ClearRequests();
        Collected collected;
        CStr marker(c.startMarker);
        CVException stalled =
            Failure([&] { request.GetObjectListCB("", Collected::Add, &collected, &marker, 0, nullptr); });
        EXPECT_EQ(xHTTPBadResult, stalled.code);
        EXPECT_NE(nullptr, strstr(stalled.errorDetails, "made no progress")) << stalled.errorDetails.GetString();
        EXPECT_EQ(c.requests, fake.Requests().size());
        EXPECT_EQ(c.entries, collected.entries.size());
        EXPECT_STREQ(c.startMarker, marker);
    }
    EXPECT_TRUE(reporter.reports.empty());
}

TEST_F(S3FakeTest, ListsOfObjectsAndOfFirstLevelPrefixes)
{
    std::string page = ListingPage(
        kAmazonNS, false, Contents("p/a", 5) + CommonPrefix("p/one/") + Contents("p/b", 6) + CommonPrefix("p/two/"));
    fake.SetRoutes(Routes({Route("GET", "/", {Answer(200, page)})}));
    request.SetBucket("johnsmith/p", false);

    std::unique_ptr<FoundFileList> objects(request.GetObjectList("", nullptr, 0, "/"));
    ASSERT_EQ(2, objects->Count());
    EXPECT_STREQ("a", objects->GetFirst()->fileName);
    EXPECT_EQ(5, objects->GetFirst()->fileSize);
    EXPECT_FALSE(objects->GetFirst()->IsDirectory());
    EXPECT_STREQ("b", objects->GetLast()->fileName);
    objects->Clear(true);

    std::unique_ptr<FoundFileList> prefixes(request.GetSubBuckets());
    ASSERT_EQ(2, prefixes->Count());
    EXPECT_STREQ("one", prefixes->GetFirst()->fileName);
    EXPECT_STREQ("two", prefixes->GetLast()->fileName);
    EXPECT_EQ(kNow, prefixes->GetFirst()->modifiedTime);
    prefixes->Clear(true);

    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(BucketHost("johnsmith"), sent[0].Header("host"));
    EXPECT_EQ("/?delimiter=%2F&prefix=p%2F", sent[0].Get("path"));
    EXPECT_EQ("/?delimiter=%2F&prefix=p%2F", sent[1].Get("path"));
}

TEST_F(S3FakeTest, GoogleRepliesAreReadInGooglesNamespace)
{
    std::string page = ListingPage(kGoogleNS, false, Contents("g.txt", 9));
    std::string buckets = std::string("<?xml version='1.0' encoding='UTF-8'?><ListAllMyBucketsResult xmlns='") +
                          kGoogleNS +
                          "'><Owner><ID>1</ID></Owner><Buckets><Bucket><Name>gb</Name>"
                          "<CreationDate>2007-03-27T19:36:42.000Z</CreationDate></Bucket></Buckets>"
                          "</ListAllMyBucketsResult>";
    fake.SetRoutes(
        Routes({Route("GET", "/johnsmith", {Answer(200, page)}), Route("GET", "/", {Answer(200, buckets)})}));
    GS3Request google;
    google.SetAccessKeys(kAccessKey, kSecretKey);
    google.SetBucket("johnsmith", true);
    Collected collected;
    google.GetObjectListCB("", Collected::Add, &collected, nullptr, 0, nullptr);
    ASSERT_EQ(1u, collected.entries.size());
    EXPECT_EQ("g.txt", collected.entries[0].name);
    std::unique_ptr<FoundFileList> list(google.GetBucketList());
    ASSERT_EQ(1, list->Count());
    EXPECT_STREQ("gb", list->GetFirst()->fileName);
    list->Clear(true);

    // The Amazon request does not take Google's namespace for its own.
    Collected none;
    EXPECT_EQ(xBadXML, Failure([&] { request.GetObjectListCB("", Collected::Add, &none, nullptr, 0, nullptr); }).code);
    EXPECT_EQ(xBadXML, Failure([&] { delete request.GetBucketList(); }).code);
}

TEST_F(S3FakeTest, ListingFailuresAreReportedAndLeaveTheMarker)
{
    fake.SetRoutes(
        Routes({Route("GET", "/johnsmith",
                      {Answer(200, "<ListBucketResult><Contents>"), Answer(403, ErrorDocument("AccessDenied"))})}));
    Collected collected;
    CStr marker("kept");
    CVException garbled =
        Failure([&] { request.GetObjectListCB("", Collected::Add, &collected, &marker, 0, nullptr); });
    EXPECT_EQ(xXMLParseFailed, garbled.code);
    EXPECT_TRUE(garbled.errorDetails.StartsWith("XML Parse Error: "));
    CVException denied = Failure([&] { request.GetObjectListCB("", Collected::Add, &collected, &marker, 0, nullptr); });
    EXPECT_EQ(xHTTPBadResult, denied.code);
    EXPECT_STREQ("kept", marker);
    EXPECT_TRUE(reporter.reports.empty());
}

// ------------------------------------------------------------------------------------------
// Buckets

TEST_F(S3FakeTest, BucketListAndExistence)
{
    std::string buckets = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult xmlns=\"") +
                          kAmazonNS +
                          "\"><Owner><ID>1</ID><DisplayName>me</DisplayName></Owner><Buckets>"
                          "<Bucket><Name>b1</Name><CreationDate>2007-03-27T19:36:42.000Z</CreationDate></Bucket>"
                          "<Bucket><CreationDate>2007-03-27T19:36:42.000Z</CreationDate></Bucket>"
                          "<Bucket><Name>johnsmith</Name></Bucket></Buckets></ListAllMyBucketsResult>";
    fake.SetRoutes(Routes({Route("GET", "/", {Answer(200, buckets)})}));
    std::unique_ptr<FoundFileList> list(request.GetBucketList());
    ASSERT_EQ(2, list->Count());
    EXPECT_STREQ("b1", list->GetFirst()->fileName);
    EXPECT_STREQ("johnsmith", list->GetLast()->fileName);
    EXPECT_EQ(0, list->GetFirst()->fileSize);
    list->Clear(true);
    EXPECT_TRUE(request.CheckBucketExists("b1/some/prefix"));
    EXPECT_TRUE(request.CheckBucketExists("johnsmith"));
    EXPECT_FALSE(request.CheckBucketExists("b"));
    EXPECT_FALSE(request.CheckBucketExists("B1"));
    EXPECT_EQ("/", fake.Requests().at(0).Get("path"));
    EXPECT_EQ(endpoint, fake.Requests().at(0).Header("host"));
    EXPECT_EQ("AWS AKIAIOSFODNN7EXAMPLE:zeG1xigXZag/O5m4KHFzLgcpzaU=", fake.Requests().at(0).Header("authorization"));

    // Without the Buckets element the reply is not a bucket list.
    fake.SetRoutes(Routes({Route(
        "GET", "/",
        {Answer(200, "<ListAllMyBucketsResult xmlns=\"" + std::string(kAmazonNS) + "\"></ListAllMyBucketsResult>")})}));
    EXPECT_EQ(xBadXML, Failure([&] { delete request.GetBucketList(); }).code);
}

namespace {

class RefusingSigner : public S3RequestSigner {
public:
    explicit RefusingSigner(const char* code) : m_Code(code) {}
    void SignRequest(int, const char*, const char*, char*) override
    {
        throw CVException(xRequestSignDenied, __FILE__, __LINE__, "", "xRequestSignDenied", "", 403, "",
                          ("<Error><Code>" + m_Code + "</Code><Message>refused</Message></Error>").c_str());
    }

private:
    std::string m_Code;
};

}  // namespace

TEST_F(S3FakeTest, AnAccountWithoutBucketsHasAnEmptyBucketList)
{
    RefusingSigner noBuckets("NoBuckets");
    request.SetRequestSigner(&noBuckets);
    std::unique_ptr<FoundFileList> list(request.GetBucketList());
    EXPECT_EQ(0, list->Count());
    RefusingSigner other("AccessDenied");
    request.SetRequestSigner(&other);
    CVException e = Failure([&] { delete request.GetBucketList(); });
    EXPECT_EQ(xRequestSignDenied, e.code);
    EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(S3FakeTest, BucketLocationDecidesTheRegion)
{
    struct Case {
        const char* body;
        bool us;
    } cases[] = {
        {"<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>", true},
        {"<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">US</LocationConstraint>", true},
        {"<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">EU</LocationConstraint>", false},
        {"<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">us-west-1</LocationConstraint>", false},
    };
    for (const Case& c : cases) {
        fake.SetRoutes(Routes({Route("GET", "/b1?location", {Answer(200, c.body)})}));
        EXPECT_EQ(c.us, request.IsBucketUS("b1/pre")) << c.body;
    }
    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ(endpoint, sent[0].Header("host"));

    fake.SetRoutes(Routes({Route("GET", "/b1?location", {Answer(200, "<Other/>")})}));
    EXPECT_EQ(xBadXML, Failure([&] { request.IsBucketUS("b1"); }).code);
    fake.SetRoutes(Routes({Route("GET", "/b1?location", {Answer(200, "not xml <")})}));
    EXPECT_EQ(xXMLParseFailed, Failure([&] { request.IsBucketUS("b1"); }).code);
    fake.SetRoutes(Routes({Route("GET", "/b1?location", {Answer(404, ErrorDocument("NoSuchBucket"))})}));
    EXPECT_EQ(xHTTPBadResult, Failure([&] { request.IsBucketUS("b1"); }).code);
}

TEST_F(S3FakeTest, CreatingABucketInAPlaceOrAgain)
{
    fake.SetRoutes(Routes({
        Route("PUT", "/", {Answer(200)}),
        Route("PUT", "/johnsmith", {Answer(409, ErrorDocument("BucketAlreadyOwnedByYou"))}),
        Route("PUT", "/taken", {Answer(409, ErrorDocument("BucketAlreadyExists"))}),
    }));
    request.CreateAndSetBucket("nb/prefix", "EU");
    EXPECT_FALSE(request.IsPathStyle());
    EXPECT_STREQ("/prefix/", request.GetResourcePrefix());
    request.CreateAndSetBucket("johnsmith", nullptr);
    EXPECT_TRUE(request.IsPathStyle());
    CVException taken = Failure([&] { request.CreateAndSetBucket("taken", nullptr); });
    EXPECT_EQ(xHTTPBadResult, taken.code);
    EXPECT_STREQ("BucketAlreadyExists", taken.serverCode);
    // The selection stays in place even so.
    EXPECT_STREQ("taken", request.GetBucketName());

    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(BucketHost("nb"), sent[0].Header("host"));
    EXPECT_EQ("<CreateBucketConfiguration><LocationConstraint>EU</LocationConstraint></CreateBucketConfiguration>",
              sent[0].Get("body"));
    EXPECT_FALSE(sent[0].Has("h.content-type"));
    EXPECT_EQ("/johnsmith", sent[1].Get("path"));
    EXPECT_EQ("0", sent[1].Get("length"));
}

TEST_F(S3FakeTest, DeletingTheSelectedBucket)
{
    fake.SetRoutes(Routes({Route("DELETE", "/johnsmith", {Answer(204)}), Route("DELETE", "/", {Answer(204)})}));
    request.DeleteEmptyBucket();
    request.SetBucket("johnsmith", false);
    request.DeleteEmptyBucket();
    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("/johnsmith", sent[0].Get("path"));
    EXPECT_EQ(endpoint, sent[0].Header("host"));
    EXPECT_EQ("/", sent[1].Get("path"));
    EXPECT_EQ(BucketHost("johnsmith"), sent[1].Header("host"));

    fake.SetRoutes(Routes({Route("DELETE", "/", {Answer(404, ErrorDocument("NoSuchBucket"))})}));
    EXPECT_EQ(xHTTPBadResult, Failure([&] { request.DeleteEmptyBucket(); }).code);
}

TEST_F(S3FakeTest, DeletingABucketAndItsContentsRetriesFailedDeletes)
{
    std::string buckets = std::string("<ListAllMyBucketsResult xmlns=\"") + kAmazonNS +
                          "\"><Buckets><Bucket><Name>johnsmith</Name></Bucket></Buckets></ListAllMyBucketsResult>";
    fake.SetRoutes(Routes({
        Route("GET", "/", {Answer(200, buckets)}),
        Route("GET", "/johnsmith?location",
              {Answer(200, "<LocationConstraint xmlns=\"" + std::string(kAmazonNS) + "\"/>")}),
        Route("GET", "/johnsmith", {Answer(200, ListingPage(kAmazonNS, false, Contents("a", 1) + Contents("b c", 2)))}),
        Route("DELETE", "/johnsmith/a",
              {Answer(403, ErrorDocument("AccessDenied")), Answer(403, ErrorDocument("AccessDenied")), Answer(204)}),
        Route("DELETE", "/johnsmith/b%20c", {Answer(204)}),
        Route("DELETE", "/johnsmith", {Answer(204)}),
    }));
    request.DeleteBucketAndContents("johnsmith");
    std::vector<std::string> seen;
    for (const FakeRequest& one : fake.Requests()) {
        seen.push_back(one.Get("method") + " " + one.Get("path"));
    }
    EXPECT_EQ((std::vector<std::string>{"GET /", "GET /johnsmith?location",
                                        "GET /johnsmith?prefix=", "DELETE /johnsmith/a", "DELETE /johnsmith/a",
                                        "DELETE /johnsmith/a", "DELETE /johnsmith/b%20c", "DELETE /johnsmith"}),
              seen);
    EXPECT_EQ((std::vector<unsigned>{1000, 2000}), RecordedSleeps::Waits());

    // A bucket that is not there: nothing but the bucket list.
    fake.ClearRequests();
    request.DeleteBucketAndContents("absent");
    ASSERT_EQ(1u, fake.Requests().size());
    EXPECT_EQ("/", fake.Requests()[0].Get("path"));
}

TEST_F(S3FakeTest, DeleteThatKeepsFailingGivesUpAfterTenRetries)
{
    std::string buckets = std::string("<ListAllMyBucketsResult xmlns=\"") + kAmazonNS +
                          "\"><Buckets><Bucket><Name>johnsmith</Name></Bucket></Buckets></ListAllMyBucketsResult>";
    fake.SetRoutes(Routes({
        Route("GET", "/", {Answer(200, buckets)}),
        Route("GET", "/johnsmith?location",
              {Answer(200, "<LocationConstraint xmlns=\"" + std::string(kAmazonNS) + "\"/>")}),
        Route("GET", "/johnsmith", {Answer(200, ListingPage(kAmazonNS, false, Contents("a", 1)))}),
        Route("DELETE", "/johnsmith/a", {Answer(403, ErrorDocument("AccessDenied"))}),
    }));
    CVException e = Failure([&] { request.DeleteBucketAndContents("johnsmith"); });
    EXPECT_EQ(xHTTPBadResult, e.code);
    EXPECT_EQ((std::vector<unsigned>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000}),
              RecordedSleeps::Waits());
    int deletes = 0;
    for (const FakeRequest& one : fake.Requests()) {
        deletes += one.Get("method") == "DELETE";
    }
    EXPECT_EQ(11, deletes);
}

// ------------------------------------------------------------------------------------------
// Secrets

TEST_F(S3FakeTest, NoSecretReachesTheDebugLog)
{
    std::string etag = Quoted(MD5Hex("hello"));
    fake.SetRoutes(Routes({
        Route("GET", "/johnsmith/photos/puppy.jpg", {Answer(200, "hello", {{"ETag", etag}})}),
        Route("PUT", "/johnsmith/w", {Answer(403, ErrorDocument("SignatureDoesNotMatch"))}),
    }));
    DebugCapture capture;
    SetDebugMonitorApp(&capture);
    velmorDebugLevel = 5;
    Received received;
    request.ReadFile("photos/puppy.jpg", Received::OnData, nullptr, &received, 0);
    cloud_test::PatternSource source(10);
    Failure([&] { request.WriteFile("w", 10, cloud_test::PatternSource::Read, &source, false, nullptr, nullptr); });
    velmorDebugLevel = 3;
    SetDebugMonitorApp(nullptr);

    EXPECT_TRUE(capture.AnyContains("Authorization: [redacted]"));
    EXPECT_TRUE(capture.AnyContains("GET /johnsmith/photos/puppy.jpg"));
    EXPECT_FALSE(capture.AnyContains(kSecretKey));
    // The read's signature, known from the golden table.
    EXPECT_FALSE(capture.AnyContains("l5OyHwmFwM1eA82pf/bAJD+zbsk="));
    EXPECT_FALSE(capture.AnyContains("AWS AKIAIOSFODNN7EXAMPLE:"));
}
