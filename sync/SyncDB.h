// SyncDB: the state database ".sync.db" that every sync folder keeps in its local folder. It
// remembers what the last runs saw: each synced file and directory with its modification time
// and size, the files whose transfer has begun and not ended, the entries that the folder's
// exclusion rules keep out, and a few named values. A sync run compares the local and remote
// trees against it to tell new, changed and deleted entries apart, and brings it up to date.
//
// Keys. Every path is brought to Unicode normal form C before it is bound, so a name written
// composed and one written decomposed are one key (a name that is not UTF-8 is kept byte for
// byte). File-name keys compare letter case as the file system of the folder that holds the
// database does: exactly on a case-sensitive one, ASCII letters alike on the others. A
// directory scope (the rows strictly below a directory) is a LIKE pattern in which "%", "_"
// and "\" of the directory's own name are escaped, narrowed by a range of keys that compares
// exactly as the keys do (letter case included, and names that are not UTF-8 byte for byte),
// so that one folder's scope never covers another folder's rows.
//
// Job ids. Each run takes a files job id and an exclusions job id (SetJobIds: one more than the
// largest in use, modulo 10000) and stamps every row it records or confirms with them; at the
// end of the run the rows below the synced folder with another id are the entries the run no
// longer found, and are deleted (CleanupFileAndDirectoryFiles, CleanupFileAndDirectoryExclusions).
//
// Busy database. Every operation (and the schema work) is retried while it throws: after the
// n-th failure the thread sleeps BackoffSleep(n) and tries again; the sixteenth failure is
// thrown on with the operation's name on its trail. A closed database is not retried.
//
// What it is not: the decision about what a sync run does with a row, nor the deletion of the
// database file (the sync manager removes ".sync.db" and its side files).
//
// Threads: the database belongs to one sync run at a time. Each operation takes the database's
// lock itself; a run that spans several operations in one transaction holds it from
// BeginTransactionWithRetry to CommitTransactionWithRetry.
#pragma once

#include <cstdint>

#include "BaseDB.h"
#include "CStrMgr.h"

// The current layout; "PRAGMA user_version" holds the layout of a file (0: new, empty).
#define SYNC_DB_CURRENT_SCHEMA_VERSION 6
// The side files of the database are its path followed by each of these suffixes.
#define SYNC_DATABASE_FILENAME_META_POSTFIXES_COUNT 3
extern const char* const SYNC_DATABASE_FILENAME_META_POSTFIXES[SYNC_DATABASE_FILENAME_META_POSTFIXES_COUNT];

// One row of the files table as GetSyncDirectoryFile hands it out.
struct SyncDBFileInfo {
    int64_t lastModified = 0;  // seconds since 1970
    int64_t size = 0;          // bytes
};

class SyncDB : public BaseDB {
public:
    // With `requireCurrentSchema`, a file of any other layout (a new, empty one included) makes
    // Open fail with xDatabaseSchemaInvalid instead of being created or upgraded.
    explicit SyncDB(bool requireCurrentSchema = false);
    ~SyncDB() override;

    // Open(path) is BaseDB's: path is the local folder + "/" + ".sync.db" (SyncUtil). Opening
    // creates a missing file at the current layout and upgrades layouts 1 to 5 (layout 1 is
    // emptied), each in one transaction with the new version; any other layout makes it fail
    // with xAssertFailed and leaves the file as it was.

    // The files table. Times are seconds since 1970, 64-bit all the way.
    void AddOrUpdateFileOrDirectory(const char* path, int64_t lastModified, int64_t size);
    // Confirms the row of `path` for this run, or writes it when it is missing.
    void AddFileOrDirectoryIfMissing(const char* path, int64_t lastModified, int64_t size);
    // The row of `path`, or null when there is none. The caller deletes the result.
    SyncDBFileInfo* GetSyncDirectoryFile(const char* path);
    // The stored modification time of `path`, 0 when it has no row.
    int64_t GetLastModified(const char* path);
    void DeleteFile(const char* path);
    // Deletes the row of `path` and every row below it.
    void DeleteDirectory(const char* path);
    // Stamps the row of `path` (UpdateJobIdFiles) or every row below `path` (UpdateJobIdLikeFiles)
    // with the files job id: confirmed by this run.
    void UpdateJobIdFiles(const char* path);
    void UpdateJobIdLikeFiles(const char* path);
    // Deletes every row below `path` whose job id is not the files job id.
    void CleanupFileAndDirectoryFiles(const char* path);

