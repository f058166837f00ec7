// Tests of the SQLite wrapper against real database files in temporary folders: the open
// sequence and its failures, the statement slots, parameters and columns, transactions (also
// across a writer killed in the middle), maintenance, the integrity check and the side files.
#include "BaseDB.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FoundationTestUtil.h"

using testutil::CleanDebugSink;
using testutil::RecordingEventSink;
using testutil::TempDir;

namespace {

// Both statements say IF NOT EXISTS because each Open runs the table step again, also on a file
// that already holds the table.
const char kNotesTables[] = "CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, name TEXT, size INTEGER, "
                            "body TEXT); CREATE INDEX IF NOT EXISTS notes_name ON notes (name);";

// A small database of the kind the service's databases are: pragmas, one table with an index,
// numbered statements with gaps between their numbers.
class NotesDB : public BaseDB {
public:
    // Numbers 2 and 3 are left out on purpose: they lie below the highest number, so they are
    // valid slots that hold no statement.
    enum { kInsertNote = 0, kSelectByName = 1, kCountNotes = 4 };

    // This text and selectByName are read only while Open runs, so a test changes them before it
    // calls Open; a later change waits for the next Open.
    std::string pragmas = "PRAGMA synchronous = NORMAL;";
    std::string selectByName = "SELECT id, size, body, typeof(body) FROM notes WHERE name = @name;";
    // Grows by three entries with each complete Open and is never cleared here.
    std::vector<std::string> calls;

