// Tests of the sync state database against real SQLite files in temporary folders: the layout of
// a new file and the upgrades of hand-built old ones, keys (letter case, Unicode forms, names
// that are not UTF-8), directory scopes, job ids, 64-bit times, the retry rule against a second
// connection that holds the lock, and a writer killed in the middle of its transactions.
#include "SyncDB.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AsyncThread.h"
#include "CVException.h"
#include "FoundationTestUtil.h"
#include "VelmorDirectoryUtil.h"

namespace {

using testutil::TempDir;

// "é" composed (NFC) and decomposed (NFD).
const char kCafeNFC[] = "caf\xC3\xA9";
// One byte longer than the composed form: a plain e followed by the two bytes of the combining
// accent U+0301, where kCafeNFC holds the single character U+00E9. The two differ as bytes, so a
// plain byte comparison would make them two keys.
const char kCafeNFD[] = "cafe\xCC\x81";

// Runs the call and turns a CVException into its code, so a test can compare it with the expected
// one; 0 means that nothing was thrown. Exceptions of other types pass through and fail the test.
// With a trail, the function names of the exception's stack entries are appended, each followed by
// "|".
int ThrownCode(const std::function<void()>& call, std::string* trail = nullptr)
{
    try {
        call();
    } catch (const CVException& e) {
        if (trail != nullptr) {
            // The first entry is a member of the exception itself and the others hang off it by
            // next, so the trail gets at least one name. The entries are read here, inside the
            // handler, while the exception still lives.
            for (const _CVStack* entry = &e.origin; entry != nullptr; entry = entry->next) {
                *trail += entry->function.GetString();
                *trail += "|";
            }
        }
        return static_cast<int>(e.code);
    }
    return 0;
}

// A plain SQLite connection beside the one under test: it builds old layouts by hand, reads
// what was stored, and holds locks.
class RawConnection {
public:
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which a constructor does
    // not allow. A failed open is recorded and the test runs on.
    explicit RawConnection(const std::string& path) { EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &m_Db)); }
    // Closing rolls back a transaction that is still open and drops its locks. The tests put this
    // class in a block of its own where the file must be free again before SyncDB opens it.
    ~RawConnection() { sqlite3_close(m_Db); }
    // A copy would close the same SQLite handle a second time.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Runs SQL; the error text, or "" on success.
    std::string Exec(const std::string& sql)
    {
        char* error = nullptr;
        std::string message;
        // sqlite3_exec runs the statements of the string one after the other and stops at the
        // first that fails. The fallback text keeps a failure without a message from looking like
        // success, which is the empty string.
        if (sqlite3_exec(m_Db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            message = error != nullptr ? error : "error";
        }
        // The message was allocated by SQLite and has to be freed by it; on success the pointer is
        // still null, which sqlite3_free accepts.
        sqlite3_free(error);
        return message;
    }

    // Every row of a query, its columns joined by "|".
    std::vector<std::string> Rows(const std::string& sql)
    {
        std::vector<std::string> rows;
        sqlite3_stmt* statement = nullptr;
        // Only the first statement of the text is compiled. If that fails, the statement stays
        // null, the loop below is skipped and the result is empty, with the SQL shown in the
        // failure.
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_Db, sql.c_str(), -1, &statement, nullptr)) << sql;
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                // The bar goes before every column but the first, so the row ('/s/a', 7, 8)
                // becomes "/s/a|7|8". SQL NULL comes back as a null pointer, which std::string
                // must not be given, so it is written as the word NULL.
                row += (i > 0 ? "|" : "") + std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(row);
        }
        // Outside a transaction this also ends the read and its shared lock. Between BEGIN and
        // COMMIT the lock stays, which the test of the busy commit relies on.
        sqlite3_finalize(statement);
        return rows;
    }

    std::string One(const std::string& sql)
    {
        std::vector<std::string> rows = Rows(sql);
        return rows.empty() ? "<none>" : rows[0];
    }

private:
    sqlite3* m_Db = nullptr;
};

// Every pause of the retry rule, recorded instead of slept; an optional action runs at a chosen
// pause (a lock released by the other connection).
struct SleepRecorder {
    // The state is static because the installed sleep function is a static member and has no
    // object to keep it in. It therefore outlives a single test and has to be cleared in SetUp.
    static std::vector<unsigned int> pauses;
    static int actAtPause;
    static std::function<void()> action;
    static void Sleep(unsigned int milliseconds)
    {
        pauses.push_back(milliseconds);
        // The pause is recorded before the comparison, so pauses count from 1 and an actAtPause of
        // 0 matches none. With 3, the action runs during the third pause, that is after the third
        // failed attempt and before the fourth.
        if (static_cast<int>(pauses.size()) == actAtPause && action) {
            action();
        }
    }
};
std::vector<unsigned int> SleepRecorder::pauses;
int SleepRecorder::actAtPause = 0;
std::function<void()> SleepRecorder::action;

// Gives each test an empty folder, a path for a database that does not exist yet, and a sleep
// function that records instead of waiting. The database is created by whichever connection opens
// m_Path first.
class SyncDBTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Answers about folders outlive a test, and CaseInsensitiveFolder plants some that do not
        // match the disk. Clearing before and after keeps them from reaching another test.
        ResetCaseSensitivityCacheForTesting();
        SleepRecorder::pauses.clear();
        SleepRecorder::actAtPause = 0;
        SleepRecorder::action = nullptr;
        // The function being replaced is kept so that TearDown can put it back for the tests that
        // follow.
        m_PreviousSleep = SetThreadSleepFunctionForTesting(&SleepRecorder::Sleep);
        m_Path = m_Folder / ".sync.db";
    }
    void TearDown() override
    {
        SetThreadSleepFunctionForTesting(m_PreviousSleep);
        // An action can hold references to local variables of the test body, which are gone by
        // now, so it must not stay callable.
        SleepRecorder::action = nullptr;
        ResetCaseSensitivityCacheForTesting();
    }

    // A folder that answers "case-insensitive": no such file system exists on the test
    // machines, so the answer is put into the per-folder cache by asking about the folder
    // before it exists (nothing can be created in it, which answers false), then making it.
    std::string CaseInsensitiveFolder(const char* name)
    {
        // The name must be new within the test's folder, because the question has to come before
        // the folder exists. The checks below are EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        std::string folder = m_Folder / name;
        EXPECT_FALSE(IsDirectoryCaseSensitive(folder.c_str()));
        EXPECT_EQ(0, mkdir(folder.c_str(), 0700));
        return folder;
    }

    // Open reports failure by throwing, so a caller gets an open database or none at all. Tests
    // that only need a file with the current layout write OpenDB(path).reset(), which destroys the
    // connection at once and leaves the file.
    std::unique_ptr<SyncDB> OpenDB(const std::string& path)
    {
        std::unique_ptr<SyncDB> db(new SyncDB());
        db->Open(path.c_str());
        return db;
    }

    TempDir m_Folder;
    std::string m_Path;
    ThreadSleepFunction m_PreviousSleep = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Layout

