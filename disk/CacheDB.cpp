// The cache database of an online disk: schema, statements and the handling of a damaged file.
#include "CacheDB.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "CVException.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"
#include "VelmorTime.h"

namespace {

// Each number is the position of its text in kStatements, and RegisterSQLStatements registers the
// texts by that position. A new statement therefore goes at the same place in both lists, best at
// the end: one inserted in the middle of only one of them would make each later number run its
// neighbour's SQL.
enum CacheStatement {
    kBegin = 0,
    kCommit = 1,
    kRollback = 2,
    kGetCacheEntry = 3,
    kUpdateEntryCheckTime = 4,
    kInsertCacheEntry = 5,
    kAddUpdateDirectoryEntry = 6,
    kGetCacheIDFromPath = 7,
    kDeleteCacheEntry = 8,
    kGetDirectoryEntry = 9,
    kGetDirectoryListing = 10,
    kMarkCacheEntryDirty = 11,
    kUpdateDirectoryEntry = 12,
    kUpdateDirectoryEntryModifiedTime = 13,
    kRemoveDirectoryEntry = 14,
    kRemoveDirectoryEntries = 15,
    kUpdateCacheEntry = 16,
    kGetCacheEntriesByType = 17,
    kGetTotalSizeByType = 18,
    kUpdateCacheEntryPath = 19,
    kRenamePath = 20,
    kRemoveCacheEntriesByType = 21,
    kRemoveAllDirectoryEntries = 22,
    kAddUpdateKeyValue = 23,
    kGetKeyValue = 24,
    kGetDirtyCacheEntries = 25,
    kGetQueuedOperations = 26,
    kAddQueuedOperation = 27,
    kDeleteQueuedOperation = 28,
    kExpireCacheEntriesByType = 29,
    kGetCacheEntryByID = 30,
    kGetCacheEntriesUnderPath = 31,
    kUpdateQueuedOperationAttributes = 32,
    kGetPendingReplaces = 33,
    kAddPendingReplace = 34,
    kDeletePendingReplace = 35,
    kGetHeldUploads = 36,
    kPutHeldUpload = 37,
    kDeleteHeldUpload = 38,
    kMoveHeldUpload = 39,
    kUpdateHeldUploadAttributes = 40,
    kGetKeyValuesWithPrefix = 41,
    kDeleteKeyValue = 42,
};

// Parameters are bound by name, so their order in the text is free, but result columns are read by
// position: the cacheentries selects share one column order because ReadCacheEntry reads them all,
// and the two direntries selects share another for ReadDirectoryEntry. A column added to one of
// them must be added to its siblings at the same place. The "or replace" forms lean on the unique
// indexes of the schema: a row that already holds the new key is deleted instead of the statement
// failing.
const char* const kStatements[] = {
    "BEGIN;",
    "COMMIT;",
    "ROLLBACK;",
    "select cacheid, path, type, lastcheck, etag, size, dirty from cacheentries where path = @path;",
    "update cacheentries set lastcheck = @lastcheck where cacheid = @cacheid;",
    "insert into cacheentries (path, type, lastcheck, etag, size, dirty) values (@path, @type, @lastcheck, @etag, "
    "@size, @dirty);",
    "insert or replace into direntries (parentid, filename, size, blksize, modtime, isdir, attributes, marker) values "
    "(@parentid, @filename, @size, @blksize, @modtime, @isdir, @attributes, @marker);",
    "select cacheid from cacheentries where path = @path",
    "delete from cacheentries where cacheid = @cacheid;",
    "select filename, size, blksize, modtime, isdir, attributes, marker from direntries where parentid = @cacheid and "
    "filename = @filename;",
    "select filename, size, blksize, modtime, isdir, attributes, marker from direntries where parentid = @cacheid "
    "order by filename;",
    "update cacheentries set dirty=@dirty where cacheid = @cacheid;",
    "update direntries set size=@size, blksize=@blksize, modtime=@modtime, isdir=@isdir, attributes=@attributes, "
    "marker=@marker where parentid=@cacheid and filename=@filename;",
    "update direntries set modtime=@modtime where parentid=@cacheid and filename=@filename;",
    "delete from direntries where parentid=@cacheid and filename=@filename;",
    "delete from direntries where parentid = @cacheid;",
    "update cacheentries set path = @path, type = @type, lastcheck = @lastcheck, etag = @etag, size = @size, dirty = "
    "@dirty where cacheid = @cacheid;",
    "select cacheid, path, type, lastcheck, etag, size, dirty from cacheentries where type = @type;",
    "select sum(size) as size from cacheentries where type = @type;",
    "update OR REPLACE cacheentries set path = @newpath where path = @oldpath;",
    "update OR REPLACE cacheentries set path = @newpath || substr(path, length(@oldpath) + 1) where path glob "
    "@globpath;",
    "delete from cacheentries where type = @type;",
    "delete from direntries;",
    "insert or replace into keyvalues (key, value) values (@key, @value);",
    "select value from keyvalues where key = @key;",
    "select cacheid, path, type, lastcheck, etag, size, dirty from cacheentries where type = @type and dirty=1;",
    "select operationid, optype, path, srcpath, filesize, attributes, attrset from queuedoperations order by "
    "operationid asc;",
    "insert into queuedoperations (optype, path, srcpath, filesize, attributes, attrset) values (@optype, @path, "
    "@srcpath, @filesize, @attributes, @attrset);",
    "delete from queuedoperations where operationid=@operationid;",
    "update cacheentries set lastcheck=0 where type = @type;",
    "select cacheid, path, type, lastcheck, etag, size, dirty from cacheentries where cacheid = @cacheid;",
    "select cacheid, path, type, lastcheck, etag, size, dirty from cacheentries where path glob @globpath and type = "
    "@type;",
    "update queuedoperations set attributes=@attributes, attrset=@attrset where operationid=@operationid;",
    "select replaceid, path, oldmarker, newmarker from pendingreplaces order by replaceid asc;",
    "insert into pendingreplaces (path, oldmarker, newmarker) values (@path, @oldmarker, @newmarker);",
    "delete from pendingreplaces where replaceid=@replaceid;",
    "select path, copypath, filesize, modtime, attributes, attrset from helduploads order by path;",
    "insert or replace into helduploads (path, copypath, filesize, modtime, attributes, attrset) values (@path, "
    "@copypath, @filesize, @modtime, @attributes, @attrset);",
    "delete from helduploads where path=@path;",
    "update or replace helduploads set path=@newpath where path=@oldpath;",
    "update helduploads set attributes=@attributes, attrset=@attrset where path=@path;",
    "select key, value from keyvalues where substr(key, 1, length(@prefix)) = @prefix order by key;",
    "delete from keyvalues where key = @key;",
};

// IF NOT EXISTS lets the script run on a database that already has its tables. For the same reason
// a column added here does not reach an existing table; that needs a migration of its own. No
// foreign key ties direntries.parentid to cacheentries.cacheid, so the code has to delete the
// children of an entry itself. Listings hang on the id and not on a path, which lets a directory
// be renamed without touching its direntries rows.
const char kSchema[] =
    "PRAGMA user_version = 1;"
    "CREATE TABLE IF NOT EXISTS cacheentries (cacheid integer PRIMARY KEY AUTOINCREMENT, path text not null COLLATE "
    "BINARY, type integer not null, lastcheck integer not null, etag text not null, size integer not null, dirty "
    "boolean not null);"
    "CREATE UNIQUE INDEX IF NOT EXISTS cacheentries_path ON cacheentries (path);"
    "CREATE INDEX IF NOT EXISTS cacheentries_cacheid_type ON cacheentries (cacheid,type);"
    "CREATE INDEX IF NOT EXISTS cacheentries_dirty ON cacheentries (dirty);"
    "CREATE TABLE IF NOT EXISTS direntries (parentid integer not null, filename text not null COLLATE BINARY, size "
    "integer not null, blksize integer not null, modtime integer not null, isdir boolean not null, attributes text, "
    "marker text);"
    "CREATE INDEX IF NOT EXISTS direntries_parentid ON direntries (parentid);"
    "CREATE UNIQUE INDEX IF NOT EXISTS direntries_filename ON direntries (parentid, filename);"
    "CREATE TABLE IF NOT EXISTS keyvalues (key text not null, value text);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keyvalues_key ON keyvalues (key);"
    "CREATE TABLE IF NOT EXISTS queuedoperations (operationid integer PRIMARY KEY AUTOINCREMENT, optype integer not "
    "null, path text, srcpath text, filesize integer, attributes text, attrset boolean);"
    "CREATE INDEX IF NOT EXISTS queuedoperations_operationsid ON queuedoperations (operationid);"
    // A replace of a file by a new version of this client, from before its new pointer is
    // written until its old pointer is gone: the markers of both versions.
    "CREATE TABLE IF NOT EXISTS pendingreplaces (replaceid integer PRIMARY KEY AUTOINCREMENT, path text not null, "
    "oldmarker text not null, newmarker text not null);"
    // A file whose upload was given up for good: it stays on the drive at its path, its content
    // read from the copy in the failed-uploads folder, until it is written, moved or deleted.
    "CREATE TABLE IF NOT EXISTS helduploads (path text not null COLLATE BINARY, copypath text not null, filesize "
    "integer not null, modtime integer not null, attributes text, attrset boolean not null);"
    "CREATE UNIQUE INDEX IF NOT EXISTS helduploads_path ON helduploads (path);";

// Binds a string's bytes exactly (NULs included); an empty string binds an empty text.
void BindBytes(SqlStatement& statement, const char* name, const CStr& text)
{
    // SQLite binds NULL when it is given a null pointer, and the etag column is declared not null,
    // so an empty string passes a real pointer with length 0 instead.
    statement.BindBlob(name, text.GetLength() > 0 ? text.GetString() : "", static_cast<int>(text.GetLength()));
}

// Reads a column bound with BindBytes; NULL or empty gives an empty string.
void ReadBytes(SqlStatement& statement, int column, CStr& out)
{
    // CoreAddChars appends, and the target may belong to a pooled object that was used before, so
    // the old bytes have to go first.
    out.Empty();
    // The pointer is fetched before the length, the order SQLite advises, because asking for the
    // content can convert the column and change its length.
    const char* data = static_cast<const char*>(statement.GetBlobPointer(column, nullptr));
    const int length = statement.GetBlobLength(column, 0);
    if (data != nullptr && length > 0) {
        out.CoreAddChars(data, static_cast<unsigned>(length));
    }
}

// Runs `body` inside BEGIN/COMMIT; a failure inside rolls back and is thrown on.
template <typename Body> void InTransaction(BaseDB& db, Body body)
{
    // SQLite refuses a BEGIN inside an open transaction, so a body calls helpers that open none,
    // such as RemoveCacheEntryRows or AddUpdateDirectoryEntry, and not RemoveCacheEntry.
    // Statements declared in the body end with it, before the COMMIT.
    db.BeginTransaction();
    try {
        body();
        // The commit stands inside the try block, so a commit that fails is rolled back too and
        // does not leave the transaction open for the next caller.
        db.CommitTransaction();
    } catch (CVException& e) {
        db.RollbackTransaction();
        CV_RETHROW(e);
    }
}

}  // namespace

