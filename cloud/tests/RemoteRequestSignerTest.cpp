// The remote request signer against the fake signing service of maker_fake.py, which signs with
// the secret it is given and checks the login ticket, and against scripted answers for refusals,
// odd replies and failed reports. Retry waits go through a recording sleep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CVException.h"
#include "FakeService.h"
#include "HTTPTestSupport.h"
#include "MakerServiceFake.h"
#include "RemoteRequestSigner.h"
#include "ServerSideSettings.h"
#include "VelmorDebug.h"
#include "VelmorHTTP.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

using cloud_test::DebugCapture;
using cloud_test::MakerServiceFake;
using cloud_test::RecordedSleeps;
using corvane_test::FakeRequest;
using corvane_test::FakeService;

namespace {

const char kTicket[] = "tick et/+1";
// Form encoding of the ticket: the space becomes "+", while "/" and "+" become "%2f" and "%2b"
// with lower-case hex digits. The tests compare whole paths, so the case of the digits matters.
const char kEncodedTicket[] = "tick+et%2f%2b1";
// The version 2 layout: method, two empty lines for the content's MD5 and type, the date, then the
// resource. A change of even one byte here needs a new kSignature.
const char kStringToSign[] = "GET\n\n\nTue, 14 Nov 2023 22:13:20 GMT\n/corvane-bucket/";
// Base64 of HMAC-SHA1(kStringToSign, "testing").
const char kSignature[] = "O0j/GFD0CtWoeGGbSWikKWredpQ=";

// The signer route holds the ticket unencoded, so a signature comes back only if the encoded
// ticket in the query decodes to exactly this text.
const char kRoutes[] = R"([
    {"path": "/velmortools/signserver", "kind": "signer", "secret": "testing", "ticket": "tick et/+1"},
    {"path": "/velmortools/bwreport2", "body": "OK"},
    {"path": "/velmortools/reloadbuckets", "body": "OK"}
])";

// Points the process-wide hosts, trust and sleep function at one fake service for each test and
// puts them back afterwards. Signers have to be made after SetUp, because the first login ticket
// already looks up the signing host.
class RemoteRequestSignerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostSigning, fake.HostPort().c_str());
        // No options document: the signing host is the setting.
        SetServiceHost(ServiceHostOnlineCheck, fake.HostPort().c_str());
        // Options read by an earlier test would otherwise still decide the signing host here.
        ServerSideSettings::Instance().ResetForTesting();
        // The recorded waits are shared by all tests of the process, and some tests count them
        // exactly.
        RecordedSleeps::Waits().clear();
        previousSleep = SetHTTPSleepFunctionForTesting(RecordedSleeps::Record);
    }
    void TearDown() override
    {
        SetHTTPSleepFunctionForTesting(previousSleep);
        ServerSideSettings::Instance().ResetForTesting();
        // The hosts go to a local port where no test service is expected, so that a later test
        // which forgets its own setup does not talk to this fake.
        SetServiceHost(ServiceHostSigning, "127.0.0.1:9");
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    std::vector<FakeRequest> RequestsTo(const std::string& pathStart) { return fake.RequestsTo(pathStart); }

    // Signs kStringToSign and returns the signature as text. The buffer is filled with 'x' first,
    // so a signer that wrote nothing or left out the terminating null could not pass for one that
    // returned an empty or short signature.
    std::string Sign(RemoteRequestSigner& signer, int bucketID, const char* requestUri = nullptr)
    {
        char signature[kS3SignatureBufferSize];
        memset(signature, 'x', sizeof(signature));
        signer.SignRequest(bucketID, kStringToSign, requestUri, signature);
        return signature;
    }

    MakerServiceFake fake{kRoutes};
    HTTPSleepFunction previousSleep = nullptr;
};

