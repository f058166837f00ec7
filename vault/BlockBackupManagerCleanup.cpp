// Placeholder until clean-ups land: the operation is passed over, visibly.
#include "BlockBackupManager.h"
#include "VelmorDebug.h"

void BlockBackupManager::ExecuteGarbageCollection(BackupOperationGarbageCollection*)
{
    VELMOR_DEBUG_PRINT(3, "Backup vault: clean-ups are not carried out yet");
}
