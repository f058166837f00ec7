// Tests of the vault description's XML: the exact element and list, and reading them back,
// including escaped texts and absent attributes.
#include <gtest/gtest.h>

#include <string>

#include "BackupVaultInfo.h"
#include "DiskTestUtil.h"
#include "VelmorXML.h"

using disktest::ThrownCode;

namespace {

// Copies by the reported length and yields a std::string, so a failed EXPECT_EQ compares and
// prints the characters rather than CStr objects.
std::string Text(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

// Reads a list text, failing the test when it does not parse.
class ParsedList {
public:
    // An exception from the parser leaves this constructor uncaught, and gtest reports that as the
    // test's failure. The destructor does not run in that case, and m_List was never assigned.
    explicit ParsedList(const char* text)
    {
        CStr input(text);
        m_List = ParseBackupVaultList(input);
    }
    // The parsed list lives as long as this object, so pointers taken from List() or At() must not
    // be used after it goes out of scope.
    ~ParsedList() { DeleteBackupVaultList(m_List); }
    BackupVaultInfoList* List() const { return m_List; }
    BackupVaultInfo* At(int index) const { return m_List->GetAt(index); }

private:
    BackupVaultInfoList* m_List = nullptr;
};

TEST(BackupVaultInfoTest, ElementIsExact)
{
    BackupVaultInfo info("G-1", "C-2", "0123abcd", "Jo's <Mac> & \"PC\"", 1700000000);
    // The text already in the string must survive, which shows that SaveToXML appends to its
    // output instead of replacing it.
    CStr out("before:");
    info.SaveToXML(out);
    // Attribute values stand in single quotes, so an apostrophe in the computer name has to be
    // escaped or it would end the value early. Of the two angle brackets only the opening one is
    // escaped; '>' is written as it is.
    EXPECT_EQ("before:<backupVaultInfo backupGUID='G-1' configGUID='C-2' machineID='0123abcd' "
              "computerName='Jo&apos;s &lt;Mac> &amp; &quot;PC&quot;' timeStamp='1700000000' />",
              Text(out));

    // The time stamp's low 32 bits.
    BackupVaultInfo large("G", "C", "M", "N", 0x100000007LL);
    CStr element;
    large.SaveToXML(element);
    // 0x100000007 is 4294967296 + 7, so dropping everything above the low 32 bits leaves 7.
    EXPECT_EQ("<backupVaultInfo backupGUID='G' configGUID='C' machineID='M' computerName='N' timeStamp='7' />",
              Text(element));

    // A default-constructed entry still writes all five attributes, with empty texts and a 0,
    // rather than leaving them out.
    BackupVaultInfo empty;
    CStr blank;
    empty.SaveToXML(blank);
    EXPECT_EQ("<backupVaultInfo backupGUID='' configGUID='' machineID='' computerName='' timeStamp='0' />",
              Text(blank));
}

TEST(BackupVaultInfoTest, ListRoundTripsThroughItsXML)
{
    BackupVaultInfoList list;
    list.PutRear(new BackupVaultInfo("G-1", "C-1", "M-1", "Jo's laptop & desk", 1700000000));
    // The bytes above 0x7f are UTF-8 and must pass through unchanged. The second sequence is a
    // typographic apostrophe, which unlike the plain one in the first entry is not escaped.
    list.PutRear(new BackupVaultInfo("G-2", "C-2", "M-2", "caf\xc3\xa9 <\xe2\x80\x99>", 0));
    // A negative time stamp keeps its sign in the XML and when read back.
    list.PutRear(new BackupVaultInfo("G-3", "", "", "", -5));
    CStr out;
    SaveBackupVaultListToXML(kBackupVaultListName, &list, out);
    EXPECT_EQ("<backupVaultList>"
              "<backupVaultInfo backupGUID='G-1' configGUID='C-1' machineID='M-1' "
              "computerName='Jo&apos;s laptop &amp; desk' timeStamp='1700000000' />"
              "<backupVaultInfo backupGUID='G-2' configGUID='C-2' machineID='M-2' "
              "computerName='caf\xc3\xa9 &lt;\xe2\x80\x99>' timeStamp='0' />"
              "<backupVaultInfo backupGUID='G-3' configGUID='' machineID='' computerName='' timeStamp='-5' />"
              "</backupVaultList>",
              Text(out));

    ParsedList parsed(out);
    // Stops the test here on a wrong count, because the loop below asks for a parsed entry at
    // every index of the original list.
    ASSERT_EQ(3, parsed.List()->Count());
    int index = 0;
    // Follows the original's links while index counts along, so entries are compared by position
    // and a changed order would fail too.
    for (BackupVaultInfo* original = list.GetFirst(); original != nullptr; original = original->m_Next[0], ++index) {
        BackupVaultInfo* read = parsed.At(index);
        EXPECT_EQ(Text(original->backupGUID), Text(read->backupGUID));
        EXPECT_EQ(Text(original->configGUID), Text(read->configGUID));
        EXPECT_EQ(Text(original->machineID), Text(read->machineID));
        EXPECT_EQ(Text(original->computerName), Text(read->computerName));
        // Equality holds because these time stamps fit in 32 bits; a larger one would come back
        // shortened, as ElementIsExact shows.
        EXPECT_EQ(original->timeStamp, read->timeStamp);
    }
    list.Clear(true);
}

TEST(BackupVaultInfoTest, EmptyListAndAbsentAttributes)
{
    CStr out;
    // A null list is accepted and written just like a list without entries.
    SaveBackupVaultListToXML(kBackupVaultListName, nullptr, out);
    EXPECT_EQ("<backupVaultList></backupVaultList>", Text(out));
    BackupVaultInfoList none;
    CStr again;
    SaveBackupVaultListToXML(kBackupVaultListName, &none, again);
    EXPECT_EQ("<backupVaultList></backupVaultList>", Text(again));
    ParsedList empty(out);
    EXPECT_EQ(0, empty.List()->Count());

    // Element names are not checked; absent texts read empty, an absent time stamp 0, and
    // attribute names ignore case.
    ParsedList sparse("<list><backupVaultInfo backupGUID='G' /><other BACKUPGUID='H' timestamp='12'/></list>");
    ASSERT_EQ(2, sparse.List()->Count());
    EXPECT_EQ("G", Text(sparse.At(0)->backupGUID));
    EXPECT_EQ("", Text(sparse.At(0)->computerName));
    EXPECT_EQ("", Text(sparse.At(0)->configGUID));
    EXPECT_EQ(0, sparse.At(0)->timeStamp);
    EXPECT_EQ("H", Text(sparse.At(1)->backupGUID));
    EXPECT_EQ(12, sparse.At(1)->timeStamp);
}

TEST(BackupVaultInfoTest, ReadingSetsEveryFieldAndBadTextIsRefused)
{
    // Every field starts with a value that the XML does not contain, so a field that LoadFromXML
    // merely left alone would show up as "old" or 99.
    BackupVaultInfo info("old", "old", "old", "old", 99);
    VXMLDoc document;
    ASSERT_EQ(1, document.ParseDocument("<backupVaultInfo configGUID='C' timeStamp='x'/>", false));
    info.LoadFromXML(document.GetRootElement());
    EXPECT_EQ("", Text(info.backupGUID));
    EXPECT_EQ("C", Text(info.configGUID));
    EXPECT_EQ("", Text(info.machineID));
    EXPECT_EQ("", Text(info.computerName));
    // The attribute is present but is not a number; it reads as 0, the same as an absent one.
    EXPECT_EQ(0, info.timeStamp);
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { info.LoadFromXML(nullptr); }));

