// VelmorLogger: the service's operation and backup history as comma-separated text files in one
// log folder, and the reader of that history that the monitor reaches over RPC ("logger.").
//
// Files in the log folder (all opened for appending; only the expiry rewrites the summary log):
//
//     daily-%04d%02d%02d.csv   local year, month 1-12, day: every network operation of an online
//                              disk that belongs to no run (run id 0)
//     backup-%d.csv            the run id: every operation done for one backup, restore or
//                              cleanup run
//     backuplog.csv            one summary line per finished run
//     backuplog.csv.bak        the old summary log while an expiry pass rewrites it
//
// Operation line, "%d,%s,%s,%ld,%ld,%ld,%d,%s,%s,\n": operation kind, disk name, remote path,
// file size, bytes transferred, start time (seconds since 1970), duration (seconds), result
// ("OK" or the failure's code name), details (the failure's message). The remote path and the
// details are escaped: an empty text is written as " ", and every "," of a text becomes
// "&comma;". The disk name and the result are written as given and must hold no ",".
//
// Summary line, "%d,%ld,%d,%s,%d,%ld,%d,%ld,%d,%s,%s,\n": run id, start time, duration, disk
// name, files examined, bytes examined, files backed up, bytes backed up, errors, result, job
// name; an empty disk name, result or job name is written as "*". Nothing is escaped.
//
// Lines are not flushed as they are written: they reach the file when the C library's buffer
// fills, at FlushLogs, or when the file is closed. The readers flush first.
//
// What it is not: it keeps no history in memory, and it never throws from the writer side: a
// file that cannot be opened means a line that is not written (or a run id of -1), never a
// failed disk operation.
//
// Threads: one mutex covers every field and every write, the expiry and the summary reader;
// LoadOperationLog and GetLastModifiedTime read the files without it. Debug lines are written
// under the global debug lock, taken inside the logger's mutex. Disk operations of any thread
// may log; RPC calls come on the relay's receive thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "CStrMgr.h"
#include "ICVLogger.h"
#include "OperationType.h"
#include "VFastMutex.h"
#include "VXRDispatcher.h"
#include "VXRValue.h"
#include "VelmorHash.h"

// The open log of one run. Destroying it closes the file.
class BackupLogFile {
public:
    BackupLogFile(int runId, FILE* file) : m_RunId(runId), m_File(file) {}
    ~BackupLogFile();
    BackupLogFile(const BackupLogFile&) = delete;
    BackupLogFile& operator=(const BackupLogFile&) = delete;

    int Key() const { return m_RunId; }
    FILE* File() const { return m_File; }

    BackupLogFile* m_Next[1] = {nullptr};
    BackupLogFile* m_Prev[1] = {nullptr};

private:
    int m_RunId;
    FILE* m_File;
};

class VelmorLogger : public ICVLogger, public VXRCallable {
public:
    // Retention in days: 0 makes a reader that never writes a file; kKeepForever never expires
    // anything.
    static const int32_t kKeepForever = 2147483647;

    // No folder yet: until SetLogDirectory, file names are relative to the working folder.
    explicit VelmorLogger(int32_t retentionDays);
    // Closes every open file.
    ~VelmorLogger() override;
    VelmorLogger(const VelmorLogger&) = delete;
    VelmorLogger& operator=(const VelmorLogger&) = delete;

    // ---------------------------------------------------------------------------------------
    // Writer side (the service only)

    // The service's log folder: "logs" inside the cache folder (the settings item
    // "cacheDirectory", which ends in "/"). The manager sets its logger to it, and the backup
    // reports find the run logs there.
    static CStr LogFolderInCache(const char* cacheDirectory);

    // Stores the folder (separators made "/", a "/" added at the end), creates it with its
    // parents when its volume is mounted, and closes every open log: a run still open loses
    // its own log (its later lines are dropped; its summary is still written). An empty path
    // means the working folder again.
    void SetLogDirectory(const char* path);
    CStr GetLogDirectory();
    // Days that log files and summary lines are kept.
    void SetLogDuration(int32_t days);
    int32_t GetLogDuration();

    // False only for directory listings, which are never logged.
    static bool WantToLog(OperationType operationKind);

    // One operation line: run id 0 to the daily log (opened or rolled over to today first),
    // another id to that run's log, and nowhere when that run has no open log.
    void LogOperation(int runId, OperationType operationKind, const char* bucket, const char* remotePath,
                      int64_t fileSize, int64_t amountTransferred, int64_t startTime, int32_t duration,
                      const char* result, const char* details);

    // Opens a new run's log and returns its run id (the current second, or one more than the
    // last id handed out); -1 when the retention is 0 or the file cannot be opened.
    int StartBackupJob();
    // Closes the run's log (none open is no error) and appends its summary line.
    void FinishBackupJob(int runId, int64_t startTime, int32_t duration, const char* bucket, int32_t totalFileCount,
                         int64_t totalBackupSize, int32_t backupFileCount, int64_t backupFileSize, int32_t errorCount,
                         const char* result, const char* jobName);

    void FlushLogs();
    // Closes the daily log and every run log. The caller holds the mutex.
    void CloseLogs();

    // ---------------------------------------------------------------------------------------
    // Reader side (ICVLogger)

    int64_t GetLastModifiedTime() override;
    FoundFileList* EnumerateOperationLogFiles() override;
    // Only the bare name of a daily or run log of this folder is read ("daily-YYYYMMDD.csv",
    // "backup-N.csv"); any other name, one with a folder part or ".." above all, throws
    // xInvalidFilename, so the monitor cannot make the service read other files.
    OperationLog* LoadOperationLog(const char* fileName) override;
    BackupLogList* LoadBackupLog() override;
    OperationLog* LoadBackupOperationLog(int runId) override;

    // Whether a name is one that LoadOperationLog reads.
    static bool IsOperationLogFileName(const char* fileName);

    // ---------------------------------------------------------------------------------------
    // RPC ("logger." methods; every result is the parameter "return")

    void HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response) override;

    // For tests: every log file is opened through this function (null: fopen again); returns
    // the one it replaced.
    typedef FILE* (*FileOpener)(const char* path, const char* mode);
    static FileOpener SetFileOpenerForTesting(FileOpener opener);

private:
    typedef VelmorHash<BackupLogFile, int, int, 1, VNullMutex, 0> RunLogTable;

    FILE* OpenOperationLogFile();
    void CheckLogExpiration();
    void ExpireLogFiles(int64_t now, int64_t keepSeconds);
    void ExpireSummaryLines(int64_t now, int64_t keepSeconds);
    CStr PathOf(const char* fileName) const;

    VFastMutex m_Mutex;
    CStr m_LogDirectory;  // empty, or ending in "/"
    FILE* m_OperationLog;
    int32_t m_OpenDay;
    int32_t m_Retention;
    int32_t m_LastRunId;
    RunLogTable m_RunLogs;  // owns its entries
};

// A summary as an RPC struct (the caller owns it); the bytes examined are not carried.
VXRStruct* BackupLogToVXRStruct(const BackupLog& record);
// A zero-filled summary from such a struct, each text cut to fit its field. A missing member
// throws xKeyNotFound, one of another type xValueTypeMismatch.
BackupLog BackupLogFromVXRStruct(const VXRStruct& value);
