// Tests of the vault database's file format on real SQLite files: the schema of a new file, the
// connection pragmas, the upgrade of a file of every older version (each built here from what
// its upgrade step changes), the refusal of files this program must not touch, the search
// database's attachment, and the compilation of every numbered statement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "BackupDB.h"
#include "CVException.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"

namespace {

using disktest::ThrownCode;
using testutil::TempDir;

typedef std::vector<std::string> Lines;

// The class with its registration groups and connection reachable from the tests.
class TestBackupDB : public BackupDB {
public:
    using BackupDB::RegisterFileBlockAuditCountSQLStatement;
    using BackupDB::RegisterFileBlockAuditSQLStatement;
    using BackupDB::RegisterFileBlockCleanupSQLStatements;

    // The first column of every row of `sql` on the open connection; NULL reads "NULL".
    Lines Column(const char* sql)
    {
        int rows = 0;
        int columns = 0;
        char** table = GetTable(sql, rows, columns);
        Lines values;
        for (int row = 1; row <= rows; ++row) {
            values.push_back(table[row * columns] != nullptr ? table[row * columns] : "NULL");
        }
        FreeTable(table);
        return values;
    }

    // The slots that hold a compiled statement.
    std::vector<int> CompiledSlots()
    {
        std::vector<int> slots;
        for (int slot = 0; slot < kBackupDBStatementCount; ++slot) {
            if (GetStatement(slot) != nullptr) {
                slots.push_back(slot);
            }
        }
        return slots;
    }
};

// A connection of the test's own to a closed database file, for building old files and reading
// what a file holds.
class RawFile {
public:
    explicit RawFile(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &m_Db) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path;
        }
    }
    ~RawFile() { sqlite3_close(m_Db); }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    void Exec(const std::string& sql)
    {
        char* error = nullptr;
        if (sqlite3_exec(m_Db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << (error != nullptr ? error : "?") << " in " << sql;
        }
        sqlite3_free(error);
    }

    // Every row of `sql`, its values joined by "|"; NULL reads "NULL".
    Lines Rows(const std::string& sql)
    {
        Lines rows;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_Db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(m_Db) << " in " << sql;
            return rows;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const unsigned char* text = sqlite3_column_text(statement, column);
                row +=
                    (column ? "|" : "") + std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(statement);
        return rows;
    }

    std::string Value(const std::string& sql)
    {
        Lines rows = Rows(sql);
        return rows.empty() ? "" : rows[0];
    }

private:
    sqlite3* m_Db = nullptr;
};

// The tables of a schema with their columns in order ("name type[ notnull][ pk]"), then its
// indexes with their columns, both sorted by name. With `columnsAsSet` the columns of each table
// are sorted by name and given without their declarations, which is what an upgraded file has
// in common with a new one.
Lines DescribeSchema(RawFile& file, bool columnsAsSet = false, const std::string& schema = "main")
{
    Lines tables;
    Lines indexes;
    for (const std::string& table : file.Rows("select name from " + schema +
                                              ".sqlite_master where type='table' and name not like 'sqlite_%' "
                                              "order by name")) {
        Lines columns;
        for (const std::string& info : file.Rows("select name, type, \"notnull\", pk from pragma_table_info('" + table +
                                                 "', '" + schema + "') order by cid")) {
            std::istringstream parts(info);
            std::string name, type, notNull, pk;
            std::getline(parts, name, '|');
            std::getline(parts, type, '|');
            std::getline(parts, notNull, '|');
            std::getline(parts, pk, '|');
            // Declared types are case-insensitive; this SQLite reports them in capitals.
            std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
            columns.push_back(columnsAsSet
                                  ? name
                                  : name + " " + type + (notNull == "1" ? " notnull" : "") + (pk != "0" ? " pk" : ""));
        }
        if (columnsAsSet) {
            std::sort(columns.begin(), columns.end());
        }
        std::string line = table + "(";
        for (size_t i = 0; i < columns.size(); ++i) {
            line += (i ? ", " : "") + columns[i];
        }
        tables.push_back(line + ")");

        for (const std::string& index :
             file.Rows("select name, \"unique\" from pragma_index_list('" + table + "', '" + schema + "')")) {
            const std::string name = index.substr(0, index.find('|'));
            const bool unique = index.substr(index.find('|') + 1) == "1";
            std::string columnList;
            for (const std::string& column :
                 file.Rows("select name from pragma_index_info('" + name + "', '" + schema + "') order by seqno")) {
                columnList += (columnList.empty() ? "" : ",") + column;
            }
            indexes.push_back(name + " on " + table + "(" + columnList + ")" + (unique ? " unique" : ""));
        }
    }
    std::sort(indexes.begin(), indexes.end());
    tables.insert(tables.end(), indexes.begin(), indexes.end());
    return tables;
}

