// ConsistencyDB: the consistency check's scratch database over SQLite's C interface. The schema,
// every statement and every query live here; values always travel as bound parameters.
#include "ConsistencyDB.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "CVException.h"
#include "VelmorDebug.h"

namespace {

// Connection settings: a private file that nobody else opens and that is rebuilt from the bucket
// after any crash, so there is no journal, no syncing and one exclusive lock.
const char* const kConnectionSettings = "PRAGMA legacy_file_format = OFF;\t"
                                        "PRAGMA page_size = 4096;\t"
                                        "PRAGMA cache_size = 4000;\t"
                                        "PRAGMA synchronous = OFF;\t"
                                        "PRAGMA locking_mode = EXCLUSIVE;\t"
                                        "PRAGMA journal_mode = OFF;";

// The schema. Each table is emptied after it and its indexes exist, so that opening over an old
// file (whose deletion failed) still starts from empty tables.
//   pointers: one pointer object (file or directory entry); the root is marker and parent marker
//             "ROOT" with an empty file name.
//   files:    the content objects of one marker: total size, count, highest block index + 1.
//   blocks:   one content object. Unique per marker: content in several objects is refused.
//   chunks:   one chunk object of a backup vault.
const char* const kSchema =
    "PRAGMA user_version = 1;\n"
    "CREATE TABLE IF NOT EXISTS pointers (objectid integer PRIMARY KEY, objectname text not null COLLATE BINARY, "
    "createdate integer not null, marker text not null, parentmarker text not null, filename text NOT NULL, "
    "isdir boolean, filesize integer, blocksize integer);\n"
    "CREATE INDEX IF NOT EXISTS pointers_obj_parmar_mark_file ON pointers (objectid, parentmarker, marker, "
    "filesize, filename);\n"
    "CREATE INDEX IF NOT EXISTS p1 ON pointers (isdir);\n"
    "delete from pointers;\n"
    "CREATE TABLE IF NOT EXISTS files (fileid integer PRIMARY KEY, marker text not null, filesize integer not null, "
    "blocks integer not null, maxblocks integer not null);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS files_marker ON files (marker);\n"
    "CREATE INDEX IF NOT EXISTS files_filesize ON files (filesize);\n"
    "delete from files;\n"
    "CREATE TABLE IF NOT EXISTS blocks (blockid integer PRIMARY KEY, marker text not null, blockindex integer not "
    "null, blocksize integer not null);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS blocks_marker ON blocks (marker);\n"
    "delete from blocks;\n"
    "CREATE TABLE IF NOT EXISTS chunks (backupguid text not null, chunkindex integer not null, chunksize integer "
    "not null);\n"
    "delete from chunks;\n";

// The ten columns every pointers query returns, in ConsistencyObject's order.
#define POINTER_COLUMNS                                                                                                \
    "objectid, objectname, createdate, marker, parentmarker, filename, isdir, filesize, filesize, blocksize"

const char* const kMissingParentQuery = "select " POINTER_COLUMNS " from pointers where parentmarker not in "
                                        "(select marker from pointers where isdir=1) order by parentmarker;";

const char* const kFoldersQuery = "select " POINTER_COLUMNS " from pointers where isdir=1 order by marker, createdate;";

const char* const kDoublyLinkedQuery =
    "select " POINTER_COLUMNS " from pointers where marker in "
    "(select marker from pointers group by marker having count(*) > 1) order by marker, createdate desc;";

const char* const kUnlinkedQuery = "select fileid, marker, 0, marker, '', '', 0, filesize, filesize, 0 from files "
                                   "where marker not in (select marker from pointers where isdir=0);";

const char* const kHangingPointersQuery = "select " POINTER_COLUMNS " from pointers where isdir=0 and filesize>0 "
                                          "and marker not in (select marker from files);";

const char* const kSizeMismatchQuery =
    "select objectid, objectname, createdate, pointers.marker, parentmarker, filename, isdir, pointers.filesize, "
    "files.filesize, blocksize from pointers join files on (pointers.marker=files.marker) "
    "where pointers.isdir=0 and pointers.filesize<>files.filesize;";

// Grouped by the pair, not by parentmarker||filename: the joined text would make "ab" + "c" and
// "a" + "bc" one name, and rename an entry that has no duplicate. Newest first, and within one
// second by the order of CorvaneAdvNames::CompareMarkers: the marker's second read high byte
// first, then its other digits; a text that is no marker after every marker.
const char* const kDuplicateEntriesQuery =
    "select " POINTER_COLUMNS " from pointers where (parentmarker, filename) in "
    "(select parentmarker, filename from pointers group by parentmarker, filename having count(*) > 1) "
    "order by parentmarker, filename, createdate desc, "
    "case when length(marker) = 32 and marker not glob '*[^0-9a-f]*' then '1' || substr(marker, 7, 2) || "
    "substr(marker, 5, 2) || substr(marker, 3, 2) || substr(marker, 1, 2) || substr(marker, 9) "
    "else '0' || marker end desc;";

const char* const kEmptyFilenamesQuery =
    "select " POINTER_COLUMNS " from pointers where filename='' and marker != 'ROOT';";

const char* const kFileTotalsQuery = "select count(*) as ct, sum(filesize) as totsize,0 as isdir from pointers "
                                     "where isdir=0 union select count(*),0,1 as dirct from pointers where isdir=1 "
                                     "order by isdir;";

const char* const kChunkTotalsQuery = "select count(*) as ct, sum(chunksize) as totsize from chunks;";

// One prepared statement, finalized when it goes out of scope. A failure to prepare or bind is
// remembered and surfaces in Run.
class Statement {
public:
    Statement(sqlite3* database, const char* sql) : m_Database(database)
    {
        m_Result = sqlite3_prepare_v2(database, sql, -1, &m_Statement, nullptr);
        if (m_Result == SQLITE_OK && m_Statement == nullptr) {
            m_Result = SQLITE_MISUSE;  // text without a statement
        }
    }
    ~Statement() { sqlite3_finalize(m_Statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Null binds NULL.
    Statement& Text(int index, const char* text)
    {
        if (m_Result == SQLITE_OK) {
            m_Result = text != nullptr ? sqlite3_bind_text(m_Statement, index, text, -1, SQLITE_TRANSIENT)
                                       : sqlite3_bind_null(m_Statement, index);
        }
        return *this;
    }
    Statement& Int(int index, int64_t value)
    {
        if (m_Result == SQLITE_OK) {
            m_Result = sqlite3_bind_int64(m_Statement, index, value);
        }
        return *this;
    }

    // Runs a statement that returns no rows; throws xDatabaseFailure with `failureFormat`.
    void Run(const char* failureFormat)
    {
        if (m_Result == SQLITE_OK) {
            m_Result = sqlite3_step(m_Statement);
        }
        if (m_Result != SQLITE_DONE) {
            CV_THROW_FORMAT(xDatabaseFailure, failureFormat, sqlite3_errmsg(m_Database));
        }
    }

    bool Prepared() const { return m_Result == SQLITE_OK; }
    sqlite3_stmt* Get() const { return m_Statement; }

private:
    sqlite3* m_Database;
    sqlite3_stmt* m_Statement = nullptr;
    int m_Result = SQLITE_OK;
};

CStr ColumnText(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    return CStr(text != nullptr ? reinterpret_cast<const char*>(text) : "");
}

int64_t TableNumber(const char* text)
{
    return text != nullptr ? strtoll(text, nullptr, 10) : 0;
}

}  // namespace

void DeleteConsistencyList(ConsistencyList* list)
{
    if (list != nullptr) {
        list->Clear(true);
        delete list;
    }
}

ConsistencyDB::~ConsistencyDB()
{
    Close();
}

void ConsistencyDB::Close()
{
    if (m_Database != nullptr) {
        sqlite3_close(m_Database);
        m_Database = nullptr;
    }
}

void ConsistencyDB::RequireConnection(const char* failureFormat) const
{
    if (m_Database == nullptr) {
        CV_THROW_FORMAT(xDatabaseFailure, failureFormat, "the consistency database is not open");
    }
}

void ConsistencyDB::Open(const char* path)
{
    Close();
    // Most often there is no old file; when it can't be removed, the schema empties its tables.
    unlink(path);
    // The file is built by one connection and then worked on by a second one.
    for (int pass = 0; pass < 2; ++pass) {
        sqlite3* database = nullptr;
        if (sqlite3_open(path, &database) != SQLITE_OK) {
            CStr message(database != nullptr ? sqlite3_errmsg(database) : "out of memory");
            sqlite3_close(database);
            CV_THROW_FORMAT(xDatabaseFailure, "Failed to open database file %s: %s", path, message.GetString());
        }
        m_Database = database;
        try {
            CreateDatabaseTables();
        } catch (CVException& e) {
            Close();
            CV_RETHROW(e);
        }
        if (pass == 0) {
            Close();
        }
    }
}

void ConsistencyDB::CreateDatabaseTables()
{
    RequireConnection("Failed to create schema: %s");
    // The settings only tune speed: a connection that refuses one still gives correct results.
    char* settingsError = nullptr;
    if (sqlite3_exec(m_Database, kConnectionSettings, nullptr, nullptr, &settingsError) != SQLITE_OK) {
        VELMOR_DEBUG_PRINT(3, "Consistency database settings not applied: %s",
                           settingsError != nullptr ? settingsError : "");
    }
    sqlite3_free(settingsError);

    if (sqlite3_exec(m_Database, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        CV_THROW_FORMAT(xDatabaseFailure, "Failed to create schema: %s", sqlite3_errmsg(m_Database));
    }
}

void ConsistencyDB::AddPointer(const char* objectname, int32_t createdate, const char* marker, const char* parentmarker,
                               const char* filename, bool isdir, int64_t filesize, int32_t blocksize)
{
    RequireConnection("Failed to add pointer: %s");
    Statement(m_Database, "insert into pointers (objectname, createdate, marker, parentmarker, filename, isdir, "
                          "filesize, blocksize) values\n(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);")
        .Text(1, objectname)
        .Int(2, createdate)
        .Text(3, marker)
        .Text(4, parentmarker)
        .Text(5, filename)
        .Int(6, isdir ? 1 : 0)
        .Int(7, filesize)
        .Int(8, blocksize)
        .Run("Failed to add pointer: %s");
}

void ConsistencyDB::AddChunk(const char* backupguid, int64_t chunkindex, int64_t chunksize)
{
    RequireConnection("Failed to add chunk: %s");
    Statement(m_Database, "insert into chunks (backupguid, chunkindex, chunksize) values\n(?1, ?2, ?3);")
        .Text(1, backupguid)
        .Int(2, chunkindex)
        .Int(3, chunksize)
        .Run("Failed to add chunk: %s");
}

void ConsistencyDB::UpdatePointer(const ConsistencyObject& object)
{
    RequireConnection("Failed to update pointer: %s");
    Statement(m_Database, "update pointers set objectname=?1, createdate=?2, marker=?3, parentmarker=?4, "
                          "filename=?5, isdir=?6, filesize=?7, blocksize=?8 where objectid=?9;")
        .Text(1, object.objectname)
        .Int(2, object.createdate)
        .Text(3, object.marker)
        .Text(4, object.parentmarker)
        .Text(5, object.filename)
        .Int(6, object.isdir ? 1 : 0)
        .Int(7, object.filesize)
        .Int(8, object.blocksize)
        .Int(9, object.objectid)
        .Run("Failed to update pointer: %s");
}

void ConsistencyDB::DeletePointer(int32_t objectid)
{
    RequireConnection("Failed to delete pointer: %s");
    Statement(m_Database, "delete from pointers where objectid=?1;")
        .Int(1, objectid)
        .Run("Failed to delete pointer: %s");
}

void ConsistencyDB::AddFileBlock(const char* marker, int32_t blockindex, int64_t blocksize)
{
    RequireConnection("Failed to update file: %s");
    // The count of blocks a marker must have: its highest block index + 1.
    const int64_t maxblocks = static_cast<int64_t>(blockindex) + 1;
    Statement(m_Database, "update files set filesize = filesize + ?2, blocks = blocks + 1, "
                          "maxblocks = max(maxblocks, ?3) where marker = ?1;")
        .Text(1, marker)
        .Int(2, blocksize)
        .Int(3, maxblocks)
        .Run("Failed to update file: %s");
    if (sqlite3_changes(m_Database) == 0) {
        Statement(m_Database, "insert into files (marker, filesize, blocks, maxblocks) values (?1, ?2, 1, ?3);")
            .Text(1, marker)
            .Int(2, blocksize)
            .Int(3, maxblocks)
            .Run("Failed to insert file: %s");
    }
    Statement(m_Database, "insert into blocks (marker, blockindex, blocksize) values (?1, ?2, ?3);")
        .Text(1, marker)
        .Int(2, blockindex)
        .Int(3, blocksize)
        .Run("Failed to insert block: %s");
}

bool ConsistencyDB::HasFile(const char* marker)
{
    RequireConnection("Failed to look up a file: %s");
    Statement statement(m_Database, "select 1 from files where marker = ?1;");
    statement.Text(1, marker);
    int result = SQLITE_MISUSE;
    if (statement.Prepared()) {
        result = sqlite3_step(statement.Get());
    }
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
        CV_THROW_FORMAT(xDatabaseFailure, "Failed to look up a file: %s", sqlite3_errmsg(m_Database));
    }
    return result == SQLITE_ROW;
}

ConsistencyList* ConsistencyDB::GetObjectsWithMissingParent()
{
    return GetConsistencyListForSql(kMissingParentQuery);
}

ConsistencyList* ConsistencyDB::GetFolders()
{
    return GetConsistencyListForSql(kFoldersQuery);
}

ConsistencyList* ConsistencyDB::GetDoublyLinkedFiles()
{
    return GetConsistencyListForSql(kDoublyLinkedQuery);
}

ConsistencyList* ConsistencyDB::GetUnlinkedFiles()
{
    return GetConsistencyListForSql(kUnlinkedQuery);
}

ConsistencyList* ConsistencyDB::GetHangingPointers()
{
    return GetConsistencyListForSql(kHangingPointersQuery);
}

ConsistencyList* ConsistencyDB::GetFileSizeMismatches()
{
    return GetConsistencyListForSql(kSizeMismatchQuery);
}

ConsistencyList* ConsistencyDB::GetDuplicateDirectoryEntries()
{
    return GetConsistencyListForSql(kDuplicateEntriesQuery);
}

ConsistencyList* ConsistencyDB::GetEmptyFilenames()
{
    return GetConsistencyListForSql(kEmptyFilenamesQuery);
}

ConsistencyList* ConsistencyDB::GetConsistencyListForSql(const char* sql)
{
    RequireConnection("Failed to get consistency list: %s");
    Statement statement(m_Database, sql);
    if (!statement.Prepared()) {
        CV_THROW_FORMAT(xDatabaseFailure, "Failed to get consistency list: %s", sqlite3_errmsg(m_Database));
    }
    ConsistencyList* list = new ConsistencyList();
    sqlite3_stmt* rows = statement.Get();
    int result;
    while ((result = sqlite3_step(rows)) == SQLITE_ROW) {
        ConsistencyObject* object = new ConsistencyObject();
        object->objectid = sqlite3_column_int(rows, 0);
        object->objectname = ColumnText(rows, 1);
        object->createdate = sqlite3_column_int(rows, 2);
        object->marker = ColumnText(rows, 3);
        object->parentmarker = ColumnText(rows, 4);
        object->filename = ColumnText(rows, 5);
        object->isdir = sqlite3_column_int(rows, 6) == 1;
        object->filesize = sqlite3_column_int64(rows, 7);
        object->datasize = sqlite3_column_int64(rows, 8);
        object->blocksize = sqlite3_column_int(rows, 9);
        list->PutRear(object);
    }
    if (result != SQLITE_DONE) {
        DeleteConsistencyList(list);
        CV_THROW_FORMAT(xDatabaseFailure, "Failed to get consistency list: %s", sqlite3_errmsg(m_Database));
    }
    return list;
}

void ConsistencyDB::GetFileTotals(int32_t& fileCount, int32_t& directoryCount, int64_t& fileBytes, int64_t& chunkBytes)
{
    RequireConnection("Failed to GetFileTotals: %s");
    fileCount = 0;
    directoryCount = 0;
    fileBytes = 0;
    chunkBytes = 0;

    // Result tables are row-major with the column names as row 0: (ct, totsize, isdir) here.
    char** table = nullptr;
    int rowCount = 0;
    int columnCount = 0;
    if (sqlite3_get_table(m_Database, kFileTotalsQuery, &table, &rowCount, &columnCount, nullptr) != SQLITE_OK) {
        sqlite3_free_table(table);
        CV_THROW_FORMAT(xDatabaseFailure, "Failed to GetFileTotals: %s", sqlite3_errmsg(m_Database));
    }
    for (int row = 1; row <= rowCount && columnCount >= 3; ++row) {
        char** fields = table + row * columnCount;
        if (TableNumber(fields[2]) == 0) {
            fileCount = static_cast<int32_t>(TableNumber(fields[0]));
            fileBytes = TableNumber(fields[1]);
        } else {
            directoryCount = static_cast<int32_t>(TableNumber(fields[0]));
        }
    }
    sqlite3_free_table(table);

    table = nullptr;
    if (sqlite3_get_table(m_Database, kChunkTotalsQuery, &table, &rowCount, &columnCount, nullptr) != SQLITE_OK) {
        sqlite3_free_table(table);
        CV_THROW_FORMAT(xDatabaseFailure, "Failed to GetFileTotals: %s", sqlite3_errmsg(m_Database));
    }
    if (rowCount >= 1 && columnCount >= 2) {
        chunkBytes = TableNumber(table[columnCount + 1]);
    }
    sqlite3_free_table(table);
}