// The layout of a new file in the order of its creation, as SQLite keeps the text (it drops
// "IF NOT EXISTS").
std::vector<std::string> ExpectedLayout(const std::string& c)
{
    // The collation appears in the three tables keyed by file name and in their unique indexes,
    // six places in all. The meta table has none, so its names compare byte by byte on either kind
    // of folder. The texts must match character for character, spaces included.
    return {
        "table|files|CREATE TABLE files (filename text not null PRIMARY KEY COLLATE " + c +
            ", lastmodified integer not null, filesize integer not null, jobid integer not null)",
        "index|files_filename|CREATE UNIQUE INDEX files_filename on files (filename COLLATE " + c + ")",
        "index|files_jobid|CREATE INDEX files_jobid on files (jobid)",
        "table|filesinprogress|CREATE TABLE filesinprogress (filename text not null PRIMARY KEY COLLATE " + c + ")",
        "index|filesinprogress_filename|CREATE UNIQUE INDEX filesinprogress_filename on filesinprogress (filename "
        "COLLATE " +
            c + ")",
        "table|meta|CREATE TABLE meta (name text not null PRIMARY KEY, value text not null)",
        "index|meta_name|CREATE INDEX meta_name on meta (name)",
        "table|filesexcluded|CREATE TABLE filesexcluded (filename text not null PRIMARY KEY COLLATE " + c +
            ", jobid integer not null)",
        "index|filesexcluded_filename|CREATE UNIQUE INDEX filesexcluded_filename on filesexcluded (filename "
        "COLLATE " +
            c + ")",
        "index|filesexcluded_jobid|CREATE INDEX filesexcluded_jobid on filesexcluded (jobid)",
    };
}

