// The process-wide Internet check with its cache and background re-check thread.
#include "VelmorOnlineCheck.h"

#include <algorithm>

#include "CVConfiguration.h"
#include "VelmorDebug.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"

// Starts in the bad state and launches no thread; the first IsOnline or ExpireCache does that.
// requestDone begins true so that the first query does not pause.
VelmorOnlineCheck::VelmorOnlineCheck()
    : AsyncThread("CV_ONLINE_CHECK_THREAD"), lastGoodTime(0), online(false), lastException(nullptr), requestDone(true),
      closing(false)
{
}

VelmorOnlineCheck::~VelmorOnlineCheck()
{
    {
        // Setting closing under threadLock shuts out a concurrent start. The lock is dropped
        // before the join because a request failing on the worker calls ExpireCache, which takes
        // threadLock and would deadlock.
        VAutoMutex scope(&threadLock);
        closing = true;
    }
    ShutdownAndWait();
    delete lastException;
}

VelmorOnlineCheck& VelmorOnlineCheck::Instance()
{
    static VelmorOnlineCheck instance;
    return instance;
}

CStr VelmorOnlineCheck::CurrentProxy()
{
    VAutoMutex scope(&proxyLock);
    return proxyServer;
}

void VelmorOnlineCheck::SetProxyServer(const char* proxy)
{
    VAutoMutex scope(&proxyLock);
    proxyServer = proxy ? proxy : "";
}

void VelmorOnlineCheck::SetProxyServer(const ConfigProxyServer& proxy)
{
    CStr packed = proxy.GetPackedString();
    SetProxyServer(packed);
}

CVException* VelmorOnlineCheck::CopyLastException()
{
    // The worker may delete and replace lastException at any moment, so the copy is made under the
    // lock.
    VAutoMutex scope(&exceptionLock);
    return lastException ? lastException->Copy() : nullptr;
}

void VelmorOnlineCheck::ExpireCache()
{
    // The check lock is not taken here, since a failing request calls this while CheckOnlineStatus
    // holds it.
    online = false;
    lastGoodTime = 0;
    VAutoMutex scope(&threadLock);
    if (!closing && !AsyncThreadRunning()) {
        StartAsyncThread(false);
    }
}

bool VelmorOnlineCheck::ShouldRecheckGoodConnection()
{
    int64_t last = lastGoodTime.load();
    // At exactly 1800 seconds the answer still counts as fresh; at 1801 it is due.
    return last == 0 || Now() - last > kGoodAnswerSeconds;
}

bool VelmorOnlineCheck::CheckOnlineStatus(const char* proxy, CVException** error)
{
    VAutoMutex scope(this);
    http.SetProxyServer(proxy ? proxy : "");
    requestDone = false;
    try {
        VelmorHTTPResult result;
        CStr host = GetServiceHost(ServiceHostOnlineCheck);
        http.Get(result, true, host, "/check.txt", nullptr, 20);
        requestDone = true;
        // A wrong answer is thrown into the catch below, so it is reported like a transport
        // failure.
        if (result.status != 200 || !result.body.StartsWith("OK")) {
            CV_THROW_FORMAT(xInvalidOnlineCheckResult, "Online check returned [%d]: %s", result.status,
                            static_cast<const char*>(result.body));
        }
        return true;
    } catch (CVException& e) {
        // *error must be null or an owned exception on entry, and a good check leaves it
        // untouched.
        if (error) {
            delete *error;
            *error = e.Copy();
        }
        return false;
    }
}

bool VelmorOnlineCheck::IsOnline(bool useCache, CVException** error)
{
    if (!requestDone) {
        ThreadSleepMs(3);
    }
    // The caller checks for itself while the worker runs; a good answer also ends the worker's
    // loop, which tests online.
    if (!useCache && !online && AsyncThreadRunning()) {
        online = CheckOnlineStatus(CurrentProxy(), error);
        return online;
    }
    bool due = !useCache || (online && ShouldRecheckGoodConnection());
    if (due) {
        bool good = CheckOnlineStatus(CurrentProxy(), error);
        online = good;
        if (good) {
            lastGoodTime = Now();
        }
    }
    if (!online) {
        VAutoMutex scope(&threadLock);
        if (!closing && !AsyncThreadRunning()) {
            StartAsyncThread(false);
        }
    }
    return online;
}

bool VelmorOnlineCheck::IsOnlineStatic(const char* proxy, CVException** error)
{
    VelmorOnlineCheck check;
    return check.CheckOnlineStatus(proxy, error);
}

void VelmorOnlineCheck::ExecuteAsyncThread()
{
    while (!AsyncShutdownRequested() && !online) {
        unsigned int started = ThreadTickCount();
        CVException* failure = nullptr;
        bool good = CheckOnlineStatus(CurrentProxy(), &failure);
        if (failure) {
            VAutoMutex scope(&exceptionLock);
            delete lastException;
            lastException = failure;
        }
        // lastGoodTime is not set here, so after ExpireCache zeroed it the next cached query
        // checks once more.
        online = good;
        if (!good) {
            // The interval runs from start to start: a check of 1200 ms is followed by 3800 ms of
            // sleep, one of 6000 ms by none.
            long elapsed = static_cast<long>(ThreadTickCount() - started);
            BackgroundSleepMs(std::max(0L, kRecheckIntervalMs - elapsed));
        }
    }
}

void VelmorOnlineCheck::ResetForTesting()
{
    {
        VAutoMutex scope(&threadLock);
        closing = true;
    }
    // The worker is joined before the fields are reset, or it could overwrite them.
    ShutdownAndWait();
    {
        VAutoMutex scope(&threadLock);
        closing = false;
    }
    online = false;
    lastGoodTime = 0;
    requestDone = true;
    SetProxyServer(nullptr);
    VAutoMutex scope(&exceptionLock);
    delete lastException;
    lastException = nullptr;
}
