// BucketFileChangesProxy: the change-notice relay between the clients of an online disk (the
// ChangeNoticeRelay seam of ManagerSeams.h). One object and one thread for the whole service.
//
// Sending: each observed disk's directory cache tells the proxy which directories it has just
// written back (IObserver<VelmorStringArray>); the proxy posts them as one notice
// (DirectoriesChangedEvent.h) on the disk's channel "fchg-<digest>"
// (BucketManager::GetFileChangesChannelName) through the push-notification client. A post that
// fails is reported as a warning and the notice is lost (the other clients catch up at their
// next full sync).
//
// Receiving: a notice on an observed disk's channel becomes, per directory, a remote "changed"
// folder event for BucketManager::OnRemoteFileChange, which expires the disk's cached listing and
// passes the event to the disk's observers, among them the remote change monitor, which queues a
// sync of the sync folders that hold the directory. Paths that do not name a place inside the
// disk (relative, "..", ".", empty names) are dropped: they come from outside.
//
// Connection watch (thread "BucketFileChangesProxy", every 2 s): when the Internet check says the
// connection is gone, the running sync of every observed disk is cancelled (again every 2 s while
// it stays away); when it returns, every observed disk resyncs once.
//
// The proxy goes by the disks it observes (StartObserving to StopObserving, in start order), not
// by the manager's settings or disk list: its callbacks run on the write-back threads, the
// notification client's delivery thread and its own thread, while the manager's mutex may be
// held by a thread that waits for exactly those (a disk shutting down waits for its write-back;
// leaving the notification client waits for a delivery under way; replacing the proxy joins its
// thread). Of two observed disks with the same channel, the first observed receives the notices.
//
// A disk that shuts down stops receiving first (StopReceiving) and is forgotten only after its
// shut-down (StopObserving), so that its last write-back is announced as well.
//
// Threads and locks: StartObserving, StopReceiving and StopObserving come from the manager (its
// mutex held).
// The disk list's lock is held while a notice is handed to a disk and while syncs are cancelled
// or resynced, so once StopObserving has returned the proxy never calls that disk manager again;
// it is not held while registering with or leaving a disk or the notification client, which
// wait for deliveries under way. The connection-lost flag is atomic.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "ManagerSeams.h"
#include "NotifexClientSingleton.h"
#include "VObservable.h"
#include "VelmorStringArray.h"

class BucketFileChangesProxy : public IObserver<VelmorStringArray, int>,
                               public INotifexObserver,
                               public AsyncThread,
                               public ChangeNoticeRelay {
public:
    // Seconds between two looks at the connection.
    static const long kConnectionWatchSeconds = 2;

    // The thread starts with the first StartObserving.
    BucketFileChangesProxy();
    // Stops and joins the thread and leaves every disk still observed.
    ~BucketFileChangesProxy() override;

    // The factory the manager calls (ManagerSeams.h); the relay needs nothing of the manager.
    static ChangeNoticeRelay* Make(CorvaneManager* manager);

    // Observes the disk's written-back directories and its channel, and starts the connection
    // watch (raised priority) when it does not run. A missing disk manager throws xAssertFailed
    // "bucket != NULL". Manager's mutex.
    void StartObserving(BucketManager* disk) override;
    // Leaves both registrations; the thread keeps running. Manager's mutex.
    void StopObserving(BucketManager* disk) override;
    // Notices and the connection watch leave the disk alone from the return on (a notice being
    // handed to it is waited for); its write-backs are still posted. Manager's mutex.
    void StopReceiving(BucketManager* disk) override;

    // Directories written back by the disk with this bucket id: posted as one notice. Owns
    // paths. The disk's write-back thread.
    void OnEvent(int bucketId, VelmorStringArray* paths) override;
    // A notice on a channel; the notification client's delivery thread.
    void OnNotifexMessage(const CStr& message, const CStr& channel) override;
    // Hands the notice's directories to the first observed disk of the channel.
    void ProcessMessage(const CStr& message, const CStr& channel);

    // The reactions to the connection state (see the file comment). Any thread.
    void OnConnectionLost();
    void OnConnected();
    bool IsConnectionLost() const { return m_ConnectionLost.load(); }
    // One look of the connection watch.
    void CheckConnection();

    // The Internet check; null restores VelmorOnlineCheck's cached answer. Tests.
    static void SetOnlineQueryForTesting(std::function<bool()> query);

protected:
    void ExecuteAsyncThread() override;

private:
    struct ObservedDisk {
        BucketManager* disk;
        int bucketId;
        CStr channel;
        bool receiving;  // notices and the connection watch reach the disk
    };

    static bool IsOnline();
    // Calls action for every observed disk, under the disk list's lock; failures are reported.
    void ForEachDisk(const char* what, const std::function<void(BucketManager*)>& action);
    // Leaves the disk's registrations (the channel only when no other observed disk uses it).
    void Unregister(BucketManager* disk, const CStr& channel, bool channelStillUsed);

    std::mutex m_DisksLock;
    std::vector<ObservedDisk> m_Disks;  // in order of StartObserving; m_DisksLock
    std::atomic<bool> m_ConnectionLost;
};

// Installs the factories of the remote change monitor (RemoteSyncEventMonitor) and of this relay
// into the manager's seams. The process calls it once at start-up, before it makes the manager.
void InstallRemoteChangeSeams();
