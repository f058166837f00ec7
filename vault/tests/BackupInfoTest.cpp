// The XML forms of the backup list and the vault statistics, against literal bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BackupInfo.h"
#include "CVException.h"
#include "VelmorXML.h"

namespace {

// The text is compared with literal bytes before it is parsed, so a mistake shared by writer and
// reader cannot cancel itself out. Order counts as well: the entry put in first must be written
// first and come back from GetFirst.
TEST(BackupInfoTest, ABackupListIsWrittenAsOneLineAndReadBack)
{
    BackupInfoList list;
    BackupInfo* newer = new BackupInfo;
    newer->backupID = 12;
    newer->startTime = 1700000000;
    list.PutRear(newer);
    BackupInfo* older = new BackupInfo;
    older->backupID = 3;
    older->startTime = 1600000000;
    list.PutRear(older);
    CStr text;
    SaveBackupListToXML(&list, text);
    list.Clear(true);
    EXPECT_STREQ("<backupList><backupInfo backupID='12' startTime='1700000000' /><backupInfo backupID='3' "
                 "startTime='1600000000' /></backupList>",
                 text.GetString());

    std::unique_ptr<BackupInfoList> read(ParseBackupList(text));
    ASSERT_EQ(2, read->Count());
    EXPECT_EQ(12, read->GetFirst()->backupID);
    EXPECT_EQ(1700000000, read->GetFirst()->startTime);
    EXPECT_EQ(3, read->GetLast()->backupID);
    EXPECT_EQ(1600000000, read->GetLast()->startTime);
    read->Clear(true);

    // A null list still writes the root element, so a reader gets a well-formed document with no
    // entries.
    CStr empty;
    SaveBackupListToXML(nullptr, empty);
    EXPECT_STREQ("<backupList></backupList>", empty.GetString());
}

TEST(BackupInfoTest, AListIsReadWhateverItsElementNamesAndMissingNumbersReadAsZero)
{
    // Both children count as entries although one is called "other" under an unknown root. Each
    // lacks one attribute, and the missing number must read as 0 without dropping the entry.
    CStr text("<anyRoot><other backupID='7' /><backupInfo startTime='99' /></anyRoot>");
    std::unique_ptr<BackupInfoList> read(ParseBackupList(text));
    ASSERT_EQ(2, read->Count());
    EXPECT_EQ(7, read->GetFirst()->backupID);
    EXPECT_EQ(0, read->GetFirst()->startTime);
    EXPECT_EQ(0, read->GetLast()->backupID);
    EXPECT_EQ(99, read->GetLast()->startTime);
    read->Clear(true);

    // The backupInfo element is opened but never closed, so the parse has to end in an exception
    // instead of a partial list.
    CStr broken("<backupList><backupInfo backupID='1' ></backupList>");
    try {
        delete ParseBackupList(broken);
        FAIL() << "a broken list was read";
    } catch (const CVException& e) {
        EXPECT_EQ(xXMLParseFailed, e.code);
        // A find result of 0 means the details begin with this prefix; the wording after it is
        // left open.
        EXPECT_EQ(0u, std::string(e.errorDetails.GetString()).find("Unable to parse list: "));
    }
}

// Only the low 32 bits travel: a start after January 2038 must come back as itself, not 1901.
TEST(BackupInfoTest, AStartAfter2038ComesBackWhole)
{
    // The values sit around the signed 32-bit limit: 2147483647 is the last that fits, 2147483648
    // the first that does not. Taken as signed, the low 32 bits of 2240000000 would read as
    // -2054967296 and those of 4294967295 as -1.
    const int64_t starts[] = {2147483647, 2147483648, 2240000000, 4294967295};
    for (int64_t start : starts) {
        BackupInfo info;
        info.backupID = 5;
        info.startTime = start;
        CStr text("<backupList>");
        info.SaveToXML(text);
        text += "</backupList>";
        std::unique_ptr<BackupInfoList> read(ParseBackupList(text));
        ASSERT_EQ(1, read->Count()) << text.GetString();
        EXPECT_EQ(start, read->GetFirst()->startTime) << text.GetString();
        read->Clear(true);
    }
    // One below the smallest signed 32-bit number. Adding 4294967296 to every negative value would
    // turn it into 2147483647, so the correction may only touch values within 32 bits.
    CStr outside("<backupList><backupInfo startTime='-2147483649' /></backupList>");
    std::unique_ptr<BackupInfoList> wide(ParseBackupList(outside));
    EXPECT_EQ(-2147483649LL, wide->GetFirst()->startTime) << "a value outside 32 bits is no wrapped time";
    wide->Clear(true);
}

TEST(BackupInfoTest, StatisticsAreWrittenAsTheirElementAndReadBackWhole)
{
    BackupStats stats;
    // Each field gets its own value, so two swapped attributes would show. The two large sizes
    // exceed 32 bits: cut short, 5000000000 would come back as 705032704.
    stats.currentBackupFiles = 11;
    stats.oldBackupFiles = 22;
    stats.currentBackupTotalSize = 5000000000;
    stats.oldBackupTotalSize = 44;
    stats.currentBackupBlockSize = 6000000000;
    stats.oldBackupBlockSize = 66;
    stats.garbageSize = 77;
    CStr text;
    stats.SerializeTo(text);
    EXPECT_STREQ("<backupStats currentBackupFiles='11' oldBackupFiles='22' currentBackupTotalSize='5000000000' "
                 "oldBackupTotalSize='44' currentBackupBlockSize='6000000000' oldBackupBlockSize='66' "
                 "garbageSize='77'  />",
                 text.GetString());

    // DeserializeFrom is handed the parent and looks for the backupStats element inside it, hence
    // the wrapping element.
    CStr document("<value>");
    document += text;
    document += "</value>";
    VXMLDoc parsed;
    ASSERT_EQ(1, parsed.ParseDocument(document, true));
    BackupStats read;
    read.DeserializeFrom(parsed.GetRootElement());
    EXPECT_EQ(11, read.currentBackupFiles);
    EXPECT_EQ(22, read.oldBackupFiles);
    EXPECT_EQ(5000000000, read.currentBackupTotalSize);
    EXPECT_EQ(44, read.oldBackupTotalSize);
    EXPECT_EQ(6000000000, read.currentBackupBlockSize);
    EXPECT_EQ(66, read.oldBackupBlockSize);
    EXPECT_EQ(77, read.garbageSize);

    // Without the element nothing changes; a missing attribute reads as 0.
    VXMLDoc without;
    ASSERT_EQ(1, without.ParseDocument("<value><other /></value>", true));
    // The same object is reused on purpose: the 11 from the first read must survive a document
    // without the element.
    read.DeserializeFrom(without.GetRootElement());
    EXPECT_EQ(11, read.currentBackupFiles);
    VXMLDoc partial;
    ASSERT_EQ(1, partial.ParseDocument("<value><backupStats garbageSize='5' /></value>", true));
    read.DeserializeFrom(partial.GetRootElement());
    // Here the element is present, so the old 11 is replaced by 0 and not kept.
    EXPECT_EQ(0, read.currentBackupFiles);
    EXPECT_EQ(5, read.garbageSize);

    BackupStats copy;
    copy = stats;
    EXPECT_EQ(stats.garbageSize, copy.garbageSize);
    copy.Clear();
    // The copy held 5000000000 until Clear, so the 0 comes from Clear and not from a fresh object.
    EXPECT_EQ(0, copy.currentBackupTotalSize);
}

}  // namespace
