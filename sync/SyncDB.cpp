// The sync state database: its layout and upgrades, its statements and the retry rule.
#include "SyncDB.h"

#include <cstdlib>
#include <vector>

#include "AsyncThread.h"
#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPath.h"
#include "VelmorUnicode.h"

// SQLite writes these side files next to the database under its name plus the suffix: "-journal"
// is the rollback journal, "-shm" and "-wal" belong to write-ahead logging. kPragmas selects
// TRUNCATE journalling, which empties the journal after a transaction but leaves the file in
// place, so a "-journal" of zero length is normal.
const char* const SYNC_DATABASE_FILENAME_META_POSTFIXES[SYNC_DATABASE_FILENAME_META_POSTFIXES_COUNT] = {"-journal",
                                                                                                        "-shm", "-wal"};

namespace {

// Layout 6, as a new file gets it. "@@collate" is BINARY or NOCASE (BindCollationToSchema).
//
//   files            filename text not null PRIMARY KEY COLLATE @@collate  path of a synced entry
//                    lastmodified integer not null                         seconds since 1970
//                    filesize integer not null                             bytes
//                    jobid integer not null                                files job id of the run
//                                                                          that last recorded it
//   filesinprogress  filename text not null PRIMARY KEY COLLATE @@collate  transfer begun, not ended
//   meta             name text not null PRIMARY KEY, value text not null   named values
//   filesexcluded    filename text not null PRIMARY KEY COLLATE @@collate  kept out by the rules
//                    jobid integer not null                                exclusions job id
//
// The only meta name in use is "DELETE_ASAP" = "1": a removed folder's database that could only
// be emptied, not unlinked.
#define SYNC_FILES_EXCLUDED_SCHEMA                                                                                     \
    "CREATE TABLE IF NOT EXISTS filesexcluded (filename text not null PRIMARY KEY COLLATE @@collate, "                 \
    "jobid integer not null); "                                                                                        \
    "CREATE UNIQUE INDEX IF NOT EXISTS filesexcluded_filename on filesexcluded (filename COLLATE "                     \
    "@@collate); "                                                                                                     \
    "CREATE INDEX IF NOT EXISTS filesexcluded_jobid on filesexcluded (jobid); "                                        \
    "delete from filesexcluded; "

// IF NOT EXISTS leaves an existing table with whatever columns it has, and the deletes then empty
// it. Running this text on a filled database therefore loses all recorded state without changing
// an old table's columns.
const char kCreateSchema[] =
    "CREATE TABLE IF NOT EXISTS files (filename text not null PRIMARY KEY COLLATE @@collate, lastmodified integer "
    "not null, filesize integer not null, jobid integer not null); "
    "CREATE UNIQUE INDEX IF NOT EXISTS files_filename on files (filename COLLATE @@collate); "
    "CREATE INDEX IF NOT EXISTS files_jobid on files (jobid); "
    "delete from files; "
    "CREATE TABLE IF NOT EXISTS filesinprogress (filename text not null PRIMARY KEY COLLATE @@collate); "
    "CREATE UNIQUE INDEX IF NOT EXISTS filesinprogress_filename on filesinprogress (filename COLLATE @@collate); "
    "delete from filesinprogress; "
    "CREATE TABLE IF NOT EXISTS meta (name text not null PRIMARY KEY, value text not null); "
    "delete from meta; "
    "CREATE INDEX IF NOT EXISTS meta_name on meta (name); " SYNC_FILES_EXCLUDED_SCHEMA;

// The drop has to come before kCreateSchema, whose CREATE TABLE IF NOT EXISTS would otherwise keep
// the old files table and its old columns.
const char kUpgradeFrom1[] = "DROP INDEX IF EXISTS files_filename;DROP TABLE IF EXISTS files;";
const char kUpgrade2To3[] = SYNC_FILES_EXCLUDED_SCHEMA;
// SQLite accepts a new "not null" column only with a default that is not null. Rows from before
// the upgrade thus count as job 0, and the next files job id becomes 1. The index can only follow
// once the column exists.
const char kUpgrade3To4[] =
    "ALTER TABLE files ADD COLUMN jobid integer not null default 0; CREATE INDEX IF NOT EXISTS files_jobid on files "
    "(jobid); ";
// Rebuilds the indexes that use the NOCASE collation and changes no rows. In a database whose keys
// are BINARY there is nothing for it to rebuild.
const char kUpgrade4To5[] = "REINDEX NOCASE; ";
const char kUpgrade5To6[] = "CREATE INDEX IF NOT EXISTS meta_name on meta (name); ";

// The page size takes effect only while the file has no tables yet; an existing database keeps its
// own. A positive cache_size counts pages, so 4000 pages of 4096 bytes allow about 16 MB. With
// locking_mode NORMAL the file lock is given up after each transaction, which lets other
// connections in.
const char kPragmas[] =
    "PRAGMA legacy_file_format = OFF ;\t\t\t\t\t\tPRAGMA page_size = 4096 ;\t\t\t\t\t\tPRAGMA cache_size = "
    "4000;\t\t\t\t\t\tPRAGMA synchronous = ON;\t\t\t\t\t\tPRAGMA locking_mode = NORMAL;\t\t\t\t\t\tPRAGMA "
    "journal_mode = TRUNCATE;";

// The rows strictly below a directory (SyncDB::DirectoryScope): @directoryname is a LIKE pattern
// whose own "%", "_" and "\" are escaped with "\". LIKE ignores the letter case of ASCII letters
// and reads any byte that is no UTF-8 character as one and the same replacement character; the
// range from @directoryfirst to @directoryend is compared with the column's collation, which
// is the folder's (BINARY or NOCASE), and so makes the scope compare exactly as the keys do.
#define SYNC_SCOPE                                                                                                     \
    "filename like @directoryname escape '\\' and filename >= @directoryfirst and filename < "                         \
    "@directoryend"

// The statements by number.
enum SyncStatement {
    // These numbers are the keys under which the texts are registered and later fetched with
    // GetStatement, so each must stay unique. Their order carries no meaning and differs from that
    // of kStatements. A new statement needs both a number here and a row there.
    kDeleteFilesInDirectory = 1,
    kDeleteFileInProgress = 2,
    kDeleteFile = 3,
    kDeleteFilesInProgress = 4,
    kDeleteMeta = 5,
    kCleanupExclusions = 6,
    kCleanupFiles = 7,
    kInsertExclusion = 8,
    kAddFileInProgress = 9,
    kAddOrUpdateFile = 10,
    kAddOrUpdateMeta = 11,
    kNextExclusionsJobId = 12,
    kNextFilesJobId = 13,
    kDirectoryInProgress = 14,
    kIsExcluded = 15,
    kIsFileInProgress = 16,
    kGetFile = 17,
    kHasFile = 18,
    kGetMeta = 19,
    kUpdateExclusionJobId = 20,
    kUpdateFileJobId = 21,
    kUpdateFileJobIdInDirectory = 22,
};

struct StatementText {
    SyncStatement number;
    const char* text;
};

// In the order of registration.
const StatementText kStatements[] = {
    {kAddOrUpdateFile,
     "insert or replace into files (filename, lastmodified, filesize, jobid) values (@filename, @lastmodified, "
     "@filesize, @jobid);"},
    {kGetFile, "select filename, lastmodified, filesize from files where filename = @filename;"},
    {kHasFile, "select 1 from files where filename = @filename limit 1;"},
    {kDeleteFile, "delete from files where filename = @filename;"},
    {kDeleteFilesInDirectory, "delete from files where " SYNC_SCOPE ";"},
    {kNextFilesJobId, "select ((max(jobid) + 1) % 10000) from files;"},
    {kUpdateFileJobId, "update files set jobid = @jobid where filename = @filename"},
    {kUpdateFileJobIdInDirectory, "update files set jobid = @jobid where " SYNC_SCOPE},
    {kCleanupFiles, "delete from files where jobid <> @jobid and " SYNC_SCOPE ";"},
    {kAddFileInProgress, "insert or replace into filesinprogress (filename) values (@filename);"},
    {kIsFileInProgress, "select 1 from filesinprogress where filename = @filename limit 1;"},
    {kDeleteFilesInProgress, "delete from filesinprogress;"},
    {kDeleteFileInProgress, "delete from filesinprogress where filename = @filename;"},
    {kDirectoryInProgress, "select 1 from filesinprogress where " SYNC_SCOPE " limit 1;"},
    {kAddOrUpdateMeta, "insert or replace into meta(name, value) values (@name, @value);"},
    {kGetMeta, "select value from meta where name = @name;"},
    {kDeleteMeta, "delete from meta where name = @name;"},
    {kNextExclusionsJobId, "select ((max(jobid) + 1) % 10000) from filesexcluded;"},
    {kInsertExclusion, "insert into filesexcluded(filename, jobid) values (@filename, @jobid)"},
    {kUpdateExclusionJobId, "update filesexcluded set jobid = @jobid where filename = @filename"},
    {kIsExcluded, "select 1 from filesexcluded where filename = @filename limit 1;"},
    {kCleanupExclusions, "delete from filesexcluded where jobid <> @jobid and " SYNC_SCOPE ";"},
};

// Sixteen tries, fifteen pauses.
const int kMaxAttempts = 16;
// How many parent directories IsFileOrDirectoryExcludedRecursive looks at.
const int kMaxExcludedParents = 25;

// NFC makes the two spellings of an accented letter one key: "e" followed by U+0301 becomes the
// single character U+00E9. Neither BINARY nor NOCASE would treat them as equal, since NOCASE folds
// only ASCII letters. Paths pass through here before they are bound as a key or turned into a
// scope; a lookup that skipped it could miss an existing row.
CStr Normalized(const char* path)
{
    return VelmorUnicode::NormalizePath(path, NormalFormNFC);
}

}  // namespace

