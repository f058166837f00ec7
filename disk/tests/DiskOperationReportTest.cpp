// The report of running operations: entries, the exact RPC text, reading it back and the
// faults of malformed input.
#include <gtest/gtest.h>

#include <string>

#include "DiskOperationReport.h"
#include "DiskTestUtil.h"

namespace {

using disktest::ParsedValue;
using disktest::ThrownCode;

// Pins the RPC form of OperationReport in both directions by comparing against literal texts. The
// two constant texts serve as expected output of SerializeTo and, wrapped in a "value" element by
// ParsedValue, as input of DeserializeFrom, so a change of format has to be made in them too.
// FillTwoEntries builds the report that matches the longer text. The later tests feed hand-written
// variants: reordered, unknown and missing members, then malformed ones, where both the thrown
// code and the entries left in the report matter.
std::string Serialized(OperationReport& report)
{
    // The text is copied into a std::string on return, because the buffer of the local CStr ends
    // with this function.
    CStr text;
    report.SerializeTo(text);
    return text.GetString();
}

// Compared character by character, so member order and the absence of whitespace count. Sizes
// travel as strings with the prefix "_i8:", since an RPC int holds only 32 bits.
const char kEmptyReport[] = "<struct>"
                            "<member><name>extraOperations</name><value><int>0</int></value></member>"
                            "<member><name>extraSize</name><value><string>_i8:0</string></value></member>"
                            "<member><name>entries</name><value><array><data></data></array></value></member>"
                            "</struct>";

// In the path "&" and "<" are escaped while ">" stays as it is. The second entry holds the edge
// values: the unsigned id 0xffffffff appears as the int -1, a null path as an empty string, and a
// maximum of -1 keeps its sign behind the prefix.
const char kTwoEntries[] = "<struct>"
                           "<member><name>extraOperations</name><value><int>3</int></value></member>"
                           "<member><name>extraSize</name><value><string>_i8:123456789012</string></value></member>"
                           "<member><name>entries</name><value><array><data>"
                           "<value><struct>"
                           "<member><name>opType</name><value><int>1</int></value></member>"
                           "<member><name>operationID</name><value><int>17</int></value></member>"
                           "<member><name>path</name><value><string>/docs/a &amp; b&lt;c>.txt</string></value></member>"
                           "<member><name>elapsedTime</name><value><int>12</int></value></member>"
                           "<member><name>totalProgress</name><value><string>_i8:3000000000</string></value></member>"
                           "<member><name>maxProgress</name><value><string>_i8:6000000000</string></value></member>"
                           "</struct></value>"
                           "<value><struct>"
                           "<member><name>opType</name><value><int>5</int></value></member>"
                           "<member><name>operationID</name><value><int>-1</int></value></member>"
                           "<member><name>path</name><value><string></string></value></member>"
                           "<member><name>elapsedTime</name><value><int>0</int></value></member>"
                           "<member><name>totalProgress</name><value><string>_i8:0</string></value></member>"
                           "<member><name>maxProgress</name><value><string>_i8:-1</string></value></member>"
                           "</struct></value>"
                           "</data></array></value></member>"
                           "</struct>";

// AddEntry takes the maximum before the elapsed time and the total progress, whereas the text
// lists elapsedTime, totalProgress, maxProgress. For the first entry 6000000000, 12, 3000000000
// therefore come out as 12, 3000000000, 6000000000.
void FillTwoEntries(OperationReport& report)
{
    report.extraOperations = 3;
    // Needs more than 32 bits, as do both progress values of the first entry, so a truncation
    // anywhere on the way would show.
    report.extraSize = 123456789012;
    report.AddEntry(Write, 17, "/docs/a & b<c>.txt", 6000000000, 12, 3000000000);
    report.AddEntry(Read, 0xffffffffu, nullptr, -1, 0, 0);
}

TEST(OperationReportTest, EntriesKeepTheirValuesAndACopyOfThePath)
{
    OperationReport report;
    EXPECT_EQ(report.Count(), 0);
    EXPECT_EQ(report.extraOperations, 0);
    EXPECT_EQ(report.extraSize, 0);
    char path[] = "/a/b";
    // The returned pointer is used again after a second AddEntry, so entries have to stay at their
    // address while the report grows.
    OperationReportEntry* entry = report.AddEntry(CopyFile, 9, path, 100, 4, 50);
    report.AddEntry(DeleteFile, 10, nullptr, 0, 0, 0);
    // Changing the caller's buffer afterwards shows that the entry holds its own copy: "/a/b" must
    // not turn into "/z/b".
    path[1] = 'z';
    EXPECT_STREQ(entry->path, "/a/b");
    EXPECT_EQ(entry->opType, CopyFile);
    EXPECT_EQ(entry->operationID, 9u);
    EXPECT_EQ(entry->maxProgress, 100);
    EXPECT_EQ(entry->elapsedTime, 4u);
    EXPECT_EQ(entry->totalProgress, 50);
    ASSERT_EQ(report.Count(), 2);
    EXPECT_EQ(report.GetFirst(), entry);
    // A null path stays null in memory; it becomes an empty text only by being written and read
    // back.
    EXPECT_EQ(report.GetLast()->path, nullptr);
}

TEST(OperationReportTest, EmptyReportIsAStructWithZerosAndAnEmptyArray)
{
    OperationReport report;
    EXPECT_EQ(Serialized(report), kEmptyReport);

    ParsedValue value(kEmptyReport);
    ASSERT_TRUE(value.Ok());
    OperationReport back;
    back.DeserializeFrom(value.Element());
    EXPECT_EQ(back.Count(), 0);
    EXPECT_EQ(back.extraOperations, 0);
    EXPECT_EQ(back.extraSize, 0);
}

TEST(OperationReportTest, EntriesAreWrittenInListOrderWithEscapedPathsAndRoundTrip)
{
    OperationReport report;
    FillTwoEntries(report);
    EXPECT_EQ(Serialized(report), kTwoEntries);

    // The elements belong to the document inside this object, so it has to stay alive while the
    // report is read from them.
    ParsedValue value(kTwoEntries);
    ASSERT_TRUE(value.Ok());
    OperationReport back;
    back.DeserializeFrom(value.Element());
    EXPECT_EQ(back.extraOperations, 3);
    EXPECT_EQ(back.extraSize, 123456789012);
    // Stops the test here on a wrong count, because the lines below follow the list to its second
    // entry without checking for null.
    ASSERT_EQ(back.Count(), 2);
    const OperationReportEntry* first = back.GetFirst();
    EXPECT_EQ(first->opType, Write);
    EXPECT_EQ(first->operationID, 17u);
    EXPECT_STREQ(first->path, "/docs/a & b<c>.txt");
    EXPECT_EQ(first->elapsedTime, 12u);
    EXPECT_EQ(first->totalProgress, 3000000000);
    EXPECT_EQ(first->maxProgress, 6000000000);
    const OperationReportEntry* second = first->m_Next[0];
    EXPECT_EQ(second->opType, Read);
    // The int -1 of the text converts back to the unsigned 4294967295, so ids above the signed
    // range survive the trip.
    EXPECT_EQ(second->operationID, 0xffffffffu);
    // A null path comes back as the empty text.
    ASSERT_NE(second->path, nullptr);
    EXPECT_STREQ(second->path, "");
    EXPECT_EQ(second->maxProgress, -1);
    // Written again, the copy gives the same text except the null path, which is "" now.
    EXPECT_EQ(Serialized(back), kTwoEntries);
}

TEST(OperationReportTest, ReadingTakesMembersInAnyOrderIgnoresUnknownOnesAndZeroesMissingOnes)
{
    // The entries come without extraOperations and extraSize, and the entry itself lacks four of
    // its six members; the expectations below fix what each missing one becomes.
    ParsedValue value("<struct>"
                      "<member><name>comment</name><value><string>from a newer monitor</string></value></member>"
                      "<member><name>entries</name><value><array><data>"
                      "<value><struct>"
                      "<member><name>maxProgress</name><value><string>_i8:77</string></value></member>"
                      "<member><name>OPTYPE</name><value><int>9</int></value></member>"
                      "<member><name>opType</name><value><int>20</int></value></member>"
                      "</struct></value>"
                      "</data></array></value></member>"
                      "</struct>");
    ASSERT_TRUE(value.Ok());
    OperationReport report;
    report.DeserializeFrom(value.Element());
    EXPECT_EQ(report.extraOperations, 0);
    EXPECT_EQ(report.extraSize, 0);
    ASSERT_EQ(report.Count(), 1);
    const OperationReportEntry* entry = report.GetFirst();
    EXPECT_EQ(entry->opType, Restore);  // member names match exactly: "OPTYPE" is unknown
    EXPECT_EQ(entry->maxProgress, 77);
    EXPECT_EQ(entry->operationID, 0u);
    // A missing path reads as the empty text, not as null, just like a path that was written from
    // null.
    EXPECT_STREQ(entry->path, "");
    EXPECT_EQ(entry->elapsedTime, 0u);
    EXPECT_EQ(entry->totalProgress, 0);
}

// Entries are added one at a time as they are read: those before the fault stay in the report and
// the faulty one is not added. A caller that catches the exception can therefore hold a partly
// filled report.
TEST(OperationReportTest, MalformedInputFailsWithTheCodeOfItsFault)
{
    // Placed ahead of the faulty entry in three cases. Its opType 2 is DeleteFile, which the loop
    // checks together with the path.
    const char kGoodEntry[] = "<value><struct><member><name>opType</name><value><int>2</int></value></member>"
                              "<member><name>path</name><value><string>/kept</string></value></member>"
                              "</struct></value>";
    struct Case {
        const char* what;
        std::string value;
        int code;
        int entriesKept;
    };
    // xNotSupported is expected where the outer value is no struct and where a plain member has
    // the wrong type: the string "5" is not converted to an int. The other faults, such as a
    // missing name, value or data element, give xXMLParseFailed.
    const Case cases[] = {
        {"a value without struct", "<string>report</string>", xNotSupported, 0},
        {"an empty value", "", xNotSupported, 0},
        {"a member without name", "<struct><member><value><int>1</int></value></member></struct>", xXMLParseFailed, 0},
        {"a member without value", "<struct><member><name>extraOperations</name></member></struct>", xXMLParseFailed,
         0},
        {"entries that are no array",
         "<struct><member><name>entries</name><value><string>x</string></value></member>"
         "</struct>",
         xXMLParseFailed, 0},
        {"an array without data",
         "<struct><member><name>entries</name><value><array></array></value></member>"
         "</struct>",
         xXMLParseFailed, 0},
        {"an entry that is a bare string",
         std::string("<struct><member><name>entries</name><value><array><data>") + kGoodEntry +
             "<value><string>x</string></value></data></array></value></member></struct>",
         xXMLParseFailed, 1},
        {"an entry member without value",
         std::string("<struct><member><name>entries</name><value><array><data>") + kGoodEntry +
             "<value><struct><member><name>opType</name></member></struct></value></data></array></value></member>"
             "</struct>",
         xXMLParseFailed, 1},
        {"an entry member of the wrong type",
         std::string("<struct><member><name>entries</name><value><array><data>") + kGoodEntry +
             "<value><struct><member><name>opType</name><value><string>5</string></value></member></struct></value>"
             "</data></array></value></member></struct>",
         xNotSupported, 1},
        {"a 64-bit member too short for its prefix",
         "<struct><member><name>extraSize</name><value><string>_i8</string></value></member></struct>", xXMLParseFailed,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParsedValue value(c.value);
        // Each text is well-formed XML with only its RPC structure at fault, so the code checked
        // next comes from DeserializeFrom and not from the parser.
        ASSERT_TRUE(value.Ok());
        OperationReport report;
        // ThrownCode gives 0 when nothing is thrown, so input that is wrongly accepted shows up as
        // a mismatch of codes.
        EXPECT_EQ(ThrownCode([&] { report.DeserializeFrom(value.Element()); }), c.code);
        EXPECT_EQ(report.Count(), c.entriesKept);
        if (c.entriesKept > 0) {
            EXPECT_STREQ(report.GetFirst()->path, "/kept");
            EXPECT_EQ(report.GetFirst()->opType, DeleteFile);
        }
    }
}

// The nameless member follows a valid opType, so reading fails with the entry already half read,
// and that half must not reach the list.
TEST(OperationReportTest, EntryWithoutMemberNameFailsAndAddsNothing)
{
    ParsedValue value("<struct><member><name>opType</name><value><int>1</int></value></member>"
                      "<member><value><int>5</int></value></member></struct>");
    ASSERT_TRUE(value.Ok());
    OperationReport report;
    // DeserializeEntryFrom takes the "struct" element itself, one level below the "value" element
    // that DeserializeFrom is given.
    EXPECT_EQ(ThrownCode([&] { report.DeserializeEntryFrom(value.Element()->GetChildByName("struct")); }),
              xXMLParseFailed);
    EXPECT_EQ(report.Count(), 0);
}

}  // namespace
