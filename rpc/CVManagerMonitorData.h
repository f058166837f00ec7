// CVManagerMonitorData: the monitor's record of the connected service's live state, which the
// manager proxy's event poll (CVManagerProxy::PollForEvents) fills and the main window reads:
// whether the service is active, configured and online, the operations running on each online
// disk, the queued operations of the disk the window has selected, the next scheduled backup,
// the service's clock, the last backup run and the last restore.
//
// It holds data only; it asks the service nothing. The poll writes every field under `mutex`,
// and readers take the same mutex (it is recursive), so a reader never sees half a poll.
//
// Ownership: the record owns every report on `operationReports`, `pendingOperationReport`,
// `lastBackupLogEntry` and `lastRestoreLogEntry`, and deletes them when they are replaced, in Invalidate and with
// itself.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorList.h"

class OperationReport;
struct BackupLog;

// One online disk's active operations.
class OperationReportPair {
public:
    // Takes over `report`.
    OperationReportPair(int diskID, OperationReport* report);
    ~OperationReportPair();
    OperationReportPair(const OperationReportPair&) = delete;
    OperationReportPair& operator=(const OperationReportPair&) = delete;

    int bucketID;
    OperationReport* activeOperationReport;  // owned, never null

    OperationReportPair* m_Next[1] = {nullptr};
    OperationReportPair* m_Prev[1] = {nullptr};
};

class CVManagerMonitorData {
public:
    CVManagerMonitorData();
    ~CVManagerMonitorData();
    CVManagerMonitorData(const CVManagerMonitorData&) = delete;
    CVManagerMonitorData& operator=(const CVManagerMonitorData&) = delete;

    // Empties the reports (deleting them), deletes the pending report, the last backup run and
    // the last restore, and clears the schedule flag. Takes the mutex.
    void Invalidate();
    // Deletes every report on the list. The caller holds the mutex.
    void ClearOperationReports();

    VFastMutex mutex;

    bool isActive = false;
    bool isConfigured = false;
    bool isOnline = true;
    VelmorList<OperationReportPair, VFastMutex> operationReports;
    // The queued operations of the disk the main window selected (`pendingBucketID`).
    OperationReport* pendingOperationReport = nullptr;  // owned
    int pendingBucketID = 0;
    CStr nextBackupJobName;
    bool nextBackupJobSchedule = false;
    int64_t nextBackupJobTime = 0;            // seconds since 1970
    int64_t serverTime = 0;                   // the service's clock, seconds since 1970
    BackupLog* lastBackupLogEntry = nullptr;  // owned; never a restore
    // The newest restore the service reported (its summary's result begins with "RESTORE"): kept
    // apart so that a restore never shows as the last backup.
    BackupLog* lastRestoreLogEntry = nullptr;  // owned
};