// An interval of -1 means the entry does not age. Otherwise it expires only once the interval has
// fully passed: checked at 1000 with an interval of 60, it is still good at 1060 and expired at
// 1061. A check time of 0, which the Expire methods write, makes an entry expired for any ordinary
// interval.
bool CacheEntry::Expired(int64_t interval) const
{
    if (interval == -1) {
        return false;
    }
    return Now() > lastCheckTime + interval;
}

// Fills the object completely, so a reused one keeps nothing of its earlier operation. Null paths
// become empty strings. Null attributes and empty attributes are different things: the first
// clears attributesSet, the second sets it with no bytes. The id stays 0 until AddQueuedOperation
// stores the row; SQLite's automatic ids start at 1, so 0 cannot be mistaken for a stored
// operation.
void QueuedOperation::Init(OperationType type, const char* newPath, const char* newSrcpath, int64_t size,
                           const CStr* newAttributes)
{
    operationID = 0;
    operationType = type;
    path = newPath != nullptr ? newPath : "";
    srcpath = newSrcpath != nullptr ? newSrcpath : "";
    fileSize = size;
    if (newAttributes != nullptr) {
        attributes = *newAttributes;
        attributesSet = true;
    } else {
        attributes.Empty();
        attributesSet = false;
    }
    inProgress = false;
}

