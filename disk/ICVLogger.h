// ICVLogger: what the monitor may ask of the service's operation and backup history, and the
// records those answers are made of: `BackupLog`, one finished backup, restore or cleanup run as
// its summary line holds it, and the owning lists in which the readers return records.
//
// The service's logger (VelmorLogger.h) implements the interface over its log files; the
// monitor's proxy of subsystem 10 implements it over RPC. This file writes nothing and reads no
// file; it does not know the file formats.
#pragma once

#include <cstdint>

#include "OperationLog.h"
#include "VFileFinder.h"
#include "VelmorList.h"

// Room of the texts of a summary, without their terminators.
const int kBackupLogBucketMax = 128;
const int kBackupLogResultMax = 64;
const int kBackupLogJobNameMax = 64;

// One run's summary. A plain fixed-size record: zero-fill it (BackupLog record = {} or Clear)
// before use; its texts are always terminated.
struct BackupLog {
    void Clear() { *this = BackupLog(); }

    int32_t backupID = 0;                       // the run id, which is also the run's start second
    int64_t startTime = 0;                      // seconds since 1970
    int32_t duration = 0;                       // seconds
    char bucket[kBackupLogBucketMax + 1] = {};  // the online disk's name
    int32_t totalFileCount = 0;                 // files examined
    int64_t totalBackupSize = 0;                // bytes examined
    int32_t backupFileCount = 0;                // files backed up
    int64_t backupFileSize = 0;                 // bytes backed up
    int32_t errorCount = 0;
    char result[kBackupLogResultMax + 1] = {};
    char jobName[kBackupLogJobNameMax + 1] = {};  // empty when the run had none

    BackupLog* m_Next[1] = {nullptr};
    BackupLog* m_Prev[1] = {nullptr};
};

typedef OwningRecordList<BackupLog> BackupLogList;

// The log reader. Every result is the caller's to delete.
class ICVLogger {
public:
    virtual ~ICVLogger() {}

    // Modification time of the summary log (seconds since 1970), 0 when there is none; a change
    // means that the summaries changed.
    virtual int64_t GetLastModifiedTime() = 0;
    // The daily operation logs, oldest day first (never null).
    virtual FoundFileList* EnumerateOperationLogFiles() = 0;
    // The records of one daily or run log, named by its bare file name as
    // EnumerateOperationLogFiles lists it; empty when the file does not exist.
    virtual OperationLog* LoadOperationLog(const char* fileName) = 0;
    // The summaries, newest first; null when there is no summary log.
    virtual BackupLogList* LoadBackupLog() = 0;
    // The records of one run's log.
    virtual OperationLog* LoadBackupOperationLog(int runId) = 0;
};