// The schema of a new vault database.
const Lines kNewSchema = {
    "backupjobs(backupjobid integer pk, backupjobguid text notnull, cleanupdays integer notnull)",
    "backups(backupid integer pk, startdate integer notnull, state integer notnull, cleanupindex integer, backupjobid "
    "integer notnull)",
    "blocks(blockid integer pk, hash1 integer notnull, hash2 integer notnull, cleanupindex integer notnull, size "
    "integer notnull, chunkid integer notnull, chunkoffset integer notnull)",
    "chunks(chunkid integer pk, md5 text, totalsize integer notnull, garbagesize integer notnull, deleteflag "
    "integer)",
    "directories(directoryid integer pk, parentdirectoryid integer, path text notnull)",
    "fileblocks(fileid integer notnull, blockid integer notnull, idx integer notnull)",
    "files(fileid integer pk, directoryid integer notnull, filename text notnull, metadata text, size integer "
    "notnull, dataoffset integer notnull, type integer notnull, lastmodified integer notnull, addedinbackupid integer "
    "notnull, lastbackupid integer notnull, cleanupindex integer notnull, backupjobid integer notnull, deviceid "
    "integer notnull, devicefileid integer notnull, blockdata text)",
    "keyvalues(keyvalueid integer pk, key text notnull, intvalue integer, strvalue text)",
    "validation_blocks(blockid integer notnull pk, newblockid integer, validationid integer notnull pk, hash1 integer "
    "notnull, hash2 integer notnull, cleanupindex integer notnull, size integer notnull, chunkid integer notnull, "
    "chunkoffset integer notnull)",
    "validation_chunks(chunkid integer pk, validationid integer notnull pk, md5 text, totalsize integer notnull, "
    "garbagesize integer notnull, deleteflag integer)",
    "validation_files(fileid integer pk, validationid integer notnull pk, can_restore integer, directoryid integer "
    "notnull, filename text notnull, metadata text, size integer notnull, dataoffset integer notnull, type integer "
    "notnull, lastmodified integer notnull, addedinbackupid integer notnull, lastbackupid integer notnull, "
    "cleanupindex integer notnull, backupjobid integer notnull, deviceid integer notnull, devicefileid integer, "
    "blockdata text)",
    "validations(validationid integer pk, backupjobid integer notnull, processed_time integer, processed_jobid "
    "integer)",
    "backupjobs_guid on backupjobs(backupjobguid)",
    "blockid on blocks(blockid)",
    "blocks_all on blocks(blockid,chunkid,hash1,hash2,chunkoffset)",
    "blocks_blockid_cleanupindex on blocks(chunkid,cleanupindex)",
    "blocks_chunkid on blocks(chunkid)",
    "blocks_hash on blocks(hash1,hash2,chunkoffset)",
    "directories_parentdirectoryid on directories(parentdirectoryid)",
    "directories_path on directories(path) unique",
    "fileblocks_all on fileblocks(fileid,blockid,idx)",
    "fileblocks_blockid on fileblocks(blockid)",
    "fileblocks_fileid on fileblocks(fileid,idx)",
    "fileid on files(fileid)",
    "files_addedinbackupid on files(addedinbackupid)",
    "files_backupjobid_lastbackupid on files(backupjobid,lastbackupid)",
    "files_cleanupindex on files(cleanupindex)",
    "files_device on files(deviceid,devicefileid)",
    "files_directory on files(directoryid)",
    "files_filename on files(filename)",
    "files_lastbackupid on files(lastbackupid)",
    "keyvalues_key on keyvalues(key) unique",
    "sqlite_autoindex_validation_blocks_1 on validation_blocks(blockid,validationid) unique",
    "sqlite_autoindex_validation_chunks_1 on validation_chunks(chunkid,validationid) unique",
    "sqlite_autoindex_validation_files_1 on validation_files(fileid,validationid) unique",
    "state_cleanupindex_backupjobid on backups(state,cleanupindex,backupjobid)",
    "validation_blocks_chunkid on validation_blocks(chunkid)",
    "validation_blocks_hash on validation_blocks(hash1,hash2,chunkoffset)",
    "validation_chunks_chunkid on validation_chunks(chunkid)",
    "validation_files_device on validation_files(deviceid,devicefileid)",
    "validation_files_directory on validation_files(directoryid)",
    "validation_files_filename on validation_files(filename)",
    "validations_processed on validations(processed_time)",
};

// The search database's schema.
const Lines kSearchSchema = {
    "backupdirectories(directoryid integer pk, path text notnull, visited integer notnull)",
    "backupfiles(backupfileid integer pk, oldfileid integer, directoryid integer notnull, filename text notnull, size "
    "integer notnull, type integer notnull, status integer notnull)",
    "instructions(instructionid integer pk, action integer notnull, chunkid integer notnull, totalsize integer "
    "notnull, success integer notnull)",
    "remapping(remappingid integer pk, blockid integer notnull, blocklen integer notnull, oldchunkid integer notnull, "
    "oldchunkoffset integer notnull, newchunkid integer notnull, newchunkoffset integer notnull)",
    "removechunks(chunkid integer pk, garbagesize integer notnull, totalsize integer notnull)",
    "restorelog(restorefrombackupid integer notnull, deviceid integer notnull, devicefileid integer notnull, "
    "backupid integer notnull, directoryid integer notnull, filename text notnull, restorepath text notnull)",
    "blockid_chunk_newchunk_oldchunk on remapping(blockid,newchunkid,oldchunkid)",
    "chunkid_garbagesize on removechunks(chunkid,garbagesize)",
    "directoryid_filename_type on backupfiles(directoryid,filename,type,backupfileid)",
    "directoryid_path on backupdirectories(directoryid,path)",
    "instructionid_action on instructions(instructionid,action)",
    "restorelog_id on restorelog(restorefrombackupid,deviceid,devicefileid,backupid,directoryid)",
};

// The file as the first version of the format had it.
const char kVersion1Schema[] =
    "CREATE TABLE backups (backupid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, state integer not "
    "null);"
    "CREATE TABLE blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, lastbackupid "
    "integer not null, size integer not null, chunkid integer not null, chunkoffset integer not null);"
    "CREATE TABLE directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, path text not null COLLATE "
    "BINARY);"
    "CREATE TABLE files (fileid integer PRIMARY KEY, directoryid integer not null, filename text not null COLLATE "
    "BINARY, metadata text COLLATE BINARY, size integer not null, type integer not null, lastmodified integer not "
    "null, addedinbackupid integer not null, lastbackupid integer not null, backupjobid integer not null, deviceid "
    "integer not null, devicefileid integer not null, blockdata text);"
    "CREATE TABLE chunks (chunkid integer PRIMARY KEY, totalsize integer not null, garbagesize integer not null, "
    "deleteflag integer);"
    "CREATE TABLE fileblocks (fileid integer not null, blockid integer not null, idx integer not null);"
    "CREATE INDEX blocks_hash ON blocks (hash1);"
    "CREATE UNIQUE INDEX directories_path ON directories (path);"
    "CREATE INDEX files_directory ON files (directoryid);"
    "CREATE INDEX files_device ON files (deviceid, devicefileid);"
    "CREATE INDEX fileblocks_fileid ON fileblocks (fileid);"
    "CREATE INDEX fileblocks_blockid ON fileblocks (blockid);"
    "PRAGMA user_version = 1;";

