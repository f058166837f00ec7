// Method responses: results and faults byte for byte, a received response read by name, the
// exception document carried in a fault, and every malformed response refused with a
// CVException.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CVException.h"
#include "VXRExceptionDocument.h"
#include "VXRMethodResponse.h"
#include "VelmorEncoding.h"

namespace {

// The unnamed namespace gives this helper internal linkage, so a helper of the same name in
// another test source does not clash at link time.
std::string Bytes(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// Returning both parts as a pair lets a test check code and message from one run of the action,
// which matters where the action changes the response.
template <typename F> std::pair<int, std::string> Failure(F action)
{
    try {
        action();
    } catch (const CVException& e) {
        return {static_cast<int>(e.code), Bytes(e.errorDetails)};
    }
    return {0, "no exception"};
}

// Unlike a call, a new response does not open params at once, because a fault may take its place.
// Being a std::string, it can be joined with literals directly.
const std::string kHeader = "<?xml version=\"1.0\"?><methodResponse>";

// The fragments go in unchanged, so the caller must pass text that is already encoded.
std::string ResponseWith(const std::string& params)
{
    return kHeader + "<params>" + params + "</params></methodResponse>";
}

}  // namespace

// StartParams and EndParams each act once: repeats add nothing, and a StartParams after the end
// does not reopen the list.
TEST(VXRMethodResponseTest, EmptyResultList)
{
    VXRMethodResponse response;
    EXPECT_EQ(kHeader, Bytes(response.GetText()));
    response.StartParams();
    response.StartParams();
    response.EndParams();
    response.EndParams();
    response.StartParams();
    EXPECT_EQ(kHeader + "<params></params></methodResponse>", Bytes(response.GetText()));
}

TEST(VXRMethodResponseTest, FaultReplacesTheResults)
{
    VXRMethodResponse response;
    response.StartParams();
    response.AddParam("a", 1);
    response.AddParam("b", "x");
    // Both results written so far, and the open params tag, disappear from the text. The fault
    // also completes the response, so the EndParams and StartParams that follow change nothing.
    response.SetFault(7, "bad <thing> & \"quote\"\n");
    response.EndParams();
    response.StartParams();
    EXPECT_EQ(kHeader +
                  "<fault><value><struct>"
                  "<member><name>faultCode</name><value><int>7</int></value></member>"
                  "<member><name>faultString</name><value><string>bad &lt;thing> &amp; &quot;quote&quot;&#xA;</string>"
                  "</value></member></struct></value></fault></methodResponse>",
              Bytes(response.GetText()));
    // The sender can read back its own fault code and string, in their unescaped form, without any
    // parsing.
    EXPECT_EQ(7, response.GetFaultCode());
    EXPECT_EQ("bad <thing> & \"quote\"\n", Bytes(response.GetFaultString()));
    EXPECT_FALSE(response.IsFault());  // a fault being sent, not one received

    VXRMethodResponse received;
    received.Deserialize(response.GetText());
    EXPECT_TRUE(received.IsFault());
    EXPECT_EQ(7, received.GetFaultCode());
    EXPECT_EQ("bad <thing> & \"quote\"\n", Bytes(received.GetFaultString()));
    // A received fault sets no parameter source, so there are no results to read by name.
    EXPECT_EQ(nullptr, received.GetXmlParamSource());
}

TEST(VXRMethodResponseTest, FaultCarriesTheExceptionDocument)
{
    // The inner exception becomes the cause of the outer one, and its quotes, ampersand and angle
    // brackets give the two layers of encoding something to work on.
    CVException inner(xHTTPBadResult, "s3.cpp", 10, "", "xHTTPBadResult", nullptr, "Server said \"no\" & <left>");
    CVException outer(xFileNotFound, "disk.cpp", 20, "", "xFileNotFound", &inner, "File 'a' not found.");
    // Fixed times keep the document the same from run to run.
    outer.exceptionTime = 1700000000;
    // Set through the pointer held by outer, so it takes effect whether that is inner itself or a
    // copy.
    outer.nestedException->exceptionTime = 1700000001;
    outer.AddStackTrace("mgr.cpp", 30, "");

    const CStr document = VXRMethodResponse::ExceptionToXML(outer);
    EXPECT_EQ(Bytes(ExceptionToXMLDocument(outer)), Bytes(document));

    VXRMethodResponse response;
    response.StartParams();
    // An exception passed whole gives the fault code 1, not its own code. The real code travels
    // inside the document, where the check at the end finds it as 19.
    response.SetFault(outer);
    // The document is itself XML, so it is encoded as a whole to travel as the text of one string
    // element. Its own escapes are thereby encoded twice.
    EXPECT_EQ(kHeader +
                  "<fault><value><struct><member><name>faultCode</name><value><int>1</int></value></member>"
                  "<member><name>faultString</name><value><string>" +
                  Bytes(XMLEncode(document)) + "</string></value></member></struct></value></fault></methodResponse>",
              Bytes(response.GetText()));

    VXRMethodResponse received;
    received.Deserialize(response.GetText());
    ASSERT_TRUE(received.IsFault());
    EXPECT_EQ(1, received.GetFaultCode());
    // The receiving parse takes off one layer of encoding, which gives back the document exactly,
    // ready to be parsed in its turn.
    EXPECT_EQ(Bytes(document), Bytes(received.GetFaultString()));
    // The start of the document, written out, so that the test does not lean on the writer.
    const std::string start = "<exception><params><param type=\"int\" name=\"code\" value=\"19\" />"
                              "<param type=\"string\" name=\"codeString\" value=\"xFileNotFound\" />"
                              "<param type=\"string\" name=\"errorDetails\" value=\"File &apos;a&apos; not found.\" />";
    // Only the beginning is compared, up to the error details; the times, the stack trace and the
    // nested exception come later and are covered only by the comparison with the writer's output
    // above.
    EXPECT_EQ(start, Bytes(received.GetFaultString()).substr(0, start.size()));
}

TEST(VXRMethodResponseTest, LineBreakInAFaultArrivesAsACharacterReference)
{
    // The document holds "&#xA;" for the line break; sent as a fault string it is encoded once
    // more, and the receiving parse turns it back into the line break itself.
    CVException e(xFailed, "a.cpp", 1, "", "xFailed", nullptr, "two\nlines");
    VXRMethodResponse response;
    response.SetFault(e);
    VXRMethodResponse received;
    received.Deserialize(response.GetText());
    const std::string text = Bytes(received.GetFaultString());
    // Comparing with the whole document, as the test above does, would fail here: the document has
    // a character reference where the received text has a real line break.
    EXPECT_NE(std::string::npos, text.find("value=\"two\nlines\""));
}

TEST(VXRMethodResponseTest, ResultsAreReadByName)
{
    VXRMethodResponse response;
    response.StartParams();
    response.AddParam("return", 42);
    response.AddParam("text", "a < b & \"c\"\n\tend");
    response.AddParam("big", -5L);
    response.AddParam("flag", true);
    // A repeated name is not refused: both params are written, and the read by name below returns
    // the first, 42 and not 43.
    response.AddParam("return", 43);
    // The raw text lands inside the value tags, so it comes out just like an int param.
    response.AddParamRaw("novalue", "<int>1</int>");
    response.EndParams();
    EXPECT_EQ(ResponseWith("<param name=\"return\"><value><int>42</int></value></param>"
                           "<param name=\"text\"><value><string>a &lt; b &amp; &quot;c&quot;&#xA;&#x9;end</string>"
                           "</value></param>"
                           "<param name=\"big\"><value><string>_i8:-5</string></value></param>"
                           "<param name=\"flag\"><value><boolean>1</boolean></value></param>"
                           "<param name=\"return\"><value><int>43</int></value></param>"
                           "<param name=\"novalue\"><value><int>1</int></value></param>"),
              Bytes(response.GetText()));

    VXRMethodResponse received;
    received.Deserialize(response.GetText());
    EXPECT_FALSE(received.IsFault());
    EXPECT_EQ(42, received.GetIntParam("return"));
    EXPECT_EQ("a < b & \"c\"\n\tend", Bytes(received.GetStringParam("text")));
    EXPECT_EQ(-5L, received.GetInt64Param("big"));
    EXPECT_TRUE(received.GetBoolParam("flag"));
    EXPECT_TRUE(received.ContainsParam("flag"));
    // Parameter names are case sensitive, although some element names are not.
    EXPECT_FALSE(received.ContainsParam("Flag"));
}

TEST(VXRMethodResponseTest, MissingAndMistypedParameters)
{
    VXRMethodResponse received;
    // Besides two normal params, the text holds a value with no type element, a param with no
    // value and a param with no name.
    received.Deserialize(ResponseWith("<param name=\"n\"><value><int>1</int></value></param>"
                                      "<param name=\"s\"><value><string>x</string></value></param>"
                                      "<param name=\"bare\"><value>text</value></param>"
                                      "<param name=\"empty\"></param>"
                                      "<param><value><int>9</int></value></param>")
                             .c_str());
    struct Case {
        const char* name;
        int which;  // 0 int, 1 int64, 2 bool, 3 double, 4 string, 5 contains
        int code;
        const char* message;
    };
    // The requested type must match the sent one exactly: the int n is not widened to int64 or
    // double, nor read as a bool or string. The param named empty makes even ContainsParam throw,
    // since its name matches but it has no value child.
    const Case cases[] = {
        {"absent", 0, xXMLParseFailed, "Element with name=absent not found"},
        {"N", 0, xXMLParseFailed, "Element with name=N not found"},
        {"empty", 0, xXMLParseFailed, "Value child not found in param"},
        {"empty", 5, xXMLParseFailed, "Value child not found in param"},
        {"s", 0, xXMLParseFailed, "Expected int/i4 value not found"},
        {"n", 1, xXMLParseFailed, "Expected int64 value not found"},
        {"s", 1, xXMLParseFailed, "Expected int64 value not found"},
        {"n", 2, xXMLParseFailed, "Expected bool value not found"},
        {"n", 3, xXMLParseFailed, "Expected double value not found"},
        {"n", 4, xXMLParseFailed, "Expected string value not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.which));
        // The results are dropped, as only the exception counts. All cases share one received
        // response, so a failed read must leave it usable for the next case and for the reads
        // after the loop.
        const auto failure = Failure([&] {
            switch (c.which) {
            case 0:
                received.GetIntParam(c.name);
                break;
            case 1:
                received.GetInt64Param(c.name);
                break;
            case 2:
                received.GetBoolParam(c.name);
                break;
            case 3:
                received.GetDoubleParam(c.name);
                break;
            case 4:
                received.GetStringParam(c.name);
                break;
            default:
                received.ContainsParam(c.name);
            }
        });
        EXPECT_EQ(c.code, failure.first);
        EXPECT_EQ(c.message, failure.second);
    }
    // A name that is not there gives false from ContainsParam, while the typed getters throw for
    // it.
    EXPECT_FALSE(received.ContainsParam("absent"));
    // A value without a type element is read as a string.
    EXPECT_EQ("text", Bytes(received.GetStringParam("bare")));
    // A param without a name attribute counts as named with the empty text.
    EXPECT_EQ(9, received.GetIntParam(""));
    std::unique_ptr<VXRValue> value(received.GetValueParam("s"));
    EXPECT_EQ("x", Bytes(value->GetCheckedString()));
    // The message names types by number; here 2 is the int that was asked for and 6 the string
    // that was found.
    EXPECT_EQ("Incorrect type - expected=2 actual=6", Failure([&] { value->GetCheckedInt(); }).second);
}

TEST(VXRMethodResponseTest, ParameterSource)
{
    VXRMethodResponse none;
    // An empty response is accepted, but it leaves no parameter source. ContainsParam then answers
    // false, while a getter fails as an assertion and not as a parse error.
    none.Deserialize("<methodResponse></methodResponse>");
    EXPECT_FALSE(none.IsFault());
    EXPECT_FALSE(none.ContainsParam("x"));
    const auto unset = Failure([&] { none.GetIntParam("x"); });
    EXPECT_EQ(xAssertFailed, unset.first);
    EXPECT_EQ("xmlParamSource has not been set", unset.second);

    VXRMethodResponse wrongCase;
    const auto params = Failure([&] {
        // The params element must be in lower case. With a capital letter the response is refused,
        // not treated as one without results, so a caller does not mistake it for an empty answer.
        wrongCase.Deserialize("<methodResponse><Params><param name=\"x\"><value><int>1</int></value></param>"
                              "</Params></methodResponse>");
    });
    EXPECT_EQ(xXMLParseFailed, params.first);
    EXPECT_EQ("Expected params element.", params.second);
    EXPECT_EQ(nullptr, wrongCase.GetXmlParamSource());

    // The root and the fault are found in any letter case.
    VXRMethodResponse anyCase;
    // The type element may be i4 as well as int, and in any letter case.
    anyCase.Deserialize("<METHODRESPONSE><params><param name=\"x\"><value><I4>3</I4></value></param></params>"
                        "</METHODRESPONSE>");
    EXPECT_EQ(3, anyCase.GetIntParam("x"));
    // A second parse drops the first source with the tree it pointed into.
    EXPECT_EQ(xXMLParseFailed, Failure([&] { anyCase.Deserialize("<broken"); }).first);
    EXPECT_EQ(nullptr, anyCase.GetXmlParamSource());
    // With the source cleared this is a plain "not found"; a pointer left over from the first
    // parse would lead into a tree that is gone.
    EXPECT_FALSE(anyCase.ContainsParam("x"));
}

TEST(VXRMethodResponseTest, RefusesMalformedResponses)
{
    struct Case {
        const char* text;
        const char* message;
    };
    // The cases go from texts the XML parser refuses, through a wrong root element, to faults of
    // the wrong shape. A fault needs a struct holding both members, and faultCode must be an int:
    // the string "1" is refused and not converted.
    const Case cases[] = {
        {"", "no element found"},
        {"HTTP/1.1 500", "not well-formed (invalid token)"},
        {"<methodResponse><params>", "no element found"},
        {"<?xml version=\"1.0\"?><methodCall><methodName>x</methodName><params/></methodCall>", ""},
        // An escaped reference to NUL (which no writer produces) stays a reference XML refuses.
        {"<methodResponse><params><param name=\"s\"><value><string>a&amp;#x0;b</string></value></param>"
         "</params></methodResponse>",
         "reference to invalid character number"},
        {"<methodResponse><fault><value><int>1</int></value></fault></methodResponse>",
         "Malformed fault in method response"},
        {"<methodResponse><fault></fault></methodResponse>", "Malformed fault in method response"},
        {"<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>1</int></value></member>"
         "</struct></value></fault></methodResponse>",
         "Malformed fault in method response"},
        {"<methodResponse><fault><value><struct>"
         "<member><name>faultCode</name><value><string>1</string></value></member>"
         "<member><name>faultString</name><value><string>x</string></value></member>"
         "</struct></value></fault></methodResponse>",
         "Malformed fault in method response"},
        {"<methodResponse><fault><value><struct><member><name>faultCode</name><value><double>1</double></value>"
         "</member></struct></value></fault></methodResponse>",
         "Malformed fault in method response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new response for each case, so that the checks below cannot pass or fail on state left
        // by an earlier one.
        VXRMethodResponse response;
        const auto failure = Failure([&] { response.Deserialize(c.text); });
        EXPECT_EQ(xXMLParseFailed, failure.first);
        EXPECT_EQ(c.message, failure.second);
        // Holds for the malformed faults too: seeing a fault element is not enough, and IsFault
        // must stay false until code and string have both been read.
        EXPECT_FALSE(response.IsFault());
        EXPECT_EQ(nullptr, response.GetXmlParamSource());
    }
    VXRMethodResponse null;
    // A null text must end in the same parse failure as an empty one, not in a crash.
    EXPECT_EQ(xXMLParseFailed, Failure([&] { null.Deserialize(nullptr); }).first);
}

TEST(VXRMethodResponseTest, ValueAndStructResults)
{
    VXRMethodResponse response;
    response.StartParams();
    VXRStruct state;
    state.Insert("state", "running");
    state.Insert("tasks", 2);
    response.AddParam("return", &state);
    response.EndParams();

    VXRMethodResponse received;
    received.Deserialize(response.GetText());
    std::unique_ptr<VXRValue> value(received.GetValueParam("return"));
    // The struct still belongs to the value, so it is not deleted here and may be used only while
    // the value lives.
    VXRStruct* members = value->GetCheckedStruct();
    // LookupStringValue gives a C string, so the text must be compared and not the pointers.
    EXPECT_STREQ("running", members->LookupStringValue("state"));
    EXPECT_EQ(2, members->LookupIntValue("tasks"));
}
