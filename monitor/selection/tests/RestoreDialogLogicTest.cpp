// The restore dialogs' decisions without a display: file-list order, where a folder goes, the
// totals line, the option bits behind the two boxes, the original location by platform, the
// owner asked for, and the components of a path to re-open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RestoreDialogLogic.h"

namespace {

// Size comes before time in the argument list, and both are plain 64-bit numbers, so swapping them
// compiles and silently changes what a case tests. A row has deletion time 0 unless a case passes
// one.
RestoreFileListData Row(const char* name, int64_t size, int64_t time, int64_t deleted = 0)
{
    RestoreFileListData row;
    row.name = name;
    row.size = size;
    row.time = time;
    row.deletedTime = deleted;
    return row;
}

// The three rows are chosen so that they tie in some columns and differ in others: alpha and Beta
// share size 10, while Beta and beta differ in case alone. A tie in the clicked column can then be
// told apart from a tie that the previous column settles.
TEST(RestoreDialogLogicTest, FileRowsSortByColumnThenPreviousColumnInOneDirection)
{
    RestoreFileListData a = Row("alpha", 10, 100);
    RestoreFileListData b = Row("Beta", 10, 50);
    RestoreFileListData c = Row("beta", 5, 5000000000LL, 7);
    struct Case {
        int column, previous;
        bool ascending;
        const RestoreFileListData *x, *y;
        int sign;
    };
    // In the size case for a and b, 10 equals 10, so previous column 0 decides and alpha comes
    // before Beta, giving -1. Descending turns that same tie-break to 1. Beta against beta stays 0
    // although their sizes are 10 and 5, because no column beyond the two given ones is consulted.
    const Case cases[] = {
        {kRestoreColumnName, 0, true, &a, &b, -1},
        {kRestoreColumnName, 0, true, &b, &c, 0},    // names compare without regard to case
        {kRestoreColumnSize, 0, true, &a, &b, -1},   // equal sizes: by name
        {kRestoreColumnSize, 0, false, &a, &b, 1},   // the tie-break turns with the direction
        {kRestoreColumnSize, 0, false, &c, &a, 1},
        {kRestoreColumnTime, 1, true, &a, &c, -1},   // times beyond 32 bits keep their order
        {kRestoreColumnTime, 1, true, &c, &b, 1},
        {kRestoreColumnDeleted, 0, true, &a, &c, -1},
        {9, 9, true, &a, &b, 0},                     // unknown columns compare equal
        {kRestoreColumnName, 1, true, nullptr, &b, 0},  // a missing row compares equal
    };
    for (const Case& k : cases) {
        int result = CompareRestoreFileRows(k.column, k.previous, k.ascending, k.x, k.y);
        // The result is reduced to its sign, so the comparison may return any positive or negative
        // number.
        EXPECT_EQ(k.sign, result > 0 ? 1 : result < 0 ? -1 : 0) << k.column << "/" << k.previous << " " << k.ascending;
    }
}

TEST(RestoreDialogLogicTest, TotalsShowTheSizeOnlyWhileTheListHoldsAnEntry)
{
    EXPECT_STREQ("Total files to restore: 0", RestoreTotalsText(0, 0, 0).GetString());
    // A folder that is empty in the backup is still an entry.
    EXPECT_STREQ("Total files to restore: 0 (0 bytes)", RestoreTotalsText(0, 1, 0).GetString());
    // The five bytes above 3 * 1024 * 1024 leave the text at 3 MB. The number shown is the first
    // argument, 12, and not the 2 entries of the list.
    EXPECT_STREQ("Total files to restore: 12 (3 MB)", RestoreTotalsText(12, 2, 3 * 1024 * 1024 + 5).GetString());
}

// The two boxes read their bits in opposite senses: bit 4 set checks missingOnly, while bit 1 set
// clears restoreSecurity. Options of 0 therefore show the security box checked.
TEST(RestoreDialogLogicTest, OptionBoxesStandForBitsFourAndOneAndKeepTheOthers)
{
    RestoreOptionChecks defaults = RestoreOptionChecksFor(static_cast<BackupFileOptions>(0));
    EXPECT_FALSE(defaults.missingOnly);
    EXPECT_TRUE(defaults.restoreSecurity);
    RestoreOptionChecks both = RestoreOptionChecksFor(static_cast<BackupFileOptions>(5));
    EXPECT_TRUE(both.missingOnly);
    EXPECT_FALSE(both.restoreSecurity);

    struct Case {
        int previous;
        bool missingOnly, restoreSecurity;
        int expected;
    };
    // Both bits are rewritten from the boxes and the rest of the previous value is carried over.
    // From 7 with both boxes checked, bit 1 is cleared, bit 4 stays and bit 2 survives, which
    // gives 6. From 2 with both unchecked, bit 1 is added to give 3.
    const Case cases[] = {
        {0, false, true, 0}, {0, false, false, 1}, {0, true, true, 4}, {0, true, false, 5},
        {5, false, true, 0}, {2, false, false, 3}, {7, true, true, 6},
    };
    for (const Case& c : cases) {
        RestoreOptionChecks checks;
        checks.missingOnly = c.missingOnly;
        checks.restoreSecurity = c.restoreSecurity;
        EXPECT_EQ(c.expected, RestoreOptionsFromChecks(static_cast<BackupFileOptions>(c.previous), checks))
            << c.previous << " " << c.missingOnly << c.restoreSecurity;
    }
}

TEST(RestoreDialogLogicTest, OnlyAServiceInThisProcessGetsTheMonitorsOwnIds)
{
    EXPECT_STREQ("-1:-1", RestoreDefaultOwner(false, 1000, 100).GetString());
    // Ids of 0 are not taken as a sign of a local service; the flag alone decides, so this still
    // yields -1:-1.
    EXPECT_STREQ("-1:-1", RestoreDefaultOwner(false, 0, 0).GetString());
    EXPECT_STREQ("1000:100", RestoreDefaultOwner(true, 1000, 100).GetString());
}

TEST(RestoreDialogLogicTest, OriginalLocationOnlyInThePathStyleOfTheServicesPlatform)
{
    struct Case {
        const char* path;
        int platform;
        const char* expected;
    };
    // Platform 2 accepts paths that start with a slash, and platform 0 accepts drive letters and
    // double-backslash shares. A path in the other style gives an empty string instead of being
    // converted.
    const Case cases[] = {
        {"/home/u/docs", 2, "/home/u/docs"},
        {"", 2, ""},  // the root has no location of its own
        {"C:\\Users\\u", 2, ""},
        {"C:/Users/u", 2, ""},  // a drive letter is Windows-style whatever the separator
        {"C:\\Users\\u", 0, "C:\\Users\\u"},
        {"/home/u", 0, ""},
        {"\\\\server\\share", 0, "\\\\server\\share"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.expected, OriginalRestoreLocation(c.path, c.platform).GetString()) << c.path << " " << c.platform;
    }
}

TEST(RestoreDialogLogicTest, FoldersGoUnderTheNamedFolderOrBackToTheirPlace)
{
    struct Case {
        bool named;
        const char* base;
        const char* remote;
        int count, platform;
        const char* expected;
    };
    // With a named folder, the last component of the remote path is appended to the base with the
    // separator of the target platform. The component a:b*c? loses * and ? under /target, and
    // loses its colon as well under D:\restore. Without a named folder, an empty base falls back
    // to the remote path itself.
    const Case cases[] = {
        {true, "/target", "/data/first", 2, 2, "/target/first"},
        {true, "/target", "/data/second", 2, 2, "/target/second"},
        {true, "D:\\restore", "C:\\data\\first", 1, 0, "D:\\restore\\first"},
        {true, "/target", "/data/a:b*c?", 1, 2, "/target/a:bc"},  // a "/" path keeps its colons
        {true, "D:\\restore", "/data/a:b*c?", 1, 0, "D:\\restore\\abc"},
        {false, "/home/u/docs", "/home/u/docs", 1, 2, "/home/u/docs"},
        {false, "", "/data/first", 2, 2, "/data/first"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.expected,
                     FolderRestoreDestination(c.named, c.base, c.remote, c.count, c.platform).GetString())
            << c.remote;
    }
    // No platform is passed here, so the separator follows the style of the folder path. An empty
    // folder stands for the root and still gets its leading slash.
    EXPECT_STREQ("/a.txt", FileInFolderPath("", "a.txt").GetString());
    EXPECT_STREQ("/data/a.txt", FileInFolderPath("/data", "a.txt").GetString());
    EXPECT_STREQ("C:\\data\\a.txt", FileInFolderPath("C:\\data", "a.txt").GetString());
}

// A name is refused when the whole of it is . or .., since those would lead to the folder itself
// or its parent, but dots within a longer name are fine. Both separators are refused without
// asking for a platform, as either could turn one name into several components.
TEST(RestoreDialogLogicTest, OnlyPlainNamesMayEndALocalPath)
{
    for (const char* name : {"a.txt", "..a", "a..", ". a", "x:y"}) {
        EXPECT_TRUE(IsPlainRestoreName(name)) << name;
    }
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "/", "\\"}) {
        EXPECT_FALSE(IsPlainRestoreName(name)) << name;
    }
    EXPECT_FALSE(IsPlainRestoreName(nullptr));
}

TEST(RestoreDialogLogicTest, TreePathsLoseTheArchivePrefixAndEmptyComponents)
{
    // The path is a named variable because the call edits it in place. Only the prefix is cut from
    // the string: the doubled and trailing slashes remain there, and the empty pieces they produce
    // are dropped from the returned components alone.
    CStr archived("/~VersionArchive/docs//2024/");
    EXPECT_EQ((std::vector<std::string>{"docs", "2024"}), TreePathComponents(archived, "/~VersionArchive"));
    EXPECT_STREQ("/docs//2024/", archived.GetString()) << "the caller's path loses the prefix";
    CStr plain("/docs/a");
    EXPECT_EQ((std::vector<std::string>{"docs", "a"}), TreePathComponents(plain, "/~VersionArchive"));
    EXPECT_STREQ("/docs/a", plain.GetString());
    CStr root("/");
    EXPECT_TRUE(TreePathComponents(root, "/~VersionArchive").empty());
}

}  // namespace