    std::string message;
    // The root element is never closed, so the parser must throw. The delete in the lambda is
    // reached only if the text is wrongly accepted.
    EXPECT_EQ(xXMLParseFailed, ThrownCode(
                                   [] {
                                       CStr text("<backupVaultList><backupVaultInfo backupGUID='G'>");
                                       BackupVaultInfoList* list = ParseBackupVaultList(text);
                                       DeleteBackupVaultList(list);
                                   },
                                   &message));
    // Position 0 means the message starts with this prefix; whatever detail follows it is left
    // open.
    EXPECT_EQ(0u, message.find("Unable to parse list: ")) << message;
}

TEST(BackupVaultInfoTest, CopiesCopyEveryFieldButNoLinks)
{
    BackupVaultInfoList list;
    BackupVaultInfo* first = new BackupVaultInfo("G", "C", "M", "N", 5);
    BackupVaultInfo* second = new BackupVaultInfo;
    list.PutRear(first);
    list.PutRear(second);
    BackupVaultInfo copy(*first);
    // The source entry is linked to second at this point, so a copied link would not be null.
    EXPECT_EQ(nullptr, copy.m_Next[0]);
    EXPECT_EQ("N", Text(copy.computerName));
    EXPECT_EQ(5, copy.timeStamp);
    *first = BackupVaultInfo("G2", "C2", "M2", "N2", 6);
    // Assignment replaces the fields but keeps the target's own place in the list. Taking over the
    // temporary's null link would cut second off from the list.
    EXPECT_EQ(second, first->m_Next[0]);
    EXPECT_EQ("G2", Text(first->backupGUID));
    EXPECT_EQ("N2", Text(first->computerName));
    EXPECT_EQ(6, first->timeStamp);
    list.Clear(true);
}

}  // namespace