// The durable flag is only kept here; SetDatabasePragmas turns it into the synchronous setting.
CacheDB::CacheDB(bool durable) : m_EntryPool(20, 25), m_Durable(durable) {}

CacheDB::~CacheDB() = default;

void CacheDB::SetDatabasePragmas()
{
    CStr script;
    // With WAL, NORMAL keeps the database consistent through a power failure, though the last
    // commits may be lost; OFF leaves the flushing to the system, so a power failure can damage
    // the file. A crash of the process alone loses no committed data in either mode.
    script.Format("PRAGMA legacy_file_format = OFF ;\tPRAGMA page_size = 4096 ;\tPRAGMA cache_size = "
                  "4000;\tPRAGMA synchronous = %s;\tPRAGMA locking_mode = EXCLUSIVE;\tPRAGMA journal_mode = WAL;",
                  m_Durable ? "NORMAL" : "OFF");
    // The result is not checked: a pragma this SQLite does not know changes nothing.
    try {
        Exec(script);
    } catch (const CVException& e) {
        VELMOR_DEBUG_PRINT(3, "CacheDB pragmas: %s", e.errorDetails.GetString());
    }
}

// Runs the whole schema script. Damage reported by SQLite goes through HandleSqliteError, which
// removes the files and gives the exception that asks for a restart; other errors are passed on
// unchanged.
void CacheDB::CreateDatabaseTables()
{
    try {
        Exec(kSchema);
    } catch (CVException& e) {
        const int code = GetLastErrorCode();
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
            // A file damaged in its first page fails here rather than in a statement; it is
            // removed all the same so that the next start can build a new one.
            throw HandleSqliteError("CreateDatabaseTables");
        }
        CV_RETHROW(e);
    }
}

// SQLite can compile these texts only against tables that exist, so the schema has to be in place
// before they are prepared.
void CacheDB::RegisterSQLStatements()
{
    for (int i = 0; i < static_cast<int>(sizeof(kStatements) / sizeof(kStatements[0])); ++i) {
        RegisterSQL(i, kStatements[i]);
    }
}

// Takes the database away from its path so that a later open starts with a new one. On Unix the
// connection that is still open keeps working on the removed file, so this object does not move to
// a new database by itself; that is why the error asks for a restart. The rename also replaces a
// .corrupt file left from before.
void CacheDB::RemoveDamagedFiles()
{
    CStr moved;
    moved.Format("%s.corrupt", m_Path.GetString());
    if (rename(m_Path, moved) == 0) {
        unlink(moved);
    } else {
        VELMOR_DEBUG_PRINT(1, "Could not move the damaged cache database %s aside", m_Path.GetString());
    }
    // A write-ahead log left beside the path would be replayed into the new database.
    const char* const sideFiles[] = {"-wal", "-shm"};
    for (const char* side : sideFiles) {
        CStr sidePath(m_Path);
        sidePath += side;
        unlink(sidePath);
    }
}

// Turns SQLite's last error into an exception and returns it for the caller to throw. It has to
// run before any other call on the connection, since the code and message are those of the latest
// one: a ROLLBACK by InTransaction would replace them. Corruption has the side effect of deleting
// the database files; a failure to open and other errors leave them alone.
CVException CacheDB::HandleSqliteError(const char* name)
{
    const int code = GetLastErrorCode();
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
        RemoveDamagedFiles();
        return CreateCVException(xDatabaseCorrupt,
                                 "The cache database has been detected as corrupt.  Please restart Corvane to rebuild "
                                 "the database. (%s, %d)",
                                 "xDatabaseCorrupt", __FILE__, __LINE__, "", name, code);
    }
    if (code == SQLITE_CANTOPEN) {
        return CVException(xDatabaseCantOpen, __FILE__, __LINE__, "", "xDatabaseCantOpen", nullptr, name);
    }
    return CreateCVException(xDatabaseFailure, "%s DB error (%d): %s", "xDatabaseFailure", __FILE__, __LINE__, "", name,
                             code, GetLastErrorMsg());
}

// True means a row is ready to be read, false that the statement has finished; a change gives
// false on its first step. The methods here step through this function so that corruption found in
// the middle of a query also leads to the removal of the files. The name only serves the error
// text.
bool CacheDB::StepWithErrorHandling(SqlStatement& statement, const char* name)
{
    try {
        return statement.Step();
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, name);
        throw HandleSqliteError(name);
    }
}

// Expects the statement to stand on a row with the seven columns in the shared order. The entry
// comes from the pool and may have been used before, so all seven values are written. It belongs
// to the caller, who gives it back with ReleaseCacheEntry.
CacheEntry* CacheDB::ReadCacheEntry(SqlStatement& statement)
{
    CacheEntry* entry = m_EntryPool.Get();
    entry->cacheID = statement.GetInt64Column(0, 0);
    entry->path = statement.GetStringColumn(1, "");
    entry->type = static_cast<CacheEntryType>(statement.GetIntColumn(2, 0));
    entry->lastCheckTime = statement.GetIntColumn(3, 0);
    ReadBytes(statement, 4, entry->etag);
    entry->size = statement.GetInt64Column(5, 0);
    entry->dirty = statement.GetIntColumn(6, 0) == 1;
    return entry;
}

// Collects the remaining rows of a statement. The list is created at the first row, so no match
// gives null and not an empty list; DeleteCacheEntryList accepts both. If a later step fails, the
// entries read so far go back to the pool before the exception leaves. The caller holds the lock.
CacheEntryList* CacheDB::ReadCacheEntryList(SqlStatement& statement, const char* name)
{
    CacheEntryList* list = nullptr;
    try {
        while (StepWithErrorHandling(statement, name)) {
            if (list == nullptr) {
                list = new CacheEntryList(false, 16, 50);
            }
            list->Append(ReadCacheEntry(statement));
        }
    } catch (...) {
        DeleteCacheEntryList(list);
        throw;
    }
    return list;
}

