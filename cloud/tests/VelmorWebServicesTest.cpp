// The account web service client against a fake account service: the exact requests of every
// call (the fake answers only the exact query it expects), the replies read field by field with
// their defaults, the login's failure reporting, the signed share request, that no secret
// reaches the debug output, and that malformed or hostile replies end in a CVException.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../../foundation/tests/FoundationTestUtil.h"
#include "BucketNames.h"
#include "CVConfiguration.h"
#include "ECCKeyManager.h"
#include "FakeService.h"
#include "HTTPTestSupport.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorHTTP.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServiceHosts.h"
#include "VelmorStringUtil.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"
#include "VelmorWebServices.h"
#include "VelmorXML.h"

using corvane_test::FakeRequest;
using corvane_test::FakeService;

namespace {

// SetUp installs this key in the client, and the share request test feeds it to its own HMAC. The
// literal Authorization values in ShareHeadersAreSignedWithTheDate were computed with it too, so a
// change here needs new literals there.
const char* const kShareKey = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// "Sun, 06 Nov 1994 08:49:37 GMT"
const int64_t kShareTime = 784111777;

// Global because the clock hook takes a plain function that cannot carry state. A test that moves
// it leaves it moved for the next test in the same process, so set it before relying on it.
int64_t fakeNow = kShareTime;
// Takes effect only while installed through SetNowFunctionForTesting; TearDown puts the normal
// clock back by passing nullptr.
int64_t FakeClock()
{
    return fakeNow;
}

// Every debug line and exception report, with the report's activity number and its detailed
// form, while registered as the monitor's sink.
class RecordingSink : public IDebugEventSink {
public:
    // One OnException call, kept in parts so that a test can compare code, activity number and
    // text without parsing the formatted line in lines.
    struct Report {
        int code;
        int activity;
        std::string text;
    };
    void OnDebugPrint(const char* text) override
    {
        std::lock_guard<std::mutex> scope(lock);
        lines.push_back(text);
    }
    // Records the exception twice: as a Report for exact checks, and as the flat formatted line
    // among the debug lines. The second copy matters to the secret tests, which search All() and
    // so also see what an exception's details would print.
    void OnException(ExceptionType type, const CVException& exception, const char* text) override
    {
        std::lock_guard<std::mutex> scope(lock);
        reports.push_back(Report{static_cast<int>(exception.code), exception.exceptionActivityID, text});
        lines.push_back(std::string(static_cast<const char*>(FormatExceptionFlat(type, &exception, text, true))));
    }
    // Collects the activity numbers declared over. The login test uses the order and count here to
    // show that a success closes the open activity exactly once.
    void OnClearException(int activityId) override
    {
        std::lock_guard<std::mutex> scope(lock);
        cleared.push_back(activityId);
    }
    // Joins the lines under the lock. The newline after each one keeps a search from matching text
    // that merely straddles two neighbouring lines.
    std::string All()
    {
        std::lock_guard<std::mutex> scope(lock);
        std::string all;
        for (const std::string& line : lines) {
            all += line + "\n";
        }
        return all;
    }

    // Guards the three vectors while callbacks write them. Tests read reports and cleared directly
    // without it, which is sound only after the client call under test has returned.
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<Report> reports;
    std::vector<int> cleared;
};

// Quotes text as a JSON string for the fake's route table, so that a"b becomes "a\"b". Bytes
// outside the five handled cases pass through unchanged; bodies with arbitrary bytes therefore
// travel as body_base64 in the hostile reply test.
std::string JsonString(const std::string& text)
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
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

// A route that answers only this exact path and query.
std::string Route(const std::string& path, const std::string& body, int status = 200)
{
    // The status goes in as a bare JSON number, path and body as escaped strings. Tests that pass
    // a path with no query, such as /managebucket.ashx, rely on it answering whatever query the
    // call sends.
    return "{\"path\": " + JsonString(path) + ", \"status\": " + std::to_string(status) +
           ", \"body\": " + JsonString(body) + "}";
}

// Builds a JSON array, with the separator placed before each element but the first. An empty
// vector gives "[]", a table that answers nothing.
std::string Routes(const std::vector<std::string>& routes)
{
    std::string all = "[";
    for (size_t i = 0; i < routes.size(); ++i) {
        all += (i ? ", " : "") + routes[i];
    }
    return all + "]";
}

// Asks the same function as the client, because the value belongs to the machine running the test
// and cannot be written as a literal in the expected queries.
std::string MachineKey()
{
    return std::string(static_cast<const char*>(GetMachineKey()));
}

// Runs a call that must throw a CVException and returns it.
template <typename Call> CVException Failure(Call call)
{
    // Catches by reference and returns a copy, so the result outlives the handler. An exception of
    // another type is not caught here and fails the test through gtest.
    try {
        call();
    } catch (CVException& e) {
        return e;
    }
    // Non-fatal, since gtest's fatal checks need a function returning void. The xFailed
    // placeholder lets the caller's comparisons run on and report their own mismatches.
    ADD_FAILURE() << "no CVException";
    return CVException(xFailed);
}

// The header names of a recorded request.
std::set<std::string> HeaderNames(const FakeRequest& request)
{
    // The fake stores a header as a field with the prefix "h.", so "h.date" yields "date" here.
    // Calling rfind with position 0 tests the prefix without scanning the whole name. Being a set,
    // it shows a repeated header once.
    std::set<std::string> names;
    for (const auto& field : request.fields) {
        if (field.first.rfind("h.", 0) == 0) {
            names.insert(field.first.substr(2));
        }
    }
    return names;
}

// Computes the signature straight from OpenSSL, apart from the client's signing code, so an error
// there cannot cancel out in the comparison. The 20 bytes of SHA-1 become 28 characters, the last
// one '='.
std::string HmacSha1Base64(const std::string& key, const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), digest, &length);
    return std::string(static_cast<const char*>(Base64EncodeStr(digest, static_cast<int>(length), '=', '+', '/')));
}