// What the file of version n + 1 has beyond the file of version n (element n). The row
// conversions of the upgrades are left out: these build empty files of each version, which the
// test then fills with rows in that version's columns.
const char* const kVersionChanges[] = {
    nullptr,
    // 1 -> 2
    "ALTER TABLE backups ADD COLUMN cleanupindex integer null;"
    "ALTER TABLE backups ADD COLUMN backupjobid integer not null DEFAULT(1);"
    "CREATE TABLE backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, backupjobguid text not null);"
    "CREATE INDEX backupjobs_guid ON backupjobs (backupjobguid);"
    "CREATE INDEX blocks_chunkid ON blocks (chunkid);",
    // 2 -> 3
    "CREATE TABLE keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, strvalue text);"
    "CREATE INDEX keyvalues_key ON keyvalues (key);",
    // 3 -> 4
    "ALTER TABLE files ADD COLUMN dataoffset integer null;",
    // 4 -> 5
    "DROP INDEX keyvalues_key; CREATE UNIQUE INDEX keyvalues_key ON keyvalues (key);",
    // 5 -> 6
    "DROP TABLE blocks;"
    "CREATE TABLE blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, cleanupindex "
    "integer not null, size integer not null, chunkid integer not null, chunkoffset integer not null);"
    "CREATE INDEX blocks_hash ON blocks (hash1); CREATE INDEX blocks_chunkid ON blocks (chunkid);"
    "ALTER TABLE files ADD COLUMN cleanupindex integer null;"
    "ALTER TABLE backupjobs ADD COLUMN cleanupdays integer null;",
    // 6 -> 7
    "CREATE INDEX directories_parentdirectoryid ON directories (parentdirectoryid);",
    // 7 -> 8
    "CREATE INDEX blocks_cleanupindex ON blocks (cleanupindex); CREATE INDEX chunks_deleteflag ON chunks "
    "(deleteflag); CREATE INDEX files_filename ON files (filename); CREATE INDEX files_cleanupindex ON files "
    "(cleanupindex); CREATE INDEX files_backupjob ON files (backupjobid); CREATE INDEX files_lastbackup ON files "
    "(lastbackupid);",
    // 8 -> 9
    "DROP INDEX blocks_cleanupindex; DROP INDEX chunks_deleteflag; DROP INDEX files_cleanupindex; DROP INDEX "
    "files_backupjob; DROP INDEX files_lastbackup;",
    // 9 -> 10
    "ALTER TABLE chunks ADD COLUMN md5 text null;",
    // 10 -> 11
    "DROP INDEX blocks_hash; CREATE INDEX blocks_hash ON blocks (hash1, hash2, chunkoffset); CREATE INDEX blockid ON "
    "blocks (blockid); CREATE INDEX fileid ON files (fileid); CREATE INDEX state_cleanupindex_backupjobid ON backups "
    "(state, cleanupindex, backupjobid);",
    // 11 -> 12
    "CREATE TABLE validations (validationid integer PRIMARY KEY AUTOINCREMENT, backupjobid integer not null, "
    "processed_time integer, processed_jobid integer);"
    "CREATE TABLE validation_blocks (blockid integer PRIMARY KEY, newblockid integer, validationid integer not null, "
    "hash1 integer not null, hash2 integer not null, cleanupindex integer not null, size integer not null, chunkid "
    "integer not null, chunkoffset integer not null);"
    "CREATE TABLE validation_chunks (chunkid integer PRIMARY KEY, validationid integer not null, md5 text, totalsize "
    "integer not null, garbagesize integer not null, deleteflag integer);"
    "CREATE TABLE validation_files (fileid integer PRIMARY KEY, validationid integer not null, can_restore integer, "
    "directoryid integer not null, filename text not null, metadata text, size integer not null, dataoffset integer "
    "not null, type integer not null, lastmodified integer not null, addedinbackupid integer not null, lastbackupid "
    "integer not null, cleanupindex integer not null, backupjobid integer not null, deviceid integer not null, "
    "devicefileid integer, blockdata text);"
    "CREATE INDEX validations_processed ON validations (processed_time);"
    "CREATE INDEX validation_blocks_hash ON validation_blocks (hash1, hash2, chunkoffset);"
    "CREATE INDEX validation_blocks_chunkid ON validation_blocks (chunkid);"
    "CREATE INDEX validation_chunks_chunkid ON validation_chunks (chunkid);"
    "CREATE INDEX validation_files_directory ON validation_files (directoryid);"
    "CREATE INDEX validation_files_device ON validation_files (deviceid, devicefileid);"
    "CREATE INDEX validation_files_filename ON validation_files (filename);",
    // 12 -> 13
    "CREATE INDEX fileblocks_all ON fileblocks (fileid, blockid, idx); CREATE INDEX blocks_all ON blocks (blockid, "
    "chunkid, hash1, hash2, chunkoffset); DROP INDEX fileblocks_blockid; DROP INDEX fileblocks_fileid; DROP INDEX "
    "blocks_hash; DROP INDEX blocks_chunkid; DROP INDEX blockid;",
    // 13 -> 14
    "CREATE INDEX blockid ON blocks (blockid); CREATE INDEX blocks_hash ON blocks (hash1, hash2, chunkoffset); "
    "CREATE INDEX blocks_chunkid ON blocks (chunkid); CREATE INDEX blocks_blockid_cleanupindex ON blocks (chunkid, "
    "cleanupindex); CREATE INDEX fileblocks_fileid ON fileblocks (fileid, idx); CREATE INDEX fileblocks_blockid ON "
    "fileblocks (blockid); CREATE INDEX files_cleanupindex ON files (cleanupindex); CREATE INDEX "
    "files_backupjobid_lastbackupid ON files (backupjobid, lastbackupid); CREATE INDEX files_addedinbackupid ON "
    "files (addedinbackupid); CREATE INDEX files_lastbackupid ON files (lastbackupid);",
    // 14 -> 15: rows only.
    "",
};

const int64_t kWeek = 604800;
const int64_t kMonth = 31 * 86400;

// Builds an empty file of user version `version`.
void BuildFileOfVersion(const std::string& path, int version)
{
    RawFile file(path);
    file.Exec(kVersion1Schema);
    for (int step = 1; step < version; ++step) {
        file.Exec(kVersionChanges[step]);
    }
    file.Exec("PRAGMA user_version = " + std::to_string(version) + ";");
}

