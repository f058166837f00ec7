// The SQLite wrapper: opening, statement table, transactions and maintenance of BaseDB, and the
// binding and reading of SqlStatement. SQLite's C interface only; the library is the system's
// thread-safe build.
#include "BaseDB.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "VelmorDebug.h"

// An assertion whose condition text is written out, so that the report reads the same whatever
// the members are called.
#define BASEDB_ASSERT(condition, text)                                                                                 \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            throw CVException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", nullptr, text);                  \
        }                                                                                                              \
    } while (0)

namespace {

const char kNoConnection[] = "no database connection is open";

// The texts of SQLiteJournalMode, in the order of its values.
const char* const kJournalModeNames[] = {"TRUNCATE", "DELETE", "WAL"};

}  // namespace

BaseDB::BaseDB()
    : m_Database(nullptr), m_Statements(nullptr, 50, 25), m_IsOpen(false), m_BeginStatement(nullptr),
      m_CommitStatement(nullptr), m_RollbackStatement(nullptr), m_SQLTexts(50, 25), m_DeferCompilation(false),
      m_ClosedErrorCode(SQLITE_OK), m_ClosedErrorMessage(sqlite3_errstr(SQLITE_OK)), m_HeldFolder(-1)
{
}

BaseDB::~BaseDB()
{
    Close();
}

void BaseDB::Open(const char* path)
{
    VELMOR_DEBUG_PRINT(5, "Opening Local Database: %s", path);
    VAutoMutex lock(this);
    BASEDB_ASSERT(!m_IsOpen, "!isOpen");
    CV_ASSERT(path != nullptr);
    // This SQLite build reads names that begin with "file:" as URIs, whose query part can change
    // how the file is opened (read-only, in memory, without locking). A name here is always a
    // file name, so such a relative name is made explicit.
    CStr fileName(path);
    if (fileName.StartsWith("file:")) {
        fileName.AddStringAtLeft("./");
    }
    OpenFile(fileName, nullptr, path);
}

void BaseDB::OpenInFolder(int folder, const char* name, const char* shownPath)
{
    VELMOR_DEBUG_PRINT(5, "Opening Local Database: %s", shownPath);
    VAutoMutex lock(this);
    BASEDB_ASSERT(!m_IsOpen, "!isOpen");
    CV_ASSERT(name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && shownPath != nullptr);
    const int held = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
        const int error = errno;
        CV_THROW_FORMAT(xDatabaseFailure, "Failed to open database file %s: %s (%d)", shownPath, strerror(error),
                        error);
    }
    CStr fileName;
    fileName.Format("/proc/self/fd/%d/%s", held, name);
    m_HeldFolder = held;
    OpenFile(fileName, HeldFolderVfs(), shownPath);
}