// Gives each test its own fake service and recording sink, then points the client's process-wide
// settings at them. Since gtest builds a new fixture per test but the hosts, signing key, login
// activity, clock and sleep hook outlive it, SetUp must set what it needs and TearDown must undo
// it. Tests load routes into the fake, make a call and then inspect its recorded requests and the
// sink. Login() runs a login with fixed arguments and leaves its outputs in the fixture, and
// LoginPath() builds the query that same login must send.
class WebServicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Makes the fake's own certificate authority a trusted root, which has to happen before
        // the first request. TearDown withdraws it with nullptr.
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostAccount, fake.HostPort().c_str());
        // Three different relay names let the disk list test tell which default was picked for a
        // disk that names no relay of its own.
        SetServiceHost(ServiceHostRelayLoftstore, "ls-relay.test");
        SetServiceHost(ServiceHostRelayGoogle, "gs-relay.test");
        SetServiceHost(ServiceHostRelayDefault, "relay.test");
        // The open login failure activity lives beyond a single test. Without this reset a failure
        // left by an earlier test would lend its number to the first failure here.
        CVWebServices::ResetLoginFailureActivityForTesting();
        CVWebServices::SetShareSigningKey(kShareKey);
        // Retry waits are recorded instead of slept, which keeps the retry tests fast and lets
        // them check the lengths. The old function is kept for TearDown, and the record is cleared
        // because it is shared between tests.
        previousSleep = SetHTTPSleepFunctionForTesting(cloud_test::RecordedSleeps::Record);
        cloud_test::RecordedSleeps::Waits().clear();
        SetDebugMonitorApp(&sink);
    }
    void TearDown() override
    {
        // The sink is a member of the fixture, so it must be unregistered before the fixture is
        // destroyed, or a later report would call into a dead object.
        SetDebugMonitorApp(nullptr);
        SetHTTPSleepFunctionForTesting(previousSleep);
        SetNowFunctionForTesting(nullptr);
        CVWebServices::SetShareSigningKey(nullptr);
        CVWebServices::ResetLoginFailureActivityForTesting();
        // Leaves the hosts on a local port where the tests expect connections to fail, so code
        // running after this test cannot reach a stopped fake by its old port. Tests use the same
        // value to provoke a transport failure.
        for (VelmorServiceHost host :
             {ServiceHostAccount, ServiceHostRelayLoftstore, ServiceHostRelayGoogle, ServiceHostRelayDefault}) {
            SetServiceHost(host, "127.0.0.1:9");
        }
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    // A login with the usual arguments; the outputs land in the fixture.
    CStr Login(const char* user, const char* password, ECCKeyManager* keys = nullptr)
    {
        // Presets each output to a value the checks can tell from a written one, such as "unset"
        // or -1. isSubAccount starts as true because a failed login is expected to turn it to
        // false. The previous failure copy is freed here, so a pointer to it must not be kept
        // across calls.
        errorText = "";
        delete failure;
        failure = nullptr;
        reportedUser = "unset";
        userID = -1;
        accountStatus = "unchanged";
        loginInterval = -1;
        updateInterval = -1;
        isSubAccount = true;
        // The usage flags exceed 32 bits on purpose of the check: cut down to 32 bits, 5000000000
        // would show up in the query as 705032704 and the route would not match.
        return CVWebServices::GetLoginTicket("example.com", user, password, isSubAccount, nullptr, &errorText,
                                             &reportedUser, 1700000000, true, "my host", "keysource", false,
                                             5000000000LL, keys, &userID, &accountStatus, &failure, &loginInterval,
                                             &updateInterval);
    }
    std::string LoginPath(const std::string& user, const std::string& password)
    {
        // User and password must arrive already URL-encoded, as they are pasted in unchanged. The
        // parameter order is part of the expectation, because the fake compares the whole string.
        // The fixed values mirror the arguments in Login(), so the two must change together.
        return "/sublogin.ashx?hostname=example.com&username=" + user + "&password=" + password +
               "&timestamp=1700000000&reportusage=1&computername=my+host&machineid=" + MachineKey() +
               "&keyhash=ecb291764dd9550bb6fff305e540e729&productid=14&versionid=110&platformid=4&firstuse=0"
               "&usageflags=5000000000";
    }

    FakeService fake;
    testutil::CleanDebugSink cleanSink;
    RecordingSink sink;
    HTTPSleepFunction previousSleep = nullptr;

    CStr errorText, reportedUser, accountStatus;
    // Owned by the fixture: GetLoginTicket hands over a heap copy through the pointer, which the
    // next Login() or the destructor deletes.
    CVException* failure = nullptr;
    int32_t userID = 0, loginInterval = 0, updateInterval = 0;
    bool isSubAccount = false;

public:
    // Frees the copy from the last login; after a successful one the pointer is null and delete
    // does nothing.
    ~WebServicesTest() override { delete failure; }
};

// ---------------------------------------------------------------------------------------------
// Login

const char* const kUser = "a b+c@d";
// A space turns into '+', so a real '+' has to become %2b or the service would read it as a space.
// The hex digits are lower case, and the exact match depends on that.
const char* const kUserEncoded = "a+b%2bc%40d";
const char* const kPassword = "pa ss&w/rd=1";
// Holds the characters that would break the query if sent raw: '&' would start a new parameter and
// '=' would look like a separator. They go out as %26 and %3d.
const char* const kPasswordEncoded = "pa+ss%26w%2frd%3d1";

// Checks the request and the reply together: the route matches just the full expected query, so
// receiving TICKET-1 already proves that the query was right.
TEST_F(WebServicesTest, LoginSendsTheEncodedQueryAndReadsEveryField)
{
    const char* accountPrivate = "000102030405060708090a0b0c0d0e0f";
    const char* subPrivate = "0f0e0d0c0b0a09080706050403020100";
    // AccountKey says type='private', while SubAccountKey carries no such attribute and is still
    // expected to be usable for signing. "TRUE" in capitals has to be accepted for IsSubAccount.
    std::string reply = std::string("<Success><LoginTicket>TICKET-1</LoginTicket><Username>Reported</Username>") +
                        "<AccountKey type='private'>" + accountPrivate + "</AccountKey><SubAccountKey>" + subPrivate +
                        "</SubAccountKey><UserID>4711</UserID><LoginInterval>600</LoginInterval>"
                        "<UpdateCheckInterval>7200</UpdateCheckInterval><AccountStatus>trial</AccountStatus>"
                        "<IsSubAccount>TRUE</IsSubAccount></Success>";
    fake.SetRoutes(Routes({Route(LoginPath(kUserEncoded, kPasswordEncoded), reply)}));

    ECCKeyManager keys;
    EXPECT_EQ(CStr("TICKET-1"), Login(kUser, kPassword, &keys)) << static_cast<const char*>(errorText);
    EXPECT_EQ(CStr("Reported"), reportedUser);
    EXPECT_EQ(4711, userID);
    EXPECT_EQ(600, loginInterval);
    EXPECT_EQ(7200, updateInterval);
    EXPECT_EQ(CStr("trial"), accountStatus);
    EXPECT_TRUE(isSubAccount);
    EXPECT_EQ(nullptr, failure);
    // Both keys are private: the store can sign with each.
    unsigned char digest[16] = {1, 2, 3};
    // The store finds a key by its public half, so the test derives that from the private key it
    // sent. A non-empty signature shows that the private half was stored as well.
    EXPECT_FALSE(keys.Sign(digest, 16, ECCPrivateToPublic(accountPrivate)).IsEmpty());
    EXPECT_FALSE(keys.Sign(digest, 16, ECCPrivateToPublic(subPrivate)).IsEmpty());

    std::vector<FakeRequest> requests = fake.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("GET", requests[0].Get("method"));
    // No extra headers: no Authorization, no Date, no X- header.
    for (const std::string& name : HeaderNames(requests[0])) {
        EXPECT_TRUE(name == "host" || name == "user-agent" || name == "accept") << name;
    }
}

