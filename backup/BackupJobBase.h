// BackupJobBase: the base of the scheduled backup jobs of one online disk. It keeps the job's
// schedule: the next run time, the grace of a late run, the missed run found at start-up, and
// the last start time, which persists in the disk's cache database. The kinds of job (file by
// file, vault-backed) supply the runs.
//
// The schedule, as Think(now) applies it:
//   - no run scheduled (nextBackupTime 0): nothing happens. Manual-only and disabled jobs stay
//     here.
//   - due, at most 299 s late, or later with "runMissedAsap": the Internet is checked at once;
//     online, the next time is taken and the run started; offline, the run is tried again 15 s
//     later. A run waiting for the connection is thus never skipped as late.
//   - due 300 s late or more without "runMissedAsap": skipped, the next time taken.
// At Startup a job with "runMissedAsap" whose last stored start lies before a scheduled time
// that has passed runs 60 s later.
//
// globalNextBackupTime is the earliest next run of the jobs with "wakeFromSleep", for a wake-up
// request to the platform (which does nothing on Linux). Every job keeps its own time in a
// process-wide table whenever its next run changes (and at each Think, which sees a changed
// wake-from-sleep setting), and leaves it when deleted; the value is the table's earliest, so it
// never names a time that no job has any more.
//
// Threads: Think runs on the manager's think thread; Startup, Reconfigure, Enable and the starts
// on that thread or the one serving the monitor. The base takes no lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "CStrMgr.h"
#include "ManagerTask.h"

class BackupJobConfig;
class BackupJobEvents;
class CorvaneBase;
class DeletedFileList;

class BackupJobBase : public ManagerTask {
public:
    // Neither is owned; config lies inside the active settings tree.
    BackupJobBase(CorvaneBase* disk, BackupJobConfig* config);
    ~BackupJobBase() override;

    // The earliest next run of the jobs that wake the machine; 0 for none.
    static std::atomic<int64_t> globalNextBackupTime;

    // The cache database key of a job's last start.
    static CStr LastStartKey(const char* backupJobGUID);

    void Think(long now) override;
    int GetTaskType() override { return 1; }

    // Takes the new settings (not owned); a changed schedule or enabled flag recomputes the
    // next run.
    virtual void Reconfigure(BackupJobConfig* newConfig);
    // Starts a search whose result goes to events with notifyParam; true when started.
    virtual bool StartThreadedBackupSearch(BackupJobEvents* events, int notifyParam) = 0;
    // Starts a run; true when started.
    virtual bool StartThreadedBackup() = 0;
    // Deletes what the list names from the disk; the job owns the list once this returns.
    virtual bool StartThreadedCleanup(DeletedFileList* list) = 0;
    // The next run from now, then the missed-run check. Throws only what a kind adds.
    virtual void Startup();
    // Writes the enabled flag into the settings; disabling cancels a running activity.
    virtual void Enable(bool enable);

    int64_t GetNextBackupTime() const { return nextBackupTime; }
    bool IsEnabled() const;
    CStr GetBackupJobName() const;
    BackupJobConfig* GetConfig() const { return config; }

    // The first scheduled time after t; 0 when the schedule gives none.
    int64_t CalculateNextBackupTime(int64_t t) const;
    // nextBackupTime from now, or 0 when the job is disabled.
    void UpdateNextBackupTime();
    // At start-up: a run scheduled since the last stored start that did not happen makes the
    // job run 60 s from now (only with "runMissedAsap" and enabled).
    void CheckForMissed();
    // Stores `start` as the job's last start; a database failure is reported, not thrown.
    void StoreLastBackupTime(int64_t start);
    // Connects the network share of a backup folder (only sets connected to false on Linux).
    void ConnectIfNetworkShare(const CStr& localPath, bool& connected);

    // Tests only: the immediate Internet check that Think makes (null: the process-wide one).
    void SetOnlineCheckForTesting(std::function<bool()> isOnlineNow);

protected:
    // Every change of nextBackupTime goes through here, so that globalNextBackupTime never keeps
    // a time this job has left.
    void SetNextBackupTime(int64_t time);

    CorvaneBase* disk;
    BackupJobConfig* config;
    int64_t nextBackupTime;

private:
    // Enters this job's wake-up time (0: none) in the process-wide table and recomputes
    // globalNextBackupTime.
    void PublishWakeTime(int64_t time);

    std::function<bool()> m_IsOnlineNow;
};