// The body sent is the request URI, a line break, then the string to sign. The disk and the ticket
// travel in the query.
TEST_F(RemoteRequestSignerTest, TheServiceSignsTheStringWithTheAccountsTicket)
{
    RemoteRequestSigner signer;
    signer.SetLoginTicket(kTicket);
    EXPECT_EQ(fake.HostPort(), std::string(signer.GetSigningHost()));
    EXPECT_EQ(kSignature, Sign(signer, 12));
    EXPECT_EQ(kSignature, Sign(signer, 7, "/corvane-bucket?prefix=a%20b&max-keys=1000"));

    std::vector<FakeRequest> signs = RequestsTo("/velmortools/signserver");
    ASSERT_EQ(2u, signs.size());
    EXPECT_EQ("POST", signs[0].Get("method"));
    EXPECT_EQ(std::string("/velmortools/signserver?loginticket=") + kEncodedTicket + "&bucketid=12",
              signs[0].Get("path"));
    // Without a URI the line break is still sent, so the first line of the body is the URI in
    // either case, here an empty one.
    EXPECT_EQ(std::string("\n") + kStringToSign, signs[0].Get("body"));
    EXPECT_EQ("1", signs[0].Get("verified"));
    EXPECT_EQ(std::string("/corvane-bucket?prefix=a%20b&max-keys=1000\n") + kStringToSign, signs[1].Get("body"));
    EXPECT_EQ(std::string("/velmortools/signserver?loginticket=") + kEncodedTicket + "&bucketid=7",
              signs[1].Get("path"));
}

// A refusal keeps the HTTP status and the code from the error document. A body that is no such
// document, like the plain "denied" with 401, gives an empty server code, not a different
// exception.
TEST_F(RemoteRequestSignerTest, RefusalsAreSignDenied)
{
    RemoteRequestSigner signer;
    signer.SetLoginTicket("some other ticket");
    struct Case {
        const char* routes;
        int status;
        const char* serverCode;
    } cases[] = {
        // The fake's own check of the ticket.
        {kRoutes, 403, "InvalidLoginTicket"},
        // An account without buckets.
        {R"([{"path": "/velmortools/signserver", "status": 403, "body":
              "<?xml version=\"1.0\"?><Error><Code>NoBuckets</Code><Message>No buckets</Message></Error>"}])",
         403, "NoBuckets"},
        {R"([{"path": "/velmortools/signserver", "status": 401, "body": "denied"}])", 401, ""},
    };
    for (const Case& c : cases) {
        // The signer stays the same for all cases. With kRoutes the refusal comes from the ticket
        // that does not match, with the others from a scripted status.
        fake.SetRoutes(c.routes);
        try {
            Sign(signer, 12);
            ADD_FAILURE() << "a refusal must throw: " << c.serverCode;
        } catch (const CVException& error) {
            EXPECT_EQ(xRequestSignDenied, error.code);
            EXPECT_EQ(c.status, error.resultCode);
            EXPECT_STREQ(c.serverCode, error.serverCode);
            EXPECT_NE(-1, error.errorDetails.Find("Sign Request Failed")) << error.errorDetails;
            // The ticket is no part of what a user or a log gets to see.
            EXPECT_EQ(-1, error.errorDetails.Find("ticket")) << error.errorDetails;
        }
    }
}

TEST_F(RemoteRequestSignerTest, TheSignatureIsTheReplyCutAtSixtyThreeCharactersOrALineBreak)
{
    RemoteRequestSigner signer;
    signer.SetLoginTicket(kTicket);
    const std::string seventy(70, 'S');
    struct Case {
        // Put into the routes' JSON as it stands, so "\\n" here is an escape there and reaches the
        // signer as a real line break.
        std::string reply;
        std::string signature;
    } cases[] = {
        {seventy, std::string(63, 'S')},
        {std::string(63, 'T'), std::string(63, 'T')},
        {"abc=\\n", "abc="},
        {"abc=\\r\\nX-Injected: 1", "abc="},
        {"", ""},
    };
    for (const Case& c : cases) {
        // A reply of 70 characters comes back as 63, one of exactly 63 is whole, and "abc="
        // followed by CR LF and more text ends before the CR. An empty reply is an empty signature
        // and does not throw.
        fake.SetRoutes(R"([{"path": "/velmortools/signserver", "body": ")" + c.reply + "\"}]");
        EXPECT_EQ(c.signature, Sign(signer, 1)) << c.reply;
    }
}

