// The vault database's file format: the connection pragmas, the tables and indexes of user
// version 16, the upgrade steps from every older version, and the search database that is
// attached beside it.
//
// Format of a new file (user version 16, pages of 4096 bytes). Column order is part of the
// format: readers and copies address columns by position.
//
//   backups      backupid (autoincrement), startdate, state (BackupState), cleanupindex
//                (NULL: never expires), backupjobid (0 for cleanup and validation rows)
//   blocks       blockid, hash1, hash2 (the MD5 digest halves), cleanupindex, size (record
//                length in its chunk), chunkid, chunkoffset
//   directories  directoryid (0: the root, path ''), parentdirectoryid (NULL for the root),
//                path (unique, binary collation, no trailing separator)
//   files        fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified,
//                addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid,
//                devicefileid, blockdata (a stream of at most 99 bytes kept in the row)
//   chunks       chunkid, md5 (NULL for a repacked chunk until validated, then '0'), totalsize,
//                garbagesize, deleteflag
//   fileblocks   fileid, blockid, idx (position in the stream from 0); no primary key
//   backupjobs   backupjobid (autoincrement), backupjobguid, cleanupdays (-1: for ever)
//   keyvalues    keyvalueid, key (unique), intvalue, strvalue
//   validations  validationid (autoincrement), backupjobid, processed_time, processed_jobid
//   validation_blocks, validation_chunks, validation_files: copies of rows under validation,
//                keyed by (id, validationid)
//
// Cleanup indexes are week numbers; 2000000000 marks what the newest backup of a job holds,
// 1999999999 what a job keeps for ever, and a row below the current index has expired.
//
// An upgraded file is not byte-for-byte a new one: a column that a step added stands at the end
// of its table and may accept NULL, and the validation tables keep the declarations of the step
// that rebuilt them. Every statement therefore names its columns.
//
// The search database (schema "backupsearch") is a scratch file: backupfiles and
// backupdirectories of a search, removechunks, remapping and instructions of a repacking, and
// restorelog of a restore. It is never uploaded; its tables are created with IF NOT EXISTS at
// every attachment.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "BackupDB.h"
#include "CVException.h"
#include "VelmorDebug.h"

