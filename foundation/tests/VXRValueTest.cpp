// RPC values: the text of every type byte for byte, reading every form (and the forms that
// are refused), checked access, struct member order and lookups.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CVException.h"
#include "VXRSerializer.h"
#include "VXRValue.h"
#include "VelmorXML.h"

namespace {

std::string Bytes(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// SerializeTo writes only the typed element, so callers that want to read the text back put a
// value element around it themselves.
std::string Text(VXRValue& value)
{
    CStr out;
    value.SerializeTo(out);
    return Bytes(out);
}

// Parses `xml` and reads its root with VXRValue::Deserialize.
std::unique_ptr<VXRValue> Read(const char* xml)
{
    // The document is gone when this function returns, so the tests also depend on the value
    // keeping nothing that points into the parsed tree.
    VXMLDoc document;
    if (!document.ParseDocument(xml, true)) {
        // A fatal assertion cannot be used in a function that returns a value. The failure is
        // recorded here, and callers stop on the null pointer with ASSERT_NE before they use it.
        ADD_FAILURE() << "test input does not parse: " << xml;
        return nullptr;
    }
    return std::unique_ptr<VXRValue>(VXRValue::Deserialize(document.GetRootElement()));
}

// Runs `action` and returns the code and message of the CVException it throws.
template <typename F> std::pair<int, std::string> Failure(F action)
{
    try {
        action();
    } catch (const CVException& e) {
        return {static_cast<int>(e.code), Bytes(e.errorDetails)};
    }
    // Code 0 stands for a normal return. RefusesMalformedValues lists it as the expected code of
    // an input that is accepted.
    return {0, "no exception"};
}

}  // namespace

TEST(VXRValueTest, TextOfEveryScalarType)
{
    struct Case {
        std::unique_ptr<VXRValue> value;
        const char* expected;
    };
    // A plain array is used because a vector filled from a braced list would have to copy the
    // unique_ptr members. The constructor argument picks the type, so -7 and -5L give different
    // elements. A tab or line feed becomes a character reference, but the bell character, which
    // XML 1.0 does not allow, has the ampersand of its reference escaped as well, so the parser
    // hands it over as plain text.
    Case cases[] = {
        {std::make_unique<VXRValue>(true), "<boolean>1</boolean>"},
        {std::make_unique<VXRValue>(false), "<boolean>0</boolean>"},
        {std::make_unique<VXRValue>(-7), "<int>-7</int>"},
        {std::make_unique<VXRValue>(-5L), "<string>_i8:-5</string>"},
        {std::make_unique<VXRValue>(9223372036854775807L), "<string>_i8:9223372036854775807</string>"},
        {std::make_unique<VXRValue>(0.5), "<double>0.500000</double>"},
        {std::make_unique<VXRValue>("plain"), "<string>plain</string>"},
        {std::make_unique<VXRValue>(static_cast<const char*>(nullptr)), "<string></string>"},
        {std::make_unique<VXRValue>("a<b & \"c\" 'd'\nx\ty"),
         "<string>a&lt;b &amp; &quot;c&quot; &apos;d&apos;&#xA;x&#x9;y</string>"},
        {std::make_unique<VXRValue>("bell\x07"), "<string>bell&amp;#x7;</string>"},
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.expected, Text(*c.value));
    }
}

// The text follows the hash buckets and not the calls to Insert, here c, a, b after inserting a,
// b, c. A change to the hash or to the number of buckets changes this text, so readers must find
// members by name and not by position.
TEST(VXRValueTest, StructMembersAreWrittenBucketByBucket)
{
    // a, b and c fall into buckets 2, 3 and 1.
    VXRStruct members;
    members.Insert("a", 1);
    members.Insert("b", "two");
    members.Insert("c", true);
    EXPECT_EQ("<struct>"
              "<member><name>c</name><value><boolean>1</boolean></value></member>"
              "<member><name>a</name><value><int>1</int></value></member>"
              "<member><name>b</name><value><string>two</string></value></member>"
              "</struct>",
              Bytes(members.Serialize()));
}