// Gives null when the path is not cached. The match is exact and case-sensitive, as the column is
// compared as BINARY.
CacheEntry* CacheDB::GetCacheEntry(const char* path)
{
    // The lock is declared before the statement and so is released after the statement has ended;
    // the methods below keep this order. Several of them call one another with the lock held, so
    // the mutex must let its owning thread enter again.
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kGetCacheEntry));
    statement.Bind("@path", path);
    return StepWithErrorHandling(statement, "GetCacheEntry") ? ReadCacheEntry(statement) : nullptr;
}

CacheEntry* CacheDB::GetCacheEntryByID(int64_t cacheID)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kGetCacheEntryByID));
    statement.Bind("@cacheid", static_cast<long>(cacheID));
    return StepWithErrorHandling(statement, "GetCacheEntryByID") ? ReadCacheEntry(statement) : nullptr;
}

// Hands over one entry at a time without building a list. Each entry passes to the callback, also
// the one for which it returns false to stop, because nothing here releases it. The callback runs
// with the lock held and the query still open, so other threads wait for the database until it
// returns.
void CacheDB::GetCacheEntriesByType(CacheEntryType type, CacheEntryCallback callback, void* context)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kGetCacheEntriesByType));
    statement.Bind("@type", static_cast<int>(type));
    while (StepWithErrorHandling(statement, "GetEntriesByType")) {
        if (!callback(ReadCacheEntry(statement), context)) {
            break;
        }
    }
}

CacheEntryList* CacheDB::GetCacheEntriesByType(CacheEntryType type)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kGetCacheEntriesByType));
    statement.Bind("@type", static_cast<int>(type));
    return ReadCacheEntryList(statement, "GetEntriesByType");
}

CacheEntryList* CacheDB::GetDirtyCacheEntries(CacheEntryType type)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kGetDirtyCacheEntries));
    statement.Bind("@type", static_cast<int>(type));
    return ReadCacheEntryList(statement, "GetEntriesByType");
}

// Makes a path match itself literally in a GLOB pattern: a[1]* becomes a[[]1][*]. A closing
// bracket needs no class because it has no meaning outside one. Null gives an empty string.
CStr CacheDB::EscapeGlob(const char* path)
{
    CStr out;
    for (const char* p = path != nullptr ? path : ""; *p != '\0'; ++p) {
        if (*p == '*' || *p == '?' || *p == '[') {
            // GLOB has no escape character; a one-character class matches the character itself.
            out.AddChar('[');
            out.AddChar(*p);
            out.AddChar(']');
        } else {
            out.AddChar(*p);
        }
    }
    return out;
}

CacheEntryList* CacheDB::GetCacheEntriesUnderPath(const char* path, CacheEntryType type)
{
    VAutoMutex lock(this);
    CStr pattern = EscapeGlob(path);
    pattern += "/*";
    SqlStatement statement(GetStatement(kGetCacheEntriesUnderPath));
    statement.Bind("@globpath", pattern.GetString());
    statement.Bind("@type", static_cast<int>(type));
    return ReadCacheEntryList(statement, "GetEntriesByType");
}

// An aggregate query gives one row even when no entry matches; its sum is then NULL, for which the
// column read is given 0 as default.
int64_t CacheDB::GetTotalSizeByType(CacheEntryType type)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kGetTotalSizeByType));
    statement.Bind("@type", static_cast<int>(type));
    if (!StepWithErrorHandling(statement, "GetTotalSizeByType")) {
        return 0;
    }
    return statement.GetInt64Column(0, 0);
}

// The object goes back to the pool and may be handed out again, so the pointer must not be used
// afterwards. Null is accepted, which lets the callers release without a test.
void CacheDB::ReleaseCacheEntry(CacheEntry* entry)
{
    if (entry != nullptr) {
        m_EntryPool.Release(entry);
    }
}

// Releases the entries one by one before the list is deleted, because they belong to the pool and
// not to the list.
void CacheDB::DeleteCacheEntryList(CacheEntryList* list)
{
    if (list == nullptr) {
        return;
    }
    for (int i = 0; i < list->Count(); ++i) {
        ReleaseCacheEntry(list->GetAt(i));
    }
    delete list;
}

// Changes the check time alone, leaving etag, size and dirty flag as they are. An id that no
// longer exists changes no row and is not an error.
void CacheDB::UpdateEntryCheckTime(int64_t cacheID, int64_t time)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kUpdateEntryCheckTime));
    statement.Bind("@lastcheck", static_cast<int>(time));
    statement.Bind("@cacheid", static_cast<long>(cacheID));
    StepWithErrorHandling(statement, "UpdateEntryCheckTime");
}

// Moves one entry and nothing below it; RenamePath does the rest for a directory. An entry already
// at the new path is replaced. The id stays the same, so a listing keeps its rows in direntries.
void CacheDB::UpdateCacheEntryPath(const char* oldPath, const char* newPath)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kUpdateCacheEntryPath));
    statement.Bind("@newpath", newPath);
    statement.Bind("@oldpath", oldPath);
    StepWithErrorHandling(statement, "UpdateCacheEntryPath");
}

// Stores a new clean entry and returns its id. The path must not be cached yet: this is a plain
// insert, and the unique index on path makes a second one fail and roll back. Use ReplaceFileEntry
// to put a file over an existing path.
int64_t CacheDB::AddFile(const char* path, CacheEntryType type, int64_t time, const CStr* etag, int64_t size)
{
    VAutoMutex lock(this);
    int64_t cacheID = 0;
    InTransaction(*this, [&] {
        SqlStatement statement(GetStatement(kInsertCacheEntry));
        statement.Bind("@path", path);
        statement.Bind("@type", static_cast<int>(type));
        statement.Bind("@lastcheck", static_cast<int>(time));
        BindBytes(statement, "@etag", etag != nullptr ? *etag : CStr());
        statement.Bind("@size", static_cast<long>(size));
        statement.Bind("@dirty", 0);
        StepWithErrorHandling(statement, "AddFile Insert CE");
        // SQLite keeps one last row id for the whole connection, so it is read under the same lock
        // as the insert; otherwise another thread's insert could come between.
        cacheID = GetLastInsertedRowID();
    });
    return cacheID;
}

