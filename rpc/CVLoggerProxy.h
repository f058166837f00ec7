// CVLoggerProxy: the monitor's reader of the service's operation and backup history. Each
// operation of ICVLogger becomes one "logger." call on a logger object that the service creates
// for this proxy ("logger.Create") and removes when the proxy is destroyed ("logger.Delete").
// The service answers with XML texts, which are parsed back into the records of ICVLogger.h;
// this class writes no file and keeps nothing but the handle.
//
// Wire form of the backup-run summaries ("logger.LoadBackupLog", the root's name not checked):
//
//     <backupLog><entry backupID="N" startTime="N" duration="N" bucket="T" totalFileCount="N"
//         totalBackupSize="N" backupFileCount="N" backupFileSize="N" errorCount="N" result="T"
//         jobName="T" />...</backupLog>
//
// An absent attribute reads as 0 or as empty text; texts are cut to the record's room (bucket
// 128 bytes, result and job name 64). "startTime" travels as a 32-bit number and is read back
// as the unsigned second it was, so that runs after January 2038 keep their date.
//
// Failures: Create, the loads and the enumeration let the call's failure through (an answer
// that does not parse: xXMLParseFailed); GetLastModifiedTime reports a failure at debug level 4
// and answers 0; the destructor reports a failure at level 2 and goes on.
//
// Threads: no lock is taken; each call blocks its caller for up to 60 s.
#pragma once

#include <cstdint>

#include "ICVLogger.h"

class CVLoggerProxy : public ICVLogger {
public:
    // Asks the service for a logger of its own; a failure propagates and no proxy is made. The
    // caller owns the result.
    static CVLoggerProxy* Create();
    // A proxy of the service-side logger registered under `objectHandle`.
    explicit CVLoggerProxy(int32_t objectHandle);
    // Removes the service-side logger (a failure is reported, never thrown).
    ~CVLoggerProxy() override;
    CVLoggerProxy(const CVLoggerProxy&) = delete;
    CVLoggerProxy& operator=(const CVLoggerProxy&) = delete;

    int64_t GetLastModifiedTime() override;
    FoundFileList* EnumerateOperationLogFiles() override;
    OperationLog* LoadOperationLog(const char* fileName) override;
    // Never null: an empty summary document gives an empty list.
    BackupLogList* LoadBackupLog() override;
    OperationLog* LoadBackupOperationLog(int runId) override;

    int32_t GetObjectHandle() const { return objectHandle; }

private:
    int32_t objectHandle;
};

class VXMLElement;

// One summary record filled from an "entry" element as the file comment says.
BackupLog BackupLogFromXMLElement(VXMLElement* entry);