TEST(VXRValueTest, NestedStructsAndArrays)
{
    // The raw pointers are handed on and not deleted here: the list takes over inner and the
    // values, and the outer value takes over the list. An empty array still writes its data
    // element, which the reader insists on.
    VXRStruct* inner = new VXRStruct;
    inner->Insert("size", 5L);
    VXRValueArray* list = new VXRValueArray;
    list->Append(new VXRValue(3));
    list->Append(inner);
    list->Append(new VXRValue(new VXRValueArray));
    VXRValue value(list);
    EXPECT_EQ("<array><data>"
              "<value><int>3</int></value>"
              "<value><struct><member><name>size</name><value><string>_i8:5</string></value></member></struct></value>"
              "<value><array><data></data></array></value>"
              "</data></array>",
              Text(value));

    // The second form builds the value from an array of strings, passed by address from a local
    // that must stay usable afterwards.
    VelmorArray<CStr, VNullMutex> strings(true, 4, 25);
    strings.Append(new CStr("x&y"));
    strings.Append(new CStr(""));
    VXRValue fromStrings(&strings);
    EXPECT_EQ("<array><data><value><string>x&amp;y</string></value><value><string></string></value></data></array>",
              Text(fromStrings));
    EXPECT_EQ(2, strings.Count());  // still the caller's
}

TEST(VXRValueTest, ReadsEveryForm)
{
    struct Case {
        const char* xml;
        ValueType type;
        long number;       // bool, int and int64
        const char* text;  // string
    };
    // Numbers are cut to 32 bits for booleans and ints: 4294967296 is 2^32 and leaves 0, so it is
    // false, and 4294967297 leaves 1. Text without digits, such as true, counts as 0. A string is
    // an int64 only if its prefix includes the colon: _i8: alone gives 0, while _i8 followed by a
    // space stays a string.
    const Case cases[] = {
        {"<value><boolean>1</boolean></value>", ValueTypeBoolean, 1, nullptr},
        {"<value><boolean>2</boolean></value>", ValueTypeBoolean, 1, nullptr},
        {"<value><boolean>true</boolean></value>", ValueTypeBoolean, 0, nullptr},
        {"<value><boolean>4294967296</boolean></value>", ValueTypeBoolean, 0, nullptr},
        {"<value><int>-12</int></value>", ValueTypeInt, -12, nullptr},
        {"<value><i4>7</i4></value>", ValueTypeInt, 7, nullptr},
        {"<value><int>4294967297</int></value>", ValueTypeInt, 1, nullptr},
        {"<value><string>_i8:-5</string></value>", ValueTypeInt64, -5, nullptr},
        {"<value><string>_li:9000000000</string></value>", ValueTypeInt64, 9000000000L, nullptr},
        {"<value><string>_i8:</string></value>", ValueTypeInt64, 0, nullptr},
        {"<value><string>_i8 not a number</string></value>", ValueTypeString, 0, "_i8 not a number"},
        {"<value><string>a &lt; b &amp; c</string></value>", ValueTypeString, 0, "a < b & c"},
        {"<value>bare text</value>", ValueTypeString, 0, "bare text"},
        {"<value></value>", ValueTypeString, 0, ""},
        {"<VALUE><INT>5</INT></VALUE>", ValueTypeInt, 5, nullptr},
        // The parent of a value element is stepped through once.
        {"<param><value><int>8</int></value></param>", ValueTypeInt, 8, nullptr},
    };
    for (const Case& c : cases) {
        // Adds the input to the message of a failure, since the rows share the same checks.
        SCOPED_TRACE(c.xml);
        std::unique_ptr<VXRValue> value = Read(c.xml);
        ASSERT_NE(nullptr, value);
        // The type is asserted fatally because the checked getters below throw on a wrong type,
        // which would end the loop before the remaining rows.
        ASSERT_EQ(c.type, value->type);
        switch (c.type) {
        case ValueTypeBoolean:
            EXPECT_EQ(c.number != 0, value->GetCheckedBool());
            break;
        case ValueTypeInt:
            EXPECT_EQ(c.number, value->GetCheckedInt());
            break;
        case ValueTypeInt64:
            EXPECT_EQ(c.number, value->GetCheckedInt64());
            break;
        default:
            EXPECT_EQ(c.text, Bytes(value->GetCheckedString()));
        }
    }
}