TEST_F(WebServicesTest, LoginReplyDefaults)
{
    // The computer name defaults to the host's and no key source sends an empty key hash.
    std::string path = "/sublogin.ashx?hostname=h&username=u&password=p&timestamp=-1&reportusage=0&computername=" +
                       std::string(static_cast<const char*>(
                           URLEncode(GetComputerNameUTF8(), true, true, kURLSafeCharacters, kURLHexDigitsLower))) +
                       "&machineid=" + MachineKey() +
                       "&keyhash=&productid=14&versionid=110&platformid=4&firstuse=1&usageflags=-1";
    // The client is sent just the public half derived from this key, so whatever it stores cannot
    // sign.
    const char* publicKeyOwner = "00112233445566778899aabbccddeeff";
    CStr publicKey = ECCPrivateToPublic(publicKeyOwner);
    // Leaves out UserID, LoginInterval and AccountStatus, and sends UpdateCheckInterval and
    // Username empty, so both the absent and the empty form of a field are covered.
    std::string reply = "<Success><LoginTicket>T</LoginTicket><AccountKey>" +
                        std::string(static_cast<const char*>(publicKey)) +
                        "</AccountKey><UpdateCheckInterval></UpdateCheckInterval><Username></Username>"
                        "<IsSubAccount>yes</IsSubAccount></Success>";
    // The expected path has timestamp=-1 although the call below passes 0xFFFFFFFF: 4294967295
    // read as a signed 32-bit number is -1. The usage flags are -1 already when passed in.
    fake.SetRoutes(Routes({Route(path, reply)}));

    ECCKeyManager keys;
    bool sub = true;
    CStr reported = "x", status = "kept";
    int32_t id = -1, login = -1, update = -1;
    CStr ticket =
        CVWebServices::GetLoginTicket("h", "u", "p", sub, nullptr, nullptr, &reported, 0xFFFFFFFFLL, false, nullptr,
                                      nullptr, true, -1, &keys, &id, &status, nullptr, &login, &update);
    EXPECT_EQ(CStr("T"), ticket);
    // An empty Username in the reply falls back to the name the login was made with.
    EXPECT_EQ(CStr("u"), reported);
    EXPECT_EQ(0, id);
    // LoginInterval is absent from the reply and UpdateCheckInterval is present without text; both
    // must end in their defaults, not in 0 as UserID does.
    EXPECT_EQ(43000, login);
    EXPECT_EQ(86400, update);
    // With no AccountStatus element the caller's variable is left as it was, so callers have to
    // initialise it themselves.
    EXPECT_EQ(CStr("kept"), status);
    // "yes" does not count as true, unlike the "TRUE" of the previous test.
    EXPECT_FALSE(sub);
    // Without a "type" attribute the account key is a public key: stored, but it cannot sign.
    EXPECT_TRUE(keys.IsPublicKeyRecognized(publicKey));
    unsigned char digest[16] = {};
    // A key known only by its public half makes Sign throw; it does not return an empty signature.
    EXPECT_THROW(keys.Sign(digest, 16, publicKey), CVException);
}

TEST_F(WebServicesTest, LoginFailuresShareOneActivityUntilALoginSucceeds)
{
    std::string errorBody = "<Error><Code>BadPassword</Code><Message>Wrong password.</Message></Error>";
    // The two routes differ just in the password, so the choice between failure and success comes
    // from the query alone.
    fake.SetRoutes(Routes({Route(LoginPath("u", "bad"), errorBody, 403),
                           Route(LoginPath("u", "good"), "<Success><LoginTicket>T</LoginTicket></Success>")}));

    EXPECT_TRUE(Login("u", "bad").IsEmpty());
    EXPECT_EQ(CStr("Wrong password."), errorText);
    ASSERT_NE(nullptr, failure);
    EXPECT_EQ(xAccountLoginFailed, failure->code);
    EXPECT_EQ(403, failure->resultCode);
    // Copied out as a number because the next Login() deletes the failure object it came from.
    int first = failure->exceptionActivityID;
    EXPECT_NE(0, first);
    EXPECT_EQ(first, CVWebServices::GetLoginFailureActivityForTesting());

    EXPECT_TRUE(Login("u", "bad").IsEmpty());
    ASSERT_NE(nullptr, failure);
    EXPECT_EQ(first, failure->exceptionActivityID);
    // Sharing an activity does not merge the reports: two failed logins give two reports carrying
    // the same number.
    ASSERT_EQ(2u, sink.reports.size());
    for (const RecordingSink::Report& report : sink.reports) {
        EXPECT_EQ(xAccountLoginFailed, report.code);
        EXPECT_EQ(first, report.activity);
        EXPECT_EQ("Error attempting to log in", report.text);
    }
    EXPECT_TRUE(sink.cleared.empty());

    EXPECT_EQ(CStr("T"), Login("u", "good"));
    // Success clears the one activity that both failures shared, hence a single entry with the
    // first number. The stored number then returns to 0, meaning none is open, and the next
    // failure has to draw a new one.
    EXPECT_EQ(std::vector<int>{first}, sink.cleared);
    EXPECT_EQ(0, CVWebServices::GetLoginFailureActivityForTesting());

    EXPECT_TRUE(Login("u", "bad").IsEmpty());
    ASSERT_NE(nullptr, failure);
    EXPECT_NE(first, failure->exceptionActivityID);
}

