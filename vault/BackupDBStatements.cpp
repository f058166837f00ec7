// The catalogue of the vault database's numbered statements and the times at which each group
// is registered (and so compiled).
//
// Five groups share the 132 slots:
//   - the open set, registered by RegisterSQLStatements at every open (99 statements);
//   - the search set, registered when the search database is attached (they name
//     "backupsearch" and would not compile without it);
//   - slots 30, 80, 81, 83 and 84, registered when a block-cleanup cycle has created the
//     temporary table _tempblocks;
//   - slots 123 to 126, registered one by one while the file-block audit builds _fileblock_audit;
//   - slot 127, registered when the audit's count is read (it needs the audit table and the
//     search database).
// Registering a slot again replaces its compiled form, so a group registered afresh after its
// temporary table was dropped and created again compiles against the new table.
//
// Every value is a bound parameter (@name); no text from outside is pasted into SQL. Long walks
// fetch one row per run ("> @last ... order by ... limit 1") so that no read cursor stays open
// while the caller writes.
#include <cstddef>

#include "BackupDB.h"
#include "BackupDBSavepoint.h"
#include "CVException.h"

namespace {

// Whether a slot belongs to the open set; the other slots are registered later (see above).
enum StatementGroup { kOpenSet, kSearchSet, kBlockCleanupSet, kAuditSet, kAuditCountSet };

// One catalogue row ties the slot number that callers pass to GetStatement to its SQL and to the
// group that decides when it is registered. The text points at string literals, so an entry and
// its text stay valid for the whole run and can be handed out as plain pointers, with nothing to
// copy or free.
struct StatementEntry {
    // Used directly as an index by EntryOfSlot, so it must lie between 0 and
    // kBackupDBStatementCount - 1 and belong to one entry alone.
    int slot;
    // Decides which of the Register methods picks the entry up. SQLite looks up tables and columns
    // when it compiles, so a statement that reads _tempblocks would fail in kOpenSet, while the
    // ones that create that table or drop it "if exists" can stay there because they do not need
    // it to be present.
    StatementGroup group;
    // Adjacent literals are joined with nothing between them, so a text split over several lines
    // has to carry its own space at the break.
    const char* sql;
};

// The part of slots 80, 81, 83 and 84 around their selection of file versions: every block used
// by the selected versions whose own cleanup index differs from the largest index among all the
// versions that use it, with that largest index.
#define TEMPBLOCKS_GATHER_HEAD                                                                                         \
    "insert into _tempblocks (blockid, cleanupindex) select blocks.blockid, max(files.cleanupindex) as lb2 from "      \
    "blocks join fileblocks on (blocks.blockid=fileblocks.blockid) join files on "                                     \
    "(fileblocks.fileid=files.fileid) where blocks.blockid in (select blockid from fileblocks where "                  \
    "fileblocks.fileid in ("
// Closes the two nested selections that the head opens. They only choose which blocks to look at;
// the joins still reach every version using such a block, also versions outside the selection.
// Each group is one block, so min() merely yields that block's own index. Example: a block with
// index 2750, used by versions with 2750 and 2000000000, is gathered with 2000000000; used by
// versions with 2700 and 2750, it already has the largest index and is left out.
#define TEMPBLOCKS_GATHER_TAIL ")) group by blocks.blockid having min(blocks.cleanupindex)<>lb2;"

// The 13 columns that FillFileInfo reads, in its order.
#define FILE_INFO_COLUMNS                                                                                              \
    "select fileid, files.directoryid, filename, metadata, size, dataoffset, type, lastmodified, addedinbackupid, "    \
    "backupjobid, deviceid, devicefileid, blockdata "

// The order of the entries carries no meaning: lookup goes by slot and registration by group. The
// by-days updates turn a retention into a week number by integer division: a backup started at
// 1700000000 and kept for 30 days gets, with an offset of 0, (1700000000 + 2592000) / 604800 =
// 2815. Expiry tests with a strict "less than", so that row stays while the current index is 2815
// and qualifies for deletion from 2816 on. Versions still marked 2000000000 in lastbackupid are
// skipped by the file updates.
const StatementEntry kStatements[] = {
    // Ids and folders.
    {kSqlMaxBlockID, kOpenSet, "select max(blockid) from blocks;"},
    {kSqlMaxFileID, kOpenSet, "select max(fileid) from files;"},
    {kSqlMaxChunkID, kOpenSet, "select max(chunkid) from chunks;"},
    {kSqlGetDirectoryID, kOpenSet, "select directoryid from directories where path=@path;"},
    {kSqlMaxBackupID, kOpenSet, "select max(backupid) from backups;"},
    {kSqlInsertDirectory, kOpenSet,
     "insert into directories (path, parentdirectoryid) values (@path, @parentdirectoryid);"},
    {kSqlInsertRootDirectory, kOpenSet,
     "insert into directories (directoryid, path, parentdirectoryid) values (0, '', null);"},

    // Chunks, blocks, files.
    {kSqlInsertChunk, kOpenSet,
     "insert into chunks (chunkid, md5, totalsize, garbagesize, deleteflag) values (@chunkid, @md5, @totalsize, 0, "
     "0);"},
    {kSqlInsertBlock, kOpenSet,
     "insert into blocks (blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) values (@blockid, @hash1, "
     "@hash2, @cleanupindex, @size, @chunkid, @chunkoffset);"},
    {kSqlInsertFile, kOpenSet,
     "insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
     "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid, blockdata) values (@fileid, "
     "@directoryid, @filename, @metadata, @size, @dataoffset, @type, @lastmodified, @addedinbackupid, @lastbackupid, "
     "@cleanupindex, @backupjobid, @deviceid, @devicefileid, @blockdata);"},
    {kSqlDeleteFileRow, kOpenSet, "delete from files where fileid=@fileid;"},
    {kSqlDeleteFileBlocks, kOpenSet, "delete from fileblocks where fileid=@fileid;"},
    {kSqlInsertFileBlock, kOpenSet, "insert into fileblocks (fileid, blockid, idx) values (@fileid, @blockid, @idx);"},
    {kSqlUpdateBlockCleanupIndex, kOpenSet, "update blocks set cleanupindex=@cleanupindex where blockid=@blockid;"},
    {kSqlFindBlockByHash, kOpenSet, "select blockid, cleanupindex from blocks where hash1=@hash1 and hash2=@hash2;"},
    // The unary "+" keeps the planner off files_lastbackupid: every current version shares one
    // lastbackupid, so that index walks all of them (and fetches each row) for every folder of a
    // scan; files_directory reaches the folder's few rows, in the same rowid order.
    {kSqlGetBackupDirectoryList, kOpenSet,
     "select fileid, filename, lastmodified, size, type, backupjobid, dataoffset from files where "
     "directoryid=@directoryid and +lastbackupid=@lastbackupid;"},
    {kSqlUpdateFileLastBackupIDandCleanupIndex, kOpenSet,
     "update files set lastbackupid=@lastbackupid, cleanupindex=@cleanupindex where fileid=@fileid;"},
    {kSqlGetNextBackupFile, kOpenSet,
     "select fileid from files where addedinbackupid=@backupid and fileid > @lastbackupfileid order by fileid asc "
     "limit 1;"},

    // Backups and jobs.
    {kSqlInsertBackup, kOpenSet,
     "insert into backups (startdate, state, cleanupindex, backupjobid) values (@startdate, @state, @cleanupindex, "
     "@backupjobid);"},
    {kSqlUpdateBackupState, kOpenSet, "update backups set state=@state where backupid=@backupid;"},
    {kSqlCheckIncompleteBackup, kOpenSet, "select backupid from backups where state=0;"},
    {kSqlUpdateBackupCleanupByDays, kOpenSet,
     "update backups set cleanupindex = ((startdate + @cleanupdays * 86400) + @offset) / 604800 where backupjobid = "
     "@backupjobid;"},
    {kSqlUpdateFileCleanupByDays, kOpenSet,
     "update files set cleanupindex=coalesce((select ((startdate + @cleanupdays * 86400) + @offset) / 604800 from "
     "backups where backupid = lastbackupid + 1), nullif(cleanupindex, 1999999999), @fallbackcleanupindex) where "
     "backupjobid = @backupjobid and lastbackupid <> 2000000000;"},
    {kSqlUpdateBackupCleanupByIndex, kOpenSet,
     "update backups set cleanupindex=@cleanupindex where backupjobid = @backupjobid;"},
    {kSqlUpdateFileCleanupByIndex, kOpenSet,
     "update files set cleanupindex=@cleanupindex where backupjobid = @backupjobid and lastbackupid <> 2000000000;"},
    {kSqlGetBackupJobID, kOpenSet, "select backupjobid from backupjobs where backupjobguid = @backupjobguid;"},
    {kSqlInsertBackupJob, kOpenSet,
     "insert into backupjobs (backupjobguid, cleanupdays) values (@backupjobguid, @cleanupdays);"},
    {kSqlGetBackupJobs, kOpenSet, "select backupjobid, backupjobguid, cleanupdays from backupjobs;"},
    {kSqlDeleteBackupJob, kOpenSet, "delete from backupjobs where backupjobid=@backupjobid;"},
    {kSqlUpdateBackupJob, kOpenSet, "update backupjobs set cleanupdays=@cleanupdays where backupjobid=@backupjobid;"},

    // Expiry and block cleanup.
    {kSqlCreateTempBlocks, kOpenSet,
     "create temp table _tempblocks (blockid integer PRIMARY KEY NOT NULL, cleanupindex integer);"},
    {kSqlDropTempBlocks, kOpenSet, "drop table if exists _tempblocks;"},
    {kSqlDeleteUnusedDirectories, kOpenSet,
     "delete from directories where directoryid not in (select distinct directoryid from files) and directoryid not "
     "in (select distinct parentdirectoryid from directories where parentdirectoryid is not null);"},
    {kSqlDeleteExpiredFiles, kOpenSet, "delete from files where cleanupindex < @currentcleanupindex;"},
    // A job's newest complete backup stays while the job has current files, whatever its
    // retention says: it is the point those files are restored from, and a job that stopped
    // running would otherwise lose it from the backup list.
    {kSqlDeleteExpiredBackups, kOpenSet,
     "delete from backups where cleanupindex < @currentcleanupindex and not (state = 1 and backupjobid <> 0 and "
     "backupid = (select max(newest.backupid) from backups newest where newest.backupjobid = backups.backupjobid "
     "and newest.state = 1) and exists (select 1 from files where files.backupjobid = backups.backupjobid and "
     "files.lastbackupid = 2000000000));"},
    {kSqlEndFilesOfAbortedBackup, kOpenSet,
     "update files set lastbackupid=0, cleanupindex=0 where addedinbackupid=@backupid;"},
    {kSqlEndFilesOfDeletedBackupJob, kOpenSet,
     "update files set lastbackupid=@lastbackupid, cleanupindex=@cleanupindex where backupjobid=@backupjobid and "
     "lastbackupid=2000000000;"},
    {kSqlEndFilesOfMissingBackupJobs, kOpenSet,
     "update files set lastbackupid=@lastbackupid, cleanupindex=@cleanupindex where not exists (select 1 from "
     "backupjobs where backupjobs.backupjobid = files.backupjobid) and cleanupindex=2000000000;"},
    {kSqlFileBlockCleanupForOrphanedBlocks, kOpenSet,
     "update blocks set cleanupindex=0 where not exists(select 1 from fileblocks where fileblocks.blockid = "
     "blocks.blockid);"},
    {kSqlDeleteFilesOfAbortedBackup, kOpenSet, "delete from files where addedinbackupid=@backupid;"},
    {kSqlDeleteExpiredFileBlocks, kOpenSet,
     "delete from fileblocks where exists (select * from files where fileblocks.fileid = files.fileid and "
     "files.cleanupindex < @currentcleanupindex);"},
    {kSqlDeleteFileBlocksOfAbortedBackup, kOpenSet,
     "delete from fileblocks where fileid in (select fileid from files where addedinbackupid=@backupid);"},

    // Block cleanup, once _tempblocks exists.
    {kSqlApplyTempBlocks, kBlockCleanupSet,
     "update blocks set cleanupindex=(select cleanupindex from _tempblocks where blockid=blocks.blockid) where "
     "blockid in (select blockid from _tempblocks);"},
    {kSqlFileBlockCleanupForAbortedBackup, kBlockCleanupSet,
     TEMPBLOCKS_GATHER_HEAD "select fileid from files where addedinbackupid=@backupid" TEMPBLOCKS_GATHER_TAIL},
    {kSqlFileBlockCleanupForLastBackup, kBlockCleanupSet,
     TEMPBLOCKS_GATHER_HEAD "select fileid from files where lastbackupid=@backupid" TEMPBLOCKS_GATHER_TAIL},
    {kSqlFileBlockCleanupForBackupJobID, kBlockCleanupSet,
     TEMPBLOCKS_GATHER_HEAD "select fileid from files where backupjobid=@backupjobid" TEMPBLOCKS_GATHER_TAIL},
    {kSqlFileBlockCleanupForMissingBackupJobs, kBlockCleanupSet,
     TEMPBLOCKS_GATHER_HEAD
     "select fileid from files where not exists (select 1 from backupjobs where backupjobs.backupjobid = "
     "files.backupjobid)" TEMPBLOCKS_GATHER_TAIL},

    // Chunks and repacking.
    {kSqlUpdateChunksGarbageSize, kOpenSet,
     "update chunks set garbagesize=coalesce((select sum(size) from blocks where chunkid=chunks.chunkid and "
     "cleanupindex < @currentcleanupindex),0);"},
    {kSqlDeleteFlaggedChunkBlocks, kOpenSet,
     "delete from blocks where chunkid in (select chunkid from chunks where deleteflag=1);"},
    {kSqlDeleteFlaggedChunks, kOpenSet, "delete from chunks where deleteflag=1;"},
    {kSqlCountFlaggedChunks, kOpenSet, "select count(*) from chunks where deleteflag=1;"},
    {kSqlGetBlocksToRepackForChunk, kOpenSet,
     "select blockid, chunkoffset, size, cleanupindex from blocks where chunkid=@chunkid and cleanupindex >= "
     "@currentcleanupindex order by chunkoffset;"},
    {kSqlGetNextFlaggedChunk, kOpenSet,
     "select chunkid from chunks where chunkid > @lastchunkid and deleteflag=1 order by chunkid asc limit 1;"},
    {kSqlCreateRemoveChunksList, kSearchSet,
     "insert into backupsearch.removechunks (chunkid, garbagesize, totalsize) select chunkid, garbagesize, totalsize "
     "from chunks where (garbagesize * 100) / totalsize >= @threshhold;"},
    {kSqlUpdateChunksDeleteFlag, kSearchSet,
     "update chunks set deleteflag = 1 where (chunkid in (select chunkid from backupsearch.removechunks) and chunkid "
     "not in (select chunkid from backupsearch.instructions)) or (chunkid in (select chunkid from "
     "backupsearch.instructions where success = 1 and action = 1)) or (md5 is null and chunkid not in(select "
     "chunkid from blocks));"},
    {kSqlInsertRemapping, kSearchSet,
     "insert into backupsearch.remapping (blockid, blocklen, oldchunkid, oldchunkoffset, newchunkid, newchunkoffset) "
     "values (@blockid, @blocklen, @oldchunkid, @oldchunkoffset, @newchunkid, @newchunkoffset);"},
    {kSqlInsertRepackingInstruction, kSearchSet,
     "insert into backupsearch.instructions (action, chunkid, totalsize, success) values (@action, @chunkid, "
     "@totalsize, 0);"},
    {kSqlUpdateInstructionSuccess, kSearchSet,
     "update backupsearch.instructions set success=@success where chunkid=@chunkid;"},
    {kSqlGetNextRepackingInstruction, kSearchSet,
     "select instructionid, action, chunkid from backupsearch.instructions where instructionid > @lastinstructionid "
     "order by instructionid limit 1;"},
    {kSqlInsertNewRemappingChunks, kSearchSet,
     "insert into chunks (chunkid, totalsize, garbagesize, deleteflag) select chunkid, totalsize, 0, 0 from "
     "backupsearch.instructions where action = 2 and success=1;"},
    {kSqlRemoveFailedRemappingChunks, kSearchSet,
     "delete from backupsearch.remapping where exists (select 1 from backupsearch.instructions where "
     "backupsearch.remapping.oldchunkid = chunkid and success=0);"},
    {kSqlUpdateBlocksRemapping, kSearchSet,
     "update blocks set chunkid=(select newchunkid from backupsearch.remapping where blockid=blocks.blockid), "
     "chunkoffset=(select newchunkoffset from backupsearch.remapping where blockid=blocks.blockid) where blockid in "
     "(select blockid from backupsearch.remapping);"},
    {kSqlGetNextRepackChunk, kSearchSet,
     "select chunkid from backupsearch.removechunks where chunkid > @lastchunkid and garbagesize < totalsize order "
     "by chunkid asc limit 1;"},
    {kSqlGenerateSortMapForRemappingChunk, kSearchSet,
     "select oldchunkoffset, blocklen, newchunkid from backupsearch.remapping where oldchunkid=@chunkid order by "
     "oldchunkoffset;"},

    // Search database: the backup search.
    {kSqlAttachSearchDB, kOpenSet, "attach database @dbpath as backupsearch;"},
    {kSqlDetachSearchDB, kOpenSet, "detach database backupsearch;"},
    {kSqlGenerateUnvisitedDirectories, kSearchSet,
     "insert into backupsearch.backupdirectories (directoryid, path, visited) select directoryid,path,0 from "
     "directories where directoryid in (select distinct directoryid from files where backupjobid=@backupjobid and "
     "lastbackupid=@lastbackupid);"},
    {kSqlMarkDirectoryVisited, kSearchSet,
     "update backupsearch.backupdirectories set visited=1 where directoryid=@directoryid;"},
    {kSqlInsertVisitedDirectory, kSearchSet,
     "insert into backupsearch.backupdirectories (directoryid, path, visited) values (@directoryid, @path, 1);"},
    {kSqlInsertMissingFilesFromUnvisited, kSearchSet,
     "insert into backupsearch.backupfiles (oldfileid, directoryid, filename, size, type, status) select fileid, "
     "directoryid, filename, size, type, 2 from files where directoryid in (select directoryid from "
     "backupsearch.backupdirectories where visited=0) and backupjobid=@backupjobid and lastbackupid=@lastbackupid;"},
    {kSqlAddBackupSearchFile, kSearchSet,
     "insert into backupsearch.backupfiles (oldfileid, directoryid, filename, size, type, status) values "
     "(@oldfileid, @directoryid, @filename, @size, @type, @status);"},
    {kSqlDeleteDuplicateBackupSearchFile, kSearchSet,
     "delete from backupsearch.backupfiles where directoryid = @directoryid and filename = @filename and type = "
     "@type;"},
    {kSqlDeleteBackupSearchFile, kSearchSet,
     "delete from backupsearch.backupfiles where backupfileid = @backupfileid;"},
    {kSqlGetNextBackupSearchFile, kSearchSet,
     "select backupfileid, oldfileid, path, filename, type, size, status from backupsearch.backupfiles join "
     "backupsearch.backupdirectories on (backupfiles.directoryid=backupdirectories.directoryid) where backupfileid "
     "> @lastbackupfileid and (status & @flags) != 0 order by backupfileid asc limit 1;"},
    {kSqlMarkPathVisited, kSearchSet, "update backupsearch.backupdirectories set visited=1 where path=@path;"},
    // The folders below @path: their path begins with @path and a separator, compared byte for
    // byte. A LIKE pattern would fold letter case and read "%" and "_" in a folder name as
    // wildcards, marking folders of other trees as visited and so keeping their deleted files.
    {kSqlMarkSubPathsVisited, kSearchSet,
     "update backupsearch.backupdirectories set visited=1 where substr(path, 1, length(@path) + 1) = @path || '/';"},

    // Search database: the restore log.
    {kSqlAddRestoreLogEntry, kSearchSet,
     "insert into backupsearch.restorelog (restorefrombackupid, deviceid, devicefileid, backupid, directoryid, "
     "filename, restorepath) values (@restorefrombackupid, @deviceid, @devicefileid, @backupid, @directoryid, "
     "@filename, @restorepath);"},
    {kSqlGetRestorePathFromLog, kSearchSet,
     "select restorepath from backupsearch.restorelog where deviceid=@deviceid and devicefileid=@devicefileid and "
     "restorefrombackupid=@restorefrombackupid and backupid=@backupid and (directoryid<>@directoryid or "
     "filename<>@filename);"},

    // Listings and restore.
    {kSqlGetFileInfoForPathAndFile, kOpenSet,
     FILE_INFO_COLUMNS "from files join directories on (files.directoryid = directories.directoryid) where "
                       "filename=@filename and path=@path and addedinbackupid<=@backupid and lastbackupid>=@backupid;"},
    {kSqlGetReassemblyInfoForFileID, kOpenSet,
     "select chunkid,chunkoffset,size from blocks join fileblocks on (blocks.blockid = fileblocks.blockid) where "
     "fileid=@fileid order by fileblocks.idx;"},
    {kSqlGetBackupDirectories, kOpenSet, "select path from directories where parentdirectoryid=@parentdirectoryid;"},
    {kSqlSubDirsForParentID, kOpenSet,
     "select directoryid from directories where parentdirectoryid=@parentdirectoryid;"},
    {kSqlGetBackupDirectoryFiles, kOpenSet,
     "select filename, size-dataoffset, lastmodified from files where directoryid=@directoryid and "
     "addedinbackupid<=@backupid and lastbackupid>=@backupid and (type & 1) = 0;"},
    {kSqlGetBackupDirectoryLinks, kOpenSet,
     "select filename, size-dataoffset, lastmodified from files where directoryid=@directoryid and "
     "addedinbackupid<=@backupid and lastbackupid>=@backupid and type = 3;"},
    {kSqlGetBackupList, kOpenSet, "select backupid, startdate from backups where state=1 order by startdate desc;"},
    {kSqlGetBackupDirectorySize, kOpenSet,
     "select count(*), sum(size-dataoffset) from files where directoryid=@directoryid and addedinbackupid<=@backupid "
     "and lastbackupid>=@backupid and (type & 1) = 0;"},
    {kSqlFileInfoForDirectoryID, kOpenSet,
     FILE_INFO_COLUMNS "from files where directoryid=@directoryid and addedinbackupid<=@backupid and "
                       "lastbackupid>=@backupid;"},
    {kSqlSubdirInfoForDirectoryID, kOpenSet,
     "select directoryid,path from directories where parentdirectoryid=@parentdirectoryid;"},

    // Key values, checks and statistics.
    {kSqlSetIntKeyValue, kOpenSet, "insert or replace into keyvalues (key, intvalue) values (@key, @intvalue);"},
    {kSqlGetIntKeyValue, kOpenSet, "select intvalue from keyvalues where key=@key;"},
    {kSqlQuickCheck, kOpenSet, "pragma quick_check;"},
    {kSqlFileStats, kOpenSet, "select count(*),sum(size), cleanupindex from files group by cleanupindex;"},
    {kSqlBlockStats, kOpenSet, "select count(*),sum(size), cleanupindex from blocks group by cleanupindex;"},
    {kSqlChunkStats, kOpenSet, "select sum(totalsize), sum(garbagesize) from chunks;"},
    {kSqlCountBackups, kOpenSet, "select count(*) from backups;"},
    {kSqlCountFiles, kOpenSet, "select count(*) from files;"},
    {kSqlCountValidations, kOpenSet, "select count(*) from validations;"},
    {kSqlCountIncompleteValidations, kOpenSet, "select count(*) from validations where processed_time is null;"},
    {kSqlGetFileBlockAuditKeys, kOpenSet, "select * from keyvalues where key like 'fileblockaudit-%';"},

    // Chunk validation. The whole-row copies name their source columns: in a file upgraded from
    // an old version the added columns stand at the end of their tables, so a copy by position
    // would put values under other columns.
    {kSqlInsertChunkValidationJob, kOpenSet, "insert into validations (backupjobid) values (@backupjobid);"},
    {kSqlUpdateChunkValidationJob, kOpenSet,
     "update validations set processed_time=@processed_time, processed_jobid=@backupjobid where "
     "validationid=@validationid;"},
    {kSqlGetUnprocessedValidationIDs, kOpenSet, "select validationid from validations where processed_time is null;"},
    {kSqlGetProcessedValidationIDs, kOpenSet, "select validationid from validations where processed_time is not null;"},
    {kSqlInsertMissingBlocksFromChunks, kOpenSet,
     "insert into validation_blocks (validationid, blockid, hash1, hash2, cleanupindex, size, chunkid, chunkoffset) "
     "select @validationid, b.blockid, b.hash1, b.hash2, b.cleanupindex, b.size, b.chunkid, b.chunkoffset from "
     "blocks as b where chunkid=@chunkid and cleanupindex<>0;"},
    {kSqlGetCleanupChunkSet, kOpenSet, "select chunkid from chunks where md5 is null;"},
    {kSqlInsertValidationChunks, kOpenSet,
     "insert into validation_chunks (validationid, chunkid, md5, totalsize, garbagesize, deleteflag) select "
     "@validationid, c.chunkid, c.md5, c.totalsize, c.garbagesize, c.deleteflag from chunks as c where "
     "chunkid=@chunkid;"},
    {kSqlDeleteMissingChunkRows, kOpenSet,
     "delete from chunks where chunkid in (select chunkid from validation_chunks where validationid=@validationid);"},
    {kSqlGetMissingBlocksForValidation, kOpenSet,
     "select blockid from validation_blocks where validationid=@validationid;"},
    {kSqlGetFilesFromMissingBlocks, kOpenSet, "select distinct fileid from fileblocks where blockid=@blockid;"},
    // Versions written before files had a data offset or a cleanup index may hold NULL there;
    // the copy table requires values (no leading data; never expires).
    {kSqlInsertValidationFiles, kOpenSet,
     "insert into validation_files (validationid, can_restore, fileid, directoryid, filename, metadata, size, "
     "dataoffset, type, lastmodified, addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, "
     "devicefileid, blockdata) select @validationid, 1, f.fileid, f.directoryid, f.filename, f.metadata, f.size, "
     "coalesce(f.dataoffset, 0), f.type, f.lastmodified, f.addedinbackupid, f.lastbackupid, coalesce(f.cleanupindex, "
     "1999999999), f.backupjobid, f.deviceid, f.devicefileid, f.blockdata from files as f where fileid=@fileid;"},
    {kSqlUpdateMissingBlockHashes, kOpenSet,
     "update blocks set hash1=0, hash2=0 where blockid in (select blockid from validation_blocks where "
     "validationid=@validationid)"},
    {kSqlMoveBackNewestFileVersion, kOpenSet,
     "update files set lastmodified=(lastmodified - 10) where fileid = (select max(fileid) from files where "
     "filename=@filename and directoryid=@directoryid);"},
    {kSqlGetMatchingBlocksForValidation, kOpenSet,
     "select b.blockid as newblockid, v.blockid as oldblockid from blocks as b join validation_blocks as v on "
     "v.hash1 = b.hash1 and v.hash2 = b.hash2 and v.size = b.size and v.validationid = @validationid;"},
    {kSqlUpdateFileBlocksForMatchedValidation, kOpenSet,
     "update fileblocks set blockid=@newBlockID where blockid=@oldBlockID;"},
    {kSqlUpdateValidationBlocksWithNewID, kOpenSet,
     "update validation_blocks set newblockid=@newBlockID where blockid=@oldBlockID and validationid=@validationID"},
    {kSqlGetUnrestorableFiles, kOpenSet,
     "select f.fileid, d.path || @separator || f.filename as path, f.lastmodified, f.fileid from directories as d "
     "join files as f on f.directoryid = d.directoryid where f.fileid in (select fileid from validation_files where "
     "validationid=@validationid and fileid in (select fileid from fileblocks where blockid in (select blockid from "
     "validation_blocks where newblockid is null and validationid=@validationid)));"},
    {kSqlGetValidationFileNames, kOpenSet,
     "select distinct filename, directoryid from files where filename in (select distinct filename from "
     "validation_files where validationid=@validationid);"},
    {kSqlDeleteProcessedValidationBlocks, kOpenSet, "delete from validation_blocks where validationid=@validationid;"},
    {kSqlDeleteProcessedValidationChunks, kOpenSet, "delete from validation_chunks where validationid=@validationid;"},
    {kSqlDeleteProcessedValidationFiles, kOpenSet, "delete from validation_files where validationid=@validationid;"},
    {kSqlDeleteProcessedValidations, kOpenSet, "delete from validations where validationid=@validationid;"},
    {kSqlFlagUnrestorableValidationFiles, kOpenSet,
     "update validation_files set can_restore=0 where fileid=@fileid and validationid=@validationID;"},
    {kSqlGetSavedFileCountForValidation, kOpenSet,
     "select count(*) from validation_files where validationid=@validationid and can_restore=1;"},
    {kSqlGetBlocksMissingChunks, kOpenSet,
     "select chunkid from blocks where chunkid not in (select chunkid from chunks) and hash1<>0 and hash2<>0 and "
     "cleanupindex<>0;"},
    {kSqlDeleteOrphanedValidationBlocks, kOpenSet,
     "delete from blocks where hash1=0 and hash2=0 and cleanupindex=0 and not exists (select 1 from chunks where "
     "chunkid = blocks.chunkid);"},
    {kSqlMarkValidatedCleanupChunks, kOpenSet, "update chunks set md5='0' where chunkid=@chunkid;"},

    // File-block audit.
    {kSqlDropFileBlockAudit, kOpenSet, "drop table if exists _fileblock_audit;"},
    {kSqlCreateFileBlockAudit, kAuditSet,
     "create temp table _fileblock_audit as select * from files join (select distinct fileblocks.fileid as "
     "auditfileid from fileblocks where not exists (select 1 from blocks where blocks.blockid = fileblocks.blockid)) "
     "as missing on (files.fileid = missing.auditfileid) where files.backupjobid = @backupjobid;"},
    {kSqlCreateFileBlockAuditIndex, kAuditSet,
     "CREATE INDEX IF NOT EXISTS temp_audit_index on _fileblock_audit(fileid, lastmodified, lastbackupid, "
     "cleanupindex, backupjobid);"},
    {kSqlCountFileBlockAudit, kAuditSet, "select count(*) from _fileblock_audit;"},
    {kSqlForceBackupOfAuditedFiles, kAuditSet,
     "update files set lastmodified=(lastmodified - 10) where fileid in (select fileid from _fileblock_audit where "
     "cleanupindex >= 1999999999 and backupjobid = @backupjobid);"},
    {kSqlCountAuditedUpdatedFiles, kAuditCountSet,
     "select count(*) from _fileblock_audit where fileid in (select oldfileid from backupsearch.backupfiles where "
     "status = 4);"},
};

// Kept as an int because slots are ints too; the loops below run over positions in the table,
// which are not slot numbers.
const int kStatementEntryCount = static_cast<int>(sizeof(kStatements) / sizeof(kStatements[0]));
// Compares only the number of entries with the number of slots. Two entries with the same slot
// would still pass, leave another slot without an entry and let the later one win, so a new
// statement needs a new slot constant, a larger kBackupDBStatementCount and exactly one entry.
static_assert(sizeof(kStatements) / sizeof(kStatements[0]) == kBackupDBStatementCount, "one entry per slot");

// The entry of each slot, found once.
const StatementEntry* EntryOfSlot(int slot)
{
    // Static storage starts out as null pointers, so a slot that no entry claims reads as null
    // instead of as garbage.
    static const StatementEntry* bySlot[kBackupDBStatementCount] = {};
    // The initializer of a local static runs once, on the first call, and the language makes other
    // threads wait until it has finished, so no caller sees a half-filled table. The lambda needs
    // no capture because bySlot is static as well.
    static bool filled = [] {
        for (int i = 0; i < kStatementEntryCount; ++i) {
            // Indexed by the entry's own slot, not by its position i: an entry standing tenth in
            // the catalogue with slot 40 lands in bySlot[40]. The write has no range check of its
            // own and relies on the slot constants being in range.
            bySlot[kStatements[i].slot] = &kStatements[i];
        }
        // The value itself is of no interest; the variable exists so that its initialization runs
        // the loop exactly once.
        return true;
    }();
    (void)filled;
    // Slots come in as plain ints from callers. With 132 slots, 0 to 131 pass, while -1 and 132
    // give null instead of a read beyond the array.
    if (slot < 0 || slot >= kBackupDBStatementCount) {
        return nullptr;
    }
    // Points into the static catalogue: the caller must not free it, and it stays valid however
    // often statements are registered again.
    return bySlot[slot];
}

}  // namespace

