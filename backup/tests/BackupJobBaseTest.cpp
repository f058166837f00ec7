// Tests of the backup job schedule: late runs and their grace, runs postponed while offline,
// manual-only jobs, the last start kept in the disk's cache database and the missed run found
// from it after a restart, cache database failures, Enable and Reconfigure, and the earliest
// wake-up time kept over several jobs. Times are written with their UTC offset and run in two
// time zones, so that the daylight-saving days are covered.
#include <gtest/gtest.h>

#include <string>

#include "BackupJobBase.h"
#include "BackupJobTestUtil.h"
#include "CacheDB.h"
#include "DiskTestUtil.h"
#include "VelmorServiceHosts.h"

using backuptest::JobDisk;
using backuptest::RecordedDebugOutput;
using disktest::At;
using disktest::LocalText;
using disktest::SettableClock;

namespace {

// A job whose runs only count, and which is active while the test says so.
class CountingJob : public BackupJobBase {
public:
    CountingJob(CorvaneBase* disk, BackupJobConfig* config) : BackupJobBase(disk, config) {}

    void CancelCurrentOperation() override { ++cancels; }
    bool IsActive() override { return active; }
    void GetActiveOperation(OperationReport*) override {}
    int GetActivityOperationID() override { return -1; }
    void Shutdown() override {}
    bool StartThreadedBackupSearch(BackupJobEvents*, int) override { return true; }
    bool StartThreadedBackup() override
    {
        ++starts;
        return true;
    }
    bool StartThreadedCleanup(DeletedFileList*) override { return true; }

    void AnswerOnline(bool answer)
    {
        online = answer;
        SetOnlineCheckForTesting([this]() { return online; });
    }

