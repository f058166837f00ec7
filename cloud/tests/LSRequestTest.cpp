// The Loftstore request's own texts, without a store: request paths and listing parameters as
// the store expects them encoded, the header block, the internal-network host, and the parse
// of a listing page (entries without a hash count towards the page but are not delivered;
// times with microseconds and no zone letter).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CVException.h"
#include "LSRequest.h"
#include "VelmorTime.h"

namespace {

// Takes the place of the clock, so that the Date header can be compared as exact text.
int64_t FixedNow()
{
    return 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
}

TEST(LSRequestTest, PathsAndListingValuesAreEncodedForTheStore)
{
    LSRequest request;
    // The login text has no scheme. It is split at the first slash: the host keeps its port, and
    // the path keeps its leading slash.
    request.SetLoginInfo("store.example:8443/v1/AUTH_acct", "tok", false);
    request.SetBucket("box", false);
    EXPECT_STREQ("store.example:8443", request.GetStorageHost());
    EXPECT_STREQ("/v1/AUTH_acct", request.GetStoragePath());

    struct Case {
        const char* name;
        const char* path;
        const char* query;
    };
    // The two encodings differ in two places: a blank is %20 in a path but "+" in a query, and a
    // slash stays as it is in a path but becomes %2f in a query. A real "+" must be %2b in the
    // query, or it would be read as a blank. Hex digits are lower case.
    const Case cases[] = {
        {"dir/my file", "/v1/AUTH_acct/box/dir/my%20file", "dir%2fmy+file"},
        {"a+b%c", "/v1/AUTH_acct/box/a%2bb%25c", "a%2bb%25c"},
        {"caf\xc3\xa9", "/v1/AUTH_acct/box/caf%c3%a9", "caf%c3%a9"},
        {"-_.!~*'()", "/v1/AUTH_acct/box/-_.!~*'()", "-_.!~*'()"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.path, request.GetRequestPath(c.name, false)) << c.name;
        EXPECT_STREQ(c.query, LSRequest::EncodeQueryValue(c.name)) << c.name;
    }
    // With true the same path comes back as a full URL, with https and the host and port in front.
    EXPECT_STREQ("https://store.example:8443/v1/AUTH_acct/box/x", request.GetRequestPath("x", true));

    LSRequest internal;
    // The third argument alone switches to the internal host: the prefix is put before the host
    // name from the login text.
    internal.SetLoginInfo("store.example/v1/AUTH_acct", "tok", true);
    EXPECT_EQ(std::string(LSRequest::kTarnlinkHostPrefix) + "store.example", internal.GetStorageHost().GetString());
}

TEST(LSRequestTest, HeadersCarryTheDateAndTokenAndADefaultContentType)
{
    NowFunction previous = SetNowFunctionForTesting(FixedNow);
    LSRequest request;
    request.SetLoginInfo("h/v1/A", "AUTH_tk123", false);
    // Without headers from the caller the default content type is added at the end.
    EXPECT_STREQ("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Storage-Token: AUTH_tk123\r\n"
                 "Content-Type: application/octet-stream\r\n",
                 request.GetHeaders(nullptr));
    // The caller's own Content-Type takes the place of the default, so the block never carries
    // two.
    EXPECT_STREQ("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Storage-Token: AUTH_tk123\r\n"
                 "X-Object-Meta-A: 1\r\nContent-Type: text/plain\r\n",
                 request.GetHeaders("X-Object-Meta-A: 1\r\nContent-Type: text/plain\r\n"));
    // The offset is in seconds and is added to the clock: 08:49:37 becomes 08:50:37.
    request.SetClockOffset(60);
    EXPECT_STREQ("Date: Sun, 06 Nov 1994 08:50:37 GMT\r\nX-Storage-Token: AUTH_tk123\r\n"
                 "Content-Type: application/octet-stream\r\n",
                 request.GetHeaders(nullptr));
    // The checks above are EXPECTs, which do not leave the test when they fail, so this line is
    // still reached and later tests get the real clock back.
    SetNowFunctionForTesting(previous);
}

// The vectors run in parallel: index i in each belongs to the same delivered entry.
struct Seen {
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    std::vector<int64_t> times;
    std::vector<std::string> hashes;
    // Zero means no limit.
    size_t stopAfter = 0;
};

bool Record(FoundObjectType, const char* name, int64_t size, int64_t modified, const char* hash, void* context)
{
    Seen& seen = *static_cast<Seen*>(context);
    seen.names.push_back(name);
    seen.sizes.push_back(size);
    seen.times.push_back(modified);
    seen.hashes.push_back(hash);
    // The entry is stored before the limit is checked, so the one that stops the page is itself
    // delivered. With stopAfter = 1, the first call leaves one name, 1 < 1 is false, and the page
    // ends.
    return seen.stopAfter == 0 || seen.names.size() < seen.stopAfter;
}

// Each entry has its purpose: a plain one, one without a hash, a subdir that is no object, and one
// with a carriage return in its name, which an XML parser would normally turn into a line feed.
// The last size, 3000000000, does not fit a signed 32-bit integer.
const char kPage[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<container name=\"box\">"
                     "<object><name>a b</name><hash>0123456789abcdef0123456789abcdef</hash><bytes>12</bytes>"
                     "<content_type>application/octet-stream</content_type>"
                     "<last_modified>2026-12-13T10:40:05.123450</last_modified></object>"
                     "<object><name>no-hash</name><bytes>1</bytes>"
                     "<last_modified>2026-12-13T10:40:05.000000</last_modified></object>"
                     "<subdir name=\"d/\"><name>d/</name></subdir>"
                     "<object><name>line\rend</name><hash>fedcba9876543210fedcba9876543210</hash>"
                     "<bytes>3000000000</bytes><last_modified>1970-01-01T00:00:01.999999</last_modified></object>"
                     "</container>";

TEST(LSRequestTest, ListingPageDeliversCompleteObjectEntries)
{
    Seen seen;
    CStr marker;
    int elements = 0;
    int delivered = 0;
    EXPECT_TRUE(LSRequest::ReadListingPage(kPage, Record, &seen, marker, elements, delivered));
    // The entry without a hash is counted but the subdir is not, which gives three elements and
    // two deliveries. A caller can tell a full page only by the element count.
    EXPECT_EQ(3, elements);
    EXPECT_EQ(2, delivered);
    EXPECT_EQ((std::vector<std::string>{"a b", "line\rend"}), seen.names);
    EXPECT_EQ((std::vector<int64_t>{12, 3000000000LL}), seen.sizes);
    // The times are read as UTC and their fraction is cut, not rounded: 00:00:01.999999 gives 1.
    EXPECT_EQ((std::vector<int64_t>{1797158405, 1}), seen.times);
    EXPECT_EQ("0123456789abcdef0123456789abcdef", seen.hashes[0]);
    // The marker keeps the carriage return as well; a changed byte would make the next page start
    // from another name.
    EXPECT_STREQ("line\rend", marker);

    // A callback that says stop ends the page at once; the marker is the last name delivered.
    Seen first;
    first.stopAfter = 1;
    CStr stopMarker;
    elements = delivered = 0;
    EXPECT_FALSE(LSRequest::ReadListingPage(kPage, Record, &first, stopMarker, elements, delivered));
    EXPECT_EQ(1u, first.names.size());
    EXPECT_STREQ("a b", stopMarker);
}

// The bytes ee 80 80 are the character U+E000, which stands for control bytes while parsing. Names
// that contain it themselves, also right before "E", "0" or a raw 0x05, must not be mistaken for
// such a replacement.
TEST(LSRequestTest, ListingPageKeepsEveryByteOfANameButNUL)
{
    // The store lists names raw, control characters included, though XML allows none of them.
    const std::vector<std::string> names = {
        "\x05",
        "a\x05\x05"
        "b",
        "\x01\x02\x03\x04\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x1f",
        "tab\tline\ncr\r",
        "\xee\x80\x80",
        "\xee\x80\x80"
        "E\xee\x80\x80"
        "0",
        "\xee\x80\x80\x05"
        "caf\xc3\xa9",
    };
    std::string objects;
    for (const std::string& name : names) {
        // The name serves as the hash too, so one page checks that both text fields come back byte
        // for byte.
        objects += "<object><name>" + name + "</name><hash>" + name +
                   "</hash><bytes>1</bytes>"
                   "<last_modified>2026-12-13T10:40:05.000000</last_modified></object>";
    }
    std::string page =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container name=\"box\">" + objects + "</container>";
    Seen seen;
    CStr marker;
    int elements = 0;
    int delivered = 0;
    // The page is passed as a C string, so a NUL inside a name would end it early; that is why no
    // name here has one.
    EXPECT_TRUE(LSRequest::ReadListingPage(page.c_str(), Record, &seen, marker, elements, delivered));
    // Comparing the vectors checks the order of the entries too, not just which names are present.
    EXPECT_EQ(names, seen.names);
    EXPECT_EQ(names, seen.hashes);
    EXPECT_EQ(names.back(), marker.GetString());
}

TEST(LSRequestTest, ListingPageThatIsNoXMLThrows)
{
    struct Case {
        const char* body;
        int code;
    };
    // One body breaks off inside an element and the other is empty. An empty answer has to throw
    // as well, and not pass for a listing without objects.
    const Case cases[] = {{"<container><object>", xXMLParseFailed}, {"", xXMLParseFailed}};
    for (const Case& c : cases) {
        Seen seen;
        CStr marker;
        int elements = 0;
        int delivered = 0;
        try {
            LSRequest::ReadListingPage(c.body, Record, &seen, marker, elements, delivered);
            // This records the failure without leaving the loop, so the remaining case still runs.
            ADD_FAILURE() << "no failure for " << c.body;
        } catch (CVException& e) {
            // Either code is accepted, as both tell the caller that the page could not be read as
            // a listing.
            EXPECT_TRUE(e.code == xXMLParseFailed || e.code == xBadXML) << c.body << ": " << e.code;
        }
    }
}

}  // namespace