// The option takes precedence over the signing host set in SetUp, and the signer keeps the host it
// found with its first ticket.
TEST_F(RemoteRequestSignerTest, TheFirstTicketFixesTheSigningHostFromTheServerSideOptions)
{
    MakerServiceFake other(kRoutes);
    fake.SetRoutes(std::string(R"([{"path": "/options.txt", "body": "<options><signingserver>)") + other.HostPort() +
                   R"(</signingserver></options>"}])");
    RemoteRequestSigner signer;
    signer.SetLoginTicket("first");
    EXPECT_EQ(other.HostPort(), std::string(signer.GetSigningHost()));

    // Renewal: a new ticket, the same host, even when the option has changed meanwhile.
    fake.SetRoutes(
        R"([{"path": "/options.txt", "body": "<options><signingserver>127.0.0.1:9</signingserver></options>"}])");
    ServerSideSettings::Instance().ResetForTesting();
    signer.SetLoginTicket(kTicket);
    EXPECT_EQ(other.HostPort(), std::string(signer.GetSigningHost()));
    EXPECT_EQ(kSignature, Sign(signer, 3));
    std::vector<FakeRequest> signs = other.Requests();
    ASSERT_EQ(1u, signs.size());
    EXPECT_EQ(std::string("/velmortools/signserver?loginticket=") + kEncodedTicket + "&bucketid=3",
              signs[0].Get("path"));
}

// The 404 is accepted after a single try: two calls make two requests. Only a broken connection is
// retried and then thrown.
TEST_F(RemoteRequestSignerTest, ReloadBucketListIgnoresTheStatusButNotAnUnreachableService)
{
    RemoteRequestSigner signer;
    signer.SetLoginTicket(kTicket);
    signer.ReloadBucketList();
    fake.SetRoutes(R"([{"path": "/velmortools/reloadbuckets", "status": 404}])");
    signer.ReloadBucketList();
    std::vector<FakeRequest> reloads = RequestsTo("/velmortools/reloadbuckets");
    ASSERT_EQ(2u, reloads.size());
    EXPECT_EQ("GET", reloads[0].Get("method"));
    EXPECT_EQ(std::string("/velmortools/reloadbuckets?loginticket=") + kEncodedTicket, reloads[0].Get("path"));

    fake.SetRoutes(R"([{"path": "/velmortools/reloadbuckets", "drop": "reset"}])");
    // Drops the two answered reloads, so that the count below holds the failed tries alone.
    fake.ClearRequests();
    try {
        signer.ReloadBucketList();
        FAIL() << "an unreachable service must throw";
    } catch (const CVException& error) {
        EXPECT_TRUE(error.IsConnectionException()) << error.codeString;
    }
    // The first try and 5 retries (libcurl itself may try a kept connection that broke once
    // more on a new one).
    EXPECT_GE(fake.Requests().size(), 6u);
    // Five waits lie between six tries. They are counted since SetUp, so this also shows that the
    // 404 above caused no wait.
    EXPECT_EQ(5u, RecordedSleeps::Waits().size());
}

// Holds the signer by pointer so that a test can destroy it early and look at the report its
// destructor sends.
class BandwidthReportTest : public RemoteRequestSignerTest {
protected:
    void SetUp() override
    {
        RemoteRequestSignerTest::SetUp();
        signer.reset(new RemoteRequestSigner());
        signer->SetLoginTicket(kTicket);
    }
    void TearDown() override
    {
        // Has to come before the base class's TearDown: the destructor may still send a report,
        // which needs the fake's host and test authority in place.
        signer.reset();
        RemoteRequestSignerTest::TearDown();
    }

    // Returns the bodies of the reports received since the requests were last cleared, oldest
    // first, and checks the method and path of each on the way.
    std::vector<std::string> Reports()
    {
        std::vector<std::string> bodies;
        for (const FakeRequest& request : RequestsTo("/velmortools/bwreport2")) {
            EXPECT_EQ("POST", request.Get("method"));
            EXPECT_EQ(std::string("/velmortools/bwreport2?loginticket=") + kEncodedTicket, request.Get("path"));
            bodies.push_back(request.Get("body"));
        }
        return bodies;
    }

    std::unique_ptr<RemoteRequestSigner> signer;
};

TEST_F(BandwidthReportTest, ReportsGoOutOnceMoreThanAHundredThousandBytesArePending)
{
    for (int i = 0; i < 10; ++i) {
        signer->ReportBandwidth(12, BandwidthRead, 10000);
    }
    // Ten reports make exactly 100,000 bytes, which is not yet over the limit. The eleventh makes
    // 110,000 and sends the sum as one record before the call returns.
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(100000, signer->GetPendingBytes());
    signer->ReportBandwidth(12, BandwidthRead, 10000);
    EXPECT_EQ((std::vector<std::string>{"12,rd,110000|"}), Reports());
    EXPECT_EQ(0, signer->GetPendingBytes());
}