void BaseDB::OpenFile(const char* fileName, const char* vfs, const char* shownPath)
{
    m_Path = shownPath;
    sqlite3* connection = nullptr;
    int result = sqlite3_open_v2(fileName, &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
    if (result != SQLITE_OK) {
        ForgetHeldFolder();
        m_ClosedErrorCode = result & 0xff;
        m_ClosedErrorMessage = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(result);
        // SQLite hands out a connection even when the open fails; it must be closed all the same.
        sqlite3_close(connection);
        CV_THROW_FORMAT(xDatabaseFailure, "Failed to open database file %s: %s (%d)", shownPath,
                        static_cast<const char*>(m_ClosedErrorMessage), result);
    }
    __atomic_store_n(&m_Database, connection, __ATOMIC_RELEASE);
    m_IsOpen = true;

    try {
        SetDatabasePragmas();
        CreateDatabaseTables();
        m_DeferCompilation = true;
        RegisterSQLStatements();
        m_DeferCompilation = false;
        CompileSQLStatements();
    } catch (CVException& e) {
        m_DeferCompilation = false;
        Close();
        CV_RETHROW(e);
    } catch (...) {
        m_DeferCompilation = false;
        Close();
        throw;
    }
}

void BaseDB::Close()
{
    if (!m_IsOpen) {
        VELMOR_DEBUG_PRINT(5, "Attempted to close a non-open database -- nothing done.");
        return;
    }
    VELMOR_DEBUG_PRINT(5, "Closing Local Database");
    VAutoMutex lock(this);
    if (!m_IsOpen) {
        return;  // closed by another thread while this one waited for the lock
    }

    // Kept before the journal switch below overwrites it: a failed Open is often closed here,
    // and its cause is what the subclass wants to read.
    RememberLastError();
    // Fails while another connection still uses the WAL; that one then removes the side files.
    // Only the verbose log hears of it: it is expected and changes nothing here.
    RunWithoutThrowing("PRAGMA journal_mode = DELETE", LEVEL_VERBOSE);
    m_IsOpen = false;

    int count = m_Statements.Count();
    for (int i = 0; i < count; ++i) {
        sqlite3_finalize(m_Statements.GetAt(i));
    }
    m_Statements.Clear();
    m_SQLTexts.Clear(true);

    sqlite3_finalize(m_BeginStatement);
    sqlite3_finalize(m_CommitStatement);
    sqlite3_finalize(m_RollbackStatement);
    m_BeginStatement = nullptr;
    m_CommitStatement = nullptr;
    m_RollbackStatement = nullptr;

    sqlite3* connection = m_Database;
    __atomic_store_n(&m_Database, static_cast<sqlite3*>(nullptr), __ATOMIC_RELEASE);
    int result = sqlite3_close(connection);
    if (result != SQLITE_OK) {
        // Only statements made outside the wrapper keep a connection busy; it then closes as
        // soon as the last of them is finalised instead of staying open for good. Its held
        // folder stays open with it: the number must not name another file while the library
        // may still reach its side files through it.
        VELMOR_DEBUG_PRINT(2, "Closing Local Database failed (%d): %s", result, sqlite3_errmsg(connection));
        sqlite3_close_v2(connection);
        m_HeldFolder = -1;
        return;
    }
    ForgetHeldFolder();
}

void BaseDB::ForgetHeldFolder()
{
    if (m_HeldFolder >= 0) {
        close(m_HeldFolder);
        m_HeldFolder = -1;
    }
}

// The database library looks a file's name up again for every side file it makes (journal,
// write-ahead log, shared memory) and, before that, resolves every link in the name into the
// path it then opens by name. A database in a folder another user can write is reached instead
// through "/proc/self/fd/<held folder>/<name>": this copy of the system's file layer keeps that
// name as it is, so each file is opened in the folder held open, with the library's own
// O_NOFOLLOW on its last component, whatever was swapped in since at a name above it.
const char* BaseDB::HeldFolderVfs()
{
    static const char kName[] = "corvane-held-folder";
    static sqlite3_vfs vfs;
    static std::once_flag registered;
    std::call_once(registered, [] {
        sqlite3_vfs* system = sqlite3_vfs_find("unix");
        BASEDB_ASSERT(system != nullptr, "unix vfs");
        vfs = *system;
        vfs.zName = kName;
        vfs.pNext = nullptr;
        vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) -> int {
            const size_t length = strlen(name);
            if (name[0] != '/' || length + 1 > static_cast<size_t>(size)) {
                return SQLITE_CANTOPEN;
            }
            memcpy(out, name, length + 1);
            return SQLITE_OK;
        };
        sqlite3_vfs_register(&vfs, 0);
    });
    return kName;
}

void BaseDB::RememberLastError()
{
    m_ClosedErrorCode = sqlite3_errcode(m_Database) & 0xff;
    m_ClosedErrorMessage = sqlite3_errmsg(m_Database);
}

void BaseDB::RegisterSQL(int number, const char* sql)
{
    CV_ASSERT(number >= 0);
    CStr* previous = m_SQLTexts.GetAt(number);
    m_SQLTexts.SetAt(number, new CStr(sql != nullptr ? sql : ""));
    delete previous;
    if (m_Database != nullptr && !m_DeferCompilation) {
        CompileStatement(number);
    }
}

