// The exception document, byte for byte, and read back after travelling as a fault string or
// raw inside an event.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CVException.h"
#include "VXRExceptionDocument.h"
#include "VelmorXML.h"

namespace {

// The length is passed along with the pointer, so a zero byte inside the string would be compared
// too instead of ending it.
std::string Bytes(const CStr& s) { return std::string(s.GetString(), s.GetLength()); }

// Builds an exception with an empty function name and a code string looked up from the code, so a
// test only supplies what it varies. The file and line given here become the first stack frame.
// Nested exceptions must be complete before they are passed in, which is why callers set fields
// and add frames on the inner one first.
CVException Make(CVExceptionCode code, const char* file, int line, const char* message,
                 const CVException* nested = nullptr)
{
    CVException e(code, file, line, "", GetExceptionCodeName(code), nested, message);
    // A fixed time replaces whatever the constructor set, since the expected documents contain it
    // literally as 1700000000.
    e.exceptionTime = 1700000000;
    return e;
}

}  // namespace

TEST(VXRExceptionDocumentTest, SingleExceptionWithEmptyFields)
{
    CVException e = Make(xFileNotFound, "/src/disk/File.cpp", 42, "File not found.");
    // The params come in a fixed order, and a field with no value is still written with an empty
    // value attribute. Without a nested exception there is no nestedException element at all. The
    // single frame is the place given to the constructor.
    EXPECT_EQ("<exception><params>"
              "<param type=\"int\" name=\"code\" value=\"19\" />"
              "<param type=\"string\" name=\"codeString\" value=\"xFileNotFound\" />"
              "<param type=\"string\" name=\"errorDetails\" value=\"File not found.\" />"
              "<param type=\"int\" name=\"exceptionActivityID\" value=\"0\" />"
              "<param type=\"long\" name=\"exceptionTime\" value=\"1700000000\" />"
              "<param type=\"int\" name=\"resultCode\" value=\"0\" />"
              "<param type=\"string\" name=\"headers\" value=\"\" />"
              "<param type=\"string\" name=\"body\" value=\"\" />"
              "<param type=\"string\" name=\"serverCode\" value=\"\" />"
              "<param type=\"string\" name=\"serverMessage\" value=\"\" />"
              "<param type=\"string\" name=\"serverTime\" value=\"\" />"
              "</params><stackFrames>"
              "<frame file=\"/src/disk/File.cpp\" line=\"42\" function=\"\" />"
              "</stackFrames></exception>",
              Bytes(ExceptionToXMLDocument(e)));
}

