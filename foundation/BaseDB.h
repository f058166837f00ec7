// BaseDB: the base class of every local SQLite database of the service (the online disk's cache
// database, the sync state of a sync folder, the backup vault's database), and SqlStatement, the
// short-lived wrapper through which one use of a compiled statement binds its parameters, steps
// through its rows and reads its columns.
//
// A BaseDB owns one connection to one database file. Open runs a fixed sequence that the
// subclass fills in: its pragmas, its tables, its numbered SQL statements; each registered
// statement is compiled once per open and kept until Close. Values never enter SQL text: every
// value travels as a bound parameter of a compiled statement.
//
// What it is not: a schema manager, a connection pool or a retry loop. No busy time-out is set,
// so a file locked by another connection fails at once; the wrapper does not recognise damaged
// files itself (a subclass reads GetLastErrorCode after a failure and decides).
//
// Lifecycle:
//
//     closed --Open--> open --Close--> closed
//        ^               |
//        +--failed Open--+   (the connection is closed again; Open may be retried)
//
// While closed there are no compiled slots: GetStatement and the transaction operations fail,
// the maintenance operations return false.
//
// Threads: the object is itself a recursive mutex. Open, Close and the transaction operations
// take it; everything else relies on the caller holding it (VAutoMutex on the database) around
// a unit of work. Interrupt alone is meant for another thread, while the object stays open.
#pragma once

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorArray.h"
#include "VelmorStringArray.h"

struct sqlite3;
struct sqlite3_stmt;

// The journal modes SetJournalMode accepts.
enum SQLiteJournalMode : int32_t {
    SQLiteJournalModeTruncate = 0,
    SQLiteJournalModeDelete = 1,
    SQLiteJournalModeWAL = 2,
};

class BaseDB : public VFastMutex {
public:
    // A closed wrapper: no connection, no statements.
    BaseDB();
    // Closes the database.
    virtual ~BaseDB();
    BaseDB(const BaseDB&) = delete;
    BaseDB& operator=(const BaseDB&) = delete;

    // Opens or creates the file at `path` (UTF-8) read-write, then calls SetDatabasePragmas,
    // CreateDatabaseTables and RegisterSQLStatements and compiles the statements. Throws
    // xAssertFailed when already open, xDatabaseFailure when the file cannot be opened; any
    // failure of the subclass's steps closes the database again and is thrown on. After a
    // failure the object is closed and Open may be called again.
    virtual void Open(const char* path);
    // Opens or creates the file `name` (one plain name) in the folder held by `folder`, as Open
    // does, for a folder that another user can write: the database and every side file the
    // library makes are reached through that descriptor (a copy of it is kept while the
    // database is open), never by the folder's name, and a link at any of their names is
    // refused, not followed. `shownPath` names the file in messages and is the path kept.
    void OpenInFolder(int folder, const char* name, const char* shownPath);
    // Switches the journal to DELETE (a WAL database is checkpointed and leaves no side files),
    // finalises every statement, forgets the SQL texts and closes the connection. A closed
    // database only writes a debug line. The caller holds no SqlStatement of this database.
    void Close();
    bool IsOpen() const { return m_IsOpen; }

    // Stores a copy of `sql` (null: empty, no statement) as statement number `number` (0 or
    // more), replacing an earlier text of that number. When the database is open the statement
    // is compiled at once.
    void RegisterSQL(int number, const char* sql);
    // Compiles every registered text, then the transaction statements.
    void CompileSQLStatements();
    // Compiles the text of `number` (nothing when none is registered), replacing and finalising
    // an older compiled form. Throws xDatabaseFailure when SQLite refuses the text.
    void CompileStatement(int number);
    // The compiled statement of `number`, for a SqlStatement; null where no text is registered.
    // Throws xAssertFailed for a number outside the compiled slots (every number while closed).
    sqlite3_stmt* GetStatement(int number);

    // Runs `sql`, which may hold several statements, and returns 0; throws xDatabaseFailure.
    // Only for SQL the program writes itself: no outside value may be pasted into `sql`.
    int Exec(const char* sql);
    // Runs a query and returns SQLite's result table: (rows + 1) x columns strings, the first
    // row the column names. The caller frees it with FreeTable. Throws xDatabaseFailure.
    char** GetTable(const char* sql, int& rows, int& columns);
    void FreeTable(char** table);

    // A transaction spans several operations: hold the database's lock from BeginTransaction to
    // CommitTransaction, and call RollbackTransaction when a step in between throws. All three
    // throw xAssertFailed while closed; Begin and Commit throw xDatabaseFailure when SQLite
    // refuses; a failed rollback is reported to the debug sink and goes no further.
    void BeginTransaction();
    void CommitTransaction();
    void RollbackTransaction();

    long GetLastInsertedRowID();
    int GetChangedRowcount();
    // SQLite's last primary result code and message of the connection; while closed, those the
    // last connection had when it was closed (a failed Open included), so that a subclass can
    // tell a damaged file from other failures.
    int GetLastErrorCode();
    const char* GetLastErrorMsg();