TEST_F(WebServicesTest, LoginFailureKinds)
{
    // One failing login: the routes the fake serves, the credentials, the expected exception code
    // and how many requests may reach the fake. Missing credentials expect 0, since that login is
    // refused before a connection is made.
    struct Case {
        const char* name;
        std::string routes;
        const char* user;
        const char* password;
        int code;
        int requests;
    };
    std::string path = LoginPath("u", "p");
    // Note the split between the codes: a body that is not XML counts as xHTTPBadResult, while
    // well-formed XML without the expected root or ticket is xXMLParseFailed. The last case serves
    // a route for another password; if it ever logged in, the fake's exact matching, on which the
    // other tests lean, would be void.
    std::vector<Case> cases = {
        {"missing user and password", "[]", "", nullptr, xMissingLoginInformation, 0},
        {"server error", Routes({Route(path, "oops", 500)}), "u", "p", xHTTPBadResult, 1},
        {"reply not XML", Routes({Route(path, "not xml <<<")}), "u", "p", xHTTPBadResult, 1},
        {"reply without a ticket", Routes({Route(path, "<Success><UserID>1</UserID></Success>")}), "u", "p",
         xXMLParseFailed, 1},
        {"reply with another root", Routes({Route(path, "<Failure><LoginTicket>T</LoginTicket></Failure>")}), "u", "p",
         xXMLParseFailed, 1},
        {"wrong query", Routes({Route(LoginPath("u", "other"), "<Success><LoginTicket>T</LoginTicket></Success>")}),
         "u", "p", xHTTPBadResult, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.SetRoutes(c.routes);
        // Requests pile up in the fake across calls, so they are cleared to make the count below
        // belong to this case alone.
        fake.ClearRequests();
        EXPECT_TRUE(Login(c.user, c.password).IsEmpty());
        ASSERT_NE(nullptr, failure);
        EXPECT_EQ(c.code, failure->code);
        EXPECT_FALSE(errorText.IsEmpty());
        // Login() set this to true beforehand, so false shows that the call resets it even when it
        // stops before sending. The reported user, in contrast, is left untouched.
        EXPECT_FALSE(isSubAccount);
        EXPECT_EQ(CStr("unset"), reportedUser);
        EXPECT_EQ(c.requests, static_cast<int>(fake.Requests().size()));
    }
    fake.SetRoutes("[]");
    Login("", "");
    EXPECT_EQ(CStr("xMissingLoginInformation - Attempting to login with missing field(s): 0 0 0.  Please contact "
                   "Corvane Support."),
              errorText);

    // A transport failure is a failed login too, not an exception; without errorText no copy.
    SetServiceHost(ServiceHostAccount, "127.0.0.1:9");
    bool sub = true;
    CVException* copy = nullptr;
    EXPECT_TRUE(CVWebServices::GetLoginTicket("h", "u", "p", sub, nullptr, nullptr, nullptr, 0, false, "c", nullptr,
                                              false, 0, nullptr, nullptr, nullptr, &copy, nullptr, nullptr)
                    .IsEmpty());
    EXPECT_EQ(nullptr, copy);
    EXPECT_FALSE(sub);
}

TEST_F(WebServicesTest, NoSecretInTheDebugOutputOfALoginAtLevel5)
{
    testutil::TempDir home;
    // Sends the debug log file into a temporary directory, so the search below reads the output of
    // this test and nothing lands in a real home directory.
    DebugSinkSetIdentityForTesting(1000, home.Path().c_str());
    // TearDown does not restore the level, so it is lowered by hand further down. Keep fatal
    // ASSERT checks out of the stretch between, as they would return early and leave it raised for
    // later tests.
    velmorDebugLevel = 5;
    const char* accountPrivate = "000102030405060708090a0b0c0d0e0f";
    // The reply holds two secrets, the ticket and the private key, and the passwords travel in the
    // query. Together they cover what could leak from either direction.
    std::string good = std::string("<Success><LoginTicket>TICKET-SECRET-77</LoginTicket><AccountKey type='private'>") +
                       accountPrivate + "</AccountKey></Success>";
    fake.SetRoutes(Routes({Route(LoginPath("user", "PASSWORD-SECRET-55"), good),
                           Route(LoginPath("user", "WRONG-SECRET-66"), "<Error><Message>no</Message></Error>", 403)}));

    ECCKeyManager keys;
    EXPECT_EQ(CStr("TICKET-SECRET-77"), Login("user", "PASSWORD-SECRET-55", &keys));
    EXPECT_TRUE(Login("user", "WRONG-SECRET-66").IsEmpty());
    // A failure of the transport as well: its report holds the host, not the query.
    SetServiceHost(ServiceHostAccount, "127.0.0.1:9");
    EXPECT_TRUE(Login("user", "PASSWORD-SECRET-55").IsEmpty());
    velmorDebugLevel = 3;

    // Looks at both outlets, the monitor's sink and the log file, because a line could reach one
    // without the other.
    std::string output = sink.All() + testutil::ReadFile(static_cast<const char*>(GetDebugLogPath()));
    EXPECT_FALSE(output.empty());
    // Without this and the check for empty output, the search for secrets would also pass if
    // logging had recorded nothing.
    EXPECT_NE(std::string::npos, output.find("Error attempting to log in"));
    for (const char* secret : {"PASSWORD-SECRET-55", "WRONG-SECRET-66", "TICKET-SECRET-77", accountPrivate}) {
        EXPECT_EQ(std::string::npos, output.find(secret)) << secret;
    }
}

// ---------------------------------------------------------------------------------------------
// Online disks

const char* const kListPath = "/bucketlist.ashx?loginticket=T%2bK%2f1&personalaws=1";

// Six Bucket elements of which five must survive, since "floppy" is dropped. The survivors keep
// their order, so the test's items 0 to 4 are lscv2-us-Docs, plain, lscv2-eu-Pics, g and own.
std::string DiskList()
{
    return "<Success>"
           // Every field given.
           "<Bucket><BucketName>lscv2-us-Docs</BucketName><AccessKey>AK1</AccessKey><SecretKey>SK1</SecretKey>"
           "<AccountType>loftstore</AccountType><AccountName>Main</AccountName><ShuffleBucket>lscv2-us-Docs2"
           "</ShuffleBucket><BucketPassword>pw</BucketPassword><Access>1</Access><BucketID>77</BucketID>"
           "<LegacyDecryptionKeys>a,,b</LegacyDecryptionKeys><DisabledFeatures>-3</DisabledFeatures>"
           "<PlusServer>plus9.test</PlusServer><BackupVaultActionRequired>2</BackupVaultActionRequired></Bucket>"
           // An account type outside the table: skipped.
           "<Bucket><BucketName>x</BucketName><AccessKey>A</AccessKey><SecretKey>S</SecretKey>"
           "<AccountType>floppy</AccountType></Bucket>"
           // Another element: ignored.
           "<Note>hello</Note>"
           // The least a disk can say: maker-managed storage, default relay.
           "<Bucket><BucketName>plain</BucketName><AccessKey>AK2</AccessKey><SecretKey>SK2</SecretKey></Bucket>"
           "<Bucket><BucketName>lscv2-eu-Pics</BucketName><AccessKey>AK3</AccessKey><SecretKey>SK3</SecretKey>"
           "<AccountType>loftstore</AccountType><Access></Access></Bucket>"
           "<Bucket><BucketName>g</BucketName><AccessKey>AK4</AccessKey><SecretKey>SK4</SecretKey>"
           "<AccountType>googles3</AccountType><PlusServer></PlusServer></Bucket>"
           "<Bucket><BucketName>own</BucketName><AccessKey>AK5</AccessKey><SecretKey>SK5</SecretKey>"
           "<AccountType>s3personal</AccountType><AccountType>ignored</AccountType></Bucket>"
           "</Success>";
}

// Follows the list's own links and returns borrowed pointers. The list keeps ownership, so the
// vector is valid only as long as the list lives.
std::vector<FoundBucketInfo*> Items(VelmorList<FoundBucketInfo, VNullMutex>* list)
{
    std::vector<FoundBucketInfo*> items;
    for (FoundBucketInfo* item = list->GetFirst(); item != nullptr; item = item->m_Next[0]) {
        items.push_back(item);
    }
    return items;
}

// Frees a list through DeleteBucketList, also when a fatal check leaves the test early.
struct BucketListDeleter {
    void operator()(VelmorList<FoundBucketInfo, VNullMutex>* list) const { DeleteBucketList(list); }
};
typedef std::unique_ptr<VelmorList<FoundBucketInfo, VNullMutex>, BucketListDeleter> BucketListPtr;

TEST_F(WebServicesTest, DiskListReadsEveryField)
{
    fake.SetRoutes(Routes({Route(std::string(kListPath) + "&getsecretkey=a&b", DiskList())}));
    // The third argument becomes personalaws=1. The retry test passes false and gets
    // personalaws=0, and with a null last argument getsecretkey disappears from its query.
    BucketListPtr list(CVWebServices::GetBucketList("T+K/1", nullptr, true, "a&b"));
    std::vector<FoundBucketInfo*> items = Items(list.get());
    ASSERT_EQ(5u, items.size());

    const FoundBucketInfo& full = *items[0];
    EXPECT_EQ(CStr("lscv2-us-Docs"), full.fileName);
    EXPECT_EQ(CStr("AK1"), full.accessKey);
    EXPECT_EQ(CStr("SK1"), full.secretKey);
    EXPECT_EQ(BucketAccountLoftstore, full.accountType);
    EXPECT_EQ(3, full.type);
    // The shown name is the bucket name without its "lscv2-us-" prefix.
    EXPECT_EQ(CStr("Docs"), full.displayName);
    EXPECT_EQ(CStr("Main"), full.accountNickname);
    EXPECT_EQ(CStr("lscv2-us-Docs2"), full.shuffleBucket);
    EXPECT_EQ(CStr("pw"), full.password);
    EXPECT_EQ(1, full.access);
    EXPECT_EQ(77, full.backendBucketID);
    // The reply lists "a,,b": the empty piece between the commas is dropped, leaving two keys.
    ASSERT_EQ(2, full.decryptionKeys.Count());
    EXPECT_EQ(CStr("a"), *full.decryptionKeys.GetAt(0));
    EXPECT_EQ(CStr("b"), *full.decryptionKeys.GetAt(1));
    EXPECT_EQ(CStr("plus9.test"), full.plusServer);
    EXPECT_EQ(2, full.backupVaultActionRequired);

    // A freshly built record supplies the expected defaults, so the test still holds if the
    // initial value of access or backupVaultActionRequired changes.
    FoundBucketInfo defaults;
    const FoundBucketInfo& plain = *items[1];
    EXPECT_EQ(CStr("plain"), plain.fileName);
    // A missing AccountType means managed S3 storage and keeps the disk, whereas an unknown one
    // drops it.
    EXPECT_EQ(BucketAccountManagedS3, plain.accountType);
    EXPECT_EQ(CStr(""), plain.accountNickname);
    EXPECT_EQ(defaults.access, plain.access);
    EXPECT_EQ(0, plain.backendBucketID);
    EXPECT_EQ(0, plain.decryptionKeys.Count());
    EXPECT_EQ(CStr("relay.test"), plain.plusServer);
    EXPECT_EQ(defaults.backupVaultActionRequired, plain.backupVaultActionRequired);

    EXPECT_EQ(CStr("ls-relay.test"), items[2]->plusServer);
    EXPECT_EQ(defaults.access, items[2]->access);  // a number without text counts as absent
    EXPECT_EQ(BucketAccountGoogle, items[3]->accountType);
    EXPECT_EQ(CStr(""), items[3]->plusServer);  // present but empty: no default
    // This disk has two AccountType elements and the first must win. Taking the second, "ignored",
    // would give a type outside the table and lose the disk.
    EXPECT_EQ(BucketAccountOwnS3, items[4]->accountType);
    EXPECT_EQ(CStr("relay.test"), items[4]->plusServer);

    // Whatever a listed disk says, every feature but the backup is off.
    for (FoundBucketInfo* item : items) {
        // In two's complement -9 has every bit set except the one worth 8. The first disk asked
        // for -3 in its reply, so GetBucketList must overwrite the field after reading the record.
        EXPECT_EQ(-9, item->disabledFeatures);
    }
    std::vector<FakeRequest> requests = fake.Requests();
    ASSERT_EQ(1u, requests.size());
    for (const std::string& name : HeaderNames(requests[0])) {
        EXPECT_TRUE(name == "host" || name == "user-agent" || name == "accept") << name;
    }
}

TEST_F(WebServicesTest, DiskRecordFromXML)
{
    struct Case {
        const char* name;
        const char* xml;
        int code;  // 0: a record
        const char* message;
    };
    // The last case shows how odd numbers are read: values beyond 32 bits are clamped to the
    // nearest limit, "12abc" gives its leading 12 and "x" gives 0. A negative vault action,
    // though, is refused with an assertion failure.
    const Case cases[] = {
        {"no secret key", "<Bucket><BucketName>b</BucketName><AccessKey>a</AccessKey></Bucket>", xXMLParseFailed,
         "Missing required element"},
        {"empty access key", "<Bucket><BucketName>b</BucketName><AccessKey/><SecretKey>s</SecretKey></Bucket>",
         xXMLParseFailed, "Missing required element"},
        {"negative vault action",
         "<Bucket><BucketName>b</BucketName><AccessKey>a</AccessKey><SecretKey>s</SecretKey>"
         "<BackupVaultActionRequired>-1</BackupVaultActionRequired></Bucket>",
         xAssertFailed, "0 <= bvv"},
        {"outsized and odd numbers",
         "<Bucket><BucketName>b</BucketName><AccessKey>a</AccessKey><SecretKey>s</SecretKey>"
         "<BucketID>99999999999999999999999</BucketID><Access>12abc</Access><DisabledFeatures>-99999999999999"
         "</DisabledFeatures><BackupVaultActionRequired>x</BackupVaultActionRequired></Bucket>",
         0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VXMLDoc document;
        ASSERT_EQ(1, document.ParseDocument(c.xml, false));
        if (c.code != 0) {
            CVException e = Failure([&] { CVWebServices::CreateBucketInfoFromXML(document.GetRootElement()); });
            EXPECT_EQ(c.code, e.code);
            EXPECT_EQ(CStr(c.message), e.errorDetails);
            continue;
        }
        // The caller owns the returned record, hence the unique_ptr.
        std::unique_ptr<FoundBucketInfo> info(CVWebServices::CreateBucketInfoFromXML(document.GetRootElement()));
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(INT32_MAX, info->backendBucketID);
        EXPECT_EQ(12, info->access);
        EXPECT_EQ(INT32_MIN, info->disabledFeatures);
        EXPECT_EQ(0, info->backupVaultActionRequired);
    }

    // Twenty-five keys: the twentieth takes the rest of the text.
    std::string keys;
    // Builds "1,2,3" and so on up to 25, more than the twenty entries a record takes.
    for (int i = 1; i <= 25; ++i) {
        keys += (i > 1 ? "," : "") + std::to_string(i);
    }
    std::string xml = "<Bucket><BucketName>b</BucketName><AccessKey>a</AccessKey><SecretKey>s</SecretKey>"
                      "<LegacyDecryptionKeys>" +
                      keys + "</LegacyDecryptionKeys></Bucket>";
    VXMLDoc document;
    ASSERT_EQ(1, document.ParseDocument(xml.c_str(), false));
    std::unique_ptr<FoundBucketInfo> info(CVWebServices::CreateBucketInfoFromXML(document.GetRootElement()));
    // Nineteen commas are used for splitting and the remainder stays whole, so index 18 holds "19"
    // and index 19 holds "20,21,22,23,24,25". Nothing of the text is lost.
    ASSERT_EQ(20, info->decryptionKeys.Count());
    EXPECT_EQ(CStr("19"), *info->decryptionKeys.GetAt(18));
    EXPECT_EQ(CStr("20,21,22,23,24,25"), *info->decryptionKeys.GetAt(19));
}

TEST_F(WebServicesTest, DiskListRetriesTransportFailuresOnly)
{
    std::string drop = "{\"drop\": \"reset\"}";
    std::string good = "{\"body\": \"<Success/>\"}";
    // The responses are served in order: three dropped connections, then a good reply for the
    // fourth request.
    fake.SetRoutes("[{\"path\": \"/bucketlist.ashx\", \"responses\": [" + drop + ", " + drop + ", " + drop + ", " +
                   good + "]}]");
    BucketListPtr list(CVWebServices::GetBucketList("T", nullptr, false, nullptr));
    // A Success element without disks gives an empty list, not an error or a null pointer.
    EXPECT_EQ(0, list->Count());
    // One wait comes before each of the three retries, with no growth in length.
    EXPECT_EQ((std::vector<unsigned>{1000, 1000, 1000}), cloud_test::RecordedSleeps::Waits());
    EXPECT_EQ("/bucketlist.ashx?loginticket=T&personalaws=0", fake.Requests()[3].Get("path"));

    // The fourth transport failure propagates.
    cloud_test::RecordedSleeps::Waits().clear();
    fake.ClearRequests();
    fake.SetRoutes("[{\"path\": \"/bucketlist.ashx\", \"drop\": \"reset\"}]");
    CVException e = Failure([] { CVWebServices::GetBucketList("T", nullptr, false, nullptr); });
    EXPECT_TRUE(e.IsConnectionException());
    // One first attempt plus three retries make four requests, with three waits between them and
    // none after the last failure.
    EXPECT_EQ(4u, fake.Requests().size());
    EXPECT_EQ(3u, cloud_test::RecordedSleeps::Waits().size());

    // An error status is not retried.
    fake.ClearRequests();
    fake.SetRoutes("[{\"path\": \"/bucketlist.ashx\", \"status\": 503, \"body\": \"busy\"}]");
    e = Failure([] { CVWebServices::GetBucketList("T", nullptr, false, nullptr); });
    EXPECT_EQ(xHTTPBadResult, e.code);
    EXPECT_EQ(503, e.resultCode);
    // For an error status the body is kept in the exception, in contrast to the parse failure of a
    // 200 reply in the next test.
    EXPECT_EQ(CStr("busy"), e.body);
    EXPECT_EQ(1u, fake.Requests().size());
}

TEST_F(WebServicesTest, CreateDeleteAndPingSendWhatTheServiceExpects)
{
    // The replied name differs from the requested "New Disk/x" on purpose of the check below: the
    // record must be built from the reply, not from the arguments.
    const char* reply = "<Bucket><BucketName>lscv2-eu-New Disk</BucketName><AccessKey>A</AccessKey>"
                        "<SecretKey>S</SecretKey><AccountType>loftstore</AccountType>"
                        "<DisabledFeatures>-3</DisabledFeatures></Bucket>";
    struct Case {
        int accountType;
        int location;
        const char* query;
    };
    // The third case passes a location outside the known ones, 7, which falls back to "us". The
    // fourth shows that a request for own S3 storage is sent as s3managed.
    const Case cases[] = {
        {BucketAccountLoftstore, BucketLocationEU, "buckettype=loftstore&location=eu"},
        {BucketAccountGoogle, BucketLocationUS, "buckettype=googles3&location=us"},
        {BucketAccountManagedS3, 7, "buckettype=s3managed&location=us"},
        {BucketAccountOwnS3, BucketLocationEU, "buckettype=s3managed&location=eu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        fake.SetRoutes(Routes({Route(std::string("/managebucket.ashx?request=createbucket&loginticket=T%2b1"
                                                 "&bucketname=New+Disk%2fx&") +
                                         c.query,
                                     reply)}));
        std::unique_ptr<FoundBucketInfo> info(
            CVWebServices::CreateBucket("T+1", "New Disk/x", c.accountType, c.location, nullptr));
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(CStr("lscv2-eu-New Disk"), info->fileName);
        EXPECT_EQ(-3, info->disabledFeatures);  // kept as given here
    }

    // A reply of an unknown account type gives no record; another root is a parse failure.
    fake.SetRoutes(Routes({Route("/managebucket.ashx",
                                 "<Bucket><BucketName>b</BucketName><AccessKey>A</AccessKey><SecretKey>S</SecretKey>"
                                 "<AccountType>tape</AccountType></Bucket>")}));
    // Null is a normal result here, so a caller has to check the pointer as well as catch
    // exceptions.
    EXPECT_EQ(nullptr, CVWebServices::CreateBucket("T", "b", 1, 0, nullptr));
    fake.SetRoutes(Routes({Route("/managebucket.ashx", "<Success/>")}));
    CVException e = Failure([] { CVWebServices::CreateBucket("T", "b", 1, 0, nullptr); });
    EXPECT_EQ(xXMLParseFailed, e.code);
    // A successful reply is the service's answer itself (it may hold keys): it is not kept.
    EXPECT_EQ(200, e.resultCode);
    EXPECT_TRUE(e.body.IsEmpty());
    // Compares the first 43 characters, the length of this text, since further details may follow
    // it.
    EXPECT_EQ(0, strncmp(e.errorDetails, "Failed to parse create online disk response", 43));

    // Deletion: the body is not read, an error status fails.
    fake.SetRoutes(
        Routes({Route("/managebucket.ashx?request=deletebucket&loginticket=T%261&bucketname=a%3db", "not even XML")}));
    // The '&' in the ticket and the '=' in the name have to be encoded, or the service would see
    // an extra parameter. Returning without an exception is the whole check.
    CVWebServices::DeleteBucket("T&1", "a=b", nullptr);
    fake.SetRoutes(Routes({Route("/managebucket.ashx", "gone", 404)}));
    e = Failure([] { CVWebServices::DeleteBucket("T", "b", nullptr); });
    EXPECT_EQ(xHTTPBadResult, e.code);
    EXPECT_EQ(404, e.resultCode);

    // The replacement notice: the exact query, and a failure never escapes.
    fake.ClearRequests();
    fake.SetRoutes(Routes({Route("/api/bucketping", "whatever", 500)}));
    CVWebServices::ShufflePingback("T 1", "b/c", nullptr);
    std::vector<FakeRequest> requests = fake.Requests();
    ASSERT_EQ(1u, requests.size());
    // This address spells its parameters with underscores and adds the machine key, unlike the
    // .ashx calls above.
    EXPECT_EQ("/api/bucketping?login_ticket=T+1&bucket_name=b%2fc&machine_id=" + MachineKey(), requests[0].Get("path"));
    for (const std::string& name : HeaderNames(requests[0])) {
        EXPECT_TRUE(name == "host" || name == "user-agent" || name == "accept") << name;
    }
    SetServiceHost(ServiceHostAccount, "127.0.0.1:9");
    CVWebServices::ShufflePingback("T", "b", nullptr);
    // Fatal, because back() on an empty vector is undefined. The report is the one trace a failed
    // notice leaves, as the call itself returns normally.
    ASSERT_FALSE(sink.reports.empty());
    EXPECT_EQ("Error notifying pingback about shuffle", sink.reports.back().text);
}

