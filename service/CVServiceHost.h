// CVServiceHost: what the service's RPC object (CVServiceProxy) needs of the background service
// that owns it: the dispatcher in which the reachable objects are registered, and the making and
// installing of the service manager. The background service object implements it; tests give
// the RPC object a small host of their own.
//
// Threads: called on the thread that serves RPC calls (one call at a time).
#pragma once

class ICVManager;
class CorvaneManagerEvents;
class VXRDispatcher;

class CVServiceHost {
public:
    virtual ~CVServiceHost() = default;

    // The dispatcher of the service's RPC calls; owned by the host and alive as long as it is.
    virtual VXRDispatcher* GetDispatcher() = 0;

    // A new service manager that reports to `sink` and has the service as its delegate. The
    // object must also be the manager's RPC object (a VXRCallable), since it is registered in
    // the dispatcher. Owned by the caller until it is handed to SetManager.
    virtual ICVManager* CreateManager(CorvaneManagerEvents* sink) = 0;

    // Installs `manager` (taking it over; null: none) as the service's manager: the new one is
    // registered through the RPC object's SetManager first (which unregisters the old one), then
    // the old one is shut down and deleted, so the RPC object never holds a deleted manager.
    virtual void SetManager(ICVManager* manager) = 0;

    // Tells `events` again of a failure that still stands (a drive that did not mount, disks
    // that did not start): a monitor that says hello after it happened must see it too. Nothing
    // by default.
    virtual void TellStandingError(CorvaneManagerEvents* events) { (void)events; }
};
