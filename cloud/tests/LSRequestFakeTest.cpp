// The Loftstore request against a scripted HTTPS fake on 127.0.0.1, for answers the real store
// does not give on demand: a 404 to an upload whose body was already taken from its source, and
// listing pages that do not move the listing on (full pages without names, a server that
// ignores the marker), beside full pages of incomplete entries that do move it on. Also the
// bytes a listing reports and a container list with a control character in a name. Retry waits
// are recorded, not slept.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeService.h"
#include "HTTPTestSupport.h"
#include "LSRequest.h"
#include "VelmorTrustedRoots.h"

using cloud_test::MD5Hex;
using cloud_test::RecordedSleeps;
using cloud_test::TextSource;
using corvane_test::FakeRequest;
using corvane_test::FakeService;

namespace {

using cloud_test::Failure;

// This is the account path from SetUp plus the bucket "box" set there. The routes and the expected
// request paths are built on it, so a change in SetUp has to be made here too.
const char* const kContainerPath = "/v1/AUTH_t/box";

std::string Json(const std::string& text)
{
    std::string out = "\"";
    // The loop variable must be unsigned: as a signed char, a UTF-8 byte such as 0xc3 would be
    // negative and fall into the control character branch.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Builds one scripted response. The body goes through Json, so the quotes and line breaks of an
// XML page survive; an empty etag leaves the headers object empty.
std::string Answer(int status, const std::string& body = "", const std::string& etag = "")
{
    std::string headers = etag.empty() ? "{}" : "{\"ETag\": " + Json(etag) + "}";
    return "{\"status\": " + std::to_string(status) + ", \"body\": " + Json(body) + ", \"headers\": " + headers + "}";
}

// Builds a script with a single route. The answers must already be JSON objects as Answer makes
// them, for they are joined in order without further quoting.
std::string Route(const std::string& method, const std::string& path, const std::vector<std::string>& answers)
{
    std::string out = "[{\"method\": " + Json(method) + ", \"path\": " + Json(path) + ", \"responses\": [";
    for (size_t i = 0; i < answers.size(); ++i) {
        out += (i ? ", " : "") + answers[i];
    }
    return out + "]}]";
}

// The objects are put in as they are, so names used in them must not contain XML markup
// characters.
std::string Page(const std::string& objects)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container name=\"box\">" + objects + "</container>";
}

// An empty name leaves out the name element, and complete = false leaves out the hash. The two are
// independent, so a test can have an entry that lacks just one of them.
std::string Object(const std::string& name, bool complete = true)
{
    return "<object>" + (name.empty() ? std::string() : "<name>" + name + "</name>") +
           (complete ? "<hash>" + MD5Hex(name) + "</hash>" : std::string()) +
           "<bytes>1</bytes><last_modified>2026-12-13T10:40:05.123450</last_modified></object>";
}

// 500 objects named n000 ... n499 (or without names).
std::string FullPage(bool named, bool complete)
{
    std::string objects;
    // 500 is the limit the request puts in its listing query, so this page counts as full and the
    // listing has to ask for more. The zero-padded numbers keep the names in order, with n499
    // last.
    for (int i = 0; i < 500; ++i) {
        char name[8];
        snprintf(name, sizeof name, "n%03d", i);
        objects += Object(named ? name : "", complete);
    }
    return Page(objects);
}

// The context is the caller's int, raised once per delivered entry. Returning true lets the
// listing go on, so it is never the callback that ends it.
bool Count(FoundObjectType, const char*, int64_t, int64_t, const char*, void* context)
{
    ++*static_cast<int*>(context);
    return true;
}

struct Report {
    BandwidthOperationType type;
    int64_t bytes;
};

// Keeps the reports in the order they arrive, so a test can check how many were made as well as
// their sums.
class RecordingReporter : public BandwidthReporter {
public:
    void ReportBandwidth(int, BandwidthOperationType type, int64_t bytes) override { reports.push_back({type, bytes}); }
    std::vector<Report> reports;
};

class LSFakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The request can only accept the fake's certificate once its authority is known, so this
        // comes before any traffic.
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        // The recorded waits are shared by all tests of the program and would otherwise still hold
        // those of an earlier one.
        RecordedSleeps::Waits().clear();
        previousSleep = SetHTTPSleepFunctionForTesting(RecordedSleeps::Record);
        std::string url = fake.HostPort() + "/v1/AUTH_t";
        request.SetLoginInfo(url.c_str(), "tok", false);
        request.SetBucket("box", false);
        request.SetBandwidthReporter(&reporter);
    }
    // The sleep function and the test authority outlive the fixture, so both are put back for the
    // tests that follow.
    void TearDown() override
    {
        SetHTTPSleepFunctionForTesting(previousSleep);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    FakeService fake;
    HTTPSleepFunction previousSleep = nullptr;
    // The request is given the address of this reporter. Declared before the request, it is
    // destroyed after it.
    RecordingReporter reporter;
    LSRequest request;
};

