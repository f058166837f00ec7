// Exceptions rebuilt from exception documents: a table of literal documents (whole, with parts
// missing, wrongly typed, unknown names, garbage), deep nesting, and the round trip of a written
// chain through a fault response.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CVException.h"
#include "VXRException.h"
#include "VXRMethodResponse.h"
#include "VelmorXML.h"

namespace {

// One exception as "code/codeString/message/activity/time/status" and its frames as
// "file:line:function" joined by "|"; the nested chain follows after " > ".
std::string Describe(const CVException& exception)
{
    // The text has a fixed shape so a whole chain can be compared with one string. A single
    // exception gives "19/xFileNotFound/File not found./-4/5000000000/404 a.cpp:10:Read", with one
    // space between the fields and the frames.
    std::string out;
    for (const CVException* e = &exception; e != nullptr; e = e->nestedException) {
        if (e != &exception) {
            out += " > ";
        }
        out += std::to_string(e->code) + "/" + static_cast<const char*>(e->codeString) + "/" +
               static_cast<const char*>(e->errorDetails) + "/" + std::to_string(e->exceptionActivityID) + "/" +
               std::to_string(e->exceptionTime) + "/" + std::to_string(e->resultCode) + " ";
        // The origin is a member of the exception, not a pointer, so the loop runs at least once.
        // An exception without frames therefore prints as ":0:", not as nothing.
        for (const _CVStack* frame = &e->origin; frame != nullptr; frame = frame->next) {
            out += std::string(frame == &e->origin ? "" : "|") + static_cast<const char*>(frame->file) + ":" +
                   std::to_string(frame->line) + ":" + static_cast<const char*>(frame->function);
        }
    }
    return out;
}

// Every value here differs from zero or empty, so a field the reader drops shows up in the
// description. The time 5000000000 does not fit in 32 bits, and the negative activity ID needs a
// signed read.
const char kParams[] =
    "<params><param type=\"int\" name=\"code\" value=\"19\" />"
    "<param type=\"string\" name=\"codeString\" value=\"xFileNotFound\" />"
    "<param type=\"string\" name=\"errorDetails\" value=\"File not found.\" />"
    "<param type=\"int\" name=\"exceptionActivityID\" value=\"-4\" />"
    "<param type=\"long\" name=\"exceptionTime\" value=\"5000000000\" />"
    "<param type=\"int\" name=\"resultCode\" value=\"404\" /></params>";
const char kOneFrame[] = "<stackFrames><frame file=\"a.cpp\" line=\"10\" function=\"Read\" /></stackFrames>";

// Wraps markup that is already made; nothing is escaped, so callers can pass broken or repeated
// parts on purpose.
std::string Document(const std::string& inner)
{
    return "<exception>" + inner + "</exception>";
}

}  // namespace

