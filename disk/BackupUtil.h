// BackupUtil: static helpers of the backup jobs and the vault engine: when a job's schedule is
// next due, the report of a finished run to the maker's backup-reporting service, the short
// events sent to the maker's event service, the network-share hook of the backup searches, and
// the names of a backup vault's objects with their readers (code in BackupUtilNames.cpp).
//
// Schedule. A job's schedule ("schedule" of BackupJobConfig) names an interval code, a start
// time (hour and minute) and, for weekly jobs, a weekday (0 Sunday to 6 Saturday). All calendar
// work is in the machine's local time zone through the C library (localtime, mktime with the
// daylight-saving flag left to the library):
//
//     code  schedule                 due at
//     1     every 5 minutes          the local clock times start + k * interval of every day
//     2     every 15 minutes         (start taken modulo the interval: a job every 15 minutes
//     3     every hour               from 10:07 runs at :07, :22, :37 and :52 of every hour,
//     4     every 6 hours            one every 6 hours from 05:00 at 05, 11, 17 and 23 o'clock)
//     5     daily                    the start time of every day
//     6     weekly                   the start time of the chosen weekday
//     0 and any other code           never (manual only)
//
// The next due time is the first of these moments after the given one. Each day's times are
// local clock times of that very day, so a schedule keeps its clock times across a change to
// or from daylight-saving time; a clock time that the change skips is resolved by the C library
// (02:30 on the spring day in Europe becomes 03:30 summer time), and one that it repeats is due
// once.
//
// Report. One POST over HTTPS to the reporting host (a setting, below) with the path and query
//
//     /services/submitbackupreport.ashx?loginticket=%s&bucketname=%s&jobname=%s
//         &computername=%s&starttime=%d&duration=%d&totalfiles=%d&totalbytes=%ld
//         &totalnewfiles=%d&totalnewbytes=%ld&totalerrors=%d&result=%s
//
// (one line; the texts URL-encoded: every byte outside A-Z a-z 0-9 and "-_.!~*'()" as "%" and
// two lower-case hex digits, a space as "+", "/" encoded too). Its body is a zip archive of the
// run's log "backup-N.csv" with the one entry "backup.csv" (deflate level 9, comment
// "No Comment"), made beside the log as "backup-N.csv.zip" and deleted after the report, or
// nothing when no log is attached. A report is tried four times in all; only an answer 200
// counts as accepted.
//
// Event. One POST over HTTPS to the event host with the path "/api/event?tag=%s&message=%s"
// (encoded as above), "Content-Type: application/json" and the caller's JSON text as body.
//
// Failures of reports and events are written to the debug output and go no further: a backup
// never fails because the maker's service could not be told about it. The login ticket travels
// only in the request; it is in no debug line and no error text.
//
// Vault object names. A backup vault keeps all its objects under "BACKUPS/" of a 2.0-layout
// disk, as plain objects (no pointer objects, no name encryption). G is the vault's backup GUID,
// T is "DB" for a backup database and "GC" for a garbage-collection journal; "%010d" and
// "%010ld" are decimal, zero-padded to at least 10 digits (a longer number is written whole):
//
//     BACKUPS/G/T/                      databases (or journals) of the vault, listing prefix
//     BACKUPS/G/T/%010d/                parts 1 and up of backup b, listing prefix
//     BACKUPS/G/T/%010d                 part 0 of backup b
//     BACKUPS/G/T/%010d/%010d           part n (n > 0) of backup b
//     BACKUPS/G/CHUNKS                  chunks of the vault, listing prefix (no slash)
//     BACKUPS/G/CHUNKS/%010ld           chunk c
//     BACKUPS/NAMES/G.C.M.N[.%d]        the information object: configuration GUID C, machine
//                                       id M, computer name N in name-safe Base64 ('[' and ']'
//                                       for '+' and '/', '_' for '='), and ".%d" (low 32 bits)
//                                       only when the vault's number is greater than 0
//     BACKUPS/NAMES/                    all information objects, listing prefix
//     BACKUPS/NAMES/G.                  one vault's information object, listing prefix
//
// The readers of these names get them from a storage listing, that is, from outside: they
// accept exactly the forms above (either Base64 alphabet, optional zero padding of numbers, a
// leading "-" where "%d" can write one) and refuse everything else with xInvalidFilename, never
// reading past the name's terminator. Every name the builders write reads back to the values
// it was built from, as long as the GUIDs hold no "/" and, in an information name, no ".".
//
// Not here: when a late or missed run is started, whether a run is reported (the backup jobs
// decide both), any state beyond the two host settings, and the vault's storage operations (the
// 2.0 layout's). The schedule operations are pure functions of their arguments and the time
// zone; the name operations of their arguments. Any thread may call any of these; a report
// blocks its caller for its attempts and pauses.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "CStrMgr.h"
#include "CVConfiguration.h"
#include "VFastMutex.h"

