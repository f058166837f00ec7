// CVManagerMonitorData: the owned reports and their clean-up.
#include "CVManagerMonitorData.h"

#include "DiskOperationReport.h"
#include "ICVLogger.h"

// Frees the reports and log entries the record owns, either at its end or when Invalidate empties
// it for reuse.
OperationReportPair::OperationReportPair(int diskID, OperationReport* report)
    : bucketID(diskID), activeOperationReport(report)
{
}

OperationReportPair::~OperationReportPair()
{
    delete activeOperationReport;
}

CVManagerMonitorData::CVManagerMonitorData() {}

CVManagerMonitorData::~CVManagerMonitorData()
{
    ClearOperationReports();
    delete pendingOperationReport;
    delete lastBackupLogEntry;
    delete lastRestoreLogEntry;
}

void CVManagerMonitorData::ClearOperationReports()
{
    // RemoveFirst unlinks a pair before it is deleted, and its null on an empty list ends the
    // loop.
    while (OperationReportPair* pair = operationReports.RemoveFirst()) {
        delete pair;
    }
}

void CVManagerMonitorData::Invalidate()
{
    // Held throughout, so readers never meet a deleted pointer. Each pointer is nulled because the
    // destructor deletes it again.
    VAutoMutex lock(&mutex);
    ClearOperationReports();
    delete pendingOperationReport;
    pendingOperationReport = nullptr;
    delete lastBackupLogEntry;
    lastBackupLogEntry = nullptr;
    delete lastRestoreLogEntry;
    lastRestoreLogEntry = nullptr;
    nextBackupJobSchedule = false;
}
