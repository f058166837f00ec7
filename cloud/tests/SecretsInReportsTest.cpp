// No credential reaches a log, a sink or an exception text: marker values are planted in every
// credential the cloud clients send (password, login ticket, storage token, access and secret
// keys, the signature made from them) and in every reply they get (tickets, keys, cookies and
// tokens in bodies and headers, of failed and of successful answers), the clients run at the
// verbose debug level with their trace on, and then the debug log file, the lines and reports
// that reached the monitor's and the service's sinks, the system log and every text of every
// exception caught are searched for the markers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "../../foundation/tests/FoundationTestUtil.h"
#include "CVExceptionReport.h"
#include "FakeService.h"
#include "FoundBucketInfo.h"
#include "HTTPTestSupport.h"
#include "LSRequest.h"
#include "S3Request.h"
#include "VXRExceptionDocument.h"
#include "VelmorDebug.h"
#include "VelmorHTTP.h"
#include "VelmorPortUnix.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"
#include "VelmorWebServices.h"

using corvane_test::FakeRequest;
using corvane_test::FakeService;

namespace {

const char kPassword[] = "PASS-MARKER-1";
const char kTicket[] = "TICKET-MARKER-2";
const char kCookie[] = "COOKIE-MARKER-3";
const char kToken[] = "TOKEN-MARKER-4";
const char kSecretKey[] = "SECRET-MARKER-5";
const char kAccountKey[] = "KEY-MARKER-6";
const char kBucketPassword[] = "BUCKETPW-MARKER-7";
const char kAccessKey[] = "ACCESS-MARKER-8";

std::string Str(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

// Every text an exception can be shown in.
std::string AllTextsOf(const CVException& e)
{
    std::string all;
    for (const CVException* current = &e; current != nullptr; current = current->nestedException) {
        all += Str(current->errorDetails) + "\n" + Str(current->headers) + "\n" + Str(current->body) + "\n" +
               Str(current->serverMessage) + "\n";
    }
    all += Str(FormatExceptionBasic(&e)) + Str(FormatExceptionFlat(ExceptionError, &e, "context", true)) +
           Str(FormatExceptionDetailed(ExceptionError, &e, "context")) + Str(ExceptionToXMLDocument(e));
    return all;
}

// The monitor's and the service's sink, and the system log, keeping everything they are given.
class Recorder : public IDebugEventSink, public IDebugServiceSink, public ISysLogWriter {
public:
    void OnDebugPrint(const char* text) override { Add(text); }
    void OnException(ExceptionType, const CVException& exception, const char* text) override
    {
        Add(std::string(text) + "\n" + AllTextsOf(exception));
        ++reports;
    }
    void OnClearException(int) override {}
    void WriteLine(const char*, int, const char* text) override { Add(text); }

    std::string All()
    {
        std::lock_guard<std::mutex> scope(lock);
        return all;
    }
    int reports = 0;

private:
    void Add(const std::string& text)
    {
        std::lock_guard<std::mutex> scope(lock);
        all += text + "\n";
    }
    std::mutex lock;
    std::string all;
};

std::string Json(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string Answer(int status, const std::string& body, const std::string& headersJson)
{
    return "{\"status\": " + std::to_string(status) + ", \"body\": " + Json(body) + ", \"headers\": " + headersJson +
           "}";
}

class SecretsInReportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostAccount, fake.HostPort().c_str());
        SetS3EndpointHost(S3ServiceAmazon, fake.HostPort().c_str());
        CVWebServices::ResetLoginFailureActivityForTesting();
        previousSleep = SetHTTPSleepFunctionForTesting(cloud_test::RecordedSleeps::Record);
        DebugSinkSetIdentityForTesting(1000, home.Path().c_str());
        SetDebugMonitorApp(&recorder);
        SetDebugService(&recorder);
        previousSysLog = SetSysLogWriter(&recorder);
        velmorDebugLevel = LEVEL_VERBOSE;
    }
    void TearDown() override
    {
        velmorDebugLevel = 3;
        SetSysLogWriter(previousSysLog);
        SetDebugService(nullptr);
        SetDebugMonitorApp(nullptr);
        SetHTTPSleepFunctionForTesting(previousSleep);
        CVWebServices::ResetLoginFailureActivityForTesting();
        SetS3EndpointHost(S3ServiceAmazon, nullptr);
        SetServiceHost(ServiceHostAccount, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    // Runs a call that may throw and keeps the texts of what it threw.
    template <typename Call> void Run(const char* what, Call call)
    {
        try {
            call();
        } catch (CVException& e) {
            caught += std::string(what) + ":\n" + AllTextsOf(e);
            ++failures;
        }
    }

    testutil::CleanDebugSink cleanSink;
    testutil::TempDir home;
    FakeService fake;
    Recorder recorder;
    ISysLogWriter* previousSysLog = nullptr;
    HTTPSleepFunction previousSleep = nullptr;
    std::string caught;
    int failures = 0;
};

}  // namespace

TEST_F(SecretsInReportsTest, NoMarkerReachesALogASinkOrAnExceptionText)
{
    const std::string cookieHeaders =
        std::string(R"([["Set-Cookie", "session=)") + kCookie + R"("], ["X-Auth-Token", ")" + kToken + R"("]])";
    const std::string otherHost = "https://localhost:" + std::to_string(fake.Port()) + "/elsewhere";
    fake.SetRoutes(
        "[{\"path\": \"/sublogin.ashx\", \"responses\": [" +
        // A good login, a refused one, and a good one whose reply cannot be read.
        Answer(200,
               std::string("<Success><LoginTicket>") + kTicket + "</LoginTicket><AccountKey type='public'>" +
                   kAccountKey + "</AccountKey></Success>",
               cookieHeaders) +
        ", " +
        Answer(403, std::string("<Error><Message>no</Message><LoginTicket>") + kTicket + "</LoginTicket></Error>",
               cookieHeaders) +
        ", " +
        Answer(200, std::string("<Success><LoginTicket>") + kTicket + "</LoginTicket><AccountKey>" + kAccountKey,
               cookieHeaders) +
        "]}, {\"path\": \"/bucketlist.ashx\", \"responses\": [" +
        // A failure whose body and headers hold the ticket, then a disk list that cannot be read.
        Answer(500, std::string("{\"error\": \"busy\", \"ticket\": \"") + kTicket + "\"}", cookieHeaders) + ", " +
        Answer(200,
               std::string("<Success><Bucket><BucketName>b</BucketName><SecretKey>") + kSecretKey +
                   "</SecretKey><BucketPassword>" + kBucketPassword + "</BucketPassword>",
               cookieHeaders) +
        "]}, {\"path\": \"/v1/AUTH_t/cont/moved\", \"status\": 307, \"headers\": {\"Location\": \"" + otherHost +
        "\"}}, {\"prefix\": \"/v1/\", \"responses\": [" +
        Answer(403, std::string("{\"error\": \"denied\", \"token\": \"") + kToken + "\"}", cookieHeaders) +
        "]}, {\"prefix\": \"/bucket/\", \"responses\": [" +
        Answer(403,
               std::string("<Error><Code>SignatureDoesNotMatch</Code><AWSAccessKeyId>") + kAccessKey +
                   "</AWSAccessKeyId><SignatureProvided>sig</SignatureProvided></Error>",
               cookieHeaders) +
        "]}]");

    // The account service: three logins and two disk lists.
    for (int i = 0; i < 3; ++i) {
        bool isSubAccount = false;
        CStr errorText;
        CVException* failure = nullptr;
        CVWebServices::GetLoginTicket("example.com", "user", kPassword, isSubAccount, nullptr, &errorText, nullptr,
                                      1700000000, false, "host", nullptr, false, 0, nullptr, nullptr, nullptr,
                                      &failure, nullptr, nullptr);
        caught += Str(errorText) + "\n";
        if (failure != nullptr) {
            caught += AllTextsOf(*failure);
            ++failures;
            delete failure;
        }
    }
    for (int i = 0; i < 2; ++i) {
        Run("disk list", [&] {
            VelmorList<FoundBucketInfo, VNullMutex>* list = CVWebServices::GetBucketList(kTicket, nullptr, false, nullptr);
            DeleteBucketList(list);
        });
    }

    // The Loftstore store with its token: a refused request and a redirect to another host.
    LSRequest store;
    store.SetLoginInfo((fake.HostPort() + "/v1/AUTH_t").c_str(), kToken, false);
    store.SetBucket("cont", false);
    Run("store", [&] { store.DeleteFile("obj"); });
    Run("store redirect", [&] { store.DeleteFile("moved"); });

    // S3 with its keys: a refused request.
    S3Request s3;
    s3.SetAccessKeys(kAccessKey, kSecretKey);
    s3.SetBucket("bucket", true);
    Run("s3", [&] { s3.DeleteFile("obj"); });

    EXPECT_EQ(7, failures) << caught;
    EXPECT_GT(recorder.reports, 0);
    std::vector<FakeRequest> signedRequests = fake.RequestsTo("/bucket/");
    ASSERT_FALSE(signedRequests.empty());
    std::string authorization = signedRequests[0].Header("authorization");
    ASSERT_EQ(0u, authorization.find(std::string("AWS ") + kAccessKey + ":")) << authorization;
    std::string signature = authorization.substr(authorization.find(':') + 1);
    EXPECT_TRUE(fake.RequestsTo("/elsewhere").empty());

    std::string debugLog = testutil::ReadFile(static_cast<const char*>(GetDebugLogPath()));
    // The trace ran: the requests show in the log, with their credentials redacted.
    EXPECT_NE(std::string::npos, debugLog.find("X-Storage-Token: [redacted]"));
    EXPECT_NE(std::string::npos, debugLog.find("Authorization: [redacted]"));
    const struct {
        const char* name;
        std::string text;
    } places[] = {{"debug log", debugLog}, {"sinks and system log", recorder.All()}, {"exceptions", caught}};
    for (const auto& place : places) {
        for (const std::string& secret : {std::string(kPassword), std::string(kTicket), std::string(kCookie),
                                          std::string(kToken), std::string(kSecretKey), std::string(kAccountKey),
                                          std::string(kBucketPassword), std::string(kAccessKey), signature}) {
            EXPECT_EQ(std::string::npos, place.text.find(secret)) << secret << " in the " << place.name;
        }
    }
}
