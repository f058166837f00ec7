// Helpers of the backup job tests: a test disk whose cache database is a real file in a
// temporary folder (and can be reopened, as after a restart), a job on that disk, the recorded
// debug output, and the disk manager's vault operations as a recording fake.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "BackupJobEvents.h"
#include "CVConfiguration.h"
#include "CacheDB.h"
#include "FoundationTestUtil.h"
#include "IBackupVaultManager.h"
#include "MemoryStorageRequest.h"

namespace backuptest {

// A test disk over an in-memory store whose cache folder outlives the disk object, so that a
// second disk on the same folder finds what the first one stored.
class JobDisk {
public:
    JobDisk() { Open(); }

    // A new disk object with new settings on the same cache folder, as after a restart.
    void Restart()
    {
        m_Disk.reset();
        Open();
    }

    disktest::AdvTestDisk& Disk() { return *m_Disk; }
    BucketConfig* Bucket() { return m_Disk->Disk(); }
    // A job of this disk (owned by the disk's settings), enabled, daily at 09:00.
    BackupJobConfig* AddJob(const char* name)
    {
        BackupJobConfig* job = new BackupJobConfig();
        job->jobName.value = name;
        job->enabled.value = true;
        job->runMissedAsap.value = false;
        job->wakeFromSleep.value = false;
        job->schedule.interval.SetRaw(BackupIntervalDaily);
        job->schedule.hourOfDay.value = 9;
        job->schedule.minOfHour.value = 0;
        job->schedule.dayOfWeek.value = 0;
        Bucket()->AddBackupJobConfig(job);
        return job;
    }
    // Runs one statement on the disk's own connection to its cache database.
    void ExecuteOnCacheDB(const char* sql) { m_Disk->GetCacheDB()->Exec(sql); }

private:
    void Open()
    {
        m_Disk.reset(new disktest::AdvTestDisk(&m_Store));
        m_Disk->Disk()->blockBackupGUID.value = "0123456789abcdef";
        m_Disk->Configure(m_Folder.Path());
    }

    testutil::TempDir m_Folder;
    MemoryStorageRequest m_Store;
    std::unique_ptr<disktest::AdvTestDisk> m_Disk;
};

// The debug lines and exception reports made while it lives.
class RecordedDebugOutput {
public:
    RecordedDebugOutput() { SetDebugMonitorApp(&sink); }
    ~RecordedDebugOutput() { SetDebugMonitorApp(nullptr); }
    RecordedDebugOutput(const RecordedDebugOutput&) = delete;
    RecordedDebugOutput& operator=(const RecordedDebugOutput&) = delete;

    // The texts of the error reports.
    std::vector<std::string> Errors() const
    {
        std::vector<std::string> texts;
        for (const auto& report : sink.reports) {
            if (report.type == ExceptionError) {
                texts.push_back(report.text);
            }
        }
        return texts;
    }

    testutil::CleanDebugSink clean;
    testutil::RecordingSysLog sysLog;
    testutil::RecordingEventSink sink;
};

// The disk manager's vault operations: records each call, answers as told, and owns (deletes)
// the settings copies it is handed, as the real manager's queued operations do.
class FakeVaultManager final : public IBackupVaultManager {
public:
    struct Start {
        std::string vaultGUID;
        std::unique_ptr<BackupJobConfig> copy;
        BackupJobEvents* events;
        int notifyParam;
    };

    bool CheckBackupVaultOwnership() override
    {
        ++ownershipChecks;
        if (onOwnershipCheck) {
            onOwnershipCheck();
        }
        return ownershipAnswer;
    }
    bool StartBlockBackup(const char* vaultGUID, BackupJobConfig* copy) override
    {
        backups.push_back(Start{vaultGUID, std::unique_ptr<BackupJobConfig>(copy), nullptr, 0});
        return startAnswer;
    }
    bool StartBlockBackupSearch(const char* vaultGUID, BackupJobConfig* copy, BackupJobEvents* events,
                                int notifyParam) override
    {
        searches.push_back(Start{vaultGUID, std::unique_ptr<BackupJobConfig>(copy), events, notifyParam});
        return startAnswer;
    }

    bool ownershipAnswer = true;
    bool startAnswer = true;
    std::function<void()> onOwnershipCheck;
    int ownershipChecks = 0;
    std::vector<Start> backups;
    std::vector<Start> searches;
};

}  // namespace backuptest