// Takes a copy, so the caller's rows keep their order. Used where the set of tables and indexes
// matters but not the order in which they were created.
std::vector<std::string> Sorted(std::vector<std::string> rows)
{
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The indexes that SQLite makes by itself for a PRIMARY KEY have no SQL text, so the null test
// leaves them out. The rowid gives the order of creation.
const char kLayoutQuery[] = "select type, name, sql from sqlite_master where sql is not null order by rowid";

TEST_F(SyncDBTest, NewFileGetsTheCurrentLayoutWithTheFolderCollation)
{
    struct Case {
        bool caseSensitive;
        const char* collate;
    };
    // Binary comparison is expected on a case-sensitive folder and NOCASE on a case-insensitive
    // one. The collation doubles as the folder's name, so the two cases do not share a folder.
    const Case cases[] = {{true, "BINARY"}, {false, "NOCASE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.collate);
        // The insensitive folder comes back already made, with its answer in the cache. The other
        // is only a path here and is made below, so the file system itself is asked about it.
        const std::string folder = c.caseSensitive ? m_Folder / c.collate : CaseInsensitiveFolder(c.collate);
        if (c.caseSensitive) {
            ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        }
        const std::string path = folder + "/.sync.db";
        {
            std::unique_ptr<SyncDB> db = OpenDB(path);
            int version = -1;
            EXPECT_TRUE(db->IsSchemaCurrent(version));
            EXPECT_EQ(6, version);
            char** answer = nullptr;
            int rows = 0;
            int columns = 0;
            // Asked through the connection under test, because truncate mode belongs to a
            // connection and is not stored in the file; a second connection would report its own
            // mode. The array begins with the column names, so with one column answer[1] is the
            // first value. It has to go back through FreeTable.
            answer = db->GetTable("PRAGMA journal_mode;", rows, columns);
            ASSERT_EQ(1, rows);
            EXPECT_STREQ("truncate", answer[1]);
            db->FreeTable(answer);
        }
        RawConnection raw(path);
        EXPECT_EQ(ExpectedLayout(c.collate), raw.Rows(kLayoutQuery));
        EXPECT_EQ("6", raw.One("PRAGMA user_version"));
        for (const char* table : {"files", "filesinprogress", "meta", "filesexcluded"}) {
            EXPECT_EQ("0", raw.One(std::string("select count(*) from ") + table)) << table;
        }
    }
    // These are the endings SQLite adds to a database's name for its rollback journal, its shared
    // memory and its write-ahead log. The check pins both the order and the count.
    EXPECT_EQ(3, SYNC_DATABASE_FILENAME_META_POSTFIXES_COUNT);
    EXPECT_STREQ("-journal", SYNC_DATABASE_FILENAME_META_POSTFIXES[0]);
    EXPECT_STREQ("-shm", SYNC_DATABASE_FILENAME_META_POSTFIXES[1]);
    EXPECT_STREQ("-wal", SYNC_DATABASE_FILENAME_META_POSTFIXES[2]);
}

// A version-2 file: files without job ids, the in-progress and meta tables, no exclusions.
void WriteVersion2(const std::string& path)
{
    // A failed ASSERT in here returns only from this helper and the calling test runs on. The
    // connection closes on return, so the file is free for SyncDB.
    RawConnection raw(path);
    ASSERT_EQ("", raw.Exec("CREATE TABLE files (filename text not null PRIMARY KEY COLLATE BINARY, lastmodified "
                           "integer not null, filesize integer not null);"
                           "CREATE UNIQUE INDEX files_filename on files (filename COLLATE BINARY);"
                           "CREATE TABLE filesinprogress (filename text not null PRIMARY KEY COLLATE BINARY);"
                           "CREATE TABLE meta (name text not null PRIMARY KEY, value text not null);"
                           "insert into files values ('/s/a', 1700000000, 10), ('/s/d', 1, 1);"
                           "insert into filesinprogress values ('/s/b');"
                           "insert into meta values ('DELETE_ASAP', '1');"
                           "PRAGMA user_version = 2;"));
}

TEST_F(SyncDBTest, Version2FileKeepsItsRowsAndGainsExclusionsAndJobIds)
{
    WriteVersion2(m_Path);
    {
        std::unique_ptr<SyncDB> db = OpenDB(m_Path);
        EXPECT_EQ(1700000000, db->GetLastModified("/s/a"));
        EXPECT_TRUE(db->IsFileInProgress("/s/b"));
        EXPECT_EQ("1", std::string(db->GetMeta("DELETE_ASAP").GetString()));
        db->AddOrUpdateExcludedFileOrDirectory("/s/x");
        EXPECT_TRUE(db->IsFileOrDirectoryExcluded("/s/x"));
        // Old rows get job id 0 from the upgrade. The new id is one above the largest stored, so 0
        // gives 1 and the old rows count as belonging to an earlier job.
        db->SetJobIds();
        EXPECT_EQ(1, db->GetFilesJobId()) << "the old rows carry job id 0";
    }
    RawConnection raw(m_Path);
    EXPECT_EQ("6", raw.One("PRAGMA user_version"));
    EXPECT_EQ((std::vector<std::string>{"/s/a|1700000000|10|0", "/s/d|1|1|0"}),
              raw.Rows("select filename, lastmodified, filesize, jobid from files order by filename"));
    // The index filesinprogress_filename is missing from the list because the hand-built file had
    // none and the upgrade does not add it. The primary key of that table still keeps its names
    // unique.
    EXPECT_EQ((std::vector<std::string>{"files_filename", "files_jobid", "filesexcluded_filename",
                                        "filesexcluded_jobid", "meta_name"}),
              raw.Rows("select name from sqlite_master where type = 'index' and sql is not null order by name"));
}

// Unlike version 2, nothing is carried over: the file time reads 0 and the meta value reads empty,
// which are the answers for a missing row. The layout is compared sorted, so the order of creation
// is not checked here.
TEST_F(SyncDBTest, Version1FileIsReplacedByAnEmptyCurrentLayout)
{
    {
        RawConnection raw(m_Path);
        ASSERT_EQ("", raw.Exec("CREATE TABLE files (filename text not null, lastmodified integer not null);"
                               "CREATE UNIQUE INDEX files_filename on files (filename);"
                               "CREATE TABLE meta (name text not null PRIMARY KEY, value text not null);"
                               "insert into files values ('/s/a', 5); insert into meta values ('x', 'y');"
                               "PRAGMA user_version = 1;"));
    }
    {
        std::unique_ptr<SyncDB> db = OpenDB(m_Path);
        EXPECT_EQ(0, db->GetLastModified("/s/a"));
        EXPECT_EQ("", std::string(db->GetMeta("x").GetString()));
    }
    RawConnection raw(m_Path);
    EXPECT_EQ("6", raw.One("PRAGMA user_version"));
    EXPECT_EQ(Sorted(ExpectedLayout("BINARY")), Sorted(raw.Rows(kLayoutQuery)));
}

TEST_F(SyncDBTest, UnknownVersionIsRefusedAndTheFileLeftAsItWas)
{
    // One version just above the current 6, one far above it and one negative; user_version is a
    // signed number, so -1 can be stored.
    for (int version : {7, 99, -1}) {
        SCOPED_TRACE(version);
        const std::string path = m_Folder / ("v" + std::to_string(version) + ".db");
        {
            RawConnection raw(path);
            ASSERT_EQ("", raw.Exec("CREATE TABLE files (filename text, other text); insert into files values ('/a', "
                                   "'b'); PRAGMA user_version = " +
                                   std::to_string(version) + ";"));
        }
        SyncDB db;
        // Besides the error code, the object has to stay closed, so that a caller who catches the
        // exception does not go on with a database it cannot understand.
        EXPECT_EQ(xAssertFailed, ThrownCode([&] { db.Open(path.c_str()); }));
        EXPECT_FALSE(db.IsOpen());
        RawConnection raw(path);
        EXPECT_EQ(std::to_string(version), raw.One("PRAGMA user_version"));
        EXPECT_EQ("/a|b", raw.One("select * from files"));
        // The file holds one table and no index, so joining the types gives exactly "table". A
        // table or index added before the refusal would lengthen it, for example to "table,index".
        EXPECT_EQ("table", raw.One("select group_concat(type) from sqlite_master"));
    }
}

TEST_F(SyncDBTest, RequiringTheCurrentLayoutRefusesNewAndOldFiles)
{
    // The constructor argument makes Open demand a file that already has the current layout,
    // instead of creating or upgrading one.
    SyncDB fresh(true);
    EXPECT_EQ(xDatabaseSchemaInvalid, ThrownCode([&] { fresh.Open(m_Path.c_str()); }));
    const std::string old = m_Folder / "old.db";
    WriteVersion2(old);
    SyncDB upgradeRefused(true);
    EXPECT_EQ(xDatabaseSchemaInvalid, ThrownCode([&] { upgradeRefused.Open(old.c_str()); }));
    // The refusal must come before any upgrade step takes effect, so the file still says version
    // 2.
    EXPECT_EQ("2", RawConnection(old).One("PRAGMA user_version"));

    // The same path that was refused above is first given its layout by an ordinary open; after
    // that the strict open accepts it.
    OpenDB(m_Path).reset();
    SyncDB current(true);
    current.Open(m_Path.c_str());
    EXPECT_TRUE(current.IsOpen());
}

// An upgrade that fails half-way (here: a version-2 file without its meta table, so the last
// step cannot build its index) leaves the file at its old layout, which opens once mended,
// instead of a file with a job-id column whose next upgrade fails for ever.
TEST_F(SyncDBTest, FailedUpgradeLeavesTheOldLayoutWhole)
{
    {
        RawConnection raw(m_Path);
        ASSERT_EQ("", raw.Exec("CREATE TABLE files (filename text not null PRIMARY KEY COLLATE BINARY, lastmodified "
                               "integer not null, filesize integer not null);"
                               "CREATE TABLE filesinprogress (filename text not null PRIMARY KEY COLLATE BINARY);"
                               "insert into files values ('/s/a', 7, 8); PRAGMA user_version = 2;"));
    }
    SyncDB db;
    // Only the fact of a failure matters here, not its code, so anything but 0 will do.
    EXPECT_NE(0, ThrownCode([&] { db.Open(m_Path.c_str()); }));
    {
        RawConnection raw(m_Path);
        EXPECT_EQ("2", raw.One("PRAGMA user_version"));
        // Three columns show that the job id column was rolled back too. Had it stayed, the row
        // would read "/s/a|7|8|0".
        EXPECT_EQ("/s/a|7|8", raw.One("select * from files"));
        EXPECT_EQ("<none>", raw.One("select name from sqlite_master where name = 'filesexcluded'"));
        ASSERT_EQ("", raw.Exec("CREATE TABLE meta (name text not null PRIMARY KEY, value text not null);"));
    }
    // The same object is opened a second time, so a failed Open must also leave the object in a
    // state from which it can be opened.
    db.Open(m_Path.c_str());
    EXPECT_EQ(7, db.GetLastModified("/s/a"));
}

// ---------------------------------------------------------------------------------------------
// Keys

TEST_F(SyncDBTest, LetterCaseOfKeysFollowsTheFolder)
{
    const std::string insensitive = CaseInsensitiveFolder("insensitive") + "/.sync.db";
    struct Case {
        std::string path;
        bool sameKey;
    };
    // m_Path lies directly in the test's own folder, for which the file system gives the answer.
    // There the two spellings are two rows and the first keeps 100; on the insensitive folder the
    // second write replaces the first and the time reads 200.
    const Case cases[] = {{m_Path, false}, {insensitive, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<SyncDB> db = OpenDB(c.path);
        db->AddOrUpdateFileOrDirectory("/r/Readme.txt", 100, 1);
        db->AddOrUpdateFileOrDirectory("/r/README.TXT", 200, 2);
        EXPECT_EQ(c.sameKey ? 200 : 100, db->GetLastModified("/r/Readme.txt"));
        db->AddOrUpdateFileInProgress("/r/Big.bin");
        EXPECT_EQ(c.sameKey, db->IsFileInProgress("/r/BIG.BIN"));
        db->AddOrUpdateExcludedFileOrDirectory("/r/Skip");
        EXPECT_EQ(c.sameKey, db->IsFileOrDirectoryExcluded("/r/skip"));
    }
}

TEST_F(SyncDBTest, DecomposedNamesFindComposedRowsAndOtherBytesStayExact)
{
    std::unique_ptr<SyncDB> db = OpenDB(m_Path);
    const std::string nfc = std::string("/m/") + kCafeNFC;
    const std::string nfd = std::string("/m/") + kCafeNFD;
    db->AddOrUpdateFileOrDirectory(nfc.c_str(), 42, 3);
    EXPECT_EQ(42, db->GetLastModified(nfd.c_str()));
    // Written through the other form, this has to update the one composed row rather than add a
    // second. The delete further down, again by the decomposed name, would otherwise leave a row
    // that the last check finds.
    db->AddOrUpdateFileOrDirectory(nfd.c_str(), 43, 3);
    db->AddOrUpdateFileInProgress(nfd.c_str());
    EXPECT_TRUE(db->IsFileInProgress(nfc.c_str()));
    db->AddOrUpdateExcludedFileOrDirectory(nfd.c_str());
    EXPECT_TRUE(db->IsFileOrDirectoryExcluded(nfc.c_str()));
    db->DeleteFile(nfd.c_str());
    EXPECT_EQ(0, db->GetLastModified(nfc.c_str()));

    // Bytes that are not UTF-8 are a key of their own, kept as they are.
    const char notUtf8[] = "/m/\xFF\xFE-\xC3";
    db->AddOrUpdateFileOrDirectory(notUtf8, 44, 1);
    EXPECT_EQ(44, db->GetLastModified(notUtf8));
    // The same name without its last byte must not match. It would if broken sequences were
    // dropped or cut off on the way to the key.
    EXPECT_EQ(0, db->GetLastModified("/m/\xFF\xFE-"));
    db.reset();
    RawConnection raw(m_Path);
    EXPECT_EQ((std::vector<std::string>{"/m/\xFF\xFE-\xC3"}), raw.Rows("select filename from files"));
}

TEST_F(SyncDBTest, TimesAndSizesBeyond32BitsComeBackAsStored)
{
    std::unique_ptr<SyncDB> db = OpenDB(m_Path);
    struct Case {
        const char* path;
        int64_t time;
        int64_t size;
    };
    // Each value breaks a different shortcut. 2147483648 is 2 to the power of 31 and overflows a
    // signed 32-bit number, -86400 is one day before 1970 and needs the sign, and 9007199254740993
    // is 2 to the power of 53 plus 1, which a double cannot hold and would round.
    const Case cases[] = {
        {"/t/y2038", 2147483648LL, 1},             // one second after the 32-bit end
        {"/t/y2100", 4102444800LL, 6000000000LL},  // 2100-01-01, a 6 GB file
        {"/t/before1970", -86400LL, 0},
        {"/t/far", 253402300799LL, 9007199254740993LL},  // 9999-12-31 23:59:59
    };
    for (const Case& c : cases) {
        db->AddOrUpdateFileOrDirectory(c.path, c.time, c.size);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The caller owns the returned object, hence the unique_ptr. A path without a row gives
        // null, as checked after the loop, while GetLastModified answers 0 for it.
        std::unique_ptr<SyncDBFileInfo> info(db->GetSyncDirectoryFile(c.path));
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(c.time, info->lastModified);
        EXPECT_EQ(c.size, info->size);
        EXPECT_EQ(c.time, db->GetLastModified(c.path));
    }
    EXPECT_EQ(nullptr, db->GetSyncDirectoryFile("/t/unknown"));
    EXPECT_EQ(0, db->GetLastModified("/t/unknown"));
}

// ---------------------------------------------------------------------------------------------
// Directory scopes

struct ScopeCase {
    // The scope, one stored path, and whether that path lies below the scope. A path equal to the
    // directory itself counts as not covered.
    const char* directory;
    std::string row;
    bool covered;
};

// Runs one scope through every operation that takes one and checks that each reaches the row
// exactly when it is covered.
void CheckScope(SyncDB& db, const ScopeCase& c)
{
    // Rows are written with time 1 and not 0, because GetLastModified answers 0 for a missing row
    // and the checks read 0 as gone. A failed ASSERT leaves only this function; the trace names
    // the case.
    SCOPED_TRACE(std::string(c.directory) + " over " + c.row);
    const char* row = c.row.c_str();

    // CleanupFileAndDirectoryFiles: rows of an earlier run below the scope go.
    db.DeleteAll();
    // On empty tables this gives job id 0, with which the row is stored. The second call finds 0
    // as the largest and moves on to 1, so the row now belongs to an earlier job and may be
    // cleaned up.
    db.SetJobIds();
    db.AddOrUpdateFileOrDirectory(row, 1, 1);
    db.SetJobIds();
    ASSERT_EQ(1, db.GetFilesJobId());
    db.CleanupFileAndDirectoryFiles(c.directory);
    EXPECT_EQ(c.covered, db.GetLastModified(row) == 0) << "CleanupFileAndDirectoryFiles";

    // UpdateJobIdLikeFiles: covered rows are confirmed and survive a clean-up of everything.
    db.AddOrUpdateFileOrDirectory(row, 1, 1);
    // A row outside the tested scope, stored under job 1 like the other. After the step to job 2
    // only covered rows are lifted to 2, and the clean-up with an empty scope removes the rest.
    // That this row is gone proves that the clean-up did run.
    db.AddOrUpdateFileOrDirectory("/unrelated", 1, 1);
    db.SetJobIds();
    db.UpdateJobIdLikeFiles(c.directory);
    db.CleanupFileAndDirectoryFiles("");
    EXPECT_EQ(c.covered, db.GetLastModified(row) != 0) << "UpdateJobIdLikeFiles";
    EXPECT_EQ(0, db.GetLastModified("/unrelated"));

    // DeleteDirectory: the covered rows and the directory's own row.
    db.AddOrUpdateFileOrDirectory(row, 1, 1);
    db.DeleteDirectory(c.directory);
    // This is the one operation that also takes the directory's own row. For "/a/b" over "/a/b"
    // covered is false, yet the row is expected to be gone.
    EXPECT_EQ(c.covered || c.row == c.directory, db.GetLastModified(row) == 0) << "DeleteDirectory";

    // IsDirectoryInProgress.
    db.DeleteFilesInProgress();
    db.AddOrUpdateFileInProgress(row);
    EXPECT_EQ(c.covered, db.IsDirectoryInProgress(c.directory)) << "IsDirectoryInProgress";

    // CleanupFileAndDirectoryExclusions.
    db.DeleteAll();
    // Exclusions carry a job id of their own, so the two steps from 0 to 1 are made again, this
    // time for that table.
    db.SetJobIds();
    db.AddOrUpdateExcludedFileOrDirectory(row);
    db.SetJobIds();
    ASSERT_EQ(1, db.GetExclusionsJobId());
    db.CleanupFileAndDirectoryExclusions(c.directory);
    EXPECT_EQ(c.covered, !db.IsFileOrDirectoryExcluded(row)) << "CleanupFileAndDirectoryExclusions";
}

TEST_F(SyncDBTest, ScopeCoversExactlyTheRowsBelowTheDirectoryOnACaseSensitiveFolder)
{
    std::unique_ptr<SyncDB> db = OpenDB(m_Path);
    // Each false case is a row that a careless pattern would catch: a bare prefix "/a/b" also fits
    // "/a/bc", an unescaped _ fits the x in "/axb", and an unescaped % fits "XY" or nothing at
    // all. The lone bytes E8 and E9 would look equal once both were decoded to a replacement
    // character.
    const ScopeCase cases[] = {
        // Below the directory, not beside it.
        {"/a/b", "/a/b/x", true},
        {"/a/b", "/a/b/c/y", true},
        {"/a/b", "/a/b", false},
        {"/a/b", "/a/bc", false},
        {"/a/b", "/a/bc/x", false},
        // Letter case counts.
        {"/a/b", "/A/B/x", false},
        {"/a/b", "/a/B/x", false},
        // Pattern characters of the directory's name are plain characters.
        {"/a_b", "/axb/c", false},
        {"/a_b", "/a_b/c", true},
        {"/a%b", "/aXYb/c", false},
        {"/a%b", "/ab/c", false},
        {"/a%b", "/a%b/c", true},
        {"/a\\b", "/a\\b/c", true},
        {"/a\\b", "/ab/c", false},
        {"/it's", "/it's/x", true},
        // A decomposed directory name covers the composed rows.
        {"/m/cafe\xCC\x81", std::string("/m/") + kCafeNFC + "/x", true},
        // Latin-1 names, not UTF-8: they differ in one byte that is no character.
        {"/m/caf\xE8", "/m/caf\xE9/x", false},
        {"/m/caf\xE9", "/m/caf\xE9/x", true},
    };
    // One database serves all cases, since CheckScope empties it before each.
    for (const ScopeCase& c : cases) {
        CheckScope(*db, c);
    }
}

TEST_F(SyncDBTest, ScopeIgnoresLetterCaseOnACaseInsensitiveFolderButStillEscapes)
{
    std::unique_ptr<SyncDB> db = OpenDB(CaseInsensitiveFolder("insensitive") + "/.sync.db");
    // NOCASE folds only the 26 ASCII letters. CAF therefore matches caf, while the byte E9 after
    // it must still be the same byte.
    const ScopeCase cases[] = {
        // Letter case does not count.
        {"/a/b", "/A/B/x", true},
        {"/a/b", "/a/b/x", true},
        {"/a/b", "/a/bc", false},
        {"/a_b", "/A_B/c", true},
        {"/m/caf\xE9", "/M/CAF\xE9/x", true},
        // Everything else still does.
        {"/a_b", "/axb/c", false},
        {"/a%b", "/aXYb/c", false},
        {"/m/caf\xE8", "/M/CAF\xE9/x", false},
    };
    for (const ScopeCase& c : cases) {
        CheckScope(*db, c);
    }
}

// A file written on a case-insensitive folder and then found on a case-sensitive one (a folder
// copied from a memory stick): its keys ignore letter case while the folder does not, so SQLite
// cannot narrow a scope through the key index and tests every row. Scopes stay exact all the
// same, also for names that are not UTF-8.
TEST_F(SyncDBTest, ScopeStaysExactInAFileWrittenOnAnotherKindOfFolder)
{
    const std::string written = CaseInsensitiveFolder("stick") + "/.sync.db";
    // Creates the file with NOCASE keys and closes it before the move, so no connection is left
    // holding the old path.
    OpenDB(written).reset();
    ASSERT_EQ(0, rename(written.c_str(), m_Path.c_str()));
    std::unique_ptr<SyncDB> db = OpenDB(m_Path);
    const ScopeCase cases[] = {
        {"/m/caf\xE8", "/m/caf\xE9/x", false},
        {"/m/caf\xE9", "/m/caf\xE9/x", true},
        {"/a_b", "/axb/c", false},
        {"/a%b", "/aXYb/c", false},
        {"/a/b", "/a/b/x", true},
        {"/a/b", "/a/bc", false},
    };
    for (const ScopeCase& c : cases) {
        CheckScope(*db, c);
    }
}

// ---------------------------------------------------------------------------------------------
// Rows and ids

TEST_F(SyncDBTest, JobIdsAreOneAboveTheLargestAndWrapAt9999)
{
    struct Case {
        std::vector<int> ids;
        int expected;
    };
    // The largest id counts and not the last one: {5, 2} gives 6. 9998 still leads to 9999, but a
    // stored 9999 starts again at 0.
    const Case cases[] = {{{}, 0}, {{0}, 1}, {{5, 2}, 6}, {{9997, 9998}, 9999}, {{9998, 9999}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Each case needs a file without rows. In the first round there is nothing to remove and
        // the failure is ignored; in later rounds the database of the previous one is already
        // closed, as it ends with the loop body.
        std::remove(m_Path.c_str());
        {
            RawConnection raw(m_Path);
            // SQLite reads the layout when the first statement needs it, not when the file is
            // opened. The connection made above therefore sees the tables created here.
            OpenDB(m_Path).reset();
            for (size_t i = 0; i < c.ids.size(); ++i) {
                // The same id goes into both tables, because the ids for files and for exclusions
                // are worked out separately and both are checked.
                const std::string id = std::to_string(c.ids[i]);
                ASSERT_EQ("",
                          raw.Exec("insert into files values ('/f" + std::to_string(i) + "', 1, 1, " + id +
                                   "); insert into filesexcluded values ('/x" + std::to_string(i) + "', " + id + ");"));
            }
        }
        std::unique_ptr<SyncDB> db = OpenDB(m_Path);
        // Opening alone does not look at the stored ids; until SetJobIds is called the id is 0,
        // even with 9999 in the table.
        EXPECT_EQ(0, db->GetFilesJobId());
        db->SetJobIds();
        EXPECT_EQ(c.expected, db->GetFilesJobId());
        EXPECT_EQ(c.expected, db->GetExclusionsJobId());
    }
}

TEST_F(SyncDBTest, RowsAreConfirmedRecordedAndCleanedUpByJob)
{
    std::unique_ptr<SyncDB> db = OpenDB(m_Path);
    db->SetJobIds();
    db->AddOrUpdateFileOrDirectory("/s/kept", 10, 1);
    db->AddOrUpdateFileOrDirectory("/s/gone", 10, 1);
    db->AddOrUpdateFileOrDirectory("/s/skipped", 10, 1);
    db->AddOrUpdateFileOrDirectory("/other/row", 10, 1);
    db->AddOrUpdateExcludedFileOrDirectory("/s/ex-kept");
    db->AddOrUpdateExcludedFileOrDirectory("/s/ex-gone");

    // The rows above carry job id 0 and this starts job 1. What the next lines touch is lifted to
    // 1; "/s/gone" and "/s/ex-gone" stay at 0 and fall to the clean-up. "/other/row" stays at 0
    // too, but lies outside "/s".
    db->SetJobIds();
    // Confirmed without changing its time and size; written when missing.
    db->AddFileOrDirectoryIfMissing("/s/kept", 99, 99);
    db->AddFileOrDirectoryIfMissing("/s/new", 1, 1);
    db->UpdateJobIdFiles("/s/skipped");
    db->AddOrUpdateExcludedFileOrDirectory("/s/ex-kept");
    db->CleanupFileAndDirectoryExclusions("/s");
    db->CleanupFileAndDirectoryFiles("/s");

    EXPECT_EQ(10, db->GetLastModified("/s/kept"));
    EXPECT_EQ(1, db->GetLastModified("/s/new"));
    EXPECT_EQ(10, db->GetLastModified("/s/skipped"));
    EXPECT_EQ(0, db->GetLastModified("/s/gone"));
    EXPECT_EQ(10, db->GetLastModified("/other/row")) << "outside the synced folder";
    EXPECT_TRUE(db->IsFileOrDirectoryExcluded("/s/ex-kept"));
    EXPECT_FALSE(db->IsFileOrDirectoryExcluded("/s/ex-gone"));

    db->AddOrUpdateFileInProgress("/s/a");
    // Adding the same name twice is no error and leaves one row, so the single delete below is
    // enough to remove it.
    db->AddOrUpdateFileInProgress("/s/a");
    db->AddOrUpdateFileInProgress("/s/b");
    db->DeleteFileInProgress("/s/a");
    EXPECT_FALSE(db->IsFileInProgress("/s/a"));
    EXPECT_TRUE(db->IsFileInProgress("/s/b"));
    db->DeleteFilesInProgress();
    EXPECT_FALSE(db->IsFileInProgress("/s/b"));
}

TEST_F(SyncDBTest, MetaValuesAndDeleteAll)
{
    std::unique_ptr<SyncDB> db = OpenDB(m_Path);
    // A missing name reads as an empty string and not as an error, so it cannot be told from a
    // stored empty value.
    EXPECT_EQ("", std::string(db->GetMeta("DELETE_ASAP").GetString()));
    db->AddOrUpdateMeta("DELETE_ASAP", "1");
    db->AddOrUpdateMeta("DELETE_ASAP", "2");
    EXPECT_EQ("2", std::string(db->GetMeta("DELETE_ASAP").GetString()));
    db->DeleteMeta("DELETE_ASAP");
    EXPECT_EQ("", std::string(db->GetMeta("DELETE_ASAP").GetString()));

    db->AddOrUpdateMeta("DELETE_ASAP", "1");
    db->AddOrUpdateFileOrDirectory("/a", 1, 1);
    db->AddOrUpdateFileInProgress("/b");
    db->AddOrUpdateExcludedFileOrDirectory("/c");
    db->DeleteAll();
    db.reset();
    RawConnection raw(m_Path);
    for (const char* table : {"files", "filesinprogress", "meta", "filesexcluded"}) {
        EXPECT_EQ("0", raw.One(std::string("select count(*) from ") + table)) << table;
    }
}

TEST_F(SyncDBTest, ExclusionOfAParentCountsUpToTheBasePath)
{
    std::unique_ptr<SyncDB> db = OpenDB(m_Path);
    db->AddOrUpdateExcludedFileOrDirectory("/base/skip");
    db->AddOrUpdateExcludedFileOrDirectory("/base/it's");
    db->AddOrUpdateExcludedFileOrDirectory((std::string("/base/") + kCafeNFC).c_str());
    // Twenty-five levels below the excluded folder, so that exactly 25 steps upward are needed to
    // reach it. One more level passes the limit and the exclusion is no longer found.
    std::string deep = "/base/skip";
    for (int i = 0; i < 25; ++i) {
        deep += "/d";
    }
    struct Case {
        std::string path;
        const char* base;
        bool excluded;
    };
    // For "/base/skip/a/b" the exclusion is found two parents up, at "/base/skip".
    // "/base/skipped/a" shows that parents are compared as whole names, not as prefixes.
    const Case cases[] = {
        {"/base/skip", "/base", true},
        {"/base/skip/a/b", "/base", true},
        {"/base/keep/a", "/base", false},
        {"/base/skipped/a", "/base", false},
        {"/base/skip/a", "/base/skip/a", false},  // the excluded parent is shorter than the base
        {"/base/it's/x", "/base", true},
        {std::string("/base/") + kCafeNFD + "/x", "/base", true},
        {deep, "/base", true},          // the excluded folder is the 25th parent
        {deep + "/e", "/base", false},  // and here the 26th
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.excluded, db->IsFileOrDirectoryExcludedRecursive(c.path.c_str(), c.base));
    }
    // An empty base path is refused, even though the path asked about is itself excluded.
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { db->IsFileOrDirectoryExcludedRecursive("/base/skip", ""); }));
}

// ---------------------------------------------------------------------------------------------
// Busy database and closed database

TEST_F(SyncDBTest, BusyDatabaseIsRetriedWithGrowingPausesAndTheSixteenthFailureIsThrown)
{
    std::unique_ptr<SyncDB> db = OpenDB(m_Path);
    RawConnection other(m_Path);
    // IMMEDIATE takes the write lock at once and not at the first write. Others may still read,
    // but a second writer is turned away until this transaction ends.
    ASSERT_EQ("", other.Exec("BEGIN IMMEDIATE; insert into meta values ('other', 'x');"));

    std::string trail;
    EXPECT_EQ(xDatabaseFailure, ThrownCode([&] { db->AddOrUpdateFileOrDirectory("/a", 1, 1); }, &trail));
    EXPECT_NE(std::string::npos, trail.find("SyncDB::AddOrUpdateFileOrDirectory")) << trail;
    // Sixteen attempts have fifteen gaps between them; after the last failure there is no further
    // pause.
    ASSERT_EQ(15u, SleepRecorder::pauses.size());
    // Pause n must stay below n times 100 ms: under 100 for the first, under 1500 for the
    // fifteenth. Together that is less than 12 seconds, which the test would spend waiting if the
    // pauses were real.
    for (size_t n = 1; n <= SleepRecorder::pauses.size(); ++n) {
        EXPECT_LT(SleepRecorder::pauses[n - 1], n * 100) << "pause " << n;
    }

    // Released while the operation waits: it goes through, and nothing of the other
    // connection's transaction is lost.
    SleepRecorder::pauses.clear();
    // The other transaction is still open, so the first three attempts fail. The third pause
    // commits it and the fourth attempt succeeds, which leaves exactly three recorded pauses.
    SleepRecorder::actAtPause = 3;
    SleepRecorder::action = [&] { EXPECT_EQ("", other.Exec("COMMIT;")); };
    db->AddOrUpdateFileOrDirectory("/a", 5, 6);
    EXPECT_EQ(3u, SleepRecorder::pauses.size());
    EXPECT_EQ(5, db->GetLastModified("/a"));
    EXPECT_EQ("x", std::string(db->GetMeta("other").GetString()));

    // A commit that must wait for a reader is retried too.
    SleepRecorder::pauses.clear();
    SleepRecorder::actAtPause = 2;
    SleepRecorder::action = [&] { EXPECT_EQ("", other.Exec("COMMIT;")); };
    db->BeginTransactionWithRetry();
    db->AddOrUpdateFileOrDirectory("/b", 7, 8);
    // BEGIN alone takes no lock; the select does, and the open transaction keeps it. A reader may
    // start while a writer has uncommitted changes, but the writer cannot commit until the reader
    // has finished. The order matters: the write comes first, then the reader, then the commit.
    ASSERT_EQ("", other.Exec("BEGIN; select count(*) from files;"));
    // The answer is 1 and not 2, because "/b" is not committed yet and only "/a" can be seen.
    ASSERT_EQ("1", other.One("select count(*) from files")) << "the reader holds its shared lock";
    db->CommitTransactionWithRetry();
    EXPECT_EQ(2u, SleepRecorder::pauses.size());
    EXPECT_EQ("7", other.One("select lastmodified from files where filename = '/b'"));
}

TEST_F(SyncDBTest, ClosedDatabaseFailsAtOnce)
{
    SyncDB db;
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { db.AddOrUpdateFileOrDirectory("/a", 1, 1); }));
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { db.GetMeta("x"); }));
    db.Open(m_Path.c_str());
    db.Close();
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { db.IsFileInProgress("/a"); }));
    // A closed database does not recover by waiting, so none of the failures above may go through
    // the retry rule.
    EXPECT_TRUE(SleepRecorder::pauses.empty());
}