// Fills a file of `version` with the same vault in that version's columns: three backups (the
// second without a cleanup index), four file versions (one current, three ended by backups 1,
// 2 and 3), three blocks in two chunks, a job, a key value, and two validations of which the
// second is processed.
void FillFileOfVersion(const std::string& path, int version)
{
    RawFile file(path);
    const std::string w = std::to_string(kWeek);
    if (version < 2) {
        file.Exec("INSERT INTO backups (backupid, startdate, state) VALUES (1, 100*" + w + ", 1), (2, 101*" + w +
                  ", 1), (3, 102*" + w + ", 1);");
    } else {
        file.Exec("INSERT INTO backups (backupid, startdate, state, cleanupindex, backupjobid) VALUES (1, 100*" + w +
                  ", 1, 150, 1), (2, 101*" + w + ", 1, NULL, 1), (3, 102*" + w + ", 1, 160, 1);");
    }
    if (version <= 5) {
        file.Exec("INSERT INTO blocks (blockid, hash1, hash2, lastbackupid, size, chunkid, chunkoffset) VALUES (1, 11, "
                  "12, 1, 100, 1, 0), (2, 21, 22, 2000000000, 200, 1, 100), (3, 31, 32, 2, 300, 2, 0);");
    } else {
        file.Exec("INSERT INTO blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) VALUES (1, 11, "
                  "12, 150, 100, 1, 0), (2, 21, 22, 2000000000, 200, 1, 100), (3, 31, 32, 0, 300, 2, 0);");
    }
    file.Exec("INSERT INTO directories (directoryid, parentdirectoryid, path) VALUES (0, NULL, ''), (1, 0, '/home'), "
              "(2, 1, '/home/a');");
    std::string columns = "fileid, directoryid, filename, metadata, size, type, lastmodified, addedinbackupid, "
                          "lastbackupid, backupjobid, deviceid, devicefileid, blockdata";
    std::string rows[4] = {
        "1, 1, 'current.txt', 'k=v', 1000, 0, 5000, 1, 2000000000, 1, 7, 70, NULL",
        "2, 1, 'old.txt', NULL, 500, 0, 4000, 1, 1, 1, 7, 71, NULL",
        "3, 2, 'older.txt', NULL, 300, 0, 3000, 1, 2, 1, 7, 72, 'tiny'",
        "4, 2, 'gone.txt', NULL, 200, 0, 2000, 1, 3, 1, 7, 73, NULL",
    };
    if (version >= 4) {
        columns += ", dataoffset";
        const char* offsets[4] = {"10", "0", "0", "0"};
        for (int i = 0; i < 4; ++i) {
            rows[i] += std::string(", ") + offsets[i];
        }
    }
    if (version >= 6) {
        columns += ", cleanupindex";
        const char* indexes[4] = {"2000000000", "99", "98", "97"};
        for (int i = 0; i < 4; ++i) {
            rows[i] += std::string(", ") + indexes[i];
        }
    }
    for (const std::string& row : rows) {
        file.Exec("INSERT INTO files (" + columns + ") VALUES (" + row + ");");
    }
    if (version >= 10) {
        file.Exec("INSERT INTO chunks (chunkid, totalsize, garbagesize, deleteflag, md5) VALUES (1, 300, 0, 0, "
                  "'0123456789abcdef0123456789abcdef'), (2, 300, 0, 0, NULL);");
    } else {
        file.Exec("INSERT INTO chunks (chunkid, totalsize, garbagesize, deleteflag) VALUES (1, 300, 0, 0), (2, 300, 0, "
                  "0);");
    }
    file.Exec("INSERT INTO fileblocks (fileid, blockid, idx) VALUES (1, 1, 0), (1, 2, 1), (2, 3, 0);");
    if (version >= 6) {
        file.Exec("INSERT INTO backupjobs (backupjobid, backupjobguid, cleanupdays) VALUES (1, 'job-guid', 60);");
    } else if (version >= 2) {
        file.Exec("INSERT INTO backupjobs (backupjobid, backupjobguid) VALUES (1, 'job-guid');");
    }
    if (version >= 3) {
        file.Exec("INSERT INTO keyvalues (key, intvalue) VALUES ('gcoffset', 1234);");
    }
    if (version >= 12) {
        file.Exec("INSERT INTO validations (validationid, backupjobid, processed_time) VALUES (1, 1, NULL), (2, 1, "
                  "777);");
        file.Exec("INSERT INTO validation_blocks (blockid, validationid, hash1, hash2, cleanupindex, size, chunkid, "
                  "chunkoffset) VALUES (3, 1, 31, 32, 5, 300, 2, 0), (2, 2, 21, 22, 5, 200, 1, 100);");
        file.Exec(
            "INSERT INTO validation_chunks (chunkid, validationid, totalsize, garbagesize) VALUES (2, 1, 300, 0);");
        file.Exec("INSERT INTO validation_files (fileid, validationid, can_restore, directoryid, filename, size, "
                  "dataoffset, type, lastmodified, addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid) "
                  "VALUES (2, 1, 1, 1, 'old.txt', 500, 0, 0, 4000, 1, 1, 99, 1, 7);");
    }
}

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything a file holds: its schema, its user version and the rows of its main tables.
Lines Snapshot(const std::string& path)
{
    RawFile file(path);
    Lines all = DescribeSchema(file);
    all.push_back("user_version " + file.Value("PRAGMA user_version;"));
    for (const std::string& table : file.Rows("select name from sqlite_master where type='table' order by name")) {
        for (const std::string& row : file.Rows("select * from \"" + table + "\"")) {
            all.push_back(table + ": " + row);
        }
    }
    return all;
}

// The output of the sqlite3 tool for `commands` on the file, as a user would see it.
std::string SqliteTool(const std::string& path, const std::string& commands)
{
    const std::string command = "sqlite3 -batch -readonly '" + path + "' '" + commands + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "cannot run sqlite3";
    }
    std::string output;
    char buffer[256];
    size_t count;
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, count);
    }
    pclose(pipe);
    return output;
}

class BackupDBSchemaTest : public ::testing::Test {
protected:
    std::string DBPath() const { return m_Folder / "vault-backup.db"; }
    std::string SearchPath() const { return m_Folder / "vault-search.db"; }

    TempDir m_Folder;
};

TEST_F(BackupDBSchemaTest, NewFileHasTheFullSchemaAndPragmas)
{
    TestBackupDB db;
    db.Open(DBPath().c_str());

    // The connection's own settings.
    EXPECT_EQ(db.Column("PRAGMA journal_mode;"), Lines{"wal"});
    EXPECT_EQ(db.Column("PRAGMA locking_mode;"), Lines{"exclusive"});
    EXPECT_EQ(db.Column("PRAGMA synchronous;"), Lines{"1"});  // NORMAL
    EXPECT_EQ(db.Column("PRAGMA cache_size;"), Lines{"4000"});
    EXPECT_EQ(db.Column("PRAGMA page_size;"), Lines{"4096"});
    db.Close();

    // The closed file, as the sqlite3 tool sees it: one self-contained file.
    EXPECT_EQ(SqliteTool(DBPath(), "PRAGMA journal_mode; PRAGMA page_size; PRAGMA user_version;"),
              "delete\n4096\n16\n");
    RawFile file(DBPath());
    EXPECT_EQ(DescribeSchema(file), kNewSchema);
    // A new file has only the root of nothing: no rows anywhere.
    EXPECT_EQ(file.Value("select count(*) from files") + file.Value("select count(*) from directories"), "00");
}

TEST_F(BackupDBSchemaTest, CurrentFileOpensUntouched)
{
    {
        TestBackupDB db;
        db.Open(DBPath().c_str());
        db.Exec("insert into keyvalues (key, intvalue) values ('gcoffset', 4711);");
        db.Close();
    }
    const Lines before = Snapshot(DBPath());
    TestBackupDB db;
    db.Open(DBPath().c_str());
    db.Close();
    EXPECT_EQ(Snapshot(DBPath()), before);
}

