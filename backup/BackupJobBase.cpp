// The schedule of a backup job: next run, late runs, missed runs and the stored last start.
#include "BackupJobBase.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "BackupUtil.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CacheDB.h"
#include "CorvaneBase.h"
#include "VelmorDebug.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPortUnix.h"
#include "VelmorTime.h"

namespace {

// A due run this late or later is skipped unless missed runs are to run at once.
const int64_t kLateRunSeconds = 300;
// A due run found offline is tried again after this long.
const int64_t kOfflineRetrySeconds = 15;
// A missed run found at start-up runs this long after start.
const int64_t kMissedRunDelaySeconds = 60;
// The platform is asked to wake the machine this long before the earliest run.
const int64_t kWakeupLeadSeconds = 60;

// The stored last start: decimal, 32-bit, nothing else. False for anything else.
bool ParseLastStart(const char* text, int64_t& start)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    start = value;
    return true;
}

// The next run of every job that wakes the machine; globalNextBackupTime is the earliest.
std::mutex& WakeTimesLock()
{
    static std::mutex lock;
    return lock;
}
std::map<const BackupJobBase*, int64_t>& WakeTimes()
{
    static std::map<const BackupJobBase*, int64_t> times;
    return times;
}

}  // namespace

std::atomic<int64_t> BackupJobBase::globalNextBackupTime{0};

BackupJobBase::BackupJobBase(CorvaneBase* disk, BackupJobConfig* config) : disk(disk), config(config), nextBackupTime(0)
{
    SetOnlineCheckForTesting(nullptr);
}

BackupJobBase::~BackupJobBase()
{
    PublishWakeTime(0);
}

CStr BackupJobBase::LastStartKey(const char* backupJobGUID)
{
    return CStr::FormatStatic("backupJob[%s].lastStart", backupJobGUID);
}

void BackupJobBase::SetOnlineCheckForTesting(std::function<bool()> isOnlineNow)
{
    m_IsOnlineNow = isOnlineNow ? isOnlineNow : []() { return VelmorOnlineCheck::Instance().IsOnlineNow(nullptr); };
}

void BackupJobBase::SetNextBackupTime(int64_t time)
{
    nextBackupTime = time;
    PublishWakeTime(config->wakeFromSleep.value ? time : 0);
}

void BackupJobBase::PublishWakeTime(int64_t time)
{
    std::lock_guard<std::mutex> lock(WakeTimesLock());
    std::map<const BackupJobBase*, int64_t>& times = WakeTimes();
    if (time >= 1) {
        times[this] = time;
    } else {
        times.erase(this);
    }
    int64_t earliest = 0;
    for (const auto& entry : times) {
        if (earliest == 0 || entry.second < earliest) {
            earliest = entry.second;
        }
    }
    if (globalNextBackupTime.exchange(earliest) != earliest && earliest != 0) {
        SetWakeupTime(earliest - kWakeupLeadSeconds);
    }
}

bool BackupJobBase::IsEnabled() const
{
    return config->enabled.value;
}

CStr BackupJobBase::GetBackupJobName() const
{
    return config->jobName.value;
}

int64_t BackupJobBase::CalculateNextBackupTime(int64_t t) const
{
    return BackupUtil::CalculateNextBackupTime(*config, t);
}

void BackupJobBase::UpdateNextBackupTime()
{
    SetNextBackupTime(IsEnabled() ? CalculateNextBackupTime(Now()) : 0);
}

void BackupJobBase::Think(long now)
{
    if (nextBackupTime != 0 && now >= nextBackupTime) {
        if (now - nextBackupTime < kLateRunSeconds || config->runMissedAsap.value) {
            if (m_IsOnlineNow()) {
                UpdateNextBackupTime();
                // A start that fails reports itself; the schedule goes on either way.
                StartThreadedBackup();
            } else {
                // Moving the due time keeps the waiting run from counting as late.
                SetNextBackupTime(Now() + kOfflineRetrySeconds);
            }
        } else {
            VELMOR_DEBUG_PRINT(3, "Backup job \"%s\" skipped its run due at %ld: %ld seconds late",
                               config->jobName.value.GetString(), static_cast<long>(nextBackupTime),
                               static_cast<long>(now - nextBackupTime));
            UpdateNextBackupTime();
        }
    }

    // The wake-from-sleep setting may have changed since the last look.
    PublishWakeTime(config->wakeFromSleep.value ? nextBackupTime : 0);
}

void BackupJobBase::CheckForMissed()
{
    if (!config->runMissedAsap.value || !config->enabled.value) {
        return;
    }
    try {
        CStr stored;
        if (!disk->GetCacheDB()->GetKeyValue(LastStartKey(config->backupJobGUID.value), stored)) {
            return;
        }
        int64_t lastStart = 0;
        if (!ParseLastStart(stored, lastStart)) {
            VELMOR_DEBUG_PRINT(3, "Backup job \"%s\": stored last start \"%s\" is not a time; no missed run assumed",
                               config->jobName.value.GetString(), stored.GetString());
            return;
        }
        int64_t due = CalculateNextBackupTime(lastStart);
        if (due != 0 && Now() > due) {
            SetNextBackupTime(Now() + kMissedRunDelaySeconds);
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to load backup job last start.");
    }
}

void BackupJobBase::StoreLastBackupTime(int64_t start)
{
    try {
        CStr value;
        value.Format("%d", static_cast<int32_t>(start));
        disk->GetCacheDB()->AddUpdateKeyValue(LastStartKey(config->backupJobGUID.value), value);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to store last start time.");
    }
}

void BackupJobBase::Startup()
{
    UpdateNextBackupTime();
    CheckForMissed();
}

void BackupJobBase::Enable(bool enable)
{
    if (enable == config->enabled.value) {
        return;
    }
    config->enabled.Set(enable);
    SetNextBackupTime(enable ? CalculateNextBackupTime(Now()) : 0);
    if (!enable && IsActive()) {
        CancelCurrentOperation();
    }
}

void BackupJobBase::Reconfigure(BackupJobConfig* newConfig)
{
    config = newConfig;
    if (config->schedule.Modified() || config->enabled.Modified()) {
        UpdateNextBackupTime();
    }
}

void BackupJobBase::ConnectIfNetworkShare(const CStr& localPath, bool& connected)
{
    BackupUtil::ConnectIfNetworkShare(localPath, config, connected);
}