// ---------------------------------------------------------------------------------------------
// A writer killed in the middle

// Each round writes ten rows in one transaction, as a sync scan does, and reports its commit.
void WriteRounds(const std::string& path, int reportFd)
{
    // Runs in the child process and has no normal end: it stops by the kill, by an exception that
    // the caller catches, or by _exit when the pipe cannot be written.
    SyncDB db;
    db.Open(path.c_str());
    for (int round = 0;; ++round) {
        db.SetJobIds();
        db.BeginTransactionWithRetry();
        for (int i = 0; i < 10; ++i) {
            const std::string row = "/k/r" + std::to_string(round) + "/f" + std::to_string(i);
            // Time and size are derived from the round and the position in it, so the parent can
            // work out the expected values of every row without a message from the child.
            db.AddOrUpdateFileOrDirectory(row.c_str(), 4102444800LL + round, i);
            db.AddOrUpdateFileInProgress(row.c_str());
        }
        // Still inside the transaction, so no committed state holds an in-progress row. One found
        // after the kill would mean that half a round had been kept.
        db.DeleteFilesInProgress();
        db.CommitTransactionWithRetry();
        const char done = 'C';
        // The byte goes out only after the commit has returned, so the parent does not count a
        // round that might still be rolled back.
        if (write(reportFd, &done, 1) != 1) {
            _exit(2);
        }
    }
}

