// CVPublishManager: what public file sharing (CVPublish.h) asks of the service manager. The
// manager lives in a higher library; it implements this interface and registers itself with
// SetPublishManager when it starts (and registers null before it goes). Without a registered
// manager a publish request fails with xNotConfigured.
//
// Threads: the registration may change while requests run; a request takes the manager once,
// at its start, and the manager must stay alive until the web server that serves publish
// requests has been shut down. The manager's operations are called from the web server's
// workers, several at a time.
#pragma once

class CorvaneAPI;
class GlobalConfig;

class CVPublishManager {
public:
    // A copy of the active settings; the caller owns it.
    virtual GlobalConfig* GetActiveConfiguration() = 0;
    // The disk object of the running disk whose "bucketID" is bucketID, or null when no such
    // disk runs. Not owned; it stays valid while the web server serves the request (the manager
    // stops a disk only after it has left the web server).
    virtual CorvaneAPI* GetRunningDisk(int bucketID) = 0;
    // Whether any online disk runs.
    virtual bool HasAnyConnectedBuckets() = 0;
    // Asks the monitor to open its configuration window (0: the main page).
    virtual void PostShowConfiguration(int which) = 0;

protected:
    ~CVPublishManager() = default;
};

// The manager that publish requests use (not owned); null removes it.
void SetPublishManager(CVPublishManager* manager);
CVPublishManager* GetPublishManager();
