// LinuxFsEventsMonitor: the table of local folders to watch for a disk's sync folders: every sync
// folder and every sub-folder under it, except those the folder's "excludeDirectoriesWildcard"
// patterns name, each with the disk's bucket id and the matching folder on the online disk.
//
// What it is not: a source of change events. No kernel change-notification source is attached,
// so it raises no event; local changes are found by the full syncs the sync manager queues (and
// the watchdog queues when a missing folder comes back). Observers may register all the same, so
// that a source attached later reaches the sync manager the same way the remote events do.
//
// Threads: the table has no lock. The sync manager calls StartWatching before it starts its
// watchdog and StopWatching after it has stopped it; while the watchdog runs it is the only
// caller (through SyncManager::RestartFolderWatches).
#pragma once

#include <vector>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "VObservable.h"

class BackupDirectoryConfig;
class BucketConfig;
class SyncFileSystemEvent;

class LinuxFsEventsMonitor : public AsyncThread, public VObservable<SyncFileSystemEvent, int> {
public:
    // One watched local folder; both paths without a trailing "/".
    struct WatchRecord {
        CStr localPath;
        int bucketId;
        CStr remoteBase;
    };

    LinuxFsEventsMonitor();
    // Stop, then forgets every record.
    ~LinuxFsEventsMonitor() override;

    // Adds every sync folder of the disk's settings (null: none) with its sub-folders, less the
    // excluded ones, then Watch.
    void StartWatching(BucketConfig* config);
    // Forgets the records of every sync folder of the settings, then Watch.
    void StopWatching(BucketConfig* config);
    // Restarts the (idle) thread when the table holds records.
    void Watch();
    void Stop();

    // The folder itself and every sub-folder below it (symbolic links are not followed).
    void AddWatchedPathAndSubPaths(int bucketId, const CStr& localPath, const CStr& remotePath);
    // A folder that does not exist, or is in the table already, is not added.
    void AddWatchedPath(int bucketId, CStr localPath, CStr remotePath);
    // Forgets the records of `prefix` and the folders below it (on "/" boundaries); an empty
    // prefix forgets every record.
    void RemoveWatchedPaths(CStr prefix);
    // Forgets the records below the sync folder whose name (or that of a folder between it and
    // the sync folder) its "excludeDirectoriesWildcard" patterns match.
    void RemoveExcludedWatches(BackupDirectoryConfig* folder);
    bool Watching(CStr localPath) const;

    const std::vector<WatchRecord>& GetWatchRecords() const { return m_Records; }

protected:
    // No source is attached: nothing to wait for.
    void ExecuteAsyncThread() override {}

private:
    std::vector<WatchRecord> m_Records;
};