// A copy that a later version of the program uploaded: its schema only adds to this one, and it
// is used as it stands, neither upgraded nor changed back.
TEST_F(BackupDBSchemaTest, NewerFileOpensUnchanged)
{
    {
        TestBackupDB db;
        db.Open(DBPath().c_str());
        db.Close();
    }
    {
        RawFile file(DBPath());
        file.Exec("CREATE TABLE future (data text); INSERT INTO future VALUES ('kept');"
                  "ALTER TABLE chunks ADD COLUMN future integer; PRAGMA user_version = 17;");
    }
    const Lines before = Snapshot(DBPath());
    TestBackupDB db;
    db.Open(DBPath().c_str());
    EXPECT_TRUE(db.IsOpen());
    db.Close();
    EXPECT_EQ(Snapshot(DBPath()), before);
}

TEST_F(BackupDBSchemaTest, EveryStatementCompilesInItsGroup)
{
    for (int slot = 0; slot < kBackupDBStatementCount; ++slot) {
        EXPECT_NE(BackupDB::StatementText(slot), nullptr) << slot;
    }
    EXPECT_EQ(BackupDB::StatementText(-1), nullptr);
    EXPECT_EQ(BackupDB::StatementText(kBackupDBStatementCount), nullptr);

    TestBackupDB db;
    db.Open(DBPath().c_str());
    const std::vector<int> openSet = db.CompiledSlots();
    EXPECT_EQ(openSet.size(), 99u);
    const std::vector<int> later = {20, 21, 22, 23, 24, 25, 26, 27, 30, 41, 42, 47,  48,  49,  50,  51, 52,
                                    53, 54, 56, 57, 58, 74, 75, 80, 81, 83, 84, 123, 124, 125, 126, 127};
    for (int slot : later) {
        EXPECT_EQ(std::count(openSet.begin(), openSet.end(), slot), 0) << slot;
    }

    // The search set compiles once the search database is attached.
    db.AttachBackupSearchDB(SearchPath().c_str());
    EXPECT_EQ(db.CompiledSlots().size(), 99u + 23u);

    // The block-cleanup group once _tempblocks exists.
    {
        SqlStatement drop(db.GetStatement(kSqlDropTempBlocks));
        drop.Step();
    }
    {
        SqlStatement create(db.GetStatement(kSqlCreateTempBlocks));
        create.Step();
    }
    db.RegisterFileBlockCleanupSQLStatements();
    EXPECT_EQ(db.CompiledSlots().size(), 99u + 23u + 5u);

    // The audit group one statement at a time, as its table comes into being.
    db.RegisterFileBlockAuditSQLStatement(kSqlCreateFileBlockAudit);
    {
        SqlStatement create(db.GetStatement(kSqlCreateFileBlockAudit));
        create.Bind("@backupjobid", 1);
        create.Step();
    }
    db.RegisterFileBlockAuditSQLStatement(kSqlCreateFileBlockAuditIndex);
    {
        SqlStatement index(db.GetStatement(kSqlCreateFileBlockAuditIndex));
        index.Step();
    }
    db.RegisterFileBlockAuditSQLStatement(kSqlForceBackupOfAuditedFiles);
    db.RegisterFileBlockAuditSQLStatement(kSqlCountFileBlockAudit);
    db.RegisterFileBlockAuditCountSQLStatement();
    EXPECT_EQ(db.CompiledSlots().size(), static_cast<size_t>(kBackupDBStatementCount));

    // A slot of another group is not an audit statement.
    EXPECT_EQ(ThrownCode([&] { db.RegisterFileBlockAuditSQLStatement(kSqlMaxBlockID); }), xAssertFailed);
}

TEST_F(BackupDBSchemaTest, SearchDatabaseAttachesDetachesAndKeepsItsRows)
{
    TestBackupDB db;
    db.Open(DBPath().c_str());
    db.AttachBackupSearchDB(SearchPath().c_str());
    EXPECT_EQ(db.Column("PRAGMA backupsearch.journal_mode;"), Lines{"wal"});
    // The scratch file's commits do not wait for the disk; the vault database's still do.
    EXPECT_EQ(db.Column("PRAGMA backupsearch.synchronous;"), Lines{"0"});  // OFF
    EXPECT_EQ(db.Column("PRAGMA main.synchronous;"), Lines{"1"});          // NORMAL

    auto addSearchFile = [&](const char* name) {
        SqlStatement add(db.GetStatement(kSqlAddBackupSearchFile));
        add.Bind("@oldfileid", -1L);
        add.Bind("@directoryid", 3L);
        add.Bind("@filename", name);
        add.Bind("@size", 10L);
        add.Bind("@type", 0);
        add.Bind("@status", BackupFileStatusNew);
        add.Step();
    };
    addSearchFile("first");
    db.DetachBackupSearchDB();

    // Without the search database its statements fail, and nothing else is touched.
    std::string message;
    EXPECT_EQ(ThrownCode([&] { addSearchFile("lost"); }, &message), xDatabaseFailure) << message;
    EXPECT_EQ(db.Column("select count(*) from files;"), Lines{"0"});

    db.AttachBackupSearchDB(SearchPath().c_str());
    addSearchFile("second");
    EXPECT_EQ(db.Column("select filename from backupsearch.backupfiles order by backupfileid;"),
              (Lines{"first", "second"}));
    db.DetachBackupSearchDB();
    db.Close();

    RawFile search(SearchPath());
    EXPECT_EQ(DescribeSchema(search), kSearchSchema);
}

TEST_F(BackupDBSchemaTest, SubfoldersAreMarkedVisitedByExactPrefix)
{
    TestBackupDB db;
    db.Open(DBPath().c_str());
    db.AttachBackupSearchDB(SearchPath().c_str());
    // The folder's name holds both LIKE wildcards; the marks must follow its bytes alone.
    const struct {
        const char* path;
        const char* visited;
    } cases[] = {
        {"/data/50%_off", "0"},       // the folder itself is statement 57's
        {"/data/50%_off/x", "1"},     // a subfolder
        {"/data/50%_off/x/y", "1"},   // deeper
        {"/data/50X_off/x", "0"},     // "%" is no wildcard
        {"/data/50%Yoff/x", "0"},     // nor is "_"
        {"/DATA/50%_OFF/x", "0"},     // letter case counts
        {"/data/50%_offset/x", "0"},  // a longer name is another folder
        {"/data/50%_off2", "0"},
    };
    long id = 1;
    for (const auto& item : cases) {
        SqlStatement add(db.GetStatement(kSqlInsertVisitedDirectory));
        add.Bind("@directoryid", id++);
        add.Bind("@path", item.path);
        add.Step();
    }
    db.Exec("update backupsearch.backupdirectories set visited=0;");
    {
        SqlStatement mark(db.GetStatement(kSqlMarkSubPathsVisited));
        mark.Bind("@path", "/data/50%_off");
        mark.Step();
    }
    const Lines visited = db.Column("select visited from backupsearch.backupdirectories order by directoryid;");
    ASSERT_EQ(visited.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < visited.size(); ++i) {
        EXPECT_EQ(visited[i], cases[i].visited) << cases[i].path;
    }
}