TEST_F(SyncDBTest, KilledWriterLeavesADatabaseWithEveryCommittedRound)
{
    for (int killAfter : {1, 4, 17}) {
        SCOPED_TRACE(killAfter);
        const std::string path = m_Folder / ("killed-" + std::to_string(killAfter) + ".db");
        int progress[2];
        ASSERT_EQ(0, pipe(progress));
        // No SQLite connection is open in this process at this point, because one must not be
        // carried across a fork. The child opens its own, and the parent opens the file only after
        // the child is dead.
        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            close(progress[0]);
            try {
                WriteRounds(path, progress[1]);
            } catch (...) {
            }
            // Ends the child without running destructors or the rest of the test program, which
            // would otherwise go on in two processes, and the copy of the fixture would be torn
            // down while the parent still needs the folder.
            _exit(1);
        }
        // With its own copy of the write end closed, the parent reads an end of file as soon as
        // the child dies, instead of waiting for bytes that cannot come.
        close(progress[1]);
        int committed = 0;
        pollfd waitFor = {progress[0], POLLIN, 0};
        // Waits at most 60 seconds for each round. A timeout makes poll return 0 and ends the
        // loop, so a stuck writer fails the test instead of hanging it.
        while (committed < killAfter && poll(&waitFor, 1, 60000) == 1) {
            char done = 0;
            if (read(progress[0], &done, 1) != 1) {
                break;
            }
            ++committed;
        }
        // The child is already inside its next round.
        kill(child, SIGKILL);
        int status = 0;
        // Once the child has been collected its locks are gone and the file no longer changes. The
        // count is checked only after the kill and this wait, so a failed check does not leave the
        // child running.
        ASSERT_EQ(child, waitpid(child, &status, 0));
        close(progress[0]);
        ASSERT_EQ(killAfter, committed) << "the writer stopped before the kill";
        // Tells the kill from an exit of the child's own, which would carry status 1 or 2.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        SyncDB db;
        // If the kill hit a half-written transaction, its journal still lies beside the file, and
        // SQLite rolls the changes back when the database is next read. The checks below see the
        // state after that.
        db.Open(path.c_str());
        EXPECT_TRUE(db.IntegrityCheck(true));
        for (int round = 0; round < committed; ++round) {
            for (int i = 0; i < 10; ++i) {
                const std::string row = "/k/r" + std::to_string(round) + "/f" + std::to_string(i);
                std::unique_ptr<SyncDBFileInfo> info(db.GetSyncDirectoryFile(row.c_str()));
                ASSERT_NE(nullptr, info) << row;
                EXPECT_EQ(4102444800LL + round, info->lastModified);
                EXPECT_EQ(i, info->size);
                EXPECT_FALSE(db.IsFileInProgress(row.c_str()));
            }
        }
        db.Close();
        // A round is there whole or not at all.
        RawConnection raw(path);
        // The child may have committed further rounds between its last counted byte and the kill,
        // so the number is a lower bound: after 4 reported rounds, 40 rows or more. A remainder of
        // ten would be a round kept in part.
        const int rows = std::stoi(raw.One("select count(*) from files"));
        EXPECT_EQ(0, rows % 10) << rows;
        EXPECT_GE(rows, committed * 10);
        EXPECT_EQ("0", raw.One("select count(*) from filesinprogress"));
    }
}

}  // namespace