// Each row is rebuilt from its text, and the outcome, whether an exception or a refusal, is folded
// into one string. A single comparison then covers both kinds of row.
TEST(VXRExceptionTest, DocumentVariants)
{
    struct Case {
        const char* what;
        std::string document;
        // The description of the rebuilt exception, or "refused: " and the message of the
        // xXMLParseFailed it threw (up to the first colon for parser texts).
        std::string expected;
    };
    // As std::string these can be joined to literals and to each other with +, which two char
    // arrays cannot.
    const std::string params(kParams);
    const std::string frame(kOneFrame);
    // The accepted rows show what may be left out: single params, unknown names and the frames
    // inside stackFrames. The refused ones show what may not: the params and stackFrames elements
    // themselves, at nested levels too for params, and the right type on a known param. Accepted
    // documents carry an exceptionTime at every level, so the expected text holds a fixed time. In
    // the row with bad numbers, "12abc" reads as 12, and "", "x" and "zz" read as 0.
    const Case cases[] = {
        {"whole", Document(params + frame), "19/xFileNotFound/File not found./-4/5000000000/404 a.cpp:10:Read"},
        {"three frames: origin, then the trail in order",
         Document(params + "<stackFrames><frame file=\"a.cpp\" line=\"1\" function=\"\" />"
                           "<frame file=\"b.cpp\" line=\"2\" function=\"\" />"
                           "<frame file=\"c.cpp\" line=\"3\" function=\"Go\" /></stackFrames>"),
         "19/xFileNotFound/File not found./-4/5000000000/404 a.cpp:1:|b.cpp:2:|c.cpp:3:Go"},
        {"two levels of nesting give a chain of three",
         Document(params + frame + "<nestedException>" +
                  Document("<params><param type=\"int\" name=\"code\" value=\"110\" />"
                           "<param type=\"string\" name=\"codeString\" value=\"xServiceTransport\" />"
                           "<param type=\"long\" name=\"exceptionTime\" value=\"7\" /></params>"
                           "<stackFrames><frame file=\"m.cpp\" line=\"2\" function=\"\" /></stackFrames>"
                           "<nestedException>" +
                           Document("<params><param type=\"int\" name=\"code\" value=\"135\" />"
                                    "<param type=\"long\" name=\"exceptionTime\" value=\"8\" /></params>"
                                    "<stackFrames><frame file=\"g.cpp\" line=\"3\" function=\"\" /></stackFrames>") +
                           "</nestedException>") +
                  "</nestedException>"),
         "19/xFileNotFound/File not found./-4/5000000000/404 a.cpp:10:Read > 110/xServiceTransport//0/7/0 m.cpp:2: > "
         "135///0/8/0 g.cpp:3:"},
        {"unknown param names are ignored",
         Document("<params><param type=\"int\" name=\"colour\" value=\"3\" /><param type=\"int\" name=\"code\" "
                  "value=\"19\" /><param type=\"long\" name=\"exceptionTime\" value=\"1\" /></params>" +
                  frame),
         "19///0/1/0 a.cpp:10:Read"},
        {"an unknown code and code name are kept as they stand",
         Document("<params><param type=\"int\" name=\"code\" value=\"9999\" /><param type=\"string\" "
                  "name=\"codeString\" value=\"xFromTheFuture\" /><param type=\"long\" name=\"exceptionTime\" "
                  "value=\"1\" /></params>" +
                  frame),
         "9999/xFromTheFuture//0/1/0 a.cpp:10:Read"},
        {"no frames: the origin stays empty",
         Document("<params><param type=\"int\" name=\"code\" value=\"1\" /><param type=\"long\" "
                  "name=\"exceptionTime\" value=\"1\" /></params><stackFrames/>"),
         "1///0/1/0 :0:"},
        {"numbers that are not numbers read as far as they go",
         Document("<params><param type=\"int\" name=\"code\" value=\"12abc\" /><param type=\"int\" "
                  "name=\"resultCode\" value=\"\" /><param type=\"long\" name=\"exceptionTime\" value=\"x\" "
                  "/></params><stackFrames><frame file=\"f\" line=\"zz\" function=\"\" /></stackFrames>"),
         "12///0/0/0 f:0:"},
        {"no params", Document(frame), "refused: "},
        {"no stackFrames", Document(params), "refused: "},
        {"code typed string",
         Document("<params><param type=\"string\" name=\"code\" value=\"19\" /></params>" + frame), "refused: "},
        {"time typed int",
         Document("<params><param type=\"int\" name=\"exceptionTime\" value=\"19\" /></params>" + frame),
         "refused: "},
        {"message typed int",
         Document("<params><param type=\"int\" name=\"errorDetails\" value=\"19\" /></params>" + frame),
         "refused: "},
        {"type missing", Document("<params><param name=\"code\" value=\"19\" /></params>" + frame), "refused: "},
        {"nestedException without an exception",
         Document(params + frame + "<nestedException><other/></nestedException>"), "refused: "},
        {"a nested exception without params",
         Document(params + frame + "<nestedException>" + Document(frame) + "</nestedException>"), "refused: "},
        {"garbage", "this is not <xml", "refused: Error parsing faultString"},
        {"two roots", Document(params + frame) + Document(params + frame), "refused: Error parsing faultString"},
        {"unclosed", "<exception>" + params + frame, "refused: Error parsing faultString"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message. The checks in the loop are EXPECTs, so one bad row
        // does not hide the rows after it.
        SCOPED_TRACE(c.what);
        std::string got;
        try {
            VXRException rebuilt(c.document.c_str());
            // A VXRException is a CVException, so the same description serves for rebuilt and for
            // hand-made exceptions.
            got = Describe(rebuilt);
        } catch (const VXRException&) {
            // This handler has to stand before the one for the base class, which would otherwise
            // catch a VXRException too. A refusal must arrive as a plain CVException; this text
            // matches no row, so the comparison below fails if it does not.
            got = "thrown as a VXRException";
        } catch (const CVException& e) {
            EXPECT_EQ(xXMLParseFailed, e.code);
            std::string message = static_cast<const char*>(e.errorDetails);
            // Drops the parser's own wording after the first colon. Without a colon, find gives
            // npos and the whole message stays, so a row expecting just "refused: " demands that
            // nothing stands before a colon.
            got = "refused: " + message.substr(0, message.find(':'));
        }
        EXPECT_EQ(c.expected, got);
    }
}

TEST(VXRExceptionTest, EmptyFaultStringKeepsTheDefaultFields)
{
    // Null and the empty string must behave alike: neither is parsed or refused, although other
    // text that is not XML is. The cast gives both list items the type const char*, without which
    // the list's type could not be deduced.
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        VXRException empty(text);
        // The expected code comes from a default-constructed object, so the test holds whatever
        // that default is.
        VXRException reference;
        EXPECT_EQ(reference.code, empty.code);
        EXPECT_STREQ("", empty.codeString);
        EXPECT_STREQ("", empty.errorDetails);
        EXPECT_EQ(nullptr, empty.nestedException);
        EXPECT_EQ(nullptr, empty.origin.next);
    }
}