// The rows of the vault filled by FillFileOfVersion as they must read after the upgrade of a
// file of `version`.
struct ExpectedRows {
    Lines backups, blocks, files, chunks, jobs, keys, validations, validationBlocks;
};

ExpectedRows ExpectedAfterUpgrade(int version)
{
    ExpectedRows expected;
    const std::string w100 = std::to_string(100 * kWeek), w101 = std::to_string(101 * kWeek),
                      w102 = std::to_string(102 * kWeek);
    if (version < 2) {
        // Columns added by the first step: no cleanup index, job 1.
        expected.backups = {"1|" + w100 + "|1|NULL|1", "2|" + w101 + "|1|NULL|1", "3|" + w102 + "|1|NULL|1"};
    } else {
        expected.backups = {"1|" + w100 + "|1|150|1", "2|" + w101 + "|1|NULL|1", "3|" + w102 + "|1|160|1"};
    }
    if (version <= 5) {
        // A block takes the cleanup index of the backup that last held it, else "current".
        expected.blocks = {"1|" + std::string(version < 2 ? "2000000000" : "150"), "2|2000000000", "3|2000000000"};
        // A version ended by backup b expires with backup b + 1: its cleanup index, else its
        // start plus 31 days in weeks; current versions stay current, and NULL where backup
        // b + 1 does not exist.
        const std::string third = version < 2 ? std::to_string((102 * kWeek + kMonth) / kWeek) : "160";
        expected.files = {"1|2000000000", "2|" + std::to_string((101 * kWeek + kMonth) / kWeek), "3|" + third,
                          "4|NULL"};
    } else {
        expected.blocks = {"1|150", "2|2000000000", "3|0"};
        expected.files = {"1|2000000000", "2|99", "3|98", "4|97"};
    }
    // Versions written before the data offset existed have none (0).
    const std::string firstOffset = version <= 3 ? "0" : "10";
    for (size_t i = 0; i < expected.files.size(); ++i) {
        const char* names[] = {"current.txt", "old.txt", "older.txt", "gone.txt"};
        const char* sizes[] = {"1000", "500", "300", "200"};
        expected.files[i] += std::string("|") + names[i] + "|" + sizes[i] + "|" + (i == 0 ? firstOffset : "0");
    }
    expected.chunks = {std::string("1|") + (version >= 10 ? "0123456789abcdef0123456789abcdef" : "NULL") + "|300",
                       "2|NULL|300"};
    if (version >= 2) {
        expected.jobs = {std::string("1|job-guid|") + (version >= 6 ? "60" : "31")};
    }
    if (version >= 5) {
        expected.keys = {"gcoffset|1234"};  // older keys were dropped when keys became unique
    }
    if (version >= 12) {
        expected.validations = {"1|NULL"};  // the processed one is gone
        expected.validationBlocks = {"2|2", "3|1"};
    }
    return expected;
}

class BackupDBUpgradeTest : public BackupDBSchemaTest, public ::testing::WithParamInterface<int> {};

TEST_P(BackupDBUpgradeTest, OldFileUpgradesKeepingItsRows)
{
    const int version = GetParam();
    BuildFileOfVersion(DBPath(), version);
    FillFileOfVersion(DBPath(), version);

    {
        TestBackupDB db;
        db.Open(DBPath().c_str());
        // Every statement compiles against the upgraded tables.
        db.AttachBackupSearchDB(SearchPath().c_str());
        EXPECT_EQ(db.CompiledSlots().size(), 99u + 23u);
        EXPECT_EQ(db.Column("pragma quick_check;"), Lines{"ok"});

        // The whole-row copies of chunk validation land under the right columns even where the
        // upgrade left the columns in another order.
        {
            SqlStatement copy(db.GetStatement(kSqlInsertValidationFiles));
            copy.Bind("@validationid", 9L);
            copy.Bind("@fileid", 2L);
            copy.Step();
        }
        {
            SqlStatement copy(db.GetStatement(kSqlInsertValidationChunks));
            copy.Bind("@validationid", 9L);
            copy.Bind("@chunkid", 1L);
            copy.Step();
        }
        EXPECT_EQ(db.Column("select filename || '|' || size || '|' || dataoffset || '|' || lastmodified || '|' || "
                            "devicefileid from validation_files where validationid=9;"),
                  Lines{"old.txt|500|0|4000|71"});
        EXPECT_EQ(db.Column("select totalsize || '|' || garbagesize || '|' || deleteflag from validation_chunks where "
                            "validationid=9;"),
                  Lines{"300|0|0"});
        // Listing sizes subtract a data offset that every version has.
        {
            SqlStatement list(db.GetStatement(kSqlGetBackupDirectoryFiles));
            list.Bind("@directoryid", 1L);
            list.Bind("@backupid", 1L);
            Lines listed;
            while (list.Step()) {
                listed.push_back(std::string(list.GetStringColumn(0, "")) + " " +
                                 std::to_string(list.GetInt64Column(1, -1)));
            }
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(listed, (Lines{version <= 3 ? "current.txt 1000" : "current.txt 990", "old.txt 500"}));
        }
        db.Exec("delete from validation_files where validationid=9; delete from validation_chunks where "
                "validationid=9;");
        db.DetachBackupSearchDB();
        db.Close();
    }

    RawFile file(DBPath());
    EXPECT_EQ(file.Value("PRAGMA user_version;"), "16");
    // Same tables, columns and indexes as a new file (an upgraded file may order and declare
    // its added columns differently).
    {
        TempDir fresh;
        const std::string freshPath = fresh / "new.db";
        {
            TestBackupDB db;
            db.Open(freshPath.c_str());
        }
        RawFile freshFile(freshPath);
        EXPECT_EQ(DescribeSchema(file, true), DescribeSchema(freshFile, true));
    }

    const ExpectedRows expected = ExpectedAfterUpgrade(version);
    EXPECT_EQ(file.Rows("select backupid, startdate, state, cleanupindex, backupjobid from backups order by backupid"),
              expected.backups);
    EXPECT_EQ(file.Rows("select blockid, cleanupindex from blocks order by blockid"), expected.blocks);
    EXPECT_EQ(file.Rows("select fileid, cleanupindex, filename, size, dataoffset from files order by fileid"),
              expected.files);
    EXPECT_EQ(file.Rows("select chunkid, md5, totalsize from chunks order by chunkid"), expected.chunks);
    EXPECT_EQ(file.Rows("select * from fileblocks order by fileid, idx"), (Lines{"1|1|0", "1|2|1", "2|3|0"}));
    EXPECT_EQ(file.Rows("select directoryid, path from directories order by directoryid"),
              (Lines{"0|", "1|/home", "2|/home/a"}));
    EXPECT_EQ(file.Rows("select backupjobid, backupjobguid, cleanupdays from backupjobs"), expected.jobs);
    EXPECT_EQ(file.Rows("select key, intvalue from keyvalues"), expected.keys);
    EXPECT_EQ(file.Rows("select validationid, processed_time from validations order by validationid"),
              expected.validations);
    EXPECT_EQ(file.Rows("select blockid, validationid from validation_blocks order by blockid"),
              expected.validationBlocks);
}

INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, BackupDBUpgradeTest, ::testing::Range(1, 16));

TEST_F(BackupDBSchemaTest, FilesThisProgramMustNotUseAreRefusedAndLeftAsTheyAre)
{
    const struct {
        const char* name;
        std::string bytes;  // empty: a database built below
        const char* messagePart;
    } cases[] = {
        {"text.db", std::string(8192, 'x'), "not a readable SQLite database"},
        // Another program's database without a version, whose names clash with the vault's:
        // the creation stops at the clash and takes back what it had added.
        {"foreign.db", "", "already a table named blocks_all"},
    };
    for (const auto& item : cases) {
        const std::string path = m_Folder / item.name;
        if (item.bytes.empty()) {
            RawFile file(path);
            file.Exec("CREATE TABLE blocks_all (data text); INSERT INTO blocks_all VALUES ('theirs');");
        } else {
            std::ofstream(path, std::ios::binary) << item.bytes;
        }
        const bool foreign = std::string(item.name) == "foreign.db";
        const std::string before = FileBytes(path);
        // Only the journal mode of the foreign file was switched and switched back, which
        // touches its header; its tables and rows are compared.
        const Lines beforeRows = foreign ? Snapshot(path) : Lines();

        TestBackupDB db;
        std::string message;
        EXPECT_EQ(ThrownCode([&] { db.Open(path.c_str()); }, &message), xDatabaseFailure) << item.name;
        EXPECT_NE(message.find(item.messagePart), std::string::npos) << message;
        EXPECT_FALSE(db.IsOpen());
        if (foreign) {
            EXPECT_EQ(Snapshot(path), beforeRows);
            continue;
        }
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_EQ(FileBytes(path), before) << item.name;
        EXPECT_FALSE(std::ifstream(path + "-wal").good()) << item.name;
    }
}

TEST_F(BackupDBSchemaTest, FailedUpgradeLeavesTheFileAsItWas)
{
    // A version-3 file that already has a column the fifth step adds: that step fails after the
    // steps before it have added the data offset and dropped the key values, and after it has
    // rebuilt the blocks table itself.
    BuildFileOfVersion(DBPath(), 3);
    FillFileOfVersion(DBPath(), 3);
    {
        RawFile file(DBPath());
        file.Exec("ALTER TABLE files ADD COLUMN cleanupindex integer null;");
    }
    const Lines before = Snapshot(DBPath());

    TestBackupDB db;
    std::string message;
    EXPECT_EQ(ThrownCode([&] { db.Open(DBPath().c_str()); }, &message), xDatabaseFailure);
    EXPECT_NE(message.find("cleanupindex"), std::string::npos) << message;
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(Snapshot(DBPath()), before);
}

}  // namespace

namespace {

TEST_F(BackupDBSchemaTest, IdCountersNeverHandOutAnIdTwice)
{
    TestBackupDB db;
    db.Open(DBPath().c_str());
    // Empty tables start at 1; each call takes a new id whether or not a row follows.
    EXPECT_EQ(db.GetNextBlockID(), 1);
    EXPECT_EQ(db.GetNextBlockID(), 2);
    EXPECT_EQ(db.GetNextFileID(), 1);
    EXPECT_EQ(db.GetLastBackupID(), 0);

    // A table with rows continues after its largest id, and ids of a rolled-back write stay
    // taken.
    db.Exec("insert into chunks (chunkid, md5, totalsize, garbagesize, deleteflag) values (41, 'x', 1, 0, 0);"
            "insert into backups (startdate, state, backupjobid) values (1, 1, 1), (2, 1, 1), (3, 0, 1);");
    EXPECT_EQ(db.GetNextChunkID(), 42);
    db.BeginTransaction();
    db.Exec("insert into chunks (chunkid, md5, totalsize, garbagesize, deleteflag) values (42, 'y', 1, 0, 0);");
    db.RollbackTransaction();
    EXPECT_EQ(db.GetNextChunkID(), 43);
    EXPECT_EQ(db.GetLastBackupID(), 3);
    db.Exec("insert into backups (startdate, state, backupjobid) values (4, 1, 1);");
    EXPECT_EQ(db.GetLastBackupID(), 4);  // read afresh on every call
    db.Close();

    // The same file again: the counters go on where they were, not from the table.
    db.Open(DBPath().c_str());
    EXPECT_EQ(db.GetNextChunkID(), 44);
    EXPECT_EQ(db.GetNextBlockID(), 3);
    db.Close();

    // Another file put in its place (a downloaded copy) with larger ids: the counters move past
    // them, so no chunk is named like one the vault already holds.
    {
        TestBackupDB other;
        const std::string otherPath = m_Folder / "downloaded.db";
        other.Open(otherPath.c_str());
        other.Exec("insert into chunks (chunkid, md5, totalsize, garbagesize, deleteflag) values (100, 'z', 1, 0, 0);"
                   "insert into blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) values (2, "
                   "1, 1, 0, 1, 100, 0);");
        other.Close();
        ASSERT_EQ(rename(otherPath.c_str(), DBPath().c_str()), 0);
    }
    db.Open(DBPath().c_str());
    EXPECT_EQ(db.GetNextChunkID(), 101);
    EXPECT_EQ(db.GetNextBlockID(), 4);  // the counter is ahead of this file's blocks already
    EXPECT_EQ(db.GetNextFileID(), 2);
    EXPECT_EQ(db.GetLastBackupID(), 0);
}

}  // namespace