// Both job ids stay 0 until SetJobIds or the single Next calls have run, so rows recorded before
// that are stamped with 0.
SyncDB::SyncDB(bool requireCurrentSchema)
    : m_RequireCurrentSchema(requireCurrentSchema), m_ExclusionsJobId(0), m_FilesJobId(0)
{
}

SyncDB::~SyncDB() = default;

// Only CVException leads to another try; other exceptions pass straight through. The body is run
// again from its start, so it must be repeatable as a whole. Bodies that create their lock and
// statement inside have both destroyed by unwinding before the pause, so a sleeping thread does
// not keep others out.
template <typename Body> auto SyncDB::WithRetry(const char* operation, Body body) -> decltype(body())
{
    for (int attempt = 1;; ++attempt) {
        try {
            return body();
        } catch (CVException& e) {
            // A closed database stays closed however long one waits.
            if (attempt >= kMaxAttempts || !IsOpen()) {
                e.AddStackTrace(__FILE__, __LINE__, operation);
                throw CVException(e);
            }
            VELMOR_DEBUG_PRINT(5, "Sync: %s failed (attempt %d), retrying: %s", operation, attempt,
                               e.errorDetails.GetString());
            BackoffSleep(attempt);
        }
    }
}

// The pause is drawn from 0 up to attempt * 100 - 1 milliseconds, so the range widens with each
// failure: the third allows 0 to 299. Over all fifteen pauses the total stays below 12 seconds,
// which is the longest a caller waits on top of the tries themselves.
void SyncDB::BackoffSleep(int attempt)
{
    const int limit = attempt * 100;
    // An attempt number of zero or less would make the modulo below divide by zero or work on a
    // negative range.
    if (limit <= 0) {
        return;
    }
    const int milliseconds = rand() % limit;
    if (milliseconds > 0) {
        ThreadSleepMs(static_cast<unsigned int>(milliseconds));
    }
}