// Replaces the whole cached listing of a directory and returns its new id, so ids held from the
// earlier listing are no longer valid. The new entry and its children are written in one
// transaction, so no partly filled listing is stored. A null list stores the directory as an entry
// without children. The list stays with the caller.
int64_t CacheDB::AddDirectoryList(const char* path, const CStr* etag, DirectoryList* list)
{
    VAutoMutex lock(this);
    // The unique index on path would refuse the insert while the old entry exists. The removal
    // opens its own transaction and so has to finish before the one below begins.
    RemoveCacheEntry(path);
    int64_t cacheID = 0;
    InTransaction(*this, [&] {
        {
            const CStr etagText = etag != nullptr ? *etag : CStr();
            SqlStatement statement(GetStatement(kInsertCacheEntry));
            statement.Bind("@path", path);
            statement.Bind("@type", static_cast<int>(CacheEntryDirectoryList));
            statement.Bind("@lastcheck", static_cast<int>(Now()));
            BindBytes(statement, "@etag", etagText);
            statement.Bind("@size", 0L);
            statement.Bind("@dirty", 0);
            StepWithErrorHandling(statement, "AddDirectoryList Insert CE");
            cacheID = GetLastInsertedRowID();
        }
        if (list != nullptr) {
            // The children need the id of the parent row, so they can only follow its insert.
            for (DirectoryEntry* entry = list->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
                AddUpdateDirectoryEntry(cacheID, entry);
            }
        }
    });
    return cacheID;
}

// Deletes an entry together with its listing. It takes no lock and opens no transaction: callers
// do both, so that a failure between the two deletes cannot leave children without a parent. For a
// file entry the second delete simply finds no rows.
void CacheDB::RemoveCacheEntryRows(int64_t cacheID)
{
    {
        SqlStatement statement(GetStatement(kDeleteCacheEntry));
        statement.Bind("@cacheid", static_cast<long>(cacheID));
        StepWithErrorHandling(statement, "RemoveCacheEntry");
    }
    SqlStatement statement(GetStatement(kRemoveDirectoryEntries));
    statement.Bind("@cacheid", static_cast<long>(cacheID));
    StepWithErrorHandling(statement, "RemoveCacheEntry");
}

void CacheDB::RemoveCacheEntry(int64_t cacheID)
{
    VAutoMutex lock(this);
    VELMOR_DEBUG_PRINT(5, "RemoveCacheEntry: cacheID=%ld", static_cast<long>(cacheID));
    InTransaction(*this, [&] { RemoveCacheEntryRows(cacheID); });
}

void CacheDB::RemoveCacheEntry(const char* path)
{
    VAutoMutex lock(this);
    VELMOR_DEBUG_PRINT(5, "RemoveCacheEntry: %s", path);
    InTransaction(*this, [&] {
        int64_t cacheID = 0;
        {
            SqlStatement statement(GetStatement(kGetCacheIDFromPath));
            statement.Bind("@path", path);
            // The return leaves only the lambda: for a path that is not cached the empty
            // transaction is committed and the call ends without an error.
            if (!StepWithErrorHandling(statement, "RemoveCacheEntry")) {
                return;
            }
            cacheID = statement.GetInt64Column(0, 0);
        }
        RemoveCacheEntryRows(cacheID);
    });
}

// Makes the entry cacheID the one file cached at the path. If a different entry held that path, it
// is removed from the database and returned, so that the caller can deal with what it stood for
// and then release it; otherwise the result is null. oldSize receives the size the entry had
// before, for accounts of the cache's total: an entry going from 100 to 250 bytes gives 100.
// Removal and update share a transaction, so a failure leaves both rows as they were.
CacheEntry* CacheDB::ReplaceFileEntry(const char* path, int64_t cacheID, const CStr* etag, int64_t size,
                                      CacheEntryType type, int64_t& oldSize)
{
    VAutoMutex lock(this);
    CacheEntry* displaced = nullptr;
    try {
        InTransaction(*this, [&] {
            displaced = GetCacheEntry(path);
            // The old row must go before the update, or the unique index on path would refuse it.
            // If the path already belongs to cacheID itself, nothing is displaced and the row is
            // only updated in place.
            if (displaced != nullptr && displaced->cacheID != cacheID) {
                RemoveCacheEntryRows(displaced->cacheID);
            } else {
                ReleaseCacheEntry(displaced);
                displaced = nullptr;
            }
            CacheEntry* current = GetCacheEntryByID(cacheID);
            // The size has to be read before the update overwrites it. An id without a row gives
            // 0, and the update then changes nothing.
            oldSize = current != nullptr ? current->size : 0;
            ReleaseCacheEntry(current);

            SqlStatement statement(GetStatement(kUpdateCacheEntry));
            statement.Bind("@path", path);
            statement.Bind("@type", static_cast<int>(type));
            statement.Bind("@lastcheck", static_cast<int>(Now()));
            const CStr etagText = etag != nullptr ? *etag : CStr();
            BindBytes(statement, "@etag", etagText);
            statement.Bind("@size", static_cast<long>(size));
            statement.Bind("@dirty", 0);
            statement.Bind("@cacheid", static_cast<long>(cacheID));
            StepWithErrorHandling(statement, "ReplaceFileEntry Update CE");
        });
    } catch (...) {
        // The rollback has put the row back into the database, so the object is of no use to the
        // caller, who gets the exception instead.
        ReleaseCacheEntry(displaced);
        throw;
    }
    return displaced;
}

// Writes all fields of the entry to the row with its cacheID, so it should be filled from a fresh
// read: fields changed by others since then are overwritten. A path that belongs to a different
// entry makes the unique index refuse the update. The entry stays with the caller.
void CacheDB::UpdateCacheEntry(CacheEntry* entry)
{
    VAutoMutex lock(this);
    InTransaction(*this, [&] {
        SqlStatement statement(GetStatement(kUpdateCacheEntry));
        statement.Bind("@path", entry->path.GetString());
        statement.Bind("@type", static_cast<int>(entry->type));
        statement.Bind("@lastcheck", static_cast<int>(entry->lastCheckTime));
        BindBytes(statement, "@etag", entry->etag);
        statement.Bind("@size", static_cast<long>(entry->size));
        statement.Bind("@dirty", entry->dirty ? 1 : 0);
        statement.Bind("@cacheid", static_cast<long>(entry->cacheID));
        StepWithErrorHandling(statement, "UpdateCacheEntry Update CE");
    });
}

