// ManagerTask: the base of the service's long-running tasks (backup jobs, restores, vault
// engines), as the manager's TaskList drives them: Think about once a second, reports of the
// running and queued work, cancellation and shutdown.
//
// A task is an item of TaskList<ManagerTask> on link pair 0; once added the list owns it and
// deletes it after Shutdown. None of the operations may throw: a task reports its own failures.
// The task does no locking for the list; each kind says which of its operations other threads
// may call.
#pragma once

#include "OperationReport.h"

class ManagerTask {
public:
    ManagerTask() = default;
    virtual ~ManagerTask() = default;
    ManagerTask(const ManagerTask&) = delete;
    ManagerTask& operator=(const ManagerTask&) = delete;

    // Asks the running activity to stop; returns without waiting for it.
    virtual void CancelCurrentOperation() = 0;
    // True while an activity runs.
    virtual bool IsActive() = 0;
    // Adds a row for the running activity to the report.
    virtual void GetActiveOperation(OperationReport* report) = 0;
    // Adds rows for queued work; by default there is none.
    virtual void GetPendingOperations(OperationReport*) {}
    // The operation id of the current activity (-1 when none).
    virtual int GetActivityOperationID() = 0;
    // Stops the work and returns once the task is idle.
    virtual void Shutdown() = 0;
    // Periodic work; `now` in seconds since 1970. By default nothing.
    virtual void Think(long) {}
    // The kind of task (1 for every backup job).
    virtual int GetTaskType() = 0;

    // Links of the manager's task list (pair 0).
    ManagerTask* m_Next[1] = {nullptr};
    ManagerTask* m_Prev[1] = {nullptr};
};