TEST(VXRExceptionDocumentTest, ChainOfThreeWithTrailAndHTTPFields)
{
    // The message holds one of each character that needs care in an attribute: a tab, double
    // quotes, an ampersand and a carriage return with line feed. The tab is expected as &#x9; and
    // the pair as a single &#xA;, because a literal line break or tab would be turned into a space
    // by an XML parser reading the attribute.
    CVException innermost = Make(xHTTPBadResult, "s3.cpp", 10, "Bad result\tfrom \"server\" & co\r\nline 2");
    innermost.resultCode = 404;
    innermost.headers = "HTTP/1.1 404 Not Found\r\nContent-Type: application/xml\r\n";
    innermost.body = "<Error><Code>NoSuchKey</Code></Error>";
    innermost.serverCode = "NoSuchKey";
    innermost.serverMessage = "The key's gone";
    innermost.serverTime = "2026-12-13T08:00:00Z";
    // Added frames follow the constructor's own place, so the list runs s3.cpp:10, req.cpp:20,
    // disk.cpp:30. Only the last one has a function name.
    innermost.AddStackTrace("req.cpp", 20, "");
    innermost.AddStackTrace("disk.cpp", 30, "Read");

    CVException middle = Make(xFileReadFailed, "disk.cpp", 40, "Read failed", &innermost);
    middle.exceptionActivityID = -3;
    CVException outer = Make(xFailed, "mgr.cpp", 50, "Restore <failed>", &middle);
    outer.AddStackTrace("rpc.cpp", 60, "");

    // The five text fields that stay empty on both the outer and the middle exception. The
    // innermost fills them, so its values are spelled out below.
    const std::string params =
        "<param type=\"string\" name=\"headers\" value=\"\" /><param type=\"string\" name=\"body\" value=\"\" />"
        "<param type=\"string\" name=\"serverCode\" value=\"\" />"
        "<param type=\"string\" name=\"serverMessage\" value=\"\" />"
        "<param type=\"string\" name=\"serverTime\" value=\"\" />";
    // The outermost exception comes first, and each nested one is a full exception document inside
    // nestedException, placed after the stack frames. Only the opening angle bracket is escaped:
    // "<failed>" becomes "&lt;failed>".
    const std::string expected =
        "<exception><params>"
        "<param type=\"int\" name=\"code\" value=\"1\" />"
        "<param type=\"string\" name=\"codeString\" value=\"xFailed\" />"
        "<param type=\"string\" name=\"errorDetails\" value=\"Restore &lt;failed>\" />"
        "<param type=\"int\" name=\"exceptionActivityID\" value=\"0\" />"
        "<param type=\"long\" name=\"exceptionTime\" value=\"1700000000\" />"
        "<param type=\"int\" name=\"resultCode\" value=\"0\" />" +
        params +
        "</params><stackFrames>"
        "<frame file=\"mgr.cpp\" line=\"50\" function=\"\" />"
        "<frame file=\"rpc.cpp\" line=\"60\" function=\"\" />"
        "</stackFrames><nestedException>"
        "<exception><params>"
        "<param type=\"int\" name=\"code\" value=\"77\" />"
        "<param type=\"string\" name=\"codeString\" value=\"xFileReadFailed\" />"
        "<param type=\"string\" name=\"errorDetails\" value=\"Read failed\" />"
        "<param type=\"int\" name=\"exceptionActivityID\" value=\"-3\" />"
        "<param type=\"long\" name=\"exceptionTime\" value=\"1700000000\" />"
        "<param type=\"int\" name=\"resultCode\" value=\"0\" />" +
        params +
        "</params><stackFrames>"
        "<frame file=\"disk.cpp\" line=\"40\" function=\"\" />"
        "</stackFrames><nestedException>"
        "<exception><params>"
        "<param type=\"int\" name=\"code\" value=\"9\" />"
        "<param type=\"string\" name=\"codeString\" value=\"xHTTPBadResult\" />"
        "<param type=\"string\" name=\"errorDetails\" "
        "value=\"Bad result&#x9;from &quot;server&quot; &amp; co&#xA;line 2\" />"
        "<param type=\"int\" name=\"exceptionActivityID\" value=\"0\" />"
        "<param type=\"long\" name=\"exceptionTime\" value=\"1700000000\" />"
        "<param type=\"int\" name=\"resultCode\" value=\"404\" />"
        "<param type=\"string\" name=\"headers\" "
        "value=\"HTTP/1.1 404 Not Found&#xA;Content-Type: application/xml&#xA;\" />"
        "<param type=\"string\" name=\"body\" value=\"&lt;Error>&lt;Code>NoSuchKey&lt;/Code>&lt;/Error>\" />"
        "<param type=\"string\" name=\"serverCode\" value=\"NoSuchKey\" />"
        "<param type=\"string\" name=\"serverMessage\" value=\"The key&apos;s gone\" />"
        "<param type=\"string\" name=\"serverTime\" value=\"2026-12-13T08:00:00Z\" />"
        "</params><stackFrames>"
        "<frame file=\"s3.cpp\" line=\"10\" function=\"\" />"
        "<frame file=\"req.cpp\" line=\"20\" function=\"\" />"
        "<frame file=\"disk.cpp\" line=\"30\" function=\"Read\" />"
        "</stackFrames></exception>"
        "</nestedException></exception>"
        "</nestedException></exception>";
    EXPECT_EQ(expected, Bytes(ExceptionToXMLDocument(outer)));
}

