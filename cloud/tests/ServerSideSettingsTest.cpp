// The server-side options document: fetched once from the online-check host (a fake here),
// read by name without regard to case, defaults whenever it cannot be had, the fetch's own
// retry rule with its 0-1-2-3 s waits (injected), and the maximum age.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FakeService.h"
#include "HTTPTestSupport.h"
#include "ServerSideSettings.h"
#include "VelmorDebug.h"
#include "VelmorHTTP.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

using cloud_test::DebugCapture;
using cloud_test::RecordedSleeps;
using corvane_test::FakeService;

namespace {

// These tests drive a ServerSideSettings object against a local fake server and judge it from
// outside. A test scripts the reply for the options document, reads an option through GetSetting,
// then checks the returned value, usually with the number of requests the fake received or the
// waits recorded. The request count tells a kept document from a fetched one, since both can give
// the same value. Host, trusted authority, sleep function and clock are process-wide, so the
// fixture sets them up and puts them back around each test. The lookup test at the end needs none
// of this and parses document texts directly.
int64_t fakeNow = 0;
int64_t FakeClock()
{
    return fakeNow;
}

// DefaultStorage is in mixed case here and read in lower case, while s3velmorservercount is the
// reverse, so both sides of the comparison must ignore case.
const char* kDocument = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                        "<options>\n"
                        "<gatewayserver>gateway.test</gatewayserver>\n"
                        "<DefaultStorage>gs3</DefaultStorage>\n"
                        "<s3velmorservercount>12</s3velmorservercount>\n"
                        "<lsdisabled></lsdisabled>\n"
                        "</options>";

class ServerSideSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostOnlineCheck, fake.HostPort().c_str());
        // The recorded waits are shared by the whole process; without this, waits from an earlier
        // test would be counted in the exact comparisons below.
        RecordedSleeps::Waits().clear();
        previousSleep = SetHTTPSleepFunctionForTesting(RecordedSleeps::Record);
        settings.ResetForTesting();
    }
    // The clock is reset here even though only the maximum-age test replaces it, so that test can
    // stop early without leaving later tests on a frozen time.
    void TearDown() override
    {
        SetHTTPSleepFunctionForTesting(previousSleep);
        SetNowFunctionForTesting(nullptr);
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    // Puts the document into the JSON route table as a string, so version="1.0" goes in as
    // version=\"1.0\". Quotes, backslashes and newlines are the only characters escaped; a
    // document with other control characters, such as tabs, would not make valid JSON.
    void ServeDocument(const char* document)
    {
        std::string escaped;
        for (const char* c = document; *c; ++c) {
            if (*c == '"' || *c == '\\') {
                escaped += '\\';
            }
            if (*c == '\n') {
                escaped += "\\n";
            } else {
                escaped += *c;
            }
        }
        fake.SetRoutes("[{\"path\": \"/options.txt\", \"body\": \"" + escaped + "\"}]");
    }

    FakeService fake;
    ServerSideSettings settings;
    HTTPSleepFunction previousSleep = nullptr;
};

TEST_F(ServerSideSettingsTest, OptionsAreReadByNameWithoutRegardToCase)
{
    ServeDocument(kDocument);
    // Where the option exists, the default differs from the expected value ("40" against "12", "0"
    // against an empty string), so a lookup that wrongly fell back to the default would show.
    struct Case {
        const char* name;
        const char* defaultValue;
        const char* expected;
    } cases[] = {
        {"gatewayserver", "gateway.default", "gateway.test"},
        {"defaultstorage", "s3", "gs3"},
        {"S3VelmorServerCount", "40", "12"},
        {"lsdisabled", "0", ""},     // present but empty
        {"serversidegc", "1", "1"},  // missing: the reader's default
        {"chunkvalidation", "1", "1"},
        {"options", "none", "none"},  // the root is not an option
        {"gateway\\server", "none", "none"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.expected, settings.GetSetting(c.name, c.defaultValue, nullptr, -1)) << c.name;
    }
    // Fetched once, kept for every later read.
    EXPECT_EQ(1u, fake.Requests().size());
}