TEST_F(BandwidthReportTest, AFlushSendsEveryDiskAndKindWithBytesFromTwentyThousandOn)
{
    signer->ReportBandwidth(12, BandwidthRead, 500);
    signer->ReportBandwidth(17, BandwidthPut, 3);
    signer->ReportBandwidth(12, BandwidthWrite, 90);
    signer->ReportBandwidth(22, BandwidthRead, 0);  // a disk with nothing gives no record
    signer->ReportBandwidth(5, BandwidthGet, 7);
    signer->ReportBandwidth(17, BandwidthPut, 14400);
    signer->FlushBandwidthReports();  // 15,000 pending: too little, kept
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(15000, signer->GetPendingBytes());

    signer->ReportBandwidth(17, BandwidthPut, 5000);
    // The pending sum is now exactly 20,000, the smallest that a flush sends. Disk 17 has 3 +
    // 14,400 + 5,000 = 19,403 bytes. Disk 5 comes first (remainder 0), then 12 and 17, both with
    // remainder 2, in the order of their first reports.
    signer->FlushBandwidthReports();
    // Disks in the table's order (bucket id modulo 5, then first report), kinds 0 to 9.
    EXPECT_EQ((std::vector<std::string>{"5,get,7|12,rd,500|12,wr,90|17,put,19403|"}), Reports());
    EXPECT_EQ(0, signer->GetPendingBytes());

    // Entries start again after a report.
    signer->ReportBandwidth(17, BandwidthRelayClientWrite, 20000);
    signer.reset();  // the destructor flushes
    EXPECT_EQ("17,plcwr,20000|", Reports().back());
}

// Any answer counts as delivery, even status 500, since the bytes might otherwise be reported
// twice. Without an answer the counts stay for the next report.
TEST_F(BandwidthReportTest, AnAnsweredReportClearsTheCountsAnUndeliveredOneKeepsThem)
{
    fake.SetRoutes(R"([{"path": "/velmortools/bwreport2", "status": 500, "body": "broken"}])");
    signer->ReportBandwidth(12, BandwidthRead, 30000);
    signer->FlushBandwidthReports();
    // The number of tries after a 500 is left open. Only the last body and the cleared counts
    // matter.
    ASSERT_GE(Reports().size(), 1u);
    EXPECT_EQ("12,rd,30000|", Reports().back());
    EXPECT_EQ(0, signer->GetPendingBytes());

    fake.SetRoutes(R"([{"path": "/velmortools/bwreport2", "drop": "reset"}])");
    fake.ClearRequests();
    RecordedSleeps::Waits().clear();
    signer->ReportBandwidth(12, BandwidthWrite, 25000);
    DebugCapture capture;
    SetDebugMonitorApp(&capture);
    velmorDebugLevel = 4;
    // Returns normally although the service cannot be reached, unlike ReloadBucketList. The
    // failure shows only in the debug output and in the bytes still pending.
    signer->FlushBandwidthReports();
    velmorDebugLevel = 3;
    // The capture is a local object, so it is detached before the test ends.
    SetDebugMonitorApp(nullptr);
    DebugSinkResetForTesting();
    EXPECT_GE(Reports().size(), 6u);  // the first try and 5 retries, as above
    EXPECT_EQ(5u, RecordedSleeps::Waits().size());
    EXPECT_EQ(25000, signer->GetPendingBytes());
    EXPECT_TRUE(capture.AnyContains("Failed to log bandwidth usage"));
    for (const std::string& line : capture.Lines()) {
        EXPECT_EQ(std::string::npos, line.find(kEncodedTicket)) << line;
    }

    // The counts kept grow, and the next report sends the totals.
    fake.SetRoutes(kRoutes);
    fake.ClearRequests();
    signer->ReportBandwidth(12, BandwidthWrite, 5000);
    signer->ReportBandwidth(9, BandwidthRead, 1);
    signer->FlushBandwidthReports();
    // The 25,000 bytes kept and the 5,000 new ones go out as one record. Disk 12 (remainder 2)
    // stands before disk 9 (remainder 4), although 9 is the smaller id.
    EXPECT_EQ((std::vector<std::string>{"12,wr,30000|9,rd,1|"}), Reports());
    EXPECT_EQ(0, signer->GetPendingBytes());
}

}  // namespace
