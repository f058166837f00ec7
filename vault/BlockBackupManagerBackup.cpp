// Placeholder until the backup run lands: the operation is passed over, visibly.
#include "BlockBackupManager.h"
#include "VelmorDebug.h"

void BlockBackupManager::ExecuteBackup(BackupOperationRunBackup*)
{
    VELMOR_DEBUG_PRINT(3, "Backup vault: backup runs are not carried out yet");
}

void BlockBackupManager::ExecuteBackupSearch(BackupOperationRunBackupSearch*)
{
    VELMOR_DEBUG_PRINT(3, "Backup vault: backup searches are not carried out yet");
}
