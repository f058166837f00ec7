// ConsistencyDB: the scratch database "consistency.db" of the consistency check of a 2.0-layout
// disk. The check lists every object of the bucket once, records here what it learns about each
// one (pointer objects, content objects, vault chunks), and then asks the queries below for the
// inconsistencies it repairs.
//
// The file is deleted and made empty at the start of every check and never read afterwards. It
// talks to SQLite's C interface directly rather than through BaseDB: there is no lock, no pool
// and no statement cache, and one thread at a time uses an object. Object names, markers and
// file names come from a bucket listing, so every value reaches SQL as a bound parameter.
//
// What it is not: the check or its repairs, nor a database anything else reads.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VelmorList.h"

struct sqlite3;

// One result row of a query. For a pointers row: the entry's object name, the object's
// last-modified time, its marker, its parent directory's marker, its (decrypted) file name,
// the directory flag, and the sizes recorded in the name; datasize repeats filesize except in
// GetFileSizeMismatches, where it is the size of the content.
struct ConsistencyObject {
    int32_t objectid = 0;
    CStr objectname;
    int32_t createdate = 0;  // seconds since 1970
    CStr marker;
    CStr parentmarker;
    CStr filename;
    bool isdir = false;
    int64_t filesize = 0;
    int64_t datasize = 0;
    int32_t blocksize = 0;

    ConsistencyObject* m_Next[1] = {nullptr};
    ConsistencyObject* m_Prev[1] = {nullptr};
};

// Rows of one query, in the query's order. The caller owns the list and its rows.
typedef VelmorList<ConsistencyObject> ConsistencyList;

// Deletes the rows and the list; null is allowed.
void DeleteConsistencyList(ConsistencyList* list);

class ConsistencyDB {
public:
    ConsistencyDB() = default;
    // Closes the connection.
    ~ConsistencyDB();
    ConsistencyDB(const ConsistencyDB&) = delete;
    ConsistencyDB& operator=(const ConsistencyDB&) = delete;

    // Closes an open connection, deletes the file at `path` and makes a new, empty database
    // there. Throws xDatabaseFailure when the file can't be opened or the schema can't be made;
    // then no connection is left open.
    void Open(const char* path);
    // Closes the connection, if any. The file stays.
    void Close();

    // Every operation below throws xDatabaseFailure with its message and SQLite's; the
    // connection stays open after a failed statement. Texts given as null are stored as NULL,
    // which the not-null columns refuse.

    // One pointer object (a file or directory entry).
    void AddPointer(const char* objectname, int32_t createdate, const char* marker, const char* parentmarker,
                    const char* filename, bool isdir, int64_t filesize, int32_t blocksize);
    // One chunk object of a backup vault.
    void AddChunk(const char* backupguid, int64_t chunkindex, int64_t chunksize);
    // Writes every field of `object` into the pointers row with its objectid.
    void UpdatePointer(const ConsistencyObject& object);
    void DeletePointer(int32_t objectid);
    // One content object: adds it to its marker's files row (made on the first one) and records
    // it in blocks. Only one content object per marker is admitted: a second one fails on the
    // blocks insert, after its files row has been updated.
    void AddFileBlock(const char* marker, int32_t blockindex, int64_t blocksize);
    // Whether a content object of `marker` was added.
    bool HasFile(const char* marker);

    // The queries of the repairs; each returns a new list (see ConsistencyList).

    // Entries whose parent directory has no directory entry, by parent marker.
    ConsistencyList* GetObjectsWithMissingParent();
    // Every directory entry (the root's too), by marker, oldest first within one.
    ConsistencyList* GetFolders();
    // Entries that share a marker with another entry, by marker, newest first within one.
    ConsistencyList* GetDoublyLinkedFiles();
    // Content that no file entry points to: objectname and marker are the content's marker,
    // filesize and datasize its total size; createdate 0, empty parent marker and file name,
    // file, block size 0.
    ConsistencyList* GetUnlinkedFiles();
    // Non-empty file entries whose marker has no content.
    ConsistencyList* GetHangingPointers();
    // File entries whose recorded size (filesize) differs from their content's (datasize).
    ConsistencyList* GetFileSizeMismatches();
    // Entries with the same name in the same directory, by parent marker and file name,
    // newest first within one name.
    ConsistencyList* GetDuplicateDirectoryEntries();
    // Entries other than the root whose file name is empty.
    ConsistencyList* GetEmptyFilenames();

    // Runs a query whose ten columns are the fields of ConsistencyObject in order (objectid,
    // objectname, createdate, marker, parentmarker, filename, isdir, filesize, datasize,
    // blocksize) and returns its rows. The text must hold no outside values.
    ConsistencyList* GetConsistencyListForSql(const char* sql);

    // The numbers of file and directory entries, the bytes of all file entries (by their
    // recorded sizes) and of all vault chunks.
    void GetFileTotals(int32_t& fileCount, int32_t& directoryCount, int64_t& fileBytes, int64_t& chunkBytes);

    // The open connection or null; for inspection in tests.
    sqlite3* GetConnection() const { return m_Database; }

private:
    // Sets the connection's pragmas and makes the four tables with their indexes, emptied.
    void CreateDatabaseTables();
    // Throws xDatabaseFailure with `failureFormat` ("...: %s") when there is no connection.
    void RequireConnection(const char* failureFormat) const;

    sqlite3* m_Database = nullptr;
};
