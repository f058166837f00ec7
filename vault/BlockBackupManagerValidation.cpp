// Placeholder until chunk validation and the file-block audit land: nothing to do.
#include "BlockBackupManager.h"
#include "VelmorDebug.h"

void BlockBackupManager::RunCleanupChunkValidation() {}
void BlockBackupManager::FinalizeCleanupChunkValidations(BackupOperationCleanupChunkValidation*)
{
    VELMOR_DEBUG_PRINT(3, "Backup vault: chunk validations are not carried out yet");
}
void BlockBackupManager::RunFileBlockAudit() {}
void BlockBackupManager::FinishFileBlockAudit() {}