// ---------------------------------------------------------------------------------------------
// Opening: pragmas, layout, statements

bool SyncDB::FolderIsCaseSensitive()
{
    // One answer, for the folder that holds the database file, decides the collation of the keys;
    // the folders of the single entries are not asked.
    CStr folder = GetParentDirectory2(m_Path, '/');
    if (folder.GetLength() == 0) {
        // "/.sync.db" lies in the root folder, a bare ".sync.db" in the working folder.
        folder = m_Path.StartsWith('/') ? "/" : ".";
    }
    return IsDirectoryCaseSensitive(folder);
}

// Has to run outside a transaction, because SQLite refuses to change the synchronous setting
// inside one, and before the tables are created, or the page size has no effect.
void SyncDB::SetDatabasePragmas()
{
    Exec(kPragmas);
}

// SQL has no bound parameter for a collation name, so it is put in as text. The parameter is taken
// by value, which leaves the schema constants untouched. Texts without the placeholder, such as
// kUpgrade3To4, come back unchanged.
CStr SyncDB::BindCollationToSchema(CStr schema)
{
    schema.Replace("@@collate", FolderIsCaseSensitive() ? "BINARY" : "NOCASE");
    return schema;
}

void SyncDB::ExecSchema(const char* schema)
{
    // The collation is settled once, ahead of the retries, so that each attempt runs the same
    // text.
    const CStr bound = BindCollationToSchema(schema);
    WithRetry("SyncDB::ExecSchema", [&] { Exec(bound); });
}