// The chain's depth is bounded only by the XML parser's nesting limit; the reader walks it
// without recursion, and a deeper document fails to parse rather than exhausting anything.
TEST(VXRExceptionTest, DeepNesting)
{
    // Wraps one innermost exception in the given number of outer ones, so nested(450) makes a
    // chain of 451. A level adds two elements, exception and nestedException. With the innermost
    // exception, params and param, 450 levels reach an element depth of 903 and 600 levels reach
    // 1203; the parser's limit has to lie between the two.
    auto nested = [](int levels) {
        std::string open;
        std::string close;
        const std::string body = std::string(kParams) + kOneFrame;
        for (int i = 0; i < levels; ++i) {
            open += "<exception>" + body + "<nestedException>";
            close = "</nestedException></exception>" + close;
        }
        return open + Document(body) + close;
    };
    VXRException deep(nested(450).c_str());
    int depth = 0;
    for (const CVException* e = &deep; e != nullptr; e = e->nestedException) {
        ++depth;
        EXPECT_EQ(xFileNotFound, e->code);
    }
    EXPECT_EQ(451, depth);
    // Describe walks the whole chain, so equal texts mean the copy kept every level with its
    // printed fields and frames.
    CVException copy(deep);
    EXPECT_EQ(Describe(deep), Describe(copy));

    try {
        VXRException tooDeep(nested(600).c_str());
        // FAIL records the failure and returns without throwing, so the handler below cannot
        // swallow it.
        FAIL() << "a document nested deeper than the parser allows was read";
    } catch (const CVException& e) {
        EXPECT_EQ(xXMLParseFailed, e.code);
        // 27 is the length of the prefix including the space after the colon; the parser's own
        // text behind it is not compared.
        EXPECT_EQ(0, strncmp("Error parsing faultString: ", e.errorDetails, 27));
    }
}

// A fault from a hostile peer with a hundred thousand frames keeps only the first 256, in order.
TEST(VXRExceptionTest, ALongTrailIsCutAtTheFramesRead)
{
    std::string frames = "<stackFrames>";
    // Frame lines count up from 1, so a frame's line number is also its place in the trail.
    for (int line = 1; line <= 100000; ++line) {
        frames += "<frame file=\"f.cpp\" line=\"" + std::to_string(line) + "\" function=\"\" />";
    }
    frames += "</stackFrames>";
    VXRException read(Document(std::string(kParams) + frames).c_str());
    int count = 0;
    for (const _CVStack* frame = &read.origin; frame != nullptr; frame = frame->next) {
        ++count;
        // The count is raised first, so the origin is checked against 1. The first frame out of
        // order ends the test.
        ASSERT_EQ(count, frame->line);
    }
    // The origin counts as one of the 256, which leaves 255 in the trail behind it.
    EXPECT_EQ(256, count);
}

