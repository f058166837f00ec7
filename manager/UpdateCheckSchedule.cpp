// When the next update check is due (see UpdateCheckSchedule.h).
#include "UpdateCheckSchedule.h"

#include "VelmorTime.h"

UpdateCheckSchedule::UpdateCheckSchedule() : m_NextCheck(Now() + kFirstCheckDelaySeconds) {}

bool UpdateCheckSchedule::TakeDueCheck(int64_t now, bool passBeganActive, unsigned intervalSeconds)
{
    if (passBeganActive || m_NextCheck >= now) {
        return false;
    }
    m_NextCheck = now + static_cast<int64_t>(intervalSeconds);
    return true;
}