class BackupVaultInfo;

// Why a backup job is being stopped. The backup jobs own the reason; a report reads it to
// know whether to go on trying.
enum AbortOperationReason : int32_t {
    AbortReasonNone = 0,
    AbortReasonCanceled = 1,
    AbortReasonConnectionLost = 2,     // the Internet connection was lost
    AbortReasonTimeLimitExceeded = 3,  // the job ran longer than it may
};

// What a vault database object holds: the backup database itself ("DB" in names), or the
// garbage-collection journal of a backup ("GC"; any value other than 0 counts as this).
enum BackupDatabaseType : int32_t {
    BackupDatabaseTypeDatabase = 0,
    BackupDatabaseTypeGCJournal = 1,
};

class BackupUtil {
public:
    // The local midnight that anchors the schedule: that of the moment's own day, or for a
    // weekly job that of the chosen weekday in the same Sunday-to-Saturday week (which may lie
    // before or after the moment).
    static int64_t GetMidnightSeconds(const BackupJobConfig& job, int64_t moment);
    // Seconds from that midnight to the start time on its day (not hour * 3600 + minute * 60
    // when a daylight-saving change lies between).
    static int32_t GetStartTimeOfDay(const BackupJobConfig& job, int64_t midnight);
    // The interval of codes 1 to 4 in seconds; for any other code the start offset passed in.
    static int32_t GetIntervalSeconds(const BackupJobConfig& job, int32_t startOffset);
    // The next moment after `moment` at which the job is due; 0 when the schedule gives none
    // (manual only, an unknown code, a weekday outside 0 to 6 for a weekly job, an hour outside
    // 0 to 23 or a minute outside 0 to 59).
    static int64_t CalculateNextBackupTime(const BackupJobConfig& job, int64_t moment);

    // ---------------------------------------------------------------------------------------
    // Reports and events

    // Reports a finished run. With attachLog, and when the run backed up files or had errors,
    // the run's log (run id logNumber, in the log folder of cacheDirectory) is zipped and sent
    // along; when it cannot be zipped no report is sent at all. An empty computer name means
    // this machine's name. `proxy` is the settings' packed proxy text (null or empty: direct);
    // `wakeUp` is posted by the job when it must stop waiting, `abortReason` set by the job.
    // Throws xAssertFailed "usedBackupID != 0" when a log is to be sent and logNumber is 0;
    // nothing else reaches the caller.
    static void PrepareAndSubmitReport(const char* diskName, const char* jobName, const char* cacheDirectory,
                                       const char* loginTicket, const char* proxy, bool attachLog, int logNumber,
                                       int64_t startTime, int32_t duration, int32_t totalFiles, int64_t totalBytes,
                                       int32_t newFiles, int64_t newBytes, int32_t errors, const char* result,
                                       VSemaphore* wakeUp, const std::atomic<AbortOperationReason>& abortReason,
                                       const char* computerName);
    // The report's path and query (see the file comment).
    static CStr CreateBackupReportUrl(const char* loginTicket, const char* diskName, const char* jobName,
                                      int64_t startTime, int32_t duration, int32_t totalFiles, int64_t totalBytes,
                                      int32_t newFiles, int64_t newBytes, int32_t errors, const char* result,
                                      const char* computerName);
    // Sends the report (the open zip as body, or an empty body without one) until it is
    // accepted or has failed four times. Before each attempt a cancelled job ends it; between
    // attempts it waits up to 5 s on wakeUp while abortReason is none, and not at all for the
    // other reasons (a post that ends the wait is posted again for the job to see). Then
    // closes the zip file and deletes the zip at zipPath (null or empty: none).
    static void SubmitReport(const char* proxy, const char* url, const char* zipPath, FILE* zipFile, VSemaphore* wakeUp,
                             const std::atomic<AbortOperationReason>& abortReason);

