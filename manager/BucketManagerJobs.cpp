// BucketManager: the disk's backup jobs and vault engines as the rest of the disk manager sees
// them: the manager's job queries, and the seams that create jobs and open, check and switch
// vaults. The seams' bodies here do nothing (no job is created, no vault is opened); the work on
// backup jobs and vaults fills them.
#include "BucketManager.h"

#include <memory>

#include "BackupJobBase.h"
#include "BackupOperation.h"
#include "BlockBackupManager.h"
#include "CVConfiguration.h"
#include "RestoreFileList.h"
#include "RestoreTask.h"

namespace {

typedef VPolicyLock<VelmorList<ManagerTask, VFastMutex, 0>> TaskListLock;

}  // namespace

void BucketManager::CreateBackupJobs() {}

BlockBackupManager* BucketManager::OpenBlockBackupManagerByGUID(const char* guid, bool)
{
    return GetBlockBackupManagerByGUID(guid);
}

void BucketManager::HandleBlockBackupValidationResult(int) {}

void BucketManager::SwitchBackupVault(const CStr&, const CStr&) {}

void BucketManager::StartLegacyRestore(RestoreFileList* list)
{
    std::unique_ptr<RestoreFileList> owned(list);
    std::unique_ptr<RestoreTask> task(new RestoreTask(m_Disk));
    if (task->StartThreadedRestore(owned.get())) {
        owned.release();
        m_RestoreTasks.PutRear(task.release());
    }
}

BlockBackupManager* BucketManager::GetBlockBackupManagerByGUID(const char* guid)
{
    if (guid == nullptr || *guid == '\0') {
        return nullptr;
    }
    TaskListLock lock(m_VaultEngines);
    for (ManagerTask* task = m_VaultEngines.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        BlockBackupManager* engine = static_cast<BlockBackupManager*>(task);
        if (engine->GetBackupGUID() == guid) {
            return engine;
        }
    }
    return nullptr;
}

VelmorList<BackupJobConfig, VNullMutex>* BucketManager::CopyBackupJobConfigs() const
{
    std::unique_ptr<BackupJobConfigList> copy(new BackupJobConfigList());
    for (BackupJobConfig* job = m_BucketConfig->backupJobs.BeginIteration(); job != nullptr;
         job = m_BucketConfig->backupJobs.NextItem(job)) {
        copy->PutRear(new BackupJobConfig(*job, false));
    }
    return copy.release();
}

void BucketManager::EnableAllBackups(bool enable)
{
    TaskListLock lock(m_BackupJobs);
    for (ManagerTask* task = m_BackupJobs.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        static_cast<BackupJobBase*>(task)->Enable(enable);
    }
}

bool BucketManager::IsAllBackupsEnabled()
{
    TaskListLock lock(m_BackupJobs);
    for (ManagerTask* task = m_BackupJobs.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        if (!static_cast<BackupJobBase*>(task)->IsEnabled()) {
            return false;
        }
    }
    return true;
}

bool BucketManager::GetNextBackupJobInfo(long* time, CStr& name)
{
    TaskListLock lock(m_BackupJobs);
    BackupJobBase* chosen = nullptr;
    for (ManagerTask* task = m_BackupJobs.GetFirst(); task != nullptr; task = task->m_Next[0]) {
        BackupJobBase* job = static_cast<BackupJobBase*>(task);
        if (chosen == nullptr) {
            chosen = job;
            continue;
        }
        int64_t candidate = chosen->GetNextBackupTime();
        int64_t next = job->GetNextBackupTime();
        if (next > 0 && (candidate <= 0 || candidate > next)) {
            chosen = job;
        }
    }
    if (chosen == nullptr || chosen->GetNextBackupTime() <= 0) {
        return true;
    }
    if (time != nullptr) {
        *time = static_cast<long>(chosen->GetNextBackupTime());
    }
    name = chosen->GetBackupJobName();
    return false;
}
