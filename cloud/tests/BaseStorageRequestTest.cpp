// The storage request base without a network: the header-block parsers, the ETag check, the
// bandwidth names and forwarding, and the clock-skew rule on answers made by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BaseStorageRequest.h"
#include "HTTPTestSupport.h"
#include "S3Request.h"
#include "VelmorDebug.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

using cloud_test::DebugCapture;

namespace {

// 2007-03-27 19:36:42 UTC.
const int64_t kNow = 1175024202;
// Installed through SetNowFunctionForTesting, this keeps the time still between two calls, so the
// tests can expect clock offsets to the exact second.
int64_t FixedClock()
{
    return kNow;
}

// The array sits in a struct because a function can't return a bare array by value.
struct MD5Digest {
    uint8_t bytes[16];
};

MD5Digest DigestOf(const std::string& text)
{
    MD5Digest digest;
    MD5Helper helper;
    helper.UpdateHash(text.data(), static_cast<unsigned>(text.size()));
    helper.FinalizeHash(digest.bytes);
    return digest;
}

// The exception code an action throws, or 0.
template <typename Action> int ThrownCode(Action action, std::string* message = nullptr)
{
    try {
        action();
    } catch (CVException& e) {
        // The text is copied only when something was thrown; otherwise the caller's string keeps
        // what it held.
        if (message != nullptr) {
            *message = static_cast<const char*>(e.errorDetails);
        }
        // Only CVException is turned into a code. Any other exception passes through to the test
        // framework and fails the test.
        return e.code;
    }
    return 0;
}

struct Report {
    int bucketID;
    BandwidthOperationType type;
    int64_t bytes;
};

// Keeps the reports in order of arrival. A request holds only a pointer to it, so it must stay
// alive while that request can still report.
class RecordingReporter : public BandwidthReporter {
public:
    void ReportBandwidth(int bucketID, BandwidthOperationType type, int64_t bytes) override
    {
        reports.push_back({bucketID, type, bytes});
    }
    std::vector<Report> reports;
};

}  // namespace