// A new file answers 0, SQLite's default for user_version. The version is handed back even when
// the result is false, because the caller picks between creating and upgrading by it.
bool SyncDB::IsSchemaCurrent(int& version)
{
    version = 0;
    int rows = 0;
    int columns = 0;
    char** answer = GetTable("PRAGMA user_version;", rows, columns);
    // The table holds the column names first and the values after them. With one column, answer[0]
    // is the heading and answer[1] the version.
    if (rows == 1 && columns == 1 && answer[1] != nullptr) {
        version = static_cast<int>(strtol(answer[1], nullptr, 10));
    }
    FreeTable(answer);
    return version == SYNC_DB_CURRENT_SCHEMA_VERSION;
}

// Each step raises the version by one and falls into the next, so a file at 3 runs 3 to 4, 4 to 5
// and 5 to 6. The steps must stay in ascending order. It runs inside the transaction opened by
// CreateDatabaseTables, which is what makes the chain succeed or vanish as a whole.
void SyncDB::UpgradeSchema(int oldSchemaVersion)
{
    int version = oldSchemaVersion;
    if (version == 1) {
        // The first layout is not worth converting: it is replaced by an empty current one.
        CStr replace(kUpgradeFrom1);
        // The create text also empties filesinprogress and meta, so nothing of a version 1
        // database survives.
        replace += kCreateSchema;
        ExecSchema(replace);
        version = SYNC_DB_CURRENT_SCHEMA_VERSION;
    }
    if (version == 2) {
        ExecSchema(kUpgrade2To3);
        version = 3;
    }
    if (version == 3) {
        ExecSchema(kUpgrade3To4);
        version = 4;
    }
    if (version == 4) {
        ExecSchema(kUpgrade4To5);
        version = 5;
    }
    if (version == 5) {
        ExecSchema(kUpgrade5To6);
        version = 6;
    }
    // Catches versions that no step handles. A file from a newer layout, say 7, passes every test
    // above and ends here, and the caller's rollback leaves it as it was. Raising the current
    // version without adding a step ends here as well.
    if (version != SYNC_DB_CURRENT_SCHEMA_VERSION) {
        throw CVException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", nullptr,
                          "oldSchemaVersion == SYNC_DB_CURRENT_SCHEMA_VERSION");
    }
}