// Moves the entries below a directory at every depth, but not the directory's own entry, which
// UpdateCacheEntryPath moves. The SQL swaps the prefix: from /a/b to /c, the old prefix /a/b/ has
// 5 characters, so /a/b/x.txt keeps its text from the sixth on and becomes /c/x.txt. An entry
// already at a new path is replaced.
void CacheDB::RenamePath(const char* oldPath, const char* newPath)
{
    VAutoMutex lock(this);
    CStr oldPrefix(oldPath);
    oldPrefix += "/";
    CStr newPrefix(newPath);
    newPrefix += "/";
    // Only the GLOB pattern is escaped. The two prefixes are used as plain text by length and
    // concatenation, where added brackets would shift the cut and end up in the stored paths.
    CStr pattern = EscapeGlob(oldPath);
    pattern += "/*";
    InTransaction(*this, [&] {
        SqlStatement statement(GetStatement(kRenamePath));
        statement.Bind("@oldpath", oldPrefix.GetString());
        statement.Bind("@newpath", newPrefix.GetString());
        statement.Bind("@globpath", pattern.GetString());
        StepWithErrorHandling(statement, "RenamePath Update CE");
    });
}

// Sets or clears the flag that GetDirtyCacheEntries selects by. ReplaceFileEntry clears it too, as
// it stores the entry as clean.
void CacheDB::MarkCacheEntryDirty(int64_t cacheID, bool dirty)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kMarkCacheEntryDirty));
    statement.Bind("@dirty", dirty ? 1 : 0);
    statement.Bind("@cacheid", static_cast<long>(cacheID));
    StepWithErrorHandling(statement, "MarkCacheEntryDirty");
}

void CacheDB::RemoveCacheEntriesByType(CacheEntryType type)
{
    VAutoMutex lock(this);
    {
        SqlStatement statement(GetStatement(kRemoveCacheEntriesByType));
        statement.Bind("@type", static_cast<int>(type));
        StepWithErrorHandling(statement, "RemoveCacheEntriesByType");
    }
    // Children in direntries belong to directory listings, so once all listings are gone the whole
    // table can be emptied with one statement instead of one delete for each parent.
    if (type == CacheEntryDirectoryList) {
        SqlStatement statement(GetStatement(kRemoveAllDirectoryEntries));
        StepWithErrorHandling(statement, "RemoveCacheEntriesByType");
    }
}

// Keeps the entries with their etags and contents and only sets their check time to 0, so the next
// Expired test asks for a new check. With an interval of -1 they still count as current.
void CacheDB::ExpireCacheEntriesByType(CacheEntryType type)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kExpireCacheEntriesByType));
    statement.Bind("@type", static_cast<int>(type));
    StepWithErrorHandling(statement, "ExpireCacheEntriesByType");
}

// Does nothing if the path is not cached or holds an entry of another type. The lock is held over
// the read and the update, so the entry cannot change between them.
void CacheDB::ExpireCacheEntryByType(const char* path, CacheEntryType type)
{
    VAutoMutex lock(this);
    CacheEntry* entry = GetCacheEntry(path);
    if (entry == nullptr) {
        return;
    }
    const bool matches = entry->type == type;
    // The id is copied out first because the entry may be reused as soon as it is released.
    const int64_t cacheID = entry->cacheID;
    ReleaseCacheEntry(entry);
    if (matches) {
        UpdateEntryCheckTime(cacheID, 0);
    }
}

// Builds a new entry, owned by the caller, from the current row. The table stores the bare name,
// so the full path is put together from parentPath, which must be the directory's present path
// without a trailing slash.
DirectoryEntry* CacheDB::ReadDirectoryEntry(SqlStatement& statement, const char* parentPath)
{
    const char* fileName = statement.GetStringColumn(0, "");
    const size_t parentLength = strlen(parentPath);
    // The path has to fit the buffer with its terminator: parent, slash and name may have 1023
    // characters together. With a parent of 5, a name of 1017 just fits and one of 1018 throws,
    // where snprintf would have cut it to the name of another file. The test comes before the
    // allocation, so nothing is left behind.
    if (strlen(fileName) + parentLength + 1 > 1023) {
        CV_THROW_FORMAT(xInvalidFilename, "File path too long: %s/%s", parentPath, fileName);
    }
    char path[1024];
    snprintf(path, sizeof(path), "%s/%s", parentPath, fileName);
    DirectoryEntry* entry = new DirectoryEntry();
    entry->SetFilename(path);
    entry->size = statement.GetInt64Column(1, 0);
    entry->blockSize = statement.GetIntColumn(2, 0);
    entry->modifiedTime = statement.GetIntColumn(3, 0);
    entry->isDirectory = statement.GetIntColumn(4, 0) == 1;
    ReadBytes(statement, 5, entry->attributes);
    const char* marker = statement.GetStringColumn(6, nullptr);
    // A NULL column leaves the marker of the new entry unset, which keeps it apart from one that
    // is stored as empty text.
    if (marker != nullptr) {
        entry->SetMarker(marker);
    }
    return entry;
}

DirectoryEntry* CacheDB::GetDatabaseDirectoryEntry(int64_t cacheID, const char* fileName, const char* parentPath)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kGetDirectoryEntry));
    statement.Bind("@cacheid", static_cast<long>(cacheID));
    statement.Bind("@filename", fileName);
    if (!StepWithErrorHandling(statement, "GetDatabaseDirectoryEntry")) {
        return nullptr;
    }
    return ReadDirectoryEntry(statement, parentPath);
}