// Looks the SQL up in the catalogue and not among the compiled statements, so it answers for every
// group, also for statements whose temporary or attached tables do not exist at the moment and
// which are therefore not registered.
const char* BackupDB::StatementText(int slot)
{
    const StatementEntry* entry = EntryOfSlot(slot);
    // A slot outside the range yields null, which the caller has to test before using the text as
    // a string.
    return entry != nullptr ? entry->sql : nullptr;
}

// Picks the open set out of the catalogue by group, so a new statement of this set needs only its
// slot and its entry, and no change here. The tables and columns of the current schema must be in
// place first, which is why creating or upgrading the file has to come before this call.
void BackupDB::RegisterSQLStatements()
{
    for (int i = 0; i < kStatementEntryCount; ++i) {
        // The other groups are passed over because they depend on _tempblocks, _fileblock_audit or
        // the attached "backupsearch"; compiling one of them here would fail on a missing table
        // and with it the opening of the database.
        if (kStatements[i].group == kOpenSet) {
            RegisterSQL(kStatements[i].slot, kStatements[i].sql);
        }
    }
}

// AttachBackupSearchDB calls this as its last step, after the attach and after kSearchSchema has
// created the tables. An exception thrown from here makes that method detach the search database
// again, so callers do not meet an attachment with only part of its statements.
void BackupDB::RegisterSearchSQLStatements()
{
    for (int i = 0; i < kStatementEntryCount; ++i) {
        // Many statements of this set join search tables with tables of the vault database, such
        // as chunks, blocks and files, so both schemas must be available on this one connection.
        if (kStatements[i].group == kSearchSet) {
            // Among these, kSqlCreateRemoveChunksList selects chunks by a whole-number percentage:
            // 1999 garbage bytes of 4000 give 199900 / 4000 = 49 and miss a threshold of 50, while
            // 2000 bytes reach it. For a total size of 0 SQLite's division yields NULL, so such a
            // chunk is not listed.
            RegisterSQL(kStatements[i].slot, kStatements[i].sql);
        }
    }
}

