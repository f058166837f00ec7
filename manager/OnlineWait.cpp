// OnlineWait: the one-second wait for the Internet shared by the manager's long tasks.
#include "OnlineWait.h"

#include "AsyncThread.h"
#include "VelmorOnlineCheck.h"

OnlineProbe DefaultOnlineProbe()
{
    return [](bool fresh) { return VelmorOnlineCheck::Instance().IsOnline(!fresh, nullptr); };
}

bool WaitForOnline(const OnlineProbe& probe, bool fresh, const std::function<bool()>& stopRequested)
{
    if (probe(fresh)) {
        return true;
    }
    while (!stopRequested()) {
        ThreadSleepMs(1000);
        if (probe(false)) {
            return true;
        }
    }
    return false;
}