void BaseDB::CompileSQLStatements()
{
    int registered = 0;
    int count = m_SQLTexts.Count();
    for (int i = 0; i < count; ++i) {
        const CStr* text = m_SQLTexts.GetAt(i);
        if (text != nullptr && text->NotEmpty()) {
            ++registered;
            CompileStatement(i);
        }
    }

    sqlite3_finalize(m_BeginStatement);
    sqlite3_finalize(m_CommitStatement);
    sqlite3_finalize(m_RollbackStatement);
    m_BeginStatement = PrepareQuietly("BEGIN;");
    m_CommitStatement = PrepareQuietly("COMMIT;");
    m_RollbackStatement = PrepareQuietly("ROLLBACK;");
    VELMOR_DEBUG_PRINT(5, "%d SQL Statements compiled into local database", registered + 3);
}

void BaseDB::CompileStatement(int number)
{
    const CStr* text = m_SQLTexts.GetAt(number);
    if (text == nullptr || text->IsEmpty()) {
        return;
    }
    if (m_Database == nullptr) {
        CV_THROW_FORMAT(xDatabaseFailure, "Error preparing statement: %s (%s)", kNoConnection,
                        static_cast<const char*>(*text));
    }
    sqlite3_stmt* compiled = nullptr;
    if (sqlite3_prepare_v2(m_Database, *text, -1, &compiled, nullptr) != SQLITE_OK) {
        sqlite3_finalize(compiled);
        CV_THROW_FORMAT(xDatabaseFailure, "Error preparing statement: %s (%s)", sqlite3_errmsg(m_Database),
                        static_cast<const char*>(*text));
    }
    sqlite3_stmt* previous = m_Statements.GetAt(number);
    m_Statements.SetAt(number, compiled);
    sqlite3_finalize(previous);
}

sqlite3_stmt* BaseDB::PrepareQuietly(const char* sql)
{
    sqlite3_stmt* compiled = nullptr;
    if (m_Database != nullptr && sqlite3_prepare_v2(m_Database, sql, -1, &compiled, nullptr) != SQLITE_OK) {
        sqlite3_finalize(compiled);
        compiled = nullptr;
    }
    return compiled;
}

sqlite3_stmt* BaseDB::GetStatement(int number)
{
    BASEDB_ASSERT(number >= 0 && number < m_Statements.Count(), "\"Invalid statement index\"");
    return m_Statements.GetAt(number);
}

int BaseDB::Exec(const char* sql)
{
    char* error = nullptr;
    int result = m_Database != nullptr ? sqlite3_exec(m_Database, sql, nullptr, nullptr, &error) : SQLITE_MISUSE;
    if (result != SQLITE_OK) {
        CStr message = error != nullptr ? error : (m_Database != nullptr ? sqlite3_errmsg(m_Database) : kNoConnection);
        sqlite3_free(error);
        // The statement goes to the debug log only: a user reads the failure, not the schema.
        VELMOR_DEBUG_PRINT(3, "SQL Execute failed (%d) on %s: %s [%s]", result, m_Path.GetString(), message.GetString(),
                           sql);
        CV_THROW_FORMAT((result & 0xFF) == SQLITE_FULL ? xLowDiskSpace : xDatabaseFailure,
                        "SQL Execute failed (%d): %s", result, static_cast<const char*>(message));
    }
    return result;
}

char** BaseDB::GetTable(const char* sql, int& rows, int& columns)
{
    char** table = nullptr;
    char* error = nullptr;
    rows = 0;
    columns = 0;
    int result =
        m_Database != nullptr ? sqlite3_get_table(m_Database, sql, &table, &rows, &columns, &error) : SQLITE_MISUSE;
    if (result != SQLITE_OK) {
        CStr message = error != nullptr ? error : (m_Database != nullptr ? sqlite3_errmsg(m_Database) : kNoConnection);
        sqlite3_free(error);
        sqlite3_free_table(table);
        rows = 0;
        columns = 0;
        VELMOR_DEBUG_PRINT(3, "SQL Get Table failed (%d) on %s: %s [%s]", result, m_Path.GetString(),
                           message.GetString(), sql);
        CV_THROW_FORMAT(xDatabaseFailure, "SQL Get Table failed (%d): %s", result, static_cast<const char*>(message));
    }
    return table;
}

void BaseDB::FreeTable(char** table)
{
    sqlite3_free_table(table);
}