// Registers the statements of a block cleanup, which work in two steps: one of the gathering
// statements fills _tempblocks with the blocks whose index must change, then kSqlApplyTempBlocks
// copies the new indexes into blocks. The table has to be created before this call. Its blockid is
// a primary key, so a second gathering that meets a block still in the table fails instead of
// adding a second row.
void BackupDB::RegisterFileBlockCleanupSQLStatements()
{
    for (int i = 0; i < kStatementEntryCount; ++i) {
        // The apply statement belongs to this set as well. Its outer "blockid in" condition
        // matters: without it, blocks that were not gathered would be given NULL, which the
        // cleanupindex column does not accept.
        if (kStatements[i].group == kBlockCleanupSet) {
            RegisterSQL(kStatements[i].slot, kStatements[i].sql);
        }
    }
}

// Registers a single statement of the audit, because each step compiles only once the step before
// it has run: the index, the count and the forced backup all name _fileblock_audit, which exists
// only after kSqlCreateFileBlockAudit has been executed. The caller therefore alternates between
// registering a slot and running it.
void BackupDB::RegisterFileBlockAuditSQLStatement(int slot)
{
    const StatementEntry* entry = EntryOfSlot(slot);
    // The null test must come first, since an unknown slot has no entry to read a group from. The
    // group test also turns away kSqlCountAuditedUpdatedFiles, which needs the search database too
    // and has its own method, and kSqlDropFileBlockAudit, which is registered at open.
    CV_ASSERT(entry != nullptr && entry->group == kAuditSet);
    RegisterSQL(slot, entry->sql);
}