// The layout is laid down or upgraded in one transaction together with the new user_version,
// so that a process killed half-way leaves the old layout with its old version, never a
// half-upgraded file that no later open could upgrade. The write lock is taken first and the
// version read again under it, so that two openers never both lay down a new layout (whose
// "delete from" statements would empty what the first has written since).
void SyncDB::CreateDatabaseTables()
{
    VAutoMutex lock(this);
    int version = 0;
    // The usual case, a file that is already current, ends here after one read and without taking
    // the write lock.
    if (IsSchemaCurrent(version)) {
        return;
    }
    // In this mode nothing is ever laid down or upgraded, so a brand new file with version 0 is
    // refused too.
    if (m_RequireCurrentSchema) {
        CV_THROW(xDatabaseSchemaInvalid, "Schema not current");
    }
    // IMMEDIATE asks for the write lock now, not at the first write. While another opener holds it
    // the statement fails, and the retry waits for that opener to finish.
    WithRetry("SyncDB::CreateDatabaseTables", [&] { Exec("BEGIN IMMEDIATE;"); });
    try {
        // If two openers both read 0 above, the first creates the tables and commits 6. The second
        // then gets the lock, reads 6 here, skips the block and commits an empty transaction.
        if (!IsSchemaCurrent(version)) {
            if (version == 0) {
                ExecSchema(kCreateSchema);
            } else {
                UpgradeSchema(version);
            }
            CStr setVersion;
            setVersion.Format("PRAGMA user_version = %d;", SYNC_DB_CURRENT_SCHEMA_VERSION);
            Exec(setVersion);
        }
        // A commit refused because readers are still active leaves the transaction open in SQLite,
        // so the same COMMIT can be tried again.
        WithRetry("SyncDB::CreateDatabaseTables", [&] { Exec("COMMIT;"); });
    } catch (CVException& e) {
        // A failing rollback is only logged, so that the caller sees the error that caused it and
        // not the follow-up.
        try {
            Exec("ROLLBACK;");
        } catch (const CVException& rollback) {
            // SQLite has already rolled back after some failures; the file is as it was.
            VELMOR_DEBUG_PRINT(3, "Sync: rollback of the database layout: %s", rollback.errorDetails.GetString());
        }
        CV_RETHROW(e);
    }
}

void SyncDB::RegisterSQLStatements()
{
    for (const StatementText& statement : kStatements) {
        RegisterSQL(statement.number, statement.text);
    }
}

// ---------------------------------------------------------------------------------------------
// Helpers of the table operations

SyncDB::Scope SyncDB::DirectoryScope(const char* directory)
{
    // For "docs/a_b" the pattern is "docs/a\_b/%", the range starts at "docs/a_b/" and ends before
    // "docs/a_b0". So "docs/a_b/x" is inside, while "docs/a_b" itself and "docs/a_bc" are not.
    // Pass the directory without a trailing slash: "docs/" would ask for names that begin with
    // "docs//".
    const CStr normalized = Normalized(directory);
    Scope scope;
    for (unsigned i = 0; i < normalized.GetLength(); ++i) {
        const char c = normalized.GetString()[i];
        if (c == '%' || c == '_' || c == '\\') {
            scope.pattern += '\\';
        }
        scope.pattern += c;
    }
    scope.pattern += "/%";
    scope.first = normalized;
    scope.first += '/';
    scope.end = normalized;
    // The character after "/" is "0", so this is the smallest string that sorts after everything
    // beginning with the directory and a slash. Neither character is a letter, so the bound holds
    // under NOCASE as well.
    scope.end += static_cast<char>('/' + 1);
    return scope;
}

// The names must match those in SYNC_SCOPE. Statements that also use @jobid bind it themselves.
void SyncDB::BindScope(SqlStatement& statement, const Scope& scope)
{
    statement.Bind("@directoryname", scope.pattern.GetString());
    statement.Bind("@directoryfirst", scope.first.GetString());
    statement.Bind("@directoryend", scope.end.GetString());
}
// Serves the "select 1" lookups by @filename and expects a key that is already normalized. It does
// not retry; callers wrap it. Some of them already hold the lock, so the mutex must allow the same
// thread to take it again.
bool SyncDB::HasRow(int number, const CStr& key)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(number));
    statement.Bind("@filename", key.GetString());
    return statement.Step() && statement.GetIntColumn(0, 0) != 0;
}

// The next id is the highest stored one plus one, kept within 0 to 9999: 41 gives 42, 9999 gives
// 0. On an empty table max() still yields one row, holding NULL, which reads as 0. Nothing is
// reserved, so two calls with no row stamped in between return the same id.
int32_t SyncDB::ReadNextJobId(int number)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(number));
    return statement.Step() ? statement.GetIntColumn(0, 0) : 0;
}

// ---------------------------------------------------------------------------------------------
// The files table

