// Redaction of credentials in trace lines, header blocks and answer bodies, and the exceptions
// and reports that carry HTTP answers.
#include <gtest/gtest.h>

#include <string>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "FoundationTestUtil.h"
#include "SecretRedaction.h"
#include "VXRExceptionDocument.h"

namespace {

// Feeds text holding credentials through the two redaction functions, and through exceptions and
// their reports, and compares or searches the output. The first two tests fix the exact result for
// trace text and for answer bodies, where form fields are also recognised without a question mark.
// The last two plant marker values in exceptions and require that they appear in none of the
// stored fields or reports examined, while harmless parts stay readable. Redaction is thus checked
// twice: when an exception is built from an HTTP answer, and again when a report is made from it.
std::string Str(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

}  // namespace

TEST(SecretRedactionTest, TextHidesCredentialHeadersAndQueryParameters)
{
    // The name decides what is hidden. A credential header loses its whole value, so "Path=/" goes
    // along with the cookie, while a query parameter loses only the text up to the next "&", blank
    // or quote. In the first case "bucketid=5" therefore survives between two redacted neighbours,
    // and the request line keeps its "HTTP/1.1".
    struct Case {
        const char* text;
        const char* redacted;
    } cases[] = {
        {"GET /velmortools/get?loginticket=T1CK3T&bucketid=5&machinekey=abc HTTP/1.1\r\n"
         "Host: relay.example\r\n"
         "Authorization: AWS AKIDEXAMPLE:c2lnbmF0dXJl\r\n"
         "X-Storage-Token: AUTH_tk0123\r\n"
         "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
         "Content-Type: text/xml",
         "GET /velmortools/get?loginticket=[redacted]&bucketid=5&machinekey=[redacted] HTTP/1.1\r\n"
         "Host: relay.example\r\n"
         "Authorization: [redacted]\r\n"
         "X-Storage-Token: [redacted]\r\n"
         "Proxy-Authorization: [redacted]\r\n"
         "Content-Type: text/xml"},
        {"Issue another request to this URL: 'https://h.example/o?Signature=c2ln&Expires=99&AWSAccessKeyId=AK'",
         "Issue another request to this URL: 'https://h.example/o?Signature=[redacted]&Expires=99&"
         "AWSAccessKeyId=[redacted]'"},
        {"Set-Cookie: session=abc; Path=/", "Set-Cookie: [redacted]"},
        {"X-Auth-Token: AUTH_tk", "X-Auth-Token: [redacted]"},
        {"X-Storage-Pass: testing", "X-Storage-Pass: [redacted]"},
        {"Content-Length: 12", "Content-Length: 12"},
        {"Connected to 127.0.0.1 (127.0.0.1) port 443 (#0)", "Connected to 127.0.0.1 (127.0.0.1) port 443 (#0)"},
        {"POST /sublogin.ashx?user=me&password=hunter2 HTTP/1.1",
         "POST /sublogin.ashx?user=me&password=[redacted] HTTP/1.1"},
        // A form-encoded line is a query only in a body, not in a trace line or a message.
        {"user=me&password=hunter2", "user=me&password=hunter2"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.redacted, Str(RedactSecretText(c.text))) << c.text;
    }
}

TEST(SecretRedactionTest, BodyHidesCredentialElementsMembersAndFormFields)
{
    // Element names match with a namespace prefix too, as in "s:SecretKey", and attributes of a
    // redacted element stay. White space around a value goes with it, and an empty element is left
    // alone. In JSON an escaped quote does not end the value, a number is replaced without quotes,
    // and a "token" whose value is an object is kept, since only plain values are replaced.
    struct Case {
        const char* body;
        const char* redacted;
    } cases[] = {
        {"<Success><LoginTicket>TKT-1</LoginTicket><Username>me</Username>"
         "<AccountKey type=\"public\">KEY-1</AccountKey><SubAccountKey/></Success>",
         "<Success><LoginTicket>[redacted]</LoginTicket><Username>me</Username>"
         "<AccountKey type=\"public\">[redacted]</AccountKey><SubAccountKey/></Success>"},
        {"<?xml version=\"1.0\"?>\n<s:Bucket xmlns:s=\"urn:x\"><s:SecretKey>SK</s:SecretKey>"
         "<BucketPassword>\n  pw\n</BucketPassword><BucketName>b</BucketName></s:Bucket>",
         "<?xml version=\"1.0\"?>\n<s:Bucket xmlns:s=\"urn:x\"><s:SecretKey>[redacted]</s:SecretKey>"
         "<BucketPassword>[redacted]</BucketPassword><BucketName>b</BucketName></s:Bucket>"},
        {"<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>c2ln</SignatureProvided>"
         "<Entry name=\"x\" token='T0K'/></Error>",
         "<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>[redacted]</SignatureProvided>"
         "<Entry name=\"x\" token='[redacted]'/></Error>"},
        {"{\"access\": {\"token\": {\"id\": \"AUTH_tk\", \"expires\": 5}, \"password\" : \"pw\\\"x\", "
         "\"ticket\": 1234, \"user\": \"me\"}}",
         "{\"access\": {\"token\": {\"id\": \"AUTH_tk\", \"expires\": 5}, \"password\" : \"[redacted]\", "
         "\"ticket\": [redacted], \"user\": \"me\"}}"},
        {"user=me&password=hunter2\nnext=1", "user=me&password=[redacted]\nnext=1"},
        {"X-Auth-Token: AUTH_tk\r\n\r\nok", "X-Auth-Token: [redacted]\r\n\r\nok"},
        {"Internal Server Error", "Internal Server Error"},
        {"<html><head><title>502 Bad Gateway</title></head><body><a href=\"/x?ticket=T\">x</a></body></html>",
         "<html><head><title>502 Bad Gateway</title></head><body><a href=\"/x?ticket=[redacted]\">x</a></body></html>"},
        // Broken input is copied, never read past its end.
        {"<LoginTicket>TKT", "<LoginTicket>[redacted]"},
        {"<a b=\"unclosed", "<a b=\"unclosed"},
        {"{\"token\": \"unclosed", "{\"token\": \"[redacted]\""},
        {"<", "<"},
    };
    // The broken inputs fix the result at the end of the text: an unclosed element is redacted up
    // to there, and an unclosed JSON string also gains a closing quote.
    for (const Case& c : cases) {
        EXPECT_EQ(c.redacted, Str(RedactSecretBody(c.body))) << c.body;
    }
}

// Every place an HTTP failure is shown: the exception's own fields, the three report forms and
// the RPC document. The successful answer's body (the service's reply itself) is not kept.
TEST(SecretRedactionTest, HTTPExceptionsKeepNoCredentials)
{
    testutil::CleanDebugSink clean;
    // Each kind of credential has its own marker, so a failure message tells which one came
    // through.
    const char* const secrets[] = {"TKT-MARKER", "COOKIE-MARKER", "TOKEN-MARKER", "KEY-MARKER"};
    const char headers[] = "HTTP/1.1 403 Forbidden\r\nSet-Cookie: s=COOKIE-MARKER\r\n"
                           "X-Storage-Token: TOKEN-MARKER\r\nContent-Type: text/xml\r\n";
    const char errorBody[] = "<Error><Code>Denied</Code><Message>no</Message><LoginTicket>TKT-MARKER</LoginTicket>"
                             "<SecretKey>KEY-MARKER</SecretKey></Error>";
    // The server code is taken from the Code element of the error body, so that element must
    // survive redaction.
    CVException refused(xHTTPBadResult, "ws.cpp", 1, "", "xHTTPBadResult", "Refused", 403, headers, errorBody);
    EXPECT_EQ("Denied", Str(refused.serverCode));
    // Without these two checks, simply dropping the headers and the body would also pass the
    // search for secrets below.
    EXPECT_NE(std::string::npos, Str(refused.headers).find("Content-Type: text/xml"));
    EXPECT_NE(std::string::npos, Str(refused.body).find("<Code>Denied</Code>"));

    const char successBody[] = "<Success><LoginTicket>TKT-MARKER</LoginTicket></Success>";
    // Same headers, but with status 200: the body is discarded as a whole and not redacted, while
    // the status remains available.
    CVException unreadable(xXMLParseFailed, "ws.cpp", 2, "", "xXMLParseFailed", "Unreadable reply", 200, headers,
                           successBody);
    EXPECT_TRUE(unreadable.body.IsEmpty());
    EXPECT_EQ(200, unreadable.resultCode);

    // Each HTTP exception is wrapped in an outer one, so that the reports have to reach the
    // credentials through the nested exception.
    CVException chain(xFailed, "a.cpp", 3, "", "xFailed", &refused, "outer");
    CVException withSuccess(xFailed, "a.cpp", 4, "", "xFailed", &unreadable, "outer");
    for (const CVException* e : {&chain, &withSuccess}) {
        // The first two texts are the stored fields themselves; the other four are the outputs
        // made from the outer exception.
        const std::string texts[] = {
            Str(e->nestedException->headers),
            Str(e->nestedException->body),
            Str(FormatExceptionBasic(e)),
            Str(FormatExceptionFlat(ExceptionError, e, "ctx", true)),
            Str(FormatExceptionDetailed(ExceptionError, e, "ctx")),
            Str(ExceptionToXMLDocument(*e)),
        };
        for (const std::string& text : texts) {
            for (const char* secret : secrets) {
                EXPECT_EQ(std::string::npos, text.find(secret)) << secret << " in " << text;
            }
        }
    }
}

// An exception filled in by hand, or rebuilt from a peer's document, is still shown redacted.
TEST(SecretRedactionTest, ReportsRedactExceptionsFilledInByHand)
{
    testutil::CleanDebugSink clean;
    // This constructor call passes no HTTP answer. Headers and body are assigned afterwards, so
    // nothing done during construction can have redacted them and the reports must do it
    // themselves.
    CVException e(xHTTPBadResult, "a.cpp", 1, "", "xHTTPBadResult", nullptr,
                  "GET /bucketlist.ashx?loginticket=TKT-MARKER failed");
    e.resultCode = 500;
    e.headers = "X-Auth-Token: TOKEN-MARKER\r\n";
    e.body = "<r><Password>PW-MARKER</Password></r>";
    for (const std::string& text :
         {Str(FormatExceptionBasic(&e)), Str(FormatExceptionFlat(ExceptionError, &e, nullptr, false)),
          Str(FormatExceptionDetailed(ExceptionError, &e, nullptr)), Str(ExceptionToXMLDocument(e))}) {
        for (const char* secret : {"TKT-MARKER", "TOKEN-MARKER", "PW-MARKER"}) {
            EXPECT_EQ(std::string::npos, text.find(secret)) << secret << " in " << text;
        }
        // The address must stay recognisable: only the ticket's value is replaced, while the path
        // and the parameter name remain.
        EXPECT_NE(std::string::npos, text.find("/bucketlist.ashx?loginticket=[redacted]")) << text;
    }
}