namespace {

// The checkpoint runs inside whichever commit fills the log past wal_autocheckpoint pages and
// syncs the log and the file: at SQLite's 1,000 pages a first backup, which commits every file
// on its own, synced every few hundred files on its busiest thread. 8,192 pages (32 MiB of log)
// sync a tenth as often and write a page changed by many commits once per checkpoint.
const char kPragmas[] = "PRAGMA legacy_file_format = OFF ;\tPRAGMA page_size = 4096 ;\tPRAGMA cache_size = 4000;\t"
                        "PRAGMA synchronous = NORMAL;\tPRAGMA locking_mode = EXCLUSIVE;\tPRAGMA journal_mode = WAL;\t"
                        "PRAGMA wal_autocheckpoint = 8192;";

const char kCreateSchema[] =
    "PRAGMA user_version = 16;"
    "CREATE TABLE IF NOT EXISTS backups (backupid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, "
    "state integer not null, cleanupindex integer null, backupjobid integer not null);"
    "CREATE TABLE IF NOT EXISTS blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, "
    "cleanupindex integer not null, size integer not null, chunkid integer not null, chunkoffset integer not null);"
    "CREATE TABLE IF NOT EXISTS directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, path text "
    "not null COLLATE BINARY);"
    "CREATE TABLE IF NOT EXISTS files (fileid integer PRIMARY KEY, directoryid integer not null, filename text not "
    "null COLLATE BINARY, metadata text COLLATE BINARY, size integer not null, dataoffset integer not null, type "
    "integer not null, lastmodified integer not null, addedinbackupid integer not null, lastbackupid integer not "
    "null, cleanupindex integer not null, backupjobid integer not null, deviceid integer not null, devicefileid "
    "integer not null, blockdata text);"
    "CREATE TABLE IF NOT EXISTS chunks (chunkid integer PRIMARY KEY, md5 text null, totalsize integer not null, "
    "garbagesize integer not null, deleteflag integer);"
    "CREATE TABLE IF NOT EXISTS fileblocks (fileid integer not null, blockid integer not null, idx integer not "
    "null);"
    "CREATE TABLE IF NOT EXISTS backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, backupjobguid text not "
    "null, cleanupdays integer not null);"
    "CREATE TABLE IF NOT EXISTS keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, "
    "strvalue text);"
    "CREATE TABLE IF NOT EXISTS validations (validationid integer PRIMARY KEY AUTOINCREMENT, backupjobid integer not "
    "null, processed_time integer, processed_jobid integer);"
    "CREATE TABLE IF NOT EXISTS validation_blocks (blockid integer not null, newblockid integer, validationid "
    "integer not null, hash1 integer not null, hash2 integer not null, cleanupindex integer not null, size integer "
    "not null, chunkid integer not null, chunkoffset integer not null, CONSTRAINT pk_vblocks PRIMARY KEY (blockid, "
    "validationid));"
    "CREATE TABLE IF NOT EXISTS validation_chunks (chunkid integer, validationid integer not null, md5 text, "
    "totalsize integer not null, garbagesize integer not null, deleteflag integer, CONSTRAINT pk_vchunks PRIMARY "
    "KEY (chunkid, validationid));"
    "CREATE TABLE IF NOT EXISTS validation_files (fileid integer, validationid integer not null, can_restore "
    "integer, directoryid integer not null, filename text not null COLLATE BINARY, metadata text COLLATE BINARY, "
    "size integer not null, dataoffset integer not null, type integer not null, lastmodified integer not null, "
    "addedinbackupid integer not null, lastbackupid integer not null, cleanupindex integer not null, backupjobid "
    "integer not null, deviceid integer not null, devicefileid integer, blockdata text, CONSTRAINT pk_vfiles "
    "PRIMARY KEY (fileid, validationid));"
    "CREATE INDEX IF NOT EXISTS blocks_all ON blocks (blockid, chunkid, hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks (hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid ON blocks (chunkid);"
    "CREATE INDEX IF NOT EXISTS blockid ON blocks (blockid);"
    "CREATE INDEX IF NOT EXISTS blocks_blockid_cleanupindex ON blocks (chunkid, cleanupindex);"
    "CREATE UNIQUE INDEX IF NOT EXISTS directories_path ON directories (path);"
    "CREATE INDEX IF NOT EXISTS directories_parentdirectoryid ON directories (parentdirectoryid);"
    "CREATE INDEX IF NOT EXISTS fileid ON files (fileid);"
    "CREATE INDEX IF NOT EXISTS files_directory ON files (directoryid);"
    "CREATE INDEX IF NOT EXISTS files_device ON files (deviceid, devicefileid);"
    "CREATE INDEX IF NOT EXISTS files_filename ON files (filename);"
    "CREATE INDEX IF NOT EXISTS files_cleanupindex ON files (cleanupindex);"
    "CREATE INDEX IF NOT EXISTS files_backupjobid_lastbackupid ON files (backupjobid, lastbackupid);"
    "CREATE INDEX IF NOT EXISTS files_addedinbackupid ON files (addedinbackupid);"
    "CREATE INDEX IF NOT EXISTS files_lastbackupid ON files (lastbackupid);"
    "CREATE INDEX IF NOT EXISTS fileblocks_all ON fileblocks (fileid, blockid, idx);"
    "CREATE INDEX IF NOT EXISTS fileblocks_fileid ON fileblocks (fileid, idx);"
    "CREATE INDEX IF NOT EXISTS fileblocks_blockid ON fileblocks (blockid);"
    "CREATE INDEX IF NOT EXISTS backupjobs_guid ON backupjobs (backupjobguid);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keyvalues_key ON keyvalues (key);"
    "CREATE INDEX IF NOT EXISTS state_cleanupindex_backupjobid ON backups (state, cleanupindex, backupjobid);"
    "CREATE INDEX IF NOT EXISTS validations_processed ON validations (processed_time);"
    "CREATE INDEX IF NOT EXISTS validation_blocks_hash ON validation_blocks (hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS validation_blocks_chunkid ON validation_blocks (chunkid);"
    "CREATE INDEX IF NOT EXISTS validation_chunks_chunkid ON validation_chunks (chunkid);"
    "CREATE INDEX IF NOT EXISTS validation_files_directory ON validation_files (directoryid);"
    "CREATE INDEX IF NOT EXISTS validation_files_device ON validation_files (deviceid, devicefileid);"
    "CREATE INDEX IF NOT EXISTS validation_files_filename ON validation_files (filename);";

// The six indexes of the validation copy tables (after the validations table's own).
#define VALIDATION_COPY_INDEXES                                                                                        \
    "CREATE INDEX IF NOT EXISTS validation_blocks_hash ON validation_blocks (hash1, hash2, chunkoffset);"              \
    "CREATE INDEX IF NOT EXISTS validation_blocks_chunkid ON validation_blocks (chunkid);"                             \
    "CREATE INDEX IF NOT EXISTS validation_chunks_chunkid ON validation_chunks (chunkid);"                             \
    "CREATE INDEX IF NOT EXISTS validation_files_directory ON validation_files (directoryid);"                         \
    "CREATE INDEX IF NOT EXISTS validation_files_device ON validation_files (deviceid, devicefileid);"                 \
    "CREATE INDEX IF NOT EXISTS validation_files_filename ON validation_files (filename);"

// Upgrade step n brings a file from user version n to n + 1. The steps run one after another in
// one transaction (UpgradeSchema), so none of them opens its own.
const char* const kUpgradeSteps[] = {
    nullptr,
    // 1: jobs, and the job and cleanup index of each backup.
    "PRAGMA user_version = 2;"
    "ALTER TABLE backups ADD COLUMN cleanupindex integer null;"
    "ALTER TABLE backups ADD COLUMN backupjobid integer not null DEFAULT(1);"
    "CREATE TABLE IF NOT EXISTS backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, backupjobguid text not "
    "null);"
    "CREATE INDEX IF NOT EXISTS backupjobs_guid ON backupjobs (backupjobguid);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid ON blocks (chunkid);",
    // 2: key values.
    "PRAGMA user_version = 3;"
    "CREATE TABLE IF NOT EXISTS keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, "
    "strvalue text);"
    "CREATE INDEX IF NOT EXISTS keyvalues_key ON keyvalues (key);",
    // 3: the data offset of a file version. Versions written before it have no leading part:
    // their offset is 0, which is what every reader takes it for.
    "PRAGMA user_version = 4;"
    "ALTER TABLE files ADD COLUMN dataoffset integer null;"
    "UPDATE files SET dataoffset = 0 WHERE dataoffset IS NULL;",
    // 4: keys become unique (the earlier values are dropped).
    "PRAGMA user_version = 5;"
    "DROP INDEX IF EXISTS keyvalues_key;"
    "DELETE FROM keyvalues;"
    "CREATE UNIQUE INDEX IF NOT EXISTS keyvalues_key ON keyvalues (key);",
    // 5: blocks and file versions get cleanup indexes in place of the last backup of a block.
    "CREATE TEMP TABLE upgrade_blocks AS SELECT blockid, hash1, hash2, coalesce((SELECT cleanupindex FROM backups "
    "WHERE backups.backupid = blocks.lastbackupid), 2000000000) AS cleanupindex, size, chunkid, chunkoffset FROM "
    "blocks;"
    "DROP TABLE blocks;"
    "CREATE TABLE blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null, cleanupindex "
    "integer not null, size integer not null, chunkid integer not null, chunkoffset integer not null);"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks (hash1);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid ON blocks (chunkid);"
    "INSERT INTO blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) SELECT blockid, hash1, "
    "hash2, cleanupindex, size, chunkid, chunkoffset FROM upgrade_blocks;"
    "DROP TABLE upgrade_blocks;"
    "ALTER TABLE files ADD COLUMN cleanupindex integer null;"
    "ALTER TABLE backupjobs ADD COLUMN cleanupdays integer null;"
    "UPDATE backupjobs SET cleanupdays = 31;"
    "UPDATE files SET cleanupindex = 2000000000 WHERE lastbackupid = 2000000000;"
    "UPDATE files SET cleanupindex = (SELECT coalesce(backups.cleanupindex, (backups.startdate + 31 * 86400) / "
    "604800) FROM backups WHERE backups.backupid = files.lastbackupid + 1) WHERE lastbackupid <> 2000000000;"
    "PRAGMA user_version = 6;",
    // 6
    "CREATE INDEX IF NOT EXISTS directories_parentdirectoryid ON directories (parentdirectoryid);"
    "PRAGMA user_version = 7;",
    // 7
    "CREATE INDEX IF NOT EXISTS blocks_cleanupindex ON blocks (cleanupindex);"
    "CREATE INDEX IF NOT EXISTS chunks_deleteflag ON chunks (deleteflag);"
    "CREATE INDEX IF NOT EXISTS files_filename ON files (filename);"
    "CREATE INDEX IF NOT EXISTS files_cleanupindex ON files (cleanupindex);"
    "CREATE INDEX IF NOT EXISTS files_backupjob ON files (backupjobid);"
    "CREATE INDEX IF NOT EXISTS files_lastbackup ON files (lastbackupid);"
    "PRAGMA user_version = 8;",
    // 8
    "DROP INDEX IF EXISTS blocks_cleanupindex;"
    "DROP INDEX IF EXISTS chunks_deleteflag;"
    "DROP INDEX IF EXISTS files_cleanupindex;"
    "DROP INDEX IF EXISTS files_backupjob;"
    "DROP INDEX IF EXISTS files_lastbackup;"
    "PRAGMA user_version = 9;",
    // 9: chunk digests.
    "ALTER TABLE chunks ADD COLUMN md5 text null;"
    "PRAGMA user_version = 10;",
    // 10
    "DROP INDEX IF EXISTS blocks_hash;"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks (hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS blockid ON blocks (blockid);"
    "CREATE INDEX IF NOT EXISTS fileid ON files (fileid);"
    "CREATE INDEX IF NOT EXISTS state_cleanupindex_backupjobid ON backups (state, cleanupindex, backupjobid);"
    "PRAGMA user_version = 11;",
    // 11: chunk validation, its copy tables keyed by the copied id alone.
    "CREATE TABLE IF NOT EXISTS validations (validationid integer PRIMARY KEY AUTOINCREMENT, backupjobid integer not "
    "null, processed_time integer, processed_jobid integer);"
    "CREATE TABLE IF NOT EXISTS validation_blocks (blockid integer PRIMARY KEY, newblockid integer, validationid "
    "integer not null, hash1 integer not null, hash2 integer not null, cleanupindex integer not null, size integer "
    "not null, chunkid integer not null, chunkoffset integer not null);"
    "CREATE TABLE IF NOT EXISTS validation_chunks (chunkid integer PRIMARY KEY, validationid integer not null, md5 "
    "text, totalsize integer not null, garbagesize integer not null, deleteflag integer);"
    "CREATE TABLE IF NOT EXISTS validation_files (fileid integer PRIMARY KEY, validationid integer not null, "
    "can_restore integer, directoryid integer not null, filename text not null, metadata text, size integer not "
    "null, dataoffset integer not null, type integer not null, lastmodified integer not null, addedinbackupid "
    "integer not null, lastbackupid integer not null, cleanupindex integer not null, backupjobid integer not null, "
    "deviceid integer not null, devicefileid integer, blockdata text);"
    "CREATE INDEX IF NOT EXISTS validations_processed ON validations (processed_time);" VALIDATION_COPY_INDEXES
    "PRAGMA user_version = 12;",
    // 12
    "CREATE INDEX IF NOT EXISTS fileblocks_all ON fileblocks (fileid, blockid, idx);"
    "CREATE INDEX IF NOT EXISTS blocks_all ON blocks (blockid, chunkid, hash1, hash2, chunkoffset);"
    "DROP INDEX IF EXISTS fileblocks_blockid;"
    "DROP INDEX IF EXISTS fileblocks_fileid;"
    "DROP INDEX IF EXISTS blocks_hash;"
    "DROP INDEX IF EXISTS blocks_chunkid;"
    "DROP INDEX IF EXISTS blockid;"
    "PRAGMA user_version = 13;",
    // 13
    "CREATE INDEX IF NOT EXISTS blockid ON blocks (blockid);"
    "CREATE INDEX IF NOT EXISTS blocks_hash ON blocks (hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS blocks_chunkid ON blocks (chunkid);"
    "CREATE INDEX IF NOT EXISTS blocks_all ON blocks (blockid, chunkid, hash1, hash2, chunkoffset);"
    "CREATE INDEX IF NOT EXISTS blocks_blockid_cleanupindex ON blocks (chunkid, cleanupindex);"
    "CREATE INDEX IF NOT EXISTS fileblocks_fileid ON fileblocks (fileid, idx);"
    "CREATE INDEX IF NOT EXISTS fileblocks_blockid ON fileblocks (blockid);"
    "CREATE INDEX IF NOT EXISTS files_cleanupindex ON files (cleanupindex);"
    "CREATE INDEX IF NOT EXISTS files_backupjobid_lastbackupid ON files (backupjobid, lastbackupid);"
    "CREATE INDEX IF NOT EXISTS files_addedinbackupid ON files (addedinbackupid);"
    "CREATE INDEX IF NOT EXISTS files_lastbackupid ON files (lastbackupid);"
    "PRAGMA user_version = 14;",
    // 14
    "PRAGMA user_version = 15;"
    "DELETE FROM validations WHERE processed_time is NOT NULL;",
    // 15: the copy tables are keyed by (copied id, validation), so that one id can be under
    // several validations.
    "DELETE FROM validations WHERE processed_time is NOT NULL;"
    "ALTER TABLE validation_blocks RENAME TO old_validation_blocks;"
    "ALTER TABLE validation_chunks RENAME TO old_validation_chunks;"
    "ALTER TABLE validation_files RENAME TO old_validation_files;"
    "CREATE TABLE validation_blocks (blockid integer, newblockid integer, validationid integer not null, hash1 "
    "integer not null, hash2 integer not null, cleanupindex integer not null, size integer not null, chunkid "
    "integer not null, chunkoffset integer not null, CONSTRAINT pk_vblocks PRIMARY KEY (blockid, validationid));"
    "CREATE TABLE validation_chunks (chunkid integer, validationid integer not null, md5 text, totalsize integer not "
    "null, garbagesize integer not null, deleteflag integer, CONSTRAINT pk_vchunks PRIMARY KEY (chunkid, "
    "validationid));"
    "CREATE TABLE validation_files (fileid integer, validationid integer not null, can_restore integer, directoryid "
    "integer not null, filename text not null, metadata text, size integer not null, dataoffset integer not null, "
    "type integer not null, lastmodified integer not null, addedinbackupid integer not null, lastbackupid integer "
    "not null, cleanupindex integer not null, backupjobid integer not null, deviceid integer not null, devicefileid "
    "integer, blockdata text, CONSTRAINT pk_vfiles PRIMARY KEY (fileid, validationid));"
    "INSERT INTO validation_blocks (blockid, newblockid, validationid, hash1, hash2, cleanupindex, size, chunkid, "
    "chunkoffset) SELECT blockid, newblockid, validationid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset "
    "FROM old_validation_blocks;"
    "INSERT INTO validation_chunks (chunkid, validationid, md5, totalsize, garbagesize, deleteflag) SELECT chunkid, "
    "validationid, md5, totalsize, garbagesize, deleteflag FROM old_validation_chunks;"
    "INSERT INTO validation_files (fileid, validationid, can_restore, directoryid, filename, metadata, size, "
    "dataoffset, type, lastmodified, addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, "
    "devicefileid, blockdata) SELECT fileid, validationid, can_restore, directoryid, filename, metadata, size, "
    "dataoffset, type, lastmodified, addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, "
    "devicefileid, blockdata FROM old_validation_files;"
    "DROP TABLE old_validation_blocks;"
    "DROP TABLE old_validation_chunks;"
    "DROP TABLE old_validation_files;" VALIDATION_COPY_INDEXES "PRAGMA user_version = 16;",
};
static_assert(sizeof(kUpgradeSteps) / sizeof(kUpgradeSteps[0]) == kBackupDBUserVersion, "one step per version");

const char kSearchSchema[] =
    "CREATE TABLE IF NOT EXISTS backupsearch.backupfiles (backupfileid integer PRIMARY KEY AUTOINCREMENT, oldfileid "
    "integer, directoryid integer not null, filename text not null COLLATE BINARY, size integer not null, type "
    "integer not null, status integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.backupdirectories (directoryid integer PRIMARY KEY, path text not null "
    "COLLATE BINARY, visited integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.removechunks (chunkid integer PRIMARY KEY, garbagesize integer not null, "
    "totalsize integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.remapping (remappingid integer PRIMARY KEY, blockid integer not null, "
    "blocklen integer not null, oldchunkid integer not null, oldchunkoffset integer not null, newchunkid integer not "
    "null, newchunkoffset integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.instructions (instructionid integer PRIMARY KEY, action integer not "
    "null, chunkid integer not null, totalsize integer not null, success integer not null);"
    "CREATE TABLE IF NOT EXISTS backupsearch.restorelog (restorefrombackupid integer not null, deviceid integer not "
    "null, devicefileid integer not null, backupid integer not null, directoryid integer not null, filename text not "
    "null, restorepath text not null);"
    "CREATE INDEX IF NOT EXISTS backupsearch.restorelog_id ON restorelog (restorefrombackupid, deviceid, "
    "devicefileid, backupid, directoryid);"
    "CREATE INDEX IF NOT EXISTS backupsearch.directoryid_path ON backupdirectories (directoryid, path);"
    "CREATE INDEX IF NOT EXISTS backupsearch.directoryid_filename_type ON backupfiles (directoryid, filename, type, "
    "backupfileid);"
    "CREATE INDEX IF NOT EXISTS backupsearch.chunkid_garbagesize ON removechunks (chunkid, garbagesize);"
    "CREATE INDEX IF NOT EXISTS backupsearch.instructionid_action ON instructions (instructionid, action);"
    "CREATE INDEX IF NOT EXISTS backupsearch.blockid_chunk_newchunk_oldchunk ON remapping (blockid, newchunkid, "
    "oldchunkid);";

}  // namespace

BackupDB::BackupDB()
    : m_NextBlockID(-1), m_NextFileID(-1), m_NextChunkID(-1), m_BlockIDChecked(false), m_FileIDChecked(false),
      m_ChunkIDChecked(false)
{
}

BackupDB::~BackupDB()
{
    Close();
}

// Runs `scripts` one after another as one transaction: all of them or, on a failure (thrown
// on), none. The compiled transaction statements of BaseDB do not exist yet while a file is
// being opened.
static void RunInTransaction(BaseDB& db, const std::vector<const char*>& scripts)
{
    db.Exec("BEGIN;");
    try {
        for (const char* script : scripts) {
            db.Exec(script);
        }
        db.Exec("COMMIT;");
    } catch (CVException& e) {
        try {
            db.Exec("ROLLBACK;");
        } catch (CVException& rollbackFailure) {
            VELMOR_DEBUG_PRINT(2, "Rolling back the vault database schema change failed: %s",
                               rollbackFailure.errorDetails.GetString());
        }
        CV_RETHROW(e);
    }
}

bool BackupDB::IsDamagedFileResult(int code)
{
    switch (code) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_ERROR:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
        return true;
    default:
        return false;
    }
}