// Returns a new list, ordered by name, that the caller owns. It is empty and not null when the id
// has no children, so an empty directory and an unknown id look the same. One row that cannot be
// read, such as a name that makes the path too long, fails the whole listing.
DirectoryList* CacheDB::GetDatabaseDirectoryListing(int64_t cacheID, const char* parentPath)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kGetDirectoryListing));
    statement.Bind("@cacheid", static_cast<long>(cacheID));
    DirectoryList* list = new DirectoryList();
    try {
        while (StepWithErrorHandling(statement, "GetDatabaseDirectoryListing")) {
            list->PutRear(ReadDirectoryEntry(statement, parentPath));
        }
    } catch (...) {
        DeleteDirectoryList(list);
        throw;
    }
    return list;
}

// Inserts the child or replaces it whole if the listing already has that name, by the unique index
// on parent and filename. Being a single statement it needs no transaction, so AddDirectoryList
// can call it inside its own.
void CacheDB::AddUpdateDirectoryEntry(int64_t cacheID, DirectoryEntry* entry)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kAddUpdateDirectoryEntry));
    statement.Bind("@parentid", static_cast<long>(cacheID));
    statement.Bind("@filename", entry->GetFileNameFromPath());
    statement.Bind("@size", static_cast<long>(entry->size));
    statement.Bind("@blksize", static_cast<int>(entry->blockSize));
    statement.Bind("@modtime", static_cast<int>(entry->modifiedTime));
    statement.Bind("@isdir", entry->isDirectory ? 1 : 0);
    BindBytes(statement, "@attributes", entry->attributes);
    statement.Bind("@marker", entry->GetMarker());
    StepWithErrorHandling(statement, "AddUpdateDirectoryEntry");
}

// Changes the time of one child and keeps its size, attributes and marker. A name that is not in
// the listing changes nothing.
void CacheDB::UpdateDirectoryEntryModifiedTime(int64_t cacheID, const char* fileName, int64_t time)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kUpdateDirectoryEntryModifiedTime));
    statement.Bind("@modtime", static_cast<int>(time));
    statement.Bind("@cacheid", static_cast<long>(cacheID));
    statement.Bind("@filename", fileName);
    StepWithErrorHandling(statement, "UpdateDirectoryEntryModifiedTime");
}

// Takes one child out of a listing. A cache entry stored for that child's own path is not touched;
// RemoveCacheEntry does that.
void CacheDB::RemoveDirectoryEntry(int64_t cacheID, const char* fileName)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kRemoveDirectoryEntry));
    statement.Bind("@cacheid", static_cast<long>(cacheID));
    statement.Bind("@filename", fileName);
    StepWithErrorHandling(statement, "RemoveDirectoryEntry");
}

void CacheDB::AddUpdateKeyValue(const char* key, const char* value)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kAddUpdateKeyValue));
    statement.Bind("@key", key);
    statement.Bind("@value", value);
    StepWithErrorHandling(statement, "AddUpdateKeyValue");
}

// False means that there is no such key, and value is then left untouched. A key stored with a
// NULL value gives true and an empty string.
bool CacheDB::GetKeyValue(const char* key, CStr& value)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kGetKeyValue));
    statement.Bind("@key", key);
    if (!StepWithErrorHandling(statement, "GetKeyValue")) {
        return false;
    }
    value = statement.GetStringColumn(0, "");
    return true;
}

// The prefix is compared as plain text with substr, so stars or brackets in it need no escaping,
// unlike the paths of the GLOB queries. The pairs come sorted by key and are empty when nothing
// matches.
std::vector<std::pair<CStr, CStr>> CacheDB::GetKeyValuesWithPrefix(const char* prefix)
{
    VAutoMutex lock(this);
    std::vector<std::pair<CStr, CStr>> values;
    SqlStatement statement(GetStatement(kGetKeyValuesWithPrefix));
    statement.Bind("@prefix", prefix);
    while (StepWithErrorHandling(statement, "GetKeyValuesWithPrefix")) {
        values.emplace_back(statement.GetStringColumn(0, ""), statement.GetStringColumn(1, ""));
    }
    return values;
}

void CacheDB::DeleteKeyValue(const char* key)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kDeleteKeyValue));
    statement.Bind("@key", key);
    StepWithErrorHandling(statement, "DeleteKeyValue");
}

// Appends the stored operations to the list, oldest first. The automatic ids only grow and are not
// reused after a delete, so their order is the order of queueing, which matters when one operation
// builds on the one before it. The objects come from the caller's pool and stay the caller's to
// release.
void CacheDB::GetQueuedOperations(QueuedOperationList* list, QueuedOperationPool* pool)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kGetQueuedOperations));
    while (StepWithErrorHandling(statement, "GetQueuedOperations")) {
        QueuedOperation* operation = pool->Get();
        operation->operationID = statement.GetInt64Column(0, 0);
        operation->operationType = static_cast<OperationType>(statement.GetIntColumn(1, 0));
        operation->path = statement.GetStringColumn(2, "");
        operation->srcpath = statement.GetStringColumn(3, "");
        operation->fileSize = statement.GetInt64Column(4, 0);
        ReadBytes(statement, 5, operation->attributes);
        operation->attributesSet = statement.GetIntColumn(6, 0) != 0;
        list->Append(operation);
    }
}

// Stores the operation and writes its new id into the object as well; DeleteQueuedOperation and
// UpdateQueuedOperationAttributes need this id later. The same object added twice becomes two
// rows.
int64_t CacheDB::AddQueuedOperation(QueuedOperation* operation)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kAddQueuedOperation));
    statement.Bind("@optype", static_cast<int>(operation->operationType));
    statement.Bind("@path", operation->path.GetString());
    statement.Bind("@srcpath", operation->srcpath.GetString());
    statement.Bind("@filesize", static_cast<long>(operation->fileSize));
    BindBytes(statement, "@attributes", operation->attributes);
    statement.Bind("@attrset", operation->attributesSet ? 1 : 0);
    StepWithErrorHandling(statement, "AddQueuedOperation");
    operation->operationID = GetLastInsertedRowID();
    return operation->operationID;
}

void CacheDB::DeleteQueuedOperation(int64_t operationID)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kDeleteQueuedOperation));
    statement.Bind("@operationid", static_cast<long>(operationID));
    StepWithErrorHandling(statement, "DeleteQueuedOperation");
}