    int starts = 0;
    int cancels = 0;
    bool active = false;
    bool online = true;
};

class BackupJobBaseTest : public ::testing::Test {
protected:
    RecordedDebugOutput debug;
    SettableClock clock{At("2024-05-15 12:00:00 +0000")};
    JobDisk disk;
};

const char* const kZones[] = {"UTC", "Europe/Berlin"};

// A job due at `due` (daily at its clock time) thinks `late` seconds after it.
TEST_F(BackupJobBaseTest, LateRunsStartWithinTheGraceOnly)
{
    struct Case {
        const char* zone;
        const char* due;
        int64_t late;
        bool runMissedAsap;
        bool starts;
        const char* next;
    };
    const Case cases[] = {
        {"UTC", "2024-05-15 09:00:00 +0000", 0, false, true, "2024-05-16 09:00:00 +0000"},
        {"UTC", "2024-05-15 09:00:00 +0000", 299, false, true, "2024-05-16 09:00:00 +0000"},
        {"UTC", "2024-05-15 09:00:00 +0000", 300, false, false, "2024-05-16 09:00:00 +0000"},
        {"UTC", "2024-05-15 09:00:00 +0000", 300, true, true, "2024-05-16 09:00:00 +0000"},
        {"UTC", "2024-05-15 09:00:00 +0000", 3 * 86400, true, true, "2024-05-19 09:00:00 +0000"},
        {"UTC", "2024-05-15 09:00:00 +0000", 3 * 86400, false, false, "2024-05-19 09:00:00 +0000"},
        // The day before the autumn change: the next run keeps its clock time.
        {"Europe/Berlin", "2024-10-26 09:00:00 +0200", 299, false, true, "2024-10-27 09:00:00 +0100"},
        {"Europe/Berlin", "2024-10-26 09:00:00 +0200", 300, false, false, "2024-10-27 09:00:00 +0100"},
        {"Europe/Berlin", "2024-03-30 09:00:00 +0100", 300, true, true, "2024-03-31 09:00:00 +0200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " due " + c.due + ", " + std::to_string(c.late) + " s late" +
                     (c.runMissedAsap ? ", runMissedAsap" : ""));
        testutil::ScopedTimeZone zone(c.zone);
        BackupJobConfig* config = disk.AddJob("late");
        config->runMissedAsap.value = c.runMissedAsap;
        CountingJob job(&disk.Disk(), config);
        job.AnswerOnline(true);
        clock.Set(At(c.due) - 600);
        job.Startup();
        ASSERT_EQ(At(c.due), job.GetNextBackupTime()) << LocalText(job.GetNextBackupTime());

        clock.Set(At(c.due) + c.late);
        job.Think(clock.Get());
        EXPECT_EQ(c.starts ? 1 : 0, job.starts);
        EXPECT_EQ(At(c.next), job.GetNextBackupTime()) << LocalText(job.GetNextBackupTime());
    }
}

TEST_F(BackupJobBaseTest, NothingHappensBeforeTheDueTime)
{
    CountingJob job(&disk.Disk(), disk.AddJob("early"));
    job.AnswerOnline(true);
    job.Startup();
    const int64_t due = At("2024-05-16 09:00:00 +0000");
    ASSERT_EQ(due, job.GetNextBackupTime());
    clock.Set(due - 1);
    job.Think(clock.Get());
    EXPECT_EQ(0, job.starts);
    EXPECT_EQ(due, job.GetNextBackupTime());
}

// While the Internet cannot be reached the due run waits 15 s at a time, for as long as it
// takes, and runs as soon as the check succeeds: waiting never makes it late.
TEST_F(BackupJobBaseTest, OfflineRunWaitsAndRunsOnceOnline)
{
    for (const char* zoneName : kZones) {
        SCOPED_TRACE(zoneName);
        testutil::ScopedTimeZone zone(zoneName);
        clock.Set(At("2024-05-15 12:00:00 +0000"));
        CountingJob job(&disk.Disk(), disk.AddJob("offline"));
        job.Startup();
        const int64_t due = job.GetNextBackupTime();
        ASSERT_NE(0, due);

        job.AnswerOnline(false);
        clock.Set(due);
        for (int attempt = 0; attempt < 60; ++attempt) {
            job.Think(clock.Get());
            ASSERT_EQ(clock.Get() + 15, job.GetNextBackupTime());
            // Thinks in between do nothing.
            clock.Advance(10);
            job.Think(clock.Get());
            clock.Advance(5);
        }
        EXPECT_EQ(0, job.starts);
        EXPECT_GE(clock.Get() - due, 900);

        job.AnswerOnline(true);
        job.Think(clock.Get());
        EXPECT_EQ(1, job.starts);
        EXPECT_EQ(job.CalculateNextBackupTime(clock.Get()), job.GetNextBackupTime());
    }
}

// Without a test hook the job asks the process-wide Internet check, which here finds the check
// host at a closed port of 127.0.0.1.
TEST_F(BackupJobBaseTest, ProcessWideOnlineCheckFindsNoConnection)
{
    CountingJob job(&disk.Disk(), disk.AddJob("real check"));
    job.Startup();
    clock.Set(job.GetNextBackupTime() + 5);
    job.Think(clock.Get());
    EXPECT_EQ(0, job.starts);
    EXPECT_EQ(clock.Get() + 15, job.GetNextBackupTime());
}

TEST_F(BackupJobBaseTest, ManualOnlyAndInvalidSchedulesNeverRun)
{
    struct Case {
        int interval;
        int dayOfWeek;
        int hour;
    };
    const Case cases[] = {
        {BackupIntervalManual, 0, 9}, {7, 0, 9}, {BackupIntervalWeekly, 7, 9}, {BackupIntervalDaily, 0, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE("interval " + std::to_string(c.interval) + " day " + std::to_string(c.dayOfWeek) + " hour " +
                     std::to_string(c.hour));
        BackupJobConfig* config = disk.AddJob("manual");
        config->runMissedAsap.value = true;
        config->schedule.interval.SetRaw(c.interval);
        config->schedule.dayOfWeek.value = c.dayOfWeek;
        config->schedule.hourOfDay.value = c.hour;
        CountingJob job(&disk.Disk(), config);
        job.AnswerOnline(true);
        job.StoreLastBackupTime(clock.Get() - 10 * 86400);
        job.Startup();
        EXPECT_EQ(0, job.GetNextBackupTime());
        job.Enable(false);
        job.Enable(true);
        EXPECT_EQ(0, job.GetNextBackupTime());
        for (int day = 0; day < 14; ++day) {
            clock.Advance(86400);
            job.Think(clock.Get());
        }
        EXPECT_EQ(0, job.starts);
        EXPECT_EQ(0, job.GetNextBackupTime());
    }
}

// The last start lies in the disk's cache.db under the job's GUID; after a restart a job with
// "runMissedAsap" finds the run it missed and runs a minute after start-up, without it the job
// waits for its next time, and a job with no stored start (or an unreadable one) has no missed
// run.
TEST_F(BackupJobBaseTest, LastStartSurvivesARestartAndFindsTheMissedRun)
{
    for (const char* zoneName : kZones) {
        SCOPED_TRACE(zoneName);
        testutil::ScopedTimeZone zone(zoneName);
        const int64_t lastStart = At("2024-05-15 09:00:07 +0000");
        std::string guid;
        {
            BackupJobConfig* config = disk.AddJob("daily");
            guid = config->backupJobGUID.value.GetString();
            CountingJob job(&disk.Disk(), config);
            job.StoreLastBackupTime(lastStart);
        }
        CStr stored;
        ASSERT_TRUE(disk.Disk().GetCacheDB()->GetKeyValue(("backupJob[" + guid + "].lastStart").c_str(), stored));
        EXPECT_EQ(std::to_string(lastStart), stored.GetString());

        disk.Restart();
        const int64_t startUp = lastStart + 3 * 86400 + 3600;
        clock.Set(startUp);
        struct Case {
            bool runMissedAsap;
            const char* guid;
            int64_t expected;
        };
        const std::string unknown = guid + "x";
        const Case cases[] = {
            {true, guid.c_str(), startUp + 60},
            {false, guid.c_str(), 0},
            {true, unknown.c_str(), 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.guid) + (c.runMissedAsap ? " runMissedAsap" : ""));
            BackupJobConfig* config = disk.AddJob("daily");
            config->backupJobGUID.value = c.guid;
            config->runMissedAsap.value = c.runMissedAsap;
            CountingJob job(&disk.Disk(), config);
            job.Startup();
            EXPECT_EQ(c.expected != 0 ? c.expected : job.CalculateNextBackupTime(startUp), job.GetNextBackupTime());
        }
    }
    EXPECT_TRUE(debug.Errors().empty());
}

// A start stored after the last due time is no missed run, nor is a value that is not a 32-bit
// decimal number (written by hand or damaged).
TEST_F(BackupJobBaseTest, NoMissedRunWithoutAPassedDueTime)
{
    const int64_t now = At("2024-05-15 12:00:00 +0000");
    const int64_t scheduled = At("2024-05-16 09:00:00 +0000");
    const struct {
        std::string stored;
        int64_t expected;
    } cases[] = {
        {std::to_string(At("2024-05-15 09:00:00 +0000")), scheduled},
        {std::to_string(At("2024-05-14 09:00:00 +0000")), now + 60},
        {"", scheduled},
        {"12abc", scheduled},
        {"99999999999", scheduled},
        {" ", scheduled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("stored \"" + c.stored + "\"");
        clock.Set(now);
        BackupJobConfig* config = disk.AddJob("daily");
        config->runMissedAsap.value = true;
        disk.Disk().GetCacheDB()->AddUpdateKeyValue(BackupJobBase::LastStartKey(config->backupJobGUID.value),
                                                    c.stored.c_str());
        CountingJob job(&disk.Disk(), config);
        job.Startup();
        EXPECT_EQ(c.expected, job.GetNextBackupTime()) << LocalText(job.GetNextBackupTime());
    }
}

// A cache database that fails is reported as an error and never stops the job: storing is
// skipped, and the job keeps its normal schedule.
TEST_F(BackupJobBaseTest, CacheDatabaseFailuresAreReportedNotThrown)
{
    BackupJobConfig* config = disk.AddJob("daily");
    config->runMissedAsap.value = true;
    CountingJob job(&disk.Disk(), config);
    disk.ExecuteOnCacheDB("DROP TABLE keyvalues;");

    EXPECT_NO_THROW(job.StoreLastBackupTime(clock.Get()));
    EXPECT_NO_THROW(job.Startup());
    EXPECT_EQ(At("2024-05-16 09:00:00 +0000"), job.GetNextBackupTime());
    const std::vector<std::string> expected = {"Failed to store last start time.",
                                               "Failed to load backup job last start."};
    EXPECT_EQ(expected, debug.Errors());
}

TEST_F(BackupJobBaseTest, EnableAndDisable)
{
    BackupJobConfig* config = disk.AddJob("daily");
    CountingJob job(&disk.Disk(), config);
    job.Startup();
    const int64_t scheduled = At("2024-05-16 09:00:00 +0000");
    ASSERT_EQ(scheduled, job.GetNextBackupTime());

    // Already enabled: nothing changes, not even the settings' modified mark.
    job.Enable(true);
    EXPECT_EQ(scheduled, job.GetNextBackupTime());
    EXPECT_FALSE(config->enabled.Modified());

    // Disabling an idle job only clears its schedule.
    job.Enable(false);
    EXPECT_FALSE(config->enabled.value);
    EXPECT_TRUE(config->enabled.Modified());
    EXPECT_EQ(0, job.GetNextBackupTime());
    EXPECT_EQ(0, job.cancels);

    // Enabling computes the next time from now.
    clock.Set(At("2024-05-16 10:00:00 +0000"));
    job.Enable(true);
    EXPECT_TRUE(config->enabled.value);
    EXPECT_EQ(At("2024-05-17 09:00:00 +0000"), job.GetNextBackupTime());

    // Disabling a job during a run cancels the run.
    job.active = true;
    job.Enable(false);
    EXPECT_EQ(1, job.cancels);
    EXPECT_EQ(0, job.GetNextBackupTime());
    job.Enable(false);
    EXPECT_EQ(1, job.cancels);
}

TEST_F(BackupJobBaseTest, ReconfigureRecomputesOnlyForAChangedScheduleOrEnabledFlag)
{
    BackupJobConfig* config = disk.AddJob("daily");
    CountingJob job(&disk.Disk(), config);
    job.Startup();
    ASSERT_EQ(At("2024-05-16 09:00:00 +0000"), job.GetNextBackupTime());

    // Unchanged settings (a copy without marks) keep the schedule, even where values differ.
    BackupJobConfig unchanged(*config, false);
    unchanged.schedule.hourOfDay.value = 15;
    job.Reconfigure(&unchanged);
    EXPECT_EQ(&unchanged, job.GetConfig());
    EXPECT_EQ(At("2024-05-16 09:00:00 +0000"), job.GetNextBackupTime());

    BackupJobConfig newTime(*config, false);
    newTime.schedule.hourOfDay.Set(15);
    job.Reconfigure(&newTime);
    EXPECT_EQ(At("2024-05-15 15:00:00 +0000"), job.GetNextBackupTime());

    BackupJobConfig disabled(*config, false);
    disabled.enabled.Set(false);
    job.Reconfigure(&disabled);
    EXPECT_EQ(0, job.GetNextBackupTime());
}

// globalNextBackupTime is the earliest next run of the jobs that wake the machine, after every
// job has thought once, also when the job that held it runs, is disabled, stops waking the
// machine or goes away.
TEST_F(BackupJobBaseTest, EarliestWakeUpTimeOverSeveralJobs)
{
    auto makeJob = [&](const char* name, int hour, bool wake) {
        BackupJobConfig* config = disk.AddJob(name);
        config->schedule.hourOfDay.value = hour;
        config->wakeFromSleep.value = wake;
        auto job = std::make_unique<CountingJob>(&disk.Disk(), config);
        job->AnswerOnline(true);
        job->Startup();
        return job;
    };
    auto early = makeJob("early, no wake-up", 13, false);
    auto first = makeJob("first", 14, true);
    auto second = makeJob("second", 16, true);
    auto thinkAll = [&]() {
        for (CountingJob* job : {early.get(), first.get(), second.get()}) {
            if (job != nullptr) {
                job->Think(clock.Get());
            }
        }
    };

    thinkAll();
    EXPECT_EQ(At("2024-05-15 14:00:00 +0000"), BackupJobBase::globalNextBackupTime);

    // The first job runs and moves on to tomorrow: the second one is next.
    clock.Set(At("2024-05-15 14:00:00 +0000"));
    thinkAll();
    EXPECT_EQ(1, first->starts);
    EXPECT_EQ(At("2024-05-15 16:00:00 +0000"), BackupJobBase::globalNextBackupTime);

    // The second stops waking the machine: the first one's tomorrow is the earliest.
    second->GetConfig()->wakeFromSleep.value = false;
    thinkAll();
    EXPECT_EQ(At("2024-05-16 14:00:00 +0000"), BackupJobBase::globalNextBackupTime);

    // The first is disabled: no job wakes the machine.
    first->Enable(false);
    thinkAll();
    EXPECT_EQ(0, BackupJobBase::globalNextBackupTime);

    // Enabled again, then deleted.
    first->Enable(true);
    thinkAll();
    EXPECT_EQ(At("2024-05-16 14:00:00 +0000"), BackupJobBase::globalNextBackupTime);
    first.reset();
    EXPECT_EQ(0, BackupJobBase::globalNextBackupTime);
}

}  // namespace
