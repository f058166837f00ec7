// DeleteBackupVaultTask: deletes one backup vault of an online disk (every database copy,
// cleanup journal, chunk and the vault's description) on a thread of its own
// ("DeleteBackupVaultTask"), so that the manager's loop and its callers are not blocked. The
// disk manager starts it and keeps it on its list of vault deletions, which drops it once the
// thread has ended.
//
// The run: the disk object's DeleteEntireBackup, tried up to eleven times with pauses of 1 s,
// 2 s, ... 10 s between the attempts (the pauses end early on a stop request). An abort by the
// disk (xOperationAborted) or a stop request ends the run quietly; the eleventh failure is
// reported to the debug output. Nothing leaves the thread. A deletion that stopped half-way
// leaves a vault that a later deletion finishes: every step of DeleteEntireBackup may be
// repeated.
//
// Threads: DeleteBackupVault, Shutdown and the destructor on the owner's thread (the manager's,
// under its mutex); the ManagerTask queries from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "ManagerTask.h"

class CorvaneBase;

class DeleteBackupVaultTask : public ManagerTask, public AsyncThread {
public:
    // The manager task type of a vault deletion.
    static const int kTaskType = 6;
    // Attempts of the deletion before it gives up.
    static const int kMaxAttempts = 11;

    DeleteBackupVaultTask();
    // Stops and joins the thread.
    ~DeleteBackupVaultTask() override;

    // Remembers both (disk is not owned and must outlive the task) and starts the thread.
    void DeleteBackupVault(CorvaneBase* disk, const char* vaultGUID);

    // The vault being deleted.
    const CStr& GetVaultGUID() const { return m_VaultGUID; }
    // How many attempts have failed so far.
    int GetFailureCount() const { return m_Failures.load(); }

    // ---- ManagerTask
    void CancelCurrentOperation() override;
    bool IsActive() override;
    // A vault deletion shows no row.
    void GetActiveOperation(OperationReport*) override {}
    int GetActivityOperationID() override { return m_ActivityOperationID; }
    void Shutdown() override;
    int GetTaskType() override { return kTaskType; }

protected:
    void ExecuteAsyncThread() override;

private:
    CorvaneBase* m_Disk;
    CStr m_VaultGUID;
    int m_ActivityOperationID;
    std::atomic<int> m_Failures;
};
