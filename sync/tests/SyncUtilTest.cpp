// SyncUtil: conflict names, the recognisers of the state database and of temporary files, the
// ignore rules for files and folders (on names and on the entries of a real folder that holds
// a live SQLite database), and the resource-fork path.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "CVException.h"
#include "FoundationTestUtil.h"
#include "SyncUtil.h"
#include "VFileFinder.h"

namespace {

// Builds the string from pointer and length, so a zero byte inside the result would show up in a
// comparison instead of cutting the text short.
std::string Text(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// One row of a recogniser table. The name may be null, which is why the loops over these tables
// choose a printable text for the failure message.
struct NameCase {
    const char* name;
    bool expected;
};

}  // namespace

TEST(SyncUtilTest, ConflictNames)
{
    struct Case {
        const char* path;
        int copyCount;
        const char* expected;
    };
    // The suffix goes in front of the last dot of the file name: "archive.tar.gz" splits into
    // "archive.tar" and ".gz". A dot in a folder name does not count, so "/s/my.dir/README" gets
    // its suffix at the end. A dot right after a slash does split, which leaves "/s/.profile" with
    // nothing before " - Conflict 1"; only a dot that opens the whole text is passed over.
    const Case cases[] = {
        {"/s/report.txt", 1, "/s/report - Conflict 1.txt"},
        {"/s/archive.tar.gz", 1, "/s/archive.tar - Conflict 1.gz"},
        {"/s/README", 1, "/s/README - Conflict 1"},
        {"/s/my.dir/README", 1, "/s/my.dir/README - Conflict 1"},
        {"/s/.profile", 1, "/s/ - Conflict 1.profile"},
        {"/s/report.txt", 2, "/s/report - Conflict 2.txt"},
        {"/s/report.txt", 12, "/s/report - Conflict 12.txt"},
        {"/s/name.", 1, "/s/name - Conflict 1."},
        // Relative texts: a leading "." is no extension.
        {".profile", 1, ".profile - Conflict 1"},
        {"report.txt", 3, "report - Conflict 3.txt"},
        {"", 1, " - Conflict 1"},
        // Names that are not ASCII pass through byte for byte.
        {"/s/r\xC3\xA9sum\xC3\xA9.pdf", 1, "/s/r\xC3\xA9sum\xC3\xA9 - Conflict 1.pdf"},
        // Format directives in a name are plain text.
        {"/s/100%s%n.txt", 1, "/s/100%s%n - Conflict 1.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Text(SyncUtil::PathToConflictedPath(c.path, c.copyCount))) << c.path;
        // Ties the two functions together: whatever PathToConflictedPath builds, IsConflicted must
        // recognise, even the name made from an empty path.
        EXPECT_TRUE(SyncUtil::IsConflicted(SyncUtil::PathToConflictedPath(c.path, c.copyCount))) << c.path;
    }
}

TEST(SyncUtilTest, ConflictNameNeedsACopyNumberOfAtLeastOne)
{
    // Zero is the nearest refused value, next to the accepted 1; INT32_MIN is the lowest an int
    // can hold.
    for (int copyCount : {0, -1, INT32_MIN}) {
        try {
            SyncUtil::PathToConflictedPath("/s/report.txt", copyCount);
            // Reached only when no exception came. It records a failure without throwing, so the
            // loop still tries the remaining counts.
            ADD_FAILURE() << "copy count " << copyCount << " was accepted";
        } catch (const CVException& e) {
            EXPECT_EQ(xAssertFailed, e.code);
            // Pins the text of the failed condition, so rewording that condition or renaming its
            // parameter in SyncUtil breaks this line.
            EXPECT_EQ("copyCount > 0", Text(e.errorDetails));
        }
    }
}

TEST(SyncUtilTest, RecognisesConflictCopiesDatabasesAndTemporaryFiles)
{
    // The match depends on the exact spacing and the capital C, but not on a number: " - Conflict
    // .txt" counts as a conflict copy with no digit after the word.
    const NameCase conflicted[] = {
        {nullptr, false},
        {"", false},
        {"/s/report.txt", false},
        {"/s/report - Conflict 1.txt", true},
        {"/s/report - Conflict .txt", true},
        {"/s/report -Conflict 1.txt", false},
        {"/s/report - conflict 1.txt", false},
    };
    for (const NameCase& c : conflicted) {
        EXPECT_EQ(c.expected, SyncUtil::IsConflicted(c.name)) << (c.name ? c.name : "(null)");
    }

    // Only the last path component decides, after either kind of slash: "/s/.sync.db/x" is a file
    // named "x" and does not match. The component has to begin with ".sync.db", so "a.sync.db"
    // fails, while SQLite's side files with their "-journal", "-wal" and "-shm" endings pass.
    const NameCase databases[] = {
        {".sync.db", true},
        {"/s/.sync.db", true},
        {"/s/.sync.db-journal", true},
        {"/s/.sync.db-wal", true},
        {"/s/.sync.db-shm", true},
        {"C:\\s\\.sync.db", true},
        {"/s/a.sync.db", false},
        {"/s/.sync.db/x", false},
        {"/s/.SYNC.DB", false},
        {"/s/.sync.d", false},
        {"", false},
        {nullptr, false},
    };
    for (const NameCase& c : databases) {
        const char* shown = c.name ? c.name : "(null)";
        EXPECT_EQ(c.expected, SyncUtil::IsSyncDB(c.name)) << shown;
        // The negated form must be the exact opposite for null and empty names too: both are "not
        // a database", so NotSyncDB returns true for them.
        EXPECT_EQ(!c.expected, SyncUtil::NotSyncDB(c.name)) << shown;
    }

    // The marker has to end the name and include its leading dot: text after it, a missing dot or
    // upper-case letters make it an ordinary name.
    const NameCase temporary[] = {
        {"/s/a.txt.$$$syncing$$$", true},
        {"/s/.a.txt.$$$restoring$$$", true},
        {"/s/x.$$$cs-test$$$", true},
        {".$$$syncing$$$", true},
        {"/s/a.$$$syncing$$$.txt", false},
        {"/s/a.$$$SYNCING$$$", false},
        {"/s/a.tmp", false},
        {"/s/a$$$syncing$$$", false},
        {"", false},
        {nullptr, false},
    };
    for (const NameCase& c : temporary) {
        const char* shown = c.name ? c.name : "(null)";
        EXPECT_EQ(c.expected, SyncUtil::IsTempSyncFile(c.name)) << shown;
        EXPECT_EQ(!c.expected, SyncUtil::NotTempSyncFile(c.name)) << shown;
    }
}

TEST(SyncUtilTest, IgnoredFileNames)
{
    // Looser than IsSyncDB about databases: ".sync.db" counts in the middle of a name as well, so
    // "old.sync.db.bak" is dropped. The other rules are tied to a position: ".tmp" and the
    // temporary markers at the end, "~$" at the start. Case matters throughout, and an empty or
    // null name is kept.
    const NameCase cases[] = {
        // Dropped.
        {".sync.db", true},
        {".sync.db-journal", true},
        {".sync.db-wal", true},
        {".sync.db-shm", true},
        {"old.sync.db.bak", true},
        {"report.tmp", true},
        {".tmp", true},
        {"a.b.tmp", true},
        {".report.txt.$$$restoring$$$", true},
        {"report.txt.$$$syncing$$$", true},
        {"probe.$$$cs-test$$$", true},
        {"~$report.docx", true},
        {"~$", true},
        // Kept.
        {"report.TMP", false},
        {"report.Tmp", false},
        {"report.tmp.txt", false},
        {"reporttmp", false},
        {"tmp", false},
        {"a~$b.docx", false},
        {"~report.docx", false},
        {"$~report.docx", false},
        {"report.$$$syncing$$$x", false},
        {".SYNC.DB", false},
        {".sync.d", false},
        {"report.txt", false},
        {"", false},
        {nullptr, false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(c.expected, SyncUtil::ShouldIgnoreFile(c.name)) << (c.name ? c.name : "(null)");
    }
    // The explicit type selects the integer overload; a bare 0 would convert equally well to a
    // null name pointer. Both ends of the 64-bit range must answer false.
    EXPECT_FALSE(SyncUtil::ShouldIgnoreFile(uint64_t{0}));
    EXPECT_FALSE(SyncUtil::ShouldIgnoreFile(~uint64_t{0}));
}

TEST(SyncUtilTest, IgnoredFolderNames)
{
    // Names are compared whole and by case, so a caller must pass the bare folder name: ".Trash/"
    // with its slash is not recognised, nor is a longer name such as ".Trash-1000".
    const NameCase cases[] = {
        {".fseventsd", true},   {".Spotlight-V100", true},
        {".dbfseventsd", true}, {".Trash", true},
        {".Trashes", true},     {".vol", true},
        {"Trash", false},       {".trash", false},
        {".TRASH", false},      {".Trash-1000", false},
        {"..Trash", false},     {".Trash/", false},
        {"fseventsd", false},   {".spotlight-v100", false},
        {".", false},           {"", false},
        {nullptr, false},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(c.expected, SyncUtil::ShouldIgnoreDirectory(c.name)) << (c.name ? c.name : "(null)");
    }
    EXPECT_FALSE(SyncUtil::ShouldIgnoreDirectory(uint64_t{0}));
    EXPECT_FALSE(SyncUtil::ShouldIgnoreDirectory(~uint64_t{0}));
}

// The entries of a real folder: a state database open in WAL mode beside another one inside
// an open transaction (so that SQLite's "-wal", "-shm" and "-journal" files exist), user files
// and system folders. Only the user's entries are kept.
TEST(SyncUtilTest, RealFolderKeepsOnlyTheUsersEntries)
{
    testutil::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::string walFolder = dir / "wal";
    // Both databases carry the same file name, so each needs a folder of its own.
    std::string journalFolder = dir / "journal";
    ASSERT_EQ(0, mkdir(walFolder.c_str(), 0700));
    ASSERT_EQ(0, mkdir(journalFolder.c_str(), 0700));

    sqlite3* wal = nullptr;
    sqlite3* journal = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((walFolder + "/.sync.db").c_str(), &wal));
    ASSERT_EQ(SQLITE_OK, sqlite3_open((journalFolder + "/.sync.db").c_str(), &journal));
    // The insert makes SQLite create the "-wal" and "-shm" files, which last as long as a
    // connection is open. This handle therefore has to stay open until the folder has been listed.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(wal, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);",
                                      nullptr, nullptr, nullptr));
    // CREATE TABLE commits by itself before BEGIN. The insert then starts a rollback journal,
    // which stays on disk because the transaction is left open; a commit here would remove it.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(journal, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);", nullptr,
                                      nullptr, nullptr));

    // Both folders get the same user entries, so one expected set serves for both scans.
    for (const std::string& folder : {walFolder, journalFolder}) {
        for (const char* name :
             {"report.txt", "report.TMP", "report.tmp", "~$report.docx", "a~$b.txt", ".report.txt.$$$restoring$$$"}) {
            std::ofstream(folder + "/" + name) << "x";
        }
        for (const char* name : {".Trash", "Trash", ".vol", "docs"}) {
            ASSERT_EQ(0, mkdir((folder + "/" + name).c_str(), 0700));
        }
    }

    // Returns the names the ignore rules let through and adds the database files it meets to the
    // caller's set.
    auto keptEntries = [](const std::string& folder, std::set<std::string>& databaseFiles) {
        std::set<std::string> kept;
        VFileFinder finder;
        for (VFoundFile* found = finder.FindFirst(folder.c_str(), "*", true, false, false); found != nullptr;
             found = finder.FindNext()) {
            // Noted before the ignore rules apply. The kept set would look the same if SQLite had
            // never written its side files, so this second set proves they were there to be
            // dropped.
            if (SyncUtil::IsSyncDB(found->fileName)) {
                databaseFiles.insert(found->fileName);
            }
            bool ignored =
                found->IsDirectory() ? SyncUtil::ShouldIgnoreDirectory(*found) : SyncUtil::ShouldIgnoreFile(*found);
            if (!ignored) {
                // The slash marks folders, so a file and a folder of the same name could not be
                // confused in the comparison.
                kept.insert(std::string(found->fileName) + (found->IsDirectory() ? "/" : ""));
            }
        }
        return kept;
    };
    // Of the six files and four folders made above, three files and two folders remain. The finder
    // must not report "." or "..", since neither is expected here.
    const std::set<std::string> expectedKept = {"report.txt", "report.TMP", "a~$b.txt", "Trash/", "docs/"};

    std::set<std::string> walFiles;
    EXPECT_EQ(expectedKept, keptEntries(walFolder, walFiles));
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ((std::set<std::string>{".sync.db", ".sync.db-shm", ".sync.db-wal"}), walFiles);

    std::set<std::string> journalFiles;
    EXPECT_EQ(expectedKept, keptEntries(journalFolder, journalFiles));
    EXPECT_EQ((std::set<std::string>{".sync.db", ".sync.db-journal"}), journalFiles);

    // Runs after both scans, because ending the transaction and closing the connections makes
    // SQLite remove the files the scans had to find.
    sqlite3_exec(journal, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(journal);
    sqlite3_close(wal);
}