TEST(StorageHeaderParsers, ValuesAreTakenFromTheStartOfALineWithExactCase)
{
    // Two decoys come before the headers they resemble: X-Amz-Date before Date, and
    // X-Object-Meta-Content-Length before Content-Length. A plain substring search would stop at
    // the decoy and return the wrong value.
    const char* block = "HTTP/1.1 200 OK\r\n"
                        "X-Amz-Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
                        "X-Object-Meta-Content-Length: 99\r\n"
                        "Date: Tue, 27 Mar 2007 19:36:42 GMT\r\n"
                        "Content-Length:    1234567890123\r\n"
                        "Last-Modified: Tue, 27 Mar 2007 19:00:00 GMT\r\n"
                        "content-type: text/plain\r\n";
    char value[64];
    ASSERT_TRUE(GetHeaderValue(block, "Date:", value, sizeof(value)));
    EXPECT_STREQ("Tue, 27 Mar 2007 19:36:42 GMT", value);
    EXPECT_EQ(kNow, GetServerTimeFromHeaders(block));
    // The number doesn't fit in 32 bits, and several spaces precede it, so both the width of the
    // result and the skipping of blanks are tested.
    EXPECT_EQ(1234567890123, GetContentLengthFromHeaders(block));
    // 19:00:00 is 36 minutes and 42 seconds before 19:36:42, which makes 2202 seconds before kNow.
    EXPECT_EQ(kNow - 36 * 60 - 42, GetLastModifiedTimeFromHeaders(block));
    // Exact case: "Content-Type:" is not "content-type:".
    EXPECT_FALSE(GetHeaderValue(block, "Content-Type:", value, sizeof(value)));

    // The value with its CR must fit in size - 1 characters.
    ASSERT_TRUE(GetHeaderValue("Etag: 12345\r\n", "Etag:", value, 7));
    EXPECT_STREQ("12345", value);
    // Six digits and the CR make 7 characters, one more than the 6 that a size of 7 allows. The
    // value is refused, not cut short.
    EXPECT_FALSE(GetHeaderValue("Etag: 123456\r\n", "Etag:", value, 7));
    // No line end: absent.
    EXPECT_FALSE(GetHeaderValue("Etag: 12345", "Etag:", value, sizeof(value)));

    // The numeric readers report an absent header as 0, so callers can't tell it from a header
    // whose value really is 0.
    EXPECT_EQ(0, GetServerTimeFromHeaders("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(0, GetContentLengthFromHeaders("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(0,
              GetLastModifiedTimeFromHeaders("HTTP/1.1 200 OK\r\nX-Last-Modified: Tue, 27 Mar 2007 19:00:00 GMT\r\n"));
}

TEST(StorageEtagCheck, DigestIsComparedAndStored)
{
    MD5Digest hello = DigestOf("hello");  // 5d41402abc4b2a76b9719d911017c592
    // An expectedCode of 0 means that the check accepts the headers. In the two mismatch cases the
    // ETag is stored before the exception leaves, so the caller can still see what the server
    // sent.
    struct Case {
        const char* headers;
        int expectedCode;
        const char* expectedEtag;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nETag: \"5d41402abc4b2a76b9719d911017c592\"\r\n", 0, "5d41402abc4b2a76b9719d911017c592"},
        {"HTTP/1.1 200 OK\r\nEtag: 5D41402ABC4B2A76B9719D911017C592\r\n", 0, "5D41402ABC4B2A76B9719D911017C592"},
        {"HTTP/1.1 200 OK\r\nETag: \"00000000000000000000000000000000\"\r\n", xContentVerificationFailed,
         "00000000000000000000000000000000"},
        {"HTTP/1.1 200 OK\r\nETag: \"5d41402abc\"\r\n", xContentVerificationFailed, "5d41402abc\""},
        {"HTTP/1.1 200 OK\r\nETag: \"\"\r\n", xAssertFailed, "unchanged"},
        // Absent, or too long to be a digest: accepted.
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0, "unchanged"},
        {"HTTP/1.1 200 OK\r\nETag: \"5d41402abc4b2a76b9719d911017c592-12\"\r\n", 0, "unchanged"},
        // Only at the start of a line: a metadata header is not the ETag.
        {"HTTP/1.1 200 OK\r\nX-Amz-Meta-ETag: \"00000000000000000000000000000000\"\r\n", 0, "unchanged"},
    };
    for (const Case& c : cases) {
        // A fresh marker text for each case shows whether the check wrote to its output:
        // "unchanged" survives when the ETag is absent, too long or empty.
        CStr etag("unchanged");
        EXPECT_EQ(c.expectedCode, ThrownCode([&] { VerifyEtagHeaders(c.headers, hello.bytes, &etag); })) << c.headers;
        EXPECT_STREQ(c.expectedEtag, etag) << c.headers;
    }
}

TEST(StorageEtagCheck, MissingEtagIsReportedAtLevelThreeAndAccepted)
{
    DebugCapture capture;
    SetDebugMonitorApp(&capture);
    MD5Digest hello = DigestOf("hello");
    EXPECT_EQ(0, ThrownCode([&] { VerifyEtagHeaders("HTTP/1.1 200 OK\r\n", hello.bytes, nullptr); }));
    // The sink is a local object, so it is unregistered before it goes out of scope; a later debug
    // line would otherwise reach a destroyed object.
    SetDebugMonitorApp(nullptr);
    // DebugCapture adds the "EXCEPTION " prefix only in OnException, so a match shows that the
    // missing header was reported as an exception although none was thrown.
    EXPECT_TRUE(capture.AnyContains("EXCEPTION Missing content verification header"));
}

