// Method calls: the text of a call and of every parameter form byte for byte, a call read back
// through its text by name (as the dispatcher reads it) and by position (Deserialize).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CVException.h"
#include "VXRMethodCall.h"
#include "VXRSerializer.h"

namespace {

// Passing the length explicitly keeps bytes after an embedded NUL in the comparison, where a plain
// C string conversion would stop at it.
std::string Bytes(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// Runs the action and turns a CVException into its code and details, copied out before the
// exception object goes away. If nothing is thrown the pair is 0 and "no exception", so a check on
// the message fails with readable output. Other exception types pass through and fail the test by
// themselves.
template <typename F> std::pair<int, std::string> Failure(F action)
{
    try {
        action();
    } catch (const CVException& e) {
        return {static_cast<int>(e.code), Bytes(e.errorDetails)};
    }
    return {0, "no exception"};
}

// A char array, so an expected text must wrap it in std::string before joining literals with +.
const char kCallHeader[] = "<?xml version=\"1.0\"?><methodCall><methodName>";

// Stands for objects that write and read their own XML, without a VXRStruct in between.
class Flags : public VXRDirectlySerializable {
public:
    void SerializeTo(CStr& out) override
    {
        // Only the struct element is written here; the expected text in EveryParameterForm shows
        // the surrounding param and value tags coming from AddParam.
        VXRSerializer writer(&out);
        writer.StructStart();
        writer.StructMember("on", on);
        writer.StructEnd();
    }
    void DeserializeFrom(VXMLElement* element) override
    {
        // The element passed in is the value element, so the path goes down through struct and
        // member to the inner value. The member's name is not looked at, which is enough while
        // SerializeTo writes a single member; a second one would need a lookup by name.
        VXMLElement* member = element->GetChildByName("struct")->GetChildByName("member");
        on = DeserializeBool(member->GetChildByName("value"));
    }
    bool on = false;
};

// Fails halfway through writing, so that a test can tell whether the unfinished output stays in
// the call.
class Throwing : public VXRDirectlySerializable {
public:
    void SerializeTo(CStr& out) override
    {
        out += "<struct>";
        CV_THROW(xFailed, "cannot write");
    }
    void DeserializeFrom(VXMLElement*) override {}
};

// Stands for objects that hand over a VXRStruct and leave the XML to the library.
class Pair : public VXRSerializable {
public:
    VXRStruct* ToVXRStruct() override
    {
        VXRStruct* members = new VXRStruct;
        // Inserted as b, then a, on purpose: EveryParameterForm expects a before b in the text, so
        // the written order does not follow the order of insertion.
        members->Insert("b", second);
        members->Insert("a", first);
        // Pair keeps no pointer to the new struct, so releasing it falls to the caller.
        return members;
    }
    void FromVXRStruct(VXRStruct* members) override
    {
        first = members->LookupIntValue("a");
        second = members->LookupIntValue("b");
    }
    int first = 0;
    int second = 0;
};

// Reads a call's text into the call's own document and sets its parameter source, as the
// dispatcher does.
void ReadAsDispatcher(VXRMethodCall& call, const CStr& text)
{
    // ASSERT macros need a function returning void, and on failure they leave only this helper;
    // the calling test goes on with its own checks. The text is parsed into the call's own
    // document because the parameter source set below points into that tree.
    ASSERT_TRUE(call.GetDocument().ParseDocument(text, false)) << call.GetDocument().GetErrorString();
    VXMLElement* methodName = call.GetDocument().GetElementByPath("methodCall\\methodName");
    ASSERT_NE(nullptr, methodName);
    call.SetMethodName(methodName->GetData());
    call.SetXmlParamSource(call.GetDocument().GetElementByPath("methodCall\\params"));
}

}  // namespace

// A new call already has its params element open, and EndParams closes both params and the call.
// The second EndParams must add nothing, so closing twice is harmless.
TEST(VXRMethodCallTest, CallWithoutArguments)
{
    VXRMethodCall call("Ping");
    EXPECT_EQ(std::string(kCallHeader) + "Ping</methodName><params>", Bytes(call.GetText()));
    call.EndParams();
    call.EndParams();
    EXPECT_EQ(std::string(kCallHeader) + "Ping</methodName><params></params></methodCall>", Bytes(call.GetText()));
}

TEST(VXRMethodCallTest, CallWithObjectHandle)
{
    VXRMethodCall call("mgr.GetManagerState");
    // The handle is an int and is written in decimal: 0x12345600 becomes 305419776.
    call.AddParam("objectHandle", 0x12345600);
    call.EndParams();
    EXPECT_EQ("<?xml version=\"1.0\"?><methodCall><methodName>mgr.GetManagerState</methodName><params>"
              "<param name=\"objectHandle\"><value><int>305419776</int></value></param>"
              "</params></methodCall>",
              Bytes(call.GetText()));
}

// Each AddParam overload writes its own value form, and the params appear in the order of the
// calls. The objects passed by pointer live on the stack, so AddParam must not take ownership of
// them.
TEST(VXRMethodCallTest, EveryParameterForm)
{
    VXRMethodCall call("m");
    call.AddParam("i", -7);
    // The L suffix selects the long overload. A long does not use the int element but travels as a
    // string with the prefix _i8:, so -5L becomes _i8:-5 while the int -7 above stays a plain int.
    call.AddParam("l", -5L);
    call.AddParam("t", true);
    call.AddParam("f", false);
    // Doubles are written with six decimals, so 0.25 becomes 0.250000.
    call.AddParam("d", 0.25);
    // The less-than sign, the ampersand and the double quote are escaped, while the greater-than
    // sign stays as it is.
    call.AddParam("s", "<a> & \"b\"");
    // Raw content goes between the value tags unchanged: its &amp; is not encoded a second time,
    // and no string element is put around it.
    call.AddParamRaw("raw", "<event>as given &amp; kept</event>");
    // Built from a long, so it takes the same _i8: form as a long passed directly.
    VXRValue value(3L);
    call.AddParam("v", &value);
    VXRStruct members;
    members.Insert("k", "v");
    call.AddParam("st", &members);
    Pair pair;
    pair.first = 1;
    pair.second = 2;
    call.AddParam("ser", &pair);
    Flags flags;
    flags.on = true;
    call.AddParam("dir", &flags);
    call.EndParams();
    EXPECT_EQ(std::string(kCallHeader) +
                  "m</methodName><params>"
                  "<param name=\"i\"><value><int>-7</int></value></param>"
                  "<param name=\"l\"><value><string>_i8:-5</string></value></param>"
                  "<param name=\"t\"><value><boolean>1</boolean></value></param>"
                  "<param name=\"f\"><value><boolean>0</boolean></value></param>"
                  "<param name=\"d\"><value><double>0.250000</double></value></param>"
                  "<param name=\"s\"><value><string>&lt;a> &amp; &quot;b&quot;</string></value></param>"
                  "<param name=\"raw\"><value><event>as given &amp; kept</event></value></param>"
                  "<param name=\"v\"><value><string>_i8:3</string></value></param>"
                  "<param name=\"st\"><value><struct><member><name>k</name><value><string>v</string></value>"
                  "</member></struct></value></param>"
                  "<param name=\"ser\"><value><struct><member><name>a</name><value><int>1</int></value></member>"
                  "<member><name>b</name><value><int>2</int></value></member></struct></value></param>"
                  "<param name=\"dir\"><value><struct><member><name>on</name><value><boolean>1</boolean></value>"
                  "</member></struct></value></param>"
                  "</params></methodCall>",
              Bytes(call.GetText()));
}

// A refused argument must leave no trace, so a caller can catch the exception and go on using the
// call. The text is saved first and compared after all the failures.
TEST(VXRMethodCallTest, RefusedArgumentsLeaveTheTextAsItWas)
{
    VXRMethodCall call("m");
    const std::string before = Bytes(call.GetText());
    // The casts pick the overload; a bare nullptr would fit several pointer types and not compile.
    const auto text = Failure([&] { call.AddParam("s", static_cast<const char*>(nullptr)); });
    EXPECT_EQ(xNotSupported, text.first);
    EXPECT_EQ("AddParam: NULL string parameter", text.second);
    EXPECT_EQ("AddParam: NULL string parameter", Failure([&] { call.AddParamRaw("r", nullptr); }).second);
    const auto object = Failure([&] { call.AddParam("o", static_cast<VXRSerializable*>(nullptr)); });
    EXPECT_EQ(xNotSupported, object.first);
    EXPECT_EQ("AddParam: NULL object parameter", object.second);
    // A null VXRDirectlySerializable or VXRValue fails as an assertion, unlike the null string and
    // null VXRSerializable above, which report xNotSupported with a message.
    EXPECT_EQ(xAssertFailed,
              Failure([&] { call.AddParam("o", static_cast<VXRDirectlySerializable*>(nullptr)); }).first);
    EXPECT_EQ(xAssertFailed, Failure([&] { call.AddParam("o", static_cast<VXRValue*>(nullptr)); }).first);
    Throwing throwing;
    // The object has appended its opening struct tag by the time it throws, so this case shows
    // that AddParam also drops partly written output.
    EXPECT_EQ(xFailed, Failure([&] { call.AddParam("o", &throwing); }).first);
    EXPECT_EQ(before, Bytes(call.GetText()));
}

TEST(VXRMethodCallTest, ParameterAndMethodNamesWithMarkupAreEscaped)
{
    VXRMethodCall call("a<b");
    // Put in unescaped, this name would end the attribute early and yield two params, the second
    // named y with the value 2.
    call.AddParam("x\"><value><int>1</int></value></param><param name=\"y", 2);
    call.EndParams();
    EXPECT_EQ(std::string(kCallHeader) +
                  "a&lt;b</methodName><params>"
                  "<param name=\"x&quot;>&lt;value>&lt;int>1&lt;/int>&lt;/value>&lt;/param>&lt;param name=&quot;y\">"
                  "<value><int>2</int></value></param></params></methodCall>",
              Bytes(call.GetText()));
    VXRMethodCall read;
    ReadAsDispatcher(read, call.GetText());
    EXPECT_EQ("a<b", Bytes(read.GetMethodName()));
    // Finding no y shows that the text still holds one param. The read below then finds it under
    // the original, unescaped name.
    EXPECT_FALSE(read.ContainsParam("y"));
    EXPECT_EQ(2, read.GetIntParam("x\"><value><int>1</int></value></param><param name=\"y"));
}

TEST(VXRMethodCallTest, ArgumentsRoundTripThroughTheText)
{
    VXRMethodCall call("mgr.Rename");
    call.AddParam("objectHandle", 5);
    call.AddParam("path", "/tmp/a & b\n\t<c>");
    // XML forbids this sequence as literal character data although a lone greater-than sign may
    // stand, so the value covers a case that "<c>" above does not.
    call.AddParam("odd", "/files/x]]>y");
    // Beyond the 32-bit range, whose lower end is -2147483648, so a cut to int anywhere on the way
    // would show.
    call.AddParam("size", -9000000000L);
    call.AddParam("force", true);
    // 1.5 has an exact binary form and fits in six decimals, so the text form loses nothing.
    call.AddParam("ratio", 1.5);
    Pair pair;
    pair.first = 10;
    pair.second = 20;
    call.AddParam("pair", &pair);
    Flags flags;
    flags.on = true;
    call.AddParam("flags", &flags);
    call.EndParams();

    VXRMethodCall read;
    ReadAsDispatcher(read, call.GetText());
    EXPECT_EQ("mgr.Rename", Bytes(read.GetMethodName()));
    EXPECT_TRUE(read.ContainsParam("objectHandle"));
    EXPECT_EQ(5, read.GetIntParam("objectHandle"));
    EXPECT_EQ("/tmp/a & b\n\t<c>", Bytes(read.GetStringParam("path")));
    EXPECT_EQ("/files/x]]>y", Bytes(read.GetStringParam("odd"))) << "\"]]>\" may stand in a file name";
    EXPECT_EQ(-9000000000L, read.GetInt64Param("size"));
    EXPECT_TRUE(read.GetBoolParam("force"));
    EXPECT_DOUBLE_EQ(1.5, read.GetDoubleParam("ratio"));
    Pair pairBack;
    // GetObjectParam fills the object it is given and returns that same pointer; it creates no new
    // one.
    EXPECT_EQ(&pairBack, read.GetObjectParam("pair", &pairBack));
    EXPECT_EQ(10, pairBack.first);
    EXPECT_EQ(20, pairBack.second);
    Flags flagsBack;
    read.GetObjectParam("flags", &flagsBack);
    EXPECT_TRUE(flagsBack.on);
    // The caller owns the returned value. It was sent as a string element, yet it reads back as a
    // 64-bit integer, so the _i8: prefix is recognised here too.
    std::unique_ptr<VXRValue> value(read.GetValueParam("size"));
    EXPECT_EQ(-9000000000L, value->GetCheckedInt64());
}

// Positional reading ignores the names: z stays before a, and even the element called other
// contributes its value as the third entry.
TEST(VXRMethodCallTest, DeserializeKeepsValuesInDocumentOrder)
{
    std::unique_ptr<VXRMethodCall> call(
        VXRMethodCall::Deserialize("<?xml version=\"1.0\"?><methodCall><methodName>m.X</methodName><params>"
                                   "<param name=\"z\"><value><int>1</int></value></param>"
                                   "<param name=\"a\"><value><string>two</string></value></param>"
                                   "<other><value><string>_i8:3</string></value></other>"
                                   "</params></methodCall>"));
    EXPECT_EQ("m.X", Bytes(call->GetMethodName()));
    // An ASSERT, because the indexed reads below need all three entries to exist.
    ASSERT_EQ(3, call->GetValues().Count());
    EXPECT_EQ(1, call->GetValues().GetAt(0)->GetCheckedInt());
    EXPECT_EQ("two", Bytes(call->GetValues().GetAt(1)->GetCheckedString()));
    EXPECT_EQ(3L, call->GetValues().GetAt(2)->GetCheckedInt64());
    // The document was local to Deserialize: no named reading.
    EXPECT_EQ(nullptr, call->GetXmlParamSource());
    // Without a parameter source ContainsParam answers false and does not throw.
    EXPECT_FALSE(call->ContainsParam("z"));

    // Element names match in any letter case here, and a call without a params element gives an
    // empty list, not an error.
    std::unique_ptr<VXRMethodCall> noParams(
        VXRMethodCall::Deserialize("<METHODCALL><MethodName>Ping</MethodName></METHODCALL>"));
    EXPECT_EQ("Ping", Bytes(noParams->GetMethodName()));
    EXPECT_EQ(0, noParams->GetValues().Count());
}

TEST(VXRMethodCallTest, DeserializeRefusesMalformedCalls)
{
    struct Case {
        const char* text;
        const char* message;
    };
    // The first three texts fail in the XML parser. The others are well formed but lack the
    // methodCall root or the method name, or hold a double or an array, which positional reading
    // does not take.
    const Case cases[] = {
        {"", "no element found"},
        {"<methodCall><methodName>x</methodName>", "no element found"},
        {"not xml", "syntax error"},
        {"<methodResponse><params/></methodResponse>", ""},
        {"<methodCall><params/></methodCall>", ""},
        {"<methodCall><methodName>x</methodName><params><param><value><double>1</double></value></param></params>"
         "</methodCall>",
         ""},
        {"<methodCall><methodName>x</methodName><params><param><value><array/></value></param></params>"
         "</methodCall>",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            // The delete matters only when no exception comes, so that a call accepted by mistake
            // does not leak. ADD_FAILURE records the case and the loop goes on.
            delete VXRMethodCall::Deserialize(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const CVException& e) {
            EXPECT_TRUE(e.code == xXMLParseFailed || e.code == xNotSupported);
            // Either code is accepted as a refusal, but the message is compared only for a parse
            // failure, so the table says nothing about the text of an xNotSupported error.
            if (e.code == xXMLParseFailed) {
                EXPECT_EQ(c.message, Bytes(e.errorDetails));
            }
        }
    }
    EXPECT_EQ(xXMLParseFailed, Failure([] { delete VXRMethodCall::Deserialize(nullptr); }).first);
}

// SetMethodName drops the param already written and opens a new params list, even after EndParams.
// That is why the second EndParams closes the text again instead of being ignored as a repeat.
TEST(VXRMethodCallTest, RenamingStartsTheTextAfresh)
{
    VXRMethodCall call("first");
    call.AddParam("a", 1);
    call.EndParams();
    call.SetMethodName("second");
    call.EndParams();
    EXPECT_EQ(std::string(kCallHeader) + "second</methodName><params></params></methodCall>", Bytes(call.GetText()));
}