// The file's user version: 0 for a new, empty file. Throws xDatabaseFailure, with the reason a
// user can act on, for a file that SQLite cannot read as a database.
static int32_t ReadUserVersion(BaseDB& db, const char* path)
{
    int rows = 0;
    int columns = 0;
    char** table = nullptr;
    try {
        table = db.GetTable("PRAGMA user_version;", rows, columns);
    } catch (CVException& e) {
        const int code = db.GetLastErrorCode();
        if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
            CV_THROW_FORMAT(xDatabaseFailure,
                            "The backup vault database %s is not a readable SQLite database (%s); it was left as it "
                            "is. Remove it to have the vault database downloaded again.",
                            path, e.errorDetails.GetString());
        }
        CV_RETHROW(e);
    }
    // Anything but one row of one value counts as a new file.
    int32_t version = 0;
    if (rows == 1 && columns == 1 && table[1] != nullptr) {
        version = static_cast<int32_t>(strtol(table[1], nullptr, 10));
    }
    db.FreeTable(table);
    return version;
}

void BackupDB::SetDatabasePragmas()
{
    // Read first, so that a file SQLite cannot read is refused before a pragma writes to it.
    ReadUserVersion(*this, m_Path);
    Exec(kPragmas);
}

void BackupDB::CreateDatabaseTables()
{
    // Another file may have been put in place since the last open (a downloaded copy).
    m_BlockIDChecked = m_FileIDChecked = m_ChunkIDChecked = false;
    const int32_t version = ReadUserVersion(*this, m_Path);
    if (version == 0) {
        // The version comes first in the script; without the transaction a creation cut short
        // would leave a file that claims the current version and lacks tables, which no later
        // open would repair.
        RunInTransaction(*this, {kCreateSchema});
    } else if (version < kBackupDBUserVersion) {
        UpgradeSchema(version);
    }
    // A newer file (a copy a later version of the program uploaded) is used as it stands: its
    // schema only adds to this one, and changing it here would break the newer program.
}