// The names of the elements are matched without regard to case, and a child of the struct counts
// as a member whatever it is called, as the one named anything shows. The text inside a name
// element, in contrast, is taken exactly.
TEST(VXRValueTest, ReadsStructsAndArraysWithElementNamesInAnyCase)
{
    std::unique_ptr<VXRValue> value =
        Read("<Value><STRUCT>"
             "<member><name>list</name><value><Array><Data><value><int>1</int></value><value>two</value>"
             "<value><array><data></data></array></value></Data></Array></value></member>"
             "<anything><NAME> spaced </NAME><VALUE><struct></struct></VALUE></anything>"
             "<member><name>list</name><value><int>2</int></value></member>"
             "</STRUCT></Value>");
    ASSERT_NE(nullptr, value);
    // The struct, the list and the nested values are borrowed from the value read above, so it has
    // to live to the end of the test and nothing here is deleted.
    VXRStruct* members = value->GetCheckedStruct();
    EXPECT_EQ(3, members->Count());
    // The first of two members of one name is found; names are exact, spaces and case kept.
    VXRValueArray* list = members->LookupArrayValue("list");
    ASSERT_EQ(3, list->Count());
    EXPECT_EQ(1, list->GetAt(0)->GetCheckedInt());
    EXPECT_EQ("two", Bytes(list->GetAt(1)->GetCheckedString()));
    EXPECT_EQ(0, list->GetAt(2)->GetCheckedArray()->Count());
    EXPECT_EQ(0, members->LookupStructValue(" spaced ")->Count());
    EXPECT_EQ(xKeyNotFound, Failure([&] { members->LookupValue("spaced"); }).first);
    EXPECT_EQ(xKeyNotFound, Failure([&] { members->LookupValue("LIST"); }).first);
}