    const CStr& Path() const { return m_Path; }

protected:
    void SetDatabasePragmas() override
    {
        // Each step is noted before its SQL runs, so a step that throws still appears in the list.
        calls.push_back("pragmas");
        Exec(pragmas.c_str());
    }
    void CreateDatabaseTables() override
    {
        calls.push_back("tables");
        Exec(kNotesTables);
    }
    void RegisterSQLStatements() override
    {
        calls.push_back("statements");
        // Preparing this text needs the notes table, so the statements can only be registered
        // after the table step.
        RegisterSQL(kInsertNote, "INSERT INTO notes (name, size, body) VALUES (@name, @size, @body);");
        RegisterSQL(kSelectByName, selectByName.c_str());
        RegisterSQL(kCountNotes, "SELECT COUNT(*) FROM notes;");
    }
};

// Takes the database's lock itself. Some callers already hold it around a whole transaction, so
// this relies on a mutex that its own thread may lock again. An SQLite failure leaves as a
// CVException from Step.
void InsertNote(NotesDB& db, const char* name, long size, const std::string& body)
{
    VAutoMutex lock(&db);
    SqlStatement insert(db.GetStatement(NotesDB::kInsertNote));
    insert.Bind("@name", name);
    insert.Bind("@size", size);
    // The length is passed along with the pointer, so a body may contain NUL bytes or be empty.
    insert.BindBlob("@body", body.data(), static_cast<int>(body.size()));
    // An INSERT yields no row, and Step returns true only for a row.
    EXPECT_FALSE(insert.Step());
}

// COUNT(*) gives one row even for an empty table, so Step has to return true. The -1 is the
// fallback for a NULL column and cannot be mistaken for a real count.
long CountNotes(NotesDB& db)
{
    VAutoMutex lock(&db);
    SqlStatement count(db.GetStatement(NotesDB::kCountNotes));
    EXPECT_TRUE(count.Step());
    return count.GetInt64Column(0, -1);
}

// Runs the action and returns a copy of the CVException it throws, so that the caller can check
// the fields after the handler has ended. If nothing is thrown, the test is marked failed and an
// xFailed exception stands in for the result. Exceptions of other types pass through.
template <class Action> CVException Caught(Action&& action)
{
    try {
        action();
    } catch (const CVException& e) {
        return e;
    }
    ADD_FAILURE() << "no CVException was thrown";
    return CVException(xFailed);
}

// The count includes the entries "." and ".." and the descriptor that opendir itself holds. These
// are the same in each call, so only the difference between two counts means something.
int OpenDescriptors()
{
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    while (folder != nullptr && readdir(folder) != nullptr) {
        ++count;
    }
    if (folder != nullptr) {
        closedir(folder);
    }
    return count;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Returns -1 for a missing file, to keep it apart from an empty one with size 0.
long FileSize(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// Sends debug lines to a recording sink and the debug log into the test's folder.
class RecordedDebugLines {
public:
    // Built after the test's TempDir, whose path it hands to the debug log, and therefore
    // destroyed before it.
    explicit RecordedDebugLines(const TempDir& tmp)
    {
        SetDebugMonitorApp(&sink);
        DebugSinkSetIdentityForTesting(1000, tmp.Path().c_str());
    }
    // The sink is a member, so it must be unregistered here, before the members are destroyed;
    // otherwise later debug output would reach a dead object.
    ~RecordedDebugLines() { SetDebugMonitorApp(nullptr); }
    CleanDebugSink clean;
    RecordingEventSink sink;
};

}  // namespace

TEST(BaseDBTest, OpenRunsTheSubclassStepsInOrderAndNumbersTheStatementSlots)
{
    TempDir tmp;
    RecordedDebugLines debug(tmp);
    const std::string path = tmp / "notes.db";
    NotesDB db;

    // The level is raised just around the call whose lines are compared and lowered again before
    // the next steps.
    velmorDebugLevel = 5;
    db.Open(path.c_str());
    velmorDebugLevel = 3;
    EXPECT_TRUE(db.IsOpen());
    EXPECT_EQ((std::vector<std::string>{"pragmas", "tables", "statements"}), db.calls);
    // The second line counts 6 statements, although the subclass registers three texts in the five
    // slots 0 to 4; the number is therefore not the count of slots.
    EXPECT_EQ((std::vector<std::string>{"Opening Local Database: " + path + "\n",
                                        "6 SQL Statements compiled into local database\n"}),
              debug.sink.lines);
    EXPECT_STREQ(path.c_str(), db.Path());

    const struct {
        int number;
        bool compiled;
    } slots[] = {{0, true}, {1, true}, {2, false}, {3, false}, {4, true}};
    for (const auto& slot : slots) {
        EXPECT_EQ(slot.compiled, db.GetStatement(slot.number) != nullptr) << "statement " << slot.number;
    }
    // 5 is the first number past the highest registered one, 4. Out of range throws, while a gap
    // inside the range gives null.
    for (int outside : {5, 50, -1}) {
        CVException e = Caught([&] { db.GetStatement(outside); });
        EXPECT_EQ(xAssertFailed, e.code) << outside;
        // The inner quotation marks belong to the expected text; the other asserts report a bare
        // expression such as isOpen.
        EXPECT_STREQ("\"Invalid statement index\"", e.errorDetails) << outside;
    }

    debug.sink.lines.clear();
    velmorDebugLevel = 5;
    db.Close();
    // A second Close is allowed: it writes a debug line and does not throw.
    db.Close();
    velmorDebugLevel = 3;
    EXPECT_EQ((std::vector<std::string>{"Closing Local Database\n",
                                        "Attempted to close a non-open database -- nothing done.\n"}),
              debug.sink.lines);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_STREQ(path.c_str(), db.Path()) << "the path outlives the connection";
    // Slot 0 was valid a moment ago; closing drops the slots, so even the lowest number is now out
    // of range.
    EXPECT_EQ(xAssertFailed, Caught([&] { db.GetStatement(0); }).code) << "no slots while closed";

    db.Open(path.c_str());
    EXPECT_NE(nullptr, db.GetStatement(NotesDB::kCountNotes)) << "the statements come back with the next open";
    EXPECT_EQ(0, CountNotes(db));
}

TEST(BaseDBTest, RegisterSQLOnAnOpenDatabaseCompilesAtOnceAndReplacesTheEarlierText)
{
    TempDir tmp;
    NotesDB db;
    db.Open((tmp / "notes.db").c_str());

    // The second pass registers another text under the same number and must read "second". The
    // lock and the statement end with each pass, so slot 7 is not in use when its text is
    // replaced.
    for (const char* word : {"first", "second"}) {
        std::string sql = std::string("SELECT '") + word + "';";
        db.RegisterSQL(7, sql.c_str());
        VAutoMutex lock(&db);
        SqlStatement select(db.GetStatement(7));
        ASSERT_TRUE(select.Step());
        EXPECT_STREQ(word, select.GetStringColumn(0, nullptr));
    }
    // The highest number was 4, so registering 7 creates slots 5 and 6 as new gaps.
    EXPECT_EQ(nullptr, db.GetStatement(6)) << "the gap below a new number holds no statement";

    CVException e = Caught([&] { db.RegisterSQL(8, "SELECT * FROM nowhere;"); });
    EXPECT_EQ(xDatabaseFailure, e.code);
    EXPECT_STREQ("Error preparing statement: no such table: nowhere (SELECT * FROM nowhere;)", e.errorDetails);
    EXPECT_TRUE(db.IsOpen()) << "only a failure inside Open closes the database";
}

TEST(BaseDBTest, ASyntaxErrorLeavesTheDatabaseClosedAndOpenCanBeRetried)
{
    TempDir tmp;
    const std::string path = tmp / "notes.db";
    NotesDB db;
    // The statements are the last step, so this error strikes when the file is already open and
    // its table exists. Open has to undo a connection that was nearly complete.
    db.selectByName = "SELEC id FROM notes WHERE name = @name;";
    // Counted before the failing Open, as the baseline for finding a connection left open.
    const int descriptors = OpenDescriptors();

    CVException e = Caught([&] { db.Open(path.c_str()); });
    EXPECT_EQ(xDatabaseFailure, e.code);
    EXPECT_STREQ("Error preparing statement: near \"SELEC\": syntax error (SELEC id FROM notes WHERE name = @name;)",
                 e.errorDetails);
    EXPECT_NE(nullptr, e.origin.next) << "Open adds its place to the trail";
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(descriptors, OpenDescriptors()) << "the connection was closed";
    EXPECT_EQ(xAssertFailed, Caught([&] { db.GetStatement(NotesDB::kInsertNote); }).code);
    EXPECT_STREQ("isOpen", Caught([&] { db.BeginTransaction(); }).errorDetails);

    // The retry uses the same object and the same file, in which the failed attempt may already
    // have created the table.
    db.selectByName = "SELECT id, size, body, typeof(body) FROM notes WHERE name = @name;";
    db.Open(path.c_str());
    InsertNote(db, "after", 1, "retried");
    EXPECT_EQ(1, CountNotes(db));

    // Opening twice is a caller's error and throws an assertion, without touching the connection
    // in use.
    CVException twice = Caught([&] { db.Open(path.c_str()); });
    EXPECT_EQ(xAssertFailed, twice.code);
    EXPECT_STREQ("!isOpen", twice.errorDetails);
    EXPECT_TRUE(db.IsOpen()) << "a second Open leaves the first connection alone";
    EXPECT_EQ(1, CountNotes(db));
}

TEST(BaseDBTest, AFileThatCannotBeOpenedLeavesTheDatabaseClosedAndItsErrorReadable)
{
    TempDir tmp;
    const std::string missingFolder = tmp / "no-such-folder/notes.db";
    const std::string notADatabase = tmp / "notes.db";
    // One page of text that does not start with SQLite's file header.
    const std::string garbage(4096, 'x');
    ASSERT_TRUE(testutil::WriteFile(notADatabase, garbage));

    // SQLite reads a file's header only when a statement needs it. The missing folder therefore
    // fails in opening (14, SQLITE_CANTOPEN), but the garbage file fails later, in the first Exec
    // that reads it (26, SQLITE_NOTADB).
    const struct {
        std::string path;
        std::string messageStart;
        int errorCode;
        const char* errorMessage;
    } cases[] = {
        {missingFolder, "Failed to open database file " + missingFolder + ": unable to open database file (14)", 14,
         "unable to open database file"},
        {notADatabase, "SQL Execute failed (26): file is not a database", 26,
         "file is not a database"},
    };
    for (const auto& c : cases) {
        NotesDB db;
        const int descriptors = OpenDescriptors();
        CVException e = Caught([&] { db.Open(c.path.c_str()); });
        EXPECT_EQ(xDatabaseFailure, e.code) << c.path;
        // Only the start is compared, so the details may go on after the expected text.
        EXPECT_EQ(c.messageStart, std::string(e.errorDetails).substr(0, c.messageStart.size()));
        EXPECT_FALSE(db.IsOpen()) << c.path;
        EXPECT_EQ(descriptors, OpenDescriptors()) << "the failed connection was closed: " << c.path;
        // The connection is already closed here, so the code and the message must have been kept
        // from before the close.
        EXPECT_EQ(c.errorCode, db.GetLastErrorCode()) << c.path;
        EXPECT_STREQ(c.errorMessage, db.GetLastErrorMsg()) << c.path;
    }
    EXPECT_EQ(garbage, testutil::ReadFile(notADatabase)) << "a file that is not a database is left as it was";
    EXPECT_FALSE(Exists(tmp / "no-such-folder"));
}

TEST(BaseDBTest, NamedParametersBindTextNumbersAndNullAndNeverBecomeSQL)
{
    TempDir tmp;
    NotesDB db;
    db.Open((tmp / "notes.db").c_str());
    // Pasted into SQL text, the quote would end the literal and the rest would run as a statement
    // of its own. As a bound value it is plain data.
    const char* hostile = "x'); DROP TABLE notes; --";
    // 5000000000 does not fit in 32 bits, so it comes back whole only if both the bind and the
    // column read use 64 bits.
    InsertNote(db, "big", 5000000000L, "b");
    InsertNote(db, hostile, 7, "h");
    {
        VAutoMutex lock(&db);
        SqlStatement insert(db.GetStatement(NotesDB::kInsertNote));
        EXPECT_EQ(SQLITE_OK, insert.Bind("@name", "nulls"));
        EXPECT_EQ(SQLITE_OK, insert.BindNull("@size"));
        // The cast picks the overload for text. A null pointer binds SQL NULL, which the typeof
        // column confirms further down.
        EXPECT_EQ(SQLITE_OK, insert.Bind("@body", static_cast<const char*>(nullptr)));
        // An unknown name is reported through the return value and not thrown, so the checks must
        // look at the result.
        EXPECT_NE(SQLITE_OK, insert.Bind("@nothere", 1)) << "a name the statement lacks binds nothing";
        EXPECT_NE(SQLITE_OK, insert.Bind("size", 1)) << "the prefix is part of the name";
        EXPECT_FALSE(insert.Step());
        // The bindings outlive the reset: a second run inserts the same row again.
        insert.Reset();
        EXPECT_FALSE(insert.Step());
    }
    // Two notes from InsertNote plus two runs of the same insert make 4.
    EXPECT_EQ(4, CountNotes(db));

    VAutoMutex lock(&db);
    SqlStatement select(db.GetStatement(NotesDB::kSelectByName));
    select.Bind("@name", "big");
    ASSERT_TRUE(select.Step());
    EXPECT_EQ(5000000000L, select.GetInt64Column(1, -1));
    EXPECT_STREQ("b", select.GetStringColumn(2, nullptr));
    EXPECT_FALSE(select.Step());

    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset must
    // come before the new name.
    select.Reset();
    select.Bind("@name", hostile);
    ASSERT_TRUE(select.Step()) << "the text was stored as it stands";
    EXPECT_EQ(7, select.GetIntColumn(1, -1));
    EXPECT_FALSE(select.Step());

    select.Reset();
    select.Bind("@name", "nulls");
    // Only the address matters: getting this very pointer back shows that the caller's fallback
    // was returned and not a pointer from SQLite.
    const char marker = 0;
    for (int row = 0; row < 2; ++row) {
        ASSERT_TRUE(select.Step());
        // SQLite itself reads NULL as 0, so fallbacks other than 0 show that the wrapper tests for
        // NULL. The two numeric reads use different values to tell them apart.
        EXPECT_EQ(-7L, select.GetInt64Column(1, -7));
        EXPECT_EQ(-8, select.GetIntColumn(1, -8));
        EXPECT_STREQ("none", select.GetStringColumn(2, "none"));
        EXPECT_EQ(&marker, select.GetBlobPointer(2, &marker));
        EXPECT_EQ(-1, select.GetBlobLength(2, -1));
        EXPECT_STREQ("null", select.GetStringColumn(3, nullptr));
    }
    EXPECT_FALSE(select.Step());
}

TEST(BaseDBTest, BytesWithNULsRoundTripAsText)
{
    TempDir tmp;
    NotesDB db;
    db.Open((tmp / "notes.db").c_str());
    std::string everyByte;
    // Three rounds of 256 values give 768 bytes, with NULs at the offsets 0, 256 and 512.
    for (int round = 0; round < 3; ++round) {
        for (int value = 0; value < 256; ++value) {
            everyByte.push_back(static_cast<char>(value));
        }
    }
    // The explicit lengths are needed: built from a plain C string, the first body would end after
    // "a" and the last would be empty.
    const std::vector<std::string> bodies = {std::string("a\0b\0", 4), everyByte, std::string("\0", 1)};
    for (size_t i = 0; i < bodies.size(); ++i) {
        InsertNote(db, ("body" + std::to_string(i)).c_str(), static_cast<long>(i), bodies[i]);
    }
    // Reopening makes the bytes come from the file and not from the page cache of the connection
    // that wrote them.
    db.Close();
    db.Open((tmp / "notes.db").c_str());

    VAutoMutex lock(&db);
    for (size_t i = 0; i < bodies.size(); ++i) {
        SqlStatement select(db.GetStatement(NotesDB::kSelectByName));
        std::string name = "body" + std::to_string(i);
        select.Bind("@name", name.c_str());
        ASSERT_TRUE(select.Step());
        const void* bytes = select.GetBlobPointer(2, nullptr);
        int length = select.GetBlobLength(2, -1);
        ASSERT_NE(nullptr, bytes);
        // The pointer belongs to the statement and holds only until its next step or reset, so the
        // bytes are copied for the comparison while the row is current.
        EXPECT_EQ(bodies[i], std::string(static_cast<const char*>(bytes), static_cast<size_t>(length))) << name;
        EXPECT_STREQ("text", select.GetStringColumn(3, nullptr)) << "bound as TEXT, not as a BLOB";
    }
}

TEST(BaseDBTest, TransactionsCommitAndRollBack)
{
    TempDir tmp;
    RecordedDebugLines debug(tmp);
    const std::string path = tmp / "notes.db";
    NotesDB writer;
    // A second connection to the same file, which sees only what the first has committed.
    NotesDB reader;
    writer.Open(path.c_str());
    reader.Open(path.c_str());

    {
        // Held from begin to commit, so that no other thread can slip a statement into this
        // transaction. InsertNote locks again inside it.
        VAutoMutex lock(&writer);
        writer.BeginTransaction();
        InsertNote(writer, "one", 1, "");
        InsertNote(writer, "two", 2, "");
        EXPECT_EQ(0, CountNotes(reader)) << "nothing is visible before the commit";
        // With a rollback journal a commit fails while another connection is still reading. The
        // reader's count must be finished by now, which it is, as its statement is local to
        // CountNotes.
        writer.CommitTransaction();
    }
    EXPECT_EQ(2, CountNotes(reader));

    {
        VAutoMutex lock(&writer);
        writer.BeginTransaction();
        InsertNote(writer, "three", 3, "");
        // The writer sees its own uncommitted row: two committed plus one.
        EXPECT_EQ(3, CountNotes(writer));
        // No busy time-out: a second writer fails at once instead of waiting.
        CVException busy = Caught([&] {
            VAutoMutex readerLock(&reader);
            SqlStatement insert(reader.GetStatement(NotesDB::kInsertNote));
            insert.Bind("@name", "blocked");
            insert.Step();
        });
        EXPECT_EQ(xDatabaseFailure, busy.code);
        // 5 is SQLITE_BUSY. The writer holds the write lock from its first insert until the
        // rollback below.
        EXPECT_STREQ("Database request failed [5]: database is locked", busy.errorDetails);
        writer.RollbackTransaction();
    }
    EXPECT_EQ(2, CountNotes(writer));
    EXPECT_EQ(2, CountNotes(reader));
    EXPECT_TRUE(debug.sink.reports.empty());

    // The transaction ended with the rollback, so this commit has nothing to end and SQLite
    // answers with its general error 1.
    CVException commit = Caught([&] { writer.CommitTransaction(); });
    EXPECT_EQ(xDatabaseFailure, commit.code);
    EXPECT_STREQ("Database request failed [1]: cannot commit - no transaction is active", commit.errorDetails);
    EXPECT_NE(nullptr, commit.origin.next);

    // A failed rollback is reported from level 2 on and never thrown.
    velmorDebugLevel = 1;
    writer.RollbackTransaction();
    EXPECT_TRUE(debug.sink.reports.empty());
    velmorDebugLevel = 2;
    writer.RollbackTransaction();
    ASSERT_EQ(1u, debug.sink.reports.size());
    EXPECT_EQ(ExceptionError, debug.sink.reports[0].type);
    EXPECT_EQ(xDatabaseFailure, debug.sink.reports[0].code);
    EXPECT_EQ("Error", debug.sink.reports[0].text);

    writer.Close();
    // On a closed database all three throw, including the rollback, whose SQLite failures are only
    // reported.
    for (auto operation : {&BaseDB::BeginTransaction, &BaseDB::CommitTransaction, &BaseDB::RollbackTransaction}) {
        CVException e = Caught([&] { (writer.*operation)(); });
        EXPECT_EQ(xAssertFailed, e.code);
        EXPECT_STREQ("isOpen", e.errorDetails);
    }
}

// A writer killed in the middle of a transaction, after its uncommitted pages reached the disk,
// leaves a file that reopens sound and without its rows.
class BaseDBKilledWriterTest : public testing::TestWithParam<const char*> {};

TEST_P(BaseDBKilledWriterTest, LeavesTheFileIntactWithoutItsRows)
{
    TempDir tmp;
    const std::string path = tmp / "notes.db";
    const std::string journalMode = GetParam();
    const std::string sideFile = path + (journalMode == "WAL" ? "-wal" : "-journal");
    // A cache of eight pages makes SQLite write uncommitted pages out early instead of keeping
    // them in memory until the commit.
    const std::string pragmas = "PRAGMA journal_mode = " + journalMode + "; PRAGMA cache_size = 8;";
    {
        // The scope ends this connection before the fork, since an SQLite connection must not be
        // carried into a child process.
        NotesDB db;
        db.pragmas = pragmas;
        db.Open(path.c_str());
        for (int i = 0; i < 10; ++i) {
            InsertNote(db, ("kept" + std::to_string(i)).c_str(), i, "committed");
        }
    }
    // The baseline for DELETE mode, in which spilled pages go into the database file itself and
    // make it grow.
    const long committedSize = FileSize(path);

    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_NE(-1, child);
    // The child leaves only through _exit or the kill, so it never returns into the test framework
    // or destroys the parent's TempDir.
    if (child == 0) {
        close(ready[0]);
        // The one byte sent to the parent: 'E' for an exception, 'R' once all rows are inserted
        // and the transaction is still open.
        char state = 'E';
        try {
            NotesDB db;
            db.pragmas = pragmas;
            db.Open(path.c_str());
            VAutoMutex lock(&db);
            db.BeginTransaction();
            // Far more than the page cache holds, so uncommitted pages are written out.
            const std::string body(4000, 'u');
            for (int i = 0; i < 500; ++i) {
                InsertNote(db, ("lost" + std::to_string(i)).c_str(), i, body);
            }
            state = 'R';
            if (write(ready[1], &state, 1) != 1) {
                _exit(2);
            }
            // Keeps the transaction open until the kill; pause returns after a handled signal,
            // hence the loop.
            for (;;) {
                pause();
            }
        } catch (...) {
        }
        if (write(ready[1], &state, 1) != 1) {
            _exit(2);
        }
        _exit(1);
    }
    // Without this the parent would itself hold a write end, and a child that died silently would
    // cost the full 60 seconds instead of ending the pipe at once.
    close(ready[1]);
    pollfd waitFor = {ready[0], POLLIN, 0};
    char state = 0;
    if (poll(&waitFor, 1, 60000) == 1) {
        EXPECT_EQ(1, read(ready[0], &state, 1));
    }
    close(ready[0]);
    if (state == 'R') {
        // The kill must hit a transaction whose work is already on disk.
        if (journalMode == "WAL") {
            // The bodies alone are 500 * 4000 = 2,000,000 bytes, so a log larger than this shows
            // that the rows really reached the disk.
            EXPECT_GT(FileSize(sideFile), 500L * 4000);
        } else {
            EXPECT_TRUE(Exists(sideFile));
            EXPECT_GT(FileSize(path), committedSize);
        }
    }
    // Sent whatever the state is, and the state is asserted only after waitpid, so a failing run
    // leaves no child behind.
    kill(child, SIGKILL);
    int status = 0;
    // Once the child has been reaped its file locks are gone, and the reopening below cannot run
    // into them.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_EQ('R', state) << "the child failed before the kill";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    NotesDB db;
    db.pragmas = pragmas;
    // Reading the file makes SQLite recover: it plays the left journal back, or ignores log frames
    // that have no commit.
    db.Open(path.c_str());
    EXPECT_TRUE(db.IntegrityCheck(true));
    EXPECT_EQ(10, CountNotes(db));
    VAutoMutex lock(&db);
    SqlStatement select(db.GetStatement(NotesDB::kSelectByName));
    select.Bind("@name", "kept9");
    ASSERT_TRUE(select.Step());
    EXPECT_STREQ("committed", select.GetStringColumn(2, nullptr));
}

INSTANTIATE_TEST_SUITE_P(BaseDBJournalModes, BaseDBKilledWriterTest, testing::Values("DELETE", "WAL"));

TEST(BaseDBTest, IntegrityCheckFindsDamageAndOnlyTheFullCheckComparesIndexes)
{
    const size_t kPage = 4096;
    // The b-tree page type of the page holding `offset` (the first page's header follows the
    // 100-byte file header): 0x0D a table leaf, 0x0A an index leaf.
    auto pageTypeAt = [&](const std::string& file, size_t offset) {
        // Offset 5000 lies in page 1, whose type byte is at 4096; offset 50 lies in page 0, whose
        // type byte is at 100.
        size_t page = offset / kPage;
        return static_cast<unsigned char>(file[page * kPage + (page == 0 ? 100 : 0)]);
    };
    // A name is stored twice, in the table row and in the index entry. This skips matches in other
    // pages until one lies in a table leaf, and returns npos if there is none.
    auto tableCopyOf = [&](const std::string& file, const std::string& text) {
        for (size_t at = file.find(text); at != std::string::npos; at = file.find(text, at + 1)) {
            if (pageTypeAt(file, at) == 0x0D) {
                return at;
            }
        }
        return std::string::npos;
    };
    const struct {
        const char* damage;
        bool quickFindsIt;
    } cases[] = {{"a row renamed behind its index's back", false}, {"a table page overwritten", true}};

    for (const auto& c : cases) {
        TempDir tmp;
        const std::string path = tmp / "notes.db";
        NotesDB db;
        db.pragmas = "PRAGMA page_size = 4096;";
        db.Open(path.c_str());
        {
            VAutoMutex lock(&db);
            db.BeginTransaction();
            char name[32];
            for (int i = 0; i < 200; ++i) {
                // Four digits give each name the same nine characters, which the replacement below
                // depends on.
                snprintf(name, sizeof(name), "note-%04d", i);
                InsertNote(db, name, i, std::string(200, 'b'));
            }
            db.CommitTransaction();
        }
        // Both checks pass on the sound file, so a later false comes from the damage.
        EXPECT_TRUE(db.IntegrityCheck(true));
        EXPECT_TRUE(db.IntegrityCheck(false));
        // Closed before the file is edited, so that no open connection holds old pages in its
        // cache.
        db.Close();
        EXPECT_FALSE(db.IntegrityCheck(true)) << "no connection";

        std::string file = testutil::ReadFile(path);
        size_t at = tableCopyOf(file, "note-0100");
        ASSERT_NE(std::string::npos, at);
        if (c.quickFindsIt) {
            // The division drops the remainder: a match at 9000 gives 9000 / 4096 * 4096 = 8192,
            // the start of its page.
            size_t pageStart = at / kPage * kPage;
            file.replace(pageStart, kPage, std::string(kPage, '\xA5'));
        } else {
            // The new name has the same length, so the record and the page stay well formed. Only
            // the index, which still says note-0100, disagrees.
            file.replace(at, 9, "nope-0100");
        }
        ASSERT_TRUE(testutil::WriteFile(path, file));

        // Opening still works, because it needs the schema and not the damaged rows.
        db.Open(path.c_str());
        EXPECT_FALSE(db.IntegrityCheck(true)) << c.damage;
        // The quick check passes for the renamed row, as it does not compare the table with its
        // index, and fails for the overwritten page.
        EXPECT_EQ(!c.quickFindsIt, db.IntegrityCheck(false)) << c.damage;
    }
}

TEST(BaseDBTest, ClosingAWALDatabaseLeavesNoSideFiles)
{
    TempDir tmp;
    const std::string path = tmp / "notes.db";
    NotesDB db;
    db.pragmas = "PRAGMA journal_mode = WAL;";
    db.Open(path.c_str());
    InsertNote(db, "walled", 1, "in the log first");
    EXPECT_TRUE(Exists(path + "-wal")) << "the database runs in WAL mode";
    db.Close();
    EXPECT_FALSE(Exists(path + "-wal"));
    EXPECT_FALSE(Exists(path + "-shm"));
    // Bytes 18 and 19 of the header: the write and read format versions, 1 for a rollback
    // journal, 2 for WAL.
    const std::string header = testutil::ReadFile(path).substr(0, 20);
    // SQLite removes the side files when the last connection closes but leaves 2 in these bytes.
    // Finding 1 shows that Close also switched the file back from WAL mode.
    EXPECT_EQ(1, header[18]);
    EXPECT_EQ(1, header[19]);

    NotesDB later;
    later.Open(path.c_str());
    EXPECT_EQ(1, CountNotes(later));
}

TEST(BaseDBTest, ExecGetTableAndMaintenanceOperations)
{
    TempDir tmp;
    NotesDB db;
    db.Open((tmp / "notes.db").c_str());
    InsertNote(db, "a", 1, "");
    InsertNote(db, "b", 2, "");
    EXPECT_EQ(2, db.GetLastInsertedRowID());
    EXPECT_EQ(0, db.Exec("UPDATE notes SET body = 'x'; UPDATE notes SET size = size + 10 WHERE size > 1;"));
    // The first UPDATE changes both rows, the second only the one with size 2, which becomes 12.
    EXPECT_EQ(1, db.GetChangedRowcount()) << "the count of the last statement";

    int rows = -1;
    int columns = -1;
    char** table = db.GetTable("SELECT name, size FROM notes ORDER BY size;", rows, columns);
    ASSERT_EQ(2, rows);
    ASSERT_EQ(2, columns);
    // The first row of the array holds the column names and is not counted in rows, so there are
    // (2 + 1) * 2 = 6 cells. They are copied before FreeTable releases them.
    std::vector<std::string> cells(table, table + (rows + 1) * columns);
    db.FreeTable(table);
    EXPECT_EQ((std::vector<std::string>{"name", "size", "a", "1", "b", "12"}), cells);

    const struct {
        std::function<void()> run;
        const char* message;
    } failures[] = {
        {[&] { db.Exec("DELETE FROM nowhere;"); },
         "SQL Execute failed (1): no such table: nowhere"},
        {[&] { db.GetTable("SELECT * FROM nowhere;", rows, columns); },
         "SQL Get Table failed (1): no such table: nowhere"},
    };
    for (const auto& failure : failures) {
        CVException e = Caught(failure.run);
        EXPECT_EQ(xDatabaseFailure, e.code);
        EXPECT_STREQ(failure.message, e.errorDetails);
        EXPECT_EQ(SQLITE_ERROR, db.GetLastErrorCode());
        EXPECT_STREQ("no such table: nowhere", db.GetLastErrorMsg());
    }

    EXPECT_TRUE(db.Analyze());
    EXPECT_TRUE(db.Reindex());
    EXPECT_TRUE(db.Vacuum());
    for (SQLiteJournalMode mode : {SQLiteJournalModeWAL, SQLiteJournalModeTruncate, SQLiteJournalModeDelete}) {
        EXPECT_TRUE(db.SetJournalMode(mode)) << mode;
    }
    // 3 matches none of the modes used above, and an unsupported mode throws instead of returning
    // false.
    EXPECT_EQ(xNotImplemented, Caught([&] { db.SetJournalMode(static_cast<SQLiteJournalMode>(3)); }).code);
    {
        VAutoMutex lock(&db);
        db.BeginTransaction();
        EXPECT_FALSE(db.Vacuum()) << "SQLite refuses VACUUM inside a transaction";
        db.RollbackTransaction();
    }

    db.Close();
    // Without a connection the maintenance calls return false, while Exec throws with SQLite's
    // misuse code, 21.
    EXPECT_FALSE(db.Vacuum());
    EXPECT_FALSE(db.Analyze());
    EXPECT_FALSE(db.Reindex());
    EXPECT_FALSE(db.IntegrityCheck(false));
    EXPECT_FALSE(db.SetJournalMode(SQLiteJournalModeDelete));
    EXPECT_STREQ("SQL Execute failed (21): no database connection is open",
                 Caught([&] { db.Exec("SELECT 1;"); }).errorDetails);
    db.Interrupt();  // nothing to interrupt, and no connection to reach
}

TEST(BaseDBTest, InterruptAbortsAStatementRunningOnAnotherThread)
{
    TempDir tmp;
    NotesDB db;
    db.Open((tmp / "notes.db").c_str());
    // The recursion has no end condition, so count(*) never gets to a row and Step returns only
    // when it is interrupted.
    db.RegisterSQL(7, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n;");

    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    CVException failure(xFailed);
    std::thread worker([&] {
        CVException caught = Caught([&] {
            // The worker holds the database's lock for as long as the statement runs. Interrupt is
            // called from the other thread without that lock and must not wait for it.
            VAutoMutex dbLock(&db);
            SqlStatement endless(db.GetStatement(7));
            endless.Step();
        });
        // Taken only after the statement has ended; the result and the flag change together under
        // it.
        std::lock_guard<std::mutex> guard(lock);
        failure = caught;
        finished = true;
        changed.notify_all();
    });

    // An interrupt only reaches a statement already running, so it is repeated until the
    // worker reports back.
    std::unique_lock<std::mutex> guard(lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        db.Interrupt();
        // Waiting releases the lock for up to 5 ms, which is when the worker can store its result.
        changed.wait_for(guard, std::chrono::milliseconds(5), [&] { return finished; });
    }
    guard.unlock();
    if (!finished) {
        // Nothing else will stop the worker, and it uses this frame: end here, loudly.
        fprintf(stderr, "the statement was not interrupted within 60 seconds\n");
        abort();
    }
    worker.join();
    EXPECT_EQ(xDatabaseFailure, failure.code);
    EXPECT_STREQ("Database request failed [9]: interrupted", failure.errorDetails);
    EXPECT_EQ(1, [&] {
        InsertNote(db, "after", 1, "");
        return CountNotes(db);
    }()) << "the connection works on after the interrupt";
}

TEST(BaseDBTest, ANameThatLooksLikeAURIIsStillAFileName)
{
    TempDir tmp;
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
    // The name has to start with "file:" to look like a URI, so it cannot carry the folder's path
    // and the test moves into the folder instead. The working directory belongs to the whole
    // process and is put back below.
    ASSERT_EQ(0, chdir(tmp.Path().c_str()));
    {
        // As a URI this would be a database in memory, and nothing would reach the disk.
        NotesDB db;
        db.Open("file:notes.db?mode=memory");
        InsertNote(db, "kept", 1, "on disk");
    }
    EXPECT_EQ(0, chdir(previous));
    EXPECT_TRUE(Exists(tmp / "file:notes.db?mode=memory"));
}

// A database whose file system fills up says so (the caller answers "no space" rather than
// trying again); other failures stay database failures.
TEST(BaseDBTest, AFullFileSystemIsReportedAsLowDiskSpace)
{
    TempDir tmp;
    const std::string folder = tmp.Path() + "/small";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // Mounting needs privileges, so the test is skipped where they are lacking.
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    }
    {
        NotesDB db;
        db.Open((folder + "/notes.db").c_str());
        // Sixteen bodies of 16 KiB would already fill the 256 KiB, so the 100 attempts below are
        // more than enough to run out of space.
        const std::string body(16384, 'n');
        int code = 0;
        std::string codeString;
        for (int i = 0; i < 100 && code == 0; ++i) {
            try {
                VAutoMutex lock(&db);
                SqlStatement insert(db.GetStatement(NotesDB::kInsertNote));
                insert.Bind("@name", "note");
                insert.Bind("@size", static_cast<long>(i));
                insert.BindBlob("@body", body.data(), static_cast<int>(body.size()));
                insert.Step();
            } catch (const CVException& e) {
                code = e.code;
                codeString = e.codeString.GetString();
            }
        }
        EXPECT_EQ(xLowDiskSpace, code);
        // The code's own name, which logs and the monitor's lookups use.
        EXPECT_EQ("xLowDiskSpace", codeString);
        // The same connection is used on the full disk: a missing table must still be reported as
        // a database failure.
        const CVException other = Caught([&] { db.Exec("INSERT INTO nowhere VALUES (1);"); });
        EXPECT_EQ(xDatabaseFailure, other.code);
        EXPECT_STREQ("xDatabaseFailure", other.codeString.GetString());
    }
    // Runs after the database's scope has ended and before the TempDir is destroyed; MNT_DETACH
    // takes the mount out of the tree even if something still uses it.
    umount2(folder.c_str(), MNT_DETACH);
}