namespace {

TEST(BackupDirectoryListTest, FindsTheFirstOfANameByExactBytesAndForgetsAllAtOnce)
{
    BackupDirectoryList list;
    for (int round = 0; round < 2; ++round) {  // the second round reuses the cleared arena
        list.AddDirectoryFile(1, "report.txt", 100, 10, 0, 1);
        list.AddDirectoryFile(2, "report.txt", 200, 20, 0, 2);  // another job's version of the name
        list.AddDirectoryFile(3, "Report.txt", 300, 30, 0, 1);
        std::string longName(40000, 'n');  // longer than one arena block
        list.AddDirectoryFile(4, longName.c_str(), 400, 40, 2, 1);
        EXPECT_EQ(list.Count(), 4);

        const BackupDirectoryFile* first = list.Lookup("report.txt");
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->fileID, 1);
        EXPECT_EQ(first->lastModified, 100);
        EXPECT_EQ(list.Lookup("Report.txt")->fileID, 3);
        ASSERT_NE(list.Lookup(longName.c_str()), nullptr);
        EXPECT_EQ(list.Lookup(longName.c_str())->type, 2);
        EXPECT_EQ(list.Lookup("REPORT.TXT"), nullptr);

        list.Clear();
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(list.Lookup("report.txt"), nullptr);
    }
}

}  // namespace

namespace {

// The statements whose text is not a fixed sentence of the format but built from what they must
// select: the file-block audit and the flag of an unrestorable file.
TEST_F(BackupDBSchemaTest, AuditStatementsSelectTheJobsVersionsWithMissingBlocks)
{
    TestBackupDB db;
    db.Open(DBPath().c_str());
    // Job 1: version 1 has all its blocks, version 2 lost block 11, version 3 (kept for ever)
    // lost it too, version 4 (expired) as well. Job 2: version 5 lost block 11.
    db.Exec("insert into blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) values (10, 1, 1, "
            "2000000000, 5, 1, 0);"
            "insert into files (fileid, directoryid, filename, size, dataoffset, type, lastmodified, addedinbackupid, "
            "lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid) values "
            "(1, 1, 'whole', 5, 0, 0, 1000, 1, 2000000000, 2000000000, 1, 1, 1),"
            "(2, 1, 'broken', 5, 0, 0, 1000, 1, 2000000000, 2000000000, 1, 1, 2),"
            "(3, 1, 'kept', 5, 0, 0, 1000, 1, 1, 1999999999, 1, 1, 3),"
            "(4, 1, 'expired', 5, 0, 0, 1000, 1, 1, 7, 1, 1, 4),"
            "(5, 1, 'other job', 5, 0, 0, 1000, 1, 2000000000, 2000000000, 2, 1, 5);"
            "insert into fileblocks (fileid, blockid, idx) values (1, 10, 0), (2, 10, 0), (2, 11, 1), (2, 11, 2), "
            "(3, 11, 0), (4, 11, 0), (5, 11, 0);");

    {
        SqlStatement drop(db.GetStatement(kSqlDropFileBlockAudit));
        drop.Step();
    }
    db.RegisterFileBlockAuditSQLStatement(kSqlCreateFileBlockAudit);
    {
        SqlStatement create(db.GetStatement(kSqlCreateFileBlockAudit));
        create.Bind("@backupjobid", 1);
        create.Step();
    }
    EXPECT_EQ(db.Column("select fileid || ' ' || filename || ' ' || cleanupindex from _fileblock_audit order by "
                        "fileid;"),
              (Lines{"2 broken 2000000000", "3 kept 1999999999", "4 expired 7"}));
    db.RegisterFileBlockAuditSQLStatement(kSqlCreateFileBlockAuditIndex);
    {
        SqlStatement index(db.GetStatement(kSqlCreateFileBlockAuditIndex));
        index.Step();
    }
    db.RegisterFileBlockAuditSQLStatement(kSqlForceBackupOfAuditedFiles);
    db.RegisterFileBlockAuditSQLStatement(kSqlCountFileBlockAudit);
    {
        SqlStatement count(db.GetStatement(kSqlCountFileBlockAudit));
        ASSERT_TRUE(count.Step());
        EXPECT_EQ(count.GetIntColumn(0, -1), 3);
    }
    {
        // Current and kept-for-ever versions are read again by the next backup.
        SqlStatement force(db.GetStatement(kSqlForceBackupOfAuditedFiles));
        force.Bind("@backupjobid", 1);
        force.Step();
        EXPECT_EQ(db.GetChangedRowcount(), 2);
    }
    EXPECT_EQ(db.Column("select lastmodified from files order by fileid;"),
              (Lines{"1000", "990", "990", "1000", "1000"}));

    // The search found the broken version updated and the whole one new.
    db.AttachBackupSearchDB(SearchPath().c_str());
    db.Exec("insert into backupsearch.backupfiles (oldfileid, directoryid, filename, size, type, status) values (2, "
            "1, 'broken', 5, 0, 4), (1, 1, 'whole', 5, 0, 4), (3, 1, 'kept', 5, 0, 1);");
    db.RegisterFileBlockAuditCountSQLStatement();
    {
        SqlStatement count(db.GetStatement(kSqlCountAuditedUpdatedFiles));
        ASSERT_TRUE(count.Step());
        EXPECT_EQ(count.GetIntColumn(0, -1), 1);
    }

    // An unrestorable file is flagged in its own validation only.
    db.Exec("insert into validation_files (fileid, validationid, can_restore, directoryid, filename, size, dataoffset, "
            "type, lastmodified, addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid) values "
            "(2, 1, 1, 1, 'broken', 5, 0, 0, 1, 1, 1, 1, 1, 1), (2, 2, 1, 1, 'broken', 5, 0, 0, 1, 1, 1, 1, 1, 1), "
            "(3, 1, 1, 1, 'kept', 5, 0, 0, 1, 1, 1, 1, 1, 1);");
    {
        SqlStatement flag(db.GetStatement(kSqlFlagUnrestorableValidationFiles));
        flag.Bind("@fileid", 2L);
        flag.Bind("@validationID", 1L);
        flag.Step();
    }
    EXPECT_EQ(db.Column("select fileid || '/' || validationid || '=' || can_restore from validation_files order by "
                        "validationid, fileid;"),
              (Lines{"2/1=0", "3/1=1", "2/2=1"}));
}

}  // namespace