// Changes the attributes of an operation that is already queued without losing its place in the
// order. Null attributes are stored as empty bytes; whether they count is told by attributesSet
// alone.
void CacheDB::UpdateQueuedOperationAttributes(int64_t operationID, const CStr* attributes, bool attributesSet)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kUpdateQueuedOperationAttributes));
    BindBytes(statement, "@attributes", attributes != nullptr ? *attributes : CStr());
    statement.Bind("@attrset", attributesSet ? 1 : 0);
    statement.Bind("@operationid", static_cast<long>(operationID));
    StepWithErrorHandling(statement, "UpdateQueuedOperationAttributes");
}

// Gives the unfinished replaces in the order in which they were recorded, so a row that outlived a
// stop of the program can be found by its markers.
std::vector<PendingReplace> CacheDB::GetPendingReplaces()
{
    VAutoMutex lock(this);
    std::vector<PendingReplace> replaces;
    SqlStatement statement(GetStatement(kGetPendingReplaces));
    while (StepWithErrorHandling(statement, "GetPendingReplaces")) {
        PendingReplace replace;
        replace.replaceID = statement.GetInt64Column(0, 0);
        replace.path = statement.GetStringColumn(1, "");
        replace.oldMarker = statement.GetStringColumn(2, "");
        replace.newMarker = statement.GetStringColumn(3, "");
        replaces.push_back(replace);
    }
    return replaces;
}

// Returns the id by which DeletePendingReplace removes the row once the replace is over. The path
// is not unique here, so several replaces of one file can be recorded at once, each with its own
// id.
int64_t CacheDB::AddPendingReplace(const char* path, const char* oldMarker, const char* newMarker)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kAddPendingReplace));
    statement.Bind("@path", path);
    statement.Bind("@oldmarker", oldMarker);
    statement.Bind("@newmarker", newMarker);
    StepWithErrorHandling(statement, "AddPendingReplace");
    return GetLastInsertedRowID();
}

void CacheDB::DeletePendingReplace(int64_t replaceID)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(kDeletePendingReplace));
    statement.Bind("@replaceid", static_cast<long>(replaceID));
    StepWithErrorHandling(statement, "DeletePendingReplace");
}

// Every statement on the helduploads table runs the same way: its values bound, then stepped
// under the database's lock until it has no more rows (a change has none), a failure leaving as
// the CVException that StepWithErrorHandling makes of it under the statement's name.
template <typename Bind, typename ReadRow>
void CacheDB::RunHeldUploadStatement(int number, const char* name, Bind bind, ReadRow readRow)
{
    VAutoMutex lock(this);
    SqlStatement statement(GetStatement(number));
    // SQLite accepts bindings only before the first step, so the values are set before the loop
    // begins.
    bind(statement);
    // The step is what carries out the statement, so a change needs the loop as well: it runs on
    // the first step, which gives no row and ends the loop.
    while (StepWithErrorHandling(statement, name)) {
        readRow(statement);
    }
}

// What a change that gives no rows reads of each.
static void NoRows(SqlStatement&) {}

// Reads the whole table, sorted by path. The rows are copied into the vector, so the result can be
// used after the lock is gone.
std::vector<HeldUpload> CacheDB::GetHeldUploads()
{
    std::vector<HeldUpload> held;
    RunHeldUploadStatement(
        kGetHeldUploads, "GetHeldUploads", [](SqlStatement&) {},
        [&held](SqlStatement& statement) {
            HeldUpload upload;
            upload.path = statement.GetStringColumn(0, "");
            upload.copyPath = statement.GetStringColumn(1, "");
            upload.size = statement.GetInt64Column(2, 0);
            upload.modifiedTime = statement.GetInt64Column(3, 0);
            ReadBytes(statement, 4, upload.attributes);
            upload.attributesSet = statement.GetIntColumn(5, 0) != 0;
            held.push_back(upload);
        });
    return held;
}

// There is one row for a path: a second upload held at the same path replaces the first, with its
// copy path, size and attributes. Only the row changes; the copied file on disk is not touched
// here.
void CacheDB::PutHeldUpload(const HeldUpload& upload)
{
    RunHeldUploadStatement(
        kPutHeldUpload, "PutHeldUpload",
        [&upload](SqlStatement& statement) {
            statement.Bind("@path", upload.path.GetString());
            statement.Bind("@copypath", upload.copyPath.GetString());
            statement.Bind("@filesize", static_cast<long>(upload.size));
            statement.Bind("@modtime", static_cast<long>(upload.modifiedTime));
            BindBytes(statement, "@attributes", upload.attributes);
            statement.Bind("@attrset", upload.attributesSet ? 1 : 0);
        },
        NoRows);
}

// Forgets the held upload but does not delete the file at its copy path. A path without a row is
// not an error.
void CacheDB::DeleteHeldUpload(const char* path)
{
    RunHeldUploadStatement(
        kDeleteHeldUpload, "DeleteHeldUpload", [path](SqlStatement& statement) { statement.Bind("@path", path); },
        NoRows);
}

// Moves the row of exactly this path; held files below a directory are not moved with it. The copy
// path stays the same, since the content does not move, and a row already at the new path is
// replaced.
void CacheDB::MoveHeldUpload(const char* oldPath, const char* newPath)
{
    RunHeldUploadStatement(
        kMoveHeldUpload, "MoveHeldUpload",
        [oldPath, newPath](SqlStatement& statement) {
            statement.Bind("@oldpath", oldPath);
            statement.Bind("@newpath", newPath);
        },
        NoRows);
}

// Changes the attributes and their flag without touching the size, the time or the copy. If
// nothing is held at the path, no row is created.
void CacheDB::UpdateHeldUploadAttributes(const char* path, const CStr& attributes, bool attributesSet)
{
    RunHeldUploadStatement(
        kUpdateHeldUploadAttributes, "UpdateHeldUploadAttributes",
        [&](SqlStatement& statement) {
            statement.Bind("@path", path);
            BindBytes(statement, "@attributes", attributes);
            statement.Bind("@attrset", attributesSet ? 1 : 0);
        },
        NoRows);
}
