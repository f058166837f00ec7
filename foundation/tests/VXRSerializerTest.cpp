// The serialiser's pieces byte for byte, the direct-route readers, and one record of each
// route carried in a struct member and in a value array.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CVException.h"
#include "VXRSerializer.h"
#include "VXRValue.h"
#include "VelmorXML.h"

namespace {

// The stored length is passed on, so a zero byte inside the text would take part in a comparison
// instead of cutting it short.
std::string Bytes(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// Turns a thrown CVException into its code and message, so one line can check either. A normal
// return gives code 0 with a readable text, and exceptions of other types pass through to the test
// runner.
template <typename F> std::pair<int, std::string> Failure(F action)
{
    try {
        action();
    } catch (const CVException& e) {
        return {static_cast<int>(e.code), Bytes(e.errorDetails)};
    }
    return {0, "no exception"};
}

// A list record on the direct route, as the listings of the system are written.
struct Entry {
    std::string name;
    long size;
    bool folder;
};

// The reader and the writer agree only through the member names f, s and d. The reader skips a
// name it does not know without an error, and an absent member leaves its default, so a name
// changed in one method must be changed in the other.
class EntryList : public VXRDirectlySerializable {
public:
    void SerializeTo(CStr& out) override
    {
        // The writer appends to the caller's buffer call by call, so starts and ends must be
        // paired in nesting order. The text begins at the array with no value element around it;
        // whoever needs one adds it.
        VXRSerializer writer(&out);
        writer.ArrayStart();
        for (const Entry& entry : entries) {
            writer.ValueStart();
            writer.StructStart();
            writer.StructMember("f", entry.name.c_str());
            writer.StructMember("s", entry.size);
            writer.StructMember("d", entry.folder);
            writer.StructEnd();
            writer.ValueEnd();
        }
        writer.ArrayEnd();
    }

    void DeserializeFrom(VXMLElement* element) override
    {
        // Cleared first, so an object that is read twice holds the second list only. If the read
        // then fails, the earlier entries are already gone.
        entries.clear();
        VXMLElement* data = MoveToArrayData(element);
        // MoveToArrayData gives null when the array or its data element is absent, and that has to
        // be caught before the children are walked. An empty data element passes and yields an
        // empty list.
        CV_ASSERT(data != nullptr);
        for (VXMLElement* value = data->children.BeginIteration(); value != nullptr;
             value = data->children.NextItem(value)) {
            Entry entry{"", 0, false};
            VXMLElement* members = value->GetChildByName("struct");
            for (VXMLElement* m = members->children.BeginIteration(); m != nullptr; m = members->children.NextItem(m)) {
                const std::string name = m->GetChildByName("name")->GetData();
                VXMLElement* v = m->GetChildByName("value");
                if (name == "f") {
                    entry.name = Bytes(DeserializeString(v));
                } else if (name == "s") {
                    entry.size = DeserializeInt64(v);
                } else if (name == "d") {
                    entry.folder = DeserializeBool(v);
                }
            }
            entries.push_back(entry);
        }
    }

    std::vector<Entry> entries;
};

// A record on the struct route.
class Point : public VXRSerializable {
public:
    // The new struct is handed to the caller and no pointer to it is kept. The C++ types choose
    // the written form: x, an int, becomes an int element, while y, a long, becomes a string with
    // the _i8: prefix.
    VXRStruct* ToVXRStruct() override
    {
        VXRStruct* members = new VXRStruct;
        members->Insert("x", x);
        members->Insert("y", y);
        return members;
    }
    // Each lookup must match the type that ToVXRStruct inserted, because the typed lookups refuse
    // another type instead of converting it.
    void FromVXRStruct(VXRStruct* members) override
    {
        x = members->LookupIntValue("x");
        y = members->LookupInt64Value("y");
    }
    int x = 0;
    long y = 0;
};

// A fatal gtest assertion may only stand in a void function, so a failed parse is recorded with
// EXPECT_TRUE and the call still returns.
VXMLElement* Root(VXMLDoc& document, const char* xml)
{
    EXPECT_TRUE(document.ParseDocument(xml, true)) << xml;
    return document.GetRootElement();
}

}  // namespace

// The second argument decides whether a value element is written around the typed one. The
// overload decides the type: the cast picks the text form, for which null becomes an empty string,
// and the L suffix turns a plain int into an _i8: string.
TEST(VXRSerializerTest, PiecesAreWrittenExactly)
{
    CStr out;
    VXRSerializer writer(&out);
    writer.Value(static_cast<const char*>(nullptr), false);
    writer.Value("a<&\"b", true);
    writer.Value(true, false);
    writer.Value(false, true);
    writer.Value(-3, false);
    writer.Value(12, true);
    writer.Value(-5L, false);
    writer.Value(6L, true);
    EXPECT_EQ("<string></string>"
              "<value><string>a&lt;&amp;&quot;b</string></value>"
              "<boolean>1</boolean>"
              "<value><boolean>0</boolean></value>"
              "<int>-3</int>"
              "<value><int>12</int></value>"
              "<string>_i8:-5</string>"
              "<value><string>_i8:6</string></value>",
              Bytes(out));
}

// Members appear in the order of the StructMember calls, unlike a VXRStruct, whose order comes
// from its hash buckets.
TEST(VXRSerializerTest, ListOfOneEntry)
{
    EntryList list;
    list.entries.push_back({"a", 5, false});
    CStr out;
    list.SerializeTo(out);
    EXPECT_EQ("<array><data><value><struct>"
              "<member><name>f</name><value><string>a</string></value></member>"
              "<member><name>s</name><value><string>_i8:5</string></value></member>"
              "<member><name>d</name><value><boolean>0</boolean></value></member>"
              "</struct></value></data></array>",
              Bytes(out));
}

TEST(VXRSerializerTest, ValueReaderReadsWhatTheSerialiserWrites)
{
    // The buffer already holds the opening tag, and the writer adds behind it. The closing tag
    // must follow by hand, since StructEnd ends only the struct.
    CStr out("<value>");
    VXRSerializer writer(&out);
    writer.StructStart();
    writer.StructMember("neg", -7L);
    writer.StructMember("text", "x & y");
    writer.StructMember("n", 3);
    writer.StructEnd();
    out += "</value>";
    VXMLDoc document;
    std::unique_ptr<VXRValue> value(VXRValue::Deserialize(Root(document, out)));
    VXRStruct* members = value->GetCheckedStruct();
    EXPECT_EQ(-7L, members->LookupInt64Value("neg"));
    EXPECT_STREQ("x & y", members->LookupStringValue("text"));
    EXPECT_EQ(3, members->LookupIntValue("n"));
}

// Integers keep their low 32 bits, so 4294967297, which is 2^32 + 1, reads as 1. Booleans are
// numeric, so 2 is true. The document is parsed anew for each reader, which works because each
// result is checked before the next parse.
TEST(VXRSerializerTest, DirectReaders)
{
    VXMLDoc document;
    EXPECT_TRUE(VXRDirectlySerializable::DeserializeBool(Root(document, "<value><boolean>2</boolean></value>")));
    EXPECT_EQ(-2, VXRDirectlySerializable::DeserializeInt(Root(document, "<value><i4>-2</i4></value>")));
    EXPECT_EQ(1, VXRDirectlySerializable::DeserializeInt(Root(document, "<value><INT>4294967297</INT></value>")));
    EXPECT_EQ(-8L, VXRDirectlySerializable::DeserializeInt64(Root(document, "<value><string>_li:-8</string></value>")));
    EXPECT_EQ(8L, VXRDirectlySerializable::DeserializeInt64(Root(document, "<value><string>_i8:8</string></value>")));
    EXPECT_DOUBLE_EQ(
        -0.25, VXRDirectlySerializable::DeserializeDouble(Root(document, "<value><double>-0.25</double></value>")));
    EXPECT_EQ("t<", Bytes(VXRDirectlySerializable::DeserializeString(
                        Root(document, "<value><string>t&lt;</string></value>"))));
    EXPECT_EQ(nullptr, VXRDirectlySerializable::MoveToArrayData(Root(document, "<value><struct></struct></value>")));
    EXPECT_EQ(nullptr, VXRDirectlySerializable::MoveToArrayData(Root(document, "<value><array></array></value>")));
    // An empty data element is still found, so an empty list can be told from a value that is no
    // list at all.
    VXMLElement* data =
        VXRDirectlySerializable::MoveToArrayData(Root(document, "<value><array><data/></array></value>"));
    ASSERT_NE(nullptr, data);
    EXPECT_TRUE(data->name == "data");
}

// VXRValue::Deserialize takes bare text as a string, but the direct readers want a typed child
// element and refuse it, the string reader included.
TEST(VXRSerializerTest, DirectReadersRefuseOtherForms)
{
    VXMLDoc document;
    VXMLElement* bare = Root(document, "<value>only text</value>");
    EXPECT_EQ(xNotSupported, Failure([&] { VXRDirectlySerializable::DeserializeString(bare); }).first);
    EXPECT_EQ(xNotSupported, Failure([&] { VXRDirectlySerializable::DeserializeBool(bare); }).first);
    EXPECT_EQ(xNotSupported, Failure([&] { VXRDirectlySerializable::DeserializeInt(bare); }).first);
    EXPECT_EQ(xNotSupported, Failure([&] { VXRDirectlySerializable::DeserializeInt64(bare); }).first);
    EXPECT_EQ(xNotSupported, Failure([&] { VXRDirectlySerializable::DeserializeDouble(bare); }).first);
    // A nested value element is not stepped into.
    VXMLDoc nested;
    VXMLElement* param = Root(nested, "<param><value><int>1</int></value></param>");
    EXPECT_EQ(xNotSupported, Failure([&] { VXRDirectlySerializable::DeserializeInt(param); }).first);

    // The text has three characters, one fewer than the prefix _i8: needs. The element type is
    // right and only its content is not, hence a parse failure and not xNotSupported.
    VXMLDoc shortText;
    VXMLElement* tooShort = Root(shortText, "<value><string>_i8</string></value>");
    EXPECT_EQ(xXMLParseFailed, Failure([&] { VXRDirectlySerializable::DeserializeInt64(tooShort); }).first);

    const auto null = Failure([] { VXRDirectlySerializable::DeserializeString(nullptr); });
    EXPECT_EQ(xAssertFailed, null.first);
    EXPECT_EQ("NULL != element", null.second);
    EXPECT_EQ(xAssertFailed, Failure([] { VXRDirectlySerializable::MoveToArrayData(nullptr); }).first);
}

// The record is stored as a string holding its own XML, so its text is escaped twice: a&b becomes
// a&amp;b in the record and a&amp;amp;b in the struct.
TEST(VXRSerializerTest, DirectRecordTravelsEscapedInAStructMember)
{
    EntryList list;
    list.entries.push_back({"a&b", -1, true});
    VXRStruct members;
    members.Insert("list", &list);
    EXPECT_EQ("<struct><member><name>list</name><value><string>"
              "&lt;value>&lt;array>&lt;data>&lt;value>&lt;struct>"
              "&lt;member>&lt;name>f&lt;/name>&lt;value>&lt;string>a&amp;amp;b&lt;/string>&lt;/value>&lt;/member>"
              "&lt;member>&lt;name>s&lt;/name>&lt;value>&lt;string>_i8:-1&lt;/string>&lt;/value>&lt;/member>"
              "&lt;member>&lt;name>d&lt;/name>&lt;value>&lt;boolean>1&lt;/boolean>&lt;/value>&lt;/member>"
              "&lt;/struct>&lt;/value>&lt;/data>&lt;/array>&lt;/value>"
              "</string></value></member></struct>",
              Bytes(members.Serialize()));

    // Parsing the struct undoes one level of escaping. LookupObjectValue then parses the string as
    // XML of its own, which undoes the second level, and lets the object read itself from the
    // result.
    VXRStruct back;
    back.DeserializeFrom(members.Serialize());
    EntryList read;
    back.LookupObjectValue("list", &read);
    ASSERT_EQ(1u, read.entries.size());
    EXPECT_EQ("a&b", read.entries[0].name);
    EXPECT_EQ(-1, read.entries[0].size);
    EXPECT_TRUE(read.entries[0].folder);

    // Inserting the broken text raises no error, as it is just a string member. The failure comes
    // at lookup, when the text is parsed. A member that is not a string is refused by its type
    // instead.
    VXRStruct broken;
    broken.Insert("list", "<value><array>");
    const auto failure = Failure([&] { broken.LookupObjectValue("list", &read); });
    EXPECT_EQ(xXMLParseFailed, failure.first);
    EXPECT_EQ("error parsing XML object in struct: no element found", failure.second);
    broken.Insert("number", 3);
    EXPECT_EQ(xValueTypeMismatch, Failure([&] { broken.LookupObjectValue("number", &read); }).first);
}

TEST(VXRSerializerTest, StructRouteRecord)
{
    Point p;
    // 1L << 40 does not fit in 32 bits, so the test fails if y passes through an int on any route.
    p.x = -1;
    p.y = 1L << 40;
    CStr out;
    p.SerializeTo(out);
    // x and y fall into buckets 9 and 6.
    EXPECT_EQ("<struct><member><name>y</name><value><string>_i8:1099511627776</string></value></member>"
              "<member><name>x</name><value><int>-1</int></value></member></struct>",
              Bytes(out));

    VXMLDoc document;
    Point back;
    back.DeserializeFrom(Root(document, ("<value>" + Bytes(out) + "</value>").c_str()));
    EXPECT_EQ(-1, back.x);
    EXPECT_EQ(1L << 40, back.y);

    // An int is a readable value, so the failure here comes from finding no struct in it.
    Point notStruct;
    const auto failure = Failure([&] { notStruct.DeserializeFrom(Root(document, "<value><int>1</int></value>")); });
    EXPECT_EQ(xXMLParseFailed, failure.first);
    EXPECT_EQ("Could not deserialize object", failure.second);
    // A reader failure passes through with this place added to its trail.
    try {
        notStruct.DeserializeFrom(Root(document, "<value><double>1</double></value>"));
        FAIL() << "no exception";
    } catch (const CVException& e) {
        EXPECT_EQ(xNotSupported, e.code);
        EXPECT_NE(nullptr, e.origin.next);
    }

    std::unique_ptr<VXRValue> value(p.ToVXRValue());
    VXRValueArray array;
    // The array takes over the released value. Index 1 holds an int and fails on its type, while
    // index 2 lies past the end and fails an assertion.
    array.Append(value.release());
    array.Append(new VXRValue(5));
    Point fromArray;
    array.DeserializeObject(0, &fromArray);
    EXPECT_EQ(1L << 40, fromArray.y);
    EXPECT_EQ(xValueTypeMismatch, Failure([&] { array.DeserializeObject(1, &fromArray); }).first);
    EXPECT_EQ(xAssertFailed, Failure([&] { array.DeserializeObject(2, &fromArray); }).first);
}