TEST(VXRExceptionDocumentTest, NegativeCodeAndControlCharacters)
{
    CVException e = Make(xFailed, "a.cpp", 1, "bell\x07");
    // Only the number is replaced. The code string was already taken from xFailed when the
    // exception was built.
    e.code = static_cast<CVExceptionCode>(-5);
    std::string document = Bytes(ExceptionToXMLDocument(e));
    EXPECT_NE(std::string::npos, document.find("name=\"code\" value=\"-5\""));
    // XML 1.0 does not allow character 7, not even as a reference. It is therefore written as the
    // text of a reference with its ampersand escaped, &amp;#x7;, unlike the tab, which gets a
    // plain reference.
    EXPECT_NE(std::string::npos, document.find("value=\"bell&amp;#x7;\""));
}

// ---------------------------------------------------------------------------------------------
// The document in transit, read back through the whole-document parse.

namespace {

// A copy of the parsed tree in standard strings, one object for each level of the chain. Each
// level owns the next, and a null nested pointer marks the innermost exception.
struct ReadException {
    std::map<std::string, std::string> params;  // name -> value
    std::vector<std::string> frames;            // "file:line:function"
    std::unique_ptr<ReadException> nested;
};

// What the reader on the other side relies on: params by name with their types, the frames in
// order, and the nested document.
std::unique_ptr<ReadException> ReadDocument(VXMLElement* exception)
{
    auto read = std::make_unique<ReadException>();
    EXPECT_EQ("exception", std::string(exception->name));
    VXMLElement* params = exception->GetChildByName("params");
    // The ASSERT macros need a function returning void, so this helper uses EXPECT, which records
    // a failure and carries on.
    EXPECT_NE(nullptr, params);
    for (VXMLElement* p = params->children.BeginIteration(); p != nullptr; p = params->children.NextItem(p)) {
        // The fallback text tells a param without a value attribute apart from one whose value is
        // empty.
        read->params[p->GetAttributeValue("name", "")] = p->GetAttributeValue("value", "(missing)");
    }
    // The map keeps one entry for each name, so a repeated name would not raise the count. Eleven
    // means all of the names from code to serverTime arrived.
    EXPECT_EQ(11u, read->params.size());
    VXMLElement* frames = exception->GetChildByName("stackFrames");
    EXPECT_NE(nullptr, frames);
    for (VXMLElement* f = frames->children.BeginIteration(); f != nullptr; f = frames->children.NextItem(f)) {
        // An empty function leaves a trailing colon, as in "mgr.cpp:50:".
        read->frames.push_back(std::string(f->GetAttributeValue("file", "")) + ":" + f->GetAttributeValue("line", "") +
                               ":" + f->GetAttributeValue("function", ""));
    }
    VXMLElement* nested = exception->GetChildByName("nestedException");
    if (nested != nullptr) {
        // The recursion goes one level deeper for each nestedException and ends at the exception
        // that has none.
        read->nested = ReadDocument(nested->GetChildByName("exception"));
    }
    return read;
}

// The same chain as in the byte for byte test, with three additions for the round trip: a two-byte
// UTF-8 character, a closing angle bracket and, in serverMessage, a carriage return without a line
// feed. The result is read after middle and innermost have gone out of scope, so the callers
// depend on an exception keeping its nested ones itself.
CVException ChainOfThree()
{
    CVException innermost =
        Make(xHTTPBadResult, "s3.cpp", 10, "Bad result\tfrom \"server\" & co\r\nline 2 caf\xc3\xa9 >");
    innermost.resultCode = 404;
    innermost.headers = "HTTP/1.1 404 Not Found\r\nContent-Type: application/xml\r\n";
    innermost.body = "<Error><Code>NoSuchKey</Code></Error>";
    innermost.serverCode = "NoSuchKey";
    innermost.serverMessage = "The key's gone\rfor good";
    innermost.serverTime = "2026-12-13T08:00:00Z";
    innermost.AddStackTrace("req.cpp", 20, "");
    innermost.AddStackTrace("disk.cpp", 30, "Read");
    CVException middle = Make(xFileReadFailed, "disk.cpp", 40, "Read failed", &innermost);
    middle.exceptionActivityID = -3;
    CVException outer = Make(xFailed, "mgr.cpp", 50, "Restore <failed>", &middle);
    outer.AddStackTrace("rpc.cpp", 60, "");
    return outer;
}

// The service sends the document as a text value: encoded once more inside the response.
std::string SendAsFaultString(const CStr& document)
{
    VXMLDoc response;
    VXMLElement* root = response.AddElement(nullptr, "methodResponse", nullptr, nullptr);
    VXMLElement* fault = response.AddElement(root, "fault", nullptr, nullptr);
    // The document goes in as plain text, not as child elements, so Encode escapes its markup and
    // the receiver has to parse twice: first the response, then the text of faultString.
    response.AddElement(fault, "faultString", document, nullptr);
    return Bytes(response.Encode());
}

}  // namespace