    // The filesinprogress table.
    void AddOrUpdateFileInProgress(const char* path);
    void DeleteFileInProgress(const char* path);
    void DeleteFilesInProgress();
    bool IsFileInProgress(const char* path);
    // True when some file below `path` is in progress.
    bool IsDirectoryInProgress(const char* path);

    // The filesexcluded table, stamped with the exclusions job id.
    void AddOrUpdateExcludedFileOrDirectory(const char* path);
    bool IsFileOrDirectoryExcluded(const char* path);
    // Whether `path` or one of its parent directories (up to 25 of them, none shorter than
    // `basePath`) is excluded. An empty `basePath` throws xAssertFailed.
    bool IsFileOrDirectoryExcludedRecursive(const char* path, const char* basePath);
    // Deletes every exclusion below `path` whose job id is not the exclusions job id.
    void CleanupFileAndDirectoryExclusions(const char* path);

    // The job ids of a new run: one more than the largest id in the table, modulo 10000, or 0
    // for an empty table. SetJobIds takes both (exclusions first).
    void NextFilesJobId();
    void NextFileExclusionsJobId();
    void SetJobIds();
    int32_t GetFilesJobId() const { return m_FilesJobId; }
    int32_t GetExclusionsJobId() const { return m_ExclusionsJobId; }

    // The meta table: names and values are stored as given. GetMeta of an unknown name is "".
    void AddOrUpdateMeta(const char* name, const char* value);
    CStr GetMeta(const char* name);
    void DeleteMeta(const char* name);

    // Empties every table.
    void DeleteAll();
    // BaseDB's transaction operations, retried while the database is busy.
    void BeginTransactionWithRetry();
    void CommitTransactionWithRetry();

    // The stored layout in `version` (0 when it cannot be read); true when it is the current one.
    // Not retried.
    bool IsSchemaCurrent(int& version);
    // Brings a file of layout `oldSchemaVersion` (1 to 6) to the current layout; any other
    // value throws xAssertFailed. The caller holds the database's lock inside a transaction.
    void UpgradeSchema(int oldSchemaVersion);
    // Runs a schema text after BindCollationToSchema, retried while busy.
    void ExecSchema(const char* schema);
    // `schema` with every "@@collate" replaced by the collation of the folder's file names:
    // "BINARY" on a case-sensitive folder, else "NOCASE".
    CStr BindCollationToSchema(CStr schema);

    // The pause after the attempt-th failure: a random number of milliseconds below
    // attempt x 100 (none when that number is 0), slept with ThreadSleepMs so that tests can
    // replace the wait.
    static void BackoffSleep(int attempt);

protected:
    void RegisterSQLStatements() override;
    void SetDatabasePragmas() override;
    void CreateDatabaseTables() override;

private:
    // Runs `body` under the retry rule; `operation` names it on the trail of the failure
    // that is thrown on.
    template <typename Body> auto WithRetry(const char* operation, Body body) -> decltype(body());
    // Whether the folder that holds the database compares names with letter case.
    bool FolderIsCaseSensitive();
    // The rows strictly below a directory: a LIKE pattern (the normalised name with its "%",
    // "_" and "\\" escaped, then "/%") and the range of keys from name + "/" up to, not
    // including, name + "0" ("/" + 1). LIKE alone ignores letter case and takes any two bytes
    // that are no UTF-8 character as the same one; the range, compared as the keys are, does not.
    struct Scope {
        CStr pattern;
        CStr first;
        CStr end;
    };
    static Scope DirectoryScope(const char* directory);
    static void BindScope(SqlStatement& statement, const Scope& scope);
    // Reads a one-column answer of statement `number` with nothing bound: the job ids.
    int32_t ReadNextJobId(int number);
    // One try of the statement lookups that bind @filename and test for a row.
    bool HasRow(int number, const CStr& key);

    bool m_RequireCurrentSchema;
    int32_t m_ExclusionsJobId;
    int32_t m_FilesJobId;
};
