// Exceptions made from HTTP error responses: the server's fields from XML and HTML bodies.
#include <gtest/gtest.h>

#include <string>

#include "CVException.h"
#include "FoundationTestUtil.h"

namespace {

// Copies by length, so the comparison covers the whole stored text and not just the part before a
// NUL.
std::string Bytes(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// Fixes code, file, line, code name and message, so that differences between the results come from
// status, headers and body alone.
CVException HTTPFailure(int status, const char* body, const char* headers = "HTTP/1.1 error\r\n")
{
    return CVException(xHTTPBadResult, "s3.cpp", 12, "", "xHTTPBadResult", "Request failed", status, headers, body);
}

}  // namespace

TEST(CVExceptionHTTPTest, ServerFieldsFromTheBody)
{
    testutil::CleanDebugSink clean;
    struct Case {
        const char* name;
        int status;
        const char* body;
        const char* serverCode;
        const char* serverMessage;
        const char* serverTime;
        const char* errorDetails;
    };
    // An Error root supplies Code, Message and ServerTime. An HTML page supplies its title as the
    // message and the status as the code, even when the markup is not well-formed. Errors nested
    // deeper, plain text and cut-off XML leave the fields empty. A new body format belongs here as
    // another row.
    const Case cases[] = {
        {"xml error document", 403,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>RequestTimeTooSkewed</Code>"
         "<Message>The difference between the request time and the current time is too large.</Message>"
         "<RequestTime>Sun, 01 Mar 2026 10:00:00 GMT</RequestTime><ServerTime>2026-03-01T10:20:00Z</ServerTime>"
         "</Error>",
         "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.",
         "2026-03-01T10:20:00Z", "Request failed (403) Error Code: RequestTimeTooSkewed"},
        {"names in any case, namespace ignored", 404,
         "<error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><CODE>NoSuchKey</CODE>"
         "<message>The specified key does not exist.</message></error>",
         "NoSuchKey", "The specified key does not exist.", "", "Request failed (404) Error Code: NoSuchKey"},
        {"message without code", 500, "<Error><Message>Try again &amp; again</Message></Error>", "",
         "Try again & again", "", "Request failed (500)"},
        {"html page", 503, "<html><head><title>503 Service Unavailable</title></head><body><h1>Down</h1></body></html>",
         "503", "503 Service Unavailable", "", "Request failed (503) Error Code: 503"},
        {"html title directly under html", 502, "<html><title>Bad Gateway</title></html>", "502", "Bad Gateway", "",
         "Request failed (502) Error Code: 502"},
        {"error page that is not well-formed", 502,
         "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1>"
         "</center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
         "502", "502 Bad Gateway", "", "Request failed (502) Error Code: 502"},
        {"other xml", 400, "<Response><Errors><Error><Code>X</Code></Error></Errors></Response>", "", "", "",
         "Request failed (400)"},
        {"plain text", 500, "Internal Server Error", "", "", "", "Request failed (500)"},
        {"empty body", 404, "", "", "", "", "Request failed (404)"},
        {"no body", 404, nullptr, "", "", "", "Request failed (404)"},
        {"broken xml", 500, "<Error><Code>Half", "", "", "", "Request failed (500)"},
    };
    for (const Case& c : cases) {
        CVException e = HTTPFailure(c.status, c.body);
        // Empty fields are expected as "", so a body that yields nothing must leave no remains of
        // a partial parse, as with the unfinished Code element.
        EXPECT_EQ(c.serverCode, Bytes(e.serverCode)) << c.name;
        EXPECT_EQ(c.serverMessage, Bytes(e.serverMessage)) << c.name;
        EXPECT_EQ(c.serverTime, Bytes(e.serverTime)) << c.name;
        // The status is added to the message in brackets in every row; the "Error Code" part
        // follows when there is a server code, so a message without a code does not bring it
        // along.
        EXPECT_EQ(c.errorDetails, Bytes(e.errorDetails)) << c.name;
        EXPECT_EQ(c.status, e.resultCode) << c.name;
        // The body is kept as it came. A null body is stored as an empty one, and the conditional
        // avoids building a std::string from null.
        EXPECT_EQ(c.body ? c.body : "", Bytes(e.body)) << c.name;
        EXPECT_EQ("HTTP/1.1 error\r\n", Bytes(e.headers)) << c.name;
        EXPECT_EQ(xHTTPBadResult, e.code) << c.name;
        EXPECT_EQ("xHTTPBadResult", Bytes(e.codeString)) << c.name;
        // The look-up code is the server's code if there is one, and otherwise the name of the
        // exception's own code.
        EXPECT_EQ(c.serverCode[0] ? c.serverCode : "xHTTPBadResult", Bytes(e.GetExceptionLookupCode())) << c.name;
    }
}

TEST(CVExceptionHTTPTest, CopiesKeepTheResponse)
{
    // Null headers override the default argument and must end up as an empty string.
    CVException e = HTTPFailure(404, "<Error><Code>NoSuchKey</Code></Error>", nullptr);
    EXPECT_EQ("", Bytes(e.headers));
    EXPECT_EQ("s3.cpp", Bytes(e.GetFile()));
    EXPECT_EQ(12, e.GetLine());
    // The fields taken from the body have to be copied along with the body itself.
    CVException copy(e);
    EXPECT_EQ("NoSuchKey", Bytes(copy.serverCode));
    EXPECT_EQ(404, copy.resultCode);
    EXPECT_EQ("<Error><Code>NoSuchKey</Code></Error>", Bytes(copy.body));
}

// The HTTP constructor has the shape of a formatted message with an int and two texts; the
// formatting forms must still format.
TEST(CVExceptionHTTPTest, FormattedMessagesWithAnIntAndTwoTexts)
{
    try {
        // An int followed by two texts could also be taken as status, headers and body. The
        // formatted message shows that the arguments went to the format string.
        CV_THROW_FORMAT(xFailed, "Step %d of %s failed: %s", 3, "upload", "timeout");
        FAIL() << "no exception";
    } catch (const CVException& e) {
        EXPECT_EQ("Step 3 of upload failed: timeout", Bytes(e.errorDetails));
        // A result code of 3 here would mean that the HTTP constructor had been chosen.
        EXPECT_EQ(0, e.resultCode);
    }
    // The format comes second; code name, file, line and function stand between it and its own
    // arguments 7, "a" and "b".
    CVException made = CreateCVException(xFailed, "%d %s %s", "xFailed", "f.cpp", 1, "", 7, "a", "b");
    EXPECT_EQ("7 a b", Bytes(made.errorDetails));
}