void SyncDB::AddOrUpdateFileOrDirectory(const char* path, int64_t lastModified, int64_t size)
{
    // The key is the same for each attempt, so it is built once outside the retry.
    const CStr key = Normalized(path);
    WithRetry("SyncDB::AddOrUpdateFileOrDirectory", [&] {
        VAutoMutex lock(this);
        // "Insert or replace" swaps the whole row for a known key, so time, size and job id change
        // together and no second row can arise.
        SqlStatement statement(GetStatement(kAddOrUpdateFile));
        statement.Bind("@filename", key.GetString());
        statement.Bind("@lastmodified", static_cast<long>(lastModified));
        statement.Bind("@filesize", static_cast<long>(size));
        statement.Bind("@jobid", static_cast<int>(m_FilesJobId));
        statement.Step();
    });
}

void SyncDB::AddFileOrDirectoryIfMissing(const char* path, int64_t lastModified, int64_t size)
{
    // A known path keeps its stored time and size and only gets the current job id, which protects
    // it from CleanupFileAndDirectoryFiles.
    const CStr key = Normalized(path);
    const bool exists = WithRetry("SyncDB::AddFileOrDirectoryIfMissing", [&] { return HasRow(kHasFile, key); });
    if (exists) {
        UpdateJobIdFiles(path);
    } else {
        AddOrUpdateFileOrDirectory(path, lastModified, size);
    }
}

SyncDBFileInfo* SyncDB::GetSyncDirectoryFile(const char* path)
{
    // Returns null when the path has no row. Otherwise the caller owns the object and must delete
    // it, as GetLastModified does.
    const CStr key = Normalized(path);
    return WithRetry("SyncDB::GetSyncDirectoryFile", [&]() -> SyncDBFileInfo* {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kGetFile));
        statement.Bind("@filename", key.GetString());
        if (!statement.Step()) {
            return nullptr;
        }
        SyncDBFileInfo* info = new SyncDBFileInfo;
        info->lastModified = statement.GetInt64Column(1, 0);
        info->size = statement.GetInt64Column(2, 0);
        return info;
    });
}

// An unknown path gives 0, which cannot be told apart from a stored time of 0.
int64_t SyncDB::GetLastModified(const char* path)
{
    SyncDBFileInfo* info = GetSyncDirectoryFile(path);
    if (info == nullptr) {
        return 0;
    }
    const int64_t lastModified = info->lastModified;
    delete info;
    return lastModified;
}

// A path without a row is no error; the statement then simply matches nothing.
void SyncDB::DeleteFile(const char* path)
{
    const CStr key = Normalized(path);
    WithRetry("SyncDB::DeleteFile", [&] {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kDeleteFile));
        statement.Bind("@filename", key.GetString());
        statement.Step();
    });
}

void SyncDB::DeleteDirectory(const char* path)
{
    // The scope covers only what lies below the directory, so its own row needs this separate
    // delete. The two steps are retried separately: if the second finally fails, the first stays
    // done unless the caller has a transaction open.
    DeleteFile(path);
    const Scope scope = DirectoryScope(path);
    WithRetry("SyncDB::DeleteDirectory", [&] {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kDeleteFilesInDirectory));
        BindScope(statement, scope);
        statement.Step();
    });
}

void SyncDB::UpdateJobIdFiles(const char* path)
{
    // Marks an entry as still present in this run without touching its time or size. A path that
    // is not recorded is not added.
    const CStr key = Normalized(path);
    WithRetry("SyncDB::UpdateJobIdFiles", [&] {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kUpdateFileJobId));
        statement.Bind("@filename", key.GetString());
        statement.Bind("@jobid", static_cast<int>(m_FilesJobId));
        statement.Step();
    });
}

void SyncDB::UpdateJobIdLikeFiles(const char* path)
{
    // Stamps a whole subtree in one statement. The directory's own row is not part of it and needs
    // UpdateJobIdFiles.
    const Scope scope = DirectoryScope(path);
    WithRetry("SyncDB::UpdateJobIdLikeFiles", [&] {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kUpdateFileJobIdInDirectory));
        BindScope(statement, scope);
        statement.Bind("@jobid", static_cast<int>(m_FilesJobId));
        statement.Step();
    });
}

void SyncDB::CleanupFileAndDirectoryFiles(const char* path)
{
    // The last step of a run: first NextFilesJobId, then stamping what was found, then this. In
    // run 7 the rows below the directory stamped 7 stay and those still at 6 go. Without the
    // stamping in between, the whole subtree would be dropped. The directory's own row is left
    // alone either way.
    const Scope scope = DirectoryScope(path);
    WithRetry("SyncDB::CleanupFileAndDirectoryFiles", [&] {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kCleanupFiles));
        BindScope(statement, scope);
        statement.Bind("@jobid", static_cast<int>(m_FilesJobId));
        statement.Step();
    });
}

