// VelmorOnlineCheck: the process-wide answer to "can the Internet be reached?".
//
// A check is a GET of "/check.txt" over HTTPS on the online-check host (a setting,
// VelmorServiceHosts.h) that must answer 200 with a body beginning with "OK". The process-wide
// instance caches the answer:
//
//   good, fresh  (online, last good check at most 30 minutes old): cached queries answer true
//   good, stale  (online, older or never timed): the next cached query checks again
//   bad          (not online): cached queries answer false at once, while the background thread
//                "CV_ONLINE_CHECK_THREAD" checks every 5 s and ends once a check is good
//
// ExpireCache (called by every HTTP transport failure) moves any state to bad and starts the
// thread; a good check moves to good. The state starts bad, so the first cached query of a
// process answers false and starts the thread.
//
// Not a network monitor: nothing watches the interfaces; only checks move the state. The waits
// go through ThreadSleepMs and the clock through Now(), so tests can let time pass at once.
//
// Threads: any thread may query. Checks are serialised by the check lock (the object itself);
// the flags are atomics read without it; the proxy has its own lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "CVException.h"
#include "VFastMutex.h"
#include "VelmorHTTP.h"

class ConfigProxyServer;

class VelmorOnlineCheck : public AsyncThread, public VFastMutex {
public:
    // A good answer is trusted this long.
    static const int64_t kGoodAnswerSeconds = 1800;
    // The background thread checks this often while the state is bad.
    static const long kRecheckIntervalMs = 5000;

    VelmorOnlineCheck();
    // Stops and joins the background thread; deletes lastException.
    ~VelmorOnlineCheck() override;

    // The process-wide instance (made on first use, destroyed at exit).
    static VelmorOnlineCheck& Instance();

    // The state, checking when due (see the file comment); with useCache false it always checks.
    // error, when not null, receives a new copy of the failure of a check made during this call
    // (what it held before is deleted first); the caller deletes it.
    bool IsOnline(bool useCache, CVException** error);
    bool IsOnlineNow(CVException** error) { return IsOnline(false, error); }
    // One check through a temporary object with this proxy: no cache, no thread.
    static bool IsOnlineStatic(const char* proxy, CVException** error);

    // The proxy of later checks, in the client's packed form (null or empty: direct).
    void SetProxyServer(const char* proxy);
    // The same from the settings' proxy item.
    void SetProxyServer(const ConfigProxyServer& proxy);
    // A copy of the background thread's last failure (caller deletes), or null.
    CVException* CopyLastException();
    // Marks the state bad and starts the background thread when it is not running. Any thread,
    // also from inside a failing request.
    void ExpireCache();
    // True unless a good answer was had at most 30 minutes ago.
    bool ShouldRecheckGoodConnection();
    // One check: true when good; false with a copy of the failure in *error (when given).
    bool CheckOnlineStatus(const char* proxy, CVException** error);

    // Tests only: stops the thread and puts the instance back to its state at start.
    void ResetForTesting();

protected:
    void ExecuteAsyncThread() override;

private:
    CStr CurrentProxy();

    std::atomic<int64_t> lastGoodTime;
    std::atomic<bool> online;
    VFastMutex exceptionLock;  // guards lastException
    CVException* lastException;
    std::atomic<bool> requestDone;
    VFastMutex proxyLock;  // guards proxyServer
    CStr proxyServer;
    VelmorHTTP http;
    // Serialises starting and stopping the thread, which any thread may ask for.
    VFastMutex threadLock;
    std::atomic<bool> closing;
};