TEST_F(LSFakeTest, A404ToAnUploadIsRetriedOnlyWhileTheSourceIsUntouched)
{
    // The body has gone to the store: the source cannot give it again, so the 404 is final and
    // no second PUT follows.
    std::string objectPath = std::string(kContainerPath) + "/obj";
    // The second answer would let a retry succeed. A wrong retry therefore shows up both as a
    // missing exception and as a second request.
    fake.SetRoutes(Route("PUT", objectPath, {Answer(404, "Not Found"), Answer(201, "", MD5Hex("hello world"))}));
    TextSource source("hello world");
    CVException refused =
        Failure([&] { request.WriteFile("obj", 11, TextSource::Read, &source, false, nullptr, nullptr); });
    EXPECT_EQ(xHTTPBadResult, refused.code) << refused.errorDetails.GetString();
    EXPECT_EQ(404, refused.resultCode);
    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(1u, sent.size());
    // All 11 bytes of "hello world" arrived, so the source really was used up when the 404 came.
    EXPECT_EQ("11", sent[0].Get("length"));

    // An empty upload has nothing to give again: its 404 is retried as any other request's.
    std::string emptyPath = std::string(kContainerPath) + "/empty";
    fake.SetRoutes(Route("PUT", emptyPath, {Answer(404, "Not Found"), Answer(201, "", MD5Hex(""))}));
    fake.ClearRequests();
    // Cleared so that the single wait counted below belongs to the empty upload: one pause between
    // its two PUTs.
    RecordedSleeps::Waits().clear();
    request.UploadEmptyFile("empty", false);
    EXPECT_EQ(2u, fake.Requests().size());
    EXPECT_EQ(1u, RecordedSleeps::Waits().size());
}

TEST_F(LSFakeTest, FullPagesThatDoNotMoveTheMarkerEndTheListing)
{
    // Here requests is the number of GETs made before the listing gives up, and delivered is the
    // number of callback calls up to then.
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        size_t requests;
        int delivered;
    };
    // Without names there is no marker to go on from, so the first page already ends the listing.
    // In the second case page one moves the marker from empty to n499 and the same page again
    // leaves it there: two requests, and 2 x 500 = 1000 deliveries, because the repeated entries
    // are handed out before the stall is noticed.
    const Case cases[] = {
        {"a full page of entries without names", {FullPage(false, true)}, 1, 0},
        {"a server that ignores the marker", {FullPage(true, true)}, 2, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> answers;
        for (const std::string& page : c.pages) {
            answers.push_back(Answer(200, page));
        }
        fake.SetRoutes(Route("GET", kContainerPath, answers));
        fake.ClearRequests();
        reporter.reports.clear();
        int delivered = 0;
        CVException stalled = Failure([&] { request.GetObjectListCB("", Count, &delivered, nullptr, 0, nullptr); });
        EXPECT_EQ(xHTTPBadResult, stalled.code);
        EXPECT_NE(nullptr, strstr(stalled.errorDetails, "made no progress")) << stalled.errorDetails.GetString();
        EXPECT_EQ(c.requests, fake.Requests().size());
        EXPECT_EQ(c.delivered, delivered);
        // A listing that fails reports no bytes, although its pages were read.
        EXPECT_TRUE(reporter.reports.empty());
    }
}

TEST_F(LSFakeTest, FullPageOfIncompleteEntriesMovesTheListingOnAndPagesCountAsRead)
{
    // None of these 500 entries has a hash, so none is delivered, yet the last name still has to
    // become the next marker.
    std::string first = FullPage(true, false);
    std::string second = Page(Object("z"));
    fake.SetRoutes(Route("GET", kContainerPath, {Answer(200, first), Answer(200, second)}));
    std::vector<std::string> names;
    std::unique_ptr<FoundFileList> list(request.GetObjectList("", nullptr, 0, nullptr));
    // Only "z" is complete. Its page holds one entry, fewer than 500, and so ends the listing.
    ASSERT_EQ(1, list->Count());
    EXPECT_STREQ("z", list->GetFirst()->fileName);
    list->Clear(true);

    std::vector<FakeRequest> sent = fake.Requests();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(std::string(kContainerPath) + "?format=xml&limit=500&marker=&prefix=", sent[0].Get("path"));
    EXPECT_EQ(std::string(kContainerPath) + "?format=xml&limit=500&marker=n499&prefix=", sent[1].Get("path"));
    // The whole listing makes one report, with the body sizes of both pages added up, not one
    // report per page.
    ASSERT_EQ(1u, reporter.reports.size());
    EXPECT_EQ(BandwidthRead, reporter.reports[0].type);
    EXPECT_EQ(static_cast<int64_t>(first.size() + second.size()), reporter.reports[0].bytes);
}

TEST_F(LSFakeTest, ContainerListKeepsControlCharactersInNames)
{
    // The \x05 escape ends before the "n" because that is no hex digit; a letter from a to f there
    // would be taken into the escape.
    std::string list = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<account name=\"AUTH_t\">"
                       "<container><name>odd\x05name</name><count>2</count><bytes>7</bytes></container>"
                       "<container><name>box</name><count>0</count><bytes>0</bytes></container></account>";
    // The container list is asked of the account path itself, so this route does not use
    // kContainerPath.
    fake.SetRoutes(Route("GET", "/v1/AUTH_t", {Answer(200, list)}));
    std::unique_ptr<FoundFileList> buckets(request.GetBucketList());
    ASSERT_EQ(2, buckets->Count());
    EXPECT_STREQ("odd\x05name", buckets->GetFirst()->fileName);
    // The number comes from the count element (2), not from bytes (7).
    EXPECT_EQ(2, GetLSFoundBucketObjectCount(buckets->GetFirst()));
    EXPECT_STREQ("box", buckets->GetLast()->fileName);
    buckets->Clear(true);
}

}  // namespace
