// Shared set-up of the vault database operation tests: an open database in a temporary folder,
// rows read back through the test's own SQL, rows written directly for small fixtures, and a
// snapshot of every table for the all-or-nothing checks.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "BackupDB.h"
#include "FoundationTestUtil.h"
#include "VelmorTime.h"

namespace backupdbtest {

typedef std::vector<std::string> Rows;

// `count` bytes that do not compress, the same for the same seed.
inline std::string RandomBytes(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// Every row of `sql`, its values joined by "|"; NULL reads "NULL".
inline Rows Query(BaseDB& db, const std::string& sql)
{
    int rows = 0;
    int columns = 0;
    char** table = db.GetTable(sql.c_str(), rows, columns);
    Rows result;
    for (int row = 1; row <= rows; ++row) {
        std::string line;
        for (int column = 0; column < columns; ++column) {
            const char* value = table[row * columns + column];
            line += (column ? "|" : "") + std::string(value != nullptr ? value : "NULL");
        }
        result.push_back(line);
    }
    db.FreeTable(table);
    return result;
}

inline std::string Value(BaseDB& db, const std::string& sql)
{
    Rows rows = Query(db, sql);
    return rows.empty() ? "" : rows[0];
}

// Every row of every table of the vault database (and of the search database when attached), in
// a fixed order: what an operation that failed must leave exactly as it was.
inline Rows Snapshot(BaseDB& db, bool withSearch = false)
{
    static const char* const kTables[] = {"backups",
                                          "backupjobs",
                                          "directories",
                                          "files",
                                          "fileblocks",
                                          "blocks",
                                          "chunks",
                                          "keyvalues",
                                          "validations",
                                          "validation_blocks",
                                          "validation_chunks",
                                          "validation_files"};
    static const char* const kSearchTables[] = {"backupfiles", "backupdirectories", "removechunks",
                                                "remapping",   "instructions",      "restorelog"};
    Rows all;
    for (const char* table : kTables) {
        all.push_back(std::string("-- ") + table);
        Rows rows = Query(db, std::string("select * from main.") + table + " order by 1, 2, 3;");
        all.insert(all.end(), rows.begin(), rows.end());
    }
    if (withSearch) {
        for (const char* table : kSearchTables) {
            all.push_back(std::string("-- ") + table);
            Rows rows = Query(db, std::string("select * from backupsearch.") + table + " order by 1, 2, 3;");
            all.insert(all.end(), rows.begin(), rows.end());
        }
    }
    return all;
}

const int64_t kFixedNow = 1700000000;

inline int64_t FixedNow()
{
    return kFixedNow;
}

// An open vault database in its own temporary folder, with the clock fixed at kFixedNow.
class BackupDBTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_PreviousNow = SetNowFunctionForTesting(FixedNow);
        db.Open(DBPath().c_str());
    }
    void TearDown() override
    {
        db.Close();
        SetNowFunctionForTesting(m_PreviousNow);
    }

    std::string DBPath() const { return m_Dir / "vault-backup.db"; }
    std::string SearchPath() const { return m_Dir / "vault-search.db"; }

    void Exec(const std::string& sql) { db.Exec(sql.c_str()); }
    Rows Rows_(const std::string& sql) { return Query(db, sql); }
    std::string Value_(const std::string& sql) { return Value(db, sql); }

    // A file version row written directly (the fixtures of the cleanup queries).
    void AddFile(int64_t fileID, int64_t directoryID, const std::string& name, int64_t size, int addedIn,
                 int lastBackup, int cleanupIndex, int jobID = 1, int type = 0)
    {
        Exec("insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
             "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid, blockdata) values (" +
             std::to_string(fileID) + ", " + std::to_string(directoryID) + ", '" + name + "', null, " +
             std::to_string(size) + ", 0, " + std::to_string(type) + ", 1000, " + std::to_string(addedIn) + ", " +
             std::to_string(lastBackup) + ", " + std::to_string(cleanupIndex) + ", " + std::to_string(jobID) +
             ", 0, 0, null);");
    }
    void AddBlock(int64_t blockID, int64_t chunkID, int offset, int size, int cleanupIndex, int64_t hash1 = 0,
                  int64_t hash2 = 0)
    {
        if (hash1 == 0 && hash2 == 0) {
            hash1 = 1000 + blockID;
            hash2 = 2000 + blockID;
        }
        Exec("insert into blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) values (" +
             std::to_string(blockID) + ", " + std::to_string(hash1) + ", " + std::to_string(hash2) + ", " +
             std::to_string(cleanupIndex) + ", " + std::to_string(size) + ", " + std::to_string(chunkID) + ", " +
             std::to_string(offset) + ");");
    }
    void AddChunk(int64_t chunkID, int64_t totalSize, int64_t garbageSize, const char* md5 = "'d'", int deleteFlag = 0)
    {
        Exec("insert into chunks (chunkid, md5, totalsize, garbagesize, deleteflag) values (" +
             std::to_string(chunkID) + ", " + md5 + ", " + std::to_string(totalSize) + ", " +
             std::to_string(garbageSize) + ", " + std::to_string(deleteFlag) + ");");
    }
    void Use(int64_t fileID, int64_t blockID, int index)
    {
        Exec("insert into fileblocks (fileid, blockid, idx) values (" + std::to_string(fileID) + ", " +
             std::to_string(blockID) + ", " + std::to_string(index) + ");");
    }
    // A trigger that makes the named change fail, to interrupt an operation midway.
    void FailOn(const std::string& when, const std::string& condition = "1")
    {
        Exec("create temp trigger injected_failure " + when + " when " + condition +
             " begin select raise(abort, 'injected failure'); end;");
    }

    testutil::TempDir m_Dir;
    BackupDB db;

private:
    NowFunction m_PreviousNow = nullptr;
};

}  // namespace backupdbtest