// Kept apart from the other audit statements because this one reads two short-lived sources at
// once: _fileblock_audit and backupsearch.backupfiles. Both must exist when it is called, and it
// has to be called again after either has been created anew.
void BackupDB::RegisterFileBlockAuditCountSQLStatement()
{
    // The entry is used without a null test, which holds as long as the catalogue contains this
    // slot. Taking the entry out of kStatements means taking this method out with it.
    RegisterSQL(kSqlCountAuditedUpdatedFiles, EntryOfSlot(kSqlCountAuditedUpdatedFiles)->sql);
}

// Passes each name and value on to the statement in the way its kind asks for. Names have to be
// spelled exactly as in the SQL, including letter case and odd spellings: the catalogue has both
// @validationid and @validationID, as well as @newBlockID and @threshhold. An empty list binds
// nothing, which suits statements without parameters.
void BackupDB::BindAll(SqlStatement& statement, std::initializer_list<StatementBind> binds)
{
    for (const auto& bind : binds) {
        // There is no default case, so a kind added to StatementBind needs its own case here;
        // without one its parameter would silently not be bound by this call.
        switch (bind.kind) {
        case StatementBind::kInt:
            // Narrows the stored value, so kInt is only for values that fit an int. The largest
            // cleanup mark, 2000000000, still does, being below 2147483647; sizes and other values
            // that can grow beyond that belong in kLong.
            statement.Bind(bind.name, static_cast<int>(bind.value));
            break;
        case StatementBind::kLong:
            // Goes through without a cast, so the value keeps its full width.
            statement.Bind(bind.name, bind.value);
            break;
        case StatementBind::kText:
            statement.Bind(bind.name, bind.text);
            break;
        }
    }
}