TEST(VXRExceptionDocumentTest, AsFaultStringLineBreaksAndTabsArriveAsSpaces)
{
    std::string response = SendAsFaultString(ExceptionToXMLDocument(ChainOfThree()));
    VXMLDoc received;
    ASSERT_EQ(1, received.ParseDocument(response.c_str(), true)) << received.GetErrorString();
    // The path starts with the root element's own name, and its separator is a backslash, doubled
    // here for the C++ literal.
    VXMLElement* faultString = received.GetElementByPath("methodResponse\\fault\\faultString");
    ASSERT_NE(nullptr, faultString);
    const std::string receivedText = faultString->GetData();
    EXPECT_NE(std::string::npos, receivedText.find("from &quot;server&quot; &amp; co\nline 2"))
        << "the response's parse already turned the references of line breaks into characters";

    // The second parse now meets real line breaks and tabs inside attribute values, and XML
    // attribute normalization makes each of them a space.
    VXMLDoc document;
    ASSERT_EQ(1, document.ParseDocument(receivedText.c_str(), true)) << document.GetErrorString();
    std::unique_ptr<ReadException> outer = ReadDocument(document.GetRootElement());
    EXPECT_EQ("1", outer->params["code"]);
    EXPECT_EQ("Restore <failed>", outer->params["errorDetails"]);
    EXPECT_EQ((std::vector<std::string>{"mgr.cpp:50:", "rpc.cpp:60:"}), outer->frames);
    // ASSERT ends the test here, before the null pointer would be dereferenced below.
    ASSERT_NE(nullptr, outer->nested);
    const ReadException& middle = *outer->nested;
    EXPECT_EQ("xFileReadFailed", middle.params.at("codeString"));
    EXPECT_EQ("-3", middle.params.at("exceptionActivityID"));
    ASSERT_NE(nullptr, middle.nested);
    const ReadException& innermost = *middle.nested;
    EXPECT_EQ(nullptr, innermost.nested);
    // The carriage return and line feed pair left the sender as one line feed, so it arrives as
    // one space and not two. The quotes, the ampersand and the UTF-8 bytes come through both
    // parses unchanged.
    EXPECT_EQ("Bad result from \"server\" & co line 2 caf\xc3\xa9 >", innermost.params.at("errorDetails"));
    // The final line break of the headers also survives as a space, hence the one before the
    // closing quote.
    EXPECT_EQ("HTTP/1.1 404 Not Found Content-Type: application/xml ", innermost.params.at("headers"));
    EXPECT_EQ("<Error><Code>NoSuchKey</Code></Error>", innermost.params.at("body"));
    // A lone carriage return ends up as a space as well.
    EXPECT_EQ("The key's gone for good", innermost.params.at("serverMessage"));
    EXPECT_EQ("404", innermost.params.at("resultCode"));
    EXPECT_EQ("1700000000", innermost.params.at("exceptionTime"));
    EXPECT_EQ((std::vector<std::string>{"s3.cpp:10:", "req.cpp:20:", "disk.cpp:30:Read"}), innermost.frames);
}