    // Asks SQLite to abort the statements running on the connection. Any thread; the caller
    // makes sure the database is not being closed meanwhile.
    void Interrupt();

    // False when there is no connection or SQLite reports an error (written to the debug sink
    // at level 2); they never throw.
    bool Vacuum();
    bool Analyze();
    bool Reindex();
    // "PRAGMA integrity_check" when `full`, else the quicker "PRAGMA quick_check", which skips
    // the comparison of indexes with their tables. True only when the check ran and found
    // nothing; each problem found is written to the debug sink at level 2.
    bool IntegrityCheck(bool full);
    // False when there is no connection; true when the pragma ran without an SQLite error.
    // Throws xNotImplemented for a value outside SQLiteJournalMode.
    bool SetJournalMode(SQLiteJournalMode mode);

protected:
    // The subclass calls RegisterSQL for each of its numbered statements.
    virtual void RegisterSQLStatements() = 0;
    // The subclass sets the connection's pragmas (page size, cache size, synchronous, locking
    // mode, journal mode), typically with one Exec.
    virtual void SetDatabasePragmas() = 0;
    // The subclass creates or upgrades its tables and indexes.
    virtual void CreateDatabaseTables() = 0;

    // The connection, null while none exists.
    sqlite3* m_Database;
    // Element i is the compiled form of statement number i, null where none is registered.
    VelmorBasicArray<sqlite3_stmt*, VNullMutex> m_Statements;
    bool m_IsOpen;
    // Set by Open and kept after Close (a subclass removes a damaged file by it).
    CStr m_Path;
    sqlite3_stmt* m_BeginStatement;
    sqlite3_stmt* m_CommitStatement;
    sqlite3_stmt* m_RollbackStatement;
    // Element i is the text of statement number i, null or empty where none is registered.
    VelmorStringArray m_SQLTexts;

private:
    // Prepares one of the transaction statements; null when SQLite refuses it (its use then
    // fails in SqlStatement::Step).
    sqlite3_stmt* PrepareQuietly(const char* sql);
    // Runs a maintenance statement; false, with a debug line at `debugLevel`, on any failure.
    bool RunWithoutThrowing(const char* sql, int debugLevel = 2);
    void RememberLastError();
    // Opens the connection with the file layer `vfs` (null: the system's) and runs the steps
    // of Open; `shownPath` becomes m_Path.
    void OpenFile(const char* fileName, const char* vfs, const char* shownPath);
    // Closes the copy of the folder OpenInFolder held, if any.
    void ForgetHeldFolder();
    // The name of the file layer OpenInFolder opens through, registered on first use.
    static const char* HeldFolderVfs();

    // Inside Open the registrations are only stored; CompileSQLStatements compiles them once.
    bool m_DeferCompilation;
    int m_ClosedErrorCode;
    CStr m_ClosedErrorMessage;
    // The copy of the folder a database opened by OpenInFolder lives in, -1 for one opened by
    // name.
    int m_HeldFolder;
};

// One use of a compiled statement. Made on the stack from BaseDB::GetStatement with the
// database's lock held; binds, steps and reads, and resets the statement when it goes out of
// scope so that the next use starts afresh. It does not own the statement.
//
// Parameter names carry their prefix ("@filename"); a name the statement does not have binds
// nothing. Each use binds every parameter: bindings survive a reset, and texts and bytes are
// bound without copying, so a bound buffer must stay valid until the last Step of the use. The
// bind operations return SQLite's result codes, which callers need not check. Columns count
// from 0; only a NULL column gives the default, other types are converted by SQLite's rules.
// Pointers read from a column stay valid until the next Step or reset.
class SqlStatement {
public:
    // Stores the statement (null: every Step fails) and resets it.
    explicit SqlStatement(sqlite3_stmt* statement);
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    // Back to the start for another run; the bound values stay.
    int Reset();

    // Binds the text up to its terminating zero; a null text binds NULL.
    int Bind(const char* name, const char* text);
    int Bind(const char* name, int value);
    int Bind(const char* name, long value);
    // Binds `length` bytes, NULs included, as a TEXT value (not a BLOB value).
    int BindBlob(const char* name, const char* data, int length);
    int BindNull(const char* name);

    // True when a row is available, false when the statement has finished; any other result
    // throws xDatabaseFailure.
    bool Step();

    long GetInt64Column(int column, long defaultValue);
    int GetIntColumn(int column, int defaultValue);
    const char* GetStringColumn(int column, const char* defaultValue);
    // Read the pointer before the length.
    const void* GetBlobPointer(int column, const void* defaultValue);
    int GetBlobLength(int column, int defaultValue);

private:
    // The parameter's index, 0 when the statement has no parameter of that name.
    int ParameterIndex(const char* name) const;
    bool IsNullColumn(int column) const;

    sqlite3_stmt* m_Statement;
};
