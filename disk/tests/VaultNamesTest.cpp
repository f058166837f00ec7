// Tests of the names of a backup vault's objects: the exact names the builders write, the
// readers' round trips, and the names the readers must refuse (they come from storage listings).
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "BackupUtil.h"
#include "BackupVaultInfo.h"
#include "DiskTestUtil.h"

using disktest::ThrownCode;

namespace {

// Pins down the text of vault object names from both sides: literal expected strings for the
// builders in BackupUtil, and for its readers both round trips through the builders and lists of
// names that must throw xInvalidFilename. The literals use one-letter ids so that the layout stays
// readable, while the round trips use this GUID-shaped id, which contains neither of the
// separators "/" and ".". The tests share no mutable state and open no storage, so they can run in
// any order. A change to a name's layout has to be made in the builder, the reader and these
// literals together.
const char kVault[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Takes the length from the CStr instead of stopping at the first NUL, so a stray NUL inside a
// name or a decoded field makes the comparison fail.
std::string Text(const CStr& text)
{
    return std::string(text.GetString(), text.GetLength());
}

// Backup and part numbers are padded with zeros to ten digits, and part 0 is the bare name without
// a suffix. Backup 7 therefore has "0000000007" as its first part and "0000000007/0000000002" as
// part 2.
TEST(VaultNamesTest, DatabaseAndJournalNamesAreExact)
{
    EXPECT_EQ("BACKUPS/G/DB/", Text(BackupUtil::GetBackupDatabasesObjectPrefix("G", BackupDatabaseTypeDatabase)));
    EXPECT_EQ("BACKUPS/G/GC/", Text(BackupUtil::GetBackupDatabasesObjectPrefix("G", BackupDatabaseTypeGCJournal)));
    // Any type other than 0 is a journal.
    EXPECT_EQ("BACKUPS/G/GC/",
              Text(BackupUtil::GetBackupDatabasesObjectPrefix("G", static_cast<BackupDatabaseType>(7))));
    // The trailing "/" makes this prefix match only the further parts: the name of part 0 ends
    // just before the slash.
    EXPECT_EQ("BACKUPS/G/DB/0000000007/",
              Text(BackupUtil::GetBackupDBExtraBlocksObjectPrefix("G", 7, BackupDatabaseTypeDatabase)));
    EXPECT_EQ("BACKUPS/G/DB/0000000007",
              Text(BackupUtil::GetBackupDBObjectName("G", 7, BackupDatabaseTypeDatabase, 0)));
    EXPECT_EQ("BACKUPS/G/DB/0000000007/0000000002",
              Text(BackupUtil::GetBackupDBObjectName("G", 7, BackupDatabaseTypeDatabase, 2)));
    EXPECT_EQ("BACKUPS/G/GC/0000000007",
              Text(BackupUtil::GetBackupDBObjectName("G", 7, BackupDatabaseTypeGCJournal, 0)));
    // INT32_MAX has exactly ten digits, so any non-negative 32-bit number fits the padded width
    // and the names sort in numeric order.
    EXPECT_EQ("BACKUPS/G/GC/2147483647/2147483647",
              Text(BackupUtil::GetBackupDBObjectName("G", INT32_MAX, BackupDatabaseTypeGCJournal, INT32_MAX)));

    std::string message;
    // A negative part is refused by an assertion before a name comes back; the message is the text
    // of the failed condition.
    EXPECT_EQ(xAssertFailed,
              ThrownCode([] { BackupUtil::GetBackupDBObjectName("G", 7, BackupDatabaseTypeDatabase, -1); }, &message));
    EXPECT_EQ("blockIndex > -1", message);
}

TEST(VaultNamesTest, ChunkNamesAreExact)
{
    // Unlike the database prefixes this one has no trailing "/", so a listing by it can also
    // return names such as "CHUNKS2/...", which GetBackupChunkNumber has to refuse.
    EXPECT_EQ("BACKUPS/G/CHUNKS", Text(BackupUtil::GetBackupChunksObjectPrefix("G")));
    EXPECT_EQ("BACKUPS/G/CHUNKS/0000000123", Text(BackupUtil::GetBackupChunkObjectName("G", 123)));
    EXPECT_EQ("BACKUPS/G/CHUNKS/0000000000", Text(BackupUtil::GetBackupChunkObjectName("G", 0)));
    // More than ten digits are written in full.
    EXPECT_EQ("BACKUPS/G/CHUNKS/12345678901", Text(BackupUtil::GetBackupChunkObjectName("G", 12345678901LL)));
    EXPECT_EQ("BACKUPS/G/CHUNKS/9223372036854775807", Text(BackupUtil::GetBackupChunkObjectName("G", INT64_MAX)));
}

TEST(VaultNamesTest, InformationNamesAreExact)
{
    EXPECT_EQ("BACKUPS/NAMES/", Text(BackupUtil::GetBackupInfoListObjectPrefix()));
    // The closing "." keeps a listing for vault "G" from matching a vault whose id merely starts
    // with "G".
    EXPECT_EQ("BACKUPS/NAMES/G.", Text(BackupUtil::GetBackupInfoObjectPrefix("G")));

    struct Case {
        const char* computer;
        // 64 bits wide so that the cases can pass numbers that do not fit the 32 bits written to
        // the name.
        int64_t number;
        const char* expected;
    };
    // The computer name is written in base64: the 7 bytes of "MacBook" make two whole groups and
    // one single byte, hence 12 characters ending in two paddings. The sign is judged on the full
    // 64-bit number, before it is narrowed: -3 gets no number part, but 0x80000000 is positive,
    // gets one, and appears there as -2147483648.
    const Case cases[] = {
        // Padding is "_"; no number part for 0.
        {"MacBook", 0, "BACKUPS/NAMES/G.C.M.TWFjQm9vaw__"},
        {"MacBook", 1700000000, "BACKUPS/NAMES/G.C.M.TWFjQm9vaw__.1700000000"},
        // "+" and "/" of the standard alphabet become "[" and "]".
        {"caf\xc3\xa9>?", 5, "BACKUPS/NAMES/G.C.M.Y2Fmw6k[Pw__.5"},
        {"Studio ~?>", 5, "BACKUPS/NAMES/G.C.M.U3R1ZGlvIH4]Pg__.5"},
        {"a?>", 5, "BACKUPS/NAMES/G.C.M.YT8[.5"},
        {"", 5, "BACKUPS/NAMES/G.C.M..5"},
        {"x", -3, "BACKUPS/NAMES/G.C.M.eA__"},
        // Only the low 32 bits of the number are written.
        {"x", 0x100000005LL, "BACKUPS/NAMES/G.C.M.eA__.5"},
        {"x", 0x80000000LL, "BACKUPS/NAMES/G.C.M.eA__.-2147483648"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Text(BackupUtil::GetBackupInfoObjectName("G", "C", "M", c.computer, c.number)))
            << c.computer << " " << c.number;
    }
}

TEST(VaultNamesTest, BackupIDReadsBackWhatTheBuilderWrote)
{
    EXPECT_EQ(7, BackupUtil::GetBackupID("BACKUPS/G/DB/0000000007"));
    EXPECT_EQ(7, BackupUtil::GetBackupID("BACKUPS/G/DB/0000000007/0000000002"));
    EXPECT_EQ(7, BackupUtil::GetBackupID("BACKUPS/G/GC/0000000007"));
    // The padding is not required when reading.
    EXPECT_EQ(12, BackupUtil::GetBackupID("BACKUPS/G/DB/12"));
    // Negative ids are included because the builder accepts them, so the reader has to take a
    // leading minus sign.
    const int32_t backups[] = {0, 1, 99, 1234567890, INT32_MAX, -1, INT32_MIN};
    const int32_t parts[] = {0, 1, 3, INT32_MAX};
    for (int32_t backup : backups) {
        // The part must not influence the result: each part of a backup, in either folder, reads
        // back as the same id.
        for (int32_t part : parts) {
            for (BackupDatabaseType type : {BackupDatabaseTypeDatabase, BackupDatabaseTypeGCJournal}) {
                CStr name = BackupUtil::GetBackupDBObjectName(kVault, backup, type, part);
                EXPECT_EQ(backup, BackupUtil::GetBackupID(name)) << name.GetString();
            }
        }
    }
}

TEST(VaultNamesTest, BackupIDRefusesOtherNames)
{
    // Number fields must consist of digits with at most a leading minus. Forms that the C
    // library's strtol would accept, such as " 7", "+7" or the leading 7 of "7x", are refused, and
    // 2147483648 is refused instead of wrapping to a negative id.
    const char* const refused[] = {
        "",
        "BACKUPS",
        "BACKUPS/G",
        "BACKUPS/G/DB",
        "BACKUPS/G/DB/",                         // the databases prefix
        "BACKUPS/G/DB/0000000007/",              // the extra-parts prefix
        "BACKUPS/G/DB/0000000007/0000000000",    // part 0 never has a suffix
        "BACKUPS/G/DB/0000000007/0000000002/",   // six parts
        "BACKUPS/G/DB/0000000007/0000000002/x",  // six parts
        "BACKUPS/G/DB/0000000007/x",
        "BACKUPS/G/DB/0000000007/-000000002",
        "BACKUPS/G/DB/x",
        "BACKUPS/G/DB/7x",
        "BACKUPS/G/DB/ 7",
        "BACKUPS/G/DB/+7",
        "BACKUPS/G/DB/-",
        "BACKUPS/G/DB/2147483648",  // beyond 32 bits
        "BACKUPS/G/DB/-2147483649",
        "BACKUPS/G/DB/99999999999999999999999",
        "BACKUPS/G/XX/0000000007",
        "BACKUPS/G/db/0000000007",
        "BACKUPS/G/CHUNKS/0000000007",
        "BACKUPS//DB/0000000007",
        "OTHER/G/DB/0000000007",
        "/BACKUPS/G/DB/0000000007",
        "0000000007",
    };
    for (const char* name : refused) {
        std::string message;
        EXPECT_EQ(xInvalidFilename, ThrownCode([name] { BackupUtil::GetBackupID(name); }, &message)) << name;
        // The message carries the whole refused name, also when it is empty.
        EXPECT_EQ(std::string("Invalid backup db name: ") + name, message);
    }
    // Null stands apart from the list because the loop appends each name to a std::string, which
    // must not be given a null pointer.
    EXPECT_EQ(xInvalidFilename, ThrownCode([] { BackupUtil::GetBackupID(nullptr); }));
}

// Chunk numbers use the full signed 64-bit range, so both ends must survive the round trip, while
// one past INT64_MAX is refused.
TEST(VaultNamesTest, ChunkNumberReadsBackAndRefusesOtherNames)
{
    const int64_t numbers[] = {0, 1, 123, 12345678901LL, INT64_MAX, -5, INT64_MIN};
    for (int64_t number : numbers) {
        CStr name = BackupUtil::GetBackupChunkObjectName(kVault, number);
        EXPECT_EQ(number, BackupUtil::GetBackupChunkNumber(name)) << name.GetString();
    }
    const char* const refused[] = {
        "",
        "0000000123",
        "BACKUPS/G/CHUNKS",
        "BACKUPS/G/CHUNKS/",
        "BACKUPS/G/CHUNKS/12a",
        "BACKUPS/G/CHUNKS/9223372036854775808",
        "BACKUPS/G/CHUNKS/0000000123/1",
        "BACKUPS/G/CHUNKS2/0000000123",  // a neighbour of the listing prefix
        "BACKUPS/G/DB/0000000123",
        "BACKUPS//CHUNKS/0000000123",
        "X/BACKUPS/G/CHUNKS/0000000123",
    };
    for (const char* name : refused) {
        std::string message;
        EXPECT_EQ(xInvalidFilename, ThrownCode([name] { BackupUtil::GetBackupChunkNumber(name); }, &message)) << name;
        EXPECT_EQ(std::string("Invalid chunk file: ") + name, message);
    }
}

TEST(VaultNamesTest, InformationNameReadsBack)
{
    struct Case {
        const char* name;
        const char* computer;
        int64_t number;
    };
    // A missing number reads as 0, and leading zeros do not mean octal: "0000000012" is 12, not
    // 10. The number is read as signed, so -2147483648 comes back as written.
    const Case cases[] = {
        {"BACKUPS/NAMES/G.C.M.TWFjQm9vaw__", "MacBook", 0},
        {"BACKUPS/NAMES/G.C.M.TWFjQm9vaw__.1700000000", "MacBook", 1700000000},
        {"BACKUPS/NAMES/G.C.M.Y2Fmw6k[Pw__.5", "caf\xc3\xa9>?", 5},
        {"BACKUPS/NAMES/G.C.M.U3R1ZGlvIH4]Pg__.5", "Studio ~?>", 5},
        // The standard alphabet's "+" and padding read as well (its "/" cannot occur in a name).
        {"BACKUPS/NAMES/G.C.M.Y2Fmw6k+Pw==.5", "caf\xc3\xa9>?", 5},
        {"BACKUPS/NAMES/G.C.M..5", "", 5},
        {"BACKUPS/NAMES/G.C.M.eA__.-2147483648", "x", INT32_MIN},
        {"BACKUPS/NAMES/G.C.M.eA__.0000000012", "x", 12},
        // A sixth field is left to later writers.
        {"BACKUPS/NAMES/G.C.M.eA__.12.future.fields", "x", 12},
    };
    for (const Case& c : cases) {
        BackupVaultInfo info;
        BackupUtil::ParseBackupInfoObjectName(c.name, info);
        EXPECT_EQ("G", Text(info.backupGUID)) << c.name;
        EXPECT_EQ("C", Text(info.configGUID)) << c.name;
        EXPECT_EQ("M", Text(info.machineID)) << c.name;
        EXPECT_EQ(c.computer, Text(info.computerName)) << c.name;
        EXPECT_EQ(c.number, info.timeStamp) << c.name;
    }

    // Everything the builder writes reads back, given GUIDs without "/" and ".".
    const char* const computers[] = {"", "a", "ab", "abc", "Jo's \xe2\x80\x99 laptop & <desk>", "\x01\x7f\xff"};
    // The lengths 0 to 3 cover an empty field and each amount of padding. The bytes 01 7f ff are
    // no valid UTF-8 and would encode as "AX//"; with "]" in place of "/" the name is not split
    // into more folders.
    for (const char* computer : computers) {
        // Only 0 and positive 32-bit values are tried, since others do not come back: -3 is left
        // out of the name and would read as 0.
        for (int64_t number : {int64_t{0}, int64_t{1}, int64_t{1700000000}}) {
            CStr name = BackupUtil::GetBackupInfoObjectName(kVault, "cfg-guid", "0123abcd", computer, number);
            BackupVaultInfo info;
            BackupUtil::ParseBackupInfoObjectName(name, info);
            EXPECT_EQ(kVault, Text(info.backupGUID));
            EXPECT_EQ("cfg-guid", Text(info.configGUID));
            EXPECT_EQ("0123abcd", Text(info.machineID));
            EXPECT_EQ(computer, Text(info.computerName));
            EXPECT_EQ(number, info.timeStamp);
        }
    }
}

// A caller's record must be untouched after a refusal, so the reader has to check the whole name
// before it stores a field.
TEST(VaultNamesTest, InformationNameRefusesOtherNamesAndLeavesTheRecordAlone)
{
    // An absent number is allowed, but a "." with nothing after it is not. "AAAA" is well-formed
    // base64, yet it is refused because it decodes to three zero bytes.
    const char* const refused[] = {
        "",
        "G.C.M.eA__",  // no folder
        "BACKUPS/NAMES/",
        "BACKUPS/NAMES/G.C.M",  // three fields
        "BACKUPS/NAMES/G",
        "BACKUPS/NAMES/.C.M.eA__",    // no vault GUID
        "BACKUPS/NAMES/G.C.M.eA__.",  // empty number
        "BACKUPS/NAMES/G.C.M.eA__.12x",
        "BACKUPS/NAMES/G.C.M.eA__.99999999999999999999",
        "BACKUPS/NAMES/G.C.M.eA_",  // not whole groups of four
        "BACKUPS/NAMES/G.C.M.eA",
        "BACKUPS/NAMES/G.C.M.e___",  // three padding characters
        "BACKUPS/NAMES/G.C.M._A__",  // padding before the end
        "BACKUPS/NAMES/G.C.M.e!A_",  // outside both alphabets
        "BACKUPS/NAMES/G.C.M.AAAA",  // decodes to NULs
        "BACKUPS/NAMES/sub/G.C.M.eA__",
        "BACKUPS/NAMES/G.C.M.U3R1ZGlvIH4/Pg==",  // a standard "/" splits the name
        "BACKUPS/OTHER/G.C.M.eA__",
        "OTHER/NAMES/G.C.M.eA__",
        "BACKUPS/NAMESG.C.M.eA__",
    };
    for (const char* name : refused) {
        // Filled with values that occur in none of the names. "G.C.M.eA__.12x" fails only at its
        // last field, so a reader that stored fields as it went would leave "G" and "x" here.
        BackupVaultInfo info("keep", "keep", "keep", "keep", 42);
        std::string message;
        EXPECT_EQ(xInvalidFilename,
                  ThrownCode([name, &info] { BackupUtil::ParseBackupInfoObjectName(name, info); }, &message))
            << name;
        EXPECT_EQ(std::string("Invalid backup name: ") + name, message);
        EXPECT_EQ("keep", Text(info.backupGUID));
        EXPECT_EQ("keep", Text(info.computerName));
        EXPECT_EQ(42, info.timeStamp);
    }
}

}  // namespace
