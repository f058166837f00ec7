// Placeholder until restores land: the operation is passed over and the source is empty.
#include "BlockBackupManager.h"
#include "CVException.h"
#include "VelmorDebug.h"

void BlockBackupManager::ExecuteRestore(BackupOperationRestore*)
{
    VELMOR_DEBUG_PRINT(3, "Backup vault: restores are not carried out yet");
}
void BlockBackupManager::QueryBulkMetadata(PlatformVersion&, int64_t&) { CV_THROW(xAssertFailed, "restore is not built yet"); }
int BlockBackupManager::ReadBulkMetadata(char*, int) { CV_THROW(xAssertFailed, "restore is not built yet"); }
void BlockBackupManager::QueryFileData(int64_t&) { CV_THROW(xAssertFailed, "restore is not built yet"); }
int BlockBackupManager::ReadFileData(char*, int) { CV_THROW(xAssertFailed, "restore is not built yet"); }
CStr BlockBackupManager::ReadKVMetadata(const char*) { CV_THROW(xAssertFailed, "restore is not built yet"); }
