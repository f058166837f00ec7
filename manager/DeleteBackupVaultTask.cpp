// DeleteBackupVaultTask: the vault deletion's thread and its retries.
#include "DeleteBackupVaultTask.h"

#include "ActiveOperation.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "VelmorDebug.h"

// Runs one vault deletion on a background thread and repeats it until it succeeds, is aborted or
// stopped, or has failed too often. The starting call stores the disk and the vault's id, and the
// thread works from these fields alone. Stopping is cooperative: the loop looks for a request
// before each attempt and during each pause.
DeleteBackupVaultTask::DeleteBackupVaultTask()
    : AsyncThread("DeleteBackupVaultTask"), m_Disk(nullptr),
      m_ActivityOperationID(static_cast<int>(ActiveOperation::AllocateOperationID())), m_Failures(0)
{
}

DeleteBackupVaultTask::~DeleteBackupVaultTask()
{
    // The thread uses this object's fields, so it has to end before they are destroyed.
    Shutdown();
}

void DeleteBackupVaultTask::DeleteBackupVault(CorvaneBase* disk, const char* vaultGUID)
{
    CV_ASSERT(disk != nullptr);
    CV_ASSERT(vaultGUID != nullptr && *vaultGUID != '\0');
    // Both fields are set before the start because the thread reads them without a lock.
    m_Disk = disk;
    m_VaultGUID = vaultGUID;
    StartAsyncThread(false);
}

void DeleteBackupVaultTask::CancelCurrentOperation()
{
    ShutdownAsyncThread();
}

bool DeleteBackupVaultTask::IsActive()
{
    return AsyncThreadRunning();
}

void DeleteBackupVaultTask::Shutdown()
{
    ShutdownAndWait();
}

void DeleteBackupVaultTask::ExecuteAsyncThread()
{
    while (!AsyncShutdownRequested()) {
        try {
            m_Disk->DeleteEntireBackup(m_VaultGUID.GetString(), m_ActivityOperationID);
            VELMOR_DEBUG_PRINT(1, "Backup vault %s deleted", m_VaultGUID.GetString());
            return;
        } catch (CVException& e) {
            // The count doubles as the pause in seconds: 1 after the first failure, 10 after the
            // tenth, none after the eleventh.
            int failures = ++m_Failures;
            if (failures >= kMaxAttempts) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error occurred while deleting backup vault");
                return;
            }
            if (e.code == xOperationAborted) {
                VELMOR_DEBUG_PRINT(4, "Deletion of backup vault %s aborted", m_VaultGUID.GetString());
                return;
            }
            VELMOR_DEBUG_PRINT(4, "Deleting backup vault %s failed (%d), trying again in %d s",
                               m_VaultGUID.GetString(), failures, failures);
            if (!BackgroundSleepSec(failures)) {
                return;
            }
        }
    }
}