// Fetches the compiled statement of a slot, binds its values and runs it once. It takes no lock
// and opens no transaction: the statement commits on its own unless the caller already has a
// transaction or savepoint open. The slot must have been registered, which for every group but the
// open set depends on what the caller has set up before.
void BackupDB::RunStatement(int slot, std::initializer_list<StatementBind> binds)
{
    SqlStatement statement(GetStatement(slot));
    BindAll(statement, binds);
    // One step carries an insert, update or delete through to its end, however many rows it
    // changes. The result is dropped, so a query run this way would lose its rows; CollectIDs is
    // the one to use for reading ids.
    statement.Step();
}

// Runs one statement once per id, with the same extra values each time, as a single all-or-nothing
// operation. With ids 3, 5 and 9 and a failure at 9, the changes made for 3 and 5 are undone as
// well and the exception goes on to the caller. An empty set changes nothing. No lock is taken
// here, although the savepoint requires that the database's lock is held.
void BackupDB::RunStatementForEachID(int slot, const BackupIDSet& ids, const char* idName,
                                     std::initializer_list<StatementBind> binds)
{
    // Declared before any statement, so that while an exception unwinds, the statement goes first
    // and the rollback runs with nothing still active. The savepoint name is always the same, yet
    // nesting works, because SQLite applies ROLLBACK TO and RELEASE to the most recent savepoint
    // of that name.
    BackupDBSavepoint savepoint(*this);
    for (int64_t id : ids) {
        // Made inside the loop so that it is destroyed, and the compiled statement reset, at the
        // end of each turn. SQLite refuses to bind new values to a statement that has been stepped
        // and not yet reset, so moving this line above the loop would break the second id.
        SqlStatement statement(GetStatement(slot));
        // The shared values are bound again for each id, so a turn does not depend on what an
        // earlier run of the same slot left bound.
        BindAll(statement, binds);
        // Bound after the shared values: if binds also contained idName, the id would replace that
        // value. The id travels as a long, so it has to fit one.
        statement.Bind(idName, static_cast<long>(id));
        statement.Step();
    }
    // Reached only when every id has been processed. If the release itself throws, the savepoint
    // still counts as open and its destructor rolls the changes back. Inside a transaction of the
    // caller the changes become permanent only when that transaction commits.
    savepoint.Release();
}

// Reads the first column of every row into a set before it returns. The query is thus finished
// when the caller starts to work with the ids, and the caller can change the very tables they came
// from without a read cursor standing open. All ids are held in memory at once, unlike the long
// walks that fetch one row per run.
BackupIDSet BackupDB::CollectIDs(int slot, std::initializer_list<StatementBind> binds)
{
    SqlStatement statement(GetStatement(slot));
    BindAll(statement, binds);
    BackupIDSet ids;
    // Step() reports whether another row is there, so a query without rows leaves the loop at once
    // and the caller gets an empty set, not an error.
    while (statement.Step()) {
        // Only column 0 is read, so a query used here has to select the id first; further columns,
        // such as the path in kSqlGetUnrestorableFiles, are ignored.
        ids.insert(statement.GetInt64Column(0, -1));
    }
    // The statement goes out of scope with this return, which resets it and ends its read.
    return ids;
}