TEST(VXRExceptionDocumentTest, CarriedRawInAnEventLineBreaksAndTabsAreKept)
{
    // The document has no XML declaration of its own, so it can be placed inside the event as
    // child markup without another round of escaping. It is then parsed only once, and references
    // in attribute values become characters that normalization leaves alone.
    std::string event =
        std::string("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<events>\n<event type=\"exception\">") +
        Bytes(ExceptionToXMLDocument(ChainOfThree())) + "</event>\n</events>";
    VXMLDoc received;
    ASSERT_EQ(1, received.ParseDocument(event.c_str(), true)) << received.GetErrorString();
    VXMLElement* exception = received.GetElementByPath("events\\event\\exception");
    ASSERT_NE(nullptr, exception);
    std::unique_ptr<ReadException> outer = ReadDocument(exception);
    ASSERT_NE(nullptr, outer->nested);
    ASSERT_NE(nullptr, outer->nested->nested);
    const ReadException& innermost = *outer->nested->nested;
    EXPECT_EQ("Bad result\tfrom \"server\" & co\nline 2 caf\xc3\xa9 >", innermost.params.at("errorDetails"))
        << "a carriage return and line feed pair was written as one line feed";
    EXPECT_EQ("HTTP/1.1 404 Not Found\nContent-Type: application/xml\n", innermost.params.at("headers"));
    // A lone carriage return stays what it is. Only the pair with a line feed is reduced.
    EXPECT_EQ("The key's gone\rfor good", innermost.params.at("serverMessage"));
    EXPECT_EQ((std::vector<std::string>{"s3.cpp:10:", "req.cpp:20:", "disk.cpp:30:Read"}), innermost.frames);
}

TEST(VXRExceptionDocumentTest, OtherControlCharactersAndBytesArriveEitherWay)
{
    // The byte E9 followed by the end of the string is not valid UTF-8, yet it is expected back
    // unchanged. The space after \x07 also ends that hex escape, which would otherwise take in any
    // hex digits that follow.
    CVException e = Make(xFailed, "a.cpp", 1, "bell\x07 in caf\xe9");
    CStr document = ExceptionToXMLDocument(e);

    VXMLDoc response;
    ASSERT_EQ(1, response.ParseDocument(SendAsFaultString(document).c_str(), true));
    VXMLDoc fromFault;
    VXMLElement* faultString = response.GetElementByPath("methodResponse\\fault\\faultString");
    ASSERT_NE(nullptr, faultString);
    ASSERT_EQ(1, fromFault.ParseDocument(faultString->GetData(), true)) << fromFault.GetErrorString();
    // The temporary returned by ReadDocument lives until the end of the statement, so the value
    // can be compared in place. A missing name would give an empty string and fail the comparison.
    EXPECT_EQ("bell\x07 in caf\xe9", ReadDocument(fromFault.GetRootElement())->params["errorDetails"]);

    // Here the event itself is the root, so the exception is looked up as its direct child. One
    // parse has to give the same bytes as the two parses above.
    std::string event = "<event>" + Bytes(document) + "</event>";
    VXMLDoc fromEvent;
    ASSERT_EQ(1, fromEvent.ParseDocument(event.c_str(), true)) << fromEvent.GetErrorString();
    EXPECT_EQ("bell\x07 in caf\xe9",
              ReadDocument(fromEvent.GetRootElement()->GetChildByName("exception"))->params["errorDetails"]);
}
