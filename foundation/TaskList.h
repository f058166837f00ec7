// TaskList: the list of the service's long-running tasks of one kind (manager tasks, backup
// jobs, restores, vault engines, vault deletions), driven by its owner with Think(now) about
// once a second, with the reports, cancellation and shutdown the manager's calls need. It runs
// no thread of its own and does no task's work.
//
// A task type T is a list item on link pair 0 and provides, as virtual operations:
//     void CancelCurrentOperation();
//     bool IsActive();
//     void GetActiveOperation(OperationReport* report);    // adds its running operation
//     void GetPendingOperations(OperationReport* report);  // adds its queued operations
//     int GetActivityOperationID();                        // activity number of its operation
//     void Shutdown();                                     // stops its work, returns when stopped
//     void Think(long now);                                // periodic work, seconds since 1970
// and a virtual destructor. None of them may throw: they report their own failures.
//
// Ownership: tasks are added with PutRear and belong to the list from then on; a task leaves
// only by being shut down and deleted (ShutdownTask, ShutdownTasks, or Think in the mode that
// deletes idle tasks). The owner empties the list with ShutdownTasks(false) before destroying
// it.
//
// Locking: every walk over the tasks holds the list's lock (re-entrant) for its whole length,
// so a task's operations run under it, and its Shutdown too when called from Think or
// ShutdownTasks. Other threads that add tasks or ask for reports wait until the walk ends. A
// task may call back into its list on the same thread, but must not remove itself during a
// walk. Should a task throw after all, the lock is released on the way out.
#pragma once

#include <cstdint>
#include <memory>

#include "OperationReport.h"
#include "VFastMutex.h"
#include "VPolicyLock.h"
#include "VelmorList.h"

// What TaskList::Think does with tasks that are no longer active.
enum DeleteIdleTasks : int32_t {
    // Every Think ends by shutting down and deleting each task that is no longer active.
    DeleteIdleTasksOnThink = 0,
    // Tasks stay on the list until they are shut down explicitly.
    KeepIdleTasks = 1,
};

template <class T> class TaskList : public VelmorList<T, VFastMutex, 0> {
    typedef VelmorList<T, VFastMutex, 0> Base;

public:
    explicit TaskList(DeleteIdleTasks mode) : m_Mode(mode) {}
    // Forgets the list only; the owner has shut the tasks down before.
    ~TaskList() override {}

    DeleteIdleTasks GetMode() const { return m_Mode; }

    // Think(now) of every task in list order; then, in DeleteIdleTasksOnThink, the inactive
    // tasks are shut down and deleted.
    void Think(long now)
    {
        {
            VPolicyLock<Base> lock(*this);
            for (T* task = Base::GetFirst(); task != nullptr; task = task->m_Next[0]) {
                task->Think(now);
            }
        }
        if (m_Mode == DeleteIdleTasksOnThink) {
            ShutdownTasks(true);
        }
    }

    // True as soon as one task is active (the rest are not asked); false for an empty list.
    bool IsActive()
    {
        VPolicyLock<Base> lock(*this);
        for (T* task = Base::GetFirst(); task != nullptr; task = task->m_Next[0]) {
            if (task->IsActive()) {
                return true;
            }
        }
        return false;
    }

    void GetActiveOperationReport(OperationReport* report)
    {
        VPolicyLock<Base> lock(*this);
        for (T* task = Base::GetFirst(); task != nullptr; task = task->m_Next[0]) {
            task->GetActiveOperation(report);
        }
    }

    void GetPendingOperationReport(OperationReport* report)
    {
        VPolicyLock<Base> lock(*this);
        for (T* task = Base::GetFirst(); task != nullptr; task = task->m_Next[0]) {
            task->GetPendingOperations(report);
        }
    }

    // Cancels the current operation of the first task, in list order, whose activity number is
    // `activityId`; false when no task has it.
    bool CancelActiveOperation(int activityId)
    {
        VPolicyLock<Base> lock(*this);
        for (T* task = Base::GetFirst(); task != nullptr; task = task->m_Next[0]) {
            if (task->GetActivityOperationID() == activityId) {
                task->CancelCurrentOperation();
                return true;
            }
        }
        return false;
    }

    // Takes a task of this list off it, shuts it down and deletes it.
    void ShutdownTask(T* task)
    {
        Base::Remove(task);
        std::unique_ptr<T> owner(task);
        task->Shutdown();
    }

    // With true, shuts down and deletes every task that is not active, in list order; with
    // false, every task.
    void ShutdownTasks(bool onlyInactive)
    {
        VPolicyLock<Base> lock(*this);
        T* next = nullptr;
        for (T* task = Base::GetFirst(); task != nullptr; task = next) {
            next = task->m_Next[0];
            if (onlyInactive && task->IsActive()) {
                continue;
            }
            ShutdownTask(task);
        }
    }

private:
    DeleteIdleTasks m_Mode;
};