TEST_F(ServerSideSettingsTest, AnUnreachableServiceGivesDefaultsAndTriesAgainAtEveryRead)
{
    // Replaces the address of the fake server that SetUp installed, so the connection itself fails
    // and no HTTP status comes back.
    SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
    DebugCapture capture;
    SetDebugMonitorApp(&capture);
    velmorDebugLevel = 5;
    CStr gateway = settings.GetSetting("gatewayserver", "gateway.default", nullptr, -1);
    velmorDebugLevel = 3;
    // The capture is a local object, so it has to be detached before the test body ends.
    SetDebugMonitorApp(nullptr);
    DebugSinkResetForTesting();

    EXPECT_STREQ("gateway.default", gateway);
    // Four waits for one read; the first, of 0 ms, is recorded as well.
    EXPECT_EQ((std::vector<unsigned>{0, 1000, 2000, 3000}), RecordedSleeps::Waits());
    EXPECT_TRUE(capture.AnyContains("EXCEPTION Failed to load backend settings file"));

    EXPECT_STREQ("40", settings.GetSetting("s3velmorservercount", "40", nullptr, -1));
    // The second read goes through all four waits again, 4 + 4 = 8, so a failed fetch is not
    // remembered.
    EXPECT_EQ(8u, RecordedSleeps::Waits().size());

    // Once the service answers, the next read has the document.
    SetServiceHost(ServiceHostOnlineCheck, fake.HostPort().c_str());
    ServeDocument(kDocument);
    EXPECT_STREQ("gateway.test", settings.GetSetting("gatewayserver", "gateway.default", nullptr, -1));
}

TEST_F(ServerSideSettingsTest, ServerErrorsAreTriedAgainAtOnce)
{
    fake.SetRoutes(R"([{"path": "/options.txt", "responses": [{"status": 503}, {"status": 500},
                        {"body": "<options><defaultstorage>ls</defaultstorage></options>"}]}])");
    EXPECT_STREQ("ls", settings.GetSetting("defaultstorage", "s3", nullptr, -1));
    EXPECT_EQ(3u, fake.Requests().size());
    // Not even a wait of 0 is recorded, unlike after a failed connection.
    EXPECT_TRUE(RecordedSleeps::Waits().empty());

    // Five server errors in a row: the fetch gives up and the reader gets its default.
    settings.ResetForTesting();
    fake.SetRoutes(R"([{"path": "/options.txt", "status": 503}])");
    // Drops the three requests of the first half, so that the count below covers the second fetch
    // alone. The reset above is needed too, or the kept document would answer "ls" without a
    // request.
    fake.ClearRequests();
    EXPECT_STREQ("s3", settings.GetSetting("defaultstorage", "s3", nullptr, -1));
    EXPECT_EQ(5u, fake.Requests().size());
}

TEST_F(ServerSideSettingsTest, AnyOtherFailedStatusEndsTheFetch)
{
    fake.SetRoutes(R"([{"path": "/options.txt", "status": 404, "body": "not here"}])");
    EXPECT_STREQ("s3", settings.GetSetting("defaultstorage", "s3", nullptr, -1));
    EXPECT_EQ(1u, fake.Requests().size());
    // Nothing was loaded, so the next read asks again.
    EXPECT_STREQ("s3", settings.GetSetting("defaultstorage", "s3", nullptr, -1));
    EXPECT_EQ(2u, fake.Requests().size());
}