// ---------------------------------------------------------------------------------------------
// Storage accounts

TEST_F(WebServicesTest, StorageAccounts)
{
    // The two put routes answer with an empty body, so success there rests on the status alone.
    // The get route mixes in an unrelated Other element, which has to be ignored.
    fake.SetRoutes(Routes({
        Route("/manageawsaccount.ashx?request=put&loginticket=T&nickname=My+S3&accesskey=AK%2f1&secretkey=s%2bk", ""),
        Route("/manageawsaccount.ashx?request=put&loginticket=T&nickname=n&accesskey=a", ""),
        Route("/manageawsaccount.ashx?loginticket=T&request=get",
              "<Success><AwsAccounts><AwsAccount><Nickname>one</Nickname><AccessKey>A1</AccessKey>"
              "<HasSecretKey>1</HasSecretKey></AwsAccount><Other/><AwsAccount><Nickname>two</Nickname>"
              "<AccessKey/><HasSecretKey>true</HasSecretKey></AwsAccount><AwsAccount><Nickname/>"
              "<AccessKey>A3</AccessKey><HasSecretKey/></AwsAccount></AwsAccounts></Success>"),
    }));
    CVWebServices::AddUpdateAwsAccount("T", "My S3", "AK/1", "s+k", nullptr);
    CVWebServices::AddUpdateAwsAccount("T", "n", "a", nullptr, nullptr);
    // An empty secret key must behave like the null one in the line before, so both calls match
    // the same route.
    CVWebServices::AddUpdateAwsAccount("T", "n", "a", "", nullptr);

    FoundAwsAccountList* list = CVWebServices::GetAwsAccounts("T", nullptr);
    // Fatal, since the steps below follow two links without testing for null.
    ASSERT_EQ(3, list->Count());
    FoundAwsAccountInfo* one = list->GetFirst();
    FoundAwsAccountInfo* two = one->m_Next[0];
    FoundAwsAccountInfo* three = two->m_Next[0];
    EXPECT_EQ(CStr("one"), one->nickname);
    EXPECT_EQ(CStr("A1"), one->accessKey);
    EXPECT_TRUE(one->hasSecretKey);
    EXPECT_EQ(CStr(""), two->accessKey);
    // HasSecretKey is true for "1", while the word "true" is not recognised; that differs from
    // IsSubAccount in the login reply. An empty element gives false.
    EXPECT_FALSE(two->hasSecretKey);
    EXPECT_EQ(CStr(""), three->nickname);
    EXPECT_FALSE(three->hasSecretKey);
    DeleteAwsAccountList(list);
    // The delete function takes the pointer by reference and sets it to null.
    EXPECT_EQ(nullptr, list);

    struct Case {
        const char* body;
        int code;
        const char* message;
    };
    // A null message means that just the code is compared. In the last case one account lacking
    // HasSecretKey fails the entire list, including the good account before it: the element may be
    // empty but must be present.
    const Case cases[] = {
        {"<<<", xXMLParseFailed, "Failed to parse get online disk list response"},
        {"<Success><Other/></Success>", xXMLParseFailed, nullptr},
        {"<Success><AwsAccounts><AwsAccount><Nickname>a</Nickname><AccessKey>b</AccessKey><HasSecretKey>1"
         "</HasSecretKey></AwsAccount><AwsAccount><Nickname>c</Nickname><AccessKey>d</AccessKey></AwsAccount>"
         "</AwsAccounts></Success>",
         xXMLParseFailed, "Missing required element"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        fake.SetRoutes(Routes({Route("/manageawsaccount.ashx", c.body)}));
        CVException e = Failure([] { CVWebServices::GetAwsAccounts("T", ""); });
        EXPECT_EQ(c.code, e.code);
        if (c.message != nullptr) {
            EXPECT_EQ(0, strncmp(e.errorDetails, c.message, strlen(c.message))) << e.errorDetails;
        }
    }
    fake.SetRoutes(Routes({Route("/manageawsaccount.ashx", "no", 401)}));
    EXPECT_EQ(xHTTPBadResult, Failure([] { CVWebServices::AddUpdateAwsAccount("T", "n", "a", "s", nullptr); }).code);

    // The fake was not cleared during this test, so the record begins with the three put calls,
    // and index 2 is the one with the empty secret key.
    std::vector<FakeRequest> requests = fake.Requests();
    ASSERT_GE(requests.size(), 3u);
    // The empty secret key sends no parameter at all (the route would not have matched).
    EXPECT_EQ("/manageawsaccount.ashx?request=put&loginticket=T&nickname=n&accesskey=a", requests[2].Get("path"));
    for (const FakeRequest& request : requests) {
        for (const std::string& name : HeaderNames(request)) {
            EXPECT_TRUE(name == "host" || name == "user-agent" || name == "accept") << name;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// File sharing

const char* const kShareReply = "<shares><filename>a b.jpg</filename><fullpath>/Photos/a b.jpg</fullpath>"
                                "<linksCount>2</linksCount>"
                                "<links><link>https://s.test/1</link><expirationdate>12/31/2030</expirationdate>"
                                "<memo>first</memo><status>active</status></links>"
                                "<links><link>https://s.test/2</link><expirationdate/><memo/><status>gone</status>"
                                "</links></shares>";

TEST_F(WebServicesTest, ShareHeadersAreSignedWithTheDate)
{
    // A fixed clock makes the Date header, and with it the signature, repeatable, so both can be
    // compared with literals.
    SetNowFunctionForTesting(FakeClock);
    fakeNow = kShareTime;
    CStr headers = CVWebServices::GetPublishFileHeaders("TICKET-42", "/Photos/a b.jpg", "/home/u/a b.jpg", "a b.jpg");
    EXPECT_EQ(CStr("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                   "X-File-Display-Name: a b.jpg\r\n"
                   "X-Local-File-Path: /home/u/a b.jpg\r\n"
                   "X-Network-File-Path: /Photos/a b.jpg\r\n"
                   "X-Login-Ticket: TICKET-42\r\n"
                   "Authorization: hCTRF9QEhsXuXLLNTzIXNCXIwjM=\r\n"
                   "Content-Type: text/xml\r\n"),
              headers);
    // One second later the Date header reads 08:49:38. Nothing else changed, so a different
    // signature proves that the date is part of what is signed.
    fakeNow = kShareTime + 1;
    headers = CVWebServices::GetPublishFileHeaders("TICKET-42", "/Photos/a b.jpg", "/home/u/a b.jpg", "a b.jpg");
    EXPECT_NE(nullptr, strstr(headers, "Authorization: UgDDw3L2sZ13w3B5PgpMhZFyaKc=\r\n"));

    // No key set, or a line break that would end a header early: refused before anything is sent.
    EXPECT_EQ(xInvalidFilename,
              Failure([] { CVWebServices::GetPublishFileHeaders("T", "/a\r\nX-Evil: 1", "/l", "a"); }).code);
    EXPECT_EQ(xInvalidFilename, Failure([] { CVWebServices::GetPublishFileHeaders("T", "/a", "/l", "a\nb"); }).code);
    // An empty string removes the key, as the nullptr in TearDown does. Building headers and
    // publishing must both refuse to go on without one.
    CVWebServices::SetShareSigningKey("");
    EXPECT_FALSE(CVWebServices::HasShareSigningKey());
    EXPECT_EQ(xInvalidSettingsData, Failure([] { CVWebServices::GetPublishFileHeaders("T", "/a", "/l", "a"); }).code);
    EXPECT_EQ(xInvalidSettingsData,
              Failure([] { CVWebServices::PublishFile("T", "1/1/2030", "/a", "/l", "a", nullptr); }).code);
    EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(WebServicesTest, ShareRequestCarriesTheSignatureAndNoSecretIsLogged)
{
    testutil::TempDir home;
    DebugSinkSetIdentityForTesting(1000, home.Path().c_str());
    velmorDebugLevel = 5;
    fake.SetRoutes(
        Routes({Route("/backend/Shares.ashx?action=createfileshare&expirationdate=12/31/2030", kShareReply)}));
    std::unique_ptr<PublishedFileInfo> info(CVWebServices::PublishFile(
        "TICKET-SECRET-9", "12/31/2030", "/Photos/a b.jpg", "/home/u/a b.jpg", "a b.jpg", nullptr));
    velmorDebugLevel = 3;
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(CStr("a b.jpg"), info->fileName);
    EXPECT_EQ(CStr("/Photos/a b.jpg"), info->fullPath);
    // The reply has no field for the local path, and the path passed to the call is not copied
    // into the result.
    EXPECT_EQ(CStr(""), info->localPath);
    ASSERT_EQ(2, info->links.Count());
    PublishedFileLinkInfo* first = info->links.GetFirst();
    PublishedFileLinkInfo* second = first->m_Next[0];
    EXPECT_EQ(CStr("https://s.test/1"), first->link);
    EXPECT_EQ(CStr("12/31/2030"), first->expirationDate);
    EXPECT_EQ(CStr("first"), first->memo);
    EXPECT_EQ(CStr("active"), first->status);
    EXPECT_EQ(CStr("https://s.test/2"), second->link);
    EXPECT_EQ(CStr("gone"), second->status);

    // The service checks the signature over ticket, network path and date with the shared key.
    std::vector<FakeRequest> requests = fake.Requests();
    ASSERT_EQ(1u, requests.size());
    const FakeRequest& request = requests[0];
    EXPECT_EQ("TICKET-SECRET-9", request.Header("x-login-ticket"));
    EXPECT_EQ("/Photos/a b.jpg", request.Header("x-network-file-path"));
    EXPECT_EQ("/home/u/a b.jpg", request.Header("x-local-file-path"));
    EXPECT_EQ("a b.jpg", request.Header("x-file-display-name"));
    EXPECT_EQ("text/xml", request.Header("content-type"));
    std::string date = request.Header("date");
    // This test runs on the real clock, so the header can only be checked to lie within 60 seconds
    // of now. Its exact text is then reused for the signature, which avoids a mismatch when the
    // second changes in between.
    EXPECT_LE(std::llabs(HTTPTimeToTime(date.c_str()) - Now()), 60);
    std::string signature = HmacSha1Base64(kShareKey, request.Header("x-login-ticket") + "\n" +
                                                          request.Header("x-network-file-path") + "\n" + date);
    // The header holds the bare Base64 value, with no scheme word in front of it.
    EXPECT_EQ(signature, request.Header("authorization"));

    std::string output = sink.All() + testutil::ReadFile(static_cast<const char*>(GetDebugLogPath()));
    // Proves that the request was logged at all; otherwise the search for secrets below would say
    // nothing. The signature counts as a secret along with the ticket and the key.
    EXPECT_NE(std::string::npos, output.find("[CVWebServices::PublishFile] requestURL"));
    for (const std::string& secret : {std::string("TICKET-SECRET-9"), signature, std::string(kShareKey)}) {
        EXPECT_EQ(std::string::npos, output.find(secret)) << secret;
    }
}

TEST_F(WebServicesTest, ShareReplies)
{
    struct Case {
        const char* name;
        const char* body;
        int status;
        int code;
        const char* message;
    };
    // Required elements may be empty but not absent. In the last case the first link passes with
    // four empty elements, and the second, which lacks memo, fails the whole reply.
    const Case cases[] = {
        {"not XML", "{}", 200, xXMLParseFailed, "Failed to parse FileSharing response"},
        {"error status", "<shares/>", 500, xHTTPBadResult, nullptr},
        {"another root", "<share><filename/></share>", 200, xXMLParseFailed, nullptr},
        {"no filename", "<shares><fullpath>/a</fullpath><linksCount>1</linksCount><links/></shares>", 200,
         xXMLParseFailed, "Missing Required Share Data"},
        {"no links", "<shares><filename/><fullpath/><linksCount>0</linksCount></shares>", 200, xXMLParseFailed,
         "Missing Required Share Data"},
        {"second link without memo",
         "<shares><filename/><fullpath/><linksCount/><links><link/><expirationdate/><memo/><status/></links>"
         "<links><link/><expirationdate/><status/></links></shares>",
         200, xXMLParseFailed, "Missing Required Share Data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.SetRoutes(Routes({Route("/backend/Shares.ashx", c.body, c.status)}));
        CVException e = Failure([] { CVWebServices::PublishFile("T", "1/2/2030", "/a", "/l", "a", nullptr); });
        EXPECT_EQ(c.code, e.code);
        // Null skips the text comparison for cases in which just the code is fixed.
        if (c.message != nullptr) {
            EXPECT_EQ(0, strncmp(e.errorDetails, c.message, strlen(c.message))) << e.errorDetails;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hostile replies: each call ends in a CVException (the login in an empty ticket), never a
// crash, a leak or a hang.

TEST_F(WebServicesTest, MalformedAndHostileRepliesFailCleanly)
{
    // Nests 5000 elements without closing them, to exercise a parser that would recurse once per
    // level.
    std::string deep;
    for (int i = 0; i < 5000; ++i) {
        deep += "<Bucket>";
    }
    // Each entity repeats the previous one ten times. Starting from the 10 characters of a, b
    // expands to 100 and h to 100 million, so a parser that expands without a limit would run out
    // of time or memory on a reply of under a kilobyte.
    std::string laughs =
        "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
        "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
        "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
        "<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'><!ENTITY h '&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;'>]>"
        "<Success><Bucket><BucketName>&h;</BucketName></Bucket></Success>";
    // Replies no call can use: every call fails with a CVException.
    const std::vector<std::string> unusable = {
        "",
        "<",
        "\xff\xfe garbage",
        "<Bucket>" + deep,
        deep + "x",
        "<Success><Bucket><BucketName>\xc3\x28</BucketName></Bucket></Success",
    };
    // Replies that parse, with odd content: a result or a CVException, nothing else.
    const std::vector<std::string> odd = {
        "<Success><Bucket><BucketName>b</BucketName><AccessKey>a</AccessKey><SecretKey>s</SecretKey>"
        "<AccountType>s3shared</AccountType></Bucket><Bucket><AccessKey>only</AccessKey></Bucket></Success>",
        "<Success><LoginTicket></LoginTicket><AwsAccounts><AwsAccount/></AwsAccounts></Success>",
        "<shares><filename>x</filename><fullpath>y</fullpath><linksCount>1</linksCount><links>text</links></shares>",
        deep,
        laughs,
        "<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><Success><LoginTicket>&x;</LoginTicket></Success>",
    };
    for (const std::vector<std::string>* group : {&unusable, &odd}) {
        for (size_t i = 0; i < group->size(); ++i) {
            SCOPED_TRACE((group == &unusable ? "unusable " : "odd ") + std::to_string(i));
            const std::string& body = (*group)[i];
            // The prefix "/" makes this one body the answer to every path, so the five calls below
            // share it. Base64 carries bytes such as 0xff that have no place in a JSON string.
            fake.SetRoutes("[{\"prefix\": \"/\", \"body_base64\": \"" +
                           std::string(static_cast<const char*>(
                               Base64EncodeStr(reinterpret_cast<const unsigned char*>(body.data()),
                                               static_cast<int>(body.size()), '=', '+', '/'))) +
                           "\"}]");
            CStr ticket = Login("u", "p");
            // The system password file normally starts with "root:", so finding that in the ticket
            // would mean that the external entity had been resolved from disk.
            EXPECT_EQ(nullptr, strstr(ticket, "root:"));
            int failures = 0;
            // Counts CVExceptions and lets other exception types escape, which fails the test.
            // That is what enforces the rule that a bad reply ends in a CVException or a result.
            auto attempt = [&failures](const std::function<void()>& call) {
                try {
                    call();
                } catch (CVException&) {
                    ++failures;
                }
            };
            attempt([] {
                VelmorList<FoundBucketInfo, VNullMutex>* list =
                    CVWebServices::GetBucketList("T", nullptr, false, nullptr);
                DeleteBucketList(list);
            });
            // Deleting the result directly is fine even for a null one, which CreateBucket returns
            // for an unknown account type.
            attempt([] { delete CVWebServices::CreateBucket("T", "b", 1, 0, nullptr); });
            attempt([] {
                FoundAwsAccountList* list = CVWebServices::GetAwsAccounts("T", nullptr);
                DeleteAwsAccountList(list);
            });
            attempt([] { delete CVWebServices::PublishFile("T", "1/1/2030", "/a", "/l", "a", nullptr); });
            // For unusable replies the login must give an empty ticket and all four attempts must
            // throw. For the odd ones either outcome is accepted, and the test checks that each
            // call finishes.
            if (group == &unusable) {
                EXPECT_TRUE(ticket.IsEmpty());
                EXPECT_EQ(4, failures);
            }
        }
    }
}

}  // namespace