TEST(StorageBandwidth, NamesAndForwarding)
{
    // The position in this list is the numeric value of the operation type, so the order must
    // follow the enumeration. Values outside 0 to 9 get the name of type 0.
    const char* names[] = {"un", "rd", "wr", "plcrd", "plcwr", "plsrd", "plswr", "plswrc", "get", "put"};
    for (int type = 0; type < 10; ++type) {
        EXPECT_STREQ(names[type], GetNameFromBandwidthOperationType(type));
    }
    EXPECT_STREQ("un", GetNameFromBandwidthOperationType(-1));
    EXPECT_STREQ("un", GetNameFromBandwidthOperationType(10));

    S3Request request;
    // Its own reporter: the count goes nowhere (and does not recurse).
    request.ReportBandwidth(BandwidthRead, 100);
    RecordingReporter reporter;
    request.SetBandwidthReporter(&reporter);
    request.SetBucketID(42);
    // Without an explicit bucket the request adds the ID from SetBucketID, here 42; the call with
    // three arguments passes its own ID, 3, instead.
    request.ReportBandwidth(BandwidthWrite, 7);
    request.ReportBandwidth(3, BandwidthRead, 9);
    ASSERT_EQ(2u, reporter.reports.size());
    EXPECT_EQ(42, reporter.reports[0].bucketID);
    EXPECT_EQ(BandwidthWrite, reporter.reports[0].type);
    EXPECT_EQ(7, reporter.reports[0].bytes);
    EXPECT_EQ(3, reporter.reports[1].bucketID);
    // With no reporter set, a count is dropped without an error, so the list stays at two entries.
    request.SetBandwidthReporter(nullptr);
    request.ReportBandwidth(BandwidthWrite, 7);
    EXPECT_EQ(2u, reporter.reports.size());
}

// The clock-skew rule on answers made by hand.
class ClockSkewRule : public ::testing::Test {
protected:
    // The earlier clock function is kept and put back in TearDown, which also runs after a failed
    // assertion, so the fixed time doesn't leak into other tests.
    void SetUp() override { previousClock = SetNowFunctionForTesting(FixedClock); }
    void TearDown() override { SetNowFunctionForTesting(previousClock); }

    // The byte counts keep their initial values here; a test that needs an answer which moved data
    // sets them afterwards.
    static VelmorHTTPResult Answer(int status, const std::string& headers, const std::string& body)
    {
        VelmorHTTPResult result;
        result.status = status;
        result.headers = headers.c_str();
        result.body = body.c_str();
        return result;
    }
    static std::string DateHeader(int64_t time)
    {
        char text[kTimeTextBufferSize];
        TimeToHTTPTime(time, text);
        return std::string("HTTP/1.1 403 Forbidden\r\nDate: ") + text + "\r\n";
    }
    // A null serverTime leaves the whole ServerTime element out, which forces the rule to look
    // elsewhere for the server's time.
    static std::string SkewedBody(const char* serverTime)
    {
        return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>RequestTimeTooSkewed</Code>"
                           "<Message>The difference between the request time and the current time is too large."
                           "</Message><RequestTime>Tue, 27 Mar 2007 19:36:42 GMT</RequestTime>") +
               (serverTime != nullptr ? std::string("<ServerTime>") + serverTime + "</ServerTime>" : "") +
               "<MaxAllowedSkewMilliseconds>900000</MaxAllowedSkewMilliseconds></Error>";
    }

    NowFunction previousClock = nullptr;
    // Each test gets a new request, but within one test the clock offset carries over from call to
    // call.
    S3Request request;
};

TEST_F(ClockSkewRule, SkewedAnswerSetsTheOffsetFromTheServerTime)
{
    // Ten minutes ahead.
    EXPECT_TRUE(request.ShouldRetryWithTimeSkew(Answer(403, DateHeader(kNow), SkewedBody("2007-03-27T19:46:42Z"))));
    // The Date header equals the local time and would give 0, so 600 proves that ServerTime in the
    // body takes precedence.
    EXPECT_EQ(600, request.GetClockOffset());
    EXPECT_EQ(kNow + 600, request.GetAdjustedTime());
    // And behind.
    EXPECT_TRUE(request.ShouldRetryWithTimeSkew(Answer(403, "", SkewedBody("2007-03-27T19:26:42.000Z"))));
    // The offset is measured from the uncorrected clock and replaces the old one: 19:26:42 less
    // 19:36:42 is -600. Measured from the clock already corrected by 600, it would be -1200.
    EXPECT_EQ(-600, request.GetClockOffset());
}