void BackupDB::UpgradeSchema(int32_t version)
{
    if (version < 1 || version >= kBackupDBUserVersion) {
        return;
    }
    VAutoMutex lock(this);
    VELMOR_DEBUG_PRINT(3, "Upgrading the backup vault database from schema version %d to %d", version,
                       kBackupDBUserVersion);
    // One transaction for every step: a step that fails (a damaged or hand-edited file) leaves
    // the file at its old version with its old tables, instead of half converted.
    std::vector<const char*> steps(kUpgradeSteps + version, kUpgradeSteps + kBackupDBUserVersion);
    RunInTransaction(*this, steps);
}

void BackupDB::AttachBackupSearchDB(const char* path)
{
    CV_ASSERT(path != nullptr);
    VAutoMutex lock(this);
    // A name that begins with "file:" would be read as a URI, whose query can change how the
    // file is opened; a file name is always meant here.
    CStr fileName(path);
    if (fileName.StartsWith("file:")) {
        fileName.AddStringAtLeft("./");
    }
    try {
        SqlStatement attach(GetStatement(kSqlAttachSearchDB));
        attach.Bind("@dbpath", fileName.GetString());
        attach.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    try {
        SetDatabasePragmas();
        // Every user deletes the file before attaching it, so nothing survives a crash to be
        // kept safe: its commits (a restore writes one per file) need not wait for the disk.
        // The vault database keeps its own setting.
        Exec("PRAGMA backupsearch.synchronous = OFF;");
        Exec(kSearchSchema);
        RegisterSearchSQLStatements();
    } catch (CVException& e) {
        // Half set up is not attached: the next attachment starts again from the file.
        try {
            SqlStatement detach(GetStatement(kSqlDetachSearchDB));
            detach.Step();
        } catch (CVException& detachFailure) {
            VELMOR_DEBUG_PRINT(2, "Detaching the backup search database after a failed attachment failed: %s",
                               detachFailure.errorDetails.GetString());
        }
        CV_RETHROW(e);
    }
}

bool BackupDB::IsBackupSearchDBAttached()
{
    VAutoMutex lock(this);
    if (!IsOpen()) {
        return false;
    }
    int rows = 0;
    int columns = 0;
    char** table = GetTable("SELECT 1 FROM pragma_database_list WHERE name = 'backupsearch';", rows, columns);
    FreeTable(table);
    return rows > 0;
}

void BackupDB::DetachBackupSearchDB()
{
    VAutoMutex lock(this);
    try {
        SqlStatement detach(GetStatement(kSqlDetachSearchDB));
        detach.Step();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}
