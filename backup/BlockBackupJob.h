// BlockBackupJob: the backup job whose runs are vault backups. It keeps only the schedule (the
// base's); each run and search is handed to the disk's vault engine through the disk's manager,
// which reports and cancels the vault's operations itself. So the job never counts as active.
#pragma once

#include "BackupJobBase.h"

class IBackupVaultManager;

class BlockBackupJob : public BackupJobBase {
public:
    // None is owned; bucketManager is the manager of the disk.
    BlockBackupJob(CorvaneBase* disk, BackupJobConfig* config, IBackupVaultManager* bucketManager);

    void CancelCurrentOperation() override {}
    bool IsActive() override { return activityOperationID != -1; }
    void GetActiveOperation(OperationReport*) override {}
    int GetActivityOperationID() override { return activityOperationID; }
    void Shutdown() override {}

    // Stores now as the last start, so that a refused attempt counts as a run for the missed-run
    // check; then, when the vault is this computer's, queues a run with a copy of the settings.
    bool StartThreadedBackup() override;
    // Queues a vault search with a copy of the settings; true whatever the manager answers.
    bool StartThreadedBackupSearch(BackupJobEvents* events, int notifyParam) override;
    // A vault cleans itself up: throws xAssertFailed, and the list stays the caller's.
    bool StartThreadedCleanup(DeletedFileList* list) override;

private:
    // The vault GUID of the disk, read at each start (the ownership check may clear it).
    CStr VaultGUID() const;

    IBackupVaultManager* bucketManager;
    int activityOperationID;
};