void BaseDB::BeginTransaction()
{
    VAutoMutex lock(this);
    BASEDB_ASSERT(m_IsOpen, "isOpen");
    try {
        SqlStatement statement(m_BeginStatement);
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BaseDB::CommitTransaction()
{
    VAutoMutex lock(this);
    BASEDB_ASSERT(m_IsOpen, "isOpen");
    try {
        SqlStatement statement(m_CommitStatement);
        statement.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BaseDB::RollbackTransaction()
{
    BASEDB_ASSERT(m_IsOpen, "isOpen");
    try {
        SqlStatement statement(m_RollbackStatement);
        statement.Step();
    } catch (CVException& e) {
        // Called on the way out of a failed unit of work: a second exception here would hide
        // the first one, so this failure is only reported.
        e.AddStackTrace(__FILE__, __LINE__, "");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
    }
}

long BaseDB::GetLastInsertedRowID()
{
    return m_Database != nullptr ? sqlite3_last_insert_rowid(m_Database) : 0;
}

int BaseDB::GetChangedRowcount()
{
    return m_Database != nullptr ? sqlite3_changes(m_Database) : 0;
}

int BaseDB::GetLastErrorCode()
{
    return m_Database != nullptr ? (sqlite3_errcode(m_Database) & 0xff) : m_ClosedErrorCode;
}

const char* BaseDB::GetLastErrorMsg()
{
    return m_Database != nullptr ? sqlite3_errmsg(m_Database) : static_cast<const char*>(m_ClosedErrorMessage);
}

void BaseDB::Interrupt()
{
    sqlite3* connection = __atomic_load_n(&m_Database, __ATOMIC_ACQUIRE);
    if (connection != nullptr) {
        sqlite3_interrupt(connection);
    }
}

bool BaseDB::RunWithoutThrowing(const char* sql, int debugLevel)
{
    if (m_Database == nullptr) {
        return false;
    }
    char* error = nullptr;
    int result = sqlite3_exec(m_Database, sql, nullptr, nullptr, &error);
    if (result != SQLITE_OK) {
        VELMOR_DEBUG_PRINT(debugLevel, "%s failed (%d): %s", sql, result,
                           error != nullptr ? error : sqlite3_errmsg(m_Database));
        sqlite3_free(error);
        return false;
    }
    return true;
}

bool BaseDB::Vacuum()
{
    return RunWithoutThrowing("VACUUM");
}

bool BaseDB::Analyze()
{
    return RunWithoutThrowing("ANALYZE");
}

bool BaseDB::Reindex()
{
    return RunWithoutThrowing("REINDEX");
}

bool BaseDB::IntegrityCheck(bool full)
{
    if (m_Database == nullptr) {
        return false;
    }
    const char* sql = full ? "PRAGMA integrity_check;" : "PRAGMA quick_check;";
    sqlite3_stmt* check = nullptr;
    int result = sqlite3_prepare_v2(m_Database, sql, -1, &check, nullptr);
    if (result != SQLITE_OK) {
        VELMOR_DEBUG_PRINT(2, "%s failed (%d): %s", sql, result, sqlite3_errmsg(m_Database));
        sqlite3_finalize(check);
        return false;
    }

    // A sound database answers with exactly one row, "ok"; otherwise each row names a problem.
    int rows = 0;
    bool sound = true;
    while ((result = sqlite3_step(check)) == SQLITE_ROW) {
        ++rows;
        const char* line = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        if (line == nullptr || strcmp(line, "ok") != 0) {
            sound = false;
            VELMOR_DEBUG_PRINT(2, "Database integrity problem in %s: %s", static_cast<const char*>(m_Path),
                               line != nullptr ? line : "");
        }
    }
    if (result != SQLITE_DONE) {
        sound = false;
        VELMOR_DEBUG_PRINT(2, "%s failed (%d): %s", sql, result, sqlite3_errmsg(m_Database));
    }
    sqlite3_finalize(check);
    return sound && rows == 1;
}

bool BaseDB::SetJournalMode(SQLiteJournalMode mode)
{
    if (mode < SQLiteJournalModeTruncate || mode > SQLiteJournalModeWAL) {
        throw CVException(xNotImplemented, __FILE__, __LINE__, "", "xNotImplemented");
    }
    if (m_Database == nullptr) {
        return false;
    }
    CStr sql;
    sql.Format("PRAGMA journal_mode = %s", kJournalModeNames[mode]);
    return RunWithoutThrowing(sql);
}

// ---------------------------------------------------------------------------------------------
// SqlStatement

SqlStatement::SqlStatement(sqlite3_stmt* statement) : m_Statement(statement)
{
    sqlite3_reset(m_Statement);
}

SqlStatement::~SqlStatement()
{
    sqlite3_reset(m_Statement);
}

int SqlStatement::Reset()
{
    return sqlite3_reset(m_Statement);
}

int SqlStatement::ParameterIndex(const char* name) const
{
    return m_Statement != nullptr && name != nullptr ? sqlite3_bind_parameter_index(m_Statement, name) : 0;
}

// A name the statement lacks binds nothing and leaves the connection's error state alone
// (SQLite would record a range error there).
int SqlStatement::Bind(const char* name, const char* text)
{
    int index = ParameterIndex(name);
    if (index == 0) {
        return SQLITE_RANGE;
    }
    if (text == nullptr) {
        return sqlite3_bind_null(m_Statement, index);
    }
    return sqlite3_bind_text(m_Statement, index, text, -1, SQLITE_STATIC);
}

int SqlStatement::Bind(const char* name, int value)
{
    int index = ParameterIndex(name);
    return index == 0 ? SQLITE_RANGE : sqlite3_bind_int(m_Statement, index, value);
}

int SqlStatement::Bind(const char* name, long value)
{
    int index = ParameterIndex(name);
    return index == 0 ? SQLITE_RANGE : sqlite3_bind_int64(m_Statement, index, value);
}

int SqlStatement::BindBlob(const char* name, const char* data, int length)
{
    int index = ParameterIndex(name);
    if (index == 0) {
        return SQLITE_RANGE;
    }
    if (data == nullptr) {
        return sqlite3_bind_null(m_Statement, index);
    }
    // A negative length would make SQLite read up to the first NUL: refuse it instead.
    if (length < 0) {
        return SQLITE_MISUSE;
    }
    return sqlite3_bind_text(m_Statement, index, data, length, SQLITE_STATIC);
}

int SqlStatement::BindNull(const char* name)
{
    int index = ParameterIndex(name);
    return index == 0 ? SQLITE_RANGE : sqlite3_bind_null(m_Statement, index);
}

bool SqlStatement::Step()
{
    if (m_Statement == nullptr) {
        CV_THROW_FORMAT(xDatabaseFailure, "Database request failed [%d]: %s", SQLITE_MISUSE, "no compiled statement");
    }
    int result = sqlite3_step(m_Statement);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        return false;
    }
    // A full file system fails every retry the same way: callers must be able to tell it.
    CV_THROW_FORMAT((result & 0xFF) == SQLITE_FULL ? xLowDiskSpace : xDatabaseFailure,
                    "Database request failed [%d]: %s", result, sqlite3_errmsg(sqlite3_db_handle(m_Statement)));
}

bool SqlStatement::IsNullColumn(int column) const
{
    return m_Statement == nullptr || sqlite3_column_type(m_Statement, column) == SQLITE_NULL;
}

long SqlStatement::GetInt64Column(int column, long defaultValue)
{
    return IsNullColumn(column) ? defaultValue : sqlite3_column_int64(m_Statement, column);
}

int SqlStatement::GetIntColumn(int column, int defaultValue)
{
    return IsNullColumn(column) ? defaultValue : sqlite3_column_int(m_Statement, column);
}

const char* SqlStatement::GetStringColumn(int column, const char* defaultValue)
{
    if (IsNullColumn(column)) {
        return defaultValue;
    }
    return reinterpret_cast<const char*>(sqlite3_column_text(m_Statement, column));
}

const void* SqlStatement::GetBlobPointer(int column, const void* defaultValue)
{
    return IsNullColumn(column) ? defaultValue : sqlite3_column_blob(m_Statement, column);
}

int SqlStatement::GetBlobLength(int column, int defaultValue)
{
    return IsNullColumn(column) ? defaultValue : sqlite3_column_bytes(m_Statement, column);
}
