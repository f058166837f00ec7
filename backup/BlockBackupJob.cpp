// The vault-backed backup job: its runs and searches go to the disk's vault engine.
#include "BlockBackupJob.h"

#include "CVConfiguration.h"
#include "CVException.h"
#include "IBackupVaultManager.h"
#include "VelmorTime.h"

BlockBackupJob::BlockBackupJob(CorvaneBase* disk, BackupJobConfig* config, IBackupVaultManager* bucketManager)
    : BackupJobBase(disk, config), bucketManager(bucketManager), activityOperationID(-1)
{
}

CStr BlockBackupJob::VaultGUID() const
{
    return config->parent != nullptr ? config->parent->blockBackupGUID.value : CStr("");
}

bool BlockBackupJob::StartThreadedBackup()
{
    StoreLastBackupTime(Now());
    if (!bucketManager->CheckBackupVaultOwnership()) {
        return false;
    }
    // The queued run owns the copy; the settings may change under the job meanwhile.
    bucketManager->StartBlockBackup(VaultGUID(), new BackupJobConfig(*config, false));
    return true;
}

bool BlockBackupJob::StartThreadedBackupSearch(BackupJobEvents* events, int notifyParam)
{
    bucketManager->StartBlockBackupSearch(VaultGUID(), new BackupJobConfig(*config, false), events, notifyParam);
    return true;
}

bool BlockBackupJob::StartThreadedCleanup(DeletedFileList*)
{
    CV_THROW(xAssertFailed, "false");
}