// What the writer makes of a chain, sent as a fault and parsed as a transport parses it, comes
// back with every field; line breaks and tabs of texts arrive as spaces, other bytes intact.
TEST(VXRExceptionTest, WrittenChainComesBackThroughAFault)
{
    // The message mixes a tab, a CRLF pair, a control byte that XML 1.0 does not allow and a byte
    // that is not valid UTF-8 by itself. The CRLF must come back as one space, not two.
    CVException inner(xHTTPBadResult, "s3.cpp", 10, "", "xHTTPBadResult", nullptr, "Bad\tresult\r\nline 2 \x01 caf\xe9");
    inner.resultCode = 503;
    inner.headers = "HTTP/1.1 503 Slow Down\r\nRetry-After: 1\r\n";
    inner.body = "<Error>\n<Code>SlowDown</Code></Error>";
    inner.serverCode = "SlowDown";
    // Quotes and the ampersand would break the markup if written unescaped.
    inner.serverMessage = "Reduce \"your\" & rate";
    inner.serverTime = "2026-12-14T00:00:00Z";
    // Times are set by hand on both exceptions so the expected text is fixed.
    inner.exceptionTime = 1700000001;
    inner.exceptionActivityID = 77;
    inner.AddStackTrace("disk.cpp", 20, "Read");
    CVException outer(xFileReadFailed, "mgr.cpp", 30, "", "xFileReadFailed", &inner, "Restore <failed>");
    outer.exceptionTime = 1700000002;
    outer.AddStackTrace("rpc.cpp", 40, "");
    outer.AddStackTrace("svc.cpp", 50, "");

    VXRMethodResponse sent;
    sent.SetFault(outer);
    VXRMethodResponse received;
    received.Deserialize(sent.GetText());
    ASSERT_TRUE(received.IsFault());
    // The fault code is 1, not the exception's own code 77; the exception's code travels inside
    // the fault string.
    EXPECT_EQ(1, received.GetFaultCode());
    VXRException rebuilt(received.GetFaultString());

    // The first 77 is the code of xFileReadFailed, while the later one is the inner activity ID
    // set above. The outer exception was given no activity ID or result code, so both read 0.
    EXPECT_EQ("77/xFileReadFailed/Restore <failed>/0/1700000002/0 mgr.cpp:30:|rpc.cpp:40:|svc.cpp:50: > "
              "9/xHTTPBadResult/Bad result line 2 \x01 caf\xe9/77/1700000001/503 s3.cpp:10:|disk.cpp:20:Read",
              Describe(rebuilt));
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(nullptr, rebuilt.nestedException);
    const CVException& back = *rebuilt.nestedException;
    // The fields from here on are not printed by Describe, so they are compared one by one. The
    // CRLF that ends the headers leaves a trailing space.
    EXPECT_STREQ("HTTP/1.1 503 Slow Down Retry-After: 1 ", back.headers);
    EXPECT_STREQ("<Error> <Code>SlowDown</Code></Error>", back.body);
    EXPECT_STREQ("SlowDown", back.serverCode);
    EXPECT_STREQ("Reduce \"your\" & rate", back.serverMessage);
    EXPECT_STREQ("2026-12-14T00:00:00Z", back.serverTime);
}

// Carried raw inside an event, the document is part of the received XML: the monitor rebuilds
// it from its element, and line breaks and tabs keep their places there.
TEST(VXRExceptionTest, FromAnElementOfAReceivedDocument)
{
    CVException inner(xFileNotFound, "a.cpp", 1, "", "xFileNotFound", nullptr, "line 1\nline\t2");
    inner.exceptionTime = 5;
    CVException outer(xFileReadFailed, "b.cpp", 2, "", "xFileReadFailed", &inner, "outer");
    outer.exceptionTime = 6;
    // The exception's XML goes in as child markup, not as escaped text, between sibling elements
    // the reader has to leave alone.
    const std::string events = std::string("<events><event type=\"exception\"><type>2</type>") +
                               VXRMethodResponse::ExceptionToXML(outer).GetString() +
                               "<description>d</description></event></events>";
    VXMLDoc document;
    ASSERT_EQ(1, document.ParseDocument(events.c_str(), true)) << document.GetErrorString();
    // The path starts at the root element and is separated by backslashes, doubled here for the
    // C++ literal.
    VXMLElement* element = document.GetElementByPath("events\\event\\exception");
    ASSERT_NE(nullptr, element);
    VXRException rebuilt(element);
    // Unlike in the fault test, the newline and the tab are expected unchanged in the inner
    // message.
    EXPECT_EQ("77/xFileReadFailed/outer/0/6/0 b.cpp:2: > 19/xFileNotFound/line 1\nline\t2/0/5/0 a.cpp:1:",
              Describe(rebuilt));

    // An element without the exception's parts is refused with a throw; it does not give a default
    // exception as an empty string does.
    EXPECT_THROW(VXRException(document.GetElementByPath("events\\event\\description")), CVException);
}