TEST_F(ClockSkewRule, SkewWithoutServerTimeFallsBackToTheDateHeaderOrIsNotCorrected)
{
    EXPECT_TRUE(request.ShouldRetryWithTimeSkew(Answer(403, DateHeader(kNow + 1200), SkewedBody(nullptr))));
    EXPECT_EQ(1200, request.GetClockOffset());

    // Clears the 1200 from the step above, so that the final check can show that a refused
    // correction leaves the offset alone.
    request.SetClockOffset(0);
    EXPECT_FALSE(request.ShouldRetryWithTimeSkew(Answer(403, "HTTP/1.1 403 Forbidden\r\n", SkewedBody(nullptr))));
    EXPECT_EQ(0, request.GetClockOffset());
}

TEST_F(ClockSkewRule, OnlyA403ThatMovedNothingCounts)
{
    // This is the answer that is accepted in the first test of this group; one byte sent or
    // received is enough to rule out the retry.
    VelmorHTTPResult sent = Answer(403, DateHeader(kNow), SkewedBody("2007-03-27T19:46:42Z"));
    sent.bytesSent = 1;
    EXPECT_FALSE(request.ShouldRetryWithTimeSkew(sent));
    VelmorHTTPResult received = Answer(403, DateHeader(kNow), SkewedBody("2007-03-27T19:46:42Z"));
    received.bytesReceived = 1;
    EXPECT_FALSE(request.ShouldRetryWithTimeSkew(received));
    EXPECT_FALSE(request.ShouldRetryWithTimeSkew(Answer(400, DateHeader(kNow), SkewedBody("2007-03-27T19:46:42Z"))));
    // Another error code, even with a far Date.
    EXPECT_FALSE(request.ShouldRetryWithTimeSkew(
        Answer(403, DateHeader(kNow + 3600), "<Error><Code>AccessDenied</Code><Message>No</Message></Error>")));
    // None of the refused answers may change the offset, not even the one whose Date is an hour
    // ahead.
    EXPECT_EQ(0, request.GetClockOffset());
}

TEST_F(ClockSkewRule, BodylessAnswerComparesTheDateWithTheCorrectedClock)
{
    // The tolerance is 120 seconds either way, measured from kNow plus offsetBefore. With an
    // offset of 600, a server at kNow + 700 is 100 off and is left alone. One at kNow + 400 is 200
    // off, so a retry follows and the offset becomes 400, counted from kNow itself.
    struct Case {
        int64_t serverTime;
        int32_t offsetBefore;
        bool retry;
        int32_t offsetAfter;
    } cases[] = {
        {kNow + 120, 0, false, 0},   {kNow + 121, 0, true, 121},    {kNow - 120, 0, false, 0},
        {kNow - 121, 0, true, -121}, {kNow + 700, 600, false, 600}, {kNow + 400, 600, true, 400},
    };
    for (const Case& c : cases) {
        request.SetClockOffset(c.offsetBefore);
        EXPECT_EQ(c.retry, request.ShouldRetryWithTimeSkew(Answer(403, DateHeader(c.serverTime), "")))
            << c.serverTime - kNow;
        EXPECT_EQ(c.offsetAfter, request.GetClockOffset()) << c.serverTime - kNow;
    }
    // No Date at all.
    request.SetClockOffset(0);
    // With neither a body nor a Date there is nothing to compare, so the 403 counts as an ordinary
    // refusal.
    EXPECT_FALSE(request.ShouldRetryWithTimeSkew(Answer(403, "HTTP/1.1 403 Forbidden\r\n", "")));
}
