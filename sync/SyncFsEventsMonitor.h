// SyncFsEventsMonitor: the common base of the sources of sync change events (SyncFileSystemEvent),
// an observable that the service manager observes and routes to the sync manager of each event's
// disk. CloudSyncFsEventsMonitor, the remote change monitor, is its one working source here: for
// every disk it watches it receives the disk's file-change events (FileChangeEvent: changes made
// through the disk object, and other clients' notices) and raises one sync event for each sync
// folder of the disk that holds the changed path.
//
// What it is not: a queue. Events are raised synchronously on the thread that changed the disk
// or handled the notice; the monitor has no running thread of its own.
//
// Matching. A change belongs to a sync folder when its path is the folder's remote path or lies
// below it on a "/" boundary ("/sync/photo" does not take "/sync/photos/x"). A rename whose old
// path lies outside the folder is raised as "created", one whose new path lies outside as
// "deleted" of the old path. Temporary files of sync runs raise nothing. Every raised event has
// source remote and the folder's paths as bases; a change inside two nested sync folders raises
// one event for each.
//
// The disk is reached through what the caller passes in (its settings and its file-change
// observable), since the disk manager lives in a higher library.
//
// Threads and locks: OnEvent holds the monitor's mutex while it notifies, so observers run under
// it and must not call StartWatching, StopWatching or Stop. Those three take the same mutex, so no
// change is matched against a half-changed list, but they register with and unregister from the
// disk outside it: the disk holds its own observer lock while it delivers, and waiting for it
// with the monitor's mutex held would deadlock against a delivery waiting for the mutex. Once
// StopWatching or Stop has returned, no event of that disk is raised any more.
#pragma once

#include <vector>

#include "AsyncThread.h"
#include "FileChangeEvent.h"
#include "SyncFileSystemEvent.h"
#include "VFastMutex.h"
#include "VObservable.h"

class BucketConfig;

class SyncFsEventsMonitor : public AsyncThread, public VObservable<SyncFileSystemEvent, int> {
public:
    SyncFsEventsMonitor();
    // Asks the thread to stop and waits for it.
    ~SyncFsEventsMonitor() override;

    // Starts raising events for the sync folders of the disk with these settings, whose
    // file-change observable is changes. Neither is owned; both outlive the watching.
    virtual void StartWatching(const BucketConfig* config, IObservable<FileChangeEvent, int>* changes) = 0;
    virtual void StopWatching(const BucketConfig* config, IObservable<FileChangeEvent, int>* changes) = 0;
    // Forgets every watched disk.
    virtual void Stop() = 0;

protected:
    void ExecuteAsyncThread() override {}

    VFastMutex m_Mutex;
};

class CloudSyncFsEventsMonitor : public SyncFsEventsMonitor, public IObserver<FileChangeEvent, int> {
public:
    CloudSyncFsEventsMonitor();
    // Stop().
    ~CloudSyncFsEventsMonitor() override;

    // Adds one watch folder per sync folder of config ("syncConfig", in order, with the disk's
    // "bucketID"), then, when the disk has any, observes changes with the bucket id as cookie.
    // Null arguments throw xAssertFailed "bucket != NULL".
    void StartWatching(const BucketConfig* config, IObservable<FileChangeEvent, int>* changes) override;
    // Stops observing changes and forgets the disk's watch folders. A disk that is not watched
    // is no error. Null arguments throw xAssertFailed "bucket != NULL".
    void StopWatching(const BucketConfig* config, IObservable<FileChangeEvent, int>* changes) override;
    void Stop() override;

    // The observer operation: raises the events of one change (see the file comment). The
    // monitor owns event and deletes it. Any thread.
    void OnEvent(int bucketId, FileChangeEvent* event) override;

    // One sync folder of a watched disk; both paths without a trailing "/".
    struct WatchFolder {
        int bucketId;
        CStr localPath;   // "directoryName"
        CStr remotePath;  // "basePath"
    };
    std::vector<WatchFolder> GetWatchFolders();

private:
    void RaiseEvents(int bucketId, const FileChangeEvent& change);

    std::vector<WatchFolder> m_WatchFolders;  // in order of adding; m_Mutex
    // The observables this monitor registered with, for Stop; m_Mutex.
    std::vector<IObservable<FileChangeEvent, int>*> m_Watched;
};