    // Sends one event; a failure is written to the debug output only.
    static void ReportBackupEvent(const char* proxy, const char* tag, const char* message, const char* json);
    static void NotifyBackupEvent(const char* proxy, const char* path, const char* json);

    // Backup searches call it before they read a folder; there is nothing to connect on this
    // platform: connected is set to false and nothing else is done.
    static void ConnectIfNetworkShare(const char* folderPath, BackupJobConfig* job, bool& connected);
    static void ConnectIfNetworkShare(const char* folderPath, BucketConfig* bucket, bool& connected);

    // The hosts (name, optionally ":port") of the reporting and the event service; null or
    // empty puts the built-in default back.
    static void SetReportHost(const char* host);
    static CStr GetReportHost();
    static void SetEventHost(const char* host);
    static CStr GetEventHost();

    // ---------------------------------------------------------------------------------------
    // Vault object names (see the file comment for the forms)

    // "BACKUPS/G/T/": the listing prefix of every part of every database (or journal).
    static CStr GetBackupDatabasesObjectPrefix(const char* vaultGUID, BackupDatabaseType type);
    // "BACKUPS/G/T/%010d/": the listing prefix of parts 1 and up of one database (or journal).
    static CStr GetBackupDBExtraBlocksObjectPrefix(const char* vaultGUID, int32_t backupID, BackupDatabaseType type);
    // The name of one part; part 0 has no part suffix. A negative blockIndex throws
    // xAssertFailed "blockIndex > -1".
    static CStr GetBackupDBObjectName(const char* vaultGUID, int32_t backupID, BackupDatabaseType type,
                                      int32_t blockIndex);
    // "BACKUPS/G/CHUNKS": the listing prefix of the vault's chunks.
    static CStr GetBackupChunksObjectPrefix(const char* vaultGUID);
    static CStr GetBackupChunkObjectName(const char* vaultGUID, int64_t chunkNumber);
    // "BACKUPS/NAMES/" and "BACKUPS/NAMES/G.": listing prefixes of the information objects.
    static CStr GetBackupInfoListObjectPrefix();
    static CStr GetBackupInfoObjectPrefix(const char* vaultGUID);
    // The information object's name; a null text counts as empty.
    static CStr GetBackupInfoObjectName(const char* vaultGUID, const char* configGUID, const char* machineID,
                                        const char* computerName, int64_t number);

    // The backup number of a database or journal part's name (part 0 or part n). Anything
    // else, or a number outside 32 bits, throws xInvalidFilename "Invalid backup db name: %s".
    static int32_t GetBackupID(const char* objectName);
    // The chunk number of a chunk's name. Anything else, or a number outside 64 bits, throws
    // xInvalidFilename "Invalid chunk file: %s".
    static int64_t GetBackupChunkNumber(const char* objectName);
    // Reads an information object's name into `info` (all five fields; the number is 0 when the
    // name has none). Anything else, an empty vault GUID, Base64 that is not well formed or a
    // computer name holding a NUL throws xInvalidFilename "Invalid backup name: %s" and leaves
    // `info` as it was.
    static void ParseBackupInfoObjectName(const char* objectName, BackupVaultInfo& info);

    // For tests: the pause between report attempts (semaphore->TimedWait(milliseconds) unless
    // replaced; null puts it back); returns the one it replaced.
    typedef bool (*ReportWaitFunction)(VSemaphore* semaphore, int milliseconds);
    static ReportWaitFunction SetReportWaitForTesting(ReportWaitFunction wait);
};
