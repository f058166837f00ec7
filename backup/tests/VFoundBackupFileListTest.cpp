// The found-file list of the backup-selection dialog: its exact RPC form, reading it back
// through the RPC parameter reader, and the malformed values it refuses.
#include <gtest/gtest.h>

#include <string>

#include "CVException.h"
#include "DiskTestUtil.h"
#include "VFileFinder.h"
#include "VFoundBackupFileList.h"
#include "VXRMethodCall.h"

namespace {

using disktest::ParsedValue;
using disktest::ThrownCode;

// Builds the string from pointer and length, so a zero byte inside the output would not cut the
// comparison short.
std::string Serialized(VFoundBackupFileList& list)
{
    CStr out;
    list.SerializeTo(out);
    return std::string(out.GetString(), out.Len());
}

// Follows the m_Next[0] links from GetFirst and writes each entry as name:size:state plus a space.
// Expected texts therefore end in a space, and an empty list gives an empty string. Names appear
// unescaped, which shows what a reader decoded.
std::string Describe(const VFoundBackupFileList& list)
{
    std::string text;
    for (VFoundBackupFile* file = list.GetFirst(); file != nullptr; file = file->m_Next[0]) {
        text += std::string(file->name.GetString(), file->name.Len()) + ":" + std::to_string(file->size) + ":" +
                std::to_string(file->includeState) + " ";
    }
    return text;
}

// Serves both as the expected output and as the input to read back. In the name, & < and " are
// escaped while > stays as it is. The size travels as a string with the _i8: prefix, even when it
// is 0; 6000000000 would not fit a 32-bit integer.
const char kTwoFiles[] =
    "<struct><member><name>files</name><value><array><data>"
    "<value><struct>"
    "<member><name>filename</name><value><string>a &amp; &lt;b> &quot;c&quot;.txt</string></value></member>"
    "<member><name>size</name><value><string>_i8:6000000000</string></value></member>"
    "<member><name>checkState</name><value><int>0</int></value></member>"
    "</struct></value>"
    "<value><struct>"
    "<member><name>filename</name><value><string>skip.tmp</string></value></member>"
    "<member><name>size</name><value><string>_i8:0</string></value></member>"
    "<member><name>checkState</name><value><int>4</int></value></member>"
    "</struct></value>"
    "</data></array></value></member></struct>";

TEST(VFoundBackupFileListTest, RPCFormIsExactAndReadsBack)
{
    // An empty list still writes its files member with an empty data element. The reader depends
    // on that: a struct without files, or an array without data, is refused in the next test.
    VFoundBackupFileList empty;
    EXPECT_EQ(Serialized(empty), "<struct><member><name>files</name><value><array><data></data></array></value>"
                                 "</member></struct>");

    VFoundBackupFileList list;
    list.PutRear(new VFoundBackupFile("a & <b> \"c\".txt", 6000000000LL, fileIncluded));
    // The second entry is built from a finder result instead of explicit values; its name and size
    // 0 must come out in the same form.
    VFoundFile found("skip.tmp", false, 0, 0);
    list.PutRear(new VFoundBackupFile(&found, fileWildcardExcluded));
    EXPECT_EQ(Serialized(list), kTwoFiles);

    ParsedValue value(kTwoFiles);
    ASSERT_TRUE(value.Ok());
    VFoundBackupFileList back;
    // Element() is the node around the struct, whose struct child is passed directly further down.
    back.DeserializeFrom(value.Element());
    EXPECT_EQ(Describe(back), "a & <b> \"c\".txt:6000000000:0 skip.tmp:0:4 ");
    // Writing the list again shows that escapes, the large size and the state all survive a full
    // round trip.
    EXPECT_EQ(Serialized(back), kTwoFiles);
    // The struct itself may be handed over as well.
    VFoundBackupFileList fromStruct;
    fromStruct.DeserializeFrom(value.Element()->GetChildByName("struct"));
    EXPECT_EQ(Describe(fromStruct), Describe(back));

    // As a parameter of a call, through the RPC reader, with a hostile name.
    VFoundBackupFileList hostile;
    // The name mixes a control byte, a lone byte above 0x7f and the literal text &#x1;. Those five
    // characters must return as text and not turn into the control byte.
    hostile.PutRear(new VFoundBackupFile("ctl\x01 latin\xe9 '&#x1;'", 1, fileParentExcluded));
    VXRMethodCall call("backupsel.Files");
    call.AddParam("files", &hostile);
    call.EndParams();
    VXRMethodCall received;
    // Fatal on failure, because the lookups below need the parsed document.
    ASSERT_EQ(received.GetDocument().ParseDocument(call.GetText().GetString(), false), 1);
    // Points the reader at the params element, where GetObjectParam then looks up "files".
    received.SetXmlParamSource(received.GetDocument().GetElementByPath("methodCall\\params"));
    VFoundBackupFileList read;
    received.GetObjectParam("files", &read);
    EXPECT_EQ(Describe(read), "ctl\x01 latin\xe9 '&#x1;':1:6 ");
}

TEST(VFoundBackupFileListTest, MalformedValuesAreRefused)
{
    // A valid entry although it has only a filename. Placed before a faulty one, it shows how far
    // reading got.
    const std::string file = "<value><struct><member><name>filename</name><value><string>kept</string></value>"
                             "</member></struct></value>";
    struct Row {
        std::string value;
        int keptBefore;  // files read before the fault
    };
    // The faults move inwards: first the wrapper around the list, then an entry that is no struct,
    // a member without a name, one without a value, and a size sent as int.
    const Row rows[] = {
        {"<int>1</int>", 0},
        {"<struct></struct>", 0},
        {"<struct><member><name>files</name></member></struct>", 0},
        {"<struct><member><name>files</name><value><int>1</int></value></member></struct>", 0},
        {"<struct><member><name>files</name><value><array></array></value></member></struct>", 0},
        {"<struct><member><name>files</name><value><array><data>" + file +
             "<value><string>x</string></value></data></array></value></member></struct>",
         1},
        {"<struct><member><name>files</name><value><array><data>" + file +
             "<value><struct><member><value><string>x</string></value></member></struct></value>"
             "</data></array></value></member></struct>",
         1},
        {"<struct><member><name>files</name><value><array><data>" + file +
             "<value><struct><member><name>filename</name></member></struct></value>"
             "</data></array></value></member></struct>",
         1},
        {"<struct><member><name>files</name><value><array><data>" + file +
             "<value><struct><member><name>size</name><value><int>5</int></value></member></struct></value>"
             "</data></array></value></member></struct>",
         1},
    };
    for (const Row& row : rows) {
        ParsedValue value(row.value);
        // Each row must be well-formed XML, so that the refusal comes from DeserializeFrom and not
        // from the parser.
        ASSERT_TRUE(value.Ok()) << row.value;
        VFoundBackupFileList list;
        const int code = ThrownCode([&] { list.DeserializeFrom(value.Element()); });
        EXPECT_NE(code, 0) << row.value;
        // Either code counts as a refusal; which fault gives which code is left open.
        EXPECT_TRUE(code == xXMLParseFailed || code == xNotSupported) << code << " " << row.value;
        // A failed read does not roll back: entries read before the fault stay in the list, so a
        // caller that catches the exception may hold a partial one.
        EXPECT_EQ(list.Count(), row.keptBefore) << row.value;
    }

    // Unknown members are ignored and missing ones read as empty and 0.
    ParsedValue partial("<struct><member><name>files</name><value><array><data>"
                        "<value><struct><member><name>extra</name><value><int>9</int></value></member></struct>"
                        "</value></data></array></value></member></struct>");
    ASSERT_TRUE(partial.Ok());
    VFoundBackupFileList list;
    list.DeserializeFrom(partial.Element());
    // The missing checkState reads as 0, the same number fileIncluded has in the first test, so
    // such an entry counts as included.
    EXPECT_EQ(Describe(list), ":0:0 ");
}

}  // namespace
