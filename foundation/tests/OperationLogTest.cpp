// OperationLog: the "operationLog" text byte for byte, and records read back from it.
#include <gtest/gtest.h>

#include <string>

#include "OperationLog.h"
#include "VelmorXML.h"

namespace {

// Takes the length from the CStr instead of stopping at the first NUL, so a stray NUL in the
// output would make a comparison fail.
std::string Bytes(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// Lets the tests give kinds as plain numbers, which is also how the opType attribute is written.
OperationType Kind(int value)
{
    return static_cast<OperationType>(value);
}

// A copy of one log entry with its texts in std::string, so that comparisons go by content and do
// not depend on the log's own storage.
struct Record {
    int opType;
    std::string bucket, remotePath;
    int64_t fileSize, amountTransferred, startTime;
    int duration;
    std::string result, details;
};

// Walks the linked list from front to back, so the result has the order in which the records were
// added. The texts must not be null pointers, as std::string is built from them; the log stores an
// empty text where null was given.
std::vector<Record> Records(const OperationLog& log)
{
    std::vector<Record> out;
    const auto& list = log.GetOperations();
    for (_OperationInfo* info = list.BeginIteration(); info != nullptr; info = list.NextItem(info)) {
        out.push_back(Record{static_cast<int>(info->opType), info->bucket, info->remotePath, info->fileSize,
                             info->amountTransferred, info->startTime, info->duration, info->result, info->details});
    }
    return out;
}

// Parses the text (as the monitor does) into a new log.
void LoadText(const CStr& text, OperationLog& log)
{
    VXMLDoc document;
    // A failed ASSERT leaves only this helper, not the calling test. The callers therefore check
    // the record count before they look at single records.
    ASSERT_EQ(1, document.ParseDocument(text, true)) << document.GetErrorString();
    // The document is destroyed when this function returns while the log is read afterwards, so
    // the log must keep its own copies of the texts.
    log.LoadFromXML(document.GetRootElement());
}

}  // namespace

TEST(OperationLogTest, WritesTheExactForm)
{
    OperationLog empty;
    // The prefix shows that SaveToXML appends to the string and does not replace what it holds.
    CStr out("prefix:");
    empty.SaveToXML(out);
    EXPECT_EQ("prefix:<operationLog></operationLog>", Bytes(out));

    OperationLog log;
    log.AddOperation(Kind(1), "bucket-1", "/docs/a.txt", 1234, 1200, 784111777, 3, "OK", nullptr);
    // In attribute values &, <, and both quotes are escaped while > stays as it is. The newline
    // becomes &#xA; because an XML parser would turn a raw one into a space.
    log.AddOperation(Kind(2), "b&<\"'", "/x\ny", -1, 0, 0, -7, "Failed", "Can't open <file>");
    // The sizes need more than 32 bits and must come out whole, whereas the start time 0x100000001
    // is cut to its low 32 bits and written as 1.
    log.AddOperation(Kind(5), "b", "/big", 5000000000L, 4294967296L, 0x100000001L, 0, "OK", "");
    CStr text;
    log.SaveToXML(text);
    EXPECT_EQ("<operationLog>"
              "<info opType='1' bucket='bucket-1' remotePath='/docs/a.txt' fileSize='1234' amountTransferred='1200' "
              "startTime='784111777' duration='3' result='OK' details='' />"
              "<info opType='2' bucket='b&amp;&lt;&quot;&apos;' remotePath='/x&#xA;y' fileSize='-1' "
              "amountTransferred='0' startTime='0' duration='-7' result='Failed' details='Can&apos;t open &lt;file>' />"
              "<info opType='5' bucket='b' remotePath='/big' fileSize='5000000000' amountTransferred='4294967296' "
              "startTime='1' duration='0' result='OK' details='' />"
              "</operationLog>",
              Bytes(text));
}

TEST(OperationLogTest, RoundTripKeepsEveryField)
{
    OperationLog log;
    log.AddOperation(Kind(1), "bucket-1", "/docs/a & b <c>.txt", 5000000000L, 4294967297L, 784111777, 12, "OK",
                     nullptr);
    log.AddOperation(Kind(33), "it's \"quoted\"", "/tab\there/line\nbreak", 0, 0, -5, 0, "Failed",
                     "Details with ' and \" and & and <");
    // Negative numbers, the largest 32-bit values and empty texts; the start time still fits in 32
    // signed bits, so it survives the trip.
    log.AddOperation(Kind(-2), "", "", -3, -4, 2147483647, 2147483647, "", "");
    CStr text;
    log.SaveToXML(text);

    OperationLog copy;
    LoadText(text, copy);
    std::vector<Record> original = Records(log);
    std::vector<Record> loaded = Records(copy);
    // Must stop the test on a mismatch, because the loop below indexes both vectors.
    ASSERT_EQ(3u, loaded.size());
    for (size_t i = 0; i < original.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(original[i].opType, loaded[i].opType);
        EXPECT_EQ(original[i].bucket, loaded[i].bucket);
        EXPECT_EQ(original[i].remotePath, loaded[i].remotePath);
        EXPECT_EQ(original[i].fileSize, loaded[i].fileSize);
        EXPECT_EQ(original[i].amountTransferred, loaded[i].amountTransferred);
        EXPECT_EQ(original[i].startTime, loaded[i].startTime);
        EXPECT_EQ(original[i].duration, loaded[i].duration);
        EXPECT_EQ(original[i].result, loaded[i].result);
        EXPECT_EQ(original[i].details, loaded[i].details);
    }

    // And the copy writes the same text again.
    CStr again;
    copy.SaveToXML(again);
    EXPECT_EQ(Bytes(text), Bytes(again));
}

// The value is cut to 32 bits and read as signed: 0x100000005 loses its upper part and becomes 5,
// and 0x80000000 becomes -2147483648. Times that fit in a signed 32-bit number are unchanged.
TEST(OperationLogTest, StartTimeTravelsAsItsLow32Bits)
{
    struct Case {
        int64_t written;
        int64_t read;
    };
    const Case cases[] = {
        {784111777, 784111777},
        {-1, -1},
        {0x80000000L, -2147483648L},  // after 2038 the low 32 bits read as negative
        {0x100000005L, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        OperationLog log;
        log.AddOperation(Kind(0), "b", "/p", 0, 0, c.written, 0, "OK", nullptr);
        CStr text;
        log.SaveToXML(text);
        OperationLog copy;
        LoadText(text, copy);
        // Stops before GetFirst() is dereferenced on an empty list.
        ASSERT_EQ(1, copy.Count());
        EXPECT_EQ(c.read, copy.GetOperations().GetFirst()->startTime);
    }
}

// Neither the root's name nor a child's name is checked, so <other/> yields a record too, made of
// defaults alone. Numbers are read as far as they go: 'junk' gives 0 and '12abc' gives 12. The
// text inside an element is ignored.
TEST(OperationLogTest, ReadsAnyChildAndDefaultsAbsentAttributes)
{
    OperationLog log;
    LoadText("<whatever>"
             "<other/>"
             "<info opType='7' FILESIZE='42' details='x' bucket='b'>text</info>"
             "<info opType='junk' duration='12abc'/>"
             "</whatever>",
             log);
    std::vector<Record> records = Records(log);
    ASSERT_EQ(3u, records.size());

    EXPECT_EQ(0, records[0].opType);
    EXPECT_EQ("", records[0].bucket);
    EXPECT_EQ("", records[0].remotePath);
    EXPECT_EQ(0, records[0].fileSize);
    EXPECT_EQ(0, records[0].amountTransferred);
    EXPECT_EQ(0, records[0].startTime);
    EXPECT_EQ(0, records[0].duration);
    EXPECT_EQ("", records[0].result);
    EXPECT_EQ("", records[0].details);

    // Attribute names are found ignoring their case, as the XML model finds them.
    EXPECT_EQ(7, records[1].opType);
    EXPECT_EQ(42, records[1].fileSize);
    EXPECT_EQ("b", records[1].bucket);
    EXPECT_EQ("x", records[1].details);

    EXPECT_EQ(0, records[2].opType);
    EXPECT_EQ(12, records[2].duration);
}

TEST(OperationLogTest, RecordsWithoutDetailsShareOneEmptyText)
{
    OperationLog log;
    log.AddOperation(Kind(1), nullptr, nullptr, 0, 0, 0, 0, nullptr, nullptr);
    log.AddOperation(Kind(1), "b", "/p", 0, 0, 0, 0, "OK", "");
    // A reference to the live list, so the record loaded further down is seen through it as well.
    const auto& list = log.GetOperations();
    _OperationInfo* first = list.GetFirst();
    _OperationInfo* second = list.GetLast();
    EXPECT_STREQ("", first->bucket);
    EXPECT_STREQ("", first->result);
    // Compares the pointers, not the characters: a null and an empty details argument must lead to
    // the same stored text.
    EXPECT_EQ(first->details, second->details);

    // Appending to an existing log keeps the old records in front.
    CStr text("<operationLog><info opType='9' /></operationLog>");
    LoadText(text, log);
    ASSERT_EQ(3, log.Count());
    EXPECT_EQ(9, static_cast<int>(list.GetLast()->opType));
}

TEST(OperationLogTest, ManyRecordsKeepTheirTexts)
{
    // Enough text to fill several arena blocks: earlier records must still read correctly.
    OperationLog log;
    // With 3000 characters in each path, the 100 records hold over 300,000 bytes of text. Each
    // path and details text carries its index, so a record that was overwritten or swapped shows
    // up.
    std::string longPath(3000, 'p');
    for (int i = 0; i < 100; ++i) {
        std::string path = "/" + std::to_string(i) + longPath;
        log.AddOperation(Kind(i), "bucket", path.c_str(), i, i, i, i, "OK", std::to_string(i).c_str());
    }
    int i = 0;
    for (const Record& r : Records(log)) {
        EXPECT_EQ("/" + std::to_string(i) + longPath, r.remotePath);
        EXPECT_EQ(std::to_string(i), r.details);
        ++i;
    }
    // Without this count an empty or shortened list would pass, since the loop would just run
    // fewer times.
    EXPECT_EQ(100, i);
}