// ---------------------------------------------------------------------------------------------
// The filesinprogress table

void SyncDB::AddOrUpdateFileInProgress(const char* path)
{
    const CStr key = Normalized(path);
    WithRetry("SyncDB::AddOrUpdateFileInProgress", [&] {
        VAutoMutex lock(this);
        // Marking the same path twice replaces its row, so one DeleteFileInProgress clears it.
        SqlStatement statement(GetStatement(kAddFileInProgress));
        statement.Bind("@filename", key.GetString());
        statement.Step();
    });
}

void SyncDB::DeleteFileInProgress(const char* path)
{
    const CStr key = Normalized(path);
    WithRetry("SyncDB::DeleteFileInProgress", [&] {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kDeleteFileInProgress));
        statement.Bind("@filename", key.GetString());
        statement.Step();
    });
}

// Clears the marks of the whole database, not those of one directory.
void SyncDB::DeleteFilesInProgress()
{
    WithRetry("SyncDB::DeleteFilesInProgress", [&] {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kDeleteFilesInProgress));
        statement.Step();
    });
}

bool SyncDB::IsFileInProgress(const char* path)
{
    const CStr key = Normalized(path);
    return WithRetry("SyncDB::IsFileInProgress", [&] { return HasRow(kIsFileInProgress, key); });
}

bool SyncDB::IsDirectoryInProgress(const char* path)
{
    // Looks only below the directory; a mark on the path itself is what IsFileInProgress reports.
    const Scope scope = DirectoryScope(path);
    return WithRetry("SyncDB::IsDirectoryInProgress", [&] {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kDirectoryInProgress));
        BindScope(statement, scope);
        return statement.Step() && statement.GetIntColumn(0, 0) != 0;
    });
}

// ---------------------------------------------------------------------------------------------
// The filesexcluded table

void SyncDB::AddOrUpdateExcludedFileOrDirectory(const char* path)
{
    const CStr key = Normalized(path);
    WithRetry("SyncDB::AddOrUpdateExcludedFileOrDirectory", [&] {
        VAutoMutex lock(this);
        // The insert is a plain one and fails on a key that is already there, hence the lookup
        // first. The lock spans both steps for threads sharing this object. If another connection
        // adds the row in between, the insert fails and the retry repeats the lookup, which then
        // leads to the update.
        const bool exists = HasRow(kIsExcluded, key);
        SqlStatement statement(GetStatement(exists ? kUpdateExclusionJobId : kInsertExclusion));
        statement.Bind("@filename", key.GetString());
        statement.Bind("@jobid", static_cast<int>(m_ExclusionsJobId));
        statement.Step();
    });
}

// Tests this exact path only; an excluded parent directory does not count here.
bool SyncDB::IsFileOrDirectoryExcluded(const char* path)
{
    const CStr key = Normalized(path);
    return WithRetry("SyncDB::IsFileOrDirectoryExcluded", [&] { return HasRow(kIsExcluded, key); });
}

// The path and its parents are looked up one by one with the bound lookup: outside names never
// become part of SQL text.
bool SyncDB::IsFileOrDirectoryExcludedRecursive(const char* path, const char* basePath)
{
    const CStr key = Normalized(path);
    const CStr base = Normalized(basePath);
    const unsigned baseLength = base.GetLength();
    // With a base length of 0 the unsigned comparison in the loop could never be true, and the
    // walk would not stop at the base.
    CV_ASSERT(baseLength != 0);
    std::vector<CStr> candidates;
    candidates.push_back(key);
    CStr last = key;
    // For "/s/a/b" with base "/s" the candidates are "/s/a/b", "/s/a" and "/s": the base itself is
    // included because only a shorter parent ends the walk. Just the lengths are compared, so the
    // path has to lie under the base. Parents beyond the limit are not looked at.
    for (int i = 0; i < kMaxExcludedParents; ++i) {
        last = GetParentDirectory2(last, '/');
        if (last.GetLength() < baseLength) {
            break;
        }
        candidates.push_back(last);
    }
    return WithRetry("SyncDB::IsFileOrDirectoryExcludedRecursive", [&] {
        // Held across the loop, so that other threads sharing this object cannot change the
        // exclusions between two lookups.
        VAutoMutex lock(this);
        for (const CStr& candidate : candidates) {
            if (HasRow(kIsExcluded, candidate)) {
                return true;
            }
        }
        return false;
    });
}