TEST(SyncUtilTest, ResourceForkPaths)
{
    struct Case {
        const char* path;
        char separator;
        const char* expected;
    };
    // "._" goes right after the last separator: "/s/a/report.txt" splits into "/s/a/" and
    // "report.txt". The separator is the caller's choice, and an empty path gives just the prefix.
    const Case cases[] = {
        {"/s/a/report.txt", '/', "/s/a/._report.txt"},
        {"/report.txt", '/', "/._report.txt"},
        {"/s/a", '/', "/s/._a"},
        {"C:\\s\\report.txt", '\\', "C:\\s\\._report.txt"},
        // Without a separator the companion stays beside the file: not "/._" at the root,
        // which would name another file.
        {"report.txt", '/', "._report.txt"},
        {"", '/', "._"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Text(SyncUtil::PathToResourceForkPath(c.path, c.separator))) << c.path;
    }
}

TEST(SyncUtilTest, MonitorCheckIsNotAvailable)
{
    // The call must throw rather than answer either way, so that no caller can take a made-up
    // result for the monitor's real state.
    try {
        SyncUtil::IsMonitorRunning(true);
        ADD_FAILURE() << "IsMonitorRunning returned";
    } catch (const CVException& e) {
        EXPECT_EQ(xNotImplemented, e.code);
    }
}
