// CorvaneManager: the ICVManager operations whose work lies in the per-disk routing (the disk
// administration is in CorvaneManagerAdmin.cpp). Until those are served here, each keeps the
// interface's ownership rules (what is handed over is deleted) and answers as for a disk id that
// matches no running disk: an empty list or report, -1, true or false as the operation's
// contract says.
#include <memory>

#include "BackupInfo.h"
#include "BackupVaultInfo.h"
#include "BucketManager.h"
#include "CVConfiguration.h"
#include "CorvaneManager.h"
#include "DeletedFileList.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "ICVLogger.h"
#include "RestoreFileList.h"
#include "S3Request.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorLogger.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPortUnix.h"

// ---------------------------------------------------------------------------------------------
// Per-disk routing: the answers for a disk that is not running

CVException* CorvaneManager::CopyLastOnlineException()
{
    return VelmorOnlineCheck::Instance().CopyLastException();
}

void CorvaneManager::FlushLogs()
{
    VAutoMutex lock(&m_Mutex);
    m_Logger->FlushLogs();
}

BackupLog* CorvaneManager::GetLastBackupLogEntry(int*)
{
    return nullptr;
}

OperationReport* CorvaneManager::GetActiveOperationReport(int)
{
    return new OperationReport();
}

OperationReport* CorvaneManager::GetPendingOperationReport(int)
{
    return new OperationReport();
}

void CorvaneManager::CancelActiveOperation(int, int) {}

void CorvaneManager::CancelQueuedOperations(int) {}

void CorvaneManager::ExpireClearCache(int, CacheType, bool) {}

void CorvaneManager::RunBackup(int, int) {}

void CorvaneManager::CancelBackupRestore(int, int) {}

void CorvaneManager::RunConsistencyCheck(int) {}

DirectoryList* CorvaneManager::GetDirectoryListing(int, const char*)
{
    return new DirectoryList();
}

BackupVaultInfoList* CorvaneManager::GetBackupVaultList(int)
{
    return new BackupVaultInfoList();
}

VelmorList<BackupInfo>* CorvaneManager::GetBackupList(int, const char*)
{
    return new VelmorList<BackupInfo>();
}

int CorvaneManager::OpenBackupVaultForRestore(int, const char*, bool)
{
    return -1;
}

DirectoryList* CorvaneManager::GetBackupDirectoryListing(int, const char*, int, const char*, bool, bool)
{
    return new DirectoryList();
}

void CorvaneManager::GetBackupDirectorySize(int, const char*, int, const char*, bool, int& fileCount, long& totalSize)
{
    fileCount = 0;
    totalSize = 0;
}

DirectoryList* CorvaneManager::GetSnapshotDirectoryListing(int, const char*, long)
{
    return new DirectoryList();
}

void CorvaneManager::StartBlockBackupRestore(int, const char*, RestoreFileList* rfList)
{
    delete rfList;
}

void CorvaneManager::StartLegacyRestore(int, RestoreFileList* rfList)
{
    delete rfList;
}

bool CorvaneManager::StartBackupSearch(int, int, int)
{
    return false;
}

bool CorvaneManager::StartBackupCleanup(DeletedFileList* list)
{
    delete list;
    return false;
}

bool CorvaneManager::StartBackupGarbageCollection(int)
{
    return false;
}

bool CorvaneManager::StartBackupOptimization(int)
{
    return false;
}

bool CorvaneManager::GetNextBackupJobInfo(long*, CStr&)
{
    return true;
}

void CorvaneManager::RestartKeyManagerForBucketByID(int) {}

void CorvaneManager::EnableAllBackups(bool) {}

bool CorvaneManager::IsAllBackupsEnabled()
{
    return true;
}

void CorvaneManager::EnableSync(bool enable)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config != nullptr) {
        m_Config->enableSync.Set(enable);
    }
}

bool CorvaneManager::IsSyncEnabled()
{
    VAutoMutex lock(&m_Mutex);
    return m_Config != nullptr && m_Config->enableSync.value;
}

bool CorvaneManager::DirectoryExistsUTF8(const char* path)
{
    return ::DirectoryExistsUTF8(path);
}

bool CorvaneManager::IsDirectoryWriteableUTF8(const char* path)
{
    return ::IsDirectoryWriteableUTF8(path);
}

DirectoryList* CorvaneManager::GetLocalDirectoryListing(const char*, bool)
{
    return new DirectoryList();
}

bool CorvaneManager::CreateLocalDirectory(const char*)
{
    return false;
}

bool CorvaneManager::RunSingleOnlineCheck(const char* packedProxyString, CVException** lastException)
{
    return VelmorOnlineCheck::IsOnlineStatic(packedProxyString, lastException);
}

bool CorvaneManager::IsOnline(bool useCache, CVException** lastException)
{
    return VelmorOnlineCheck::Instance().IsOnline(useCache, lastException);
}

bool CorvaneManager::AsyncQueryBackupStats(int, const char*, bool, BackupStats&)
{
    return false;
}