void SyncDB::CleanupFileAndDirectoryExclusions(const char* path)
{
    // Works like CleanupFileAndDirectoryFiles but against the exclusions job id, which is counted
    // separately. Exclusions that still apply must have been stamped again in this run before it
    // is called.
    const Scope scope = DirectoryScope(path);
    WithRetry("SyncDB::CleanupFileAndDirectoryExclusions", [&] {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kCleanupExclusions));
        BindScope(statement, scope);
        statement.Bind("@jobid", static_cast<int>(m_ExclusionsJobId));
        statement.Step();
    });
}

// ---------------------------------------------------------------------------------------------
// Job ids

void SyncDB::NextFilesJobId()
{
    // The member is assigned only after the read has succeeded; if the retries run out, the
    // previous id stays in force.
    m_FilesJobId = WithRetry("SyncDB::NextFilesJobId", [&] { return ReadNextJobId(kNextFilesJobId); });
}

void SyncDB::NextFileExclusionsJobId()
{
    m_ExclusionsJobId =
        WithRetry("SyncDB::NextFileExclusionsJobId", [&] { return ReadNextJobId(kNextExclusionsJobId); });
}

// Belongs at the start of a run, before anything is stamped, because the cleanups delete whatever
// does not carry the ids chosen here.
void SyncDB::SetJobIds()
{
    NextFileExclusionsJobId();
    NextFilesJobId();
}

// ---------------------------------------------------------------------------------------------
// The meta table

void SyncDB::AddOrUpdateMeta(const char* name, const char* value)
{
    // Names are bound as given, without normalizing, and the column has SQLite's default BINARY
    // collation, so letter case matters.
    WithRetry("SyncDB::AddOrUpdateMeta", [&] {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kAddOrUpdateMeta));
        statement.Bind("@name", name);
        statement.Bind("@value", value);
        statement.Step();
    });
}

CStr SyncDB::GetMeta(const char* name)
{
    // A missing name gives an empty string, the same as a stored empty value.
    return WithRetry("SyncDB::GetMeta", [&] {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kGetMeta));
        statement.Bind("@name", name);
        CStr value;
        if (statement.Step()) {
            value = statement.GetStringColumn(0, "");
        }
        return value;
    });
}

void SyncDB::DeleteMeta(const char* name)
{
    WithRetry("SyncDB::DeleteMeta", [&] {
        VAutoMutex lock(this);
        SqlStatement statement(GetStatement(kDeleteMeta));
        statement.Bind("@name", name);
        statement.Step();
    });
}

// ---------------------------------------------------------------------------------------------
// Whole database

void SyncDB::DeleteAll()
{
    // Removes the rows but keeps tables and user_version, so the database remains usable without a
    // new layout. A retry repeats all four deletes, which does no harm on tables already emptied.
    // The meta rows go too, so a mark such as DELETE_ASAP must be written afterwards.
    WithRetry("SyncDB::DeleteAll", [&] {
        VAutoMutex lock(this);
        VELMOR_DEBUG_PRINT(3, "Sync: Clearing DB");
        Exec("delete from files; delete from filesinprogress; delete from meta; delete from filesexcluded;");
    });
}

// Only the begin itself is retried. The work up to the commit is not replayed by this pair.
void SyncDB::BeginTransactionWithRetry()
{
    WithRetry("SyncDB::BeginTransactionWithRetry", [&] { BeginTransaction(); });
}

void SyncDB::CommitTransactionWithRetry()
{
    // Repeats the commit alone, relying on SQLite keeping the transaction open when a commit is
    // turned away as busy.
    WithRetry("SyncDB::CommitTransactionWithRetry", [&] { CommitTransaction(); });
}