// An element of a type the reader does not take gives xNotSupported, and a known type with a part
// missing gives xXMLParseFailed. Double is among the refused types here, although
// DoubleFromValueXml reads it. A failure deep inside a list or struct refuses the whole value with
// the inner code.
TEST(VXRValueTest, RefusesMalformedValues)
{
    struct Case {
        const char* xml;
        int code;
    };
    const Case cases[] = {
        {"<value><double>1.5</double></value>", xNotSupported},
        {"<value><nil/></value>", xNotSupported},
        {"<value><array></array></value>", xXMLParseFailed},
        {"<value><array><value><int>1</int></value></array></value>", xXMLParseFailed},
        {"<value><struct><member><value><int>1</int></value></member></struct></value>", xXMLParseFailed},
        {"<value><struct><member><name>n</name></member></struct></value>", xXMLParseFailed},
        {"<value><struct>text only</struct></value>", 0},  // no member element: an empty struct
        {"<value><array><data><value><double>1</double></value></data></array></value>", xNotSupported},
        {"<value><struct><member><name>n</name><value><array/></value></member></struct></value>", xXMLParseFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        VXMLDoc document;
        // Each input has to be well-formed XML, otherwise the code checked below would not come
        // from Deserialize.
        ASSERT_TRUE(document.ParseDocument(c.xml, true));
        // The caller owns what Deserialize returns, so the row that is accepted frees its result
        // here.
        EXPECT_EQ(c.code, Failure([&] { delete VXRValue::Deserialize(document.GetRootElement()); }).first);
    }
    EXPECT_EQ(xAssertFailed, Failure([] { VXRValue::Deserialize(nullptr); }).first);
}

TEST(VXRValueTest, RoundTripKeepsEveryValue)
{
    VXRStruct members;
    members.Insert("flag", false);
    members.Insert("count", -3);
    // Needs more than 32 bits, so a cut to int would show after reading back.
    members.Insert("size", -9000000000L);
    members.Insert("name", "<x> & \"y\"\r\n\tz");
    members.Insert("empty", "");
    // The members struct takes over nested and list, which is why neither is deleted.
    VXRStruct* nested = new VXRStruct;
    nested->Insert("deep", 1L);
    members.Insert("nested", nested);
    VXRValueArray* list = new VXRValueArray;
    list->Append(new VXRValue("one"));
    list->Append(new VXRValue(2));
    members.Insert("list", list);

    const CStr text = members.Serialize();
    VXRStruct back;
    back.DeserializeFrom(text);
    EXPECT_FALSE(back.LookupBoolValue("flag"));
    EXPECT_EQ(-3, back.LookupIntValue("count"));
    EXPECT_EQ(-9000000000L, back.LookupInt64Value("size"));
    // XMLEncode writes a carriage return and line feed pair as one line feed.
    EXPECT_STREQ("<x> & \"y\"\n\tz", back.LookupStringValue("name"));
    EXPECT_STREQ("", back.LookupStringValue("empty"));
    EXPECT_EQ(1L, back.LookupStructValue("nested")->LookupInt64Value("deep"));
    EXPECT_EQ(2, back.LookupArrayValue("list")->GetAt(1)->GetCheckedInt());
    // The second text equals the first even though the name has changed: the line break was
    // already folded in the first writing, so nothing is left to change in the next.
    EXPECT_EQ(Bytes(text), Bytes(back.Serialize()));
}

// File names are bytes: a text value with a Latin-1 byte or a control character travels as a
// string value, a struct member and a member of a directly written list, and comes back exact.
TEST(VXRValueTest, TextsThatAreNotUTF8RoundTrip)
{
    // A lone e9 byte is no complete UTF-8 sequence and ff never occurs in UTF-8, while 01 and 1f
    // are control characters that XML 1.0 does not allow. The last text mixes a valid pair, c3 a9,
    // with a lone e9, so one text needs both treatments.
    const char* texts[] = {"caf\xe9-menu.txt", "ctl\x01name", "\xff", "a\x1f\xc3\xa9\xe9"};
    for (const char* name : texts) {
        VXRValue value(name);
        std::string xml = "<value>" + Text(value) + "</value>";
        std::unique_ptr<VXRValue> read = Read(xml.c_str());
        ASSERT_NE(nullptr, read);
        EXPECT_EQ(name, Bytes(read->GetCheckedString())) << xml;

        VXRStruct members;
        members.Insert("fileName", name);
        VXRStruct back;
        back.DeserializeFrom(members.Serialize());
        EXPECT_STREQ(name, back.LookupStringValue("fileName"));

        // The same name now goes through the writer and the direct string reader, without a
        // VXRValue on either side, so both routes have to agree on the escaping.
        CStr list;
        VXRSerializer writer(&list);
        writer.ArrayStart();
        writer.ValueStart();
        writer.StructStart();
        writer.StructMember("fileName", name);
        writer.StructEnd();
        writer.ValueEnd();
        writer.ArrayEnd();
        VXMLDoc document;
        ASSERT_EQ(1, document.ParseDocument(("<value>" + Bytes(list) + "</value>").c_str(), true));
        // MoveToArrayData steps over the array and data elements, and the remaining levels are
        // taken by name down to the only member.
        VXMLElement* member = VXRDirectlySerializable::MoveToArrayData(document.GetRootElement())
                                  ->GetChildByName("value")
                                  ->GetChildByName("struct")
                                  ->GetChildByName("member");
        EXPECT_EQ(name, Bytes(VXRDirectlySerializable::DeserializeString(member->GetChildByName("value"))));
    }
}

// The numbers in the messages are the ValueType codes: 1 boolean, 2 int, 4 int64, 6 string, 7
// struct and 8 array. Renumbering the enum would change these messages. Even an int that would fit
// in an int64 is refused.
TEST(VXRValueTest, CheckedAccessNeverConverts)
{
    VXRStruct members;
    members.Insert("big", 4L);
    members.Insert("small", 4);
    members.Insert("text", "_i8:4");
    const auto mismatch = Failure([&] { members.LookupIntValue("big"); });
    EXPECT_EQ(xValueTypeMismatch, mismatch.first);
    EXPECT_EQ("Incorrect type - expected=2 actual=4", mismatch.second);
    EXPECT_EQ("Incorrect type - expected=4 actual=2", Failure([&] { members.LookupInt64Value("small"); }).second);
    EXPECT_EQ("Incorrect type - expected=6 actual=2", Failure([&] { members.LookupStringValue("small"); }).second);
    EXPECT_EQ("Incorrect type - expected=7 actual=6", Failure([&] { members.LookupStructValue("text"); }).second);
    EXPECT_EQ("Incorrect type - expected=8 actual=6", Failure([&] { members.LookupArrayValue("text"); }).second);
    EXPECT_EQ("Incorrect type - expected=1 actual=4", Failure([&] { members.LookupBoolValue("big"); }).second);

    // LookupValue throws and names the member, while Lookup returns null, so Lookup suits members
    // that may be absent.
    const auto missing = Failure([&] { members.LookupValue("absent"); });
    EXPECT_EQ(xKeyNotFound, missing.first);
    EXPECT_EQ("Could not find XML struct member: absent", missing.second);
    EXPECT_EQ(nullptr, members.Lookup("absent"));
    // A string that looks like an int64 travels as one: written as a string, read back as a
    // number.
    VXRStruct back;
    back.DeserializeFrom(members.Serialize());
    EXPECT_EQ(4L, back.LookupInt64Value("text"));
}

// The trail has exactly two places: the origin itself and one more linked behind it, with nothing
// after that.
TEST(VXRValueTest, LookupValueAddsItsPlaceToTheTrail)
{
    VXRStruct members;
    try {
        members.LookupIntValue("absent");
        FAIL() << "no exception";
    } catch (const CVException& e) {
        ASSERT_NE(nullptr, e.origin.next);
        EXPECT_EQ(nullptr, e.origin.next->next);
    }
}

// Insert adds and does not replace, so a second Insert under the same name leaves the looked-up
// value at 1. Both members are written, in the order they were inserted.
TEST(VXRValueTest, DuplicateNamesAreKeptAndTheFirstIsFound)
{
    VXRStruct members;
    members.Insert("k", 1);
    members.Insert("k", 2);
    EXPECT_EQ(1, members.LookupIntValue("k"));
    EXPECT_EQ("<struct><member><name>k</name><value><int>1</int></value></member>"
              "<member><name>k</name><value><int>2</int></value></member></struct>",
              Bytes(members.Serialize()));
}

// The name is escaped like any text, which turns each opening bracket into a reference and leaves
// the closing ones alone. The count of 1 after reading back proves that the markup stayed part of
// the name and made no second member.
TEST(VXRValueTest, MemberNameWithMarkupCannotBreakTheText)
{
    VXRStruct members;
    members.Insert("a</name><value><int>1</int></value></member><member><name>b", 7);
    const CStr text = members.Serialize();
    EXPECT_EQ("<struct><member><name>a&lt;/name>&lt;value>&lt;int>1&lt;/int>&lt;/value>&lt;/member>&lt;member>"
              "&lt;name>b</name><value><int>7</int></value></member></struct>",
              Bytes(text));
    VXRStruct back;
    back.DeserializeFrom(text);
    EXPECT_EQ(1, back.Count());
    EXPECT_EQ(7, back.LookupIntValue("a</name><value><int>1</int></value></member><member><name>b"));
}

// Here the root name must be struct in lower case, although VXRValue::Deserialize accepts nested
// elements in any case. The words after the colon in the first message come from the XML parser.
// The struct stays empty after either failure.
TEST(VXRValueTest, StructTextMustParseWithAStructRoot)
{
    VXRStruct members;
    const auto notXml = Failure([&] { members.DeserializeFrom(CStr("<struct><member>")); });
    EXPECT_EQ(xXMLParseFailed, notXml.first);
    EXPECT_EQ("error parsing struct: no element found", notXml.second);
    const auto wrongRoot = Failure([&] { members.DeserializeFrom(CStr("<Struct></Struct>")); });
    EXPECT_EQ(xXMLParseFailed, wrongRoot.first);
    EXPECT_EQ("struct element not found", wrongRoot.second);
    EXPECT_EQ(0, members.Count());
}

TEST(VXRValueTest, StringArrays)
{
    VXRValueArray* list = new VXRValueArray;
    list->Append(new VXRValue("a"));
    list->Append(new VXRValue("b"));
    VXRValue strings(list);
    VelmorArray<CStr, VNullMutex> out(true, 4, 25);
    strings.GetCheckedCStrArray(&out);
    ASSERT_EQ(2, out.Count());
    EXPECT_EQ("b", Bytes(*out.GetAt(1)));

    // The value holds the list itself and not a copy, so an item appended through the old pointer
    // is seen by the next call.
    list->Append(new VXRValue(3));
    // The third item is the wrong one, yet the output stays empty: the types of all items are
    // checked before the first string is handed over.
    VelmorArray<CStr, VNullMutex> untouched(true, 4, 25);
    EXPECT_EQ("Incorrect type - expected=6 actual=2", Failure([&] { strings.GetCheckedCStrArray(&untouched); }).second);
    EXPECT_EQ(0, untouched.Count());
    EXPECT_EQ("Incorrect type - expected=8 actual=2",
              Failure([&] { VXRValue(1).GetCheckedCStrArray(&untouched); }).second);
}

// These readers take the param element and step into its value themselves. They are called on the
// class, so a parameter of known type needs no VXRValue object.
TEST(VXRValueTest, ParameterReaders)
{
    VXMLDoc document;
    ASSERT_TRUE(document.ParseDocument("<params>"
                                       "<param><value><boolean>2</boolean></value></param>"
                                       "<param><value><i4>-4</i4></value></param>"
                                       "<param><value><string>_li:-6</string></value></param>"
                                       "<param><value><double>2.5</double></value></param>"
                                       "<param><value><string>s &amp; t</string></value></param>"
                                       "<param><value>bare</value></param>"
                                       "<param><value><string>plain</string></value></param>"
                                       "</params>",
                                       true));
    // The slots must match the seven param elements parsed above, as the loop stores each pointer
    // without checking the bound. The pointers refer to the document, which must outlive them.
    VXMLElement* params[7];
    int count = 0;
    VXMLElement* root = document.GetRootElement();
    for (VXMLElement* p = root->children.BeginIteration(); p != nullptr; p = root->children.NextItem(p)) {
        params[count++] = p;
    }
    ASSERT_EQ(7, count);
    EXPECT_TRUE(VXRValue::BoolFromValueXml(params[0]));
    EXPECT_EQ(-4, VXRValue::IntFromValueXml(params[1]));
    EXPECT_EQ(-6L, VXRValue::Int64FromValueXml(params[2]));
    EXPECT_DOUBLE_EQ(2.5, VXRValue::DoubleFromValueXml(params[3]));
    EXPECT_EQ("s & t", Bytes(VXRValue::StringFromValueXml(params[4])));
    EXPECT_EQ("bare", Bytes(VXRValue::StringFromValueXml(params[5])));

    struct Case {
        int index;
        int which;  // 0 bool, 1 int, 2 int64, 3 double, 4 string
        const char* message;
    };
    // Each row sends one parameter to a reader of another type. An i4 is not widened to an int64,
    // a string without the prefix is not tried as a number, and an int64, although it travels as a
    // string, is not read as a double.
    const Case refused[] = {
        {1, 0, "Expected bool value not found"},   {0, 1, "Expected int/i4 value not found"},
        {6, 2, "Expected int64 value not found"},  {1, 2, "Expected int64 value not found"},
        {2, 3, "Expected double value not found"}, {3, 4, "Expected string value not found"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.message);
        const auto failure = Failure([&] {
            VXMLElement* e = params[c.index];
            switch (c.which) {
            case 0:
                VXRValue::BoolFromValueXml(e);
                break;
            case 1:
                VXRValue::IntFromValueXml(e);
                break;
            case 2:
                VXRValue::Int64FromValueXml(e);
                break;
            case 3:
                VXRValue::DoubleFromValueXml(e);
                break;
            default:
                VXRValue::StringFromValueXml(e);
            }
        });
        EXPECT_EQ(xXMLParseFailed, failure.first);
        EXPECT_EQ(c.message, failure.second);
    }
}

// Unlike SerializeTo, these helpers include the value element, so their result can be placed in a
// message as it is.
TEST(VXRValueTest, ReadyMadeValueTexts)
{
    EXPECT_EQ("<value><string>a&lt;b</string></value>", Bytes(VXRValue::StringXml("a<b")));
    EXPECT_EQ("<value><int>-1</int></value>", Bytes(VXRValue::IntXml(-1)));
}