TEST_F(ServerSideSettingsTest, ADocumentThatIsNotXMLGivesDefaultsAndIsKept)
{
    // Only the closing options tag is missing. The option itself is complete, so getting "s3"
    // shows that the whole document is refused instead of being read as far as it goes.
    fake.SetRoutes(R"([{"path": "/options.txt", "body": "<options><defaultstorage>gs3</defaultstorage>"}])");
    EXPECT_STREQ("s3", settings.GetSetting("defaultstorage", "s3", nullptr, -1));
    EXPECT_STREQ("s3", settings.GetSetting("defaultstorage", "s3", nullptr, -1));
    // One request for two reads: an unreadable document with a good status counts as fetched,
    // whereas a 404 is asked for again.
    EXPECT_EQ(1u, fake.Requests().size());
}

TEST_F(ServerSideSettingsTest, AMaximumAgeFetchesAgain)
{
    fakeNow = 1700000000;
    SetNowFunctionForTesting(FakeClock);
    fake.SetRoutes(
        R"([{"path": "/options.txt", "body": "<options><signingserver>one.test</signingserver></options>"}])");
    EXPECT_STREQ("one.test", settings.GetSetting("signingserver", "sign.default", nullptr, 60));
    fake.SetRoutes(
        R"([{"path": "/options.txt", "body": "<options><signingserver>two.test</signingserver></options>"}])");
    // The document is now exactly 60 s old, which a maximum age of 60 still accepts. The server
    // already offers two.test, so one.test can only come from the kept copy.
    fakeNow += 60;
    EXPECT_STREQ("one.test", settings.GetSetting("signingserver", "sign.default", nullptr, 60));
    // A maximum age of -1 accepts the kept document too.
    EXPECT_STREQ("one.test", settings.GetSetting("signingserver", "sign.default", nullptr, -1));
    EXPECT_EQ(1u, fake.Requests().size());
    // At 61 s the age exceeds 60 and the next read fetches again.
    fakeNow += 1;
    EXPECT_STREQ("two.test", settings.GetSetting("signingserver", "sign.default", nullptr, 60));
    EXPECT_EQ(2u, fake.Requests().size());
}

TEST_F(ServerSideSettingsTest, TheFetchUsesTheReadersProxy)
{
    FakeService::Options proxyOptions;
    proxyOptions.proxy = true;
    FakeService proxy(proxyOptions);
    ServeDocument(kDocument);
    std::string packed = "http://" + proxy.HostPort();
    EXPECT_STREQ("gs3", settings.GetSetting("defaultstorage", "s3", packed.c_str(), -1));
    ASSERT_EQ(1u, proxy.Requests().size());
    // CONNECT shows that the request was tunnelled through the proxy, while the value gs3 shows
    // that it reached the fake server behind it.
    EXPECT_EQ("CONNECT", proxy.Requests()[0].Get("method"));
}

TEST(ServerSideSettingsLookupTest, ReadsOptionsFromADocumentText)
{
    // The rows fix the lookup rules: the first of two equal names wins, the root must be named
    // options in either case, only its direct children count, and entities are decoded. Text that
    // is no document, or is empty, gives the default.
    struct Case {
        const char* document;
        const char* name;
        const char* expected;
    } cases[] = {
        {"<options><gatewayserver>g.test</gatewayserver></options>", "GATEWAYSERVER", "g.test"},
        {"<options><gatewayserver>g.test</gatewayserver><gatewayserver>h.test</gatewayserver></options>",
         "gatewayserver", "g.test"},
        {"<Options><lsdisabled>1</lsdisabled></Options>", "lsdisabled", "1"},
        {"<settings><lsdisabled>1</lsdisabled></settings>", "lsdisabled", "default"},
        {"<options><outer><lsdisabled>1</lsdisabled></outer></options>", "lsdisabled", "default"},
        {"<options><defaultstorage>a &amp; b</defaultstorage></options>", "defaultstorage", "a & b"},
        {"not a document", "gatewayserver", "default"},
        {"", "gatewayserver", "default"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.expected, ServerSideSettings::LookupSetting(c.document, c.name, "default")) << c.document;
    }
}

}  // namespace
